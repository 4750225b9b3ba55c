// The MPEG-2 and MPEG-4 Part 2 paths on the CnM engine, on pictures made by hand: the
// register lists of a frame's first and later executes, the reset pairs, the time-out,
// the size rewrite, the surface triples, and the pictures the device refuses or flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decode/cnm_contexts.h"
#include "decode_fixture.h"
#include "h264_cnm_fixture.h"
#include "platform/esc_icd_linux.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Tells how often exactly this value was written to this register. Tests use it both for presence
// and for absence, and the number matters where one register is written twice with the same value,
// as with the reset.
size_t count(const Pairs &pairs, uint32_t reg, uint32_t value)
{
    return static_cast<size_t>(std::count(pairs.begin(), pairs.end(), std::make_pair(reg, value)));
}

// Finds the first write to a register, whatever its value, or returns null if there is none. The
// result points into `pairs`, so it must not outlive the list.
const uint32_t *valueOf(const Pairs &pairs, uint32_t reg)
{
    for (const auto &p : pairs)
        if (p.first == reg)
            return &p.second;
    return nullptr;
}

// Unlike a fixture with a fixed picture size, this one leaves the decoder to the tests: each calls
// make() with its mode and size before run(), which needs both the decoder and the target.
class MpegCnmTest : public DecodeDeviceTest {
protected:
    void make(const KQG_GUID &mode, uint32_t width, uint32_t height, uint32_t pictures = 4)
    {
        // Set before the decoder is created, so that the creation already sees the setting; tests
        // then find the decoder's CnM context in place.
        kqg_emu_set_hyper_decode(1, 1);
        decoder_ = decoder(mode, width, height);
        ASSERT_TRUE(decoder_);
        target_ = target(width, height, pictures);
        ASSERT_TRUE(target_);
    }

    // One execute into picture `index`; with `begin` the frame's first.
    long run(std::vector<DXVADDI_DECODEBUFFERDESC> buffers, uint32_t index, bool begin,
             std::vector<kqgtest::RecordedSubmission> *sent)
    {
        // The target is chosen before BeginFrame. The picture parameters are not touched here, so
        // a test has to set wDecodedPictureIndex itself, and may let it differ from `index` to
        // provoke a refusal.
        EXPECT_EQ(setTarget(decoder_, target_, index), 0);
        EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        if (begin)
            decoder_->BeginFrame(nullptr);
        // Counted after BeginFrame, so `sent` holds just what the execute submitted. It is
        // overwritten at every run.
        const size_t before = kqg_emu_submission_count();
        const long status = execute(decoder_, buffers);
        *sent = kqgtest::submissionsSince(before);
        return status;
    }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

// -----------------------------------------------------------------------------------
// MPEG-2

struct Mpeg2Picture {
    DXVA_PictureParameters pp{};
    DXVA_QmatrixData matrices{};
    std::vector<DXVA_SliceInfo> slices;
    std::vector<uint8_t> bits;

    // Builds one slice per macroblock row, `bytes` bytes each, lying end to end in the bitstream.
    // Row 2 of a picture with 64 bytes per row has 512 bits and starts at byte 128.
    Mpeg2Picture(uint32_t wMB, uint32_t hMB, uint32_t bytes = 64) : slices(hMB), bits(hMB * bytes, 0x33)
    {
        // The sizes are stored less one, so a picture of 4 x 3 macroblocks has 3 and 2 here, the
        // same form as in register 0x4D008.
        pp.wPicWidthInMBminus1 = static_cast<uint16_t>(wMB - 1);
        pp.wPicHeightInMBminus1 = static_cast<uint16_t>(hMB - 1);
        pp.bPicStructure = 3;
        pp.bPicIntra = 1;
        pp.wForwardRefPictureIndex = pp.wBackwardRefPictureIndex = 0xFFFF;
        pp.wBitstreamFcodes = 0xFFFF;
        pp.wBitstreamPCEelements = 3 << 12;
        for (uint32_t r = 0; r < hMB; ++r)
            slices[r] = {0, static_cast<uint16_t>(r), bytes * 8, r * bytes, 0, 0, 0, static_cast<uint16_t>(wMB), 0, 0};
        // Only the first matrix is marked as new. Its entries run from 1 to 64 and go two to a
        // register, so the first register must read 1 | 2 << 16 and a swapped or shifted load is
        // noticed.
        matrices.bNewQmatrix[0] = 1;
        for (int i = 0; i < 64; ++i)
            matrices.Qmatrix[0][i] = static_cast<uint16_t>(i + 1);
    }

