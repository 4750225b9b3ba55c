/*
 * Keeps a process-wide table of video devices and sets up or tears down the per-display service
 * records that run on them. Library load enumerates the cards and fills the table; opening a
 * display then copies its display information, picks a device from the table or borrows the GL
 * driver's, and creates the GPU contexts with their lists, temporary blocks and allocation-state
 * tables. Later steps read what earlier ones stored, so set-up order matters, and teardown
 * releases the contexts before the device. The command manager comes back through a callback that
 * receives only the service record.
 */
#include "platform/helper/video_service/video_service.h"

#include <cstdio>
#include <cstring>

#include "device/ChipDevice.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/cm_icd_common.h"

// Set-up copies these process-wide switches into the service record, so a change made afterwards
// does not reach the copies of a display already set up.
int __glDumpCommandData = 0;
char __glDumpPath[VIDEO_DUMP_PATH_SIZE] = {};

namespace {

__VideoServiceLinuxRec *videoiRecordOf(__ServiceRec *pService)
{
    // The cast holds because the service record is the first member of the video-service record,
    // which the header asserts; it must only be given service records embedded that way.
    return reinterpret_cast<__VideoServiceLinuxRec *>(pService);
}

// Releases the device record and the table entry of one minor and clears the entry.
void videoiReleaseEntry(uint32_t minor)
{
    __VideoOSDeviceRec *entry = __videoOSDevice[minor];
    if (!entry)
        return;
    // The device record goes first, because its address is read from the entry. This frees memory
    // only; a device that svcCreateDevice has made must go through svcDestroyDevice beforehand.
    osFreeMem(entry->pDevice);
    osFreeMem(entry);
    __videoOSDevice[minor] = nullptr;
}

void videoiDestroyOSDevices()
{
    for (uint32_t minor = 0; minor < SVC_MAX_OS_DEVICE; ++minor) {
        // Slots can be empty, since a card may be absent or enumeration may have stopped early, so
        // this also serves to undo a partly filled table.
        if (!__videoOSDevice[minor])
            continue;
        svcDestroyDevice(__videoOSDevice[minor]->pDevice);
        videoiReleaseEntry(minor);
    }
}

// Enters a new device for the enumerated minor in the table; 0 when it cannot be made,
// with the entry cleared again.
int videoiCreateOSDevice(const __SvcEnumSubDeviceInfoRec &found)
{
    const uint32_t minor = static_cast<uint32_t>(found.minor);
    void *entry = nullptr;
    void *device = nullptr;
    if (osAllocMem(sizeof(__VideoOSDeviceRec), OS_TAG_DKQI, &entry) != OS_MEM_OK)
        return 0;
    // The entry goes into the table before the device record is allocated, so that both failure
    // paths below can undo the work through videoiReleaseEntry.
    __videoOSDevice[minor] = static_cast<__VideoOSDeviceRec *>(entry);
    if (osAllocMem(sizeof(__SvcDeviceInfoRec), OS_TAG_DKQI, &device) != OS_MEM_OK) {
        videoiReleaseEntry(minor);
        return 0;
    }
    __videoOSDevice[minor]->pDevice = static_cast<__SvcDeviceInfoRec *>(device);

    __SvcCreateDeviceInfoRec create{};
    create.deviceKind = SVC_DEVICE_KIND_VIDEO;
    create.minor = minor;
    // Copying one byte less than the field holds leaves its last byte at the zero set by the
    // initialiser, so a name that fills the field still ends in a terminator.
    memcpy(create.name, found.name, sizeof(create.name) - 1);
    memcpy(create.busId, found.busId, sizeof(create.busId) - 1);
    create.pDevice = __videoOSDevice[minor]->pDevice;
    create.pDeviceInfo = __videoOSDevice[minor]->deviceInfo;
    if (!svcCreateDevice(&create)) {
        videoiReleaseEntry(minor);
        return 0;
    }
    return 1;
}

// The device-table entry of the minor that serves the display, null when none does.
__VideoOSDeviceRec *videoiTableDevice(const kqg_display_info_t &info)
{
    __SvcQuerySubDeviceIndexInfoRec query{};
    query.serverIndex = static_cast<int32_t>(info.serverIndex);
    query.screenIndex = static_cast<int32_t>(info.screenIndex);
    if (!svcQuerySubDeviceIndexInfo(&query))
        return nullptr;
    if (query.minor < 0 || static_cast<uint32_t>(query.minor) >= SVC_MAX_OS_DEVICE)
        return nullptr;
    // A minor within range may still have an empty slot; the caller treats that null like a failed
    // query.
    return __videoOSDevice[query.minor];
}

// A private entry holding the GL driver's device, null when the share record is
// incomplete or memory is short.
__VideoOSDeviceRec *videoiSharedDevice(const _VIDEO_SERVICE_GL_SHARE &share)
{
    if (!share.pDevice || !share.pDeviceInfo) {
        fprintf(stderr, "VIDEO_SERVICE:Share with OpenGL Device error!\n");
        return nullptr;
    }
    void *entry = nullptr;
    if (osAllocMem(sizeof(__VideoOSDeviceRec), OS_TAG_DKQI, &entry) != OS_MEM_OK)
        return nullptr;
    __VideoOSDeviceRec *shared = static_cast<__VideoOSDeviceRec *>(entry);
    // The device pointer is borrowed from the GL driver while the device information is copied, so
    // releasing this entry later frees the entry alone and leaves the driver's device alive.
    shared->pDevice = share.pDevice;
    memcpy(shared->deviceInfo, share.pDeviceInfo, sizeof(shared->deviceInfo));
    return shared;
}

// Chooses the display's device: the table's, or a private copy of the GL driver's.
int videoiChooseDevice(__VideoServiceLinuxRec *pVideoService, const _VIDEO_SERVICE_INIT_ARG &args)
{
    // A private entry left from an earlier set-up goes first.
    if (pVideoService->glShared)
        osFreeMem(pVideoService->pOSDevice);
    // The table lookup reads the record's own copy of the display information, so
    // videoiCopyDisplayInfo has to run first. glShared records who owns pOSDevice: 1 means a
    // private entry this record must free, 0 an entry that belongs to the table.
    if (!args.pGLShare) {
        pVideoService->pOSDevice = videoiTableDevice(*pVideoService->pDisplayInfo);
        pVideoService->glShared = 0;
    } else {
        pVideoService->pOSDevice = videoiSharedDevice(*args.pGLShare);
        pVideoService->glShared = pVideoService->pOSDevice ? 1 : 0;
    }
    if (!pVideoService->pOSDevice)
        return 0;
    pVideoService->service.pDevice = pVideoService->pOSDevice->pDevice;
    return 1;
}

// Forgets the display information and the device; what the contexts hold stays.
void videoiReleaseDisplay(__VideoServiceLinuxRec *pVideoService)
{
    pVideoService->pDisplayInfo =
        static_cast<kqg_display_info_t *>(osFreeMem(pVideoService->pDisplayInfo));
    // A table entry may serve other displays too and is only forgotten here; just the private
    // entry is freed. The flag has to be tested before it is cleared below.
    if (pVideoService->glShared)
        osFreeMem(pVideoService->pOSDevice);
    pVideoService->glShared = 0;
    pVideoService->pOSDevice = nullptr;
    pVideoService->service.pDevice = nullptr;
}

int videoiCopyDisplayInfo(__VideoServiceLinuxRec *pVideoService,
                          const kqg_display_info_t &info)
{
    void *copy = nullptr;
    if (osAllocMem(sizeof(kqg_display_info_t), OS_TAG_DKQ, &copy) != OS_MEM_OK)
        return 0;
    memcpy(copy, &info, sizeof(info));
    pVideoService->pDisplayInfo = static_cast<kqg_display_info_t *>(copy);
    return 1;
}

// An empty list: its head linked to itself.
void videoiMakeEmpty(DUZ2_LINKLIST_NODE *pHead)
{
    pHead->next = pHead;
    pHead->prev = pHead;
}

// Empty release lists and a temporary block for every context created.
int videoiPrepareContexts(__ServiceRec *pService)
{
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        __SvcGPUContextRec *context = &pService->gpuContexts[i];
        videoiMakeEmpty(&context->batchedReleaseList);
        videoiMakeEmpty(&context->singleReleaseList);
        // When a block cannot be had, those already allocated stay in their contexts;
        // __videoHelperInitService then frees them through __videoHelperDeInitService.
        if (osAllocMem(CM_TEMP_BLOCK_SIZE, OS_TAG_DKQ, &context->pTemporaryBlock) != OS_MEM_OK)
            return 0;
    }
    return 1;
}

