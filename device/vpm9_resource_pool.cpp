/*
 * Builds driver-owned video surfaces and recycles them for video processing. Creation goes through
 * vpmi9_CreateTempResource_exc, which puts the record in its own memory block and registers it
 * with the resource manager. vpmiMakeVideoSurface hands such a surface straight to its caller,
 * while the pool's New methods build a request and let NewResource reuse a free surface or make
 * one. InitResourcePool must run first, since creation uses the server and size it stores.
 * FreeResource makes a surface reusable, and its memory goes back only in Destroy.
 */
#include "device/vpm9_resource_pool.h"

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr uint32_t kDefaultKind = MM_POOL_LOCAL;
// The high bit makes this negative as an int32_t, which is how NewResource and
// vpmiMakeVideoSurface recognise a failure.
constexpr uint32_t kOutOfMemory = 0x80000002;

}  // namespace

uint32_t vpmi9_CreateTempResource_exc(DUZ2Server_exc *pServer, VPM9_CREATERESOURCE_ARG_EXC *pArg)
{
    // Set before the flags are copied, so that the size calculation and the record see the same
    // flags.
    pArg->rmFlags.bytes[VPM9_TEMP_FLAG_BYTE] |= VPM9_TEMP_FLAG;
    RMARG_CALC_EXC size{};
    size.flags = pArg->rmFlags;
    size.count = pArg->surfaceCount;
    size.depth = 1;
    size.dimension = RM_DIMENSION_SURFACE;
    size.format = pArg->format;
    const uint32_t bytes = rmCalcPrivateResourceSize_exc(pServer, &size);
    void *memory = nullptr;
    if (bytes == 0 || osAllocMem(bytes, OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return kOutOfMemory;
    auto *resource = static_cast<RM_RESOURCE_EXC *>(memory);
    resource->pool = pArg->resourceKind ? pArg->resourceKind : kDefaultKind;
    resource->dimension = RM_DIMENSION_SURFACE;
    resource->width = pArg->width;
    resource->height = pArg->height;
    resource->depth = 1;
    resource->mipLevels = 1;
    // With a single mip level the subresources equal the slices: 4 slices give 4 x 1 = 4.
    resource->arraySize = resource->subresourceCount = pArg->surfaceCount;
    resource->flags = pArg->rmFlags;
    resource->format = pArg->format;
    RMARG_CREATERESOURCE_EXC create{};
    create.resource = resource;
    const int status = rmCreateResource_exc(pServer, &create);
    if (status < 0) {
        // The manager's private data lies in the same block as the record, so the manager must let
        // go of it before the block is freed.
        rmDestroyResource_exc(pServer, resource);
        osFreeMem(resource);
        return static_cast<uint32_t>(status);
    }
    *pArg->result = resource;
    return static_cast<uint32_t>(status);
}

namespace {

// Formats of the pool's kinds besides NV12 (120) and YUY2 (99).
constexpr Hw_Surf_Format kFormatYUY2Source = 69;
constexpr Hw_Surf_Format kFormatXRGB = 81;

VPM9_CREATERESOURCE_ARG_EXC PoolRequest(Hw_Surf_Format format, uint32_t n, uint32_t w, uint32_t h,
                                        bool nv12)
{
    VPM9_CREATERESOURCE_ARG_EXC request{};
    request.format = format;
    request.rmFlags.bytes[2] = RM_FLAG2_VIDEO_SURFACE;
    if (nv12)
        request.rmFlags.bytes[5] = RM_FLAG5_DECODE_TARGET;
    request.surfaceCount = n;
    request.width = w;
    request.height = h;
    return request;
}

}  // namespace

// Empties the slots without destroying what they hold, so call Destroy first on a pool that has
// surfaces.
uint32_t DUZ2VideoProcResourcePool_exc::InitResourcePool(DUZ2Server_exc *pServer, uint32_t w,
                                                         uint32_t h)
{
    *this = DUZ2VideoProcResourcePool_exc{};
    server = pServer;
    width = w;
    height = h;
    return 0;
}

// First fit, lowest slot wins; a surface is made only when none fits and a slot is empty.
RM_RESOURCE_EXC *DUZ2VideoProcResourcePool_exc::NewResource(VPM9_POOL_KIND_EXC &kind,
                                                            VPM9_CREATERESOURCE_ARG_EXC &request,
                                                            bool sizeMatters)
{
    int empty = -1;
    for (uint32_t slot = 0; slot < VPM9_POOL_SLOTS; ++slot) {
        RM_RESOURCE_EXC *surface = kind.surfaces[slot];
        if (!surface) {
            if (empty < 0)
                empty = static_cast<int>(slot);
            continue;
        }
        // A larger surface is accepted: a free 1920x1080 one with 3 subresources serves a request
        // for 2 at 720x480. Width and height are compared separately, so it does not serve
        // 1080x1920. Kinds that skip the size test rely on the pool's width and height staying
        // unchanged while their surfaces live.
        const bool fits = surface->subresourceCount >= request.surfaceCount &&
                          (!sizeMatters ||
                           (surface->width >= request.width && surface->height >= request.height));
        if (!kind.inUse[slot] && fits) {
            kind.inUse[slot] = 1;
            return surface;
        }
    }
    // No surface is replaced to make room: with eight free 720x480 surfaces, a request for
    // 1280x720 gets null.
    if (empty < 0)
        return nullptr;
    RM_RESOURCE_EXC *made = nullptr;
    request.result = &made;
    if (static_cast<int32_t>(vpmi9_CreateTempResource_exc(server, &request)) < 0)
        return nullptr;
    // The slot is filled only after success, so a failed creation leaves it empty for a later
    // request.
    kind.surfaces[empty] = made;
    kind.inUse[empty] = 1;
    return made;
}

RM_RESOURCE_EXC *DUZ2VideoProcResourcePool_exc::NewNV12TResource(uint32_t n)
{
    VPM9_CREATERESOURCE_ARG_EXC request = PoolRequest(HW_FORMAT_NV12, n, width, height, true);
    return NewResource(nv12TSurfaces, request, false);
}

RM_RESOURCE_EXC *DUZ2VideoProcResourcePool_exc::NewYUY2SrcSizeResource(uint32_t n)
{
    VPM9_CREATERESOURCE_ARG_EXC request = PoolRequest(kFormatYUY2Source, n, width, height, false);
    return NewResource(yuy2SrcSurfaces, request, false);
}

RM_RESOURCE_EXC *DUZ2VideoProcResourcePool_exc::NewXRGBSrcSizeResource(uint32_t n)
{
    VPM9_CREATERESOURCE_ARG_EXC request = PoolRequest(kFormatXRGB, n, width, height, false);
    return NewResource(xrgbSrcSurfaces, request, false);
}

RM_RESOURCE_EXC *DUZ2VideoProcResourcePool_exc::NewYUY2DstSizeResource(uint32_t n, uint32_t w,
                                                                     uint32_t h)
{
    VPM9_CREATERESOURCE_ARG_EXC request = PoolRequest(HW_FORMAT_YUY2, n, w, h, false);
    return NewResource(yuy2DstSurfaces, request, true);
}

RM_RESOURCE_EXC *DUZ2VideoProcResourcePool_exc::NewNV12TDstSizeResource(uint32_t n, uint32_t w,
                                                                      uint32_t h)
{
    VPM9_CREATERESOURCE_ARG_EXC request = PoolRequest(HW_FORMAT_NV12, n, w, h, true);
    request.rmFlags.bytes[0] = RM_FLAG0_SLICE_MAJOR;
    return NewResource(nv12TDstSurfaces, request, true);
}

// A kind left out of this list would have its surfaces ignored by FreeResource and kept by
// Destroy.
std::array<VPM9_POOL_KIND_EXC *, 5> DUZ2VideoProcResourcePool_exc::ReleaseOrder()
{
    return {&yuy2DstSurfaces, &yuy2SrcSurfaces, &xrgbSrcSurfaces, &nv12TSurfaces,
            &nv12TDstSurfaces};
}

// Call it once for each surface taken. A second call after the surface was handed out again would
// mark it free under its new user.
void DUZ2VideoProcResourcePool_exc::FreeResource(RM_RESOURCE_EXC *pResource)
{
    if (!pResource)
        return;
    for (uint32_t slot = 0; slot < VPM9_POOL_SLOTS; ++slot) {
        for (VPM9_POOL_KIND_EXC *kind : ReleaseOrder()) {
            if (kind->surfaces[slot] == pResource) {
                kind->inUse[slot] = 0;
                return;
            }
        }
    }
}

// Ignores the in-use flags, so no caller may still hold a pool surface. Emptied slots make a
// second call harmless, and the pool can make surfaces again with the stored server and size.
void DUZ2VideoProcResourcePool_exc::Destroy()
{
    for (uint32_t slot = 0; slot < VPM9_POOL_SLOTS; ++slot) {
        for (VPM9_POOL_KIND_EXC *kind : ReleaseOrder()) {
            RM_RESOURCE_EXC *&surface = kind->surfaces[slot];
            if (!surface)
                continue;
            rmDestroyResource_exc(server, surface);
            osFreeMem(surface);
            surface = nullptr;
            kind->inUse[slot] = 0;
        }
    }
}

// Any surface already in the reference is overwritten, not freed, so the caller must release it
// first. Non-negative statuses are all returned as 0, and the kind left at 0 selects the default
// pool.
uint32_t vpmiMakeVideoSurface(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *&surface, Hw_Surf_Format format,
                              uint32_t count, uint32_t width, uint32_t height, uint8_t byte5)
{
    VPM9_CREATERESOURCE_ARG_EXC request{};
    request.format = format;
    request.rmFlags.bytes[2] = RM_FLAG2_VIDEO_SURFACE;
    request.rmFlags.bytes[5] = byte5;
    request.surfaceCount = count;
    request.width = width;
    request.height = height;
    request.result = &surface;
    const uint32_t status = vpmi9_CreateTempResource_exc(pServer, &request);
    if (static_cast<int32_t>(status) < 0) {
        surface = nullptr;
        return status;
    }
    return 0;
}
