// MPEG-2 pictures on the VCP engine. The microcode parses the slices; the driver trims
// the bitstream to its first slice start code, completes the slice entries, refuses
// pictures whose slices do not describe them, and writes one 1 KB command block per slice
// and a picture parameter block whose addresses the kernel relocates. The picture then
// goes out as one VCP kick-off whose two entries run the parameter block.
#include <algorithm>
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

// Slice command blocks and the picture parameter block share this size, which lets
// SubmitMPEG2Picture build the parameter block in the first block of its slice staging memory.
constexpr uint32_t kBlockBytes = 1024;
constexpr uint32_t kBlockDwords = kBlockBytes / 4;
constexpr uint32_t kSliceCommandBytes = 0x200000;
// 0x200000 / 1024 gives 2048 slices. CheckMPEG2Picture refuses a larger count, so the blocks
// copied by SubmitMPEG2Picture fit mpeg2SliceCommands.
constexpr uint32_t kMaxSlices = kSliceCommandBytes / kBlockBytes;
// Scales both the coefficient allocation and the per-slice offset into it, so the two stay in
// step.
constexpr uint32_t kCoefficientBytesPerMb = 1536;
constexpr uint32_t kFenceOffset = 64;
constexpr uint32_t kPadding = 128;
constexpr uint32_t kBadInput = RM_VIDEO_NOT_DECODED;
constexpr uint16_t kNoPicture = 0xFFFF;
// Relocations carry kWorkId for the driver's own allocations and kPictureId for the render target
// and the references.
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kPictureId = VPM9_DRIVERID_PICTURE;
// KQGDW_VideoSigMode: the performance log.
constexpr uint32_t kPerformanceLog = 1u << 6;

// Slice command block dwords and bytes.
enum : uint32_t {
    // The entries up to kSliceMatrixFlags index the block as dwords, while those marked as bytes
    // are offsets from its start. Byte 64 is dword 16, so the matrices begin behind the last dword
    // field.
    kSlicePosition = 1,
    kSliceBytes = 2,
    kSliceControl = 3,
    kSliceMbOffset = 4,
    kSliceCoefficients = 5,
    kSliceRemaining = 7,
    kSliceScan = 9,
    kSliceSize = 12,
    kSliceMatrixFlags = 14,
    kSliceIntraMatrix = 64,     // bytes
    kSliceNonIntraMatrix = 128,  // bytes
    kSliceSwitchTable = 256,     // bytes
};

// Picture parameter block dwords.
enum : uint32_t {
    // Relocations are queued for two neighbouring dwords at a time, which is why the fence, at 4,
    // and the A and B macroblock addresses, at 6, take an even dword and the next. The second
    // fence, at 20, lies as far behind byte 64, where the second entry starts, as the first lies
    // behind byte 0.
    kParamSlices = 0,
    kParamCommands = 1,
    kParamBitstream = 2,
    kParamBitstreamSize = 3,
    kParamFence = 4,
    kParamMacroblocksA = 6,
    kParamMacroblocksC = 8,
    kParamTarget = 9,
    kParamForward = 10,
    kParamBackward = 11,
    kParamSize = 12,
    kParamFenceAgain = 20,
};

uint32_t alignUp(uint32_t value, uint32_t unit)
{
    // Works for a unit that is not a power of two, but the unit must not be zero and the sum must
    // fit 32 bits. With a unit of 128, 130 becomes 256 and 128 stays 128.
    return (value + unit - 1) / unit * unit;
}

uint32_t widthMbs(const DXVA_PictureParameters *pp)
{
    return pp->wPicWidthInMBminus1 + 1u;
}

uint32_t heightMbs(const DXVA_PictureParameters *pp)
{
    return pp->wPicHeightInMBminus1 + 1u;
}

// The picture coding type of the control word: 1 intra, 3 bidirectional, 2 forward.
uint32_t codingType(const DXVA_PictureParameters *pp)
{
    // The intra flag wins over the backward flag, so a picture with both set counts as intra.
    return pp->bPicIntra ? 1 : pp->bPicBackwardPrediction ? 3 : 2;
}

bool secondFieldOfP(const DXVA_PictureParameters *pp)
{
    // Such a field may predict from the first field of its own frame, so WriteMPEG2ParameterBlock
    // gives it the render target as its second reference.
    return !pp->bPicIntra && !pp->bPicBackwardPrediction && pp->bPicStructure != 3 && pp->bSecondField;
}

// The picture control word: coding type, structure, the tall-picture bit, the picture
// coding extension bits, the P second field, the bottom field and the f_codes.
uint32_t pictureControl(const DXVA_PictureParameters *pp)
{
    // The four f_code nibbles change order on the way: 0x1234 becomes 0x43210000 in the control
    // word. The test against 174 is true from 176 macroblock rows on, which is more than 2800
    // lines, the height above which MPEG-2 extends the slice's vertical position.
    const uint32_t pce = pp->wBitstreamPCEelements;
    const uint32_t f = pp->wBitstreamFcodes;
    return codingType(pp) | (pp->bPicStructure & 3u) << 2 | (pp->wPicHeightInMBminus1 > 174 ? 1u << 4 : 0) |
           (pce >> 8 & 1) << 5 | (pce >> 10 & 1) << 6 | (pce >> 14 & 3) << 7 | (pce >> 9 & 1) << 9 |
           (pce >> 7 & 1) << 10 | (secondFieldOfP(pp) ? 1u << 11 : 0) | (pp->bPicStructure == 2 ? 1u << 12 : 0) |
           (pce >> 11 & 1) << 15 | (f >> 12 & 0xF) << 16 | (f >> 8 & 0xF) << 20 | (f >> 4 & 0xF) << 24 |
           (f & 0xF) << 28;
}

