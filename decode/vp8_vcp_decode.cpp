// VP8 frames on the VCP engine (the engine VP8 always decodes on). Each frame is one
// submission: a 2 KB parameter block with the frame header's words, the addresses of the
// frame stores, the switch and dequantisation tables and the frame's fence; the engine
// reads the frame from the ring entry behind its header. The probability-table allocation
// is reloaded with the VP8 defaults for every key frame, and for an inter frame unless the
// engine marked its saved probabilities as valid.
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr uint32_t kFenceBytes = 1024;
constexpr uint32_t kPerfBytes = 1024;
constexpr uint32_t kMicrocodeBytes = (DUZ2_VP8_MICROCODE_BYTES + 255) / 256 * 256;
constexpr uint32_t kStateBytes = 0x8000;
constexpr uint32_t kMotionVectorBytes = 522240;
constexpr uint32_t kTableBytes = 3328;
constexpr uint32_t kParameterBytes = 2048;
constexpr uint32_t kScratchBytes = 261120;

// The fixed-size stores cover frames up to 1920 x 1088.
constexpr uint32_t kMaxWidthMbs = 1920 / 16;
constexpr uint32_t kMaxHeightMbs = 1088 / 16;

// Frame header bytes in front of the first partition: the tag, and for a key frame the
// start code and the dimensions.
constexpr uint32_t kKeyHeaderBytes = 10;
constexpr uint32_t kInterHeaderBytes = 3;
constexpr uint32_t kInterFrame = 1;
// The statistics' picture structure: a frame.
constexpr uint32_t kFrameStructure = 3;

// The probability state's word the engine sets when its saved probabilities may be reused.
constexpr uint32_t kStateValidWord = 13;
constexpr uint32_t kStateValid = 1u << 31;

// The parameter block's words.
enum : uint32_t {
    kTag = 0,
    kPartitionBytes = 1,
    kWidth = 2,
    kHeight = 3,
    kBitstream = 4,        // with the probability tables
    kMotionVectors = 6,    // with the probability state
    kTarget = 8,           // with the first reference
    kSecondReference = 10, // with the third
    kScratch = 12,
    kSwitchTable = 32,
    kDequantisation = 64,
    kFenceA = 128,
    kCleared = 260,
    kFenceB = 384,
};
constexpr uint32_t kFenceOffset = 64;
constexpr uint32_t kSecondEntryCommand = 1024;
constexpr uint32_t kCommandWrite = 18;
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kPictureId = VPM9_DRIVERID_PICTURE;
// KQGDW_VideoSigMode: the performance log.
constexpr uint32_t kPerformanceLog = 1u << 6;

// The reference surfaces the three reference indices are looked up in.
constexpr uint32_t kRef1Array = 1;
constexpr uint32_t kRef2Array = 0;
constexpr uint32_t kRef3Array = 2;

