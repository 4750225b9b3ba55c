/*
 * Draws rectangle copies between surfaces as one oversized triangle by patching a prepared command
 * template. A request is flushed once, then handled subresource by subresource: resolve, blit,
 * write the shadow back, mark as changed. Each blit works on its own copy of the request, in which
 * the preparation settles flags and formats; the emission is handed patchVideoBlit, which fills in
 * vertices, descriptors and relocations. The order matters: the patch reads what the preparation
 * settled, and the second texture descriptor starts as a copy of the first, so the source has to
 * be programmed before it.
 */
#include "device/vpm9_3dblt.h"

#include <bit>
#include <cstring>
#include <utility>

#include "core/Server_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_state_exc.h"

namespace {

// The top bit is set, so the value is negative when read as a signed status, like the failures
// tested with "< 0" below.
constexpr uint32_t kInvalid = 0x80000003;

// Template words the video path writes beyond the core's source and destination step.
constexpr uint32_t kVertexData = 22;
// Four position floats, two texture coordinates and the slice coordinate; three vertices fill
// words 22 to 42.
constexpr uint32_t kVertexFloats = 7;
constexpr uint32_t kVertexSizeWord = 224;
constexpr uint32_t kDescriptorSizes = 68;  // u16 272, then word 276
// Descriptors are four words each: 70 to 73 here, 74 to 77 for the second, and the colour key's
// address word follows at 78.
constexpr uint32_t kTexture0 = 70;
constexpr uint32_t kTexture1 = 74;
constexpr uint32_t kTextureWords = 4;
constexpr uint32_t kOverrideWord = 239;
constexpr uint32_t kPsModeWord = 295;
constexpr uint32_t kControlWord = 297;
constexpr uint32_t kSliceMaskWord = 324;
constexpr uint32_t kTargetWord = 328;
constexpr uint32_t kTargetSizeWord = 368;
constexpr uint32_t kDrawControlWord = 381;
// The kernel block's word that the video blit's pixel stage runs: the packed-YUV shader,
// the one of pixel-shader mode 2.
constexpr uint32_t kVideoControlWord = 19;

// Relocation slots and the template words they patch.
constexpr MM_DRIVERID_EXC kRangeBeginId = 66;
constexpr MM_DRIVERID_EXC kRangeEndId = 67;
constexpr MM_DRIVERID_EXC kTextureId = 62;
constexpr MM_DRIVERID_EXC kTargetId = 63;
constexpr MM_DRIVERID_EXC kDepthTargetId = 60;
constexpr uint32_t kRangeBeginWord = 201;
constexpr uint32_t kRangeEndWord = 202;
constexpr uint32_t kKeyTextureWord = 78;
constexpr uint32_t kTargetAddressWord = 370;
constexpr uint32_t kDepthTargetAddressWord = 365;
constexpr uint32_t kRangeEndSlack = 255;

uint32_t bits(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// Replaces one bit field and leaves the rest of the word alone. A value too wide for the field is
// cut off, not carried into its neighbours. Width 32 is handled apart because a shift by 32 is
// undefined. With shift 15, width 7 and value 2 the mask is 0x3f8000 and the field becomes
// 0x10000.
void setBits(uint32_t &word, unsigned shift, unsigned width, uint32_t value)
{
    const uint32_t mask = (width >= 32 ? ~0u : (1u << width) - 1) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
}

// Stored turned by a quarter or three: its width and height are exchanged.
bool rotatedSource(const RM_RESOURCE_EXC *S)
{
    return (S->deviceFlags & 0x10) && (S->rotation == 2 || S->rotation == 4);
}

bool turnedPair(const RM_RESOURCE_EXC *S, const RM_RESOURCE_EXC *D)
{
    return (D->deviceFlags & 0x20) && (S->deviceFlags & 0x10);
}

bool shadowed(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_MULTISAMPLED);
}

// Despite the name this tests the depth flag, which vpmiPrepare3DBlt_exc sets when either side is
// depth-stencil. The answer is therefore settled only on a prepared argument.
bool compressedPath(const RMARG_BLT_EXC &a)
{
    return rmBltFlag(&a, 1, RM_BLT1_DEPTH);
}

struct Point {
    int32_t x, y;
};

// Positions of the three vertices by rotation code: one triangle twice the destination
// rectangle, turned so that its right angle lies at the rotated origin.
void positions(const DUZ2_BOX &d, uint32_t code, Point (&p)[3])
{
    // For the rectangle (0,0)-(100,50) the default case gives (0,0), (200,0), (0,100), whose long
    // edge passes through (100,50), so the rectangle is just covered. Code 2 gives (0,50),
    // (0,-50), (200,50). Parts outside the rectangle need clipping, which is not done here.
    const int32_t L = d.left, T = d.top, R = d.right, B = d.bottom;
    switch (code) {
    case 2:
        p[0] = {L, B}, p[1] = {L, 2 * T - B}, p[2] = {2 * R - L, B};
        break;
    case 3:
        p[0] = {R, B}, p[1] = {2 * L - R, B}, p[2] = {R, 2 * T - B};
        break;
    case 4:
        p[0] = {R, T}, p[1] = {R, 2 * B - T}, p[2] = {2 * L - R, T};
        break;
    default:
        p[0] = {L, T}, p[1] = {2 * R - L, T}, p[2] = {L, 2 * B - T};
        break;
    }
}

// The rotation code that places the vertices; an unrotated copy onto a destination that
// turns its source back takes the source's storage rotation.
uint32_t placementCode(const RMARG_BLT_EXC &a)
{
    // A rotation asked for explicitly wins; the storage rotation is looked at only for codes 0 and
    // 1.
    const uint32_t code = rmBltRotation(&a);
    if (code > 1 || !turnedPair(a.src, a.dst))
        return code;
    // Codes 2 and 4 change places because one quarter turn undoes the other; a half turn undoes
    // itself.
    switch (a.src->rotation) {
    case 3: return 3;
    case 4: return 2;
    case 2: return 4;
    default: return code;
    }
}

// The third texture coordinate, the same for all three vertices; sources that are not volumes get
// 0.
float sliceCoordinate(const RMARG_BLT_EXC &a)
{
    if (a.src->dimension != RM_DIMENSION_VOLUME)
        return 0.0f;
    // The centre of the destination slice, as a fraction of the destination's depth: slice 1 of 4
    // gives 3/8. A source of another depth is thus sampled at the proportional place.
    if (rmBltFlag(&a, 1, RM_BLT1_SLICE_CENTRES))
        return static_cast<float>(2 * a.dstSlice + 1) / static_cast<float>(2 * a.dst->depth);
    // The near edge of the source slice, not its centre: slice 1 of 4 gives 1/4.
    return static_cast<float>(a.srcSlice) / static_cast<float>(a.src->depth);
}

// Pairs each turned position with a texture corner of fixed order; the rotation comes from that
// pairing alone, so the two arrays must keep the same vertex order.
void putVertices(const RMARG_BLT_EXC &a, uint32_t *t)
{
    const RM_SUBRESOURCEINFO_EXC &s = a.src->subresources[a.srcSubresource];
    // Texture coordinates are divided by the subresource's size, with the sides exchanged when the
    // source is stored turned, since the source box is given in unturned terms.
    auto W = static_cast<float>(s.width), H = static_cast<float>(s.height);
    if (rotatedSource(a.src))
        std::swap(W, H);
    Point p[3];
    positions(a.dstBox, placementCode(a), p);
    const DUZ2_BOX &b = a.srcBox;
    // Stretched to twice the box like the positions, so that interpolation inside the destination
    // rectangle spans exactly the source box. A full 64x32 source gives (0,0), (2,0), (0,2) after
    // the division, and (1,1) falls on the rectangle's far corner.
    const Point tex[3] = {{b.left, b.top}, {2 * b.right - b.left, b.top}, {b.left, 2 * b.bottom - b.top}};
    const bool oneDimensional = a.src->dimension == RM_DIMENSION_BUFFER;
    const float r = sliceCoordinate(a);
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t *v = t + kVertexData + i * kVertexFloats;
        v[0] = bits(static_cast<float>(p[i].x));
        v[1] = bits(static_cast<float>(p[i].y));
        v[2] = bits(0.0f);
        v[3] = bits(1.0f);
        v[4] = bits(static_cast<float>(tex[i].x) / W);
        v[5] = bits(oneDimensional ? 0.0f : static_cast<float>(tex[i].y) / H);
        v[6] = bits(r);
    }
    setBits(t[kVertexSizeWord], 14, 6, 4);
}

