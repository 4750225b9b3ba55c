// The constant buffers of the fixed Ss and As stages: their contents, the words that bind
// them at their slots with the addresses relocated, uploads cut at the end of the
// contents, and the fresh block every upload takes with block pools.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_ashader_exc.h"
#include "core/stm_ssas_cb_exc.h"
#include "core/stm_sshader_exc.h"
#include "host_memory.h"
#include "server_fixture.h"
#include "support/status_codes.h"
#include "support/command_words.h"

namespace {

using coretest::Commands;

using coretest::kSpL2;
// A bind word of this value leaves the slot without a buffer, and such a bind carries no
// relocation and no invalidate before it.
constexpr uint32_t kNone = 0xffffffff;
using kqgtest::kInvalidArgument;

// Buffers come from two places: the server's own, made by the stage inits, and the extra ones that
// record() keeps in records_. Both are released in TearDown while the server still exists.
class SsAsBufferTest : public coretest::ShaderStateTest {
protected:
    void TearDown() override
    {
        if (created_) {
            // The flush comes first, while the buffers that recorded commands refer to still
            // exist.
            cmFlush(service_.get(), 0);
            // These two calls cover only the buffers held by the server. Those made through
            // record() are unknown to them, so the loop below releases each one.
            stmSsDestroyCb_exc(server());
            stmAsDestroyCb_exc(server());
            for (STM_SSAS_CB_INFO &record : records_)
                stmiReleaseCb_exc(server(), &record);
            // Runs for each test with a device although one test alone sets up block pools, so the
            // call has to return 0 without pools too.
            EXPECT_EQ(stmDeInitBlockPool_exc(server()), 0);
        }
        coretest::ShaderStateTest::TearDown();
    }

    // The SP L2 invalidate of a buffer's 256 bytes.
    static std::vector<uint32_t> invalidate(uint32_t address)
    {
        // The last word is 511 past the address whatever the contents' length: address 0x1000
        // gives 0x1000 and 0x11ff.
        return {kSpL2, address, address + 256 + 255};
    }

    // Parts are appended in the order given, so an expected stream can mix literal words with
    // invalidate() triples and still be compared as one vector.
    static std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts)
    {
        std::vector<uint32_t> words;
        for (const std::vector<uint32_t> &part : parts)
            words.insert(words.end(), part.begin(), part.end());
        return words;
    }

    // The address word at `dword` is relocated to the allocation at relocation slot `slot`.
    static void expectRelocated(const Commands &c, size_t dword, const MM_ALLOCATION_EXC &allocation,
                                int32_t slot, uint32_t offset = 0)
    {
        // The lookup is by word index within the emitted stream, so callers have to count
        // invalidates and register words too. The ASSERT below leaves only this helper; the
        // calling test goes on.
        const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(dword));
        ASSERT_NE(patch, nullptr) << "dword " << dword;
        EXPECT_EQ(c.handleOf(*patch), kernelHandle(allocation)) << "dword " << dword;
        EXPECT_EQ(patch->slot, static_cast<uint32_t>(slot)) << "dword " << dword;
        // A buffer with its own allocation is patched at offset 0. A pool block shares the pool's
        // allocation, and its offset tells the blocks apart.
        EXPECT_EQ(patch->offset, offset) << "dword " << dword;
    }

    // The binds of a stage's four slots from the register of slot 0 on: no buffer at slots
    // 0 and 2; at slots 1 and 3 each buffer behind an SP L2 invalidate, its address
    // relocated with the stage's driver id.
    static void expectSlots1And3(const Commands &c, uint32_t slot0, const STM_SSAS_CB_INFO &one,
                                 const STM_SSAS_CB_INFO &three, MM_DRIVERID_EXC driverId)
    {
        const uint32_t a = one.allocation.kernelWord, b = three.allocation.kernelWord;
        // Slot registers are 4 apart. Counted out, words 0 and 1 are slot 0, 2 to 4 the first
        // invalidate, 5 and 6 slot 1, 7 and 8 slot 2, 9 to 11 the second invalidate, 12 and 13
        // slot 3. The addresses are therefore words 6 and 13, as checked below.
        EXPECT_EQ(c.words, join({{slot0, kNone}, invalidate(a), {slot0 + 4, a, slot0 + 8, kNone}, invalidate(b),
                                 {slot0 + 12, b}}));
        expectRelocated(c, 6, one.allocation, SlotBase[driverId] + 1);
        expectRelocated(c, 13, three.allocation, SlotBase[driverId] + 3);
    }

    // A buffer record of a stage's slot with its host copy and allocation.
    STM_SSAS_CB_INFO &record(uint32_t type, uint32_t slot, uint32_t length)
    {
        STM_SSAS_CB_INFO &r = records_.emplace_back();
        EXPECT_EQ(stmiCreateCb_exc(server(), &r, type, slot, length), 0);
        return r;
    }

    // A deque, because emplace_back leaves references to its earlier elements valid. With a
    // vector, the first of two records a test holds could dangle once the second is made.
    std::deque<STM_SSAS_CB_INFO> records_;
};

