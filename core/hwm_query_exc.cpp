/*
 * Lets the CPU learn how far the GPU has got and what it has counted. An event is a small
 * allocation that stays mapped: a command writes a value there and the CPU reads it back. A query
 * borrows a block from the server's pool; begin and end emit sampling commands, the GPU fills the
 * block, and fetching the data checks that the samples have landed and keeps the results in the
 * query. A sequence counter and one marker entry, shared by the server's queries, tell new samples
 * from old ones when a block is sampled again before its results were fetched. The pool must be
 * set up before the first query is created.
 */
#include "core/hwm_query_exc.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

// Indexed by query type. The first two numbers select the counter in samplingCommand, the third is
// the size of one sample in bytes, and the last is 1 for a single sample or 0 for one per slice.
// Types 0, 2 and 3 do not use the first two, but endOffset still needs their size.
const HWM_QUERY_INFO_EXC HWM_QUERY_INFO_TABLE[HWM_QUERY_TYPE_COUNT] = {
    {0, 0, 16, 1},   {5, 18, 16, 0},  {0, 0, 16, 1},   {0, 0, 16, 1},   {5, 18, 16, 0},
    {15, 28, 32, 1}, {15, 28, 16, 1}, {15, 30, 16, 1}, {0, 88, 16, 1},  {0, 90, 16, 1},
    {29, 4, 16, 0},  {29, 8, 16, 0},  {29, 14, 16, 0}, {29, 10, 16, 0}, {29, 12, 16, 0},
    {29, 6, 16, 0},  {29, 0, 16, 0},  {29, 2, 16, 0},  {29, 16, 16, 0}, {15, 32, 32, 1},
    {15, 36, 32, 1}, {15, 40, 32, 1}, {15, 44, 32, 1}, {15, 32, 16, 1}, {15, 36, 16, 1},
    {15, 40, 16, 1}, {15, 44, 16, 1}, {15, 34, 16, 1}, {15, 38, 16, 1}, {15, 42, 16, 1},
    {15, 46, 16, 1},
};

