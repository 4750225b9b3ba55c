#include "compiler/optimize/hir_scalar_combination.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/hir_agreement.h"
#include "compiler/support/hir_pass_fixture.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_hir.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_scalar_combination_test {

namespace {

using kqgtest::HirOperand;
using kqgtest::HirOutputs;
using kqgtest::Lanes;
using kqgtest::temp;
using kqgtest::wholeRegister;

constexpr uint32_t kVertex30 = 0xFFFE0300;
constexpr uint32_t kAdd = 2, kMul = 5, kMov = 1, kMad = 4;
constexpr uint32_t kSaturate = 0x1;
// The regrouped products and sums round otherwise than the original ones.
constexpr double kRelativeTolerance = 1e-5;

HirOperand reg(uint32_t n) { return wholeRegister(SCM_HIR_TEMP, n); }

HirOperand lane(uint32_t n, uint32_t c) {
    HirOperand o = reg(n);
    for (uint32_t& s : o.swizzle) {
        s = c;
    }
    return o;
}

kqgtest::HirTarget output(uint32_t n) { return {SCM_HIR_TEXCOORD_OUTPUT, n, 0xF}; }

float asFloat(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

::testing::AssertionResult sameWithin(const HirOutputs& before, const HirOutputs& after) {
    if (before.size() != after.size() || before.empty()) {
        return ::testing::AssertionFailure() << "different outputs written";
    }
    for (const auto& [n, lanes] : before) {
        const Lanes& other = after.at(n);
        for (uint32_t c = 0; c < 4; ++c) {
            const double a = asFloat(lanes[c]);
            const double b = asFloat(other[c]);
            if (std::fabs(a - b) > kRelativeTolerance * std::fmax(1.0, std::fabs(a))) {
                return ::testing::AssertionFailure() << "o" << n << " lane " << c << ": " << a << " then " << b;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class HirScalarCombinationTest : public kqgtest::HirPassTest {
protected:
    void start() {
        restart(64);
        info()->shaderVersion = kVertex30;
    }

    HirOutputs run() {
        static constexpr float kValues[] = {0.25f, -3.0f, 7.5f, 1.0f, 1.5f, 2.0f, -0.125f, 5.0f, -9.5f, 0.75f, 3.0f};
        kqgtest::HirRegisters registers;
        uint32_t k = 0;
        for (uint32_t n = 2; n < 8; ++n) {
            for (uint32_t& value : registers[{SCM_HIR_TEMP, n}]) {
                value = kqgtest::floatBits(kValues[k++ % std::size(kValues)]);
            }
        }
        HirOutputs outputs;
        EXPECT_TRUE(runOutputs({}, &outputs, registers));
        return outputs;
    }

    // Runs the pass on the program built so far: its listing afterwards (the outputs the
    // same within the tolerance, the invariants holding).
    std::string combined() {
        oneRoutine();
        const HirOutputs before = run();
        EXPECT_EQ(scmScalarCombination_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        EXPECT_TRUE(sameWithin(before, run())) << listing();
        return listing();
    }
};

// mul r1.xyz, r2, r3.xxxx / mul r4.xyz, r1, r5.yyyy: r1 = r5.y * r3.x in one lane, and
// r4 = r1.x * r2. The same for additions.
TEST_F(HirScalarCombinationTest, TheTwoScalarsMeetInOneLane) {
    for (const auto& [opcode, name] : {std::pair{kMul, "mul"}, std::pair{kAdd, "add"}}) {
        start();
        op(opcode, temp(1, 0x7), {reg(2), lane(3, 0)});
        op(opcode, temp(4, 0x7), {reg(1), lane(5, 1)});
        op(kMov, output(0), {reg(4)});
        const std::string n = name;
        EXPECT_EQ(combined(), n + " r1.x, r5.y, r3.x\n" + n + " r4.xyz, r1.x, r2\nmov o0, r4\n");
    }
}

// What the regrouping would change leaves the pair as it was: a saturating reader, the
// definition's result read between them or after the reader, a definition of another
// operation, a multiply-add.
TEST_F(HirScalarCombinationTest, ThePairStaysWhereTheRegroupingWouldChangeAResult) {
    struct Case {
        const char* what;
        void (*build)(HirScalarCombinationTest&);
    };
    const Case cases[] = {
        {"saturating reader",
         [](HirScalarCombinationTest& t) {
             t.op(kMul, temp(1, 0x7), {reg(2), lane(3, 0)});
             t.op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)})->dst[0].dstModifier = kSaturate;
             t.op(kMov, output(0), {reg(4)});
         }},
        {"read between",
         [](HirScalarCombinationTest& t) {
             t.op(kMul, temp(1, 0x7), {reg(2), lane(3, 0)});
             t.op(kMov, output(1), {reg(1)});
             t.op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)});
             t.op(kMov, output(0), {reg(4)});
         }},
        {"read after",
         [](HirScalarCombinationTest& t) {
             t.op(kMul, temp(1, 0x7), {reg(2), lane(3, 0)});
             t.op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)});
             t.op(kMov, output(0), {reg(4)});
             t.op(kMov, output(1), {reg(1)});
         }},
        {"sum of a product",
         [](HirScalarCombinationTest& t) {
             t.op(kAdd, temp(1, 0x7), {reg(2), lane(3, 0)});
             t.op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)});
             t.op(kMov, output(0), {reg(4)});
         }},
        {"multiply-add",
         [](HirScalarCombinationTest& t) {
             t.op(kMad, temp(1, 0x7), {reg(2), lane(3, 0), lane(6, 2)});
             t.op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)});
             t.op(kMov, output(0), {reg(4)});
         }},
    };
    for (const Case& c : cases) {
        start();
        c.build(*this);
        const std::string original = listing();
        EXPECT_EQ(combined(), original) << c.what;
    }
}

