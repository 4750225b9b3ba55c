// Video-memory front end: creates, locks, unlocks and releases the kernel allocations
// of a display. It keeps one __SvcAllocation per allocation, groups the allocations of
// one kernel resource under a __SvcResource, and talks to the kernel directly, or to
// the sub-allocation manager when one was created for the display's device
// (mmCreateAllocationManager). A release of an allocation that the open command buffer
// still references waits for the next submission (cmFlush).
#pragma once

#include <cstdint>

#include "platform/ctx_icd_linux.h"
#include "platform/export.h"

// Bytes of an allocation descriptor (the GPU core's MM_ALLOCATION_DESC_EXC).
constexpr uint32_t MM_DESCRIPTOR_SIZE = 160;
// Lock flags: discard the contents, which also asks for a flush and one retry when the
// allocation is busy; the retry carries MM_LOCK_RETRY.
constexpr uint32_t MM_LOCK_DISCARD = 1u << 7;
constexpr uint32_t MM_LOCK_RETRY = 1u << 8;

// One allocation of an allocation request.
typedef struct MMARG_ALLOC_ENTRY {
    // In: 0 creates an allocation, a kernel handle in the low 32 bits wraps an existing
    // one. Out: the address of its __SvcAllocation.
    uint64_t handle;
    uint64_t kernelValue;  // handed to the kernel with the allocation
    uint64_t reserved;
    void *pDescriptor;     // MM_DESCRIPTOR_SIZE bytes
    uint32_t descriptorSize;
} MMARG_ALLOC_ENTRY;

typedef struct MMARG_ALLOC {
    __SvcResource *pOwner;  // may be null
    void *pPrivateData;     // handed to the kernel
    uint32_t privateDataSize;
    uint32_t count;
    MMARG_ALLOC_ENTRY *pEntries;
    uint32_t shared;  // manager only: bit 0 asks for a shared allocation
    uint32_t large;   // manager only: forces a direct kernel allocation
} MMARG_ALLOC;

typedef struct MMARG_LOCK {
    uint64_t reserved;
    __SvcAllocation *pAllocation;
    uint32_t kernelWord0;    // handed to the kernel
    uint32_t kernelWord1;    // handed to the kernel
    uint64_t kernelValue;    // handed to the kernel
    void *pCpuAddress;       // out; null after a failure
    uint32_t flags;          // MM_LOCK_*
    uint32_t handleChanged;  // out: 1 when a discarding lock gave the allocation a new handle
} MMARG_LOCK;

typedef struct MMARG_UNLOCK {
    uint32_t count;
    __SvcAllocation **ppAllocations;
} MMARG_UNLOCK;

// The GPU core's fence functions, handed over by mmInitalize.
typedef void *(*MM_PFN_CREATEFENCE)(void *pServer, uint32_t type);
typedef int (*MM_PFN_SENDFENCE)(void *pServer, void *pEvent, uint64_t value, uint32_t word,
                                int contentBit, uint32_t **ppCursor);
typedef int (*MM_PFN_ISFENCEBACK)(void *pServer, void *pEvent, uint64_t value);
typedef uint64_t (*MM_PFN_GETCURRENTFENCE)(void *pServer, void *pEvent);
typedef void (*MM_PFN_DESTROYFENCE)(void *pServer, void *pEvent);

typedef struct MMARG_INIT {
    uint32_t allocationManager;
    uint32_t managedDmaBuffer;
    uint32_t reserved;
    MM_PFN_CREATEFENCE pfnCreateFence;
    MM_PFN_SENDFENCE pfnSendFence;
    MM_PFN_ISFENCEBACK pfnIsFenceBack;
    MM_PFN_GETCURRENTFENCE pfnGetCurrentFence;
    MM_PFN_DESTROYFENCE pfnDestroyFence;
    void *pServer;
} MMARG_INIT;

// 0; 0x80000002 when a record cannot be allocated; else the creation's status.
KQG_EXPORT int mmAlloc(__ServiceRec *pService, MMARG_ALLOC *pArg);
// 0, or the destruction's status; 0x80000002 when a deferral record cannot be allocated.
KQG_EXPORT int mmFree(__ServiceRec *pService, MMARG_FREE *pArg);
// The lock's status (0 success); the CPU address is stored in the request.
KQG_EXPORT int mmLock(__ServiceRec *pService, MMARG_LOCK *pArg);
// The unlock's status.
KQG_EXPORT int mmUnlock(__ServiceRec *pService, MMARG_UNLOCK *pArg);

// The handle that goes into the kernel's allocation list.
KQG_EXPORT uint32_t mmGetKMHandle(__SvcAllocation *pAllocation);
KQG_EXPORT uint64_t mmGetReservedPhyAddr(__SvcAllocation *pAllocation);
KQG_EXPORT uint64_t mmGetAllocationPhysicalAddress(__SvcAllocation *pAllocation);
// 0; the kernel's patch information of the allocation and its list offset.
KQG_EXPORT int mmGetAllocationPatchInfo(__ServiceRec *pService, __SvcAllocation *pAllocation,
                                        uint32_t *pPatchInfo, uint32_t *pOffset);

// Fence hooks of the command manager and the allocation manager. The context
// identifier is (device index x 32) + context index.
KQG_EXPORT int mmSendFence(__ServiceRec *pService, uint64_t fence, uint32_t **ppWritePointer,
                           uint32_t contextId, uint32_t contentBit);
KQG_EXPORT uint64_t mmGetCurrentFence(__ServiceRec *pService, uint32_t contextId);
KQG_EXPORT void **mmGetActiveDevice(__ServiceRec *pService);
KQG_EXPORT void mmSaveFenceID(__ServiceRec *pService, __SvcAllocation *pAllocation,
                              uint64_t fence, uint32_t contextId, uint32_t trackingWord);

// 1 when the manager was created for the display's device, else 0.
KQG_EXPORT int mmCreateAllocationManager(__ServiceRec *pService);
KQG_EXPORT void mmDestroyAllocationManager(__ServiceRec *pService);

// Entries that do nothing on this platform.
KQG_EXPORT void mmInitalize(__ServiceRec *pService, MMARG_INIT *pArg);
KQG_EXPORT void mmDestroy(__ServiceRec *pService);
KQG_EXPORT void mmInitalizeDc(__ServiceRec *pService, void *pArg);
KQG_EXPORT void mmDestroyDc(__ServiceRec *pService, void *pArg);
KQG_EXPORT void mmUpdateEvent(__ServiceRec *pService, void *pArg);
KQG_EXPORT void mmRemoveEvent(__ServiceRec *pService, void *pArg);
// Return 0.
KQG_EXPORT int mmMap(__ServiceRec *pService, void *pArg);
KQG_EXPORT int mmUnMap(__ServiceRec *pService, void *pArg);
KQG_EXPORT int mmSync(__ServiceRec *pService, void *pArg);
KQG_EXPORT int mmRegisterEvent(__ServiceRec *pService, void *pArg);
