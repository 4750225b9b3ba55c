// H.264 pictures on the VCP engine. The microcode parses the slices itself; the driver
// prepares what it needs per picture: the work allocations (made on the first picture),
// the initial reference lists in the engine's record format, one 1 KB command record per
// slice between a picture header and an end record, the relocations of every address in
// them, and the kick-off record that the VCP kick-off turns into one submission.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

// The header, the slices and the end record share this one size, so record r starts at r * 1024 in
// the command buffer.
constexpr uint32_t kRecordBytes = 1024;
constexpr uint32_t kRecordDwords = kRecordBytes / 4;
constexpr uint32_t kLongSliceBytes = sizeof(DXVA_Slice_H264_Long);
constexpr uint32_t kShortSliceBytes = sizeof(DXVA_Slice_H264_Short);
// The command allocation holds the header, 198 slices and the end record.
constexpr uint32_t kCommandBufferBytes = 0x32000;
// 0x32000 bytes are 200 records of 1024; the header and the end record take two. CheckH264Picture
// refuses larger VCP pictures, so the block built later still fits the allocation.
constexpr uint32_t kMaxSlices = kCommandBufferBytes / kRecordBytes - 2;
// Lower bound of the size handed to the kick-off. The slice record itself keeps the slice's real
// byte count.
constexpr uint32_t kMinSliceBytes = 320;
// Step between the state areas of consecutive slices. h264SliceControl has 307200 bytes, which is
// 200 such areas, enough for the 198 slices allowed.
constexpr uint32_t kSliceStateBytes = 1536;
// Room for three lists of 32 records of 16 bytes: 3 * 512 = 1536.
constexpr uint32_t kInitRefListBytes = 1536;
constexpr uint32_t kRefListRecordBytes = 16;
// The picture parameters pack two map entries into a byte, so 1620 entries come from 810 bytes.
constexpr uint32_t kSliceGroupEntries = 1620;
constexpr uint32_t kFenceOffset = 64;
// Byte offsets inside the microcode allocation. FillH264Allocation copies the programs there and
// KickOffH264 passes the same values as the entry point, so the two uses must stay in step.
constexpr uint32_t kCabacEntry = 0x10000;
constexpr uint32_t kCavlcEntry = 0x20000;
constexpr uint32_t kH264CommandWrite = 3;
constexpr MM_DRIVERID_EXC kPictureId = VPM9_DRIVERID_PICTURE;
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
// KQGDW_VideoSigMode: the performance log.
constexpr uint32_t kPerformanceLog = 1u << 6;

// Slice-record dwords.
enum : uint32_t {
    kSliceLocation = 0,
    kSliceMvp = 2,
    kSliceState = 4,
    // First of four consecutive address dwords, 5 to 8. The fence address follows at 9, and the
    // relocation for it covers dwords 8 and 9 as a pair.
    kSliceMbProperties = 5,
    kSliceFenceAddress = 9,
    kSliceFenceValue = 10,
    kSliceFormat = 16,
    kSliceFlags = 20,
    kSliceSequence = 21,
    kSliceQp = 22,
    kSliceChromaQp = 23,
    kSliceIndex = 24,
    kSliceMapUnits = 25,
    kSliceSurface = 26,
    kSlicePoc = 27,
    kSliceSize = 31,
    kSliceSwitchTable = 32,
    // The quantisation lists are copied here in one piece. The six 4x4 lists take 96 bytes, or 24
    // dwords, which puts the 8x8 lists at dword 88.
    kSliceScaling4x4 = 64,
    kSliceScaling8x8 = 88,
    kSliceChromaQpTable = 160,
};

// Header-record dwords.
enum : uint32_t {
    kHeaderBitstream = 0,
    kHeaderMvp = 2,
    kHeaderSliceGroupMap = 8,
    kHeaderPicture = 128,
    kHeaderReferences = 129,
    kHeaderWorkA = 145,
};

// Picture size in macroblocks: stored values of 119 and 67 give 120 * 68 = 8160.
uint32_t frameMbs(const DXVA_PicParams_H264 *pp)
{
    return (pp->wFrameWidthInMbsMinus1 + 1u) * (pp->wFrameHeightInMbsMinus1 + 1u);
}

// Slice group map units. When frame_mbs_only_flag is 0 a unit covers two macroblock rows, so 120
// by 68 macroblocks give 34 * 120 = 4080 units; otherwise the result equals frameMbs.
uint32_t mapUnits(const DXVA_PicParams_H264 *pp)
{
    return (pp->wFrameHeightInMbsMinus1 + 1u) / (2u - pp->frame_mbs_only_flag()) *
           (pp->wFrameWidthInMbsMinus1 + 1u);
}

// The two leading fields every slice record starts with.
DXVA_Slice_H264_Short sliceAt(const uint8_t *records, uint32_t s, uint32_t stride)
{
    // Long and short records both begin with the location and the size, so one reader serves
    // either stride. Copying avoids dereferencing a record that may not be aligned; the remaining
    // fields stay zero.
    DXVA_Slice_H264_Short slice{};
    memcpy(&slice, records + s * stride, sizeof(uint32_t) * 2);
    return slice;
}

}  // namespace

// Stands in for the scaling lists when a picture brings none. The entries are single bytes, so
// filling with 16 gives the standard's flat weighting.
DXVA_Qmatrix_H264 H264FlatLists()
{
    DXVA_Qmatrix_H264 flat;
    memset(&flat, 16, sizeof(flat));
    return flat;
}

