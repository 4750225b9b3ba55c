// GPU sub-allocation manager.
#include "platform/AllocationManager.h"

#include <cstring>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"

namespace {

// These codes have the top bit set, so as int they are negative and the "status < 0" tests in the
// manager take them as failures.
constexpr int kStatusNotSupported = static_cast<int>(0x80000001u);
constexpr int kStatusOutOfMemory = static_cast<int>(0x80000002u);
constexpr int kStatusResourceInUse = static_cast<int>(0x80000008u);
constexpr int kStatusStillDrawing = static_cast<int>(0x8876021Cu);

constexpr uint32_t kListCapacity = 512;
constexpr uint32_t kDescriptionRecordsPerBlock = 512;
constexpr uint32_t kResourceListCapacity = 8;
constexpr uint32_t kPoolGranule = 4096;
constexpr uint64_t kMinPoolSize = 0x4000;
constexpr uint64_t kMaxPoolSize = 0x400000;
constexpr uint32_t kPriorityThreshold = 0xA0000000u;
constexpr uint32_t kDestroyPackPeriod = 16;
constexpr uint32_t kPackPeriod = 64;
constexpr uint32_t kPackedRingTypes = 5;  // types 0 to 4
// Used when a pool's whole backing is locked. Whether one range inside it is still busy is a
// separate question, which lockPooled settles from that range's fence, so this lock asks neither
// to wait nor to give up.
constexpr uint32_t kPoolLockFlags = AM_LOCK_DONOTWAIT | AM_LOCK_EVENIFBUSY;

// The busy wait: 20 sleeps of 100 microseconds, then 1 millisecond at a time, counted
// in tenths of a millisecond up to about 30 seconds.
constexpr uint32_t kShortSleeps = 20;
constexpr uint32_t kShortSleepMicroseconds = 100;
constexpr uint32_t kLongSleepMicroseconds = 1000;
constexpr uint32_t kLongSleepCount = 10;
// The first 20 sleeps bring the count to 20 and each later one adds 10, so it takes 29998 long
// sleeps to reach 300000, the first value above this limit.
constexpr uint32_t kWaitLimit = 299999;

// The fields of an allocation descriptor that placement reads. The record belongs to
// the GPU core; the manager only copies it and reads these bytes.
class DescriptorView {
public:
    // Keeps only the pointer, so the descriptor has to outlive the view.
    explicit DescriptorView(const void* pDescriptor) : bytes_(static_cast<const unsigned char*>(pDescriptor)) {}
    uint32_t alignment() const { return word(16); }
    uint32_t size() const { return word(20); }
    uint32_t segmentMask() const { return word(36); }
    uint32_t renameLimit() const { return word(48); }
    uint8_t cpuFlags() const { return bytes_[52]; }
    uint8_t placementFlags() const { return bytes_[54]; }
    uint8_t mappingFlags() const { return bytes_[61]; }
    uint32_t priority() const { return word(100); }

private:
    // Copies the four bytes out instead of casting the pointer, because a raw byte record promises
    // no alignment for a uint32_t.
    uint32_t word(size_t offset) const {
        uint32_t value;
        memcpy(&value, bytes_ + offset, sizeof(value));
        return value;
    }
    const unsigned char* bytes_;
};

constexpr uint8_t kCpuAccessBit = 0x1;     // byte 52
constexpr uint8_t kCpuOptimisedBit = 0x4;  // byte 52
constexpr uint8_t kFlaggedBit = 0x4;       // byte 54
constexpr uint8_t kMappedBit = 0x4;        // byte 61

// ---- lists ------------------------------------------------------------------------

template <typename T>
T* payloadAt(UTIL_ARRAYLIST* pList, uint32_t index) {
    // An element is a link followed directly by its payload, which is why the lists are created
    // with the size of the link plus that of the payload.
    return reinterpret_cast<T*>(static_cast<unsigned char*>(utlArrayListGetAt(pList, index)) +
                                sizeof(UTIL_ARRAYLIST_LINK));
}

// The pointer is good only until the allocation list grows. Keep indices across newElement and
// look the node up again afterwards.
AM_ALLOCATION_NODE* nodeAt(AM_MANAGER* pManager, uint32_t index) {
    return payloadAt<AM_ALLOCATION_NODE>(pManager->allocations, index);
}

// The element stores a pointer to the resource's own list, so growth of the outer list moves the
// pointer but not the list it leads to.
UTIL_ARRAYLIST* resourceListAt(AM_MANAGER* pManager, uint32_t resource) {
    return *payloadAt<UTIL_ARRAYLIST*>(pManager->resources, resource);
}

// A new element at the head of the list; 0 when the list cannot grow. Element
// addresses of the list may change.
uint32_t newElement(UTIL_ARRAYLIST* pList) {
    // Returning 0 for failure works because amCreateAllocationManager reserves index 0 in both
    // manager lists. The same rule lets 0 mean "no predecessor" in a rename chain and "no
    // resource" in a node.
    const uint32_t index = utlArrayListNew(pList);
    if (index == UTIL_ARRAYLIST_NONE) {
        return 0;
    }
    utlArrayListAdd(pList, index, 0);
    return index;
}

// The list is circular, so the walk ends on returning to the head, and an empty list is caught
// before it starts. The next index is read after the visit, so a visitor must not delete the
// element it is given.
template <typename Visit>
void forEachInUse(UTIL_ARRAYLIST* pList, Visit visit) {
    const uint32_t head = utlArrayListGetHead(pList);
    if (head == UTIL_ARRAYLIST_NONE) {
        return;
    }
    uint32_t index = head;
    do {
        visit(index);
        index = utlArrayListGetNext(pList, index);
    } while (index != head);
}

// ---- pools ------------------------------------------------------------------------

AM_ALLOCATION_POOL* asPool(DUZ2_LINKLIST_NODE* pLink) { return reinterpret_cast<AM_ALLOCATION_POOL*>(pLink); }

// The cast from link to pool requires the link to stay at the very start of AM_ALLOCATION_POOL.
AM_ALLOCATION_POOL* nextPool(AM_ALLOCATION_POOL* pPool) { return asPool(pPool->link.next); }

AM_ALLOCATION_POOL* newPoolRecord(uint32_t type) {
    void* memory = nullptr;
    if (osAllocMem(sizeof(AM_ALLOCATION_POOL), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return nullptr;
    }
    AM_ALLOCATION_POOL* pPool = static_cast<AM_ALLOCATION_POOL*>(memory);
    // A new record is a ring of one, linked to itself. destroyRing relies on this: it knows that
    // only the head is left when the head's next pool is the head.
    pPool->link.next = &pPool->link;
    pPool->link.prev = &pPool->link;
    pPool->type = type;
    memset(pPool->listIndexBlock, 0xFF, sizeof(pPool->listIndexBlock));
    return pPool;
}

UTIL_FENCE_HEAP* newFenceHeap(AM_MANAGER* pManager, uint32_t size) {
    return utlFenceHeapCreate(pManager->owner, size, kPoolGranule, pManager->pfnGetCurrentFence,
                              pManager->pfnGetContextTable);
}

// Each new pool of a type is eight times the last (type 5: four times the hint, which
// then starts over), within the pool size limits.
uint32_t nextPoolSize(AM_MANAGER* pManager, uint32_t type) {
    // With a hint of 0x3000 an ordinary type gets a pool of 0x18000 and the next one is 0xC0000.
    // The product is taken in 64 bits so that a large hint is clamped to the maximum and does not
    // wrap to a small size.
    const uint64_t factor = type == AM_POOL_LOCAL_MAPPED ? 4 : 8;
    uint64_t size = factor * pManager->sizeHints[type];
    size = size < kMinPoolSize ? kMinPoolSize : (size > kMaxPoolSize ? kMaxPoolSize : size);
    pManager->sizeHints[type] = type == AM_POOL_LOCAL_MAPPED ? 0 : static_cast<uint32_t>(size);
    return static_cast<uint32_t>(size);
}

int createReservedPool(AM_MANAGER* pManager, AM_ALLOCATION_POOL** ppPool) {
    AM_ALLOCATION_POOL* pPool = newPoolRecord(AM_POOL_RESERVED);
    if (pPool == nullptr) {
        return kStatusOutOfMemory;
    }
    // With no reserved memory the record is still created, so the reserved type has a ring head,
    // but without a fence heap.
    if (pManager->reservedSize != 0) {
        pPool->fenceHeap = newFenceHeap(pManager, pManager->reservedSize);
        if (pPool->fenceHeap == nullptr) {
            osFreeMem(pPool);
            return kStatusOutOfMemory;
        }
        pPool->size = pManager->reservedSize;
        pPool->cpuAddress = pManager->reservedBase;
        // A standing count of one keeps balanced locks from ever taking the count to zero. The
        // pool's memory belongs to the caller and has no kernel allocation of its own, so there is
        // nothing to lock or unlock.
        pPool->lockCount = 1;
    }
    *ppPool = pPool;
    return 0;
}

// The callback knows nothing of manager indices, so the pool's kernel handle is passed in the
// index field as well. The pool's CPU address is written only on success; the lock count is left
// to the caller.
int lockBacking(void* pArgument, AM_MANAGER* pManager, AM_ALLOCATION_POOL* pPool) {
    AM_LOCK_ARG lock = {};
    lock.allocationIndex = pPool->kernelHandle;
    lock.kernelHandle = pPool->kernelHandle;
    lock.flags = kPoolLockFlags;
    const int status = pManager->pfnLockAllocation(pArgument, &lock);
    if (status >= 0) {
        pPool->cpuAddress = reinterpret_cast<unsigned char*>(lock.cpuAddress);
    }
    return status;
}

// Like lockBacking, this records addresses only on success and leaves the count to the caller,
// which is attachBacking for a standing mapping and amMapAllocation for one made on demand.
int mapBacking(void* pArgument, AM_MANAGER* pManager, AM_ALLOCATION_POOL* pPool) {
    if (pManager->pfnMapAllocation == nullptr) {
        return kStatusNotSupported;
    }
    AM_MAP_ARG map = {};
    map.allocationIndex = pPool->kernelHandle;
    const int status = pManager->pfnMapAllocation(pArgument, &map, pPool);
    if (status >= 0) {
        pPool->mappedValue = map.mappedValue;
        pPool->mappedAddress = reinterpret_cast<unsigned char*>(map.mappedAddress);
    }
    return status;
}

// Pools of type 0 stay locked and pools of types 5 and 6 stay mapped for their life.
int attachBacking(void* pArgument, AM_MANAGER* pManager, AM_ALLOCATION_POOL* pPool) {
    int status = 0;
    if (pPool->type == AM_POOL_NONLOCAL) {
        status = lockBacking(pArgument, pManager, pPool);
        // The pool itself holds this first count. A user's lock takes it to 2 and the unlock back
        // to 1, so amUnlockAllocation does not unlock the backing; only amiDestroyAllocationPool
        // does. The map count below works the same way.
        pPool->lockCount = status >= 0 ? 1 : 0;
    } else if (pPool->type == AM_POOL_LOCAL_MAPPED || pPool->type == AM_POOL_NONLOCAL_MAPPED) {
        status = mapBacking(pArgument, pManager, pPool);
        pPool->mapCount = status >= 0 ? 1 : 0;
    }
    return status;
}

// Builds a pool in the order record, fence heap, kernel allocation, lock or mapping, and undoes
// whatever was done when a step fails. The pool comes back unlinked; putting it into its ring is
// the caller's task.
int createBackedPool(void* pArgument, AM_MANAGER* pManager, uint32_t type, AM_ALLOCATION_POOL** ppPool) {
    const uint32_t size = nextPoolSize(pManager, type);
    AM_ALLOCATION_POOL* pPool = newPoolRecord(type);
    if (pPool == nullptr) {
        return kStatusOutOfMemory;
    }
    pPool->size = size;
    pPool->fenceHeap = newFenceHeap(pManager, size);
    if (pPool->fenceHeap == nullptr) {
        osFreeMem(pPool);
        return kStatusOutOfMemory;
    }
    unsigned char descriptor[AM_DESCRIPTOR_SIZE] = {};
    // The descriptor for the backing is filled in by the callback from the pool type and size
    // alone, not from the request that made the pool necessary.
    int status = pManager->pfnCreateAllocationDesc(pArgument, type, size, descriptor);
    if (status >= 0) {
        status = pManager->pfnCreateAllocation(pArgument, descriptor, &pPool->kernelHandle);
    }
    if (status >= 0) {
        status = attachBacking(pArgument, pManager, pPool);
        if (status < 0) {
            // Only a failed attach has a kernel allocation to give back. When the creation itself
            // fails, control goes straight to the shared cleanup below.
            pManager->pfnDestroyAllocation(pArgument, pPool->kernelHandle);
        }
    }
    if (status < 0) {
        utlFenceHeapDestroy(pArgument, pPool->fenceHeap);
        osFreeMem(pPool);
        return status;
    }
    *ppPool = pPool;
    return 0;
}

// The ring head, then every following pool but the last.
UTIL_FENCE_HEAP_NODE* allocateFromRing(void* pArgument, AM_ALLOCATION_POOL* pHead, uint32_t size, uint32_t alignment,
                                       AM_ALLOCATION_POOL** ppPool) {
    UTIL_FENCE_HEAP_NODE* pRange = utlFenceHeapAllocate(pArgument, pHead->fenceHeap, size, alignment);
    *ppPool = pHead;
    // With a ring of head, A and B this tries the head and A, then stops because B is followed by
    // the head. amiPackAllocationPool ends its walk at the same place.
    for (AM_ALLOCATION_POOL* pPool = nextPool(pHead); pRange == nullptr && pPool != pHead && nextPool(pPool) != pHead;
         pPool = nextPool(pPool)) {
        // The out parameter follows the pool being tried, so it matches the returned range but has
        // no meaning when null is returned.
        pRange = utlFenceHeapAllocate(pArgument, pPool->fenceHeap, size, alignment);
        *ppPool = pPool;
    }
    return pRange;
}

// Keeps the earliest negative status and turns positive ones into 0: (0, -5) gives -5, (-5, -7)
// gives -5 and (0, 1) gives 0.
int firstFailure(int failure, int status) { return failure < 0 ? failure : (status < 0 ? status : 0); }

// Every pool goes even when a callback fails: the records would be lost otherwise.
int destroyRing(void* pArgument, AM_MANAGER* pManager, uint32_t type) {
    AM_ALLOCATION_POOL* pHead = pManager->poolHeads[type];
    if (pHead == nullptr) {
        return 0;
    }
    int failure = 0;
    while (nextPool(pHead) != pHead) {
        AM_ALLOCATION_POOL* pPool = nextPool(pHead);
        // Unlinked first, because the destroy call frees the record that holds the link. The head
        // goes last, as it is the anchor the loop steps from.
        utlLinkListDelete(&pPool->link);
        failure = firstFailure(failure, amiDestroyAllocationPool(pArgument, pManager, pPool));
    }
    failure = firstFailure(failure, amiDestroyAllocationPool(pArgument, pManager, pHead));
    pManager->poolHeads[type] = nullptr;
    return failure;
}

// A ring that was never created (types 5 and 6 without a map callback) leaves its
// requests to the kernel.
uint32_t servedType(AM_MANAGER* pManager, uint32_t type) {
    // The comparison has to come first: AM_POOL_DIRECT has no ring, so poolHeads must not be
    // indexed with it.
    return type < AM_POOL_DIRECT && pManager->poolHeads[type] == nullptr ? static_cast<uint32_t>(AM_POOL_DIRECT) : type;
}

// ---- allocations ------------------------------------------------------------------

int createDirect(void* pArgument, AM_MANAGER* pManager, const void* pDescriptor, AM_ALLOCATION_NODE* pNode) {
    uint32_t handle = 0;
    const int status = pManager->pfnCreateAllocation(pArgument, pDescriptor, &handle);
    if (status < 0) {
        return status;
    }
    // The node is written only once the kernel call has succeeded. A direct node has the kernel
    // allocation to itself, hence offset 0, and gets no pool, which other methods test for before
    // they touch a fence heap.
    const DescriptorView descriptor(pDescriptor);
    pNode->poolType = AM_POOL_DIRECT;
    pNode->kernelHandle = handle;
    pNode->offset = 0;
    pNode->size = descriptor.size();
    pNode->alignment = descriptor.alignment();
    return 0;
}

// Both branches fill in the node only on success, so a caller whose first choice failed can pass
// the same node again with another type.
int allocateInType(void* pArgument, AM_MANAGER* pManager, uint32_t type, const void* pDescriptor,
                   AM_ALLOCATION_NODE* pNode) {
    return type == AM_POOL_DIRECT ? createDirect(pArgument, pManager, pDescriptor, pNode)
                                  : amiAllocationFromPool(pArgument, pManager, type, pDescriptor, pNode);
}

// Valid only for pooled nodes, since a direct node has neither a pool nor a fence node to ask
// about.
bool isRangeIdle(void* pArgument, AM_ALLOCATION_NODE* pNode) {
    return utlFenceHeapIsFenceBack(pArgument, pNode->pool->fenceHeap, pNode->fenceNode) != 0;
}

// Polls the range's fence. The idle test is the loop condition, so it runs once more after the
// last sleep before the wait is given up, and a range that is already idle costs no sleep.
int waitUntilIdle(void* pArgument, AM_ALLOCATION_NODE* pNode) {
    for (uint32_t count = 0; !isRangeIdle(pArgument, pNode);) {
        if (count > kWaitLimit) {
            return kStatusStillDrawing;
        }
        if (count < kShortSleeps) {
            osUSleep(kShortSleepMicroseconds);
            count += 1;
        } else {
            osUSleep(kLongSleepMicroseconds);
            count += kLongSleepCount;
        }
    }
    return 0;
}

// Either frees the replaced allocation with its chain at once or keeps it alive as the
// rename predecessor of its successor until a fence is recorded on the successor.
void retireReplaced(void* pArgument, AM_MANAGER* pManager, uint32_t replaced, uint32_t successor, uint32_t flags) {
    if (flags & AM_LOCK_FLUSHED) {
        amiFreeAllocationRenameChain(pArgument, pManager, replaced);
    } else {
        // The link runs from the new node to the old one. amSaveFenceID on the successor cuts it
        // and frees the older nodes; if the successor is destroyed first, the chain goes with it.
        nodeAt(pManager, successor)->renamePredecessor = replaced;
    }
}

void reportDirectLock(AM_LOCK_ARG* pLock, uint32_t index, uint32_t handle, uint64_t cpuAddress) {
    pLock->allocationIndex = index;
    pLock->kernelHandle = handle;
    pLock->offset = 0;
    pLock->pListIndexBlock = nullptr;
    pLock->cpuAddress = cpuAddress;
    pLock->reservedFlag = 0;
}

// Locks an allocation that has its own kernel handle. For a discarding lock the kernel may answer
// with a different handle, and the manager then adds a node for it, so the caller can get back
// another index than the one it passed.
int lockDirect(void* pArgument, AM_MANAGER* pManager, AM_LOCK_ARG* pLock) {
    uint32_t index = pLock->allocationIndex;
    const uint32_t handle = nodeAt(pManager, index)->kernelHandle;
    // Works on a copy because the callback expects kernel handles where the caller's argument
    // holds a manager index. It also leaves the caller's argument untouched when the lock fails.
    AM_LOCK_ARG kernel = *pLock;
    kernel.allocationIndex = handle;
    kernel.kernelHandle = handle;
    kernel.cpuAddress = 0;
    const int status = pManager->pfnLockAllocation(pArgument, &kernel);
    if (status < 0) {
        return status;
    }
    // An unchanged handle means the kernel replaced nothing, so the existing node is still right
    // and no successor is made.
    if ((pLock->flags & AM_LOCK_DISCARD) && kernel.kernelHandle != handle) {
        const uint32_t successor = newElement(pManager->allocations);
        if (successor == 0) {
            return kStatusOutOfMemory;
        }
        // Both nodes are looked up only now, since newElement may have moved the list's elements.
        AM_ALLOCATION_NODE* pOld = nodeAt(pManager, index);
        AM_ALLOCATION_NODE* pNew = nodeAt(pManager, successor);
        pNew->poolType = AM_POOL_DIRECT;
        pNew->kernelHandle = kernel.kernelHandle;
        pNew->size = pOld->size;
        pNew->alignment = pOld->alignment;
        // The description record is shared by the whole rename chain, not copied. It is therefore
        // freed once, by amDestroyAllocation, and not with each node.
        pNew->descriptionRecord = pOld->descriptionRecord;
        retireReplaced(pArgument, pManager, index, successor, pLock->flags);
        index = successor;
    }
    reportDirectLock(pLock, index, kernel.kernelHandle, kernel.cpuAddress);
    return status;
}

// Locks the node at the given index without another rename. lockPooled calls it with either the
// original index or that of a fresh successor, and the caller learns which one from the returned
// allocationIndex.
int lockInPlace(void* pArgument, AM_MANAGER* pManager, uint32_t index, AM_LOCK_ARG* pLock) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    // Reached when a rename out of the reserved pool ended in a direct allocation, although the
    // lock started on the pooled path.
    if (pNode->poolType == AM_POOL_DIRECT) {
        AM_LOCK_ARG plain = *pLock;
        plain.allocationIndex = index;
        // The allocation has just been made for this discard, so the flag is dropped to keep the
        // kernel from replacing it again. The caller's flags are put back before the argument is
        // returned.
        plain.flags &= ~AM_LOCK_DISCARD;
        const int status = lockDirect(pArgument, pManager, &plain);
        plain.flags = pLock->flags;
        *pLock = plain;
        return status;
    }
    AM_ALLOCATION_POOL* pPool = pNode->pool;
    // Only pools without a standing lock get here with zero: the first user locks the backing, and
    // later users share its address.
    if (pPool->lockCount == 0) {
        const int status = lockBacking(pArgument, pManager, pPool);
        if (status < 0) {
            return status;
        }
    }
    // The pool count is the sum of the locks on its nodes, plus one for a standing lock. Each node
    // keeps its own count too, so that amUnlockAllocation can ignore an unlock that has no
    // matching lock.
    pPool->lockCount++;
    pNode->lockCount++;
    // A pool at 0x10000000 and an offset of 0x3000 give 0x10003000.
    pNode->cpuAddress = reinterpret_cast<uintptr_t>(pPool->cpuAddress) + pNode->offset;
    pLock->allocationIndex = index;
    pLock->kernelHandle = pNode->kernelHandle;
    pLock->offset = pNode->offset;
    pLock->pListIndexBlock = pPool->listIndexBlock;
    pLock->cpuAddress = pNode->cpuAddress;
    pLock->reservedFlag = pPool->type == AM_POOL_RESERVED ? 1 : 0;
    return 0;
}

// A fresh range of the same size and alignment for a discarding lock of a busy range.
int renameToFreshRange(void* pArgument, AM_MANAGER* pManager, uint32_t* pIndex, uint32_t flags) {
    const uint32_t index = *pIndex;
    AM_DESCRIPTION_RECORD* pRecord = nodeAt(pManager, index)->descriptionRecord;
    const uint32_t limit = DescriptorView(pRecord->descriptor).renameLimit();
    // A limit of 0 means no limit. With a limit of 2 the counts 0, 1 and 2 pass, so three renames
    // can be outstanding; the fourth finds a count of 3 and is turned away until older nodes are
    // freed.
    if (limit != 0 && pRecord->renameCount > limit) {
        return kStatusStillDrawing;
    }
    const uint32_t successor = newElement(pManager->allocations);
    if (successor == 0) {
        return kStatusOutOfMemory;
    }
    // The type is read through a new lookup because newElement may have moved the node. The record
    // pointer stays usable, as records live in a separate memory array.
    const uint32_t type = nodeAt(pManager, index)->poolType;
    AM_ALLOCATION_NODE* pNew = nodeAt(pManager, successor);
    int status = allocateInType(pArgument, pManager, type, pRecord->descriptor, pNew);
    if (status < 0 && type == AM_POOL_RESERVED) {
        // The reserved pool cannot grow, so a full one sends the rename to the pool the descriptor
        // would get without AM_REQUEST_RESERVED, or to the kernel. The successor may thus have
        // another type than the node it replaces.
        const uint32_t fallback = servedType(pManager, amiGetAllocationPoolIndex(pRecord->descriptor, 0));
        status = allocateInType(pArgument, pManager, fallback, pRecord->descriptor, pNew);
    }
    if (status < 0) {
        // Nothing else has changed yet: the old node, the rename count and the caller's index are
        // as before, so the failed discard leaves the allocation usable.
        utlArrayListDelete(pManager->allocations, successor);
        return status;
    }
    // Counted per successor and taken back node by node in amiFreeAllocationRenameChain.
    pRecord->renameCount++;
    pNew->descriptionRecord = pRecord;
    retireReplaced(pArgument, pManager, index, successor, flags);
    *pIndex = successor;
    return 0;
}

// Settles what to do about a busy range before locking: a discard moves to a fresh range, any
// other lock waits, fails or goes ahead as its flags say. lockInPlace then does the locking.
int lockPooled(void* pArgument, AM_MANAGER* pManager, AM_LOCK_ARG* pLock) {
    uint32_t index = pLock->allocationIndex;
    const bool idle = isRangeIdle(pArgument, nodeAt(pManager, index));
    if (pLock->flags & AM_LOCK_DISCARD) {
        // The old range is reused only if it is idle and the caller passed AM_LOCK_FLUSHED.
        // Without that flag even an idle range gets a successor, because the idle test can see
        // only fences already saved on it.
        if (!((pLock->flags & AM_LOCK_FLUSHED) && idle)) {
            const int status = renameToFreshRange(pArgument, pManager, &index, pLock->flags);
            if (status < 0) {
                return status;
            }
        }
    } else if (!idle) {
        // On a busy range AM_LOCK_DONOTWAIT alone fails at once, and together with
        // AM_LOCK_EVENIFBUSY it locks anyway. AM_LOCK_EVENIFBUSY without AM_LOCK_DONOTWAIT has no
        // effect, and the lock waits.
        if (pLock->flags & AM_LOCK_DONOTWAIT) {
            if (!(pLock->flags & AM_LOCK_EVENIFBUSY)) {
                return kStatusStillDrawing;
            }
        } else {
            const int status = waitUntilIdle(pArgument, nodeAt(pManager, index));
            if (status < 0) {
                return status;
            }
        }
    }
    return lockInPlace(pArgument, pManager, index, pLock);
}

}  // namespace

