// MPEG-4 Part 2 pictures. VA-API hands the macroblock data from the byte in which the first
// macroblock begins; the decode device wants the coded picture with its headers. So a new
// header is written in front (for an intra VOP the video object and its layer, then the
// VOP header), bit by bit, ending exactly where the macroblock data begins within its
// byte. The picture parameters, default matrices and slice entries go with it.
#include <va/va.h>

#include <cstring>

#include "device/dxva_buffers.h"
#include "va/kqg_translate.h"

namespace {

// The header is written into 32 bytes; the longest VOL and VOP headers stay below that.
constexpr uint32_t kHeaderBytes = 32;

// An MSB-first bit writer: bits gather in a 32-bit accumulator, which is stored most
// significant byte first when full.
struct PutBitContext {
    // Holds the 32 - bit_left bits gathered so far, right-aligned; they move to the top of the
    // word only when it is stored.
    uint32_t bit_buf;
    int bit_left;  // free bits in the accumulator, 32 when empty
    uint8_t *buf;
    uint8_t *buf_ptr;
    // One past the last writable byte. store_word needs four free bytes before it, flush_put_bits
    // one at a time.
    uint8_t *buf_end;
    // Once set it stays set, so a caller can write the whole header and test it a single time at
    // the end.
    bool overflow;  // a write found no room: the header cannot be expressed
};

// The writer only borrows the buffer, which must outlive it. All 32 accumulator bits start out
// free.
void init_put_bits(PutBitContext *s, uint8_t *buffer, uint32_t size)
{
    *s = {0, 32, buffer, buffer, buffer + size, false};
}

void store_word(PutBitContext *s, uint32_t word)
{
    // A word goes in whole or not at all, so a full buffer is left as it was.
    if (s->buf_end - s->buf_ptr < 4) {
        s->overflow = true;
        return;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        *s->buf_ptr++ = static_cast<uint8_t>(word >> shift);
}

// Writes the low n bits of value (n at most 32).
void put_bits(PutBitContext *s, int n, uint32_t value)
{
    if (n == 0)
        return;
    // Bits above n are dropped without notice, so values must be range-checked beforehand, as
    // checkPicture does. A width of 32 is handled apart because shifting a 32-bit value by 32 is
    // undefined.
    value &= n == 32 ? ~0u : (1u << n) - 1;
    if (n < s->bit_left) {
        s->bit_buf = s->bit_buf << n | value;
        s->bit_left -= n;
        return;
    }
    // The value fills the accumulator: its top bits complete the word and the low `rest` bits
    // start the next one. With 5 bits free and n = 8, the upper 5 go out, 3 remain and bit_left
    // becomes 29.
    const int rest = n - s->bit_left;
    // An empty accumulator reaches this line only with n = 32, when the value is the whole word;
    // the other branch would then shift by 32.
    const uint32_t word = s->bit_left == 32 ? value : (s->bit_buf << s->bit_left | value >> rest);
    store_word(s, word);
    s->bit_buf = rest ? value & ((1u << rest) - 1) : 0;
    s->bit_left = 32 - rest;
}

// Counts the stored bytes and the bits still gathered, so it can be asked in the middle of a byte,
// without a flush.
uint32_t put_bits_count(const PutBitContext *s)
{
    return static_cast<uint32_t>(s->buf_ptr - s->buf) * 8 + 32 - static_cast<uint32_t>(s->bit_left);
}

// Stores what the accumulator holds, the last byte filled with zero bits.
void flush_put_bits(PutBitContext *s)
{
    uint32_t bits = 32 - static_cast<uint32_t>(s->bit_left);
    // Moves the first gathered bit to the top of the word. With nothing gathered the shift would
    // be by 32, hence the test.
    uint32_t value = bits ? s->bit_buf << s->bit_left : 0;
    // Writes one byte for every started group of eight: 11 gathered bits take two bytes, the
    // second with five zero bits at its end.
    for (; bits > 0; bits = bits > 8 ? bits - 8 : 0, value <<= 8) {
        if (s->buf_ptr == s->buf_end) {
            s->overflow = true;
            return;
        }
        *s->buf_ptr++ = static_cast<uint8_t>(value >> 24);
    }
    s->bit_buf = 0;
    s->bit_left = 32;
}

// The MPEG-4 default matrices, raster order.
constexpr uint8_t ff_mpeg4_default_intra_matrix[64] = {
    8,  17, 18, 19, 21, 23, 25, 27, 17, 18, 19, 21, 23, 25, 27, 28, 20, 21, 22, 23, 24, 26,
    28, 30, 21, 22, 23, 24, 26, 28, 30, 32, 22, 23, 24, 26, 28, 30, 32, 35, 23, 24, 26, 28,
    30, 32, 35, 38, 25, 26, 28, 30, 32, 35, 38, 41, 27, 28, 30, 32, 35, 38, 41, 45};
constexpr uint8_t ff_mpeg4_default_non_intra_matrix[64] = {
    16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
    24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
    26, 27, 28, 30, 22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};

// These are the two-bit codes written into the VOP header, so the numbers must not change.
enum VopType : uint32_t { kIntraVop = 0, kPredictedVop = 1, kBidirectionalVop = 2 };

// Object type and layer version of the configuration's profile.
struct LayerKind {
    uint32_t objectType;
    uint32_t version;
};

// The version also shapes the header that mpeg4_add_vol_header writes: any version but 1 widens
// sprite_enable to two bits and adds the quarter-sample bit. Profiles not named here share the
// last case.
LayerKind layerKindOf(int32_t profile)
{
    switch (profile) {
    case VAProfileMPEG4AdvancedSimple:
        return {17, 5};
    case VAProfileMPEG4Main:
        return {4, 2};
    default:
        return {1, 1};
    }
}

// The video-object and video-object-layer header of the profile.
void mpeg4_add_vol_header(PutBitContext *pb, int32_t profile, const VAPictureParameterBufferMPEG4 &pic)
{
    const auto &vol = pic.vol_fields.bits;
    const LayerKind kind = layerKindOf(profile);
    // The video object start code, followed by the start code of its layer.
    put_bits(pb, 32, 0x00000100);
    put_bits(pb, 32, 0x00000120);
    put_bits(pb, 1, 0);
    put_bits(pb, 8, kind.objectType);
    put_bits(pb, 1, 1);
    put_bits(pb, 4, kind.version);
    put_bits(pb, 3, 1);
    put_bits(pb, 4, 1);
    put_bits(pb, 1, 1);
    put_bits(pb, 2, 1);
    put_bits(pb, 1, 0);
    put_bits(pb, 1, 0);
    put_bits(pb, 2, 0);
    // Single 1 bits like this one, around the resolution and the dimensions, are marker bits; they
    // keep long runs of zeros from looking like a start code.
    put_bits(pb, 1, 1);
    // rebuildHeader derives the width of the time increment from this same value, so the two have
    // to agree for a decoder to find the fields behind it.
    put_bits(pb, 16, pic.vop_time_increment_resolution);
    put_bits(pb, 1, 1);
    put_bits(pb, 1, 0);
    put_bits(pb, 1, 1);
    put_bits(pb, 13, pic.vop_width);
    put_bits(pb, 1, 1);
    put_bits(pb, 13, pic.vop_height);
    put_bits(pb, 1, 1);
    put_bits(pb, 1, vol.interlaced);
    put_bits(pb, 1, 1);
    // One bit in version 1, so only 0 and 1 fit there; checkPicture turns larger values away.
    put_bits(pb, kind.version == 1 ? 1 : 2, vol.sprite_enable);
    if (vol.sprite_enable == 2) {
        put_bits(pb, 6, pic.no_of_sprite_warping_points);
        put_bits(pb, 2, vol.sprite_warping_accuracy);
        put_bits(pb, 1, 0);
    }
    put_bits(pb, 1, 0);
    put_bits(pb, 1, vol.quant_type);
    // The matrix block carries the matrices: none are loaded here.
    if (vol.quant_type) {
        put_bits(pb, 1, 0);
        put_bits(pb, 1, 0);
    }
    if (kind.version != 1)
        put_bits(pb, 1, vol.quarter_sample);
    put_bits(pb, 1, 1);
    put_bits(pb, 1, vol.resync_marker_disable);
    put_bits(pb, 1, vol.data_partitioned);
    if (vol.data_partitioned)
        put_bits(pb, 1, 0);
    if (kind.version != 1) {
        put_bits(pb, 1, 0);
        put_bits(pb, 1, 0);
    }
    put_bits(pb, 1, 0);
    put_bits(pb, 1, 0);
    // The zero bit just written opens the stuffing, and ones fill the byte. After 150 bits two
    // ones make 152, which is 19 bytes. The VOP start code thus begins on a byte boundary, and
    // rebuildHeader can leave this header out of its bit arithmetic.
    const uint32_t stuffing = (8 - put_bits_count(pb) % 8) % 8;
    put_bits(pb, static_cast<int>(stuffing), (1u << stuffing) - 1);
}

// Bits of the VOP time increment: enough for resolution - 1, at least 1.
uint32_t timeIncrementBits(uint32_t resolution)
{
    // Counts the bits of the largest increment: resolution 30 gives 29, binary 11101, so 5 bits.
    // Resolutions 0 and 1 count none and fall back to 1.
    uint32_t bits = 0;
    for (uint32_t value = resolution > 0 ? resolution - 1 : 0; value; value >>= 1)
        ++bits;
    return bits ? bits : 1;
}

// The last byte of `bytes` is shared: its upper bits may end the header, and its lower ones are
// the first macroblock bits.
struct RebuiltHeader {
    uint8_t bytes[kHeaderBytes];
    // In bytes, with that shared byte included, which is why the callers subtract one when they
    // add slice data.
    uint32_t length;      // H
    uint32_t headerBits;  // before the macroblock bits of the first byte
};

// The header for a picture whose macroblock data begins `offset` bits into `firstByte`:
// false when it does not fit its buffer.
bool rebuildHeader(int32_t profile, const VAPictureParameterBufferMPEG4 &pic, uint32_t quantScale,
                   uint32_t offset, uint8_t firstByte, RebuiltHeader *out)
{
    const auto &vop = pic.vop_fields.bits;
    const bool interlaced = pic.vol_fields.bits.interlaced;
    const uint32_t type = vop.vop_coding_type;
    const uint32_t e = timeIncrementBits(pic.vop_time_increment_resolution);
    // The VOP header's length in bits without fillers. The fixed 46 are the start code's 32, type
    // 2, the closing zero, a marker, a second marker, the coded bit, the DC threshold's 3 and the
    // quantiser's 5. Any field added below must be added here too, or the alignment breaks.
    const uint32_t length = 46 + e + (interlaced ? 2 : 0) + (type == kPredictedVop ? 1 : 0) +
                            (type == kPredictedVop || type == kBidirectionalVop ? 3 : 0) +
                            (type == kBidirectionalVop ? 3 : 0);
    // Chooses 0 to 7 filler bits so that the header ends at `offset` within a byte. A predicted,
    // non-interlaced VOP at resolution 30 has 46 + 5 + 1 + 3 = 55 bits, 7 modulo 8; for offset 2
    // that is -5, so 3 fillers, and 58 bits end 2 bits into a byte.
    int fillers = static_cast<int>(offset) - static_cast<int>(length % 8);
    if (fillers < 0)
        fillers += 8;

    PutBitContext pb;
    init_put_bits(&pb, out->bytes, kHeaderBytes);
    if (type == kIntraVop)
        mpeg4_add_vol_header(&pb, profile, pic);
    put_bits(&pb, 32, 0x000001B6);
    put_bits(&pb, 2, type);
    // The fillers are ones placed in the run that the zero bit below ends. This field takes any
    // number of ones, so it can stretch the header without changing the layout of the fields after
    // it.
    put_bits(&pb, fillers, (1u << fillers) - 1);
    put_bits(&pb, 1, 0);
    put_bits(&pb, 1, 1);
    // The time increment is written as zero; only its width matters to where the later fields lie.
    put_bits(&pb, static_cast<int>(e), 0);
    put_bits(&pb, 1, 1);
    put_bits(&pb, 1, 1);
    if (type == kPredictedVop)
        put_bits(&pb, 1, vop.vop_rounding_type);
    put_bits(&pb, 3, vop.intra_dc_vlc_thr);
    if (interlaced) {
        put_bits(&pb, 1, vop.top_field_first);
        put_bits(&pb, 1, vop.alternate_vertical_scan_flag);
    }
    put_bits(&pb, 5, quantScale);
    if (type == kPredictedVop || type == kBidirectionalVop)
        put_bits(&pb, 3, pic.vop_fcode_forward);
    if (type == kBidirectionalVop)
        put_bits(&pb, 3, pic.vop_fcode_backward);
    // Taken before the macroblock bits go in: divided by 8 it gives the index of the shared byte,
    // and its remainder is `offset`.
    out->headerBits = put_bits_count(&pb);
    // Takes the low 8 - offset bits of the first data byte, the part behind the application's own
    // header bits. That completes the byte: 58 header bits and 6 macroblock bits make 8 bytes. At
    // offset 0 the whole byte is copied.
    const int macroblockBits = 8 - static_cast<int>(offset);
    put_bits(&pb, macroblockBits, firstByte);
    flush_put_bits(&pb);
    out->length = static_cast<uint32_t>(pb.buf_ptr - pb.buf);
    return !pb.overflow;
}

const VASliceParameterBufferMPEG4 *slicesOf(const buffer_store *store)
{
    return static_cast<const VASliceParameterBufferMPEG4 *>(store->buffer);
}

// Whether the picture can be written: every value fits its header field, slices are
// whole and inside their paired data buffers, at most a slice table of them. Their number,
// or -1.
int64_t checkPicture(const kqg_picture_input &in, const VAPictureParameterBufferMPEG4 &pic)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const auto &vol = pic.vol_fields.bits;
    // The limits are those of the header fields: 13 bits for the dimensions, 3 for each fcode, 6
    // for the warping points. put_bits would cut larger values short without reporting it.
    // Parameter and data buffers are matched by index, so their numbers must be equal.
    if (pic.vop_width > 8191 || pic.vop_height > 8191 || pic.vop_fcode_forward > 7 ||
        pic.vop_fcode_backward > 7 || pic.no_of_sprite_warping_points > 63 ||
        (layerKindOf(in.config->profile).version == 1 && vol.sprite_enable > 1) ||
        decode.num_slice_params != decode.num_slice_datas || decode.num_slice_params == 0)
        return -1;
    uint64_t slices = 0;
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const int64_t n = kqg_slice_count(decode.slice_params[b], sizeof(VASliceParameterBufferMPEG4));
        if (n < 0 || slices + static_cast<uint64_t>(n) > KQG_MAX_SLICES)
            return -1;
        const VASliceParameterBufferMPEG4 *va = slicesOf(decode.slice_params[b]);
        for (int64_t i = 0; i < n; ++i) {
            // The quantiser has five bits in the VOP header, hence 0 to 31. The offset is widened
            // before the addition so that the sum cannot wrap.
            if (va[i].slice_data_flag != VA_SLICE_DATA_FLAG_ALL || va[i].quant_scale < 0 ||
                va[i].quant_scale > 31 ||
                uint64_t{va[i].slice_data_offset} + va[i].slice_data_size >
                    kqg_store_bytes(decode.slice_datas[b]))
                return -1;
        }
        slices += static_cast<uint64_t>(n);
    }
    const VASliceParameterBufferMPEG4 *first = slicesOf(decode.slice_params[0]);
    // The first slice supplies the quantiser and bit offset for the header, and the first data
    // byte is merged into it. So that slice must exist, its offset must lie within one byte, and
    // its data must not be empty.
    if (slices == 0 || decode.slice_params[0]->num_elements == 0 || first->macroblock_offset > 7 ||
        kqg_store_bytes(decode.slice_datas[0]) == 0)
        return -1;
    return static_cast<int64_t>(slices);
}

