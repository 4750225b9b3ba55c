/*
 * Builds and submits the command buffers of a device's GPU contexts. cmGetSpace picks the lowest
 * selected context, opens its buffer if needed and hands out a cursor; the caller writes commands,
 * registers the addresses in them with cmAddAllocation and commits the dwords with cmReleaseSpace.
 * cmFlush closes, submits and resets the buffers that hold something, and also runs inside a space
 * request when room runs out or the selection has changed. Commands built in temporary space
 * outlive such a flush: their patches are saved before the submission and registered again for the
 * next buffer.
 */
#include "platform/cm_icd_common.h"

#include "platform/LinkList.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/cm_linux.h"
#include "platform/mm_icd_common.h"

int (*pfnCModelFlushEngine)(uint32_t engine) = nullptr;

namespace {

constexpr uint32_t kWriteFlag = 1u << 0;
constexpr uint32_t kContentFlag = 1u << 1;
constexpr uint32_t kReferenced = 1;
// Includes the bit of kReferenced, so OR-ing either value into a state never downgrades a write.
constexpr uint32_t kReferencedForWriting = 3;
constexpr uint32_t kSlotMask = 0x00FFFFFF;
// Stored when a registration passes offset -1; the allocation's list offset is then not added.
constexpr uint32_t kNoOffset = 0xFFFFFFFFu;

// Header dword 3: the content bit, the OpenCL-only bit and the length in dwords.
constexpr unsigned kHeaderControl = 3;
constexpr uint32_t kHeaderContent = 1u << 0;
constexpr uint32_t kHeaderOpenCLOnly = 1u << 1;
constexpr uint32_t kHeaderCleared = 0x003FFFFC;  // bits 2 to 21
constexpr unsigned kHeaderLengthShift = 4;
constexpr uint32_t kHeaderLengthMask = 0x3FFFF;  // 18 bits

// Identifier of a context in fence requests.
constexpr uint32_t kContextsPerDevice = 32;

__SvcGPUContextRec *cmiCurrent(__ServiceRec *pService)
{
    return &pService->gpuContexts[pService->currentContextIndex];
}

uint32_t cmiDwordsWritten(const __SvcGPUContextRec *pContext)
{
    return static_cast<uint32_t>(pContext->pWritePointer - pContext->pBufferStart);
}

// An address `dwords` away from `base`; it may lie outside the block of `base`, as a
// reservation base in temporary space does.
uint32_t *cmiOffsetAddress(const void *base, int64_t dwords)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uintptr_t>(base) +
                                        static_cast<uintptr_t>(dwords * 4));
}

void cmiOpenBuffer(__ServiceRec *pService, __SvcGPUContextRec *pContext)
{
    // The callback may register an address in the header it writes (the chip device's
    // hardware context): patch locations are measured from this buffer's start.
    pContext->pReservationBase = pContext->pBufferStart;
    // The callback gets the free dwords in arg.value and reports in the same field how many it
    // wrote, which are then taken from the room.
    CMARG_BROADCAST arg{};
    arg.code = CM_BROADCAST_OPEN;
    arg.value = pContext->freeDwords;
    arg.bufferStart = pContext->pBufferStart;
    pService->pfnBufferCallback(pService, &arg);
    const uint32_t written = static_cast<uint32_t>(arg.value);
    pContext->freeDwords -= written;
    pContext->pWritePointer += written;
    pContext->opened = 1;
}

void cmiMarkReservation(__SvcGPUContextRec *pContext)
{
    // Entries from these counts on belong to commands not yet committed; cmFlush takes the
    // difference to patchListCount as the patches it must set aside.
    pContext->allocationCountAtReservation = pContext->allocationListCount;
    pContext->patchCountAtReservation = pContext->patchListCount;
}

// Step 2 of a reservation: every context that lacks room, or that the previous
// selection named when the selection changed, is flushed.
void cmiMakeRoom(__ServiceRec *pService, const CMARG_GETSPACE *pArg)
{
    // cmFlush submits every context that holds something, not just context i, so later rounds
    // normally test counts that were already reset. A change of selection also flushes contexts
    // that stay selected: going from mask 1 to mask 3 flushes context 0.
    const uint32_t mask = pService->gpuSelectionMask;
    const uint32_t previous = pService->previousSelectionMask;
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        const __SvcGPUContextRec *context = &pService->gpuContexts[i];
        const bool deselected = mask != previous && ((previous >> i) & 1);
        if (deselected || static_cast<int64_t>(context->freeDwords) < pArg->dwords ||
            context->freeAllocationEntries < pArg->allocationEntries ||
            context->freePatchEntries < pArg->patchEntries)
            cmFlush(pService, 0);
    }
}