// -----------------------------------------------------------------------------------
// The allocations

uint32_t DUZ2DecodeDevice9_exc::PrepareH264Decode()
{
    // Sizes are rounded up to whole macroblocks: 1920x1080 gives 68 * 120 = 8160. CheckH264Picture
    // compares pictures with this same figure, which keeps them within the allocations below.
    const uint32_t mbs = ((height + 15) / 16) * ((width + 15) / 16);
    // Most sizes scale with the macroblock count. The slice group map has a floor of 1620 entries
    // because UploadH264SliceGroupMap copies that many whatever the picture size: a device of 99
    // macroblocks still needs 6480 bytes.
    const WorkAllocation table[] = {
        {&fenceRecord, 1024, MM_POOL_LOCAL},
        {&perfCounters, 1024, MM_POOL_LOCAL},
        {&h264Microcode, 0x70000, MM_POOL_NONLOCAL},
        {&h264MvpBuffer, mbs * 1632 + 0x8000, MM_POOL_LOCAL},
        {&h264MvpResult, mbs * 192, MM_POOL_LOCAL},
        {&h264InitRefLists, kInitRefListBytes, MM_POOL_NONLOCAL},
        {&h264SliceControl, 307200, MM_POOL_LOCAL},
        {&h264SliceGroupMap, std::max(mbs, kSliceGroupEntries) * 4, MM_POOL_NONLOCAL},
        {&h264MbProperties, (mbs + 10) * 32, MM_POOL_LOCAL},
        {&h264Residual, mbs * 2368, MM_POOL_LOCAL},
        {&h264CommandBuffer, kCommandBufferBytes, MM_POOL_NONLOCAL},
        {&vcpWorkA, mbs * 672, MM_POOL_LOCAL},
        {&vcpState4800, 4800, MM_POOL_NONLOCAL},
    };
    return CreateWorkAllocations(table, std::size(table), &DUZ2DecodeDevice9_exc::FillH264Allocation);
}

// The programs into the microcode allocation, zeros into the VCP state, the fence
// record's preload.
uint32_t DUZ2DecodeDevice9_exc::FillH264Allocation(MM_ALLOCATION_EXC *allocation)
{
    // Starts as null so that a mapping that yields no pointer can be told apart below.
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(allocation, &cpu, VPM9_ALLOC_WAIT);
    // These three need contents before the engine uses them, so failing to map one is an error.
    // For the others a failed mapping is accepted, since nothing would be written to them here.
    const bool written = allocation == &h264Microcode || allocation == &vcpState4800 || allocation == &fenceRecord;
    if (!cpu)
        // One that must be written is given back, and made and written with the next picture.
        return written ? DUZ2_DECODE_OUT_OF_MEMORY : 0;
    const uint32_t size = static_cast<uint32_t>(allocation->size);
    if (allocation == &h264Microcode) {
        memcpy(static_cast<uint8_t *>(cpu) + kCabacEntry, ShaderCode_CABAC, sizeof ShaderCode_CABAC);
        memcpy(static_cast<uint8_t *>(cpu) + kCavlcEntry, ShaderCode_CAVLC_PRD, sizeof ShaderCode_CAVLC_PRD);
    }
    if (allocation == &vcpState4800)
        memset(cpu, 0, size);
    if (allocation == &fenceRecord)
        PrepareFenceRecord(static_cast<uint8_t *>(cpu), size);
    memMan.ReleaseAllocationBuffer(allocation);
    return 0;
}

// -----------------------------------------------------------------------------------
// The command records

