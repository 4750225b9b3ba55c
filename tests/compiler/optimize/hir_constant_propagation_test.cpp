/*
 * Builds short instruction lists, runs constant propagation over them and compares the printed
 * text with the expected list. emit() appends an instruction, second() and indexBy() refine it,
 * and lines() prints what the pass left. propagate() also executes the program before and after
 * the pass with a reference evaluator, so a fold must keep the meaning as well as the text. Other
 * tests call the pass over a range, or the fold step with tables of their own. The later groups
 * cover sources, cases where a value must count as unknown, and failing allocations.
 */
#include "compiler/optimize/hir_constant_propagation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_printer.h"
#include "compiler/ir/compiler_allocations.h"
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
namespace hir_constant_propagation_test {

namespace {

using kqgtest::HirList;
using kqgtest::HirRegisters;
using kqgtest::floatLane;
using kqgtest::floatLanes;
using kqgtest::Lanes;
using kqgtest::repeatedLane;
using Lines = std::vector<std::string>;

// The whole-program pass works on kVertex4 and returns at once for kVertex3, so tests that start
// with kVertex3 and want folding call the range pass themselves.
constexpr uint32_t kVertex4 = 0xFFFE0400;
constexpr uint32_t kVertex3 = 0xFFFE0300;
constexpr uint32_t kAdd = SCM_OP_DX10_ADD;
constexpr uint32_t kMul = SCM_OP_DX10_MUL;
constexpr uint32_t kIadd = 158;
constexpr uint32_t kIneg = 168;
constexpr uint32_t kMov = SCM_OP_DX10_MOV;
constexpr uint32_t kMov9 = SCM_OP_MOV;
constexpr uint32_t kSample = 197;
constexpr uint32_t kUlt = 207;
constexpr uint32_t kUaddc = 260;
constexpr uint32_t kRet = SCM_OP_DX10_RET;
// A modifier does not say how it is computed: the same kNegate flips a float's sign under mov and
// takes the two's complement under ineg and the bit operations.
constexpr uint32_t kNegate = 1;
constexpr uint32_t kAbsolute = 11;
constexpr uint32_t kNegatedAbsolute = 12;



// An operand: a register with its selectors, or an immediate.
struct Operand {
    uint32_t type;
    // The array of an indexable temporary or the number of a constant buffer; regNum is then the
    // element inside it.
    uint32_t index0;
    uint32_t regNum;
    // Needs four letters out of xyzw. setOperand() reads four and stores each one's position, and
    // another letter would have no valid position.
    const char* selectors;
    Lanes lanes;
};

Operand r(uint32_t n, const char* selectors = "xyzw") { return {SCM_HIR_TEMP, 0, n, selectors, {}}; }
Operand x(uint32_t array, uint32_t element, const char* selectors = "xyzw") {
    return {SCM_HIR_INDEXABLE_TEMP, array, element, selectors, {}};
}
// An immediate gets the selectors xyzw, so its lanes are read in the order given unless a test
// replaces them.
Operand l(const Lanes& lanes) { return {SCM_HIR_IMMEDIATE, 0, 0, "xyzw", lanes}; }
Operand l(uint32_t bits) { return l(repeatedLane(bits)); }
Operand reg(uint32_t type, uint32_t n, const char* selectors = "xyzw") { return {type, 0, n, selectors, {}}; }

struct Dst {
    uint32_t type;
    uint32_t index0;
    uint32_t regNum;
    // One bit per lane from x = 1 to w = 8, so 0x3 is xy, 0x4 is z and 0xD is xzw.
    uint32_t mask;
};

Dst rd(uint32_t n, uint32_t mask = 0xF) { return {SCM_HIR_TEMP, 0, n, mask}; }
Dst xd(uint32_t array, uint32_t element, uint32_t mask) { return {SCM_HIR_INDEXABLE_TEMP, array, element, mask}; }

// The source is cleared first, so modifiers and relative flags set earlier are lost. Tests
// therefore set them on the instruction that emit() returns.
void setOperand(VSSOURCE_tag* pSrc, const Operand& operand) {
    *pSrc = {};
    pSrc->regType = operand.type;
    pSrc->index0 = operand.index0;
    pSrc->regNum = operand.regNum;
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = static_cast<uint32_t>(std::string("xyzw").find(operand.selectors[c]));
    }
    std::memcpy(pSrc->srcValue, operand.lanes.data(), sizeof pSrc->srcValue);
}

void setDst(VSDESTINATION_tag* pDst, const Dst& dst) {
    *pDst = {};
    pDst->regType = dst.type;
    pDst->index0 = dst.index0;
    pDst->regNum = dst.regNum;
    pDst->writeMask = dst.mask;
}

// The returned pointer is the instruction inside the list, so changes made through it are seen by
// the pass. The flags are assigned and not added, which is why second() has to come afterwards.
INSTR_DESCRIPTOR* emit(HirList& hir, uint32_t opcode, const Dst& dst, std::initializer_list<Operand> sources) {
    INSTR_DESCRIPTOR* p = hir.add(opcode);
    setDst(&p->dst[0], dst);
    p->instFlags = SCM_HIR_HAS_DST;
    uint32_t s = 0;
    for (const Operand& operand : sources) {
        setOperand(&p->src[s], operand);
        p->instFlags |= scmHirHasSrc(s);
        ++s;
    }
    return p;
}

// A second destination for a two-destination instruction.
void second(INSTR_DESCRIPTOR* p, const Dst& dst) {
    setDst(&p->dst[1], dst);
    p->instFlags |= SCM_HIR_HAS_DST1;
}

// Source s (or the destination, for s = SCM_HIR_DST_INDEX_SLOT) indexed by the register's
// lane: the last index, or the first.
void indexBy(INSTR_DESCRIPTOR* p, uint32_t s, const Operand& index, bool firstIndex = false) {
    // The destination keeps its index register in a source slot reserved for it. No presence flag
    // is set for that slot: the relative mark on the destination is what makes it count.
    if (s == SCM_HIR_DST_INDEX_SLOT) {
        p->dst[0].relative = 1;
        setOperand(&p->src[SCM_HIR_DST_INDEX_SLOT], index);
        return;
    }
    // The flags go on the source being indexed, while the index register goes into a slot of its
    // own. The first index selects an input's vertex, the last one its register or a buffer's
    // element.
    p->src[s].addrFlags |= SCM_SRC_REL_INDEX | (firstIndex ? SCM_SRC_REL_FIRST : SCM_SRC_REL_COMPANION);
    setOperand(&p->src[firstIndex ? scmHirFirstIndexSlot(s) : scmHirIndexSlot(s)], index);
}

std::string hex(uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}

// Immediates are compared as the printer writes them, as raw words, so 1.0f appears as 0x3F800000
// and the integer 1 as 0x00000001.
std::string vec4(const Lanes& lanes) {
    return "vec4(" + hex(lanes[0]) + ", " + hex(lanes[1]) + ", " + hex(lanes[2]) + ", " + hex(lanes[3]) + ")";
}

class HirConstantPropagationTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override { start(kVertex4); }

