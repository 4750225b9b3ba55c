// The AVS paths on pictures made by hand (no AVS stream can be made here): the VCP
// engine's slice-command records against the record layout written out in the tests,
// the reference state from picture to picture, the weighted-prediction cases; the CnM
// engine's register list; the engine the device's context chooses; and the pictures the
// device refuses, with nothing submitted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/cnm_contexts.h"
#include "decode_fixture.h"
#include "platform/esc_icd_linux.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

using kqgtest::RecordedSubmission;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Valid picture indices run from 0 to 7, so the refusal tests use kPictures itself as the first
// index out of range.
constexpr uint32_t kPictures = 8;
// Slice i starts at byte i * 64. With two slices the bitstream is 128 bytes long, and the second
// slice ends exactly at its end, so one more byte is already too many.
constexpr uint32_t kSliceBytes = 64;

// A 352x288 (22 x 18 macroblocks) picture of `count` slices, each `rows` macroblock rows
// and 64 bytes of the bitstream; an I frame without references.
struct AvsPicture {
    AVS_PicParams pp{};
    std::vector<AVS_SliceControl> slices;
    std::vector<uint8_t> bits;

    // The defaults give two slices of 9 rows, which cover the 18 rows of the picture. The size
    // comes in macroblocks and is stored minus one. A count of 0 still allocates 64 bytes of
    // bitstream, so a picture without slices has data to hand over.
    explicit AvsPicture(uint32_t count = 2, uint32_t rows = 9, uint32_t wMB = 22, uint32_t hMB = 18)
        : slices(count), bits(std::max(count, 1u) * kSliceBytes, 0x3C)
    {
        pp.wForwardRefPictureIndex = pp.wBackwardRefPictureIndex = 0xFFFF;
        pp.wPicWidthInMBminus1 = static_cast<uint16_t>(wMB - 1);
        pp.wPicHeightInMBminus1 = static_cast<uint16_t>(hMB - 1);
        pp.bPicStructure = 3;
        pp.bPicIntra = 1;
        for (uint32_t i = 0; i < count; ++i) {
            AVS_SliceControl &s = slices[i];
            s.wVerticalPosition = static_cast<uint16_t>(i * rows);
            s.dwSliceBitsInBuffer = kSliceBytes * 8;
            s.dwSliceDataLocation = i * kSliceBytes;
            s.bStartCodeBitOffset = 5;
            s.bSliceQP = 0x47;
            // The four references and the four kinds of weight get values that differ from one
            // another: luma shifts 1 to 4, luma scales from 0x10, chroma shifts from 0x20, chroma
            // scales from 0x30. A word built from the wrong reference or the wrong field therefore
            // cannot match by chance.
            for (uint8_t k = 0; k < 4; ++k) {
                s.bLumaShift[k] = static_cast<uint8_t>(1 + k);
                s.bLumaScale[k] = static_cast<uint8_t>(0x10 + k);
                s.bChromaShift[k] = static_cast<uint8_t>(0x20 + k);
                s.bChromaScale[k] = static_cast<uint8_t>(0x30 + k);
            }
        }
    }

    // Turns the intra picture into a predicted one. The backward index is stored even when
    // `bidirectional` is false, so a P picture can carry a backward index; the flag alone says
    // whether the picture is a B picture.
    void predicted(uint16_t forward, uint16_t backward = 0xFFFF, bool bidirectional = false)
    {
        pp.bPicIntra = 0;
        pp.bPicBackwardPrediction = bidirectional ? 1 : 0;
        pp.wForwardRefPictureIndex = forward;
        pp.wBackwardRefPictureIndex = backward;
    }

    // The descriptors are built from pointers to this object's members and from the sizes at the
    // time of the call, so finish changing the picture first and keep it alive until the device
    // has executed it. A picture without slices gets no slice-control descriptor at all, instead
    // of one of size zero.
    std::vector<DXVADDI_DECODEBUFFERDESC> buffers()
    {
        std::vector<DXVADDI_DECODEBUFFERDESC> list = {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &pp, sizeof pp)};
        if (!slices.empty())
            list.push_back(hostBuffer(D3DDDIFMT_SLICECONTROLDATA, slices.data(),
                                      static_cast<uint32_t>(slices.size() * sizeof(AVS_SliceControl))));
        list.push_back(hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits.data(), static_cast<uint32_t>(bits.size())));
        return list;
    }
};

// An allocation's address, as the records and lists carry it.
uint32_t gpu(const MM_ALLOCATION_EXC &allocation)
{
    return allocation.kernelWord;
}

// The weighting words of reference k, as the engine takes them.
uint32_t scale(const AVS_SliceControl &s, uint32_t k, uint32_t r)
{
    // The top two bits hold the selector r, which must stay within 0 to 3. Multiplying by 0x10100
    // copies the chroma scale into bytes 1 and 2, above the luma scale in byte 0. For k = 0 and r
    // = 3 this gives 0xC0000000 | 0x303000 | 0x10 = 0xC0303010.
    return r << 30 | s.bChromaScale[k] * 0x10100u | s.bLumaScale[k];
}

uint32_t shift(const AVS_SliceControl &s, uint32_t k)
{
    // Three fields 9 bits apart: the chroma shift twice, then the luma shift. For k = 0 this is
    // 0x20 << 18 | 0x20 << 9 | 1 = 0x804001.
    return static_cast<uint32_t>(s.bChromaShift[k]) << 18 | static_cast<uint32_t>(s.bChromaShift[k]) << 9 |
           s.bLumaShift[k];
}

// Holds one decoder and one target of eight pictures. A test calls make() first, since the other
// helpers dereference what it creates; decode() then sends a picture, and record() and picture()
// give the memory and the addresses to compare.
class AvsDecodeTest : public DecodeDeviceTest {
protected:
    // The ASSERTs leave only this function, not the test that called it. After a failure here the
    // test runs on with whatever decoder_ and target_ hold.
    void make(bool cnm, uint32_t width = 352, uint32_t height = 288, bool tiled = true)
    {
        // The switch has to be set before the decoder is created, because the device keeps the
        // engine it was made with; changing the switch later has no effect on it.
        kqg_emu_set_hyper_decode(1, cnm ? 1 : 0);
        decoder_ = decoder(KQ_ModeAVS_VLD, width, height);
        ASSERT_TRUE(decoder_);
        target_ = create(kNV12, kVideo | kDecodeRenderTarget, width, height, kPictures, tiled);
        ASSERT_TRUE(target_);
    }

