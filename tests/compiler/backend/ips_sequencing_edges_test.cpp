#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_live_registers.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/ips_sequencing_edges.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/hand_dag_fixture.h"
#include "compiler/support/ips_dag_properties.h"
#include "compiler/support/seed_names.h"

namespace ips_sequencing_edges_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using namespace kqgtest::regs;

constexpr uint32_t kBlock = SCM_BLOCK_FIRST_REAL;

// ---- augmentation of a block written by hand -----------------------------------------------

// A block written by hand, its IPS DAG (mode 1) prepared as the scheduler prepares it and
// then augmented.
class AugmentationTest : public kqgtest::IpsBlockDagTest {
protected:
    void buildAndPrepare() {
        analyseForIps(1);
        scmSetRegisterAllocTypeDefUseOnly_exc(info(), SCM_CLASS_GENERAL);
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, kBlock, dag_, 0);
        ASSERT_EQ(scmBuildDagIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
        scmDagComputeMaxDelaysIPS_exc(0, kBlock, dag_);
        ASSERT_EQ(scmDagComputeTexSamChkInfoIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    }

    uint32_t nodeOf(const MIR_INST_EXC* pInst) const { return pInst->sched[SCM_SCHED_DAG_NODE_NO]; }

    // The web of the value the producer writes to the register.
    uint32_t webOf(MIR_INST_EXC* pProducer, uint32_t reg) {
        const uint32_t d = scmFindDefForInst_exc(info(), reg, pProducer, 1);
        EXPECT_NE(d, SCM_NONE);
        return d == SCM_NONE ? SCM_NONE : def(d).defWeb;
    }

    std::vector<std::pair<uint32_t, uint32_t>> sequencingEdges() const {
        std::vector<std::pair<uint32_t, uint32_t>> edges;
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            for (const DAG_EDGE_EXC_tag* e = dag_->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
                if (e->kind == SCM_CONFLICT_SEQUENCING) {
                    edges.emplace_back(n, e->toNode);
                }
            }
        }
        return edges;
    }

    static uint32_t lastUses(const MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_LAST_USE_MASK]; }
    static uint32_t firstDefs(const MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_FIRST_DEF_MASK]; }
};

