// AVS pictures on the VCP engine. Each picture is one submission: a slice-command buffer
// of 256-byte records (a header with the work and picture addresses, one record per slice
// with the picture's and the slice's fields, the reference distances and the weighted-
// prediction registers, and an end record with the picture's fence), and one kick-off
// entry per record. The path keeps the reference state between pictures: the distances
// of the two newest reference pictures, whether the newest was a frame and whether the
// previous picture was an intra field, and the indices that stand in for a missing
// reference.
#include <cstring>
#include <iterator>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_file_icd.h"

namespace {

constexpr uint32_t kRecordBytes = 256;
constexpr uint32_t kRecordDwords = kRecordBytes / 4;
constexpr uint32_t kSliceCommandBytes = 0xC800;
// The command buffer's records less the header and the end record.
constexpr uint32_t kMaxSlices = kSliceCommandBytes / kRecordBytes - 2;
constexpr uint32_t kMbInfoBytes = 0xFF0000;
constexpr uint32_t kMbInfoBytesPerMb = 2048;
constexpr uint32_t kMaxMbs = kMbInfoBytes / kMbInfoBytesPerMb;
constexpr uint32_t kFenceOffset = 64;
constexpr uint16_t kNoPicture = 0xFFFF;
constexpr uint32_t kCommandWrite = 4;  // the AVS class
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kPictureId = VPM9_DRIVERID_PICTURE;
// KQGDW_VideoSigMode: the performance log.
constexpr uint32_t kPerformanceLog = 1u << 6;
// The render target's pictures the vector-cut state holds.
constexpr uint32_t kVectorCutPictures = 8;

constexpr uint8_t kTopField = 1;
constexpr uint8_t kBottomField = 2;
constexpr uint8_t kFrame = 3;

// Header dwords.
enum : uint32_t {
    kHeaderBitstream = 0,
    kHeaderMbInfo = 2,
    kHeaderAuxB = 4,
    kHeaderValue22 = 22,
    kHeaderForward = 26,
    kHeaderBackward = 28,
    kHeaderWork = 40,
};

// Slice record dwords.
enum : uint32_t {
    kSliceLocation = 0,
    kSliceWork = 1,  // four work addresses
    kSliceBytes = 6,
    kSliceConstant = 7,
    kSliceFlags = 8,
    kSliceWord = 9,
    kSliceLastMb = 10,
    kSliceDistance = 11,
    kSliceDistances = 12,
    kSliceFence = 16,
    kSliceMbs = 18,
    kSlicePicture = 19,
    kSliceBackward = 20,
    kSliceValue21 = 21,
    kSliceValue22 = 22,
    kSliceVlc = 23,
    kSliceClass = 24,
    kSliceTwo = 25,
    kSliceSize = 39,
    kSliceWorkA = 40,
    kSliceTarget = 41,
    kSliceSelectors = 42,
    kSliceReferences = 47,
    kSliceWeights = 48,
};
constexpr uint32_t kSliceConstantValue = 0x800;

// The weighted-prediction registers of the forward and of the backward references.
struct WeightRegisters {
    uint32_t scale, shift;
};
constexpr WeightRegisters kForwardWeights = {0xCAC, 0xCB0};
constexpr WeightRegisters kBackwardWeights = {0xCB4, 0xCB8};

// A reference distance: twice P (the newest reference's), Q (the one before) or D (the
// picture's own), plus 0 or 1.
enum class Distance { P, P1, Q, Q1, D };

// What a picture of one kind writes for its references: the four distances, the four
// selectors (dwords 42-45), the reference count (47) and the weighting registers, each
// group a (scale, shift) pair for reference k with the scale's top bits r.
struct WeightGroup {
    WeightRegisters registers;
    uint32_t k, r;
};
struct ReferenceCase {
    Distance distances[4];
    uint32_t selectors[4];
    uint32_t count;
    uint32_t groups;
    WeightGroup weights[4];
};
const ReferenceCase kFrameForward = {{Distance::P, Distance::P, Distance::Q, Distance::Q},
                                     {0, 1, 0, 0}, 1, 2,
                                     {{kForwardWeights, 0, 0}, {kForwardWeights, 1, 1}}};
const ReferenceCase kFrameBidirectional = {{Distance::Q, Distance::Q, Distance::P, Distance::P},
                                           {0, 0, 1, 1}, 1, 2,
                                           {{kForwardWeights, 0, 0}, {kBackwardWeights, 1, 1}}};
const ReferenceCase kTopFieldForward = {
    {Distance::P1, Distance::P, Distance::Q1, Distance::Q}, {0x83, 0, 0x82, 1}, 3, 4,
    {{kForwardWeights, 0, 3}, {kForwardWeights, 1, 0}, {kForwardWeights, 2, 2}, {kForwardWeights, 3, 1}}};
const ReferenceCase kOtherFieldForward = {
    {Distance::D, Distance::P1, Distance::P, Distance::Q1}, {2, 0x83, 0, 0x81}, 3, 4,
    {{kForwardWeights, 0, 2}, {kForwardWeights, 1, 3}, {kForwardWeights, 2, 0}, {kForwardWeights, 3, 1}}};
const ReferenceCase kFieldBidirectional = {
    {Distance::Q1, Distance::Q, Distance::P, Distance::P1}, {0x83, 0, 1, 0x82}, 3, 4,
    {{kForwardWeights, 0, 3}, {kForwardWeights, 2, 0}, {kBackwardWeights, 1, 1}, {kBackwardWeights, 3, 2}}};

bool fieldPicture(const AVS_PicParams *pp)
{
    return pp->bPicStructure != kFrame;
}

bool intraPicture(const AVS_PicParams *pp)
{
    return pp->bPicIntra == 1;
}

bool bidirectionalPicture(const AVS_PicParams *pp)
{
    return !intraPicture(pp) && pp->bPicBackwardPrediction == 1;
}

uint32_t widthMbs(const AVS_PicParams *pp)
{
    return pp->wPicWidthInMBminus1 + 1u;
}

uint32_t heightMbs(const AVS_PicParams *pp)
{
    return pp->wPicHeightInMBminus1 + 1u;
}

const ReferenceCase &referenceCase(const AVS_PicParams *pp)
{
    if (!fieldPicture(pp))
        return bidirectionalPicture(pp) ? kFrameBidirectional : kFrameForward;
    if (bidirectionalPicture(pp))
        return kFieldBidirectional;
    return pp->bPicStructure == kTopField ? kTopFieldForward : kOtherFieldForward;
}

uint32_t scaleWord(const AVS_SliceControl &s, uint32_t k, uint32_t r)
{
    return r << 30 | uint32_t{s.bChromaScale[k]} << 16 | uint32_t{s.bChromaScale[k]} << 8 | s.bLumaScale[k];
}

uint32_t shiftWord(const AVS_SliceControl &s, uint32_t k)
{
    return uint32_t{s.bChromaShift[k]} << 18 | uint32_t{s.bChromaShift[k]} << 9 | s.bLumaShift[k];
}

uint32_t pictureClass(const AVS_PicParams *pp)
{
    if (intraPicture(pp))
        return 0x10;
    return bidirectionalPicture(pp) ? 0x30 : 0x20;
}

}  // namespace

