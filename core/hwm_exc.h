// Hardware manager: its life cycle (the shared hardware information and capabilities,
// the per-server pools), the hooks of a hardware-simulator host, and the sub-allocation
// pools that hand out fixed-size entries carved from video-memory chunks.
#pragma once

#include <cstdint>

#include "core/hwm_caps_exc.h"
#include "core/mm_exc.h"
#include "platform/ArrayList.h"
#include "platform/export.h"

class DUZ2CommandSpace;

// Shared by every server of the process while the reference count is above 0.
extern DUZ2_HWM_INFO_EXC *g_pHWM_Info;
extern DUZ2_HWCAPS_EXC *g_pHWCaps;
extern uint32_t DUZ2_HWM_ReferenceCount;

extern "C" {

// Hooks of a hardware-simulator host; neither driver sets them. (The engine-flush hook
// pfnCModelFlushEngine belongs to the command manager.)
KQG_EXPORT extern int (*pfnCModelInitialize)(void *pArg);
KQG_EXPORT extern uint32_t (*pfnCModelMMIO)(uint32_t offset, uint32_t value, int write);
// The simulator's value of a setting, or null when it has none.
KQG_EXPORT extern void *(*pfnGetCModelInfo)(const char *name);
// Lets the simulator override an option: it may write the option's field.
KQG_EXPORT extern int (*pfnGetRegistryFromCModelIni)(const char *name, uint32_t *pValue);
// Non-zero when no hardware answers; read only.
KQG_EXPORT extern uint32_t g_bNULLHW;

}  // extern "C"

// Names of the simulator settings that hwmInitCModelInfo_exc asks for.
constexpr uint32_t HWM_CMODEL_SETTING_COUNT = 47;

// The server's simulator settings: filled only while a simulator host is attached.
typedef struct HWM_CMODEL_INFO_EXC {
    uint32_t present;
    uint32_t chipType;
    const void *values[HWM_CMODEL_SETTING_COUNT];
} HWM_CMODEL_INFO_EXC;

// 0, or 0x80000002 when the shared blocks cannot be allocated or the revision byte of
// the PCI configuration is out of range.
KQG_EXPORT int hwmCreate_exc(DUZ2Server_exc *pServer, const HWM_PCI_CONFIG_SPACE *pPciConfig);
// 0, or the query pool's failure status.
KQG_EXPORT int hwmInitialize_exc(DUZ2Server_exc *pServer);
KQG_EXPORT void hwmDestroy_exc(DUZ2Server_exc *pServer);
KQG_EXPORT void hwmInitCModelInfo_exc(DUZ2Server_exc *pServer);
KQG_EXPORT void hwmGetRegistryFromCModelIni_exc(DUZ2Server_exc *pServer);

// One chunk of a pool: an element of the pool's chunk list.
typedef struct HWM_ALLOCPOOL_CHUNK_EXC {
    UTIL_ARRAYLIST_LINK link;
    UTIL_ARRAYLIST *pEntries;  // 8-byte elements; an entry is in use while in the list
    MM_ALLOCATION_EXC allocation;
    void *pCpu;  // null while unmapped
} HWM_ALLOCPOOL_CHUNK_EXC;

static_assert(sizeof(HWM_ALLOCPOOL_CHUNK_EXC) == 136);

typedef struct HWM_ALLOCPOOL_EXC {
    uint64_t reserved;
    UTIL_ARRAYLIST *pChunks;
    uint32_t chunkSize;
    uint32_t entriesPerChunk;
    uint32_t entrySize;
    int32_t currentChunk;  // -1 when none
} HWM_ALLOCPOOL_EXC;

static_assert(sizeof(HWM_ALLOCPOOL_EXC) == 32);

// The pool record, or null when it cannot be allocated.
KQG_EXPORT HWM_ALLOCPOOL_EXC *hwmAllocPoolInit_exc(DUZ2Server_exc *pServer, uint32_t chunkSize,
                                                   uint32_t entriesPerChunk);
// A free entry, from a new chunk when every chunk is full: a non-negative status, or
// 0x80000002 when no entry can be had.
KQG_EXPORT int hwmAllocPoolNew_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool,
                                   uint32_t *pChunk, uint32_t *pEntry, MM_DRIVERID_EXC driverId);
// The entry as the GPU reaches it; 0.
KQG_EXPORT int hwmAllocPoolGetAt_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool,
                                     uint32_t chunk, uint32_t entry,
                                     MM_ALLOCATION_EXC **ppAllocation, uint32_t *pOffset);
// The entry's CPU address, mapping its chunk when needed.
KQG_EXPORT int hwmAllocPoolGetData_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool,
                                       uint32_t chunk, uint32_t entry, uint32_t **ppData);
// Unmaps the chunk again when chunks are mapped on demand.
KQG_EXPORT int hwmAllocPoolReleaseData_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool,
                                           uint32_t chunk, uint32_t entry, uint32_t **ppData);
// Puts the GPU address of an entry, plus a byte offset, at the space's cursor and
// registers it for the GPU to read or write (the pools of blocks that commands write
// into all have driver id 69).
void hwmiPutPoolAddress(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk,
                        uint32_t entry, uint32_t offset, bool write, DUZ2CommandSpace &space);
// Gives the entry back; its chunk stays. 0.
KQG_EXPORT int hwmAllocPoolDelete_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool,
                                      uint32_t chunk, uint32_t entry);
// Unmaps and frees every chunk and the record: the status of the last unmap or release.
KQG_EXPORT int hwmAllocPoolDestroy_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool);

// Drains the whole 3D pipe: 32 dwords, or 33 on the revisions whose slice-mask bits 0-3
// are set. Without a cursor it takes its own space; without space it emits nothing.
KQG_EXPORT void hwmFlushPipe_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Flushes and invalidates the caches the flag words select: 0, or 0x80000008 without
// command space.
KQG_EXPORT int hwmFlushInvalidateCache_exc(DUZ2Server_exc *pServer, uint32_t flush,
                                           uint32_t invalidate, uint32_t **ppCursor);
// Submits what is pending and asks the kernel for the engine state (into *pState): the
// escape's status.
KQG_EXPORT int hwmWaitAndQueryEngine_exc(DUZ2Server_exc *pServer, uint32_t *pState);
// Submits what is pending and, when options ask for it, waits for the engines: the
// null-hardware flag when set, else the simulator's answer (1 without one).
KQG_EXPORT int hwmWaitChipIdle_exc(DUZ2Server_exc *pServer, uint32_t unused);
