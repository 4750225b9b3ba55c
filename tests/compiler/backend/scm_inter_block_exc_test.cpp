#include "compiler/backend/scm_scheduler_exc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/ir_builder.h"

namespace scm_inter_block_exc_test {
namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

class InterBlockTest : public DataflowTablesTest {
protected:
    void TearDown() override {
        if (dag_ != nullptr) {
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, 3, dag_, 1);
            scmDeallocateDagIPS_exc(dag_);
        }
        DataflowTablesTest::TearDown();
    }

    // The DAG of the following block with one root node per reader.
    void nextBlockDag(const std::vector<MIR_INST_EXC*>& readers) {
        dag_ = scmInitDAGInfoIPS_exc(info(), 1);
        ASSERT_NE(dag_, nullptr);
        for (MIR_INST_EXC* pReader : readers) {
            DAG_NODE_EXC_tag& node = dag_->nodes[dag_->nodeCount];
            node = {};
            node.state = SCM_DAG_NODE_VALID;
            node.instCount = 1;
            node.insts[0] = pReader;
            dag_->roots[dag_->rootCount] = dag_->nodeCount;
            ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_NODES), SCM_STATUS_SUCCESS);
            ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_ROOTS), SCM_STATUS_SUCCESS);
        }
    }

    // Blocks 0 and 1 are the routine's entry and exit: the code starts in block 2.
    BASIC_BLOCK& firstBlock() { return program()->routines[0].blocks[2]; }

    DAG_tag* dag_ = nullptr;
};

struct BoundaryCase {
    const char* name;
    uint32_t producer;     // opcode word of the block's producer of r1
    uint32_t unrelated;    // FMOVs of other registers after it
    int32_t tailNop;       // count of a NOP ending the block, -1 none
    uint32_t readReg;      // what the next block's first instruction reads
    int32_t expectedNop;   // count of the NOP ending the block afterwards, -1 none
};

// Six cycles separate the last producer with a latency from the next block's readers: a
// NOP is appended, or the block's last NOP grown, by what is missing. A NOP already at the
// end whose count does not fall short of it by the rule's measure is still grown when the
// producer is nearer than six cycles. Distant producers, a sample's result (waited for by
// its check) and unrelated registers need none.
TEST_F(InterBlockTest, BlockEndIsPaddedToSixCycles) {
    const BoundaryCase cases[] = {
        {"appended", EU_FADD, 0, -1, r1, 6},
        {"grown", EU_FADD, 0, 2, r1, 5},
        {"grownThoughLarge", EU_FADD, 0, 4, r1, 5},
        {"behindTwo", EU_FADD, 2, -1, r1, 4},
        {"distant", EU_FADD, 6, -1, r1, -1},
        {"sample", EU_SAMP, 0, -1, r1, -1},
        {"unrelated", EU_FADD, 0, -1, r2, -1},
    };
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 8);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pProducer = emit(ir, c.producer, gpr(r1), {gpr(r3), gpr(r3)});
        pProducer->sampleMask = 1;
        for (uint32_t k = 0; k < c.unrelated; ++k) {
            emit(ir, EU_FMOV, gpr(scmRegNo(10 + k, 0)), {imm(k)});
        }
        if (c.tailNop >= 0) {
            emit(ir, EU_NOP, {SCM_KIND_NULL, 0}, {imm(static_cast<uint32_t>(c.tailNop))});
        }
        ir.newBlock();
        MIR_INST_EXC* pReader = emit(ir, EU_IADD, gpr(r4), {gpr(c.readReg), imm(1)});
        ir.finish();
        nextBlockDag({pReader});
        const uint32_t before = static_cast<uint32_t>(opcodes().size());
        ASSERT_EQ(scmCheckInterBlockDependency_exc(info(), &firstBlock(), dag_), SCM_STATUS_SUCCESS);
        const MIR_INST_EXC* pLast = firstBlock().lastMir;
        if (c.expectedNop < 0) {
            EXPECT_EQ(opcodes().size(), before);
            EXPECT_TRUE(c.tailNop >= 0 ? pLast->src[0].regNo == static_cast<uint32_t>(c.tailNop)
                                       : pLast->opcodeWord != EU_NOP);
        } else {
            ASSERT_EQ(pLast->opcodeWord, EU_NOP);
            EXPECT_EQ(pLast->src[0].regKind, SCM_KIND_IMMEDIATE);
            EXPECT_EQ(pLast->src[0].regNo, static_cast<uint32_t>(c.expectedNop));
            EXPECT_EQ(pLast->nextInst, pReader);
            EXPECT_EQ(opcodes().size(), before + (c.tailNop < 0 ? 1u : 0u));
        }
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, 3, dag_, 1);
        scmDeallocateDagIPS_exc(dag_);
        dag_ = nullptr;
    }
}

