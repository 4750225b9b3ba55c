// H.264 encode: the VA sequence, picture and slice parameters (the VA-API 0.32 encode
// layouts, which libva 2.x changed) become one encoder parameter block that names the
// input, reconstructed and reference pictures and the coded buffer's data resource; the
// coded buffer's lock hands the coded data to the application.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "device/d3d9drv.h"
#include "device/dxva_buffers.h"
#include "va/kqg_translate.h"

namespace {

// The VA-API 0.32 encode parameters, as applications of that interface fill them.
struct KQG_VA032_ENC_SEQUENCE_H264 {
    uint8_t seq_parameter_set_id;
    uint8_t level_idc;
    uint32_t intra_period;
    uint32_t intra_idr_period;
    uint32_t max_num_ref_frames;
    uint32_t picture_width_in_mbs;
    uint32_t picture_height_in_mbs;
    uint32_t bits_per_second;
    uint32_t frame_rate;
    uint32_t initial_qp;
    uint32_t min_qp;
    uint32_t basic_unit_size;
    uint8_t vui_flag;
};
static_assert(offsetof(KQG_VA032_ENC_SEQUENCE_H264, initial_qp) == 32);

struct KQG_VA032_ENC_PICTURE_H264 {
    VASurfaceID reference_picture;
    VASurfaceID reconstructed_picture;
    VABufferID coded_buf;
    uint16_t picture_width;
    uint16_t picture_height;
    uint8_t last_picture;
};

struct KQG_VA032_ENC_SLICE {
    uint32_t start_row_number;
    uint32_t slice_height;
    uint32_t slice_flags;  // bit 0: intra
};

constexpr uint32_t kSliceIsIntra = 1;

// Chroma QP of each QP (0 to 51).
constexpr uint8_t QP_SCALE_CR[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

constexpr uint8_t kNoReference = 255;
constexpr uint32_t kMacroblockControlBytes = 160;
constexpr uint32_t kMacroblockControlExtra = 256;
constexpr uint32_t kResidualBytes = 384;

// What one picture's block is made of, all checked before anything runs.
struct EncodePicture {
    const KQG_VA032_ENC_SEQUENCE_H264 *seq;
    const KQG_VA032_ENC_PICTURE_H264 *pic;
    const KQG_VA032_ENC_SLICE *slice;
    object_surface *input;
    object_surface *reconstructed;
    object_surface *reference;  // null for an intra slice
    buffer_store *coded;
};

// 0 with the picture's parts; 18 for missing, short or out-of-range parameters, 6 for a
// missing picture, 7 for a coded buffer that does not exist or holds no segment.
VAStatus gather(const kqg_picture_input &in, EncodePicture *out)
{
    const KQG_ENCODE_STATE &encode = in.context->codec_state.encode;
    out->seq = kqg_record_of<KQG_VA032_ENC_SEQUENCE_H264>(encode.seq_param);
    out->pic = kqg_record_of<KQG_VA032_ENC_PICTURE_H264>(encode.pic_param);
    out->slice = encode.num_slice_params == 1
                     ? kqg_record_of<KQG_VA032_ENC_SLICE>(encode.slice_params[0])
                     : nullptr;
    if (!out->seq || !out->pic || !out->slice || out->seq->initial_qp >= std::size(QP_SCALE_CR))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    out->input = kqg_surface_of(in.data, encode.current_render_target);
    out->reconstructed = kqg_surface_of(in.data, out->pic->reconstructed_picture);
    const bool intra = out->slice->slice_flags & kSliceIsIntra;
    out->reference = intra ? nullptr : kqg_surface_of(in.data, out->pic->reference_picture);
    if (!out->input || !out->reconstructed || (!intra && !out->reference))
        return VA_STATUS_ERROR_INVALID_SURFACE;
    // A coded buffer made of no elements is refused: the application gave it no room.
    const object_buffer *coded = kqg_lookup<object_buffer>(&in.data->buffer_heap, out->pic->coded_buf);
    if (!coded || coded->type != VAEncCodedBufferType || !coded->store || !coded->store->buffer ||
        coded->max_num_elements < 1)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    out->coded = coded->store;
    return VA_STATUS_SUCCESS;
}

uint8_t macroblocksMinus1(uint32_t pixels)
{
    return static_cast<uint8_t>((pixels + 15) / 16 - 1);
}

// The context that last encoded into a coded buffer, when it still lives.
object_context *codedContextOf(kqg_driver_data *data, const buffer_store *store)
{
    return store->codedContext ? kqg_lookup<object_context>(&data->context_heap, store->codedContext)
                               : nullptr;
}

// Fills the block, binds the coded buffer to the context, counts the picture and names
// the reference picture (entry 16) of an inter slice: 0, or 1 when the chip device
// refuses the reference.
VAStatus kqg_h264enc_parameter_prepare(kqg_driver_data *data, object_context *context,
                                       const EncodePicture &picture, DXVA_EncPicParams_H264 *block)
{
    const bool intra = picture.slice->slice_flags & kSliceIsIntra;
    block->bPicWidthInMBminus1 = block->bFrameWidthInMBminus1 = macroblocksMinus1(picture.pic->picture_width);
    block->bPicHeightInMBminus1 = block->bFrameHeightInMBminus1 = macroblocksMinus1(picture.pic->picture_height);
    block->bSliceType = intra ? 2 : 0;
    block->bInputPicture = static_cast<uint8_t>(picture.input->subResourceIndex);
    block->bReconstructedPicture = static_cast<uint8_t>(picture.reconstructed->subResourceIndex);
    block->bReferencePicture = intra ? kNoReference : static_cast<uint8_t>(picture.reference->subResourceIndex);
    block->bReserved24 = 255;
    block->bReserved40 = 1;
    block->bReserved41 = 1;
    block->bInterRefIdx = intra ? 0 : 255;
    block->bFlags43 = 1;
    block->bReserved45 = 1;
    block->bQP = static_cast<uint8_t>(picture.seq->initial_qp);
    block->bChromaQP = QP_SCALE_CR[picture.seq->initial_qp];
    block->bMbTypes = intra ? 7 : 6;
    block->bReserved54 = 38;
    const auto count = static_cast<int64_t>(context->encode_picture_count);
    block->FrameNum = static_cast<int32_t>(count % 16);
    block->PicOrderCnt = static_cast<int32_t>(2 * count);
    block->pCodedData = picture.coded->pCodedResource;
    picture.coded->codedContext = context->context_id;
    static_cast<_kqg_coded_buffer_segment *>(picture.coded->buffer)->pContext = context;
    ++context->encode_picture_count;
    if (intra)
        return VA_STATUS_SUCCESS;
    _KQG_VADRVARG_SETSURFACES set{context, {}};
    set.surfaces[1][0] = picture.reference;
    kqg_driver_lock lock(data);
    return data->SetCodecAllRefSurfaces(&set);
}

}  // namespace

VAStatus kqg_translate_buffers_h264_encode(const kqg_picture_input &in,
                                           _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    EncodePicture picture{};
    VAStatus status = gather(in, &picture);
    if (status != VA_STATUS_SUCCESS)
        return status;
    status = kqg_set_render_target(in.data, in.context, picture.reconstructed);
    if (status != VA_STATUS_SUCCESS)
        return status;
    kqg_host_blocks blocks;
    auto *block = blocks.allocate<DXVA_EncPicParams_H264>();
    if (!block)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    status = kqg_h264enc_parameter_prepare(in.data, in.context, picture, block);
    if (status != VA_STATUS_SUCCESS)
        return status;
    const uint32_t macroblocks = (block->bFrameWidthInMBminus1 + 1u) * (block->bFrameHeightInMBminus1 + 1u);
    list[0] = {KQG_COMPRESSBUF_PICTURE_PARAMETERS, block, sizeof *block};
    list[1] = {KQG_COMPRESSBUF_MACROBLOCK_CONTROL, nullptr,
               macroblocks * kMacroblockControlBytes + kMacroblockControlExtra};
    list[2] = {KQG_COMPRESSBUF_RESIDUAL_DIFFERENCE, picture.input->pResource, macroblocks * kResidualBytes};
    *count = 3;
    blocks.handOn();
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::LockCodedBufferSegment(object_buffer *pBuffer)
{
    buffer_store *store = pBuffer->store;
    object_context *context = codedContextOf(this, store);
    if (!context)
        return VA_STATUS_SUCCESS;
    _LockBITS args{1, context->hDecode, 0, nullptr, 0,
                   static_cast<D3D9DRV_RESOURCE *>(store->pCodedResource)};
    const VAStatus status = LockandUnlockBITSBuffer(&args);
    if (status != VA_STATUS_SUCCESS)
        return status;
    if (!args.pData)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    ++store->codedLocks;
    static_cast<_kqg_coded_buffer_segment *>(store->buffer)->segment = {args.encodeOutputSize, 0, 0, 0,
                                                                       args.pData, nullptr};
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::UnLockCodedBufferSegment(object_buffer *pBuffer)
{
    buffer_store *store = pBuffer->store;
    object_context *context = codedContextOf(this, store);
    // Only as often as a mapping locked the coded data: an unmap without one has nothing
    // to unlock, and the kernel refuses the unlock of an allocation not locked.
    if (!context || store->codedLocks == 0)
        return VA_STATUS_SUCCESS;
    --store->codedLocks;
    _LockBITS args{0, context->hDecode, 0, nullptr, 0,
                   static_cast<D3D9DRV_RESOURCE *>(store->pCodedResource)};
    LockandUnlockBITSBuffer(&args);
    return VA_STATUS_SUCCESS;
}
