// MPEG-2 and VC-1 pictures: the VA picture, matrix and slice parameters become the DXVA
// picture parameters, inverse-quantisation block and slice entries; the slice data goes
// into the decode device's bitstream buffer, padded to 128 bytes.
#include <va/va.h>

#include <cstddef>
#include <cstring>

#include "device/dxva_buffers.h"
#include "va/kqg_translate.h"

namespace {

// Each of the two translate functions checks the application's records, has beginPicture set up
// the picture parameters, target and references, and fills in the codec's own fields. It then
// locks the bitstream buffer, writes the slice data and lists the blocks. The order matters: the
// lock needs the picture index that beginPicture stores, and the list needs the position reached
// after padding. MPEG-2 gets one control entry per slice, VC-1 a single entry for the whole
// picture. handOn comes last, so every error return leaves before the blocks are handed on.
constexpr uint8_t kVc1FrameStartCode[] = {0x00, 0x00, 0x01, 0x0d};
// Only the three bytes common to start codes are compared, so data that opens with a start code of
// another kind also counts as having one.
constexpr uint8_t kStartCodePrefix[] = {0x00, 0x00, 0x01};
// The picture_structure value for a whole frame; fillMpeg2 treats other values as a single field.
// VC-1 pictures are given this value without a test.
constexpr uint8_t kFramePicture = 3;

// Bits of bBidirectionalAveragingMode by VC-1 profile.
constexpr uint8_t kVc1SimpleMode = 0x80;
constexpr uint8_t kVc1MainMode = 0x84;
constexpr uint8_t kVc1AdvancedMode = 0x08;

// Rounds up, so a partly covered macroblock counts: 1080 lines give 1095 / 16 = 68, and 1088 lines
// give 68 as well.
uint16_t macroblocks(int32_t pixels)
{
    return static_cast<uint16_t>((pixels + 15) / 16);
}

// The surfaces behind the two reference identifiers, kept so that the caller can use them after
// beginPicture has returned.
struct References {
    object_surface *forward;
    object_surface *backward;
};

// The part both codecs share: the block, the render target, the picture indices and the
// reference pictures (forward in entry 0, backward in entry 1).
VAStatus beginPicture(const kqg_picture_input &in, kqg_host_blocks &blocks, VASurfaceID forward,
                      VASurfaceID backward, _DXVA_PictureParameters **block, References *references)
{
    // The caller's pointer is set here, before the failure checks, but the block belongs to
    // `blocks`; the caller must use it only after a success status.
    _DXVA_PictureParameters *pp = *block = blocks.allocate<_DXVA_PictureParameters>();
    if (!pp)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    object_surface *target = nullptr;
    // This call supplies `target`, so it has to succeed before the picture index below can be read
    // from the surface.
    const VAStatus status = kqg_begin_translation(in, decode.current_render_target, &target);
    if (status != VA_STATUS_SUCCESS)
        return status;
    // Both indices name the render target, and the callers later pass this one to the bitstream
    // lock.
    pp->wDecodedPictureIndex = pp->wDeblockedPictureIndex =
        static_cast<uint16_t>(target->subResourceIndex);
    pp->wForwardRefPictureIndex = kqg_picture_index(in.data, forward);
    pp->wBackwardRefPictureIndex = kqg_picture_index(in.data, backward);
    *references = {kqg_surface_of(in.data, forward), kqg_surface_of(in.data, backward)};
    // These fields hold sizes less one: 15 means 16x16 macroblocks, 7 means 8x8 blocks and 8 bits
    // per sample. Chroma format 1 is 4:2:0.
    pp->bMacroblockWidthMinus1 = 15;
    pp->bMacroblockHeightMinus1 = 15;
    pp->bBlockWidthMinus1 = 7;
    pp->bBlockHeightMinus1 = 7;
    pp->bBPPminus1 = 7;
    pp->bChromaFormat = 1;
    // The position in this array decides the entry, so forward has to stay ahead of backward.
    object_surface *const pictures[] = {references->forward, references->backward};
    return kqg_set_first_references(in, pictures, 2);
}

// ---------------------------------------------------------------------------------------
// MPEG-2

void fillMpeg2(const kqg_picture_input &in, const VAPictureParameterBufferMPEG2 &pic,
               _DXVA_PictureParameters *pp)
{
    const auto &pce = pic.picture_coding_extension.bits;
    // A field covers every other line of the frame, so its height is half: 1080 lines become 540,
    // which is 34 macroblock rows, and 33 is stored below.
    const int32_t height = pce.picture_structure == kFramePicture ? in.context->picture_height
                                                                  : in.context->picture_height / 2;
    pp->wPicWidthInMBminus1 = static_cast<uint16_t>(macroblocks(in.context->picture_width) - 1);
    pp->wPicHeightInMBminus1 = static_cast<uint16_t>(macroblocks(height) - 1);
    pp->bPicStructure = static_cast<uint8_t>(pce.picture_structure);
    // Stays 0 for a frame picture whatever is_first_field says; only a field that is not the first
    // one sets it.
    pp->bSecondField = pce.picture_structure != kFramePicture && !pce.is_first_field;
    pp->bPicIntra = pic.picture_coding_type == 1;
    pp->bPicBackwardPrediction = pic.picture_coding_type == 3;
    pp->bPicScanFixed = 1;
    // The scan choice is stated twice, here and in bit 6 of wBitstreamPCEelements, and the two
    // must agree.
    pp->bPicScanMethod = static_cast<uint8_t>(pce.alternate_scan);
    pp->wBitstreamFcodes = static_cast<uint16_t>(pic.f_code);
    // Packs the picture coding extension from the top bit down. A progressive frame with
    // picture_structure 3, top_field_first and frame_pred_frame_dct set and the rest 0 gives
    // 0x3000 + 0x800 + 0x400 + 0x8 = 0x3C08.
    pp->wBitstreamPCEelements = static_cast<uint16_t>(
        pce.intra_dc_precision << 14 | pce.picture_structure << 12 | pce.top_field_first << 11 |
        pce.frame_pred_frame_dct << 10 | pce.concealment_motion_vectors << 9 |
        pce.q_scale_type << 8 | pce.intra_vlc_format << 7 | pce.alternate_scan << 6 |
        pce.progressive_frame << 3);
}

// Entry 0 is the intra matrix and entry 1 the non-intra one, both flagged as new. The coefficients
// keep the order in which the application gave them; nothing is reordered here.
void fillMpeg2Matrix(const VAIQMatrixBufferMPEG2 &matrix, DXVA_QmatrixData *block)
{
    block->bNewQmatrix[0] = block->bNewQmatrix[1] = 1;
    for (int i = 0; i < 64; ++i) {
        block->Qmatrix[0][i] = matrix.intra_quantiser_matrix[i];
        block->Qmatrix[1][i] = matrix.non_intra_quantiser_matrix[i];
    }
}

// The slices of every slice-parameter buffer, in order: each whole in one buffer and inside
// the picture's slice data, at most a slice table of them. Their number, or -1.
int64_t checkMpeg2Slices(const KQG_DECODE_STATE &decode, uint64_t dataBytes)
{
    // 64-bit sums keep the 32-bit offsets and sizes added below from wrapping round and slipping
    // under the limit.
    uint64_t slices = 0;
    uint64_t earlier = 0;  // slice bytes of the earlier buffers
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const int64_t n = kqg_slice_count(decode.slice_params[b], sizeof(VASliceParameterBufferMPEG2));
        // The sign is tested before the cast, since -1 cast to unsigned would be a huge count. The
        // limit covers all buffers together, because their slices share one table.
        if (n < 0 || slices + static_cast<uint64_t>(n) > KQG_MAX_SLICES)
            return -1;
        const auto *va = static_cast<const VASliceParameterBufferMPEG2 *>(decode.slice_params[b]->buffer);
        uint64_t sizes = 0;
        for (int64_t i = 0; i < n; ++i) {
            // Offsets count within their own parameter buffer's data, so the earlier buffers'
            // bytes are added first. If the first buffer's slices hold 100 and 50 bytes, a slice
            // at offset 0 of the second starts at 150.
            if (va[i].slice_data_flag != VA_SLICE_DATA_FLAG_ALL ||
                earlier + va[i].slice_data_offset + va[i].slice_data_size > dataBytes)
                return -1;
            sizes += va[i].slice_data_size;
        }
        // Added only after the whole buffer has been walked: slices of one buffer share the same
        // base, and growing it inside the loop would count their sizes twice.
        earlier += sizes;
        slices += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(slices);
}

// Expects that checkMpeg2Slices has accepted the picture: it repeats that walk without tests, in
// 32 bits, and writes one entry per slice into a table of KQG_MAX_SLICES.
void fillMpeg2Slices(const kqg_picture_input &in, _DXVA_SliceInfo *slices)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const uint16_t width = macroblocks(in.context->picture_width);
    uint32_t n = 0;
    uint32_t earlier = 0;
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const buffer_store *store = decode.slice_params[b];
        const auto *va = static_cast<const VASliceParameterBufferMPEG2 *>(store->buffer);
        uint32_t sizes = 0;
        // `n` runs on across the buffers while `i` restarts, so the entries of all buffers form
        // one gapless table in submission order.
        for (uint32_t i = 0; i < store->num_elements; ++i, ++n) {
            _DXVA_SliceInfo &slice = slices[n];
            slice.wHorizontalPosition = static_cast<uint16_t>(va[i].slice_horizontal_position);
            slice.wVerticalPosition = static_cast<uint16_t>(va[i].slice_vertical_position);
            slice.dwSliceBitsInBuffer = va[i].slice_data_size * 8;
            // The base must be built up exactly as in checkMpeg2Slices, or the location would
            // differ from the range that was checked there.
            slice.dwSliceDataLocation = va[i].slice_data_offset + earlier;
            slice.wMBbitOffset = static_cast<uint16_t>(va[i].macroblock_offset);
            // First assumes that the slice runs to the end of its row; the next slice corrects
            // this if it lies in the same row. At 45 macroblocks across, slices at columns 0 and
            // 20 of a row end up with 20 and 25.
            slice.wNumberMBsInSlice = static_cast<uint16_t>(width - slice.wHorizontalPosition);
            slice.wQuantizerScaleCode = static_cast<uint16_t>(va[i].quantiser_scale_code);
            // A slice that continues a row ends where the next one starts.
            if (n > 0 && slices[n - 1].wVerticalPosition == slice.wVerticalPosition)
                slices[n - 1].wNumberMBsInSlice =
                    static_cast<uint16_t>(slice.wHorizontalPosition - slices[n - 1].wHorizontalPosition);
            sizes += va[i].slice_data_size;
        }
        earlier += sizes;
    }
}

