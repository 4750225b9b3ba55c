/*
 * Checks the table of long-latency definitions that scmBuildDRDefsTable_exc fills, and the passes
 * that work from it. A test builds a small program through IrProgram, finishes or allocates it,
 * then calls the table builder or a pass. A record's index in drDefs is also its bit number in the
 * pending, decided and kill vectors, so the table has to exist before a vector is updated. The
 * last test compares byte snapshots around the CRF dependence analysis and repeats the run with
 * one allocation failing at a time.
 */
#include "compiler/ir/long_latency_definitions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compiler/ir/call_graph.h"

#include "compiler/support/long_latency_fixture.h"
#include "compiler/support/dataflow_fixture.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

using kqgtest::kLirGeneral;

class DRDefinitionTest : public LongLatencyTest {
protected:
    const DRDEFINITIONS_LIST_EXC& list() { return program()->drDefs; }
};

struct PassCase {
    const char* name;
    bool secondSample;
    bool readBetween;
    uint32_t passes;
};

TEST_F(DRDefinitionTest, PassesCountTheWaitsOnOutstandingSamples) {
    // With both samples issued before the one add that reads r4 and r8, a single wait covers them,
    // giving 1. With an add on r4 between them, that add waits on the first sample and the last
    // add waits again on the second, giving 2.
    const PassCase cases[] = {
        {"no sample", false, false, 0},
        {"two samples read together", true, false, 1},
        {"the first read between the samples", true, true, 2},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
        if (c.secondSample || c.readBetween) {
            sample(ir, r4, r1);
        } else {
            emit(ir, EU_FADD, gpr(r4), {gpr(r1), imm(1)}, 3);
        }
        if (c.readBetween) {
            emit(ir, EU_FADD, gpr(scmRegNo(5, 0)), {gpr(r4), imm(1)});
        }
        if (c.secondSample) {
            sample(ir, r8, r1);
            emit(ir, EU_FADD, gpr(scmRegNo(6, 0)), {gpr(r4), gpr(r8)});
        }
        emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {});
        allocate(ir);
        // 99 is a count no row expects. Without it, a pass that returned before storing its result
        // could still satisfy the row that wants 0.
        info()->drPassCounter = 99;
        ASSERT_EQ(scmDRPassStatistics_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(info()->drPassCounter, c.passes);
    }
}

struct FetchCase {
    uint32_t shaderType;
    uint32_t target;
    uint32_t drControl;
    bool pending;
};

TEST_F(DRDefinitionTest, VertexInputFetchIsPendingOnlyOnTheLateFetchTarget) {
    // A fetch of type 0xFFFE is pending only with target 17 and control 0 together; the first two
    // rows each miss one of these conditions. The 0xFFFD row is pending on target 0 as well, so
    // the exception belongs to the vertex type.
    const FetchCase cases[] = {
        {0xFFFE, 0, 0, false},
        {0xFFFE, 17, 1, false},
        {0xFFFE, 17, 0, true},
        {0xFFFD, 0, 0, true},
    };
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shaderType << " target " << c.target << " control " << c.drControl);
        restartProgram(64, 2048);
        info()->shaderVersion = c.shaderType << 16 | 0x400;
        context_.targetId = c.target;
        context_.drControl = c.drControl;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pFetch = emit(ir, EU_ILD, {kLirGeneral, 12}, {imm(0), imm(0)});
        ir.finish();
        ASSERT_EQ(scmBuildDRDefsTable_exc(info(), 0, 0), SCM_STATUS_SUCCESS);
        ASSERT_EQ(list().count, 1u) << "the fetch's definition is in the table either way";
        std::vector<uint32_t> pending = vector();
        scmUpdateReachingDR_exc(info(), pending.data(), pFetch, nullptr);
        EXPECT_EQ(scmFlowBit(pending.data(), 0), c.pending);
    }
    context_.targetId = 0;
}

