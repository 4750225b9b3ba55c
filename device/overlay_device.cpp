/*
 * Drives up to two hardware overlay units that show one source picture. Create registers the
 * kernel overlays, learns the hardware layout from them into hwInfo, and ends in UpdateOverlay.
 * That call runs kernel update, clipping, image preparation and register programming in this
 * order, because each step reads what the one before left in currentInfo and the per-unit arrays.
 * FlipOverlay is the short path: it prepares the next image and writes only addresses and flip
 * registers, or falls back to a full update. Clipping may rewrite currentInfo, so previousInfo
 * keeps the caller's description for replays.
 */
#include "device/DUZ2OverlayDevice9_exc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Server_exc.h"
#include "core/rm_resource_exc.h"
#include "decode/DUZ2VideoProcess9_exc.h"
#include "decode/vpm9_tintura.h"
#include "device/vpm9_3dblt.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_resource_pool.h"
#include "platform/cm_icd_common.h"
#include "platform/helper/video_service/OverlayCB.h"
#include "platform/helper/video_service/video_service.h"

namespace {

constexpr uint32_t kOutOfMemory = 0x80000002;
constexpr uint32_t kInvalid = 0x80000003;
constexpr uint32_t kNoSpace = 0x80000008;

// Register writes: 0x94 in the top byte, the register, 0x40 and the unit byte.
constexpr uint32_t kUnitByte[2] = {0x09, 0x41};
// Added to kFlipUnitByte when a flip is forced: 0x01 | 0x08 = 0x09 and 0x01 | 0x40 = 0x41, the
// same unit bytes a full block uses.
constexpr uint32_t kFlipUnitBit[2] = {0x08, 0x40};
constexpr uint32_t kFlipUnitByte = 0x01;
// Twelve block registers at two dwords each. A register added to WriteUnitBlock must raise this
// count, or the block outgrows the command space requested for it.
constexpr uint32_t kBlockDwords = 24;
// The address register and the flip register, two dwords each.
constexpr uint32_t kFlipDwords = 4;
// Three coefficient registers, two dwords each.
constexpr uint32_t kColorDwords = 6;
constexpr MM_DRIVERID_EXC kUnitSlot[2] = {86, 87};

// For example, register 0x64 with unit byte 0x09 gives 0x94644009.
uint32_t overlayWrite(uint32_t reg, uint32_t unitByte)
{
    return 0x94000000u | reg << 16 | 0x4000u | unitByte;
}

// The registers of a unit's block, in writing order, by unit.
enum BlockRegister { kControl, kKeyLow, kKeyHigh, kAddress, kStereo, kPosition, kHeights,
                     kWidths, kLayout, kSize, kHFactor, kVFactor, kBlockRegisters };
// Columns follow BlockRegister. Control (0x64), heights (0x6A) and widths (0x77) have the same
// number in both rows: the units share these registers, so WriteUnitBlock merges its half into a
// shadow copy instead of writing a fresh value.
constexpr uint32_t kRegisters[2][kBlockRegisters] = {
    {0x64, 0x61, 0x65, 0x74, 0x75, 0x7E, 0x6A, 0x77, 0x76, 0x7F, 0x9E, 0xA3},
    {0x64, 0x62, 0x63, 0x6F, 0x78, 0x83, 0x6A, 0x77, 0x73, 0x6B, 0x9F, 0x81},
};
constexpr uint32_t kFlipRegister[2] = {0xA4, 0xDC};
constexpr uint32_t kColorRegisters[2][3] = {{0x66, 0x67, 0x79}, {0x7C, 0x7D, 0x80}};

constexpr uint32_t kNeutralColor = 0x80808080;
// A flag carried inside KQGDW_TintaMode. It selects the configured colour word and is masked off
// before the mode number is compared.
constexpr uint32_t kTintaColorBit = 1u << 10;
constexpr uint32_t kPadWidth = 32;
// A destination key whose low end has this value switches on keyPad, which enlarges the rings and
// the clipped sizes by a pixel.
constexpr uint32_t kKeyPadColor = 0xFF00FF;
constexpr uint32_t kDefaultPadColor = 0xF0F0F0;
// Two YUY2 pixels of video black: luma bytes 0x10, chroma bytes 0x80.
constexpr uint32_t kBlackYuy2 = 0x80108010;
constexpr Hw_Surf_Format kFormatUyvy = 68;
constexpr Hw_Surf_Format kFormatYuy2 = 69;
constexpr Hw_Surf_Format kFormatArgb = 80;
constexpr Hw_Surf_Format kFormatXrgb = 81;
constexpr Hw_Surf_Format kFormat565 = 82;
constexpr Hw_Surf_Format kFormat555 = 83;
constexpr Hw_Surf_Format kFormat1555 = 84;
constexpr uint32_t kDestinationKeys = D3DDDI_OVERLAY_DST_COLORKEY | D3DDDI_OVERLAY_DST_COLORKEYRANGE;
constexpr uint32_t kSourceKeys = D3DDDI_OVERLAY_SRC_COLORKEY | D3DDDI_OVERLAY_SRC_COLORKEYRANGE;

__VideoServiceLinuxRec *videoService(const DUZ2Server_exc *pServer)
{
    return reinterpret_cast<__VideoServiceLinuxRec *>(pServer->pService);
}

RM_RESOURCE_EXC *resourceOf(const D3DDDI_OVERLAYINFO &info)
{
    return static_cast<RM_RESOURCE_EXC *>(info.resource);
}

int32_t widthOf(const RECT &r)
{
    return r.right - r.left;
}

int32_t heightOf(const RECT &r)
{
    return r.bottom - r.top;
}

// The comparisons are strict, so empty and inverted rectangles both fail.
bool properRect(const RECT &r)
{
    return r.left < r.right && r.top < r.bottom;
}

// A description the device can show: a resource, a subresource of it, non-empty
// rectangles and a source rectangle inside the subresource.
bool showable(const D3DDDI_OVERLAYINFO &info)
{
    const RM_RESOURCE_EXC *r = resourceOf(info);
    if (!r || !r->subresources || info.subResourceIndex >= r->subresourceCount)
        return false;
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[info.subResourceIndex];
    const RECT &src = info.srcRect;
    // The unsigned casts depend on the tests before them: left >= 0 and left < right make right
    // positive. The destination may start at negative coordinates; ClipUnit crops it.
    return properRect(info.dstRect) && properRect(src) && src.left >= 0 && src.top >= 0 &&
           static_cast<uint32_t>(src.right) <= s.width && static_cast<uint32_t>(src.bottom) <= s.height;
}

const RM_VIDEO_RECORD_EXC *videoRecord(const RM_RESOURCE_EXC *r)
{
    // Looks at the first record only, which stands for the whole resource here. FlipOverlay
    // indexes the records by subresource itself.
    return r && r->videoInfo ? &r->videoInfo[0] : nullptr;
}

bool stereoSource(const RM_RESOURCE_EXC *r)
{
    const RM_VIDEO_RECORD_EXC *v = videoRecord(r);
    return v && v->stereo;
}

uint32_t stereoFlags(const RM_RESOURCE_EXC *r)
{
    // Zero for a source that is not stereo, so the bit tests in WriteUnitBlock simply fail for it.
    return stereoSource(r) ? videoRecord(r)->stereoMode : 0;
}

uint32_t tintaMode(const DUZ2Server_exc *s)
{
    return s->options.KQGDW_TintaMode & ~kTintaColorBit;
}

// Scannable as it is: an overlay surface that is no decode render target and carries no
// video format.
bool directlyScannable(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 5, RM_FLAG5_OVERLAY) && !rmFlag(r, 5, RM_FLAG5_DECODE_TARGET) &&
           !rmFlag(r, 1, RM_FLAG1_VIDEO_FORMAT);
}

// Spreads a 5-6-5 key over 8-bit channels and leaves the low bits zero: 0xFFFF becomes 0xF8FCF8,
// not 0xFFFFFF.
uint32_t expand565(uint32_t k)
{
    return ((k & 0x7E0) << 5) | ((k & 0xF800) << 8) | ((k << 3) & 0xFF);
}