    // Gives an empty program, so one test can run several lists in turn; the HirList is made after
    // it. Tests with 70 or more instructions ask for a larger estimate.
    void start(uint32_t version, uint32_t hirEstimate = 256) {
        restartProgram(hirEstimate, 8);
        info()->shaderVersion = version;
    }

    // One string per instruction in list order. Moves inserted by the pass count too, so a
    // position in the result can differ from the order of the emit() calls.
    Lines lines() {
        Lines text;
        char line[SCM_HIR_TEXT_MAX];
        for (const INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
            scmPrintHIRinst_exc(p, line, info()->shaderVersion);
            text.emplace_back(line);
        }
        return text;
    }

    // The pass over the whole list; the program computes the same from the registers given.
    void propagate(const HirRegisters& start = {}) {
        HirRegisters before = start;
        // This must run before the pass, which rewrites the list in place. A false answer means
        // the evaluator does not take the program, and then just the status and the list's
        // invariants are checked.
        const bool ran = kqgtest::runHirProgram(info()->hirHead, info()->shaderVersion, &before);
        ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        if (ran) {
            HirRegisters after = start;
            ASSERT_TRUE(kqgtest::runHirProgram(info()->hirHead, info()->shaderVersion, &after));
            // The whole register sets are compared, so a lost write shows up even if no later
            // instruction reads it.
            EXPECT_EQ(after, before);
        }
    }
};

// ---- propagation and folding -------------------------------------------------------------------

TEST_F(HirConstantPropagationTest, KnownLanesPropagateAndFold) {
    // Of the four immediate lanes the mask lets x and y into r0, so 3 and 4 must not be taken for
    // r0.z and r0.w. Knowledge is kept per lane: r0.xyxy can be replaced and r0.xyzw cannot.
    HirList hir(info());
    emit(hir, kMov, rd(0, 0x3), {l(floatLanes(1, 2, 3, 4))});
    // Becomes a move of (1, 2, 1, 1) + 1 = (2, 3, 2, 2). The mask still limits what is learnt to x
    // and y.
    emit(hir, kAdd, rd(1, 0x3), {r(0, "xyxx"), l(floatLanes(1, 1, 1, 1))});
    emit(hir, kMov, rd(2), {r(0, "xyzw")});  // z and w of r0 are not known
    emit(hir, kMov, rd(3), {r(0, "xyxy")});
    emit(hir, kMov, rd(4), {r(1, "xyzw")});  // nor z and w of r1
    // r1.yyyx is known as (3, 3, 3, 2) and goes in as an immediate. r6 is not known to the pass,
    // so the multiplication itself stays.
    emit(hir, kMul, rd(5, 0x4), {r(1, "yyyx"), r(6)});
    hir.add(kRet);
    propagate({{{0, 6}, floatLanes(5, 6, 7, 8)}});
    EXPECT_EQ(lines(), (Lines{"mov r0.xy, " + vec4(floatLanes(1, 2, 3, 4)), "mov r1.xy, " + vec4(floatLanes(2, 3, 2, 2)),
                              "mov r2, r0", "mov r3, " + vec4(floatLanes(1, 2, 1, 2)), "mov r4, r1",
                              "mul r5.z, " + vec4(floatLanes(3, 3, 3, 2)) + ", r6", "ret"}));
}

struct FlowCase {
    const char* name;
    uint32_t opcode;
};

TEST_F(HirConstantPropagationTest, FlowControlForgetsEverything) {
    const FlowCase cases[] = {{"If", SCM_OP_DX10_IF},         {"Else", SCM_OP_DX10_ELSE},
                              {"Endif", SCM_OP_DX10_ENDIF},     {"Loop", SCM_OP_DX10_LOOP},
                              {"Endloop", SCM_OP_DX10_ENDLOOP}, {"Label", SCM_OP_DX10_LABEL},
                              {"Call", SCM_OP_DX10_CALL},       {"Switch", SCM_OP_DX10_SWITCH},
                              {"Case", SCM_OP_DX10_CASE},       {"Breakc", SCM_OP_DX10_BREAKC},
                              {"Retc", SCM_OP_DX10_RETC},       {"Fcall", SCM_OP_DX11_FCALL}};
    for (const FlowCase& c : cases) {
        // A fresh program for each opcode, so no constant or instruction is carried over from the
        // case before.
        start(kVertex4);
        HirList hir(info());
        emit(hir, kMov, rd(0, 0x1), {l(5)});
        emit(hir, kMov, rd(7, 0x1), {l(6)});
        INSTR_DESCRIPTOR* pFlow = emit(hir, c.opcode, rd(0, 0), {r(7, "xxxx")});
        // emit() marks a destination each time, and these instructions have none.
        pFlow->instFlags &= ~SCM_HIR_HAS_DST;
        emit(hir, kMov, rd(1, 0x1), {r(0, "xxxx")});
        ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS) << c.name;
        // r7.x is known to be 6 at this point, yet the flow instruction must keep its register
        // operand.
        EXPECT_EQ(pFlow->src[0].regType, SCM_HIR_TEMP) << c.name << ": not touched";
        EXPECT_EQ(lines().back(), "mov r1.x, r0.x") << c.name;
    }
    // Without it, r0.x is known.
    start(kVertex4);
    // The counter-check: the same two moves with nothing between them do fold, so the cases above
    // really depend on the flow instruction.
    HirList hir(info());
    emit(hir, kMov, rd(0, 0x1), {l(5)});
    emit(hir, kMov, rd(1, 0x1), {r(0, "xxxx")});
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(lines().back(), "mov r1.x, " + vec4(repeatedLane(5)));
}

