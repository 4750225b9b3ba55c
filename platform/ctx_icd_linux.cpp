/*
 * Carries the driver's device, context and display requests to the kernel, mostly as escapes: a
 * zero-filled command is filled at fixed byte offsets, sent on the device's descriptor, and
 * answered in a result record. svcCreateDevice opens the node and obtains the handles that later
 * requests carry. svcCreateContext then builds one GPU context per engine, and the display calls
 * name either the device or the current context. When g_bRunVMI is set, svcInitialization must
 * first load the host library. Teardown runs the other way: contexts go before their device,
 * because svcDestroyContext still sends on the device's descriptor.
 */
#include "platform/ctx_icd_linux.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"
#include "platform/kqg_keinterface.h"

int g_bRunVMI = 0;
void *hOSmodule = nullptr;
int (*pfn_ioctl)(int fd, unsigned long request, ...) = nullptr;
int hwNULL = 0;

__VideoOSDeviceRec *__videoOSDevice[SVC_MAX_OS_DEVICE] = {};

namespace {

// The status has its top bit set, so callers that receive it as an int see a negative number;
// compare it for equality or as unsigned, not with "> 0".
constexpr int kStatusFailed = static_cast<int>(ICD_ESC_STATUS_FAILED);

// Fields of the device and context escapes, as byte offsets into the command and
// result records.
constexpr size_t kFirstDevice = 8;
// The device handles sit at bytes 8 and 12 both in the answer to the create request and in the
// commands that take both handles, so one pair of constants serves put32 and get32.
constexpr size_t kSecondDevice = 12;
constexpr size_t kContext = 16;
// Shares byte 16 with kContext. The two never meet, because they belong to escapes with different
// codes.
constexpr size_t kDeviceInfoAddress = 16;
constexpr size_t kDeviceInfoSize = 24;
constexpr size_t kEngine = 68;
constexpr size_t kCreateWord = 72;
// From here to kPatchListEntries the offsets are read from the answer to the create-context
// escape, not written into a command.
constexpr size_t kBufferAddress = 24;
constexpr size_t kBufferSize = 32;
constexpr size_t kAllocationListAddress = 40;
constexpr size_t kAllocationListEntries = 48;
constexpr size_t kPatchListAddress = 56;
constexpr size_t kPatchListEntries = 64;
constexpr size_t kHwContextBufferWord = 20;
// Allocation-list and patch-list entries the command manager's reset keeps back: the
// never-used entry 0 and one more, and one patch entry.
constexpr uint32_t kMinAllocationEntries = 2;
// A reset must be able to subtract these reserves from the capacities without going below zero;
// svciUsableContext refuses contexts that are smaller.
constexpr uint32_t kMinPatchEntries = 1;

// Byte of the device information whose word the operating-system device keeps.
constexpr size_t kDeviceInfoWord = 196;
// Result of the GPU-count query in its generic payload.
constexpr size_t kGpuNumber = 16;

// Fields of the display escapes, whose meaning depends on the code.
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
// The 64-bit values lie at 28 and 36, which are not multiples of eight. A plain struct with
// uint64_t members would pad them to other places, so the command is written by byte offset.
constexpr size_t kPresentValue0 = 28;
constexpr size_t kPresentValue1 = 36;
// Four words, bytes 44 to 59. Bytes 60 to 71 are not written and stay zero; the flags follow at
// 72.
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

// Zero-filled escape records; fields are given by their byte offsets in the records.
struct Escape {
    // Both records start zeroed, so a command field that a caller does not set goes out as 0, and
    // a result field that nothing fills reads as 0.
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};

    // The code is the one field set by name; it must be in place before a send, hence the
    // constructor argument.
    explicit Escape(uint32_t code) { command.escapeCode = code; }

    unsigned char *commandAt(size_t offset)
    {
        return reinterpret_cast<unsigned char *>(&command) + offset;
    }
    const unsigned char *resultAt(size_t offset) const
    {
        return reinterpret_cast<const unsigned char *>(&result) + offset;
    }
    void put32(size_t offset, uint32_t value) { escWriteField32(&command, offset, value); }
    void put64(size_t offset, uint64_t value) { escWriteField64(&command, offset, value); }
    // Stores only the address. The kernel reads or writes the memory behind it during the send, so
    // that memory has to stay valid until the send returns.
    void putAddress(size_t offset, const void *address)
    {
        escWriteAddress(&command, offset, address);
    }
    uint32_t get32(size_t offset) const { return escReadField32(&result, offset); }
    uint64_t get64(size_t offset) const { return escReadField64(&result, offset); }

