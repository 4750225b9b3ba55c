// Views: the hardware words each view kind computes from its resource's layout.
#include <gtest/gtest.h>

#include <vector>

#include "core/hwm_exc.h"
#include "core/rm_view_exc.h"
#include "rm_view_fixture.h"
#include "support/status_codes.h"

namespace rm_view_test {

namespace {

using coretest::HandResource;
namespace flags = coretest::resource_flags;

using kqgtest::kInvalidArgument;
// The low byte is deliberately not zero: address words drop their low eight bits, so kBase +
// 0x5600 = 0x10005640 must show up as 0x10005600.
constexpr uint32_t kBase = 0x10000040;  // allocation 0's base word of hand-made resources

// N comes from the array itself, so a comparison covers the whole block and also fails when the
// block's length differs from the expected one.
template <size_t N>
std::vector<uint32_t> words(const uint32_t (&block)[N])
{
    return std::vector<uint32_t>(block, block + N);
}

// The words a block should hold: the listed ones at their indices, zero elsewhere.
std::vector<uint32_t> expected(size_t size, std::initializer_list<std::pair<size_t, uint32_t>> set)
{
    // Indices are not checked against `size`, so each listed index must lie below it.
    std::vector<uint32_t> w(size, 0);
    for (const auto &[index, value] : set)
        w[index] = value;
    return w;
}

// Fields not set here stay zero, so a view starts at subresource 0, slice 0 and element 0 until
// the test says otherwise.
RM_VIEW_EXC header(uint32_t kind, RM_RESOURCE_EXC *resource, uint32_t dimension,
                   Hw_Surf_Format format)
{
    RM_VIEW_EXC h{};
    h.kind = kind;
    h.resource = resource;
    h.viewDimension = dimension;
    h.mipCount = 1;
    h.sliceCount = 1;
    h.format = format;
    return h;
}

// Shared base of the view fixtures. It takes the server from ResourceTest and adds the call
// convention of the create functions and a temporary change of device.
class ViewTest : public coretest::ResourceTest {
protected:
    // The create functions receive a pointer to the header, not to the whole view, so this works
    // for view types with a `header` member. The words they write are then read back from `view`.
    template <typename View>
    int create(int (*pfnCreate)(DUZ2Server_exc *, RM_CREATEVIEW_ARG_EXC *), View &view)
    {
        RM_CREATEVIEW_ARG_EXC arg{&view.header};
        return pfnCreate(server(), &arg);
    }
    // Runs `body` as a device of another kind and version.
    template <typename Body>
    void asDevice(uint32_t kind, uint32_t version, Body body)
    {
        // A failed ASSERT inside `body` returns from the lambda only, so the old kind and version
        // are still restored and the test goes on with its next device.
        const uint32_t kind0 = server()->deviceKind;
        const uint32_t version0 = server()->version;
        server()->deviceKind = kind;
        server()->version = version;
        body();
        server()->deviceKind = kind0;
        server()->version = version0;
    }
};

// ---------------------------------------------------------------------------------------
// Render target

class RenderTargetViewTest : public ViewTest {
protected:
    void SetUp() override
    {
        // Stops here if the base set-up failed, since the tests need its server.
        ASSERT_NO_FATAL_FAILURE(ViewTest::SetUp());
        rt_->allocations[0].kernelWord = kBase;
        rt_.setLayout(0x140, 0xf0, 5, 0x8);
        // Only slice 1 has an offset, and the view starts at slice 1, so an address built from the
        // wrong slice would lack the 0x5600.
        rt_.slice(0, 1).offset = 0x5600;
        view_.header = header(RM_VIEW_RENDER_TARGET, rt_.get(), RM_VIEW_DIMENSION_2D, 82);
        view_.header.firstSlice = 1;
    }

