// Debian's ffmpeg decoding real MPEG-4 Part 2 streams through VDPAU (-hwaccel vdpau) over
// the recording test build of the library: every picture must reach the decode device, and
// what it hands on must equal the test's own reading of the stream's headers
// (support/mpeg4_headers): one slice entry per video packet, starting at the packet's
// first macroblock, with its macroblock number and quantiser; the picture's bytes as the
// stream has them. An intra picture's bitstream decodes again on its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/bitstream_buffer.h"
#include "support/mpeg4_headers.h"
#include "ffmpeg_vdpau.h"

namespace {

using vdputest::RecordedPicture;

// The reference slots of pictures in decode order: a predicted picture refers to the last
// intra or predicted one, a bidirectional picture to the last two (0xffff: none).
class ReferenceSlots {
public:
    std::array<uint16_t, 2> next(char kind, uint32_t target)
    {
        constexpr uint16_t none = 0xffff;
        const std::array<uint16_t, 2> references = {kind == 'I' ? none : kind == 'B' ? older_ : newer_,
                                                    kind == 'B' ? newer_ : none};
        if (kind != 'B') {
            older_ = newer_;
            newer_ = static_cast<uint16_t>(target);
        }
        return references;
    }

private:
    uint16_t older_ = 0xffff;
    uint16_t newer_ = 0xffff;
};

class FfmpegVdpauMpeg4Test : public vdputest::FfmpegVdpauTest,
                             public testing::WithParamInterface<const char *> {
protected:
    void comparePicture(const RecordedPicture &r, const kqgtest::Mpeg4Picture &e,
                        const std::vector<uint8_t> &stream, const std::array<uint16_t, 2> &references);
    void compareSlices(const std::vector<uint8_t> &control, const kqgtest::Mpeg4Picture &e, uint64_t bytes);
    // An intra picture's bitstream as a stream of its own: ffmpeg decodes it without a word.
    void expectDecodesAlone(const std::vector<uint8_t> &bitstream);
};

void FfmpegVdpauMpeg4Test::comparePicture(const RecordedPicture &r, const kqgtest::Mpeg4Picture &e,
                                          const std::vector<uint8_t> &stream,
                                          const std::array<uint16_t, 2> &references)
{
    ASSERT_EQ(r.buffers.size(), 4u);
    _DXVA_PicParams_MPEG4_CnM p;
    ASSERT_EQ(r.buffers.at(150).size(), sizeof p);
    std::memcpy(&p, r.buffers.at(150).data(), sizeof p);
    const kqgtest::Mpeg4Layer &l = e.layer;
    EXPECT_EQ(p.wDecodedPictureIndex, r.target);
    EXPECT_EQ(p.wForwardRefPictureIndex, references[0]);
    EXPECT_EQ(p.wBackwardRefPictureIndex, references[1]);
    EXPECT_EQ(p.wPicWidth, l.width);
    EXPECT_EQ(p.wPicHeight, l.height);
    EXPECT_EQ(p.bVolFlags, 0x80 | l.interlaced << 1 | l.quantType << 2 | l.quarterSample << 3 |
                            l.dataPartitioned << 4 | l.reversibleVlc << 5);
    if (l.quantType) {
        EXPECT_EQ(r.buffers.at(154), kqgtest::Mpeg4MatricesInForce(l));
    }

    std::vector<uint8_t> bytes(stream.begin() + e.begin, stream.begin() + e.end);
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    EXPECT_TRUE(r.buffers.at(156) == bytes) << "the bitstream differs from the picture's bytes";
    compareSlices(r.buffers.at(155), e, bytes.size());
}

void FfmpegVdpauMpeg4Test::compareSlices(const std::vector<uint8_t> &control,
                                         const kqgtest::Mpeg4Picture &e, uint64_t bytes)
{
    ASSERT_EQ(control.size(), e.packets.size() * sizeof(_DXVA_SliceInfo_MPEG4));
    const uint32_t columns = (e.layer.width + 15) / 16;
    const uint32_t mbCount = columns * ((e.layer.height + 15) / 16);
    for (size_t i = 0; i < e.packets.size(); ++i) {
        SCOPED_TRACE("video packet " + std::to_string(i));
        const kqgtest::Mpeg4VideoPacket &packet = e.packets[i];
        const bool last = i + 1 == e.packets.size();
        _DXVA_SliceInfo_MPEG4 s;
        std::memcpy(&s, control.data() + i * sizeof s, sizeof s);
        EXPECT_EQ(s.wHorizontalPosition, packet.macroblock % columns);
        EXPECT_EQ(s.wVerticalPosition, packet.macroblock / columns);
        EXPECT_EQ(+s.qwSliceDataLocation * 8 + s.bStartBitOffset, packet.macroblockBit);
        EXPECT_EQ(+s.qwSliceBits, ((last ? bytes : e.packets[i + 1].byte) - packet.byte) * 8);
        EXPECT_EQ(s.wNumberMBsInSlice, (last ? mbCount : e.packets[i + 1].macroblock) - packet.macroblock);
        EXPECT_EQ(s.wQuantizerScale, packet.quant);
        // The f-codes come from the client; it gives those of the VOP's type.
        uint32_t codes = packet.dcThreshold | packet.codingType << 9;
        uint32_t mask = 0x7 | 0x3 << 9;
        if (e.codingType != 0) {
            codes |= e.fcodeForward << 3;
            mask |= 0x7 << 3;
        }
        if (e.codingType == 2) {
            codes |= e.fcodeBackward << 6;
            mask |= 0x7 << 6;
        }
        EXPECT_EQ(s.wVopFields & mask, codes);
    }
}

void FfmpegVdpauMpeg4Test::expectDecodesAlone(const std::vector<uint8_t> &bitstream)
{
    const std::string file = scratch_.File("intra.m4v"), errors = scratch_.File("intra.stderr");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bitstream.data()),
                                                static_cast<std::streamsize>(bitstream.size()));
    int status = 0;
    runClient(&status, errors, "-nostdin -hide_banner -v error -i '" + file + "' -f null -");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors), "");
}

TEST_P(FfmpegVdpauMpeg4Test, EveryPictureReachesTheDecodeDeviceAsTheStreamHasIt)
{
    const std::string path = std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + GetParam();
    const std::string text = kqgtest::ReadFile(path);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    std::string error;
    std::vector<kqgtest::Mpeg4Picture> expected = kqgtest::Mpeg4Pictures(bytes, &error);
    ASSERT_FALSE(expected.empty()) << error;
    std::erase_if(expected, [](const kqgtest::Mpeg4Picture &p) { return !p.coded; });

    const std::vector<RecordedPicture> recorded = decodeThroughVdpau(path);
    ASSERT_EQ(recorded.size(), expected.size()) << "not every picture was decoded through VDPAU";
    ReferenceSlots references;
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const char kind = "IPBS"[expected[i].codingType & 3];
        comparePicture(recorded[i], expected[i], bytes, references.next(kind, recorded[i].target));
        if (kind == 'I')
            expectDecodesAlone(recorded[i].buffers.at(156));
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegVdpauMpeg4Test,
                         testing::Values("mpeg4_176x144_sp.m4v", "mpeg4_352x288_sp_resync.m4v",
                                         "mpeg4_352x288_sp_dp.m4v", "mpeg4_352x288_asp_b.m4v",
                                         "mpeg4_352x288_asp_qpel.m4v",
                                         "mpeg4_352x288_asp_mpegquant.m4v",
                                         "mpeg4_720x480_sp_manypackets.m4v"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return kqgtest::StreamTestName(info.param);
                         });

}  // namespace
