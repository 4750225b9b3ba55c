/*
 * Copies a whole multi-slice resource into the 3D-tiling layout with a compute dispatch instead of
 * a draw. Initialisation builds a command template on the server object, and each blit copies that
 * template into command space and patches the copy there. The expected path is the eligibility
 * test, then the prepare step, which may swap the source for its shadow, then the blit. Within a
 * blit, waits and flag-buffer ranges come before the dispatch, and fences and range releases after
 * it. Successive blits are tied together by one fence on the server, which each blit waits for and
 * then emits again.
 */
#include "core/rm_csblt_exc.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/csblt_exc.h"
#include "core/hwm_caps_exc.h"
#include "core/hwm_range_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"
#include "core/stm_cshader_exc.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

namespace {

// Negative once cast to int, so a caller testing status < 0 sees it as a failure.
constexpr int kFailure = static_cast<int>(0x80000008);

// Command space of a blit without a cursor, and the list entries its addresses take.
constexpr uint32_t kBlitDwords = 999;
constexpr uint32_t kBlitAddresses = 16;

// Relocation driver ids of the addresses the template carries.
constexpr MM_DRIVERID_EXC kSourceAddressId = 64;
constexpr MM_DRIVERID_EXC kDestinationAddressId = 65;
constexpr MM_DRIVERID_EXC kSourceStartId = 66;
constexpr MM_DRIVERID_EXC kSourceEndId = 67;

// The reserved memory ranges that carry the two sides' flag buffers, and their use kinds.
constexpr uint32_t kSourceRange = 7;
constexpr uint32_t kDestinationRange = 27;
constexpr uint32_t kSourceRangeKind = 29;
constexpr uint32_t kDestinationRangeKind = 34;

// The active-query counter whose queries make blits wait for their own end.
constexpr uint32_t kBlitQueryGroup = 3;

// Register 0x3408 and the waves word of a copy into the 3D-tiling layout.
constexpr uint32_t kTilingStageKeep = 0x1fff;
constexpr uint32_t kTilingStage = 0x10000;
constexpr uint32_t kTilingWaves = 0x00400100;

// Layout tests used both to accept a blit and to pick the program variant. The tiled side also
// supplies the sample mode for the tile size.
bool is3DTiled(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 2, RM_FLAG2_3D_TILING);
}

bool isSliceMajor(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR);
}

bool isBlockCompressed(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED);
}

// Element sizes the dispatch accepts. An 8-, 16- or 24-bit element is refused, both in the
// eligibility test and again in the blit itself.
bool hasFormatFor(uint32_t bitsPerElement)
{
    return bitsPerElement == 32 || bitsPerElement == 64 || bitsPerElement == 128;
}

// Rejects a null resource, a missing subresource array and an index equal to the count, so the
// array may be indexed afterwards.
bool validSubresource(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return r && r->subresources && subresource < r->subresourceCount;
}

bool coversWhole(const DUZ2_BOX &box, const RM_SUBRESOURCEINFO_EXC &s)
{
    // Widening to 64 bits before subtracting keeps a reversed box from wrapping: left 10 and right
    // 4 give -6, which matches no width.
    return static_cast<int64_t>(box.right) - box.left == s.width &&
           static_cast<int64_t>(box.bottom) - box.top == s.height &&
           static_cast<int64_t>(box.back) - box.front == s.sliceCount;
}

// The plane number is packed into the subresource flags. It selects the range's subresource here
// and the source allocation in addAddresses.
uint32_t planeOf(const RM_SUBRESOURCEINFO_EXC &s)
{
    return (s.flags & RM_SUB_PLANE) >> RM_SUB_PLANE_SHIFT;
}

// Slice 0 stands for the whole subresource when a range is bound: its cleared and packing bits are
// the ones passed on.
uint8_t sliceZeroStatus(const RM_SUBRESOURCEINFO_EXC &s)
{
    return s.slices[0].status;
}