// The checks of one slice against the picture.
bool sliceBad(const DXVA_SliceInfo &s, uint32_t wMB, const DXVA_PictureParameters *pp, uint32_t bitstreamSize)
{
    // A slice must stay within its row: on a 45 macroblock wide picture, 6 macroblocks from column
    // 40 end at 46 and are refused. The 16-bit position and count are added as int, so the sum
    // cannot wrap.
    return s.wNumberMBsInSlice == 0 || s.wNumberMBsInSlice > wMB || s.dwSliceBitsInBuffer == 0 ||
           s.wHorizontalPosition > pp->wPicWidthInMBminus1 || s.wVerticalPosition > pp->wPicHeightInMBminus1 ||
           s.wHorizontalPosition + s.wNumberMBsInSlice > wMB || s.dwSliceDataLocation >= bitstreamSize;
}

// Slice counts up to the next slice of the same row, else to the row's end.
void completeMacroblockCounts(DXVA_SliceInfo *slices, uint32_t count, uint32_t wMB)
{
    // On a row of 45 macroblocks, slices at columns 0 and 20 get counts of 20 and 25. Columns that
    // repeat or run backwards give zero or a wrapped count, and Mpeg2BadInputCheck refuses that
    // order. The loop reads positions and writes counts, so working in place is sound.
    for (uint32_t i = 0; i < count; ++i) {
        const bool sameRow = i + 1 < count && slices[i + 1].wVerticalPosition == slices[i].wVerticalPosition;
        const uint32_t end = sameRow ? slices[i + 1].wHorizontalPosition : wMB;
        slices[i].wNumberMBsInSlice = static_cast<uint16_t>(end - slices[i].wHorizontalPosition);
    }
}

}  // namespace

// -----------------------------------------------------------------------------------
// The start-code scanner and the input check

const uint8_t *ff_find_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state)
{
    // Returns the position just behind the start code's fourth byte and leaves the last four bytes
    // read in *state, or returns end when no code is found. A caller starting afresh must pass a
    // state of all ones, because the old bytes take part in the match.
    if (p >= end)
        return end;
    // The first three bytes go in one at a time, so that a prefix begun in the carried state is
    // still found. They also give the loop below its three bytes to look back on.
    for (int i = 0; i < 3; ++i) {
        const uint32_t before = *state;
        *state = *state << 8 | *p++;
        if (before << 8 == 0x100 || p == end)
            return p;
    }
    while (p < end) {
        // A byte above 1 cannot belong to the prefix 00 00 01, so the next prefix can end three
        // bytes on at the earliest.
        if (p[-1] > 1) {
            p += 3;
        } else if (p[-2]) {
            // A nonzero byte two back rules out a prefix ending here or one byte later, hence the
            // step of two.
            p += 2;
        } else if (p[-3] | (p[-1] - 1)) {
            // Nonzero when the byte three back is not 0 or the last byte is not 1. If both fit,
            // the prefix is complete and the step below passes the code byte: for 00 00 01 B3 the
            // state ends as 0x000001B3.
            p++;
        } else {
            p++;
            break;
        }
    }
    // The skips can carry p up to two bytes past end, so it is pulled back first. At least four
    // bytes have been passed by now, so the reload of the state stays inside the data.
    p = std::min(p, end) - 4;
    *state = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    return p + 4;
}

// Returns 1 for a picture to refuse and 0 for one to decode. It needs macroblock counts already
// filled in and slice locations already moved to the trimmed data, so DecodeMPEG2VLD runs it after
// both steps.
uint32_t DUZ2DecodeDevice9_exc::Mpeg2BadInputCheck(const DXVA_PictureParameters *pp, const DXVA_SliceInfo *slices,
                                                   uint32_t bitstreamSize, uint32_t sliceCount,
                                                   uint32_t surfaceWidth, uint32_t surfaceHeight)
{
    const uint32_t wMB = widthMbs(pp), hMB = heightMbs(pp);
    if (pp->wBitstreamPCEelements == 0 || sliceCount == 0)
        return 1;
    // The division rounds down: a surface of 1080 lines holds 67 rows, so a picture of 68 rows
    // needs one of at least 1088.
    if (wMB > surfaceWidth / 16 || hMB > surfaceHeight / 16)
        return 1;
    uint32_t total = 0;
    for (uint32_t i = 0; i < sliceCount; ++i) {
        const DXVA_SliceInfo &s = slices[i];
        if (sliceBad(s, wMB, pp, bitstreamSize))
            return 1;
        if (i > 0) {
            const DXVA_SliceInfo &prev = slices[i - 1];
            // Slices must advance in raster order and in the data. The strictly growing locations
            // keep the size subtraction in SubmitMPEG2Picture from wrapping.
            if (s.wVerticalPosition < prev.wVerticalPosition ||
                (s.wVerticalPosition == prev.wVerticalPosition && s.wHorizontalPosition <= prev.wHorizontalPosition) ||
                s.dwSliceDataLocation <= prev.dwSliceDataLocation)
                return 1;
        }
        total += s.wNumberMBsInSlice;
    }
    // Several slices must add up to the whole picture, 1620 macroblocks for 45 by 36. A single
    // slice is exempt from this sum.
    return total != wMB * hMB && sliceCount > 1 ? 1 : 0;
}

// -----------------------------------------------------------------------------------
// The allocations and the command blocks

