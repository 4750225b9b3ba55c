/*
 * Allocates, locks and frees video memory, either through the device's sub-allocation manager or
 * directly through the kernel service calls. mmAlloc picks the path by whether the device has a
 * manager and stamps the choice into each record's managed flag, which later locks, unlocks and
 * frees follow. Work in the manager runs inside its critical section. A free first checks whether
 * an open command buffer still references the memory; if so, the record or its whole resource
 * moves to a release list of that GPU context. Fence calls go to optional client callbacks, and
 * the manager reaches the same callbacks through small adapters.
 */
#include "platform/mm_icd_common.h"

#include <cstring>

#include "platform/AllocationManager.h"
#include "platform/LinkList.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_registry_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"
#include "platform/mm_icd_linux.h"

namespace {

// The top bit is set in these codes, so they are negative as int and the `status < 0` tests catch
// them.
constexpr int kStatusOutOfMemory = static_cast<int>(0x80000002u);
constexpr int kStatusInvalidRequest = static_cast<int>(0x80000003u);
// mmiLockAmAllocation compares against this code to decide on a flush and a second attempt.
constexpr int kStatusStillDrawing = static_cast<int>(0x8876021Cu);

// Fields of the allocation descriptor that the front end reads.
constexpr size_t kDescriptorPhysicalAddress = 0;
// These are byte offsets into the descriptor. The size and the word are read as 32-bit fields, the
// mapping flags as a single byte.
constexpr size_t kDescriptorSize = 20;
constexpr size_t kDescriptorWord = 36;
constexpr size_t kDescriptorMapping = 61;
constexpr uint8_t kDescriptorHasPhysicalAddress = 1u << 6;

// Above this size the manager gives an allocation a kernel allocation of its own.
constexpr uint32_t kLargeAllocation = 0x400000;

// The reserved video memory the kernel reports: generic escapes of the adapter class.
constexpr size_t kGenericResult = 16;
// The 64-bit result fills bytes 16 to 23 of the payload, so the 32-bit size starts right behind
// it.
constexpr size_t kGenericResultSize = 24;

// The fence contexts in effect while no memory-manager client reports any: none, so
// no fence the sub-allocation manager records holds a range back.
void *kNoFenceContexts[SVC_DEVICE_INDEX_SLOTS * SVC_MAX_GPU_CONTEXT] = {};

// Null when the device has no manager, which mmAlloc takes as the signal to call the kernel
// directly. Callers on the managed paths rely on it being non-null.
AM_MANAGER *mmiManager(const __ServiceRec *pService)
{
    return static_cast<AM_MANAGER *>(pService->pDevice->pAllocationManager);
}

// Holds the manager's critical section for the duration of one front-end operation.
class ManagerSection {
public:
    explicit ManagerSection(AM_MANAGER *pManager) : manager_(pManager)
    {
        // Taken in the constructor and left in the destructor, so every early return of an
        // operation also leaves the section.
        osEnterCriticalSection(manager_->criticalSection);
    }
    ~ManagerSection() { osLeaveCriticalSection(manager_->criticalSection); }
    // A copy would leave the critical section a second time.
    ManagerSection(const ManagerSection &) = delete;
    ManagerSection &operator=(const ManagerSection &) = delete;

private:
    AM_MANAGER *manager_;
};

// Kernel handles collected for one destruction request.
class HandleList {
public:
    HandleList() = default;
    // handles_ is still null here if reserve was given zero or could not get memory.
    ~HandleList() { osFreeMem(handles_); }
    // Two copies would free the same array.
    HandleList(const HandleList &) = delete;
    HandleList &operator=(const HandleList &) = delete;