TEST_F(HirConstantPropagationTest, ASecondResultGetsAMoveOfItsOwn) {
    HirList hir(info());
    // 7 / 2 gives 3 and 1. The division itself turns into the move of the quotient, and a new move
    // behind it carries the remainder.
    INSTR_DESCRIPTOR* pDiv = emit(hir, SCM_OP_DX10_UDIV, rd(0, 0x1), {l(7), l(2)});
    second(pDiv, rd(1, 0x1));
    // With a null first destination the division stays in place, and the move of 9 mod 2 = 1 is
    // added after it.
    INSTR_DESCRIPTOR* pNull = emit(hir, SCM_OP_DX10_UDIV, {SCM_HIR_NULL, 0, 0, 0}, {l(9), l(2)});
    second(pNull, rd(2, 0x2));
    emit(hir, kMov, rd(3), {r(1, "xxxx")});
    emit(hir, kMov, rd(4), {r(2, "yyyy")});
    hir.add(kRet);
    propagate();
    EXPECT_EQ(lines(), (Lines{"mov r0.x, " + vec4(repeatedLane(3)), "mov r1.x, " + vec4(repeatedLane(1)),
                              "udiv NULL, r2.y, " + vec4(repeatedLane(9)) + ", " + vec4(repeatedLane(2)), "mov r2.y, " + vec4(repeatedLane(1)),
                              "mov r3, " + vec4(repeatedLane(1)), "mov r4, " + vec4(repeatedLane(1)), "ret"}));
}

// A second destination outside the tables is written all the same, by the move.
TEST_F(HirConstantPropagationTest, ASecondResultIntoAnOutputIsKept) {
    HirList hir(info());
    // The product is 0xFFFFFFFE, so the high word 0 goes to r0.x and the low word to the output.
    // Once the multiplication has become a move of the high word, the output would stay unwritten
    // without the second move.
    INSTR_DESCRIPTOR* pMul = emit(hir, SCM_OP_DX10_IMUL, rd(0, 0x1), {l(0x7FFFFFFF), l(2)});
    second(pMul, {SCM_HIR_OUTPUT, 0, 1, 0x1});
    hir.add(kRet);
    propagate();
    EXPECT_EQ(lines(), (Lines{"mov r0.x, " + vec4(repeatedLane(0)), "mov o1.x, " + vec4(repeatedLane(0xFFFFFFFE)), "ret"}));
}

// uaddc writes its carry into its second destination: what was known there is forgotten.
TEST_F(HirConstantPropagationTest, ACarryIntoARegisterForgetsIt) {
    HirList hir(info());
    emit(hir, kMov, rd(2, 0x1), {l(5)});
    // r3 and r4 are unknown, so the addition cannot be computed. Reading r2.x as 5 afterwards
    // would miss the carry just written there.
    INSTR_DESCRIPTOR* pAdd = emit(hir, kUaddc, rd(1, 0x1), {r(3, "xxxx"), r(4, "xxxx")});
    second(pAdd, rd(2, 0x1));
    emit(hir, kMov, rd(5, 0x1), {r(2, "xxxx")});
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(lines().back(), "mov r5.x, r2.x");
}

TEST_F(HirConstantPropagationTest, ASampleForgetsTheLanesItWrites) {
    HirList hir(info());
    emit(hir, kMov, rd(0), {l(floatLanes(1, 2, 3, 4))});
    // The write mask covers x and y, so z and w of r0 stay known as 3 and 4. Dropping the whole
    // register would lose the fold in r1, and dropping nothing would give r2 a stale 1.
    emit(hir, kSample, rd(0, 0x3), {r(5), reg(SCM_HIR_TEXTURE, 0), reg(SCM_HIR_SAMPLER, 0)});
    emit(hir, kMov, rd(1), {r(0, "zwzw")});
    emit(hir, kMov, rd(2), {r(0, "xxxx")});
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    const Lines text = lines();
    EXPECT_EQ(text[2], "mov r1, " + vec4(floatLanes(3, 4, 3, 4)));
    EXPECT_EQ(text[3], "mov r2, r0.x");
}

