// The driver constant buffer's layout: computed once from the declaration counters, the
// size elements of resources and UAVs, the sample-information slots handed out on first
// use and the rasterizer's slot 0.
#include <gtest/gtest.h>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/memory_access.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

namespace {

class DriverBufferLayoutTest : public kqgtest::WorkerTest {
protected:
    // t0, t5 and u2 declared (dense indices 0, 1 and 0), with `ms` multisample resources.
    INSTR_DESCRIPTOR* declare(uint32_t ms) {
        setUpRecord(kqgtest::PS40);
        info()->tDecls[0].denseIndex = 0;
        info()->tDecls[5].denseIndex = 1;
        info()->resourceSlotCounter = 2;
        info()->uDecls[2].denseIndex = 0;
        info()->uavSlotCounter = 1;
        info()->msResourceCounter = ms;
        return newInstruction(SCM_OP_DX10_MOV);
    }
    uint32_t slot(INSTR_DESCRIPTOR* pInst, uint32_t type, uint32_t number, uint32_t direct, uint32_t rasterizer) {
        return GetCBIndexOfMSTSharp(&context_, pInst, type, number, direct, rasterizer);
    }
};

TEST_F(DriverBufferLayoutTest, FirstCallLaysOutSizesSampleInformationAndPositions) {
    INSTR_DESCRIPTOR* pInst = declare(0);
    EXPECT_EQ(slot(pInst, SCM_HIR_UAV, 2, 1, 0), 2u);  // behind the two resources
    const SCM_DRIVER_CB_LAYOUT_EXC& layout = info()->driverCbLayout;
    EXPECT_EQ(layout.flags & 7, 7);
    EXPECT_EQ(layout.resourceBase, 0u);
    EXPECT_EQ(layout.uavBase, 2u);
    EXPECT_EQ(layout.sampleInfoBase, 3u);
    EXPECT_EQ(layout.samplePositionBase, 4u);
    EXPECT_EQ(layout.elementCount, 12u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 5, 1, 0), 1u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 0, 1, 0), 0u);
    // Declarations after the first call leave the layout as it was.
    info()->msResourceCounter = 3;
    slot(pInst, SCM_HIR_TEXTURE, 0, 1, 0);
    EXPECT_EQ(layout.elementCount, 12u);
}

TEST_F(DriverBufferLayoutTest, MultisampleResourcesWidenTheSampleSections) {
    INSTR_DESCRIPTOR* pInst = declare(2);
    slot(pInst, SCM_HIR_TEXTURE, 0, 1, 0);
    const SCM_DRIVER_CB_LAYOUT_EXC& layout = info()->driverCbLayout;
    EXPECT_EQ(layout.sampleInfoBase, 3u);
    EXPECT_EQ(layout.samplePositionBase, 6u);
    EXPECT_EQ(layout.elementCount, 2u + 1u + 9u * 3u);
}

TEST_F(DriverBufferLayoutTest, SampleInformationSlotsAreHandedOutOnceFromOne) {
    INSTR_DESCRIPTOR* pInst = declare(2);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 5, 0, 0), 1u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 0, 0, 0), 2u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 5, 0, 0), 1u);
    EXPECT_EQ(info()->tDecls[5].descriptorCount, 8u);
    EXPECT_EQ(slot(pInst, SCM_HIR_RASTERIZER, 0, 0, 1), 0u);
    EXPECT_EQ(info()->tDecls[128].sampleInfoSlot, 0u);
    EXPECT_EQ(info()->tDecls[128].descriptorCount, 8u);
}

TEST_F(DriverBufferLayoutTest, UndeclaredOrOutOfTableOperandsHaveNoElement) {
    INSTR_DESCRIPTOR* pInst = declare(0);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 7, 1, 0), SCM_NONE);
    EXPECT_EQ(slot(pInst, SCM_HIR_UAV, 3, 1, 0), SCM_NONE);
    EXPECT_EQ(slot(pInst, SCM_HIR_UAV, 200, 1, 0), SCM_NONE);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 300, 0, 0), SCM_NONE);
}

}  // namespace