// ---- internal steps ---------------------------------------------------------------

uint32_t amiGetAllocationPoolIndex(const void* pDescriptor, uint8_t requestFlags) {
    const DescriptorView descriptor(pDescriptor);
    // The comparison is strict, so a priority of exactly 0xA0000000 counts as high.
    const bool lowPriority = descriptor.priority() < kPriorityThreshold;
    const bool mapped = (descriptor.mappingFlags() & kMappedBit) != 0;
    uint32_t type = AM_POOL_DIRECT;
    // Only the exact masks 1, 2 and 3 have pools; any other combination keeps the direct type set
    // above.
    switch (descriptor.segmentMask()) {
    case 1:
        type = mapped ? AM_POOL_LOCAL_MAPPED : (lowPriority ? AM_POOL_LOCAL : AM_POOL_LOCAL_HIGH_PRIORITY);
        break;
    case 2:
        type = mapped ? AM_POOL_NONLOCAL_MAPPED
                      : ((descriptor.placementFlags() & kFlaggedBit) ? AM_POOL_NONLOCAL_FLAGGED : AM_POOL_NONLOCAL);
        break;
    case 3:
        type = lowPriority ? AM_POOL_ANY : AM_POOL_ANY_HIGH_PRIORITY;
        break;
    default:
        break;
    }
    // The overrides below depend on their order. A descriptor with mask 1, low priority and the
    // CPU access bit starts as AM_POOL_LOCAL and becomes direct, and the reserved request at the
    // end then no longer applies to it.
    if (requestFlags & AM_REQUEST_DIRECT) {
        type = AM_POOL_DIRECT;
    }
    if ((descriptor.cpuFlags() & kCpuAccessBit) && (type == AM_POOL_LOCAL || type == AM_POOL_LOCAL_HIGH_PRIORITY)) {
        type = AM_POOL_DIRECT;
    }
    // Unlike the CPU access bit, which affects only the two unmapped local types, this one takes
    // an allocation out of every pool except the flagged nonlocal one.
    if ((descriptor.cpuFlags() & kCpuOptimisedBit) && type != AM_POOL_NONLOCAL_FLAGGED) {
        type = AM_POOL_DIRECT;
    }
    if (type != AM_POOL_DIRECT && (requestFlags & AM_REQUEST_RESERVED)) {
        type = AM_POOL_RESERVED;
    }
    return type;
}

