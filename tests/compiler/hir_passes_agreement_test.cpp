// The HIR passes keep what a program computes: its HIR right after decoding, right after
// the step "pre-processing" (condition propagation, loop unfolding under bit 38, HIR
// constant propagation under bit 37, the rewrites of the pre-processing) and right after
// the step "HIR constant propagation" runs in the HIR evaluator from the same start, and
// what leaves the runs agrees: exactly, or within kFoldedTranscendentalTolerance for a
// program that computes exp, log, rsq, sqrt or sincos, which the folding may compute on
// the host. The HIR invariants hold at each point. Random D3D10 programs (random_hir.h)
// and every corpus shader, with every pass, and with every pass but bits 37 and 38.
//
// A failure names the program and the seed of its start (a random program's is its own
// seed) and prints the differences and the HIR at both points; a failing random program
// is printed cut down as well, as few of its instructions as still fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/hir_agreement.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_hir.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_passes_agreement_test {

namespace {

using kqgtest::HirCopies;
using kqgtest::HirCopy;
using kqgtest::HirExit;
using kqgtest::HirStart;

constexpr uint64_t kPropagationAndUnfolding = 1ull << 37 | 1ull << 38;
constexpr uint32_t kIneg = 40 + 128;

struct PassRow {
    const char* name;
    uint64_t passMask;
};

std::string listing(const char* title, const HirCopy& copy) {
    std::string text = std::string(title) + ":\n";
    for (const std::string& line : copy.lines) {
        text += "  " + line + "\n";
    }
    return text;
}

// How many programs were run, and how many of them went to their end before the passes.
struct Tally {
    uint32_t programs = 0;
    uint32_t compared = 0;
};

// What one program's runs at the three points gave: the failures of the road or of the
// invariants, whether the run before the passes went to its end, and the differences of
// the runs after the two steps, with the HIR at both points.
struct Outcome {
    std::string failures;
    bool compared = false;
    std::string differences;
    bool faulty() const { return !failures.empty() || !differences.empty(); }
};

class HirPassesAgreementTest : public kqgtest::CompilerTest, public ::testing::WithParamInterface<PassRow> {
protected:
    Outcome outcomeOf(const std::vector<uint32_t>& tokens, uint32_t seed) {
        context_.passMask = GetParam().passMask;
        const HirCopies copies = kqgtest::copyAlongHirSteps(&context_, info(), tokens);
        Outcome outcome;
        outcome.failures = copies.failures;
        if (!outcome.failures.empty()) {
            return outcome;
        }
        const HirStart start = kqgtest::hirStartOf(copies.decoded, seed);
        const HirExit before = kqgtest::runHirCopy(copies.decoded, start);
        outcome.compared = before.stopped.empty();
        if (!outcome.compared) {
            return outcome;
        }
        const double tolerance =
            kqgtest::computesTranscendentals(copies.decoded) ? kqgtest::kFoldedTranscendentalTolerance : 0;
        const std::pair<const char*, const HirCopy*> points[] = {{"pre-processing", &copies.preprocessed},
                                                                 {"HIR constant propagation", &copies.propagated}};
        for (const auto& [step, pCopy] : points) {
            const std::string differences =
                kqgtest::hirExitDifferences(before, kqgtest::runHirCopy(*pCopy, start), start, tolerance);
            if (!differences.empty()) {
                outcome.differences += std::string("after the step \"") + step + "\":\n" + differences +
                                       listing("decoded", copies.decoded) + listing("after the step", *pCopy);
            }
        }
        return outcome;
    }

