// VC-1 and WMV9 bitstream pictures on the VCP engine. Per picture the driver copies the
// engine program, its debug build and switch table, and the picture's bytes into video
// memory, builds a command buffer of a picture header (seven relocated address pairs),
// one first-pass block per slice (each describing the slice after it), one second-pass
// block per slice with the picture's flags, sizes and work addresses, a fence write and
// a terminator, and kicks the VCP engine with one entry per block. Also here: the
// routing's post steps, which have nothing to do.
#include <algorithm>
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/vc1_picture.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

namespace {

// Turns one VC-1 picture's parameters, slice records and bitstream into a kick-off of the VCP
// engine. DecodeVC1VLD drives the work in a fixed order: check the picture, make the work
// allocations, upload programs and data, read the fence value, then write and submit the blocks.
// The block writers do no checking of their own and rely on CheckVC1Picture for slice count, slice
// order and a grid that fits. The allocations, the fence count and the last two picture indices
// are members of the device object, shared by these steps.
constexpr uint32_t kBlockBytes = 1024;
constexpr uint32_t kBlockDwords = kBlockBytes / 4;
// The command buffer and the kick-off's slice table hold this many slices.
constexpr uint32_t kMaxSlices = 255;
// Kick-off entries for first-pass blocks carry this fixed length, while second-pass entries carry
// the length of their slice.
constexpr uint32_t kFirstPassLength = 320;
constexpr uint32_t kFenceOffset = 64;
// Byte offset of the fence write inside its block. 256 is dword 64, beyond both the header's
// fourteen words and the last block field at dword 30, so the write overlaps neither.
constexpr uint32_t kFenceWriteByte = 256;
// Has to stay even, because WriteVC1Header relocates the words two at a time and reads word i + 1.
constexpr uint32_t kHeaderWords = 14;
constexpr uint16_t kNoPicture = 0xFFFF;
constexpr uint8_t kFramePicture = 3;
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kPictureId = VPM9_DRIVERID_PICTURE;
constexpr uint32_t kCommandWrite = 2;
// Used for both vector buffers, so either one can be named as the output in WriteVC1Header.
constexpr uint32_t kMvBytes = 0xFF000;
// KQGDW_VideoSigMode: the performance log.
constexpr uint32_t kPerformanceLog = 1u << 6;

// Block dwords; the first-pass block's own fields share the low ones.
enum : uint32_t {
    kMbInfo = 0,
    kIndex = 1,
    kPosition = 2,
    kLength = 3,
    kFlags = 4,
    kSize = 5,
    kField = 6,
    kGrid = 8,
    kFirstFrame = 9,        // first pass: dumpFrameCount, picture work, ...
    kWorkC = 9,             // second pass: the work addresses, ...
    kRows = 21,
    kFrame = 22,
    kForwardIndex = 23,
    kBackwardIndex = 24,
    kMvOut = 25,
    kSwitchTable = 28,
    kOwnOffset = 29,
    kLast = 30,
};

uint32_t bit(uint8_t byte, uint32_t n)
{
    return byte >> n & 1u;
}



// Despite its name, the field is read as a pixel width minus one, and the sum rounds up to whole
// 16-pixel macroblocks: 1919 gives 1935 >> 4 = 120, and 1920 gives 121.
uint32_t columns(const DXVA_PictureParameters *pp)
{
    return (pp->wPicWidthInMBminus1 + 16u) >> 4;
}

// Rounds up like columns(): 1079 gives 1095 >> 4 = 68. This ignores the picture structure;
// WriteVC1SecondPass does the halving for field pictures.
uint32_t rows(const DXVA_PictureParameters *pp)
{
    return (pp->wPicHeightInMBminus1 + 16u) >> 4;
}

// The start offset counts bits. Its whole bytes are added here, and the remaining bits travel
// separately in the low bits of kLength: location 40 with offset 35 gives byte 44 and bit 3.
uint32_t position(const DXVA_SliceInfo &s)
{
    return s.dwSliceDataLocation + (s.bStartCodeBitOffset >> 3);
}

// The picture's flags word: the sequence and entry-point bits the front ends packed into
// the parameters, the picture type and the profile.
uint32_t flagsWord(const DXVA_PictureParameters *pp)
{
    const uint8_t r = pp->bPicSpatialResid8, o = pp->bPicOverflowBlocks, c = pp->bPicDeblockConfined;
    // The source bits do not keep their order, so they are moved one by one; bits 7 and 6 of
    // bPicDeblockConfined, for example, land at 6 and 7. The picture type starts at bit 20, so a B
    // picture adds 2 << 20. Advanced profile sets both bits 24 and 25.
    return bit(pp->bPicDeblocked, 6) | (o >> 6 & 3u) << 1 | (r >> 1 & 3u) << 3 | bit(c, 5) << 5 | bit(c, 7) << 6 |
           bit(c, 6) << 7 | bit(r, 7) << 8 | bit(r, 6) << 9 | bit(c, 4) << 10 | bit(c, 3) << 11 | bit(c, 0) << 12 |
           bit(r, 3) << 13 | bit(c, 1) << 14 | bit(r, 0) << 15 | (o & 7u) << 16 | bit(o, 5) << 19 |
           Vc1Coding(pp) << 20 | bit(o, 4) << 23 | (Vc1Advanced(pp) ? 3u : 0u) << 24 | bit(r, 4) << 30 |
           bit(r, 5) << 31;
}

}  // namespace

