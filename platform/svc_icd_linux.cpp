/*
 * Carries a display's requests to the kernel, one command record and one result record at a time.
 * An Escape object holds both records: a function fills fields at byte offsets, sends, then reads
 * the status and the answer. Return values follow no single convention: some functions give 1 for
 * success, some give 0, and some only tell whether the request was delivered, so each caller must
 * know which it is using. Opening a resource also allocates a record that the caller later hands
 * back. The short functions at the end send nothing and return constants.
 */
#include "platform/svc_icd_linux.h"

#include <cstring>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/ctx_icd_linux.h"
#include "platform/esc_icd_linux.h"
#include "platform/kqg_keinterface.h"

// While this is non-zero, svcPresent reports success without sending anything.
int hwNULL = 0;

namespace {

constexpr int kStatusFailed = static_cast<int>(ICD_ESC_STATUS_FAILED);
// Unsigned, unlike kStatusFailed, because it is compared with the kernel's raw status and not
// returned.
constexpr uint32_t kStatusOutOfMemory = 0x80000002;

// Fields of the command and result records, as byte offsets.
constexpr size_t kWord8 = 8;
constexpr size_t kWord12 = 12;
constexpr size_t kWord16 = 16;
constexpr size_t kWord20 = 20;
constexpr size_t kWord24 = 24;
constexpr size_t kWord32 = 32;

// Present command.
constexpr size_t kPresentDestination = 16;
constexpr size_t kPresentSource = 20;
constexpr size_t kPresentPrimary = 24;
constexpr size_t kPresentValue0 = 28;
// The two 64-bit values lie back to back at 28 and 36, neither a multiple of 8, so they must be
// written bytewise and not through a uint64_t pointer.
constexpr size_t kPresentValue1 = 36;
constexpr size_t kPresentRect = 44;
constexpr size_t kPresentFlags = 72;
constexpr size_t kPresentWord = 76;
constexpr size_t kPresentOverlayWord = 80;
constexpr size_t kPresentServerIndex = 84;
constexpr size_t kPresentCallWord1 = 88;

constexpr uint32_t kOpenResourceCount = 1;
constexpr unsigned kHyperDecodeStatus0Bit = 2;
constexpr unsigned kHyperDecodeStatus1Bit = 3;

// The wait record of request 0x35 names a display's vertical blank in word 1.
constexpr uint32_t kVsyncDisplays = 2;

// Zero-filled escape records, sent on the display's device; fields are given by their
// byte offsets in the records.
struct Escape {
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};

    explicit Escape(uint32_t code) { command.escapeCode = code; }

    unsigned char *commandAt(size_t offset)
    {
        return reinterpret_cast<unsigned char *>(&command) + offset;
    }
    const unsigned char *resultAt(size_t offset) const
    {
        return reinterpret_cast<const unsigned char *>(&result) + offset;
    }
    // memcpy makes any offset usable, aligned or not. The offset is not checked, so it must leave
    // room for the whole value inside the record.
    void put32(size_t offset, uint32_t value) { memcpy(commandAt(offset), &value, sizeof(value)); }
    void put64(size_t offset, uint64_t value) { memcpy(commandAt(offset), &value, sizeof(value)); }
    void putAddress(size_t offset, const void *address)
    {
        put64(offset, reinterpret_cast<uintptr_t>(address));
    }
    uint32_t get32(size_t offset) const
    {
        uint32_t value;
        memcpy(&value, resultAt(offset), sizeof(value));
        return value;
    }
    uint64_t get64(size_t offset) const
    {
        uint64_t value;
        memcpy(&value, resultAt(offset), sizeof(value));
        return value;
    }

    // 1 when the request reached the kernel.
    int send(const __ServiceRec *pService, uint32_t callWord0 = 0, uint32_t callWord1 = 0)
    {
        // Delivery and success are separate: a request that arrives but is refused still gives 1
        // here, with a non-zero status().
        return __svcSendOSEscape(pService->pDevice->fd, callWord0, callWord1, &command, &result);
    }
    uint32_t status() const { return result.status; }
};

