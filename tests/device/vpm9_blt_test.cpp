// The VPP blit and fill as the kernel receives them: the register image of each case,
// written by hand from the register table, the relocations of both addresses, the NV12
// height and sector-mode words, the run window, the set-up submissions before a blit,
// and the helpers' tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/host_memory.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "support/device/video_surface_fixture.h"

namespace devtest::vpm9_blt_test {
namespace {

using kqgtest::findBurst;
using kqgtest::findCommand;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

constexpr uint32_t kX8R8G8B8 = D3DDDIFMT_X8R8G8B8;
constexpr uint32_t kA8R8G8B8 = D3DDDIFMT_A8R8G8B8;
constexpr uint32_t kA4I4 = D3DFourCC("A4I4");
constexpr uint32_t kOne = 0x1000000D;  // 1.0 in the engine's ratio format

TEST(VppHelperTest, RatioFormatTileStrideAndMatrices)
{
    // The low five bits hold the exponent plus 13, and bit 28 is the mantissa's leading one: 2.0
    // is 2 to the 1, so the field is 14, and 1.5 adds bit 27. 2 to the 18 gives 31, the largest
    // field; 2 to the 19 gives 32, whose low five bits are 0. At 2 to the -40 the mantissa is
    // shifted right 27 places and nothing of its 24 bits is left.
    const struct {
        float value;
        uint32_t encoded;
    } ratios[] = {
        {1.0f, kOne}, {0.5f, 0x1000000C}, {2.0f, 0x1000000E}, {1.5f, 0x1800000D},
        {0x1p-14f, 0x08000000},  // exponent field 0: the mantissa shifted right once
        {0x1p-40f, 0}, {0.0f, 0}, {0x1p18f, 0x1000001F},
        {0x1p19f, 0x10000000},  // the exponent field keeps 5 bits
    };
    for (const auto &r : ratios)
        EXPECT_EQ(FloatToE5M24(r.value), r.encoded) << r.value;

    // The stride packs tiles per row in the low ten bits and tile rows above them, both rounded
    // up. 1920 x 1080 in format 120 has 16 x 16 units: 1920 / 16 = 120 and 1080 / 16 = 67.5, so
    // 68. Format 21 yields 0. A width of 16 * 1025 makes 1025 units, of which ten bits keep 1.
    const struct {
        unsigned width, height;
        Hw_Surf_Format format;
        uint32_t stride;
    } strides[] = {
        {64, 32, 81, 1 << 10 | 1},    {1920, 1080, 120, 68 << 10 | 120}, {1920, 1080, 99, 17 << 10 | 15},
        {130, 129, 113, 2 << 10 | 2}, {65, 65, 28, 2 << 10 | 2},         {64, 64, 21, 0},
        {16 * 1025, 16, 120, 1 << 10 | 1},  // 1025 tiles per row keep 10 bits
    };
    for (const auto &s : strides)
        EXPECT_EQ(GetTileStride(s.width, s.height, s.format), s.stride)
            << s.width << "x" << s.height << " format " << s.format;

    // 15 stands for no matrix and is what a pair without conversion gets. In these cases a
    // conversion to RGB gives 0 or 1 and one from RGB gives 6 or 7, with the mode choosing between
    // the two.
    const struct {
        Hw_Surf_Format src, dst;
        int mode;
        uint32_t index;
    } matrices[] = {
        {120, 81, 0, 1}, {120, 81, 1, 0}, {99, 28, 0, 1}, {69, 80, 2, 0}, {81, 120, 0, 7},
        {82, 99, 1, 6},  {28, 112, 0, 7}, {80, 120, 0, 15},  // no matrix from A8R8G8B8
        {120, 120, 0, 15}, {81, 81, 0, 15}, {113, 81, 0, 15},
    };
    for (const auto &m : matrices)
        EXPECT_EQ(GetCCTableIndex(m.src, m.dst, m.mode), m.index)
            << m.src << " to " << m.dst << " in mode " << m.mode;
}

// The surface word of a register image: pitch word, format, tiled bit.
uint32_t surfaceWord(uint32_t pitch, uint32_t format, bool tiled)
{
    // The pitch has the low 20 bits, the format the seven from bit 20, which hold up to 127, and
    // bit 27 says tiled. The pitch is the subresource's own for a linear surface and the packed
    // tile counts for a tiled one.
    return pitch | format << 20 | (tiled ? 1u << 27 : 0);
}

// Packs a corner as the registers take it; xy(63, 31) is 0x1F003F. Lower right corners are
// inclusive, so a 64 x 32 rectangle from the origin ends there.
uint32_t xy(uint32_t x, uint32_t y)
{
    return x | y << 16;
}

class VppBltTest : public VideoSurfaceTest {
protected:
    // The submission of the blit or fill itself: the last one.
    std::vector<VideoCommand> lastCommands() { return kqgtest::decodeVideoStream(lastSubmission()); }

