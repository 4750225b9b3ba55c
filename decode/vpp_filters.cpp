// The video-process device's VPP filter passes: motion-adaptive deinterlacing of one field
// against a history picture, temporal denoising (luma, then chroma), the two-pass
// sharpness and deblocking filter, the film detector's set-up, and the threshold and
// kick-off they share. Every pass processes whole surfaces from (0, 0): it programs the
// device's register image, turns it into a register-write stream in the device's kick-off
// block, registers its surfaces for patching and submits.
#include <algorithm>
#include <cstring>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

namespace {

// The threshold register and the film detector's registers.
constexpr uint32_t kMadRegister = 0x300068CC;
constexpr uint32_t kMadWord = (0x68CC - 0x6838) / 4;  // in the image's filter registers
constexpr uint32_t kFieldRegister = 0x300068C8;
constexpr uint32_t kFilmRegister = 0x300068D0;
constexpr uint32_t kFilmValue = 0x02080000;
constexpr uint32_t kEndRegister = 0x30006914;
constexpr uint32_t kEndValue = 0x68FFFFFF;
// The deinterlace field word: a pixel count per 40, and 0x0E plus one on a first field.
constexpr uint32_t kFieldDivisor = 40;
constexpr uint32_t kSecondFieldCode = 0x0E;
constexpr uint32_t kFilmDivisor = 30;
constexpr uint32_t kFilmCode = 0x0A000000;
constexpr uint32_t kCountMask = 0xFFFFFF;
// The threshold defaults by mode, and the register's fixed bytes.
constexpr uint32_t kMadDefault = 0xFFFFFFFF;
constexpr uint32_t kMadDefaultMode0 = 10;
constexpr uint32_t kMadDefaultOther = 6;
constexpr uint32_t kMadFixedBytes = 0x65938000;
// Control word 0x41 of a filter pass: the engine on, bits 6-8 = 1.
constexpr uint32_t kFilterControl = 0x41;
constexpr uint32_t kDstBits29To30 = 0x60000000;
constexpr uint32_t kSrcBit30 = 0x40000000;
// The second sharpness pass's colour-conversion word: bit 0 and 80 in bits 8-15.
constexpr uint32_t kSharpnessCsc = 0x5001;
// Wide sources use fixed denoise thresholds and always set run bit 6.
constexpr uint32_t kWideSource = 1280;
constexpr uint32_t kMaxDenoiseLevel = 8;
constexpr uint32_t kDenoiseFixedLevel = 4;
// The chroma plane starts at a multiple of this many rows.
constexpr uint32_t kPlaneRowUnit = 128;

// Run-command bits.
constexpr uint32_t kRunBase = 0xE6800800;  // 0xE6 in bits 24-31, 2 in 22-23, 1 in 11-13
constexpr uint32_t kRunKindShift = 20;
constexpr uint32_t kRunHistory = 1u << 5;
constexpr uint32_t kRunFirstOrWide = 1u << 6;
constexpr uint32_t kRunHistoryFlip = 1u << 7;
constexpr uint32_t kRunOutputField = 1u << 8;
constexpr uint32_t kRunFirstRender = 1u << 9;
constexpr uint32_t kRunDeinterlace = 1u << 14;
constexpr uint32_t kRunTopFirst = 1u << 16;
constexpr uint32_t kRunFirstRenderB = 1u << 17;
constexpr uint32_t kRunSharpness = 1u << 18;
constexpr uint32_t kRunDenoise = 1u << 19;
// fieldFlags bit 2: a single-field sample of the top field.
constexpr uint8_t kSingleTopField = 1u << 2;
constexpr uint32_t kKindFirst = 1;
constexpr uint32_t kKindSecond = 2;
constexpr uint32_t kKindConvert = 3;

// The stream data index of each surface's address (and its slot).
constexpr uint32_t kReferenceData = 2;
constexpr uint32_t kDestinationData = 3;
constexpr uint32_t kSourceData = 5;

uint32_t aligned16(uint32_t v)
{
    return (v + 15) & ~15u;
}

uint32_t corner(uint32_t width, uint32_t height)
{
    return ((aligned16(width) - 1) & 0x7fff) | ((aligned16(height) - 1) & 0x7fff) << 16;
}

bool isNv12(const RM_RESOURCE_EXC *r)
{
    return r->format == HW_FORMAT_NV12;
}

uint32_t runCommand(uint32_t kind, uint32_t bits)
{
    return kRunBase | kind << kRunKindShift | bits;
}

// The kind of a pass, 3 whenever it converts.
uint32_t passKind(uint32_t kind, const RM_RESOURCE_EXC *dst, uint32_t cscIndex)
{
    return !isNv12(dst) || cscIndex != VPM9_CSC_NONE ? kKindConvert : kind;
}

RM_VIDEO_RECORD_EXC *recordInUse(RM_RESOURCE_EXC *r, uint32_t sub)
{
    RM_VIDEO_RECORD_EXC *record = vpmiVideoRecord(r, sub);
    return record && record->ownerDevice ? record : nullptr;
}

void markFence(RM_VIDEO_RECORD_EXC *record, uint32_t fence)
{
    if (record)
        record->lastVppFence = fence;
}

// A picture a pass reads or writes.
struct Surface {
    RM_RESOURCE_EXC *resource;
    uint32_t sub;
};

// What one pass programs besides the common registers.
struct Pass {
    Surface source;
    Surface destination;
    Surface reference;  // resource null: none
    uint32_t cscIndex = VPM9_CSC_NONE;
    uint32_t cscExtra = 0;
    uint32_t run = 0;
    uint32_t corner = 0;
    uint32_t windowCorner = 0;
    // The chroma pass: the planes' offset, pitches and heights of half the picture.
    uint32_t planeOffset = 0;
    bool halfHeight = false;
    uint32_t fieldWord = 0;  // non-zero: the deinterlace register writes
};

uint32_t pitchOf(const RM_RESOURCE_EXC *r, uint32_t sub, bool half)
{
    const uint32_t height = half ? r->height / 2 : r->height;
    return vpmiIsTiled(r) ? GetTileStride(r->width, height, r->format) : r->subresources[sub].pitch;
}

void fillRegisters(_Vpp_regs &regs, const Pass &pass)
{
    const RM_RESOURCE_EXC *src = pass.source.resource;
    const RM_RESOURCE_EXC *dst = pass.destination.resource;
    regs.control = kFilterControl;
    regs.constantValue = 0;
    if (pass.reference.resource)
        regs.reg6808 =
            rmSubresourceAllocation(pass.reference.resource, pass.reference.sub)->kernelWord + pass.planeOffset;
    regs.dstBase = rmSubresourceAllocation(dst, pass.destination.sub)->kernelWord + pass.planeOffset;
    regs.dstPitch = pitchOf(dst, pass.destination.sub, pass.halfHeight);
    regs.dstFormat = dst->format & 0x7f;
    regs.dstTiled = vpmiIsTiled(dst) ? 1 : 0;
    regs.dstSurface &= ~kDstBits29To30;
    regs.srcBase = rmSubresourceAllocation(src, pass.source.sub)->kernelWord + pass.planeOffset;
    regs.srcPitch = pitchOf(src, pass.source.sub, pass.halfHeight);
    regs.srcFormat = src->format & 0x7f;
    regs.srcTiled = vpmiIsTiled(src) ? 1 : 0;
    regs.srcSurface &= ~kSrcBit30;
    regs.srcOrigin = regs.dstOrigin = 0;
    regs.srcCorner = regs.dstCorner = pass.corner;
    regs.csc = pass.cscExtra;
    regs.cscTableIndex = pass.cscIndex;
    regs.cscEnable = 0;
    regs.hScale = FloatToE5M24(1.0f);
    regs.scaleMode = isNv12(src) ? 1 : 0;
    regs.vScale = FloatToE5M24(1.0f);
    regs.vScaleBit29 = 0;
    if (vpmiIsLinearNV12(dst))
        SetNV12LinearHeightReg(regs, false, 0, static_cast<int>(pass.halfHeight ? dst->height / 2 : dst->height));
    if (vpmiIsLinearNV12(src))
        SetNV12LinearHeightReg(regs, true, 0, static_cast<int>(pass.halfHeight ? src->height / 2 : src->height));
}

void append(_VPP_Kickoff_Param &block, uint32_t word)
{
    block.regStream[block.regCount++] = word;
}

// The slot table and the stream: the burst with its patches, the pass's register writes,
// the NV12 heights, the run command and the output window.
void buildStream(DUZ2VideoProcess9_exc &d, const Pass &pass)
{
    _VPP_Kickoff_Param &block = *d.vppKickoff;
    VPM9_VPP_PATCH_SLOTS_EXC &slots = d.substreamMan;
    const Surface surfaces[] = {pass.reference, pass.destination, pass.source};
    const uint32_t dataIndex[] = {kReferenceData, kDestinationData, kSourceData};
    const uint32_t header = block.regCount;
    uint32_t used = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        if (!surfaces[i].resource)
            continue;
        MM_ALLOCATION_EXC *a = rmSubresourceAllocation(surfaces[i].resource, surfaces[i].sub);
        slots.allocations[used] = a;
        slots.registerIndices[used++] = dataIndex[i];
        d.memMan.AddCmdPatch(header + 1 + dataIndex[i], a, VPM9_DRIVERID_SURFACE, 1, pass.planeOffset);
    }
    append(block, VPM9_BLIT_BURST);
    std::memcpy(&block.regStream[block.regCount], d.vppRegs, VPM9_BLIT_REGISTERS * sizeof(uint32_t));
    block.regCount += VPM9_BLIT_REGISTERS;
    if (pass.fieldWord) {
        append(block, kFieldRegister);
        append(block, pass.fieldWord);
        append(block, kEndRegister);
        append(block, kEndValue);
    }
    AddNV12LinearHeightRegIntoCmdBuf(block, *d.vppRegs);
    append(block, pass.run);
    append(block, 0);
    append(block, pass.windowCorner);
}