    // Call it once per list, before the first add; a second successful call would drop the earlier
    // array. A capacity of zero succeeds without memory, and then add must not be called.
    bool reserve(uint32_t capacity)
    {
        void *memory = nullptr;
        if (capacity == 0)
            return true;
        if (osAllocMem(capacity * sizeof(uint32_t), OS_TAG_DKQI, &memory) != OS_MEM_OK)
            return false;
        handles_ = static_cast<uint32_t *>(memory);
        return true;
    }
    // There is no bounds check here: the callers reserve the full number of allocations they may
    // add.
    void add(uint32_t handle) { handles_[count_++] = handle; }
    uint32_t *handles() const { return handles_; }
    uint32_t count() const { return count_; }

private:
    uint32_t *handles_ = nullptr;
    uint32_t count_ = 0;
};

// ---- lists ------------------------------------------------------------------------

bool mmiListEmpty(const DUZ2_LINKLIST_NODE *pHead)
{
    // Both forms count as empty: a zero-filled head that was never linked, and a ring that points
    // to itself.
    return !pHead->next || pHead->next == pHead;
}

// A zero-filled list head holds nothing yet; it becomes an empty ring.
void mmiRing(DUZ2_LINKLIST_NODE *pHead)
{
    if (!pHead->next) {
        pHead->next = pHead;
        pHead->prev = pHead;
    }
}

// The cast from node to record holds only while the links are the first member of __SvcAllocation;
// mmiForEach and mmiReleaseRecords depend on the same layout.
__SvcAllocation *mmiFirst(const __SvcResource *pResource)
{
    return mmiListEmpty(&pResource->allocations)
               ? nullptr
               : reinterpret_cast<__SvcAllocation *>(pResource->allocations.next);
}

uint32_t mmiListLength(const __SvcResource *pResource)
{
    uint32_t length = 0;
    // A zero-filled head has a null next, which the loop below would follow.
    if (mmiListEmpty(&pResource->allocations))
        return 0;
    for (const DUZ2_LINKLIST_NODE *node = pResource->allocations.next;
         node != &pResource->allocations; node = node->next)
        ++length;
    return length;
}

// Calls `visit` with every allocation of the resource; the visit may unlink it.
template <typename Visit>
void mmiForEach(__SvcResource *pResource, Visit visit)
{
    if (mmiListEmpty(&pResource->allocations))
        return;
    DUZ2_LINKLIST_NODE *node = pResource->allocations.next;
    while (node != &pResource->allocations) {
        // The successor is read before the visit, because mmiReleaseResource frees the record
        // inside it.
        DUZ2_LINKLIST_NODE *next = node->next;
        visit(reinterpret_cast<__SvcAllocation *>(node));
        node = next;
    }
}

// ---- references of the open command buffers --------------------------------------

bool mmiTrackedBy(const __SvcGPUContextRec *pContext, const __SvcAllocation *pAllocation)
{
    // The search starts at entry 1; entry 0 is not considered, here or in mmiListedBy.
    for (uint32_t t = 1; t < pContext->trackingCount; ++t)
        if (pContext->pTrackingTable[t].pAllocation == pAllocation)
            return true;
    return false;
}

bool mmiListedBy(const __SvcGPUContextRec *pContext, const __SvcAllocation *pAllocation)
{
    // This compares kernel handles, not records, so it also matches another record that lies in
    // the same kernel allocation.
    for (uint32_t l = 1; l < pContext->allocationListCount; ++l)
        if (pContext->pAllocationList[l].hList == pAllocation->hList)
            return true;
    return false;
}

// A lock that gave the allocation a new handle cleared its index slots, but the open
// buffer still holds the record in its tracking table and touches it at submission; so
// the tracking tables count as well as the slots.
bool mmiReferenced(const __ServiceRec *pService, const __SvcAllocation *pAllocation)
{
    const uint32_t d = pService->deviceIndex;
    // The slot is a quick answer that spares the table search. A device index beyond the slots
    // skips it and relies on the tables alone.
    if (d < SVC_DEVICE_INDEX_SLOTS && pAllocation->pListIndices[d] != SVC_INDEX_NONE)
        return true;
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i)
        if (mmiTrackedBy(&pService->gpuContexts[i], pAllocation))
            return true;
    return false;
}

// The context whose open buffer references the allocation. Its release waits on that
// context's lists, which the flush empties right after submitting that buffer, when
// the reference is gone; on any other context's lists it would wait for a flush of a
// context that may never hold commands again, or find the reference still open.
__SvcGPUContextRec *mmiReferencingContext(__ServiceRec *pService,
                                          const __SvcAllocation *pAllocation)
{
    // The tracking tables come first because they name the exact record.
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i)
        if (mmiTrackedBy(&pService->gpuContexts[i], pAllocation))
            return &pService->gpuContexts[i];
    // Second choice, for a record whose index slot is set although no tracking table names it.
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i)
        if (mmiListedBy(&pService->gpuContexts[i], pAllocation))
            return &pService->gpuContexts[i];
    // If neither search finds a context, the release falls to context 0, so callers get a valid
    // pointer in every case.
    return &pService->gpuContexts[0];
}

// ---- records ----------------------------------------------------------------------

bool mmiNewRecords(uint32_t count, DUZ2_LINKLIST_NODE *pRecords)
{
    // On failure the records made so far stay on the list, and the caller has to hand them to
    // mmiReleaseRecords.
    for (uint32_t j = 0; j < count; ++j) {
        void *memory = nullptr;
        if (osAllocMem(sizeof(__SvcAllocation), OS_TAG_DKQI, &memory) != OS_MEM_OK)
            return false;
        utlLinkListInsert(pRecords, &static_cast<__SvcAllocation *>(memory)->links);
    }
    return true;
}

void mmiReleaseRecords(DUZ2_LINKLIST_NODE *pRecords)
{
    while (!mmiListEmpty(pRecords)) {
        // The node is unlinked before it is freed, so the head points to the next live record on
        // each turn.
        DUZ2_LINKLIST_NODE *node = pRecords->next;
        utlLinkListDelete(node);
        osFreeMem(node);
    }
}

// A single non-zero handle turns the whole request into a wrap: mmAlloc then creates nothing, and
// mmiFillRecord takes each entry's handle as it stands.
bool mmiWrapsExisting(const MMARG_ALLOC *pArg)
{
    for (uint32_t j = 0; j < pArg->count; ++j)
        if (pArg->pEntries[j].handle != 0)
            return true;
    return false;
}