// One row per query type, one column per counter in activeQueries: a 1 means that a running query
// of the type counts there. Type 15, for instance, counts in groups 0, 1 and 3. The rows must stay
// in step with HWM_QUERY_INFO_TABLE.
const uint8_t g_QueryStateDepTabl[HWM_QUERY_TYPE_COUNT][HWM_QUERY_STATE_GROUPS] = {
    {0, 0, 0, 0, 0}, {1, 0, 1, 1, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 0, 1, 1, 0},
    {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {1, 0, 0, 1, 0}, {1, 0, 0, 1, 0},
    {1, 1, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1},
    {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1},
    {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1},
    {0, 0, 0, 0, 1},
};

namespace {

// These statuses have the top bit set, so they are negative as int; the tests for status < 0 rely
// on it.
constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kFailure = static_cast<int>(0x80000008);

// An event's allocation: 8 bytes of non-local video memory, for the kernel.
constexpr uint32_t kEventBytes = 8;
constexpr uint8_t kEventRequestFlags = (1u << 1) | (1u << 2) | MM_ALLOC_FOR_KERNEL;
constexpr uint32_t kEventLockFlags = 1u << 0;

// The event write: header, address, value low and high. Without a cursor it reserves
// seven dwords in the context of the event's kind.
constexpr uint32_t kEventWriteDwords = 4;
constexpr uint32_t kEventReserveDwords = 7;
constexpr uint32_t kEventWriteHeader = 0x6c040001;

// Query blocks hold a begin and an end sample per slice, at least 64 bytes.
constexpr uint32_t kMinQueryBlock = 64;
constexpr uint32_t kQueryBytesPerSlice = 32;
constexpr uint32_t kMarkerBytes = 32;

// The fence unit that writes an event of the kind.
uint32_t eventUnit(const DUZ2Server_exc *pServer, uint32_t kind, int unit7)
{
    if (kind == 1)
        return 1;
    if (kind == 2)
        return 20;
    if (kind == 0 && unit7 && !pServer->pHWInfo->kernelFlag)
        return 7;
    return 0;
}

// Needs room for four dwords at the cursor and moves it past them. The address slot is zeroed
// first and then filled by DUZ2AddAddress, which also registers the allocation as written by the
// GPU.
void writeEvent(DUZ2Server_exc *pServer, const HWM_EVENT_EXC *pEvent, uint64_t value,
                uint32_t header, uint32_t **ppCursor)
{
    uint32_t *cursor = *ppCursor;
    cursor[0] = header;
    cursor[1] = 0;
    cursor[2] = static_cast<uint32_t>(value);
    cursor[3] = static_cast<uint32_t>(value >> 32);
    DUZ2AddAddress(pServer, &pEvent->allocation, MM_DRIVERID_EVENT, true, 0, &cursor[1]);
    *ppCursor = cursor + kEventWriteDwords;
}

// Emits the event write into the context of the event's kind.
int sendInOwnSpace(DUZ2Server_exc *pServer, const HWM_EVENT_EXC *pEvent, uint64_t value,
                   uint32_t header)
{
    __ServiceRec *service = pServer->pService;
    const uint32_t selection = cmGetGPUSelection(service);
    // The selection is a bit mask, so kind 2 selects 4. It has to be set before the space is
    // reserved, because the space comes from the selected context, and the caller's selection is
    // put back whether or not space was granted.
    cmSetGPUSelection(service, 1u << pEvent->kind);
    DUZ2CommandSpace space(pServer, nullptr, kEventReserveDwords, 1, 1);
    const bool granted = space.granted();
    if (granted) {
        writeEvent(pServer, pEvent, value, header, space.cursor());
        space.release();
    }
    cmSetGPUSelection(service, selection);
    return granted ? 0 : kFailure;
}

// ---------------------------------------------------------------------------------------
// Queries

// Own command space of begin, end and the predicate.
constexpr uint32_t kBeginDwords = 12;
constexpr uint32_t kEndDwords = 27;
constexpr uint32_t kPredicateDwords = 27;

// Has the form of an event write from unit 7: 0x6c040001 | 7 << 10 = 0x6c041c01. A marker is
// therefore four dwords, like an event.
constexpr uint32_t kMarkerCommand = 0x6c041c01;
constexpr uint32_t kEventSampling = 0x6c041c01;
// The same header with unit 4: 0x6c040001 | 4 << 10 = 0x6c041001.
constexpr uint32_t kEventSamplingUnit = 0x6c041001;
constexpr uint32_t kValueSampling = 0x00100000;
constexpr uint32_t kCounterSampling = 0x84000000;
constexpr uint32_t kPredicateCommand = 0x04000000;
constexpr uint32_t kPredicateBase = 0x4000003d;
constexpr uint32_t kPredicateSliceBase = 0x40000000;
constexpr uint32_t kPredicateOwnForm = 1u << 25;
constexpr uint32_t kPredicateOff = 1u << 24;
// Cache flush before an event query's end: flush and invalidate flags.
constexpr uint32_t kEventEndCaches = 8;
// A marker this far or farther ahead of a sequence value has not passed it.
constexpr uint32_t kSequenceWindow = 0x7fffffff;

// Query types by what they sample.
constexpr HWM_QUERYTYPE_EXC kEventQuery = 0;
constexpr HWM_QUERYTYPE_EXC kValueQuery = 2;
constexpr HWM_QUERYTYPE_EXC kPairQuery = 3;
constexpr HWM_QUERYTYPE_EXC kSliceStreamQuery = 4;
constexpr HWM_QUERYTYPE_EXC kDrawRead10Query = 15;

bool isOneOf(HWM_QUERYTYPE_EXC type, std::initializer_list<uint32_t> types)
{
    return DUZ2IsOneOf(type, types);
}

bool isEventSampled(HWM_QUERYTYPE_EXC type)
{
    return isOneOf(type, {kEventQuery, kValueQuery, kPairQuery});
}

// Types whose samples are two counters, 32 bytes per set.
bool isWideSampled(HWM_QUERYTYPE_EXC type)
{
    return isOneOf(type, {5, 19, 20, 21, 22});
}

uint32_t sliceCount(const DUZ2Server_exc *pServer)
{
    return pServer->pHWCaps->words[HWCAPS_SLICE_COUNT];
}

// With 6 slices a block is 192 bytes; with 1 or 2 it is 64. The minimum also covers the types with
// 32-byte samples, whose begin and end together fill 64 bytes whatever the slice count.
uint32_t blockSize(const DUZ2Server_exc *pServer)
{
    return std::max(kMinQueryBlock, sliceCount(pServer) * kQueryBytesPerSlice);
}

// The end samples follow directly after the begin samples. With 4 slices a per-slice type ends at
// byte 64, which is word 8 in readSliceSums; a single 16-byte sample ends at word 2 and a 32-byte
// one at word 4. The readers below depend on these positions.
uint32_t endOffset(const DUZ2Server_exc *pServer, HWM_QUERYTYPE_EXC type)
{
    const HWM_QUERY_INFO_EXC &info = HWM_QUERY_INFO_TABLE[type];
    return info.bytes * (info.single ? 1 : sliceCount(pServer));
}

// Type 5 has block 15 and register 28 and is wide, so its command is 0x84000000 | 15 << 10 | 28 <<
// 2 | 3 << 16 = 0x84033c70. Event-sampled types use an event-write header instead, and types 2 and
// 3 add the value-sampling bit to it.
uint32_t samplingCommand(HWM_QUERYTYPE_EXC type, uint8_t flags)
{
    if (isEventSampled(type))
        return ((flags & HWM_QUERY_FLAG_UNIT) ? kEventSamplingUnit : kEventSampling) +
               (type == kEventQuery ? 0 : kValueSampling);
    const HWM_QUERY_INFO_EXC &info = HWM_QUERY_INFO_TABLE[type];
    const uint32_t sets = isWideSampled(type) ? 3 : 1;
    return kCounterSampling | uint32_t{info.block} << 10 | uint32_t{info.reg} << 2 | sets << 16;
}

uint8_t stateOf(const HWM_QUERY_EXC *q)
{
    return q->flags & HWM_QUERY_STATE_MASK;
}

void setState(HWM_QUERY_EXC *q, uint8_t state)
{
    q->flags = static_cast<uint8_t>((q->flags & ~HWM_QUERY_STATE_MASK) | state);
}

// Direction is 1 for begin and -1 for end. The counters are unsigned, so adding the converted -1
// wraps around and subtracts one.
void countActive(DUZ2Server_exc *pServer, HWM_QUERYTYPE_EXC type, int direction)
{
    uint32_t *active = pServer->queryPool.activeQueries;
    for (uint32_t g = 0; g < HWM_QUERY_STATE_GROUPS; ++g)
        active[g] += static_cast<uint32_t>(direction * g_QueryStateDepTabl[type][g]);
}

// Event targets and markers draw from the same counter, so a later command of either sort carries
// a later number until the counter wraps.
uint32_t nextSequence(DUZ2Server_exc *pServer)
{
    return pServer->queryPool.sequence++;
}

// The block's mapping; null when it cannot be mapped.
volatile uint64_t *mapBlock(DUZ2Server_exc *pServer, HWM_QUERY_EXC *q)
{
    uint32_t *data = nullptr;
    hwmAllocPoolGetData_exc(pServer, pServer->queryPool.pPool, q->chunk, q->entry, &data);
    q->pData = data;
    return reinterpret_cast<volatile uint64_t *>(data);
}

// After a failed mapBlock there is nothing to release, so callers can unmap without checking.
void unmapBlock(DUZ2Server_exc *pServer, HWM_QUERY_EXC *q)
{
    auto *data = static_cast<uint32_t *>(q->pData);
    if (data)
        hwmAllocPoolReleaseData_exc(pServer, pServer->queryPool.pPool, q->chunk, q->entry, &data);
    q->pData = nullptr;
}

// A value the GPU may be writing: read until two reads agree.
uint64_t stableRead(const volatile uint64_t *word)
{
    uint64_t value = *word;
    for (uint64_t again = *word; again != value; again = *word)
        value = again;
    return value;
}

// The block before sampling: an outstanding end keeps its samples and marks the query
// reused; an idle or read query starts from a clear block.
void prepareBlock(DUZ2Server_exc *pServer, HWM_QUERY_EXC *q)
{
    volatile uint64_t *block = mapBlock(pServer, q);
    const uint8_t state = stateOf(q);
    // The GPU may still be writing the earlier samples, so the block is left alone. The flag makes
    // putEnd add a marker and makes hwmQueryGetData_exc wait for it.
    if (state == HWM_QUERY_ENDED)
        q->flags |= HWM_QUERY_FLAG_REUSED;
    else if (block && (state == HWM_QUERY_IDLE || state == HWM_QUERY_AVAILABLE))
        std::memset(const_cast<uint64_t *>(block), 0, blockSize(pServer));
    unmapBlock(pServer, q);
}

// Counters of these types wait for the draw reads they count.
void sendDrawReadWait(DUZ2Server_exc *pServer, const HWM_QUERY_EXC *q, DUZ2CommandSpace &space)
{
    const HWM_QUERYTYPE_EXC t = q->type;
    const bool read9 = (t >= 8 && t <= 14) || (t >= 16 && t <= 18);
    if (!read9 && t != kDrawRead10Query)
        return;
    // Types 8 to 14 and 16 to 18 wait on fence 0, type 15 on fence 1; other types have returned
    // above.
    const uint32_t k = read9 ? 0 : 1;
    HWM_SYNC_DIRECTINFO_EXC info{pServer->fences.drawReadFences[k],
                                 read9 ? uint32_t{R_CSP_SP_ZL1_MXU} : uint32_t{R_CSP_SP_ZL1_SLICE_WBU_MXU}};
    hwmSendInternalWait_exc(pServer, &info, CSP_PARSER, space.cursor());
}

// Puts the address of a pool entry (plus `offset`) and registers it.
void putEntryAddress(DUZ2Server_exc *pServer, uint32_t chunk, uint32_t entry, uint32_t offset,
                     bool write, DUZ2CommandSpace &space)
{
    hwmiPutPoolAddress(pServer, pServer->queryPool.pPool, chunk, entry, offset, write, space);
}

void putBlockAddress(DUZ2Server_exc *pServer, const HWM_QUERY_EXC *q, uint32_t offset, bool write,
                     DUZ2CommandSpace &space)
{
    putEntryAddress(pServer, q->chunk, q->entry, offset, write, space);
}

void putSample(DUZ2Server_exc *pServer, const HWM_QUERY_EXC *q, uint32_t offset,
               DUZ2CommandSpace &space)
{
    space.put(q->command);
    putBlockAddress(pServer, q, offset, true, space);
    // These commands have the shape of an event write, so the two value dwords must be present.
    // Counter sampling takes just the command and the address.
    if (q->type == kValueQuery || q->type == kPairQuery) {
        space.put(0);
        space.put(0);
    }
}

// Markers all go to the same entry, so a later one overwrites an earlier one. That is why
// markerPassed compares by distance and does not look for an exact match.
void putMarker(DUZ2Server_exc *pServer, uint32_t sequence, DUZ2CommandSpace &space)
{
    const HWM_QUERY_POOL_EXC &pool = pServer->queryPool;
    space.put(kMarkerCommand);
    putEntryAddress(pServer, pool.markerChunk, pool.markerEntry, 0, true, space);
    space.put(sequence);
    space.put(0);
}

void putEnd(DUZ2Server_exc *pServer, HWM_QUERY_EXC *q, DUZ2CommandSpace &space)
{
    const uint32_t at = endOffset(pServer, q->type);
    if (q->type == kEventQuery) {
        // Comes ahead of the sequence write in the stream, so that the caches are flushed before
        // the event query can be seen as reached.
        hwmFlushInvalidateCache_exc(pServer, kEventEndCaches, kEventEndCaches, space.cursor());
        const uint32_t sequence = nextSequence(pServer);
        // readBlock compares the word written here with this target. A cleared or older word is
        // lower, so an earlier end does not make the query look finished.
        q->target = sequence;
        space.put(q->command);
        putBlockAddress(pServer, q, at, true, space);
        space.put(sequence);
        space.put(0);
        return;
    }
    putSample(pServer, q, at, space);
    // The marker follows the end sample in the stream; once it has passed, the samples in the
    // block are those of this end and not of the earlier use.
    if (q->flags & HWM_QUERY_FLAG_REUSED) {
        const uint32_t sequence = nextSequence(pServer);
        q->endSequence = sequence;
        putMarker(pServer, sequence, space);
    }
}

// Begin and end: the counters of active queries, then the commands in own space.
int sample(DUZ2Server_exc *pServer, HWM_QUERY_EXC *q, bool end)
{
    countActive(pServer, q->type, end ? -1 : 1);
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, nullptr, end ? kEndDwords : kBeginDwords, 2, 2);
    if (space.granted()) {
        // The wait goes in first, so that it precedes the sample in the stream.
        sendDrawReadWait(pServer, q, space);
        prepareBlock(pServer, q);
        if (end)
            putEnd(pServer, q, space);
        else
            putSample(pServer, q, 0, space);
        space.release();
        // The state changes just when commands were emitted; after a refusal the query keeps its
        // former state.
        setState(q, end ? HWM_QUERY_ENDED : HWM_QUERY_BEGUN);
    }
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    return space.granted() ? 0 : kFailure;
}

// Whether the marker has passed the query's end sequence; the sequence is 32 bits wide
// and wraps, so "passed" means at most 2^31 - 1 ahead.
bool markerPassed(DUZ2Server_exc *pServer, const HWM_QUERY_EXC *q)
{
    HWM_QUERY_POOL_EXC &pool = pServer->queryPool;
    uint32_t *marker = nullptr;
    hwmAllocPoolGetData_exc(pServer, pool.pPool, pool.markerChunk, pool.markerEntry, &marker);
    if (!marker)
        return false;
    const uint32_t m = *static_cast<volatile uint32_t *>(marker);
    hwmAllocPoolReleaseData_exc(pServer, pool.pPool, pool.markerChunk, pool.markerEntry, &marker);
    // The subtraction is modulo 2^32. Marker 2 against end 0xfffffffe gives 4, so it has passed;
    // marker 5 against end 7 gives 0xfffffffe, so it has not.
    return static_cast<uint32_t>(m - static_cast<uint32_t>(q->endSequence)) <= kSequenceWindow;
}

// Dropping the reused flag ends the wait for the marker, and the available state lets the next
// begin clear the block again.
void makeAvailable(HWM_QUERY_EXC *q, uint64_t result1, uint64_t result2)
{
    q->result1 = result1;
    q->result2 = result2;
    setState(q, HWM_QUERY_AVAILABLE);
    q->flags = static_cast<uint8_t>(q->flags & ~HWM_QUERY_FLAG_REUSED);
}

// Per-slice samples: every enabled slice must have both marks; all slices are summed.
int readSliceSums(DUZ2Server_exc *pServer, HWM_QUERY_EXC *q, const volatile uint64_t *w)
{
    const uint32_t slices = sliceCount(pServer);
    if (slices == 0)
        return 1;
    const uint32_t enabled = pServer->options.KQGDW_SliceEnableMask;
    uint64_t begin = 0, end = 0;
    for (uint32_t i = 0; i < slices; ++i) {
        // The mask has 32 bits, so slices from 32 on count as enabled; testing this first also
        // avoids an undefined shift. A disabled slice is not waited for, though its words are
        // still added.
        const bool counted = i >= 32 || (enabled >> i) & 1;
        if (counted && (stableRead(&w[2 * i + 1]) == 0 || stableRead(&w[2 * (slices + i) + 1]) == 0))
            return 1;
        begin += stableRead(&w[2 * i]);
        end += stableRead(&w[2 * (slices + i)]);
    }
    makeAvailable(q, begin, end);
    return 0;
}

// Forms the results from the block by the query's type: 1 while samples are missing.
int readBlock(DUZ2Server_exc *pServer, HWM_QUERY_EXC *q, const volatile uint64_t *w)
{
    const HWM_QUERYTYPE_EXC t = q->type;
    if (t == kEventQuery) {
        // Until the target is reached result2 is 0 and the query does not become available, so the
        // next call looks again.
        q->result2 = stableRead(&w[2]) >= q->target ? 1 : 0;
        if (q->result2)
            makeAvailable(q, q->result1, q->result2);
        return 0;
    }
    if (isWideSampled(t)) {
        // Words 2 and 6 are the marks of the begin and end samples. The results are the
        // differences of the two counters, unlike the other counter types, which hand out begin
        // and end values as they are.
        if (stableRead(&w[2]) == 0 || stableRead(&w[6]) == 0)
            return 1;
        makeAvailable(q, stableRead(&w[4]) - stableRead(&w[0]), stableRead(&w[5]) - stableRead(&w[1]));
        return 0;
    }
    if (t == kValueQuery) {
        const uint64_t value = stableRead(&w[2]);
        if (value)
            makeAvailable(q, 0, value);
        return 0;
    }
    if (t == kPairQuery) {
        const uint64_t first = stableRead(&w[0]), second = stableRead(&w[2]);
        if (first && second)
            makeAvailable(q, first, second);
        return 0;
    }
    if (!HWM_QUERY_INFO_TABLE[t].single)
        return readSliceSums(pServer, q, w);
    // Words 1 and 3 are the marks; the values in words 0 and 2 are taken once both are non-zero.
    if (stableRead(&w[1]) == 0 || stableRead(&w[3]) == 0)
        return 1;
    makeAvailable(q, stableRead(&w[0]), stableRead(&w[2]));
    return 0;
}

}  // namespace

