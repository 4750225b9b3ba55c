/*
 * Copies between resources with the 3D engine or the processor and picks the road for volume
 * copies. A 3D blit is prepared (shadows and formats), emitted as a patched copy of a command
 * template that rmInit3DBlt_exc must have built first, and ended by writing a shadowed destination
 * back. The volume entry points split a request into one-subresource requests in storage units and
 * hand each to the compute engine, 3D engine, copy engine or processor. Flag buffers are bound to
 * reserved ranges around a 3D draw, and are otherwise resolved or copied along depending on
 * whether both layouts are identical.
 */
#include "core/rm_3dblt_exc.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_range_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_csblt_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_state_exc.h"
#include "core/stm_cshader_exc.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

namespace {

constexpr uint32_t kBlockSubCode = 36;
// Template word 241: bits 4-7 are the hit-test size.
constexpr uint32_t kHittestWord = 241;
constexpr uint32_t kHittestSize = 0xf0;

// The cast makes the value a negative int, so the callers' checks for a status below zero catch
// it.
constexpr int kNoSpace = static_cast<int>(0x80000008);

// Command space of a blit of its own, and the list entries its addresses and the
// surrounding waits, fences and range bindings take.
constexpr uint32_t kBlitDwords = 1200;
constexpr uint32_t kBlitAllocations = 16;
constexpr uint32_t kBlitPatches = 32;

// Relocation driver ids of the blit's addresses.
constexpr MM_DRIVERID_EXC kSourceBaseId = 66;
constexpr MM_DRIVERID_EXC kSourceEndId = 67;
constexpr MM_DRIVERID_EXC kSourceSliceId = 62;
constexpr MM_DRIVERID_EXC kDestinationId = 63;
constexpr MM_DRIVERID_EXC kDepthDestinationId = 60;
// Deinterlacing reads the source slice through two further descriptors.
constexpr uint32_t kDiSourceSlots = 3;

// Template words the emission patches.
constexpr uint32_t kSourceBaseWord = 201;
constexpr uint32_t kSourceEndWord = 202;
constexpr uint32_t kSourceSliceWords[kDiSourceSlots] = {70, 74, 78};
constexpr uint32_t kDestinationWord = 370;
constexpr uint32_t kDepthDestinationWord = 365;
constexpr uint32_t kChipStateWord = 239;
constexpr uint32_t kSliceMaskWord = 324;
constexpr uint32_t kDrawControlWord = 381;
// The end address reaches past the allocation's last byte.
constexpr uint32_t kSourceEndSlack = 255;

// Reserved memory ranges of the blit's flag buffers.
constexpr uint32_t kSourceRange = 7;
constexpr uint32_t kDestinationRange = 27;
constexpr uint32_t kSourceRangeKind = 6;
constexpr uint32_t kDestinationRangeKind = 10;
constexpr uint32_t kDepthRangeSubKind = 8;

// The active-query group whose queries make 3D work wait for earlier draws' reads.
constexpr uint32_t kDrawReadQueryGroup = 3;

bool isDepthStencil(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL);
}

bool bothHave(const RM_RESOURCE_EXC *a, const RM_RESOURCE_EXC *b, unsigned byte, uint8_t bits)
{
    return rmFlag(a, byte, bits) && rmFlag(b, byte, bits);
}

// The shadow of a resource that is not slice-major, synchronised with its subresource
// when it is read; the resource itself when it is slice-major.
int shadowFor(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *&pResource, uint32_t subresource,
              uint32_t synchronise)
{
    // A slice-major resource is used directly. Otherwise the reference is redirected only after
    // the shadow was obtained, so a failure leaves the caller's pointer as it was. The subresource
    // index is not translated: the caller goes on using the same index on the shadow.
    if (rmFlag(pResource, 0, RM_FLAG0_SLICE_MAJOR))
        return 0;
    RMARG_CREATERESOURCE_EXC shadow{};
    shadow.source.master = pResource;
    shadow.existing.subresource = subresource;
    shadow.shadowKind = 3;
    const int status = rmGetShadowResource_exc(pServer, &shadow, synchronise);
    if (status >= 0)
        pResource = shadow.resource;
    return status;
}

// Folds YUY2 into format 69, so a YUY2 side and a side of format 69 compare as equal in
// chooseFormats.
Hw_Surf_Format videoFormat(Hw_Surf_Format format)
{
    return format == HW_FORMAT_YUY2 ? 69 : format;
}

bool isOneOf(Hw_Surf_Format format, std::initializer_list<Hw_Surf_Format> formats)
{
    for (Hw_Surf_Format f : formats)
        if (f == format)
            return true;
    return false;
}

// The formats the engine samples and renders a colour blit with.
void chooseFormats(const RMARG_BLT_EXC &R, RMARG_BLT_EXC &T)
{
    // Reads the resources of the request R, not those of T, because T may already point at
    // shadows. The order of the cases matters: typeless sides are settled first, the video case
    // then starts over from the resources' own formats, and the equality test must see the result
    // of the typeless step.
    const RM_RESOURCE_EXC *S = R.src, *D = R.dst;
    const Hw_Surf_Format fs = S->format, fd = D->format;
    T.srcFormat = fs;
    T.dstFormat = fd;
    // A typeless side borrows the other side's format. When both are typeless the source takes the
    // destination's format and the destination keeps its own, so the two end up equal and reach
    // the one-format case below.
    if (rmFlag(S, 2, RM_FLAG2_TYPELESS))
        T.srcFormat = fd;
    else if (rmFlag(D, 2, RM_FLAG2_TYPELESS) || rmBltFlag(&R, 0, RM_BLT0_REINTERPRET))
        T.dstFormat = fs;
    if (R.bltFlags[2] & (RM_BLT2_PROCAMP | RM_BLT2_DEINTERLACE)) {
        T.srcFormat = videoFormat(fs);
        T.dstFormat = videoFormat(fd);
        if (T.srcFormat == T.dstFormat)
            T.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
        return;
    }
    const bool sourceBc = rmFlag(S, 0, RM_FLAG0_BLOCK_COMPRESSED);
    if (S->bitsPerElement == 64 && sourceBc != rmFlag(D, 0, RM_FLAG0_BLOCK_COMPRESSED)) {
        // 64-bit blocks are sampled and written as elements of two 32-bit channels.
        T.srcFormat = sourceBc ? 11 : 12;
        T.dstFormat = sourceBc ? 12 : 11;
        return;
    }
    // Equal formats are replaced by their common base format and flagged as one format. The
    // pairing of 67 with 39, 42 or 43 is forced to 42 on both sides for the same treatment: source
    // 67 and destination 39 become 42 and 42.
    if (T.srcFormat == T.dstFormat) {
        T.srcFormat = T.dstFormat = rmFormatInfo(T.srcFormat).baseFormat;
        T.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
    } else if ((T.srcFormat == 67 && isOneOf(T.dstFormat, {39, 42, 43})) ||
               (T.dstFormat == 67 && isOneOf(T.srcFormat, {39, 42, 43}))) {
        T.srcFormat = T.dstFormat = 42;
        T.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
    } else if (rmBltFlag(&R, 0, RM_BLT0_ONE_FORMAT) && T.srcFormat == 29) {
        T.srcFormat = 28;
    }
}

