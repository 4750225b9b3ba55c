/*
 * Gives each test a drained device and tracks the surfaces it makes. SetUp flushes what creating
 * the device left pending and notes the submission count in first_, create puts each record in
 * records_, and destroy takes one out again. TearDown destroys what is left while the device still
 * exists, then hands over to the base class.
 */
#include "support/device/video_surface_fixture.h"

#include <algorithm>

namespace devtest {

void VideoSurfaceTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(CreatedDeviceTest::SetUp());
    // ASSERT_NO_FATAL_FAILURE lets a skip pass, so a skipped base set-up must be caught here
    // before the device is used.
    if (IsSkipped())
        return;
    ASSERT_EQ(device()->Flush(), 0);
    first_ = kqg_emu_submission_count();
}

void VideoSurfaceTest::TearDown()
{
    for (D3D9DRV_RESOURCE *record : records_)
        EXPECT_EQ(device()->DestroyResource(record), 0);
    records_.clear();
    CreatedDeviceTest::TearDown();
}

D3D9DRV_RESOURCE *VideoSurfaceTest::create(uint32_t format, uint32_t flags, uint32_t width,
                                           uint32_t height, uint32_t count, bool tiled,
                                           _D3DDDI_POOL pool, const void *sysMem,
                                           uint32_t sysMemPitch)
{
    Description d(format, flags, width, height, count, pool);
    d.surface.pSysMem = sysMem;
    d.surface.SysMemPitch = sysMemPitch;
    d.deviceFlags = tiled ? D3D9DRV_CREATE_TILED : 0;
    D3D9DRV_RESOURCE *record = createResource(device(), d);
    if (record)
        records_.push_back(record);
    return record;
}

void VideoSurfaceTest::destroy(D3D9DRV_RESOURCE *record)
{
    // Forgotten first, so that TearDown does not destroy the record a second time.
    records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
    EXPECT_EQ(device()->DestroyResource(record), 0);
}

std::vector<Submission> VideoSurfaceTest::submittedSince(size_t first) const
{
    return kqgtest::submissionsSince(first);
}

}  // namespace devtest