// -----------------------------------------------------------------------------------
// The allocations

uint32_t DUZ2DecodeDevice9_exc::PrepareAVSVLDDecode()
{
    const WorkAllocation table[] = {
        {&fenceRecord, 1024, MM_POOL_LOCAL},
        {&avsMicrocode, 0x10000, MM_POOL_NONLOCAL},
        {&avsMicrocodeDebug, 0x100000, MM_POOL_LOCAL},
        {&avsMbInfo, kMbInfoBytes, MM_POOL_LOCAL},
        {&avsLarge, 0x1000000, MM_POOL_LOCAL},
        {&avsSliceCommands, kSliceCommandBytes, MM_POOL_NONLOCAL},
        {&vcpState4800, 4800, MM_POOL_LOCAL},
        {&avsConstTables, 2048, MM_POOL_LOCAL},
        {&avsVlcTable, 4096, MM_POOL_LOCAL},
        {&perfCounters, 1024, MM_POOL_LOCAL},
        {&vcpWorkA, 0x3FC00, MM_POOL_LOCAL},
        {&avsRefSideInfo, 0x304000, MM_POOL_LOCAL},
        {&avsAuxB, 0x17E800, MM_POOL_LOCAL},
    };
    return CreateWorkAllocations(table, std::size(table), &DUZ2DecodeDevice9_exc::FillAVSAllocation);
}

