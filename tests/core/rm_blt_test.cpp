// Blits between resources: the road each request takes (copy engine, processor or the 3D
// engine), the boxes each subresource is copied with, the flag-buffer copy after a
// layout-identical copy, buffer copies, and the copy engine's and the processor's copies
// landing on the same bytes of linear and tiled surfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/mm_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_view_exc.h"
#include "rm_address_reference.h"
#include "rm_layout_fixture.h"
#include "rm_resource_fixture.h"
#include "support/status_codes.h"

namespace {

using coretest::LayoutRequest;
using coretest::LayoutResource;
using coretest::ResourceRecord;
using coretest::ResourceRequest;
using coretest::ResourceTest;
using namespace coretest::resource_flags;

using kqgtest::kInvalidArgument;
constexpr Hw_Surf_Format kBc64 = 70;  // 4x4 blocks of 64 bits
constexpr Hw_Surf_Format kBits16 = 82;
constexpr Hw_Surf_Format kBits64 = 12;

DUZ2_BOX wholeBox(uint32_t width, uint32_t height)
{
    return {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height), 0, 1};
}

RMARG_BLT_EXC request(RM_RESOURCE_EXC *src, RM_RESOURCE_EXC *dst, DUZ2_BOX srcBox,
                      DUZ2_BOX dstBox, uint32_t count = 1)
{
    RMARG_BLT_EXC r{};
    r.src = src;
    r.dst = dst;
    r.count = count;
    r.srcBox = srcBox;
    r.dstBox = dstBox;
    return r;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 29 + (i >> 8) * 7) & 0xff);
    return bytes;
}

// Resources over the emulated kernel whose copy engine runs what it is sent.
class BltTest : public ResourceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ResourceTest::SetUp());
        hwNULL = 0;
        ASSERT_EQ(rmInit3DBlt_exc(server()), 0);
    }

    std::unique_ptr<ResourceRecord> created(const ResourceRequest &r)
    {
        auto record = this->record(r);
        EXPECT_EQ(record->create(), 0);
        return record;
    }

    // The bytes of a subresource, through a raw CPU lock.
    std::vector<uint8_t> contents(RM_RESOURCE_EXC *r, uint32_t sub = 0)
    {
        void *address = nullptr;
        RMARG_LOCK_EXC lock{r, sub, RM_LOCK_READ_ONLY | RM_LOCK_RAW, nullptr, &address, nullptr,
                            nullptr};
        EXPECT_EQ(rmLock_exc(server(), &lock), 0);
        const auto *bytes = static_cast<const uint8_t *>(address);
        std::vector<uint8_t> out(bytes, bytes + r->subresources[sub].sliceSize);
        RMARG_UNLOCK_EXC unlock{r, sub, RM_UNLOCK_RAW};
        EXPECT_EQ(rmUnlock_exc(server(), &unlock), 0);
        return out;
    }

    void write(RM_RESOURCE_EXC *r, const std::vector<uint8_t> &bytes, uint32_t sub = 0)
    {
        void *address = nullptr;
        RMARG_LOCK_EXC lock{r, sub, RM_LOCK_RAW, nullptr, &address, nullptr, nullptr};
        ASSERT_EQ(rmLock_exc(server(), &lock), 0);
        std::memcpy(address, bytes.data(), std::min<size_t>(bytes.size(), r->subresources[sub].sliceSize));
        RMARG_UNLOCK_EXC unlock{r, sub, RM_UNLOCK_RAW};
        ASSERT_EQ(rmUnlock_exc(server(), &unlock), 0);
    }

    // The blit, with what it left for the copy engine submitted.
    int blt(RMARG_BLT_EXC r)
    {
        const int status = rmBlt_exc(server(), &r);
        cmFlush(service_.get(), 0);
        return status;
    }

    // Whether a submission from `first` on carries the 3D blit's command template.
    static bool blit3DSince(size_t first)
    {
        const std::vector<uint32_t> start = {0x64040c00, 0x001fffed, 0x75bfffe1, 0x64040c00};
        for (size_t i = first; i < kqg_emu_submission_count(); ++i) {
            std::vector<uint32_t> words(kqg_emu_get_submission_words(i, nullptr, 0));
            kqg_emu_get_submission_words(i, words.data(), words.size());
            if (std::search(words.begin(), words.end(), start.begin(), start.end()) != words.end())
                return true;
        }
        return false;
    }

    static std::vector<kqg_emu_copy_packet> packetsSince(size_t first)
    {
        std::vector<kqg_emu_copy_packet> out;
        for (size_t i = first; i < kqg_emu_copy_packet_count(); ++i) {
            kqg_emu_copy_packet p{};
            EXPECT_EQ(kqg_emu_get_copy_packet(i, &p), 0);
            out.push_back(p);
        }
        return out;
    }
};

// ---------------------------------------------------------------------------------------
// The road of a request

enum class Road { CopyEngine, Processor, Engine3D };

std::string roadName(Road road)
{
    return road == Road::CopyEngine ? "copy engine" : road == Road::Processor ? "processor" : "3D engine";
}

struct RoadCase {
    const char *name;
    std::function<void(DUZ2Server_exc *, RMARG_BLT_EXC &)> change;
    Road road;
};