    // The descriptors point into this object, so it must live until the execute is done. The
    // bitstream has to stay last, because the ring test replaces the last descriptor with its own.
    std::vector<DXVADDI_DECODEBUFFERDESC> buffers()
    {
        return {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &pp, sizeof pp),
                hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &matrices, sizeof matrices),
                hostBuffer(D3DDDIFMT_SLICECONTROLDATA, slices.data(),
                           static_cast<uint32_t>(slices.size() * sizeof(DXVA_SliceInfo))),
                hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits.data(), static_cast<uint32_t>(bits.size()))};
    }
};

TEST_F(MpegCnmTest, AnMpeg2FrameStartsWithItsPictureAndGoesOnWithSlicesOnly)
{
    make(DXVADDI_ModeMPEG2_VLD, 64, 48);
    ASSERT_TRUE(decoder_->cnmContextMpeg2);
    // 4 x 3 macroblocks are exactly the 64 x 48 pixels of the decoder.
    Mpeg2Picture p(4, 3);
    p.pp.wDecodedPictureIndex = 1;
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(run(p.buffers(), 1, true, &sent), 0);
    Pairs first = kqgtest::cnmPairs(sent);
    ASSERT_FALSE(first.empty());
    // The same reset pair is wanted twice, for two reasons: the context is new, which puts one at
    // the head of the list, and the picture is intra. A B picture in a later frame has neither.
    EXPECT_EQ(first[0], std::make_pair(0x4C1BCu, 0x100u)) << "the new context's reset";
    EXPECT_EQ(count(first, 0x4C1BC, 0x100), 2u) << "and the intra picture's";
    EXPECT_EQ(count(first, 0x4D008, 2u << 16 | 3), 1u);
    EXPECT_EQ(count(first, 0x4C1B8, 64), 1u);
    EXPECT_EQ(count(first, 0x4D024, 0xFFFFu << 16), 1u);
    EXPECT_EQ(count(first, 0x4D444, 1u | 2u << 16), 1u) << "the intra matrix's first pair";
    EXPECT_EQ(count(first, 0x4D4C4, 65u | 66u << 16), 0u) << "no second matrix";
    // The bitstream length is rounded up to a multiple of 512: the 3 * 64 = 192 bytes of this
    // picture become 512.
    EXPECT_EQ(count(first, 0x4C1A8, 512), 1u);
    EXPECT_EQ(count(first, 0x4C028, 14250000), 1u);
    EXPECT_EQ(count(first, 0x4C16C, 2), 1u);
    EXPECT_EQ(count(first, 0x4C108, decoder_->cnmContextMpeg2->workBase), 1u);
    EXPECT_EQ(count(first, 0x4C168, decoder_->cnmContextMpeg2->instanceId), 1u);
    // The order of the end matters as well as the content: the 0x4C164 write closes the list,
    // directly behind the one to 0x4C10C.
    EXPECT_EQ(first.back(), std::make_pair(0x4C164u, 3u));
    EXPECT_EQ(first[first.size() - 2], std::make_pair(0x4C10Cu, 0x10004u));
    // The record belongs to the picture that was decoded, number 1. It must carry the decoder's
    // current fence count, so that the picture can be tied to this kick-off.
    const RM_VIDEO_RECORD_EXC &record = target_->resource.videoInfo[1];
    EXPECT_EQ(record.cnmDecoded, 1u);
    EXPECT_EQ(record.cnmFence, decoder_->cnmFenceCount);

    const uint32_t frame = decoder_->dumpFrameCount;
    // Without BeginFrame this execute continues the same frame. The picture registers and the
    // resets are left out, and the closing value has 0x100 added: 0x103 instead of 3.
    ASSERT_EQ(run(p.buffers(), 1, false, &sent), 0);
    Pairs second = kqgtest::cnmPairs(sent);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0].first, 0x4C1A8u) << "slice registers only";
    EXPECT_EQ(count(second, 0x4C1BC, 0x100), 0u);
    EXPECT_EQ(count(second, 0x4DA44, frame), 101u);
    EXPECT_EQ(second.back(), std::make_pair(0x4C164u, 0x103u));
    EXPECT_EQ(count(second, 0x4C10C, 0x10000), 1u);
}