// The fence record and the engine state zeroed, the programs and tables uploaded; the
// others are written per picture or by the engine.
uint32_t DUZ2DecodeDevice9_exc::FillAVSAllocation(MM_ALLOCATION_EXC *allocation)
{
    if (allocation == &fenceRecord || allocation == &vcpState4800)
        return VideoZeroMemory(allocation, static_cast<unsigned int>(allocation->size));
    if (allocation == &avsMicrocode)
        return Videomemcpy(allocation, const_cast<unsigned char *>(ShaderCode_AVSVLD), sizeof ShaderCode_AVSVLD, 0);
    if (allocation == &avsMicrocodeDebug)
        return Videomemcpy(allocation, const_cast<unsigned char *>(ShaderCode_AVSVLD_dbg),
                           sizeof ShaderCode_AVSVLD_dbg, 0);
    if (allocation == &avsVlcTable)
        return Videomemcpy(allocation, const_cast<unsigned char *>(Constant_AVS_NCM_VLCTable),
                           Constant_AVS_NCM_VLCTable_Size, 0);
    if (allocation != &avsConstTables)
        return 0;
    const struct {
        const unsigned char *table;
        const uint32_t *bytes;
        uint32_t offset;
    } tables[] = {
        {Constant_AVS_NCM_MVNumTable, &Constant_AVS_NCM_MVNumTable_Size, 0x000},
        {Constant_AVS_NCM_QPCTable, &Constant_AVS_NCM_QPCTable_Size, 0x020},
        {Constant_AVS_NCM_MaxRunTable, &Constant_AVS_NCM_MaxRunTable_Size, 0x040},
        {Constant_AVS_NCM_CBPTable, &Constant_AVS_NCM_CBPTable_Size, 0x080},
        {Constant_AVS_NCM_ExpIdxTable, &Constant_AVS_NCM_ExpIdxTable_Size, 0x100},
        {Constant_AVS_NCM_RefAbsLevelTable, &Constant_AVS_NCM_RefAbsLevelTable_Size, 0x140},
    };
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(allocation, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu) {
        // Made again, and given its tables, with the next picture.
        memMan.DestroyAllocation(allocation);
        return DUZ2_DECODE_OUT_OF_MEMORY;
    }
    for (const auto &t : tables)
        memcpy(static_cast<uint8_t *>(cpu) + t.offset, t.table, *t.bytes);
    memMan.ReleaseAllocationBuffer(allocation);
    return 0;
}

// -----------------------------------------------------------------------------------
// The picture

DUZ2DecodeDevice9_exc::AvsPicture DUZ2DecodeDevice9_exc::LocateAVSPicture() const
{
    AvsPicture picture{};
    picture.params = reinterpret_cast<const AVS_PicParams *>(PictureParameters(sizeof(AVS_PicParams)));
    const DecodeBufferRecord &sc = buffers[DUZ2_BUFFER_SLICE_CONTROL];
    if (sc.bufferData && (executeBuffers & 1u << DUZ2_BUFFER_SLICE_CONTROL)) {
        picture.slices = reinterpret_cast<const AVS_SliceControl *>(sc.bufferData + sc.dataOffset);
        picture.count = sc.dataSize / sizeof(AVS_SliceControl);
    }
    return picture;
}

