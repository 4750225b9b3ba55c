// The GPU core's layer over the video-memory front end: driver allocation ids and the
// relocation slots they own, the 160-byte allocation descriptor the kernel receives with
// every creation, the core's record of one kernel allocation, and the memory manager's
// fence callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/mm_icd_common.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// What an allocation is for: the index into SlotBase and into the allocation-type table.
// 0 means no id: the type then comes from the resource.
typedef uint32_t MM_DRIVERID_EXC;

constexpr MM_DRIVERID_EXC MM_DRIVERID_NONE = 0;
constexpr MM_DRIVERID_EXC MM_DRIVERID_CONTEXT_STATE = 68;  // also the hardware context
constexpr MM_DRIVERID_EXC MM_DRIVERID_EVENT = 69;          // events and query blocks
constexpr MM_DRIVERID_EXC MM_DRIVERID_FLAG_BUFFER = 73;
constexpr MM_DRIVERID_EXC MM_DRIVERID_VIDEO = 75;
constexpr uint32_t MM_DRIVERID_COUNT = 93;

// Relocation slots: an allocation of driver id d with index i within its kind is
// registered with the command manager at slot SlotBase[d] + i. Filled by
// mmInitSlotID_exc; before that entry 0 holds -1 and the others 0.
extern int32_t SlotBase[MM_DRIVERID_COUNT];

// Pools of an allocation request (the resource pools).
constexpr uint32_t MM_POOL_SYSTEM = 1;
constexpr uint32_t MM_POOL_LOCAL = 2;
constexpr uint32_t MM_POOL_NONLOCAL = 4;
constexpr uint32_t MM_POOL_ANY_VIDEO = 6;

// Request flags of MMARG_ALLOC_EXC.
constexpr uint8_t MM_ALLOC_CACHED = 1u << 0;      // cache bit of every segment slot
constexpr uint8_t MM_ALLOC_FOR_KERNEL = 1u << 3;  // a direct kernel allocation

// The core's allocation request.
typedef struct MMARG_ALLOC_EXC {
    uint32_t size;
    uint8_t flags;  // MM_ALLOC_*; other bits are carried
    uint32_t pool;  // MM_POOL_*
    MM_DRIVERID_EXC driverId;
    RM_RESOURCE_EXC *pResource;  // may be null
    // mmCreateAllocationDesc_exc: the MM_ALLOCATION_DESC_EXC to fill. mmAlloc_exc: the
    // MM_ALLOCATION_EXC to fill; null with a resource means its first allocation record.
    void *pOutput;
} MMARG_ALLOC_EXC;

// The core's record of one kernel allocation. Packed: the records of a resource follow
// each other at a stride of 111 bytes.
#pragma pack(push, 1)
typedef struct MM_ALLOCATION_EXC {
    // Descriptor word 0 after the creation: the allocation's GPU address as the driver
    // knows it, which the video engines' commands carry until the kernel patches them.
    uint32_t kernelWord;
    uint64_t size;
    uint32_t alignment;
    uint32_t segmentMask;
    uint32_t segmentMask2;
    uint32_t descriptorFlags;  // descriptor bytes 52-55
    uint64_t hAllocation;      // the front end's __SvcAllocation; 0: no allocation
    uint64_t fenceValue;
    MM_DRIVERID_EXC driverId;
    RM_RESOURCE_EXC *pOwner;
    // The processor's access (rmLock_exc): the CPU address while mapped (0 otherwise),
    // the open locks, and the two words a discarding lock hands to the kernel.
    uint64_t cpuMapping;
    uint8_t lockCount;
    uint32_t rangeWords[2];
    // The video engines' synchronisation of a decode target's picture: its kernel sync
    // object (wait handle and GPU identifier) and the counter kick-offs wait on and
    // signal + 1 (each kick-off advances it by one).
    uint32_t waitHandle;
    uint32_t gpuSyncId;
    uint32_t useCount;
    // The VCP fence value of the last kick-off that wrote the allocation, and the word the
    // encoder carries into its VCP kick-off record beside it.
    uint32_t fenceWord;
    uint32_t encodeWord;
    // The chip device's lock of a video surface: the front end's record of the kernel
    // allocation its first lock mapped (a linear copy of a tiled picture, or the
    // allocation itself), which the last unlock unmaps; 0 while nothing is mapped.
    uint64_t lockedAllocation;
    // Kept by the rest of the resource manager and the engine-fence bookkeeping.
    uint8_t managerBytes[8];
    uint8_t placement;  // MM_PLACEMENT_* and MM_STATE_*
    uint8_t descriptorByte156;
} MM_ALLOCATION_EXC;
#pragma pack(pop)