// The lowest existing context the selection names, or -1.
int cmiLowestSelected(const __ServiceRec *pService)
{
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i)
        if ((pService->gpuSelectionMask >> i) & 1)
            return static_cast<int>(i);
    return -1;
}

void cmiListOtherSelected(__ServiceRec *pService, __SvcGPUContextRec *pContext, uint32_t lowest)
{
    // With contexts 0 to 3 and mask 13 the lowest is 0 and the list becomes 2, 3.
    pContext->otherSelectedCount = 0;
    for (uint32_t i = lowest + 1; i < pService->gpuContextCount; ++i)
        if ((pService->gpuSelectionMask >> i) & 1)
            pContext->otherSelected[pContext->otherSelectedCount++] = i;
}

// Makes room and selects the current context; null when none is selected.
__SvcGPUContextRec *cmiSelectContext(__ServiceRec *pService, const CMARG_GETSPACE *pArg)
{
    if (pService->gpuContextCount == 0)
        return nullptr;
    // Runs before the selection is looked up, so a mask that names no existing context still
    // flushes what the previous one left, although the request is then refused.
    cmiMakeRoom(pService, pArg);
    const int lowest = cmiLowestSelected(pService);
    if (lowest < 0)
        return nullptr;
    pService->currentContextIndex = static_cast<uint32_t>(lowest);
    return &pService->gpuContexts[lowest];
}

bool cmiEntriesFit(const __SvcGPUContextRec *pContext, const CMARG_GETSPACE *pArg)
{
    return pContext->freeAllocationEntries >= pArg->allocationEntries &&
           pContext->freePatchEntries >= pArg->patchEntries;
}

int cmiRefuse(CMARG_GETSPACE *pArg)
{
    *pArg->ppCursor = nullptr;
    return static_cast<int>(CM_STATUS_NO_SPACE);
}

// Allocation list, patch list and tracking.

uint32_t cmiAddTracking(__SvcGPUContextRec *pContext, __SvcAllocation *pAllocation, bool write)
{
    // cmReset starts the count at 1, which leaves index 0 free to mean a patch without an
    // allocation.
    const uint32_t t = pContext->trackingCount++;
    pAllocation->referenceState |= write ? kReferencedForWriting : kReferenced;
    __SvcTrackingEntry &entry = pContext->pTrackingTable[t];
    entry.pAllocation = pAllocation;
    // Handle and index array are copied so that cmiUntrack works with the values from the time of
    // registration, even if the allocation's own fields change before the flush.
    entry.hKernel = pAllocation->hKernel;
    entry.pListIndices = pAllocation->pListIndices;
    return t;
}

uint32_t cmiTrack(uint32_t deviceIndex, __SvcGPUContextRec *pContext,
                  __SvcAllocation *pAllocation, bool write)
{
    // Low device numbers find the index in the allocation itself; the others search the table. A
    // cached index is valid for the current buffer only, so cmiUntrack must reset it at each
    // flush.
    if (deviceIndex < SVC_DEVICE_INDEX_SLOTS) {
        uint32_t &index = pAllocation->trackingIndices[deviceIndex];
        if (index == SVC_INDEX_NONE)
            index = cmiAddTracking(pContext, pAllocation, write);
        return index;
    }
    for (uint32_t t = 1; t < pContext->trackingCount; ++t) {
        const __SvcTrackingEntry &entry = pContext->pTrackingTable[t];
        // Both must match: the same object with another kernel handle gets its own entry, so that
        // cmiUntrack can pass each handle to mmSaveFenceID.
        if (entry.pAllocation == pAllocation && entry.hKernel == pAllocation->hKernel)
            return t;
    }
    return cmiAddTracking(pContext, pAllocation, write);
}

uint32_t cmiAddListEntry(__SvcGPUContextRec *pContext, const __SvcAllocation *pAllocation,
                         uint32_t flags)
{
    const uint32_t l = pContext->allocationListCount++;
    pContext->pAllocationList[l].hList = pAllocation->hList;
    pContext->pAllocationList[l].flags = flags;
    --pContext->freeAllocationEntries;
    return l;
}

// A later registration for writing makes the whole buffer's use a write.
void cmiMarkWrite(__SvcGPUContextRec *pContext, __SvcAllocation *pAllocation, uint32_t l,
                  uint32_t flags)
{
    if (!(flags & kWriteFlag))
        return;
    pContext->pAllocationList[l].flags |= kWriteFlag;
    pAllocation->referenceState = kReferencedForWriting;
}

