// Private IPC namespaces for tests of the System V objects that the driver creates with
// fixed keys and never removes (the statistics semaphore and segment, key 0x46524B):
// inside the namespace no object of the machine is seen or touched, and whatever a test
// creates goes with the namespace. ctest runs many cases in one process; each case gets
// a fresh namespace.
//
//   class StatisticsTest : public kqgtest::PrivateIpcTest {};
//
// A fixture with another base (a chip device over the emulator) enters one in its SetUp:
//
//   std::string reason;
//   if (!kqgtest::EnterPrivateIpcNamespace(&reason)) GTEST_SKIP() << reason;
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kqgtest {

// Moves the process into a fresh IPC namespace. False, with the reason, when that is not
// permitted (not root, no namespaces).
bool EnterPrivateIpcNamespace(std::string *reason);

// Fixture whose tests run in a fresh IPC namespace; skipped where none can be had.
class PrivateIpcTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace kqgtest