uint32_t DUZ2DecodeDevice9_exc::PrepareMPEG2Decode(VPM9_DECODEDEVICETYPE_EXC type, uint32_t, uint32_t mbCount)
{
    // One row per allocation to make. Rows with contents or the zeroed flag are mapped and written
    // once, when made; the others keep whatever memory they got.
    struct Allocation {
        MM_ALLOCATION_EXC *allocation;
        uint32_t size;
        _POOL_TYPE pool;
        const unsigned char *contents;  // copied in when made; null: zeroed or left
        uint32_t contentBytes;
        bool zeroed;
    };
    // The macroblock count sets the size of the last four. For 1620 macroblocks the coefficients
    // take 2488320 bytes, A and B 25984 each and C 2488384. The extra 4 * 16 and 1 * 64 bytes
    // leave room for rounding the start addresses up to 64.
    const Allocation vld[] = {
        {&fenceRecord, 1024, MM_POOL_LOCAL, nullptr, 0, true},
        {&perfCounters, 1024, MM_POOL_LOCAL, nullptr, 0, false},
        {&mpeg2SliceCommands, kSliceCommandBytes, MM_POOL_NONLOCAL, nullptr, 0, false},
        {&mpeg2PictureBlock, kBlockBytes, MM_POOL_NONLOCAL, nullptr, 0, false},
        {&mpeg2Microcode, DUZ2_MPEG2_MICROCODE_BYTES, MM_POOL_NONLOCAL, ShaderCode_MPEG2VLD_VLD,
         DUZ2_MPEG2_MICROCODE_BYTES, false},
        {&mpeg2Coefficients, mbCount * kCoefficientBytesPerMb, MM_POOL_LOCAL, nullptr, 0, true},
        {&mpeg2MacroblocksA, (mbCount + 4) * 16, MM_POOL_LOCAL, nullptr, 0, false},
        {&mpeg2MacroblocksB, (mbCount + 4) * 16, MM_POOL_LOCAL, nullptr, 0, false},
        {&mpeg2MacroblocksC, (24 * mbCount + 1) * 64, MM_POOL_LOCAL, nullptr, 0, false},
    };
    // The microcode allocation holds two programs back to back. It has no contents here because
    // DecodeMPEG2IDCTMC uploads both for each picture.
    const Allocation idct[] = {
        {&fenceRecord, 1024, MM_POOL_LOCAL, nullptr, 0, true},
        {&perfCounters, 1024, MM_POOL_LOCAL, nullptr, 0, false},
        {&mpeg2IdctMacroblocks, mbCount * 32, MM_POOL_LOCAL, nullptr, 0, false},
        {&mpeg2IdctShader, DUZ2_MPEG2_IDCT_SHADER_BYTES, MM_POOL_NONLOCAL, ShaderCode_MPEG2IDCTEUShader,
         DUZ2_MPEG2_IDCT_SHADER_BYTES, false},
        {&mpeg2PictureBlock, kBlockBytes, MM_POOL_NONLOCAL, nullptr, 0, false},
        {&mpeg2Microcode, DUZ2_MPEG2_IDCT_MB_LEVEL_BYTES + DUZ2_MPEG2_IDCT_MB_LEVEL_DBG_BYTES, MM_POOL_NONLOCAL,
         nullptr, 0, false},
    };
    const bool isVld = type == VPM9_DECODE_MPEG2_VLD;
    const Allocation *first = isVld ? vld : idct;
    const size_t count = isVld ? std::size(vld) : std::size(idct);
    uint32_t status = 0;
    for (const Allocation *a = first; a < first + count; ++a) {
        // An existing allocation is kept whatever its size, so later pictures must fit what the
        // first one made. After a failure part way, the next call goes on with those still lacking
        // a handle.
        if (a->allocation->hAllocation)
            continue;
        status = memMan.CreateAllocation(a->allocation, a->size, a->pool);
        // Failures are negative and other values count as success, so callers must test the sign
        // of the returned status, not compare it with zero.
        if (static_cast<int32_t>(status) < 0)
            return status;
        if (!a->contents && !a->zeroed)
            continue;
        void *cpu = nullptr;
        memMan.GetAllocationBuffer(a->allocation, &cpu, VPM9_ALLOC_WAIT);
        if (!cpu) {
            // Made again, and written, with the next picture.
            memMan.DestroyAllocation(a->allocation);
            return DUZ2_DECODE_OUT_OF_MEMORY;
        }
        if (a->contents)
            memcpy(cpu, a->contents, a->contentBytes);
        else
            memset(cpu, 0, a->size);
        memMan.ReleaseAllocationBuffer(a->allocation);
    }
    return status;
}

// Expects a zeroed block, as it writes just the fields it knows and leaves a matrix area untouched
// when the picture brings no new matrix.
uint32_t DUZ2DecodeDevice9_exc::GenerateMPEG2Command(uint32_t *block, const DXVA_PictureParameters *pp,
                                                     const DXVA_QmatrixData *q, const DXVA_SliceInfo *s,
                                                     uint32_t sliceBytes, uint32_t index, uint32_t remaining)
{
    const uint32_t wMB = widthMbs(pp);
    // Raster number of the slice's first macroblock: row 2, column 10 at 45 macroblocks a row
    // gives 100, so the offsets below become 1600 and 153600.
    const uint32_t mb = wMB * s->wVerticalPosition + s->wHorizontalPosition;
    // The height in the parameters is that of the coded picture, so a field's is doubled. A field
    // of 18 rows gives 576 lines, and with 45 macroblocks across the size dword is 0x23F2CF, which
    // is 575 and 719.
    const uint32_t frameHeight = heightMbs(pp) * 16 * (pp->bPicStructure == 3 ? 1 : 2);
    const uint8_t intraFlag = q ? q->bNewQmatrix[0] : 0;
    const uint8_t nonIntraFlag = q ? q->bNewQmatrix[1] : 0;
    // Row 2, 35 macroblocks and first macroblock 100 pack to 0x02230064. The row is widened before
    // the shift because a 16-bit value promotes to signed int, which rows from 128 on would
    // overflow.
    block[kSlicePosition] = static_cast<uint32_t>(s->wVerticalPosition) << 24 | (s->wNumberMBsInSlice & 0xFFu) << 16 |
                            (mb & 0xFFFF);
    block[kSliceBytes] = sliceBytes << 8 | (s->bStartCodeBitOffset & 7u);
    block[kSliceControl] = pictureControl(pp);
    block[kSliceMbOffset] = mb * 16;
    block[kSliceCoefficients] = mb * kCoefficientBytesPerMb;
    block[kSliceRemaining] = remaining;
    // The type bits are the codingType numbers moved up by four: 0x10 intra, 0x20 forward, 0x30
    // bidirectional.
    block[kSliceScan] = (pp->bPicScanMethod & 1u) << 11 | (pp->bPicStructure & 3u) << 28 |
                        (pp->bPicIntra ? 0x10u : pp->bPicBackwardPrediction ? 0x30u : 0x20u);
    block[kSliceSize] = (frameHeight - 1) << 12 | (wMB * 16 - 1);
    // Bits 0 and 1 say which matrices the block carries, and bit 2 marks the picture's first
    // slice. Without a matrix buffer both matrix bits stay clear.
    block[kSliceMatrixFlags] = static_cast<uint32_t>(s->wHorizontalPosition) << 24 |
                               static_cast<uint32_t>(s->wVerticalPosition & 0xFF) << 16 |
                               (pp->wPicWidthInMBminus1 & 0xFFu) << 8 | (nonIntraFlag ? 2u : 0) |
                               (intraFlag ? 1u : 0) | (index == 0 ? 4u : 0);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(block);
    // The matrices arrive in zig-zag order and are stored in raster order: entry 2 of the intra
    // matrix goes to position 8, byte 72 of the block. Each entry is narrowed to one byte.
    for (uint32_t i = 0; i < 64; ++i) {
        if (intraFlag)
            bytes[kSliceIntraMatrix + g_ConstScanMethod[i]] = static_cast<uint8_t>(q->Qmatrix[0][i]);
        if (nonIntraFlag)
            bytes[kSliceNonIntraMatrix + g_ConstScanMethod[i]] = static_cast<uint8_t>(q->Qmatrix[1][i]);
    }
    memcpy(bytes + kSliceSwitchTable, ShaderCode_MPEG2VLD_VLD_SwitchTable, DUZ2_SWITCH_TABLE_BYTES);
    return 0;
}