// The 5-5-5 counterpart: 0x7FFF becomes 0xF8F8F8. Bit 15 is dropped, so the same code serves 1555
// keys.
uint32_t expand555(uint32_t k)
{
    return ((k & 0x3E0) << 6) | ((k & 0x7C00) << 9) | ((k << 3) & 0xFF);
}

uint32_t tileStride(const RM_RESOURCE_EXC *r)
{
    return GetTileStride(r->width, r->height, r->format) & 0x3FF;
}

uint32_t putBits(uint32_t word, unsigned shift, unsigned width, uint32_t value)
{
    // A shift by 32 would be undefined, hence the special case. The value is masked too, so an
    // oversized one cannot spill into neighbouring fields: putBits(0xFFFF, 4, 4, 2) gives 0xFF2F.
    const uint32_t mask = (width >= 32 ? ~0u : (1u << width) - 1) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}

// The colour key and register operands of the block.
struct KeySetting {
    // The defaults describe an overlay without a key. A source key swaps the two operands to 0 and
    // 8.
    uint32_t low = 0, high = 0, mode = 0, dstOperand = 8, srcOperand = 0;
};

// Builds one end of the key range in the layout of the key registers. For packed YUV only luma
// decides: it goes to bits 16-23, while the two bytes below are 0 at the low end and 0xFF at the
// high end, so they match whatever they hold. The UYVY key 0x5080 gives 0xFF500000 to 0xFF50FFFF.
uint32_t convertSourceKey(Hw_Surf_Format format, uint32_t key, bool high)
{
    switch (format) {
    case kFormatUyvy:
        return high ? (key << 8) | 0xFF00FFFF : ((key & 0xFF00) << 8) | 0xFF000000;
    case kFormatYuy2:
        return high ? (key << 16) | 0xFF00FFFF : ((key & 0xFF) << 16) | 0xFF000000;
    case kFormat565:
        return expand565(key);
    case kFormat555:
    case kFormat1555:
        return expand555(key);
    default:
        return key;
    }
}

// Source keys take precedence: with both kinds of flag set, the destination key is ignored.
KeySetting keySetting(const D3DDDI_OVERLAYINFO &info, uint32_t displayBits)
{
    KeySetting k;
    const uint32_t f = info.flags;
    if (f & kSourceKeys) {
        // The plain key flag wins over the range flag. The low value then serves as both ends of
        // the range.
        const bool range = !(f & D3DDDI_OVERLAY_SRC_COLORKEY);
        const Hw_Surf_Format format = resourceOf(info)->format;
        k.low = convertSourceKey(format, info.srcColorKeyLow, false);
        k.high = convertSourceKey(format, range ? info.srcColorKeyHigh : info.srcColorKeyLow, true);
        k.mode = 7;
        k.dstOperand = 0;
        k.srcOperand = 8;
    } else if (f & kDestinationKeys) {
        const bool range = !(f & D3DDDI_OVERLAY_DST_COLORKEY);
        k.low = info.dstColorKeyLow;
        k.high = range ? info.dstColorKeyHigh : info.dstColorKeyLow;
        // On a 16-bit display the destination key arrives as 5-6-5 and has to be widened to 8-bit
        // channels.
        if (displayBits == 16) {
            k.low = expand565(k.low);
            k.high = expand565(k.high);
        }
        k.mode = 2;
    }
    return k;
}

constexpr uint8_t kRingFlags = RM_FLAG5_OVERLAY;
constexpr uint8_t kScaledFlags = RM_FLAG5_OVERLAY | RM_FLAG5_PRIMARY;

uint32_t blit(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *src, uint32_t srcSub, const RECT &srcRect,
              RM_RESOURCE_EXC *dst, uint32_t dstSub, const RECT &dstRect, bool forceCsc)
{
    VPM9_BLT_ARG_EXC b{};
    b.src = src;
    b.dst = dst;
    b.srcSub = srcSub;
    b.dstSub = dstSub;
    b.srcRect = srcRect;
    b.dstRect = dstRect;
    b.forceCsc = forceCsc ? 1 : 0;
    return vpmiDeviceStatus(vpm9_Blt_exc(pServer, &b));
}

uint32_t fill(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t sub, const RECT &rect,
              uint32_t color)
{
    VPM9_CLEAR_ARG_EXC c{r, sub, rect, color};
    return vpmiDeviceStatus(vpm9_Clear_exc(pServer, &c));
}

uint32_t blackOf(const RM_RESOURCE_EXC *r)
{
    // All-zero bytes are not black in YUY2, they show as green, so that format needs its own fill
    // word.
    return r->format == kFormatYuy2 ? kBlackYuy2 : 0;
}

// Only the sign bit counts. A positive status is not a failure here, although callers that compare
// with zero do stop on it.
bool failed(uint32_t status)
{
    return static_cast<int32_t>(status) < 0;
}

// Selects the default GPU context for the device's register writes and gives the
// previous selection back.
class DefaultContext {
public:
    explicit DefaultContext(__ServiceRec *pService)
        : service_(pService), saved_(cmGetGPUSelection(pService))
    {
        cmSetGPUSelection(pService, 1);
    }
    // Runs on every way out of the scope, including the early return when no command space is
    // granted.
    ~DefaultContext() { cmSetGPUSelection(service_, saved_); }
    // A copy would restore the saved selection a second time, at a moment nobody expects.
    DefaultContext(const DefaultContext &) = delete;
    DefaultContext &operator=(const DefaultContext &) = delete;

private:
    __ServiceRec *service_;
    uint32_t saved_;
};

// Writes one register as two dwords, command then value, and advances the caller's cursor past
// them. The dword constants above count in these pairs.
void put(uint32_t *&cursor, uint32_t reg, uint32_t unitByte, uint32_t value)
{
    *cursor++ = overlayWrite(reg, unitByte);
    *cursor++ = value;
}

}  // namespace

// Indexed by format minus OVERLAY_FORMAT_FIRST. Formats 70 to 79 hold the same entry that
// overlayFormatOf returns for formats outside the table.
const OVERLAY_FORMAT_EXC overlayFormatTable[OVERLAY_FORMAT_COUNT] = {
    {9, 0, 0}, {1, 0, 0},                                   // 68, 69
    {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0},  // 70-74
    {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0},  // 75-79
    {7, 1, 1}, {7, 1, 1}, {5, 0, 0}, {3, 0, 0}, {3, 0, 0},  // 80-84
};

OVERLAY_FORMAT_EXC overlayFormatOf(uint32_t format)
{
    if (format >= OVERLAY_FORMAT_FIRST && format < OVERLAY_FORMAT_FIRST + OVERLAY_FORMAT_COUNT)
        return overlayFormatTable[format - OVERLAY_FORMAT_FIRST];
    return {1, 0, 0};
}

// Closes the address slot that PutAddress opened under the same slot id. The callers pass the
// cursor after the unit's last write; the slot word is the offset plus the slot's base, cut to 24
// bits.
void cmFreeSlot_exc(__ServiceRec *pService, uint32_t *pLocation, uint32_t slotId, uint32_t offset)
{
    CMARG_ADDALLOCATION slot{};
    slot.pLocation = pLocation;
    slot.slotWord = (offset + static_cast<uint32_t>(SlotBase[slotId])) & 0xFFFFFF;
    cmFreeSlot(pService, &slot);
}

// ---------------------------------------------------------------------------------------
// Creation and destruction

