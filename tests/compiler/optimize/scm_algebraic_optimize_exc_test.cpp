/*
 * Checks how constants in MIR are put into a form an instruction can take, and how operations with
 * a neutral or absorbing constant are simplified. Table cases for scmPostProcessMirForConstImm_exc
 * build a short program, interpret it, run the pass, compare the instruction list with the
 * expected lines and interpret it again. The later tests apply scmConstantReassociation_exc to
 * single instructions, along with the query scmGetConstantReassociationResult_exc, and likewise
 * compare interpreted results from before and after.
 */
#include "compiler/optimize/scm_algebraic_optimize_exc.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"

namespace scm_algebraic_optimize_exc_test {

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirInterpreter;
using kqgtest::MirOperand;
using kqgtest::pred;

// Register kinds for a value forwarded within a combine group and for a predefined constant, whose
// register number is the constant's index.
constexpr uint32_t kKindSfwd = 18, kKindPdc = 19;
// The bit of passMask that lets a load be forwarded to its reader; without it a loaded constant
// goes through a temporary.
constexpr uint64_t kForwarding = 1ull << 12;
// Fresh vector temporaries count on from 22400: register 4 × count − 67200.
constexpr uint32_t kScratch = 4 * 22401 - 67200;
// Each name stands for channel 0 of its vector register, so kIn + c reaches the other channels.
constexpr uint32_t kIn = scmRegNo(1, 0), kIn2 = scmRegNo(2, 0), kIn3 = scmRegNo(3, 0), kOut = scmRegNo(8, 0);
constexpr uint32_t kPredOut = SCM_PRED_IFCONV_BASE + 3;

// The bit pattern of a float, as registers and immediates hold it: f(1.0f) is 0x3F800000.
uint32_t f(float x) { return std::bit_cast<uint32_t>(x); }

std::string hex(uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// An expected operand. Modifier 1 negates, 2 takes the absolute value and 3 does both, the
// negation last.
struct Operand {
    uint32_t kind;
    uint32_t reg;
    uint32_t modifier = 0;
};

// One instruction as the pass must leave it: opcode word, destination, the sources it reads
// and whether it feeds the next one in a combine group.
struct Line {
    uint32_t word;
    Operand dst;
    // Only the sources listed are compared, so a line need not describe slots the instruction does
    // not read.
    std::vector<Operand> srcs;
    bool grouped = false;
};

Operand R(uint32_t reg) { return {SCM_KIND_GENERAL, reg}; }
Operand K(uint32_t value) { return {SCM_KIND_IMMEDIATE, value}; }
// The cases below show these indices: 0 is 0.0, 1 is 1.0, 2 is 0.5, 3 is all ones, 4 is the
// integer 1 and 5 is 2.0.
Operand PDC(uint32_t index, uint32_t modifier = 0) { return {kKindPdc, index, modifier}; }
const Operand SFWD{kKindSfwd, 0};
const Operand PRED{SCM_KIND_PREDICATE, kPredOut};

// Appends instructions to the program and notes the registers they write.
class Builder {
public:
    using EmitFn = std::function<MIR_INST_EXC*(uint32_t, MirOperand, std::initializer_list<MirOperand>, uint32_t)>;
    explicit Builder(EmitFn emit) : emit_(std::move(emit)) {}

    MIR_INST_EXC* operator()(uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs,
                             uint32_t repeat = 0) {
        // Noted while the program is built, before the pass adds loads, so temporaries of the pass
        // never enter the comparison of values.
        written_.emplace_back(dst.kind, dst.reg);
        // Hands back the instruction so that a case can still set a modifier, flag, shift or
        // condition code on it.
        return emit_(word, dst, srcs, repeat);
    }
    const std::vector<std::pair<uint32_t, uint32_t>>& written() const { return written_; }

private:
    EmitFn emit_;
    std::vector<std::pair<uint32_t, uint32_t>> written_;
};

// One program for the pass: mask becomes passMask, and expected lists the whole instruction
// sequence in order, loads included.
struct Case {
    const char* name;
    uint64_t mask;
    std::function<void(Builder&)> build;
    std::vector<Line> expected;
};

void modifier(MIR_INST_EXC* pInst, uint32_t s, uint32_t code) { pInst->src[s].modifier = code; }

class ConstImmediatePassTest : public kqgtest::DataflowTablesTest {
protected:
    void SetUp() override {
        DataflowTablesTest::SetUp();
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    }

    // The inputs every program reads, four channels each.
    static void setInputs(MirInterpreter* pRun) {
        // kIn holds the floats 1.25 to 4.25, kIn2 the integers 3, 103, 203 and 303, and kIn3
        // alternates 0 and 1.0. Distinct values per channel expose a read of the wrong channel in
        // a repeated instruction.
        for (uint32_t c = 0; c < 4; ++c) {
            pRun->set(SCM_KIND_GENERAL, kIn + c, f(1.25f + c));
            pRun->set(SCM_KIND_GENERAL, kIn2 + c, 3 + 100 * c);
            pRun->set(SCM_KIND_GENERAL, kIn3 + c, (c & 1) ? f(1.0f) : 0);
        }
    }

    static ::testing::AssertionResult matches(const MIR_INST_EXC* pInst, const Line& line) {
        auto same = [](uint32_t kind, uint32_t reg, uint32_t modifier, const Operand& o) {
            return kind == o.kind && reg == o.reg && modifier == o.modifier;
        };
        if (pInst->opcodeWord != line.word) {
            return ::testing::AssertionFailure() << "opcode word " << hex(pInst->opcodeWord) << ", expected "
                                                 << hex(line.word);
        }
        // Destinations carry no modifier here, so 0 is passed to meet the default in Operand.
        if (!same(pInst->dst.regKind, pInst->dst.regNo, 0, line.dst)) {
            return ::testing::AssertionFailure() << "destination kind " << pInst->dst.regKind << " register "
                                                 << pInst->dst.regNo;
        }
        for (size_t s = 0; s < line.srcs.size(); ++s) {
            const MIR_SRC_REG& src = pInst->src[s];
            if (!same(src.regKind, src.regNo, src.modifier, line.srcs[s])) {
                return ::testing::AssertionFailure() << "source " << s << ": kind " << src.regKind << " register "
                                                     << hex(src.regNo) << " modifier " << src.modifier;
            }
        }
        // Grouping takes both flags and a partner link to the very next instruction; a flag
        // without the link does not count.
        const bool grouped = scmMirFlag(pInst, SCM_MIRF_BUNDLE) && scmMirFlag(pInst, SCM_MIRF_PAIR) &&
                             pInst->partner == pInst->nextInst;
        if (grouped != line.grouped) {
            return ::testing::AssertionFailure() << (grouped ? "grouped" : "not grouped");
        }
        return ::testing::AssertionSuccess();
    }

    // Runs the pass over the program, checks the lines and that every destination the
    // program wrote before holds the same value after.
    void check(const Case& c) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 64);
        // Reset for each case, so that the first temporary the pass takes is always kScratch,
        // register 22404.
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        info()->passMask = c.mask;
        IrProgram ir(info(), 1);
        Builder e([&](uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs, uint32_t repeat) {
            return emit(ir, word, dst, srcs, repeat);
        });
        c.build(e);
        ir.finish();
        // Finishing the program and building its flow come before the pass, which is handed a
        // complete routine.
        buildFlow();
        MIR_INST_EXC* pFirst = ir.routine(0).firstMir;
        MirInterpreter before;
        setInputs(&before);
        // The reference run has to happen now, because the pass rewrites this same list.
        ASSERT_TRUE(before.run(pFirst));

        ASSERT_EQ(scmPostProcessMirForConstImm_exc(info()), 0);
        std::vector<const MIR_INST_EXC*> list;
        // Starts again from firstMir, since a load inserted before the first instruction becomes
        // the new head; pFirst may by now be the second line. An opcode word of 0 ends the walk.
        for (const MIR_INST_EXC* p = ir.routine(0).firstMir; p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            list.push_back(p);
        }
        // Must stop the case on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(list.size(), c.expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_TRUE(matches(list[i], c.expected[i])) << "line " << i;
        }
        MirInterpreter after;
        setInputs(&after);
        ASSERT_TRUE(after.run(ir.routine(0).firstMir));
        for (const auto& [kind, reg] : e.written()) {
            for (uint32_t ch = 0; ch < 4; ++ch) {
                // Steps through the four channels of the written vector, wrapping inside it:
                // register 34 with ch 3 gives 32 | 1, which is 33.
                const uint32_t r = (reg & ~3u) | ((reg + ch) & 3);
                // A channel the program never wrote must also stay unwritten, so a rewrite that
                // spills into neighbouring channels is caught.
                EXPECT_EQ(after.has(kind, r), before.has(kind, r));
                EXPECT_EQ(after.get(kind, r), before.get(kind, r)) << "kind " << kind << " register " << r;
            }
        }
    }
};

