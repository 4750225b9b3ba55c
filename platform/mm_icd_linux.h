// Kernel allocations: the four escapes that create (6), destroy (7), lock (8) and
// unlock (9) video memory, which the video-memory front end sends when no
// sub-allocation manager is in use, and the kernel callbacks handed to that manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/AllocationManager.h"
#include "platform/export.h"
#include "platform/mm_icd_common.h"

// Allocations one creation request may carry.
constexpr uint32_t SVC_MAX_CREATE_ALLOCATIONS = 51;

// One allocation of escape 6, as the kernel reads it.
typedef struct __SvcKernelAllocationEntry {
    uint32_t hAllocation;  // written by the kernel
    uint32_t reserved0;
    uint64_t kernelValue;
    uint64_t descriptorAddress;
    uint32_t descriptorSize;
    uint32_t descriptorWord;  // the descriptor's word at byte 112
    uint8_t flags;            // bit 0: bit 1 of the descriptor's byte 55
    uint8_t reserved1[7];
} __SvcKernelAllocationEntry;

static_assert(sizeof(__SvcKernelAllocationEntry) == 40);
static_assert(offsetof(__SvcKernelAllocationEntry, reserved0) == 4);
static_assert(offsetof(__SvcKernelAllocationEntry, kernelValue) == 8);
static_assert(offsetof(__SvcKernelAllocationEntry, descriptorAddress) == 16);
static_assert(offsetof(__SvcKernelAllocationEntry, descriptorSize) == 24);
static_assert(offsetof(__SvcKernelAllocationEntry, descriptorWord) == 28);
static_assert(offsetof(__SvcKernelAllocationEntry, flags) == 32);
static_assert(offsetof(__SvcKernelAllocationEntry, reserved1) == 33);

// The result of a creation. The manager's answers are filled only when the
// sub-allocation manager made the allocations.
typedef struct __SvcCreateAllocationRetInfoRec {
    uint32_t hResource;
    uint32_t hAllocations[SVC_MAX_CREATE_ALLOCATIONS];
    uint32_t managed;
    uint32_t *pListIndices[SVC_MAX_CREATE_ALLOCATIONS];  // of the parent allocation
    uint32_t hParents[SVC_MAX_CREATE_ALLOCATIONS];
    uint32_t offsets[SVC_MAX_CREATE_ALLOCATIONS];
    uint32_t reserved[SVC_MAX_CREATE_ALLOCATIONS];        // 1 in reserved video memory
    uint64_t reservedAddresses[SVC_MAX_CREATE_ALLOCATIONS];
} __SvcCreateAllocationRetInfoRec;

// The result of a lock: a discarding lock may give the allocation a new handle.
typedef struct __SvcLockAllocationRetInfoRec {
    uint32_t hAllocation;
    uint64_t cpuAddress;
} __SvcLockAllocationRetInfoRec;

// A non-zero resource handle destroys the whole resource with its allocations.
typedef struct __SvcDestroyAllocationInputtRec {
    uint32_t hResource;
    uint32_t *pHandles;
    uint32_t count;
} __SvcDestroyAllocationInputtRec;

// 0; 0x80000002 when the kernel refused; 0x80000003 (nothing sent) for more than
// SVC_MAX_CREATE_ALLOCATIONS allocations.
KQG_EXPORT int __svcCreateAllocation(__ServiceRec *pService, MMARG_ALLOC *pArg,
                                     __SvcCreateAllocationRetInfoRec *pRetInfo);
// 0, or 0x80000008.
KQG_EXPORT int __svcDestroyAllocation(__ServiceRec *pService,
                                      __SvcDestroyAllocationInputtRec *pInput);
// The kernel's status. A busy discarding lock is retried once after a flush.
KQG_EXPORT int __svcLockAllocation(__ServiceRec *pService, MMARG_LOCK *pArg,
                                   __SvcLockAllocationRetInfoRec *pRetInfo);
// Unlocks the first allocation of the request; 0, or 0x80000008.
KQG_EXPORT int __svcUnlockAllocation(__ServiceRec *pService, MMARG_UNLOCK *pArg);
// 0; does nothing.
KQG_EXPORT int svcAllocPrimary(__ServiceRec *pService, MMARG_ALLOC *pArg);

// The sub-allocation manager's kernel callbacks: 0, and nothing done.
KQG_EXPORT int amiKMCreateAllocationDesc(void *pService, uint32_t type, uint32_t size,
                                         void *pDescriptor);
KQG_EXPORT int amiKMCreateAllocation(void *pService, const void *pDescriptor, uint32_t *pHandle);
KQG_EXPORT int amiKMDestroyAllocation(void *pService, uint32_t handle);
KQG_EXPORT int amiKMLockAllocation(void *pService, AM_LOCK_ARG *pLock);
KQG_EXPORT int amiKMUnLockAllocation(void *pService, uint32_t handle);
