// The chip device's blit, fill, lock and present slots over the emulated kernel: which
// engine a blit takes, the temporary copy of an overlapping blit, the locks of video
// pictures through their linear copies, the other locks, and present.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/host_memory.h"
#include "core/rm_lock_exc.h"
#include "device/blt_lock_present.h"
#include "device/vpm9_blt.h"
#include "platform/esc_icd_linux.h"
#include "support/record_fields.h"
#include "support/device/video_surface_fixture.h"

namespace devtest {
namespace {

using kqgtest::findBurst;

constexpr uint32_t kX8R8G8B8 = D3DDDIFMT_X8R8G8B8;
constexpr uint32_t kNotLockable = 1u << 7;
constexpr uint32_t kLockEscape = 8, kUnlockEscape = 9;

// Whether any submission since `first` carries a VPP blit or fill.
bool vppRanSince(size_t first)
{
    for (const auto &s : kqgtest::submissionsSince(first))
        if (findBurst(kqgtest::decodeVideoStream(s), 0x6800))
            return true;
    return false;
}

// The kernel handles of the allocations that lock escapes named since `from`.
std::vector<uint32_t> lockedHandles(size_t from)
{
    std::vector<uint32_t> handles;
    for (const kqg_emu_escape &e : kqgtest::escapesOf(kLockEscape, from))
        handles.push_back(kqgtest::get32(e.command, 12));
    return handles;
}

// The kernel's count of open locks of an allocation.
uint32_t kernelLocks(uint32_t handle)
{
    kqg_emu_allocation allocation{};
    EXPECT_EQ(kqg_emu_get_allocation(handle, &allocation), 0);
    return allocation.locks;
}

uint32_t handleOf(const RM_RESOURCE_EXC *r)
{
    return kernelHandle(r->allocations[0]);
}

class BltLockPresentTest : public VideoSurfaceTest {
protected:
    D3DDDIARG_BLT blt(D3D9DRV_RESOURCE *src, D3D9DRV_RESOURCE *dst, RECT srcRect, RECT dstRect) const
    {
        D3DDDIARG_BLT args{};
        args.hSrcResource = src;
        args.SrcRect = srcRect;
        args.hDstResource = dst;
        args.DstRect = dstRect;
        return args;
    }

    long lock(D3D9DRV_RESOURCE *record, uint32_t sub, uint32_t flags, D3DDDIARG_LOCK *pArgs)
    {
        *pArgs = {};
        pArgs->hResource = record;
        pArgs->SubResourceIndex = sub;
        pArgs->Flags = flags;
        return device()->Lock(pArgs);
    }

