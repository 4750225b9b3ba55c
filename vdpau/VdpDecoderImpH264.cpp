/*
 * Builds the four buffers of an H.264 or MVC picture from VDPAU's picture information and
 * bitstream buffers. The bitstream is copied before the slice table is built, since one way of
 * building the table reads the copied bytes and the other computes offsets that must match their
 * layout. The H.264 path pads each pair of buffers; the MVC path packs them, adds a short zero
 * tail and extends the H.264 parameters with the views. Both fill the buffer list last, from
 * members that outlive the call.
 */
#include "vdpau/VdpDecoderImpH264.h"

#include <cstring>

#include "device/dxva_guids.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau/vdpau_imp.h"

namespace {

// Entry k: the raster position of the k-th coefficient of the 4x4 and the 8x8 zigzag scan.
constexpr uint8_t ZZ_SCAN[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t ZZ_SCAN8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// H.264 hands on each pair of buffers, and the whole bitstream, in 128-byte units.
constexpr uint32_t kPairAlignment = 128;
// MVC ends its bitstream with this many zero bytes and rounds only the size it hands on.
constexpr size_t kMvcZeroTail = 8;
// The shortest start code with a byte behind it.
constexpr size_t kStartCodeBytes = 3;

// An alignment of 1 returns the value unchanged, which gives MVC its unrounded pair sizes; 304 at
// 128 gives 431 / 128 * 128 = 384, and 0 stays 0.
uint64_t roundUp(uint64_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Reads three bytes, so the caller must make sure that at + 2 still lies within the data.
bool startCodeAt(const uint8_t *data, size_t at)
{
    return data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
}

// A VDPAU flag byte's bit 0 at `bit`.
uint16_t flagBit(uint8_t value, int bit)
{
    return static_cast<uint16_t>((value & 1u) << bit);
}

uint16_t bitFields(const VdpPictureInfoH264 &info)
{
    // Macroblock-adaptive frame/field coding exists only in frame pictures, so its flag is dropped
    // for a field picture even when the application sets it.
    const bool frame = (info.field_pic_flag & 1) == 0;
    // The reference bit needs is_reference to be exactly 1, while the other flags look at bit 0
    // alone. The intra bit is derived from num_ref_frames being 0, not from the slices.
    return static_cast<uint16_t>(
        flagBit(info.field_pic_flag, 0) |
        flagBit(frame && (info.mb_adaptive_frame_field_flag & 1), 1) |
        1u << DXVA_H264_CHROMA_FORMAT_SHIFT | (info.is_reference == 1 ? DXVA_H264_REF_PIC : 0) |
        flagBit(info.constrained_intra_pred_flag, 7) | flagBit(info.weighted_pred_flag, 8) |
        (info.weighted_bipred_idc & 3u) << DXVA_H264_WEIGHTED_BIPRED_SHIFT |
        DXVA_H264_MBS_CONSECUTIVE | flagBit(info.frame_mbs_only_flag, 12) |
        flagBit(info.transform_8x8_mode_flag, 13) | DXVA_H264_MIN_LUMA_BIPRED_8X8 |
        (info.num_ref_frames == 0 ? DXVA_H264_INTRA_PIC : 0));
}

}  // namespace

const KQG_GUID *VdpDecoderImpH264::GetGUID(uint32_t)
{
    return &DXVADDI_ModeH264_E;
}

uint32_t VdpDecoderImpH264::GetDelayedNum()
{
    return bFlashPlayer ? 0 : 6;
}

bool VdpDecoderImpH264::fillPictureParameters(const VdpPictureInfoH264 &info, int32_t slot,
                                              bool unresolvedRefuses)
{
    DXVA_PicParams_H264 &p = m_pictureParameters;
    std::memset(&p, 0, sizeof p);
    // The size is the decoder's, since the H.264 picture information carries none: 1920 x 1080
    // gives 119 and 67.
    p.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(((m_width + 15) >> 4) - 1);
    p.wFrameHeightInMbsMinus1 = static_cast<uint16_t>(((m_height + 15) >> 4) - 1);
    const bool bottomField = info.field_pic_flag && info.bottom_field_flag;
    // The slot takes the low seven bits and bit 7 marks a bottom field: slot 5 is 0x05 for a frame
    // or top field and 0x85 for a bottom field.
    p.CurrPic.bPicEntry = static_cast<uint8_t>(slot | (bottomField ? DXVA_PICENTRY_FLAG : 0));
    p.num_ref_frames = info.num_ref_frames;
    p.wBitFields = bitFields(info);
    p.CurrFieldOrderCnt[0] = info.field_order_cnt[0];
    p.CurrFieldOrderCnt[1] = info.field_order_cnt[1];
    p.chroma_qp_index_offset = info.chroma_qp_index_offset;
    p.second_chroma_qp_index_offset = info.second_chroma_qp_index_offset;
    // In DXVA, 1 declares the fields behind this flag in the structure valid.
    p.ContinuationFlag = 1;
    p.pic_init_qp_minus26 = info.pic_init_qp_minus26;
    p.num_ref_idx_l0_active_minus1 = info.num_ref_idx_l0_active_minus1;
    p.num_ref_idx_l1_active_minus1 = info.num_ref_idx_l1_active_minus1;
    p.frame_num = info.frame_num;
    p.log2_max_frame_num_minus4 = info.log2_max_frame_num_minus4;
    p.pic_order_cnt_type = info.pic_order_cnt_type;
    p.log2_max_pic_order_cnt_lsb_minus4 = info.log2_max_pic_order_cnt_lsb_minus4;
    p.delta_pic_order_always_zero_flag = info.delta_pic_order_always_zero_flag;
    p.direct_8x8_inference_flag = info.direct_8x8_inference_flag;
    p.entropy_coding_mode_flag = info.entropy_coding_mode_flag;
    p.pic_order_present_flag = info.pic_order_present_flag;
    p.deblocking_filter_control_present_flag = info.deblocking_filter_control_present_flag;
    p.redundant_pic_cnt_present_flag = info.redundant_pic_cnt_present_flag;

    // The references that name a decoded picture, packed to the front; the decode device
    // takes bit 7 of an entry for a long-term reference.
    int n = 0;
    for (const VdpReferenceFrameH264 &reference : info.referenceFrames) {
        if (reference.surface == VDP_INVALID_HANDLE)
            continue;
        const uint16_t referenceSlot = SlotOf(reference.surface);
        // n does not advance here, so the next reference that has a slot takes this entry and the
        // list stays without gaps: handles A, unresolved, B end up as entries 0 and 1.
        if (referenceSlot == VDP_NO_PICTURE_INDEX) {
            if (unresolvedRefuses)
                return false;
            p.RefFrameList[n].bPicEntry = DXVA_H264_NO_ENTRY;
            continue;
        }
        p.RefFrameList[n].bPicEntry =
            static_cast<uint8_t>(referenceSlot | (reference.is_long_term ? DXVA_PICENTRY_FLAG : 0));
        p.FieldOrderCntList[n][0] = reference.field_order_cnt[0];
        p.FieldOrderCntList[n][1] = reference.field_order_cnt[1];
        p.FrameNumList[n] = reference.frame_idx;
        // Two bits per entry, top field in the lower one: entry 3 with both fields in use sets
        // bits 6 and 7, 0xC0. They follow the packed position n, not the application's index.
        if (reference.top_is_reference)
            p.UsedForReferenceFlags |= 1u << (2 * n);
        if (reference.bottom_is_reference)
            p.UsedForReferenceFlags |= 1u << (2 * n + 1);
        ++n;
    }
    // The zeroed structure would name slot 0 in the unused entries, so they must be marked as
    // empty explicitly.
    for (; n < 16; ++n)
        p.RefFrameList[n].bPicEntry = DXVA_H264_NO_ENTRY;
    return true;
}

void VdpDecoderImpH264::fillScalingLists(const VdpPictureInfoH264 &info)
{
    // VDPAU gives the lists in raster order; the decode device takes zigzag order.
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 16; ++k)
            m_scalingLists.bScalingLists4x4[i][k] = info.scaling_lists_4x4[i][ZZ_SCAN[k]];
    // Here k = 2 reads raster position 8, the first coefficient of the second row.
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 64; ++k)
            m_scalingLists.bScalingLists8x8[i][k] = info.scaling_lists_8x8[i][ZZ_SCAN8[k]];
}