// Resets the record's own arrays only. If pListIndices points to a block supplied by the manager,
// that block keeps its values.
void mmiClearIndices(__SvcAllocation *pAllocation)
{
    for (uint32_t d = 0; d < SVC_DEVICE_INDEX_SLOTS; ++d) {
        pAllocation->listIndices[d] = SVC_INDEX_NONE;
        pAllocation->trackingIndices[d] = SVC_INDEX_NONE;
    }
}

void mmiTakeManagerAnswers(__SvcAllocation *pRecord, const __SvcCreateAllocationRetInfoRec &created,
                           uint32_t j)
{
    // The parent is the kernel allocation that contains this one, and listOffset is the position
    // inside it.
    pRecord->hList = created.hParents[j];
    pRecord->listOffset = created.offsets[j];
    pRecord->pListIndices = created.pListIndices[j];
    pRecord->reserved = created.reserved[j];
    pRecord->reservedPhysicalAddress = created.reservedAddresses[j];
}

void mmiFillRecord(__SvcAllocation *pRecord, MMARG_ALLOC *pArg, uint32_t j,
                   const __SvcCreateAllocationRetInfoRec &created, bool wrap)
{
    MMARG_ALLOC_ENTRY &entry = pArg->pEntries[j];
    const auto *descriptor = static_cast<const unsigned char *>(entry.pDescriptor);
    pRecord->pOwner = pArg->pOwner;
    // For a managed record hKernel holds the manager's allocation index, not a kernel handle. It
    // must be read from entry.handle before that field is overwritten below.
    pRecord->hKernel = wrap ? static_cast<uint32_t>(entry.handle) : created.hAllocations[j];
    if (descriptor[kDescriptorMapping] & kDescriptorHasPhysicalAddress) {
        pRecord->physicalAddress = escReadField64(descriptor, kDescriptorPhysicalAddress);
        // An address of zero counts as not known even when the descriptor's flag is set.
        pRecord->physicalAddressValid = pRecord->physicalAddress != 0 ? 1 : 0;
    }
    // A wrapped allocation is unmanaged even if the device has a manager, since mmAlloc leaves
    // `created` zero-filled for it.
    pRecord->managed = created.managed;
    if (pRecord->managed)
        mmiTakeManagerAnswers(pRecord, created, j);
    else
        pRecord->hList = pRecord->hKernel;
    // Without a block from the manager the record uses its own slots. An unmanaged record has not
    // had this pointer written yet, so the test relies on the record's memory arriving
    // zero-filled.
    if (!pRecord->pListIndices) {
        pRecord->pListIndices = pRecord->listIndices;
        pRecord->reserved = 0;
    }
    mmiClearIndices(pRecord);
    if (pArg->pOwner) {
        // The owner's head may be zero-filled, as after a release, and has to be a ring before
        // anything is inserted.
        mmiRing(&pArg->pOwner->allocations);
        utlLinkListInsert(&pArg->pOwner->allocations, &pRecord->links);
    }
    // From here on the caller's handle is the record's address, which is how the caller gets the
    // record back.
    entry.handle = reinterpret_cast<uintptr_t>(pRecord);
    pRecord->descriptorWord = escReadField32(descriptor, kDescriptorWord);
}

// ---- the manager paths ------------------------------------------------------------

uint8_t mmiRequestFlags(const AM_MANAGER *pManager, const MMARG_ALLOC *pArg,
                        const void *pDescriptor)
{
    uint8_t flags = 0;
    // The limit itself is still sub-allocated: a size of 0x400000 leaves the flag clear and
    // 0x400001 sets it.
    if (pArg->large || escReadField32(pDescriptor, kDescriptorSize) > kLargeAllocation)
        flags |= AM_REQUEST_DIRECT;
    // Reserved memory needs both a manager that has some and bit 0 of `shared` in the request.
    if (pManager->reservedSize != 0 && (pArg->shared & 1))
        flags |= AM_REQUEST_RESERVED;
    return flags;
}

void mmiRecordManagerAnswer(__SvcCreateAllocationRetInfoRec *pCreated, uint32_t j,
                            const AM_ALLOC_ARG &alloc, void *pDescriptor)
{
    // The index goes into the field that carries kernel handles on the direct path, so
    // mmiFillRecord can read both the same way.
    pCreated->hAllocations[j] = alloc.allocationIndex;
    pCreated->hParents[j] = alloc.kernelHandle;
    pCreated->offsets[j] = alloc.offset;
    pCreated->pListIndices[j] = alloc.pListIndexBlock;
    if (alloc.reservedValue) {
        // With an offset of 0x1000 and a reserved value of 0x80000000 the address is 0x80001000.
        // The descriptor receives only the low 32 bits, while reservedAddresses keeps the full
        // value.
        const uint64_t reserved = alloc.offset + alloc.reservedValue;
        pCreated->reserved[j] = 1;
        pCreated->reservedAddresses[j] = reserved;
        escWriteField32(pDescriptor, kDescriptorPhysicalAddress, static_cast<uint32_t>(reserved));
    }
}

