// The GPU sub-allocation manager: places many small video-memory allocations inside a
// few large kernel allocations (pools). Each request is sorted into a pool type by its
// allocation descriptor; pools of a type form a ring created on demand; freed ranges
// return to their pool once the GPU fences recorded on them have passed; a discarding
// lock renames the allocation to a fresh range while the old one lives on until its
// fences pass. Large or special allocations become direct kernel allocations.
//
// The manager never talks to the kernel itself: every kernel operation goes through
// the callbacks handed over at creation, which receive the caller's argument (the
// front end's service record) first. Indices of allocations and resources are never
// 0; 0 means none. The manager does not lock itself: the caller holds
// criticalSection around every call.
#pragma once

#include <cstdint>

#include "platform/ArrayList.h"
#include "platform/Heap.h"
#include "platform/LinkList.h"
#include "platform/MemoryArray.h"
#include "platform/export.h"

// Bytes of an allocation descriptor (the GPU core's MM_ALLOCATION_DESC_EXC).
constexpr uint32_t AM_DESCRIPTOR_SIZE = 160;

typedef enum AM_ALLOCATION_POOL_TYPE {
    AM_POOL_NONLOCAL = 0,  // its pools stay locked for the processor from creation
    AM_POOL_LOCAL = 1,
    AM_POOL_LOCAL_HIGH_PRIORITY = 2,
    AM_POOL_ANY = 3,
    AM_POOL_ANY_HIGH_PRIORITY = 4,
    AM_POOL_LOCAL_MAPPED = 5,     // exists only with a map callback
    AM_POOL_NONLOCAL_MAPPED = 6,  // exists only with a map callback
    AM_POOL_NONLOCAL_FLAGGED = 7,
    AM_POOL_RESERVED = 8,  // the reserved video memory
    AM_POOL_DIRECT = 9,    // a kernel allocation of its own, no pool
    AM_POOL_TYPE_COUNT = 10
} AM_ALLOCATION_POOL_TYPE;

// Request flags of AM_ALLOC_ARG.
constexpr uint8_t AM_REQUEST_DIRECT = 0x1;
constexpr uint8_t AM_REQUEST_RESERVED = 0x2;

// Flags of AM_LOCK_ARG.
constexpr uint32_t AM_LOCK_DONOTWAIT = 0x4;
constexpr uint32_t AM_LOCK_EVENIFBUSY = 0x8;  // with AM_LOCK_DONOTWAIT
constexpr uint32_t AM_LOCK_DISCARD = 0x80;
constexpr uint32_t AM_LOCK_FLUSHED = 0x100;  // the caller has flushed its commands

// The list-index block of a pool: handed to callers that patch command buffers.
constexpr uint32_t AM_LIST_INDEX_COUNT = 16;

typedef struct AM_ALLOCATION_POOL AM_ALLOCATION_POOL;

typedef struct AM_LOCK_ARG {
    uint32_t allocationIndex;  // in, and out when a rename replaced it; the lock callback gets the kernel handle
    uint32_t kernelHandle;     // out
    uint32_t offset;           // out
    uint32_t* pListIndexBlock; // out; null for a direct allocation
    uint32_t flags;            // in: AM_LOCK_*
    uint64_t cpuAddress;       // out
    uint32_t reservedFlag;     // out: 1 in the reserved video memory
} AM_LOCK_ARG;

typedef struct AM_MAP_ARG {
    uint32_t allocationIndex;  // the map callback gets the kernel handle
    uint32_t mappedValue;      // out
    uint64_t mappedAddress;    // out
} AM_MAP_ARG;

typedef struct AM_ALLOC_ARG {
    const void* pDescriptor;    // in: the allocation descriptor
    uint32_t allocationIndex;   // out
    uint32_t kernelHandle;      // out
    uint32_t offset;            // out
    uint32_t poolSize;          // out, pool types 0 to 7
    uint32_t* pListIndexBlock;  // out; null for a direct allocation
    uint64_t reservedValue;     // out, reserved video memory
    uint8_t requestFlags;       // in: AM_REQUEST_*
} AM_ALLOC_ARG;

typedef struct AM_ALLOCATION_INFO {
    uint32_t kernelHandle;
    uint32_t offset;
    uint32_t* pListIndexBlock;  // null for a direct allocation
} AM_ALLOCATION_INFO;