// The default tables at their offsets in the probability-table allocation.
struct ProbabilityTable {
    const unsigned char *const *table;
    const uint32_t *bytes;
    uint32_t offset;
};
const ProbabilityTable kProbabilityTables[] = {
    {&pVP8_RefFrameSignBiasTable, &Constant_VP8_RefFrameSignBiasTable_Size, 0},
    {&pVP8_MBSegmentProbsTable, &Constant_VP8_MBSegmentProbsTable_Size, 4},
    {&pVP8_MBSegmentTreeTable, &Constant_VP8_MBSegmentTreeTable_Size, 7},
    {&pVP8_MBSplitProbsTable, &Constant_VP8_MBSplitProbsTable_Size, 13},
    {&pVP8_kf_ymodeProbsTable, &Constant_VP8_kf_ymodeProbsTable_Size, 16},
    {&pVP8_kf_UVmodeProbsTable, &Constant_VP8_kf_UVmodeProbsTable_Size, 20},
    {&pVP8_ymodeProbsTable, &Constant_VP8_ymodeProbsTable_Size, 24},
    {&pVP8_UVmodeProbsTable, &Constant_VP8_UVmodeProbsTable_Size, 28},
    {&pVP8_BmodeProbsTable, &Constant_VP8_BmodeProbsTable_Size, 31},
    {&pVP8_ModeContextsTable, &Constant_VP8_ModeContextsTable_Size, 40},
    {&pVP8_SubMVRefProb2Table, &Constant_VP8_SubMVRefProb2Table_Size, 68},
    {&pVP8_DefaultMVContextTable, &Constant_VP8_DefaultMVContextTable_Size, 84},
    {&pVP8_MVContextUpdateProbsTable, &Constant_VP8_MVContextUpdateProbsTable_Size, 122},
    {&pVP8_CoefBandsTable, &Constant_VP8_CoefBandsTable_Size, 160},
    {&pVP8_DefaultCoefProbsTable, &Constant_VP8_DefaultCoefProbsTable_Size, 176},
    {&pVP8_CoefUpdateProbsTable, &Constant_VP8_CoefUpdateProbsTable_Size, 1232},
    {&pVP8_kf_BmodeProbsTable, &Constant_VP8_kf_BmodeProbsTable_Size, 2288},
};

bool interFrame(const DXVA_PicParams_VP8 *pp)
{
    return pp->dwFrameTag & kInterFrame;
}

uint32_t headerBytes(const DXVA_PicParams_VP8 *pp)
{
    return interFrame(pp) ? kInterHeaderBytes : kKeyHeaderBytes;
}

}  // namespace

uint32_t DUZ2DecodeDevice9_exc::PrepareVP8Decode()
{
    const WorkAllocation table[] = {
        {&fenceRecord, kFenceBytes, MM_POOL_LOCAL},
        {&perfCounters, kPerfBytes, MM_POOL_LOCAL},
        {&vp8Microcode, kMicrocodeBytes, MM_POOL_NONLOCAL},
        {&vp8ProbabilityState, kStateBytes, MM_POOL_LOCAL},
        {&vp8MotionVectors, kMotionVectorBytes, MM_POOL_LOCAL},
        {&vp8ProbabilityTables, kTableBytes, MM_POOL_LOCAL},
        {&vp8ParameterBlock, kParameterBytes, MM_POOL_NONLOCAL},
        {&vp8Scratch, kScratchBytes, MM_POOL_LOCAL},
    };
    return CreateWorkAllocations(table, std::size(table), &DUZ2DecodeDevice9_exc::FillVP8Allocation);
}

// Zeros into the fence record, the probability state and the motion-vector store, the
// program into its allocation; the others are written per frame or by the engine. An
// allocation that cannot be mapped is given up.
uint32_t DUZ2DecodeDevice9_exc::FillVP8Allocation(MM_ALLOCATION_EXC *allocation)
{
    const bool zeroed = allocation == &fenceRecord || allocation == &vp8ProbabilityState ||
                        allocation == &vp8MotionVectors;
    if (!zeroed && allocation != &vp8Microcode)
        return 0;
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(allocation, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu) {
        // Made again, and given its contents, with the next frame.
        memMan.DestroyAllocation(allocation);
        return DUZ2_DECODE_OUT_OF_MEMORY;
    }
    if (zeroed)
        memset(cpu, 0, static_cast<size_t>(allocation->size));
    else
        memcpy(cpu, ShaderCode_VP8VLD, sizeof ShaderCode_VP8VLD);
    memMan.ReleaseAllocationBuffer(allocation);
    return 0;
}

MM_ALLOCATION_EXC *DUZ2DecodeDevice9_exc::VP8Reference(uint32_t array, uint8_t index) const
{
    RM_RESOURCE_EXC *resource = refSurfaces ? refSurfaces[array] : nullptr;
    return resource ? rmSubresourceAllocation(resource, index) : nullptr;
}

