// Command manager: space in the command buffers of a display's GPU contexts, the
// allocation list and patch list that go with each buffer, and the flush that hands
// the buffers to the kernel.
//
// A caller selects GPU contexts (cmSetGPUSelection), reserves dwords and list entries
// (cmGetSpace), writes through the cursor it receives, registers every GPU address it
// wrote (cmAddAllocation, cmFreeSlot) and commits what it wrote (cmReleaseSpace).
// cmFlush submits every context that holds commands. Every function takes the
// display's service record first.
#pragma once

#include <cstdint>

#include "platform/ctx_icd_linux.h"
#include "platform/export.h"

// Status of a reservation that cannot be granted.
constexpr uint32_t CM_STATUS_NO_SPACE = 0x80000008;
// Dwords, allocation entries and patch entries that a reset context keeps back.
constexpr uint32_t CM_RESERVED_DWORDS = 11;
// Bytes of a context's temporary block.
constexpr uint32_t CM_TEMP_BLOCK_SIZE = 100000;
// Allocations released by one request of the flush.
constexpr uint32_t CM_RELEASE_BATCH = 51;
// The word stored behind the last command of a submitted buffer: "KQB2".
constexpr uint32_t CM_END_WORD = 'K' | 'Q' << 8 | 'B' << 16 | '2' << 24;

// Buffer-callback codes.
constexpr uint32_t CM_BROADCAST_OPEN = 0;
constexpr uint32_t CM_BROADCAST_CLOSE = 1;
constexpr uint32_t CM_BROADCAST_SLOT_COUNT = 2;

// Reservation request.
typedef struct CMARG_GETSPACE {
    uint64_t reserved;
    int64_t dwords;
    uint32_t allocationEntries;
    uint32_t patchEntries;
    uint32_t **ppCursor;  // receives the write position; null when nothing is granted
    uint32_t flags;       // bit 1: content bit of the buffer
} CMARG_GETSPACE;

// Commit of the dwords written.
typedef struct CMARG_RELEASESPACE {
    uint64_t reserved;
    uint64_t dwords;  // low 32 bits used
} CMARG_RELEASESPACE;

// Registration of a GPU address written into the command buffer.
typedef struct CMARG_ADDALLOCATION {
    uint64_t reserved;
    __SvcAllocation *pAllocation;
    uint32_t flags;      // bit 0: the GPU writes the allocation
    uint32_t slotWord;   // relocation slot in its low 24 bits
    uint32_t patchWord;
    int64_t offset;      // byte offset into the allocation; -1 for none
    union {
        uint32_t *pLocation;   // the dword that holds the address
        intptr_t savedOffset;  // saved entry: dwords from the write position
    };
} CMARG_ADDALLOCATION;

// Argument of the buffer callback.
typedef struct CMARG_BROADCAST {
    uint32_t code;        // CM_BROADCAST_*
    uint64_t value;       // open, close: in free dwords, out dwords written; slot count
    uint32_t *bufferStart;  // open: the buffer start; close: the write pointer
    uint64_t reserved;
} CMARG_BROADCAST;

// Present request of the core; cmPresent accepts it and does nothing on this platform.
typedef struct CMARG_PRESENT {
    uint32_t words[2];
    __SvcAllocation *pSrcAllocation;
    __SvcAllocation *pDstAllocation;
} CMARG_PRESENT;

// Argument of cmContextSyncWait, which has nothing to wait for on this platform.
typedef struct CMARG_SYNCWAIT {
} CMARG_SYNCWAIT;

extern "C" {

// Hook of a hardware-simulator host; null unless such a host installs it.
KQG_EXPORT extern int (*pfnCModelFlushEngine)(uint32_t engine);

}  // extern "C"