// The address word of a side's subresource (its allocation's word plus a slice offset).
uint32_t addressOf(const RM_RESOURCE_EXC *r, uint32_t subresource, uint32_t offset)
{
    // Without an allocation the bare offset is returned.
    const MM_ALLOCATION_EXC *allocation = rmSubresourceAllocation(r, subresource);
    return allocation ? allocation->kernelWord + offset : offset;
}

uint32_t sourceSliceOffset(const RMARG_BLT_EXC &a)
{
    // Without the flag the texture starts at the subresource's base, and a volume's slice is
    // picked only by the third texture coordinate.
    return rmBltFlag(&a, 1, RM_BLT1_SRC_AT_SLICE)
               ? a.src->subresources[a.srcSubresource].slices[a.srcSlice].offset
               : 0;
}

bool isOneOf(Hw_Surf_Format f, std::initializer_list<Hw_Surf_Format> formats)
{
    for (Hw_Surf_Format g : formats)
        if (f == g)
            return true;
    return false;
}

// Chooses the formats the blit reads and writes with, which may differ from those of the
// resources. The tests run from most to least binding, and the early returns keep later
// substitutions from undoing earlier ones.
void settleFormats(const RMARG_BLT_EXC &q, RMARG_BLT_EXC &w)
{
    const RM_RESOURCE_EXC *S = q.src, *D = q.dst;
    w.srcFormat = S->format;
    w.dstFormat = D->format;
    // The source is tested first, so when both sides are typeless the destination's format is used
    // for both.
    if (rmFlag(S, 2, RM_FLAG2_TYPELESS))
        w.srcFormat = w.dstFormat;
    else if (rmFlag(D, 2, RM_FLAG2_TYPELESS) || rmBltFlag(&q, 0, RM_BLT0_REINTERPRET))
        w.dstFormat = w.srcFormat;
    Hw_Surf_Format &fs = w.srcFormat, &fd = w.dstFormat;
    // Picture adjustment and colour keying work on pixel values, so YUY2 is replaced by 69 on
    // either side and none of the raw-copy substitutions below is applied.
    if (q.bltFlags[2] & (RM_BLT2_PROCAMP | VPM9_BLT2_COLOR_KEY)) {
        if (fs == HW_FORMAT_YUY2)
            fs = 69;
        if (fd == HW_FORMAT_YUY2)
            fd = 69;
        if (fs == fd)
            w.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
        return;
    }
    const bool sourceBc = rmFlag(S, 0, RM_FLAG0_BLOCK_COMPRESSED);
    // Exactly one side is block-compressed and the source has 64 bits per element: the compressed
    // side is given 11 and the other 12, whichever way the copy goes.
    if (S->bitsPerElement == 64 && sourceBc != rmFlag(D, 0, RM_FLAG0_BLOCK_COMPRESSED)) {
        fs = sourceBc ? 11 : 12;
        fd = sourceBc ? 12 : 11;
        return;
    }
    if (fs == fd) {
        w.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
    } else if ((fs == 67 && isOneOf(fd, {39, 42, 43})) || (fd == 67 && isOneOf(fs, {39, 42, 43}))) {
        // Format 67 against 39, 42 or 43 is handled as 42 on both sides and then counts as a copy
        // within one format; 67 to 39, for instance, becomes 42 to 42.
        fs = fd = 42;
        w.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
    } else if (fs == 29 && rmBltFlag(&q, 0, RM_BLT0_ONE_FORMAT)) {
        fs = 28;
    }
}

