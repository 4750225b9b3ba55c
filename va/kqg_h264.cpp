// H.264 pictures: the VA picture parameters, scaling lists and slices become the DXVA
// picture parameters, scaling-list block and short slice entries; each slice goes into the
// decode device's bitstream buffer as a NAL unit with its start code, padded to 128 bytes.
#include <va/va.h>

#include <cstring>

#include "device/dxva_buffers.h"
#include "va/kqg_translate.h"

namespace {

// The 4x4 and 8x8 zig-zag scans: raster positions in scan order.
constexpr uint8_t ZZ_SCAN[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Entry k is the raster position of the coefficient that comes k-th in the scan: ZZ_SCAN8[2] is 8,
// the first column of the second row.
constexpr uint8_t ZZ_SCAN8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr uint8_t start_code_prefix[] = {0x00, 0x00, 0x01};
// In H.264 a weight of 16 for every coefficient is the flat scaling list, used when no lists are
// given.
constexpr uint8_t kFlatScale = 16;

// The length is tested first, so memcmp does not read past a slice shorter than three bytes. Such
// a slice, an empty one included, counts as having no start code.
bool startsWithStartCode(const uint8_t *data, uint32_t n)
{
    return n >= sizeof start_code_prefix &&
           std::memcmp(data, start_code_prefix, sizeof start_code_prefix) == 0;
}

const VASliceParameterBufferH264 *slicesOf(const buffer_store *store)
{
    return static_cast<const VASliceParameterBufferH264 *>(store->buffer);
}

// Where each slice of the picture goes: the bytes the bitstream takes, or -1 when a slice
// is not whole in its buffer, lies outside it, or the slice table would overflow; the
// slice count in `slices`.
int64_t planSlices(const KQG_DECODE_STATE &decode, uint32_t *slices)
{
    // Parameter and data buffers are paired by index, so unequal numbers leave a buffer without
    // its partner.
    if (decode.num_slice_datas != decode.num_slice_params)
        return -1;
    // Kept in 64 bits, because the slice sizes are 32-bit values and their sum may need more.
    uint64_t position = 0;
    uint64_t count = 0;
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const int64_t n = kqg_slice_count(decode.slice_params[b], sizeof(VASliceParameterBufferH264));
        // The limit applies to the sum over the buffers, not to each one, because all slices share
        // one entry table with room for KQG_MAX_SLICES.
        if (n < 0 || count + static_cast<uint64_t>(n) > KQG_MAX_SLICES)
            return -1;
        const buffer_store *data = decode.slice_datas[b];
        const VASliceParameterBufferH264 *va = slicesOf(decode.slice_params[b]);
        for (int64_t i = 0; i < n; ++i) {
            // The offset is widened before the addition. In 32 bits, 0xfffffff0 + 0x20 would wrap
            // to 0x10 and pass the bounds test.
            if (va[i].slice_data_flag != VA_SLICE_DATA_FLAG_ALL ||
                uint64_t{va[i].slice_data_offset} + va[i].slice_data_size > kqg_store_bytes(data))
                return -1;
            const uint8_t *source = static_cast<const uint8_t *>(data->buffer) + va[i].slice_data_offset;
            // Prefix and padding must follow the same rules as in writeSlices, since the bitstream
            // buffer is locked with the size worked out here.
            if (!startsWithStartCode(source, va[i].slice_data_size))
                position += sizeof start_code_prefix;
            // A slice of 300 bytes without a start code takes 303 and is padded to 384, where the
            // next slice begins.
            position = kqg_padded(position + va[i].slice_data_size, KQG_BITSTREAM_ALIGNMENT);
        }
        count += static_cast<uint64_t>(n);
    }
    *slices = static_cast<uint32_t>(count);
    // Without slice buffers this is 0, which the caller does not treat as an error; only a
    // negative result is.
    return static_cast<int64_t>(position);
}

uint16_t pictureBits(const VAPictureParameterBufferH264 &pic)
{
    const auto &seq = pic.seq_fields.bits;
    const auto &pf = pic.pic_fields.bits;
    // These bits do not depend on the VA parameters. Chroma format 1 is 4:2:0 in H.264.
    uint16_t bits = 1u << DXVA_H264_CHROMA_FORMAT_SHIFT | DXVA_H264_MBS_CONSECUTIVE |
                    DXVA_H264_MIN_LUMA_BIPRED_8X8;
    // The adaptive flag belongs to the sequence and may be set while this picture is a single
    // field. MBAFF applies to frames only, so the field test comes first.
    if (pf.field_pic_flag)
        bits |= DXVA_H264_FIELD_PIC;
    else if (seq.mb_adaptive_frame_field_flag)
        bits |= DXVA_H264_MBAFF_FRAME;
    if (pf.reference_pic_flag)
        bits |= DXVA_H264_REF_PIC;
    if (pf.constrained_intra_pred_flag)
        bits |= DXVA_H264_CONSTRAINED_INTRA_PRED;
    if (pf.weighted_pred_flag)
        bits |= DXVA_H264_WEIGHTED_PRED;
    // A value of two bits and not a flag, so it is shifted into place as it is.
    bits |= static_cast<uint16_t>(pf.weighted_bipred_idc << DXVA_H264_WEIGHTED_BIPRED_SHIFT);
    if (seq.frame_mbs_only_flag)
        bits |= DXVA_H264_FRAME_MBS_ONLY;
    if (pf.transform_8x8_mode_flag)
        bits |= DXVA_H264_TRANSFORM_8X8;
    // The VA parameters have no intra flag to copy, so the bit is derived: with no reference
    // frames there is nothing to predict from.
    if (pic.num_ref_frames == 0)
        bits |= DXVA_H264_INTRA_PIC;
    return bits;
}

void fillSequenceAndPicture(const VAPictureParameterBufferH264 &pic, _DXVA_PicParams_H264 *pp)
{
    const auto &seq = pic.seq_fields.bits;
    const auto &pf = pic.pic_fields.bits;
    pp->num_ref_frames = pic.num_ref_frames;
    pp->wBitFields = pictureBits(pic);
    pp->bit_depth_luma_minus8 = pic.bit_depth_luma_minus8;
    pp->bit_depth_chroma_minus8 = pic.bit_depth_chroma_minus8;
    pp->CurrFieldOrderCnt[0] = pic.CurrPic.TopFieldOrderCnt;
    pp->CurrFieldOrderCnt[1] = pic.CurrPic.BottomFieldOrderCnt;
    pp->pic_init_qs_minus26 = pic.pic_init_qs_minus26;
    pp->chroma_qp_index_offset = pic.chroma_qp_index_offset;
    pp->second_chroma_qp_index_offset = pic.second_chroma_qp_index_offset;
    // In DXVA this says that the members behind it in the structure, from pic_init_qp_minus26 on,
    // hold valid data. Cleared, it would let a decoder disregard them.
    pp->ContinuationFlag = 1;
    pp->pic_init_qp_minus26 = pic.pic_init_qp_minus26;
    pp->frame_num = pic.frame_num;
    // The VA members from here on are bit fields of a few bits, so the narrowing loses nothing.
    pp->log2_max_frame_num_minus4 = static_cast<uint8_t>(seq.log2_max_frame_num_minus4);
    pp->pic_order_cnt_type = static_cast<uint8_t>(seq.pic_order_cnt_type);
    pp->log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(seq.log2_max_pic_order_cnt_lsb_minus4);
    pp->delta_pic_order_always_zero_flag = static_cast<uint8_t>(seq.delta_pic_order_always_zero_flag);
    pp->direct_8x8_inference_flag = static_cast<uint8_t>(seq.direct_8x8_inference_flag);
    pp->entropy_coding_mode_flag = static_cast<uint8_t>(pf.entropy_coding_mode_flag);
    pp->pic_order_present_flag = static_cast<uint8_t>(pf.pic_order_present_flag);
    // libva marks the slice-group fields deprecated, yet clients of the older interface
    // still fill them, and the picture parameters carry them on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    pp->num_slice_groups_minus1 = pic.num_slice_groups_minus1;
    pp->slice_group_map_type = pic.slice_group_map_type;
    pp->slice_group_change_rate_minus1 = pic.slice_group_change_rate_minus1;
#pragma GCC diagnostic pop
    pp->deblocking_filter_control_present_flag =
        static_cast<uint8_t>(pf.deblocking_filter_control_present_flag);
    pp->redundant_pic_cnt_present_flag = static_cast<uint8_t>(pf.redundant_pic_cnt_present_flag);
}

// The VA reference entries packed from position 0; their surfaces in `references`.
void fillReferences(kqg_driver_data *data, const VAPictureParameterBufferH264 &pic,
                    _DXVA_PicParams_H264 *pp, object_surface **references)
{
    // memset works on bytes, which fits because a picture entry is one byte. Places that get no
    // reference keep this mark.
    std::memset(pp->RefFrameList, DXVA_H264_NO_ENTRY, sizeof pp->RefFrameList);
    int position = 0;
    for (const VAPictureH264 &ref : pic.ReferenceFrames) {
        // Gaps are closed up: with VA entries 0 and 2 in use and 1 empty, places 0 and 1 are
        // filled. A place in this list is therefore not the index in the VA array.
        if (ref.picture_id == VA_INVALID_SURFACE)
            continue;
        object_surface *surface = kqg_surface_of(data, ref.picture_id);
        if (!surface) {
            // Marks the place; the next reference takes it.
            if (position < 16)
                pp->RefFrameList[position].bPicEntry = DXVA_H264_NO_ENTRY;
            continue;
        }
        // Keeps i at 15 or below, the last place of RefFrameList.
        if (position == 16)
            break;
        const int i = position++;
        // A long-term reference carries the flag the decode device builds its long-term
        // stores from.
        pp->RefFrameList[i].bPicEntry = static_cast<uint8_t>(
            (surface->subResourceIndex & DXVA_PICENTRY_INDEX_MASK) |
            (ref.flags & VA_PICTURE_H264_LONG_TERM_REFERENCE ? DXVA_PICENTRY_FLAG : 0));
        pp->FieldOrderCntList[i][0] = ref.TopFieldOrderCnt;
        pp->FieldOrderCntList[i][1] = ref.BottomFieldOrderCnt;
        // An H.264 frame number has at most 16 bits, so it fits.
        pp->FrameNumList[i] = static_cast<uint16_t>(ref.frame_idx);
        uint32_t fields = (ref.flags & VA_PICTURE_H264_TOP_FIELD ? 1u : 0u) |
                          (ref.flags & VA_PICTURE_H264_BOTTOM_FIELD ? 2u : 0u);
        // An entry with neither field flag stands for a whole frame, so both of its fields count
        // as references.
        if (fields == 0)
            fields = 3;
        // Two bits for each place, top field in the lower one. A bottom field alone at place 3
        // adds 2 << 6, which is 0x80.
        pp->UsedForReferenceFlags |= fields << (2 * i);
        references[i] = surface;
    }
}

void fillScalingLists(const VAIQMatrixBufferH264 *matrix, DXVA_Qmatrix_H264 *lists)
{
    if (!matrix) {
        // The weights are single bytes, so memset can write 16 into all 224 of them (6 * 16 + 2 *
        // 64).
        std::memset(lists, kFlatScale, sizeof *lists);
        return;
    }
    // The VA lists are read in raster order and stored in scan order: the entry at k = 2 comes
    // from raster position 4.
    for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 16; ++k)
            lists->bScalingLists4x4[j][k] = matrix->ScalingList4x4[j][ZZ_SCAN[k]];
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 64; ++k)
            lists->bScalingLists8x8[j][k] = matrix->ScalingList8x8[j][ZZ_SCAN8[k]];
}

