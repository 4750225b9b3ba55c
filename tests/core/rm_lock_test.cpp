// The processor's locks of resources: nested locks sharing one mapping, the last unlock
// unmapping, the mappings dynamic buffers keep, discards, positions inside the
// subresource, locks through the resolve resource and the shadow, and locks the kernel
// refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "core/rm_lock_exc.h"
#include "rm_resource_fixture.h"
#include "support/record_fields.h"
#include "support/status_codes.h"

namespace {

using coretest::kernelAllocation;
using coretest::packed;
using coretest::ResourceFlag;
using coretest::ResourceRecord;
using coretest::ResourceRequest;
using coretest::ResourceTest;
using namespace coretest::resource_flags;

using kqgtest::kInvalidArgument;
// The literal does not fit an int and is unsigned, so the cast makes it comparable with the signed
// status that rmLock_exc returns. A refused lock gives this value when the counts or the mapping
// forbid it, before the kernel has a say.
constexpr int kFailure = static_cast<int>(0x80000008);
// The first number is the index into flags.bytes that the FLAG8 bits belong to, the same byte in
// which the rename test looks for RM_FLAG8_REBIND.
constexpr ResourceFlag kDynamic{8, RM_FLAG8_DYNAMIC};
constexpr ResourceFlag kIndexBuffer{4, RM_FLAG4_INDEX_BUFFER};

// Bits of the kernel lock request (escape 8, flags at +48).
constexpr uint32_t kRequestReadOnly = 1u << 0;
constexpr uint32_t kRequestNoWait = 1u << 2;
constexpr uint32_t kRequestCpu = 1u << 4;
// Two bits, 0x60 together. The tests compare whole request words, so a direct processor lock must
// show exactly 0x10 | 0x60 = 0x70, and a stray or lacking bit fails the comparison.
constexpr uint32_t kRequestDirect = 3u << 5;
constexpr uint32_t kRequestDiscard = 1u << 7;
// Expected only when no pending command uses the allocation. The cases that call reference()
// before locking therefore leave it out of the word they expect.
constexpr uint32_t kRequestUnreferenced = 1u << 8;

// One row of 4096 bytes, so valid byte offsets run from 0 to 4095. It is not dynamic, hence its
// last unlock must release the mapping.
const ResourceRequest kBuffer{.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                              .width = 4096, .height = 1, .flags = {kVertexBuffer}};
// Differs from kBuffer only in the dynamic flag, so any difference in kept mappings or discards
// between the two comes from that flag.
const ResourceRequest kDynamicBuffer{.format = HW_FORMAT_RAW_BUFFER,
                                     .dimension = RM_DIMENSION_BUFFER, .width = 4096,
                                     .height = 1, .flags = {kVertexBuffer, kDynamic}};

// Wraps the lock and unlock entry points and reads the emulated kernel's log of escapes to see
// what reached it. The log runs on across calls, so a test notes kqg_emu_escape_count() first and
// counts from there. Each call of lock() overwrites locked_, so check it before locking again.
class LockTest : public ResourceTest {
protected:
    // Locks subresource `sub`; the address in *address (null after a failure).
    int lock(RM_RESOURCE_EXC *r, uint32_t flags, void **address, const DUZ2_BOX *area = nullptr,
             uint32_t sub = 0)
    {
        *address = nullptr;
        // The argument block is read back after the call because a lock may be redirected:
        // arg.resource then names the resource that was really locked, which the multisample test
        // compares with the resolve resource.
        RMARG_LOCK_EXC arg{r, sub, flags, area, address, &pitch_, &slicePitch_};
        const int status = rmLock_exc(server(), &arg);
        locked_ = arg.resource;
        return status;
    }
    // Takes the resource the caller locked, not locked_. A redirected lock is released through the
    // same resource it was asked for, and the processor finds the redirection again by itself.
    int unlock(RM_RESOURCE_EXC *r, uint32_t flags = 0, uint32_t sub = 0)
    {
        // The status is passed on, since an unlock can fail too: writing a shadow back may need
        // kernel locks that are refused.
        RMARG_UNLOCK_EXC arg{r, sub, flags};
        return rmUnlock_exc(server(), &arg);
    }
    // Locks and unlocks of the kernel since `from`.
    static size_t kernelLocks(size_t from) { return kqgtest::escapesOf(8, from).size(); }
    static size_t kernelUnlocks(size_t from) { return kqgtest::escapesOf(9, from).size(); }
    // The request flags of the last kernel lock.
    static uint32_t lastRequest()
    {
        // EXPECT is used because a fatal assertion cannot stand in a function that returns a
        // value. The check for an empty log then keeps back() from being called on an empty
        // vector, and the 0 matches no request a test expects.
        const std::vector<kqg_emu_escape> locks = kqgtest::escapesOf(8);
        EXPECT_FALSE(locks.empty());
        return locks.empty() ? 0 : kqgtest::get32(locks.back().command, 48);
    }
    // Brings the dirty field down to bit 0 so it can be compared as a small number: 2 after a lock
    // that may write, 0 when nothing was marked.
    static uint16_t dirtyStatus(const RM_RESOURCE_EXC *r, uint32_t sub = 0)
    {
        return (r->subresources[sub].flags & RM_SUB_DIRTY) >> RM_SUB_DIRTY_SHIFT;
    }

