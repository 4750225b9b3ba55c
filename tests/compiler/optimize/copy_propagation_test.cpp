#include "compiler/optimize/copy_propagation.h"

#include <gtest/gtest.h>

#include <bit>
#include <iterator>
#include <random>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/counting_allocator.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

class CopyPropagationTest : public kqgtest::DataflowTablesTest {
protected:
    static constexpr uint32_t r1 = scmRegNo(1, 0), r2 = scmRegNo(2, 0), r3 = scmRegNo(3, 0), r4 = scmRegNo(4, 0),
                              r5 = scmRegNo(5, 0), r6 = scmRegNo(6, 0), r8 = scmRegNo(8, 0);
    static constexpr uint32_t kOut0 = 0xC7000;
    static constexpr uint32_t kOne = 0x3F800000;
    static constexpr MirOperand kNone{SCM_KIND_NULL, 0};

    int propagate(IrProgram& ir) {
        ir.finish();
        buildFlow();
        return scmGlobalCopyProp_exc(info(), &changed_);
    }
    MIR_INST_EXC* ret(IrProgram& ir) {
        MIR_INST_EXC* p = ir.mir(EU_BLR);
        p->flowKind = SCM_FLOW_RETURN;
        return p;
    }
    // IB on r6 == 0 to the else part or the join; the then part follows in a new block.
    MIR_INST_EXC* openIf(IrProgram& ir) {
        MIR_INST_EXC* pIf = emit(ir, EU_IB, kNone, {gpr(r6), imm(0)});
        pIf->flowKind = SCM_FLOW_IF_COMPARE;
        pIf->condCode = kqgtest::compares::kEqual;
        ir.newBlock();
        return pIf;
    }
    // Four long blocks of copies among six registers (a quarter of them FADDs that write
    // without copying) and a return, through the flow set-up: every copy of a register
    // shares its chains with many others, and many copies repeat an earlier one.
    void copyBlocks(IrProgram& ir, std::mt19937& random) {
        for (int b = 0; b < 4; ++b) {
            for (int i = 0; i < 80; ++i) {
                const uint32_t dst = scmRegNo(1 + random() % 6, 0);
                const uint32_t src = scmRegNo(1 + random() % 6, 0);
                if (random() % 4 == 0) {
                    emit(ir, EU_FADD, gpr(dst), {gpr(src), gpr(src)}, random() % 4);
                } else if (dst != src) {
                    emit(ir, EU_FMOV, gpr(dst), {gpr(src)}, random() % 4);
                }
            }
            ir.newBlock();
        }
        ret(ir);
        ir.finish();
        buildFlow();
    }
    // Gives back the copy vectors scmSetInitialCPVec allocated for the block.
    void freeVectors(BASIC_BLOCK* pBlock) {
        for (void*& pVector : pBlock->optimiserVectors) {
            scmFreeCompilerMemory_exc(info()->compilerInfo, pVector);
            pVector = nullptr;
        }
    }
    // The instruction as the MIR printer writes it, blanks collapsed.
    std::string mirLine(const MIR_INST_EXC* pInst) {
        char text[SCM_MIR_TEXT_MAX];
        scmPrintMIRinst_exc(info(), pInst, text, sizeof text);
        return kqgtest::collapsedBlanks(text);
    }
    void TearDown() override {
        EXPECT_EQ(program()->localCopies.entries, nullptr);
        EXPECT_EQ(program()->globalCopies.entries, nullptr);
        DataflowTablesTest::TearDown();
    }
    uint32_t changed_ = 0;
};

// FMOV r1 = r2 reaches the FADD that reads r1, unless r2 is written between.
TEST_F(CopyPropagationTest, ACopyReachesItsReaderUntilItsSourceIsWritten) {
    for (const bool overwrite : {false, true}) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        emit(ir, EU_FMOV, gpr(r1), {gpr(r2)});
        if (overwrite) {
            emit(ir, EU_FMUL, gpr(r2), {gpr(r4), gpr(r4)});
        }
        MIR_INST_EXC* pAdd = emit(ir, EU_FADD, gpr(r3), {gpr(r1), gpr(r4)});
        ret(ir);
        ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS);
        EXPECT_EQ(pAdd->src[0].regNo, overwrite ? r1 : r2) << overwrite;
        EXPECT_EQ(pAdd->src[1].regNo, r4);
        EXPECT_EQ(changed_, overwrite ? 0u : 1u);
    }
}