TEST_F(AugmentationTest, AWebUsedOnceGetsNoEdgeButItsLastUseBit) {
    MIR_INST_EXC* a = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* b = op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* c = op(EU_FADD, gpr(r2), {gpr(r1), gpr(r0)});
    ASSERT_NO_FATAL_FAILURE(buildAndPrepare());
    ASSERT_EQ(scmAugmentDAGIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(sequencingEdges().empty());
    // r1 is read through source 0 and r0 through source 1, both on channel 0.
    EXPECT_EQ(lastUses(c), 0x3u);
    EXPECT_EQ(firstDefs(a), 0x1u);
    EXPECT_EQ(firstDefs(b), 0x1u);
    EXPECT_EQ(program()->entryLiveWebs, 0u);
    EXPECT_NE(dag_->liveInDefs, nullptr);
}

TEST_F(AugmentationTest, OfTwoUsesOfEqualDelayTheOneReachedFromTheOtherIsTheLast) {
    MIR_INST_EXC* a = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* b = op(EU_FADD, gpr(r1), {gpr(r0), imm(2)});
    MIR_INST_EXC* c = op(EU_FMUL, gpr(r1), {gpr(r0), imm(3)});  // after b: both write r1
    op(EU_FADD, gpr(r2), {gpr(r1), imm(4)});
    ASSERT_NO_FATAL_FAILURE(buildAndPrepare());
    ASSERT_TRUE(scmDagNodeReaches(dag_, nodeOf(b), nodeOf(c)));
    ASSERT_EQ(dag_->nodes[nodeOf(b)].maxDelay, dag_->nodes[nodeOf(c)].maxDelay);
    uint32_t usage = SCM_NONE;
    MIR_INST_EXC* pInst = nullptr;
    uint32_t node = SCM_NONE;
    const uint32_t web = webOf(a, r0);
    EXPECT_EQ(scmSelectTheBestLastUsageIPS_exc(0, kBlock, dag_, web, &usage, &pInst, &node), nodeOf(c));
    EXPECT_EQ(node, nodeOf(c));
    EXPECT_EQ(pInst, c);
    ASSERT_LT(usage, uses().count);
    EXPECT_EQ(uses().usages[usage].useInst, c);
    // b's use already comes first: the edge is refused and nothing is added.
    ASSERT_EQ(scmAugmentDAGIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(sequencingEdges().empty());
    EXPECT_EQ(lastUses(c) & 0x1u, 0x1u);
    EXPECT_EQ(lastUses(b) & 0x1u, 0u);
}

TEST_F(AugmentationTest, TheOtherUsesOfADyingValueAreOrderedBeforeItsLastUse) {
    MIR_INST_EXC* a = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* b = op(EU_FADD, gpr(r1), {gpr(r0), imm(2)});
    MIR_INST_EXC* c = op(EU_FMUL, gpr(r2), {gpr(r0), imm(3)});
    op(EU_FADD, gpr(r3), {gpr(r1), gpr(r2)});
    ASSERT_NO_FATAL_FAILURE(buildAndPrepare());
    ASSERT_FALSE(scmDagNodeReaches(dag_, nodeOf(b), nodeOf(c)) || scmDagNodeReaches(dag_, nodeOf(c), nodeOf(b)));
    uint32_t usage = SCM_NONE;
    MIR_INST_EXC* pLast = nullptr;
    uint32_t last = SCM_NONE;
    scmSelectTheBestLastUsageIPS_exc(0, kBlock, dag_, webOf(a, r0), &usage, &pLast, &last);
    ASSERT_TRUE(last == nodeOf(b) || last == nodeOf(c));
    const uint32_t other = last == nodeOf(b) ? nodeOf(c) : nodeOf(b);
    ASSERT_EQ(scmAugmentDAGIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(sequencingEdges(), (std::vector<std::pair<uint32_t, uint32_t>>{{other, last}}));
    EXPECT_TRUE(scmDagNodeReaches(dag_, other, last));
    EXPECT_EQ(dag_->nodes[last].pendingPreds, 2u);  // a's value and the sequencing edge
    EXPECT_EQ(lastUses(pLast) & 0x1u, 0x1u);
    EXPECT_EQ(lastUses(dag_->nodes[other].insts[0]) & 0x1u, 0u);
}

TEST_F(AugmentationTest, GroupedWebsAreCountedAndInvertTheToggle) {
    MIR_INST_EXC* a = op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FADD, gpr(r1), {gpr(r0), imm(2)});
    ASSERT_NO_FATAL_FAILURE(buildAndPrepare());
    const uint32_t web = webOf(a, r0);
    DEFINITION_EXC& first = def(webs().webs[web].firstDef);
    first.defFlags |= SCM_DEF_GROUPED;
    first.groupKey = 5;
    dag_->rescheduleToggle = 0;
    ASSERT_EQ(scmAugmentDAGIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->regCount, 6u);
    EXPECT_EQ(webs().webs[web].webNode, 5u);
    EXPECT_EQ(dag_->rescheduleToggle, 1);
    scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, kBlock, dag_, 1);
    ASSERT_EQ(scmBuildDagIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmAugmentDAGIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->rescheduleToggle, 0);  // the second build of the block
}

// Which of two webs met after an ungrouped one are grouped (kNoGroup: not grouped), and
// what the augmentation then gives: the register count and the toggle's new value.
constexpr uint32_t kNoGroup = SCM_NONE;
struct GroupedWebsRow {
    const char* what;
    uint32_t groupOfB;
    uint32_t groupOfC;
    uint32_t regCount;
    int toggle;
};

const GroupedWebsRow kGroupedWebsRows[] = {
    {"none grouped", kNoGroup, kNoGroup, 0, 0},
    {"the first grouped", 3, kNoGroup, 4, 1},
    {"the second grouped", kNoGroup, 6, 7, 1},
    {"both grouped", 3, 6, 7, 1},
    {"both grouped the larger key first", 6, 3, 7, 1},
};

class GroupedWebsTest : public AugmentationTest, public ::testing::WithParamInterface<GroupedWebsRow> {};

TEST_P(GroupedWebsTest, EveryGroupedWebTakesItsGroupWhateverWebsAreMetBeforeIt) {
    const GroupedWebsRow& row = GetParam();
    MIR_INST_EXC* a = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* b = op(EU_FADD, gpr(r1), {gpr(r0), imm(2)});
    MIR_INST_EXC* c = op(EU_FMUL, gpr(r2), {gpr(r1), gpr(r0)});
    op(EU_FADD, gpr(r3), {gpr(r2), gpr(r1)});
    ASSERT_NO_FATAL_FAILURE(buildAndPrepare());
    const uint32_t websMet[3] = {webOf(a, r0), webOf(b, r1), webOf(c, r2)};
    const uint32_t groups[3] = {kNoGroup, row.groupOfB, row.groupOfC};
    uint32_t nodesBefore[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        DEFINITION_EXC& first = def(webs().webs[websMet[i]].firstDef);
        if (groups[i] != kNoGroup) {
            first.defFlags |= SCM_DEF_GROUPED;
            first.groupKey = static_cast<uint16_t>(groups[i]);
        }
        nodesBefore[i] = webs().webs[websMet[i]].webNode;
    }
    dag_->rescheduleToggle = 0;
    ASSERT_EQ(scmAugmentDAGIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->regCount, row.regCount);
    EXPECT_EQ(dag_->rescheduleToggle, row.toggle);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(webs().webs[websMet[i]].webNode, groups[i] != kNoGroup ? groups[i] : nodesBefore[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, GroupedWebsTest, ::testing::ValuesIn(kGroupedWebsRows),
                         kqgtest::nameOfWhat<GroupedWebsRow>);

// ---- pressure edges on hand-made DAGs ------------------------------------------------------------

class PressureEdgeTest : public kqgtest::HandDagTest {
protected:
    void reachSets() { ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS); }

    void onList(uint32_t* pHeads, uint32_t DAG_NODE_EXC_tag::*next, std::initializer_list<uint32_t> nodes) {
        for (uint32_t b = 0; b < SCM_DAG_BUCKETS; ++b) {
            pHeads[b] = SCM_NONE;
        }
        for (uint32_t n : nodes) {
            uint32_t* pLink = &pHeads[n % SCM_DAG_BUCKETS];
            while (*pLink != SCM_NONE) {
                pLink = &(dag_->nodes[*pLink].*next);
            }
            *pLink = n;
            dag_->nodes[n].*next = SCM_NONE;
        }
    }
    void shrinkers(std::initializer_list<uint32_t> nodes) {
        onList(dag_->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker, nodes);
    }
    void definers(std::initializer_list<uint32_t> nodes) {
        onList(dag_->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner, nodes);
    }

    // Live registers, each last defined by the node given (SCM_NONE: live on entry).
    void liveRegisters(const std::vector<uint32_t>& lastDefs) {
        dag_->regCount = static_cast<uint32_t>(lastDefs.size());
        uint32_t capacity = 0;
        const uint32_t words = (4 * dag_->regCount + 31) / 32;
        ASSERT_TRUE(scmAllocateDagArray(info()->compilerInfo, dag_->liveBits, capacity, words));
        ASSERT_TRUE(scmAllocateDagArray(info()->compilerInfo, dag_->regLastDef, capacity, dag_->regCount));
        for (uint32_t r = 0; r < dag_->regCount; ++r) {
            dag_->liveBits[r / 8] |= 1u << (4 * (r % 8) + r % 4);
            dag_->regLastDef[r] = NODE_INST_INDEX_tag{lastDefs[r], 0};
        }
    }

    std::vector<std::pair<uint32_t, uint32_t>> listed(const NODE_INST_INDEX_tag* pList, uint32_t count) const {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t i = 0; i < count; ++i) {
            pairs.emplace_back(pList[i].node, pList[i].slot);
        }
        return pairs;
    }
    std::vector<std::pair<uint32_t, uint32_t>> cheap() const {
        return listed(dag_->edgeCandidates, dag_->edgeCandidateCount);
    }
    std::vector<std::pair<uint32_t, uint32_t>> costly() const {
        return listed(dag_->costlyEdgeCandidates, dag_->costlyEdgeCount);
    }

    // Four nodes, 0 -> 1 the only edge.
    void fourNodes() {
        for (int i = 0; i < 4; ++i) {
            node({EU_FADD});
        }
        edge(0, 1);
        finish();
        reachSets();
    }
};

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(PressureEdgeTest, APairOrderedEitherWayIsNeverListed) {
    fourNodes();
    shrinkers({1, 2});
    definers({0, 3});
    dag_->nodes[2].sequencedCount = 0;
    ASSERT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(cheap(), (Pairs{{1, 3}, {2, 0}, {2, 3}}));
    // A shrinker already sequenced once offers nothing more by the node form.
    dag_->nodes[2].sequencedCount = 1;
    ASSERT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(cheap(), (Pairs{{1, 3}}));
    // By registers: the registers' last definers, the one live on entry left out, the
    // sequenced shrinker included; itself and its predecessor never.
    ASSERT_NO_FATAL_FAILURE(liveRegisters({0, 3, SCM_NONE, 1}));
    shrinkers({1});
    ASSERT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(cheap(), (Pairs{{1, 3}}));
    shrinkers({2});
    ASSERT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(cheap(), (Pairs{{2, 0}, {2, 3}, {2, 1}}));
    EXPECT_TRUE(costly().empty());
}

TEST_F(PressureEdgeTest, TheLastNodesBucketIsSearched) {
    fourNodes();
    shrinkers({3});
    definers({2});
    ASSERT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(cheap(), (Pairs{{3, 2}}));
    shrinkers({2});
    definers({3});
    ASSERT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(cheap(), (Pairs{{2, 3}}));
}

TEST_F(PressureEdgeTest, NodesPastTheBucketCountShareTheBucketsInListOrder) {
    const uint32_t nodes = SCM_DAG_BUCKETS + 3;
    for (uint32_t i = 0; i < nodes; ++i) {
        node({EU_FADD});
    }
    finish();
    reachSets();
    const uint32_t a = SCM_DAG_BUCKETS + 1;  // bucket 1
    const uint32_t b = SCM_DAG_BUCKETS + 2;  // bucket 2, after node 2
    shrinkers({1, b});
    definers({2, b, a});
    ASSERT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(cheap(), (Pairs{{1, a}, {1, 2}, {1, b}, {b, a}, {b, 2}}));
}

TEST_F(PressureEdgeTest, APairThatLengthensTheDRChainIsCostly) {
    struct Case {
        uint32_t b, c, d, f, n;
        bool endsInCheck;
        bool costly;
    };
    // b: the from node's drPassOut; c: the to node's pass; d: its maxDRPassInPath; f: its
    // checkDepth; n: the block's drPassCount.
    const Case cases[] = {
        {2, 0, 1, 0, 2, false, true},   // the to node's path ends before b, b is the last pass
        {2, 0, 1, 0, 3, false, false},  // a later pass is left: nothing lengthens
        {1, 1, 1, 0, 1, false, false},  // the to node already issues in b
        {2, 0, 2, 0, 2, false, false},  // its path reaches b already
        {1, 0, 2, 1, 2, true, true},    // a check below it, its path ends in a check
        {1, 0, 2, 1, 2, false, false},  // ... or not, and d = b + f
        {1, 0, 1, 2, 2, false, false},  // n < b + d - c fails
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "b " << k.b << " c " << k.c << " d " << k.d << " f " << k.f << " n "
                                          << k.n << (k.endsInCheck ? " ends in a check" : ""));
        restart();
        node({EU_FADD});
        node({EU_FADD});
        finish();
        dag_->drPassCount = k.n;
        dag_->nodes[0].drPassOut = k.b;
        DAG_NODE_EXC_tag& to = dag_->nodes[1];
        to.drPassOut = k.c;
        to.maxDRPassInPath = static_cast<int32_t>(k.d);
        to.checkDepth = k.f;
        to.drFlags = k.endsInCheck ? SCM_NODE_DR_PATH_ENDS_IN_CHECK : 0;
        ASSERT_EQ(scmAddLegalEdgeToCandidateListIPS_exc(dag_, 0, 1), SCM_STATUS_SUCCESS);
        const Pairs pair{{0, 1}};
        EXPECT_EQ(costly(), k.costly ? pair : Pairs());
        EXPECT_EQ(cheap(), k.costly ? Pairs() : pair);
    }
}