// -----------------------------------------------------------------------------------
// The allocations

uint32_t DUZ2DecodeDevice9_exc::PrepareVC1VLDDecode()
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    if (!pp)
        return DUZ2_DECODE_INVALID;
    // Eight bytes per macroblock, rounded up to a multiple of 256: a 45 by 30 grid needs 10800
    // bytes and gets 11008.
    const uint32_t mbInfoBytes = (columns(pp) * rows(pp) * 8 + 255) & ~255u;
    // Summed over the same list that FillVC1Allocation copies from, so the tables fit the
    // allocation however the list changes.
    uint32_t vlcBytes = 0;
    for (const Vc1VlcTable &t : Vc1VlcTables)
        vlcBytes += *t.size;
    const WorkAllocation common[] = {
        {&fenceRecord, 1024, MM_POOL_LOCAL},
        {&perfCounters, 1024, MM_POOL_LOCAL},
        {&vc1WorkC, 0x4000, MM_POOL_LOCAL},
    };
    // Made for the bitstream device type alone. Vc1AllocationsPresent wants these too, so a new
    // entry in any of the three lists belongs there as well.
    const WorkAllocation picture[] = {
        {&vc1MbInfo, mbInfoBytes, MM_POOL_LOCAL},
        {&vc1VlcTables, (vlcBytes + 255) & ~255u, MM_POOL_LOCAL},
        {&vc1MvBuffer, kMvBytes, MM_POOL_LOCAL},
        {&vc1MvScratch, kMvBytes, MM_POOL_LOCAL},
        {&vc1PictureWork, 0xD17100, MM_POOL_LOCAL},
        {&vc1CommandBuffer, 0x80000, MM_POOL_NONLOCAL},
    };
    const WorkAllocation programs[] = {
        {&vc1SwitchTable, DUZ2_VC1_SWITCH_TABLE_BYTES, MM_POOL_NONLOCAL},
        {&vc1Microcode, 0x100000, MM_POOL_NONLOCAL},
        {&vc1MicrocodeDebug, 0x100000, MM_POOL_LOCAL},
        {&vcpWorkA, 0x8000, MM_POOL_LOCAL},
        {&vc1WorkB, 0x40000, MM_POOL_LOCAL},
        {&vcpState4800, 4800, MM_POOL_NONLOCAL},
    };
    const AllocationFiller fill = &DUZ2DecodeDevice9_exc::FillVC1Allocation;
    // A negative status ends the preparation, so later groups are not attempted once an earlier
    // one has failed.
    uint32_t status = CreateWorkAllocations(common, std::size(common), fill);
    if (static_cast<int32_t>(status) < 0)
        return status;
    if (deviceType == VPM9_DECODE_VC1_VLD) {
        status = CreateWorkAllocations(picture, std::size(picture), fill);
        if (static_cast<int32_t>(status) < 0)
            return status;
    }
    return CreateWorkAllocations(programs, std::size(programs), fill);
}