// Across blocks: a copy made before an if reaches the join unless one arm writes its
// source; a copy made in one arm alone does not.
TEST_F(CopyPropagationTest, CopiesReachTheJoinOnlyFromEveryPath) {
    struct Case {
        const char* what;
        bool writeInArm;
        bool copyInArm;
        uint32_t expected;
    };
    const Case cases[] = {
        {"copy before the if", false, false, r2},
        {"source written in the then arm", true, false, r1},
        {"copy made in the then arm", false, true, r1},
    };
    for (const Case& c : cases) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        if (!c.copyInArm) {
            emit(ir, EU_FMOV, gpr(r1), {gpr(r2)});
        }
        MIR_INST_EXC* pIf = openIf(ir);
        if (c.writeInArm) {
            emit(ir, EU_FADD, gpr(r2), {gpr(r4), imm(kOne)});
        }
        if (c.copyInArm) {
            emit(ir, EU_FMOV, gpr(r1), {gpr(r2)});
        }
        emit(ir, EU_FADD, gpr(r5), {gpr(r4), imm(kOne)});
        ir.newBlock();
        MIR_INST_EXC* pJoin = emit(ir, EU_FADD, gpr(r3), {gpr(r1), gpr(r4)});
        ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
        ret(ir);
        ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(pJoin->src[0].regNo, c.expected) << c.what;
    }
}

// A predicate that is a copy of the immediate 0: the instruction it guards never runs;
// negated, it always does. All ones the other way round.
TEST_F(CopyPropagationTest, APredicateCopiedFromAConstantDeletesOrUnpredicates) {
    struct Case {
        const char* what;
        uint32_t value;
        bool negate;
        bool deleted;
    };
    const Case cases[] = {
        {"0", 0, false, true},
        {"not 0", 0, true, false},
        {"all ones", SCM_NONE, false, false},
        {"not all ones", SCM_NONE, true, true},
    };
    for (const Case& c : cases) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        emit(ir, EU_FMOV, kqgtest::pred(kqgtest::regs::p0), {imm(c.value)});
        MIR_INST_EXC* pAdd = emit(ir, EU_FADD, gpr(r3), {gpr(r1), gpr(r4)});
        predicate(pAdd, kqgtest::regs::p0, c.negate);
        ret(ir);
        ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS) << c.what;
        const std::vector<uint32_t> words = opcodes();
        EXPECT_EQ(std::count(words.begin(), words.end(), EU_FADD), c.deleted ? 0 : 1) << c.what;
        if (!c.deleted) {
            EXPECT_FALSE(pAdd->pred[3].present) << c.what;
        }
    }
}

// SAMP_L whose level is a copy of 1.0 takes it as its immediate, one operand fewer; not
// when a SAMP_EX extends it, and the extension keeps reading what was packed for it.
TEST_F(CopyPropagationTest, ACopiedLevelFoldsIntoTheSampleUnlessAnExtensionFollows) {
    for (const bool extended : {false, true}) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        emit(ir, EU_FMOV, gpr(scmRegChannelOf(r8, 2)), {imm(kOne)});
        emit(ir, EU_FMOV, gpr(r5), {gpr(r3)});
        MIR_INST_EXC* pSample = ir.mir(EU_SAMP_L);
        kqgtest::fillSample(pSample, r4, r8, 0xF);
        pSample->opcodeWord = EU_SAMP_L;
        pSample->sampleResource = (pSample->sampleResource & ~(3u << 24)) | 2u << 24;
        for (uint32_t c = 0; c < 4; ++c) {
            scmSetMirFlag(pSample, SCM_MIRF_CHANNEL_MASK + c, c <= 2);
        }
        MIR_INST_EXC* pExtension = extended ? emit(ir, EU_SAMP_EX, kNone, {gpr(r5)}) : nullptr;
        emit(ir, EU_FMOV, gpr(kOut0), {gpr(r4)});
        ret(ir);
        ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS);
        if (extended) {
            EXPECT_EQ(pSample->opcodeWord, EU_SAMP_L);
            EXPECT_EQ(pExtension->src[0].regNo, r5) << "the extension reads its packed operands";
            continue;
        }
        EXPECT_EQ(pSample->opcodeWord, EU_SAMP_L_IMM);
        EXPECT_EQ((pSample->sampleOffsets >> 9) & 1, 1u);
        EXPECT_EQ((pSample->sampleOffsets >> 10) & 0x1FFF, 256u) << "1.0 in 5.8 fixed point";
        EXPECT_EQ((pSample->sampleResource >> 24) & 3, 1u) << "two operands";
        for (uint32_t c = 0; c < 4; ++c) {
            EXPECT_EQ(scmMirFlag(pSample, SCM_MIRF_CHANNEL_MASK + c), c < 2) << "channel " << c;
        }
    }
}

