// The overlay device through the chip device's overlay slots over the emulated kernel:
// the register blocks an update writes, the flips, the geometry of the units against the
// kernel's display profile, colour keys, padding of narrow overlays, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "device/DUZ2OverlayDevice9_exc.h"
#include "device/sysv_ipc.h"
#include "support/device/video_surface_fixture.h"

namespace devtest {
namespace {

constexpr long kInvalid = DUZ2_STATUS_INVALID_ARGUMENT;
constexpr uint32_t kUpdateRequest = 0x26;
constexpr uint32_t kOverlayFlag = 1u << 26;  // D3DDDI_RESOURCEFLAGS.Overlay

// One overlay register write as the hardware reads it: 0x94, register, 0x40, unit byte.
struct Write {
    uint32_t reg, unit, value;
    bool operator==(const Write &) const = default;
};

// The register writes of a submission: the pairs after the buffer header, which must all
// be overlay writes.
std::vector<Write> overlayWrites(const Submission &s)
{
    std::vector<Write> writes;
    const size_t end = std::min<size_t>(s.header.bytes / 4, s.words.size());
    for (size_t i = 4; i + 2 <= end; i += 2) {
        const uint32_t w = s.words[i];
        EXPECT_EQ(w >> 24, 0x94u) << "word " << i;
        EXPECT_EQ((w >> 8) & 0xff, 0x40u) << "word " << i;
        writes.push_back({(w >> 16) & 0xff, w & 0xff, s.words[i + 1]});
    }
    return writes;
}

// The value of the first write of a register by a unit byte, or ~0.
uint32_t valueOf(const std::vector<Write> &writes, uint32_t reg, uint32_t unit)
{
    for (const Write &w : writes)
        if (w.reg == reg && w.unit == unit)
            return w.value;
    ADD_FAILURE() << "no write of register " << std::hex << reg << " unit " << unit;
    return ~0u;
}

std::vector<uint32_t> registersOf(const std::vector<Write> &writes, uint32_t unit)
{
    std::vector<uint32_t> regs;
    for (const Write &w : writes)
        if (w.unit == unit)
            regs.push_back(w.reg);
    return regs;
}

const std::vector<uint32_t> kUnit0Block = {0x64, 0x61, 0x65, 0x74, 0x75, 0x7E,
                                           0x6A, 0x77, 0x76, 0x7F, 0x9E, 0xA3};
const std::vector<uint32_t> kUnit1Block = {0x64, 0x62, 0x63, 0x6F, 0x78, 0x83,
                                           0x6A, 0x77, 0x73, 0x6B, 0x9F, 0x81};

kqg_emu_overlay_profile singleDisplay()
{
    kqg_emu_overlay_profile p{};
    p.display[0][0] = 1920, p.display[0][1] = 1080, p.display[0][2] = 32;
    p.window[0] = {0, 0, 0, 0, 1920, 1080, 1920, 1080, 0};
    p.unit_of_source[1] = 1;
    return p;
}

// Two displays, one overlay unit each; the second shows a scaled view.
kqg_emu_overlay_profile dualScaled()
{
    kqg_emu_overlay_profile p = singleDisplay();
    p.display[1][0] = 1280, p.display[1][1] = 720, p.display[1][2] = 32;
    p.window[1] = {0, 0, 5, 7, 1280, 720, 640, 360, 1};
    p.dual_overlay = 1;
    return p;
}

class OverlayDeviceTest : public VideoSurfaceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VideoSurfaceTest::SetUp());
        if (IsSkipped())
            return;
        kqg_emu_set_overlay_profile(nullptr);
    }

    // A surface the overlay scans as it is.
    D3D9DRV_RESOURCE *scannable(uint32_t width = 64, uint32_t height = 32, uint32_t count = 1)
    {
        return create(D3DDDIFMT_X8R8G8B8, kVideo | kOverlayFlag, width, height, count);
    }

    D3DDDI_OVERLAYINFO info(D3D9DRV_RESOURCE *source, RECT dst, RECT src, uint32_t flags = 0)
    {
        D3DDDI_OVERLAYINFO i{};
        i.resource = source;
        i.dstRect = dst;
        i.srcRect = src;
        i.flags = flags;
        return i;
    }

    long createOverlay(const D3DDDI_OVERLAYINFO &i, uint32_t source = 0)
    {
        D3DDDIARG_CREATEOVERLAY args{};
        args.vidPnSourceId = source;
        args.overlayInfo = i;
        const long status = device()->CreateOverlay(&args);
        EXPECT_EQ(args.overlayInfo.resource, i.resource) << "the caller's handle comes back";
        overlay_ = static_cast<DUZ2OverlayDevice9_exc *>(args.hOverlay);
        return status;
    }

    long update(const D3DDDI_OVERLAYINFO &i)
    {
        D3DDDIARG_UPDATEOVERLAY args{overlay_, i};
        return device()->UpdateOverlay(&args);
    }

    long flip(D3D9DRV_RESOURCE *source, uint32_t index = 0, uint32_t flags = 0)
    {
        D3DDDIARG_FLIPOVERLAY args{overlay_, source, index, flags};
        return device()->FlipOverlay(&args);
    }

    long destroyOverlay()
    {
        D3DDDIARG_DESTROYOVERLAY args{overlay_};
        return device()->DestroyOverlay(&args);
    }

    void TearDown() override
    {
        if (overlay_)
            destroyOverlay();
        VideoSurfaceTest::TearDown();
    }

    // The overlay writes of the submission made since `first`, which must be one.
    std::vector<Write> writesSince(size_t first)
    {
        const std::vector<Submission> made = submittedSince(first);
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? std::vector<Write>{} : overlayWrites(made.back());
    }

    size_t count() const { return kqg_emu_submission_count(); }

    DUZ2OverlayDevice9_exc *overlay_ = nullptr;
};