uint32_t cmiListAllocation(uint32_t deviceIndex, __SvcGPUContextRec *pContext,
                           __SvcAllocation *pAllocation, uint32_t flags)
{
    if (deviceIndex < SVC_DEVICE_INDEX_SLOTS) {
        uint32_t &index = pAllocation->pListIndices[deviceIndex];
        if (index == SVC_INDEX_NONE)
            index = cmiAddListEntry(pContext, pAllocation, flags);
        else
            cmiMarkWrite(pContext, pAllocation, index, flags);
        return index;
    }
    for (uint32_t l = 1; l < pContext->allocationListCount; ++l)
        if (pContext->pAllocationList[l].hList == pAllocation->hList) {
            cmiMarkWrite(pContext, pAllocation, l, flags);
            return l;
        }
    return cmiAddListEntry(pContext, pAllocation, flags);
}

void cmiAppendPatch(__SvcGPUContextRec *pContext, const CMARG_ADDALLOCATION *pArg,
                    uint32_t allocationIndex, uint32_t offset, uint32_t owner)
{
    const uint32_t p = pContext->patchListCount++;
    __SvcPatchListEntry &entry = pContext->pPatchList[p];
    entry.allocationIndex = allocationIndex;
    entry.slotWord = pArg->slotWord;
    entry.patchWord = pArg->patchWord;
    entry.offset = offset;
    // Byte distance from the reservation base, rounded down to a dword. In the buffer itself, a
    // location 10 dwords in gives 40. In temporary space, with 100 dwords already in the buffer,
    // the base lies 400 bytes before the block, so block dword 5 gives 420: its place once copied
    // behind the write pointer.
    entry.location = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pArg->pLocation) -
                                           reinterpret_cast<uintptr_t>(pContext->pReservationBase)) &
                     ~3u;
    entry.splitPoint = pContext->splitPoint;
    // The owner is a tracking index; cmSavePatchList uses it to find the allocation again, since
    // the entry itself holds only the list index.
    pContext->pPatchOwnerTable[p] = owner;
    --pContext->freePatchEntries;
}

void cmiBindSlot(__SvcGPUContextRec *pContext, uint32_t slotWord, void *pAllocation,
                 uint64_t offset)
{
    DUZ2_AllocationStateTable *table = pContext->pAllocationStateTable;
    if (!table || !table->trackingEnabled)
        return;
    DUZ2_AllocationState &state = table->pEntries[slotWord & kSlotMask];
    state.pAllocation = pAllocation;
    state.offset = offset;
}

void cmiAddAllocation(__ServiceRec *pService, __SvcGPUContextRec *pContext,
                      const CMARG_ADDALLOCATION *pArg)
{
    __SvcAllocation *allocation = pArg->pAllocation;
    const uint32_t d = pService->deviceIndex;
    const uint32_t t = cmiTrack(d, pContext, allocation, pArg->flags & kWriteFlag);
    const uint32_t l = cmiListAllocation(d, pContext, allocation, pArg->flags);
    // The patch offset includes the allocation's list offset, the slot state does not: offset
    // 0x100 with list offset 0x1000 puts 0x1100 into the patch and 0x100 into the slot. An offset
    // of -1 becomes kNoOffset instead.
    const uint32_t offset = pArg->offset == -1
                                ? kNoOffset
                                : static_cast<uint32_t>(pArg->offset + allocation->listOffset);
    cmiAppendPatch(pContext, pArg, l, offset, t);
    cmiBindSlot(pContext, pArg->slotWord, allocation, static_cast<uint64_t>(pArg->offset));
}

void cmiFreeSlot(__SvcGPUContextRec *pContext, const CMARG_ADDALLOCATION *pArg)
{
    cmiAppendPatch(pContext, pArg, 0, 0, 0);
    cmiBindSlot(pContext, pArg->slotWord, nullptr, 0);
}

// The registration offset of a patch entry, without the allocation's list offset.
int64_t cmiSavedOffset(const __SvcPatchListEntry &entry, const __SvcAllocation *pAllocation)
{
    if (!pAllocation)
        return entry.offset;
    if (entry.offset == kNoOffset)
        return -1;
    // cmiAddAllocation adds the list offset again on restore, so it must come off here: 0x1100
    // less 0x1000 gives back 0x100. Otherwise the offset would grow at each flush that carries the
    // patch over.
    return static_cast<uint32_t>(entry.offset - pAllocation->listOffset);
}

// Flush.

bool cmiEmpty(const __SvcGPUContextRec *pContext)
{
    // Empty is judged by the free count alone: the value cmReset leaves, or the entire buffer.
    // Once the opening callback has taken dwords from the count cmReset left, the buffer counts as
    // filled.
    return pContext->freeDwords == pContext->bufferDwords - CM_RESERVED_DWORDS ||
           pContext->freeDwords == pContext->bufferDwords;
}