// Zeros, or the VLC tables back to back.
uint32_t DUZ2DecodeDevice9_exc::FillVC1Allocation(MM_ALLOCATION_EXC *allocation)
{
    // The allocation is recognised by its member's address. One that is in neither this list nor
    // the VLC case is left as it was created, and 0 is returned, so an allocation that must start
    // as zeros has to be named here.
    const bool zeroed = allocation == &fenceRecord || allocation == &vc1MbInfo || allocation == &vc1MvScratch ||
                        allocation == &vc1PictureWork || allocation == &vcpState4800;
    if (!zeroed && allocation != &vc1VlcTables)
        return 0;
    void *cpu = nullptr;
    // A null pointer afterwards is the failure test; the call's own result is not looked at.
    memMan.GetAllocationBuffer(allocation, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu)
        return DUZ2_DECODE_INVALID;
    uint8_t *bytes = static_cast<uint8_t *>(cpu);
    if (zeroed) {
        memset(bytes, 0, static_cast<size_t>(allocation->size));
    } else {
        // Each table starts right where the previous one ends, with no alignment between them. The
        // bytes gained by rounding the allocation up to 256 are not written.
        for (const Vc1VlcTable &t : Vc1VlcTables) {
            memcpy(bytes, *t.table, *t.size);
            bytes += *t.size;
        }
    }
    memMan.ReleaseAllocationBuffer(allocation);
    return 0;
}

// Tests the handles of all three lists in PrepareVC1VLDDecode. The bitstream ring entry is not
// among them; CheckVC1Picture tests that one.
bool DUZ2DecodeDevice9_exc::Vc1AllocationsPresent() const
{
    for (const MM_ALLOCATION_EXC *a : {&fenceRecord, &perfCounters, &vc1WorkC, &vc1MbInfo, &vc1VlcTables, &vc1MvBuffer,
                                       &vc1MvScratch, &vc1PictureWork, &vc1CommandBuffer, &vc1SwitchTable,
                                       &vc1Microcode, &vc1MicrocodeDebug, &vcpWorkA, &vc1WorkB, &vcpState4800})
        if (!a->hAllocation)
            return false;
    return true;
}

// -----------------------------------------------------------------------------------
// The picture

DUZ2DecodeDevice9_exc::Vc1Picture DUZ2DecodeDevice9_exc::LocateVC1Picture() const
{
    // Value initialisation leaves null pointers and a zero count, which is what callers see for a
    // missing buffer.
    Vc1Picture picture{};
    // The parameters are accepted only if the buffer holds the whole structure. The result points
    // into the buffer rather than holding a copy, so it is good only while that buffer stays in
    // place.
    const DecodeBufferRecord &pp = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    if (pp.bufferData && pp.dataSize >= sizeof(DXVA_PictureParameters))
        picture.params = reinterpret_cast<DXVA_PictureParameters *>(pp.bufferData + pp.dataOffset);
    if (const DecodeBufferRecord *sc = ExecuteBuffer(DUZ2_BUFFER_SLICE_CONTROL)) {
        picture.slices = reinterpret_cast<const DXVA_SliceInfo *>(sc->bufferData + sc->dataOffset);
        // The division drops a partial record at the end of the buffer.
        picture.count = sc->dataSize / sizeof(DXVA_SliceInfo);
    }
    return picture;
}