// A reference of the picture: absent when its reference array names no resource or the
// index is 0xFFFF, else it must be a picture of the resource.
bool DUZ2DecodeDevice9_exc::AVSReferenceUsable(uint32_t array, uint16_t index) const
{
    RM_RESOURCE_EXC *resource = refSurfaces ? refSurfaces[array] : nullptr;
    return !resource || index == kNoPicture || PictureUsable(resource, index);
}

MM_ALLOCATION_EXC *DUZ2DecodeDevice9_exc::AVSReference(uint32_t array, uint16_t index) const
{
    RM_RESOURCE_EXC *resource = refSurfaces ? refSurfaces[array] : nullptr;
    return resource && index != kNoPicture ? rmSubresourceAllocation(resource, index) : nullptr;
}

// The picture's indices after a missing reference took the stand-in: F, B and R (the
// backward resource's picture of header dword 28).
DUZ2DecodeDevice9_exc::AvsReferences DUZ2DecodeDevice9_exc::AVSReferenceIndices(const AVS_PicParams *pp) const
{
    AvsReferences r{};
    r.forward = pp->wForwardRefPictureIndex == kNoPicture ? avsFallbackRefIndex : pp->wForwardRefPictureIndex;
    r.backward = pp->wBackwardRefPictureIndex == kNoPicture ? avsFallbackRefIndex : pp->wBackwardRefPictureIndex;
    const bool predicted = !intraPicture(pp) && !bidirectionalPicture(pp);
    r.bottom = predicted && pp->bPicStructure == kBottomField ? pp->wDecodedPictureIndex : r.backward;
    return r;
}

// A picture the work areas and the command buffer hold, whose pictures exist and whose
// slices lie in a bitstream the ring entry holds.
uint32_t DUZ2DecodeDevice9_exc::CheckAVSPicture(const AvsPicture &picture) const
{
    const AVS_PicParams *pp = picture.params;
    if (!pp || !renderTarget || picture.count > kMaxSlices || widthMbs(pp) * heightMbs(pp) > kMaxMbs)
        return DUZ2_DECODE_INVALID;
    const MM_ALLOCATION_EXC &entry = vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (!entry.hAllocation || bits.dataSize > entry.size)
        return DUZ2_DECODE_INVALID;
    if (!PictureUsable(renderTarget, pp->wDecodedPictureIndex))
        return DUZ2_DECODE_INVALID;
    const AvsReferences r = AVSReferenceIndices(pp);
    if (!AVSReferenceUsable(0, r.forward) || !AVSReferenceUsable(1, r.backward) || !AVSReferenceUsable(1, r.bottom))
        return DUZ2_DECODE_INVALID;
    for (uint32_t i = 0; i < picture.count; ++i) {
        const AVS_SliceControl &s = picture.slices[i];
        if (uint64_t{s.dwSliceDataLocation} + (s.dwSliceBitsInBuffer >> 3) > bits.dataSize)
            return DUZ2_DECODE_INVALID;
    }
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeAVSVLD()
{
    const AvsPicture picture = LocateAVSPicture();
    uint32_t status = CheckAVSPicture(picture);
    if (status != 0)
        return status;
    const AVS_PicParams *pp = picture.params;
    status = PrepareAVSVLDDecode();
    if (static_cast<int32_t>(status) < 0)
        return status;
    bool decode = true;
    status = CodecVectorCut(VPM9_DECODE_AVS_VLD, kVectorCutPictures, &DUZ2DecodeDevice9_exc::SaveOrRestoreAVSState,
                            &decode);
    if (status != 0 || !decode)
        return status;
    status = StageAVSPicture(pp);
    if (status != 0)
        return status;
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    status = SubmitAVSPicture(picture);
    if (status != 0)
        return status;

    if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
        VcpPerformanceLog();
    UpdateAVSReferenceState(pp);
    return 0;
}

// The host bitstream into the ring entry, the target cleared before a top field, the
// macroblock work area cleared.
uint32_t DUZ2DecodeDevice9_exc::StageAVSPicture(const AVS_PicParams *pp)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    uint32_t status = 0;
    if (bits.bufferData)
        status = Videomemcpy(&vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], bits.bufferData, bits.dataSize, 0);
    if (status == 0 && pp->bPicStructure == kTopField) {
        MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
        status = VideoZeroMemory(target, static_cast<unsigned int>(target->size));
    }
    if (status == 0)
        status = VideoZeroMemory(&avsMbInfo, widthMbs(pp) * heightMbs(pp) * kMbInfoBytesPerMb);
    return status;
}

