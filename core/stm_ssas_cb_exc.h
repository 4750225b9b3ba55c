// State manager: the small constant buffers of the fixed Ss and As stages. A buffer has
// a host copy of its contents, the command words that bind it, and the video memory the
// stage reads: an allocation of its own or, with block pools, a block of the constant
// pool per upload.
#pragma once

#include <cstdint>

#include "core/mm_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct UTIL_INSTANCE_CACHE;

// Stage types of the fixed stages.
constexpr uint32_t STM_STAGE_TYPE_SS = 0xfff9;
constexpr uint32_t STM_STAGE_TYPE_AS = 0xfff8;

// Buffer slots of a fixed stage.
constexpr uint32_t STM_SSAS_CB_SLOTS = 4;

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

// The buffers bound to a fixed stage's slots (null: none) and, with block pools, the
// constant-pool class that each slot's uploads take their blocks from.
typedef struct STM_SSAS_CB_SLOTS_EXC {
    STM_SSAS_CB_INFO *pBuffers[STM_SSAS_CB_SLOTS];
    uintptr_t blockClasses[STM_SSAS_CB_SLOTS];
} STM_SSAS_CB_SLOTS_EXC;

// A cache of buffer instances (the Ss stage's front-end buffers, the As stage's
// attribute buffers), the index of the instance in use and whether it changed.
typedef struct STM_SSAS_CB_SELECTOR_EXC {
    UTIL_INSTANCE_CACHE *pCache;
    uint32_t current;
    uint32_t changed;
} STM_SSAS_CB_SELECTOR_EXC;

// Sets up the record whose type, slot (0-3) and length are set, with a host copy of its
// own: 0, 0x80000002 when memory is short (the record then has no host copy), or
// 0x80000003 for another type, slot or a length the host copy cannot take.
KQG_EXPORT int stmSsAsCreateCbInfo_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
// The same over host data and command words (2 or 4 dwords) of the caller's.
KQG_EXPORT int stmSsAsCreateCbInfoPreAlloc_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo,
                                               uint8_t *pHostData, uint32_t *pCommand);
// Points the record at other host data and command words and back at its own allocation.
KQG_EXPORT void stmSsAsRelinkCbInfo_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo,
                                        uint8_t *pHostData, uint32_t *pCommand);
// The record's own video memory: the allocation's status (0 when it exists already).
KQG_EXPORT int stmSsAsCreateCbAllocation_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
// Fills the own allocation (made when missing) with the contents: the status of the
// allocation or the lock; 0x80000003 for a record without host copy.
KQG_EXPORT int stmSsAsInitCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
// Uploads `count` bytes from `offset`, cut to the contents; with block pools the whole
// contents into a fresh run of blocks. The status of the copy (0 for a processor copy),
// 0x80000008 when the pool has no free run, 0x80000003 for a record without host copy.
KQG_EXPORT int stmSsAsUpdateCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo,
                                   uint32_t offset, uint32_t count, uint32_t **ppCursor);
// Binds the buffer at the cursor (required): 0, or 0x80000003 with nothing written when
// there is no cursor, no command words or no video memory to bind.
KQG_EXPORT int stmSsAsSetCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo,
                                uint32_t **ppCursor);
// Frees the record's own allocation when it has one: the status of the free, else 0.
KQG_EXPORT int stmSsAsReleaseCbAllocation_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
// Frees the host copy when the record owns one.
KQG_EXPORT void stmSsAsReleaseCbInfo_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);
// The bind words of a slot without buffer: the slot's register and no address.
void stmiPutNoCb_exc(uint32_t bindWord, uint32_t **ppCursor);
// Makes the record a buffer of a stage's slot with a host copy and video memory of its
// own, after releasing what it held: 0 or the first failure.
int stmiCreateCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo, uint32_t type, uint32_t slot,
                     uint32_t length);
// Releases the allocation, then the host copy.
void stmiReleaseCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo);

// A buffer instance of a selector's cache: its buffer record, then its data of
// `dataBytes`, then its command words.
uint8_t *stmiCbInstanceData(void *pInstance);
uint32_t *stmiCbInstanceCommand(void *pInstance, uint32_t dataBytes);

// Finds the instance of a key (a zero first word: instance 0) and relinks its buffer
// record to its data and command words. A full cache first gives back every instance
// but the first, with their buffers. 1 when a new instance was made; the instance, or
// null when the cache has none for the key.
int stmiCbNeedUpdate_exc(DUZ2Server_exc *pServer, const void *pKey, STM_SSAS_CB_SELECTOR_EXC *pSelector,
                         uint32_t dataBytes, void **ppInstance);
