// Engine fences and waits: the command words, the freshness of a wait across buffer
// boundaries and the 16-bit window, what resources record between accesses, the wait
// stations by chip revision and the per-draw notification.
#include <gtest/gtest.h>

#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_sync_exc.h"
#include "server_fixture.h"

namespace {

// Checks the engine's synchronisation against command words that the test builds for itself.
// Sending a fence raises a counter per type; the value lands in a direct record or, through a
// fence request, in a resource. A later access turns what the resource holds into waits recorded
// per station, and one send call then emits the recorded waits. Counters, snapshot and stations
// live in the server's fences, which several tests set directly to reach a boundary. The order
// matters: record and send the fence, then record and send the wait, since closing a buffer in
// between makes the value stale.
constexpr int kNoSpace = static_cast<int>(0x80000008);
// Follows a fence of type 1 or 8, and also a wait at CSP_CE. When a fence and its wait are sent as
// a pair, it appears once, after the wait.
constexpr uint32_t kCopyEngineSync = 0xef000400;

// The fence and wait words, from the hardware's tables: route, bit 18, bit 22 per type.
struct TypeRow {
    uint32_t route, bit18, bit22;
};
// The index is the fence type, so the order of the rows is fixed. Types 0 to 7 are writes and have
// bit 18 set; types 8 to 10 are reads and have it clear.
constexpr TypeRow kTypeRows[11] = {{3, 1, 0},  {0, 1, 0}, {2, 1, 1}, {10, 1, 1},
                                   {4, 1, 1},  {9, 1, 1}, {5, 1, 1}, {7, 1, 1},
                                   {0, 0, 0},  {4, 0, 1}, {7, 0, 1}};

std::vector<uint32_t> fenceWords(uint32_t type, uint64_t value)
{
    const TypeRow &row = kTypeRows[type];
    // The shifts bind tighter than the ors. For type 0 and value 1 the words are 0x64040c00 (route
    // 3 at bit 10, bit 18) and 0x00000020 (value 1 at bit 5).
    std::vector<uint32_t> words = {0x64000000u | row.route << 10 | row.bit18 << 18 | row.bit22 << 22,
                                   type | static_cast<uint32_t>(value & 0xffff) << 5};
    if (type == 1 || type == 8)
        words.push_back(kCopyEngineSync);
    return words;
}

// The value fills bits 5 to 20 and the type starts at bit 21, so the value has to be cut to 16
// bits or it would run into the type. The station id has the five bits below.
uint32_t waitWord(uint32_t type, uint64_t value, uint32_t stationId)
{
    return 0x70000000u | type << 21 | static_cast<uint32_t>(value & 0xffff) << 5 | stationId;
}

class SyncTest : public coretest::EngineTest {
protected:
    // Runs an emitter on a cursor into a local buffer: what it wrote.
    template <typename F>
    std::vector<uint32_t> written(F emit)
    {
        // The emitter gets no limit, so one call must stay within 200 words. The length comes from
        // how far the cursor moved, and a word that was skipped over shows up as 0xdeadbeef.
        std::vector<uint32_t> buffer(200, 0xdeadbeef);
        uint32_t *cursor = buffer.data();
        emit(&cursor);
        buffer.resize(static_cast<size_t>(cursor - buffer.data()));
        return buffer;
    }

    // Fences a resource for an access of `type` in own command space.
    void fence(HWM_SYNC_RESOURCE_EXC &resource, uint32_t type)
    {
        // The update call only records: it sets the type's bit in typeMask and stores the value in
        // the resource. The fence itself goes out with the send call.
        HWM_SYNC_FENCEREQARG_EXC request{&resource, type, 0, nullptr};
        hwmUpdateInternalFenceReq_exc(server(), &request);
        // The null cursor selects the engine's own command space. A failing ASSERT leaves only
        // this helper, and the calling test goes on.
        ASSERT_EQ(hwmSendInternalFenceReq_exc(server(), &request.typeMask, nullptr), 0);
        EXPECT_EQ(request.typeMask, 0u);
    }

