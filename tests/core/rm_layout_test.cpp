// Pitch and layout of resources: the arrangement each kind of request gets, and the
// requests the layout refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "rm_layout_fixture.h"
#include "support/status_codes.h"

namespace {

using coretest::LayoutRequest;
using coretest::LayoutResource;

using kqgtest::kOutOfMemory;
using kqgtest::kInvalidArgument;

// The first number selects a byte of the resource's flags, the second holds the bits that
// LayoutResource sets in it.
constexpr std::pair<unsigned, uint8_t> kLayoutSliceMajor{0, RM_FLAG0_SLICE_MAJOR};
constexpr std::pair<unsigned, uint8_t> kLayoutRenderTarget{4, RM_FLAG4_RENDER_TARGET};

// The layout words of one subresource.
struct SubresourceLayout {
    // In bytes for a row of aligned elements, all samples included: 640 elements of 4 bytes with
    // four samples give 10240.
    uint32_t pitch;
    // Bytes of one slice, normally pitch times aligned height. A linear NV12 surface doubles the
    // rows for its chroma, while a tiled one counts the chroma only in the total size.
    uint32_t sliceSize;
    uint32_t alignedWidth;
    uint32_t alignedHeight;
    // For slices of whole tiles the cases expect the width in tiles, such as 1920 / 128 = 15.
    // Below a tile it is the power of two of the smaller side, with 8 added if the width is not
    // above the height: 8 x 32 gives 8 | 3, and 32 x 4 gives 2. Linear layouts have 0.
    uint32_t tileMode;
    uint32_t tileArrangement;
};

struct LayoutCase {
    const char *name;
    LayoutRequest request;
    // Whether the layout ends with RM_FLAG0_TILED set. A slice-major request alone does not ensure
    // it: a surface smaller than a tile stays untiled.
    bool tiled;
    std::vector<SubresourceLayout> subresources;  // the first ones
    std::vector<uint32_t> offsets;                // of every slice
    uint64_t size;
};

// Uses expectations that do not stop the test, so one run reports all of the six words that
// differ.
void expectSubresource(const RM_SUBRESOURCEINFO_EXC &s, const SubresourceLayout &e)
{
    EXPECT_EQ(s.pitch, e.pitch);
    EXPECT_EQ(s.sliceSize, e.sliceSize);
    EXPECT_EQ(s.alignedWidth, e.alignedWidth);
    EXPECT_EQ(s.alignedHeight, e.alignedHeight);
    EXPECT_EQ(s.tileMode, e.tileMode);
    EXPECT_EQ(s.tileArrangement, e.tileArrangement);
}

// Sizes worked out by hand from the tile table (32 bits: 64 x 64 elements, 16 bits:
// 128 x 64, 8 bits: 128 x 128, 32 bits with four samples: 32 x 32; 16 KB a tile).
const LayoutCase kCases[] = {
    {"Nv12Linear", {.format = HW_FORMAT_NV12, .width = 1920, .height = 1088}, false,
     {{1920, 2 * 1088 * 1920, 1920, 1088, 0, 0}}, {0}, 2 * 1088 * 1920},
    {"Nv12SliceMajorIsTiledAndCountsItsChroma",
     {.format = HW_FORMAT_NV12, .width = 1920, .height = 1080, .flags = {kLayoutSliceMajor}}, true,
     {{1920, 1920 * 1152, 1920, 1152, 15, 4}}, {0}, 18 * 15 * 16384},
    {"Nv12SliceMajorWithTwoMipsIsStillTiled",
     {.format = HW_FORMAT_NV12, .width = 256, .height = 256, .mips = 2, .flags = {kLayoutSliceMajor}},
     true, {{256, 65536, 256, 256, 2, 4}, {128, 16384, 128, 128, 1, 4}}, {0, 0}, 4 * 2 * 16384},
    {"Yuy2SliceMajorTiled",
     {.format = HW_FORMAT_YUY2, .width = 720, .height = 480, .flags = {kLayoutSliceMajor}}, true,
     {{1536, 1536 * 512, 768, 512, 6, 4}}, {0}, 48 * 16384},
    {"AyuvLinear", {.format = HW_FORMAT_AYUV, .width = 720, .height = 480}, false,
     {{2880, 2880 * 480, 720, 480, 0, 0}}, {0}, 2880 * 480},
    {"ArgbSliceMajorOneMipTiled", {.width = 256, .height = 256, .flags = {kLayoutSliceMajor}}, true,
     {{1024, 262144, 256, 256, 4, 4}}, {0}, 262144},
    {"ArgbSliceMajorTwoMipsKeepPowersOfTwo",
     {.width = 300, .height = 200, .mips = 2, .flags = {kLayoutSliceMajor}}, false,
     {{2048, 524288, 512, 256, 8, 4}, {1024, 131072, 256, 128, 4, 4}}, {0, 524288},
     524288 + 131072},
    {"ArgbSmallerThanATileSquare", {.width = 16, .height = 16, .flags = {kLayoutSliceMajor}}, false,
     {{64, 1024, 16, 16, 0x8 | 4, 4}}, {0}, 1024},
    {"ArgbSmallerThanATileTall", {.width = 8, .height = 32, .flags = {kLayoutSliceMajor}}, false,
     {{32, 1024, 8, 32, 0x8 | 3, 4}}, {0}, 1024},
    {"ArgbSmallerThanATileWide", {.width = 32, .height = 4, .flags = {kLayoutSliceMajor}}, false,
     {{128, 512, 32, 4, 2, 2}}, {0}, 512},
    {"ArgbArrayTiled", {.width = 256, .height = 256, .arraySize = 3, .flags = {kLayoutSliceMajor}},
     true, {{1024, 262144, 256, 256, 4, 4}}, {0, 262144, 524288}, 3 * 262144},
    {"ArgbArrayOneAllocationPerSubresource",
     {.width = 256, .height = 256, .arraySize = 3,
      .flags = {kLayoutSliceMajor, {5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE}}},
     true, {{1024, 262144, 256, 256, 4, 4}, {1024, 262144, 256, 256, 4, 4}}, {0, 0, 0}, 262144},
    {"Buffer",
     {.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER, .width = 1000}, false,
     {{1000, 1000, 1000, 1, 0, 0}}, {0}, 1000},
    {"StructuredBufferSliceMajor",
     {.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER, .width = 1000,
      .flags = {kLayoutSliceMajor, {3, RM_FLAG3_STRUCTURED}}, .stride = 12},
     false, {{1024, 1024, 1024, 1, 0, 0}}, {0}, 1280},
    {"DepthStencilWithStencilAndFlagBuffer",
     {.format = 45, .width = 640, .height = 480,
      .flags = {kLayoutSliceMajor, {4, RM_FLAG4_DEPTH_STENCIL | RM_FLAG4_STENCIL_FORMAT}},
      .flagBuffer = true},
     true, {{2560, 2560 * 512, 640, 512, 10, 4}}, {0}, 80 * 16384},
    {"MsaaFourSamples",
     {.width = 640, .height = 480, .msaaMode = 2,
      .flags = {kLayoutSliceMajor, kLayoutRenderTarget, {0, RM_FLAG0_MULTISAMPLED}}},
     true, {{10240, 10240 * 480, 640, 480, 20, 4}}, {0}, 300 * 16384},
    {"VolumeTiledIn3D",
     {.dimension = RM_DIMENSION_VOLUME, .width = 64, .height = 64, .depth = 64,
      .flags = {kLayoutSliceMajor, {2, RM_FLAG2_3D_TILING}}},
     true, {{256, 16384, 64, 64, 1, 4}}, std::vector<uint32_t>(64, 0), 64 * 16384},
    {"VolumeOfThreeSlicesTakesFourIn3D",
     {.dimension = RM_DIMENSION_VOLUME, .width = 64, .height = 64, .depth = 3,
      .flags = {kLayoutSliceMajor, {2, RM_FLAG2_3D_TILING}}},
     true, {{256, 16384, 64, 64, 1, 4}}, {0, 0, 0}, 4 * 16384},
    {"VolumeUntiledIn3DBlocks",
     {.dimension = RM_DIMENSION_VOLUME, .width = 32, .height = 32, .depth = 8, .mips = 2,
      .flags = {kLayoutSliceMajor, {2, RM_FLAG2_3D_TILING}}},
     false, {{128, 4096, 32, 32, 0x8 | 5, 4}, {64, 1024, 16, 16, 0x8 | 4, 4}},
     {0, 0, 0, 0, 0, 0, 0, 0, 32768, 32768, 32768, 32768}, 32768 + 4096},
    {"VolumeLinear",
     {.dimension = RM_DIMENSION_VOLUME, .width = 16, .height = 16, .depth = 4}, false,
     {{64, 1024, 16, 16, 0, 0}}, {0, 1024, 2048, 3072}, 4096},
    {"Nv12DecodeTargetArrayIsOneSurface",
     {.format = HW_FORMAT_NV12, .width = 1920, .height = 1088, .arraySize = 4,
      .flags = {{5, RM_FLAG5_DECODE_TARGET}}},
     false, {{1920, 2 * 1088 * 1920, 1920, 1088, 0, 0}}, {0, 0, 0, 0}, 2 * 1088 * 1920},
    {"Nv12DecodeTargetSliceMajorStartsEachPictureInItsAllocation",
     {.format = HW_FORMAT_NV12, .width = 1920, .height = 1080, .arraySize = 4,
      .flags = {kLayoutSliceMajor, {5, RM_FLAG5_DECODE_TARGET}}},
     true, {{1920, 1920 * 1152, 1920, 1152, 15, 4}, {1920, 1920 * 1152, 1920, 1152, 15, 4}},
     {0, 0, 0, 0}, 18 * 15 * 16384},
    {"Nv12ArrayKeepsEachSurfaceInItsPlane",
     {.format = HW_FORMAT_NV12, .width = 64, .height = 64, .arraySize = 3}, false,
     {{64, 8192, 64, 64, 0, 0}}, {0, 0, 0}, 3 * 8192},
    {"ReservedFirstRegionOfAnEightBitPrimary",
     {.format = HW_FORMAT_RAW_BUFFER, .width = 1024, .height = 768,
      .flags = {kLayoutSliceMajor, {10, RM_FLAG10_PRIMARY_8BPP}}},
     true, {{1024, 1024 * 768, 1024, 768, 8, 4}}, {786432}, 786432 + 786432},
    {"OneBitFormatSliceMajor",
     {.format = 66, .width = 1024, .flags = {kLayoutSliceMajor}}, false,
     {{128, 256, 1024, 1, 0, 0}}, {0}, 256},
};

class RequestLayoutTest : public coretest::LayoutTest,
                          public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RequestLayoutTest, PitchOffsetsAndSize)
{
    const LayoutCase &c = GetParam();
    LayoutResource r(c.request);
    // An ASSERT inside layOut leaves only layOut. Without this wrapper the test would go on and
    // compare words that the failed step never wrote.
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    EXPECT_EQ(rmFlag(r.get(), 0, RM_FLAG0_TILED), c.tiled);
    // Only the subresources listed in the case are compared here; the offsets and the size below
    // cover the whole resource.
    for (uint32_t i = 0; i < c.subresources.size(); ++i) {
        SCOPED_TRACE(i);
        expectSubresource(r.sub(i), c.subresources[i]);
    }
    // Offsets count from the start of the allocation or plane, so they are all 0 for video NV12
    // arrays, for one allocation per subresource and for volumes tiled in 3D. The 8-bit primary
    // starts at 786432 because a region of 1024 x 768 bytes is kept free before it.
    EXPECT_EQ(r.offsets(), c.offsets);
    // Tiled sizes are whole tiles of 16384 bytes. NV12 of 1920 x 1080 is 15 tiles wide and 9 high,
    // doubled to 18 for the chroma; 640 x 480 with four samples is 20 x 15 = 300 tiles; a volume
    // of three slices tiled in 3D is rounded up to four.
    EXPECT_EQ(r.size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestLayoutTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

using LayoutDetailTest = coretest::LayoutTest;

TEST_F(LayoutDetailTest, RowBytesOfEachMipAndArraySlicesRepeatArraySliceZero)
{
    LayoutResource r({.width = 300, .height = 200, .mips = 2, .arraySize = 2,
                      .flags = {kLayoutSliceMajor}});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    // Row bytes come from the width before alignment, 300 * 4, while the pitch comes from the
    // aligned width of 512 and is 2048.
    EXPECT_EQ(r.sub(0).rowBytes, 1200u);
    EXPECT_EQ(r.sub(1).rowBytes, 600u);
    // With two mips, subresources 2 and 3 are the second array slice and must repeat 0 and 1 in
    // all layout words.
    for (uint32_t i : {2u, 3u}) {
        expectSubresource(r.sub(i), {r.sub(i - 2).pitch, r.sub(i - 2).sliceSize,
                                     r.sub(i - 2).alignedWidth, r.sub(i - 2).alignedHeight,
                                     r.sub(i - 2).tileMode, r.sub(i - 2).tileArrangement});
        EXPECT_EQ(r.sub(i).rowBytes, r.sub(i - 2).rowBytes);
    }
    // Mip by mip, each array slice in turn.
    EXPECT_EQ(r.offsets(), (std::vector<uint32_t>{0, 1048576, 524288, 1048576 + 131072}));
}

TEST_F(LayoutDetailTest, SmallSubresourcesAreMarkedAndMipsShrinkToOneElement)
{
    LayoutResource r({.width = 256, .height = 256, .mips = 9, .flags = {kLayoutSliceMajor}});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    for (uint32_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        // A tile of 32-bit elements is 64 x 64, so mips 0 to 2 (256, 128 and 64) are unmarked and
        // the mips from 32 down are marked.
        EXPECT_EQ((r.sub(i).flags & RM_SUB_SMALLER_THAN_TILE) != 0, (256u >> i) < 64);
    }
    EXPECT_EQ(r.sub(8).alignedWidth, 1u);
    EXPECT_EQ(r.sub(8).tileMode, 0x8u) << "log2 of 1, width not above height";
    // One element needs 4 bytes only; the slice is rounded up to 256.
    EXPECT_EQ(r.sub(8).sliceSize, 256u) << "a slice is at least the surface alignment";
}

TEST_F(LayoutDetailTest, Nv12ArrayOutsideVideoUseRunsThroughOnePlane)
{
    APM_PATCH_HEADER patch{};
    // One of the profiles for which rmiIsFormatForVideoUse answers 0 for NV12, so the array is
    // laid out like an ordinary one.
    patch.appId = 11;
    server_->pPatch = &patch;
    LayoutResource r({.format = HW_FORMAT_NV12, .width = 64, .height = 64, .arraySize = 3});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    // A surface is 64 bytes by 64 rows, doubled for the chroma, so 8192 bytes. For video use the
    // same request gets offset 0 three times and plane indices instead.
    EXPECT_EQ(r.offsets(), (std::vector<uint32_t>{0, 8192, 16384}));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(r.sub(i).flags & RM_SUB_PLANE, 0u);
    server_->pPatch = nullptr;
}

TEST_F(LayoutDetailTest, PlaneIndicesOfVideoNv12AndOfOneAllocationPerSubresource)
{
    const std::pair<unsigned, uint8_t> decodeTarget{5, RM_FLAG5_DECODE_TARGET};
    // Four roads to the same numbering: a linear video array, an overlay array, and a decode
    // target array both linear and slice-major. In all of them the plane index equals the array
    // slice.
    for (const LayoutRequest &request :
         {LayoutRequest{.format = HW_FORMAT_NV12, .width = 64, .height = 64, .arraySize = 3},
          LayoutRequest{.width = 256, .height = 256, .arraySize = 3,
                        .flags = {kLayoutSliceMajor, {5, RM_FLAG5_OVERLAY}}},
          LayoutRequest{.format = HW_FORMAT_NV12, .width = 64, .height = 64, .arraySize = 3,
                        .flags = {decodeTarget}},
          LayoutRequest{.format = HW_FORMAT_NV12, .width = 64, .height = 64, .arraySize = 3,
                        .flags = {kLayoutSliceMajor, decodeTarget}}}) {
        LayoutResource r(request);
        ASSERT_NO_FATAL_FAILURE(layOut(r));
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ((r.sub(i).flags & RM_SUB_PLANE) >> RM_SUB_PLANE_SHIFT, i);
    }
}

TEST_F(LayoutDetailTest, Yuy2OutsideVideoUseIsTiledWithMips)
{
    APM_PATCH_HEADER patch{};
    patch.appId = 14;
    // The cast gives both list elements the same pointer type, without which the type of the list
    // could not be deduced.
    for (APM_PATCH_HEADER *profile : {static_cast<APM_PATCH_HEADER *>(nullptr), &patch}) {
        server_->pPatch = profile;
        LayoutResource r({.format = HW_FORMAT_YUY2, .width = 256, .height = 256, .mips = 2,
                          .flags = {kLayoutSliceMajor}});
        ASSERT_NO_FATAL_FAILURE(layOut(r));
        // Without a profile YUY2 counts as video, and with two mips it stays untiled; under
        // profile 14 it is handled like other formats and is tiled.
        EXPECT_EQ(rmFlag(r.get(), 0, RM_FLAG0_TILED), profile != nullptr);
    }
    server_->pPatch = nullptr;
}

TEST_F(LayoutDetailTest, PackedMarkOnALoneXrgbRenderTargetSlice)
{
    struct Case {
        Hw_Surf_Format format;
        uint32_t packingOption;
        uint32_t arraySize;
        uint8_t status;
    };
    // The first case meets all conditions: format 81, the option on and a single array slice. The
    // other three each break exactly one of them and must leave the status at 0.
    for (const Case &c : {Case{81, 1, 1, 1u << 2}, Case{81, 0, 1, 0}, Case{80, 1, 1, 0},
                          Case{81, 1, 2, 0}}) {
        server_->options.KQGDW_XRGBPacking = c.packingOption;
        LayoutResource r({.format = c.format, .width = 256, .height = 256,
                          .arraySize = c.arraySize, .flags = {kLayoutSliceMajor, kLayoutRenderTarget}});
        ASSERT_NO_FATAL_FAILURE(layOut(r));
        EXPECT_EQ(r.sub(0).slices[0].status, c.status) << c.format << " " << c.arraySize;
    }
}

// Flag-buffer bits of a tiled subresource by kind and option.
TEST_F(LayoutDetailTest, FlagBufferUseAndCompressionBits)
{
    // Each case sets all options anew, so nothing carries over from the one before it.
    struct Case {
        const char *what;
        Hw_Surf_Format format;
        std::vector<std::pair<unsigned, uint8_t>> flags;
        // The power of two of the sample count: 2 stands for four samples, 3 for eight.
        HW_MSAA_MODE msaaMode;
        bool flagBuffer;
        uint32_t dCompression;
        uint32_t zCompression;
        uint32_t texCompression;
        // Goes into the hardware information as msaaRestricted. It takes compression away from the
        // eight-sample target but leaves it to the four-sample one.
        uint32_t restricted;
        // The two lowest flag bits of the subresource: 0 without a flag buffer, 1 if it uses the
        // buffer, 3 if it is also compressible.
        uint16_t bits;
    };
    const std::pair<unsigned, uint8_t> texture{4, RM_FLAG4_TEXTURE};
    const std::pair<unsigned, uint8_t> depth{4, RM_FLAG4_DEPTH_STENCIL};
    const Case cases[] = {
        {"no flag buffer", 80, {kLayoutRenderTarget}, 0, false, 1, 0, 0, 0, 0},
        {"compressed render target", 80, {kLayoutRenderTarget}, 0, true, 1, 0, 0, 0, 3},
        {"render target without compression", 80, {kLayoutRenderTarget}, 0, true, 0, 0, 0, 0, 1},
        {"render target of a format without compression", 82, {kLayoutRenderTarget}, 0, true, 1, 0,
         0, 0, 1},
        {"restricted eight-sample target", 80, {kLayoutRenderTarget}, 3, true, 1, 0, 0, 1, 1},
        {"restricted four-sample target", 80, {kLayoutRenderTarget}, 2, true, 1, 0, 0, 1, 3},
        {"compressed depth", 45, {depth}, 0, true, 0, 1, 0, 0, 3},
        {"depth kept out of special layouts", 45, {depth, {8, RM_FLAG8_NO_SPECIAL_LAYOUT}}, 0,
         true, 0, 1, 0, 0, 1},
        {"compressed texture", 80, {texture}, 0, true, 0, 0, 1, 0, 3},
        {"texture with generated mips", 80, {texture, {0, RM_FLAG0_AUTOGEN_MIPS}}, 0, true, 0, 0,
         0, 0, 3},
        {"plain texture", 80, {texture}, 0, true, 0, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server_->options.KQGDW_DCompression = c.dCompression;
        server_->options.KQGDW_ZCompression = c.zCompression;
        server_->options.KQGDW_TexCompression = c.texCompression;
        server_->pHWInfo->msaaRestricted = c.restricted;
        LayoutRequest request{.format = c.format, .width = 256, .height = 256,
                              .msaaMode = c.msaaMode, .flags = c.flags,
                              .flagBuffer = c.flagBuffer};
        // All cases need the slice-major flag, since the bits are checked on tiled subresources;
        // the assertion below makes sure that the layout really is tiled.
        request.flags.push_back(kLayoutSliceMajor);
        LayoutResource r(request);
        ASSERT_NO_FATAL_FAILURE(layOut(r));
        ASSERT_TRUE(rmFlag(r.get(), 0, RM_FLAG0_TILED));
        EXPECT_EQ(r.sub(0).flags & (RM_SUB_FLAG_BUFFER_USE | RM_SUB_COMPRESSIBLE), c.bits);
        if (c.flagBuffer) {
            // The flag buffer covers the whole resource, so its covered size must equal the size
            // that the layout step arrived at.
            EXPECT_EQ(r->flagBufInfo->flagBufSize, r.size());
        }
    }
    server_->pHWInfo->msaaRestricted = 0;
}

TEST_F(LayoutDetailTest, UntiledFlagBitsDropForSmallSlicesOfManySubresources)
{
    server_->options.KQGDW_ZCompression = 1;
    LayoutResource r({.format = 45, .width = 64, .height = 64, .mips = 4,
                      .flags = {kLayoutSliceMajor, {4, RM_FLAG4_DEPTH_STENCIL}}, .flagBuffer = true});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    EXPECT_FALSE(rmFlag(r.get(), 0, RM_FLAG0_TILED));
    // 64 x 64: one tile; below it the slices are smaller than a tile.
    EXPECT_EQ(r.sub(0).flags & 3, 3);
    // Mip 1 is 32 x 32 and so below a tile; as one of several subresources it loses the use of the
    // flag buffer, while mip 0 keeps both bits.
    EXPECT_EQ(r.sub(1).flags & RM_SUB_FLAG_BUFFER_USE, 0);
    EXPECT_EQ(r.size() % 16384, 0u) << "with a flag buffer the size covers whole tiles";
    EXPECT_EQ(r->flagBufInfo->flagBufSize, r.size());

    // Also smaller than a tile, but the only subresource: it keeps the use bit and goes without
    // compression.
    LayoutResource tiny({.format = 45, .width = 4, .height = 4,
                         .flags = {kLayoutSliceMajor, {4, RM_FLAG4_DEPTH_STENCIL}}, .flagBuffer = true});
    ASSERT_NO_FATAL_FAILURE(layOut(tiny));
    EXPECT_EQ(tiny.sub(0).flags & 3, 1) << "too narrow a depth surface is not compressed";
}

TEST_F(LayoutDetailTest, ShadowOfKindFourRoundsA3DLayoutToWholeTiles)
{
    // The kind of a shadow lies in flag byte 2 from bit 5 up, so 4 << 5 marks the record as kind 4
    // beside the 3D tiling bit.
    LayoutResource r({.dimension = RM_DIMENSION_VOLUME, .width = 4, .height = 4, .depth = 2,
                      .flags = {kLayoutSliceMajor, {2, RM_FLAG2_3D_TILING | (4 << 5)}}});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    // Two slices of 4 x 4 elements hold just 128 bytes, so the 16384 come from the rounding to a
    // whole tile.
    EXPECT_EQ(r.size(), 16384u);
    EXPECT_EQ(r.sub(0).blockSize, 256u);
}

struct RefusedCase {
    const char *name;
    LayoutRequest request;
    // Expected from the pitch step. If it is not 0 the layout step is not run, and layoutStatus
    // has no meaning.
    int pitchStatus;
    int layoutStatus;  // after a successful pitch step
};

// The limits are passed narrowly. 65536 x 65536 is 2^32 elements, one more than 32 bits can count,
// and 8192 x 4096 elements of 128 bits are 2^32 bits. A 512 x 512 slice of 32-bit elements is 1
// MiB, so 4097 of them exceed 4 GiB by a single slice, and the volumes of 5000 slices exceed it as
// well.
const RefusedCase kRefused[] = {
    {"ZeroWidth", {.dimension = RM_DIMENSION_BUFFER, .width = 0}, kInvalidArgument, 0},
    {"ZeroHeight", {.dimension = RM_DIMENSION_BUFFER, .width = 16, .height = 0},
     kInvalidArgument, 0},
    {"FormatWithoutBits", {.format = 121, .width = 16, .height = 16}, kInvalidArgument, 0},
    {"OneBitFormatOnALinearRoad", {.format = 66, .width = 64, .height = 64}, kInvalidArgument,
     0},
    {"NoMips", {.width = 16, .height = 16, .mips = 0}, kInvalidArgument, 0},
    {"EightSamplesOf128BitsHaveNoTile",
     {.format = 2, .width = 64, .height = 64, .msaaMode = 3, .flags = {kLayoutSliceMajor}},
     kInvalidArgument, 0},
    {"ElementCountOverflow", {.width = 65536, .height = 65536}, kOutOfMemory, 0},
    {"ByteCountOverflow", {.format = 2, .width = 8192, .height = 4096}, kOutOfMemory, 0},
    {"StructuredBufferWithoutStride",
     {.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER, .width = 64,
      .flags = {kLayoutSliceMajor, {3, RM_FLAG3_STRUCTURED}}},
     0, kInvalidArgument},
    {"LinearArrayBeyondFourGiB", {.width = 512, .height = 512, .arraySize = 4097}, 0,
     kOutOfMemory},
    {"SliceMajorArrayBeyondFourGiB",
     {.width = 512, .height = 512, .mips = 2, .arraySize = 4097, .flags = {kLayoutSliceMajor}}, 0,
     kOutOfMemory},
    {"TiledArrayBeyondFourGiB",
     {.width = 512, .height = 512, .arraySize = 4097, .flags = {kLayoutSliceMajor}}, 0,
     kOutOfMemory},
    {"VolumeBeyondFourGiBIn3DBlocks",
     {.dimension = RM_DIMENSION_VOLUME, .width = 512, .height = 512, .depth = 5000, .mips = 2,
      .flags = {kLayoutSliceMajor, {2, RM_FLAG2_3D_TILING}}},
     0, kOutOfMemory},
    {"LinearVolumeBeyondFourGiB",
     {.dimension = RM_DIMENSION_VOLUME, .width = 512, .height = 512, .depth = 5000}, 0,
     kOutOfMemory},
};

class RefusedLayoutTest : public coretest::LayoutTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLayoutTest, RefusedWithItsStatus)
{
    const RefusedCase &c = GetParam();
    LayoutResource r(c.request);
    ASSERT_EQ(rmiCalcResourcePitch_exc(server_.get(), r.get()), c.pitchStatus);
    // The layout step works on what the pitch step filled in, so it is called only if that one
    // succeeded.
    if (c.pitchStatus == 0) {
        EXPECT_EQ(rmiCalcResourceLayout_exc(server_.get(), r.get()), c.layoutStatus);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusedLayoutTest, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

// The layout functions are called here without the pitch step before them, so the refusal must
// come from their own checks.
TEST_F(LayoutDetailTest, TheLayoutStepsRefuseWhatThePitchStepWould)
{
    // Without mips the record has no subresource at all, so the layout step has to refuse before
    // it looks at the first one.
    LayoutResource noMips({.width = 16, .height = 16, .mips = 0, .flags = {kLayoutSliceMajor}});
    EXPECT_EQ(rmiCalcResourceLayout_exc(server_.get(), noMips.get()), kInvalidArgument);
    LayoutResource noBits({.format = 121, .width = 16, .height = 16, .flags = {kLayoutSliceMajor}});
    // The two inner layouts are called directly, with a format that has 0 bits an element, and
    // each must refuse it without relying on its caller.
    EXPECT_EQ(rmiCalcResourceLayout_SliceMajor_exc(server_.get(), noBits.get()),
              kInvalidArgument);
    EXPECT_EQ(rmiCalcResource3DTilingLayout_exc(server_.get(), noBits.get()), kInvalidArgument);
}

}  // namespace
