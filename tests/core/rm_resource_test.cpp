// Resources over the emulated kernel: the private record a request gets, the allocations
// and descriptors creation makes for the resource and its companions, the requests it
// refuses, and destruction, also of creations that failed halfway.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "platform/mm_icd_linux.h"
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
using kqgtest::get32;

using kqgtest::kOutOfMemory;
using kqgtest::kInvalidArgument;

// Descriptor fields, by byte offset.
constexpr size_t kDescSize = 20;
constexpr size_t kDescSegmentMask = 36;
constexpr size_t kDescFormat = 64;
constexpr size_t kDescWidth = 76;
constexpr size_t kDescHeight = 80;
constexpr size_t kDescPitch = 84;
constexpr size_t kDescBits = 96;
constexpr size_t kDescType = 104;

using coretest::ResourceTest;

// ---------------------------------------------------------------------------------------
// Creation of a table of requests

// What a kernel allocation was created with.
struct Described {
    // Checked in three places: the allocation record, the kernel's own size and the descriptor.
    // The tiled render target of 256 x 128 takes 4 x 2 tiles of 16384 bytes, so 131072.
    uint32_t size;
    uint32_t type;
    Hw_Surf_Format format;
    uint32_t width;
    uint32_t height;
    // Bytes from one row to the next. The linear NV12 surface pads its 176 bytes to 192, while the
    // tiled one spans two tiles of 128 and gets 256.
    uint32_t pitch;
    uint32_t bitsPerElement;
};

// One request with the state its creation must reach. Slice-major and tiled are separate
// expectations, as a surface smaller than a tile can be slice-major without being tiled.
struct CreationCase {
    const char *name;
    ResourceRequest request;
    bool sliceMajor;
    bool tiled;
    uint32_t bitsPerElement;
    HW_MSAA_MODE msaaMode;
    // The order must match allRecords. For the depth/stencil case that is two 32-bit tiles
    // (32768), then ZL1 with 8 rows of 64 bytes (512), then stencil with 64 rows of 128 bytes
    // (8192). In the mip chain case one array element takes 4096 + 1024 + 5 x 256 = 6400 bytes,
    // because the five smallest levels round up to 256 each; two elements give 12800, written as
    // 12544 + 256.
    std::vector<Described> allocations;  // the resource's, then its companions'
};

// The allocation records of the resource and its companions, in creation order.
std::vector<const MM_ALLOCATION_EXC *> allRecords(const RM_RESOURCE_EXC *r)
{
    std::vector<const MM_ALLOCATION_EXC *> records;
    // Accepts null, so the callers below need not test for a companion that was not made.
    auto take = [&](const RM_RESOURCE_EXC *res) {
        for (uint32_t i = 0; res && i < res->allocationCount; ++i)
            records.push_back(&res->allocations[i]);
    };
    take(r);
    // The flag is tested as well as the pointer, because a stencil-bearing texture has the header
    // too but no companions in it.
    if ((r->flags.bytes[4] & RM_FLAG4_DEPTH_STENCIL) && r->depthCompanions) {
        take(r->depthCompanions->zl1);
        take(r->depthCompanions->stencil);
    }
    // Comes last, which puts the four-sample case at 65536 bytes (2 x 2 tiles of 32 x 32) followed
    // by 16384 for the single-sample resolve.
    if (r->resolveCompanion)
        take(r->resolveCompanion->resource);
    return records;
}

