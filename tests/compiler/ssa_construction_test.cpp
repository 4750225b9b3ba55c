#include "compiler/ir/ssa_construction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dominators.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_operands.h"
#include "compiler/support/ssa_reference.h"

namespace {

using kqgtest::IrProgram;
using kqgtest::kCompareAlways;
using kqgtest::kCompareEqual;
using kqgtest::kCompareNotEqual;
using kqgtest::ssaFormHolds;
using Keys = std::vector<uint32_t>;

constexpr uint32_t kVar = scmRegNo(5, 0);       // the variable the hand-built programs follow
constexpr uint32_t kScratch = scmRegNo(40, 0);  // where their reads go

class SsaTest : public kqgtest::FlowProgramTest {
protected:
    BASIC_BLOCK& block(uint32_t r, uint32_t b) { return program()->routines[r].blocks[b]; }

    // Routines 1.. get labels 1.. with the one-target dispatch of plain calls.
    void labelRoutines(IrProgram& ir) {
        ir.routine(0).label = SCM_NONE;
        for (uint32_t r = 1; r < info()->routineCount; ++r) {
            ir.routine(r).label = r;
            ASSERT_EQ(scmSimpleCallInterface_exc(info(), r), 1);
        }
    }

    MIR_INST_EXC* call(IrProgram& ir, uint32_t callee, uint32_t flowKind, uint32_t routine = 0) {
        MIR_INST_EXC* pCall = ir.mir(EU_IBL, routine);
        pCall->flowKind = flowKind;
        pCall->condCode = flowKind == SCM_FLOW_COND_CALL ? kCompareNotEqual : kCompareAlways;
        pCall->callKeys[0] = info()->interfaceBase + callee;
        return pCall;
    }

    static MIR_INST_EXC* write(IrProgram& ir, uint32_t reg, uint32_t routine = 0) {
        MIR_INST_EXC* pInst = ir.mir(EU_FMOV, routine);
        pInst->dst.regNo = reg;
        pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
        return pInst;
    }

    static MIR_INST_EXC* read(IrProgram& ir, uint32_t reg, uint32_t routine = 0) {
        MIR_INST_EXC* pInst = ir.mir(EU_FMOV, routine);
        pInst->dst.regNo = kScratch;
        pInst->src[0].regNo = reg;
        return pInst;
    }

    // A chain of `count` real blocks in routine 0: straight code cut at every instruction.
    void chain(uint32_t count) {
        IrProgram ir(info(), 1);
        for (uint32_t b = 0; b + 1 < count; ++b) {
            scmSetMirFlag(write(ir, kVar), SCM_MIRF_BLOCK_START, true);
        }
        ret(ir);
        ir.finish();
        buildAll();
        ASSERT_EQ(program()->routines[0].blockCount, count);
    }

    const tagPHI_FUNCTION_EXC* phiAt(uint32_t r, uint32_t b, uint32_t reg = kVar) {
        for (const tagPHI_FUNCTION_EXC* p = block(r, b).phiList; p != nullptr; p = p->nextPhi) {
            if (p->phiKind == SCM_KIND_GENERAL && p->phiVariable == reg) {
                return p;
            }
        }
        return nullptr;
    }

    static const PHI_SOURCE_EXC* sourceAt(const tagPHI_FUNCTION_EXC* pPhi, uint32_t position) {
        for (const PHI_SOURCE_EXC* p = pPhi->phiSources; p != nullptr; p = p->nextSource) {
            if (p->predKey == position) {
                return p;
            }
        }
        return nullptr;
    }