// -----------------------------------------------------------------------------------
// The picture

DUZ2DecodeDevice9_exc::Mpeg2Picture DUZ2DecodeDevice9_exc::LocateMPEG2Picture()
{
    // The result points into the callers' buffers, so later changes to the slice entries are made
    // there. A pointer left null means the buffer was absent or too small, which CheckMPEG2Picture
    // turns into an error for the parameters and the slices; the matrices may be missing.
    Mpeg2Picture picture{};
    DecodeBufferRecord &pp = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    const DecodeBufferRecord &iq = buffers[DUZ2_BUFFER_QUANTISATION];
    if (pp.bufferData && pp.dataSize >= sizeof(DXVA_PictureParameters))
        picture.params = reinterpret_cast<DXVA_PictureParameters *>(pp.bufferData + pp.dataOffset);
    // Only an inverse-quantisation buffer of this execute is the picture's.
    if (iq.bufferData && iq.dataSize >= sizeof(DXVA_QmatrixData) && (executeBuffers & 1u << DUZ2_BUFFER_QUANTISATION))
        picture.matrices = reinterpret_cast<const DXVA_QmatrixData *>(iq.bufferData + iq.dataOffset);
    if (const DecodeBufferRecord *sc = ExecuteBuffer(DUZ2_BUFFER_SLICE_CONTROL)) {
        picture.slices = reinterpret_cast<DXVA_SliceInfo *>(sc->bufferData + sc->dataOffset);
        // The division drops a partial entry at the end of the buffer.
        picture.count = sc->dataSize / sizeof(DXVA_SliceInfo);
    }
    return picture;
}

bool DUZ2DecodeDevice9_exc::PictureUsable(RM_RESOURCE_EXC *resource, uint32_t index) const
{
    return resource && index < resource->subresourceCount && rmSubresourceAllocation(resource, index);
}

// A reference the path names: absent (kNoPicture), or a picture of its reference array.
bool DUZ2DecodeDevice9_exc::ReferenceUsable(uint32_t array, uint16_t index) const
{
    // A picture that names no reference passes even without a reference array.
    return index == kNoPicture || (refSurfaces && PictureUsable(refSurfaces[array], index));
}

MM_ALLOCATION_EXC *DUZ2DecodeDevice9_exc::ReferenceAllocation(uint32_t array, uint16_t index) const
{
    // Call this after ReferenceUsable has accepted the same index, since the array is read here
    // without a test.
    return index == kNoPicture ? nullptr : rmSubresourceAllocation(refSurfaces[array], index);
}

// Runs before the bitstream is mapped or changed, so a refusal needs no clean-up. A slice count of
// zero passes here and is caught by Mpeg2BadInputCheck.
uint32_t DUZ2DecodeDevice9_exc::CheckMPEG2Picture(const Mpeg2Picture &picture) const
{
    const DXVA_PictureParameters *pp = picture.params;
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const MM_ALLOCATION_EXC &entry = mpeg2Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    if (!pp || !picture.slices || picture.count > kMaxSlices || !renderTarget)
        return DUZ2_DECODE_INVALID;
    if (!PictureUsable(renderTarget, pp->wDecodedPictureIndex) || !ReferenceUsable(0, pp->wForwardRefPictureIndex) ||
        !ReferenceUsable(1, pp->wBackwardRefPictureIndex))
        return DUZ2_DECODE_INVALID;
    // Bounds the data by the ring entry, which StoreMPEG2Bitstream relies on when it works out how
    // many zeros to add.
    if (!entry.hAllocation || bits.dataSize > entry.size)
        return DUZ2_DECODE_INVALID;
    return 0;
}

// The flag is how a bad stream is reported: DecodeMPEG2VLD still returns 0 for it. It is ORed in
// so that other status bits survive.
void DUZ2DecodeDevice9_exc::FlagBadPicture(uint32_t index)
{
    if (renderTarget->videoInfo)
        renderTarget->videoInfo[index].status0 |= kBadInput;
}