    // The waits an access of `type` at `station` needs, as emitted.
    std::vector<uint32_t> waitsFor(HWM_SYNC_RESOURCE_EXC &resource, uint32_t station, uint32_t type)
    {
        // The send call takes no resource and emits whatever is pending at the stations, so a wait
        // left over from an earlier step would appear in this result too.
        HWM_SYNC_WAITREQARG_EXC request{&resource, station, type};
        hwmUpdateInternalWaitReq_exc(server(), &request);
        return written([&](uint32_t **cursor) {
            EXPECT_EQ(hwmSendInternalWaitReq_exc(server(), cursor), 0);
        });
    }

    HWM_FENCE_STATE_EXC &fences() { return server()->fences; }
};

TEST_F(SyncTest, FenceWordsOfEveryTypeCarryTheNewCounterValue)
{
    for (uint32_t type = 0; type < 11; ++type) {
        // The fence raises the counter before using it, giving 0x1ffff. That is above 16 bits, so
        // the command word holds 0xffff while the record must keep the full value.
        fences().counters[type] = 0x1fffe;
        HWM_SYNC_DIRECTINFO_EXC info{0, type};
        const std::vector<uint32_t> words =
            written([&](uint32_t **cursor) { EXPECT_EQ(hwmSendInternalFence_exc(server(), &info, cursor), 0); });
        EXPECT_EQ(words, fenceWords(type, 0x1ffff)) << hwmTypeNameTbl[type];
        EXPECT_EQ(info.value, 0x1ffffu) << "the whole value stays in the record";
    }
}

TEST_F(SyncTest, AWaitIsEmittedOnlyForAFreshValueWithinTheWindow)
{
    struct Case {
        const char *name;
        uint64_t snapshot, counter, value;
        bool emitted;
    };
    // A wait goes out when the value is above the snapshot, not above the counter, and at most
    // 0x3fff behind the counter. With the counter at 0x4007, value 8 is 0x3fff behind and is
    // emitted, while value 7 is 0x4000 behind and is not.
    const Case cases[] = {
        {"value 0", 0, 5, 0, false},
        {"issued in a submitted buffer", 5, 9, 5, false},
        {"just after the snapshot", 5, 9, 6, true},
        {"never issued", 0, 9, 10, false},
        {"0x3fff behind the counter", 0, 0x4000 + 7, 8, true},
        {"0x4000 behind the counter", 0, 0x4000 + 7, 7, false},
        {"above 65535: the low 16 bits", 0x10000, 0x12345, 0x12345, true},
    };
    for (const Case &c : cases) {
        fences().snapshot[R_CSP_SP_ZL1_MXU] = c.snapshot;
        fences().counters[R_CSP_SP_ZL1_MXU] = c.counter;
        HWM_SYNC_DIRECTINFO_EXC info{c.value, R_CSP_SP_ZL1_MXU};
        const std::vector<uint32_t> words = written([&](uint32_t **cursor) {
            EXPECT_EQ(hwmSendInternalWait_exc(server(), &info, CSP_PARSER, cursor), 0);
        });
        if (c.emitted)
            EXPECT_EQ(words, std::vector<uint32_t>{waitWord(9, c.value, 1)}) << c.name;
        else
            EXPECT_TRUE(words.empty()) << c.name;
    }
    // Pins the helper itself with constants: type 9 gives 0x71200000, and 0x12345 is cut to
    // 0x2345.
    EXPECT_EQ(waitWord(9, 0x12345, 1), 0x71200000u | 0x2345u << 5 | 1u);
}

TEST_F(SyncTest, ASecondAccessWaitsInTheSameBufferButNotAfterABufferClose)
{
    // The second round repeats the same steps with the buffer closed in between. A fresh resource
    // is needed each time because the wait consumes the record.
    for (bool closeBetween : {false, true}) {
        HWM_SYNC_RESOURCE_EXC resource{};
        fence(resource, W_CSP_MXU);
        const uint64_t value = fences().counters[W_CSP_MXU];
        EXPECT_EQ(resource.writeValue, value);
        // One bit per station that has yet to wait for this write. CSP_IA owns bit 1, so 0xf
        // becomes 0xd below.
        EXPECT_EQ(resource.writeStationMask, 0xfu);
        // Submitting moves the snapshot up to the counters, so the value just fenced no longer
        // counts as fresh.
        if (closeBetween)
            submitted();
        const std::vector<uint32_t> waits = waitsFor(resource, CSP_IA, R_CSP_SP_ZL1_MXU);
        if (closeBetween)
            EXPECT_TRUE(waits.empty()) << "buffers run in order";
        else
            EXPECT_EQ(waits, std::vector<uint32_t>{waitWord(0, value, 1)});
        // The bit is cleared in both rounds, even when the wait turned out to be unnecessary and
        // no word was written.
        EXPECT_EQ(resource.writeStationMask, 0xdu) << "the station consumed the write fence";
        EXPECT_EQ(fences().pendingStations, 0u);
    }
    EXPECT_EQ(fences().snapshot[W_CSP_MXU], fences().counters[W_CSP_MXU]);
}

TEST_F(SyncTest, WritersWaitForPendingReadsUnlessThePipelineOrdersThem)
{
    struct Case {
        uint32_t read, write, station;
        bool waits;
    };
    // Each row is a read, the write or read that follows it, and the station where the second
    // access happens. The first three ZL1 rows and the copy-engine row need no wait although a
    // write follows a read.
    const Case cases[] = {
        {R_CSP_CE_MXU, W_CSP_CE_MXU, CSP_CE, false},  // a copy-engine write after its read
        {R_CSP_SP_ZL1_MXU, W_CSP_SP_ZL1_MXU, CSP_IA, false},
        {R_CSP_SP_ZL1_MXU, W_CSP_SP_ZL1_SLICE_ZU_MXU, CSP_IA, false},
        {R_CSP_SP_ZL1_MXU, W_CSP_SP_ZL1_SLICE_WBU_MXU, CSP_IA, false},
        {R_CSP_SP_ZL1_MXU, W_CSP_MXU, CSP_IA, true},
        {R_CSP_CE_MXU, W_CSP_MXU, CSP_CE, true},
        {R_CSP_SP_ZL1_SLICE_WBU_MXU, W_CSP_SP_ZL1_MXU, ZL1, true},
        {R_CSP_CE_MXU, R_CSP_SP_ZL1_MXU, CSP_IA, false},  // reads never wait for reads
    };
    for (const Case &c : cases) {
        HWM_SYNC_RESOURCE_EXC resource{};
        fence(resource, c.read);
        // Read types start at 8, so type 9 is bit 1 of the mask.
        EXPECT_EQ(resource.readMasks[c.station], 1u << (c.read - 8));
        const std::vector<uint32_t> waits = waitsFor(resource, c.station, c.write);
        std::vector<uint32_t> expected;
        if (c.waits) {
            // No buffer is closed inside this loop, so the value just fenced is still fresh and a
            // missing wait can only come from the ordering rules.
            expected.push_back(waitWord(c.read, fences().counters[c.read],
                                        hwmGetWaitStation_exc(server(), c.station)));
            if (c.station == CSP_CE)
                expected.push_back(kCopyEngineSync);
        }
        EXPECT_EQ(waits, expected) << "read " << c.read << ", then access " << c.write;
        // A write clears the pending reads at its station whether or not it had to wait. A read
        // leaves them for a later write.
        const bool consumed = c.write <= HWM_LAST_WRITE_TYPE;
        EXPECT_EQ(resource.readMasks[c.station], consumed ? 0u : 1u << (c.read - 8));
    }
}

TEST_F(SyncTest, AResourceNeverFencedWaitsForNothing)
{
    HWM_SYNC_RESOURCE_EXC resource{};
    // A non-zero counter shows that the decision rests on the resource's own record, which is all
    // zero here.
    fences().counters[W_CSP_MXU] = 3;
    EXPECT_TRUE(waitsFor(resource, CSP_IA, W_CSP_ILA_MXU).empty());
    HWM_SYNC_WAITREQARG_EXC none{nullptr, CSP_IA, W_CSP_MXU};
    hwmUpdateInternalWaitReq_exc(server(), &none);
    EXPECT_EQ(fences().pendingStations, 0u) << "a null record records nothing";
}

TEST_F(SyncTest, RecordingKeepsTheHighestValuePerStationAndType)
{
    // The counter must be at least 7, or the recorded value would count as never issued and no
    // wait would be emitted.
    fences().counters[W_CSP_ILA_MXU] = 9;
    // The highest value comes first, so a plain overwrite would end at 0 and fail the check.
    for (uint64_t value : {7u, 3u, 0u}) {
        HWM_SYNC_DIRECTINFO_EXC info{value, W_CSP_ILA_MXU};
        hwmUpdateInternalWait_exc(server(), &info, CSP_PRE_PARSER);
    }
    EXPECT_EQ(fences().stations[CSP_PRE_PARSER].values[W_CSP_ILA_MXU], 7u);
    const std::vector<uint32_t> waits =
        written([&](uint32_t **cursor) { EXPECT_EQ(hwmSendInternalWaitReq_exc(server(), cursor), 0); });
    EXPECT_EQ(waits, std::vector<uint32_t>{waitWord(2, 7, 0)});

    // The next recording at the station starts afresh.
    HWM_SYNC_DIRECTINFO_EXC lower{4, W_CSP_ILA_MXU};
    // 4 is below the 7 recorded before. It is stored only because the send emptied the station;
    // otherwise the higher value would have been kept.
    hwmUpdateInternalWait_exc(server(), &lower, CSP_PRE_PARSER);
    EXPECT_EQ(fences().stations[CSP_PRE_PARSER].values[W_CSP_ILA_MXU], 4u);
}

TEST_F(SyncTest, EmptyRequestsTakeNoCommandSpace)
{
    uint32_t mask = 0;
    EXPECT_EQ(hwmSendInternalFenceReq_exc(server(), &mask, nullptr), 0);
    EXPECT_EQ(hwmSendInternalWaitReq_exc(server(), nullptr), 0);
    // Has to be read before submitted() is called, as that call closes the buffer.
    EXPECT_EQ(current().opened, 0u) << "no buffer was opened for them";
    EXPECT_TRUE(submitted().empty());
}

TEST_F(SyncTest, FenceRequestsEmitEachTypeOfTheMaskLowestFirst)
{
    HWM_SYNC_RESOURCE_EXC a{}, b{};
    HWM_SYNC_FENCEREQARG_EXC request{&a, R_CSP_CE_MXU, 0, nullptr};
    hwmUpdateInternalFenceReq_exc(server(), &request);
    // The same request is reused for a second resource, so typeMask collects both types while each
    // value goes to its own resource. Both resources hold value 1 before anything has been sent.
    request.pResource = &b;
    request.type = W_CSP_ILA_MXU;
    hwmUpdateInternalFenceReq_exc(server(), &request);
    EXPECT_EQ(request.typeMask, (1u << 8) | (1u << 2));
    EXPECT_EQ(a.readValues[0], 1u);
    EXPECT_EQ(b.writeValue, 1u);
    ASSERT_EQ(hwmSendInternalFenceReq_exc(server(), &request.typeMask, nullptr), 0);
    // Type 8 was recorded first, yet type 2 must come first in the buffer: two words for type 2,
    // then three for type 8, whose fence ends with the sync word.
    std::vector<uint32_t> expected = fenceWords(2, 1);
    for (uint32_t word : fenceWords(8, 1))
        expected.push_back(word);
    EXPECT_EQ(submitted(), expected);
}

TEST_F(SyncTest, WithoutCommandSpaceCountersAdvanceAndRecordedWaitsAreDropped)
{
    // With selection 0 the requests for command space fail, so each null-cursor call below takes
    // its error path.
    cmSetGPUSelection(service_.get(), 0);
    HWM_SYNC_DIRECTINFO_EXC info{0, W_CSP_MXU};
    EXPECT_EQ(hwmSendInternalFence_exc(server(), &info, nullptr), kNoSpace);
    // A direct fence uses up a counter value even when it fails, but the caller's record stays
    // untouched.
    EXPECT_EQ(fences().counters[W_CSP_MXU], 1u);
    EXPECT_EQ(info.value, 0u);
    EXPECT_EQ(hwmSendInternalFenceWaitPair_exc(server(), CSP_IA, W_CSP_MXU, nullptr), kNoSpace);
    EXPECT_EQ(fences().counters[W_CSP_MXU], 2u);

    uint32_t mask = 1u << W_CSP_ILA_MXU;
    EXPECT_EQ(hwmSendInternalFenceReq_exc(server(), &mask, nullptr), kNoSpace);
    // A fence request behaves differently from a direct fence: mask and counter both stay as they
    // were, so the same mask can be sent again.
    EXPECT_EQ(mask, 1u << W_CSP_ILA_MXU) << "the mask is kept";
    EXPECT_EQ(fences().counters[W_CSP_ILA_MXU], 0u);

    // Value 2 equals the counter after the two failed fences above, so it is fresh and the send
    // really needs space. The failed send still clears the pending stations, which means the wait
    // is not retried.
    HWM_SYNC_DIRECTINFO_EXC wait{2, W_CSP_MXU};
    hwmUpdateInternalWait_exc(server(), &wait, CSP_IA);
    EXPECT_EQ(hwmSendInternalWaitReq_exc(server(), nullptr), kNoSpace);
    EXPECT_EQ(fences().pendingStations, 0u);
    EXPECT_EQ(hwmDrainPsForUSharp_exc(server(), nullptr), kNoSpace);
    // Only EXPECT checks are used above, so this line also runs after a failure and the selection
    // is restored.
    cmSetGPUSelection(service_.get(), 1);
}

TEST_F(SyncTest, FenceWaitPairsAndTheFfcPair)
{
    std::vector<uint32_t> words = written([&](uint32_t **cursor) {
        EXPECT_EQ(hwmSendInternalFenceWaitPair_exc(server(), CSP_CE, W_CSP_CE_MXU, cursor), 0);
        EXPECT_EQ(hwmSendFenceWaitBeforeFfcConfig_exc(server(), cursor), 0);
    });
    // The third word of fenceWords(1, 1) is left out on purpose: in a pair the sync word moves
    // behind the wait. The second call adds a fence and a wait of type 7, which needs no sync
    // word.
    const std::vector<uint32_t> expected = {
        fenceWords(1, 1)[0], fenceWords(1, 1)[1], waitWord(1, 1, 1), kCopyEngineSync,
        fenceWords(7, 1)[0], fenceWords(7, 1)[1], waitWord(7, 1, 1)};
    EXPECT_EQ(words, expected) << "one sync word even when type and station both ask for it";
}

TEST_F(SyncTest, InvalidatingWritesWaitForDrawReadsAndSomeProfilesDrain)
{
    for (uint32_t app : {0u, 53u}) {
        server()->pPatch->appId = app;
        // Stores the new values of types 9 and 10 in drawReadFences, where the next two calls pick
        // them up for the resource.
        written([&](uint32_t **cursor) { hwmSendDrawReadFence_exc(server(), cursor); });
        const uint64_t read9 = fences().drawReadFences[0], read10 = fences().drawReadFences[1];
        EXPECT_EQ(read9, fences().counters[R_CSP_SP_ZL1_MXU]);
        HWM_SYNC_RESOURCE_EXC resource{};
        hwmUpdateReadFenceToUnboundResource(server(), &resource, 0);
        hwmUpdateReadFenceToUnboundResource(server(), &resource, 1);
        // Index 0 stands for type 9 and index 1 for type 10, so bits 1 and 2 are set, which makes
        // 0x06.
        EXPECT_EQ(resource.readMasks[3], 0x06u);
        const std::vector<uint32_t> words = written([&](uint32_t **cursor) {
            hwmSendInternalWaitInvReadResource_exc(server(), &resource, cursor);
        });
        std::vector<uint32_t> expected = {waitWord(9, read9, 1)};
        if (app == 53) {
            const uint64_t pair = fences().counters[R_CSP_SP_ZL1_SLICE_WBU_MXU];
            // For this application a new type 10 fence is issued, one above the recorded value.
            // The wait then names the new value, which covers the older read as well.
            EXPECT_EQ(pair, read10 + 1);
            for (uint32_t word : {0x64601c00u, 0x0000000bu, fenceWords(10, pair)[0],
                                  fenceWords(10, pair)[1], waitWord(10, pair, 1)})
                expected.push_back(word);
        } else {
            expected.push_back(waitWord(10, read10, 1));
        }
        EXPECT_EQ(words, expected) << "application " << app;
        EXPECT_EQ(resource.readMasks[CSP_IA], 0u);
        EXPECT_EQ(resource.readMasks[CSP_PRE_PARSER], 0x06u) << "other stations keep theirs";
    }
}

TEST_F(SyncTest, EarlyRevisionsShareTheParsersStationId)
{
    struct Case {
        uint8_t revision;
        std::vector<uint32_t> ids;
    };
    // The list index is the station and the entry its id. On revisions 0 and 1 stations 1 to 4 all
    // get id 1, while revision 4 tells most of them apart.
    const Case cases[] = {{4, {0, 3, 4, 3, 1, 5}}, {0, {0, 1, 1, 1, 1, 5}}, {1, {0, 1, 1, 1, 1, 5}}};
    for (const Case &c : cases) {
        useRevision(c.revision);
        std::vector<uint32_t> ids;
        for (uint32_t station = 0; station < 6; ++station)
            ids.push_back(hwmGetWaitStation_exc(server(), station));
        EXPECT_EQ(ids, c.ids) << "revision " << int{c.revision};
    }
}

TEST_F(SyncTest, DrawNotificationsFlushAndSubmitEveryNthDraw)
{
    server()->options.KQGDW_PerDrawNumber = 3;
    server()->options.KQGDW_FlushPipePerDraw = 1;
    server()->options.KQGDW_KickOffPerDraw = 1;
    std::vector<uint32_t> submittedAt;
    for (uint32_t draw = 1; draw <= 9; ++draw) {
        // Puts one word in the buffer for each draw, so that there is something to submit.
        emit(1);
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(hwmNotify_exc(server(), HWM_NOTIFY_DRAW_DONE), 0);
        // The submission count is compared around each notification, which ties a submission to
        // the exact draw that caused it.
        if (kqg_emu_submission_count() > before) {
            submittedAt.push_back(draw);
            const std::vector<uint32_t> words = submittedWords(kqg_emu_submission_count() - 1);
            EXPECT_EQ(words.size(), 4u + 3 + 33 + 1) << "three draws and a pipe flush";
        }
    }
    EXPECT_EQ(submittedAt, (std::vector<uint32_t>{3, 6, 9}));
    EXPECT_EQ(fences().drawCounter, 9u);
    // A number cast to the enumeration is accepted too and returns 0 rather than an error.
    EXPECT_EQ(hwmNotify_exc(server(), static_cast<HWM_NOTIFY_TYPE_EXC>(7)), 0);
}

TEST_F(SyncTest, ABufferBoundarySnapshotsCountersAndTheUnboundRanges)
{
    // After the notification the snapshot for type 4 is 12, so a wait for a value up to 12 would
    // no longer be emitted.
    fences().counters[4] = 12;
    server()->rangeUnboundMask = 0x50;
    EXPECT_EQ(hwmNotify_exc(server(), HWM_NOTIFY_BUFFER_BOUNDARY), 0);
    EXPECT_EQ(fences().snapshot[4], 12u);
    EXPECT_EQ(server()->rangeUnboundBoundary, 0x50u);
}

}  // namespace