// Writes the slices as planned and takes the active reference counts from the last slice
// of each buffer.
uint32_t writeSlices(const KQG_DECODE_STATE &decode, uint8_t *bitstream,
                     DXVA_Slice_H264_Short *entries, _DXVA_PicParams_H264 *pp)
{
    // Nothing is checked in here. Offsets, sizes and the slice count are relied on because
    // planSlices has accepted the same decode state.
    uint64_t position = 0;
    uint32_t n = 0;
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const buffer_store *params = decode.slice_params[b];
        const VASliceParameterBufferH264 *va = slicesOf(params);
        const auto *data = static_cast<const uint8_t *>(decode.slice_datas[b]->buffer);
        for (uint32_t i = 0; i < params->num_elements; ++i, ++n) {
            DXVA_Slice_H264_Short &entry = entries[n];
            // Taken before the prefix is written, so the location is that of the start code.
            entry.BSNALunitDataLocation = static_cast<uint32_t>(position);
            const uint8_t *source = data + va[i].slice_data_offset;
            const uint32_t size = va[i].slice_data_size;
            if (!startsWithStartCode(source, size))
                kqg_append(bitstream, &position, start_code_prefix, sizeof start_code_prefix);
            kqg_append(bitstream, &position, source, size);
            // Padded before the size is taken, so SliceBytesInBuffer includes the padding: 384 for
            // a slice of 300 bytes that needed a start code.
            kqg_pad(bitstream, &position, KQG_BITSTREAM_ALIGNMENT);
            // What was written, a start code of the slice's own or the one put in front.
            entry.SliceBytesInBuffer = static_cast<uint32_t>(position - entry.BSNALunitDataLocation);
        }
        // An empty buffer has no last slice, and index num_elements - 1 would lie outside it. The
        // counts from an earlier buffer then stay; otherwise a later buffer overwrites them.
        if (params->num_elements > 0) {
            const VASliceParameterBufferH264 &last = va[params->num_elements - 1];
            pp->num_ref_idx_l0_active_minus1 = last.num_ref_idx_l0_active_minus1;
            pp->num_ref_idx_l1_active_minus1 = last.num_ref_idx_l1_active_minus1;
        }
    }
    return n;
}

}  // namespace

