// The compute-engine blit: its 192-word template built from the kernel's 28-byte block,
// the words patched for a request, the requests it refuses, and the blit emitted into a
// command buffer with its relocations, fences and waits.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/csblt_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_csblt_exc.h"
#include "support/command_words.h"
#include "rm_layout_fixture.h"
#include "rm_resource_fixture.h"

namespace {

using coretest::expectWords;
using coretest::LayoutRequest;
using coretest::LayoutResource;
using coretest::uploadRun;
using coretest::wordsFromRuns;

// Tests the compute-engine blit in three stages that share one word map. The template tests
// compare the built command with expectedCsTemplate. The layout tests set sizes, addresses and
// readiness by hand, then call the patching and decision functions directly, so the expected words
// can be worked out on paper. The emission tests create real resources over the emulated kernel,
// search the submitted stream for the template's first four words and read everything else
// relative to that position. wholeCopy supplies the request in the last two stages, and most
// refusal cases are small edits of it.
constexpr int kFailure = static_cast<int>(0x80000008);
// The first member is an index into the resource's flags.bytes and the second is the mask in that
// byte, so the two have to change together.
constexpr std::pair<unsigned, uint8_t> kSliceMajor{0, RM_FLAG0_SLICE_MAJOR};
constexpr std::pair<unsigned, uint8_t> k3DTiling{2, RM_FLAG2_3D_TILING};

using coretest::f;

// The template of block b as the table of its words gives it; every word not listed is 0.
std::vector<uint32_t> expectedCsTemplate(const uint32_t *b)
{
    // Keys are word positions and a run fills consecutive words from its key, so it must end
    // before the next key. An upload run has 12 words ahead of its data: the run at 2 carries 64
    // data words at 14 to 77, and the runs at 78 and 94 carry four each, at 90 to 93 and 106 to
    // 109. Gaps such as 112 to 119, 182 to 185 and 188 to 189 stay 0 here; the emission tests find
    // words 112, 182 and 188 filled once fences or waits are written there.
    const std::map<uint32_t, std::vector<uint32_t>> runs = {
        {0, {0x30000410, 0xffffffff}},
        {2, uploadRun(b[0], 0x40)},
        {78, uploadRun(b[1], 4)},
        {94, uploadRun(b[2], 4)},
        {110, {0xd0140000, 0xef000400}},
        {120, {0xdaa00000, b[0], b[2]}},
        {123, {0xdaa00000, 0, 0}},
        {131, {0xd0d02000, 0xd2701000}},
        {133, {0x30000014, 0, 0x30000000, 0}},
        {137, {0x30001c04, 0x00100000}},
        {139, {0x30002428, 0}},
        {141, {0x3000242c, 0}},
        {144, {0x30001c8c, 0}},
        {146, {0x30001c6c, 0}},
        {148, {0x30002800, 0x04200001, 0x3000280c, 3, 0x30002810, 0x0000000c, 0x30002814,
               0x0000fffc}},
        {156, {0x30003400, 0x00010001, 0x30003408, 0x00000b00}},
        {160, {0x3000340c, 0, 0x30003410, 0}},
        {164, {0x30003490, 0, 0x30003414, 0}},
        {168, {0x30003494, b[1], 0x30003498, b[2], 0x3000341c, b[0]}},
        {174, {0x3000346c, 0x0000000f, 0x3000348c, 1}},
        {178, {0xe0000006, 0, 0, 0}},
        {186, {0xd0d02000, 0xd2701000}},
        {190, {0x30000014, 1}},
    };
    // The last run starts at 190 and has two words, which brings the table exactly to the 192-word
    // end.
    return wordsFromRuns(CSBLT_TEMPLATE_DWORDS, runs);
}

// Takes all the command's words, so a comparison also catches a write to a position nobody
// expected.
std::vector<uint32_t> words(const _CSBLT_HWCMD_EXC &command)
{
    return std::vector<uint32_t>(command.dw, command.dw + CSBLT_TEMPLATE_DWORDS);
}

std::vector<uint32_t> emulatorBlock()
{
    // Rebuilt from the emulator's own word macro, so the expected block follows the emulator if
    // its contents change.
    std::vector<uint32_t> block(CSBLT_BLOCK_DWORDS);
    for (uint32_t k = 0; k < CSBLT_BLOCK_DWORDS; ++k)
        block[k] = KQG_EMU_CSBLT_BLOCK_WORD(k);
    return block;
}

// The right, bottom and back edges are exclusive: a volume of 8 slices gives front 0 and back 8,
// and a back of 9 already lies outside it.
DUZ2_BOX wholeBox(const RM_SUBRESOURCEINFO_EXC &s)
{
    return {0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height), 0,
            static_cast<int32_t>(s.sliceCount)};
}