// A null *ppEvent asks for a new record; otherwise the given record is filled. The allocation
// stays locked until hwmDestroyEvent_exc, which is what lets the event be read without mapping it
// again.
int hwmCreateEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC **ppEvent, uint32_t kind)
{
    if (!ppEvent)
        return kFailure;
    HWM_EVENT_EXC *event = *ppEvent;
    const bool made = event == nullptr;
    if (made && osAllocMem(HWM_EVENT_RECORD_SIZE, OS_TAG_DKQ, reinterpret_cast<void **>(&event)) !=
                    OS_MEM_OK)
        return kOutOfMemory;
    MMARG_ALLOC_EXC request{kEventBytes, kEventRequestFlags, MM_POOL_NONLOCAL, MM_DRIVERID_EVENT,
                            nullptr, &event->allocation};
    int status = mmAlloc_exc(pServer, &request);
    void *cpu = nullptr;
    if (status >= 0) {
        mmiLockAllocation_exc(pServer, &event->allocation, kEventLockFlags, &cpu);
        if (!cpu) {
            mmFree_exc(pServer, &event->allocation);
            status = kOutOfMemory;
        }
    }
    // A record made here is freed, one passed in stays with the caller, and *ppEvent is unchanged
    // in both cases.
    if (status < 0) {
        if (made)
            osFreeMem(event);
        return status;
    }
    event->pCpu = static_cast<volatile uint64_t *>(cpu);
    event->kind = kind;
    *ppEvent = event;
    return 0;
}

