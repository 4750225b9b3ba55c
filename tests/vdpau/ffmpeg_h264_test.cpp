// Debian's ffmpeg decoding real H.264 streams through VDPAU (-hwaccel vdpau) over the
// recording test build of the library. ffmpeg gives no host frame rate, so the decoder
// finds the NAL units by their start codes; ffmpeg hands each slice as a start-code buffer
// and a NAL-unit buffer. Every picture must reach the decode device, and what it hands on
// must equal an independent parse of the same stream: the sequence, picture and slice
// header fields from ffmpeg's trace_headers, the scaling lists (after the standard's
// fall-back rules) and the slice NAL units from the test-side H.264 feeder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/bitstream_buffer.h"
#include "support/h264_feeder.h"
#include "support/trace_headers.h"
#include "ffmpeg_vdpau.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kqgtest::TraceUnit;

// The headers in force for one picture, as the trace has them.
struct TracedPicture {
    const TraceUnit *sps = nullptr;
    const TraceUnit *pps = nullptr;
    const TraceUnit *slice = nullptr;  // the first slice header
    size_t slices = 0;
};

// The pictures of the trace in decoding order: one per packet with slices.
std::vector<TracedPicture> tracedPictures(const std::vector<kqgtest::TracePacket> &packets)
{
    std::map<int64_t, const TraceUnit *> spsById, ppsById;
    std::vector<TracedPicture> pictures;
    for (const kqgtest::TracePacket &packet : packets) {
        TracedPicture picture;
        for (const TraceUnit &unit : packet.units) {
            if (unit.name == "Sequence Parameter Set") {
                spsById[unit.valueOr("seq_parameter_set_id", 0)] = &unit;
            } else if (unit.name == "Picture Parameter Set") {
                ppsById[unit.valueOr("pic_parameter_set_id", 0)] = &unit;
            } else if (unit.name == "Slice Header" && !packet.extradata) {
                if (picture.slices++ == 0) {
                    picture.slice = &unit;
                    picture.pps = ppsById.at(unit.valueOr("pic_parameter_set_id", 0));
                    picture.sps = spsById.at(picture.pps->valueOr("seq_parameter_set_id", 0));
                }
            }
        }
        if (picture.slices)
            pictures.push_back(picture);
    }
    return pictures;
}

// The bytes without their trailing zero bytes.
Bytes trimmed(Bytes bytes)
{
    while (!bytes.empty() && bytes.back() == 0)
        bytes.pop_back();
    return bytes;
}

class FfmpegVdpauH264Test : public vdputest::FfmpegVdpauTest,
                            public testing::WithParamInterface<const char *> {
protected:
    void compareParameters(const DXVA_PicParams_H264 &p, const TracedPicture &t, uint32_t target);
    void compareSlices(const vdputest::RecordedPicture &r, const kqgtest::H264FeedPicture &fed);
};

void FfmpegVdpauH264Test::compareParameters(const DXVA_PicParams_H264 &p, const TracedPicture &t,
                                            uint32_t target)
{
    const TraceUnit &sps = *t.sps, &pps = *t.pps, &slice = *t.slice;
    const int64_t frameMbsOnly = sps.valueOr("frame_mbs_only_flag", 0);
    const int64_t fieldPic = slice.valueOr("field_pic_flag", 0);
    const int64_t mbaff = sps.valueOr("mb_adaptive_frame_field_flag", 0);
    EXPECT_EQ(+p.wFrameWidthInMbsMinus1, sps.valueOr("pic_width_in_mbs_minus1", 0));
    EXPECT_EQ(+p.wFrameHeightInMbsMinus1,
              (sps.valueOr("pic_height_in_map_units_minus1", 0) + 1) * (2 - frameMbsOnly) - 1);
    EXPECT_EQ(+p.CurrPic.bPicEntry, target);
    EXPECT_EQ(+p.num_ref_frames, sps.valueOr("max_num_ref_frames", 0));
    EXPECT_EQ(p.field_pic_flag(), fieldPic);
    EXPECT_EQ(p.MbaffFrameFlag(), mbaff && !fieldPic);
    EXPECT_EQ(p.chroma_format_idc(), 1u);
    EXPECT_EQ((p.wBitFields & DXVA_H264_REF_PIC) != 0, slice.valueOr("nal_ref_idc", 0) != 0);
    EXPECT_EQ(p.constrained_intra_pred_flag(), pps.valueOr("constrained_intra_pred_flag", 0));
    EXPECT_EQ(p.weighted_pred_flag(), pps.valueOr("weighted_pred_flag", 0));
    EXPECT_EQ(p.weighted_bipred_idc(), pps.valueOr("weighted_bipred_idc", 0));
    EXPECT_EQ(p.frame_mbs_only_flag(), frameMbsOnly);
    EXPECT_EQ(p.transform_8x8_mode_flag(), pps.valueOr("transform_8x8_mode_flag", 0));
    EXPECT_EQ(p.IntraPicFlag(), sps.valueOr("max_num_ref_frames", 0) == 0);
    EXPECT_EQ(+p.chroma_qp_index_offset, pps.valueOr("chroma_qp_index_offset", 0));
    EXPECT_EQ(+p.second_chroma_qp_index_offset,
              pps.valueOr("second_chroma_qp_index_offset", pps.valueOr("chroma_qp_index_offset", 0)));
    EXPECT_EQ(+p.pic_init_qp_minus26, pps.valueOr("pic_init_qp_minus26", 0));
    EXPECT_EQ(+p.num_ref_idx_l0_active_minus1, pps.valueOr("num_ref_idx_l0_default_active_minus1", 0));
    EXPECT_EQ(+p.num_ref_idx_l1_active_minus1, pps.valueOr("num_ref_idx_l1_default_active_minus1", 0));
    EXPECT_EQ(+p.frame_num, slice.valueOr("frame_num", 0));
    EXPECT_EQ(+p.log2_max_frame_num_minus4, sps.valueOr("log2_max_frame_num_minus4", 0));
    EXPECT_EQ(+p.pic_order_cnt_type, sps.valueOr("pic_order_cnt_type", 0));
    EXPECT_EQ(+p.log2_max_pic_order_cnt_lsb_minus4, sps.valueOr("log2_max_pic_order_cnt_lsb_minus4", 0));
    EXPECT_EQ(+p.delta_pic_order_always_zero_flag, sps.valueOr("delta_pic_order_always_zero_flag", 0));
    EXPECT_EQ(+p.direct_8x8_inference_flag, sps.valueOr("direct_8x8_inference_flag", 0));
    EXPECT_EQ(+p.entropy_coding_mode_flag, pps.valueOr("entropy_coding_mode_flag", 0));
    EXPECT_EQ(+p.pic_order_present_flag, pps.valueOr("bottom_field_pic_order_in_frame_present_flag", 0));
    EXPECT_EQ(+p.deblocking_filter_control_present_flag, pps.valueOr("deblocking_filter_control_present_flag", 0));
    EXPECT_EQ(+p.redundant_pic_cnt_present_flag, pps.valueOr("redundant_pic_cnt_present_flag", 0));
}

