// Real MPEG-4 Part 2 streams through the VCP decode path, VOP by VOP, compared with the
// test-side feeder's own parse: the ring entry's bytes, each video packet's command block
// (position, size, quantiser, the VOP's fields, the direct-mode ratios, the matrices) and
// the kick-off's slices must be what the parse says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decode_fixture.h"
#include "support/bitstream_buffer.h"
#include "support/engine_words.h"
#include "support/mpeg4_feeder.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

using kqgtest::Mpeg4FeedPicture;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

// One stream and what its parse must yield. The picture count is compared for equality and the
// B-VOP count is a lower bound, so replacing a media file means updating its row.
struct Mpeg4Stream {
    const char *name;
    uint32_t pictures;
    uint32_t bVops;  // at least
};

const Mpeg4Stream kMpeg4Streams[] = {
    {"mpeg4_352x288_sp_resync", 12, 0},   {"mpeg4_352x288_asp_b", 20, 5},
    {"mpeg4_352x288_asp_tff", 12, 3},     {"mpeg4_352x288_asp_mpegquant", 12, 4},
    {"mpeg4_720x480_sp_manypackets", 4, 0}, {"mpeg4_1920x1072_asp", 4, 1},
};

// Given both to the feeder, which picks a surface for each VOP, and to target(). The two must
// agree, or picture.surface could index past the target.
constexpr uint32_t kMpeg4Surfaces = 4;

std::string mpeg4Path(const Mpeg4Stream &s)
{
    return std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + s.name + ".m4v";
}

// Checks the feeder alone, with no device. The stream tests take its parse as the truth, so a
// mistake in it has to show here first.
TEST(Mpeg4FeederTest, ItsPacketsCoverEachVop)
{
    for (const Mpeg4Stream &s : kMpeg4Streams) {
        SCOPED_TRACE(s.name);
        kqgtest::Mpeg4Feeder feeder(kqgtest::readStream(mpeg4Path(s)), kMpeg4Surfaces);
        Mpeg4FeedPicture picture;
        uint32_t pictures = 0, bVops = 0;
        while (feeder.next(&picture)) {
            // Rounded up to whole macroblocks: 720 by 480 gives 45 * 30 = 1350, and the packets'
            // counts must add up to that.
            const uint32_t mbs = ((feeder.width() + 15) / 16) * ((feeder.height() + 15) / 16);
            uint32_t covered = 0;
            for (const _DXVA_SliceInfo_MPEG4 &slice : picture.slices)
                covered += slice.wNumberMBsInSlice;
            EXPECT_EQ(covered, mbs) << "VOP " << pictures;
            bVops += picture.codingType == 2;
            // Coding type 2 is a B-VOP. TRD is the distance between its two references and TRB the
            // distance from the earlier one to the B-VOP, which lies strictly between them. A zero
            // TRD would also make the direct-mode ratio meaningless.
            if (picture.codingType == 2) {
                EXPECT_GT(picture.params.iTRD, picture.params.iTRB);
                EXPECT_GT(picture.params.iTRB, 0);
            }
            // The increment stands left of the && so that it runs for every VOP of every stream.
            // The packet count is looked at for the first VOP alone.
            if (pictures++ == 0 && std::string(s.name) == "mpeg4_720x480_sp_manypackets") {
                EXPECT_GT(picture.slices.size(), 150u);
                EXPECT_LE(picture.slices.size(), 198u);
            }
        }
        // The loop ends the same way for a finished stream and for one the feeder gave up on, so
        // the error text has to be read to tell them apart.
        ASSERT_EQ(feeder.error(), "");
        EXPECT_EQ(pictures, s.pictures);
        EXPECT_GE(bVops, s.bVops);
    }
}

