/*
 * The tests run three HIR passes and the debugging dump on small hand-built programs. A test calls
 * start to get a fresh program of a given shader version, appends instructions with emit and flow,
 * and for the square-root and loop-counter passes calls buildBlocks before the pass. Results are
 * checked in two ways: the printed instructions show what was rewritten, and runPass evaluates the
 * program before and after to show that its outputs hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_printer.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/counting_allocator.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/ir_invariants.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace small_hir_passes_test {

namespace {

using kqgtest::HirList;
using kqgtest::HirRegisters;
using kqgtest::floatLane;
using kqgtest::floatLanes;
using kqgtest::Lanes;
using kqgtest::repeatedLane;
using Lines = std::vector<std::string>;

constexpr uint32_t kVertex4 = 0xFFFE0400;
constexpr uint32_t kVertex5 = 0xFFFE0500;
constexpr uint32_t kVertex3 = 0xFFFE0300;
constexpr uint32_t kAdd = SCM_OP_DX10_ADD;
constexpr uint32_t kDiv = 142;
constexpr uint32_t kDp4 = 145;
constexpr uint32_t kFtoi = 155;
constexpr uint32_t kFtou = 156;
constexpr uint32_t kIadd = 158;
constexpr uint32_t kGe = 157;
constexpr uint32_t kMul = SCM_OP_DX10_MUL;
constexpr uint32_t kMov = SCM_OP_DX10_MOV;
constexpr uint32_t kSqrt = 203;
constexpr uint32_t kCustomData = 181;
constexpr uint32_t kIcbClass = 3;
constexpr uint32_t kBreakc = SCM_OP_DX10_BREAKC;
constexpr uint32_t kRet = SCM_OP_DX10_RET;
constexpr uint32_t kCb = SCM_HIR_CONST_BUFFER;

float floatOf(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}


// A source operand. The lanes matter only for immediates; register operands leave them at zero.
struct Operand {
    uint32_t type;
    uint32_t regNum;
    // Must hold four letters out of x, y, z and w, one for each component that is read.
    const char* selectors;
    Lanes lanes;
};

// The short names follow the printed text, where r is a temporary register and v an input, so a
// built program reads much like its expected lines.
Operand r(uint32_t n, const char* selectors = "xyzw") { return {SCM_HIR_TEMP, n, selectors, {}}; }
Operand v(uint32_t n, const char* selectors = "xyzw") { return {SCM_HIR_INPUT, n, selectors, {}}; }
Operand l(const Lanes& lanes) { return {SCM_HIR_IMMEDIATE, 0, "xyzw", lanes}; }
// The same float in all four lanes.
Operand lf(float value) { return l(repeatedLane(floatLane(value))); }

struct Dst {
    uint32_t type;
    uint32_t regNum;
    // Bit 0 stands for x and bit 3 for w: 0x3 prints as .xy, 0xC as .zw, and 0xF without a suffix.
    uint32_t mask;
};

Dst rd(uint32_t n, uint32_t mask = 0xF) { return {SCM_HIR_TEMP, n, mask}; }
Dst od(uint32_t n, uint32_t mask = 0xF) { return {SCM_HIR_OUTPUT, n, mask}; }

// Appends one instruction and fills its destination and sources. Each descriptor is cleared before
// it is filled, so modifiers and other fields not set here are zero.
INSTR_DESCRIPTOR* emit(HirList& hir, uint32_t opcode, const Dst& dst, std::initializer_list<Operand> sources) {
    INSTR_DESCRIPTOR* p = hir.add(opcode);
    p->dst[0] = {};
    p->dst[0].regType = dst.type;
    p->dst[0].regNum = dst.regNum;
    p->dst[0].writeMask = dst.mask;
    // Assigned rather than added, which drops earlier flags. It has to come before the loop, which
    // adds one flag for each source.
    p->instFlags = SCM_HIR_HAS_DST;
    uint32_t s = 0;
    for (const Operand& operand : sources) {
        VSSOURCE_tag& src = p->src[s];
        src = {};
        src.regType = operand.type;
        src.regNum = operand.regNum;
        for (uint32_t c = 0; c < 4; ++c) {
            // The position of the letter is the lane number, so "xyxx" becomes 0, 1, 0, 0.
            src.swizzle[c] = static_cast<uint32_t>(std::string("xyzw").find(operand.selectors[c]));
        }
        std::memcpy(src.srcValue, operand.lanes.data(), sizeof src.srcValue);
        p->instFlags |= scmHirHasSrc(s);
        ++s;
    }
    return p;
}

// A flow instruction without operands, or with the one source given.
INSTR_DESCRIPTOR* flow(HirList& hir, uint32_t opcode, std::initializer_list<Operand> sources = {}) {
    // emit always marks a destination, so a dummy one with an empty mask is passed and the mark is
    // taken off again.
    INSTR_DESCRIPTOR* p = emit(hir, opcode, rd(0, 0), sources);
    p->instFlags &= ~SCM_HIR_HAS_DST;
    return p;
}

std::string hex(uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}

std::string vec4(const Lanes& lanes) {
    return "vec4(" + hex(lanes[0]) + ", " + hex(lanes[1]) + ", " + hex(lanes[2]) + ", " + hex(lanes[3]) + ")";
}

class SmallHirPassesTest : public kqgtest::CompilerTest {
protected:
    // Has to run before a HirList is made from info(). Tests that loop over cases call it again
    // for each one, so that no case sees the instructions of another.
    void start(uint32_t version) {
        restartProgram(2048, 8);
        info()->shaderVersion = version;
    }

    // The routine and its HIR blocks, as the pipeline has them when the passes run.
    void buildBlocks() {
        // A failing ASSERT returns only from this helper, not from the test that called it, so the
        // test would go on without blocks.
        ASSERT_EQ(scmSetupRoutinesWithInlining_exc(&context_, info(), 1), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmBuildHIRBasicBlocks_exc(info(), 0), SCM_STATUS_SUCCESS);
    }

    // The whole program as text, one line for each instruction. Comparing it before and after a
    // pass shows that nothing was rewritten, moved or added.
    Lines lines() {
        Lines text;
        char line[SCM_HIR_TEXT_MAX];
        for (const INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
            scmPrintHIRinst_exc(p, line, info()->shaderVersion);
            text.emplace_back(line);
        }
        return text;
    }

    // The outputs (o#) of a run from the registers given; buffer 15 reads the compiler's
    // immediate constant buffer.
    HirRegisters outputs(const HirRegisters& start) {
        HirRegisters registers = start;
        // Loaded from info() on each run because a pass may replace the buffer: the run before the
        // pass reads the declared elements, and the one after it reads the appended ones too.
        // Element k becomes register k of the constant buffer kind.
        for (uint32_t k = 0; info()->icbData != nullptr && k < info()->icbEntries; ++k) {
            const uint32_t* e = info()->icbData + 4 * k;
            registers[{kCb, k}] = {e[0], e[1], e[2], e[3]};
        }
        EXPECT_TRUE(kqgtest::runHirProgram(info()->hirHead, info()->shaderVersion, &registers));
        HirRegisters out;
        for (const auto& [key, lanes] : registers) {
            // Only outputs are compared. Temporaries may rightly differ after a pass, for instance
            // a loop counter that now holds an integer.
            if (key.first == SCM_HIR_OUTPUT) {
                out[key] = lanes;
            }
        }
        return out;
    }

    // Runs the pass; the program's outputs stay the same (within the relative tolerance
    // given, for float lanes that round differently).
    void runPass(int (*pass)(SCM_SHADER_INFO_EXC*), const HirRegisters& start = {}, float tolerance = 0.0f) {
        // Has to be evaluated first, since the pass rewrites the instructions in place.
        const HirRegisters before = outputs(start);
        pass(info());
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        const HirRegisters after = outputs(start);
        if (tolerance == 0.0f) {
            // Without a tolerance the lanes must agree bit for bit, and the same output registers
            // must be written.
            EXPECT_EQ(after, before);
            return;
        }
        // Stops here on a different number of outputs, before the lanes are looked up by key.
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [key, lanes] : before) {
            for (uint32_t c = 0; c < 4; ++c) {
                const float want = floatOf(lanes[c]);
                const float got = floatOf(after.at(key)[c]);
                // The allowance scales with the expected value, so an expected zero has to be met
                // exactly.
                EXPECT_LE(std::fabs(got - want), tolerance * std::fabs(want)) << "o" << key.second << " lane " << c;
            }
        }
    }
};

// ---- immediate constant buffer -----------------------------------------------------------------

// The declared buffer: `elements` four-lane elements, numbered k in every lane.
struct DeclaredBuffer {
    // The program and the shader info point into this vector, so the object has to outlive their
    // use and the vector must not be changed after declare.
    std::vector<uint32_t> words;

    // Element 2 is {2, 2, 2, 2}, so a test can tell from a value which element it came from.
    explicit DeclaredBuffer(uint32_t elements) {
        for (uint32_t k = 0; k < elements; ++k) {
            words.insert(words.end(), {k, k, k, k});
        }
    }

    // Records the buffer twice, as an instruction in the program and as pointer and count in the
    // shader info. The pass has to keep the two in step.
    void declare(SCM_SHADER_INFO_EXC* pInfo, HirList& hir) const {
        INSTR_DESCRIPTOR* p = hir.add(kCustomData);
        p->customDataClass = kIcbClass;
        // The instruction counts 32-bit words, while icbEntries counts elements of four words.
        p->customDataWords = static_cast<uint32_t>(words.size());
        p->customDataPtr = words.data();
        pInfo->icbData = words.data();
        pInfo->icbEntries = static_cast<uint32_t>(words.size() / 4);
    }
};

TEST_F(SmallHirPassesTest, ImmediatesWithLanesBeyondTheShortOnesMoveIntoBuffer15) {
    // In these rows an immediate moves when its written lanes hold at least two different values
    // that are not short ones. 3, 0.5, 7 has 3 and 7 and moves; 3, 0.5 has only the 3; 5, 5 is one
    // value. Lanes outside the write mask do not count.
    start(kVertex4);
    const DeclaredBuffer declared(2);
    HirList hir(info());
    declared.declare(info(), hir);
    emit(hir, kMul, od(0, 0x3), {v(1), l(floatLanes(3, 0.5f, 7, 7))});       // y is short: stays
    emit(hir, kMul, od(1, 0x7), {v(1), l(floatLanes(3, 0.5f, 7, 0))});       // z: moves
    emit(hir, kAdd, od(2, 0x7), {l(floatLanes(3, 0.5f, 7, 0)), v(2)});       // shares its element
    emit(hir, kAdd, od(3, 0x3), {v(1), l(floatLanes(5, 5, 9, 9))});          // x and y agree: stays
    emit(hir, kDp4, od(4, 0x1), {v(2), l(floatLanes(1, 2, 3, 4))});          // one lane written: stays
    emit(hir, kMov, od(5), {l(floatLanes(1, 2, 3, 4))});                     // mov is not examined
    emit(hir, kAdd, od(6, 0xC), {v(1), l(floatLanes(9, 9, 2, 6))});          // only z and w count
    hir.add(kRet);
    const HirRegisters start = {{{SCM_HIR_INPUT, 1}, floatLanes(1, 2, 3, 4)}, {{SCM_HIR_INPUT, 2}, floatLanes(-1, 5, 0.25f, 8)}};
    runPass(scmICBOpt_exc, start);
    // The declaration's own text is taken as printed, since only the instructions after it are
    // examined. Two elements were declared, so the appended ones are numbers 2 and 3.
    EXPECT_EQ(lines(), (Lines{lines()[0], "mul o0.xy, v1, " + vec4(floatLanes(3, 0.5f, 7, 7)), "mul o1.xyz, v1, cb15[2]",
                              "add o2.xyz, cb15[2], v2", "add o3.xy, v1, " + vec4(floatLanes(5, 5, 9, 9)),
                              "dp4 o4.x, v2, " + vec4(floatLanes(1, 2, 3, 4)), "mov o5, " + vec4(floatLanes(1, 2, 3, 4)),
                              "add o6.zw, v1, cb15[3]", "ret"}));
    ASSERT_EQ(info()->icbEntries, 4u);
    // The info no longer points at the test's vector but at the compiler's own copy, and the
    // declaring instruction has to follow it.
    EXPECT_EQ(info()->icbData, info()->icbHostCopy);
    EXPECT_EQ(info()->hirHead->customDataPtr, info()->icbData);
    // Four elements of four words each.
    EXPECT_EQ(info()->hirHead->customDataWords, 16u);
    // Element k starts at word 4 * k. The whole immediate is stored, including lanes the
    // instruction does not write: element 3 keeps the two 9s in front of 2 and 6.
    const uint32_t* pData = info()->icbData;
    EXPECT_EQ(Lanes({pData[4], pData[5], pData[6], pData[7]}), Lanes({1, 1, 1, 1})) << "the declared ones are kept";
    EXPECT_EQ(Lanes({pData[8], pData[9], pData[10], pData[11]}), floatLanes(3, 0.5f, 7, 0));
    EXPECT_EQ(Lanes({pData[12], pData[13], pData[14], pData[15]}), floatLanes(9, 9, 2, 6));
}

// An immediate equal to a declared element uses it; integer short values (0, 1, -1) pass.
TEST_F(SmallHirPassesTest, ADeclaredElementServesAnEqualImmediate) {
    start(kVertex4);
    const DeclaredBuffer declared(3);
    HirList hir(info());
    declared.declare(info(), hir);
    emit(hir, kIadd, od(0), {v(1), l({5, 0xFFFFFFFF, 0, 1})});   // stays
    emit(hir, kIadd, od(1), {v(1), l({5, 0xFFFFFFFF, 6, 1})});   // moves
    emit(hir, kIadd, od(2, 0x3), {v(1), l(repeatedLane(2))});            // element 2: one lane value
    hir.add(kRet);
    runPass(scmICBOpt_exc, {{{SCM_HIR_INPUT, 1}, {1, 2, 3, 4}}});
    const Lines text = lines();
    EXPECT_EQ(text[1], "iadd o0, v1, " + vec4({5, 0xFFFFFFFF, 0, 1}));
    EXPECT_EQ(text[2], "iadd o1, v1, cb15[3]");
    // The immediate stays although element 2 holds the same lanes: with a single value in its
    // written lanes it is not a candidate for the buffer.
    EXPECT_EQ(text[3], "iadd o2.xy, v1, " + vec4(repeatedLane(2)));
    // Three declared elements and one appended for the second instruction.
    EXPECT_EQ(info()->icbEntries, 4u);
}

// No declaration, a full buffer, or a version other than 4: every immediate stays.
TEST_F(SmallHirPassesTest, ImmediatesStayWithoutRoomOrDeclaration) {
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t declared;  // elements, or 0 for no declaration
    };
    const Case cases[] = {{"no declaration", kVertex4, 0}, {"a full buffer", kVertex4, 1024},
                          {"version 5", kVertex5, 2}, {"version 3", kVertex3, 2}};
    for (const Case& c : cases) {
        start(c.version);
        const DeclaredBuffer declared(c.declared);
        HirList hir(info());
        if (c.declared != 0) {
            declared.declare(info(), hir);
        }
        // The same immediate moves in the first test of this group, so here only the condition
        // named by the case can keep it in place.
        emit(hir, kMul, od(1, 0x7), {v(1), l(floatLanes(3, 0.5f, 7, 0))});
        hir.add(kRet);
        const Lines before = lines();
        // Leaving the program alone is an ordinary outcome and not an error.
        EXPECT_EQ(scmICBOpt_exc(info()), SCM_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(lines(), before) << c.name;
        EXPECT_EQ(info()->icbEntries, c.declared) << c.name;
    }
}

// The 1024th element is the last appended; the 1025th immediate stays.
TEST_F(SmallHirPassesTest, TheBufferGrowsTo1024Elements) {
    start(kVertex4);
    const DeclaredBuffer declared(1022);
    HirList hir(info());
    declared.declare(info(), hir);
    for (uint32_t i = 0; i < 3; ++i) {
        // The y lane is 10, 11 and then 12, so no immediate can share another's element. The first
        // two take elements 1022 and 1023, and the third finds the buffer full.
        emit(hir, kMul, od(i, 0x3), {v(1), l(floatLanes(3, 10.0f + static_cast<float>(i), 0, 0))});
    }
    hir.add(kRet);
    ASSERT_EQ(scmICBOpt_exc(info()), SCM_STATUS_SUCCESS);
    const Lines text = lines();
    EXPECT_EQ(text[1], "mul o0.xy, v1, cb15[1022]");
    EXPECT_EQ(text[2], "mul o1.xy, v1, cb15[1023]");
    EXPECT_EQ(text[3], "mul o2.xy, v1, " + vec4(floatLanes(3, 12, 0, 0)));
    EXPECT_EQ(info()->icbEntries, 1024u);
    EXPECT_EQ(info()->icbData[4 * 1021], 1021u) << "the declared elements are copied";
}

// Without the buffer's copy nothing moves, not even to an element that is there already.
TEST_F(SmallHirPassesTest, ABufferThatCannotBeAllocatedMovesNothing) {
    // Lives outside make because the checks after each failed run still compare pointers with its
    // words.
    const DeclaredBuffer declared(3);
    Lines before;
    // Builds the program anew for each attempt, so that a failed run leaves nothing behind for the
    // next, and records the text to compare with.
    const auto make = [&] {
        start(kVertex4);
        HirList hir(info());
        declared.declare(info(), hir);
        // 2 and 7 are two different values that are not short, so this immediate needs a new
        // element and with it the buffer's copy.
        emit(hir, kIadd, od(0), {v(1), l({0, 1, 2, 7})});
        emit(hir, kIadd, od(1), {v(1), l({2, 2, 2, 2})});
        hir.add(kRet);
        before = lines();
    };
    uint32_t failures = 0;
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 4, make, [&] { return scmICBOpt_exc(info()); },
        [&](uint32_t n, int failedStatus, size_t held) {
            ++failures;
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            // A failed run may not hold on to more memory than was in use before it.
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
            EXPECT_EQ(lines(), before) << "allocation " << n;
            EXPECT_EQ(info()->icbData, declared.words.data());
            EXPECT_EQ(info()->icbEntries, 3u);
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
    // Exactly one allocation can fail in the pass, the one for the copied buffer.
    EXPECT_EQ(failures, 1u);
    // The last attempt had its memory, and the immediate went to element 3, after the three
    // declared ones.
    EXPECT_EQ(lines()[1], "iadd o0, v1, cb15[3]");
}

// ---- square-root division ----------------------------------------------------------------------

// The relative difference allowed between x / sqrt(y) and x * rsq(y): each rounds on its own.
constexpr float kSqrtDivTolerance = 1.0f / (1 << 20);

TEST_F(SmallHirPassesTest, ASquareRootOnlyDividingBecomesAReciprocal) {
    struct Case {
        const char* name;
        bool changes;
        // A plain function pointer, so the lambdas in the table cannot capture anything; they get
        // the list as their argument.
        void (*between)(HirList&);  // instructions between the sqrt and the div
        Operand dividend;
    };
    // The change is valid only if the div is the one reader of the root. As its own dividend, or
    // in a mov in between, the root would be read as its reciprocal; after an overwrite the div no
    // longer reads the root at all. Reading r0.y in between does no harm, because the sqrt writes
    // only r0.x.
    const Case cases[] = {
        {"dead afterwards", true, [](HirList&) {}, v(3, "xxxx")},
        {"an unrelated instruction between", true, [](HirList& h) { emit(h, kMov, rd(5, 0x1), {r(0, "yyyy")}); },
         v(3, "xxxx")},
        {"the root divided by itself", false, [](HirList&) {}, r(0, "xxxx")},
        {"a read between", false, [](HirList& h) { emit(h, kMov, od(2, 0x1), {r(0, "xxxx")}); }, v(3, "xxxx")},
        {"overwritten between", false, [](HirList& h) { emit(h, kMov, rd(0, 0x1), {v(3, "yyyy")}); }, v(3, "xxxx")},
    };
    for (const Case& c : cases) {
        start(kVertex4);
        HirList hir(info());
        emit(hir, kSqrt, rd(0, 0x1), {v(1, "xxxx")});
        c.between(hir);
        emit(hir, kDiv, rd(2, 0x1), {c.dividend, r(0, "xxxx")});
        emit(hir, kMov, od(0, 0x1), {r(2, "xxxx")});
        hir.add(kRet);
        buildBlocks();
        // The inputs give 5 / sqrt(7), about 1.89, in the cases with v3 as dividend. The rewritten
        // form rounds twice at other points, hence the tolerance.
        runPass(scmSqrtDivOpt_exc, {{{SCM_HIR_INPUT, 1}, floatLanes(7, 2, 3, 4)}, {{SCM_HIR_INPUT, 3}, floatLanes(5, 6, 7, 8)}},
                kSqrtDivTolerance);
        const Lines text = lines();
        EXPECT_EQ(text.front().substr(0, 4), c.changes ? "rsq " : "sqrt") << c.name;
        // The div is always third from the end, before the mov and the ret, whatever was put in
        // between.
        EXPECT_EQ(text[text.size() - 3].substr(0, 4), c.changes ? "mul " : "div ") << c.name;
    }
}

// A root read after the div (in the block or a later one), read with other lanes, or
// saturated stays.
TEST_F(SmallHirPassesTest, ASquareRootUsedOtherwiseStays) {
    struct Case {
        const char* name;
        // With 0x3 the sqrt writes x and y while the div reads x only, and the pass leaves such a
        // pair alone.
        uint32_t rootMask;
        const char* divisor;
        bool saturate;
        bool readAfter;
    };
    const Case cases[] = {
        {"read after the div", 0x1, "xxxx", false, true},
        {"the div reads fewer lanes", 0x3, "xxxx", false, false},
        {"saturated", 0x1, "xxxx", true, false},
    };
    for (const Case& c : cases) {
        start(kVertex4);
        HirList hir(info());
        INSTR_DESCRIPTOR* pSqrt = emit(hir, kSqrt, rd(0, c.rootMask), {v(1, "xyxx")});
        pSqrt->dst[0].dstModifier = c.saturate ? 1 : 0;
        emit(hir, kDiv, rd(2, 0x1), {v(3, "xxxx"), r(0, c.divisor)});
        // The if ends the block, so the read that follows lies in another block than the div and
        // can be found only by looking beyond the block.
        flow(hir, SCM_OP_DX10_IF, {v(3, "xxxx")});
        emit(hir, kMov, od(0, 0x1), {r(c.readAfter ? 0 : 2, "xxxx")});
        flow(hir, SCM_OP_DX10_ENDIF);
        hir.add(kRet);
        buildBlocks();
        const Lines before = lines();
        // No tolerance is given: the program must not change, so its outputs have to match
        // exactly.
        runPass(scmSqrtDivOpt_exc, {{{SCM_HIR_INPUT, 1}, floatLanes(0.5f, 2, 3, 4)}, {{SCM_HIR_INPUT, 3}, floatLanes(5, 6, 7, 8)}});
        EXPECT_EQ(lines(), before) << c.name;
    }
}

TEST_F(SmallHirPassesTest, SquareRootDivisionSkipsVersion3AndKeepsTheLoopDepth) {
    start(kVertex3);
    HirList hir(info());
    emit(hir, kSqrt, rd(0, 0x1), {v(1, "xxxx")});
    emit(hir, kDiv, rd(2, 0x1), {v(3, "xxxx"), r(0, "xxxx")});
    hir.add(kRet);
    buildBlocks();
    // An arbitrary value that must still be there after the pass, which shows that the pass does
    // not leave its own loop depth behind.
    program()->hirLoopDepth = 7;
    const Lines before = lines();
    EXPECT_EQ(scmSqrtDivOpt_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(lines(), before);
    // The same program is now rewritten, so the shader version alone had held the pass back.
    info()->shaderVersion = kVertex4;
    EXPECT_EQ(scmSqrtDivOpt_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(lines().front().substr(0, 4), "rsq ");
    EXPECT_EQ(program()->hirLoopDepth, 7u);
}

// ---- float loop counters -----------------------------------------------------------------------

constexpr uint32_t kNonZero = 0x80;  // breakc_nz

// The defaults describe a loop that the pass converts. A test changes single fields to get a loop
// that must be split or left alone.
struct CounterLoop {
    Lanes start = floatLanes(0, 0, 0, 0);
    float step = 1.0f;
    uint32_t startMask = 0x1;
    // ftoi or ftou; it decides whether the converted loop compares signed or unsigned.
    uint32_t conversion = kFtoi;
    // Adds a read of r0.y beside the counter in r0.x inside the loop.
    bool readWithAnotherLane = false;
    // Adds a read of the counter after endloop, where a converted one would give integer bits
    // instead of a float.
    bool readAfterLoop = false;
};

// r4.x sums the converted counter while the counter stays below 5:
//   mov r0, start; mov r4.x, 0; loop; ge r3.x, r0.x, 5.0; breakc_nz r3.x;
//   ftoi r1.x, r0.x; iadd r4.x, r4.x, r1.x; add r0.x, r0.x, step; endloop; mov o0.x, r4.x
void buildCounterLoop(HirList& hir, const CounterLoop& loop) {
    // With the default fields the counter takes 0, 1, 2, 3, 4 and the sum ends at 10. The test
    // stands at the top of the loop, so the pass through with 5 leaves before anything is added.
    emit(hir, kMov, rd(0, loop.startMask), {l(loop.start)});
    emit(hir, kMov, rd(4, 0x1), {l(repeatedLane(0))});
    flow(hir, SCM_OP_DX10_LOOP);
    emit(hir, kGe, rd(3, 0x1), {r(0, "xxxx"), lf(5)});
    // Without this control the break would not be the nz form and would not leave when the
    // comparison holds.
    flow(hir, kBreakc, {r(3, "xxxx")})->controls = kNonZero;
    emit(hir, loop.conversion, rd(1, 0x1), {r(0, "xxxx")});
    emit(hir, kIadd, rd(4, 0x1), {r(4, "xxxx"), r(1, "xxxx")});
    if (loop.readWithAnotherLane) {
        emit(hir, kMov, od(1, 0x3), {r(0, "xyxx")});
    }
    emit(hir, kAdd, rd(0, 0x1), {r(0, "xxxx"), lf(loop.step)});
    flow(hir, SCM_OP_DX10_ENDLOOP);
    emit(hir, kMov, od(0, 0x1), {r(4, "xxxx")});
    if (loop.readAfterLoop) {
        emit(hir, kMov, od(2, 0x1), {r(0, "xxxx")});
    }
    hir.add(kRet);
}

TEST_F(SmallHirPassesTest, AnIntegralFloatCounterBecomesAnInteger) {
    const uint32_t conversions[] = {kFtoi, kFtou};
    for (uint32_t conversion : conversions) {
        start(kVertex4);
        HirList hir(info());
        CounterLoop loop;
        loop.conversion = conversion;
        buildCounterLoop(hir, loop);
        buildBlocks();
        program()->hirLoopDepth = 3;
        // Runs without tolerance: the sum is an integer and has to be the same bits before and
        // after.
        runPass(scmFloatLoopCounterOpt_exc);
        EXPECT_EQ(program()->hirLoopDepth, 3u);
        const bool isSigned = conversion == kFtoi;
        // The start, bound and step all turn into integer immediates, so 5.0, which is 0x40A00000,
        // becomes plain 5. The conversion shrinks to a mov because the counter is already an
        // integer.
        EXPECT_EQ(lines(), (Lines{"mov r0.x, " + vec4(repeatedLane(0)), "mov r4.x, " + vec4(repeatedLane(0)), "loop",
                                  std::string(isSigned ? "ige" : "uge") + " r3.x, r0.x, " + vec4(repeatedLane(5)),
                                  "breakc_nz r3.x", "mov r1.x, r0.x", "iadd r4.x, r4.x, r1.x",
                                  "iadd r0.x, r0.x, " + vec4(repeatedLane(1)), "endloop", "mov o0.x, r4.x", "ret"}))
            << conversion;
    }
}

// A start that writes more lanes is split: the counter's lane gets a mov of its own.
TEST_F(SmallHirPassesTest, AWiderStartIsSplit) {
    start(kVertex4);
    HirList hir(info());
    CounterLoop loop;
    // x starts the counter at -2, and y holds a float that has nothing to do with it and must stay
    // a float.
    loop.start = floatLanes(-2, 9, 0, 0);
    loop.startMask = 0x3;
    loop.step = 2;
    buildCounterLoop(hir, loop);
    buildBlocks();
    runPass(scmFloatLoopCounterOpt_exc);
    const Lines text = lines();
    // The loop has 11 instructions, and the split adds one.
    ASSERT_EQ(text.size(), 12u);
    EXPECT_EQ(text[0], "mov r0.y, " + vec4(floatLanes(-2, 9, 0, 0)));
    // Only the counter's lane is converted, -2.0 to 0xFFFFFFFE; the other lanes of the immediate
    // keep their bits, and the mask leaves them unused.
    EXPECT_EQ(text[1], "mov r0.x, " + vec4({0xFFFFFFFE, floatLane(9), 0, 0}));
    EXPECT_EQ(text[8], "iadd r0.x, r0.x, " + vec4(repeatedLane(2)));
}

// The counter stays a float when a value it takes is not integral (a step of 0.1 or 0.5:
// converted by truncation, 0.5 would step by 0 and never end), or when something else
// reads it: with another lane, or after the loop.
TEST_F(SmallHirPassesTest, ACounterStaysAFloatWhenAnIntegerWouldDiffer) {
    struct Case {
        const char* name;
        CounterLoop loop;
    };
    // Each case starts from the defaults, a loop that would be converted, and departs from them in
    // the one respect its name gives.
    std::vector<Case> cases(5);
    cases[0].name = "a step of 0.1";
    cases[0].loop.step = 0.1f;
    cases[1].name = "a step of 0.5";
    cases[1].loop.step = 0.5f;
    cases[2].name = "a start of 0.5";
    cases[2].loop.start = floatLanes(0.5f, 0, 0, 0);
    cases[3].name = "a read with another lane";
    cases[3].loop.readWithAnotherLane = true;
    // The loop reads r0.y in this case, so the start has to write that lane too.
    cases[3].loop.startMask = 0x3;
    cases[3].loop.start = floatLanes(0, 4, 0, 0);
    cases[4].name = "a read after the loop";
    cases[4].loop.readAfterLoop = true;
    for (const Case& c : cases) {
        start(kVertex4);
        HirList hir(info());
        buildCounterLoop(hir, c.loop);
        buildBlocks();
        const Lines before = lines();
        runPass(scmFloatLoopCounterOpt_exc);
        EXPECT_EQ(lines(), before) << c.name;
    }
}

// Without an instruction for the split, the loop is left as it is.
TEST_F(SmallHirPassesTest, ASplitThatCannotBeHadLeavesTheLoop) {
    start(kVertex4);
    HirList hir(info());
    CounterLoop loop;
    // The wider mask forces a split, which needs one more instruction from the pool.
    loop.startMask = 0x3;
    buildCounterLoop(hir, loop);
    buildBlocks();
    const Lines before = lines();
    // Finds the last chunk of the instruction pool, beginning at the chunk recorded as having room
    // if there is one, else at the pool itself.
    SCM_LINKED_MEMORY_EXC* pChunk = info()->hirPool.withRoom != nullptr ? info()->hirPool.withRoom : &info()->hirPool;
    while (pChunk->next != nullptr) {
        pChunk = pChunk->next;
    }
    // Uses up the last chunk, so that the next request can be met only by a new one. The
    // instructions taken are never linked into the program, so its text stays the same.
    while (pChunk->used < pChunk->capacity) {
        ASSERT_NE(scmGetHirInstFromFree_exc(info()), nullptr);
    }
    UTIL_SCRATCH_HEAP* pHeap = context_.scratchHeap;
    // With no scratch heap a new chunk cannot be had either. The heap is put back right after the
    // pass, since the fixture goes on using this context.
    context_.scratchHeap = nullptr;
    // Being unable to split counts as a loop left alone, so the pass still reports success.
    EXPECT_EQ(scmFloatLoopCounterOpt_exc(info()), SCM_STATUS_SUCCESS);
    context_.scratchHeap = pHeap;
    EXPECT_EQ(lines(), before);
}

// ---- the debugging dump ------------------------------------------------------------------------

// A declaration of more than 64 words is formatted in a buffer of its own, given back.
TEST_F(SmallHirPassesTest, TheDumpFormatsEveryInstructionAndKeepsNothing) {
    start(kVertex4);
    // 40 elements make 160 words, well above the 64 that fit without a separate buffer.
    const DeclaredBuffer declared(40);
    HirList hir(info());
    declared.declare(info(), hir);
    emit(hir, kMov, od(0), {v(1)});
    hir.add(kRet);
    const size_t held = allocator_.liveBlocks();
    DumpHIR(info());
    EXPECT_EQ(allocator_.liveBlocks(), held);
    // Makes the first allocation of the second dump fail. The call then only has to return;
    // failAt(0) switches the failure off again.
    allocator_.failAt(1);
    DumpHIR(info());
    allocator_.failAt(0);
}

}  // namespace

}  // namespace small_hir_passes_test