// Sizes worked out by hand from the tile table (32 bits: 64 x 64 elements a tile, 16 bits
// 128 x 64, 8 bits 128 x 128, 32 bits with four samples 32 x 32; 16 KB a tile; slices
// aligned to 256 bytes). Types: 7 render target, 9 depth/stencil, 11 stencil, 15 ZL1,
// 4 texture, 1 vertex buffer, 0 a video surface.
const CreationCase kCreations[] = {
    {"RenderTargetTiled",
     {.width = 256, .height = 128, .flags = {kRenderTarget}}, true, true, 32, 0,
     {{131072, 7, HW_FORMAT_A8R8G8B8, 256, 128, 1024, 32}}},
    {"Nv12VideoSurfaceIsLinear",
     {.format = HW_FORMAT_NV12, .width = 176, .height = 144, .flags = {kVideoSurface}}, false,
     false, 8, 0, {{2 * 144 * 192, 0, HW_FORMAT_NV12, 176, 144, 192, 8}}},
    {"Nv12SliceMajorIsTiled",
     {.format = HW_FORMAT_NV12, .width = 176, .height = 144, .flags = {kVideoSurface, kSliceMajor}},
     true, true, 8, 0, {{8 * 16384, 0, HW_FORMAT_NV12, 176, 144, 256, 8}}},
    {"Yuy2SmallerThanATile",
     {.format = HW_FORMAT_YUY2, .width = 64, .height = 32, .flags = {kVideoSurface}}, true, false,
     16, 0, {{4096, 0, HW_FORMAT_YUY2, 64, 32, 128, 16}}},
    {"AyuvOneTile",
     {.format = HW_FORMAT_AYUV, .width = 64, .height = 64, .flags = {kVideoSurface}}, true, true,
     32, 0, {{16384, 0, HW_FORMAT_AYUV, 64, 64, 256, 32}}},
    {"VertexBuffer",
     {.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER, .width = 1000,
      .height = 1, .flags = {kVertexBuffer}},
     false, false, 8, 0, {{1000, 1, HW_FORMAT_RAW_BUFFER, 1000, 1, 1000, 8}}},
    {"DepthStencilWithZl1AndStencil",
     {.format = 45, .width = 128, .height = 64, .flags = {kDepthStencil, kStencilFormat}}, true,
     true, 32, 0,
     {{32768, 9, 45, 128, 64, 512, 32},
      {512, 15, HW_FORMAT_ZL1, 16, 8, 64, 32},
      {8192, 11, HW_FORMAT_STENCIL, 128, 64, 128, 8}}},
    {"FourSamplesWithResolve",
     {.width = 64, .height = 64, .samples = 4, .flags = {kRenderTarget}}, true, true, 32, 2,
     {{65536, 7, HW_FORMAT_A8R8G8B8, 64, 64, 1024, 32},
      {16384, 7, HW_FORMAT_A8R8G8B8, 64, 64, 256, 32}}},
    {"VolumeTextureIn3DTiles",
     {.dimension = RM_DIMENSION_VOLUME, .width = 32, .height = 32, .depth = 8, .mips = 2,
      .flags = {kTexture}},
     true, false, 32, 0, {{32768 + 4096, 4, HW_FORMAT_A8R8G8B8, 32, 32, 128, 32}}},
    {"FullMipChainArray",
     {.width = 64, .height = 16, .mips = 7, .arraySize = 2, .flags = {kTexture}}, true, false,
     32, 0, {{12544 + 256, 4, HW_FORMAT_A8R8G8B8, 64, 16, 256, 32}}},
    {"OneAllocationPerSubresource",
     {.width = 64, .height = 64, .arraySize = 3, .flags = {kRenderTarget, kPerSubresource}},
     true, true, 32, 0,
     {{16384, 7, HW_FORMAT_A8R8G8B8, 64, 64, 256, 32},
      {16384, 7, HW_FORMAT_A8R8G8B8, 64, 64, 256, 32},
      {16384, 7, HW_FORMAT_A8R8G8B8, 64, 64, 256, 32}}},
};

// Takes the server from ResourceTest and the request from the parameter, so each table row runs on
// a fixture of its own.
class CreationTest : public ResourceTest, public ::testing::WithParamInterface<CreationCase> {};