// Two channels read from a copy of one channel (a no-repeat source): the read becomes that
// channel, not repeated. Copies of two registers stay apart.
TEST_F(CopyPropagationTest, TwoChannelsCopiedFromOneChannelReadItOnce) {
    for (const bool twoSources : {false, true}) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        if (twoSources) {
            emit(ir, EU_FMOV, gpr(r1), {gpr(r2)});
            emit(ir, EU_FMOV, gpr(r1 + 1), {gpr(r3)});
        } else {
            emit(ir, EU_FMOV, gpr(r1), {{SCM_KIND_GENERAL, r2, true}}, 1);
        }
        MIR_INST_EXC* pAdd = emit(ir, EU_FADD, gpr(r5), {gpr(r1), gpr(r4)}, 1);
        ret(ir);
        ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS);
        EXPECT_EQ(pAdd->src[0].regNo, twoSources ? r1 : r2) << twoSources;
        EXPECT_EQ((pAdd->src[0].chanSel & SCM_SRC_NO_REPLICATION) != 0, !twoSources) << twoSources;
    }
}

// A copy of several channels whose source loses one channel on one path: only the other
// channel's copy reaches the join.
TEST_F(CopyPropagationTest, OnlyTheChannelsThatReachAJoinSeedIt) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {gpr(r2)}, 1);
    MIR_INST_EXC* pIf = openIf(ir);
    emit(ir, EU_FADD, gpr(r2 + 1), {gpr(r4), imm(kOne)});
    ir.newBlock();
    MIR_INST_EXC* pX = emit(ir, EU_FADD, gpr(r3), {gpr(r1), gpr(r4)});
    MIR_INST_EXC* pY = emit(ir, EU_FADD, gpr(r5), {gpr(r1 + 1), gpr(r4)});
    ir.branch(pIf, pX, SCM_FLOW_IF_COMPARE);
    ret(ir);
    ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pX->src[0].regNo, r2);
    EXPECT_EQ(pY->src[0].regNo, r1 + 1) << "y of r2 was written in the then arm";
}

// An indexed write may change any register of an array or an output: no copy of a common
// register survives it.
TEST_F(CopyPropagationTest, AnIndexedWriteEndsTheCopiesOfCommonRegisters) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {gpr(kOut0)});
    emit(ir, EU_FMOV, gpr(kOut0 + 4), {gpr(r2)});
    emit(ir, EU_FMOV, {SCM_KIND_REG_INDEXED, kOut0}, {gpr(r4)});
    MIR_INST_EXC* pAdd = emit(ir, EU_FADD, gpr(r3), {gpr(r1), gpr(kOut0 + 4)});
    ret(ir);
    ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pAdd->src[0].regNo, r1);
    EXPECT_EQ(pAdd->src[1].regNo, kOut0 + 4);
}

// A copied immediate address: ITML and ITMS take it into their offset.
TEST_F(CopyPropagationTest, ACopiedAddressBecomesTheOffsetOfTemporaryMemoryAccesses) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(3)});
    MIR_INST_EXC* pStore = emit(ir, EU_ITMS, gpr(r1), {gpr(r4), imm(8)});
    MIR_INST_EXC* pLoad = emit(ir, EU_ITML, gpr(r5), {gpr(r1), imm(8)});
    scmSetMirFlag(pLoad, SCM_MIRF_OUT_OF_RANGE, true);
    ret(ir);
    ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS);
    for (const MIR_INST_EXC* p : {pStore, pLoad}) {
        const uint32_t kind = p == pStore ? p->dst.regKind : p->src[0].regKind;
        EXPECT_EQ(kind, SCM_KIND_NULL);
        EXPECT_EQ(p->src[1].regNo, 8u + 12u);
        EXPECT_FALSE(scmMirFlag(p, SCM_MIRF_OUT_OF_RANGE));
    }
}