TEST_F(BltTest, EachRequestTakesTheRoadItsTestsGive)
{
    auto options = [](uint32_t useCpu, uint32_t force3D) {
        return [=](DUZ2Server_exc *s, RMARG_BLT_EXC &) {
            s->options.KQGDW_UseCPUBlt = useCpu;
            s->options.KQGDW_Force3DBlt = force3D;
        };
    };
    const RoadCase cases[] = {
        {"APlainCopyBetweenVideoSurfaces", [](DUZ2Server_exc *, RMARG_BLT_EXC &) {},
         Road::CopyEngine},
        {"UseCPUBlt", options(1, 0), Road::Processor},
        {"Force3DBlt", options(0, 1), Road::Engine3D},
        {"Force3DBltWithUseCPUBlt", options(1, 1), Road::Engine3D},
        {"AFlippedSourceBox",
         [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { std::swap(r.srcBox.top, r.srcBox.bottom); },
         Road::Engine3D},
        {"AFlippedSourceBoxWithUseCPUBlt",
         [](DUZ2Server_exc *s, RMARG_BLT_EXC &r) {
             s->options.KQGDW_UseCPUBlt = 1;
             std::swap(r.srcBox.top, r.srcBox.bottom);
         },
         Road::Processor},
        {"AScaledCopy", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dstBox.right = 12; },
         Road::Engine3D},
        {"RotationCode2",
         [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.bltFlags[0] = 2 << RM_BLT0_ROTATION_SHIFT; },
         Road::Engine3D},
        {"RotationCode0PlusOne",
         [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.bltFlags[0] = RM_BLT0_ROTATION_PLUS_ONE; },
         Road::CopyEngine},
        {"TheForce3DFlag",
         [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.bltFlags[2] = RM_BLT2_FORCE_3D; },
         Road::Engine3D},
        {"ProcAmp", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.bltFlags[2] = RM_BLT2_PROCAMP; },
         Road::Engine3D},
        {"NoProcessorWithUseCPUBlt",
         [](DUZ2Server_exc *s, RMARG_BLT_EXC &r) {
             s->options.KQGDW_UseCPUBlt = 1;
             r.bltFlags[1] = RM_BLT1_NO_CPU;
         },
         Road::Engine3D},
    };
    for (const RoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto src = created({.width = 32, .height = 32});
        auto dst = created({.width = 32, .height = 32});
        const std::vector<uint8_t> before = pattern(src->get()->subresources[0].sliceSize, 1);
        write(src->get(), before);
        write(dst->get(), pattern(dst->get()->subresources[0].sliceSize, 2));
        RMARG_BLT_EXC r = request(src->get(), dst->get(), {0, 4, 8, 12, 0, 1}, {8, 16, 16, 24, 0, 1});
        c.change(server(), r);
        const size_t packets = kqg_emu_copy_packet_count();
        const size_t submissions = kqg_emu_submission_count();
        EXPECT_EQ(blt(r), 0);
        server()->options.KQGDW_UseCPUBlt = server()->options.KQGDW_Force3DBlt = 0;
        const Road taken = blit3DSince(submissions)                 ? Road::Engine3D
                           : kqg_emu_copy_packet_count() > packets ? Road::CopyEngine
                                                                   : Road::Processor;
        EXPECT_EQ(roadName(taken), roadName(c.road));
        if (c.road == Road::Engine3D) {
            EXPECT_EQ(contents(dst->get()), pattern(dst->get()->subresources[0].sliceSize, 2))
                << "the emulator runs no 3D work";
        }
    }
}

// The copy engine's test and the choice between the processor and the 3D engine, rule by
// rule, on two laid-out 64 x 64 surfaces in video memory.
struct DecisionCase {
    const char *name;
    std::function<void(DUZ2Server_exc *, RMARG_BLT_EXC &)> change;
    uint32_t copyEngine;
    uint32_t processor;  // rmiChooseCpuOr3dBlt_exc
};

class DecisionTest : public coretest::LayoutTest,
                     public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, CopyEngineAndProcessorTests)
{
    const LayoutRequest surface{.width = 64, .height = 64, .flags = {{0, RM_FLAG0_SLICE_MAJOR}}};
    LayoutResource src(surface), dst(surface);
    ASSERT_NO_FATAL_FAILURE(layOut(src));
    ASSERT_NO_FATAL_FAILURE(layOut(dst));
    src->pool = dst->pool = MM_POOL_ANY_VIDEO;
    RMARG_BLT_EXC r = request(src.get(), dst.get(), {0, 0, 16, 16, 0, 1}, {8, 8, 24, 24, 0, 1});
    GetParam().change(server_.get(), r);
    EXPECT_EQ(rmiCanUseCeBlt_exc(server_.get(), &r), GetParam().copyEngine);
    EXPECT_EQ(rmiChooseCpuOr3dBlt_exc(server_.get(), &r), GetParam().processor);
}

void noChange(DUZ2Server_exc *, RMARG_BLT_EXC &) {}