    // One subresource with two slices, the least that makes firstSlice = 1 valid.
    HandResource rt_{1, 2};
    RM_RENDERTARGET_VIEW_EXC view_{};
};

// Pins the complete block. Word 3, 0xd52, is format 82 (0x52) plus arrangement 5 at bit 8 (0x500)
// plus bit 11 (0x800). Word 6, 0x780140, is the aligned width 0x140 with the aligned height 0xf0
// shifted left by 15.
TEST_F(RenderTargetViewTest, GoldenWordsOfAMultisampledTargetWithoutFlagBuffer)
{
    rt_.set({0, RM_FLAG0_MULTISAMPLED});
    // Word 20 is not in the expected list and so must read zero, which holds only if creation
    // clears the block before filling it.
    view_.words[20] = 0xdead;  // cleared first
    ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
    // Format 82: multisampled, one of the special formats, unsigned-normalised clamp.
    EXPECT_EQ(words(view_.words),
              expected(22, {{0, 7}, {1, 9}, {2, 0x31001c04}, {3, 0xd52}, {4, 0x4018dfff},
                            {5, 0x30002428}, {6, 0x780140}, {7, 0x3000242c}, {8, 0x10005600}}));
}

TEST_F(RenderTargetViewTest, AFlagBufferKeepsTheCompressionBitsOutOfTheMaskAndSrgbIsCarried)
{
    // An empty record is enough here: the test only needs the pointer to be set. Against the
    // golden words, word 4 loses 0xc000, that is bits 14 and 15.
    RM_FLAGBUF_INFO flagBuffer{};
    rt_->flagBufInfo = &flagBuffer;
    view_.header.format = 29;  // sRGB, unsigned-normalised
    ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
    EXPECT_EQ(view_.words[0], 1u << 2);
    // 0x80d1d is format 29 (0x1d), arrangement 5 at bit 8, bit 11, and bit 19 for sRGB.
    EXPECT_EQ(view_.words[3], 0x80d1du);
    EXPECT_EQ(view_.words[4], 0x40181fffu);
}

// Runs one view through three devices in turn. Version 11 adds words 11 to 16, and word 1 grows by
// the same six, from 9 to 15. The third device must leave bit 19 clear in both word 3 and word 4.
TEST_F(RenderTargetViewTest, LaterDevicesAddTheSampleQualityWordsOthersLoseTheSrgbBit)
{
    rt_->sampleQuality = 2;
    view_.header.format = 29;
    asDevice(0xa0000, 11, [&] {
        ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
        EXPECT_EQ(view_.words[1], 15u);
        EXPECT_EQ(std::vector<uint32_t>(view_.words + 11, view_.words + 17),
                  (std::vector<uint32_t>{0x31000c00, 0x100, 0x100, 0x31004804, 1, 1}));
        EXPECT_EQ(view_.words[3] >> 19 & 1, 1u);
    });
    asDevice(0xa0000, 10, [&] {
        ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
        EXPECT_EQ(view_.words[1], 9u);
        // The version 11 run left 0x31000c00 here, so zero also shows that nothing survives from
        // the previous creation.
        EXPECT_EQ(view_.words[11], 0u);
    });
    asDevice(0x20000, 9, [&] {
        ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
        EXPECT_EQ(view_.words[3] >> 19 & 1, 0u);
        EXPECT_EQ(view_.words[4] & (1u << 19), 0u);
    });
}

TEST_F(RenderTargetViewTest, ABufferCarriesItsWholeWidthAndStartsAtItsFirstElement)
{
    // Turns the fixture's surface into a buffer. SetUp still asks for slice 1 at offset 0x5600,
    // yet the expected offset contains no trace of it.
    rt_->dimension = RM_DIMENSION_BUFFER;
    rt_->bitsPerElement = 32;
    rt_.sub(0).alignedWidth = 0x123456;
    view_.header.viewDimension = RM_VIEW_DIMENSION_BUFFER;
    view_.header.firstElement = 0x50;
    ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
    // Element 0x50 at 32 bits each starts at 0x50 * 4 = 0x140 bytes.
    EXPECT_EQ(view_.header.byteOffset, 0x140u);
    EXPECT_EQ(view_.words[6], 0x123456u) << "the view's own encoding of a buffer's size";
    // kBase + 0x140 is 0x10000180, which becomes 0x10000100 once the low byte is dropped. The
    // exact start is kept in byteOffset.
    EXPECT_EQ(view_.words[8], (kBase + 0x140) & ~0xffu);
    EXPECT_EQ(view_.words[3] >> 30, 1u);
}

// The same view is created twice, differing only in the application id. With the fixture's own id
// the height stays 0xf0; with id 11 it doubles to 0x1e0, so word 6 changes from 0x780140 to
// 0xf00140.
TEST_F(RenderTargetViewTest, Nv12OutsideItsVideoUseIsOnePlaneOfTwiceTheHeight)
{
    view_.header.format = HW_FORMAT_NV12;
    rt_->format = HW_FORMAT_NV12;
    ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
    EXPECT_EQ(view_.words[6], 0x780140u);
    const uint32_t app = server()->pPatch->appId;
    server()->pPatch->appId = 11;
    ASSERT_EQ(create(rmCreateRenderTargetView_exc, view_), 0);
    // The id belongs to the server, not to this view, so it is put back as soon as the words have
    // been computed.
    server()->pPatch->appId = app;
    EXPECT_EQ(view_.words[6], 0x140u | (2 * 0xf0) << 15);
}

// ---------------------------------------------------------------------------------------
// Depth/stencil

class DepthStencilViewTest : public ViewTest {
protected:
    // Links three resources into one depth set. Each gets its own base word, layout and
    // arrangement, so a word taken from the wrong resource shows up as a wrong value.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ViewTest::SetUp());
        depth_.set(flags::kDepthStencil);
        depth_.setDsCode(5);
        stencil_.set(flags::kStencilFormat);
        companions_ = {zl1_.get(), stencil_.get()};
        // The resource holds a pointer to `companions_`, so a test can change a companion later
        // without linking it again.
        depth_->depthCompanions = &companions_;
        depth_.setLayout(0x200, 0x100, 3, 0x8);
        stencil_.setLayout(0x200, 0x100, 2, 0);
        zl1_.setLayout(0x100, 0x80, 0, 0);
        depth_->allocations[0].kernelWord = 0x20000000;
        stencil_->allocations[0].kernelWord = 0x30000000;
        zl1_->allocations[0].kernelWord = 0x40000000;
        // The view starts at subresource 1, so the stencil address must be 0x30000000 + 0x1100 =
        // 0x30001100, as word 23 expects.
        stencil_.slice(1, 0).offset = 0x1100;
        view_.header = header(RM_VIEW_DEPTH_STENCIL, depth_.get(), RM_VIEW_DIMENSION_2D, 45);
        view_.header.firstSubresource = 1;
    }