// Kernel callbacks; a negative result is a failure and is passed on.
typedef int (*AM_PFN_CREATEALLOCATIONDESC)(void* pService, uint32_t type, uint32_t size, void* pDescriptor);
typedef int (*AM_PFN_CREATEALLOCATION)(void* pService, const void* pDescriptor, uint32_t* pHandle);
typedef int (*AM_PFN_DESTROYALLOCATION)(void* pService, uint32_t handle);
typedef int (*AM_PFN_LOCKALLOCATION)(void* pService, AM_LOCK_ARG* pLock);
typedef int (*AM_PFN_UNLOCKALLOCATION)(void* pService, uint32_t handle);
typedef int (*AM_PFN_MAPALLOCATION)(void* pService, AM_MAP_ARG* pMap, AM_ALLOCATION_POOL* pPool);
typedef int (*AM_PFN_UNMAPALLOCATION)(void* pService, uint32_t handle);
typedef int (*AM_PFN_SYNCALLOCATION)(void* pService, uint32_t handle);

typedef struct AM_CREATE_ARG {
    void* owner;  // handed to the fence heaps; null selects their context-identity test
    AM_PFN_CREATEALLOCATIONDESC pfnCreateAllocationDesc;  // fills a zeroed descriptor
    AM_PFN_CREATEALLOCATION pfnCreateAllocation;
    AM_PFN_DESTROYALLOCATION pfnDestroyAllocation;
    AM_PFN_LOCKALLOCATION pfnLockAllocation;
    AM_PFN_UNLOCKALLOCATION pfnUnlockAllocation;
    AM_PFN_MAPALLOCATION pfnMapAllocation;      // optional
    AM_PFN_UNMAPALLOCATION pfnUnmapAllocation;  // optional
    AM_PFN_SYNCALLOCATION pfnSyncAllocation;    // optional
    UTIL_PFN_GETCURRENTFENCE pfnGetCurrentFence;
    UTIL_PFN_GETCONTEXTTABLE pfnGetContextTable;
    uint64_t reservedBase;
    uint32_t reservedSize;
    uint64_t reservedValue;
} AM_CREATE_ARG;

struct AM_ALLOCATION_POOL {
    DUZ2_LINKLIST_NODE link;  // ring of its type
    UTIL_FENCE_HEAP* fenceHeap;
    uint32_t type;
    uint32_t size;
    uint32_t kernelHandle;  // 0 for a ring head and for the reserved memory
    uint32_t lockCount;
    unsigned char* cpuAddress;
    uint32_t mapCount;
    uint32_t mappedValue;
    unsigned char* mappedAddress;
    uint32_t listIndexBlock[AM_LIST_INDEX_COUNT];
};

// Shared by an allocation and the allocations it was renamed from.
typedef struct AM_DESCRIPTION_RECORD {
    uint32_t renameCount;
    unsigned char descriptor[AM_DESCRIPTOR_SIZE];
} AM_DESCRIPTION_RECORD;

typedef struct AM_ALLOCATION_NODE {
    uint32_t poolType;
    uint32_t kernelHandle;  // the pool's backing allocation, or the direct allocation
    uint32_t offset;
    uint32_t lockCount;
    uint64_t cpuAddress;  // while locked
    UTIL_FENCE_HEAP_NODE* fenceNode;
    AM_ALLOCATION_POOL* pool;
    uint32_t mapCount;
    uint32_t size;
    uint32_t alignment;
    uint32_t resourceIndex;
    uint32_t elementIndex;  // in the resource's list
    AM_DESCRIPTION_RECORD* descriptionRecord;
    uint32_t renamePredecessor;  // the allocation it replaced
} AM_ALLOCATION_NODE;

typedef struct AM_MANAGER {
    void* owner;
    UTIL_ARRAYLIST* allocations;  // of AM_ALLOCATION_NODE
    UTIL_ARRAYLIST* resources;    // of UTIL_ARRAYLIST* holding allocation indices
    UTIL_MEMORY_ARRAY* descriptionRecords;
    AM_ALLOCATION_POOL* poolHeads[AM_POOL_TYPE_COUNT];
    uint32_t sizeHints[AM_POOL_TYPE_COUNT];
    void* criticalSection;
    AM_PFN_CREATEALLOCATIONDESC pfnCreateAllocationDesc;
    AM_PFN_CREATEALLOCATION pfnCreateAllocation;
    AM_PFN_DESTROYALLOCATION pfnDestroyAllocation;
    AM_PFN_LOCKALLOCATION pfnLockAllocation;
    AM_PFN_UNLOCKALLOCATION pfnUnlockAllocation;
    AM_PFN_MAPALLOCATION pfnMapAllocation;
    AM_PFN_UNMAPALLOCATION pfnUnmapAllocation;
    AM_PFN_SYNCALLOCATION pfnSyncAllocation;
    UTIL_PFN_GETCURRENTFENCE pfnGetCurrentFence;
    UTIL_PFN_GETCONTEXTTABLE pfnGetContextTable;
    unsigned char* reservedBase;
    uint32_t reservedSize;
    uint64_t reservedValue;
    uint32_t operationCounter;  // shared by amDestroyAllocation and amPackAllocation
} AM_MANAGER;