// The picture's bytes: the host copy, or the ring entry mapped when the front end wrote
// them there. False when the entry cannot be mapped.
bool DUZ2DecodeDevice9_exc::MapMPEG2Bitstream(Mpeg2Bitstream *b)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    // From here on, available counts real stream bytes, while size is what the engine is told and
    // may grow by padding.
    b->size = b->available = bits.dataSize;
    b->data = bits.bufferData;
    if (b->data)
        return true;
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(&mpeg2Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], &cpu, VPM9_ALLOC_WAIT);
    b->data = static_cast<uint8_t *>(cpu);
    // Marks that the ring entry must be released once, by StoreMPEG2Bitstream or, on an earlier
    // exit, by ReleaseMPEG2Bitstream.
    b->mapped = b->data != nullptr;
    return b->mapped;
}

// Steps on the bitstream before the check: a last slice below the picture dropped, the
// bytes before the first slice start code skipped. False for a last slice outside the
// data.
bool DUZ2DecodeDevice9_exc::TrimMPEG2Bitstream(Mpeg2Picture &picture, Mpeg2Bitstream *b)
{
    DXVA_PictureParameters *pp = picture.params;
    if (picture.count && picture.slices[picture.count - 1].wVerticalPosition > pp->wPicHeightInMBminus1) {
        DXVA_SliceInfo &last = picture.slices[picture.count - 1];
        if (last.dwSliceDataLocation >= b->available)
            return false;
        // The data ends at the dropped slice; the ring gets zeros from there on.
        b->available = last.dwSliceDataLocation;
        // A dropped slice at 1000 leaves 1000 bytes available and a padded size of 1024.
        b->size = alignUp(last.dwSliceDataLocation, kPadding);
        memset(&last, 0, sizeof last);
        --picture.count;
        // Keeps the buffer record in step with the reduced count, so that reading it again gives
        // the same slices.
        buffers[DUZ2_BUFFER_SLICE_CONTROL].dataSize -= sizeof(DXVA_SliceInfo);
    }
    const uint8_t *p = b->data;
    const uint8_t *end = b->data + b->available;
    // Five bytes are a start code and at least one byte of payload. If no slice start code turns
    // up, the data stays as it is and the call still succeeds.
    while (end - p >= 5) {
        uint32_t state = 0xFFFFFFFF;
        p = ff_find_start_code(p, end, &state);
        // MPEG-2 slice start codes run from 01 to AF. Other codes, such as the sequence header's
        // B3, are passed over and the search goes on behind them.
        if (state < 0x101 || state > 0x1AF)
            continue;
        // The scanner stops four bytes behind the start of the code, so p at offset 44 means 40
        // bytes to skip.
        b->skip = static_cast<uint32_t>(p - 4 - b->data);
        // Locations move with the data. One that lay before the skipped part wraps to a huge
        // value, which sliceBad then refuses as outside the data.
        for (uint32_t i = 0; i < picture.count; ++i)
            picture.slices[i].dwSliceDataLocation -= b->skip;
        b->available -= b->skip;
        b->size = alignUp(b->size - b->skip, kPadding);
        break;
    }
    return true;
}

// The trimmed bytes at the start of the ring entry, zeros behind them up to the padded
// size; nothing is written into the caller's buffer.
uint32_t DUZ2DecodeDevice9_exc::StoreMPEG2Bitstream(const Mpeg2Bitstream &b)
{
    MM_ALLOCATION_EXC *entry = &mpeg2Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const uint64_t entryBytes = entry->size;
    // At least four zero bytes follow the data where the entry has room: 4992 bytes available with
    // a size of 4992 give an end of 5120. The cap cannot fall below the available bytes, as
    // CheckMPEG2Picture has compared the data with the entry size, so the fill lengths below do
    // not wrap.
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(std::max(b.size, alignUp(b.available + 4, kPadding)), entryBytes));
    if (b.mapped) {
        // Source and destination overlap within the same entry, hence memmove. The tail is cleared
        // after the move, which would otherwise still read from it.
        memmove(b.data, b.data + b.skip, b.available);
        memset(b.data + b.available, 0, end - b.available);
        memMan.ReleaseAllocationBuffer(entry);
        return 0;
    }
    // The host copy is staged so that data and padding reach the entry in one upload.
    void *memory = nullptr;
    if (osAllocMem(end, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint8_t *staged = static_cast<uint8_t *>(memory);
    memcpy(staged, b.data + b.skip, b.available);
    memset(staged + b.available, 0, end - b.available);
    const uint32_t status = Videomemcpy(entry, staged, end, 0);
    osFreeMem(memory);
    return status;
}

// For exits before StoreMPEG2Bitstream, which releases a mapped entry itself; calling this
// afterwards would release it twice.
void DUZ2DecodeDevice9_exc::ReleaseMPEG2Bitstream(const Mpeg2Bitstream &b)
{
    if (b.mapped)
        memMan.ReleaseAllocationBuffer(&mpeg2Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING]);
}