    // Two subresources each, because the view's subresource must exist in the companions as well
    // as in the depth resource.
    HandResource depth_{2}, stencil_{2}, zl1_{2};
    RM_DEPTH_COMPANIONS_EXC companions_{};
    RM_DEPTHSTENCIL_VIEW_EXC view_{};
};

TEST_F(DepthStencilViewTest, GoldenWordsOfDepthWithStencilAndZl1)
{
    ASSERT_EQ(create(rmCreateDepthStencilView_exc, view_), 0);
    // Arrangement 3 at bit 8 and bit 11, as in the render target's word 3. The stencil has
    // arrangement 2 and tile mode 0, so its word 12 is 2 << 8 without bit 11.
    const uint32_t depthLayout = 3 << 8 | 1 << 11;
    EXPECT_EQ(words(view_.words),
              expected(32, {{1, 24}, {2, 0x30001018}, {3, 0x40400080}, {4, 0x3000101c},
                            {5, 0x40000000}, {8, 0x31001420}, {9, 2 | depthLayout}, {10, 0x6fff},
                            {11, 0x31001424}, {12, 2 << 8}, {13, 0x6fff}, {14, 0x3000202c},
                            {15, 0x800200}, {16, 0x30002030}, {17, 0x20000000},
                            {20, 0x30002034}, {21, 0x800200}, {22, 0x30002038},
                            {23, 0x30001100}}));
}

TEST_F(DepthStencilViewTest, DepthWithoutStencilLeavesTheStencilWordsZero)
{
    // Takes the stencil away and moves to depth code 2, which gives 1 instead of 2 in word 9 and
    // in the top bits of word 3. The flag buffer lowers word 10 from 0x6fff to 0x0fff.
    companions_.stencil = nullptr;
    depth_.setDsCode(2);
    RM_FLAGBUF_INFO flagBuffer{};
    depth_->flagBufInfo = &flagBuffer;
    ASSERT_EQ(create(rmCreateDepthStencilView_exc, view_), 0);
    EXPECT_EQ(view_.words[9], 1u | 3 << 8 | 1 << 11);
    EXPECT_EQ(view_.words[10], 0x0fffu) << "with a flag buffer";
    EXPECT_EQ(view_.words[3] >> 29, 1u);
    for (size_t i : {11, 12, 13, 20, 21, 22, 23})
        EXPECT_EQ(view_.words[i], 0u) << "word " << i;
}

// One view is created again for each code. Codes 8, 9 and 3 must read zero even though code 5
// wrote 2 just before them, so the fields cannot carry over from the last creation.
TEST_F(DepthStencilViewTest, DepthCodesGiveTheirFieldsOthersLeaveThemAlone)
{
    const struct {
        uint32_t code;
        uint32_t field;     // word 9 bits 0-7
        uint32_t zl1Field;  // word 3 bits 29-31
    } cases[] = {{2, 1, 1}, {4, 2, 2}, {5, 2, 2}, {8, 0, 0}, {9, 0, 0}, {3, 0, 0}};
    for (const auto &c : cases) {
        depth_.setDsCode(c.code);
        ASSERT_EQ(create(rmCreateDepthStencilView_exc, view_), 0);
        // The mask leaves out the arrangement and bit 11, which do not change with the code.
        EXPECT_EQ(view_.words[9] & 0xff, c.field) << "code " << c.code;
        EXPECT_EQ(view_.words[3] >> 29, c.zl1Field) << "code " << c.code;
    }
}

TEST_F(DepthStencilViewTest, AViewOfAStencilBearingResourceWritesOnlyTheStencilWords)
{
    // The stencil resource is now viewed directly and has no companions of its own. Its address
    // still lands in word 23, the place it has when reached through a depth resource, while the
    // checked depth and ZL1 words stay zero.
    view_.header.resource = stencil_.get();
    ASSERT_EQ(create(rmCreateDepthStencilView_exc, view_), 0);
    EXPECT_EQ(view_.words[23], 0x30001100u);
    for (size_t i : {2, 3, 5, 8, 9, 14, 15, 17})
        EXPECT_EQ(view_.words[i], 0u) << "word " << i;
}

TEST_F(DepthStencilViewTest, ACompanionWithoutTheViewsSubresourceIsRefused)
{
    // `small` has only subresource 0 while the view asks for 1. The depth resource itself has
    // both, so the refusal must come from checking the companion.
    HandResource small(1);
    companions_.zl1 = small.get();
    EXPECT_EQ(create(rmCreateDepthStencilView_exc, view_), kInvalidArgument);
}

// ---------------------------------------------------------------------------------------
// Down-sample view

TEST_F(ViewTest, DownSampleViewGoldenWords)
{
    // Slice 1 at 0x800 gives the address 0x10000840, or 0x10000800 without its low byte. The word
    // before it packs width 0x40 and height 1 at bit 15.
    HandResource r(1, 2);
    r->allocations[0].kernelWord = kBase;
    r.setLayout(0x40, 1, 6, 0x8);
    r.slice(0, 1).offset = 0x800;
    RM_DOWNSAMPLE_VIEW_EXC view{r.get(), 0, 1, 80, {}};
    // Takes the view itself rather than a create argument, so it is called directly and judged by
    // its words.
    rmSetDownSampleView_exc(server(), &view);
    EXPECT_EQ(words(view.words),
              (std::vector<uint32_t>{7, 0x30001c24, 80 | 6 << 8 | 1 << 11 | 1 << 12, 0x30002478,
                                     0x40 | 1 << 15, 0x3000247c, (kBase + 0x800) & ~0xffu, 0}));
}

// ---------------------------------------------------------------------------------------
// Shader resource

struct SrCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores, as GoogleTest requires.
    const char *name;
    uint32_t viewDimension;
    _RESOURCE_DIMENSION dimension;
    uint32_t mipLevels, arraySize, depth;
    uint32_t firstSubresource, mipCount, sliceCount, firstElement, elementCount;
    // Pairs of flag byte index and bit mask, applied one after another on top of a zeroed record.
    std::vector<coretest::ResourceFlag> flags;
    uint8_t viewFlags;
    // Holds only the words that vary, 0, 3, 4 and 5 in that order. The test inserts words 1 and 2
    // itself.
    std::vector<uint32_t> words;  // 0-5
};