// Splits 00 00 01 67 AA 00 00 00 01 65 BB into {0, 6} and {6, 5}: the second start code is found
// at offset 6, and the extra zero before it counts to the first unit.
bool VdpDecoderImpH264::scanStartCodes(size_t length)
{
    const uint8_t *data = m_pBitstream;
    // Bytes before the first start code belong to no NAL unit.
    size_t at = 0;
    // Without a start code this stops with at most two bytes left; the table is then empty and the
    // scan still succeeds.
    while (at + kStartCodeBytes <= length && !startCodeAt(data, at))
        ++at;
    size_t remaining = length - at;
    uint32_t n = 0;
    // Three bytes or fewer are at best a bare start code, which gets no entry.
    while (remaining > kStartCodeBytes) {
        // A NAL unit ends where the next start code with a byte behind it begins; zero
        // bytes before that start code stay with it.
        size_t bytes = remaining;
        // In six bytes or fewer no second start code with a byte behind it fits, so the rest is
        // one unit.
        if (remaining > 2 * kStartCodeBytes) {
            for (size_t q = kStartCodeBytes; q + kStartCodeBytes < remaining; ++q) {
                if (startCodeAt(data, at + q)) {
                    bytes = q;
                    break;
                }
            }
        }
        // Checked before the write, so a 1025th unit refuses the picture instead of running past
        // the table.
        if (n == VDP_H264_MAX_SLICES)
            return false;
        m_slices[n++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(bytes), 0};
        at += bytes;
        remaining -= bytes;
    }
    m_sliceCount = n;
    return true;
}

