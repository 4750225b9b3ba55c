// Private IPC namespaces for tests of the System V objects that the driver creates with
// fixed keys and never removes (the statistics semaphore and segment, key 0x46524B):
// inside the namespace no object of the machine is seen or touched, and whatever a test
// creates goes with the namespace. Each gtest case runs as its own process under ctest;
// a run of several cases in one process gets a fresh namespace per case.
//
//   class StatisticsTest : public kqgtest::PrivateIpcTest {};
#pragma once

#include <gtest/gtest.h>

namespace kqgtest {

// Fixture whose tests run in a fresh IPC namespace; skipped where none can be had.
class PrivateIpcTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace kqgtest
