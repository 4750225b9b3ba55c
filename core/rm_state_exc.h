// Resource manager: the GPU-side state of a resource as it changes hands between engines
// and pipeline bindings: the cache flushes, invalidations and engine-sync bookkeeping
// before another unit touches it, the pipeline bindings to emit again after its content
// changed, the compression marks of the slices a view covers, the register writes that
// bind it as a depth, stencil, ZL1, render or down-sample target, and the release of its
// memory ranges.
#pragma once

#include <cstdint>

#include "core/rm_utility_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct RM_RENDERTARGET_VIEW_EXC;
struct RM_DEPTHSTENCIL_VIEW_EXC;

// Use words of rmFlushInvalidateResource_exc: bits 0-29 the use code, bit 30 the first
// cache mask counts and the engine-sync bookkeeping may run, bit 31 the resource is about
// to be written (the second mask counts and shader reads are invalidated).
constexpr uint32_t RM_USE_CODE = 0x3fffffff;
constexpr uint32_t RM_USE_FIRST_MASK = 1u << 30;
constexpr uint32_t RM_USE_WRITTEN = 1u << 31;
constexpr uint32_t RM_USE_READ = RM_USE_FIRST_MASK;
constexpr uint32_t RM_USE_WRITE = RM_USE_FIRST_MASK | RM_USE_WRITTEN;

// Use codes; larger codes select nothing.
enum RM_USE_CODE_EXC : uint32_t {
    RM_USE_BY_RESOURCE = 0,  // chosen from the resource's bindings
    RM_USE_OUTPUT = 1,
    RM_USE_RENDER_TARGET = 2,
    RM_USE_UNORDERED_ACCESS = 3,
    RM_USE_DEPTH = 4,
    RM_USE_STENCIL = 5,
    RM_USE_ZL1 = 6,
    RM_USE_DEPTH_COMPANIONS = 7,
};

// Bits of a resource's fbBind word.
constexpr uint32_t RM_BIND_RT_SLOTS = 0xff;
constexpr uint32_t RM_BIND_DEPTH = 1u << 8;
constexpr uint32_t RM_BIND_STENCIL = 1u << 9;
constexpr uint32_t RM_BIND_PS_UAV_SHIFT = 12;
constexpr uint32_t RM_BIND_PS_UAV_SLOTS = 0xffu << RM_BIND_PS_UAV_SHIFT;

// Bits of the server's fbDirtyDs.
constexpr uint8_t RM_DIRTY_DEPTH = 1u << 1;
constexpr uint8_t RM_DIRTY_STENCIL = 1u << 2;

// The caller's descriptor words of the target registers; the emitters replace their
// format and layout fields.
typedef uint32_t Reg_Hw_Zv_Desc_Fmt;
typedef uint32_t Reg_Hw_Sv_Desc_Fmt;
typedef uint32_t Reg_Hw_Dv_Desc_Fmt;
typedef uint32_t Reg_Hw_Dv_Desc_Fmt_Ds;

// Emits the cache flushes and invalidations, engine waits and fences the resource's use
// requires before another unit reads or writes it, and marks it flushed. Resources in
// system memory and resources that no cache holds are left alone. Without a cursor it
// takes command space of its own (nothing happens when none is granted) and ends with a
// split point.
KQG_EXPORT void rmFlushInvalidateResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                              uint32_t use, uint32_t **ppCursor);
// Marks every pipeline binding of the resource (and of its stencil part) dirty in the
// server after its content or compression state changed.
KQG_EXPORT void rmiSetFbDirtyMask_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                      uint32_t unused);
// ORs the resource's shader-resource slots of every stage into the server's dirty masks.
void rmiOrStageMasks(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pResource);
// Sets (where the subresource is compressible) or clears the compression mark of every
// slice the view covers.
KQG_EXPORT void rmiSetRtViewCompressState_exc(DUZ2Server_exc *pServer,
                                              RM_RENDERTARGET_VIEW_EXC *pView, int set);
// Marks slice 0 of every compressible subresource the view covers as compressed, in the
// view's resource (depth, or a stencil-bearing resource) or else its stencil part.
KQG_EXPORT void rmiSetDsViewCompressState_exc(DUZ2Server_exc *pServer,
                                              RM_DEPTHSTENCIL_VIEW_EXC *pView, int depth);

// The target emitters: each writes at the cursor (which it requires) and advances it; a
// register pair per size, address and format word, the address relocated. A view or
// subresource the resource does not have writes nothing.
KQG_EXPORT void rmiSetZl1byView_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView,
                                    uint32_t **ppCursor);
KQG_EXPORT void rmiSetDepthbyView_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView,
                                      Reg_Hw_Zv_Desc_Fmt format, uint32_t **ppCursor);
KQG_EXPORT void rmiSetStencilbyView_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView,
                                        Reg_Hw_Sv_Desc_Fmt format, uint32_t **ppCursor);
KQG_EXPORT void rmiSetRtbyView_exc(DUZ2Server_exc *pServer, RM_RENDERTARGET_VIEW_EXC *pView,
                                   uint32_t slot, Reg_Hw_Dv_Desc_Fmt format, uint32_t **ppCursor);
KQG_EXPORT void rmiSetDepthbyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                          uint32_t subresource, Reg_Hw_Zv_Desc_Fmt format,
                                          uint32_t **ppCursor);
KQG_EXPORT void rmiSetStencilbyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                            uint32_t subresource, Reg_Hw_Sv_Desc_Fmt format,
                                            uint32_t **ppCursor);
KQG_EXPORT void rmiSetRtbyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                       uint32_t subresource, uint32_t slice,
                                       Hw_Surf_Format surfaceFormat, Reg_Hw_Dv_Desc_Fmt format,
                                       uint32_t **ppCursor);
KQG_EXPORT void rmiSetDownSampleRt_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                       uint32_t subresource, uint32_t slice,
                                       Reg_Hw_Dv_Desc_Fmt_Ds format, uint32_t **ppCursor);
// Switches the shadow buffer off (after the cache pair that writes it back) or on (after
// a fence wait when asked). The cursor is required.
KQG_EXPORT void rmiUpdateShadowBufferStatus_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor,
                                                int enable, int fenceFirst);
// Releases the memory ranges bound to the resource: 0, or 0x80000008 when no command
// space was granted to a call without cursor.
KQG_EXPORT int rmFreeMxuRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                  uint32_t **ppCursor);