RMARG_BLT_EXC wholeCopy(RM_RESOURCE_EXC *S, RM_RESOURCE_EXC *D)
{
    // Value initialization leaves the subresource indices, flags and color key at zero, so the
    // request copies subresource 0 to subresource 0. Both boxes come from level 0 even when a test
    // later raises count to cover more levels.
    RMARG_BLT_EXC r{};
    r.src = S;
    r.dst = D;
    r.count = 1;
    r.srcBox = wholeBox(S->subresources[0]);
    r.dstBox = wholeBox(D->subresources[0]);
    return r;
}

// ---------------------------------------------------------------------------------------
// The template

TEST(CsBltTemplate, IsClearedAndBuiltFromTheBlock)
{
    // The values differ from each other so that a swapped block word shows up. Only the first
    // three appear in the template; the fourth is first seen at emission, in word 167.
    const uint32_t block[CSBLT_BLOCK_DWORDS] = {0x1000, 0x2000, 0x3000, 0x4444, 5, 6, 7};
    auto command = std::make_unique<_CSBLT_HWCMD_EXC>();
    // Filled with a nonzero pattern first: a word the builder forgot to clear would read
    // 0xabababab instead of 0.
    std::memset(command.get(), 0xab, sizeof(*command));
    EXPECT_EQ(InitCsBltCmd_exc(0x12, command.get(), block), 0);
    expectWords(words(*command), expectedCsTemplate(block));
}

class CsBltSetUpTest : public coretest::EngineTest {};

TEST_F(CsBltSetUpTest, FetchesTheKernelsBlockAndBuildsTheTemplate)
{
    // Taken before the call, so escapes issued while the fixture was starting up are not counted
    // below.
    const size_t from = kqg_emu_escape_count();
    ASSERT_EQ(rmInitCsBlt_exc(server()), 0);
    const std::vector<kqg_emu_escape> escapes = kqgtest::escapesOf(20, from);
    ASSERT_EQ(escapes.size(), 1u);
    uint32_t payload[8];
    // The payload starts 24 bytes into the escape command. The output size of 28 checked below is
    // the seven dwords of the block.
    std::memcpy(payload, escapes[0].command + 24, sizeof(payload));
    EXPECT_EQ(payload[0], 40u) << "sub-code";
    EXPECT_EQ(payload[3], 0u) << "no input";
    EXPECT_EQ(payload[6], 28u) << "output size";
    // The stored block is checked apart from the template because the emission reads it again:
    // word 167 takes the fourth block word, which the template does not hold.
    const std::vector<uint32_t> block = emulatorBlock();
    EXPECT_EQ(std::vector<uint32_t>(server()->csBltBlock, server()->csBltBlock + CSBLT_BLOCK_DWORDS),
              block);
    expectWords(words(server()->csBltTemplate), expectedCsTemplate(block.data()));
}

TEST_F(CsBltSetUpTest, AFailedEscapeIsTheStatusAndLeavesTheTemplateZeroAndUnusable)
{
    // Makes the block's escape fail with a status unlike kFailure, which shows that the kernel's
    // status is passed through and not replaced.
    kqg_emu_fail_escape(20, 0x80000001, 1);
    EXPECT_EQ(rmInitCsBlt_exc(server()), static_cast<int>(0x80000001));
    expectWords(words(server()->csBltTemplate), std::vector<uint32_t>(CSBLT_TEMPLATE_DWORDS, 0));
    // rmiCanUseCsBlt_exc refuses every request while this is 0, as the TemplateNotBuilt case
    // shows, so a failed set-up turns the compute blit off and the zeroed template is not picked.
    EXPECT_EQ(server()->csBltReady, 0u);
}

// ---------------------------------------------------------------------------------------
// Patching and the decision, on resources laid out without a kernel

class CsBltLayoutTest : public coretest::LayoutTest {
protected:
    void SetUp() override
    {
        coretest::LayoutTest::SetUp();
        // No kernel means no rmInitCsBlt_exc here, so the option and the ready mark are set by
        // hand. The decision refuses when either is 0, and without these two lines the refusal
        // cases would pass for the wrong reason.
        server_->options.KQGDW_Enable3DTiling = 1;
        server_->csBltReady = 1;
    }
    // A slice-major volume and a 3D-tiled one of the same size, laid out.
    void layOutPair(LayoutResource &source, LayoutResource &destination)
    {
        // The wrapper is needed because a fatal assertion inside layOut only leaves layOut;
        // without it the addresses below would be set on a resource that was never laid out.
        ASSERT_NO_FATAL_FAILURE(layOut(source));
        ASSERT_NO_FATAL_FAILURE(layOut(destination));
        source->allocations[0].kernelWord = kSourceAddress;
        destination->allocations[0].kernelWord = kDestinationAddress;
    }
    // The tile size depends on the element size, so the patch tests ask for it per resource
    // instead of assuming 64 x 64.
    uint32_t tileWidth(uint32_t bits) { return hwmCalcTileWidth_exc(server_.get(), bits, 0); }
    uint32_t tileHeight(uint32_t bits) { return hwmCalcTileHeight_exc(server_.get(), bits, 0); }