uint32_t currentContext(const __ServiceRec *pService)
{
    // The index is read when the command is built, so a later context switch does not affect a
    // command already filled. It must name a valid element of gpuContexts.
    return pService->gpuContexts[pService->currentContextIndex].hContext;
}

// Both device handles, the current context and the caller's buffer word.
void fillHwContextCommand(Escape &escape, const __ServiceRec *pService, uint32_t bufferWord)
{
    escape.put32(kWord8, pService->pDevice->hDevice);
    escape.put32(kWord12, pService->pDevice->hSecondDevice);
    escape.put32(kWord16, currentContext(pService));
    escape.put32(kWord20, bufferWord);
}

int sendHwContextBuffer(uint32_t code, __ServiceRec *pService, const __SvcHwContextInfoRec *pInfo)
{
    Escape escape(code);
    fillHwContextCommand(escape, pService, pInfo->bufferWord);
    escape.send(pService);
    // Turns the kernel's 0 for success into 1.
    return escape.status() == 0 ? 1 : 0;
}

void fillPresentCommand(Escape &escape, const __ServiceRec *pService,
                        const __SvcPresentInfoRec *pInfo)
{
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    escape.put32(kWord12, currentContext(pService));
    escape.put32(kPresentDestination, static_cast<uint32_t>(pInfo->destination));
    escape.put32(kPresentSource, pInfo->hSource);
    escape.put32(kPresentPrimary, pInfo->hPrimary);
    escape.put64(kPresentValue0, pInfo->value0);
    escape.put64(kPresentValue1, pInfo->value1);
    // The size comes from the information record, and the rectangle has to fit into the 28 bytes
    // from 44 up to the flags at 72, which are written after it.
    memcpy(escape.commandAt(kPresentRect), pInfo->rect, sizeof(pInfo->rect));
    escape.put32(kPresentFlags, pInfo->flags);
    escape.put32(kPresentWord, pInfo->word);
    escape.put32(kPresentOverlayWord, pInfo->overlayWord);
    escape.put32(kPresentServerIndex, pInfo->serverIndex);
    escape.put32(kPresentCallWord1, pInfo->callWord1);
}

// The information record together with its allocation data, or null.
__SvcOpenResourceInfoRec *newOpenResourceInfo()
{
    void *info = nullptr;
    void *data = nullptr;
    if (osAllocMem(sizeof(__SvcOpenResourceInfoRec), OS_TAG_DKQI, &info) != OS_MEM_OK ||
        osAllocMem(SVC_OPEN_RESOURCE_DATA_SIZE, OS_TAG_DKQI, &data) != OS_MEM_OK) {
        // The second allocation is tried only after the first succeeded, so data is never held
        // here and info alone may need releasing.
        osFreeMem(info);
        return nullptr;
    }
    auto *record = static_cast<__SvcOpenResourceInfoRec *>(info);
    record->pAllocationData = data;
    record->allocationDataSize = SVC_OPEN_RESOURCE_DATA_SIZE;
    return record;
}

void releaseOpenResourceInfo(__SvcOpenResourceInfoRec *pInfo)
{
    // The data goes first, because its address is stored in the record released next.
    osFreeMem(pInfo->pAllocationData);
    osFreeMem(pInfo);
}

// Escape 14; the kernel writes the allocation handle into the record itself, which is
// the open block, and the allocation data behind it.
uint32_t openResource(__ServiceRec *pService, uint32_t hResource, __SvcOpenResourceInfoRec *pInfo)
{
    Escape escape(ICD_ESC_OPEN_RESOURCE);
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    escape.put32(kWord12, hResource);
    escape.put32(kWord20, kOpenResourceCount);
    // The kernel writes through this address, so the record and its data buffer must both exist
    // before the escape is sent.
    escape.putAddress(kWord32, pInfo);
    escape.send(pService);
    return escape.status();
}

}  // namespace