    uint32_t pitchOf(const RM_RESOURCE_EXC *r) const { return r->subresources[0].pitch; }

    // A blit of a whole 64 x 32 subresource, the matrices known loaded.
    static VPM9_BLT_ARG_EXC wholeBlt(RM_RESOURCE_EXC *src, uint32_t srcSub, RM_RESOURCE_EXC *dst)
    {
        VPM9_BLT_ARG_EXC blt{};
        blt.src = src;
        blt.srcSub = srcSub;
        blt.dst = dst;
        blt.srcRect = blt.dstRect = {0, 0, 64, 32};
        blt.cscTableReady = 1;
        return blt;
    }

    // Expects the blit burst's words and the relocations of its two addresses.
    void expectBurst(const std::vector<VideoCommand> &commands, const std::vector<uint32_t> &regs,
                     const RM_RESOURCE_EXC *dst, const RM_RESOURCE_EXC *src)
    {
        const VideoCommand *burst = findBurst(commands, 0x6800);
        ASSERT_NE(burst, nullptr);
        // 0x0d in the header is one less than the 14 registers from 0x6800 to 0x6834 that follow.
        EXPECT_EQ(burst->words[0], 0x300d6800u);
        EXPECT_EQ(burst->values, regs);
        const struct {
            uint32_t word;
            const RM_RESOURCE_EXC *surface;
        } addresses[] = {{4, dst}, {6, src}};
        // Word 0 of the burst is the header, so words 4 and 6 are entries 3 and 5 of regs, the
        // destination's and the source's address.
        for (const auto &a : addresses) {
            const kqgtest::StreamPatch *patch = burst->patchAt(a.word);
            ASSERT_NE(patch, nullptr) << "word " << a.word;
            EXPECT_EQ(patch->driverId, 75u);
            EXPECT_EQ(patch->handle, kernelHandle(*rmSubresourceAllocation(a.surface, 0)));
            EXPECT_EQ(patch->offset, 0u);
        }
    }
};

// Each case: the register image 0x6800-0x6834 the blit writes, the NV12 heights, whether
// the sector-mode words follow, and the run window.
TEST_F(VppBltTest, GoldenBlits)
{
    RM_RESOURCE_EXC *tiledNv12 = surface(kNV12, kVideo, 64, 32, 1, true);
    RM_RESOURCE_EXC *linearNv12 = surface(kNV12, kVideo, 64, 32);
    RM_RESOURCE_EXC *rgb = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    RM_RESOURCE_EXC *rgb2 = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    RM_RESOURCE_EXC *argb = surface(kA8R8G8B8, kRenderTarget, 64, 32);
    RM_RESOURCE_EXC *yuy2 = surface(kYUY2, kVideo, 64, 32);
    ASSERT_TRUE(tiledNv12 && linearNv12 && rgb && rgb2 && argb && yuy2);
    for (const RM_RESOURCE_EXC *tiled : {tiledNv12, rgb, rgb2, argb, yuy2})
        ASSERT_TRUE(vpmiIsTiled(tiled));
    ASSERT_FALSE(vpmiIsTiled(linearNv12));

    const uint32_t rgbWord = surfaceWord(1 << 10 | 1, 81, true);  // one 64 x 64 tile
    const uint32_t nv12Tiled = surfaceWord(2 << 10 | 4, 120, true);  // 16 x 16 units
    const uint32_t nv12Linear = surfaceWord(pitchOf(linearNv12), 120, false);
    const uint32_t whole = xy(63, 31);
    // Order of regs: mode, alpha, 0, destination address and surface word, source address and
    // surface word, source corners, destination corners, conversion bit and matrix index, then the
    // two ratios. A ratio is source over destination after alignment: 32 over 64 gives 0x1000000C
    // for 0.5. The bits from 29 up of the horizontal ratio carry the scale mode, which is 2 in the
    // two scaled cases, 1 for the NV12 sources and 0 in the others.
    const struct {
        const char *name;
        RM_RESOURCE_EXC *src, *dst;
        RECT srcRect, dstRect;
        uint32_t alpha;
        std::vector<uint32_t> regs;  // 0x6800-0x6834; the addresses are 0 placeholders here
        std::vector<uint32_t> heights;
        bool sectorMode;
    } cases[] = {
        {"equal sizes", rgb, rgb2, {0, 0, 64, 32}, {0, 0, 64, 32}, 0,
         {0x31, 0, 0, 0, rgbWord, 0, rgbWord, 0, whole, 0, whole, 1 << 3 | 15 << 4, kOne, kOne},
         {0, 0, 0}, false},
        {"alpha", rgb, rgb2, {0, 0, 64, 32}, {0, 0, 64, 32}, 0x80,
         {0x33, 0x80, 0, 0, rgbWord, 0, rgbWord, 0, whole, 0, whole, 1 << 3 | 15 << 4, kOne, kOne},
         {0, 0, 0}, false},
        {"tiled NV12 to X8R8G8B8: matrix 1, converting, scale mode 1", tiledNv12, rgb,
         {0, 0, 64, 32}, {0, 0, 64, 32}, 0,
         {0x31, 0, 0, 0, rgbWord, 0, nv12Tiled, 0, whole, 0, whole, 1 << 3 | 1 << 4,
          kOne | 1 << 29, kOne},
         {0, 0, 0}, false},
        {"A8R8G8B8 to YUY2: no matrix, no conversion", argb, yuy2, {0, 0, 64, 32},
         {0, 0, 64, 32}, 0,
         {0x31, 0, 0, 0, surfaceWord(1 << 10 | 1, 99, true), 0, surfaceWord(1 << 10 | 1, 80, true),
          0, whole, 0, whole, 15 << 4, kOne, kOne},
         {0, 0, 0}, false},
        {"half size from a tiled source: scale mode 2", rgb, rgb2, {0, 0, 32, 16},
         {0, 0, 64, 32}, 0,
         {0x31, 0, 0, 0, rgbWord, 0, rgbWord, 0, xy(31, 15), 0, whole, 1 << 3 | 15 << 4,
          0x1000000C | 2u << 29, 0x1000000C},
         {0, 0, 0}, false},
        {"odd rectangles are widened to multiples of 4", rgb, rgb2, {1, 3, 61, 29},
         {5, 2, 35, 31}, 0,
         {0x31, 0, 0, 0, rgbWord, 0, rgbWord, 0, whole, xy(4, 0), xy(35, 31),
          1 << 3 | 15 << 4, 0x1000000E | 2u << 29, kOne},
         {0, 0, 0}, false},
        {"linear NV12 source with the sector mode on", linearNv12, rgb, {0, 0, 64, 32},
         {0, 0, 64, 32}, 0,
         {0x31, 0, 0, 0, rgbWord, 0, nv12Linear, 0, whole, 0, whole, 1 << 3 | 1 << 4,
          kOne | 1 << 29, kOne},
         {32, 0, 0}, true},
        {"linear NV12 destination alone: no sector mode", rgb, linearNv12, {0, 0, 64, 32},
         {0, 0, 64, 32}, 0,
         {0x31, 0, 0, 0, nv12Linear, 0, rgbWord, 0, whole, 0, whole, 1 << 3 | 7 << 4, kOne, kOne},
         {0, 0, 32 << 16}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The argument starts zeroed: subresource 0 on both sides, no palette, and cscTableReady
        // 0, so the matrices are submitted again in each case.
        VPM9_BLT_ARG_EXC blt{};
        blt.src = c.src;
        blt.dst = c.dst;
        blt.srcRect = c.srcRect;
        blt.dstRect = c.dstRect;
        blt.alphaEnable = c.alpha != 0;
        blt.alphaValue = c.alpha;
        ASSERT_EQ(vpm9_Blt_exc(server(), &blt), 0u);
        std::vector<uint32_t> regs = c.regs;
        regs[3] = rmSubresourceAllocation(c.dst, 0)->kernelWord;
        regs[5] = rmSubresourceAllocation(c.src, 0)->kernelWord;
        const auto commands = lastCommands();
        expectBurst(commands, regs, c.dst, c.src);
        // Three height words: a linear NV12 source puts its 32 in the first, a linear NV12
        // destination its 32 in the upper half of the third, and tiled or RGB surfaces leave 0.
        const VideoCommand *heights = findBurst(commands, 0x6908);
        ASSERT_NE(heights, nullptr);
        EXPECT_EQ(heights->values, c.heights);
        const VideoCommand *sector = findCommand(commands, VideoCommandKind::MaskedWrite);
        if (c.sectorMode) {
            ASSERT_NE(sector, nullptr);
            // Header, value and mask: the stream writes 0 under mask 3 to the register that the
            // sector-mode set-up wrote 1 to before. In this table only the linear NV12 source does
            // so.
            EXPECT_EQ(sector->words, (std::vector<uint32_t>{0x3100047C, 0, 3}));
        } else {
            EXPECT_EQ(sector, nullptr);
        }
        const VideoCommand *run = findCommand(commands, VideoCommandKind::VppRun);
        ASSERT_NE(run, nullptr);
        // The window covers the 64 x 32 surface in each case, even where the destination rectangle
        // is the narrower 4 to 35, so it does not follow the rectangle.
        EXPECT_EQ(run->values, (std::vector<uint32_t>{0, xy(63, 31)}));
    }
}

// The caller sees the rectangles the blit used.
TEST_F(VppBltTest, OddRectanglesComeBackAligned)
{
    VPM9_BLT_ARG_EXC blt{};
    blt.src = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    blt.dst = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    blt.srcRect = {1, 3, 61, 29};
    blt.dstRect = {5, 2, 35, 31};
    blt.cscTableReady = 1;
    ASSERT_EQ(vpm9_Blt_exc(server(), &blt), 0u);
    // Left and top go down to a multiple of 4, right and bottom up: the source's 61 and 29 become
    // 64 and 32, and the destination's 5, 2, 35, 31 become 4, 0, 36, 32. The call writes them back
    // into the argument, so a caller that reuses it passes the widened rectangles.
    EXPECT_EQ(blt.srcRect.left, 0);
    EXPECT_EQ(blt.srcRect.top, 0);
    EXPECT_EQ(blt.srcRect.right, 64);
    EXPECT_EQ(blt.srcRect.bottom, 32);
    EXPECT_EQ(blt.dstRect.left, 4);
    EXPECT_EQ(blt.dstRect.top, 0);
    EXPECT_EQ(blt.dstRect.right, 36);
    EXPECT_EQ(blt.dstRect.bottom, 32);
}

// Before its own submission a blit submits the sector mode, the colour-conversion
// matrices unless the caller knows them loaded, and the palette of a palettised source
// that has one.
TEST_F(VppBltTest, SetUpsGoBeforeTheBlit)
{
    RM_RESOURCE_EXC *palettised = surface(kA4I4, kVideo, 64, 32);
    RM_RESOURCE_EXC *rgb = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_TRUE(palettised && rgb);
    ASSERT_EQ(palettised->format, 113u);
    uint32_t palette[16];
    for (uint32_t i = 0; i < 16; ++i)
        palette[i] = 0xff000000 | i;
    // Two submissions go out in each case, the sector mode and the blit. The matrices add one
    // unless marked loaded and the palette adds one when given, so a palette with the matrices
    // makes 4 and without them 3.
    const struct {
        const char *name;
        uint32_t *palette;
        uint32_t cscTableReady;
        size_t submissions;
    } cases[] = {
        {"no palette", nullptr, 0, 3},
        {"a palette", palette, 0, 4},
        {"matrices known loaded", palette, 1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t first = kqg_emu_submission_count();
        VPM9_BLT_ARG_EXC blt{};
        blt.src = palettised;
        blt.dst = rgb;
        blt.srcRect = blt.dstRect = {0, 0, 64, 32};
        blt.palette = c.palette;
        blt.cscTableReady = c.cscTableReady;
        ASSERT_EQ(vpm9_Blt_exc(server(), &blt), 0u);
        const auto submissions = submittedSince(first);
        ASSERT_EQ(submissions.size(), c.submissions);
        // The sector mode from the option (on by default), alone.
        EXPECT_EQ(std::vector<uint32_t>(submissions[0].words.begin() + 4, submissions[0].words.end()),
                  (std::vector<uint32_t>{0x3100047C, 1, 3}));
        // next walks the submissions in their order, so the checks hold the palette to come after
        // the matrices and before the blit.
        size_t next = 1;
        if (!c.cscTableReady) {
            EXPECT_NE(findBurst(kqgtest::decodeVideoStream(submissions[next++]), 0x68f0), nullptr);
        }
        if (c.palette) {
            // The header, the entries four times, and as many zero dwords again.
            const std::vector<uint32_t> words(submissions[next].words.begin() + 4,
                                              submissions[next].words.end());
            ASSERT_EQ(words.size(), 1u + 64 + 64);
            EXPECT_EQ(words[0], 0x30408000u);
            for (uint32_t i = 0; i < 64; ++i)
                EXPECT_EQ(words[1 + i], palette[i % 16]) << i;
            for (uint32_t i = 65; i < words.size(); ++i)
                EXPECT_EQ(words[i], 0u) << i;
            ++next;
        }
        EXPECT_NE(findBurst(kqgtest::decodeVideoStream(submissions[next]), 0x6800), nullptr);
    }
}

// The signs of the twelve matrices in six words, then their magnitudes three to a word.
TEST_F(VppBltTest, TheColourConversionMatricesWithTheirSignWords)
{
    ASSERT_EQ(InitColorConversionTable(server()), 0u);
    const auto commands = lastCommands();
    const VideoCommand *signs = findBurst(commands, 0x68f0);
    ASSERT_NE(signs, nullptr);
    // The count field is one less than the words that follow: 5 for the six sign words here, 0x2f
    // for the 48 magnitude words below.
    EXPECT_EQ(signs->words[0], 0x300568f0u);
    EXPECT_EQ(signs->values, (std::vector<uint32_t>{0x586a868, 0x5868a48, 0x586a196, 0x630630,
                                                    0xa630630, 0x2000888}));
    const VideoCommand *magnitudes = findBurst(commands, 0x8c00);
    ASSERT_NE(magnitudes, nullptr);
    EXPECT_EQ(magnitudes->words[0], 0x302f8c00u);
    ASSERT_EQ(magnitudes->values.size(), 48u);
    // Three ten-bit magnitudes share a word, lowest first, and a matrix of three rows of four
    // takes four words, so matrix n starts at word 4n and the twelve end at word 47. Rows do not
    // start on word borders: word 1 holds the fourth value of row 0, 249, and the first two of row
    // 1, 298 and 55. Signs are kept apart, which is why a negative zero leaves 0 here.
    EXPECT_EQ(magnitudes->values[0], 298u | 0 << 10 | 459u << 20);    // matrix 0, row 0
    EXPECT_EQ(magnitudes->values[1], 249u | 298 << 10 | 55u << 20);   // offset, row 1
    EXPECT_EQ(magnitudes->values[3], 541u | 0 << 10 | 290u << 20);    // row 2
    EXPECT_EQ(magnitudes->values[4], 298u | 0 << 10 | 409u << 20);    // matrix 1: -0 as 0
    EXPECT_EQ(magnitudes->values[47], 0u | 440 << 10 | 32u << 20);    // matrix 11, row 2
}

// A fill runs with the surface as its own source, widens its run window to multiples of
// 4 and, on a picture with a sync object, signals 1 and waits for 0.
TEST_F(VppBltTest, AFillWidensItsRunWindow)
{
    RM_RESOURCE_EXC *rgb = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    RM_RESOURCE_EXC *picture = surface(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 2, true);
    ASSERT_TRUE(rgb && picture);
    // No side of the rectangle is a multiple of 4: the run window grows to 0, 0, 8, 8, whose
    // inclusive corner is (7, 7).
    VPM9_CLEAR_ARG_EXC fill{rgb, 0, {1, 2, 5, 7}, 0x00ff00ff};
    ASSERT_EQ(vpm9_Clear_exc(server(), &fill), 0u);
    auto commands = lastCommands();
    const uint32_t rgbWord = surfaceWord(1 << 10 | 1, 81, true);
    const uint32_t base = rmSubresourceAllocation(rgb, 0)->kernelWord;
    // Source and destination registers both point at the surface. The destination rectangle is a
    // 16 x 16 block that starts at (64, 32), just past the surface, so the rectangle to fill
    // reaches the engine through the run window and not through these corners. Entry 1 is the fill
    // colour, where a blit has its alpha.
    expectBurst(commands,
                {0x13, 0x00ff00ff, 0, base, rgbWord, base, rgbWord, 0, xy(15, 15), xy(64, 32),
                 xy(79, 47), 15 << 4, kOne, kOne},
                rgb, rgb);
    const VideoCommand *run = findCommand(commands, VideoCommandKind::VppRun);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->values, (std::vector<uint32_t>{0, xy(7, 7)}));
    EXPECT_EQ(findCommand(commands, VideoCommandKind::SyncFence), nullptr)
        << "a surface without sync object";

    VPM9_CLEAR_ARG_EXC pictureFill{picture, 1, {4, 4, 60, 28}, 0x10808080};
    // Taken before the fill, the count is also the index of the wait the fill adds.
    const size_t waits = kqg_emu_sync_wait_count();
    ASSERT_EQ(vpm9_Clear_exc(server(), &pictureFill), 0u);
    commands = lastCommands();
    run = findCommand(commands, VideoCommandKind::VppRun);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->values, (std::vector<uint32_t>{xy(4, 4), xy(59, 27)}));
    const VideoCommand *heights = findBurst(commands, 0x6908);
    ASSERT_NE(heights, nullptr);
    EXPECT_EQ(heights->values, (std::vector<uint32_t>{0, 0, 0})) << "a tiled NV12 picture";
    const MM_ALLOCATION_EXC *a = rmSubresourceAllocation(picture, 1);
    const uint32_t gpuSyncId = a->gpuSyncId, waitHandle = a->waitHandle;
    const VideoCommand *sync = findCommand(commands, VideoCommandKind::SyncFence);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->id, gpuSyncId);
    EXPECT_EQ(sync->value64, 1u);
    ASSERT_EQ(kqg_emu_sync_wait_count(), waits + 1);
    kqg_emu_sync_wait wait{};
    kqg_emu_get_sync_wait(waits, &wait);
    EXPECT_EQ(wait.handle, waitHandle);
    EXPECT_EQ(wait.value, 0u);
}

// A blit of a picture a device holds waits for the previous use of the picture and
// signals its next value: with syncValueAlt unless the CnM engine decoded the picture.
// The picture notes the VPP fence value the blit follows.
TEST_F(VppBltTest, ABlitOfAPictureInUseWaitsForItsPreviousUse)
{
    RM_RESOURCE_EXC *picture = surface(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 2, true);
    RM_RESOURCE_EXC *rgb = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_TRUE(picture && rgb);
    ASSERT_NE(picture->videoInfo, nullptr);
    // Just the address matters: a non-null owner marks the picture as held by a device.
    int owner = 0;
    MM_ALLOCATION_EXC *a = rmSubresourceAllocation(picture, 1);
    const uint32_t gpuSyncId = a->gpuSyncId;
    // Both rounds expect 0x21 in the record, one past the value set here.
    kqg_emu_set_fence_value(0, FENCE_TYPE_VPP, 0x20);
    for (uint32_t cnm : {0u, 1u}) {
        SCOPED_TRACE(cnm ? "decoded by CnM" : "decoded by VCP");
        RM_VIDEO_RECORD_EXC &record = picture->videoInfo[1];
        record.ownerDevice = &owner;
        record.cnmDecoded = cnm;
        // Read afresh in each round, since each blit advances it. With a count of 3 the blit waits
        // for 3, signals 4 and leaves 4.
        const uint32_t count = a->useCount;
        VPM9_BLT_ARG_EXC blt = wholeBlt(picture, 1, rgb);
        ASSERT_EQ(vpm9_Blt_exc(server(), &blt), 0u);
        const uint32_t advanced = a->useCount;
        EXPECT_EQ(advanced, count + 1);
        EXPECT_EQ(record.lastVppFence, 0x21u);
        const auto commands = lastCommands();
        const VideoCommand *sync = findCommand(commands, VideoCommandKind::SyncFence);
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->id, gpuSyncId);
        EXPECT_EQ(sync->value64, count + 1u);
        kqg_emu_sync_wait wait{};
        kqg_emu_get_sync_wait(kqg_emu_sync_wait_count() - 1, &wait);
        EXPECT_EQ(wait.value, count);
        EXPECT_EQ(wait.signalled, 1u);
    }
    // Dropping the owner is the one change against the last round above: the blit then neither
    // waits nor signals, although the picture still has its sync object. It also takes the pointer
    // to the local out of the record before the test ends.
    picture->videoInfo[1].ownerDevice = nullptr;
    const size_t waits = kqg_emu_sync_wait_count();
    VPM9_BLT_ARG_EXC free = wholeBlt(picture, 1, rgb);
    ASSERT_EQ(vpm9_Blt_exc(server(), &free), 0u);
    const auto commands = lastCommands();
    EXPECT_EQ(findCommand(commands, VideoCommandKind::SyncFence), nullptr);
    EXPECT_EQ(kqg_emu_sync_wait_count(), waits) << "a picture no device holds";
}