// A definition writing more than its reader reads is split first: the copy keeps w.
TEST_F(HirScalarCombinationTest, AWiderDefinitionIsSplit) {
    start();
    op(kMul, temp(1, 0xF), {reg(2), lane(3, 0)});
    op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)});
    op(kMov, output(0), {reg(4)});
    op(kMov, output(1), {lane(1, 3)});
    EXPECT_EQ(combined(),
              "mul r1.w, r2, r3.x\nmul r1.x, r5.y, r3.x\nmul r4.xyz, r1.x, r2\nmov o0, r4\nmov o1, r1.w\n");
}

// The vector is rewritten between the two: the reader moves above the rewrite, which does
// not touch what it reads or writes, and reads the vector there.
TEST_F(HirScalarCombinationTest, TheReaderMovesAboveARewriteOfTheVector) {
    start();
    op(kMul, temp(1, 0x7), {reg(2), lane(3, 0)});
    op(kMov, temp(2), {reg(6)});
    op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)});
    op(kMov, output(0), {reg(4)});
    op(kMov, output(1), {reg(2)});
    EXPECT_EQ(combined(),
              "mul r1.x, r5.y, r3.x\nmul r4.xyz, r1.x, r2\nmov r2, r6\nmov o0, r4\nmov o1, r2\n");
}