// Follows one request through its whole life: create, check the record, compare each allocation
// with the kernel's view, destroy, and check that the counts are back where they began.
TEST_P(CreationTest, RecordsDescriptorsAndLayoutsAreAsRequestedAndDestructionLeavesNothing)
{
    const CreationCase &c = GetParam();
    // Counts are compared with this starting value, so allocations that exist before the resource
    // do not matter.
    const size_t before = kqg_emu_allocation_count();
    ResourceRecord record(server(), c.request);
    ASSERT_NE(record.size(), 0u);
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // Possible only after creation, as it follows the pointers inside the record.
    expectCarved(record, c.request);
    EXPECT_EQ((r->flags.bytes[0] & RM_FLAG0_SLICE_MAJOR) != 0, c.sliceMajor);
    EXPECT_EQ((r->flags.bytes[0] & RM_FLAG0_TILED) != 0, c.tiled);
    EXPECT_EQ(r->bitsPerElement, c.bitsPerElement);
    EXPECT_EQ(r->msaaMode, c.msaaMode);
    // The first subresource must agree with the pitch that the first descriptor is checked against
    // below.
    EXPECT_EQ(r->subresources[0].pitch, c.allocations[0].pitch);

    const std::vector<const MM_ALLOCATION_EXC *> records = allRecords(r);
    // An assertion rather than an expectation, since the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(records.size(), c.allocations.size());
    EXPECT_EQ(kqg_emu_allocation_count(), before + c.allocations.size()) << "nothing else made";
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i));
        const Described &e = c.allocations[i];
        const kqg_emu_allocation kernel = kernelAllocation(*records[i]);
        EXPECT_EQ(packed(records[i]->size), e.size);
        EXPECT_EQ(kernel.size, e.size);
        EXPECT_EQ(get32(kernel.descriptor, kDescSize), e.size);
        EXPECT_EQ(get32(kernel.descriptor, kDescType), e.type);
        EXPECT_EQ(get32(kernel.descriptor, kDescFormat), e.format);
        EXPECT_EQ(get32(kernel.descriptor, kDescWidth), e.width);
        EXPECT_EQ(get32(kernel.descriptor, kDescHeight), e.height);
        EXPECT_EQ(get32(kernel.descriptor, kDescPitch), e.pitch);
        EXPECT_EQ(get32(kernel.descriptor, kDescBits), e.bitsPerElement);
        EXPECT_EQ(packed(records[i]->segmentMask), get32(kernel.descriptor, kDescSegmentMask));
        // Companions are compared with the same owner as the resource itself, so a companion with
        // a kernel resource of its own would fail here.
        EXPECT_EQ(kernel.resource, record.owner()->hKernelResource) << "one kernel resource";
        uint32_t data[2] = {};
        // An unshared allocation carries two words of private data, and the returned byte count
        // must be exactly 8. The shared case further down starts with the same two words but
        // continues with a copy of the record.
        EXPECT_EQ(kqg_emu_get_allocation_private_data(kernelHandle(*records[i]), data, sizeof data),
                  8u);
        EXPECT_EQ(data[0], 0xbabecafeu);
        EXPECT_EQ(data[1], 0u);
    }

    EXPECT_EQ(record.destroy(), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    // An absolute count, unlike the allocations: no kernel resource may remain at all once this
    // one is gone.
    EXPECT_EQ(kqg_emu_resource_count(), 0u);
    // The allocation records can still be read after destruction because their memory belongs to
    // the ResourceRecord, which lives until the end of the test.
    for (const MM_ALLOCATION_EXC *allocation : records)
        EXPECT_EQ(packed(allocation->hAllocation), 0u) << "no record names a destroyed allocation";
}

// The case name becomes part of the test's name, so each row needs a unique one made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Requests, CreationTest, ::testing::ValuesIn(kCreations),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Decode targets