TEST_F(OverlayDeviceTest, CreateProgramsUnitZerosBlockAndTheFirstFlipWritesNothing)
{
    D3D9DRV_RESOURCE *source = scannable(64, 32, 2);
    const size_t before = count();
    ASSERT_EQ(createOverlay(info(source, {100, 50, 164, 82}, {0, 0, 64, 32})), 0);
    ASSERT_NE(overlay_, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 1u);
    const std::vector<Write> writes = writesSince(before);
    EXPECT_EQ(registersOf(writes, 0x09), kUnit0Block);
    EXPECT_EQ(writes.size(), kUnit0Block.size()) << "unit 1 is off";
    EXPECT_EQ(valueOf(writes, 0x7E, 0x09), 50u | 100u << 16 | 1u << 28) << "position";
    EXPECT_EQ(valueOf(writes, 0x7F, 0x09), 32u | 64u << 16) << "size";
    EXPECT_EQ(valueOf(writes, 0x9E, 0x09), 0x100000u);
    EXPECT_EQ(valueOf(writes, 0x64, 0x09), 0x708u) << "format code 7, operands 8 and 0";

    const size_t afterCreate = count();
    EXPECT_EQ(flip(source, 1), 0);
    EXPECT_EQ(count(), afterCreate) << "the update showed the frame already";
    EXPECT_EQ(flip(source, 1), 0);
    const std::vector<Write> flipped = writesSince(afterCreate);
    ASSERT_EQ(flipped.size(), 2u);
    EXPECT_EQ(flipped[0].reg, 0x74u);
    EXPECT_EQ(flipped[0].unit, 0x09u) << "the cinematic option sets the unit bit";
    EXPECT_EQ(flipped[1], (Write{0xA4, 0x09, 0}));
}


// The patches of a submission that relocate an allocation at a driver id's slot (entry 0
// of the allocation list closes a slot).
std::vector<kqg_emu_patch_entry> patchesAt(const Submission &s, MM_DRIVERID_EXC id)
{
    std::vector<kqg_emu_patch_entry> found;
    for (const kqg_emu_patch_entry &p : s.patches)
        if (p.slot == static_cast<uint32_t>(SlotBase[id]) && p.allocation_index != 0)
            found.push_back(p);
    return found;
}

