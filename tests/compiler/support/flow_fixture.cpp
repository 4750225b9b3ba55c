/*
 * Builds small MIR programs and turns them into basic blocks and flow graphs, one routine at a
 * time.
 */
#include "compiler/support/flow_fixture.h"

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"

namespace kqgtest {

void FlowProgramTest::TearDown() {
    // The SSA records are reached through info(), so they go before the base fixture's teardown.
    scmConvertFromSsaGraph_exc(info());
    CompilerTest::TearDown();
}

void FlowProgramTest::buildAll() {
    for (uint32_t r = 0; r < info()->routineCount; ++r) {
        // The flow graph rests on the blocks, so this order is fixed; a failure leaves the later
        // routines unbuilt.
        ASSERT_EQ(scmBuildBasicBlocks_exc(info(), r, 0), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmBuildFlowGraph_exc(info(), r), SCM_STATUS_SUCCESS);
    }
}

MIR_INST_EXC* FlowProgramTest::jump(IrProgram& ir, uint32_t flowKind, uint32_t condCode, uint32_t routine) {
    MIR_INST_EXC* pBranch = ir.mir(EU_IB, routine);
    pBranch->flowKind = flowKind;
    pBranch->condCode = condCode;
    pBranch->src[1].regKind = SCM_KIND_IMMEDIATE;
    return pBranch;
}

void FlowProgramTest::ret(IrProgram& ir, uint32_t routine) { ir.mir(EU_BLR, routine)->flowKind = SCM_FLOW_RETURN; }

void FlowProgramTest::buildIfElse() {
    IrProgram ir(info(), 1);
    ir.mir(EU_FADD);
    MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
    ir.mir(EU_FADD);
    MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pElseArm = ir.mir(EU_FADD);
    MIR_INST_EXC* pJoin = ir.mir(EU_FADD);
    ret(ir);
    // Branches are tied to their targets only now, since the targets did not exist when the jumps
    // were made.
    ir.branch(pIf, pElseArm, SCM_FLOW_IF_COMPARE);
    ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
    ir.finish();
    buildAll();
}

}  // namespace kqgtest