    // The low byte is zero because the source descriptor holds the address shifted right by 8:
    // 0x12345600 becomes 0x123456 with nothing lost.
    static constexpr uint32_t kSourceAddress = 0x12345600;
    static constexpr uint32_t kDestinationAddress = 0x0abcd000;
};

LayoutRequest volume(uint32_t width, uint32_t height, uint32_t depth, bool tiled3D,
                     Hw_Surf_Format format = HW_FORMAT_A8R8G8B8, uint32_t bits = 0)
{
    // Both sides carry the slice-major flag; the 3D-tiling flag added below is the one difference
    // between a source and a destination of the same size.
    LayoutRequest r{.format = format, .dimension = RM_DIMENSION_VOLUME, .width = width,
                    .height = height, .depth = depth, .bits = bits, .flags = {kSliceMajor}};
    if (tiled3D)
        r.flags.push_back(k3DTiling);
    return r;
}

// Works one copy through completely: every word of the patched command is compared, so a patch
// that touches a word not listed below fails as well.
TEST_F(CsBltLayoutTest, ASliceMajorVolumeOf64By64By8IntoThe3DTilingLayout)
{
    LayoutResource S(volume(64, 64, 8, false));
    LayoutResource D(volume(64, 64, 8, true));
    ASSERT_NO_FATAL_FAILURE(layOutPair(S, D));
    ASSERT_EQ(D.sub(0).alignedWidth, 64u);
    ASSERT_EQ(D.sub(0).alignedHeight, 64u);
    // These checks pin down the layout the literals below rely on. If the layout rules change, the
    // test stops here and not in a long list of differing words.
    ASSERT_EQ(D.sub(0).blockSize, 64u * 64 * 8 * 4);
    ASSERT_EQ(S.sub(0).slices[0].offset, 0u);
    ASSERT_EQ(D.sub(0).slices[0].offset, 0u);
    const RMARG_BLT_EXC request = wholeCopy(S.get(), D.get());
    EXPECT_EQ(rmiCanUseCsBlt_exc(server_.get(), &request), 1u);

    const uint32_t block[CSBLT_BLOCK_DWORDS] = {0x1000, 0x2000, 0x3000, 0x4444, 0, 0, 0};
    _CSBLT_HWCMD_EXC command{};
    InitCsBltCmd_exc(0, &command, block);
    // Expected words start as the plain template and only the patched positions are overwritten,
    // which leaves the remaining words to prove that patching keeps them.
    std::vector<uint32_t> expected = expectedCsTemplate(block);
    ASSERT_EQ(_CsBlt_exc(&request, &command, 0, 64, 64, 16384), 0);
    // Source descriptor: address >> 8 with format 0x2a; aligned 64 x 64; depth 8.
    expected[90] = 0x2a123456;
    // Height and width share the word, 64 in each half.
    expected[91] = 0x00400040;
    expected[92] = (3u << 15) | 8;
    expected[93] = (1u << 4) | (8u << 19);
    expected[138] = 0x0010002a;
    // Destination: a block of 64 x 64 x 8 x 4 bytes in dwords, and its address.
    expected[140] = 0x8000;
    // Unlike the source address, this one is stored unshifted.
    expected[142] = 0x0abcd000;
    expected[145] = 0x8000;
    // These fill words 14 to 33, the start of the first upload's data, as float bit patterns.
    // Entries 0 and 1 are the aligned width and height. Entries 8 to 11 are the base-2 logarithms
    // of width, height, tile width and tile height, each 6 for 64. Entry 13 is 0 for this size,
    // and entry 14 is 1 because the volume has more than two slices.
    const float constants[] = {64, 64, 8, 2, 14, 8, 0, 0, 6, 6, 6, 6, 0, 0, 1, 0, 1, 1, 1, 0};
    for (uint32_t k = 0; k < 20; ++k)
        expected[14 + k] = f(constants[k]);
    expected[161] = 8u << 1;
    // A thread group covers 16 x 16 elements, so the next three words dispatch 64 / 16 = 4 by 64 /
    // 16 = 4 groups, with 8 for the 8 slices.
    expected[163] = (16u << 21) | (16u << 10) | 8;
    expected[179] = 4;
    expected[180] = 4;
    expected[181] = 8;
    expectWords(words(command), expected);
}

// Words a patch writes that depend on the element size and the layout side's size.
struct CsBltPatchCase {
    const char *name;
    LayoutRequest source;
    LayoutRequest destination;
    uint32_t format;
    // Groups across, groups down and slices, as words 179 to 181 hold them.
    std::vector<uint32_t> groupCounts;
    uint32_t waves;      // word 161 bits 1-7
    uint32_t groupSize;  // word 163
    // 1 in the 8 x 4 case, the one whose thread group is 8 x 4 instead of 16 x 16.
    uint32_t small;      // constant 27
    std::vector<float> sizeConstants;  // 22-25: cl(w), cl(h), fl(tw), fl(th)
};