TEST_F(OverlayDeviceTest, DualOverlayProgramsBothUnitsAndTheShadowsKeepTheOtherUnitsFields)
{
    kqg_emu_overlay_profile profile = dualScaled();
    kqg_emu_set_overlay_profile(&profile);
    D3D9DRV_RESOURCE *source = scannable(64, 32);
    const D3DDDI_OVERLAYINFO shown = info(source, {100, 50, 164, 82}, {0, 0, 64, 32});
    size_t before = count();
    ASSERT_EQ(createOverlay(shown), 0);
    EXPECT_EQ(kqg_emu_overlay_count(), 2u) << "one kernel overlay per display source";
    std::vector<Submission> made = submittedSince(before);
    ASSERT_FALSE(made.empty());
    const Submission programmed = made.back();  // after the ring fill of the scaled unit
    const std::vector<Write> writes = overlayWrites(programmed);
    EXPECT_EQ(registersOf(writes, 0x09), kUnit0Block);
    EXPECT_EQ(registersOf(writes, 0x41), kUnit1Block);
    // Unit 1 is scaled into the 640 x 360 view of its display: 100 x 640 / 1920, 50 x 360
    // / 1080, plus the window's offsets; 64 x 640 / 1920 wide, 32 x 360 / 1080 high.
    EXPECT_EQ(valueOf(writes, 0x83, 0x41), (16u + 7) | (33u + 5) << 16 | 1u << 28);
    EXPECT_EQ(valueOf(writes, 0x6B, 0x41), 10u | 21u << 16);
    // The shared registers: unit 1's write keeps the fields of unit 0's.
    const uint32_t heights0 = valueOf(writes, 0x6A, 0x09);
    const uint32_t heights1 = valueOf(writes, 0x6A, 0x41);
    EXPECT_EQ(heights0, 32u | 10u << 16);
    EXPECT_EQ(heights1, heights0);
    const uint32_t widths0 = valueOf(writes, 0x77, 0x09);
    const uint32_t widths1 = valueOf(writes, 0x77, 0x41);
    EXPECT_EQ(widths0 & 0x1fff, 64u);
    EXPECT_EQ((widths0 >> 13) & 3, 1u) << "pixel class of format 81";
    EXPECT_EQ((widths1 >> 16) & 0x1fff, 21u);
    EXPECT_EQ(widths1 & 0xffff, widths0 & 0xffff);
    EXPECT_EQ(valueOf(writes, 0x64, 0x41), 0x07080708u) << "both units' control fields";
    const std::vector<kqg_emu_patch_entry> unit0 = patchesAt(programmed, 86);
    const std::vector<kqg_emu_patch_entry> unit1 = patchesAt(programmed, 87);
    ASSERT_EQ(unit0.size(), 1u);
    ASSERT_EQ(unit1.size(), 1u);
    EXPECT_EQ(unit0[0].location, 4u * (4 + 7)) << "the value word of unit 0's address write";
    EXPECT_EQ(unit1[0].location, 4u * (4 + 24 + 7));

    // A second update reprograms every register; unit 0's writes of the shared registers
    // now start from the shadows that hold unit 1's fields.
    std::vector<Write> expected = writes;
    for (Write &w : expected)
        if (w.unit == 0x09 && (w.reg == 0x64 || w.reg == 0x77))
            w.value = valueOf(writes, w.reg, 0x41);
    before = count();
    ASSERT_EQ(update(shown), 0);
    made = submittedSince(before);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(overlayWrites(made.back()), expected);
}

