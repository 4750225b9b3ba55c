// Hardware manager: engine fences and waits. The engines of the GPU front end run one
// command stream out of order with respect to each other; every access to memory signals
// a fence of its engine type (a 64-bit counter per type, of which commands carry the low
// 16 bits), and a later access to the same memory first waits at a wait station until
// that fence has passed. Resources remember their pending fences in a small sync record.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;

// Engine fence types: writers (W_) and readers (R_) of memory, by the units that signal.
enum HWM_FENCE_TYPE_EXC : uint32_t {
    W_CSP_MXU = 0,
    W_CSP_CE_MXU = 1,
    W_CSP_ILA_MXU = 2,
    W_CSP_SP_SLICE_TOP_MXU = 3,
    W_CSP_SP_ZL1_MXU = 4,
    W_CSP_SP_STO_ZL1_MXU = 5,
    W_CSP_SP_ZL1_SLICE_ZU_MXU = 6,
    W_CSP_SP_ZL1_SLICE_WBU_MXU = 7,
    R_CSP_CE_MXU = 8,
    R_CSP_SP_ZL1_MXU = 9,
    R_CSP_SP_ZL1_SLICE_WBU_MXU = 10,
};

constexpr uint32_t HWM_FENCE_TYPE_COUNT = 11;
// Types up to this one write memory.
constexpr uint32_t HWM_LAST_WRITE_TYPE = W_CSP_SP_ZL1_SLICE_WBU_MXU;

// The wait stations of the front end, by index.
enum HWM_WAIT_STATION_EXC : uint32_t {
    CSP_PRE_PARSER = 0,
    CSP_IA = 1,
    CSP_CE = 2,
    ZL1 = 3,
    CSP_PARSER = 4,
    CSP_VCP = 5,
};

constexpr uint32_t HWM_WAIT_STATION_COUNT = 6;
// Stations that have read masks in a resource's sync record.
constexpr uint32_t HWM_READ_MASK_STATIONS = 4;

extern const char *const hwmTypeNameTbl[HWM_FENCE_TYPE_COUNT];
extern const uint32_t hwmTypeToRouteIdTbl[HWM_FENCE_TYPE_COUNT];
extern const char *const hwmWaitStationNameTbl[HWM_WAIT_STATION_COUNT];
extern const uint32_t hwmWaitStationIdTbl[HWM_WAIT_STATION_COUNT];
// Row: the engine type of a coming access; column: the type of a pending fence. 1: the
// access is already ordered behind that fence.
extern const uint8_t hwmTypeDependentTbl[HWM_FENCE_TYPE_COUNT][HWM_FENCE_TYPE_COUNT];

// The waits recorded at one station until they are sent.
typedef struct HWM_STATION_WAITS_EXC {
    uint32_t typeMask;  // bit t: a wait for type t is recorded
    uint64_t values[HWM_FENCE_TYPE_COUNT];
} HWM_STATION_WAITS_EXC;

// A direct fence or wait.
typedef struct HWM_SYNC_DIRECTINFO_EXC {
    uint64_t value;
    uint32_t type;
} HWM_SYNC_DIRECTINFO_EXC;

// The server's engine sync state; hwmCreate_exc clears it whole.
typedef struct HWM_FENCE_STATE_EXC {
    uint64_t counters[HWM_FENCE_TYPE_COUNT];  // the last fence value issued per type
    uint64_t snapshot[HWM_FENCE_TYPE_COUNT];  // the counters at the last buffer close
    uint64_t drawReadFences[2];               // the last fences of types 9 and 10
    uint32_t pendingStations;                 // bit s: station s has recorded waits
    HWM_STATION_WAITS_EXC stations[HWM_WAIT_STATION_COUNT];
    uint32_t drawCounter;
    // Signalled at the end of every compute blit (type 10); the next one waits for it
    // before its uploads overwrite the parameter buffers.
    HWM_SYNC_DIRECTINFO_EXC csBltFence;
} HWM_FENCE_STATE_EXC;

