// State manager: the fixed Ss stage, which runs code that the kernel module supplies. The
// kernel hands out a table of code records: the first ones are the default code of each
// code kind, the others variants that a code key selects by a match value and mask. The
// stage keeps its register commands (on and off, output size, input mapping, code, GBC
// code) and two constant buffers, a viewport buffer and a state buffer. The drivers only
// reach the teardown, which must find nothing to free on a server that never made them.
// The code-table records and the selection of a code command are shared with the As
// stage.
#pragma once

#include <cstdint>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "core/stm_ssas_cb_exc.h"
#include "core/stm_state_exc.h"
#include "platform/InstanceCache.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct STM_ASHADER_ATTRIBCB_EXC;

// ---------------------------------------------------------------------------------------
// Code tables of the fixed stages (Ss and As alike)

// One code record as the kernel returns it.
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

// Records of a table: the defaults each stage builds its default commands from, and the
// most a table may have.
constexpr uint32_t STM_SS_DEFAULT_CODES = 3;
constexpr uint32_t STM_AS_DEFAULT_CODES = 4;
constexpr uint32_t STM_SSAS_CODE_RECORDS_MAX = 4096;

// A code command: the code address, then the register count in a masked write. The GBC
// code commands of the Ss stage have the same shape.
typedef struct STM_SSAS_CODE_HWCMD_EXC {
    uint32_t addressHeader;
    uint32_t address;
    STM_MASKED_WRITE_EXC registers;
} STM_SSAS_CODE_HWCMD_EXC;

static_assert(sizeof(STM_SSAS_CODE_HWCMD_EXC) == 20);

typedef STM_SSAS_CODE_HWCMD_EXC STM_SSHADER_CODE_HWCMD_EXC;

// The registers a stage's code command writes.
typedef struct STM_SSAS_CODE_REGS_EXC {
    uint32_t addressHeader;
    uint32_t registerHeader;
} STM_SSAS_CODE_REGS_EXC;

// Fetches a stage's table from the kernel: the count (generic sub-code `countSubCode`),
// then the records (the next sub-code). The count must have come with status 0 and lie
// between `minimum` and STM_SSAS_CODE_RECORDS_MAX. 0; the escape's status;
// 0x80000003 for a count out of range; 0x80000002 when memory is short. On failure the
// stage has no table.
int stmiFetchCodeTable_exc(DUZ2Server_exc *pServer, STM_SSAS_CODE_TABLE_EXC *pCode,
                           uint32_t countSubCode, uint32_t minimum);
// The first record from `first` on whose masked key equals its match value, or -1.
int32_t stmiFindCodeRecord_exc(const STM_SSAS_CODE_TABLE_EXC *pCode, uint32_t first, uint64_t key);
// The command of record `index` (one of the table's) into `pCommand`; bits of the masked
// write outside the register count are kept.
void stmiGenerateCodeCmd_exc(const STM_SSAS_CODE_TABLE_EXC *pCode, uint32_t index,
                             const STM_SSAS_CODE_REGS_EXC &regs, STM_SSAS_CODE_HWCMD_EXC *pCommand);
// Copies a command (five dwords) to the cursor.
void stmiEmitCodeCmd_exc(const STM_SSAS_CODE_HWCMD_EXC *pCommand, uint32_t **ppCursor);

// The command cached for a code key: a code instance holds the command followed by the
// key. A key not yet cached gets a new instance whose command is built from the record
// that `pickRecord` (called with the table) names; when it names none (-1) the instance is
// removed again. The instance's command, or null (also without a cache).
template <typename PickRecord>
const STM_SSAS_CODE_HWCMD_EXC *stmiCachedCodeCmd_exc(STM_SSAS_CODE_TABLE_EXC *pCode, const void *pKey,
                                                     uint32_t keyBytes, const STM_SSAS_CODE_REGS_EXC &regs,
                                                     PickRecord pickRecord)
{
    UTIL_INSTANCE_CACHE *cache = pCode->pCache;
    if (!cache)
        return nullptr;
    uint32_t slot = 0;
    const int result = utlLookupInstance(cache, pKey, &slot);
    auto *instance = result == UTIL_CACHE_FOUND || result == UTIL_CACHE_NEW
                         ? static_cast<STM_SSAS_CODE_HWCMD_EXC *>(utlGetInstance(cache, slot))
                         : nullptr;
    if (result == UTIL_CACHE_NEW) {
        const int32_t index = pickRecord(pCode);
        if (index >= 0) {
            stmiGenerateCodeCmd_exc(pCode, static_cast<uint32_t>(index), regs, instance);
            std::memcpy(instance + 1, pKey, keyBytes);
        } else {
            utlDeleteInstance(cache, slot, 0);
            instance = nullptr;
        }
    }
    utlReleaseInstance(cache, slot);
    return instance;
}