// decodeStream() sends a stream through one decoder and hands each VOP, with what was submitted
// for it, to the check that fits the engine.
class Mpeg4StreamTest : public DecodeDeviceTest {
protected:
    void decodeStream(const Mpeg4Stream &s, bool cnm);
    void checkCnmPicture(const Mpeg4FeedPicture &picture, const std::vector<kqgtest::RecordedSubmission> &sent,
                         uint32_t ringIndex);
    void checkPicture(const Mpeg4FeedPicture &picture, const std::vector<kqgtest::RecordedSubmission> &sent,
                      uint32_t ringIndex, uint32_t useCount);

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

void Mpeg4StreamTest::decodeStream(const Mpeg4Stream &s, bool cnm)
{
    // Done before the decoder is created, so that the emulated device already reports the engine
    // this run is meant to use.
    kqg_emu_set_hyper_decode(1, cnm ? 1 : 0);
    kqgtest::Mpeg4Feeder feeder(kqgtest::readStream(mpeg4Path(s)), kMpeg4Surfaces);
    Mpeg4FeedPicture picture;
    uint32_t pictures = 0;
    while (feeder.next(&picture)) {
        SCOPED_TRACE("VOP " + std::to_string(pictures));
        // Decoder and target are made at the first VOP and kept for the whole stream, because
        // later VOPs refer to pictures already decoded into the same target.
        if (pictures++ == 0) {
            decoder_ = decoder(cnm ? QIL_CnMMPEG4 : QIL_ModeMPEG4_VLD, feeder.width(), feeder.height());
            ASSERT_NE(decoder_, nullptr);
            target_ = target(feeder.width(), feeder.height(), kMpeg4Surfaces);
            ASSERT_NE(target_, nullptr);
        }
        ASSERT_EQ(setTarget(decoder_, target_, picture.surface), 0);
        ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
        ASSERT_EQ(kqgtest::writeBitstream(device(), decoder_, static_cast<uint16_t>(picture.surface), picture.bitstream),
                  0);
        // The bytes went into the ring entry with writeBitstream(), so the execute gets a
        // descriptor with their size and no host copy.
        const DXVADDI_DECODEBUFFERDESC bitstream = ringBitstream(static_cast<uint32_t>(picture.bitstream.size()));
        // The ring index and the use count are read before the execute, since a submitted picture
        // changes the use count and may move the ring on. The checks need the entry this VOP used
        // and the count it started from.
        const uint32_t ringIndex = decoder_->bitstreamIndex;
        const uint32_t useCount = rmSubresourceAllocation(&target_->resource, picture.surface)->useCount;
        const size_t before = kqg_emu_submission_count();
        // The execute works on a copy, because the checks afterwards compare against
        // picture.params as it was parsed.
        _DXVA_PicParams_MPEG4_CnM params = picture.params;  // the CnM path rewrites it
        ASSERT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &params, sizeof params),
                                     hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, picture.matrices,
                                                sizeof picture.matrices),
                                     hostBuffer(D3DDDIFMT_SLICECONTROLDATA, picture.slices.data(),
                                                static_cast<uint32_t>(picture.slices.size() *
                                                                      sizeof(_DXVA_SliceInfo_MPEG4))),
                                     bitstream}),
                  0);
        if (cnm)
            checkCnmPicture(picture, kqgtest::submissionsSince(before), ringIndex);
        else
            checkPicture(picture, kqgtest::submissionsSince(before), ringIndex, useCount);
        // A failed ASSERT inside a check leaves the check alone. Without this the loop would go on
        // with the next VOP.
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(feeder.error(), "");
    EXPECT_EQ(pictures, s.pictures);
}