// The block word of the pixel shader the blit runs. A deinterlacing request that names
// neither field reads the first.
uint32_t pixelShaderWord(const RMARG_BLT_EXC &T)
{
    // The first match wins, so the order of the tests is the priority of the shaders. The choice
    // goes by the format of the resource in T, which may be a shadow, and not by T.srcFormat. The
    // result is an index into blt3DBlock, not the word itself.
    const RM_RESOURCE_EXC *S = T.src, *D = T.dst;
    const Hw_Surf_Format f = S->format;
    if (rmBltFlag(&T, 2, RM_BLT2_FORCE_3D))
        return 21;
    if (rmBltFlag(&T, 2, RM_BLT2_DEINTERLACE)) {
        // The second field is read only when it is named alone. A request naming both fields gets
        // the first, as does one naming neither.
        const bool second = (T.fieldSelect & RM_BLT_FIELD_SECOND) &&
                            !(T.fieldSelect & RM_BLT_FIELD_FIRST);
        return second ? 16 : 15;
    }
    if (rmBltFlag(&T, 2, RM_BLT2_PROCAMP))
        return 14;
    if (rmBltFlag(&T, 1, RM_BLT1_DEPTH))
        return 10;
    if (rmFlag(S, 2, RM_FLAG2_SNORM) && rmFlag(D, 2, RM_FLAG2_UNORM))
        return 11;
    if (rmBltFlag(&T, 0, RM_BLT0_COLOR_KEY))
        return 12;
    if (f == 100 || f == 101)
        return 13;
    if (rmBltFlag(&T, 2, RM_BLT2_OWN_PS_MODE))
        return 18;
    if (rmBltFlag(&T, 0, RM_BLT0_OWN_PS_WORD) && !rmBltFlag(&T, 0, RM_BLT0_ONE_FORMAT))
        return 17;
    if (isOneOf(f, {68, 69, HW_FORMAT_YUY2}))
        return 19;
    return 9;
}

constexpr uint32_t kModeUnchanged = ~0u;

// The pixel-shader mode of template word 295, or kModeUnchanged.
uint32_t pixelShaderMode(const RMARG_BLT_EXC &T)
{
    // The priorities differ from those of pixelShaderWord, so neither result can be derived from
    // the other. A request with both procamp and deinterlacing gets mode 3 here but block word 15
    // or 16 there; a colour-keyed source of format 100 gets mode 2 here although the colour key
    // comes before that format there.
    const Hw_Surf_Format f = T.src->format;
    if (rmBltFlag(&T, 2, RM_BLT2_FORCE_3D))
        return 4;
    if (f == 100 || f == 101)
        return 2;
    if (rmBltFlag(&T, 0, RM_BLT0_COLOR_KEY) || rmBltFlag(&T, 2, RM_BLT2_PROCAMP))
        return 3;
    if (rmBltFlag(&T, 2, RM_BLT2_DEINTERLACE))
        return 5;
    if (rmBltFlag(&T, 2, RM_BLT2_OWN_PS_MODE))
        return 4;
    if (isOneOf(f, {68, 69, HW_FORMAT_YUY2}))
        return 2;
    return kModeUnchanged;
}

void setBits(uint32_t &word, unsigned shift, unsigned width, uint32_t value)
{
    // Bits of the value beyond the field are dropped and the rest of the word is kept. For shift
    // 15 and width 7 the mask is 0x3f8000, and the value 5 is placed as 0x28000. The width must
    // stay below 32, since shifting a 32-bit one by 32 is undefined.
    const uint32_t mask = ((1u << width) - 1) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
}

// The sides of one blit.
struct Sides {
    // Dereferences both resources and takes references into their subresource arrays, so it must
    // be built after preparation has settled which resources take part, and both subresource
    // indices must be in range. S and D are declared before s and d because members are
    // initialised in declaration order.
    explicit Sides(const RMARG_BLT_EXC &T)
        : S(T.src), D(T.dst), s(S->subresources[T.srcSubresource]),
          d(D->subresources[T.dstSubresource]),
          sourcePlane(rmSubresourceAllocationIndex(S, T.srcSubresource)),
          destinationPlane(rmSubresourceAllocationIndex(D, T.dstSubresource)),
          depth(rmBltFlag(&T, 1, RM_BLT1_DEPTH))
    {
    }
    RM_RESOURCE_EXC *S, *D;
    RM_SUBRESOURCEINFO_EXC &s, &d;
    uint32_t sourcePlane, destinationPlane;
    bool depth;

    // The wait before the draw and the fence after it both take the destination's type from here,
    // so the two cannot disagree about how the destination is written.
    uint32_t destinationWriteType() const
    {
        return depth ? W_CSP_SP_ZL1_SLICE_ZU_MXU : W_CSP_SP_ZL1_SLICE_WBU_MXU;
    }
};

void requestWaits(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
    // The source waits as something to be read and the destination as something to be written.
    // Both requests are gathered before the one send, which puts the waits ahead of the draw in
    // the command stream.
    HWM_SYNC_WAITREQARG_EXC source{x.S->sync, ZL1, R_CSP_SP_ZL1_SLICE_WBU_MXU};
    hwmUpdateInternalWaitReq_exc(pServer, &source);
    HWM_SYNC_WAITREQARG_EXC destination{x.D->sync, ZL1, x.destinationWriteType()};
    hwmUpdateInternalWaitReq_exc(pServer, &destination);
    // The extra wait is taken on the draw-read fence at index 1, either while a query of the group
    // is active or when the option asks for it on each blit.
    if (pServer->queryPool.activeQueries[kDrawReadQueryGroup] || pServer->options.DrainPipe3DBlt) {
        HWM_SYNC_DIRECTINFO_EXC drawRead{pServer->fences.drawReadFences[1],
                                         R_CSP_SP_ZL1_SLICE_WBU_MXU};
        hwmUpdateInternalWait_exc(pServer, &drawRead, CSP_PARSER);
    }
    hwmSendInternalWaitReq_exc(pServer, ppCursor);
    hwmProgramAllRanges_exc(pServer, 0, ppCursor);
}