AM_ALLOCATION_POOL* amiCreateEmptyAllocationPool(AM_MANAGER* pManager, uint32_t type) {
    AM_ALLOCATION_POOL* pPool = newPoolRecord(type);
    if (pPool == nullptr) {
        return nullptr;
    }
    // A heap of size 0 makes this pool a pure anchor. The ring head then stays the same while real
    // pools are inserted behind it and removed again.
    pPool->fenceHeap = newFenceHeap(pManager, 0);
    if (pPool->fenceHeap == nullptr) {
        osFreeMem(pPool);
        return nullptr;
    }
    return pPool;
}

int amiCreateAllocationPool(void* pArgument, AM_MANAGER* pManager, uint32_t type, AM_ALLOCATION_POOL** ppPool) {
    return type == AM_POOL_RESERVED ? createReservedPool(pManager, ppPool)
                                    : createBackedPool(pArgument, pManager, type, ppPool);
}

// Looks for a range in the existing pools, then packs them and looks again, then adds a pool. The
// type must have a ring head, which servedType makes sure of for types whose ring may be missing.
int amiAllocationFromPool(void* pArgument, AM_MANAGER* pManager, uint32_t type, const void* pDescriptor,
                          AM_ALLOCATION_NODE* pNode) {
    const DescriptorView descriptor(pDescriptor);
    const uint32_t size = descriptor.size();
    const uint32_t alignment = descriptor.alignment();
    // The hint remembers the largest request so that the next pool is sized from it: a first
    // request of 0x3000 leads to a pool of 0x18000.
    if (pManager->sizeHints[type] < size) {
        pManager->sizeHints[type] = size;
    }
    AM_ALLOCATION_POOL* pHead = pManager->poolHeads[type];
    AM_ALLOCATION_POOL* pPool = nullptr;
    UTIL_FENCE_HEAP_NODE* pRange = allocateFromRing(pArgument, pHead, size, alignment, &pPool);
    if (pRange == nullptr) {
        // Packing may destroy pools of this ring but not its head, so pHead is still good for the
        // second search. A pointer to any other pool must not be kept across this call.
        amiPackAllocationPool(pArgument, pManager, type);
        pRange = allocateFromRing(pArgument, pHead, size, alignment, &pPool);
    }
    if (pRange == nullptr) {
        // The reserved memory has a fixed size, so no pool can be added. Callers treat this
        // failure as the sign to try another type.
        if (type == AM_POOL_RESERVED) {
            return kStatusOutOfMemory;
        }
        const int status = amiCreateAllocationPool(pArgument, pManager, type, &pPool);
        if (status < 0) {
            return status;
        }
        // Linked before the range is taken, so the ring owns the pool and will destroy it even if
        // the allocation that follows fails.
        utlLinkListInsert(&pHead->link, &pPool->link);
        pRange = utlFenceHeapAllocate(pArgument, pPool->fenceHeap, size, alignment);
        if (pRange == nullptr) {
            return kStatusOutOfMemory;
        }
    }
    pNode->poolType = type;
    pNode->kernelHandle = pPool->kernelHandle;
    pNode->offset = utlFenceHeapGetNodeOffset(pPool->fenceHeap, pRange);
    pNode->pool = pPool;
    pNode->size = size;
    pNode->alignment = alignment;
    pNode->fenceNode = pRange;
    return 0;
}

