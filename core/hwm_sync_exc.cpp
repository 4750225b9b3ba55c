/*
 * Orders the GPU engines against each other by recording which fences are pending on a resource
 * and writing fence and wait commands. An operation records waits with
 * hwmUpdateInternalWaitReq_exc and sends them before its access; afterwards it records its own
 * fence under a predicted value, which becomes real when the collected type mask is sent. Direct
 * fences and waits use the same counters without a resource record. The shared state is
 * pServer->fences: a counter per type, a snapshot taken at each buffer boundary, and the waits
 * recorded per station. Recorded waits that the snapshot makes needless are dropped when sent.
 */
#include "core/hwm_sync_exc.h"

#include <algorithm>
#include <iterator>

#include "core/Server_exc.h"
#include "platform/cm_icd_common.h"

const char *const hwmTypeNameTbl[HWM_FENCE_TYPE_COUNT] = {
    "W_CSP_MXU",
    "W_CSP_CE_MXU",
    "W_CSP_ILA_MXU",
    "W_CSP_SP_SLICE_TOP_MXU",
    "W_CSP_SP_ZL1_MXU",
    "W_CSP_SP_STO_ZL1_MXU",
    "W_CSP_SP_ZL1_SLICE_ZU_MXU",
    "W_CSP_SP_ZL1_SLICE_WBU_MXU",
    "R_CSP_CE_MXU",
    "R_CSP_SP_ZL1_MXU",
    "R_CSP_SP_ZL1_SLICE_WBU_MXU",
};

// Indexed by fence type. A writer and a reader can share a route (types 1 and 8 use 0, 4 and 9 use
// 4, 7 and 10 use 7), so a fence also carries a write bit and its type.
const uint32_t hwmTypeToRouteIdTbl[HWM_FENCE_TYPE_COUNT] = {3, 0, 2, 10, 4, 9, 5, 7, 0, 4, 7};

const char *const hwmWaitStationNameTbl[HWM_WAIT_STATION_COUNT] = {
    "CSP_PRE_PARSER", "CSP_IA", "CSP_CE", "ZL1", "CSP_PARSER", "CSP_VCP",
};

// Look ids up through hwmGetWaitStation_exc rather than here: it depends on the chip and never
// returns the ZL1 entry, 6.
const uint32_t hwmWaitStationIdTbl[HWM_WAIT_STATION_COUNT] = {0, 3, 4, 6, 1, 5};