TEST_F(OverlayDeviceTest, FlipsSkipHiddenFramesAndTurnIntoAFullUpdateWhenTheKernelAsks)
{
    D3D9DRV_RESOURCE *source = scannable(64, 32, 3);
    ASSERT_NE(source->resource.videoInfo, nullptr);
    source->resource.videoInfo[2].status1 |= RM_VIDEO_SKIP_DISPLAY;
    ASSERT_EQ(createOverlay(info(source, {0, 0, 64, 32}, {0, 0, 64, 32})), 0);
    VPM9_STATISTICS *statistics = overlay_->statistics;
    ASSERT_NE(statistics, nullptr);
    EXPECT_EQ(statistics->presentedPictures, 0u) << "Create zeroes the figures";

    size_t before = count();
    EXPECT_EQ(flip(source, 2), 0);
    EXPECT_EQ(overlay_->currentInfo.subResourceIndex, 0u) << "a hidden frame is not shown";
    EXPECT_EQ(flip(source, 1), 0);
    EXPECT_EQ(count(), before) << "the frame the update showed";
    EXPECT_EQ(flip(source, 1), 0);
    EXPECT_EQ(writesSince(before).size(), 2u);
    EXPECT_EQ(statistics->presentedPictures, 1u);

    kqg_emu_set_flip_answer(1);
    before = count();
    EXPECT_EQ(flip(source, 0), 0);
    EXPECT_EQ(registersOf(writesSince(before), 0x09), kUnit0Block) << "a full update";
    EXPECT_EQ(statistics->presentedPictures, 2u);
}

// A converted source is scanned from a ring: each flip fills the next entry and points the
// address register at it.
TEST_F(OverlayDeviceTest, FlipsOfAConvertedSourceAdvanceTheRing)
{
    D3D9DRV_RESOURCE *source = create(D3DDDIFMT_X8R8G8B8, kVideo, 64, 32, 2);
    ASSERT_EQ(createOverlay(info(source, {0, 0, 64, 32}, {0, 0, 64, 32})), 0);
    const RM_RESOURCE_EXC *ring = overlay_->scaledSurface;
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ring->subresourceCount, 8u);
    EXPECT_EQ(flip(source, 1), 0) << "shown by the update";
    std::vector<uint32_t> scanned;
    for (uint32_t frame = 0; frame < 9; ++frame) {
        const size_t before = count();
        ASSERT_EQ(flip(source, frame & 1), 0);
        const std::vector<Submission> made = submittedSince(before);
        ASSERT_FALSE(made.empty());
        const std::vector<kqg_emu_patch_entry> address = patchesAt(made.back(), 86);
        ASSERT_EQ(address.size(), 1u);
        scanned.push_back(made.back().allocations[address[0].allocation_index].handle);
    }
    // The update filled entry 1; the flips take entries 2 to 7, 0, 1 and 2 again.
    for (uint32_t k = 0; k < scanned.size(); ++k)
        EXPECT_EQ(scanned[k], kernelHandle(ring->allocations[(k + 2) % 8])) << "flip " << k;
}

TEST_F(OverlayDeviceTest, RotatedDisplaysAreRefusedAndLeaveNoKernelOverlay)
{
    D3D9DRV_RESOURCE *source = scannable();
    for (int32_t rotation : {2, 3, 4}) {
        kqg_emu_overlay_profile profile = singleDisplay();
        profile.rotation = rotation;
        kqg_emu_set_overlay_profile(&profile);
        EXPECT_EQ(createOverlay(info(source, {0, 0, 64, 32}, {0, 0, 64, 32})), kInvalid)
            << "rotation " << rotation;
        EXPECT_EQ(overlay_, nullptr);
        EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    }
}

struct ClipCase {
    const char *name;
    RECT dst;
    uint32_t x, y, w, h;  // programmed position and size
    uint32_t srcX, srcY;  // first visible source pixel
};

