// The memory ranges: a server's entry in a resource's range table, the reserved ranges a
// blit switches, and the life of acquired ranges (bound, unbound, cleared, taken by a
// request of higher priority, or the request deferred).
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_range_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_state_exc.h"
#include "server_fixture.h"

namespace hwm_range_test {

namespace {

using coretest::Commands;
using coretest::packed;

constexpr uint32_t kNone = RM_FLAGBUF_NO_RANGE;
constexpr uint32_t kFlagBufSize = 0x40000;

// A resource whose flag buffer has a range table: one kernel allocation per group, owned by
// the resource, and one column per owner word.
class RangeResource {
public:
    // Two owners and two groups give two allocations and a table of four entries, all without a
    // range at first. The driver gets pointers into this object's own vectors, so a column it
    // claims or an entry it changes shows up in owner() and entry().
    RangeResource(DUZ2Server_exc *pServer, std::vector<int32_t> owners, uint32_t groups = 1)
        : server_(pServer), owners_(std::move(owners)), groups_(groups),
          allocations_(groups), table_(owners_.size() * groups, kNone)
    {
        for (MM_ALLOCATION_EXC &a : allocations_)
            allocate(a, MM_DRIVERID_VIDEO);
        allocate(flagBuf_.allocation, MM_DRIVERID_FLAG_BUFFER);
        sub_.slices = &slice_;
        sub_.sliceCount = 1;
        resource_.subresourceCount = 1;
        resource_.subresources = &sub_;
        resource_.allocations = allocations_.data();
        resource_.allocationCount = groups;
        resource_.flagBufInfo = &info_;
        info_.flagBuf = &flagBuf_;
        info_.flagBufSize = kFlagBufSize;
        info_.slotCount = static_cast<uint32_t>(owners_.size());
        info_.groupsPerSlot = groups;
        info_.slotServers = owners_.data();
        info_.rangeTable = table_.data();
    }
    // Frees through the server, so the object has to go before it; as a local of a test body it
    // does, since the fixture outlives the body.
    ~RangeResource()
    {
        for (MM_ALLOCATION_EXC &a : allocations_)
            mmFree_exc(server_, &a);
        mmFree_exc(server_, &flagBuf_.allocation);
    }
    RangeResource(const RangeResource &) = delete;
    RangeResource &operator=(const RangeResource &) = delete;

    RM_RESOURCE_EXC *get() { return &resource_; }
    // The table is stored column after column: with two groups, column 1 group 0 is element 1 * 2
    // + 0 = 2.
    uint32_t &entry(uint32_t column, uint32_t group) { return table_[column * groups_ + group]; }
    int32_t owner(uint32_t column) const { return owners_[column]; }
    MM_ALLOCATION_EXC *allocation(uint32_t group) { return &allocations_[group]; }
    RM_FLAGBUF_EXC &flagBuf() { return flagBuf_; }
    RM_SLICEINFO_EXC &slice() { return slice_; }

private:
    void allocate(MM_ALLOCATION_EXC &a, MM_DRIVERID_EXC id)
    {
        MMARG_ALLOC_EXC request{0x10000, 0, MM_POOL_LOCAL, id, nullptr, &a};
        EXPECT_EQ(mmAlloc_exc(server_, &request), 0);
        a.pOwner = &resource_;
    }

    DUZ2Server_exc *server_;
    std::vector<int32_t> owners_;
    uint32_t groups_;
    std::vector<MM_ALLOCATION_EXC> allocations_;
    std::vector<uint32_t> table_;
    RM_RESOURCE_EXC resource_{};
    RM_SUBRESOURCEINFO_EXC sub_{};
    RM_SLICEINFO_EXC slice_{};
    RM_FLAGBUF_EXC flagBuf_{};
    RM_FLAGBUF_INFO info_{};
};

class RangeTest : public coretest::ShaderStateTest {
protected:
    int32_t id() { return static_cast<int32_t>(server()->serverId); }
    HWM_RANGE_EXC &range(uint32_t r) { return server()->ranges[r]; }
    uint32_t bound() { return server()->rangeBoundMask; }
    uint32_t unbound() { return server()->rangeUnboundMask; }