bool cmiHooked(const __ServiceRec *pService)
{
    return pService->pDevice->deviceKind == SVC_DEVICE_KIND_HOOKED;
}

uint32_t cmiContextId(const __ServiceRec *pService, uint32_t contextIndex)
{
    // Device 2, context 3 gives 67. Identifiers stay distinct as long as a context index is below
    // 32.
    return pService->deviceIndex * kContextsPerDevice + contextIndex;
}

void cmiSendFence(__ServiceRec *pService, __SvcGPUContextRec *pContext, uint32_t i)
{
    // The fence goes into the buffer itself, so a location registered meanwhile must be measured
    // from the buffer's start. The previous base is put back afterwards because cmRestorePatchList
    // reads it.
    uint32_t *base = pContext->pReservationBase;
    pContext->pReservationBase = pContext->pBufferStart;
    if (!hwNULL)
        ++pService->fenceCounters[i];
    uint32_t *writePointer = pContext->pWritePointer;
    mmSendFence(pService, pService->fenceCounters[i], &writePointer, cmiContextId(pService, i),
                pContext->contentBit);
    pContext->freeDwords -= static_cast<uint32_t>(writePointer - pContext->pWritePointer);
    pContext->pWritePointer = writePointer;
    pContext->pReservationBase = base;
}

bool cmiCloseBuffer(__ServiceRec *pService, __SvcGPUContextRec *pContext)
{
    // Here bufferStart carries the write pointer, not the start; value goes in as the free dwords
    // and comes back as the dwords written. A zero result makes the close fail before any count
    // has changed.
    CMARG_BROADCAST arg{};
    arg.code = CM_BROADCAST_CLOSE;
    arg.value = pContext->freeDwords;
    arg.bufferStart = pContext->pWritePointer;
    if (!pService->pfnBufferCallback(pService, &arg)) {
        OS_PRINT(1, "CM close buffer failed !\n");
        return false;
    }
    const uint32_t written = static_cast<uint32_t>(arg.value);
    pContext->freeDwords -= written;
    pContext->pWritePointer += written;
    return true;
}

void cmiWriteHeaderFlags(const __ServiceRec *pService, __SvcGPUContextRec *pContext)
{
    // The flags have to reach the header before cmReset clears them in the context. While content
    // flags are disabled, the content bit stays as the header has it.
    uint32_t &control = pContext->pBufferStart[kHeaderControl];
    if (pService->contentFlagEnable)
        control = (control & ~kHeaderContent) | (pContext->contentBit & 1);
    control = (control & ~kHeaderOpenCLOnly) | ((pContext->openCLOnly & 1) << 1);
}

// Every allocation the buffer referenced is registered afresh in the next buffer.
void cmiUntrack(__ServiceRec *pService, __SvcGPUContextRec *pContext, uint32_t i)
{
    // Has to follow cmiSendFence, which sets the number that managed allocations are given here.
    // Clearing all device slots makes the next registration treat the allocation as new; a
    // leftover index would point into the lists of a buffer already submitted.
    for (uint32_t t = 1; t < pContext->trackingCount; ++t) {
        const __SvcTrackingEntry &entry = pContext->pTrackingTable[t];
        __SvcAllocation *allocation = entry.pAllocation;
        allocation->referenceState = 0;
        for (uint32_t d = 0; d < SVC_DEVICE_INDEX_SLOTS; ++d) {
            allocation->trackingIndices[d] = SVC_INDEX_NONE;
            entry.pListIndices[d] = SVC_INDEX_NONE;
        }
        if (allocation->managed)
            mmSaveFenceID(pService, allocation, pService->fenceCounters[i],
                          cmiContextId(pService, i), entry.hKernel);
    }
}

void cmiSealBuffer(__SvcGPUContextRec *pContext)
{
    *pContext->pWritePointer = CM_END_WORD;
    // The end word is neither counted in the length nor taken from the free dwords, so sealing
    // must follow everything that writes commands. 100 dwords give 0x640 in the length field; bits
    // 0 and 1 keep the flags of cmiWriteHeaderFlags.
    uint32_t &control = pContext->pBufferStart[kHeaderControl];
    control = (control & ~kHeaderCleared) |
              ((cmiDwordsWritten(pContext) & kHeaderLengthMask) << kHeaderLengthShift);
}

void cmiReportRender(int status)
{
    const uint32_t code = static_cast<uint32_t>(status);
    OS_PRINT(1, "CM Render failed ! RetStatus = 0x%x\n", code);
    if (code == CM_STATUS_ILLEGAL_INSTRUCTION)
        OS_PRINT(1, "CM Render failed : illegal instruction !\n");
    else if (code == CM_STATUS_OUT_OF_MEMORY)
        OS_PRINT(1, "CM Render failed : out of memory !\n");
}

