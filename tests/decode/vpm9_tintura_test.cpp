// The colour enhancement's second overlay and its present path on a created chip device
// over the emulated kernel: when the overlay is made, flipped and destroyed with the
// kernel's notices, its check against a description, the intermediate surface a present
// hands on, and the chip device's teardown releasing what both hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/Server_exc.h"
#include "decode/vpm9_tintura.h"
#include "device/DUZ2OverlayDevice9_exc.h"
#include "device/d3d9drv.h"
#include "support/device/chip_device_fixture.h"
#include "support/device/resource_description.h"
#include "support/record_fields.h"

namespace decodetest {
namespace {

// Calls the overlay entry points and vpm9_PresentBlt_exc on the server of a created device and
// judges them by return codes, server state and the emulator's counters. A flip makes the overlay
// when there is none and afterwards shows the next frame on it, while a present works through an
// intermediate surface and, in cinematic mode, also brings up the overlay. The calls share
// tinturaOverlay, presentSurface and the options of the server. Tests that leave
// KQGDW_CinematicMode alone rely on it being on from the start.
constexpr uint32_t kInvalid = 0x80000003;
constexpr uint32_t kGenericEscape = 20;

// Keeps a list of the resources that create() made, so that TearDown can destroy them before the
// base class takes the device down.
class TinturaTest : public devtest::CreatedDeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreatedDeviceTest::SetUp());
        if (IsSkipped())
            return;
        kqg_emu_set_overlay_profile(nullptr);
    }
    void TearDown() override
    {
        for (D3D9DRV_RESOURCE *r : resources_)
            EXPECT_EQ(device()->DestroyResource(r), 0);
        CreatedDeviceTest::TearDown();
    }

    D3D9DRV_RESOURCE *create(uint32_t format, uint32_t flags, uint32_t width, uint32_t height)
    {
        devtest::Description d(format, flags, width, height);
        D3D9DRV_RESOURCE *r = devtest::createResource(device(), d);
        if (r)
            resources_.push_back(r);
        return r;
    }
    // Returns a pointer into the resource that create() registered, so the caller must not release
    // it; null when creation failed.
    RM_RESOURCE_EXC *picture(uint32_t width = 64, uint32_t height = 32)
    {
        D3D9DRV_RESOURCE *r = create(D3DDDIFMT_X8R8G8B8, devtest::kVideo, width, height);
        return r ? &r->resource : nullptr;
    }
    uint32_t tintura(uint32_t mode, RM_RESOURCE_EXC *source, uint32_t index = 0)
    {
        // The fields are index, mode and source, an order unlike that of the helper's arguments.
        _VPM9_TINTURAPARAM p{index, mode, source};
        return vpm9Tintura(server(), &p);
    }
    // The kernel's notices of the second overlay since `from`: all-zero sub-code payloads.
    static size_t noticesSince(size_t from)
    {
        const auto escapes = kqgtest::escapesOf(kGenericEscape, from);
        return std::count_if(escapes.begin(), escapes.end(), [](const kqg_emu_escape &e) {
            static const unsigned char zero[32] = {};
            // An escape counts when the word at byte 20 is 32 and the 32 bytes from byte 24 are
            // zero; others with the same code are passed over.
            return kqgtest::get32(e.command, 20) == 32 && std::memcmp(e.command + 24, zero, 32) == 0;
        });
    }

    std::vector<D3D9DRV_RESOURCE *> resources_;
};

