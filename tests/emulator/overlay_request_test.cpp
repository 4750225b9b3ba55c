// Kernel overlays (requests 0x24 to 0x27) and drawables (0x08 to 0x0a) as a strict kernel
// keeps them.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"

namespace {

using emu_test::get32;
using emu_test::put32;
using emu_test::put64;

// Each word packs the transfer direction in the top two bits, a size, the type byte 0x64 and the
// request number: 0xc0206424 is read and write, 0x20 = 32 bytes, request 0x24. The size of 4 in
// `kDestroy` is not the length of its record, which the tests fill up to byte 15.
constexpr unsigned long kAddDrawable = 0xc0f06408;
constexpr unsigned long kRmDrawable = 0xc0046409;
constexpr unsigned long kDrawableSize = 0xc020640a;
constexpr unsigned long kCreate = 0xc0206424;
constexpr unsigned long kDestroy = 0xc0046425;
constexpr unsigned long kUpdate = 0xc0286426;
constexpr unsigned long kFlip = 0xc0186427;

// Opens card 0 with one kernel device on it. The helpers build valid records for that device, and
// the tests then spoil single fields.
class OverlayRequestTest : public EmulatorTest {
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        kqg_emu_card cards[2] = {{0, "pci:0000:01:00.0", 1, 0, 0x1234},
                                 {1, "pci:0000:02:00.0", KQG_EMU_ANY, KQG_EMU_ANY, 0x1234}};
        ASSERT_EQ(kqg_emu_configure_cards(cards, 2), 0);
        fd_ = emu_test::openCard(0);
        ASSERT_GE(fd_, 0);
        // Overlay records name the device by this second handle, and it counts only on the node it
        // was made on.
        second_ = secondDeviceHandle(fd_);
    }

    // A new kernel device on the node (escape 0): its second handle.
    static uint32_t secondDeviceHandle(int fd)
    {
        emu_test::EscapeCall escape(0);
        EXPECT_EQ(escape.send(fd), 0);
        EXPECT_EQ(get32(escape.result, 0), 0u);
        return get32(escape.result, 12);
    }

    void TearDown() override
    {
        close(fd_);
        EmulatorTest::TearDown();
    }

    int request(int fd, unsigned long word, void *arg)
    {
        // Gives the errno itself, or 0 for success, so that a test can compare the reason of a
        // refusal in one expression.
        errno = 0;
        return ioctl(fd, word, arg) == 0 ? 0 : errno;
    }

    // A create record for the slot naming the test's descriptor.
    void createRecord(unsigned char *record, uint32_t slot)
    {
        // Clearing first removes what an earlier case spoiled, such as the byte at 20, which
        // belongs to no field and must be 0. Bytes 24 to 31 are left for the handle the kernel
        // returns.
        std::memset(record, 0, 32);
        put32(record, 0, second_);
        put32(record, 4, slot);
        put64(record, 8, reinterpret_cast<uintptr_t>(descriptor_));
        put32(record, 16, sizeof descriptor_);
    }

    uint64_t create(uint32_t slot)
    {
        unsigned char record[32] = {};
        createRecord(record, slot);
        EXPECT_EQ(request(fd_, kCreate, record), 0);
        uint64_t handle;
        // The handle takes all eight bytes; reading it with `get32` would lose its upper half.
        std::memcpy(&handle, record + 24, sizeof handle);
        return handle;
    }

    // An update record of the overlay naming the test's descriptor, for X server 1.
    void updateRecord(unsigned char *record, uint64_t handle)
    {
        std::memset(record, 0, 40);
        put32(record, 0, second_);
        put64(record, 8, handle);
        put64(record, 16, reinterpret_cast<uintptr_t>(descriptor_));
        put32(record, 24, sizeof descriptor_);
        put32(record, 28, 1);
    }

    int fd_ = -1;
    uint32_t second_ = 0;
    // The kernel reads and writes these 148 bytes through the address in the records, so they live
    // in the fixture and outlast each request.
    unsigned char descriptor_[148] = {};
};