    // Both handles of the device.
    void putDevice(const __SvcDeviceInfoRec *pDevice)
    {
        put32(kFirstDevice, pDevice->hDevice);
        put32(kSecondDevice, pDevice->hSecondDevice);
    }

    // 1 when the request reached the kernel.
    int sendOn(int fd, uint32_t callWord0 = 0, uint32_t callWord1 = 0)
    {
        // The return value speaks of delivery alone. Whether the kernel granted the request is in
        // status(), which callers must check separately.
        return __svcSendOSEscape(fd, callWord0, callWord1, &command, &result);
    }
    // On the display's operating-system device.
    int send(const __ServiceRec *pService, uint32_t callWord0 = 0, uint32_t callWord1 = 0)
    {
        // Needs pService->pDevice to be set and its descriptor open.
        return sendOn(pService->pDevice->fd, callWord0, callWord1);
    }
    uint32_t status() const { return result.status; }
};

// ---- devices and GPU contexts -----------------------------------------------------

int svciGetDeviceInfo(int fd, uint32_t hDevice, void *pDeviceInfo)
{
    Escape escape(ICD_ESC_GET_DEVICE_INFO);
    escape.put32(kFirstDevice, hDevice);
    escape.putAddress(kDeviceInfoAddress, pDeviceInfo);
    escape.put32(kDeviceInfoSize, SVC_DEVICE_INFO_SIZE);
    return escape.sendOn(fd);
}

// The context's lists lie behind its command buffer, the patch list behind the
// allocation list, unless a host library placed them elsewhere.
void svciFillContext(__SvcGPUContextRec *pContext, const Escape &created)
{
    auto *buffer = reinterpret_cast<uint32_t *>(created.get64(kBufferAddress));
    const uint32_t size = created.get32(kBufferSize);
    pContext->pBufferStart = buffer;
    pContext->pWritePointer = buffer;
    pContext->bufferDwords = size / 4;
    pContext->freeDwords = size / 4;
    pContext->reservedDwords = 0;
    pContext->allocationListCapacity = created.get32(kAllocationListEntries);
    // Entry 0 is never used, so the count starts at 1 and the free entries at capacity minus one.
    // trackingCount starts at 1 for the same reason, while the patch list uses its entry 0 and
    // starts at 0.
    pContext->allocationListCount = 1;
    pContext->freeAllocationEntries = pContext->allocationListCapacity - 1;
    pContext->patchListCapacity = created.get32(kPatchListEntries);
    pContext->patchListCount = 0;
    pContext->freePatchEntries = pContext->patchListCapacity;
    pContext->trackingCount = 1;
    if (g_bRunVMI) {
        // With the host library the lists need not follow the buffer, so the addresses from the
        // answer are used.
        pContext->pAllocationList = reinterpret_cast<__SvcAllocationListEntry *>(
            created.get64(kAllocationListAddress));
        pContext->pPatchList =
            reinterpret_cast<__SvcPatchListEntry *>(created.get64(kPatchListAddress));
    } else {
        // Example: a 65536-byte buffer with 256 allocation entries of 8 bytes puts the allocation
        // list at byte 65536 from the buffer's start and the patch list at 65536 + 2048 = 67584.
        const uintptr_t lists = reinterpret_cast<uintptr_t>(buffer) + size;
        pContext->pAllocationList = reinterpret_cast<__SvcAllocationListEntry *>(lists);
        pContext->pPatchList = reinterpret_cast<__SvcPatchListEntry *>(
            lists + sizeof(__SvcAllocationListEntry) * pContext->allocationListCapacity);
    }
}

// Whether the kernel's answer describes a context the command manager can work in
// without its free counts wrapping: a buffer that holds what a reset keeps back, and
// lists with room beyond their reserved entries.
bool svciUsableContext(const Escape &created)
{
    const bool listsKnown = !g_bRunVMI || (created.get64(kAllocationListAddress) != 0 &&
                                           created.get64(kPatchListAddress) != 0);
    return created.get64(kBufferAddress) != 0 &&
           created.get32(kBufferSize) / 4 >= CM_RESERVED_DWORDS &&
           created.get32(kAllocationListEntries) >= kMinAllocationEntries &&
           created.get32(kPatchListEntries) >= kMinPatchEntries && listsKnown;
}