TEST_F(PressureEdgeTest, TheChoiceTakesTheLowestNetChangeThenTheSlack) {
    // Nodes 0 and 1 free registers; 2 to 5 made them live.
    for (int i = 0; i < 6; ++i) {
        node({EU_FADD});
    }
    finish();
    const int32_t nets[] = {-2, -1, 1, 1, 2, 1};
    const uint32_t delays[] = {10, 10, 5, 20, 0, 10};
    for (uint32_t n = 0; n < 6; ++n) {
        dag_->nodes[n].netLiveChange = nets[n];
        dag_->nodes[n].maxDelay = delays[n];
    }
    inst(5)->repeatNo = 1;
    const auto choose = [&](Pairs pairs, Pairs costlyPairs, int cheapOnly, int hardLimit) {
        dag_->edgeCandidateCount = dag_->costlyEdgeCount = 0;
        for (auto [f, t] : pairs) {
            dag_->drPassCount = 0;
            EXPECT_EQ(scmAddLegalEdgeToCandidateListIPS_exc(dag_, f, t), SCM_STATUS_SUCCESS);
        }
        for (auto [f, t] : costlyPairs) {
            dag_->drPassCount = 2;
            dag_->nodes[f].drPassOut = 2;
            dag_->nodes[t].drPassOut = 0;
            dag_->nodes[t].maxDRPassInPath = 1;
            EXPECT_EQ(scmAddLegalEdgeToCandidateListIPS_exc(dag_, f, t), SCM_STATUS_SUCCESS);
            dag_->nodes[f].drPassOut = 0;
        }
        const NODE_INST_INDEX_tag chosen = scmSelectTheBestSequenceEdgeIPS_exc(dag_, cheapOnly, hardLimit);
        return std::make_pair(chosen.node, chosen.slot);
    };
    using P = std::pair<uint32_t, uint32_t>;
    const P none{SCM_NONE, SCM_NONE};
    // Net -1 beats net 0; of equal net the later pair wins when its slack is not positive.
    EXPECT_EQ(choose({{1, 2}, {0, 2}}, {}, 0, 0), (P{0, 2}));
    EXPECT_EQ(choose({{0, 2}, {0, 5}}, {}, 0, 0), (P{0, 2}));  // slack 0 but 5 repeats: first stays
    EXPECT_EQ(choose({{0, 3}, {0, 2}}, {}, 0, 0), (P{0, 2}));  // the first had slack 10: replaced
    EXPECT_EQ(choose({{0, 2}, {0, 3}}, {}, 0, 0), (P{0, 2}));  // positive slack needs a lower net
    // The costly list only when the cheap one has no winner, never when cheap only.
    ASSERT_EQ(choose({}, {{0, 2}}, 0, 0), (P{0, 2}));
    EXPECT_EQ(costly(), (Pairs{{0, 2}}));
    EXPECT_EQ(choose({}, {{0, 2}}, 1, 0), none);
    EXPECT_EQ(choose({{1, 4}}, {{0, 2}}, 0, 0), (P{1, 4}));
    // Refusals: alpha work when cheap only, checks at the hard limit.
    dag_->nodes[2].drFlags = SCM_NODE_DR_ALPHA;
    EXPECT_EQ(choose({{0, 2}}, {}, 1, 0), none);
    EXPECT_EQ(choose({{0, 2}}, {}, 0, 0), (P{0, 2}));
    dag_->nodes[2].drFlags = SCM_NODE_DR_HOLDS_CHECK;
    dag_->nodes[3].insts[0]->opcodeWord = EU_ITML;
    EXPECT_EQ(choose({{0, 2}, {0, 3}}, {}, 0, 1), none);
    EXPECT_EQ(choose({{0, 2}, {0, 3}}, {}, 0, 0), (P{0, 2}));
}

