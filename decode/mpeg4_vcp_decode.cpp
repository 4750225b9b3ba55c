// MPEG-4 Part 2 pictures on the VCP engine. The front ends hand over one slice entry per
// video packet; the driver writes a header block with the work addresses, one 256-byte
// command block per slice with the VOP's and the slice's fields, the direct-mode ratios
// and the matrices, and a trailer with the picture's fence, and kicks the VCP engine with
// one entry per slice. The VLC tables the microcode reads are assembled once, on the
// device's first picture. Also here: the IDCT type's path on the 3D engine (no caller)
// and the syntax-trace printer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/vpm9_execute_decode.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_mem_icd.h"

// Takes a picture from an execute's buffers to an engine submission. The VCP path locates the
// parameters, matrices and slice entries, checks them, creates the work allocations that do not
// exist yet, uploads the bitstream, clears the coefficients and then builds the command blocks.
// That order matters: the block writers index and pack without repeating the range checks, and
// they read kernelWord from allocations that must already exist. The steps share the ring entry
// picked by bitstreamIndex and the fence count. The 3D path follows the same check, prepare,
// upload and run pattern and uses the same motion-vector allocation.
const uint8_t qp_thr[8] = {31, 12, 14, 16, 18, 20, 22, 0};

namespace {

constexpr uint32_t kBlockBytes = 256;
constexpr uint32_t kBlockDwords = kBlockBytes / 4;
constexpr uint32_t kSliceCommandBytes = 51200;
// Two blocks are held back for the header and the trailer: 51200 / 256 = 200 blocks, so at most
// 198 slices. CheckMPEG4Picture enforces this, which keeps (n + 2) blocks within the command
// allocation.
constexpr uint32_t kMaxSlices = kSliceCommandBytes / kBlockBytes - 2;
// Equals 120 x 68 macroblocks, a 1920x1088 frame. The limit is on the product, so other shapes
// with the same area pass too. The motion-vector and coefficient allocations are sized from it.
constexpr uint32_t kMaxMbs = 8160;
constexpr uint32_t kCoefficientBytesPerMb = 2048;
constexpr uint32_t kMicrocodeBytes = 0x10000;
constexpr uint32_t kVlcBytes = 1024;
constexpr uint32_t kMatrixBytes = DXVA_MPEG4_MATRIX_BYTES;
constexpr uint32_t kSwitchTableBytes = 32;
constexpr uint32_t kFenceOffset = 64;
constexpr uint16_t kNoPicture = 0xFFFF;
// 2 to the 24th, the weight of 1.0 in the 8.24 ratios.
constexpr float kRatioScale = 16777216.0f;
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kPictureId = VPM9_DRIVERID_PICTURE;
constexpr uint32_t kCommandWrite = 1;
// KQGDW_VideoSigMode: the performance log.
constexpr uint32_t kPerformanceLog = 1u << 6;

// Header block dwords.
enum : uint32_t {
    // The header addresses sit in pairs of adjacent dwords, and the constants here name the first
    // of each pair. The VLC tables, scratch A, scratch B and the forward reference take the odd
    // dwords after them.
    kHeaderBitstream = 0,
    kHeaderMotionVectors = 2,
    kHeaderCoefficients = 4,
    kHeaderTarget = 16,
    kHeaderBackward = 18,
};

// Slice block dwords.
enum : uint32_t {
    kSliceLocation = 0,
    kSliceVlc = 1,
    kSliceMvOffset = 2,
    kSliceIndexHigh = 3,
    kSliceCoefficients = 4,
    kSliceScratch = 5,
    kSliceBytes = 6,
    kSliceConstant = 7,
    kSlicePicture = 8,
    kSlicePosition = 9,
    kSliceLastMb = 10,
    kSliceIndex = 11,
    kSliceRatios = 12,
    kSliceVop = 19,
    kSliceQuant = 20,
    kSliceSize = 21,
    kSliceFence = 22,
    // Takes two dwords, the address and then the value; only the last slice block and the trailer
    // fill them.
    kSliceSwitchTable = 24,
    kSliceMatrices = 32,
};

// The VLC tables at their offsets in the 1 KB allocation.
struct VlcTable {
    const unsigned char *table;
    uint32_t bytes;
    uint32_t offset;
};
// This set and the ordinary one are alternatives for the same space below offset 768. This one
// ends at 356 + 356 = 712 and the ordinary one at 552 + 158 = 710, so neither reaches the common
// tables.
const VlcTable kReversibleTables[] = {
    {Constant_MPEG4_NCM_B23intra, sizeof Constant_MPEG4_NCM_B23intra, 0},
    {Constant_MPEG4_NCM_B23inter, sizeof Constant_MPEG4_NCM_B23inter, 356},
};
const VlcTable kOrdinaryTables[] = {
    {Constant_MPEG4_NCM_B16, sizeof Constant_MPEG4_NCM_B16, 0},
    {Constant_MPEG4_NCM_B17, sizeof Constant_MPEG4_NCM_B17, 276},
    {Constant_MPEG4_NCM_B1922, sizeof Constant_MPEG4_NCM_B1922, 552},
};
// Placed after whichever set was chosen; the last table ends at 868 + 19 = 887, inside the 1024
// bytes.
const VlcTable kCommonTables[] = {
    {Constant_MPEG4_NCM_B8, sizeof Constant_MPEG4_NCM_B8, 768},
    {Constant_MPEG4_NCM_B7, sizeof Constant_MPEG4_NCM_B7, 792},
    {Constant_MPEG4_NCM_B12, sizeof Constant_MPEG4_NCM_B12, 868},
};

uint32_t widthMbs(const _DXVA_PicParams_MPEG4_CnM *pp)
{
    return (pp->wPicWidth + 15u) >> 4;
}

uint32_t heightMbs(const _DXVA_PicParams_MPEG4_CnM *pp)
{
    return (pp->wPicHeight + 15u) >> 4;
}

uint32_t pictureMbs(const _DXVA_PicParams_MPEG4_CnM *pp)
{
    // The product covers the whole frame. Structure 3 is a frame picture and keeps it, while other
    // values count as one field and get half: 120 x 68 gives 8160 for a frame and 4080 for a
    // field.
    const uint32_t mbs = widthMbs(pp) * heightMbs(pp);
    return pp->bPicStructure == 3 ? mbs : mbs / 2;
}

// num / den in 8.24 fixed point; 0 for a zero denominator.
uint32_t ratio(int32_t num, int32_t den)
{
    if (den == 0)
        return 0;
    // The fraction is truncated toward zero, and the cast keeps the low 32 bits, so a negative
    // ratio is stored in two's complement. For example, 1 / 2 gives 0x800000 and 1 / 3 gives
    // 0x555555.
    return static_cast<uint32_t>(KQgftol(static_cast<float>(num) / static_cast<float>(den) * kRatioScale));
}

uint32_t vopField(const _DXVA_SliceInfo_MPEG4 &s, uint32_t shift, uint32_t mask)
{
    // The shift binds tighter than the mask, so the field is moved down to bit 0 first and mask is
    // given unshifted, such as 7 for a three-bit field.
    return s.wVopFields >> shift & mask;
}

// The class code of the VOP type in word 19: I, P, B, and S as P.
uint32_t vopClass(uint32_t type)
{
    static const uint32_t codes[4] = {0x10, 0x20, 0x30, 0x20};
    return codes[type & 3];
}

uint64_t sliceBytes(const _DXVA_SliceInfo_MPEG4 &s)
{
    return s.qwSliceBits >> 3;
}

}  // namespace