void Mpeg4StreamTest::checkPicture(const Mpeg4FeedPicture &picture,
                                   const std::vector<kqgtest::RecordedSubmission> &sent, uint32_t ringIndex,
                                   uint32_t useCount)
{
    DUZ2DecodeDevice9_exc &d = *decoder_;
    const _DXVA_PicParams_MPEG4_CnM &pp = picture.params;
    const uint32_t n = static_cast<uint32_t>(picture.slices.size());
    const uint32_t wMB = (pp.wPicWidth + 15u) / 16, hMB = (pp.wPicHeight + 15u) / 16;
    ASSERT_EQ(memcmp(kernelMemory(d.vcpBitstream[ringIndex]), picture.bitstream.data(), picture.bitstream.size()), 0);

    const auto *blocks = reinterpret_cast<const uint32_t *>(kernelMemory(d.mpeg4SliceCommands));
    const uint32_t flags = pp.bVolFlags;
    const uint32_t type = picture.codingType;
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        // Blocks are 64 words or 256 bytes long, and packet i uses block i + 1, so block 0 is not
        // a packet's.
        const uint32_t *w = blocks + 64 * (i + 1);
        const _DXVA_SliceInfo_MPEG4 s = picture.slices[i];
        const kqgtest::Mpeg4VideoPacket &packet = picture.packets[i];
        const uint32_t a = packet.macroblock;
        const uint32_t bytes = static_cast<uint32_t>(s.qwSliceBits / 8);
        // A packet's macroblock data can start in the middle of a byte. Bit 1234 is split into
        // byte 154 here and bit 2 in the low byte of word 6.
        EXPECT_EQ(w[0], packet.macroblockBit / 8);
        EXPECT_EQ(w[2], a << 6);
        EXPECT_EQ(w[4], a << 11);
        EXPECT_EQ(w[6], bytes << 8 | packet.macroblockBit % 8);
        EXPECT_EQ(w[8], wMB | hMB << 8 | 3u << 16 | 1u << 18 | flags << 20 | uint32_t{pp.bRoundingType} << 29 | 1u << 30);
        // The first macroblock as column and row: in a picture 22 wide, address 25 is column 3 of
        // row 1. The packet's own quantiser is used, while the DC threshold, the f-codes and the
        // coding type are the VOP's.
        EXPECT_EQ(w[9], (a % wMB) | (a / wMB) << 7 | packet.quant << 14 | kqgtest::Mpeg4DcThreshold(picture.intraDcVlcThr) << 19 |
                            picture.fcodeForward << 24 | picture.fcodeBackward << 27 | type << 30);
        // The last macroblock is inclusive: 22 macroblocks from address 22 end at 43.
        EXPECT_EQ(w[10], a + s.wNumberMBsInSlice - 1);
        EXPECT_EQ(w[12], kqgtest::Mpeg4Ratio(pp.iTRB, pp.iTRD));
        // The field ratios come in three versions, with 1 taken from, nothing added to, and 1
        // added to both distances. The frame ratio above has a single one.
        EXPECT_EQ(w[13], kqgtest::Mpeg4Ratio(pp.iTRBField - 1, pp.iTRDField - 1));
        EXPECT_EQ(w[14], kqgtest::Mpeg4Ratio(pp.iTRBField, pp.iTRDField));
        EXPECT_EQ(w[15], kqgtest::Mpeg4Ratio(pp.iTRBField + 1, pp.iTRDField + 1));
        // Indexed by the coding type, I, P, B and S in MPEG-4's order. S-VOPs share the value of
        // P-VOPs.
        const uint32_t classes[4] = {0x10, 0x20, 0x30, 0x20};
        EXPECT_EQ(w[19], 0x1000040u | uint32_t{pp.bRoundingType} << 7 | 3u << 28 | classes[type]);
        // Bits 2 and 6 of the VOL flags move to bits 2 and 3 of this word, so flags of 0x40 give
        // 0x200B.
        EXPECT_EQ(w[20], 0x2003u | (flags >> 2 & 1) << 2 | (flags >> 6 & 1) << 3);
        EXPECT_EQ(w[21], (pp.wPicHeight - 1u) << 12 | (pp.wPicWidth - 1u));
        // The two 64-byte matrices start at byte 128 and fill the block to its end. Every packet's
        // block must carry them.
        ASSERT_EQ(memcmp(w + 32, picture.matrices, 128), 0);
    }

    ASSERT_EQ(sent.size(), 1u);
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    const auto sliceData = kqgtest::commandsOf(commands, VideoCommandKind::SliceData);
    // Fatal, because the loop below indexes the commands by packet.
    ASSERT_EQ(sliceData.size(), n);
    const uint32_t entryHandle = devtest::kernelHandle(d.vcpBitstream[ringIndex]);
    for (uint32_t i = 0; i < n; ++i) {
        // The address is recorded as an allocation and an offset, so the test checks that it names
        // this VOP's ring entry and the byte that word 0 of the packet's block holds.
        const kqgtest::StreamPatch *patch = sliceData[i].patchAt(1);
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->handle, entryHandle);
        EXPECT_EQ(patch->offset, picture.packets[i].macroblockBit / 8);
    }
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, picture.surface);
    const uint32_t count = own->useCount, syncId = own->gpuSyncId;  // packed records
    EXPECT_EQ(count, useCount + 1);
    bool signalled = false;
    // The stream must signal the surface's own fence with the new use count. A count raised
    // without a matching signal would leave a waiter on this surface waiting for a value that
    // never comes.
    for (const VideoCommand &c : kqgtest::commandsOf(commands, VideoCommandKind::SyncFence))
        signalled |= c.id == syncId && c.value64 == useCount + 1u;
    EXPECT_TRUE(signalled);
}

// The CnM engine's list: the VOP's size in macroblocks, its bytes in the ring entry and
// their count, the DivX mode off.
void Mpeg4StreamTest::checkCnmPicture(const Mpeg4FeedPicture &picture,
                                      const std::vector<kqgtest::RecordedSubmission> &sent, uint32_t ringIndex)
{
    ASSERT_EQ(memcmp(kernelMemory(decoder_->cnmBitstream[ringIndex]), picture.bitstream.data(), picture.bitstream.size()),
              0);
    ASSERT_EQ(sent.size(), 1u);
    const auto list = kqgtest::cnmPairs(sent);
    // Looks for a register and value pair anywhere in the list, so neither the order of the writes
    // nor a second write to the same register is checked.
    auto has = [&](uint32_t reg, uint32_t value) {
        return std::find(list.begin(), list.end(), std::make_pair(reg, value)) != list.end();
    };
    const uint32_t wMB = (picture.params.wPicWidth + 15u) / 16, hMB = (picture.params.wPicHeight + 15u) / 16;
    // Both sizes are less one, height in the upper half: 352 by 288 is 22 by 18 macroblocks and
    // gives 17 << 16 | 21.
    EXPECT_TRUE(has(0x4D008, (hMB - 1) << 16 | (wMB - 1)));
    EXPECT_TRUE(has(0x4C1A8, static_cast<uint32_t>(picture.bitstream.size())));
    EXPECT_TRUE(has(0x4C178, 0));
    EXPECT_TRUE(has(0x4C16C, 3));
}

TEST_F(Mpeg4StreamTest, EachVopReachesTheEngineAsTheParseSays)
{
    decodeEachStream(kMpeg4Streams, decoder_, [&](const Mpeg4Stream &s) { decodeStream(s, false); });
}

TEST_F(Mpeg4StreamTest, EachVopReachesTheCnMEngineAsTheParseSays)
{
    // The same streams and the same loop as above; the emulator's setting, the decoder's mode and
    // the check are what differ.
    decodeEachStream(kMpeg4Streams, decoder_, [&](const Mpeg4Stream &s) { decodeStream(s, true); });
}

}  // namespace
}  // namespace decodetest
