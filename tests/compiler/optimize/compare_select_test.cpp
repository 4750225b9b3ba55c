/*
 * Tests two passes over compares and selects. The first folds sums compared with 0, selects of
 * selects and 0/1 selects before a branch, and turns masked compares into bound selects; the
 * second binds compare/select pairs and merges pairs on consecutive channels into one repeated
 * pair. Fixed cases check the exact printed MIR, both where a rewrite applies and where one detail
 * forbids it. The random fixtures build programs from the same shapes with writes in between, and
 * the corpus tests run whole shaders around each step; there the results of execution have to
 * match.
 */
#include "compiler/optimize/compare_select.h"
#include "compiler/optimize/scm_optimize_exc.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// A named namespace: the test programs are built in unity batches.
namespace compare_select_test {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

// The kinds are bits: greater 1, equal 2, less 4, so not-equal is 1 | 4 = 5. Negating a kind takes
// it from 7, as when less (4) becomes greater-or-equal (3), and swapping the operands exchanges
// bits 1 and 4. Draws of 1 + pick(6) leave out 0 and 7, which hold none or all of the bits.
constexpr uint32_t kGreater = 1, kEqual = 2, kLess = 4, kNotEqual = 5;
// Operands are given as raw bits, so float constants are written as IEEE single patterns; this one
// is 1.0.
constexpr uint32_t kFloatOne = 0x3F800000;
// The bit of passMask that lets the pass turn a masked compare into a bound select.
constexpr uint64_t kStaticCombining = 1ull << 49;
// 5.0 and 7.0 as single-precision bits. They are easy to tell apart in the printed MIR and are
// normal numbers, so a select passes them unchanged.
constexpr uint32_t kFive = 0x40A00000, kSeven = 0x40E00000;

// Straight-line programs through the pass; the routine's MIR as printed. The program runs
// on the MIR interpreter before and after: exactly the same outputs.
class CmpSelPassTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(CmpSelPassTest&, IrProgram&)>;

    // Returns the instruction so that a caller can still add the signed flag or a source modifier,
    // which are not parameters here.
    MIR_INST_EXC* compare(IrProgram& ir, uint32_t word, uint32_t kind, MirOperand dst, MirOperand a, MirOperand b,
                          uint32_t repeat = 0) {
        MIR_INST_EXC* pCompare = op(ir, word, dst, {a, b}, repeat);
        pCompare->condCode = kind;
        return pCompare;
    }

    // The addends a and b in registers 6 and 7, over the channels 0 … repeat.
    void addends(IrProgram& ir, uint32_t repeat) {
        // The constants go through R24 and R28 so that the sum adds temporaries, which a case can
        // overwrite or read in part.
        op(ir, EU_FMOV, patternTemp(6), {patternConstant(1)}, repeat);
        op(ir, EU_FMOV, patternTemp(7), {patternConstant(2)}, repeat);
    }

    // Uses the folding pass unless told otherwise; the replication cases pass their own.
    std::string run(const Fill& fill, const Pass& pass = scmCmpSel_exc) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, kqgtest::PS30, pass, false, 0);
    }

    // A branch on the register against 0 (integer or float form) around a then-arm writing
    // output 8; output 9 written at the join.
    void branchOn(IrProgram& ir, MirOperand tested, uint32_t word = EU_IB, uint32_t kind = kNotEqual) {
        // The join instruction has to exist before the branch can be pointed at it, so the target
        // is set last. The two outputs make the path taken visible: 8 is written in the arm, 9 on
        // both paths.
        MIR_INST_EXC* pBranch = op(ir, word, {SCM_KIND_NULL, 0}, {tested, imm(0)});
        pBranch->condCode = kind;
        ir.newBlock();
        op(ir, EU_FMOV, patternOutput(8), {patternConstant(8)});
        ir.newBlock();
        MIR_INST_EXC* pJoin = op(ir, EU_FMOV, patternOutput(9), {patternConstant(9)});
        ir.branch(pBranch, pJoin, SCM_FLOW_IF_COMPARE);
    }

    void combineStatically(bool on) {
        // Clears the bit as well as setting it, so a program gets the setting it asks for whatever
        // the one before it left.
        info()->passMask = on ? info()->passMask | kStaticCombining : info()->passMask & ~kStaticCombining;
    }

    // C bound to S: C hands its result to S through the forwarding register.
    static void bind(MIR_INST_EXC* pCompare, MIR_INST_EXC* pSelect) {
        // Expects the condition at source 2 of the select, and the select directly after the
        // compare. Both ends are renamed to forwarding register 0, replacing whatever register the
        // caller built them with, and the flags and partner pointer tie the two together.
        pCompare->dst.regKind = SCM_KIND_SFWD;
        pCompare->dst.regNo = 0;
        scmSetMirFlag(pCompare, SCM_MIRF_BUNDLE, true);
        scmSetMirFlag(pCompare, SCM_MIRF_PAIR, true);
        pCompare->partner = pSelect;
        pSelect->src[2].regKind = SCM_KIND_SFWD;
        pSelect->src[2].regNo = 0;
    }
};

// One program and the exact MIR expected after the pass; a case where nothing may change lists the
// program as it was built.
struct Case {
    const char* what;
    CmpSelPassTest::Fill fill;
    const char* after;
};

// The sum's result selects between two constants.
void selectOn(CmpSelPassTest& t, IrProgram& ir, MirOperand condition) {
    // Gives the compare a reader whose result reaches an output; the two constants differ, so a
    // wrong condition changes that output.
    t.op(ir, EU_SEL, patternOutput(0), {patternConstant(5), patternConstant(6), condition});
}