// Byte size of a table with one entry per list entry; a list too long for a 32-bit
// allocation size is refused like a failed allocation.
bool svciTableBytes(size_t entrySize, uint32_t entries, uint32_t *bytes)
{
    // The builtin multiplies at full precision and reports whether the product fits the 32-bit
    // target. With 24-byte entries, 178956970 entries still fit, while 178956971 give 4294967304
    // bytes and are refused instead of wrapping to a tiny size.
    return !__builtin_mul_overflow(entrySize, entries, bytes);
}

// Tracking entries parallel the allocation list and owner words parallel the patch list, so each
// table takes its length from that list's capacity. svciFillContext must have stored the
// capacities before this runs.
int svciAllocateTables(__SvcGPUContextRec *pContext)
{
    void *tracking = nullptr;
    void *owners = nullptr;
    uint32_t trackingBytes = 0, ownerBytes = 0;
    if (!svciTableBytes(sizeof(__SvcTrackingEntry), pContext->allocationListCapacity,
                        &trackingBytes) ||
        !svciTableBytes(sizeof(uint32_t), pContext->patchListCapacity, &ownerBytes))
        return 0;
    if (osAllocMem(trackingBytes, OS_TAG_DKQI, &tracking) != OS_MEM_OK)
        return 0;
    // Stored before the second allocation is tried: if that one fails, svcDestroyContext finds the
    // first table in the context and frees it.
    pContext->pTrackingTable = static_cast<__SvcTrackingEntry *>(tracking);
    if (osAllocMem(ownerBytes, OS_TAG_DKQI, &owners) != OS_MEM_OK)
        return 0;
    pContext->pPatchOwnerTable = static_cast<uint32_t *>(owners);
    return 1;
}

// The engine number is both what the kernel is told and the index into gpuContexts, so it must
// stay below SVC_MAX_GPU_CONTEXT. On failure nothing is undone here; the caller gives back what
// exists with svcDestroyContext.
int svciCreateContext(__ServiceRec *pService, uint32_t engine)
{
    Escape escape(ICD_ESC_CREATE_CONTEXT);
    escape.putDevice(pService->pDevice);
    escape.put32(kEngine, engine);
    escape.put32(kCreateWord, 1);
    escape.send(pService);
    if (escape.status() != 0)
        return 0;
    __SvcGPUContextRec *context = &pService->gpuContexts[engine];
    // Kept first, so that svcDestroyContext gives back a context whose answer is refused.
    context->hContext = escape.get32(kContext);
    if (!svciUsableContext(escape))
        return 0;
    svciFillContext(context, escape);
    if (!svciAllocateTables(context))
        return 0;
    context->reserved = 0;
    return 1;
}

uint32_t svciEngineMask(int32_t engineIndex)
{
    // The cast and the modulo keep the shift within 0 to 31, as shifting a 32-bit value by 32 or
    // more is undefined. Index 1 gives mask 2, 33 wraps to the same mask, and -1 becomes
    // 4294967295, which selects bit 31.
    return 1u << (static_cast<uint32_t>(engineIndex) % SVC_MAX_GPU_CONTEXT);
}

// Selects the context of the engine a priority names; other priorities change nothing.
void svciChooseServiceGPUContextByPriority(__ServiceRec *pService, uint32_t priority)
{
    switch (priority) {
    case SVC_GPU_CONTEXT_PRIORITY_DEFAULT:
    case SVC_GPU_CONTEXT_PRIORITY_FORCED_DEFAULT:
    case SVC_GPU_CONTEXT_PRIORITY_DEFAULT_2:
        pService->gpuSelectionMask = svciEngineMask(pService->defaultEngineIndex);
        break;
    case SVC_GPU_CONTEXT_PRIORITY_ALTERNATE:
        pService->gpuSelectionMask = svciEngineMask(pService->alternateEngineIndex);
        break;
    default:
        break;
    }
}

// ---- display services -------------------------------------------------------------

uint32_t currentContext(const __ServiceRec *pService)
{
    return pService->gpuContexts[pService->currentContextIndex].hContext;
}