// One entry per slice NAL unit: its start code, the stream's NAL bytes and zero padding to
// the next 128-byte boundary, back to back.
void FfmpegVdpauH264Test::compareSlices(const vdputest::RecordedPicture &r,
                                        const kqgtest::H264FeedPicture &fed)
{
    const Bytes &control = r.buffers.at(155), &bitstream = r.buffers.at(156);
    ASSERT_EQ(control.size(), fed.slices.size() * sizeof(DXVA_Slice_H264_Short));
    uint32_t location = 0;
    for (size_t i = 0; i < fed.slices.size(); ++i) {
        SCOPED_TRACE("slice " + std::to_string(i));
        DXVA_Slice_H264_Short entry;
        std::memcpy(&entry, control.data() + i * sizeof entry, sizeof entry);
        EXPECT_EQ(+entry.BSNALunitDataLocation, location);
        EXPECT_EQ(entry.SliceBytesInBuffer % 128, 0u);
        EXPECT_EQ(+entry.wBadSliceChopping, 0);
        ASSERT_LE(uint64_t{location} + entry.SliceBytesInBuffer, bitstream.size());
        const auto begin = bitstream.begin() + location;
        ASSERT_GE(entry.SliceBytesInBuffer, 3u);
        EXPECT_EQ(Bytes(begin, begin + 3), (Bytes{0, 0, 1}));
        // The NAL unit proper ends in a non-zero byte: what follows it is padding.
        EXPECT_EQ(trimmed(Bytes(begin + 3, begin + entry.SliceBytesInBuffer)), trimmed(fed.slices[i].nal));
        location += entry.SliceBytesInBuffer;
    }
    EXPECT_EQ(bitstream.size(), location);
}

TEST_P(FfmpegVdpauH264Test, EveryPictureReachesTheDecodeDeviceAsTheStreamHasIt)
{
    const std::string stream = std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + GetParam();
    const std::vector<kqgtest::TracePacket> packets = kqgtest::TraceHeaders(stream);
    const std::vector<TracedPicture> traced = tracedPictures(packets);
    ASSERT_FALSE(traced.empty()) << "no pictures traced in " << stream;
    kqgtest::H264Feeder feeder(kqgtest::readStream(stream), 32);
    std::vector<kqgtest::H264FeedPicture> fed;
    for (kqgtest::H264FeedPicture picture; feeder.next(&picture);)
        fed.push_back(picture);
    ASSERT_EQ(feeder.error(), "");
    ASSERT_EQ(fed.size(), traced.size());

    const std::vector<vdputest::RecordedPicture> recorded = decodeThroughVdpau(stream);
    ASSERT_EQ(recorded.size(), traced.size()) << "not every picture was decoded through VDPAU";
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const vdputest::RecordedPicture &r = recorded[i];
        ASSERT_EQ(r.buffers.size(), 4u);
        ASSERT_EQ(r.buffers.at(150).size(), sizeof(DXVA_PicParams_H264));
        DXVA_PicParams_H264 p;
        std::memcpy(&p, r.buffers.at(150).data(), sizeof p);
        compareParameters(p, traced[i], r.target);
        EXPECT_EQ(traced[i].slices, fed[i].slices.size());

        ASSERT_EQ(r.buffers.at(154).size(), sizeof(DXVA_Qmatrix_H264));
        EXPECT_EQ(std::memcmp(r.buffers.at(154).data(), &fed[i].lists, sizeof fed[i].lists), 0)
            << "the scaling lists differ";
        compareSlices(r, fed[i]);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegVdpauH264Test,
                         testing::Values("h264_352x288_main_b.264", "h264_352x288_high_slicemax.264",
                                         "h264_352x288_high_cqm_jvt.264", "h264_352x288_mbaff_tff.264",
                                         "h264_640x360_main_crop.264", "h264_1920x1072_high.264"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return kqgtest::StreamTestName(info.param);
                         });

}  // namespace