// r1's entry, freed by the sample, is taken by r3; the entries after it stay found.
TEST_F(HirConstantPropagationTest, AForgottenRegisterLeavesItsEntryToTheNext) {
    HirList hir(info());
    emit(hir, kMov, rd(0, 0x1), {l(5)});
    emit(hir, kMov, rd(1, 0x1), {l(6)});
    emit(hir, kMov, rd(2, 0x1), {l(7)});
    // This frees an entry in the middle of the table. A search that stopped at the first free
    // entry would no longer find r2 behind it.
    emit(hir, kSample, rd(1, 0x1), {r(5), reg(SCM_HIR_TEXTURE, 0), reg(SCM_HIR_SAMPLER, 0)});
    emit(hir, kMov, rd(3, 0x1), {l(8)});
    emit(hir, kMov, rd(4, 0x1), {r(2, "xxxx")});
    emit(hir, kMov, rd(5, 0x1), {r(3, "xxxx")});
    // The entry that once held r1 now belongs to r3, so this read must not yield 8 or the old 6.
    emit(hir, kMov, rd(6, 0x1), {r(1, "xxxx")});
    emit(hir, kMov, rd(7, 0x1), {r(0, "xxxx")});
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    const Lines text = lines();
    EXPECT_EQ(text[5], "mov r4.x, " + vec4(repeatedLane(7)));
    EXPECT_EQ(text[6], "mov r5.x, " + vec4(repeatedLane(8)));
    EXPECT_EQ(text[7], "mov r6.x, r1.x");
    EXPECT_EQ(text[8], "mov r7.x, " + vec4(repeatedLane(5)));
}

// After flow control the grown table starts over: what is known before is not found, what
// is learnt after is.
TEST_F(HirConstantPropagationTest, RegistersLearntAfterFlowControlAreFound) {
    start(kVertex4, 512);
    HirList hir(info());
    // 70 registers are more than the table first holds, so r69 lies in the grown part and r0 in
    // the first one. Both are read again after the if.
    for (uint32_t i = 0; i < 70; ++i) {
        emit(hir, kMov, rd(i, 0x1), {l(i)});
    }
    INSTR_DESCRIPTOR* pIf = emit(hir, SCM_OP_DX10_IF, rd(0, 0), {r(0, "xxxx")});
    pIf->instFlags &= ~SCM_HIR_HAS_DST;
    emit(hir, kMov, rd(80, 0x1), {l(3)});
    emit(hir, kMov, rd(81, 0x1), {l(4)});
    emit(hir, kIadd, rd(82, 0x1), {r(80, "xxxx"), r(81, "xxxx")});
    emit(hir, kMov, rd(83, 0x1), {r(69, "xxxx")});
    emit(hir, kMov, rd(84, 0x1), {r(0, "xxxx")});
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    const Lines text = lines();
    ASSERT_EQ(text.size(), 76u);
    EXPECT_EQ(text[73], "mov r82.x, " + vec4(repeatedLane(7)));
    EXPECT_EQ(text[74], "mov r83.x, r69.x");
    EXPECT_EQ(text[75], "mov r84.x, r0.x");
}

// The fold step on tables of its caller: any of their entries may be in use, the last one
// included, and a full table grows.
TEST_F(HirConstantPropagationTest, TheFoldStepSeesEveryEntryOfItsCallersTables) {
    HIR_CP temps{};
    void* pEntries = nullptr;
    // The entries come from the compiler's own allocator because the fold step replaces the table
    // through it when it grows.
    ASSERT_EQ(scmAllocateCompilerMemory_exc(info()->compilerInfo, SCM_HIR_CP_GROWTH * sizeof(HIR_CP_ENTRY), &pEntries),
              SCM_STATUS_SUCCESS);
    temps.entries = static_cast<HIR_CP_ENTRY*>(pEntries);
    // The count is the size of the table, free entries included, and not the number of registers
    // known.
    temps.count = SCM_HIR_CP_GROWTH;
    for (uint32_t i = 0; i + 1 < SCM_HIR_CP_GROWTH; ++i) {
        temps.entries[i] = {1, 0, 100 + i, {i, 0, 0, 0}, 0x1};
    }
    // The last entry holds r3, so a search ending one short would leave a stale 5 there.
    temps.entries[SCM_HIR_CP_GROWTH - 1] = {1, 0, 3, {5, 0, 0, 0}, 0x1};
    HIR_CP indexables{};
    HirList hir(info());
    // r9 is unknown, so the sum is too. r3.x was the one lane its entry held, and forgetting it
    // frees the entry.
    INSTR_DESCRIPTOR* pAdd = emit(hir, kIadd, rd(3, 0x1), {r(9, "xxxx"), l(1)});
    INSTR_DESCRIPTOR* pFirst = emit(hir, kMov, rd(4, 0x1), {l(9)});
    INSTR_DESCRIPTOR* pSecond = emit(hir, kMov, rd(5, 0x1), {l(10)});

    // The order of the three calls matters: the first frees the last entry, the second fills it,
    // and the third finds no room and has to grow the table.
    ASSERT_EQ(scmDoHIRConstantFolding(info(), pAdd, &temps, &indexables), SCM_STATUS_SUCCESS);
    EXPECT_EQ(temps.entries[SCM_HIR_CP_GROWTH - 1].valid, 0) << "r3.x is no longer known";
    ASSERT_EQ(scmDoHIRConstantFolding(info(), pFirst, &temps, &indexables), SCM_STATUS_SUCCESS);
    EXPECT_EQ(temps.entries[SCM_HIR_CP_GROWTH - 1].regNum, 4u) << "the only free entry";
    EXPECT_EQ(temps.entries[0].regNum, 100u);
    ASSERT_EQ(scmDoHIRConstantFolding(info(), pSecond, &temps, &indexables), SCM_STATUS_SUCCESS);
    ASSERT_EQ(temps.count, 2 * SCM_HIR_CP_GROWTH);
    // Growing keeps the old entries and puts the new register into the first added one.
    EXPECT_EQ(temps.entries[SCM_HIR_CP_GROWTH].regNum, 5u);
    EXPECT_EQ(temps.entries[SCM_HIR_CP_GROWTH].value[0], 10u);
    EXPECT_EQ(indexables.count, 0u);
    // The pointer is read from the table again, since growing may have moved the entries away from
    // pEntries.
    scmFreeCompilerMemory_exc(info()->compilerInfo, temps.entries);
}