TEST_F(MpegCnmTest, Mpeg2ReferencesTakeTheirTriplesAndALargeBitstreamTheLongTimeOut)
{
    make(DXVADDI_ModeMPEG2_VLD, 1920, 1088);
    // The picture is only 45 x 36 macroblocks, far smaller than the decoder, so it is the
    // bitstream that brings the long time-out of 28500000, twice the usual 14250000.
    Mpeg2Picture p(45, 36);
    // One byte over 1 MiB. Rounded up to 512 bytes, the length becomes 0x100200.
    p.bits.resize(0x100001, 0x33);
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(run(p.buffers(), 0, true, &sent), 0);
    EXPECT_EQ(count(kqgtest::cnmPairs(sent), 0x4C028, 28500000), 1u);
    EXPECT_EQ(count(kqgtest::cnmPairs(sent), 0x4C1A8, 0x100200), 1u);

    // A B picture: both references, as surface entries of their own.
    Mpeg2Picture b(45, 36);
    b.pp.bPicIntra = 0;
    b.pp.bPicBackwardPrediction = 1;
    b.pp.wForwardRefPictureIndex = 1;
    b.pp.wBackwardRefPictureIndex = 2;
    ASSERT_EQ(run(b.buffers(), 3, true, &sent), 0);
    const Pairs list = kqgtest::cnmPairs(sent);
    // The register holds indices into the decoder's surface table and not the picture numbers 1
    // and 2, so the test asks the decoder for them.
    const uint32_t f = decoder_->FindSurfaceEntryIndex(&target_->resource, 1);
    const uint32_t bw = decoder_->FindSurfaceEntryIndex(&target_->resource, 2);
    EXPECT_EQ(count(list, 0x4D004, bw << 16 | f), 1u);
    // An entry has three registers, 12 bytes in total. The first is looked up for the forward
    // reference and the third, 8 bytes further, for the backward one: entry 1 starts at 0x4D654,
    // and the third register of entry 2 is 0x4D668.
    EXPECT_NE(valueOf(list, 0x4D648 + 12 * f), nullptr);
    EXPECT_NE(valueOf(list, 0x4D650 + 12 * bw), nullptr);
    EXPECT_EQ(count(list, 0x4C1BC, 0x100), 0u) << "no intra reset";
}

