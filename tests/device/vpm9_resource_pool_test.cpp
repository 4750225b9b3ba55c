// The temporary surface pool over the emulated kernel: first fit with the lowest slot
// winning, releases by flag, creations that fail, full kinds and destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/vpm9_resource_pool.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "support/device/chip_device_fixture.h"

namespace devtest {
namespace {

constexpr uint32_t kKernelOutOfMemory = 0xc0000017;

class ResourcePoolTest : public CreatedDeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreatedDeviceTest::SetUp());
        if (IsSkipped())
            return;
        allocationsBefore_ = kqg_emu_allocation_count();
        ASSERT_EQ(pool_.InitResourcePool(server(), 320, 240), 0u);
    }

    void TearDown() override
    {
        if (pool_.server)
            pool_.Destroy();
        EXPECT_EQ(kqg_emu_allocation_count(), allocationsBefore_) << "the pool left allocations";
        CreatedDeviceTest::TearDown();
    }

    std::vector<unsigned char> bytes() const
    {
        const auto *p = reinterpret_cast<const unsigned char *>(&pool_);
        return {p, p + sizeof(pool_)};
    }

    DUZ2VideoProcResourcePool_exc pool_{};
    size_t allocationsBefore_ = 0;
};

// Each kind makes its surface with its format, flag bytes and size; the creator's mark is
// set on all of them.
TEST_F(ResourcePoolTest, EachKindMakesItsOwnSurface)
{
    struct Made {
        const char *name;
        RM_RESOURCE_EXC *surface;
        Hw_Surf_Format format;
        uint8_t byte5;
        uint32_t count, width, height;
    };
    const Made cases[] = {
        {"NV12", pool_.NewNV12TResource(2), 120, 16, 2, 320, 240},
        {"YUY2 source", pool_.NewYUY2SrcSizeResource(1), 69, 0, 1, 320, 240},
        {"XRGB", pool_.NewXRGBSrcSizeResource(3), 81, 0, 3, 320, 240},
        {"YUY2 given size", pool_.NewYUY2DstSizeResource(1, 64, 48), 99, 0, 1, 64, 48},
        {"NV12 tiled", pool_.NewNV12TDstSizeResource(1, 128, 64), 120, 16, 1, 128, 64},
    };
    const VPM9_POOL_KIND_EXC *kinds[] = {&pool_.nv12TSurfaces, &pool_.yuy2SrcSurfaces,
                                         &pool_.xrgbSrcSurfaces, &pool_.yuy2DstSurfaces,
                                         &pool_.nv12TDstSurfaces};
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Made &c = cases[k];
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.surface, nullptr);
        EXPECT_EQ(kinds[k]->surfaces[0], c.surface);
        EXPECT_EQ(kinds[k]->inUse[0], 1u);
        EXPECT_EQ(c.surface->format, c.format);
        EXPECT_EQ(c.surface->flags.bytes[2] & RM_FLAG2_VIDEO_SURFACE, 1);
        EXPECT_EQ(c.surface->flags.bytes[5] & RM_FLAG5_DECODE_TARGET, c.byte5);
        EXPECT_EQ(c.surface->flags.bytes[9] & 0x40, 0x40);
        EXPECT_EQ(c.surface->subresourceCount, c.count);
        EXPECT_EQ(c.surface->width, c.width);
        EXPECT_EQ(c.surface->height, c.height);
    }
}