// After a submitted picture: the stand-ins for missing references (an I picture takes the
// last P picture's, a B or P picture its forward reference), the distances, which move
// with each I or P picture but a top field, and the intra-field flag.
void DUZ2DecodeDevice9_exc::UpdateAVSReferenceState(const AVS_PicParams *pp)
{
    const AvsReferences r = AVSReferenceIndices(pp);
    if (intraPicture(pp)) {
        avsFallbackRefIndex = avsLastRefIndex;
    } else {
        if (!bidirectionalPicture(pp))
            avsLastRefIndex = pp->wDecodedPictureIndex;
        avsFallbackRefIndex = r.forward;
    }
    if (!bidirectionalPicture(pp) && pp->bPicStructure != kTopField) {
        avsPrevRefDistance = avsRefDistance;
        avsRefDistance = pp->bPictureDistance;
        avsRefIsFrame = pp->bPicStructure == kFrame;
    }
    avsIntraField = intraPicture(pp) && fieldPicture(pp);
}

// The header record: the work addresses and the pictures (an absent reference 0), each
// pair queued for relocation.
void DUZ2DecodeDevice9_exc::WriteAVSHeader(uint32_t *w, const AVS_PicParams *pp)
{
    auto pair = [&](uint32_t dword, MM_ALLOCATION_EXC *a, MM_DRIVERID_EXC idA, uint32_t writeA, MM_ALLOCATION_EXC *b,
                    MM_DRIVERID_EXC idB, uint32_t writeB) {
        if (a)
            w[dword] = a->kernelWord;
        if (b)
            w[dword + 1] = b->kernelWord;
        memMan.AddBufPatch(&avsSliceCommands, dword * 4, a, idA, writeA, 0, w[dword], b, idB, writeB, 0, w[dword + 1]);
    };
    pair(kHeaderBitstream, &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], kWorkId, 0, &avsConstTables, kWorkId,
         0);
    pair(kHeaderMbInfo, &avsMbInfo, kWorkId, 1, &avsRefSideInfo, kWorkId, 1);
    pair(kHeaderAuxB, &avsAuxB, kWorkId, 1, nullptr, kPictureId, 1);
    w[kHeaderValue22] = pp->bValue22;
    pair(kHeaderValue22, nullptr, kWorkId, 0, &avsVlcTable, kWorkId, 0);
    const AvsReferences r = AVSReferenceIndices(pp);
    MM_ALLOCATION_EXC *forward = AVSReference(0, r.forward);
    pair(kHeaderForward, forward, kWorkId, 0, AVSReference(1, r.backward), kWorkId, 0);
    pair(kHeaderBackward, AVSReference(1, r.bottom), kWorkId, 0, forward, kWorkId, 0);
    pair(kHeaderWork, &vcpWorkA, kWorkId, 0, rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex), kWorkId,
         0);
}