int mmiAddToManagerResource(__ServiceRec *pService, AM_MANAGER *pManager, MMARG_ALLOC *pArg,
                            __SvcCreateAllocationRetInfoRec *pCreated)
{
    // An owner that already has a manager resource keeps it and the new allocations join it; only
    // a zero handle leads to a new one.
    uint32_t resource = pArg->pOwner->hKernelResource;
    if (resource == 0) {
        const int status = amCreateResource(pService, pManager, &resource);
        if (status < 0)
            return status;
    }
    for (uint32_t j = 0; j < pArg->count; ++j)
        amAddAllocationToResource(pService, pManager, resource, pCreated->hAllocations[j]);
    // Handed back even when the resource was reused, because mmAlloc copies this field over the
    // owner's handle.
    pCreated->hResource = resource;
    return 0;
}

// A failed request gives back what it made before failing.
int mmiCreateAmAllocation(__ServiceRec *pService, MMARG_ALLOC *pArg,
                          __SvcCreateAllocationRetInfoRec *pCreated)
{
    // Checked before the section is entered and before anything is created, so a refusal has
    // nothing to undo.
    if (pArg->count > SVC_MAX_CREATE_ALLOCATIONS)
        return kStatusInvalidRequest;
    AM_MANAGER *manager = mmiManager(pService);
    ManagerSection section(manager);
    for (uint32_t j = 0; j < pArg->count; ++j) {
        void *descriptor = pArg->pEntries[j].pDescriptor;
        AM_ALLOC_ARG alloc{};
        alloc.pDescriptor = descriptor;
        alloc.requestFlags = mmiRequestFlags(manager, pArg, descriptor);
        const int status = amCreateAllocation(pService, manager, &alloc);
        if (status < 0) {
            // Destroys only the earlier entries, newest first: a failure at j = 2 destroys 1 and
            // then 0, a failure at j = 0 destroys none.
            while (j-- > 0)
                amDestroyAllocation(pService, manager, pCreated->hAllocations[j]);
            return status;
        }
        mmiRecordManagerAnswer(pCreated, j, alloc, descriptor);
    }
    // Set after every entry has succeeded; it makes mmiFillRecord take over the manager's answers.
    pCreated->managed = 1;
    return pArg->pOwner ? mmiAddToManagerResource(pService, manager, pArg, pCreated) : 0;
}

// Takes over the new placement after a successful lock. It leaves hKernel alone, which
// mmiNoteHandle updates later for a discarding lock.
void mmiTakeLockAnswer(__SvcAllocation *pAllocation, const AM_MANAGER *pManager,
                       const AM_LOCK_ARG &lock)
{
    pAllocation->hList = lock.kernelHandle;
    pAllocation->listOffset = lock.offset;
    // With no block from the manager the record goes back to its own slots, so the pointer is
    // never null.
    pAllocation->pListIndices = lock.pListIndexBlock ? lock.pListIndexBlock
                                                     : pAllocation->listIndices;
    pAllocation->reserved = lock.reservedFlag ? 1 : 0;
    pAllocation->reservedPhysicalAddress =
        lock.reservedFlag ? lock.offset + reinterpret_cast<uintptr_t>(pManager->reservedBase) : 0;
}

// The argument is cleared on each call, so a second attempt sees nothing left from the first.
int mmiLockInManager(__ServiceRec *pService, AM_MANAGER *pManager, uint32_t index,
                     uint32_t flags, AM_LOCK_ARG *pLock)
{
    *pLock = AM_LOCK_ARG{};
    pLock->allocationIndex = index;
    pLock->flags = flags;
    return amLockAllocation(pService, pManager, pLock);
}

// A discarding lock may rename the allocation: it leaves its resource for the time of
// the lock and joins it again under the index the lock gives.
int mmiLockAmAllocation(__ServiceRec *pService, MMARG_LOCK *pArg,
                        __SvcLockAllocationRetInfoRec *pLocked)
{
    __SvcAllocation *allocation = pArg->pAllocation;
    AM_MANAGER *manager = mmiManager(pService);
    ManagerSection section(manager);
    const bool discard = pArg->flags & MM_LOCK_DISCARD;
    // Stays zero if the manager names no resource, and the rejoin at the end is then skipped.
    uint32_t resource = 0;
    amGetResourceForAllocation(pService, manager, allocation->hKernel, &resource);
    // This must happen under the old index, because the lock may give the allocation another one.
    if (discard)
        amRemoveAllocationFromResource(pService, manager, resource, allocation->hKernel);
    AM_LOCK_ARG lock;
    int status = mmiLockInManager(pService, manager, allocation->hKernel, pArg->flags, &lock);
    // Only a discarding lock flushes and tries again. Any other lock hands the status back, and
    // the caller decides whether to wait.
    if (status == kStatusStillDrawing && discard) {
        // The flush runs with the manager's critical section still held by this thread.
        cmFlush(pService, 0);
        status = mmiLockInManager(pService, manager, allocation->hKernel,
                                  pArg->flags | MM_LOCK_RETRY, &lock);
    }
    if (status < 0)
        OS_PRINT(1, "mmiLockAmAllocation: lock allocation failed ! RetStatus = 0x%x\n",
                 static_cast<uint32_t>(status));
    else
        mmiTakeLockAnswer(allocation, manager, lock);
    // This also runs after a failed lock, so the allocation does not stay outside its resource.
    // mmiLockInManager puts the current index into the argument beforehand.
    if (discard && resource)
        amAddAllocationToResource(pService, manager, resource, lock.allocationIndex);
    pLocked->hAllocation = lock.allocationIndex;
    pLocked->cpuAddress = lock.cpuAddress;
    return status;
}