TEST_F(MpegCnmTest, Mpeg2PicturesWithFewerSlicesThanRowsAreFlagged)
{
    make(DXVADDI_ModeMPEG2_VLD, 64, 96);
    // 96 lines are six macroblock rows, so one field has three. Taking away the last slice leaves
    // two, fewer than the rows.
    Mpeg2Picture field(4, 3);  // a field of three rows in two slices
    field.pp.bPicStructure = 1;
    field.slices.pop_back();
    field.pp.wDecodedPictureIndex = 2;
    std::vector<kqgtest::RecordedSubmission> sent;
    // Such a picture is no error to the caller: the execute succeeds, but nothing reaches the
    // engine and bit 0x20 in the picture's status marks it.
    EXPECT_EQ(run(field.buffers(), 2, true, &sent), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(target_->resource.videoInfo[2].status0 & 0x20, 0x20);
}

// Slice control is taken only from the execute that carries it: the records of an earlier
// one are not this picture's, and their memory may be gone.
TEST_F(MpegCnmTest, AnMpeg2ExecuteWithoutSlicesOfItsOwnIsRefused)
{
    make(DXVADDI_ModeMPEG2_VLD, 64, 48);
    Mpeg2Picture p(4, 3);
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(run(p.buffers(), 0, true, &sent), 0);
    // The swap frees the records of the first execute instead of just emptying the vector, so
    // nothing of them can be used again.
    std::vector<DXVA_SliceInfo>().swap(p.slices);
    EXPECT_EQ(executeWithoutSlices(decoder_, &p.pp, sizeof p.pp, p.bits, &sent), kInvalid);
    EXPECT_TRUE(sent.empty());
}

TEST_F(MpegCnmTest, Mpeg2PicturesTheDeviceCannotTakeAreRefused)
{
    // Forty pictures are more than the surface table's 32 entries. That way picture 32 is a valid
    // part of the target, and its refusal further down comes from the table alone.
    make(DXVADDI_ModeMPEG2_VLD, 64, 48, 40);
    // The ring entry for this size holds 64 * 48 = 3,072 bytes, so the second case is one byte too
    // long.
    const struct {
        const char *name;
        void (*change)(Mpeg2Picture &);
    } cases[] = {
        {"a current picture beyond the target", [](Mpeg2Picture &p) { p.pp.wDecodedPictureIndex = 40; }},
        {"a bitstream larger than the ring entry", [](Mpeg2Picture &p) { p.bits.resize(64 * 48 + 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mpeg2Picture p(4, 3);
        c.change(p);
        const uint16_t index = p.pp.wDecodedPictureIndex;
        std::vector<kqgtest::RecordedSubmission> sent;
        // The render target must itself be valid, so picture 0 is set when the case asks for
        // picture 40. The parameters keep the 40, and that is what has to be refused.
        EXPECT_EQ(run(p.buffers(), index < 40 ? index : 0, true, &sent), kInvalid);
        EXPECT_TRUE(sent.empty());
    }
    // The surface table's 33rd distinct picture has no register group.
    for (uint32_t i = 0; i < 32; ++i) {
        // Each round decodes into another picture, so the 32 rounds fill the table with 32
        // different surfaces.
        Mpeg2Picture p(4, 3);
        p.pp.wDecodedPictureIndex = static_cast<uint16_t>(i);
        std::vector<kqgtest::RecordedSubmission> sent;
        ASSERT_EQ(run(p.buffers(), i, true, &sent), 0) << i;
    }
    Mpeg2Picture p(4, 3);
    p.pp.wDecodedPictureIndex = 32;
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(run(p.buffers(), 32, true, &sent), kInvalid);
    EXPECT_TRUE(sent.empty());
    // A refusal leaves no mark on the picture, unlike the picture with too few slices, which is
    // accepted and flagged.
    EXPECT_EQ(target_->resource.videoInfo[32].status0, 0);
}

TEST_F(MpegCnmTest, ARefusedCnMKickOffLeavesThePictureUndecided)
{
    make(DXVADDI_ModeMPEG2_VLD, 64, 48);
    Mpeg2Picture p(4, 3);
    std::vector<kqgtest::RecordedSubmission> sent;
    // A first picture that succeeds gets the start of the context out of the way, so the failure
    // below falls on an ordinary kick-off.
    ASSERT_EQ(run(p.buffers(), 0, true, &sent), 0);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 1);
    // Both values would move on with a submission that was accepted. They are saved here to show
    // that the refused one is taken back, or never counted.
    const uint32_t useCount = own->useCount, ring = decoder_->bitstreamIndex;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    p.pp.wDecodedPictureIndex = 1;
    EXPECT_NE(run(p.buffers(), 1, true, &sent), 0);
    // Copied out because EXPECT_EQ takes references, and these fields belong to packed records.
    const uint32_t after[3] = {own->useCount, decoder_->bitstreamIndex, target_->resource.videoInfo[1].cnmDecoded};
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], ring);
    EXPECT_EQ(after[2], 0u);
}

// -----------------------------------------------------------------------------------
// MPEG-4

struct Mpeg4Picture {
    // One slice record, left at zero, is enough here because this path does not read its contents.
    _DXVA_PicParams_MPEG4_CnM pp{};
    _DXVA_SliceInfo_MPEG4 slice{};
    // Parentheses are not allowed directly in a member initializer, and braces would be read as a
    // list of two elements, so the vector of 256 bytes is written out.
    std::vector<uint8_t> bits = std::vector<uint8_t>(256, 0x44);

    Mpeg4Picture(uint16_t width, uint16_t height)
    {
        pp.wPicWidth = width;
        pp.wPicHeight = height;
        pp.bPicStructure = 3;
        pp.wForwardRefPictureIndex = pp.wBackwardRefPictureIndex = 0xFFFF;
    }

    // The first descriptor points at `pp` itself, so the execute's size rewrite changes this
    // object. A second run would start from the rewritten values, which is why the tests build a
    // new picture for each.
    std::vector<DXVADDI_DECODEBUFFERDESC> buffers()
    {
        return {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &pp, sizeof pp),
                hostBuffer(D3DDDIFMT_SLICECONTROLDATA, &slice, sizeof slice),
                hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits.data(), static_cast<uint32_t>(bits.size()))};
    }
};

