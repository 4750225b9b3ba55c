#include "compiler/optimize/local_cse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/copy_propagation.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/counting_allocator.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::pred;

// Blocks of one routine through the pass, with the webs built as the pipeline builds them
// before it.
class LocalCseTest : public kqgtest::DataflowTablesTest {
protected:
    static constexpr uint32_t r1 = scmRegNo(1, 0), r2 = scmRegNo(2, 0), r3 = scmRegNo(3, 0), r4 = scmRegNo(4, 0),
                              r5 = scmRegNo(5, 0), r7 = scmRegNo(7, 0);
    static constexpr uint32_t kTemporaries = 22400;

    void SetUp() override {
        DataflowTablesTest::SetUp();
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    }
    int eliminate(IrProgram& ir) {
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        ir.finish();
        buildFlow();
        scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
        if (scmAllocateWebsSpace_exc(info()) != SCM_STATUS_SUCCESS || scmMakeWebs_exc(info()) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        scmFreeRoutineFlowSpace(info());
        const int status = scmLocalCSE_exc(info(), 0);
        scmFreeWebsDefsUsesSpace(info());
        return status;
    }
    MIR_INST_EXC* fadd(IrProgram& ir, uint32_t dst, uint32_t a, uint32_t b) {
        return emit(ir, EU_FADD, gpr(dst), {gpr(a), gpr(b)});
    }
    void TearDown() override {
        EXPECT_EQ(program()->localCopies.entries, nullptr);
        EXPECT_EQ(program()->aebEntries, nullptr);
        DataflowTablesTest::TearDown();
    }
};

// FADD r1 = r2 + r3 and later FADD r5 = r2 + r3: the first writes a fresh temporary T on
// r1's channel, FMOV r1 = T follows it, the second becomes FMOV r5 = T.
TEST_F(LocalCseTest, ARepeatedExpressionBecomesACopyOfItsTemporary) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFirst = fadd(ir, r1 + 2, r2, r3);
    MIR_INST_EXC* pUse = emit(ir, EU_FMUL, gpr(r7), {gpr(r1 + 2), gpr(r4)});
    MIR_INST_EXC* pSecond = fadd(ir, r5, r2, r3);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    const uint32_t t = pFirst->dst.regNo;
    EXPECT_GE(t, kTemporaries);
    EXPECT_EQ(scmRegChannel(t), 2u) << "r1's channel kept";
    MIR_INST_EXC* pRestore = pFirst->nextInst;
    ASSERT_NE(pRestore, pUse);
    EXPECT_EQ(pRestore->opcodeWord, EU_FMOV);
    EXPECT_EQ(pRestore->dst.regNo, r1 + 2);
    EXPECT_EQ(pRestore->src[0].regNo, t);
    EXPECT_EQ(pSecond->opcodeWord, EU_FMOV);
    EXPECT_EQ(pSecond->dst.regNo, r5);
    EXPECT_EQ(pSecond->src[0].regNo, t);
    EXPECT_EQ(pUse->src[0].regNo, t) << "the copy walk propagates the restoring copy";
}

// What keeps the second computation: an operand or the predicate written between them, the
// first overwriting its own operand, a predicate other than the live lanes, a store between
// two loads of memory.
TEST_F(LocalCseTest, WhatKeepsTheSecondComputation) {
    struct Case {
        const char* what;
        uint32_t opcodeWord;
        // 0, a write of operand r2 (FMUL) or of the live lanes under another predicate (MOV), a store
        // to address r2 (STR_IND)
        uint32_t between;
        uint32_t firstDst;
        uint32_t predicate;
        bool replaced;
    };
    const Case cases[] = {
        {"nothing between", EU_FADD, 0, r1, 0, true},
        {"an operand written between", EU_FADD, EU_FMUL, r1, 0, false},
        {"the first overwrites its operand", EU_FADD, 0, r2, 0, false},
        {"predicated on the live lanes", EU_FADD, 0, r1, SCM_PRED_LIVE_LANES, true},
        {"predicated on the live lanes, which are written between", EU_FADD, EU_MOV, r1, SCM_PRED_LIVE_LANES, false},
        {"predicated on another predicate", EU_FADD, 0, r1, kqgtest::regs::p0, false},
        {"a raw load", EU_LDR_IND, 0, r1, 0, false},
        {"a raw load, a store to its address between", EU_LDR_IND, EU_STR_IND, r1, 0, false},
        {"a carry-setting add", EU_IADD, 0, r1, 0, false},
    };
    for (const Case& c : cases) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pFirst = emit(ir, c.opcodeWord, gpr(c.firstDst), {gpr(r2), gpr(r3)});
        if (c.between == EU_FMUL) {
            emit(ir, EU_FMUL, gpr(r2), {gpr(r4), gpr(r4)});
        } else if (c.between == EU_MOV) {
            predicate(emit(ir, EU_MOV, pred(SCM_PRED_LIVE_LANES), {imm(5)}), kqgtest::regs::p0);
        } else if (c.between == EU_STR_IND) {
            emit(ir, EU_STR_IND, {SCM_KIND_NULL, 0}, {gpr(r2), gpr(r4)});
        }
        MIR_INST_EXC* pSecond = emit(ir, c.opcodeWord, gpr(r5), {gpr(r2), gpr(r3)});
        for (MIR_INST_EXC* p : {pFirst, pSecond}) {
            if (c.predicate != 0) {
                predicate(p, c.predicate);
            }
            scmSetMirFlag(p, SCM_MIRF_SETS_CC, c.opcodeWord == EU_IADD);
        }
        ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(pSecond->opcodeWord == EU_FMOV, c.replaced) << c.what;
    }
}

