// The driver's own video surfaces: intermediate, history, read-back and companion
// surfaces of the video devices, made as standalone resource records (the record and the
// resource manager's private data in one block, destroyed with rmDestroyResource_exc and
// freed with osFreeMem).
#pragma once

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
