// The escape request: a 96-byte command record answered in a 96-byte result record,
// both handed to the kernel through a 32-byte call record (request 0x17).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/export.h"

struct __ServiceRec;

// Escape codes (word 0 of the command record).
constexpr uint32_t ICD_ESC_CREATE_DEVICE = 0;
constexpr uint32_t ICD_ESC_DESTROY_DEVICE = 1;
constexpr uint32_t ICD_ESC_GET_DEVICE_INFO = 2;
constexpr uint32_t ICD_ESC_CREATE_CONTEXT = 3;
constexpr uint32_t ICD_ESC_DESTROY_CONTEXT = 4;
constexpr uint32_t ICD_ESC_GET_HW_CONTEXT = 5;
constexpr uint32_t ICD_ESC_CREATE_ALLOCATION = 6;
constexpr uint32_t ICD_ESC_DESTROY_ALLOCATION = 7;
constexpr uint32_t ICD_ESC_LOCK_ALLOCATION = 8;
constexpr uint32_t ICD_ESC_UNLOCK_ALLOCATION = 9;
constexpr uint32_t ICD_ESC_RENDER = 10;
constexpr uint32_t ICD_ESC_PRESENT = 11;
constexpr uint32_t ICD_ESC_FLUSH_ENGINE = 12;
constexpr uint32_t ICD_ESC_GET_PRIMARY = 13;
constexpr uint32_t ICD_ESC_OPEN_RESOURCE = 14;
constexpr uint32_t ICD_ESC_DEVICE_CHANGED = 15;
constexpr uint32_t ICD_ESC_ADD_HW_CTX_BUFFER = 16;
constexpr uint32_t ICD_ESC_REMOVE_HW_CTX_BUFFER = 17;
constexpr uint32_t ICD_ESC_SWAP_LOCAL_VID = 18;
constexpr uint32_t ICD_ESC_GENERIC = 20;
constexpr uint32_t ICD_ESC_GET_ALLOCATION_INFO = 23;
constexpr uint32_t ICD_ESC_GET_SURFACE_BY_DRAWABLE = 27;
constexpr uint32_t ICD_ESC_CREATE_SYNC_OBJECT = 28;
constexpr uint32_t ICD_ESC_DESTROY_SYNC_OBJECT = 29;
constexpr uint32_t ICD_ESC_WAIT_SYNC_OBJECT = 31;
constexpr uint32_t ICD_ESC_GET_MSC = 32;
constexpr uint32_t ICD_ESC_SET_HYPER_DECODE = 33;

// Payload lengths of the generic escape.
constexpr uint32_t ICD_GENERIC_PAYLOAD_SHORT = 32;
constexpr uint32_t ICD_GENERIC_PAYLOAD_LONG = 40;

// Generic escape, 40-byte payload: class at +0, function at +4.
constexpr uint32_t ICD_GENERIC_CLASS_ADAPTER = 1;
constexpr uint32_t ICD_GENERIC_ADAPTER_GPU_NUMBER = 12;
constexpr uint32_t ICD_GENERIC_ADAPTER_RESERVED_VIDMEM = 16;
constexpr uint32_t ICD_GENERIC_ADAPTER_ALLOCATION_MANAGER = 17;
constexpr uint32_t ICD_GENERIC_CLASS_ENGINE = 2;
constexpr uint32_t ICD_GENERIC_ENGINE_STATUS = 3;
constexpr uint32_t ICD_GENERIC_ENGINE_CAPABILITY = 6;
constexpr uint32_t ICD_GENERIC_CLASS_DUMP = 22;
constexpr uint32_t ICD_GENERIC_DUMP_ENABLED = 0;
constexpr uint32_t ICD_GENERIC_DUMP_SIZE = 2;

// Generic escape, 32-byte payload: sub-code at +0.
constexpr uint32_t ICD_GENERIC_SUB_VIDEO_ENGINE = 0;
constexpr uint32_t ICD_GENERIC_SUB_SS_CODE_COUNT = 30;
constexpr uint32_t ICD_GENERIC_SUB_SS_CODE = 31;
constexpr uint32_t ICD_GENERIC_SUB_AS_CODE_COUNT = 32;
constexpr uint32_t ICD_GENERIC_SUB_AS_CODE = 33;
constexpr uint32_t ICD_GENERIC_SUB_SS_GBC_CODE = 34;
constexpr uint32_t ICD_GENERIC_SUB_3DBLT_TEMPLATE = 36;
constexpr uint32_t ICD_GENERIC_SUB_CSBLT_TEMPLATE = 40;
constexpr uint32_t ICD_GENERIC_SUB_ALLOCATION_PATCH_INFO = 44;
constexpr uint32_t ICD_GENERIC_SUB_CNM_CONTEXT = 46;
constexpr uint32_t ICD_GENERIC_SUB_GET_FENCE_VALUE = 52;
constexpr uint32_t ICD_GENERIC_SUB_CLEAR_FENCE_VALUE = 53;
constexpr uint32_t ICD_GENERIC_SUB_CNM_CREATE_INSTANCE = 58;
constexpr uint32_t ICD_GENERIC_SUB_CNM_DESTROY_INSTANCE = 59;