// Both device handles, the current context and the caller's buffer word.
void fillHwContextCommand(Escape &escape, const __ServiceRec *pService, uint32_t bufferWord)
{
    escape.putDevice(pService->pDevice);
    escape.put32(kContext, currentContext(pService));
    escape.put32(kHwContextBufferWord, bufferWord);
}

// Shared by adding and removing a buffer, which differ only in the escape code. Turns the kernel's
// convention, 0 for success, into this interface's 1 for success.
int sendHwContextBuffer(uint32_t code, __ServiceRec *pService, const __SvcHwContextInfoRec *pInfo)
{
    Escape escape(code);
    fillHwContextCommand(escape, pService, pInfo->bufferWord);
    escape.send(pService);
    return escape.status() == 0 ? 1 : 0;
}

// Copies field by field because the order differs: word comes before rect in the caller's record
// but after the flags in the command. The display's device must be open and its current context
// created.
void fillPresentCommand(Escape &escape, const __ServiceRec *pService,
                        const __SvcPresentInfoRec *pInfo)
{
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
    escape.put32(kWord12, currentContext(pService));
    // Only the low half of the drawable is sent: 0x100000005 goes out as 5.
    escape.put32(kPresentDestination, static_cast<uint32_t>(pInfo->destination));
    escape.put32(kPresentSource, pInfo->hSource);
    escape.put32(kPresentPrimary, pInfo->hPrimary);
    escape.put64(kPresentValue0, pInfo->value0);
    escape.put64(kPresentValue1, pInfo->value1);
    // Copies the 16 bytes of the four rectangle words unchanged.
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
    // The second allocation is tried only when the first succeeded. If either fails the caller
    // gets null and owns nothing; otherwise it owns both blocks and must release them together
    // with releaseOpenResourceInfo.
    if (osAllocMem(sizeof(__SvcOpenResourceInfoRec), OS_TAG_DKQI, &info) != OS_MEM_OK ||
        osAllocMem(SVC_OPEN_RESOURCE_DATA_SIZE, OS_TAG_DKQI, &data) != OS_MEM_OK) {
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
    // The data goes first, since its address is read from the record that the next call frees.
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
    escape.putAddress(kWord32, pInfo);
    escape.send(pService);
    return escape.status();
}

}  // namespace

int svcInitialization(void)
{
    // Without the host library there is nothing to load; pfn_ioctl then stays null, and that still
    // counts as success.
    if (!g_bRunVMI)
        return 1;
    // Discards an error left by an earlier dl call; otherwise the check after dlopen could report
    // a failure that is not its own.
    dlerror();
    hOSmodule = dlopen("kqg_vmi.so", RTLD_NOW | RTLD_GLOBAL);
    if (dlerror())
        return 0;
    // If the symbol is absent the result is 0, but the loaded module stays in hOSmodule, where
    // svcDeInitialization can close it.
    pfn_ioctl = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(hOSmodule, "ioctl"));
    return pfn_ioctl ? 1 : 0;
}

int svcDeInitialization(void)
{
    // Makes a second call, or a call without a prior load, harmless: it returns success and
    // changes nothing.
    if (!hOSmodule)
        return 1;
    if (g_bRunVMI)
        dlclose(hOSmodule);
    hOSmodule = nullptr;
    // The pointer led into the closed library and must not outlive it. Clearing both lets
    // svcInitialization start afresh.
    pfn_ioctl = nullptr;
    return 1;
}

// Three outcomes: 0 when kqgEnumDevice answers 1; 1 with both numbers still -1 when it answers 2,
// so the node is no device of the module; and 1 with the record filled otherwise. Callers must
// therefore look at minor as well as at the result.
int svcEnumSubDevice(int minor, __SvcEnumSubDeviceInfoRec *pInfo)
{
    pInfo->minor = -1;
    pInfo->subDeviceIndex = -1;
    kqg_enum_device_t found{};
    switch (kqgEnumDevice(minor, &found)) {
    case 1:
        return 0;
    case 2:
        return 1;
    default:
        break;
    }
    pInfo->minor = minor;
    pInfo->subDeviceIndex = 0;
    pInfo->name[0] = '\0';
    // Leaves one byte for the terminator: an identifier of 40 characters is cut to 31 and then
    // ended at index 31.
    const size_t length = strnlen(found.busId, sizeof(pInfo->busId) - 1);
    memcpy(pInfo->busId, found.busId, length);
    pInfo->busId[length] = '\0';
    return 1;
}

