// State manager: the small constant buffers of the fixed Ss and As stages. A buffer has
// a host copy of its contents, the command words that bind it, and the video memory the
// stage reads: an allocation of its own or, with block pools, a block of the constant
// pool per upload.
#pragma once

#include <cstdint>

#include "core/mm_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;

// Stage types of the fixed stages.
constexpr uint32_t STM_STAGE_TYPE_SS = 0xfff9;
constexpr uint32_t STM_STAGE_TYPE_AS = 0xfff8;

typedef struct STM_SSAS_CB_INFO {
    uint32_t type;    // STM_STAGE_TYPE_SS or STM_STAGE_TYPE_AS
    uint32_t slot;    // buffer slot 0-3
    uint32_t length;  // bytes of contents
    // The contents (length rounded up to 4 bytes), followed by the command words when
    // the record owns it.
    uint8_t *pHostCopy;
    uint32_t *pCommand;  // 2 or 4 dwords
    uint32_t commandLength;  // bytes
    uint32_t ownsHostCopy;
    uint32_t secondBinding;  // the Ss buffer of slot 2 binds twice
    MM_ALLOCATION_EXC allocation;
    uintptr_t blockClass;  // class id in the constant pool, with block pools
    MM_ALLOCATION_EXC *pAllocationInUse;
    uint32_t offsetInUse;
    uint32_t classSize;  // blocks per upload
} STM_SSAS_CB_INFO;

// Frees the record's own allocation when it has one: the status of the free, else 0.
KQG_EXPORT int stmSsAsReleaseCbAllocation_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
// Frees the host copy when the record owns one.
KQG_EXPORT void stmSsAsReleaseCbInfo_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
// Releases the allocation, then the host copy.
void stmiReleaseCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