TEST_F(SsAsBufferTest, SsViewportAndStateBuffersAreFilledAndBoundAtSlots1And3)
{
    // Has to be set before the init, which writes it into the state contents: it is the 5 among
    // the words read back below, at byte 20.
    server()->options.KQGDW_SkipSsGbc = 5;
    ASSERT_EQ(stmSsInitCb_exc(server()), 0);
    const STM_SSAS_CB_INFO &viewport = server()->ssViewportCb;
    const STM_SSAS_CB_INFO &state = server()->ssStateCb;
    EXPECT_EQ(server()->ssCbSlots.pBuffers[1], &viewport);
    EXPECT_EQ(server()->ssCbSlots.pBuffers[3], &state);
    EXPECT_EQ(viewport.length, 32u) << "one viewport on the video device";
    EXPECT_EQ(sizeOf(viewport.allocation), 256u);
    EXPECT_EQ(coretest::packed(viewport.allocation.driverId), 32u);

    // A viewport takes 32 bytes, and after the init all are zero but the last float, bytes 28 to
    // 31, which is 1.0.
    std::vector<uint8_t> expected(32, 0);
    const float one = 1.0f;
    std::memcpy(expected.data() + 28, &one, 4);
    EXPECT_EQ(memoryOf(viewport.allocation, 32), expected);
    // The 36 bytes are four single bytes followed by eight words, compared separately.
    const std::vector<uint8_t> bytes = memoryOf(state.allocation, 36);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0x28, 0x04, 0, 0x04}));
    const auto *words = reinterpret_cast<const uint32_t *>(bytes.data());
    EXPECT_EQ(std::vector<uint32_t>(words + 1, words + 9), (std::vector<uint32_t>{0, 0, 127, 128, 5, 0, 0, 0}));

    const Commands c = emitted([&](uint32_t **cursor) { EXPECT_EQ(stmSsInitCbCmd_exc(server(), cursor), 0); });
    expectSlots1And3(c, 0x30004020, viewport, state, 32);
}

TEST_F(SsAsBufferTest, AsBuffersAreFilledAndBoundAtSlots1And3)
{
    ASSERT_EQ(stmAsInitCb_exc(server()), 0);
    const STM_SSAS_CB_INFO &one = server()->asCb1;
    const STM_SSAS_CB_INFO &two = server()->asCb2;
    // Packed driver id 34 belongs to the As stage and 32 to the Ss stage; the same numbers index
    // SlotBase for the relocation slots.
    EXPECT_EQ(coretest::packed(one.allocation.driverId), 34u);
    EXPECT_EQ(memoryOf(one.allocation, 4), (std::vector<uint8_t>{1, 0, 0, 0})) << "the video device";
    EXPECT_EQ(memoryOf(two.allocation, 4), (std::vector<uint8_t>{0, 0, 0, 0}));

    const Commands c = emitted([&](uint32_t **cursor) { EXPECT_EQ(stmAsInitCbCmd_exc(server(), cursor), 0); });
    expectSlots1And3(c, 0x30004430, one, two, 34);
}