// ---------------------------------------------------------------------------------------
// VC-1

uint8_t averagingMode(int32_t profile)
{
    // The values are per profile, not per picture; a profile not listed gets 0.
    switch (profile) {
    case VAProfileVC1Simple:
        return kVc1SimpleMode;
    case VAProfileVC1Main:
        return kVc1MainMode;
    case VAProfileVC1Advanced:
        return kVc1AdvancedMode;
    default:
        return 0;
    }
}

// Many of these bytes are packed flag sets whose field names do not describe what they carry for
// VC-1. The shifts are the layout the decoder reads, so a flag cannot move without changing its
// meaning.
void fillVc1(const kqg_picture_input &in, const VAPictureParameterBufferVC1 &pic,
             _DXVA_PictureParameters *pp)
{
    const auto &seq = pic.sequence_fields.bits;
    const auto &entry = pic.entrypoint_fields.bits;
    const auto &mv = pic.mv_fields.bits;
    const auto &range = pic.range_mapping_fields.bits;
    // Holds pixels less one here, despite the field's name and unlike fillMpeg2: a width of 1920
    // is stored as 1919.
    pp->wPicWidthInMBminus1 = static_cast<uint16_t>(in.context->picture_width - 1);
    pp->wPicHeightInMBminus1 = static_cast<uint16_t>(in.context->picture_height - 1);
    pp->bPicStructure = kFramePicture;
    // Picture type 0 sets the intra flag and 2 the backward one; any other type leaves both at 0.
    pp->bPicIntra = pic.picture_fields.bits.picture_type == 0;
    pp->bPicBackwardPrediction = pic.picture_fields.bits.picture_type == 2;
    pp->bBidirectionalAveragingMode = averagingMode(in.config->profile);
    // Extended motion vectors in byte 28 bit 3 and extended differential ones in byte 32
    // bit 0, where the decode path reads them.
    pp->bPicSpatialResid8 = static_cast<uint8_t>(
        entry.panscan_flag << 7 | pic.reference_fields.bits.reference_distance_flag << 6 |
        entry.loopfilter << 5 | (pic.fast_uvmc_flag & 1) << 4 | mv.extended_mv_flag << 3 |
        pic.pic_quantizer_fields.bits.dquant << 1 |
        pic.transform_fields.bits.variable_sized_transform_flag);
    // The quantizer mode takes the top two bits and max_b_frames the bottom three. Quantizer 1,
    // syncmarker 1 and max_b_frames 2 with the rest 0 give 0x40 + 0x10 + 0x02 = 0x52.
    pp->bPicOverflowBlocks = static_cast<uint8_t>(
        pic.pic_quantizer_fields.bits.quantizer << 6 | seq.multires << 5 | seq.syncmarker << 4 |
        seq.rangered << 3 | seq.max_b_frames);
    // Follows the sequence's interlace flag, not the coding of the single picture.
    pp->bPicExtrapolation = seq.interlace ? 2 : 1;
    // Bit 1 is set for every picture and overlap adds bit 6, so the byte is 0x02 or 0x42.
    pp->bPicDeblocked = static_cast<uint8_t>(2 | (seq.overlap ? 0x40 : 0));
    pp->bPicDeblockConfined = static_cast<uint8_t>(
        (pic.post_processing ? 1 : 0) << 7 | seq.pulldown << 6 | seq.interlace << 5 |
        seq.tfcntrflag << 4 | seq.finterpflag << 3 | 1 << 2 | seq.psf << 1 | mv.extended_dmv_flag);
    // Each range value sits in the three bits below its own flag: luma_flag 1 with luma 5 and no
    // chroma mapping gives 0x80 + 0x50 = 0xD0.
    pp->bPicOBMC = static_cast<uint8_t>(range.luma_flag << 7 | range.luma << 4 |
                                        range.chroma_flag << 3 | range.chroma);
}