uint32_t DUZ2OverlayDevice9_exc::Create(DUZ2Server_exc *pServer, _D3DDDIARG_CREATEOVERLAY *pArg)
{
    const D3DDDI_OVERLAYINFO &info = pArg->overlayInfo;
    // The source id indexes unitOfSource and is toggled with ^ 1 below, so only 0 and 1 are
    // accepted.
    if (!showable(info) || pArg->vidPnSourceId > 1)
        return kInvalid;
    server = pServer;
    RM_RESOURCE_EXC *source = resourceOf(info);
    const MM_ALLOCATION_EXC *allocation = rmSubresourceAllocation(source, info.subResourceIndex);
    // A subresource without an allocation is not an error here: the kernel is given handle 0.
    const __SvcAllocation *kernel = allocation ? mmSvcAllocation(allocation) : nullptr;
    // The kernel call receives this structure as its private data, and the code below reads
    // rotation and unit layout from it. Clearing it first keeps leftovers out of those decisions.
    std::memset(&hwInfo, 0, sizeof(hwInfo));
    _D3DDDICB_CREATEOVERLAY create{};
    create.vidPnSourceId = pArg->vidPnSourceId;
    create.hAllocation = kernel ? kernel->hKernel : 0;
    std::memcpy(create.dstRect, &info.dstRect, sizeof(create.dstRect));
    std::memcpy(create.srcRect, &info.srcRect, sizeof(create.srcRect));
    create.privateDriverData = &hwInfo;
    create.privateDriverDataSize = sizeof(hwInfo);
    const uint32_t overlayBit = rmFlag(source, 5, RM_FLAG5_OVERLAY) ? 1 : 0;
    int status = KQGCreateOverlayCB(videoService(server), &create, overlayBit, reserved0);
    // Destroy's own result is dropped on the failure paths of Create, so the caller sees the
    // status that caused the failure.
    if (status < 0) {
        Destroy();
        return static_cast<uint32_t>(status);
    }
    overlayIndex[0] = create.hKernelOverlay;
    rotation = hwInfo.rotation;
    const uint32_t unit = hwInfo.unitOfSource[pArg->vidPnSourceId];
    // Rotations 2 to 4 are refused. Without dual overlay the unit number indexes unitState
    // directly, so it must be 0 or 1.
    if ((rotation >= 2 && rotation <= 4) || (!hwInfo.dualOverlay && unit > 1)) {
        Destroy();
        return kInvalid;
    }
    vpm9_GetTintaPara_exc(server);
    if (hwInfo.dualOverlay) {
        unitState[0] = unitState[1] = OVERLAY_UNIT_SHOWN;
        // The second kernel overlay belongs to the other display source: 0 becomes 1 and 1 becomes
        // 0.
        create.vidPnSourceId = pArg->vidPnSourceId ^ 1;
        // Clears the first overlay's handle, so that it is not stored again for unit 1 should the
        // second call fail without writing one.
        create.hKernelOverlay = 0;
        // A missing second overlay is tolerated. Unit 1 is switched off and the device goes on
        // with unit 0.
        if (KQGCreateOverlayCB(videoService(server), &create, overlayBit, reserved0) < 0)
            unitState[1] = OVERLAY_UNIT_OFF;
        overlayIndex[1] = create.hKernelOverlay;
    } else {
        unitState[unit] = OVERLAY_UNIT_SHOWN;
    }
    // Has to be set before UpdateOverlay, because FillRing and DuplicateUnit divide by it to step
    // through the ring.
    ringSize = OVERLAY_RING_SIZE;
    const uint32_t shown = UpdateOverlay(&info);
    if (shown != 0) {
        Destroy();
        return shown;
    }
    pArg->hOverlay = this;
    vpmi9_JoinStatistics(&statisticsSemId, &statisticsShmId, &statistics);
    return 0;
}

// Also serves as cleanup for a half-finished Create. It returns kInvalid when there was no kernel
// overlay to destroy, otherwise the status of the last one destroyed. Handles are zeroed, so a
// second call skips them.
uint32_t DUZ2OverlayDevice9_exc::Destroy()
{
    uint32_t status = kInvalid;
    for (unsigned u = 0; u < 2; ++u) {
        if (!overlayIndex[u])
            continue;
        _D3DDDICB_DESTROYOVERLAY destroy{overlayIndex[u]};
        status = static_cast<uint32_t>(KQGDestroyOverlayCB(videoService(server), &destroy));
        overlayIndex[u] = 0;
    }
    for (RM_RESOURCE_EXC **surface :
         {&scaledSurface, &duplicateSurface, &displayScaledSurface, &convertSurface})
        vpmiDestroySurface(server, *surface);
    // These may point at the surfaces just destroyed. Null makes UnitInUse false, which keeps
    // later programming away from them.
    unitSurface[0] = unitSurface[1] = nullptr;
    return status;
}

// ---------------------------------------------------------------------------------------
// Update

uint32_t DUZ2OverlayDevice9_exc::UpdateKernelOverlays()
{
    // Hands hwInfo to each registered kernel overlay and stops at the first failure, so unit 1 may
    // be left without the update.
    for (unsigned u = 0; u < 2; ++u) {
        if (!overlayIndex[u])
            continue;
        _D3DDDICB_UPDATEOVERLAY update{};
        update.hKernelOverlay = overlayIndex[u];
        update.privateDriverData = &hwInfo;
        update.privateDriverDataSize = sizeof(hwInfo);
        const int status = KQGUpdateoverlayCB(videoService(server), &update);
        if (status < 0)
            return static_cast<uint32_t>(status);
    }
    return 0;
}

uint32_t DUZ2OverlayDevice9_exc::UpdateOverlay(const _D3DDDI_OVERLAYINFO *pInfo)
{
    if (!showable(*pInfo))
        return kInvalid;
    // A private copy: ClipUnit and SmallOverlayPatch rewrite its rectangle, key and flags. The
    // description passed in stays as it was and is what previousInfo receives.
    currentInfo = *pInfo;
    uint32_t status = UpdateKernelOverlays();
    if (status == 0)
        status = UpdateClip();
    if (status == 0) {
        status = ProcessImage();
        // A failed image step makes the next flip repeat the whole update instead of only swapping
        // addresses. Kernel and clipping failures do not set this.
        if (status != 0)
            needsUpdate = 1;
    }
    if (status != 0) {
        // Remembered on failure as well, since FullUpdate takes its geometry and keys from
        // previousInfo.
        previousInfo = *pInfo;
        return status;
    }
    needsUpdate = 0;
    // The update itself puts the picture on screen, so the flip that follows it is swallowed. The
    // mark is taken back when programming fails, as nothing was shown then.
    skipNextFlip = 1;
    status = ProgramUnits();
    if (status != 0) {
        skipNextFlip = 0;
        return status;
    }
    previousInfo = *pInfo;
    CountFrame();
    return 0;
}

// A unit needs both a state other than off and a surface. WriteUnitBlock and PutAddress
// dereference the surface without checking, so their callers must filter with this.
bool DUZ2OverlayDevice9_exc::UnitInUse(unsigned unit) const
{
    return unitState[unit] != OVERLAY_UNIT_OFF && unitSurface[unit];
}

// Sizes the command space. It must apply the same test as the loops that fill that space, or the
// dword count is off.
unsigned DUZ2OverlayDevice9_exc::UnitsInUse() const
{
    return (UnitInUse(0) ? 1 : 0) + (UnitInUse(1) ? 1 : 0);
}

// Writes the address of the unit's current image plus unitOffset. The offset is computed in
// WriteUnitBlock, and a flip reuses the value left by the last full block. The register takes the
// byte address divided by 4 with the low three bits cleared, which means 32-byte steps: 0x100000
// becomes 0x40000.
void DUZ2OverlayDevice9_exc::PutAddress(unsigned u, uint32_t unitByte, uint32_t *&cursor)
{
    const MM_ALLOCATION_EXC *allocation = rmSubresourceAllocation(unitSurface[u], unitSub[u]);
    const uint32_t address = allocation ? allocation->kernelWord : 0;
    *cursor++ = overlayWrite(kRegisters[u][kAddress], unitByte);
    *cursor = ((address + unitOffset[u]) >> 2) & 0x0FFFFFF8;
    // Called while the cursor still points at the address dword, so the reference is tied to that
    // dword; only then does the cursor move on.
    DUZ2AddAddress(server, allocation, kUnitSlot[u], false, unitOffset[u], cursor);
    ++cursor;
}