uint32_t DUZ2DecodeDevice9_exc::GenerateH264Command(uint32_t *record, const DXVA_PicParams_H264 *pp,
                                                    const DXVA_Slice_H264_Short *pSlice, uint32_t s,
                                                    uint32_t last)
{
    const bool cabac = pp->entropy_coding_mode_flag;
    const bool field = pp->field_pic_flag();
    const uint32_t widthMbs = pp->wFrameWidthInMbsMinus1 + 1u;
    const uint32_t mbaff = pp->MbaffFrameFlag();
    const uint32_t chroma = pp->chroma_format_idc();
    const uint32_t constrained = pp->constrained_intra_pred_flag();
    record[kSliceLocation] = pSlice->BSNALunitDataLocation;
    record[kSliceMvp] = h264MvpBuffer.kernelWord;
    record[kSliceMvp + 1] = h264MvpResult.kernelWord;
    // Offset of this slice's own state area, not an address: slice 2 gets 3072.
    record[kSliceState] = s * kSliceStateBytes;
    record[kSliceMbProperties] = h264MbProperties.kernelWord;
    record[kSliceMbProperties + 1] = h264Residual.kernelWord;
    record[kSliceMbProperties + 2] = h264InitRefLists.kernelWord;
    record[kSliceMbProperties + 3] = h264SliceGroupMap.kernelWord;
    // Of the slice records, just the last one carries the fence. Its value is one above the
    // current count, the number KickOffH264 moves the count to after a successful submission.
    if (last) {
        record[kSliceFenceAddress] = fenceRecord.kernelWord + kFenceOffset;
        record[kSliceFenceValue] = vcpFenceCount + 1;
        // Records start after the header, hence s + 1. Byte 32 is dword 8, so the pair covers
        // dword 8, passed without an allocation, and the fence address in dword 9.
        memMan.AddBufPatch(&h264CommandBuffer, (s + 1) * kRecordBytes + 32, nullptr, kWorkId, 0, 0,
                           record[kSliceFenceAddress - 1], &fenceRecord, kWorkId, 1, kFenceOffset,
                           record[kSliceFenceAddress]);
    }
    // Bits 6 and 7 tell that a list has more than one active reference. An 8-bit 4:2:0 progressive
    // picture with single references, 8x8 transform and direct 8x8 inference gives 0x2885000.
    record[kSliceFormat] = (pp->num_ref_idx_l0_active_minus1 ? 1u << 6 : 0) |
                           (pp->num_ref_idx_l1_active_minus1 ? 1u << 7 : 0) | mbaff << 8 |
                           (cabac && field ? 1u << 11 : 0) |
                           static_cast<uint32_t>(pp->transform_8x8_mode_flag()) << 12 | chroma << 14 |
                           (pp->bit_depth_luma_minus8 + 8u) << 16 | (pp->bit_depth_chroma_minus8 + 8u) << 20 |
                           static_cast<uint32_t>(pp->direct_8x8_inference_flag & 1) << 25;
    // Dwords 17 and 19 are laid out differently for the two entropy coders, so this choice must
    // agree with the switch table below and the entry point in KickOffH264. Dword 18 is the slice
    // size in both.
    if (cabac) {
        record[17] = widthMbs << 16 | constrained << 24 | mbaff << 28;
        record[18] = pSlice->SliceBytesInBuffer;
        record[19] = frameMbs(pp);
    } else {
        // Here chroma sits at bit 28 and the MBAFF flag moves up to bit 30. A 120 macroblock wide
        // 4:2:0 picture with the other flags clear gives 0x10780000.
        record[17] = widthMbs << 16 | constrained << 24 | chroma << 28 | mbaff << 30 |
                     (pp->num_slice_groups_minus1 ? 0x80000000u : 0);
        record[18] = pSlice->SliceBytesInBuffer;
        record[19] = pp->num_ref_idx_l0_active_minus1 | pp->num_ref_idx_l1_active_minus1 << 8 |
                     widthMbs << 16 | static_cast<uint32_t>(field) << 24 |
                     static_cast<uint32_t>(pp->CurrPic.AssociatedFlag()) << 25;
    }
    // Single flags fill bits 0 to 7 and the picture number starts at bit 8. A field uses twice
    // frame_num plus one, the standard's numbering for fields: frame_num 5 becomes 11.
    record[kSliceFlags] = (pp->frame_mbs_only_flag() ? 1u : 0) | (pp->pic_order_present_flag ? 2u : 0) |
                          (pp->redundant_pic_cnt_present_flag ? 4u : 0) |
                          (pp->weighted_pred_flag() ? 8u : 0) | (cabac ? 16u : 0) |
                          (pp->deblocking_filter_control_present_flag ? 32u : 0) |
                          (pp->delta_pic_order_always_zero_flag ? 64u : 0) | constrained << 7 |
                          (field ? pp->frame_num * 2u + 1 : pp->frame_num) << 8;
    // The slice index takes the top eight bits. The largest one, 197, fits because of the slice
    // limit.
    record[kSliceSequence] = pp->log2_max_frame_num_minus4 | pp->pic_order_cnt_type << 4 |
                             pp->log2_max_pic_order_cnt_lsb_minus4 << 6 | pp->weighted_bipred_idc() << 10 |
                             chroma << 12 | pp->num_slice_groups_minus1 << 14 |
                             pp->slice_group_map_type << 18 | mbaff << 21 | s << 24;
    // Adding one keeps the divisor below from being zero.
    const uint32_t rate = pp->slice_group_change_rate_minus1 + 1u;
    // The low half is the bit length of the slice header's slice_group_change_cycle: 99 map units
    // at a rate of 10 round up to 10, and CeilLog2(11) is 4. The casts to uint8_t stop a negative
    // QP from spreading its sign over neighbouring fields; -6 is stored as 0xFA.
    record[kSliceQp] = (CeilLog2((mapUnits(pp) + rate - 1) / rate + 1) & 0xFFFF) |
                       static_cast<uint32_t>(static_cast<uint8_t>(pp->pic_init_qp_minus26)) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(pp->pic_init_qs_minus26)) << 24;
    // Both offsets are cut to five-bit two's complement, the first at bit 3 and the second at bit
    // 8. With -2 for both, the low half becomes 0x1EF0 when the reference counts are left aside.
    record[kSliceChromaQp] = (static_cast<uint32_t>(pp->chroma_qp_index_offset) << 3 & 0xFF) |
                             (static_cast<uint32_t>(pp->second_chroma_qp_index_offset) & 0x1F) << 8 |
                             pp->num_ref_idx_l0_active_minus1 << 16 |
                             static_cast<uint32_t>(pp->num_ref_idx_l1_active_minus1) << 24;
    record[kSliceIndex] = s;
    record[kSliceMapUnits] = mapUnits(pp);
    // The surface entry index shares the dword with the direct inference flag in bit 0: entry 5
    // with the flag set gives 11.
    record[kSliceSurface] = FindSurfaceEntryIndex(renderTarget, pp->CurrPic.Index7Bits()) * 2 |
                            (pp->direct_8x8_inference_flag & 1);
    record[kSlicePoc] = static_cast<uint32_t>(pp->CurrFieldOrderCnt[0]);
    record[kSlicePoc + 1] = static_cast<uint32_t>(pp->CurrFieldOrderCnt[1]);
    // Last pixel row and column, not the dimensions: 1920x1088 gives 1087 << 12 | 1919, or
    // 0x43F77F.
    record[kSliceSize] = (pp->wFrameHeightInMbsMinus1 * 16u + 15) << 12 | (pp->wFrameWidthInMbsMinus1 * 16u + 15);
    // The table has to belong to the program that will run, so it is chosen by the same flag as
    // the microcode entry.
    memcpy(record + kSliceSwitchTable, cabac ? ShaderCode_CABAC_SwitchTable : ShaderCode_CAVLC_PRD_SwitchTable,
           DUZ2_SWITCH_TABLE_BYTES);
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeH264AR()
{
    return 0;
}