// Does nothing for direct nodes, which have no pool, so a rename chain can be freed without asking
// for each node's type. The range goes back to its heap, while the pool itself stays until a pack
// finds it wholly free.
void amiFreeToPool(void* pArgument, AM_MANAGER*, AM_ALLOCATION_NODE* pNode) {
    if (pNode->pool != nullptr) {
        utlFenceHeapFree(pArgument, pNode->pool->fenceHeap, pNode->fenceNode);
        pNode->fenceNode = nullptr;
    }
}

// Frees the node at the index and its older predecessors until the index is 0, so a start index of
// 0 is harmless. The shared description record is left to the caller.
void amiFreeAllocationRenameChain(void* pArgument, AM_MANAGER* pManager, uint32_t index) {
    while (index != 0) {
        AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
        // Read before the element is deleted, as the node is gone after that.
        const uint32_t predecessor = pNode->renamePredecessor;
        // The original allocation was never counted as a rename. With two renames the count is 2
        // and three nodes are freed: it goes 2, 1, 0, and the test stops it from wrapping at the
        // third.
        if (pNode->descriptionRecord != nullptr && pNode->descriptionRecord->renameCount > 0) {
            pNode->descriptionRecord->renameCount--;
        }
        amiFreeToPool(pArgument, pManager, pNode);
        utlArrayListDelete(pManager->allocations, index);
        index = predecessor;
    }
}