// The optional fifth argument of volume is a surface format number, not an element size; formats
// 12 and 3 give the 64-bit and 128-bit cases. Group counts follow from the sizes: 64 x 32 x 4 with
// 16 x 16 groups gives 4, 2 and 4, while 8 x 4 x 3 with 8 x 4 groups gives 1, 1 and 3. The last
// two logarithms show the tile shrinking as elements grow: 64 x 64, 64 x 32, then 32 x 32.
const CsBltPatchCase kCsBltPatchCases[] = {
    {"Bits32EightByFour", volume(8, 4, 3, false), volume(8, 4, 3, true), 0x2a, {1, 1, 3}, 1,
     (8u << 21) | (4u << 10) | 8, 1, {3, 2, 6, 6}},
    {"Bits64", volume(64, 32, 4, false, 12), volume(64, 32, 4, true, 12), 0x11, {4, 2, 4}, 8,
     (16u << 21) | (16u << 10) | 8, 0, {6, 5, 6, 5}},
    {"Bits128", volume(32, 32, 2, false, 3), volume(32, 32, 2, true, 3), 0x03, {2, 2, 2}, 8,
     (16u << 21) | (16u << 10) | 8, 0, {5, 5, 5, 5}},
};

class CsBltPatchTest : public CsBltLayoutTest, public ::testing::WithParamInterface<CsBltPatchCase> {};

TEST_P(CsBltPatchTest, FormatGroupsAndLayoutConstants)
{
    const CsBltPatchCase &c = GetParam();
    LayoutResource S(c.source);
    LayoutResource D(c.destination);
    ASSERT_NO_FATAL_FAILURE(layOutPair(S, D));
    const RMARG_BLT_EXC request = wholeCopy(S.get(), D.get());
    // The command starts as zeros and not as a template, so word 138 holds the format alone; over
    // a real template the bit 0x00100000 is there too.
    _CSBLT_HWCMD_EXC command{};
    const uint32_t bits = S->bitsPerElement;
    ASSERT_EQ(_CsBlt_exc(&request, &command, 0, tileWidth(bits), tileHeight(bits), 16384), 0);
    EXPECT_EQ(command.dw[90] >> 24, c.format);
    EXPECT_EQ(command.dw[138], c.format);
    EXPECT_EQ(std::vector<uint32_t>(command.dw + 179, command.dw + 182), c.groupCounts);
    EXPECT_EQ(command.dw[161], c.waves << 1);
    EXPECT_EQ(command.dw[163], c.groupSize);
    EXPECT_EQ(command.dw[14 + 13], f(float(c.small)));
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(command.dw[22 + k], f(c.sizeConstants[k])) << "constant " << 22 + k;
    const RM_SUBRESOURCEINFO_EXC &l = D.sub(0);
    EXPECT_EQ(command.dw[14], f(float(l.alignedWidth)));
    EXPECT_EQ(command.dw[15], f(float(l.alignedHeight)));
    // The three cases stand on both sides of the limit: depths 3 and 4 give 1, depth 2 gives 0.
    EXPECT_EQ(command.dw[28], f(l.sliceCount > 2 ? 1.0f : 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CsBltPatchTest, ::testing::ValuesIn(kCsBltPatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CsBltLayoutTest, AnElementSizeWithoutFormatWritesNothing)
{
    // Neither size has a format for the copy. The resources are not even laid out, since the
    // refusal is expected before any word is written; the 0x5a fill makes a single early write
    // visible.
    for (uint32_t bits : {16u, 96u}) {
        SCOPED_TRACE(bits);
        LayoutResource S(volume(16, 16, 4, false, HW_FORMAT_A8R8G8B8, bits));
        LayoutResource D(volume(16, 16, 4, true, HW_FORMAT_A8R8G8B8, bits));
        const RMARG_BLT_EXC request = wholeCopy(S.get(), D.get());
        _CSBLT_HWCMD_EXC command;
        std::memset(&command, 0x5a, sizeof(command));
        EXPECT_EQ(_CsBlt_exc(&request, &command, 0, 64, 64, 16384), kFailure);
        EXPECT_EQ(words(command), std::vector<uint32_t>(CSBLT_TEMPLATE_DWORDS, 0x5a5a5a5a));
    }
}

// One change to an accepted request (a slice-major 32 x 32 x 4 volume into a 3D-tiled
// one) and whether the compute blit still takes it.
struct DecisionCase {
    const char *name;
    // Applied after both volumes are laid out, so a change alters what the decision reads without
    // moving the layout.
    std::function<void(DUZ2Server_exc *, RMARG_BLT_EXC &)> change;
    uint32_t accepted;
};

void setBits(RM_RESOURCE_EXC *r, uint32_t bits)
{
    // Changes only the recorded element size; pitches and block sizes keep their 32-bit values,
    // which is enough for the decision but not for a copy.
    r->bitsPerElement = bits;
}

const DecisionCase kDecisionCases[] = {
    {"WholeVolumes", [](DUZ2Server_exc *, RMARG_BLT_EXC &) {}, 1},
    {"TemplateNotBuilt", [](DUZ2Server_exc *s, RMARG_BLT_EXC &) { s->csBltReady = 0; }, 0},
    {"ThreeDTilingOptionClear",
     [](DUZ2Server_exc *s, RMARG_BLT_EXC &) { s->options.KQGDW_Enable3DTiling = 0; }, 0},
    {"DestinationNot3DTiled",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dst->flags.bytes[2] &= ~RM_FLAG2_3D_TILING; }, 0},
    {"Source3DTiledToo",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.src->flags.bytes[2] |= RM_FLAG2_3D_TILING; }, 0},
    {"RefusalWordSet", [](DUZ2Server_exc *s, RMARG_BLT_EXC &) { s->clearState = 1; }, 0},
    {"DestinationOfOneSlice",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) {
         // Source, destination and both boxes shrink together, so sizes still agree and the boxes
         // still cover everything; what remains to refuse is the single slice. The two cases with
         // differing sizes adjust their box for the same reason.
         r.src->subresources[0].sliceCount = r.dst->subresources[0].sliceCount = 1;
         r.srcBox.back = r.dstBox.back = 1;
     },
     0},
    {"SourceBlockCompressed",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.src->flags.bytes[0] |= RM_FLAG0_BLOCK_COMPRESSED; },
     0},
    {"DestinationBlockCompressed",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dst->flags.bytes[0] |= RM_FLAG0_BLOCK_COMPRESSED; },
     0},
    {"WidthsDiffer",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dst->subresources[0].width = 16, r.dstBox.right = 16; },
     0},
    {"SliceCountsDiffer",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.src->subresources[0].sliceCount = 3, r.srcBox.back = 3; },
     0},
    {"ElementSizesDiffer", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { setBits(r.src, 64); }, 0},
    {"Bits16", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { setBits(r.src, 16), setBits(r.dst, 16); }, 0},
    {"Bits64", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { setBits(r.src, 64), setBits(r.dst, 64); }, 1},
    {"Bits96", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { setBits(r.src, 96), setBits(r.dst, 96); }, 0},
    {"Bits128",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { setBits(r.src, 128), setBits(r.dst, 128); }, 1},
    {"SourceBoxNarrower", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.srcBox.left = 1; }, 0},
    {"SourceBoxShorter", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.srcBox.bottom = 31; }, 0},
    {"DestinationBoxMissesASlice", [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dstBox.front = 1; },
     0},
    {"SubresourceOutsideTheResource",
     [](DUZ2Server_exc *, RMARG_BLT_EXC &r) { r.dstSubresource = 1; }, 0},
};

