// The compute context switch and the preparation of the compute context image.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_cshader_exc.h"
#include "server_fixture.h"

namespace {

using coretest::packed;

// Works with the context image, whose graphics half starts at 0 and whose compute half starts at
// 0x2000. Tests either allocate the image themselves to watch the switches or let the
// initialisation create it and then read the kernel's memory.
class ComputeSwitchTest : public coretest::EngineTest {
protected:
    void allocateContextState()
    {
        // The allocation is stored in the server's own contextState, which is what enables the
        // switches. A failed ASSERT leaves only this helper, not the test that called it.
        MMARG_ALLOC_EXC request{STM_CONTEXT_STATE_SIZE, 0, 0, MM_DRIVERID_CONTEXT_STATE, nullptr,
                                &server()->contextState};
        ASSERT_EQ(mmAlloc_exc(server(), &request), 0);
    }

    // The compute half of the context image as the kernel keeps it.
    std::vector<uint8_t> computeImage()
    {
        kqg_emu_allocation kernel{};
        EXPECT_EQ(kqg_emu_get_allocation(kernelHandle(server()->contextState), &kernel), 0);
        const auto *memory = static_cast<const uint8_t *>(kernel.memory);
        // Copies the 0x2000 bytes of the compute half, so offsets in the tests count from there:
        // 0x294 is byte 0x2294 of the allocation.
        return std::vector<uint8_t>(memory + 0x2000, memory + 0x4000);
    }

