/*
 * Carries three command-manager requests to the kernel as escapes: submitting a context's command
 * buffer, flushing the engine and waiting for a sync-object fence. Each request fills a zeroed
 * command record and sends it over the display device's descriptor. Submission takes its handle,
 * sizes and list counts from the selected entry of gpuContexts and leaves that entry unchanged, so
 * resetting the buffer is up to the caller.
 */
#include "platform/cm_linux.h"

#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/ctx_icd_linux.h"
#include "platform/esc_icd_linux.h"

namespace {

// Escape fields, as byte offsets into the command record.
constexpr size_t kSecondDevice = 8;
constexpr size_t kRenderContext = 12;
constexpr size_t kRenderBytes = 16;
constexpr size_t kRenderAllocations = 24;
constexpr size_t kRenderPatches = 28;
constexpr size_t kRenderFlags = 32;
// Each escape code has its own field layout, which is why the wait keeps its context at byte 8,
// where a render command holds the second device.
constexpr size_t kWaitContext = 8;
constexpr size_t kWaitRecordAddress = 16;
constexpr size_t kWaitRecordSize = 24;

// Time-out of the fence wait, in the kernel's unit.
constexpr uint64_t kFenceWaitTimeout = 10000000;

}  // namespace

int __svcRender(__ServiceRec *pService, uint32_t contextIndex)
{
    const __SvcGPUContextRec *context = &pService->gpuContexts[contextIndex];
    const __SvcDeviceInfoRec *device = pService->pDevice;
    const uintptr_t bytes = reinterpret_cast<uintptr_t>(context->pWritePointer) -
                            reinterpret_cast<uintptr_t>(context->pBufferStart);
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_RENDER;
    escWriteField32(&command, kSecondDevice, device->hSecondDevice);
    escWriteField32(&command, kRenderContext, context->hContext);
    // The low two bits are cleared so that only whole dwords are submitted: a distance of 42 bytes
    // is sent as 40.
    escWriteField32(&command, kRenderBytes, static_cast<uint32_t>(bytes) & ~3u);
    escWriteField32(&command, kRenderAllocations, context->allocationListCount);
    escWriteField32(&command, kRenderPatches, context->patchListCount);
    escWriteField32(&command, kRenderFlags, hwNULL ? CM_RENDER_NULL_HARDWARE : 0);
    __svcSendOSEscape(device->fd, 0, 0, &command, &result);
    if (result.status == ICD_ESC_STATUS_OUT_OF_MEMORY) {
        OS_PRINT(1, "%s(): escRet.hRet-0x%x failed because of Out_Of_Memory!\n", "__svcRender",
                 result.status);
        return static_cast<int>(CM_STATUS_OUT_OF_MEMORY);
    }
    return static_cast<int>(result.status);
}

// The engine argument is ignored; the command holds nothing but its escape code.
int __svcFlushEngine(__ServiceRec *pService, uint32_t)
{
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_FLUSH_ENGINE;
    if (!__svcSendOSEscape(pService->pDevice->fd, 0, 0, &command, &result))
        return static_cast<int>(ICD_ESC_STATUS_FAILED);
    return 0;
}

int cmSetWaitObjectFence(__ServiceRec *pService, uint32_t hSyncObject, uint32_t contextIndex,
                         uint32_t value)
{
    // A zero handle means there is nothing to wait for, so no escape is sent.
    if (!hSyncObject)
        return 0;
    __SvcWaitSyncObjectInfoRec wait{};
    wait.objectCount = 1;
    wait.hObjects[0] = hSyncObject;
    wait.fenceValues[0] = value;
    wait.timeout = kFenceWaitTimeout;
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_WAIT_SYNC_OBJECT;
    escWriteField32(&command, kWaitContext, pService->gpuContexts[contextIndex].hContext);
    // The command holds only the address of the wait record, which must therefore stay alive until
    // the escape returns.
    escWriteAddress(&command, kWaitRecordAddress, &wait);
    escWriteField32(&command, kWaitRecordSize, sizeof(wait));
    __svcSendOSEscape(pService->pDevice->fd, 0, 0, &command, &result);
    if (result.status != 0)
        OS_PRINT(1, "Wrong ICD_ESC_WAIT_SYNC_OBJECT!\n");
    return 0;
}