// Clamps c between the smaller and the larger of a and b: for 5, 1, 9 the bounds are 1 and 5, and
// the result is 5.
int median3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

uint32_t VideoCTEWaitExternalFence(const uint32_t *, uint32_t)
{
    return 0;
}

uint32_t VideoCTEPerf(MM_ALLOCATION_EXC *, uint32_t)
{
    return 0;
}

uint32_t VideoCTECompare(MM_ALLOCATION_EXC *, uint32_t)
{
    return 0;
}

// -----------------------------------------------------------------------------------
// The picture

DUZ2DecodeDevice9_exc::H264Picture DUZ2DecodeDevice9_exc::LocateH264Picture() const
{
    // The records are of the device's configuration, and the buffer holds whole ones.
    const uint32_t stride = decodeFlags & DUZ2_DECODE_SHORT_SLICES ? kShortSliceBytes : kLongSliceBytes;
    // Whatever is absent or too short stays null. CheckH264Picture turns null parameters or slices
    // into an error, while null lists are legal and are replaced by flat ones in
    // DecodeH264Picture.
    H264Picture picture{nullptr, nullptr, nullptr, stride, 0};
    const DecodeBufferRecord &pp = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    const DecodeBufferRecord &iq = buffers[DUZ2_BUFFER_QUANTISATION];
    if (pp.bufferData && pp.dataSize >= sizeof(DXVA_PicParams_H264))
        picture.params = reinterpret_cast<const DXVA_PicParams_H264 *>(pp.bufferData + pp.dataOffset);
    // Only an inverse-quantisation buffer of this execute is the picture's.
    if (iq.bufferData && iq.dataSize >= sizeof(DXVA_Qmatrix_H264) && (executeBuffers & 1u << DUZ2_BUFFER_QUANTISATION))
        picture.lists = reinterpret_cast<const DXVA_Qmatrix_H264 *>(iq.bufferData + iq.dataOffset);
    // A size that is not a whole number of records leaves the slices null, so a trailing partial
    // record fails the picture instead of being dropped. An empty buffer passes this test but
    // gives a count of zero, which is refused later.
    if (const DecodeBufferRecord *sc = ExecuteBuffer(DUZ2_BUFFER_SLICE_CONTROL); sc && sc->dataSize % stride == 0) {
        picture.slices = sc->bufferData + sc->dataOffset;
        picture.count = sc->dataSize / picture.stride;
    }
    return picture;
}

// Whether a (resource, picture) names a picture of the resource with a surface entry.
bool DUZ2DecodeDevice9_exc::H264SurfaceUsable(RM_RESOURCE_EXC *resource, uint32_t index)
{
    // The entry index is later used to index h264SurfaceInfo, so a picture without an entry must
    // be refused. The order matters: the lookup runs after the picture is known to belong to the
    // resource.
    return PictureUsable(resource, index) && FindSurfaceEntryIndex(resource, index) < DUZ2_SURFACE_ENTRIES;
}

// The picture's surfaces must be pictures of their resources with a surface entry: the
// current one and every reference the path uses (on the CnM engine, references of index
// 32 and up are absent, as 127 is on the VCP engine).
uint32_t DUZ2DecodeDevice9_exc::CheckH264Picture(const H264Picture &picture, bool cnm)
{
    const DXVA_PicParams_H264 *pp = picture.params;
    // The slice limit comes from the VCP command buffer, so it does not bind the CnM path.
    if (!pp || !picture.slices || picture.count == 0 || (!cnm && picture.count > kMaxSlices) || !renderTarget ||
        pp->log2_max_frame_num_minus4 > VPM9_H264SLCT_MAX_LOG2_MAX_FRAME_NUM_MINUS4)
        return DUZ2_DECODE_INVALID;
    // Later steps fetch this picture's allocation and its surface info without checking again.
    if (!H264SurfaceUsable(renderTarget, pp->CurrPic.Index7Bits()))
        return DUZ2_DECODE_INVALID;
    // Unused slots are skipped, but a slot that names a picture must resolve. WriteH264Header
    // dereferences the allocation it gets for such a slot, so a bad one has to stop the picture
    // here.
    for (uint32_t k = 0; k < 16; ++k) {
        const DXVA_PicEntry_H264 ref = pp->RefFrameList[k];
        const uint32_t index = ref.Index7Bits();
        if (ref.bPicEntry == DXVA_H264_NO_ENTRY || index == DUZ2_SURFACE_NONE ||
            (cnm && index >= DUZ2_SURFACE_ENTRIES))
            continue;
        if (!refSurfaces || !H264SurfaceUsable(refSurfaces[k], index))
            return DUZ2_DECODE_INVALID;
    }
    // The VCP path builds reference lists of at most 32 entries.
    if (!cnm && (pp->num_ref_idx_l0_active_minus1 > VPM9_H264SLCT_MAX_ACTIVE_MINUS1 ||
                 pp->num_ref_idx_l1_active_minus1 > VPM9_H264SLCT_MAX_ACTIVE_MINUS1))
        return DUZ2_DECODE_INVALID;
    // The work memory is the device's size.
    if (frameMbs(pp) > ((height + 15) / 16) * ((width + 15) / 16))
        return DUZ2_DECODE_INVALID;
    return CheckH264Bitstream(picture, cnm);
}