// The backtrack over the hard limit: forty registers live, the limit 32.
class BacktrackTest : public PressureEdgeTest {
protected:
    void overTheLimit(uint8_t toFlags) {
        fourNodes();
        std::vector<uint32_t> lastDefs(40, SCM_NONE);  // live on entry
        lastDefs[7] = 3;
        ASSERT_NO_FATAL_FAILURE(liveRegisters(lastDefs));
        shrinkers({2});
        definers({3});
        dag_->nodes[2].netLiveChange = -1;
        dag_->nodes[3].netLiveChange = 1;
        dag_->nodes[3].drFlags = toFlags;
        dag_->nodes[3].state |= SCM_DAG_NODE_SCHEDULED;
        dag_->scheduleMode = 1;
        dag_->liveRegs = 40;
    }
};

TEST_F(BacktrackTest, NoBacktrackWhenEveryCandidateIsRefused) {
    ASSERT_NO_FATAL_FAILURE(overTheLimit(SCM_NODE_DR_HOLDS_CHECK));
    int backtracked = -1;
    ASSERT_EQ(scmBackTrackToHandleCRFPressureIPS_exc(0, kBlock, dag_, &backtracked), SCM_STATUS_SUCCESS);
    EXPECT_EQ(backtracked, 0);
    EXPECT_EQ(dag_->pressureLimit, 32u);
    EXPECT_EQ(cheap(), (Pairs{{2, 3}}));
    EXPECT_EQ(findEdge(2, 3), nullptr);
    EXPECT_EQ(dag_->nodes[2].sequencedCount, 0);
}