// Space and selection. cmGetSpace returns 0, or CM_STATUS_NO_SPACE with a null cursor
// when no context is selected or the request exceeds what an empty buffer holds.
KQG_EXPORT int cmGetSpace(__ServiceRec *pService, CMARG_GETSPACE *pArg);
KQG_EXPORT void cmReleaseSpace(__ServiceRec *pService, CMARG_RELEASESPACE *pArg);
KQG_EXPORT void cmGetTempSpace(__ServiceRec *pService, CMARG_GETSPACE *pArg);
KQG_EXPORT void cmReleaseTempSpace(__ServiceRec *pService, CMARG_RELEASESPACE *pArg);
KQG_EXPORT int cmSetGPUSelection(__ServiceRec *pService, uint32_t mask);
KQG_EXPORT uint32_t cmGetGPUSelection(__ServiceRec *pService);
KQG_EXPORT void cmAddSplitPoint(__ServiceRec *pService, uint32_t unused);
KQG_EXPORT void cmSetOpenCLOnlyFlags(__ServiceRec *pService);
KQG_EXPORT void cmClearOpenCLOnlyFlags(__ServiceRec *pService);
KQG_EXPORT int cmAllocationTracking(__ServiceRec *pService, uint32_t unused, uint32_t on);
KQG_EXPORT int cmContentFlagEnable(__ServiceRec *pService, uint32_t unused, uint32_t value);
KQG_EXPORT uint32_t cmNeedUpdateFullAddress(__ServiceRec *pService, uint32_t unused,
                                            uint32_t dwords);
KQG_EXPORT DUZ2_AllocationState *cmGetAllocationState(__ServiceRec *pService, uint32_t unused);
KQG_EXPORT void cmClearAllocation(__ServiceRec *pService, uint32_t unused,
                                  __SvcAllocation *pAllocation);
KQG_EXPORT uint32_t cmCheckAllocationState(__ServiceRec *pService, uint32_t unused,
                                           __SvcAllocation *pAllocation);
KQG_EXPORT int cmCModelFlushEngine(__ServiceRec *pService, uint32_t engine);
KQG_EXPORT int cmPresent(__ServiceRec *pService, CMARG_PRESENT *pArg);
KQG_EXPORT void cmMerge(__ServiceRec *pService, uint32_t word, void *pFirst, void *pSecond);

// Allocation list and patch list.
KQG_EXPORT void cmAddAllocation(__ServiceRec *pService, CMARG_ADDALLOCATION *pArg);
KQG_EXPORT void cmFreeSlot(__ServiceRec *pService, CMARG_ADDALLOCATION *pArg);
// The saved array is allocated here (null when that fails) and released by
// cmRestorePatchList.
KQG_EXPORT void cmSavePatchList(__ServiceRec *pService, uint32_t contextIndex,
                                CMARG_ADDALLOCATION **ppSaved, uint32_t count);
KQG_EXPORT void cmRestorePatchList(__ServiceRec *pService, uint32_t contextIndex,
                                   CMARG_ADDALLOCATION *pSaved, uint32_t count);
KQG_EXPORT int cmHwPatchingEnable(__ServiceRec *pService, uint32_t unused, uint32_t value);
KQG_EXPORT void cmAddAllocationHwPatch(__ServiceRec *pService, CMARG_ADDALLOCATION *pArg);
KQG_EXPORT void cmFreeSlotHwPatch(__ServiceRec *pService, CMARG_ADDALLOCATION *pArg);
KQG_EXPORT int cmSaveAllocationListHwPatch(__ServiceRec *pService, uint32_t contextIndex,
                                           CMARG_ADDALLOCATION **ppSaved);
KQG_EXPORT void cmRestoreAllocationListHwPatch(__ServiceRec *pService, uint32_t contextIndex,
                                               CMARG_ADDALLOCATION *pSaved, uint32_t count);
KQG_EXPORT int cmContextSyncWait(__ServiceRec *pService, CMARG_SYNCWAIT *pArg);

// Flush: the status of the last submission or release that reported one, else 0.
KQG_EXPORT int cmFlush(__ServiceRec *pService, uint32_t unused);
KQG_EXPORT void cmReset(__ServiceRec *pService, uint32_t contextIndex);
