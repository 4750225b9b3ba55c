// AVS pictures on the CnM engine. Each picture is one list of (register, value) pairs:
// the context's reset pair once, the firmware preamble, the picture's registers (sizes,
// the surface triples of the picture and of each reference it names, the motion buffer)
// and the bitstream registers that fire the engine. The engine reads the picture's
// headers from the bitstream; a reference the picture does not name is 0xFFFF.
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/cnm_contexts.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

namespace {

constexpr uint16_t kNoPicture = 0xFFFF;
constexpr MM_DRIVERID_EXC kBitstreamId = VPM9_DRIVERID_BITSTREAM;
constexpr uint32_t kAvsCodec = 5;
constexpr uint32_t kShortTimeOut = 14250000;
constexpr uint32_t kLongTimeOut = 28500000;
// Beyond these the engine takes the long time-out.
constexpr uint32_t kShortTimeOutBytes = 0x100000;
constexpr uint32_t kShortTimeOutWidthMbs = 120;
constexpr uint32_t kShortTimeOutHeightMbs = 64;

enum : uint32_t {
    kStart = 0x4C000,
    kPitch = 0x4C1B8,
    kSurfaceEntry = 0x4D000,
    kReferenceEntries = 0x4D004,
    kPictureSize = 0x4D008,
    kSurfaces = 0x4D5D0,  // 12 bytes per surface entry
    kBitstreamBytes = 0x4C1A8,
    kBitstreamAddress = 0x4C1AC,
    kTimeOutOn = 0x4C02C,
    kTimeOut = 0x4C028,
    kDecodeMode = 0x4C178,
    kPictureNumber = 0x4DA44,
    kFire = 0x4C164,
};
constexpr uint32_t kFireValue = 3;

const AVS_PicParams *avsParameters(const DecodeBufferRecord &record)
{
    if (!record.bufferData || record.dataSize < sizeof(AVS_PicParams))
        return nullptr;
    return reinterpret_cast<const AVS_PicParams *>(record.bufferData + record.dataOffset);
}

}  // namespace

// The resource of a reference the picture names (index not 0xFFFF), null for none.
RM_RESOURCE_EXC *DUZ2DecodeDevice9_exc::AVSReferenceResource_CnM(uint32_t array, uint16_t index) const
{
    if (index == kNoPicture || !refSurfaces)
        return nullptr;
    return refSurfaces[array];
}

uint32_t *DUZ2DecodeDevice9_exc::SetPictureParameter_AVS_CnM(uint32_t *cursor, uint32_t *listStart)
{
    const AVS_PicParams *pp = avsParameters(buffers[DUZ2_BUFFER_PICTURE_PARAMS]);
    const uint32_t wMB = pp->wPicWidthInMBminus1 + 1u, hMB = pp->wPicHeightInMBminus1 + 1u;
    const uint32_t pitch = CnMPitch(wMB);
    const uint32_t luma = vpmiIsTiled(renderTarget) ? 0 : pitch * hMB * 16;
    if (pp->bPicIntra == 1)
        cursor = PutCnMRegister(cursor, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    cursor = PutCnMRegister(cursor, kStart, 1);
    cursor = PutCnMRegister(cursor, kPitch, pitch);
    cursor = PutCnMRegister(cursor, kPictureSize,
                            static_cast<uint32_t>(pp->wPicHeightInMBminus1) << 16 | pp->wPicWidthInMBminus1);
    const uint32_t e = FindSurfaceEntryIndex(renderTarget, pp->wDecodedPictureIndex);
    cursor = PutCnMRegister(cursor, kSurfaceEntry, e * 0x10001);
    cursor = PutSurfaceTriple_CnM(cursor, listStart, kSurfaces, e,
                                  rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex), luma, 1);
    uint32_t entries[2] = {kNoPicture, kNoPicture};
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    for (uint32_t k = 0; k < 2; ++k) {
        RM_RESOURCE_EXC *resource = AVSReferenceResource_CnM(k, indices[k]);
        if (!resource)
            continue;
        entries[k] = FindSurfaceEntryIndex(resource, indices[k]);
        cursor = PutSurfaceTriple_CnM(cursor, listStart, kSurfaces, entries[k],
                                      rmSubresourceAllocation(resource, indices[k]), luma, 0);
    }
    cursor = PutCnMRegister(cursor, kReferenceEntries, entries[1] << 16 | entries[0]);
    return PutCnMAddress(cursor, listStart, CNM_MV_BUFFER_REGISTER, &cnmContextAvs->mvBuffer,
                         VPM9_DRIVERID_SURFACE, 1, 0);
}