// The caller passes the target's index, known only once kqg_begin_translation has succeeded; the
// same index later selects the bitstream to lock.
void fillPictureParameters(const kqg_picture_input &in, const VAPictureParameterBufferMPEG4 &pic,
                           uint16_t target, _DXVA_PicParams_MPEG4_CnM *pp)
{
    const auto &vol = pic.vol_fields.bits;
    pp->wDecodedPictureIndex = pp->wDeblockedPictureIndex = target;
    pp->wForwardRefPictureIndex = kqg_picture_index(in.data, pic.forward_reference_picture);
    pp->wBackwardRefPictureIndex = kqg_picture_index(in.data, pic.backward_reference_picture);
    pp->wPicWidth = static_cast<uint16_t>(in.context->picture_width);
    pp->wPicHeight = static_cast<uint16_t>(in.context->picture_height);
    pp->bMacroblockWidthMinus1 = 15;
    pp->bMacroblockHeightMinus1 = 15;
    pp->bBlockWidthMinus1 = 7;
    pp->bBlockHeightMinus1 = 7;
    pp->bBPPminus1 = 7;
    pp->bPicStructure = 3;
    pp->bRoundingType = static_cast<uint8_t>(pic.vop_fields.bits.vop_rounding_type);
    pp->iTRD = pic.TRD;
    pp->iTRB = pic.TRB;
    // The constant is the starting value for every picture; the tests below only add bits to it.
    uint8_t flags = DXVA_MPEG4_ALWAYS;
    if (vol.interlaced)
        flags |= DXVA_MPEG4_INTERLACED;
    if (vol.quant_type)
        flags |= DXVA_MPEG4_QUANT_TYPE;
    if (vol.quarter_sample)
        flags |= DXVA_MPEG4_QUARTER_SAMPLE;
    if (vol.data_partitioned)
        flags |= DXVA_MPEG4_DATA_PARTITIONED;
    if (vol.reversible_vlc)
        flags |= DXVA_MPEG4_REVERSIBLE_VLC;
    if (pic.vop_fields.bits.alternate_vertical_scan_flag)
        flags |= DXVA_MPEG4_ALTERNATE_VERTICAL_SCAN;
    pp->bVolFlags = flags;
}