TEST_F(BacktrackTest, TheChosenEdgeGoesToTheUndoFirst) {
    ASSERT_NO_FATAL_FAILURE(overTheLimit(0));
    const NODE_INST_INDEX_tag chosen = [&] {
        EXPECT_EQ(scmSearchLegalSequencingEdgesIPS_exc(dag_, 1), SCM_STATUS_SUCCESS);
        return scmSelectTheBestSequenceEdgeIPS_exc(dag_, 0, 1);
    }();
    EXPECT_EQ(chosen.node, 2u);
    EXPECT_EQ(chosen.slot, 3u);
    // The edge goes in only once the schedule is undone back to node 3; while the undo is
    // not built it answers so and nothing is inserted.
    int backtracked = -1;
    const int status = scmBackTrackToHandleCRFPressureIPS_exc(0, kBlock, dag_, &backtracked);
    if (status == SCM_STATUS_SUCCESS) {
        EXPECT_EQ(backtracked, 1);
        EXPECT_NE(findEdge(2, 3), nullptr);
        EXPECT_EQ(dag_->nodes[2].sequencedCount, 1);
    } else {
        EXPECT_EQ(status, SCM_STATUS_INVALID);
        EXPECT_EQ(backtracked, 0);
        EXPECT_EQ(findEdge(2, 3), nullptr);
        EXPECT_EQ(dag_->nodes[2].sequencedCount, 0);
    }
}

