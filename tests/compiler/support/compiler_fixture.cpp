/*
 * Ties a compile record to a compiler context whose memory comes from the counting allocator, and
 * takes it through one or more programs. makeProgram sets up the scratch heap first, because the
 * program record lives in it. releaseProgram serves both the restart and the teardown, which then
 * expects no heap and no live block.
 */
#include "compiler/support/compiler_fixture.h"

#include <algorithm>
#include <iterator>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/scratch_memory.h"
#include "tools/shader_decode.h"

namespace kqgtest {

CompilerTest::CompilerTest() : info_(std::make_unique<SCM_SHADER_INFO_EXC>()) {
    allocator_.install(&context_);
    std::copy(std::begin(kqgshader::kDeviceConstLimits), std::end(kqgshader::kDeviceConstLimits), context_.constLimits);
    info_->compilerInfo = &context_;
}

void CompilerTest::TearDown() {
    releaseProgram();
    EXPECT_EQ(context_.scratchHeap, nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), 0u) << "compiler memory left behind";
}

void CompilerTest::restartProgram(uint32_t hirEstimate, uint32_t mirEstimate) {
    releaseProgram();
    *info_ = SCM_SHADER_INFO_EXC{};
    // The assignment above also cleared the pointer to the context, which makeProgram needs.
    info_->compilerInfo = &context_;
    makeProgram(hirEstimate, mirEstimate);
}

void CompilerTest::releaseProgram() {
    // The program record lives in the scratch heap; a test may have released both.
    if (context_.scratchHeap != nullptr) {
        scmFreeCreateShaderMemory_exc(&context_, info());
    }
    scmFreeCompilerMemory_exc(&context_, info_->functionBodies);
    scmFreeCompilerMemory_exc(&context_, info_->functionTables);
    scmFreeCompilerMemory_exc(&context_, info_->interfaces);
    scmFreeCompilerMemory_exc(&context_, info_->dispatchList);
    scmFreeCompilerMemory_exc(&context_, info_->icbHostCopy);
    info_->icbHostCopy = nullptr;
    scmFreeBranchList(info());
    // The scratch heap goes last, since the program record released above lives in it.
    scmDeinitScratchBuffer_exc(&context_);
}

void CompilerTest::setDispatchList(const std::vector<uint32_t>& entries) {
    void* pList = nullptr;
    const uint32_t count = static_cast<uint32_t>(entries.size());
    ASSERT_EQ(scmAllocateCompilerMemory_exc(&context_, count * static_cast<uint32_t>(sizeof(uint32_t)), &pList),
              SCM_STATUS_SUCCESS);
    // The old list is released only once the new memory is there, so a failed allocation leaves
    // the record's list as it was.
    scmFreeCompilerMemory_exc(&context_, info_->dispatchList);
    info_->dispatchList = static_cast<uint32_t*>(pList);
    info_->dispatchListCapacity = info_->dispatchListCount = count;
    std::copy(entries.begin(), entries.end(), info_->dispatchList);
}

void CompilerTest::makeProgram(uint32_t hirEstimate, uint32_t mirEstimate) {
    ASSERT_EQ(scmInitScratchBuffer_exc(info()), SCM_STATUS_SUCCESS);
    info_->hirEstimate = hirEstimate;
    info_->mirEstimate = mirEstimate;
    ASSERT_EQ(scmAllocateMiscMemory_exc(info()), SCM_STATUS_SUCCESS);
}

}  // namespace kqgtest