void fillSlices(const kqg_picture_input &in, const VAPictureParameterBufferMPEG4 &pic,
                const RebuiltHeader &header, _DXVA_SliceInfo_MPEG4 *entries)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const uint32_t across = static_cast<uint32_t>(in.context->picture_width + 15) / 16;
    const uint32_t down = static_cast<uint32_t>(in.context->picture_height + 15) / 16;
    const auto &vop = pic.vop_fields.bits;
    // Packs four fields without overlap: the DC threshold in bits 0 to 2, the forward fcode in 3
    // to 5, the backward one in 6 to 8 and the type from bit 9. A predicted VOP with forward fcode
    // 1 and the others 0 gives 8 + 512 = 520.
    const auto codes = static_cast<uint16_t>(pic.vop_fcode_forward << 3 | pic.vop_fcode_backward << 6 |
                                             (vop.intra_dc_vlc_thr & 7) | vop.vop_coding_type << 9);
    uint32_t n = 0;
    uint32_t previous = 0;  // the macroblock number of the slice before
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const buffer_store *store = decode.slice_params[b];
        const VASliceParameterBufferMPEG4 *va = slicesOf(store);
        for (uint32_t i = 0; i < store->num_elements; ++i, ++n) {
            _DXVA_SliceInfo_MPEG4 &entry = entries[n];
            // Turns the raster number into column and row: at 45 macroblocks across, number 400 is
            // column 40 of row 8.
            entry.wHorizontalPosition = static_cast<uint16_t>(va[i].macroblock_number % across);
            entry.wVerticalPosition = static_cast<uint16_t>(va[i].macroblock_number / across);
            // One byte is subtracted because the first data byte is already counted in
            // header.length: a header of 8 bytes and a slice of 1000 give 1007 bytes, 8056 bits.
            entry.qwSliceBits = static_cast<uint32_t>((header.length + va[i].slice_data_size - 1) * 8u);
            entry.qwSliceDataLocation = header.headerBits / 8;
            entry.bStartBitOffset = static_cast<uint8_t>(va[i].macroblock_offset);
            // Provisionally runs to the end of the picture, which stays true for the last slice.
            // In a 45 by 36 picture, slices starting at 0 and 400 end up with 400 and 1220
            // macroblocks.
            entry.wNumberMBsInSlice = static_cast<uint16_t>(across * down - va[i].macroblock_number);
            entry.wQuantizerScale = static_cast<uint16_t>(va[i].quant_scale);
            entry.wVopFields = codes;
            // A slice ends where the next one begins.
            if (n > 0)
                entries[n - 1].wNumberMBsInSlice = static_cast<uint16_t>(va[i].macroblock_number - previous);
            previous = va[i].macroblock_number;
        }
    }
}

}  // namespace

