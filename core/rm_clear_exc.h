// Resource manager: flag buffers and clears. A flag buffer holds a 32-byte entry per 16 KB
// tile of its resource that tells the GPU whether the tile holds data, is compressed or
// is in the cleared state, in which the GPU reads the slice's clear value instead of
// memory. Clearing a view by rewriting its flag entries is an auto (fast) clear; any
// other GPU clear draws a rectangle with the value in registers. This file holds the
// flag-buffer set-up, the bookkeeping of the slices' cleared state, the clears of
// depth/stencil, render-target and buffer views (on the GPU, the copy engine or the
// processor) and the conversions of depth values between float and the stored formats.
#pragma once

#include <cstdint>

#include "core/rm_utility_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct RM_VIEW_EXC;
struct RM_RENDERTARGET_VIEW_EXC;
struct RM_DEPTHSTENCIL_VIEW_EXC;
struct RM_SHADERRESOURCE_VIEW_EXC;

// Bits of a clear request's flags.
constexpr uint8_t RM_CLEAR_COLOR = 1u << 0;
constexpr uint8_t RM_CLEAR_DEPTH = 1u << 1;
constexpr uint8_t RM_CLEAR_STENCIL = 1u << 2;
constexpr uint8_t RM_CLEAR_ZL1 = 1u << 3;            // set by the depth/stencil clear
constexpr uint8_t RM_CLEAR_UNORDERED = 1u << 4;      // an unordered-access clear
constexpr uint8_t RM_CLEAR_FORMATTED_DEPTH = 1u << 5;  // the depth is the stored word
constexpr uint8_t RM_CLEAR_WHOLE_VIEW = 1u << 6;
constexpr uint8_t RM_CLEAR_COLOR_AUTO = 1u << 7;     // set by the render-target clear

// Bits of a clear request's status, written by the clears.
constexpr uint8_t RM_CLEARED_DEPTH_AUTO = 1u << 0;
constexpr uint8_t RM_CLEARED_STENCIL_AUTO = 1u << 1;
constexpr uint8_t RM_CLEARED_RT_UNIFORM = 1u << 2;  // already uniformly cleared before
constexpr uint8_t RM_CLEARED_DEPTH_UNIFORM = 1u << 3;
constexpr uint8_t RM_CLEARED_STENCIL_UNIFORM = 1u << 4;

// Kinds of target an auto clear is decided for.
constexpr uint32_t RM_AUTOCLEAR_RT = 1;
constexpr uint32_t RM_AUTOCLEAR_DEPTH = 2;
constexpr uint32_t RM_AUTOCLEAR_STENCIL = 4;

// A clear request.
typedef struct RMARG_CLEAR_EXC {
    RM_RENDERTARGET_VIEW_EXC *rtView;  // also a buffer's unordered-access view
    RM_DEPTHSTENCIL_VIEW_EXC *dsView;
    uint32_t left;  // the rectangle in pixels, right and bottom exclusive
    uint32_t top;
    uint32_t right;
    uint32_t bottom;
    uint8_t flags;   // RM_CLEAR_*
    uint8_t status;  // RM_CLEARED_*
    uint32_t colorWriteMask;  // bits 0-3
    uint32_t color[4];
    uint32_t depth;  // the bits of a float, or the stored word with RM_CLEAR_FORMATTED_DEPTH
    uint8_t stencilWriteMask;
    uint8_t stencil;
    uint32_t slot;  // render-target slot
} RMARG_CLEAR_EXC;

// The flag-buffer range an auto clear rewrites: per fill command `count` entries (the
// last command `lastCount`), `rows` commands, `rowSkip` bytes between them.
typedef struct RMARG_AUTOCLEARTRIGGER_EXC {
    uint32_t start;  // byte offset of the first entry in the slice's flag data
    uint32_t rowSkip;
    uint32_t count;
    uint32_t lastCount;
    uint32_t rows;
} RMARG_AUTOCLEARTRIGGER_EXC;