// Records the relocations for the template words that hold addresses. The offsets passed here have
// to agree with those that addressOf put into the descriptors, hence the shared sourceSliceOffset.
void addAddresses(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &a, uint32_t *t)
{
    const MM_ALLOCATION_EXC *A = rmSubresourceAllocation(a.src, a.srcSubresource);
    const MM_ALLOCATION_EXC *B = rmSubresourceAllocation(a.dst, a.dstSubresource);
    const uint32_t sliceOffset = sourceSliceOffset(a);
    for (const MM_ALLOCATION_EXC *side : {A, B}) {
        DUZ2AddAddress(pServer, side, kRangeBeginId, false, 0, &t[kRangeBeginWord]);
        // The end of the range needs the allocation's size, so a side without an allocation
        // records no end.
        if (side)
            DUZ2AddAddress(pServer, side, kRangeEndId, false,
                           static_cast<int64_t>(side->size) + kRangeEndSlack, &t[kRangeEndWord]);
        DUZ2AddAddress(pServer, side, kTextureId, false, sliceOffset,
                       &t[side == A ? kTexture0 : kTexture1]);
    }
    // Keying reads the source through two further texture words; the same flag makes
    // patchVideoBlit return 3 instead of 1.
    if (rmBltFlag(&a, 2, VPM9_BLT2_COLOR_KEY)) {
        DUZ2AddAddress(pServer, A, kTextureId, false, sliceOffset, &t[kTexture1]);
        DUZ2AddAddress(pServer, A, kTextureId, false, sliceOffset, &t[kKeyTextureWord]);
    }
    // The target is always addressed at its slice, unlike the source, whose slice offset depends
    // on a flag. Depth blits use another relocation slot and another word.
    const uint32_t targetOffset = a.dst->subresources[a.dstSubresource].slices[a.dstSlice].offset;
    if (compressedPath(a))
        DUZ2AddAddress(pServer, B, kDepthTargetId, true, targetOffset, &t[kDepthTargetAddressWord]);
    else
        DUZ2AddAddress(pServer, B, kTargetId, true, targetOffset, &t[kTargetAddressWord]);
}

