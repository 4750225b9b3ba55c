#include "compiler/optimize/replication_preparation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/copy_renaming.h"
#include "compiler/optimize/instruction_replication.h"
#include "compiler/optimize/mir_pattern_rules.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace replication_preparation_test {

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

MirOperand temp(uint32_t n, uint32_t c) { return gpr(scmRegNo(n, c)); }
MirOperand output(uint32_t c) { return gpr(scmOutputSlotReg(0, c)); }

// The pass over routine 0, with the fresh-register counter where the compilation starts it.
int prepare(SCM_SHADER_INFO_EXC* pInfo) {
    pInfo->programInfo->vecTempCounter = SCM_REG_INDEX_FIRST;
    return scmTryMakeMoreReplication_exc(pInfo, 0);
}

// One block: the fill, a return; the pass, then the MIR as printed.
class PreparationTest : public kqgtest::StraightLineProgramTest {
protected:
    MIR_INST_EXC* reader_ = nullptr;
    std::string prepared(const Fill& fill) { return runPass(fill, kqgtest::VS30, prepare, false, 0); }
};

// Values made in the block into r1.x to r1.w (or, with `scattered`, into r1.x, r5.y,
// r1.z, r6.w) and r2.x to r2.w, then four FADD into r8.x to r8.w; the results leave
// through output 0.
void fourAdds(PreparationTest& t, IrProgram& ir, bool scattered, bool readsFirstResult) {
    const uint32_t regs[4] = {1, scattered ? 5u : 1u, 1, scattered ? 6u : 1u};
    for (uint32_t c = 0; c < 4; ++c) {
        t.op(ir, EU_FMUL, temp(regs[c], c), {kqgtest::patternConstant(0, c), kqgtest::patternConstant(1, c)});
        t.op(ir, EU_FADD, temp(2, c), {kqgtest::patternConstant(2, c), kqgtest::patternConstant(1, c)});
    }
    for (uint32_t c = 0; c < 4; ++c) {
        const MirOperand second = readsFirstResult && c == 1 ? temp(8, 0) : temp(2, c);
        t.op(ir, EU_FADD, temp(8, c), {temp(regs[c], c), second});
    }
    for (uint32_t c = 0; c < 4; ++c) {
        t.op(ir, EU_FMOV, output(c), {temp(8, c)});
    }
}

