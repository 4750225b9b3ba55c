// Hardware manager: events, 8-byte allocations that a command writes a 64-bit value
// into, and the pool that query blocks and the sequence marker come from.
#pragma once

#include <cstdint>

#include "core/hwm_exc.h"
#include "core/mm_exc.h"
#include "platform/export.h"

// One event; stays mapped from creation to destruction.
typedef struct HWM_EVENT_EXC {
    MM_ALLOCATION_EXC allocation;
    volatile uint64_t *pCpu;
    uint32_t kind;  // the GPU context that signals it: 0, 1 or 2
} HWM_EVENT_EXC;

// Bytes allocated for an event record.
constexpr uint32_t HWM_EVENT_RECORD_SIZE = 128;
static_assert(sizeof(HWM_EVENT_EXC) <= HWM_EVENT_RECORD_SIZE);

// Chunk size of the query pool as the hardware manager creates it.
constexpr uint32_t HWM_QUERY_POOL_CHUNK = 65536;

// The server's query-pool state.
typedef struct HWM_QUERY_POOL_EXC {
    HWM_ALLOCPOOL_EXC *pPool;
    uint32_t sequence;  // the next sequence value, from 1
    uint32_t markerChunk;
    uint32_t markerEntry;
    uint32_t *pMarker;  // the marker block while mapped
    uint32_t activeQueries[5];  // per state group
} HWM_QUERY_POOL_EXC;

// Creates and maps an event into *ppEvent: 0; 0x80000008 without a handle pointer;
// 0x80000002 or the memory manager's status when it cannot be made.
KQG_EXPORT int hwmCreateEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC **ppEvent, uint32_t kind);
// Unmaps and frees the event: the status of the unmapping.
KQG_EXPORT int hwmDestroyEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC *pEvent);
// Emits the write of `value` into the event, at the cursor or in the event kind's
// context: 0, or 0x80000008 for a null event or without command space.
KQG_EXPORT int hwmSendEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC *pEvent, uint64_t value,
                                uint32_t bit, int unit7, uint32_t **ppCursor);
// The event's current value: 0, or 0x80000008 for a null event.
KQG_EXPORT int hwmQueryEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC *pEvent,
                                 uint64_t *pValue);

// 0, or the status of the pool or the marker entry.
KQG_EXPORT int hwmInitQueryPool_exc(DUZ2Server_exc *pServer, uint32_t chunkSize);
KQG_EXPORT int hwmDestroyQueryPool_exc(DUZ2Server_exc *pServer);
