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
constexpr uint32_t kSurfaces = 0x4D5D0;  // the surface triples, 12 bytes per surface entry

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
    cursor = PutCnMRegister(cursor, CNM_START_REGISTER, 1);
    cursor = PutCnMRegister(cursor, CNM_PITCH_REGISTER, pitch);
    cursor = PutCnMRegister(cursor, CNM_PICTURE_SIZE_REGISTER,
                            static_cast<uint32_t>(pp->wPicHeightInMBminus1) << 16 | pp->wPicWidthInMBminus1);
    const uint32_t e = FindSurfaceEntryIndex(renderTarget, pp->wDecodedPictureIndex);
    cursor = PutCnMRegister(cursor, CNM_SURFACE_ENTRY_REGISTER, e * 0x10001);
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
    cursor = PutCnMRegister(cursor, CNM_REFERENCE_ENTRIES_REGISTER, entries[1] << 16 | entries[0]);
    return PutCnMAddress(cursor, listStart, CNM_MV_BUFFER_REGISTER, &cnmContextAvs->mvBuffer,
                         VPM9_DRIVERID_SURFACE, 1, 0);
}

uint32_t *DUZ2DecodeDevice9_exc::SetSliceParameter_AVS_CnM(uint32_t *cursor, uint32_t *listStart)
{
    const AVS_PicParams *pp = avsParameters(buffers[DUZ2_BUFFER_PICTURE_PARAMS]);
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const uint32_t offset = bits.bufferData ? 0 : bits.dataOffset;
    cursor = PutCnMRegister(cursor, CNM_BITSTREAM_BYTES_REGISTER, bits.dataSize);
    cursor = PutCnMAddress(cursor, listStart, CNM_BITSTREAM_ADDRESS_REGISTER, &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING],
                           kBitstreamId, 0, offset);
    cursor = PutCnMWork(cursor, cnmContextAvs->workBase, cnmContextAvs->instanceId, kAvsCodec);
    cursor = PutCnMRegister(cursor, CNM_TIME_OUT_ON_REGISTER, 1);
    cursor = PutCnMRegister(cursor, CNM_TIME_OUT_REGISTER,
                            CnMTimeOut(bits.dataSize, pp->wPicWidthInMBminus1 + 1u, pp->wPicHeightInMBminus1 + 1u));
    cursor = PutCnMRegister(cursor, CNM_DECODE_MODE_REGISTER, 0);
    cursor = PutCnMRegister(cursor, CNM_DECODE_MODE_REGISTER, 0);
    cursor = PutCnMRegister(cursor, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    return PutCnMRegister(cursor, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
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
    // The context's reset goes with its first list the engine took.
    _CNM_Kickoff_Param kickoff{};
    uint32_t *start = kickoff.regList;
    uint32_t *list = start;
    if (cnmContextAvs->resetPending)
        list = PutCnMRegister(list, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    list = FirmWareSetting_CnM(list);
    list = SetPictureParameter_AVS_CnM(list, start);
    list = SetSliceParameter_AVS_CnM(list, start);
    uint32_t status = StoreCnMBitstream();
    if (status != 0) {
        memMan.DropQueues();
        return status;
    }
    status = KickOffCnMPicture(&kickoff, list, pp->wDecodedPictureIndex);
    if (status != 0)
        return status;
    cnmContextAvs->resetPending = 0;

    const uint32_t wMB = pp->wPicWidthInMBminus1 + 1u, hMB = pp->wPicHeightInMBminus1 + 1u;
    if (server->options.KQGDW_Enable_CnM_Dump == 1) {
        vpmi9_WaitExternalFence(server, &memMan, nullptr, FENCE_TYPE_CNM, cnmFenceCount, &fenceRecord);
        DumpImage_CnM(pp->wDecodedPictureIndex, 3, CnMDumpSize(wMB, hMB), dumpFrameCount == 0);
        DumpCmd_CnM(start, list, dumpFrameCount == 0, dumpFrameCount);
        Dump_DXVA_AVS_CnM();
    }
    RecordMpegStatistics(LocateAVSPicture().count, buffers[DUZ2_BUFFER_BITSTREAM].dataSize, pp->bPicStructure,
                         wMB, hMB, VPM9_STATISTICS_CODEC_AVS, VPM9_STATISTICS_ENGINE_CNM);
    return 0;
}