TEST_F(OverlayDeviceTest, RectanglesAreClippedAgainstTheWindow)
{
    const ClipCase cases[] = {
        {"left of it", {-10, 20, 54, 52}, 0, 20, 54, 32, 10, 0},
        {"above it", {30, -5, 94, 27}, 30, 0, 64, 27, 0, 5},
        {"past its right", {1900, 0, 1964, 32}, 1900, 0, 20, 32, 0, 0},
        {"past its bottom", {0, 1070, 64, 1102}, 0, 1070, 64, 10, 0, 0},
    };
    D3D9DRV_RESOURCE *source = scannable(64, 32);
    for (const ClipCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = count();
        ASSERT_EQ(createOverlay(info(source, c.dst, {0, 0, 64, 32})), 0);
        const std::vector<Write> writes = writesSince(before);
        EXPECT_EQ(valueOf(writes, 0x7E, 0x09), c.y | c.x << 16 | 1u << 28);
        const uint32_t size = valueOf(writes, 0x7F, 0x09);
        EXPECT_EQ(size & 0xfff, c.h);
        EXPECT_EQ(size >> 16, c.w);
        // 64-pixel tiles: the in-tile x in bits 16-18 and 22-24, y in bits 25-30.
        const uint32_t layout = valueOf(writes, 0x76, 0x09);
        EXPECT_EQ(((layout >> 16) & 7) | ((layout >> 22) & 7) << 3, c.srcX);
        EXPECT_EQ((layout >> 25) & 0x3f, c.srcY);
        EXPECT_EQ(destroyOverlay(), 0);
        overlay_ = nullptr;
    }
}

TEST_F(OverlayDeviceTest, TheKeyPadColourWidensRingSurfacesAndUnitsOnTheWindowEdge)
{
    const uint32_t magenta = 0xFF00FF;
    // Scanned directly: only a unit that ends on the window's edge grows.
    D3D9DRV_RESOURCE *direct = scannable(64, 32);
    D3DDDI_OVERLAYINFO inside = info(direct, {100, 100, 164, 132}, {0, 0, 64, 32},
                                     D3DDDI_OVERLAY_DST_COLORKEY);
    inside.dstColorKeyLow = magenta;
    size_t before = count();
    ASSERT_EQ(createOverlay(inside), 0);
    EXPECT_EQ(valueOf(writesSince(before), 0x7F, 0x09), 32u | 64u << 16);
    D3DDDI_OVERLAYINFO edge = inside;
    edge.dstRect = {1856, 1048, 1920, 1080};
    before = count();
    ASSERT_EQ(update(edge), 0);
    EXPECT_EQ(valueOf(writesSince(before), 0x7F, 0x09), 33u | 65u << 16);
    ASSERT_EQ(destroyOverlay(), 0);

    // Converted: the ring of display-sized surfaces is 2 wider and 1 taller.
    D3D9DRV_RESOURCE *converted = create(D3DDDIFMT_X8R8G8B8, kVideo, 64, 32);
    D3DDDI_OVERLAYINFO keyed = inside;
    keyed.resource = converted;
    ASSERT_EQ(createOverlay(keyed), 0);
    ASSERT_NE(overlay_->scaledSurface, nullptr);
    EXPECT_EQ(overlay_->scaledSurface->width, 1922u);
    EXPECT_EQ(overlay_->scaledSurface->height, 1081u);
    EXPECT_EQ(overlay_->scaledSurface->subresourceCount, 8u);
}

// The Part's conversions of a source key: 4:2:2 keys take one byte into the luma or chroma
// place, 16-bit keys widen to 8-8-8.
uint32_t expand565(uint32_t k)
{
    return ((k & 0x7E0) << 5) | ((k & 0xF800) << 8) | ((k << 3) & 0xFF);
}

struct SourceKeyCase {
    uint32_t ddiFormat;
    uint32_t formatCode;
    uint32_t key;
    uint32_t low, high;
};

