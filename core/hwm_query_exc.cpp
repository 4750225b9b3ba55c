#include "core/hwm_query_exc.h"

#include <algorithm>
#include <cstring>

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kFailure = static_cast<int>(0x80000008);

// An event's allocation: 8 bytes of non-local video memory, for the kernel.
constexpr uint32_t kEventBytes = 8;
constexpr uint8_t kEventRequestFlags = (1u << 1) | (1u << 2) | MM_ALLOC_FOR_KERNEL;
constexpr uint32_t kEventLockFlags = 1u << 0;

// The event write: header, address, value low and high. Without a cursor it reserves
// seven dwords in the context of the event's kind.
constexpr uint32_t kEventWriteDwords = 4;
constexpr uint32_t kEventReserveDwords = 7;
constexpr uint32_t kEventWriteHeader = 0x6c040001;

// Query blocks hold a begin and an end sample per slice, at least 64 bytes.
constexpr uint32_t kMinQueryBlock = 64;
constexpr uint32_t kQueryBytesPerSlice = 32;
constexpr uint32_t kMarkerBytes = 32;

// The fence unit that writes an event of the kind.
uint32_t eventUnit(const DUZ2Server_exc *pServer, uint32_t kind, int unit7)
{
    if (kind == 1)
        return 1;
    if (kind == 2)
        return 20;
    if (kind == 0 && unit7 && !pServer->pHWInfo->kernelFlag)
        return 7;
    return 0;
}

void writeEvent(DUZ2Server_exc *pServer, const HWM_EVENT_EXC *pEvent, uint64_t value,
                uint32_t header, uint32_t *cursor)
{
    cursor[0] = header;
    cursor[1] = 0;
    cursor[2] = static_cast<uint32_t>(value);
    cursor[3] = static_cast<uint32_t>(value >> 32);
    CMARG_ADDALLOCATION address{};
    address.pAllocation = mmSvcAllocation(&pEvent->allocation);
    address.flags = 1;  // the GPU writes it
    address.slotWord = static_cast<uint32_t>(SlotBase[MM_DRIVERID_EVENT]);
    address.pLocation = &cursor[1];
    cmAddAllocation(pServer->pService, &address);
}

// Emits the event write into the context of the event's kind.
int sendInOwnSpace(DUZ2Server_exc *pServer, const HWM_EVENT_EXC *pEvent, uint64_t value,
                   uint32_t header)
{
    __ServiceRec *service = pServer->pService;
    const uint32_t selection = cmGetGPUSelection(service);
    cmSetGPUSelection(service, 1u << pEvent->kind);
    uint32_t *cursor = nullptr;
    CMARG_GETSPACE space{};
    space.dwords = kEventReserveDwords;
    space.allocationEntries = 1;
    space.patchEntries = 1;
    space.ppCursor = &cursor;
    space.flags = pServer->content.contentByte;
    cmGetSpace(service, &space);
    if (cursor) {
        writeEvent(pServer, pEvent, value, header, cursor);
        CMARG_RELEASESPACE release{};
        release.dwords = kEventWriteDwords;
        cmReleaseSpace(service, &release);
    }
    cmSetGPUSelection(service, selection);
    return cursor ? 0 : kFailure;
}

}  // namespace

int hwmCreateEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC **ppEvent, uint32_t kind)
{
    if (!ppEvent)
        return kFailure;
    HWM_EVENT_EXC *event = *ppEvent;
    const bool made = event == nullptr;
    if (made && osAllocMem(HWM_EVENT_RECORD_SIZE, OS_TAG_DKQ, reinterpret_cast<void **>(&event)) !=
                    OS_MEM_OK)
        return kOutOfMemory;
    MMARG_ALLOC_EXC request{kEventBytes, kEventRequestFlags, MM_POOL_NONLOCAL, MM_DRIVERID_EVENT,
                            nullptr, &event->allocation};
    int status = mmAlloc_exc(pServer, &request);
    void *cpu = nullptr;
    if (status >= 0) {
        mmiLockAllocation_exc(pServer, &event->allocation, kEventLockFlags, &cpu);
        if (!cpu) {
            mmFree_exc(pServer, &event->allocation);
            status = kOutOfMemory;
        }
    }
    if (status < 0) {
        if (made)
            osFreeMem(event);
        return status;
    }
    event->pCpu = static_cast<volatile uint64_t *>(cpu);
    event->kind = kind;
    *ppEvent = event;
    return 0;
}

int hwmDestroyEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC *pEvent)
{
    if (!pEvent)
        return kFailure;
    const int status = mmiUnlockAllocation_exc(pServer, &pEvent->allocation);
    mmFree_exc(pServer, &pEvent->allocation);
    osFreeMem(pEvent);
    return status;
}

int hwmSendEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC *pEvent, uint64_t value, uint32_t bit,
                     int unit7, uint32_t **ppCursor)
{
    if (!pEvent)
        return kFailure;
    const uint32_t unit = eventUnit(pServer, pEvent->kind, unit7);
    const uint32_t header = kEventWriteHeader | (unit & 0x17) << 10 | (bit & 1) << 15;
    if (ppCursor) {
        writeEvent(pServer, pEvent, value, header, *ppCursor);
        *ppCursor += kEventWriteDwords;
    } else if (sendInOwnSpace(pServer, pEvent, value, header) != 0) {
        return kFailure;
    }
    if (g_bNULLHW)
        *pEvent->pCpu = value;
    return 0;
}

int hwmQueryEvent_exc(DUZ2Server_exc *, HWM_EVENT_EXC *pEvent, uint64_t *pValue)
{
    if (!pEvent || !pValue)
        return kFailure;
    *pValue = *pEvent->pCpu;
    return 0;
}

int hwmInitQueryPool_exc(DUZ2Server_exc *pServer, uint32_t chunkSize)
{
    HWM_QUERY_POOL_EXC &queries = pServer->queryPool;
    queries.sequence = 1;
    const uint32_t slices = pServer->pHWCaps->words[HWCAPS_SLICE_COUNT];
    const uint32_t blockSize = std::max(kMinQueryBlock, slices * kQueryBytesPerSlice);
    queries.pPool = hwmAllocPoolInit_exc(pServer, chunkSize, chunkSize / blockSize);
    if (!queries.pPool)
        return kOutOfMemory;
    int status = hwmAllocPoolNew_exc(pServer, queries.pPool, &queries.markerChunk,
                                     &queries.markerEntry, MM_DRIVERID_EVENT);
    if (status < 0)
        return status;
    uint32_t *marker = nullptr;
    status = hwmAllocPoolGetData_exc(pServer, queries.pPool, queries.markerChunk,
                                     queries.markerEntry, &marker);
    if (!marker)
        return status < 0 ? status : kFailure;
    std::memset(marker, 0, kMarkerBytes);
    return hwmAllocPoolReleaseData_exc(pServer, queries.pPool, queries.markerChunk,
                                       queries.markerEntry, &marker);
}

int hwmDestroyQueryPool_exc(DUZ2Server_exc *pServer)
{
    hwmAllocPoolDestroy_exc(pServer, pServer->queryPool.pPool);
    pServer->queryPool.pPool = nullptr;
    pServer->queryPool.pMarker = nullptr;
    return 0;
}