// The bitstream device type's picture: the render target's picture, the references it
// names, at most kMaxSlices slices in order within the bitstream, a bitstream the ring
// entry holds and a grid the macroblock work area was made for.
uint32_t DUZ2DecodeDevice9_exc::CheckVC1Picture(const Vc1Picture &picture) const
{
    const DXVA_PictureParameters *pp = picture.params;
    // The null test comes first because the later checks read through pp. A picture without slices
    // passes, and SubmitVC1Picture has a layout for it.
    if (!pp || !renderTarget || deviceType != VPM9_DECODE_VC1_VLD || picture.count > kMaxSlices)
        return DUZ2_DECODE_INVALID;
    if (!PictureUsable(renderTarget, pp->wDecodedPictureIndex) || !ReferenceUsable(0, pp->wForwardRefPictureIndex) ||
        !ReferenceUsable(1, pp->wBackwardRefPictureIndex))
        return DUZ2_DECODE_INVALID;
    const MM_ALLOCATION_EXC &entry = vc1Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    // Compares the whole data size, although the copy may start later, at the first slice's
    // position.
    if (!entry.hAllocation || bits.dataSize > entry.size)
        return DUZ2_DECODE_INVALID;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < picture.count; ++i) {
        const uint32_t location = picture.slices[i].dwSliceDataLocation;
        // Locations may repeat but not go backwards or pass the end of the data. This keeps the
        // unsigned subtraction in sliceLength from wrapping.
        if (location < previous || location > bits.dataSize)
            return DUZ2_DECODE_INVALID;
        previous = location;
    }
    // An existing work area may have been sized for a smaller picture. If there is none yet,
    // PrepareVC1VLDDecode sizes it from this same picture, so there is nothing to compare.
    if (vc1MbInfo.hAllocation && uint64_t{columns(pp)} * rows(pp) * 8 > vc1MbInfo.size)
        return DUZ2_DECODE_INVALID;
    return 0;
}

// A nonzero status from the check, the cut, the upload or the submission ends the call. Statistics
// are recorded only after a successful submission.
uint32_t DUZ2DecodeDevice9_exc::DecodeVC1VLD()
{
    const Vc1Picture picture = LocateVC1Picture();
    uint32_t status = CheckVC1Picture(picture);
    if (status != 0)
        return status;
    const DXVA_PictureParameters *pp = picture.params;
    const uint16_t index = pp->wDecodedPictureIndex;
    // Other profiles store 0, so a value left by an earlier picture in the same surface does not
    // linger.
    if (renderTarget->videoInfo)
        renderTarget->videoInfo[index].rangeMapping = Vc1Advanced(pp) ? pp->bPicOBMC : 0;
    const uint32_t prepared = PrepareVC1VLDDecode();
    // The handles decide whether to go on; the status from the preparation only selects the error
    // code when one is missing.
    if (!Vc1AllocationsPresent())
        return static_cast<int32_t>(prepared) < 0 ? prepared : DUZ2_DECODE_INVALID;
    // Slot 0 becomes the previous picture's index, which the first-pass blocks report. The shift
    // comes before the cut, so a picture that is then skipped still counts as the previous one.
    lastFrameIdx[0] = lastFrameIdx[1];
    lastFrameIdx[1] = index;
    bool decode = true;
    status = VC1VectorCut(&decode);
    // When the cut clears decode with status 0, the call returns success without uploading or
    // submitting anything.
    if (status != 0 || !decode)
        return status;
    status = UploadVC1Picture(picture);
    if (status != 0)
        return status;
    // Has to precede the submission, since the fence write in the command buffer is this count
    // plus one.
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    status = SubmitVC1Picture(picture);
    if (status != 0)
        return status;

    if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
        VcpPerformanceLog();
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    RecordVC1Statistics(pp, picture.count, bits.dataSize, pp->wPicWidthInMBminus1 + 1u,
                        pp->wPicHeightInMBminus1 + 1u, VPM9_STATISTICS_ENGINE_VCP, VPM9_STATISTICS_MODE_VLD);
    return 0;
}