TEST_F(BacktrackTest, NothingIsDoneUnderTheLimitInTheFirstPassOfATrackedBlock) {
    ASSERT_NO_FATAL_FAILURE(overTheLimit(0));
    dag_->regCount = 20;  // twenty live: under the limit
    dag_->rescheduleToggle = 1;
    int backtracked = -1;
    ASSERT_EQ(scmBackTrackToHandleCRFPressureIPS_exc(0, kBlock, dag_, &backtracked), SCM_STATUS_SUCCESS);
    EXPECT_EQ(backtracked, 0);
    EXPECT_TRUE(cheap().empty());
    // Nor at or below the entry pressure in the second pass.
    dag_->scheduleMode = 2;
    dag_->pressureBase = 40;
    ASSERT_EQ(scmBackTrackToHandleCRFPressureIPS_exc(0, kBlock, dag_, &backtracked), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(cheap().empty());
}

// Which registers count as live against the limit of 32: a register once, whatever channels
// of it are live, and only the block's registers, though the last word of live bits has room
// for more.
struct LiveCountCase {
    const char* what;
    uint32_t regCount;
    uint32_t liveRegisters;  // registers 0 up to this one live ...
    uint32_t channels;       // ... on these channels
    uint32_t lastWordBits;   // more bits set in the fifth word (registers 32 to 39)
    bool overLimit;
};

class LiveCountTest : public BacktrackTest, public ::testing::WithParamInterface<LiveCountCase> {};

TEST_P(LiveCountTest, TheSearchRunsOnlyAboveTheLimit) {
    const LiveCountCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(overTheLimit(0));
    dag_->regCount = c.regCount;
    for (uint32_t w = 0; w < (4 * 40 + 31) / 32; ++w) {
        dag_->liveBits[w] = 0;
    }
    for (uint32_t r = 0; r < c.liveRegisters; ++r) {
        dag_->liveBits[r / 8] |= c.channels << (4 * (r % 8));
    }
    dag_->liveBits[4] |= c.lastWordBits;
    dag_->rescheduleToggle = 1;  // under the limit the first pass stops before the search
    int backtracked = -1;
    ASSERT_EQ(scmBackTrackToHandleCRFPressureIPS_exc(0, kBlock, dag_, &backtracked), SCM_STATUS_SUCCESS);
    EXPECT_EQ(!cheap().empty(), c.overLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, LiveCountTest,
    ::testing::Values(LiveCountCase{"thirty three on their first channel", 40, 33, 0x1, 0, true},
                      LiveCountCase{"thirty three on their last channel", 40, 33, 0x8, 0, true},
                      LiveCountCase{"thirty two on every channel", 40, 32, 0xF, 0, false},
                      LiveCountCase{"thirty two and the last register", 37, 32, 0x1, 0x4u << 16, true},
                      LiveCountCase{"thirty two and bits past the last register", 37, 32, 0x1, 0xFFFu << 20, false}),
    kqgtest::nameOfWhat<LiveCountCase>);

// ---- the DAG after a sequencing edge ---------------------------------------------------------------

TEST_F(PressureEdgeTest, ASequencingEdgeBringsReachPassesAndDelaysUpToDate) {
    // 0 (a check, pass 0) -> 1 (waits, pass 1); 2 -> 3 (latency 7) on their own, pass 0.
    node({EU_ITML});
    node({EU_FADD});
    node({EU_FADD});
    node({EU_FADD});
    edge(0, 1, SCM_CONFLICT_RAW, 0);
    edge(2, 3, SCM_CONFLICT_RAW, 7);
    finish();
    scmSetMirFlag(inst(1), SCM_MIRF_CHECK_READ, true);
    inst(1)->sched[SCM_SCHED_DR_PASS] = 1;
    inst(0)->sched[SCM_SCHED_DR_PASS] = 1;
    for (uint32_t n = 0; n < 4; ++n) {
        uint32_t out = 0;
        scmUpdateWholeNodeInfoIPS_exc(dag_, n, 1, 1, &out);
    }
    dag_->drPassCount = 1;
    reachSets();
    scmDagComputeMaxDelaysIPS_exc(0, kBlock, dag_);
    ASSERT_EQ(scmDagComputeTexSamChkInfoIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodes[2].drPassOut, 0u);
    // The waiting node 1 before 2: 2 and 3 move to pass 1 behind it, 1 reaches them and
    // the check's delay grows by 2's path.
    const DAG_CONFLICT_EXC_tag seq{1, 0, 2, 0, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER};
    EDGE_OPTION_CODE_tag option = EDGE_OPTION_NONE;
    int drChanged = -1;
    ASSERT_EQ(scmAddEdgeToDAGIPS_exc(dag_, 1, 2, &seq, &drChanged, 1, &option), SCM_STATUS_SUCCESS);
    EXPECT_EQ(option, EDGE_OPTION_NEW);
    EXPECT_EQ(drChanged, 1);
    EXPECT_EQ(dag_->nodes[2].drPassOut, 1u);
    EXPECT_EQ(dag_->nodes[3].drPassOut, 1u);
    EXPECT_TRUE(scmDagNodeReaches(dag_, 0, 3));
    EXPECT_TRUE(scmDagNodeReaches(dag_, 1, 2));
    EXPECT_EQ(dag_->nodes[1].maxDelay, 7u);
    EXPECT_EQ(dag_->nodes[0].maxDelay, 7u + SCM_CHECK_DELAY);
    EXPECT_EQ(roots(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(dag_->nodes[0].maxDRPassInPath, 1);
}

// ---- the property on random blocks -----------------------------------------------------------------

class RandomSequencingTest : public kqgtest::RandomBlockDagTest {};

TEST_P(RandomSequencingTest, EverySequencingEdgeKeepsTheDagAcyclicAndItsDataRight) {
    const uint32_t seed = GetParam();
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(seed, 16));
    forEachBuiltIpsDag([&](uint32_t r, uint32_t b, DAG_tag* pDag) {
        EXPECT_EQ(kqgtest::ipsSequencingFaults(pDag, r, b, seed * 100 + b, 12), "") << "routine " << r << " block "
                                                                                  << b;
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSequencingTest, ::testing::Range(1u, 41u), kqgtest::seedName);

}  // namespace
}  // namespace ips_sequencing_edges_test
