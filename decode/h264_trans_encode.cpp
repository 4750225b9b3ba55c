// One H.264 picture encoded on the engines. The source picture is staged into the
// reconstruction picture; the picture header, quantisation table, shader constants and
// surface descriptors go to video memory; a 3D-engine shader pass writes the macroblock
// data (not for pictures of type 2); then the CAVLC entropy coder runs once per slice on
// the VCP engine from a 352-byte command record, and the coded bytes of each slice are
// read back into the device's host block when the device keeps its own output ring.
//
// Everything the client names is checked before anything is written: a picture that
// names pictures its resources do not have, more references than the tables hold or a
// size beyond the device is refused with nothing submitted.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/vpm9_execute_decode.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "device/vpm9_resource_pool.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr uint32_t kMbDataBytes = 160;  // macroblock data per macroblock
constexpr uint32_t kOutputOffset = 4096;  // coded data in a front end's output buffer
constexpr uint32_t kOutputHeader = 32;    // the byte count, then the coded bytes
// Size of the host scratch block that UploadEncodeConstants fills twice, so it must hold the
// larger of its two uses, the 1024-byte quantisation table.
constexpr uint32_t kWorkRecordBytes = 1024;
constexpr uint32_t kHeaderDwords = 10;
constexpr uint32_t kQuantisationBytes = 1024;
constexpr uint32_t kDescriptorBytes = 16;
// Twelve descriptors of 16 bytes make 192 bytes, which fit the 256-byte allocation that
// PrepareTransEncode requests; raising the count above 16 needs a larger allocation.
constexpr uint32_t kSurfDescriptors = 12;
constexpr uint32_t kRefDescriptors = 16;
constexpr uint32_t kFenceOffset = 64;
// FillEncodeAllocation multiplies these units by 0x10000 to place the shader code, and
// RunEncodeShader passes the same units as the program offset, so both must change together.
constexpr uint32_t kInterShaderUnit = 1;  // in 64 KB units of the microcode allocation
constexpr uint32_t kTwoStepShaderUnit = 2;
constexpr uint32_t kEncodeCommandWrite = 7;  // the encode class of the VCP kick-off
constexpr uint32_t kPerformanceLog = 1u << 6;  // KQGDW_VideoSigMode
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kPictureId = VPM9_DRIVERID_PICTURE;
constexpr MM_DRIVERID_EXC kShaderId = VPM9_DRIVERID_SHADER_PICTURE;

// The entropy-coder record's dwords that TransEncodeH264 fills.
enum : uint32_t {
    // Lists and references start 16 dwords apart and the position bytes 4 dwords apart, so a list
    // of more than 16 entries would run into the next block.
    kVleList0Values = 32,
    kVleList1Values = 48,
    kVleReferences = 64,
    kVleList0Positions = 80,  // bytes 320-335
    kVleList1Positions = 84,  // bytes 336-351
};

// The picture header's dwords.
enum : uint32_t {
    kHeaderMbData = 0,
    kHeaderRowInfoB = 1,
    kHeaderLumaWork = 2,
    kHeaderRowInfoA = 3,
    kHeaderGroupRows = 4,
};

// Macroblock rows per shader group by picture width.
uint32_t groupRows(uint32_t widthMinus1)
{
    // The first limit above widthMinus1 decides, so the steps must stay in ascending order. A
    // picture 45 macroblocks wide passes 44 and gets 16 rows; one 80 wide passes 79, matches no
    // step and gets 24.
    const struct {
        uint32_t below, rows;
    } steps[] = {{4, 1}, {8, 2}, {16, 4}, {32, 8}, {64, 16}};
    for (const auto &step : steps)
        if (widthMinus1 < step.below)
            return step.rows;
    return 24;
}

struct Geometry {
    uint32_t w, h, mbs;
};

// The parameters hold sizes less one, so no picture has a zero dimension: 119 and 67 give 120 x 68
// macroblocks, 8160 in all.
Geometry geometryOf(const EncodePicParams_H264 &p)
{
    const uint32_t w = p.bWidthInMbsMinus1 + 1u, h = p.bHeightInMbsMinus1 + 1u;
    return {w, h, w * h};
}

