// Resource manager: blits between resources, and the copies between a resource and its
// shadow.
#pragma once

#include <cstdint>

#include "core/rm_utility_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// A box of elements; right, bottom and back are exclusive. A top below the bottom flips
// the box vertically.
typedef struct DUZ2_BOX {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    int32_t front;
    int32_t back;
} DUZ2_BOX;

// Blit flag byte 0, bit 0: the formats may differ; the copy reinterprets the data.
constexpr uint8_t RM_BLT0_REINTERPRET = 1u << 0;

// A blit request: `count` subresources from srcSubresource on into dstSubresource on.
typedef struct RMARG_BLT_EXC {
    RM_RESOURCE_EXC *src;
    RM_RESOURCE_EXC *dst;
    uint32_t srcSubresource;
    uint32_t dstSubresource;
    uint32_t count;
    DUZ2_BOX srcBox;
    DUZ2_BOX dstBox;
    uint32_t filter;    // 1: point sampling
    uint32_t colorKey;  // source colour key
    uint8_t bltFlags[4];
    Hw_Surf_Format srcFormat;  // with which the 3D engine samples and renders
    Hw_Surf_Format dstFormat;
    uint32_t srcSlice;
    uint32_t dstSlice;
    float procAmp[4];
    uint16_t fieldSelect;
} RMARG_BLT_EXC;

// Copies a subresource between a resource and its shadow. Not supported yet: 0x80000001,
// nothing copied.
KQG_EXPORT int rmiSyncShadowWithMasterResource_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
