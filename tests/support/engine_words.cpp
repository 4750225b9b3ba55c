/*
 * Works out, from parsed picture parameters, the command words the video engine should receive, so
 * tests can compare them with the words that reached it. The results depend on the arguments
 * alone. The H.264, MPEG-4 and VC-1 functions return expected values, while the MPEG-2 one
 * compares whole slice blocks itself and reports differences as test failures.
 */
#include "support/engine_words.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/mpeg2_syntax.h"

namespace kqgtest {

namespace {

// The smallest number of bits with 2^bits at least v: 0 and 1 give 0, 5 gives 3, 8 gives 3. v must
// not exceed 2^31, or the shift would reach the width of the type.
uint32_t ceilLog2(uint32_t v)
{
    uint32_t bits = 0;
    while ((1u << bits) < v)
        ++bits;
    return bits;
}

}  // namespace

std::vector<uint32_t> H264SliceWords(const DXVA_PicParams_H264 &pp, uint32_t s, uint32_t sliceBytes,
                                     uint32_t currentEntry)
{
    const uint32_t bits = pp.wBitFields;
    // Shifts bind tighter than &, so bits >> 4 & 3 is the two-bit value that starts at bit 4.
    const uint32_t field = bits & 1, mbaff = bits >> 1 & 1, chroma = bits >> 4 & 3;
    const uint32_t constrained = bits >> 7 & 1, weighted = bits >> 8 & 1, bipred = bits >> 9 & 3;
    const uint32_t frameMbsOnly = bits >> 12 & 1, t8x8 = bits >> 13 & 1;
    const uint32_t w = pp.wFrameWidthInMbsMinus1 + 1u, h = pp.wFrameHeightInMbsMinus1 + 1u;
    const uint32_t l0 = pp.num_ref_idx_l0_active_minus1, l1 = pp.num_ref_idx_l1_active_minus1;
    const bool cabac = pp.entropy_coding_mode_flag;
    // Without frame_mbs_only the height is halved before the multiplication: 120 by 68 macroblocks
    // give 4080 map units instead of 8160.
    const uint32_t mapUnits = h / (2 - frameMbsOnly) * w;
    const uint32_t rate = pp.slice_group_change_rate_minus1 + 1u;
    const uint32_t bottom = pp.CurrPic.bPicEntry >> 7;
    // Words 13 and 14 are not assigned below, so they are expected to be 0.
    std::vector<uint32_t> d(16, 0);
    // l0 and l1 are counts minus one, so bits 6 and 7 are set only when a list has more than one
    // active reference. The field bit appears with CABAC only.
    d[0] = (l0 ? 0x40 : 0) | (l1 ? 0x80 : 0) | mbaff << 8 | (cabac ? field : 0) << 11 | t8x8 << 12 |
           chroma << 14 | (pp.bit_depth_luma_minus8 + 8u) << 16 | (pp.bit_depth_chroma_minus8 + 8u) << 20 |
           (pp.direct_8x8_inference_flag & 1u) << 25;
    // The two entropy coders lay this word out differently: mbaff is at bit 28 for CABAC, but at
    // bit 30 for CAVLC, where chroma takes bits 28 and 29.
    d[1] = cabac ? w << 16 | constrained << 24 | mbaff << 28
                 : w << 16 | constrained << 24 | chroma << 28 | mbaff << 30;
    d[2] = sliceBytes;
    d[3] = cabac ? w * h : l0 | l1 << 8 | w << 16 | field << 24 | bottom << 25;
    // A field picture carries 2 * frame_num + 1, so frame_num 5 becomes 11.
    d[4] = frameMbsOnly | pp.pic_order_present_flag << 1 | pp.redundant_pic_cnt_present_flag << 2 | weighted << 3 |
           pp.entropy_coding_mode_flag << 4 | pp.deblocking_filter_control_present_flag << 5 |
           pp.delta_pic_order_always_zero_flag << 6 | constrained << 7 |
           (field ? pp.frame_num * 2u + 1 : pp.frame_num) << 8;
    d[5] = pp.log2_max_frame_num_minus4 | pp.pic_order_cnt_type << 4 | pp.log2_max_pic_order_cnt_lsb_minus4 << 6 |
           bipred << 10 | chroma << 12 | mbaff << 21 | s << 24;
    // The low bits are the length of slice_group_change_cycle: 8160 map units at a rate of 100
    // round up to 82, plus 1 is 83, which needs 7 bits. The uint8_t casts keep a negative QP from
    // sign-extending over its neighbours: -3 becomes 0xFD.
    d[6] = ceilLog2((mapUnits + rate - 1) / rate + 1) | uint32_t{uint8_t(pp.pic_init_qp_minus26)} << 16 |
           uint32_t{uint8_t(pp.pic_init_qs_minus26)} << 24;
    // Both offsets are kept as five-bit two's complement, at bits 3 and 8: -2 gives 0xF0 and
    // 0x1E00.
    d[7] = (uint32_t(pp.chroma_qp_index_offset) << 3 & 0xFF) | (uint32_t(pp.second_chroma_qp_index_offset) & 0x1F) << 8 |
           l0 << 16 | l1 << 24;
    d[8] = s;
    d[9] = mapUnits;
    d[10] = currentEntry * 2 | (pp.direct_8x8_inference_flag & 1u);
    d[11] = uint32_t(pp.CurrFieldOrderCnt[0]);
    d[12] = uint32_t(pp.CurrFieldOrderCnt[1]);
    d[15] = (h * 16 - 1) << 12 | (w * 16 - 1);
    return d;
}

uint32_t H264ChromaQp(uint32_t qpi)
{
    // Holds the values for qPI 30 to 51, so qpi must not exceed 51; 51 gives 39.
    static const uint32_t above30[] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                       36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    return qpi < 30 ? qpi : above30[qpi - 30];
}

namespace {

uint32_t mpeg2ControlWord(const Mpeg2FeedPicture &p)
{
    const Mpeg2FeedSyntax &s = p.syntax;
    const uint32_t hMB = p.params.wPicHeightInMBminus1 + 1u;
    // True only for a P picture (type 2) that is the second field of its frame; structure 3 is a
    // whole frame.
    const bool pSecondField = s.codingType == 2 && s.pictureStructure != 3 && s.secondField;
    return s.codingType | s.pictureStructure << 2 | (hMB > 175 ? 0x10u : 0) | s.qScaleType << 5 |
           s.framePredFrameDct << 6 | s.intraDcPrecision << 7 | s.concealmentMotionVectors << 9 |
           s.intraVlcFormat << 10 | (pSecondField ? 1u << 11 : 0) | (s.pictureStructure == 2 ? 1u << 12 : 0) |
           s.topFieldFirst << 15 | s.fCode[0][0] << 16 | s.fCode[0][1] << 20 | s.fCode[1][0] << 24 |
           s.fCode[1][1] << 28;
}

}  // namespace

void ExpectMpeg2SliceBlocks(const Mpeg2FeedPicture &picture, const uint32_t *blocks, uint32_t size)
{
    const uint32_t n = static_cast<uint32_t>(picture.slices.size());
    const uint32_t wMB = picture.params.wPicWidthInMBminus1 + 1u, hMB = picture.params.wPicHeightInMBminus1 + 1u;
    const std::array<uint8_t, 64> scan = Mpeg2ZigzagScan();
    // In a field picture hMB counts one field's rows, so the frame is twice as high: 18 rows give
    // 576 lines.
    const uint32_t frameHeight = hMB * 16 * (picture.syntax.pictureStructure == 3 ? 1 : 2);
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE("slice " + std::to_string(i));
        const uint32_t *w = blocks + 256 * i;
        const DXVA_SliceInfo s = picture.slices[i];
        // The raster address of the slice's first macroblock: in a picture 45 wide, row 2 and
        // column 3 give 93.
        const uint32_t mb = wMB * s.wVerticalPosition + s.wHorizontalPosition;
        // A slice reaches to the start of the next one and the last to `size`, so the slices must
        // be in bitstream order.
        const uint32_t next = i + 1 < n ? picture.slices[i + 1].dwSliceDataLocation : size;
        EXPECT_EQ(w[1], uint32_t{s.wVerticalPosition} << 24 | (s.wNumberMBsInSlice & 0xFFu) << 16 | mb);
        EXPECT_EQ(w[2], (next - s.dwSliceDataLocation) << 8);
        EXPECT_EQ(w[3], mpeg2ControlWord(picture));
        EXPECT_EQ(w[4], mb * 16);
        EXPECT_EQ(w[5], mb * 1536);
        // Counts the slices still to come, this one included; the last block holds 1.
        EXPECT_EQ(w[7], n - i);
        EXPECT_EQ(w[9], picture.syntax.alternateScan << 11 | picture.syntax.pictureStructure << 28 |
                            (picture.syntax.codingType == 1 ? 0x10u : picture.syntax.codingType == 3 ? 0x30u : 0x20u));
        EXPECT_EQ(w[12], (frameHeight - 1) << 12 | (wMB * 16 - 1));
        EXPECT_EQ(w[14], uint32_t{s.wHorizontalPosition} << 24 | uint32_t{s.wVerticalPosition} << 16 | (wMB - 1) << 8 |
                             3u | (i == 0 ? 4u : 0));
        const auto *bytes = reinterpret_cast<const uint8_t *>(w);
        for (int k = 0; k < 64; ++k) {
            // Entry k of the parsed matrix belongs at byte scan[k] of its table; the tables start
            // at bytes 64 and 128 of the block. A mismatch ends the whole check, so later slices
            // are not compared.
            ASSERT_EQ(bytes[64 + scan[k]], picture.syntax.intraMatrix[k]) << k;
            ASSERT_EQ(bytes[128 + scan[k]], picture.syntax.nonIntraMatrix[k]) << k;
        }
    }
}

