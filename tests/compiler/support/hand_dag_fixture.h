#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace kqgtest {

// An IPS DAG written node by node and edge by edge, over real instructions of one block
// (routine 0, the first real block): for the walks that work on a DAG whatever built it.
//
//   uint32_t a = node({EU_FADD});            // node 0 holding one FADD
//   uint32_t b = node({EU_FMUL, EU_FADD});   // node 1, a group of two
//   edge(a, b, SCM_CONFLICT_RAW, 7);         // with one conflict behind it
//   finish();                                // block list, roots, post order
class HandDagTest : public CompilerTest {
protected:
    explicit HandDagTest(uint32_t forScheduler = 1) : forScheduler_(forScheduler) {}

    void SetUp() override {
        makeProgram(8, 512);
        openDag();
    }

    void TearDown() override {
        closeDag();
        CompilerTest::TearDown();
    }

    // Starts over with a new program and an empty DAG, for tests that run many cases.
    void restart() {
        closeDag();
        restartProgram(8, 512);
        openDag();
    }

    // A node holding fresh instructions of the given words, in issue order, opened and
    // closed as the builders do.
    uint32_t node(std::initializer_list<uint32_t> words) {
        const uint32_t index = dag_->nodeCount;
        scmOpenDagNode(dag_, index, index % SCM_DAG_BUCKETS);
        DAG_NODE_EXC_tag& n = dag_->nodes[index];
        for (uint32_t word : words) {
            MIR_INST_EXC* pInst = ir_->mir(word);
            pInst->sched[SCM_SCHED_DAG_NODE_NO] = pInst->sched[SCM_SCHED_DAG_NODE_NO_SAVED] = index;
            pInst->sched[SCM_SCHED_DAG_NODE_SLOT] = pInst->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED] = n.instCount;
            n.insts[n.instCount++] = pInst;
        }
        EXPECT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_NODES), SCM_STATUS_SUCCESS);
        ++dag_->validNodeCount;
        return index;
    }

    MIR_INST_EXC* inst(uint32_t node, uint32_t slot = 0) { return dag_->nodes[node].insts[slot]; }

    // A new edge from -> to, pushed at the front of both lists as the builders push it,
    // with one conflict behind it.
    DAG_EDGE_EXC_tag* edge(uint32_t from, uint32_t to, uint32_t kind = SCM_CONFLICT_RAW, uint32_t latency = 0,
                           uint32_t regType = CONFLICT_REG_CRF, uint32_t fromSlot = 0, uint32_t toSlot = 0) {
        auto* pEdge = static_cast<DAG_EDGE_EXC_tag*>(scmAllocateFromLookasideList_exc(info(), &dag_->edgePool));
        EXPECT_NE(pEdge, nullptr);
        *pEdge = {from, fromSlot, to, toSlot, latency, latency, kind, 0, regType, 0, SCM_NONE, nullptr, nullptr};
        conflict(pEdge, fromSlot, toSlot, kind, regType, latency);
        pEdge->nextSucc = dag_->nodes[from].succEdges;
        dag_->nodes[from].succEdges = pEdge;
        pEdge->nextPred = dag_->nodes[to].predEdges;
        dag_->nodes[to].predEdges = pEdge;
        ++dag_->nodes[to].pendingPreds;
        return pEdge;
    }

    // One more instruction-level conflict behind the edge (at the front of its list).
    void conflict(DAG_EDGE_EXC_tag* pEdge, uint32_t fromSlot, uint32_t toSlot, uint32_t kind, uint32_t regType,
                  uint32_t latency = 0) {
        dag_->edgeConflicts[dag_->edgeConflictCount] = {pEdge->fromNode, fromSlot, pEdge->toNode, toSlot,
                                                        latency, kind, regType, pEdge->firstConflict};
        pEdge->firstConflict = dag_->edgeConflictCount;
        EXPECT_EQ(scmCountAndGrowDagArray(info()->compilerInfo, dag_->edgeConflicts, dag_->edgeConflictCount,
                                          dag_->edgeConflictCapacity, SCM_DAG_EDGE_CONFLICT_STEP),
                  SCM_STATUS_SUCCESS);
    }

    // The block's list and ends, the roots (nodes without predecessors, in index order) and
    // their copy, and the post-order list.
    void finish() {
        ir_->finish();
        dag_->rootCount = 0;
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            if (dag_->nodes[n].pendingPreds == 0) {
                dag_->roots[dag_->rootCount] = n;
                ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_ROOTS), SCM_STATUS_SUCCESS);
            }
        }
        void* pMemory = nullptr;
        ASSERT_EQ(scmAllocateCompilerMemory_exc(info()->compilerInfo, 4 * (dag_->rootCount + 1), &pMemory),
                  SCM_STATUS_SUCCESS);
        dag_->initialRoots = static_cast<uint32_t*>(pMemory);
        for (uint32_t i = 0; i < dag_->rootCount; ++i) {
            dag_->initialRoots[i] = dag_->roots[i];
        }
        dag_->initialRootCount = dag_->rootCount;
        ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    }

    std::vector<uint32_t> successors(uint32_t node) const {
        std::vector<uint32_t> out;
        for (const DAG_EDGE_EXC_tag* pEdge = dag_->nodes[node].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            out.push_back(pEdge->toNode);
        }
        return out;
    }
    std::vector<uint32_t> predecessors(uint32_t node) const {
        std::vector<uint32_t> out;
        for (const DAG_EDGE_EXC_tag* pEdge = dag_->nodes[node].predEdges; pEdge != nullptr; pEdge = pEdge->nextPred) {
            out.push_back(pEdge->fromNode);
        }
        return out;
    }
    const DAG_EDGE_EXC_tag* findEdge(uint32_t from, uint32_t to) const {
        for (const DAG_EDGE_EXC_tag* pEdge = dag_->nodes[from].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            if (pEdge->toNode == to) {
                return pEdge;
            }
        }
        return nullptr;
    }
    std::vector<uint32_t> roots() const { return {dag_->roots, dag_->roots + dag_->rootCount}; }
    std::vector<uint32_t> initialRoots() const {
        return {dag_->initialRoots, dag_->initialRoots + dag_->initialRootCount};
    }

    void openDag() {
        ir_ = std::make_unique<IrProgram>(info(), 1);
        dag_ = scmInitDAGInfoIPS_exc(info(), forScheduler_);
        ASSERT_NE(dag_, nullptr);
        dag_->scheduleMode = 1;
        std::fill(std::begin(dag_->nodeBuckets), std::end(dag_->nodeBuckets), SCM_NONE);  // as a build starts
    }
    void closeDag() {
        if (dag_ != nullptr) {
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 1);
            scmDeallocateDagIPS_exc(dag_);
            dag_ = nullptr;
        }
        ir_.reset();
    }

    uint32_t forScheduler_;
    std::unique_ptr<IrProgram> ir_;
    DAG_tag* dag_ = nullptr;
};

}  // namespace kqgtest
