// Resource manager: the flag buffers' status and fast and automatic clears, and the clears
// of views.
#pragma once

#include <cstdint>

#include "core/rm_utility_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct RM_RENDERTARGET_VIEW_EXC;
struct RM_DEPTHSTENCIL_VIEW_EXC;

// Puts a new flag buffer into the state of an uncleared resource. Not supported yet:
// 0x80000001, so the creation of a resource with a flag buffer fails and is destroyed
// again, and no tile status is ever read from a flag buffer that was never set up.
KQG_EXPORT int rmiInitFlagBuf_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);

// Bits of a clear request's flags.
constexpr uint8_t RM_CLEAR_DEPTH = 1u << 1;
constexpr uint8_t RM_CLEAR_STENCIL = 1u << 2;
constexpr uint8_t RM_CLEAR_WHOLE_VIEW = 1u << 6;

// A clear request.
typedef struct RMARG_CLEAR_EXC {
    RM_RENDERTARGET_VIEW_EXC *rtView;  // also a buffer's unordered-access view
    RM_DEPTHSTENCIL_VIEW_EXC *dsView;
    uint32_t left;
    uint32_t top;
    uint32_t right;   // exclusive
    uint32_t bottom;  // exclusive
    uint8_t flags;    // RM_CLEAR_*
    uint8_t status;   // written by the clears
    uint32_t colorWriteMask;
    uint32_t color[4];
    uint32_t depth;  // a float, or the stored depth word with flags bit 5
    uint8_t stencilWriteMask;
    uint8_t stencil;
    uint32_t slot;
} RMARG_CLEAR_EXC;

// Clears a depth/stencil view. Not supported yet: 0x80000001, nothing cleared.
KQG_EXPORT int rmClearDsView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);
// The float of a stored depth word under a depth/stencil format code; *pOut is not
// written for a code without depth. Not supported yet: never written.
KQG_EXPORT void rmiConvertFromFormattedZ_exc(DEPTH_STENCIL_FORMAT code, float *pOut,
                                             uint32_t value);
