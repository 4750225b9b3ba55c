// MPEG-2 and MPEG-4 Part 2 pictures on the CnM engine. Each execute becomes one list of
// (register, value) pairs: the context's reset pair once, the firmware preamble, the
// picture's registers (sizes, the surfaces of the picture and its references as register
// triples, the matrices) and the slice registers that point the engine at the bitstream
// and fire it. The addresses in the list are relocated by command patches.
#include <algorithm>
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/cnm_contexts.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

namespace {

constexpr uint16_t kNoPicture = 0xFFFF;
// Upper bound for both surface entries and the reference indices compared with it. The triples
// take 12 bytes per entry, so 32 entries span 0x180 bytes from a group's base, and a larger entry
// would write registers beyond the group.
constexpr uint32_t kRegisterSurfaces = CNM_SURFACE_BUFFERS;
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kBitstreamId = VPM9_DRIVERID_BITSTREAM;
constexpr uint32_t kBadInput = RM_VIDEO_NOT_DECODED;

// Registers of the pictures and slices.
enum : uint32_t {
    kMpeg2Bytes = 0x4D00C,       // picture-parameter bytes 12 to 35, six dwords
    kMpeg2Fcodes = 0x4D024,
    kMpeg2Bytes40 = 0x4D028,
    kMpeg2Macroblocks = 0x4D02C,
    kMpeg2Surfaces = 0x4D648,    // 12 bytes per surface entry
    kMpeg4Surfaces = 0x4D5D0,
    kMatrixLoad = 0x4D440,
    kMatrices = 0x4D444,         // 0x80 per matrix
    kCodec = 0x4C16C,
    kChunk = 0x4C10C,
};
constexpr uint32_t kMpeg2Codec = 2;
constexpr uint32_t kMpeg4Codec = 3;
// The chunk and fire values go in pairs: kFirstChunk with CNM_FIRE_PICTURE to start a picture,
// kNextChunk with kFireNext to continue it. Change one only together with its partner.
constexpr uint32_t kFirstChunk = 0x10004;
constexpr uint32_t kNextChunk = 0x10000;
constexpr uint32_t kFireNext = 0x103;
constexpr uint32_t kChunkFillers = 100;
// Has to stay a power of two, because the rounding of the byte count masks with this value minus
// one.
constexpr uint32_t kBitstreamAlignment = 512;

// The context's reset pair at the head of its first list.
uint32_t *putPendingReset(uint32_t *list, uint32_t *resetPending)
{
    // The flag belongs to the codec's context and is cleared as the pair goes in, so the pair
    // heads one list per request and later lists start directly with their own registers.
    if (!*resetPending)
        return list;
    *resetPending = 0;
    return PutCnMRegister(list, CNM_RESET_REGISTER, CNM_RESET_VALUE);
}

// Where the engine reads the bitstream in the ring entry: a host copy is written to the
// entry's start; bytes the front end wrote into the entry are read from the buffer's data
// offset and, for MPEG-2, from the first slice on.
uint64_t ringReadStart(const DecodeBufferRecord &bits, const DXVA_SliceInfo *first)
{
    if (bits.bufferData)
        return 0;
    // The slice's bit offset is cut down to whole bytes: location 100 with bit offset 16 gives
    // 102. The sum is made in 64 bits so that a large location cannot wrap and slip through the
    // size comparison in the picture checks.
    const uint64_t slice = first ? uint64_t{first->dwSliceDataLocation} + first->bStartCodeBitOffset / 8u : 0;
    return bits.dataOffset + slice;
}

uint32_t dword(const uint8_t *bytes)
{
    // Copied bytewise, since the callers pass arbitrary byte positions inside a structure and a
    // cast pointer would depend on alignment and aliasing.
    uint32_t v = 0;
    memcpy(&v, bytes, sizeof v);
    return v;
}

}  // namespace

// -----------------------------------------------------------------------------------
// Shared steps

uint32_t DUZ2DecodeDevice9_exc::CnMPitch(uint32_t wMB) const
{
    // Pitch in bytes at 16 per macroblock. Linear surfaces round up to 32: 45 macroblocks give
    // 720, which becomes 736. Tiled ones keep 720. The plane offsets are computed from this same
    // value, so pitch and offsets must change together.
    const uint32_t pitch = wMB * 16;
    return vpmiIsTiled(renderTarget) ? pitch : (pitch + 31) & ~31u;
}