// Slice record i: the picture's and the slice's fields, the reference distances and
// weights (state as it stood before the picture).
void DUZ2DecodeDevice9_exc::WriteAVSSlice(uint32_t *w, const AvsPicture &picture, uint32_t i)
{
    const AVS_PicParams *pp = picture.params;
    const AVS_SliceControl &s = picture.slices[i];
    const uint32_t wMB = widthMbs(pp), hMB = heightMbs(pp);
    const bool field = fieldPicture(pp), frame = !field;
    const uint32_t mbs = wMB * hMB;
    w[kSliceLocation] = s.dwSliceDataLocation;
    const MM_ALLOCATION_EXC *work[4] = {&avsConstTables, &avsMbInfo, &avsRefSideInfo, &avsAuxB};
    for (uint32_t k = 0; k < 4; ++k)
        w[kSliceWork + k] = work[k]->kernelWord;
    w[kSliceBytes] = (s.dwSliceBitsInBuffer >> 3) << 8 | s.bStartCodeBitOffset;
    w[kSliceConstant] = kSliceConstantValue;
    w[kSliceFlags] = (wMB & 0xFF) | (hMB & 0xFF) << 8 | uint32_t{frame} << 16 |
                     uint32_t{frame || (pp->bPicStructure & 2) != 0} << 17 | 0x140000u | uint32_t{pp->bPicIntra} << 21 |
                     uint32_t{pp->bPicBackwardPrediction} << 22 | uint32_t{field} << 23 |
                     uint32_t{pp->bSecondField} << 24 | uint32_t{pp->bFlag19} << 25 | uint32_t{pp->bFlag20} << 26 |
                     uint32_t{pp->bFlag23} << 27 | uint32_t{pp->bFlag24} << 28 | avsIntraField << 29 |
                     avsRefIsFrame << 30;
    const uint32_t qp = pp->bFixedPictureQP ? pp->bPictureQP : s.bSliceQP;
    w[kSliceWord] = (i == 0 ? 0 : s.wVerticalPosition & 0x7Fu) | static_cast<uint32_t>(pp->bFixedPictureQP | s.bFixedSliceQP) << 8 |
                    uint32_t{s.bSliceWeightingFlag} << 9 | uint32_t{s.bMbWeightingFlag} << 10 | (qp & 0x3F) << 11 |
                    (i & 0x7F) << 17 | (intraPicture(pp) ? 1u << 25 : uint32_t{pp->bPicBackwardPrediction} << 24);
    w[kSliceLastMb] = i + 1 == picture.count ? mbs - 1 : picture.slices[i + 1].wVerticalPosition * wMB - 1;
    w[kSliceDistance] = 2u * pp->bPictureDistance + (field && pp->bSecondField ? 1 : 0);
    w[kSliceMbs] = mbs * (field ? 2 : 1);
    w[kSlicePicture] = pp->wDecodedPictureIndex;
    w[kSliceBackward] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(pp->wBackwardRefPictureIndex)));
    w[kSliceValue21] = pp->bValue21;
    w[kSliceValue22] = pp->bValue22;
    w[kSliceVlc] = avsVlcTable.kernelWord;
    w[kSliceClass] = uint32_t{pp->bPicStructure} << 28 | 0x07000000u | (field ? 0x4000u : 0) | pictureClass(pp);
    w[kSliceTwo] = 2;
    const uint32_t frameHeight = hMB * 16 * (field ? 2 : 1);
    w[kSliceSize] = (frameHeight - 1) << 12 | (wMB * 16 - 1);
    w[kSliceWorkA] = vcpWorkA.kernelWord;
    w[kSliceTarget] = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex)->kernelWord;
    WriteAVSReferences(w, pp, s);
}

void DUZ2DecodeDevice9_exc::WriteAVSReferences(uint32_t *w, const AVS_PicParams *pp, const AVS_SliceControl &s) const
{
    const ReferenceCase &c = referenceCase(pp);
    const uint32_t p = 2 * avsRefDistance, q = 2 * avsPrevRefDistance, d = 2u * pp->bPictureDistance;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t values[] = {p, p + 1, q, q + 1, d};
        w[kSliceDistances + k] = values[static_cast<int>(c.distances[k])];
        w[kSliceSelectors + k] = c.selectors[k];
    }
    w[kSliceReferences] = c.count;
    uint32_t *pairs = w + kSliceWeights;
    for (uint32_t g = 0; g < c.groups; ++g) {
        const WeightGroup &group = c.weights[g];
        pairs = PutCnMRegister(pairs, group.registers.scale, scaleWord(s, group.k, group.r));
        pairs = PutCnMRegister(pairs, group.registers.shift, shiftWord(s, group.k));
    }
}