// Destroys the cache and frees the table of either fixed stage; the count becomes 0.
void stmiDestroyCodeTable_exc(STM_SSAS_CODE_TABLE_EXC *pCode);

// Fills on and off groups of masked writes, each of one bit of its register.
void stmiInitOnOffCmd_exc(STM_MASKED_WRITE_EXC *pOn, STM_MASKED_WRITE_EXC *pOff,
                          const uint32_t *pHeaders, const uint32_t *pBits, uint32_t count);

// ---------------------------------------------------------------------------------------
// The Ss stage

// Code kinds of a code key (bits 0-1); kind 0 has no code.
constexpr uint32_t STM_SS_CODE_KIND_MASK = 0x3;

// The code state: the stage's 32-bit code key as bytes.
typedef struct STM_SSHADER_CODE_STATE_EXC {
    uint8_t mode;   // bits 0-1 the code kind
    uint8_t flags;  // bit 0 video device, bit 3 clip-space clipping, bit 4 dot4 set-up
    uint8_t reserved[2];
} STM_SSHADER_CODE_STATE_EXC;

// The GBC state: the 32-bit GBC key as bytes.
typedef struct STM_SSHADER_GBCCODE_STATE_EXC {
    uint8_t mode;
    uint8_t flags;  // bit 3 clip-space clipping
    uint8_t reserved[2];
} STM_SSHADER_GBCCODE_STATE_EXC;

// A code instance of the Ss cache.
typedef struct STM_SSHADER_CODE_INSTANCE_EXC {
    STM_SSHADER_CODE_HWCMD_EXC command;
    uint32_t key;
} STM_SSHADER_CODE_INSTANCE_EXC;

static_assert(sizeof(STM_SSHADER_CODE_INSTANCE_EXC) == 24);

constexpr uint32_t STM_SS_ONOFF_WRITES = 3;
constexpr uint32_t STM_SS_GBC_CODES = 3;

typedef struct STM_SSHADER_ONOFF_CMD_EXC {
    STM_MASKED_WRITE_EXC on[STM_SS_ONOFF_WRITES];
    STM_MASKED_WRITE_EXC off[STM_SS_ONOFF_WRITES];
} STM_SSHADER_ONOFF_CMD_EXC;

// The output size: the key it was made for, the output key K and its register write.
typedef struct STM_SSHADER_OUTSIZE_STATE_EXC {
    uint32_t keyCopy;
    uint32_t key;
    STM_MASKED_WRITE_EXC outSize;
} STM_SSHADER_OUTSIZE_STATE_EXC;

// Which output register carries what the stage sets up: mapping bytes of a register in
// bits 0-4, a component in bits 5-6 and bit 7 for present.
typedef struct STM_SSHADER_INPUT_MAPPING_STATE_EXC {
    uint32_t valid;
    uint32_t mapHeader1;  // 0x30004004
    uint32_t map1;
    uint32_t mapHeader2;  // 0x30004008
    uint32_t map2;
    STM_MASKED_WRITE_EXC outCount;
} STM_SSHADER_INPUT_MAPPING_STATE_EXC;

// The contents of a front-end buffer (slot 0).
typedef struct STM_SSHADER_FRONTENDCB_EXC {
    uint32_t word0;
    uint32_t word1;
    uint32_t outputRegisterCount;
} STM_SSHADER_FRONTENDCB_EXC;

// A front-end buffer instance of a selector's cache: its buffer record, its contents and
// its command words.
typedef struct STM_SSHADER_FRONTENDCB_INSTANCE_EXC {
    STM_SSAS_CB_INFO cb;
    STM_SSHADER_FRONTENDCB_EXC data;
    uint32_t command[2];
} STM_SSHADER_FRONTENDCB_INSTANCE_EXC;

// The contents of the state buffer (slot 3, 36 bytes).
typedef struct STM_SSHADER_STATECB_EXC {
    uint8_t flags[4];
    uint32_t firstMask;   // output registers the stage passes on unchanged
    uint32_t secondMask;  // output registers taken as they are interpolated
    uint32_t words[6];
} STM_SSHADER_STATECB_EXC;

static_assert(sizeof(STM_SSHADER_STATECB_EXC) == 36);