// A copied immediate in the index register of an input load or an interpolation names the
// input entry read, in the vertex register the vertex: the operation reads it as a named
// input (ILD_IO becomes ILD, ILD_IVO ILD_IV, ILD_IV ILD, ILD_IVO with both ILD), the vertex
// going into the load word beside the input group. A read beyond what the shader declares
// (an entry above the index range, a vertex beyond the input primitive's) becomes a move
// of the predefined zero. A geometry shader's patch of 16 control points (code 23) has
// vertices 0 to 15; codes 4 and 5 count seven.
TEST_F(CopyPropagationTest, CopiedInputIndicesNameTheInputOrReadZero) {
    constexpr uint32_t kGroupWord = 1u << 2 | 0x10;  // the vertex-indexed forms' word of group 1
    constexpr uint32_t kLoadWord = 0x1000;           // ILD_IO's load word: vertex 0, group 0
    const uint32_t gs = uint32_t{SCM_SHADER_GEOMETRY} << 16 | 0x400;
    const uint32_t vs = uint32_t{SCM_SHADER_VERTEX} << 16 | 0x400;
    const uint32_t ps = uint32_t{SCM_SHADER_PIXEL} << 16 | 0x400;
    struct Case {
        const char* what;
        uint32_t version;
        uint32_t primitive;
        uint32_t opcodeWord;
        uint32_t entry;   // copied into the index register r2 (SCM_NONE: no copy; V1 when not indexed)
        uint32_t vertex;  // copied into the vertex register r3 (SCM_NONE: no copy)
        const char* load;
    };
    const Case cases[] = {
        {"patch control point 9", gs, 23, EU_ILD_IV, SCM_NONE, 9, "ILD R20(0), V1(0), 0x00001409"},
        {"patch control point 15", gs, 23, EU_ILD_IV, SCM_NONE, 15, "ILD R20(0), V1(0), 0x0000140F"},
        {"patch control point 16", gs, 23, EU_ILD_IV, SCM_NONE, 16, "FMOV R20(0), PDC[0]"},
        {"triangle vertex 2", gs, 3, EU_ILD_IV, SCM_NONE, 2, "ILD R20(0), V1(0), 0x00001402"},
        {"triangle vertex 3", gs, 3, EU_ILD_IV, SCM_NONE, 3, "FMOV R20(0), PDC[0]"},
        {"primitive code 4 keeps seven vertices", gs, 4, EU_ILD_IV, SCM_NONE, 6, "ILD R20(0), V1(0), 0x00001406"},
        {"primitive code 4, vertex 7", gs, 4, EU_ILD_IV, SCM_NONE, 7, "FMOV R20(0), PDC[0]"},
        {"entry within the range", vs, 0, EU_ILD_IO, 5, SCM_NONE, "ILD R20(0), V5(0), 0x00001000"},
        {"entry above the range", vs, 0, EU_ILD_IO, 6, SCM_NONE, "FMOV R20(0), PDC[0]"},
        {"entry and vertex", gs, 23, EU_ILD_IVO, 4, 9, "ILD R20(0), V4(0), 0x00001409"},
        {"entry alone of both", gs, 23, EU_ILD_IVO, 4, SCM_NONE, "ILD_IV R20(0), V4(0), R12(0), 0x00000014"},
        {"vertex alone of both", gs, 23, EU_ILD_IVO, SCM_NONE, 9, "ILD_IO R20(0), R8(0), 0x00001409"},
        {"entry above the range, vertex within", gs, 23, EU_ILD_IVO, 6, 9, "FMOV R20(0), PDC[0]"},
        {"interpolated entry", ps, 0, EU_INTP_LINEAR, 3, SCM_NONE, "INTP_LINEAR R20(0), V3(0)startChannel = 0"},
        {"interpolated entry above the range", ps, 0, EU_INTP_LINEAR, 6, SCM_NONE, "FMOV R20(0), PDC[0]"},
    };
    for (const Case& c : cases) {
        restartProgram(64, 256);
        IrProgram ir(info(), 1);
        info()->shaderVersion = c.version;
        info()->gsInputPrimitive = static_cast<uint16_t>(c.primitive << 6);
        info()->inputMap.rangeHigh = 5;
        const bool indexed = c.opcodeWord == EU_ILD_IO || c.opcodeWord == EU_ILD_IVO || c.opcodeWord == EU_INTP_LINEAR;
        const bool vertexIndexed = c.opcodeWord == EU_ILD_IV || c.opcodeWord == EU_ILD_IVO;
        if (c.entry != SCM_NONE) {
            emit(ir, EU_FMOV, gpr(r2), {imm(c.entry)});
        }
        if (c.vertex != SCM_NONE) {
            emit(ir, EU_FMOV, gpr(r3), {imm(c.vertex)});
        }
        const MirOperand slot = indexed ? gpr(r2) : MirOperand{SCM_KIND_IO_SLOT, 1};
        MIR_INST_EXC* pLoad = nullptr;
        if (c.opcodeWord == EU_INTP_LINEAR) {
            pLoad = emit(ir, c.opcodeWord, gpr(r5), {slot, imm(1)});
            scmSetMirFlag(pLoad, SCM_MIRF_SRC0_FILE1, true);
        } else if (vertexIndexed) {
            pLoad = emit(ir, c.opcodeWord, gpr(r5), {slot, gpr(r3), imm(kGroupWord)});
        } else {
            pLoad = emit(ir, c.opcodeWord, gpr(r5), {slot, imm(kLoadWord)});
        }
        scmSetMirFlag(pLoad, SCM_MIRF_INDEXED_INPUT, indexed);
        scmSetMirFlagField(pLoad, SCM_MIRF_INPUT_GROUP, 2, vertexIndexed ? 1 : 0);
        ret(ir);
        ASSERT_EQ(propagate(ir), SCM_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(mirLine(pLoad), c.load) << c.what;
        if (pLoad->opcodeWord != EU_FMOV && c.entry != SCM_NONE) {
            EXPECT_EQ(pLoad->outSlot, c.entry) << c.what;
        }
        EXPECT_FALSE(scmMirFlag(pLoad, SCM_MIRF_INDEXED_INPUT) && c.entry != SCM_NONE) << c.what;
        EXPECT_FALSE(scmMirFlag(pLoad, SCM_MIRF_SRC0_FILE1) && c.entry != SCM_NONE) << c.what;
    }
}

// One routine of one block: one walk, no catalogue, vectors or flow (the only allocation is
// the walk's set).
TEST_F(CopyPropagationTest, AOneBlockProgramIsOneWalkWithoutFlow) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {gpr(r2)});
    MIR_INST_EXC* pAdd = emit(ir, EU_FADD, gpr(r3), {gpr(r1), gpr(r4)});
    ir.finish();
    buildFlow();
    const uint32_t before = allocator_.calls();
    ASSERT_EQ(scmGlobalCopyProp_exc(info(), nullptr), SCM_STATUS_SUCCESS);
    EXPECT_EQ(allocator_.calls() - before, 1u);
    EXPECT_EQ(pAdd->src[0].regNo, r2);
}