TEST_F(MpegCnmTest, AnMpeg4PictureIsRewrittenIntoMacroblocksAndCarriesTheWholeList)
{
    make(QIL_CnMMPEG4, 1920, 1080);
    ASSERT_TRUE(decoder_->cnmContextMpeg4);
    Mpeg4Picture p(1920, 1080);
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(run(p.buffers(), 0, true, &sent), 0);
    // 1920 is 120 macroblocks and 1080 rounds up from 67.5 to 68; both are stored less one.
    // Register 0x4D008 below gets the same two numbers, while 0x4C1B8 still gets the width in
    // pixels.
    EXPECT_EQ(p.pp.wPicWidth, 119);
    EXPECT_EQ(p.pp.wPicHeight, 67);
    const Pairs list = kqgtest::cnmPairs(sent);
    EXPECT_EQ(count(list, 0x4D008, 67u << 16 | 119), 1u);
    EXPECT_EQ(count(list, 0x4C1B8, 1920), 1u);
    EXPECT_EQ(count(list, 0x4C1BC, 0x100), 2u) << "the reset and the picture without references";
    EXPECT_EQ(count(list, 0x4C178, 0), 1u);
    // The value tells the two formats apart: 3 here, and 2 in the MPEG-2 list.
    EXPECT_EQ(count(list, 0x4C16C, 3), 1u);
    EXPECT_EQ(count(list, 0x4C1A8, 256), 1u);
    EXPECT_EQ(count(list, 0x4C028, 28500000), 1u) << "wider than 120 macroblocks";
    // This address is the one directly behind the 32 surface triples: 0x4D5D0 + 32 * 12 = 0x4D750.
    EXPECT_NE(valueOf(list, 0x4D750), nullptr);
    EXPECT_EQ(list.back(), std::make_pair(0x4C164u, 3u));
}