static_assert(sizeof(MM_ALLOCATION_EXC) == 111);
static_assert(offsetof(MM_ALLOCATION_EXC, hAllocation) == 28);
static_assert(offsetof(MM_ALLOCATION_EXC, pOwner) == 48);

// Placement bits: both set when the allocation may only live in the video memory of
// its segment masks (both masks 2 or both 6).
constexpr uint8_t MM_PLACEMENT_FIXED = 0x3;
// The same byte as the lock sees it: bit 0, the placement hint that lets a reusing lock
// skip the wait; bit 1, a dynamic buffer keeps its mapping between locks; and the state
// of the processor's access.
constexpr uint8_t MM_STATE_FIXED_HINT = 1u << 0;
constexpr uint8_t MM_STATE_KEEP_MAPPED = 1u << 1;
constexpr uint8_t MM_STATE_MAPPED = 1u << 2;
constexpr uint8_t MM_STATE_READ_ONLY = 1u << 3;  // the last lock was read-only

// Descriptor bytes with single-bit meanings.
constexpr uint8_t MM_DESC_CPU_ACCESS = 1u << 0;     // byte 52
constexpr uint8_t MM_DESC_CACHE_CONTROL = 1u << 1;  // byte 52, set by the resource manager
constexpr uint8_t MM_DESC_CPU_OPTIMISED = 1u << 2;  // byte 52
constexpr uint8_t MM_DESC_CACHE_SECOND = 1u << 3;   // byte 52, set by the resource manager
constexpr uint8_t MM_DESC_SLICE_MAJOR = 1u << 7;    // byte 52
constexpr uint8_t MM_DESC_OVERLAY = 1u << 0;        // byte 53
constexpr uint8_t MM_DESC_CAPTURE = 1u << 0;        // byte 54, set by the resource manager
constexpr uint8_t MM_DESC_SHARED = 1u << 0;         // byte 55
constexpr uint8_t MM_DESC_PRIMARY = 1u << 1;        // byte 55
constexpr uint8_t MM_DESC_WITH_RESOURCE = 1u << 0;  // byte 60
constexpr uint8_t MM_DESC_NO_RESOURCE = 1u << 7;    // byte 60
constexpr uint8_t MM_DESC_TYPE35_BARE = 1u << 2;    // byte 61

// Alignment the resource manager gives the allocations of cached resources.
constexpr uint32_t MM_CACHED_ALIGNMENT = 0x8000;

// The first word of the driver's private data of every allocation request.
constexpr uint32_t MM_PRIVATE_DATA_MAGIC = 0xbabecafe;

// The allocation descriptor: the private data of each entry of allocation escape 6.
typedef struct MM_ALLOCATION_DESC_EXC {
    uint32_t kernelWord;  // 0 on the way in; the kernel's value afterwards
    uint8_t reserved0[12];
    uint32_t alignment;
    uint32_t size;
    uint32_t reserved1;
    uint8_t slotBytes[3];  // per segment slot A, B, C: bit 7 the cache bit of a used slot
    uint8_t reserved2;
    uint32_t segmentSlots;  // 6 bits per slot: segment in bits 0-4, cache bit 5
    uint32_t segmentMask;   // bit s-1 for each segment s in the slots
    uint32_t segmentMask2;
    uint32_t word44;        // 2
    uint32_t appWord;       // per application
    uint8_t flags[5];       // bytes 52-56: MM_DESC_* and the direct-flip bit
    uint8_t reserved3[3];
    uint8_t resourceMark;   // byte 60
    uint8_t typeMark;       // byte 61
    uint8_t reserved4[2];
    uint32_t format;
    uint8_t reserved5[8];
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint8_t reserved6[8];
    uint32_t bitsPerElement;
    uint32_t priority;
    uint32_t type;
    uint8_t resourceWords[44];  // resource bytes 56-99 as they are
    uint32_t reserved7;
    uint8_t byte156;
    uint8_t reserved8[3];
} MM_ALLOCATION_DESC_EXC;