// Computes where each pair lies without reading the data, so `alignment` must be the one the copy
// used: 128 after copyPaddedPairs, 1 after copyWithZeroTail. Pairs of 4 + 300 and 4 + 100 bytes at
// 128 give {0, 384} and {384, 128}.
bool VdpDecoderImpH264::pairSlices(uint32_t count, const VdpBitstreamBuffer *buffers,
                                   uint32_t alignment)
{
    const uint32_t pairs = count / 2;  // a last unpaired buffer is named by no entry
    if (pairs > VDP_H264_MAX_SLICES)
        return false;
    uint32_t location = 0;
    for (uint32_t k = 0; k < pairs; ++k) {
        // Summed in 64 bits, as two 32-bit sizes could wrap. The copy that ran before has already
        // limited the whole to the work buffer, so the narrowed size and location fit.
        const uint64_t bytes = uint64_t{buffers[2 * k].bitstream_bytes} + buffers[2 * k + 1].bitstream_bytes;
        const auto size = static_cast<uint32_t>(roundUp(bytes, alignment));
        m_slices[k] = {location, size, 0};
        location += size;
    }
    m_sliceCount = pairs;
    return true;
}

bool VdpDecoderImpH264::fillSlices(size_t length, uint32_t count, const VdpBitstreamBuffer *buffers,
                                   uint32_t alignment)
{
    return m_pDevice->m_fpsDefaulted ? scanStartCodes(length) : pairSlices(count, buffers, alignment);
}