    // The picture into `index`, every reference surface the target unless the caller set
    // the surfaces (`surfacesSet`).
    long decode(AvsPicture &p, uint32_t index = 0, std::vector<RecordedSubmission> *sent = nullptr,
                bool surfacesSet = false)
    {
        if (!surfacesSet) {
            // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void
            // and this one returns the status.
            EXPECT_EQ(setTarget(decoder_, target_, index), 0);
            EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        }
        // Overwrites the index in the caller's picture. Tests that need a bad current index
        // therefore call execute() directly.
        p.pp.wDecodedPictureIndex = static_cast<uint16_t>(index);
        // Taken after the surfaces are set and before the picture goes out, so `sent` holds what
        // this execute() submitted and nothing earlier.
        const size_t before = kqg_emu_submission_count();
        const long status = execute(decoder_, p.buffers());
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // A record is 64 dwords, or 256 bytes. Record 0 is the header, the slices follow from record
    // 1, and the end record comes after the last slice: record 3 for two slices, record 1 for
    // none. The pointer goes into the live buffer, so compare the values before the next picture
    // is decoded.
    const uint32_t *record(uint32_t i) const
    {
        return reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->avsSliceCommands)) + 64 * i;
    }

    // The address of one picture of the target. The records carry one such address per picture, so
    // the tests can tell from it which picture was chosen.
    uint32_t picture(uint32_t index) const { return gpu(*rmSubresourceAllocation(&target_->resource, index)); }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

// -----------------------------------------------------------------------------------
// The VCP engine

TEST_F(AvsDecodeTest, AFramePictureGetsItsHeaderSliceAndEndRecords)
{
    make(false);
    AvsPicture p(2);
    p.pp.bPictureDistance = 6;
    p.pp.bFixedPictureQP = 1;
    p.pp.bPictureQP = 0x55;
    p.pp.bFlag19 = p.pp.bFlag24 = 1;
    p.pp.bValue21 = 0x21;
    p.pp.bValue22 = 0x22;
    p.slices[1].bSliceWeightingFlag = 1;
    p.slices[1].bFixedSliceQP = 1;
    // The reference state is normally left behind by earlier pictures. It is set by hand here so
    // that the first picture of the decoder already has known values; avsRefIsFrame shows up as
    // bit 30 of dword 8.
    decoder_->avsRefDistance = 5;
    decoder_->avsPrevRefDistance = 3;
    decoder_->avsRefIsFrame = 1;
    // Called ahead of the picture so that the work buffers exist and can be filled with a pattern
    // before the decode clears them.
    ASSERT_EQ(decoder_->PrepareAVSVLDDecode(), 0u);
    // 2048 bytes for each of the 22 * 18 = 396 macroblocks, 811008 bytes in total. The pattern
    // goes 16 bytes further, so the byte at `cleared` shows that the clearing stops where it
    // should.
    const uint32_t cleared = 22 * 18 * 2048;
    uint8_t *mbInfo = kernelMemory(decoder_->avsMbInfo);
    memset(mbInfo, 0xAB, cleared + 16);
    // Read before the decode, because a picture that goes out moves the index on; the checks below
    // need the ring entry this picture was copied into.
    const uint32_t ring = decoder_->bitstreamIndex;
    std::vector<RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 1, &sent), 0);
    const DUZ2DecodeDevice9_exc &d = *decoder_;
    EXPECT_EQ(static_cast<uint32_t>(std::count(mbInfo, mbInfo + cleared, 0)), cleared) << "the work area cleared";
    EXPECT_EQ(mbInfo[cleared], 0xAB);

    const uint32_t *h = record(0);
    EXPECT_EQ(h[0], gpu(d.vcpBitstream[ring]));
    EXPECT_EQ(h[1], gpu(d.avsConstTables));
    EXPECT_EQ(h[2], gpu(d.avsMbInfo));
    EXPECT_EQ(h[3], gpu(d.avsRefSideInfo));
    EXPECT_EQ(h[4], gpu(d.avsAuxB));
    EXPECT_EQ(h[22], 0x22u);
    EXPECT_EQ(h[23], gpu(d.avsVlcTable));
    EXPECT_EQ(h[40], gpu(d.vcpWorkA));
    EXPECT_EQ(h[41], picture(1));

    // Record 2, since the header takes record 0 and the slices start at record 1.
    const uint32_t *s = record(2);  // the second slice, the last
    EXPECT_EQ(s[0], 64u);
    EXPECT_EQ(s[1], gpu(d.avsConstTables));
    EXPECT_EQ(s[4], gpu(d.avsAuxB));
    EXPECT_EQ(s[6], 64u << 8 | 5);
    EXPECT_EQ(s[7], 0x800u);
    // The low half holds the size in macroblocks, 22 and 18; the flags start at bit 16. Bits 16,
    // 17, 18 and 20 are the 0x17 that the test of the reference cases also expects for a P frame.
    EXPECT_EQ(s[8], 22u | 18u << 8 | 1u << 16 | 1u << 17 | 0x140000u | 1u << 21 | 1u << 25 | 1u << 28 | 1u << 30);
    EXPECT_EQ(s[9], 9u | 1u << 8 | 1u << 9 | 0x15u << 11 | 1u << 17 | 1u << 25);
    // The last slice runs to the end of the picture: 396 - 1 = 395. The first slice ends where the
    // second begins, at 9 * 22 - 1 = 197.
    EXPECT_EQ(s[10], 22u * 18 - 1);
    // Twice the picture distance of 6. Doubling leaves the odd values free for the second field of
    // a picture.
    EXPECT_EQ(s[11], 12u);
    EXPECT_EQ(s[16], gpu(d.fenceRecord) + 64);
    EXPECT_EQ(s[17], d.vcpFenceCount);
    EXPECT_EQ(s[18], 22u * 18);
    EXPECT_EQ(s[19], 1u);
    EXPECT_EQ(s[20], 0xFFFFFFFFu) << "the missing backward index, sign-extended";
    EXPECT_EQ(s[21], 0x21u);
    EXPECT_EQ(s[22], 0x22u);
    EXPECT_EQ(s[23], gpu(d.avsVlcTable));
    EXPECT_EQ(s[24], 3u << 28 | 0x07000000u | 0x10);
    EXPECT_EQ(s[25], 2u);
    // Height and width in pixels, each minus one: 18 * 16 - 1 = 287 and 22 * 16 - 1 = 351.
    EXPECT_EQ(s[39], 287u << 12 | 351);
    EXPECT_EQ(s[40], gpu(d.vcpWorkA));
    EXPECT_EQ(s[41], picture(1));
    const uint32_t *first = record(1);
    EXPECT_EQ(first[9] & 0x7F, 0u) << "the first slice's position is 0";
    EXPECT_EQ(first[10], 9u * 22 - 1) << "up to the next slice's row";
    EXPECT_EQ(first[16], 0u) << "the fence goes into the last slice only";
    // The end record repeats the fence address and value of the last slice, so a picture with no
    // slices still has a record that carries its fence.
    const uint32_t *end = record(3);
    EXPECT_EQ(end[8], 0u);
    EXPECT_EQ(end[16], s[16]);
    EXPECT_EQ(end[17], s[17]);

    // The relocations of the header's pairs and of both fence pairs, and one kick-off
    // entry per record after the header.
    ASSERT_EQ(sent.size(), 1u);
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    const uint32_t buffer = devtest::kernelHandle(d.avsSliceCommands);
    // Offsets are in bytes, so 160 is dword 40 of the header and 2 * 256 + 64 is dword 16 of
    // record 2. The address in the buffer alone is not enough: the stream must also name the
    // allocation behind it, and for the fence the offset 64 within it.
    const struct {
        uint32_t offset;
        uint32_t valueHandle;
        uint32_t valueOffset;
    } patches[] = {
        {0, devtest::kernelHandle(d.vcpBitstream[ring]), 0},
        {8, devtest::kernelHandle(d.avsMbInfo), 0},
        {16, devtest::kernelHandle(d.avsAuxB), 0},
        {160, devtest::kernelHandle(d.vcpWorkA), 0},
        {2 * 256 + 64, devtest::kernelHandle(d.fenceRecord), 64},
        {3 * 256 + 64, devtest::kernelHandle(d.fenceRecord), 64},
    };
    for (const auto &c : patches) {
        SCOPED_TRACE(c.offset);
        const VideoCommand *write = bufferPatch(commands, buffer, c.offset);
        // A fatal check, since the lines below would dereference the null pointer that a missing
        // patch gives.
        ASSERT_NE(write, nullptr);
        ASSERT_NE(write->patchAt(2), nullptr);
        EXPECT_EQ(write->patchAt(2)->handle, c.valueHandle);
        EXPECT_EQ(write->patchAt(2)->offset, c.valueOffset);
    }
    // Collects in stream order the offsets that the slice commands patch into the record buffer.
    // Two slices and the end record give 256, 512 and 768; the header at 0 gets no command of its
    // own.
    std::vector<uint32_t> commandOffsets;
    for (const VideoCommand &c : kqgtest::commandsOf(commands, VideoCommandKind::SliceCommand))
        for (const kqgtest::StreamPatch &patch : c.patches)
            if (patch.handle == buffer)
                commandOffsets.push_back(patch.offset);
    EXPECT_EQ(commandOffsets, (std::vector<uint32_t>{256, 512, 768}));
    EXPECT_EQ(memcmp(kernelMemory(d.vcpBitstream[ring]), p.bits.data(), p.bits.size()), 0);
}

