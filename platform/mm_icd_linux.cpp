/*
 * Turns requests to create, destroy, lock and unlock allocations into fixed-layout command
 * records, sends them on the display's device descriptor and maps the kernel's answer to a status.
 * Each command starts in svciAllocationCommand and then gets its own fields by byte offset.
 * Destruction and unlocking need only the status and go through svciSend, while creation and
 * locking keep the result record to read handles and addresses from it. Nothing is stored between
 * calls: new handles go back through the return-info records, and the caller's allocation and
 * resource records are left unchanged.
 */
#include "platform/mm_icd_linux.h"

#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

namespace {

// These codes have the top bit set, so as int they are negative: 0x80000003 becomes -2147483645.
// Callers must test for non-zero, not for a value above zero.
constexpr int kStatusOutOfMemory = static_cast<int>(ICD_ESC_STATUS_OUT_OF_MEMORY);
constexpr int kStatusInvalidRequest = static_cast<int>(0x80000003u);
constexpr int kStatusFailed = static_cast<int>(ICD_ESC_STATUS_FAILED);

// Escape fields, as byte offsets into the command and result records.
constexpr size_t kSecondDevice = 8;
constexpr size_t kCreateResource = 12;
constexpr size_t kCreateCount = 16;
constexpr size_t kCreateEntries = 24;
constexpr size_t kCreatePrivateData = 32;
constexpr size_t kCreatePrivateDataSize = 40;
constexpr size_t kCreateFlags = 44;
constexpr uint32_t kCreateResourceFlag = 1u << 0;
constexpr size_t kDestroyResource = 12;
constexpr size_t kDestroyList = 16;
constexpr size_t kDestroyCount = 24;
constexpr size_t kLockHandle = 12;
constexpr size_t kLockWord0 = 16;
constexpr size_t kLockWord1 = 20;
constexpr size_t kLockValue = 32;
constexpr size_t kLockFlags = 48;
constexpr size_t kUnlockCount = 12;
constexpr size_t kUnlockList = 24;
constexpr size_t kResultResource = 12;
// The same byte as kResultResource: creation and locking each have their own layout of the result
// record.
constexpr size_t kResultHandle = 12;
constexpr size_t kResultAddress = 40;

// The fields of the allocation descriptor that the kernel receives copies of.
constexpr size_t kDescriptorWord = 112;
constexpr size_t kDescriptorFlags = 55;
constexpr uint8_t kDescriptorPrimary = 1u << 1;

// The allocation escapes name the device by its second handle.
__SvcEscapeCommandRec svciAllocationCommand(uint32_t code, const __ServiceRec *pService)
{
    // Zero-filled, so a field that a caller does not write reaches the kernel as 0.
    __SvcEscapeCommandRec command{};
    command.escapeCode = code;
    escWriteField32(&command, kSecondDevice, pService->pDevice->hSecondDevice);
    return command;
}

uint32_t svciSend(const __ServiceRec *pService, __SvcEscapeCommandRec *pCommand)
{
    __SvcEscapeCommandRetRec result{};
    __svcSendOSEscape(pService->pDevice->fd, 0, 0, pCommand, &result);
    return result.status;
}

// Reads the descriptor itself, so pDescriptor must point to at least 116 readable bytes (the word
// at 112 ends at 115) whatever descriptorSize says. The entry keeps only the address, so the
// descriptor must stay valid until the escape has returned.
void svciFillEntry(__SvcKernelAllocationEntry *pEntry, const MMARG_ALLOC_ENTRY &request)
{
    const auto *descriptor = static_cast<const unsigned char *>(request.pDescriptor);
    pEntry->kernelValue = request.kernelValue;
    pEntry->descriptorAddress = reinterpret_cast<uintptr_t>(descriptor);
    pEntry->descriptorSize = request.descriptorSize;
    pEntry->descriptorWord = escReadField32(descriptor, kDescriptorWord);
    // Only bit 1 counts: a byte of 0x06 gives 1, a byte of 0x05 gives 0.
    pEntry->flags = (descriptor[kDescriptorFlags] & kDescriptorPrimary) ? 1 : 0;
}

}  // namespace