// Two equal shared-memory writes, two equal atomics: both stay; two reads of the invariant
// thread-group word share one.
TEST_F(LocalCseTest, MemoryEffectsStayReadsOfTheInvariantWordShare) {
    IrProgram ir(info(), 1);
    const MirOperand none{SCM_KIND_NULL, 0};
    emit(ir, EU_SM_WR_IND, none, {gpr(r2), gpr(r3)});
    MIR_INST_EXC* pWrite = emit(ir, EU_SM_WR_IND, none, {gpr(r2), gpr(r3)});
    emit(ir, EU_GM_REDUI, gpr(r1), {gpr(r2), gpr(r3)});
    MIR_INST_EXC* pAtomic = emit(ir, EU_GM_REDUI, gpr(r4), {gpr(r2), gpr(r3)});
    MIR_INST_EXC* pRead = emit(ir, EU_SM_RD_IND, gpr(r5), {gpr(r2)});
    MIR_INST_EXC* pAgain = emit(ir, EU_SM_RD_IND, gpr(r7), {gpr(r2)});
    scmSetMirFlag(pRead, SCM_MIRF_INVARIANT_READ, true);
    scmSetMirFlag(pAgain, SCM_MIRF_INVARIANT_READ, true);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pWrite->opcodeWord, EU_SM_WR_IND);
    EXPECT_EQ(pAtomic->opcodeWord, EU_GM_REDUI);
    EXPECT_EQ(pAgain->opcodeWord, EU_FMOV);
}

// The pair stops when the copy walk goes on changing but the CSE walk finds nothing more:
// a chain of copies with one common expression ends after a second CSE walk.
TEST_F(LocalCseTest, TheWalksStopOnceCseFindsNothing) {
    IrProgram ir(info(), 1);
    fadd(ir, r1, r2, r3);
    MIR_INST_EXC* pSecond = fadd(ir, r5, r2, r3);
    emit(ir, EU_FMOV, gpr(r7), {gpr(r5)});
    MIR_INST_EXC* pUse = emit(ir, EU_FMUL, gpr(r4), {gpr(r7), gpr(r7)});
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pSecond->opcodeWord, EU_FMOV);
    EXPECT_EQ(pUse->src[0].regNo, pSecond->src[0].regNo) << "r7 is r5 is the temporary";
}

// The blocks of a routine share one expression table: each block starts with no live
// expression. Only the repetitions within the middle and the last block become copies;
// the last block's FMUL, which the middle block computed, stays.
TEST_F(LocalCseTest, EachBlockStartsWithNoLiveExpression) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pBefore = fadd(ir, r1, r2, r3);
    MIR_INST_EXC* pFirst = fadd(ir, r5, r2, r3);
    emit(ir, EU_FMUL, gpr(scmRegNo(20, 0)), {gpr(r2), gpr(r3)});
    MIR_INST_EXC* pSecond = fadd(ir, r7, r2, r3);
    MIR_INST_EXC* pAfter = fadd(ir, scmRegNo(40, 0), r2, r3);
    MIR_INST_EXC* pOther = emit(ir, EU_FMUL, gpr(scmRegNo(41, 0)), {gpr(r2), gpr(r3)});
    MIR_INST_EXC* pAgain = fadd(ir, scmRegNo(42, 0), r2, r3);
    for (MIR_INST_EXC* pStart : {pFirst, pAfter}) {
        scmSetMirFlag(pStart, SCM_MIRF_BLOCK_START, true);
    }
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pBefore->opcodeWord, EU_FADD);
    EXPECT_EQ(pBefore->dst.regNo, r1) << "nothing after it in its block computes it again";
    EXPECT_EQ(pFirst->opcodeWord, EU_FADD);
    EXPECT_GE(pFirst->dst.regNo, kTemporaries);
    EXPECT_EQ(pSecond->opcodeWord, EU_FMOV);
    EXPECT_EQ(pSecond->src[0].regNo, pFirst->dst.regNo);
    EXPECT_EQ(pAfter->opcodeWord, EU_FADD);
    EXPECT_NE(pAfter->dst.regNo, pFirst->dst.regNo);
    EXPECT_EQ(pOther->opcodeWord, EU_FMUL);
    EXPECT_EQ(pOther->dst.regNo, scmRegNo(41, 0));
    EXPECT_EQ(pAgain->opcodeWord, EU_FMOV);
    EXPECT_EQ(pAgain->src[0].regNo, pAfter->dst.regNo);
}