    static Keys sortedKeys(const tagPHI_FUNCTION_EXC* pPhi) {
        Keys keys;
        for (const PHI_SOURCE_EXC* p = pPhi->phiSources; p != nullptr; p = p->nextSource) {
            keys.push_back(p->predKey);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

// ---- the Part's cases ----------------------------------------------------------------------------------

// Blocks 2 (if) -> 3 and 4 -> 5 (join, reads the variable, returns); `arms` writes it in
// block 3 only, or in both.
class SsaDiamondTest : public SsaTest {
protected:
    void diamond(bool bothArms) {
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
        then_ = write(ir, kVar);
        MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
        else_ = bothArms ? write(ir, kVar) : read(ir, kScratch);
        join_ = read(ir, kVar);
        ret(ir);
        ir.branch(pIf, else_, SCM_FLOW_IF_COMPARE);
        ir.branch(pElse, join_, SCM_FLOW_ELSE);
        ir.finish();
        buildAll();
        ASSERT_EQ(join_->blockNo, 5u);
        ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(ssaFormHolds(info()));
    }

    MIR_INST_EXC* then_ = nullptr;
    MIR_INST_EXC* else_ = nullptr;
    MIR_INST_EXC* join_ = nullptr;
};

TEST_F(SsaDiamondTest, VariableWrittenInOneBlockGetsNoPhiThoughItsFrontierIsNotEmpty) {
    diamond(false);
    EXPECT_EQ(phiAt(0, 5), nullptr);
    EXPECT_EQ(join_->src[0].ssaHasDef[0], 0);
}

TEST_F(SsaDiamondTest, WritesInBothArmsMeetInAPhiWithOneSourcePerArm) {
    diamond(true);
    const tagPHI_FUNCTION_EXC* pPhi = phiAt(0, 5);
    ASSERT_NE(pPhi, nullptr);
    // A source per definition block and per phi block: the join's own stays without a
    // definition (a loop header's takes the version of its back edge).
    EXPECT_EQ(sortedKeys(pPhi), (Keys{3, 4, 5}));
    EXPECT_EQ(sourceAt(pPhi, 5)->srcHasDef[0], 0u);
    for (const MIR_INST_EXC* pArm : {then_, else_}) {
        const PHI_SOURCE_EXC* pSource = sourceAt(pPhi, pArm->blockNo);
        ASSERT_NE(pSource, nullptr);
        EXPECT_EQ(pSource->srcHasDef[0], 1u);
        EXPECT_EQ(pSource->srcDef[0], pArm);
        EXPECT_EQ(pSource->srcVersion[0], pArm->ssaVersion[0]);
    }
    EXPECT_NE(then_->ssaVersion[0], else_->ssaVersion[0]);
    EXPECT_EQ(join_->src[0].ssaDef[0], pPhi);
    EXPECT_EQ(join_->src[0].ssaDefIsPhi[0], 1);
    EXPECT_EQ(join_->src[0].ssaSrcVersion[0], pPhi->phiVersion[0]);
}

TEST_F(SsaDiamondTest, ReleaseForgetsEveryRecordAndABuildAfterItGivesTheSameForm) {
    diamond(true);
    const uint32_t joinVersion = join_->src[0].ssaSrcVersion[0];
    scmConvertFromSsaGraph_exc(info());
    EXPECT_EQ(block(0, 5).phiList, nullptr);
    EXPECT_EQ(block(0, 2).dominatorChildren, nullptr);
    EXPECT_EQ(scmFindVarAssignInfo_exc(info(), SCM_KIND_GENERAL, kVar), nullptr);
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(ssaFormHolds(info()));
    EXPECT_EQ(join_->src[0].ssaSrcVersion[0], joinVersion);
}

// Main: block 2 writes the variable, block 3 calls routine 1, block 4 reads it, block 5
// returns. Routine 1 writes it and returns.
struct CallCase {
    const char* name;
    uint32_t flowKind;
    bool predicatedCaller;  // the caller is itself called under a predicate
    Keys sources;           // of the phi after the call
};

class CallReturnTest : public SsaTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallReturnTest, PhiAfterTheCallTakesTheCalleeExitAndTheCallerWhenTheCallMayNotHappen) {
    IrProgram ir(info(), 2);
    labelRoutines(ir);
    MIR_INST_EXC* pMainWrite = write(ir, kVar);
    call(ir, 1, GetParam().flowKind);
    MIR_INST_EXC* pRead = read(ir, kVar);
    ret(ir);
    MIR_INST_EXC* pSubWrite = write(ir, kVar, 1);
    ret(ir, 1);
    ir.finish();
    if (GetParam().predicatedCaller) {
        ir.routine(0).flags |= SCM_ROUTINE_PRED_CALLED;
    }
    buildAll();
    ASSERT_EQ(pRead->blockNo, 4u);
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(ssaFormHolds(info()));

    const tagPHI_FUNCTION_EXC* pReturnPhi = phiAt(0, 4);
    ASSERT_NE(pReturnPhi, nullptr);
    EXPECT_EQ(sortedKeys(pReturnPhi), GetParam().sources);
    // Versions are program-wide, in the order renaming meets the definitions: main's
    // write, the phi at the routine's entry (the value from main comes in through it),
    // the routine's write.
    const tagPHI_FUNCTION_EXC* pEntryPhi = phiAt(1, SCM_BLOCK_FIRST_REAL);
    ASSERT_NE(pEntryPhi, nullptr);
    EXPECT_EQ(pMainWrite->ssaVersion[0], 0u);
    EXPECT_EQ(pEntryPhi->phiVersion[0], 1u);
    EXPECT_EQ(pSubWrite->ssaVersion[0], 2u);
    // The read after the call goes through the return phi and the callee's exit phi.
    const tagPHI_FUNCTION_EXC* pExitPhi = phiAt(1, SCM_BLOCK_EXIT);
    ASSERT_NE(pExitPhi, nullptr);
    EXPECT_EQ(pRead->src[0].ssaDef[0], pReturnPhi);
    const PHI_SOURCE_EXC* pFromCallee = sourceAt(pReturnPhi, scmSsaPosition(1, SCM_BLOCK_EXIT));
    ASSERT_NE(pFromCallee, nullptr);
    EXPECT_EQ(pFromCallee->srcDef[0], pExitPhi);
    EXPECT_EQ(pFromCallee->srcVersion[0], pExitPhi->phiVersion[0]);
    EXPECT_EQ(sourceAt(pExitPhi, scmSsaPosition(1, 2))->srcDef[0], pSubWrite);
    // Where the call may not happen, the source at the caller's writing block keeps its value.
    if (GetParam().sources.size() > 1) {
        const PHI_SOURCE_EXC* pSkipped = sourceAt(pReturnPhi, scmSsaPosition(0, 2));
        EXPECT_EQ(pSkipped->srcHasDef[0], 1u);
        EXPECT_EQ(pSkipped->srcDef[0], pMainWrite);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallReturnTest,
                         ::testing::Values(CallCase{"Call", SCM_FLOW_CALL, false, {0x10001}},
                                           CallCase{"ConditionalCall", SCM_FLOW_COND_CALL, false, {2, 3, 4, 5, 0x10001}},
                                           CallCase{"CallFromAPredicatedRoutine", SCM_FLOW_CALL, true,
                                                    {2, 3, 4, 5, 0x10001}}),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; });

// A call through an interface whose two function tables enter routines 1 and 2, which
// both write the variable: the phi after the call takes both exits.
TEST_F(SsaTest, CallThroughAnInterfaceJoinsTheExitsOfEveryRoutineItEnters) {
    IrProgram ir(info(), 3);
    labelRoutines(ir);
    constexpr uint32_t kInterface = 7;
    ASSERT_EQ(scmAllocInterfacesTableEntry_exc(info(), kInterface), 1);
    ASSERT_EQ(scmAllocFunctionTableEntry_exc(info(), 20), 1);
    ASSERT_EQ(scmAllocFunctionBody_exc(info(), 20), 1);
    setDispatchList({19, 20});  // the interface's tables
    info()->interfaces[kInterface] = {};
    info()->interfaces[kInterface].tableCount = 2;
    info()->interfaces[kInterface].firstTable = 19;
    info()->interfaces[kInterface].tableList = 0;
    info()->functionTables[19] = {1, 19, SCM_NONE};
    info()->functionTables[20] = {1, 20, SCM_NONE};
    info()->functionBodies[19] = {1, SCM_NONE};
    info()->functionBodies[20] = {2, SCM_NONE};
    MIR_INST_EXC* pCall = call(ir, 1, SCM_FLOW_CALL);
    pCall->callKeys[0] = kInterface;
    MIR_INST_EXC* pRead = read(ir, kVar);
    ret(ir);
    for (uint32_t r = 1; r < 3; ++r) {
        write(ir, kVar, r);
        ret(ir, r);
    }
    ir.finish();
    buildAll();
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(ssaFormHolds(info()));
    const tagPHI_FUNCTION_EXC* pPhi = phiAt(0, pRead->blockNo);
    ASSERT_NE(pPhi, nullptr);
    EXPECT_EQ(sortedKeys(pPhi), (Keys{0x10001, 0x20001}));
    for (uint32_t r = 1; r < 3; ++r) {
        const PHI_SOURCE_EXC* pSource = sourceAt(pPhi, scmSsaPosition(r, SCM_BLOCK_EXIT));
        EXPECT_EQ(pSource->srcHasDef[0], 1u) << "routine " << r;
        EXPECT_EQ(pSource->srcDef[0], phiAt(r, SCM_BLOCK_EXIT)) << "routine " << r;
    }
}

// A subroutine that reads the variable gets a phi at its first block with a source for
// every block of each caller, the exit block included.
TEST_F(SsaTest, SubroutineThatReadsAVariableGetsAnEntryPhiOverItsCallers) {
    IrProgram ir(info(), 2);
    labelRoutines(ir);
    write(ir, kVar);
    call(ir, 1, SCM_FLOW_CALL);
    call(ir, 1, SCM_FLOW_CALL);
    ret(ir);
    MIR_INST_EXC* pRead = read(ir, kVar, 1);
    ret(ir, 1);
    ir.finish();
    buildAll();
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(ssaFormHolds(info()));
    const tagPHI_FUNCTION_EXC* pEntryPhi = phiAt(1, SCM_BLOCK_FIRST_REAL);
    ASSERT_NE(pEntryPhi, nullptr);
    EXPECT_EQ(sortedKeys(pEntryPhi), (Keys{1, 2, 3, 4, 5}));  // the caller's exit and blocks 2 to 5, once
    EXPECT_EQ(pRead->src[0].ssaDef[0], pEntryPhi);
    EXPECT_EQ(sourceAt(pEntryPhi, 2)->srcHasDef[0], 1u);
}

// Routine 1 writes the variable in block 3 only, under a branch from block 2 to its
// return block 4: the value main gives it comes out unchanged on the other path.
TEST_F(SsaTest, SubroutineThatWritesAVariableOnSomePathsPassesTheIncomingValueOnTheOthers) {
    IrProgram ir(info(), 2);
    labelRoutines(ir);
    MIR_INST_EXC* pMainWrite = write(ir, kVar);
    call(ir, 1, SCM_FLOW_CALL);
    read(ir, kVar);
    ret(ir);
    MIR_INST_EXC* pBranch = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual, 1);
    MIR_INST_EXC* pSubWrite = write(ir, kVar, 1);
    MIR_INST_EXC* pReturn = ir.mir(EU_BLR, 1);
    pReturn->flowKind = SCM_FLOW_RETURN;
    ir.branch(pBranch, pReturn, SCM_FLOW_IF_COMPARE);
    ir.finish();
    buildAll();
    ASSERT_EQ(pReturn->blockNo, 4u);
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(ssaFormHolds(info()));

    const tagPHI_FUNCTION_EXC* pEntryPhi = phiAt(1, SCM_BLOCK_FIRST_REAL);
    ASSERT_NE(pEntryPhi, nullptr);
    EXPECT_EQ(sourceAt(pEntryPhi, scmSsaPosition(0, 2))->srcDef[0], pMainWrite);
    const tagPHI_FUNCTION_EXC* pJoinPhi = phiAt(1, 4);
    ASSERT_NE(pJoinPhi, nullptr);
    EXPECT_EQ(sourceAt(pJoinPhi, scmSsaPosition(1, 3))->srcDef[0], pSubWrite);
    EXPECT_EQ(sourceAt(pJoinPhi, scmSsaPosition(1, 2))->srcDef[0], pEntryPhi);
}

// Two calls of one routine in the two arms of an if: block 3 calls it in the then arm
// and block 4 reads the variable after it; the else arm writes the variable in block 5
// and calls the routine in block 6, and renaming meets that arm first. The read after the
// first call must not see the write of the other arm.
TEST_F(SsaTest, BlockAfterACallIsRenamedUnderItsOwnCall) {
    IrProgram ir(info(), 2);
    labelRoutines(ir);
    MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
    call(ir, 1, SCM_FLOW_CALL);
    MIR_INST_EXC* pRead = read(ir, kVar);
    MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pElseWrite = write(ir, kVar);
    call(ir, 1, SCM_FLOW_CALL);
    MIR_INST_EXC* pJoin = read(ir, kScratch);
    ret(ir);
    write(ir, scmRegNo(6, 0), 1);
    ret(ir, 1);
    ir.branch(pIf, pElseWrite, SCM_FLOW_IF_COMPARE);
    ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
    ir.finish();
    buildAll();
    ASSERT_EQ(pRead->blockNo, 4u);
    ASSERT_EQ(pElseWrite->blockNo, 5u);
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pRead->src[0].ssaHasDef[0], 0);
    EXPECT_TRUE(ssaFormHolds(info()));
}

// ---- limits ---------------------------------------------------------------------------------------------

struct DepthCase {
    const char* name;
    uint32_t exitDepth;  // of the exit block in the dominator tree, block 0 at depth 0
    int status;
};

class RenameDepthTest : public SsaTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(RenameDepthTest, RenamingGivesUpBelowDepth64AndTheReleaseLeavesNothing) {
    chain(GetParam().exitDepth - 1);  // real block k sits at depth k - 1, the exit below the last
    const size_t held = allocator_.liveBlocks();
    EXPECT_EQ(scmConvertToSsaGraph_exc(info()), GetParam().status);
    scmConvertFromSsaGraph_exc(info());
    EXPECT_EQ(allocator_.liveBlocks(), held);
}

INSTANTIATE_TEST_SUITE_P(Depths, RenameDepthTest,
                         ::testing::Values(DepthCase{"Depth64", 64, SCM_STATUS_SUCCESS},
                                           DepthCase{"Depth65", 65, SCM_SSA_NOT_BUILT}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

class BlockLimitTest : public SsaTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BlockLimitTest, PlacementRefusesMoreThan2500Blocks) {
    const uint32_t blocks = GetParam();
    chain(blocks);
    scmInitSSAGraph_exc(info());
    ASSERT_EQ(scmBuildDominatorTree_exc(info(), 0), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmCollectVarAssignInfo_exc(info(), 0), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmComputeDomFrontSet_exc(info(), 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(scmPlacePhiFunction_exc(info()), blocks > SCM_SSA_MAX_BLOCKS ? SCM_SSA_NOT_BUILT : 0);
    if (blocks > SCM_SSA_MAX_BLOCKS) {
        EXPECT_EQ(scmConvertToSsaGraph_exc(info()), SCM_SSA_NOT_BUILT);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockLimitTest, ::testing::Values(2500u, 2501u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Blocks" + std::to_string(info.param);
                         });

// Every allocation of a construction over calls fails once in turn: the result is 1 or
// out of memory, and the release leaves nothing behind.
TEST_F(SsaTest, EveryFailedAllocationIsReportedAndReleased) {
    kqgtest::RandomMirOptions options;
    options.routines = 3;
    options.statements = 6;
    IrProgram ir(info(), options.routines);
    kqgtest::generateRandomMir(info(), ir, 7, options);
    kqgtest::assignRandomOperands(info(), 7, {});
    buildAll();
    const size_t held = allocator_.liveBlocks();
    uint32_t n = 1;
    for (;; ++n) {
        allocator_.failAt(n);
        const int status = scmConvertToSsaGraph_exc(info());
        scmConvertFromSsaGraph_exc(info());
        EXPECT_EQ(allocator_.liveBlocks(), held) << "failure " << n;
        if (status == SCM_STATUS_SUCCESS) {
            break;
        }
        EXPECT_TRUE(status == SCM_SSA_NOT_BUILT || status == SCM_STATUS_OUT_OF_MEMORY) << "failure " << n;
    }
    allocator_.failAt(0);
    EXPECT_GT(n, 20u) << "the construction allocates";
}

// ---- channel rules ----------------------------------------------------------------------------------

// Block 2 first writes every channel of r0 to r3, then the instruction under test writes
// r0 and reads r1, r2 and r3: channels it writes get version 1, channels it reads a
// definition.
struct ChannelCase {
    const char* name;
    uint32_t opcodeWord;
    uint32_t repeatNo;
    std::function<void(MIR_INST_EXC*)> setUp;
    uint32_t written;
    uint32_t read[3];
};

void memoryMask(MIR_INST_EXC* p, uint32_t mask) { scmSetMirFlagField(p, SCM_MIRF_MEMORY_MASK, 4, mask); }
void sourceZeroMask(MIR_INST_EXC* p, uint32_t mask) {
    scmSetMirFlagWord(p, 0, scmMirFlagWord(p, 0) | mask << SCM_MIRF_CHANNEL_MASK);
}
void nothing(MIR_INST_EXC*) {}

const ChannelCase kChannelCases[] = {
    {"Fadd", EU_FADD, 3, nothing, 0xF, {0xF, 0xF, 0}},
    {"FmadReadsThreeSources", EU_FMAD, 1, nothing, 0x3, {0x3, 0x3, 0x3}},
    {"FmacWritesChannel0", EU_FMAC, 3, nothing, 0x1, {0xF, 0xF, 0}},
    {"Imul32WritesTwoReadsOne", EU_IMUL32, 3, nothing, 0x3, {0x1, 0x1, 0}},
    {"SecondMulFormReadsChannel1WhenFlagged", 0x84070500, 1,
     [](MIR_INST_EXC* p) { scmSetMirFlag(p, SCM_MIRF_SECOND_RESULT, true); }, 0x3, {0x3, 0x3, 0}},
    {"SecondMulFormWithoutFlag", 0x84070500, 1, nothing, 0x3, {0x1, 0x1, 0}},
    {"LdtWritesItsLoadMask", EU_LDT, 3,
     [](MIR_INST_EXC* p) {
         memoryMask(p, 0x5);
         sourceZeroMask(p, 0x3);
     },
     0x5, {0x3, 0, 0}},
    {"SampWritesItsSampleMask", EU_SAMP, 3,
     [](MIR_INST_EXC* p) {
         p->sampleMask = 0x9;
         sourceZeroMask(p, 0x7);
     },
     0x9, {0x7, 0, 0}},
    {"SttReadsItsStoreMask", EU_STT, 3,
     [](MIR_INST_EXC* p) {
         memoryMask(p, 0xC);
         sourceZeroMask(p, 0x3);
     },
     0, {0x3, 0xC, 0}},
    {"LdReadsChannel0", EU_LD, 3, nothing, 0xF, {0x1, 0, 0}},
    {"NoReplicationReadsChannel0", EU_FADD, 3,
     [](MIR_INST_EXC* p) { p->src[1].chanSel |= SCM_SRC_NO_REPLICATION; }, 0xF, {0xF, 0x1, 0}},
    {"UnconditionalIbReadsNothing", EU_IB, 0, [](MIR_INST_EXC* p) { p->condCode = kCompareAlways; }, 0, {0, 0, 0}},
    {"ConditionalIbReadsBothSources", EU_IB, 0, [](MIR_INST_EXC* p) { p->condCode = kCompareEqual; }, 0, {0x1, 0x1, 0}},
    {"IndexedOutputWriteDefinesNothing", EU_FMOV, 3,
     [](MIR_INST_EXC* p) {
         scmSetMirFlag(p, SCM_MIRF_INDEXED, true);
         scmSetMirFlag(p, SCM_MIRF_INDEXES_OUTPUTS, true);
     },
     0, {0xF, 0, 0}},
    {"AddressRegisterIsNoVariable", EU_FMOV, 3, [](MIR_INST_EXC* p) { p->dst.regKind = SCM_KIND_FIXED_4; }, 0,
     {0xF, 0, 0}},
};

class ChannelRuleTest : public SsaTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelRuleTest, WrittenAndReadChannelsFollowTheOperation) {
    const ChannelCase& c = GetParam();
    IrProgram ir(info(), 1);
    for (uint32_t r = 0; r < 4; ++r) {
        write(ir, scmRegNo(r, 0))->repeatNo = 3;
    }
    MIR_INST_EXC* pInst = ir.mir(c.opcodeWord);
    pInst->repeatNo = c.repeatNo;
    for (uint32_t j = 0; j < 3; ++j) {
        pInst->src[j].regNo = scmRegNo(j + 1, 0);
    }
    c.setUp(pInst);
    ret(ir);
    ir.finish();
    buildAll();
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    uint32_t written = 0;
    uint32_t read[3] = {};
    for (uint32_t ch = 0; ch < 4; ++ch) {
        written |= (pInst->ssaVersion[ch] == 1) << ch;
        for (uint32_t j = 0; j < 3; ++j) {
            read[j] |= pInst->src[j].ssaHasDef[ch] << ch;
        }
    }
    EXPECT_EQ(written, c.written);
    for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(read[j], c.read[j]) << "source " << j;
    }
    EXPECT_TRUE(ssaFormHolds(info()));
}

INSTANTIATE_TEST_SUITE_P(Operations, ChannelRuleTest, ::testing::ValuesIn(kChannelCases),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

// ITMS stores into an array: its source 2 names the array's reaching definition, the
// version and phi flag in channel 0, node and definition flag in the last channel.
TEST_F(SsaTest, ArrayStoreNamesTheArraysReachingDefinition) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pDef = write(ir, kVar);
    MIR_INST_EXC* pStore = ir.mir(EU_ITMS);
    pStore->dst.regNo = kVar;
    pStore->repeatNo = 2;
    ret(ir);
    ir.finish();
    buildAll();
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    const MIR_SRC_REG& array = pStore->src[2];
    EXPECT_EQ(array.ssaSrcVersion[0], pDef->ssaVersion[0]);
    EXPECT_EQ(array.ssaDefIsPhi[0], 0);
    EXPECT_EQ(array.ssaDef[2], pDef);
    EXPECT_EQ(array.ssaHasDef[2], 1);
}

// ---- variable records -----------------------------------------------------------------------------------

TEST_F(SsaTest, VariableRecordsArePushedAtTheHeadOfTheirBucket) {
    IrProgram ir(info(), 1);
    ir.finish();
    scmInitSSAGraph_exc(info());
    allocator_.failAt(1);
    EXPECT_EQ(scmRecordAssignBlock_exc(info(), 0, 2, SCM_KIND_GENERAL, 5, 1), 0) << "no element";
    allocator_.failAt(0);
    EXPECT_EQ(scmRecordAssignBlock_exc(info(), 0, 2, SCM_KIND_GENERAL, 5, 0), 0) << "no lanes, no record";
    EXPECT_EQ(scmRecordAssignBlock_exc(info(), 0, 2, SCM_KIND_GENERAL, 5, 1), 2);
    EXPECT_EQ(scmRecordAssignBlock_exc(info(), 0, 2, SCM_KIND_GENERAL, 5, 2), 1) << "already recorded";
    EXPECT_EQ(scmRecordAssignBlock_exc(info(), 0, 3, SCM_KIND_GENERAL, 5 + 32, 1), 2);  // same bucket
    EXPECT_EQ(scmRecordAssignBlock_exc(info(), 0, 3, SCM_KIND_PREDICATE, 5, 1), 2);
    EXPECT_EQ(scmGetVarAssignPos_exc(info(), SCM_KIND_PREDICATE, 5), 0u);
    EXPECT_EQ(scmGetVarAssignPos_exc(info(), SCM_KIND_GENERAL, 5 + 32), 1u);
    EXPECT_EQ(scmGetVarAssignPos_exc(info(), SCM_KIND_GENERAL, 5), 2u);
    EXPECT_EQ(scmGetVarAssignPos_exc(info(), SCM_KIND_GENERAL, 6), SCM_NONE);
    const tagVAR_ASSIGN_INFO_EXC* pVar = scmFindVarAssignInfo_exc(info(), SCM_KIND_GENERAL, 5);
    ASSERT_NE(pVar, nullptr);
    EXPECT_EQ(pVar->laneMask, 1u);
    EXPECT_EQ(scmFindVarAssignInfo_exc(info(), SCM_KIND_CONSTANT, 5), nullptr);
}

// ---- random programs --------------------------------------------------------------------------------------

// Each test runs ten seeds: one process per seed would cost more than the work.
constexpr uint32_t kSeedsPerTest = 10;
constexpr uint32_t kTests = 12;

class RandomSsaTest : public SsaTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Converts each seed's program of that many routines and checks it when it converted.
    void forEachSeed(uint32_t routines, bool mustConvert) {
        for (uint32_t seed = GetParam() * kSeedsPerTest; seed < (GetParam() + 1) * kSeedsPerTest; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            restartProgram(64, 4096);
            kqgtest::RandomMirOptions options;
            options.routines = routines;
            options.recursion = seed % 3 == 0;
            IrProgram ir(info(), options.routines);
            kqgtest::generateRandomMir(info(), ir, seed, options);
            kqgtest::assignRandomOperands(info(), seed, {});
            buildAll();
            const int status = scmConvertToSsaGraph_exc(info());
            EXPECT_TRUE(status == SCM_STATUS_SUCCESS || (!mustConvert && status == SCM_SSA_NOT_BUILT)) << status;
            if (status == SCM_STATUS_SUCCESS) {
                EXPECT_TRUE(ssaFormHolds(info()));
            }
            scmConvertFromSsaGraph_exc(info());
        }
    }
};

TEST_P(RandomSsaTest, SingleRoutinesAreInSsaForm) { forEachSeed(1, true); }

TEST_P(RandomSsaTest, RoutinesWithCallsAreInSsaForm) { forEachSeed(4, false); }

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSsaTest, ::testing::Range(0u, kTests),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Seeds" + std::to_string(info.param * kSeedsPerTest) + "To" +
                                    std::to_string(info.param * kSeedsPerTest + kSeedsPerTest - 1);
                         });

}  // namespace