// Every allocation of the pass fails in turn: 0x80000002 and nothing held afterwards.
TEST_F(CopyPropagationTest, AllocationFailuresGiveOutOfMemoryWithNothingLeft) {
    MIR_INST_EXC* pJoin = nullptr;
    const auto make = [&] {
        restartProgram(64, 512);
        IrProgram ir(info(), 1);
        for (uint32_t i = 0; i < 40; ++i) {
            emit(ir, EU_FMOV, gpr(scmRegNo(20 + i, 0)), {gpr(scmRegNo(100 + i, 0))});
        }
        MIR_INST_EXC* pIf = openIf(ir);
        emit(ir, EU_FADD, gpr(r5), {gpr(scmRegNo(20, 0)), imm(kOne)});
        ir.newBlock();
        pJoin = emit(ir, EU_FADD, gpr(r3), {gpr(scmRegNo(21, 0)), gpr(r4)});
        ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
        ret(ir);
        ir.finish();
        buildFlow();
    };
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 400, make, [&] { return scmGlobalCopyProp_exc(info(), nullptr); },
        [&](uint32_t n, int failedStatus, size_t held) {
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
    EXPECT_EQ(pJoin->src[0].regNo, scmRegNo(101, 0));
}

// Random structured programs with loops, calls, memory and samples: the same before and
// after the pass.
// Long blocks of copies among six registers, so that every copy of a register shares its
// chains with many others, and writes that end them: each block's COPY and KILL vectors
// are those that the set's own walks along the chains give (the kills the removal collects,
// the copies the lookup finds), instruction by instruction.
TEST_F(CopyPropagationTest, BlockVectorsAreThoseOfTheChainWalks) {
    std::mt19937 random(76);
    IrProgram ir(info(), 1);
    copyBlocks(ir, random);
    ASSERT_EQ(scmSetInitialCPVec(info()), SCM_STATUS_SUCCESS);
    const uint32_t words = (program()->globalCopies.count + 31) / 32 + 1;
    EXPECT_GT(program()->globalCopies.count, 100u);
    scmForEachLiveBlock(info(), [&](uint32_t, BASIC_BLOCK* pBlock) {
        std::vector<uint32_t> copy(words), kill(words);
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            std::vector<uint32_t> named(words);
            for (uint32_t k = 0; k <= (pInst->repeatNo & 3); ++k) {
                scmRemoveFromACP(info(), scmRegChannelOf(pInst->dst.regNo, k), 0, SCM_KIND_GENERAL, named.data(), 1, 0);
            }
            for (uint32_t w = 0; w < words; ++w) {
                kill[w] |= named[w];
                copy[w] &= ~named[w];
            }
            for (uint32_t k = 0; pInst->opcodeWord == EU_FMOV && k <= (pInst->repeatNo & 3); ++k) {
                const uint32_t e = scmIsExistInACP(info(), scmRegChannelOf(pInst->dst.regNo, k), SCM_KIND_GENERAL,
                                                   scmRegChannelOf(pInst->src[0].regNo, k), SCM_KIND_GENERAL, 0, 0, 0);
                ASSERT_NE(e, SCM_NONE);
                scmSetFlowBit(copy.data(), e);
                scmClearFlowBit(kill.data(), e);
            }
        });
        const auto* pCopy = static_cast<const uint32_t*>(pBlock->optimiserVectors[SCM_CP_COPY]);
        const auto* pKill = static_cast<const uint32_t*>(pBlock->optimiserVectors[SCM_CP_KILL]);
        EXPECT_EQ(std::vector<uint32_t>(pCopy, pCopy + words), copy);
        EXPECT_EQ(std::vector<uint32_t>(pKill, pKill + words), kill);
        freeVectors(pBlock);
    });
    scmFreeACPSet(info(), 0);
}

