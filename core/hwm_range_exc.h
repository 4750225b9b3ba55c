// Hardware manager: the memory ranges of the GPU's memory-range unit. A range maps a
// window of video memory (a resource's allocation) to the flag buffer that describes its
// tiles, so that the engines reading or writing the window see its clear and compression
// state. The unit has a fixed number of ranges; the server keeps what each one holds.
// A blit switches a reserved range for its own length; longer bindings are acquired for
// the requests of the server's request list, and a range whose binding ended keeps the old
// flag buffer (unbound) until it is reused or cleared.
//
// Each resource with a flag buffer keeps a table of range entries: one column per server
// that shares the resource, one entry per allocation, RM_FLAGBUF_NO_RANGE where no range
// is bound. A resource without that table, or without a column for this server, has no
// entry: clearing, unbinding and acquiring then do nothing for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ArrayList.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct MM_ALLOCATION_EXC;
struct RM_RESOURCE_EXC;

// The range masks are 32 bits wide; the chip has HWCAPS_RANGE_COUNT ranges.
constexpr uint32_t HWM_MAX_RANGES = 32;
// Ranges with a value register, and the sets a request may be given.
constexpr uint32_t HWM_RANGES_WITH_VALUE = 8;
constexpr uint32_t HWM_LOW_RANGES = 0x0000007f;   // 0-6
constexpr uint32_t HWM_HIGH_RANGES = 0x07ffff00;  // 8-26

// What one range holds.
typedef struct HWM_RANGE_EXC {
    MM_ALLOCATION_EXC *allocation;  // the bound allocation; its owner is the resource
    uint32_t subresource;           // the allocation's index in its resource
    uint32_t kind;                  // use kind and sub-kind of the binding
    uint32_t subKind;
    uint32_t priority;
    uint64_t unbindFence;  // the draw-read fence of type 9 when the range was unbound
} HWM_RANGE_EXC;

// A request of the server's request list for a long-lived binding.
typedef struct HWM_RANGE_REQUEST_EXC {
    UTIL_ARRAYLIST_LINK link;
    RM_RESOURCE_EXC *resource;
    uint32_t subresource;  // allocation index
    uint32_t priority;     // only a binding of a strictly lower priority gives way
    uint32_t kind;
    uint32_t subKind;
    uint32_t optionA;
    uint32_t optionB;
    uint32_t lowRange;  // non-zero: ranges 0-6, else 8-26
    uint64_t value;
} HWM_RANGE_REQUEST_EXC;

// A request that found every range it may have bound at an equal or higher priority.
typedef struct HWM_DEFERRED_RANGE_EXC {
    UTIL_ARRAYLIST_LINK link;
    RM_RESOURCE_EXC *resource;
    uint32_t kind;
    uint32_t subKind;
} HWM_DEFERRED_RANGE_EXC;

static_assert(sizeof(HWM_RANGE_REQUEST_EXC) == 56);
static_assert(sizeof(HWM_DEFERRED_RANGE_EXC) == 24);

// A blit's switch of a reserved range.
typedef struct HWM_RESERVED_RANGE_EXC {
    uint32_t bind;  // non-zero binds, zero releases
    RM_RESOURCE_EXC *resource;
    uint32_t subresource;  // allocation index
    uint32_t range;
    uint32_t optionA;
    uint32_t optionB;
    const uint64_t *value;  // null: no value
    uint32_t kind;
    uint32_t subKind;
} HWM_RESERVED_RANGE_EXC;

// The most dwords hwmClearRange_exc writes for one range when it waits: a cache flush and
// invalidation, two fence-wait pairs and the write that disables the range.
constexpr uint32_t HWM_CLEAR_RANGE_DWORDS = 53;

// Every operation that takes a cursor writes there and needs one, except
// hwmFlushMxuCache_exc.

// Binds or releases a reserved range for a blit.
KQG_EXPORT void hwmSwitchReservedRange_exc(DUZ2Server_exc *pServer,
                                           const HWM_RESERVED_RANGE_EXC *pRequest,
                                           uint32_t **ppCursor);
// With `force`, re-emits the address registers of every range from the relocation slots.
KQG_EXPORT void hwmProgramAllRanges_exc(DUZ2Server_exc *pServer, uint32_t force,
                                        uint32_t **ppCursor);
// Frees the range of the resource's allocation, after waiting on it when asked.
KQG_EXPORT void hwmClearRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                  uint32_t subresource, uint32_t wait, uint32_t **ppCursor);
// Marks the range of the resource's allocation unbound; emits nothing.
KQG_EXPORT void hwmUnboundRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                    uint32_t subresource);
// Clears the ranges that stayed unbound over a whole command buffer: 0.
KQG_EXPORT int hwmRemoveUnuseRanges_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Programs the range of every request of the list: the number of requests.
KQG_EXPORT uint32_t hwmSetRanges_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Assigns ranges to the requests of the list: the number of requests taken.
KQG_EXPORT uint32_t hwmAcquireRanges_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Flushes the caches for the unit, with a fence-wait pair when `pair` is set: 0, or
// 0x80000008 when no command space was granted (nothing written).
KQG_EXPORT int hwmFlushMxuCache_exc(DUZ2Server_exc *pServer, uint32_t pair, uint32_t **ppCursor);

// The steps.
KQG_EXPORT void hwmiSetRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                 uint32_t allocation, uint32_t range, uint32_t optionA,
                                 uint32_t optionB, const uint64_t *pValue, uint32_t **ppCursor);
KQG_EXPORT void hwmiWaitRange_exc(DUZ2Server_exc *pServer, uint32_t range, uint32_t **ppCursor);
// 1 when a binding of `boundKind` must be updated for a use of `newKind`, else 0.
KQG_EXPORT uint32_t hwmiNeedUpdateRangeInfo_exc(DUZ2Server_exc *pServer, uint32_t newKind,
                                                uint32_t boundKind);

// This server's range entry of the resource's allocation, claiming the first column no
// server has used yet when the server has none; null when there is no entry.
uint32_t *hwmiRangeEntry(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                         uint32_t subresource);
