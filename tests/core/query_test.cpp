// Queries: their life cycle, the sampling and marker commands, reading results back
// from the blocks the GPU writes (written here by the test), the 32-bit sequence, and
// predicates.
#include <gtest/gtest.h>

#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_query_exc.h"
#include "server_fixture.h"
#include "support/status_codes.h"

namespace {

using kqgtest::kInvalidArgument;

// The tests create queries in the server's query pool, begin and end them, and compare the
// submitted command words and patches. They then play the GPU's part by writing samples, marks and
// marker values into the mapped pool entries before asking for the data. Block() and marker()
// share the private entry(), which turns a chunk and entry index into an address. Queries made
// through create() live in queries_ and are destroyed before the base fixture; since create()
// returns references into that vector, a test reserves room for its queries first.
class QueryTest : public coretest::EngineTest {
protected:
    void TearDown() override
    {
        for (HWM_QUERY_EXC &q : queries_)
            hwmDestroyQuery_exc(server(), &q);
        coretest::EngineTest::TearDown();
    }

    HWM_QUERY_EXC &create(HWM_QUERYTYPE_EXC type, uint32_t flags = 0)
    {
        HWM_QUERY_EXC &q = queries_.emplace_back();
        EXPECT_EQ(hwmCreateQuery_exc(server(), &q, type, flags), 0);
        return q;
    }

    // The block as the GPU writes it.
    uint64_t *block(const HWM_QUERY_EXC &q) { return entry(q.chunk, q.entry); }

    // The marker is one pool entry shared by the queries, and it is read as 32 bits because that
    // is the width of the sequence.
    uint32_t *marker()
    {
        const HWM_QUERY_POOL_EXC &pool = server()->queryPool;
        return reinterpret_cast<uint32_t *>(entry(pool.markerChunk, pool.markerEntry));
    }

    // The byte offset of a pool entry in its chunk allocation.
    uint32_t offsetOf(uint32_t chunk, uint32_t entryIndex)
    {
        MM_ALLOCATION_EXC *allocation = nullptr;
        uint32_t offset = 0;
        hwmAllocPoolGetAt_exc(server(), server()->queryPool.pPool, chunk, entryIndex, &allocation, &offset);
        return offset;
    }

    // The flags also hold bits such as HWM_QUERY_FLAG_REUSED, so the state has to be masked out
    // before it is compared.
    static uint8_t state(const HWM_QUERY_EXC &q) { return q.flags & HWM_QUERY_STATE_MASK; }

    std::vector<HWM_QUERY_EXC> queries_ = std::vector<HWM_QUERY_EXC>();

private:
    uint64_t *entry(uint32_t chunk, uint32_t entryIndex)
    {
        uint32_t *data = nullptr;
        EXPECT_EQ(hwmAllocPoolGetData_exc(server(), server()->queryPool.pPool, chunk, entryIndex, &data), 0);
        return reinterpret_cast<uint64_t *>(data);
    }
};

TEST_F(QueryTest, LifeCycleFromIdleToAvailable)
{
    queries_.reserve(1);
    HWM_QUERY_EXC &q = create(6);
    EXPECT_EQ(state(q), HWM_QUERY_IDLE);
    EXPECT_EQ(q.command, 0x84013c70u);
    uint64_t *w = block(q);
    // A stale value in the block shows that the begin really clears it; an old mark would
    // otherwise pass for a finished sample.
    w[0] = 0x55;  // what a previous use left

    ASSERT_EQ(hwmBeginQuery_exc(server(), &q), 0);
    EXPECT_EQ(state(q), HWM_QUERY_BEGUN);
    EXPECT_EQ(w[0], 0u) << "an idle query starts from a clear block";
    ASSERT_EQ(hwmEndQuery_exc(server(), &q), 0);
    EXPECT_EQ(state(q), HWM_QUERY_ENDED);
    // Begin and end send the same command with a zero address word that a patch fills. Only the
    // patch offset tells them apart: the end sample lies 16 bytes on, behind the 64-bit value and
    // mark of the begin sample.
    EXPECT_EQ(submitted(), (std::vector<uint32_t>{0x84013c70, 0, 0x84013c70, 0}));
    const std::vector<kqg_emu_patch_entry> patches = submittedCommandPatches();
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].slot, static_cast<uint32_t>(SlotBase[69]));
    EXPECT_EQ(patches[0].offset, offsetOf(q.chunk, q.entry));
    EXPECT_EQ(patches[1].offset, offsetOf(q.chunk, q.entry) + 16) << "the end sample follows";

    // A return of 1 means still pending and 0 means the data was read. Words 0 and 2 are the
    // samples and words 1 and 3 their marks, and both marks are needed before the results count.
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 1) << "no sample written yet";
    w[0] = 100;
    w[1] = 1;
    w[2] = 250;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 1) << "the end mark is missing";
    w[3] = 1;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 0);
    EXPECT_EQ(state(q), HWM_QUERY_AVAILABLE);
    EXPECT_EQ(q.result1, 100u);
    EXPECT_EQ(q.result2, 250u);
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 0);
}