// Without an instruction for the NOP the check reports 0x80000002 and the block stays.
TEST_F(InterBlockTest, NoInstructionForTheNopLeavesTheBlock) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pProducer = emit(ir, EU_FADD, gpr(r1), {gpr(r3), gpr(r3)});
    ir.newBlock();
    MIR_INST_EXC* pReader = emit(ir, EU_IADD, gpr(r4), {gpr(r1), imm(1)});
    ir.finish();
    nextBlockDag({pReader});
    UTIL_SCRATCH_HEAP* pHeap = context_.scratchHeap;
    context_.scratchHeap = nullptr;
    while (scmGetAllocatedElementCount_exc(&info()->mirPool) > scmGetElementCount_exc(&info()->mirPool)) {
        scmGetMirInstFromFree_exc(info());
    }
    EXPECT_EQ(scmCheckInterBlockDependency_exc(info(), &firstBlock(), dag_), SCM_STATUS_OUT_OF_MEMORY);
    context_.scratchHeap = pHeap;
    EXPECT_EQ(firstBlock().lastMir, pProducer);
    EXPECT_EQ(pProducer->nextInst, pReader);
}

struct PairCase {
    const char* name;
    uint32_t earlierWord;
    MirOperand earlierDst;
    MirOperand earlierSrc;
    uint32_t laterWord;
    MirOperand laterDst;
    MirOperand laterSrc;
    int conflict;
    uint32_t kind;
};

// Register by register and channel by channel: the kinds of the pairs.
TEST_F(InterBlockTest, PairsConflictByTheirRegisters) {
    const MirOperand none{SCM_KIND_NULL, 0};
    const PairCase cases[] = {
        {"readAfterWrite", EU_FADD, gpr(r1), gpr(r2), EU_FADD, gpr(r3), gpr(r1), 1, SCM_CONFLICT_RAW},
        {"otherChannel", EU_FADD, gpr(r1), gpr(r2), EU_FADD, gpr(r3), gpr(r1 + 1), 0, 0},
        {"writeAfterWrite", EU_FADD, gpr(r1), gpr(r2), EU_FMOV, gpr(r1), imm(1), 1, SCM_CONFLICT_WAW},
        {"writeAfterRead", EU_FADD, gpr(r3), gpr(r1), EU_FMOV, gpr(r1), imm(1), 1, SCM_CONFLICT_WAR},
        {"transcendentals", EU_RCP, gpr(r1), gpr(r2), EU_RSQ, gpr(r3), gpr(r4), 1, SCM_CONFLICT_WEAK},
        {"emits", EU_EMIT, none, gpr(r2), EU_EMIT, none, gpr(r4), 1, SCM_CONFLICT_WAW},
        {"independent", EU_FADD, gpr(r1), gpr(r2), EU_FADD, gpr(r3), gpr(r4), 0, 0},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 8);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pEarlier = emit(ir, c.earlierWord, c.earlierDst, {c.earlierSrc, c.earlierSrc});
        emit(ir, EU_FMOV, gpr(scmRegNo(30, 0)), {imm(0)});
        MIR_INST_EXC* pLater = emit(ir, c.laterWord, c.laterDst, {c.laterSrc, c.laterSrc});
        ir.finish();
        buildFlow();
        uint32_t kind = 99;
        EXPECT_EQ(scmConflictingInsts_exc(info(), pEarlier, pLater, &kind), c.conflict);
        EXPECT_EQ(kind, c.conflict != 0 ? c.kind : 99u);
    }
}

// The stored data of a store is read only in the channels of its memory mask.
TEST_F(InterBlockTest, MaskedStoreChannelsAreNotRead) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pStore = emit(ir, EU_STT, {SCM_KIND_NULL, 0}, {gpr(r2), gpr(r1)}, 3);
    ir.finish();
    scmSetMirFlagField(pStore, SCM_MIRF_MEMORY_MASK, 4, 0b0101);
    const std::vector<int> expected{0, 1, 0, 1};
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(SKIP_SRC_BY_MASK(pStore, 1, c), expected[c]) << c;
        EXPECT_EQ(SKIP_SRC_BY_MASK(pStore, 2, c), 0) << c;
    }
}

}  // namespace
}  // namespace scm_inter_block_exc_test