class ShaderResourceViewTest : public ViewTest, public testing::WithParamInterface<SrCase> {};

// Builds a resource and a view from one table row and compares the full ten-word descriptor.
TEST_P(ShaderResourceViewTest, GoldenDescriptorWords)
{
    const SrCase &c = GetParam();
    // One record per mip of each array slice. A cube counts its faces as slices, so its arraySize
    // is 6 and the cube array's is 12.
    HandResource r(c.mipLevels * c.arraySize);
    r->dimension = c.dimension;
    r->width = 640;
    r->height = 480;
    r->depth = c.depth;
    // The constructor assumed one mip and made every subresource an array slice, so both counts
    // are set again here.
    r->mipLevels = c.mipLevels;
    r->arraySize = c.arraySize;
    r->stride = 12;
    r->msaaMode = 2;
    r->allocations[0].kernelWord = 0x12345600;
    for (const auto &flag : c.flags)
        r.set(flag);
    RM_SHADERRESOURCE_VIEW_EXC view{};
    view.header = header(RM_VIEW_SHADER_RESOURCE, r.get(), c.viewDimension, 80);
    // Word 5 stores ranges as first and end. Mips 1 and 2 give 1 | 3 << 4, and slices 1 and 2 give
    // 1 << 8 | 3 << 19. Cubes count six faces each: two cubes from face 6 end at 6 + 2 * 6 = 18.
    view.header.firstSubresource = c.firstSubresource;
    view.header.mipCount = c.mipCount;
    view.header.sliceCount = c.sliceCount;
    // Buffers store their end in word 3. The typed one ends at 0x7ff0 + 0x30 = 0x8020, split into
    // the low 15 bits (0x20) and the rest from bit 16 (1). The structured one ends at (2 + 10) *
    // 12 = 144 bytes, the raw one at 4 + 4 = 8.
    view.header.firstElement = c.firstElement;
    view.header.elementCount = c.elementCount;
    view.header.viewFlags = c.viewFlags;
    ASSERT_EQ(create(rmCreateShaderResourceView_exc, view), 0);
    std::vector<uint32_t> want = c.words;
    // The order of the two insertions matters: each moves the later words up by one, so that the
    // row's second value ends at index 3.
    want.insert(want.begin() + 1, 32);  // bits of format 80
    // The base word 0x12345600 shifted right by eight is 0x123456, with 0x50000000 above it.
    want.insert(want.begin() + 2, 0x50123456);
    want.resize(10, 0);
    EXPECT_EQ(words(view.words), want);
}