uint32_t *DUZ2DecodeDevice9_exc::SetSliceParameter_AVS_CnM(uint32_t *cursor, uint32_t *listStart)
{
    const AVS_PicParams *pp = avsParameters(buffers[DUZ2_BUFFER_PICTURE_PARAMS]);
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const uint32_t offset = bits.bufferData ? 0 : bits.dataOffset;
    cursor = PutCnMRegister(cursor, kBitstreamBytes, bits.dataSize);
    cursor = PutCnMAddress(cursor, listStart, kBitstreamAddress, &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING],
                           kBitstreamId, 0, offset);
    cursor = PutCnMWork(cursor, cnmContextAvs->workBase, cnmContextAvs->instanceId, kAvsCodec);
    cursor = PutCnMRegister(cursor, kTimeOutOn, 1);
    const bool large = bits.dataSize > kShortTimeOutBytes || pp->wPicWidthInMBminus1 + 1u > kShortTimeOutWidthMbs ||
                       pp->wPicHeightInMBminus1 + 1u > kShortTimeOutHeightMbs;
    cursor = PutCnMRegister(cursor, kTimeOut, large ? kLongTimeOut : kShortTimeOut);
    cursor = PutCnMRegister(cursor, kDecodeMode, 0);
    cursor = PutCnMRegister(cursor, kDecodeMode, 0);
    cursor = PutCnMRegister(cursor, kPictureNumber, dumpFrameCount);
    return PutCnMRegister(cursor, kFire, kFireValue);
}

// A picture of the device's context: the render target's picture and each named
// reference of a resource within the register groups, and a bitstream the ring entry
// holds.
uint32_t DUZ2DecodeDevice9_exc::CheckAVSPicture_CnM(const AVS_PicParams *pp)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const MM_ALLOCATION_EXC &entry = cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    if (!pp || !cnmContextAvs || !renderTarget || !entry.hAllocation)
        return DUZ2_DECODE_INVALID;
    const uint64_t end = uint64_t{bits.bufferData ? 0 : bits.dataOffset} + bits.dataSize;
    if (end > entry.size)
        return DUZ2_DECODE_INVALID;
    if (CnMSurfaceEntry(renderTarget, pp->wDecodedPictureIndex) == DUZ2_SURFACE_FULL)
        return DUZ2_DECODE_INVALID;
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    for (uint32_t k = 0; k < 2; ++k) {
        RM_RESOURCE_EXC *resource = AVSReferenceResource_CnM(k, indices[k]);
        if (resource && CnMSurfaceEntry(resource, indices[k]) == DUZ2_SURFACE_FULL)
            return DUZ2_DECODE_INVALID;
    }
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeAVSVLD_CnM()
{
    const AVS_PicParams *pp = avsParameters(buffers[DUZ2_BUFFER_PICTURE_PARAMS]);
    const uint32_t checked = CheckAVSPicture_CnM(pp);
    if (checked != 0)
        return checked;
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    _CNM_Kickoff_Param kickoff{};
    uint32_t *start = kickoff.regList;
    uint32_t *list = start;
    if (cnmContextAvs->resetPending) {
        cnmContextAvs->resetPending = 0;
        list = PutCnMRegister(list, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    }
    list = FirmWareSetting_CnM(list);
    list = SetPictureParameter_AVS_CnM(list, start);
    list = SetSliceParameter_AVS_CnM(list, start);
    if (bits.bufferData) {
        const uint32_t saved = SaveSliceDateInVideoMemory_CnM(
            server, cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], bits.dataSize, bits.bufferData + bits.dataOffset);
        if (saved != 0) {
            memMan.DropQueues();
            return saved;
        }
    }
    const uint32_t status = KickOffCnMPicture(&kickoff, list, pp->wDecodedPictureIndex);
    if (status != 0)
        return status;

    const uint32_t wMB = pp->wPicWidthInMBminus1 + 1u, hMB = pp->wPicHeightInMBminus1 + 1u;
    if (server->options.KQGDW_Enable_CnM_Dump == 1) {
        vpmi9_WaitExternalFence(server, &memMan, nullptr, FENCE_TYPE_CNM, cnmFenceCount, &fenceRecord);
        DumpImage_CnM(pp->wDecodedPictureIndex, 3, CnMDumpSize(wMB, hMB), dumpFrameCount == 0);
        DumpCmd_CnM(start, list, dumpFrameCount == 0, dumpFrameCount);
        Dump_DXVA_AVS_CnM();
    }
    RecordMpegStatistics(LocateAVSPicture().count, bits.dataSize, pp->bPicStructure, wMB, hMB, VPM9_STATISTICS_CODEC_AVS,
                         VPM9_STATISTICS_ENGINE_CNM);
    return 0;
}
