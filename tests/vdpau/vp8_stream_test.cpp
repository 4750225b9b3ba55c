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
#include "support/bitstream_buffer.h"
#include "support/ivf_reader.h"
#include "vdpau/VdpDecoderImpVP8.h"
#include "vdpau/vdpau_imp.h"
#include "vdpau_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Vp8StreamTest : public vdputest::VdpauChipDoubleTest,
                      public testing::WithParamInterface<const char *> {};

TEST_P(Vp8StreamTest, EveryFrameReachesTheDecodeDeviceAsTheFileHasIt)
{
    const kqgtest::IvfFile ivf = kqgtest::readIvf(std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + GetParam());
    ASSERT_EQ(ivf.error, "");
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
        const kqgtest::Vp8FrameHeader frame = kqgtest::readVp8FrameHeader(bytes);
        ASSERT_TRUE(frame.valid);
        ASSERT_TRUE(i > 0 || frame.key) << "the stream does not begin with a key frame";
        if (frame.key) {
            width = frame.width;
            height = frame.height;
        }
        VdpPictureInfoVP8 info{};
        info.frame_type = frame.key ? 0 : 1;
        info.version = frame.version;
        info.show_frame = frame.show;
        info.first_part_size = frame.firstPartition;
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
        EXPECT_EQ(+p.dwFrameTag, frame.tag);
        EXPECT_EQ(+p.dwFrameSize, bytes.size());
        EXPECT_EQ(+p.wFrameWidthInMBminus1, (width + 15) / 16 - 1);
        EXPECT_EQ(+p.wFrameHeightInMBminus1, (height + 15) / 16 - 1);
        const uint8_t current = static_cast<uint8_t>(chip_.renderTargets.back().SubResourceIndex);
        EXPECT_EQ(+p.bCurrPicIndex, current);
        const size_t targets = chip_.renderTargets.size();
        const uint8_t referenceSlot =
            frame.key ? 0 : static_cast<uint8_t>(chip_.renderTargets.at(targets - 2).SubResourceIndex);
        EXPECT_EQ((Bytes{p.bRef1Index, p.bRef2Index, p.bRef3Index}), Bytes(3, referenceSlot));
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
                             return kqgtest::StreamTestName(info.param);
                         });

}  // namespace