bool cmiListEmpty(const DUZ2_LINKLIST_NODE *pHead)
{
    return !pHead->next || pHead->next == pHead;
}

int cmiFree(__ServiceRec *pService, MMARG_FREE *pArg)
{
    const int status = mmFree(pService, pArg);
    if (status < 0)
        OS_PRINT(1, "mmFree : destroy allocation failed!\n");
    return status;
}

// Releases what waited for the context's submission; the status of the last release
// that reported one.
int cmiReleaseWaiting(__ServiceRec *pService, __SvcGPUContextRec *pContext)
{
    int status = 0;
    while (!cmiListEmpty(&pContext->singleReleaseList)) {
        // The cast holds only while the links are the first member of the record. The record is
        // unlinked before it is freed, since the links lie in the freed memory.
        auto *resource = reinterpret_cast<__SvcResource *>(pContext->singleReleaseList.next);
        utlLinkListDelete(&resource->links);
        MMARG_FREE arg{};
        arg.pResource = resource;
        if (const int released = cmiFree(pService, &arg))
            status = released;
        osFreeMem(resource);
    }
    while (!cmiListEmpty(&pContext->batchedReleaseList)) {
        __SvcAllocation *batch[CM_RELEASE_BATCH];
        MMARG_FREE arg{};
        arg.ppAllocations = batch;
        // Up to CM_RELEASE_BATCH allocations go into one mmFree call, and the outer loop starts a
        // fresh argument until the list is empty. Unlike the single resources, these records are
        // not passed to osFreeMem here.
        while (arg.count < CM_RELEASE_BATCH && !cmiListEmpty(&pContext->batchedReleaseList)) {
            auto *allocation =
                reinterpret_cast<__SvcAllocation *>(pContext->batchedReleaseList.next);
            utlLinkListDelete(&allocation->links);
            batch[arg.count++] = allocation;
        }
        if (const int released = cmiFree(pService, &arg))
            status = released;
    }
    return status;
}

}  // namespace

// Space and selection.

int cmGetSpace(__ServiceRec *pService, CMARG_GETSPACE *pArg)
{
    __SvcGPUContextRec *context = cmiSelectContext(pService, pArg);
    if (!context)
        return cmiRefuse(pArg);
    cmiListOtherSelected(pService, context, pService->currentContextIndex);
    // Recorded after cmiMakeRoom has compared it, so that a change of selection causes one flush
    // and not one at each request.
    pService->previousSelectionMask = pService->gpuSelectionMask;
    if (!context->opened)
        cmiOpenBuffer(pService, context);
    // Room was made above: what still does not fit exceeds an empty buffer.
    if (static_cast<int64_t>(context->freeDwords) < pArg->dwords ||
        !cmiEntriesFit(context, pArg))
        return cmiRefuse(pArg);
    // Flag value 2 becomes bit value 1. It is collected by OR, so one request marks the whole
    // buffer until cmReset.
    if (pService->contentFlagEnable)
        context->contentBit |= (pArg->flags & kContentFlag) >> 1;
    context->pReservationBase = context->pBufferStart;
    // The room is not deducted yet: cmReleaseSpace later takes off what was really written, which
    // may be less than requested.
    context->reservedDwords = static_cast<uint32_t>(pArg->dwords);
    cmiMarkReservation(context);
    *pArg->ppCursor = context->pWritePointer;
    context->dwordsInReservation = cmiDwordsWritten(context);
    return 0;
}

void cmReleaseSpace(__ServiceRec *pService, CMARG_RELEASESPACE *pArg)
{
    __SvcGPUContextRec *context = cmiCurrent(pService);
    const uint32_t written = static_cast<uint32_t>(pArg->dwords);
    context->freeDwords -= written;
    context->pWritePointer += written;
    // The mark moves up, so the patches registered so far belong to committed commands and a flush
    // submits them with the buffer instead of saving them.
    cmiMarkReservation(context);
    context->pReservationBase = context->pBufferStart;
    context->dwordsInReservation += written;
}