// Row 7, for example, has a 1 in column 9 and a 0 in column 10: a type 7 write skips the wait for
// a pending type 9 read but must wait for a type 10 read. Rows 9 and 10 are all zero, so those
// reads wait for a pending write of any type.
const uint8_t hwmTypeDependentTbl[HWM_FENCE_TYPE_COUNT][HWM_FENCE_TYPE_COUNT] = {
    {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
    {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0},
    {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
    {0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr int kNoSpace = static_cast<int>(CM_STATUS_NO_SPACE);

// Follows every copy-engine fence and every wait at the copy-engine station.
constexpr uint32_t kCopyEngineSync = 0xef000400;
constexpr uint32_t kFenceCommand = 0x64000000;
constexpr uint32_t kWaitCommand = 0x70000000;
constexpr uint32_t kPixelShaderDrain[] = {0x64601c00, 0x0000000b};
// A wait word can only tell values apart that lie less than this behind the counter.
constexpr uint64_t kWaitWindow = 0x4000;

// Command space of each emitter without a cursor.
constexpr uint32_t kDrainDwords = 2;
constexpr uint32_t kWaitDwords = 4;
constexpr uint32_t kFenceDwords = 6;
constexpr uint32_t kPairDwords = 8;
constexpr uint32_t kInvReadWaitDwords = 14;
// Upper bounds: 11 types at three words (two for the fence, one for the sync word), and below, 6
// stations times 11 types at two words (wait and sync). Raise them if a type, a station or a word
// is added.
constexpr uint32_t kAllFencesDwords = 33;
constexpr uint32_t kAllWaitsDwords = 132;

constexpr uint32_t kAllStations = 0xf;
constexpr uint32_t kFirstReadType = R_CSP_CE_MXU;

bool validType(uint32_t type)
{
    return type < HWM_FENCE_TYPE_COUNT;
}

bool validStation(uint32_t station)
{
    return station < HWM_WAIT_STATION_COUNT;
}

bool isWrite(uint32_t type)
{
    return type <= HWM_LAST_WRITE_TYPE;
}

bool ordered(uint32_t access, uint32_t pending)
{
    return hwmTypeDependentTbl[access][pending] != 0;
}

// Calls f(i) for each set bit i of `bits` below `limit`, lowest first.
template <typename F>
void forEachBit(uint32_t bits, uint32_t limit, F f)
{
    // The mask is taken by value, so f may change the field it came from without disturbing the
    // walk.
    for (uint32_t i = 0; i < limit; ++i)
        if (bits & (1u << i))
            f(i);
}

// A wait for v of type t is needed only for a fence of the open buffer that was issued
// and that a 16-bit wait word still names unambiguously.
bool isFresh(const HWM_FENCE_STATE_EXC &f, uint32_t t, uint64_t v)
{
    // With snapshot 100 and counter 20000, value 100 is dropped as belonging to an earlier buffer,
    // 3616 because it lies 16384 behind, and 20001 because it has not been issued; 3617 to 20000
    // pass. Value 0 never passes, as no unsigned snapshot is below it.
    const uint64_t counter = f.counters[t];
    return f.snapshot[t] < v && v <= counter && counter - v < kWaitWindow;
}

uint32_t fenceHeader(uint32_t type)
{
    const uint32_t route = hwmTypeToRouteIdTbl[type];
    const bool slicedRoute = DUZ2IsOneOf(route, {2, 4, 5, 7, 9, 10});
    // Type 7 has route 7, writes and is on a sliced route: 0x64000000 | 0x1c00 | 0x40000 |
    // 0x400000 = 0x64441c00. Type 9 has route 4 and no write bit, which gives 0x64401000.
    return kFenceCommand | route << 10 | (isWrite(type) ? 1u << 18 : 0) | (slicedRoute ? 1u << 22 : 0);
}

uint32_t value16(uint64_t value)
{
    return static_cast<uint32_t>(value & 0xffff);
}

bool isCopyEngineType(uint32_t type)
{
    return type == W_CSP_CE_MXU || type == R_CSP_CE_MXU;
}

void putFence(DUZ2CommandSpace &space, uint32_t type, uint64_t value)
{
    space.put(fenceHeader(type));
    // The type takes bits 0-4 and the low half of the value bits 5-20: type 7 with value 0x12345
    // gives 7 | 0x2345 << 5 = 0x468a7.
    space.put(type | value16(value) << 5);
}

// A fence on its own: copy-engine fences are followed by the sync word.
void putSyncedFence(DUZ2CommandSpace &space, uint32_t type, uint64_t value)
{
    putFence(space, type, value);
    if (isCopyEngineType(type))
        space.put(kCopyEngineSync);
}

void putWait(DUZ2Server_exc *pServer, DUZ2CommandSpace &space, uint32_t type, uint64_t value,
             uint32_t station)
{
    // The station id must fit in bits 0-4, below the value; the type starts at bit 21. Type 7,
    // value 0x12345 and station id 3 give 0x70e468a3.
    space.put(kWaitCommand | type << 21 | value16(value) << 5 |
              hwmGetWaitStation_exc(pServer, station));
}

// Records a wait for `value` of `type` at the station unless one at least as high is
// recorded: whether it recorded.
bool recordWait(HWM_STATION_WAITS_EXC &station, uint32_t type, uint64_t value)
{
    // Counters only rise, so one wait for the highest value covers the lower ones: with 12
    // recorded, 10 changes nothing and 15 replaces it. The mask bit is tested first because
    // values[] keeps old numbers after a station is reset.
    const uint32_t bit = 1u << type;
    if ((station.typeMask & bit) && station.values[type] >= value)
        return false;
    station.typeMask |= bit;
    station.values[type] = value;
    return true;
}

// The first recording at a station after its waits were sent starts afresh.
HWM_STATION_WAITS_EXC &stationForRecording(HWM_FENCE_STATE_EXC &f, uint32_t station)
{
    // A clear pending bit means that whatever the mask holds was already sent. Callers must
    // therefore set the bit after recording, not before, or old waits would be taken for new ones.
    HWM_STATION_WAITS_EXC &s = f.stations[station];
    if (!(f.pendingStations & (1u << station)))
        s.typeMask = 0;
    return s;
}

// A writer waits for the reads pending on the resource at its station and for the
// draw reads it is bound to; the station's read mask is consumed.
bool recordReadWaits(HWM_FENCE_STATE_EXC &f, HWM_STATION_WAITS_EXC &s,
                     HWM_SYNC_RESOURCE_EXC *r, uint32_t station, uint32_t access)
{
    bool changed = false;
    auto wait = [&](uint32_t type, uint64_t value) {
        if (!ordered(access, type))
            changed = recordWait(s, type, value) || changed;
    };
    // Stations 4 and 5 have no read mask; for them only the draw bindings below count.
    if (station < HWM_READ_MASK_STATIONS) {
        forEachBit(r->readMasks[station], 3, [&](uint32_t k) {
            wait(kFirstReadType + k, r->readValues[k]);
        });
    }
    if (r->drawReadBinding9)
        wait(R_CSP_SP_ZL1_MXU, f.drawReadFences[0]);
    if (r->drawReadBinding10)
        wait(R_CSP_SP_ZL1_SLICE_WBU_MXU, f.drawReadFences[1]);
    // Later writers at this station need not wait for these reads again. The other stations keep
    // their own bits, since a wait here does not hold them back.
    if (station < HWM_READ_MASK_STATIONS)
        r->readMasks[station] = 0;
    return changed;
}

// The pending draw reads of one type before an invalidating write: the value to wait for,
// or 0 when there is none.
uint64_t invalidatingReadValue(const HWM_FENCE_STATE_EXC &f, HWM_SYNC_RESOURCE_EXC *r,
                               uint32_t k)
{
    // Here k is 1 for type 9 or 2 for type 10, matching drawReadFences[0] and [1]. Both a recorded
    // read and a draw binding can be pending, so the later one counts: recorded 5 and draw fence 8
    // give 8. The mask bit is consumed, the binding is not.
    const uint8_t bit = static_cast<uint8_t>(1u << k);
    uint64_t value = 0;
    uint8_t &mask = r->readMasks[CSP_IA];
    if (mask & bit) {
        value = r->readValues[k];
        mask = static_cast<uint8_t>(mask & ~bit);
    }
    const uint32_t binding = k == 1 ? r->drawReadBinding9 : r->drawReadBinding10;
    if (binding)
        value = std::max(value, f.drawReadFences[k - 1]);
    return value;
}

void drawDone(DUZ2Server_exc *pServer)
{
    HWM_FENCE_STATE_EXC &f = pServer->fences;
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    const uint32_t every = o.KQGDW_PerDrawNumber;
    ++f.drawCounter;
    // An interval of 3 acts on draws 3, 6 and 9; both 0 and 1 act on every draw.
    if (every != 0 && f.drawCounter % every != 0)
        return;
    if (o.KQGDW_FlushPipePerDraw)
        hwmFlushPipe_exc(pServer, nullptr);
    if (o.KQGDW_KickOffPerDraw && pServer->pService)
        cmFlush(pServer->pService, 0);
}

}  // namespace

uint32_t hwmGetWaitStation_exc(DUZ2Server_exc *pServer, uint32_t station)
{
    // An unknown station falls back to the pre-parser's id, 0.
    if (!validStation(station))
        return hwmWaitStationIdTbl[CSP_PRE_PARSER];
    // On the early revisions the input-assembler, copy-engine and ZL1 stations share the
    // parser's id; ZL1 never has an id of its own.
    const bool early = (pServer->pHWInfo->sliceMask & 0xf) != 0;
    if (early && DUZ2IsOneOf(station, {CSP_IA, CSP_CE, ZL1}))
        return hwmWaitStationIdTbl[CSP_PARSER];
    if (station == ZL1)
        return hwmWaitStationIdTbl[CSP_IA];
    return hwmWaitStationIdTbl[station];
}

void hwmUpdateInternalWaitReq_exc(DUZ2Server_exc *pServer, HWM_SYNC_WAITREQARG_EXC *pRequest)
{
    HWM_SYNC_RESOURCE_EXC *r = pRequest->pResource;
    const uint32_t s = pRequest->station;
    const uint32_t a = pRequest->accessType;
    if (!r || !validStation(s) || !validType(a))
        return;
    HWM_FENCE_STATE_EXC &f = pServer->fences;
    // Fetching the station may reset its mask, so this comes before any test of what is recorded
    // there.
    HWM_STATION_WAITS_EXC &station = stationForRecording(f, s);
    // Reads never wait for reads.
    const bool changed = isWrite(a) && recordReadWaits(f, station, r, s, a);
    const uint32_t w = r->writeType;
    const uint64_t v = r->writeValue;
    // The write wait is left out when the access is already ordered behind that type or when the
    // station has recorded the same or a later value.
    const bool writeNeeded = validType(w) && !ordered(a, w) &&
                             (!(station.typeMask & (1u << w)) || station.values[w] < v);
    if (writeNeeded)
        recordWait(station, w, v);
    r->writeStationMask &= ~(1u << s);
    if (writeNeeded || changed)
        f.pendingStations |= 1u << s;
}

void hwmUpdateInternalFenceReq_exc(DUZ2Server_exc *pServer, HWM_SYNC_FENCEREQARG_EXC *pRequest)
{
    HWM_SYNC_RESOURCE_EXC *r = pRequest->pResource;
    const uint32_t t = pRequest->type;
    if (!r || !validType(t))
        return;
    // The value the next fence of this type will carry.
    const uint64_t next = pServer->fences.counters[t] + 1;
    pRequest->typeMask |= 1u << t;
    if (isWrite(t)) {
        // One write is remembered per resource and the previous one is overwritten, so the new
        // writer has to record its own wait before this call.
        r->writeType = t;
        r->writeValue = next;
        r->writeStationMask = kAllStations;
        return;
    }
    // Type 10 gives k = 2 and mask bit 4. Every station gets the bit because each consumes it
    // separately, and the newer value also covers older reads of the type.
    const uint32_t k = t - kFirstReadType;
    for (uint8_t &mask : r->readMasks)
        mask = static_cast<uint8_t>(mask | (1u << k));
    r->readValues[k] = next;
}

int hwmSendInternalWaitReq_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    HWM_FENCE_STATE_EXC &f = pServer->fences;
    const uint32_t pending = f.pendingStations;
    if (pending == 0)
        return 0;
    // Only the pending bits are cleared; the type masks stay readable for the loop below and are
    // reset at the next recording.
    f.pendingStations = 0;
    DUZ2CommandSpace space(pServer, ppCursor, kAllWaitsDwords);
    if (!space.granted())
        return kNoSpace;
    forEachBit(pending, HWM_WAIT_STATION_COUNT, [&](uint32_t s) {
        const HWM_STATION_WAITS_EXC &station = f.stations[s];
        forEachBit(station.typeMask, HWM_FENCE_TYPE_COUNT, [&](uint32_t t) {
            // Freshness is judged now, not when the wait was recorded: a predicted value may have
            // been issued since, or a buffer boundary may have made the wait needless.
            if (!isFresh(f, t, station.values[t]))
                return;
            putWait(pServer, space, t, station.values[t], s);
            if (s == CSP_CE)
                space.put(kCopyEngineSync);
        });
    });
    space.release();
    return 0;
}

int hwmSendInternalFenceReq_exc(DUZ2Server_exc *pServer, uint32_t *pTypeMask, uint32_t **ppCursor)
{
    if (!pTypeMask || *pTypeMask == 0)
        return 0;
    // Without space the function returns before touching counters or mask, so the predicted values
    // still hold and the caller can send again.
    DUZ2CommandSpace space(pServer, ppCursor, kAllFencesDwords);
    if (!space.granted())
        return kNoSpace;
    forEachBit(*pTypeMask, HWM_FENCE_TYPE_COUNT, [&](uint32_t t) {
        putSyncedFence(space, t, ++pServer->fences.counters[t]);
    });
    space.release();
    *pTypeMask = 0;
    return 0;
}

void hwmUpdateInternalFence_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                                uint32_t *pTypeMask)
{
    if (!validType(pInfo->type))
        return;
    // Only predicts the value, as the request variant does; the fence goes out when the caller
    // sends the type mask.
    pInfo->value = pServer->fences.counters[pInfo->type] + 1;
    if (pTypeMask)
        *pTypeMask |= 1u << pInfo->type;
}

void hwmUpdateInternalWait_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                               uint32_t station)
{
    // Value 0 stands for a fence that was never signalled. Unlike the resource path, this one does
    // not consult the dependency table.
    if (pInfo->value == 0 || !validType(pInfo->type) || !validStation(station))
        return;
    HWM_FENCE_STATE_EXC &f = pServer->fences;
    recordWait(stationForRecording(f, station), pInfo->type, pInfo->value);
    f.pendingStations |= 1u << station;
}