// The host's dump path, cut to what the record holds and always terminated.
void videoiCopyDumpSwitches(__ServiceRec *pService)
{
    pService->dumpCommandData = static_cast<uint32_t>(__glDumpCommandData);
    // The bound leaves room for the terminator and stops the scan even if the host filled the
    // whole array. A path of "/tmp" gives length 4, and the zero goes to index 4.
    const size_t length = strnlen(__glDumpPath, sizeof(pService->dumpPath) - 1);
    memcpy(pService->dumpPath, __glDumpPath, length);
    pService->dumpPath[length] = '\0';
}

}  // namespace

int __videoHelperInitialization(void)
{
    svcInitialization();
    // The counter is only the enumeration index; the minor reported in the result picks the table
    // slot. The loop ends when the enumeration has nothing more to give, which counts as success
    // even if no device was found.
    for (int minor = 0;; ++minor) {
        __SvcEnumSubDeviceInfoRec found{};
        if (!svcEnumSubDevice(minor, &found))
            return 1;
        // The table holds minors 0 and 1 only; further cards are not used.
        if (found.minor < 0 || static_cast<uint32_t>(found.minor) >= SVC_MAX_OS_DEVICE ||
            __videoOSDevice[found.minor])
            continue;
        // One device that cannot be made undoes those created before it, so a failed load leaves
        // the table empty.
        if (!videoiCreateOSDevice(found)) {
            videoiDestroyOSDevices();
            return 0;
        }
    }
}