// The video blit's patch of the copied template.
uint32_t patchVideoBlit(DUZ2Server_exc *pServer, RMARG_BLT_EXC &a, uint32_t *t)
{
    setBits(t[kPsModeWord], 15, 7, 2);
    const uint32_t slices = pServer->pHWCaps ? pServer->pHWCaps->words[HWCAPS_SLICE_COUNT] : 0;
    // The word takes the disabled slices, so the enabled set is inverted. With two slices and an
    // all-ones option, enabled is 3 and the three bits become 100 in binary. Without capabilities
    // the count is 0 and all three bits are set. The test for 32 avoids an undefined shift.
    const uint32_t enabled =
        pServer->options.KQGDW_SliceEnableMask & (slices >= 32 ? ~0u : (1u << slices) - 1);
    setBits(t[kSliceMaskWord], 0, 3, ~enabled);
    auto *command = reinterpret_cast<_3DBLT_HWCMD_EXC *>(t);
    const uint32_t chip = pServer->pHWInfo ? pServer->pHWInfo->chipId : 0;
    // Has to precede VPMProgramSpecificRegister, which copies the source descriptor written here.
    // It may also change the rotation code in the argument, and the steps after it see the new
    // code.
    _vpmi_3DBlt_exc(chip, &a, command, pServer->blt3DBlock, pServer->deviceKind);
    VPMProgramSpecificRegister(&a, command);
    const STM_REG_SHADOW_EXC &shadow = pServer->regShadow;
    // Only the bits in the shadow's mask give way to the stored value; the template's other bits
    // survive.
    t[kOverrideWord] = (t[kOverrideWord] & ~shadow.mask) | shadow.value;
    t[kControlWord] = pServer->blt3DBlock[kVideoControlWord];
    setBits(t[kDrawControlWord], 11, 1, rmBltFlag(&a, 1, RM_BLT1_NO_CPU) ? 1 : 0);
    addAddresses(pServer, a, t);
    return rmBltFlag(&a, 2, VPM9_BLT2_COLOR_KEY) ? 3 : 1;
}

// One blit of a request: prepared, emitted in command space of its own, ended.
int oneBlit(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &request)
{
    // Flags and formats are settled in this copy, so the request stays as it was and can serve for
    // the write-back afterwards. The ending step runs even if the emission fails, and only the
    // emission's status is returned.
    RMARG_BLT_EXC work{};
    vpmiPrepare3DBlt_exc(pServer, &work, &request);
    const int status = _vpmi3DBlt_exc(pServer, &work, nullptr);
    vpmiEndup3DBlt_exc(pServer, &work, &request);
    return status;
}

bool coversWhole(const DUZ2_BOX &b, const RM_SUBRESOURCEINFO_EXC &s)
{
    return b.left == 0 && b.top == 0 && static_cast<uint32_t>(b.right) == s.width &&
           static_cast<uint32_t>(b.bottom) == s.height;
}