int hwmSendInternalFence_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                             uint32_t **ppCursor)
{
    const uint32_t t = pInfo->type;
    if (!validType(t))
        return 0;
    const uint64_t value = ++pServer->fences.counters[t];
    DUZ2CommandSpace space(pServer, ppCursor, kFenceDwords);
    if (!space.granted())
        return kNoSpace;
    putSyncedFence(space, t, value);
    space.release();
    // Stored only once the words are written, so a failed call leaves the caller's previous value
    // in place.
    pInfo->value = value;
    return 0;
}

int hwmSendInternalWait_exc(DUZ2Server_exc *pServer, HWM_SYNC_DIRECTINFO_EXC *pInfo,
                            uint32_t station, uint32_t **ppCursor)
{
    const uint32_t t = pInfo->type;
    // Returns 0 without a command when no wait is needed, which includes a predicted value whose
    // fence has not been sent yet.
    if (!validType(t) || !validStation(station) || !isFresh(pServer->fences, t, pInfo->value))
        return 0;
    DUZ2CommandSpace space(pServer, ppCursor, kWaitDwords);
    if (!space.granted())
        return kNoSpace;
    putWait(pServer, space, t, pInfo->value, station);
    if (station == CSP_CE)
        space.put(kCopyEngineSync);
    space.release();
    return 0;
}