// Bytes of one viewport entry of the viewport buffer (slot 1).
constexpr uint32_t STM_SS_VIEWPORT_BYTES = 32;

// Fetches the code table (sub-codes 30 and 31), builds the default commands and the
// code cache and sets the code state's flags: 0, or the refusal of stmiFetchCodeTable_exc
// (0x80000002 also when the cache cannot be made).
KQG_EXPORT int stmSsInitCode_exc(DUZ2Server_exc *pServer, STM_SSHADER_CODE_STATE_EXC *pState);
// The three GBC commands from the addresses of sub-code 34: 0.
KQG_EXPORT int stmSsInitGbcCode_exc(DUZ2Server_exc *pServer, STM_SSHADER_GBCCODE_STATE_EXC *pState);
// Fills the on and off groups.
KQG_EXPORT void stmSsInitCmd_exc(DUZ2Server_exc *pServer);
KQG_EXPORT int stmSsInitOutSize_exc(DUZ2Server_exc *pServer, STM_SSHADER_OUTSIZE_STATE_EXC *pState);
// The output size and count the output key K asks for.
KQG_EXPORT void stmSsCalcOutSize_exc(DUZ2Server_exc *pServer, STM_SSHADER_OUTSIZE_STATE_EXC *pState,
                                     uint32_t *pOutSize, uint32_t *pOutCount);
// The command of a record of the table (the key is not read); nothing for an index
// outside it.
KQG_EXPORT void stmSsGenerateCodeCmd_exc(DUZ2Server_exc *pServer, uint32_t key, uint32_t index,
                                         STM_SSHADER_CODE_HWCMD_EXC *pCommand);
// The code command of the key at the cursor (required): cached, a variant of the table,
// or the default of the key's kind; kind 0 without a variant writes nothing. 0.
KQG_EXPORT int stmSetSsVidmemCode_exc(DUZ2Server_exc *pServer, uint32_t key, uint32_t unused,
                                      uint32_t **ppCursor, uint32_t variant);
KQG_EXPORT int stmSetSsGbcVidmemCode_exc(DUZ2Server_exc *pServer, uint32_t key, uint32_t **ppCursor);
// The state buffer's masks of the outputs the stage leaves out of the attributes: the
// bits that changed.
KQG_EXPORT uint32_t stmSsUpdateStateCbFeMasks_exc(DUZ2Server_exc *pServer,
                                                  const STM_ASHADER_ATTRIBCB_EXC *pAttributes,
                                                  const STM_LINKAGE_INFO_EXC *pLinkage,
                                                  STM_SSHADER_STATECB_EXC *pMasks, uint32_t *pFlag);
KQG_EXPORT void stmSsGenerateInputMapping_exc(DUZ2Server_exc *pServer, const INPUT_MAPPING_EXC *pOutputs,
                                              STM_SSHADER_INPUT_MAPPING_STATE_EXC *pState);
KQG_EXPORT void stmSsGenerateFrontEndCb_exc(DUZ2Server_exc *pServer, const STM_SHADER_INFO_EXC *pInfo,
                                            STM_SSHADER_FRONTENDCB_EXC *pBuffer);
// The front-end buffer instance of a key (STM_SSHADER_FRONTENDCB_INSTANCE_EXC instances;
// a zero key: instance 0): 1 when a new instance was made.
KQG_EXPORT int stmSsFrontEndCbNeedUpdate_exc(DUZ2Server_exc *pServer, const uint32_t *pKey,
                                             STM_SSAS_CB_SELECTOR_EXC *pSelector,
                                             STM_SSHADER_FRONTENDCB_INSTANCE_EXC **ppInstance);
// Creates, fills and uploads the viewport and state buffers: 0 or the first failure.
KQG_EXPORT int stmSsInitCb_exc(DUZ2Server_exc *pServer);
// Binds the four slots at the cursor (required): the status of the last bind.
KQG_EXPORT int stmSsInitCbCmd_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
KQG_EXPORT int stmSsUpdateStateCb_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Uploads the viewports of the mask's lowest to highest bit, then binds the buffer.
KQG_EXPORT int stmSsUpdateViewportCb_exc(DUZ2Server_exc *pServer, uint32_t viewportMask,
                                         uint32_t **ppCursor);
// Destroys the code cache and frees the code table; the code count becomes 0.
KQG_EXPORT void stmSsDestroyCode_exc(DUZ2Server_exc *pServer);
// Releases the state buffer, then the viewport buffer: allocation, then host copy.
KQG_EXPORT void stmSsDestroyCb_exc(DUZ2Server_exc *pServer);