uint32_t packingOf(uint8_t status)
{
    return (status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT;
}

// Binds or releases the reserved range that carries a side's flag buffer while the
// dispatch runs; a resolve in flight is counted meanwhile.
void switchRange(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &s,
                 bool bind, uint32_t range, uint32_t optionA, uint32_t kind, uint32_t **ppCursor)
{
    HWM_RESERVED_RANGE_EXC request{};
    request.bind = bind ? 1 : 0;
    request.resource = r;
    request.subresource = planeOf(s);
    request.range = range;
    if (bind) {
        // Raised before the bind and lowered only after the release below, so the count covers
        // both range switches. Each bind therefore needs its matching release.
        ++r->flagBufInfo->resolveCount;
        request.optionA = optionA;
        request.optionB = packingOf(sliceZeroStatus(s));
        request.kind = kind;
    }
    hwmSwitchReservedRange_exc(pServer, &request, ppCursor);
    if (!bind)
        --r->flagBufInfo->resolveCount;
}

// Orders the dispatch behind earlier work on both sides and behind the previous compute
// blit, whose parameter buffers the uploads overwrite.
void waitForEarlierWork(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *S, RM_RESOURCE_EXC *D,
                        uint32_t **ppCursor)
{
    // The wait requests below only collect what to wait for; hwmSendInternalWaitReq_exc then puts
    // them in the command stream, so it has to follow all of them.
    stmCsSwitchToContext_exc(pServer, ppCursor, 0);
    hwmFlushPipe_exc(pServer, ppCursor);
    // The source waits for a read and the destination for a write, matching the access types that
    // fenceAccesses records after the dispatch.
    HWM_SYNC_WAITREQARG_EXC source{S->sync, CSP_IA, R_CSP_SP_ZL1_SLICE_WBU_MXU};
    hwmUpdateInternalWaitReq_exc(pServer, &source);
    HWM_SYNC_WAITREQARG_EXC destination{D->sync, CSP_IA, W_CSP_SP_ZL1_SLICE_WBU_MXU};
    hwmUpdateInternalWaitReq_exc(pServer, &destination);
    hwmUpdateInternalWait_exc(pServer, &pServer->fences.csBltFence, CSP_CE);
    hwmSendInternalWaitReq_exc(pServer, ppCursor);
    hwmProgramAllRanges_exc(pServer, 0, ppCursor);
}

void bindFlagBuffers(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *t, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *S = t->src;
    RM_RESOURCE_EXC *D = t->dst;
    if (S->flagBufInfo) {
        const RM_SUBRESOURCEINFO_EXC &s = S->subresources[t->srcSubresource];
        switchRange(pServer, S, s, true, kSourceRange, sliceZeroStatus(s) & RM_SLICE_CLEARED,
                    kSourceRangeKind, ppCursor);
    }
    if (D->flagBufInfo) {
        RM_SUBRESOURCEINFO_EXC &d = D->subresources[t->dstSubresource];
        switchRange(pServer, D, d, true, kDestinationRange, 0, kDestinationRangeKind, ppCursor);
        // The dispatch writes through the bound flag buffer, so the destination slice is recorded
        // as compressed. The bound check keeps the status write inside the slice array.
        if ((d.flags & RM_SUB_COMPRESSIBLE) && t->dstSlice < d.sliceCount)
            d.slices[t->dstSlice].status |= RM_SLICE_COMPRESSED;
    }
}

void releaseFlagBuffers(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *t, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *S = t->src;
    RM_RESOURCE_EXC *D = t->dst;
    if (S->flagBufInfo)
        switchRange(pServer, S, S->subresources[t->srcSubresource], false, kSourceRange, 0, 0,
                    ppCursor);
    if (D->flagBufInfo)
        switchRange(pServer, D, D->subresources[t->dstSubresource], false, kDestinationRange, 0,
                    0, ppCursor);
}

// A slice-major source copied into the 3D-tiling layout runs the tiling variant of the
// copy program; any other copy leaves register 0x3414 at 0.
void selectVariant(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *t, uint32_t *w)
{
    // All three conditions are needed, which is why the prepare step looks for a slice-major
    // source.
    const bool intoTiling = !is3DTiled(t->src) && isSliceMajor(t->src) && is3DTiled(t->dst);
    if (!intoTiling) {
        w[CSBLT_TILING_REGISTER] = 0;
        return;
    }
    // Only the low 13 bits of the template's word survive: 0x12345 becomes 0x0345, then 0x10345
    // with the stage bit. The waves word likewise keeps only its low byte.
    w[CSBLT_STAGE_CONTROL] = (w[CSBLT_STAGE_CONTROL] & kTilingStageKeep) | kTilingStage;
    w[CSBLT_WAVES] = (w[CSBLT_WAVES] & 0xff) | kTilingWaves;
    w[CSBLT_TILING_REGISTER] = pServer->csBltBlock[3];
}

// The fences and waits that live inside the template.
void putSyncWords(DUZ2Server_exc *pServer, uint32_t *w)
{
    // The helpers advance the pointer they are given, so each one gets a local pointer set to its
    // reserved place in the template rather than the stream cursor.
    uint32_t *at = &w[CSBLT_FENCE_WAIT_PAIR];
    hwmSendInternalFenceWaitPair_exc(pServer, CSP_IA, W_CSP_CE_MXU, &at);
    at = &w[CSBLT_FENCE];
    hwmSendInternalFence_exc(pServer, &pServer->fences.csBltFence, &at);
    // The extra wait makes the parser stop for this blit's own fence, so it is written only while
    // such queries are active or the drain option asks for it.
    if (pServer->queryPool.activeQueries[kBlitQueryGroup] || pServer->options.DrainPipe3DBlt) {
        at = &w[CSBLT_WAIT];
        hwmSendInternalWait_exc(pServer, &pServer->fences.csBltFence, CSP_PARSER, &at);
    }
}

void addAddresses(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *t, uint32_t *w)
{
    const RM_RESOURCE_EXC *S = t->src;
    const RM_RESOURCE_EXC *D = t->dst;
    const RM_SUBRESOURCEINFO_EXC &s = S->subresources[t->srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[t->dstSubresource];
    const uint32_t plane = planeOf(s);
    // A plane without an allocation of its own registers no start and end addresses; the two words
    // are then left alone here.
    const MM_ALLOCATION_EXC *A = plane < S->allocationCount ? &S->allocations[plane] : nullptr;
    if (A) {
        DUZ2AddAddress(pServer, A, kSourceStartId, false, 0, &w[CSBLT_SOURCE_START]);
        DUZ2AddAddress(pServer, A, kSourceEndId, false, static_cast<uint32_t>(A->size) + 255,
                       &w[CSBLT_SOURCE_END]);
    }
    // Both surface addresses are the first allocation plus the offset of slice 0. Only the
    // destination, the side being written, passes true.
    DUZ2AddAddress(pServer, &S->allocations[0], kSourceAddressId, false, s.slices[0].offset,
                   &w[CSBLT_SOURCE_DESCRIPTOR]);
    DUZ2AddAddress(pServer, &D->allocations[0], kDestinationAddressId, true, d.slices[0].offset,
                   &w[CSBLT_DESTINATION_ADDRESS]);
}

// Fences of the dispatch's read of the source and write of the destination.
void fenceAccesses(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *S, RM_RESOURCE_EXC *D,
                   uint32_t **ppCursor)
{
    HWM_SYNC_FENCEREQARG_EXC fence{S->sync, R_CSP_SP_ZL1_SLICE_WBU_MXU, 0, S->cacheUse};
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    // The same request is reused for the destination. Its type mask is not reset in between, and
    // the send call takes that mask.
    fence.pResource = D->sync;
    fence.type = W_CSP_SP_ZL1_SLICE_WBU_MXU;
    fence.pCacheWords = D->cacheUse;
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, ppCursor);
}

// Copies the template to the cursor, patches it and registers its addresses.
void putDispatch(DUZ2Server_exc *pServer, RMARG_BLT_EXC *t, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *S = t->src;
    // The sample mode comes from the tiled side; when the source is not tiled, that is the
    // destination.
    const HW_MSAA_MODE mode = is3DTiled(S) ? S->msaaMode : t->dst->msaaMode;
    const uint32_t tileWidth = hwmCalcTileWidth_exc(pServer, S->bitsPerElement, mode);
    const uint32_t tileHeight = hwmCalcTileHeight_exc(pServer, S->bitsPerElement, mode);
    const uint32_t bytesPerTile = pServer->pSurfaceCaps->pTileInfo->bytesPerTile;
    auto *copy = reinterpret_cast<_CSBLT_HWCMD_EXC *>(*ppCursor);
    // Patching happens in the copy, so the shared template stays unchanged for the next blit. The
    // later steps overwrite words of this copy and must follow the memcpy.
    std::memcpy(copy, &pServer->csBltTemplate, sizeof(*copy));
    const uint32_t chipWord = pServer->pHWInfo ? pServer->pHWInfo->chipId : 0;
    _CsBlt_exc(t, copy, chipWord, tileWidth, tileHeight, bytesPerTile);
    selectVariant(pServer, t, copy->dw);
    putSyncWords(pServer, copy->dw);
    addAddresses(pServer, t, copy->dw);
    *ppCursor += CSBLT_TEMPLATE_DWORDS;
}

// The order matters: ranges are bound after the waits and before the dispatch that uses them, and
// released only after the fences and a pipe flush.
void emit(DUZ2Server_exc *pServer, RMARG_BLT_EXC *t, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *S = t->src;
    RM_RESOURCE_EXC *D = t->dst;
    waitForEarlierWork(pServer, S, D, ppCursor);
    bindFlagBuffers(pServer, t, ppCursor);
    putDispatch(pServer, t, ppCursor);
    fenceAccesses(pServer, S, D, ppCursor);
    DUZ2FreeSlot(pServer, kSourceAddressId, *ppCursor);
    DUZ2FreeSlot(pServer, kDestinationAddressId, *ppCursor);
    hwmFlushPipe_exc(pServer, ppCursor);
    releaseFlagBuffers(pServer, t, ppCursor);
}

}  // namespace