TEST_F(QueryTest, EndingTwiceMarksTheQueryAndWaitsForTheMarker)
{
    queries_.reserve(1);
    HWM_QUERY_EXC &q = create(7);
    ASSERT_EQ(hwmBeginQuery_exc(server(), &q), 0);
    ASSERT_EQ(hwmEndQuery_exc(server(), &q), 0);
    // Taking the first submission out here leaves only the second end's words for the comparison
    // below.
    submitted();
    const uint32_t sequence = server()->queryPool.sequence;
    ASSERT_EQ(hwmEndQuery_exc(server(), &q), 0);
    EXPECT_NE(q.flags & HWM_QUERY_FLAG_REUSED, 0);
    EXPECT_EQ(q.endSequence, sequence);
    EXPECT_EQ(server()->queryPool.sequence, sequence + 1);
    // The second end adds a marker command after its sample. It carries the sequence as it stood
    // before the call, which then moves on by one.
    EXPECT_EQ(submitted(), (std::vector<uint32_t>{q.command, 0, 0x6c041c01, 0, sequence, 0}));
    const std::vector<kqg_emu_patch_entry> patches = submittedCommandPatches();
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[1].location, 3u);
    EXPECT_EQ(patches[1].offset, offsetOf(server()->queryPool.markerChunk, server()->queryPool.markerEntry));

    uint64_t *w = block(q);
    // With both marks set, the marker is the only thing left to wait for.
    w[1] = w[3] = 1;
    *marker() = sequence - 1;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 1) << "the marker has not passed";
    *marker() = sequence;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 0);
    EXPECT_EQ(state(q), HWM_QUERY_AVAILABLE);
    EXPECT_EQ(q.flags & HWM_QUERY_FLAG_REUSED, 0);
}

TEST_F(QueryTest, TheSequenceIs32BitsWideAndWraps)
{
    queries_.reserve(1);
    HWM_QUERY_EXC &q = create(7);
    // The first end does not use up a sequence number. The second takes 0xffffffff, and the
    // counter wraps to 0.
    server()->queryPool.sequence = 0xffffffff;
    ASSERT_EQ(hwmEndQuery_exc(server(), &q), 0);
    ASSERT_EQ(hwmEndQuery_exc(server(), &q), 0);
    EXPECT_EQ(q.endSequence, 0xffffffffu);
    EXPECT_EQ(server()->queryPool.sequence, 0u);
    uint64_t *w = block(q);
    w[1] = w[3] = 1;
    struct Case {
        uint64_t end;
        uint32_t marker;
        int pending;
    };
    // The expected values follow the sign of the 32-bit difference between marker and end. For end
    // 0xffffffff, marker 2 is 3 ahead and has passed; 0x7ffffffe is 0x7fffffff ahead and has
    // passed too, while 0x7fffffff is 0x80000000 ahead, which counts as behind.
    const Case cases[] = {
        {0xffffffff, 0xffffffff, 0}, {0xffffffff, 2, 0},          {0xffffffff, 0xfffffffe, 1},
        {0xffffffff, 0x7ffffffe, 0}, {0xffffffff, 0x7fffffff, 1}, {5, 0xfffffff0, 1},
        {5, 4, 1},                   {5, 9, 0},
    };
    for (const Case &c : cases) {
        // A successful read makes the query available and clears the reuse flag, so both are set
        // again for each case.
        q.flags = HWM_QUERY_ENDED | HWM_QUERY_FLAG_REUSED;
        q.endSequence = c.end;
        *marker() = c.marker;
        EXPECT_EQ(hwmQueryGetData_exc(server(), &q), c.pending) << "end " << c.end << ", marker " << c.marker;
    }
}