// A return of 0 means either that the picture was kicked off or that its stream was bad and
// flagged. Other values are failures of the call.
uint32_t DUZ2DecodeDevice9_exc::DecodeMPEG2VLD()
{
    Mpeg2Picture picture = LocateMPEG2Picture();
    const uint32_t checked = CheckMPEG2Picture(picture);
    if (checked != 0)
        return checked;
    DXVA_PictureParameters *pp = picture.params;
    const uint32_t p = pp->wDecodedPictureIndex;
    Mpeg2Bitstream b{};
    if (!MapMPEG2Bitstream(&b))
        return DUZ2_DECODE_INVALID;
    bool good = TrimMPEG2Bitstream(picture, &b);
    // A zero count in the first slice is taken to mean that none are filled in. They must be
    // completed before the check, which refuses zero counts.
    if (good && picture.count && picture.slices[0].wNumberMBsInSlice == 0)
        completeMacroblockCounts(picture.slices, picture.count, widthMbs(pp));
    good = good && !Mpeg2BadInputCheck(pp, picture.slices, b.size, picture.count, renderTarget->width,
                                       renderTarget->height);
    if (!good) {
        ReleaseMPEG2Bitstream(b);
        FlagBadPicture(p);
        return 0;
    }
    const uint32_t mbCount = widthMbs(pp) * heightMbs(pp);
    uint32_t status = PrepareMPEG2Decode(VPM9_DECODE_MPEG2_VLD, 0, mbCount);
    // One comparison covers the four allocations sized by the macroblock count, because they were
    // made from the same number. Smaller pictures run in the larger allocations.
    if (static_cast<int32_t>(status) >= 0 && mbCount > mpeg2Coefficients.size / kCoefficientBytesPerMb)
        status = DUZ2_DECODE_INVALID;  // the allocations keep the first picture's size
    if (static_cast<int32_t>(status) < 0) {
        ReleaseMPEG2Bitstream(b);
        return status;
    }
    // Must precede the parameter block, which asks the engine to write this count plus one.
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    status = StoreMPEG2Bitstream(b);
    if (status == 0)
        status = SubmitMPEG2Picture(picture, b.size);
    if (status != 0)
        return status;

    if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
        VcpPerformanceLog();
    RecordMpegStatistics(picture.count, b.size, pp->bPicStructure, widthMbs(pp), heightMbs(pp),
                         VPM9_STATISTICS_CODEC_MPEG2, VPM9_STATISTICS_ENGINE_VCP);
    return 0;
}