int mmiUnlockAmAllocation(__ServiceRec *pService, MMARG_UNLOCK *pArg)
{
    AM_MANAGER *manager = mmiManager(pService);
    ManagerSection section(manager);
    // Stops at the first failure; the allocations before it stay unlocked.
    for (uint32_t k = 0; k < pArg->count; ++k) {
        const int status = amUnlockAllocation(pService, manager, pArg->ppAllocations[k]->hKernel);
        if (status < 0)
            return status;
    }
    return 0;
}

// The order matters: once the allocation is destroyed, its index must no longer be listed in the
// resource.
int mmiDestroyInManager(__ServiceRec *pService, AM_MANAGER *pManager, uint32_t resource,
                        uint32_t index)
{
    amRemoveAllocationFromResource(pService, pManager, resource, index);
    return amDestroyAllocation(pService, pManager, index);
}

int mmiDestroyAmResource(__ServiceRec *pService, uint32_t resource)
{
    AM_MANAGER *manager = mmiManager(pService);
    ManagerSection section(manager);
    uint32_t indices[SVC_MAX_CREATE_ALLOCATIONS];
    // Passed in as the capacity of the array and used afterwards as the number of indices to
    // destroy.
    uint32_t count = SVC_MAX_CREATE_ALLOCATIONS;
    int status = amGetAllocationListInResource(pService, manager, resource, &count, indices);
    // The status in the loop condition ends the work at the first failure, and the resource itself
    // is then left in place.
    for (uint32_t k = 0; status >= 0 && k < count; ++k)
        status = mmiDestroyInManager(pService, manager, resource, indices[k]);
    return status < 0 ? status : amDestroyResource(pService, manager, resource);
}

// An allocation destroyed on its own leaves its manager resource first, so that the
// resource never names a destroyed allocation.
int mmiDestroyAmList(__ServiceRec *pService, const HandleList &list)
{
    AM_MANAGER *manager = mmiManager(pService);
    ManagerSection section(manager);
    for (uint32_t k = 0; k < list.count(); ++k) {
        // Reset for each handle, since the allocations of one list may belong to different
        // resources or to none.
        uint32_t resource = 0;
        amGetResourceForAllocation(pService, manager, list.handles()[k], &resource);
        const int status = mmiDestroyInManager(pService, manager, resource, list.handles()[k]);
        if (status < 0)
            return status;
    }
    return 0;
}

// ---- release ----------------------------------------------------------------------

int mmiDestroyList(__ServiceRec *pService, const HandleList &list, bool managed)
{
    // The flag covers the whole list. Handles of a managed list are manager indices and would mean
    // nothing to the kernel call.
    if (managed)
        return mmiDestroyAmList(pService, list);
    __SvcDestroyAllocationInputtRec input{0, list.handles(), list.count()};
    return __svcDestroyAllocation(pService, &input);
}

int mmiDestroyResource(__ServiceRec *pService, uint32_t hResource, bool managed)
{
    if (managed)
        return mmiDestroyAmResource(pService, hResource);
    // Names the resource alone, with no handle list, where mmiDestroyList does the reverse.
    __SvcDestroyAllocationInputtRec input{hResource, nullptr, 0};
    return __svcDestroyAllocation(pService, &input);
}

// The release waits for the submission of the buffer that references the allocation:
// a copy of the resource takes over its allocations and waits on a release list.
int mmiDeferResource(__SvcResource *pResource, __SvcGPUContextRec *pContext)
{
    void *memory = nullptr;
    // Nothing has been moved at this point, so a failure leaves the caller's resource and its list
    // as they were.
    if (osAllocMem(sizeof(__SvcResource), OS_TAG_DKQI, &memory) != OS_MEM_OK) {
        OS_PRINT(1, "mmFree : alloc memory for __SvcResource pointer failed !\n");
        return kStatusOutOfMemory;
    }
    auto *copy = static_cast<__SvcResource *>(memory);
    copy->pService = pResource->pService;
    copy->hKernelResource = pResource->hKernelResource;
    // The copy takes over the ring by adopting both ends and pointing them back to its own head.
    // This needs at least one allocation in the ring, which holds because mmiFreeResource comes
    // here only after finding a referenced one.
    copy->allocations.next = pResource->allocations.next;
    copy->allocations.prev = pResource->allocations.prev;
    copy->allocations.next->prev = &copy->allocations;
    copy->allocations.prev->next = &copy->allocations;
    // The owners must follow the move, as the original resource is wiped below.
    mmiForEach(copy, [copy](__SvcAllocation *allocation) { allocation->pOwner = copy; });
    copy->links.next = copy->links.prev = &copy->links;
    utlLinkListInsert(&pContext->singleReleaseList, &copy->links);
    // A zero-filled resource reads as empty, so the caller can reuse or drop it at once while the
    // copy waits.
    memset(pResource, 0, sizeof(*pResource));
    return 0;
}