// The sync record of one resource: the fences pending on it.
typedef struct HWM_SYNC_RESOURCE_EXC {
    uint32_t drawReadBinding9;   // non-zero while draws read it with type 9
    uint32_t drawReadBinding10;  // likewise with type 10
    uint64_t lastUse;
    uint8_t readMasks[HWM_READ_MASK_STATIONS];  // per station 0-3: bit k, read type 8 + k
    uint64_t readValues[3];                     // for types 8, 9 and 10
    uint64_t writeValue;
    uint32_t writeType;
    uint32_t writeStationMask;  // bit s: the write fence not yet waited for at station s
} HWM_SYNC_RESOURCE_EXC;

// A wait before a resource is accessed.
typedef struct HWM_SYNC_WAITREQARG_EXC {
    HWM_SYNC_RESOURCE_EXC *pResource;  // null: nothing is recorded
    uint32_t station;
    uint32_t accessType;
} HWM_SYNC_WAITREQARG_EXC;

// A fence after a resource was accessed. One record serves all resources of an
// operation; its type mask starts at zero.
typedef struct HWM_SYNC_FENCEREQARG_EXC {
    HWM_SYNC_RESOURCE_EXC *pResource;  // null: nothing is recorded
    uint32_t type;
    uint32_t typeMask;
    uint32_t *pCacheWords;  // the resource's cache-use words, kept by the callers
} HWM_SYNC_FENCEREQARG_EXC;

typedef enum HWM_NOTIFY_TYPE_EXC : uint32_t {
    HWM_NOTIFY_BUFFER_BOUNDARY = 0,  // a command buffer was closed
    HWM_NOTIFY_DRAW_DONE = 1,        // a draw, blit or clear passed its split point
} HWM_NOTIFY_TYPE_EXC;

// The hardware id of a wait station on this chip.
KQG_EXPORT uint32_t hwmGetWaitStation_exc(DUZ2Server_exc *pServer, uint32_t station);

KQG_EXPORT void hwmUpdateInternalWaitReq_exc(DUZ2Server_exc *pServer,
                                             HWM_SYNC_WAITREQARG_EXC *pRequest);
KQG_EXPORT void hwmUpdateInternalFenceReq_exc(DUZ2Server_exc *pServer,
                                              HWM_SYNC_FENCEREQARG_EXC *pRequest);
// The emitters below write at *ppCursor and advance it, or, with a null cursor, use
// command space of their own: 0, or 0x80000008 when none is granted.
KQG_EXPORT int hwmSendInternalWaitReq_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
KQG_EXPORT int hwmSendInternalFenceReq_exc(DUZ2Server_exc *pServer, uint32_t *pTypeMask,
                                           uint32_t **ppCursor);
KQG_EXPORT void hwmUpdateInternalFence_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                                           uint32_t *pTypeMask);
KQG_EXPORT void hwmUpdateInternalWait_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                                          uint32_t station);
KQG_EXPORT int hwmSendInternalFence_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                                        uint32_t **ppCursor);
KQG_EXPORT int hwmSendInternalWait_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                                       uint32_t station, uint32_t **ppCursor);
KQG_EXPORT int hwmSendInternalFenceWaitPair_exc(DUZ2Server_exc *pServer, uint32_t station,
                                                uint32_t type, uint32_t **ppCursor);
KQG_EXPORT int hwmSendFenceWaitBeforeFfcConfig_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
KQG_EXPORT void hwmSendDrawReadFence_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
KQG_EXPORT void hwmUpdateReadFenceToUnboundResource(DUZ2Server_exc *pServer,
                                                    HWM_SYNC_RESOURCE_EXC *pResource,
                                                    uint32_t which);
KQG_EXPORT void hwmSendInternalWaitInvReadResource_exc(DUZ2Server_exc *pServer,
                                                       HWM_SYNC_RESOURCE_EXC *pResource,
                                                       uint32_t **ppCursor);
KQG_EXPORT int hwmDrainPsForUSharp_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// The pixel-shader drain the server owes the next 3D work: emitted, and no longer pending,
// when it is both wanted and pending.
void hwmDrainPsIfPending(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// 0.
KQG_EXPORT int hwmNotify_exc(DUZ2Server_exc *pServer, HWM_NOTIFY_TYPE_EXC kind);