TEST_F(HirConstantPropagationTest, ARelativeIndexableSourceEndsTheSubstitution) {
    HirList hir(info());
    emit(hir, kMov, rd(0), {l(floatLanes(1, 2, 3, 4))});
    // r0.x comes before the relative source and is still replaced by 1.
    INSTR_DESCRIPTOR* pBefore = emit(hir, kAdd, rd(1, 0x1), {r(0, "xxxx"), x(0, 0, "xxxx")});
    indexBy(pBefore, 1, r(2, "xxxx"));
    // Here the relative source comes first. Sources are handled from left to right, and r0.y stays
    // a register although it is known to be 2.
    INSTR_DESCRIPTOR* pAfter = emit(hir, kAdd, rd(3, 0x1), {x(0, 0, "xxxx"), r(0, "yyyy")});
    indexBy(pAfter, 0, r(2, "xxxx"));
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    const Lines text = lines();
    EXPECT_EQ(text[1], "add r1.x, " + vec4(floatLanes(1, 1, 1, 1)) + ", x0[r2.x].x");
    EXPECT_EQ(text[2], "add r3.x, x0[r2.x].x, r0.y");
}

TEST_F(HirConstantPropagationTest, ElementsOfIndexableTemporariesPropagate) {
    HirList hir(info());
    emit(hir, kMov, xd(0, 1, 0x1), {l(5)});
    emit(hir, kMov, rd(2, 0x1), {x(0, 1, "xxxx")});
    emit(hir, kMov, rd(3, 0x1), {l(1)});
    // The element is 0 plus r3.x = 1, so the write resolves to x0[1] and replaces the 5 recorded
    // there. Treating it as x0[0] would let r4 read the old value.
    INSTR_DESCRIPTOR* pWrite = emit(hir, kMov, xd(0, 0, 0x1), {l(7)});
    indexBy(pWrite, SCM_HIR_DST_INDEX_SLOT, r(3, "xxxx"));
    emit(hir, kMov, rd(4, 0x1), {x(0, 1, "xxxx")});
    // (The reference evaluator does not take relative destinations.)
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
    const Lines text = lines();
    EXPECT_EQ(text[1], "mov r2.x, " + vec4(repeatedLane(5)));
    EXPECT_EQ(text[3], "mov x0[1].x, " + vec4(repeatedLane(7)));
    EXPECT_EQ(text[4], "mov r4.x, " + vec4(repeatedLane(7)));
}

TEST_F(HirConstantPropagationTest, ShadersBeforeVersion4AreLeftAlone) {
    start(kVertex3);
    HirList hir(info());
    emit(hir, kMov9, rd(0), {l(floatLanes(1, 2, 3, 4))});
    emit(hir, kMov9, rd(1), {r(0)});
    const Lines before = lines();
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(lines(), before);
    // The range pass itself folds them (loop copies of D3D9 shaders).
    ASSERT_EQ(scmHIRConstantPropagationForCodeRange_exc(info(), info()->hirHead, nullptr), SCM_STATUS_SUCCESS);
    EXPECT_EQ(lines().back(), "mov r1, " + vec4(floatLanes(1, 2, 3, 4)));
}

TEST_F(HirConstantPropagationTest, ARangeEndsBeforeItsEnd) {
    HirList hir(info());
    INSTR_DESCRIPTOR* pFirst = emit(hir, kMov, rd(0), {l(3)});
    INSTR_DESCRIPTOR* pSecond = emit(hir, kMov, rd(1), {r(0)});
    INSTR_DESCRIPTOR* pEnd = emit(hir, kMov, rd(2), {r(0)});
    // A range whose start is its end is empty, so even the first instruction is not read.
    ASSERT_EQ(scmHIRConstantPropagationForCodeRange_exc(info(), pFirst, pFirst), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pSecond->src[0].regType, SCM_HIR_TEMP);
    // pEnd is the first instruction outside the range: pSecond before it is folded, and pEnd keeps
    // r0 although its value is known by then.
    ASSERT_EQ(scmHIRConstantPropagationForCodeRange_exc(info(), pFirst, pEnd), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pSecond->src[0].regType, SCM_HIR_IMMEDIATE);
    EXPECT_EQ(pEnd->src[0].regType, SCM_HIR_TEMP);
}

// A D3D9 constant made an immediate keeps its selectors: the fold reads it through them.
TEST_F(HirConstantPropagationTest, ASwizzledImmediateFoldsThroughItsSelectors) {
    start(kVertex3);
    HirList hir(info());
    Operand swizzled = l(floatLanes(1, 2, 3, 4));
    // l() sets xyzw. Here yxwz reads (1, 2, 3, 4) as (2, 1, 4, 3), and reading that r0 through
    // wzyx gives r1 the lanes (3, 4, 1, 2).
    swizzled.selectors = "yxwz";
    emit(hir, kMov9, rd(0), {swizzled});
    emit(hir, kMov9, rd(1, 0x3), {r(0, "wzyx")});
    ASSERT_EQ(scmHIRConstantPropagationForCodeRange_exc(info(), info()->hirHead, nullptr), SCM_STATUS_SUCCESS);
    EXPECT_EQ(lines(), (Lines{"mov r0, " + vec4(floatLanes(2, 1, 4, 3)), "mov r1.xy, " + vec4(floatLanes(3, 4, 1, 2))}));
}

// ---- sources: modifiers, relative indices, the immediate constant buffer -----------------------