// The copies outside the VPP path: a whole allocation by the copy engine, and host data
// into a destination's shadow.
TEST_F(VppBltTest, TheCopiesOutsideTheVppPathMoveTheBytes)
{
    RM_RESOURCE_EXC *from = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    RM_RESOURCE_EXC *to = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_TRUE(from && to);
    kqg_emu_allocation source{}, destination{};
    ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(from->allocations[0]), &source), 0);
    ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(to->allocations[0]), &destination), 0);
    // Neighbouring bytes differ by 7 modulo 256, so a copy shifted by a few bytes would not match.
    for (uint32_t i = 0; i < source.size; ++i)
        static_cast<uint8_t *>(source.memory)[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(vpm9_SurfaceCopyBlt_exc(server(), to, 0, from, 0), 0u);
    EXPECT_EQ(std::memcmp(destination.memory, source.memory, source.size), 0);
    EXPECT_EQ(vpm9_SurfaceCopyBlt_exc(server(), to, 1, from, 0), 0x80000003u);

    // A tiled picture whose shadow a lock made, and a system-memory source.
    D3D9DRV_RESOURCE *picture = create(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 1, true);
    // NV12 needs 32 luma rows and 16 rows of interleaved chroma, 48 rows of 64 bytes.
    std::vector<uint8_t> data(64 * 48);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 3);
    D3D9DRV_RESOURCE *host =
        create(kNV12, kVideo, 64, 32, 1, false, D3DDDIPOOL_SYSTEMMEM, data.data(), 64);
    ASSERT_TRUE(picture && host);
    D3DDDIARG_BLT upload{};
    upload.hSrcResource = host;
    upload.hDstResource = picture;
    // The upload does not make a shadow itself; it is refused until the lock and unlock below have
    // given the picture one that stays.
    EXPECT_EQ(vpm9_Upload_exc(server(), &upload), 0x80000003u) << "no shadow yet";
    D3DDDIARG_LOCK lock{};
    lock.hResource = picture;
    ASSERT_EQ(device()->Lock(&lock), 0);
    D3DDDIARG_UNLOCK unlock{picture, 0};
    ASSERT_EQ(device()->Unlock(&unlock), 0);
    ASSERT_EQ(vpm9_Upload_exc(server(), &upload), 0u);
    kqg_emu_allocation shadow{};
    ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(picture->resource.shadow->allocations[0]), &shadow), 0);
    ASSERT_GE(shadow.size, 64u * 32);
    EXPECT_EQ(std::memcmp(shadow.memory, data.data(), 64 * 32), 0) << "the luma rows";
}