// The expected lines show the order of preference: a predefined constant if one matches, then an
// immediate form such as IADDI if the value fits, and last a MOVIMM. That load is forwarded if the
// mask bit allows it, otherwise it fills a temporary.
TEST_F(ConstImmediatePassTest, PredefinedConstantsImmediateFormsAndLoads) {
    // A sign can be folded into the constant: -0.5 under a negation is read as plain 0.5. Limits
    // depend on signedness: the shift forms take up to 0xFFFF, but 0x9001 exceeds the signed
    // 0x7FFF. Exchanging the ICMP sources must mirror the condition; Line has no condition code,
    // so only the interpreted predicate checks that. A forwarded load has to stand directly before
    // its reader, which is why the load into a temporary comes first when there are two constants.
    const std::vector<Case> cases = {
        {"FMUL by 1.0 reads the predefined 1.0", 0,
         [](Builder& e) { e(EU_FMUL, gpr(kOut), {gpr(kIn), imm(f(1.0f))}); },
         {{EU_FMUL, R(kOut), {R(kIn), PDC(1)}}}},
        {"FMUL by -1.0 reads it negated", 0,
         [](Builder& e) { e(EU_FMUL, gpr(kOut), {gpr(kIn), imm(f(-1.0f))}); },
         {{EU_FMUL, R(kOut), {R(kIn), PDC(1, 1)}}}},
        {"negated -0.5 reads 0.5", 0,
         [](Builder& e) { modifier(e(EU_FADD, gpr(kOut), {gpr(kIn), imm(f(-0.5f))}), 1, 1); },
         {{EU_FADD, R(kOut), {R(kIn), PDC(2)}}}},
        {"negated absolute -2.0 keeps its modifier", 0,
         [](Builder& e) { modifier(e(EU_FMUL, gpr(kOut), {gpr(kIn), imm(f(-2.0f))}), 1, 3); },
         {{EU_FMUL, R(kOut), {R(kIn), PDC(5, 3)}}}},
        {"negated absolute -0.0 is +0.0", 0,
         [](Builder& e) { modifier(e(EU_FADD, gpr(kOut), {gpr(kIn), imm(0x80000000)}), 1, 3); },
         {{EU_FADD, R(kOut), {R(kIn), PDC(0)}}}},
        {"IADD of 1 reads the predefined integer 1", 0,
         [](Builder& e) { e(EU_IADD, gpr(kOut), {gpr(kIn2), imm(1)}); },
         {{EU_IADD, R(kOut), {R(kIn2), PDC(4)}}}},
        {"integer operations take no negated float", 0,
         [](Builder& e) { e(EU_IADD, gpr(kOut), {gpr(kIn2), imm(0xBF800000)}); },
         {{EU_MOVIMM, R(kScratch), {K(0xBF800000)}}, {EU_IADD, R(kOut), {R(kIn2), R(kScratch)}}}},
        {"IADD of 1000 fits IADDI", 0,
         [](Builder& e) { e(EU_IADD, gpr(kOut), {gpr(kIn2), imm(1000)}); },
         {{EU_IADDI, R(kOut), {R(kIn2), K(1000)}}}},
        {"IADD of 5000 is loaded into a temporary", 0,
         [](Builder& e) { e(EU_IADD, gpr(kOut), {gpr(kIn2), imm(5000)}); },
         {{EU_MOVIMM, R(kScratch), {K(5000)}}, {EU_IADD, R(kOut), {R(kIn2), R(kScratch)}}}},
        {"IADD of 5000 is forwarded with mask bit 12", kForwarding,
         [](Builder& e) { e(EU_IADD, gpr(kOut), {gpr(kIn2), imm(5000)}); },
         {{EU_MOVIMM, SFWD, {K(5000)}, true}, {EU_IADD, R(kOut), {R(kIn2), SFWD}}}},
        {"FXTFL of 5000 is loaded into a temporary even with mask bit 12", kForwarding,
         [](Builder& e) { e(EU_FXTFL, gpr(kOut), {imm(5000), imm(0x7C0)}); },
         {{EU_MOVIMM, R(kScratch), {K(5000)}}, {EU_FXTFL, R(kOut), {R(kScratch), K(0x7C0)}}}},
        {"signed IADD of 600 exceeds the signed limit", 0,
         [](Builder& e) { scmSetMirFlag(e(EU_IADD, gpr(kOut), {gpr(kIn2), imm(600)}), SCM_MIRF_SIGNED, true); },
         {{EU_MOVIMM, R(kScratch), {K(600)}}, {EU_IADD, R(kOut), {R(kIn2), R(kScratch)}}}},
        {"IADD of 5 in source 0 changes places", 0,
         [](Builder& e) { e(EU_IADD, gpr(kOut), {imm(5), gpr(kIn2)}); },
         {{EU_IADDI, R(kOut), {R(kIn2), K(5)}}}},
        {"IADD with a source-0 shift keeps its order", 0,
         [](Builder& e) { e(EU_IADD, gpr(kOut), {imm(5), gpr(kIn2)})->immShift = 2; },
         {{EU_MOVIMM, R(kScratch), {K(5)}}, {EU_IADD, R(kOut), {R(kScratch), R(kIn2)}}}},
        {"ICMP with 7 in source 0 becomes ICMPI, mirrored", 0,
         [](Builder& e) { e(EU_ICMP, pred(kPredOut), {imm(7), gpr(kIn2)})->condCode = 1; },
         {{EU_ICMPI, PRED, {R(kIn2), K(7)}}}},
        {"ICMP with 9000 in source 0 moves it to source 1 to forward it", kForwarding,
         [](Builder& e) { e(EU_ICMP, pred(kPredOut), {imm(9000), gpr(kIn2)})->condCode = 3; },
         {{EU_MOVIMM, SFWD, {K(9000)}, true}, {EU_ICMP, PRED, {R(kIn2), SFWD}}}},
        {"ISUB is never swapped", kForwarding,
         [](Builder& e) { e(EU_ISUB, gpr(kOut), {imm(7), gpr(kIn2)}); },
         {{EU_MOVIMM, SFWD, {K(7)}, true}, {EU_ISUB, R(kOut), {SFWD, R(kIn2)}}}},
        {"FMOV of 3.0 becomes MOVIMM", 0, [](Builder& e) { e(EU_FMOV, gpr(kOut), {imm(f(3.0f))}); },
         {{EU_MOVIMM, R(kOut), {K(f(3.0f))}}}},
        {"MOVIMM of 0.5 becomes FMOV of the predefined 0.5", 0,
         [](Builder& e) { e(EU_MOVIMM, gpr(kOut), {imm(f(0.5f))}); }, {{EU_FMOV, R(kOut), {PDC(2)}}}},
        {"MOVIMM of all ones into a predicate becomes MOV", 0,
         [](Builder& e) { e(EU_MOVIMM, pred(kPredOut), {imm(0xFFFFFFFF)}); }, {{EU_MOV, PRED, {PDC(3)}}}},
        {"a kept MOVIMM stays", 0,
         [](Builder& e) {
             // Without this flag the same MOVIMM would become an FMOV of the predefined 0.5, as in
             // the case further up.
             scmSetMirFlag(e(EU_MOVIMM, gpr(kOut), {imm(f(0.5f))}), SCM_MIRF_KEEP_CONST, true);
         },
         {{EU_MOVIMM, R(kOut), {K(f(0.5f))}}}},
        {"kept constants get neither predefined registers nor forwarding", kForwarding,
         [](Builder& e) {
             // Both shortcuts are open here, as 1.0 is predefined and the mask allows forwarding,
             // yet the flag forces a load into a temporary.
             scmSetMirFlag(e(EU_FMUL, gpr(kOut), {gpr(kIn), imm(f(1.0f))}), SCM_MIRF_KEEP_CONST, true);
         },
         {{EU_MOVIMM, R(kScratch), {K(f(1.0f))}}, {EU_FMUL, R(kOut), {R(kIn), R(kScratch)}}}},
        {"two equal constants share one load", 0,
         [](Builder& e) { e(EU_FMAD, gpr(kOut), {gpr(kIn), imm(f(3.0f)), imm(f(3.0f))}); },
         {{EU_MOVIMM, R(kScratch), {K(f(3.0f))}}, {EU_FMAD, R(kOut), {R(kIn), R(kScratch), R(kScratch)}}}},
        {"two equal constants share one forwarded load", kForwarding,
         [](Builder& e) { e(EU_FMAD, gpr(kOut), {imm(f(3.0f)), gpr(kIn), imm(f(3.0f))}); },
         {{EU_MOVIMM, SFWD, {K(f(3.0f))}, true}, {EU_FMAD, R(kOut), {SFWD, R(kIn), SFWD}}}},
        {"a second constant is loaded into a temporary once one is forwarded", kForwarding,
         [](Builder& e) { e(EU_FMAD, gpr(kOut), {gpr(kIn), imm(f(3.0f)), imm(f(-7.0f))}); },
         {{EU_MOVIMM, R(kScratch), {K(f(-7.0f))}},
          {EU_MOVIMM, SFWD, {K(f(3.0f))}, true},
          {EU_FMAD, R(kOut), {R(kIn), SFWD, R(kScratch)}}}},
        {"SHLI beyond 0xFFFF returns to SHL", 0,
         [](Builder& e) { e(EU_SHLI, gpr(kOut), {gpr(kIn2), imm(0x10001)}); },
         {{EU_MOVIMM, R(kScratch), {K(0x10001)}}, {EU_SHL, R(kOut), {R(kIn2), R(kScratch)}}}},
        {"unsigned SHLI of 0x9001 fits", 0,
         [](Builder& e) { e(EU_SHLI, gpr(kOut), {gpr(kIn2), imm(0x9001)}); },
         {{EU_SHLI, R(kOut), {R(kIn2), K(0x9001)}}}},
        {"signed SHRI of 0x9001 exceeds the halved limit", 0,
         [](Builder& e) { scmSetMirFlag(e(EU_SHRI, gpr(kOut), {gpr(kIn2), imm(0x9001)}), SCM_MIRF_SIGNED, true); },
         {{EU_MOVIMM, R(kScratch), {K(0x9001)}}, {EU_SHR, R(kOut), {R(kIn2), R(kScratch)}}}},
        {"SEL reads its selector through an AND in its group", 0,
         [](Builder& e) { e(EU_SEL, gpr(kOut), {gpr(kIn), imm(f(2.0f)), gpr(kIn3)}); },
         {{EU_AND, SFWD, {R(kIn3), R(kIn3)}, true}, {EU_SEL, R(kOut), {R(kIn), PDC(5), SFWD}}}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// A repeated instruction reads a loaded constant from channel 0 of the temporary, or from
// a forwarded load repeated with it.
TEST_F(ConstImmediatePassTest, RepeatedInstructionsReadTheLoadedChannel) {
    // The last argument of each emit is the repeat count. The tested instruction steps through
    // channels while the constant must stay the same, which the two kinds of load achieve in
    // different ways.
    const std::vector<Case> cases = {
        {"temporary", 0,
         [](Builder& e) { e(EU_FADD, gpr(kOut), {gpr(kIn), imm(f(3.0f))}, 3); },
         {{EU_MOVIMM, R(kScratch), {K(f(3.0f))}}, {EU_FADD, R(kOut), {R(kIn), R(kScratch)}}}},
        {"forwarded", kForwarding,
         [](Builder& e) { e(EU_FADD, gpr(kOut), {gpr(kIn), imm(f(3.0f))}, 3); },
         {{EU_MOVIMM, SFWD, {K(f(3.0f))}, true}, {EU_FADD, R(kOut), {R(kIn), SFWD}}}},
        {"two equal constants", 0,
         [](Builder& e) { e(EU_FMAD, gpr(kOut), {gpr(kIn), imm(f(3.0f)), imm(f(3.0f))}, 3); },
         {{EU_MOVIMM, R(kScratch), {K(f(3.0f))}}, {EU_FMAD, R(kOut), {R(kIn), R(kScratch), R(kScratch)}}}},
    };
    for (const Case& c : cases) {
        check(c);
        // The program from check is still in place after the pass. Each case ends in the tested
        // instruction, with its only load directly before it.
        const MIR_INST_EXC* pInst = program()->routines[0].lastMir;
        const MIR_INST_EXC* pLoad = pInst->prevInst;
        if (pLoad->dst.regKind == SCM_KIND_GENERAL) {
            EXPECT_EQ(pLoad->repeatNo, 0u) << c.name;
            // A single load fills one channel, so the reader must be told not to step this source
            // along with the others. Source 1 holds the constant in both cases that use a
            // temporary.
            EXPECT_NE(pInst->src[1].chanSel & SCM_SRC_NO_REPLICATION, 0) << c.name;
        } else {
            // A forwarded value is gone after its group, so the load repeats as often as its
            // reader does.
            EXPECT_EQ(pLoad->repeatNo, 3u) << c.name;
        }
    }
}

// ---- constant operand identities --------------------------------------------------------------------

// A scalar instruction into kOut over general registers kIn, kIn2, kIn3 and immediates.
MIR_INST_EXC identityInstruction(uint32_t word, std::vector<Operand> sources, uint32_t shift = 0) {
    // Zero initialisation leaves the instruction unlinked, with no repeat and no flags, which
    // makes it a complete program of one scalar instruction for the interpreter.
    MIR_INST_EXC inst{};
    inst.opcodeWord = word;
    inst.dst.regKind = SCM_KIND_GENERAL;
    inst.dst.regNo = kOut;
    for (size_t s = 0; s < sources.size(); ++s) {
        inst.src[s].regKind = sources[s].kind;
        inst.src[s].regNo = sources[s].reg;
        inst.src[s].modifier = sources[s].modifier;
    }
    inst.immShift = shift;
    return inst;
}

// Uses a new interpreter for each call, so nothing left from the run before the rewrite can reach
// the run after it. The inputs go to kIn, kIn2 and kIn3 in that order.
uint32_t runIdentityInstruction(const MIR_INST_EXC& inst, const uint32_t (&inputs)[3]) {
    MirInterpreter interpreter;
    interpreter.set(SCM_KIND_GENERAL, kIn, inputs[0]);
    interpreter.set(SCM_KIND_GENERAL, kIn2, inputs[1]);
    interpreter.set(SCM_KIND_GENERAL, kIn3, inputs[2]);
    EXPECT_TRUE(interpreter.run(&inst));
    return interpreter.get(SCM_KIND_GENERAL, kOut);
}

// One instruction with its expected rewrite and the expected answers of the query. The two are
// listed apart because they do not cover the same identities: all ones in source 0 of an AND is
// rewritten, but the query reports none.
struct IdentityCase {
    const char* name;
    MIR_INST_EXC inst;
    uint32_t word;                   // after the rewrite
    std::vector<Operand> sources;    // after the rewrite, those it reads
    // Read in groups of three, and empty if nothing is asked. The answer is the index of the
    // source that the result equals. For SEL the list 2, 0, 1, 2, 9, 0 says that a selector of 0
    // yields source 1 and a selector of 9 yields source 0.
    std::vector<uint32_t> queries;   // source index, constant, expected answer
};

// An immediate under a negation, used to show that a negated 0 factor still counts as zero.
Operand Kneg(uint32_t value) { return {SCM_KIND_IMMEDIATE, value, 1}; }
Operand Rmod(uint32_t reg, uint32_t modifier) { return {SCM_KIND_GENERAL, reg, modifier}; }
// The answer of the query when the result equals none of the sources.
constexpr uint32_t kNoIdentity = SCM_NONE;

// The rewrite in place and the query, each case also run on the interpreter before and
// after the rewrite on inputs that make no signed zero.
TEST(ConstantIdentityTest, RewritesInPlaceAndAnswersTheQuery) {
    // A factor of -1.0 moves its sign into the other factor's modifier, so 1 becomes 0 and 2
    // becomes 3. One rewrite can lead to the next: FMAD of x, 1.0, 0 turns into an FADD with 0 and
    // then into an FMOV. The query takes its constant as an argument, so it may ask about a source
    // that is a register, as in FMAD of x, y, 0 with source 1 taken as 0, where the answer is
    // source 2. A shift applies to source 0, and 0 is the one constant there that it leaves
    // unchanged.
    const IdentityCase cases[] = {
        {"FMUL by -1.0 stays", identityInstruction(EU_FMUL, {R(kIn), K(f(-1.0f))}), EU_FMUL, {R(kIn), K(f(-1.0f))},
         {1, f(-1.0f), kNoIdentity}},
        {"FMUL by |1.0|: only the query", identityInstruction(EU_FMUL, {R(kIn), {SCM_KIND_IMMEDIATE, f(1.0f), 2}}), EU_FMUL,
         {R(kIn), {SCM_KIND_IMMEDIATE, f(1.0f), 2}}, {1, f(1.0f), 0}},
        {"FMUL by 1.0", identityInstruction(EU_FMUL, {K(f(1.0f)), R(kIn)}), EU_FMOV, {R(kIn)}, {0, f(1.0f), 1}},
        {"FADD of the -0.0 pattern: not in the query", identityInstruction(EU_FADD, {R(kIn), K(0x80000000)}), EU_FMOV,
         {R(kIn)}, {1, 0x80000000, kNoIdentity, 1, 0, 0}},
        {"FMAD of 1.0, y, z", identityInstruction(EU_FMAD, {K(f(1.0f)), R(kIn2), R(kIn3)}), EU_FADD, {R(kIn2), R(kIn3)}, {}},
        {"FMAD of -1.0, y, z", identityInstruction(EU_FMAD, {K(f(-1.0f)), Rmod(kIn2, 1), R(kIn3)}), EU_FADD,
         {R(kIn2), R(kIn3)}, {}},
        {"FMAD of x, -1.0, z with |x|", identityInstruction(EU_FMAD, {Rmod(kIn, 2), K(f(-1.0f)), R(kIn3)}), EU_FADD,
         {Rmod(kIn, 3), R(kIn3)}, {}},
        {"FMAD of x, y, 0", identityInstruction(EU_FMAD, {R(kIn), R(kIn2), K(0)}), EU_FMUL, {R(kIn), R(kIn2)},
         {2, 0, kNoIdentity, 1, 0, 2}},
        {"FMAD of x, 1.0, 0: then source 1 of the FADD", identityInstruction(EU_FMAD, {R(kIn), K(f(1.0f)), K(0)}), EU_FMOV,
         {R(kIn)}, {}},
        {"FMAD of x, 0, z", identityInstruction(EU_FMAD, {R(kIn), Kneg(0), R(kIn3)}), EU_FMOV, {R(kIn3)}, {}},
        {"FMAD2 of 1.0, y, z stays", identityInstruction(EU_FMAD2, {K(f(1.0f)), R(kIn2), R(kIn3)}), EU_FMAD2,
         {K(f(1.0f)), R(kIn2), R(kIn3)}, {0, 0, kNoIdentity}},
        {"IADD of x, 0", identityInstruction(EU_IADD, {R(kIn), K(0)}), EU_FMOV, {R(kIn)}, {1, 0, 0}},
        {"AND with all ones in source 0", identityInstruction(EU_AND, {K(0xFFFFFFFF), R(kIn)}), EU_FMOV, {R(kIn)},
         {0, 0xFFFFFFFF, kNoIdentity}},
        {"AND with all ones in source 1", identityInstruction(EU_AND, {R(kIn), K(0xFFFFFFFF)}), EU_FMOV, {R(kIn)},
         {1, 0xFFFFFFFF, 0}},
        {"AND with 0", identityInstruction(EU_AND, {R(kIn), K(0)}), EU_FMOV, {K(0)}, {1, 0, 1}},
        {"OR with all ones in source 1", identityInstruction(EU_OR, {R(kIn), K(0xFFFFFFFF)}), EU_FMOV, {K(0xFFFFFFFF)},
         {1, 0xFFFFFFFF, 1}},
        {"IMUL32 by 0", identityInstruction(EU_IMUL32, {K(0), R(kIn)}), EU_FMOV, {K(0)}, {0, 0, 0}},
        {"SEL by 0", identityInstruction(EU_SEL, {R(kIn), R(kIn2), K(0)}), EU_FMOV, {R(kIn2)}, {2, 0, 1, 2, 9, 0}},
        {"SEL by -0.0", identityInstruction(EU_SEL, {R(kIn), R(kIn2), K(0x80000000)}), EU_FMOV, {R(kIn)}, {}},
        // A shifted source 0: all ones there is no identity, and it is never copied.
        {"AND with shifted all ones in source 0", identityInstruction(EU_AND, {K(0xFFFFFFFF), R(kIn)}, 4), EU_AND,
         {K(0xFFFFFFFF), R(kIn)}, {0, 0xFFFFFFFF, kNoIdentity}},
        {"OR with shifted all ones in source 0", identityInstruction(EU_OR, {K(0xFFFFFFFF), R(kIn)}, 4), EU_OR,
         {K(0xFFFFFFFF), R(kIn)}, {0, 0xFFFFFFFF, kNoIdentity}},
        {"IADD of a shifted constant and 0", identityInstruction(EU_IADD, {K(3), K(0)}, 2), EU_IADD, {K(3), K(0)}, {}},
        {"IADD of shifted 0 and x", identityInstruction(EU_IADD, {K(0), R(kIn)}, 2), EU_FMOV, {R(kIn)}, {0, 0, 1}},
        {"IADD of shifted x and 0 stays", identityInstruction(EU_IADD, {R(kIn), K(0)}, 0xFFFFFFFE), EU_IADD,
         {R(kIn), K(0)}, {}},
    };
    const uint32_t inputs[3] = {f(3.5f), f(-2.25f), f(0.75f)};
    // Used for integer operations; the patterns set high and low bits, so a lost or altered bit
    // shows in the result.
    const uint32_t integerInputs[3] = {0x12345678, 0x80000001, 7};
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the rewrite changes the instruction in place and the table is const.
        MIR_INST_EXC inst = c.inst;
        // Written as q + 2 < size so that an empty list gives no pass through the loop; size - 2
        // would wrap around. The queries come first, while the instruction still has its original
        // form.
        for (size_t q = 0; q + 2 < c.queries.size(); q += 3) {
            // The function takes the constant before the source index, the reverse of their order
            // in the table.
            EXPECT_EQ(scmGetConstantReassociationResult_exc(nullptr, &inst, c.queries[q + 1], c.queries[q]), c.queries[q + 2])
                << "query of source " << c.queries[q] << " holding " << hex(c.queries[q + 1]);
        }
        // This bit of the opcode word decides which set of inputs the instruction runs on, the
        // same set before and after the rewrite.
        const bool integer = (c.inst.opcodeWord & 0x4000000) != 0;
        // The interpreter does not model FMAD2.
        const bool interpreted = c.inst.opcodeWord != EU_FMAD2;
        // The 0 only fills the variable for FMAD2 and is never compared.
        const uint32_t before = interpreted ? runIdentityInstruction(inst, integer ? integerInputs : inputs) : 0;
        scmConstantReassociation_exc(nullptr, &inst);
        EXPECT_EQ(inst.opcodeWord, c.word) << hex(inst.opcodeWord);
        // Sources the rewritten instruction no longer reads are left out, so an FMOV is checked on
        // source 0 alone.
        for (size_t s = 0; s < c.sources.size(); ++s) {
            EXPECT_EQ(inst.src[s].regKind, c.sources[s].kind) << "source " << s;
            EXPECT_EQ(inst.src[s].regNo, c.sources[s].reg) << "source " << s;
            EXPECT_EQ(inst.src[s].modifier, c.sources[s].modifier) << "source " << s;
        }
        if (interpreted) {
            EXPECT_EQ(runIdentityInstruction(inst, integer ? integerInputs : inputs), before);
        }
    }
}

// Each of the first three must come through unchanged for a reason of its own: a repeat count, a
// condition code that a move would not produce, and an operation for which 0 is not neutral, since
// the maximum of x and 0 is 0 for a negative x.
TEST(ConstantIdentityTest, LeavesVectorsFlagSettersAndOtherOperationsAndTurnsABliOnAllOnes) {
    MIR_INST_EXC vector = identityInstruction(EU_FMUL, {R(kIn), K(f(1.0f))});
    vector.repeatNo = 1;
    MIR_INST_EXC carry = identityInstruction(EU_IADD, {R(kIn), K(0)});
    scmSetMirFlag(&carry, SCM_MIRF_SETS_CC, true);
    MIR_INST_EXC other = identityInstruction(EU_MAX, {R(kIn), K(0)});
    for (MIR_INST_EXC* pInst : {&vector, &carry, &other}) {
        const uint32_t word = pInst->opcodeWord;
        // Copies taken by value, as the call works on the same record.
        const MIR_SRC_REG source0 = pInst->src[0], source1 = pInst->src[1];
        scmConstantReassociation_exc(nullptr, pInst);
        EXPECT_EQ(pInst->opcodeWord, word);
        EXPECT_EQ(pInst->src[0].regNo, source0.regNo);
        EXPECT_EQ(pInst->src[1].regKind, source1.regKind);
        EXPECT_EQ(pInst->src[1].regNo, source1.regNo);
    }
    // BLI keeps its opcode, and only its source changes: the all-ones constant gives way to the
    // predicate that always holds.
    MIR_INST_EXC call = identityInstruction(EU_BLI, {K(0xFFFFFFFF), K(0)});
    scmConstantReassociation_exc(nullptr, &call);
    EXPECT_EQ(call.opcodeWord, EU_BLI);
    EXPECT_EQ(call.src[0].regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(call.src[0].regNo, SCM_PRED_ALWAYS);

    // Operations that share a type are expected to give the same number, such as FMAD with FMAD2
    // or RCP with RSQ. Type 11 covers several unrelated ones, among them SEL, which the rewrite
    // still simplifies, so 11 does not mean that an instruction is left alone.
    const std::pair<uint32_t, uint32_t> types[] = {
        {EU_FADD, 0},  {EU_FMUL, 1},  {EU_FMAD, 2},  {EU_FMAD2, 2}, {EU_IADD, 3}, {EU_IMUL32, 4}, {EU_IMUL24, 5},
        {EU_IMUL16, 6}, {EU_OR, 7},    {EU_AND, 8},   {EU_RCP, 9},   {EU_RSQ, 9},  {EU_LOG, 10},   {EU_EXP, 10},
        {EU_IADDI, 11}, {EU_FMAC, 11}, {EU_XOR, 11},  {EU_SEL, 11},
    };
    for (const auto& [word, type] : types) {
        EXPECT_EQ(scmGetMIROperationType(word), type) << hex(word);
    }
}

}  // namespace

}  // namespace scm_algebraic_optimize_exc_test