// The programs, the picture's bytes and the cleared half of the macroblock work area.
uint32_t DUZ2DecodeDevice9_exc::UploadVC1Picture(const Vc1Picture &picture)
{
    // Each later copy runs only while the status is still 0, so the first failure is the one
    // returned.
    const DXVA_PictureParameters *pp = picture.params;
    auto *code = const_cast<unsigned char *>(ShaderCode_VC1VLDPic);
    auto *debug = const_cast<unsigned char *>(ShaderCode_VC1VLDPic_dbg);
    auto *table = const_cast<unsigned char *>(ShaderCode_VC1VLDPic_SwitchTable);
    uint32_t status = Videomemcpy(&vc1Microcode, code, ShaderCode_VC1VLDPic_size, 0);
    if (status == 0)
        status = Videomemcpy(&vc1MicrocodeDebug, debug, ShaderCode_VC1VLDPic_dbg_size, 0);
    if (status == 0)
        status = Videomemcpy(&vc1SwitchTable, table, DUZ2_VC1_SWITCH_TABLE_BYTES, 0);
    if (status == 0)
        status = CopyVC1Bitstream(picture, &vc1Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING]);
    // Clears four of the eight bytes held per macroblock, for this picture's grid rather than the
    // allocation's full size.
    if (status == 0)
        status = VideoZeroMemory(&vc1MbInfo, columns(pp) * rows(pp) * 4);
    return status;
}

// dataSize bytes from the first slice's position, cut at the end of the data.
uint32_t DUZ2DecodeDevice9_exc::CopyVC1Bitstream(const Vc1Picture &picture, MM_ALLOCATION_EXC *entry)
{
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    // Absent data is not an error here: the entry keeps its contents and the caller continues.
    if (!bits.bufferData)
        return 0;
    // The minimum keeps the subtraction below from wrapping when the bit offset carries the
    // position past the end. With 1000 bytes of data and a first slice at byte 44, 956 bytes are
    // copied; without slices, everything is.
    const uint32_t first = picture.count ? std::min(position(picture.slices[0]), bits.dataSize) : 0;
    const uint32_t bytes = bits.dataSize - first;
    if (bytes == 0)
        return 0;
    // The copy routine is chosen by the entry's address, so the caller decides by which ring it
    // passes in.
    if (entry == &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING])
        return SaveSliceDateInVideoMemory_CnM(server, *entry, bytes, bits.bufferData + bits.dataOffset + first);
    return Videomemcpy(entry, bits.bufferData + bits.dataOffset + first, bytes, 0);
}

// The header's fourteen words, each pair relocated.
void DUZ2DecodeDevice9_exc::WriteVC1Header(uint32_t *w, const DXVA_PictureParameters *pp)
{
    struct Word {
        MM_ALLOCATION_EXC *allocation;
        MM_DRIVERID_EXC id;
        uint32_t write;
    };
    // In VC-1, direct mode in a B picture takes its vectors from the reference picture's, so B
    // pictures name the scratch buffer as output. Word 8 names vc1MvBuffer for every type.
    // WriteVC1SecondPass makes the same choice for kMvOut.
    MM_ALLOCATION_EXC *mvOut = Vc1Coding(pp) == 2 ? &vc1MvScratch : &vc1MvBuffer;
    const Word words[kHeaderWords] = {
        {&vc1Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], kWorkId, 0},
        {&vc1PictureWork, kWorkId, 0},
        {&vc1SwitchTable, kWorkId, 0},
        {&vc1MbInfo, kWorkId, 0},
        {&vc1WorkC, kWorkId, 0},
        {mvOut, kWorkId, 0},
        {&vc1VlcTables, kWorkId, 0},
        {&vc1SwitchTable, kWorkId, 0},
        {&vc1MvBuffer, kWorkId, 0},
        {ReferenceAllocation(0, pp->wForwardRefPictureIndex), kPictureId, 0},
        {ReferenceAllocation(1, pp->wBackwardRefPictureIndex), kPictureId, 0},
        {rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex), kPictureId, 1},
        {&vcpWorkA, kPictureId, 1},
        {&vc1WorkB, kPictureId, 1},
    };
    // Absent allocations, such as a reference the picture does not have, become address 0.
    for (uint32_t i = 0; i < kHeaderWords; ++i)
        w[i] = words[i].allocation ? words[i].allocation->kernelWord : 0;
    // The patch offset i * 4 is relative to the command buffer, which matches w only because the
    // header is the first block. The last pair, i = 12, patches byte 48 with the addresses of
    // vcpWorkA and vc1WorkB.
    for (uint32_t i = 0; i < kHeaderWords; i += 2)
        memMan.AddBufPatch(&vc1CommandBuffer, i * 4, words[i].allocation, words[i].id, words[i].write, 0, w[i],
                           words[i + 1].allocation, words[i + 1].id, words[i + 1].write, 0, w[i + 1]);
}

