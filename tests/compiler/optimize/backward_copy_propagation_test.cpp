/*
 * Checks a compiler pass that removes register copies by making the instruction that computes a
 * value write the copy's destination itself. Sweeps over corpus and random programs compare what
 * is computed before and after, while small hand-built programs also compare the exact text left
 * behind, and one test makes allocations fail. Most hand-built programs take one path: a callback
 * fills the IR, the flow is built, the MIR runs, the pass rewrites it and it runs again. In the
 * expected text a temporary's number is four times the register plus the channel, so r1.x prints
 * as R4 and r2.y as R9.
 */
#include "compiler/optimize/backward_copy_propagation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/counting_allocator.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

// The random sweep puts this bit in the pass mask; propagate() calls the pass directly without
// setting it.
constexpr uint64_t kBackwardCopyBit = uint64_t{1} << 43;
// Prints as R815104 in decimal; output(1) is the next number, R815105.
constexpr uint32_t kOutput = 0xC7000;

// Every corpus shader in the all-ones context computes the same right before and right
// after the step, up to the sign of zeros.
class BackwardCopyCorpusTest : public kqgtest::CompilerTest {};

TEST_F(BackwardCopyCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals = kqgtest::sweepCorpusAroundStep(
        &context_, info(), kqgtest::optimiserStepRow("backward copy propagation"), 5);
    // A step that changed nothing would also compare equal, so at least one shader has to be
    // counted here for the sweep to mean anything.
    EXPECT_GT(totals.mirFewer, 0u);
}

// Random structured programs, loops whose copies feed the next iteration's reads among
// them: the same before and after the pass, up to the sign of zeros.
class BackwardCopyRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(BackwardCopyRandomTest, ProgramsComputeTheSameAfterThePass) {
    const uint32_t compared = sweepRandomPrograms([&] { info()->passMask = kBackwardCopyBit; },
                                                  [&](uint32_t) { return scmBackwardCopyPropagation_exc(info()); },
                                                  true);
    // Guards against a sweep that passes because it compared few programs: at least 13 have to be
    // compared.
    EXPECT_GT(compared, 12u);
}

// General temporaries: register n, channel c; constants, which the runs seed.
MirOperand temp(uint32_t n, uint32_t c = 0) { return gpr(scmRegNo(n, c)); }
MirOperand uniform(uint32_t n, uint32_t c = 0) { return {SCM_KIND_CONSTANT, scmRegNo(n, c)}; }
// Outputs have the same register kind as temporaries, and the number alone tells them apart. The
// pass has to make that distinction too, as the output register case below shows.
MirOperand output(uint32_t c) { return gpr(kOutput + c); }

// Programs of a few blocks, then the pass; the routine's MIR as printed, one line per
// instruction with the columns' spaces squeezed to one. The program runs on the MIR
// interpreter before and after: the same outputs, up to the sign of zeros.
class BackwardCopyTest : public kqgtest::DataflowTablesTest {
public:
    using Fill = std::function<void(BackwardCopyTest&, IrProgram&)>;

    // Public, like the helpers below, because the callbacks reach the fixture through a
    // BackwardCopyTest reference, and C++ does not let a test's derived class use protected
    // members that way.
    SCM_SHADER_INFO_EXC* info() { return kqgtest::DataflowTablesTest::info(); }

    // Emits without naming a routine, which suits programs of one routine; the test with two calls
    // emit itself and passes the index. A repeat of 3 makes one instruction cover four channels.
    MIR_INST_EXC* op(IrProgram& ir, uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs,
                     uint32_t repeat = 0) {
        return emit(ir, word, dst, srcs, repeat);
    }