// Frees the record too, even one that was passed to hwmCreateEvent_exc, so such a record must come
// from osAllocMem. The status is that of the unlock; the memory is released whatever it says.
int hwmDestroyEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC *pEvent)
{
    if (!pEvent)
        return kFailure;
    const int status = mmiUnlockAllocation_exc(pServer, &pEvent->allocation);
    mmFree_exc(pServer, &pEvent->allocation);
    osFreeMem(pEvent);
    return status;
}

int hwmSendEvent_exc(DUZ2Server_exc *pServer, HWM_EVENT_EXC *pEvent, uint64_t value, uint32_t bit,
                     int unit7, uint32_t **ppCursor)
{
    if (!pEvent)
        return kFailure;
    const uint32_t unit = eventUnit(pServer, pEvent->kind, unit7);
    // Units 0, 1, 7 and 20 pass the mask unchanged. Unit 20 with bit 0 clear gives 0x6c040001 | 20
    // << 10 = 0x6c045001.
    const uint32_t header = kEventWriteHeader | (unit & 0x17) << 10 | (bit & 1) << 15;
    // A caller's cursor must have four dwords left and already belong to the right context;
    // without one the event goes into the context of its kind.
    if (ppCursor) {
        writeEvent(pServer, pEvent, value, header, ppCursor);
    } else if (sendInOwnSpace(pServer, pEvent, value, header) != 0) {
        return kFailure;
    }
    // No hardware will carry out the write, so the CPU stores the value itself; otherwise whoever
    // polls the event would not see it arrive.
    if (g_bNULLHW)
        *pEvent->pCpu = value;
    return 0;
}