// The command blocks, the parameter block with its relocations, and the kick-off.
uint32_t DUZ2DecodeDevice9_exc::SubmitMPEG2Picture(const Mpeg2Picture &picture, uint32_t bitstreamSize)
{
    // The input check has made this at least 1 and CheckMPEG2Picture at most 2048, so the staging
    // size fits 32 bits and holds the parameter block too.
    const uint32_t n = picture.count;
    void *memory = nullptr;
    if (osAllocMem(n * kBlockBytes, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint32_t *blocks = static_cast<uint32_t *>(memory);
    memset(blocks, 0, n * kBlockBytes);
    for (uint32_t i = 0; i < n; ++i) {
        const DXVA_SliceInfo &s = picture.slices[i];
        // A slice's size is the distance to the next one, and the last runs to the end of the
        // padded data: locations 0 and 700 in 1536 bytes give 700 and 836.
        const uint32_t next = i + 1 < n ? picture.slices[i + 1].dwSliceDataLocation : bitstreamSize;
        GenerateMPEG2Command(blocks + i * kBlockDwords, picture.params, picture.matrices, &s,
                             next - s.dwSliceDataLocation, i, n - i);
    }
    uint32_t status = Videomemcpy(&mpeg2SliceCommands, reinterpret_cast<unsigned char *>(blocks), n * kBlockBytes, 0);
    if (status == 0) {
        memset(blocks, 0, kBlockBytes);
        WriteMPEG2ParameterBlock(blocks, picture, bitstreamSize);
        status = Videomemcpy(&mpeg2PictureBlock, reinterpret_cast<unsigned char *>(blocks), kBlockBytes, 0);
    }
    osFreeMem(memory);
    if (status != 0) {
        // Relocations may already be queued for the parameter block, and they must not go out with
        // a later picture.
        memMan.DropQueues();
        return status;
    }
    return KickOffMPEG2(picture.params->wDecodedPictureIndex, &mpeg2Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING],
                        bitstreamSize + 1, 2);
}

// Addresses go in twice, as the value known now and as a relocation with the allocation and
// offset, and the two must agree. The block must come in zeroed, since dwords without a field here
// are left alone.
void DUZ2DecodeDevice9_exc::WriteMPEG2ParameterBlock(uint32_t *w, const Mpeg2Picture &picture, uint32_t bitstreamSize)
{
    const DXVA_PictureParameters *pp = picture.params;
    const DXVA_SliceInfo &first = picture.slices[0];
    MM_ALLOCATION_EXC *entry = &mpeg2Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
    MM_ALLOCATION_EXC *forward = ReferenceAllocation(0, pp->wForwardRefPictureIndex);
    MM_ALLOCATION_EXC *backward = secondFieldOfP(pp) ? target : ReferenceAllocation(1, pp->wBackwardRefPictureIndex);
    // The bit offset is split: 38 bits move the address by 4 bytes, and the remaining 6 bits go
    // into the size dword.
    const uint32_t bitstreamOffset = first.dwSliceDataLocation + (first.bStartCodeBitOffset >> 3);
    // Distance to the next multiple of 64: a kernelWord of 0x1010 gives 0x30. It serves both the
    // address and the relocation offset, so they cannot drift apart.
    auto rounded = [](const MM_ALLOCATION_EXC &a) { return alignUp(a.kernelWord, 64) - a.kernelWord; };
    w[kParamSlices] = picture.count;
    w[kParamCommands] = mpeg2SliceCommands.kernelWord;
    w[kParamBitstream] = entry->kernelWord + bitstreamOffset;
    w[kParamBitstreamSize] = (bitstreamSize + 1) << 8 | (first.bStartCodeBitOffset & 7u);
    w[kParamFence] = w[kParamFenceAgain] = fenceRecord.kernelWord + kFenceOffset;
    // KickOffVcpPicture raises the count to this same value on success and records it on the
    // target: with a count of 41, both are 42.
    w[kParamFence + 1] = w[kParamFenceAgain + 1] = vcpFenceCount + 1;
    w[kParamMacroblocksA] = mpeg2MacroblocksA.kernelWord + rounded(mpeg2MacroblocksA);
    w[kParamMacroblocksA + 1] = mpeg2MacroblocksB.kernelWord + rounded(mpeg2MacroblocksB);
    w[kParamMacroblocksC] = mpeg2MacroblocksC.kernelWord + rounded(mpeg2MacroblocksC);
    w[kParamTarget] = target->kernelWord;
    w[kParamForward] = forward ? forward->kernelWord : 0;
    w[kParamBackward] = backward ? backward->kernelWord : 0;
    w[kParamSize] = static_cast<uint32_t>(pp->wPicWidthInMBminus1) << 16 | pp->wPicHeightInMBminus1;
    struct Half {
        MM_ALLOCATION_EXC *allocation;
        MM_DRIVERID_EXC id;
        uint32_t write;
        uint32_t offset;
    };
    // One relocation entry covers a dword and its neighbour. A half without an allocation stands
    // for a plain value, such as the slice count, or for an absent reference.
    auto pair = [&](uint32_t dword, Half a, Half b) {
        memMan.AddBufPatch(&mpeg2PictureBlock, dword * 4, a.allocation, a.id, a.write, a.offset, w[dword],
                           b.allocation, b.id, b.write, b.offset, w[dword + 1]);
    };
    const Half none{nullptr, kWorkId, 0, 0};
    const Half fence{&fenceRecord, kWorkId, 1, kFenceOffset};
    pair(kParamSlices, none, {&mpeg2SliceCommands, kWorkId, 0, 0});
    pair(kParamBitstream, {entry, kWorkId, 0, bitstreamOffset}, none);
    pair(kParamFence, fence, none);
    pair(kParamMacroblocksA, {&mpeg2MacroblocksA, kWorkId, 1, rounded(mpeg2MacroblocksA)},
         {&mpeg2MacroblocksB, kWorkId, 1, rounded(mpeg2MacroblocksB)});
    pair(kParamMacroblocksC, {&mpeg2MacroblocksC, kWorkId, 1, rounded(mpeg2MacroblocksC)},
         {target, kPictureId, 1, 0});
    pair(kParamForward, {forward, kPictureId, 0, 0}, {backward, kPictureId, 0, 0});
    pair(kParamFenceAgain, fence, none);
}

// The parameter block's kick-off over `bytes` of `data`; the VLD path's second entry runs
// from byte 64 of the block.
uint32_t DUZ2DecodeDevice9_exc::KickOffMPEG2(uint32_t index, MM_ALLOCATION_EXC *data, uint32_t bytes, uint32_t entries)
{
    void *memory = nullptr;
    if (osAllocMem(sizeof(_VCP_Kickoff_Param), OS_TAG_DKQ9, &memory) != OS_MEM_OK) {
        memMan.DropQueues();
        return DUZ2_DECODE_OUT_OF_MEMORY;
    }
    _VCP_Kickoff_Param *kickoff = static_cast<_VCP_Kickoff_Param *>(memory);
    memset(kickoff, 0, sizeof *kickoff);
    kickoff->microcodeAlloc = &mpeg2Microcode;
    kickoff->bitstreamAlloc = data;
    kickoff->sliceCommandAlloc = &mpeg2PictureBlock;
    kickoff->perfAlloc = &perfCounters;
    // Just the first entry gets a data size; the second keeps the zero from the memset.
    kickoff->sliceDataSize[0] = bytes;
    kickoff->sliceCommandOffset[1] = 64;
    kickoff->sliceCount = entries;
    kickoff->tailFlagA = kickoff->tailFlagB = kickoff->tailFlagC = 1;
    const uint32_t status = KickOffVcpPicture(kickoff, index);
    osFreeMem(memory);
    return status;
}

// On false nothing stays allocated and *submission is untouched. On true the caller owns two
// zeroed buffers, which CloseVcpSubmission frees.
bool DUZ2DecodeDevice9_exc::OpenVcpSubmission(uint32_t bytes, VcpSubmission *submission)
{
    void *record = nullptr;
    void *image = nullptr;
    if (osAllocMem(sizeof(_VCP_Kickoff_Param), OS_TAG_DKQ9, &record) != OS_MEM_OK)
        return false;
    if (osAllocMem(bytes, OS_TAG_DKQ9, &image) != OS_MEM_OK) {
        osFreeMem(record);
        return false;
    }
    memset(record, 0, sizeof(_VCP_Kickoff_Param));
    memset(image, 0, bytes);
    *submission = {static_cast<_VCP_Kickoff_Param *>(record), static_cast<uint32_t *>(image), bytes};
    return true;
}

// Frees both buffers on success and on failure, so a submission can be closed once. The queues are
// dropped here when the upload fails; KickOffVcpPicture does so itself when the kick-off is
// refused.
uint32_t DUZ2DecodeDevice9_exc::CloseVcpSubmission(const VcpSubmission &submission, MM_ALLOCATION_EXC *microcode,
                                                   MM_ALLOCATION_EXC *bitstream, MM_ALLOCATION_EXC *commands,
                                                   uint32_t index)
{
    _VCP_Kickoff_Param *kickoff = submission.kickoff;
    uint32_t status = Videomemcpy(commands, reinterpret_cast<unsigned char *>(submission.image), submission.bytes, 0);
    osFreeMem(submission.image);
    if (status == 0) {
        kickoff->microcodeAlloc = microcode;
        kickoff->bitstreamAlloc = bitstream;
        kickoff->sliceCommandAlloc = commands;
        kickoff->perfAlloc = &perfCounters;
        status = KickOffVcpPicture(kickoff, index);
    } else {
        memMan.DropQueues();
    }
    osFreeMem(kickoff);
    return status;
}

// The fence and sync words of a VCP picture into `index` of the render target, the
// kick-off, and on success the counters, the ring entry and the picture's status record.
// A refused kick-off leaves the counters as they were.
uint32_t DUZ2DecodeDevice9_exc::KickOffVcpPicture(_VCP_Kickoff_Param *kickoff, uint32_t index)
{
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, index);
    // The kick-off takes the fence count and the target's use count as they stand before this
    // picture; both are raised below once it is accepted.
    kickoff->vcpFenceValue = vcpFenceCount;
    kickoff->syncValue = target->useCount;
    kickoff->waitHandle = target->waitHandle;
    kickoff->gpuSyncId = target->gpuSyncId;
    const uint32_t status = vpmi9_KickOffVcp(server, &memMan, kickoff);
    if (status != 0) {
        memMan.DropQueues();
        return status;
    }
    target->useCount += 1;
    target->fenceWord = ++vcpFenceCount;
    // The ring moves on here, so a picture that fails earlier leaves its entry to the next one.
    // Code that needs this picture's entry must look it up before this line.
    bitstreamIndex = (bitstreamIndex + 1) % DUZ2_BITSTREAM_RING;
    if (renderTarget->videoInfo)
        renderTarget->videoInfo[index].vcpFence = vcpFenceCount;
    return 0;
}