VdpStatus VdpDecoderImpH264::copyPaddedPairs(uint32_t count, const VdpBitstreamBuffer *buffers,
                                             size_t *length)
{
    // Only the check of the buffers matters here; the total leaves out the padding, so the loop
    // below works out the real end.
    uint64_t total = 0;
    const VdpStatus readable = BitstreamBytes(count, buffers, &total);
    if (readable != VDP_STATUS_OK)
        return readable;
    uint64_t end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        end += buffers[i].bitstream_bytes;
        if (i % 2 == 1)
            end = roundUp(end, kPairAlignment);
    }
    // Tested before the first byte is copied, with the padding included, so neither the copies nor
    // the zero fills can pass the end of the work buffer.
    if (roundUp(end, kPairAlignment) > VDP_BITSTREAM_BUFFER_SIZE)
        return VDP_STATUS_ERROR;

    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // memcpy may not be given a null pointer even for zero bytes, so an empty buffer is
        // skipped.
        if (buffers[i].bitstream_bytes)
            std::memcpy(m_pBitstream + at, buffers[i].bitstream, buffers[i].bitstream_bytes);
        at += buffers[i].bitstream_bytes;
        if (i % 2 == 1) {
            const size_t padded = roundUp(at, kPairAlignment);
            // The work buffer still holds earlier pictures' bytes; left in the gap, they could
            // show the start-code scan a unit that is not there.
            std::memset(m_pBitstream + at, 0, padded - at);
            at = padded;
        }
    }
    // Adds bytes only after an odd count, as a complete pair is already padded. Sizes 4, 300 and 4
    // end at 388: that is the length to scan, while 512 bytes are handed on.
    const size_t padded = roundUp(at, kPairAlignment);
    std::memset(m_pBitstream + at, 0, padded - at);
    m_bitstreamSize = padded;
    *length = at;
    return VDP_STATUS_OK;
}

// The entries are built from the addresses of members, so `pictureParameters` must also point to
// storage that lives until the picture is executed. MVC passes its own, extended block here.
void VdpDecoderImpH264::setBuffers(const void *pictureParameters, uint32_t bytes)
{
    m_bufferDesc[0] = HostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pictureParameters, bytes);
    m_bufferDesc[1] = HostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &m_scalingLists, sizeof m_scalingLists);
    m_bufferDesc[2] = HostBuffer(D3DDDIFMT_SLICECONTROLDATA, m_slices,
                                 static_cast<uint32_t>(m_sliceCount * sizeof(DXVA_Slice_H264_Short)));
    m_bufferDesc[3] = HostBuffer(D3DDDIFMT_BITSTREAMDATA, m_pBitstream,
                                 static_cast<uint32_t>(m_bitstreamSize));
    m_numBuffers = VDP_DECODE_BUFFERS;
}

VdpStatus VdpDecoderImpH264::PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                            uint32_t bitstreamBufferCount,
                                            const VdpBitstreamBuffer *bitstreamBuffers)
{
    size_t length = 0;
    const VdpStatus copied = copyPaddedPairs(bitstreamBufferCount, bitstreamBuffers, &length);
    if (copied != VDP_STATUS_OK)
        return copied;
    if (!fillSlices(length, bitstreamBufferCount, bitstreamBuffers, kPairAlignment))
        return VDP_STATUS_ERROR;
    const auto &info = *static_cast<const VdpPictureInfoH264 *>(pictureInfo);
    // The result can be ignored: with `unresolvedRefuses` false the method has no path that
    // returns false.
    fillPictureParameters(info, target->m_subIndex, false);
    fillScalingLists(info);
    setBuffers(&m_pictureParameters, sizeof m_pictureParameters);
    return VDP_STATUS_OK;
}

const KQG_GUID *VdpDecoderImpH264_MVC::GetGUID(uint32_t)
{
    return &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT;
}