// The device record is filled only after both requests went out, so a failure leaves it untouched.
// The descriptor is closed on each failing path after the open, and on success passes to the
// record, which svcDestroyDevice closes.
int svcCreateDevice(__SvcCreateDeviceInfoRec *pInfo)
{
    const int fd = kqgOpen("kqg", pInfo->busId);
    // Descriptor 0 is treated as a failure along with negative values.
    if (fd <= 0)
        return 0;
    Escape created(ICD_ESC_CREATE_DEVICE);
    if (!created.sendOn(fd)) {
        kqgClose(fd);
        return 0;
    }
    const uint32_t hDevice = created.get32(kFirstDevice);
    const uint32_t hSecondDevice = created.get32(kSecondDevice);
    if (!svciGetDeviceInfo(fd, hDevice, pInfo->pDeviceInfo)) {
        kqgClose(fd);
        return 0;
    }
    __SvcDeviceInfoRec *device = pInfo->pDevice;
    // Clears the fields not set below, among them pAllocationManager, so a reused record carries
    // nothing over from its last device.
    memset(device, 0, sizeof(*device));
    device->minor = pInfo->minor;
    device->valid = 1;
    device->deviceKind = pInfo->deviceKind;
    device->hDevice = hDevice;
    device->hSecondDevice = hSecondDevice;
    device->deviceInfoWord = escReadField32(pInfo->pDeviceInfo, kDeviceInfoWord);
    memcpy(device->busId, pInfo->busId, sizeof(pInfo->busId));
    // The record's busId has 33 bytes for the 32 copied, so an identifier that fills all 32
    // without a terminator still ends at index 32.
    device->busId[sizeof(pInfo->busId)] = '\0';
    device->fd = fd;
    return 1;
}

int svcDestroyDevice(__SvcDeviceInfoRec *pDevice)
{
    Escape escape(ICD_ESC_DESTROY_DEVICE);
    escape.putDevice(pDevice);
    // Has to precede kqgClose, because the request travels on the descriptor that is closed next.
    escape.sendOn(pDevice->fd);
    pDevice->hDevice = 0;
    pDevice->hSecondDevice = 0;
    kqgClose(pDevice->fd);
    memset(pDevice, 0, sizeof(*pDevice));
    return 1;
}

// Stops at the first engine that fails and leaves the contexts made so far for svcDestroyContext.
// gpuContextCount must be set before and be at most SVC_MAX_GPU_CONTEXT, the bound that
// svcGetGPUNumber keeps. The selection mask is set only when all engines succeeded.
int svcCreateContext(__ServiceRec *pService)
{
    for (uint32_t engine = 0; engine < pService->gpuContextCount; ++engine)
        if (!svciCreateContext(pService, engine))
            return 0;
    pService->gpuSelectionMask = svciEngineMask(pService->defaultEngineIndex);
    pService->reserved0[0] = 0;
    pService->reserved0[1] = 0;
    return 1;
}

void svcDestroyContext(__ServiceRec *pService)
{
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        __SvcGPUContextRec *context = &pService->gpuContexts[i];
        Escape escape(ICD_ESC_DESTROY_CONTEXT);
        escape.putDevice(pService->pDevice);
        escape.put32(kContext, context->hContext);
        escape.send(pService);
        // The tables are tested one by one because a context may have been refused before either
        // was allocated, or between the two. Storing what osFreeMem returns replaces the old
        // address in the context.
        if (context->pTrackingTable)
            context->pTrackingTable = static_cast<__SvcTrackingEntry *>(
                osFreeMem(context->pTrackingTable));
        if (context->pPatchOwnerTable)
            context->pPatchOwnerTable =
                static_cast<uint32_t *>(osFreeMem(context->pPatchOwnerTable));
    }
}

void svcBindServiceGPUContext(__ServiceRec *pService, __SvcGPUContextPriorityEnum priority)
{
    // forcedDefault overrides whatever the caller asks for, so even a request for the alternate
    // engine ends on the default one.
    svciChooseServiceGPUContextByPriority(
        pService, pService->forcedDefault ? SVC_GPU_CONTEXT_PRIORITY_FORCED_DEFAULT : priority);
}