static_assert(sizeof(MM_ALLOCATION_DESC_EXC) == MM_DESCRIPTOR_SIZE);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, alignment) == 16);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, slotBytes) == 28);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, segmentSlots) == 32);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, word44) == 44);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, flags) == 52);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, resourceMark) == 60);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, format) == 64);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, width) == 76);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, bitsPerElement) == 96);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, type) == 104);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, resourceWords) == 108);
static_assert(offsetof(MM_ALLOCATION_DESC_EXC, byte156) == 156);

// Passed through to the video-memory front end unchanged.
typedef MMARG_LOCK MMARG_LOCK_EXC;
typedef MMARG_UNLOCK MMARG_UNLOCK_EXC;

// Fills SlotBase; 0.
KQG_EXPORT int mmInitSlotID_exc();

KQG_EXPORT uint32_t mmGetAllocationType_exc(DUZ2Server_exc *pServer, const MMARG_ALLOC_EXC *pArg);
KQG_EXPORT uint32_t mmGetAllocationAlingment_exc(DUZ2Server_exc *pServer,
                                                 const MMARG_ALLOC_EXC *pArg, uint32_t type);
KQG_EXPORT uint32_t mmGetAllocationPriority_exc(DUZ2Server_exc *pServer,
                                                const MMARG_ALLOC_EXC *pArg, uint32_t type);
KQG_EXPORT uint32_t mmGetAllocationPoolType_exc(DUZ2Server_exc *pServer,
                                                const MMARG_ALLOC_EXC *pArg, uint32_t type);
// Fills the descriptor the request's output names.
KQG_EXPORT void mmCreateAllocationDesc_exc(DUZ2Server_exc *pServer, MMARG_ALLOC_EXC *pArg);

// One kernel allocation: 0, or the front end's negative status with the record untouched.
KQG_EXPORT int mmAlloc_exc(DUZ2Server_exc *pServer, MMARG_ALLOC_EXC *pArg);
KQG_EXPORT int mmLock_exc(DUZ2Server_exc *pServer, MMARG_LOCK_EXC *pArg);
KQG_EXPORT int mmUnlock_exc(DUZ2Server_exc *pServer, MMARG_UNLOCK_EXC *pArg);
// 0 for a record without allocation; else the release's status, the handle cleared.
KQG_EXPORT int mmFree_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation);
// Waits until each allocation is idle; the first negative status, else the last.
KQG_EXPORT int mmSync_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocations,
                          uint32_t count);
// Hands the fence callbacks below to the memory manager.
KQG_EXPORT void mmInit_exc(DUZ2Server_exc *pServer);

// The memory manager's fence callbacks, on the events of the hardware manager.
KQG_EXPORT void *mmCreateFence_exc(void *pServer, uint32_t type);
KQG_EXPORT void mmDestroyFence_exc(void *pServer, void *pEvent);
KQG_EXPORT int mmSendFence_exc(void *pServer, void *pEvent, uint64_t value, uint32_t word,
                               int unit7, uint32_t **ppCursor);
KQG_EXPORT int mmIsFenceBack_exc(void *pServer, void *pEvent, uint64_t value);
KQG_EXPORT uint64_t mmGetCurrentFence_exc(void *pServer, void *pEvent);

// Maps one allocation record (lock flags of MMARG_LOCK): the lock's status, and the CPU
// address in *ppCpu (null after a failure).
int mmiLockAllocation_exc(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAllocation,
                          uint32_t flags, void **ppCpu);
// Takes the creation's answer into an allocation record: the entry's handle, and the
// kernel word, size, alignment, segment masks and flag word of its descriptor. True when
// the masks keep it in one kind of video memory (both 2 or both 6).
bool mmiTakeAllocation_exc(MM_ALLOCATION_EXC *pRecord, const MM_ALLOCATION_DESC_EXC &descriptor,
                           const MMARG_ALLOC_ENTRY &entry);
// Unmaps one allocation record: the unlock's status.
int mmiUnlockAllocation_exc(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAllocation);

// The front end's record of a core allocation.
inline __SvcAllocation *mmSvcAllocation(const MM_ALLOCATION_EXC *pAllocation)
{
    return reinterpret_cast<__SvcAllocation *>(static_cast<uintptr_t>(pAllocation->hAllocation));
}