// Reports the current value without waiting or submitting anything.
int hwmQueryEvent_exc(DUZ2Server_exc *, HWM_EVENT_EXC *pEvent, uint64_t *pValue)
{
    if (!pEvent || !pValue)
        return kFailure;
    *pValue = *pEvent->pCpu;
    return 0;
}

// The slice count fixes the block size, so the capabilities must be filled in first. A 4096-byte
// chunk with 6 slices holds 4096 / 192 = 21 blocks.
int hwmInitQueryPool_exc(DUZ2Server_exc *pServer, uint32_t chunkSize)
{
    HWM_QUERY_POOL_EXC &queries = pServer->queryPool;
    // Starting at 1 keeps the zeroed marker and zeroed blocks behind the first number handed out:
    // 0 - 1 wraps to 0xffffffff, which markerPassed takes as not passed.
    queries.sequence = 1;
    const uint32_t slices = pServer->pHWCaps->words[HWCAPS_SLICE_COUNT];
    const uint32_t blockSize = std::max(kMinQueryBlock, slices * kQueryBytesPerSlice);
    queries.pPool = hwmAllocPoolInit_exc(pServer, chunkSize, chunkSize / blockSize);
    if (!queries.pPool)
        return kOutOfMemory;
    int status = hwmAllocPoolNew_exc(pServer, queries.pPool, &queries.markerChunk,
                                     &queries.markerEntry, MM_DRIVERID_EVENT);
    if (status < 0)
        return status;
    uint32_t *marker = nullptr;
    status = hwmAllocPoolGetData_exc(pServer, queries.pPool, queries.markerChunk,
                                     queries.markerEntry, &marker);
    // The pointer decides, not the status: a null mapping is a failure even if the call reported
    // success.
    if (!marker)
        return status < 0 ? status : kFailure;
    std::memset(marker, 0, kMarkerBytes);
    return hwmAllocPoolReleaseData_exc(pServer, queries.pPool, queries.markerChunk,
                                       queries.markerEntry, &marker);
}

