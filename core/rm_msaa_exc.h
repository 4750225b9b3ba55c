// Resource manager: multisampling. Marks bound targets as needing a resolve after drawing,
// and brings a depth/stencil resource to the sample mode of the render targets it is drawn
// with. A conversion keeps the resource record, its views, handles and bindings, and
// exchanges its storage (subresource and slice records, allocations, flag buffer, ZL1
// buffer, separate stencil part) with its resolve resource, which then holds the other
// mode's storage. The first conversion in a direction builds and allocates the missing
// half; later ones only exchange. Content is carried over: wholly cleared subresources are
// cleared again with their value, written ones are copied by the 3D engine.
#pragma once

#include <cstdint>

#include "core/hwm_caps_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct RM_RENDERTARGET_VIEW_EXC;
struct RM_DEPTHSTENCIL_VIEW_EXC;

// Keys of the sample modes 0-3, which the caller's key record sums up.
extern const int32_t g_UnifyMsaaKeyTbl[4];

// State word of a resolve header: as creation leaves it, after a degrade, after an upgrade.
constexpr uint32_t RM_RESOLVE_STATE_CREATED = 0;
constexpr uint32_t RM_RESOLVE_STATE_DEGRADED = 1;
constexpr uint32_t RM_RESOLVE_STATE_UPGRADED = 2;

// Words of the key record.
constexpr uint32_t RM_UNIFY_KEY_SUM = 0;
constexpr uint32_t RM_UNIFY_KEY_DEPTH = 2;
constexpr uint32_t RM_UNIFY_KEY_STENCIL = 3;

// Bit of unifyFlags: the depth/stencil resource stays as it is.
constexpr uint32_t RM_UNIFY_KEEP_DEPTH_STENCIL = 1u << 0;

// Marks set in view word 0 after a view was rebuilt for a new sample mode.
constexpr uint32_t RM_DS_VIEW_REBUILT = 1u << 1;
constexpr uint32_t RM_RT_VIEW_REBUILT = 1u << 4;

constexpr uint32_t RM_UNIFY_MAX_RT = 8;

typedef struct RMARG_UNIFY_MSAA_MODE_EXC {
    uint32_t rtCount;  // at most RM_UNIFY_MAX_RT
    RM_RENDERTARGET_VIEW_EXC *rtViews[RM_UNIFY_MAX_RT];
    RM_DEPTHSTENCIL_VIEW_EXC *dsView;  // or null
    uint32_t *keys;  // four words: RM_UNIFY_KEY_*; or null
    uint32_t msaaMode;  // out: the unified HW_MSAA_MODE
    uint32_t unifyFlags;  // RM_UNIFY_KEEP_DEPTH_STENCIL
} RMARG_UNIFY_MSAA_MODE_EXC;

// Takes the sample mode of the first multisampled render target (single sample when none
// is) and converts the depth/stencil resource to it, rebuilds views whose sample mode no
// longer matches, marks the bindings dirty and updates the keys. With no render target the
// mode is the depth/stencil resource's (0 without one). 0, 0x80000003 for more than
// RM_UNIFY_MAX_RT render targets, or the failing conversion's status (the resource then
// stays as it was and neither keys nor bindings change).
KQG_EXPORT int rmUnifyRtDsMsaaMode_exc(DUZ2Server_exc *pServer, RMARG_UNIFY_MSAA_MODE_EXC *pArg);

// The conversions of a depth/stencil resource. 0; 0x80000003 for a resource that is
// already in that state or lies in caller memory, an upgrade to a mode without samples,
// or a degrade without resolve header;
// 0x80000002 when work storage cannot be had; 0x80000008 without kernel contexts; or the
// status of the failing step. A failed conversion leaves the resource as it was.
KQG_EXPORT int rmiUpgradeDsToMsaaResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                              HW_MSAA_MODE mode, uint32_t quality);
KQG_EXPORT int rmiDegradeDsToNonMsaaResource_exc(DUZ2Server_exc *pServer,
                                                 RM_RESOURCE_EXC *pResource);
// Render targets keep their sample mode: both do nothing and return 0.
KQG_EXPORT int rmiUpgradeRtToMsaaResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                              HW_MSAA_MODE mode, uint32_t quality);
KQG_EXPORT int rmiDegradeRtToNonMsaaResource_exc(DUZ2Server_exc *pServer,
                                                 RM_RESOURCE_EXC *pResource);
// Exchanges the storage of two records: subresources, allocations, flag buffer, shadow,
// master, bits per element, sample mode, count and quality, and the multisample flag.
KQG_EXPORT void rmiSwapResourceData(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pA,
                                    RM_RESOURCE_EXC *pB);

// After drawing: the subresources of the bound render targets and of the bound
// depth/stencil view (and its stencil part) need resolving again.
KQG_EXPORT void rmUpdateMsaaResolveStatus_exc(DUZ2Server_exc *pServer);
// Clears the resolved-for-access mark of the view's subresources.
KQG_EXPORT void rmiClearDownSampledFlag_exc(RM_RENDERTARGET_VIEW_EXC *pView);