TEST_F(AvsDecodeTest, TheFiveReferenceCasesGiveTheirDistancesSelectorsAndWeights)
{
    make(false);
    struct Pair {
        uint32_t reg, k, r;  // r 4: the shift word
    };
    // Selectors are 0 to 3, so 4 is free to mark a pair that carries the shift word.
    constexpr uint32_t kShift = 4;
    const struct {
        const char *name;
        uint8_t structure;
        bool bidirectional;
        // Frames use the doubled distances alone: 2P = 10 and 2Q = 6. Fields add 1 for the second
        // field of a reference, so a P top field gets 2P + 1, 2P, 2Q + 1, 2Q = 11, 10, 7, 6. A P
        // bottom field starts with 2D = 14, the first field of its own picture, and pushes the
        // others back by one place.
        uint32_t distances[4];  // P = 5, Q = 3, D = 7
        // Bit 7 is set exactly where the distance beside it is odd: in the P top field 11 goes
        // with 0x83 and 7 with 0x82. The low two bits return as r in the pairs.
        uint32_t selectors[4];
        // One less than the number of references in use: 1 for the two of a frame, 3 for the four
        // of a field.
        uint32_t count;
        // Register and value pairs in the order the record must hold them. P pictures put every
        // weight into 0xCAC and 0xCB0. B pictures send the odd k to 0xCB4 and 0xCB8 instead, and
        // the B field lists k = 0 and 2 before 1 and 3.
        std::vector<Pair> pairs;
    } cases[] = {
        {"a P frame", 3, false, {10, 10, 6, 6}, {0, 1, 0, 0}, 1,
         {{0xCAC, 0, 0}, {0xCB0, 0, kShift}, {0xCAC, 1, 1}, {0xCB0, 1, kShift}}},
        {"a B frame", 3, true, {6, 6, 10, 10}, {0, 0, 1, 1}, 1,
         {{0xCAC, 0, 0}, {0xCB0, 0, kShift}, {0xCB4, 1, 1}, {0xCB8, 1, kShift}}},
        {"a P top field", 1, false, {11, 10, 7, 6}, {0x83, 0, 0x82, 1}, 3,
         {{0xCAC, 0, 3}, {0xCB0, 0, kShift}, {0xCAC, 1, 0}, {0xCB0, 1, kShift},
          {0xCAC, 2, 2}, {0xCB0, 2, kShift}, {0xCAC, 3, 1}, {0xCB0, 3, kShift}}},
        {"a P bottom field", 2, false, {14, 11, 10, 7}, {2, 0x83, 0, 0x81}, 3,
         {{0xCAC, 0, 2}, {0xCB0, 0, kShift}, {0xCAC, 1, 3}, {0xCB0, 1, kShift},
          {0xCAC, 2, 0}, {0xCB0, 2, kShift}, {0xCAC, 3, 1}, {0xCB0, 3, kShift}}},
        {"a B field", 2, true, {7, 6, 10, 11}, {0x83, 0, 1, 0x82}, 3,
         {{0xCAC, 0, 3}, {0xCB0, 0, kShift}, {0xCAC, 2, 0}, {0xCB0, 2, kShift},
          {0xCB4, 1, 1}, {0xCB8, 1, kShift}, {0xCB4, 3, 2}, {0xCB8, 3, kShift}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A field picture gives its own height, 9 macroblock rows, while dwords 18 and 39 must
        // still describe the whole frame of 18 rows.
        AvsPicture p(1, 18, 22, c.structure == 3 ? 18 : 9);
        p.predicted(1, 2, c.bidirectional);
        p.pp.bPicStructure = c.structure;
        p.pp.bPictureDistance = 7;
        // Set again for every case, because a decoded P frame or bottom field replaces these
        // distances with its own.
        decoder_->avsRefDistance = 5;
        decoder_->avsPrevRefDistance = 3;
        ASSERT_EQ(decode(p, 3), 0);
        const uint32_t *s = record(1);
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(s[12 + k], c.distances[k]) << 12 + k;
            EXPECT_EQ(s[42 + k], c.selectors[k]) << 42 + k;
        }
        EXPECT_EQ(s[47], c.count);
        // The record has room for eight pairs. Frames fill four, and the rest must be zero, which
        // also catches pairs left over from the picture before.
        for (size_t i = 0; i < 8; ++i) {
            const uint32_t reg = i < c.pairs.size() ? c.pairs[i].reg : 0;
            const uint32_t value = i >= c.pairs.size()       ? 0
                                   : c.pairs[i].r == kShift ? shift(p.slices[0], c.pairs[i].k)
                                                             : scale(p.slices[0], c.pairs[i].k, c.pairs[i].r);
            EXPECT_EQ(s[48 + 2 * i], reg) << "pair " << i;
            EXPECT_EQ(s[49 + 2 * i], value) << "pair " << i;
        }
        const bool field = c.structure != 3;
        EXPECT_EQ(s[10], 22u * (field ? 9 : 18) - 1) << "the last macroblock of one field";
        EXPECT_EQ(s[18], 22u * 18);
        EXPECT_EQ(s[39], 287u << 12 | 351);
        // A P frame gives 0x03 | 0x14 = 0x17 and a B frame 0x57. A top field gives 0x80 | 0x14 =
        // 0x94, a bottom field adds 0x02 for 0x96, and the B bottom field comes to 0xD6.
        const uint32_t flags = (field ? 0x80u : 0x03u) | (c.structure == 2 ? 0x02u : 0) | 0x14u |
                               (c.bidirectional ? 0x40u : 0);
        EXPECT_EQ(s[8] >> 16 & 0xFF, flags);
        // The mask leaves out bits 16 to 27, which the test of the header and slice records
        // checks. A B bottom field, for example, must give 2 << 28 | 0x4000 | 0x30.
        EXPECT_EQ(s[24] & 0xF000FFFF, uint32_t{c.structure} << 28 | (field ? 0x4000u : 0) |
                                          (c.bidirectional ? 0x30u : 0x20u));
    }
}

// From picture to picture: the stand-ins for missing references, the distances (which
// do not move after a top field or a B picture), the header's picture addresses.
TEST_F(AvsDecodeTest, TheReferenceStateMovesPictureByPicture)
{
    make(false);
    decoder_->avsFallbackRefIndex = 2;
    decoder_->avsLastRefIndex = 3;
    const struct {
        const char *name;
        uint32_t index;
        uint8_t structure, second, distance;
        bool intra, bidirectional;
        uint16_t forward, backward;
        uint32_t header[4];  // pictures of dwords 26 to 29
        // The two bits are read as one number with the frame flag as 2 and the intra-field flag as
        // 1. The bottom field expects 3: an intra top field came before it, and the reference
        // pictures up to then were frames.
        uint32_t flagBits;   // bits 29 (intra field) and 30 (frame) of the slice flags: the state before
        uint32_t ref, prev, intraField, refIsFrame;
        uint16_t last, fallback;
    } steps[] = {
        {"an I frame", 0, 3, 0, 4, true, false, 0xFFFF, 0xFFFF, {2, 2, 2, 2}, 0, 4, 0, 0, 1, 3, 3},
        {"a P frame", 1, 3, 0, 6, false, false, 0xFFFF, 0xFFFF, {3, 3, 3, 3}, 2, 6, 4, 0, 1, 1, 3},
        {"a B frame", 2, 3, 0, 5, false, true, 0xFFFF, 1, {3, 1, 1, 3}, 2, 6, 4, 0, 1, 1, 3},
        {"an I top field", 4, 1, 0, 8, true, false, 0xFFFF, 0xFFFF, {3, 3, 3, 3}, 2, 6, 4, 1, 1, 1, 1},
        {"a P bottom field", 4, 2, 1, 8, false, false, 1, 0xFFFF, {1, 1, 4, 1}, 3, 8, 6, 0, 0, 4, 1},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        AvsPicture p(1, 18, 22, step.structure == 3 ? 18 : 9);
        p.pp.bPicStructure = step.structure;
        p.pp.bSecondField = step.second;
        p.pp.bPictureDistance = step.distance;
        if (!step.intra)
            p.predicted(step.forward, step.backward, step.bidirectional);
        ASSERT_EQ(decode(p, step.index), 0);
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(record(0)[26 + k], picture(step.header[k])) << 26 + k;
        EXPECT_EQ(record(1)[8] >> 29 & 3, step.flagBits);
        // The second field gets the odd value: for distance 8, 2 * 8 + 1 = 17, while the top field
        // of the same picture has 16.
        EXPECT_EQ(record(1)[11], 2u * step.distance + (step.structure != 3 && step.second ? 1 : 0));
        // Copied into plain integers first, because EXPECT_EQ takes its operands by reference.
        const uint32_t state[4] = {decoder_->avsRefDistance, decoder_->avsPrevRefDistance, decoder_->avsIntraField,
                                   decoder_->avsRefIsFrame};
        EXPECT_EQ(state[0], step.ref);
        EXPECT_EQ(state[1], step.prev);
        EXPECT_EQ(state[2], step.intraField);
        EXPECT_EQ(state[3], step.refIsFrame);
        EXPECT_EQ(+decoder_->avsLastRefIndex, step.last);
        EXPECT_EQ(+decoder_->avsFallbackRefIndex, step.fallback);
    }
}

// A top field clears its picture first; a picture without slices still writes the
// header and end records and sends the end record's entry; the picture is signalled to
// those that wait for it.
TEST_F(AvsDecodeTest, ATopFieldClearsItsPictureAndZeroSlicesGiveTwoRecords)
{
    make(false);
    const uint32_t index = 2;
    MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, index);
    memset(kernelMemory(*own), 0x77, 64);
    AvsPicture p(0);
    p.pp.bPicStructure = 1;
    p.pp.wPicHeightInMBminus1 = 8;
    // Makes the record buffer now, so a marker can be placed in it before the picture is decoded.
    ASSERT_EQ(decoder_->PrepareAVSVLDDecode(), 0u);
    uint32_t *commands = reinterpret_cast<uint32_t *>(kernelMemory(decoder_->avsSliceCommands));
    // Without slices the header is record 0 and the end record is record 1. Record 2 must stay
    // untouched, and dword 8 is one that a slice record would fill.
    commands[2 * 64 + 8] = 0xA5A5A5A5;  // behind the two records
    // Read before the decode, because the picture must raise the counter by one and signal exactly
    // that new value.
    const uint32_t useCount = own->useCount;
    std::vector<RecordedSubmission> sent;
    ASSERT_EQ(decode(p, index, &sent), 0);
    EXPECT_EQ(kernelMemory(*own)[0], 0) << "the target cleared before its top field";
    EXPECT_EQ(commands[64 + 8], 0u) << "the end record at 256";
    EXPECT_EQ(commands[64 + 16], gpu(decoder_->fenceRecord) + 64);
    EXPECT_EQ(commands[2 * 64 + 8], 0xA5A5A5A5u) << "nothing written past the end record";
    ASSERT_EQ(sent.size(), 1u);
    const auto stream = kqgtest::decodeVideoStream(sent[0]);
    const uint32_t buffer = devtest::kernelHandle(decoder_->avsSliceCommands);
    std::vector<uint32_t> commandOffsets;
    for (const VideoCommand &c : kqgtest::commandsOf(stream, VideoCommandKind::SliceCommand))
        for (const kqgtest::StreamPatch &patch : c.patches)
            if (patch.handle == buffer)
                commandOffsets.push_back(patch.offset);
    EXPECT_EQ(commandOffsets, (std::vector<uint32_t>{256}));
    const uint32_t count = own->useCount, syncId = own->gpuSyncId;  // packed records
    EXPECT_EQ(count, useCount + 1);
    bool signalled = false;
    // The stream may signal other sync objects as well, so the loop looks for the one with this
    // picture's id and the raised value and ignores the others.
    for (const VideoCommand &c : kqgtest::commandsOf(stream, VideoCommandKind::SyncFence))
        signalled |= c.id == syncId && c.value64 == useCount + 1u;
    EXPECT_TRUE(signalled) << "the picture's sync object is signalled";
}