VAStatus kqg_translate_buffers_mpeg4_decode(const kqg_picture_input &in,
                                            _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const auto *pic = kqg_record_of<VAPictureParameterBufferMPEG4>(
        decode.pic_param, kqg_va_bytes<VAPictureParameterBufferMPEG4>());
    // The record is tested before it is dereferenced, and a missing one takes the same error path
    // as a picture that fails the check.
    const int64_t slices = pic ? checkPicture(in, *pic) : -1;
    if (slices < 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const VASliceParameterBufferMPEG4 &first = *slicesOf(decode.slice_params[0]);
    const auto *firstData = static_cast<const uint8_t *>(decode.slice_datas[0]->buffer);
    RebuiltHeader header{};
    // Done before any block is allocated or the target is touched, so a header that does not fit
    // its buffer costs nothing to refuse.
    if (!rebuildHeader(in.config->profile, *pic, static_cast<uint32_t>(first.quant_scale),
                       first.macroblock_offset, firstData[0], &header))
        return VA_STATUS_ERROR_INVALID_PARAMETER;

    kqg_host_blocks blocks;
    auto *pp = blocks.allocate<_DXVA_PicParams_MPEG4_CnM>();
    if (!pp)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    object_surface *target = nullptr;
    VAStatus status = kqg_begin_translation(in, decode.current_render_target, &target);
    if (status != VA_STATUS_SUCCESS)
        return status;
    object_surface *const references[] = {kqg_surface_of(in.data, pic->forward_reference_picture),
                                          kqg_surface_of(in.data, pic->backward_reference_picture)};
    status = kqg_set_first_references(in, references, 2);
    if (status != VA_STATUS_SUCCESS)
        return status;
    fillPictureParameters(in, *pic, static_cast<uint16_t>(target->subResourceIndex), pp);
    status = kqg_set_first_references(in, references, 2);
    if (status != VA_STATUS_SUCCESS)
        return status;
    auto *matrices = blocks.allocate<uint8_t>(DXVA_MPEG4_MATRIX_STATED_BYTES);
    if (!matrices)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // The intra matrix fills bytes 0 to 63 and the non-intra one 64 to 127, so the block must hold
    // at least 128 bytes. Both are sent whatever quant_type says.
    std::memcpy(matrices, ff_mpeg4_default_intra_matrix, 64);
    std::memcpy(matrices + 64, ff_mpeg4_default_non_intra_matrix, 64);

    // Must equal what the appends below write: the rebuilt header, the first buffer without the
    // byte merged into the header, and the later buffers whole.
    uint64_t total = header.length + kqg_store_bytes(decode.slice_datas[0]) - 1;
    for (int32_t b = 1; b < decode.num_slice_datas; ++b)
        total += kqg_store_bytes(decode.slice_datas[b]);
    kqg_bitstream bitstream(in);
    // Padding here is to 4 bytes, and the lock and kqg_pad must use the same number: 1007 bytes
    // are locked and sent as 1008.
    status = bitstream.lock(pp->wDecodedPictureIndex, kqg_padded(total, 4));
    if (status != VA_STATUS_SUCCESS)
        return status;
    auto *entries = blocks.allocate<_DXVA_SliceInfo_MPEG4>(KQG_MAX_SLICES * sizeof(_DXVA_SliceInfo_MPEG4));
    if (!entries)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    uint64_t position = 0;
    kqg_append(bitstream.data(), &position, header.bytes, header.length);
    // Starts at the second byte, since the first one already closes the header; copying it again
    // would shift all the macroblock data by eight bits.
    kqg_append(bitstream.data(), &position, firstData + 1, kqg_store_bytes(decode.slice_datas[0]) - 1);
    for (int32_t b = 1; b < decode.num_slice_datas; ++b)
        kqg_append(bitstream.data(), &position, decode.slice_datas[b]->buffer,
                   kqg_store_bytes(decode.slice_datas[b]));
    fillSlices(in, *pic, header, entries);
    kqg_pad(bitstream.data(), &position, 4);
    bitstream.unlock();

    list[0] = {KQG_COMPRESSBUF_PICTURE_PARAMETERS, pp, sizeof *pp};
    list[1] = {KQG_COMPRESSBUF_INVERSE_QUANTIZATION, matrices, DXVA_MPEG4_MATRIX_STATED_BYTES};
    list[2] = {KQG_COMPRESSBUF_SLICE_CONTROL, entries,
               static_cast<uint32_t>(slices * sizeof(_DXVA_SliceInfo_MPEG4))};
    // Read after kqg_pad, so the stated size includes the padding; the pointer is null because the
    // data is already in the bitstream buffer.
    list[3] = {KQG_COMPRESSBUF_BITSTREAM, nullptr, static_cast<uint32_t>(position)};
    *count = 4;
    blocks.handOn();
    return VA_STATUS_SUCCESS;
}
