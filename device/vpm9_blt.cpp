/*
 * Builds command streams for the video engine that scale, convert or fill surfaces, and offers two
 * plain copies that bypass it. A blit or clear checks its request, flushes and resolves the
 * surfaces, fills a register image, copies that image into a kick-off block with relocations for
 * its addresses, and adds a run over the area to process before kicking off. Colour matrices,
 * palette and sector mode are loaded by submissions of their own, which a blit issues ahead of its
 * own block. Upload and surface copy go through the resource manager and the memory copy engine,
 * and flush the service afterwards.
 */
#include "device/vpm9_blt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_copy_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_state_exc.h"
#include "device/d3d9drv.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "device/vpm9_memman.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr uint32_t kInvalidArgument = 0x80000003;
constexpr uint32_t kNoSpace = 0x80000008;
// The patch managers of the set-ups are made for a picture of this size.
constexpr uint32_t kSetupWidth = 1920;
constexpr uint32_t kSetupHeight = 1080;
constexpr uint32_t kManagerAux = 2;
constexpr uint32_t kSectorModeDwords = 3;
constexpr uint32_t kSectorModeSpace = 64;
constexpr uint32_t kPaletteEntries = 16;
constexpr uint32_t kPaletteCopies = 4;
// The palettised format.
constexpr Hw_Surf_Format kPalettised = 113;
// A 15-bit coordinate, and the low bits a rectangle is aligned to.
constexpr uint32_t kCoordinateMask = 0x7fff;
// The 15-bit mask with its two low bits cleared, so masking a coordinate also rounds it down to a
// multiple of 4: 6 becomes 4.
constexpr uint32_t kCornerAlignMask = 0x7ffc;

// The colour-conversion matrices, row by row: three coefficients and an offset, each a
// 10-bit magnitude with a sign bit of its own; kNegativeZero is a zero magnitude stored
// negative.
constexpr int kNegativeZero = -1024;
// The order matters: GetCCTableIndex returns positions 0, 1, 6 and 7, and neighbouring matrices
// share one sign word. A magnitude must stay below 1024 to fit its 10 bits, which is why -1024 is
// free to serve as the mark for negative zero.
constexpr int kCscMatrices[VPM9_CSC_MATRICES][3][4] = {
    {{298, 0, 459, -249}, {298, -55, -136, 77}, {298, 541, 0, -290}},
    {{298, kNegativeZero, 409, -224}, {298, -100, -208, 136}, {298, 516, 0, -278}},
    {{511, 38, 104, -72}, {1, 511, -60, 31}, {1, -31, 546, -2}},
    {{512, 0, 788, -396}, {512, -94, -234, 165}, {512, 929, 0, -466}},
    {{512, -44, -102, 73}, {kNegativeZero, 516, 56, -30}, {kNegativeZero, 29, 482, 0}},
    {{512, kNegativeZero, 702, -352}, {512, -172, -357, 266}, {512, 887, 0, -445}},
    {{93, 315, 32, 32}, {-52, -173, 225, 257}, {225, -204, -21, 257}},
    {{131, 258, 50, 32}, {-76, -149, 225, 257}, {225, -188, -37, 257}},
    {{109, 366, 37, 0}, {-60, -202, 262, 257}, {262, -238, -24, 257}},
    {{153, 301, 58, 0}, {-88, -173, 262, 257}, {262, -219, -43, 257}},
    {{596, 0, 0, -37}, {0, 596, 0, -37}, {0, 0, 596, -37}},
    {{440, 0, 0, 32}, {0, 440, 0, 32}, {0, 0, 440, 32}},
};
// The marks the sign words carry beside the pairs of sign masks.
constexpr uint32_t kCscSignMarks[VPM9_CSC_MATRICES / 2] = {0x5000000, 0x5000000, 0x5000000, 0,
                                                           0xa000000, 0x2000000};

// Flattens the matrices into sign and magnitude arrays, running through columns first, then rows,
// then matrices. Thus -249, the fourth value, becomes negative[3] = 1 and magnitude[3] = 249,
// while kNegativeZero becomes sign 1 with magnitude 0.
constexpr VPM9_CSC_TABLE_EXC standardCscTable()
{
    VPM9_CSC_TABLE_EXC table{};
    uint32_t k = 0;
    for (const auto &matrix : kCscMatrices)
        for (const auto &row : matrix)
            for (const int v : row) {
                table.negative[k] = v < 0 ? 1 : 0;
                table.magnitude[k++] = static_cast<uint16_t>(v == kNegativeZero ? 0 : (v < 0 ? -v : v));
            }
    return table;
}

// The tile units of GetTileStride.
struct TileUnit {
    Hw_Surf_Format format;
    uint32_t width;
    uint32_t height;
};

// Sizes are in pixels. GetTileStride returns 0 for a format missing here, so a tiled surface of a
// new format needs an entry before its pitch word can be used.
constexpr TileUnit kTileUnits[] = {
    {28, 64, 64},   {80, 64, 64},   {81, 64, 64},   {112, 64, 64},  {68, 128, 64},
    {69, 128, 64},  {82, 128, 64},  {99, 128, 64},  {113, 128, 128}, {120, 16, 16},
};