int svcCreateSyncObject2(__ServiceRec *pService, __SvcCreateSyncObjectInfoRec *pInfo)
{
    Escape escape(ICD_ESC_CREATE_SYNC_OBJECT);
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    // The record goes by address, with its size at byte 24, so it must stay valid until the send
    // returns.
    escape.putAddress(kWord16, pInfo);
    escape.put32(kWord24, sizeof(*pInfo));
    escape.send(pService);
    return 1;
}

int svcDestroySyncObject2(__ServiceRec *pService, uint32_t hSyncObject)
{
    Escape escape(ICD_ESC_DESTROY_SYNC_OBJECT);
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    escape.put32(kWord12, hSyncObject);
    return escape.send(pService);
}

int svcWaitSyncObject2(__ServiceRec *pService, __SvcWaitSyncObjectInfoRec *pInfo)
{
    Escape escape(ICD_ESC_WAIT_SYNC_OBJECT);
    // A wait belongs to the current context, whereas creating and destroying a sync object name
    // the device.
    escape.put32(kWord8, currentContext(pService));
    escape.putAddress(kWord16, pInfo);
    escape.put32(kWord24, sizeof(*pInfo));
    return escape.send(pService);
}

int svcSignalSyncObject2(__ServiceRec *pService, __SvcSignalSyncObjectInfoRec *pInfo)
{
    Escape escape(ICD_ESC_DESTROY_SYNC_OBJECT);
    escape.put32(kWord8, currentContext(pService));
    escape.put32(kWord12, pInfo->hSyncObject);
    return escape.send(pService);
}

int svcPresent(__ServiceRec *pService, __SvcPresentInfoRec *pInfo)
{
    if (hwNULL)
        return 0;
    Escape escape(ICD_ESC_PRESENT);
    fillPresentCommand(escape, pService, pInfo);
    // The server index and the call word travel twice: inside the command record and as words of
    // the call itself.
    escape.send(pService, pInfo->serverIndex, pInfo->callWord1);
    if (escape.status() == 0)
        return 0;
    // Running out of memory differs only in the message; the caller gets the same failure code as
    // for any other refusal.
    if (escape.status() == kStatusOutOfMemory)
        OS_PRINT(1, "svcPresent : out of memory!\n");
    return kStatusFailed;
}

int svcGetPrimarySurface(__ServiceRec *pService, __SvcGetPrimaryInfoRec *pInfo)
{
    Escape escape(ICD_ESC_GET_PRIMARY);
    escape.put32(kWord8, pService->pDevice->hDevice);
    escape.put32(kWord20, pInfo->word0);
    escape.put32(kWord24, pInfo->word1);
    escape.send(pService, pInfo->word0, pInfo->word1);
    if (escape.status() != 0)
        OS_PRINT(1, "mmAllocPrimary : get shared primary handle failed!\n");
    // The handle decides, not the status: an answer of 0 leaves the previously stored primary in
    // place. Since the function returns 1 either way, callers have to look at hSharedPrimary.
    if (uint32_t hPrimary = escape.get32(kWord16))
        pService->hSharedPrimary = hPrimary;
    return 1;
}

uint32_t __svcGetSurfaceByDrawableId(__ServiceRec *pService, __SvcOpenResourceRec *pRequest)
{
    Escape escape(ICD_ESC_GET_SURFACE_BY_DRAWABLE);
    escape.put32(kWord8, pRequest->drawableId);
    escape.send(pService, pRequest->callWord0, pRequest->callWord1);
    if (escape.status() != 0)
        OS_PRINT(1, "svcGetSurfaceByDrawId : failed!\n");
    // Returned whatever the status was; svcOpenResource takes 0 to mean that the drawable has no
    // surface.
    return escape.get32(kWord12);
}