int rmInitCsBlt_exc(DUZ2Server_exc *pServer)
{
    const int status = rmiFetchBltBlock(pServer, ICD_GENERIC_SUB_CSBLT_TEMPLATE,
                                        pServer->csBltBlock, sizeof(pServer->csBltBlock));
    if (status < 0)
        return status;
    InitCsBltCmd_exc(pServer->pHWInfo ? pServer->pHWInfo->chipId : 0, &pServer->csBltTemplate,
                     pServer->csBltBlock);
    // Set only after the template is built. Until then the eligibility test turns every blit down,
    // so a failed fetch merely disables this path.
    pServer->csBltReady = 1;
    return status;
}

uint32_t rmiCanUseCsBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    const RM_RESOURCE_EXC *S = pArg->src;
    const RM_RESOURCE_EXC *D = pArg->dst;
    if (!pServer->csBltReady || !validSubresource(S, pArg->srcSubresource) ||
        !validSubresource(D, pArg->dstSubresource))
        return 0;
    const RM_SUBRESOURCEINFO_EXC &s = S->subresources[pArg->srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[pArg->dstSubresource];
    // No scaling, format conversion or partial copy is possible here: sizes, slice counts and
    // element sizes must match and both boxes must span their subresource. For example, a 64-bit
    // source of 256x256x32 needs a tiled destination of the same shape. Single-slice copies are
    // refused.
    const bool accepted =
        pServer->options.KQGDW_Enable3DTiling && is3DTiled(D) && !is3DTiled(S) &&
        pServer->clearState == 0 && d.sliceCount != 1 && !isBlockCompressed(S) &&
        !isBlockCompressed(D) && s.width == d.width && s.height == d.height &&
        s.sliceCount == d.sliceCount && S->bitsPerElement == D->bitsPerElement &&
        hasFormatFor(S->bitsPerElement) && coversWhole(pArg->srcBox, s) &&
        coversWhole(pArg->dstBox, d);
    return accepted ? 1 : 0;
}