    // lock() does not clear the two pitches beforehand, so they mean something only after a lock
    // that succeeded.
    uint32_t pitch_ = 0;
    uint32_t slicePitch_ = 0;
    // Not owned; it points at a resource that a ResourceRecord keeps alive.
    RM_RESOURCE_EXC *locked_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Nesting and mappings

TEST_F(LockTest, NestedLocksShareOneMappingAndTheLastUnlockUnmaps)
{
    ResourceRecord record(server(), kBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // Counted after create(), so that escapes made while creating the resource do not enter the
    // sums below.
    const size_t escapes = kqg_emu_escape_count();
    void *first = nullptr;
    ASSERT_EQ(lock(r, 0, &first), 0);
    // The emulator exposes the memory behind an allocation, so equal pointers prove that the lock
    // added no offset for subresource 0.
    EXPECT_EQ(first, kernelAllocation(r->allocations[0]).memory);
    EXPECT_EQ(pitch_, r->subresources[0].pitch);
    EXPECT_EQ(slicePitch_, r->subresources[0].sliceSize);
    EXPECT_EQ(lastRequest(), kRequestCpu);
    // Writes bytes 0 to 15. Byte 15 is read again at the end, through the emulator and after the
    // unmapping, to show that the data went into the allocation itself.
    std::memset(first, 0x5a, 16);

    void *second = nullptr;
    ASSERT_EQ(lock(r, 0, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(kernelLocks(escapes), 1u) << "a nested lock only counts";
    // The allocation's count decides when to unmap, while the kernel still holds a single lock.
    // The resource has a count of its own, which is checked next.
    EXPECT_EQ(r->allocations[0].lockCount, 2);
    EXPECT_EQ(r->lockCount, 2u);
    EXPECT_EQ(dirtyStatus(r), 2u) << "the first lock marks what the processor writes";

    EXPECT_EQ(unlock(r), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 0u);
    // The count fell from 2 to 1, so the first caller's address must still be backed by a mapping.
    EXPECT_EQ(kernelAllocation(r->allocations[0]).locks, 1u);
    EXPECT_EQ(unlock(r), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 1u) << "the last unlock unmaps";
    EXPECT_EQ(kernelAllocation(r->allocations[0]).locks, 0u);
    EXPECT_EQ(packed(r->allocations[0].cpuMapping), 0u);
    EXPECT_EQ(r->allocations[0].lockCount, 0);
    // The count must stay at 0 here. Stepping below it would wrap an 8-bit count to 255 and keep
    // the next real lock from ever being the last.
    EXPECT_EQ(unlock(r), 0) << "an unlock without a lock does nothing";
    EXPECT_EQ(kernelUnlocks(escapes), 1u);
    EXPECT_EQ(static_cast<unsigned char *>(kernelAllocation(r->allocations[0]).memory)[15], 0x5a);
}

// The count of open locks is 8 bits wide: a lock beyond it would wrap it to 0, and the
// next unlock would unmap under the other locks.
TEST_F(LockTest, ALockBeyondTheCountsWidthIsRefused)
{
    ResourceRecord record(server(), kBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    void *address = nullptr;
    // 255 locks fill the count and the 256th is refused. The 255 unlocks after it must bring the
    // kernel's locks to 0, which shows that the refused lock was not counted.
    for (int k = 0; k < UINT8_MAX; ++k)
        ASSERT_EQ(lock(r, 0, &address), 0) << k;
    EXPECT_EQ(lock(r, 0, &address), kFailure);
    EXPECT_EQ(r->allocations[0].lockCount, UINT8_MAX);
    for (int k = 0; k < UINT8_MAX; ++k)
        ASSERT_EQ(unlock(r), 0) << k;
    EXPECT_EQ(kernelAllocation(r->allocations[0]).locks, 0u);
}

// A lock that found the allocation counted as locked but without a mapping would hand
// out no address; it fails.
TEST_F(LockTest, OpenLocksWithoutAMappingFailAndWriteNoAddress)
{
    ResourceRecord record(server(), kBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // Set by hand, since the resource was never locked and so has no mapping: a state that pairs
    // of lock and unlock do not produce.
    r->allocations[0].lockCount = 1;
    int untouched = 0;
    void *address = &untouched;
    // Built by hand instead of through lock(), which sets the address to null first and would hide
    // whether rmLock_exc wrote to it.
    RMARG_LOCK_EXC arg{r, 0, 0, nullptr, &address, nullptr, nullptr};
    EXPECT_EQ(rmLock_exc(server(), &arg), kFailure);
    EXPECT_EQ(address, &untouched);
    // Takes the invented lock back before the record is destroyed.
    r->allocations[0].lockCount = 0;
}

// Runs each kind of lock on a fresh resource, so that a dirty mark from one case cannot show up in
// the next.
TEST_F(LockTest, ReadOnlyAndNoOverwriteLocksDoNotMarkTheSubresourceDirty)
{
    struct Case {
        uint32_t flags;
        uint16_t dirty;
        uint32_t request;
    };
    // The no-overwrite lock sends the kernel the same request as the plain one; only the dirty
    // mark tells them apart. The read-only lock differs in both.
    const Case cases[] = {{0, 2, kRequestCpu},
                          {RM_LOCK_READ_ONLY, 0, kRequestCpu | kRequestReadOnly},
                          {RM_LOCK_NO_OVERWRITE, 0, kRequestCpu}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        ResourceRecord record(server(), kBuffer);
        ASSERT_EQ(record.create(), 0);
        RM_RESOURCE_EXC *r = record.get();
        void *address = nullptr;
        ASSERT_EQ(lock(r, c.flags, &address), 0);
        EXPECT_EQ(dirtyStatus(r), c.dirty);
        EXPECT_EQ(lastRequest(), c.request);
        // The placement bits remember how the open mapping was made. Both sides are reduced to
        // bool because the placement bit and the lock flag are different masks.
        EXPECT_EQ((r->allocations[0].placement & MM_STATE_READ_ONLY) != 0,
                  (c.flags & RM_LOCK_READ_ONLY) != 0);
        EXPECT_EQ(unlock(r), 0);
        // The unlock must clear both bits, or the allocation would still count as mapped, or as
        // mapped for reading, without a mapping.
        EXPECT_EQ(r->allocations[0].placement & (MM_STATE_READ_ONLY | MM_STATE_MAPPED), 0);
    }
}

// Follows one buffer through four locks and checks running totals. Kernel locks go 1, 1, 2 as the
// mapping is made, reused and made afresh; kernel unlocks go 0, 1, 2, 3 as it is kept, replaced,
// released on request and released after reading.
TEST_F(LockTest, ADynamicBufferKeepsItsMappingForTheNextLockThatReusesIt)
{
    ResourceRecord record(server(), kDynamicBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // The rest depends on this placement bit, so its absence ends the test here instead of causing
    // misleading counts below.
    ASSERT_TRUE(r->allocations[0].placement & MM_STATE_KEEP_MAPPED);
    const size_t escapes = kqg_emu_escape_count();
    void *first = nullptr;
    ASSERT_EQ(lock(r, 0, &first), 0);
    EXPECT_EQ(unlock(r), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 0u) << "a written dynamic buffer stays mapped";
    EXPECT_EQ(r->allocations[0].lockCount, 0);

    void *again = nullptr;
    ASSERT_EQ(lock(r, RM_LOCK_REUSE_MAPPING, &again), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(kernelLocks(escapes), 1u) << "the kept mapping is reused";
    EXPECT_EQ(unlock(r), 0);

    void *fresh = nullptr;
    ASSERT_EQ(lock(r, 0, &fresh), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 1u) << "without reuse the kept mapping goes first";
    EXPECT_EQ(kernelLocks(escapes), 2u);
    // Had the new mapping been made without releasing the kept one, the kernel would hold two
    // locks here and the first would have no owner left.
    EXPECT_EQ(kernelAllocation(r->allocations[0]).locks, 1u);
    EXPECT_EQ(unlock(r, RM_UNLOCK_UNMAP), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 2u) << "asked to, the unlock unmaps";
    EXPECT_EQ(packed(r->allocations[0].cpuMapping), 0u);

    // The unlock before this released the mapping, so this lock has to map again. Its unlock gets
    // no unmap flag, so the third kernel unlock is due to the read-only lock alone.
    ASSERT_EQ(lock(r, RM_LOCK_READ_ONLY, &fresh), 0);
    EXPECT_EQ(unlock(r), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 3u) << "after reading the mapping is not kept";
}

// Both flags are passed together, and the request must equal that of a plain lock, without the
// discard bit.
TEST_F(LockTest, ResourcesThatAreNotDynamicIgnoreReuseAndDiscard)
{
    ResourceRecord record(server(), kBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    void *address = nullptr;
    ASSERT_EQ(lock(r, RM_LOCK_REUSE_MAPPING | RM_LOCK_DISCARD, &address), 0);
    EXPECT_EQ(lastRequest(), kRequestCpu);
    EXPECT_EQ(unlock(r), 0);
}

// ---------------------------------------------------------------------------------------
// Pending GPU use and discards

TEST_F(LockTest, ALockSubmitsWhatReferencesTheAllocationUnlessItDiscards)
{
    struct Case {
        const char *name;
        uint32_t app;
        ResourceRequest request;
        uint32_t flags;
        bool submits;
        uint32_t kernel;  // request bits
    };
    // The flags column is what the caller asks for and the kernel column what must arrive. The
    // profile cases pass 0 and still expect the discard bit, yet they submit first, unlike a
    // discard the caller asked for.
    const Case cases[] = {
        {"Plain", 0, kBuffer, 0, true, kRequestCpu},
        {"Discarding", 0, kDynamicBuffer, RM_LOCK_DISCARD, false, kRequestCpu | kRequestDiscard},
        // Under profile 34 a dynamic vertex or index buffer always discards, and waits.
        {"Profile34", 34, kDynamicBuffer, 0, true, kRequestCpu | kRequestDiscard},
        {"Profile34IndexBuffer", 34,
         {.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER, .width = 4096,
          .height = 1, .flags = {kIndexBuffer, kDynamic}},
         0, true, kRequestCpu | kRequestDiscard},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the resource is created, so creation and lock both run under the same
        // profile.
        server()->pPatch->appId = c.app;
        ResourceRecord record(server(), c.request);
        ASSERT_EQ(record.create(), 0);
        RM_RESOURCE_EXC *r = record.get();
        // Makes the pending commands use the allocation. Without it there would be nothing to
        // submit, and no case could tell a waiting lock from a discarding one.
        reference(r);
        const size_t submissions = kqg_emu_submission_count();
        void *address = nullptr;
        ASSERT_EQ(lock(r, c.flags, &address), 0);
        EXPECT_EQ(kqg_emu_submission_count(), submissions + (c.submits ? 1 : 0));
        EXPECT_EQ(lastRequest(), c.kernel);
        // Unmaps explicitly, because an ordinary unlock would leave the dynamic buffers mapped
        // when the record goes away.
        EXPECT_EQ(unlock(r, RM_UNLOCK_UNMAP), 0);
        // After the discarding case the commands are still pending and still refer to the
        // resource; they are flushed before the record is destroyed at the end of the round.
        cmFlush(service_.get(), 0);
    }
    server()->pPatch->appId = 0;
}

// A discarding lock of an allocation no command references tells the kernel so; when the
// kernel moves the allocation, the resource asks to be bound again.
TEST_F(LockTest, ProfileThirtyFourDiscardsAndReportsTheKernelsRename)
{
    server()->pPatch->appId = 34;
    ResourceRecord record(server(), kDynamicBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // Kept by value, since a rename replaces the handle inside the allocation and there would be
    // nothing left to compare with.
    const uint32_t before = kernelHandle(r->allocations[0]);
    // Arms a single rename: the first discard below changes the handle, the second one does not.
    kqg_emu_rename_on_discard(1);
    const size_t escapes = kqg_emu_escape_count();
    void *first = nullptr;
    ASSERT_EQ(lock(r, 0, &first), 0);
    EXPECT_EQ(lastRequest(), kRequestCpu | kRequestDiscard | kRequestUnreferenced);
    EXPECT_NE(kernelHandle(r->allocations[0]), before);
    EXPECT_TRUE(r->flags.bytes[8] & RM_FLAG8_REBIND);
    // Offset 32 of the lock command holds a 64-bit address, compared with the address of
    // rangeWords inside this very allocation rather than of a copy.
    EXPECT_EQ(kqgtest::get64(kqgtest::escapesOf(8, escapes).back().command, 32),
              reinterpret_cast<uintptr_t>(&r->allocations[0]) +
                  offsetof(MM_ALLOCATION_EXC, rangeWords))
        << "the discarding lock hands over the allocation's range words";
    EXPECT_EQ(unlock(r), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 0u) << "kept mapped";

    void *second = nullptr;
    // Reuse is asked for, but under the profile this lock discards, and a discard needs a new
    // kernel lock. The kept mapping therefore goes first, and the kernel ends up with one lock,
    // not two.
    ASSERT_EQ(lock(r, RM_LOCK_REUSE_MAPPING, &second), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 1u) << "the kept mapping goes before the discard";
    EXPECT_EQ(kernelLocks(escapes), 2u);
    EXPECT_EQ(kernelAllocation(r->allocations[0]).locks, 1u);
    // The first lock had set the bit. A discard that leaves the handle alone must clear it, or the
    // resource would ask to be bound again for nothing.
    EXPECT_FALSE(r->flags.bytes[8] & RM_FLAG8_REBIND) << "the handle stayed";
    EXPECT_EQ(unlock(r, RM_UNLOCK_UNMAP), 0);
    // The profile belongs to the server, not to the record, so it is put back for whatever uses
    // the server next.
    server()->pPatch->appId = 0;
}

// ---------------------------------------------------------------------------------------
// Positions

TEST_F(LockTest, ThePositionReadIsTakenInElementsOrBlocksAndMustLieInside)
{
    struct Case {
        const char *name;
        ResourceRequest request;
        uint32_t flags;
        DUZ2_BOX area;
        int status;
        // 0 for the byte range cases, which skips the element size check and leaves the bytes
        // column as the whole expected offset.
        uint64_t elements;  // bytes per element or block
        uint64_t left, top;  // in elements or blocks
        uint64_t bytes;      // the offset with RM_LOCK_RANGE
    };
    // The slice-major layout is ruled out because the expected offset is computed from the pitch,
    // which holds only for rows laid out one after another.
    const ResourceRequest plain{.width = 64, .height = 32, .flags = {kTexture, kNoSliceMajor}};
    // This format is addressed in blocks of 4 by 4 pixels with 8 bytes each. The caller still
    // gives pixels, so pixel (9, 13) lies in block (2, 3) and the last pixel (63, 31) in block
    // (15, 7).
    const ResourceRequest blocks{.format = 70, .width = 64, .height = 32,
                                 .flags = {kTexture, kNoSliceMajor}};
    // Only the starting corner counts: the passing cases leave the third and fourth numbers 0. For
    // a box the fifth number is the front slice, so 1 is already outside a resource with one
    // slice. For a range the first number is a byte offset. Each limit is tried on both sides,
    // such as 63 and 64 or 4095 and 4096.
    const Case cases[] = {
        {"Area", plain, RM_LOCK_AREA, {5, 7, 0, 0, 0, 0}, 0, 4, 5, 7, 0},
        {"AreaLastPixel", plain, RM_LOCK_AREA, {63, 31, 0, 0, 0, 0}, 0, 4, 63, 31, 0},
        {"AreaPastTheRight", plain, RM_LOCK_AREA, {64, 0, 0, 0, 0, 0},
         kInvalidArgument, 0, 0, 0, 0},
        {"AreaBelowTheBottom", plain, RM_LOCK_AREA, {0, 32, 0, 0, 0, 0},
         kInvalidArgument, 0, 0, 0, 0},
        {"AreaNegative", plain, RM_LOCK_AREA, {-1, 0, 0, 0, 0, 0},
         kInvalidArgument, 0, 0, 0, 0},
        {"BoxFrontSlice", plain, RM_LOCK_BOX, {1, 2, 0, 0, 0, 1}, 0, 4, 1, 2, 0},
        {"BoxBehindTheLastSlice", plain, RM_LOCK_BOX, {0, 0, 0, 0, 1, 2},
         kInvalidArgument, 0, 0, 0, 0},
        {"BlocksDividedByFour", blocks, RM_LOCK_AREA, {9, 13, 0, 0, 0, 0}, 0, 8, 2, 3, 0},
        {"BlocksLastPixel", blocks, RM_LOCK_AREA, {63, 31, 0, 0, 0, 0}, 0, 8, 15, 7, 0},
        {"BlocksPastTheRightInPixels", blocks, RM_LOCK_AREA, {64, 0, 0, 0, 0, 0},
         kInvalidArgument, 0, 0, 0, 0},
        {"Range", kBuffer, RM_LOCK_RANGE, {4095, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 4095},
        {"RangePastTheEnd", kBuffer, RM_LOCK_RANGE, {4096, 0, 0, 0, 0, 0},
         kInvalidArgument, 0, 0, 0, 0},
        // Without a position flag the area is not read: the processor blits pass
        // their boxes, flipped ones too.
        {"NoPositionFlag", plain, 0, {1000, 900, 0, -5, 7, 0}, 0, 4, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResourceRecord record(server(), c.request);
        ASSERT_EQ(record.create(), 0);
        RM_RESOURCE_EXC *r = record.get();
        ASSERT_FALSE(r->flags.bytes[0] & RM_FLAG0_SLICE_MAJOR);
        // Taken anew in each round, so a refused case can show that it sent no kernel lock of its
        // own.
        const size_t escapes = kqg_emu_escape_count();
        void *address = nullptr;
        ASSERT_EQ(lock(r, c.flags, &address, &c.area), c.status);
        if (c.status) {
            EXPECT_EQ(address, nullptr);
            EXPECT_EQ(kernelLocks(escapes), 0u) << "nothing is mapped";
            EXPECT_EQ(dirtyStatus(r), 0u) << "nothing is marked";
            continue;
        }
        const RM_SUBRESOURCEINFO_EXC &s = r->subresources[0];
        if (c.elements) {
            // Rounds bits up to whole bytes: 32 bits give 4 and 64 bits give 8.
            EXPECT_EQ((r->bitsPerElement + 7) / 8, c.elements);
        }
        // Left counts elements and top counts rows of elements or blocks. The Area case gives 4 *
        // 5 + pitch * 7, the case with pixel (9, 13) gives 8 * 2 + pitch * 3, and the range gives
        // 4095 alone.
        const uint64_t offset = c.bytes + c.elements * c.left + s.pitch * c.top;
        EXPECT_EQ(static_cast<unsigned char *>(address) -
                      static_cast<unsigned char *>(kernelAllocation(r->allocations[0]).memory),
                  static_cast<ptrdiff_t>(offset));
        EXPECT_EQ(unlock(r), 0);
    }
}

TEST_F(LockTest, AMissingResourceSubresourceAddressOrAreaIsRefused)
{
    ResourceRecord record(server(), kBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    void *address = nullptr;
    // Each request below lacks exactly one thing, so a refusal can have only that cause. The pitch
    // pointers are null as well, but they are not what is refused here.
    RMARG_LOCK_EXC noAddress{r, 0, 0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(rmLock_exc(server(), &noAddress), kInvalidArgument);
    RMARG_LOCK_EXC noResource{nullptr, 0, 0, nullptr, &address, nullptr, nullptr};
    EXPECT_EQ(rmLock_exc(server(), &noResource), kInvalidArgument);
    // The buffer has a single subresource, so index 1 is the first one outside; the unlock below
    // must refuse it too.
    EXPECT_EQ(lock(r, 0, &address, nullptr, 1), kInvalidArgument);
    EXPECT_EQ(lock(r, RM_LOCK_AREA, &address, nullptr), kInvalidArgument);
    EXPECT_EQ(unlock(r, 0, 1), kInvalidArgument);
    // None of the refusals may have counted a lock, as no unlock would follow to take it back.
    EXPECT_EQ(r->allocations[0].lockCount, 0);
}

TEST_F(LockTest, APreAllocatedResourceHandsOutTheCallersMemoryAndMapsNothing)
{
    // 64 * 32 pixels of 4 bytes, matching the surface below: a row is 64 * 4 = 256 bytes and a
    // slice 256 * 32 = 8192. The vector is declared before the record and so outlives it.
    std::vector<uint32_t> host(64 * 32);
    const RM_SURFACE_EXC surface{64, 32, 0, reinterpret_cast<uintptr_t>(host.data()), 256, 8192};
    ResourceRecord record(server(), {.width = 64, .height = 32, .pool = MM_POOL_SYSTEM,
                                     .flags = {kPreAllocated, kTexture}});
    RMARG_CREATERESOURCE_EXC arg{};
    arg.source.surfaces = &surface;
    ASSERT_EQ(record.create(arg), 0);
    RM_RESOURCE_EXC *r = record.get();
    const size_t escapes = kqg_emu_escape_count();
    const DUZ2_BOX area{3, 2, 0, 0, 0, 0};
    void *address = nullptr;
    ASSERT_EQ(lock(r, RM_LOCK_AREA, &address, &area), 0);
    // Position (3, 2) is element 2 * 64 + 3 = 131, or byte 2 * 256 + 3 * 4 = 524, which shows that
    // the caller's pitch is used.
    EXPECT_EQ(address, &host[2 * 64 + 3]);
    EXPECT_EQ(unlock(r), 0);
    // Compares the count of all escapes, not just locks, so neither the lock nor the unlock may
    // have gone to the kernel.
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
    EXPECT_EQ(r->allocations[0].lockCount, 0);
}

// ---------------------------------------------------------------------------------------
// Redirections

TEST_F(LockTest, AMultisampledResourceIsLockedThroughItsResolveResource)
{
    ResourceRecord record(server(), {.width = 64, .height = 64, .samples = 4,
                                     .flags = {kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // Already present before the first lock, so it is created along with the multisampled
    // resource.
    RM_RESOURCE_EXC *resolve = r->resolveCompanion->resource;
    const size_t escapes = kqg_emu_escape_count();
    void *first = nullptr;
    // Raw: the resolve resource's own memory, not its shadow.
    ASSERT_EQ(lock(r, RM_LOCK_RAW, &first), 0);
    EXPECT_EQ(locked_, resolve);
    EXPECT_EQ(first, kernelAllocation(resolve->allocations[0]).memory);
    void *second = nullptr;
    ASSERT_EQ(lock(r, RM_LOCK_RAW, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(kernelLocks(escapes), 1u) << "the resolve resource is locked once";
    // The open locks are counted where the mapping is, so the multisampled allocation stays at 0.
    // The two unlocks through r must lower the resolve resource's count, or its mapping would stay
    // open.
    EXPECT_EQ(resolve->allocations[0].lockCount, 2);
    EXPECT_EQ(r->allocations[0].lockCount, 0);
    EXPECT_EQ(unlock(r), 0);
    EXPECT_EQ(unlock(r), 0);
    EXPECT_EQ(kernelUnlocks(escapes), 1u);
    EXPECT_EQ(kernelAllocation(resolve->allocations[0]).locks, 0u);
}

// A picture of a decode target is locked in its own allocation, in the linear layout and
// (raw) in the tiled one, also beyond the 15 that the plane bits can hold.
TEST_F(LockTest, APictureOfADecodeTargetIsLockedInItsOwnAllocation)
{
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "linear");
        std::vector<ResourceFlag> flags = {kVideoSurface, kDecodeTarget};
        if (tiled)
            flags.push_back(kSliceMajor);
        // Twenty pictures, so that both 2, which fits below the limit of 15, and 18, which does
        // not, are valid subresources.
        ResourceRecord record(server(), {.format = HW_FORMAT_NV12, .width = 176, .height = 144,
                                         .arraySize = 20, .flags = flags});
        ASSERT_EQ(record.create(), 0);
        RM_RESOURCE_EXC *r = record.get();
        // The tiled layout is locked raw to reach the allocation's own memory; the unlock below
        // carries the matching raw flag.
        const uint32_t flagsOfLock = tiled ? RM_LOCK_RAW : 0;
        for (const uint32_t picture : {2u, 18u}) {
            SCOPED_TRACE(picture);
            // A reference, so lockCount below is read as it stands after the lock.
            const MM_ALLOCATION_EXC &own = r->allocations[picture];
            void *address = nullptr;
            ASSERT_EQ(lock(r, flagsOfLock, &address, nullptr, picture), 0);
            // Offset 12 of the lock command holds the allocation's handle. It shows that the
            // kernel was asked for this picture's allocation, which an address check alone would
            // prove less directly.
            EXPECT_EQ(kqgtest::get32(kqgtest::escapesOf(8).back().command, 12), kernelHandle(own));
            EXPECT_EQ(address, kernelAllocation(own).memory);
            EXPECT_EQ(own.lockCount, 1);
            EXPECT_EQ(r->allocations[0].lockCount, 0) << "picture 0 is left alone";
            EXPECT_EQ(unlock(r, tiled ? RM_UNLOCK_RAW : 0, picture), 0);
            EXPECT_EQ(kernelAllocation(own).locks, 0u);
        }
    }
}

// A slice-major layout the processor may not lock directly goes through the linear
// shadow: filled from the resource first unless the lock discards, written back at the
// unlock unless the lock only read. (That the contents survive the trip is tested with
// the blits.)
class ShadowLockTest : public LockTest {
protected:
    // A fatal failure or a skip inside the base SetUp only leaves that function. Both are checked
    // here, so that no resource is created on a server that was not set up.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LockTest::SetUp());
        if (IsSkipped())
            return;
        record_ = record({.width = 64, .height = 32, .flags = {kTexture, kDynamic}});
        ASSERT_EQ(record_->create(), 0);
        master_ = record_->get();
        // With this bit cleared the processor may not lock the layout directly, which forces each
        // lock that is not raw through the shadow. The layout itself is checked next, as a linear
        // resource would need no shadow.
        master_->flags.bytes[9] &= static_cast<uint8_t>(~RM_FLAG9_DIRECT_LOCK);
        ASSERT_TRUE(master_->flags.bytes[0] & RM_FLAG0_SLICE_MAJOR);
    }
    // The record goes first, while the server it was created on still exists; the base class is
    // torn down after it.
    void TearDown() override
    {
        record_.reset();
        LockTest::TearDown();
    }

    // Owns the resource; master_ is a plain pointer into it and is valid only until the reset in
    // TearDown.
    std::unique_ptr<ResourceRecord> record_;
    RM_RESOURCE_EXC *master_ = nullptr;
};

TEST_F(ShadowLockTest, TheShadowIsFilledBeforeALockThatKeepsTheContents)
{
    const size_t escapes = kqg_emu_escape_count();
    // Packets of the copy engine are counted apart from escapes, which lets the test tell the fill
    // from the lock of the shadow.
    const size_t packets = kqg_emu_copy_packet_count();
    void *address = nullptr;
    ASSERT_EQ(lock(master_, 0, &address), 0);
    ASSERT_NE(master_->shadow, nullptr);
    const uint8_t kind = master_->shadow->flags.bytes[2] & RM_FLAG2_SHADOW_KIND;
    EXPECT_EQ(kind >> RM_FLAG2_SHADOW_KIND_SHIFT, 1) << "linear";
    EXPECT_EQ(address, kernelAllocation(master_->shadow->allocations[0]).memory);
    EXPECT_EQ(kqg_emu_copy_packet_count(), packets + 1) << "filled by the copy engine";
    // Open shadow locks are counted in the locked resource's own subresource, not in the shadow,
    // so the unlock can tell from the master that it must go through the shadow.
    EXPECT_EQ(master_->subresources[0].shadowLocks, 1u);
    // The copy engine needs no processor mapping, so the only kernel lock is the one that hands
    // the shadow to the caller.
    EXPECT_EQ(kernelLocks(escapes), 1u) << "the shadow's";
    EXPECT_EQ(master_->lockCount, 1u);
    EXPECT_EQ(unlock(master_), 0);
    EXPECT_EQ(master_->subresources[0].shadowLocks, 0u);
}

TEST_F(ShadowLockTest, AFailedFillLeavesNoLockOpen)
{
    // The copy engine fills the shadow without kernel locks, so a refused lock could not reach the
    // fill. With the processor copying, the first lock it needs is the one refused.
    server()->options.KQGDW_UseCPUBlt = 1;  // the processor's road, whose locks can be refused
    const size_t escapes = kqg_emu_escape_count();
    kqg_emu_fail_escape(8, 0xc000000d, 1);
    void *address = nullptr;
    EXPECT_EQ(lock(master_, 0, &address), static_cast<int>(0xc000000d)) << "the fill's status";
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(master_->subresources[0].shadowLocks, 0u);
    EXPECT_EQ(master_->lockCount, 0u);
    EXPECT_EQ(kernelLocks(escapes), 1u) << "the refused one";
    // The fill touches both the resource and its shadow, so both are checked for a mapping left
    // behind by the abandoned copy.
    EXPECT_EQ(kernelAllocation(master_->allocations[0]).locks, 0u);
    ASSERT_NE(master_->shadow, nullptr);
    EXPECT_EQ(kernelAllocation(master_->shadow->allocations[0]).locks, 0u);
}

TEST_F(ShadowLockTest, ALockThatOnlyReadsIsNotWrittenBack)
{
    const size_t escapes = kqg_emu_escape_count();
    void *first = nullptr;
    // Discarding spares the fill and reading only spares the write-back, so one kernel lock and
    // one unlock are all that should be seen.
    ASSERT_EQ(lock(master_, RM_LOCK_DISCARD | RM_LOCK_READ_ONLY, &first), 0);
    RM_RESOURCE_EXC *shadow = master_->shadow;
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(first, kernelAllocation(shadow->allocations[0]).memory);
    // The caller walks the linear shadow, so it must get the shadow's pitch, not that of the
    // slice-major resource.
    EXPECT_EQ(pitch_, shadow->subresources[0].pitch);
    EXPECT_EQ(master_->subresources[0].shadowLocks, 1u);
    EXPECT_EQ(lastRequest(), kRequestCpu | kRequestReadOnly | kRequestDiscard);

    void *second = nullptr;
    // This lock does not discard, yet the shadow must not be filled or mapped again while it is
    // open: the kernel lock count stays at 1.
    ASSERT_EQ(lock(master_, RM_LOCK_READ_ONLY, &second), 0) << "through the open shadow";
    EXPECT_EQ(second, first);
    EXPECT_EQ(kernelLocks(escapes), 1u);
    EXPECT_EQ(master_->subresources[0].shadowLocks, 2u);
    EXPECT_EQ(master_->lockCount, 2u);

    EXPECT_EQ(unlock(master_), 0);
    EXPECT_EQ(unlock(master_), 0);
    EXPECT_EQ(master_->subresources[0].shadowLocks, 0u);
    EXPECT_EQ(kernelUnlocks(escapes), 1u);
    EXPECT_EQ(kernelAllocation(shadow->allocations[0]).locks, 0u);
}

// The count of shadow locks tells the story: 1 after the lock and still 1 after the failed
// write-back, 2 and 1 around the read-only lock, 2 and 1 around the writing lock, and 0 once the
// first lock is released at last.
TEST_F(ShadowLockTest, AWrittenShadowIsWrittenBackAndStaysInUseUntilThatSucceeds)
{
    server()->options.KQGDW_UseCPUBlt = 1;  // the processor's road, whose locks can be refused
    void *address = nullptr;
    ASSERT_EQ(lock(master_, RM_LOCK_DISCARD, &address), 0);
    // Armed only after the shadow has been locked, so the refusal hits the first kernel lock of
    // the write-back.
    kqg_emu_fail_escape(8, 0xc000000d, 1);
    EXPECT_EQ(unlock(master_), static_cast<int>(0xc000000d)) << "the write-back's status";
    EXPECT_EQ(master_->subresources[0].shadowLocks, 1u)
        << "the written data stays in the shadow, which the next lock hands out";
    // The mapping and the shadow lock part ways here: the kernel's lock is gone while the shadow
    // stays marked as in use, so the later lock has to map it again.
    EXPECT_EQ(kernelAllocation(master_->shadow->allocations[0]).locks, 0u) << "unmapped";
    void *again = nullptr;
    ASSERT_EQ(lock(master_, RM_LOCK_READ_ONLY, &again), 0);
    EXPECT_EQ(again, kernelAllocation(master_->shadow->allocations[0]).memory);
    EXPECT_EQ(master_->subresources[0].shadowLocks, 2u);
    // Succeeds without a copy, so it must not take the earlier unwritten data as settled; the
    // count returns to 1, not to 0.
    EXPECT_EQ(unlock(master_), 0) << "read only: nothing to write back";
    EXPECT_EQ(master_->subresources[0].shadowLocks, 1u);
    ASSERT_EQ(lock(master_, 0, &again), 0);
    EXPECT_EQ(unlock(master_), 0) << "written back";
    EXPECT_EQ(unlock(master_), 0) << "the lock whose write-back failed, written back now";
    EXPECT_EQ(master_->subresources[0].shadowLocks, 0u);
}

// ---------------------------------------------------------------------------------------
// Refused locks

// Initialising a resource clears a vertex buffer's bytes through a write-only lock; any
// other resource is left alone, and a lock the kernel refuses is the answer.
TEST_F(LockTest, InitialisingClearsOnlyAVertexBuffer)
{
    ResourceRecord buffer(server(), kBuffer);
    ResourceRecord surface(server(), {.width = 64, .height = 64});
    ResourceRecord indices(server(), {.format = HW_FORMAT_RAW_BUFFER,
                                      .dimension = RM_DIMENSION_BUFFER, .width = 4096,
                                      .height = 1, .flags = {kIndexBuffer}});
    // The memory is filled with a value other than 0 through the emulator, without a lock, so that
    // a later 0 can only come from the initialising.
    for (ResourceRecord *r : {&buffer, &surface, &indices}) {
        ASSERT_EQ(r->create(), 0);
        kqg_emu_allocation kernel = kernelAllocation((*r)->allocations[0]);
        std::memset(kernel.memory, 0xab, kernel.size);
    }
    const size_t escapes = kqg_emu_escape_count();
    EXPECT_EQ(rmInitResource_exc(server(), surface.get(), 0), 0);
    EXPECT_EQ(rmInitResource_exc(server(), indices.get(), 0), 0);
    EXPECT_EQ(kqg_emu_escape_count(), escapes) << "nothing but vertex buffers is touched";

    EXPECT_EQ(rmInitResource_exc(server(), buffer.get(), 0), 0);
    EXPECT_EQ(kernelLocks(escapes), 1u);
    EXPECT_EQ(lastRequest() & kRequestReadOnly, 0u);
    EXPECT_EQ(kernelUnlocks(escapes), 1u);
    const kqg_emu_allocation kernel = kernelAllocation(buffer->allocations[0]);
    const auto *bytes = static_cast<const unsigned char *>(kernel.memory);
    // Counts zeros over the buffer's 4096 bytes rather than over kernel.size, the size of the
    // allocation, which need not be the same.
    EXPECT_EQ(std::count(bytes, bytes + buffer->width, 0), 4096);
    for (ResourceRecord *r : {&surface, &indices}) {
        const kqg_emu_allocation other = kernelAllocation((*r)->allocations[0]);
        EXPECT_EQ(static_cast<const unsigned char *>(other.memory)[0], 0xab);
    }

    // Filled again, because the successful run left zeros and a clear that wrongly went ahead
    // could not be seen.
    std::memset(kernel.memory, 0xab, kernel.size);
    kqg_emu_fail_escape(8, 0xc000000d, 1);
    EXPECT_EQ(rmInitResource_exc(server(), buffer.get(), 0), static_cast<int>(0xc000000d));
    EXPECT_EQ(bytes[0], 0xab) << "nothing written without the lock";
}

TEST_F(LockTest, ABusyAllocationFailsALockThatMayNotWaitAndHoldsUpTheOthers)
{
    ResourceRecord record(server(), kBuffer);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    void *address = nullptr;
    // Makes the allocation busy for one lock only, so it is armed again before the lock that may
    // wait.
    kqg_emu_busy_on_lock(1);
    EXPECT_EQ(lock(r, RM_LOCK_FAIL_AT_ONCE, &address), RM_STATUS_STILL_DRAWING);
    EXPECT_EQ(lastRequest(), kRequestCpu | kRequestNoWait);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(r->allocations[0].lockCount, 0);
    // Neither a count nor a mapping may remain, or the next lock would be taken for a nested one
    // and never reach the kernel.
    EXPECT_EQ(packed(r->allocations[0].cpuMapping), 0u);

    kqg_emu_busy_on_lock(1);
    ASSERT_EQ(lock(r, 0, &address), 0) << "a lock that may wait is granted";
    EXPECT_EQ(unlock(r), 0);

    // The same result as for a busy allocation, this time from the status the kernel returns: for
    // a lock that must fail at once it is turned into the still-drawing status. The other status
    // below reaches the caller unchanged.
    kqg_emu_fail_escape(8, 0x80000008, 1);
    EXPECT_EQ(lock(r, RM_LOCK_FAIL_AT_ONCE, &address), RM_STATUS_STILL_DRAWING);
    kqg_emu_fail_escape(8, 0xc000000d, 1);
    EXPECT_EQ(lock(r, 0, &address), static_cast<int>(0xc000000d)) << "the kernel's status";
    // Of the four locks tried only one was granted, and it has been released since. The resource's
    // count still reads 1, so unlike the allocation's it adds up granted locks and does not fall
    // at an unlock.
    EXPECT_EQ(r->lockCount, 1u);
}

TEST_F(LockTest, ARefusedDirectLockFallsBackToTheShadow)
{
    ResourceRecord record(server(), {.width = 64, .height = 64, .flags = {kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // Allows the direct lock, the opposite of what the shadow tests set up, so that the first
    // attempt goes to the resource's own allocation.
    r->flags.bytes[9] |= RM_FLAG9_DIRECT_LOCK;
    const size_t escapes = kqg_emu_escape_count();
    // Refuses one lock only. The caller sees success because the second attempt, on the shadow, is
    // let through.
    kqg_emu_fail_escape(8, 0xc000000d, 1);
    void *address = nullptr;
    ASSERT_EQ(lock(r, 0, &address), 0);
    const std::vector<kqg_emu_escape> locks = kqgtest::escapesOf(8, escapes);
    // Must hold before the entries are indexed. Two requests mean one refused direct lock and one
    // for the shadow.
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(kqgtest::get32(locks[0].command, 48), kRequestCpu | kRequestDirect) << "refused";
    ASSERT_NE(r->shadow, nullptr) << "the retry went to the shadow";
    EXPECT_EQ(address, kernelAllocation(r->shadow->allocations[0]).memory);
    EXPECT_EQ(unlock(r), 0);
}

}  // namespace