// Lets each pool between the head and the last one reclaim its ranges and destroys those that turn
// out wholly free. The last pool is not visited, so it stays even when it is empty.
void amiPackAllocationPool(void* pArgument, AM_MANAGER* pManager, uint32_t type) {
    AM_ALLOCATION_POOL* pHead = pManager->poolHeads[type];
    if (pHead == nullptr) {
        return;
    }
    for (AM_ALLOCATION_POOL* pPool = nextPool(pHead); pPool != pHead && nextPool(pPool) != pHead;) {
        // Taken before the pool can be unlinked and freed below.
        AM_ALLOCATION_POOL* pNext = nextPool(pPool);
        // The pack has to run first, since it can raise the available size that the last condition
        // compares with the pool size.
        if (utlFenceHeapPack(pArgument, pPool->fenceHeap) && pPool->size != 0 &&
            utlFenceHeapAvailableSize(pPool->fenceHeap) == pPool->size) {
            utlLinkListDelete(&pPool->link);
            amiDestroyAllocationPool(pArgument, pManager, pPool);
        }
        pPool = pNext;
    }
}

// Takes the pool apart in the order unlock or unmap, fence heap, kernel allocation, record. The
// pool must already be out of its ring, or be the last one left in it, because its link is freed
// too.
int amiDestroyAllocationPool(void* pArgument, AM_MANAGER* pManager, AM_ALLOCATION_POOL* pPool) {
    int status = 0;
    const uint32_t handle = pPool->kernelHandle;
    // Only types with a standing lock or mapping need it released here. Ring heads and the
    // reserved pool have handle 0 and skip the kernel calls altogether.
    if (handle != 0 && pPool->type == AM_POOL_NONLOCAL) {
        status = pManager->pfnUnlockAllocation(pArgument, handle);
    } else if (handle != 0 && (pPool->type == AM_POOL_LOCAL_MAPPED || pPool->type == AM_POOL_NONLOCAL_MAPPED) &&
               pManager->pfnUnmapAllocation != nullptr) {
        status = pManager->pfnUnmapAllocation(pArgument, handle);
    }
    utlFenceHeapDestroy(pArgument, pPool->fenceHeap);
    if (handle != 0) {
        status = pManager->pfnDestroyAllocation(pArgument, handle);
    }
    osFreeMem(pPool);
    return status;
}

