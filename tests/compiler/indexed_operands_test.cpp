// Indexed and constant operands made encodable: the index additions before indexed
// operands and the constant loads, with the load addresses worked out by hand from the
// constant numbering (channel in bits 0-1, register in its group in bits 2-5, group from
// bit 14) and the address layout (channel at bit 20, group at bit 12, register below;
// groups above 15 set bit 22 instead).
#include "compiler/ir/indexed_operands.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace {

using kqgtest::IrProgram;

constexpr uint32_t kConstantKind = 14, kBypassKind = 11, kIndexedKind = 1, kXSharpKind = 20;
constexpr uint32_t kFirstIndexRegister = 22404;  // the counter starts at 22400 and counts first
constexpr uint64_t kBypassPass = 1ull << 12;

// Constant c<r>.<channel> of group g.
constexpr uint32_t constant(uint32_t g, uint32_t r, uint32_t channel) { return 16384 * g + 4 * r + channel; }

class IndexedOperandsTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram(8, 32);
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    }

    static void readConstant(MIR_INST_EXC* pInst, uint32_t s, uint32_t number) {
        pInst->src[s].regKind = kConstantKind;
        pInst->src[s].regNo = number;
    }

    // The instructions of routine 0 in list order.
    std::vector<MIR_INST_EXC*> list(IrProgram& ir) {
        std::vector<MIR_INST_EXC*> all;
        for (MIR_INST_EXC* p = ir.routine(0).firstMir; p != nullptr; p = p->nextInst) {
            all.push_back(p);
        }
        return all;
    }
};

TEST_F(IndexedOperandsTest, TwoIndexedSourcesGetTwoIndexRegisters) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pAdd = ir.mir(EU_FADD);
    pAdd->dst.regNo = 0;
    pAdd->src[0] = {};
    pAdd->src[0].regKind = kXSharpKind;
    pAdd->src[0].regNo = 40;  // the index register
    pAdd->src[0].indexBase = 9;
    pAdd->src[0].indexReg = 2;  // x2
    pAdd->src[1].regKind = kIndexedKind;
    pAdd->src[1].regNo = 44;
    pAdd->src[1].indexBase = 13;
    pAdd->src[1].indexReg = SCM_NO_INDEX_REG;
    ir.finish();
    scmPatchCrfIndexedAddress_exc(info());

    const std::vector<MIR_INST_EXC*> all = list(ir);
    ASSERT_EQ(all.size(), 3u);
    struct Expected {
        uint32_t reg, index, base, xSharp;
    };
    const Expected expected[] = {{kFirstIndexRegister, 40, 9, 2}, {kFirstIndexRegister + 4, 44, 13, SCM_NO_INDEX_REG}};
    for (uint32_t i = 0; i < 2; ++i) {
        const MIR_INST_EXC* pIndex = all[i];
        EXPECT_EQ(pIndex->opcodeWord, EU_IADD_INDEX);
        EXPECT_EQ(pIndex->dst.regNo, expected[i].reg);
        EXPECT_EQ(pIndex->src[0].regNo, expected[i].index);
        EXPECT_EQ(pIndex->src[1].regNo, expected[i].base);
        EXPECT_EQ(pIndex->src[2].regNo, expected[i].xSharp);
        EXPECT_EQ(pIndex->loopRecord, pAdd);
        EXPECT_EQ(pAdd->src[i].regNo, expected[i].reg);
        EXPECT_EQ(pAdd->src[i].indexBase, 0u);
    }
    EXPECT_EQ(all[2], pAdd);
    EXPECT_EQ(ir.block(0, 2).firstMir, all[0]);
}

TEST_F(IndexedOperandsTest, AMoveOfAConstantBecomesItsLoad) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pMove = ir.mir(EU_FMOV);
    readConstant(pMove, 0, constant(0, 5, 0));
    ir.finish();
    ASSERT_EQ(scmResolveCSharps_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(list(ir).size(), 1u);
    EXPECT_EQ(pMove->opcodeWord, EU_CLD);
    EXPECT_EQ(pMove->src[0].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pMove->src[0].regNo, 5u);
}

// A shifted move loads and then scales by an FMOV of the loaded register.
TEST_F(IndexedOperandsTest, AShiftedMoveScalesAfterTheLoad) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pMove = ir.mir(EU_FMOV);
    pMove->dst.regNo = 8;
    pMove->dst.shift = 1;
    readConstant(pMove, 0, constant(1, 2, 3));
    ir.finish();
    ASSERT_EQ(scmResolveCSharps_exc(info()), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> all = list(ir);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->opcodeWord, EU_CLD);
    EXPECT_EQ(all[0]->src[0].regNo, 3u << 20 | 1u << 12 | 2u);
    EXPECT_EQ(all[0]->dst.shift, 0u);
    EXPECT_EQ(all[1]->opcodeWord, EU_FMOV);
    EXPECT_EQ(all[1]->dst.shift, 1u);
    EXPECT_EQ(all[1]->dst.regNo, 8u);
    EXPECT_EQ(all[1]->src[0].regNo, 8u);
    EXPECT_EQ(ir.routine(0).lastMir, all[1]);
}