TEST_F(TinturaTest, TheSecondOverlayComesWithCinematicModeFlipsAndGoesWithModeOff)
{
    RM_RESOURCE_EXC *source = picture();
    ASSERT_TRUE(source);
    size_t escapes = kqg_emu_escape_count();
    // The refused calls come first, while no overlay exists: neither may send a notice or create
    // anything.
    server()->options.KQGDW_CinematicMode = 0;
    EXPECT_EQ(tintura(VPM9_TINTURA_FLIP, source), kInvalid) << "cinematic mode off";
    server()->options.KQGDW_CinematicMode = 1;
    EXPECT_EQ(tintura(VPM9_TINTURA_OFF, source), kInvalid) << "nothing to turn off";
    EXPECT_EQ(noticesSince(escapes), 0u);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);

    EXPECT_EQ(tintura(VPM9_TINTURA_FLIP, source), 0u);
    EXPECT_NE(server()->tinturaOverlay, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 1u);
    EXPECT_EQ(noticesSince(escapes), 1u);
    // Read after the overlay was made, so the difference covers the next call alone, whatever the
    // creating call did.
    const size_t flips = kqg_emu_overlay_flip_count();
    EXPECT_EQ(tintura(VPM9_TINTURA_FLIP, source), 0u) << "the overlay made, the next frame flips";
    EXPECT_EQ(kqg_emu_overlay_flip_count(), flips + 1);
    EXPECT_EQ(tintura(3, source), 0u) << "a mode that neither flips nor stops";
    EXPECT_EQ(kqg_emu_overlay_flip_count(), flips + 1);
    server()->options.KQGDW_CinematicMode = 0;
    EXPECT_EQ(tintura(VPM9_TINTURA_FLIP, source), kInvalid);
    EXPECT_EQ(kqg_emu_overlay_count(), 1u) << "kept until turned off";

    // Counts afresh, so the one notice found below belongs to turning off. Cinematic mode is still
    // 0 here: it gates the flip, not the stop.
    escapes = kqg_emu_escape_count();
    EXPECT_EQ(tintura(VPM9_TINTURA_OFF, source), 0u);
    EXPECT_EQ(server()->tinturaOverlay, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(noticesSince(escapes), 1u);
}