// Whether an Advanced picture's data needs a frame start code in front.
bool needsFrameStartCode(const kqg_picture_input &in)
{
    if (in.config->profile != VAProfileVC1Advanced)
        return false;
    const buffer_store *first = in.context->codec_state.decode.slice_datas[0];
    // The length test comes first so that memcmp does not read past a buffer shorter than three
    // bytes; such a buffer counts as having no start code.
    return kqg_store_bytes(first) < sizeof kStartCodePrefix ||
           std::memcmp(first->buffer, kStartCodePrefix, sizeof kStartCodePrefix) != 0;
}

}  // namespace

VAStatus kqg_translate_buffers_mpeg2_decode(const kqg_picture_input &in,
                                            _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const auto *pic = kqg_record_of<VAPictureParameterBufferMPEG2>(
        decode.pic_param, kqg_va_bytes<VAPictureParameterBufferMPEG2>());
    const auto *matrix = kqg_record_of<VAIQMatrixBufferMPEG2>(decode.iq_matrix,
                                                              kqg_va_bytes<VAIQMatrixBufferMPEG2>());
    const uint64_t dataBytes = kqg_slice_data_bytes(decode);
    const int64_t slices = checkMpeg2Slices(decode, dataBytes);
    // A picture without a matrix buffer is accepted, while one whose matrix buffer does not yield
    // a record is refused. All this is settled before the target or the bitstream is touched.
    if (!pic || (decode.iq_matrix && !matrix) || slices < 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;

    kqg_host_blocks blocks;
    _DXVA_PictureParameters *pp = nullptr;
    References references{};
    VAStatus status = beginPicture(in, blocks, pic->forward_reference_picture,
                                   pic->backward_reference_picture, &pp, &references);
    if (status != VA_STATUS_SUCCESS)
        return status;
    fillMpeg2(in, *pic, pp);
    DXVA_QmatrixData *qmatrix = nullptr;
    if (matrix) {
        qmatrix = blocks.allocate<DXVA_QmatrixData>();
        if (!qmatrix)
            return VA_STATUS_ERROR_ALLOCATION_FAILED;
        fillMpeg2Matrix(*matrix, qmatrix);
    }

    kqg_bitstream bitstream(in);
    // The lock asks for the padded size, since kqg_pad writes behind the data: 1000 bytes of
    // slices need 1024.
    status = bitstream.lock(pp->wDecodedPictureIndex, kqg_padded(dataBytes, KQG_BITSTREAM_ALIGNMENT));
    if (status != VA_STATUS_SUCCESS)
        return status;
    uint64_t position = 0;
    kqg_append_slice_data(decode, bitstream.data(), &position);
    kqg_pad(bitstream.data(), &position, KQG_BITSTREAM_ALIGNMENT);
    // The argument is a byte count. The block has room for a full table, but list[1] states only
    // the entries in use.
    auto *sliceInfo = blocks.allocate<_DXVA_SliceInfo>(KQG_MAX_SLICES * sizeof(_DXVA_SliceInfo));
    if (!sliceInfo)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    fillMpeg2Slices(in, sliceInfo);
    bitstream.unlock();

    list[0] = {KQG_COMPRESSBUF_PICTURE_PARAMETERS, pp, sizeof *pp};
    list[1] = {KQG_COMPRESSBUF_SLICE_CONTROL, sliceInfo,
               static_cast<uint32_t>(slices * sizeof(_DXVA_SliceInfo))};
    // The pointer is null because the bytes already lie in the locked bitstream buffer; the size
    // includes the padding.
    list[2] = {KQG_COMPRESSBUF_BITSTREAM, nullptr, static_cast<uint32_t>(position)};
    *count = 3;
    // Appended last, so that the three fixed entries keep their places and the count is 3 or 4.
    if (qmatrix)
        list[(*count)++] = {KQG_COMPRESSBUF_INVERSE_QUANTIZATION, qmatrix, sizeof *qmatrix};
    blocks.handOn();
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_translate_buffers_vc1_decode(const kqg_picture_input &in,
                                          _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const auto *pic = kqg_record_of<VAPictureParameterBufferVC1>(decode.pic_param,
                                                                 kqg_va_bytes<VAPictureParameterBufferVC1>());
    if (!pic)
        return VA_STATUS_ERROR_INVALID_PARAMETER;

    kqg_host_blocks blocks;
    _DXVA_PictureParameters *pp = nullptr;
    References references{};
    VAStatus status = beginPicture(in, blocks, pic->forward_reference_picture,
                                   pic->backward_reference_picture, &pp, &references);
    if (status != VA_STATUS_SUCCESS)
        return status;
    fillVc1(in, *pic, pp);
    object_surface *const pictures[] = {references.forward, references.backward};
    status = kqg_set_first_references(in, pictures, 2);
    if (status != VA_STATUS_SUCCESS)
        return status;

    // Decided before the lock, because the four extra bytes belong in its size: 124 bytes of data
    // then fill 128 exactly, while 125 need 256.
    const bool startCode = needsFrameStartCode(in);
    const uint64_t dataBytes = kqg_slice_data_bytes(decode) + (startCode ? sizeof kVc1FrameStartCode : 0);
    kqg_bitstream bitstream(in);
    status = bitstream.lock(pp->wDecodedPictureIndex, kqg_padded(dataBytes, KQG_BITSTREAM_ALIGNMENT));
    if (status != VA_STATUS_SUCCESS)
        return status;
    uint64_t position = 0;
    if (startCode)
        kqg_append(bitstream.data(), &position, kVc1FrameStartCode, sizeof kVc1FrameStartCode);
    kqg_append_slice_data(decode, bitstream.data(), &position);
    kqg_pad(bitstream.data(), &position, KQG_BITSTREAM_ALIGNMENT);
    auto *slice = blocks.allocate<_DXVA_SliceInfo>();
    if (!slice)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // One entry covers every slice buffer together, counted after padding and with any added start
    // code: 256 bytes in the buffer are stated as 2048 bits.
    slice->dwSliceBitsInBuffer = static_cast<uint32_t>(position * 8);
    slice->wQuantizerScaleCode = 1;
    bitstream.unlock();

    list[0] = {KQG_COMPRESSBUF_PICTURE_PARAMETERS, pp, sizeof *pp};
    list[1] = {KQG_COMPRESSBUF_SLICE_CONTROL, slice, sizeof *slice};
    list[2] = {KQG_COMPRESSBUF_BITSTREAM, nullptr, static_cast<uint32_t>(position)};
    *count = 3;
    blocks.handOn();
    return VA_STATUS_SUCCESS;
}
