// Relocation slots, allocation descriptors and the core's allocation records.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "core/mm_exc.h"
#include "core/rm_resource_exc.h"
#include "emulator/kqg_emu.h"
#include "server_fixture.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

using coretest::packed;
using coretest::ServerMemory;
using Descriptor = std::array<unsigned char, 160>;

// SlotBase[n] is the sum of the slots of all ids below n, so the slots owned by an id are the
// difference to the next entry: id 3 has 35 - 3 = 32. The entry at 92 is the total and serves as
// the size of tables indexed by slot.
TEST(SlotBase, PrefixSumsOfTheSlotsPerDriverId)
{
    mmInitSlotID_exc();
    EXPECT_EQ(SlotBase[0], 0);
    EXPECT_EQ(SlotBase[3], 3);
    EXPECT_EQ(SlotBase[4], 35);
    EXPECT_EQ(SlotBase[9], 167);
    EXPECT_EQ(SlotBase[92], 1275);
    // The second run must start its sum from zero again; continuing from the old total would move
    // every relocation slot.
    mmInitSlotID_exc();
    EXPECT_EQ(SlotBase[92], 1275) << "every creation rebuilds the same table";
}

// The request is taken by value, so setting its output pointer to the local array does not reach
// the caller. The array is filled with 0xee beforehand, which means that a byte the core fails to
// write, even one that should be zero, differs from the expected descriptor.
Descriptor describe(ServerMemory &server, MMARG_ALLOC_EXC request)
{
    Descriptor bytes;
    bytes.fill(0xee);
    request.pOutput = bytes.data();
    mmCreateAllocationDesc_exc(server.get(), &request);
    return bytes;
}

// A descriptor written field by field from the table of its offsets.
struct Golden {
    // Starts as zeros, so each byte a test does not name is expected to be zero. Both setters
    // return the object to allow chaining, and a later call overwrites an earlier one at the same
    // offset.
    Descriptor bytes{};
    Golden &word(size_t offset, uint32_t value)
    {
        kqgtest::put32(bytes.data(), offset, value);
        return *this;
    }
    Golden &byte(size_t offset, uint8_t value)
    {
        bytes[offset] = value;
        return *this;
    }
};

// Driver id 73 asks for any video memory but gets segment 1 alone, so the slot word and both
// segment masks are 1. Compares all 160 bytes, not just the named fields.
TEST(AllocationDescriptor, FlagBufferWithoutResource)
{
    ServerMemory server;
    const Descriptor d = describe(server, {4096, 0, MM_POOL_ANY_VIDEO, 73, nullptr, nullptr});
    const Golden golden = Golden()
                              .word(16, 32)           // alignment of type 24
                              .word(20, 4096)         // size
                              .word(32, 1)            // slot A: segment 1
                              .word(36, 1)            // segment masks
                              .word(40, 1)
                              .word(44, 2)
                              .word(48, 16)           // no application
                              .byte(60, 0x80)         // no resource
                              .word(100, 0xc8000000)  // priority
                              .word(104, 24);         // type
    EXPECT_EQ(d, golden.bytes) << "CPU access clear: a flag buffer, in local video memory";

    // The option sets the CPU access bit in byte 52, which is zero in the expected descriptor
    // above.
    server->options.KQGDW_UseCPUBlt = 1;
    const Descriptor cpu = describe(server, {4096, 0, MM_POOL_ANY_VIDEO, 73, nullptr, nullptr});
    EXPECT_EQ(cpu[52], 1);
}

// The second request field is 1 here, which sets bytes 28 to 30 and a cache bit in each slot. A
// slot takes six bits, with the segment at the bottom and the cache bit worth 0x20: 0x21 | 0x22 <<
// 6 | 0x23 << 12 = 0x238a1. In the masks segment n is bit n - 1, so segments 1 to 3 give 7.
TEST(AllocationDescriptor, CachedGeneralVideoAllocationUsesThreeSlots)
{
    ServerMemory server;
    const Descriptor d = describe(server, {8192, 1, MM_POOL_ANY_VIDEO, 75, nullptr, nullptr});
    const Golden golden = Golden()
                              .word(16, 4096)
                              .word(20, 8192)
                              .byte(28, 0x80)
                              .byte(29, 0x80)
                              .byte(30, 0x80)
                              .word(32, 0x238a1)  // segments 1, 2, 3, each with the cache bit
                              .word(36, 7)
                              .word(40, 7)
                              .word(44, 2)
                              .word(48, 16)
                              .byte(52, 1)
                              .byte(60, 0x80)
                              .word(100, 0xc8000000)
                              .word(104, 25);
    EXPECT_EQ(d, golden.bytes);
}

