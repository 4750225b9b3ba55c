// State manager: the fixed As stage, the second stage that runs code the kernel module
// supplies. It derives an attribute description from the pixel shader's inputs, turns it
// into a code key that selects a variant of the kernel's code table (or the default code
// of its kind), and keeps its on and off commands, its output-size command and two small
// constant buffers. The drivers only reach the teardown, which is safe on a server that
// never created the stage's code table or buffers.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "core/stm_ssas_cb_exc.h"
#include "core/stm_sshader_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;

typedef STM_SSAS_CODE_HWCMD_EXC STM_ASHADER_CODE_HWCMD_EXC;

// Attributes that a code key describes one by one.
constexpr uint32_t STM_AS_KEY_ATTRIBUTES = 24;
// Attributes that the selectors of an attribute buffer can describe.
constexpr uint32_t STM_AS_SELECTOR_WORDS = 4;

// The code key (64 bits): 2 bits per attribute, then the mode and flag bytes.
typedef struct STM_ASHADER_CODE_STATEKEY_EXC {
    // Attribute i in bits 2i and 2i + 1: 1 not in the first mask, 2 in the first mask
    // only, 3 in both.
    uint8_t attributes[6];
    uint8_t mode;   // bits 0-1 code kind, bit 2 variant, bits 4-7 attribute flags 0-3
    uint8_t flags;  // bit 0 more than 24 attributes, bit 2 attribute flag 5, bit 3 video device
} STM_ASHADER_CODE_STATEKEY_EXC;

static_assert(sizeof(STM_ASHADER_CODE_STATEKEY_EXC) == 8);

// The code state is the stage's code key.
typedef STM_ASHADER_CODE_STATEKEY_EXC STM_ASHADER_CODE_STATE_EXC;

constexpr uint8_t STM_AS_KEY_KIND_MASK = 0x3;
constexpr uint8_t STM_AS_KEY_VARIANT = 0x4;

// A code instance of the As cache.
typedef struct STM_ASHADER_CODE_INSTANCE_EXC {
    STM_ASHADER_CODE_HWCMD_EXC command;
    STM_ASHADER_CODE_STATEKEY_EXC key;
} STM_ASHADER_CODE_INSTANCE_EXC;

static_assert(sizeof(STM_ASHADER_CODE_INSTANCE_EXC) == 28);

// The attribute-buffer key: the texture coordinates the state asks for and flags
// (bit 0: colour 0 is left out; bit 3: selectors are used).
typedef struct STM_ASHADER_ATTRIBCB_STATEKEY_EXC {
    uint16_t texCoordMask;
    uint8_t flags;
    uint8_t reserved;
} STM_ASHADER_ATTRIBCB_STATEKEY_EXC;

// The attribute description, the contents of an attribute buffer (slot 0). Bit a of a
// mask is attribute slot a.
typedef struct STM_ASHADER_ATTRIBCB_EXC {
    uint32_t firstMask;
    uint32_t secondMask;
    uint32_t count;
    uint32_t thirdMask;
    uint8_t flags;
    uint8_t reserved[3];
    uint32_t fourthMask;
    uint8_t bytes[8];
    uint32_t selectors[STM_AS_SELECTOR_WORDS];  // 4 bits per attribute, eight to a word
} STM_ASHADER_ATTRIBCB_EXC;

static_assert(sizeof(STM_ASHADER_ATTRIBCB_EXC) == 48);

// An attribute-buffer instance of a selector's cache: its buffer record, the attribute
// description and its command words.
typedef struct STM_ASHADER_ATTRIBCB_INSTANCE_EXC {
    STM_SSAS_CB_INFO cb;
    STM_ASHADER_ATTRIBCB_EXC data;
    uint32_t command[2];
} STM_ASHADER_ATTRIBCB_INSTANCE_EXC;

constexpr uint32_t STM_AS_ONOFF_WRITES = 2;