// Width in the low half and height in the high half. The one-dimensional case has 1 in place of
// the height.
constexpr uint32_t k640x480 = 640 | 480 << 16;
const coretest::ResourceFlag kSliceMajor = flags::kSliceMajor;

// Words 0, 3, 4 and 5 (word 1 is 32 and word 2 0x50123456 throughout).
INSTANTIATE_TEST_SUITE_P(
    Kinds, ShaderResourceViewTest,
    testing::Values(
        SrCase{"TwoDimensionalMipsNotSliceMajor", 3, 3, 3, 1, 1, 1, 2, 1, 0, 0, {}, 0,
               {3, k640x480, 0x90001, 1 | 3 << 4 | 1 << 19 | 1u << 31}},
        SrCase{"TwoDimensionalArray", 3, 3, 1, 4, 1, 1, 1, 2, 0, 0, {kSliceMajor}, 0,
               {8, k640x480, 0x30004, 1 << 4 | 1 << 8 | 3 << 19}},
        SrCase{"Multisampled", 3, 3, 1, 1, 1, 0, 1, 1, 0, 0,
               {kSliceMajor, {0, RM_FLAG0_MULTISAMPLED}}, 0,
               {4, k640x480, 0x10001 | 2 << 12, 1 << 4 | 1 << 19}},
        SrCase{"Cube", 5, 5, 1, 6, 1, 0, 1, 1, 0, 0, {}, 0,
               {6, k640x480, 0x20001, 1 << 4 | 6 << 19}},
        SrCase{"CubeArray", 5, 5, 1, 12, 1, 6, 1, 2, 0, 0, {}, 0,
               {10, k640x480, 0x38002, 1 << 4 | 6 << 8 | 18 << 19}},
        SrCase{"Volume3DTiled", 4, 4, 1, 1, 8, 0, 1, 1, 0, 0, {{2, RM_FLAG2_3D_TILING}}, 0,
               {5, k640x480, 0x18008, 1 << 4 | 1 << 19 | 1 << 30}},
        SrCase{"OneDimensionalArray", 2, 3, 1, 2, 1, 0, 1, 2, 0, 0, {}, 0,
               {7, 640 | 1 << 16, 0x28002, 1 << 4 | 2 << 19}},
        SrCase{"Buffer", 1, 1, 1, 1, 1, 0, 1, 1, 0x7ff0, 0x30, {}, 0,
               {1, 0x20 | 1 << 16, 1, 0x7ff0}},
        SrCase{"StructuredBuffer", 1, 1, 1, 1, 1, 0, 1, 1, 2, 10, {{3, RM_FLAG3_STRUCTURED}}, 0,
               {13, 144, 0x48000 | 12, 2}},
        SrCase{"RawBuffer", 1, 1, 1, 1, 1, 0, 1, 1, 4, 4, {}, RM_VIEW_FLAG_RAW,
               {12, 8, 0x40001, 4}}),
    [](const testing::TestParamInfo<SrCase> &info) { return info.param.name; });