INSTANTIATE_TEST_SUITE_P(
    Rules, DecisionTest,
    ::testing::Values(
        DecisionCase{"APlainCopy", noChange, 1, 0},
        DecisionCase{"Rotation3", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.bltFlags[0] = 3 << 3; }, 0, 0},
        DecisionCase{"PackedSourceSlice",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.src->subresources[0].slices[0].status = 4; },
                     0, 0},
        DecisionCase{"Deinterlacing", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.bltFlags[2] = 2; }, 0, 0},
        DecisionCase{"UseCPUBlt", [](DUZ2Server_exc *s, RMARG_BLT_EXC &) { s->options.KQGDW_UseCPUBlt = 1; },
                     0, 1},
        DecisionCase{"Force3DBlt", [](DUZ2Server_exc *s, RMARG_BLT_EXC &) { s->options.KQGDW_Force3DBlt = 1; },
                     0, 0},
        DecisionCase{"Force3DBltWith3DTiling",
                     [](DUZ2Server_exc *s, RMARG_BLT_EXC &r) {
                         s->options.KQGDW_Force3DBlt = 1;
                         r.dst->flags.bytes[2] |= RM_FLAG2_3D_TILING;
                     },
                     0, 1},
        DecisionCase{"OtherElementSize", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dst->bitsPerElement = 16; },
                     0, 0},
        DecisionCase{"LinearDestinationPitchNotAMultipleOf32",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
                         r.dst->flags.bytes[0] = 0;
                         r.dst->subresources[0].pitch = 260;
                     },
                     0, 0},
        DecisionCase{"AFlippedSourceBox",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { std::swap(r.srcBox.top, r.srcBox.bottom); },
                     0, 0},
        DecisionCase{"AFlippedSourceBoxWithUseCPUBlt",
                     [](DUZ2Server_exc *s, RMARG_BLT_EXC &r) {
                         s->options.KQGDW_UseCPUBlt = 1;
                         std::swap(r.srcBox.top, r.srcBox.bottom);
                     },
                     0, 1},
        DecisionCase{"ANarrowerDestinationBox", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dstBox.right -= 1; },
                     0, 0},
        DecisionCase{"ColourKeyOn8Bits",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
                         r.bltFlags[0] = RM_BLT0_COLOR_KEY;
                         r.src->bitsPerElement = r.dst->bitsPerElement = 8;
                     },
                     0, 0},
        DecisionCase{"BothInSystemMemory",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.src->pool = r.dst->pool = MM_POOL_SYSTEM; },
                     0, 1},
        DecisionCase{"SystemMemoryIntoSegmentClass2",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
                         r.src->pool = MM_POOL_SYSTEM;
                         r.dst->allocations[0].segmentMask = 2;
                     },
                     0, 1},
        DecisionCase{"SharedSystemMemoryIntoSegmentClass2",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
                         r.src->pool = MM_POOL_SYSTEM;
                         r.src->flags.bytes[9] = RM_FLAG9_SHARED;
                         r.dst->allocations[0].segmentMask = 2;
                     },
                     1, 0},
        DecisionCase{"OtherFormats", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dst->format = 23; }, 0, 0},
        DecisionCase{"OtherFormatsReinterpreted",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
                         r.dst->format = 23;
                         r.bltFlags[0] = RM_BLT0_REINTERPRET;
                     },
                     1, 0},
        DecisionCase{"LinearDepthWithStencilSource",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
                         r.src->flags.bytes[0] = 0;
                         r.src->flags.bytes[1] = 9 << RM_FLAG1_DS_FORMAT_SHIFT;
                     },
                     0, 1},
        DecisionCase{"LinearDepthWithStencilDestination",
                     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
                         r.dst->flags.bytes[0] = 0;
                         r.dst->flags.bytes[1] = 5 << RM_FLAG1_DS_FORMAT_SHIFT;
                         r.dst->subresources[0].pitch = 256;
                     },
                     0, 1},
        DecisionCase{"NoProcessorFlag", [](DUZ2Server_exc *s, RMARG_BLT_EXC &r) {
                         s->options.KQGDW_UseCPUBlt = 1;
                         r.bltFlags[1] = RM_BLT1_NO_CPU;
                     },
                     0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The copy engine reads a pre-allocated source of 16 or 32 bits in system memory where it
// lies; other element sizes go through a video-memory shadow, filled by the processor and
// released when the copy is done.
TEST_F(BltTest, APreAllocatedSourceIsReadByTheCopyEngineOrGoesThroughItsShadow)
{
    struct Case {
        const char *name;
        Hw_Surf_Format format;
    };
    const Case cases[] = {{"32 bits", HW_FORMAT_A8R8G8B8}, {"8 bits", HW_FORMAT_RAW_BUFFER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t bytes = rmFormatBits(c.format) / 8;
        const std::vector<uint8_t> host = pattern(64 * 32 * bytes, 12);
        const RM_SURFACE_EXC surface{64, 32, 0, reinterpret_cast<uintptr_t>(host.data()), 64 * bytes,
                                     64 * 32 * bytes};
        ResourceRecord src(server(), {.format = c.format, .width = 64, .height = 32,
                                      .pool = MM_POOL_SYSTEM, .flags = {kPreAllocated, kTexture}});
        RMARG_CREATERESOURCE_EXC arg{};
        arg.source.surfaces = &surface;
        ASSERT_EQ(src.create(arg), 0);
        auto dst = created({.format = c.format, .width = 64, .height = 32, .flags = {kNoSliceMajor}});
        const uint32_t pitch = dst->get()->subresources[0].pitch;
        std::vector<uint8_t> expected(dst->get()->subresources[0].sliceSize, 0);
        write(dst->get(), expected);
        const size_t packets = kqg_emu_copy_packet_count();
        ASSERT_EQ(blt(request(src.get(), dst->get(), {4, 2, 36, 18, 0, 1}, {0, 0, 32, 16, 0, 1})),
                  0);
        EXPECT_EQ(kqg_emu_copy_packet_count(), packets + 1);
        EXPECT_EQ(src.get()->shadow, nullptr);
        for (uint32_t y = 0; y < 16; ++y)
            std::memcpy(&expected[y * pitch], &host[((2 + y) * 64 + 4) * bytes], 32 * bytes);
        EXPECT_EQ(contents(dst->get()), expected);
    }
}

TEST_F(BltTest, AFlippedBoxIsCopiedRowsBottomUpByTheProcessor)
{
    auto src = created({.width = 16, .height = 16, .flags = {kNoSliceMajor}});
    auto dst = created({.width = 16, .height = 16, .flags = {kNoSliceMajor}});
    const std::vector<uint8_t> source = pattern(src->get()->subresources[0].sliceSize, 3);
    write(src->get(), source);
    std::vector<uint8_t> expected = pattern(dst->get()->subresources[0].sliceSize, 4);
    write(dst->get(), expected);
    server()->options.KQGDW_UseCPUBlt = 1;
    ASSERT_EQ(blt(request(src->get(), dst->get(), {2, 9, 6, 3, 0, 1}, {5, 0, 9, 6, 0, 1})), 0);
    const uint32_t sp = src->get()->subresources[0].pitch, dp = dst->get()->subresources[0].pitch;
    for (uint32_t i = 0; i < 6; ++i)
        std::memcpy(&expected[i * dp + 5 * 4], &source[(8 - i) * sp + 2 * 4], 4 * 4);
    EXPECT_EQ(contents(dst->get()), expected);
}

// The processor copies pairs of the smaller element size: from a tiled 32-bit source to
// a linear 16-bit destination each pair of destination elements takes the first four
// bytes of a source pair, and nothing beyond the destination box is written.
TEST_F(BltTest, APairCopyFromWiderTiledElementsWritesOnlyItsBox)
{
    auto src = created({.width = 64, .height = 64});
    auto dst = created({.format = kBits16, .width = 128, .height = 32, .flags = {kNoSliceMajor}});
    ASSERT_TRUE(rmFlag(src->get(), 0, RM_FLAG0_SLICE_MAJOR));
    const std::vector<uint8_t> source = pattern(src->get()->subresources[0].sliceSize, 5);
    write(src->get(), source);
    std::vector<uint8_t> expected = pattern(dst->get()->subresources[0].sliceSize, 6);
    write(dst->get(), expected);
    RMARG_BLT_EXC r = request(src->get(), dst->get(), {0, 0, 32, 16, 0, 1}, {96, 16, 128, 32, 0, 1});
    ASSERT_EQ(rmiCpuBlt_exc(server(), &r), 0);
    const RM_RESOURCE_EXC &s = *src->get();
    const uint32_t pitch = dst->get()->subresources[0].pitch;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; x += 2)
            std::memcpy(&expected[(16 + y) * pitch + (96 + x) * 2],
                        &source[coretest::referenceTileAddress(s, s.subresources[0],
                                                               s.subresources[0].slices[0], 32, x, y, 0)],
                        4);
    EXPECT_EQ(contents(dst->get()), expected);
}

// ---------------------------------------------------------------------------------------
// Requests refused at the entry, and the boxes each subresource is copied with

TEST_F(BltTest, ACountOfZeroCopiesNothingAndBadRequestsAreRefused)
{
    auto src = created({.width = 32, .height = 32, .mips = 2});
    auto dst = created({.width = 32, .height = 32});
    const DUZ2_BOX whole = wholeBox(32, 32);
    struct Case {
        const char *name;
        RMARG_BLT_EXC request;
        int status;
    };
    const Case cases[] = {
        {"count 0", request(src->get(), dst->get(), {0, 0, 99, 99, 0, 9}, whole, 0), 0},
        {"no source", request(nullptr, dst->get(), whole, whole), kInvalidArgument},
        {"subresources beyond the destination", request(src->get(), dst->get(), whole, whole, 2),
         kInvalidArgument},
        {"a box wider than the source", request(src->get(), dst->get(), {1, 0, 33, 32, 0, 1}, whole),
         kInvalidArgument},
        {"a box below the destination", request(src->get(), dst->get(), whole, {0, 1, 32, 33, 0, 1}),
         kInvalidArgument},
        {"a negative left", request(src->get(), dst->get(), {-1, 0, 31, 32, 0, 1}, whole),
         kInvalidArgument},
        {"a box behind the last slice", request(src->get(), dst->get(), {0, 0, 32, 32, 1, 2}, whole),
         kInvalidArgument},
    };
    for (const Case &c : cases) {
        const size_t packets = kqg_emu_copy_packet_count();
        EXPECT_EQ(blt(c.request), c.status) << c.name;
        EXPECT_EQ(kqg_emu_copy_packet_count(), packets) << c.name;
    }
}

TEST_F(BltTest, ABlockCompressedBoxIsCopiedInWholeBlocks)
{
    auto src = created({.format = kBc64, .width = 64, .height = 64, .flags = {kTexture}});
    auto dst = created({.format = kBc64, .width = 64, .height = 64, .flags = {kTexture}});
    const size_t packets = kqg_emu_copy_packet_count();
    ASSERT_EQ(blt(request(src->get(), dst->get(), {1, 1, 7, 7, 0, 1}, {1, 1, 7, 7, 0, 1})), 0);
    const std::vector<kqg_emu_copy_packet> sent = packetsSince(packets);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].source.x, 0u);
    EXPECT_EQ(sent[0].source.y, 0u);
    EXPECT_EQ(sent[0].destination.x, 0u);
    EXPECT_EQ(sent[0].width, 2u) << "block columns 0 and 1";
    EXPECT_EQ(sent[0].height, 2u) << "block rows 0 and 1";
}

