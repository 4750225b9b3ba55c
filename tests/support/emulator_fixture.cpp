#include "support/emulator_fixture.h"

#include "emulator/kqg_emu.h"

void EmulatorTest::SetUp() { kqg_emu_reset(); }

void EmulatorTest::TearDown()
{
    EXPECT_EQ(kqg_emu_violation_count(), expected_violations_)
        << "last refused escape: " << kqg_emu_last_violation();
    EXPECT_EQ(kqg_emu_open_node_count(), 0) << "node descriptors left open";
}
