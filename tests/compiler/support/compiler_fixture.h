// A compiler context whose callbacks count, with one zeroed compile record; on teardown
// the compiler memory the record holds (the routines' block arrays among it) is
// released, the scratch heap destroyed, and nothing may be left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/support/counting_allocator.h"

namespace kqgtest {

class CompilerTest : public ::testing::Test {
protected:
    CompilerTest();
    void TearDown() override;

    // The scratch heap and the program record with its pools, sized for the estimates.
    void makeProgram(uint32_t hirEstimate = 8, uint32_t mirEstimate = 8);
    // Releases what the record holds, as the teardown does, and starts over with a zeroed
    // record and a new program: for tests that run many programs.
    void restartProgram(uint32_t hirEstimate, uint32_t mirEstimate);
    SCM_SHADER_INFO_EXC* info() { return info_.get(); }
    // The record's dispatch list holds these entries (the fixture releases it).
    void setDispatchList(const std::vector<uint32_t>& entries);
    SCM_PROGRAM_INFO_EXC* program() { return info_->programInfo; }

    void releaseProgram();

    CountingAllocator allocator_;
    SCM_COMPILERINFO_EXC context_{};
    std::unique_ptr<SCM_SHADER_INFO_EXC> info_;
};

}  // namespace kqgtest