// Validates the client's buffers first, then fills the picture parameters, references, scaling
// lists and bitstream, and describes the results in `list`, which needs room for four entries.
// `list` and `count` are written only on success.
VAStatus kqg_translate_buffers_h264_decode(const kqg_picture_input &in,
                                           _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const auto *pic = kqg_record_of<VAPictureParameterBufferH264>(
        decode.pic_param, kqg_va_bytes<VAPictureParameterBufferH264>());
    const auto *matrix = kqg_record_of<VAIQMatrixBufferH264>(decode.iq_matrix,
                                                             kqg_va_bytes<VAIQMatrixBufferH264>());
    uint32_t slices = 0;
    const int64_t bytes = planSlices(decode, &slices);
    // A missing matrix buffer is allowed and leads to flat scaling lists. One that is present but
    // yields no record is refused, as are missing picture parameters.
    if (!pic || (decode.iq_matrix && !matrix) || bytes < 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;

    object_surface *target = nullptr;
    VAStatus status = kqg_begin_translation(in, decode.current_render_target, &target);
    if (status != VA_STATUS_SUCCESS)
        return status;
    kqg_host_blocks blocks;
    auto *pp = blocks.allocate<_DXVA_PicParams_H264>();
    if (!pp)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // Rounded up to whole macroblocks, then less one: 1920 gives 119, and 1080 gives 67, for 68
    // rows that cover 1088 lines.
    pp->wFrameWidthInMbsMinus1 = static_cast<uint16_t>((in.context->picture_width + 15) / 16 - 1);
    pp->wFrameHeightInMbsMinus1 = static_cast<uint16_t>((in.context->picture_height + 15) / 16 - 1);
    // On the current picture the flag bit means the bottom field, while on the entries of
    // RefFrameList it means a long-term reference.
    pp->CurrPic.bPicEntry = static_cast<uint8_t>(
        (target->subResourceIndex & DXVA_PICENTRY_INDEX_MASK) |
        (pic->CurrPic.flags & VA_PICTURE_H264_BOTTOM_FIELD ? DXVA_PICENTRY_FLAG : 0));
    fillSequenceAndPicture(*pic, pp);
    // Starts out null, so places without a reference reach kqg_set_first_references as null.
    object_surface *references[KQG_REFERENCE_SURFACES] = {};
    fillReferences(in.data, *pic, pp, references);
    status = kqg_set_first_references(in, references, KQG_REFERENCE_SURFACES);
    if (status != VA_STATUS_SUCCESS)
        return status;
    auto *lists = blocks.allocate<DXVA_Qmatrix_H264>();
    if (!lists)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    fillScalingLists(matrix, lists);

    kqg_bitstream bitstream(in);
    status = bitstream.lock(static_cast<uint16_t>(target->subResourceIndex), static_cast<uint64_t>(bytes));
    if (status != VA_STATUS_SUCCESS)
        return status;
    // Sized for the largest number of slices; the entry in `list` states only the bytes in use.
    auto *entries = blocks.allocate<DXVA_Slice_H264_Short>(KQG_MAX_SLICES * sizeof(DXVA_Slice_H264_Short));
    if (!entries)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // Also completes pp, because the active reference counts come with the slices and not with the
    // picture parameters.
    writeSlices(decode, bitstream.data(), entries, pp);
    bitstream.unlock();

    list[0] = {KQG_COMPRESSBUF_PICTURE_PARAMETERS, pp, sizeof *pp};
    list[1] = {KQG_COMPRESSBUF_INVERSE_QUANTIZATION, lists, sizeof *lists};
    list[2] = {KQG_COMPRESSBUF_SLICE_CONTROL, entries,
               static_cast<uint32_t>(slices * sizeof(DXVA_Slice_H264_Short))};
    // No pointer is given, because the data already lies in the decode device's own bitstream
    // buffer; only the planned size is passed on.
    list[3] = {KQG_COMPRESSBUF_BITSTREAM, nullptr, static_cast<uint32_t>(bytes)};
    *count = 4;
    // Reached only once all blocks are filled and entered in `list`.
    blocks.handOn();
    return VA_STATUS_SUCCESS;
}
