// Real clients over the built VDPAU library, the real decode device and the emulated
// kernel, under libvdpau's trace: Debian's ffmpeg decodes a real stream of each codec it
// can hand to VDPAU (-hwaccel vdpau) and must render every picture of it, with every call
// answered with success; the pictures are counted by the tests' own reading of the stream
// (trace_headers for H.264 and MPEG-2, the header reader for MPEG-4 Part 2, the VC-1
// feeder). mpv decodes through the library (its copy-back hardware decoding) and shows
// every frame of a stream through the library's presentation queue.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "support/bitstream_buffer.h"
#include "support/mpeg4_headers.h"
#include "support/trace_headers.h"
#include "support/vc1_feeder.h"
#include "traced_client.h"

namespace {

std::string mediaPath(const std::string &file)
{
    return std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + file;
}

// The pictures a decoder renders: H.264 pictures (a field each of a field pair) start with
// a slice at macroblock 0, MPEG-2 pictures with their header.
size_t tracedPictures(const std::string &path, const std::string &unit, const std::string &first = "")
{
    size_t pictures = 0;
    for (const kqgtest::TracePacket &packet : kqgtest::TraceHeaders(path))
        for (const kqgtest::TraceUnit &u : packet.units)
            pictures += !packet.extradata && u.name == unit && (first.empty() || u.valueOr(first, -1) == 0);
    return pictures;
}

size_t codedVops(const std::string &path)
{
    std::string error;
    const std::vector<kqgtest::Mpeg4Picture> vops = kqgtest::Mpeg4Pictures(kqgtest::readStream(path), &error);
    EXPECT_EQ(error, "");
    return static_cast<size_t>(std::count_if(vops.begin(), vops.end(), [](const auto &v) { return v.coded; }));
}

size_t vc1Pictures(const std::string &path)
{
    kqgtest::Vc1Feeder feeder(path, 1000, 4);
    kqgtest::Vc1FeedPicture picture;
    size_t pictures = 0;
    while (feeder.next(&picture))
        ++pictures;
    EXPECT_EQ(feeder.error(), "");
    return pictures;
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
        return tracedPictures(path, "Picture Header");
    case Codec::H264:
        return tracedPictures(path, "Slice Header", "first_mb_in_slice");
    case Codec::Vc1:
        return vc1Pictures(path);
    case Codec::Mpeg4:
        return codedVops(path);
    }
    return 0;
}

// Every status of the trace: success.
void expectSuccessOnly(const vdputest::VdpauTrace &trace)
{
    const std::vector<uint32_t> statuses = trace.statuses();
    EXPECT_FALSE(statuses.empty());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0u), static_cast<long>(statuses.size()))
        << "a call answered an error";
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
    const vdputest::VdpauTrace trace =
        runTraced(&status, &output, errors, "-nostdin -hide_banner -v error " + threads + "-hwaccel vdpau -i '" +
                                       mediaPath(GetParam().file) + "' -fps_mode cfr -f null -");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors) + output, "");
    EXPECT_EQ(trace.calls("vdp_decoder_render"), pictures);
    expectSuccessOnly(trace);
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegRealVdpauTest,
                         testing::Values(ClientStream{"mpeg2_352x288_prog_ipb.m2v", Codec::Mpeg2},
                                         ClientStream{"mpeg2_720x576_tff_slices_matrix.m2v", Codec::Mpeg2},
                                         ClientStream{"h264_352x288_main_b.264", Codec::H264},
                                         ClientStream{"h264_352x288_high_cqm_jvt.264", Codec::H264},
                                         ClientStream{"h264_field_HCAFF1_HHI.264", Codec::H264},
                                         ClientStream{"h264_mbaff_CAMA3_Sand_E.264", Codec::H264},
                                         ClientStream{"h264_ltr_MR4_TANDBERG_C_first60.264", Codec::H264},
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