namespace {

// The bytes of slice k: from its location to the next slice's (the data's end for the
// last), plus one.
uint32_t sliceLength(const DXVA_SliceInfo *slices, uint32_t count, uint32_t k, uint32_t dataSize)
{
    // With slices at 0 and 300 in 1000 bytes of data, the lengths are 301 and 701.
    const uint32_t end = k + 1 < count ? slices[k + 1].dwSliceDataLocation : dataSize;
    return end + 1 - slices[k].dwSliceDataLocation;
}

}  // namespace

// First-pass block i describes slice i + 1; the last one is a stub.
void DUZ2DecodeDevice9_exc::WriteVC1FirstPass(uint32_t *w, const Vc1Picture &picture, uint32_t i)
{
    const DXVA_PictureParameters *pp = picture.params;
    const uint32_t m = picture.count;
    // The index is the block's own, although the position and length below belong to the following
    // slice. The last block has no following slice, so those fields are not written for it.
    w[kIndex] = i;
    if (i + 1 < m) {
        const DXVA_SliceInfo &next = picture.slices[i + 1];
        const uint32_t length = sliceLength(picture.slices, m, i + 1, buffers[DUZ2_BUFFER_BITSTREAM].dataSize);
        w[kPosition] = position(next);
        // The length starts at bit 8, which leaves 24 bits for it; the low three hold the start
        // bit within the first byte.
        w[kLength] = length << 8 | (next.bStartCodeBitOffset & 7u);
        w[kSize] = (pp->wPicHeightInMBminus1 + 1u) & 0xFFF;
        w[kField] = (pp->bSecondField & 1u) << 25;
        w[kGrid] = m << 10;
    }
    w[kFirstFrame] = dumpFrameCount;
    w[kFirstFrame + 1] = vc1PictureWork.kernelWord;
    w[kFirstFrame + 2] = pp->bPicDeblocked & pp->bBidirectionalAveragingMode;
    w[kFirstFrame + 3] = lastFrameIdx[0];
    w[kFirstFrame + 4] = pp->wDeblockedPictureIndex;
    w[kFirstFrame + 5] = pp->wForwardRefPictureIndex;
    w[kFirstFrame + 6] = pp->wBackwardRefPictureIndex;
    w[kSwitchTable] = vc1SwitchTable.kernelWord;
    // The block's own byte offset in the command buffer, after the header block: block 0 is at
    // 1024.
    w[kOwnOffset] = kBlockBytes * (i + 1);
    // All ones marks the last first-pass block. With a single slice, block 0 is also the last.
    w[kLast] = i + 1 == m ? 0xFFFFFFFF : 0;
}