uint32_t floatBits(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// Combines a QP-indexed table value with a fixed-point shift of 16 or 18. QP indexes the tables
// unchecked, so CheckEncodePicture must have limited it first.
uint32_t quantiserFactor(const EncodePicParams_H264 &p)
{
    const uint32_t shift = (p.bFlags43 & ENCODE_FLAGS43_SHIFT18) ? 18 : 16;
    if (!(p.bMode & ENCODE_MODE_TWO_STEP))
        return 6 * EncodeLambda[p.bQP] << shift;
    // The two-step table starts at QP 12 and lower values share its first element. From 80
    // macroblocks of width on the scale is a flat 0.75; below that it grows with QP, so QP 30
    // gives 80 * 3 / 200 = 1.2. The product is truncated to an integer before the shift.
    const uint32_t j = p.bQP > 11 ? p.bQP - 12u : 0;
    const float x = p.bWidthInMbsMinus1 > 78 ? 0.75f : static_cast<float>(p.bQP + 50) * 3.0f / 200.0f;
    return static_cast<uint32_t>(x * 6.0f * static_cast<float>(encQpFactorTable[j])) << shift;
}

// bFlags53 bits 4, 5, 6 to bits 7, 6, 5.
uint32_t mirroredFlags(uint8_t flags)
{
    // For example 0x30 becomes 0xC0: bit 4 moves to bit 7 and bit 5 to bit 6. The result fills
    // bits of record dword 21 that its other low fields leave free.
    return (flags & 0x10u) << 3 | (flags & 0x20u) << 1 | (flags & 0x40u) >> 1;
}

// Copies through memcpy because the descriptor bytes it reads have no guaranteed alignment for a
// 32-bit load.
uint32_t wordAt(const uint8_t *bytes)
{
    uint32_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

// Decides two things that must agree: whether a source can be used without a copy (StagesInPlace)
// and whether the kick-off carries the picture's synchronisation values.
bool tiledNV12(const RM_RESOURCE_EXC *resource)
{
    return resource->format == HW_FORMAT_NV12 && vpmiIsTiled(resource);
}

// Empties the reconstruction entry when the encode ends, however it ends, if the picture's
// source lent itself to it: the source is the application's surface, which it may destroy
// before the next picture, and a picture staged elsewhere must not be copied into it.
class LentReconstruction {
public:
    // Keeps a reference to the table slot, not its current pointer, because StageEncodeSource may
    // fill the slot after this object is built.
    LentReconstruction(RM_RESOURCE_EXC *&entry, const RM_RESOURCE_EXC *source) : entry_(entry), source_(source) {}
    ~LentReconstruction()
    {
        // An entry that holds the render target or encodeResource differs from the source and
        // survives for the next picture.
        if (entry_ == source_)
            entry_ = nullptr;
    }
    // A copy would empty the entry when it is destroyed, possibly while the encode still uses it.
    LentReconstruction(const LentReconstruction &) = delete;
    LentReconstruction &operator=(const LentReconstruction &) = delete;

private:
    RM_RESOURCE_EXC *&entry_;
    const RM_RESOURCE_EXC *source_;
};

// Puts a picture's allocation record back when the encode ends, however it ends.
class RestoredRecord {
public:
    // Call this before the record is overwritten, and once per object: a second call would replace
    // the first saved copy. Without a call the destructor does nothing.
    void keep(MM_ALLOCATION_EXC *slot)
    {
        slot_ = slot;
        saved_ = *slot;
    }
    ~RestoredRecord()
    {
        if (slot_)
            *slot_ = saved_;
    }

private:
    MM_ALLOCATION_EXC *slot_ = nullptr;
    MM_ALLOCATION_EXC saved_{};
};

}  // namespace

// -----------------------------------------------------------------------------------
// The allocations

uint32_t DUZ2DecodeDevice9_exc::PrepareTransEncode()
{
    std::vector<WorkAllocation> table = {
        {&fenceRecord, 1024, MM_POOL_LOCAL},
        {&perfCounters, 1024, MM_POOL_LOCAL},
        {&encVleCommands, 1024, MM_POOL_LOCAL},
    };
    // The device's own output ring of 2 MiB entries is requested only when no front end has
    // supplied codedOutput; GenerateVLECommand makes the same choice when it picks the output
    // address.
    if (!codedOutput.hAllocation)
        for (MM_ALLOCATION_EXC &output : encOutput)
            table.push_back({&output, 0x200000, MM_POOL_NONLOCAL});
    // The microcode allocation is six 64 KB units, of which FillEncodeAllocation writes to the
    // first three.
    table.insert(table.end(), {{&encMicrocode, 0x60000, MM_POOL_LOCAL},
                               {&encCavleDebug, 0x10000, MM_POOL_LOCAL},
                               {&encMbData, DUZ2_ENCODE_MB_DATA_BYTES, MM_POOL_LOCAL},
                               {&encWorkB, 0xD84000, MM_POOL_LOCAL},
                               {&encRowInfoA, 15360, MM_POOL_LOCAL},
                               {&encRowInfoB, 15360, MM_POOL_LOCAL},
                               {&encRefDescriptors, 2048, MM_POOL_LOCAL},
                               {&encSurfDescriptors, 256, MM_POOL_LOCAL},
                               {&encLumaWork, width * height, MM_POOL_LOCAL}});
    // One 64 KB buffer for each constant slot; RunEncodeShader binds them by the same index that
    // UploadEncodeConstants writes.
    for (MM_ALLOCATION_EXC &constants : encConstants)
        table.push_back({&constants, 0x10000, MM_POOL_LOCAL});
    table.insert(table.end(), {{&vcpState4800, 4800, MM_POOL_NONLOCAL},
                               {&encVleWork, 1566720, MM_POOL_LOCAL}});
    // The fill method is passed along so that an allocation gets its first contents by its address
    // among the members, not by its place in the table.
    return CreateWorkAllocations(table.data(), table.size(), &DUZ2DecodeDevice9_exc::FillEncodeAllocation);
}

// What a new allocation holds before the first picture.
uint32_t DUZ2DecodeDevice9_exc::FillEncodeAllocation(MM_ALLOCATION_EXC *allocation)
{
    const bool zeroed = allocation == &fenceRecord || allocation == &vcpState4800;
    // Ring entries are recognised by their address range. Zeroing them makes the leading byte
    // count 0, so a read-back before the coder has written anything yields no bytes.
    if (allocation >= encOutput && allocation < encOutput + DUZ2_ENCODE_OUTPUTS)
        return VideoZeroMemory(allocation, static_cast<uint32_t>(allocation->size));
    // The other allocations keep whatever they hold; later steps upload to those whose contents
    // matter at the start of a picture.
    if (!zeroed && allocation != &encMicrocode)
        return 0;
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(allocation, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint8_t *bytes = static_cast<uint8_t *>(cpu);
    if (zeroed) {
        memset(bytes, 0, static_cast<size_t>(allocation->size));
    } else {
        // The entropy coder sits in unit 0 and the shaders in units 1 and 2. Each program before
        // the last must fit 64 KB, or the next copy overwrites its end.
        memcpy(bytes, ShaderCode_CAVLE, sizeof ShaderCode_CAVLE);
        memcpy(bytes + 0x10000 * kInterShaderUnit, ShaderCode_TransEnc_H264_Inter,
               sizeof ShaderCode_TransEnc_H264_Inter);
        memcpy(bytes + 0x10000 * kTwoStepShaderUnit, ShaderCode_TransEnc_H264_Intra_2step,
               sizeof ShaderCode_TransEnc_H264_Intra_2step);
    }
    memMan.ReleaseAllocationBuffer(allocation);
    return 0;
}

// -----------------------------------------------------------------------------------
// Surface entries and references

uint32_t DUZ2DecodeDevice9_exc::EncodeEntry(RM_RESOURCE_EXC *resource, uint32_t index)
{
    // Missing surfaces and indices past the last picture share the answer 0 with the real entry 0,
    // so callers can't tell them apart. In return the result is a valid index into the surface
    // table and into encodeRefValues.
    if (!resource || index >= resource->subresourceCount)
        return 0;
    const uint32_t entry = FindSurfaceEntryIndex(resource, index);
    return entry < DUZ2_SURFACE_ENTRIES ? entry : 0;
}

// Turns a surface entry back into its picture's allocation, the reverse of EncodeEntry. The entry
// number must lie within the table; an empty entry, or one whose picture its surface no longer
// has, gives null, which callers must handle.
MM_ALLOCATION_EXC *DUZ2DecodeDevice9_exc::EntryAllocation(uint32_t entry) const
{
    const DUZ2_SURFACE_ENTRY_EXC &e = surfaceEntries[entry];
    if (!e.resource || e.subIndex >= e.resource->subresourceCount)
        return nullptr;
    return rmSubresourceAllocation(e.resource, e.subIndex);
}

bool DUZ2DecodeDevice9_exc::BuildEncodeReferences(const EncodePicParams_H264 &p,
                                                  EncodeReferences *refs)
{
    *refs = {};
    // Merges both lists into one table without duplicates and records where each reference landed.
    // With entries 5, 3, 5 in list 0 and 3, 7 in list 1, distinct becomes 5, 3, 7, positions0
    // becomes 0, 1, 0 and positions1 becomes 1, 2.
    auto add = [&](uint32_t entry, uint8_t *position) {
        uint32_t *end = refs->distinct + refs->count;
        uint32_t *found = std::find(refs->distinct, end, entry);
        // The room check applies to new entries only, so a repeated reference is still accepted
        // when the table is full.
        if (found == end) {
            if (refs->count == ENCODE_REF_LIST_ENTRIES)
                return false;
            *end = entry;
            ++refs->count;
        }
        *position = static_cast<uint8_t>(found - refs->distinct);
        return true;
    };
    // List 0 takes its surfaces from slot 16 on and list 1 from slot 32 on. List 0 goes first,
    // which fixes the order of the distinct table.
    for (uint32_t k = 0; k < p.bNumRefList0; ++k) {
        refs->entries0[k] = EncodeEntry(refSurfaces[16 + k], p.bRefList0[k]);
        if (!add(refs->entries0[k], &refs->positions0[k]))
            return false;
    }
    for (uint32_t k = 0; k < p.bNumRefList1; ++k) {
        refs->entries1[k] = EncodeEntry(refSurfaces[32 + k], p.bRefList1[k]);
        if (!add(refs->entries1[k], &refs->positions1[k]))
            return false;
    }
    return true;
}

// The resource the reconstructed picture ends up in.
RM_RESOURCE_EXC *DUZ2DecodeDevice9_exc::EncodeReconstruction(RM_RESOURCE_EXC *source) const
{
    // Predicts, without changing anything, the choice that TransEncodeH264 and StageEncodeSource
    // make later, so that bReconIndex can be checked beforehand. The order of these tests must
    // match theirs. The result is null when encodeResource would still have to be created.
    if (renderTarget->subresourceCount > 1)
        return renderTarget;
    if (refSurfaces[DUZ2_REF_SURFACES_ENCODE])
        return refSurfaces[DUZ2_REF_SURFACES_ENCODE];
    return StagesInPlace(source) ? source : encodeResource;
}

bool DUZ2DecodeDevice9_exc::StagesInPlace(const RM_RESOURCE_EXC *source) const
{
    // The size must match as well as the layout, because the source's allocation record then
    // stands in for the reconstruction's and no copy scales it.
    return tiledNV12(source) && source->width == renderTarget->width &&
           source->height == renderTarget->height;
}

uint32_t DUZ2DecodeDevice9_exc::CheckEncodePicture(const EncodePicParams_H264 &p,
                                                   RM_RESOURCE_EXC *source, EncodeReferences *refs)
{
    const Geometry g = geometryOf(p);
    // These pointers come first because the checks below, EncodeReconstruction among them,
    // dereference the render target and index refSurfaces.
    if (!renderTarget || !refSurfaces || !source || encodeSourceIndex >= source->subresourceCount)
        return DUZ2_DECODE_INVALID;
    // The source index also selects the entry of the device's own output ring, so it needs this
    // second limit when that ring is in use.
    if (!codedOutput.hAllocation && encodeSourceIndex >= DUZ2_ENCODE_OUTPUTS)
        return DUZ2_DECODE_INVALID;
    // Works on the macroblock-aligned size: 68 rows need a device height of 1088, not 1080. The QP
    // limits protect the table lookups in the constants and in the command record.
    if (g.w * 16 > width || g.h * 16 > height || p.bQP > ENCODE_MAX_QP || p.bChromaQP > ENCODE_MAX_QP)
        return DUZ2_DECODE_INVALID;
    // The counts must be limited before the loops below use them to index the parameter lists and
    // refSurfaces.
    if (p.bNumRefList0 > ENCODE_REF_LIST_ENTRIES || p.bNumRefList1 > ENCODE_REF_LIST_ENTRIES)
        return DUZ2_DECODE_INVALID;
    if (!H264SurfaceUsable(renderTarget, p.bSourceIndex))
        return DUZ2_DECODE_INVALID;
    // A reference is a picture of its surface, or names none (an intra picture's 255),
    // which counts as entry 0.
    auto beyond = [](const RM_RESOURCE_EXC *surface, uint32_t index) {
        // A null surface passes as well, since EncodeEntry turns it into entry 0. Of the indices
        // past the last picture, only the two reserved values are let through.
        return surface && index >= surface->subresourceCount && index != DUZ2_SURFACE_NONE &&
               index != DUZ2_SURFACE_NULL;
    };
    for (uint32_t k = 0; k < p.bNumRefList0; ++k)
        if (beyond(refSurfaces[16 + k], p.bRefList0[k]))
            return DUZ2_DECODE_INVALID;
    for (uint32_t k = 0; k < p.bNumRefList1; ++k)
        if (beyond(refSurfaces[32 + k], p.bRefList1[k]))
            return DUZ2_DECODE_INVALID;
    // A reconstruction made for this picture has one picture.
    const RM_RESOURCE_EXC *recon = EncodeReconstruction(source);
    // When the reconstruction does not exist yet it will be created with a single picture, so only
    // index 0 passes.
    if (p.bReconIndex >= (recon ? recon->subresourceCount : 1))
        return DUZ2_DECODE_INVALID;
    // Runs last because it reads the lists that the checks above have bounded; it fails when the
    // two lists together name more distinct entries than the table holds.
    return BuildEncodeReferences(p, refs) ? 0 : DUZ2_DECODE_INVALID;
}

// -----------------------------------------------------------------------------------
// Staging and constants

uint32_t DUZ2DecodeDevice9_exc::StageEncodeSource(const EncodePicParams_H264 &p,
                                                  RM_RESOURCE_EXC *source, MM_ALLOCATION_EXC **pSlot)
{
    // A reference to the table slot, so assigning recon below also changes what the later steps
    // and LentReconstruction see.
    RM_RESOURCE_EXC *&recon = refSurfaces[DUZ2_REF_SURFACES_ENCODE];
    // No pixels are copied here. The caller receives the slot whose record it replaces with the
    // source picture's; on the copying path *pSlot stays untouched, which is how the caller tells
    // the two apart.
    if (StagesInPlace(source)) {
        if (!recon)
            recon = source;
        *pSlot = rmSubresourceAllocation(recon, p.bReconIndex);
        return 0;
    }
    if (!recon) {
        // Created on first need with the render target's format and size, and kept in
        // encodeResource for later pictures.
        if (!encodeResource) {
            VPM9_CREATERESOURCE_ARG_EXC request{};
            request.format = renderTarget->format;
            request.rmFlags.bytes[0] = RM_FLAG0_SLICE_MAJOR;
            request.rmFlags.bytes[2] = RM_FLAG2_VIDEO_SURFACE;
            request.surfaceCount = 1;
            request.width = renderTarget->width;
            request.height = renderTarget->height;
            request.resourceKind = MM_POOL_LOCAL;
            request.result = &encodeResource;
            const uint32_t status = vpmi9_CreateTempResource_exc(server, &request);
            // Negative values are failures in this status convention; a positive status still
            // counts as success.
            if (static_cast<int32_t>(status) < 0)
                return status;
        }
        recon = encodeResource;
    }
    const Geometry g = geometryOf(p);
    VPM9_BLT_ARG_EXC blt{};
    blt.src = source;
    blt.srcSub = encodeSourceIndex;
    // The whole source goes to the macroblock-aligned area, so the two rectangles can differ: a
    // 1920 x 1080 source with 68 macroblock rows is written to 1920 x 1088.
    blt.srcRect = {0, 0, static_cast<int32_t>(source->width), static_cast<int32_t>(source->height)};
    blt.dst = recon;
    blt.dstSub = p.bReconIndex;
    blt.dstRect = {0, 0, static_cast<int32_t>(g.w * 16), static_cast<int32_t>(g.h * 16)};
    return vpmiDeviceStatus(vpm9_Blt_exc(server, &blt));
}

void DUZ2DecodeDevice9_exc::WriteEncodeHeader(uint32_t *header, const EncodePicParams_H264 &p)
{
    const Geometry g = geometryOf(p);
    const uint32_t rows = groupRows(p.bWidthInMbsMinus1);
    header[kHeaderMbData] = encMbData.kernelWord;
    header[kHeaderRowInfoB] = encRowInfoB.kernelWord;
    header[kHeaderLumaWork] = encLumaWork.kernelWord;
    header[kHeaderRowInfoA] = encRowInfoA.kernelWord;
    header[kHeaderGroupRows] = rows;
    header[5] = 64;
    // Rounds the picture up to whole groups of rows before multiplying by the width. For 120 x 68
    // macroblocks rows is 24, the groups number 91 / 24 = 3, and the value is 3 * 120 - 1 + 48 =
    // 407.
    header[6] = (rows + g.h - 1) / rows * g.w - 1 + 2 * rows;
    header[7] = g.w;
    header[8] = g.h;
    header[9] = g.mbs;
    // Registers the four addresses as patches against their allocations, two dwords per call at
    // bytes 0 and 8. The header values must be set before, because they are passed along.
    memMan.AddBufPatch(&encConstants[0], 0, &encMbData, kWorkId, 1, 0, header[0], &encRowInfoB,
                       kWorkId, 1, 0, header[1]);
    memMan.AddBufPatch(&encConstants[0], 8, &encLumaWork, kWorkId, 1, 0, header[2], &encRowInfoA,
                       kWorkId, 1, 0, header[3]);
}

void DUZ2DecodeDevice9_exc::WriteQuantisationTable(uint32_t *words, const EncodePicParams_H264 &p,
                                                   const EncodeReferences &refs)
{
    const Geometry g = geometryOf(p);
    // Shifted left by 4, the two values are 10912 and 5472, close to a third and a sixth of 2^15;
    // the larger one goes to pictures that skip the shader pass.
    const uint32_t rounding = p.bPictureType == ENCODE_PICTURE_NO_SHADER ? 682 : 342;
    words[0] = floatBits(1.0f / static_cast<float>(g.w * 16));
    // 24 lines per macroblock row count the 16 luma lines and the 8 lines of interleaved chroma
    // below them in an NV12 surface.
    words[1] = floatBits(1.0f / static_cast<float>(g.h * 24));
    words[2] = p.bPictureType;
    words[3] = p.bQP / 6u;
    words[4] = p.bReconIndex;
    words[5] = EncodeEntry(renderTarget, p.bSourceIndex);
    words[6] = g.w;
    words[7] = g.h;
    words[8] = 1;
    words[9] = 16;
    words[10] = 32;
    words[11] = p.bChromaQP / 6u;
    // Each plane takes 16 groups of four dwords, 64 to 127 for luma and 128 to 191 for chroma,
    // which leaves 192 onwards for the references.
    const struct {
        uint32_t first, qp;
    } planes[] = {{64, p.bQP}, {128, p.bChromaQP}};
    for (const auto &plane : planes)
        for (uint32_t i = 0; i < 16; ++i) {
            // The source tables are read in the order EncodeColumnOrder gives while the output
            // runs straight through. At QP 28 the row is 28 % 6 = 4 and the rounding is shifted by
            // 28 / 6 + 4 = 8. The fourth dword of a group stays zero.
            const uint32_t u = EncodeColumnOrder[i];
            uint32_t *w = words + plane.first + 4 * i;
            w[0] = EncodeForwardFactors[plane.qp % 6][u];
            w[1] = rounding << (plane.qp / 6 + 4);
            w[2] = EncodeLevelScale[plane.qp % 6][u] << 4;
        }
    // The lists are interleaved in groups of four dwords: reference 2 of list 0 goes to word 200
    // and reference 2 of list 1 to word 201.
    for (uint32_t k = 0; k < p.bNumRefList0; ++k)
        words[192 + 4 * k] = refs.entries0[k];
    for (uint32_t k = 0; k < p.bNumRefList1; ++k)
        words[193 + 4 * k] = refs.entries1[k];
}

uint32_t DUZ2DecodeDevice9_exc::UploadEncodeConstants(const EncodePicParams_H264 &p,
                                                      const EncodeReferences &refs)
{
    void *memory = nullptr;
    if (osAllocMem(kWorkRecordBytes, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint32_t *words = static_cast<uint32_t *>(memory);
    memset(words, 0, kWorkRecordBytes);
    WriteEncodeHeader(words, p);
    // Uploads only the 40 header bytes; the same scratch block is then cleared and reused for the
    // quantisation table.
    uint32_t status = Videomemcpy(&encConstants[0], reinterpret_cast<unsigned char *>(words),
                                  kHeaderDwords * 4, 0);
    memset(words, 0, kWorkRecordBytes);
    WriteQuantisationTable(words, p, refs);
    // Once an upload has failed, the later ones are skipped and the first error is kept, so the
    // function needs no early return and the scratch block is freed either way.
    const auto upload = [&](uint32_t i, const void *data, uint32_t bytes) {
        if (status == 0)
            status = Videomemcpy(&encConstants[i], static_cast<unsigned char *>(const_cast<void *>(data)),
                                 bytes, 0);
    };
    upload(1, Constant_H264_TransEnc_COMMON, sizeof Constant_H264_TransEnc_COMMON);
    upload(2, words, kQuantisationBytes);
    // Freed only after constant 2, the last upload that reads it; the remaining ones use static
    // tables and MVD_Table.
    osFreeMem(memory);
    upload(3, Constant_H264_TransEnc_Inter2step, sizeof Constant_H264_TransEnc_Inter2step);
    upload(4, Constant_H264_TransEnc_Intra, sizeof Constant_H264_TransEnc_Intra);
    // The table depends on the picture's QP, so it is rebuilt for each picture before it goes to
    // constant 5.
    for (uint32_t i = 0; i < ENCODE_MVD_ENTRIES; ++i)
        MVD_Table[i] = Constant_MVD_Table2step[i] * EncodeLambda[p.bQP];
    upload(5, MVD_Table, ENCODE_MVD_ENTRIES * 4);
    return status;
}

uint32_t DUZ2DecodeDevice9_exc::UploadEncodeDescriptors(const EncodePicParams_H264 &p,
                                                        MM_ALLOCATION_EXC *recon)
{
    uint8_t surf[kSurfDescriptors * kDescriptorBytes] = {};
    // The descriptors come in pairs that share a number in the low bits of byte 7, with the odd
    // one adding 4: descriptors 0 to 5 get 0, 4, 1, 5, 2, 6.
    for (uint32_t k = 0; k < 6; ++k) {
        surf[16 * k] = k % 2 ? 0x15 : 0x10;
        surf[16 * k + 7] = static_cast<uint8_t>((k % 2 ? 4 : 0) | k >> 1);
    }
    const uint8_t kinds[4] = {4, 4, 0x0C, 0x0C};
    const uint16_t fields[4] = {1, 5, 1, 5};
    for (uint32_t k = 6; k < 10; ++k) {
        surf[16 * k] = 0x15;
        surf[16 * k + 7] = kinds[k - 6];
        // Shifted past the low three bits, 1 becomes 8 and 5 becomes 40, stored in bytes 2 and 3.
        const uint16_t field = static_cast<uint16_t>(fields[k - 6] << 3);
        memcpy(surf + 16 * k + 2, &field, 2);
    }
    // The address is kept in 256-byte units, which leaves 24 bits of the 32-bit word; that is why
    // three bytes are copied and byte 7 can be set on its own.
    const uint32_t address = recon->kernelWord >> 8;
    for (uint32_t k = 10; k < 12; ++k) {
        uint8_t *d = surf + 16 * k;
        d[0] = 0x15;
        memcpy(d + 4, &address, 3);
        d[7] = 0;
        // Registered once bytes 0 to 7 are final, as both dwords are passed along. The writes to
        // byte 14 below fall outside the patched dwords and can follow later.
        memMan.AddBufPatch(&encSurfDescriptors, 16 * k, nullptr, kShaderId, 1, 0, wordAt(d), recon,
                           kShaderId, 1, 0, wordAt(d + 4));
    }
    // The shift binds tighter than the or, so a table value of 10 gives 8 | 320 = 328. Masking to
    // 8 bits keeps the result within 16 bits.
    const uint16_t lambda = static_cast<uint16_t>(8 | (EncodeLambda[p.bQP] & 0xFF) << 5);
    memcpy(surf + 160 + 14, &lambda, 2);
    surf[176 + 14] |= 0x18;
    uint32_t status = Videomemcpy(&encSurfDescriptors, surf, sizeof surf, 0);
    if (status != 0)
        return status;

    const Geometry g = geometryOf(p);
    uint32_t refs[kRefDescriptors * 4] = {};
    // A descriptor whose entry names no picture (past the last, or forgotten) stays zero.
    for (uint32_t m = 0; m < kRefDescriptors; ++m) {
        MM_ALLOCATION_EXC *picture = RefDescriptorPicture(p, m);
        if (!picture)
            continue;
        uint32_t *d = refs + 4 * m;
        d[0] = 0x78000000u | (picture->kernelWord >> 8 & 0xFFFFFF);
        // Width goes in the low half and height in the high half, with the height covering luma
        // and chroma: 1920 x 1088 gives 1920 and 1632.
        d[1] = (g.w * 16) | (g.h * 24) << 16;
        d[2] = 0x00010001;
        d[3] = 0x10 | 8u << 16;
        memMan.AddBufPatch(&encRefDescriptors, 16 * m, picture, kShaderId, 1, 0, d[0], nullptr,
                           kShaderId, 1, 0, d[1]);
    }
    return Videomemcpy(&encRefDescriptors, reinterpret_cast<unsigned char *>(refs), sizeof refs, 0);
}

// The picture of reference descriptor m: the m-th surface entry for pictures of type 1,
// else the render target's picture m; null past the last.
MM_ALLOCATION_EXC *DUZ2DecodeDevice9_exc::RefDescriptorPicture(const EncodePicParams_H264 &p,
                                                               uint32_t m) const
{
    // Descriptor m then carries the same number as the surface entry that WriteQuantisationTable
    // stores for a reference.
    if (p.bPictureType == ENCODE_PICTURE_ENTRY_REFS)
        return EntryAllocation(m);
    return m < renderTarget->subresourceCount ? rmSubresourceAllocation(renderTarget, m) : nullptr;
}

// -----------------------------------------------------------------------------------
// The shader pass

uint32_t DUZ2DecodeDevice9_exc::RunEncodeShader(const EncodePicParams_H264 &p, MM_ALLOCATION_EXC *source)
{
    const Geometry g = geometryOf(p);
    const bool twoStep = p.bMode & ENCODE_MODE_TWO_STEP;
    const uint32_t rows = groupRows(p.bWidthInMbsMinus1);
    // Refreshes the count so that the pass signals the next value after it. The count itself moves
    // on only after a successful submission, so a failed pass uses up no value.
    GetFenceValue(server, FENCE_TYPE_SHADER, &shaderFenceCount);
    VPM9_EXECUTEDECODE_EXC pass{};
    pass.threadWidth = 64;
    pass.threadHeight = 1024;
    pass.unread = twoStep ? ENCODE_TWO_STEP_SHADER_BYTES : ENCODE_INTER_SHADER_BYTES;
    pass.programMode = static_cast<uint8_t>(twoStep ? rows : 1);
    pass.tailWords[0] = pass.tailWords[1] = pass.tailWords[2] = 1;
    pass.tailCount = 3;
    pass.groupX = twoStep ? 32 : 16;
    pass.groupY = twoStep ? rows : 1;
    pass.groupZ = 1;
    pass.programAlloc = &encMicrocode;
    // The unit chosen here must match the other shader-dependent values above, since the two
    // programs use different group sizes.
    pass.programOffset = twoStep ? kTwoStepShaderUnit : kInterShaderUnit;
    pass.auxAlloc0 = &encSurfDescriptors;
    pass.auxAlloc1 = &encRefDescriptors;
    for (uint32_t i = 0; i < DUZ2_ENCODE_CONSTANTS; ++i)
        pass.bufferAllocs[i] = &encConstants[i];
    // The pictures of the surface table, past the entries that name none.
    for (uint32_t entry = 0; entry < DUZ2_SURFACE_ENTRIES && pass.invalidateCount < VPM9_EXECUTE_INVALIDATES;
         ++entry)
        if (MM_ALLOCATION_EXC *picture = EntryAllocation(entry))
            pass.invalidateAllocs[pass.invalidateCount++] = picture;
    // Height with chroma, width and the address in 256-byte units, the same quantities that the
    // reference descriptors hold.
    pass.stageEntries[0] = {g.h * 24, g.w * 16, source->kernelWord >> 8};
    // Uses the entropy coder's count as it stood before this picture, since TransEncodeH264
    // refreshes it only after this pass.
    pass.waitValue = vcpFenceCount;
    pass.fenceValue = shaderFenceCount + 1;
    const uint32_t status = vpmi9_ExecuteDecode_exc(server, &memMan, &pass);
    if (status == 0)
        ++shaderFenceCount;
    return status;
}

// -----------------------------------------------------------------------------------
// The entropy coder

uint32_t DUZ2DecodeDevice9_exc::GenerateVLECommand(uint32_t *record, const EncodePicParams_H264 *pp,
                                                   uint32_t first, uint32_t end, uint32_t s)
{
    const EncodePicParams_H264 &p = *pp;
    const Geometry g = geometryOf(p);
    // With a front end's buffer the data starts at encodeOutputOffset; in the device's own ring it
    // starts at the beginning of the entry that encodeSourceIndex selects.
    MM_ALLOCATION_EXC *output = codedOutput.hAllocation ? &codedOutput : &encOutput[encodeSourceIndex];
    const uint32_t outputOffset = codedOutput.hAllocation ? encodeOutputOffset : 0;
    MM_ALLOCATION_EXC *source = rmSubresourceAllocation(renderTarget, p.bSourceIndex);
    MM_ALLOCATION_EXC *recon = rmSubresourceAllocation(refSurfaces[DUZ2_REF_SURFACES_ENCODE], p.bReconIndex);
    // Registers two neighbouring dwords as address patches. It passes their current values, so
    // call it after both have been written; a null allocation marks a dword that holds plain data.
    const auto pair = [&](uint32_t dword, MM_ALLOCATION_EXC *a0, MM_DRIVERID_EXC id0, uint32_t flag0,
                          uint32_t offset0, MM_ALLOCATION_EXC *a1, MM_DRIVERID_EXC id1, uint32_t flag1,
                          uint32_t offset1) {
        memMan.AddBufPatch(&encVleCommands, dword * 4, a0, id0, flag0, offset0, record[dword], a1, id1,
                           flag1, offset1, record[dword + 1]);
    };
    // Clears the first 32 dwords only; the reference part behind them belongs to
    // WriteVleReferences.
    memset(record, 0, 32 * sizeof(uint32_t));
    record[0] = encVleWork.kernelWord;
    // Points at the slice's own macroblock data: a slice starting at macroblock 240 begins 240 *
    // 160 = 38400 bytes in.
    record[1] = encMbData.kernelWord + first * kMbDataBytes;
    pair(0, &encVleWork, kWorkId, 1, 0, &encMbData, kWorkId, 1, first * kMbDataBytes);
    record[4] = g.w << 16 | 0x10000000u | first;
    record[5] = output->kernelWord + outputOffset;
    pair(4, nullptr, kWorkId, 0, 0, output, kWorkId, 1, outputOffset);
    record[6] = g.w << 15 | 0x20;
    record[7] = 0xAC | EncodeEntry(renderTarget, p.bSourceIndex) << 8 |
                EncodeEntry(refSurfaces[32], p.bRefList1[0]) << 24;
    record[8] = p.bPictureType | p.bQP << 7 | p.bValue48 << 13 | p.bValue49 << 15 | p.bValue50 << 19;
    // The end is exclusive and has already been limited to the picture by EncodeSlices.
    record[9] = end | ((p.bFlags53 & 0x80) ? 0x100000u : 0x90000u);
    record[10] = fenceRecord.kernelWord + kFenceOffset;
    // The value this slice will signal. KickOffEncodeSlice advances vcpFenceCount to the same
    // number after a successful submission, so the two must stay in step.
    record[11] = vcpFenceCount + 1;
    pair(10, &fenceRecord, kWorkId, 1, kFenceOffset, nullptr, kWorkId, 0, 0);
    record[12] = encWorkB.kernelWord;
    record[13] = p.dwValue60;
    pair(12, &encWorkB, kWorkId, 1, 0, nullptr, kWorkId, 0, 0);
    // Type 1 gives 0x73000030, because the addition comes before the shift; pictures without a
    // shader pass use the fixed 0x10 instead.
    record[14] = p.bPictureType == ENCODE_PICTURE_NO_SHADER ? 0x73000010u : 0x73000000u | (p.bPictureType + 2u) << 4;
    record[15] = source->kernelWord;
    pair(14, nullptr, kWorkId, 0, 0, source, kPictureId, 1, 0);
    record[16] = g.w << 8 | 1;
    record[17] = p.bMode;
    record[18] = (g.h * 16 - 1) << 12 | (g.w * 16 - 1);
    // Holds the last pixel coordinates, not the sizes: 1920 x 1088 stores 1087 above bit 12 and
    // 1919 below it.
    record[19] = encRowInfoA.kernelWord;
    pair(18, nullptr, kWorkId, 0, 0, &encRowInfoA, kWorkId, 1, 0);
    record[20] = recon->kernelWord;
    // Packs the slice number from bit 8 and its first macroblock from bit 16, with the type and
    // mode flags below; the mirrored flags take bits 5 to 7.
    record[21] = p.bPictureType | s << 8 | first << 16 | ((p.bMode & ENCODE_MODE_PLAIN) ? 0 : 0x18u) |
                 ((p.bFlags43 & ENCODE_FLAGS43_SHIFT18) ? 0 : 4u) | mirroredFlags(p.bFlags53);
    pair(20, recon, kPictureId, 0, 0, nullptr, kWorkId, 0, 0);
    record[22] = g.mbs;
    record[23] = g.h << 16 | g.w;
    record[24] = static_cast<uint32_t>(p.bChromaQP) << 23 | static_cast<uint32_t>(p.bQP) << 17;
    record[25] = p.bChromaQP;
    record[26] = quantiserFactor(p);
    record[27] = p.dwValue56;
    record[28] = p.dwValue60 & 0xFFF;
    record[29] = p.bFlags53 & 0x7Fu;
    record[30] = p.bNumRefList0 - 1u;
    record[31] = p.bNumRefList1 - 1u;
    return 0;
}

void DUZ2DecodeDevice9_exc::WriteVleReferences(uint32_t *record, const EncodePicParams_H264 &p,
                                               const EncodeReferences &refs)
{
    // Each reference brings the dwValue60 that TransEncodeH264 stored under its surface entry when
    // that picture was encoded, so the values carry over from earlier pictures.
    for (uint32_t k = 0; k < p.bNumRefList0; ++k)
        record[kVleList0Values + k] = encodeRefValues[refs.entries0[k]];
    for (uint32_t k = 0; k < p.bNumRefList1; ++k)
        record[kVleList1Values + k] = encodeRefValues[refs.entries1[k]];
    MM_ALLOCATION_EXC *pictures[ENCODE_REF_LIST_ENTRIES] = {};
    // All slots are written, used or not. The address is combined with a / 5, so slot 7 carries 1
    // in its low bits, and a slot without a picture holds just that number.
    for (uint32_t a = 0; a < ENCODE_REF_LIST_ENTRIES; ++a) {
        pictures[a] = a < refs.count ? EntryAllocation(refs.distinct[a]) : nullptr;
        record[kVleReferences + a] = (pictures[a] ? pictures[a]->kernelWord : 0) | a / 5;
    }
    // One patch covers two dwords, so the slots are registered in pairs; this relies on an even
    // number of entries.
    for (uint32_t a = 0; a < ENCODE_REF_LIST_ENTRIES; a += 2)
        memMan.AddBufPatch(&encVleCommands, (kVleReferences + a) * 4, pictures[a], kPictureId, 0, 0,
                           record[kVleReferences + a], pictures[a + 1], kPictureId, 0, 0,
                           record[kVleReferences + a + 1]);
    uint8_t *positions = reinterpret_cast<uint8_t *>(record);
    // One byte per reference, giving its place in the kVleReferences table; the byte offset is the
    // dword index times 4, 320 for list 0.
    memcpy(positions + kVleList0Positions * 4, refs.positions0, p.bNumRefList0);
    memcpy(positions + kVleList1Positions * 4, refs.positions1, p.bNumRefList1);
}

uint32_t DUZ2DecodeDevice9_exc::KickOffEncodeSlice(const EncodePicParams_H264 &p, RM_RESOURCE_EXC *stagedFrom)
{
    _VCP_Kickoff_Param kickoff{};
    kickoff.microcodeAlloc = &encMicrocode;
    kickoff.bitstreamAlloc = &encCavleDebug;
    kickoff.sliceCommandAlloc = &encVleCommands;
    kickoff.perfAlloc = &perfCounters;
    kickoff.sliceCount = 1;
    kickoff.tailFlagA = kickoff.tailFlagB = kickoff.tailFlagC = 1;
    kickoff.vcpFenceValue = vcpFenceCount;
    kickoff.sliceCommandWrite = kEncodeCommandWrite;
    MM_ALLOCATION_EXC *recon = rmSubresourceAllocation(refSurfaces[DUZ2_REF_SURFACES_ENCODE], p.bReconIndex);
    const bool synced = tiledNV12(stagedFrom);
    if (synced) {
        // Taken from the reconstruction's record, which for a source staged in place is at this
        // point a copy of the source picture's record.
        kickoff.syncValue = recon->useCount;
        kickoff.waitHandle = recon->waitHandle;
        kickoff.gpuSyncId = recon->gpuSyncId;
    }
    const uint32_t status = vpmi9_KickOffVcp(server, &memMan, &kickoff);
    if (status != 0)
        return status;
    // Advanced only after the submission succeeded, so a failed kick-off leaves the counter as it
    // was.
    if (synced)
        ++recon->useCount;
    // The increment comes first, so the render target's picture is marked with the value that the
    // slice's command record was told to signal.
    rmSubresourceAllocation(renderTarget, p.bSourceIndex)->fenceWord = ++vcpFenceCount;
    return 0;
}

// The coded bytes of the own output ring's entry into the host block: at most what the
// block and the entry (after its byte count) hold.
void DUZ2DecodeDevice9_exc::ReadBackCodedBytes()
{
    // Only the device's own ring is read back; with codedOutput the data stays in the front end's
    // buffer.
    if (!encodeReadBack || encodeReadIndex >= DUZ2_ENCODE_OUTPUTS || codedOutput.hAllocation)
        return;
    MM_ALLOCATION_EXC *output = &encOutput[encodeReadIndex];
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(output, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu)
        return;
    uint32_t n = 0;
    memcpy(&n, cpu, sizeof n);
    // The count comes from the output buffer, so it is limited before it sizes the copy. In a 2
    // MiB entry at most 2097152 - 32 = 2097120 bytes can follow the header.
    n = static_cast<uint32_t>(std::min<uint64_t>({n, DUZ2_ENCODE_WORK_BYTES, output->size - kOutputHeader}));
    memcpy(encodeWork, static_cast<uint8_t *>(cpu) + kOutputHeader, n);
    encodeWorkSize = n;
    memMan.ReleaseAllocationBuffer(output);
}

uint32_t DUZ2DecodeDevice9_exc::EncodeSlices(const EncodePicParams_H264 &p, const EncodeReferences &refs,
                                             RM_RESOURCE_EXC *stagedFrom)
{
    const Geometry g = geometryOf(p);
    // No slices means nothing to code, and the division below needs a divisor above zero.
    if (p.bNumSlices == 0)
        return 0;
    // Rounds up to whole macroblock rows: 68 rows in 3 slices give 70 / 3 = 23 rows, 2760
    // macroblocks at a width of 120. The slices start at 0, 2760 and 5520, and the last one ends
    // at 8160 instead of 8280.
    const uint32_t rowsPerSlice = (p.bNumSlices + g.h - 1) / p.bNumSlices;
    const uint32_t perSlice = g.w * rowsPerSlice;
    // Slices cover the picture only: one that would start beyond it is not sent.
    for (uint32_t s = 0; s < p.bNumSlices && s * perSlice < g.mbs; ++s) {
        const uint32_t first = s * perSlice;
        void *memory = nullptr;
        if (osAllocMem(DUZ2_ENCODE_VLE_BYTES, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
            return DUZ2_DECODE_OUT_OF_MEMORY;
        uint32_t *record = static_cast<uint32_t *>(memory);
        memset(record, 0, DUZ2_ENCODE_VLE_BYTES);
        // This must come before WriteVleReferences and the upload, which complete and send the
        // same record.
        GenerateVLECommand(record, &p, first, std::min(first + perSlice, g.mbs), s);
        WriteVleReferences(record, p, refs);
        uint32_t status = Videomemcpy(&encVleCommands, reinterpret_cast<unsigned char *>(record),
                                      DUZ2_ENCODE_VLE_BYTES, 0);
        osFreeMem(memory);
        if (status == 0)
            status = KickOffEncodeSlice(p, stagedFrom);
        // The record's patches are queued before the upload and the kick-off, so after a failure
        // the queues are dropped to keep them out of the next submission.
        if (status != 0) {
            memMan.DropQueues();
            return status;
        }
        if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
            VcpPerformanceLog();
        ReadBackCodedBytes();
    }
    return 0;
}

// -----------------------------------------------------------------------------------
// The picture

uint32_t DUZ2DecodeDevice9_exc::TransEncodeH264()
{
    EncodePicParams_H264 p;
    const uint8_t *params = PictureParameters(sizeof p);
    if (!params)
        return DUZ2_DECODE_INVALID;
    // Copied into a local structure, so the rest of the encode works on one fixed set of
    // parameters.
    memcpy(&p, params, sizeof p);
    RM_RESOURCE_EXC *source = buffers[DUZ2_BUFFER_RESIDUAL].bufferResource;
    EncodeReferences refs;
    // Nothing is allocated or uploaded until this has passed, and the later steps index tables and
    // surfaces without checking again.
    uint32_t status = CheckEncodePicture(p, source, &refs);
    if (status == 0)
        status = PrepareTransEncode();
    if (status != 0)
        return status;
    encodeOutputOffset = kOutputOffset;
    status = TakeMacroblockInput();
    if (status != 0)
        return status;
    // Remembered under this picture's surface entry, where WriteVleReferences finds it when a
    // later picture refers to it.
    encodeRefValues[EncodeEntry(renderTarget, p.bSourceIndex)] = p.dwValue60;
    // A render target with several pictures holds its own reconstructions, so it replaces whatever
    // the slot held, as EncodeReconstruction assumed.
    if (renderTarget->subresourceCount > 1)
        refSurfaces[DUZ2_REF_SURFACES_ENCODE] = renderTarget;

    // Both guards are set up before staging, so each return below undoes the temporary changes.
    // They are destroyed in reverse order: first the record is put back, then the lent entry is
    // emptied.
    LentReconstruction lent(refSurfaces[DUZ2_REF_SURFACES_ENCODE], source);
    RestoredRecord restored;
    MM_ALLOCATION_EXC *slot = nullptr;
    status = StageEncodeSource(p, source, &slot);
    if (status != 0)
        return status;
    // Set only when the source is staged in place. Saving has to come before the overwrite; from
    // then until the end of the encode the reconstruction's record describes the source picture.
    if (slot) {
        restored.keep(slot);
        *slot = *rmSubresourceAllocation(source, encodeSourceIndex);
    }
    MM_ALLOCATION_EXC *recon = rmSubresourceAllocation(refSurfaces[DUZ2_REF_SURFACES_ENCODE], p.bReconIndex);
    if (!recon)
        return DUZ2_DECODE_INVALID;
    MM_ALLOCATION_EXC *picture = rmSubresourceAllocation(renderTarget, p.bSourceIndex);
    status = UploadEncodeConstants(p, refs);
    // Must follow the record swap above, because the descriptors take their address from recon.
    if (status == 0)
        status = UploadEncodeDescriptors(p, recon);
    if (status == 0 && p.bPictureType != ENCODE_PICTURE_NO_SHADER)
        status = RunEncodeShader(p, picture);
    if (status != 0) {
        memMan.DropQueues();
        return status;
    }
    // Read after the shader pass and before the first slice, whose record and kick-off both derive
    // their fence values from it.
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    status = Videomemcpy(&encCavleDebug, const_cast<unsigned char *>(ShaderCode_CAVLE_dbg),
                         sizeof ShaderCode_CAVLE_dbg, 0);
    return status != 0 ? status : EncodeSlices(p, refs, source);
}

// The macroblock data of the picture: the client's host buffer as it is, else zeros.
uint32_t DUZ2DecodeDevice9_exc::TakeMacroblockInput()
{
    const DecodeBufferRecord &input = buffers[DUZ2_BUFFER_MACROBLOCKS];
    // Limited to the smaller of the client's data and the allocation, so neither is overrun; an
    // empty buffer leaves encMbData as it is.
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(input.dataSize, encMbData.size));
    if (bytes == 0)
        return 0;
    // Data held in a resource, or a missing host pointer, is not read; the same number of bytes is
    // zeroed instead.
    if (!input.bufferResource && input.bufferData)
        return Videomemcpy(&encMbData, input.bufferData + input.dataOffset, bytes, 0);
    return VideoZeroMemory(&encMbData, bytes);
}

// -----------------------------------------------------------------------------------
// A planar picture into tiled NV12

namespace {

// Byte (x, y) of a tiled 8-bit surface of `tilesPerRow` 128 x 128 tiles.
uint32_t tiledOffset(uint32_t x, uint32_t y, uint32_t tilesPerRow)
{
    // Interleaves the low 7 bits of x and y, with x in the even positions: x = 3, y = 1 gives 1 +
    // 4 + 2 = 7. The 14 bits address the 16384 bytes of one tile.
    uint32_t inside = 0;
    for (uint32_t bit = 0; bit < 7; ++bit)
        inside |= ((x >> bit) & 1u) << (2 * bit) | ((y >> bit) & 1u) << (2 * bit + 1);
    uint32_t tile = ((y >> 7) * tilesPerRow + (x >> 7)) * 16384;
    // Swaps neighbouring tiles on odd tile rows: with two tiles per row, x = 0, y = 128 moves from
    // tile 2 to tile 3. With an odd count the first tile of each row already alternates between
    // even and odd, so no swap is needed.
    if (tilesPerRow % 2 == 0 && ((y >> 7) & 1))
        tile ^= 1u << 14;
    return tile + inside;
}

}  // namespace

void NV12L2NV12T(int width, int height, const uint8_t *src, uint8_t *dst)
{
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // Rounds up to whole tiles, so a width of 1920 takes 15. The destination must hold complete
    // tiles for both luma and chroma rows, not merely width times height.
    const uint32_t tiles = (w + 127) / 128;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            dst[tiledOffset(x, y, tiles)] = src[y * w + x];
    // The source holds full-size luma, then the U and V planes at a quarter of the size each. At
    // 1920 x 1088 U starts at 2088960 and V at 2611200; the arithmetic expects even dimensions.
    const uint8_t *u = src + w * h, *v = src + w * h * 5 / 4;
    for (uint32_t cy = 0; cy < h / 2; ++cy)
        for (uint32_t cx = 0; cx < w / 2; ++cx) {
            // Each 16-byte run holds eight U bytes and then eight V bytes, not alternating pairs.
            // Sample 10 goes to column 2 + 16 = 18 for U and 26 for V, in the rows directly below
            // the luma.
            const uint32_t column = (cx & 7) | (cx >> 3) << 4;
            dst[tiledOffset(column, h + cy, tiles)] = u[cy * w / 2 + cx];
            dst[tiledOffset(column + 8, h + cy, tiles)] = v[cy * w / 2 + cx];
        }
}
