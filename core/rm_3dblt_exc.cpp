#include "core/rm_3dblt_exc.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_range_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_resource_exc.h"
#include "core/stm_cshader_exc.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

namespace {

constexpr uint32_t kBlockSubCode = 36;
// Template word 241: bits 4-7 are the hit-test size.
constexpr uint32_t kHittestWord = 241;
constexpr uint32_t kHittestSize = 0xf0;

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
    const RM_RESOURCE_EXC *S = R.src, *D = R.dst;
    const Hw_Surf_Format fs = S->format, fd = D->format;
    T.srcFormat = fs;
    T.dstFormat = fd;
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
    const RM_RESOURCE_EXC *S = T.src, *D = T.dst;
    const Hw_Surf_Format f = S->format;
    if (rmBltFlag(&T, 2, RM_BLT2_FORCE_3D))
        return 21;
    if (rmBltFlag(&T, 2, RM_BLT2_DEINTERLACE)) {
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
    const uint32_t mask = ((1u << width) - 1) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
}

// The sides of one blit.
struct Sides {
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

    uint32_t destinationWriteType() const
    {
        return depth ? W_CSP_SP_ZL1_SLICE_ZU_MXU : W_CSP_SP_ZL1_SLICE_WBU_MXU;
    }
};

void requestWaits(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
    HWM_SYNC_WAITREQARG_EXC source{x.S->sync, ZL1, R_CSP_SP_ZL1_SLICE_WBU_MXU};
    hwmUpdateInternalWaitReq_exc(pServer, &source);
    HWM_SYNC_WAITREQARG_EXC destination{x.D->sync, ZL1, x.destinationWriteType()};
    hwmUpdateInternalWaitReq_exc(pServer, &destination);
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
    request.bind = 1;
    request.resource = r;
    request.subresource = plane;
    hwmSwitchReservedRange_exc(pServer, &request, ppCursor);
    ++r->flagBufInfo->resolveCount;
}

void bindRanges(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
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
    HWM_RESERVED_RANGE_EXC request{};
    request.resource = r;
    request.subresource = plane;
    request.range = range;
    hwmSwitchReservedRange_exc(pServer, &request, ppCursor);
    --r->flagBufInfo->resolveCount;
}

void releaseRanges(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
    if (x.S->flagBufInfo)
        releaseRange(pServer, x.S, x.sourcePlane, kSourceRange, ppCursor);
    if (x.D->flagBufInfo)
        releaseRange(pServer, x.D, x.destinationPlane, kDestinationRange, ppCursor);
}

// The copied template patched for the request.
void patchTemplate(DUZ2Server_exc *pServer, RMARG_BLT_EXC &T, uint32_t *t)
{
    const uint32_t psWord = pServer->blt3DBlock[pixelShaderWord(T)];
    const uint32_t mode = pixelShaderMode(T);
    if (mode != kModeUnchanged)
        setBits(t[BLT3D_PS_MODE_WORD], 15, 7, mode);
    const uint32_t slices = pServer->pHWCaps ? pServer->pHWCaps->words[HWCAPS_SLICE_COUNT] : 0;
    const uint32_t enabled =
        pServer->options.KQGDW_SliceEnableMask & (slices >= 32 ? ~0u : (1u << slices) - 1);
    setBits(t[kSliceMaskWord], 0, 3, ~enabled);
    const uint32_t chip = pServer->pHWInfo ? pServer->pHWInfo->chipId : 0;
    _3DBlt_exc(chip, &T, reinterpret_cast<_3DBLT_HWCMD_EXC *>(t), pServer->blt3DBlock,
               pServer->deviceKind);
    const STM_REG_SHADOW_EXC &shadow = pServer->regShadow;
    t[kChipStateWord] = (t[kChipStateWord] & ~shadow.mask) | shadow.value;
    t[BLT3D_PS_WORD] = psWord;
    setBits(t[kDrawControlWord], 11, 1, rmBltFlag(&T, 1, RM_BLT1_NO_CPU) ? 1 : 0);
}

void addAddresses(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &T, const Sides &x, uint32_t *t)
{
    const MM_ALLOCATION_EXC *A = rmSubresourceAllocation(x.S, T.srcSubresource);
    const MM_ALLOCATION_EXC *B = rmSubresourceAllocation(x.D, T.dstSubresource);
    DUZ2AddAddress(pServer, A, kSourceBaseId, false, 0, &t[kSourceBaseWord]);
    if (A)
        DUZ2AddAddress(pServer, A, kSourceEndId, false,
                       static_cast<int64_t>(A->size) + kSourceEndSlack, &t[kSourceEndWord]);
    const uint32_t sliceOffset =
        rmBltFlag(&T, 1, RM_BLT1_SRC_AT_SLICE) ? x.s.slices[T.srcSlice].offset : 0;
    const uint32_t sourceWords = rmBltFlag(&T, 2, RM_BLT2_DEINTERLACE) ? kDiSourceSlots : 1;
    for (uint32_t i = 0; i < sourceWords; ++i)
        DUZ2AddAddress(pServer, A, kSourceSliceId, false, sliceOffset, &t[kSourceSliceWords[i]]);
    const uint32_t destinationOffset = x.d.slices[T.dstSlice].offset;
    if (x.depth)
        DUZ2AddAddress(pServer, B, kDepthDestinationId, true, destinationOffset,
                       &t[kDepthDestinationWord]);
    else
        DUZ2AddAddress(pServer, B, kDestinationId, true, destinationOffset, &t[kDestinationWord]);
}

void requestFences(DUZ2Server_exc *pServer, const Sides &x, uint32_t **ppCursor)
{
    HWM_SYNC_FENCEREQARG_EXC fence{x.S->sync, R_CSP_SP_ZL1_SLICE_WBU_MXU, 0, x.S->cacheUse};
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    fence.pResource = x.D->sync;
    fence.type = x.destinationWriteType();
    fence.pCacheWords = x.D->cacheUse;
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, ppCursor);
}