// A frame the stores hold, whose header lies inside it, whose bytes fit the ring entry,
// and whose pictures exist; a reference without a surface is absent.
uint32_t DUZ2DecodeDevice9_exc::CheckVP8Frame(const DXVA_PicParams_VP8 *pp) const
{
    if (!pp || !renderTarget)
        return DUZ2_DECODE_INVALID;
    if (pp->wFrameWidthInMBminus1 >= kMaxWidthMbs || pp->wFrameHeightInMBminus1 >= kMaxHeightMbs)
        return DUZ2_DECODE_INVALID;
    const MM_ALLOCATION_EXC &entry = vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (!entry.hAllocation || bits.dataSize > entry.size || pp->dwFrameSize > entry.size ||
        pp->dwFrameSize < headerBytes(pp))
        return DUZ2_DECODE_INVALID;
    if (!PictureUsable(renderTarget, pp->bCurrPicIndex))
        return DUZ2_DECODE_INVALID;
    const struct {
        uint32_t array;
        uint8_t index;
    } references[] = {{kRef1Array, pp->bRef1Index}, {kRef2Array, pp->bRef2Index}, {kRef3Array, pp->bRef3Index}};
    for (const auto &r : references) {
        RM_RESOURCE_EXC *resource = refSurfaces ? refSurfaces[r.array] : nullptr;
            if (resource && !PictureUsable(resource, r.index))
            return DUZ2_DECODE_INVALID;
    }
    return 0;
}