// A surface entry below the register groups' 32 for a usable picture, else none.
uint32_t DUZ2DecodeDevice9_exc::CnMSurfaceEntry(RM_RESOURCE_EXC *resource, uint32_t index)
{
    // Usability is tested before the lookup, so an unusable picture never reaches
    // FindSurfaceEntryIndex. Both kinds of refusal give DUZ2_SURFACE_FULL, which is the single
    // value the picture checks compare with.
    if (!PictureUsable(resource, index))
        return DUZ2_SURFACE_FULL;
    const uint32_t entry = FindSurfaceEntryIndex(resource, index);
    return entry < kRegisterSurfaces ? entry : DUZ2_SURFACE_FULL;
}

// The triple of entry e: the picture's address, + v and + v + v/4, each relocated.
uint32_t *DUZ2DecodeDevice9_exc::PutSurfaceTriple_CnM(uint32_t *list, const uint32_t *start, uint32_t base,
                                                      uint32_t entry, MM_ALLOCATION_EXC *picture, uint32_t v,
                                                      uint32_t write)
{
    // With v the size of the luma plane, v / 4 is one 4:2:0 chroma plane. A linear 720x480 picture
    // with pitch 736 has v = 353280, giving offsets 0, 353280 and 441600. Tiled pictures pass v =
    // 0, so all three registers get the same address.
    const uint32_t offsets[3] = {0, v, v + v / 4};
    for (uint32_t k = 0; k < 3; ++k) {
        // The patch names the value's position in the list, one word after the register's, hence
        // list + 1. It must be taken before PutCnMRegister moves list on. The same offset goes
        // into the patch and into the value, and the two have to agree.
        memMan.AddCmdPatch(static_cast<uint32_t>(list + 1 - start), picture, kWorkId, write, offsets[k]);
        list = PutCnMRegister(list, base + 12 * entry + 4 * k, picture->kernelWord + offsets[k]);
    }
    return list;
}

// The list's kick-off on the picture's sync words; on success the counters, the ring entry
// and the picture's status record. A refused kick-off leaves them as they were.
uint32_t DUZ2DecodeDevice9_exc::KickOffCnMPicture(_CNM_Kickoff_Param *kickoff, const uint32_t *end, uint32_t index)
{
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, index);
    // Counted in 32-bit words, not pairs, so a list of three pairs gives 6.
    kickoff->regCount = static_cast<uint32_t>(end - kickoff->regList);
    // The kick-off gets the use count as it stands before this picture. It is raised only after
    // success, so the next kick-off on the same picture gets the following value.
    kickoff->syncValue = target->useCount;
    kickoff->waitHandle = target->waitHandle;
    kickoff->gpuSyncId = target->gpuSyncId;
    GetFenceValue(server, FENCE_TYPE_CNM, &cnmFenceCount);
    const uint32_t status = vpmi9_KickOffCnm(server, &memMan, kickoff);
    if (status != 0) {
        // The patches queued while the list was built refer to positions in this list. They are
        // dropped with it so that they do not stay queued for the next one.
        memMan.DropQueues();
        return status;
    }
    target->useCount += 1;
    ++cnmFenceCount;
    // Moves to the next ring entry only here, after the slice registers and the copy of the
    // bitstream have both used the current index. Advancing earlier would make the engine read one
    // entry and the copy fill another.
    bitstreamIndex = (bitstreamIndex + 1) % DUZ2_BITSTREAM_RING;
    // The status records are optional. Where they exist, the picture stores the fence count
    // already raised for this kick-off.
    if (renderTarget->videoInfo) {
        renderTarget->videoInfo[index].cnmDecoded = 1;
        renderTarget->videoInfo[index].cnmFence = cnmFenceCount;
    }
    return 0;
}

// The CnM dump's picture size: linear, or in the tiled layout's 128-aligned rows.
uint32_t DUZ2DecodeDevice9_exc::CnMDumpSize(uint32_t wMB, uint32_t hMB) const
{
    // 384 bytes are one 4:2:0 macroblock, 256 luma and 128 chroma. For 45 by 30 macroblocks the
    // linear size is 518400. The tiled size counts 24 rows per macroblock row and rounds both
    // directions to 128: 720 by 720 becomes 768 by 768, or 589824.
    if (server->options.KQGDW_Enable_CnM_Linear_Mode)
        return wMB * hMB * 384;
    return ((24 * hMB + 127) & ~127u) * ((16 * wMB + 127) & ~127u);
}

// -----------------------------------------------------------------------------------
// MPEG-2