TEST_F(OverlayDeviceTest, SourceKeysAreConvertedByTheSourceFormat)
{
    const SourceKeyCase cases[] = {
        {D3DFourCC("UYVY"), 9, 0x1234, 0xFF120000, 0xFF00FFFF | 0x1234u << 8},
        {D3DFourCC("YUYL"), 1, 0x1234, 0xFF340000, 0xFF00FFFF | 0x1234u << 16},
        {D3DDDIFMT_R5G6B5, 5, 0xF81F, 0xF800F8, 0xF800F8},
        {D3DDDIFMT_X1R5G5B5, 3, 0x7C1F, 0xF800F8, 0xF800F8},
    };
    for (const SourceKeyCase &c : cases) {
        SCOPED_TRACE(c.formatCode);
        D3D9DRV_RESOURCE *source = create(c.ddiFormat, kVideo | kOverlayFlag, 64, 32);
        ASSERT_NE(source, nullptr);
        D3DDDI_OVERLAYINFO keyed = info(source, {0, 0, 64, 32}, {0, 0, 64, 32},
                                        D3DDDI_OVERLAY_SRC_COLORKEY);
        keyed.srcColorKeyLow = c.key;
        const size_t before = count();
        ASSERT_EQ(createOverlay(keyed), 0);
        const std::vector<Write> writes = writesSince(before);
        EXPECT_EQ(valueOf(writes, 0x61, 0x09), c.low);
        EXPECT_EQ(valueOf(writes, 0x65, 0x09), (c.high & 0xF0FFFFFF) | 7u << 24);
        EXPECT_EQ(valueOf(writes, 0x64, 0x09), 0x80u | c.formatCode << 8);
        EXPECT_EQ(destroyOverlay(), 0);
        overlay_ = nullptr;
    }
}

TEST_F(OverlayDeviceTest, ASixteenBitDisplaysDestinationKeyIsExpanded)
{
    kqg_emu_overlay_profile profile = singleDisplay();
    profile.display[0][2] = 16;
    kqg_emu_set_overlay_profile(&profile);
    D3DDDI_OVERLAYINFO keyed = info(scannable(), {0, 0, 64, 32}, {0, 0, 64, 32},
                                    D3DDDI_OVERLAY_DST_COLORKEY);
    keyed.dstColorKeyLow = 0xF81F;
    const size_t before = count();
    ASSERT_EQ(createOverlay(keyed), 0);
    const std::vector<Write> writes = writesSince(before);
    EXPECT_EQ(valueOf(writes, 0x61, 0x09), expand565(0xF81F));
    EXPECT_EQ(valueOf(writes, 0x65, 0x09), expand565(0xF81F) | 2u << 24);
    EXPECT_EQ(valueOf(writes, 0x64, 0x09), 0x708u) << "destination operand 8, source 0";
}

TEST_F(OverlayDeviceTest, ANarrowOverlayIsPaddedTo32PixelsWithTheKeyColour)
{
    // A 5-6-5 surface the overlay cannot scan is converted into a 5-6-5 ring.
    D3D9DRV_RESOURCE *source = create(D3DDDIFMT_R5G6B5, kVideo, 64, 32);
    const size_t before = count();
    ASSERT_EQ(createOverlay(info(source, {100, 100, 120, 132}, {0, 0, 20, 32})), 0);
    std::vector<Submission> made = submittedSince(before);
    ASSERT_FALSE(made.empty());
    const std::vector<Write> writes = overlayWrites(made.back());
    EXPECT_EQ(valueOf(writes, 0x7F, 0x09) >> 16, 32u) << "widened";
    EXPECT_EQ(valueOf(writes, 0x7E, 0x09) >> 16 & 0xfff, 88u) << "shifted left by the pad";
    // 0xF0F0F0 in 5-6-5, both halves, becomes the source key, widened back to 8-8-8.
    const uint32_t pad565 = (0xF0F0F0u >> 19) << 11 | (((0xF0F0F0u >> 10) << 5) & 0x7E0) |
                            ((0xF0F0F0u >> 3) & 0x1F);
    EXPECT_EQ(overlay_->currentInfo.srcColorKeyLow, pad565 * 0x10001u);
    EXPECT_EQ(overlay_->currentInfo.flags, D3DDDI_OVERLAY_SRC_COLORKEY);
    EXPECT_EQ(valueOf(writes, 0x61, 0x09), expand565(pad565 * 0x10001u));
    EXPECT_EQ(valueOf(writes, 0x65, 0x09) >> 24, 7u);
}

