// Base of tests that drive the emulated kernel: each test starts from the environment's
// configuration and must end with every node descriptor closed and no escape refused
// beyond those it announces.
#pragma once

#include <gtest/gtest.h>

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test sends this many malformed escapes on purpose.
    void expectViolations(unsigned count) { expected_violations_ = count; }

private:
    unsigned expected_violations_ = 0;
};