void DUZ2DecodeDevice9_exc::WriteVC1SecondPass(uint32_t *w, const Vc1Picture &picture, uint32_t k)
{
    const DXVA_PictureParameters *pp = picture.params;
    const DXVA_SliceInfo &s = picture.slices[k];
    const uint32_t m = picture.count;
    const uint32_t c = columns(pp);
    // A field picture covers half the macroblock rows: 68 rows become 34, and kRows then holds 33.
    const uint32_t r = pp->bPicStructure == kFramePicture ? rows(pp) : rows(pp) >> 1;
    MM_ALLOCATION_EXC *forward = ReferenceAllocation(0, pp->wForwardRefPictureIndex);
    MM_ALLOCATION_EXC *backward = ReferenceAllocation(1, pp->wBackwardRefPictureIndex);
    w[kMbInfo] = vc1MbInfo.kernelWord;
    w[kIndex] = k;
    w[kPosition] = position(s);
    w[kLength] = sliceLength(picture.slices, m, k, buffers[DUZ2_BUFFER_BITSTREAM].dataSize) << 8 |
                 (s.bStartCodeBitOffset & 7u);
    w[kFlags] = flagsWord(pp);
    // Height and width get twelve bits each, so 4095 is the largest size that fits.
    w[kSize] = ((pp->wPicHeightInMBminus1 + 1u) & 0xFFF) | ((pp->wPicWidthInMBminus1 + 1u) & 0xFFF) << 12 |
               bit(pp->bPicOverflowBlocks, 3) << 24 | (Vc1Advanced(pp) ? 1u : 0u) << 25;
    // Bit 26 is set for structure 2 only among the values 1 to 3: structure 1 gives 0, and a frame
    // gives 3 - 1 = 2, whose low bit is clear.
    w[kField] = (pp->bSecondField & 1u) << 25 | ((pp->bPicStructure - 1u) & 1u) << 26;
    // Thirds of the grid with their remainders. A 120 by 68 frame gives 40 and 22, with remainders
    // 0 and 2.
    w[kGrid] = c / 3 | (r / 3) << 8 | (c % 3) << 16 | (r % 3) << 24;
    // The array order is the dword order: entry n goes to dword 9 + n, ending at 17, below kRows.
    // The two references may be null and then give 0.
    const MM_ALLOCATION_EXC *work[9] = {&vc1WorkC, &vc1VlcTables, &vc1PictureWork, &vc1MvBuffer, forward, backward,
                                        rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex), &vcpWorkA,
                                        &vc1WorkB};
    for (uint32_t n = 0; n < 9; ++n)
        w[kWorkC + n] = work[n] ? work[n]->kernelWord : 0;
    w[kRows] = r - 1;
    w[kFrame] = dumpFrameCount;
    // Only the low byte is kept here, so an index of 0xFFFF becomes 0xFF, whereas the first-pass
    // blocks store the full value.
    w[kForwardIndex] = pp->wForwardRefPictureIndex & 0xFFu;
    w[kBackwardIndex] = pp->wBackwardRefPictureIndex & 0xFFu;
    w[kMvOut] = (Vc1Coding(pp) == 2 ? vc1MvScratch : vc1MvBuffer).kernelWord;
    w[kSwitchTable] = vc1SwitchTable.kernelWord;
    // Second-pass blocks follow the header and all m first-pass blocks, so with two slices the
    // first of them lies at 3 * 1024 = 3072.
    w[kOwnOffset] = kBlockBytes * (m + 1 + k);
    w[kLast] = 1;
}