// The entry array holds SVC_MAX_CREATE_ALLOCATIONS entries; a longer request is refused
// before anything is written.
int __svcCreateAllocation(__ServiceRec *pService, MMARG_ALLOC *pArg,
                          __SvcCreateAllocationRetInfoRec *pRetInfo)
{
    // The limit also covers pRetInfo->hAllocations, which has the same 51 slots and is filled by
    // the last loop: 51 passes, 52 is refused.
    if (pArg->count > SVC_MAX_CREATE_ALLOCATIONS)
        return kStatusInvalidRequest;
    const __SvcResource *owner = pArg->pOwner;
    const uint32_t hResource = owner ? owner->hKernelResource : 0;
    __SvcKernelAllocationEntry entries[SVC_MAX_CREATE_ALLOCATIONS] = {};
    for (uint32_t j = 0; j < pArg->count; ++j)
        svciFillEntry(&entries[j], pArg->pEntries[j]);

    __SvcEscapeCommandRec command = svciAllocationCommand(ICD_ESC_CREATE_ALLOCATION, pService);
    escWriteField32(&command, kCreateResource, hResource);
    escWriteField32(&command, kCreateCount, pArg->count);
    // The kernel gets the address of this local array and writes each new handle into its entry,
    // which is why the handles are read from entries and not from the result record.
    escWriteAddress(&command, kCreateEntries, entries);
    escWriteAddress(&command, kCreatePrivateData, pArg->pPrivateData);
    escWriteField32(&command, kCreatePrivateDataSize, pArg->privateDataSize);
    // An owner without a kernel resource (handle 0) asks for a new one. An owner that has a handle
    // adds to that resource, and a request without an owner sends handle 0 and flag 0.
    escWriteField32(&command, kCreateFlags, owner && hResource == 0 ? kCreateResourceFlag : 0);
    __SvcEscapeCommandRetRec result{};
    __svcSendOSEscape(pService->pDevice->fd, 0, 0, &command, &result);

    pRetInfo->hResource = escReadField32(&result, kResultResource);
    for (uint32_t j = 0; j < pArg->count; ++j)
        pRetInfo->hAllocations[j] = entries[j].hAllocation;
    // Any refusal by the kernel becomes the out-of-memory status. The handles above are copied
    // even then, so they mean something only after a 0.
    return result.status == 0 ? 0 : kStatusOutOfMemory;
}

int __svcDestroyAllocation(__ServiceRec *pService, __SvcDestroyAllocationInputtRec *pInput)
{
    __SvcEscapeCommandRec command = svciAllocationCommand(ICD_ESC_DESTROY_ALLOCATION, pService);
    escWriteField32(&command, kDestroyResource, pInput->hResource);
    escWriteAddress(&command, kDestroyList, pInput->pHandles);
    escWriteField32(&command, kDestroyCount, pInput->count);
    return svciSend(pService, &command) == 0 ? 0 : kStatusFailed;
}

// The retry after the flush is the same command with MM_LOCK_RETRY added to the flags.
int __svcLockAllocation(__ServiceRec *pService, MMARG_LOCK *pArg,
                        __SvcLockAllocationRetInfoRec *pRetInfo)
{
    __SvcEscapeCommandRec command = svciAllocationCommand(ICD_ESC_LOCK_ALLOCATION, pService);
    escWriteField32(&command, kLockHandle, pArg->pAllocation->hKernel);
    escWriteField32(&command, kLockWord0, pArg->kernelWord0);
    escWriteField32(&command, kLockWord1, pArg->kernelWord1);
    escWriteField64(&command, kLockValue, pArg->kernelValue);
    escWriteField32(&command, kLockFlags, pArg->flags);
    __SvcEscapeCommandRetRec result{};
    __svcSendOSEscape(pService->pDevice->fd, 0, 0, &command, &result);
    // Any non-zero status leads to the retry, not just a busy one. The flush submits the open
    // command buffer, whose references may be what keeps the allocation busy.
    if (result.status != 0 && (pArg->flags & MM_LOCK_DISCARD)) {
        cmFlush(pService, 0);
        // Flags of 0x80 go out again as 0x180. Only the command changes; pArg->flags keeps the
        // caller's value.
        escWriteField32(&command, kLockFlags, pArg->flags | MM_LOCK_RETRY);
        // Cleared so that nothing from the first answer can be read as part of the second.
        result = __SvcEscapeCommandRetRec{};
        __svcSendOSEscape(pService->pDevice->fd, 0, 0, &command, &result);
    }
    pRetInfo->hAllocation = escReadField32(&result, kResultHandle);
    pRetInfo->cpuAddress = escReadField64(&result, kResultAddress);
    return static_cast<int>(result.status);
}

int __svcUnlockAllocation(__ServiceRec *pService, MMARG_UNLOCK *pArg)
{
    __SvcEscapeCommandRec command = svciAllocationCommand(ICD_ESC_UNLOCK_ALLOCATION, pService);
    escWriteField32(&command, kUnlockCount, 1);
    // The handle field inside the allocation record serves as a list of one, matching the count of
    // 1. The request must therefore hold at least one allocation.
    escWriteAddress(&command, kUnlockList, &pArg->ppAllocations[0]->hKernel);
    return svciSend(pService, &command) == 0 ? 0 : kStatusFailed;
}

int svcAllocPrimary(__ServiceRec *, MMARG_ALLOC *)
{
    return 0;
}

int amiKMCreateAllocationDesc(void *, uint32_t, uint32_t, void *)
{
    return 0;
}

// Reports 0 without writing *pHandle, so the variable keeps whatever the caller put there.
int amiKMCreateAllocation(void *, const void *, uint32_t *)
{
    return 0;
}

int amiKMDestroyAllocation(void *, uint32_t)
{
    return 0;
}

int amiKMLockAllocation(void *, AM_LOCK_ARG *)
{
    return 0;
}

int amiKMUnLockAllocation(void *, uint32_t)
{
    return 0;
}