// Unit 0's display decides unless that unit is off. Clipping and key conversion both use this
// choice.
const _HWM_OVERLAY_DISPLAY &DUZ2OverlayDevice9_exc::DisplayInUse() const
{
    return hwInfo.display[unitState[0] != OVERLAY_UNIT_OFF ? 0 : 1];
}

void DUZ2OverlayDevice9_exc::CountFrame()
{
    vpmi9_UpdateStatistics(statisticsSemId, statistics,
                           [](VPM9_STATISTICS &s) { ++s.presentedPictures; });
}

uint32_t DUZ2OverlayDevice9_exc::ProgramUnits()
{
    // Taken before the space is requested; unitState and unitSurface must not change until the
    // loop below is done.
    const unsigned units = UnitsInUse();
    DefaultContext context(server->pService);
    DUZ2CommandSpace space(server, nullptr, kBlockDwords * units, units, 2 * units);
    if (!space.granted())
        return kNoSpace;
    uint32_t *&cursor = *space.cursor();
    for (unsigned u = 0; u < 2; ++u) {
        if (!UnitInUse(u))
            continue;
        WriteUnitBlock(u, cursor);
        cmFreeSlot_exc(server->pService, cursor, kUnitSlot[u], 0);
    }
    space.release();
    cmFlush(server->pService, 0);
    return 0;
}

void DUZ2OverlayDevice9_exc::WriteUnitBlock(unsigned u, uint32_t *&cursor)
{
    // Emits exactly the twelve registers of BlockRegister, in that order. The surface, position,
    // size and source offset must already have been set by clipping and image preparation.
    const uint32_t *reg = kRegisters[u];
    const uint32_t unitByte = kUnitByte[u];
    RM_RESOURCE_EXC *surface = unitSurface[u];
    const RM_SUBRESOURCEINFO_EXC &s = surface->subresources[unitSub[u]];
    const RM_RESOURCE_EXC *source = resourceOf(currentInfo);
    const OVERLAY_FORMAT_EXC format =
        overlayFormatOf((UnitInUse(0) ? unitSurface[0] : unitSurface[1])->format);
    KeySetting key;
    // A duplicate unit is shown without a colour key, so it keeps the KeySetting defaults.
    if (unitState[u] != OVERLAY_UNIT_DUPLICATE)
        key = keySetting(currentInfo, DisplayInUse().bitsPerPixel);
    const int32_t x = unitSrcOffset[u][0], y = unitSrcOffset[u][1];
    const int32_t w = unitSize[u][0], h = unitSize[u][1];
    const uint32_t stride = tileStride(surface);
    const bool tiled = rmFlag(surface, 0, RM_FLAG0_SLICE_MAJOR);

    // Unit 0 owns the low half of the shared control register, unit 1 the high half. Within a half
    // the top four bits are kept and the rest is rebuilt: without a key and with format code 7 the
    // lower twelve bits are 0x708.
    const unsigned field = 16 * u;
    uint32_t control = hwInfo.controlShadow;
    const uint32_t kept = (control >> field) & 0xF000;
    control = putBits(control, field, 16,
                      kept | key.dstOperand | key.srcOperand << 4 | format.formatCode << 8);
    // Stored so that the other unit's next write carries this half along unchanged.
    hwInfo.controlShadow = control;
    put(cursor, reg[kControl], unitByte, control);
    put(cursor, reg[kKeyLow], unitByte, key.low);
    // The key mode replaces bits 24-27 of the high key: 0xFF50FFFF with mode 7 becomes 0xF750FFFF.
    put(cursor, reg[kKeyHigh], unitByte, putBits(key.high, 24, 4, key.mode));

    // Whole tiles go into the address, 16 KB each: 64 rows high and 128 or 64 pixels wide. With x
    // = 300, y = 70, a stride of 15 and 128-pixel tiles this is (1 * 15 + 2) << 14 = 0x44000. The
    // remainder, 44 pixels and 6 rows, goes into the layout register below.
    unitOffset[u] = ((static_cast<uint32_t>(y) >> 6) * stride +
                     (static_cast<uint32_t>(x) >> (format.tiles64 ? 6 : 7)))
                    << 14;
    PutAddress(u, unitByte, cursor);
    // The byte size of one picture, encoded like the address; zero when the source is not stereo.
    put(cursor, reg[kStereo], unitByte,
        stereoSource(source) ? ((s.height * s.pitch) >> 2) & 0x0FFFFFF8 : 0);
    const uint32_t px = static_cast<uint32_t>(unitDstPos[u][0]);
    const uint32_t py = static_cast<uint32_t>(unitDstPos[u][1]);
    // The x field holds 12 bits and the thirteenth travels separately in bit 29: x = 5000 is
    // stored as 904 with bit 29 set.
    put(cursor, reg[kPosition], unitByte,
        (py & 0xFFF) | (px & 0xFFF) << 16 | 1u << 28 | ((px >> 12) & 1) << 29);

    const uint32_t stereoBits = stereoFlags(source);
    // Stereo mode bits can double a unit's height: 0x80 affects unit 0 only, 0x40 affects both.
    auto shownHeight = [&](unsigned unit) {
        const uint32_t height = static_cast<uint32_t>(unitSize[unit][1]);
        const bool doubled = stereoBits & (unit == 0 ? 0xC0 : 0x40);
        return doubled ? (height * 2) & 0xFFE : height & 0xFFF;
    };
    // The register holds both heights. Unit 1's half is refreshed on either unit's write, unit 0's
    // half only on its own, where the shadow would otherwise supply it.
    uint32_t heights = putBits(hwInfo.heightsShadow, 16, 12, shownHeight(1));
    if (u == 0)
        heights = putBits(heights, 0, 12, shownHeight(0));
    hwInfo.heightsShadow = heights;
    put(cursor, reg[kHeights], unitByte, heights);

    uint32_t widths = hwInfo.widthsShadow;
    const uint32_t width = static_cast<uint32_t>(w) & 0x1FFF;
    // Unit 0's write takes over just the 13 width bits of unit 1 and leaves that unit's class and
    // tiling bits alone. Unit 1's write replaces its whole half. A tiled surface 1920 wide with
    // pixel class 1 gives 0xA780.
    if (u == 0)
        widths = putBits(putBits(widths, 0, 16, width | format.pixelClass << 13 | (tiled ? 1u : 0) << 15),
                         16, 13, static_cast<uint32_t>(unitSize[1][0]));
    else
        widths = putBits(widths, 16, 16, width | format.pixelClass << 13 | (tiled ? 1u : 0) << 15);
    hwInfo.widthsShadow = widths;
    put(cursor, reg[kWidths], unitByte, widths);

    // Linear pitch counts in 32-byte steps, so 7680 bytes become 240. For tiled surfaces it is
    // twice the tile stride.
    const uint32_t pitch = tiled ? 2 * stride : s.pitch / 32;
    const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    uint32_t layout = 1 | (pitch & 0xFFF) << 4 | (uy & 0x3F) << 25;
    // Splits the x position inside the tile: 3 + 3 bits for 64-pixel tiles, 4 + 3 bits for
    // 128-pixel tiles. The remainder 44 from a 128-pixel tile becomes 12 and 2, since 2 * 16 + 12
    // = 44.
    layout |= format.tiles64 ? (ux & 7) << 16 | ((ux >> 3) & 7) << 22
                             : (ux & 0xF) << 16 | ((ux >> 4) & 7) << 22;
    put(cursor, reg[kLayout], unitByte, layout);
    const uint32_t height10 = static_cast<uint32_t>(h) & 0xFFF;
    // Bit 15 is the parity of the 64-row tile line, so y = 70 sets it.
    put(cursor, reg[kSize], unitByte, height10 | ((uy >> 6) & 1) << 15 | width << 16);

    const uint32_t width8 = (widths >> field) & 0x1FFF;
    const uint32_t height7 = shownHeight(u);
    // Fixed point with 20 fraction bits, where 0x100000 is 1.0. A size of zero also yields 1.0,
    // which avoids the division. The width read back from the shadow is the one stored above, so
    // the horizontal factor comes out as 1.0.
    auto factor = [](uint32_t shown, uint32_t size) {
        return shown == size || size == 0 ? 0x100000u : ((shown << 20) / size) & 0x1FFFFF;
    };
    put(cursor, reg[kHFactor], unitByte, factor(width8, width));
    put(cursor, reg[kVFactor], unitByte,
        stereoSource(source) ? 0x100000u : factor(height7, height10));
}

