// Real MPEG-2 streams through the VCP decode path, picture by picture, compared with the
// test-side feeder's own parse of the same streams: the ring entry's bytes, each slice's
// command block (position, size, macroblocks, picture control word, matrices), the
// parameter block and its relocations, and the picture's sync words must be what the
// parse says. The feeder's parse itself is checked against ffmpeg's header traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decode_fixture.h"
#include "support/bitstream_buffer.h"
#include "support/engine_words.h"
#include "support/mpeg2_feeder.h"
#include "support/mpeg2_syntax.h"
#include "support/trace_headers.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

using kqgtest::Mpeg2FeedPicture;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

struct Mpeg2Stream {
    const char *name;
    uint32_t pictures;
};

const Mpeg2Stream kMpeg2Streams[] = {
    {"mpeg2_352x288_prog_ipb", 25},
    {"mpeg2_352x288_tff", 20},
    {"mpeg2_352x288_intra", 10},
    {"mpeg2_720x576_tff_slices_matrix", 8},
    {"mpeg2_1920x1072_prog", 6},
};

// Shared by the feeder and the target, so that each surface number the feeder hands out names a
// picture of the target.
constexpr uint32_t kMpeg2Surfaces = 4;

std::string mpeg2Path(const Mpeg2Stream &s)
{
    return std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + s.name + ".m2v";
}

// Rounds up to a multiple of 128, the size the VCP checks expect: 300 becomes 384, while 256 and 0
// stay as they are.
uint32_t padded(size_t bytes)
{
    return static_cast<uint32_t>((bytes + 127) / 128 * 128);
}

// Sets the ground for the stream tests, which take the feeder's parse as the expected value. The
// feeder runs to the end first; its units must then match the trace's four header kinds one for
// one, in stream order. The sizes are compared before the loop because it indexes both lists.
TEST(Mpeg2FeederTest, ItsParseAgreesWithTheHeaderTraces)
{
    for (const Mpeg2Stream &s : kMpeg2Streams) {
        SCOPED_TRACE(s.name);
        kqgtest::Mpeg2Feeder feeder(kqgtest::readStream(mpeg2Path(s)), kMpeg2Surfaces);
        Mpeg2FeedPicture picture;
        uint32_t pictures = 0;
        while (feeder.next(&picture))
            ++pictures;
        ASSERT_EQ(feeder.error(), "");
        EXPECT_EQ(pictures, s.pictures);
        const auto trace = kqgtest::TraceHeaders(mpeg2Path(s));
        const auto units = kqgtest::TraceUnitsOf(
            trace, {"Sequence Header", "Picture Header", "Picture Coding Extension", "Slice Header"});
        const auto &parsed = feeder.parsedUnits();
        ASSERT_EQ(parsed.size(), units.size());
        for (size_t i = 0; i < parsed.size(); ++i) {
            ASSERT_EQ(parsed[i].kind, units[i]->name) << "unit " << i;
            ASSERT_EQ(kqgtest::TraceMismatch(*units[i], parsed[i].elements), "") << "unit " << i;
        }
    }
}

// Drives the feeder's pictures through a decoder. decodeStream() sets up and executes each
// picture, then hands the submissions to checkPicture() for the VCP or checkCnmPicture() for the
// CnM engine, which read the decoder's buffers through the members kept here.
class Mpeg2StreamTest : public DecodeDeviceTest {
protected:
    void decodeStream(const Mpeg2Stream &s, bool cnm);
    void checkCnmPicture(const Mpeg2FeedPicture &picture, const std::vector<kqgtest::RecordedSubmission> &sent,
                         uint32_t ringIndex);
    void checkPicture(const Mpeg2FeedPicture &picture, const std::vector<kqgtest::RecordedSubmission> &sent,
                      uint32_t ringIndex, uint32_t useCount);

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
};