class CsBltDecisionTest : public CsBltLayoutTest,
                          public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(CsBltDecisionTest, AcceptsOnlyWholeVolumesIntoThe3DTilingLayout)
{
    LayoutResource S(volume(32, 32, 4, false));
    LayoutResource D(volume(32, 32, 4, true));
    ASSERT_NO_FATAL_FAILURE(layOutPair(S, D));
    RMARG_BLT_EXC request = wholeCopy(S.get(), D.get());
    // Every case starts from a request that WholeVolumes shows to be accepted, so a refusal comes
    // from this one change.
    GetParam().change(server_.get(), request);
    EXPECT_EQ(rmiCanUseCsBlt_exc(server_.get(), &request), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Requests, CsBltDecisionTest, ::testing::ValuesIn(kDecisionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CsBltLayoutTest, APreparedSliceMajorSourceOrAKeptOneIsUsedAsItIs)
{
    LayoutResource S(volume(32, 32, 4, false));
    LayoutResource D(volume(32, 32, 4, true));
    ASSERT_NO_FATAL_FAILURE(layOutPair(S, D));
    RMARG_BLT_EXC request = wholeCopy(S.get(), D.get());
    // An arbitrary mark in a field the volumes do not need. The byte comparison below then shows
    // that the whole request was carried over, not just the resources and boxes.
    request.colorKey = 0x1234;
    RMARG_BLT_EXC prepared{};
    EXPECT_EQ(rmiPrepareCsBlt_exc(server_.get(), &prepared, &request), 0);
    EXPECT_EQ(std::memcmp(&prepared, &request, sizeof(request)), 0);

    // With the flag gone the source would call for a slice-major shadow; the keep flag set next
    // prevents that, and the null shadow checked below confirms that none was made.
    S->flags.bytes[0] &= ~RM_FLAG0_SLICE_MAJOR;
    request.bltFlags[1] = RM_BLT1_KEEP_RESOURCES;
    prepared = {};
    EXPECT_EQ(rmiPrepareCsBlt_exc(server_.get(), &prepared, &request), 0);
    EXPECT_EQ(prepared.src, S.get());
    EXPECT_EQ(S->shadow, nullptr);
    EXPECT_EQ(rmiEndupCsBlt_exc(server_.get(), &prepared, &request), 0);
}

// ---------------------------------------------------------------------------------------
// The emission, over the emulated kernel

using coretest::ResourceRecord;
using coretest::ResourceRequest;
using namespace coretest::resource_flags;

// No flags are given, so slice-major is what a volume gets by default. The texture flag in the
// next request is what leads to 3D tiling, and the third request opts out of slice-major; create
// and the shadow test check the results.
const ResourceRequest kSliceMajorVolume{.dimension = RM_DIMENSION_VOLUME, .width = 64,
                                        .height = 64, .depth = 8};
const ResourceRequest kTiledVolume{.dimension = RM_DIMENSION_VOLUME, .width = 64, .height = 64,
                                   .depth = 8, .flags = {kTexture}};
const ResourceRequest kLinearVolume{.dimension = RM_DIMENSION_VOLUME, .width = 64, .height = 64,
                                    .depth = 8, .flags = {kNoSliceMajor}};

class CsBltEmitTest : public coretest::ResourceTest {
protected:
    void SetUp() override
    {
        coretest::ResourceTest::SetUp();
        // Must follow the base set-up, which provides the server, and must succeed before any
        // blit, because the emission copies the template and block stored here.
        ASSERT_EQ(rmInitCsBlt_exc(server()), 0);
    }
    void TearDown() override
    {
        // Members of the fixture outlive TearDown, so the resources are released by hand while the
        // server they were created on still exists.
        src_.reset();
        dst_.reset();
        coretest::ResourceTest::TearDown();
    }
    // Creates both volumes; the source slice-major or linear, the destination 3D-tiled.
    void create(const ResourceRequest &source)
    {
        src_ = record(source);
        dst_ = record(kTiledVolume);
        ASSERT_EQ(src_->create(), 0);
        ASSERT_EQ(dst_->create(), 0);
        // Guards the premise of the tests: if creation chose other layouts, the blits below would
        // exercise something else.
        ASSERT_TRUE(rmFlag(dst_->get(), 2, RM_FLAG2_3D_TILING));
        ASSERT_FALSE(rmFlag(src_->get(), 2, RM_FLAG2_3D_TILING));
    }
    // Blits without a cursor; the submitted commands and where the template starts.
    coretest::Commands blit(RMARG_BLT_EXC &request, long &start)
    {
        // With a null cursor the blit makes its own submission, which lastSubmission then returns.
        // The checks here do not stop the test, since a fatal assertion cannot be used in a
        // function that returns a value; callers therefore check start again before indexing with
        // it.
        EXPECT_EQ(rmiCsBlt_exc(server(), &request, nullptr), 0);
        coretest::Commands c = lastSubmission();
        const uint32_t *b = server()->csBltBlock;
        start = c.find({0x30000410, 0xffffffff, 0x3001044c, b[0]});
        EXPECT_GE(start, 0);
        return c;
    }
    void expectPatch(const coretest::Commands &c, long at, MM_DRIVERID_EXC id,
                     const MM_ALLOCATION_EXC &allocation, uint32_t offset)
    {
        // Looks up the relocation recorded for this word of the stream. The null check has to be
        // fatal because the entry is read right after it.
        const kqg_emu_patch_entry *p = c.patchAt(static_cast<uint32_t>(at));
        ASSERT_NE(p, nullptr) << "word " << at;
        EXPECT_EQ(p->slot, static_cast<uint32_t>(SlotBase[id]));
        EXPECT_EQ(c.handleOf(*p), kernelHandle(allocation));
        EXPECT_EQ(p->offset, offset);
    }

    std::unique_ptr<ResourceRecord> src_;
    std::unique_ptr<ResourceRecord> dst_;
};

TEST_F(CsBltEmitTest, ACopyIntoThe3DTilingLayoutDispatchesThePatchedTemplate)
{
    ASSERT_NO_FATAL_FAILURE(create(kSliceMajorVolume));
    RM_RESOURCE_EXC *S = src_->get();
    RM_RESOURCE_EXC *D = dst_->get();
    RMARG_BLT_EXC request = wholeCopy(S, D);
    ASSERT_EQ(rmiCanUseCsBlt_exc(server(), &request), 1u);
    RMARG_BLT_EXC prepared{};
    ASSERT_EQ(rmiPrepareCsBlt_exc(server(), &prepared, &request), 0);
    EXPECT_EQ(prepared.src, S);

    long t = -1;
    const coretest::Commands c = blit(prepared, t);
    ASSERT_GE(t, 0);
    const std::vector<uint32_t> &w = c.words;
    const uint32_t *b = server()->csBltBlock;
    // Word 159 is 0x00000b00 in the template; a slice-major source adds bit 16. Word 161 likewise
    // holds more than the wave count: 0x00400110 is 8 << 1 = 0x10 plus 0x00400100. The kept linear
    // source further down shows both words without these bits.
    EXPECT_EQ(w[t + 159], 0x00010b00u) << "the tiling variant";
    EXPECT_EQ(w[t + 161], 0x00400110u);
    EXPECT_EQ(w[t + 163], (16u << 21) | (16u << 10) | 8);
    EXPECT_EQ(w[t + 167], b[3]) << "register 0x3414";
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + t + 179, w.begin() + t + 182),
              (std::vector<uint32_t>{4, 4, 8}));
    EXPECT_EQ(w[t + 90] >> 24, 0x2au);
    EXPECT_EQ(w[t + 138], 0x0010002au);
    EXPECT_EQ(w[t + 14 + 14], f(1.0f));
    EXPECT_EQ(w[t + 140], D->subresources[0].blockSize >> 2);
    EXPECT_NE(w[t + 112], 0u) << "the uploads' fence-wait pair";
    EXPECT_NE(w[t + 182], 0u) << "the compute-blit fence";
    EXPECT_EQ(w[t + 188], 0u) << "no wait without active queries";
    EXPECT_EQ(server()->fences.csBltFence.type, uint32_t{R_CSP_SP_ZL1_SLICE_WBU_MXU});
    EXPECT_NE(server()->fences.csBltFence.value, 0u);

    // Words 124 and 125 bound the source allocation, from offset 0 to its size plus 255. The other
    // two relocations point at the first slice of each side, so they follow the slice offset and
    // not the start of the allocation.
    expectPatch(c, t + 124, 66, S->allocations[0], 0);
    expectPatch(c, t + 125, 67, S->allocations[0],
                static_cast<uint32_t>(S->allocations[0].size) + 255);
    expectPatch(c, t + 90, 64, S->allocations[0], S->subresources[0].slices[0].offset);
    expectPatch(c, t + 142, 65, D->allocations[0], D->subresources[0].slices[0].offset);
}