void startPass(DUZ2VideoProcess9_exc &d)
{
    *d.vppKickoff = _VPP_Kickoff_Param{};
    *d.vppRegs = _Vpp_regs{};
    d.substreamMan = VPM9_VPP_PATCH_SLOTS_EXC{};
}

// The sync of a first pass that reads a decoded picture: a record in use decides by its
// engine whether the pass waits on the CnM value or on the other one; the picture's
// allocation gives the sync object and its next value.
void decidesSync(_VPP_Kickoff_Param &block, const RM_VIDEO_RECORD_EXC *record)
{
    if (!record)
        return;
    if (record->cnmDecoded)
        block.altFence = 0;
    else
        block.noSync = 0;
}

void takeSyncValue(_VPP_Kickoff_Param &block, MM_ALLOCATION_EXC *a)
{
    block.waitHandle = a->waitHandle;
    block.gpuSyncId = a->gpuSyncId;
    if (block.altFence == 1)
        block.syncValueAlt = a->useCount;
    else
        block.syncValue = a->useCount;
    ++a->useCount;
}

void firstPassSync(_VPP_Kickoff_Param &block, const Surface &source)
{
    block.altFence = block.noSync = 1;
    decidesSync(block, recordInUse(source.resource, source.sub));
    takeSyncValue(block, rmSubresourceAllocation(source.resource, source.sub));
}

