// A compilation's set-up and release.
#include "compiler/driver/compile_pipeline.h"

#include <gtest/gtest.h>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/token_builder.h"

namespace {

class CompilePipelineTest : public kqgtest::CompilerTest {
protected:
    int setUp() {
        EXPECT_EQ(scmInitScratchBuffer_exc(info()), SCM_STATUS_SUCCESS);
        return scmInitShader_exc(&context_, info());
    }
};

TEST_F(CompilePipelineTest, TheSetUpGivesTheCompilationItsStartingState) {
    context_.passMask = ~0ull;
    context_.stagedCombine = 1;
    info()->compileFlags = 0xFF;
    info()->tDecls[3].denseIndex = 9;
    // What a compilation before this one may have left.
    info()->resourceSlotCounter = 4;
    info()->msResourceCounter = 1;
    info()->uavSlotCounter = 2;
    info()->highestResource = 3;
    info()->uavUsageMask = 0x81;
    info()->uavAtomicUsageMask = 0x80;
    info()->tgsmUsageMask = 0x80000001;
    info()->tgsmWord = 88;
    info()->driverCbLayout.flags = 7;
    info()->driverCbLayout.elementCount = 12;
    ASSERT_EQ(setUp(), SCM_STATUS_SUCCESS);
    const SCM_PROGRAM_INFO_EXC* pProgram = program();
    ASSERT_NE(pProgram, nullptr);
    // Bits 0, 15, 16, 21, 24 to 27, 45 and 55 to 63 are never run from a compilation.
    EXPECT_EQ(info()->passMask, 0x7fdffff0de7ffeull);
    EXPECT_EQ(pProgram->tmpRegCounter, 5119u);
    EXPECT_EQ(pProgram->tmpRangeCounter, 5135u);
    EXPECT_EQ(pProgram->combinedPredCounter, 2111u);
    EXPECT_EQ(pProgram->vecTempCounter, 22400u);
    EXPECT_EQ(pProgram->loopEndsIntact, 1u);
    EXPECT_NE(pProgram->xSharp, nullptr);
    EXPECT_EQ(pProgram->xSharpCapacity, 16u);
    EXPECT_EQ(pProgram->xSharpCount, 0u);
    EXPECT_EQ(pProgram->hsPhase, SCM_HS_PHASE_DECLS);
    EXPECT_EQ(pProgram->combineMode, 3u);
    EXPECT_EQ(pProgram->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1].elementSize, 32u);
    EXPECT_EQ(pProgram->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1].elementsPerChunk, 256u);
    EXPECT_EQ(info()->compileFlags, SCM_COMPILE_CODE_CHANGED | SCM_COMPILE_DUMMY_GS_INPUT);
    EXPECT_EQ(info()->tDecls[3].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->tDecls[127].sampleInfoSlot, SCM_NONE);
    EXPECT_EQ(info()->uDecls[7].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->tgsmWord, 24u);
    EXPECT_EQ(info()->tDecls[0].sampleInfoSlot, SCM_NONE);
    EXPECT_EQ(info()->tDecls[0].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->uDecls[0].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->resourceSlotCounter, 0u);
    EXPECT_EQ(info()->msResourceCounter, 0u);
    EXPECT_EQ(info()->uavSlotCounter, 0u);
    EXPECT_EQ(info()->highestResource, SCM_NONE);
    EXPECT_EQ(info()->uavUsageMask, 0u);
    EXPECT_EQ(info()->uavAtomicUsageMask, 0u);
    EXPECT_EQ(info()->tgsmUsageMask, 0u);
    EXPECT_EQ(info()->driverCbLayout.flags, 0u);
    EXPECT_EQ(info()->driverCbLayout.elementCount, 0u);
}

TEST_F(CompilePipelineTest, WithoutTheSecondCombineLimitTheCombineModeIs2) {
    ASSERT_EQ(setUp(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->combineMode, 2u);
}

TEST_F(CompilePipelineTest, XSharpRecordsThatCannotBeHadFailTheSetUp) {
    allocator_.failAt(1);
    EXPECT_EQ(setUp(), SCM_STATUS_OUT_OF_MEMORY);
    allocator_.failAt(0);
}

// The release gives back everything the compilation took through the context and clears
// the program record; what the compile record keeps (the declarations' tables) stays.
class CompileReleaseTest : public kqgtest::LoweringTest {};

TEST_F(CompileReleaseTest, TheReleaseGivesBackWhatTheCompilationTook) {
    kqgtest::Dx10Program p(1, 0x40);
    p.add(54, {kqgtest::dx10Dst(0, 0), kqgtest::dx10Src(1, 0)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    ASSERT_GT(allocator_.liveBlocks(), 0u);
    scmFreeCreateShaderMemory_exc(&context_, info());
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    EXPECT_EQ(info()->programInfo, nullptr);
    EXPECT_EQ(info()->hirHead, nullptr);
    scmFreeCreateShaderMemory_exc(&context_, info());  // a second release finds nothing
}

}  // namespace