// a + b > 0 is the same question as a > -b, so the compare can read the addends and the sum goes
// if nothing else reads it. The later cases are those where the addends are no longer intact at
// the compare, or where the sum is needed anyway.
TEST_F(CmpSelPassTest, SumsComparedWithZeroCompareTheirAddends) {
    const Case cases[] = {
        {"a sum greater than 0",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // The kind stays greater and the second addend gains a minus: R24 > -R28.
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0));
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"0 compared with a sum",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // 0 > a + b asks whether the sum is less than 0, so with the addends on the left the
             // kind turns from 1 to 4.
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), imm(0), patternTemp(1));
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"a negated sum",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             // -(a + b) > 0 also means a + b < 0, so the modifier disappears from the compare and
             // the kind is mirrored instead.
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0))->src[0].modifier = 1;
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"a signed integer compare",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             // The sign bit of a float is also the sign bit of the same word read as an integer,
             // so a signed compare with 0 asks for the sign of the sum and can become a float
             // compare of the addends.
             scmSetMirFlag(t.compare(ir, EU_ICMP, kLess, patternTemp(2), patternTemp(1), imm(0)), SCM_MIRF_SIGNED,
                           true);
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"the first two channels of a four-channel sum",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // The compare uses channels 0 and 1 of the sum and the move uses 2 and 3. The add
             // shrinks to the two still needed and starts at R6, reading R26 and R30, while the
             // compare takes R24 and R28 directly.
             t.addends(ir, 3);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)}, 3);
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0), 1);
             t.op(ir, EU_SEL, patternOutput(0), {patternConstant(5), patternConstant(6), patternTemp(2)}, 1);
             t.op(ir, EU_FMOV, patternOutput(2), {patternTemp(1, 2)}, 1);
         },
         "FMOV.4 R24(0), c1[0]\nFMOV.4 R28(0), c2[0]\nFADD.2 R6(0), R26(0), R30(0)\n"
         "FCMP_GT.2 R8(0), R24(0), -R28(0)\nSEL.2 R815104(0), c5[0], c6[0], R8(0)\nFMOV.2 R815106(0), R6(0)\n"
         "BLR\n"},
        {"a sum read again",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // The second read keeps the FADD alive, so folding would save nothing and the compare
             // stays as it is.
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0));
             selectOn(t, ir, patternTemp(2));
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(1)});
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFADD R4(0), R24(0), R28(0)\n"
         "FCMP_GT R8(0), R4(0), 0x00000000\nSEL R815104(0), c5[0], c6[0], R8(0)\nFMOV R815105(0), R4(0)\nBLR\n"},
        {"an addend written between the sum and the compare",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // By the time of the compare R12 holds c3, while the sum was made from c1. The last
             // move keeps the new value in use.
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(1)});
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(3), patternTemp(7)});
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0));
             selectOn(t, ir, patternTemp(2));
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(3)});
         },
         "FMOV R12(0), c1[0]\nFMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFADD R4(0), R12(0), R28(0)\n"
         "FMOV R12(0), c3[0]\nFCMP_GT R8(0), R4(0), 0x00000000\nSEL R815104(0), c5[0], c6[0], R8(0)\n"
         "FMOV R815105(0), R12(0)\nBLR\n"},
        {"the sum's kept repetitions write the addend the compare would read",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // The channels start as 0, -1.0, 5.0 and 1.0, and 0.5 is added. The compare wants
             // -1.0 + 0.5 > 0, which is false. After a fold, the kept repetitions would first set
             // R5 to 5.0 + 0.5 = 5.5, and 5.5 > -0.5 would be true.
             const uint32_t values[4] = {0, 0xBF800000, 0x40A00000, 0x3F800000};
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_MOVIMM, patternTemp(1, c), {imm(values[c])});
             }
             t.op(ir, EU_MOVIMM, patternTemp(7), {imm(0x3F000000)}, 3);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(1, 1), patternTemp(7)}, 2);
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0));
             selectOn(t, ir, patternTemp(2));
         },
         "MOVIMM R4(0), 0x00000000\nMOVIMM R5(0), 0xBF800000\nMOVIMM R6(0), 0x40A00000\nMOVIMM R7(0), 0x3F800000\n"
         "MOVIMM.4 R28(0), 0x3F000000\nFADD.3 R4(0), R5(0), R28(0)\nFCMP_GT R8(0), R4(0), 0x00000000\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"the compare would write in its first repetition the addend its second reads",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // Folded, the compare would read R24 and then R25, but its first repetition writes
             // R25. The second would then test a compare result and not the addend 1.0.
             t.op(ir, EU_MOVIMM, patternTemp(6), {imm(0x3F800000)}, 1);
             t.op(ir, EU_MOVIMM, patternTemp(7), {imm(0x3F000000)}, 1);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)}, 1);
             t.compare(ir, EU_FCMP, kGreater, patternTemp(6, 1), patternTemp(1), imm(0), 1);
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(6, 1)}, 1);
         },
         "MOVIMM.2 R24(0), 0x3F800000\nMOVIMM.2 R28(0), 0x3F000000\nFADD.2 R4(0), R24(0), R28(0)\n"
         "FCMP_GT.2 R25(0), R4(0), 0x00000000\nFMOV.2 R815104(0), R25(0)\nBLR\n"},
    };
    // The same fixture serves all cases, with one build and one run of the pass per case.
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// Here p ? (c ? a : 5) : (c ? 7 : 5) equals c ? (p ? a : 7) : 5, so three selects become two. It
// takes the same condition and the same false value in both inner selects, and operands that still
// hold their values at the outer select.
TEST_F(CmpSelPassTest, SelectsOfSelectsOnOneConditionFold) {
    // SEL t1 = c ? a : 5; SEL t2 = c ? 7 : 5; SEL d = p ? t1 : t2, with `between` after t2.
    const auto selects = [](CmpSelPassTest& t, IrProgram& ir, const std::function<void()>& between,
                            uint32_t secondConditionModifier = 0) {
        // a and c live in temporaries, R16 and R20, so that a case can overwrite them before the
        // outer select.
        t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)});
        t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(5)});
        t.op(ir, EU_SEL, patternTemp(1), {patternTemp(4), imm(kFive), patternTemp(5)});
        // Gives the second inner select a modifier on its condition, the one difference the last
        // case needs.
        t.op(ir, EU_SEL, patternTemp(2), {imm(kSeven), imm(kFive), patternTemp(5)})->src[2].modifier =
            secondConditionModifier;
        // Runs after both inner selects, at the point across which the fold would carry their
        // operands.
        between();
        t.op(ir, EU_SEL, patternOutput(0), {patternTemp(1), patternTemp(2), patternConstant(6)});
    };
    // In the folded result the output register holds the intermediate p ? a : 7 and is then read
    // by the second select, so no extra temporary is needed.
    const Case cases[] = {
        {"the select of selects", [&](CmpSelPassTest& t, IrProgram& ir) { selects(t, ir, [] {}); },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R815104(0), R16(0), 0x40E00000, c6[0]\n"
         "SEL R815104(0), R815104(0), 0x40A00000, R20(0)\nBLR\n"},
        {"a written between",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // The folded select would stand after this write and take c7 for a, where the inner
             // select had read c4.
             selects(t, ir, [&] { t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(7)}); });
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(4)});
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, R20(0)\nFMOV R16(0), c7[0]\nSEL R815104(0), R4(0), R8(0), c6[0]\n"
         "FMOV R815105(0), R16(0)\nBLR\n"},
        {"c written between",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // The same hazard for the condition: R20 would be read after it has changed.
             selects(t, ir, [&] { t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(7)}); });
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(5)});
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, R20(0)\nFMOV R20(0), c7[0]\nSEL R815104(0), R4(0), R8(0), c6[0]\n"
         "FMOV R815105(0), R20(0)\nBLR\n"},
        {"an inner select over two channels",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)}, 1);
             t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(5)});
             // The third field stops the operand advancing, so both repetitions test R20; it
             // prints as _noRep. The second channel, R5, is read by the last move, so the inner
             // select cannot simply go.
             t.op(ir, EU_SEL, patternTemp(1), {patternTemp(4), imm(kFive), {SCM_KIND_GENERAL, 5 * 4, true}}, 1);
             t.op(ir, EU_SEL, patternTemp(2), {imm(kSeven), imm(kFive), patternTemp(5)});
             t.op(ir, EU_SEL, patternOutput(0), {patternTemp(1), patternTemp(2), patternConstant(6)});
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(1, 1)});
         },
         "FMOV.2 R16(0), c4[0]\nFMOV R20(0), c5[0]\n"
         "SEL.2 R4(0), R16(0), 0x40A00000, R20(0)_noRep\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, R20(0)\nSEL R815104(0), R4(0), R8(0), c6[0]\n"
         "FMOV R815105(0), R5(0)\nBLR\n"},
        {"the second inner select over two channels",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)});
             t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(5)});
             t.op(ir, EU_SEL, patternTemp(1), {patternTemp(4), imm(kFive), patternTemp(5)});
             // The mirror of the case before: now the second inner select has another channel in
             // use, and again all three selects stay.
             t.op(ir, EU_SEL, patternTemp(2), {imm(kSeven), imm(kFive), {SCM_KIND_GENERAL, 5 * 4, true}}, 1);
             t.op(ir, EU_SEL, patternOutput(0), {patternTemp(1), patternTemp(2), patternConstant(6)});
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(2, 1)});
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL.2 R8(0), 0x40E00000, 0x40A00000, R20(0)_noRep\nSEL R815104(0), R4(0), R8(0), c6[0]\n"
         "FMOV R815105(0), R9(0)\nBLR\n"},
        {"the condition is the outer select's destination",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)});
             t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(5)});
             t.op(ir, EU_SEL, patternTemp(1), {patternTemp(4), imm(kFive), patternTemp(5)});
             t.op(ir, EU_SEL, patternTemp(2), {imm(kSeven), imm(kFive), patternTemp(5)});
             // The folded form writes p ? a : 7 to its destination first and reads c afterwards.
             // With c in that same register, R20, the condition would be lost in between.
             t.op(ir, EU_SEL, patternTemp(5), {patternTemp(1), patternTemp(2), patternConstant(6)});
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(5)});
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, R20(0)\nSEL R20(0), R4(0), R8(0), c6[0]\n"
         "FMOV R815104(0), R20(0)\nBLR\n"},
        {"inner selects on differently negated conditions",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // Both inner selects name R20, but one reads it with a modifier. Comparing register
             // numbers alone would wrongly treat the conditions as one.
             selects(
                 t, ir, [] {}, 1);
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, -R20(0)\nSEL R815104(0), R4(0), R8(0), c6[0]\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// If a branch just asks whether t ? 1 : 0 differs from 0, the compare can write the tested
// register itself and the select goes. When the constants are the other way round, the compare
// takes the opposite kind.
TEST_F(CmpSelPassTest, ZeroOneSelectsThatOnlyABranchTestsGo) {
    // ICMP_LT t, x, y; `between`; SEL r = t ? one : 0 (or t ? 0 : one); branch on r != 0.
    const auto branchOnSelect = [](CmpSelPassTest& t, IrProgram& ir, uint32_t word, uint32_t kind,
                                   bool oneWhenFalse, const std::function<void()>& between,
                                   uint32_t one = kFloatOne, uint32_t branch = EU_IB,
                                   uint32_t branchKind = kNotEqual, MirOperand condition = patternTemp(2),
                                   uint32_t conditionModifier = 0) {
        // The compared values are copied to temporaries first, so both sources of the compare are
        // general registers.
        t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
        t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)});
        // The signed flag is set for the integer compare alone; it prints as _Sign.
        scmSetMirFlag(t.compare(ir, word, kind, condition, patternTemp(3), patternTemp(4)), SCM_MIRF_SIGNED,
                      word == EU_ICMP);
        // Code placed here lies between the compare and the select, the stretch over which the
        // branch register would already hold the compare's result.
        between();
        // Exactly one of the two values is 0. The other is raw bits: the integer 1 is a denormal
        // when read as a float, unlike kFloatOne.
        t.op(ir, EU_SEL, patternTemp(5),
             {oneWhenFalse ? imm(0) : imm(one), oneWhenFalse ? imm(one) : imm(0), condition})
            ->src[2]
            .modifier = conditionModifier;
        // The branch is the one reader of temporary 5 after the select, which the rewrite depends
        // on.
        t.branchOn(ir, patternTemp(5), branch, branchKind);
    };
    const auto none = [] {};
    // Predicates count from the if-conversion base; this one prints as P8193.
    const MirOperand predicate{SCM_KIND_PREDICATE, SCM_PRED_IFCONV_BASE + 1};
    // Loc is the place of the join in the program as built. Two moves, the compare, the select,
    // the branch and the arm take 0 to 5, so the join is 6. It still prints as 6 when the select
    // has gone, and grows by one for each instruction a case adds.
    const Case cases[] = {
        {"t ? 0 : 1 negates the kind",
         [&](CmpSelPassTest& t, IrProgram& ir) { branchOnSelect(t, ir, EU_ICMP, kLess, true, none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_GE_Sign R20(0), R12(0), R16(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"t ? 1 : 0 keeps it",
         [&](CmpSelPassTest& t, IrProgram& ir) { branchOnSelect(t, ir, EU_ICMP, kLess, false, none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_LT_Sign R20(0), R12(0), R16(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"a float compare of equality negated",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // Equality can be turned round for floats, kind 2 to kind 5, whereas the float order
             // compare further down has to keep its select.
             branchOnSelect(t, ir, EU_FCMP, kEqual, true, none, kFloatOne, EU_B_REG);
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_NE R20(0), R12(0), R16(0)\n"
         "B_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"a predicate condition",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // The compare stops writing the predicate and writes the general register R20, which
             // the branch can test.
             branchOnSelect(t, ir, EU_ICMP, kLess, true, none, kFloatOne, EU_IB, kNotEqual, predicate);
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_GE_Sign R20(0), R12(0), R16(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"a negated predicate condition",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // Two reversals cancel out, the swapped constants and the negated predicate, so the
             // compare stays less-than.
             branchOnSelect(t, ir, EU_ICMP, kLess, true, none, kFloatOne, EU_IB, kNotEqual, predicate, 1);
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_LT_Sign R20(0), R12(0), R16(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"a predicate read again",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             branchOnSelect(t, ir, EU_ICMP, kLess, true,
                            [&] {
                                // This select still needs P8193, so the compare cannot be
                                // redirected to R20 and the 0/1 select remains.
                                t.op(ir, EU_SEL, patternOutput(0), {imm(kFive), imm(kSeven), predicate});
                            },
                            kFloatOne, EU_IB, kNotEqual, predicate);
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_LT_Sign P8193(0), R12(0), R16(0)\n"
         "SEL R815104(0), 0x40A00000, 0x40E00000, P8193(0)\n"
         "SEL R20(0), 0x00000000, 0x3F800000, P8193(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=7, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"a negated general register condition",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // On a general register the modifier prints as a minus, not as the ! of a predicate,
             // so it cannot be absorbed by reversing the kind.
             branchOnSelect(t, ir, EU_ICMP, kLess, true, none, kFloatOne, EU_IB, kNotEqual, patternTemp(2), 1);
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_LT_Sign R8(0), R12(0), R16(0)\n"
         "SEL R20(0), 0x00000000, 0x3F800000, -R8(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"r read between the compare and the select",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // The register gets a value of its own first. If the compare wrote R20 early, the
             // move to the output would pick up the compare's result in place of c5.
             t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(5)});
             branchOnSelect(t, ir, EU_ICMP, kLess, false,
                            [&] { t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(5)}); });
         },
         "FMOV R20(0), c5[0]\nFMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\n"
         "ICMP_LT_Sign R8(0), R12(0), R16(0)\nFMOV R815104(0), R20(0)\n"
         "SEL R20(0), 0x3F800000, 0x00000000, R8(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=8, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"r written between the compare and the select",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // Here the write would land after the redirected compare and replace its result
             // before the branch tests it.
             branchOnSelect(t, ir, EU_ICMP, kLess, false,
                            [&] { t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(5)}); });
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_LT_Sign R8(0), R12(0), R16(0)\n"
         "FMOV R20(0), c5[0]\nSEL R20(0), 0x3F800000, 0x00000000, R8(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=7, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"a float order compare to negate: a NaN fails both kinds",
         [&](CmpSelPassTest& t, IrProgram& ir) { branchOnSelect(t, ir, EU_FCMP, kLess, true, none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_LT R8(0), R12(0), R16(0)\n"
         "SEL R20(0), 0x00000000, 0x3F800000, R8(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"the integer 1, which the select flushes to 0",
         [&](CmpSelPassTest& t, IrProgram& ir) { branchOnSelect(t, ir, EU_ICMP, kLess, false, none, 1); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_LT_Sign R8(0), R12(0), R16(0)\n"
         "SEL R20(0), 0x00000001, 0x00000000, R8(0)\n"
         "IB_NE R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
        {"a branch testing the order against 0",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // 1.0 is greater than 0, but the compare's own true value need not be. Testing for
             // not-equal is the form that survives the replacement.
             branchOnSelect(t, ir, EU_ICMP, kLess, false, none, kFloatOne, EU_IB, kGreater);
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_LT_Sign R8(0), R12(0), R16(0)\n"
         "SEL R20(0), 0x3F800000, 0x00000000, R8(0)\n"
         "IB_GT R20(0), 0x00000000, Loc=6, Delayed Slot=0\nFMOV R815112(0), c8[0]\n"
         "FMOV R815113(0), c9[0]\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// A compare yields all ones or 0, so t AND mask equals t ? mask : 0. The select can take t from
// the forwarding register, which frees R8. This holds if the mask passes through a select
// unchanged and the compare can stand directly before it.
TEST_F(CmpSelPassTest, ComparesMaskedByAConstantBindToASelectUnderStaticCombining) {
    // FCMP_GT t, a, b; `between`; AND d, t, mask (the mask at source `maskAt`).
    const auto masked = [](CmpSelPassTest& t, IrProgram& ir, bool combining, uint32_t maskAt, MirOperand mask,
                           const std::function<void()>& between, uint32_t word = EU_FCMP,
                           MirOperand compared = patternTemp(4)) {
        // Set inside the fill, so each case runs under the setting it names.
        t.combineStatically(combining);
        t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
        t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)});
        // By default the second operand is R16, a copy of c4; one case reads the constant register
        // directly instead.
        scmSetMirFlag(t.compare(ir, word, kGreater, patternTemp(2), patternTemp(3), compared), SCM_MIRF_SIGNED,
                      word == EU_ICMP);
        // Whatever runs here separates the compare from the AND, which would have to be adjacent
        // once bound.
        between();
        // AND is symmetric, so the mask may stand at either source; the resulting select has it at
        // source 0 both ways.
        t.op(ir, EU_AND, patternOutput(0), {maskAt == 0 ? mask : patternTemp(2), maskAt == 0 ? patternTemp(2) : mask});
        // Shows what R12 holds at the end, which matters when the code in between has overwritten
        // it.
        t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(3)});
    };
    const auto none = [] {};
    // Masks of 1.0 and -0.5 (0xBF000000) become select operands as they are. The integer 1 may
    // not, because a select flushes it to 0 where the AND would return 1; the same goes for a
    // register that may hold a small integer.
    const Case cases[] = {
        {"static combining off",
         [&](CmpSelPassTest& t, IrProgram& ir) { masked(t, ir, false, 1, imm(kFloatOne), none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT R8(0), R12(0), R16(0)\n"
         "AND R815104(0), R8(0), 0x3F800000\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"the mask at source 1",
         [&](CmpSelPassTest& t, IrProgram& ir) { masked(t, ir, true, 1, imm(kFloatOne), none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT + # SFWD0(0), R12(0), R16(0)\n"
         "SEL R815104(0), 0x3F800000, 0x00000000, SFWD0(0)\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"the mask at source 0",
         [&](CmpSelPassTest& t, IrProgram& ir) { masked(t, ir, true, 0, imm(0xBF000000), none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT + # SFWD0(0), R12(0), R16(0)\n"
         "SEL R815104(0), 0xBF000000, 0x00000000, SFWD0(0)\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"a predefined constant",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // A predefined constant is as good a mask as an immediate; number 1 prints as
             // PDC[1.0]. A later case reaches such a constant through a special number in a
             // general register operand.
             masked(t, ir, true, 1, MirOperand{SCM_KIND_PREDEFINED, 1}, none);
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT + # SFWD0(0), R12(0), R16(0)\n"
         "SEL R815104(0), PDC[1.0], 0x00000000, SFWD0(0)\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"a compare of two channels, an AND of the first: the compare splits",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // The second channel is split off into R9 and placed first, so the compare left for
             // the first channel stands directly before its select. R9 keeps its own reader, the
             // last move.
             t.combineStatically(true);
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)}, 1);
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(3), imm(0), 1);
             t.op(ir, EU_AND, patternOutput(0), {patternTemp(2), imm(kFloatOne)});
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(2, 1)});
         },
         "FMOV.2 R12(0), c3[0]\nFCMP_GT R9(0), R13(0), 0x00000000\n"
         "FCMP_GT + # SFWD0(0), R12(0), 0x00000000\n"
         "SEL R815104(0), 0x3F800000, 0x00000000, SFWD0(0)\nFMOV R815105(0), R9(0)\nBLR\n"},
        {"an AND of two channels, a compare of the first: the AND splits",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // The AND reads R8 from the compare and R9 from a move. Only the first repetition can
             // become a select; the second remains an AND writing the next output.
             t.combineStatically(true);
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
             t.op(ir, EU_FMOV, patternTemp(2, 1), {patternConstant(4)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(3), imm(0));
             t.op(ir, EU_AND, patternOutput(0), {patternTemp(2), imm(kFloatOne)}, 1);
         },
         "FMOV R12(0), c3[0]\nFMOV R9(0), c4[0]\nFCMP_GT + # SFWD0(0), R12(0), 0x00000000\n"
         "SEL R815104(0), 0x3F800000, 0x00000000, SFWD0(0)\nAND R815105(0), R9(0), 0x3F800000\n"
         "BLR\n"},
        {"a source of the compare written between",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // To stand next to the select, the compare would have to move past this write and
             // would then read c5 in place of c3.
             masked(t, ir, true, 1, imm(kFloatOne), [&] { t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(5)}); });
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT R8(0), R12(0), R16(0)\n"
         "FMOV R12(0), c5[0]\nAND R815104(0), R8(0), 0x3F800000\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"a general register's number field that is special",
         [&](CmpSelPassTest& t, IrProgram& ir) { masked(t, ir, true, 1, MirOperand{SCM_KIND_GENERAL, 1}, none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT + # SFWD0(0), R12(0), R16(0)\n"
         "SEL R815104(0), PDC[0], 0x00000000, SFWD0(0)\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"a compare reading a constant register, later forwarded to it",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // With c4 read straight from the constant register no pair is bound, though the same
             // value copied through R16 is accepted in the other cases.
             masked(t, ir, true, 1, imm(kFloatOne), none, EU_FCMP, patternConstant(4));
         },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT R8(0), R12(0), c4[0]\n"
         "AND R815104(0), R8(0), 0x3F800000\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"the integer 1: the select would flush it",
         [&](CmpSelPassTest& t, IrProgram& ir) { masked(t, ir, true, 1, imm(1), none); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nFCMP_GT R8(0), R12(0), R16(0)\n"
         "AND R815104(0), R8(0), 0x00000001\nFMOV R815105(0), R12(0)\nBLR\n"},
        {"the compare's own operand: the select would flush a small integer",
         [&](CmpSelPassTest& t, IrProgram& ir) { masked(t, ir, true, 1, patternTemp(3), none, EU_ICMP); },
         "FMOV R12(0), c3[0]\nFMOV R16(0), c4[0]\nICMP_GT_Sign R8(0), R12(0), R16(0)\n"
         "AND R815104(0), R8(0), R12(0)\nFMOV R815105(0), R12(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// Pairs that agree in kind and step through consecutive channels become one repeated compare and
// one repeated select. Merging runs all the compares ahead of all the selects, so no pair may
// depend on a result of an earlier one.
TEST_F(CmpSelPassTest, BoundCompareSelectPairsReplicate) {
    // Four bound pairs: SFWD = a.k > b.k; d.k = SFWD ? a.k : b.k; `vary` changes pair k.
    // With `predicates`, pair k goes through predicate P(8193 + k) instead of being bound.
    const auto pairs = [](CmpSelPassTest& t, IrProgram& ir,
                          const std::function<void(uint32_t, MIR_INST_EXC*, MIR_INST_EXC*)>& vary,
                          bool predicates = false) {
        // All four channels of both inputs are filled, since pair k reads channel k.
        t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)}, 3);
        t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)}, 3);
        for (uint32_t k = 0; k < 4; ++k) {
            // Each pair gets a predicate of its own, P8193 to P8196. In the bound form temporary 2
            // is a mere placeholder that bind replaces at both ends.
            const MirOperand condition =
                predicates ? MirOperand{SCM_KIND_PREDICATE, SCM_PRED_IFCONV_BASE + 1 + k} : patternTemp(2);
            MIR_INST_EXC* pCompare =
                t.compare(ir, EU_FCMP, kGreater, condition, patternTemp(3, k), patternTemp(4, k));
            MIR_INST_EXC* pSelect =
                t.op(ir, EU_SEL, patternTemp(5, k), {patternTemp(3, k), patternTemp(4, k), condition});
            if (!predicates) {
                bind(pCompare, pSelect);
            }
            // Comes after the binding, so a case edits the finished pair and its change is not
            // overwritten.
            vary(k, pCompare, pSelect);
        }
        // Reads the four selected channels together, so the way the pairs were grouped does not
        // alter how the result is read.
        t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(5)}, 3);
    };
    // Reads one pair's predicate after all the pairs, which keeps the compare from giving it up
    // for the forwarding register.
    const auto predicateRead = [](CmpSelPassTest& t, IrProgram& ir, uint32_t k) {
        const MirOperand predicate{SCM_KIND_PREDICATE, SCM_PRED_IFCONV_BASE + 1 + k};
        t.op(ir, EU_SEL, patternOutput(4), {imm(kFive), imm(kSeven), predicate});
    };
    const Case cases[] = {
        {"four pairs over x, y, z, w",
         [&](CmpSelPassTest& t, IrProgram& ir) { pairs(t, ir, [](uint32_t, MIR_INST_EXC*, MIR_INST_EXC*) {}); },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\nFCMP_GT.4 + # SFWD0(0), R12(0), R16(0)\n"
         "SEL.4 R20(0), R12(0), R16(0), SFWD0(0)\nFMOV.4 R815104(0), R20(0)\nBLR\n"},
        {"one b for all four",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             pairs(t, ir, [](uint32_t, MIR_INST_EXC* pCompare, MIR_INST_EXC* pSelect) {
                 // Both operands become R16 in all four pairs. The merged pair must then stay on
                 // that channel while the others advance, which prints as _noRep.
                 pCompare->src[1].regNo = pSelect->src[1].regNo = 4 * 4;
             });
         },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\n"
         "FCMP_GT.4 + # SFWD0(0), R12(0), R16(0)_noRep\n"
         "SEL.4 R20(0), R12(0), R16(0)_noRep, SFWD0(0)\nFMOV.4 R815104(0), R20(0)\nBLR\n"},
        {"the third compare of another kind",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             pairs(t, ir, [](uint32_t k, MIR_INST_EXC* pCompare, MIR_INST_EXC*) {
                 // A repeated compare has a single kind, so the run ends at pair 2. Pair 3 matches
                 // pairs 0 and 1 but does not follow them directly, which leaves groups of 2, 1
                 // and 1.
                 pCompare->condCode = k == 2 ? kLess : kGreater;
             });
         },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\nFCMP_GT.2 + # SFWD0(0), R12(0), R16(0)\n"
         "SEL.2 R20(0), R12(0), R16(0), SFWD0(0)\nFCMP_LT + # SFWD0(0), R14(0), R18(0)\n"
         "SEL R22(0), R14(0), R18(0), SFWD0(0)\nFCMP_GT + # SFWD0(0), R15(0), R19(0)\n"
         "SEL R23(0), R15(0), R19(0), SFWD0(0)\nFMOV.4 R815104(0), R20(0)\nBLR\n"},
        {"the second compare reads what the first select wrote",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             pairs(t, ir, [](uint32_t k, MIR_INST_EXC* pCompare, MIR_INST_EXC* pSelect) {
                 if (k == 1) {
                     // Pair 1 now reads R20, which the select of pair 0 writes. A merged compare
                     // would read it too early. Pair 2 goes back to R18, which does not continue
                     // from R20, so the groups are 1, 1 and 2.
                     pCompare->src[1].regNo = pSelect->src[1].regNo = 5 * 4;
                 }
             });
         },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\nFCMP_GT + # SFWD0(0), R12(0), R16(0)\n"
         "SEL R20(0), R12(0), R16(0), SFWD0(0)\nFCMP_GT + # SFWD0(0), R13(0), R20(0)\n"
         "SEL R21(0), R13(0), R20(0), SFWD0(0)\nFCMP_GT.2 + # SFWD0(0), R14(0), R18(0)\n"
         "SEL.2 R22(0), R14(0), R18(0), SFWD0(0)\nFMOV.4 R815104(0), R20(0)\nBLR\n"},
        {"four pairs through predicates",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             // These pairs start out unbound. Since nothing else reads the predicates, the pass
             // both merges the pairs and replaces P8193 to P8196 with the forwarding register.
             pairs(
                 t, ir, [](uint32_t, MIR_INST_EXC*, MIR_INST_EXC*) {}, true);
         },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\nFCMP_GT.4 + # SFWD0(0), R12(0), R16(0)\n"
         "SEL.4 R20(0), R12(0), R16(0), SFWD0(0)\nFMOV.4 R815104(0), R20(0)\nBLR\n"},
        {"the third pair's predicate read again",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             pairs(
                 t, ir, [](uint32_t, MIR_INST_EXC*, MIR_INST_EXC*) {}, true);
             // P8195 has to be written for the later select, so pair 2 stays as it is. Pair 3 is
             // then alone and keeps its predicate as well, while pairs 0 and 1 merge.
             predicateRead(t, ir, 2);
         },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\nFCMP_GT.2 + # SFWD0(0), R12(0), R16(0)\n"
         "SEL.2 R20(0), R12(0), R16(0), SFWD0(0)\nFCMP_GT P8195(0), R14(0), R18(0)\n"
         "SEL R22(0), R14(0), R18(0), P8195(0)\nFCMP_GT P8196(0), R15(0), R19(0)\n"
         "SEL R23(0), R15(0), R19(0), P8196(0)\nFMOV.4 R815104(0), R20(0)\n"
         "SEL R815108(0), 0x40A00000, 0x40E00000, P8195(0)\nBLR\n"},
        {"the first pair's predicate read again",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             pairs(
                 t, ir, [](uint32_t, MIR_INST_EXC*, MIR_INST_EXC*) {}, true);
             // The pair held back is the first, so the group starts at pair 1 and covers the
             // remaining three channels from R13 and R17 on.
             predicateRead(t, ir, 0);
         },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\nFCMP_GT P8193(0), R12(0), R16(0)\n"
         "SEL R20(0), R12(0), R16(0), P8193(0)\nFCMP_GT.3 + # SFWD0(0), R13(0), R17(0)\n"
         "SEL.3 R21(0), R13(0), R17(0), SFWD0(0)\nFMOV.4 R815104(0), R20(0)\n"
         "SEL R815108(0), 0x40A00000, 0x40E00000, P8193(0)\nBLR\n"},
        {"the second pair's predicate read negated",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             pairs(
                 t, ir,
                 [](uint32_t k, MIR_INST_EXC*, MIR_INST_EXC* pSelect) {
                     if (k == 1) {
                         // A repeated select has one condition for all its channels and cannot
                         // negate just one of them, so pair 1 stands alone and the run starts
                         // again after it.
                         pSelect->src[2].modifier = 1;
                     }
                 },
                 true);
         },
         "FMOV.4 R12(0), c3[0]\nFMOV.4 R16(0), c4[0]\nFCMP_GT P8193(0), R12(0), R16(0)\n"
         "SEL R20(0), R12(0), R16(0), P8193(0)\nFCMP_GT P8194(0), R13(0), R17(0)\n"
         "SEL R21(0), R13(0), R17(0), !P8194(0)\nFCMP_GT.2 + # SFWD0(0), R14(0), R18(0)\n"
         "SEL.2 R22(0), R14(0), R18(0), SFWD0(0)\nFMOV.4 R815104(0), R20(0)\nBLR\n"},
        {"a compare and the select after it that alone reads its result",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // A single pair is bound even with nothing to merge. The forwarding register takes
             // over the number of the register it replaces, R8, and so prints as SFWD8.
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(3), imm(0));
             t.op(ir, EU_SEL, patternOutput(0), {patternTemp(3), imm(0), patternTemp(2)});
         },
         "FMOV R12(0), c3[0]\nFCMP_GT + # SFWD8(0), R12(0), 0x00000000\n"
         "SEL R815104(0), R12(0), 0x00000000, SFWD8(0)\nBLR\n"},
        {"a compare reading a constant register",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // A constant register among the compare's sources prevents the binding here as it
             // does in the folding pass.
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(3), patternConstant(4));
             t.op(ir, EU_SEL, patternOutput(0), {patternTemp(3), imm(0), patternTemp(2)});
         },
         "FMOV R12(0), c3[0]\nFCMP_GT R8(0), R12(0), c4[0]\n"
         "SEL R815104(0), R12(0), 0x00000000, R8(0)\nBLR\n"},
        {"a compare whose result is read again",
         [](CmpSelPassTest& t, IrProgram& ir) {
             // The later move needs the result in R8; a forwarded value goes to the bound select
             // alone.
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(3), imm(0));
             t.op(ir, EU_SEL, patternOutput(0), {patternTemp(3), imm(0), patternTemp(2)});
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(2)});
         },
         "FMOV R12(0), c3[0]\nFCMP_GT R8(0), R12(0), 0x00000000\n"
         "SEL R815104(0), R12(0), 0x00000000, R8(0)\nFMOV R815105(0), R8(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        // Same harness as above, with the replication pass given in place of the default.
        EXPECT_EQ(run(c.fill, scmCmpSelReplication_exc), c.after) << c.what;
    }
}