// The running sector mode of an operation: linear NV12 surfaces want mode 0, others the
// option's value; only a change is submitted.
class SectorMode {
public:
    explicit SectorMode(DUZ2Server_exc *server)
        : server_(server), mode_(server->options.KQGDW_CeCacheSectorMode)
    {
    }
    void Before(const Pass &pass)
    {
        const bool linear = vpmiIsLinearNV12(pass.source.resource) || vpmiIsLinearNV12(pass.destination.resource);
        if (linear && mode_ != 0) {
            SetSectorMode(server_, 0, nullptr);
            mode_ = 0;
        } else if (!linear && mode_ == 0) {
            mode_ = server_->options.KQGDW_CeCacheSectorMode;
            SetSectorMode(server_, mode_, nullptr);
        }
    }

private:
    DUZ2Server_exc *server_;
    uint32_t mode_;
};

// A pass after its sync: the fence, the records' fence words, the sector mode and the
// kick-off.
uint32_t submitPass(DUZ2VideoProcess9_exc &d, SectorMode &sector, const Pass &pass,
                    std::initializer_list<RM_VIDEO_RECORD_EXC *> fenced)
{
    vpmiAdvanceVppFence(d);
    for (RM_VIDEO_RECORD_EXC *record : fenced)
        markFence(record, d.vppFenceCount);
    sector.Before(pass);
    return vpmi9_KickOffVpp(d.server, &d.memMan, d.vppKickoff);
}