// Without reference surfaces (an intra picture as the VA-API library hands it over) the
// references are absent: address 0.
TEST_F(AvsDecodeTest, ReferencesWithoutASurfaceAreAbsent)
{
    make(false);
    AvsPicture p(1);
    // Done here and not in decode(), which would also set the target as every reference surface;
    // the `true` passed to decode() below keeps the empty surfaces in place.
    ASSERT_EQ(setTarget(decoder_, target_, 1), 0);
    _DXVA_PicParams_Surface none[DUZ2_REF_SURFACES_DECODE] = {};
    _SETSURFACES set{decoder_, none};
    ASSERT_EQ(device()->SetCodecSurfaces(&set), 0);
    // Index 9 would be out of range on a target of eight pictures. It is accepted here because
    // there is no surface to check it against.
    p.predicted(9, 9);
    ASSERT_EQ(decode(p, 1, nullptr, true), 0);
    for (uint32_t k = 26; k < 30; ++k)
        EXPECT_EQ(record(0)[k], 0u) << k;
}

TEST_F(AvsDecodeTest, PicturesTheVcpPathCannotTakeAreRefusedWithNothingSubmitted)
{
    make(false, 352, 288);
    const struct {
        const char *name;
        void (*change)(AvsPicture &, DUZ2DecodeDevice9_exc &);
    } cases[] = {
        {"199 slices", [](AvsPicture &p, DUZ2DecodeDevice9_exc &) { p = AvsPicture(199, 0); }},
        {"more than 8160 macroblocks",
         [](AvsPicture &p, DUZ2DecodeDevice9_exc &) { p.pp.wPicWidthInMBminus1 = 119; p.pp.wPicHeightInMBminus1 = 68; }},
        {"a current picture beyond the target",
         [](AvsPicture &p, DUZ2DecodeDevice9_exc &) { p.pp.wDecodedPictureIndex = kPictures; }},
        {"a forward reference beyond its surface", [](AvsPicture &p, DUZ2DecodeDevice9_exc &) { p.predicted(kPictures); }},
        {"a stand-in beyond its surface",
         [](AvsPicture &p, DUZ2DecodeDevice9_exc &d) { p.predicted(0xFFFF, 1); d.avsFallbackRefIndex = 20; }},
        {"a slice beyond the bitstream",
         [](AvsPicture &p, DUZ2DecodeDevice9_exc &) { p.slices[1].dwSliceBitsInBuffer = 65 * 8; }},
        {"a bitstream larger than the ring entry",
         [](AvsPicture &p, DUZ2DecodeDevice9_exc &) { p.bits.resize(0x200001); }},
        {"the vector cut on a target of fewer than eight pictures",
         [](AvsPicture &, DUZ2DecodeDevice9_exc &d) {
             d.vectorCutCodec = 20;
             d.vectorCutMode = 1;
             // The cut applies to a single frame number, so it is set to the current count to be
             // due at this very picture.
             d.vectorCutFrame = d.dumpFrameCount;
         }},
    };
    D3D9DRV_RESOURCE *small = create(kNV12, kVideo | kDecodeRenderTarget, 352, 288, 4, true);
    ASSERT_TRUE(small);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AvsPicture p(2);
        c.change(p, *decoder_);
        // Read after the change, since the lambda may have switched the cut on. Only that case
        // decodes into the target of four pictures.
        const bool cut = decoder_->vectorCutCodec != 0;
        ASSERT_EQ(setTarget(decoder_, cut ? small : target_, 0), 0);
        ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
        const uint16_t fallback = decoder_->avsFallbackRefIndex;
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(execute(decoder_, p.buffers()), kInvalid);
        EXPECT_EQ(kqg_emu_submission_count(), before);
        EXPECT_EQ(decoder_->avsFallbackRefIndex, fallback) << "no state moved";
        // The decoder is shared by the cases, so what a change has set is put back before the next
        // one.
        decoder_->avsFallbackRefIndex = 0;
        decoder_->vectorCutCodec = decoder_->vectorCutMode = 0;
    }
}