TEST_F(HirConstantPropagationTest, ModifiersFoldWithTheirOperation) {
    HirList hir(info());
    INSTR_DESCRIPTOR* pNegated = emit(hir, kMov, rd(0, 0x1), {l(floatLanes(1, 1, 1, 1))});
    pNegated->src[0].srcModifier = kNegate;  // a decoded immediate may carry one
    emit(hir, kMov, rd(1, 0x1), {r(0, "xxxx")});
    emit(hir, kMov, rd(2, 0x1), {l(3)});
    // The modifier makes 3 into -3 and ineg turns it back, so r3.x is the integer 3. A float sign
    // flip on the way would give another number.
    INSTR_DESCRIPTOR* pInteger = emit(hir, kIneg, rd(3, 0x1), {r(2, "xxxx")});
    pInteger->src[0].srcModifier = kNegate;
    INSTR_DESCRIPTOR* pUnsigned = emit(hir, kUlt, rd(4, 0x1), {r(2, "xxxx"), l(5)});
    pUnsigned->src[0].srcModifier = kNegate;  // kept: the unsigned operations fold no modifier
    hir.add(kRet);
    propagate();
    EXPECT_EQ(lines(), (Lines{"mov r0.x, " + vec4(floatLanes(-1, -1, -1, -1)), "mov r1.x, " + vec4(floatLanes(-1, -1, -1, -1)),
                              "mov r2.x, " + vec4(repeatedLane(3)), "mov r3.x, " + vec4(repeatedLane(3)),
                              "ult r4.x, " + vec4(repeatedLane(3)) + ", " + vec4(repeatedLane(5)), "ret"}));
    // The printed line shows no modifier, so the field has to be checked here. Losing it would
    // compare 3 with 5 in place of the negated value.
    EXPECT_EQ(pUnsigned->src[0].srcModifier, kNegate);
}

// The bit operations negate and take absolute values in two's complement, as their
// compiled integer instructions do: -|3| is 0xFFFFFFFD, not 3 with the sign bit set.
TEST_F(HirConstantPropagationTest, BitOperationsFoldTheirModifiersAsIntegers) {
    struct BitCase {
        const char* name;
        uint32_t opcode;
        uint32_t modifier;
        Lanes folded;  // source 0 as the fold leaves it: not's is the move of its result
    };
    constexpr uint32_t kAnd = 129, kNot = 187, kOr = 188, kXor = 215;
    // Integers of both signs, so |x| changes some lanes and leaves others. For "not -x" the first
    // lane is ~(-3) = 2.
    const Lanes known = {3, static_cast<uint32_t>(-4), static_cast<uint32_t>(-7), 2};
    const BitCase cases[] = {
        {"and -|x|", kAnd, kNegatedAbsolute, {0xFFFFFFFDu, 0xFFFFFFFCu, 0xFFFFFFF9u, 0xFFFFFFFEu}},
        {"or |x|", kOr, kAbsolute, {3, 4, 7, 2}},
        {"xor -x", kXor, kNegate, {0xFFFFFFFDu, 4, 7, 0xFFFFFFFEu}},
        {"not -x", kNot, kNegate, {2, 0xFFFFFFFBu, 0xFFFFFFF8u, 1}},
    };
    for (const BitCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(kVertex4);
        HirList hir(info());
        emit(hir, kMov, rd(4), {l(known)});
        // r6 is unknown to the pass, so the two-source operations stay and show their folded
        // source 0. not has one source and folds completely.
        INSTR_DESCRIPTOR* pBits = c.opcode == kNot ? emit(hir, kNot, rd(5), {r(4)}) : emit(hir, c.opcode, rd(5), {r(4), r(6)});
        pBits->src[0].srcModifier = c.modifier;
        emit(hir, kMov, rd(7), {r(5)});
        hir.add(kRet);
        const HirRegisters start = {{{SCM_HIR_TEMP, 6}, repeatedLane(0x0F0F0F0Fu)}};
        HirRegisters computed = start;
        // Asserted here because propagate() skips its comparison when the evaluator refuses a
        // program.
        ASSERT_TRUE(kqgtest::runHirProgram(info()->hirHead, info()->shaderVersion, &computed));
        propagate(start);  // the program with its source folded computes the same
        EXPECT_EQ(pBits->src[0].regType, SCM_HIR_IMMEDIATE);
        // The value already includes the modifier, and leaving it set would apply it a second
        // time.
        EXPECT_EQ(pBits->src[0].srcModifier, 0u);
        EXPECT_EQ(vec4({pBits->src[0].srcValue[0], pBits->src[0].srcValue[1], pBits->src[0].srcValue[2],
                        pBits->src[0].srcValue[3]}),
                  vec4(c.folded));
    }
}

// movc tests its condition as an integer (-0 is 0, false) and moves its values as floats.
TEST_F(HirConstantPropagationTest, MovcFoldsItsConditionAsAnIntegerAndItsValuesAsFloats) {
    constexpr uint32_t kMovc = SCM_OP_DX10_MOVC;
    HirList hir(info());
    emit(hir, kMov, rd(4), {l(Lanes{4, 7, static_cast<uint32_t>(-2), 8})});
    emit(hir, kMov, rd(6), {l(0)});
    // The condition lanes are all 0, and -|0| as an integer is still 0, so the third source is
    // chosen. As a float it would be -0, whose bits are not zero, and the second source would be
    // taken. Lane x is then r4.x = 4 with its sign bit set, 0x80000004.
    INSTR_DESCRIPTOR* pSelect = emit(hir, kMovc, rd(5, 0xD), {r(6, "xxwx"), r(4, "zxxy"), r(4, "xzwx")});
    pSelect->src[0].srcModifier = kNegatedAbsolute;
    pSelect->src[1].srcModifier = kNegate;
    pSelect->src[2].srcModifier = kNegate;
    emit(hir, kMov, rd(7), {r(5)});
    hir.add(kRet);
    HirRegisters computed;
    ASSERT_TRUE(kqgtest::runHirProgram(info()->hirHead, info()->shaderVersion, &computed));
    EXPECT_EQ(computed[std::make_pair(uint32_t{SCM_HIR_TEMP}, 7u)][0], 0x80000004u);
    propagate();  // the folded program computes the same
    // The prefix shows that the select became a move and kept its mask, in which y is left out.
    EXPECT_EQ(lines()[2].rfind("mov r5.xzw, ", 0), 0u) << lines()[2];
}