// The fence pair of the last slice and of the end record at dword 16 of record `record`.
void DUZ2DecodeDevice9_exc::WriteAVSFence(uint32_t *w, uint32_t record)
{
    w[kSliceFence] = fenceRecord.kernelWord + kFenceOffset;
    w[kSliceFence + 1] = vcpFenceCount + 1;
    memMan.AddBufPatch(&avsSliceCommands, record * kRecordBytes + kSliceFence * 4, &fenceRecord, kWorkId, 1,
                       kFenceOffset, w[kSliceFence], nullptr, kPictureId, 0, 0, w[kSliceFence + 1]);
}

// The records, their copy into the command buffer and the kick-off.
uint32_t DUZ2DecodeDevice9_exc::SubmitAVSPicture(const AvsPicture &picture)
{
    const uint32_t n = picture.count;
    VcpSubmission submission;
    if (!OpenVcpSubmission((n + 2) * kRecordBytes, &submission))
        return DUZ2_DECODE_OUT_OF_MEMORY;
    _VCP_Kickoff_Param *kickoff = submission.kickoff;
    uint32_t *records = submission.image;
    WriteAVSHeader(records, picture.params);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t *w = records + (i + 1) * kRecordDwords;
        WriteAVSSlice(w, picture, i);
        if (i + 1 == n)
            WriteAVSFence(w, i + 1);
        kickoff->sliceDataOffset[i] = picture.slices[i].dwSliceDataLocation;
        kickoff->sliceDataSize[i] = picture.slices[i].dwSliceBitsInBuffer >> 3;
        kickoff->sliceCommandOffset[i] = (i + 1) * kRecordBytes;
    }
    WriteAVSFence(records + (n + 1) * kRecordDwords, n + 1);
    kickoff->sliceCommandOffset[n] = (n + 1) * kRecordBytes;
    kickoff->sliceCount = n + 1;
    kickoff->sliceFlag = kickoff->tailFlagA = kickoff->tailFlagB = kickoff->tailFlagC = 1;
    kickoff->sliceCommandWrite = kCommandWrite;
    return CloseVcpSubmission(submission, &avsMicrocode, &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING],
                              &avsSliceCommands, picture.params->wDecodedPictureIndex);
}

// -----------------------------------------------------------------------------------
// The vector cut

// The render target's first eight pictures, the reference side information and the
// reference state.
void DUZ2DecodeDevice9_exc::SaveOrRestoreAVSState(bool save)
{
    OS_FILE *file = OpenVectorCutFile(dumpFrameCount, save);
    if (!file)
        return;
    uint32_t offset = 0;
    ReadWriteTargetPictures(kVectorCutPictures, file, &offset, save);
    ReadWriteAllocation(&avsRefSideInfo, file, &offset, save);
    ReadWriteBuffer(&avsRefDistance, sizeof avsRefDistance, file, &offset, save);
    ReadWriteBuffer(&avsPrevRefDistance, sizeof avsPrevRefDistance, file, &offset, save);
    ReadWriteBuffer(&avsIntraField, sizeof avsIntraField, file, &offset, save);
    ReadWriteBuffer(&avsRefIsFrame, sizeof avsRefIsFrame, file, &offset, save);
    ReadWriteBuffer(&avsLastRefIndex, sizeof avsLastRefIndex, file, &offset, save);
    ReadWriteBuffer(&avsFallbackRefIndex, sizeof avsFallbackRefIndex, file, &offset, save);
    osCloseFile(file);
}