TEST_F(SsAsBufferTest, TheSsBufferOfSlot2IsBoundToBothStages)
{
    STM_SSAS_CB_INFO &ss = record(STM_STAGE_TYPE_SS, 2, 16);
    STM_SSAS_CB_INFO &as = record(STM_STAGE_TYPE_AS, 2, 16);
    // Two binds of two words make 16 bytes for the Ss buffer, one bind makes 8 for the As buffer.
    // The three words of the invalidate are not part of this length.
    EXPECT_EQ(ss.commandLength, 16u);
    EXPECT_EQ(ss.secondBinding, 1u);
    EXPECT_EQ(as.commandLength, 8u);
    const Commands c = emitted([&](uint32_t **cursor) {
        EXPECT_EQ(stmSsAsSetCb_exc(server(), &ss, cursor), 0);
        EXPECT_EQ(stmSsAsSetCb_exc(server(), &as, cursor), 0);
    });
    const uint32_t s = ss.allocation.kernelWord, a = as.allocation.kernelWord;
    // One invalidate serves both binds of the Ss buffer. The As buffer comes later and writes
    // 0x30004438 again, so it is the one left at slot 2 of the As stage.
    EXPECT_EQ(c.words, join({invalidate(s), {0x30004028, s, 0x30004438, s}, invalidate(a), {0x30004438, a}}));
    expectRelocated(c, 4, ss.allocation, SlotBase[32] + 2);
    // The second bind names the same allocation but takes the relocation slot of the As stage,
    // since that is the slot it fills.
    expectRelocated(c, 6, ss.allocation, SlotBase[34] + 2);
    expectRelocated(c, 11, as.allocation, SlotBase[34] + 2);
}

TEST_F(SsAsBufferTest, UploadsAreCutAtTheEndOfTheContentsAndKeepTheirAddress)
{
    ASSERT_EQ(stmSsInitCb_exc(server()), 0);
    STM_SSAS_CB_INFO &viewport = server()->ssViewportCb;
    // A different value in each byte shows a wrong source offset as well as a wrong length.
    for (uint32_t i = 0; i < 32; ++i)
        viewport.pHostCopy[i] = static_cast<uint8_t>(0x40 + i);
    const size_t packets = kqg_emu_copy_packet_count();
    Commands c = emitted([&](uint32_t **cursor) {
        // Mask 0x3 asks for bytes 0 to 63 and is cut to the 32 that exist. Mask 0x30 would start
        // at byte 128, past the end, so nothing is copied, yet the buffer is still bound.
        EXPECT_EQ(stmSsUpdateViewportCb_exc(server(), 0x3, cursor), 0) << "viewports 0 and 1 of one";
        EXPECT_EQ(stmSsUpdateViewportCb_exc(server(), 0x30, cursor), 0) << "viewports 4 and 5: none";
    });
    EXPECT_EQ(kqg_emu_copy_packet_count(), packets + 1);
    EXPECT_EQ(c.count(0x30004024), 2u) << "bound after each";
    // Bytes 32 to 63 have to stay zero: the allocation is larger than the contents, and an
    // overlong copy would show there.
    std::vector<uint8_t> expected(64, 0);
    for (uint32_t i = 0; i < 32; ++i)
        expected[i] = static_cast<uint8_t>(0x40 + i);
    EXPECT_EQ(memoryOf(viewport.allocation, 64), expected);

    STM_SSAS_CB_INFO &state = server()->ssStateCb;
    std::memset(state.pHostCopy, 0x77, state.length);
    c = emitted([&](uint32_t **cursor) {
        // From byte 20 of 36 only 16 bytes remain, so the 1000 asked for become 16. The full
        // update after it brings the first 20 bytes as well.
        EXPECT_EQ(stmSsAsUpdateCb_exc(server(), &state, 20, 1000, cursor), 0);
        EXPECT_EQ(stmSsUpdateStateCb_exc(server(), cursor), 0);
    });
    const std::vector<uint8_t> bytes = memoryOf(state.allocation, 64);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 36), std::vector<uint8_t>(36, 0x77));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 36, bytes.end()), std::vector<uint8_t>(28, 0));
    const uint32_t s = state.allocation.kernelWord;
    EXPECT_EQ(std::vector<uint32_t>(c.words.end() - 2, c.words.end()), (std::vector<uint32_t>{0x3000402c, s}))
        << "the buffer's own allocation, every time";
}