    // One program, from the start of `seed`; a random program that fails is shown cut down
    // as well (shrinkDx10Program).
    void compare(const std::string& name, const std::vector<uint32_t>& tokens, uint32_t seed, Tally* pTally,
                 bool shrink) {
        const Outcome outcome = outcomeOf(tokens, seed);
        ++pTally->programs;
        pTally->compared += outcome.compared ? 1 : 0;
        if (!outcome.faulty()) {
            return;
        }
        std::string shrunk;
        if (shrink) {
            const kqgtest::Words fewer = kqgtest::shrinkDx10Program(
                tokens, [&](const kqgtest::Words& t) { return outcomeOf(t, seed).faulty(); });
            const Outcome small = outcomeOf(fewer, seed);
            shrunk = "cut down to " + std::to_string(fewer.size()) + " words:\n" + small.failures + small.differences;
        }
        ADD_FAILURE() << name << ", start seed " << seed << ":\n" << outcome.failures << outcome.differences << shrunk;
    }
};

// Random programs: seeds kFirstSeed to kFirstSeed + kSeeds - 1, each run from the start of
// its own seed.
constexpr uint32_t kFirstSeed = 1;
constexpr uint32_t kSeeds = 200;

TEST_P(HirPassesAgreementTest, RandomProgramsComputeWhatTheirDecodedHirComputes) {
    Tally tally;
    for (uint32_t seed = kFirstSeed; seed < kFirstSeed + kSeeds; ++seed) {
        compare("random program " + std::to_string(seed), kqgtest::randomHirProgram(seed), seed, &tally, true);
    }
    // Every loop ends and every index stays within its buffer: the runs go to their end.
    EXPECT_EQ(tally.compared, tally.programs);
}

TEST_P(HirPassesAgreementTest, CorpusShadersComputeWhatTheirDecodedHirComputes) {
    Tally tally;
    constexpr uint32_t kStartSeed = 7;
    kqgtest::forEachCorpusProgram([&](const std::string& file, const std::vector<uint32_t>& tokens) {
        compare(file, tokens, kStartSeed, &tally, false);
    });
    std::printf("%s: %u corpus shaders, %u ran to their end and were compared\n", GetParam().name, tally.programs,
                tally.compared);
    EXPECT_GT(tally.compared, tally.programs / 2);
}

INSTANTIATE_TEST_SUITE_P(Passes, HirPassesAgreementTest,
                         ::testing::Values(PassRow{"AllPasses", ~0ull},
                                           PassRow{"AllButPropagationAndUnfolding", ~kPropagationAndUnfolding}),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });

// The check itself: a pass that changes what a program computes is caught, and one that
// only rewrites how is not.
class HirAgreementCheckTest : public kqgtest::CompilerTest {};

TEST_F(HirAgreementCheckTest, CatchesAChangedResultAndPassesAnEquivalentRewrite) {
    const uint32_t seed = 3;
    context_.passMask = ~0ull;
    const HirCopies copies = kqgtest::copyAlongHirSteps(&context_, info(), kqgtest::randomHirProgram(seed));
    ASSERT_EQ(copies.failures, "");
    const HirStart start = kqgtest::hirStartOf(copies.decoded, seed);
    const HirExit before = kqgtest::runHirCopy(copies.decoded, start);
    ASSERT_EQ(before.stopped, "");
    // The last move into o0 reads r1 instead of r0; then the same move, its source's x read
    // through a negated negation.
    HirCopy changed = copies.decoded;
    HirCopy rewritten = copies.decoded;
    size_t last = 0;
    for (size_t i = 0; i < changed.hir.size(); ++i) {
        const INSTR_DESCRIPTOR& inst = changed.hir[i];
        last = inst.opcode == SCM_OP_DX10_MOV && inst.dst[0].regType == SCM_HIR_OUTPUT && inst.dst[0].regNum == 0 ? i
                                                                                                              : last;
    }
    ASSERT_NE(last, 0u);
    changed.hir[last].src[0].regNum = 1;
    EXPECT_NE(kqgtest::hirExitDifferences(before, kqgtest::runHirCopy(changed, start), start, 0), "");
    INSTR_DESCRIPTOR& negation = rewritten.hir[last];
    negation.opcode = kIneg;
    negation.src[0].srcModifier = 1;  // -(-x)
    EXPECT_EQ(kqgtest::hirExitDifferences(before, kqgtest::runHirCopy(rewritten, start), start, 0), "");
}

}  // namespace

}  // namespace hir_passes_agreement_test