TEST_F(CsBltEmitTest, TheNextBlitWaitsForThePreviousOneAndActiveQueriesWaitForItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(create(kSliceMajorVolume));
    RMARG_BLT_EXC request = wholeCopy(src_->get(), dst_->get());
    long t = -1;
    blit(request, t);
    const uint64_t first = server()->fences.csBltFence.value;
    // One active query is enough to ask for a wait at the end. It is cleared straight after the
    // blit, ahead of the fatal check, so an early return cannot leave it set for the tear-down.
    server()->queryPool.activeQueries[3] = 1;
    const coretest::Commands c = blit(request, t);
    server()->queryPool.activeQueries[3] = 0;
    ASSERT_GE(t, 0);
    EXPECT_GT(server()->fences.csBltFence.value, first);
    EXPECT_NE(c.words[t + 188], 0u) << "the wait for its own fence";
}

TEST_F(CsBltEmitTest, AKeptLinearSourceLeavesTheTilingRegisterZero)
{
    ASSERT_NO_FATAL_FAILURE(create(kLinearVolume));
    RMARG_BLT_EXC request = wholeCopy(src_->get(), dst_->get());
    // Without the keep flag this source would be replaced by a slice-major shadow, and the linear
    // path checked below would not be reached.
    request.bltFlags[1] = RM_BLT1_KEEP_RESOURCES;
    RMARG_BLT_EXC prepared{};
    ASSERT_EQ(rmiPrepareCsBlt_exc(server(), &prepared, &request), 0);
    ASSERT_EQ(prepared.src, src_->get());
    long t = -1;
    const coretest::Commands c = blit(prepared, t);
    ASSERT_GE(t, 0);
    EXPECT_EQ(c.words[t + 159], 0x00000b00u);
    EXPECT_EQ(c.words[t + 161], 8u << 1) << "only the wave count";
    EXPECT_EQ(c.words[t + 167], 0u);
}