    long unlock(D3D9DRV_RESOURCE *record, uint32_t sub)
    {
        D3DDDIARG_UNLOCK args{record, sub};
        return device()->Unlock(&args);
    }
};

// Video formats go to the VPP engine: NV12 on either side, and YUY2 when the source is a
// video surface; every other blit to the resource manager.
TEST_F(BltLockPresentTest, BlitsOfVideoFormatsRunOnTheVppEngine)
{
    D3D9DRV_RESOURCE *nv12 = create(kNV12, kVideo, 64, 32, 1, true);
    D3D9DRV_RESOURCE *yuy2 = create(kYUY2, kVideo, 64, 32);
    D3D9DRV_RESOURCE *yuy2b = create(kYUY2, kVideo, 64, 32);
    D3D9DRV_RESOURCE *rgb = create(kX8R8G8B8, kRenderTarget, 64, 32);
    D3D9DRV_RESOURCE *rgb2 = create(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_TRUE(nv12 && yuy2 && yuy2b && rgb && rgb2);
    const struct {
        const char *name;
        D3D9DRV_RESOURCE *src, *dst;
        bool videoMark;  // of the source
        bool vpp;
    } cases[] = {
        {"NV12 source", nv12, rgb, true, true},
        {"NV12 destination", rgb, nv12, false, true},
        {"YUY2 video source", yuy2, rgb, true, true},
        {"YUY2 source without the mark", yuy2, rgb, false, false},
        {"YUY2 target of a video source", yuy2, yuy2b, true, true},
        {"YUY2 target of an RGB source without the mark", rgb, yuy2, false, false},
        {"RGB to RGB", rgb, rgb2, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t &mark = c.src->resource.flags.bytes[2];
        const uint8_t saved = mark;
        mark = c.videoMark ? mark | RM_FLAG2_VIDEO_SURFACE : mark & ~RM_FLAG2_VIDEO_SURFACE;
        const size_t first = kqg_emu_submission_count();
        const D3DDDIARG_BLT args = blt(c.src, c.dst, {0, 0, 32, 16}, {0, 0, 32, 16});
        device()->Blt(&args);
        device()->Flush();
        EXPECT_EQ(vppRanSince(first), c.vpp);
        mark = saved;
    }
}

// A blit of a subresource onto an overlapping rectangle of itself copies the source
// through a temporary resource, which is gone afterwards.
TEST_F(BltLockPresentTest, AnOverlappingSelfBlitGoesThroughATemporaryCopy)
{
    D3D9DRV_RESOURCE *rgb = create(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_NE(rgb, nullptr);
    const size_t allocations = kqg_emu_allocation_count();
    const size_t destroyed = destroyedHandles().size();
    const size_t packets = kqg_emu_copy_packet_count();
    const D3DDDIARG_BLT args = blt(rgb, rgb, {0, 0, 32, 16}, {8, 8, 40, 24});
    EXPECT_EQ(device()->Blt(&args), 0);
    device()->Flush();
    EXPECT_EQ(kqg_emu_allocation_count(), allocations) << "nothing left behind";
    const std::vector<uint32_t> gone = destroyedHandles();
    ASSERT_EQ(gone.size(), destroyed + 1) << "one temporary allocation";
    const uint32_t temporary = gone.back();
    EXPECT_NE(temporary, handleOf(&rgb->resource));
    // Into the temporary copy, then from it.
    ASSERT_EQ(kqg_emu_copy_packet_count(), packets + 2);
    kqg_emu_copy_packet in{}, out{};
    kqg_emu_get_copy_packet(packets, &in);
    kqg_emu_get_copy_packet(packets + 1, &out);
    EXPECT_EQ(in.source.handle, handleOf(&rgb->resource));
    EXPECT_EQ(in.destination.handle, temporary);
    EXPECT_EQ(out.source.handle, temporary);
    EXPECT_EQ(out.destination.handle, handleOf(&rgb->resource));
    EXPECT_EQ(out.destination.x, 8u);

    // The first failure of the copy, the blit and the release is the blit's status.
    const D3DDDIARG_BLT beyond = blt(rgb, rgb, {0, 0, 48, 16}, {32, 0, 80, 16});
    EXPECT_EQ(device()->Blt(&beyond), DUZ2_STATUS_INVALID_ARGUMENT)
        << "a destination beyond the surface";
    device()->Flush();
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
}

// Every fill runs on the VPP engine; the VPP routes report their blit's status.
TEST_F(BltLockPresentTest, FillsAndVideoBlitsReportTheirStatus)
{
    D3D9DRV_RESOURCE *rgb = create(kX8R8G8B8, kRenderTarget, 64, 32);
    D3D9DRV_RESOURCE *nv12 = create(kNV12, kVideo, 64, 32, 1, true);
    ASSERT_TRUE(rgb && nv12);
    size_t first = kqg_emu_submission_count();
    const D3DDDIARG_COLORFILL fill{rgb, 0, {0, 0, 16, 16}, 0x12345678, 0};
    EXPECT_EQ(device()->ColorFill(&fill), 0);
    EXPECT_TRUE(vppRanSince(first));

    uint32_t palette[16] = {};
    const __KQG_VIDEO_BLT_ARG alpha{nv12, 0, {0, 0, 64, 32}, rgb, 0, {0, 0, 64, 32}, palette, 1};
    first = kqg_emu_submission_count();
    EXPECT_EQ(device()->AlphaBlt(&alpha), 0);
    EXPECT_TRUE(vppRanSince(first));
    coretest::failHostAllocationAfter(0);
    EXPECT_EQ(device()->AlphaBlt(&alpha), DUZ2_STATUS_OUT_OF_MEMORY) << "the blit's set-up failed";
    coretest::stopHostAllocationFailures();

    D3DDDIARG_BLT deinterlace = blt(nv12, rgb, {0, 0, 64, 32}, {0, 0, 64, 32});
    EXPECT_EQ(device()->DeinterlaceBlt(&deinterlace, 0), 0);
    kqg_emu_fail_escape(10, 0xC000000D, 3);
    EXPECT_LT(device()->DeinterlaceBlt(&deinterlace, 0), 0) << "a refused submission";
    int videoProcess = 0;
    deinterlace.pVideoProcess = reinterpret_cast<DUZ2VideoProcess9_exc *>(&videoProcess);
    deinterlace.function = 48;
    first = kqg_emu_submission_count();
    EXPECT_EQ(device()->DeinterlaceBlt(&deinterlace, 0), DUZ2_STATUS_INVALID_ARGUMENT)
        << "the render of a video-process device without its execute record";
    EXPECT_EQ(kqg_emu_submission_count(), first);
}

// The VPP routes and the video-surface locks refuse a missing resource and a subresource
// the resource lacks before they touch anything.
TEST_F(BltLockPresentTest, VideoRoutesRefuseMissingResourcesAndSubresources)
{
    D3D9DRV_RESOURCE *nv12 = create(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 2, true);
    D3D9DRV_RESOURCE *rgb = create(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_TRUE(nv12 && rgb);
    const struct {
        const char *name;
        long (*call)(DUZ2Device9_exc *, D3D9DRV_RESOURCE *, D3D9DRV_RESOURCE *, uint32_t);
    } routes[] = {
        {"Blt", [](DUZ2Device9_exc *d, D3D9DRV_RESOURCE *s, D3D9DRV_RESOURCE *t, uint32_t sub) {
             D3DDDIARG_BLT a{s, sub, {0, 0, 4, 4}, t, 0, {0, 0, 4, 4}, 0, 0, nullptr, nullptr, 0};
             return d->Blt(&a);
         }},
        {"ColorFill", [](DUZ2Device9_exc *d, D3D9DRV_RESOURCE *s, D3D9DRV_RESOURCE *, uint32_t sub) {
             D3DDDIARG_COLORFILL a{s, sub, {0, 0, 4, 4}, 0, 0};
             return d->ColorFill(&a);
         }},
        {"AlphaBlt", [](DUZ2Device9_exc *d, D3D9DRV_RESOURCE *s, D3D9DRV_RESOURCE *t, uint32_t sub) {
             __KQG_VIDEO_BLT_ARG a{s, sub, {0, 0, 4, 4}, t, 0, {0, 0, 4, 4}, nullptr, 0};
             return d->AlphaBlt(&a);
         }},
        {"DeinterlaceBlt",
         [](DUZ2Device9_exc *d, D3D9DRV_RESOURCE *s, D3D9DRV_RESOURCE *t, uint32_t sub) {
             D3DDDIARG_BLT a{s, sub, {0, 0, 4, 4}, t, 0, {0, 0, 4, 4}, 0, 0, nullptr, nullptr, 0};
             return d->DeinterlaceBlt(&a, 0);
         }},
        {"Lock", [](DUZ2Device9_exc *d, D3D9DRV_RESOURCE *s, D3D9DRV_RESOURCE *, uint32_t sub) {
             D3DDDIARG_LOCK a{};
             a.hResource = s;
             a.SubResourceIndex = sub;
             return d->Lock(&a);
         }},
        {"Unlock", [](DUZ2Device9_exc *d, D3D9DRV_RESOURCE *s, D3D9DRV_RESOURCE *, uint32_t sub) {
             D3DDDIARG_UNLOCK a{s, sub};
             return d->Unlock(&a);
         }},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.name);
        const size_t escapes = kqg_emu_escape_count();
        const uint32_t *writePointer = service()->gpuContexts[0].pWritePointer;
        EXPECT_EQ(route.call(device(), nullptr, rgb, 0), DUZ2_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(route.call(device(), nv12, rgb, 2), DUZ2_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(kqg_emu_escape_count(), escapes);
        EXPECT_EQ(service()->gpuContexts[0].pWritePointer, writePointer);
    }
}

// Two locks of a tiled NV12 picture map its linear shadow once and share the address;
// the first unlock keeps the mapping, the second gives it back.
TEST_F(BltLockPresentTest, NestedLocksOfATiledPictureShareOneMapping)
{
    D3D9DRV_RESOURCE *nv12 = create(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 2, true);
    ASSERT_NE(nv12, nullptr);
    const size_t escapes = kqg_emu_escape_count();
    D3DDDIARG_LOCK first{}, second{};
    ASSERT_EQ(lock(nv12, 1, 0, &first), 0);
    ASSERT_NE(first.pSurfData, nullptr);
    const RM_RESOURCE_EXC *shadow = nv12->resource.shadow;
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(first.Pitch, shadow->subresources[0].pitch);
    EXPECT_EQ(server()->readBackCopy, 1u);
    ASSERT_EQ(lock(nv12, 1, 0, &second), 0);
    EXPECT_EQ(second.pSurfData, first.pSurfData);
    EXPECT_EQ(second.Pitch, first.Pitch);
    EXPECT_EQ(lockedHandles(escapes), std::vector<uint32_t>{handleOf(shadow)});

    EXPECT_EQ(unlock(nv12, 1), 0);
    EXPECT_TRUE(kqgtest::escapesOf(kUnlockEscape, escapes).empty()) << "the first unlock keeps it";
    EXPECT_EQ(kernelLocks(handleOf(shadow)), 1u);
    EXPECT_EQ(unlock(nv12, 1), 0);
    EXPECT_EQ(kqgtest::escapesOf(kUnlockEscape, escapes).size(), 1u);
    EXPECT_EQ(kernelLocks(handleOf(shadow)), 0u);
    EXPECT_EQ(unlock(nv12, 1), 0) << "an unlock of nothing locked";
}

// A picture whose read-back entry exists is mapped there; the unlock gives back what the
// first lock mapped even when a read-back entry appeared in between; pictures beyond the
// table's 24 entries use the shadow.
TEST_F(BltLockPresentTest, LocksUseTheReadBackEntryOrTheShadow)
{
    D3D9DRV_RESOURCE *nv12 = create(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 26, true);
    D3D9DRV_RESOURCE *entry = create(kNV12, kVideo, 64, 32);
    ASSERT_TRUE(nv12 && entry);
    const size_t escapes = kqg_emu_escape_count();

    D3DDDIARG_LOCK args{};
    ASSERT_EQ(lock(nv12, 3, D3DDDI_LOCK_READONLY, &args), 0);
    const RM_RESOURCE_EXC *shadow = nv12->resource.shadow;
    ASSERT_NE(shadow, nullptr);
    server()->readBackSurfaces[3] = &entry->resource;
    EXPECT_EQ(unlock(nv12, 3), 0);
    EXPECT_EQ(kernelLocks(handleOf(shadow)), 0u) << "the shadow the lock mapped";

    ASSERT_EQ(lock(nv12, 3, 0, &args), 0);
    EXPECT_EQ(args.Pitch, entry->resource.subresources[0].pitch);
    EXPECT_EQ(kernelLocks(handleOf(&entry->resource)), 1u);
    EXPECT_EQ(unlock(nv12, 3), 0);
    EXPECT_EQ(kernelLocks(handleOf(&entry->resource)), 0u);
    server()->readBackSurfaces[3] = nullptr;  // the entry is the test's, not the server's

    ASSERT_EQ(lock(nv12, 25, 0, &args), 0);
    EXPECT_EQ(unlock(nv12, 25), 0);
    EXPECT_EQ(lockedHandles(escapes),
              (std::vector<uint32_t>{handleOf(shadow), handleOf(&entry->resource), handleOf(shadow)}));
    EXPECT_EQ(kqgtest::escapesOf(kUnlockEscape, escapes).size(), 3u);
}

TEST_F(BltLockPresentTest, LockFailuresLeaveNothingMapped)
{
    D3D9DRV_RESOURCE *nv12 = create(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 2, true);
    D3D9DRV_RESOURCE *rgb = create(kX8R8G8B8, kRenderTarget | kNotLockable, 64, 32);
    ASSERT_TRUE(nv12 && rgb);
    D3DDDIARG_LOCK args{};
    EXPECT_EQ(lock(rgb, 0, 0, &args), DUZ2_STATUS_NO_COMMAND_SPACE) << "not lockable";

    // A picture counted as locked whose mapping is gone.
    MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&nv12->resource, 0);
    own->lockCount = 1;
    EXPECT_EQ(lock(nv12, 0, 0, &args), DUZ2_STATUS_NO_COMMAND_SPACE);
    own->lockCount = 0;

    // A refresh of the shadow the kernel refuses fails the lock.
    const size_t escapes = kqg_emu_escape_count();
    kqg_emu_fail_escape(10, 0xC000000D, 100);
    EXPECT_LT(lock(nv12, 1, 0, &args), 0);
    kqg_emu_fail_escape(10, 0, 0);
    EXPECT_TRUE(lockedHandles(escapes).empty());
    const uint8_t locks = rmSubresourceAllocation(&nv12->resource, 1)->lockCount;
    EXPECT_EQ(locks, 0u);
}

// Locks that map nothing: the pitches only, the GPU address, and a read-only lock of a
// system-memory buffer, which makes no kernel call at all.
TEST_F(BltLockPresentTest, LocksThatMapNothing)
{
    D3D9DRV_RESOURCE *rgb = create(kX8R8G8B8, kRenderTarget, 64, 32);
    std::vector<uint8_t> memory(4096);
    D3D9DRV_RESOURCE *buffer =
        create(D3DDDIFMT_VERTEXDATA, kVertexBuffer, 4096, 1, 1, false, D3DDDIPOOL_SYSTEMMEM,
               memory.data(), 4096);
    D3D9DRV_RESOURCE *nonLocal = create(kX8R8G8B8, 0, 64, 32, 1, false, D3DDDIPOOL_NONLOCALVIDMEM);
    ASSERT_TRUE(rgb && buffer && nonLocal);
    const size_t escapes = kqg_emu_escape_count();
    D3DDDIARG_LOCK args{};

    args.pSurfData = &args;
    ASSERT_EQ(lock(rgb, 0, D3DDDI_LOCK_PITCH_ONLY, &args), 0);
    EXPECT_EQ(args.Pitch, rgb->resource.subresources[0].pitch);
    EXPECT_EQ(args.pSurfData, nullptr) << "no address";

    args = {};
    args.hResource = buffer;
    args.Flags = D3DDDI_LOCK_READONLY | D3DDDI_LOCK_RANGEVALID;
    args.Offset = 100;
    ASSERT_EQ(device()->Lock(&args), 0);
    EXPECT_EQ(args.pSurfData, memory.data() + 100);
    EXPECT_EQ(unlock(buffer, 0), 0);
    EXPECT_EQ(kqg_emu_escape_count(), escapes) << "no kernel call";

    for (D3D9DRV_RESOURCE *r : {rgb, nonLocal}) {
        ASSERT_EQ(lock(r, 0, D3DDDI_LOCK_GPU_ADDRESS, &args), 0);
        const uint32_t address = r->resource.allocations[0].kernelWord;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(args.pSurfData),
                  address + r->resource.subresources[0].slices[0].offset);
        EXPECT_EQ((args.Flags & D3DDDI_LOCK_NOT_POOL2) != 0, r->resource.pool != MM_POOL_LOCAL);
    }
    EXPECT_NE(nonLocal->resource.pool, static_cast<uint32_t>(MM_POOL_LOCAL));
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
}

// Without a source, present still submits, hands back only the destination's allocation
// and counts the frame.
TEST_F(BltLockPresentTest, PresentWithoutASourceFlushesAndCountsTheFrame)
{
    D3D9DRV_RESOURCE *target = create(kX8R8G8B8, kRenderTarget, 64, 32);
    D3D9DRV_RESOURCE *source = create(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_TRUE(target && source);
    ASSERT_NE(device()->statistics, nullptr);
    const uint32_t presented = device()->statistics->presentedPictures;
    const size_t first = kqg_emu_submission_count();
    D3DDRVARG_PRESENT present{nullptr, 0, target, nullptr, nullptr};
    EXPECT_EQ(device()->Present(&present), 0);
    EXPECT_EQ(kqg_emu_submission_count(), first + 1);
    EXPECT_EQ(present.pSrcAllocation, nullptr);
    EXPECT_EQ(present.pDstAllocation, mmSvcAllocation(&target->resource.allocations[0]));
    EXPECT_EQ(device()->statistics->presentedPictures, presented + 1);

    D3DDRVARG_PRESENT withSource{source, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(device()->Present(&withSource), 0);
    EXPECT_EQ(withSource.pSrcAllocation, mmSvcAllocation(&source->resource.allocations[0]));
    EXPECT_EQ(withSource.pDstAllocation, nullptr);

    kqg_emu_fail_escape(10, 0xC000000D, 1);
    EXPECT_LT(device()->Present(&present), 0) << "a submission the kernel refused";
    EXPECT_EQ(device()->statistics->presentedPictures, presented + 3);
}

// A system-memory source is presented from its shadow in video memory.
TEST_F(BltLockPresentTest, ASystemMemorySourceIsPresentedFromItsShadow)
{
    std::vector<uint8_t> memory(64 * 4 * 32);
    D3D9DRV_RESOURCE *source = create(kX8R8G8B8, 0, 64, 32, 1, false, D3DDDIPOOL_SYSTEMMEM,
                                      memory.data(), 64 * 4);
    ASSERT_NE(source, nullptr);
    D3DDRVARG_PRESENT present{source, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(device()->Present(&present), 0);
    const RM_RESOURCE_EXC *shadow = source->resource.shadow;
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(present.pSrcAllocation, mmSvcAllocation(&shadow->allocations[0]));
}

TEST(OverlapTest, RectanglesThatOverlapOrTouch)
{
    const struct {
        RECT a, b;
        bool overlap;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 15, 15}, true},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, true},  // touching at the right edge
        {{0, 0, 10, 10}, {0, 10, 10, 20}, true},  // touching at the bottom
        {{0, 0, 10, 10}, {11, 0, 20, 10}, false},
        {{0, 0, 10, 10}, {0, 11, 10, 20}, false},
        {{2, 2, 4, 4}, {0, 0, 10, 10}, true},  // inside
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bSrcDstOverlap(&c.a, &c.b) != 0, c.overlap)
            << c.a.left << "," << c.a.top << " " << c.b.left << "," << c.b.top;
        EXPECT_EQ(bSrcDstOverlap(&c.b, &c.a) != 0, c.overlap) << "either order";
    }
}

}  // namespace
}  // namespace devtest