// The run of four FADD: stepping sources need nothing; a follower reading the head's
// result, and sources scattered over several registers, have their values renamed into one
// fresh register (22404 on), which the replication pass then folds.
TEST_F(PreparationTest, RunsWhoseSourcesDoNotStepAreRenamed) {
    struct Case {
        const char* what;
        bool scattered;
        bool readsFirstResult;
        const char* adds;
    };
    const Case cases[] = {
        {"stepping sources", false, false,
         "FMUL R4(0), c0[0], c1[0]\nFADD R8(0), c2[0], c1[0]\nFMUL R5(0), c0[1], c1[1]\nFADD R9(0), c2[1], c1[1]\n"
         "FMUL R6(0), c0[2], c1[2]\nFADD R10(0), c2[2], c1[2]\nFMUL R7(0), c0[3], c1[3]\nFADD R11(0), c2[3], c1[3]\n"
         "FADD R32(0), R4(0), R8(0)\nFADD R33(0), R5(0), R9(0)\nFADD R34(0), R6(0), R10(0)\nFADD R35(0), R7(0), R11(0)\n"
         "FMOV R815104(0), R32(0)\nFMOV R815105(0), R33(0)\nFMOV R815106(0), R34(0)\nFMOV R815107(0), R35(0)\nBLR\n"},
        {"scattered sources", true, false,
         "FMUL R22404(0), c0[0], c1[0]\nFADD R8(0), c2[0], c1[0]\nFMUL R22405(0), c0[1], c1[1]\n"
         "FADD R9(0), c2[1], c1[1]\nFMUL R22406(0), c0[2], c1[2]\nFADD R10(0), c2[2], c1[2]\n"
         "FMUL R22407(0), c0[3], c1[3]\nFADD R11(0), c2[3], c1[3]\nFADD R32(0), R22404(0), R8(0)\n"
         "FADD R33(0), R22405(0), R9(0)\nFADD R34(0), R22406(0), R10(0)\nFADD R35(0), R22407(0), R11(0)\n"
         "FMOV R815104(0), R32(0)\nFMOV R815105(0), R33(0)\nFMOV R815106(0), R34(0)\nFMOV R815107(0), R35(0)\nBLR\n"},
        // The head's own result takes channel y of the fresh register, with its readers.
        {"a read of the head's result", false, true,
         "FMUL R4(0), c0[0], c1[0]\nFADD R22404(0), c2[0], c1[0]\nFMUL R5(0), c0[1], c1[1]\n"
         "FADD R9(0), c2[1], c1[1]\nFMUL R6(0), c0[2], c1[2]\nFADD R22406(0), c2[2], c1[2]\n"
         "FMUL R7(0), c0[3], c1[3]\nFADD R22407(0), c2[3], c1[3]\nFADD R22405(0), R4(0), R22404(0)\n"
         "FADD R33(0), R5(0), R22405(0)\nFADD R34(0), R6(0), R22406(0)\nFADD R35(0), R7(0), R22407(0)\n"
         "FMOV R815104(0), R22405(0)\nFMOV R815105(0), R33(0)\nFMOV R815106(0), R34(0)\nFMOV R815107(0), R35(0)\n"
         "BLR\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mir =
            prepared([&](IrProgram& ir) { fourAdds(*this, ir, c.scattered, c.readsFirstResult); });
        EXPECT_EQ(mir, c.adds);
    }
}

// Sources the renaming cannot move: the run stays as it was.
TEST_F(PreparationTest, ValuesThatAreNotPrivateTemporariesStay) {
    struct Case {
        const char* what;
        std::function<void(PreparationTest&, IrProgram&, MIR_INST_EXC* pDefinition)> spoil;
    };
    const Case cases[] = {
        {"a predicated definition",
         [](PreparationTest&, IrProgram&, MIR_INST_EXC* pDefinition) { predicate(pDefinition, kqgtest::regs::p0); }},
        {"a replicated reader of another lane",
         [](PreparationTest& t, IrProgram& ir, MIR_INST_EXC*) {
             t.op(ir, EU_FADD, temp(12, 0), {temp(5, 1), temp(5, 1)}, 1);
             t.op(ir, EU_FMOV, output(0), {temp(12, 0)});
         }},
        {"a second reader of the same operation two channels away",
         [](PreparationTest& t, IrProgram& ir, MIR_INST_EXC*) {
             t.op(ir, EU_FADD, temp(8, 3), {temp(5, 1), temp(2, 1)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string before;
        const std::string after = prepared([&](IrProgram& ir) {
            MIR_INST_EXC* pDefinition = nullptr;
            for (uint32_t ch = 0; ch < 4; ++ch) {
                MIR_INST_EXC* p = op(ir, EU_FMUL, temp(ch == 1 ? 5 : 1, ch),
                                     {kqgtest::patternConstant(0, ch), kqgtest::patternConstant(1, ch)});
                pDefinition = ch == 1 ? p : pDefinition;
                op(ir, EU_FADD, temp(2, ch), {kqgtest::patternConstant(2, ch), kqgtest::patternConstant(1, ch)});
            }
            for (uint32_t ch = 0; ch < 4; ++ch) {
                op(ir, EU_FADD, temp(8, ch), {temp(ch == 1 ? 5 : 1, ch), temp(2, ch)});
            }
            c.spoil(*this, ir, pDefinition);
            for (uint32_t ch = 1; ch < 4; ++ch) {
                op(ir, EU_FMOV, output(ch), {temp(8, ch)});
            }
        });
        EXPECT_EQ(after.find("R22404"), std::string::npos) << after;
    }
}

// A failure to build the webs leaves the program as it was.
TEST_F(PreparationTest, AllocationFailuresLeaveTheProgramAlone) {
    const Fill fill = [&](IrProgram& ir) { fourAdds(*this, ir, true, false); };
    ASSERT_TRUE(build(fill, kqgtest::VS30));
    const std::string original = printedMir();
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 200, [&] { build(fill, kqgtest::VS30); }, [&] { return prepare(info()); },
        [&](uint32_t n, int failedStatus, size_t) {
            EXPECT_EQ(failedStatus, SCM_STATUS_SUCCESS) << "allocation " << n;
            EXPECT_EQ(printedMir(), original) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
    EXPECT_NE(printedMir(), original);
}

// A value that a replicated instruction writes among others is copied into the new register
// right after it, and its readers read the copy.
TEST_F(PreparationTest, ARenamedLaneOfAReplicatedWriterIsCopiedOut) {
    const std::string mir = runPass(
        [&](IrProgram& ir) {
            op(ir, EU_FMUL, temp(1, 0), {kqgtest::patternConstant(0, 0), kqgtest::patternConstant(1, 0)}, 1);
            MIR_INST_EXC* pReader = op(ir, EU_FADD, output(0), {temp(1, 1), kqgtest::patternConstant(2, 0)});
            op(ir, EU_FADD, output(1), {temp(1, 0), temp(1, 1)});
            reader_ = pReader;
        },
        kqgtest::VS30,
        [&](SCM_SHADER_INFO_EXC* pInfo) {
            EXPECT_EQ(scmFreshGeneralWebs(pInfo, true), SCM_STATUS_SUCCESS);
            scmSimpleRenameWeb_exc(pInfo, scmFindMirRegNoWeb_exc(pInfo, scmRegNo(1, 1), reader_, 1), scmRegNo(40, 2));
            return 0;
        },
        false, 0);
    EXPECT_EQ(mir,
              "FMUL.2 R4(0), c0[0], c1[0]\nFMOV R162(0), R5(0)\nFADD R815104(0), R162(0), c2[0]\n"
              "FADD R815105(0), R4(0), R162(0)\nBLR\n");
}

// Random straight-line programs compute the same after the pass.
TEST_F(PreparationTest, RandomProgramsComputeTheSame) {
    sweepRandomStraightLine(
        [&](IrProgram& ir, std::mt19937& random) {
            for (uint32_t i = 0; i < 24; ++i) {
                const uint32_t c = random() % 4;
                const uint32_t word = random() % 2 ? EU_FADD : EU_FMUL;
                op(ir, word, kqgtest::patternTemp(random() % 6, c),
                   {kqgtest::patternTemp(random() % 6, random() % 4), kqgtest::patternTemp(random() % 6, (c + 1) % 4)});
            }
            for (uint32_t c = 0; c < 4; ++c) {
                op(ir, EU_FMOV, kqgtest::patternOutput(c), {kqgtest::patternTemp(c, c)});
            }
        },
        prepare, false, 0);
}

// Every corpus shader in the all-ones context computes the same across the step.
class PreparationCorpusTest : public kqgtest::CompilerTest {};

TEST_F(PreparationCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("replication attempts"), 5);
}

}  // namespace

}  // namespace replication_preparation_test
