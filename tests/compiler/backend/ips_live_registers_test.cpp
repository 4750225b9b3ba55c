#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "compiler/backend/ips_block_scheduler.h"
#include "compiler/backend/ips_live_registers.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/dataflow_fixture.h"

namespace ips_live_registers_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using namespace kqgtest::regs;


// What the scheduling of nodes may change and its undo must give back.
struct LiveState {
    std::vector<uint32_t> liveBits;
    std::vector<uint32_t> liveDefCounts;
    std::vector<uint32_t> killCounts;
    std::vector<int32_t> liveValues;
    std::vector<uint32_t> liveDefiners;
    std::vector<uint32_t> pendingShrinkers;
    bool operator==(const LiveState&) const = default;
};

// A block written by hand, its IPS DAG (mode 1) and the live tracking of groups 0 to 3.
class IpsLiveRegistersTest : public kqgtest::IpsBlockDagTest {
protected:
    // The data-flow tables and an empty IPS DAG for the scheduler in the mode given.
    void prepareIps(int32_t mode = 1) {
        analyseForIps(mode);
        scmSetRegisterAllocTypeDefUseOnly_exc(info(), SCM_CLASS_GENERAL);
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 0);
    }

    void allocateLiveBits(uint32_t regCount) {
        dag_->regCount = regCount;
        if (regCount > 0) {
            uint32_t capacity = 0;
            ASSERT_TRUE(scmAllocateDagArray(&context_, dag_->liveBits, capacity, (4 * regCount + 31) / 32));
            ASSERT_TRUE(scmAllocateDagArray(&context_, dag_->regLastDef, capacity, regCount));
        }
    }

    void buildIps(uint32_t regCount) {
        prepareIps();
        ASSERT_EQ(scmBuildDagIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        allocateLiveBits(regCount);
    }

    // The value the producer writes to the register becomes the tracked channel `lane` of
    // group `group`.
    void track(MIR_INST_EXC* pProducer, uint32_t reg, uint16_t group, uint32_t lane) {
        const uint32_t d = scmFindDefForInst_exc(info(), reg, pProducer, 1);
        ASSERT_NE(d, SCM_NONE);
        DEFINITION_EXC& first = def(webs().webs[def(d).defWeb].firstDef);
        first.defFlags |= SCM_DEF_GROUPED;
        first.flags |= SCM_DEFF_CHECK_READ;
        first.groupKey = group;
        first.channel = lane;
    }

    uint32_t nodeOf(const MIR_INST_EXC* pInst) const { return pInst->sched[SCM_SCHED_DAG_NODE_NO]; }

    int query(const MIR_INST_EXC* pInst, uint32_t* pDst, uint32_t* pSrcs, int masksOnly = 1) {
        return scmUpdateLiveOjbectsIPS_exc(dag_, nodeOf(pInst), pInst->sched[SCM_SCHED_DAG_NODE_SLOT], 0, 1, masksOnly,
                                           pDst, pSrcs);
    }

    static void firstDef(MIR_INST_EXC* pInst, uint32_t mask) { pInst->sched[SCM_SCHED_FIRST_DEF_MASK] = mask; }
    static void lastUses(MIR_INST_EXC* pInst, uint32_t slots) { pInst->sched[SCM_SCHED_LAST_USE_MASK] = slots; }

    void schedule(uint32_t node) {
        scmUpdateLiveCRFCountIPS_exc(dag_, node, 0);
        ASSERT_EQ(scmUpdateGenKillSubSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, node, 0), SCM_STATUS_SUCCESS);
        dag_->nodes[node].state |= SCM_DAG_NODE_SCHEDULED;
        ++dag_->scheduledCount;
    }
    void unschedule(uint32_t node) {
        ASSERT_EQ(scmUpdateGenKillSubSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, node, 1), SCM_STATUS_SUCCESS);
        scmUpdateLiveCRFCountIPS_exc(dag_, node, 1);
        dag_->nodes[node].state &= static_cast<uint8_t>(~SCM_DAG_NODE_SCHEDULED);
        --dag_->scheduledCount;
    }

    std::vector<uint32_t> list(const uint32_t* pHeads, uint32_t DAG_NODE_EXC_tag::*next) const {
        std::vector<uint32_t> nodes;
        for (uint32_t b = 0; b < SCM_DAG_BUCKETS; ++b) {
            for (uint32_t n = pHeads[b]; n != SCM_NONE; n = dag_->nodes[n].*next) {
                nodes.push_back(n);
            }
        }
        return nodes;
    }

    LiveState state() const {
        LiveState s;
        s.liveBits.assign(dag_->liveBits, dag_->liveBits + (4 * dag_->regCount + 31) / 32);
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            for (uint32_t i = 0; i < dag_->nodes[n].instCount; ++i) {
                s.liveDefCounts.push_back(dag_->nodes[n].insts[i]->sched[SCM_SCHED_LIVE_DEF_COUNT]);
                s.killCounts.push_back(dag_->nodes[n].insts[i]->sched[SCM_SCHED_KILL_COUNT]);
            }
            s.liveValues.push_back(dag_->nodes[n].liveValues);
        }
        s.liveDefiners = list(dag_->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner);
        s.pendingShrinkers = list(dag_->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker);
        return s;
    }

    static uint32_t lane(uint32_t group, uint32_t c) { return 1u << (4 * group + c); }

    // Two producers of tracked values (groups 0 and 1) and an instruction that ends both.
    void twoValuesEndedByOneReader() {
        a_ = op(EU_FMOV, gpr(r0), {imm(1)});
        b_ = op(EU_FMOV, gpr(r1), {imm(2)});
        c_ = op(EU_FADD, gpr(r2), {gpr(r0), gpr(r1)});
        buildIps(4);
        track(a_, r0, 0, 0);
        track(b_, r1, 1, 0);
        firstDef(a_, 1);
        firstDef(b_, 1);
        lastUses(c_, 0x3);
    }

    MIR_INST_EXC* a_ = nullptr;
    MIR_INST_EXC* b_ = nullptr;
    MIR_INST_EXC* c_ = nullptr;
};