// The kernel's count is clamped to the contexts a service record holds.
uint32_t svcGetGPUNumber(__ServiceRec *pService)
{
    unsigned char payload[ICD_GENERIC_PAYLOAD_LONG] = {};
    const int status = escQueryAdapter(pService, ICD_GENERIC_ADAPTER_GPU_NUMBER, payload);
    const uint32_t count = escReadField32(payload, kGpuNumber);
    // A failed or empty answer counts as one GPU, so callers always get 1 to 32: an answer of 0
    // gives 1, 4 gives 4, and 40 gives 32.
    if (status != 0 || count == 0)
        return 1;
    return count < SVC_MAX_GPU_CONTEXT ? count : SVC_MAX_GPU_CONTEXT;
}

int svcQuerySubDeviceIndexInfo(__SvcQuerySubDeviceIndexInfoRec *pQuery)
{
    // Set before the query so that a failure leaves "none" in both outputs rather than old values.
    pQuery->minor = -1;
    pQuery->subDeviceIndex = -1;
    kqg_subdevice_query_t query{};
    query.serverIndex = pQuery->serverIndex;
    query.screenIndex = pQuery->screenIndex;
    if (kqgQuerySubDeviceIndex(&query) != 0)
        return 0;
    pQuery->minor = query.minor;
    pQuery->subDeviceIndex = query.subDeviceIndex;
    return 1;
}