int svcOpenResource(__ServiceRec *pService, __SvcOpenResourceRec *pRequest)
{
    uint32_t hResource = pRequest->hResource;
    // A handle given by the caller wins; the drawable is looked up only when there is none.
    if (hResource == 0)
        hResource = __svcGetSurfaceByDrawableId(pService, pRequest);
    // Returns 0 like a successful open. The request is not written on any failure path, so the
    // caller must clear `opened` beforehand and test it afterwards.
    if (hResource == 0)
        return 0;
    __SvcOpenResourceInfoRec *pInfo = newOpenResourceInfo();
    // The null test comes first, so openResource never sees a null record. The branch is shared by
    // both failures, hence the second test before the release.
    if (!pInfo || openResource(pService, hResource, pInfo) != 0) {
        OS_PRINT(1, "svcOpenResource : Open resource failed!\n");
        if (pInfo)
            releaseOpenResourceInfo(pInfo);
        return 0;
    }
    pRequest->resultWord = 0;
    pRequest->opened = 1;
    // Ownership passes to the request; the record is later released through
    // svcFreeOpenResourceInfo.
    pRequest->pInfo = pInfo;
    // With the handle cleared, using the same request again looks the drawable up afresh.
    pRequest->hResource = 0;
    return 0;
}

int svcFreeOpenResourceInfo(__ServiceRec *, __SvcOpenResourceInfoRec *pInfo)
{
    // Reads the data address from the record, so pInfo must not be null and must not be released
    // twice.
    releaseOpenResourceInfo(pInfo);
    return 0;
}

int svcGetAllocationInfo(__ServiceRec *pService, __SvcGetAllocationInfoRec *pInfo)
{
    Escape escape(ICD_ESC_GET_ALLOCATION_INFO);
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    escape.put32(kWord12, pInfo->hAllocation);
    escape.send(pService);
    if (escape.status() != 0)
        OS_PRINT(1, "svcGetAllocationInfo: failed!\n");
    // Copied even after a failure, so the caller must check the returned status before using the
    // information.
    memcpy(pInfo->info, escape.resultAt(kWord16), sizeof(pInfo->info));
    return static_cast<int>(escape.status());
}

// Packs the two switches into one byte, using only bit 0 of each: enable0 = 1 and enable1 = 1 send
// 3, enable0 = 0 and enable1 = 1 send 2, and a value of 2 counts as off.
int svcSetHyperDecode(__ServiceRec *pService, __SvcsetHyperDecodeInfoRec *pInfo)
{
    Escape escape(ICD_ESC_SET_HYPER_DECODE);
    *escape.commandAt(kWord8) =
        static_cast<unsigned char>((pInfo->enable0 & 1) | ((pInfo->enable1 & 1) << 1));
    escape.send(pService);
    if (escape.status() != 0)
        OS_PRINT(1, "svcSetHyperDecode: failed!\n");
    // The states come back in bits 2 and 3, above the positions used for the switches: an answer
    // of 0x08 gives status0 = 0 and status1 = 1.
    const unsigned char answer = *escape.resultAt(kWord8);
    pInfo->status0 = (answer >> kHyperDecodeStatus0Bit) & 1;
    pInfo->status1 = (answer >> kHyperDecodeStatus1Bit) & 1;
    return static_cast<int>(escape.status());
}

// Without the host library the kernel is asked with an empty request.
int svcGetHwContext(__ServiceRec *pService, __SvcHwContextInfoRec *pInfo)
{
    Escape escape(ICD_ESC_GET_HW_CONTEXT);
    if (g_bRunVMI)
        fillHwContextCommand(escape, pService, pInfo->bufferWord);
    escape.send(pService);
    const uint64_t value0 = escape.get64(kWord8);
    const uint64_t value1 = escape.get64(kWord16);
    // Only the low 32 bits are tested, so 0x100000000 counts as missing. Both values must be
    // present, otherwise pInfo keeps its old contents and the result is 0.
    if (static_cast<uint32_t>(value0) == 0 || static_cast<uint32_t>(value1) == 0)
        return 0;
    pInfo->value0 = value0;
    pInfo->value1 = value1;
    return 1;
}

