// State manager utilities: the hardware's value encodings (integer, normalised, half
// float), the border-colour data of a sampler in every border-colour format, the
// fixed-function-cache (FFC) partition command, block pools (one mapped video allocation
// handed out in 256-byte blocks by size class, locked around each command buffer) and
// rename buffers (one allocation of equal entries handed out in turn and renamed by a
// discarding lock when all are used).
#pragma once

#include <cstdint>

#include "core/mm_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;

// ---------------------------------------------------------------------------------------
// Value conversions; floats are passed as their bit patterns.

// `width` bits (1-32) of the normalised encoding of x: unsigned or signed, rounded half
// up or truncated; with `eightBitShift` a (width - 8)-bit value with eight fraction bits.
KQG_EXPORT uint32_t f32_2_norm(uint32_t bits, uint32_t width, uint32_t isUnsigned,
                               uint32_t round, uint32_t eightBitShift);
// The integer encoding, truncated toward zero and saturated to `width` bits (1-32). A
// signed 8-bit value is given as a 16-bit pattern (-5 is 0xfffb).
KQG_EXPORT uint32_t f32_2_int(uint32_t bits, uint32_t width, uint32_t isUnsigned);
// The half float with the mantissa truncated; magnitudes below 2^-15 become 0.
KQG_EXPORT uint16_t f32_2_f16(uint32_t bits);

// ---------------------------------------------------------------------------------------
// Border colour

// Border-colour formats 1-16; 0 asks for all of them.
typedef uint32_t BCF_INDEX_EXC;
constexpr BCF_INDEX_EXC BCF_ALL_EXC = 0;
constexpr BCF_INDEX_EXC BCF_COUNT_EXC = 16;

// Byte i (bits 8i to 8i + 7) is the colour channel 0-3 that output channel i takes.
typedef uint32_t BC_MODIFIER_EXC;
constexpr BC_MODIFIER_EXC BC_MODIFIER_IDENTITY_EXC = 0x03020100;
// Asks for the opaque default colour.
constexpr BC_MODIFIER_EXC BC_MODIFIER_OPAQUE_EXC = 0xffffffff;

typedef struct STM_BORDERCOLOR_STATEKEY_EXC {
    uint32_t color[4];  // red, green, blue, alpha as float bit patterns
    BCF_INDEX_EXC format;
    BC_MODIFIER_EXC swizzle;
} STM_BORDERCOLOR_STATEKEY_EXC;

// Bytes of one format's slot and of the whole border-colour data.
constexpr uint32_t STM_BC_SLOT_SIZE = 64;
constexpr uint32_t STM_BC_DATA_SIZE = STM_BC_SLOT_SIZE * BCF_COUNT_EXC;

KQG_EXPORT void stmPreProcessBCState_exc(STM_BORDERCOLOR_STATEKEY_EXC *pKey);
// Fills the key's format slot of the STM_BC_DATA_SIZE bytes, or every slot for format 0.
KQG_EXPORT void stmGenerateBCSharp_exc(uint8_t *pOutput, const STM_BORDERCOLOR_STATEKEY_EXC *pKey);
// Fills the slot of a format 1-16 with the colour repeated; other formats do nothing.
KQG_EXPORT void stmGenerateBCSharpForGivenFormat_exc(uint8_t *pOutput, const uint32_t *pColor,
                                                     BCF_INDEX_EXC format, BC_MODIFIER_EXC swizzle);

// ---------------------------------------------------------------------------------------
// FFC partitions

constexpr uint32_t STM_FFC_CONFIG_COUNT = 16;
extern const uint32_t g_FcTable[STM_FFC_CONFIG_COUNT][4];

// Flushes and invalidates the caches, fences and waits, then writes the FFC registers of
// row 0-15 at the cursor (required; another row writes nothing).
KQG_EXPORT void stmSetFfcConfig_exc(DUZ2Server_exc *pServer, uint32_t index, uint32_t **ppCursor);

// ---------------------------------------------------------------------------------------
// Block pools

constexpr uint32_t STM_BLOCK_SIZE = 256;
constexpr uint32_t STM_BLOCKPOOL_BLOCKS = 4096;
constexpr uint32_t STM_BLOCKPOOL_MAX_CLASSES = 64;
// No class, no block, no run.
constexpr uint32_t STM_BLOCK_NONE = 0xffffffff;

