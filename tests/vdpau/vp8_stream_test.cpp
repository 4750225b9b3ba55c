// Real VP8 streams through the VP8 decoder, the test playing the family's application: it
// reads each frame of an IVF file, its frame tag and (for key frames) the key-frame header,
// fills the decoder's picture information from them and decodes the frame over the
// recording chip-device double. What reaches the decode device must be the frame: its tag
// word as the frame's first three bytes carry it, its size, its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/h264_feeder.h"
#include "vdpau/VdpDecoderImpVP8.h"
#include "vdpau/vdpau_imp.h"
#include "ffmpeg_vdpau.h"
#include "vdpau_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le(const Bytes &bytes, size_t at, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | bytes.at(at + i);
    return value;
}

struct IvfFile {
    uint32_t width = 0, height = 0;
    std::vector<Bytes> frames;
};

// The frames of an IVF file: a 32-byte file header ("DKIF"), then per frame its size, a
// time stamp and its bytes.
IvfFile readIvf(const std::string &path)
{
    const Bytes file = kqgtest::readStream(path);
    IvfFile ivf;
    if (file.size() < 32 || std::memcmp(file.data(), "DKIF", 4) != 0 || std::memcmp(file.data() + 8, "VP80", 4) != 0) {
        ADD_FAILURE() << path << " is not a VP8 IVF file";
        return ivf;
    }
    ivf.width = le(file, 12, 2);
    ivf.height = le(file, 14, 2);
    for (size_t at = le(file, 6, 2); at + 12 <= file.size();) {
        const uint32_t size = le(file, at, 4);
        at += 12;
        if (at + size > file.size()) {
            ADD_FAILURE() << "frame cut short at " << at;
            break;
        }
        ivf.frames.emplace_back(file.begin() + at, file.begin() + at + size);
        at += size;
    }
    return ivf;
}

// A frame as the application reads it: the frame tag of RFC 6386 (frame type, version,
// show_frame, first partition size) and, for a key frame, the start code and the size.
struct Vp8Frame {
    bool key;
    uint32_t version, show, firstPart;
    uint32_t width = 0, height = 0;  // key frames only
};

Vp8Frame readFrame(const Bytes &frame)
{
    const uint32_t tag = le(frame, 0, 3);
    Vp8Frame f{(tag & 1) == 0, tag >> 1 & 7, tag >> 4 & 1, tag >> 5};
    if (f.key) {
        EXPECT_EQ(Bytes(frame.begin() + 3, frame.begin() + 6), (Bytes{0x9d, 0x01, 0x2a})) << "no key-frame start code";
        f.width = le(frame, 6, 2) & 0x3fff;
        f.height = le(frame, 8, 2) & 0x3fff;
    }
    return f;
}

class Vp8StreamTest : public vdputest::VdpauChipDoubleTest,
                      public testing::WithParamInterface<const char *> {};

TEST_P(Vp8StreamTest, EveryFrameReachesTheDecodeDeviceAsTheFileHasIt)
{
    const IvfFile ivf = readIvf(std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + GetParam());
    ASSERT_FALSE(ivf.frames.empty());
    const VdpDecoder decoder = makeDecoder(ivf.width, ivf.height, 3, nullptr, KQG_DECODER_PROFILE_VP8);
    ASSERT_NE(decoder, 0u);
    std::vector<VdpVideoSurface> surfaces;
    for (int i = 0; i < 4; ++i)
        surfaces.push_back(makeSurface(ivf.width, ivf.height));

    VdpVideoSurface previous = VDP_INVALID_HANDLE;
    uint32_t width = 0, height = 0;
    for (size_t i = 0; i < ivf.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Bytes &bytes = ivf.frames[i];
        const Vp8Frame frame = readFrame(bytes);
        ASSERT_TRUE(i > 0 || frame.key) << "the stream does not begin with a key frame";
        if (frame.key) {
            width = frame.width;
            height = frame.height;
        }
        VdpPictureInfoVP8 info{};
        info.frame_type = frame.key ? 0 : 1;
        info.version = frame.version;
        info.show_frame = frame.show;
        info.first_part_size = frame.firstPart;
        info.frame_size = static_cast<uint32_t>(bytes.size());
        info.width = static_cast<uint16_t>(width);
        info.height = static_cast<uint16_t>(height);
        // Every reference is the frame before (a key frame has none).
        const VdpVideoSurface reference = frame.key ? VDP_INVALID_HANDLE : previous;
        info.first_reference = info.second_reference = info.third_reference = reference;
        const VdpVideoSurface target = surfaces[i % surfaces.size()];
        ASSERT_EQ(renderPicture(decoder, target, &info, {bytes}), VDP_STATUS_OK);

        const auto &run = chip_.executes.back();
        ASSERT_EQ(run.entries.size(), 2u);
        DXVA_PicParams_VP8 p;
        ASSERT_EQ(run.data[0].size(), sizeof p);
        std::memcpy(&p, run.data[0].data(), sizeof p);
        EXPECT_EQ(+p.dwFrameTag, le(bytes, 0, 3));
        EXPECT_EQ(+p.dwFrameSize, bytes.size());
        EXPECT_EQ(+p.wFrameWidthInMbsMinus1, (width + 15) / 16 - 1);
        EXPECT_EQ(+p.wFrameHeightInMbsMinus1, (height + 15) / 16 - 1);
        const uint8_t current = static_cast<uint8_t>(chip_.renderTargets.back().SubResourceIndex);
        EXPECT_EQ(+p.bCurrPicIndex, current);
        const size_t targets = chip_.renderTargets.size();
        const uint8_t referenceSlot =
            frame.key ? 0 : static_cast<uint8_t>(chip_.renderTargets.at(targets - 2).SubResourceIndex);
        EXPECT_EQ(Bytes(p.bRefPicIndex, p.bRefPicIndex + 3), Bytes(3, referenceSlot));
        Bytes padded = bytes;
        padded.resize((padded.size() + 127) / 128 * 128, 0);
        EXPECT_EQ(run.entries[1].DataSize, padded.size());
        EXPECT_TRUE(run.data[1] == padded) << "the bitstream differs from the frame";
        previous = target;
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Vp8StreamTest,
                         testing::Values("vp8_352x288_part4.ivf", "vp8_640x360_altref.ivf"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return vdputest::StreamTestName(info.param);
                         });

}  // namespace