TEST_F(OverlayRequestTest, CreationNeedsAFreeSlotAndTheWholeDescriptor)
{
    // The record is rebuilt before each case and one field is changed, so each error has a single
    // cause. Slots are 0 and 1, which makes 2 the first invalid one.
    unsigned char record[32] = {};
    createRecord(record, 2);
    EXPECT_EQ(request(fd_, kCreate, record), EINVAL) << "slot 2";
    createRecord(record, 0);
    put32(record, 16, 100);
    EXPECT_EQ(request(fd_, kCreate, record), EINVAL) << "descriptor size";
    createRecord(record, 0);
    put64(record, 8, 0);
    EXPECT_EQ(request(fd_, kCreate, record), EFAULT) << "no descriptor";
    createRecord(record, 0);
    record[20] = 1;
    EXPECT_EQ(request(fd_, kCreate, record), EINVAL) << "a byte without a field";
    createRecord(record, 0);
    put32(record, 0, second_ + 1);
    EXPECT_EQ(request(fd_, kCreate, record), EINVAL) << "no device of the node";

    const uint64_t first = create(0);
    EXPECT_GT(first, 0xffffffffu) << "handles need all 64 bits";
    createRecord(record, 0);
    EXPECT_EQ(request(fd_, kCreate, record), EBUSY) << "slot 0 is taken";
    EXPECT_NE(create(1), first);
    // Just the two successful creations count; the refused ones left no overlay behind.
    EXPECT_EQ(kqg_emu_overlay_count(), 2u);
}

TEST_F(OverlayRequestTest, UpdateFlipAndDestroyNeedAnOverlayOfTheNode)
{
    const uint64_t handle = create(1);

    unsigned char update[40];
    updateRecord(update, handle);
    EXPECT_EQ(request(fd_, kUpdate, update), 0);
    // Only the X server changes from the accepted record, so the refusal is due to it alone.
    put32(update, 28, 2);
    EXPECT_EQ(request(fd_, kUpdate, update), EINVAL) << "an X server the card does not serve";

    unsigned char flip[24] = {};
    put32(flip, 0, second_);
    put64(flip, 8, handle);
    ASSERT_EQ(request(fd_, kFlip, flip), 0);
    EXPECT_EQ(get32(flip, 16), 0u) << "no full update wanted";
    // The answer to a flip comes back at byte 16 of the same record, so the record can be sent
    // again unchanged.
    kqg_emu_set_flip_answer(5);
    ASSERT_EQ(request(fd_, kFlip, flip), 0);
    EXPECT_EQ(get32(flip, 16), 5u);
    EXPECT_EQ(kqg_emu_overlay_flip_count(), 2u);

    const int other = emu_test::openCard(1);
    ASSERT_GE(other, 0);
    unsigned char destroy[16] = {};
    // The record names a valid device of the other node, so the refusal must come from the
    // overlay's handle and not from the device.
    put32(destroy, 0, secondDeviceHandle(other));
    put64(destroy, 8, handle);
    EXPECT_EQ(request(other, kDestroy, destroy), EINVAL) << "another node's overlay";
    close(other);
    put32(destroy, 0, second_);
    EXPECT_EQ(request(fd_, kDestroy, destroy), 0);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(request(fd_, kDestroy, destroy), EINVAL) << "gone already";
    // The flip record worked twice before; now its handle names a destroyed overlay.
    EXPECT_EQ(request(fd_, kFlip, flip), EINVAL);
}