// Long blocks of copies of two immediates and between twenty registers, with writes that
// end them: after the chain-walk vectors of the block, every two copies of one immediate
// that both hold at its end add the copies between their destinations that the catalogue
// has, both ways, as a check of every pair of entries finds them.
TEST_F(CopyPropagationTest, CopiesOfOneImmediateHoldingTogetherCopyEachOther) {
    for (const uint32_t seed : {78u, 79u, 80u}) {
        std::mt19937 random(seed);
        restartProgram(64, 512);
        IrProgram ir(info(), 1);
        const auto reg = [&] { return scmRegNo(1 + random() % 20, 0); };
        for (int i = 0; i < 200; ++i) {
            const uint32_t dst = reg();
            const uint32_t src = reg();
            const uint32_t pick = random() % 10;
            if (pick < 6) {
                emit(ir, EU_FMOV, gpr(dst), {imm(kOne + random() % 2)});
            } else if (pick < 8 && dst != src) {
                emit(ir, EU_FMOV, gpr(dst), {gpr(src)});
            } else if (pick >= 8) {
                emit(ir, EU_FADD, gpr(dst), {gpr(src), gpr(src)});
            }
        }
        ret(ir);
        ir.finish();
        buildFlow();
        ASSERT_EQ(scmSetInitialCPVec(info()), SCM_STATUS_SUCCESS);
        const ACP_SET_EXC& set = program()->globalCopies;
        const uint32_t words = (set.count + 31) / 32 + 1;
        uint32_t paired = 0;
        scmForEachLiveBlock(info(), [&](uint32_t, BASIC_BLOCK* pBlock) {
            std::vector<uint32_t> copy(words), kill(words);
            scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
                std::vector<uint32_t> named(words);
                scmRemoveFromACP(info(), pInst->dst.regNo, 0, SCM_KIND_GENERAL, named.data(), 1, 0);
                for (uint32_t w = 0; w < words; ++w) {
                    kill[w] |= named[w];
                    copy[w] &= ~named[w];
                }
                if (pInst->opcodeWord == EU_FMOV) {
                    const MIR_SRC_REG& src = pInst->src[0];
                    const uint32_t e =
                        scmIsExistInACP(info(), pInst->dst.regNo, SCM_KIND_GENERAL, src.regNo, src.regKind, 0, 0, 0);
                    ASSERT_NE(e, SCM_NONE);
                    scmSetFlowBit(copy.data(), e);
                    scmClearFlowBit(kill.data(), e);
                }
            });
            const auto holds = [&](uint32_t e) {
                return scmFlowBit(copy.data(), e) && !scmFlowBit(kill.data(), e) &&
                       set.entries[e].srcKind == SCM_KIND_IMMEDIATE;
            };
            std::vector<uint32_t> added(words);
            for (uint32_t u = 0; u < set.count; ++u) {
                for (uint32_t w = u + 1; holds(u) && w < set.count; ++w) {
                    if (!holds(w) || set.entries[w].src != set.entries[u].src) {
                        continue;
                    }
                    ++paired;
                    for (const auto& [to, from] : {std::pair(u, w), std::pair(w, u)}) {
                        const uint32_t e = scmIsExistInACP(info(), set.entries[to].dst, SCM_KIND_GENERAL,
                                                           set.entries[from].dst, SCM_KIND_GENERAL, 0, 0, 0);
                        if (e != SCM_NONE) {
                            scmSetFlowBit(added.data(), e);
                        }
                    }
                }
            }
            for (uint32_t w = 0; w < words; ++w) {
                copy[w] |= added[w];
                kill[w] &= ~added[w];
            }
            const auto* pCopy = static_cast<const uint32_t*>(pBlock->optimiserVectors[SCM_CP_COPY]);
            const auto* pKill = static_cast<const uint32_t*>(pBlock->optimiserVectors[SCM_CP_KILL]);
            EXPECT_EQ(std::vector<uint32_t>(pCopy, pCopy + words), copy) << seed;
            EXPECT_EQ(std::vector<uint32_t>(pKill, pKill + words), kill) << seed;
            freeVectors(pBlock);
        });
        EXPECT_GT(paired, 15u) << "the block ends with several copies of each immediate; seed " << seed;
        scmFreeACPSet(info(), 0);
    }
}