// Every picture of a decode target lies at the start of an allocation of its own, in the
// tiled and the linear layout alike, and is found there by its index also beyond the 15
// that the plane bits can hold.
TEST_F(ResourceTest, EachPictureOfADecodeTargetIsAnAllocationOfItsOwn)
{
    // More than 16, so that the four plane bits wrap: picture 16 stores 0 and picture 19 stores 3.
    constexpr uint32_t kPictures = 20;
    struct Case {
        const char *layout;
        std::vector<coretest::ResourceFlag> flags;
        bool sliceMajor;
        // What one picture needs by itself: eight tiles of 16384 bytes when tiled, or 2 x 144 rows
        // of 192 bytes (55296) when linear. A shared allocation would be larger.
        uint32_t pictureBytes;
    };
    const Case cases[] = {
        {"tiled", {kVideoSurface, kDecodeTarget, kSliceMajor}, true, 8 * 16384},
        {"linear", {kVideoSurface, kDecodeTarget}, false, 2 * 144 * 192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        const size_t before = kqg_emu_allocation_count();
        ResourceRecord record(server(), {.format = HW_FORMAT_NV12, .width = 176, .height = 144,
                                         .arraySize = kPictures, .flags = c.flags});
        ASSERT_EQ(record.create(), 0);
        RM_RESOURCE_EXC *r = record.get();
        // Confirms that the case really got the layout it is named after; otherwise both rounds
        // could test the same one.
        ASSERT_EQ(rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR), c.sliceMajor);
        // Must hold before the loop, which indexes the allocation records by picture number.
        ASSERT_EQ(r->allocationCount, kPictures);
        std::vector<uint32_t> handles;
        std::vector<void *> memory;
        for (uint32_t i = 0; i < kPictures; ++i) {
            SCOPED_TRACE(i);
            const RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
            // Looking a picture up by its plane bits would return allocation 0 for picture 16, so
            // the index itself has to decide.
            EXPECT_EQ(rmSubresourceAllocation(r, i), &r->allocations[i]);
            EXPECT_EQ((s.flags & RM_SUB_PLANE) >> RM_SUB_PLANE_SHIFT, i & 15);
            // With an allocation of its own, a picture has nothing in front of it.
            EXPECT_EQ(s.slices[0].offset, 0u);
            EXPECT_EQ(kernelAllocation(r->allocations[i]).size, c.pictureBytes) << "one picture";
            handles.push_back(kernelHandle(r->allocations[i]));
            memory.push_back(kernelAllocation(r->allocations[i]).memory);
        }
        // std::unique drops only neighbouring duplicates, so the list is sorted first; if it then
        // returns the end, all the handles differ.
        std::sort(handles.begin(), handles.end());
        EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
        // Distinct handles alone do not prove distinct storage, because two handles can name the
        // same memory, as an opened shared resource shows. The addresses are therefore compared
        // too.
        std::sort(memory.begin(), memory.end());
        EXPECT_EQ(std::unique(memory.begin(), memory.end()), memory.end());

        EXPECT_EQ(record.destroy(), 0);
        EXPECT_EQ(kqg_emu_allocation_count(), before) << "every picture is released";
    }
}

// ---------------------------------------------------------------------------------------
// Edge cases of creation

TEST_F(ResourceTest, APreAllocatedResourceDescribesTheCallersMemoryAndAllocatesNothing)
{
    const ResourceRequest request{.width = 64, .height = 32, .arraySize = 2,
                                  .pool = MM_POOL_SYSTEM,
                                  .flags = {kPreAllocated, kTexture}};
    // One 32-bit element per word: two surfaces of 64 x 32 make 16384 bytes. The vector is
    // declared before the record and so outlives it.
    std::vector<uint32_t> host(2 * 64 * 32);
    const uint64_t first = reinterpret_cast<uintptr_t>(host.data());
    // A row is 64 x 4 = 256 bytes and a surface 32 x 256 = 8192, so the second one starts right
    // behind the first.
    const RM_SURFACE_EXC surfaces[2] = {{64, 32, 0, first, 256, 8192},
                                        {64, 32, 1, first + 8192, 256, 8192}};
    ResourceRecord record(server(), request);
    RMARG_CREATERESOURCE_EXC arg{};
    arg.source.surfaces = surfaces;
    // Taken after the server exists and before creation, so the later comparisons cover just this
    // resource's calls.
    const size_t escapes = kqg_emu_escape_count();
    ASSERT_EQ(record.create(arg), 0);
    RM_RESOURCE_EXC *r = record.get();
    EXPECT_EQ(kqg_emu_escape_count(), escapes) << "nothing is asked of the kernel";
    // Without a sync record the layout check stops after the resource, its subresources, slices
    // and allocation records; the other pieces are not expected here.
    EXPECT_EQ(r->sync, nullptr);
    expectCarved(record, request);
    EXPECT_FALSE(r->flags.bytes[0] & RM_FLAG0_SLICE_MAJOR);
    for (uint32_t i = 0; i < 2; ++i) {
        const RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        EXPECT_EQ(s.width, 64u);
        EXPECT_EQ(s.height, 32u);
        EXPECT_EQ(s.alignedWidth, 64u);
        EXPECT_EQ(s.alignedHeight, 32u);
        // Pitch and row bytes are both the caller's 256, and the aligned sizes equal the plain
        // ones: the caller's layout is kept without padding.
        EXPECT_EQ(s.pitch, 256u);
        EXPECT_EQ(s.rowBytes, 256u);
        EXPECT_EQ(s.sliceSize, 8192u);
        EXPECT_EQ(s.slices[0].index, i);
        EXPECT_EQ(s.slices[0].hostAddress, surfaces[i].address);
    }
    // Destruction must leave the caller's memory to the caller, so the escape count may not move
    // here either.
    EXPECT_EQ(record.destroy(), 0);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
}

