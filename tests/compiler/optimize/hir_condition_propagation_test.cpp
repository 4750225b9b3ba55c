#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"
#include "compiler/support/hir_pass_fixture.h"
#include "compiler/support/ir_invariants.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_condition_propagation_test {

namespace {

using kqgtest::HirOutputs;
using kqgtest::immediate;
using kqgtest::kHirTestNonZero;
using kqgtest::kHirTestZero;
using kqgtest::Lanes;
using kqgtest::output;
using kqgtest::temp;
using kqgtest::tempLane;

constexpr uint32_t kVertex30 = 0xFFFE0300;
constexpr uint32_t kUaddc = 260;

// An immediate as the printer writes it.
std::string l(uint32_t v) {
    char text[64];
    std::snprintf(text, sizeof text, "vec4(0x%08x, 0x%08x, 0x%08x, 0x%08x)", v, v, v, v);
    return text;
}

// What a nest of ifs on r0.x around o0 = 1 comes to once the inner ones are decided.
std::string oneIfWritingOne() {
    return "mov r0, v0\n"
           "if_nz r0.x\n"
           "mov o0.x, " + l(1) + "\n"
           "endif\n"
           "ret\n";
}

class ConditionPropagationTest : public kqgtest::HirPassTest {
public:
    // mov r0, v0: the tested register comes from the input.
    void loadInput() { op(SCM_OP_DX10_MOV, temp(0), {kqgtest::wholeRegister(SCM_HIR_INPUT, 0)}); }
    void ifOn(uint32_t testField, uint32_t lane = 0) { test(SCM_OP_DX10_IF, testField, tempLane(0, lane)); }
    void write(uint32_t out, uint32_t value) { op(SCM_OP_DX10_MOV, output(out, 0x1), {immediate(value)}); }
    void end(uint32_t opcode) { op(opcode); }