uint32_t DUZ2DecodeDevice9_exc::Mpeg2BadInputCheck_CnM(const DXVA_PictureParameters *pp, uint32_t sliceCount)
{
    // An MPEG-2 slice does not extend over more than one macroblock row, so a full picture needs
    // at least one slice per row: with 30 rows, 29 slices are refused and 30 pass.
    return sliceCount < pp->wPicHeightInMBminus1 + 1u ? 1 : 0;
}

// Shared by the bitstream path and the IDCT and motion compensation path. It looks surface entries
// up again without testing them, so the caller has to have checked the render target's entry
// first.
uint32_t *DUZ2DecodeDevice9_exc::SetPictureParameter_MPEG2_CnM(uint32_t *list, uint32_t *start,
                                                               const DXVA_PictureParameters *pp)
{
    const uint32_t wMB = pp->wPicWidthInMBminus1 + 1u, hMB = pp->wPicHeightInMBminus1 + 1u;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(pp);
    const uint32_t pitch = CnMPitch(wMB);
    // A field picture gives its height in field rows, while the surface holds the whole frame, so
    // v is doubled. With pitch 736, a field of 15 macroblock rows gives 15 * 16 * 736 * 2 =
    // 353280, the same as the frame of 30 rows.
    const uint32_t v = vpmiIsTiled(renderTarget) ? 0 : hMB * 16 * pitch * (pp->bPicStructure == 3 ? 1 : 2);
    if (pp->bPicIntra)
        list = PutCnMRegister(list, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    list = PutCnMRegister(list, CNM_START_REGISTER, 1);
    list = PutCnMRegister(list, CNM_PITCH_REGISTER, pitch);
    // Both sizes stay in macroblocks minus one, height in the upper half: 45 by 30 gives 0x1D002C.
    list = PutCnMRegister(list, CNM_PICTURE_SIZE_REGISTER,
                          static_cast<uint32_t>(pp->wPicHeightInMBminus1) << 16 | pp->wPicWidthInMBminus1);
    for (uint32_t k = 0; k < 6; ++k)
        list = PutCnMRegister(list, kMpeg2Bytes + 4 * k, dword(bytes + 12 + 4 * k));
    list = PutCnMRegister(list, kMpeg2Fcodes, pp->bMV_RPS | static_cast<uint32_t>(pp->wBitstreamFcodes) << 16);
    list = PutCnMRegister(list, kMpeg2Bytes40, dword(bytes + 40));
    const uint32_t e = FindSurfaceEntryIndex(renderTarget, pp->wDecodedPictureIndex);
    // The multiplication puts the entry into both halves of the register: entry 3 becomes 0x30003.
    list = PutCnMRegister(list, CNM_SURFACE_ENTRY_REGISTER, e * 0x10001);
    list = PutSurfaceTriple_CnM(list, start, kMpeg2Surfaces, e,
                                rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex), v, 1);
    // 0xFFFF stays in place for a reference that is not used. A picture with only a forward
    // reference in entry 5 ends up with 0xFFFF0005, as the backward entry takes the upper half.
    uint32_t entries[2] = {0xFFFF, 0xFFFF};
    // The index fields count only when these flags ask for them: forward for any picture that is
    // not intra, backward only with backward prediction. CheckMPEG2Picture_CnM applies the same
    // rule, so the two have to be changed together.
    const bool used[2] = {!pp->bPicIntra, pp->bPicBackwardPrediction != 0};
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    for (uint32_t k = 0; k < 2; ++k) {
        if (!used[k] || indices[k] >= kRegisterSurfaces)
            continue;
        entries[k] = FindSurfaceEntryIndex(refSurfaces[k], indices[k]);
        // The references are patched with write 0, unlike the render target's triple above, and
        // use the same v, so they have to share the target's layout and size.
        list = PutSurfaceTriple_CnM(list, start, kMpeg2Surfaces, entries[k],
                                    rmSubresourceAllocation(refSurfaces[k], indices[k]), v, 0);
    }
    return PutCnMRegister(list, CNM_REFERENCE_ENTRIES_REGISTER, entries[1] << 16 | entries[0]);
}

uint32_t *DUZ2DecodeDevice9_exc::SetInverseQuantMatrix_MPEG2_CnM(uint32_t *list, const DXVA_QmatrixData *q)
{
    list = PutCnMRegister(list, kMatrixLoad, 0x101);
    for (uint32_t k = 0; k < 4; ++k) {
        // A matrix not marked as new gets no registers in this list; its place in the register
        // block is skipped, not closed up.
        if (!q->bNewQmatrix[k])
            continue;
        // Two of the 64 coefficients share a register, the even one in the lower half. For k = 1
        // and j = 3, coefficients 6 and 7 go to 0x4D444 + 0x80 + 0xC = 0x4D4D0. The coefficients
        // keep the order in which they were delivered.
        for (uint32_t j = 0; j < 32; ++j)
            list = PutCnMRegister(list, kMatrices + 0x80 * k + 4 * j,
                       q->Qmatrix[k][2 * j] | static_cast<uint32_t>(q->Qmatrix[k][2 * j + 1]) << 16);
    }
    return list;
}