// -----------------------------------------------------------------------------------
// The free functions

uint32_t Patch_MPEG4_PicParams_VDPAU(_DXVA_PicParams_MPEG4_CnM *pp)
{
    // Replaces the pixel sizes in place with macroblock counts minus one: 1920x1088 becomes 119
    // and 67. The structure no longer holds pixels afterwards, so a second call, or widthMbs and
    // heightMbs on the result, would give wrong sizes. A size of 0 wraps to 65535.
    pp->wPicHeight = static_cast<uint16_t>(((pp->wPicHeight + 15) >> 4) - 1);
    pp->wPicWidth = static_cast<uint16_t>(((pp->wPicWidth + 15) >> 4) - 1);
    return pp->wPicWidth;
}

// Converts by taking the IEEE single apart, dropping the fraction toward zero: 2.5 gives 2 and
// -2.5 gives -2. Values that cannot be represented give 0 instead of the undefined result a plain
// cast would have.
int64_t KQgftol(float value)
{
    uint32_t bits = 0;
    memcpy(&bits, &value, sizeof bits);
    // The sign bit is masked off so that -0.0 counts as zero as well.
    if ((bits & 0x7FFFFFFF) == 0)
        return 0;
    const int32_t e = static_cast<int32_t>(bits >> 23 & 0xFF) - 127;
    // Below 1, infinities and NaNs, and magnitudes no 64-bit integer holds.
    if (e < 0 || e >= 63)
        return 0;
    // Restores the implicit leading one of a normal number. Denormals do not get here, because
    // their exponent is far below 0.
    const uint64_t mantissa = (bits & 0x7FFFFF) | 0x800000;
    // The 24-bit mantissa has its binary point after bit 23, so exponents up to 22 shift right and
    // larger ones shift left. For 2.5, e is 1 and 0xA00000 >> 22 is 2. With e at most 62 the
    // result stays below 2 to the 63rd, so the negation cannot overflow.
    const int64_t magnitude = static_cast<int64_t>(e <= 22 ? mantissa >> (23 - e) : mantissa << (e - 23));
    return bits >> 31 ? -magnitude : magnitude;
}