void Mpeg2StreamTest::decodeStream(const Mpeg2Stream &s, bool cnm)
{
    kqg_emu_set_hyper_decode(1, cnm ? 1 : 0);
    kqgtest::Mpeg2Feeder feeder(kqgtest::readStream(mpeg2Path(s)), kMpeg2Surfaces);
    Mpeg2FeedPicture picture;
    uint32_t pictures = 0;
    while (feeder.next(&picture)) {
        SCOPED_TRACE("picture " + std::to_string(pictures));
        // The stream's size is known only once the feeder has parsed a picture, so the decoder and
        // target are made on the first pass and kept for the others.
        if (pictures++ == 0) {
            width_ = feeder.width();
            height_ = feeder.height();
            decoder_ = decoder(DXVADDI_ModeMPEG2_VLD, width_, height_);
            ASSERT_NE(decoder_, nullptr);
            target_ = target(width_, height_, kMpeg2Surfaces);
            ASSERT_NE(target_, nullptr);
        }
        ASSERT_EQ(setTarget(decoder_, target_, picture.surface), 0);
        decoder_->BeginFrame(nullptr);
        ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
        // The slices are in the ring already, as the VA-API library leaves them.
        ASSERT_EQ(kqgtest::writeBitstream(device(), decoder_, static_cast<uint16_t>(picture.surface), picture.bitstream),
                  0);
        const DXVADDI_DECODEBUFFERDESC bitstream = ringBitstream(static_cast<uint32_t>(picture.bitstream.size()));
        // Read before the execute, together with the use count: the index names the ring entry
        // this picture's bytes went into, and the count is the base for the fence value expected
        // afterwards.
        const uint32_t ringIndex = decoder_->bitstreamIndex;
        const uint32_t useCount = rmSubresourceAllocation(&target_->resource, picture.surface)->useCount;
        // A copy goes to the execute so that picture.slices stays as parsed for the checks.
        std::vector<DXVA_SliceInfo> slices = picture.slices;
        const size_t before = kqg_emu_submission_count();
        ASSERT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &picture.params, sizeof picture.params),
                                     hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &picture.matrices,
                                                sizeof picture.matrices),
                                     hostBuffer(D3DDDIFMT_SLICECONTROLDATA, slices.data(),
                                                static_cast<uint32_t>(slices.size() * sizeof(DXVA_SliceInfo))),
                                     bitstream}),
                  0);
        EXPECT_EQ(target_->resource.videoInfo[picture.surface].status0 & 0x20, 0) << "not flagged as bad input";
        if (cnm)
            checkCnmPicture(picture, kqgtest::submissionsSince(before), ringIndex);
        else
            checkPicture(picture, kqgtest::submissionsSince(before), ringIndex, useCount);
        // An ASSERT in a check function returns only from that function, so the loop has to stop
        // here itself.
        if (HasFatalFailure())
            return;
    }
    // A parse error also ends the loop, and would otherwise look like a short stream.
    ASSERT_EQ(feeder.error(), "");
    EXPECT_EQ(pictures, s.pictures);
}

void Mpeg2StreamTest::checkPicture(const Mpeg2FeedPicture &picture,
                                   const std::vector<kqgtest::RecordedSubmission> &sent, uint32_t ringIndex,
                                   uint32_t useCount)
{
    DUZ2DecodeDevice9_exc &d = *decoder_;
    const uint32_t n = static_cast<uint32_t>(picture.slices.size());
    const uint32_t size = padded(picture.bitstream.size());
    const uint32_t wMB = picture.params.wPicWidthInMBminus1 + 1u, hMB = picture.params.wPicHeightInMBminus1 + 1u;

    // The ring entry: the slices as the stream has them, zeros to the padded size.
    const uint8_t *entry = kernelMemory(d.mpeg2Bitstream[ringIndex]);
    ASSERT_EQ(memcmp(entry, picture.bitstream.data(), picture.bitstream.size()), 0);
    EXPECT_TRUE(std::all_of(entry + picture.bitstream.size(), entry + size, [](uint8_t b) { return b == 0; }));

    // The command blocks.
    const auto *blocks = reinterpret_cast<const uint32_t *>(kernelMemory(d.mpeg2SliceCommands));
    kqgtest::ExpectMpeg2SliceBlocks(picture, blocks, size);

    // The parameter block and its relocations.
    const auto *params = reinterpret_cast<const uint32_t *>(kernelMemory(d.mpeg2PictureBlock));
    EXPECT_EQ(params[0], n);
    // Word 3 holds the padded size plus one from bit 8 up: 300 bytes pad to 384 and give 385 << 8
    // = 0x18100.
    EXPECT_EQ(params[3], (size + 1) << 8);
    // A 352x288 picture is 22 by 18 macroblocks, so the word is 21 << 16 | 17.
    EXPECT_EQ(params[12], (wMB - 1) << 16 | (hMB - 1));
    ASSERT_EQ(sent.size(), 1u);
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    const uint32_t blockHandle = devtest::kernelHandle(d.mpeg2PictureBlock);
    const auto writes = kqgtest::commandsOf(commands, VideoCommandKind::MemoryWrite);
    // Finds the memory write aimed at a byte offset of the parameter block. Patch 1 is the
    // destination, and patches 2 and 3 are the addresses in the pair written there; null means
    // that no such write was sent.
    auto pairAt = [&](uint32_t offset) -> const VideoCommand * {
        for (const VideoCommand &c : writes) {
            const kqgtest::StreamPatch *target = c.patchAt(1);
            if (target && target->handle == blockHandle && target->offset == offset)
                return &c;
        }
        return nullptr;
    };
    const VideoCommand *bits = pairAt(8);
    ASSERT_NE(bits, nullptr);
    ASSERT_NE(bits->patchAt(2), nullptr);
    EXPECT_EQ(bits->patchAt(2)->handle, devtest::kernelHandle(d.mpeg2Bitstream[ringIndex]));
    EXPECT_EQ(bits->patchAt(2)->offset, 0u) << "the first slice starts the entry";
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, picture.surface);
    const VideoCommand *targetPair = pairAt(32);
    ASSERT_NE(targetPair, nullptr);
    ASSERT_NE(targetPair->patchAt(3), nullptr);
    EXPECT_EQ(targetPair->patchAt(3)->handle, devtest::kernelHandle(*own));
    const uint16_t refs[2] = {picture.params.wForwardRefPictureIndex, picture.params.wBackwardRefPictureIndex};
    const VideoCommand *references = pairAt(40);
    for (uint32_t k = 0; k < 2; ++k) {
        const kqgtest::StreamPatch *patch = references ? references->patchAt(2 + k) : nullptr;
        if (refs[k] == 0xFFFF) {
            EXPECT_EQ(patch, nullptr) << "reference " << k;
            continue;
        }
        ASSERT_NE(patch, nullptr) << "reference " << k;
        EXPECT_EQ(patch->handle, devtest::kernelHandle(*rmSubresourceAllocation(&target_->resource, refs[k])));
    }

    // The picture's sync object: signalled with the next value.
    const uint32_t count = own->useCount, syncId = own->gpuSyncId;  // packed records
    EXPECT_EQ(count, useCount + 1);
    bool signalled = false;
    for (const VideoCommand &c : kqgtest::commandsOf(commands, VideoCommandKind::SyncFence))
        signalled |= c.id == syncId && c.value64 == useCount + 1u;
    EXPECT_TRUE(signalled);
}