TEST_F(ViewTest, AShaderResourceViewOfAShrunkResourceReportsExtentsTwoSmaller)
{
    HandResource r;
    r->width = 64;
    r->height = 32;
    // With this flag 64 by 32 is reported as 62 by 30. Bit 31 of the same word is set for the sRGB
    // format 29 and clear for format 80 in the table above.
    r->deviceFlags = RM_DEVICE_EXTENT_MARGIN;
    r.set(flags::kSliceMajor);
    RM_SHADERRESOURCE_VIEW_EXC view{};
    view.header = header(RM_VIEW_SHADER_RESOURCE, r.get(), RM_VIEW_DIMENSION_2D, 29);
    ASSERT_EQ(create(rmCreateShaderResourceView_exc, view), 0);
    EXPECT_EQ(view.words[3], 62u | 30u << 16 | 1u << 31) << "sRGB format 29";
    EXPECT_EQ(view.words[4], 0x10001u | 1u << 14);
}

TEST_F(ViewTest, AnNv12ShaderResourceOutsideItsVideoUseIsOnePlaneOfTwiceTheHeight)
{
    HandResource r;
    r->format = HW_FORMAT_NV12;
    r->width = 100;
    r->height = 50;
    // The aligned extents differ from the plain 100 by 50, so the result tells which pair was
    // used. Id 14 gives the aligned width 128 and twice the aligned height, 2 * 64 = 128; the
    // fixture's own id gives 100 by 50.
    r.setLayout(128, 64, 0, 0);
    RM_SHADERRESOURCE_VIEW_EXC view{};
    view.header = header(RM_VIEW_SHADER_RESOURCE, r.get(), RM_VIEW_DIMENSION_2D, HW_FORMAT_NV12);
    const uint32_t app = server()->pPatch->appId;
    server()->pPatch->appId = 14;
    ASSERT_EQ(create(rmCreateShaderResourceView_exc, view), 0);
    server()->pPatch->appId = app;
    EXPECT_EQ(view.words[3], 128u | 128u << 16);
    ASSERT_EQ(create(rmCreateShaderResourceView_exc, view), 0);
    EXPECT_EQ(view.words[3], 100u | 50u << 16);
}

// ---------------------------------------------------------------------------------------
// Unordered access

class UnorderedAccessViewTest : public ViewTest {
protected:
    // Prepares a buffer of 32-bit elements. Its slice offset 0x200 must appear in each byteOffset,
    // and the stride of 6 is not a multiple of 8, so rounding it up is visible.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ViewTest::SetUp());
        buffer_->dimension = RM_DIMENSION_BUFFER;
        buffer_->bitsPerElement = 32;
        buffer_->stride = 6;
        buffer_.setLayout(0x9000, 1, 0, 0);
        buffer_.slice(0, 0).offset = 0x200;
        view_.header = header(0, buffer_.get(), RM_VIEW_DIMENSION_BUFFER, 80);
        view_.header.elementCount = 100;
    }

    HandResource buffer_;
    RM_UNORDEREDACCESS_VIEW_EXC view_{};
};

TEST_F(UnorderedAccessViewTest, GoldenWordsOfATypedBuffer)
{
    // 0x45 is 69, or 2 * 32 + 5. The remainder 5 goes to word 14 at bit 15, and word 12 is 5 + 100
    // = 105, the end of the window.
    view_.header.firstElement = 0x45;
    ASSERT_EQ(create(rmCreateUnorderedAccessView_exc, view_), 0);
    // 32-bit elements: the low five bits of the first element stay in the window.
    EXPECT_EQ(words(view_.words),
              expected(15, {{2, 0x31001c04}, {3, 80 | 1 << 20 | 4 << 21}, {4, 0x00f80fff},
                            {5, 0x30002428}, {6, 0x9000}, {7, 0x3000242c}, {11, 0x30001c8c},
                            {12, 105}, {13, 0x30001c6c}, {14, 5 << 15}}));
    // Gives 0x200 + 0x114 = 0x314. Word 8 stays zero, unlike in a render target, so the start is
    // found only in the header.
    EXPECT_EQ(view_.header.byteOffset, 0x200u + 0x45 * 4);
}