namespace {

// The position in the array is the token id, so an inserted or reordered name relabels the ones
// after it. These are ids 0 to 18; the block names start at 32.
const char *const kSyntaxNames[] = {
    "SE_not_coded", "SE_mcbpc", "SE_mcsel", "SE_ac_pred_flag", "SE_cbpy", "SE_dquant", "SE_modb",
    "SE_mb_type", "SE_cbpb", "SE_dbquant", "SE_dct_type", "SE_field_predication",
    "SE_forward_top_field_reference", "SE_forward_bottom_field_reference", "SE_backward_top_field_reference",
    "SE_backward_bottom_field_reference", "SE_mv_data", "SE_mv_residual", "SE_motion_marker"};
const char *const kBlockSyntaxNames[] = {
    "SE_intra_dc_coefficient", "SE_dct_dc_size_luminance", "SE_dct_dc_differential",
    "SE_dct_dc_size_chrominance", "SE_dc_marker", "SE_marker_bit", "SE_last_run_level", "SE_escape_type",
    "SE_sign", "SE_last", "SE_run", "SE_level8", "SE_level12", "SE_escape_marker", "SE_escape_marker_rvlc"};
constexpr uint32_t kBlockSyntaxFirst = 32;
constexpr uint32_t kMbIndexId = 48;
constexpr uint32_t kBlockIndexId = 49;
// The two limits are ids 48 and 50 shifted into the top six bits. Words below the first carry a
// bit string, those between them are the two index markers, and those from the second up print
// nothing.
constexpr uint32_t kTraceValueLimit = 0xC0000000;
constexpr uint32_t kTraceLineLimit = 0xC8000000;

const char *syntaxName(uint32_t id)
{
    if (id < std::size(kSyntaxNames))
        return kSyntaxNames[id];
    // Testing the lower bound first keeps the unsigned subtraction from wrapping. Ids in the gaps,
    // 19 to 31 and 47, fall through to null and are printed as unknown.
    if (id >= kBlockSyntaxFirst && id - kBlockSyntaxFirst < std::size(kBlockSyntaxNames))
        return kBlockSyntaxNames[id - kBlockSyntaxFirst];
    return nullptr;
}

}  // namespace

// Decodes one trace word into a text line and appends it at *pPosition. The id is in the top six
// bits, the bit count in the next six and the value in the low twenty. For example, 0x10300005 has
// id 4, count 3 and value 5, and prints "SE_cbpy: 101". Without a file, or for a word past the
// line limit, the position stays as it was.
void dump_syntax(uint32_t word, OS_FILE *file, uint32_t *pPosition)
{
    char bits[64] = {};
    if (word < kTraceValueLimit) {
        // The count field can say up to 63, but the value has only 20 bits; the cap also leaves
        // the zeroed buffer its terminator.
        const uint32_t count = std::min<uint32_t>(word >> 20 & 0x3F, 20);
        for (uint32_t i = 0; i < count; ++i)
            bits[i] = (word >> (count - 1 - i) & 1) ? '1' : '0';
    }
    if (!file || word >= kTraceLineLimit)
        return;
    const uint32_t id = word >> 26;
    char line[128];
    if (id == kMbIndexId)
        snprintf(line, sizeof line, "--------mb_index: 0x%.6X\r\n", word & 0xFFFFF);
    else if (id == kBlockIndexId)
        snprintf(line, sizeof line, "----block_index: 0x%.6X\r\n", word & 0xFFFFF);
    else if (const char *name = syntaxName(id))
        snprintf(line, sizeof line, "%s: %s\r\n", name, bits);
    else
        snprintf(line, sizeof line, "unknown token!\r\n");
    const uint32_t length = static_cast<uint32_t>(strlen(line));
    osWriteFile(file, *pPosition, length, line);
    *pPosition += length;
}

// -----------------------------------------------------------------------------------
// The allocations