TEST_F(AvsDecodeTest, FailuresOfTheAllocationsAndTheKickOffAreThePicturesStatus)
{
    make(false);
    AvsPicture p(1);
    // Done before the failure is armed, so that the allocation that fails is one the picture needs
    // and not the ring's.
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);  // the ring is made
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xC0000017u, 1);
    std::vector<RecordedSubmission> sent;
    // The status is a 32-bit code with its top bit set. In a 64-bit long it may look positive, so
    // it is cut to 32 bits before the sign is tested.
    EXPECT_LT(static_cast<int32_t>(decode(p, 0, &sent)), 0);
    EXPECT_TRUE(sent.empty());

    // The same decoder must accept the picture once allocations work again. Its distance of 9
    // becomes the state that the failed kick-off below must leave alone.
    p.pp.bPictureDistance = 9;
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(decoder_->avsRefDistance, 9u);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 0);
    const uint32_t useCount = own->useCount, ring = decoder_->bitstreamIndex;
    // A P frame with distance 11 would move the reference distance from 9 to 11 if it went out.
    // The failing render call comes after the records are built, so this checks that the state
    // moves only once the kick-off has succeeded.
    p.predicted(0);
    p.pp.bPictureDistance = 11;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(decode(p), 0);
    const uint32_t after[2] = {own->useCount, decoder_->bitstreamIndex};  // packed records
    EXPECT_EQ(after[0], useCount) << "the sync counter is put back";
    EXPECT_EQ(after[1], ring);
    EXPECT_EQ(decoder_->avsRefDistance, 9u) << "the reference state stays";
    EXPECT_EQ(+decoder_->avsLastRefIndex, 0u);
}