int __videoHelperDeInitialization(void)
{
    // The devices are destroyed while the kernel services are still up, the reverse of the order
    // at load.
    videoiDestroyOSDevices();
    svcDeInitialization();
    return 1;
}

int __videoHelperInitService(__VideoServiceLinuxRec *pVideoService,
                             const _VIDEO_SERVICE_INIT_ARG *pArgs)
{
    // The size is checked before anything is stored or copied, because videoiCopyDisplayInfo reads
    // a full kqg_display_info_t from the caller's pointer.
    if (pArgs->PrivateDataSize != sizeof(kqg_display_info_t)) {
        fprintf(stderr, "VIDEO_SERVICE:Assertion failed: %s\n",
                "pArgs->PrivateDataSize == sizeof(kqg_display_info_t)");
        return 0;
    }
    __ServiceRec *service = &pVideoService->service;
    pVideoService->pWindowFuncTbl = __pWindowFuncTbl;
    pVideoService->display = pArgs->display;
    if (!videoiCopyDisplayInfo(pVideoService, *pArgs->pPrivateData))
        return 0;
    // No context exists yet at this point, so releasing the display information and device is
    // enough to undo the work.
    if (!videoiChooseDevice(pVideoService, *pArgs)) {
        videoiReleaseDisplay(pVideoService);
        return 0;
    }

    // The count must be stored before videoiPrepareContexts runs, as it bounds that loop.
    service->gpuContextCount = svcGetGPUNumber(service);
    service->deviceIndex = 0;
    // From here on some contexts or temporary blocks may exist, so failure takes the full teardown
    // instead of the short one above.
    if (!svcCreateContext(service) || !videoiPrepareContexts(service)) {
        __videoHelperDeInitService(pVideoService);
        return 0;
    }
    videoiCopyDumpSwitches(service);
    // Every possible context gets its table, not just the gpuContextCount ones in use. The tables
    // stay without entries until cmResetExt first needs them.
    for (uint32_t i = 0; i < SVC_MAX_GPU_CONTEXT; ++i)
        service->gpuContexts[i].pAllocationStateTable = &pVideoService->allocationStateTables[i];
    service->pfnBufferCallback = xvideo_cmBroadCast_wrapper;
    return 1;
}