// The output starts as a copy of the request, so on failure it still names the original source. A
// slice-major source, or a request that keeps its resources, is used directly; otherwise a shadow
// of the source subresource replaces it.
int rmiPrepareCsBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut, const RMARG_BLT_EXC *pArg)
{
    *pOut = *pArg;
    RM_RESOURCE_EXC *S = pArg->src;
    if (rmBltFlag(pArg, 1, RM_BLT1_KEEP_RESOURCES) || isSliceMajor(S))
        return 0;
    RMARG_CREATERESOURCE_EXC request{};
    request.source.master = S;
    request.existing.subresource = pArg->srcSubresource;
    request.shadowKind = 3;
    const int status = rmGetShadowResource_exc(pServer, &request, 1);
    if (status < 0)
        return status;
    pOut->src = S->shadow;
    return 0;
}

int rmiCsBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor)
{
    // Checked before anything is written: the dispatch must never run unpatched.
    if (!hasFormatFor(pArg->src->bitsPerElement))
        return kFailure;
    if (!ppCursor)
        ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    // With a caller's cursor the commands go into that stream, and the caller keeps control of
    // marking and splitting it. Without one, the blit obtains its own space and does that work
    // itself below.
    DUZ2CommandSpace space(pServer, ppCursor, kBlitDwords, kBlitAddresses, kBlitAddresses);
    if (!space.granted())
        return kFailure;
    emit(pServer, pArg, space.cursor());
    // The space is given back before the split point and the notification, which both concern the
    // finished commands.
    space.release();
    if (!ppCursor) {
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
        cmAddSplitPoint(pServer->pService, 0);
        hwmNotify_exc(pServer, HWM_NOTIFY_DRAW_DONE);
    }
    return 0;
}

// Nothing to undo: preparation changes only the source pointer of the copied request, and the
// shadow it names stays attached to the original resource.
int rmiEndupCsBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *, RMARG_BLT_EXC *)
{
    return 0;
}