TEST_F(DRDefinitionTest, InputFetchWithExtraRegistersMakesOneChain) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFetch = emit(ir, EU_ILD, {kLirGeneral, 40}, {imm(0), imm(0)}, 1);
    scmSetMirFlagField(pFetch, SCM_MIRF_VLOAD_EXTRA, 2, 2);
    MIR_INST_EXC* pSample = emit(ir, EU_SAMP, {kLirGeneral, 80}, {{kLirGeneral, 40}}, 3);
    pSample->sampleMask = 0x5;
    ir.finish();
    ASSERT_EQ(scmBuildDRDefsTable_exc(info(), 0, 0), SCM_STATUS_SUCCESS);
    // Registers are four numbers apart and the fetch writes two channels of each: 40 and 41, then
    // 44, 45, 48 and 49 for the two extra registers. These 6 records and the 2 sample channels of
    // mask 0x5 make the count of 8.
    const uint32_t fetched[] = {40, 41, 44, 45, 48, 49};
    ASSERT_EQ(list().count, 8u);
    for (uint32_t d = 0; d < 6; ++d) {
        const DR_DEFINITION_EXC& record = list().records[d];
        EXPECT_EQ(record.lirReg, fetched[d]) << d;
        EXPECT_EQ(record.mirReg, fetched[d]) << d;
        EXPECT_EQ(record.producer, pFetch);
        EXPECT_EQ(record.prevInChain, d == 0 ? SCM_NONE : d - 1);
        EXPECT_EQ(record.nextInChain, d == 5 ? SCM_NONE : d + 1);
    }
    EXPECT_EQ(list().records[6].lirReg, 80u);
    EXPECT_EQ(list().records[7].lirReg, 82u) << "the sample delivers the channels of its mask";
    EXPECT_EQ(list().records[6].prevInChain, SCM_NONE) << "every producer starts its own chain";
    EXPECT_EQ(pFetch->drKind, SCM_DR_INPUT_FETCH);
    EXPECT_EQ(pSample->drKind, SCM_DR_SAMPLE);

    // Waiting on one register resolves it; at a branch end the whole chain.
    std::vector<uint32_t> pending = vector(), decided = vector();
    scmUpdateReachingDR_exc(info(), pending.data(), pFetch, nullptr);
    int wasPending = 0;
    // Register 44 is record 2. With the branch-end argument 0 only that bit leaves the pending
    // vector; bit 3, the next channel of the same register, stays set.
    scmUpdateDRDefsFlowChange_exc(info(), 44, &wasPending, decided.data(), pending.data(), 0, 0);
    EXPECT_EQ(wasPending, 1);
    EXPECT_FALSE(scmFlowBit(pending.data(), 2));
    EXPECT_TRUE(scmFlowBit(pending.data(), 3));
    // Register 45 is record 3, and the 1 selects the branch-end behaviour, so all six linked
    // records end up clear in pending and set in decided. The was-pending result is optional,
    // hence the null pointer.
    scmUpdateDRDefsFlowChange_exc(info(), 45, nullptr, decided.data(), pending.data(), 1, 0);
    for (uint32_t d = 0; d < 6; ++d) {
        EXPECT_FALSE(scmFlowBit(pending.data(), d)) << d;
        EXPECT_TRUE(scmFlowBit(decided.data(), d)) << d;
    }
    int multiple = 0;
    // Register 44 still has record 2 in the table, but the search honours the vector passed in,
    // where that bit is now clear.
    EXPECT_EQ(scmFindDRDefIndexByLirRegNo_exc(info(), 44, pending.data(), &multiple), SCM_NONE);
}

struct KillCase {
    const char* name;
    size_t reader;  // index into the program's instructions
    uint32_t operand;
    bool killed;
};

// Only the operand that reads the sample's own result kills its DR definition.
TEST_F(DRDefinitionTest, KillMarksTheDefinitionsTheOperandReads) {
    // Readers are list positions: 1 samples into r4, 2 reads that result, 3 overwrites r4 and 4
    // reads the new value. Positions 2 and 4 name the same register but different values, so only
    // the first may kill the definition. The producer check below confirms that the sample really
    // sits at position 1.
    const KillCase cases[] = {
        {"the reading operand", 2, 0, true},
        {"another operand of the reader", 2, 1, false},
        {"a reader of another value of the register", 4, 0, false},
        {"an instruction that does not read it", 3, 0, false},
    };
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
    sample(ir, r4, r1);
    emit(ir, EU_FADD, gpr(r8), {gpr(r4), imm(1)});
    emit(ir, EU_FMOV, gpr(r4), {imm(0)});
    emit(ir, EU_FADD, gpr(scmRegNo(9, 0)), {gpr(r4), gpr(r8)});
    emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {});
    allocate(ir);
    const std::vector<MIR_INST_EXC*> program = listed();
    ASSERT_EQ(scmBuildDRDefsTable_exc(info(), 0, 0), SCM_STATUS_SUCCESS);
    ASSERT_GE(list().count, 1u);
    ASSERT_EQ(list().records[0].producer, program[1]);
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> a = vector(), b = vector();
        scmUpdateDRKill_exc(info(), list().records[0].lirReg, program[c.reader], c.operand, a.data(), b.data());
        EXPECT_EQ(scmFlowBit(a.data(), 0), c.killed);
        EXPECT_EQ(scmFlowBit(b.data(), 0), c.killed);
        // The reader takes a single channel, so the bits of the sample's other channels have to
        // stay clear in both vectors.
        for (uint32_t d = 1; d < list().count; ++d) {
            EXPECT_FALSE(scmFlowBit(a.data(), d) || scmFlowBit(b.data(), d)) << d;
        }
    }
}

