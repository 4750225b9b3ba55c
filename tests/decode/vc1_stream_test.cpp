// Real VC-1 streams through both engines' bitstream paths, picture by picture, compared
// with the test-side feeder's own parse: the sequence facts agree with the media index,
// the ring entry holds the picture's bytes, the VCP second-pass flags and size words carry
// the sequence and entry-point flags, the picture type and the profile, and the CnM
// picture registers carry the parameter words, in macroblocks for Simple and Main.
#include <gtest/gtest.h>

#include <cstring>

#include "decode_fixture.h"
#include "h264_cnm_fixture.h"
#include "support/engine_words.h"
#include "support/vc1_feeder.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

using kqgtest::Vc1FeedPicture;
using kqgtest::Vc1PictureType;

// One media file and what the tests expect of it. `name` is the file's stem, to which the tests
// add ".wmv", and it also labels failures through SCOPED_TRACE. `packets` is handed to the feeder.
struct Vc1Stream {
    const char *name;
    uint32_t packets;
    uint32_t bPictures;  // at least
};

const Vc1Stream kVc1Streams[] = {
    {"vc1_simple_wmv3_1280x720_timecode", 3, 0},
    {"vc1_main_wmv3_720x480_timecode", 3, 0},
    {"vc1_advanced_wvc1_1280x720_timecode", 3, 0},
    {"vc1_advanced_wvc1_320x180_elephantsdream_bframes", 8, 1},
    {"vc1_advanced_wvc1_120x80_tiny", 4, 0},
};

// The feeder and the render target are both built with this count, so the surface number in each
// fed picture stays a valid index into the target's surfaces.
constexpr uint32_t kVc1Surfaces = 4;

std::string mediaPath(const std::string &file)
{
    return std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + file;
}

TEST(Vc1FeederTest, ItsFactsAgreeWithTheIndexAndItsPicturesCarryTypes)
{
    for (const Vc1Stream &s : kVc1Streams) {
        SCOPED_TRACE(s.name);
        const std::string file = std::string(s.name) + ".wmv";
        kqgtest::Vc1Feeder feeder(mediaPath(file), s.packets, kVc1Surfaces);
        ASSERT_EQ(feeder.error(), "");
        const auto index = kqgtest::Vc1IndexFacts(mediaPath("INDEX.tsv"), file);
        // An empty index result would let the loop below pass without comparing anything.
        ASSERT_FALSE(index.empty());
        for (const auto &[name, value] : index)
            EXPECT_EQ(feeder.facts()[name], value) << name;
        Vc1FeedPicture picture;
        uint32_t pictures = 0, bPictures = 0;
        while (feeder.next(&picture)) {
            // This checks both directions: the first picture must be I, and no later one may be.
            EXPECT_EQ(picture.type == Vc1PictureType::I, pictures == 0) << pictures;
            bPictures += picture.type == Vc1PictureType::B;
            const DXVA_PictureParameters &p = picture.params;
            // Despite the field's name, the feeder gives the width in pixels minus one, for
            // example 1279 for a 1280-wide stream, whatever the profile.
            EXPECT_EQ(p.wPicWidthInMBminus1 + 1u, feeder.width());
            // 0xFFFF marks an absent reference, and a B picture needs a backward one.
            if (picture.type == Vc1PictureType::B) {
                EXPECT_NE(p.wBackwardRefPictureIndex, 0xFFFF);
            }
            ++pictures;
        }
        ASSERT_EQ(feeder.error(), "");
        EXPECT_GE(pictures, 3u);
        EXPECT_GE(bPictures, s.bPictures);
        // The packing as the VDPAU front end does it, extended_mv and extended_dmv where
        // the published layout has them.
        kqgtest::Vc1SequenceFacts f;
        f.advanced = true;
        f.values = {{"extended_mv", 1}, {"extended_dmv", 1}, {"overlap", 1}, {"interlace", 1}};
        const DXVA_PictureParameters p = kqgtest::PackVc1Parameters(f, Vc1PictureType::BI, 1280, 720);
        EXPECT_EQ(p.bPicSpatialResid8, 0x08);
        EXPECT_EQ(p.bPicDeblockConfined, 0x04 | 0x20 | 0x01);
        EXPECT_EQ(p.bPicDeblocked, 0x42);
        EXPECT_EQ(p.bPicExtrapolation, 2);
        // The OR is zero only if both fields are zero, so a BI picture must raise neither the
        // intra nor the backward flag.
        EXPECT_EQ(p.bPicIntra | p.bPicBackwardPrediction, 0);
    }
}