int mmiReleaseResource(__ServiceRec *pService, __SvcResource *pResource)
{
    HandleList collected;
    // Reserved before any record is touched, so running out of memory leaves the resource intact.
    if (!collected.reserve(mmiListLength(pResource)))
        return kStatusOutOfMemory;
    // The first record's flag stands for the whole resource. It and the resource handle are read
    // now, because the records are freed and the resource is wiped before the destroy call.
    const __SvcAllocation *first = mmiFirst(pResource);
    const bool managed = first && first->managed;
    const uint32_t hResource = pResource->hKernelResource;
    mmiForEach(pResource, [&collected](__SvcAllocation *allocation) {
        collected.add(allocation->hKernel);
        utlLinkListDelete(&allocation->links);
        osFreeMem(allocation);
    });
    memset(pResource, 0, sizeof(*pResource));
    int status = 0;
    // With a resource handle one request covers everything and the collected handles go unused;
    // they matter only for a resource without a handle of its own.
    if (hResource)
        status = mmiDestroyResource(pService, hResource, managed);
    else if (collected.count())
        status = mmiDestroyList(pService, collected, managed);
    if (status < 0)
        OS_PRINT(1, "mmFree : destroy allocation failed!\n");
    // The records are gone whatever the status says, so a failed free must not be repeated with
    // the same resource.
    return status;
}

int mmiFreeResource(__ServiceRec *pService, __SvcResource *pResource)
{
    __SvcAllocation *referenced = nullptr;
    mmiForEach(pResource, [&](__SvcAllocation *allocation) {
        // Called for every allocation before the reference test, so the test sees the state this
        // call leaves.
        cmClearAllocation(pService, 0, allocation);
        if (!referenced && mmiReferenced(pService, allocation))
            referenced = allocation;
    });
    // One referenced allocation is enough to hold back the whole resource, and the first one found
    // selects the context it waits on.
    if (referenced)
        return mmiDeferResource(pResource, mmiReferencingContext(pService, referenced));
    return mmiReleaseResource(pService, pResource);
}

// Referenced allocations wait on a release list; the others are destroyed at once in
// one request.
int mmiFreeList(__ServiceRec *pService, uint32_t count, __SvcAllocation **ppAllocations)
{
    HandleList collected;
    // The full count is an upper bound, since null and referenced entries add no handle.
    if (!collected.reserve(count))
        return kStatusOutOfMemory;
    bool managed = false;
    for (uint32_t k = 0; k < count; ++k) {
        __SvcAllocation *allocation = ppAllocations[k];
        if (!allocation)
            continue;
        cmClearAllocation(pService, 0, allocation);
        // The last non-null entry decides for the whole request, so managed and unmanaged
        // allocations must not be mixed in one call.
        managed = allocation->managed != 0;
        // Unlinked first, because the same links put the record on the release list below.
        utlLinkListDelete(&allocation->links);
        if (mmiReferenced(pService, allocation)) {
            __SvcGPUContextRec *context = mmiReferencingContext(pService, allocation);
            utlLinkListInsert(&context->batchedReleaseList, &allocation->links);
            continue;
        }
        // The handle is saved before the record is freed; the destroy call at the end needs only
        // the handles.
        collected.add(allocation->hKernel);
        osFreeMem(allocation);
    }
    return collected.count() ? mmiDestroyList(pService, collected, managed) : 0;
}

void mmiNoteHandle(__SvcAllocation *pAllocation, uint32_t hAllocation, MMARG_LOCK *pArg)
{
    if (hAllocation == pAllocation->hKernel) {
        pArg->handleChanged = 0;
        return;
    }
    pArg->handleChanged = 1;
    pAllocation->hKernel = hAllocation;
    // For a managed record mmiTakeLockAnswer has already stored the new parent handle.
    if (!pAllocation->managed)
        pAllocation->hList = hAllocation;
    // The slots refer to list entries made for the old handle, so the record has to be listed anew
    // under the new one.
    mmiClearIndices(pAllocation);
}

// ---- the manager's fence queries --------------------------------------------------

uint64_t mmiCurrentFence(void *pContext, uint32_t contextId)
{
    return mmGetCurrentFence(static_cast<__ServiceRec *>(pContext), contextId);
}

void **mmiFenceContexts(void *pArgument)
{
    return mmGetActiveDevice(static_cast<__ServiceRec *>(pArgument));
}

void *mmiFenceObject(const __ServiceRec *pService, uint32_t contextId)
{
    // Context ids wrap around the table: an id equal to SVC_MAX_GPU_CONTEXT selects slot 0 again.
    return pService->fenceObjects[contextId % SVC_MAX_GPU_CONTEXT];
}

