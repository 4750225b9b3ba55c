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

// Two displays side by side, one overlay unit each; the second is shown scaled.
kqg_emu_overlay_profile dualScaled()
{
    kqg_emu_overlay_profile p = singleDisplay();
    p.display[1][0] = 1280, p.display[1][1] = 720, p.display[1][2] = 32;
    p.window[1] = {1920, 0, 5, 7, 1280, 720, 640, 360, 1};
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

}  // namespace
}  // namespace devtest