// A refused notice or overlay leaves nothing behind, and the failure is the answer.
TEST_F(TinturaTest, AFailedStartLeavesNoOverlay)
{
    RM_RESOURCE_EXC *source = picture();
    ASSERT_TRUE(source);
    // 0xC0000001 is the general NTSTATUS failure; the caller gets kInvalid in its place.
    kqg_emu_fail_subcode(0, 0xC0000001, 1);
    EXPECT_EQ(tintura(VPM9_TINTURA_FLIP, source), kInvalid) << "the kernel refused the notice";
    EXPECT_EQ(server()->tinturaOverlay, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(tintura(VPM9_TINTURA_FLIP, source, 2), kInvalid) << "no display source 2";
    EXPECT_EQ(server()->tinturaOverlay, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(tintura(VPM9_TINTURA_FLIP, nullptr), kInvalid) << "nothing to show";
    EXPECT_EQ(server()->tinturaOverlay, nullptr);
}

// A refused notice at destruction is reported, but the overlay goes all the same: kept, it
// could never be released.
TEST_F(TinturaTest, DestroyingReleasesTheOverlayWhateverTheKernelAnswers)
{
    RM_RESOURCE_EXC *source = picture();
    ASSERT_TRUE(source);
    ASSERT_EQ(tintura(VPM9_TINTURA_FLIP, source), 0u);
    // Armed after the flip, so that the refusal meets the notice of the destruction and not that
    // of the creation.
    kqg_emu_fail_subcode(0, 0xC0000001, 1);
    EXPECT_EQ(vpm9TinturaDestroy(server()), kInvalid);
    EXPECT_EQ(server()->tinturaOverlay, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
}

TEST_F(TinturaTest, TheCheckDestroysAnOverlayWhoseSecondDisplayMoved)
{
    RM_RESOURCE_EXC *source = picture();
    ASSERT_TRUE(source);
    EXPECT_EQ(vpm9TinturaCheck(server(), nullptr), 0u) << "no overlay";
    ASSERT_EQ(tintura(VPM9_TINTURA_FLIP, source), 0u);
    // Filled from the overlay itself, so it matches until a field is changed.
    _HWM_OVERLAY_INFO info{};
    server()->tinturaOverlay->GetOverlyInfoForTintura(&info);
    info.unitWindow[0].xOrigin += 100;  // the first display is not the second overlay's
    EXPECT_EQ(vpm9TinturaCheck(server(), &info), 0u);
    EXPECT_NE(server()->tinturaOverlay, nullptr);
    // A difference of 1 in the second entry is enough. The answer is 0 whether the overlay is kept
    // or destroyed, so a caller has to look at tinturaOverlay.
    info.unitWindow[1].yOrigin += 1;
    EXPECT_EQ(vpm9TinturaCheck(server(), &info), 0u);
    EXPECT_EQ(server()->tinturaOverlay, nullptr);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
}

TEST_F(TinturaTest, APresentHandsOnTheIntermediateSurfaceOfTheSourcesSize)
{
    D3D9DRV_RESOURCE *source = create(D3DDDIFMT_X8R8G8B8, devtest::kVideo, 64, 32);
    D3D9DRV_RESOURCE *larger = create(D3DDDIFMT_X8R8G8B8, devtest::kVideo, 128, 64);
    ASSERT_TRUE(source && larger);
    server()->options.KQGDW_CinematicMode = 0;
    D3DDRVARG_PRESENT present{source, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(vpm9_PresentBlt_exc(server(), &present), 0u);
    RM_RESOURCE_EXC *surface = server()->presentSurface;
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->format, 81u);
    EXPECT_EQ(surface->width, 64u);
    EXPECT_EQ(surface->height, 32u);
    // The present rewrites pSrcAllocation, which went in as null, to name the intermediate surface
    // in place of the source.
    EXPECT_EQ(present.pSrcAllocation, mmSvcAllocation(rmSubresourceAllocation(surface, 0)));
    EXPECT_EQ(server()->tinturaOverlay, nullptr);

    // Taken with one intermediate surface alive. A present of the same size must not allocate, and
    // one of another size makes a surface and releases the old one, so the count stays equal both
    // times; the pointer in surface is stale after that.
    const size_t allocations = kqg_emu_allocation_count();
    EXPECT_EQ(vpm9_PresentBlt_exc(server(), &present), 0u);
    EXPECT_EQ(server()->presentSurface, surface) << "kept while the size stays";
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
    present.hSrcResource = larger;
    EXPECT_EQ(vpm9_PresentBlt_exc(server(), &present), 0u);
    EXPECT_EQ(server()->presentSurface->width, 128u);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations) << "the surface of the old size went";

    // With cinematic mode the second overlay shows the source.
    server()->options.KQGDW_CinematicMode = 1;
    EXPECT_EQ(vpm9_PresentBlt_exc(server(), &present), 0u);
    EXPECT_NE(server()->tinturaOverlay, nullptr);

    D3DDRVARG_PRESENT none{nullptr, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(vpm9_PresentBlt_exc(server(), &none), kInvalid);
    D3DDRVARG_PRESENT beyond{source, 1, nullptr, nullptr, nullptr};
    EXPECT_EQ(vpm9_PresentBlt_exc(server(), &beyond), kInvalid);
}

// An NV12 source under the colour enhancement passes through a second surface of its
// size, which is released again.
TEST_F(TinturaTest, AnEnhancedNv12PresentReleasesItsSecondSurface)
{
    D3D9DRV_RESOURCE *source = create(devtest::kNV12, devtest::kVideo | devtest::kDecodeRenderTarget, 64, 32);
    ASSERT_TRUE(source);
    server()->options.KQGDW_CinematicMode = 0;
    server()->options.KQGDW_TonalAdjustment = 0x1E1234;
    D3DDRVARG_PRESENT present{source, 0, nullptr, nullptr, nullptr};
    const size_t escapes = kqg_emu_escape_count();
    ASSERT_EQ(vpm9_PresentBlt_exc(server(), &present), 0u);
    size_t made = 0, destroyed = 0;
    // The comparisons add 0 or 1. Two made and one destroyed leave the surface that presentSurface
    // keeps for the next present.
    for (const kqg_emu_escape &e : kqgtest::escapesSince(escapes)) {
        made += e.code == 6;
        destroyed += e.code == 7;
    }
    EXPECT_EQ(made, 2u) << "the intermediate surface and the second one";
    EXPECT_EQ(destroyed, 1u);
}

// The chip device's teardown releases the second overlay and the intermediate surface.
TEST_F(TinturaTest, TheChipDevicesTeardownReleasesBoth)
{
    D3D9DRV_RESOURCE *source = create(D3DDDIFMT_X8R8G8B8, devtest::kVideo, 64, 32);
    ASSERT_TRUE(source);
    D3DDRVARG_PRESENT present{source, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(vpm9_PresentBlt_exc(server(), &present), 0u);
    ASSERT_NE(server()->tinturaOverlay, nullptr);
    ASSERT_EQ(kqg_emu_overlay_count(), 1u);
    // Read before the close, since the surface is gone afterwards and its handle is what the list
    // of destroyed handles can be searched for.
    const uint32_t intermediate = devtest::kernelHandle(*rmSubresourceAllocation(server()->presentSurface, 0));
    // The source is destroyed by hand before the device closes, and the list is cleared so that
    // TearDown does not destroy it a second time.
    EXPECT_EQ(device()->DestroyResource(source), 0);
    resources_.clear();
    display_.close();
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    const std::vector<uint32_t> destroyed = devtest::destroyedHandles();
    EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), intermediate), destroyed.end());
}

}  // namespace
}  // namespace decodetest