uint32_t packingCode(uint8_t status)
{
    return static_cast<uint32_t>(status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT;
}

// Binds a side's flag buffer to its reserved range for the blit; a binding counts as a
// resolve in flight.
void bindRange(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t plane,
               HWM_RESERVED_RANGE_EXC request, uint32_t **ppCursor)
{
    // The bind flag is what tells this request from the one in releaseRange, which leaves it zero.
    // The increment of resolveCount must be matched by exactly one releaseRange for the same
    // resource, or the flag buffer would count as being resolved for good.
    request.bind = 1;
    request.resource = r;
    request.subresource = plane;
    hwmSwitchReservedRange_exc(pServer, &request, ppCursor);
    ++r->flagBufInfo->resolveCount;
}

void bindRanges(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
    // A side without a flag buffer takes no range at all. The packing is read from the first slice
    // of the subresource. The source also passes on its cleared bit, while the destination passes
    // its packing alone, with a sub-kind that sets depth apart from colour.
    if (x.S->flagBufInfo) {
        const uint8_t status = x.s.slices[0].status;
        HWM_RESERVED_RANGE_EXC source{};
        source.range = kSourceRange;
        source.optionA = status & RM_SLICE_CLEARED;
        source.optionB = packingCode(status);
        source.kind = kSourceRangeKind;
        bindRange(pServer, x.S, x.sourcePlane, source, ppCursor);
    }
    if (x.D->flagBufInfo) {
        HWM_RESERVED_RANGE_EXC destination{};
        destination.range = kDestinationRange;
        destination.optionB = packingCode(x.d.slices[0].status);
        destination.kind = kDestinationRangeKind;
        destination.subKind = x.depth ? kDepthRangeSubKind : 0;
        bindRange(pServer, x.D, x.destinationPlane, destination, ppCursor);
    }
}

void releaseRange(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t plane, uint32_t range,
                  uint32_t **ppCursor)
{
    // Bind stays zero from the initialisation, which makes this the unbinding request. Resource,
    // plane and range must be the ones bindRange used.
    HWM_RESERVED_RANGE_EXC request{};
    request.resource = r;
    request.subresource = plane;
    request.range = range;
    hwmSwitchReservedRange_exc(pServer, &request, ppCursor);
    --r->flagBufInfo->resolveCount;
}

void releaseRanges(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
    // Tests the same condition as bindRanges. The flag buffer pointers must therefore not change
    // between the two calls, or the ranges and the resolve counts would get out of balance.
    if (x.S->flagBufInfo)
        releaseRange(pServer, x.S, x.sourcePlane, kSourceRange, ppCursor);
    if (x.D->flagBufInfo)
        releaseRange(pServer, x.D, x.destinationPlane, kDestinationRange, ppCursor);
}

// The copied template patched for the request.
void patchTemplate(DUZ2Server_exc *pServer, RMARG_BLT_EXC &T, uint32_t *t)
{
    // The block word is looked up here but stored only after _3DBlt_exc has worked on the
    // template, so whatever that call leaves in the shader word is replaced by this choice. The
    // mode, in contrast, is already in place when the call runs.
    const uint32_t psWord = pServer->blt3DBlock[pixelShaderWord(T)];
    const uint32_t mode = pixelShaderMode(T);
    if (mode != kModeUnchanged)
        setBits(t[BLT3D_PS_MODE_WORD], 15, 7, mode);
    const uint32_t slices = pServer->pHWCaps ? pServer->pHWCaps->words[HWCAPS_SLICE_COUNT] : 0;
    // The field holds the slices to leave out, hence the inversion. With three slices and an
    // option mask of 5, enabled is 5 and the three bits written are 2, leaving out the middle
    // slice. Counts of 32 and more are handled apart because a shift by 32 is undefined.
    const uint32_t enabled =
        pServer->options.KQGDW_SliceEnableMask & (slices >= 32 ? ~0u : (1u << slices) - 1);
    setBits(t[kSliceMaskWord], 0, 3, ~enabled);
    const uint32_t chip = pServer->pHWInfo ? pServer->pHWInfo->chipId : 0;
    _3DBlt_exc(chip, &T, reinterpret_cast<_3DBLT_HWCMD_EXC *>(t), pServer->blt3DBlock,
               pServer->deviceKind);
    const STM_REG_SHADOW_EXC &shadow = pServer->regShadow;
    // Merges the tracked register state into the template: the bits under the mask are cleared and
    // the shadow's value is put in. The value is not masked again, so it has to lie within the
    // mask.
    t[kChipStateWord] = (t[kChipStateWord] & ~shadow.mask) | shadow.value;
    t[BLT3D_PS_WORD] = psWord;
    setBits(t[kDrawControlWord], 11, 1, rmBltFlag(&T, 1, RM_BLT1_NO_CPU) ? 1 : 0);
}

// Registers the template's addresses; the number of source slice slots they took.
uint32_t addAddresses(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &T, const Sides &x, uint32_t *t)
{
    // Offsets are relative to the allocation, and each call names the template word that will
    // carry the address. The fourth argument is true for the destination, the side that is
    // written, and false for the source addresses.
    const MM_ALLOCATION_EXC *A = rmSubresourceAllocation(x.S, T.srcSubresource);
    const MM_ALLOCATION_EXC *B = rmSubresourceAllocation(x.D, T.dstSubresource);
    DUZ2AddAddress(pServer, A, kSourceBaseId, false, 0, &t[kSourceBaseWord]);
    if (A)
        DUZ2AddAddress(pServer, A, kSourceEndId, false,
                       static_cast<int64_t>(A->size) + kSourceEndSlack, &t[kSourceEndWord]);
    // Without the at-slice flag the source address is the start of the allocation, whatever
    // srcSlice says. The destination address, in contrast, includes its slice's offset in each
    // case.
    const uint32_t sliceOffset =
        rmBltFlag(&T, 1, RM_BLT1_SRC_AT_SLICE) ? x.s.slices[T.srcSlice].offset : 0;
    const uint32_t sourceWords = rmBltFlag(&T, 2, RM_BLT2_DEINTERLACE) ? kDiSourceSlots : 1;
    // Each descriptor gets the same address but a slot of its own, so deinterlacing uses three
    // slots of kSourceSliceId and other blits one. The count goes back to rmiEmit3DBlt, which has
    // to release just as many.
    for (uint32_t i = 0; i < sourceWords; ++i)
        DUZ2AddAddress(pServer, A, kSourceSliceId, false, sliceOffset, &t[kSourceSliceWords[i]]);
    const uint32_t destinationOffset = x.d.slices[T.dstSlice].offset;
    if (x.depth)
        DUZ2AddAddress(pServer, B, kDepthDestinationId, true, destinationOffset,
                       &t[kDepthDestinationWord]);
    else
        DUZ2AddAddress(pServer, B, kDestinationId, true, destinationOffset, &t[kDestinationWord]);
    return sourceWords;
}

// The core's template patch of a prepared request.
uint32_t patchCoreBlit(DUZ2Server_exc *pServer, RMARG_BLT_EXC &T, uint32_t *t)
{
    patchTemplate(pServer, T, t);
    // The sides are built anew because the patch callback receives just the request and the
    // template. They come out the same as those of rmiEmit3DBlt, since patchTemplate leaves the
    // resources and subresources to the request it was given.
    return addAddresses(pServer, T, Sides(T), t);
}

void requestFences(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
    // One argument structure serves both sides. The type mask starts at zero and is not reset
    // between the two requests, so whatever they gather in it reaches the send together.
    HWM_SYNC_FENCEREQARG_EXC fence{x.S->sync, R_CSP_SP_ZL1_SLICE_WBU_MXU, 0, x.S->cacheUse};
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    fence.pResource = x.D->sync;
    fence.type = x.destinationWriteType();
    fence.pCacheWords = x.D->cacheUse;
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, ppCursor);
}