TEST_F(ResourceTest, ASharedResourceHandsItsBytesToTheKernelWithoutItsOwner)
{
    ResourceRecord record(server(),
                          {.width = 256, .height = 128, .flags = {kRenderTarget, kShared}});
    ASSERT_EQ(record.create(), 0);
    const RM_RESOURCE_EXC *r = record.get();
    const kqg_emu_allocation kernel = kernelAllocation(r->allocations[0]);
    EXPECT_EQ(kernel.descriptor[55] & 1, 1) << "the descriptor's shared bit";

    // Larger than the expected 152 bytes, so that the returned count is the data's own length and
    // not the limit of the buffer.
    std::array<unsigned char, 200> data{};
    ASSERT_EQ(kqg_emu_get_allocation_private_data(kernelHandle(r->allocations[0]), data.data(),
                                                  data.size()),
              152u);
    EXPECT_EQ(get32(data.data(), 0), 0xbabecafeu);
    EXPECT_EQ(get32(data.data(), 4), 0u);
    // From byte 8 on the data mirrors the record, so record offset k is found at 8 + k. The
    // record's first 8 bytes, the owner pointer, are replaced by zero.
    EXPECT_EQ(kqgtest::get64(data.data(), 8), 0u) << "the owner means nothing to another process";
    const auto *bytes = reinterpret_cast<const unsigned char *>(r);
    // Record bytes 8 to 123 are expected at data bytes 16 to 131. The format at record offset 120
    // therefore lies at 128, and the last 20 bytes up to 152 are zero.
    EXPECT_EQ(std::memcmp(data.data() + 16, bytes + 8, 124 - 8), 0) << "the record through format";
    EXPECT_EQ(get32(data.data(), 8 + 120), r->format);
    EXPECT_TRUE(std::all_of(data.begin() + 132, data.begin() + 152,
                            [](unsigned char b) { return b == 0; }));

    // Another device opens it by the kernel resource: a handle of its own for the
    // allocation's memory, and the allocation's descriptor.
    __SvcOpenResourceRec open{};
    open.hResource = record.owner()->hKernelResource;
    ASSERT_EQ(svcOpenResource(service_.get(), &open), 0);
    ASSERT_EQ(open.opened, 1u);
    // Copied out because the open information is freed before the handle is destroyed.
    uint32_t opened = open.pInfo->hAllocation;
    EXPECT_NE(opened, kernelHandle(r->allocations[0]));
    kqg_emu_allocation shared{};
    ASSERT_EQ(kqg_emu_get_allocation(opened, &shared), 0);
    // A different handle but the same memory: the open gives a second name to the allocation and
    // makes no copy of it.
    EXPECT_EQ(shared.memory, kernel.memory);
    EXPECT_EQ(std::memcmp(open.pInfo->pAllocationData, kernel.descriptor, sizeof kernel.descriptor),
              0);
    svcFreeOpenResourceInfo(service_.get(), open.pInfo);
    // The record does not know the handle opened here, so the test releases it itself.
    __SvcDestroyAllocationInputtRec release{0, &opened, 1};
    EXPECT_EQ(__svcDestroyAllocation(service_.get(), &release), 0);
}