TEST_F(HirConstantPropagationTest, KnownIndexRegistersResolveRelativeSources) {
    start(0xFFFD0400);  // a geometry shader 4.0
    HirList hir(info());
    emit(hir, kMov, rd(0, 0x1), {l(2)});
    // The element is 1 plus r0.x = 2, so the operand becomes cb0[3].
    INSTR_DESCRIPTOR* pBuffer = emit(hir, kMov, rd(1), {reg(SCM_HIR_CONST_BUFFER, 1, "zzzz")});
    pBuffer->src[0].index0 = 0;
    indexBy(pBuffer, 0, r(0, "xxxx"));
    // The index belongs to the vertex here: index0 goes from 0 to 2, while the register number 3
    // must not change.
    INSTR_DESCRIPTOR* pInput = emit(hir, kMov, rd(2), {reg(SCM_HIR_INPUT, 3)});
    indexBy(pInput, 0, r(0, "xxxx"), true);  // the vertex
    INSTR_DESCRIPTOR* pInputRegister = emit(hir, kMov, rd(3), {reg(SCM_HIR_INPUT, 1)});
    indexBy(pInputRegister, 0, r(0, "xxxx"));
    // r9 is written nowhere in the list, so its value is unknown and the operand has to keep its
    // index.
    INSTR_DESCRIPTOR* pUnknown = emit(hir, kMov, rd(4), {reg(SCM_HIR_CONST_BUFFER, 1)});
    indexBy(pUnknown, 0, r(9, "xxxx"));
    // An index register may hold any value: one that leads beyond what a decoded operand
    // can name stays relative.
    emit(hir, kMov, rd(10, 0x1), {l(100000)});
    INSTR_DESCRIPTOR* pFar = emit(hir, kMov, rd(5), {reg(SCM_HIR_CONST_BUFFER, 1)});
    indexBy(pFar, 0, r(10, "xxxx"));
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    const Lines text = lines();
    EXPECT_EQ(text[1], "mov r1, cb0[3].z");
    // Once the index has been added into regNum, a flag left behind would add r0.x again.
    EXPECT_EQ(pBuffer->src[0].addrFlags, 0u) << "no relative flag left";
    EXPECT_EQ(pInput->src[0].index0, 2u);
    EXPECT_EQ(pInput->src[0].addrFlags, 0u);
    // An input register of a D3D10 shader is not resolved, nor an index that is not known.
    EXPECT_EQ(pInputRegister->src[0].regNum, 1u);
    EXPECT_NE(pInputRegister->src[0].addrFlags, 0u);
    EXPECT_EQ(text[4], "mov r4, cb0[r9.x + 1]");
    EXPECT_EQ(text[6], "mov r5, cb0[r10.x + 1]");
}

TEST_F(HirConstantPropagationTest, ImmediateConstantBufferElementsAreReadWithinTheBuffer) {
    const uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The program keeps a pointer to this array, which therefore has to live until the pass is
    // done. It holds two entries of four words, so the valid elements are 0 and 1.
    info()->icbData = words;
    info()->icbEntries = 2;
    HirList hir(info());
    emit(hir, kMov, rd(0), {reg(SCM_HIR_IMM_CONST_BUFFER, 1, "wzyx")});
    emit(hir, kMov, rd(1), {reg(SCM_HIR_IMM_CONST_BUFFER, 2)});  // beyond the buffer
    emit(hir, kMov, rd(2, 0x1), {l(1)});
    // Element 0 plus r2.x = 1 gives element 1, whose x lane is 5.
    INSTR_DESCRIPTOR* pRelative = emit(hir, kMov, rd(3), {reg(SCM_HIR_IMM_CONST_BUFFER, 0, "xxxx")});
    indexBy(pRelative, 0, r(2, "xxxx"));
    ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    const Lines text = lines();
    EXPECT_EQ(text[0], "mov r0, " + vec4({8, 7, 6, 5}));
    EXPECT_EQ(text[1], "mov r1, imm_cb2");
    EXPECT_EQ(text[3], "mov r3, " + vec4(repeatedLane(5)));
}

// ---- what is never taken as known ------------------------------------------------------------

// A predicated move may leave the old value: neither folded nor recorded.
TEST_F(HirConstantPropagationTest, APredicatedInstructionIsNeitherFoldedNorRecorded) {
    for (const bool taken : {false, true}) {
        start(kVertex3);
        HirList hir(info());
        emit(hir, kMov9, rd(0, 0x1), {l(floatLane(1.0f))});
        // Whether r0.x is 1 or 2 afterwards depends on the predicate at run time, so the read
        // below must stay a register. The loop runs the program with both values.
        INSTR_DESCRIPTOR* pPredicated = emit(hir, kMov9, rd(0, 0x1), {l(floatLane(2.0f))});
        pPredicated->pred = {SCM_PRED_PRESENT, SCM_HIR_PREDICATE_BIT, 0};
        emit(hir, kMov9, rd(1, 0x1), {r(0, "xxxx")});
        hir.add(SCM_OP_RET);
        HirRegisters registers = {{{SCM_HIR_PREDICATE, SCM_HIR_PREDICATE_BIT}, repeatedLane(taken ? 1 : 0)}};
        HirRegisters before = registers;
        ASSERT_TRUE(kqgtest::runHirProgram(info()->hirHead, kVertex3, &before));
        // Shaders of version 3 need the range pass, so the comparison in propagate() is repeated
        // here by hand.
        ASSERT_EQ(scmHIRConstantPropagationForCodeRange_exc(info(), info()->hirHead, nullptr), SCM_STATUS_SUCCESS);
        EXPECT_EQ(lines()[2], "mov r1.x, r0.x");
        HirRegisters after = registers;
        ASSERT_TRUE(kqgtest::runHirProgram(info()->hirHead, kVertex3, &after));
        EXPECT_EQ(after, before) << "taken " << taken;
    }
}