    // Range r bound to a group of `owner` (column 0): group r unless named.
    void hold(RangeResource &owner, uint32_t r, uint32_t priority, uint32_t kind = 0,
              uint32_t group = kNone)
    {
        group = group == kNone ? r : group;
        // Three records describe a bound range and are set together: the range names the
        // allocation and group, the table entry names the range, and the bound mask has its bit.
        range(r) = {owner.allocation(group), group, kind, 0, priority, 0};
        owner.entry(0, group) = r;
        server()->rangeBoundMask |= 1u << r;
    }
    // Range r unbound, left by group r of `owner`.
    void holdUnbound(RangeResource &owner, uint32_t r, uint64_t fence)
    {
        hold(owner, r, 0);
        // The bit moves from one mask to the other, while the table entry keeps naming r. An
        // unbound range can therefore still be taken back by its owner, or be lost to another
        // request.
        server()->rangeBoundMask &= ~(1u << r);
        server()->rangeUnboundMask |= 1u << r;
        range(r).unbindFence = fence;
    }
    // Queues a request in pRangeList, where the acquire and set calls read it; the element is
    // filled in first and linked last. The fixed subKind of 3 is a marker that the deferral check
    // looks for.
    void request(RM_RESOURCE_EXC *r, uint32_t priority, uint32_t kind, bool low)
    {
        UTIL_ARRAYLIST *list = server()->pRangeList;
        const uint32_t index = utlArrayListNew(list);
        auto *q = static_cast<HWM_RANGE_REQUEST_EXC *>(utlArrayListGetAt(list, index));
        q->resource = r;
        q->priority = priority;
        q->kind = kind;
        q->subKind = 3;
        q->lowRange = low ? 1 : 0;
        utlArrayListAdd(list, index, 1);
    }
    // Types of the waits among the words.
    static std::vector<uint32_t> waits(const Commands &c)
    {
        std::vector<uint32_t> types;
        // A wait has 7 in its top four bits and its type in bits 21 to 24: 0x71200000 gives type
        // 9. The types keep the order of emission, so comparing the list also checks that order.
        for (uint32_t w : c.words)
            if (w >> 28 == 7)
                types.push_back((w >> 21) & 0xf);
        return types;
    }
    static uint32_t slot(MM_DRIVERID_EXC id, uint32_t r)
    {
        return static_cast<uint32_t>(SlotBase[id]) + r;
    }
};

// ---------------------------------------------------------------------------------------
// The server's entry

TEST_F(RangeTest, AServerFindsItsColumnClaimsANewOneOrFallsBackOnColumnZero)
{
    struct Case {
        const char *name;
        std::vector<int32_t> owners;  // -3 stands for this server
        int column;                   // -1: no entry
        std::vector<int32_t> after;
    };
    const int32_t self = -3;
    // A column already held wins even behind a never-used one. Otherwise the first never-used
    // column is claimed, passing over freed ones: {free, new, new} gives column 1. If all are
    // freed, column 0 serves unclaimed; if another server holds one and none is new, there is no
    // entry.
    const Case cases[] = {
        {"ItsOwnColumn", {RM_FLAGBUF_SLOT_NEW, self}, 1, {RM_FLAGBUF_SLOT_NEW, self}},
        {"EveryColumnFreedByUnshare", {RM_FLAGBUF_SLOT_FREE, RM_FLAGBUF_SLOT_FREE}, 0,
         {RM_FLAGBUF_SLOT_FREE, RM_FLAGBUF_SLOT_FREE}},
        {"FirstColumnNeverUsed", {RM_FLAGBUF_SLOT_FREE, RM_FLAGBUF_SLOT_NEW, RM_FLAGBUF_SLOT_NEW},
         1, {RM_FLAGBUF_SLOT_FREE, self, RM_FLAGBUF_SLOT_NEW}},
        {"NoColumnLeft", {777, RM_FLAGBUF_SLOT_FREE}, -1, {777, RM_FLAGBUF_SLOT_FREE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> owners = c.owners;
        for (int32_t &o : owners)
            o = o == self ? id() : o;
        RangeResource r(server(), owners, 2);
        for (uint32_t k = 0; k < owners.size(); ++k)
            r.entry(k, 0) = r.entry(k, 1) = 5;  // left over from an earlier owner
        uint32_t *entry = hwmiRangeEntry(server(), r.get(), 1);
        if (c.column < 0) {
            EXPECT_EQ(entry, nullptr);
        } else {
            EXPECT_EQ(entry, &r.entry(static_cast<uint32_t>(c.column), 1));
        }
        for (uint32_t k = 0; k < owners.size(); ++k) {
            EXPECT_EQ(r.owner(k), c.after[k] == self ? id() : c.after[k]) << k;
            // The lookup is for group 1, but a claim also resets group 0, so no stale 5 from the
            // earlier owner survives there; columns that were not claimed keep theirs.
            const bool claimed = c.owners[k] == RM_FLAGBUF_SLOT_NEW && c.after[k] == self;
            EXPECT_EQ(r.entry(k, 0), claimed ? kNone : 5u) << k;
        }
        EXPECT_EQ(hwmiRangeEntry(server(), r.get(), 2), nullptr) << "beyond the groups";
    }
    EXPECT_EQ(hwmiRangeEntry(server(), nullptr, 0), nullptr);
}

TEST_F(RangeTest, KindsOfOneClassRebindOnlyForAUseOfTheSameOrAHigherLevel)
{
    struct Case {
        uint32_t wanted, bound, update;
    };
    // The direction matters: 2 wanted over 6 is the one pair here that needs no rebind, whereas 6
    // over 2 does. Equal kinds, 6 over 6, rebind too.
    const Case cases[] = {{10, 6, 1}, {6, 10, 1}, {2, 6, 0}, {6, 2, 1}, {29, 12, 1},
                          {6, 6, 1},  {3, 10, 1}, {3, 4, 1}, {19, 24, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(hwmiNeedUpdateRangeInfo_exc(server(), c.wanted, c.bound), c.update)
            << c.wanted << " over " << c.bound;
}

// ---------------------------------------------------------------------------------------
// Reserved ranges

TEST_F(RangeTest, BindingAReservedRangeProgramsItAndPutsTheResourcesOwnRangeAside)
{
    RangeResource r(server(), {id()});
    hold(r, 9, 1, 34, 0);
    RM_FLAGBUF_EXC &flagBuf = r.flagBuf();
    // Distinct digits show which template bits survive. The low byte 0x34 of the slice format
    // replaces bits 4 to 11 of 0x9abcdef3, which becomes 0x9abcd34f with its low bits changed too.
    // Of 0x5678, 0x4321 and 0xa9 only 0x1678, 0x0321 and 0x09 remain, in the words that the
    // address patches apply to.
    flagBuf.rangeTemplates[0] = 0x123456789abcdef3;
    flagBuf.rangeTemplates[1] = 0x0fedcba987654321;
    r.get()->flags.bytes[0] |= RM_FLAG0_MULTISAMPLED;
    r.slice().sliceFormat = 0x1234;
    const uint64_t value = 0x1111222233334444;
    const HWM_RESERVED_RANGE_EXC bind{1, r.get(), 0, 7, 1, 2, &value, 10, 12};

    const Commands c =
        emitted([&](uint32_t **p) { hwmSwitchReservedRange_exc(server(), &bind, p); });
    // Registers of range r start at 0x6400 + 16 * r, so 0x6490 belongs to range 9 and 0x6470 to
    // range 7. The positions found prove the order: range 9 goes off before range 7 is programmed.
    const long disable = c.find({0x31006490, 0, 1});
    const long program = c.find({0x30036470, 0x9abcd34f, 0x1678, 0x0321, 0x09});
    const long valueAt = c.find({0x30016638, 0x33334444, 0x11112222});
    ASSERT_GE(disable, 0) << "the resource's own range 9 steps aside";
    ASSERT_GT(program, disable);
    // The program packet is a header and four words, so the value follows it directly, low half
    // first.
    EXPECT_EQ(valueAt, program + 5);
    EXPECT_EQ(waits(c), (std::vector<uint32_t>{7, 0})) << "on range 9's use, then the pair";
    struct Address {
        uint32_t word;
        MM_DRIVERID_EXC id;
        const MM_ALLOCATION_EXC *allocation;
        uint32_t offset;
    };
    for (const Address &a : {Address{2, 49, r.allocation(0), 0},
                             Address{3, 50, r.allocation(0), kFlagBufSize + 0x3fff},
                             Address{4, 48, &flagBuf.allocation, 0}}) {
        const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(program) + a.word);
        ASSERT_NE(patch, nullptr) << a.word;
        EXPECT_EQ(patch->slot & 0xffffff, slot(a.id, 7));
        EXPECT_EQ(c.handleOf(*patch), kernelHandle(*a.allocation));
        EXPECT_EQ(patch->offset, a.offset);
    }
    EXPECT_EQ(range(7).kind, 10u);
    EXPECT_EQ(range(7).subKind, 12u);
    EXPECT_EQ(r.entry(0, 0), 9u) << "the entry keeps the resource's own range";

    // Releasing takes the same description with only `bind` cleared. The entry still names range
    // 9, which tells the driver what to turn back on once range 7 is off.
    HWM_RESERVED_RANGE_EXC release = bind;
    release.bind = 0;
    const Commands d =
        emitted([&](uint32_t **p) { hwmSwitchReservedRange_exc(server(), &release, p); });
    const long closed = d.find({0x31006470, 0, 1});
    ASSERT_GE(closed, 0);
    EXPECT_GT(d.find({0x31006490, 1, 1}), closed) << "range 9 back on";
    EXPECT_EQ(waits(d), (std::vector<uint32_t>{7, 0})) << "on the blit's use, then the pair";
    // Three patches sit on the disable packet, as many as the addresses the bind had set, and each
    // carries allocation index 0 to empty its slot.
    size_t freed = 0;
    for (const kqg_emu_patch_entry &p : d.patches) {
        if (p.location != static_cast<uint32_t>(closed))
            continue;
        EXPECT_EQ(p.allocation_index, 0u) << "a slot without allocation";
        ++freed;
    }
    EXPECT_EQ(freed, 3u);
}

TEST_F(RangeTest, OnlyRangesBelowEightTakeAValue)
{
    RangeResource r(server(), {id()});
    const uint64_t value = 5;
    // The value registers start at 0x6600 + 8 * d: range 7 writes 0x6638, while for range 8 that
    // packet must be missing although the range itself is programmed.
    for (uint32_t d : {7u, 8u}) {
        const HWM_RESERVED_RANGE_EXC bind{1, r.get(), 0, d, 0, 0, &value, 6, 0};
        const Commands c =
            emitted([&](uint32_t **p) { hwmSwitchReservedRange_exc(server(), &bind, p); });
        EXPECT_EQ(c.find({0x30016600 + 8 * d, 5, 0}) >= 0, d < 8) << d;
        EXPECT_GE(c.find({0x30036400 + 16 * d}), 0);
    }
}

// ---------------------------------------------------------------------------------------
// Acquired ranges

struct AcquireCase {
    const char *name;
    // Selects the allowed set: the cases show ranges 0 to 6 for a low request, and 8 as the first
    // pick for a high one.
    bool low;
    uint32_t priority;
    uint32_t kind;
    std::vector<std::pair<uint32_t, uint32_t>> bound;    // others' ranges: range, priority
    std::vector<std::pair<uint32_t, uint64_t>> unbound;  // others' ranges: range, fence
    uint32_t held;       // the requester's range, kNone for none
    bool heldBound;
    uint32_t heldKind;
    uint32_t entryAfter;  // kNone: deferred
    uint32_t kindAfter;
    std::vector<uint32_t> waits;
};

// The position in the list is the range number. Seven priorities fill the low set: with them
// bound, a request that beats none is deferred even though range 7 is free.
std::vector<std::pair<uint32_t, uint32_t>> lowRangesAt(std::vector<uint32_t> priorities)
{
    std::vector<std::pair<uint32_t, uint32_t>> bound;
    for (uint32_t r = 0; r < priorities.size(); ++r)
        bound.emplace_back(r, priorities[r]);
    return bound;
}

// The requester's own range is preferred to a free one if the request allows it, as 12 is to 8.
// Among unbound ranges the smallest fence wins: {2, 9}, {5, 4} picks range 5. Among bound ones the
// lowest priority gives way: 5, 5, 2, 5, 1, 1, 5 against a request at 3 picks range 4, the first
// of the two at 1. An equal priority is not enough. Waits appear only when another's unbound range
// is reused or the requester's own is cleared.
const AcquireCase kAcquireCases[] = {
    {"FreeLowRange", true, 3, 0, {}, {}, kNone, false, 0, 0, 0, {}},
    {"FreeHighRange", false, 3, 0, {}, {}, kNone, false, 0, 8, 0, {}},
    {"LowestFreeRange", true, 3, 0, {{0, 9}, {1, 9}, {3, 9}}, {}, kNone, false, 0, 2, 0, {}},
    {"OldestUnbound", true, 3, 0, lowRangesAt({9, 9, 9, 9, 9, 9, 9}), {{2, 9}, {5, 4}},
     kNone, false, 0, 5, 0, {9}},
    {"UnboundTieTakesTheLowerIndex", true, 3, 0, lowRangesAt({9, 9, 9, 9, 9, 9, 9}),
     {{5, 4}, {3, 4}}, kNone, false, 0, 3, 0, {9}},
    {"LowestPriorityBelowTheRequestsGivesWay", true, 3, 0, lowRangesAt({5, 5, 2, 5, 1, 1, 5}),
     {}, kNone, false, 0, 4, 0, {}},
    {"EqualPriorityDefers", true, 3, 0, lowRangesAt({3, 3, 3, 3, 3, 3, 3}), {}, kNone, false,
     0, kNone, 0, {}},
    {"HigherPriorityDefers", true, 3, 0, lowRangesAt({9, 4, 9, 9, 9, 9, 9}), {}, kNone, false,
     0, kNone, 0, {}},
    {"ItsBoundRangeKeptForAHigherLevel", false, 3, 6, {}, {}, 10, true, 2, 10, 6, {}},
    {"ItsBoundRangeUntouchedForALowerLevel", false, 3, 2, {}, {}, 10, true, 6, 10, 6, {}},
    {"ItsUnboundRangeTakenBack", false, 3, 0, {}, {}, 12, false, 0, 12, 0, {}},
    {"ItsRangeOutsideTheAllowedSetCleared", false, 3, 0, {}, {}, 3, true, 0, 8, 0, {9, 0}},
};

class AcquireTest : public RangeTest, public ::testing::WithParamInterface<AcquireCase> {};

TEST_P(AcquireTest, BindsAFreeOrUnboundRangeOrOneOfLowerPriorityElseDefers)
{
    const AcquireCase &c = GetParam();
    RangeResource others(server(), {id()}, 27);
    RangeResource mine(server(), {id()});
    // Bound ranges go first because some cases name a range in both lists: range 2 is bound at
    // priority 9 and then moved to the unbound mask. The other way round its bit would end up in
    // both masks.
    for (const auto &[r, priority] : c.bound)
        hold(others, r, priority);
    for (const auto &[r, fence] : c.unbound)
        holdUnbound(others, r, fence);
    if (c.held != kNone) {
        range(c.held) = {mine.allocation(0), 0, c.heldKind, 0, 1, 0};
        mine.entry(0, 0) = c.held;
        (c.heldBound ? server()->rangeBoundMask : server()->rangeUnboundMask) |= 1u << c.held;
    }
    const uint32_t boundBefore = bound();
    const uint32_t unboundBefore = unbound();
    request(mine.get(), c.priority, c.kind, c.low);

    uint32_t taken = 0;
    const Commands words =
        emitted([&](uint32_t **p) { taken = hwmAcquireRanges_exc(server(), p); });
    // A deferred request counts as well; what differs is that it goes from pRangeList to
    // pRangeList2, keeping its resource, kind and subKind.
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(waits(words), c.waits);
    EXPECT_EQ(mine.entry(0, 0), c.entryAfter);
    const bool deferred = c.entryAfter == kNone;
    EXPECT_EQ(utlArrayListGetCount(server()->pRangeList), deferred ? 0u : 1u);
    EXPECT_EQ(utlArrayListGetCount(server()->pRangeList2), deferred ? 1u : 0u);
    if (deferred) {
        const auto *d = static_cast<HWM_DEFERRED_RANGE_EXC *>(
            utlArrayListGetAt(server()->pRangeList2, utlArrayListGetHead(server()->pRangeList2)));
        EXPECT_EQ(d->resource, mine.get());
        EXPECT_EQ(d->kind, c.kind);
        EXPECT_EQ(d->subKind, 3u);
        EXPECT_EQ(bound(), boundBefore);
        EXPECT_EQ(unbound(), unboundBefore);
        return;
    }
    const uint32_t r = c.entryAfter;
    EXPECT_TRUE(bound() & (1u << r));
    EXPECT_FALSE(unbound() & (1u << r));
    EXPECT_EQ(range(r).allocation, mine.allocation(0));
    EXPECT_EQ(range(r).kind, c.kindAfter);
    if (r < 7 && r != c.held) {
        EXPECT_EQ(others.entry(0, r), kNone) << "the previous owner lost it";
    }
    // No range besides r may have gained a bound bit; losing one is allowed, as when range 3 is
    // cleared in favour of 8.
    EXPECT_EQ(bound() & ~(1u << r) & ~boundBefore, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcquireTest, ::testing::ValuesIn(kAcquireCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RangeTest, AnUnboundRangeIsClearedWhenItStaysUnboundOverACommandBuffer)
{
    RangeResource r(server(), {id()}, 2);
    hold(r, 8, 1, 0, 0);
    hold(r, 9, 1, 0, 1);
    server()->fences.drawReadFences[0] = 77;
    hwmUnboundRange_exc(server(), r.get(), 0);
    hwmUnboundRange_exc(server(), r.get(), 1);
    EXPECT_EQ(bound() & 0x300, 0u);
    EXPECT_EQ(unbound() & 0x300, 0x300u);
    EXPECT_EQ(packed(range(8).unbindFence), 77u);
    // Flushing a command buffer is the boundary: it copies the unbound mask, 0x300 for ranges 8
    // and 9, to rangeUnboundBoundary.
    openBuffer();
    cmFlush(service_.get(), 0);
    EXPECT_EQ(server()->rangeUnboundBoundary & 0x300, 0x300u) << "copied at the boundary";
    // Range 9 is taken back before the next boundary.
    server()->rangeUnboundMask &= ~(1u << 9);
    server()->rangeBoundMask |= 1u << 9;
    // Clears what is in both masks: 0x300 at the boundary and 0x100 now leave range 8, so range 9
    // stays bound and keeps its entry.
    const Commands c = emitted([&](uint32_t **p) { hwmRemoveUnuseRanges_exc(server(), p); });
    EXPECT_GE(c.find({0x31006480, 0, 1}), 0);
    EXPECT_EQ(c.find({0x31006490, 0, 1}), -1);
    EXPECT_EQ(r.entry(0, 0), kNone);
    EXPECT_EQ(r.entry(0, 1), 9u);
    EXPECT_EQ(unbound() & 0x300, 0u);
    EXPECT_EQ(bound() & 0x300, 0x200u);
    EXPECT_EQ(server()->rangeUnboundBoundary, 0u);
}

TEST_F(RangeTest, ClearingWaitsOnTheRangesUseWhenAskedAndFreesIt)
{
    struct Case {
        uint32_t kind, subKind, wait;
        std::vector<uint32_t> waits;
        bool cacheFlush;
    };
    // The kind picks the wait: 10 gives type 7 with subKind 12 but type 6 with 9, 34 gives 7, 6
    // gives 10 and 5 gives 9. The closing 0 comes in every case, so the last one, which asks for
    // no wait, has it alone.
    const Case cases[] = {{10, 12, 1, {7, 0}, true}, {10, 9, 1, {6, 0}, true},
                          {34, 0, 1, {7, 0}, false}, {6, 0, 1, {10, 0}, false},
                          {5, 0, 1, {9, 0}, false},  {10, 12, 0, {0}, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind * 100 + c.subKind);
        RangeResource r(server(), {id()});
        hold(r, 0, 1, c.kind);
        range(0).subKind = c.subKind;
        const Commands words =
            emitted([&](uint32_t **p) { hwmClearRange_exc(server(), r.get(), 0, c.wait, p); });
        EXPECT_EQ(waits(words), c.waits);
        EXPECT_EQ(words.words.front() != 0x31006400, c.cacheFlush || c.wait)
            << "only a wait comes before the disable";
        EXPECT_GE(words.find({0x31006400, 0, 1}), 0);
        EXPECT_EQ(r.entry(0, 0), kNone);
        EXPECT_EQ(bound() & 1, 0u);
    }
}

TEST_F(RangeTest, SettingRangesProgramsTheRangeOfEveryRequestThatHasOne)
{
    RangeResource bound8(server(), {id()});
    RangeResource none(server(), {id()});
    bound8.entry(0, 0) = 8;
    request(bound8.get(), 1, 0, false);
    request(none.get(), 1, 0, false);
    uint32_t count = 0;
    const Commands c = emitted([&](uint32_t **p) { count = hwmSetRanges_exc(server(), p); });
    // Both requests are counted, though only the one with range 8 produces a packet, at 0x6400 +
    // 16 * 8 = 0x6480.
    EXPECT_EQ(count, 2u);
    EXPECT_GE(c.find({0x30036480}), 0);
    EXPECT_EQ(c.count(0x30036400), 0u);
}

TEST_F(RangeTest, ProgrammingAllRangesReemitsTheAddressesOfTheirSlotsWhenForced)
{
    RangeResource r(server(), {id()});
    const auto slots = static_cast<size_t>(SlotBase[MM_DRIVERID_COUNT - 1]) + 1;
    std::vector<DUZ2_AllocationState> states(slots);
    states[slot(49, 8)] = {mmSvcAllocation(r.allocation(0)), 0x100, 0};
    states[slot(48, 8)] = {mmSvcAllocation(&r.flagBuf().allocation), 0, 0};
    openBuffer();
    DUZ2_AllocationStateTable table{states.data(), static_cast<uint32_t>(states.size()), 0, 0};
    DUZ2_AllocationStateTable *own = current().pAllocationStateTable;
    // A table of the test's own takes the place of the buffer's, and must be taken out again
    // before `states` goes out of scope.
    current().pAllocationStateTable = &table;
    const Commands unforced =
        emitted([&](uint32_t **p) { hwmProgramAllRanges_exc(server(), 0, p); });
    EXPECT_TRUE(unforced.words.empty());
    const Commands c = emitted([&](uint32_t **p) { hwmProgramAllRanges_exc(server(), 1, p); });
    current().pAllocationStateTable = own;
    const long start = c.find({0x30006484});  // block 25, register 1 + 4 x 8
    ASSERT_GE(start, 0);
    // Each address goes out as a header and one word, so the next header is two words on. Register
    // 2, 0x6488, is left out because its slot, for id 50, has no allocation in the table.
    EXPECT_EQ(c.words[static_cast<size_t>(start) + 2], 0x3000648cu) << "register 3 + 4 x 8";
    const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(start) + 1);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->offset, 0x100u);
    EXPECT_EQ(waits(c), (std::vector<uint32_t>{0})) << "a pair after what was written";
}

TEST_F(RangeTest, TheCacheFlushTakesItsOwnSpaceWithoutACursor)
{
    for (uint32_t pair : {0u, 1u}) {
        openBuffer();
        EXPECT_EQ(hwmFlushMxuCache_exc(server(), pair, nullptr), 0);
        const Commands c = lastSubmission();
        EXPECT_FALSE(c.words.empty());
        // The flush of masks 31 and 16 waits for the slices itself (types 6 and 7).
        std::vector<uint32_t> expected{6, 7};
        if (pair)
            expected.push_back(4);
        EXPECT_EQ(waits(c), expected);
    }
}

}  // namespace

namespace {

// Releasing the ranges of a resource with an allocation per subresource frees every bound
// range in command space of its own, however many there are: with little room left in the
// buffer it takes a fresh one rather than writing past the end.
TEST_F(RangeTest, FreeingManyBoundRangesOfOneResourceFitsItsOwnSpace)
{
    constexpr uint32_t kGroups = 20;
    RangeResource r(server(), {id()}, kGroups);
    std::vector<RM_SUBRESOURCEINFO_EXC> subresources(kGroups);
    r.get()->subresources = subresources.data();
    r.get()->subresourceCount = kGroups;
    // With this flag each subresource has its own group, so releasing the resource has to visit
    // all 20 entries.
    r.get()->flags.bytes[5] |= RM_FLAG5_ALLOCATION_PER_SUBRESOURCE;
    for (uint32_t g = 0; g < kGroups; ++g) {
        hold(r, g, 1, 10);
        range(g).subKind = 12;  // the longest wait: a cache flush and a fence-wait pair
    }
    lastSubmission();
    openBuffer();
    const uint32_t capacity = current().freeDwords;
    // Leaves 400 dwords free, fewer than the worst case of 20 waits needs, which forces the switch
    // to a fresh buffer.
    emit(capacity - 400);
    ASSERT_EQ(rmFreeMxuRange_exc(server(), r.get(), nullptr), 0);
    // Writing past the end would take the unsigned count below zero and wrap it to a value far
    // above the capacity.
    EXPECT_LE(current().freeDwords, capacity) << "nothing written past the buffer's end";
    const Commands c = lastSubmission();
    EXPECT_EQ(c.find({0x1000}), -1) << "a fresh buffer for the worst case of 20 waits";
    for (uint32_t g = 0; g < kGroups; ++g) {
        EXPECT_GE(c.find({0x31006400 + 16 * g, 0, 1}), 0) << g;
        EXPECT_EQ(r.entry(0, g), kNone);
    }
    EXPECT_EQ(bound(), 0u);
}

}  // namespace

}  // namespace hwm_range_test