uint32_t DUZ2DecodeDevice9_exc::PrepareMPEG4VLDDecode()
{
    struct Allocation {
        MM_ALLOCATION_EXC *allocation;
        uint32_t size;
        _POOL_TYPE pool;
    } const table[] = {
        {&fenceRecord, 1024, MM_POOL_LOCAL},
        {&mpeg4Microcode, kMicrocodeBytes, MM_POOL_NONLOCAL},
        {&mpeg4MotionVectors, kMaxMbs * 64, MM_POOL_LOCAL},
        {&mpeg4Coefficients, kMaxMbs * kCoefficientBytesPerMb, MM_POOL_LOCAL},
        {&mpeg4ScratchA, 0x1000000, MM_POOL_LOCAL},
        {&mpeg4SliceCommands, kSliceCommandBytes, MM_POOL_NONLOCAL},
        {&mpeg4VlcTables, kVlcBytes, MM_POOL_LOCAL},
        {&perfCounters, 1024, MM_POOL_LOCAL},
        {&mpeg4ScratchB, 0x8000, MM_POOL_LOCAL},
    };
    uint32_t status = 0;
    for (const Allocation &a : table) {
        // Also skips the initialisation below, so fence values and tables already in memory are
        // not overwritten by a later picture.
        if (a.allocation->hAllocation)
            continue;
        status = memMan.CreateAllocation(a.allocation, a.size, a.pool);
        if (static_cast<int32_t>(status) < 0)
            return status;
        // The tables are loaded right after their allocation is created, because
        // LoadMPEG4VlcTables uploads into it.
        if (a.allocation == &mpeg4VlcTables) {
            const uint32_t loaded = LoadMPEG4VlcTables();
            if (loaded != 0)
                return loaded;
        } else if (a.allocation == &fenceRecord || a.allocation == &mpeg4Microcode) {
            void *cpu = nullptr;
            // The wait flag is passed because the CPU writes through the returned pointer; the
            // release below pairs with this call even when no pointer came back.
            memMan.GetAllocationBuffer(a.allocation, &cpu, VPM9_ALLOC_WAIT);
            if (cpu && a.allocation == &fenceRecord)
                memset(cpu, 0, a.size);
            else if (cpu)
                memcpy(cpu, ShaderCode_MPEG4VLD, sizeof ShaderCode_MPEG4VLD);
            memMan.ReleaseAllocationBuffer(a.allocation);
        }
    }
    return status;
}