// Random straight-line programs made of what the pass looks for: sums of one to four
// channels compared with 0 from either side, negated or not, by float and signed integer
// compares; selects of two selects on one condition; compares masked by an AND, static
// combining on or off; a 0/1 select before a closing branch; writes of the addends, the
// selected values, the conditions, the compared values and the select's result placed in
// between. Exactly the same outputs after the pass.
class CmpSelRandomTest : public CmpSelPassTest {
public:
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        // One time in three, overwrites a random channel of temporaries 1 to 7. The values come
        // from c8 to c10, which differ in number from the c1 to c7 loaded at the start.
        const auto interfere = [&] {
            if (pick(3) == 0) {
                op(ir, EU_FMOV, patternTemp(1 + pick(7), pick(4)), {patternConstant(8 + pick(3), pick(4))});
            }
        };
        combineStatically(pick(2) == 0);
        // All channels of the seven temporaries get a value first, so statements that start at
        // channel 0 and repeat up to three more times read written registers.
        for (uint32_t reg = 1; reg <= 7; ++reg) {
            op(ir, EU_FMOV, patternTemp(reg), {patternConstant(reg)}, 3);
        }
        uint32_t out = 0;
        const uint32_t statements = 3 + pick(5);
        // A statement takes four output channels, so the bound on out keeps the statements within
        // outputs 0 to 11, clear of the register dump from 16 on.
        for (uint32_t n = 0; n < statements && out < 12; ++n) {
            // Picks one of three shapes with equal chance: 1/3 here, and half of the remaining 2/3
            // for each of the others.
            if (pick(3) == 0) {
                maskedCompare(ir, pick, interfere, out);
                out += 4;
            } else if (pick(2) == 0) {
                const uint32_t repeat = pick(4);
                const uint32_t a = 1 + pick(7);
                const uint32_t b = 1 + pick(7);
                const bool immediateB = pick(4) == 0;
                // The sum covers repeat + 1 channels, and now and then its second addend is an
                // immediate and not a register.
                op(ir, EU_FADD, patternTemp(10), {patternTemp(a), immediateB ? imm(kFive) : patternTemp(b)}, repeat);
                interfere();
                // The compare covers taken + 1 channels, from the start or the end of the sum.
                // With repeat 3 and taken 1 that is channels 0 and 1, or 2 and 3, so the sum may
                // have to shrink at either side.
                const uint32_t taken = pick(repeat + 1);
                const uint32_t first = pick(2) == 0 ? 0 : repeat - taken;
                const bool signedInteger = pick(3) == 0;
                const bool zeroFirst = pick(2) == 0;
                const uint32_t kind = 1 + pick(6);
                MIR_INST_EXC* pCompare = zeroFirst ? compare(ir, signedInteger ? EU_ICMP : EU_FCMP, kind,
                                                             patternTemp(11), imm(0), patternTemp(10, first), taken)
                                                   : compare(ir, signedInteger ? EU_ICMP : EU_FCMP, kind,
                                                             patternTemp(11), patternTemp(10, first), imm(0), taken);
                scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, signedInteger);
                // The modifier goes on the source holding the sum, which is source 1 when the 0
                // comes first.
                pCompare->src[zeroFirst ? 1 : 0].modifier = pick(2);
                op(ir, EU_SEL, patternOutput(out), {patternConstant(5), patternConstant(6), patternTemp(11)}, taken);
                out += 4;
                if (pick(2) == 0) {
                    // Half the time the sum is read again and has to stay. The write also changes
                    // an operand that later statements may use.
                    op(ir, EU_FMOV, patternTemp(1 + pick(7)), {patternTemp(10)}, repeat);
                }
            } else {
                const uint32_t a = 1 + pick(7);
                const uint32_t c = 1 + pick(7);
                // Both inner selects share the condition register c and the false value 5.0, which
                // is what the fold looks for.
                op(ir, EU_SEL, patternTemp(12), {patternTemp(a), imm(kFive), patternTemp(c)});
                // A write here can change c between the two inner selects, so that the same
                // register name stands for two different conditions.
                interfere();
                // One time in four the second condition carries a modifier, which has to stop the
                // fold.
                op(ir, EU_SEL, patternTemp(13), {imm(kSeven), imm(kFive), patternTemp(c)})->src[2].modifier =
                    pick(4) == 0 ? 1 : 0;
                interfere();
                op(ir, EU_SEL, patternOutput(out), {patternTemp(12), patternTemp(13), patternTemp(1 + pick(7))});
                out += 4;
            }
        }
        // Dumps temporaries 1 to 3 to outputs 16, 20 and 24, so a wrong value left in a register
        // is noticed even if no statement selects it.
        for (uint32_t reg = 1; reg <= 3; ++reg) {
            op(ir, EU_FMOV, patternOutput(12 + 4 * reg), {patternTemp(reg)}, 3);
        }
        // Comes last because the branch closes the block and opens two more, and the shapes above
        // are meant to lie in one block.
        if (pick(2) == 0) {
            selectBeforeBranch(ir, pick, interfere);
        }
    }

    template <typename Pick, typename Interfere>
    void maskedCompare(IrProgram& ir, Pick pick, Interfere interfere, uint32_t out) {
        // A single channel is favoured: it comes up in half the programs outright, and in a
        // quarter of the rest.
        const uint32_t repeat = pick(2) == 0 ? 0 : pick(4);
        const bool integer = pick(3) == 0;
        const uint32_t a = 1 + pick(7);
        MIR_INST_EXC* pCompare = compare(ir, integer ? EU_ICMP : EU_FCMP, 1 + pick(6), patternTemp(11),
                                         patternTemp(a), pick(4) == 0 ? imm(kFive) : patternTemp(1 + pick(7)), repeat);
        scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, integer);
        interfere();
        // Mixes masks a select passes on, such as 1.0 and -0.5, with ones it may change, such as
        // the integer 1 or the operand of an integer compare.
        const MirOperand masks[] = {imm(kFloatOne), imm(0xBF000000), imm(1), imm(0xFFFFFFFF), patternTemp(a),
                                    MirOperand{SCM_KIND_PREDEFINED, pick(2)}};
        const MirOperand mask = masks[pick(6)];
        const bool maskFirst = pick(2) == 0;
        // The AND covers the compare's channels or a count of its own, so either instruction may
        // be the longer one and need splitting.
        op(ir, EU_AND, patternOutput(out), {maskFirst ? mask : patternTemp(11), maskFirst ? patternTemp(11) : mask},
           pick(2) == 0 ? repeat : pick(4));
    }

    // C; S: r = t ? 1.0 : 0 (or the other way, or the integer 1), t a general register or a
    // predicate read plain or negated; a branch on r against 0.
    template <typename Pick, typename Interfere>
    void selectBeforeBranch(IrProgram& ir, Pick pick, Interfere interfere) {
        // Gives the select's destination an earlier value, which makes a read of it before the
        // select meaningful.
        op(ir, EU_FMOV, patternTemp(14), {patternConstant(14)});
        const bool integer = pick(2) == 0;
        // The predicate is P8194; with temporary 11 instead, the condition is a general register
        // and is read without a modifier.
        const MirOperand condition =
            pick(2) == 0 ? patternTemp(11) : MirOperand{SCM_KIND_PREDICATE, SCM_PRED_IFCONV_BASE + 2};
        MIR_INST_EXC* pCompare = compare(ir, integer ? EU_ICMP : EU_FCMP, 1 + pick(6), condition,
                                         patternTemp(1 + pick(7)), patternTemp(1 + pick(7)));
        scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, integer);
        interfere();
        // One time in four the select's destination is written here, one time in four it is read,
        // and otherwise left alone. The first two must keep the compare from writing that register
        // early.
        switch (pick(4)) {
        case 0: op(ir, EU_FMOV, patternTemp(14), {patternConstant(13)}); break;
        case 1: op(ir, EU_FMOV, patternOutput(44), {patternTemp(14)}); break;
        default: break;
        }
        // The integer 1 comes up one time in four, as a value that the select itself turns into 0.
        const MirOperand one = pick(4) == 0 ? imm(1) : imm(kFloatOne);
        const bool oneFirst = pick(2) == 0;
        // The modifier is drawn for predicates alone, so the draw also decides whether the compare
        // has to be reversed.
        op(ir, EU_SEL, patternTemp(14), {oneFirst ? one : imm(0), oneFirst ? imm(0) : one, condition})
            ->src[2]
            .modifier = condition.kind == SCM_KIND_PREDICATE ? pick(2) : 0;
        // A quarter of the branches test for greater, which rules the rewrite out; the rest test
        // for not-equal.
        branchOn(ir, patternTemp(14), pick(2) == 0 ? EU_IB : EU_B_REG, pick(4) == 0 ? kGreater : kNotEqual);
    }
};

