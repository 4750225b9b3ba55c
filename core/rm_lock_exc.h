// Resource manager: the processor's access to a resource. A lock gives the CPU the
// address of one subresource and an unlock ends that access. A lock maps the allocation
// that holds the subresource (or hands out the caller's own memory of a pre-allocated
// resource), after the pending GPU use of it has been submitted; locks of one allocation
// nest and share one mapping, and the last unlock unmaps it, except that a dynamic buffer
// may keep its mapping for the next lock. A multisampled resource is locked through its
// resolve resource; a layout the processor cannot address is locked through the
// resource's linear shadow, filled before the lock and written back at the unlock.
#pragma once

#include <cstdint>

#include "core/rm_blt_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct MM_ALLOCATION_EXC;
struct RM_RESOURCE_EXC;
struct RM_SUBRESOURCEINFO_EXC;

// Lock flags.
constexpr uint32_t RM_LOCK_READ_ONLY = 1u << 0;    // no dirty mark, write-back or flush
constexpr uint32_t RM_LOCK_WRITE_ONLY = 1u << 1;
constexpr uint32_t RM_LOCK_REUSE_MAPPING = 1u << 2;  // dynamic resources only
constexpr uint32_t RM_LOCK_DISCARD = 1u << 3;        // dynamic resources only
constexpr uint32_t RM_LOCK_RANGE = 1u << 4;          // the area's first word is a byte offset
constexpr uint32_t RM_LOCK_AREA = 1u << 5;           // the address of (left, top)
constexpr uint32_t RM_LOCK_BOX = 1u << 6;            // the address of (left, top, front)
constexpr uint32_t RM_LOCK_NO_OVERWRITE = 1u << 7;   // no dirty mark
constexpr uint32_t RM_LOCK_FAIL_AT_ONCE = 1u << 9;   // a busy allocation is not waited for
constexpr uint32_t RM_LOCK_TEMP_RESOURCE = 1u << 10;  // through the linear shadow
constexpr uint32_t RM_LOCK_RAW = 1u << 12;  // the resource itself: no resolve, shadow or upgrade
constexpr uint32_t RM_LOCK_NO_RESOLVE_RESOURCE = 1u << 13;
constexpr uint32_t RM_LOCK_KERNEL_HINT = 1u << 14;  // handed to the kernel

// Unlock flags.
constexpr uint32_t RM_UNLOCK_UNMAP = 1u << 11;  // also a dynamic buffer's kept mapping
constexpr uint32_t RM_UNLOCK_RAW = 1u << 12;    // the resource even when locked through its shadow
constexpr uint32_t RM_UNLOCK_NO_RESOLVE_RESOURCE = 1u << 13;

// A lock that may not wait found the allocation busy.
constexpr int RM_STATUS_STILL_DRAWING = static_cast<int>(0x8876021c);

typedef struct RMARG_LOCK_EXC {
    // In: the resource; out: the one locked (its resolve resource when the lock went there).
    RM_RESOURCE_EXC *resource;
    uint32_t subresource;
    uint32_t flags;          // RM_LOCK_*
    const DUZ2_BOX *area;    // read with RM_LOCK_RANGE, _AREA or _BOX: left, top and front
    void **address;          // out
    uint32_t *pitch;         // out, may be null
    uint32_t *slicePitch;    // out, may be null
} RMARG_LOCK_EXC;

typedef struct RMARG_UNLOCK_EXC {
    RM_RESOURCE_EXC *resource;  // in/out as for a lock
    uint32_t subresource;
    uint32_t flags;  // RM_UNLOCK_*
} RMARG_UNLOCK_EXC;

// The allocation record that holds a subresource and counts its locks, or null; a
// pre-allocated resource has a record without allocation.
MM_ALLOCATION_EXC *rmiSubresourceLockRecord(RM_RESOURCE_EXC *pResource, uint32_t subresource);
// Where the subresource begins for the processor: in the record's mapping, or in the
// caller's memory of a pre-allocated resource.
uint64_t rmiSubresourceCpuAddress(const MM_ALLOCATION_EXC *pAllocation,
                                  const RM_SUBRESOURCEINFO_EXC &subresource);
// The same without a lock: 0 for a subresource whose allocation is not mapped.
uint64_t rmiSubresourceHostAddress(RM_RESOURCE_EXC *pResource, uint32_t subresource);

// Each successful lock must be matched by one unlock of the same subresource. 0 (or the
// kernel's non-negative status); 0x80000003 for a missing resource, subresource or address
// and for an area outside the subresource; 0x80000008 when the allocation counts locks
// but has no mapping; RM_STATUS_STILL_DRAWING when a lock that may not wait is refused;
// else the status of the memory manager, the shadow or its copy.
KQG_EXPORT int rmLock_exc(DUZ2Server_exc *pServer, RMARG_LOCK_EXC *pArg);
// The lock through the resource's linear shadow.
KQG_EXPORT int rmiLockUsingTempResource_exc(DUZ2Server_exc *pServer, RMARG_LOCK_EXC *pArg);
// 0, 0x80000003 for a missing resource or subresource, or the status of the unmap or of
// the write-back of the shadow; the counts already changed stay changed.
KQG_EXPORT int rmUnlock_exc(DUZ2Server_exc *pServer, RMARG_UNLOCK_EXC *pArg);