// A copy that needs no resolve: whole, unscaled, unrotated subresources of one format and
// arrangement.
bool plainCopy(const RMARG_BLT_EXC &r)
{
    // The sizes must also equal the aligned sizes: a 1920x1080 subresource aligned to 1920x1088 is
    // not a plain copy, even when the boxes cover it whole. Flag buffers must be on both sides or
    // on neither.
    const RM_SUBRESOURCEINFO_EXC &s = r.src->subresources[r.srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = r.dst->subresources[r.dstSubresource];
    const DUZ2_BOX &sb = r.srcBox, &db = r.dstBox;
    const uint8_t targetKind = RM_FLAG3_TARGET_KIND;
    return sb.right - sb.left == db.right - db.left && sb.bottom - sb.top == db.bottom - db.top &&
           coversWhole(sb, s) && coversWhole(db, d) && s.width == s.alignedWidth &&
           s.height == s.alignedHeight && d.width == d.alignedWidth &&
           d.height == d.alignedHeight &&
           (r.src->flagBufInfo != nullptr) == (r.dst->flagBufInfo != nullptr) &&
           r.src->format == r.dst->format &&
           (r.src->flags.bytes[3] & targetKind) == (r.dst->flags.bytes[3] & targetKind) &&
           rmBltRotation(&r) <= 1;
}

// Runs before the draw. A multisampled source is resolved without asking whether the copy is
// plain; the plain-copy shortcut applies only when neither side is multisampled.
void resolveSides(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &r)
{
    RM_RESOURCE_EXC *S = r.src, *D = r.dst;
    const bool dstNeeds = shadowed(D) || D->flagBufInfo;
    if (shadowed(S)) {
        rmResolveSubresource_exc(pServer, S, r.srcSubresource, 0, nullptr);
        if (dstNeeds)
            rmResolveSubresource_exc(pServer, D, r.dstSubresource, 0, nullptr);
        return;
    }
    if (!shadowed(D) && plainCopy(r))
        return;
    if (S->flagBufInfo)
        rmResolveSubresource_exc(pServer, S, r.srcSubresource, 0, nullptr);
    if (dstNeeds)
        rmResolveSubresource_exc(pServer, D, r.dstSubresource, 0, nullptr);
}

// The destination's shadow written back into the destination, whole.
int writeBack(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &r)
{
    // The caller makes sure that the shadow exists. The blit goes straight to oneBlit, so it
    // causes no further resolve or write-back.
    RM_RESOURCE_EXC *D = r.dst;
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[r.dstSubresource];
    RMARG_BLT_EXC back{};
    back.src = D->shadow;
    back.dst = D;
    back.srcSubresource = back.dstSubresource = r.dstSubresource;
    back.count = 1;
    back.srcBox = {0, 0, static_cast<int32_t>(d.width), static_cast<int32_t>(d.height), 0, 1};
    back.dstBox = back.srcBox;
    // Makes settleFormats use one format for both sides, so the contents are carried over without
    // conversion.
    back.bltFlags[0] = RM_BLT0_REINTERPRET;
    back.bltFlags[1] = RM_BLT1_AS_THEY_ARE;
    return oneBlit(pServer, back);
}

}  // namespace

// Turns the caller's rectangles into a request for a single subresource and a depth of one. Errors
// come back as unsigned words with the top bit set.
uint32_t vpmi9_3DBlt_exc(DUZ2Server_exc *pServer, VPM9_3DBLT_ARG_EXC *pArg)
{
    const RECT &s = pArg->sourceRect, &d = pArg->destinationRect;
    RMARG_BLT_EXC r{};
    r.src = pArg->source;
    r.dst = pArg->destination;
    r.srcSubresource = pArg->sourceSub;
    r.dstSubresource = pArg->destinationSub;
    r.count = 1;
    r.srcBox = {s.left, s.top, s.right, s.bottom, 0, 1};
    r.dstBox = {d.left, d.top, d.right, d.bottom, 0, 1};
    // The generic route is taken before the check below, so its requests do not pass through
    // rmiCheckBltRequest here.
    if (pArg->flags[VPM9_3DBLT_GENERIC_BYTE] & VPM9_3DBLT_GENERIC)
        return static_cast<uint32_t>(rmBlt_exc(pServer, &r));
    if (rmiCheckBltRequest(&r) < 0)
        return kInvalid;
    return static_cast<uint32_t>(vpmi9_rmBlt_exc(pServer, &r));
}

