// The driver's own video surfaces: intermediate, history, read-back and companion
// surfaces of the video devices, made as standalone resource records (the record and the
// resource manager's private data in one block, destroyed with rmDestroyResource_exc and
// freed with osFreeMem).
#pragma once

#include <array>
#include <cstdint>

#include "core/rm_resource_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;

// The temporary surfaces' mark: flag byte 9 bit 6.
constexpr uint32_t VPM9_TEMP_FLAG_BYTE = 9;
constexpr uint8_t VPM9_TEMP_FLAG = RM_FLAG9_FORCED_POOL;

// A surface to make: its format, the resource manager's flag bytes (byte 0 value 4 asks
// for the tiled layout), its subresources and size, and the resource kind (the pool word;
// 0 means 2).
typedef struct VPM9_CREATERESOURCE_ARG_EXC {
    Hw_Surf_Format format;
    RM_RESOURCE_FLAGS_EXC rmFlags;
    uint32_t surfaceCount;
    uint32_t width;
    uint32_t height;
    uint32_t resourceKind;
    RM_RESOURCE_EXC **result;
} VPM9_CREATERESOURCE_ARG_EXC;

// Makes a surface of one mip level and `surfaceCount` array slices into *result, marking
// the request's flags as a temporary surface's: 0 or the resource manager's non-negative
// status; 0x80000002 when the record's memory cannot be had; the manager's negative
// status, with nothing left behind.
KQG_EXPORT uint32_t vpmi9_CreateTempResource_exc(DUZ2Server_exc *pServer,
                                                 VPM9_CREATERESOURCE_ARG_EXC *pArg);

// A video surface of `count` subresources with flag byte 5 as given: 0 with the surface;
// the creation's failure with the surface null.
uint32_t vpmiMakeVideoSurface(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *&surface, Hw_Surf_Format format,
                              uint32_t count, uint32_t width, uint32_t height, uint8_t byte5);

// A video-process device's temporary surfaces: five kinds of eight slots. A slot is empty
// (null), free (a surface, flag 0) or in use (flag 1). A request takes the first free
// surface that is large enough or makes one in the first empty slot; a release only
// clears the flag; surfaces live until the pool is destroyed.
constexpr uint32_t VPM9_POOL_SLOTS = 8;

typedef struct VPM9_POOL_KIND_EXC {
    RM_RESOURCE_EXC *surfaces[VPM9_POOL_SLOTS];
    uint32_t inUse[VPM9_POOL_SLOTS];
} VPM9_POOL_KIND_EXC;

class KQG_EXPORT DUZ2VideoProcResourcePool_exc {
public:
    // Zeroes the pool and records the server and the size of the pool-sized kinds; 0.
    uint32_t InitResourcePool(DUZ2Server_exc *pServer, uint32_t w, uint32_t h);
    // A surface of the kind with at least n subresources (and, for the given-size kinds,
    // at least w x h) marked in use, or null when none is free and none can be made.
    RM_RESOURCE_EXC *NewNV12TResource(uint32_t n);
    RM_RESOURCE_EXC *NewYUY2SrcSizeResource(uint32_t n);
    RM_RESOURCE_EXC *NewXRGBSrcSizeResource(uint32_t n);
    RM_RESOURCE_EXC *NewYUY2DstSizeResource(uint32_t n, uint32_t w, uint32_t h);
    RM_RESOURCE_EXC *NewNV12TDstSizeResource(uint32_t n, uint32_t w, uint32_t h);
    // Marks the surface free; null and surfaces of no slot are ignored.
    void FreeResource(RM_RESOURCE_EXC *pResource);
    // Destroys every surface; the size stays.
    void Destroy();

    DUZ2Server_exc *server;
    uint32_t width;
    uint32_t height;
    VPM9_POOL_KIND_EXC nv12TSurfaces;
    VPM9_POOL_KIND_EXC yuy2SrcSurfaces;
    VPM9_POOL_KIND_EXC xrgbSrcSurfaces;
    VPM9_POOL_KIND_EXC yuy2DstSurfaces;
    VPM9_POOL_KIND_EXC nv12TDstSurfaces;

private:
    RM_RESOURCE_EXC *NewResource(VPM9_POOL_KIND_EXC &kind, VPM9_CREATERESOURCE_ARG_EXC &request,
                                 bool sizeMatters);
    // The kinds in the order releases and destruction visit them.
    std::array<VPM9_POOL_KIND_EXC *, 5> ReleaseOrder();
};