TEST_F(UnorderedAccessViewTest, RawAndStructuredBuffersKeepTheirWindowsInBits17To21)
{
    // 70 is 2 * 32 + 6, so both halves of the test expect a remainder of 6, here at bit 17 rather
    // than at bit 15 as for a typed buffer.
    view_.header.firstElement = 70;
    view_.header.viewFlags = RM_VIEW_FLAG_RAW;
    ASSERT_EQ(create(rmCreateUnorderedAccessView_exc, view_), 0);
    EXPECT_EQ(view_.words[3] >> 21 & 7, 0u);
    EXPECT_EQ(view_.words[14], 6u << 17);
    EXPECT_EQ(view_.words[12], 106u);
    EXPECT_EQ(view_.header.byteOffset, 0x200u + 4 * 70);

    view_.header.viewFlags = 0;
    // `set` only adds bits, so the buffer stays structured from here on. That is why the raw case
    // comes first and its view flag is cleared above.
    buffer_.set({3, RM_FLAG3_STRUCTURED});
    ASSERT_EQ(create(rmCreateUnorderedAccessView_exc, view_), 0);
    EXPECT_EQ(view_.words[3] >> 21 & 7, 1u);
    // The width 0x9000 keeps only 0x8000 of itself, because the stride takes the place of the
    // lower bits.
    EXPECT_EQ(view_.words[6], 6u | 0x8000) << "the stride, then bits 15-29 of the width";
    EXPECT_EQ(view_.words[14], 6u | 6u << 17);
    // Two whole windows of 32 elements of the stride rounded up to 8 bytes.
    EXPECT_EQ(view_.header.byteOffset, 0x200u + 4 * 6 + 8 * 32 * 2);
}

TEST_F(UnorderedAccessViewTest, SurfacesCountSlicesAndATypelessFormatBecomesItsBase)
{
    // Four slices while the depth field keeps the constructor's 1 and the header says 1, so the 4
    // expected in word 12 can only come from the subresource.
    HandResource volume(1, 4);
    volume->dimension = RM_DIMENSION_VOLUME;
    volume.setLayout(0x40, 0x20, 1, 0);
    // Plain extents next to the aligned 0x40 by 0x20: word 6 must carry the aligned pair and word
    // 14 the plain one.
    volume.sub(0).width = 60;
    volume.sub(0).height = 30;
    view_.header = header(0, volume.get(), RM_VIEW_DIMENSION_VOLUME, 1);  // typeless, base 3
    ASSERT_EQ(create(rmCreateUnorderedAccessView_exc, view_), 0);
    // Creation writes the base format back into the caller's header, so the header is not the one
    // passed in any more.
    EXPECT_EQ(view_.header.format, 3u);
    EXPECT_EQ(view_.words[3], 3u | 1 << 8 | 1 << 20 | 2 << 21);
    EXPECT_EQ(view_.words[6], 0x40u | 0x20 << 15);
    EXPECT_EQ(view_.words[14], 60u | 30 << 15);
    EXPECT_EQ(view_.words[12], 4u) << "a volume's own slices";

    // Starts again from a fresh header on the same volume. Now the view's dimension decides, and
    // the slice count comes from the header instead of the resource.
    view_.header = header(0, volume.get(), RM_VIEW_DIMENSION_1D, 80);
    view_.header.sliceCount = 3;
    ASSERT_EQ(create(rmCreateUnorderedAccessView_exc, view_), 0);
    EXPECT_EQ(view_.words[3] >> 21 & 7, 3u) << "one-dimensional array";
    EXPECT_EQ(view_.words[12], 3u);
}

TEST_F(UnorderedAccessViewTest, ACounterViewTakesAZeroedEntryOfTheServersPool)
{
    RM_UNORDEREDACCESS_COUNTER_VIEW_EXC view{};
    view.view.header = view_.header;
    view.view.header.viewFlags = RM_VIEW_FLAG_COUNTER;
    // A starting value other than the expected 7, so the check below proves that creation wrote
    // the state.
    view.status.state = 1;
    RM_CREATEVIEW_ARG_EXC arg{&view.view.header};
    ASSERT_EQ(rmCreateUnorderedAccessView_exc(server(), &arg), 0);
    // Finds the counter from the plain view alone, which works because `view.view` is embedded in
    // the larger counter view.
    RM_POOL_ENTRY_EXC *counter = rmUnorderedAccessCounter(&view.view);
    ASSERT_EQ(counter, &view.counter);
    EXPECT_EQ(counter->status, &view.status);
    ASSERT_NE(counter->allocation, nullptr);
    EXPECT_EQ(counter->allocation->driverId, 72u);
    EXPECT_EQ(view.status.value, 0u);
    EXPECT_EQ(view.status.state, 7u);
    uint32_t *data = nullptr;
    HWM_ALLOCPOOL_EXC *pool = server()->pUavPool;
    // Must succeed before `data` is read, since the pointer starts out null.
    ASSERT_EQ(hwmAllocPoolGetData_exc(server(), pool, counter->poolIndex, counter->entry, &data),
              0);
    EXPECT_EQ(*data, 0u);
    // Hands back the data obtained above, with the same pool index and entry, after the last read.
    hwmAllocPoolReleaseData_exc(server(), pool, counter->poolIndex, counter->entry, &data);
}