// Blits r.count consecutive subresources, starting at the given pair. The first failure ends the
// loop; subresources already done stay done.
int vpmi9_rmBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    const RMARG_BLT_EXC &r = *pArg;
    if (r.count == 0)
        return 0;
    const bool asTheyAre = rmBltFlag(&r, 1, RM_BLT1_AS_THEY_ARE);
    // The shadow, where there is one, stands in only for the pool tests and the change mark; the
    // flushes and blits are still given the request's own resources.
    RM_RESOURCE_EXC *S = shadowed(r.src) && !asTheyAre && r.src->shadow ? r.src->shadow : r.src;
    RM_RESOURCE_EXC *D = shadowed(r.dst) && !asTheyAre && r.dst->shadow ? r.dst->shadow : r.dst;
    if (S->pool != MM_POOL_SYSTEM)
        rmFlushInvalidateResource_exc(pServer, r.src, RM_USE_READ, nullptr);
    if (D->pool != MM_POOL_SYSTEM)
        rmFlushInvalidateResource_exc(pServer, r.dst, RM_USE_WRITE, nullptr);
    int status = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
        // Each pass has a count of 1 and its own indices: a count of 3 from source 4 and
        // destination 0 runs 4 to 0, 5 to 1 and 6 to 2.
        RMARG_BLT_EXC slice = r;
        slice.srcSubresource = r.srcSubresource + i;
        slice.dstSubresource = r.dstSubresource + i;
        slice.count = 1;
        if (!asTheyAre)
            resolveSides(pServer, slice);
        status = oneBlit(pServer, slice);
        if (status < 0)
            return status;
        if (shadowed(r.dst) && !asTheyAre && r.dst->shadow) {
            status = writeBack(pServer, slice);
            if (status < 0)
                return status;
        }
        // Reached only when the blit and any write-back succeeded, so a failed subresource is not
        // marked.
        rmUpdateSubresourceDirtyStatus_exc(pServer, D, slice.dstSubresource, 1, 2);
    }
    return status;
}

// Fills the work copy and always returns 0, which is why oneBlit does not look at the result.
int vpmiPrepare3DBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *pWork, const RMARG_BLT_EXC *pRequest)
{
    const RMARG_BLT_EXC &q = *pRequest;
    RMARG_BLT_EXC &w = *pWork;
    w = q;
    const RM_RESOURCE_EXC *S = q.src, *D = q.dst;
    if (rmFlag(S, 4, RM_FLAG4_DEPTH_STENCIL) || rmFlag(D, 4, RM_FLAG4_DEPTH_STENCIL))
        w.bltFlags[1] |= RM_BLT1_DEPTH;
    auto both = [&](unsigned byte, uint8_t bit) { return rmFlag(S, byte, bit) && rmFlag(D, byte, bit); };
    // In these cases the source address itself is moved to the slice, through sourceSliceOffset.
    if (both(0, RM_FLAG0_BLOCK_COMPRESSED) || rmBltFlag(&q, 2, RM_BLT2_FORCE_SRC_AT_SLICE) ||
        both(0, RM_FLAG0_TWO_PIXEL_PACKED))
        w.bltFlags[1] |= RM_BLT1_SRC_AT_SLICE;
    // Depth blits skip settleFormats, so the formats compared here are the request's fields and
    // not those of the resources.
    if (compressedPath(w)) {
        if (w.srcFormat == w.dstFormat)
            w.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
        return 0;
    }
    settleFormats(q, w);
    return 0;
}

int _vpmi3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor)
{
    return rmiEmit3DBlt(pServer, pArg, ppCursor, patchVideoBlit);
}

int _vpmi_3DBlt_exc(uint32_t hardwareWord, RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand,
                    const uint32_t *, uint32_t deviceKind)
{
    // A reference into the argument: on the two device kinds named below, rotation code 3 is
    // rewritten to 1 in place, before the vertices are placed.
    uint8_t &rotation = pArg->bltFlags[0];
    if ((deviceKind == BLT3D_DEVICE_KIND_20000 || deviceKind == BLT3D_DEVICE_KIND_90000) &&
        (rotation & RM_BLT0_ROTATION) >> RM_BLT0_ROTATION_SHIFT == 3)
        rotation = static_cast<uint8_t>((rotation & ~RM_BLT0_ROTATION) | 1u << RM_BLT0_ROTATION_SHIFT);
    putVertices(*pArg, pCommand->dw);
    return _vpmi_3DBlt_SetBltSrcDst_exc(hardwareWord, pArg, pCommand, deviceKind);
}