// The reservation base lies as far before the temporary block as the buffer holds
// dwords, so that patch locations measured from it are buffer positions.
void cmGetTempSpace(__ServiceRec *pService, CMARG_GETSPACE *pArg)
{
    __SvcGPUContextRec *context = cmiSelectContext(pService, pArg);
    if (!context) {
        cmiRefuse(pArg);
        return;
    }
    if (!context->opened)
        cmiOpenBuffer(pService, context);
    pService->previousSelectionMask = pService->gpuSelectionMask;
    if (!context->pTemporaryBlock || pArg->dwords > CM_TEMP_BLOCK_SIZE / 4 ||
        !cmiEntriesFit(context, pArg)) {
        cmiRefuse(pArg);
        return;
    }
    *pArg->ppCursor = static_cast<uint32_t *>(context->pTemporaryBlock);
    cmiMarkReservation(context);
    const uint32_t written = cmiDwordsWritten(context);
    context->pReservationBase = cmiOffsetAddress(context->pTemporaryBlock, -int64_t{written});
    // Tells cmRestorePatchList that the uncommitted commands lie outside the buffer and survive
    // its reset.
    context->temporarySpaceInUse = 1;
    context->dwordsInReservation = written;
}

void cmReleaseTempSpace(__ServiceRec *pService, CMARG_RELEASESPACE *)
{
    // Neither the write pointer nor the free count moves here; commands copied into the buffer are
    // accounted for by cmReleaseSpace.
    __SvcGPUContextRec *context = cmiCurrent(pService);
    cmiMarkReservation(context);
    context->temporarySpaceInUse = 0;
    context->pReservationBase = context->pBufferStart;
}

int cmSetGPUSelection(__ServiceRec *pService, uint32_t mask)
{
    // Nothing is flushed here: the change takes effect in the next space request, where
    // cmiMakeRoom compares it with the previous mask.
    if (pService->gpuSelectionMask != mask)
        pService->gpuSelectionMask = mask;
    return 0;
}

uint32_t cmGetGPUSelection(__ServiceRec *pService)
{
    return pService->gpuSelectionMask;
}

void cmAddSplitPoint(__ServiceRec *pService, uint32_t)
{
    __SvcGPUContextRec *context = cmiCurrent(pService);
    context->splitPoint = cmiDwordsWritten(context) * 4;
}

void cmSetOpenCLOnlyFlags(__ServiceRec *pService)
{
    // The guard allows one decision per buffer: after a set or a clear, later sets do nothing
    // until cmReset. A clear does not look at the guard, so it also overrides an earlier set.
    if (pService->gpuContexts[0].openCLOnlyGuard)
        return;
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        __SvcGPUContextRec *context = &pService->gpuContexts[i];
        if (i > 0 && context->openCLOnlyGuard)
            return;
        context->openCLOnly = 1;
        context->openCLOnlyGuard = 1;
    }
}

void cmClearOpenCLOnlyFlags(__ServiceRec *pService)
{
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        pService->gpuContexts[i].openCLOnly = 0;
        pService->gpuContexts[i].openCLOnlyGuard = 1;
    }
}

int cmAllocationTracking(__ServiceRec *pService, uint32_t, uint32_t on)
{
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        DUZ2_AllocationStateTable *table = pService->gpuContexts[i].pAllocationStateTable;
        if (!table)
            continue;
        table->trackingEnabled = on;
        // Slots bound while tracking was off were not recorded, so the next
        // cmNeedUpdateFullAddress has to ask for all addresses.
        if (on)
            table->fullAddressUpdate = 1;
    }
    return 0;
}

int cmContentFlagEnable(__ServiceRec *pService, uint32_t, uint32_t value)
{
    pService->contentFlagEnable = value;
    return 0;
}

uint32_t cmNeedUpdateFullAddress(__ServiceRec *pService, uint32_t, uint32_t dwords)
{
    __SvcGPUContextRec *context = cmiCurrent(pService);
    uint32_t needed = 0;
    if (DUZ2_AllocationStateTable *table = context->pAllocationStateTable) {
        // The flag is handed out once: asking clears it, so the caller must act on the answer.
        needed = table->fullAddressUpdate;
        table->fullAddressUpdate = 0;
    }
    // The sum is 64-bit so that the largest request cannot wrap to 0. With 100 free dwords and the
    // flag clear, a request of 99 gives 0 and one of 100 gives 1.
    return needed | (context->freeDwords < uint64_t{dwords} + 1 ? 1u : 0u);
}

DUZ2_AllocationState *cmGetAllocationState(__ServiceRec *pService, uint32_t)
{
    const DUZ2_AllocationStateTable *table = cmiCurrent(pService)->pAllocationStateTable;
    return table ? table->pEntries : nullptr;
}

void cmClearAllocation(__ServiceRec *pService, uint32_t, __SvcAllocation *pAllocation)
{
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        const DUZ2_AllocationStateTable *table = pService->gpuContexts[i].pAllocationStateTable;
        if (!table || !table->pEntries)
            continue;
        for (uint32_t slot = 0; slot < table->entryCount; ++slot) {
            DUZ2_AllocationState &state = table->pEntries[slot];
            if (state.pAllocation == pAllocation) {
                state.pAllocation = nullptr;
                state.offset = 0;
            }
        }
    }
}