// The catalogue is the set that adding each copy of the program in turn makes
// (scmInsertACP): the same entries in the same order, each channel once although many copies
// repeat, and the same chains.
TEST_F(CopyPropagationTest, TheCatalogueIsWhatAddingEachCopyMakes) {
    std::mt19937 random(77);
    IrProgram ir(info(), 1);
    copyBlocks(ir, random);
    ASSERT_EQ(scmSetInitialCPVec(info()), SCM_STATUS_SUCCESS);
    const ACP_SET_EXC& set = program()->globalCopies;
    const std::vector<ACP_EXC> entries(set.entries, set.entries + set.count);
    const std::vector<uint32_t> srcHeads(std::begin(set.srcHeads), std::end(set.srcHeads));
    const std::vector<uint32_t> dstHeads(std::begin(set.dstHeads), std::end(set.dstHeads));
    scmForEachLiveBlock(info(), [&](uint32_t, BASIC_BLOCK* pBlock) { freeVectors(pBlock); });
    ASSERT_EQ(scmInitACPSet(info(), 0, 0, 0, 0), SCM_STATUS_SUCCESS);
    uint32_t channels = 0;
    scmForEachBlockInstruction(info(), [&](ROUTINE_EXC*, MIR_INST_EXC* pInst) {
        if (pInst->opcodeWord == EU_FMOV) {
            channels += (pInst->repeatNo & 3) + 1;
            ASSERT_EQ(scmInsertACP(info(), pInst, 0, 0, 0), SCM_STATUS_SUCCESS);
        }
    });
    ASSERT_EQ(set.count, entries.size());
    EXPECT_LT(set.count, channels) << "some copies repeat earlier ones";
    for (uint32_t e = 0; e < set.count; ++e) {
        const ACP_EXC& a = entries[e];
        const ACP_EXC& b = set.entries[e];
        EXPECT_TRUE(a.dst == b.dst && a.src == b.src && a.dstKind == b.dstKind && a.srcKind == b.srcKind &&
                    a.nextSrc == b.nextSrc && a.nextDst == b.nextDst && a.valid == b.valid && a.cse == b.cse &&
                    a.inst == b.inst)
            << "entry " << e;
    }
    EXPECT_EQ(std::vector<uint32_t>(std::begin(set.srcHeads), std::end(set.srcHeads)), srcHeads);
    EXPECT_EQ(std::vector<uint32_t>(std::begin(set.dstHeads), std::end(set.dstHeads)), dstHeads);
    scmFreeACPSet(info(), 0);
}