TEST_F(CsBltEmitTest, ALinearSourceGoesThroughItsSliceMajorShadowMadeOnce)
{
    ASSERT_NO_FATAL_FAILURE(create(kLinearVolume));
    RM_RESOURCE_EXC *S = src_->get();
    RMARG_BLT_EXC request = wholeCopy(S, dst_->get());
    RMARG_BLT_EXC prepared{};
    const int status = rmiPrepareCsBlt_exc(server(), &prepared, &request);
    // Checked before the status so that the pointer can be followed safely in the lines after it.
    ASSERT_NE(S->shadow, nullptr);
    RM_RESOURCE_EXC *shadow = S->shadow;
    EXPECT_TRUE(rmFlag(shadow, 0, RM_FLAG0_SLICE_MAJOR));
    // The kind is a field of several bits within the flag byte, so it is masked and shifted down
    // before being compared with 3.
    EXPECT_EQ((shadow->flags.bytes[2] & RM_FLAG2_SHADOW_KIND) >> RM_FLAG2_SHADOW_KIND_SHIFT, 3);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(prepared.src, shadow);
    EXPECT_EQ(rmiPrepareCsBlt_exc(server(), &prepared, &request), 0);
    EXPECT_EQ(S->shadow, shadow) << "reused";
    EXPECT_EQ(prepared.src, shadow);
}