    // An if on c5.x: then-arm, else-arm (which sets elseArmFirst_ to its first
    // instruction), and the join, which returns its first instruction.
    void ifElse(IrProgram& ir, const std::function<void()>& thenArm, const std::function<void()>& elseArm,
                const std::function<MIR_INST_EXC*()>& join) {
        // Taken when c5.x equals 0, and then it goes to the else-arm; otherwise control falls into
        // the then-arm.
        MIR_INST_EXC* pIf = op(ir, EU_IB, {SCM_KIND_NULL, 0}, {uniform(5), imm(0)});
        pIf->flowKind = SCM_FLOW_IF_COMPARE;
        pIf->condCode = kqgtest::compares::kEqual;
        ir.newBlock();
        thenArm();
        // Ends the then-arm by jumping over the else-arm to the join.
        MIR_INST_EXC* pElse = op(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        pElse->flowKind = SCM_FLOW_ELSE;
        pElse->condCode = kqgtest::compares::kAlways;
        ir.newBlock();
        // Cleared so that a pointer from an earlier if, perhaps in a program since discarded,
        // cannot become this branch's target. The else-arm callback has to set it again.
        elseArmFirst_ = nullptr;
        elseArm();
        ir.newBlock();
        MIR_INST_EXC* pJoin = join();
        // Both targets lie further on than their branches, so they can be linked only once the
        // else-arm and the join have been emitted.
        ir.branch(pIf, elseArmFirst_, SCM_FLOW_IF_COMPARE);
        ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
    }

    // Builds a one-routine program, applies the pass and returns the printed result. It starts
    // from a fresh program on each call, so cases do not affect each other. The callback must not
    // emit the final return, which is added here.
    std::string propagate(const Fill& fill, uint32_t version = kqgtest::VS30) {
        restartProgram(64, 2048);
        info()->shaderVersion = version;
        IrProgram ir(info(), 1);
        fill(*this, ir);
        op(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildFlow();
        // Done ahead of the first run, so that both runs start from the same program and a
        // difference between them can come only from the pass.
        EXPECT_EQ(kqgtest::settleUnreachedReads(info()), SCM_STATUS_SUCCESS);
        // Has to run now, because the pass rewrites this same program in place.
        const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
        EXPECT_EQ(scmBackwardCopyPropagation_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), true), "");
        return printedMir(0);
    }

    // Written by the else-arm callback and read by ifElse() once that callback has returned.
    MIR_INST_EXC* elseArmFirst_ = nullptr;
};