TEST(AllocationDescriptor, ApplicationWordAndTheBareType35)
{
    ServerMemory server;
    // Backing the header with 64-bit words gives it suitable alignment, and the extra element
    // covers a size that is not a multiple of eight. Everything except the application id stays
    // zero.
    std::vector<uint64_t> patch(sizeof(APM_PATCH_HEADER) / 8 + 1, 0);
    server->pPatch = reinterpret_cast<APM_PATCH_HEADER *>(patch.data());
    // Ids 39 and 43 share the word 64, while 41 gives 16, the same value a descriptor carries when
    // there is no application.
    for (auto [app, word] : {std::pair{39u, 64u}, {43u, 64u}, {41u, 16u}, {57u, 4u}, {80u, 3u}}) {
        server->pPatch->appId = app;
        const Descriptor d = describe(server, {64, 0, MM_POOL_LOCAL, 74, nullptr, nullptr});
        EXPECT_EQ(kqgtest::get32(d.data(), 48), word) << app;
        EXPECT_EQ(d[61], 4) << "type 35 without resource";
        EXPECT_EQ(kqgtest::get32(d.data(), 104), 35u);
        // Other requests for local memory without a resource are widened to any video memory; this
        // type is an exception, so a single segment remains.
        EXPECT_EQ(kqgtest::get32(d.data(), 32), 1u) << "type 35 keeps local memory";
    }
}

// Names bits by their byte within the resource's flag bytes, which lets the tables below state raw
// positions independently of any field names.
struct ResourceFlag {
    unsigned byte;
    uint8_t bits;
};

// Bits are merged with OR, so a byte may be listed twice. The byte index is not checked and must
// lie within the flag array.
RM_RESOURCE_EXC resourceWith(std::initializer_list<ResourceFlag> flags)
{
    RM_RESOURCE_EXC r{};
    for (const ResourceFlag &flag : flags)
        r.flags.bytes[flag.byte] |= flag.bits;
    return r;
}

// The driver id is 0 in these rows, leaving the decision to the resource flags. Several rows set
// more than one flag to fix the precedence: primary beats render target, the overlay bit beats a
// render-target texture, and the reserved bit beats the overlay.
TEST(AllocationDescriptor, TypeOfAResourceWithoutDriverId)
{
    struct Case {
        const char *what;
        RM_RESOURCE_EXC resource;
        uint32_t type;
    };
    const Case cases[] = {
        {"render-target texture", resourceWith({{4, 0x09}}), 5},
        {"render target", resourceWith({{4, 0x01}}), 7},
        {"render-target texture overlay", resourceWith({{4, 0x09}, {5, 0x80}}), 30},
        {"primary", resourceWith({{5, 0x02}, {4, 0x01}}), 29},
        {"depth/stencil texture", resourceWith({{4, 0x0a}}), 6},
        {"depth/stencil", resourceWith({{4, 0x02}}), 9},
        {"stencil only", resourceWith({{4, 0x04}}), 11},
        {"texture", resourceWith({{4, 0x08}}), 4},
        {"ZL1 buffer", resourceWith({{1, 0x80}}), 15},
        {"decode target", resourceWith({{5, 0x10}}), 26},
        {"index buffer", resourceWith({{4, 0x40}}), 2},
        {"other buffer", resourceWith({{4, 0x80}}), 3},
        {"vertex buffer", resourceWith({{4, 0x20}}), 1},
        {"stream output", resourceWith({{4, 0x10}}), 13},
        {"nothing", resourceWith({}), 0},
        {"reserved type wins", resourceWith({{4, 0x09}, {5, 0x80}, {12, 0x01}}), 37},
    };
    ServerMemory server;
    for (const Case &c : cases) {
        // The request takes a pointer to a mutable resource, so each row works on a copy of the
        // constant table entry.
        RM_RESOURCE_EXC resource = c.resource;
        MMARG_ALLOC_EXC request{4096, 0, MM_POOL_LOCAL, 0, &resource, nullptr};
        EXPECT_EQ(mmGetAllocationType_exc(server.get(), &request), c.type) << c.what;
    }
    // The same texture flags gave type 4 above; with driver id 36 the result is 18, so the flags
    // are not consulted for it.
    RM_RESOURCE_EXC texture = resourceWith({{4, 0x08}});
    MMARG_ALLOC_EXC byId{4096, 0, MM_POOL_LOCAL, 36, &texture, nullptr};
    EXPECT_EQ(mmGetAllocationType_exc(server.get(), &byId), 18u) << "a driver id decides";
}