TEST_F(CsBltEmitTest, AnElementSizeWithoutFormatIsRefusedBeforeAnythingIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(create(kSliceMajorVolume));
    RMARG_BLT_EXC request = wholeCopy(src_->get(), dst_->get());
    // Only the source's recorded size changes, and it is put back after the call so that the
    // resource is destroyed with the size it was created with. The fence value taken next proves
    // that a refused blit does not use up a fence.
    src_->get()->bitsPerElement = 96;
    const uint64_t fence = server()->fences.csBltFence.value;
    EXPECT_EQ(rmiCsBlt_exc(server(), &request, nullptr), kFailure);
    src_->get()->bitsPerElement = 32;
    EXPECT_TRUE(lastSubmission().words.empty());
    EXPECT_EQ(server()->fences.csBltFence.value, fence);
}

// The 3D-tiled blit: the compute engine's copies of every subresource of a request,
// at the caller's cursor, or none when one subresource is beyond it.
TEST_F(CsBltEmitTest, TheThreeDTiledBlitCopiesEachMipLevelAtTheCursor)
{
    ResourceRequest source = kSliceMajorVolume;
    ResourceRequest destination = kTiledVolume;
    source.mips = destination.mips = 2;
    src_ = record(source);
    dst_ = record(destination);
    ASSERT_EQ(src_->create(), 0);
    ASSERT_EQ(dst_->create(), 0);
    RMARG_BLT_EXC request = wholeCopy(src_->get(), dst_->get());
    // Levels 0 and 1 are copied by one request. The boxes still describe level 0, so the blit has
    // to work out the second level's extent itself: 64 x 64 x 8 halves to 32 x 32 x 4, which gives
    // 32 / 16 = 2 by 2 groups and 4 slices.
    request.count = 2;
    const coretest::Commands c =
        emitted([&](uint32_t **cursor) { EXPECT_EQ(rm3DTilingBlt_exc(server(), &request, cursor), 0); },
                2048);
    const uint32_t *b = server()->csBltBlock;
    const long first = c.find({0x30000410, 0xffffffff, 0x3001044c, b[0]});
    ASSERT_GE(first, 0);
    // Starts one word past the first match; otherwise the search would return the same template
    // again.
    const long second = c.find({0x30000410, 0xffffffff, 0x3001044c, b[0]}, first + 1);
    ASSERT_GT(second, first);
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + first + 179, c.words.begin() + first + 182),
              (std::vector<uint32_t>{4, 4, 8}));
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + second + 179,
                                    c.words.begin() + second + 182),
              (std::vector<uint32_t>{2, 2, 4}))
        << "the second mip level: 32 x 32 x 4";
}

TEST_F(CsBltEmitTest, AThreeDTiledBlitTheComputeEngineCannotTakeCopiesNothing)
{
    ASSERT_NO_FATAL_FAILURE(create(kSliceMajorVolume));
    RMARG_BLT_EXC request = wholeCopy(src_->get(), dst_->get());
    RMARG_BLT_EXC narrower = request;
    // Both boxes shrink alike, so they still match each other and the refusal is about not
    // covering the whole volume.
    narrower.dstBox.right = 63;
    narrower.srcBox.right = 63;
    RMARG_BLT_EXC reversed = wholeCopy(dst_->get(), src_->get());
    RMARG_BLT_EXC outside = request;
    // One slice past the depth of 8. This is an invalid box rather than an unsupported copy, hence
    // the different status in the table; a request with no subresources is simply done and returns
    // 0.
    outside.dstBox.back = 9;
    RMARG_BLT_EXC none = request;
    none.count = 0;
    struct Case {
        const char *what;
        RMARG_BLT_EXC *request;
        int status;
    } cases[] = {
        {"a box short of the whole volume", &narrower, kFailure},
        {"a destination that is not 3D-tiled", &reversed, kFailure},
        {"a box beyond the volume", &outside, static_cast<int>(0x80000003)},
        {"no subresource", &none, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(rm3DTilingBlt_exc(server(), k.request, nullptr), k.status) << k.what;
    // Checked once after all four calls: none of them may leave a partial command behind, whatever
    // status it returned.
    EXPECT_TRUE(lastSubmission().words.empty());
}

}  // namespace