void freeSlots(DUZ2Server_exc *pServer, uint32_t sourceSlots, uint32_t *at)
{
    // The count must be the one the patch callback returned. Both destination ids are released
    // whichever of them the blit used, so this function need not know whether it was a depth blit.
    for (uint32_t i = 0; i < sourceSlots; ++i)
        DUZ2FreeSlotAt(pServer, kSourceSliceId, i, at);
    for (MM_DRIVERID_EXC id : {kDestinationId, kDepthDestinationId, kSourceBaseId, kSourceEndId})
        DUZ2FreeSlot(pServer, id, at);
}

// What the written destination now holds.
void markDestination(const RMARG_BLT_EXC &T, const Sides &x)
{
    if (rmFlag(x.D, 0, RM_FLAG0_MULTISAMPLED))
        x.D->subresources[0].flags &= static_cast<uint16_t>(~(1u << 4));
    // The drawn slice of a compressible destination counts as compressed from now on, which later
    // copies and resolves must take into account.
    if (x.d.flags & RM_SUB_COMPRESSIBLE)
        x.d.slices[T.dstSlice].status |= RM_SLICE_COMPRESSED;
}

}  // namespace

int rmInit3DBlt_exc(DUZ2Server_exc *pServer)
{
    // The block has to be fetched first because Init3DBltCmd_exc builds the template from it. A
    // failed fetch returns with the template untouched.
    const int status = rmiFetchBltBlock(pServer, kBlockSubCode, pServer->blt3DBlock,
                                        sizeof(pServer->blt3DBlock));
    if (status < 0)
        return status;
    Init3DBltCmd_exc(pServer->pHWInfo ? pServer->pHWInfo->chipId : 0, &pServer->blt3DTemplate,
                     pServer->blt3DBlock);
    const bool forceHittestZero = pServer->options.KQGDW_ForceHittestSizeZero != 0;
    // Clearing the field in the template itself is enough for all later blits, since rmiEmit3DBlt
    // starts each one from a copy of this template.
    if (forceHittestZero)
        pServer->blt3DTemplate.dw[kHittestWord] &= ~kHittestSize;
    if (pServer->pImage)
        pServer->pImage->blt3DReady = forceHittestZero ? 1 : 0;
    return status;
}

int rmiPrepare3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut, const RMARG_BLT_EXC *pIn)
{
    const RMARG_BLT_EXC &R = *pIn;
    RMARG_BLT_EXC &T = *pOut;
    T = R;
    // Judged on the request's own resources before any shadow replaces them. One depth side is
    // enough to make the whole blit a depth blit.
    if (isDepthStencil(R.src) || isDepthStencil(R.dst))
        T.bltFlags[1] |= RM_BLT1_DEPTH;
    if (bothHave(R.src, R.dst, 0, RM_FLAG0_BLOCK_COMPRESSED) ||
        bothHave(R.src, R.dst, 0, RM_FLAG0_TWO_PIXEL_PACKED) ||
        rmBltFlag(&R, 2, RM_BLT2_FORCE_SRC_AT_SLICE))
        T.bltFlags[1] |= RM_BLT1_SRC_AT_SLICE;
    int status = 0;
    if (!rmBltFlag(&R, 1, RM_BLT1_KEEP_RESOURCES)) {
        // The source shadow is synchronised because it is about to be read. The destination shadow
        // is not, as it is only written; rmiEndup3DBlt_exc later copies back just the destination
        // box, so stale content outside the box never reaches the real resource.
        status = shadowFor(pServer, T.src, R.srcSubresource, 1);
        if (status < 0)
            return status;
        status = shadowFor(pServer, T.dst, R.dstSubresource, 0);
        if (status < 0)
            return status;
    }
    // A depth blit keeps the formats the request carries and is merely flagged when they agree. A
    // colour blit gets its formats from the resources.
    if (rmBltFlag(&T, 1, RM_BLT1_DEPTH)) {
        if (T.srcFormat == T.dstFormat)
            T.bltFlags[0] |= RM_BLT0_ONE_FORMAT;
    } else {
        chooseFormats(R, T);
    }
    return status;
}

int rmi3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor)
{
    return rmiEmit3DBlt(pServer, pArg, ppCursor, patchCoreBlit);
}

int rmiEmit3DBlt(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor,
                 RM_3DBLT_PATCH patch)
{
    // Expects a request that rmiPrepare3DBlt_exc has completed. The order is fixed: waits and
    // range bindings come before the draw, fences and range releases after it, and relocation
    // slots are freed at the position behind the draw and its fences.
    RMARG_BLT_EXC &T = *pArg;
    if (!ppCursor)
        ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, ppCursor, kBlitDwords, kBlitAllocations, kBlitPatches);
    // Without space nothing has been emitted and no range bound, so there is nothing to undo on
    // this return.
    if (!space.granted())
        return kNoSpace;
    uint32_t **cursor = space.cursor();
    const Sides x(T);
    stmCsSwitchToContext_exc(pServer, cursor, STM_CONTEXT_GRAPHICS);
    requestWaits(pServer, x, cursor);
    bindRanges(pServer, x, cursor);
    hwmDrainPsIfPending(pServer, cursor);
    // The write position must be read here and not earlier, because the calls above may have
    // advanced the cursor. The template is copied first and patched in the command buffer, which
    // keeps the shared template clean for the next blit. The cursor moves past it after patching.
    uint32_t *t = *cursor;
    std::memcpy(t, pServer->blt3DTemplate.dw, sizeof(pServer->blt3DTemplate.dw));
    const uint32_t sourceSlots = patch(pServer, T, t);
    *cursor += BLT3D_TEMPLATE_DWORDS;
    requestFences(pServer, x, cursor);
    freeSlots(pServer, sourceSlots, *cursor);
    releaseRanges(pServer, x, cursor);
    space.release();
    // A blit in command space of its own is closed here: the content kind is set back, a split
    // point follows and the draw is announced. When the caller passes a cursor, these steps are
    // left out because the commands are part of the caller's sequence.
    if (!ppCursor) {
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
        cmAddSplitPoint(pServer->pService, 0);
        hwmNotify_exc(pServer, HWM_NOTIFY_DRAW_DONE);
    }
    markDestination(T, x);
    return 0;
}