// Pools are 2 for local, 4 for non-local and 6 for both. The rows fix which rule wins when several
// apply: a shared resource stays non-local although option 1 asks for local, and unordered access
// stays local although option 2 asks for non-local.
TEST(AllocationDescriptor, PoolByTypeResourceAndOption)
{
    struct Case {
        const char *what;
        uint32_t requested;
        MM_DRIVERID_EXC id;
        RM_RESOURCE_EXC resource;
        bool withResource;
        uint32_t poolSetting;
        uint32_t pool;
    };
    const Case cases[] = {
        {"type 23 is local", 4, 47, {}, false, 0, 2},
        {"type 26 turns any video into local", 6, 0, resourceWith({{5, 0x10}}), true, 0, 2},
        {"type 32 is non-local", 2, 5, {}, false, 0, 4},
        {"local without resource becomes any video", 2, 75, {}, false, 0, 6},
        {"local software resource stays", 2, 0, resourceWith({{4, 0x08}, {9, 0x02}}), true, 0, 2},
        {"shared resource is non-local", 6, 0, resourceWith({{4, 0x08}, {9, 0x04}}), true, 1, 4},
        {"dynamic resource is non-local", 6, 0, resourceWith({{4, 0x08}, {8, 0x04}}), true, 0, 4},
        {"shadow is non-local", 6, 0, resourceWith({{4, 0x08}, {2, 0x20}}), true, 0, 4},
        {"unordered access is local", 4, 0, resourceWith({{4, 0x08}, {3, 0x02}}), true, 2, 2},
        {"option 1 gives local", 4, 75, {}, false, 1, 2},
        {"option 2 gives non-local", 6, 75, {}, false, 2, 4},
        {"forced pools ignore the option", 4, 73, {}, false, 2, 2},
    };
    for (const Case &c : cases) {
        // A new server per row keeps one row's pool setting from leaking into the next.
        ServerMemory server;
        server->options.KQGDW_DefaultPoolSettings = c.poolSetting;
        RM_RESOURCE_EXC resource = c.resource;
        MMARG_ALLOC_EXC request{64, 0, c.requested, c.id, c.withResource ? &resource : nullptr,
                                nullptr};
        // The pool depends on the type as well as the request, so the type has to be worked out
        // first and passed on.
        const uint32_t type = mmGetAllocationType_exc(server.get(), &request);
        EXPECT_EQ(mmGetAllocationPoolType_exc(server.get(), &request, type), c.pool) << c.what;
    }
}