// ---------------------------------------------------------------------------------------
// Sizes, clamp classes and refusals

TEST(ViewSizeTest, TheChipDeviceReservesTheseBytesPerView)
{
    // The first three equal 64 bytes plus four per word: 64 + 22 * 4 = 152, 64 + 32 * 4 = 192 and
    // 64 + 10 * 4 = 104. The last is 64 + 15 * 4 = 124 brought up to a multiple of 8, and argument
    // 1 adds 48 to it.
    EXPECT_EQ(rmCalcPrivateRenderTargetViewSize_exc(), 152u);
    EXPECT_EQ(rmCalcPrivateDepthStencilViewSize_exc(), 192u);
    EXPECT_EQ(rmCalcPrivateShaderResourceViewSize_exc(), 104u);
    EXPECT_EQ(rmCalcPrivateUnorderedAccessViewSize_exc(1), 176u);
    EXPECT_EQ(rmCalcPrivateUnorderedAccessViewSize_exc(0), 128u);
}

TEST(ClampToRTRangeTest, UnsignedNormalisedOneSignedTwoOthersZero)
{
    // Neighbouring formats fall into different classes: 11, 12 and 13 give 1, 0 and 2. The final
    // values lie just past the last listed class member and at the far end of the range.
    const std::pair<Hw_Surf_Format, uint32_t> cases[] = {
        {11, 1}, {24, 1}, {61, 1}, {80, 1}, {86, 1}, {89, 1}, {117, 1}, {135, 1},
        {13, 2}, {51, 2}, {106, 2}, {107, 2},
        {0, 0},  {10, 0}, {12, 0}, {87, 0}, {90, 0}, {120, 0}, {136, 0}, {0xffffffff, 0}};
    for (const auto &[format, clamp] : cases)
        EXPECT_EQ(ClampToRTRange(format), clamp) << "format " << format;
}

TEST_F(ViewTest, AHeaderWithoutResourceOrWithASubresourceOrSliceItHasNotIsRefused)
{
    HandResource r(2, 1);
    RM_RENDERTARGET_VIEW_EXC rt{};
    rt.header = header(RM_VIEW_RENDER_TARGET, nullptr, RM_VIEW_DIMENSION_2D, 80);
    // A successful creation clears the block, so finding this value afterwards shows that the
    // header is checked before anything is written.
    rt.words[0] = 0xdead;
    EXPECT_EQ(create(rmCreateRenderTargetView_exc, rt), kInvalidArgument);
    EXPECT_EQ(rt.words[0], 0xdeadu) << "untouched";
    // Each step mends the previous error and brings in one new one, so every refusal has a single
    // cause: no resource, then subresource 2 of two, then slice 1 of one.
    rt.header.resource = r.get();
    rt.header.firstSubresource = 2;
    EXPECT_EQ(create(rmCreateRenderTargetView_exc, rt), kInvalidArgument);
    rt.header.firstSubresource = 1;
    rt.header.firstSlice = 1;
    EXPECT_EQ(create(rmCreateRenderTargetView_exc, rt), kInvalidArgument);
    RM_SHADERRESOURCE_VIEW_EXC sr{};
    // The copied header still asks for slice 1, so the other create functions meet the same error.
    sr.header = rt.header;
    EXPECT_EQ(create(rmCreateShaderResourceView_exc, sr), kInvalidArgument);
    RM_UNORDEREDACCESS_VIEW_EXC ua{};
    ua.header = rt.header;
    EXPECT_EQ(create(rmCreateUnorderedAccessView_exc, ua), kInvalidArgument);
    EXPECT_EQ(rmCreateDepthStencilView_exc(server(), nullptr), kInvalidArgument);
    // Subresource 5 does not exist. The test sees the refusal only through the words, which keep
    // the 1 they started with.
    RM_DOWNSAMPLE_VIEW_EXC ds{r.get(), 5, 0, 80, {1}};
    rmSetDownSampleView_exc(server(), &ds);
    EXPECT_EQ(ds.words[0], 1u) << "untouched";
}

}  // namespace

}  // namespace rm_view_test