// The bitstream's registers and the fire: the first execute of a frame starts the picture,
// a later one continues it.
uint32_t *DUZ2DecodeDevice9_exc::SetSliceParameter_MPEG2_CnM(uint32_t *list, uint32_t *start,
                                                             const DXVA_PictureParameters *pp,
                                                             const DXVA_SliceInfo *first, uint32_t bitstreamSize)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    MM_ALLOCATION_EXC *entry = &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const auto offset = static_cast<uint32_t>(ringReadStart(bits, first));
    // The length is rounded up to whole 512-byte units: 1000 becomes 1024, and 1024 stays.
    list = PutCnMRegister(list, CNM_BITSTREAM_BYTES_REGISTER,
                          (bitstreamSize + kBitstreamAlignment - 1) & ~(kBitstreamAlignment - 1));
    // The address needs the same offset in patch and value. It is 0 for a host copy, matching
    // DecodeMPEG2VLD_CnM, which then copies from the first slice to the start of the entry.
    memMan.AddCmdPatch(static_cast<uint32_t>(list + 1 - start), entry, kBitstreamId, 0, offset);
    list = PutCnMRegister(list, CNM_BITSTREAM_ADDRESS_REGISTER, entry->kernelWord + offset);
    list = PutCnMWork(list, cnmContextMpeg2->workBase, cnmContextMpeg2->instanceId, kMpeg2Codec);
    list = PutCnMRegister(list, CNM_TIME_OUT_ON_REGISTER, 1);
    list = PutCnMRegister(list, CNM_TIME_OUT_REGISTER,
               CnMTimeOut(bitstreamSize, pp->wPicWidthInMBminus1 + 1u, pp->wPicHeightInMBminus1 + 1u));
    list = PutCnMRegister(list, CNM_DECODE_MODE_REGISTER, 0);
    list = PutCnMRegister(list, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    // Clearing the flag here makes the next execute a continuation, with neither preamble nor
    // picture registers. DecodeMPEG2VLD_CnM tests the same flag before calling this method, and
    // that order must hold or the first list would lack its picture.
    if (inFrame) {
        inFrame = 0;
        list = PutCnMRegister(list, kChunk, kFirstChunk);
        return PutCnMRegister(list, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
    }
    // These pairs repeat the value already written above, so they change no setting and only
    // lengthen the list ahead of the chunk and fire registers. They take 200 words, which counts
    // when sizing the register list.
    for (uint32_t i = 0; i < kChunkFillers; ++i)
        list = PutCnMRegister(list, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    // Overrides the 1 written earlier in this list: a continuing chunk is fired with this register
    // at 0, a first chunk with it at 1.
    list = PutCnMRegister(list, CNM_TIME_OUT_ON_REGISTER, 0);
    list = PutCnMRegister(list, kChunk, kNextChunk);
    return PutCnMRegister(list, CNM_FIRE_REGISTER, kFireNext);
}

// The registers every CnM list names the engine's work area and instance with.
uint32_t *DUZ2DecodeDevice9_exc::PutCnMWork(uint32_t *list, uint32_t workBase, uint32_t instanceId, uint32_t codec)
{
    for (uint32_t reg : CNM_ZERO_REGISTERS)
        list = PutCnMRegister(list, reg, 0);
    list = PutCnMRegister(list, CNM_WORK_BASE_REGISTER, workBase);
    list = PutCnMRegister(list, CNM_INSTANCE_REGISTER, instanceId);
    return PutCnMRegister(list, kCodec, codec);
}

// A picture of the CnM MPEG-2 path: the render target's picture, each reference it names
// below 32, every surface entry within the register groups, and a bitstream the ring
// entry holds where the engine reads it.
uint32_t DUZ2DecodeDevice9_exc::CheckMPEG2Picture_CnM(const Mpeg2Picture &picture)
{
    const DXVA_PictureParameters *pp = picture.params;
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const MM_ALLOCATION_EXC &entry = cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    // The engine is told to read the full dataSize from the start position, so the sum of both
    // must fit: a slice at byte 100 with dataSize 1000 needs an entry of 1100 bytes. With no
    // slices a null pointer is passed, so slices[0] is not touched.
    if (!pp || !picture.slices || !renderTarget || !refSurfaces || !entry.hAllocation ||
        ringReadStart(bits, picture.count ? &picture.slices[0] : nullptr) + bits.dataSize > entry.size)
        return DUZ2_DECODE_INVALID;
    if (CnMSurfaceEntry(renderTarget, pp->wDecodedPictureIndex) == DUZ2_SURFACE_FULL)
        return DUZ2_DECODE_INVALID;
    const bool used[2] = {!pp->bPicIntra, pp->bPicBackwardPrediction != 0};
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    // A used reference with an index of 32 or more is not refused here. The picture registers skip
    // it and leave 0xFFFF as its entry.
    for (uint32_t k = 0; k < 2; ++k)
        if (used[k] && indices[k] < kRegisterSurfaces &&
            CnMSurfaceEntry(refSurfaces[k], indices[k]) == DUZ2_SURFACE_FULL)
            return DUZ2_DECODE_INVALID;
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeMPEG2VLD_CnM()
{
    const Mpeg2Picture picture = LocateMPEG2Picture();
    const uint32_t checked = CheckMPEG2Picture_CnM(picture);
    if (checked != 0)
        return checked;
    const DXVA_PictureParameters *pp = picture.params;
    const uint32_t p = pp->wDecodedPictureIndex;
    // Comes after the picture check, so the index is known to be usable when the picture is
    // flagged. The call then returns 0 without building a list, and neither the ring index nor
    // inFrame changes.
    if (Mpeg2BadInputCheck_CnM(pp, picture.count) || picture.count == 0) {
        FlagBadPicture(p);
        return 0;
    }
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const uint32_t bitstreamSize = bits.dataSize;
    _CNM_Kickoff_Param kickoff{};
    // start stays at the head of the list for the whole build, because every patch position and
    // the final word count are measured from it; only list moves.
    uint32_t *start = kickoff.regList;
    uint32_t *list = start;
    list = putPendingReset(list, &cnmContextMpeg2->resetPending);
    if (inFrame) {
        list = FirmWareSetting_CnM(list);
        list = SetPictureParameter_MPEG2_CnM(list, start, pp);
        if (picture.matrices)
            list = SetInverseQuantMatrix_MPEG2_CnM(list, picture.matrices);
    }
    list = SetSliceParameter_MPEG2_CnM(list, start, pp, &picture.slices[0], bitstreamSize);
    if (bits.bufferData) {
        // The engine reads a host copy from byte 0 of the entry, so the copy has to begin at the
        // first slice. With offset 0, dataSize 5000 and the slice at 100, from is 100 and 4900
        // bytes are copied. A slice starting at or past the end copies none.
        const uint32_t from = bits.dataOffset + picture.slices[0].dwSliceDataLocation +
                              picture.slices[0].bStartCodeBitOffset / 8u;
        const uint32_t held = bits.dataOffset + bits.dataSize;
        const uint32_t bytes = from < held ? std::min(bitstreamSize, held - from) : 0;
        const uint32_t saved = SaveSliceDateInVideoMemory_CnM(
            server, cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], bytes, bits.bufferData + from);
        // The list has already queued its patches by now, so leaving here must drop them, as a
        // refused kick-off does.
        if (saved != 0) {
            memMan.DropQueues();
            return saved;
        }
    }
    const uint32_t status = KickOffCnMPicture(&kickoff, list, p);
    if (status != 0)
        return status;

    const uint32_t wMB = pp->wPicWidthInMBminus1 + 1u, hMB = pp->wPicHeightInMBminus1 + 1u;
    if (server->options.KQGDW_Enable_CnM_Dump == 1) {
        // For a field the size covers both fields, as hMB counts only the rows of one.
        const uint32_t size = CnMDumpSize(wMB, hMB) * (pp->bPicStructure == 3 ? 1 : 2);
        DumpImage_CnM(p, pp->bPicStructure, size, dumpFrameCount == 0);
        Dump_DXVA_MPEG2_CnM();
    }
    RecordMpegStatistics(picture.count, bitstreamSize, pp->bPicStructure, wMB, hMB, VPM9_STATISTICS_CODEC_MPEG2,
                         VPM9_STATISTICS_ENGINE_CNM);
    return 0;
}

uint32_t *DUZ2DecodeDevice9_exc::SetMacroblock_MPEG2_CnM(uint32_t *list, uint32_t *start)
{
    const DecodeBufferRecord &residual = buffers[DUZ2_BUFFER_RESIDUAL];
    // This path feeds the engine from two places: the macroblock buffer here, and the ring entry,
    // which holds the residual data instead of a bitstream. Both are read from their start.
    memMan.AddCmdPatch(static_cast<uint32_t>(list + 1 - start), &mpeg2IdctMacroblocks, kWorkId, 0, 0);
    list = PutCnMRegister(list, kMpeg2Macroblocks, mpeg2IdctMacroblocks.kernelWord);
    // The exact size of the residual data, without the 512-byte rounding of the bitstream path.
    list = PutCnMRegister(list, CNM_BITSTREAM_BYTES_REGISTER, residual.dataSize);
    MM_ALLOCATION_EXC *entry = &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    memMan.AddCmdPatch(static_cast<uint32_t>(list + 1 - start), entry, kWorkId, 0, 0);
    list = PutCnMRegister(list, CNM_BITSTREAM_ADDRESS_REGISTER, entry->kernelWord);
    for (uint32_t reg : CNM_ZERO_REGISTERS)
        list = PutCnMRegister(list, reg, 0);
    list = PutCnMRegister(list, CNM_TIME_OUT_ON_REGISTER, 1);
    list = PutCnMRegister(list, CNM_TIME_OUT_REGISTER, CNM_SHORT_TIME_OUT);
    // Mode 1 has the engine start at the inverse transform, mode 2 at motion compensation; the
    // bitstream path writes 0 to the same register. For any other device type the register is not
    // written.
    if (deviceType == VPM9_DECODE_MPEG2_IDCT || deviceType == VPM9_DECODE_MPEG2_MOCOMP)
        list = PutCnMRegister(list, CNM_DECODE_MODE_REGISTER, deviceType == VPM9_DECODE_MPEG2_IDCT ? 1 : 2);
    // The same registers as PutCnMWork writes, but here the time-out and the mode stand between
    // the zero registers and the work base.
    list = PutCnMRegister(list, CNM_WORK_BASE_REGISTER, cnmContextMpeg2->workBase);
    list = PutCnMRegister(list, CNM_INSTANCE_REGISTER, cnmContextMpeg2->instanceId);
    list = PutCnMRegister(list, kCodec, kMpeg2Codec);
    list = PutCnMRegister(list, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    return PutCnMRegister(list, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
}

uint32_t DUZ2DecodeDevice9_exc::DecodeMPEG2IDCTMC_CnM()
{
    const Mpeg2Picture picture = LocateMPEG2Picture();
    const DXVA_PictureParameters *pp = picture.params;
    const DecodeBufferRecord &residual = buffers[DUZ2_BUFFER_RESIDUAL];
    const MM_ALLOCATION_EXC &entry = cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    // The residual data is read from the start of the ring entry, so its size alone is compared
    // with the entry's.
    if (!pp || !cnmContextMpeg2 || !renderTarget || !refSurfaces || !entry.hAllocation ||
        residual.dataSize > entry.size || CnMSurfaceEntry(renderTarget, pp->wDecodedPictureIndex) == DUZ2_SURFACE_FULL)
        return DUZ2_DECODE_INVALID;
    const uint32_t prepared =
        PrepareMPEG2Decode(deviceType, 0, (pp->wPicWidthInMBminus1 + 1u) * (pp->wPicHeightInMBminus1 + 1u));
    // Only a status that is negative as a signed number stops the picture. Other non-zero values
    // go on, unlike the kick-off's status, where anything but 0 is a failure.
    if (static_cast<int32_t>(prepared) < 0)
        return prepared;
    _CNM_Kickoff_Param kickoff{};
    uint32_t *start = kickoff.regList;
    uint32_t *list = start;
    list = putPendingReset(list, &cnmContextMpeg2->resetPending);
    // inFrame is not consulted on this path: each call puts the preamble and the picture registers
    // and fires a whole picture.
    list = FirmWareSetting_CnM(list);
    list = SetPictureParameter_MPEG2_CnM(list, start, pp);
    list = SetMacroblock_MPEG2_CnM(list, start);
    const uint32_t status = KickOffCnMPicture(&kickoff, list, pp->wDecodedPictureIndex);
    if (status != 0)
        return status;
    if (server->options.KQGDW_Enable_CnM_Dump == 1) {
        const uint32_t wMB = pp->wPicWidthInMBminus1 + 1u, hMB = pp->wPicHeightInMBminus1 + 1u;
        DumpImage_CnM(pp->wDecodedPictureIndex, pp->bPicStructure, CnMDumpSize(wMB, hMB), dumpFrameCount == 0);
        DumpCmd_CnM(start, list, 0, dumpFrameCount);
    }
    // Updated directly and not through RecordMpegStatistics, because the decode mode depends on
    // the device type. It is reached only after a successful kick-off.
    vpmi9_UpdateStatistics(statsSemId, statsSegment, [&](VPM9_STATISTICS &st) {
        st.decodeMode = deviceType == VPM9_DECODE_MPEG2_IDCT ? VPM9_STATISTICS_MODE_IDCT : VPM9_STATISTICS_MODE_MC;
        st.codec = VPM9_STATISTICS_CODEC_MPEG2;
        st.engine = VPM9_STATISTICS_ENGINE_CNM;
    });
    return 0;
}

// -----------------------------------------------------------------------------------
// MPEG-4 Part 2

uint32_t *DUZ2DecodeDevice9_exc::SetPictureParameter_MPEG4_CnM(uint32_t *list, uint32_t *start,
                                                               const _DXVA_PicParams_MPEG4_CnM *pp)
{
    // The sizes are taken as macroblocks minus one here: 44 and 29 mean 45 by 30 macroblocks, or
    // 720x480.
    const uint32_t wMB = pp->wPicWidth + 1u, hMB = pp->wPicHeight + 1u;
    const uint32_t pitch = CnMPitch(wMB);
    // Unlike MPEG-2, the height is not doubled for fields, so v covers wPicHeight + 1 macroblock
    // rows whatever the picture structure.
    const uint32_t v = vpmiIsTiled(renderTarget) ? 0 : pitch * hMB * 16;
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    // Takes the place of MPEG-2's intra flag: a picture naming neither reference, such as one with
    // 0xFFFF in both, gets the reset pair before its registers.
    if (indices[0] > kRegisterSurfaces && indices[1] > kRegisterSurfaces)
        list = PutCnMRegister(list, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    list = PutCnMRegister(list, CNM_START_REGISTER, 1);
    list = PutCnMRegister(list, CNM_PITCH_REGISTER, pitch);
    list = PutCnMRegister(list, CNM_PICTURE_SIZE_REGISTER, static_cast<uint32_t>(pp->wPicHeight) << 16 | pp->wPicWidth);
    const uint32_t e = FindSurfaceEntryIndex(renderTarget, pp->wDecodedPictureIndex);
    list = PutCnMRegister(list, CNM_SURFACE_ENTRY_REGISTER, e * 0x10001);
    list = PutSurfaceTriple_CnM(list, start, kMpeg4Surfaces, e,
                                rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex), v, 1);
    uint32_t entries[2] = {0xFFFF, 0xFFFF};
    for (uint32_t k = 0; k < 2; ++k) {
        // The index alone decides whether a reference is used; no prediction flags are read. A
        // forward index of 4 with a backward 0xFFFF writes one triple and leaves 0xFFFF in the
        // upper half of the entries register.
        if (indices[k] >= kRegisterSurfaces)
            continue;
        entries[k] = FindSurfaceEntryIndex(refSurfaces[k], indices[k]);
        list = PutSurfaceTriple_CnM(list, start, kMpeg4Surfaces, entries[k],
                                    rmSubresourceAllocation(refSurfaces[k], indices[k]), v, 1);
    }
    list = PutCnMRegister(list, CNM_REFERENCE_ENTRIES_REGISTER, entries[1] << 16 | entries[0]);
    // The motion vector buffer belongs to the context, so successive pictures are given the same
    // one. It is patched with write 1.
    memMan.AddCmdPatch(static_cast<uint32_t>(list + 1 - start), &cnmContextMpeg4->mvBuffer, kWorkId, 1, 0);
    return PutCnMRegister(list, CNM_MV_BUFFER_REGISTER, cnmContextMpeg4->mvBuffer.kernelWord);
}

uint32_t *DUZ2DecodeDevice9_exc::SetSliceParameter_MPEG4_CnM(uint32_t *list, uint32_t *start,
                                                             const _DXVA_PicParams_MPEG4_CnM *pp)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    MM_ALLOCATION_EXC *entry = &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    // No slice is passed, so data already in the ring is read from the buffer's data offset and
    // not from the first slice.
    const auto offset = static_cast<uint32_t>(ringReadStart(bits, nullptr));
    // The byte count goes in unrounded, unlike in the MPEG-2 path.
    list = PutCnMRegister(list, CNM_BITSTREAM_BYTES_REGISTER, bits.dataSize);
    memMan.AddCmdPatch(static_cast<uint32_t>(list + 1 - start), entry, kBitstreamId, 0, offset);
    list = PutCnMRegister(list, CNM_BITSTREAM_ADDRESS_REGISTER, entry->kernelWord + offset);
    list = PutCnMWork(list, cnmContextMpeg4->workBase, cnmContextMpeg4->instanceId, kMpeg4Codec);
    list = PutCnMRegister(list, CNM_TIME_OUT_ON_REGISTER, 1);
    list = PutCnMRegister(list, CNM_TIME_OUT_REGISTER, CnMTimeOut(bits.dataSize, pp->wPicWidth + 1u, pp->wPicHeight + 1u));
    list = PutCnMRegister(list, CNM_DECODE_MODE_REGISTER, pp->bDivX311 == 1 ? 1 : 0);
    list = PutCnMRegister(list, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    // There is no continuation here: each MPEG-4 execute fires a complete picture, so its
    // bitstream has to arrive in one piece.
    return PutCnMRegister(list, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
}

// The picture's sizes in pixels, its render target's picture and each reference below 32
// with surface entries within the register groups, and a bitstream the ring entry holds
// where the engine reads it.
uint32_t DUZ2DecodeDevice9_exc::CheckMPEG4Picture_CnM(const _DXVA_PicParams_MPEG4_CnM *pp)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    const MM_ALLOCATION_EXC &entry = cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    if (!pp || !renderTarget || !refSurfaces || !entry.hAllocation ||
        ringReadStart(bits, nullptr) + bits.dataSize > entry.size)
        return DUZ2_DECODE_INVALID;
    // Has to be tested before the sizes are used as macroblocks minus one, since a zero would then
    // count as one macroblock.
    if (pp->wPicWidth == 0 || pp->wPicHeight == 0)
        return DUZ2_DECODE_INVALID;
    if (CnMSurfaceEntry(renderTarget, pp->wDecodedPictureIndex) == DUZ2_SURFACE_FULL)
        return DUZ2_DECODE_INVALID;
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    for (uint32_t k = 0; k < 2; ++k)
        if (indices[k] < kRegisterSurfaces && CnMSurfaceEntry(refSurfaces[k], indices[k]) == DUZ2_SURFACE_FULL)
            return DUZ2_DECODE_INVALID;
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeMPEG4VLD_CnM()
{
    const DecodeBufferRecord &ppRecord = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    _DXVA_PicParams_MPEG4_CnM *pp = nullptr;
    // A missing or too short record leaves pp null, which CheckMPEG4Picture_CnM turns into
    // DUZ2_DECODE_INVALID before anything reads it.
    if (ppRecord.bufferData && ppRecord.dataSize >= sizeof *pp)
        pp = reinterpret_cast<_DXVA_PicParams_MPEG4_CnM *>(ppRecord.bufferData + ppRecord.dataOffset);
    const uint32_t checked = CheckMPEG4Picture_CnM(pp);
    if (checked != 0)
        return checked;
    // Works on the structure inside the parameter buffer itself, so its changes are seen by all
    // later readers of pp. It stays between the check, which needs the sizes as delivered, and the
    // register methods, which read them as macroblocks minus one.
    Patch_MPEG4_PicParams_VDPAU(pp);
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    _CNM_Kickoff_Param kickoff{};
    uint32_t *start = kickoff.regList;
    uint32_t *list = start;
    list = putPendingReset(list, &cnmContextMpeg4->resetPending);
    list = FirmWareSetting_CnM(list);
    list = SetPictureParameter_MPEG4_CnM(list, start, pp);
    list = SetSliceParameter_MPEG4_CnM(list, start, pp);
    // The whole buffer from its data offset goes to the start of the ring entry, where
    // ringReadStart places the engine for a host copy. It must happen before the kick-off, which
    // hands the list over and then advances the ring.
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

    const uint32_t wMB = pp->wPicWidth + 1u, hMB = pp->wPicHeight + 1u;
    if (server->options.KQGDW_Enable_CnM_Dump == 1) {
        DumpImage_CnM(pp->wDecodedPictureIndex, pp->bPicStructure, CnMDumpSize(wMB, hMB), dumpFrameCount == 0);
        Dump_DXVA_MPEG4_CnM();
    }
    // The slice count is derived from the size of the slice control buffer and serves the
    // statistics only; it takes no part in the decoding above.
    const uint32_t slices = buffers[DUZ2_BUFFER_SLICE_CONTROL].dataSize / sizeof(_DXVA_SliceInfo_MPEG4);
    RecordMpegStatistics(slices, bits.dataSize, pp->bPicStructure, wMB, hMB, VPM9_STATISTICS_CODEC_MPEG4,
                         VPM9_STATISTICS_ENGINE_CNM);
    return 0;
}
