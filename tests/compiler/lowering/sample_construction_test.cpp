// Sample instruction construction: address components of resources, UAVs and shared
// memory.
#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/sample_construction.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::Lines;

class ResourceDimensionTest : public kqgtest::WorkerTest {};

TEST_F(ResourceDimensionTest, KindsGiveTheirAddressComponents) {
    setUpRecord(kqgtest::CS50);
    INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_LD_RAW);
    // Kind k, then its components; 9 (2D multisample array) and 11 have none here.
    const std::vector<std::pair<uint8_t, uint32_t>> kinds = {{0, 0},  {1, 1}, {2, 1},  {3, 2},  {4, 2},
                                                             {5, 3},  {6, 3}, {7, 2},  {8, 3},  {9, 0},
                                                             {10, 4}, {11, 0}, {12, 1}, {13, 2}, {14, 0}};
    for (const auto& [kind, components] : kinds) {
        info()->tDecls[3].dimension = kind;
        info()->uDecls[1].dimension = kind;
        EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEXTURE, 3), components) << int(kind);
        EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, 1), components) << int(kind);
    }
}

TEST_F(ResourceDimensionTest, IndexedResourcesTakeTheInstructionsDimension) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_MOV);
    info()->tDecls[2].dimension = 3;
    pInst->resourceDimension = 10;
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEXTURE, 2), 2u);
    pInst->hirFlags |= SCM_HIRF_INDEXED_RESOURCE;
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEXTURE, 2), 4u);
}

TEST_F(ResourceDimensionTest, SharedMemoryBeyondItsTableAndOtherTypesHaveNone) {
    setUpRecord(kqgtest::CS50);
    INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_MOV);
    std::vector<SCM_TGSM_DECL_EXC> blocks(2);
    blocks[1].kind = 13;
    info()->tgsmDecls = blocks.data();
    info()->tgsmCapacity = 2;
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_SHARED_MEMORY, 1), 2u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_SHARED_MEMORY, 2), 0u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_SHARED_MEMORY, 8191), 0u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, 16), 0u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEMP, 0), 0u);
    info()->tgsmDecls = nullptr;
    info()->tgsmCapacity = 0;
}

}  // namespace
