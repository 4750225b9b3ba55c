// Hardware manager: events, 8-byte allocations that a command writes a 64-bit value
// into, and queries, GPU counters and markers that commands sample at begin and end into
// a block of the query pool, from which the CPU forms the result.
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

// Counters of active queries, one per state group.
constexpr uint32_t HWM_QUERY_STATE_GROUPS = 5;

// The server's query-pool state.
typedef struct HWM_QUERY_POOL_EXC {
    HWM_ALLOCPOOL_EXC *pPool;
    uint32_t sequence;  // the next sequence value, from 1
    uint32_t markerChunk;
    uint32_t markerEntry;
    uint32_t *pMarker;  // the marker block while mapped
    uint32_t activeQueries[HWM_QUERY_STATE_GROUPS];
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

// Query types 0-30; the table below gives what each samples.
typedef uint32_t HWM_QUERYTYPE_EXC;
constexpr uint32_t HWM_QUERY_TYPE_COUNT = 31;

// Query flags: bits 0, 1 and 5 are given at creation, bits 2-3 hold the state.
typedef enum HWM_QUERY_FLAG_EXC : uint8_t {
    HWM_QUERY_FLAG_PREDICATE = 1u << 1,  // the query predicates without a fence of its own
    HWM_QUERY_FLAG_REUSED = 1u << 4,     // begun or ended again while an end was outstanding
    HWM_QUERY_FLAG_UNIT = 1u << 5,       // the write unit of types 0, 2 and 3
} HWM_QUERY_FLAG_EXC;

constexpr uint8_t HWM_QUERY_CREATION_FLAGS = 0x23;
constexpr uint8_t HWM_QUERY_STATE_MASK = 0x0c;
constexpr uint8_t HWM_QUERY_IDLE = 0;
constexpr uint8_t HWM_QUERY_BEGUN = 4;
constexpr uint8_t HWM_QUERY_ENDED = 8;
constexpr uint8_t HWM_QUERY_AVAILABLE = 12;

typedef struct HWM_QUERY_EXC {
    uint32_t chunk;  // the query's block in the query pool
    uint32_t entry;
    HWM_QUERYTYPE_EXC type;
    uint64_t target;  // the sequence value an event-type query waits for
    uint8_t flags;    // HWM_QUERY_FLAG_* and the state
    uint64_t endSequence;
    uint32_t command;  // the sampling command word
    void *pData;       // the block while mapped
    uint64_t result1;
    uint64_t result2;
} HWM_QUERY_EXC;

// What a query type samples: block and register, bytes per sample set, and whether one
// set is taken per begin or end (1) or one per slice (0).
typedef struct HWM_QUERY_INFO_EXC {
    uint8_t block;
    uint8_t reg;
    uint8_t bytes;
    uint8_t single;
} HWM_QUERY_INFO_EXC;

extern const HWM_QUERY_INFO_EXC HWM_QUERY_INFO_TABLE[HWM_QUERY_TYPE_COUNT];

// Per query type, what it adds to the server's counters of active queries while it is
// begun.
extern const uint8_t g_QueryStateDepTabl[HWM_QUERY_TYPE_COUNT][HWM_QUERY_STATE_GROUPS];

// Takes a block for the query: 0, 0x80000003 for a type beyond the table, or the pool's
// failure.
KQG_EXPORT int hwmCreateQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery,
                                  HWM_QUERYTYPE_EXC type, uint32_t flags);
// Gives the block back: the pool's result.
KQG_EXPORT int hwmDestroyQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery);
// Sample at begin and end in command space of their own: 0, or 0x80000008 without space.
KQG_EXPORT int hwmBeginQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery);
KQG_EXPORT int hwmEndQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery);
// 1 while the GPU has not written all that is needed, else 0; the results are valid
// when the state is HWM_QUERY_AVAILABLE.
KQG_EXPORT int hwmQueryGetData_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery);
// Makes the following commands depend on the query (on non-zero) or not: 1, or
// 0x80000008 without command space.
KQG_EXPORT int hwmSetPredicate_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery, uint32_t on);