// ---------------------------------------------------------------------------------------
// Geometry

uint32_t DUZ2OverlayDevice9_exc::MakeRingSurfaces(bool convert)
{
    const uint32_t pad = keyPad ? 1 : 0;
    for (unsigned u = 0; u < 2; ++u) {
        if (unitState[u] != OVERLAY_UNIT_SHOWN)
            continue;
        // Units with a scaled window use displayScaledSurface, the others scaledSurface. Two units
        // of the same kind share a ring: the second finds it already made.
        const bool scaled = hwInfo.unitWindow[u].scaledWindow != 0;
        RM_RESOURCE_EXC *&ring = scaled ? displayScaledSurface : scaledSurface;
        // An unscaled unit needs a ring only when the picture must be converted; otherwise the
        // source itself is scanned.
        if (ring || (!scaled && !convert))
            continue;
        const _HWM_OVERLAY_DISPLAY &d =
            scaled ? hwInfo.display[u] : hwInfo.display[unitState[0] == OVERLAY_UNIT_SHOWN ? 0 : 1];
        // Sized to the display rather than the destination rectangle, so a move or resize of the
        // overlay can keep the ring. With keyPad a 1920 x 1080 display gets 1922 x 1081.
        const uint32_t status = vpmiMakeVideoSurface(server, ring, overlayFormat, OVERLAY_RING_SIZE,
                                                     d.width + 2 * pad, d.height + pad,
                                                     scaled ? kRingFlags : kScaledFlags);
        if (status != 0)
            return status;
    }
    return 0;
}

