// The combining steps through the optimiser's harness: random structured programs and every
// corpus shader compute the same right before and right after dependent and independent
// combining, the scheduler with its re-emission, and combining after scheduling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "compiler/backend/combining_pass.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/corpus_contexts.h"
#include "compiler/support/optimiser_harness.h"

namespace combining_steps_test {
namespace {

using namespace kqgtest;

constexpr uint64_t kCombiningBits = 1ull << 40 | 1ull << 49;

// One combining step on a random program: the combine mode on the record, and whether the
// step is the scheduler (whose re-emission combines in modes 2 and 3) or the combining pass
// (modes 2 and 3 as the pipeline's "combining" runs it, mode 1 as "combining after
// scheduling" does).
struct RandomRow {
    const char* what;
    uint32_t combineMode;
    bool schedule;
};

class RandomCombiningTest : public RandomProgramTest {
protected:
    int runStep(const RandomRow& row) {
        if (row.schedule) {
            for (uint32_t r = 0; r < info()->routineCount; ++r) {
                if (const int status = scmScheduleInstsWithIPS_exc(info(), r); status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
            return SCM_STATUS_SUCCESS;
        }
        return scmDoInstructionCombine_exc(info(), 1, row.combineMode == 2 ? 0 : 1);
    }

    // Instructions linked to the next member of a group.
    uint32_t groupLinks() {
        uint32_t links = 0;
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            for (const MIR_INST_EXC* p = routine.firstMir; p != nullptr;
                 p = p == routine.lastMir ? nullptr : p->nextInst) {
                links += scmMirFlag(p, SCM_MIRF_BUNDLE) ? 1 : 0;
            }
        }
        return links;
    }
};

TEST_F(RandomCombiningTest, RandomProgramsComputeTheSameAcrossEachCombiningStep) {
    const RandomRow rows[] = {
        {"combining, mode 2 (dependent)", 2, false},
        {"combining, mode 3 (static, then inter)", 3, false},
        {"scheduling with the re-emission, mode 2", 2, true},
        {"combining after scheduling, mode 1", 1, false},
    };
    for (const RandomRow& row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t links = 0;
        const uint32_t compared = sweepRandomPrograms(
            [&] {
                info()->passMask |= kCombiningBits;
                program()->combineMode = row.combineMode;
                ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
            },
            [&](uint32_t) {
                const uint32_t before = groupLinks();
                const int status = runStep(row);
                links += groupLinks() - before;
                return status;
            });
        // Many of the random programs loop on: about a third run to their end.
        EXPECT_GT(compared, 10u);
        EXPECT_GT(links, 0u) << "groups formed";
        std::printf("%s: %u random programs compared, %u group links made\n", row.what, compared, links);
    }
}

// Every corpus shader in the contexts that combine (target 0 with every pass bit, combine
// mode 2; target 17 with every pass bit and the second combine limit, mode 3), around each
// combining step.
class CombiningCorpusTest : public CompilerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CombiningCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    for (const CorpusContext& context : kCorpusContexts) {
        if (context.passMask == 0) {
            continue;
        }
        SCOPED_TRACE(context.name);
        context.apply(&context_);
        const CorpusSweep totals = sweepCorpusAroundStep(&context_, info(), optimiserStepRow(GetParam()), 5);
        EXPECT_GT(totals.reached, 0u);
        EXPECT_GT(totals.compared, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, CombiningCorpusTest,
                         ::testing::Values("combining", "scheduling", "combining after scheduling"),
                         [](const ::testing::TestParamInfo<const char*>& step) {
                             std::string name;
                             for (const char* c = step.param; *c != '\0'; ++c) {
                                 name += *c == ' ' ? '_' : *c;
                             }
                             return name;
                         });

}  // namespace
}  // namespace combining_steps_test