// The marker and the blocks of all remaining queries go with the pool, so none of them may be used
// afterwards.
int hwmDestroyQueryPool_exc(DUZ2Server_exc *pServer)
{
    hwmAllocPoolDestroy_exc(pServer, pServer->queryPool.pPool);
    pServer->queryPool.pPool = nullptr;
    pServer->queryPool.pMarker = nullptr;
    return 0;
}

int hwmCreateQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery, HWM_QUERYTYPE_EXC type,
                       uint32_t flags)
{
    if (!pQuery || type >= HWM_QUERY_TYPE_COUNT)
        return kInvalidArgument;
    const int status = hwmAllocPoolNew_exc(pServer, pServer->queryPool.pPool, &pQuery->chunk,
                                           &pQuery->entry, MM_DRIVERID_EVENT);
    if (status < 0)
        return status;
    mapBlock(pServer, pQuery);
    unmapBlock(pServer, pQuery);
    pQuery->type = type;
    pQuery->flags = static_cast<uint8_t>(flags & HWM_QUERY_CREATION_FLAGS);
    // Built from the stored flags, so those must be set first. Begin and end both reuse this
    // command; the type must not change afterwards.
    pQuery->command = samplingCommand(type, pQuery->flags);
    return status;
}

// Returns the block alone; the query record remains the caller's.
int hwmDestroyQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery)
{
    return hwmAllocPoolDelete_exc(pServer, pServer->queryPool.pPool, pQuery->chunk, pQuery->entry);
}

int hwmBeginQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery)
{
    return sample(pServer, pQuery, false);
}

int hwmEndQuery_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery)
{
    return sample(pServer, pQuery, true);
}

// Returns 1 while samples are missing or the block cannot be mapped. Once available, the results
// come from the query and the block is not read again.
int hwmQueryGetData_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery)
{
    if (stateOf(pQuery) == HWM_QUERY_AVAILABLE)
        return 0;
    // A reused block may hold complete samples from its earlier use, with their marks set, which
    // readBlock would accept as the new ones.
    if ((pQuery->flags & HWM_QUERY_FLAG_REUSED) && !markerPassed(pServer, pQuery))
        return 1;
    const volatile uint64_t *block = mapBlock(pServer, pQuery);
    const int pending = block ? readBlock(pServer, pQuery, block) : 1;
    unmapBlock(pServer, pQuery);
    return pending;
}

// Success is 1, not 0; failure is negative.
int hwmSetPredicate_exc(DUZ2Server_exc *pServer, HWM_QUERY_EXC *pQuery, uint32_t on)
{
    DUZ2CommandSpace space(pServer, nullptr, kPredicateDwords, 1, 1);
    if (!space.granted())
        return kFailure;
    const bool ownForm = pQuery->flags & HWM_QUERY_FLAG_PREDICATE;
    const bool slices = pQuery->type == kSliceStreamQuery;
    // Without the predicate flag, a fence and a wait are placed ahead of the predicate so that the
    // pre-parser does not read the block before the sampling writes are done.
    if (!ownForm)
        hwmSendInternalFenceWaitPair_exc(pServer, CSP_PRE_PARSER,
                                         slices ? W_CSP_SP_ZL1_SLICE_ZU_MXU : W_CSP_SP_STO_ZL1_MXU,
                                         space.cursor());
    // For slices the field holds the block's length in dwords less one, at 8 dwords a slice: 4
    // slices give 31, so the base is 0x40000000 + 31 * 4 = 0x4000007c.
    const uint32_t base =
        slices ? kPredicateSliceBase + ((sliceCount(pServer) * 8 - 1) & 0x3f) * 4 : kPredicateBase;
    space.put(kPredicateCommand | base | (ownForm && slices ? kPredicateOwnForm : 0) |
              (on ? 0 : kPredicateOff));
    putBlockAddress(pServer, pQuery, 0, false, space);
    space.release();
    return 1;
}