// Two requests give slots 0 and 1; after a release the lowest free slot that fits wins,
// and a surface with fewer subresources than asked for is passed over.
TEST_F(ResourcePoolTest, TheLowestFreeSlotThatFitsWins)
{
    RM_RESOURCE_EXC *first = pool_.NewNV12TResource(1);
    RM_RESOURCE_EXC *second = pool_.NewNV12TResource(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(pool_.nv12TSurfaces.surfaces[1], second);

    pool_.FreeResource(first);
    EXPECT_EQ(pool_.nv12TSurfaces.inUse[0], 0u);
    EXPECT_EQ(pool_.NewNV12TResource(1), first);

    pool_.FreeResource(first);
    pool_.FreeResource(second);
    RM_RESOURCE_EXC *larger = pool_.NewNV12TResource(2);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(pool_.nv12TSurfaces.surfaces[2], larger) << "one subresource is too few";
    EXPECT_EQ(pool_.nv12TSurfaces.inUse[0], 0u);
    EXPECT_EQ(pool_.nv12TSurfaces.inUse[1], 0u);
}

// A given-size kind takes a released larger surface as readily as an exact one, and makes
// a new one when the free ones are too small in either direction.
TEST_F(ResourcePoolTest, AGivenSizeKindTakesALargerFreeSurface)
{
    RM_RESOURCE_EXC *large = pool_.NewYUY2DstSizeResource(1, 1920, 1080);
    ASSERT_NE(large, nullptr);
    pool_.FreeResource(large);
    EXPECT_EQ(pool_.NewYUY2DstSizeResource(1, 720, 480), large);

    RM_RESOURCE_EXC *wide = pool_.NewNV12TDstSizeResource(1, 256, 32);
    ASSERT_NE(wide, nullptr);
    pool_.FreeResource(wide);
    RM_RESOURCE_EXC *tall = pool_.NewNV12TDstSizeResource(1, 128, 64);
    ASSERT_NE(tall, nullptr);
    EXPECT_NE(tall, wide) << "256 x 32 is too low for 128 x 64";
    EXPECT_EQ(pool_.nv12TDstSurfaces.surfaces[1], tall);
}

// A creation the kernel refuses leaves its slot empty and no allocation behind; the next
// request fills that slot even when a later slot holds a free surface that is too small.
TEST_F(ResourcePoolTest, AFailedCreationLeavesTheSlotEmpty)
{
    const size_t allocations = kqg_emu_allocation_count();
    kqg_emu_fail_escape(6, kKernelOutOfMemory, 1);
    EXPECT_EQ(pool_.NewNV12TResource(1), nullptr);
    EXPECT_EQ(pool_.nv12TSurfaces.surfaces[0], nullptr);
    EXPECT_EQ(pool_.nv12TSurfaces.inUse[0], 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);

    RM_RESOURCE_EXC *small = pool_.NewYUY2DstSizeResource(1, 64, 64);
    ASSERT_NE(small, nullptr);
    // Slot 0 empty, slot 1 free and too small: as after a failure at slot 0.
    pool_.yuy2DstSurfaces.surfaces[1] = small;
    pool_.yuy2DstSurfaces.surfaces[0] = nullptr;
    pool_.yuy2DstSurfaces.inUse[0] = 0;
    pool_.yuy2DstSurfaces.inUse[1] = 0;
    RM_RESOURCE_EXC *made = pool_.NewYUY2DstSizeResource(1, 128, 128);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, small);
    EXPECT_EQ(pool_.yuy2DstSurfaces.surfaces[0], made);
    EXPECT_EQ(pool_.yuy2DstSurfaces.inUse[1], 0u);

    RM_RESOURCE_EXC *filled = pool_.NewNV12TResource(1);
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(pool_.nv12TSurfaces.surfaces[0], filled);
}

// A release of null, of a surface the pool does not hold or of one already free changes
// nothing.
TEST_F(ResourcePoolTest, ReleasingWhatThePoolDoesNotHoldChangesNothing)
{
    ASSERT_NE(pool_.NewXRGBSrcSizeResource(1), nullptr);
    RM_RESOURCE_EXC *released = pool_.NewNV12TResource(1);
    ASSERT_NE(released, nullptr);
    pool_.FreeResource(released);
    RM_RESOURCE_EXC *foreign = nullptr;
    VPM9_CREATERESOURCE_ARG_EXC request{};
    request.format = 120;
    request.surfaceCount = 1;
    request.width = 64;
    request.height = 64;
    request.result = &foreign;
    ASSERT_EQ(vpmi9_CreateTempResource_exc(server(), &request), 0u);

    const std::vector<unsigned char> before = bytes();
    for (RM_RESOURCE_EXC *surface : {static_cast<RM_RESOURCE_EXC *>(nullptr), foreign, released}) {
        pool_.FreeResource(surface);
        EXPECT_EQ(bytes(), before);
    }
    rmDestroyResource_exc(server(), foreign);
    osFreeMem(foreign);
}

// Eight surfaces in use, or eight free ones all too small, fill a kind: the request
// answers null and makes nothing.
TEST_F(ResourcePoolTest, AFullKindAnswersNull)
{
    for (uint32_t slot = 0; slot < VPM9_POOL_SLOTS; ++slot) {
        ASSERT_NE(pool_.NewNV12TResource(1), nullptr);
        ASSERT_NE(pool_.NewYUY2DstSizeResource(1, 32, 32), nullptr);
    }
    for (RM_RESOURCE_EXC *surface : pool_.yuy2DstSurfaces.surfaces)
        pool_.FreeResource(surface);
    const size_t allocations = kqg_emu_allocation_count();
    EXPECT_EQ(pool_.NewNV12TResource(1), nullptr) << "all in use";
    EXPECT_EQ(pool_.NewYUY2DstSizeResource(1, 64, 32), nullptr) << "all too small";
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
}

// Destruction releases every surface's allocation and empties the slots; the size stays
// for the next requests.
TEST_F(ResourcePoolTest, DestroyReleasesEverySurfaceAndKeepsTheSize)
{
    ASSERT_NE(pool_.NewNV12TResource(1), nullptr);
    ASSERT_NE(pool_.NewYUY2SrcSizeResource(1), nullptr);
    ASSERT_NE(pool_.NewNV12TDstSizeResource(1, 64, 64), nullptr);
    EXPECT_GT(kqg_emu_allocation_count(), allocationsBefore_);
    pool_.Destroy();
    EXPECT_EQ(kqg_emu_allocation_count(), allocationsBefore_);
    EXPECT_EQ(pool_.nv12TSurfaces.surfaces[0], nullptr);
    EXPECT_EQ(pool_.nv12TSurfaces.inUse[0], 0u);
    EXPECT_EQ(pool_.width, 320u);
    EXPECT_EQ(pool_.height, 240u);
    RM_RESOURCE_EXC *again = pool_.NewXRGBSrcSizeResource(1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->width, 320u);
}

}  // namespace
}  // namespace devtest