// Gives each copied field a different value, so that two fields swapped in the descriptor cannot
// go unnoticed. The pitch is taken from the subresource record and not from the resource itself.
TEST(AllocationDescriptor, ResourceFieldsTravelIntoTheDescriptor)
{
    RM_SUBRESOURCEINFO_EXC subresource{};
    subresource.pitch = 1280;
    // Just provides a non-null pointer: the test depends on whether a flag buffer is present, not
    // on its contents.
    int flagBuffer = 0;
    RM_RESOURCE_EXC r = resourceWith({{4, 0x08}, {0, 0x04}, {9, 0x04}, {5, 0x86}, {12, 0x08}});
    r.format = 21;
    r.width = 320;
    r.height = 240;
    r.bitsPerElement = 32;
    r.subresources = &subresource;
    r.vidPnSourceId = 0x11;
    r.requestedWidth = 0x22;
    r.rotation = 0x33;
    r.requestWords2[1] = 0x44;
    r.flagBufInfo = reinterpret_cast<RM_FLAGBUF_INFO *>(&flagBuffer);
    ServerMemory server;
    const Descriptor d = describe(server, {65536, 0, MM_POOL_ANY_VIDEO, 0, &r, nullptr});
    EXPECT_EQ(kqgtest::get32(d.data(), 104), 30u) << "an overlay, primary or not";
    EXPECT_EQ(d[52], 0x80 | 0x04 | 0x01) << "slice-major, CPU-optimised, CPU access";
    EXPECT_EQ(d[53], 1) << "overlay";
    EXPECT_EQ(d[55], 3) << "shared and primary";
    EXPECT_EQ(d[56], 1) << "direct-flip bit";
    EXPECT_EQ(d[60], 1) << "with resource";
    EXPECT_EQ(kqgtest::get32(d.data(), 64), 21u);
    EXPECT_EQ(kqgtest::get32(d.data(), 76), 320u);
    EXPECT_EQ(kqgtest::get32(d.data(), 80), 240u);
    EXPECT_EQ(kqgtest::get32(d.data(), 84), 1280u);
    EXPECT_EQ(kqgtest::get32(d.data(), 96), 32u);
    EXPECT_EQ(kqgtest::get32(d.data(), 112), 0x11u);
    EXPECT_EQ(kqgtest::get32(d.data(), 116), 0x22u);
    EXPECT_EQ(kqgtest::get32(d.data(), 140), 0x33u);
    EXPECT_EQ(kqgtest::get32(d.data(), 148), 0x44u);
    // Any video memory was requested, but the shared flag narrows it to non-local and the
    // CPU-optimised flag picks segment 3. That leaves one slot with value 3 and the mask 1 << 2 =
    // 4.
    EXPECT_EQ(kqgtest::get32(d.data(), 32), 3u) << "shared: non-local, CPU-optimised: segment 3";
    EXPECT_EQ(kqgtest::get32(d.data(), 36), 4u);

    RM_RESOURCE_EXC texture = resourceWith({{4, 0x08}});
    texture.flagBufInfo = r.flagBufInfo;
    // Without the cache bit the two slots read 1 | 2 << 6 = 0x81, and segments 1 and 2 give the
    // mask 3. The flag buffer is what removes the third slot.
    const Descriptor any = describe(server, {4096, 0, MM_POOL_ANY_VIDEO, 0, &texture, nullptr});
    EXPECT_EQ(kqgtest::get32(any.data(), 32), 1u | 2u << 6) << "slots A = 1 and B = 2";
    EXPECT_EQ(kqgtest::get32(any.data(), 36), 3u) << "no slot C with a flag buffer";
    RM_RESOURCE_EXC video = resourceWith({{2, 0x01}});
    MMARG_ALLOC_EXC videoRequest{4096, 0, MM_POOL_ANY_VIDEO, 0, &video, nullptr};
    EXPECT_EQ(mmGetAllocationPriority_exc(server.get(), &videoRequest, 0), 0xc8000000u);
}

// Driver id 200 lies beyond the 92 known ids and yields type 0 instead of reading past the table.
// Type 38 likewise gets the fallback alignment 16384 and priority 0x28000000, while types 35 and
// 25 show regular entries beside it.
TEST(AllocationDescriptor, AlignmentAndPriorityFallBackOutsideTheTables)
{
    ServerMemory server;
    MMARG_ALLOC_EXC request{64, 0, MM_POOL_LOCAL, 200, nullptr, nullptr};
    EXPECT_EQ(mmGetAllocationType_exc(server.get(), &request), 0u);
    EXPECT_EQ(mmGetAllocationAlingment_exc(server.get(), &request, 38), 16384u);
    EXPECT_EQ(mmGetAllocationPriority_exc(server.get(), &request, 38), 0x28000000u);
    EXPECT_EQ(mmGetAllocationPriority_exc(server.get(), &request, 35), 0xa0001000u);
    EXPECT_EQ(mmGetAllocationAlingment_exc(server.get(), &request, 25), 4096u);
}

// ---------------------------------------------------------------------------------------
// Allocations against the emulated kernel

class CoreAllocationTest : public coretest::HardwareTest {};