class Vc1StreamTest : public DecodeDeviceTest {
protected:
    // Each picture of the stream on a decoder of its own; `check` sees the picture before
    // it was executed, the ring entry it went to and the submission.
    template <typename Check>
    void decodeStream(const Vc1Stream &s, bool cnm, Check check)
    {
        kqgtest::Vc1Feeder feeder(mediaPath(std::string(s.name) + ".wmv"), s.packets, kVc1Surfaces);
        ASSERT_EQ(feeder.error(), "");
        // The switch has to be set before the decoder is created; the check on `cnmContextVc1`
        // below confirms which engine path was chosen.
        if (cnm)
            kqg_emu_set_hyper_decode(1, 1);
        decoder_ = decoder(DXVADDI_ModeVC1_D, feeder.width(), feeder.height());
        ASSERT_TRUE(decoder_);
        ASSERT_EQ(decoder_->cnmContextVc1 != nullptr, cnm);
        D3D9DRV_RESOURCE *surfaces = target(feeder.width(), feeder.height(), kVc1Surfaces);
        ASSERT_TRUE(surfaces);
        Vc1FeedPicture picture;
        for (uint32_t n = 0; feeder.next(&picture); ++n) {
            SCOPED_TRACE(n);
            ASSERT_EQ(setTarget(decoder_, surfaces, picture.surface), 0);
            ASSERT_EQ(useTargetForReferences(decoder_, surfaces), 0);
            // execute() receives pointers into `picture`, so the comparisons use a copy taken
            // beforehand, which a write through those pointers can't alter.
            const Vc1FeedPicture given = picture;
            // Read before execute(), so that the entry checked is the one current at submission
            // even if the index moves on.
            const uint32_t ring = decoder_->bitstreamIndex;
            const size_t before = kqg_emu_submission_count();
            ASSERT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &picture.params, sizeof picture.params),
                                         hostBuffer(D3DDDIFMT_SLICECONTROLDATA, &picture.slice, sizeof picture.slice),
                                         hostBuffer(D3DDDIFMT_BITSTREAMDATA, picture.bitstream.data(),
                                                    static_cast<uint32_t>(picture.bitstream.size()))}),
                      0);
            const auto sent = kqgtest::submissionsSince(before);
            ASSERT_EQ(sent.size(), 1u);
            const MM_ALLOCATION_EXC &entry = cnm ? decoder_->cnmBitstream[ring] : decoder_->vc1Bitstream[ring];
            // Only the picture's own length is compared; whatever follows it in the ring entry is
            // not looked at here.
            EXPECT_EQ(memcmp(kernelMemory(entry), given.bitstream.data(), given.bitstream.size()), 0);
            check(feeder.facts(), given, sent[0]);
            // A fatal assertion inside `check` returns only from that callable, so the loop has to
            // stop itself.
            if (HasFatalFailure())
                return;
        }
    }

    // A member rather than a local, because the callbacks read the decoder's command buffer while
    // decodeStream is running.
    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
};

TEST_F(Vc1StreamTest, TheVcpBlocksCarryTheStreamsFlags)
{
    decodeEachStream(kVc1Streams, decoder_, [&](const Vc1Stream &s) {
        decodeStream(s, false, [&](const kqgtest::Vc1SequenceFacts &f, const Vc1FeedPicture &picture,
                                   const kqgtest::RecordedSubmission &) {
            // The pointer counts 32-bit words, so the second-pass block starts at word 512, which
            // is byte 2048.
            const uint32_t *second = reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->vc1CommandBuffer)) +
                                     2 * 256;
            const DXVA_PictureParameters &p = picture.params;
            EXPECT_EQ(second[4], kqgtest::Vc1SecondPassFlags(f, picture.type));
            // Height starts at bit 0 and width at bit 12, both in pixels, with rangered at bit 24
            // and the advanced flag at bit 25. An advanced 1280x720 stream without rangered gives
            // 0x025002D0.
            EXPECT_EQ(second[5], (p.wPicHeightInMBminus1 + 1u) | (p.wPicWidthInMBminus1 + 1u) << 12 |
                                     f["rangered"] << 24 | (f.advanced ? 1u : 0u) << 25);
            // The size sits above the low byte, which is not compared, and is one more than the
            // bytes given; the CnM register further down takes the exact size.
            EXPECT_EQ(second[3] >> 8, picture.bitstream.size() + 1);
        });
    });
}

TEST_F(Vc1StreamTest, TheCnmRegistersCarryTheParameterWords)
{
    decodeEachStream(kVc1Streams, decoder_, [&](const Vc1Stream &s) {
        decodeStream(s, true, [&](const kqgtest::Vc1SequenceFacts &f, const Vc1FeedPicture &picture,
                                  const kqgtest::RecordedSubmission &submission) {
            DXVA_PictureParameters p = picture.params;
            // Adding 16 to a value already reduced by one rounds up to whole macroblocks: 1279
            // becomes 1295 / 16 = 80, stored as 79, and 479 becomes 495 / 16 = 30, stored as 29.
            // Advanced streams keep their pixel values.
            if (!f.advanced) {
                // Simple and Main reach the engine in macroblocks minus one.
                p.wPicWidthInMBminus1 = static_cast<uint16_t>((p.wPicWidthInMBminus1 + 16) / 16 - 1);
                p.wPicHeightInMBminus1 = static_cast<uint16_t>((p.wPicHeightInMBminus1 + 16) / 16 - 1);
            }
            // Eleven words cover the first 44 bytes of the structure. Words 0 and 1 hold the four
            // surface indices and are left out of the comparison; words 2 to 10, starting with
            // width and height, go to the nine consecutive registers 0x4D008 to 0x4D028.
            uint32_t words[11];
            memcpy(words, &p, sizeof words);
            const CnmList list(submission);
            for (uint32_t n = 0; n < 9; ++n)
                EXPECT_EQ(list.value(0x4D008 + 4 * n), words[2 + n]) << n;
            EXPECT_EQ(list.value(0x4C1A8), picture.bitstream.size());
        });
    });
}

}  // namespace
}  // namespace decodetest