// Takes its H.264 part from m_pictureParameters, so fillPictureParameters must have run for the
// same picture. The per-view arrays are copied whole, whatever num_views_minus1 says.
void VdpDecoderImpH264_MVC::fillViews(const VdpPictureInfoH264MVC &info)
{
    DXVA_PicParams_H264_MVC &p = m_mvcPictureParameters;
    std::memcpy(p.h264, &m_pictureParameters, sizeof p.h264);
    p.num_views_minus1 = info.num_views_minus1;
    std::memcpy(p.view_id, info.view_id, sizeof p.view_id);
    std::memcpy(p.num_anchor_refs_l0, info.num_anchor_refs_l0, sizeof p.num_anchor_refs_l0);
    std::memcpy(p.anchor_ref_l0, info.anchor_ref_l0, sizeof p.anchor_ref_l0);
    std::memcpy(p.num_anchor_refs_l1, info.num_anchor_refs_l1, sizeof p.num_anchor_refs_l1);
    std::memcpy(p.anchor_ref_l1, info.anchor_ref_l1, sizeof p.anchor_ref_l1);
    std::memcpy(p.num_non_anchor_refs_l0, info.num_non_anchor_refs_l0, sizeof p.num_non_anchor_refs_l0);
    std::memcpy(p.non_anchor_ref_l0, info.non_anchor_ref_l0, sizeof p.non_anchor_ref_l0);
    std::memcpy(p.num_non_anchor_refs_l1, info.num_non_anchor_refs_l1, sizeof p.num_non_anchor_refs_l1);
    std::memcpy(p.non_anchor_ref_l1, info.non_anchor_ref_l1, sizeof p.non_anchor_ref_l1);
    p.curr_view_id = info.curr_view_id;
    p.anchor_pic_flag = info.anchor_pic_flag;
    p.inter_view_flag = info.inter_view_flag;
    std::memcpy(p.ViewIDList, info.ViewIDList, sizeof p.ViewIDList);
}

VdpStatus VdpDecoderImpH264_MVC::copyWithZeroTail(uint32_t count, const VdpBitstreamBuffer *buffers,
                                                  size_t *length)
{
    uint64_t total = 0;
    const VdpStatus readable = BitstreamBytes(count, buffers, &total);
    if (readable != VDP_STATUS_OK)
        return readable;
    // Leaves room for the tail, which CopyBitstream knows nothing of.
    if (total + kMvcZeroTail > VDP_BITSTREAM_BUFFER_SIZE)
        return VDP_STATUS_ERROR;
    // Its status needs no check, since unreadable buffers and an oversized total were refused
    // above.
    CopyBitstream(count, buffers, 1, length);
    std::memset(m_pBitstream + *length, 0, kMvcZeroTail);
    // Replaces the size CopyBitstream set. The rounding starts from the copied length without the
    // tail, so 1000 bytes give 1024, and it cannot exceed the work buffer, whose size is a
    // multiple of 128.
    m_bitstreamSize = roundUp(*length, kPairAlignment);
    return VDP_STATUS_OK;
}

VdpStatus VdpDecoderImpH264_MVC::PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                                uint32_t bitstreamBufferCount,
                                                const VdpBitstreamBuffer *bitstreamBuffers)
{
    const auto &info = *static_cast<const VdpPictureInfoH264MVC *>(pictureInfo);
    // Runs before the copy, so an unresolved reference refuses the picture before the work buffer
    // is touched.
    if (!fillPictureParameters(info.h264, target->m_subIndex, true))
        return VDP_STATUS_ERROR;
    size_t length = 0;
    const VdpStatus copied = copyWithZeroTail(bitstreamBufferCount, bitstreamBuffers, &length);
    if (copied != VDP_STATUS_OK)
        return copied;
    // Alignment 1, because this path copies the pairs back to back; rounded sizes would shift each
    // later location away from its data.
    if (!fillSlices(length, bitstreamBufferCount, bitstreamBuffers, 1))
        return VDP_STATUS_ERROR;
    fillScalingLists(info.h264);
    fillViews(info);
    setBuffers(&m_mvcPictureParameters, sizeof m_mvcPictureParameters);
    return VDP_STATUS_OK;
}
