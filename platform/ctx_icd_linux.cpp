#include "platform/ctx_icd_linux.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/esc_icd_linux.h"
#include "platform/kqg_keinterface.h"

int g_bRunVMI = 0;
void *hOSmodule = nullptr;
int (*pfn_ioctl)(int fd, unsigned long request, ...) = nullptr;

__VideoOSDeviceRec *__videoOSDevice[SVC_MAX_OS_DEVICE] = {};

namespace {

// Escape fields, as byte offsets into the command and result records.
constexpr size_t kFirstDevice = 8;
constexpr size_t kSecondDevice = 12;
constexpr size_t kContext = 16;
constexpr size_t kDeviceInfoAddress = 16;
constexpr size_t kDeviceInfoSize = 24;
constexpr size_t kEngine = 68;
constexpr size_t kCreateWord = 72;
constexpr size_t kBufferAddress = 24;
constexpr size_t kBufferSize = 32;
constexpr size_t kAllocationListAddress = 40;
constexpr size_t kAllocationListEntries = 48;
constexpr size_t kPatchListAddress = 56;
constexpr size_t kPatchListEntries = 64;

// Byte of the device information whose word the operating-system device keeps.
constexpr size_t kDeviceInfoWord = 196;
// Results of the GPU-count query, a 40-byte generic payload.
constexpr size_t kGenericPayloadLength = 40;
constexpr size_t kGpuNumber = 16;

uint32_t get32(const void *record, size_t offset)
{
    uint32_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

uint64_t get64(const void *record, size_t offset)
{
    uint64_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

void put32(void *record, size_t offset, uint32_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

void put64(void *record, size_t offset, uint64_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

// Sends an escape whose records the caller filled; 1 when the request succeeded.
int svciSendEscape(const __SvcDeviceInfoRec *pDevice, __SvcEscapeCommandRec *pCommand,
                   __SvcEscapeCommandRetRec *pResult)
{
    return __svcSendOSEscape(pDevice->fd, 0, 0, pCommand, pResult);
}

// Escapes that name the device by both handles.
__SvcEscapeCommandRec svciDeviceCommand(uint32_t code, const __SvcDeviceInfoRec *pDevice)
{
    __SvcEscapeCommandRec command{};
    command.escapeCode = code;
    put32(&command, kFirstDevice, pDevice->hDevice);
    put32(&command, kSecondDevice, pDevice->hSecondDevice);
    return command;
}

int svciGetDeviceInfo(int fd, uint32_t hDevice, void *pDeviceInfo)
{
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_GET_DEVICE_INFO;
    put32(&command, kFirstDevice, hDevice);
    put64(&command, kDeviceInfoAddress, reinterpret_cast<uintptr_t>(pDeviceInfo));
    put32(&command, kDeviceInfoSize, SVC_DEVICE_INFO_SIZE);
    return __svcSendOSEscape(fd, 0, 0, &command, &result);
}

// The context's lists lie behind its command buffer, the patch list behind the
// allocation list, unless a host library placed them elsewhere.
void svciFillContext(__SvcGPUContextRec *pContext, const __SvcEscapeCommandRetRec &result)
{
    auto *buffer = reinterpret_cast<uint32_t *>(get64(&result, kBufferAddress));
    const uint32_t size = get32(&result, kBufferSize);
    pContext->hContext = get32(&result, kContext);
    pContext->pBufferStart = buffer;
    pContext->pWritePointer = buffer;
    pContext->bufferDwords = size / 4;
    pContext->freeDwords = size / 4;
    pContext->reservedDwords = 0;
    pContext->allocationListCapacity = get32(&result, kAllocationListEntries);
    pContext->allocationListCount = 1;
    pContext->freeAllocationEntries = pContext->allocationListCapacity - 1;
    pContext->patchListCapacity = get32(&result, kPatchListEntries);
    pContext->patchListCount = 0;
    pContext->freePatchEntries = pContext->patchListCapacity;
    pContext->trackingCount = 1;
    if (g_bRunVMI) {
        pContext->pAllocationList =
            reinterpret_cast<__SvcAllocationListEntry *>(get64(&result, kAllocationListAddress));
        pContext->pPatchList =
            reinterpret_cast<__SvcPatchListEntry *>(get64(&result, kPatchListAddress));
    } else {
        const uintptr_t lists = reinterpret_cast<uintptr_t>(buffer) + size;
        pContext->pAllocationList = reinterpret_cast<__SvcAllocationListEntry *>(lists);
        pContext->pPatchList = reinterpret_cast<__SvcPatchListEntry *>(
            lists + sizeof(__SvcAllocationListEntry) * pContext->allocationListCapacity);
    }
}

int svciAllocateTables(__SvcGPUContextRec *pContext)
{
    void *tracking = nullptr;
    void *owners = nullptr;
    if (osAllocMem(sizeof(__SvcTrackingEntry) * pContext->allocationListCapacity, OS_TAG_DKQI,
                   &tracking) != OS_MEM_OK)
        return 0;
    pContext->pTrackingTable = static_cast<__SvcTrackingEntry *>(tracking);
    if (osAllocMem(sizeof(uint32_t) * pContext->patchListCapacity, OS_TAG_DKQI, &owners) !=
        OS_MEM_OK)
        return 0;
    pContext->pPatchOwnerTable = static_cast<uint32_t *>(owners);
    return 1;
}

int svciCreateContext(__ServiceRec *pService, uint32_t engine)
{
    const __SvcDeviceInfoRec *device = pService->pDevice;
    __SvcEscapeCommandRec command = svciDeviceCommand(ICD_ESC_CREATE_CONTEXT, device);
    __SvcEscapeCommandRetRec result{};
    put32(&command, kEngine, engine);
    put32(&command, kCreateWord, 1);
    svciSendEscape(device, &command, &result);
    if (result.status != 0)
        return 0;
    __SvcGPUContextRec *context = &pService->gpuContexts[engine];
    svciFillContext(context, result);
    if (!svciAllocateTables(context))
        return 0;
    context->reserved = 0;
    return 1;
}

uint32_t svciEngineMask(int32_t engineIndex)
{
    return 1u << (static_cast<uint32_t>(engineIndex) % SVC_MAX_GPU_CONTEXT);
}

}  // namespace

int svcInitialization(void)
{
    if (!g_bRunVMI)
        return 1;
    dlerror();
    hOSmodule = dlopen("kqg_vmi.so", RTLD_NOW | RTLD_GLOBAL);
    if (dlerror())
        return 0;
    pfn_ioctl = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(hOSmodule, "ioctl"));
    return pfn_ioctl ? 1 : 0;
}

int svcDeInitialization(void)
{
    if (!hOSmodule)
        return 1;
    if (g_bRunVMI)
        dlclose(hOSmodule);
    hOSmodule = nullptr;
    pfn_ioctl = nullptr;
    return 1;
}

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
    const size_t length = strnlen(found.busId, sizeof(pInfo->busId) - 1);
    memcpy(pInfo->busId, found.busId, length);
    pInfo->busId[length] = '\0';
    return 1;
}

int svcCreateDevice(__SvcCreateDeviceInfoRec *pInfo)
{
    const int fd = kqgOpen("kqg", pInfo->busId);
    if (fd <= 0)
        return 0;
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_CREATE_DEVICE;
    if (!__svcSendOSEscape(fd, 0, 0, &command, &result)) {
        kqgClose(fd);
        return 0;
    }
    const uint32_t hDevice = get32(&result, kFirstDevice);
    const uint32_t hSecondDevice = get32(&result, kSecondDevice);
    if (!svciGetDeviceInfo(fd, hDevice, pInfo->pDeviceInfo)) {
        kqgClose(fd);
        return 0;
    }
    __SvcDeviceInfoRec *device = pInfo->pDevice;
    memset(device, 0, sizeof(*device));
    device->minor = pInfo->minor;
    device->valid = 1;
    device->deviceKind = pInfo->deviceKind;
    device->hDevice = hDevice;
    device->hSecondDevice = hSecondDevice;
    device->deviceInfoWord = get32(pInfo->pDeviceInfo, kDeviceInfoWord);
    memcpy(device->busId, pInfo->busId, sizeof(pInfo->busId));
    device->busId[sizeof(pInfo->busId)] = '\0';
    device->fd = fd;
    return 1;
}

int svcDestroyDevice(__SvcDeviceInfoRec *pDevice)
{
    __SvcEscapeCommandRec command = svciDeviceCommand(ICD_ESC_DESTROY_DEVICE, pDevice);
    __SvcEscapeCommandRetRec result{};
    svciSendEscape(pDevice, &command, &result);
    pDevice->hDevice = 0;
    pDevice->hSecondDevice = 0;
    kqgClose(pDevice->fd);
    memset(pDevice, 0, sizeof(*pDevice));
    return 1;
}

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
    const __SvcDeviceInfoRec *device = pService->pDevice;
    for (uint32_t i = 0; i < pService->gpuContextCount; ++i) {
        __SvcGPUContextRec *context = &pService->gpuContexts[i];
        __SvcEscapeCommandRec command = svciDeviceCommand(ICD_ESC_DESTROY_CONTEXT, device);
        __SvcEscapeCommandRetRec result{};
        put32(&command, kContext, context->hContext);
        svciSendEscape(device, &command, &result);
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
    const uint32_t chosen =
        pService->forcedDefault ? SVC_GPU_CONTEXT_PRIORITY_FORCED_DEFAULT : priority;
    switch (chosen) {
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

// The kernel's count is clamped to the contexts a service record holds.
uint32_t svcGetGPUNumber(__ServiceRec *pService)
{
    unsigned char payload[kGenericPayloadLength] = {};
    put32(payload, 0, ICD_GENERIC_CLASS_ADAPTER);
    put32(payload, 4, ICD_GENERIC_ADAPTER_GPU_NUMBER);
    DUZ2ARG_ESCAPE escape{};
    escape.pService = pService;
    escape.contextIndex = 0;
    escape.pPayload = payload;
    escape.payloadLength = kGenericPayloadLength;
    const int status = cmEscape(&escape);
    const uint32_t count = get32(payload, kGpuNumber);
    if (status != 0 || count == 0)
        return 1;
    return count < SVC_MAX_GPU_CONTEXT ? count : SVC_MAX_GPU_CONTEXT;
}

int svcQuerySubDeviceIndexInfo(__SvcQuerySubDeviceIndexInfoRec *pQuery)
{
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
