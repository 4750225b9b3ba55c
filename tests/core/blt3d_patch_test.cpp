// The 3D blit's template patches for a request, on resources described by hand: every
// word of the patched template against the built template with the changes the request
// makes, written out here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/3dblt_exc.h"
#include "core/rm_resource_exc.h"
#include "support/blt3d_template.h"
#include "support/command_words.h"

namespace {

using coretest::expectedTemplate;
using coretest::expectWords;
using coretest::words;

using coretest::f;

// Block word k: a distinct word per k.
constexpr uint32_t B(uint32_t k)
{
    // The shift by eight leaves the low byte of every block word clear, as in B(3) = 0x00f00300
    // and B(12) = 0x00f00c00, so a block word found in a patched template shows which entry was
    // taken.
    return 0x00f00000 + (k << 8);
}

// The same block goes to expectedTemplate and to the patching call, so both sides of a comparison
// refer to equal block words.
std::vector<uint32_t> block()
{
    std::vector<uint32_t> b(BLT3D_BLOCK_DWORDS);
    for (uint32_t k = 0; k < BLT3D_BLOCK_DWORDS; ++k)
        b[k] = B(k);
    return b;
}

// A 2D slice-major resource of one subresource with one allocation at `address` and
// slices whose offsets step by 0x1000 from `firstOffset`.
struct Surface {
    // The resource points at the subresource, slices and allocation held in this same object. A
    // copied Surface would still point into the one it was copied from, so hand it on by reference
    // and keep it alive as long as the request.
    Surface(Hw_Surf_Format format, uint32_t width, uint32_t height, uint32_t alignedWidth,
            uint32_t alignedHeight, uint32_t address, uint32_t firstOffset)
    {
        // Only the first slice belongs to the single subresource. With address 0x00b00000 and
        // firstOffset 0x1000 the destination starts at 0x00b01000, the value expected in word 370.
        for (uint32_t i = 0; i < 4; ++i)
            slices[i].offset = firstOffset + 0x1000 * i;
        sub.width = width;
        sub.height = height;
        sub.sliceCount = 1;
        sub.alignedWidth = alignedWidth;
        sub.alignedHeight = alignedHeight;
        sub.slices = slices;
        allocation.kernelWord = address;
        allocation.size = 0x100000;
        r.pool = MM_POOL_LOCAL;
        r.dimension = RM_DIMENSION_SURFACE;
        r.width = width;
        r.height = height;
        r.depth = 1;
        r.mipLevels = 1;
        r.arraySize = 1;
        r.subresourceCount = 1;
        r.format = format;
        r.bitsPerElement = 32;
        r.subresources = &sub;
        r.allocations = &allocation;
        r.allocationCount = 1;
        r.flags.bytes[0] = RM_FLAG0_SLICE_MAJOR;
    }