// What the CRF dependence analysis must leave as it found it: every routine's instructions
// (their records byte for byte), the DR table, and the flow storage the other passes read.
struct CrfSnapshot {
    std::vector<std::vector<uint8_t>> instructions;
    std::vector<uint8_t> table;
    std::vector<DR_DEFINITION_EXC> records;
    std::vector<void*> flow;

    explicit CrfSnapshot(SCM_SHADER_INFO_EXC* pInfo) {
        const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
        for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
            const ROUTINE_EXC& routine = pProgram->routines[r];
            // The walk stops at lastMir instead of following its nextInst, so it stays inside the
            // routine even if the list links on. An empty routine adds no instructions, but its
            // flow pointer is still recorded.
            for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p == routine.lastMir ? nullptr : p->nextInst) {
                const auto* pBytes = reinterpret_cast<const uint8_t*>(p);
                // The copied bytes include the list links, so an instruction that was inserted,
                // removed or relinked shows up as well as one whose fields changed.
                instructions.emplace_back(pBytes, pBytes + sizeof *p);
            }
            flow.push_back(routine.flowInfo);
        }
        flow.push_back(pProgram->routineOrder);
        const auto* pList = reinterpret_cast<const uint8_t*>(&pProgram->drDefs);
        table.assign(pList, pList + sizeof pProgram->drDefs);
        records.assign(pProgram->drDefs.records, pProgram->drDefs.records + pProgram->drDefs.count);
    }
    bool operator==(const CrfSnapshot& other) const {
        // The order matters: the table bytes contain the record count, so once they compare equal
        // both record arrays have the same length and memcmp stays within the other one.
        return instructions == other.instructions && table == other.table && flow == other.flow &&
               std::memcmp(records.data(), other.records.data(), records.size() * sizeof(DR_DEFINITION_EXC)) == 0 &&
               records.size() == other.records.size();
    }
};

class CrfDependenceTest : public DRDefinitionTest {
protected:
    // Routine 0 samples in its first block, reads the result in the next one and calls
    // routine 1, which samples into a register routine 0 reads after the call.
    void buildProgram() {
        IrProgram ir(info(), 2);
        ir.routine(1).label = 1;
        ASSERT_EQ(scmSimpleCallInterface_exc(info(), 1), 1);
        emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
        sample(ir, r4, r1);
        ir.newBlock();
        emit(ir, EU_FADD, gpr(r8), {gpr(r4), imm(1)});
        MIR_INST_EXC* pCall = emit(ir, EU_BL, {SCM_KIND_NULL, 0}, {});
        pCall->flowKind = SCM_FLOW_CALL;
        pCall->callKeys[0] = info()->interfaceBase + 1;
        ir.newBlock();
        emit(ir, EU_FADD, gpr(scmRegNo(9, 0)), {gpr(scmRegNo(12, 0)), gpr(r8)});
        emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {});
        // The last two arguments are the channel mask and the routine. Four channels here and four
        // from routine 0's sample give the 8 definitions the test below asks for.
        MIR_INST_EXC* pBody = sample(ir, scmRegNo(12, 0), r1, 0xF, 1);
        emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {}, 0, 1);
        allocate(ir);
        pCall->branchTarget = pBody;
    }
};

TEST_F(CrfDependenceTest, AnalysisChangesNothingOthersReadAndReleasesItsStorage) {
    buildProgram();
    ASSERT_EQ(scmBuildDRDefsTable_exc(info(), 0, 0), SCM_STATUS_SUCCESS);
    ASSERT_GE(list().count, 8u) << "both samples are in the table";
    const CrfSnapshot before(info());
    // Taken after the table is built, so the table's own storage is part of the baseline and only
    // blocks the analysis leaves behind can change the number.
    const size_t held = allocator_.liveBlocks();
    allocator_.failAt(0);
    EXPECT_EQ(scmDoCrfDependenceAalysis_exc(info()), SCM_STATUS_SUCCESS);
    const uint32_t calls = allocator_.calls();
    EXPECT_GT(calls, 0u) << "the analysis works in storage of its own";
    EXPECT_EQ(allocator_.liveBlocks(), held);
    EXPECT_TRUE(CrfSnapshot(info()) == before);

    // Each allocation of the successful run fails once. With n = 3, the two before it have
    // succeeded, and whatever they obtained must be released by the time the out-of-memory status
    // comes back, with the program still unchanged.
    for (uint32_t n = 1; n <= calls; ++n) {
        allocator_.failAt(n);
        EXPECT_EQ(scmDoCrfDependenceAalysis_exc(info()), SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
        EXPECT_EQ(allocator_.liveBlocks(), held) << "allocation " << n;
        EXPECT_TRUE(CrfSnapshot(info()) == before) << "allocation " << n;
    }
    allocator_.failAt(0);
}

}  // namespace