// A write to an element that is not known may hit any element of its array: an index
// register not known, of another type, or holding an index beyond the bounds.
TEST_F(HirConstantPropagationTest, AWriteThroughAnUnknownIndexForgetsItsArray) {
    // The three index registers are a temporary that is not written, an input, and x2[0], whose
    // value is known but far too large to be an element.
    for (const uint32_t indexType : {SCM_HIR_TEMP, SCM_HIR_INPUT, SCM_HIR_INDEXABLE_TEMP}) {
        start(kVertex4);
        HirList hir(info());
        emit(hir, kMov, xd(0, 1, 0x1), {l(5)});
        emit(hir, kMov, xd(1, 1, 0x1), {l(6)});
        emit(hir, kMov, xd(2, 0, 0x1), {l(0x7FFF0000)});  // known, and far beyond
        // The write must stay relative, and x0[1] can no longer be taken as 5 since it may have
        // been hit. x1 cannot be reached through x0 and keeps its 6.
        INSTR_DESCRIPTOR* pWrite = emit(hir, kMov, xd(0, 0, 0x1), {l(9)});
        indexBy(pWrite, SCM_HIR_DST_INDEX_SLOT,
                indexType == SCM_HIR_INDEXABLE_TEMP ? x(2, 0, "xxxx") : reg(indexType, 7, "xxxx"));
        emit(hir, kMov, rd(2, 0x1), {x(0, 1, "xxxx")});
        emit(hir, kMov, rd(3, 0x1), {x(1, 1, "xxxx")});
        ASSERT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
        const Lines text = lines();
        EXPECT_EQ(pWrite->dst[0].relative, 1u) << indexType;
        EXPECT_EQ(text[4], "mov r2.x, x0[1].x") << indexType;
        EXPECT_EQ(text[5], "mov r3.x, " + vec4(repeatedLane(6))) << indexType << ": another array stays known";
    }
}

// A range that records no constant takes no table, so it asks for no memory at all.
TEST_F(HirConstantPropagationTest, ARangeThatRecordsNothingAsksForNoMemory) {
    start(kVertex4);
    HirList hir(info());
    emit(hir, kMov, rd(1, 0x1), {r(0, "xxxx")});
    emit(hir, kIadd, rd(2, 0x1), {r(1, "xxxx"), l(1)});
    const Lines before = lines();
    // Armed after the list is built, so just the pass's own requests could fail. Success therefore
    // shows that it made none; both instructions read registers that are not known.
    allocator_.failAt(1);
    EXPECT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_SUCCESS);
    allocator_.failAt(0);
    EXPECT_EQ(lines(), before);
}

// ---- failures ----------------------------------------------------------------------------------

// 70 temporaries and 70 elements: each table is allocated and grows once. Every allocation
// failing in turn gives 0x80000002 with nothing held.
TEST_F(HirConstantPropagationTest, AllocationFailuresGiveOutOfMemory) {
    INSTR_DESCRIPTOR* pLast = nullptr;
    // Each attempt needs a new list, because a failed pass may have rewritten part of the last
    // one. pLast is set anew as well, since the old pointer belongs to the earlier program.
    const auto make = [&] {
        start(kVertex4, 512);
        HirList hir(info());
        for (uint32_t i = 0; i < 70; ++i) {
            emit(hir, kMov, rd(i, 0x1), {l(i)});
            emit(hir, kMov, xd(0, i, 0x1), {l(i)});
        }
        pLast = emit(hir, kIadd, rd(100, 0x1), {r(69, "xxxx"), x(0, 69, "xxxx")});
    };
    uint32_t failures = 0;
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 16, make, [&] { return scmHIRConstantPropagation_exc(info()); },
        [&](uint32_t n, int failedStatus, size_t held) {
            ++failures;
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            // Tables taken before the failure must be given back, so no more blocks may be live
            // than the count passed in.
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
    // Two tables with one first allocation and one growth each make four points of failure.
    EXPECT_EQ(failures, 4u);
    EXPECT_EQ(pLast->opcode, kMov);
    // Reads the last register and the last element, both in the grown parts of their tables: 69 +
    // 69 = 138.
    EXPECT_EQ(lines().back(), "mov r100.x, " + vec4(repeatedLane(138)));
}

TEST_F(HirConstantPropagationTest, AMoveThatCannotBeInsertedGivesOutOfMemory) {
    HirList hir(info());
    // Two known results need a move the list does not have yet, so the pass has to take an
    // instruction from the pool.
    INSTR_DESCRIPTOR* pDiv = emit(hir, SCM_OP_DX10_UDIV, rd(0, 0x1), {l(7), l(2)});
    second(pDiv, rd(1, 0x1));
    // The search starts at the chunk that still has room, or at the pool itself, and goes on to
    // the last chunk, the one that is filled up below.
    SCM_LINKED_MEMORY_EXC* pChunk = info()->hirPool.withRoom != nullptr ? info()->hirPool.withRoom : &info()->hirPool;
    while (pChunk->next != nullptr) {
        pChunk = pChunk->next;
    }
    // Uses up the remaining instructions, so the next request needs a new chunk. The scratch heap
    // must still be in place while this runs.
    while (pChunk->used < pChunk->capacity) {
        ASSERT_NE(scmGetHirInstFromFree_exc(info()), nullptr);
    }
    UTIL_SCRATCH_HEAP* pHeap = context_.scratchHeap;
    // Without a heap no chunk can be added, and the insertion fails. The pointer is put back
    // before the fixture is torn down.
    context_.scratchHeap = nullptr;
    EXPECT_EQ(scmHIRConstantPropagation_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    context_.scratchHeap = pHeap;
    // The tables were already in use when the insertion failed, and that path has to free them
    // too.
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

}  // namespace

}  // namespace hir_constant_propagation_test
