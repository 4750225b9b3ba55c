// Resource destruction, also of creations that failed halfway, shadows, the small-resource
// pool entry, dirty status and the usage of video surfaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "host_memory.h"
#include "rm_layout_fixture.h"
#include "rm_resource_fixture.h"
#include "support/record_fields.h"
#include "support/status_codes.h"

namespace {

using coretest::expectCarved;
using coretest::kernelAllocation;
using coretest::packed;
using coretest::ResourceRecord;
using coretest::ResourceRequest;
using namespace coretest::resource_flags;
using coretest::ResourceTest;

using kqgtest::kOutOfMemory;
using kqgtest::kInvalidArgument;

// ---------------------------------------------------------------------------------------
// Destroying what is still referenced

TEST_F(ResourceTest, DestroyingAReferencedResourceSubmitsBeforeReleasing)
{
    // The count of live emulator allocations is taken before the record exists, so the last
    // expectation proves that create and destroy balance, whatever the fixture itself holds.
    const size_t before = kqg_emu_allocation_count();
    ResourceRecord record(server(), {.width = 256, .height = 128, .flags = {kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    EXPECT_EQ(rmIsResourceInUse_exc(server(), record.get()), 0u);
    // The handle has to be read while the resource lives, since destroy gives the allocation back
    // and the handle is then needed to search the submitted list.
    const uint32_t handle = kernelHandle(record->allocations[0]);
    // This reference is what turns the in-use answer from 0 to 1 and makes destroy take its
    // submitting path; the next test leaves it out and sees no submission.
    reference(record.get());
    EXPECT_EQ(rmIsResourceInUse_exc(server(), record.get()), 1u);

    // Both counters are read just before destroy, so they serve as the index of the first new
    // submission and the first new escape, and whatever creation sent stays out of the comparison.
    const size_t submissions = kqg_emu_submission_count();
    const size_t escapes = kqg_emu_escape_count();
    EXPECT_EQ(record.destroy(), 0);
    // Fatal, because the next line reads the submission at index submissions, which exists only if
    // destroy made one.
    ASSERT_EQ(kqg_emu_submission_count(), submissions + 1);
    const std::vector<kqg_emu_allocation_entry> listed = submittedAllocations(submissions);
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const kqg_emu_allocation_entry &e) { return e.handle == handle; }));
    const std::vector<kqg_emu_escape> sent = kqgtest::escapesSince(escapes);
    // The order is judged by the first escape of code 10, the submission, and the first of code 7,
    // the release, in the list of what destroy sent.
    const auto submitted = std::find_if(sent.begin(), sent.end(),
                                        [](const kqg_emu_escape &e) { return e.code == 10; });
    const auto released = std::find_if(sent.begin(), sent.end(),
                                       [](const kqg_emu_escape &e) { return e.code == 7; });
    ASSERT_NE(released, sent.end());
    // The search for code 10 needs no end check of its own: if none was sent, submitted equals
    // end(), which is past released, and the comparison fails.
    EXPECT_LT(submitted, released) << "the commands go before their memory";
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

TEST_F(ResourceTest, DestroyingAnUnreferencedResourceSubmitsNothing)
{
    ResourceRecord record(server(), {.flags = {kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    // Taken after create, so that a submission made while creating would not be mistaken for one
    // made by destroy.
    const size_t submissions = kqg_emu_submission_count();
    EXPECT_EQ(record.destroy(), 0);
    EXPECT_EQ(kqg_emu_submission_count(), submissions);
}

// ---------------------------------------------------------------------------------------
// Creations that fail halfway

// Every host allocation of a creation fails once in turn; each failed creation is
// destroyed and must leave no kernel allocation (and, under the leak checker, no host
// memory) behind.
TEST_F(ResourceTest, ACreationFailingAtAnyHostAllocationIsReleasedWhole)
{
    // The three requests lead creation along different paths: a video array with a decode target,
    // a depth buffer with stencil, and a shared target with four samples.
    const ResourceRequest requests[] = {
        {.format = HW_FORMAT_NV12, .width = 176, .height = 144, .arraySize = 4,
         .flags = {kVideoSurface, kDecodeTarget}},
        {.format = 45, .width = 128, .height = 64, .flags = {kDepthStencil, kStencilFormat}},
        {.width = 64, .height = 64, .samples = 4, .flags = {kRenderTarget, kShared}},
    };
    const size_t before = kqg_emu_allocation_count();
    for (const ResourceRequest &request : requests) {
        unsigned failed = 0;
        // successes is the number of host allocations let through before one fails. If a creation
        // makes five, rounds 0 to 4 fail at the first to the fifth, round 5 runs through without a
        // failure and ends the loop, and failed is then 5.
        for (unsigned successes = 0;; ++successes) {
            SCOPED_TRACE(testing::Message() << "request format " << request.format
                                            << ", failing after " << successes);
            // The bound keeps the loop finite if creation goes on failing; a creation that comes
            // to need 32 or more host allocations has to raise it.
            ASSERT_LT(successes, 32u) << "the creation never succeeds";
            // A new record for each round, so nothing a failed creation left in the old one can
            // help or hinder the next.
            ResourceRecord record(server(), request);
            const unsigned failures = coretest::hostAllocationFailures();
            coretest::failHostAllocationAfter(successes);
            const int status = record.create();
            // The hook is switched off before destroy, so that only create meets the failure and
            // the release path runs with working host allocations.
            coretest::stopHostAllocationFailures();
            // The failure counter tells whether the hook fired at all. That separates a creation
            // that was made to fail from one that had already done its last allocation.
            const bool injected = coretest::hostAllocationFailures() != failures;
            EXPECT_EQ(status, injected ? kOutOfMemory : 0);
            // Destroy runs on the half-made resource as well as on the whole one of the last
            // round; in both cases the kernel count must return to its start.
            record.destroy();
            EXPECT_EQ(kqg_emu_allocation_count(), before);
            if (!injected)
                break;
            ++failed;
        }
        // A count below three would mean that a failure is no longer injected into one of the
        // named allocations, so the loop would pass without testing it.
        EXPECT_GE(failed, 3u) << "the working store, the kernel records and the resource's own";
    }
}

TEST_F(ResourceTest, ACreationTheKernelRefusesLeavesNothing)
{
    const size_t before = kqg_emu_allocation_count();
    ResourceRecord record(server(), {.format = 45, .flags = {kDepthStencil, kStencilFormat}});
    // Armed after the count is taken and before create: escape 6 is answered with the given
    // status, which creation has to report as kOutOfMemory.
    kqg_emu_fail_escape(6, 0xc0000017, 1);
    EXPECT_EQ(record.create(), kOutOfMemory);
    // Destroying a resource whose creation was refused is a valid call and succeeds; callers need
    // no separate clean-up for that case.
    EXPECT_EQ(record.destroy(), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

// With clears on, a render target gets a flag buffer: its section of the private record,
// a second allocation in local video memory, set up by one fill of its entries, and its
// slot tables, which sharing hands out to servers. Destruction releases them all.
TEST_F(ResourceTest, ARenderTargetWithAFlagBufferSharesItsSlotsAndIsReleased)
{
    // The options must be set before create, because the flag buffer is decided on and allocated
    // there.
    server()->options.KQGDW_DAutoClear = 1;
    server()->pHWInfo->kernelFlag = 0;
    const ResourceRequest request{.width = 256, .height = 128, .flags = {kRenderTarget}};
    const size_t before = kqg_emu_allocation_count();
    ResourceRecord record(server(), request);
    RMARG_CREATERESOURCE_EXC arg{};
    // Creation is asked for two slots. Both start as RM_FLAGBUF_SLOT_NEW without a range, and slot
    // 2 is therefore the first that sharing can add.
    arg.slotCount = 2;
    ASSERT_EQ(record.create(arg), 0);
    RM_RESOURCE_EXC *r = record.get();
    ASSERT_NE(r->flagBufInfo, nullptr);
    expectCarved(record, request);
    // The reference is read again after destroy, so the test depends on the private record staying
    // with the ResourceRecord instead of being freed by destruction.
    const RM_FLAGBUF_INFO &info = *r->flagBufInfo;
    EXPECT_EQ(info.flagBufSize, 131072u);
    const MM_ALLOCATION_EXC &flagBuf = info.flagBuf->allocation;
    // One byte of flags covers 512 bytes of the resource: 256 x 128 elements of 4 bytes are 131072
    // bytes, which gives a flag buffer of 256 bytes.
    EXPECT_EQ(packed(flagBuf.size), 131072u / 512);
    EXPECT_EQ(packed(flagBuf.driverId), MM_DRIVERID_FLAG_BUFFER);
    EXPECT_EQ(packed(flagBuf.pOwner), r);
    EXPECT_EQ(kqgtest::get32(kernelAllocation(flagBuf).descriptor, 36), 1u) << "local video memory";
    EXPECT_EQ(info.flagBuf->table[0].offset, 0u);
    // A unit is 64 bytes of the resource, so its single slice of 131072 bytes has 2048 units.
    EXPECT_EQ(info.flagBuf->table[0].unitsPerSlice, 131072u / 64);
    EXPECT_EQ(kqgtest::get32(kernelAllocation(r->allocations[0]).descriptor, 36), 3u)
        << "the resource leaves the third segment to its flag buffer";
    EXPECT_EQ(info.slotCount, 2u);
    EXPECT_EQ(info.slotServers[1], RM_FLAGBUF_SLOT_NEW);
    EXPECT_EQ(info.rangeTable[1], RM_FLAGBUF_NO_RANGE);
    // The format sits above the low four bits: format 80 shifted by 4 is 0x500, and with the 3
    // below it the word is 0x503.
    EXPECT_EQ(info.descriptor, 3 | HW_FORMAT_A8R8G8B8 << 4);
    EXPECT_EQ(kqg_emu_allocation_count(), before + 2);

    // Slots never used are not handed out: sharing adds one, and an unshared slot is
    // taken again.
    const auto id = static_cast<int32_t>(server()->serverId);
    EXPECT_EQ(rmShareResource_exc(server(), r), 0);
    ASSERT_EQ(info.slotCount, 3u);
    EXPECT_EQ(info.slotServers[2], id);
    EXPECT_EQ(info.rangeTable[2], RM_FLAGBUF_NO_RANGE);
    // Unsharing marks the slot free but does not shrink slotCount. The next share must find slot 2
    // again and not append slot 3.
    EXPECT_EQ(rmUnshareResource_exc(server(), r), 0);
    EXPECT_EQ(info.slotServers[2], RM_FLAGBUF_SLOT_FREE);
    EXPECT_EQ(rmShareResource_exc(server(), r), 0);
    EXPECT_EQ(info.slotCount, 3u);
    EXPECT_EQ(info.slotServers[2], id);
    EXPECT_EQ(info.slotServers[0], RM_FLAGBUF_SLOT_NEW);

    // The flag buffer's set-up is still unsubmitted: its release waits for the submission.
    EXPECT_EQ(record.destroy(), 0);
    lastSubmission();
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    // Both slot tables are released and their pointers cleared, so a second look at the record
    // finds null and not freed memory.
    EXPECT_EQ(info.slotServers, nullptr);
    EXPECT_EQ(info.rangeTable, nullptr);
}

// ---------------------------------------------------------------------------------------
// Shadows

struct ShadowCase {
    const char *name;
    // Passed in as arg.shadowKind and read back from its bit field in flag byte 2 of the shadow.
    uint32_t kind;
    bool sliceMajor;
    bool cpuOptimised;
    // In bytes, while alignedWidth is in elements: 256 elements of 4 bytes make the 1024.
    uint32_t pitch;
    uint32_t alignedWidth;
};

// The master: a tiled 256 x 128 render target of 32-bit elements (pitch 1024, rows of
// 1024 bytes, 131072 bytes in all).
const ShadowCase kShadows[] = {
    {"LinearForTheProcessor", 1, false, true, 1024, 256},
    {"LinearInVideoMemory", 2, false, false, 1024, 256},
    {"CopiedTiledLayout", 3, true, false, 1024, 256},
    {"OwnTiledLayout", 4, true, false, 1024, 256},
};

// Joins the resource fixture with the parameter interface that TEST_P needs, so each kind runs
// against a fresh fixture.
class ShadowTest : public ResourceTest, public ::testing::WithParamInterface<ShadowCase> {};

// The master goes in through arg.source and the shadow comes back in arg.resource. The test then
// asks a second time and destroys only the master, which owns the shadow's lifetime.
TEST_P(ShadowTest, IsMadeOnceAndGoesWithItsMaster)
{
    const ShadowCase &c = GetParam();
    const size_t before = kqg_emu_allocation_count();
    ResourceRecord master(server(), {.width = 256, .height = 128, .flags = {kRenderTarget}});
    ASSERT_EQ(master.create(), 0);
    RMARG_CREATERESOURCE_EXC arg{};
    arg.source.master = master.get();
    arg.shadowKind = c.kind;
    ASSERT_EQ(rmGetShadowResource_exc(server(), &arg, 0), 0);
    RM_RESOURCE_EXC *shadow = arg.resource;
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(master->shadow, shadow);
    EXPECT_EQ(shadow->owner, nullptr);
    EXPECT_EQ(shadow->pool, MM_POOL_NONLOCAL);
    // The kind is a field of several bits, so it is masked and shifted down before it is compared
    // with the number asked for.
    EXPECT_EQ((shadow->flags.bytes[2] & RM_FLAG2_SHADOW_KIND) >> RM_FLAG2_SHADOW_KIND_SHIFT,
              c.kind);
    EXPECT_EQ((shadow->flags.bytes[0] & RM_FLAG0_SLICE_MAJOR) != 0, c.sliceMajor);
    EXPECT_EQ((shadow->flags.bytes[12] & RM_FLAG12_CPU_OPTIMISED) != 0, c.cpuOptimised);
    const RM_SUBRESOURCEINFO_EXC &s = shadow->subresources[0];
    EXPECT_EQ(s.width, 256u);
    EXPECT_EQ(s.height, 128u);
    EXPECT_EQ(s.pitch, c.pitch);
    EXPECT_EQ(s.alignedWidth, c.alignedWidth);
    EXPECT_EQ(s.alignedHeight, 128u);
    EXPECT_EQ(packed(shadow->allocations[0].size), 131072u);
    // One kernel allocation for the master and one for the shadow.
    EXPECT_EQ(kqg_emu_allocation_count(), before + 2);

    // A second argument block that starts empty: its resource can only be the shadow if the call
    // itself looked it up and filled it in.
    RMARG_CREATERESOURCE_EXC again{};
    again.source.master = master.get();
    again.shadowKind = c.kind;
    EXPECT_EQ(rmGetShadowResource_exc(server(), &again, 0), 0);
    EXPECT_EQ(again.resource, shadow);
    EXPECT_EQ(kqg_emu_allocation_count(), before + 2) << "made once";

    // From here on the pointer shadow must not be followed, since destroying the master releases
    // the shadow too; only the master's own field is read.
    EXPECT_EQ(master.destroy(), 0);
    EXPECT_EQ(master->shadow, nullptr);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

// The case's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ShadowTest, ::testing::ValuesIn(kShadows),
                         [](const auto &info) { return std::string(info.param.name); });

// A linear copy of 1-bit elements would divide by their bytes; keeping the master's pitch
// needs no division.
TEST_F(ResourceTest, ALinearShadowOfOneBitElementsKeepsItsMastersPitchOrIsRefused)
{
    const size_t before = kqg_emu_allocation_count();
    // Format 66 has one bit an element, which is 0 whole bytes; that is the divisor a linear copy
    // would get.
    ResourceRecord master(server(),
                          {.format = 66, .width = 256, .height = 128, .flags = {kTexture}});
    ASSERT_EQ(master.create(), 0);
    RMARG_CREATERESOURCE_EXC arg{};
    arg.source.master = master.get();
    arg.shadowKind = 1;
    EXPECT_EQ(rmGetShadowResource_exc(server(), &arg, 0), kInvalidArgument);
    // A refused request must not leave a half-made shadow attached, or the next request would be
    // handed it.
    EXPECT_EQ(master->shadow, nullptr);
    // The same argument block is used again with only the option changed, so the option alone
    // decides between refusal and success.
    arg.options = 1;
    ASSERT_EQ(rmGetShadowResource_exc(server(), &arg, 0), 0);
    EXPECT_EQ(arg.resource->subresources[0].pitch, master->subresources[0].pitch);
    EXPECT_EQ(arg.resource->subresources[0].alignedWidth, 256u);
    EXPECT_EQ(master.destroy(), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

// ---------------------------------------------------------------------------------------
// The small-resource pool entry of a stream-output target

TEST_F(ResourceTest, AStreamOutputTargetTakesAPoolEntryAndGivesItBack)
{
    const ResourceRequest request{.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                                  .width = 256, .height = 1, .flags = {kStreamOutput}};
    uint32_t taken = 0;
    // Two rounds are needed: the first takes an entry, writes into it and gives it back, the
    // second must get the same entry, cleared.
    for (int round = 0; round < 2; ++round) {
        ResourceRecord record(server(), request);
        ASSERT_EQ(record.create(), 0);
        const RM_POOL_ENTRY_EXC *entry = record->poolEntry;
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->allocation, nullptr);
        EXPECT_EQ(entry->status->value, 0u);
        EXPECT_EQ(entry->status->state, 5u);
        EXPECT_EQ(packed(record->allocations[0].driverId), 35u);
        uint32_t *data = nullptr;
        // The pool index and the entry number together locate the entry's data; the pointer
        // returned is written through below.
        ASSERT_EQ(hwmAllocPoolGetData_exc(server(), server()->pResourcePool, entry->poolIndex,
                                          entry->entry, &data), 0);
        // The write of 0xdead after this check is what gives the check its force in the second
        // round: the reused entry reads 0 only if it was cleared in between.
        EXPECT_EQ(*data, 0u);
        *data = 0xdead;
        // taken holds an entry number only once the first round has ended.
        if (round == 1) {
            EXPECT_EQ(entry->entry, taken) << "the entry came back at the first destruction";
        }
        taken = entry->entry;
        EXPECT_EQ(record.destroy(), 0);
        // The entry's section of the record can still be read after destroy; its cleared
        // allocation pointer shows that the entry was given back.
        EXPECT_EQ(record->poolEntry->allocation, nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// Dirty status and usage, on records without kernel allocations

using DirtyTest = coretest::LayoutTest;

// Moves the dirty field down to bit 0, so that it can be compared with the status handed in.
uint32_t dirtyOf(const RM_SUBRESOURCEINFO_EXC &s)
{
    return (s.flags & RM_SUB_DIRTY) >> RM_SUB_DIRTY_SHIFT;
}

TEST_F(DirtyTest, TheSameMipLevelOfConsecutiveArraySlicesIsMarked)
{
    // Subresources are numbered array slice by array slice: with 2 mips, index 1 is mip 1 of slice
    // 0, 3 is mip 1 of slice 1 and 5 is mip 1 of slice 2.
    coretest::LayoutResource array({.width = 64, .height = 64, .mips = 2, .arraySize = 3});
    // Starts at subresource 1 and covers two array slices, a step of 2 mips apart, so 1 and 3 are
    // marked. Of status 7 only the low two bits are kept, hence the 3 expected below.
    rmUpdateSubresourceDirtyStatus_exc(server_.get(), array.get(), 1, 2, 7);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(dirtyOf(array.sub(i)), i == 1 || i == 3 ? 3u : 0u) << "subresource " << i;
    EXPECT_TRUE(array->flags.bytes[9] & RM_FLAG9_DIRTY);
    // Five slices from index 3 would be 3, 5, 7, 9 and 11, but the table ends at 5, so the walk
    // has to stop there.
    rmUpdateSubresourceDirtyStatus_exc(server_.get(), array.get(), 3, 5, 0);
    EXPECT_EQ(dirtyOf(array.sub(3)), 0u);
    EXPECT_EQ(dirtyOf(array.sub(5)), 0u) << "slices past the last are not touched";
    EXPECT_TRUE(array->flags.bytes[9] & RM_FLAG9_DIRTY) << "a clean status leaves the mark";

    coretest::LayoutResource volume(
        {.dimension = RM_DIMENSION_VOLUME, .width = 8, .height = 8, .depth = 4, .mips = 2});
    // Two slices are asked for, but the step from mip 0 leads past a volume's only array slice;
    // mip 1 must not be taken for the second one.
    rmUpdateSubresourceDirtyStatus_exc(server_.get(), volume.get(), 0, 2, 2);
    EXPECT_EQ(dirtyOf(volume.sub(0)), 2u);
    EXPECT_EQ(dirtyOf(volume.sub(1)), 0u) << "a volume has one array slice";
}

TEST_F(DirtyTest, Nv12VideoSurfacesGoWhereTheirUseWantsThem)
{
    struct Case {
        const char *what;
        std::vector<coretest::ResourceFlag> flags;
        uint32_t cnm;
        uint32_t application;
        // True expects the local pool with a slice-major layout, false the nonlocal pool with the
        // processor-optimised mark; the two marks exclude each other.
        bool local;
    };
    const Case cases[] = {
        {"decode target of the CnM engine", {kDecodeTarget}, 1, 0, false},
        {"decode target of the CnM engine, application 5", {kDecodeTarget}, 1, 5, true},
        {"decode target of the CnM engine kept local", {kDecodeTarget, kLocalVideo}, 1, 0, true},
        {"decode target without the CnM engine", {kDecodeTarget}, 0, 0, true},
        {"render target", {kRenderTarget}, 1, 0, true},
        {"other surface", {}, 1, 0, false},
        {"other surface kept local", {kLocalVideo}, 1, 0, true},
    };
    APM_PATCH_HEADER patch{};
    server_->pPatch = &patch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server_->options.KQGDW_Use_CnM_video_engine = c.cnm;
        patch.appId = c.application;
        // Made anew for each case, because the call under test changes the pool and the flags of
        // the record.
        coretest::LayoutResource nv12({.format = HW_FORMAT_NV12, .width = 64, .height = 64,
                                       .flags = c.flags});
        rmUpdateResourceUsage(server_.get(), nv12.get());
        EXPECT_EQ(nv12->pool, c.local ? MM_POOL_LOCAL : MM_POOL_NONLOCAL);
        EXPECT_EQ((nv12->flags.bytes[0] & RM_FLAG0_SLICE_MAJOR) != 0, c.local);
        EXPECT_EQ((nv12->flags.bytes[12] & RM_FLAG12_CPU_OPTIMISED) != 0, !c.local);
    }
    coretest::LayoutResource argb({.width = 64, .height = 64});
    // Set to a pool that neither outcome for NV12 uses, so that a move would show.
    argb->pool = MM_POOL_ANY_VIDEO;
    rmUpdateResourceUsage(server_.get(), argb.get());
    EXPECT_EQ(argb->pool, MM_POOL_ANY_VIDEO) << "only NV12 moves";
    // patch ends with this function while the server lives on into TearDown, so the pointer to it
    // has to be cleared first.
    server_->pPatch = nullptr;
}

}  // namespace