int _vpmi_3DBlt_SetBltSrcDst_exc(uint32_t hardwareWord, const RMARG_BLT_EXC *pArg,
                                 _3DBLT_HWCMD_EXC *pCommand, uint32_t deviceKind)
{
    uint32_t *t = pCommand->dw;
    // The core step may overwrite this word, so its top bit is saved here and put back afterwards.
    const uint32_t keptSizeBit = t[kTexture0 + 1] & 0x80000000u;
    RMARG_BLT_EXC a = *pArg;
    // The core's source and destination step (its point-sampling bit is the rotation
    // byte's bit 7 here), with the video path's texture address, sRGB bit and target size.
    _3DBlt_SetBltSrcDst_exc(hardwareWord, &a, pCommand, deviceKind);
    const RM_RESOURCE_EXC *S = a.src, *D = a.dst;
    // Addresses are held in units of 256 bytes: 0x123400 is stored as 0x1234.
    setBits(t[kTexture0], 0, 24, addressOf(S, a.srcSubresource, sourceSliceOffset(a)) >> 8);
    // With equal formats the bit stays clear, so that the values pass through without sRGB
    // decoding.
    const bool srgbRead = rmFlag(S, 1, RM_FLAG1_SRGB) && a.srcFormat != a.dstFormat;
    setBits(t[kTexture0], 31, 1, srgbRead ? 1 : 0);
    t[kTexture0 + 1] = (t[kTexture0 + 1] & 0x7fffffffu) | keptSizeBit;
    if (rmBltFlag(&a, 1, RM_BLT1_SRC_AT_SLICE) || rmFlag(S, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE))
        setBits(t[kTexture0 + 3], 31, 1, 0);
    // The words below belong to the colour target, which a depth blit does not use.
    if (compressedPath(a))
        return 0;
    setBits(t[kTargetWord], 14, 1, rmBltFlag(&a, 1, RM_BLT1_SRC_CLEAR_WORDS) ? 1 : 0);
    const uint32_t code = rmBltFlag(&a, 0, RM_BLT0_ROTATION_PLUS_ONE)
                              ? 1
                              : (a.bltFlags[0] & RM_BLT0_ROTATION) >> RM_BLT0_ROTATION_SHIFT;
    // A quarter turn on these kinds exchanges the target's sides, so its width field takes the
    // aligned height.
    const bool exchanged = (code == 2 || code == 4) && (deviceKind == BLT3D_DEVICE_KIND_20000 ||
                                                        deviceKind == BLT3D_DEVICE_KIND_90000);
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[a.dstSubresource];
    const uint32_t w = exchanged ? d.alignedHeight : d.alignedWidth;
    const uint32_t h = exchanged ? d.alignedWidth : d.alignedHeight;
    // Two 15-bit fields, width in the low one: 1920x1088 gives 0x2200780.
    t[kTargetSizeWord] = (w & 0x7fff) | (h & 0x7fff) << 15;
    return 0;
}

// Describes the destination as a second texture. It starts from the source's descriptor and
// replaces address, format and size, so any other field keeps the source's setting.
int VPMProgramSpecificRegister(const RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand)
{
    uint32_t *t = pCommand->dw;
    std::memcpy(&t[kTexture1], &t[kTexture0], kTextureWords * sizeof(uint32_t));
    const RM_RESOURCE_EXC *D = pArg->dst;
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[pArg->dstSubresource];
    const uint32_t address = addressOf(D, pArg->dstSubresource, d.slices[pArg->dstSlice].offset);
    setBits(t[kTexture1], 0, 24, address >> 8);
    setBits(t[kTexture1], 24, 7, pArg->dstFormat);
    // The size is that of the whole resource, while the address is that of the subresource and
    // slice.
    setBits(t[kTexture1 + 1], 0, 15, D->width);
    setBits(t[kTexture1 + 1], 16, 15, D->height);
    setBits(t[kDescriptorSizes], 0, 16, 8);
    setBits(t[kDescriptorSizes + 1], 0, 26, 8);
    return 0;
}

// Nothing has to be undone, since the preparation writes only into the work copy.
int vpmiEndup3DBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *, const RMARG_BLT_EXC *)
{
    return 0;
}