void __videoHelperDeInitService(__VideoServiceLinuxRec *pVideoService)
{
    __ServiceRec *service = &pVideoService->service;
    // Clearing the count along with the entries keeps the two in step.
    for (DUZ2_AllocationStateTable &table : pVideoService->allocationStateTables) {
        table.pEntries = static_cast<DUZ2_AllocationState *>(osFreeMem(table.pEntries));
        table.entryCount = 0;
    }
    // The contexts are destroyed while the service record still points to its device;
    // videoiReleaseDisplay clears that pointer last.
    svcDestroyContext(service);
    for (__SvcGPUContextRec &context : service->gpuContexts)
        context.pTemporaryBlock = osFreeMem(context.pTemporaryBlock);
    videoiReleaseDisplay(pVideoService);
}

int xvideo_cmBroadCast_wrapper(__ServiceRec *pService, CMARG_BROADCAST *pArg)
{
    // The two sides use opposite conventions: the chip device answers 0 for success, the
    // callback's caller expects 1. The front end must have set pChipDevice before any buffer
    // callback arrives.
    return videoiRecordOf(pService)->pChipDevice->cmBroadCast(pArg) == 0 ? 1 : 0;
}

void cmResetExt(__ServiceRec *pService, uint32_t contextIndex)
{
    DUZ2_AllocationStateTable *table = pService->gpuContexts[contextIndex].pAllocationStateTable;
    // Missing entries mark the first reset of this context; later resets reuse the table and skip
    // the query.
    if (!table->pEntries) {
        CMARG_BROADCAST query{};
        query.code = CM_BROADCAST_SLOT_COUNT;
        videoiRecordOf(pService)->pChipDevice->cmBroadCast(&query);
        const uint64_t bytes = query.value * sizeof(DUZ2_AllocationState);
        void *entries = nullptr;
        // The size is worked out in 64 bits and checked before it is narrowed for osAllocMem;
        // otherwise a product of 4294967296 bytes would become a request for 0.
        if (bytes > UINT32_MAX || osAllocMem(static_cast<unsigned int>(bytes), OS_TAG_DKQ,
                                             &entries) != OS_MEM_OK) {
            OS_PRINT(1, "osAlloc - Could not allocate memory \r\n");
            fprintf(stderr, "Out of memory in cmResetExt");
            // Leaving here skips cmReset and keeps the table without entries, so the next call
            // asks for the slot count and tries the allocation again.
            return;
        }
        table->pEntries = static_cast<DUZ2_AllocationState *>(entries);
        table->entryCount = static_cast<uint32_t>(query.value);
    }
    cmReset(pService, contextIndex);
}

void KQGGetServerScreenIndex(const __VideoServiceLinuxRec *pVideoService, uint32_t *pServerIndex,
                             uint32_t *pScreenIndex)
{
    // Both indices come from the private display copy, so this is valid only between a successful
    // set-up and the teardown.
    if (pServerIndex)
        *pServerIndex = pVideoService->pDisplayInfo->serverIndex;
    if (pScreenIndex)
        *pScreenIndex = pVideoService->pDisplayInfo->screenIndex;
}

int __videoGetHWCaps(const __VideoServiceLinuxRec *pVideoService, unsigned char *pCaps)
{
    // The descriptor belongs to the chosen device, so the record must have been set up; teardown
    // clears pDevice.
    return kqgGetVideoCaps(pVideoService->service.pDevice->fd, pCaps);
}