void freeSlots(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &T, uint32_t *at)
{
    const uint32_t sourceSlots = rmBltFlag(&T, 2, RM_BLT2_DEINTERLACE) ? kDiSourceSlots : 1;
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
    if (x.d.flags & RM_SUB_COMPRESSIBLE)
        x.d.slices[T.dstSlice].status |= RM_SLICE_COMPRESSED;
}

// Asks the kernel for the block.
int fetchBlock(DUZ2Server_exc *pServer)
{
    if (!pServer->pService)
        return 0;
    DUZ2ARG_ESCAPE2 escape{};
    escape.pService = pServer->pService;
    escape.contextIndex = 0;
    escape.subCode = kBlockSubCode;
    escape.pOutput = pServer->blt3DBlock;
    escape.outputSize = sizeof(pServer->blt3DBlock);
    return DUZ2Escape2(&escape);
}

}  // namespace

int rmInit3DBlt_exc(DUZ2Server_exc *pServer)
{
    const int status = fetchBlock(pServer);
    if (status < 0)
        return status;
    Init3DBltCmd_exc(pServer->pHWInfo ? pServer->pHWInfo->chipId : 0, &pServer->blt3DTemplate,
                     pServer->blt3DBlock);
    const bool forceHittestZero = pServer->options.KQGDW_ForceHittestSizeZero != 0;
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
    if (isDepthStencil(R.src) || isDepthStencil(R.dst))
        T.bltFlags[1] |= RM_BLT1_DEPTH;
    if (bothHave(R.src, R.dst, 0, RM_FLAG0_BLOCK_COMPRESSED) ||
        bothHave(R.src, R.dst, 0, RM_FLAG0_TWO_PIXEL_PACKED) ||
        rmBltFlag(&R, 2, RM_BLT2_FORCE_SRC_AT_SLICE))
        T.bltFlags[1] |= RM_BLT1_SRC_AT_SLICE;
    int status = 0;
    if (!rmBltFlag(&R, 1, RM_BLT1_KEEP_RESOURCES)) {
        status = shadowFor(pServer, T.src, R.srcSubresource, 1);
        if (status < 0)
            return status;
        status = shadowFor(pServer, T.dst, R.dstSubresource, 0);
        if (status < 0)
            return status;
    }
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
    RMARG_BLT_EXC &T = *pArg;
    if (!ppCursor)
        ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, ppCursor, kBlitDwords, kBlitAllocations, kBlitPatches);
    if (!space.granted())
        return kNoSpace;
    uint32_t **cursor = space.cursor();
    const Sides x(T);
    stmCsSwitchToContext_exc(pServer, cursor, STM_CONTEXT_GRAPHICS);
    requestWaits(pServer, x, cursor);
    bindRanges(pServer, x, cursor);
    if (pServer->psDrainWanted && pServer->psDrainPending) {
        hwmDrainPsForUSharp_exc(pServer, cursor);
        pServer->psDrainPending = 0;
    }
    uint32_t *t = *cursor;
    std::memcpy(t, pServer->blt3DTemplate.dw, sizeof(pServer->blt3DTemplate.dw));
    patchTemplate(pServer, T, t);
    addAddresses(pServer, T, x, t);
    *cursor += BLT3D_TEMPLATE_DWORDS;
    requestFences(pServer, x, cursor);
    freeSlots(pServer, T, *cursor);
    releaseRanges(pServer, x, cursor);
    space.release();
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
    if (rmBltFlag(pRequest, 1, RM_BLT1_KEEP_RESOURCES) || pPrepared->dst == pRequest->dst)
        return 0;
    RMARG_BLT_EXC back{};
    back.src = pPrepared->dst;
    back.dst = pRequest->dst;
    back.srcSubresource = pPrepared->dstSubresource;
    back.dstSubresource = pRequest->dstSubresource;
    back.count = 1;
    back.srcBox = pRequest->dstBox;
    back.dstBox = pRequest->dstBox;
    back.bltFlags[0] = RM_BLT0_REINTERPRET;
    return rmiSyncShadowWithMasterResource_exc(pServer, &back);
}