void DUZ2DecodeDevice9_exc::RecordMpegStatistics(uint32_t slices, uint32_t bytes, uint32_t structure, uint32_t wMB,
                                                 uint32_t hMB, uint32_t codec, uint32_t engine)
{
    vpmi9_UpdateStatistics(statsSemId, statsSegment, [&](VPM9_STATISTICS &st) {
        st.sliceCount = slices;
        // The byte count adds up over pictures, while the other fields describe the latest one.
        st.bitstreamBytes += bytes;
        st.pictureFlags = (st.pictureFlags & ~7u) | (structure & 7u);
        // Width takes the low 13 bits and height the 12 above: 720 by 576 is stored as 720 + 576 *
        // 8192 = 4719312. Higher bits are kept.
        st.pictureSize = (st.pictureSize & ~0x1FFFFFFu) | ((wMB * 16) & 0x1FFF) | ((hMB * 16) & 0xFFF) << 13;
        st.decodeMode = VPM9_STATISTICS_MODE_VLD;
        st.codec = codec;
        st.engine = engine;
    });
}

// -----------------------------------------------------------------------------------
// The IDCT and motion-compensation types

uint32_t DUZ2DecodeDevice9_exc::DecodeMPEG2IDCTMC()
{
    // This path has no bitstream to map or trim: the macroblock allocation takes the bitstream's
    // place in the kick-off.
    const DXVA_PictureParameters *pp =
        reinterpret_cast<const DXVA_PictureParameters *>(PictureParameters(sizeof(DXVA_PictureParameters)));
    if (!pp || !renderTarget || !PictureUsable(renderTarget, pp->wDecodedPictureIndex) ||
        !ReferenceUsable(0, pp->wForwardRefPictureIndex) || !ReferenceUsable(1, pp->wBackwardRefPictureIndex))
        return DUZ2_DECODE_INVALID;
    const uint32_t status = PrepareMPEG2Decode(deviceType, 0, widthMbs(pp) * heightMbs(pp));
    if (static_cast<int32_t>(status) < 0)
        return status;
    uint32_t copied =
        Videomemcpy(&mpeg2Microcode, const_cast<unsigned char *>(ShaderCode_MPEG2IDCTMbLevel), DUZ2_MPEG2_IDCT_MB_LEVEL_BYTES, 0);
    // The second program goes directly behind the first, matching the summed size
    // PrepareMPEG2Decode gave the allocation.
    if (copied == 0)
        copied = Videomemcpy(&mpeg2Microcode, const_cast<unsigned char *>(ShaderCode_MPEG2IDCTMbLevel_dbg),
                             DUZ2_MPEG2_IDCT_MB_LEVEL_DBG_BYTES, DUZ2_MPEG2_IDCT_MB_LEVEL_BYTES);
    if (copied != 0)
        return copied;
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    uint32_t w[DUZ2_MPEG2_PARAMS_BYTES / 4] = {};
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
    MM_ALLOCATION_EXC *forward = ReferenceAllocation(0, pp->wForwardRefPictureIndex);
    MM_ALLOCATION_EXC *backward = ReferenceAllocation(1, pp->wBackwardRefPictureIndex);
    w[0] = mpeg2IdctMacroblocks.kernelWord;
    w[1] = mpeg2IdctShader.kernelWord;
    w[2] = target->kernelWord;
    w[3] = forward ? forward->kernelWord : 0;
    w[4] = backward ? backward->kernelWord : 0;
    w[5] = 0;
    w[6] = fenceRecord.kernelWord + kFenceOffset;
    w[7] = vcpFenceCount + 1;
    w[8] = static_cast<uint32_t>(pp->wPicWidthInMBminus1) << 16 | pp->wPicHeightInMBminus1;
    // The byte offsets 0, 8, 16 and 24 cover dwords 0 to 7 in pairs. Dword 8 holds the picture
    // size and needs no relocation.
    memMan.AddBufPatch(&mpeg2PictureBlock, 0, &mpeg2IdctMacroblocks, kWorkId, 0, 0, w[0], &mpeg2IdctShader, kWorkId,
                       0, 0, w[1]);
    memMan.AddBufPatch(&mpeg2PictureBlock, 8, target, kPictureId, 1, 0, w[2], forward, kPictureId, 0, 0, w[3]);
    memMan.AddBufPatch(&mpeg2PictureBlock, 16, backward, kPictureId, 0, 0, w[4], nullptr, kWorkId, 0, 0, w[5]);
    memMan.AddBufPatch(&mpeg2PictureBlock, 24, &fenceRecord, kWorkId, 1, kFenceOffset, w[6], nullptr, kWorkId, 0, 0,
                       w[7]);
    const uint32_t stored =
        Videomemcpy(&mpeg2PictureBlock, reinterpret_cast<unsigned char *>(w), DUZ2_MPEG2_PARAMS_BYTES, 0);
    if (stored != 0) {
        // The four relocations are queued already, so a failed upload has to discard them.
        memMan.DropQueues();
        return stored;
    }
    // The whole macroblock allocation is passed as the data, with a single entry that runs the
    // block from its start.
    return KickOffMPEG2(pp->wDecodedPictureIndex, &mpeg2IdctMacroblocks,
                        static_cast<uint32_t>(mpeg2IdctMacroblocks.size), 1);
}