KQG_EXPORT int amCreateAllocationManager(void* pArgument, const AM_CREATE_ARG* pCreate, AM_MANAGER** ppManager);
// The first failing callback status, else 0.
KQG_EXPORT int amDestroyAllocationManager(void* pArgument, AM_MANAGER* pManager);

KQG_EXPORT int amCreateAllocation(void* pArgument, AM_MANAGER* pManager, AM_ALLOC_ARG* pAlloc);
KQG_EXPORT int amDestroyAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index);
KQG_EXPORT int amLockAllocation(void* pArgument, AM_MANAGER* pManager, AM_LOCK_ARG* pLock);
KQG_EXPORT int amUnlockAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index);
KQG_EXPORT int amMapAllocation(void* pArgument, AM_MANAGER* pManager, AM_MAP_ARG* pMap);
KQG_EXPORT int amUnMapAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index);
KQG_EXPORT int amSaveFenceID(void* pArgument, AM_MANAGER* pManager, uint32_t index, uint64_t fence,
                             uint32_t contextIndex);
KQG_EXPORT int amSaveFenceIDGDI(void* pArgument, AM_MANAGER* pManager, uint32_t index, uint64_t fence);
KQG_EXPORT int amSyncAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index);
KQG_EXPORT int amPackAllocation(void* pArgument, AM_MANAGER* pManager);

KQG_EXPORT int amCreateResource(void* pArgument, AM_MANAGER* pManager, uint32_t* pResource);
KQG_EXPORT int amDestroyResource(void* pArgument, AM_MANAGER* pManager, uint32_t resource);
KQG_EXPORT int amAddAllocationToResource(void* pArgument, AM_MANAGER* pManager, uint32_t resource,
                                         uint32_t allocation);
KQG_EXPORT int amRemoveAllocationFromResource(void* pArgument, AM_MANAGER* pManager, uint32_t resource,
                                              uint32_t allocation);
// Most recently added first; 0x80000002 (count unchanged) when *pCount is too small.
KQG_EXPORT int amGetAllocationListInResource(void* pArgument, AM_MANAGER* pManager, uint32_t resource,
                                             uint32_t* pCount, uint32_t* pAllocations);
KQG_EXPORT int amGetResourceForAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t allocation,
                                          uint32_t* pResource);

KQG_EXPORT int amIsAllocationUnManaged(AM_MANAGER* pManager, uint32_t index);
KQG_EXPORT uint32_t amGetAllocationSize(AM_MANAGER* pManager, uint32_t index);
KQG_EXPORT int amGetAllocationInfo(AM_MANAGER* pManager, uint32_t index, AM_ALLOCATION_INFO* pInfo);

// Internal steps, exported like the rest of the manager.
KQG_EXPORT uint32_t amiGetAllocationPoolIndex(const void* pDescriptor, uint8_t requestFlags);
KQG_EXPORT AM_ALLOCATION_POOL* amiCreateEmptyAllocationPool(AM_MANAGER* pManager, uint32_t type);
KQG_EXPORT int amiCreateAllocationPool(void* pArgument, AM_MANAGER* pManager, uint32_t type,
                                       AM_ALLOCATION_POOL** ppPool);
KQG_EXPORT int amiAllocationFromPool(void* pArgument, AM_MANAGER* pManager, uint32_t type,
                                     const void* pDescriptor, AM_ALLOCATION_NODE* pNode);
KQG_EXPORT void amiFreeToPool(void* pArgument, AM_MANAGER* pManager, AM_ALLOCATION_NODE* pNode);
KQG_EXPORT void amiFreeAllocationRenameChain(void* pArgument, AM_MANAGER* pManager, uint32_t index);
KQG_EXPORT void amiPackAllocationPool(void* pArgument, AM_MANAGER* pManager, uint32_t type);
KQG_EXPORT int amiDestroyAllocationPool(void* pArgument, AM_MANAGER* pManager, AM_ALLOCATION_POOL* pPool);