// ---- manager ----------------------------------------------------------------------

int amCreateAllocationManager(void* pArgument, const AM_CREATE_ARG* pCreate, AM_MANAGER** ppManager) {
    void* memory = nullptr;
    if (osAllocMem(sizeof(AM_MANAGER), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return kStatusOutOfMemory;
    }
    AM_MANAGER* pManager = static_cast<AM_MANAGER*>(memory);
    pManager->owner = pCreate->owner;
    pManager->pfnCreateAllocationDesc = pCreate->pfnCreateAllocationDesc;
    pManager->pfnCreateAllocation = pCreate->pfnCreateAllocation;
    pManager->pfnDestroyAllocation = pCreate->pfnDestroyAllocation;
    pManager->pfnLockAllocation = pCreate->pfnLockAllocation;
    pManager->pfnUnlockAllocation = pCreate->pfnUnlockAllocation;
    pManager->pfnMapAllocation = pCreate->pfnMapAllocation;
    pManager->pfnUnmapAllocation = pCreate->pfnUnmapAllocation;
    pManager->pfnSyncAllocation = pCreate->pfnSyncAllocation;
    pManager->pfnGetCurrentFence = pCreate->pfnGetCurrentFence;
    pManager->pfnGetContextTable = pCreate->pfnGetContextTable;
    pManager->reservedBase = reinterpret_cast<unsigned char*>(pCreate->reservedBase);
    pManager->reservedSize = pCreate->reservedSize;
    pManager->reservedValue = pCreate->reservedValue;

    // Each later stage runs only while this is still true, so one check at the end covers them
    // all.
    bool complete = osInitCriticalSection(&pManager->criticalSection) == 0;
    for (uint32_t type = 0; complete && type < AM_POOL_RESERVED; type++) {
        const bool needsMap = type == AM_POOL_LOCAL_MAPPED || type == AM_POOL_NONLOCAL_MAPPED;
        // Without a map callback the two mapped types get no ring, and servedType turns their
        // requests into direct allocations.
        if (!needsMap || pManager->pfnMapAllocation != nullptr) {
            pManager->poolHeads[type] = amiCreateEmptyAllocationPool(pManager, type);
            complete = pManager->poolHeads[type] != nullptr;
        }
    }
    complete = complete && amiCreateAllocationPool(pArgument, pManager, AM_POOL_RESERVED,
                                                   &pManager->poolHeads[AM_POOL_RESERVED]) == 0;
    if (complete) {
        pManager->allocations = utlArrayListCreate(sizeof(UTIL_ARRAYLIST_LINK) + sizeof(AM_ALLOCATION_NODE),
                                                   kListCapacity);
        pManager->resources = utlArrayListCreate(sizeof(UTIL_ARRAYLIST_LINK) + sizeof(UTIL_ARRAYLIST*),
                                                 kListCapacity);
        pManager->descriptionRecords =
            utlMemoryArrayCreate(sizeof(AM_DESCRIPTION_RECORD), kDescriptionRecordsPerBlock);
        complete = pManager->allocations && pManager->resources && pManager->descriptionRecords;
    }
    if (!complete) {
        // The destroy function also takes a half-built manager, so every step in it has to cope
        // with rings and lists that were never created.
        amDestroyAllocationManager(pArgument, pManager);
        return kStatusOutOfMemory;
    }
    // Takes index 0 out of use in both lists before anything can be handed out, so that 0 can
    // serve as "none" everywhere.
    utlArrayListReserve(pManager->allocations, 0);
    utlArrayListReserve(pManager->resources, 0);
    *ppManager = pManager;
    return 0;
}

int amDestroyAllocationManager(void* pArgument, AM_MANAGER* pManager) {
    if (pManager == nullptr) {
        return 0;
    }
    int failure = 0;
    // Covers the reserved ring as well, which lies below AM_POOL_DIRECT. Direct allocations belong
    // to no ring, so the caller has to destroy them before the manager.
    for (uint32_t type = 0; type < AM_POOL_DIRECT; type++) {
        failure = firstFailure(failure, destroyRing(pArgument, pManager, type));
    }
    if (pManager->resources != nullptr) {
        // The inner lists can be reached only through the outer one, so they go first. Element 0
        // is the reserved one and holds no list.
        forEachInUse(pManager->resources, [pManager](uint32_t resource) {
            if (resource != 0) {
                utlArrayListDestroy(resourceListAt(pManager, resource));
            }
        });
    }
    utlArrayListDestroy(pManager->allocations);
    utlArrayListDestroy(pManager->resources);
    utlMemoryArrayDestroy(pManager->descriptionRecords);
    osDeleteCriticalSection(pManager->criticalSection);
    osFreeMem(pManager);
    return failure;
}

// ---- allocations ------------------------------------------------------------------

int amCreateAllocation(void* pArgument, AM_MANAGER* pManager, AM_ALLOC_ARG* pAlloc) {
    const uint32_t type = servedType(pManager, amiGetAllocationPoolIndex(pAlloc->pDescriptor, pAlloc->requestFlags));
    auto* pRecord = static_cast<AM_DESCRIPTION_RECORD*>(utlMemoryArrayAllocate(pManager->descriptionRecords));
    // The record comes first, and a missing record skips the list element, so both failures end in
    // the one test for 0.
    const uint32_t index = pRecord != nullptr ? newElement(pManager->allocations) : 0;
    if (index == 0) {
        utlMemoryArrayFree(pManager->descriptionRecords, pRecord);
        return kStatusOutOfMemory;
    }
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    int status = allocateInType(pArgument, pManager, type, pAlloc->pDescriptor, pNode);
    // A full reserved pool falls straight back to the kernel here, while a rename in
    // renameToFreshRange tries the ordinary pool of the descriptor first.
    if (status < 0 && type == AM_POOL_RESERVED) {
        status = createDirect(pArgument, pManager, pAlloc->pDescriptor, pNode);
    }
    if (status < 0) {
        utlArrayListDelete(pManager->allocations, index);
        utlMemoryArrayFree(pManager->descriptionRecords, pRecord);
        return status;
    }
    // A private copy, because later renames need the descriptor long after the caller's own may be
    // gone.
    memcpy(pRecord->descriptor, pAlloc->pDescriptor, AM_DESCRIPTOR_SIZE);
    pNode->descriptionRecord = pRecord;

    AM_ALLOCATION_POOL* pPool = pNode->pool;
    pAlloc->allocationIndex = index;
    pAlloc->kernelHandle = pNode->kernelHandle;
    pAlloc->offset = pNode->offset;
    pAlloc->pListIndexBlock = pPool != nullptr ? pPool->listIndexBlock : nullptr;
    // Only ordinary pools report a size; for reserved and direct allocations it is 0. After the
    // fallback above the node is direct, so the reserved value below is 0 too.
    pAlloc->poolSize = pPool != nullptr && pPool->type < AM_POOL_RESERVED ? pPool->size : 0;
    pAlloc->reservedValue = pNode->poolType == AM_POOL_RESERVED ? pManager->reservedValue : 0;
    return 0;
}

// Destroys an allocation along with the older ranges still chained to it. Its membership in a
// resource is not touched, so amRemoveAllocationFromResource belongs before this call.
int amDestroyAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    AM_DESCRIPTION_RECORD* pRecord = pNode->descriptionRecord;
    if (pNode->poolType == AM_POOL_DIRECT) {
        const int status = pManager->pfnDestroyAllocation(pArgument, pNode->kernelHandle);
        // A refusal by the kernel leaves the node and its record in place, so the call can be
        // repeated.
        if (status < 0) {
            return status;
        }
        const uint32_t predecessor = pNode->renamePredecessor;
        utlArrayListDelete(pManager->allocations, index);
        // Direct predecessors have no range to return, so for them this only removes their list
        // elements.
        amiFreeAllocationRenameChain(pArgument, pManager, predecessor);
    } else {
        // Saved because the node no longer exists once the chain has been freed, while the pack
        // below still needs its type.
        const uint32_t type = pNode->poolType;
        amiFreeAllocationRenameChain(pArgument, pManager, index);
        // The counter is shared with amPackAllocation. When a destroy brings it to 64, only this
        // type is packed, and the next amPackAllocation sees 65 and does nothing.
        if (++pManager->operationCounter % kDestroyPackPeriod == 0) {
            amiPackAllocationPool(pArgument, pManager, type);
        }
    }
    // Released last, as freeing the chain still updates the rename count in it.
    utlMemoryArrayFree(pManager->descriptionRecords, pRecord);
    return 0;
}