// -----------------------------------------------------------------------------------
// The CnM engine

// The pairs from the picture registers on (the firmware preamble before them is the
// CnM helpers').
Pairs pictureRegisters(const Pairs &list)
{
    // Searches backwards, so the last write of 0x4C000 marks the start. `i-- > 0` tests before it
    // decrements, which lets the unsigned index handle an empty list; without a match the result
    // is empty.
    for (size_t i = list.size(); i-- > 0;)
        if (list[i].first == 0x4C000)
            return Pairs(list.begin() + static_cast<long>(i), list.end());
    return {};
}

TEST_F(AvsDecodeTest, ACnmPictureWritesItsRegisterList)
{
    make(true);
    ASSERT_TRUE(decoder_->cnmContextAvs);
    const AVS_CnM_Context &context = *decoder_->cnmContextAvs;
    AvsPicture p(3, 6);
    const uint32_t ring = decoder_->bitstreamIndex;
    std::vector<RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 2, &sent), 0);
    const Pairs list = kqgtest::cnmPairs(sent);
    ASSERT_FALSE(list.empty());
    // A new context sends this reset as its first pair, before the firmware preamble.
    EXPECT_EQ(list[0], std::make_pair(0x4C1BCu, 0x100u)) << "the new context's reset";
    const Pairs registers = pictureRegisters(list);
    ASSERT_GE(registers.size(), 2u);
    // The decoder gives each picture an entry in its surface table, and the registers of that
    // picture lie 12 bytes apart per entry. The entry is looked up after the decode, when the
    // picture has been entered.
    const uint32_t e = decoder_->FindSurfaceEntryIndex(&target_->resource, 2);
    const uint32_t address = picture(2);
    // The comparison covers order and repeats as well as values, so 0x4C178 appears twice on
    // purpose. e * 0x10001 puts the entry into both halves of the word. The three plane addresses
    // are equal because the target is tiled.
    const Pairs expected = {
        {0x4C000, 1},
        {0x4C1B8, 352},
        {0x4D008, 17u << 16 | 21},
        {0x4D000, e * 0x10001},
        {0x4D5D0 + 12 * e, address},
        {0x4D5D4 + 12 * e, address},
        {0x4D5D8 + 12 * e, address},
        {0x4D004, 0xFFFFFFFF},
        {0x4D750, gpu(context.mvBuffer)},
        {0x4C1A8, 3 * kSliceBytes},
        {0x4C1AC, gpu(decoder_->cnmBitstream[ring])},
        {0x4C1B0, 0},
        {0x4C1A0, 0},
        {0x4C1A4, 0},
        {0x4C170, 0},
        {0x4C108, context.workBase},
        {0x4C168, context.instanceId},
        {0x4C16C, 5},
        {0x4C02C, 1},
        {0x4C028, 14250000},
        {0x4C178, 0},
        {0x4C178, 0},
        {0x4DA44, decoder_->dumpFrameCount - 1},  // counted after the picture
        {0x4C164, 3},
    };
    EXPECT_EQ(registers, expected);
    // The pair just before the picture registers. An intra picture resets on its own account, so
    // the first picture of a context carries the reset twice when it is intra and once when it is
    // predicted.
    EXPECT_EQ(list[list.size() - registers.size() - 1], std::make_pair(0x4C1BCu, 0x100u))
        << "the intra picture's reset before its registers";
    EXPECT_EQ(memcmp(kernelMemory(decoder_->cnmBitstream[ring]), p.bits.data(), p.bits.size()), 0);
    // The CnM path must not create the VCP engine's record buffer.
    const uint64_t vcpMade = decoder_->avsSliceCommands.hAllocation;  // a packed record
    EXPECT_EQ(vcpMade, 0u);
    ASSERT_NE(decoder_->statsSegment, nullptr);
    const VPM9_STATISTICS st = *decoder_->statsSegment;
    EXPECT_EQ(st.sliceCount, 3u);
    // The width is in pixels in the low 13 bits, the height in macroblocks from bit 17.
    EXPECT_EQ(st.pictureSize & 0x1FFF, 352u);
    EXPECT_EQ(st.pictureSize >> 17 & 0xFF, 18u);
    EXPECT_EQ(st.codec, 8u);
    EXPECT_EQ(st.engine, 1u);
    EXPECT_EQ(st.decodeMode, 2u);
    ASSERT_NE(target_->resource.videoInfo, nullptr);
    const RM_VIDEO_RECORD_EXC &video = target_->resource.videoInfo[2];
    EXPECT_EQ(video.cnmDecoded, 1u);
    EXPECT_EQ(video.cnmFence, decoder_->cnmFenceCount);
}