// The reversible or the ordinary tables, by the current picture's reversible_vlc, and the
// common ones.
uint32_t DUZ2DecodeDevice9_exc::LoadMPEG4VlcTables()
{
    const auto *pp = reinterpret_cast<const _DXVA_PicParams_MPEG4_CnM *>(
        PictureParameters(sizeof(_DXVA_PicParams_MPEG4_CnM)));
    const bool reversible = pp && (pp->bVolFlags & DXVA_MPEG4_REVERSIBLE_VLC);
    void *memory = nullptr;
    if (osAllocMem(kVlcBytes, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint8_t *tables = static_cast<uint8_t *>(memory);
    memset(tables, 0, kVlcBytes);
    auto place = [tables](const VlcTable *first, size_t count) {
        for (const VlcTable *t = first; t < first + count; ++t)
            memcpy(tables + t->offset, t->table, t->bytes);
    };
    if (reversible)
        place(kReversibleTables, std::size(kReversibleTables));
    else
        place(kOrdinaryTables, std::size(kOrdinaryTables));
    place(kCommonTables, std::size(kCommonTables));
    const uint32_t status = Videomemcpy(&mpeg4VlcTables, tables, kVlcBytes, 0);
    osFreeMem(memory);
    return status;
}

// -----------------------------------------------------------------------------------
// The picture

DUZ2DecodeDevice9_exc::Mpeg4Picture DUZ2DecodeDevice9_exc::LocateMPEG4Picture() const
{
    Mpeg4Picture picture{};
    const DecodeBufferRecord &iq = buffers[DUZ2_BUFFER_QUANTISATION];
    picture.params = reinterpret_cast<const _DXVA_PicParams_MPEG4_CnM *>(
        PictureParameters(sizeof(_DXVA_PicParams_MPEG4_CnM)));
    // Only an inverse-quantisation buffer of this execute is the picture's.
    if (iq.bufferData && iq.dataSize >= kMatrixBytes && (executeBuffers & 1u << DUZ2_BUFFER_QUANTISATION))
        picture.matrices = iq.bufferData + iq.dataOffset;
    if (const DecodeBufferRecord *sc = ExecuteBuffer(DUZ2_BUFFER_SLICE_CONTROL)) {
        picture.slices = reinterpret_cast<const _DXVA_SliceInfo_MPEG4 *>(sc->bufferData + sc->dataOffset);
        // Whole entries only; a partial entry at the end of the buffer is not counted.
        picture.count = sc->dataSize / sizeof(_DXVA_SliceInfo_MPEG4);
    }
    return picture;
}

// Runs before anything is allocated or uploaded, so a refused picture leaves no work behind. The
// code after it relies on these bounds: slice count for the command allocation, macroblock count
// for the work allocations, and nonzero sizes for the size-minus-one fields.
uint32_t DUZ2DecodeDevice9_exc::CheckMPEG4Picture(const Mpeg4Picture &picture) const
{
    const _DXVA_PicParams_MPEG4_CnM *pp = picture.params;
    if (!pp || !picture.slices || picture.count == 0 || picture.count > kMaxSlices || !renderTarget)
        return DUZ2_DECODE_INVALID;
    if (pp->wPicWidth == 0 || pp->wPicHeight == 0 || widthMbs(pp) * heightMbs(pp) > kMaxMbs)
        return DUZ2_DECODE_INVALID;
    if (!PictureUsable(renderTarget, pp->wDecodedPictureIndex) || !ReferenceUsable(0, pp->wForwardRefPictureIndex) ||
        !ReferenceUsable(1, pp->wBackwardRefPictureIndex))
        return DUZ2_DECODE_INVALID;
    const MM_ALLOCATION_EXC &entry = vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (!entry.hAllocation || bits.dataSize > entry.size)
        return DUZ2_DECODE_INVALID;
    const uint32_t wMB = widthMbs(pp), mbs = pictureMbs(pp);
    for (uint32_t i = 0; i < picture.count; ++i) {
        const _DXVA_SliceInfo_MPEG4 &s = picture.slices[i];
        const uint64_t first = uint64_t{s.wVerticalPosition} * wMB + s.wHorizontalPosition;
        // The column needs its own test: with 120 macroblocks per row, column 120 of row 0 gives
        // index 120, which is in range but really names the start of row 1.
        if (s.wHorizontalPosition >= wMB || first >= mbs)
            return DUZ2_DECODE_INVALID;
        // An entry's length counts from the entry's own start, which lies in the bitstream
        // at or before its first macroblock: that macroblock lies in the bitstream, the
        // entry is no longer than the bitstream, and the engine's read from the first
        // macroblock for the entry's length stays in the ring entry.
        const uint64_t location = s.qwSliceDataLocation & 0xFFFFFFFF;
        // The location is reduced to its low 32 bits, the same part WriteMPEG4Slice stores. Both
        // terms are 64-bit and the first two tests bound them by the data size, so the sum in the
        // third cannot wrap.
        if (location >= bits.dataSize || sliceBytes(s) > bits.dataSize || location + sliceBytes(s) > entry.size)
            return DUZ2_DECODE_INVALID;
    }
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeMPEG4VLD()
{
    const Mpeg4Picture picture = LocateMPEG4Picture();
    uint32_t status = CheckMPEG4Picture(picture);
    if (status != 0)
        return status;
    const _DXVA_PicParams_MPEG4_CnM *pp = picture.params;
    status = PrepareMPEG4VLDDecode();
    if (static_cast<int32_t>(status) < 0)
        return status;
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    // The check, this upload, the header and the kick-off all pick the ring entry with the same
    // expression, so bitstreamIndex must not change between them. Without buffer data the entry is
    // used with the contents it has.
    status = bits.bufferData ? Videomemcpy(&vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], bits.bufferData,
                                           bits.dataSize, 0)
                             : 0;
    if (status == 0)
        status = VideoZeroMemory(&mpeg4Coefficients, pictureMbs(pp) * kCoefficientBytesPerMb);
    if (status != 0)
        return status;
    // Refreshes the count just before submission, since the blocks use vcpFenceCount + 1 as the
    // value that marks this picture.
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    status = SubmitMPEG4Picture(picture);
    if (status != 0)
        return status;

    if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
        VcpPerformanceLog();
    RecordMpegStatistics(picture.count, bits.dataSize, pp->bPicStructure, widthMbs(pp), heightMbs(pp),
                         VPM9_STATISTICS_CODEC_MPEG4, VPM9_STATISTICS_ENGINE_VCP);
    return 0;
}

// The header block: the work addresses and the pictures, each pair queued for relocation.
void DUZ2DecodeDevice9_exc::WriteMPEG4Header(uint32_t *w, const _DXVA_PicParams_MPEG4_CnM *pp)
{
    MM_ALLOCATION_EXC *entry = &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
    MM_ALLOCATION_EXC *forward = ReferenceAllocation(0, pp->wForwardRefPictureIndex);
    MM_ALLOCATION_EXC *backward = ReferenceAllocation(1, pp->wBackwardRefPictureIndex);
    // The order fixes dwords 0 to 5 and must match the three pairs queued for them below.
    MM_ALLOCATION_EXC *const work[6] = {entry, &mpeg4VlcTables, &mpeg4MotionVectors,
                                        &mpeg4ScratchA, &mpeg4Coefficients, &mpeg4ScratchB};
    for (uint32_t i = 0; i < 6; ++i)
        w[kHeaderBitstream + i] = work[i]->kernelWord;
    w[kHeaderTarget] = target->kernelWord;
    w[kHeaderTarget + 1] = forward ? forward->kernelWord : 0;
    w[kHeaderBackward] = backward ? backward->kernelWord : 0;
    auto pair = [&](uint32_t dword, MM_ALLOCATION_EXC *a, MM_DRIVERID_EXC idA, uint32_t writeA, MM_ALLOCATION_EXC *b,
                    MM_DRIVERID_EXC idB, uint32_t writeB) {
        memMan.AddBufPatch(&mpeg4SliceCommands, dword * 4, a, idA, writeA, 0, w[dword], b, idB, writeB, 0,
                           w[dword + 1]);
    };
    pair(kHeaderBitstream, entry, kWorkId, 0, &mpeg4VlcTables, kWorkId, 0);
    pair(kHeaderMotionVectors, &mpeg4MotionVectors, kWorkId, 1, &mpeg4ScratchA, kWorkId, 1);
    pair(kHeaderCoefficients, &mpeg4Coefficients, kWorkId, 1, &mpeg4ScratchB, kPictureId, 1);
    pair(kHeaderTarget, target, kPictureId, 1, forward, kPictureId, 0);
    pair(kHeaderBackward, backward, kPictureId, 0, nullptr, kPictureId, 0);
}

void DUZ2DecodeDevice9_exc::WriteMPEG4Slice(uint32_t *w, const Mpeg4Picture &picture, uint32_t i)
{
    const _DXVA_PicParams_MPEG4_CnM *pp = picture.params;
    const _DXVA_SliceInfo_MPEG4 &s = picture.slices[i];
    const uint32_t wMB = widthMbs(pp), hMB = heightMbs(pp);
    const uint32_t x = s.wHorizontalPosition, y = s.wVerticalPosition;
    // The macroblock index in raster order drives the offsets below. With 120 per row, x = 5 and y
    // = 2 give 245, so the motion vectors start at 245 x 64 = 15680 and the coefficients at 245 x
    // 2048 = 501760. These strides must match the sizes used in PrepareMPEG4VLDDecode.
    const uint32_t a = y * wMB + x;
    const uint32_t type = vopField(s, DXVA_MPEG4_VOP_TYPE_SHIFT, 3);
    const uint32_t flags = pp->bVolFlags;
    w[kSliceLocation] = static_cast<uint32_t>(s.qwSliceDataLocation);
    w[kSliceVlc] = mpeg4VlcTables.kernelWord;
    w[kSliceMvOffset] = a << 6;
    w[kSliceIndexHigh] = i << 20;
    w[kSliceCoefficients] = a << 11;
    w[kSliceScratch] = mpeg4ScratchB.kernelWord;
    // The byte count goes above an eight-bit start offset: 512 bytes with offset 3 give 0x20003.
    w[kSliceBytes] = static_cast<uint32_t>(sliceBytes(s)) << 8 | s.bStartBitOffset;
    w[kSliceConstant] = 1024;
    // A 1920x1088 frame with all flags clear gives 0x40074478. Bit 30 is the same for both fields
    // of a frame: structure 1 followed by 2 as second field gives 1 both times, and 2 followed by
    // 1 gives 0.
    w[kSlicePicture] = (wMB & 0xFF) | (hMB & 0xFF) << 8 | (pp->bPicStructure & 3u) << 16 | 1u << 18 | flags << 20 |
                       static_cast<uint32_t>(pp->bSecondField) << 28 | static_cast<uint32_t>(pp->bRoundingType) << 29 |
                       ((pp->bPicStructure ^ pp->bSecondField) & 1u) << 30;
    // The fields fill the word exactly: 7 + 7 + 5 + 5 + 3 + 3 + 2 = 32 bits, so widening one would
    // run into the next. The three-bit threshold code is translated through qp_thr; code 0 gives
    // 31, the most five bits hold, code 3 gives 16 and code 7 gives 0.
    w[kSlicePosition] = (x & 0x7F) | (y & 0x7F) << 7 | (s.wQuantizerScale & 0x1Fu) << 14 |
                        (qp_thr[vopField(s, DXVA_MPEG4_VOP_DC_THR_SHIFT, 7)] & 0x1Fu) << 19 |
                        vopField(s, DXVA_MPEG4_VOP_FCODE_FORWARD_SHIFT, 7) << 24 |
                        vopField(s, DXVA_MPEG4_VOP_FCODE_BACKWARD_SHIFT, 7) << 27 | type << 30;
    // The last macroblock is inclusive: a slice of 120 starting at 245 ends at 364.
    w[kSliceLastMb] = a + s.wNumberMBsInSlice - 1;
    w[kSliceIndex] = i;
    w[kSliceRatios] = ratio(pp->iTRB, pp->iTRD);
    // The three field ratios shift both distances by -1, 0 and +1. With distances 1 and 2 they are
    // 0 / 1, 1 / 2 and 2 / 3, stored as 0, 0x800000 and 0xAAAAAB. A field distance of 1 makes this
    // first denominator zero, which ratio turns into 0.
    w[kSliceRatios + 1] = ratio(pp->iTRBField - 1, pp->iTRDField - 1);
    w[kSliceRatios + 2] = ratio(pp->iTRBField, pp->iTRDField);
    w[kSliceRatios + 3] = ratio(pp->iTRBField + 1, pp->iTRDField + 1);
    // For a P frame with rounding type 1 the word is 0x310000E0: class 0x20, rounding in bit 7 and
    // structure 3 in bits 28 and 29.
    w[kSliceVop] = 0x1000040u | static_cast<uint32_t>(pp->bRoundingType) << 7 | (pp->bPicStructure & 3u) << 28 |
                   vopClass(type);
    // Flag bit 2 stays at bit 2 and flag bit 6 moves to bit 3, so flags 0x44 give 0x200F.
    w[kSliceQuant] = 0x2003u | (flags >> 2 & 1) << 2 | (flags >> 6 & 1) << 3;
    // Pixel sizes minus one, 0x43F77F for 1920x1088. The zero-size test in CheckMPEG4Picture keeps
    // the subtractions from wrapping.
    w[kSliceSize] = static_cast<uint32_t>(pp->wPicHeight - 1) << 12 | static_cast<uint32_t>(pp->wPicWidth - 1);
    // The 32 bytes fill dwords 24 to 31, directly before the matrices at dword 32.
    memcpy(w + kSliceSwitchTable, ShaderCode_MPEG4VLD_SwitchTable, kSwitchTableBytes);
    if (picture.matrices)
        memcpy(w + kSliceMatrices, picture.matrices, kMatrixBytes);
}

// The blocks, their copy into the command buffer and the kick-off.
uint32_t DUZ2DecodeDevice9_exc::SubmitMPEG4Picture(const Mpeg4Picture &picture)
{
    const uint32_t n = picture.count;
    VcpSubmission submission;
    if (!OpenVcpSubmission((n + 2) * kBlockBytes, &submission))
        return DUZ2_DECODE_OUT_OF_MEMORY;
    _VCP_Kickoff_Param *kickoff = submission.kickoff;
    uint32_t *blocks = submission.image;
    WriteMPEG4Header(blocks, picture.params);
    const uint32_t fenceAddress = fenceRecord.kernelWord + kFenceOffset;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t *w = blocks + (i + 1) * kBlockDwords;
        WriteMPEG4Slice(w, picture, i);
        // Only the last slice carries the fence, so the value belongs to the whole picture and not
        // to an earlier slice. It is written after WriteMPEG4Slice, which leaves these two dwords
        // alone.
        if (i == n - 1) {
            w[kSliceFence] = fenceAddress;
            w[kSliceFence + 1] = vcpFenceCount + 1;
            memMan.AddBufPatch(&mpeg4SliceCommands, (i + 1) * kBlockBytes + kSliceFence * 4, &fenceRecord, kWorkId, 1,
                               kFenceOffset, w[kSliceFence], nullptr, kWorkId, 0, 0, w[kSliceFence + 1]);
        }
        kickoff->sliceDataOffset[i] = w[kSliceLocation];
        kickoff->sliceDataSize[i] = static_cast<uint32_t>(sliceBytes(picture.slices[i]));
        kickoff->sliceCommandOffset[i] = (i + 1) * kBlockBytes;
    }
    // The trailer carries the fence pair in words 22 and 23; its relocation is queued at
    // byte 64 of the block, where the microcode's copy is taken from.
    uint32_t *trailer = blocks + (n + 1) * kBlockDwords;
    trailer[kSliceFence] = fenceAddress;
    trailer[kSliceFence + 1] = vcpFenceCount + 1;
    memMan.AddBufPatch(&mpeg4SliceCommands, (n + 1) * kBlockBytes + kFenceOffset, &fenceRecord, kWorkId, 1,
                       kFenceOffset, fenceAddress, nullptr, kWorkId, 0, 0, vcpFenceCount + 1);
    kickoff->sliceCommandOffset[n] = (n + 1) * kBlockBytes;
    // The trailer counts as a command entry, the header does not; with three slices the count is
    // 4.
    kickoff->sliceCount = n + 1;
    kickoff->sliceFlag = kickoff->tailFlagA = kickoff->tailFlagB = kickoff->tailFlagC = 1;
    kickoff->sliceCommandWrite = kCommandWrite;
    return CloseVcpSubmission(submission, &mpeg4Microcode, &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING],
                              &mpeg4SliceCommands, picture.params->wDecodedPictureIndex);
}