bool isOneOf(Hw_Surf_Format format, std::initializer_list<Hw_Surf_Format> formats)
{
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

bool isYuv(Hw_Surf_Format format)
{
    return isOneOf(format, {69, HW_FORMAT_YUY2, HW_FORMAT_AYUV, HW_FORMAT_NV12});
}

bool isRgb(Hw_Surf_Format format)
{
    return isOneOf(format, {28, HW_FORMAT_A8R8G8B8, 81, 82});
}

// Rounds up without forming value + unit - 1, which could wrap for a large value. 1080 over 64 is
// 16 with a remainder, hence 17; the unit must not be zero.
uint32_t ceilDiv(uint32_t value, uint32_t unit)
{
    return value / unit + (value % unit ? 1 : 0);
}

int32_t alignDown4(int32_t value)
{
    return value & ~3;
}

int32_t alignUp4(int32_t value)
{
    // The sum is made in 64 bits because adding 3 to a value near the 32-bit maximum would be
    // signed overflow. 9 gives 12, and 12 stays 12.
    return static_cast<int32_t>((int64_t{value} + 3) & ~int64_t{3});
}

// Grows the rectangle outwards to multiples of 4 and writes it back in place: (5, 6, 10, 9)
// becomes (4, 4, 12, 12). A rectangle that passed validRect therefore never shrinks to nothing.
void alignRect(RECT &rect)
{
    rect.left = alignDown4(rect.left);
    rect.top = alignDown4(rect.top);
    rect.right = alignUp4(rect.right);
    rect.bottom = alignUp4(rect.bottom);
}

// Empty and inverted rectangles are refused, which also keeps the divisors of the scale factors in
// fillBltRegisters from being zero.
bool validRect(const RECT &rect)
{
    return rect.right > rect.left && rect.bottom > rect.top;
}

// Checks the index before looking up the allocation, so callers can test a resource and its
// subresource together through one null result.
MM_ALLOCATION_EXC *allocationOf(const RM_RESOURCE_EXC *r, uint32_t sub)
{
    return r && sub < r->subresourceCount ? rmSubresourceAllocation(r, sub) : nullptr;
}

// The engine's caches are flushed before it reads or writes a surface that the 3D engine
// renders into, and a surface with a flag buffer is resolved first.
void prepareSurface(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t sub, uint32_t use)
{
    if (r->pool != MM_POOL_SYSTEM && rmFlag(r, 4, RM_FLAG4_RENDER_TARGET))
        rmFlushInvalidateResource_exc(pServer, r, use, nullptr);
    if (r->flagBufInfo)
        rmResolveSubresource_exc(pServer, r, sub, 0, nullptr);
}

// Describes the target to the engine. The base word goes in from the allocation here, and
// appendBlitBurst registers a relocation for the same dword; a linear NV12 surface also needs its
// height in a separate register.
void setDestination(_Vpp_regs &regs, const RM_RESOURCE_EXC *r, uint32_t sub)
{
    regs.dstBase = rmSubresourceAllocation(r, sub)->kernelWord;
    regs.dstPitch = vpmiPitchWord(r, sub);
    regs.dstFormat = r->format & 0x7f;
    regs.dstTiled = vpmiIsTiled(r) ? 1 : 0;
    regs.dstBits29to30 = 0;
    if (vpmiIsLinearNV12(r))
        SetNV12LinearHeightReg(regs, false, 0, static_cast<int>(r->height));
}

// Must run before scaleModeOf, which reads the base and pitch stored here.
void setSource(_Vpp_regs &regs, const RM_RESOURCE_EXC *r, uint32_t sub)
{
    regs.srcBase = rmSubresourceAllocation(r, sub)->kernelWord;
    regs.srcPitch = vpmiPitchWord(r, sub);
    regs.srcFormat = r->format & 0x7f;
    regs.srcTiled = vpmiIsTiled(r) ? 1 : 0;
    if (vpmiIsLinearNV12(r))
        SetNV12LinearHeightReg(regs, true, 0, static_cast<int>(r->height));
}

// Requests have exclusive right and bottom edges while the registers hold the last pixel, hence
// the subtraction: a width of 1920 from 0 is stored as 0 to 1919. Each coordinate is cut to 15
// bits.
void setRects(_Vpp_regs &regs, const RECT &src, const RECT &dst)
{
    regs.srcLeft = static_cast<uint32_t>(src.left) & kCoordinateMask;
    regs.srcTop = static_cast<uint32_t>(src.top) & kCoordinateMask;
    regs.srcRight = static_cast<uint32_t>(src.right - 1) & kCoordinateMask;
    regs.srcBottom = static_cast<uint32_t>(src.bottom - 1) & kCoordinateMask;
    regs.dstLeft = static_cast<uint32_t>(dst.left) & kCoordinateMask;
    regs.dstTop = static_cast<uint32_t>(dst.top) & kCoordinateMask;
    regs.dstRight = static_cast<uint32_t>(dst.right - 1) & kCoordinateMask;
    regs.dstBottom = static_cast<uint32_t>(dst.bottom - 1) & kCoordinateMask;
}

// The order of the tests decides the result. NV12 gets 1 even at its own size, other formats get 0
// when unscaled, a scaled palettised source gets 1, and the rest depend on the memory layout.
// Comparing floats exactly is sound because equal extents divide to exactly 1.0.
uint32_t scaleModeOf(const _Vpp_regs &regs, const RM_RESOURCE_EXC *src, float h, float v)
{
    if (src->format == HW_FORMAT_NV12)
        return 1;
    if (h == 1.0f && v == 1.0f)
        return 0;
    if (src->format == kPalettised)
        return 1;
    return vpmiLayoutScaleMode(src, regs.srcBase, regs.srcPitch);
}

void fillBltRegisters(_Vpp_regs &regs, const VPM9_BLT_ARG_EXC &arg)
{
    regs.vppEnable = 1;
    regs.outputEnable = 1;
    regs.sourceFetch = 1;
    regs.controlBits6to8 = 0;
    if (arg.alphaEnable) {
        regs.constantEnable = 1;
        regs.constantValue = arg.alphaValue;
    }
    setDestination(regs, arg.dst, arg.dstSub);
    setSource(regs, arg.src, arg.srcSub);
    setRects(regs, arg.srcRect, arg.dstRect);
    // The factors are source over destination, so they are steps through the source: shrinking
    // 1920 to 960 gives 2.0 and enlarging 960 to 1920 gives 0.5.
    const float h = static_cast<float>(arg.srcRect.right - arg.srcRect.left) /
                    static_cast<float>(arg.dstRect.right - arg.dstRect.left);
    const float v = static_cast<float>(arg.srcRect.bottom - arg.srcRect.top) /
                    static_cast<float>(arg.dstRect.bottom - arg.dstRect.top);
    regs.hScale = FloatToE5M24(h);
    regs.vScale = FloatToE5M24(v);
    regs.vScaleBit29 = 0;
    regs.cscTableIndex = GetCCTableIndex(arg.src->format, arg.dst->format, static_cast<int>(arg.cscMode));
    // The four listed formats pass through without conversion unless forceCsc is set. The table
    // index above is chosen independently of this, so it may name a matrix while conversion is
    // off.
    const bool converts = !isOneOf(arg.src->format, {112, kPalettised, HW_FORMAT_A8R8G8B8, 28});
    regs.cscEnable = converts || arg.forceCsc ? 1 : 0;
    regs.scaleMode = scaleModeOf(regs, arg.src, h, v);
}

void fillClearRegisters(_Vpp_regs &regs, const VPM9_CLEAR_ARG_EXC &arg)
{
    const RM_RESOURCE_EXC *r = arg.resource;
    regs.vppEnable = 1;
    regs.constantEnable = 1;
    regs.outputEnable = 1;
    regs.sourceFetch = 0;
    regs.controlBits6to8 = 0;
    regs.constantValue = arg.color;
    // The surface is its own source.
    setDestination(regs, r, arg.sub);
    setSource(regs, r, arg.sub);
    // Gives the source a nominal extent ending at 15 in both directions; sourceFetch is off and
    // the colour comes from constantValue.
    regs.srcRight = regs.srcBottom = 15;
    regs.hScale = regs.vScale = FloatToE5M24(1.0f);
    regs.cscTableIndex = VPM9_CSC_NONE;
    regs.cscEnable = 0;
    regs.scaleMode = r->format == HW_FORMAT_NV12 ? 1 : 0;
    // The destination registers hold a 16 by 16 square that starts at the surface size rounded up
    // to 16, not the requested rectangle. For 1920x1080 it spans 1920 to 1935 and 1088 to 1103.
    // The area to clear is passed by the run that vpm9_Clear_exc appends.
    const uint32_t w16 = (r->width + 15) & ~15u;
    const uint32_t h16 = (r->height + 15) & ~15u;
    regs.dstLeft = w16 & kCoordinateMask;
    regs.dstTop = h16 & kCoordinateMask;
    regs.dstRight = (w16 + 15) & kCoordinateMask;
    regs.dstBottom = (h16 + 15) & kCoordinateMask;
}

// Does not check the capacity of the stream, so a caller adding a variable amount has to check
// against VPM9_VPP_STREAM_DWORDS first, as SetSrcPaletteTable does.
void append(_VPP_Kickoff_Param &block, uint32_t word)
{
    block.regStream[block.regCount++] = word;
}

// The blit burst of registers 0x6800-0x6834, with the relocations of its two addresses.
void appendBlitBurst(_VPP_Kickoff_Param &block, VPM9_MemMan_exc &memMan, const _Vpp_regs &regs,
                     MM_ALLOCATION_EXC *pDst, MM_ALLOCATION_EXC *pSrc)
{
    // The position is taken before anything is appended because patches name absolute dwords of
    // the stream: header + 1 skips the burst's header, and the field offset divided by 4 finds the
    // register.
    const uint32_t header = block.regCount;
    constexpr uint32_t kDstBaseWord = offsetof(_Vpp_regs, dstBase) / 4;
    constexpr uint32_t kSrcBaseWord = offsetof(_Vpp_regs, srcBase) / 4;
    memMan.AddCmdPatch(header + 1 + kDstBaseWord, pDst, VPM9_DRIVERID_SURFACE, 1, 0);
    memMan.AddCmdPatch(header + 1 + kSrcBaseWord, pSrc, VPM9_DRIVERID_SURFACE, 1, 0);
    append(block, VPM9_BLIT_BURST);
    // The image is copied as raw dwords, so the leading fields of _Vpp_regs must stay in register
    // order without gaps.
    std::memcpy(&block.regStream[block.regCount], &regs, VPM9_BLIT_REGISTERS * sizeof(uint32_t));
    block.regCount += VPM9_BLIT_REGISTERS;
}

// A run is a header and two packed coordinates; the second is the last pixel included, not one
// past it.
void appendRun(_VPP_Kickoff_Param &block, uint32_t origin, uint32_t corner)
{
    append(block, VPM9_RUN);
    append(block, origin);
    append(block, corner);
}

// The sector-mode words go into a blit whose source is a linear NV12 surface while the
// option is on, or whose surfaces are both other than linear NV12 while it is off.
bool wantsSectorMode(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *src,
                     const RM_RESOURCE_EXC *dst)
{
    const bool option = pServer->options.KQGDW_CeCacheSectorMode != 0;
    if (vpmiIsLinearNV12(src))
        return option;
    return !option && !vpmiIsLinearNV12(dst);
}

// A blit of a picture a device holds waits for the previous use of the picture's
// allocation and signals its next sync value; every other blit neither waits nor signals.
void setBltSync(_VPP_Kickoff_Param &block, const VPM9_BLT_ARG_EXC &arg, uint32_t vppFence)
{
    // Both marks start set, which is the state without waiting or signalling; a picture owned by a
    // device clears exactly one of them below.
    block.noSync = block.altFence = 1;
    RM_VIDEO_RECORD_EXC *record = arg.src->videoInfo ? &arg.src->videoInfo[arg.srcSub] : nullptr;
    if (!record || !record->ownerDevice)
        return;
    // One past the fence value read just before the kick-off, so later users of the picture can
    // tell which video engine work it depends on.
    record->lastVppFence = vppFence + 1;
    MM_ALLOCATION_EXC *a = rmSubresourceAllocation(arg.src, arg.srcSub);
    block.waitHandle = a->waitHandle;
    block.gpuSyncId = a->gpuSyncId;
    // The kind of picture selects the pair of fields: a cnmDecoded one clears altFence and fills
    // syncValue, any other clears noSync and fills syncValueAlt. Flag and value must be kept
    // together.
    if (record->cnmDecoded) {
        block.altFence = 0;
        block.syncValue = a->useCount;
    } else {
        block.noSync = 0;
        block.syncValueAlt = a->useCount;
    }
    // Advanced only after the old count went into the block: with a count of 7 the block carries 7
    // and the next use sees 8.
    ++a->useCount;
}

// What one call keeps in host memory: the register image, the kick-off block and the
// patch manager, all given back at its end.
class VppWork {
public:
    explicit VppWork(DUZ2Server_exc *pServer) : server_(pServer) {}
    // Runs on every return path, including early failures, so each part is released only if it was
    // obtained. The manager goes first, while the block and image still exist.
    ~VppWork()
    {
        if (managerMade_)
            memMan.Destroy();
        if (regs)
            osFreeUserMem(regs);
        if (block)
            osFreeUserMem(block);
    }
    // A copy would free the same memory and destroy the same manager a second time.
    VppWork(const VppWork &) = delete;
    VppWork &operator=(const VppWork &) = delete;

    bool AllocateBlock() { return allocate(&block, sizeof(_VPP_Kickoff_Param)); }
    // If the block fails after the image succeeded, the image stays in regs and the destructor
    // releases it.
    bool AllocateImageAndBlock() { return allocate(&regs, sizeof(_Vpp_regs)) && AllocateBlock(); }
    bool CreateManager(uint32_t width, uint32_t height)
    {
        managerMade_ = memMan.Create(server_, VPM9_USAGE_VIDEO_PROCESS, width, height, kManagerAux) == 0;
        return managerMade_;
    }
    uint32_t KickOff()
    {
        return vpmi9_KickOffVpp(server_, &memMan, block);
    }

    _Vpp_regs *regs = nullptr;
    _VPP_Kickoff_Param *block = nullptr;
    VPM9_MemMan_exc memMan{};

private:
    template <typename T>
    static bool allocate(T **pp, uint32_t bytes)
    {
        // The caller's pointer is written only on success, so it stays null on failure and the
        // destructor skips it. Neither buffer is cleared here, yet append counts from regCount at
        // once, so users of this class depend on memory that arrives zeroed.
        void *memory = nullptr;
        if (osAllocUserMem(bytes, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
            return false;
        *pp = static_cast<T *>(memory);
        return true;
    }

    DUZ2Server_exc *server_;
    bool managerMade_ = false;
};

uint32_t currentVppFence(DUZ2Server_exc *pServer)
{
    uint32_t value = 0;
    GetFenceValue(pServer, FENCE_TYPE_VPP, &value);
    return value;
}

bool validBlt(const VPM9_BLT_ARG_EXC *pArg)
{
    // The checks run from left to right, so pArg is known to be present before its fields are
    // read.
    return pArg && allocationOf(pArg->src, pArg->srcSub) && allocationOf(pArg->dst, pArg->dstSub) &&
           validRect(pArg->srcRect) && validRect(pArg->dstRect);
}

uint64_t subresourceBytes(const RM_SUBRESOURCEINFO_EXC &s)
{
    // Takes the larger of the recorded slice size and pitch times height, multiplied in 64 bits so
    // that it cannot wrap. A slice count of 0 counts as one: pitch 7680 and height 1080 give at
    // least 8294400 bytes.
    return std::max<uint64_t>(s.sliceSize, uint64_t{s.pitch} * s.height) * std::max(s.sliceCount, 1u);
}

RM_RESOURCE_EXC *resourceOf(void *hResource)
{
    return hResource ? &d3d9drvResource(hResource)->resource : nullptr;
}

DUZ2_BOX wholeSurface(const RM_RESOURCE_EXC *r)
{
    return {0, 0, static_cast<int32_t>(r->width), static_cast<int32_t>(r->height), 0, 1};
}

}  // namespace

uint32_t vpmiPitchWord(const RM_RESOURCE_EXC *pResource, uint32_t sub)
{
    const RM_RESOURCE_EXC *r = pResource;
    // The word has two meanings: packed tile counts for a tiled surface, the subresource's own
    // pitch for a linear one.
    return vpmiIsTiled(r) ? GetTileStride(r->width, r->height, r->format) : r->subresources[sub].pitch;
}

uint32_t vpmiPackCoordinates(uint32_t x, uint32_t y)
{
    // x takes the low half and y the high half: (1919, 1079) packs to 0x0437077f.
    return (x & kCoordinateMask) | (y & kCoordinateMask) << 16;
}

// Mode 2 needs a tiled source, or a linear one whose base and pitch are both multiples of 256. A
// pitch of 7680 qualifies if the base does too, while 7700 gives mode 1.
uint32_t vpmiLayoutScaleMode(const RM_RESOURCE_EXC *pSource, uint32_t baseWord, uint32_t pitch)
{
    if (vpmiIsTiled(pSource))
        return 2;
    return ((baseWord & 0xff) || (pitch & 0xff)) ? 1 : 2;
}

uint32_t vpm9_Blt_exc(DUZ2Server_exc *pServer, VPM9_BLT_ARG_EXC *pArg)
{
    if (!validBlt(pArg))
        return kInvalidArgument;
    VppWork work(pServer);
    if (!work.AllocateImageAndBlock())
        return VPM9_STATUS_SETUP_FAILED;
    prepareSurface(pServer, pArg->src, pArg->srcSub, RM_USE_READ);
    prepareSurface(pServer, pArg->dst, pArg->dstSub, RM_USE_WRITE);
    // Widens the caller's own rectangles, so the request comes back changed. It has to precede
    // fillBltRegisters, because the scale factors are computed from the aligned extents.
    alignRect(pArg->srcRect);
    alignRect(pArg->dstRect);
    if (!work.CreateManager(pArg->src->width, pArg->src->height))
        return VPM9_STATUS_SETUP_FAILED;
    // A failed set-up does not stop the blit.
    vpm9_InitialVPP(pServer);
    // A caller that knows the matrices are loaded sets cscTableReady and saves a separate kick-off
    // for each blit.
    if (!pArg->cscTableReady)
        InitColorConversionTable(pServer);
    // The palette must hold at least kPaletteEntries dwords, since that many are read whatever the
    // caller supplied.
    if (pArg->src->format == kPalettised && pArg->palette)
        SetSrcPaletteTable(pServer, pArg->palette, kPaletteEntries);
    _Vpp_regs &regs = *work.regs;
    _VPP_Kickoff_Param &block = *work.block;
    fillBltRegisters(regs, *pArg);
    appendBlitBurst(block, work.memMan, regs, rmSubresourceAllocation(pArg->dst, pArg->dstSub),
                    rmSubresourceAllocation(pArg->src, pArg->srcSub));
    AddNV12LinearHeightRegIntoCmdBuf(block, regs);
    if (wantsSectorMode(pServer, pArg->src, pArg->dst))
        SetSectorMode(pServer, 0, &block);
    // The run covers the whole destination surface, rounded up to 4, and not just dstRect, which
    // reaches the engine through the registers. A 1918x1078 surface gives the corner (1919, 1079).
    const uint32_t width = (pArg->dst->width + 3) & ~3u;
    const uint32_t height = (pArg->dst->height + 3) & ~3u;
    appendRun(block, 0, vpmiPackCoordinates(width - 1, height - 1));
    // Belongs directly before the kick-off: it records a fence value derived from the current one
    // and advances the use count of the source allocation.
    setBltSync(block, *pArg, currentVppFence(pServer));
    return work.KickOff();
}

uint32_t vpm9_Clear_exc(DUZ2Server_exc *pServer, VPM9_CLEAR_ARG_EXC *pArg)
{
    if (!pArg || !allocationOf(pArg->resource, pArg->sub) || !validRect(pArg->rect))
        return kInvalidArgument;
    RM_RESOURCE_EXC *r = pArg->resource;
    VppWork work(pServer);
    if (!work.AllocateImageAndBlock())
        return VPM9_STATUS_SETUP_FAILED;
    prepareSurface(pServer, r, pArg->sub, RM_USE_WRITE);
    if (!work.CreateManager(r->width, r->height))
        return VPM9_STATUS_SETUP_FAILED;
    _Vpp_regs &regs = *work.regs;
    _VPP_Kickoff_Param &block = *work.block;
    fillClearRegisters(regs, *pArg);
    MM_ALLOCATION_EXC *a = rmSubresourceAllocation(r, pArg->sub);
    // The same allocation serves as destination and source, matching the registers, so both
    // address words get a relocation.
    appendBlitBurst(block, work.memMan, regs, a, a);
    AddNV12LinearHeightRegIntoCmdBuf(block, regs);
    if (wantsSectorMode(pServer, r, r))
        SetSectorMode(pServer, 0, &block);
    // Aligned outwards like a blit's rectangles, but without changing the request: (5, 6, 10, 9)
    // yields the origin (4, 4) and the inclusive corner (11, 11).
    const RECT &rect = pArg->rect;
    appendRun(block,
              (static_cast<uint32_t>(rect.left) & kCornerAlignMask) |
                  (static_cast<uint32_t>(rect.top) & kCornerAlignMask) << 16,
              vpmiPackCoordinates(static_cast<uint32_t>(alignUp4(rect.right) - 1),
                              static_cast<uint32_t>(alignUp4(rect.bottom) - 1)));
    currentVppFence(pServer);
    block.waitHandle = a->waitHandle;
    block.gpuSyncId = a->gpuSyncId;
    return work.KickOff();
}

uint32_t vpm9_InitialVPP(DUZ2Server_exc *pServer)
{
    // The null block makes this a ring submission of its own that takes effect before the caller
    // goes on, unlike the mode words a blit puts into its block.
    return SetSectorMode(pServer, pServer->options.KQGDW_CeCacheSectorMode, nullptr);
}

uint32_t SetSectorMode(DUZ2Server_exc *pServer, unsigned mode, _VPP_Kickoff_Param *pBlock)
{
    const uint32_t words[kSectorModeDwords] = {VPM9_SECTOR_MODE, mode & 3, 3};
    if (pBlock) {
        // Checked before the first word is written, so a full block is left as it was and never
        // gets part of the packet.
        if (pBlock->regCount + kSectorModeDwords > VPM9_VPP_STREAM_DWORDS)
            return kNoSpace;
        for (uint32_t word : words)
            append(*pBlock, word);
        return 0;
    }
    VPM9_RingSpace space(pServer);
    if (!space.Open(VPM9_RING_DEFAULT, kSectorModeSpace))
        return kNoSpace;
    // cursor() gives access to the write pointer itself, so each store also advances it and Close
    // finds the end of the packet.
    for (uint32_t word : words)
        *(*space.cursor())++ = word;
    // Waits for the engine to go idle, so this path blocks the caller.
    space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
    return 0;
}

uint32_t SetSrcPaletteTable(DUZ2Server_exc *pServer, uint32_t *palette, unsigned count)
{
    // The header, the entries four times and as many zero dwords again.
    if (uint64_t{count} * kPaletteCopies * 2 + 1 > VPM9_VPP_STREAM_DWORDS)
        return kInvalidArgument;
    // The limit above is computed in 64 bits so that a huge count cannot wrap past it. With 16
    // entries the stream takes 16 x 4 x 2 + 1 = 129 dwords.
    VppWork work(pServer);
    if (!work.AllocateBlock())
        return kNoSpace;
    if (!work.CreateManager(kSetupWidth, kSetupHeight))
        return VPM9_STATUS_SETUP_FAILED;
    _VPP_Kickoff_Param &block = *work.block;
    append(block, VPM9_PALETTE_BURST);
    for (uint32_t copy = 0; copy < kPaletteCopies; ++copy)
        for (uint32_t i = 0; i < count; ++i)
            append(block, palette[i]);
    // The second half is skipped rather than written, so its zeros are those already in the block.
    block.regCount += kPaletteCopies * count;
    currentVppFence(pServer);
    return work.KickOff();
}

uint32_t InitColorConversionTable(DUZ2Server_exc *pServer)
{
    // The size given to the manager is a fixed nominal one, since loading the matrices involves no
    // picture.
    VppWork work(pServer);
    if (!work.AllocateBlock() || !work.CreateManager(kSetupWidth, kSetupHeight))
        return VPM9_STATUS_SETUP_FAILED;
    vpm9AppendCscTable(*work.block, vpm9StandardCscTable());
    currentVppFence(pServer);
    return work.KickOff();
}

const VPM9_CSC_TABLE_EXC &vpm9StandardCscTable()
{
    // Built once and shared; callers get a reference to constant data that lives as long as the
    // program.
    static const VPM9_CSC_TABLE_EXC table = standardCscTable();
    return table;
}

// The sign masks of the matrices (bit row x 4 + column) paired into six words, then the
// 144 magnitudes three to a word.
void vpm9AppendCscTable(_VPP_Kickoff_Param &block, const VPM9_CSC_TABLE_EXC &table)
{
    // Each matrix has 12 values, so k / 12 is the matrix and k % 12 the bit. Matrix 0 is negative
    // at 3, 5, 6 and 11, giving 0x868, and matrix 1 also at 1, giving 0x86a; with its mark the
    // first sign word is 0x0586a868. The first magnitude word packs 298, 0 and 459 into
    // 0x1cb0012a.
    constexpr uint32_t kMatrixValues = VPM9_CSC_VALUES / VPM9_CSC_MATRICES;
    uint32_t signs[VPM9_CSC_MATRICES] = {};
    for (uint32_t k = 0; k < VPM9_CSC_VALUES; ++k)
        if (table.negative[k])
            signs[k / kMatrixValues] |= 1u << (k % kMatrixValues);
    append(block, VPM9_CSC_SIGN_BURST);
    for (uint32_t k = 0; k < VPM9_CSC_MATRICES / 2; ++k)
        append(block, signs[2 * k] | signs[2 * k + 1] << 12 | kCscSignMarks[k]);
    append(block, VPM9_CSC_MATRIX_BURST);
    for (uint32_t k = 0; k < VPM9_CSC_VALUES; k += 3)
        append(block, uint32_t{table.magnitude[k]} | uint32_t{table.magnitude[k + 1]} << 10 |
                          uint32_t{table.magnitude[k + 2]} << 20);
}

// Repacks an IEEE single into a 24-bit mantissa with its leading one made explicit, in bits 5 to
// 28, above a 5-bit exponent rebased by 114. 1.0 has exponent 127 - 114 = 13 and becomes
// 0x1000000d; 2.0 becomes 0x1000000e. The sign is dropped, and the exponent wraps from 2^19
// upwards, far above any ratio of 15-bit extents.
uint32_t FloatToE5M24(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 114;
    const uint32_t mantissa = (bits & 0x7fffff) | 0x800000;
    if (exponent >= 0)
        return mantissa << 5 | (static_cast<uint32_t>(exponent) & 31);
    // Values below 2^-13 keep exponent 0 and shift the mantissa down instead, so 2^-14 has
    // mantissa 0x400000. The test avoids a shift of 32 or more, which is undefined, and makes zero
    // come out as 0.
    return (-exponent < 32 ? mantissa >> -exponent : 0) << 5;
}

// Packs the tile rows into bits 10 to 19 and the tile columns into bits 0 to 9. A 1920x1080
// surface of format 28 has 17 rows and 30 columns of 64x64 tiles, giving 17 x 1024 + 30 = 0x441e.
uint32_t GetTileStride(unsigned width, unsigned height, Hw_Surf_Format format)
{
    for (const TileUnit &unit : kTileUnits)
        if (unit.format == format)
            return (ceilDiv(height, unit.height) << 10 & 0xffc00) | (ceilDiv(width, unit.width) & 0x3ff);
    return 0;
}

// Picks a matrix by direction, with mode 0 taking the odd index of each pair: 1 or 0 from YUV to
// RGB, 7 or 6 back. The second list is narrower than isRgb, so an HW_FORMAT_A8R8G8B8 source gets
// no matrix.
uint32_t GetCCTableIndex(Hw_Surf_Format src, Hw_Surf_Format dst, int mode)
{
    if (isYuv(src) && isRgb(dst))
        return mode == 0 ? 1 : 0;
    if (isOneOf(src, {28, 81, 82}) && isYuv(dst))
        return mode == 0 ? 7 : 6;
    return VPM9_CSC_NONE;
}

// The slot counts only for a source, where a number outside 0 to 4 is ignored; the destination has
// a single height. Heights are cut to 16 bits.
void SetNV12LinearHeightReg(_Vpp_regs &regs, bool source, int slot, int height)
{
    if (!source)
        regs.nv12DstHeight = static_cast<uint16_t>(height);
    else if (slot >= 0 && slot <= 4)
        regs.nv12SrcHeight[slot] = static_cast<uint16_t>(height);
}

void SetNV12LinearHeightReg(_Vpp_regs *pRegs, bool source, int slot, int height)
{
    SetNV12LinearHeightReg(*pRegs, source, slot, height);
}

void AddNV12LinearHeightRegIntoCmdBuf(_VPP_Kickoff_Param &block, _Vpp_regs &regs)
{
    // Added for every blit and clear, whatever the format. The copy starts at nv12SrcHeight and
    // runs on through the fields after it, so their order in _Vpp_regs is part of the packet.
    append(block, VPM9_NV12_HEIGHT_BURST);
    std::memcpy(&block.regStream[block.regCount],
                reinterpret_cast<const unsigned char *>(&regs) + offsetof(_Vpp_regs, nv12SrcHeight),
                VPM9_NV12_HEIGHT_REGISTERS * sizeof(uint32_t));
    block.regCount += VPM9_NV12_HEIGHT_REGISTERS;
}

void AddNV12LinearHeightRegIntoCmdBuf(_VPP_Kickoff_Param *pBlock, _Vpp_regs *pRegs)
{
    AddNV12LinearHeightRegIntoCmdBuf(*pBlock, *pRegs);
}

uint32_t vpm9_Upload_exc(DUZ2Server_exc *pServer, const _D3DDDIARG_BLT *pArg)
{
    RM_RESOURCE_EXC *src = pArg ? resourceOf(pArg->hSrcResource) : nullptr;
    RM_RESOURCE_EXC *dst = pArg ? resourceOf(pArg->hDstResource) : nullptr;
    // The destination must own a shadow, because the data reaches it by way of that surface. Null
    // handles and indices out of range are turned away before anything is locked.
    if (!src || !dst || !dst->shadow || pArg->SrcSubResourceIndex >= src->subresourceCount ||
        pArg->DstSubResourceIndex >= dst->subresourceCount)
        return kInvalidArgument;
    const auto *data = reinterpret_cast<const void *>(
        static_cast<uintptr_t>(rmiSubresourceHostAddress(src, pArg->SrcSubResourceIndex)));
    MM_ALLOCATION_EXC *shadow = &dst->shadow->allocations[0];
    if (!data || !shadow->hAllocation)
        return kInvalidArgument;
    MMARG_LOCK lock{};
    lock.pAllocation = mmSvcAllocation(shadow);
    lock.flags = 0x92;
    const int status = mmLock(pServer->pService, &lock);
    if (status < 0)
        return static_cast<uint32_t>(status);
    const uint64_t shadowBytes = shadow->size;  // a field of a packed record
    // Limited by both sides, so the copy neither reads past the source subresource nor writes past
    // the shadow.
    const uint64_t bytes =
        std::min(shadowBytes, subresourceBytes(src->subresources[pArg->SrcSubResourceIndex]));
    std::memcpy(lock.pCpuAddress, data, bytes);
    __SvcAllocation *mapped = lock.pAllocation;
    MMARG_UNLOCK unlock{1, &mapped};
    // The shadow is unlocked before the blit below takes it as its source.
    mmUnlock(pServer->pService, &unlock);
    RMARG_BLT_EXC blt{};
    blt.src = dst->shadow;
    blt.dst = dst;
    blt.dstSubresource = pArg->DstSubResourceIndex;
    blt.count = 1;
    // Both boxes span the whole destination, so any rectangles in the request play no part. The
    // source subresource stays 0 from the initialiser, matching the shadow allocation filled
    // above.
    blt.srcBox = blt.dstBox = wholeSurface(dst);
    rmBlt_exc(pServer, &blt);
    cmFlush(pServer->pService, 0);
    return 0;
}

uint32_t vpm9_SurfaceCopyBlt_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pDst, uint32_t dstSub,
                                 RM_RESOURCE_EXC *pSrc, uint32_t srcSub)
{
    MM_ALLOCATION_EXC *dst = allocationOf(pDst, dstSub);
    MM_ALLOCATION_EXC *src = allocationOf(pSrc, srcSub);
    if (!dst || !src || !dst->hAllocation || !src->hAllocation)
        return kInvalidArgument;
    // Moves raw memory between the two allocations, with no scaling or format conversion, so the
    // surfaces need matching layouts for the result to make sense.
    HWMARG_VIDMEMCOPY_EXC copy{};
    copy.buf.pDstAllocation = dst;
    copy.buf.pSrcAllocation = src;
    const uint64_t dstBytes = dst->size, srcBytes = src->size;  // fields of packed records
    // The length is in bits, and the smaller allocation sets it: 4096 bytes become 32768. The
    // product is formed in 64 bits.
    copy.buf.lengthBits = std::min(dstBytes, srcBytes) * 8;
    // The copy takes command space of its own, as much as its packets need.
    const int status = hwmVidMemCopy_exc(pServer, &copy, nullptr);
    cmFlush(pServer->pService, 0);
    return static_cast<uint32_t>(status);
}
