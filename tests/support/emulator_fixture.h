// Base of tests that drive the emulated kernel: each test starts from the environment's
// configuration and must end with every node descriptor closed, no escape refused beyond
// those it announces, no kernel allocation, resource or CnM decoder instance left behind,
// and none left for the kernel to free with its device beyond those it announces.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator/kqg_emu.h"

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test sends this many malformed escapes on purpose.
    void expectViolations(unsigned count) { expected_violations_ = count; }
    // This many allocations and resources are still held when their device is destroyed,
    // and the kernel frees them with it.
    void expectReclaimed(size_t allocations, size_t resources)
    {
        expected_reclaimed_allocations_ = allocations;
        expected_reclaimed_resources_ = resources;
    }
    // This many CnM decoder instances are still open when their device is destroyed.
    void expectReclaimedInstances(size_t instances) { expected_reclaimed_instances_ = instances; }

private:
    unsigned expected_violations_ = 0;
    size_t expected_reclaimed_allocations_ = 0;
    size_t expected_reclaimed_resources_ = 0;
    size_t expected_reclaimed_instances_ = 0;
};

namespace kqgtest {

// What the emulated kernel recorded since the last reset, oldest first.
std::vector<kqg_emu_node_op> nodeOps();
std::vector<kqg_emu_request> requests();
std::vector<kqg_emu_request> requestsWith(unsigned long word);
std::vector<kqg_emu_escape> escapesSince(size_t from);
std::vector<kqg_emu_escape> escapesOf(uint32_t code, size_t from = 0);
// The newest entry; the journal must hold one.
kqg_emu_request lastRequest();
kqg_emu_escape lastEscape();

// A card of the emulator's configuration (kqg_emu_configure_cards).
kqg_emu_card makeCard(int minor, const char *busid, int server = KQG_EMU_ANY,
                      int screen = KQG_EMU_ANY, uint16_t deviceId = 0);

}  // namespace kqgtest