int rmiEndup3DBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pPrepared,
                      const RMARG_BLT_EXC *pRequest)
{
    // Equal destinations mean that no shadow was used, so the draw already landed in the requested
    // resource.
    if (rmBltFlag(pRequest, 1, RM_BLT1_KEEP_RESOURCES) || pPrepared->dst == pRequest->dst)
        return 0;
    RMARG_BLT_EXC back{};
    back.src = pPrepared->dst;
    back.dst = pRequest->dst;
    back.srcSubresource = pPrepared->dstSubresource;
    back.dstSubresource = pRequest->dstSubresource;
    back.count = 1;
    // The shadow was drawn at the request's own coordinates, so the destination box serves as both
    // source and destination of the write-back.
    back.srcBox = pRequest->dstBox;
    back.dstBox = pRequest->dstBox;
    back.bltFlags[0] = RM_BLT0_REINTERPRET;
    return rmiSyncShadowWithMasterResource_exc(pServer, &back);
}

// ---------------------------------------------------------------------------------------
// Volume and 3D-tiled copies

namespace {

constexpr int kInvalidArgument = static_cast<int>(0x80000003);

// Element size of the copies when either side has 96-bit elements.
constexpr uint32_t kWideBits = 96;

bool sliceMajor(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR);
}

bool threeDTiled(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 2, RM_FLAG2_3D_TILING);
}

int64_t extent(int32_t from, int32_t to)
{
    // Widened before subtracting, so boxes with extreme coordinates cannot overflow a 32-bit
    // difference.
    return static_cast<int64_t>(to) - from;
}

// One side of a copy: the subresource and the box it is read or written at.
struct Side {
    RM_RESOURCE_EXC *resource;
    uint32_t index;
    const DUZ2_BOX &box;
    RM_SUBRESOURCEINFO_EXC *sub() const { return &resource->subresources[index]; }
};

bool coversWhole2D(const Side &side)
{
    const RM_SUBRESOURCEINFO_EXC *s = side.sub();
    return extent(side.box.left, side.box.right) == s->width &&
           extent(side.box.top, side.box.bottom) == s->height;
}

bool coversWhole3D(const Side &side)
{
    return coversWhole2D(side) &&
           extent(side.box.front, side.box.back) == side.sub()->sliceCount;
}

// Whether the side's box, grown to the destination box's size, lies inside the
// subresource: the copy touches no byte outside it.
bool boxInside(const Side &side, const DUZ2_BOX &size)
{
    // The sums are done in 64 bits and cannot wrap. A source box starting at 8 with a destination
    // box 16 wide needs a source width of at least 24; a width of 20 is refused. The source box's
    // own right, bottom and back edges are not looked at.
    const RM_SUBRESOURCEINFO_EXC *s = side.sub();
    const DUZ2_BOX &b = side.box;
    return b.left >= 0 && b.top >= 0 && b.front >= 0 &&
           b.left + extent(size.left, size.right) <= s->width &&
           b.top + extent(size.top, size.bottom) <= s->height &&
           b.front + extent(size.front, size.back) <= s->sliceCount;
}

bool validCopy(const RMARG_BLT_EXC *pArg, const Side &src, const Side &dst)
{
    const DUZ2_BOX &d = pArg->dstBox;
    // The null and index checks must come first, since boxInside follows the resource to its
    // subresource. A box with no extent is accepted and one with its edges swapped is refused.
    for (const Side *side : {&src, &dst})
        if (!side->resource || !side->resource->subresources ||
            side->index >= side->resource->subresourceCount)
            return false;
    return d.right >= d.left && d.bottom >= d.top && d.back >= d.front && boxInside(src, d) &&
           boxInside(dst, d);
}

// Both subresources locked for the processor: the source read-only, the destination
// write-only, both as they are; the addresses are the subresources' starts.
class LockedPair {
public:
    LockedPair(DUZ2Server_exc *pServer, const Side &src, const Side &dst)
        : server_(pServer), src_(src), dst_(dst)
    {
        // Either both locks are held or none: if the destination fails, the source is released at
        // once and the negative status keeps the destructor from unlocking anything. Callers must
        // check status() before using the addresses.
        status_ = lock(src_, RM_LOCK_READ_ONLY | RM_LOCK_RAW, &source_);
        if (status_ < 0)
            return;
        status_ = lock(dst_, RM_LOCK_WRITE_ONLY | RM_LOCK_RAW, &destination_);
        if (status_ < 0)
            unlock(src_);
    }
    ~LockedPair()
    {
        if (status_ < 0)
            return;
        unlock(src_);
        unlock(dst_);
    }
    // A copy would unlock both sides a second time when destroyed.
    LockedPair(const LockedPair &) = delete;
    LockedPair &operator=(const LockedPair &) = delete;

    int status() const { return status_; }
    const uint8_t *source() const { return static_cast<const uint8_t *>(source_); }
    uint8_t *destination() const { return static_cast<uint8_t *>(destination_); }

private:
    int lock(const Side &side, uint32_t flags, void **address)
    {
        RMARG_LOCK_EXC request{side.resource, side.index, flags, &side.box, address, nullptr,
                               nullptr};
        return rmLock_exc(server_, &request);
    }
    void unlock(const Side &side)
    {
        RMARG_UNLOCK_EXC request{side.resource, side.index, RM_UNLOCK_UNMAP | RM_UNLOCK_RAW};
        rmUnlock_exc(server_, &request);
    }

    DUZ2Server_exc *server_;
    // References, not copies: the two sides, and the boxes they refer to, must outlive this object
    // because the destructor still reads them.
    const Side &src_;
    const Side &dst_;
    int status_ = 0;
    void *source_ = nullptr;
    void *destination_ = nullptr;
};

uint32_t copyBits(const RM_RESOURCE_EXC *S, const RM_RESOURCE_EXC *D)
{
    // A wide resource on either side makes the copy move 12 bytes per element; otherwise the
    // destination's element size decides.
    return rmFlag(S, 1, RM_FLAG1_WIDE) || rmFlag(D, 1, RM_FLAG1_WIDE) ? kWideBits
                                                                       : D->bitsPerElement;
}