// A named reference gets its triple and its entry in 0x4D004; one the picture does not
// name, or that has no surface, is 0xFFFF with no registers.
TEST_F(AvsDecodeTest, CnmReferencesAndPlanesFollowThePictureAndTheTarget)
{
    const struct {
        const char *name;
        bool tiled, withSurfaces;
        uint16_t forward, backward;
        // The expected pitch for a width of 200: 208 is the next multiple of 16 and 224 the next
        // multiple of 32.
        uint32_t pitch;
    } cases[] = {
        {"a tiled target, a forward reference", true, true, 3, 0xFFFF, 208},
        {"a linear target, both references", false, true, 3, 1, 224},
        {"no reference surfaces", true, false, 3, 1, 208},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(true, 200, 48, c.tiled);
        AvsPicture p(1, 3, 13, 3);
        p.predicted(c.forward, c.backward, c.backward != 0xFFFF);
        _DXVA_PicParams_Surface none[DUZ2_REF_SURFACES_DECODE] = {};
        _SETSURFACES set{decoder_, none};
        ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
        if (c.withSurfaces)
            ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
        else
            ASSERT_EQ(device()->SetCodecSurfaces(&set), 0);
        std::vector<RecordedSubmission> sent;
        ASSERT_EQ(decode(p, 0, &sent, true), 0);
        const Pairs list = kqgtest::cnmPairs(sent);
        // Returns the first value written to a register, or 0xDEAD when the list never writes it,
        // so a missing register fails the comparison instead of ending the test.
        auto value = [&](uint32_t reg) {
            for (const auto &pair : list)
                if (pair.first == reg)
                    return pair.second;
            return 0xDEADu;
        };
        // The distance from the first plane address to the second. On the linear target it is 224
        // * 48 = 10752, and the third lies a quarter of that further on, at 13440. On a tiled
        // target all three are equal.
        const uint32_t luma = c.tiled ? 0 : c.pitch * 3 * 16;
        EXPECT_EQ(value(0x4C1B8), c.pitch);
        EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto &pair) { return pair.first == 0x4C1BC; }), 1)
            << "only the new context's reset";
        const uint32_t e = decoder_->FindSurfaceEntryIndex(&target_->resource, 0);
        EXPECT_EQ(value(0x4D5D4 + 12 * e) - value(0x4D5D0 + 12 * e), luma);
        EXPECT_EQ(value(0x4D5D8 + 12 * e) - value(0x4D5D0 + 12 * e), luma + luma / 4);
        // An entry stays 0xFFFF unless the picture names the reference and a surface is set. The
        // backward entry goes into the upper half of 0x4D004, so no reference at all gives
        // 0xFFFFFFFF.
        uint32_t entries[2] = {0xFFFF, 0xFFFF};
        const uint16_t indices[2] = {c.forward, c.backward};
        for (uint32_t k = 0; k < 2; ++k) {
            if (!c.withSurfaces || indices[k] == 0xFFFF)
                continue;
            entries[k] = decoder_->FindSurfaceEntryIndex(&target_->resource, indices[k]);
            EXPECT_EQ(value(0x4D5D0 + 12 * entries[k]), picture(indices[k]));
            EXPECT_EQ(value(0x4D5D8 + 12 * entries[k]) - picture(indices[k]), luma + luma / 4);
        }
        EXPECT_EQ(value(0x4D004), entries[1] << 16 | entries[0]);
        // Only the picture's own triple when no reference has a surface.
        const auto triples = std::count_if(list.begin(), list.end(), [](const auto &pair) {
            // Counts the first register of each triple: 32 entries of 12 bytes, of which only
            // those at a multiple of 12 are a first plane. The modulo skips the other two.
            return pair.first >= 0x4D5D0 && pair.first < 0x4D5D0 + 12 * 32 && (pair.first - 0x4D5D0) % 12 == 0;
        });
        EXPECT_EQ(triples, 1 + (entries[0] != 0xFFFF) + (entries[1] != 0xFFFF));
        // Every case needs its own decoder, both for the new target layout and because the count
        // of resets above assumes a new context.
        destroyDecoder(decoder_);
    }
}