TEST_F(IpsLiveRegistersTest, AQueryCountsNewAndEndedRegistersAndChangesNothing) {
    twoValuesEndedByOneReader();
    uint32_t dst = SCM_NONE;
    uint32_t srcs[6] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
    EXPECT_EQ(query(a_, &dst, srcs), 1);
    EXPECT_EQ(dst, 0u);

    // The destination's register is already live (through another channel): 0 new registers.
    dag_->liveBits[0] = lane(0, 1);
    dst = SCM_NONE;
    EXPECT_EQ(query(a_, &dst, srcs), 0);
    EXPECT_EQ(dst, 0u);
    EXPECT_EQ(dag_->liveBits[0], lane(0, 1));

    // The reader ends group 1 but not group 0, which keeps its other channel.
    dag_->liveBits[0] = lane(0, 0) | lane(0, 1) | lane(1, 0);
    dst = SCM_NONE;
    EXPECT_EQ(query(c_, &dst, srcs), -1);
    EXPECT_EQ(dst, SCM_NONE) << "r2 is not tracked";
    EXPECT_EQ(srcs[0], 0u);
    EXPECT_EQ(srcs[1], 1u);
    EXPECT_EQ(srcs[5], SCM_NONE);
    EXPECT_EQ(dag_->liveBits[0], lane(0, 0) | lane(0, 1) | lane(1, 0));

    // Without the masks the operands count by themselves.
    firstDef(a_, 0);
    dag_->liveBits[0] = 0;
    EXPECT_EQ(query(a_, nullptr, nullptr, 1), 0);
    EXPECT_EQ(query(a_, nullptr, nullptr, 0), 1);
}