// -----------------------------------------------------------------------------------
// The IDCT type on the 3D engine

uint32_t DUZ2DecodeDevice9_exc::PrepareMPEG4Decode()
{
    struct Allocation {
        MM_ALLOCATION_EXC *allocation;
        uint32_t size;
        _POOL_TYPE pool;
    };
    // Four entries are listed here, the loop adds one for each block from the third on, and the
    // motion vectors come last. That fills one entry less than the array holds, so the creation
    // loop must stop at count: the spare entry has a null allocation pointer.
    Allocation table[4 + DUZ2_MPEG4_IDCT_BLOCKS] = {
        {&perfCounters, 1024, MM_POOL_LOCAL},
        {&mpeg4Shader, 0x10000, MM_POOL_NONLOCAL},
        {&mpeg4IdctBlocks[0], 2048, MM_POOL_LOCAL},
        {&mpeg4IdctBlocks[1], 256, MM_POOL_LOCAL},
    };
    size_t count = 4;
    for (size_t k = 2; k < DUZ2_MPEG4_IDCT_BLOCKS; ++k)
        table[count++] = {&mpeg4IdctBlocks[k], 0x10000, MM_POOL_LOCAL};
    // Same allocation and size as on the VCP path, so whichever path runs first creates it for
    // both.
    table[count++] = {&mpeg4MotionVectors, kMaxMbs * 64, MM_POOL_LOCAL};
    uint32_t status = 0;
    for (size_t k = 0; k < count; ++k) {
        const Allocation &a = table[k];
        if (a.allocation->hAllocation)
            continue;
        status = memMan.CreateAllocation(a.allocation, a.size, a.pool);
        if (static_cast<int32_t>(status) < 0)
            return status;
        if (a.allocation != &mpeg4Shader)
            continue;
        void *cpu = nullptr;
        memMan.GetAllocationBuffer(a.allocation, &cpu, VPM9_ALLOC_WAIT);
        if (cpu)
            memcpy(cpu, ShaderCode_MPEG4, sizeof ShaderCode_MPEG4);
        memMan.ReleaseAllocationBuffer(a.allocation);
    }
    return status;
}

