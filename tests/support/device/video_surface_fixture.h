// A created chip device with the surfaces a test makes, destroyed with the test; the
// initial state is submitted before the test begins, so the submissions a test reads are
// its own.
#pragma once

#include <vector>

#include "support/device/chip_device_fixture.h"
#include "support/device/resource_description.h"

namespace devtest {

class VideoSurfaceTest : public CreatedDeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A surface of the DDI format: `tiled` asks for the tiled layout of a video surface;
    // `sysMem` makes a system-memory surface over the caller's memory. Its record.
    D3D9DRV_RESOURCE *create(uint32_t format, uint32_t flags, uint32_t width, uint32_t height,
                             uint32_t count = 1, bool tiled = false,
                             _D3DDDI_POOL pool = D3DDDIPOOL_LOCALVIDMEM,
                             const void *sysMem = nullptr, uint32_t sysMemPitch = 0);
    RM_RESOURCE_EXC *surface(uint32_t format, uint32_t flags, uint32_t width, uint32_t height,
                             uint32_t count = 1, bool tiled = false,
                             _D3DDDI_POOL pool = D3DDDIPOOL_LOCALVIDMEM)
    {
        D3D9DRV_RESOURCE *record = create(format, flags, width, height, count, tiled, pool);
        return record ? &record->resource : nullptr;
    }
    // Destroys a surface before the test ends.
    void destroy(D3D9DRV_RESOURCE *record);

    // The submissions since the set-up, or since a count of submissions.
    std::vector<Submission> submittedSince(size_t first) const;
    std::vector<Submission> submitted() const { return submittedSince(first_); }

    size_t first_ = 0;

private:
    std::vector<D3D9DRV_RESOURCE *> records_;
};

}  // namespace devtest
