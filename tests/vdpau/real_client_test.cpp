// Real clients over the built VDPAU library, the real decode device and the emulated
// kernel, under libvdpau's trace: Debian's ffmpeg decodes a real stream of each codec it
// can hand to VDPAU (-hwaccel vdpau) and must render every picture of it, with every call
// answered with success; the pictures are counted by the tests' own reading of the stream
// (the slices of H.264 and MPEG-2 pictures, the header reader for MPEG-4 Part 2, the VC-1
// feeder). The recorder in ffmpeg's process (support/engine_recorder) gives what the VCP
// engine was handed, picture by picture: its slices' positions and bytes must be the
// stream's, as the same readers find them. mpv decodes through the library (its copy-back
// hardware decoding) and shows every frame of a stream through the library's presentation
// queue.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "support/bit_reader.h"
#include "support/bitstream_buffer.h"
#include "support/mpeg2_syntax.h"
#include "support/mpeg4_headers.h"
#include "support/vc1_feeder.h"
#include "support/vcp_picture.h"
#include "traced_client.h"

namespace real_client_test {

namespace {

using Bytes = std::vector<uint8_t>;
using kqgtest::VcpPicture;

std::string mediaPath(const std::string &file)
{
    return std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + file;
}

std::vector<kqgtest::Mpeg4Picture> codedVops(const Bytes &stream)
{
    std::string error;
    std::vector<kqgtest::Mpeg4Picture> vops = kqgtest::Mpeg4Pictures(stream, &error);
    EXPECT_EQ(error, "");
    std::erase_if(vops, [](const kqgtest::Mpeg4Picture &v) { return !v.coded; });
    return vops;
}

std::vector<Bytes> vc1Pictures(const std::string &path)
{
    kqgtest::Vc1Feeder feeder(path, 1000, 4);
    kqgtest::Vc1FeedPicture picture;
    std::vector<Bytes> pictures;
    while (feeder.next(&picture))
        pictures.push_back(picture.bitstream);
    EXPECT_EQ(feeder.error(), "");
    return pictures;
}

// -----------------------------------------------------------------------------------
// What the engine was handed, per picture, against the stream

// The bytes without their trailing zero bytes.
Bytes trimmed(Bytes bytes)
{
    while (!bytes.empty() && bytes.back() == 0)
        bytes.pop_back();
    return bytes;
}

// H.264: each picture's slice NAL units; a picture starts with a slice of macroblock 0
// (whose first_mb_in_slice, ue(v) 0, is a single 1 bit).
std::vector<std::vector<Bytes>> h264PictureSlices(const Bytes &stream)
{
    std::vector<std::vector<Bytes>> pictures;
    for (size_t at = kqgtest::NextStartCode(stream, 0); at < stream.size();) {
        const size_t begin = at + 3, end = kqgtest::NextStartCode(stream, begin);
        at = end;
        const uint32_t type = begin + 1 < end ? stream[begin] & 0x1F : 0;
        if (type != 1 && type != 5)
            continue;
        if (stream[begin + 1] & 0x80 || pictures.empty())
            pictures.emplace_back();
        pictures.back().push_back(trimmed(Bytes(stream.begin() + static_cast<long>(begin),
                                                stream.begin() + static_cast<long>(end))));
    }
    return pictures;
}

// Each slice's record names its location and byte count; there a start code, the slice's
// NAL unit and zero padding.
void expectH264Picture(const VcpPicture &v, const std::vector<Bytes> &slices)
{
    const std::vector<kqgtest::VcpEntry> entries = v.slices();
    ASSERT_EQ(entries.size(), slices.size());
    for (size_t s = 0; s < slices.size(); ++s) {
        SCOPED_TRACE("slice " + std::to_string(s));
        const std::vector<uint32_t> record = kqgtest::WordsOf(v.bytes(entries[s].command, 1024));
        ASSERT_EQ(record.size(), 256u);
        EXPECT_EQ(record[0], entries[s].data.offset);
        const Bytes bytes = v.bytes(entries[s].data, record[18]);
        ASSERT_EQ(bytes.size(), record[18]);
        ASSERT_GE(bytes.size(), 3u);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{0, 0, 1}));
        EXPECT_TRUE(trimmed(Bytes(bytes.begin() + 3, bytes.end())) == slices[s]) << "the NAL unit differs";
    }
}

// MPEG-2: the picture's slices one after another, from the entry's start.
void expectMpeg2Picture(const VcpPicture &v, const Bytes &slices)
{
    const std::vector<kqgtest::VcpEntry> entries = v.slices();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(v.bytes(entries[0].data, slices.size()) == slices) << "the slices differ";
}

// VC-1: the picture's bytes (an Advanced picture behind a frame start code) where the
// slice's second pass reads them.
void expectVc1Picture(const VcpPicture &v, const Bytes &bitstream)
{
    ASSERT_EQ(v.entries.size(), 3u) << "one slice's two passes and the terminator";
    EXPECT_TRUE(v.bytes({v.entries[1].data.handle, 0}, bitstream.size()) == bitstream) << "the picture differs";
}