// The bitstream must fit its ring entry and the caller's memory, and every slice must lie
// in the bitstream. On the CnM engine, slices the front end wrote into the entry start at
// the buffer's data offset.
uint32_t DUZ2DecodeDevice9_exc::CheckH264Bitstream(const H264Picture &picture, bool cnm)
{
    const MM_ALLOCATION_EXC *ring = cnm ? cnmBitstream : vcpBitstream;
    // The same expression selects the entry during upload and kick-off. The ring index moves after
    // a successful submission, so all of them see the same entry.
    const MM_ALLOCATION_EXC &entry = ring[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const uint64_t entrySize = entry.size;
    // Only CnM data already in the ring entry begins at an offset there; data copied from the
    // caller is checked from the start of the entry.
    const uint64_t start = cnm && !bits.bufferData ? bits.dataOffset : 0;
    // The VCP upload copies from the start of the caller's buffer and adds no data offset, so the
    // offset counts towards the caller's limit for CnM alone.
    const uint64_t hostStart = cnm ? bits.dataOffset : 0;
    if (!entry.hAllocation || start + bits.dataSize > entrySize ||
        (bits.bufferData && hostStart + bits.dataSize > DecodeBufferBytes(bits)))
        return DUZ2_DECODE_INVALID;
    const uint64_t available = std::min<uint64_t>(bits.dataSize, entrySize - start);
    for (uint32_t s = 0; s < picture.count; ++s) {
        const DXVA_Slice_H264_Short slice = sliceAt(picture.slices, s, picture.stride);
        // The sum is taken in 64 bits: a location of 0xFFFFFFF0 with 0x20 bytes would wrap to 0x10
        // in 32 bits and pass.
        if (uint64_t{slice.BSNALunitDataLocation} + slice.SliceBytesInBuffer > available)
            return DUZ2_DECODE_INVALID;
    }
    return 0;
}

void DUZ2DecodeDevice9_exc::UpdateH264SurfaceInfo(const DXVA_PicParams_H264 *pp, uint32_t cur)
{
    // The info is kept per surface across pictures. A picture's order counts are stored when it is
    // decoded and read back when a later one refers to it.
    VPM9_H264_SURFACE_INFO &info = h264SurfaceInfo[cur];
    // A field updates the order count of its own parity and leaves the other alone, so the second
    // field of a pair does not erase what the first one stored.
    if (pp->field_pic_flag()) {
        info.structureCode = VPM9_H264_STRUCTURE_FIELD;
        if (pp->CurrPic.AssociatedFlag())
            info.bottomPoc = pp->CurrFieldOrderCnt[1];
        else
            info.topPoc = pp->CurrFieldOrderCnt[0];
        return;
    }
    info.topPoc = pp->CurrFieldOrderCnt[0];
    info.bottomPoc = pp->CurrFieldOrderCnt[1];
    info.structureCode = pp->MbaffFrameFlag() ? VPM9_H264_STRUCTURE_MBAFF : VPM9_H264_STRUCTURE_FRAME;
}

void DUZ2DecodeDevice9_exc::BuildH264References(const DXVA_PicParams_H264 *pp)
{
    memset(h264ShortTermStores, 0, sizeof h264ShortTermStores);
    memset(h264LongTermStores, 0, sizeof h264LongTermStores);
    memset(h264FrameStoreEntries, 0, sizeof h264FrameStoreEntries);
    // Positions the list builder does not fill keep the no-entry marker, which then reaches the
    // engine in byte 0 of the record.
    memset(h264RefPicLists, DXVA_H264_NO_ENTRY, sizeof h264RefPicLists);
    memset(h264RefListSizes, 0, sizeof h264RefListSizes);
    // The frame stores must be filled first, because the lists are built from them.
    // WriteH264RefListRecords later reads both.
    H264SLCT_InitFrameStore(pp, h264FrameStoreEntries);
    H264SLCT_InitRefPicList(pp, h264FrameStoreEntries, h264RefPicLists, h264RefListSizes);
}

// Turns the lists into 16-byte engine records. A list entry holds a surface entry index in its low
// seven bits and the bottom-field mark in bit 7; the index is traced back to its RefFrameList slot
// and its frame store. The caller must pass zeroed memory, since unresolved entries are left
// mostly unwritten.
void DUZ2DecodeDevice9_exc::WriteH264RefListRecords(const DXVA_PicParams_H264 *pp, uint8_t *records)
{
    for (uint32_t k = 0; k < VPM9_H264SLCT_LISTS; ++k)
        for (uint32_t j = 0; j < 32; ++j) {
            // Lists are 512 bytes apart: list 1, entry 3 starts at byte 560.
            uint8_t *record = records + 512 * k + kRefListRecordBytes * j;
            const uint8_t e = h264RefPicLists[k][j];
            record[0] = e;
            const uint32_t surface = e & 0x7Fu;
            uint32_t p = 0;
            // Finds the slot whose picture has this surface entry; p ends at 16 when none does.
            while (p < 16 && FindSurfaceEntryIndex(refSurfaces ? refSurfaces[p] : nullptr,
                                                   pp->RefFrameList[p].Index7Bits()) != surface)
                ++p;
            const _VPM9_H264SLCT_FrameStore *entry = nullptr;
            for (uint32_t i = 0; i < VPM9_H264SLCT_ENTRIES && !entry; ++i)
                if (h264FrameStoreEntries[i].surfaceIndex == surface)
                    entry = &h264FrameStoreEntries[i];
            // An entry without a slot or frame store keeps byte 0 as written above and zeros
            // elsewhere.
            if (!entry || p == 16)
                continue;
            const VPM9_H264_SURFACE_INFO &info = h264SurfaceInfo[surface];
            // The order counts are doubled below, which shifts out their top bit, so the signs are
            // kept here in bits 1 and 2.
            record[1] = static_cast<uint8_t>(pp->RefFrameList[p].AssociatedFlag() |
                                             (static_cast<uint32_t>(info.topPoc) >> 31) << 1 |
                                             (static_cast<uint32_t>(info.bottomPoc) >> 31) << 2);
            record[2] = info.structureCode;
            // Bit 7 selects the bottom field's picture number in field decoding only; frames use
            // the top value.
            const bool bottom = pp->field_pic_flag() && (e & 0x80);
            const int32_t picNum = bottom ? entry->picNumBottom : entry->picNumTop;
            // Slot 2 as a bottom field with picture number 7 packs to 0x782. The doubled order
            // counts get the parity in bit 0, so 8 and 9 become 16 and 19. A top count of -3
            // becomes 0xFFFFFFFA, with its sign in byte 1.
            const uint32_t words[3] = {p | (e & 0x80u) | static_cast<uint32_t>(picNum) << 8,
                                       static_cast<uint32_t>(info.topPoc) * 2,
                                       static_cast<uint32_t>(info.bottomPoc) * 2 + 1};
            memcpy(record + 4, words, sizeof words);
        }
}

uint32_t DUZ2DecodeDevice9_exc::UploadH264SliceGroupMap(const DXVA_PicParams_H264 *pp)
{
    void *memory = nullptr;
    if (osAllocMem(kSliceGroupEntries * 4, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint32_t *map = static_cast<uint32_t *>(memory);
    // Each byte expands to two dwords, low nibble first: 0x21 gives 1, then 2.
    for (uint32_t i = 0; i < kSliceGroupEntries / 2; ++i) {
        map[2 * i] = pp->SliceGroupMap[i] & 0xF;
        map[2 * i + 1] = pp->SliceGroupMap[i] >> 4;
    }
    const uint32_t status = Videomemcpy(&h264SliceGroupMap, static_cast<unsigned char *>(memory),
                                        kSliceGroupEntries * 4, 0);
    osFreeMem(memory);
    return status;
}

// The picture header: the work allocations, the picture and its references, each
// address pair queued for relocation.
void DUZ2DecodeDevice9_exc::WriteH264Header(uint32_t *header, const DXVA_PicParams_H264 *pp)
{
    MM_ALLOCATION_EXC *bitstream = &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    // The order of this array is the dword order of the header from dword 2 to dword 8; the pairs
    // queued below repeat it.
    MM_ALLOCATION_EXC *work[] = {&h264MvpBuffer, &h264MvpResult, &h264SliceControl,
                                 &h264MbProperties, &h264Residual, &h264InitRefLists,
                                 &h264SliceGroupMap};
    header[kHeaderBitstream] = bitstream->kernelWord;
    for (uint32_t i = 0; i < 7; ++i)
        header[kHeaderMvp + i] = work[i]->kernelWord;
    // Queues one relocation for two neighbouring dwords and passes along their present values, so
    // the header words must be written before it is called.
    auto pair = [&](uint32_t dword, MM_ALLOCATION_EXC *a0, MM_DRIVERID_EXC id, uint32_t flag0,
                    MM_ALLOCATION_EXC *a1, uint32_t flag1) {
        memMan.AddBufPatch(&h264CommandBuffer, dword * 4, a0, id, flag0, 0, header[dword], a1, id, flag1,
                           0, header[dword + 1]);
    };
    // Dword 1 has no allocation and stays at the zero the caller cleared the block to.
    pair(kHeaderBitstream, bitstream, kWorkId, 0, nullptr, 1);
    pair(2, &h264MvpBuffer, kWorkId, 1, &h264MvpResult, 1);
    pair(4, &h264SliceControl, kWorkId, 1, &h264MbProperties, 1);
    pair(6, &h264Residual, kWorkId, 1, &h264InitRefLists, 0);
    pair(kHeaderSliceGroupMap, &h264SliceGroupMap, kWorkId, 0, nullptr, 1);

    // The current picture, the 16 references and work area A, matching header dwords 128 to 145
    // one for one.
    MM_ALLOCATION_EXC *pictures[18] = {};
    pictures[0] = rmSubresourceAllocation(renderTarget, pp->CurrPic.Index7Bits());
    header[kHeaderPicture] = pictures[0]->kernelWord;
    for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t index = pp->RefFrameList[k].Index7Bits();
        MM_ALLOCATION_EXC *ref = index == DUZ2_SURFACE_NONE || !refSurfaces
                                     ? nullptr
                                     : rmSubresourceAllocation(refSurfaces[k], index);
        pictures[1 + k] = ref;
        // The slot number divided by five is merged into the word even for an absent reference:
        // slots 0 to 4 add 0, 5 to 9 add 1, 10 to 14 add 2 and slot 15 adds 3.
        header[kHeaderReferences + k] = (ref ? ref->kernelWord : 0) | k / 5;
    }
    pictures[17] = &vcpWorkA;
    header[kHeaderWorkA] = vcpWorkA.kernelWord;
    // Nine pairs cover the 18 slots. The flag is set on the first half of the first pair, the
    // current picture, and on the second half of the last, the work area; the references in
    // between get 0.
    for (uint32_t k = 0; k < 18; k += 2)
        pair(kHeaderPicture + k, pictures[k], kPictureId, k == 0 ? 1 : 0, pictures[k + 1], k == 16 ? 1 : 0);
}

uint32_t DUZ2DecodeDevice9_exc::DecodeH264VLD_MVP()
{
    const H264Picture picture = LocateH264Picture();
    // Everything that can be refused is checked before memory is prepared or any device state
    // changes.
    const uint32_t checked = CheckH264Picture(picture, false);
    if (checked != 0)
        return checked;
    const DXVA_PicParams_H264 *pp = picture.params;
    const uint32_t n = picture.count;
    const uint32_t prepared = PrepareH264Decode();
    if (prepared != 0)
        return prepared;
    // A false result ends the picture with success: no records are built and nothing is submitted.
    if (!H264VectorCut(pp))
        return 0;
    // The count must be current before the records are built, because they store this value plus
    // one as the fence to signal.
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);

    void *memory = nullptr;
    if (osAllocMem(sizeof(_VCP_Kickoff_Param), OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    _VCP_Kickoff_Param *kickoff = static_cast<_VCP_Kickoff_Param *>(memory);
    memset(kickoff, 0, sizeof *kickoff);
    // The kick-off block is needed just for this call, so it is freed before the status is looked
    // at.
    const uint32_t status = DecodeH264Picture(picture, kickoff);
    osFreeMem(kickoff);
    if (status != 0)
        return status;

    if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
        H264PerformanceLog(pp);
    UpdateH264Statistics(pp, n, VPM9_STATISTICS_ENGINE_VCP);
    const uint32_t dumped = DumpH264Picture(pp);
    // A dump failure counts as a decode failure only while frame buffer dumping is on.
    return dump_frame_buffer ? dumped : 0;
}

void DUZ2DecodeDevice9_exc::UpdateH264Statistics(const DXVA_PicParams_H264 *pp, uint32_t slices, uint32_t engine)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const uint32_t widthPixels = (pp->wFrameWidthInMbsMinus1 + 1u) * 16;
    const uint32_t heightPixels = (pp->wFrameHeightInMbsMinus1 + 1u) * 16;
    const uint32_t structure = pp->field_pic_flag() ? 1 : pp->MbaffFrameFlag() ? 0 : 3;
    vpmi9_UpdateStatistics(statsSemId, statsSegment, [&](VPM9_STATISTICS &st) {
        st.sliceCount = slices;
        // Bytes add up over pictures, whereas the slice count above is replaced each time.
        st.bitstreamBytes += bits.dataSize;
        st.pictureFlags = (st.pictureFlags & ~0xFu) | structure | (pp->entropy_coding_mode_flag & 1u) << 3;
        // Width takes bits 0 to 12 and height bits 13 to 24; higher bits are preserved. 1920x1088
        // is stored as 0x880780.
        st.pictureSize = (st.pictureSize & ~0x1FFFFFFu) | (widthPixels & 0x1FFF) | (heightPixels & 0xFFF) << 13;
        st.decodeMode = VPM9_STATISTICS_MODE_VLD;
        st.codec = VPM9_STATISTICS_CODEC_H264;
        st.engine = engine;
    });
}

uint32_t DUZ2DecodeDevice9_exc::DecodeH264Picture(const H264Picture &picture, _VCP_Kickoff_Param *kickoff)
{
    const DXVA_PicParams_H264 *pp = picture.params;
    const uint32_t n = picture.count;
    const uint32_t cur = FindSurfaceEntryIndex(renderTarget, pp->CurrPic.Index7Bits());
    // Must come before the reference records are written, since a second field can refer to the
    // first field of this same surface.
    UpdateH264SurfaceInfo(pp, cur);
    BuildH264References(pp);

    uint8_t records[kInitRefListBytes] = {};
    WriteH264RefListRecords(pp, records);
    uint32_t status = Videomemcpy(&h264InitRefLists, records, kInitRefListBytes, 0);
    // The map is uploaded just for pictures with more than one slice group.
    if (status == 0 && pp->num_slice_groups_minus1)
        status = UploadH264SliceGroupMap(pp);
    MM_ALLOCATION_EXC *bitstream = &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (status == 0 && bits.bufferData)
        status = Videomemcpy(bitstream, bits.bufferData, bits.dataSize, 0);
    // Nothing has been queued for relocation up to here, so these failures need no clean-up of the
    // queues.
    if (status != 0)
        return status;

    void *memory = nullptr;
    // One header, n slices and one end record: 5 slices take 7 * 1024 = 7168 bytes.
    const uint32_t blockBytes = (n + 2) * kRecordBytes;
    if (osAllocMem(blockBytes, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint32_t *block = static_cast<uint32_t *>(memory);
    // Many dwords are never set explicitly and rely on being zero.
    memset(block, 0, blockBytes);
    WriteH264Header(block, pp);
    const DXVA_Qmatrix_H264 flat = H264FlatLists();
    const DXVA_Qmatrix_H264 *lists = picture.lists ? picture.lists : &flat;
    kickoff->sliceCount = 0;
    for (uint32_t s = 0; s < n; ++s) {
        uint32_t *record = block + (s + 1) * kRecordDwords;
        const DXVA_Slice_H264_Short slice = sliceAt(picture.slices, s, picture.stride);
        GenerateH264Command(record, pp, &slice, s, s == n - 1);
        memcpy(record + kSliceScaling4x4, lists, sizeof *lists);
        memcpy(record + kSliceChromaQpTable, CHROMA_QP_MAPPING_TABLE, sizeof CHROMA_QP_MAPPING_TABLE);
        kickoff->sliceDataOffset[s] = slice.BSNALunitDataLocation;
        // A slice of 100 bytes is announced to the kick-off as 320, while dword 18 of its record
        // still says 100.
        kickoff->sliceDataSize[s] = std::max(slice.SliceBytesInBuffer, kMinSliceBytes);
        kickoff->sliceCommandOffset[s] = (s + 1) * kRecordBytes;
    }
    // The end record signals the same fence address and value as the last slice.
    uint32_t *end = block + (n + 1) * kRecordDwords;
    end[kSliceFenceAddress] = fenceRecord.kernelWord + kFenceOffset;
    end[kSliceFenceValue] = vcpFenceCount + 1;
    memMan.AddBufPatch(&h264CommandBuffer, (n + 1) * kRecordBytes + 32, nullptr, kWorkId, 0, 0, end[8],
                       &fenceRecord, kWorkId, 1, kFenceOffset, end[kSliceFenceAddress]);
    // The end record is entered as one more slice without data, which is why the count becomes n +
    // 1.
    kickoff->sliceDataOffset[n] = 0;
    kickoff->sliceDataSize[n] = 0;
    kickoff->sliceCommandOffset[n] = (n + 1) * kRecordBytes;
    kickoff->sliceCount = n + 1;
    DumpH264CommandBlock(block, blockBytes);
    status = Videomemcpy(&h264CommandBuffer, reinterpret_cast<unsigned char *>(block), blockBytes, 0);
    osFreeMem(memory);
    if (status != 0) {
        // The relocations queued while building the records refer to a block that was not
        // uploaded; left in place, they would be carried into the next submission.
        memMan.DropQueues();
        return status;
    }
    DumpH264CommandBuffer("%03d_m_SurCmd1.bin");
    return KickOffH264(pp, kickoff, bitstream);
}

uint32_t DUZ2DecodeDevice9_exc::KickOffH264(const DXVA_PicParams_H264 *pp, _VCP_Kickoff_Param *kickoff,
                                            MM_ALLOCATION_EXC *bitstream)
{
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, pp->CurrPic.Index7Bits());
    kickoff->microcodeAlloc = &h264Microcode;
    kickoff->bitstreamAlloc = bitstream;
    kickoff->sliceCommandAlloc = &h264CommandBuffer;
    kickoff->perfAlloc = &perfCounters;
    kickoff->microcodeEntry = pp->entropy_coding_mode_flag ? kCabacEntry : kCavlcEntry;
    kickoff->sliceFlag = kickoff->tailFlagA = kickoff->tailFlagB = kickoff->tailFlagC = 1;
    // The count before this submission; the records already hold this value plus one.
    kickoff->vcpFenceValue = vcpFenceCount;
    // The old use count is the value given to the kick-off for synchronisation; the target moves
    // to the next one after success.
    const uint32_t useCount = target->useCount;
    kickoff->syncValue = useCount;
    kickoff->waitHandle = target->waitHandle;
    kickoff->gpuSyncId = target->gpuSyncId;
    kickoff->sliceCommandWrite = kH264CommandWrite;
    if (server->options.KQGDW_Enable_CnM_Dump == 1)
        DumpH264KickOff(kickoff);
    DumpH264CommandBuffer("%03d_m_SurCmd2.bin");
    const uint32_t status = vpmi9_KickOffVcp(server, &memMan, kickoff);
    // On failure the use count, the fence count and the ring index stay as they were, so the next
    // picture takes the same ring entry and fence value.
    if (status != 0)
        return status;
    target->useCount = useCount + 1;
    // Incrementing first makes the target's fence word equal to the value stored in the records.
    target->fenceWord = ++vcpFenceCount;
    bitstreamIndex = (bitstreamIndex + 1) % DUZ2_BITSTREAM_RING;
    if (renderTarget->videoInfo)
        renderTarget->videoInfo[pp->CurrPic.Index7Bits()].vcpFence = vcpFenceCount;
    return 0;
}