// A write unlinks exactly the live expressions it may change: a read of a channel it
// writes (not of another channel of the group, nor a source the operation does not read),
// the predicate it writes, the flag predicates when it sets them, every general read when
// it writes relatively, SETA after SETA; an unrelated write keeps them all.
TEST_F(LocalCseTest, AWriteUnlinksTheLiveExpressionsItMayChange) {
    const uint32_t flag = SCM_PRED_FIXED_FIRST;
    struct Case {
        const char* what;
        uint32_t opcodeWord;
        MirOperand dst;
        bool setsFlags;
        const char* kept;  // of the expressions a to g, in list order
        uint32_t repeat = 0;
    };
    const Case cases[] = {
        {"an unrelated register, named only in g's unread source", EU_FMUL, gpr(scmRegNo(9, 0)), false, "abcdefg"},
        {"a channel read by a and c", EU_FMUL, gpr(r2), false, "bdefg"},
        {"another channel of the group", EU_FMUL, gpr(r2 + 1), false, "abcdefg"},
        {"the second channel read by b", EU_FMUL, gpr(scmRegNo(4, 1)), false, "acdefg"},
        {"the first channel of b's group, which c reads", EU_FMUL, gpr(r4), false, "abdefg"},
        {"two channels, reaching c's and b's", EU_FMUL, gpr(r4), false, "adefg", 1},
        {"the predicate c executes under", EU_FMUL, kqgtest::pred(kqgtest::regs::p0), false, "abdefg"},
        {"the flag predicates", EU_FMUL, gpr(scmRegNo(9, 0)), true, "abcdfg"},
        {"a relative destination", EU_FMUL, {SCM_KIND_REG_INDEXED, scmRegNo(9, 0)}, false, "f"},
        {"a SETA", EU_SETA, gpr(scmRegNo(9, 0)), false, "abcdeg"},
    };
    for (const Case& c : cases) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        std::vector<MIR_INST_EXC*> expressions{
            fadd(ir, r1, r2, r3),
            emit(ir, EU_FMUL, gpr(r5), {gpr(scmRegNo(4, 1)), gpr(r7)}),
            fadd(ir, scmRegNo(10, 0), r2, r4),
            fadd(ir, scmRegNo(11, 0), r7, r7),
            emit(ir, EU_FADD, gpr(scmRegNo(12, 0)), {kqgtest::pred(flag), gpr(r7)}),
            emit(ir, EU_SETA, {SCM_KIND_NULL, 0}, {imm(4)}),
            emit(ir, EU_FRC, gpr(scmRegNo(13, 0)), {gpr(r7), gpr(scmRegNo(9, 0))}),
        };
        predicate(expressions[2], kqgtest::regs::p0);
        MIR_INST_EXC* pWriter = emit(ir, c.opcodeWord, c.dst, {gpr(r3), gpr(r3)});
        scmSetMirFlag(pWriter, SCM_MIRF_SETS_CC, c.setsFlags);
        pWriter->repeatNo = c.repeat;
        ir.finish();
        ASSERT_EQ(scmInitAEBSet(info()), SCM_STATUS_SUCCESS);
        for (MIR_INST_EXC* pExpression : expressions) {
            ASSERT_EQ(scmInsertAEB(info(), pExpression, 1), SCM_STATUS_SUCCESS);
        }
        scmRemoveAEB(info(), pWriter);
        std::string kept;
        for (uint32_t e = program()->aebFirst; e != SCM_NONE; e = program()->aebEntries[e].next) {
            for (size_t x = 0; x < expressions.size(); ++x) {
                kept += program()->aebEntries[e].representative == expressions[x] ? static_cast<char>('a' + x) : '\0';
            }
        }
        kept.erase(std::remove(kept.begin(), kept.end(), '\0'), kept.end());
        EXPECT_EQ(kept, c.kept) << c.what;
        scmFreeAEBSet(info());
    }
}