TEST_F(OverlayDeviceTest, TheNeutralColourWordProgramsTheFixedCoefficients)
{
    ASSERT_EQ(createOverlay(info(scannable(), {0, 0, 64, 32}, {0, 0, 64, 32})), 0);
    const size_t before = count();
    EXPECT_EQ(overlay_->AdjustYUVOverlayColor(), 0u);
    ASSERT_EQ(device()->Flush(), 0);
    const int32_t k[8] = {146, 100, -1, -102, -48, 2, 126, -1878};
    auto nine = [](int32_t v) { return static_cast<uint32_t>(v) & 0x1ff; };
    const std::vector<Write> expected = {
        {0x66, 0x09, nine(k[0]) | nine(k[1]) << 9 | nine(k[2]) << 18},
        {0x67, 0x09, nine(k[3]) | nine(k[4]) << 9 | nine(k[5]) << 18},
        {0x79, 0x09, nine(k[6]) | (static_cast<uint32_t>(k[7]) & 0xffff) << 9},
    };
    std::vector<Write> writes;
    for (const Submission &s : submittedSince(before))
        for (size_t i = 4; i + 2 <= s.words.size(); i += 2)
            if (s.words[i] >> 24 == 0x94)
                writes.push_back({(s.words[i] >> 16) & 0xff, s.words[i] & 0xff, s.words[i + 1]});
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(overlay_->AdjustYUVOverlayColor(), 0u);
    EXPECT_EQ(device()->Flush(), 0);
}

TEST_F(OverlayDeviceTest, AnUpdateTheKernelRefusesFailsCreateAndLeavesNothing)
{
    D3D9DRV_RESOURCE *source = create(D3DDDIFMT_X8R8G8B8, kVideo, 64, 32);
    const size_t allocations = kqg_emu_allocation_count();
    kqg_emu_fail_request(kUpdateRequest, EINVAL, 1);
    EXPECT_EQ(createOverlay(info(source, {0, 0, 64, 32}, {0, 0, 64, 32})), kInvalid);
    EXPECT_EQ(overlay_, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);

    // So is a rectangle that cannot be shown, before the kernel hears of it.
    const size_t requests = kqg_emu_request_count();
    EXPECT_EQ(createOverlay(info(source, {0, 0, 64, 32}, {0, 0, 65, 32})), kInvalid);
    EXPECT_EQ(createOverlay(info(source, {10, 0, 10, 32}, {0, 0, 64, 32})), kInvalid);
    EXPECT_EQ(kqg_emu_request_count(), requests);
}

TEST_F(OverlayDeviceTest, ASecondDestroyReleasesNothingAgain)
{
    D3D9DRV_RESOURCE *source = create(D3DDDIFMT_X8R8G8B8, kVideo, 64, 32);
    const size_t allocations = kqg_emu_allocation_count();
    ASSERT_EQ(createOverlay(info(source, {0, 0, 64, 32}, {0, 0, 64, 32})), 0);
    _KQG_HIDEOVERLAY_ARGS hide{overlay_};
    EXPECT_EQ(device()->HideOverlay(&hide), 0);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations) << "the ring went with the overlay";
    EXPECT_EQ(destroyOverlay(), kInvalid) << "hidden already; the object is freed";
    EXPECT_EQ(destroyOverlay(), kInvalid) << "a freed handle";
    EXPECT_EQ(device()->HideOverlay(&hide), kInvalid);
    overlay_ = nullptr;

    ASSERT_EQ(createOverlay(info(source, {0, 0, 64, 32}, {0, 0, 64, 32})), 0);
    EXPECT_EQ(destroyOverlay(), 0);
    EXPECT_EQ(destroyOverlay(), kInvalid);
    EXPECT_EQ(flip(source), kInvalid);
    overlay_ = nullptr;
}

}  // namespace
}  // namespace devtest