// Runs the picture as one shader pass. The macroblock data goes into the motion-vector allocation,
// a copy of the constant block is completed with this picture's values and uploaded, and both are
// bound with the target. The uploads have to finish successfully before the pass is started.
uint32_t DUZ2DecodeDevice9_exc::DecodeMPEG4IDCTMC()
{
    // Where the picture's values go in the constant block.
    enum : uint32_t { kResidual = 0, kRounding = 1, kScales = 2, kMode = 6 };
    const auto *pp = reinterpret_cast<const _DXVA_PicParams_MPEG4_CnM *>(
        PictureParameters(sizeof(_DXVA_PicParams_MPEG4_CnM)));
    const DecodeBufferRecord &macroblocks = buffers[DUZ2_BUFFER_MACROBLOCKS];
    if (!pp || !renderTarget || pp->wPicWidth == 0 || pp->wPicHeight == 0 ||
        !PictureUsable(renderTarget, pp->wDecodedPictureIndex) || !macroblocks.bufferData)
        return DUZ2_DECODE_INVALID;
    uint32_t status = PrepareMPEG4Decode();
    if (static_cast<int32_t>(status) < 0)
        return status;
    status = Videomemcpy(&mpeg4MotionVectors, macroblocks.bufferData + macroblocks.dataOffset,
                         std::min<uint32_t>(macroblocks.dataSize, kMaxMbs * 64), 0);
    if (status != 0)
        return status;
    uint32_t constants[DUZ2_MPEG4_CONSTANT_BYTES / 4];
    memcpy(constants, Constant_MPEG4, sizeof constants);
    const float wMB = static_cast<float>(widthMbs(pp)), hMB = static_cast<float>(heightMbs(pp));
    // Reciprocals of sizes derived from the macroblock counts, the second pair four times the
    // first. For 120 x 68 they are 1/3840, 1/1088, 1/960 and 1/272. The nonzero size test above
    // keeps the divisors from being zero.
    const float scales[4] = {1.0f / (32 * wMB), 1.0f / (16 * hMB), 4.0f / (32 * wMB), 4.0f / (16 * hMB)};
    constants[kResidual] = mpeg4IdctBlocks[0].kernelWord;
    constants[kRounding] = pp->bRoundingType;
    // Copies the float bits unchanged into dwords 2 to 5, which is why the mode follows at 6.
    memcpy(constants + kScales, scales, sizeof scales);
    constants[kMode] = pp->bPicStructure & 3u;
    status = Videomemcpy(&mpeg4IdctBlocks[2], reinterpret_cast<unsigned char *>(constants), sizeof constants, 0);
    if (status != 0)
        return status;
    VPM9_EXECUTEDECODE_EXC run{};
    // One thread per macroblock, 120 x 68 for a 1920x1088 picture.
    run.threadWidth = widthMbs(pp);
    run.threadHeight = heightMbs(pp);
    run.unread = sizeof ShaderCode_MPEG4;
    run.programAlloc = &mpeg4Shader;
    run.bufferAllocs[0] = &mpeg4IdctBlocks[2];
    run.bufferAllocs[1] = &mpeg4MotionVectors;
    run.bufferAllocs[2] = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
    return vpmi9_ExecuteDecode_exc(server, &memMan, &run);
}