// A discarding lock may return another index in pLock. Unlocking, fences and destruction must then
// use that index, and with AM_LOCK_FLUSHED the old one has already been freed.
int amLockAllocation(void* pArgument, AM_MANAGER* pManager, AM_LOCK_ARG* pLock) {
    if (nodeAt(pManager, pLock->allocationIndex)->poolType == AM_POOL_DIRECT) {
        return lockDirect(pArgument, pManager, pLock);
    }
    return lockPooled(pArgument, pManager, pLock);
}

int amUnlockAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    if (pNode->poolType == AM_POOL_DIRECT) {
        return pManager->pfnUnlockAllocation(pArgument, pNode->kernelHandle);
    }
    // An extra unlock is ignored here; otherwise it would use up a lock that another allocation
    // holds on the same pool.
    if (pNode->lockCount == 0) {
        return 0;
    }
    AM_ALLOCATION_POOL* pPool = pNode->pool;
    pNode->cpuAddress = 0;
    pNode->lockCount--;
    // In a pool locked on demand the last unlock takes the count from 1 to 0 and releases the
    // backing. With a standing lock it stops at 1.
    if (--pPool->lockCount == 0) {
        return pManager->pfnUnlockAllocation(pArgument, pPool->kernelHandle);
    }
    return 0;
}

int amMapAllocation(void* pArgument, AM_MANAGER* pManager, AM_MAP_ARG* pMap) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, pMap->allocationIndex);
    if (pNode->poolType == AM_POOL_DIRECT) {
        if (pManager->pfnMapAllocation == nullptr) {
            return kStatusNotSupported;
        }
        // The kernel gets its own argument with the handle in the index field, so the caller's
        // index is kept.
        AM_MAP_ARG kernel = {};
        kernel.allocationIndex = pNode->kernelHandle;
        const int status = pManager->pfnMapAllocation(pArgument, &kernel, nullptr);
        pMap->mappedValue = kernel.mappedValue;
        pMap->mappedAddress = kernel.mappedAddress;
        return status;
    }
    AM_ALLOCATION_POOL* pPool = pNode->pool;
    // True only for the first user of a pool without a standing mapping; later users share the
    // pool's mapping and add their offset to it.
    if (pPool->mapCount == 0) {
        const int status = mapBacking(pArgument, pManager, pPool);
        if (status < 0) {
            return status;
        }
    }
    pPool->mapCount++;
    pNode->mapCount++;
    pMap->mappedValue = pPool->mappedValue + pNode->offset;
    pMap->mappedAddress = reinterpret_cast<uintptr_t>(pPool->mappedAddress) + pNode->offset;
    return 0;
}

// Reports success even when there is nothing to unmap or no unmap callback, and the callback's own
// result is not passed on.
int amUnMapAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    if (pNode->poolType == AM_POOL_DIRECT) {
        if (pManager->pfnUnmapAllocation != nullptr) {
            pManager->pfnUnmapAllocation(pArgument, pNode->kernelHandle);
        }
        return 0;
    }
    // As with unlocking, an unmatched call must not lower the count that other allocations in the
    // pool depend on.
    if (pNode->mapCount == 0) {
        return 0;
    }
    AM_ALLOCATION_POOL* pPool = pNode->pool;
    pNode->mapCount--;
    if (--pPool->mapCount == 0 && pManager->pfnUnmapAllocation != nullptr) {
        pManager->pfnUnmapAllocation(pArgument, pPool->kernelHandle);
    }
    return 0;
}

