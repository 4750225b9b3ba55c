// What the video-process device's two frame operations (the extension-execute render and
// the DXVA blit) share: pictures as resource and subresource, rectangle arithmetic, the
// pool surfaces a frame takes, the plain VPP blit, and the set-up of a device's frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/d3d9drv.h"
#include "device/vpm9_blt.h"

namespace vpmi {

struct Picture {
    RM_RESOURCE_EXC *resource;
    uint32_t sub;
};

inline RM_RESOURCE_EXC *resourceOf(void *handle)
{
    return handle ? &d3d9drvResource(handle)->resource : nullptr;
}

// A sample's picture, or false for a sample without resource or beyond it.
inline bool pictureOf(const DXVADDI_VIDEOSAMPLE *sample, Picture *picture)
{
    if (!sample)
        return false;
    picture->resource = resourceOf(sample->SrcResource);
    picture->sub = sample->SrcSubResourceIndex;
    return picture->resource && picture->sub < picture->resource->subresourceCount;
}

inline bool isDecodeTarget(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 5, RM_FLAG5_DECODE_TARGET);
}

inline RECT clipped(const RECT &r, const RECT &bounds)
{
    return {std::max(r.left, bounds.left), std::max(r.top, bounds.top), std::min(r.right, bounds.right),
            std::min(r.bottom, bounds.bottom)};
}

inline bool covers(const RECT &inner, const RECT &outer)
{
    return inner.left <= outer.left && inner.top <= outer.top && inner.right >= outer.right &&
           inner.bottom >= outer.bottom;
}

inline bool isEmpty(const RECT &r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

inline MM_ALLOCATION_EXC *allocationOf(const Picture &p)
{
    return rmSubresourceAllocation(p.resource, p.sub);
}

// The surfaces a frame takes from the pool, given back whatever way it ends.
class PoolSurfaces {
public:
    explicit PoolSurfaces(DUZ2VideoProcResourcePool_exc &pool) : pool_(pool) {}
    ~PoolSurfaces()
    {
        for (RM_RESOURCE_EXC *r : taken_)
            pool_.FreeResource(r);
    }
    PoolSurfaces(const PoolSurfaces &) = delete;
    PoolSurfaces &operator=(const PoolSurfaces &) = delete;

    RM_RESOURCE_EXC *TakeNV12() { return keep(pool_.NewNV12TResource(1)); }
    // A YUY2 surface of the pool's size.
    RM_RESOURCE_EXC *TakeYUY2() { return keep(pool_.NewYUY2SrcSizeResource(1)); }
    // A YUY2 surface of at least the given size.
    RM_RESOURCE_EXC *TakeYUY2(uint32_t width, uint32_t height)
    {
        return keep(pool_.NewYUY2DstSizeResource(1, width, height));
    }

private:
    RM_RESOURCE_EXC *keep(RM_RESOURCE_EXC *r)
    {
        if (r)
            taken_.push_back(r);
        return r;
    }

    DUZ2VideoProcResourcePool_exc &pool_;
    std::vector<RM_RESOURCE_EXC *> taken_;
};

inline uint32_t vppBlit(DUZ2Server_exc *server, const Picture &src, const RECT &srcRect, const Picture &dst,
                        const RECT &dstRect, uint32_t cscTableReady, uint32_t cscMode)
{
    VPM9_BLT_ARG_EXC blt{};
    blt.src = src.resource;
    blt.srcSub = src.sub;
    blt.dst = dst.resource;
    blt.dstSub = dst.sub;
    blt.srcRect = srcRect;
    blt.dstRect = dstRect;
    blt.cscTableReady = cscTableReady;
    blt.cscMode = cscMode;
    return vpmiDeviceStatus(vpm9_Blt_exc(server, &blt));
}

// The first frame of a device sets the engine up; a decode-target source of another size
// resizes the pool; a colour-enhancement source reads the feature's parameters.
void prepareFrame(DUZ2VideoProcess9_exc &d, const RM_RESOURCE_EXC *src);

// Marks the render target's picture as one not to show.
void skipDisplay(DUZ2VideoProcess9_exc &d);

}  // namespace vpmi