// Follows a record through its life: allocation, a wait, the release and a second release. The
// emulator's allocation and escape counts show what reached the kernel, which the return codes
// alone would not.
TEST_F(CoreAllocationTest, AllocationRecordsTheKernelsAllocationAndIsFreedOnce)
{
    MM_ALLOCATION_EXC general{};
    // Preset to all ones to show that the allocation clears the two low bits and keeps the other
    // six, giving 0xfc. The event record starts at zero and ends with exactly those two bits set.
    general.placement = 0xff;
    general.descriptorByte156 = 0x5a;
    MMARG_ALLOC_EXC request{8192, 0, MM_POOL_ANY_VIDEO, 75, nullptr, &general};
    ASSERT_EQ(mmAlloc_exc(server_.get(), &request), 0);
    EXPECT_NE(packed(general.hAllocation), 0u);
    EXPECT_EQ(packed(general.size), 8192u);
    EXPECT_EQ(packed(general.alignment), 4096u);
    EXPECT_EQ(packed(general.segmentMask), 7u);
    EXPECT_EQ(packed(general.driverId), 75u);
    EXPECT_EQ(packed(general.descriptorFlags), 1u) << "CPU access";
    EXPECT_EQ(packed(general.placement), 0xfc);
    kqg_emu_allocation kernel{};
    ASSERT_EQ(kqg_emu_get_allocation(mmSvcAllocation(&general)->hKernel, &kernel), 0);
    EXPECT_EQ(kernel.size, 8192u);

    MM_ALLOCATION_EXC event{};
    MMARG_ALLOC_EXC eventRequest{8, 10, MM_POOL_NONLOCAL, 69, nullptr, &event};
    ASSERT_EQ(mmAlloc_exc(server_.get(), &eventRequest), 0);
    // Segments 2 and 3 are bits 1 and 2 of the mask, hence 6.
    EXPECT_EQ(packed(event.segmentMask), 6u);
    EXPECT_EQ(packed(event.placement), 0x03) << "fixed to segments 2 and 3";
    EXPECT_EQ(kqg_emu_allocation_count(), 2u);

    // Taken just before the wait, so the escapes of the two allocations are left out of the
    // search.
    const size_t escapes = kqg_emu_escape_count();
    EXPECT_EQ(mmSync_exc(server_.get(), &general, 1), 0);
    const std::vector<kqg_emu_escape> locks = kqgtest::escapesOf(8, escapes);
    // Waiting is done by one lock escape, 8, and one matching escape 9; a lock without its
    // counterpart would leave the allocation locked.
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(kqgtest::get32(locks[0].command, 48) & 0x10, 0x10u) << "a lock only to wait";
    EXPECT_EQ(kqgtest::escapesOf(9, escapes).size(), 1u);

    EXPECT_EQ(mmFree_exc(server_.get(), &general), 0);
    EXPECT_EQ(mmFree_exc(server_.get(), &event), 0);
    // Clearing the handle is what makes the second release harmless: the call still returns 0 but
    // sends no further escape.
    EXPECT_EQ(packed(general.hAllocation), 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    const size_t before = kqg_emu_escape_count();
    EXPECT_EQ(mmFree_exc(server_.get(), &general), 0);
    EXPECT_EQ(kqg_emu_escape_count(), before) << "nothing to free";
}

// The size of 77 is a marker. After a refused allocation it must still be there and the handle
// still zero, so a caller can pass the record to mmFree_exc or try again.
TEST_F(CoreAllocationTest, RefusedAllocationLeavesTheRecordAlone)
{
    kqg_emu_fail_escape(6, 0x80000002, 1);
    MM_ALLOCATION_EXC record{};
    record.size = 77;
    MMARG_ALLOC_EXC request{4096, 0, MM_POOL_ANY_VIDEO, 75, nullptr, &record};
    EXPECT_LT(mmAlloc_exc(server_.get(), &request), 0);
    EXPECT_EQ(packed(record.hAllocation), 0u);
    EXPECT_EQ(packed(record.size), 77u);

    // This server has no service record behind it, so the call must report an error on its own,
    // without the injected failure used above.
    ServerMemory bare;
    EXPECT_LT(mmAlloc_exc(bare.get(), &request), 0) << "no service record";
}

}  // namespace
