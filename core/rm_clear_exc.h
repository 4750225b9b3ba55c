// Resource manager: the flag buffers' status and fast and automatic clears, and the clears
// of views.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct RM_RENDERTARGET_VIEW_EXC;
struct RM_DEPTHSTENCIL_VIEW_EXC;

// Puts a new flag buffer into the state of an uncleared resource. Not supported yet:
// 0x80000001, so the creation of a resource with a flag buffer fails and is destroyed
// again, and no tile status is ever read from a flag buffer that was never set up.
KQG_EXPORT int rmiInitFlagBuf_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);

// A clear request.
typedef struct RMARG_CLEAR_EXC {
    RM_RENDERTARGET_VIEW_EXC *rtView;  // also a buffer's unordered-access view
    RM_DEPTHSTENCIL_VIEW_EXC *dsView;
    uint32_t left;
    uint32_t top;
    uint32_t right;   // exclusive
    uint32_t bottom;  // exclusive
    uint8_t flags;    // bit 1 depth, bit 2 stencil, bit 6 the whole view, ...
    uint8_t status;   // written by the clears
    uint32_t colorWriteMask;
    uint32_t color[4];
    uint32_t depth;  // a float, or the stored depth word with flags bit 5
    uint8_t stencilWriteMask;
    uint8_t stencilValue;
    uint32_t slot;
} RMARG_CLEAR_EXC;

// Clears a depth/stencil view. Not supported yet: 0x80000001, nothing cleared.
KQG_EXPORT int rmClearDsView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);
// The float of a stored depth word under a depth/stencil format code; *pOut is not
// written for a code without depth. Not supported yet: never written.
KQG_EXPORT void rmiConvertFromFormattedZ_exc(uint32_t code, float *pOut, uint32_t value);