    // The braces zero every field before the constructor body runs, so whatever it does not set
    // reaches the patching code as zero.
    RM_SLICEINFO_EXC slices[4]{};
    RM_SUBRESOURCEINFO_EXC sub{};
    MM_ALLOCATION_EXC allocation{};
    RM_RESOURCE_EXC r{};
};

// Template words the request changes.
using Changes = std::map<uint32_t, uint32_t>;

// A word already in the map is replaced, so a case can put its own values over those of identity()
// and the later one counts.
void put(Changes &c, uint32_t first, const std::vector<uint32_t> &words)
{
    for (uint32_t i = 0; i < words.size(); ++i)
        c[first + i] = words[i];
}

void putFloats(Changes &c, uint32_t first, const std::vector<float> &values)
{
    for (uint32_t i = 0; i < values.size(); ++i)
        c[first + i] = f(values[i]);
}

// A vertex of the plain blit: position, texture point and slice coordinate.
void vertex(Changes &c, uint32_t i, float x, float y, float u, float v)
{
    // Vertices are seven words apart from word 22 on: vertex 0 takes words 22 to 28, vertex 1
    // words 29 to 35 and vertex 2 words 36 to 42.
    putFloats(c, 22 + 7 * i, {x, y, 0.0f, 1.0f, u, v, 0.0f});
}

// A header of twelve words for n data words that must follow it directly; n stands in both of the
// last two. A header put at word 98 therefore has its data from word 110, and one at 158 from word
// 170.
std::vector<uint32_t> upload(uint32_t address, uint32_t n)
{
    return {0x3001044c, address, 0x05000100, 0x30000400, 0, 0x30000404, 0x3fff3fff, 0xbdcc3300,
            0,          0,       0x00010000 | n, 0xc0000000 | n};
}

// A 100 x 50 box at (10, 20) of a 200 x 100 source (format 80 at 0x00a00000) drawn
// unrotated at (5, 6)-(205, 106) of a 400 x 300 destination (format 80 at 0x00b00000,
// aligned 448 x 320, its slice at 0x1000), sampled and rendered with one format.
Changes identity()
{
    Changes c;
    // The three vertices form one triangle that reaches twice the box's size: x runs from 5 to 5 +
    // 2 * 200 = 405 and y from 6 to 6 + 2 * 100 = 206. The texture point doubles along with it,
    // from column 10 to 10 + 2 * 100 = 210 and from row 20 to 20 + 2 * 50 = 120, each divided by
    // the source's size.
    vertex(c, 0, 5, 6, 10.0f / 200.0f, 20.0f / 100.0f);
    vertex(c, 1, 405, 6, 210.0f / 200.0f, 20.0f / 100.0f);
    vertex(c, 2, 5, 206, 10.0f / 200.0f, 120.0f / 100.0f);
    c[224] = 0x100 | 4 << 14;
    // Words 275 and 277 hold the box's first and last column and row. The box's right and bottom
    // edges are exclusive, so 205 and 106 become 204 and 105.
    c[275] = 5 | 204 << 16;
    c[277] = 6 | 105 << 16;
    c[269] = 1 | 1 << 16;  // one sample
    c[312] = 1;
    // The source address is stored without its low eight bits, which makes room for the format in
    // the top byte: 0xa000 and 80 give 0x5000a000. The destination address in word 370 is stored
    // whole.
    c[70] = (0x00a00000 >> 8) | 80u << 24;
    c[71] = 200 | 100 << 16;
    c[72] = 6 << 15 | 1;             // 2D, slice-major, array size 1
    c[73] = 0x10 | 1 << 19;          // mip 0 to 1, array slice 0 to 1
    c[94] = 0x00002480 | 0x25;       // linear: the box is scaled
    c[95] = 3u << 28;
    c[316] = 0xc8600002 | 0x30000001;
    c[328] = 80 | 5 << 16;
    c[295] = 0x04008000 | 1 << 12 | 1 << 22;
    c[367] = 0x30002428;
    c[368] = 448 | 320 << 15;
    c[369] = 0x3000242c;
    c[370] = 0x00b01000;
    c[385] = 0x64441c00;
    return c;
}

// A case states only differences: `request` edits the default request and its two surfaces,
// `expect` edits the changes of identity(). `rotationAfter` is the rotation code read from the
// request after the call, which can differ from the code the case set.
struct PatchCase {
    const char *name;
    std::function<void(RMARG_BLT_EXC &, Surface &, Surface &)> request;
    uint32_t deviceKind;
    std::function<void(Changes &)> expect;
    uint32_t rotationAfter;
};

void setRotation(RMARG_BLT_EXC &a, uint32_t code)
{
    // The old code is cleared first because the default request already carries code 1, which
    // would otherwise mix with the new bits.
    a.bltFlags[0] = static_cast<uint8_t>((a.bltFlags[0] & ~RM_BLT0_ROTATION) |
                                         code << RM_BLT0_ROTATION_SHIFT);
}

// The ProcAmp rows of brightness 16, contrast 1.5, hue 30 degrees and saturation 0.5.
std::vector<float> procAmpRows()
{
    // The expected words are bit patterns, so the order of rounding matters: the angle is rounded
    // to float first, the products only at the end. Here contrast times saturation is 0.75, giving
    // a cosine term of about 0.6495 and a sine term of about 0.375. The middle row takes the
    // contrast alone, without saturation.
    const float a = 30.0f * 3.1415925f / 180.0f;
    const double cs = 1.5 * 0.5;
    const auto cosine = static_cast<float>(cs * std::cos(static_cast<double>(a)));
    const auto sine = static_cast<float>(cs * std::sin(static_cast<double>(a)));
    return {cosine, 0, sine, 0.5f, 0, 1.5f, 0, 32.0f / 256.0f, -sine, 0, cosine, 0.5f};
}

// The pixel stage's constants that ProcAmp and deinterlacing both load.
void videoConstants(Changes &c)
{
    // B(3) is also the address to which both users of these constants upload their data, so the
    // two must change together. Word 303 is not listed and must stay as built.
    put(c, 299, {0x30004810, B(3), 0x30004860, 0x10});
    c[304] = 1;
    c[199] = B(4);
}

void deinterlaced(Changes &c)
{
    for (uint32_t w = 22; w <= 42; ++w)
        c.erase(w);
    // The step e is one row of a field, which has half of the source's 100 rows. In v it moves
    // from 0.2 to 0.18 and 0.22.
    const float u0 = 10.0f / 200.0f, u1 = 210.0f / 200.0f, v0 = 0.2f, v1 = 120.0f / 100.0f;
    const float e = 1.0f / 50.0f;
    putFloats(c, 22, {5, 6, 0, 1, u0, v0, u0, v0 - e, u0, v0 + e, u0, v0});
    putFloats(c, 34, {405, 6, 0, 1, u1, v0, u1, v0 - e, u1, v0 + e, 210, v0});
    putFloats(c, 46, {5, 206, 0, 1, u0, v1, u0, v1 - e, u0, v1 + e, u0, 120});
    // Each vertex now takes twelve words instead of seven, so the three fill words 22 to 57, and 3
    // * 12 = 36 is the count here.
    c[20] = 0x00010000 | 36;
    c[21] = 0xc0000000 | 36;
    c[68] = 0x00010000 | 12;
    c[69] = 0xc0000000 | 12;
    // The source's four descriptor words are repeated at 74 and 78. They are read from the map, so
    // this must run on the changes of identity(); on an empty map the missing words would be
    // created as zero.
    for (uint32_t k = 0; k < 4; ++k)
        c[74 + k] = c[78 + k] = c[70 + k];
    // The packet counts eight data words, 110 to 117, but only the last four are listed as
    // changes. Words 110 to 113 are thus expected to keep their built values.
    put(c, 98, upload(B(3), 8));
    // The row counts from the top of the box: 106 - 6 - 1 = 99.
    putFloats(c, 114, {99, 99, 99, 99});  // the last destination row
    c[221] = 0x90;
    c[222] = 0x80000030;
    c[223] = 0x30033200;
    c[224] = 0x30000000 | 12 << 20 | 12 << 14 | 0x100;
    c[226] = 0x0c << 8;
    c[227] = 40;
    c[228] = 0x30043300;
    put(c, 231, {1, 1, 1});
    c[236] = 14;
    c[241] = 0x1450a000 | 0x0a20;
    c[243] = B(5);
    c[285] = 0x84838281;
    c[289] = 4 << 20 | 5 << 13;
    c[291] = B(8);
    // Only the top byte is replaced, and the bits identity() set below it stay: 0x04409000 becomes
    // 0x10409000.
    c[295] = (c[295] & 0x00ffffff) | 0x10000000;
    videoConstants(c);
}

const PatchCase kPatchCases[] = {
    {"Identity", [](RMARG_BLT_EXC &, Surface &, Surface &) {}, 0x40000, [](Changes &) {}, 1},
    {"RotationThreeSamplesTheBoxTurned",
     [](RMARG_BLT_EXC &a, Surface &, Surface &) { setRotation(a, 3); }, 0x40000,
     [](Changes &c) {
         // The first vertex samples the box's opposite corner, (110, 70), and the texture point
         // runs backwards from there: 110 - 200 = -90 and 70 - 100 = -30.
         vertex(c, 0, 5, 6, 110.0f / 200.0f, 70.0f / 100.0f);
         vertex(c, 1, 405, 6, -90.0f / 200.0f, 70.0f / 100.0f);
         vertex(c, 2, 5, 206, 110.0f / 200.0f, -30.0f / 100.0f);
     },
     3},
    {"RotationThreeIsDrawnUnrotatedOnDeviceKind90000",
     [](RMARG_BLT_EXC &a, Surface &, Surface &) { setRotation(a, 3); }, 0x90000,
     [](Changes &c) { c[94] |= 1u << 30; }, 1},
    {"BottomAboveTopGivesTheRowsUpward",
     [](RMARG_BLT_EXC &a, Surface &, Surface &) { a.dstBox = {5, 106, 205, 6, 0, 1}; }, 0x40000,
     [](Changes &c) {
         // The triangle starts at row 106 and runs up by twice the height, to 106 - 200 = -94.
         // Word 277 still lists the lower row first, just as in the upright case.
         vertex(c, 0, 5, 106, 10.0f / 200.0f, 20.0f / 100.0f);
         vertex(c, 1, 405, 106, 210.0f / 200.0f, 20.0f / 100.0f);
         vertex(c, 2, 5, -94, 10.0f / 200.0f, 120.0f / 100.0f);
         c[277] = 6 | 105 << 16;
         c[271] = 0x2000;
     },
     1},
    {"EqualSizesSampleThePointSampler",
     [](RMARG_BLT_EXC &a, Surface &, Surface &) { a.dstBox = {5, 6, 105, 56, 0, 1}; }, 0x40000,
     [](Changes &c) {
         // Both boxes are 100 x 50, so the vertices reach only 5 + 200 = 205 and 6 + 100 = 106,
         // and the last column and row are 104 and 55.
         vertex(c, 0, 5, 6, 10.0f / 200.0f, 20.0f / 100.0f);
         vertex(c, 1, 205, 6, 210.0f / 200.0f, 20.0f / 100.0f);
         vertex(c, 2, 5, 106, 10.0f / 200.0f, 120.0f / 100.0f);
         c[275] = 5 | 104 << 16;
         c[277] = 6 | 55 << 16;
         c[94] = 0x00002480 | 0x10;
         c[95] = 0;
     },
     1},
    {"ColourKeyOnFormat80",
     [](RMARG_BLT_EXC &a, Surface &, Surface &) {
         a.bltFlags[0] |= RM_BLT0_COLOR_KEY;
         a.colorKey = 0x00123456;
     },
     0x40000,
     [](Changes &c) {
         // The header takes words 158 to 169 and its fourteen data words follow from 170. The key
         // 0x00123456 is split into the bytes 0x12, 0x34 and 0x56, each divided by 255.
         put(c, 158, upload(B(12), 14));
         put(c, 170, {f(0x12 / 255.0f), 0x807c0400, f(0x34 / 255.0f), 0x007c0500,
                      f(0x56 / 255.0f), 0x807c0600, f(1.0f), 0x007c0800, f(1.0f), 0x807c0900,
                      f(1.0f), 0x007c0a00, f(3.0f / 2048.0f), 0x007c0700});
         put(c, 194, {0xdaa00000, B(12), B(13)});
         c[295] |= 1 << 1 | 1 << 10;
         c[322] = 1 << 4;
         c[94] = 0x00002480 | 0x10;  // keyed copies sample points
         c[95] = 0;
     },
     1},
    {"ProcAmpOfAYuy2SourceIntoRgb",
     [](RMARG_BLT_EXC &a, Surface &S, Surface &) {
         // The resource's own format and the request's format differ on purpose: word 70 must
         // carry the request's 69, not the resource's 99. The one-format flag goes because source
         // and destination formats are no longer equal.
         S.r.format = 99;
         S.r.flags.bytes[1] |= RM_FLAG1_VIDEO_FORMAT;
         a.srcFormat = 69;
         a.bltFlags[0] &= static_cast<uint8_t>(~RM_BLT0_ONE_FORMAT);
         a.bltFlags[2] = RM_BLT2_PROCAMP;
         a.procAmp[0] = 16, a.procAmp[1] = 1.5f, a.procAmp[2] = 30, a.procAmp[3] = 0.5f;
     },
     0x40000,
     [](Changes &c) {
         c[70] = (0x00a00000 >> 8) | 69u << 24;
         videoConstants(c);
         std::vector<uint32_t> packet = upload(B(3), 48);
         // The 48 data words are the 16, 4, 12 and 16 floats put below, which fill words 110 to
         // 157 without a gap. Word 158 is where the colour key's packet starts, so a longer upload
         // would run into it.
         put(c, 98, packet);
         putFloats(c, 110, {1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
         putFloats(c, 126, {0.5f, 0.0625f, 0.5f, 1.0f});
         putFloats(c, 130, procAmpRows());
         putFloats(c, 142, {1, 1, 1, 1, 0, 1, 1.402f, -0.703749f, -0.34414f, 1, -0.71414f,
                            0.531215f, 1.772f, 1, 0, -0.889475f});
     },
     1},
    {"DeinterlacingTheFirstField",
     [](RMARG_BLT_EXC &a, Surface &, Surface &) {
         a.bltFlags[2] = RM_BLT2_DEINTERLACE;
         a.fieldSelect = RM_BLT_FIELD_FIRST;
     },
     0x40000, deinterlaced, 1},
};

class Blt3DPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(Blt3DPatch, TheTemplateIsPatchedForTheRequest)
{
    const PatchCase &c = GetParam();
    const std::vector<uint32_t> b = block();
    const std::vector<uint32_t> built = expectedTemplate(b.data());
    auto command = std::make_unique<_3DBLT_HWCMD_EXC>();
    // The command starts as the built template, so every word that no change names is also checked
    // for being left alone.
    std::copy(built.begin(), built.end(), command->dw);
    Surface S(80, 200, 100, 256, 128, 0x00a00000, 0);
    Surface D(80, 400, 300, 448, 320, 0x00b00000, 0x1000);
    RMARG_BLT_EXC request{};
    request.src = &S.r;
    request.dst = &D.r;
    request.count = 1;
    request.srcBox = {10, 20, 110, 70, 0, 1};
    request.dstBox = {5, 6, 205, 106, 0, 1};
    request.srcFormat = request.dstFormat = 80;
    request.bltFlags[0] = RM_BLT0_ONE_FORMAT | 1 << RM_BLT0_ROTATION_SHIFT;
    // The case's edit comes last, over a complete default request, and may change the surfaces too
    // since the request only points at them.
    c.request(request, S, D);

    ASSERT_EQ(_3DBlt_exc(0, &request, command.get(), b.data(), c.deviceKind), 0);

    // The expected template is made in layers: the built words, over them the plain blit's
    // changes, and over those the case's own.
    Changes changes = identity();
    c.expect(changes);
    std::vector<uint32_t> expected = built;
    for (const auto &[word, value] : changes)
        expected[word] = value;
    expectWords(words(*command), expected);
    // This reads the request after the call because the call may rewrite its rotation: on device
    // kind 0x90000 the case sets code 3 and finds code 1.
    EXPECT_EQ(rmBltRotation(&request), c.rotationAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, Blt3DPatch, ::testing::ValuesIn(kPatchCases),
                         [](const ::testing::TestParamInfo<PatchCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(Blt3DSrgbFormats, TheSrgbFormatsAreNamed)
{
    // Every format below the count is asked, so one wrongly reported as sRGB fails as surely as
    // one that is missed.
    for (uint32_t format = 0; format < HW_SURF_FORMAT_COUNT; ++format) {
        const bool srgb = format == 29 || format == 71 || format == 73 || format == 75 ||
                          format == 102 || format == 103;
        EXPECT_EQ(__rmiIsSrgbFormat_exc(format), srgb ? 1u : 0u) << "format " << format;
    }
}

// Another driver's blit description: an sRGB source read through its linear format, a
// destination written with sRGB conversion, no allocations behind either.
TEST(Blt3DExternal, TheDescribedBlitIsPatchedIntoTheCallersTemplate)
{
    const std::vector<uint32_t> b = block();
    const std::vector<uint32_t> built = expectedTemplate(b.data());
    // Only the first template is filled. The second gives the advanced cursor a real element to
    // point at.
    auto templates = std::make_unique<_3DBLT_HWCMD_EXC[]>(2);
    std::copy(built.begin(), built.end(), templates[0].dw);
    KE_3DBLT_DESC_EXC desc{};
    // Sizes, alignments and boxes equal those of the resource tests, so identity() serves here as
    // well and only the words that differ are set again below.
    desc.srcWidth = 200, desc.srcHeight = 100, desc.srcAlignedWidth = 256,
    desc.srcAlignedHeight = 128, desc.srcSliceMajor = 1;
    desc.dstWidth = 400, desc.dstHeight = 300, desc.dstAlignedWidth = 448,
    desc.dstAlignedHeight = 320, desc.dstTileArrangement = 4, desc.dstTileMode3 = 1;
    desc.srcFormat = 29;
    desc.dstFormat = 80;
    desc.srcBox = {10, 20, 110, 70, 0, 1};
    desc.dstBox = {5, 6, 205, 106, 0, 1};
    desc.flags = 1 << 1;  // rotation code 1
    _3DBLT_HWCMD_EXC *cursor = &templates[0];

    ASSERT_EQ(Ke3DBlt_exc(0, &desc, &cursor, b.data(), 1), 0);

    // Success moves the caller's pointer on by one whole template.
    EXPECT_EQ(cursor, &templates[1]);
    Changes c = identity();
    c[70] = 28u << 24;                  // no allocation; 29 is read as 28
    c[71] = 200 | 100 << 16 | 1u << 31;  // the source is sRGB
    // sRGB conversion on a destination of arrangement 4: no special mode.
    c[328] = 80 | 4 << 8 | 1 << 11 | (5 | 8) << 16;
    // With no allocation behind the destination, neither an address nor a slice offset is added.
    c[370] = 0;
    std::vector<uint32_t> expected = built;
    for (const auto &[word, value] : c)
        expected[word] = value;
    expectWords(words(templates[0]), expected);
}

TEST(Blt3DExternal, AMissingArgumentIsRefused)
{
    // Each call leaves out one argument and keeps the others valid, so a refusal can only come
    // from the missing one. A null pointer to the cursor and a cursor that is itself null are
    // separate cases.
    const std::vector<uint32_t> b = block();
    auto command = std::make_unique<_3DBLT_HWCMD_EXC>();
    _3DBLT_HWCMD_EXC *cursor = command.get();
    _3DBLT_HWCMD_EXC *none = nullptr;
    const KE_3DBLT_DESC_EXC desc{};
    constexpr int kInvalid = static_cast<int>(0x80000003);
    EXPECT_EQ(Ke3DBlt_exc(0, nullptr, &cursor, b.data(), 0), kInvalid) << "no description";
    EXPECT_EQ(Ke3DBlt_exc(0, &desc, nullptr, b.data(), 0), kInvalid) << "no template pointer";
    EXPECT_EQ(Ke3DBlt_exc(0, &desc, &none, b.data(), 0), kInvalid) << "no template";
    EXPECT_EQ(Ke3DBlt_exc(0, &desc, &cursor, nullptr, 0), kInvalid) << "no block";
    // A refused call must leave the cursor where it was, unlike a successful one, which advances
    // it.
    EXPECT_EQ(cursor, command.get());
}

}  // namespace