int hwmSendInternalFenceWaitPair_exc(DUZ2Server_exc *pServer, uint32_t station, uint32_t type,
                                     uint32_t **ppCursor)
{
    if (!validType(type) || !validStation(station))
        return 0;
    // The value has just been issued, so no freshness test is needed. putFence is used instead of
    // putSyncedFence so that one sync word closes the pair, even when both the type and the
    // station call for it.
    const uint64_t value = ++pServer->fences.counters[type];
    DUZ2CommandSpace space(pServer, ppCursor, kPairDwords);
    if (!space.granted())
        return kNoSpace;
    putFence(space, type, value);
    putWait(pServer, space, type, value, station);
    if (isCopyEngineType(type) || station == CSP_CE)
        space.put(kCopyEngineSync);
    space.release();
    return 0;
}

int hwmSendFenceWaitBeforeFfcConfig_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    return hwmSendInternalFenceWaitPair_exc(pServer, CSP_IA, W_CSP_SP_ZL1_SLICE_WBU_MXU, ppCursor);
}

void hwmSendDrawReadFence_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    HWM_FENCE_STATE_EXC &f = pServer->fences;
    const uint32_t types[] = {R_CSP_SP_ZL1_MXU, R_CSP_SP_ZL1_SLICE_WBU_MXU};
    for (uint32_t i = 0; i < 2; ++i) {
        HWM_SYNC_DIRECTINFO_EXC info{0, types[i]};
        // On failure the last fence that was really sent stays in drawReadFences, so later waits
        // do not name a missing one.
        if (hwmSendInternalFence_exc(pServer, &info, ppCursor) == 0)
            f.drawReadFences[i] = info.value;
    }
}

