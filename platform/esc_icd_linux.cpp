/*
 * Packs escape requests into fixed-size records, sends them to the kernel and brings the answer
 * back in the caller's payload. The generic entry points all end in cmEscape, which checks the
 * argument, adds the device and context handles and calls __svcSendOSEscape. That function points
 * one call record at both the command and the result and turns a failed call into a status.
 * Nothing is kept between calls.
 */
#include "platform/esc_icd_linux.h"

#include <cstring>

#include "platform/ctx_icd_linux.h"
#include "platform/kqg_keinterface.h"

namespace {

constexpr uint32_t kEscapeRecordSize = 96;
constexpr int kStatusInvalidArgument = static_cast<int>(0x80000003u);

// Generic escape command record.
constexpr size_t kGenericDevice = 8;
constexpr size_t kGenericSecondDevice = 12;
constexpr size_t kGenericContext = 16;
constexpr size_t kGenericLength = 20;
// Command and result hold the payload at the same offset; the longest one ends at 24 + 40 = 64,
// inside the 96 bytes.
constexpr size_t kGenericPayload = 24;

// 32-byte payload of a sub-code escape.
constexpr size_t kSubInputAddress = 4;
constexpr size_t kSubInputSize = 12;
constexpr size_t kSubOutputAddress = 16;
constexpr size_t kSubOutputSize = 24;

unsigned char *payloadIn(void *record)
{
    return static_cast<unsigned char *>(record) + kGenericPayload;
}

// Must pass before cmEscape copies anything: the length bounds its memcpy calls and the index
// bounds the gpuContexts lookup. The pointers are not tested.
bool validGenericArgument(const DUZ2ARG_ESCAPE *pArg)
{
    return (pArg->payloadLength == ICD_GENERIC_PAYLOAD_SHORT ||
            pArg->payloadLength == ICD_GENERIC_PAYLOAD_LONG) &&
           pArg->contextIndex < SVC_MAX_GPU_CONTEXT;
}

}  // namespace

int __svcSendOSEscape(int fd, uint32_t callWord0, uint32_t callWord1,
                      __SvcEscapeCommandRec *pCommand, __SvcEscapeCommandRetRec *pResult)
{
    // Cleared first, so a completed call that leaves the status word alone reads as success.
    pResult->status = 0;
    __SvcEscapeCallRec call{};
    call.callWord0 = callWord0;
    call.callWord1 = callWord1;
    call.commandSize = kEscapeRecordSize;
    call.resultSize = kEscapeRecordSize;
    call.commandAddress = reinterpret_cast<uintptr_t>(pCommand);
    call.resultAddress = reinterpret_cast<uintptr_t>(pResult);
    if (kqgEscapeCall(fd, &call) != 0) {
        pResult->status = ICD_ESC_STATUS_FAILED;
        return 0;
    }
    return 1;
}

// The payload is also placed in the result, so that a kernel that answers nothing
// hands it back unchanged; it is copied back whatever the status.
int cmEscape(DUZ2ARG_ESCAPE *pArg)
{
    if (!validGenericArgument(pArg))
        return kStatusInvalidArgument;
    const __SvcDeviceInfoRec *device = pArg->pService->pDevice;
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_GENERIC;
    escWriteField32(&command, kGenericDevice, device->hDevice);
    escWriteField32(&command, kGenericSecondDevice, device->hSecondDevice);
    escWriteField32(&command, kGenericContext,
                    pArg->pService->gpuContexts[pArg->contextIndex].hContext);
    escWriteField32(&command, kGenericLength, pArg->payloadLength);
    memcpy(payloadIn(&command), pArg->pPayload, pArg->payloadLength);
    memcpy(payloadIn(&result), pArg->pPayload, pArg->payloadLength);

    // The return value can be ignored: a failed call leaves 0x80000008 in result.status, which the
    // caller receives as a negative int.
    __svcSendOSEscape(device->fd, 0, 0, &command, &result);
    memcpy(pArg->pPayload, payloadIn(&result), pArg->payloadLength);
    return static_cast<int>(result.status);
}

int escQueryAdapter(__ServiceRec *pService, uint32_t function, unsigned char *pPayload)
{
    // Only the first 8 of the 40 bytes are set here; the other 32 travel as the caller left them.
    escWriteField32(pPayload, 0, ICD_GENERIC_CLASS_ADAPTER);
    escWriteField32(pPayload, 4, function);
    DUZ2ARG_ESCAPE escape{};
    escape.pService = pService;
    escape.contextIndex = 0;
    escape.pPayload = pPayload;
    escape.payloadLength = ICD_GENERIC_PAYLOAD_LONG;
    return cmEscape(&escape);
}

int DUZ2Escape(DUZ2ARG_ESCAPE *pArg)
{
    return cmEscape(pArg);
}

int DUZ2Escape2(DUZ2ARG_ESCAPE2 *pArg)
{
    // This local payload carries only the request, and what comes back in it is dropped; output
    // reaches the caller through pOutput.
    unsigned char payload[ICD_GENERIC_PAYLOAD_SHORT] = {};
    escWriteField32(payload, 0, pArg->subCode);
    escWriteAddress(payload, kSubInputAddress, pArg->pInput);
    escWriteField32(payload, kSubInputSize, pArg->inputSize);
    escWriteAddress(payload, kSubOutputAddress, pArg->pOutput);
    escWriteField32(payload, kSubOutputSize, pArg->outputSize);

    DUZ2ARG_ESCAPE escape{};
    escape.pService = pArg->pService;
    escape.contextIndex = pArg->contextIndex;
    escape.pPayload = payload;
    escape.payloadLength = ICD_GENERIC_PAYLOAD_SHORT;
    return cmEscape(&escape);
}