// Without memory for the split's copy the pass answers 0x80000002 and the program is whole.
TEST_F(HirScalarCombinationTest, AFailedSplitLeavesTheProgramWhole) {
    start();
    op(kMul, temp(1, 0xF), {reg(2), lane(3, 0)});
    op(kMul, temp(4, 0x7), {reg(1), lane(5, 1)});
    op(kMov, output(0), {reg(4)});
    op(kMov, output(1), {lane(1, 3)});
    oneRoutine();
    const std::string original = listing();
    void* const pArea = info()->hirPool.area;
    info()->hirPool.area = nullptr;
    EXPECT_EQ(scmScalarCombination_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    info()->hirPool.area = pArea;
    EXPECT_EQ(listing(), original);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
}

// The definitions of the sources move down to the reader, past what does not touch them;
// one whose result something between reads stays.
TEST_F(HirScalarCombinationTest, ReorderingBringsDefinitionsToTheReader) {
    start();
    INSTR_DESCRIPTOR* pHead = op(kMov, temp(7), {reg(6)});
    op(kAdd, temp(1), {reg(2), reg(3)});
    op(kMov, temp(6), {reg(5)});
    INSTR_DESCRIPTOR* pMul = op(kMul, temp(4), {reg(1), reg(6)});
    op(kMov, output(0), {reg(4)});
    op(kMov, output(1), {reg(7)});
    oneRoutine();
    const HirOutputs before = run();
    EXPECT_EQ(scmReOrderHirForScalarOPT_exc(info(), 0, pHead->blockNo, pHead, pMul, pMul, 0), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
    EXPECT_TRUE(sameWithin(before, run()));
    EXPECT_EQ(listing(), "mov r7, r6\nmov r6, r5\nadd r1, r2, r3\nmul r4, r1, r6\nmov o0, r4\nmov o1, r7\n");
    // Then source 1's: the add touches neither r5 nor r6, so mov r6, r5 passes it; the
    // head, the lower bound, does not move.
    EXPECT_EQ(scmReOrderHirForScalarOPT_exc(info(), 0, pHead->blockNo, pHead, pMul, pMul, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(listing(), "mov r7, r6\nadd r1, r2, r3\nmov r6, r5\nmul r4, r1, r6\nmov o0, r4\nmov o1, r7\n");
    EXPECT_TRUE(sameWithin(before, run()));
}

// A definition stays where moving it would change what an instruction it passes reads or
// writes: a reader of its result, a writer of its source, a writer of its destination.
TEST_F(HirScalarCombinationTest, ReorderingPassesNothingTheDefinitionTouches) {
    const std::pair<uint32_t, uint32_t> between[] = {{6, 1}, {2, 7}, {1, 7}};  // (written, read)
    for (const auto& [written, read] : between) {
        start();
        INSTR_DESCRIPTOR* pHead = op(kMov, temp(7), {reg(6)});
        op(kAdd, temp(1), {reg(2), reg(3)});
        op(kMov, temp(written), {reg(read)});
        INSTR_DESCRIPTOR* pMul = op(kMul, temp(4), {reg(1), reg(5)});
        op(kMov, output(0), {reg(4)});
        op(kMov, output(1), {reg(6)});
        oneRoutine();
        const std::string original = listing();
        EXPECT_EQ(scmReOrderHirForScalarOPT_exc(info(), 0, pHead->blockNo, pHead, pMul, pMul, ~0u),
                  SCM_STATUS_SUCCESS);
        EXPECT_EQ(listing(), original) << "mov r" << written << ", r" << read;
    }
}

// Random blocks of additions, products, multiply-adds and moves of vectors and single
// lanes (r1 to r3 read only, r4 to r7 written) compute the same after the pass; the pass
// regroups some of them.
TEST_F(HirScalarCombinationTest, RandomBlocksComputeTheSame) {
    constexpr uint32_t kPrograms = 2000, kInstructions = 6;
    const uint32_t opcodes[] = {kMul, kAdd, kMul, kAdd, kMad, kMov};
    std::mt19937 random(86);
    uint32_t changed = 0;
    for (uint32_t n = 0; n < kPrograms; ++n) {
        start();
        const auto operand = [&] {
            const uint32_t r = 1 + random() % 7;
            return random() % 2 == 0 ? reg(r) : lane(r, random() % 4);
        };
        for (uint32_t i = 0; i < kInstructions; ++i) {
            const uint32_t opcode = opcodes[random() % std::size(opcodes)];
            const uint32_t masks[] = {0x7, 0xF, 0x3, 1 + static_cast<uint32_t>(random() % 15)};
            const kqgtest::HirTarget dst = temp(4 + random() % 4, masks[random() % std::size(masks)]);
            if (opcode == kMov) {
                op(opcode, dst, {operand()});
            } else if (opcode == kMad) {
                op(opcode, dst, {operand(), operand(), operand()});
            } else {
                op(opcode, dst, {operand(), operand()});
            }
        }
        // r4 and r5 leave the block; what r6 and r7 hold at its end is dead.
        op(kMov, output(0), {reg(4)});
        op(kMov, output(1), {reg(5)});
        const std::string original = listing();
        changed += combined() != original ? 1 : 0;
    }
    std::printf("scalar combination: %u of %u random blocks regrouped\n", changed, kPrograms);
    EXPECT_GT(changed, 0u);
}

// Every corpus shader and random programs, on their HIR as the pipeline has it after its own
// HIR passes, compute the same before and after the pass, within the tolerance.
class HirScalarCombinationCorpusTest : public kqgtest::CompilerTest {
protected:
    struct Tally {
        uint32_t reached = 0, compared = 0, changed = 0;
    };

    void compare(const std::string& file, const std::vector<uint32_t>& tokens, uint32_t seed, Tally* pTally) {
        uint32_t& reached = pTally->reached;
        uint32_t& compared = pTally->compared;
        uint32_t& changed = pTally->changed;
        context_.passMask = ~0ull;
        kqgshader::HirDecoding decoding(&context_, info());
        if (decoding.decode(tokens) != SCM_STATUS_SUCCESS) {
            return;
        }
        kqgtest::HirCopy before, after;
        bool ran = false;
        const kqgshader::StepCheck check = [&](const char* step) {
            if (std::string(step) != "MUL/DP transform") {
                return true;
            }
            before = kqgtest::copyHir(info());
            EXPECT_EQ(scmScalarCombination_exc(info()), SCM_STATUS_SUCCESS) << file;
            EXPECT_TRUE(kqgtest::hirInvariantsHold(info())) << file;
            after = kqgtest::copyHir(info());
            ran = true;
            return false;
        };
        kqgshader::prepareRoutines(&context_, info(), check);
        if (!ran) {
            return;
        }
        ++reached;
        changed += before.lines != after.lines ? 1 : 0;
        const kqgtest::HirStart start = kqgtest::hirStartOf(before, seed);
        const kqgtest::HirExit exitBefore = kqgtest::runHirCopy(before, start);
        if (!exitBefore.stopped.empty()) {
            return;
        }
        ++compared;
        EXPECT_EQ(kqgtest::hirExitDifferences(exitBefore, kqgtest::runHirCopy(after, start), start, kRelativeTolerance),
                  "")
            << file;
    }
};

TEST_F(HirScalarCombinationCorpusTest, EveryShaderComputesTheSameAfterThePass) {
    Tally corpus, random;
    kqgtest::forEachCorpusProgram([&](const std::string& file, const std::vector<uint32_t>& tokens) {
        compare(file, tokens, 7, &corpus);
    });
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        compare("random program " + std::to_string(seed), kqgtest::randomHirProgram(seed), seed, &random);
    }
    std::printf("scalar combination: %u corpus shaders reach it, %u compared, %u changed; %u random programs, %u "
                "compared, %u changed\n",
                corpus.reached, corpus.compared, corpus.changed, random.reached, random.compared, random.changed);
    EXPECT_GT(corpus.compared, corpus.reached / 2);
    EXPECT_EQ(random.compared, random.reached);
}

}  // namespace

}  // namespace hir_scalar_combination_test