TEST_F(QueryTest, PerSliceSumsWaitOnlyForEnabledSlices)
{
    server()->pHWCaps->words[HWCAPS_SLICE_COUNT] = 2;
    queries_.reserve(1);
    HWM_QUERY_EXC &q = create(10);
    EXPECT_EQ(q.command, 0x84017410u);
    ASSERT_EQ(hwmBeginQuery_exc(server(), &q), 0);
    EXPECT_EQ(server()->queryPool.activeQueries[3], 1u);
    ASSERT_EQ(hwmEndQuery_exc(server(), &q), 0);
    EXPECT_EQ(server()->queryPool.activeQueries[3], 0u);
    submitted();
    // Each slice has a value and a mark, 16 bytes, so the begin samples of two slices fill 32
    // bytes and the end samples start there.
    EXPECT_EQ(submittedCommandPatches()[1].offset, offsetOf(q.chunk, q.entry) + 32) << "two slices";
    uint64_t *w = block(q);
    w[0] = 10, w[1] = 1;  // slice 0 begins
    w[2] = 20;            // slice 1 wrote no marks
    w[4] = 15, w[5] = 1;  // slice 0 ends
    w[6] = 40;
    // Mask 3 waits for slice 1, whose marks are missing; mask 1 does not. The sums still take in
    // both slices: 10 + 20 = 30 and 15 + 40 = 55.
    server()->options.KQGDW_SliceEnableMask = 3;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 1);
    server()->options.KQGDW_SliceEnableMask = 1;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 0);
    EXPECT_EQ(q.result1, 30u) << "disabled slices still count";
    EXPECT_EQ(q.result2, 55u);
    server()->pHWCaps->words[HWCAPS_SLICE_COUNT] = 1;
}

TEST_F(QueryTest, EventQueriesCompareTheSignalledSequence)
{
    queries_.reserve(3);
    HWM_QUERY_EXC &q = create(0);
    EXPECT_EQ(q.command, 0x6c041c01u);
    EXPECT_EQ(create(0, HWM_QUERY_FLAG_UNIT).command, 0x6c041001u);
    EXPECT_EQ(create(2).command, 0x6c141c01u);
    ASSERT_EQ(hwmBeginQuery_exc(server(), &q), 0);
    const uint32_t sequence = server()->queryPool.sequence;
    ASSERT_EQ(hwmEndQuery_exc(server(), &q), 0);
    EXPECT_EQ(q.target, sequence);
    EXPECT_EQ(submitted(), (std::vector<uint32_t>{0x6c041c01, 0, 0xd2701000, 0xd2700000, 0x6c041c01, 0,
                                                  sequence, 0}));
    uint64_t *w = block(q);
    // An event query that has not been signalled is not reported as pending: the call returns 0
    // with result2 at 0 and the query stays ended, so it can be asked again.
    w[2] = sequence - 1;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 0);
    EXPECT_EQ(q.result2, 0u);
    EXPECT_EQ(state(q), HWM_QUERY_ENDED);
    w[2] = sequence;
    EXPECT_EQ(hwmQueryGetData_exc(server(), &q), 0);
    EXPECT_EQ(q.result2, 1u) << "the signalled value equals the target";
    EXPECT_EQ(state(q), HWM_QUERY_AVAILABLE);
}

TEST_F(QueryTest, PredicatesFenceUnlessCreatedForIt)
{
    queries_.reserve(2);
    HWM_QUERY_EXC &plain = create(6);
    HWM_QUERY_EXC &own = create(4, HWM_QUERY_FLAG_PREDICATE);
    EXPECT_EQ(hwmSetPredicate_exc(server(), &plain, 0), 1);
    // Read after the first call, because the expected words carry the value that call left in the
    // counter. The query created for predicates adds only its two commands, without a fence.
    const uint32_t value = static_cast<uint32_t>(server()->fences.counters[5]);
    EXPECT_EQ(hwmSetPredicate_exc(server(), &own, 1), 1);
    EXPECT_EQ(submitted(), (std::vector<uint32_t>{0x64442400, 5 | value << 5, 0x70a00000 | value << 5,
                                                  0x4500003d, 0, 0x4600001c, 0}));
    const std::vector<kqg_emu_patch_entry> patches = submittedCommandPatches();
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[1].offset, offsetOf(own.chunk, own.entry));
}

TEST_F(QueryTest, TypesBeyondTheTableAreRefused)
{
    // This query stays out of queries_, so the teardown does not try to destroy something that was
    // never created.
    HWM_QUERY_EXC q{};
    EXPECT_EQ(hwmCreateQuery_exc(server(), &q, HWM_QUERY_TYPE_COUNT, 0), kInvalidArgument);
    EXPECT_EQ(hwmCreateQuery_exc(server(), nullptr, 0, 0), kInvalidArgument);
}

}  // namespace