// Another device opens a shared resource by its kernel resource and wraps the allocation:
// its handle, and the size, alignment and first word of the allocation's data.
TEST_F(ResourceTest, AWrappedResourceNamesTheAllocationsItOpened)
{
    ResourceRecord shared(server(),
                          {.width = 256, .height = 128, .flags = {kRenderTarget, kShared}});
    ASSERT_EQ(shared.create(), 0);
    __SvcOpenResourceRec open{};
    open.hResource = shared.owner()->hKernelResource;
    ASSERT_EQ(svcOpenResource(service_.get(), &open), 0);
    ASSERT_EQ(open.opened, 1u);
    // Points into the open information, which therefore has to stay allocated until the last
    // comparison below.
    const auto *data = static_cast<const uint32_t *>(open.pInfo->pAllocationData);
    const RM_EXISTING_ALLOCATION_EXC existing{open.pInfo->hAllocation, data};

    // Counted after the open, so that the handle it produced is already included and only the
    // wrapping is measured.
    const size_t made = kqg_emu_allocation_count();
    const size_t created = kqgtest::escapesOf(6).size();
    ResourceRecord wrapped(server(), {.width = 256, .height = 128,
                                      .flags = {kRenderTarget, kShared, kWrapped}});
    RMARG_CREATERESOURCE_EXC arg{};
    arg.source.allocationCount = 1;
    arg.existing.allocations = &existing;
    ASSERT_EQ(wrapped.create(arg), 0);
    EXPECT_EQ(kqgtest::escapesOf(6).size(), created) << "nothing is created";
    EXPECT_EQ(kqg_emu_allocation_count(), made);
    const MM_ALLOCATION_EXC &first = wrapped->allocations[0];
    EXPECT_EQ(kernelHandle(first), open.pInfo->hAllocation);
    // The wrapped record takes over the opened handle, not the one the first record created,
    // although both name the same allocation.
    EXPECT_NE(kernelHandle(first), kernelHandle(shared->allocations[0]));
    // Word 5 is byte 20, the same offset at which the creation test reads the descriptor's size.
    EXPECT_EQ(packed(first.size), data[5]);
    EXPECT_EQ(packed(first.alignment), data[4]);
    EXPECT_EQ(packed(first.kernelWord), data[0]);
    // Freed only now, as both the existing-allocation entry and the comparisons read from it.
    svcFreeOpenResourceInfo(service_.get(), open.pInfo);
}

TEST_F(ResourceTest, ASlotCountOfZeroIsOne)
{
    // Three is the control: a count other than zero must come through unchanged, both in the
    // request and in the record.
    for (const uint32_t asked : {0u, 3u}) {
        ResourceRecord record(server(), {.flags = {kRenderTarget}});
        RMARG_CREATERESOURCE_EXC arg{};
        arg.slotCount = asked;
        ASSERT_EQ(record.create(arg), 0);
        const uint32_t expected = asked ? asked : 1;
        EXPECT_EQ(arg.slotCount, expected) << "the request is updated";
        EXPECT_EQ(record->flagBufSlotCount, expected);
    }
}