// Copies among twelve registers (several to a chain) added to the local set and removed
// by writes in random order: the lookup finds, for every pair of registers, the first valid
// entry with those fields, as a scan over all entries does; a removed entry is never found.
TEST_F(CopyPropagationTest, LookupFindsTheFirstValidEntryAsAScanDoes) {
    std::mt19937 random(176);
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> copies;
    for (int i = 0; i < 200; ++i) {
        const uint32_t dst = scmRegNo(1 + random() % 12, random() % 4);
        const uint32_t src = scmRegNo(1 + random() % 12, random() % 4);
        if (dst != src) {
            copies.push_back(emit(ir, EU_FMOV, gpr(dst), {gpr(src)}));
        }
    }
    ret(ir);
    ir.finish();
    ASSERT_EQ(scmInitACPSet(info(), 0, SCM_BLOCK_FIRST_REAL, 1, 0), SCM_STATUS_SUCCESS);
    const ACP_SET_EXC& set = program()->localCopies;
    const auto scan = [&](uint32_t dst, uint32_t src) {
        for (uint32_t e = 0; e < set.count; ++e) {
            const ACP_EXC& entry = set.entries[e];
            if (entry.valid && entry.dst == dst && entry.src == src && entry.dstKind == SCM_KIND_GENERAL &&
                entry.srcKind == SCM_KIND_GENERAL) {
                return e;
            }
        }
        return SCM_NONE;
    };
    for (MIR_INST_EXC* pCopy : copies) {
        if (random() % 3 == 0) {
            scmRemoveFromACP(info(), scmRegNo(1 + random() % 12, random() % 4), 0, SCM_KIND_GENERAL, nullptr, 0, 1);
        }
        ASSERT_EQ(scmInsertACP(info(), pCopy, 0, 1, 0), SCM_STATUS_SUCCESS);
        for (uint32_t dst = scmRegNo(1, 0); dst < scmRegNo(13, 0); ++dst) {
            for (uint32_t src = scmRegNo(1, 0); src < scmRegNo(13, 0); ++src) {
                ASSERT_EQ(scmIsExistInACP(info(), dst, SCM_KIND_GENERAL, src, SCM_KIND_GENERAL, 0, 0, 1), scan(dst, src))
                    << dst << " " << src;
            }
        }
    }
    scmFreeACPSet(info(), 1);
}

class CopyPropagationRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(CopyPropagationRandomTest, ProgramsComputeTheSameAfterThePass) {
    uint32_t changed = 0;
    const uint32_t compared = sweepRandomPrograms([] {}, [&](uint32_t) {
        uint32_t pass = 0;
        const int status = scmGlobalCopyProp_exc(info(), &pass);
        changed += pass;
        return status;
    });
    EXPECT_GT(compared, 12u);
    EXPECT_GT(changed, 12u);
}

// Every corpus shader in the all-ones context: the MIR computes the same right before and
// right after the step.
class CopyPropagationCorpusTest : public kqgtest::CompilerTest {};

TEST_F(CopyPropagationCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("global copy propagation"), 3);
}

}  // namespace