void mmiQueryReservedMemory(__ServiceRec *pService, AM_CREATE_ARG *pCreate)
{
    // Zero-filled so that a query that writes nothing reads back as no reserved memory.
    unsigned char memory[ICD_GENERIC_PAYLOAD_LONG] = {};
    unsigned char value[ICD_GENERIC_PAYLOAD_LONG] = {};
    escQueryAdapter(pService, ICD_GENERIC_ADAPTER_RESERVED_VIDMEM, memory);
    escQueryAdapter(pService, ICD_GENERIC_ADAPTER_ALLOCATION_MANAGER, value);
    pCreate->reservedBase = escReadField64(memory, kGenericResult);
    pCreate->reservedSize = escReadField32(memory, kGenericResultSize);
    pCreate->reservedValue = escReadField64(value, kGenericResult);
    // A size without a base is dropped. The size alone then tells whether reserved memory exists,
    // and it is the only field mmiRequestFlags tests.
    if (pCreate->reservedBase == 0 || pCreate->reservedSize == 0)
        pCreate->reservedSize = 0;
}

}  // namespace

// ---- allocation, release, lock ----------------------------------------------------

int mmAlloc(__ServiceRec *pService, MMARG_ALLOC *pArg)
{
    // The local head starts as a ring to itself, so it is empty and ready for inserts.
    DUZ2_LINKLIST_NODE records{&records, &records};
    // The records come first, so that once the kernel or the manager has created the memory, no
    // later step here can fail.
    if (!mmiNewRecords(pArg->count, &records)) {
        OS_PRINT(1, "mmAlloc : alloc memory for __SvcAllocation pointer failed !\n");
        mmiReleaseRecords(&records);
        return kStatusOutOfMemory;
    }
    const bool wrap = mmiWrapsExisting(pArg);
    __SvcCreateAllocationRetInfoRec created{};
    int status = 0;
    if (!wrap) {
        status = mmiManager(pService) ? mmiCreateAmAllocation(pService, pArg, &created)
                                      : __svcCreateAllocation(pService, pArg, &created);
        // Any non-zero status is logged, but only a negative one ends the call; a positive status
        // is passed back with the records filled.
        if (status != 0)
            OS_PRINT(1, "mmAlloc : create allocation failed !\n");
        if (status < 0) {
            mmiReleaseRecords(&records);
            return status;
        }
    }
    if (__SvcResource *owner = pArg->pOwner) {
        owner->pService = pService;
        // When wrapping, `created` is empty, and copying it would erase the resource handle the
        // owner already has.
        if (!wrap)
            owner->hKernelResource = created.hResource;
    }
    for (uint32_t j = 0; j < pArg->count; ++j) {
        auto *record = reinterpret_cast<__SvcAllocation *>(records.next);
        // The record leaves the local list before mmiFillRecord may put the same links on the
        // owner's list. Without an owner the links stay null.
        utlLinkListDelete(&record->links);
        record->links.next = record->links.prev = nullptr;
        mmiFillRecord(record, pArg, j, created, wrap);
    }
    return status;
}

int mmFree(__ServiceRec *pService, MMARG_FREE *pArg)
{
    // A resource takes precedence: count and ppAllocations are ignored when it is set.
    if (pArg->pResource)
        return mmiFreeResource(pService, pArg->pResource);
    return mmiFreeList(pService, pArg->count, pArg->ppAllocations);
}

int mmLock(__ServiceRec *pService, MMARG_LOCK *pArg)
{
    __SvcAllocation *allocation = pArg->pAllocation;
    __SvcLockAllocationRetInfoRec locked{};
    // The record's flag decides, not the presence of a manager, because wrapped allocations are
    // unmanaged on a device that has one.
    const int status = allocation->managed ? mmiLockAmAllocation(pService, pArg, &locked)
                                           : __svcLockAllocation(pService, pArg, &locked);
    if (status < 0) {
        OS_PRINT(1, "mmLock : lock failed ! RetStatus = 0x%x\n", static_cast<uint32_t>(status));
        pArg->pCpuAddress = nullptr;
        pArg->handleChanged = 0;
        return status;
    }
    pArg->pCpuAddress = reinterpret_cast<void *>(static_cast<uintptr_t>(locked.cpuAddress));
    // Only a discarding lock can bring a new handle. On success without that flag handleChanged is
    // not written and keeps the caller's value.
    if (pArg->flags & MM_LOCK_DISCARD)
        mmiNoteHandle(allocation, locked.hAllocation, pArg);
    return status;
}

int mmUnlock(__ServiceRec *pService, MMARG_UNLOCK *pArg)
{
    // The first entry selects the path for the whole batch, so count must be at least one and the
    // entries must be of one kind.
    const int status = pArg->ppAllocations[0]->managed ? mmiUnlockAmAllocation(pService, pArg)
                                                       : __svcUnlockAllocation(pService, pArg);
    if (status < 0)
        OS_PRINT(1, "mmUnlock : unlock failed ! RetStatus = 0x%x\n", static_cast<uint32_t>(status));
    return status;
}

// ---- queries ----------------------------------------------------------------------

uint32_t mmGetKMHandle(__SvcAllocation *pAllocation)
{
    // hList is the right field here: for a managed allocation hKernel is a manager index, while
    // hList names the kernel allocation around it.
    return pAllocation->hList;
}

uint64_t mmGetReservedPhyAddr(__SvcAllocation *pAllocation)
{
    return pAllocation->reservedPhysicalAddress;
}

uint64_t mmGetAllocationPhysicalAddress(__SvcAllocation *pAllocation)
{
    return pAllocation->physicalAddress;
}