TEST_F(AvsDecodeTest, TheCnmTimeOutFollowsTheSizeAndTheBitstream)
{
    make(true, 1920, 1088);
    const struct {
        const char *name;
        // The longer time-out is twice the shorter one, and one reason is enough for it: 121
        // macroblocks of width, 65 of height, or a single byte above 0x100000. The sizes come from
        // the picture parameters, as one decoder serves all the rows.
        uint32_t wMB, hMB, bytes, timeOut;
    } cases[] = {
        {"1920x1080", 120, 68, 4096, 28500000},
        {"1280x720", 80, 45, 0x100000, 14250000},
        {"1280x720 with a larger bitstream", 80, 45, 0x100001, 28500000},
        {"1936 wide", 121, 45, 4096, 28500000},
        {"1040 high", 80, 65, 4096, 28500000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AvsPicture p(1, 1, c.wMB, c.hMB);
        p.bits.resize(c.bytes);
        // The one slice is stretched over the whole bitstream, so the size register must show the
        // full byte count.
        p.slices[0].dwSliceBitsInBuffer = c.bytes * 8;
        std::vector<RecordedSubmission> sent;
        ASSERT_EQ(decode(p, 0, &sent), 0);
        const Pairs list = kqgtest::cnmPairs(sent);
        EXPECT_EQ(std::count(list.begin(), list.end(), std::make_pair(0x4C028u, c.timeOut)), 1);
        EXPECT_EQ(std::count(list.begin(), list.end(), std::make_pair(0x4C1A8u, c.bytes)), 1);
    }
}

TEST_F(AvsDecodeTest, PicturesTheCnmPathCannotTakeAreRefusedWithNothingSubmitted)
{
    make(true, 64, 32);
    const struct {
        const char *name;
        // These pictures are 4 by 2 macroblocks on a target of 64x32. The last case is one byte
        // over 64 * 32 = 2048, and the backward case keeps a valid forward index of 0 so that only
        // the backward one can be refused.
        void (*change)(AvsPicture &);
    } cases[] = {
        {"a current picture beyond the target", [](AvsPicture &p) { p.pp.wDecodedPictureIndex = kPictures; }},
        {"a forward reference beyond its surface", [](AvsPicture &p) { p.predicted(kPictures); }},
        {"a backward reference beyond its surface", [](AvsPicture &p) { p.predicted(0, 32, true); }},
        {"a bitstream larger than the ring entry", [](AvsPicture &p) { p.bits.resize(64 * 32 + 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AvsPicture p(1, 2, 4, 2);
        c.change(p);
        ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
        ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
        const size_t before = kqg_emu_submission_count();
        // Calls execute() directly, because decode() would overwrite the bad current index of the
        // first case.
        EXPECT_EQ(execute(decoder_, p.buffers()), kInvalid);
        EXPECT_EQ(kqg_emu_submission_count(), before);
    }
    // The refusals must not use up the reset of the new context; the first picture that is
    // accepted still has to send it.
    EXPECT_EQ(decoder_->cnmContextAvs->resetPending, 1u) << "no list went out";
}

// The engine follows the device's context, not the server's switch as it stands later.
TEST_F(AvsDecodeTest, TheEngineFollowsTheDevicesContext)
{
    const struct {
        const char *name;
        bool cnm;
    } cases[] = {{"a VCP device with the switch turned on", false}, {"a CnM device with the switch off", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(c.cnm);
        ASSERT_EQ(setTarget(decoder_, target_, 0), 0);  // the ring of the device's engine
        ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
        // Turned to the opposite of what the device was made with, after the ring exists and
        // before the picture is executed.
        server()->options.KQGDW_Use_CnM_video_engine = c.cnm ? 0 : 1;
        AvsPicture p(1);
        const size_t before = kqg_emu_submission_count();
        ASSERT_EQ(execute(decoder_, p.buffers()), 0);
        // The stream holds CnM register pairs exactly when the device was made for CnM; the VCP
        // record buffer checked below exists in the opposite case.
        EXPECT_EQ(kqgtest::cnmPairs(kqgtest::submissionsSince(before)).empty(), !c.cnm);
        const uint64_t vcpMade = decoder_->avsSliceCommands.hAllocation;  // a packed record
        EXPECT_EQ(vcpMade != 0, !c.cnm);
        // Put back before the next case, since the option belongs to the server and outlives this
        // decoder.
        server()->options.KQGDW_Use_CnM_video_engine = c.cnm ? 1 : 0;
        destroyDecoder(decoder_);
    }
    make(false);
    AvsPicture p(1);
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    // A good VCP picture first, so that the direct call below finds valid buffers and can fail for
    // one reason only, the CnM context that this device does not have.
    ASSERT_EQ(execute(decoder_, p.buffers()), 0);  // records the buffers
    const size_t before = kqg_emu_submission_count();
    EXPECT_EQ(decoder_->DecodeAVSVLD_CnM(), static_cast<uint32_t>(kInvalid)) << "no context";
    EXPECT_EQ(kqg_emu_submission_count(), before);
}

TEST_F(AvsDecodeTest, TheBufferDumpWritesTheIndicesAsText)
{
    make(true);
    AvsPicture p(2);
    p.predicted(3, 0xFFFF);
    // 10 % 8 = 2, the index that the text file must show.
    ASSERT_EQ(decode(p, 10 % kPictures), 0);
    decoder_->Dump_DXVA_AVS_CnM();
    const std::string number = [&] {
        char text[8];
        // The dump names its files after the frame count with at least three digits, so a count of
        // 1 gives 001_pic_param.txt. The count is read after the decode, as the dump uses it then.
        snprintf(text, sizeof text, "%03u", decoder_->dumpFrameCount);
        return std::string(text);
    }();
    std::ifstream in(number + "_pic_param.txt", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "wDecodedPictureIndex = 2\nwForwardRefPictureIndex = 3\nwBackwardRefPictureIndex = 65535\n");
    // Opened at the end, so tellg() gives the file's size. For a missing file it gives -1, which
    // becomes a huge number in the cast and fails the comparison.
    std::ifstream slices(number + "_slice_param.bin", std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<size_t>(slices.tellg()), 2 * sizeof(AVS_SliceControl));
    std::ifstream data(number + "_slice_data.bin", std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<size_t>(data.tellg()), p.bits.size());
    // The files land in the working directory. The checks above are all non-fatal, so this
    // clean-up is reached even when one of them fails, and no old file can satisfy a later run.
    for (const char *kind : {"_pic_param.bin", "_pic_param.txt", "_slice_param.bin", "_slice_data.bin"})
        unlink((number + kind).c_str());
}

}  // namespace
}  // namespace decodetest