// MPEG-4 Part 2: the picture's bytes from the entry's start, one entry per video packet at
// the packet's first macroblock.
void expectMpeg4Picture(const VcpPicture &v, const kqgtest::Mpeg4Picture &e, const Bytes &stream)
{
    const std::vector<kqgtest::VcpEntry> entries = v.slices();
    ASSERT_EQ(entries.size(), e.packets.size());
    const Bytes bytes(stream.begin() + static_cast<long>(e.begin), stream.begin() + static_cast<long>(e.end));
    EXPECT_TRUE(v.bytes({entries[0].data.handle, 0}, bytes.size()) == bytes) << "the picture differs";
    for (size_t k = 0; k < entries.size(); ++k) {
        const std::vector<uint32_t> block = kqgtest::WordsOf(v.bytes(entries[k].command, 256));
        ASSERT_EQ(block.size(), 64u);
        EXPECT_EQ(uint64_t{entries[k].data.offset} * 8 + (block[6] & 0xFF), e.packets[k].macroblockBit)
            << "video packet " << k;
    }
}

enum class Codec { Mpeg2, H264, Vc1, Mpeg4 };

struct ClientStream {
    const char *file;
    Codec codec;
};

size_t picturesOf(const ClientStream &s)
{
    const std::string path = mediaPath(s.file);
    switch (s.codec) {
    case Codec::Mpeg2:
        return kqgtest::Mpeg2PictureSlices(kqgtest::readStream(path)).size();
    case Codec::H264:
        return h264PictureSlices(kqgtest::readStream(path)).size();
    case Codec::Vc1:
        return vc1Pictures(path).size();
    case Codec::Mpeg4:
        return codedVops(kqgtest::readStream(path)).size();
    }
    return 0;
}

// Each picture the engine was handed against the stream's, in decoding order.
void expectPictures(const ClientStream &s, const std::vector<VcpPicture> &engine)
{
    const std::string path = mediaPath(s.file);
    const Bytes stream = kqgtest::readStream(path);
    auto each = [&](size_t count, auto expectOne) {
        ASSERT_EQ(engine.size(), count) << "pictures the engine was handed";
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            expectOne(engine[i], i);
            if (testing::Test::HasFatalFailure())
                return;
        }
    };
    switch (s.codec) {
    case Codec::Mpeg2: {
        const auto pictures = kqgtest::Mpeg2PictureSlices(stream);
        each(pictures.size(), [&](const VcpPicture &v, size_t i) {
            expectMpeg2Picture(v, kqgtest::Mpeg2SliceBytes(stream, pictures[i]));
        });
        break;
    }
    case Codec::H264: {
        const auto pictures = h264PictureSlices(stream);
        each(pictures.size(), [&](const VcpPicture &v, size_t i) { expectH264Picture(v, pictures[i]); });
        break;
    }
    case Codec::Vc1: {
        const auto pictures = vc1Pictures(path);
        each(pictures.size(), [&](const VcpPicture &v, size_t i) { expectVc1Picture(v, pictures[i]); });
        break;
    }
    case Codec::Mpeg4: {
        const auto pictures = codedVops(stream);
        each(pictures.size(), [&](const VcpPicture &v, size_t i) { expectMpeg4Picture(v, pictures[i], stream); });
        break;
    }
    }
}

// Every status of the trace: success.
void expectSuccessOnly(const vdputest::VdpauTrace &trace)
{
    const std::vector<uint32_t> statuses = trace.statuses();
    EXPECT_FALSE(statuses.empty());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0u), static_cast<long>(statuses.size()))
        << "a call answered an error";
}

