/*
 * Turns parsed pictures, held as DXVA records and syntax fields, into the lists of buffers that a
 * VA-API application would submit for them. A list starts with the picture parameters, followed
 * for H.264 and MPEG-2 by the quantiser matrices, and ends with the coded data. Except for VP8,
 * the data goes through appendSlice, which pairs it with slice parameters. References come as
 * indexes into the caller's surfaces, and surfaceOf turns them into surface IDs. Nothing here
 * calls libva or keeps state between pictures.
 */
#include "support/va_client/va_pictures.h"

#include <algorithm>
#include <cstring>

#include "support/mpeg2_syntax.h"

namespace kqgtest {

namespace {

constexpr uint16_t kNoPicture = 0xFFFF;

VASurfaceID surfaceOf(const std::vector<VASurfaceID> &surfaces, uint32_t number)
{
    // The marker for no reference and a number past the end both give the invalid surface, so
    // neither indexes the vector. With 17 surfaces, 16 gives the last one and 17 the invalid one.
    return number == kNoPicture || number >= surfaces.size() ? VA_INVALID_SURFACE : surfaces[number];
}

// Each slice as a slice-parameter buffer and a slice-data buffer of its own, as libavcodec's
// VA-API decoders hand them.
template <typename Slice>
void appendSlice(Slice slice, std::vector<uint8_t> data, std::vector<VaBuffer> *buffers)
{
    // The size is taken before the data is moved into its buffer below. The offset is 0 and the
    // flag says the slice is whole because the data buffer holds this slice and nothing else.
    slice.slice_data_size = static_cast<uint32_t>(data.size());
    slice.slice_data_offset = 0;
    slice.slice_data_flag = VA_SLICE_DATA_FLAG_ALL;
    buffers->push_back(VaBuffer::Of(VASliceParameterBufferType, slice));
    buffers->push_back(VaBuffer::Bytes(VASliceDataBufferType, std::move(data)));
}

// -----------------------------------------------------------------------------------
// H.264

VAPictureH264 invalidPicture()
{
    // Zeroing alone would not do, since 0 can be the ID of a real surface; both the ID and the
    // flag mark the entry as unused.
    VAPictureH264 p{};
    p.picture_id = VA_INVALID_SURFACE;
    p.flags = VA_PICTURE_H264_INVALID;
    return p;
}

VAPictureH264 referencePicture(const H264FeedReference &r, const std::vector<VASurfaceID> &surfaces)
{
    VAPictureH264 p{};
    p.picture_id = surfaceOf(surfaces, r.surface);
    p.frame_idx = r.frameNum;
    p.flags = r.longTerm ? VA_PICTURE_H264_LONG_TERM_REFERENCE : VA_PICTURE_H264_SHORT_TERM_REFERENCE;
    // A field flag is set when just one field is a reference; a whole frame carries none. With top
    // set and bottom clear, a short-term entry gets the short-term and top-field flags, and its
    // bottom order count stays 0.
    if (r.top != r.bottom)
        p.flags |= r.top ? VA_PICTURE_H264_TOP_FIELD : VA_PICTURE_H264_BOTTOM_FIELD;
    p.TopFieldOrderCnt = r.top ? r.topPoc : 0;
    p.BottomFieldOrderCnt = r.bottom ? r.bottomPoc : 0;
    return p;
}

VAPictureParameterBufferH264 h264Parameters(const H264FeedPicture &picture, const std::vector<VASurfaceID> &surfaces)
{
    const DXVA_PicParams_H264 &pp = picture.params;
    VAPictureParameterBufferH264 pic{};
    pic.CurrPic.picture_id = surfaceOf(surfaces, picture.surface);
    pic.CurrPic.frame_idx = picture.frameNum;
    // The bottom flag counts only for a field picture; a frame has no flags here.
    pic.CurrPic.flags = picture.field ? (picture.bottom ? VA_PICTURE_H264_BOTTOM_FIELD : VA_PICTURE_H264_TOP_FIELD) : 0;
    pic.CurrPic.TopFieldOrderCnt = pp.CurrFieldOrderCnt[0];
    pic.CurrPic.BottomFieldOrderCnt = pp.CurrFieldOrderCnt[1];
    // All entries start out invalid, so those past the last reference stay marked as unused: with
    // 3 references, entries 3 to 15. The array has 16 entries, which is why the copy below stops
    // there.
    for (VAPictureH264 &ref : pic.ReferenceFrames)
        ref = invalidPicture();
    for (size_t i = 0; i < picture.references.size() && i < 16; ++i)
        pic.ReferenceFrames[i] = referencePicture(picture.references[i], surfaces);
    pic.picture_width_in_mbs_minus1 = pp.wFrameWidthInMbsMinus1;
    pic.picture_height_in_mbs_minus1 = pp.wFrameHeightInMbsMinus1;
    pic.bit_depth_luma_minus8 = pp.bit_depth_luma_minus8;
    pic.bit_depth_chroma_minus8 = pp.bit_depth_chroma_minus8;
    pic.num_ref_frames = pp.num_ref_frames;
    auto &seq = pic.seq_fields.bits;
    seq.chroma_format_idc = pp.chroma_format_idc();
    seq.frame_mbs_only_flag = pp.frame_mbs_only_flag();
    // This is the sequence's flag, not the picture's. H.264's MbaffFrameFlag is 0 for a field
    // picture even when the sequence allows adaptive coding, so taking that one would lose the
    // setting.
    seq.mb_adaptive_frame_field_flag = picture.sequenceMbaff;
    seq.direct_8x8_inference_flag = pp.direct_8x8_inference_flag;
    seq.MinLumaBiPredSize8x8 = 1;
    seq.log2_max_frame_num_minus4 = pp.log2_max_frame_num_minus4;
    seq.pic_order_cnt_type = pp.pic_order_cnt_type;
    seq.log2_max_pic_order_cnt_lsb_minus4 = pp.log2_max_pic_order_cnt_lsb_minus4;
    seq.delta_pic_order_always_zero_flag = pp.delta_pic_order_always_zero_flag;
    pic.pic_init_qp_minus26 = pp.pic_init_qp_minus26;
    pic.pic_init_qs_minus26 = pp.pic_init_qs_minus26;
    pic.chroma_qp_index_offset = pp.chroma_qp_index_offset;
    pic.second_chroma_qp_index_offset = pp.second_chroma_qp_index_offset;
    auto &pf = pic.pic_fields.bits;
    pf.entropy_coding_mode_flag = pp.entropy_coding_mode_flag;
    pf.weighted_pred_flag = pp.weighted_pred_flag();
    pf.weighted_bipred_idc = pp.weighted_bipred_idc();
    pf.transform_8x8_mode_flag = pp.transform_8x8_mode_flag();
    pf.field_pic_flag = picture.field;
    pf.constrained_intra_pred_flag = pp.constrained_intra_pred_flag();
    pf.pic_order_present_flag = pp.pic_order_present_flag;
    pf.deblocking_filter_control_present_flag = pp.deblocking_filter_control_present_flag;
    pf.redundant_pic_cnt_present_flag = pp.redundant_pic_cnt_present_flag;
    // The comparison brings the masked bit down to 0 or 1. A mask above bit 0 assigned directly
    // would be cut to 0 by the one-bit field.
    pf.reference_pic_flag = (pp.wBitFields & DXVA_H264_REF_PIC) != 0;
    pic.frame_num = pp.frame_num;
    return pic;
}

}  // namespace

VAIQMatrixBufferH264 VaH264Matrix(const DXVA_Qmatrix_H264 &coded)
{
    VAIQMatrixBufferH264 matrix{};
    // The lists come in zigzag order and VA-API takes them in raster order, so the scan gives the
    // place for each coded entry. In the usual 4x4 zigzag, entry 2 goes to position 4, the start
    // of the second row.
    const std::vector<uint8_t> four = ZigzagScan(4), eight = ZigzagScan(8);
    for (int list = 0; list < 6; ++list)
        for (int k = 0; k < 16; ++k)
            matrix.ScalingList4x4[list][four[k]] = coded.bScalingLists4x4[list][k];
    for (int list = 0; list < 2; ++list)
        for (int k = 0; k < 64; ++k)
            matrix.ScalingList8x8[list][eight[k]] = coded.bScalingLists8x8[list][k];
    return matrix;
}

std::vector<VaBuffer> VaH264Picture(const H264FeedPicture &picture, const std::vector<VASurfaceID> &surfaces,
                                    bool startCodes)
{
    std::vector<VaBuffer> buffers = {VaBuffer::Of(VAPictureParameterBufferType, h264Parameters(picture, surfaces)),
                                     VaBuffer::Of(VAIQMatrixBufferType, VaH264Matrix(picture.lists))};
    for (const H264FeedSlice &s : picture.slices) {
        VASliceParameterBufferH264 slice{};
        slice.first_mb_in_slice = static_cast<uint16_t>(s.firstMb);
        slice.slice_type = static_cast<uint8_t>(s.sliceType);
        slice.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(s.numRefIdxL0ActiveMinus1);
        slice.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(s.numRefIdxL1ActiveMinus1);
        // The slice's own lists are left wholly unused; the references go in the picture
        // parameters. Both arrays have the same type, so the conditional names the array itself
        // and the loop writes into the slice, not into a copy.
        for (int list = 0; list < 2; ++list)
            for (VAPictureH264 &ref : list ? slice.RefPicList1 : slice.RefPicList0)
                ref = invalidPicture();
        std::vector<uint8_t> data;
        // The prefix counts as slice data: a NAL unit of 100 bytes gives a slice_data_size of 103
        // with it and 100 without.
        if (startCodes)
            data = {0, 0, 1};
        data.insert(data.end(), s.nal.begin(), s.nal.end());
        appendSlice(slice, std::move(data), &buffers);
    }
    return buffers;
}

std::vector<VaBuffer> VaMpeg2Picture(const Mpeg2FeedPicture &picture, const std::vector<VASurfaceID> &surfaces,
                                     uint32_t width, uint32_t height)
{
    const DXVA_PictureParameters &pp = picture.params;
    const Mpeg2FeedSyntax &s = picture.syntax;
    VAPictureParameterBufferMPEG2 pic{};
    pic.horizontal_size = static_cast<uint16_t>(width);
    pic.vertical_size = static_cast<uint16_t>(height);
    pic.forward_reference_picture = surfaceOf(surfaces, pp.wForwardRefPictureIndex);
    pic.backward_reference_picture = surfaceOf(surfaces, pp.wBackwardRefPictureIndex);
    pic.picture_coding_type = static_cast<int>(s.codingType);
    // Packs four codes of 4 bits, forward before backward and horizontal before vertical. Codes 3,
    // 2, 15, 15 give 0x32FF. A code above 15 would spill into its neighbour.
    pic.f_code = static_cast<int>(s.fCode[0][0] << 12 | s.fCode[0][1] << 8 | s.fCode[1][0] << 4 | s.fCode[1][1]);
    auto &pce = pic.picture_coding_extension.bits;
    pce.intra_dc_precision = s.intraDcPrecision;
    pce.picture_structure = s.pictureStructure;
    pce.top_field_first = s.topFieldFirst;
    pce.frame_pred_frame_dct = s.framePredFrameDct;
    pce.concealment_motion_vectors = s.concealmentMotionVectors;
    pce.q_scale_type = s.qScaleType;
    pce.intra_vlc_format = s.intraVlcFormat;
    pce.alternate_scan = s.alternateScan;
    pce.progressive_frame = s.pictureStructure == 3;
    pce.is_first_field = !s.secondField;
    VAIQMatrixBufferMPEG2 matrix{};
    // Both matrices are sent with every picture and flagged as loaded, so the picture does not
    // depend on matrices from an earlier one.
    matrix.load_intra_quantiser_matrix = matrix.load_non_intra_quantiser_matrix = 1;
    std::copy(s.intraMatrix.begin(), s.intraMatrix.end(), matrix.intra_quantiser_matrix);
    std::copy(s.nonIntraMatrix.begin(), s.nonIntraMatrix.end(), matrix.non_intra_quantiser_matrix);
    std::vector<VaBuffer> buffers = {VaBuffer::Of(VAPictureParameterBufferType, pic),
                                     VaBuffer::Of(VAIQMatrixBufferType, matrix)};
    for (size_t i = 0; i < picture.slices.size(); ++i) {
        const DXVA_SliceInfo &info = picture.slices[i];
        // A slice runs to the start of the next, and the last one to the end of the bitstream, so
        // the slices must be in ascending order of location. Starts of 0, 40 and 90 in 120 bytes
        // give slices of 40, 50 and 30 bytes.
        const size_t end = i + 1 < picture.slices.size() ? picture.slices[i + 1].dwSliceDataLocation
                                                         : picture.bitstream.size();
        VASliceParameterBufferMPEG2 slice{};
        // This offset counts bits from the slice's own start, so it still holds once the slice is
        // cut out into its own buffer.
        slice.macroblock_offset = info.wMBbitOffset;
        slice.slice_horizontal_position = info.wHorizontalPosition;
        slice.slice_vertical_position = info.wVerticalPosition;
        slice.quantiser_scale_code = info.wQuantizerScaleCode;
        const auto begin = picture.bitstream.begin() + info.dwSliceDataLocation;
        appendSlice(slice, std::vector<uint8_t>(begin, picture.bitstream.begin() + static_cast<long>(end)), &buffers);
    }
    return buffers;
}

std::vector<VaBuffer> VaMpeg4Picture(const Mpeg4FeedPicture &picture, const std::vector<VASurfaceID> &surfaces)
{
    const _DXVA_PicParams_MPEG4_CnM &pp = picture.params;
    const Mpeg4Layer &layer = picture.layer;
    VAPictureParameterBufferMPEG4 pic{};
    pic.vop_width = static_cast<uint16_t>(layer.width);
    pic.vop_height = static_cast<uint16_t>(layer.height);
    pic.forward_reference_picture = surfaceOf(surfaces, pp.wForwardRefPictureIndex);
    pic.backward_reference_picture = surfaceOf(surfaces, pp.wBackwardRefPictureIndex);
    auto &vol = pic.vol_fields.bits;
    // The chroma format is fixed at 1, which is 4:2:0, and not read from the layer.
    vol.chroma_format = 1;
    vol.interlaced = layer.interlaced;
    vol.obmc_disable = 1;
    vol.sprite_enable = layer.spriteEnable;
    vol.quant_type = layer.quantType;
    vol.quarter_sample = layer.quarterSample;
    vol.data_partitioned = layer.dataPartitioned;
    vol.reversible_vlc = layer.reversibleVlc;
    vol.resync_marker_disable = layer.resyncDisabled;
    pic.quant_precision = static_cast<uint8_t>(layer.quantPrecision);
    auto &vop = pic.vop_fields.bits;
    vop.vop_coding_type = picture.codingType;
    vop.vop_rounding_type = picture.roundingType;
    vop.intra_dc_vlc_thr = picture.intraDcVlcThr;
    vop.top_field_first = picture.topFieldFirst;
    vop.alternate_vertical_scan_flag = picture.alternateScan;
    pic.vop_fcode_forward = static_cast<uint8_t>(picture.fcodeForward);
    pic.vop_fcode_backward = static_cast<uint8_t>(picture.fcodeBackward);
    pic.vop_time_increment_resolution = static_cast<uint16_t>(layer.resolution);
    pic.TRB = static_cast<int16_t>(pp.iTRB);
    pic.TRD = static_cast<int16_t>(pp.iTRD);
    // The picture needs at least one video packet; at() throws when there is none.
    const Mpeg4VideoPacket &first = picture.packets.at(0);
    VASliceParameterBufferMPEG4 slice{};
    // The data is cut at a byte boundary, so the bits left over go here. If the first macroblock
    // starts at bit 77, the copy begins at byte 9 and the offset is 5.
    slice.macroblock_offset = static_cast<uint32_t>(first.macroblockBit % 8);
    slice.macroblock_number = 0;
    slice.quant_scale = static_cast<int32_t>(first.quant);
    std::vector<VaBuffer> buffers = {VaBuffer::Of(VAPictureParameterBufferType, pic)};
    // One slice carries the rest of the picture: later video packets stay inside this data and get
    // no slice parameters of their own.
    const auto begin = picture.bitstream.begin() + static_cast<long>(first.macroblockBit / 8);
    appendSlice(slice, std::vector<uint8_t>(begin, picture.bitstream.end()), &buffers);
    return buffers;
}

std::vector<VaBuffer> VaVc1Picture(const Vc1FeedPicture &picture, const Vc1SequenceFacts &f,
                                   const std::vector<VASurfaceID> &surfaces, uint32_t width, uint32_t height)
{
    const DXVA_PictureParameters &pp = picture.params;
    VAPictureParameterBufferVC1 pic{};
    pic.forward_reference_picture = surfaceOf(surfaces, pp.wForwardRefPictureIndex);
    pic.backward_reference_picture = surfaceOf(surfaces, pp.wBackwardRefPictureIndex);
    pic.inloop_decoded_picture = VA_INVALID_SURFACE;
    auto &seq = pic.sequence_fields.bits;
    seq.pulldown = f["pulldown"];
    seq.interlace = f["interlace"];
    seq.tfcntrflag = f["tfcntrflag"];
    seq.finterpflag = f["finterpflag"];
    seq.psf = f["psf"];
    seq.multires = f["multires"];
    seq.overlap = f["overlap"];
    seq.syncmarker = f["syncmarker"];
    seq.rangered = f["rangered"];
    seq.max_b_frames = f["maxbframes"];
    // Advanced profile is 3 in VA-API; for the others the sequence's own profile value is used.
    seq.profile = f.advanced ? 3 : f["profile"];
    pic.coded_width = static_cast<uint16_t>(width);
    pic.coded_height = static_cast<uint16_t>(height);
    auto &entry = pic.entrypoint_fields.bits;
    entry.broken_link = f["broken_link"];
    entry.closed_entry = f["closed_entry"];
    entry.panscan_flag = f["panscan"];
    // Advanced profile carries the loop filter flag in its entry-point header, the other profiles
    // in the sequence header.
    entry.loopfilter = f.advanced ? f["ep_loopfilter"] : f["loopfilter"];
    pic.fast_uvmc_flag = static_cast<uint8_t>(f["fastuvmc"]);
    // The order is what gives the value: VA-API numbers these types I 0, P 1, B 2 and BI 3, and
    // the index found below is stored as it is. A type not in the list would give 4.
    const Vc1PictureType types[] = {Vc1PictureType::I, Vc1PictureType::P, Vc1PictureType::B, Vc1PictureType::BI};
    pic.picture_fields.bits.picture_type =
        static_cast<uint32_t>(std::find(std::begin(types), std::end(types), picture.type) - std::begin(types));
    pic.picture_fields.bits.is_first_field = 1;
    pic.reference_fields.bits.reference_distance_flag = f["refdist_flag"];
    pic.mv_fields.bits.extended_mv_flag = f["extended_mv"];
    pic.mv_fields.bits.extended_dmv_flag = f["extended_dmv"];
    pic.pic_quantizer_fields.bits.dquant = f["dquant"];
    pic.pic_quantizer_fields.bits.quantizer = f["quantizer"];
    pic.transform_fields.bits.variable_sized_transform_flag = f["vstransform"];
    // Apart from what appendSlice fills in, the parameters stay zero: the picture goes as one
    // slice that starts at its first row.
    VASliceParameterBufferVC1 slice{};
    std::vector<uint8_t> data = picture.packet;
    // An Advanced picture goes without its frame start code.
    const uint8_t frameStart[] = {0, 0, 1, 0x0D};
    // The size is checked first, so that a short packet is not read past its end. Removal comes
    // before appendSlice, so a packet of 1000 bytes with the code gives a slice_data_size of 996.
    if (f.advanced && data.size() >= 4 && std::equal(data.begin(), data.begin() + 4, frameStart))
        data.erase(data.begin(), data.begin() + 4);
    std::vector<VaBuffer> buffers = {VaBuffer::Of(VAPictureParameterBufferType, pic)};
    appendSlice(slice, std::move(data), &buffers);
    return buffers;
}

std::vector<VaBuffer> VaVp8Picture(const std::vector<uint8_t> &frame, uint32_t width, uint32_t height,
                                   const Vp8References &references)
{
    // The record is written by byte offset: the size in macroblocks at 0, the byte count at 4, the
    // frame tag at 8 and three surface IDs at 16, which end at byte 28. Bytes 12 to 15 stay zero.
    std::vector<uint8_t> pic(28, 0);
    // Sizes are rounded up to whole macroblocks and stored minus one: 640x360 gives 39 and 22,
    // since 360 lines need 23 rows. Both dimensions must be at least 1, or the subtraction wraps
    // around.
    const uint16_t size[2] = {static_cast<uint16_t>((width + 15) / 16 - 1), static_cast<uint16_t>((height + 15) / 16 - 1)};
    std::memcpy(&pic[0], size, sizeof size);
    const auto bytes = static_cast<uint32_t>(frame.size());
    std::memcpy(&pic[4], &bytes, 4);
    // VP8's frame tag is the first three bytes, lowest byte first, so the frame must hold at least
    // three. Bytes 0x10, 0x02, 0x00 give 0x210.
    const uint32_t tag = frame[0] | frame[1] << 8 | frame[2] << 16;
    std::memcpy(&pic[8], &tag, 4);
    // These are surface IDs already, not indexes, so they do not go through surfaceOf.
    const VASurfaceID named[3] = {references.last, references.golden, references.alternate};
    std::memcpy(&pic[16], named, sizeof named);
    // The frame goes whole, tag included, and without a slice-parameter buffer.
    return {VaBuffer::Bytes(VAPictureParameterBufferType, std::move(pic)), VaBuffer::Bytes(VASliceDataBufferType, frame)};
}

}  // namespace kqgtest