// The defaults go in for every key frame, and for an inter frame unless the engine's
// saved probabilities are marked valid.
uint32_t DUZ2DecodeDevice9_exc::LoadVP8Probabilities(const DXVA_PicParams_VP8 *pp)
{
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(&vp8ProbabilityState, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint32_t state = 0;
    memcpy(&state, static_cast<const uint8_t *>(cpu) + kStateValidWord * 4, sizeof state);
    memMan.ReleaseAllocationBuffer(&vp8ProbabilityState);
    if ((state & kStateValid) && interFrame(pp))
        return 0;
    memMan.GetAllocationBuffer(&vp8ProbabilityTables, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    for (const ProbabilityTable &t : kProbabilityTables)
        memcpy(static_cast<uint8_t *>(cpu) + t.offset, *t.table, *t.bytes);
    memMan.ReleaseAllocationBuffer(&vp8ProbabilityTables);
    return 0;
}

// Writes the listed words in place (the others keep what they held) and queues their
// relocations.
uint32_t DUZ2DecodeDevice9_exc::WriteVP8ParameterBlock(const DXVA_PicParams_VP8 *pp)
{
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(&vp8ParameterBlock, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint32_t *w = static_cast<uint32_t *>(cpu);
    MM_ALLOCATION_EXC *entry = &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, pp->bCurrPicIndex);
    MM_ALLOCATION_EXC *ref1 = VP8Reference(kRef1Array, pp->bRef1Index);
    MM_ALLOCATION_EXC *ref2 = VP8Reference(kRef2Array, pp->bRef2Index);
    MM_ALLOCATION_EXC *ref3 = VP8Reference(kRef3Array, pp->bRef3Index);
    const uint32_t h = headerBytes(pp);
    auto address = [](const MM_ALLOCATION_EXC *a, uint32_t offset) { return a ? a->kernelWord + offset : 0; };
    auto pair = [&](uint32_t word, MM_ALLOCATION_EXC *a, MM_DRIVERID_EXC id, uint32_t writeA, uint32_t offsetA,
                    MM_ALLOCATION_EXC *b, uint32_t writeB) {
        w[word] = address(a, offsetA);
        w[word + 1] = address(b, 0);
        memMan.AddBufPatch(&vp8ParameterBlock, word * 4, a, id, writeA, offsetA, w[word], b, id, writeB, 0,
                           w[word + 1]);
    };
    w[kTag] = pp->dwFrameTag;
    w[kPartitionBytes] = pp->dwFrameSize - h;
    w[kWidth] = pp->wFrameWidthInMBminus1;
    w[kHeight] = pp->wFrameHeightInMBminus1;
    pair(kBitstream, entry, kWorkId, 0, h, &vp8ProbabilityTables, 0);
    pair(kMotionVectors, &vp8MotionVectors, kWorkId, 1, 0, &vp8ProbabilityState, 1);
    pair(kTarget, target, kPictureId, 1, 0, ref1, 0);
    pair(kSecondReference, ref2, kPictureId, 0, 0, ref3, 0);
    w[kScratch] = vp8Scratch.kernelWord;
    memMan.AddBufPatch(&vp8ParameterBlock, kScratch * 4, &vp8Scratch, kPictureId, 1, 0, w[kScratch], nullptr,
                       kPictureId, 0, 0, 0);
    memcpy(w + kSwitchTable, ShaderCode_VP8VLD_SwitchTable, sizeof ShaderCode_VP8VLD_SwitchTable);
    memcpy(w + kDequantisation, Constant_VP8_Dequantization_Table, sizeof Constant_VP8_Dequantization_Table);
    for (uint32_t fence : {kFenceA, kFenceB}) {
        w[fence] = fenceRecord.kernelWord + kFenceOffset;
        w[fence + 1] = vcpFenceCount + 1;
        memMan.AddBufPatch(&vp8ParameterBlock, fence * 4, &fenceRecord, kWorkId, 1, kFenceOffset, w[fence],
                           nullptr, kWorkId, 0, 0, w[fence + 1]);
    }
    w[kCleared] = 0;
    memMan.ReleaseAllocationBuffer(&vp8ParameterBlock);
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::KickOffVP8(const DXVA_PicParams_VP8 *pp)
{
    void *record = nullptr;
    if (osAllocMem(sizeof(_VCP_Kickoff_Param), OS_TAG_DKQ9, &record) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    auto *kickoff = static_cast<_VCP_Kickoff_Param *>(record);
    memset(kickoff, 0, sizeof *kickoff);
    uint32_t status = WriteVP8ParameterBlock(pp);
    if (status == 0) {
        kickoff->microcodeAlloc = &vp8Microcode;
        kickoff->bitstreamAlloc = &vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
        kickoff->sliceCommandAlloc = &vp8ParameterBlock;
        kickoff->perfAlloc = &perfCounters;
        kickoff->sliceCount = 2;
        kickoff->sliceDataSize[0] = pp->dwFrameSize;
        kickoff->sliceCommandOffset[1] = kSecondEntryCommand;
        kickoff->tailFlagA = kickoff->tailFlagB = kickoff->tailFlagC = 1;
        kickoff->sliceCommandWrite = kCommandWrite;
        status = KickOffVcpPicture(kickoff, pp->bCurrPicIndex);
    }
    osFreeMem(record);
    return status;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeVP8VLD()
{
    const auto *pp = reinterpret_cast<const DXVA_PicParams_VP8 *>(PictureParameters(sizeof(DXVA_PicParams_VP8)));
    uint32_t status = CheckVP8Frame(pp);
    if (status != 0)
        return status;
    status = PrepareVP8Decode();
    if (static_cast<int32_t>(status) < 0)
        return status;
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (bits.bufferData) {
        status = Videomemcpy(&vcpBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], bits.bufferData + bits.dataOffset,
                             bits.dataSize, 0);
        if (status != 0)
            return status;
    }
    status = LoadVP8Probabilities(pp);
    if (status != 0)
        return status;
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    status = KickOffVP8(pp);
    if (status != 0)
        return status;

    if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
        VcpPerformanceLog();
    RecordMpegStatistics(1, bits.dataSize, kFrameStructure, pp->wFrameWidthInMBminus1 + 1u,
                         pp->wFrameHeightInMBminus1 + 1u, VPM9_STATISTICS_CODEC_VP8, VPM9_STATISTICS_ENGINE_VCP);
    return 0;
}