uint32_t cmCheckAllocationState(__ServiceRec *, uint32_t, __SvcAllocation *pAllocation)
{
    return pAllocation ? pAllocation->referenceState : 0;
}

int cmCModelFlushEngine(__ServiceRec *, uint32_t engine)
{
    return pfnCModelFlushEngine ? pfnCModelFlushEngine(engine) : 1;
}

int cmPresent(__ServiceRec *, CMARG_PRESENT *)
{
    return 0;
}

void cmMerge(__ServiceRec *, uint32_t, void *, void *) {}

// Allocation list and patch list.

// A null allocation registers nothing: the caller wrote an address the kernel cannot
// patch, and the buffer is submitted without it.
void cmAddAllocation(__ServiceRec *pService, CMARG_ADDALLOCATION *pArg)
{
    if (!pArg->pAllocation) {
        OS_PRINT(1, "cmAddAllocation : null allocation, nothing registered !\n");
#ifndef NDEBUG
        osAssert(0, "pArg->pAllocation != NULL", __FILE__, __LINE__);
#endif
        return;
    }
    cmiAddAllocation(pService, cmiCurrent(pService), pArg);
}

void cmFreeSlot(__ServiceRec *pService, CMARG_ADDALLOCATION *pArg)
{
    cmiFreeSlot(cmiCurrent(pService), pArg);
}

// Each saved location is a dword offset from the write pointer, so that it can be
// placed at the same distance from the write pointer of the next buffer.
void cmSavePatchList(__ServiceRec *pService, uint32_t contextIndex,
                     CMARG_ADDALLOCATION **ppSaved, uint32_t count)
{
    // Must run before cmiUntrack, which zeroes the reference state read here. Write access is
    // taken from that state, so it reflects the whole buffer's use of the allocation and not the
    // single patch.
    __SvcGPUContextRec *context = &pService->gpuContexts[contextIndex];
    void *memory = nullptr;
    *ppSaved = nullptr;
    if (osAllocMem(count * sizeof(CMARG_ADDALLOCATION), OS_TAG_DKQI, &memory) == OS_MEM_OK) {
        auto *saved = static_cast<CMARG_ADDALLOCATION *>(memory);
        const uint32_t written = cmiDwordsWritten(context);
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t p = context->patchCountAtReservation + k;
            const __SvcPatchListEntry &entry = context->pPatchList[p];
            const uint32_t owner = context->pPatchOwnerTable[p];
            __SvcAllocation *allocation =
                owner ? context->pTrackingTable[owner].pAllocation : nullptr;
            saved[k].pAllocation = allocation;
            saved[k].flags =
                allocation && allocation->referenceState == kReferencedForWriting ? 1 : 0;
            saved[k].slotWord = entry.slotWord;
            saved[k].patchWord = entry.patchWord;
            saved[k].offset = cmiSavedOffset(entry, allocation);
            // With 100 dwords written, location 420 is dword 105 and is saved as 5.
            saved[k].savedOffset =
                static_cast<intptr_t>(entry.location / 4) - static_cast<intptr_t>(written);
        }
        *ppSaved = saved;
    } else {
        OS_PRINT(1, "cmSavePatchList : alloc memory failed, pending patches dropped !\n");
    }
    // The lists are cut back even when no memory was available, so the buffer is submitted without
    // the uncommitted patches. The tracking entries stay, so that cmiUntrack resets those
    // allocations as well.
    context->allocationListCount = context->allocationCountAtReservation;
    context->patchListCount = context->patchCountAtReservation;
}

// Only commands built in temporary space reach the next buffer, copied behind its
// write pointer; so only there are their patches carried over. A reservation in the
// buffer itself ends with the submission.
void cmRestorePatchList(__ServiceRec *pService, uint32_t contextIndex,
                        CMARG_ADDALLOCATION *pSaved, uint32_t count)
{
    __SvcGPUContextRec *context = &pService->gpuContexts[contextIndex];
    uint32_t *base = context->pReservationBase;
    // Marked before the entries are registered again, so they remain uncommitted and a further
    // flush would save them once more.
    cmiMarkReservation(context);
    if (!context->temporarySpaceInUse) {
        osFreeMem(pSaved);
        context->pReservationBase = context->pBufferStart;
        return;
    }
    if (!context->opened) {
        context->pReservationBase = context->pBufferStart;
        cmiOpenBuffer(pService, context);
    }
    const uint32_t written = cmiDwordsWritten(context);
    context->pReservationBase = base;
    for (uint32_t k = 0; pSaved && k < count; ++k) {
        CMARG_ADDALLOCATION entry = pSaved[k];
        // This address is only measured against the base, not written to. With 8 dwords in the new
        // buffer and a saved offset of 5 the location becomes 52, which is dword 13.
        entry.pLocation = cmiOffsetAddress(base, written + pSaved[k].savedOffset);
        if (entry.pAllocation)
            cmiAddAllocation(pService, context, &entry);
        else
            cmiFreeSlot(context, &entry);
    }
    osFreeMem(pSaved);
    // The base follows the new fill level, so that later registrations in the block line up with
    // the restored ones: with 8 dwords written, block dword 5 again gives 52.
    context->pReservationBase = cmiOffsetAddress(context->pTemporaryBlock, -int64_t{written});
}