TEST_F(IpsLiveRegistersTest, AnInstructionThatEndsAndRestartsItsRegisterKeepsItLive) {
    a_ = op(EU_FMOV, gpr(r0), {imm(1)});
    b_ = op(EU_FADD, gpr(r0), {gpr(r0), imm(2)});
    c_ = op(EU_FMOV, gpr(r2), {gpr(r0)});
    buildIps(1);
    track(a_, r0, 0, 0);
    track(b_, r0, 0, 0);
    firstDef(b_, 1);
    lastUses(b_, 0x1);
    dag_->liveBits[0] = lane(0, 0);
    EXPECT_EQ(query(b_, nullptr, nullptr), 0);
    EXPECT_EQ(scmUpdateLiveOjbectsIPS_exc(dag_, nodeOf(b_), 0, 0, 0, 1, nullptr, nullptr), 0);
    EXPECT_EQ(dag_->liveBits[0], lane(0, 0)) << "the read comes before the write";
    EXPECT_EQ(scmUpdateLiveOjbectsIPS_exc(dag_, nodeOf(b_), 0, 1, 0, 1, nullptr, nullptr), 0);
    EXPECT_EQ(dag_->liveBits[0], lane(0, 0));
}

TEST_F(IpsLiveRegistersTest, WithoutTrackedDefinitionsNothingIsTrackedAndNoLimitBites) {
    a_ = op(EU_FMOV, gpr(r0), {imm(1)});
    c_ = op(EU_FADD, gpr(r2), {gpr(r0), gpr(r0)});
    buildIps(0);
    firstDef(a_, 1);
    lastUses(c_, 0x3);
    uint32_t dst = SCM_NONE;
    uint32_t srcs[6] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
    EXPECT_EQ(dag_->liveBits, nullptr);
    EXPECT_EQ(query(a_, &dst, srcs, 0), 0);
    EXPECT_EQ(query(c_, &dst, srcs, 0), 0);
    EXPECT_EQ(dst, SCM_NONE);
    EXPECT_EQ(srcs[0], SCM_NONE);
    EXPECT_EQ(scmInitLiveObjOfBlockIPS_exc(dag_), SCM_STATUS_SUCCESS);

    // Statically the masks count as they are: one channel and register made, two ended.
    ASSERT_EQ(scmComputeGENKILLSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->nodes[nodeOf(a_)].netLiveChange, 1);
    EXPECT_EQ(static_cast<int32_t>(c_->sched[SCM_SCHED_INST_NET_REGS]), -2);
    EXPECT_EQ(static_cast<int32_t>(c_->sched[SCM_SCHED_INST_NET_CHANNELS]), -2);

    dag_->liveRegs = 1000;
    int backtracked = 1;
    ASSERT_EQ(scmBackTrackToHandleCRFPressureIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, &backtracked), SCM_STATUS_SUCCESS);
    EXPECT_EQ(backtracked, 0);
    EXPECT_EQ(dag_->pressureLimit, 32u);
}

struct LimitCase {
    const char* what;
    uint32_t lastPass;  // DR pass of the block's last instruction
    uint32_t channels;  // drOut of the pass before it
    uint32_t limit;
    uint32_t passCount = 2;  // the block's passes now; the DR-out values cover the first two
};

class PressureLimitTest : public IpsLiveRegistersTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PressureLimitTest, FollowsTheChannelsLiveAcrossTheLastBoundary) {
    const LimitCase& c = GetParam();
    a_ = op(EU_FMOV, gpr(r0), {imm(1)});
    c_ = op(EU_FMOV, gpr(r2), {gpr(r0)});
    buildIps(1);
    uint32_t capacity = 0;
    ASSERT_TRUE(scmAllocateDagArray(&context_, dag_->drOut, capacity, 2));
    dag_->drOutCount = 2;
    dag_->drPassCount = c.passCount;
    dag_->drOut[0] = c.channels;
    dag_->drOut[1] = 7;
    c_->sched[SCM_SCHED_DR_PASS] = c.lastPass;
    int backtracked = 1;
    ASSERT_EQ(scmBackTrackToHandleCRFPressureIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, &backtracked), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->pressureLimit, c.limit);
    EXPECT_EQ(backtracked, 0);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, PressureLimitTest,
                         ::testing::Values(LimitCase{"over half the file", 1, 130, 32},
                                           LimitCase{"a hundred channels", 1, 100, 39},
                                           LimitCase{"exactly half", 1, 128, 32},
                                           LimitCase{"nothing live across", 1, 0, 64},
                                           LimitCase{"the first pass has no boundary", 0, 100, 32},
                                           LimitCase{"a pass beyond the block's", 5, 100, 32},
                                           LimitCase{"a pass added after the values", 4, 100, 32, 4}),
                         kqgtest::nameOfWhat<LimitCase>);