// Whether the output field is the second of the frame in field order.
bool outputFieldBit(uint8_t fieldFlags)
{
    const bool top = fieldFlags & VPM9_FIELD_TOP;
    return ((fieldFlags & VPM9_FIELD_TOP_FIRST) && top) || ((fieldFlags & VPM9_FIELD_BOTTOM_FIRST) && !top);
}

uint32_t deinterlaceRun(const DUZ2VideoProcess9_exc &d, const VPM9_DEINTERLACEBLT_ARG_EXC &arg,
                        uint32_t kind)
{
    const uint8_t f = arg.fieldFlags;
    uint32_t bits = kRunDeinterlace;
    if (outputFieldBit(f))
        bits |= kRunOutputField;
    if (f & (VPM9_FIELD_TOP_FIRST | kSingleTopField))
        bits |= kRunTopFirst;
    if (d.renderCount == 0)
        bits |= kRunFirstOrWide | kRunFirstRender | kRunFirstRenderB;
    if (arg.source->width >= kWideSource)
        bits |= kRunFirstOrWide;
    const bool history = f & VPM9_FIELD_HISTORY;
    const bool top = f & VPM9_FIELD_TOP;
    if (history)
        bits |= kRunHistory;
    if (history != top)
        bits |= kRunHistoryFlip;
    return runCommand(kind, bits);
}

uint32_t fieldWord(const VPM9_DEINTERLACEBLT_ARG_EXC &arg)
{
    const uint32_t pixels = arg.source->width * arg.source->height / kFieldDivisor;
    const uint32_t code = kSecondFieldCode + ((arg.fieldFlags & VPM9_FIELD_TOP) ? 0 : 1);
    return (pixels & kCountMask) | code << 24;
}

Pass passOf(const VPM9_DEINTERLACEBLT_ARG_EXC &arg, bool withReference)
{
    Pass pass;
    pass.source = {arg.source, arg.sourceSub};
    pass.destination = {arg.destination, arg.destinationSub};
    if (withReference)
        pass.reference = {arg.reference, arg.referenceSub};
    else
        pass.reference = {nullptr, 0};
    return pass;
}

// The denoise thresholds of the two passes.
uint32_t denoiseThreshold(uint32_t width, uint32_t level, bool chroma)
{
    if (width >= kWideSource)
        return kDenoiseFixedLevel;
    return chroma && level >= kDenoiseFixedLevel ? level - 1 : level;
}