// Create and update write the profile's geometry into the descriptor and leave the
// driver's bytes (the register shadows, the unnamed words) as they were.
TEST_F(OverlayRequestTest, CreateAndUpdateWriteTheDisplayProfile)
{
    // The pattern marks the bytes that creation must leave alone; with zeros, a word overwritten
    // by 0 would go unnoticed.
    std::memset(descriptor_, 0xab, sizeof descriptor_);
    const uint64_t handle = create(0);
    EXPECT_EQ(get32(descriptor_, 0), 1920u);
    EXPECT_EQ(get32(descriptor_, 4), 1080u);
    EXPECT_EQ(get32(descriptor_, 8), 32u);
    // Unit 0's window record starts at byte 24 and unit 1's at 68, 44 bytes apart. Within a record
    // the first word stays the driver's, eight geometry words follow from +4, and one more value
    // lies at +40. The width is the fifth geometry word, hence +20.
    EXPECT_EQ(get32(descriptor_, 24 + 20), 1920u) << "unit 0's window";
    EXPECT_EQ(get32(descriptor_, 116), 1u) << "unit of display source 1";
    for (size_t word : {24u, 60u, 128u, 136u, 140u, 144u})
        EXPECT_EQ(get32(descriptor_, word), 0xababababu) << "byte " << word;

    // The fields not named here are 0, and they are written too: display 0's width at byte 0 turns
    // from 1920 to 0 after the update.
    kqg_emu_overlay_profile profile{};
    profile.display[1][0] = 1280;
    profile.window[1] = {1920, 0, 3, 4, 1280, 720, 640, 360, 1};
    profile.unit_of_source[0] = 1;
    profile.dual_overlay = 1;
    profile.rotation = 3;
    kqg_emu_set_overlay_profile(&profile);
    unsigned char update[40];
    updateRecord(update, handle);
    ASSERT_EQ(request(fd_, kUpdate, update), 0);
    const uint32_t window1[] = {1920, 0, 3, 4, 1280, 720, 640, 360};
    // Word k lies at 68 + 4 + 4k; the width 1280, k = 4, is at byte 88.
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(get32(descriptor_, 68 + 4 + 4 * k), window1[k]) << "window word " << k;
    EXPECT_EQ(get32(descriptor_, 68 + 40), 1u);
    // A display takes three words, so display 1 starts at byte 12.
    EXPECT_EQ(get32(descriptor_, 12), 1280u);
    EXPECT_EQ(get32(descriptor_, 0), 0u);
    EXPECT_EQ(get32(descriptor_, 112), 1u);
    EXPECT_EQ(get32(descriptor_, 124), 1u);
    EXPECT_EQ(get32(descriptor_, 132), 3u);
    EXPECT_EQ(get32(descriptor_, 144), 0xababababu);
}

TEST_F(OverlayRequestTest, AddedDrawableIsDescribedUntilRemoved)
{
    unsigned char added[240] = {};
    ASSERT_EQ(request(fd_, kAddDrawable, added), 0);
    // The kernel chooses the id and returns it at byte 4 of the record.
    const uint32_t id = get32(added, 4);
    ASSERT_NE(id, 0u);

    unsigned char info[32] = {};
    put32(info, 0, id);
    ASSERT_EQ(request(fd_, kDrawableSize, info), 0);
    // The id echoed at byte 0 is the sign that the drawable is known; an unknown one gives 0
    // there.
    EXPECT_EQ(get32(info, 0), id);

    kqg_emu_drawable described{3, -5, -6, 7, 8, 9, 0};
    kqg_emu_set_drawable(id, &described);
    ASSERT_EQ(request(fd_, kDrawableSize, info), 0);
    EXPECT_EQ(get32(info, 12), 3u);
    // Two signed 16-bit values share a word, the first in the low half: -5 is 0xfffb and -6 is
    // 0xfffa, together 0xfffafffb. The next word packs 7 and 8 in the same way.
    EXPECT_EQ(get32(info, 16), 0xfffafffbu) << "left -5, top -6";
    EXPECT_EQ(get32(info, 20), 0x00080007u);
    EXPECT_EQ(get32(info, 24), 9u);

    // The argument is the id itself in place of a pointer, so nothing is read from memory.
    EXPECT_EQ(request(fd_, kRmDrawable, reinterpret_cast<void *>(uintptr_t{id})), 0);
    EXPECT_EQ(request(fd_, kRmDrawable, reinterpret_cast<void *>(uintptr_t{id})), EINVAL);
    // Asking for an unknown drawable succeeds, unlike removing it, so a caller must look at the
    // returned id. The record still holds the id from the previous answer and is sent again as it
    // is.
    ASSERT_EQ(request(fd_, kDrawableSize, info), 0);
    EXPECT_EQ(get32(info, 0), 0u) << "no longer known";
}

}  // namespace
