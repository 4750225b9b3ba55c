// The H.264 encoder: its constant tables against the standard's values and rules worked
// out here, and pictures encoded over the emulated kernel, read back from what reached
// the engines (the recorded submissions and the memory of the allocations they name).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "decode_fixture.h"
#include "platform/esc_icd_linux.h"
#include "support/mount_namespace.h"
#include "support/video_stream.h"

namespace decodetest::h264_trans_encode_test {
namespace {

using kqgtest::RecordedSubmission;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

// Handed to the emulated kernel as the status of a refused request, so the failure tests can make
// a chosen request fail without using up any memory.
constexpr uint32_t kKernelOutOfMemory = 0xC0000017;

// Through the file's buffer at once: character by character, unoptimised, a dump of
// megabytes takes seconds.
std::string readAll(const std::string &path)
{
    // A file that can't be opened gives an empty string and no error, since inserting its buffer
    // yields no characters. A missing log therefore shows up as a mismatch in the caller's
    // comparison.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// ---------------------------------------------------------------------------------------
// The tables

// The class of a 4x4 position: 0 where row and column are even, 1 where both are odd,
// 2 elsewhere.
uint32_t positionClass(uint32_t position)
{
    // Positions run from 0 to 15. Position 10 is row 2, column 2 and gives class 0; position 5 is
    // row 1, column 1 and gives 1; position 6 is row 1, column 2 and gives 2. Swapping row and
    // column leaves the class unchanged, so the helper serves row-major and column-major tables
    // alike.
    const uint32_t row = position / 4, column = position % 4;
    if (row % 2 == 0 && column % 2 == 0)
        return 0;
    return row % 2 && column % 2 ? 1 : 2;
}

// The scale table must match exactly, but the forward factors are integers, so their product can
// only come close. For QP % 6 = 0 at position 0, 131072 / 10 is 13107.2; a factor of 13107 gives
// 131070, off by 2 where 65.5 is allowed. Rounding a factor costs at most half its scale, 14.5 for
// the largest scale of 29, while the smallest tolerance is about 42.
TEST(TransEncodeTables, LevelScaleIsTheStandardsAndTheForwardFactorsItsInverse)
{
    // The standard's normative v table.
    const uint32_t v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                              {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    // Forward factor x LevelScale = 2^17 x the squared norm ratio of the position class.
    const double weight[3] = {1.0, 0.64, 0.8};
    for (uint32_t m = 0; m < 6; ++m)
        for (uint32_t i = 0; i < 16; ++i) {
            SCOPED_TRACE(testing::Message() << "QP % 6 = " << m << ", position " << i);
            const uint32_t c = positionClass(i);
            EXPECT_EQ(EncodeLevelScale[m][i], v[m][c]);
            const double product = double(EncodeForwardFactors[m][i]) * EncodeLevelScale[m][i];
            const double expected = 131072.0 * weight[c];
            EXPECT_LE(std::fabs(product - expected), expected * 0.0005);
        }
}

// The rounded powers of two are worked out afresh for each QP: QP 26 gives 2^(14/6), about 5.04,
// hence 5, and QP 30 gives 2^3 = 8. Later tests rely on both values, in the descriptor of the
// reconstructed picture and in the entropy coder's factor.
TEST(TransEncodeTables, LambdaDoublesEverySixQpFromTwelveAndTheOrderIsColumnMajor)
{
    for (uint32_t qp = 0; qp <= 51; ++qp) {
        const double expected = qp < 12 ? 1.0 : std::round(std::pow(2.0, (qp - 12.0) / 6.0));
        EXPECT_EQ(EncodeLambda[qp], expected) << "QP " << qp;
    }
    // Index 1 maps to 4 and index 4 to 1; index 6, row 1 and column 2, maps to 2 x 4 + 1 = 9.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(EncodeColumnOrder[i], (i % 4) * 4 + i / 4) << i;
}

TEST(TransEncodeTables, APlanarPictureLandsInTiledNV12)
{
    // 256 x 256: two tiles per row (even), so odd tile rows swap their tiles in pairs.
    const int w = 256, h = 256;
    std::vector<uint8_t> src(w * h * 3 / 2);
    // The i / 251 term matters: 7 x 256 is a multiple of 256, so without it bytes one luma row
    // apart would be equal and a row landing in the wrong place would go unnoticed.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // Twice the 98304 bytes of the NV12 picture, or twelve tiles of 16384 bytes where the picture
    // itself needs six, so the swapped tiles stay inside the buffer.
    std::vector<uint8_t> dst(w * (h + h / 2) * 2, 0);
    NV12L2NV12T(w, h, src.data(), dst.data());
    // These three read the planar source: luma first, then U from byte 65536 and V from byte
    // 81920, both with rows of 128 bytes.
    const auto luma = [&](int x, int y) { return src[y * w + x]; };
    const auto u = [&](int x, int y) { return src[w * h + y * w / 2 + x]; };
    const auto v = [&](int x, int y) { return src[w * h * 5 / 4 + y * w / 2 + x]; };
    // Each address is built from a tile number and an offset in the tile. Luma (0, 128) lies in
    // tile row 1, so its tile would be 2, and the pair swap makes it 3. Chroma starts at row 256,
    // tile row 2, hence tile 4. The cases also show U and V alternating in runs of eight columns:
    // U 0 to 7, V 0 to 7, then U 8 at column 16.
    const struct {
        const char *name;
        uint32_t address;
        uint8_t value;
    } cases[] = {
        {"luma (0, 0)", 0, luma(0, 0)},
        {"luma (1, 0): x bit 0 is address bit 0", 1, luma(1, 0)},
        {"luma (0, 1): y bit 0 is address bit 1", 2, luma(0, 1)},
        {"luma (127, 127): the tile's last byte", 16383, luma(127, 127)},
        {"luma (128, 0): the second tile", 16384, luma(128, 0)},
        {"luma (0, 128): tile row 1 swapped to tile 3", 3 * 16384, luma(0, 128)},
        {"U (0, 0) in row 256 (tile row 2, not swapped)", 4 * 16384, u(0, 0)},
        {"V (0, 0) eight columns on: x bit 3 is address bit 6", 4 * 16384 + 64, v(0, 0)},
        {"U (8, 0) at column 16: x bit 4 is address bit 8", 4 * 16384 + 256, u(8, 0)},
        {"U (0, 1) in row 257", 4 * 16384 + 2, u(0, 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dst[c.address], c.value) << c.name;
}

// ---------------------------------------------------------------------------------------
// Pictures

// Public: the tables of cases change the fixture's picture.
class TransEncodeTest : public DecodeDeviceTest {
public:
    // An encoder of w x h macroblocks, a render target of `pictures` of that size and a
    // tiled NV12 source of ten pictures of that size.
    void make(uint32_t w, uint32_t h, uint32_t pictures = 4)
    {
        encoder_ = decoder(KQ_Encode_H264, w * 16, h * 16);
        target_ = target(w * 16, h * 16, pictures);
        source_ = target(w * 16, h * 16, 10);
        // On failure this leaves make but not the test that called it, so the surfaces and picture
        // parameters below keep their previous contents.
        ASSERT_TRUE(encoder_ && target_ && source_);
        // Tests with a table of cases call make once per case. Clearing the surfaces and the
        // parameters here keeps one case's references, lists and flags out of the next.
        for (auto &surface : surfaces_)
            surface = {nullptr, 0};
        p_ = {};
        p_.bWidthInMbsMinus1 = static_cast<uint8_t>(w - 1);
        p_.bHeightInMbsMinus1 = static_cast<uint8_t>(h - 1);
        p_.bNumSlices = 1;
        // The two QPs differ so that swapped luma and chroma values are noticed: 26 / 6 is 4 and
        // 30 / 6 is 5.
        p_.bQP = 26;
        p_.bChromaQP = 30;
    }

    // Encodes p_ from picture `encoder_->encodeSourceIndex` of the source: its status;
    // the submissions in *sent.
    long encode(std::vector<RecordedSubmission> *sent = nullptr, D3D9DRV_RESOURCE *source = nullptr,
                std::vector<uint8_t> *mbData = nullptr)
    {
        // The render target and the surface table are set again for each picture, so a test may
        // replace target_ or edit surfaces_ between two calls and have the change take effect.
        EXPECT_EQ(setTarget(encoder_, target_, 0), 0);
        _SETSURFACES set{encoder_, surfaces_};
        EXPECT_EQ(device()->SetCodecSurfaces(&set), 0);
        DXVADDI_DECODEBUFFERDESC picture{};
        picture.hBuffer = source ? source : source_;
        picture.CompressedBufferType = D3DDDIFMT_RESIDUALDIFFERENCEDATA;
        picture.DataSize = 64 * 32 * 3 / 2;
        std::vector<DXVADDI_DECODEBUFFERDESC> buffers = {
            hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p_, sizeof p_), picture};
        if (mbData)
            buffers.push_back(hostBuffer(D3DDDIFMT_MACROBLOCKDATA, mbData->data(),
                                         static_cast<uint32_t>(mbData->size())));
        // Counted just before the execution, so that *sent holds the submissions of this picture
        // and nothing sent while the target and the surfaces were being set.
        const size_t before = kqg_emu_submission_count();
        const long status = execute(encoder_, buffers);
        // Filled whatever the status, which lets the failure tests check that a refused picture
        // submitted nothing.
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // The address of a picture (its packed record's word, copied).
    static uint32_t address(D3D9DRV_RESOURCE *resource, uint32_t index)
    {
        // The copy is needed because the googletest comparisons take their arguments by reference,
        // and a reference can't bind to a field of a packed record.
        const uint32_t word = rmSubresourceAllocation(&resource->resource, index)->kernelWord;
        return word;
    }

    // Another tiled NV12 surface of 64 x 32.
    D3D9DRV_RESOURCE *pictures(uint32_t count) { return target(64, 32, count); }

    // Views of memory the encoder writes while encoding, indexed in dwords. A pointer taken from
    // vle or quantisation shows the latest picture's values, so read it after the encode it is
    // meant to check.
    const uint32_t *vle() const { return reinterpret_cast<const uint32_t *>(kernelMemory(encoder_->encVleCommands)); }
    const uint32_t *quantisation() const
    {
        return reinterpret_cast<const uint32_t *>(kernelMemory(encoder_->encConstants[2]));
    }
    uint32_t entry(D3D9DRV_RESOURCE *resource, uint32_t index)
    {
        return encoder_->FindSurfaceEntryIndex(&resource->resource, index);
    }

    // The entropy-coder submissions and, for each, the first macroblock its record names
    // (the relocation of dword 1: encMbData at F x 160).
    std::vector<uint32_t> sliceStarts(const std::vector<RecordedSubmission> &sent)
    {
        // The result follows submission order, with one value for each matching write. In a
        // picture two macroblocks wide, a slice starting at row 3 begins at macroblock 6, so its
        // patch has offset 960, and 960 / 160 gives 6 back.
        std::vector<uint32_t> starts;
        const uint32_t records = devtest::kernelHandle(encoder_->encVleCommands);
        for (const RecordedSubmission &s : sent) {
            const auto commands = kqgtest::decodeVideoStream(s);
            // Submissions without a start of the entropy coder, such as the shader pass, name no
            // slice.
            if (!kqgtest::findCommand(commands, VideoCommandKind::VcpStart))
                continue;
            for (const VideoCommand &c : kqgtest::commandsOf(commands, VideoCommandKind::MemoryWrite)) {
                // Patch 1 is the address being written and patch 3 the data. Matching the handle
                // and offset 0 picks the write that begins the slice record; the other memory
                // writes of the stream are passed over.
                const kqgtest::StreamPatch *at = c.patchAt(1), *mb = c.patchAt(3);
                if (at && at->handle == records && at->offset == 0 && mb)
                    starts.push_back(mb->offset / 160);
            }
        }
        return starts;
    }

    // Subtracting this from the number of submissions leaves the shader passes, which is how the
    // picture type test counts them.
    static size_t vcpSubmissions(const std::vector<RecordedSubmission> &sent)
    {
        size_t n = 0;
        for (const RecordedSubmission &s : sent)
            n += kqgtest::findCommand(kqgtest::decodeVideoStream(s), VideoCommandKind::VcpStart) ? 1 : 0;
        return n;
    }

    DUZ2DecodeDevice9_exc *encoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
    D3D9DRV_RESOURCE *source_ = nullptr;
    // The tests put the resource for position k of list 0 at entry 16 + k and that of list 1 at 32
    // + k. The list value itself, bRefList0[k] or bRefList1[k], then picks the picture within that
    // resource.
    _DXVA_PicParams_Surface surfaces_[DUZ2_REF_SURFACES_ENCODE] = {};
    // Passed by address on each encode, so fields a test sets stay in force for later pictures
    // until make clears them.
    EncodePicParams_H264 p_{};
};

TEST_F(TransEncodeTest, SlicesCoverThePictureRowsAndNoMore)
{
    // Rows per slice are rounded up: 8 rows in 3 slices gives 3, leaving 2 for the last, and 45
    // rows in 30 slices gives 2. At two rows each, 23 slices reach row 44, the last row, so the
    // remaining 7 must not be submitted.
    const struct {
        const char *name;
        uint32_t h, slices;
        std::vector<uint32_t> firstRows;
    } cases[] = {
        {"3 slices of 8 rows: 0-2, 3-5, 6-7", 8, 3, {0, 3, 6}},
        {"30 slices of 45 rows: two rows each, the last seven would start past the picture", 45, 30,
         {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44}},
        {"no slices: nothing on the entropy coder", 8, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t w = 2;
        make(w, c.h);
        p_.bNumSlices = static_cast<uint8_t>(c.slices);
        std::vector<RecordedSubmission> sent;
        ASSERT_EQ(encode(&sent), 0);
        std::vector<uint32_t> starts;
        for (uint32_t first : sliceStarts(sent))
            starts.push_back(first / w);
        EXPECT_EQ(starts, c.firstRows);
        // Without a slice there is no slice record to examine, so the checks below don't apply.
        if (c.firstRows.empty())
            continue;
        // After the picture, the record holds the last slice. With 8 rows of 2 macroblocks in 3
        // slices, dword 9 carries the end, 16, in its low bits; dword 21 carries the first
        // macroblock, 12, from bit 16 and the slice number, 2, from bit 8.
        const uint32_t *r = vle();
        EXPECT_EQ(r[9], w * c.h | 0x90000u) << "the last slice ends with the picture";
        EXPECT_EQ(r[21] >> 16, c.firstRows.back() * w);
        EXPECT_EQ(r[21] >> 8 & 0xFF, c.firstRows.size() - 1);
    }
}

TEST_F(TransEncodeTest, PictureTypeTwoRunsNoShaderPassAndRoundsWith682)
{
    for (const uint8_t type : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "picture type " << int(type));
        make(4, 2);
        p_.bPictureType = type;
        std::vector<RecordedSubmission> sent;
        ASSERT_EQ(encode(&sent), 0);
        EXPECT_EQ(sent.size() - vcpSubmissions(sent), type == 2 ? 0u : 1u) << "the shader pass";
        // About two thirds and one third of 1024. The value is shifted by QP / 6 + 4, so with 342
        // the luma words hold 342 << 8 = 87552 and the chroma words 342 << 9 = 175104. There is
        // one such word in every four, for sixteen positions.
        const uint32_t rounding = type == 2 ? 682 : 342;
        const uint32_t *q = quantisation();
        for (uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(q[65 + 4 * i], rounding << (26 / 6 + 4)) << i;
            EXPECT_EQ(q[129 + 4 * i], rounding << (30 / 6 + 4)) << i;
        }
        EXPECT_EQ(q[3], 26u / 6);
        EXPECT_EQ(q[11], 30u / 6);
        // The type sits from bit 4 and is renumbered: 0 becomes 2, 1 becomes 3 and 2 becomes 1.
        EXPECT_EQ(vle()[14], type == 2 ? 0x73000010u : 0x73000000u | (type + 2u) << 4);
    }
}

TEST_F(TransEncodeTest, TheShaderPassReadsTheEncodersProgramConstantsAndDescriptors)
{
    for (const uint8_t mode : {uint8_t{0}, ENCODE_MODE_TWO_STEP}) {
        SCOPED_TRACE(mode ? "two-step shader" : "inter shader");
        make(20, 3);  // 20 macroblocks wide: groups of 8 rows
        p_.bMode = mode;
        std::vector<RecordedSubmission> sent;
        ASSERT_EQ(encode(&sent), 0);
        ASSERT_FALSE(sent.empty());
        // For picture type 0 the shader pass is submitted ahead of the entropy coder, so it is the
        // first submission.
        const auto commands = kqgtest::decodeVideoStream(sent.front());
        // Pairs each address register with the allocation it must name. The constant buffers take
        // consecutive registers from 0x341C, four bytes apart.
        std::vector<std::pair<uint32_t, const MM_ALLOCATION_EXC *>> addresses = {
            {0x3414, &encoder_->encMicrocode},
            {0x3498, &encoder_->encSurfDescriptors},
            {0x3494, &encoder_->encRefDescriptors}};
        for (uint32_t l = 0; l < DUZ2_ENCODE_CONSTANTS; ++l)
            addresses.push_back({0x341C + 4 * l, &encoder_->encConstants[l]});
        for (const auto &[reg, alloc] : addresses) {
            SCOPED_TRACE(testing::Message() << std::hex << reg);
            // Both shaders live in one microcode allocation, the inter shader at 0x10000 and the
            // two-step shader at 0x20000. The other allocations are named from their start.
            const uint32_t offset = reg == 0x3414 ? (mode ? 0x20000 : 0x10000) : 0;
            const VideoCommand *burst = kqgtest::findBurst(commands, reg);
            ASSERT_NE(burst, nullptr);
            ASSERT_NE(burst->patchAt(1), nullptr);
            EXPECT_EQ(burst->patchAt(1)->handle, devtest::kernelHandle(*alloc));
            EXPECT_EQ(burst->patchAt(1)->offset, offset);
        }
        const VideoCommand *fence = kqgtest::findCommand(commands, VideoCommandKind::FenceWrite);
        ASSERT_NE(fence, nullptr);
        EXPECT_EQ(fence->value, encoder_->shaderFenceCount);

        // The picture header: G = 8, ((8 + 3 - 1) / 8) x 20 - 1 + 16 groups.
        const uint32_t *header = reinterpret_cast<const uint32_t *>(kernelMemory(encoder_->encConstants[0]));
        // Dwords 4 to 9: 8 rows to a group and 35 groups (1 x 20 - 1 + 16), followed by the width
        // of 20, the height of 3 and their product, 60 macroblocks.
        EXPECT_EQ(std::vector<uint32_t>(header + 4, header + 10),
                  (std::vector<uint32_t>{8, 64, 35, 20, 3, 60}));
        // Descriptor 10 names the reconstructed picture and carries lambda(26) = 5.
        const uint8_t *d = kernelMemory(encoder_->encSurfDescriptors) + 160;
        // Descriptors are 16 bytes long, so number 10 starts at byte 160. Its last 16-bit word
        // holds lambda from bit 5: 8 | 5 << 5 is 168.
        uint16_t word14 = 0;
        memcpy(&word14, d + 14, 2);
        EXPECT_EQ(word14, 8 | 5 << 5);
        EXPECT_EQ(d[0], 0x15);
        const uint8_t *r = kernelMemory(encoder_->encRefDescriptors);
        for (uint32_t m = 0; m < 4; ++m) {  // the render target's four pictures
            uint32_t words[4];
            memcpy(words, r + 16 * m, sizeof words);
            // The address is stored in units of 256 bytes in the low 24 bits.
            EXPECT_EQ(words[0], 0x78000000u | (address(target_, m) >> 8 & 0xFFFFFF)) << m;
            // 320 is the width in pixels, 20 x 16. The height of 72 covers the 48 luma rows and
            // the 24 chroma rows of the NV12 picture.
            EXPECT_EQ(words[1], 320u | 72u << 16) << m;
        }
        uint32_t fifth = 1;
        memcpy(&fifth, r + 64, 4);
        EXPECT_EQ(fifth, 0u) << "no fifth picture";
    }
}

TEST_F(TransEncodeTest, QuantiserFactorOfTheEntropyCoder)
{
    // The two-step table's entry for QP 30 (QP - 12 = 18) is 122.
    const struct {
        // Word 26 is 6 x lambda, shifted by 16, or by 18 with the flag. The two-step mode takes
        // its own table value in place of lambda and scales it by a factor that depends on the
        // width: 0.75 x 6 x 122 is 549 at 80 macroblocks, and 1.2 x 6 x 122 is 878.4, cut to 878,
        // at one. The expected values are computed in float so that they are truncated from the
        // same kind of arithmetic.
        const char *name;
        uint32_t w;
        uint8_t qp, flags43, mode;
        uint32_t expected;
    } cases[] = {
        {"QP below 12: 6 << 16", 1, 8, 0, 0, 6u << 16},
        {"QP below 12 with shift 18", 1, 8, ENCODE_FLAGS43_SHIFT18, 0, 6u << 18},
        {"QP 30: 6 x lambda 8", 1, 30, 0, 0, 48u << 16},
        {"two-step, 80 macroblocks wide: trunc(0.75 x 6 x 122)", 80, 30, 0, ENCODE_MODE_TWO_STEP,
         static_cast<uint32_t>(0.75f * 6.0f * 122.0f) << 16},
        {"two-step, narrow: trunc(80 x 3 / 200 x 6 x 122)", 1, 30, 0, ENCODE_MODE_TWO_STEP,
         static_cast<uint32_t>(80.0f * 3.0f / 200.0f * 6.0f * 122.0f) << 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(c.w, 1);
        p_.bQP = c.qp;
        p_.bFlags43 = c.flags43;
        p_.bMode = c.mode;
        ASSERT_EQ(encode(), 0);
        EXPECT_EQ(vle()[26], c.expected);
    }
}

TEST_F(TransEncodeTest, ReferenceEntriesValuesAndAddresses)
{
    make(4, 2);
    surfaces_[16] = {target_, 0};  // list 0 in the render target
    // The reconstruction goes to picture 3, away from pictures 0 and 1, which this test encodes
    // from and refers to.
    p_.bReconIndex = 3;
    ASSERT_EQ(encode(), 0);  // picture 0 takes surface entry 0
    // An earlier picture encoded from picture 1 gives its value back as a reference.
    p_.bSourceIndex = 1;
    // The value is kept with the surface entry of the picture being encoded, here picture 1. The
    // third encode reads it back through list 0, so this encode has to come before it.
    p_.dwValue60 = 0x1234;
    ASSERT_EQ(encode(), 0);
    p_.bSourceIndex = 0;
    std::vector<RecordedSubmission> sent;
    p_.dwValue60 = 0x5678;
    p_.bNumRefList0 = 1;
    p_.bRefList0[0] = 1;
    p_.bNumRefList1 = 1;
    p_.bRefList1[0] = 2;  // its surface is not set: not found
    ASSERT_EQ(encode(&sent), 0);
    const uint32_t listed = entry(target_, 1);
    // Entry 0 is also what a reference that isn't found becomes, so the list 0 check proves
    // something only if picture 1 has another entry.
    ASSERT_NE(listed, 0u);
    const uint32_t *q = quantisation();
    EXPECT_EQ(q[5], entry(target_, 0));
    EXPECT_EQ(q[192], listed) << "list 0";
    EXPECT_EQ(q[193], 0u) << "list 1, not found, in its own word";
    const uint32_t *r = vle();
    EXPECT_EQ(r[7], 0xACu | entry(target_, 0) << 8);
    // Words from 32 hold the values of list 0 and words from 48 those of list 1. The list 1
    // reference fell back to entry 0, which is the picture being encoded, so it shows the value
    // just set, 0x5678.
    EXPECT_EQ(r[32], 0x1234u);
    EXPECT_EQ(r[48], 0x5678u) << "entry 0: the picture itself";
    // References are gathered into a table of distinct pictures, and the lists refer to it by
    // position. List 0 contributes picture 1 as number 0, and list 1's fallback contributes
    // picture 0 as number 1.
    EXPECT_EQ(r[64], address(target_, 1)) << "distinct 0";
    EXPECT_EQ(r[65], address(target_, 0)) << "distinct 1";
    // Unused places hold a fixed pattern, not an address: 0 for places 2 to 4, 1 for 5 to 9, 2 for
    // 10 to 14 and 3 for 15.
    for (uint32_t a = 2; a < 16; ++a)
        EXPECT_EQ(r[64 + a], a / 5) << a;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(r);
    // The positions are single bytes: list 0 starts at byte 320, right after the sixteen address
    // words from word 64, and list 1 sixteen bytes later.
    EXPECT_EQ(bytes[320], 0) << "list 0 at position 0";
    EXPECT_EQ(bytes[336], 1) << "list 1 at position 1";
    EXPECT_EQ(r[30], 0u);
    EXPECT_EQ(r[31], 0u);
}

// The VA-API library names an intra picture's reference 255 in a list of one: no picture,
// encoded as entry 0 (127 too, the other index that names none).
TEST_F(TransEncodeTest, AReferenceThatNamesNoPictureIsEntryZero)
{
    for (const uint8_t none : {255, 127}) {
        SCOPED_TRACE(none);
        make(4, 2);
        // The surface is set on purpose, so entry 0 below must come from the index and not from a
        // missing surface.
        surfaces_[16] = {target_, 0};
        p_.bNumRefList0 = 1;
        p_.bRefList0[0] = none;
        std::vector<RecordedSubmission> sent;
        ASSERT_EQ(encode(&sent), 0);
        EXPECT_FALSE(sent.empty());
        EXPECT_EQ(quantisation()[192], 0u);
    }
}

// The application may destroy a surface whose picture holds a surface-table entry: the entry
// keeps its place but names no picture, so an intra picture's reference (entry 0) reads
// nothing of the freed surface, and a surface made after it takes an entry of its own.
TEST_F(TransEncodeTest, ADestroyedSurfacesEntryNamesNoPictureAndKeepsItsPlace)
{
    make(4, 2, 1);
    p_.bNumRefList0 = 1;
    p_.bRefList0[0] = 255;
    ASSERT_EQ(encode(), 0);
    // The rest of the test depends on this: the surface destroyed next is the one that holds entry
    // 0.
    ASSERT_EQ(entry(target_, 0), 0u);
    destroy(target_);

    target_ = pictures(1);
    ASSERT_TRUE(target_);
    std::vector<RecordedSubmission> sent;
    ASSERT_EQ(encode(&sent), 0);
    EXPECT_FALSE(sent.empty());
    // The reference 255 still resolves to entry 0 and the picture is still encoded, but the
    // address written for it is zero, not that of the destroyed surface.
    EXPECT_EQ(vle()[64], 0u) << "entry 0 names no picture";
    // The new surface doesn't take over the vacated place, so entry numbers already handed out
    // keep their meaning.
    EXPECT_EQ(entry(target_, 0), 1u);
}

TEST_F(TransEncodeTest, AFrontEndsOutputBufferTakesTheCodedDataAndNothingIsReadBack)
{
    make(4, 2);
    D3D9DRV_RESOURCE *output = target(64, 32, 1);
    ASSERT_TRUE(output);
    p_.pCodedBuffer = output;
    // A marker: if the encoder read coded data back into its host block, these bytes would change.
    // The check on encodeWork[0] below relies on it.
    memset(encoder_->encodeWork, 0xEE, 16);
    std::vector<RecordedSubmission> sent;
    ASSERT_EQ(encode(&sent), 0);
    // Coded data starts 4096 bytes into the front end's buffer.
    EXPECT_EQ(vle()[5], output->resource.allocations[0].kernelWord + 4096);
    const uint64_t ring = encoder_->encOutput[0].hAllocation;  // a packed record
    EXPECT_EQ(ring, 0u) << "no output ring";
    EXPECT_EQ(encoder_->encodeWorkSize, 0u);
    EXPECT_EQ(encoder_->encodeWork[0], 0xEE);
    // The checks inside the loop run only if the matching write is found, so this flag makes the
    // test fail when there is no such write at all.
    bool patched = false;
    const uint32_t records = devtest::kernelHandle(encoder_->encVleCommands);
    // The stream must also carry the relocation behind dword 5 of the record, the one checked
    // above. It is the write at byte 16 of the record, with the output buffer as the patched data.
    for (const RecordedSubmission &s : sent)
        for (const VideoCommand &c : kqgtest::commandsOf(kqgtest::decodeVideoStream(s), VideoCommandKind::MemoryWrite))
            if (c.patchAt(1) && c.patchAt(1)->handle == records && c.patchAt(1)->offset == 16 && c.patchAt(3)) {
                EXPECT_EQ(c.patchAt(3)->handle, devtest::kernelHandle(output->resource.allocations[0]));
                EXPECT_EQ(c.patchAt(3)->offset, 4096u);
                patched = true;
            }
    EXPECT_TRUE(patched);
}

TEST_F(TransEncodeTest, TheOwnOutputRingIsReadBackWithinTheHostBlock)
{
    make(4, 2);
    // This first picture creates the ring, whose memory the cases below fill in by hand. They
    // share one encoder and run in order: the second case expects the size 5 left by the first.
    ASSERT_EQ(encode(), 0);
    const struct {
        const char *name;
        uint32_t readIndex, count, expectedSize;
    } cases[] = {
        {"five bytes of entry 3", 3, 5, 5},
        {"entry 9: nothing read, the size kept", 9, 7, 5},
        {"a count beyond the host block", 3, 0xFFFFFFFF, DUZ2_ENCODE_WORK_BYTES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The engine's part: the byte count, then the coded bytes 32 bytes on.
        uint8_t *ring = kernelMemory(encoder_->encOutput[std::min(c.readIndex, 8u)]);
        // The count comes first and the data at byte 32. For read index 9 the bytes go to entry 8,
        // the last of the nine, because entry 9 doesn't exist.
        memcpy(ring, &c.count, 4);
        memcpy(ring + 32, "coded", 5);
        encoder_->encodeReadIndex = c.readIndex;
        ASSERT_EQ(encode(), 0);
        // The largest 32-bit count must be cut to the size of the host block, or the copy would
        // run past its end.
        EXPECT_EQ(encoder_->encodeWorkSize, c.expectedSize);
        EXPECT_EQ(memcmp(encoder_->encodeWork, "coded", 5), 0);
    }
}

TEST_F(TransEncodeTest, WhatThePictureNamesMustExistOrNothingIsSubmitted)
{
    // Each case goes one step past a limit: picture 4 of a target of four, picture 10 of a source
    // of ten, 17 references where 16 fit. Picture 9 does exist in the source and fails on the
    // nine-entry output ring alone.
    const struct {
        const char *name;
        void (*change)(TransEncodeTest &);
    } cases[] = {
        {"a source picture beyond the render target", [](TransEncodeTest &t) { t.p_.bSourceIndex = 4; }},
        {"a reconstruction picture beyond its resource", [](TransEncodeTest &t) { t.p_.bReconIndex = 4; }},
        {"a picture beyond the encoded resource", [](TransEncodeTest &t) { t.encoder_->encodeSourceIndex = 10; }},
        {"picture 9 with the own output ring of 9", [](TransEncodeTest &t) { t.encoder_->encodeSourceIndex = 9; }},
        {"a list entry beyond its resource",
         [](TransEncodeTest &t) {
             t.surfaces_[16] = {t.target_, 0};
             t.p_.bNumRefList0 = 1;
             t.p_.bRefList0[0] = 4;
         }},
        {"17 entries in a list", [](TransEncodeTest &t) { t.p_.bNumRefList1 = 17; }},
        {"17 distinct references",
         [](TransEncodeTest &t) {
             // Neither list exceeds its own limit of 16 here: list 0 names pictures 0 to 15 and
             // list 1 names picture 16. Together they make 17 different pictures, one too many for
             // the shared table.
             D3D9DRV_RESOURCE *many = t.pictures(17);
             for (uint32_t k = 0; k < 16; ++k) {
                 t.surfaces_[16 + k] = {many, 0};
                 t.p_.bRefList0[k] = static_cast<uint8_t>(k);
             }
             t.surfaces_[32] = {many, 0};
             t.p_.bRefList1[0] = 16;
             t.p_.bNumRefList0 = 16;
             t.p_.bNumRefList1 = 1;
         }},
        {"a picture wider than the device", [](TransEncodeTest &t) { ++t.p_.bWidthInMbsMinus1; }},
        {"a picture taller than the device", [](TransEncodeTest &t) { ++t.p_.bHeightInMbsMinus1; }},
        {"QP 52", [](TransEncodeTest &t) { t.p_.bQP = 52; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(4, 2);
        // Applied after make, which would otherwise overwrite the changed parameters.
        c.change(*this);
        std::vector<RecordedSubmission> sent;
        EXPECT_EQ(encode(&sent), kInvalid);
        EXPECT_TRUE(sent.empty());
        encoder_->encodeSourceIndex = 0;
    }
}

TEST_F(TransEncodeTest, AFailedPreparationOrReconstructionEndsThePicture)
{
    make(4, 2, 1);
    // Refuses one request, the next of kind 6, and lets later ones through. Here that is the first
    // allocation of the encoder's preparation.
    kqg_emu_fail_escape(6, kKernelOutOfMemory, 1);
    std::vector<RecordedSubmission> sent;
    EXPECT_LT(encode(&sent), 0) << "the first allocation refused";
    EXPECT_TRUE(sent.empty());

    // A source of another size goes through a reconstruction the encoder makes.
    D3D9DRV_RESOURCE *small = target(32, 16, 1);
    ASSERT_TRUE(small);
    // Prepared ahead, so that the refusal below falls on the reconstruction's allocation and not
    // on the encoder's own buffers.
    ASSERT_EQ(encoder_->PrepareTransEncode(), 0u);
    kqg_emu_fail_escape(6, kKernelOutOfMemory, 1);
    EXPECT_LT(encode(&sent, small), 0);
    EXPECT_TRUE(sent.empty());
    // A failed creation must leave the pointer null: the next picture then tries again, as the
    // following line checks.
    EXPECT_EQ(encoder_->encodeResource, nullptr);
    EXPECT_EQ(encode(&sent, small), 0) << "made the next time";
    EXPECT_NE(encoder_->encodeResource, nullptr);
    EXPECT_EQ(vcpSubmissions(sent), 1u);
}

TEST_F(TransEncodeTest, TheReconstructionPicturesRecordIsPutBackOnEveryExit)
{
    const struct {
        const char *name;
        bool refuse;
        long status;
    } cases[] = {
        {"an encoded picture", false, 0},
        {"a refused submission", true, static_cast<long>(0xC000000D)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(4, 2);
        p_.bPictureType = 2;  // the entropy coder's submission comes first
        p_.bReconIndex = 1;
        // Done before the snapshot, so the encoder's allocations are out of the way and the
        // picture's record is compared across the encode alone.
        ASSERT_EQ(encoder_->PrepareTransEncode(), 0u);
        MM_ALLOCATION_EXC before;
        memcpy(&before, rmSubresourceAllocation(&target_->resource, 1), sizeof before);
        if (c.refuse)
            kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
        const long status = encode();
        EXPECT_EQ(status != 0, c.refuse);
        // The whole record is compared byte by byte, because a reconstruction picture left with
        // altered contents would mislead later pictures that use it.
        EXPECT_EQ(memcmp(&before, rmSubresourceAllocation(&target_->resource, 1), sizeof before), 0);
    }
}

// A source staged in place is the reconstruction of its own picture only: the application
// may destroy it before the next picture, and a later source of another size is staged
// into the encoder's own reconstruction, not copied into that surface.
TEST_F(TransEncodeTest, ASourceStagedInPlaceIsTheReconstructionOfItsOwnPictureOnly)
{
    make(4, 2, 1);
    ASSERT_EQ(encoder_->PrepareTransEncode(), 0u);
    D3D9DRV_RESOURCE *first = pictures(1);
    ASSERT_TRUE(first);
    // The source has the size of the encoder's pictures, 64 x 32, so it is staged in place and no
    // reconstruction of the encoder's own is made.
    ASSERT_EQ(encode(nullptr, first), 0);
    destroy(first);

    D3D9DRV_RESOURCE *second = pictures(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(encode(nullptr, second), 0) << "the destroyed source is not read";
    // Still null after two pictures: sources of the matching size don't cause a reconstruction to
    // be created. The 32 x 16 source below does.
    EXPECT_EQ(encoder_->encodeResource, nullptr);

    D3D9DRV_RESOURCE *small = target(32, 16, 1);
    ASSERT_TRUE(small);
    std::vector<RecordedSubmission> sent;
    EXPECT_EQ(encode(&sent, small), 0);
    EXPECT_NE(encoder_->encodeResource, nullptr) << "staged into the encoder's own reconstruction";
    EXPECT_EQ(vcpSubmissions(sent), 1u);
}

TEST_F(TransEncodeTest, MacroblockDataIsCopiedUpToItsAllocation)
{
    make(4, 2);
    // The input is 64 bytes longer than the allocation, and its marker sits at the last byte that
    // fits. Finding the marker proves the copy runs to the very end, while the surplus must be
    // left out.
    std::vector<uint8_t> data(DUZ2_ENCODE_MB_DATA_BYTES + 64, 0x3C);
    data[DUZ2_ENCODE_MB_DATA_BYTES - 1] = 0x77;
    ASSERT_EQ(encode(nullptr, nullptr, &data), 0);
    EXPECT_EQ(kernelMemory(encoder_->encMbData)[DUZ2_ENCODE_MB_DATA_BYTES - 1], 0x77);
}

class TransEncodeLogTest : public TransEncodeTest {
protected:
    // Declared before cwd_, which takes its path. Members are destroyed in reverse order, so the
    // working directory is restored before the temporary directory goes away.
    kqgtest::TempDir scratch_;
    kqgtest::ScopedWorkingDirectory cwd_{scratch_.path()};
};

TEST_F(TransEncodeLogTest, EachSliceLogsTheLargerCycleSpanAndTheAverage)
{
    make(4, 2);
    // Turns the performance log on; it is set before the first picture so that frame 0 is logged
    // too.
    server()->options.KQGDW_VideoSigMode |= 0x40;
    ASSERT_EQ(encode(), 0);
    uint32_t *counters = reinterpret_cast<uint32_t *>(kernelMemory(encoder_->perfCounters));
    // The counters are filled after the first picture and logged by the second. Each start is
    // paired with the word 32 places on: 600 - 100 = 500 and 800 - 50 = 750. The line gives the
    // larger span, then both spans, then the average over the frames so far, (0 + 750) / 2 = 375.
    counters[0] = 100;
    counters[32] = 600;  // 500 in the first half
    counters[6] = 50;
    counters[38] = 800;  // 750 in the second
    ASSERT_EQ(encode(), 0);
    // On Linux a backslash is an ordinary character, so this is a relative file name and the log
    // lands in the temporary working directory.
    EXPECT_EQ(readAll("c:\\kqdxvaDump\\Performance\\Perf_.txt"),
              "Frame 0:\t0\t0\t0\t Average cycle:\t 0\n"
              "Frame 1:\t750\t500\t750\t Average cycle:\t 375\n");
}

// ---------------------------------------------------------------------------------------
// The mailbox of the video-process device

class EncodeMailboxTest : public TransEncodeTest {
public:
    // A video-process device in encode mode whose render target is a host surface.
    struct Device {
        DUZ2VideoProcess9_exc record{};
        // The surface made in attach lies directly over these bytes. The vector must not be
        // resized, nor the device go out of scope, while commands are still being sent.
        std::vector<uint8_t> mailbox = std::vector<uint8_t>(256, 0);
    };

    void attach(Device &d)
    {
        // One row of 64 pixels of four bytes covers exactly the 256 bytes of the mailbox, so what
        // the device writes into its render target can be read straight from the vector.
        D3D9DRV_RESOURCE *box = create(D3DDDIFMT_X8R8G8B8, 0, 64, 1, 1, false, D3DDDIPOOL_SYSTEMMEM,
                                       d.mailbox.data(), 256);
        ASSERT_TRUE(box);
        d.record.chipDevice = device();
        d.record.server = server();
        d.record.renderTargetHandle = box;
        d.record.processMode = VPM9_PROCESS_ENCODE;
        // The mailbox layout used by these tests: the codec's GUID at byte 0, picture parameters
        // at 24, the output entry to read at 89, the command at 90, and the results at 91
        // (address, 8 bytes) and 99 (size, 4 bytes).
        memcpy(d.mailbox.data(), &KQ_Encode_H264, sizeof(KQG_GUID));
        EncodePicParams_H264 p{};
        p.bWidthInMbsMinus1 = 3;
        p.bHeightInMbsMinus1 = 1;
        p.bNumSlices = 1;
        p.bQP = 26;
        memcpy(d.mailbox.data() + 24, &p, 64);
    }

    uint32_t command(Device &d, uint8_t cmd, D3D9DRV_RESOURCE *source)
    {
        // 1 creates the encoder, 2 encodes a picture and 3 destroys the encoder. The rest of the
        // mailbox stays as the previous command left it.
        d.mailbox[90] = cmd;
        DXVADDI_VIDEOSAMPLE sample{};
        // A null source still makes a sample, one without a resource; the last test uses this to
        // send an encode with nothing to encode.
        sample.SrcResource = source;
        VPM9_VPPEXECUTE_ARG_EXC arg{};
        arg.sourceSample = &sample;
        DXVADDI_PRIVATEDATA input{&arg, sizeof arg};
        D3DDDIARG_EXTENSIONEXECUTE execute{};
        execute.hExtension = &d.record;
        execute.pPrivateInput = &input;
        return d.record.H264Encoder_D2ODI(&execute);
    }
};

TEST_F(EncodeMailboxTest, CreateEncodeDestroyThroughTheMailbox)
{
    make(4, 2);
    Device d;
    attach(d);
    // Taken after attach, so the mailbox surface is already counted and the final comparison
    // covers only what the commands create.
    const size_t allocations = kqg_emu_allocation_count();
    EXPECT_EQ(command(d, 2, source_), 0x80000003u) << "no encoder yet";
    EXPECT_EQ(command(d, 3, source_), 0x80000003u) << "no encoder yet";
    ASSERT_EQ(command(d, 1, source_), 0u);
    DUZ2DecodeDevice9_exc *encoder = d.record.pDecodeDevice;
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->deviceType, VPM9_DECODE_ENCODE_H264);
    EXPECT_EQ(encoder->renderTarget, &static_cast<D3D9DRV_RESOURCE *>(d.record.pResource9UNCP)->resource);
    // The engine's part: five coded bytes in the output entry the mailbox reads.
    d.mailbox[89] = 2;
    // The output ring exists as soon as the create command returns, so the result can be placed
    // there before the first picture is encoded.
    uint8_t *ring = kernelMemory(encoder->encOutput[2]);
    const uint32_t count = 5;
    memcpy(ring, &count, 4);
    memcpy(ring + 32, "bytes", 5);
    ASSERT_EQ(command(d, 2, source_), 0u);
    uint64_t address = 0;
    uint32_t size = 0;
    // Copied out because bytes 91 and 99 aren't aligned for a 64-bit or a 32-bit read. The address
    // is that of the encoder's own host block, so it has to be used before the destroy command.
    memcpy(&address, d.mailbox.data() + 91, 8);
    memcpy(&size, d.mailbox.data() + 99, 4);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(encoder->encodeWork));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(address), "bytes", 5), 0);
    // The buffers the mailbox passed on, in order: picture parameters, macroblock data and the
    // source picture.
    const DXVADDI_DECODEBUFFERDESC *buffers = d.record.CompressedBuffers;
    EXPECT_EQ(buffers[0].DataSize, 72u);
    EXPECT_EQ(buffers[1].DataSize, 64u * 32 * 160 + 256);
    EXPECT_EQ(buffers[1].hBuffer, nullptr) << "zeroed macroblock data";
    EXPECT_EQ(buffers[2].hBuffer, source_);
    EXPECT_EQ(buffers[2].DataSize, 64u * 32 * 3 / 2);
    EXPECT_EQ(encoder->encodeReadIndex, 2u);
    EXPECT_EQ(command(d, 7, source_), 0u) << "another command does nothing";
    EXPECT_EQ(command(d, 3, source_), 0u);
    EXPECT_EQ(d.record.pDecodeDevice, nullptr);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations) << "nothing left behind";
}

TEST_F(EncodeMailboxTest, EachDeviceKeepsItsEncoderAndARepeatedCreateReplacesIt)
{
    make(4, 2);
    Device a, b;
    attach(a);
    attach(b);
    const size_t allocations = kqg_emu_allocation_count();
    ASSERT_EQ(command(a, 1, source_), 0u);
    // The count with exactly one encoder alive besides the surfaces. Once b's encoder is destroyed
    // and a's replaced, the count must return to this value.
    const size_t one = kqg_emu_allocation_count();
    ASSERT_EQ(command(b, 1, source_), 0u);
    EXPECT_NE(a.record.pDecodeDevice, b.record.pDecodeDevice);
    DUZ2DecodeDevice9_exc *first = a.record.pDecodeDevice;
    ASSERT_EQ(command(a, 2, source_), 0u);
    // Encoding reuses the encoder from the create command; another one here would lose its
    // references and output.
    EXPECT_EQ(a.record.pDecodeDevice, first);
    ASSERT_EQ(command(b, 3, source_), 0u);
    EXPECT_EQ(command(a, 2, source_), 0u) << "the other's destruction leaves this one";
    ASSERT_EQ(command(a, 1, source_), 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), one) << "the replaced encoder is gone";
    ASSERT_EQ(command(a, 3, source_), 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
}

TEST_F(EncodeMailboxTest, AnEncodeWithoutSourceSampleOrThatFailsIsReported)
{
    make(4, 2);
    Device d;
    attach(d);
    ASSERT_EQ(command(d, 1, source_), 0u);
    // The same status as for a missing encoder, although one exists here.
    EXPECT_EQ(command(d, 2, nullptr), 0x80000003u);
    // Byte 30 is byte 6 of the picture parameters, which start at 24. The eight pictures are
    // numbered 0 to 7, so 9 is refused by the encoder itself, with a status other than that for a
    // missing source.
    d.mailbox[30] = 9;  // a source picture beyond the encoder's eight
    EXPECT_EQ(command(d, 2, source_), 0x80000008u);
    // A failed picture leaves the encoder in place, so it can still be destroyed in the normal
    // way.
    EXPECT_EQ(command(d, 3, source_), 0u);
}

}  // namespace
}  // namespace decodetest::h264_trans_encode_test