// The blocks, their copy into the command buffer and the kick-off with one table entry
// per block.
uint32_t DUZ2DecodeDevice9_exc::SubmitVC1Picture(const Vc1Picture &picture)
{
    const DXVA_PictureParameters *pp = picture.params;
    const uint32_t m = picture.count;
    VcpSubmission submission;
    // The image is one header, m first-pass blocks, m second-pass blocks and a terminator, 2m + 2
    // in all. At the limit of 255 slices that is 512 blocks, or 0x80000 bytes, exactly the size of
    // vc1CommandBuffer.
    if (!OpenVcpSubmission((m + 1) * 2 * kBlockBytes, &submission))
        return DUZ2_DECODE_OUT_OF_MEMORY;
    _VCP_Kickoff_Param *kickoff = submission.kickoff;
    uint32_t *blocks = submission.image;
    WriteVC1Header(blocks, pp);
    uint32_t n = 0;
    // Fills one row across the three parallel tables; n moves on only with the last store, so that
    // store has to stay last.
    auto entry = [&](uint32_t location, uint32_t length, uint32_t offset) {
        kickoff->sliceDataOffset[n] = location;
        kickoff->sliceDataSize[n] = length;
        kickoff->sliceCommandOffset[n++] = offset;
    };
    for (uint32_t i = 0; i < m; ++i) {
        WriteVC1FirstPass(blocks + (i + 1) * kBlockDwords, picture, i);
        // The entry names the slice that the block describes, which is the next one. The stub has
        // no next slice and repeats the last location.
        entry(picture.slices[std::min(i + 1, m - 1)].dwSliceDataLocation, kFirstPassLength, (i + 1) * kBlockBytes);
    }
    for (uint32_t k = 0; k < m; ++k) {
        uint32_t *w = blocks + (m + 1 + k) * kBlockDwords;
        WriteVC1SecondPass(w, picture, k);
        // The length is read back from the block just written, so the table and the block agree;
        // WriteVC1SecondPass must therefore run first.
        entry(picture.slices[k].dwSliceDataLocation, w[kLength] >> 8, (m + 1 + k) * kBlockBytes);
    }
    // The fence write lies in the last second-pass block, in the header without slices.
    const uint32_t fenceByte = 2 * m * kBlockBytes + kFenceWriteByte;
    // With two slices the byte is 4 * 1024 + 256 = 4352, inside the second-pass block at 4096.
    // Without slices it is 256, in the header block.
    uint32_t *fence = blocks + fenceByte / 4;
    fence[0] = fenceRecord.kernelWord + kFenceOffset;
    fence[1] = vcpFenceCount + 1;
    // The second half of the pair has no allocation because fence[1] is a plain value, not an
    // address.
    memMan.AddBufPatch(&vc1CommandBuffer, fenceByte, &fenceRecord, kPictureId, 1, kFenceOffset, fence[0], nullptr,
                       kPictureId, 1, 0, fence[1]);
    // The terminator takes the last block of the image and has a table entry of its own with zero
    // location and length, so sliceCount ends as 2m + 1.
    uint32_t *terminator = blocks + (2 * m + 1) * kBlockDwords;
    terminator[1] = 0xFFFFFFFF;
    entry(0, 0, (2 * m + 1) * kBlockBytes);
    kickoff->sliceCount = n;
    kickoff->sliceFlag = kickoff->tailFlagB = kickoff->tailFlagC = 1;
    kickoff->tailFlagA = Vc1Advanced(pp) ? 1 : 0;
    kickoff->sliceCommandWrite = kCommandWrite;
    return CloseVcpSubmission(submission, &vc1Microcode, &vc1Bitstream[bitstreamIndex % DUZ2_BITSTREAM_RING],
                              &vc1CommandBuffer, pp->wDecodedPictureIndex);
}

// The statistics of a decoded VC-1 picture; the size in pixels.
void DUZ2DecodeDevice9_exc::RecordVC1Statistics(const DXVA_PictureParameters *pp, uint32_t slices, uint32_t bytes,
                                                uint32_t width, uint32_t height, uint32_t engine, uint32_t mode)
{
    // The bitstream bytes add up over pictures, while the other fields describe the latest one.
    // The masks replace only the low 3 and low 25 bits and leave the rest of those words alone;
    // the size packs 13 bits of width below 12 bits of height.
    vpmi9_UpdateStatistics(statsSemId, statsSegment, [&](VPM9_STATISTICS &st) {
        st.sliceCount = slices;
        st.bitstreamBytes += bytes;
        st.pictureFlags = (st.pictureFlags & ~7u) | (pp->bPicStructure & 7u);
        st.pictureSize = (st.pictureSize & ~0x1FFFFFFu) | (width & 0x1FFF) | (height & 0xFFF) << 13;
        st.decodeMode = mode;
        st.codec = Vc1Advanced(pp) ? VPM9_STATISTICS_CODEC_VC1_ADVANCED : VPM9_STATISTICS_CODEC_VC1;
        st.engine = engine;
    });
}

// -----------------------------------------------------------------------------------
// The post steps

uint32_t DUZ2DecodeDevice9_exc::InloopVC1()
{
    // The filter takes a pointer to words but does not read or write them, so the array only
    // satisfies the signature.
    uint32_t scratch[6] = {};
    return InloopFilterVC1(scratch);
}

uint32_t DUZ2DecodeDevice9_exc::InloopFilterVC1(uint32_t *)
{
    return 0;
}

// Returns 0, the same value the decode path uses for success.
uint32_t DUZ2DecodeDevice9_exc::OutloopVC1()
{
    return 0;
}