TEST_F(VppBltTest, FailuresAreReported)
{
    RM_RESOURCE_EXC *rgb = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    RM_RESOURCE_EXC *rgb2 = surface(kX8R8G8B8, kRenderTarget, 64, 32);
    ASSERT_TRUE(rgb && rgb2);
    // The matrices count as loaded, so the sector mode's submission is followed directly by the
    // blit's.
    VPM9_BLT_ARG_EXC blt = wholeBlt(rgb, 0, rgb2);

    // The sector mode's submission, then the blit's, refused.
    kqg_emu_fail_escape(10, 0xC000000D, 2);
    EXPECT_NE(vpm9_Blt_exc(server(), &blt), 0u) << "a refused submission";

    // Taken after the refused blit and compared twice, after the failed allocations and after the
    // bad input, so none of those calls may submit, not even a set-up.
    const size_t submissions = kqg_emu_submission_count();
    coretest::failHostAllocationAfter(0);
    EXPECT_EQ(vpm9_Blt_exc(server(), &blt), VPM9_STATUS_SETUP_FAILED);
    coretest::stopHostAllocationFailures();
    VPM9_CLEAR_ARG_EXC fill{rgb, 0, {0, 0, 64, 32}, 0};
    coretest::failHostAllocationAfter(0);
    EXPECT_EQ(vpm9_Clear_exc(server(), &fill), VPM9_STATUS_SETUP_FAILED);
    coretest::stopHostAllocationFailures();
    EXPECT_EQ(kqg_emu_submission_count(), submissions) << "nothing submitted without memory";

    // The initialisers go by position, so they must follow the field order of VPM9_BLT_ARG_EXC.
    // The last case has left and right both 4, a destination of no width.
    const struct {
        const char *name;
        VPM9_BLT_ARG_EXC blt;
    } refused[] = {
        {"no source", {nullptr, nullptr, rgb2, 0, 0, {0, 0, 4, 4}, {0, 0, 4, 4}, 0, 0, 1, 0, 0, nullptr}},
        {"no destination", {nullptr, rgb, nullptr, 0, 0, {0, 0, 4, 4}, {0, 0, 4, 4}, 0, 0, 1, 0, 0, nullptr}},
        {"a subresource beyond", {nullptr, rgb, rgb2, 1, 0, {0, 0, 4, 4}, {0, 0, 4, 4}, 0, 0, 1, 0, 0, nullptr}},
        {"an empty rectangle", {nullptr, rgb, rgb2, 0, 0, {0, 0, 4, 4}, {4, 0, 4, 4}, 0, 0, 1, 0, 0, nullptr}},
    };
    // Taken by value, because a blit may write its rectangles back into the argument and the table
    // is const.
    for (auto r : refused) {
        EXPECT_EQ(vpm9_Blt_exc(server(), &r.blt), 0x80000003u) << r.name;
    }
    VPM9_CLEAR_ARG_EXC beyond{rgb, 1, {0, 0, 4, 4}, 0};
    EXPECT_EQ(vpm9_Clear_exc(server(), &beyond), 0x80000003u);
    EXPECT_EQ(kqg_emu_submission_count(), submissions) << "nothing submitted for bad input";
}

}  // namespace
}  // namespace devtest::vpm9_blt_test