TEST_F(ResourceTest, EightSamplesAreModeThreeBut128BitElementsAndTwoApplicationsGetTwo)
{
    struct Case {
        Hw_Surf_Format format;
        uint32_t application;
        HW_MSAA_MODE mode;
    };
    // The applications 79 and 80 are listed with their neighbour 78, which still gets mode 3; this
    // pins the lower edge of the exception.
    const Case cases[] = {{HW_FORMAT_A8R8G8B8, 0, 3}, {2, 0, 2}, {HW_FORMAT_A8R8G8B8, 79, 2},
                          {HW_FORMAT_A8R8G8B8, 80, 2}, {HW_FORMAT_A8R8G8B8, 78, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format " << c.format << ", application " << c.application);
        // Set before creation and again for each case, so that no case inherits the number of the
        // one before.
        server()->pPatch->appId = c.application;
        ResourceRecord record(server(),
                              {.format = c.format, .samples = 8, .flags = {kRenderTarget}});
        ASSERT_EQ(record.create(), 0);
        EXPECT_EQ(record->msaaMode, c.mode);
        // The resolve resource is single-sampled whichever mode its master gets.
        EXPECT_EQ(record->resolveCompanion->resource->msaaMode, 0u);
    }
}

TEST_F(ResourceTest, DepthStencilCompanionsTakeTheirOwnFormatsAndTheStencilBit)
{
    ResourceRecord record(server(), {.format = 45, .width = 128, .height = 64,
                                     .flags = {kDepthStencil, kStencilFormat}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    const RM_RESOURCE_EXC *zl1 = r->depthCompanions->zl1;
    const RM_RESOURCE_EXC *stencil = r->depthCompanions->stencil;
    // The stencil bit moves from the master to the stencil companion, which is checked for it
    // further down.
    EXPECT_FALSE(r->flags.bytes[4] & RM_FLAG4_STENCIL_FORMAT) << "the master gave its stencil away";
    EXPECT_EQ((r->flags.bytes[1] & RM_FLAG1_DS_FORMAT) >> RM_FLAG1_DS_FORMAT_SHIFT, 4u)
        << "24-bit depth without stencil";
    EXPECT_EQ(zl1->format, HW_FORMAT_ZL1);
    EXPECT_EQ(zl1->master, r);
    EXPECT_TRUE(zl1->flags.bytes[1] & RM_FLAG1_ZL1_BUFFER);
    EXPECT_FALSE(zl1->flags.bytes[4] & (RM_FLAG4_DEPTH_STENCIL | RM_FLAG4_STENCIL_FORMAT));
    // The width becomes 128 / 16 x 2 = 16 and the height 64 / 8 = 8.
    EXPECT_EQ(zl1->width, 16u) << "two elements per 16 pixels";
    EXPECT_EQ(zl1->height, 8u);
    // ZL1 has a sync record of its own, unlike a resolve resource, which shares its master's.
    EXPECT_NE(zl1->sync, r->sync);
    EXPECT_EQ(stencil->format, HW_FORMAT_STENCIL);
    EXPECT_EQ(stencil->master, r);
    // Both bits are masked and compared at once: the stencil bit must be set and the depth/stencil
    // bit clear.
    EXPECT_EQ(stencil->flags.bytes[4] & (RM_FLAG4_DEPTH_STENCIL | RM_FLAG4_STENCIL_FORMAT),
              RM_FLAG4_STENCIL_FORMAT);
    // The stencil companion carries a header too, but with no ZL1 in it. The layout check counts
    // it as a separate piece.
    ASSERT_NE(stencil->depthCompanions, nullptr);
    EXPECT_EQ(stencil->depthCompanions->zl1, nullptr);
    EXPECT_EQ(r->companionSlot, nullptr) << "not a render target";

    // A stencil-bearing texture that is not a depth/stencil resource keeps its stencil.
    ResourceRecord texture(server(), {.format = 45, .flags = {kTexture, kStencilFormat}});
    ASSERT_EQ(texture.create(), 0);
    // The header is there although it names no stencil companion, so its presence alone does not
    // mean that there is a second allocation.
    ASSERT_NE(texture->depthCompanions, nullptr);
    EXPECT_EQ(texture->depthCompanions->stencil, nullptr);
    EXPECT_EQ(texture->allocationCount, 1u);
    EXPECT_TRUE(texture->flags.bytes[4] & RM_FLAG4_STENCIL_FORMAT);
}

TEST_F(ResourceTest, AResolveResourceSharesItsMastersSyncRecord)
{
    ResourceRecord record(server(), {.samples = 2, .flags = {kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    const RM_RESOURCE_EXC *resolve = record->resolveCompanion->resource;
    // Compared by address: one sync record serves both resources, and the layout check counts it
    // once.
    EXPECT_EQ(resolve->sync, record->sync);
    EXPECT_EQ(resolve->master, record.get());
    // The count is 0 here, not 1, so code that tests for multisampling has to compare with more
    // than one.
    EXPECT_EQ(resolve->sampleCount, 0u);
    EXPECT_FALSE(resolve->flags.bytes[0] & RM_FLAG0_MULTISAMPLED);
    // The multisample state is kept in each subresource as well as in the resource flags, and the
    // two must agree for master and resolve.
    EXPECT_EQ(record->subresources[0].flags & RM_SUB_MULTISAMPLED, RM_SUB_MULTISAMPLED);
    EXPECT_EQ(resolve->subresources[0].flags & RM_SUB_MULTISAMPLED, 0);
}

// ---------------------------------------------------------------------------------------
// Refused requests: nothing is made, and destruction has nothing to release.

struct RefusalCase {
    const char *name;
    ResourceRequest request;
    // Compared exactly, so a request refused for another reason than the intended one can be
    // noticed.
    int status;
};

// Other fields keep their defaults, so each row breaks one rule. An 8192 x 8192 surface of 32 bits
// is 256 MiB; 17 of them make 4.25 GiB, while 16 would be exactly 4 GiB. A width of 0x10000 gives
// rows of 0x40000 bytes, and 0x10000 such rows make 16 GiB.
const RefusalCase kRefusals[] = {
    {"ZeroWidth", {.width = 0}, kInvalidArgument},
    {"ZeroHeight", {.height = 0}, kInvalidArgument},
    {"ZeroDepth", {.depth = 0}, kInvalidArgument},
    {"ZeroMipLevels", {.mips = 0}, kInvalidArgument},
    {"VolumeArray",
     {.dimension = RM_DIMENSION_VOLUME, .depth = 4, .arraySize = 2},
     kInvalidArgument},
    {"FormatWithoutBits", {.format = 121}, kInvalidArgument},
    {"FormatBeyondTheTable", {.format = 200}, kInvalidArgument},
    {"OneBitElementsInLinearRows", {.format = 66, .flags = {kNoSliceMajor}}, kInvalidArgument},
    {"PreAllocatedWithoutSurfaces",
     {.pool = MM_POOL_SYSTEM, .flags = {kPreAllocated}},
     kInvalidArgument},
    {"WrappedWithoutOwner", {.flags = {kWrapped}, .owned = false}, kInvalidArgument},
    {"CopiedShadowWithoutMaster",
     {.flags = {{2, 1 << RM_FLAG2_SHADOW_KIND_SHIFT}}},
     kInvalidArgument},
    {"MoreAllocationsThanTheStoreHolds",
     {.width = 16, .height = 16, .arraySize = 52, .flags = {kRenderTarget, kPerSubresource}},
     kInvalidArgument},
    {"MoreThan4GiB",
     {.width = 8192, .height = 8192, .arraySize = 17, .flags = {kTexture}},
     kOutOfMemory},
    {"RowsBeyond32Bits", {.width = 0x10000, .height = 0x10000}, kOutOfMemory},
};

class RefusalTest : public ResourceTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused creation must leave the record in a state that destruction accepts, so destroy is
// called by hand to check its status too.
TEST_P(RefusalTest, NothingIsMadeAndNothingLeftBehind)
{
    const size_t before = kqg_emu_allocation_count();
    ResourceRecord record(server(), GetParam().request);
    EXPECT_EQ(record.create(), GetParam().status);
    // Checked before destruction as well as after, to tell an allocation that was never made from
    // one that was made and then released.
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    EXPECT_EQ(record.destroy(), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ResourceTest, ASubresourceCountOtherThanMipsTimesArraySizeIsRefused)
{
    ResourceRecord record(server(), {.mips = 2});
    // The constructor stored 2 x 1 = 2 and sized the record for that. Changing the field
    // afterwards makes the record contradict its own mip and array counts.
    record->subresourceCount = 3;
    EXPECT_EQ(record.create(), kInvalidArgument);
}

}  // namespace
