// The blit blocks: generic sub-code 36 answers a device with the 88 bytes of the 3D
// blit, sub-code 40 with the 28 bytes of the compute blit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"

namespace {

using emu_test::EscapeCall;
using emu_test::put32;
using emu_test::put64;

using emu_test::kSuccess;
using emu_test::kInvalidHandle;
using emu_test::kInvalidParameter;

// Asks for the blocks through the generic escape and uses marked buffers to see how far the
// emulator writes.
class BlitEscapeTest : public emu_test::KernelDeviceTest {
protected:
    // Sub-code 36 (or another) of the device named by `first` into `block`, which it says
    // is `outputSize` bytes.
    uint32_t askForBlock(uint32_t first, std::array<uint32_t, 24> &block, uint32_t outputSize = 88,
                         uint32_t inputSize = 0, uint32_t subCode = 36)
    {
        // The block has 24 words, 96 bytes, so even the largest size stated by these tests stays
        // inside it. No input address is set, because the request takes no input.
        EscapeCall escape = emu_test::genericEscape({subCode}, 32);
        put32(escape.command, 8, first);
        put32(escape.command, 12, second_);
        put32(escape.command, 36, inputSize);
        put64(escape.command, 40, reinterpret_cast<uintptr_t>(block.data()));
        put32(escape.command, 48, outputSize);
        return send(escape);
    }
};

TEST_F(BlitEscapeTest, TheBlockIsWrittenIntoTheOutput)
{
    std::array<uint32_t, 24> block;
    // The marker tells written words from untouched ones: word 20 must become 0, and word 22, the
    // first after 88 bytes (22 * 4), must keep it.
    block.fill(0xeeeeeeee);
    ASSERT_EQ(askForBlock(first_, block), kSuccess);
    for (uint32_t k = 0; k < 22; ++k)
        EXPECT_EQ(block[k], KQG_EMU_BLIT_BLOCK_WORD(k)) << "word " << k;
    EXPECT_EQ(block[20], 0u) << "not used";
    EXPECT_EQ(block[22], 0xeeeeeeeeu) << "nothing beyond 88 bytes";
}

// A wrong output size and an input where none belongs are violations. An unknown device only
// fails, so the count stays at 2.
TEST_F(BlitEscapeTest, OtherSizesAreRefusedAndAnUnknownDeviceFails)
{
    std::array<uint32_t, 24> block;
    block.fill(0xeeeeeeee);
    EXPECT_EQ(askForBlock(first_, block, 96), kInvalidParameter);
    EXPECT_EQ(askForBlock(first_, block, 88, 4), kInvalidParameter);
    EXPECT_EQ(kqg_emu_violation_count(), 2u);
    EXPECT_EQ(askForBlock(first_ + 1000, block), kInvalidHandle);
    // Checked after all three refusals: none of them wrote even the first word.
    EXPECT_EQ(block[0], 0xeeeeeeeeu);
    expectViolations(2);
}

TEST_F(BlitEscapeTest, TheComputeBlockIsWrittenIntoItsOutputAndOtherSizesAreRefused)
{
    std::array<uint32_t, 24> block;
    block.fill(0xeeeeeeee);
    ASSERT_EQ(askForBlock(first_, block, 28, 0, 40), kSuccess);
    // 28 bytes are seven words, so word 7 is the first that must keep the marker.
    for (uint32_t k = 0; k < 7; ++k)
        EXPECT_EQ(block[k], KQG_EMU_CSBLT_BLOCK_WORD(k)) << "word " << k;
    EXPECT_EQ(block[7], 0xeeeeeeeeu) << "nothing beyond 28 bytes";
    EXPECT_EQ(askForBlock(first_, block, 32, 0, 40), kInvalidParameter);
    expectViolations(1);
}

}  // namespace