uint32_t Mpeg4DcThreshold(uint32_t thr)
{
    // Values 1 to 6 give 12 to 22 in steps of 2; 0 and 7 are the two extremes.
    return thr == 0 ? 31 : thr == 7 ? 0 : 10 + 2 * thr;
}

uint32_t Mpeg4Ratio(int32_t num, int32_t den)
{
    if (den == 0)
        return 0;
    // Goes through int64_t because converting a negative float straight to an unsigned type is
    // undefined. 1 / 2 gives 0x800000 and -1 / 2 gives 0xFF800000; fractions are cut toward zero.
    return static_cast<uint32_t>(static_cast<int64_t>(static_cast<float>(num) / static_cast<float>(den) * 16777216.0f));
}

uint32_t Vc1SecondPassFlags(const Vc1SequenceFacts &f, Vc1PictureType type)
{
    const uint32_t typeCode = type == Vc1PictureType::I ? 0 : type == Vc1PictureType::B ? 2 : 1;
    // The advanced profile's loop filter flag is kept under a different name from that of the
    // other profiles.
    const uint32_t loopfilter = f.advanced ? f["ep_loopfilter"] : f["loopfilter"];
    return f["overlap"] | f["quantizer"] << 1 | f["dquant"] << 3 | f["interlace"] << 5 | f["postprocflag"] << 6 |
           f["pulldown"] << 7 | f["panscan"] << 8 | f["refdist_flag"] << 9 | f["tfcntrflag"] << 10 |
           f["finterpflag"] << 11 | f["extended_dmv"] << 12 | f["extended_mv"] << 13 | f["psf"] << 14 |
           f["vstransform"] << 15 | f["maxbframes"] << 16 | f["multires"] << 19 | typeCode << 20 |
           f["syncmarker"] << 23 | (f.advanced ? 3u : 0u) << 24 | f["fastuvmc"] << 30 | loopfilter << 31;
}

}  // namespace kqgtest