bool sameLayout(const RM_RESOURCE_EXC *S, const RM_SUBRESOURCEINFO_EXC *s,
                const RM_RESOURCE_EXC *D, const RM_SUBRESOURCEINFO_EXC *d)
{
    // Two slice-major subresources match only with equal aligned heights, and two others match as
    // they are. A mix of the two arrangements never matches, so it cannot be copied as a block.
    if (sliceMajor(S) && sliceMajor(D))
        return s->alignedHeight == d->alignedHeight;
    return !sliceMajor(S) && !sliceMajor(D);
}

// Where slice k of a subresource lies from the subresource's start: by its host
// address in caller memory, else by its offset in the allocation.
uint64_t sliceBase(const RM_SUBRESOURCEINFO_EXC *s, uint32_t k)
{
    // Both forms are differences from slice 0, because the locked address points at the start of
    // the subresource and not at the start of its allocation.
    const RM_SLICEINFO_EXC &slice = s->slices[k];
    if (slice.hostAddress)
        return slice.hostAddress - s->slices[0].hostAddress;
    return slice.offset - s->slices[0].offset;
}

// The byte of element (x, y) of slice k, from the subresource's start.
uint64_t elementInSlice(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r,
                        const RM_SUBRESOURCEINFO_EXC *s, uint32_t k, uint32_t x, uint32_t y)
{
    return sliceBase(s, k) +
           rmiCalcAddrOffset_exc(pServer, r, s, &s->slices[k], r->bitsPerElement, x, y, 0);
}

// The byte of element (x, y, z) of a side, 3D-tiled or addressed slice by slice.
uint64_t elementOf(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r,
                   const RM_SUBRESOURCEINFO_EXC *s, uint32_t x, uint32_t y, uint32_t z)
{
    // The 3D-tiled calculation takes z itself, so no slice base is added to its result. Other
    // layouts find the slice first and then the element within it.
    if (threeDTiled(r))
        return rmiCalc3DTileAddr_exc(pServer, &r->flags, r->bitsPerElement, x, y, z, r->msaaMode,
                                     0, s, &s->slices[z]);
    return elementInSlice(pServer, r, s, z, x, y);
}

// Rows between two linear sides, slice by slice.
void copyRows(const RMARG_BLT_EXC *pArg, const LockedPair &locked, const RM_SUBRESOURCEINFO_EXC *s,
              const RM_SUBRESOURCEINFO_EXC *d, uint32_t bits)
{
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    // Sizes are worked out in bits and rounded up to bytes. With 32-bit elements, a box from 2 to
    // 6 gives 16 bytes a row; a source left edge of 3 starts at byte 12, and with a top of 1, a
    // pitch of 256 and front 0 the first row is read from byte 268.
    const uint64_t bytes = (uint64_t{static_cast<uint32_t>(db.right - db.left)} * bits + 7) / 8;
    const uint64_t sx = (uint64_t{static_cast<uint32_t>(sb.left)} * bits + 7) / 8;
    const uint64_t dx = (uint64_t{static_cast<uint32_t>(db.left)} * bits + 7) / 8;
    for (int32_t k = 0; k < db.back - db.front; ++k)
        for (int32_t row = 0; row < db.bottom - db.top; ++row) {
            const uint64_t from = sx + uint64_t(sb.top + row) * s->pitch +
                                  uint64_t(sb.front + k) * s->sliceSize;
            const uint64_t to = dx + uint64_t(db.top + row) * d->pitch +
                                uint64_t(db.front + k) * d->sliceSize;
            std::memcpy(locked.destination() + to, locked.source() + from, bytes);
        }
}

// Element by element inside each slice pair; `step` elements of e bits at a time.
void copyElementsBySlice(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg,
                         const LockedPair &locked, const RM_SUBRESOURCEINFO_EXC *s,
                         const RM_SUBRESOURCEINFO_EXC *d, uint32_t e, uint32_t step)
{
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    // With a step of 2 the second element of a pair is taken from the bytes right behind the
    // first, on both sides. That is why the caller allows pairs only for even starts and an even
    // width. 32-bit elements then move 8 bytes at a time.
    const size_t bytes = size_t{e} / 8 * step;
    for (int32_t k = 0; k < db.back - db.front; ++k)
        for (int32_t y = db.top; y < db.bottom; ++y)
            for (int32_t x = db.left; x < db.right; x += static_cast<int32_t>(step)) {
                const uint64_t from =
                    elementInSlice(pServer, pArg->src, s, sb.front + k, sb.left + (x - db.left),
                                   sb.top + (y - db.top));
                const uint64_t to = elementInSlice(pServer, pArg->dst, d, db.front + k, x, y);
                std::memcpy(locked.destination() + to, locked.source() + from, bytes);
            }
}

// Copies a volume or slices between locked sides, as a whole where their layouts allow.
void copyVolumeLocked(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg, const Side &src,
                      const Side &dst, const LockedPair &locked)
{
    const RM_RESOURCE_EXC *S = pArg->src;
    const RM_RESOURCE_EXC *D = pArg->dst;
    const RM_SUBRESOURCEINFO_EXC *s = src.sub();
    const RM_SUBRESOURCEINFO_EXC *d = dst.sub();
    const bool whole2D = coversWhole2D(src) && coversWhole2D(dst);
    const bool whole3D = coversWhole3D(src) && coversWhole3D(dst);
    const uint32_t e = copyBits(S, D);
    const bool sameBits = S->bitsPerElement == D->bitsPerElement;
    // Equal slice size and pitch are needed on top of the same arrangement, because the block
    // copies below apply one side's sizes to both.
    const bool alike = sameLayout(S, s, D, d) && sameBits && s->sliceSize == d->sliceSize &&
                       s->pitch == d->pitch;
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    // The roads go from the cheapest to the most general: the whole volume in one block, whole
    // slices one by one, rows between linear sides, and finally single elements with an address
    // calculation for each.
    if (whole3D && alike && s->sliceCount == d->sliceCount) {
        std::memcpy(locked.destination(), locked.source(), uint64_t{s->sliceSize} * s->sliceCount);
    } else if (whole2D && alike) {
        // Slices are placed through sliceBase, so a range may move to another depth: source front
        // 2 and destination front 0 copy slice 2 onto slice 0, 3 onto 1, and so on.
        for (int32_t k = 0; k < db.back - db.front; ++k)
            std::memcpy(locked.destination() + sliceBase(d, db.front + k),
                        locked.source() + sliceBase(s, sb.front + k), s->sliceSize);
    } else if (!sliceMajor(S) && !sliceMajor(D) && sameBits) {
        copyRows(pArg, locked, s, d, S->bitsPerElement);
    } else {
        // Pairs are used only when both left edges and the width are even and the element sizes
        // agree. A box from 2 to 8 read from 4 goes in three pairs; read from 5 it takes six
        // single steps.
        const bool single = e == kWideBits || ((db.right - db.left) & 1) || (sb.left & 1) ||
                            (db.left & 1) || !sameBits;
        copyElementsBySlice(pServer, pArg, locked, s, d, e, single ? 1 : 2);
    }
}