// The CnM engine's list: the picture's sizes, f_codes, coding extension and matrices as the
// parse gives them, and the ring entry's bytes from the first slice on.
void Mpeg2StreamTest::checkCnmPicture(const Mpeg2FeedPicture &picture,
                                      const std::vector<kqgtest::RecordedSubmission> &sent, uint32_t ringIndex)
{
    const DUZ2DecodeDevice9_exc &d = *decoder_;
    ASSERT_EQ(memcmp(kernelMemory(d.cnmBitstream[ringIndex]), picture.bitstream.data(), picture.bitstream.size()), 0);
    ASSERT_EQ(sent.size(), 1u);
    const auto list = kqgtest::cnmPairs(sent);
    // Looks for a register and value anywhere in the list; the order of the writes is not checked.
    auto has = [&](uint32_t reg, uint32_t value) {
        return std::find(list.begin(), list.end(), std::make_pair(reg, value)) != list.end();
    };
    const kqgtest::Mpeg2FeedSyntax &s = picture.syntax;
    const uint32_t wMB = (width_ + 15) / 16, hMB = (height_ + 15) / 16;
    EXPECT_TRUE(has(0x4D008, (hMB - 1) << 16 | (wMB - 1)));
    // The four f_codes take a nibble each from bit 31 down, forward horizontal first: 3, 3, 2, 2
    // give 0x33220000.
    EXPECT_TRUE(has(0x4D024, (s.fCode[0][0] << 12 | s.fCode[0][1] << 8 | s.fCode[1][0] << 4 | s.fCode[1][1]) << 16));
    // A frame picture (structure 3) with framePredFrameDct set and the other fields zero gives 3
    // << 12 | 1 << 10 = 0x3400.
    EXPECT_TRUE(has(0x4D028, s.intraDcPrecision << 14 | s.pictureStructure << 12 | s.topFieldFirst << 11 |
                                 s.framePredFrameDct << 10 | s.concealmentMotionVectors << 9 | s.qScaleType << 8 |
                                 s.intraVlcFormat << 7 | s.alternateScan << 6));
    for (uint32_t j = 0; j < 32; ++j) {
        // Each matrix is 64 entries packed two to a register, the even one in the low half: 8 and
        // 16 give 0x00100008. The 32 intra registers end at 0x4D4C0 and the non-intra ones follow
        // directly.
        ASSERT_TRUE(has(0x4D444 + 4 * j, s.intraMatrix[2 * j] | uint32_t{s.intraMatrix[2 * j + 1]} << 16)) << j;
        ASSERT_TRUE(has(0x4D4C4 + 4 * j, s.nonIntraMatrix[2 * j] | uint32_t{s.nonIntraMatrix[2 * j + 1]} << 16)) << j;
    }
    const uint32_t size = static_cast<uint32_t>(picture.bitstream.size());
    // This engine's size is rounded up to 512 bytes, not to the 128 of the VCP path: 1000 becomes
    // 1024.
    EXPECT_TRUE(has(0x4C1A8, (size + 511) / 512 * 512));
    // The higher value is due above 1 MiB of bitstream, 120 macroblocks of width or 64 of height.
    // The 1920x1072 stream is exactly 120 wide and gets it by its 67 rows.
    EXPECT_TRUE(has(0x4C028, size > 0x100000 || wMB > 120 || hMB > 64 ? 28500000u : 14250000u));
}

TEST_F(Mpeg2StreamTest, EachPictureReachesTheEngineAsTheParseSays)
{
    decodeEachStream(kMpeg2Streams, decoder_, [&](const Mpeg2Stream &s) { decodeStream(s, false); });
}

TEST_F(Mpeg2StreamTest, EachPictureReachesTheCnMEngineAsTheParseSays)
{
    decodeEachStream(kMpeg2Streams, decoder_, [&](const Mpeg2Stream &s) { decodeStream(s, true); });
}

}  // namespace
}  // namespace decodetest