void hwmUpdateReadFenceToUnboundResource(DUZ2Server_exc *pServer, HWM_SYNC_RESOURCE_EXC *pResource,
                                         uint32_t which)
{
    if (!pResource)
        return;
    // Read type 9 (which 0) or 10 (otherwise): bit k of every station's read mask.
    const uint32_t k = which == 0 ? 1 : 2;
    for (uint8_t &mask : pResource->readMasks)
        mask = static_cast<uint8_t>(mask | (1u << k));
    // Copies the value into the record because drawReadFences moves on with later draws, while
    // this resource only has to wait for the draws that read it.
    pResource->readValues[k] = pServer->fences.drawReadFences[k - 1];
}

void hwmSendInternalWaitInvReadResource_exc(DUZ2Server_exc *pServer, HWM_SYNC_RESOURCE_EXC *pResource,
                                            uint32_t **ppCursor)
{
    if (!pResource)
        return;
    // Space is taken before the masks are consumed, so a refusal leaves the reads pending.
    DUZ2CommandSpace space(pServer, ppCursor, kInvReadWaitDwords);
    if (!space.granted())
        return;
    const HWM_FENCE_STATE_EXC &f = pServer->fences;
    const uint64_t read9 = invalidatingReadValue(f, pResource, 1);
    if (isFresh(f, R_CSP_SP_ZL1_MXU, read9))
        putWait(pServer, space, R_CSP_SP_ZL1_MXU, read9, CSP_IA);
    const uint64_t read10 = invalidatingReadValue(f, pResource, 2);
    if (isFresh(f, R_CSP_SP_ZL1_SLICE_WBU_MXU, read10)) {
        // These applications' profiles drain the pixel shader and wait at the parser.
        if (DUZ2IsOneOf(DUZ2ApplicationId(pServer), {53, 54})) {
            // The inner emitters get this space's cursor, which keeps their words in sequence
            // here. The pair issues a newer type 10 fence, and waiting for that also covers
            // read10.
            hwmDrainPsForUSharp_exc(pServer, space.cursor());
            hwmSendInternalFenceWaitPair_exc(pServer, CSP_PARSER, R_CSP_SP_ZL1_SLICE_WBU_MXU,
                                             space.cursor());
        } else {
            putWait(pServer, space, R_CSP_SP_ZL1_SLICE_WBU_MXU, read10, CSP_IA);
        }
    }
    space.release();
}

int hwmDrainPsForUSharp_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    DUZ2CommandSpace space(pServer, ppCursor, kDrainDwords);
    if (!space.granted())
        return kNoSpace;
    for (uint32_t word : kPixelShaderDrain)
        space.put(word);
    space.release();
    return 0;
}

void hwmDrainPsIfPending(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    if (!pServer->psDrainWanted || !pServer->psDrainPending)
        return;
    hwmDrainPsForUSharp_exc(pServer, ppCursor);
    pServer->psDrainPending = 0;
}

int hwmNotify_exc(DUZ2Server_exc *pServer, HWM_NOTIFY_TYPE_EXC kind)
{
    HWM_FENCE_STATE_EXC &f = pServer->fences;
    if (kind == HWM_NOTIFY_BUFFER_BOUNDARY) {
        // From here on isFresh rejects every value issued so far, so waits on fences of the closed
        // buffer are no longer emitted.
        std::copy(std::begin(f.counters), std::end(f.counters), std::begin(f.snapshot));
        pServer->rangeUnboundBoundary = pServer->rangeUnboundMask;
    } else if (kind == HWM_NOTIFY_DRAW_DONE) {
        drawDone(pServer);
    }
    return 0;
}