TEST_F(SsAsBufferTest, WithBlockPoolsEveryUploadTakesAFreshBlock)
{
    server()->options.KQGDW_BLOCKPOOL = 1;
    // The pools have to exist before the stage inits, which add their block classes to the
    // constant pool, seven in all.
    ASSERT_EQ(stmInitBlockPool_exc(server()), 0);
    ASSERT_EQ(stmSsInitCb_exc(server()), 0);
    ASSERT_EQ(stmAsInitCb_exc(server()), 0);
    STM_BLOCKPOOL_EXC &pool = server()->blockPools.constantPool;
    EXPECT_EQ(pool.classCount, 7u) << "four classes of the Ss stage, three of the As stage";
    STM_SSAS_CB_INFO &state = server()->ssStateCb;
    EXPECT_EQ(state.classSize, 1u);
    EXPECT_EQ(state.blockClass, server()->ssCbSlots.blockClasses[3]);
    std::memset(state.pHostCopy, 0x5a, state.length);
    const Commands c = emitted([&](uint32_t **cursor) {
        EXPECT_EQ(stmSsUpdateStateCb_exc(server(), cursor), 0);
        EXPECT_EQ(stmSsUpdateStateCb_exc(server(), cursor), 0);
    });
    EXPECT_EQ(c.count(kSpL2), 0u) << "blocks are fresh: nothing to invalidate";
    // Each upload emits just a register word and an address, so the addresses are words 1 and 3.
    ASSERT_EQ(c.words.size(), 4u);
    const uint32_t base = pool.allocation.kernelWord;
    EXPECT_EQ(c.words[0], 0x3000402cu);
    EXPECT_EQ(c.words[2], 0x3000402cu);
    // Less the pool's base, an address word becomes the block's offset in the pool, which is also
    // the patch offset expected below.
    const uint32_t first = c.words[1] - base, second = c.words[3] - base;
    EXPECT_EQ(first % 256, 0u);
    EXPECT_NE(first, second) << "the second upload moved the buffer";
    expectRelocated(c, 1, pool.allocation, SlotBase[32] + 3, first);
    expectRelocated(c, 3, pool.allocation, SlotBase[32] + 3, second);
    const std::vector<uint8_t> blocks = memoryOf(pool.allocation, second + 256);
    EXPECT_EQ(std::vector<uint8_t>(blocks.begin() + second, blocks.begin() + second + 36),
              std::vector<uint8_t>(36, 0x5a));
}

TEST_F(SsAsBufferTest, BadRecordsAreRefused)
{
    struct Case {
        uint32_t type, slot, length;
    };
    // An unknown type, a slot past the last one (3), and a length with no room left to round up to
    // 256 bytes: 0xfffffff0 + 0xff wraps to 0xef in 32 bits.
    for (const Case &bad : {Case{0x1234, 1, 4}, Case{STM_STAGE_TYPE_SS, 4, 4}, Case{STM_STAGE_TYPE_AS, 0, 0xfffffff0}}) {
        STM_SSAS_CB_INFO info{};
        info.type = bad.type;
        info.slot = bad.slot;
        info.length = bad.length;
        EXPECT_EQ(stmSsAsCreateCbInfo_exc(server(), &info), kInvalidArgument);
        EXPECT_EQ(info.pHostCopy, nullptr);
    }
    STM_SSAS_CB_INFO info{};
    info.type = STM_STAGE_TYPE_AS;
    info.length = 4;
    // Makes the very next host allocation fail. The check that follows is an EXPECT, so the
    // failures are switched off again even if it does not hold.
    coretest::failHostAllocationAfter(0);
    EXPECT_EQ(stmSsAsCreateCbInfo_exc(server(), &info), static_cast<int>(0x80000002));
    coretest::stopHostAllocationFailures();
    EXPECT_EQ(info.pHostCopy, nullptr);
    EXPECT_EQ(stmSsAsInitCb_exc(server(), &info), kInvalidArgument) << "no contents";
    EXPECT_EQ(stmSsAsUpdateCb_exc(server(), &info, 0, 4, nullptr), kInvalidArgument);

    // The record that failed before is used again. This call gives it a host copy but no video
    // memory, so binding is still refused and the cursor stays where it was.
    ASSERT_EQ(stmSsAsCreateCbInfo_exc(server(), &info), 0);
    uint32_t words[4] = {};
    uint32_t *cursor = words;
    EXPECT_EQ(stmSsAsSetCb_exc(server(), &info, &cursor), kInvalidArgument) << "no video memory yet";
    EXPECT_EQ(cursor, words);
    EXPECT_EQ(stmSsAsSetCb_exc(server(), &info, nullptr), kInvalidArgument);
    stmSsAsReleaseCbInfo_exc(server(), &info);
    EXPECT_EQ(info.pHostCopy, nullptr);
}

}  // namespace