int svcAddHWCtxBuffer(__ServiceRec *pService, __SvcHwContextInfoRec *pInfo)
{
    return sendHwContextBuffer(ICD_ESC_ADD_HW_CTX_BUFFER, pService, pInfo);
}

int svcRemoveHWCtxBuffer(__ServiceRec *pService, __SvcHwContextInfoRec *pInfo)
{
    return sendHwContextBuffer(ICD_ESC_REMOVE_HW_CTX_BUFFER, pService, pInfo);
}

int svcSwapLocalVid(__ServiceRec *pService, uint32_t value)
{
    Escape escape(ICD_ESC_SWAP_LOCAL_VID);
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    escape.put32(kWord12, value);
    return escape.send(pService);
}

int svcDeviceChanged(__ServiceRec *pService)
{
    Escape escape(ICD_ESC_DEVICE_CHANGED);
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    escape.send(pService);
    // Unlike svcSwapLocalVid, which reports delivery, this returns 1 only when the kernel's status
    // was 0.
    return escape.status() == 0 ? 1 : 0;
}

int svcGetMsc(__ServiceRec *pService, uint32_t display, uint32_t callWord0, uint32_t callWord1,
              uint64_t *pCounter)
{
    Escape escape(ICD_ESC_GET_MSC);
    escape.put32(kWord8, display);
    escape.send(pService, callWord0, callWord1);
    // *pCounter is written only after this test, so a failed query leaves the caller's last count
    // intact.
    if (escape.status() != 0) {
        OS_PRINT(1, "Get Vsync Count failed !\n");
        return kStatusFailed;
    }
    *pCounter = escape.get64(kWord16);
    return 0;
}

// The kernel's answer does not matter: a missed vertical blank only shortens the wait.
int svcWaitVsync(__ServiceRec *pService, uint32_t display)
{
    // Displays 0 and 1 are accepted; anything higher fails before the kernel is asked.
    if (display >= kVsyncDisplays)
        return kStatusFailed;
    // The display is sent one higher than its index: display 0 as 1, display 1 as 2.
    uint32_t record[3] = {0, display + 1, 0};
    kqgWaitEvent(pService->pDevice->fd, record);
    return 0;
}

// From here on both arguments are ignored, so null is accepted for either. The constant is the
// whole answer, and whether 0 or 1 is the good one depends on the function.
int svcNeedRestoreFrontBuffer(__ServiceRec *, void *) { return 1; }
int svcCloseResource(__ServiceRec *, void *) { return 0; }
int svcSetDisplayMode(__ServiceRec *, void *) { return 0; }
int svcSetExclusiveDisplay(__ServiceRec *, void *) { return 0; }
int svcMapUnmapPageTable(__ServiceRec *, void *) { return 0; }
int svcHasCpuInvisibleSeg(__ServiceRec *, void *) { return 0; }
int svcCreateSyncObject(__ServiceRec *, void *) { return 0; }
int svcQueryHybridMode(__ServiceRec *, void *) { return 0; }
// This query and the player command report failure, so callers must not expect an answer in the
// argument.
int svcQueryPageTableStatus(__ServiceRec *, void *) { return kStatusFailed; }
int svcPlayerCommand(__ServiceRec *, void *) { return kStatusFailed; }
int svcNotifyClientCount(__ServiceRec *, void *) { return 1; }
int svcSetQueuedLimit(__ServiceRec *, void *) { return 1; }
// Nothing is written to the argument, so a caller that reads its record afterwards finds what it
// stored there itself.
void svcGetMonitorInfo(__ServiceRec *, void *) {}
void svcGetDeviceIdentifier(__ServiceRec *, void *) {}
void svcDestroySyncObject(__ServiceRec *, void *) {}
void svcGetDrawableShareData(__ServiceRec *, void *) {}
