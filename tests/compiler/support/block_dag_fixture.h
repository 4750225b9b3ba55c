#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_registers.h"

namespace kqgtest {

// A one-routine program written instruction by instruction, its data-flow tables and the DAG
// of a block. The DAG's pools, and the arrays a build leaves to its client, go at the end.
class BlockDagTest : public DataflowTablesTest {
protected:
    static constexpr uint32_t kNullKind = 9;  // an operand that names no register

    void SetUp() override {
        DataflowTablesTest::SetUp();
        ir_ = std::make_unique<IrProgram>(info(), 1);
    }

    void TearDown() override {
        if (dag_ != nullptr) {
            scmFreeCompilerMemory_exc(&context_, dag_->passPlainNodes);
            scmFreeCompilerMemory_exc(&context_, dag_->passWaitingNodes);
            scmFreeCompilerMemory_exc(&context_, dag_->reachMatrix);
            scmDeallocateDag_exc(dag_);
        }
        ir_.reset();
        DataflowTablesTest::TearDown();
    }

    // An instruction of the current block.
    MIR_INST_EXC* op(uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs, uint32_t repeat = 0) {
        return emit(*ir_, word, dst, srcs, repeat);
    }
    // One that touches no register.
    MIR_INST_EXC* bare(uint32_t word) { return emit(*ir_, word, {kNullKind, 0}, {}); }

    // The tables of every class, then the DAG's pools.
    void analyse() {
        ir_->finish();
        buildFlow();
        ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmAllocateDag_exc(info()), SCM_STATUS_SUCCESS);
        dag_ = program()->dag;
    }

    int build(uint32_t block = SCM_BLOCK_FIRST_REAL) { return scmBuildDag_exc(0, block, dag_); }

    // A random program (vectors, predicates, condition codes, samples, branches) written
    // into a program of two routines, and its tables. The first analysis gives the reads
    // that no definition reaches a zero move of their own; the second one's tables hold
    // the moves too.
    void analyseRandomProgram(uint32_t seed, uint32_t statements) {
        RandomMirOptions options;
        options.routines = 2;
        options.statements = statements;
        generateRandomMir(info(), *ir_, seed, options);
        RandomRegisterOptions registers;
        registers.predicatedPercent = 40;
        registers.vectorPercent = 40;
        assignRandomRegisters(info(), seed, registers);
        buildFlow();
        ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    }

    // Calls visit(routine, block) for every block of the program that holds code.
    template <typename F>
    void forEachCodeBlock(F visit) {
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
                if (!routine.blocks[b].removed) {
                    visit(r, b);
                }
            }
        }
    }

    std::unique_ptr<IrProgram> ir_;
    DAG_tag* dag_ = nullptr;
};

// Random programs of two routines (analyseRandomProgram, one seed per parameter) and the
// IPS DAG of each of their blocks.
class RandomBlockDagTest : public BlockDagTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        DataflowTablesTest::SetUp();
        ir_ = std::make_unique<IrProgram>(info(), 2);
    }

    // Calls visit(routine, block, pDag) for every block that holds code with its IPS DAG
    // (mode 1, for the scheduler) built, and frees the block's DAG memory after it.
    template <typename F>
    void forEachBuiltIpsDag(F visit) {
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
        DAG_tag* pDag = scmInitDAGInfoIPS_exc(info(), 1);
        ASSERT_NE(pDag, nullptr);
        pDag->scheduleMode = 1;
        forEachCodeBlock([&](uint32_t r, uint32_t b) {
            ASSERT_EQ(scmBuildDagIPS_exc(r, b, pDag), SCM_STATUS_SUCCESS);
            visit(r, b, pDag);
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(r, b, pDag, 1);
        });
        scmDeallocateDagIPS_exc(pDag);
        scmDestroyCombineInfoSet_exc(info());
    }
};

// A block written by hand and its IPS DAG in place of the basic builder's pools.
class IpsBlockDagTest : public BlockDagTest {
protected:
    void TearDown() override {
        if (dag_ != nullptr) {
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 0);
            scmDeallocateDagIPS_exc(dag_);
            dag_ = nullptr;
        }
        BlockDagTest::TearDown();
    }

    // The data-flow tables, then an empty IPS DAG for the scheduler in the mode given.
    void analyseForIps(int32_t mode = 1) {
        analyse();
        scmDeallocateDag_exc(dag_);
        dag_ = scmInitDAGInfoIPS_exc(info(), 1);
        ASSERT_NE(dag_, nullptr);
        dag_->scheduleMode = mode;
    }
};

}  // namespace kqgtest
