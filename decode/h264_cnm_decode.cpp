// H.264 pictures on the CnM engine. The engine keeps its own reference handling; the
// driver hands it, per submission, one list of (register, value) pairs: the reset of a
// new context, the engine preamble, the picture parameters almost byte for byte (picture
// indices replaced by surface-table entries) with the planes and motion buffer of every
// surface the picture may touch, the scaling lists and the slice registers. A picture of
// short slice records is one submission; long records give one submission per slice,
// each carrying the whole picture state again.
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/cnm_contexts.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

namespace {

constexpr uint32_t kLongSliceBytes = sizeof(DXVA_Slice_H264_Long);

// Picture registers.
constexpr uint32_t kPicParams = 0x4D000;
constexpr uint32_t kPicParamsBytes = 0xE4;  // up to the slice-group fields
constexpr uint32_t kSliceGroupParams = 0x4D0E4;
constexpr uint32_t kSliceGroupBytes = sizeof(DXVA_PicParams_H264) - kPicParamsBytes;
constexpr uint32_t kCurrPicByte = 4;
constexpr uint32_t kRefFrameListByte = 16;
constexpr uint32_t kReservedBytes[] = {10, 11, 175, 227};
constexpr uint32_t kPlanes = 0x4D5D0;  // luma, then the two chroma planes; 12 bytes a surface
constexpr uint32_t kPlaneStride = 12;
// A linear picture's rows are whole multiples of this; a tiled one's are the picture's width.
constexpr uint32_t kLinearPitchAlignment = 32;

// Scaling-list registers.
constexpr uint32_t kScaling4x4 = 0x4D440;
constexpr uint32_t kScaling8x8 = 0x4D4A0;

// Slice registers.
constexpr uint32_t kSliceMbs = 0x4D410;
constexpr uint32_t kSliceOffsets = 0x4D414;
constexpr uint32_t kSliceWeightDenoms = 0x4D418;
constexpr uint32_t kSliceDeblocking = 0x4D41C;
constexpr uint32_t kRefPicList0 = 0x4D420;
constexpr uint32_t kRefPicList1 = 0x4D5A4;
constexpr uint32_t kSliceModes = 0x4D5C4;
constexpr uint32_t kSliceId = 0x4D5C8;
constexpr uint32_t kWeights = 0x4D7D0;
constexpr uint32_t kWeightListStride = 384;
constexpr uint32_t kWeightPairStride = 24;
constexpr uint32_t kWeightComponentStride = 8;
constexpr uint32_t kChunks = 0x4C10C;
constexpr uint32_t kShortFormatWord = 0x4DA40;

// The engine's time-outs of a long slice, and of a long slice of more than 1 MB (a second
// pair); a short-format picture takes CnMTimeOut's.
constexpr uint32_t kSliceTimeOut = 8550000;
constexpr uint32_t kLongSliceTimeOut = 17100000;
constexpr uint32_t kLargeData = 0x100000;
// Decode modes and the chunk words of several slices.
constexpr uint32_t kLongSliceMode = 0x100;
constexpr uint32_t kShortSliceMode = 0;
constexpr uint32_t kFirstChunk = 0x10000;
constexpr uint32_t kLaterChunk = 0x30000;

constexpr MM_DRIVERID_EXC kSurfaceId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kBitstreamId = VPM9_DRIVERID_BITSTREAM;

void put(uint32_t *&cursor, uint32_t reg, uint32_t value)
{
    *cursor++ = reg;
    *cursor++ = value;
}

// Four bytes as a little-endian word.
uint32_t word(const uint8_t *bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

uint32_t pair16(int32_t low, int32_t high)
{
    return (static_cast<uint32_t>(low) & 0xFFFF) | static_cast<uint32_t>(high) << 16;
}

// Four bytes as stored, the first lowest.
uint32_t bytes4(int32_t b0, int32_t b1, int32_t b2, int32_t b3)
{
    return (static_cast<uint32_t>(b0) & 0xFF) | (static_cast<uint32_t>(b1) & 0xFF) << 8 |
           (static_cast<uint32_t>(b2) & 0xFF) << 16 | (static_cast<uint32_t>(b3) & 0xFF) << 24;
}

bool referenced(const DXVA_PicEntry_H264 &entry)
{
    return entry.bPicEntry != DXVA_H264_NO_ENTRY && entry.Index7Bits() < DUZ2_SURFACE_ENTRIES;
}

uint32_t *putScalingLists(uint32_t *cursor, const DXVA_Qmatrix_H264 &lists)
{
    const uint8_t *lists4x4 = &lists.bScalingLists4x4[0][0];
    const uint8_t *lists8x8 = &lists.bScalingLists8x8[0][0];
    for (uint32_t b = 0; b < sizeof lists.bScalingLists4x4; b += 4)
        put(cursor, kScaling4x4 + b, word(lists4x4 + b));
    for (uint32_t b = 0; b < sizeof lists.bScalingLists8x8; b += 4)
        put(cursor, kScaling8x8 + b, word(lists8x8 + b));
    return cursor;
}

DXVA_Slice_H264_Long longSlice(const uint8_t *records, uint32_t s)
{
    DXVA_Slice_H264_Long slice;
    memcpy(&slice, records + s * kLongSliceBytes, sizeof slice);
    return slice;
}

}  // namespace

// -----------------------------------------------------------------------------------
// The register list

uint32_t DUZ2DecodeDevice9_exc::H264CnMStride(const DXVA_PicParams_H264 *pp) const
{
    const uint32_t stride = (pp->wFrameWidthInMbsMinus1 + 1u) * 16;
    if (vpmiIsTiled(renderTarget))
        return stride;
    return (stride + kLinearPitchAlignment - 1) & ~(kLinearPitchAlignment - 1);
}

// The planes of a picture in register slot `slot` and its motion buffer. A linear
// picture's chroma planes follow its luma; a tiled picture names its base for all three,
// the engine finding the chroma rows below the luma rows itself.
uint32_t *DUZ2DecodeDevice9_exc::PutCnMPicture(uint32_t *cursor, const uint32_t *listStart,
                                               const DXVA_PicParams_H264 *pp, uint32_t slot,
                                               MM_ALLOCATION_EXC *picture, MM_ALLOCATION_EXC *mvBuffer,
                                               uint32_t write)
{
    const uint32_t luma =
        vpmiIsTiled(renderTarget) ? 0 : H264CnMStride(pp) * (pp->wFrameHeightInMbsMinus1 + 1u) * 16;
    const uint32_t planes = kPlanes + kPlaneStride * slot;
    cursor = PutCnMAddress(cursor, listStart, planes, picture, kSurfaceId, write, 0);
    cursor = PutCnMAddress(cursor, listStart, planes + 4, picture, kSurfaceId, write, luma);
    cursor = PutCnMAddress(cursor, listStart, planes + 8, picture, kSurfaceId, write, luma + luma / 4);
    return PutCnMAddress(cursor, listStart, CNM_MV_BUFFER_REGISTER + 4 * slot, mvBuffer, kSurfaceId, write, 0);
}

// Picture `index` of `resource` in the slot of its surface entry.
uint32_t *DUZ2DecodeDevice9_exc::PutH264CnMSurface(uint32_t *cursor, const uint32_t *listStart,
                                                   const DXVA_PicParams_H264 *pp, RM_RESOURCE_EXC *resource,
                                                   uint32_t index, uint32_t write)
{
    const uint32_t entry = FindSurfaceEntryIndex(resource, index);
    return PutCnMPicture(cursor, listStart, pp, entry, rmSubresourceAllocation(resource, index),
                         &cnmContextH264->mvBuffers[entry], write);
}

uint32_t *DUZ2DecodeDevice9_exc::SetPictureParameter_H264_CnM(uint32_t *cursor, uint32_t *listStart)
{
    const DXVA_PicParams_H264 *pp = LocateH264Picture().params;
    bool anyReference = false;
    for (const DXVA_PicEntry_H264 &ref : pp->RefFrameList)
        anyReference |= ref.Index7Bits() < DUZ2_SURFACE_ENTRIES;
    if (!anyReference)
        put(cursor, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    put(cursor, CNM_START_REGISTER, 1);
    put(cursor, CNM_PITCH_REGISTER, H264CnMStride(pp));

    uint8_t bytes[sizeof(DXVA_PicParams_H264)];
    memcpy(bytes, pp, sizeof bytes);
    const uint32_t current = pp->CurrPic.Index7Bits();
    bytes[kCurrPicByte] = static_cast<uint8_t>((pp->CurrPic.bPicEntry & DXVA_PICENTRY_FLAG) |
                                               FindSurfaceEntryIndex(renderTarget, current));
    for (uint32_t i = 0; i < 16; ++i) {
        const DXVA_PicEntry_H264 ref = pp->RefFrameList[i];
        if (referenced(ref))
            bytes[kRefFrameListByte + i] = static_cast<uint8_t>(
                (ref.bPicEntry & DXVA_PICENTRY_FLAG) | FindSurfaceEntryIndex(refSurfaces[i], ref.Index7Bits()));
    }
    for (uint32_t b : kReservedBytes)
        bytes[b] = 0;
    for (uint32_t b = 0; b < kPicParamsBytes; b += 4)
        put(cursor, kPicParams + b, word(bytes + b));
    if (pp->slice_group_map_type)
        for (uint32_t b = 0; b < kSliceGroupBytes; b += 4)
            put(cursor, kSliceGroupParams + b, word(bytes + kPicParamsBytes + b));

    cursor = PutH264CnMSurface(cursor, listStart, pp, renderTarget, current, 1);
    for (uint32_t i = 0; i < 16; ++i) {
        const DXVA_PicEntry_H264 ref = pp->RefFrameList[i];
        if (referenced(ref))
            cursor = PutH264CnMSurface(cursor, listStart, pp, refSurfaces[i], ref.Index7Bits(),
                                       ref.Index7Bits() == current ? 1 : 0);
    }
    return cursor;
}

uint32_t *DUZ2DecodeDevice9_exc::SetInverseQuantMatrix_H264_CnM(uint32_t *cursor)
{
    const DXVA_Qmatrix_H264 *own = LocateH264Picture().lists;
    return putScalingLists(cursor, own ? *own : H264FlatLists());
}

// Where the picture's slice data lies in the current ring entry.
uint32_t DUZ2DecodeDevice9_exc::H264CnMDataOffset() const
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    return bits.bufferData ? 0 : bits.dataOffset;
}

// The registers every slice list closes with after its data: the context's words and the
// engine's run.
uint32_t *DUZ2DecodeDevice9_exc::PutH264CnMRun(uint32_t *cursor, uint32_t timeOut, bool largeSlice)
{
    cursor = PutCnMWork(cursor, cnmContextH264->workBase, cnmContextH264->instanceId, 0);
    put(cursor, CNM_TIME_OUT_ON_REGISTER, 1);
    put(cursor, CNM_TIME_OUT_REGISTER, timeOut);
    if (largeSlice)
        put(cursor, CNM_TIME_OUT_REGISTER, kLongSliceTimeOut);
    return cursor;
}

uint32_t *DUZ2DecodeDevice9_exc::SetLongSliceParameter_H264_CnM(uint32_t *cursor, uint32_t *listStart,
                                                                uint32_t slice, uint32_t sliceCount)
{
    const DXVA_Slice_H264_Long s = longSlice(LocateH264Picture().slices, slice);
    put(cursor, kSliceMbs, pair16(s.first_mb_in_slice, s.NumMbsForSlice));
    put(cursor, kSliceOffsets, s.BitOffsetToSliceData | uint32_t{s.slice_type} << 16 | uint32_t{s.redundant_pic_cnt} << 24);
    put(cursor, kSliceWeightDenoms, bytes4(s.chroma_log2_weight_denom, s.luma_log2_weight_denom,
                                           s.num_ref_idx_l0_active_minus1, s.num_ref_idx_l1_active_minus1));
    put(cursor, kSliceDeblocking,
        bytes4(s.slice_alpha_c0_offset_div2, s.slice_beta_offset_div2, s.slice_qs_delta, s.slice_qp_delta));
    for (uint32_t list = 0; list < 2; ++list) {
        const uint8_t *entries = &s.RefPicList[list][0].bPicEntry;
        for (uint32_t b = 0; b < sizeof s.RefPicList[list]; b += 4)
            put(cursor, (list ? kRefPicList1 : kRefPicList0) + b, word(entries + b));
    }
    put(cursor, kSliceModes, bytes4(s.direct_spatial_mv_pred_flag, s.cabac_init_idc, s.disable_deblocking_filter_idc, 0));
    put(cursor, kSliceId, s.slice_id);
    for (uint32_t list = 0; list < 2; ++list)
        for (uint32_t m = 0; m < 16; ++m)
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t reg = kWeights + kWeightListStride * list + kWeightPairStride * m + kWeightComponentStride * c;
                put(cursor, reg, pair16(s.Weights[list][2 * m][c][0], s.Weights[list][2 * m + 1][c][0]));
                put(cursor, reg + 4, pair16(s.Weights[list][2 * m][c][1], s.Weights[list][2 * m + 1][c][1]));
            }
    put(cursor, CNM_BITSTREAM_BYTES_REGISTER, s.SliceBytesInBuffer);
    MM_ALLOCATION_EXC *entry = &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const uint32_t dataOffset = H264CnMDataOffset();
    cursor = PutCnMAddress(cursor, listStart, CNM_BITSTREAM_ADDRESS_REGISTER, entry, kSurfaceId, 0,
                           s.BSNALunitDataLocation + dataOffset);
    // Before the relocation the word names the data's start; the patch adds the slice's place.
    cursor[-1] = entry->kernelWord + dataOffset;
    cursor = PutH264CnMRun(cursor, kSliceTimeOut, s.SliceBytesInBuffer > kLargeData);
    put(cursor, CNM_DECODE_MODE_REGISTER, kLongSliceMode);
    put(cursor, kChunks, sliceCount == 1 ? 0 : slice == 0 ? kFirstChunk : kLaterChunk);
    put(cursor, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    put(cursor, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
    return cursor;
}

// The short-format slice registers up to the decode mode: the whole bitstream in the
// current ring entry, the context's words, the picture's time-out.
uint32_t *DUZ2DecodeDevice9_exc::PutCnMShortSlice(uint32_t *cursor, uint32_t *listStart, const DXVA_PicParams_H264 *pp,
                                                  uint32_t workBase, uint32_t instanceId)
{
    const uint32_t size = buffers[DUZ2_BUFFER_BITSTREAM].dataSize;
    put(cursor, CNM_BITSTREAM_BYTES_REGISTER, size);
    MM_ALLOCATION_EXC *entry = &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    cursor = PutCnMAddress(cursor, listStart, CNM_BITSTREAM_ADDRESS_REGISTER, entry, kBitstreamId, 0, H264CnMDataOffset());
    cursor = PutCnMWork(cursor, workBase, instanceId, 0);
    put(cursor, CNM_TIME_OUT_ON_REGISTER, 1);
    put(cursor, CNM_TIME_OUT_REGISTER,
        CnMTimeOut(size, pp->wFrameWidthInMbsMinus1 + 1u, pp->wFrameHeightInMbsMinus1 + 1u));
    put(cursor, CNM_DECODE_MODE_REGISTER, kShortSliceMode);
    return cursor;
}

uint32_t *DUZ2DecodeDevice9_exc::SetShortSliceParameter_H264_CnM(uint32_t *cursor, uint32_t *listStart)
{
    cursor = PutCnMShortSlice(cursor, listStart, LocateH264Picture().params, cnmContextH264->workBase,
                              cnmContextH264->instanceId);
    put(cursor, kShortFormatWord, 0);
    put(cursor, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    put(cursor, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
    return cursor;
}

// -----------------------------------------------------------------------------------
// The picture

// The execute's host bytes into the current ring entry (nothing for bytes the front end
// wrote there itself): 0 or the copy's status.
uint32_t DUZ2DecodeDevice9_exc::StoreCnMBitstream()
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (!bits.bufferData)
        return 0;
    return SaveSliceDateInVideoMemory_CnM(server, cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], bits.dataSize,
                                          bits.bufferData + bits.dataOffset);
}

// One submission: the slice data into the current ring entry when the execute carries
// it, the list, the picture's sync value and the kick-off. A refused kick-off leaves the
// sync counter, the context's reset and the ring as they were.
uint32_t DUZ2DecodeDevice9_exc::SubmitH264CnM(const H264Picture &picture, uint32_t slice, uint32_t sliceCount,
                                              bool longSlices)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const uint32_t copied = StoreCnMBitstream();
    if (copied != 0)
        return copied;
    _CNM_Kickoff_Param kickoff;
    memset(&kickoff, 0, sizeof kickoff);
    uint32_t *list = kickoff.regList;
    uint32_t *cursor = list;
    H264_CnM_Context &context = *cnmContextH264;
    const uint32_t resetPending = context.resetPending;
    if (resetPending)
        put(cursor, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    context.resetPending = 0;
    cursor = FirmWareSetting_CnM(cursor);
    cursor = SetPictureParameter_H264_CnM(cursor, list);
    cursor = SetInverseQuantMatrix_H264_CnM(cursor);
    cursor = longSlices ? SetLongSliceParameter_H264_CnM(cursor, list, slice, sliceCount)
                        : SetShortSliceParameter_H264_CnM(cursor, list);
    kickoff.regCount = static_cast<uint32_t>(cursor - list);

    GetFenceValue(server, FENCE_TYPE_CNM, &cnmFenceCount);
    ++cnmFenceCount;
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, picture.params->CurrPic.Index7Bits());
    const uint32_t useCount = target->useCount;
    kickoff.syncValue = useCount;
    kickoff.waitHandle = target->waitHandle;
    kickoff.gpuSyncId = target->gpuSyncId;
    target->useCount = useCount + 1;
    const uint32_t status = vpmi9_KickOffCnm(server, &memMan, &kickoff);
    if (status != 0) {
        memMan.DropQueues();
        target->useCount = useCount;
        context.resetPending = resetPending;
        return status;
    }
    // Slices the front end wrote into the entry stay there for every submission of the
    // picture; the ring moves on after its last.
    if (bits.bufferData || slice + 1 == sliceCount)
        bitstreamIndex = (bitstreamIndex + 1) % DUZ2_BITSTREAM_RING;
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeH264VLD_CnM()
{
    const H264Picture picture = LocateH264Picture();
    const uint32_t checked = CheckH264Picture(picture, true);
    if (checked != 0)
        return checked;
    const DXVA_PicParams_H264 *pp = picture.params;
    const bool longSlices = picture.stride == kLongSliceBytes;
    const uint32_t submissions = longSlices ? picture.count : 1;
    for (uint32_t s = 0; s < submissions; ++s) {
        const uint32_t status = SubmitH264CnM(picture, s, submissions, longSlices);
        if (status != 0)
            return status;
    }
    if (RM_VIDEO_RECORD_EXC *record = renderTarget->videoInfo ? &renderTarget->videoInfo[pp->CurrPic.Index7Bits()] : nullptr) {
        record->cnmDecoded = 1;
        record->cnmFence = cnmFenceCount;
    }
    DumpH264CnMPicture(pp);
    UpdateH264Statistics(pp, picture.count, VPM9_STATISTICS_ENGINE_CNM);
    return 0;
}

// -----------------------------------------------------------------------------------
// Stereo and multiview pictures. Each call decodes one view's picture; the picture's
// H.264 fields go to the engine as on the single-view path (short slices only), but the
// pictures keep the register slots of their own indices, and the view and inter-view
// reference tables of views 0-7 follow, each entry as its low byte.

namespace {

// The view registers: the four inter-view reference tables (eight views of four words,
// then the two words of their counts), the view ids and the view's own word.
struct ViewTable {
    size_t counts;   // offset of the u8 x 16 counts in the record
    size_t entries;  // offset of the u16 x 16 x 16 entries
    uint32_t reg;
    uint32_t countReg;
};
const ViewTable kViewTables[] = {
    {offsetof(DXVA_PicParams_H264_MVC, num_anchor_refs_l0), offsetof(DXVA_PicParams_H264_MVC, anchor_ref_l0), 0x4D7E0,
     0x4D860},
    {offsetof(DXVA_PicParams_H264_MVC, num_anchor_refs_l1), offsetof(DXVA_PicParams_H264_MVC, anchor_ref_l1), 0x4D870,
     0x4D8F0},
    {offsetof(DXVA_PicParams_H264_MVC, num_non_anchor_refs_l0), offsetof(DXVA_PicParams_H264_MVC, non_anchor_ref_l0),
     0x4D900, 0x4D980},
    {offsetof(DXVA_PicParams_H264_MVC, num_non_anchor_refs_l1), offsetof(DXVA_PicParams_H264_MVC, non_anchor_ref_l1),
     0x4D990, 0x4DA10},
};
constexpr uint32_t kEngineViews = 8;
constexpr uint32_t kViewIds = 0x4DA20;
constexpr uint32_t kViewIdList = 0x4DA30;
constexpr uint32_t kViewWord = 0x4DA40;
constexpr uint32_t kMvcSlotCount = 32;
constexpr uint32_t kMvcRefFrameWord = 4;  // CurrPic, num_ref_frames << 9, the bit fields

// The low bytes of four u16 entries at `at` of the record.
uint32_t lowBytes4(const uint8_t *record, size_t at)
{
    uint32_t value = 0;
    for (uint32_t k = 0; k < 4; ++k)
        value |= uint32_t{record[at + 2 * k]} << (8 * k);
    return value;
}

bool mvcReferenced(const DXVA_PicEntry_H264 &entry)
{
    return entry.bPicEntry != DXVA_H264_NO_ENTRY && entry.Index7Bits() < kMvcSlotCount;
}

}  // namespace

DXVA_PicParams_H264 DUZ2DecodeDevice9_exc::MVCH264Fields(const DXVA_PicParams_H264_MVC *pp)
{
    DXVA_PicParams_H264 h{};
    memcpy(&h, pp->h264, sizeof pp->h264);
    return h;
}

const DXVA_PicParams_H264_MVC *DUZ2DecodeDevice9_exc::MVCPicture() const
{
    return reinterpret_cast<const DXVA_PicParams_H264_MVC *>(PictureParameters(sizeof(DXVA_PicParams_H264_MVC)));
}

// The current picture and every reference below 32 must be pictures of the render target
// (the slots and motion buffers are indexed by them); the bitstream must fit the entry.
uint32_t DUZ2DecodeDevice9_exc::CheckMVCPicture(const DXVA_PicParams_H264_MVC *pp)
{
    if (!cnmContextMvc || !pp || !renderTarget)
        return DUZ2_DECODE_INVALID;
    const DXVA_PicParams_H264 h = MVCH264Fields(pp);
    const uint32_t current = h.CurrPic.Index7Bits();
    if (current >= kMvcSlotCount || !PictureUsable(renderTarget, current))
        return DUZ2_DECODE_INVALID;
    for (const DXVA_PicEntry_H264 &ref : h.RefFrameList)
        if (mvcReferenced(ref) && !PictureUsable(renderTarget, ref.Index7Bits()))
            return DUZ2_DECODE_INVALID;
    const MM_ALLOCATION_EXC &entry = cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (!entry.hAllocation || uint64_t{bits.dataSize} + H264CnMDataOffset() > entry.size)
        return DUZ2_DECODE_INVALID;
    return 0;
}

uint32_t *DUZ2DecodeDevice9_exc::PutMVCViewTables(uint32_t *cursor, const DXVA_PicParams_H264_MVC *pp)
{
    const auto *record = reinterpret_cast<const uint8_t *>(pp);
    for (const ViewTable &t : kViewTables) {
        for (uint32_t v = 0; v < kEngineViews; ++v)
            for (uint32_t m = 0; m < 4; ++m)
                put(cursor, t.reg + 16 * v + 4 * m, lowBytes4(record, t.entries + 32 * v + 8 * m));
        put(cursor, t.countReg, word(record + t.counts));
        put(cursor, t.countReg + 4, word(record + t.counts + 4));
    }
    const size_t ids = offsetof(DXVA_PicParams_H264_MVC, view_id);
    put(cursor, kViewIds, lowBytes4(record, ids));
    put(cursor, kViewIds + 4, lowBytes4(record, ids + 8));
    const size_t list = offsetof(DXVA_PicParams_H264_MVC, ViewIDList);
    for (uint32_t r = 0; r < 4; ++r)
        put(cursor, kViewIdList + 4 * r, lowBytes4(record, list + 8 * r));
    uint16_t currentView = 0;
    memcpy(&currentView, record + offsetof(DXVA_PicParams_H264_MVC, curr_view_id), sizeof currentView);
    put(cursor, kViewWord,
        uint32_t{pp->num_views_minus1} | (currentView & 0xFFu) << 8 | uint32_t{pp->anchor_pic_flag} << 16 |
            uint32_t{pp->inter_view_flag} << 24);
    return cursor;
}

uint32_t *DUZ2DecodeDevice9_exc::SetPictureParameter_MVC_CnM(uint32_t *cursor, uint32_t *listStart)
{
    const DXVA_PicParams_H264_MVC *pp = MVCPicture();
    const DXVA_PicParams_H264 h = MVCH264Fields(pp);
    put(cursor, CNM_START_REGISTER, 1);
    bool anyReference = false;
    for (const DXVA_PicEntry_H264 &ref : h.RefFrameList)
        anyReference |= ref.Index7Bits() < kMvcSlotCount;
    if (!anyReference)
        put(cursor, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    put(cursor, CNM_PITCH_REGISTER, H264CnMStride(&h));

    uint8_t bytes[sizeof pp->h264 + 4] = {};
    memcpy(bytes, pp->h264, sizeof pp->h264);
    for (uint32_t b : kReservedBytes)
        bytes[b] = 0;
    const uint32_t refFrames = (uint32_t{h.num_ref_frames} << 9) & 0xFE00;
    for (uint32_t b = 0; b < kPicParamsBytes; b += 4)
        put(cursor, kPicParams + b,
            b == kMvcRefFrameWord ? uint32_t{h.CurrPic.bPicEntry} | refFrames | uint32_t{h.wBitFields} << 16
                                  : word(bytes + b));

    const uint32_t current = h.CurrPic.Index7Bits();
    auto putPicture = [&](uint32_t index, uint32_t write) {
        return PutCnMPicture(cursor, listStart, &h, index, rmSubresourceAllocation(renderTarget, index),
                             &cnmContextMvc->mvBuffers[index], write);
    };
    cursor = putPicture(current, 1);
    for (const DXVA_PicEntry_H264 &ref : h.RefFrameList)
        if (mvcReferenced(ref))
            cursor = putPicture(ref.Index7Bits(), ref.Index7Bits() == current ? 1 : 0);
    return PutMVCViewTables(cursor, pp);
}

uint32_t *DUZ2DecodeDevice9_exc::SetInverseQuantMatrix_MVC_CnM(uint32_t *cursor)
{
    const DecodeBufferRecord &iq = buffers[DUZ2_BUFFER_QUANTISATION];
    DXVA_Qmatrix_H264 lists = H264FlatLists();
    if (iq.bufferData && iq.dataSize >= sizeof lists && (executeBuffers & 1u << DUZ2_BUFFER_QUANTISATION))
        memcpy(&lists, iq.bufferData + iq.dataOffset, sizeof lists);
    return putScalingLists(cursor, lists);
}

uint32_t *DUZ2DecodeDevice9_exc::SetShortSliceParameter_MVC_CnM(uint32_t *cursor, uint32_t *listStart)
{
    const DXVA_PicParams_H264 h = MVCH264Fields(MVCPicture());
    cursor = PutCnMShortSlice(cursor, listStart, &h, cnmContextMvc->workBase, cnmContextMvc->instanceId);
    put(cursor, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    put(cursor, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
    return cursor;
}

uint32_t PicCount = 0;
uint32_t PicNumber = 0;

// One submission: the view picture's bytes into the ring entry when the execute carries
// them, the list, the kick-off. A refused kick-off leaves the context's reset, the
// counters and the ring as they were.
uint32_t DUZ2DecodeDevice9_exc::DecodeMVC_CnM()
{
    const DXVA_PicParams_H264_MVC *pp = MVCPicture();
    uint32_t status = CheckMVCPicture(pp);
    if (status != 0)
        return status;
    status = StoreCnMBitstream();
    if (status != 0)
        return status;
    _CNM_Kickoff_Param kickoff;
    memset(&kickoff, 0, sizeof kickoff);
    uint32_t *list = kickoff.regList;
    uint32_t *cursor = list;
    const uint32_t resetPending = cnmContextMvc->resetPending;
    if (resetPending)
        put(cursor, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    cnmContextMvc->resetPending = 0;
    cursor = FirmWareSetting_CnM(cursor);
    cursor = SetPictureParameter_MVC_CnM(cursor, list);
    cursor = SetInverseQuantMatrix_MVC_CnM(cursor);
    cursor = SetShortSliceParameter_MVC_CnM(cursor, list);
    const DXVA_PicParams_H264 h = MVCH264Fields(pp);
    status = KickOffCnMPicture(&kickoff, cursor, h.CurrPic.Index7Bits());
    if (status != 0) {
        cnmContextMvc->resetPending = resetPending;
        return status;
    }
    DumpMVCPicture(pp, list, cursor);
    const DecodeBufferRecord &slices = buffers[DUZ2_BUFFER_SLICE_CONTROL];
    UpdateH264Statistics(&h, slices.dataSize / sizeof(DXVA_Slice_H264_Short), VPM9_STATISTICS_ENGINE_CNM);
    ++PicCount;
    return 0;
}