// Turns the destination rectangle into one unit's surface, screen position, size and source
// offset. It works in window coordinates throughout and adds the window's screen offset last.
uint32_t DUZ2OverlayDevice9_exc::ClipUnit(unsigned u, bool convert)
{
    const _HWM_OVERLAY_UNITWINDOW &window = hwInfo.unitWindow[u];
    const _HWM_OVERLAY_DISPLAY &display = DisplayInUse();
    const RECT &dst = currentInfo.dstRect;
    RM_RESOURCE_EXC *source = resourceOf(currentInfo);
    const uint32_t pad = keyPad ? 1 : 0;
    int32_t x = dst.left, y = dst.top;
    uint32_t w = static_cast<uint32_t>(widthOf(dst)), h = static_cast<uint32_t>(heightOf(dst));
    unitSrcOffset[u][0] = unitSrcOffset[u][1] = 0;
    if (window.scaledWindow) {
        // Both values are divisors just below.
        if (display.width == 0 || display.height == 0)
            return kInvalid;
        // Maps display coordinates to the scaled window: x = 960 on a 1920-wide display with a
        // scaled width of 1280 becomes 640.
        x = static_cast<int32_t>(window.scaledWidth * static_cast<uint32_t>(x) / display.width);
        y = static_cast<int32_t>(window.scaledHeight * static_cast<uint32_t>(y) / display.height);
        w = w * window.scaledWidth / display.width + pad;
        h = h * window.scaledHeight / display.height + pad;
        unitSurface[u] = displayScaledSurface;
    } else if (convert) {
        // The picture is drawn at the ring's origin, so the rectangle loses its position here. x
        // and y were read beforehand and still carry it for the unit.
        currentInfo.dstRect = {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
        w += pad;
        h += pad;
        unitSurface[u] = scaledSurface;
    } else {
        unitSurface[u] = stereoSource(source) ? videoRecord(source)->stereoCompanion : source;
        // Without a ring the unit scans the source directly, so the source rectangle's origin has
        // to go into the scan-out offset.
        unitSrcOffset[u][0] = currentInfo.srcRect.left;
        unitSrcOffset[u][1] = currentInfo.srcRect.top;
    }
    x -= window.xOrigin;
    y -= window.yOrigin;
    // What lies left of the window is skipped in the surface instead: x = -30 moves the source
    // offset 30 to the right, narrows the unit by 30 and puts it at 0. The top edge works the same
    // way.
    if (x < 0) {
        unitSrcOffset[u][0] -= x;
        w -= static_cast<uint32_t>(-x);
        x = 0;
    }
    if (y < 0) {
        unitSrcOffset[u][1] -= y;
        h -= static_cast<uint32_t>(-y);
        y = 0;
    }
    // Cuts at the right edge: x = 1800 and w = 300 in a 1920-wide window leaves 120.
    if (static_cast<uint32_t>(x) + w > window.width)
        w = window.width - static_cast<uint32_t>(x);
    if (static_cast<uint32_t>(y) + h > window.height)
        h = window.height - static_cast<uint32_t>(y);
    // With keyPad, a picture that reaches the window's right or bottom edge is extended one pixel
    // beyond it.
    if (keyPad && static_cast<uint32_t>(x) + w == window.width)
        ++w;
    if (keyPad && static_cast<uint32_t>(y) + h == window.height)
        ++h;
    unitDstPos[u][0] = x + window.xOffset;
    unitDstPos[u][1] = y + window.yOffset;
    unitSize[u][0] = static_cast<int32_t>(w);
    unitSize[u][1] = static_cast<int32_t>(h);
    return 0;
}

uint32_t DUZ2OverlayDevice9_exc::UpdateClip()
{
    RM_RESOURCE_EXC *source = resourceOf(currentInfo);
    const Hw_Surf_Format format = source->format;
    // The RGB formats 80 to 84 are kept for the rings; a source in another format gets ARGB rings.
    overlayFormat = format >= kFormatArgb && format <= kFormat1555 ? format : kFormatArgb;
    const RM_VIDEO_RECORD_EXC *video = videoRecord(source);
    const bool sameSize = widthOf(currentInfo.srcRect) == widthOf(currentInfo.dstRect) &&
                          heightOf(currentInfo.srcRect) == heightOf(currentInfo.dstRect);
    // Any one of these conditions means the source cannot be scanned as it stands and must go
    // through a ring.
    bool convert = vpmiColourEnhancement(server) || vpmiTonalAdjustment(server) ||
                   !directlyScannable(source) || rotation > 1;
    directScanout = 0;
    // A frame marked ready for scan-out, shown unscaled and unrotated, overrides the conversion
    // decision. ProcessImage then copies nothing.
    if (video && (video->status1 & RM_VIDEO_SCANOUT_READY) && sameSize && rotation <= 1) {
        directScanout = 1;
        convert = false;
    }
    if ((currentInfo.flags & kDestinationKeys) && currentInfo.dstColorKeyLow == kKeyPadColor)
        keyPad = 1;
    for (unsigned u = 0; u < 2; ++u)
        if (unitState[u] == OVERLAY_UNIT_DUPLICATE) {
            const uint32_t status = MakeDuplicateSurface(u);
            if (status != 0)
                return status;
        }
    // Sampled before MakeRingSurfaces, which may create the ring. Only a ring that already existed
    // can hold pictures from the earlier rectangle.
    const bool ringExisted = scaledSurface != nullptr;
    uint32_t status = MakeRingSurfaces(convert);
    if (status != 0)
        return status;
    if (keyPad && scaledSurface && ringExisted &&
        std::memcmp(&currentInfo.dstRect, &previousInfo.dstRect, sizeof(RECT)) != 0) {
        const RECT whole = {0, 0, static_cast<int32_t>(scaledSurface->width),
                            static_cast<int32_t>(scaledSurface->height)};
        for (uint32_t i = 0; i < OVERLAY_RING_SIZE; ++i)
            fill(server, scaledSurface, i, whole, blackOf(scaledSurface));
    }
    for (unsigned u = 0; u < 2; ++u) {
        unitSurface[u] = nullptr;
        if (unitState[u] != OVERLAY_UNIT_SHOWN)
            continue;
        status = ClipUnit(u, convert);
        if (status != 0)
            return status;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Image

uint32_t DUZ2OverlayDevice9_exc::ColourPass(RM_RESOURCE_EXC *&source, uint32_t &sourceSub)
{
    // Runs the whole picture through a copy of equal size and redirects the caller's source and
    // index to it. Because the size is unchanged, currentInfo.srcRect remains valid for the copy.
    // The redirection happens even if the blit failed, so the caller must check the status first.
    const uint32_t w = source->width, h = source->height;
    // The copy is kept between frames and rebuilt only when the source size changes.
    if (convertSurface && (convertSurface->width != w || convertSurface->height != h))
        vpmiDestroySurface(server, convertSurface);
    if (!convertSurface) {
        const uint32_t status = vpmiMakeVideoSurface(server, convertSurface, overlayFormat, 1, w, h, 0);
        if (status != 0)
            return status;
    }
    const RECT whole = {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    const uint32_t status = blit(server, source, sourceSub, whole, convertSurface, 0, whole, false);
    source = convertSurface;
    sourceSub = 0;
    return status;
}

uint32_t DUZ2OverlayDevice9_exc::FillRing(unsigned u, RM_RESOURCE_EXC *ring,
                                          RM_RESOURCE_EXC *source, uint32_t sourceSub,
                                          const RECT &target, bool forceCsc)
{
    // Moves on to the next ring image, wrapping to 0 after the last, so the new picture is not
    // drawn into the image selected for the previous frame.
    unitSub[u] = (unitSub[u] + 1) % ringSize;
    // Narrow overlays in 16-bit rings are widened first. This must follow the index step, because
    // the patch fills the new image, and precede the blit, which draws the picture over the
    // padding.
    if (unitSize[u][0] < static_cast<int32_t>(kPadWidth) && ring->format != kFormatArgb &&
        ring->format != kFormatXrgb)
        SmallOverlayPatch(u);
    if (ring != scaledSurface || tintaMode(server) != 32)
        return blit(server, source, sourceSub, currentInfo.srcRect, ring, unitSub[u],
                    forceCsc ? currentInfo.dstRect : target, forceCsc);
    // The 3D engine scales first, the VPP converts the scaled picture.
    const RECT &dst = currentInfo.dstRect;
    RM_RESOURCE_EXC *scaled = nullptr;
    // Sized to the right and bottom edges of the rectangle rather than its width and height, so
    // that dst can be used at its own coordinates in both steps.
    uint32_t status = vpmiMakeVideoSurface(server, scaled, ring->format, 1, static_cast<uint32_t>(dst.right),
                                           static_cast<uint32_t>(dst.bottom), 0);
    if (status != 0)
        return status;
    VPM9_3DBLT_ARG_EXC scale{};
    scale.source = source;
    scale.destination = scaled;
    scale.sourceSub = sourceSub;
    scale.sourceRect = currentInfo.srcRect;
    scale.destinationRect = dst;
    status = vpmi9_3DBlt_exc(server, &scale);
    if (!failed(status))
        status = blit(server, scaled, 0, dst, ring, unitSub[u], dst, true);
    // Temporary to this call and released whether or not the two steps succeeded.
    vpmiDestroySurface(server, scaled);
    return status;
}

uint32_t DUZ2OverlayDevice9_exc::ProcessImage()
{
    vpm9_GetTintaPara_exc(server);
    RM_RESOURCE_EXC *source = resourceOf(currentInfo);
    uint32_t sourceSub = currentInfo.subResourceIndex;
    // The source is scanned as it is; each shown unit just points at the requested subresource.
    if (directScanout) {
        for (unsigned u = 0; u < 2; ++u)
            if (unitState[u] == OVERLAY_UNIT_SHOWN) {
                unitSurface[u] = source;
                unitSub[u] = sourceSub;
            }
        return 0;
    }
    const RM_VIDEO_RECORD_EXC *video = videoRecord(source);
    const bool stereo = video && video->stereo;
    for (unsigned u = 0; u < 2; ++u)
        if (unitState[u] == OVERLAY_UNIT_SHOWN && stereo && video->stereoCompanion)
            unitSurface[u] = video->stereoCompanion;
    const bool enhance = vpmiColourEnhancement(server);
    // Tonal adjustment counts only while colour enhancement is off.
    const bool tonal = !enhance && vpmiTonalAdjustment(server);
    uint32_t status = 0;
    if ((enhance || tonal) && (rmFlag(source, 5, RM_FLAG5_DECODE_TARGET) || flipFlags)) {
        status = ColourPass(source, sourceSub);
        if (failed(status))
            return status;
    }
    if (overlayFormat == kFormatYuy2)
        AdjustYUVOverlayColor();
    // Both units may scan the same scaledSurface. The first fills it; the second only adopts its
    // image index, since another fill would advance the ring and repeat the blit.
    bool scaledDone = false;
    for (unsigned u = 0; u < 2; ++u) {
        if (unitState[u] == OVERLAY_UNIT_DUPLICATE) {
            status = DuplicateUnit(u, source, sourceSub);
        } else if (unitSurface[u] && unitSurface[u] == displayScaledSurface) {
            // This ring holds the picture at its origin in the unit's clipped size, unlike
            // scaledSurface, which is drawn at currentInfo.dstRect.
            const RECT target = {0, 0, unitSize[u][0], unitSize[u][1]};
            status = FillRing(u, displayScaledSurface, source, sourceSub, target, false);
        } else if (unitSurface[u] && unitSurface[u] == scaledSurface) {
            if (scaledDone) {
                unitSub[u] = unitSub[u ^ 1];
                continue;
            }
            status = FillRing(u, scaledSurface, source, sourceSub, currentInfo.dstRect, true);
            scaledDone = true;
        } else if (stereo) {
            // In stereo a unit whose surface is not the source is passed over. The first match
            // also sets the other unit's index when both share the surface, which is why the loop
            // ends there.
            if (source != unitSurface[u])
                continue;
            if (enhance || tonal || (flipFlags & D3DDDI_FLIP_STEREO))
                needsUpdate = 1;
            unitSub[u] = sourceSub;
            if (unitSurface[u ^ 1] == unitSurface[u])
                unitSub[u ^ 1] = sourceSub;
            break;
        } else if (unitState[u] == OVERLAY_UNIT_SHOWN) {
            unitSurface[u] = source;
            unitSub[u] = sourceSub;
        }
        if (failed(status))
            return status;
    }
    // Neither unit has anything to scan, so programming them would have no effect.
    if (!unitSurface[0] && !unitSurface[1])
        return kOutOfMemory;
    return status;
}

// Widens a unit to kPadWidth and fills the strip with a colour the key hides, so only the real
// picture is seen. It changes unitSize, currentInfo and possibly unitDstPos, which WriteUnitBlock
// reads later.
uint32_t DUZ2OverlayDevice9_exc::SmallOverlayPatch(unsigned u)
{
    const int32_t oldWidth = unitSize[u][0];
    unitSize[u][0] = kPadWidth;
    RM_RESOURCE_EXC *surface = unitSurface[u];
    const Hw_Surf_Format sourceFormat = resourceOf(currentInfo)->format;
    const uint32_t keys = currentInfo.flags;
    uint32_t color;
    if (keys & kSourceKeys) {
        color = currentInfo.srcColorKeyLow;
        // For packed YUV the key's luma byte is repeated in all four bytes: the UYVY key 0x5080
        // gives 0x50505050. The value 0x100 marks the other formats, whose key is used unchanged.
        const uint32_t byte = sourceFormat == kFormatYuy2 ? color & 0xFF
                              : sourceFormat == kFormatUyvy ? (color >> 8) & 0xFF
                                                            : 0x100;
        if (byte <= 0xFF)
            color = byte * 0x01010101u;
    } else {
        // Without a source key the strip takes the destination key colour, or light grey when
        // there is no key at all.
        color = kDefaultPadColor;
        if (keys & kDestinationKeys)
            color = DisplayInUse().bitsPerPixel == 16 ? expand565(currentInfo.dstColorKeyLow)
                                                      : currentInfo.dstColorKeyLow;
        const uint32_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
        switch (surface->format) {
        case kFormatUyvy:
        case kFormatYuy2:
            if (keys & kDestinationKeys) {
                const auto Y = static_cast<uint32_t>(0.299f * r + 0.587f * g + 0.114f * b);
                const auto U = static_cast<uint32_t>(-0.1687f * r - 0.3313f * g + 0.5f * b + 128);
                const auto V = static_cast<uint32_t>(0.5f * r - 0.4187f * g - 0.0813f * b + 128);
                color = (Y & 0xFF) | (U & 0xFF) << 8 | (Y & 0xFF) << 16 | (V & 0xFF) << 24;
            } else {
                color = (color & 0xFF) * 0x01010101u;
            }
            break;
        case kFormat565:
            // Packs to 5-6-5 and doubles the pixel to fill a dword: 0xF0F0F0 becomes 0xF79E, then
            // 0xF79EF79E.
            color = ((color >> 19) << 11) | (((color >> 10) << 5) & 0x7E0) | ((color >> 3) & 0x1F);
            color = (color & 0xFFFF) * 0x10001u;
            break;
        case kFormat555:
            // The same for 5-5-5: 0xF0F0F0 becomes 0x7BDE, then 0x7BDE7BDE.
            color = (((color >> 19) << 10) & 0x7C00) | (((color >> 11) << 5) & 0x3E0) |
                    ((color >> 3) & 0x1F);
            color = (color & 0xFFFF) * 0x10001u;
            break;
        default:
            break;
        }
    }
    // With no key set the padding would be visible, so its own colour becomes a source key. Only
    // currentInfo changes; previousInfo keeps the description without it.
    if (!(keys & (kSourceKeys | kDestinationKeys))) {
        currentInfo.srcColorKeyLow = currentInfo.srcColorKeyHigh = color;
        currentInfo.flags |= D3DDDI_OVERLAY_SRC_COLORKEY;
    }
    const int32_t pad = static_cast<int32_t>(kPadWidth) - oldWidth;
    // Puts the padding on the left if there is room. A unit 20 wide at x = 100 gets pad = 12: it
    // moves to 88 and the picture to 12 inside the surface, so on screen it still starts at 100.
    if (pad < unitDstPos[u][0]) {
        currentInfo.dstRect.left += pad;
        currentInfo.dstRect.right += pad;
        unitDstPos[u][0] -= pad;
    }
    const RECT area = {0, 0, static_cast<int32_t>(kPadWidth), currentInfo.dstRect.bottom};
    return fill(server, surface, unitSub[u], area, color);
}

// ---------------------------------------------------------------------------------------
// Flip

uint32_t DUZ2OverlayDevice9_exc::FlipKernelOverlays(uint32_t &answer)
{
    for (unsigned u = 0; u < 2; ++u) {
        if (!overlayIndex[u])
            continue;
        // The kernel reports back through this 4-byte word. FlipOverlay takes a nonzero value as a
        // demand for a full update.
        _D3DDDICB_FLIPOVERLAY flip{overlayIndex[u], &answer, 4};
        const int status = KQGFlipOverlayCB(videoService(server), &flip);
        if (status < 0)
            return static_cast<uint32_t>(status);
    }
    return 0;
}

uint32_t DUZ2OverlayDevice9_exc::FullUpdate(const _D3DDDIARG_FLIPOVERLAY *pArg)
{
    // Starts from previousInfo, not currentInfo, whose rectangle and key may have been rewritten.
    // Only the picture is replaced.
    D3DDDI_OVERLAYINFO info = previousInfo;
    info.resource = pArg->hSource;
    info.subResourceIndex = pArg->sourceIndex;
    return UpdateOverlay(&info);
}

uint32_t DUZ2OverlayDevice9_exc::ProgramFlip()
{
    // Any of these adds the per-unit bit to the unit byte; a plain flip uses 0x01 for both units.
    const bool forced = (flipFlags & D3DDDI_FLIP_FORCE_UNIT) ||
                        server->options.KQGDW_CinematicMode != 0 || hwInfo.flipWord != 0 ||
                        hwInfo.dualOverlay != 0;
    const unsigned units = UnitsInUse();
    DUZ2CommandSpace space(server, nullptr, kFlipDwords * units, units, 2 * units);
    if (!space.granted())
        return kNoSpace;
    uint32_t *&cursor = *space.cursor();
    for (unsigned u = 0; u < 2; ++u) {
        if (!UnitInUse(u))
            continue;
        const uint32_t unitByte = kFlipUnitByte | (forced ? kFlipUnitBit[u] : 0);
        // The new address goes in before the flip register. Position, size and format are not
        // rewritten, so they must still be valid from the last ProgramUnits.
        PutAddress(u, unitByte, cursor);
        put(cursor, kFlipRegister[u], unitByte, 0);
        cmFreeSlot_exc(server->pService, cursor, kUnitSlot[u], 0);
    }
    space.release();
    cmFlush(server->pService, 0);
    CountFrame();
    return 0;
}

uint32_t DUZ2OverlayDevice9_exc::FlipOverlay(const _D3DDDIARG_FLIPOVERLAY *pArg)
{
    const auto *source = static_cast<const RM_RESOURCE_EXC *>(pArg->hSource);
    if (!source || pArg->sourceIndex >= source->subresourceCount)
        return kInvalid;
    // Stored ahead of the early returns; ProcessImage and ProgramFlip read it from the member.
    flipFlags = pArg->flags;
    // A frame marked to be skipped counts as success and leaves skipNextFlip pending for the next
    // one.
    if (source->videoInfo && (source->videoInfo[pArg->sourceIndex].status1 & RM_VIDEO_SKIP_DISPLAY))
        return 0;
    if (skipNextFlip) {
        skipNextFlip = 0;
        return 0;
    }
    if (needsUpdate)
        return FullUpdate(pArg);
    // ProcessImage takes its source from currentInfo, so the new picture is entered there; the
    // geometry from the last update stays.
    currentInfo.resource = pArg->hSource;
    currentInfo.subResourceIndex = pArg->sourceIndex;
    uint32_t answer = 0;
    const uint32_t status = FlipKernelOverlays(answer);
    if (status != 0)
        return status;
    if (answer != 0) {
        // Dropping the ring makes MakeRingSurfaces build a new one from the display sizes then in
        // hwInfo, if conversion is still needed.
        vpmiDestroySurface(server, scaledSurface);
        return FullUpdate(pArg);
    }
    // Stops before the registers are touched, so the units keep showing the previous picture.
    const uint32_t processed = ProcessImage();
    if (processed != 0)
        return processed;
    return ProgramFlip();
}

// ---------------------------------------------------------------------------------------
// Colour

uint32_t DUZ2OverlayDevice9_exc::AdjustYUVOverlayColor()
{
    const uint32_t c = (server->options.KQGDW_TintaMode & kTintaColorBit)
                           ? server->options.KQGDW_TintaColor
                           : kNeutralColor;
    // The coefficients are rewritten only when the colour word changes. It is recorded at the very
    // end, so a call that got no command space tries again next time.
    if (c == lastColorWord)
        return 0;
    int32_t k[8] = {146, 100, -1, -102, -48, 2, 126, -1878};
    if (c != kNeutralColor) {
        // The word holds four bytes from the top: gain C, offset B, gain S and an angle. 0x80 is
        // neutral in each: gain 1.0, no offset, 0 degrees. An angle byte of 0xC0 gives 192 * 180 /
        // 128 - 180 = 90 degrees.
        const double C = ((c >> 24) & 0xFF) / 128.0, B = (c >> 16) & 0xFF;
        const double S = ((c >> 8) & 0xFF) / 128.0;
        const double angle = ((c & 0xFF) * 180.0 / 128.0 - 180.0) * 3.14159 / 180.0;
        const double cs = std::cos(angle), sn = std::sin(angle);
        auto near = [](double v) { return static_cast<int32_t>(std::lround(v)); };
        k[0] = static_cast<int32_t>(C * 145.92 + 0.5);
        k[1] = near(S * 100.02815874481202 * cs);
        k[2] = near(-S * 100.02815874481202 * sn);
        k[3] = near(-S * 145.92 * (0.698 * cs + 0.336 * sn));
        k[4] = near(S * 145.92 * (0.698 * sn - 0.336 * cs));
        k[5] = near(S * 126.36671841430665 * sn);
        k[6] = near(S * 126.36671841430665 * cs);
        k[7] = near(((B * 200.0 / 128.0 - 200.0) - 15.96 * C + 0.5) * 128.0);
    }
    // Nine-bit two's complement, so -102 becomes 0x19A. Up to three coefficients share a dword at
    // bits 0, 9 and 18; the last one, an offset, takes 16 bits.
    auto nine = [](int32_t v) { return static_cast<uint32_t>(v) & 0x1FF; };
    const uint32_t values[3] = {
        nine(k[0]) | nine(k[1]) << 9 | nine(k[2]) << 18,
        nine(k[3]) | nine(k[4]) << 9 | nine(k[5]) << 18,
        nine(k[6]) | (static_cast<uint32_t>(k[7]) & 0xFFFF) << 9,
    };
    const unsigned units = UnitsInUse();
    DefaultContext context(server->pService);
    DUZ2CommandSpace space(server, nullptr, kColorDwords * units);
    if (!space.granted())
        return kNoSpace;
    uint32_t *&cursor = *space.cursor();
    for (unsigned u = 0; u < 2; ++u)
        if (UnitInUse(u))
            for (unsigned i = 0; i < 3; ++i)
                put(cursor, kColorRegisters[u][i], kUnitByte[u], values[i]);
    space.release();
    lastColorWord = c;
    return 0;
}

uint32_t DUZ2OverlayDevice9_exc::GetOverlayColorControls(_D3DDDIARG_GETOVERLAYCOLORCONTROLS *)
{
    return 0;
}

uint32_t DUZ2OverlayDevice9_exc::SetOverlayColorControls(const _D3DDDIARG_SETOVERLAYCOLORCONTROLS *)
{
    return 0;
}

void DUZ2OverlayDevice9_exc::GetOverlyInfoForTintura(_HWM_OVERLAY_INFO *pInfo)
{
    *pInfo = hwInfo;
}

// ---------------------------------------------------------------------------------------
// Duplicate (cinematic) state

uint32_t DUZ2OverlayDevice9_exc::SetTintura()
{
    // Reloads the settings first, as the cinematic option tested next may have changed.
    vpm9_GetTintaPara_exc(server);
    if (server->options.KQGDW_CinematicMode) {
        // Without a second unit there is nothing to duplicate on.
        if (unitState[1] == OVERLAY_UNIT_OFF)
            return 0;
        unitState[1] = OVERLAY_UNIT_DUPLICATE;
        // Entering the mode needs a full update, during which UpdateClip creates the surface. Once
        // it exists, repeated calls do nothing more.
        if (!duplicateSurface)
            UpdateOverlay(&previousInfo);
    } else if (duplicateSurface) {
        vpmiDestroySurface(server, duplicateSurface);
        unitState[1] = OVERLAY_UNIT_SHOWN;
        UpdateOverlay(&previousInfo);
    }
    return 0;
}

namespace {

// The size the duplicate shows: the window, or its scaled size.
void duplicateTarget(const _HWM_OVERLAY_UNITWINDOW &window, uint32_t &w, uint32_t &h)
{
    w = window.scaledWindow ? window.scaledWidth : window.width;
    h = window.scaledWindow ? window.scaledHeight : window.height;
}

bool yuy2Duplicate(const RM_RESOURCE_EXC *source)
{
    // Packed and video-format sources are duplicated as YUY2, the others in their own format.
    return rmFlag(source, 0, RM_FLAG0_TWO_PIXEL_PACKED) || rmFlag(source, 1, RM_FLAG1_VIDEO_FORMAT);
}

}  // namespace

uint32_t DUZ2OverlayDevice9_exc::MakeDuplicateSurface(unsigned u)
{
    const RM_RESOURCE_EXC *source = resourceOf(currentInfo);
    const _HWM_OVERLAY_UNITWINDOW &window = hwInfo.unitWindow[u];
    uint32_t tw, th;
    duplicateTarget(window, tw, th);
    if (tw == 0 || th == 0)
        return kInvalid;
    const bool yuy2 = yuy2Duplicate(source);
    // A source of the other kind forces a rebuild, since the ring's format is fixed when it is
    // made.
    if (duplicateSurface && yuy2 != (duplicateSurface->format == kFormatYuy2))
        vpmiDestroySurface(server, duplicateSurface);
    if (!duplicateSurface) {
        const uint32_t status =
            vpmiMakeVideoSurface(server, duplicateSurface, yuy2 ? kFormatYuy2 : source->format, OVERLAY_RING_SIZE,
                                 window.width + 2, th, kRingFlags);
        if (status != 0)
            return status;
    }
    unitSurface[u] = duplicateSurface;
    unitSrcOffset[u][0] = unitSrcOffset[u][1] = 0;
    unitDstPos[u][0] = window.xOffset;
    unitDstPos[u][1] = window.yOffset + 1;
    unitSize[u][0] = static_cast<int32_t>(duplicateSurface->width);
    unitSize[u][1] = static_cast<int32_t>(duplicateSurface->height);
    return 0;
}

uint32_t DUZ2OverlayDevice9_exc::DuplicateUnit(unsigned u, RM_RESOURCE_EXC *source,
                                               uint32_t sourceSub)
{
    RM_RESOURCE_EXC *ring = duplicateSurface;
    if (!ring)
        return kOutOfMemory;
    // Steps through the duplicate's own ring, as FillRing does for the other two.
    unitSub[u] = (unitSub[u] + 1) % ringSize;
    const uint32_t sw = source->width, sh = source->height;
    sourceFrameRect[0] = sourceFrameRect[1] = 0;
    sourceFrameRect[2] = static_cast<int32_t>(sw);
    sourceFrameRect[3] = static_cast<int32_t>(sh);
    // Starts from the full frame; the overlay's source rectangle plays no part in the duplicate.
    RECT from = {0, 0, sourceFrameRect[2], sourceFrameRect[3]};
    RECT to = {0, 0, static_cast<int32_t>(ring->width), static_cast<int32_t>(ring->height)};
    uint32_t tw, th;
    duplicateTarget(hwInfo.unitWindow[u], tw, th);
    // All three are divisors in the scaling cases below.
    if (sw == 0 || sh == 0 || th == 0)
        return kInvalid;
    if (server->options.KQGDW_NonlinearScaling == 0) {
        const uint32_t bars = tw - sw * th / sh;
        if (bars >= 1 && tw / bars <= 12) {
            const int32_t half = static_cast<int32_t>(bars / 2);
            const int32_t rows = static_cast<int32_t>(th);
            fill(server, ring, unitSub[u], {0, 0, half, rows}, blackOf(ring));
            fill(server, ring, unitSub[u], {to.right - half, 0, to.right, rows}, blackOf(ring));
            to.left += half;
            to.right -= half;
        }
    } else if (server->options.KQGDW_NonlinearScaling == 1) {
        // Finds how far the picture, scaled to the target width, would exceed the target height,
        // and crops source rows to match. A 1440 x 1080 source on 1920 x 1080 gives over = 360 and
        // t = 360, so 180 rows go at the top and at the bottom. The arithmetic is signed, so a
        // wider source gives a negative value, which max turns into no crop.
        const int64_t over = static_cast<int64_t>(tw) * sh / sw - th;
        const auto t = static_cast<int32_t>(std::max<int64_t>(0, over) * sh / th);
        from.top += t / 2;
        from.bottom -= t / 2;
    }
    return blit(server, source, sourceSub, from, ring, unitSub[u], to, false);
}