typedef struct STM_ASHADER_ONOFF_CMD_EXC {
    STM_MASKED_WRITE_EXC on[STM_AS_ONOFF_WRITES];
    STM_MASKED_WRITE_EXC off[STM_AS_ONOFF_WRITES];
} STM_ASHADER_ONOFF_CMD_EXC;

typedef struct STM_ASHADER_OUTSIZE_STATE_EXC {
    uint32_t key;
    STM_MASKED_WRITE_EXC outSize;
} STM_ASHADER_OUTSIZE_STATE_EXC;

// Fetches the code table (sub-codes 32 and 33), builds the four default commands and the
// code cache and sets the code state's flag: 0, or the refusal of
// stmiFetchCodeTable_exc (0x80000002 also when the cache cannot be made).
KQG_EXPORT int stmAsInitCode_exc(DUZ2Server_exc *pServer, STM_ASHADER_CODE_STATE_EXC *pState);
KQG_EXPORT void stmAsInitOnOffCmd_exc(DUZ2Server_exc *pServer);
KQG_EXPORT int stmAsInitOutSize_exc(DUZ2Server_exc *pServer, STM_ASHADER_OUTSIZE_STATE_EXC *pState);
// The command of a record of the table (the key is not read); nothing for an index
// outside it.
KQG_EXPORT void stmAsGenerateCodeCmd_exc(DUZ2Server_exc *pServer, const STM_ASHADER_CODE_STATEKEY_EXC *pKey,
                                         uint32_t index, STM_ASHADER_CODE_HWCMD_EXC *pCommand);
// The attribute description of the pixel shader's current instance; texture-coordinate
// selectors (4 bits per coordinate) may be null.
KQG_EXPORT void stmAsGenerateAttribCb_exc(DUZ2Server_exc *pServer, const STM_SHADER_INFO_EXC *pInfo,
                                          STM_ASHADER_ATTRIBCB_EXC *pBuffer,
                                          const STM_ASHADER_ATTRIBCB_STATEKEY_EXC *pKey,
                                          const uint64_t *pSelectors);
// The attribute bytes and flags of the code key; its kind and variant bits stay.
KQG_EXPORT void stmAsTranslateAttribCbToCodeStateKey_exc(DUZ2Server_exc *pServer,
                                                         const STM_ASHADER_ATTRIBCB_EXC *pBuffer,
                                                         STM_ASHADER_CODE_STATEKEY_EXC *pKey);
// The code command of the key at the cursor (required): cached, a variant of the table,
// or the default of the key's kind; kind 0 without a variant writes nothing. 0.
KQG_EXPORT int stmSetAsVidmemCode_exc(DUZ2Server_exc *pServer, const STM_ASHADER_CODE_STATEKEY_EXC *pKey,
                                      uint32_t unused, uint32_t **ppCursor);
// The attribute-buffer instance of a key (STM_ASHADER_ATTRIBCB_INSTANCE_EXC instances; a
// zero first word: instance 0): 1 when a new instance was made.
KQG_EXPORT int stmAsAttribCbNeedUpdate_exc(DUZ2Server_exc *pServer, const STM_ASHADER_ATTRIBCB_STATEKEY_EXC *pKey,
                                           STM_SSAS_CB_SELECTOR_EXC *pSelector,
                                           STM_ASHADER_ATTRIBCB_INSTANCE_EXC **ppInstance);
// Creates, fills and uploads buffers 1 and 2: 0 or the first failure.
KQG_EXPORT int stmAsInitCb_exc(DUZ2Server_exc *pServer);
// Binds the four slots at the cursor (required): the status of the last bind.
KQG_EXPORT int stmAsInitCbCmd_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Destroys the code cache and frees the code table; the code count becomes 0.
KQG_EXPORT void stmAsDestroyCode_exc(DUZ2Server_exc *pServer);
// Releases buffer 2, then buffer 1: allocation, then host copy.
KQG_EXPORT void stmAsDestroyCb_exc(DUZ2Server_exc *pServer);