// Every allocation of the pass fails in turn: 0x80000002 and nothing held afterwards.
TEST_F(LocalCseTest, AllocationFailuresGiveOutOfMemoryWithNothingLeft) {
    MIR_INST_EXC* pAgain = nullptr;
    const auto make = [&] {
        restartProgram(64, 512);
        IrProgram ir(info(), 1);
        for (uint32_t i = 0; i < 70; ++i) {
            fadd(ir, scmRegNo(20 + i, 0), scmRegNo(200 + i, 0), r3);
            emit(ir, EU_FMOV, gpr(scmRegNo(100 + i, 0)), {gpr(scmRegNo(300 + i, 0))});
        }
        pAgain = fadd(ir, r5, scmRegNo(200, 0), r3);
        ir.finish();
        buildFlow();
        scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
        ASSERT_EQ(scmAllocateWebsSpace_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        scmFreeRoutineFlowSpace(info());
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    };
    const auto run = [&] {
        const int status = scmLocalCSE_exc(info(), 0);
        scmFreeWebsDefsUsesSpace(info());
        return status;
    };
    const int status =
        kqgtest::failEachAllocationInTurn(allocator_, 400, make, run, [&](uint32_t n, int failedStatus, size_t held) {
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
    EXPECT_EQ(pAgain->opcodeWord, EU_FMOV);
}

// Random structured programs with loops, calls, memory and samples (and three recurring
// expressions): the same before and after the pass on every routine.
class LocalCseRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(LocalCseRandomTest, ProgramsComputeTheSameAfterThePass) {
    uint32_t replaced = 0;
    // The pass reads the webs: built again (and kept) after the harness settled the reads.
    const auto prepare = [&] {
        scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
        ASSERT_EQ(scmAllocateWebsSpace_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        scmFreeRoutineFlowSpace(info());
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    };
    const uint32_t compared = sweepRandomPrograms(prepare, [&](uint32_t) {
        const uint32_t instructions = kqgtest::countMir(info());
        int status = SCM_STATUS_SUCCESS;
        for (uint32_t r = 0; r < info()->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
            status = scmLocalCSE_exc(info(), r);
        }
        scmFreeWebsDefsUsesSpace(info());
        replaced += kqgtest::countMir(info()) > instructions ? 1 : 0;
        return status;
    });
    EXPECT_GT(compared, 12u);
    EXPECT_GT(replaced, 4u) << "programs where a restoring copy was added";
}

// Every corpus shader in the all-ones context, compiled up to the webs step: with the webs
// built (which alone turns reads no write reaches into reads of the predefined zero), the
// MIR computes the same before and after local CSE of every routine.
class LocalCseCorpusTest : public kqgtest::CompilerTest {
protected:
    struct Outcome {
        bool reached = false;
        bool compared = false;
        uint32_t rewritten = 0;
        std::string differences;
    };
    Outcome acrossTheWalks(const std::vector<uint32_t>& tokens) {
        Outcome out;
        kqgshader::HirDecoding decoding(&context_, info());
        if (decoding.compileToMir(tokens) != SCM_STATUS_SUCCESS) {
            return out;
        }
        kqgshader::allocateRegisters(&context_, info(), [&](const char* step) {
            out.reached = std::string(step) == "register class";
            return !out.reached;
        });
        if (!out.reached || scmAllocateWebsSpace_exc(info()) != SCM_STATUS_SUCCESS) {
            return out;
        }
        scmMakeWebs_exc(info());
        scmFreeRoutineFlowSpace(info());
        const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
        const kqgtest::MirContents contents = kqgtest::takeMirContents(info());
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            EXPECT_EQ(scmLocalCSE_exc(info(), r), SCM_STATUS_SUCCESS);
        }
        scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
        scmFreeWebsDefsUsesSpace(info());
        out.rewritten = kqgtest::countRewritten(contents, info());
        out.compared = before.stopped.empty();
        if (out.compared) {
            out.differences = kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), false);
        }
        return out;
    }
};

TEST_F(LocalCseCorpusTest, EveryShaderComputesTheSameAcrossTheWalks) {
    context_.passMask = ~0ull;
    uint32_t reached = 0, compared = 0, rewritten = 0;
    kqgtest::forEachCorpusProgram([&](const std::string& file, const std::vector<uint32_t>& tokens) {
        const Outcome c = acrossTheWalks(tokens);
        EXPECT_EQ(c.differences, "") << file;
        reached += c.reached ? 1 : 0;
        compared += c.compared ? 1 : 0;
        rewritten += c.rewritten;
    });
    EXPECT_GT(compared, reached / 2) << "most shaders' MIR runs on the interpreter";
    std::printf("local CSE: %u shaders reach the webs, %u compared, %u MIR instructions made or rewritten\n",
                reached, compared, rewritten);
}

}  // namespace