int mmGetAllocationPatchInfo(__ServiceRec *pService, __SvcAllocation *pAllocation,
                             uint32_t *pPatchInfo, uint32_t *pOffset)
{
    DUZ2ARG_ESCAPE2 escape{};
    escape.pService = pService;
    escape.contextIndex = 0;
    escape.subCode = ICD_GENERIC_SUB_ALLOCATION_PATCH_INFO;
    // The query goes by the handle of the surrounding kernel allocation; the position inside it
    // comes from the record, not from the escape.
    escape.pInput = &pAllocation->hList;
    escape.inputSize = sizeof(pAllocation->hList);
    escape.pOutput = pPatchInfo;
    escape.outputSize = sizeof(*pPatchInfo);
    DUZ2Escape2(&escape);
    *pOffset = pAllocation->listOffset;
    return 0;
}

// ---- fences -----------------------------------------------------------------------

// Without the callbacks of a memory-manager client no fence is sent, none has
// completed and no context is current.
int mmSendFence(__ServiceRec *pService, uint64_t fence, uint32_t **ppWritePointer,
                uint32_t contextId, uint32_t contentBit)
{
    if (!pService->pfnSendFence)
        return 0;
    // The callback gets the fence object of the context's slot instead of the context id.
    return pService->pfnSendFence(pService, mmiFenceObject(pService, contextId), fence, 0,
                                  contentBit, ppWritePointer);
}

uint64_t mmGetCurrentFence(__ServiceRec *pService, uint32_t contextId)
{
    if (!pService->pfnGetCurrentFence)
        return 0;
    return pService->pfnGetCurrentFence(pService, mmiFenceObject(pService, contextId));
}

void **mmGetActiveDevice(__ServiceRec *pService)
{
    // The fallback is a table of null entries, so the manager can walk the result without testing
    // the pointer itself.
    return pService->pfnGetActiveDevice ? pService->pfnGetActiveDevice(pService)
                                        : kNoFenceContexts;
}

void mmSaveFenceID(__ServiceRec *pService, __SvcAllocation *, uint64_t fence,
                   uint32_t contextId, uint32_t trackingWord)
{
    AM_MANAGER *manager = mmiManager(pService);
    // Without a manager no sub-allocated range has to wait for a fence, so there is nothing to
    // record.
    if (!manager)
        return;
    ManagerSection section(manager);
    amSaveFenceID(pService, manager, trackingWord, fence, contextId);
}

// ---- the allocation manager -------------------------------------------------------

int mmCreateAllocationManager(__ServiceRec *pService)
{
    // Stays zero if the query does not write a value, and reserved memory is then not asked for.
    uint32_t useReserved = 0;
    osRegistryQuery(pService, 0, "KQGDW_D3D_UseReservedVidMM", &useReserved);
    AM_CREATE_ARG create{};
    create.pfnCreateAllocationDesc = amiKMCreateAllocationDesc;
    create.pfnCreateAllocation = amiKMCreateAllocation;
    create.pfnDestroyAllocation = amiKMDestroyAllocation;
    create.pfnLockAllocation = amiKMLockAllocation;
    create.pfnUnlockAllocation = amiKMUnLockAllocation;
    // The manager calls these two with the service record as argument, so its fence questions end
    // in the same client callbacks the rest of the driver uses.
    create.pfnGetCurrentFence = mmiCurrentFence;
    create.pfnGetContextTable = mmiFenceContexts;
    if (useReserved)
        mmiQueryReservedMemory(pService, &create);
    AM_MANAGER *manager = nullptr;
    // Unlike the other calls, this one returns 1 for success and 0 for failure.
    if (amCreateAllocationManager(pService, &create, &manager) != 0)
        return 0;
    // Stored only after creation has succeeded; from then on mmAlloc sends new requests to the
    // manager.
    pService->pDevice->pAllocationManager = manager;
    return 1;
}

void mmDestroyAllocationManager(__ServiceRec *pService)
{
    AM_MANAGER *manager = mmiManager(pService);
    if (!manager)
        return;
    // Managed records must be freed before this, because their locks and frees would look up the
    // manager again and find null.
    amDestroyAllocationManager(pService, manager);
    // Clearing the pointer sends later allocations to the kernel path and makes a second call
    // harmless.
    pService->pDevice->pAllocationManager = nullptr;
}

// ---- entries that do nothing on this platform -------------------------------------

void mmInitalize(__ServiceRec *, MMARG_INIT *) {}

void mmDestroy(__ServiceRec *) {}

void mmInitalizeDc(__ServiceRec *, void *) {}

void mmDestroyDc(__ServiceRec *, void *) {}

void mmUpdateEvent(__ServiceRec *, void *) {}

void mmRemoveEvent(__ServiceRec *, void *) {}

// The entries that return a value report 0, which callers testing for a negative status take as
// success.
int mmMap(__ServiceRec *, void *)
{
    return 0;
}

int mmUnMap(__ServiceRec *, void *)
{
    return 0;
}

int mmSync(__ServiceRec *, void *)
{
    return 0;
}

int mmRegisterEvent(__ServiceRec *, void *)
{
    return 0;
}