// The stall rule: a ready root that makes a register live waits for a root that makes none
// while that one is not ready yet, unless the live registers are below the floor.
TEST_F(IpsLiveRegistersTest, AGrowingReadyRootWaitsForANonGrowingRootNotReadyYet) {
    a_ = op(EU_FMOV, gpr(r0), {imm(1)});
    b_ = op(EU_FMOV, gpr(r2), {imm(2)});
    buildIps(1);
    track(a_, r0, 0, 0);
    firstDef(a_, 1);
    ASSERT_EQ(scmRestoreDAGToSchedulable_exc(dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->rootCount, 2u);
    ASSERT_EQ(query(a_, nullptr, nullptr), 1);
    ASSERT_EQ(query(b_, nullptr, nullptr), 0) << "r2 is not tracked";
    dag_->nodes[nodeOf(b_)].readyCycle = 3;
    dag_->liveRegs = 0;
    dag_->pressureFloor = 0;
    const auto listed = [&] {
        EXPECT_EQ(scmUpdateNSRootListIPS_exc(dag_, 0, 0), SCM_STATUS_SUCCESS);
        return dag_->noStallRootCount;
    };
    dag_->cycle = 0;
    EXPECT_EQ(listed(), 0u);
    dag_->cycle = 3;
    EXPECT_EQ(listed(), 2u);

    // The ready root's register is live already (another channel): it makes none either.
    dag_->cycle = 0;
    dag_->liveBits[0] = lane(0, 1);
    EXPECT_EQ(listed(), 1u);
    dag_->liveBits[0] = 0;
    EXPECT_EQ(listed(), 0u);

    // Below the floor nothing waits.
    dag_->liveRegs = -1;
    EXPECT_EQ(listed(), 1u);
}

TEST_F(IpsLiveRegistersTest, StaticCountsAndTheLists) {
    twoValuesEndedByOneReader();
    ASSERT_EQ(scmComputeGENKILLSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(a_->sched[SCM_SCHED_INST_NET_REGS], 1u);
    EXPECT_EQ(a_->sched[SCM_SCHED_LIVE_DEF_COUNT], 1u);
    EXPECT_EQ(static_cast<int32_t>(c_->sched[SCM_SCHED_INST_NET_REGS]), -2);
    EXPECT_EQ(dag_->nodes[nodeOf(c_)].netLiveChange, -2);
    EXPECT_EQ(list(reinterpret_cast<const uint32_t*>(dag_->growNodes), &DAG_NODE_EXC_tag::nextGrow),
              (std::vector<uint32_t>{nodeOf(a_), nodeOf(b_)}));
    EXPECT_EQ(list(reinterpret_cast<const uint32_t*>(dag_->shrinkNodes), &DAG_NODE_EXC_tag::nextShrink),
              (std::vector<uint32_t>{nodeOf(c_)}));
    EXPECT_EQ(list(dag_->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker),
              (std::vector<uint32_t>{nodeOf(c_)}));
    EXPECT_TRUE(list(dag_->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner).empty());

    // In mode 2 the tracked registers are left to the tracker.
    dag_->scheduleMode = 2;
    ASSERT_EQ(scmComputeGENKILLSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(a_->sched[SCM_SCHED_INST_NET_REGS], 0u);
    EXPECT_EQ(a_->sched[SCM_SCHED_INST_NET_CHANNELS], 1u);
    EXPECT_EQ(c_->sched[SCM_SCHED_INST_NET_REGS], 0u);
    EXPECT_TRUE(list(dag_->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker).empty());
}

struct PreprocessedCountsCase {
    const char* what;
    int32_t mode;
    int32_t producerRegs;  // instNetRegs of each producer
    int32_t readerRegs;    // instNetRegs of the reader that ends both values
};

// Preprocessing counts before the block's live bits are allocated: in the second pass the
// tracked registers augmentation found stay out of the static counts (the tracker counts
// them while the block is scheduled), in the first they are counted like any other.
class PreprocessedCountsTest : public IpsLiveRegistersTest,
                               public ::testing::WithParamInterface<PreprocessedCountsCase> {};

TEST_P(PreprocessedCountsTest, TrackedRegistersCountStaticallyOnlyInTheFirstPass) {
    const PreprocessedCountsCase& c = GetParam();
    a_ = op(EU_FMOV, gpr(r0), {imm(1)});
    b_ = op(EU_FMOV, gpr(r1), {imm(2)});
    c_ = op(EU_FADD, gpr(r2), {gpr(r0), gpr(r1)});
    MIR_INST_EXC* d = op(EU_FMOV, gpr(r3), {gpr(r2)});
    prepareIps(c.mode);
    track(a_, r0, 0, 0);
    track(b_, r1, 1, 0);
    ASSERT_EQ(scmBuildDagIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmPreprocessDAGIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->regCount, 2u);
    ASSERT_EQ(dag_->liveBits, nullptr);
    ASSERT_EQ(a_->sched[SCM_SCHED_FIRST_DEF_MASK], 1u);
    ASSERT_EQ(c_->sched[SCM_SCHED_LAST_USE_MASK] & 0x3u, 0x3u);

    for (const MIR_INST_EXC* pProducer : {a_, b_}) {
        EXPECT_EQ(static_cast<int32_t>(pProducer->sched[SCM_SCHED_INST_NET_REGS]), c.producerRegs);
        EXPECT_EQ(static_cast<int32_t>(pProducer->sched[SCM_SCHED_LIVE_DEF_COUNT]), c.producerRegs);
        EXPECT_EQ(pProducer->sched[SCM_SCHED_INST_NET_CHANNELS], 1u);
        EXPECT_EQ(dag_->nodes[nodeOf(pProducer)].netLiveChange, c.producerRegs);
    }
    // r2 is not tracked: made and ended like any register in both passes.
    EXPECT_EQ(static_cast<int32_t>(c_->sched[SCM_SCHED_INST_NET_REGS]), c.readerRegs + 1);
    EXPECT_EQ(static_cast<int32_t>(c_->sched[SCM_SCHED_INST_NET_CHANNELS]), -1);
    EXPECT_EQ(dag_->nodes[nodeOf(d)].netLiveChange, static_cast<int32_t>(d->sched[SCM_SCHED_INST_NET_CHANNELS]));
    const std::vector<uint32_t> shrinkers = list(dag_->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker);
    EXPECT_EQ(std::count(shrinkers.begin(), shrinkers.end(), nodeOf(c_)), c.readerRegs + 1 < 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Passes, PreprocessedCountsTest,
                         ::testing::Values(PreprocessedCountsCase{"first", 1, 1, -2},
                                           PreprocessedCountsCase{"second", 2, 0, 0}),
                         kqgtest::nameOfWhat<PreprocessedCountsCase>);

TEST_F(IpsLiveRegistersTest, SchedulingThenUnschedulingEachNodeGivesEverythingBack) {
    twoValuesEndedByOneReader();
    ASSERT_EQ(scmComputeGENKILLSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 1), SCM_STATUS_SUCCESS);
    dag_->liveRegs = dag_->maxLiveRegs = 5;
    std::vector<LiveState> before;
    for (const MIR_INST_EXC* pInst : {a_, b_, c_}) {
        before.push_back(state());
        dag_->cycle += 3;
        schedule(nodeOf(pInst));
    }
    // Both values were made and ended: nothing live, the producers killed and off the lists.
    EXPECT_EQ(dag_->liveBits[0], 0u);
    EXPECT_EQ(a_->sched[SCM_SCHED_LIVE_DEF_COUNT], 0u);
    EXPECT_EQ(a_->sched[SCM_SCHED_KILL_COUNT], 1u);
    EXPECT_EQ(b_->sched[SCM_SCHED_KILL_COUNT], 1u);
    EXPECT_TRUE(list(dag_->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner).empty());
    EXPECT_TRUE(list(dag_->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker).empty());
    EXPECT_EQ(dag_->regLastDef[1].node, nodeOf(b_));
    EXPECT_EQ(b_->sched[SCM_SCHED_STARTED_REG], 1u);
    // The running counts and their maxima, stored per instruction.
    EXPECT_EQ(a_->schedMore[SCM_SCHED_SNAP_LIVE_REGS], 6u);
    EXPECT_EQ(b_->schedMore[SCM_SCHED_SNAP_MAX_LIVE_REGS], 7u);
    EXPECT_EQ(c_->schedMore[SCM_SCHED_SNAP_LIVE_REGS], 5u);
    EXPECT_EQ(c_->schedMore[SCM_SCHED_SNAP_MAX_LIVE_REGS], 7u);
    EXPECT_EQ(c_->schedMore[SCM_SCHED_SNAP_LIVE_CHANNELS], 0u);
    EXPECT_EQ(c_->sched[SCM_SCHED_CYCLE], 9u);
    EXPECT_EQ(dag_->nodes[nodeOf(c_)].order, 2u);

    for (const MIR_INST_EXC* pInst : {c_, b_, a_}) {
        unschedule(nodeOf(pInst));
        EXPECT_EQ(state(), before.back()) << "after taking back node " << nodeOf(pInst);
        before.pop_back();
    }
}

// A reader repeated over two channels whose only last use is its second position (channel 1
// of what the producer wrote) ends the producer's value there, and taking it back revives it.
TEST_F(IpsLiveRegistersTest, ALastUseAtALaterRepeatPositionEndsItsProducer) {
    a_ = op(EU_FMOV, gpr(r0), {imm(1)}, 1);
    c_ = op(EU_FMOV, gpr(r2), {gpr(r0)}, 1);
    buildIps(4);
    firstDef(a_, 0x3);
    firstDef(c_, 0x3);
    lastUses(c_, 0x1u << 8);
    ASSERT_EQ(scmComputeGENKILLSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 1), SCM_STATUS_SUCCESS);
    ASSERT_EQ(a_->sched[SCM_SCHED_LIVE_DEF_COUNT], 2u);
    schedule(nodeOf(a_));
    const LiveState before = state();
    schedule(nodeOf(c_));
    EXPECT_EQ(a_->sched[SCM_SCHED_KILL_COUNT], 1u);
    EXPECT_EQ(a_->sched[SCM_SCHED_LIVE_DEF_COUNT], 1u);
    unschedule(nodeOf(c_));
    EXPECT_EQ(state(), before);
}

// The scheduler keeps its root queries until the live bits change for good: scheduling and
// taking back a node move the epoch on, a query (which puts its changes back) and a node
// that changes no bit do not.
TEST_F(IpsLiveRegistersTest, TheLiveEpochMovesOnWhenALiveBitChangesForGood) {
    twoValuesEndedByOneReader();
    ASSERT_EQ(scmComputeGENKILLSetIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 1), SCM_STATUS_SUCCESS);
    const uint32_t start = dag_->liveEpoch;
    EXPECT_EQ(query(a_, nullptr, nullptr), 1);
    EXPECT_EQ(dag_->liveEpoch, start) << "a query";
    schedule(nodeOf(a_));
    const uint32_t scheduled = dag_->liveEpoch;
    EXPECT_NE(scheduled, start) << "scheduling a";
    unschedule(nodeOf(a_));
    EXPECT_NE(dag_->liveEpoch, scheduled) << "taking a back";
    ASSERT_EQ(dag_->liveBits[0], 0u);

    dag_->liveBits[0] = lane(0, 0);
    const uint32_t before = dag_->liveEpoch;
    schedule(nodeOf(a_));
    EXPECT_EQ(dag_->liveEpoch, before) << "a's channel was live already";
}

// In mode 2 the builder asks the tracker which instructions start and end tracked ranges:
// a start after an end is ordered after it. r0 is made, ended, then r1 made.
class ModeTwoRangesTest : public IpsLiveRegistersTest {
protected:
    void build(bool tracked) {
        a_ = op(EU_FMOV, gpr(r0), {imm(1)});
        c_ = op(EU_FMOV, gpr(r2), {gpr(r0)});
        b_ = op(EU_FMOV, gpr(r1), {imm(2)});
        prepareIps(2);
        if (tracked) {
            track(a_, r0, 0, 0);
            track(b_, r1, 1, 0);
        }
        // As the first pass leaves it: its groups counted, its live bits freed.
        dag_->regCount = tracked ? 2 : 0;
        ASSERT_EQ(scmBuildDagIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        ASSERT_EQ(dag_->liveBits, nullptr);
    }
};

TEST_F(ModeTwoRangesTest, ATrackedRangeStartedAfterOneEndedIsOrderedAfterIt) {
    build(true);
    const DAG_EDGE_EXC_tag* pEdge = dag_->nodes[nodeOf(b_)].predEdges;
    ASSERT_NE(pEdge, nullptr);
    EXPECT_EQ(pEdge->fromNode, nodeOf(c_));
    EXPECT_EQ(pEdge->kind, SCM_CONFLICT_SEQUENCING);
    EXPECT_EQ(pEdge->regType, static_cast<uint32_t>(CONFLICT_REG_ORDER));
    EXPECT_EQ(pEdge->nextPred, nullptr);
}

TEST_F(ModeTwoRangesTest, UntrackedRegistersAreLeftFree) {
    build(false);
    EXPECT_EQ(dag_->nodes[nodeOf(b_)].predEdges, nullptr);
}

// The scheduler weighs each root by the registers it would add in the cycle it is chosen:
// once one channel of a register is live, a root that makes another channel of it adds none.
// Three roots each make a tracked value: a (group 0), b (group 0, another channel) and e
// (group 1); a has the longest path below it, then e, then b.
TEST_F(IpsLiveRegistersTest, EachRootIsWeighedAgainstTheRegistersLiveWhenItIsChosen) {
    a_ = op(EU_FMOV, gpr(r0), {imm(1)});
    b_ = op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* e = op(EU_FMOV, gpr(r3), {imm(3)});
    buildIps(2);
    ASSERT_EQ(scmPreprocessDAGIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    dag_->regCount = 2;
    track(a_, r0, 0, 0);
    track(b_, r1, 0, 1);
    track(e, r3, 1, 0);
    for (MIR_INST_EXC* pInst : {a_, b_, e}) {
        firstDef(pInst, 1);
    }
    dag_->nodes[nodeOf(a_)].maxDelay = 9;
    dag_->nodes[nodeOf(e)].maxDelay = 5;
    dag_->nodes[nodeOf(b_)].maxDelay = 1;

    ASSERT_EQ(scmScheduleBasicBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    std::vector<const MIR_INST_EXC*> order;
    const BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(info(), 0), SCM_BLOCK_FIRST_REAL);
    for (const MIR_INST_EXC* p = pBlock->firstMir; p != nullptr; p = p == pBlock->lastMir ? nullptr : p->nextInst) {
        order.push_back(p);
    }
    // After a, b adds no register (group 0 is live) and goes before e, which adds one.
    EXPECT_EQ(order, (std::vector<const MIR_INST_EXC*>{a_, b_, e}));
    EXPECT_EQ(dag_->liveBits[0], lane(0, 0) | lane(0, 1) | lane(1, 0));
}

TEST_F(IpsLiveRegistersTest, RegistersLiveOnEntryAreMarkedOncePerWeb) {
    twoValuesEndedByOneReader();
    const uint32_t words = (defs().count + 31) / 32;
    uint32_t capacity = 0;
    ASSERT_TRUE(scmAllocateDagArray(&context_, dag_->liveInDefs, capacity, words));
    for (const MIR_INST_EXC* pInst : {a_, b_}) {
        const uint32_t d = scmFindDefForInst_exc(info(), pInst == a_ ? r0 : r1, const_cast<MIR_INST_EXC*>(pInst), 1);
        dag_->liveInDefs[d / 32] |= 1u << (d % 32);
    }
    dag_->regLastDef[2] = NODE_INST_INDEX_tag{7, 3};
    ASSERT_EQ(scmInitLiveObjOfBlockIPS_exc(dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->liveBits[0], lane(0, 0) | lane(1, 0));
    EXPECT_EQ(dag_->regLastDef[0].node, SCM_NONE);
    EXPECT_EQ(dag_->regLastDef[1].node, SCM_NONE);
    EXPECT_EQ(dag_->regLastDef[2].node, 0u);
    EXPECT_EQ(dag_->liveInDefs, nullptr);
}

}  // namespace
}  // namespace ips_live_registers_test
