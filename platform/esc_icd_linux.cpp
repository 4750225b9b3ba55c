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
constexpr size_t kGenericPayload = 24;

constexpr uint32_t kPayloadShort = 32;
constexpr uint32_t kPayloadLong = 40;

// 32-byte payload of a sub-code escape.
constexpr size_t kSubInputAddress = 4;
constexpr size_t kSubInputSize = 12;
constexpr size_t kSubOutputAddress = 16;
constexpr size_t kSubOutputSize = 24;

void put32(void *record, size_t offset, uint32_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

void put64(void *record, size_t offset, uint64_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

unsigned char *payloadIn(void *record)
{
    return static_cast<unsigned char *>(record) + kGenericPayload;
}

bool validGenericArgument(const DUZ2ARG_ESCAPE *pArg)
{
    return (pArg->payloadLength == kPayloadShort || pArg->payloadLength == kPayloadLong) &&
           pArg->contextIndex < SVC_MAX_GPU_CONTEXT;
}

}  // namespace

int __svcSendOSEscape(int fd, uint32_t callWord0, uint32_t callWord1,
                      __SvcEscapeCommandRec *pCommand, __SvcEscapeCommandRetRec *pResult)
{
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
    put32(&command, kGenericDevice, device->hDevice);
    put32(&command, kGenericSecondDevice, device->hSecondDevice);
    put32(&command, kGenericContext, pArg->pService->gpuContexts[pArg->contextIndex].hContext);
    put32(&command, kGenericLength, pArg->payloadLength);
    memcpy(payloadIn(&command), pArg->pPayload, pArg->payloadLength);
    memcpy(payloadIn(&result), pArg->pPayload, pArg->payloadLength);

    __svcSendOSEscape(device->fd, 0, 0, &command, &result);
    memcpy(pArg->pPayload, payloadIn(&result), pArg->payloadLength);
    return static_cast<int>(result.status);
}

int DUZ2Escape(DUZ2ARG_ESCAPE *pArg)
{
    return cmEscape(pArg);
}

int DUZ2Escape2(DUZ2ARG_ESCAPE2 *pArg)
{
    unsigned char payload[kPayloadShort] = {};
    put32(payload, 0, pArg->subCode);
    put64(payload, kSubInputAddress, reinterpret_cast<uintptr_t>(pArg->pInput));
    put32(payload, kSubInputSize, pArg->inputSize);
    put64(payload, kSubOutputAddress, reinterpret_cast<uintptr_t>(pArg->pOutput));
    put32(payload, kSubOutputSize, pArg->outputSize);

    DUZ2ARG_ESCAPE escape{};
    escape.pService = pArg->pService;
    escape.contextIndex = pArg->contextIndex;
    escape.pPayload = payload;
    escape.payloadLength = kPayloadShort;
    return cmEscape(&escape);
}