TEST_F(BackwardCopyTest, CopiesBecomeWritesOfTheirDefiningInstructions) {
    struct Case {
        const char* what;
        Fill fill;
        const char* after;
    };
    const Case cases[] = {
        {"a negated copy of a sum",
         [](BackwardCopyTest& t, IrProgram& ir) {
             // The negation moves onto both operands, as -(a + b) equals -a + -b. This is where
             // zeros can change sign: with 1 and -1 the copy gives -(+0), which is -0, but -1 + 1
             // gives +0.
             t.op(ir, EU_FADD, temp(1), {uniform(3), uniform(4)});
             t.op(ir, EU_FMOV, temp(2), {temp(1)})->src[0].modifier = 1;
             t.op(ir, EU_FMUL, output(0), {temp(2), temp(2)});
         },
         "FADD R8(0), -c3[0], -c4[0]\nFMUL R815104(0), R8(0), R8(0)\nBLR\n"},
        {"a destination read between the definition and the copy",
         [](BackwardCopyTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, temp(2), {uniform(5)});
             t.op(ir, EU_FADD, temp(1), {uniform(3), uniform(4)});
             // This read needs the c5 value in r2. If the sum were written to r2 straight away,
             // the multiply would square the sum instead, so the text stays as it was.
             t.op(ir, EU_FMUL, temp(5), {temp(2), temp(2)});
             t.op(ir, EU_FMOV, temp(2), {temp(1)});
             t.op(ir, EU_FADD, output(0), {temp(2), temp(5)});
         },
         "FMOV R8(0), c5[0]\nFADD R4(0), c3[0], c4[0]\nFMUL R20(0), R8(0), R8(0)\nFMOV R8(0), R4(0)\n"
         "FADD R815104(0), R8(0), R20(0)\nBLR\n"},
        {"a four-channel copy keeping x and z",
         [](BackwardCopyTest& t, IrProgram& ir) {
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FADD, temp(1, c), {uniform(3, c), uniform(4, c)});
             }
             // One instruction copying four channels, which the pass treats channel by channel: y
             // and w become direct writes to R9 and R11, while x and z are left as two single
             // copies.
             t.op(ir, EU_FMOV, temp(2), {temp(1)}, 3);
             t.op(ir, EU_FMOV, temp(2, 0), {imm(0x3F800000)});
             t.op(ir, EU_FMOV, temp(2, 2), {imm(0x40000000)});
             // Reads r1.x and r1.z after r2.x and r2.z have been overwritten with 1.0 and 2.0.
             // These reads could not be turned to r2, so both sums must stay in R4 and R6.
             t.op(ir, EU_FADD, temp(5), {temp(1, 0), temp(1, 2)});
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FMUL, output(c), {temp(2, c), temp(5)});
             }
         },
         "FADD R4(0), c3[0], c4[0]\nFADD R9(0), c3[1], c4[1]\nFADD R6(0), c3[2], c4[2]\n"
         "FADD R11(0), c3[3], c4[3]\nFMOV R8(0), R4(0)\nFMOV R10(0), R6(0)\nFMOV R8(0), 0x3F800000\n"
         "FMOV R10(0), 0x40000000\nFADD R20(0), R4(0), R6(0)\nFMUL R815104(0), R8(0), R20(0)\n"
         "FMUL R815105(0), R9(0), R20(0)\nFMUL R815106(0), R10(0), R20(0)\nFMUL R815107(0), R11(0), R20(0)\nBLR\n"},
        {"both arms of an if writing the copied register",
         [](BackwardCopyTest& t, IrProgram& ir) {
             // The copy has two definitions, one in each arm, and both must be redirected to R8
             // before it can go. Counting emitted instructions from 0, the copy was number 4 and
             // the join's first; with it gone, the jump's target becomes number 5, the output
             // multiply.
             t.ifElse(
                 ir, [&] { t.op(ir, EU_FADD, temp(1), {uniform(3), uniform(4)}); },
                 [&] { t.elseArmFirst_ = t.op(ir, EU_FMUL, temp(1), {uniform(3), uniform(4)}); },
                 [&] { return t.op(ir, EU_FMOV, temp(2), {temp(1)}); });
             t.op(ir, EU_FMUL, output(0), {temp(2), temp(2)});
         },
         "IB_EQ c5[0], 0x00000000, Loc=3, Delayed Slot=0\nFADD R8(0), c3[0], c4[0]\n"
         "IB_ALWAYS 0x00000000, 0x00000000, Loc=5, Delayed Slot=0\nFMUL R8(0), c3[0], c4[0]\n"
         "FMUL R815104(0), R8(0), R8(0)\nBLR\n"},
        {"a saturating copy of a temporary load",
         [](BackwardCopyTest& t, IrProgram& ir) {
             t.op(ir, EU_ITML, temp(1), {temp(6), imm(0)});
             // The load does not take over the saturation, so it keeps writing R4 and the copy
             // stays to clamp the value. The sum in the next case can saturate its own result, and
             // there the copy goes.
             t.op(ir, EU_FMOV, temp(2), {temp(1)})->dst.modifier = 1;
             t.op(ir, EU_FMUL, output(0), {temp(2), temp(2)});
         },
         "ITML R4(0), R24(0), 0x00000000\nFMOV_sat_Chk R8(0), R4(0)\nFMUL R815104(0), R8(0), R8(0)\nBLR\n"},
        {"a saturating copy of a sum",
         [](BackwardCopyTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, temp(1), {uniform(3), uniform(4)});
             t.op(ir, EU_FMOV, temp(2), {temp(1)})->dst.modifier = 1;
             t.op(ir, EU_FMUL, output(0), {temp(2), temp(2)});
         },
         "FADD_sat R8(0), c3[0], c4[0]\nFMUL R815104(0), R8(0), R8(0)\nBLR\n"},
        {"a sum read again after the copy",
         [](BackwardCopyTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, temp(1), {uniform(3), uniform(4)});
             t.op(ir, EU_FMOV, temp(2), {temp(1)});
             // Once the sum is written to r2, nothing writes r1, so this read of r1 has to change
             // as well: both operands become R8.
             t.op(ir, EU_FMUL, output(0), {temp(1), temp(2)});
         },
         "FADD R8(0), c3[0], c4[0]\nFMUL R815104(0), R8(0), R8(0)\nBLR\n"},
        {"a negated four-channel copy keeping x and z",
         [](BackwardCopyTest& t, IrProgram& ir) {
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FADD, temp(1, c), {uniform(3, c), uniform(4, c)});
             }
             t.op(ir, EU_FMOV, temp(2), {temp(1)}, 3)->src[0].modifier = 1;
             // These reads want the sums without the negation, while r2.x and r2.z hold the
             // negated values. So x and z keep their copies, and only y and w are negated at the
             // sum.
             t.op(ir, EU_FADD, temp(5), {temp(1, 0), temp(1, 2)});
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FMUL, output(c), {temp(2, c), temp(5)});
             }
         },
         "FADD R4(0), c3[0], c4[0]\nFADD R9(0), -c3[1], -c4[1]\nFADD R6(0), c3[2], c4[2]\n"
         "FADD R11(0), -c3[3], -c4[3]\nFMOV R8(0), -R4(0)\nFMOV R10(0), -R6(0)\nFADD R20(0), R4(0), R6(0)\n"
         "FMUL R815104(0), R8(0), R20(0)\nFMUL R815105(0), R9(0), R20(0)\nFMUL R815106(0), R10(0), R20(0)\n"
         "FMUL R815107(0), R11(0), R20(0)\nBLR\n"},
        {"a copy of an output register",
         [](BackwardCopyTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, output(0), {uniform(3), uniform(4)});
             // The first sum must still reach the output register. Redirecting it to r2 would
             // leave that output unwritten, so the copy stays.
             t.op(ir, EU_FMOV, temp(2), {output(0)});
             t.op(ir, EU_FMUL, output(1), {temp(2), temp(2)});
         },
         "FADD R815104(0), c3[0], c4[0]\nFMOV R8(0), R815104(0)\nFMUL R815105(0), R8(0), R8(0)\nBLR\n"},
        {"a sample copied into channel x",
         [](BackwardCopyTest& t, IrProgram& ir) {
             kqgtest::fillSample(t.op(ir, EU_SAMP, temp(1), {}), scmRegNo(1, 0), scmRegNo(6, 0), 1);
             // The sample can move to another register as long as the channel is the same: R4 to
             // R8 is x to x. In the next case R4 to R9 would be x to y, so the copy stays.
             t.op(ir, EU_FMOV, temp(2, 0), {temp(1, 0)});
             t.op(ir, EU_FMUL, output(0), {temp(2, 0), temp(2, 0)});
         },
         "SAMP.4.x R8(0), R24(0), 0x00000000\nFMUL R815104(0), R8(0), R8(0)\nBLR\n"},
        {"a sample copied into channel y",
         [](BackwardCopyTest& t, IrProgram& ir) {
             kqgtest::fillSample(t.op(ir, EU_SAMP, temp(1), {}), scmRegNo(1, 0), scmRegNo(6, 0), 1);
             t.op(ir, EU_FMOV, temp(2, 1), {temp(1, 0)});
             t.op(ir, EU_FMUL, output(0), {temp(2, 1), temp(2, 1)});
         },
         "SAMP.4.x R4(0), R24(0), 0x00000000\nFMOV_Chk R9(0), R4(0)\nFMUL R815104(0), R9(0), R9(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(propagate(c.fill), c.after) << c.what;
    }
}