TEST_F(CmpSelRandomTest, ProgramsComputeTheSameAfterThePass) {
    // The sweep has to return more than 0, so one that counted nothing does not pass.
    EXPECT_GT(sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); },
                                      scmCmpSel_exc, false, 0),
              0u);
}

// Random straight-line programs of compare/select pairs for the replication: runs of one
// to four pairs over consecutive channels, bound or through predicates (some read
// negated, some read again), their compare kinds, operands and channels mostly alike,
// some reading a channel an earlier select of the run wrote, some operands read in every
// channel; writes of the compared values between pairs; compares followed by a select
// reading their result alone or not. Exactly the same outputs after the pass.
class CmpSelReplicationRandomTest : public CmpSelPassTest {
public:
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        for (uint32_t reg = 1; reg <= 7; ++reg) {
            op(ir, EU_FMOV, patternTemp(reg), {patternConstant(reg)}, 3);
        }
        const uint32_t runs = 1 + pick(3);
        for (uint32_t run = 0; run < runs; ++run) {
            // About a third of the runs are a single unbound pair, which tests the binding on its
            // own.
            if (pick(3) == 0) {
                plainPair(ir, pick, run);
                continue;
            }
            // Inputs come from temporaries 1 to 3 and 4 to 6, results go to 8 and up. The ranges
            // are disjoint, and each run has its own destination, so runs meet just through inputs
            // overwritten on the way.
            const uint32_t a = 1 + pick(3), b = 4 + pick(3), d = 8 + run;
            const uint32_t kind = 1 + pick(6);
            // Makes the pairs read one channel of b throughout, the operand that has to stay fixed
            // when the pairs merge.
            const bool fixedB = pick(3) == 0;
            const MirOperand special = imm(pick(2) == 0 ? 0 : kFloatOne);
            const bool immediateB = pick(4) == 0;
            const bool predicates = pick(2) == 0;
            for (uint32_t k = 0, pairs = 1 + pick(4); k < pairs; ++k) {
                // Seven times in eight pair k at least asks for channel k, so consecutive pairs
                // usually line up; the odd one out breaks the run.
                const uint32_t channel = pick(8) == 0 ? pick(4) : k;
                // One time in eight the operand is a channel of the run's own destination, which
                // an earlier select may have written. Such a pair must not join the group of that
                // select.
                const MirOperand x = pick(8) == 0 ? patternTemp(d, pick(4)) : patternTemp(a, channel);
                const MirOperand y = immediateB ? special : patternTemp(b, fixedB ? 0 : channel);
                // Numbering by 4 * run + k gives each pair its own predicate: the last is 4 * 2 +
                // 3 = 11 above the base. Temporary 12 is a placeholder until bind replaces it.
                const MirOperand condition =
                    predicates ? MirOperand{SCM_KIND_PREDICATE, SCM_PRED_IFCONV_BASE + 4 * run + k} : patternTemp(12);
                MIR_INST_EXC* pCompare = compare(ir, EU_FCMP, pick(6) == 0 ? 1 + pick(6) : kind, condition, x, y);
                // The select normally returns the values just compared; one time in six the second
                // is 5.0, so its operands need not match the compare's.
                MIR_INST_EXC* pSelect =
                    op(ir, EU_SEL, patternTemp(d, k), {x, pick(6) == 0 ? imm(kFive) : y, condition});
                if (!predicates) {
                    // Nothing has been emitted between the two instructions, so the select
                    // directly follows the compare as the binding requires.
                    bind(pCompare, pSelect);
                } else if (pick(8) == 0) {
                    pSelect->src[2].modifier = 1;
                } else if (pick(8) == 0) {
                    // Reads the predicate a second time, into outputs from 44 on, which the copies
                    // of the results do not touch.
                    op(ir, EU_SEL, patternOutput(44 + run), {imm(kFive), imm(kSeven), condition});
                }
                if (pick(5) == 0) {
                    // Lies between this pair and the next. If it hits a channel the next pair
                    // reads, merging across it would make that pair compare the old value.
                    op(ir, EU_FMOV, patternTemp(pick(2) == 0 ? a : b, pick(4)), {patternConstant(9, pick(4))});
                }
            }
            // Run r owns outputs 4r to 4r + 3, so at most 0 to 11 are used here.
            op(ir, EU_FMOV, patternOutput(4 * run), {patternTemp(d)}, 3);
        }
    }

    // C: t = x CMP 0; S: a select on t, then t read again or not.
    template <typename Pick>
    void plainPair(IrProgram& ir, Pick pick, uint32_t run) {
        // The sources are a temporary and the immediate 0, never a constant register, so a second
        // reader is what can prevent the binding.
        const uint32_t x = 1 + pick(7);
        compare(ir, pick(2) == 0 ? EU_FCMP : EU_ICMP, 1 + pick(6), patternTemp(13), patternTemp(x), imm(0));
        op(ir, EU_SEL, patternOutput(4 * run), {patternTemp(x), imm(kFive), patternTemp(13)});
        // Half the time temporary 13 is read again, next to the select's output within the run's
        // own four channels, and the compare must then keep its register.
        if (pick(2) == 0) {
            op(ir, EU_FMOV, patternOutput(4 * run + 1), {patternTemp(13)});
        }
    }
};

TEST_F(CmpSelReplicationRandomTest, ProgramsComputeTheSameAfterThePass) {
    // Same sweep as for the folding pass, with the replication pass run on its own.
    EXPECT_GT(sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); },
                                      scmCmpSelReplication_exc, false, 0),
              0u);
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class CmpSelCorpusTest : public kqgtest::CompilerTest {};

TEST_F(CmpSelCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    // All pass bits are set, the static combining bit included, so that path is open for real
    // shaders too.
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("compare-select"), 13);
    // Fails if the sweep got no shader as far as the step, in which case agreement would mean
    // nothing.
    EXPECT_GT(totals.reached, 0u);
}

// Replication is a step of its own in the optimiser, so it is looked up by its own name and
// compared separately; a difference then points to one of the two passes.
TEST_F(CmpSelCorpusTest, EveryShaderComputesTheSameAcrossTheReplication) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals = kqgtest::sweepCorpusAroundStep(
        &context_, info(), kqgtest::optimiserStepRow("compare-select replication"), 13);
    // The same guard for the replication step: at least one shader has to get there.
    EXPECT_GT(totals.reached, 0u);
}

}  // namespace compare_select_test