int amSaveFenceID(void* pArgument, AM_MANAGER* pManager, uint32_t index, uint64_t fence, uint32_t contextIndex) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    // No fence is kept for direct allocations, so their predecessors stay chained until
    // amDestroyAllocation.
    if (pNode->poolType == AM_POOL_DIRECT) {
        return 0;
    }
    const int status = utlFenceHeapSaveFenceValue(pArgument, pNode->fenceNode, fence, pArgument, contextIndex);
    // If the fence cannot be saved the chain is left alone, so the older ranges remain held.
    if (status < 0) {
        return status;
    }
    const uint32_t predecessor = pNode->renamePredecessor;
    // Cleared before the chain is freed, so the node never points at deleted elements and the same
    // chain cannot be freed twice.
    pNode->renamePredecessor = 0;
    amiFreeAllocationRenameChain(pArgument, pManager, predecessor);
    return 0;
}

// Records the fence for context 0 and, unlike amSaveFenceID, leaves the rename chain as it is.
int amSaveFenceIDGDI(void* pArgument, AM_MANAGER* pManager, uint32_t index, uint64_t fence) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    if (pNode->poolType == AM_POOL_DIRECT) {
        return 0;
    }
    return utlFenceHeapSaveFenceValue(pArgument, pNode->fenceNode, fence, pArgument, 0);
}

// Waits for the fences saved on the range. For a pooled allocation this blocks the calling thread
// for up to about 30 seconds and then returns the still-drawing status.
int amSyncAllocation(void* pArgument, AM_MANAGER* pManager, uint32_t index) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    if (pNode->poolType == AM_POOL_DIRECT) {
        return pManager->pfnSyncAllocation != nullptr ? pManager->pfnSyncAllocation(pArgument, pNode->kernelHandle)
                                                      : kStatusNotSupported;
    }
    return waitUntilIdle(pArgument, pNode);
}

int amPackAllocation(void* pArgument, AM_MANAGER* pManager) {
    // Most calls only count, which makes this cheap enough to call often. Rings of type 5 and
    // above are packed only when a request does not fit or on a destroy in that ring.
    if (++pManager->operationCounter % kPackPeriod == 0) {
        for (uint32_t type = 0; type < kPackedRingTypes; type++) {
            amiPackAllocationPool(pArgument, pManager, type);
        }
    }
    return 0;
}

// ---- resources --------------------------------------------------------------------

int amCreateResource(void*, AM_MANAGER* pManager, uint32_t* pResource) {
    // The inner list is made first, so an index is handed out only for a resource that has its
    // list.
    UTIL_ARRAYLIST* pList = utlArrayListCreate(sizeof(UTIL_ARRAYLIST_LINK) + sizeof(uint32_t), kResourceListCapacity);
    const uint32_t resource = pList != nullptr ? newElement(pManager->resources) : 0;
    if (resource == 0) {
        utlArrayListDestroy(pList);
        return kStatusOutOfMemory;
    }
    *payloadAt<UTIL_ARRAYLIST*>(pManager->resources, resource) = pList;
    *pResource = resource;
    return 0;
}

int amDestroyResource(void*, AM_MANAGER* pManager, uint32_t resource) {
    UTIL_ARRAYLIST* pList = resourceListAt(pManager, resource);
    // Members hold this resource's index and an element in its list, so they must be removed
    // before the list can go.
    if (utlArrayListGetCount(pList) != 0) {
        return kStatusResourceInUse;
    }
    utlArrayListDestroy(pList);
    utlArrayListDelete(pManager->resources, resource);
    return 0;
}

int amAddAllocationToResource(void*, AM_MANAGER* pManager, uint32_t resource, uint32_t allocation) {
    UTIL_ARRAYLIST* pList = resourceListAt(pManager, resource);
    const uint32_t element = utlArrayListNew(pList);
    if (element == UTIL_ARRAYLIST_NONE) {
        return kStatusOutOfMemory;
    }
    utlArrayListAdd(pList, element, 0);
    *payloadAt<uint32_t>(pList, element) = allocation;
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, allocation);
    // The node remembers both its resource and its element, so removal needs no search. It has
    // room for one membership only: adding it to a second resource overwrites the first.
    pNode->resourceIndex = resource;
    pNode->elementIndex = element;
    return 0;
}

int amRemoveAllocationFromResource(void*, AM_MANAGER* pManager, uint32_t resource, uint32_t allocation) {
    AM_ALLOCATION_NODE* pNode = nodeAt(pManager, allocation);
    // Being in another resource, or in none, is no error; the call then changes nothing.
    if (resource == 0 || pNode->resourceIndex != resource) {
        return 0;
    }
    utlArrayListDelete(resourceListAt(pManager, resource), pNode->elementIndex);
    pNode->resourceIndex = 0;
    pNode->elementIndex = 0;
    return 0;
}

int amGetAllocationListInResource(void*, AM_MANAGER* pManager, uint32_t resource, uint32_t* pCount,
                                  uint32_t* pAllocations) {
    UTIL_ARRAYLIST* pList = resourceListAt(pManager, resource);
    const uint32_t count = utlArrayListGetCount(pList);
    // On entry the count is the capacity of the caller's array. If that is too small nothing is
    // written, and the count stays as it was.
    if (*pCount < count) {
        return kStatusOutOfMemory;
    }
    uint32_t written = 0;
    forEachInUse(pList, [&](uint32_t element) { pAllocations[written++] = *payloadAt<uint32_t>(pList, element); });
    *pCount = count;
    return 0;
}

int amGetResourceForAllocation(void*, AM_MANAGER* pManager, uint32_t allocation, uint32_t* pResource) {
    *pResource = nodeAt(pManager, allocation)->resourceIndex;
    return 0;
}

// ---- queries ----------------------------------------------------------------------

int amIsAllocationUnManaged(AM_MANAGER* pManager, uint32_t index) {
    // Unmanaged means that the kernel holds the allocation by itself and no pool is involved.
    return nodeAt(pManager, index)->poolType == AM_POOL_DIRECT ? 1 : 0;
}

// This is the size asked for in the descriptor, not that of the pool behind it.
uint32_t amGetAllocationSize(AM_MANAGER* pManager, uint32_t index) { return nodeAt(pManager, index)->size; }

int amGetAllocationInfo(AM_MANAGER* pManager, uint32_t index, AM_ALLOCATION_INFO* pInfo) {
    const AM_ALLOCATION_NODE* pNode = nodeAt(pManager, index);
    pInfo->kernelHandle = pNode->kernelHandle;
    pInfo->offset = pNode->offset;
    pInfo->pListIndexBlock = pNode->pool != nullptr ? pNode->pool->listIndexBlock : nullptr;
    return 0;
}