TEST_F(MpegCnmTest, Mpeg4ReferencesBelow32TakeTriplesAndDivX311ItsMode)
{
    make(QIL_CnMMPEG4, 352, 288, 40);
    // The current picture has a triple of its own, so the count starts at 1 and grows by one for
    // each reference below 32. Index 32 gets no triple, but it is not the 0xFFFF of a missing
    // reference either, so it brings no reset.
    const struct {
        const char *name;
        uint16_t forward, backward;
        uint8_t divx;
        size_t resets;  // in the picture registers
        size_t triples;
    } cases[] = {
        {"no references", 0xFFFF, 0xFFFF, 0, 1, 1},
        {"an index of 32", 32, 0xFFFF, 0, 0, 1},
        {"a forward reference", 1, 0xFFFF, 0, 0, 2},
        {"both references, DivX 3.11", 1, 2, 1, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mpeg4Picture p(352, 288);
        p.pp.wForwardRefPictureIndex = c.forward;
        p.pp.wBackwardRefPictureIndex = c.backward;
        p.pp.bDivX311 = c.divx;
        std::vector<kqgtest::RecordedSubmission> sent;
        ASSERT_EQ(run(p.buffers(), 3, true, &sent), 0);
        const Pairs list = kqgtest::cnmPairs(sent);
        // A new context opens its list with a reset of its own. Only the first case has it, and it
        // is subtracted so that the number covers the picture registers alone.
        const size_t resets = count(list, 0x4C1BC, 0x100) - (list[0].first == 0x4C1BC ? 1 : 0);
        EXPECT_EQ(resets, c.resets);
        size_t triples = 0;
        // A triple is counted once, by its first register: an address in the range of 32 triples
        // whose distance from the start is a multiple of 12. The other two, at 4 and 8, are passed
        // over.
        for (const auto &pair : list)
            triples += pair.first >= 0x4D5D0 && pair.first < 0x4D5D0 + 12 * 32 && (pair.first - 0x4D5D0) % 12 == 0;
        EXPECT_EQ(triples, c.triples);
        EXPECT_EQ(count(list, 0x4C178, c.divx), 1u);
    }
    // Size fields of 0 are refused.
    Mpeg4Picture zero(0, 288);
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(run(zero.buffers(), 0, true, &sent), kInvalid);
    EXPECT_TRUE(sent.empty());
}

// -----------------------------------------------------------------------------------
// Both

// A bitstream the front end wrote into the ring is read from its data offset on (MPEG-2:
// from its first slice on): the engine is pointed there, and a read that would pass the
// entry's end (64 x 32 = 2,048 bytes) is refused with nothing submitted, as on H.264.
TEST_F(MpegCnmTest, ABitstreamInTheRingIsReadFromItsOffsetWithinTheEntry)
{
    // What counts is offset plus first slice plus length against 2,048: 1000 + 1000 = 2000 fits,
    // 2000 + 1000 = 3000 does not, and a first slice at 100 turns the fitting read into 1000 + 100
    // + 1000 = 2100.
    const struct {
        const char *name;
        uint32_t offset, bytes, firstSlice;
        bool taken;
    } cases[] = {
        {"the whole entry", 0, 2048, 0, true},
        {"bytes 1,000 to 2,000", 1000, 1000, 0, true},
        {"bytes 2,000 to 3,000", 2000, 1000, 0, false},
        {"an offset past the entry", 4000, 16, 0, false},
        {"a first slice that moves the read past the end", 1000, 1000, 100, false},
    };
    for (bool mpeg4 : {false, true}) {
        make(mpeg4 ? QIL_CnMMPEG4 : DXVADDI_ModeMPEG2_VLD, 64, 32);
        for (const auto &c : cases) {
            if (mpeg4 && c.firstSlice)
                continue;  // the MPEG-4 path reads no slice entry
            SCOPED_TRACE(std::string(mpeg4 ? "MPEG-4, " : "MPEG-2, ") + c.name);
            DXVADDI_DECODEBUFFERDESC ring = ringBitstream(c.bytes);
            ring.DataOffset = c.offset;
            Mpeg2Picture p2(4, 2);
            p2.slices[0].dwSliceDataLocation = c.firstSlice;
            Mpeg4Picture p4(64, 32);
            std::vector<DXVADDI_DECODEBUFFERDESC> buffers = mpeg4 ? p4.buffers() : p2.buffers();
            // The bitstream is the last descriptor in both pictures' lists, so this swaps the host
            // memory for the ring and leaves the other buffers as they are.
            buffers.back() = ring;
            std::vector<kqgtest::RecordedSubmission> sent;
            ASSERT_EQ(run(buffers, 0, true, &sent), c.taken ? 0 : kInvalid);
            // This has to be an ASSERT, since sent[0] is read right after it.
            ASSERT_EQ(sent.size(), c.taken ? 1u : 0u);
            if (!c.taken)
                continue;
            const CnmList list(sent[0]);
            // The address in register 0x4C1AC is patched at submission, so the read position is
            // checked through the patch's offset and not through the register's value.
            const kqgtest::StreamPatch *read = list.patch(list.find(0x4C1AC));
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(read->offset, c.offset + c.firstSlice);
        }
        // The next format needs a decoder of its own, and make() just overwrites the pointer, so
        // the old one is destroyed first.
        destroyDecoder(decoder_);
    }
}

}  // namespace
}  // namespace decodetest