uint32_t halfCorner(uint32_t width, uint32_t height)
{
    return corner(width, height / 2 + height % kPlaneRowUnit);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The shared ending and threshold

void vpmiAdvanceVppFence(DUZ2VideoProcess9_exc &d)
{
    GetFenceValue(d.server, FENCE_TYPE_VPP, &d.vppFenceCount);
    ++d.vppFenceCount;
}

uint32_t vpmiKickOffDeviceBlock(DUZ2VideoProcess9_exc &d, _VPP_Kickoff_Param *pBlock)
{
    vpmiAdvanceVppFence(d);
    return vpmi9_KickOffVpp(d.server, &d.memMan, pBlock);
}

uint32_t DUZ2VideoProcess9_exc::InitMAD(int mode, uint32_t value)
{
    *vppRegs = _Vpp_regs{};
    *vppKickoff = _VPP_Kickoff_Param{};
    const uint32_t threshold = value <= 255 ? value : (mode == 0 ? kMadDefaultMode0 : kMadDefaultOther);
    const uint32_t word = kMadFixedBytes | threshold;
    vppRegs->filterRegisters[kMadWord] = word;
    append(*vppKickoff, kMadRegister);
    append(*vppKickoff, word);
    return vpmiKickOffDeviceBlock(*this, vppKickoff);
}

uint32_t DUZ2VideoProcess9_exc::GetCCTableIndex(Hw_Surf_Format src, Hw_Surf_Format dst, int mode)
{
    return ::GetCCTableIndex(src, dst, mode);
}

// ---------------------------------------------------------------------------------------
// The passes

uint32_t DUZ2VideoProcess9_exc::vpmi9_DeInterlace_exc(VPM9_DEINTERLACEBLT_ARG_EXC *pArg)
{
    const VPM9_DEINTERLACEBLT_ARG_EXC &arg = *pArg;
    SectorMode sector(server);
    const uint32_t cscIndex = GetCCTableIndex(arg.source->format, arg.destination->format, 0);
    uint32_t status = InitMAD(0, kMadDefault);
    if (status != 0)
        return status;
    startPass(*this);
    Pass pass = passOf(arg, true);
    pass.cscIndex = cscIndex;
    pass.run = deinterlaceRun(*this, arg, passKind(kKindFirst, arg.destination, cscIndex));
    pass.corner = pass.windowCorner = corner(std::min(arg.source->width, arg.destination->width),
                                             std::min(arg.source->height, arg.destination->height));
    pass.fieldWord = fieldWord(arg);
    fillRegisters(*vppRegs, pass);
    buildStream(*this, pass);

    _VPP_Kickoff_Param &block = *vppKickoff;
    block.altFence = block.noSync = 1;
    RM_VIDEO_RECORD_EXC *sourceRecord = recordInUse(arg.source, arg.sourceSub);
    RM_VIDEO_RECORD_EXC *referenceRecord = recordInUse(arg.reference, arg.referenceSub);
    decidesSync(block, sourceRecord);
    decidesSync(block, referenceRecord);
    if (pass.run & kRunOutputField) {
        const bool history = arg.fieldFlags & VPM9_FIELD_HISTORY;
        const Surface &from = history ? pass.reference : pass.source;
        takeSyncValue(block, rmSubresourceAllocation(from.resource, from.sub));
    }
    return submitPass(*this, sector, pass,
                      {vpmiVideoRecord(arg.destination, arg.destinationSub),
                       sourceRecord ? sourceRecord : referenceRecord});
}

uint32_t DUZ2VideoProcess9_exc::vpmi9_DeNoise_exc(VPM9_DEINTERLACEBLT_ARG_EXC *pArg, unsigned level)
{
    const VPM9_DEINTERLACEBLT_ARG_EXC &arg = *pArg;
    const RM_RESOURCE_EXC *src = arg.source;
    const RM_RESOURCE_EXC *dst = arg.destination;
    const uint32_t l = std::min<uint32_t>(level, kMaxDenoiseLevel);
    SectorMode sector(server);
    RM_VIDEO_RECORD_EXC *sourceRecord = recordInUse(arg.source, arg.sourceSub);

    uint32_t status = InitMAD(1, denoiseThreshold(src->width, l, false));
    if (status != 0)
        return status;
    startPass(*this);
    Pass luma = passOf(arg, true);
    luma.run = runCommand(isNv12(dst) ? kKindFirst : kKindConvert, kRunDenoise);
    luma.corner = corner(src->width, src->height);
    luma.windowCorner = corner(dst->width, dst->height);
    fillRegisters(*vppRegs, luma);
    buildStream(*this, luma);
    firstPassSync(*vppKickoff, luma.source);
    status = submitPass(*this, sector, luma, {sourceRecord});
    if (status != 0)
        return status;

    status = InitMAD(1, denoiseThreshold(src->width, l, true));
    if (status != 0)
        return status;
    startPass(*this);
    Pass chroma = luma;
    chroma.halfHeight = true;
    chroma.planeOffset = (dst->height / kPlaneRowUnit * kPlaneRowUnit) * src->subresources[0].pitch;
    chroma.corner = halfCorner(src->width, src->height);
    chroma.windowCorner = halfCorner(dst->width, dst->height);
    fillRegisters(*vppRegs, chroma);
    buildStream(*this, chroma);
    return submitPass(*this, sector, chroma, {sourceRecord});
}

uint32_t DUZ2VideoProcess9_exc::vpmi9_SharpnessDBK_exc(VPM9_DEINTERLACEBLT_ARG_EXC *pArg)
{
    const VPM9_DEINTERLACEBLT_ARG_EXC &arg = *pArg;
    SectorMode sector(server);
    const uint32_t cscIndex = GetCCTableIndex(arg.source->format, arg.destination->format, 0);
    RM_VIDEO_RECORD_EXC *sourceRecord = recordInUse(arg.source, arg.sourceSub);
    RM_VIDEO_RECORD_EXC *destinationRecord = vpmiVideoRecord(arg.destination, arg.destinationSub);
    uint32_t status = InitMAD(0, 1);
    if (status != 0)
        return status;

    startPass(*this);
    Pass first = passOf(arg, true);
    first.cscIndex = cscIndex;
    first.run = runCommand(passKind(kKindFirst, arg.destination, cscIndex), kRunSharpness);
    first.corner = corner(arg.source->width, arg.source->height);
    first.windowCorner = corner(arg.destination->width, arg.destination->height);
    fillRegisters(*vppRegs, first);
    buildStream(*this, first);
    firstPassSync(*vppKickoff, first.source);
    status = submitPass(*this, sector, first, {destinationRecord, sourceRecord});
    if (status != 0)
        return status;

    startPass(*this);
    Pass second = passOf(arg, false);
    second.cscIndex = cscIndex;
    second.cscExtra = kSharpnessCsc;
    second.run = runCommand(passKind(kKindSecond, arg.destination, cscIndex), 0);
    second.corner = first.corner;
    second.windowCorner = first.windowCorner;
    fillRegisters(*vppRegs, second);
    buildStream(*this, second);
    return submitPass(*this, sector, second, {destinationRecord});
}

// A hook of the engine's command dumps: nothing to do.
void VppCteDumpComment(DUZ2Server_exc *, uint32_t, void *, void *, void *) {}

uint32_t DUZ2VideoProcess9_exc::InitFilmDetect(unsigned width, unsigned height)
{
    _VPP_Kickoff_Param block{};
    append(block, kFieldRegister);
    append(block, ((width * height / kFilmDivisor) & kCountMask) | kFilmCode);
    append(block, kFilmRegister);
    append(block, kFilmValue);
    append(block, kEndRegister);
    append(block, kEndValue);
    vpmiAdvanceVppFence(*this);
    VppCteDumpComment(server, kFieldRegister, nullptr, nullptr, nullptr);
    return vpmi9_KickOffVpp(server, &memMan, &block);
}
