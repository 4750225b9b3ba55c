// State manager: the fixed Ss stage, which runs code that the kernel module supplies. So
// far only its teardown is built; nothing in the drivers creates the stage's code table
// or buffers, so the teardown must find nothing to free on a server that never made them.
#pragma once

#include <cstdint>

#include "platform/InstanceCache.h"
#include "platform/export.h"

struct DUZ2Server_exc;

// One code record as the kernel returns it (Ss and As tables alike).
typedef struct STM_SSAS_CODE_RECORD_EXC {
    uint32_t address;
    uint8_t registerCount;  // 7 bits used
    uint8_t reserved[3];
    uint64_t matchValue;
    uint64_t matchMask;
} STM_SSAS_CODE_RECORD_EXC;

static_assert(sizeof(STM_SSAS_CODE_RECORD_EXC) == 24);

// A fixed stage's code: the kernel's table and the cache of code instances by key.
typedef struct STM_SSAS_CODE_TABLE_EXC {
    uint32_t count;
    STM_SSAS_CODE_RECORD_EXC *pRecords;  // count records
    UTIL_INSTANCE_CACHE *pCache;
} STM_SSAS_CODE_TABLE_EXC;

// Destroys the cache and frees the table of either fixed stage; the count becomes 0.
void stmiDestroyCodeTable_exc(STM_SSAS_CODE_TABLE_EXC *pCode);

// Destroys the code cache and frees the code table; the code count becomes 0.
KQG_EXPORT void stmSsDestroyCode_exc(DUZ2Server_exc *pServer);
// Releases the state buffer, then the viewport buffer: allocation, then host copy.
KQG_EXPORT void stmSsDestroyCb_exc(DUZ2Server_exc *pServer);