struct BoxCase {
    const char *name;
    LayoutRequest resource;
    uint32_t subresource;
    DUZ2_BOX previous;
    DUZ2_BOX next;
};

class NextBoxTest : public coretest::LayoutTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(NextBoxTest, FollowsFromThePreviousSubresourcesBox)
{
    LayoutResource r(GetParam().resource);
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    DUZ2_BOX box = GetParam().previous;
    rmiGetBltBoxFromPreSubresource_exc(r.get(), GetParam().subresource, &box);
    const DUZ2_BOX &want = GetParam().next;
    EXPECT_EQ(std::vector<int32_t>({box.left, box.top, box.right, box.bottom, box.front, box.back}),
              std::vector<int32_t>({want.left, want.top, want.right, want.bottom, want.front, want.back}));
}

const LayoutRequest kMips{.width = 64, .height = 32, .mips = 4, .arraySize = 2};
// Sizes in blocks of 64 bits: 64 x 64 pixels.
const LayoutRequest kBlockMips{.format = kBc64, .width = 16, .height = 16, .mips = 3,
                               .arraySize = 2, .bits = 64,
                               .flags = {{0, RM_FLAG0_BLOCK_COMPRESSED}}};

INSTANTIATE_TEST_SUITE_P(
    Boxes, NextBoxTest,
    ::testing::Values(
        BoxCase{"NextMipHalves", kMips, 1, {4, 2, 64, 30, 0, 1}, {2, 1, 32, 15, 0, 1}},
        BoxCase{"OddEdgesRoundOut", kMips, 1, {3, 3, 9, 9, 0, 1}, {1, 1, 5, 5, 0, 1}},
        BoxCase{"ACollapsedAxisKeepsOneElement", kMips, 2, {6, 4, 7, 5, 0, 1}, {3, 2, 4, 3, 0, 1}},
        BoxCase{"PulledInsideTheLevel", kMips, 3, {6, 2, 17, 7, 0, 1}, {2, 1, 8, 4, 0, 1}},
        BoxCase{"PulledInsideNotBelowZero", kMips, 3, {2, 0, 20, 8, 0, 1}, {0, 0, 8, 4, 0, 1}},
        BoxCase{"ANewArraySliceGetsTheWholeSubresource", kMips, 4, {0, 0, 8, 4, 0, 1},
                {0, 0, 64, 32, 0, 1}},
        BoxCase{"BlockCompressedLevelsAreNotPulledInside", kBlockMips, 2, {40, 0, 64, 20, 0, 1},
                {20, 0, 32, 10, 0, 1}},
        BoxCase{"ABlockCompressedArraySliceInPixels", kBlockMips, 3, {0, 0, 8, 8, 0, 1},
                {0, 0, 64, 64, 0, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BltTest, ASameSubresourceVolumeMoveCopiesItsSlicesFromTheLast)
{
    auto volume = created({.dimension = RM_DIMENSION_VOLUME, .width = 64, .height = 64, .depth = 4});
    RM_RESOURCE_EXC *v = volume->get();
    const uint32_t sliceBytes = v->subresources[0].sliceSize;
    const std::vector<uint8_t> before = pattern(uint64_t{sliceBytes} * 4, 5);
    uint8_t *memory = static_cast<uint8_t *>(coretest::kernelAllocation(v->allocations[0]).memory);
    const uint32_t base = v->subresources[0].slices[0].offset;
    std::memcpy(memory + base, before.data(), before.size());
    const size_t packets = kqg_emu_copy_packet_count();
    ASSERT_EQ(blt(request(v, v, {0, 0, 64, 64, 0, 3}, {0, 0, 64, 64, 1, 4})), 0);
    const std::vector<kqg_emu_copy_packet> sent = packetsSince(packets);
    ASSERT_EQ(sent.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(sent[i].destination.offset, v->subresources[0].slices[3 - i].offset) << i;
    std::vector<uint8_t> after(memory + base, memory + base + before.size());
    EXPECT_TRUE(std::equal(after.begin() + sliceBytes, after.end(), before.begin()))
        << "every slice moved one up without reading what the move wrote";
}

// ---------------------------------------------------------------------------------------
// Flag buffers: a layout-identical copy carries the flag data and slice states along

class FlagBufferBltTest : public BltTest {
protected:
    struct HandFlagBuffer {
        RM_FLAGBUF_INFO info{};
        RM_FLAGBUF_EXC buffer{};
        RM_FLAGTABLE_ENTRY_EXC table[1]{};
    };

    // Two render targets of 32 x 32.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BltTest::SetUp());
        src_ = created({.width = 32, .height = 32, .flags = {kRenderTarget}});
        dst_ = created({.width = 32, .height = 32, .flags = {kRenderTarget}});
    }

    // The resources go without the flag buffers their creation did not make.
    void TearDown() override
    {
        detachAll();
        src_.reset();
        dst_.reset();
        BltTest::TearDown();
    }

    // A flag buffer of 256 bytes whose table gives the subresource `offset` bits in.
    uint8_t *attach(RM_RESOURCE_EXC *r, uint32_t offset, const std::vector<uint8_t> &data)
    {
        auto hand = std::make_unique<HandFlagBuffer>();
        MMARG_ALLOC_EXC alloc{256, 0, MM_POOL_LOCAL, MM_DRIVERID_VIDEO, nullptr,
                              &hand->buffer.allocation};
        EXPECT_EQ(mmAlloc_exc(server(), &alloc), 0);
        hand->table[0] = {offset, r->subresources[0].sliceSize / 64};
        hand->buffer.table = hand->table;
        hand->info.flagBuf = &hand->buffer;
        r->flagBufInfo = &hand->info;
        auto *bytes = static_cast<uint8_t *>(coretest::kernelAllocation(hand->buffer.allocation).memory);
        std::memcpy(bytes, data.data(), std::min<size_t>(data.size(), 256));
        attached_.emplace_back(r, std::move(hand));
        return bytes;
    }

    void detachAll()
    {
        for (auto &[resource, hand] : attached_) {
            resource->flagBufInfo = nullptr;
            mmFree_exc(server(), &hand->buffer.allocation);
        }
        attached_.clear();
    }

    std::vector<std::pair<RM_RESOURCE_EXC *, std::unique_ptr<HandFlagBuffer>>> attached_;
    std::unique_ptr<ResourceRecord> src_, dst_;
};

TEST_F(FlagBufferBltTest, ALayoutIdenticalCopyCarriesTheFlagDataAndSliceStates)
{
    ResourceRecord *src = src_.get(), *dst = dst_.get();
    const std::vector<uint8_t> flags = pattern(256, 6);
    uint8_t *srcFlags = attach(src->get(), 0, flags);
    uint8_t *dstFlags = attach(dst->get(), 64, std::vector<uint8_t>(256, 0xee));
    RM_SLICEINFO_EXC &from = src->get()->subresources[0].slices[0];
    from.status = RM_SLICE_CLEARED | RM_SLICE_COMPRESSED;
    from.clearValue[0] = 0x11, from.clearValue[3] = 0x44;
    const uint32_t flagBytes = src->get()->subresources[0].sliceSize / 64 / 8;
    const size_t packets = kqg_emu_copy_packet_count();

    ASSERT_EQ(blt(request(src->get(), dst->get(), wholeBox(32, 32), wholeBox(32, 32))), 0);

    EXPECT_EQ(packetsSince(packets).size(), 2u) << "the image, then the flag data";
    EXPECT_TRUE(std::equal(srcFlags, srcFlags + flagBytes, dstFlags + 8));
    EXPECT_EQ(dstFlags[7], 0xee);
    EXPECT_EQ(dstFlags[8 + flagBytes], 0xee);
    const RM_SLICEINFO_EXC &to = dst->get()->subresources[0].slices[0];
    EXPECT_EQ(to.status & 3, RM_SLICE_CLEARED | RM_SLICE_COMPRESSED);
    EXPECT_EQ(to.clearValue[0], 0x11u);
    EXPECT_EQ(to.clearValue[3], 0x44u);
}

TEST_F(FlagBufferBltTest, ACopyOnePixelNarrowerIsResolvedAndLeavesTheFlagDataAlone)
{
    ResourceRecord *src = src_.get(), *dst = dst_.get();
    attach(src->get(), 0, pattern(256, 7));
    uint8_t *dstFlags = attach(dst->get(), 0, std::vector<uint8_t>(256, 0xee));
    src->get()->subresources[0].slices[0].clearValue[0] = 0x11;
    dst->get()->subresources[0].slices[0].status = RM_SLICE_CLEARED | RM_SLICE_COMPRESSED;
    const size_t packets = kqg_emu_copy_packet_count();

    ASSERT_EQ(blt(request(src->get(), dst->get(), {0, 0, 31, 32, 0, 1}, {0, 0, 31, 32, 0, 1})), 0);

    EXPECT_EQ(packetsSince(packets).size(), 1u) << "the image only";
    EXPECT_EQ(dstFlags[0], 0xee);
    EXPECT_EQ(dst->get()->subresources[0].slices[0].status & 3, 0)
        << "the copy engine wrote real data over the cleared and compressed tiles";
    EXPECT_EQ(dst->get()->subresources[0].slices[0].clearValue[0], 0u);
}

// A copy of the resources as they are resolves, for shader reads, only a side that alone has
// a flag buffer; with flag buffers on both sides or neither it resolves nothing.
TEST_F(FlagBufferBltTest, ACopyAsTheyAreResolvesTheSideThatAloneHasAFlagBuffer)
{
    struct Case {
        const char *name;
        bool dstFlagBuffer;
        bool resolved;
    };
    for (const Case c : {Case{"source alone", false, true}, Case{"both", true, false}}) {
        SCOPED_TRACE(c.name);
        auto src = created({.width = 32, .height = 32, .flags = {kRenderTarget}});
        auto dst = created({.width = 32, .height = 32, .flags = {kRenderTarget}});
        attach(src->get(), 0, std::vector<uint8_t>(256, 0));
        if (c.dstFlagBuffer)
            attach(dst->get(), 0, std::vector<uint8_t>(256, 0));
        src->get()->flags.bytes[9] |= RM_FLAG9_DIRTY;  // drawn into
        RM_SUBRESOURCEINFO_EXC &sub = src->get()->subresources[0];
        sub.slices[0].status = RM_SLICE_CLEARED;
        RMARG_BLT_EXC r = request(src->get(), dst->get(), wholeBox(32, 32), wholeBox(32, 32));
        r.bltFlags[1] = RM_BLT1_AS_THEY_ARE;

        ASSERT_EQ(blt(r), 0);

        EXPECT_EQ((sub.slices[0].status & RM_SLICE_CLEARED) == 0, c.resolved);
        EXPECT_EQ((sub.flags & RM_SUB_RESOLVED_FOR_SHADER) != 0, c.resolved);
        detachAll();
    }
}

// ---------------------------------------------------------------------------------------
// Buffer copies

TEST_F(BltTest, ABufferCopyOfTwelveBitsAtBitFourChangesThreeNibbles)
{
    const ResourceRequest buffer{.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                                 .width = 64, .height = 1, .flags = {kVertexBuffer}};
    auto src = created(buffer);
    auto dst = created(buffer);
    write(src->get(), std::vector<uint8_t>{0x21, 0x43, 0x65, 0x87});
    write(dst->get(), std::vector<uint8_t>(64, 0xaa));
    RMARG_BUFFERBLT_EXC copy{src->get(), dst->get(), 0, 0, 8, 4, 12, 0};
    ASSERT_EQ(rmiBufferCpuBlt_exc(server(), &copy), 0);
    std::vector<uint8_t> expected(64, 0xaa);
    expected[0] = 0x3a;  // nibble 1 takes source nibble 2
    expected[1] = 0x54;  // nibbles 2 and 3 take source nibbles 3 and 4
    EXPECT_EQ(contents(dst->get()), expected);
}

TEST_F(BltTest, BufferCopiesGoByTheCopyEngineUnlessItIsRefused)
{
    const ResourceRequest buffer{.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                                 .width = 256, .height = 1, .flags = {kVertexBuffer}};
    for (uint32_t useCpu : {0u, 1u}) {
        SCOPED_TRACE(useCpu ? "UseCPUBlt" : "copy engine");
        server()->options.KQGDW_UseCPUBlt = useCpu;
        auto src = created(buffer);
        auto dst = created(buffer);
        const std::vector<uint8_t> source = pattern(256, 8);
        write(src->get(), source);
        write(dst->get(), std::vector<uint8_t>(256, 0));
        RMARG_BUFFERBLT_EXC copy{src->get(), dst->get(), 0, 0, 16 * 8, 40 * 8, 100 * 8, 0};
        EXPECT_EQ(rmiCanUseCeBufBlt_exc(server(), &copy), useCpu ? 0u : 1u);
        const size_t packets = kqg_emu_copy_packet_count();
        ASSERT_EQ(rmBufferBlt_exc(server(), &copy), 0);
        cmFlush(service_.get(), 0);
        EXPECT_EQ(kqg_emu_copy_packet_count() > packets, useCpu == 0);
        std::vector<uint8_t> expected(256, 0);
        std::memcpy(&expected[40], &source[16], 100);
        EXPECT_EQ(contents(dst->get()), expected);
    }
    server()->options.KQGDW_UseCPUBlt = 0;
}

// A view's hidden counter copied into a buffer: the value the counter record holds, or
// the counter's word in video memory.
TEST_F(BltTest, ACounterCopyWritesFourBytesAtTheDestinationOffset)
{
    const ResourceRequest buffer{.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                                 .width = 64, .height = 1, .flags = {kVertexBuffer}};
    auto dst = created(buffer);
    auto counterMemory = created(buffer);
    write(counterMemory->get(), pattern(64, 11));
    RM_POOL_STATUS_EXC status{};
    RM_UNORDEREDACCESS_COUNTER_VIEW_EXC view{};
    view.counter.status = &status;
    const auto address = reinterpret_cast<uintptr_t>(&view.counter);
    view.view.words[0] = static_cast<uint32_t>(address);
    view.view.words[1] = static_cast<uint32_t>(uint64_t{address} >> 32);
    struct Case {
        const char *name;
        MM_ALLOCATION_EXC *allocation;
        uint32_t offset, entry, dstOffset;
        std::vector<uint8_t> value;
    };
    const std::vector<uint8_t> inMemory = pattern(64, 11);
    const Case cases[] = {
        {"a value in the counter record", nullptr, 0, 0x12345678, 8 * 8, {0x78, 0x56, 0x34, 0x12}},
        {"a counter in video memory", &counterMemory->get()->allocations[0], 20, 0, 40 * 8,
         {inMemory[20], inMemory[21], inMemory[22], inMemory[23]}},
    };
    for (const Case &c : cases) {
        write(dst->get(), std::vector<uint8_t>(64, 0));
        view.counter.allocation = c.allocation;
        view.counter.offset = c.offset;
        view.counter.entry = c.entry;
        RMARG_STRUCTCNTBLT_EXC copy{dst->get(), c.dstOffset, &view.view, 0};
        ASSERT_EQ(rmStructCntBlt_exc(server(), &copy), 0) << c.name;
        cmFlush(service_.get(), 0);
        std::vector<uint8_t> expected(64, 0);
        std::copy(c.value.begin(), c.value.end(), expected.begin() + c.dstOffset / 8);
        EXPECT_EQ(contents(dst->get()), expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// The copy engine and the processor land on the same bytes

struct SameBytesCase {
    const char *name;
    Hw_Surf_Format format;
    uint32_t width, height;
    bool srcTiled, dstTiled;
    DUZ2_BOX srcBox, dstBox;
};

class SameBytesTest : public BltTest, public ::testing::WithParamInterface<SameBytesCase> {
protected:
    ResourceRequest surface(bool tiled) const
    {
        const SameBytesCase &c = GetParam();
        ResourceRequest r{.format = c.format, .width = c.width, .height = c.height};
        if (!tiled)
            r.flags = {kNoSliceMajor};
        return r;
    }

    // The byte of element (x, y): the reference's on a tiled side.
    uint32_t elementOffset(RM_RESOURCE_EXC *r, uint32_t x, uint32_t y)
    {
        const RM_SUBRESOURCEINFO_EXC &s = r->subresources[0];
        if (!rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR))
            return y * s.pitch + x * r->bitsPerElement / 8;
        return coretest::referenceTileAddress(*r, s, s.slices[0], r->bitsPerElement, x, y, 0);
    }
};

TEST_P(SameBytesTest, CopyEngineAndProcessorWriteTheSameBytes)
{
    const SameBytesCase &c = GetParam();
    auto src = created(surface(c.srcTiled));
    auto byEngine = created(surface(c.dstTiled));
    auto byProcessor = created(surface(c.dstTiled));
    ASSERT_EQ(rmFlag(src->get(), 0, RM_FLAG0_SLICE_MAJOR), c.srcTiled);
    const std::vector<uint8_t> source = pattern(src->get()->subresources[0].sliceSize, 9);
    const std::vector<uint8_t> background = pattern(byEngine->get()->subresources[0].sliceSize, 10);
    write(src->get(), source);
    write(byEngine->get(), background);
    write(byProcessor->get(), background);

    size_t packets = kqg_emu_copy_packet_count();
    ASSERT_EQ(blt(request(src->get(), byEngine->get(), c.srcBox, c.dstBox)), 0);
    const std::vector<kqg_emu_copy_packet> sent = packetsSince(packets);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].executed, 1);
    server()->options.KQGDW_UseCPUBlt = 1;
    packets = kqg_emu_copy_packet_count();
    ASSERT_EQ(blt(request(src->get(), byProcessor->get(), c.srcBox, c.dstBox)), 0);
    server()->options.KQGDW_UseCPUBlt = 0;
    EXPECT_EQ(kqg_emu_copy_packet_count(), packets) << "the processor's road";

    const std::vector<uint8_t> engine = contents(byEngine->get());
    ASSERT_EQ(engine, contents(byProcessor->get()));
    std::vector<uint8_t> expected = background;
    const uint32_t bytes = src->get()->bitsPerElement / 8;
    for (int32_t y = 0; y < c.dstBox.bottom - c.dstBox.top; ++y)
        for (int32_t x = 0; x < c.dstBox.right - c.dstBox.left; ++x)
            std::memcpy(&expected[elementOffset(byEngine->get(), c.dstBox.left + x, c.dstBox.top + y)],
                        &source[elementOffset(src->get(), c.srcBox.left + x, c.srcBox.top + y)], bytes);
    EXPECT_EQ(engine, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Surfaces, SameBytesTest,
    ::testing::Values(
        SameBytesCase{"Bits32LinearToTiled", HW_FORMAT_A8R8G8B8, 128, 128, false, true,
                      {3, 5, 67, 41, 0, 1}, {10, 20, 74, 56, 0, 1}},
        SameBytesCase{"Bits32TiledToLinear", HW_FORMAT_A8R8G8B8, 128, 128, true, false,
                      {0, 0, 128, 128, 0, 1}, {0, 0, 128, 128, 0, 1}},
        SameBytesCase{"Bits32TiledToLinearOffTheirLines", HW_FORMAT_A8R8G8B8, 128, 128, true, false,
                      {5, 3, 101, 90, 0, 1}, {3, 7, 99, 94, 0, 1}},
        SameBytesCase{"Bits32TiledToTiled", HW_FORMAT_A8R8G8B8, 192, 128, true, true,
                      {61, 7, 130, 99, 0, 1}, {1, 30, 70, 122, 0, 1}},
        SameBytesCase{"Bits8LinearToLinear", HW_FORMAT_RAW_BUFFER, 256, 256, false, false,
                      {1, 1, 254, 250, 0, 1}, {2, 5, 255, 254, 0, 1}},
        SameBytesCase{"Bits32LinearToLinear", HW_FORMAT_A8R8G8B8, 128, 128, false, false,
                      {3, 5, 67, 41, 0, 1}, {10, 20, 74, 56, 0, 1}},
        SameBytesCase{"Bits8LinearToTiled", HW_FORMAT_RAW_BUFFER, 256, 256, false, true,
                      {5, 3, 200, 140, 0, 1}, {40, 100, 235, 237, 0, 1}},
        SameBytesCase{"Bits8TiledToTiledGroupsApart", HW_FORMAT_RAW_BUFFER, 256, 256, true, true,
                      {5, 3, 200, 140, 0, 1}, {40, 100, 235, 237, 0, 1}},
        SameBytesCase{"Bits8TiledToTiledGroupsLinedUp", HW_FORMAT_RAW_BUFFER, 256, 256, true, true,
                      {5, 3, 200, 140, 0, 1}, {21, 35, 216, 172, 0, 1}},
        SameBytesCase{"Bits32TiledToTiledGroupsLinedUp", HW_FORMAT_A8R8G8B8, 192, 128, true, true,
                      {3, 5, 67, 41, 0, 1}, {11, 29, 75, 65, 0, 1}},
        SameBytesCase{"Bits16TiledToLinear", kBits16, 256, 128, true, false,
                      {17, 9, 150, 100, 0, 1}, {2, 0, 135, 91, 0, 1}},
        SameBytesCase{"Bits16TiledToTiledGroupsApart", kBits16, 256, 128, true, true,
                      {17, 9, 150, 100, 0, 1}, {2, 0, 135, 91, 0, 1}},
        SameBytesCase{"Bits64LinearToTiled", kBits64, 128, 64, false, true,
                      {0, 0, 100, 60, 0, 1}, {28, 4, 128, 64, 0, 1}},
        SameBytesCase{"Bits8PairsLinearToTiled", HW_FORMAT_RAW_BUFFER, 256, 256, false, true,
                      {6, 3, 200, 141, 0, 1}, {42, 101, 236, 239, 0, 1}},
        SameBytesCase{"Bits8PairsTiledToLinear", HW_FORMAT_RAW_BUFFER, 256, 256, true, false,
                      {2, 7, 250, 250, 0, 1}, {0, 1, 248, 244, 0, 1}},
        SameBytesCase{"Bits16PairsLinearToTiled", kBits16, 256, 128, false, true,
                      {10, 1, 150, 100, 0, 1}, {4, 27, 144, 126, 0, 1}},
        SameBytesCase{"Bits16PairsTiledToLinear", kBits16, 256, 128, true, false,
                      {12, 5, 252, 128, 0, 1}, {0, 0, 240, 123, 0, 1}},
        SameBytesCase{"Bits16PairsAcrossFourTilesLinearToTiled", kBits16, 256, 128, false, true,
                      {6, 3, 16, 9, 0, 1}, {122, 60, 132, 66, 0, 1}},
        SameBytesCase{"Bits32PairsLinearToTiled", HW_FORMAT_A8R8G8B8, 192, 128, false, true,
                      {2, 3, 130, 120, 0, 1}, {60, 9, 188, 126, 0, 1}},
        SameBytesCase{"Bits32PairsTiledToLinear", HW_FORMAT_A8R8G8B8, 192, 128, true, false,
                      {58, 61, 190, 127, 0, 1}, {0, 1, 132, 67, 0, 1}},
        SameBytesCase{"Bits32PairsTiledToTiled", HW_FORMAT_A8R8G8B8, 192, 128, true, true,
                      {4, 2, 100, 50, 0, 1}, {64, 70, 160, 118, 0, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A tiled resource locked through its linear shadow

struct ShadowRoadCase {
    const char *name;
    uint32_t useCpuBlt;  // the processor instead of the copy engine, for the blit and the shadow
    size_t copyEnginePackets;  // of the shadow's fill, and of its write-back
};

// Element (x, y) of a tiled subresource, by the reference arrangement.
uint32_t tiledOffset(const RM_RESOURCE_EXC *r, uint32_t x, uint32_t y)
{
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[0];
    return coretest::referenceTileAddress(*r, s, s.slices[0], r->bitsPerElement, x, y, 0);
}

class ShadowRoundTripTest : public BltTest, public ::testing::WithParamInterface<ShadowRoadCase> {};

// What a blit wrote into the tiled resource is what the lock hands out through the shadow,
// and what the processor writes there reaches the resource at the unlock.
TEST_P(ShadowRoundTripTest, TheShadowKeepsTheContentsAndTheUnlockWritesThemBack)
{
    constexpr uint32_t kWidth = 128, kHeight = 64, kBytes = 4;
    server()->options.KQGDW_UseCPUBlt = GetParam().useCpuBlt;
    auto src = created({.width = kWidth, .height = kHeight, .flags = {kNoSliceMajor}});
    auto master = created({.width = kWidth, .height = kHeight, .flags = {kTexture}});
    RM_RESOURCE_EXC *m = master->get();
    ASSERT_TRUE(rmFlag(m, 0, RM_FLAG0_SLICE_MAJOR));
    m->flags.bytes[9] &= static_cast<uint8_t>(~RM_FLAG9_DIRECT_LOCK);
    const uint32_t srcPitch = src->get()->subresources[0].pitch;
    const std::vector<uint8_t> source = pattern(src->get()->subresources[0].sliceSize, 21);
    write(src->get(), source);
    ASSERT_EQ(blt(request(src->get(), m, wholeBox(kWidth, kHeight), wholeBox(kWidth, kHeight))), 0);

    size_t packets = kqg_emu_copy_packet_count();
    void *address = nullptr;
    uint32_t pitch = 0;
    RMARG_LOCK_EXC lock{m, 0, 0, nullptr, &address, &pitch, nullptr};
    ASSERT_EQ(rmLock_exc(server(), &lock), 0);
    EXPECT_EQ(packetsSince(packets).size(), GetParam().copyEnginePackets) << "the fill's road";
    ASSERT_NE(m->shadow, nullptr);
    EXPECT_EQ(m->subresources[0].shadowLocks, 1u);
    auto *rows = static_cast<uint8_t *>(address);
    for (uint32_t y = 0; y < kHeight; ++y)
        ASSERT_EQ(std::memcmp(&rows[y * pitch], &source[y * srcPitch], kWidth * kBytes), 0)
            << "row " << y;

    const std::vector<uint8_t> written = pattern(kWidth * kBytes * kHeight, 22);
    for (uint32_t y = 0; y < kHeight; ++y)
        std::memcpy(&rows[y * pitch], &written[y * kWidth * kBytes], kWidth * kBytes);
    packets = kqg_emu_copy_packet_count();
    RMARG_UNLOCK_EXC unlock{m, 0, 0};
    ASSERT_EQ(rmUnlock_exc(server(), &unlock), 0);
    EXPECT_EQ(m->subresources[0].shadowLocks, 0u);

    const std::vector<uint8_t> tiled = contents(m);
    EXPECT_EQ(packetsSince(packets).size(), GetParam().copyEnginePackets) << "the write-back's road";
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            ASSERT_EQ(std::memcmp(&tiled[tiledOffset(m, x, y)], &written[(y * kWidth + x) * kBytes],
                                  kBytes),
                      0)
                << "element " << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(Roads, ShadowRoundTripTest,
                         ::testing::Values(ShadowRoadCase{"CopyEngine", 0, 1},
                                           ShadowRoadCase{"Processor", 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct NestedShadowLockCase {
    const char *name;
    uint32_t writingLocks;  // open while the processor writes
    bool failedWriteBack;   // the first unlock's write-back is refused
};

class NestedShadowLockTest : public BltTest,
                             public ::testing::WithParamInterface<NestedShadowLockCase> {};

// A read-only lock taken while written data waits in the shadow (under a writing lock, or
// after a write-back that failed) does not keep the last unlock from writing it back.
TEST_P(NestedShadowLockTest, TheLastUnlockWritesBackWhatAWritingLockWrote)
{
    constexpr uint32_t kWidth = 128, kHeight = 64, kBytes = 4;
    const NestedShadowLockCase &c = GetParam();
    server()->options.KQGDW_UseCPUBlt = 1;  // the processor's road, whose locks can be refused
    auto master = created({.width = kWidth, .height = kHeight, .flags = {kTexture}});
    RM_RESOURCE_EXC *m = master->get();
    m->flags.bytes[9] &= static_cast<uint8_t>(~RM_FLAG9_DIRECT_LOCK);
    void *address = nullptr;
    uint32_t pitch = 0;
    for (uint32_t i = 0; i < c.writingLocks; ++i) {
        RMARG_LOCK_EXC lock{m, 0, 0, nullptr, &address, &pitch, nullptr};
        ASSERT_EQ(rmLock_exc(server(), &lock), 0);
    }
    ASSERT_EQ(m->subresources[0].shadowLocks, c.writingLocks);
    const std::vector<uint8_t> written = pattern(kWidth * kBytes * kHeight, 23);
    auto *rows = static_cast<uint8_t *>(address);
    for (uint32_t y = 0; y < kHeight; ++y)
        std::memcpy(&rows[y * pitch], &written[y * kWidth * kBytes], kWidth * kBytes);

    RMARG_UNLOCK_EXC unlock{m, 0, 0};
    if (c.failedWriteBack) {
        kqg_emu_fail_escape(8, 0xc000000d, 1);
        ASSERT_EQ(rmUnlock_exc(server(), &unlock), static_cast<int>(0xc000000d));
        ASSERT_EQ(m->subresources[0].shadowLocks, c.writingLocks) << "still waiting in the shadow";
    }
    RMARG_LOCK_EXC readOnly{m, 0, RM_LOCK_READ_ONLY, nullptr, &address, nullptr, nullptr};
    ASSERT_EQ(rmLock_exc(server(), &readOnly), 0);
    ASSERT_EQ(rmUnlock_exc(server(), &unlock), 0);
    for (uint32_t open = c.writingLocks; open; --open)
        ASSERT_EQ(rmUnlock_exc(server(), &unlock), 0);
    EXPECT_EQ(m->subresources[0].shadowLocks, 0u);

    const std::vector<uint8_t> tiled = contents(m);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            ASSERT_EQ(std::memcmp(&tiled[tiledOffset(m, x, y)], &written[(y * kWidth + x) * kBytes],
                                  kBytes),
                      0)
                << "element " << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, NestedShadowLockTest,
    ::testing::Values(NestedShadowLockCase{"ReadOnlyInsideAWritingLock", 1, false},
                      NestedShadowLockCase{"ReadOnlyAfterAFailedWriteBack", 1, true},
                      NestedShadowLockCase{"ReadOnlyAfterAFailedWriteBackUnderAnotherWritingLock", 2,
                                           true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