// The cleared state of the slices a shader-resource view reads.
typedef struct RM_SHADERRESOURCE_RANGE_INFO {
    uint32_t hasState;   // uniformly cleared, or compressed or packed slices
    uint32_t hasAux;     // packed slices (state bits 2-3)
    uint32_t uniform;    // every slice cleared with one value
    uint32_t isDefault;  // that value is the kind's default
    uint32_t partial;    // not uniform, but some slice cleared
    uint32_t clearValue[2];
} RM_SHADERRESOURCE_RANGE_INFO;

// Fill commands of a flag buffer: at most this many entries each.
constexpr uint32_t RM_FLAG_FILL_MAX = 4095;

// Gives every entry of the resource's new flag buffer its initial value: 0, or
// 0x80000008 when no command space was granted (nothing written).
KQG_EXPORT int rmiInitFlagBuf_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
// 1 when the request may be done as an auto clear of the kind, with the trigger filled;
// else 0.
KQG_EXPORT uint32_t rmiCanRtDsAutoClear_exc(DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC *pArg,
                                            uint32_t kind, RMARG_AUTOCLEARTRIGGER_EXC *pTrigger);
// Before a fast clear of the view: 1 when every slice is cleared with one value, 0 when
// none is or after slices in mixed states were resolved, 0x80000008 when no command space
// was granted.
KQG_EXPORT int rmiUpdateAutoClearStatusBeforeFastClear_exc(DUZ2Server_exc *pServer,
                                                           RM_VIEW_EXC *pView, uint32_t kind);
KQG_EXPORT void rmGetSrRangeInfo_exc(DUZ2Server_exc *pServer,
                                     const RM_SHADERRESOURCE_VIEW_EXC *pView,
                                     RM_SHADERRESOURCE_RANGE_INFO *pInfo);
// 1 when the view's range reads as uniformly cleared (value and default mark written);
// else 0, after resolving a resource that is only partly cleared.
KQG_EXPORT uint32_t rmCanSrAutoClear_exc(DUZ2Server_exc *pServer,
                                         const RM_SHADERRESOURCE_VIEW_EXC *pView,
                                         uint32_t *pClearValue, int *pIsDefault,
                                         uint32_t **ppCursor);
// Register writes that switch auto clear and compression of the bound targets: 0. The
// cursor is required.
KQG_EXPORT int rmUpdateDsFbStatus_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView,
                                      uint32_t unused, uint32_t *pStatusMask, uint32_t *pAuxMask,
                                      uint32_t **ppCursor);
KQG_EXPORT int rmUpdateRtFbStatus_exc(DUZ2Server_exc *pServer,
                                      RM_RENDERTARGET_VIEW_EXC *const *ppViews, uint32_t slotMask,
                                      uint32_t *pStatusMask, uint32_t *pAuxMask,
                                      uint32_t **ppCursor);

// The clears: 0, 0x80000008 when no command space was granted, or the status of the CPU
// clear or copy-engine fill they chose.
KQG_EXPORT int rmClearDsView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);
KQG_EXPORT int rmClearRtView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);
KQG_EXPORT int rmiClearBufferUaView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);
KQG_EXPORT int rmiCeUAVBufferClear_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);
// 0, or the failing status of the lock.
KQG_EXPORT int rmiCpuClearDsViews_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);
KQG_EXPORT int rmiCpuClearRtViews_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg);

// Depth values between float and the stored word of a depth/stencil format code: 16-bit
// depth sits in the upper 16 bits of a 24-bit word. Codes without depth write nothing.
KQG_EXPORT void rmiConvertToFormattedZ_exc(DEPTH_STENCIL_FORMAT code, uint32_t *pOut, float z);
KQG_EXPORT void rmiConvertFromFormattedZ_exc(DEPTH_STENCIL_FORMAT code, float *pOut,
                                             uint32_t value);