// Passes the address of pInfo, and the kernel writes the handles straight into it. The result is 1
// whatever the kernel answers, so it says nothing about whether the object exists.
int svcCreateSyncObject2(__ServiceRec *pService, __SvcCreateSyncObjectInfoRec *pInfo)
{
    Escape escape(ICD_ESC_CREATE_SYNC_OBJECT);
    escape.put32(kWord8, pService->pDevice->hSecondDevice);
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

// Goes to the current context, not the device. The whole record is passed by address and must stay
// unchanged until the call returns. A result of 1 means the request reached the kernel; the
// kernel's own status is not part of it.
int svcWaitSyncObject2(__ServiceRec *pService, __SvcWaitSyncObjectInfoRec *pInfo)
{
    Escape escape(ICD_ESC_WAIT_SYNC_OBJECT);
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
    // With the GPU unused, a present reports success without touching the device, so callers carry
    // on as usual.
    if (hwNULL)
        return 0;
    Escape escape(ICD_ESC_PRESENT);
    fillPresentCommand(escape, pService, pInfo);
    // The server index and callWord1 travel twice: inside the command and as the call words of the
    // escape.
    escape.send(pService, pInfo->serverIndex, pInfo->callWord1);
    if (escape.status() == 0)
        return 0;
    if (escape.status() == ICD_ESC_STATUS_OUT_OF_MEMORY)
        OS_PRINT(1, "svcPresent : out of memory!\n");
    return kStatusFailed;
}

// Returns 1 even when the kernel refuses; what tells the outcome is hSharedPrimary in the service
// record.
int svcGetPrimarySurface(__ServiceRec *pService, __SvcGetPrimaryInfoRec *pInfo)
{
    Escape escape(ICD_ESC_GET_PRIMARY);
    escape.put32(kWord8, pService->pDevice->hDevice);
    escape.put32(kWord20, pInfo->word0);
    escape.put32(kWord24, pInfo->word1);
    escape.send(pService, pInfo->word0, pInfo->word1);
    if (escape.status() != 0)
        OS_PRINT(1, "mmAllocPrimary : get shared primary handle failed!\n");
    // A zero handle is not stored, so an earlier shared primary survives an answer without one.
    if (uint32_t hPrimary = escape.get32(kWord16))
        pService->hSharedPrimary = hPrimary;
    return 1;
}

uint32_t __svcGetSurfaceByDrawableId(__ServiceRec *pService, __SvcOpenResourceRec *pRequest)
{
    Escape escape(ICD_ESC_GET_SURFACE_BY_DRAWABLE);
    escape.put32(kWord8, pRequest->drawableId);
    escape.send(pService, pRequest->callWord0, pRequest->callWord1);
    // A refusal is only logged. Callers judge by the returned handle, as svcOpenResource does when
    // it tests for 0.
    if (escape.status() != 0)
        OS_PRINT(1, "svcGetSurfaceByDrawId : failed!\n");
    return escape.get32(kWord12);
}

// The request is written only on success, so the caller must clear opened and pInfo before the
// call to tell the cases apart. After success the caller owns pInfo.
int svcOpenResource(__ServiceRec *pService, __SvcOpenResourceRec *pRequest)
{
    uint32_t hResource = pRequest->hResource;
    if (hResource == 0)
        hResource = __svcGetSurfaceByDrawableId(pService, pRequest);
    if (hResource == 0)
        return 0;
    __SvcOpenResourceInfoRec *pInfo = newOpenResourceInfo();
    if (!pInfo || openResource(pService, hResource, pInfo) != 0) {
        OS_PRINT(1, "svcOpenResource : Open resource failed!\n");
        if (pInfo)
            releaseOpenResourceInfo(pInfo);
        return 0;
    }
    pRequest->resultWord = 0;
    pRequest->opened = 1;
    pRequest->pInfo = pInfo;
    // A later call with the same request therefore looks the surface up by drawable again, unless
    // the caller sets a handle.
    pRequest->hResource = 0;
    return 0;
}

int svcFreeOpenResourceInfo(__ServiceRec *, __SvcOpenResourceInfoRec *pInfo)
{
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
    // Copies eight words, result bytes 16 to 47, even after a refusal, so callers must check the
    // returned status before using them.
    memcpy(pInfo->info, escape.resultAt(kWord16), sizeof(pInfo->info));
    return static_cast<int>(escape.status());
}

int svcSetHyperDecode(__ServiceRec *pService, __SvcsetHyperDecodeInfoRec *pInfo)
{
    Escape escape(ICD_ESC_SET_HYPER_DECODE);
    *escape.commandAt(kWord8) =
        static_cast<unsigned char>((pInfo->enable0 & 1) | ((pInfo->enable1 & 1) << 1));
    escape.send(pService);
    if (escape.status() != 0)
        OS_PRINT(1, "svcSetHyperDecode: failed!\n");
    const unsigned char answer = *escape.resultAt(kWord8);
    // The answer has its flags two bits higher than the request: an answer of 8 yields status0 = 0
    // and status1 = 1.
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
    // Success is judged by the low 32 bits of both values, not by the status: 0x100000000 counts
    // as missing. The caller's outputs are written only when both pass.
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
    return escape.status() == 0 ? 1 : 0;
}

int svcGetMsc(__ServiceRec *pService, uint32_t display, uint32_t callWord0, uint32_t callWord1,
              uint64_t *pCounter)
{
    Escape escape(ICD_ESC_GET_MSC);
    escape.put32(kWord8, display);
    escape.send(pService, callWord0, callWord1);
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
    if (display >= kVsyncDisplays)
        return kStatusFailed;
    // The kernel numbers displays from 1: display 0 sends 1 and display 1 sends 2, while 2 and
    // above were refused before.
    uint32_t record[3] = {0, display + 1, 0};
    kqgWaitEvent(pService->pDevice->fd, record);
    return 0;
}

// These answers are fixed and differ on purpose of the return value: most entries report 0, two
// report failure, and three report 1. svcCreateSyncObject and svcDestroySyncObject do nothing
// here; the working calls are the ones ending in 2.
int svcNeedRestoreFrontBuffer(__ServiceRec *, void *) { return 1; }
int svcCloseResource(__ServiceRec *, void *) { return 0; }
int svcSetDisplayMode(__ServiceRec *, void *) { return 0; }
int svcSetExclusiveDisplay(__ServiceRec *, void *) { return 0; }
int svcMapUnmapPageTable(__ServiceRec *, void *) { return 0; }
int svcHasCpuInvisibleSeg(__ServiceRec *, void *) { return 0; }
int svcCreateSyncObject(__ServiceRec *, void *) { return 0; }
int svcQueryHybridMode(__ServiceRec *, void *) { return 0; }
int svcQueryPageTableStatus(__ServiceRec *, void *) { return kStatusFailed; }
int svcPlayerCommand(__ServiceRec *, void *) { return kStatusFailed; }
int svcNotifyClientCount(__ServiceRec *, void *) { return 1; }
int svcSetQueuedLimit(__ServiceRec *, void *) { return 1; }
void svcGetMonitorInfo(__ServiceRec *, void *) {}
void svcGetDeviceIdentifier(__ServiceRec *, void *) {}
void svcDestroySyncObject(__ServiceRec *, void *) {}
void svcGetDrawableShareData(__ServiceRec *, void *) {}