typedef struct STM_BLOCKPOOL_CLASS_EXC {
    uint32_t size;      // registered size in blocks
    uint32_t runSize;   // blocks of the class's current run
    uint32_t runBlock;  // first block of the current run, STM_BLOCK_NONE when none
} STM_BLOCKPOOL_CLASS_EXC;

typedef struct STM_BLOCKPOOL_EXC {
    uint32_t totalBlocks;
    uint32_t searchByte;   // the first usage byte that may have a free bit
    uint32_t usageLength;  // bytes of the usage bits
    uint8_t *pUsage;       // bit b of byte k: block 8k + b is taken
    int32_t freeBlocks;
    int32_t registeredBlocks;  // the sum of the registered class sizes
    uint32_t classCount;
    STM_BLOCKPOOL_CLASS_EXC classes[STM_BLOCKPOOL_MAX_CLASSES];
    MM_ALLOCATION_EXC allocation;
    uint8_t *pMapped;  // while locked
    uint32_t wasLocked;
    uint32_t lockFailed;  // a lock failed after an earlier success
} STM_BLOCKPOOL_EXC;

// The server's two pools and the byte tables they search with.
typedef struct STM_BLOCKPOOLS_EXC {
    STM_BLOCKPOOL_EXC descriptorPool;  // T# and S# tables, local video memory
    STM_BLOCKPOOL_EXC constantPool;    // constant buffers, non-local video memory
    uint8_t firstClearBit[256];        // of a byte value; STM_NO_CLEAR_RUN when none
    uint8_t firstClearPair[256];       // first clear aligned bit pair: 0, 2, 4, 6
} STM_BLOCKPOOLS_EXC;

constexpr uint8_t STM_NO_CLEAR_RUN = 255;

// Every pool operation but the class bookkeeping does nothing, and returns 0, unless the
// option KQGDW_BLOCKPOOL is set.
KQG_EXPORT int stmInitBlockPool_exc(DUZ2Server_exc *pServer);
KQG_EXPORT int stmCreateBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool,
                                      uint32_t blocks, uint32_t constantPool);
// The new class's id, or STM_BLOCK_NONE when the pool holds STM_BLOCKPOOL_MAX_CLASSES.
KQG_EXPORT uint32_t stmRegisterBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool,
                                             uint32_t size);
// The first block of a run of `size` (1, 2, 4, 8 or 16) blocks, now the class's current
// run; STM_BLOCK_NONE when no such run is free or the class does not exist.
KQG_EXPORT uint32_t stmGetNextBlockIdx_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool,
                                           uint32_t classId, uint32_t size);
KQG_EXPORT void stmCheckandWrapBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool);
KQG_EXPORT void stmLockBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool);
KQG_EXPORT void stmUnlockBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool);
KQG_EXPORT int stmDestroyBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool);
KQG_EXPORT int stmDeInitBlockPool_exc(DUZ2Server_exc *pServer);

// ---------------------------------------------------------------------------------------
// Rename buffers

typedef struct STM_RENAME_BUFFER_EXC {
    MM_ALLOCATION_EXC allocation;
    MM_DRIVERID_EXC driverId;
    uint32_t entrySize;  // bytes
    uint32_t entryCount;
    uint8_t *pCpu;  // while kept mapped
    uint32_t nextEntry;
    uint32_t keepMapped;
} STM_RENAME_BUFFER_EXC;

// 0, the allocation's or the lock's status, or 0x80000003 for a size beyond 32 bits.
KQG_EXPORT int stmCreateRenameBuffer_exc(DUZ2Server_exc *pServer, uint32_t entrySize,
                                         uint32_t entryCount, MM_DRIVERID_EXC driverId,
                                         STM_RENAME_BUFFER_EXC *pBuffer, uint32_t keepMapped);
// The next entry's byte offset and, when kept mapped, its CPU address (null while the
// buffer is not mapped); renames the allocation when every entry has been handed out.
KQG_EXPORT int stmGetNextRenameBuffer_exc(DUZ2Server_exc *pServer, STM_RENAME_BUFFER_EXC *pBuffer,
                                          uint8_t **ppCpu, uint32_t *pOffset);
// The status of the free; 0 for a buffer without allocation.
KQG_EXPORT int stmDestroyRenameBuffer_exc(DUZ2Server_exc *pServer, STM_RENAME_BUFFER_EXC *pBuffer);