// Traces as client threads write them, the pieces of their calls interleaved: the statuses
// and the calls read from them.
TEST(VdpauTraceTest, InterleavedCallsKeepTheirStatusesAndNames)
{
    struct Case {
        const char *text;
        std::vector<uint32_t> statuses;
        size_t renders, creates;
    };
    const Case cases[] = {
        {"vdp_decoder_render(1, 2, {...})\n    -> 0\nvdp_video_surface_create(1, 0, 352, 288, -)\n    -> 0, 3\n",
         {0, 0}, 1, 1},
        {"vdp_video_surface_create(    -> 01, 0, 352, 288, -)\n    -> 0, 3\nvdp_decoder_render(1, 3, {...})\n",
         {0, 0}, 1, 1},
        {"vdp_decoder_render(1, 3, {...})\nvdp_decoder_render(    -> 231, 4, {...})\n    -> 0\n", {231, 0}, 2, 0},
        {"vdp_decoder_render(1, 3, {...})\n    -> 23\n", {23}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const vdputest::VdpauTrace trace{c.text};
        EXPECT_EQ(trace.statuses(), c.statuses);
        EXPECT_EQ(trace.calls("vdp_decoder_render"), c.renders);
        EXPECT_EQ(trace.calls("vdp_video_surface_create"), c.creates);
    }
}

class FfmpegRealVdpauTest : public vdputest::TracedVdpauClientTest,
                            public testing::WithParamInterface<ClientStream> {
protected:
    FfmpegRealVdpauTest() : TracedVdpauClientTest("/usr/bin/ffmpeg") {}
};

// ffmpeg's own frame threads, but for MPEG-4 Part 2, whose frame threads complain about
// their scratch buffers under a hardware decoder; frames out at a constant rate, as the
// null output wants monotonic time stamps, which raw field streams do not give.
TEST_P(FfmpegRealVdpauTest, EveryPictureIsRenderedWithSuccess)
{
    const size_t pictures = picturesOf(GetParam());
    ASSERT_GT(pictures, 0u);
    int status = 0;
    std::string output;
    const std::string errors = scratch_.File("stderr");
    const std::string threads = GetParam().codec == Codec::Mpeg4 ? "-threads 1 " : "";
    std::vector<VcpPicture> engine;
    const vdputest::VdpauTrace trace =
        runTraced(&status, &output, errors,
                  "-nostdin -hide_banner -v error " + threads + "-hwaccel vdpau -i '" + mediaPath(GetParam().file) +
                      "' -fps_mode cfr -f null -",
                  &engine);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors) + output, "");
    EXPECT_EQ(trace.calls("vdp_decoder_render"), pictures);
    expectSuccessOnly(trace);
    expectPictures(GetParam(), engine);
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegRealVdpauTest,
                         testing::Values(ClientStream{"mpeg2_352x288_prog_ipb.m2v", Codec::Mpeg2},
                                         ClientStream{"h264_352x288_main_b.264", Codec::H264},
                                         ClientStream{"h264_field_HCAFF1_HHI.264", Codec::H264},
                                         ClientStream{"h264_mbaff_CAMA3_Sand_E_first16.264", Codec::H264},
                                         ClientStream{"h264_ltr_MR4_TANDBERG_C_first20.264", Codec::H264},
                                         ClientStream{"vc1_simple_wmv3_1280x720_timecode_first12.wmv", Codec::Vc1},
                                         ClientStream{"vc1_main_wmv3_720x480_timecode_first12.wmv", Codec::Vc1},
                                         ClientStream{"vc1_advanced_wvc1_120x80_tiny.wmv", Codec::Vc1},
                                         ClientStream{"mpeg4_176x144_sp.m4v", Codec::Mpeg4},
                                         ClientStream{"mpeg4_352x288_asp_b.m4v", Codec::Mpeg4}),
                         [](const testing::TestParamInfo<ClientStream> &info) {
                             return kqgtest::StreamTestName(info.param.file);
                         });

// The frames mpv's VDPAU output shows: each frame it uploads into a video surface and then
// presents (before the next upload); a frame presented again counts once.
size_t presentedFrames(const vdputest::VdpauTrace &trace)
{
    const std::string upload = "vdp_video_surface_put_bits_y_cb_cr(", present = "vdp_presentation_queue_display(";
    size_t frames = 0;
    bool pending = false;
    for (size_t at = 0;; ++at) {
        const size_t up = trace.text.find(upload, at), shown = trace.text.find(present, at);
        if (up == std::string::npos && shown == std::string::npos)
            return frames;
        if (up < shown) {
            pending = true;
            at = up;
        } else {
            frames += pending ? 1 : 0;
            pending = false;
            at = shown;
        }
    }
}

// Debian's mpv plays a stream to the end without an error, X errors among them. mpv 0.35's
// VDPAU output offers its device to the decoder under no image format, so its direct
// hardware decoding (--hwdec=vdpau) finds no device and decodes in software; its copy-back
// decoding opens a device of its own and decodes through the library, and the output shows
// each frame through the library's mixer and presentation queue.
class MpvVdpauTest : public vdputest::TracedVdpauClientTest {
protected:
    MpvVdpauTest() : TracedVdpauClientTest("/usr/bin/mpv") {}
};

TEST_F(MpvVdpauTest, EveryFrameIsDecodedThroughTheLibraryAndPresented)
{
    const ClientStream stream{"mpeg2_352x288_prog_ipb.m2v", Codec::Mpeg2};
    const size_t pictures = picturesOf(stream);
    ASSERT_GT(pictures, 0u);
    int status = 0;
    std::string output;
    const std::string errors = scratch_.File("stderr");
    const vdputest::VdpauTrace trace = runTraced(
        &status, &output, errors,
        "--no-config --msg-level=all=error --no-audio --untimed --vo=vdpau --hwdec=vdpau-copy --hwdec-codecs=all '" +
            mediaPath(stream.file) + "'");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors) + output, "") << "errors, X errors among them";
    EXPECT_EQ(trace.calls("vdp_decoder_render"), pictures);
    EXPECT_EQ(presentedFrames(trace), pictures);
    expectSuccessOnly(trace);
}

}  // namespace

}  // namespace real_client_test