    static uint32_t word(const std::vector<uint8_t> &image, size_t offset)
    {
        uint32_t value;
        // Copying the bytes avoids reading a uint32_t through a byte pointer, which alignment and
        // aliasing rules would not allow in general.
        std::memcpy(&value, &image[offset], sizeof(value));
        return value;
    }
};

TEST_F(ComputeSwitchTest, WithoutTheContextStateNothingHappens)
{
    // Returns success although nothing was switched: without an image the request is ignored and
    // the graphics context stays current.
    EXPECT_EQ(stmCsSwitchToContext_exc(server(), nullptr, STM_CONTEXT_COMPUTE), 0);
    EXPECT_EQ(server()->currentContext, STM_CONTEXT_GRAPHICS);
    EXPECT_TRUE(submitted().empty());
}

TEST_F(ComputeSwitchTest, SwitchesStoreTheRunningContextAndLoadTheOther)
{
    allocateContextState();
    struct Case {
        uint32_t requested;
        bool emitted;
        uint32_t storeAt, loadAt;
    };
    // The second case repeats the current context, so no words are expected. In the third, 7 shows
    // that a value other than compute selects graphics: the compute half is stored at 0x2000 and
    // the graphics half loaded from 0.
    const Case cases[] = {{STM_CONTEXT_COMPUTE, true, 0, 0x2000},
                          {STM_CONTEXT_COMPUTE, false, 0, 0},
                          {7, true, 0x2000, 0}};
    for (const Case &c : cases) {
        ASSERT_EQ(stmCsSwitchToContext_exc(server(), nullptr, c.requested), 0);
        EXPECT_EQ(server()->currentContext, c.requested == 1 ? 1u : 0u);
        const std::vector<uint32_t> words = submitted();
        if (!c.emitted) {
            EXPECT_TRUE(words.empty()) << "only the request is recorded";
            continue;
        }
        ASSERT_EQ(words.size(), 33u + 4) << "a pipe flush first";
        EXPECT_EQ(words[0], 0x64040c00u);
        // After the 33 words of the flush come the store and then the load, two words each. The
        // patches at 34 and 36 fill the zero word of each command.
        EXPECT_EQ(std::vector<uint32_t>(words.begin() + 33, words.end()),
                  (std::vector<uint32_t>{0xe14011e0, 0, 0xe14011e1, 0}));
        const std::vector<kqg_emu_patch_entry> patches = submittedCommandPatches();
        ASSERT_EQ(patches.size(), 2u);
        for (const kqg_emu_patch_entry &patch : patches)
            EXPECT_EQ(patch.slot, static_cast<uint32_t>(SlotBase[68]));
        EXPECT_EQ(patches[0].location, 34u);
        EXPECT_EQ(patches[0].offset, c.storeAt);
        EXPECT_EQ(patches[1].location, 36u);
        EXPECT_EQ(patches[1].offset, c.loadAt);
    }
    // With no GPU selected the switch fails. The request is still recorded, but the current
    // context must not change, as no state was stored or loaded. The selection is restored for the
    // tear-down.
    cmSetGPUSelection(service_.get(), 0);
    EXPECT_EQ(stmCsSwitchToContext_exc(server(), nullptr, STM_CONTEXT_COMPUTE), static_cast<int>(0x80000008));
    EXPECT_EQ(server()->currentContext, STM_CONTEXT_GRAPHICS);
    EXPECT_EQ(server()->requestedContext, STM_CONTEXT_COMPUTE);
    cmSetGPUSelection(service_.get(), 1);
}

TEST_F(ComputeSwitchTest, TheDriversServerHasNoComputeContext)
{
    server()->currentContext = 1;
    EXPECT_EQ(stmInitCsContextState_exc(server()), 0);
    EXPECT_EQ(packed(server()->contextState.hAllocation), 0u);
    EXPECT_EQ(server()->currentContext, 0u);
}

TEST_F(ComputeSwitchTest, InitialisationPreparesTheComputeImage)
{
    struct Case {
        uint32_t version, creationWord;
        bool computeKind;
    };
    // Both the version and the creation word differ between the cases. The second case expects
    // extra values in the words at 0x6e0 and in bytes 0x6e9 and 0x783, which are 0 in the first.
    for (const Case &c : {Case{12, 0, false}, Case{9, 0x40002, true}}) {
        server()->version = c.version;
        server()->reserved = c.creationWord;
        server()->options.KQGDW_ILACounterMode = 0x35;
        const size_t submissions = kqg_emu_submission_count();
        ASSERT_EQ(stmInitCsContextState_exc(server()), 0);
        ASSERT_NE(packed(server()->contextState.hAllocation), 0u);
        ASSERT_EQ(kqg_emu_submission_count(), submissions + 1) << "the store is submitted before the edit";
        // The store has to go out before the CPU changes the image, or it would write over the
        // edited bytes. The first four words and the last one are left out of the comparison.
        const std::vector<uint32_t> words = submittedWords(submissions);
        EXPECT_EQ(std::vector<uint32_t>(words.begin() + 4, words.end() - 1),
                  (std::vector<uint32_t>{0x31000014, 1, 1, 0xe14011e0, 0}));
        EXPECT_EQ(submittedCommandPatches()[0].offset, 0x2000u);

        const std::vector<uint8_t> image = computeImage();
        EXPECT_EQ(image[0x000], 0x06);
        EXPECT_EQ(image[0x17c], 0x06) << "one slice enabled";
        EXPECT_EQ(image[0x1c0], 0x1c);
        EXPECT_EQ(image[0x1dc], 0x1c);
        EXPECT_EQ(image[0x1c1], 0);
        EXPECT_EQ(word(image, 0x294), 3u);
        EXPECT_EQ(word(image, 0x2a0), 0xfffffffcu);
        EXPECT_EQ(image[0x320], 0x01);
        // Only the low byte and the upper half of this word are checked; byte 0x321 is left open.
        EXPECT_EQ(word(image, 0x320) >> 16, 0x0420u);
        EXPECT_EQ(word(image, 0x324), 0x03030303u);
        EXPECT_EQ(word(image, 0x328), 0xff0000u);
        EXPECT_EQ(word(image, 0x334), 0xfffcu);
        EXPECT_EQ(image[0x6e0], 0xa1);
        EXPECT_EQ(image[0x6e1], 0x02);
        EXPECT_EQ(word(image, 0x770), 0u);
        EXPECT_EQ(word(image, 0x6e0) >> 16, c.computeKind ? 0x0400u : 0u);
        EXPECT_EQ(image[0x6e9], c.computeKind ? 0x0b : 0);
        EXPECT_EQ(image[0x783], c.computeKind ? 0x78 : 0);
        // Frees the image so that the next case starts without one and has to prepare its own.
        mmFree_exc(server(), &server()->contextState);
    }
}

}  // namespace