int cmHwPatchingEnable(__ServiceRec *pService, uint32_t, uint32_t value)
{
    pService->hardwarePatching = value;
    return 0;
}

void cmAddAllocationHwPatch(__ServiceRec *, CMARG_ADDALLOCATION *) {}

void cmFreeSlotHwPatch(__ServiceRec *, CMARG_ADDALLOCATION *) {}

int cmSaveAllocationListHwPatch(__ServiceRec *, uint32_t, CMARG_ADDALLOCATION **ppSaved)
{
    *ppSaved = nullptr;
    return 0;
}

void cmRestoreAllocationListHwPatch(__ServiceRec *, uint32_t, CMARG_ADDALLOCATION *, uint32_t) {}

int cmContextSyncWait(__ServiceRec *, CMARG_SYNCWAIT *)
{
    return 0;
}

// Flush.

int cmFlush(__ServiceRec *pService, uint32_t)
{
    int status = 0;
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        __SvcGPUContextRec *context = &pService->gpuContexts[i];
        if (cmiEmpty(context))
            continue;
        // Counted and saved before the fence and the closing commands, whose own registrations
        // must go with this buffer and not be carried over.
        const uint32_t pending = context->patchListCount - context->patchCountAtReservation;
        CMARG_ADDALLOCATION *saved = nullptr;
        if (pService->hardwarePatching)
            cmSaveAllocationListHwPatch(pService, i, &saved);
        else if (pending)
            cmSavePatchList(pService, i, &saved, pending);
        if (cmiHooked(pService) && pService->pfnPreSubmitHook)
            pService->pfnPreSubmitHook(pService, i);
        if (pService->fenceObjects[i])
            cmiSendFence(pService, context, i);
        if (!cmiCloseBuffer(pService, context)) {
            osFreeMem(saved);
            return status;
        }
        cmiWriteHeaderFlags(pService, context);
        cmiUntrack(pService, context, i);
        cmiSealBuffer(context);
        // A failed submission is remembered, but the buffer is still reset and the waiting
        // releases still run; a later failure replaces the status.
        if (const int rendered = __svcRender(pService, i)) {
            cmiReportRender(rendered);
            status = rendered;
        }
        cmReset(pService, i);
        if (cmiHooked(pService) && pService->pfnPostSubmitHook1)
            pService->pfnPostSubmitHook1(pService);
        if (cmiHooked(pService) && pService->pfnPostSubmitHook2)
            pService->pfnPostSubmitHook2(pService);
        if (const int released = cmiReleaseWaiting(pService, context))
            status = released;
        context->dwordsInReservation = cmiDwordsWritten(context);
        // With temporary space in use the restore runs even without patches, because the
        // reservation base must follow the new buffer's fill level.
        if (!pending && !context->temporarySpaceInUse)
            continue;
        if (pService->hardwarePatching)
            cmRestoreAllocationListHwPatch(pService, i, saved, pending);
        else
            cmRestorePatchList(pService, i, saved, pending);
    }
    return status;
}

void cmReset(__ServiceRec *pService, uint32_t contextIndex)
{
    // temporarySpaceInUse and pReservationBase are left alone, because cmRestorePatchList reads
    // both after the reset.
    __SvcGPUContextRec *context = &pService->gpuContexts[contextIndex];
    context->pWritePointer = context->pBufferStart;
    context->freeDwords = context->bufferDwords - CM_RESERVED_DWORDS;
    context->reservedDwords = 0;
    context->allocationListCount = 1;
    context->freeAllocationEntries = context->allocationListCapacity - 2;
    context->patchListCount = 0;
    context->freePatchEntries = context->patchListCapacity - 1;
    context->splitPoint = 0;
    context->openCLOnly = 0;
    context->openCLOnlyGuard = 0;
    context->trackingCount = 1;
    // The header is not written here; the next space request opens the buffer when it finds this
    // at 0.
    context->opened = 0;
    context->contentBit = 0;
    if (context->pAllocationStateTable)
        context->pAllocationStateTable->fullAddressUpdate = 1;
}