// Result status of a request that did not reach the kernel.
constexpr uint32_t ICD_ESC_STATUS_FAILED = 0x80000008;
// Result status of a kernel that is out of memory.
constexpr uint32_t ICD_ESC_STATUS_OUT_OF_MEMORY = 0x80000002;

// Argument of request 0x17.
typedef struct __SvcEscapeCallRec {
    uint32_t callWord0;
    uint32_t callWord1;
    uint32_t commandSize;
    uint32_t resultSize;
    uint64_t commandAddress;
    uint64_t resultAddress;
} __SvcEscapeCallRec;

// Every sender zero-fills the record before it sets the code and the code's fields,
// which are given as byte offsets from the start of the record.
typedef struct alignas(8) __SvcEscapeCommandRec {
    uint32_t escapeCode;
    uint32_t reserved;           // always 0
    unsigned char fields[88];    // +8 .. +95
} __SvcEscapeCommandRec;

typedef struct alignas(8) __SvcEscapeCommandRetRec {
    uint32_t status;             // 0 success, 0x80000002 out of memory, else failure
    unsigned char results[92];   // +4 .. +95
} __SvcEscapeCommandRetRec;

static_assert(sizeof(__SvcEscapeCallRec) == 32);
static_assert(offsetof(__SvcEscapeCallRec, callWord1) == 4);
static_assert(offsetof(__SvcEscapeCallRec, commandSize) == 8);
static_assert(offsetof(__SvcEscapeCallRec, resultSize) == 12);
static_assert(offsetof(__SvcEscapeCallRec, commandAddress) == 16);
static_assert(offsetof(__SvcEscapeCallRec, resultAddress) == 24);
static_assert(sizeof(__SvcEscapeCommandRec) == 96);
static_assert(offsetof(__SvcEscapeCommandRec, reserved) == 4);
static_assert(offsetof(__SvcEscapeCommandRec, fields) == 8);
static_assert(sizeof(__SvcEscapeCommandRetRec) == 96);
static_assert(offsetof(__SvcEscapeCommandRetRec, results) == 4);

// Fields of the escape records and of the records they carry or name (payloads, entries,
// descriptors, device information), given as byte offsets from the record's start.
inline uint32_t escReadField32(const void *record, size_t offset)
{
    uint32_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

inline uint64_t escReadField64(const void *record, size_t offset)
{
    uint64_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

inline void escWriteField32(void *record, size_t offset, uint32_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

inline void escWriteField64(void *record, size_t offset, uint64_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

// A caller buffer the kernel reads or writes, named by its address.
inline void escWriteAddress(void *record, size_t offset, const void *address)
{
    escWriteField64(record, offset, reinterpret_cast<uintptr_t>(address));
}

// A generic escape that carries the caller's 32- or 40-byte payload.
typedef struct DUZ2ARG_ESCAPE {
    __ServiceRec *pService;
    uint32_t contextIndex;
    void *pPayload;          // the kernel's answer is copied back into it
    uint32_t payloadLength;
} DUZ2ARG_ESCAPE;

// A generic escape by sub-code with separate input and output buffers.
typedef struct DUZ2ARG_ESCAPE2 {
    __ServiceRec *pService;
    uint32_t contextIndex;
    uint32_t subCode;
    const void *pInput;
    uint32_t inputSize;
    void *pOutput;
    uint32_t outputSize;
} DUZ2ARG_ESCAPE2;

// 1 when the request reached the kernel, whose status is then in the result record;
// 0 otherwise, with the result status ICD_ESC_STATUS_FAILED.
KQG_EXPORT int __svcSendOSEscape(int fd, uint32_t callWord0, uint32_t callWord1,
                                 __SvcEscapeCommandRec *pCommand,
                                 __SvcEscapeCommandRetRec *pResult);
KQG_EXPORT int cmEscape(DUZ2ARG_ESCAPE *pArg);
KQG_EXPORT int DUZ2Escape(DUZ2ARG_ESCAPE *pArg);
KQG_EXPORT int DUZ2Escape2(DUZ2ARG_ESCAPE2 *pArg);

// Asks the adapter class of the generic escape on context 0 for `function`; the payload
// (ICD_GENERIC_PAYLOAD_LONG bytes) holds the answer afterwards. The status of cmEscape.
int escQueryAdapter(__ServiceRec *pService, uint32_t function, unsigned char *pPayload);
