// Kernel allocations: escapes 6 to 9, the allocation patch information (sub-code 44),
// the reserved video memory, and escapes 14 and 23 for allocations of escape 6: an open
// gives the opener a handle of its own that shares the allocation's memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"
#include "support/small_heap.h"

namespace {

using emu_test::Allocation;
using emu_test::EscapeCall;
using emu_test::get32;
using emu_test::get64;
using emu_test::put32;
using emu_test::put64;

using emu_test::kSuccess;
// Status for a well-formed creation that does not fit into video memory; creations that break a
// rule get kInvalidParameter or kInvalidHandle instead.
constexpr uint32_t kOutOfMemory = 0x80000002;
using emu_test::kInvalidHandle;
using emu_test::kInvalidParameter;

// Drives the emulator with raw escapes and compares its answers with what the kqg_emu_ query
// functions report. The helpers create, lock, unlock and destroy act for the device whose handle
// is in second_, so a test that puts another handle there speaks for another device from that
// point on. Refusals come in two sorts: a broken rule also adds to the violation count, while an
// ordinary failure only returns a status. A test that provokes violations or leaves allocations to
// a dying device states the number with expectViolations or expectReclaimed.
class AllocationEscapeTest : public emu_test::AllocationDeviceTest {
protected:
    // Sub-code 44 for `handle`; the status, and the answer in `patch`.
    uint32_t patchInfo(uint32_t handle, uint32_t *patch, uint32_t inputSize = 4)
    {
        // The command carries addresses instead of values: +28 points to the handle with its size
        // at +36, and +40 points to the answer with its size at +48. Passing the address of the
        // parameter works because the request is finished when send returns. An inputSize other
        // than 4 makes the request malformed without changing the handle.
        EscapeCall escape = emu_test::genericEscape({44}, 32);
        put32(escape.command, 8, first_);
        put32(escape.command, 12, second_);
        put64(escape.command, 28, reinterpret_cast<uintptr_t>(&handle));
        put32(escape.command, 36, inputSize);
        put64(escape.command, 40, reinterpret_cast<uintptr_t>(patch));
        put32(escape.command, 48, 4);
        return send(escape);
    }
};

// Takes one small and one odd-sized allocation through their whole life: create, lock, fill,
// unlock, query and destroy.
TEST_F(AllocationEscapeTest, EachAllocationIsZeroedHostMemoryOfItsDescriptorsSize)
{
    // The second argument ends up in entry word +28, and bit 1 of the third in bit 0 of entry byte
    // 32; both are read back below. The large size, 12289 bytes, is one byte over three pages, so
    // a size rounded to pages would show.
    Allocation small(100, 0x1234, 0x02), large(3 * 4096 + 1);
    ASSERT_EQ(create({&small, &large}), kSuccess);
    EXPECT_NE(small.handle(), 0u);
    EXPECT_NE(large.handle(), small.handle());
    EXPECT_EQ(kqg_emu_allocation_count(), 2u);

    kqg_emu_allocation info{};
    ASSERT_EQ(kqg_emu_get_allocation(large.handle(), &info), 0);
    EXPECT_EQ(info.size, 3 * 4096 + 1u);
    EXPECT_EQ(info.resource, 0u);
    uint32_t locked = 0;
    void *address = nullptr;
    ASSERT_EQ(lock(large.handle(), 0, &locked, &address), kSuccess);
    EXPECT_EQ(locked, large.handle());
    ASSERT_EQ(address, info.memory);
    // The zero check has to come before the memset. Both cover info.size bytes, so they reach byte
    // 12288, the single byte on the fourth page.
    const auto *bytes = static_cast<unsigned char *>(address);
    EXPECT_TRUE(std::all_of(bytes, bytes + info.size, [](unsigned char b) { return b == 0; }));
    std::memset(address, 0x5a, info.size);
    // The query fills a snapshot, so info must be fetched again to see the lock that was taken
    // after the first query.
    ASSERT_EQ(kqg_emu_get_allocation(large.handle(), &info), 0);
    EXPECT_EQ(info.locks, 1u);
    EXPECT_EQ(unlock({large.handle()}), kSuccess);

    ASSERT_EQ(kqg_emu_get_allocation(small.handle(), &info), 0);
    EXPECT_EQ(info.size, 100u);
    EXPECT_EQ(get64(info.entry, 8), 0x5151u) << "the entry is kept as received";
    EXPECT_EQ(get32(info.entry, 28), 0x1234u);
    EXPECT_EQ(info.entry[32], 1);

    EXPECT_EQ(destroy({small.handle(), large.handle()}), kSuccess);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

// Descriptors are kept per allocation, while the private data belongs to the request and is
// therefore the same for both.
TEST_F(AllocationEscapeTest, EachAllocationKeepsItsDescriptorAndTheRequestsPrivateData)
{
    Allocation a(64), b(128);
    // Sets a word in b alone, before the creation, so that descriptors swapped between the two
    // allocations would fail the comparison.
    put32(b.descriptor.data(), 64, 99);
    ASSERT_EQ(create({&a, &b}), kSuccess);
    for (const Allocation *made : {&a, &b}) {
        kqg_emu_allocation info{};
        ASSERT_EQ(kqg_emu_get_allocation(made->handle(), &info), 0);
        EXPECT_EQ(std::memcmp(info.descriptor, made->descriptor.data(), sizeof info.descriptor), 0);
        unsigned char data[16] = {};
        ASSERT_EQ(kqg_emu_get_allocation_private_data(made->handle(), data, sizeof data),
                  sizeof privateData_);
        EXPECT_EQ(std::memcmp(data, privateData_, sizeof privateData_), 0);
    }
    // For a handle without an allocation the size returned is 0, and the null buffer of 0 bytes is
    // accepted.
    EXPECT_EQ(kqg_emu_get_allocation_private_data(0x12345, nullptr, 0), 0u) << "no allocation";
    EXPECT_EQ(destroy({a.handle(), b.handle()}), kSuccess);
}

// Two allocations are made together with a new resource and a third joins it later. Destroying the
// resource must take the late one too, and must cope with a member that has already gone.
TEST_F(AllocationEscapeTest, AResourceGroupsItsAllocationsAndGoesWithThem)
{
    Allocation a(64), b(64), c(64);
    uint32_t resource = 0;
    ASSERT_EQ(create({&a, &b}, 0, true, &resource), kSuccess);
    ASSERT_NE(resource, 0u);
    uint32_t named = 0;
    // Here the resource is named by its handle and the create-resource bit is off; the answer
    // repeats the handle, and the resource count stays at 1.
    ASSERT_EQ(create({&c}, resource, false, &named), kSuccess);
    EXPECT_EQ(named, resource);
    EXPECT_EQ(kqg_emu_resource_count(), 1u);
    kqg_emu_allocation info{};
    ASSERT_EQ(kqg_emu_get_allocation(c.handle(), &info), 0);
    EXPECT_EQ(info.resource, resource);

    EXPECT_EQ(destroy({b.handle()}), kSuccess) << "one allocation of a resource alone";
    EXPECT_EQ(kqg_emu_allocation_count(), 2u);
    EXPECT_EQ(destroy({}, resource), kSuccess);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    EXPECT_EQ(kqg_emu_resource_count(), 0u);

    uint32_t destroyed[4] = {};
    // The log has room for four handles and three are expected, so a surplus entry would show in
    // the count. It holds b from the single destroy, then a and c from the resource in the order
    // they were created.
    ASSERT_EQ(kqg_emu_get_destroyed_allocations(destroyed, 4), 3u);
    EXPECT_EQ(destroyed[0], b.handle()) << "in the order destroyed";
    EXPECT_EQ(destroyed[1], a.handle());
    EXPECT_EQ(destroyed[2], c.handle());
}

// Sends one bad request after another against one live and one destroyed allocation. Each must
// return its status, add exactly one violation and name the reason in the violation's text.
TEST_F(AllocationEscapeTest, HandlesNeverIssuedOrAlreadyDestroyedAreRefused)
{
    Allocation kept(64), gone(64);
    // Both are created in one request, so that gone holds a handle which really was issued; the
    // emulator tells such a handle from one it never gave out.
    ASSERT_EQ(create({&kept, &gone}), kSuccess);
    ASSERT_EQ(destroy({gone.handle()}), kSuccess);
    const uint32_t stranger = 0x12345;
    struct Case {
        const char *what;
        std::function<uint32_t()> send;
        uint32_t status;
        const char *reported;
    };
    // The cases share state and run in order. The destroy that lists kept twice must be refused
    // before it frees anything, because the later unlock case needs kept to be alive and unlocked
    // to get kInvalidParameter.
    const Case cases[] = {
        {"lock of a handle never issued", [&] { return lock(stranger); }, kInvalidHandle,
         "was never issued"},
        {"lock of a destroyed allocation", [&] { return lock(gone.handle()); }, kInvalidHandle,
         "was destroyed"},
        {"double destroy", [&] { return destroy({gone.handle()}); }, kInvalidHandle,
         "was destroyed"},
        {"destroy of a handle never issued", [&] { return destroy({stranger}); }, kInvalidHandle,
         "was never issued"},
        {"the same handle twice in one destroy",
         [&] { return destroy({kept.handle(), kept.handle()}); }, kInvalidHandle, "twice"},
        {"destroy of a resource never issued", [&] { return destroy({}, 0x30000099); },
         kInvalidHandle, "resource"},
        {"unlock of an allocation not locked", [&] { return unlock({kept.handle()}); },
         kInvalidParameter, "not locked"},
        {"unlock of a destroyed allocation", [&] { return unlock({gone.handle()}); },
         kInvalidHandle, "was destroyed"},
        {"destroy of an empty list", [&] { return destroy({}); }, kInvalidParameter, "list"},
    };
    // The count is read afresh for each case, so a case that raised no violation or two is
    // reported under its own name and not only in the total.
    for (const Case &c : cases) {
        const unsigned before = kqg_emu_violation_count();
        EXPECT_EQ(c.send(), c.status) << c.what;
        EXPECT_EQ(kqg_emu_violation_count(), before + 1) << c.what;
        EXPECT_NE(std::string(kqg_emu_last_violation()).find(c.reported), std::string::npos)
            << c.what << ": " << kqg_emu_last_violation();
    }
    EXPECT_EQ(kqg_emu_allocation_count(), 1u) << "nothing refused was destroyed";
    expectViolations(std::size(cases));
    EXPECT_EQ(destroy({kept.handle()}), kSuccess);
}

// A handle is valid only together with the device that made it. Naming a wrong but existing device
// is a violation; naming a device that does not exist fails without one.
TEST_F(AllocationEscapeTest, AllocationsBelongToTheirDevice)
{
    Allocation a(64);
    ASSERT_EQ(create({&a}), kSuccess);
    EscapeCall other(0);
    ASSERT_EQ(other.send(fd_), 0);
    // The fixture's device handle is put aside, since the allocation can only be destroyed in its
    // name at the end.
    const uint32_t mine = second_;
    second_ = get32(other.result, 12);
    EXPECT_EQ(lock(a.handle()), kInvalidHandle);
    EXPECT_NE(std::string(kqg_emu_last_violation()).find("another device"), std::string::npos);
    expectViolations(1);
    second_ = 0x4321;
    EXPECT_EQ(lock(a.handle()), kInvalidHandle) << "a device that does not exist";
    // The refused creation must leave the handle in a alone, because the last destroy still uses
    // it.
    EXPECT_EQ(create({&a}), kInvalidHandle);
    EXPECT_EQ(kqg_emu_violation_count(), 1u) << "only a handle of another device is a violation";
    second_ = mine;
    EXPECT_EQ(destroy({a.handle()}), kSuccess);
}

// A creation succeeds or fails as a whole. The allocation count of 1 after each case is owned,
// which is made first so that the case with the create-resource bit has a live resource to name.
TEST_F(AllocationEscapeTest, CreationsThatBreakTheRulesAreRefusedWhole)
{
    uint32_t resource = 0;
    Allocation owned(64);
    ASSERT_EQ(create({&owned}, 0, true, &resource), kSuccess);
    struct Case {
        const char *what;
        std::function<uint32_t()> send;
        uint32_t status;
    };
    // The entry repeats parts of the descriptor, and the two must agree. wrongWord has 7 in its
    // descriptor and gets 8 in its entry; wrongBit has bit 1 of byte 55 set and gets a cleared
    // byte 32 in its entry.
    Allocation fine(64), zero(0), wrongWord(64, 7), wrongBit(64, 0, 0x02);
    put32(wrongWord.entry.data(), 28, 8);
    wrongBit.entry[32] = 0;
    Allocation smallDescriptor(64);
    // Entry word +24 states the descriptor's size; 128 is refused because the size has to be 160.
    put32(smallDescriptor.entry.data(), 24, 128);
    // All 52 pointers name the same valid allocation, so nothing but their number is wrong with
    // the request.
    const std::vector<Allocation *> fiftyTwo(52, &fine);
    // In the first case the valid entry precedes the bad one. If entries were made one by one
    // without undoing them, fine would remain and the count would be 2.
    const Case cases[] = {
        {"an entry whose word +28 is not descriptor word 112",
         [&] { return create({&fine, &wrongWord}); }, kInvalidParameter},
        {"an entry whose bit 0 of +32 is not descriptor byte 55 bit 1",
         [&] { return create({&wrongBit}); }, kInvalidParameter},
        {"a descriptor of 0 bytes", [&] { return create({&zero}); }, kInvalidParameter},
        {"a descriptor size other than 160", [&] { return create({&smallDescriptor}); },
         kInvalidParameter},
        {"52 allocations", [&] { return create(fiftyTwo); }, kInvalidParameter},
        {"no allocations", [&] { return create({}); }, kInvalidParameter},
        {"a resource never issued", [&] { return create({&fine}, 0x30000099); }, kInvalidHandle},
        {"a resource given with the create-resource bit",
         [&] { return create({&fine}, resource, true); }, kInvalidParameter},
    };
    for (const Case &c : cases) {
        const unsigned before = kqg_emu_violation_count();
        EXPECT_EQ(c.send(), c.status) << c.what;
        EXPECT_EQ(kqg_emu_violation_count(), before + 1) << c.what;
        EXPECT_EQ(kqg_emu_allocation_count(), 1u) << c.what;
    }
    expectViolations(std::size(cases));
    EXPECT_EQ(destroy({}, resource), kSuccess);
}

// A size the caller states is checked before the kernel allocates anything for it: the
// test runs with a heap that cannot take the sizes stated.
TEST_F(AllocationEscapeTest, HugeStatedSizesAreRefusedBeforeAnythingIsMade)
{
    // Outside the process with the small heap the test ends here and checks nothing, as an attempt
    // to allocate the stated sizes might succeed there.
    if (!kqgtest::inSmallHeapProcess())
        return;
    Allocation fine(64);
    // Only the stated size changes; the private data itself stays as small as before, so the
    // emulator must refuse before it copies as well as before it allocates.
    privateDataSize_ = 0xffffffff;
    EXPECT_EQ(create({&fine}), kInvalidParameter) << "4 GiB of private data";

    uint32_t handle = 0x40000001;
    // Built by hand because the list is a single handle while the count at +24 claims 0xffffffff.
    // At 4 bytes a handle that would be almost 16 GiB to read from the address of one local
    // variable.
    EscapeCall destroyAll(7);
    put32(destroyAll.command, 8, second_);
    put64(destroyAll.command, 16, reinterpret_cast<uintptr_t>(&handle));
    put32(destroyAll.command, 24, 0xffffffff);
    EXPECT_EQ(send(destroyAll), kInvalidParameter) << "a list of 4 Gi handles";

    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    expectViolations(2);
}

// As a kernel does, a destroyed device takes its allocations and resources with it, and
// the emulator counts them so that a test can tell them from a leak.
TEST_F(AllocationEscapeTest, DestroyingADeviceFreesWhatItStillHolds)
{
    Allocation loose(64), grouped(64), others(64);
    ASSERT_EQ(create({&loose}), kSuccess);
    ASSERT_EQ(create({&grouped}, 0, true), kSuccess);
    EscapeCall other(0);
    ASSERT_EQ(other.send(fd_), 0);
    const uint32_t mine = second_;
    // From here the helpers speak for the second device. It is not switched back, because the
    // first device is about to go and others belongs to the second.
    second_ = get32(other.result, 12);
    ASSERT_EQ(create({&others}), kSuccess);

    EscapeCall destroyDevice(1);
    put32(destroyDevice.command, 8, first_);
    put32(destroyDevice.command, 12, mine);
    EXPECT_EQ(send(destroyDevice), kSuccess);

    // Two allocations, loose and grouped, and the one resource around grouped are reclaimed. The
    // allocation of the second device is not among them.
    EXPECT_EQ(kqg_emu_reclaimed_allocation_count(), 2u);
    EXPECT_EQ(kqg_emu_reclaimed_resource_count(), 1u);
    EXPECT_EQ(kqg_emu_get_allocation(loose.handle(), nullptr), -1);
    EXPECT_EQ(kqg_emu_allocation_count(), 1u) << "the other device keeps its allocation";
    EXPECT_EQ(kqg_emu_resource_count(), 0u);
    expectReclaimed(2, 1);
    EXPECT_EQ(destroy({others.handle()}), kSuccess);
}

// 512 MiB is more than the emulated card has. The failure must leave no allocation behind, not
// even one without memory.
TEST_F(AllocationEscapeTest, AnAllocationLargerThanVideoMemoryIsOutOfMemory)
{
    Allocation huge(512u << 20);
    EXPECT_EQ(create({&huge}), kOutOfMemory);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

// A rename replaces the allocation's handle during a lock and carries its state over, so a caller
// must go on with the handle the lock returns. Only a lock with flag 0x80 can trigger it.
TEST_F(AllocationEscapeTest, ADiscardingLockRenamesOnlyWhenTold)
{
    Allocation a(256);
    uint32_t resource = 0;
    ASSERT_EQ(create({&a}, 0, true, &resource), kSuccess);
    // Arms a single rename. The lock with 0x10 that follows must not use it up, or the first
    // discarding lock would keep its handle.
    kqg_emu_rename_on_discard(1);
    uint32_t locked = 0;
    EXPECT_EQ(lock(a.handle(), 0x10, &locked), kSuccess);
    EXPECT_EQ(locked, a.handle()) << "a lock without the discard flag keeps its handle";
    void *address = nullptr;
    ASSERT_EQ(lock(a.handle(), 0x80, &locked, &address), kSuccess);
    ASSERT_NE(locked, a.handle());
    kqg_emu_allocation info{};
    EXPECT_EQ(kqg_emu_get_allocation(a.handle(), &info), -1) << "the old handle is gone";
    ASSERT_EQ(kqg_emu_get_allocation(locked, &info), 0);
    EXPECT_EQ(info.memory, address);
    // One lock was taken under the old handle and one by the renaming call, so the count moved to
    // the new handle with the allocation, as did its resource.
    EXPECT_EQ(info.locks, 2u);
    EXPECT_EQ(info.resource, resource);
    uint32_t again = 0;
    EXPECT_EQ(lock(locked, 0x80, &again), kSuccess);
    EXPECT_EQ(again, locked) << "one rename was asked for";
    // Three locks were granted and one is given back; destroying the resource succeeds with the
    // other two still held.
    EXPECT_EQ(unlock({locked}), kSuccess);
    EXPECT_EQ(destroy({}, resource), kSuccess);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

// A kernel waits for the GPU before it grants a lock, unless the lock may not wait.
TEST_F(AllocationEscapeTest, ABusyAllocationRefusesOnlyALockThatMayNotWait)
{
    Allocation a(256);
    ASSERT_EQ(create({&a}), kSuccess);
    kqg_emu_busy_on_lock(2);
    uint32_t locked = 0;
    void *address = nullptr;
    // Flags 0x14 and 0x10 differ in bit 0x04, which is the one that forbids waiting: with it a
    // busy allocation is refused, without it the lock is granted.
    EXPECT_EQ(lock(a.handle(), 0x14, &locked, &address), KQG_EMU_STATUS_GPU_BUSY);
    kqg_emu_allocation info{};
    ASSERT_EQ(kqg_emu_get_allocation(a.handle(), &info), 0);
    EXPECT_EQ(info.locks, 0u) << "a refused lock holds nothing";
    ASSERT_EQ(lock(a.handle(), 0x10, &locked, &address), kSuccess) << "this one waits";
    EXPECT_EQ(locked, a.handle());
    EXPECT_EQ(address, info.memory);
    EXPECT_EQ(lock(a.handle(), 0x14, &locked), kSuccess) << "the GPU is done";
    ASSERT_EQ(kqg_emu_get_allocation(a.handle(), &info), 0);
    // The two granted locks are counted and the refused one is not, so exactly two unlocks follow.
    EXPECT_EQ(info.locks, 2u);
    EXPECT_EQ(unlock({a.handle()}), kSuccess);
    EXPECT_EQ(unlock({a.handle()}), kSuccess);
    EXPECT_EQ(destroy({a.handle()}), kSuccess);
    EXPECT_EQ(kqg_emu_violation_count(), 0u) << "a busy answer is no violation";
}

// Creation writes back into the caller's descriptor, but only where bit 0x40 of byte 61 is set.
TEST_F(AllocationEscapeTest, ThePhysicalAddressIsWrittenIntoDescriptorsThatAskForIt)
{
    Allocation asking(64), plain(64);
    asking.descriptor[61] = 0x40;
    // A marker in the first word of the descriptor that does not ask; it would be overwritten if
    // the address were stored regardless.
    put32(plain.descriptor.data(), 0, 0xdddd);
    ASSERT_EQ(create({&asking, &plain}), kSuccess);
    kqg_emu_allocation info{};
    ASSERT_EQ(kqg_emu_get_allocation(asking.handle(), &info), 0);
    EXPECT_NE(info.gpu_address, 0u);
    EXPECT_EQ(get64(asking.descriptor.data(), 0), info.gpu_address);
    EXPECT_EQ(get64(plain.descriptor.data(), 0), 0xddddu);
    uint32_t patch = 0;
    EXPECT_EQ(patchInfo(asking.handle(), &patch), kSuccess);
    // The patch value is the low 32 bits of the GPU address, as the answer has only 4 bytes.
    EXPECT_EQ(patch, static_cast<uint32_t>(info.gpu_address)) << "sub-code 44";
    EXPECT_EQ(destroy({asking.handle(), plain.handle()}), kSuccess);
}

// A wrong input size counts as a violation, an unknown handle does not. The marker in patch shows
// that neither failure writes an answer.
TEST_F(AllocationEscapeTest, PatchInformationFailsForUnknownHandlesAndOddSizes)
{
    Allocation a(64);
    ASSERT_EQ(create({&a}), kSuccess);
    uint32_t patch = 0xeeee;
    EXPECT_EQ(patchInfo(a.handle(), &patch, 8), kInvalidParameter);
    EXPECT_EQ(kqg_emu_violation_count(), 1u) << "a malformed request";
    ASSERT_EQ(destroy({a.handle()}), kSuccess);
    EXPECT_EQ(patchInfo(a.handle(), &patch), kInvalidHandle);
    EXPECT_EQ(kqg_emu_violation_count(), 1u) << "a question about a handle of no allocation";
    EXPECT_EQ(patch, 0xeeeeu);
    expectViolations(1);
}

// Opening a resource gives the opening device a handle of its own for the resource's
// first allocation: the same memory and data, no resource, and its own description.
TEST_F(AllocationEscapeTest, OpeningAResourceGivesTheOpenerAHandleOfItsOwn)
{
    Allocation surface(4096 * 64);
    // These four words are what escape 23 reports, so each gets a value of its own; a mix-up of
    // two fields would show.
    put32(surface.descriptor.data(), 64, 21);    // format
    put32(surface.descriptor.data(), 76, 1024);  // width
    put32(surface.descriptor.data(), 80, 64);    // height
    put32(surface.descriptor.data(), 84, 4096);  // pitch
    uint32_t resource = 0;
    ASSERT_EQ(create({&surface}, 0, true, &resource), kSuccess);

    EscapeCall info(23);
    put32(info.command, 8, second_);
    put32(info.command, 12, surface.handle());
    ASSERT_EQ(send(info), kSuccess);
    // Words from +16 of the result: width, height, pitch, format, size in bytes (4096 * 64 =
    // 262144), the handle asked about, and two zeros.
    const uint32_t expected[8] = {1024, 64, 4096, 21, 4096 * 64, surface.handle(), 0, 0};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(get32(info.result, 16 + 4 * i), expected[i]) << "word " << i;

    emu_test::OpenResource open(second_, resource);
    ASSERT_EQ(send(open.escape), kSuccess);
    const uint32_t opened = open.handle();
    EXPECT_NE(opened, surface.handle());
    EXPECT_EQ(std::memcmp(open.data, surface.descriptor.data(), sizeof open.data), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), 2u);
    kqg_emu_allocation creators{}, openers{};
    ASSERT_EQ(kqg_emu_get_allocation(surface.handle(), &creators), 0);
    ASSERT_EQ(kqg_emu_get_allocation(opened, &openers), 0);
    EXPECT_EQ(openers.memory, creators.memory);
    EXPECT_EQ(openers.gpu_address, creators.gpu_address);
    EXPECT_EQ(openers.size, creators.size);
    EXPECT_EQ(openers.resource, 0u) << "the opener's handle belongs to no resource";
    // The same escape is sent again with only the handle replaced; word 5 of the answer, at +36,
    // must follow it.
    put32(info.command, 12, opened);
    ASSERT_EQ(send(info), kSuccess);
    EXPECT_EQ(get32(info.result, 16 + 4 * 5), opened) << "described under its own handle";

    // Destroying the resource ends only the creator's handle. Later opens fail, but the handle
    // opened before stays and has to be destroyed by itself.
    ASSERT_EQ(destroy({}, resource), kSuccess);
    EXPECT_EQ(send(open.escape), kInvalidHandle) << "the resource is gone";
    EXPECT_EQ(destroy({opened}), kSuccess);
}

// Either handle may go first: the other keeps the memory with its contents (the
// sanitizer would see memory freed under it), and the memory goes with the last one.
TEST_F(AllocationEscapeTest, EitherHandleOfAnOpenedAllocationMayGoFirst)
{
    for (const bool openerFirst : {true, false}) {
        SCOPED_TRACE(openerFirst ? "the opener's handle first" : "the creator's handle first");
        Allocation surface(4096);
        uint32_t resource = 0;
        ASSERT_EQ(create({&surface}, 0, true, &resource), kSuccess);
        void *written = nullptr;
        ASSERT_EQ(lock(surface.handle(), 0, nullptr, &written), kSuccess);
        // The pattern is written through the creator's handle before the open, so finding it later
        // through the surviving handle proves that the memory is shared and was not made anew.
        std::memset(written, 0x5a, 4096);
        ASSERT_EQ(unlock({surface.handle()}), kSuccess);
        emu_test::OpenResource open(second_, resource);
        ASSERT_EQ(send(open.escape), kSuccess);

        const uint32_t gone = openerFirst ? open.handle() : surface.handle();
        const uint32_t kept = openerFirst ? surface.handle() : open.handle();
        // The creator's side goes by way of its resource, the opener's by its handle, since an
        // opened handle belongs to no resource.
        ASSERT_EQ(openerFirst ? destroy({gone}) : destroy({}, resource), kSuccess);
        EXPECT_EQ(kqg_emu_allocation_count(), 1u) << "the other handle is still held";
        EXPECT_EQ(lock(gone), kInvalidHandle);
        EXPECT_NE(std::string(kqg_emu_last_violation()).find("was destroyed"), std::string::npos)
            << kqg_emu_last_violation();
        void *read = nullptr;
        ASSERT_EQ(lock(kept, 0, nullptr, &read), kSuccess);
        EXPECT_EQ(read, written) << "the same memory";
        const auto *bytes = static_cast<const unsigned char *>(read);
        EXPECT_TRUE(std::all_of(bytes, bytes + 4096, [](unsigned char b) { return b == 0x5a; }));
        ASSERT_EQ(unlock({kept}), kSuccess);

        ASSERT_EQ(openerFirst ? destroy({}, resource) : destroy({kept}), kSuccess);
        EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    }
    // One violation per pass, from the lock of the handle that is gone.
    expectViolations(2);
}

// Another device of the card may open a resource; the handle is its device's, and what
// that device leaves of it the kernel frees with the device, not with the creator's.
TEST_F(AllocationEscapeTest, AnotherDeviceOpensAndItsHandleGoesWithItsDevice)
{
    Allocation surface(64);
    uint32_t resource = 0;
    ASSERT_EQ(create({&surface}, 0, true, &resource), kSuccess);
    EscapeCall other(0);
    ASSERT_EQ(send(other), kSuccess);
    // The open names the second device, taken from +12 of its creation result, although the
    // resource was made by the fixture's device.
    emu_test::OpenResource open(get32(other.result, 12), resource);
    ASSERT_EQ(send(open.escape), kSuccess);
    EXPECT_EQ(lock(open.handle()), kInvalidHandle) << "not this device's handle";
    EXPECT_NE(std::string(kqg_emu_last_violation()).find("belongs to another device"),
              std::string::npos)
        << kqg_emu_last_violation();

    EscapeCall destroyOther(1);
    // Both handles of the second device are needed, from +8 and +12 of its creation result; first_
    // and second_ would destroy the fixture's device instead.
    put32(destroyOther.command, 8, get32(other.result, 8));
    put32(destroyOther.command, 12, get32(other.result, 12));
    ASSERT_EQ(send(destroyOther), kSuccess);
    EXPECT_EQ(kqg_emu_reclaimed_allocation_count(), 1u);
    kqg_emu_allocation freed{};
    EXPECT_EQ(kqg_emu_get_allocation(open.handle(), &freed), -1);
    EXPECT_EQ(lock(surface.handle()), kSuccess) << "the creator's allocation stays";
    EXPECT_EQ(unlock({surface.handle()}), kSuccess);
    EXPECT_EQ(destroy({}, resource), kSuccess);
    // One allocation and no resource: the opened handle was in none, and the creator's resource
    // was destroyed in the regular way.
    expectReclaimed(1, 0);
    expectViolations(1);
}

TEST_F(AllocationEscapeTest, TheReservedVideoMemoryIsUsableHostMemory)
{
    EscapeCall memory = emu_test::genericEscape({1, 16}, 40);
    ASSERT_EQ(send(memory), kSuccess);
    auto *start = reinterpret_cast<unsigned char *>(get64(memory.result, 40));
    const uint32_t size = get32(memory.result, 48);
    ASSERT_NE(start, nullptr);
    ASSERT_GT(size, 0u);
    // Writing the first and the last byte shows that the whole stated range is mapped, not just
    // its start.
    start[0] = start[size - 1] = 1;
    EscapeCall address = emu_test::genericEscape({1, 17}, 40);
    ASSERT_EQ(send(address), kSuccess);
    EXPECT_NE(get64(address.result, 40), 0u);
}

}  // namespace