// A replicated instruction that reads one constant channel in every repetition: the bypass
// register is read once per repetition, so the constant is loaded into a register that
// the instruction reads without repeat; a stepping constant still takes the bypass.
TEST_F(IndexedOperandsTest, AConstantReadOnceByEveryRepetitionSkipsTheBypass) {
    for (const bool readOnce : {true, false}) {
        SCOPED_TRACE(readOnce ? "read once" : "stepping");
        restartProgram(8, 32);
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        info()->passMask = kBypassPass;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pMul = ir.mir(EU_FMUL);
        pMul->repeatNo = 3;
        readConstant(pMul, 1, constant(0, 5, 1));
        pMul->src[1].chanSel = readOnce ? SCM_SRC_NO_REPLICATION : 0;
        ir.finish();
        ASSERT_EQ(scmResolveCSharps_exc(info()), SCM_STATUS_SUCCESS);
        const std::vector<MIR_INST_EXC*> all = list(ir);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]->opcodeWord, EU_CLD);
        EXPECT_EQ(all[0]->repeatNo, readOnce ? 0u : 3u);
        EXPECT_EQ(all[0]->dst.regKind, readOnce ? SCM_KIND_GENERAL : kBypassKind);
        EXPECT_EQ(pMul->src[1].regKind, readOnce ? SCM_KIND_GENERAL : kBypassKind);
        EXPECT_EQ((pMul->src[1].chanSel & SCM_SRC_NO_REPLICATION) != 0, readOnce);
    }
}

// An ALU instruction reading c5 twice: with the bypass one load into the bypass register,
// bundled with the instruction and read by both sources; without it a load per source.
TEST_F(IndexedOperandsTest, TheBypassLoadsAConstantOncePerInstruction) {
    for (const bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "bypass" : "no bypass");
        restartProgram(8, 32);
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        info()->passMask = bypass ? kBypassPass : 0;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pAdd = ir.mir(EU_FADD);
        readConstant(pAdd, 0, constant(0, 5, 1));
        readConstant(pAdd, 1, constant(0, 5, 1));
        ir.finish();
        ASSERT_EQ(scmResolveCSharps_exc(info()), SCM_STATUS_SUCCESS);
        const std::vector<MIR_INST_EXC*> all = list(ir);
        const uint32_t address = 1u << 20 | 5u;
        if (bypass) {
            ASSERT_EQ(all.size(), 2u);
            EXPECT_EQ(all[0]->opcodeWord, EU_CLD);
            EXPECT_EQ(all[0]->src[0].regNo, address);
            EXPECT_EQ(all[0]->dst.regKind, kBypassKind);
            EXPECT_TRUE(scmMirFlag(all[0], SCM_MIRF_BUNDLE));
            EXPECT_EQ(all[0]->partner, pAdd);
            EXPECT_EQ(pAdd->src[0].regKind, kBypassKind);
            EXPECT_EQ(pAdd->src[1].regKind, kBypassKind);
        } else {
            ASSERT_EQ(all.size(), 3u);
            for (uint32_t s = 0; s < 2; ++s) {
                EXPECT_EQ(all[s]->opcodeWord, EU_CLD);
                EXPECT_EQ(all[s]->src[0].regNo, address);
                EXPECT_EQ(all[s]->dst.regKind, SCM_KIND_GENERAL);
                EXPECT_EQ(all[s]->dst.regNo, kFirstIndexRegister + 4 * s);
                EXPECT_EQ(pAdd->src[s].regKind, SCM_KIND_GENERAL);
                EXPECT_EQ(pAdd->src[s].regNo, kFirstIndexRegister + 4 * s);
            }
        }
    }
}

TEST_F(IndexedOperandsTest, LoadAddressesOfTheConstantGroups) {
    struct Case {
        uint32_t number;
        uint32_t address;
    };
    const Case cases[] = {
        {constant(0, 0, 0), 0},
        {constant(15, 15, 3), 3u << 20 | 15u << 12 | 15u},
        {constant(16, 3, 1), 1u << 22 | 1u << 20 | 3u},              // group 16: bit 22, bits 14-19 clear
        {constant(17, 4, 2), 1u << 22 | 2u << 20 | 1u << 12 | 4u},  // group 17 keeps bit 12
    };
    for (const Case& c : cases) {
        restartProgram(8, 32);
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pMul = ir.mir(EU_FMUL);
        readConstant(pMul, 1, c.number);
        ir.finish();
        ASSERT_EQ(scmResolveCSharps_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(list(ir).at(0)->src[0].regNo, c.address) << std::hex << c.number;
    }
}

// Indexed accesses and indexed loads run under the live lanes, their whole bundle with
// them, unless a member has its own execution predicate.
TEST_F(IndexedOperandsTest, IndexingPredicateCoversTheBundle) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pLoad = ir.mir(EU_CLD_IO);
    MIR_INST_EXC* pAdd = ir.mir(EU_FADD);
    MIR_INST_EXC* pPlain = ir.mir(EU_FADD);
    MIR_INST_EXC* pPredicated = ir.mir(EU_CLD_IO);
    MIR_INST_EXC* pPartner = ir.mir(EU_FMUL);
    pPartner->pred[3] = {6148, 1, 0};
    ir.bundle({pLoad, pAdd});
    ir.bundle({pPredicated, pPartner});
    ir.finish();
    for (MIR_INST_EXC* p : {pLoad, pPlain, pPredicated}) {
        scmSetIndexingPredicate_exc(info(), p);
    }
    EXPECT_EQ(pLoad->pred[3].regNo, SCM_PRED_LIVE_LANES);
    EXPECT_EQ(pAdd->pred[3].regNo, SCM_PRED_LIVE_LANES);
    EXPECT_EQ(pAdd->pred[3].present, 1u);
    EXPECT_EQ(pPlain->pred[3].present, 0u);
    EXPECT_EQ(pPredicated->pred[3].present, 0u);
}

}  // namespace