// Every allocation of the pass fails in turn: 0x80000002 and nothing held afterwards.
TEST_F(BackwardCopyTest, AllocationFailuresGiveOutOfMemoryWithNothingLeft) {
    const auto make = [&] {
        restartProgram(64, 512);
        IrProgram ir(info(), 1);
        // Forty independent groups on separate registers (20 to 59, 100 to 139, 200 to 239), each
        // shaped like the case of a sum read again after the copy, so the pass has many copies to
        // work on.
        for (uint32_t i = 0; i < 40; ++i) {
            op(ir, EU_FADD, temp(20 + i), {uniform(3), uniform(4)});
            op(ir, EU_FMOV, temp(100 + i), {temp(20 + i)});
            op(ir, EU_FMUL, temp(200 + i), {temp(20 + i), temp(100 + i)});
        }
        op(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildFlow();
    };
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 400, make, [&] { return scmBackwardCopyPropagation_exc(info()); },
        [&](uint32_t n, int failedStatus, size_t held) {
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            // An upper bound, not an exact match: a failed run may end with fewer live blocks than
            // the harness counted, but not with more.
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    // Failures alone are not enough; the status handed back at the end has to be a success.
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
}

// A loop around an if whose arms write r1; the join copies r1 into r2, which the loop
// leaves with. When the join reads r2 before the copy, it reads the previous iteration's
// copy: were the arms to write r2, it would read this iteration's value, so the copy stays.
TEST_F(BackwardCopyTest, ACopyReadAroundTheLoopBeforeItStays) {
    for (const bool readBefore : {false, true}) {
        const std::string after = propagate([&](BackwardCopyTest& t, IrProgram& ir) {
            t.op(ir, EU_FMOV, temp(7), {imm(0)});
            ir.newBlock();
            // Leaves the loop when r7 equals 3. Since r7 starts at 0 and gains 1 on each turn, the
            // body runs three times.
            MIR_INST_EXC* pHead = t.op(ir, EU_IB, {SCM_KIND_NULL, 0}, {temp(7), imm(3)});
            pHead->flowKind = SCM_FLOW_LOOP;
            pHead->condCode = kqgtest::compares::kEqual;
            ir.newBlock();
            t.op(ir, EU_IADD, temp(7), {temp(7), imm(1)});
            t.ifElse(
                ir, [&] { t.op(ir, EU_FADD, temp(1), {uniform(3), uniform(4)}); },
                [&] { t.elseArmFirst_ = t.op(ir, EU_FMUL, temp(1), {uniform(3), uniform(4)}); },
                [&] {
                    // The arms compute from constants, so r2 would hold the same value from the
                    // second turn on either way. The first turn tells them apart: this read must
                    // see what r2 held before the loop, not the value the arm has just computed.
                    MIR_INST_EXC* pFirst = t.op(ir, EU_FADD, temp(3), {temp(3), readBefore ? temp(2) : temp(4)});
                    t.op(ir, EU_FMOV, temp(2), {temp(1)});
                    // The join's first instruction, not the copy, is the target that the jump over
                    // the else-arm needs.
                    return pFirst;
                });
            MIR_INST_EXC* pBack = t.op(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
            pBack->flowKind = SCM_FLOW_LOOP_END;
            pBack->condCode = kqgtest::compares::kAlways;
            ir.branch(pBack, pHead, SCM_FLOW_LOOP_END);
            ir.newBlock();
            ir.branch(pHead, t.op(ir, EU_FMUL, output(0), {temp(2), temp(3)}), SCM_FLOW_LOOP);
        });
        // Checks both directions at once: the copy of r1 into r2 must still be there when r2 is
        // read first, and must be gone when r4 is read instead.
        EXPECT_EQ(after.find("FMOV R8(0), R4(0)") != std::string::npos, readBefore) << after;
    }
}

// A copy in a routine after one holding no copy is propagated as in the first routine.
TEST_F(BackwardCopyTest, ACopyInALaterRoutineIsPropagated) {
    restartProgram(64, 2048);
    info()->shaderVersion = kqgtest::VS30;
    IrProgram ir(info(), 2);
    emit(ir, EU_FADD, output(1), {uniform(3), uniform(4)});
    emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN;
    // The last argument puts the instruction in the second routine. The first one holds just a sum
    // and a return, so the pass has to go on past a routine that gives it nothing to do.
    emit(ir, EU_FADD, temp(1), {uniform(3), uniform(4)}, 0, 1);
    emit(ir, EU_FMOV, temp(2), {temp(1)}, 0, 1)->src[0].modifier = 1;
    emit(ir, EU_FMUL, output(0), {temp(2), temp(2)}, 0, 1);
    emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {}, 0, 1)->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    buildFlow();
    ASSERT_EQ(kqgtest::settleUnreachedReads(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmBackwardCopyPropagation_exc(info()), SCM_STATUS_SUCCESS);
    // The same text as the negated sum case gives in a single routine. Only the printed form is
    // compared here; the program is not run.
    EXPECT_EQ(printedMir(1), "FADD R8(0), -c3[0], -c4[0]\nFMUL R815104(0), R8(0), R8(0)\nBLR\n");
}

}  // namespace