// Copies between locked sides either of which may be 3D-tiled: as one block where both
// are laid out alike, else element by element.
void copyTiledLocked(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg, const Side &src,
                     const Side &dst, const LockedPair &locked)
{
    const RM_RESOURCE_EXC *S = pArg->src;
    const RM_RESOURCE_EXC *D = pArg->dst;
    const RM_SUBRESOURCEINFO_EXC *s = src.sub();
    const RM_SUBRESOURCEINFO_EXC *d = dst.sub();
    const bool whole = coversWhole3D(src) && coversWhole3D(dst);
    const uint32_t e = copyBits(S, D);
    // A block copy needs every property that places an element to agree on both sides, tiling
    // included. It moves blockSize bytes, padding and all, so it is limited to boxes that cover
    // both subresources completely.
    if (whole && s->blockSize == d->blockSize && s->sliceCount == d->sliceCount &&
        s->pitch == d->pitch && S->bitsPerElement == D->bitsPerElement &&
        threeDTiled(S) == threeDTiled(D) && s->alignedHeight == d->alignedHeight) {
        std::memcpy(locked.destination(), locked.source(), s->blockSize);
        return;
    }
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    for (int32_t j = 0; j < db.back - db.front; ++j)
        for (int32_t y = db.top; y < db.bottom; ++y)
            for (int32_t x = db.left; x < db.right; ++x) {
                // Destination coordinates drive the loops and the source position is the same step
                // from its own corner. Each side's address follows its own tiling, so a 3D-tiled
                // side can be paired with one that is not.
                const uint64_t from = elementOf(pServer, S, s, x + sb.left - db.left,
                                                y + sb.top - db.top, sb.front + j);
                const uint64_t to = elementOf(pServer, D, d, x, y, db.front + j);
                std::memcpy(locked.destination() + to, locked.source() + from, e / 8);
            }
}

// A processor copy of one subresource: checks the request, locks both sides and runs
// `copy` on them. 0x80000003 for a request that is not valid, else the lock's status.
int cpuCopy(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg,
            void (*copy)(DUZ2Server_exc *, const RMARG_BLT_EXC *, const Side &, const Side &,
                         const LockedPair &))
{
    // The boxes must already be in storage units, as subresourceRequest delivers them, because
    // they are compared with the subresource's sizes in elements.
    const Side src{pArg->src, pArg->srcSubresource, pArg->srcBox};
    const Side dst{pArg->dst, pArg->dstSubresource, pArg->dstBox};
    if (!validCopy(pArg, src, dst))
        return kInvalidArgument;
    // Declared after the two sides it refers to, so it is destroyed, and unlocks them, before they
    // go away.
    LockedPair locked(pServer, src, dst);
    if (locked.status() < 0)
        return locked.status();
    copy(pServer, pArg, src, dst, locked);
    return 0;
}

}  // namespace

int rmiVolCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    return cpuCopy(pServer, pArg, copyVolumeLocked);
}

int rm3DTilingCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    return cpuCopy(pServer, pArg, copyTiledLocked);
}