    // Runs the pass; the listing must be the expected one, and for each input value of
    // r0.x the outputs before and after the pass agree.
    void expectPass(const std::string& expected, const std::vector<uint32_t>& inputs = {0, 1, 5}) {
        std::vector<HirOutputs> before(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            ASSERT_TRUE(runOutputs({{0, Lanes{inputs[i], inputs[i], 0, 0}}}, &before[i]));
        }
        const std::string original = listing();
        ASSERT_EQ(scmHIRConditionPropagation_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        EXPECT_EQ(listing(), expected) << "from:\n" << original;
        for (size_t i = 0; i < inputs.size(); ++i) {
            HirOutputs after;
            ASSERT_TRUE(runOutputs({{0, Lanes{inputs[i], inputs[i], 0, 0}}}, &after));
            EXPECT_EQ(after, before[i]) << "r0.x = " << inputs[i] << "\n" << listing();
        }
    }

    // `levels` ifs on r0.x, one inside the other, around o0 = 1, then ret.
    void nestIfs(int levels) {
        loadInput();
        for (int i = 0; i < levels; ++i) {
            ifOn(kHirTestNonZero);
        }
        write(0, 1);
        for (int i = 0; i < levels; ++i) {
            end(SCM_OP_DX10_ENDIF);
        }
        end(SCM_OP_DX10_RET);
    }

    // if_nz r0.x / if_nz r0.x / o0 = 1 / else / o0 = 2 / endif / endif / ret
    void nestedSameTest() {
        loadInput();
        ifOn(kHirTestNonZero);
        ifOn(kHirTestNonZero);
        write(0, 1);
        end(SCM_OP_DX10_ELSE);
        write(0, 2);
        end(SCM_OP_DX10_ENDIF);
        end(SCM_OP_DX10_ENDIF);
        end(SCM_OP_DX10_RET);
    }
};

TEST_F(ConditionPropagationTest, AnIfDecidedByTheEnclosingIfLosesItsLabelsAndItsDeadBranch) {
    nestedSameTest();
    expectPass(oneIfWritingOne());
}

TEST_F(ConditionPropagationTest, AnIfDeadInTheElseGoesAndItsElseBranchStaysInline) {
    loadInput();
    ifOn(kHirTestNonZero);
    write(0, 1);
    end(SCM_OP_DX10_ELSE);
    ifOn(kHirTestNonZero);
    write(1, 2);
    end(SCM_OP_DX10_ELSE);
    write(1, 3);
    end(SCM_OP_DX10_ENDIF);
    end(SCM_OP_DX10_ENDIF);
    end(SCM_OP_DX10_RET);
    expectPass(
        "mov r0, v0\n"
        "if_nz r0.x\n"
        "mov o0.x, " + l(1) + "\n"
        "else\n"
        "mov o1.x, " + l(3) + "\n"
        "endif\n"
        "ret\n");
}

// What decides nothing: the tested register written in between, or another lane.
struct Undecided {
    const char* name;
    std::function<void(ConditionPropagationTest&)> between;
    uint32_t innerLane;
};

class UndecidedTest : public ConditionPropagationTest, public ::testing::WithParamInterface<Undecided> {};

TEST_P(UndecidedTest, TheInnerIfStays) {
    loadInput();
    ifOn(kHirTestNonZero);
    GetParam().between(*this);
    ifOn(kHirTestZero, GetParam().innerLane);
    write(0, 7);
    end(SCM_OP_DX10_ENDIF);
    end(SCM_OP_DX10_ENDIF);
    end(SCM_OP_DX10_RET);
    const std::string before = listing();
    expectPass(before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UndecidedTest,
    ::testing::Values(
        Undecided{"Written", [](auto& t) { t.op(SCM_OP_DX10_MOV, temp(0, 0x1), {tempLane(1, 0)}); }, 0},
        Undecided{"OtherLane", [](auto&) {}, 1},
        // uaddc r2.x, r0.x (the carry), r0.x, r0.x: 1 + 1 and 5 + 5 carry nothing.
        Undecided{"WrittenAsACarry",
                  [](auto& t) {
                      INSTR_DESCRIPTOR* p = t.op(kUaddc, temp(2, 0x1), {tempLane(0, 0), tempLane(0, 0)});
                      p->dst[1] = p->dst[0];
                      p->dst[1].regNum = 0;
                      p->instFlags |= SCM_HIR_HAS_DST1;
                  },
                  0}),
    [](const ::testing::TestParamInfo<Undecided>& info) { return info.param.name; });

// The subroutine clears r0.x: the inner if_z is taken after the call.
TEST_F(ConditionPropagationTest, ACallForgetsWhatTheConditionsKnew) {
    loadInput();
    ifOn(kHirTestNonZero);
    op(SCM_OP_DX10_CALL, {kqgtest::wholeRegister(SCM_HIR_LABEL, 0)});
    ifOn(kHirTestZero);
    write(0, 7);
    end(SCM_OP_DX10_ENDIF);
    end(SCM_OP_DX10_ENDIF);
    end(SCM_OP_DX10_RET);
    op(SCM_OP_DX10_LABEL, {kqgtest::wholeRegister(SCM_HIR_LABEL, 0)});
    op(SCM_OP_DX10_MOV, temp(0, 0x1), {immediate(0)});
    end(SCM_OP_DX10_RET);
    const std::string before = listing();
    expectPass(before);
}

// The second iteration sees r0.x = 0: the if_z inside the loop must stay, or the loop
// never ends.
TEST_F(ConditionPropagationTest, ALoopForgetsWhatTheConditionsKnew) {
    loadInput();
    ifOn(kHirTestNonZero);
    op(SCM_OP_DX10_LOOP);
    ifOn(kHirTestZero);
    write(0, 7);
    end(SCM_OP_DX10_BREAK);
    end(SCM_OP_DX10_ENDIF);
    op(SCM_OP_DX10_MOV, temp(0, 0x1), {immediate(0)});
    end(SCM_OP_DX10_ENDLOOP);
    end(SCM_OP_DX10_ENDIF);
    end(SCM_OP_DX10_RET);
    const std::string before = listing();
    expectPass(before);
}

// if_z r0.x / switch r0.x / cases ... / endswitch / endif / ret.
class SwitchTest : public ConditionPropagationTest {
protected:
    INSTR_DESCRIPTOR* openSwitch(uint32_t testField) {
        loadInput();
        ifOn(testField);
        return switchOn(tempLane(0, 0));
    }
    void close() {
        end(SCM_OP_DX10_ENDSWITCH);
        end(SCM_OP_DX10_ENDIF);
        end(SCM_OP_DX10_RET);
    }
};

TEST_F(SwitchTest, AKnownCaseKeepsOnlyItsRegionWithoutTheSwitch) {
    INSTR_DESCRIPTOR* pSwitch = openSwitch(kHirTestZero);
    caseOf(pSwitch, 0);
    write(0, 1);
    end(SCM_OP_DX10_BREAK);
    caseOf(pSwitch, 5);
    write(0, 2);
    end(SCM_OP_DX10_BREAK);
    close();
    expectPass(
        "mov r0, v0\n"
        "if_z r0.x\n"
        "mov o0.x, " + l(1) + "\n"
        "endif\n"
        "ret\n");
}

// Every case known not taken: the default runs (it does not take the state of the dead
// region before it).
TEST_F(SwitchTest, TheDefaultRunsWhenEveryCaseIsKnownNotTaken) {
    INSTR_DESCRIPTOR* pSwitch = openSwitch(kHirTestZero);
    caseOf(pSwitch, 5);
    write(0, 1);
    end(SCM_OP_DX10_BREAK);
    op(SCM_OP_DX10_DEFAULT);
    write(0, 2);
    end(SCM_OP_DX10_BREAK);
    close();
    expectPass(
        "mov r0, v0\n"
        "if_z r0.x\n"
        "mov o0.x, " + l(2) + "\n"
        "endif\n"
        "ret\n");
}

// r0.x is not 0: case 0's region goes, case 5 and the default are undecided and stay.
TEST_F(SwitchTest, AnUndecidedSwitchLosesOnlyItsDeadRegions) {
    INSTR_DESCRIPTOR* pSwitch = openSwitch(kHirTestNonZero);
    caseOf(pSwitch, 0);
    write(0, 1);
    end(SCM_OP_DX10_BREAK);
    caseOf(pSwitch, 5);
    write(0, 2);
    end(SCM_OP_DX10_BREAK);
    op(SCM_OP_DX10_DEFAULT);
    write(0, 3);
    end(SCM_OP_DX10_BREAK);
    close();
    expectPass(
        "mov r0, v0\n"
        "if_nz r0.x\n"
        "switch r0.x\n"
        "case " + l(5) + "\n"
        "mov o0.x, " + l(2) + "\n"
        "break\n"
        "default\n"
        "mov o0.x, " + l(3) + "\n"
        "break\n"
        "endswitch\n"
        "endif\n"
        "ret\n");
    EXPECT_EQ(pSwitch->firstCase->src[0].srcValue[0], 5u);
    EXPECT_EQ(pSwitch->firstCase->nextCase, nullptr);
}

// Labels sharing a region: whichever of them is taken, the region runs.
TEST_F(SwitchTest, ARegionOfSeveralLabelsRunsWhenOneOfThemIsTaken) {
    for (const uint32_t first : {0u, 5u}) {
        SCOPED_TRACE(first);
        restart();
        INSTR_DESCRIPTOR* pSwitch = openSwitch(kHirTestZero);
        caseOf(pSwitch, first);
        caseOf(pSwitch, 5 - first);
        write(0, 1);
        end(SCM_OP_DX10_BREAK);
        close();
        expectPass(
            "mov r0, v0\n"
            "if_z r0.x\n"
            "mov o0.x, " + l(1) + "\n"
            "endif\n"
            "ret\n");
    }
}

// A break inside the taken region still needs its switch: the shell and the taken label
// stay, the dead region goes.
TEST_F(SwitchTest, AnInnerBreakKeepsTheShell) {
    INSTR_DESCRIPTOR* pSwitch = openSwitch(kHirTestZero);
    caseOf(pSwitch, 0);
    test(SCM_OP_DX10_IF, kHirTestNonZero, tempLane(0, 1));
    end(SCM_OP_DX10_BREAK);
    end(SCM_OP_DX10_ENDIF);
    write(0, 1);
    end(SCM_OP_DX10_BREAK);
    caseOf(pSwitch, 5);
    write(0, 2);
    end(SCM_OP_DX10_BREAK);
    close();
    expectPass(
        "mov r0, v0\n"
        "if_z r0.x\n"
        "switch r0.x\n"
        "case " + l(0) + "\n"
        "if_nz r0.y\n"
        "break\n"
        "endif\n"
        "mov o0.x, " + l(1) + "\n"
        "break\n"
        "endswitch\n"
        "endif\n"
        "ret\n");
}

// Deeper than the walks follow: the program is left as it is.
TEST_F(ConditionPropagationTest, ProgramsNestedDeeperThan192LevelsAreLeftAlone) {
    nestIfs(193);
    const std::string before = listing();
    expectPass(before);
}

// As deep as the walks follow: every level is used, the inner ifs decided by the outermost.
TEST_F(ConditionPropagationTest, ProgramsNested192LevelsDeepArePropagated) {
    nestIfs(192);
    expectPass(oneIfWritingOne());
}

// Run-once loops nested as deep as the walk follows all lose their shells.
TEST_F(ConditionPropagationTest, RunOnceLoopsNested192LevelsDeepBecomeTheirBodies) {
    loadInput();
    for (int i = 0; i < 192; ++i) {
        op(SCM_OP_DX10_LOOP);
    }
    write(0, 1);
    for (int i = 0; i < 192; ++i) {
        end(SCM_OP_DX10_BREAK);
        end(SCM_OP_DX10_ENDLOOP);
    }
    end(SCM_OP_DX10_RET);
    expectPass(
        "mov r0, v0\n"
        "mov o0.x, " + l(1) + "\n"
        "ret\n");
}

TEST_F(ConditionPropagationTest, ShadersBeforeVersion4AreLeftAlone) {
    nestedSameTest();
    info()->shaderVersion = kVertex30;
    const std::string before = listing();
    ASSERT_EQ(scmHIRConditionPropagation_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(listing(), before);
}

TEST_F(ConditionPropagationTest, ALoopWhoseBodyEndsInItsOnlyBreakBecomesItsBody) {
    loadInput();
    op(SCM_OP_DX10_LOOP);
    write(0, 1);
    end(SCM_OP_DX10_BREAK);
    end(SCM_OP_DX10_ENDLOOP);
    end(SCM_OP_DX10_RET);
    expectPass(
        "mov r0, v0\n"
        "mov o0.x, " + l(1) + "\n"
        "ret\n");
}

struct KeptLoop {
    const char* name;
    bool continueFirst;
    bool breakcFirst;
};

class KeptLoopTest : public ConditionPropagationTest, public ::testing::WithParamInterface<KeptLoop> {};

// A second break (the head's breakc), or a continue anywhere before: the loop stays.
TEST_P(KeptLoopTest, TheLoopStays) {
    loadInput();
    if (GetParam().continueFirst) {
        op(SCM_OP_DX10_LOOP);
        test(SCM_OP_DX10_BREAKC, kHirTestNonZero, tempLane(0, 0));
        op(SCM_OP_DX10_MOV, temp(0, 0x1), {immediate(1)});
        op(135);  // continue
        end(SCM_OP_DX10_ENDLOOP);
    }
    op(SCM_OP_DX10_LOOP);
    if (GetParam().breakcFirst) {
        test(SCM_OP_DX10_BREAKC, kHirTestNonZero, tempLane(0, 0));
    }
    write(0, 1);
    end(SCM_OP_DX10_BREAK);
    end(SCM_OP_DX10_ENDLOOP);
    end(SCM_OP_DX10_RET);
    const std::string before = listing();
    expectPass(before);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptLoopTest,
                         ::testing::Values(KeptLoop{"SecondBreak", false, true}, KeptLoop{"ContinueBefore", true, false}),
                         [](const ::testing::TestParamInfo<KeptLoop>& info) { return info.param.name; });

TEST_F(ConditionPropagationTest, AllocationFailuresGiveOutOfMemory) {
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 20,
        [&] {
            restart();
            nestedSameTest();
        },
        [&] { return scmHIRConditionPropagation_exc(info()); },
        [&](uint32_t n, int failed, size_t held) {
            EXPECT_EQ(failed, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
}

}  // namespace

}  // namespace hir_condition_propagation_test