namespace {

constexpr int kNoComputeCopy = static_cast<int>(0x80000008);

// The one-subresource request of subresource i, its boxes in storage units.
RMARG_BLT_EXC subresourceRequest(const RMARG_BLT_EXC *pArg, uint32_t i, const DUZ2_BOX &sb,
                                 const DUZ2_BOX &db)
{
    // Fields not set here stay zero, among them the slice numbers, which engine3DCopy fills in for
    // each draw.
    RMARG_BLT_EXC r{};
    r.src = pArg->src;
    r.dst = pArg->dst;
    r.srcSubresource = pArg->srcSubresource + i;
    r.dstSubresource = pArg->dstSubresource + i;
    r.count = 1;
    // The conversion goes into the new request and leaves the caller's boxes in pixels, since
    // nextBoxes derives the following subresource's boxes from those.
    r.srcBox = rmiStorageBox(pArg->src, sb);
    r.dstBox = rmiStorageBox(pArg->dst, db);
    r.filter = pArg->filter;
    r.colorKey = pArg->colorKey;
    std::memcpy(r.bltFlags, pArg->bltFlags, sizeof(r.bltFlags));
    return r;
}

// The boxes of subresource i, in pixels: the request's for the first, else derived from
// the previous subresource's.
void nextBoxes(const RMARG_BLT_EXC *pArg, uint32_t i, DUZ2_BOX &sb, DUZ2_BOX &db)
{
    // The boxes are updated in place, so the calls have to run through i in ascending order
    // without skipping one.
    if (i == 0)
        return;
    rmiGetBltBoxFromPreSubresource_exc(pArg->src, pArg->srcSubresource + i, &sb);
    rmiGetBltBoxFromPreSubresource_exc(pArg->dst, pArg->dstSubresource + i, &db);
}

// The compute engine's copy; a source shadow that cannot be had fails the copy.
int computeCopy(DUZ2Server_exc *pServer, RMARG_BLT_EXC *r, uint32_t **ppCursor)
{
    RMARG_BLT_EXC t{};
    int status = rmiPrepareCsBlt_exc(pServer, &t, r);
    if (status < 0)
        return status;
    status = rmiCsBlt_exc(pServer, &t, ppCursor);
    // Runs even when the copy failed, so that what the preparation set up is ended in either case.
    // The copy's own status is what the caller gets.
    rmiEndupCsBlt_exc(pServer, &t, r);
    return status;
}

// The sides with a flag buffer are resolved before a copy that is not layout-identical.
void resolveForCopy(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &r, uint32_t **ppCursor)
{
    if (r.src->flagBufInfo)
        rmResolveSubresource_exc(pServer, r.src, r.srcSubresource, 0, ppCursor);
    if (r.dst->flagBufInfo)
        rmResolveSubresource_exc(pServer, r.dst, r.dstSubresource, 0, ppCursor);
}

// The 3D engine's copy: prepared once, then one draw per destination slice.
int engine3DCopy(DUZ2Server_exc *pServer, RMARG_BLT_EXC *r)
{
    RMARG_BLT_EXC t{};
    int status = rmiPrepare3DBlt_exc(pServer, &t, r);
    if (status < 0)
        return status;
    // The first failing draw ends the loop. With a source front of 2 and a destination from 0 to
    // 3, slices 2, 3 and 4 are drawn onto 0, 1 and 2. Each draw takes command space of its own
    // because no cursor is passed.
    for (int32_t j = 0; j < t.dstBox.back - t.dstBox.front && status >= 0; ++j) {
        t.srcSlice = static_cast<uint32_t>(t.srcBox.front + j);
        t.dstSlice = static_cast<uint32_t>(t.dstBox.front + j);
        status = rmi3DBlt_exc(pServer, &t, nullptr);
    }
    // The shadow is written back even after a failed draw. The draw's error takes precedence over
    // the status of the write-back.
    const int back = rmiEndup3DBlt_exc(pServer, &t, r);
    return status < 0 ? status : back;
}

int copyEngineCopy(DUZ2Server_exc *pServer, RMARG_BLT_EXC *r, bool last)
{
    RMARG_BLT_EXC t{};
    rmiPrepareCeBlt_exc(pServer, &t, r);
    const int status = rmiCeBlt_exc(pServer, &t);
    // The last argument is 1 just for the final subresource of the request, so the ending step can
    // tell it from those before it.
    rmiEndupCeBlt_exc(pServer, &t, r, last ? 1 : 0);
    return status;
}

// Copies one subresource by the first road that takes it; a copy the 3D engine makes as
// the last resort is no longer layout-identical.
int copyVolume(DUZ2Server_exc *pServer, RMARG_BLT_EXC *r, bool last, bool &identical)
{
    // The order of the tests is the order of preference, and each test sees the request in storage
    // units. The processor is asked for last but one, with 3D-tiled sides sent to the routine that
    // can address them.
    if (rmiCanUseCsBlt_exc(pServer, r))
        return computeCopy(pServer, r, nullptr);
    if (rmiCanEnable3DbltForTexUpload_exc(pServer, r))
        return engine3DCopy(pServer, r);
    if (rmiCanUseCeBlt_exc(pServer, r))
        return copyEngineCopy(pServer, r, last);
    if (rmiChooseCpuOr3dBlt_exc(pServer, r))
        return threeDTiled(r->src) || threeDTiled(r->dst) ? rm3DTilingCpuBlt_exc(pServer, r)
                                                          : rmiVolCpuBlt_exc(pServer, r);
    // Tells rmVolBlt_exc not to copy the flag-buffer data after this draw. The other roads leave
    // the caller's verdict as it was.
    identical = false;
    return engine3DCopy(pServer, r);
}

bool padded(const RM_SUBRESOURCEINFO_EXC &s)
{
    // Padding rules out an identical layout: a subresource 100 wide with an aligned width of 128
    // is resolved before the copy even when the box covers all of it.
    return s.width != s.alignedWidth || s.height != s.alignedHeight;
}

bool coversPlane(const DUZ2_BOX &b, const RM_SUBRESOURCEINFO_EXC &s)
{
    return extent(b.left, b.right) == s.width && extent(b.top, b.bottom) == s.height;
}

// Whole subresources of the same arrangement on both sides: nothing needs resolving and
// the flag-buffer data can follow the copy.
bool layoutIdentical(const RMARG_BLT_EXC &r)
{
    const RM_SUBRESOURCEINFO_EXC &s = r.src->subresources[r.srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = r.dst->subresources[r.dstSubresource];
    return coversPlane(r.srcBox, s) && coversPlane(r.dstBox, d) &&
           (r.src->flagBufInfo != nullptr) == (r.dst->flagBufInfo != nullptr) && !padded(s) &&
           !padded(d);
}

// Runs `copy` on the request of each subresource pair in turn, with its index: the status
// of the last copy (0 for none), or the first negative one, which ends the run.
template <typename Copy>
int eachSubresource(const RMARG_BLT_EXC *pArg, Copy copy)
{
    DUZ2_BOX sb = pArg->srcBox;
    DUZ2_BOX db = pArg->dstBox;
    int status = 0;
    // A failure stops the run but does not undo the subresources already copied. A count of zero
    // copies nothing and returns 0.
    for (uint32_t i = 0; i < pArg->count; ++i) {
        nextBoxes(pArg, i, sb, db);
        RMARG_BLT_EXC r = subresourceRequest(pArg, i, sb, db);
        status = copy(r, i);
        if (status < 0)
            return status;
    }
    return status;
}

}  // namespace

int rmVolBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    const int checked = rmiCheckBltRequest(pArg);
    if (checked < 0)
        return checked;
    RM_RESOURCE_EXC *S = pArg->src;
    RM_RESOURCE_EXC *D = pArg->dst;
    // Done once for the whole resources before any subresource is copied. Sides in system memory
    // are left out.
    if (S->pool != MM_POOL_SYSTEM)
        rmFlushInvalidateResource_exc(pServer, S, RM_USE_READ, nullptr);
    if (D->pool != MM_POOL_SYSTEM)
        rmFlushInvalidateResource_exc(pServer, D, RM_USE_WRITE, nullptr);
    return eachSubresource(pArg, [&](RMARG_BLT_EXC &r, uint32_t i) {
        // Decided before the copy because it settles whether both sides are resolved first.
        // copyVolume may still withdraw it, so the value must be read again afterwards.
        bool identical = layoutIdentical(r);
        if (!identical)
            resolveForCopy(pServer, r, nullptr);
        const int status = copyVolume(pServer, &r, i + 1 == pArg->count, identical);
        if (status < 0)
            return status;
        // The flag-buffer data follows only after the picture data was copied successfully, and
        // only where neither side was resolved beforehand.
        if (identical && S->flagBufInfo && D->flagBufInfo)
            rmiFbBlt_exc(pServer, &r);
        rmUpdateSubresourceDirtyStatus_exc(pServer, D, r.dstSubresource, 1, 2);
        return status;
    });
}

int rm3DTilingBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor)
{
    const int checked = rmiCheckBltRequest(pArg);
    if (checked < 0)
        return checked;
    return eachSubresource(pArg, [&](RMARG_BLT_EXC &r, uint32_t) {
        // There is no other road here: the first subresource the compute engine cannot take ends
        // the request with 0x80000008. The test comes before the resolve, so no resolve is emitted
        // for a subresource that is then refused.
        if (!rmiCanUseCsBlt_exc(pServer, &r))
            return kNoComputeCopy;
        // The resolve and the copy share the caller's cursor, which keeps the resolve ahead of the
        // copy in the same command sequence.
        resolveForCopy(pServer, r, ppCursor);
        return computeCopy(pServer, &r, ppCursor);
    });
}
