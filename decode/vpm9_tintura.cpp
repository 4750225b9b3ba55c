/*
 * Keeps two objects in the server: the second overlay in tinturaOverlay and the intermediate
 * surface in presentSurface. A present swaps the caller's allocation for that surface's and, in
 * cinematic mode, sends a flip request through vpm9Tintura, which makes the overlay on first use
 * and flips it in the same call. A null tinturaOverlay means there is none, and the kernel is told
 * before the overlay is made or destroyed.
 */
#include "decode/vpm9_tintura.h"


#include "core/Server_exc.h"
#include "core/mm_exc.h"
#include "core/rm_resource_exc.h"
#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/DUZ2OverlayDevice9_exc.h"
#include "device/d3d9drv.h"
#include "device/sysv_ipc.h"
#include "device/vpm9_resource_pool.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/esc_icd_linux.h"

namespace {

constexpr uint32_t kInvalid = 0x80000003;
constexpr uint32_t kOutOfMemory = 0x80000002;
constexpr uint32_t kNeutralColor = 0x80808080;
constexpr uint32_t kTonalNeutral = 0xE11E;
constexpr uint32_t kTintaColorBit = 1u << 10;
constexpr Hw_Surf_Format kFormatXrgb = 81;

// The kernel hears of the second overlay coming and going through an empty generic escape.
bool tellKernel(DUZ2Server_exc *server)
{
    uint32_t payload[ICD_GENERIC_PAYLOAD_SHORT / 4] = {};
    DUZ2ARG_ESCAPE escape{server->pService, 0, payload, sizeof payload};
    return DUZ2Escape(&escape) == 0;
}

// The second overlay on the whole source, on display source `index`: 0 with the overlay in
// the server, or the failure with nothing kept.
uint32_t createOverlay(DUZ2Server_exc *server, const _VPM9_TINTURAPARAM &p)
{
    if (!tellKernel(server))
        return kInvalid;
    void *memory = nullptr;
    if (osAllocMem(sizeof(DUZ2OverlayDevice9_exc), OS_TAG_DKQ, &memory) != OS_MEM_OK)
        return kOutOfMemory;
    // Stored before Create runs so that vpm9TinturaDestroy can find and free it if Create fails.
    server->tinturaOverlay = static_cast<DUZ2OverlayDevice9_exc *>(memory);
    D3DDDIARG_CREATEOVERLAY create{};
    create.vidPnSourceId = p.index;
    create.overlayInfo.resource = p.source;
    if (p.source) {
        const RECT whole{0, 0, static_cast<int32_t>(p.source->width), static_cast<int32_t>(p.source->height)};
        create.overlayInfo.srcRect = create.overlayInfo.dstRect = whole;
    }
    const uint32_t status = server->tinturaOverlay->Create(server, &create);
    // This also tells the kernel again. Its own result is dropped so that the caller gets the
    // reason Create failed.
    if (status != 0)
        vpm9TinturaDestroy(server);
    return status;
}

// The present path's intermediate surface of the size: 0, kept or made anew, or the
// creation's failure with none kept.
uint32_t keepPresentSurface(DUZ2Server_exc *server, uint32_t width, uint32_t height)
{
    // A reference to the server's pointer, so destroying and remaking act on the field itself. The
    // return below relies on the pointer being null after vpmiDestroySurface.
    RM_RESOURCE_EXC *&surface = server->presentSurface;
    if (surface && (surface->width != width || surface->height != height || surface->format != kFormatXrgb))
        vpmiDestroySurface(server, surface);
    return surface ? 0 : vpmiMakeVideoSurface(server, surface, kFormatXrgb, 1, width, height, 0);
}

// The enhancement's second X8R8G8B8 surface of an NV12 source, which nothing fills: made
// and released again.
uint32_t passEnhancementSurface(DUZ2Server_exc *server, const RM_RESOURCE_EXC *source)
{
    RM_RESOURCE_EXC *surface = nullptr;
    const uint32_t status = vpmiMakeVideoSurface(server, surface, kFormatXrgb, 1, source->width, source->height, 0);
    vpmiDestroySurface(server, surface);
    return status;
}

}  // namespace

uint32_t vpm9_GetTintaPara_exc(DUZ2Server_exc *)
{
    return 0;
}

bool vpmiColourEnhancement(const DUZ2Server_exc *pServer)
{
    const uint32_t mode = pServer->options.KQGDW_TintaMode;
    // With bit 10 set the colour alone decides: mode 0x401 with the neutral colour is false
    // despite its low bit. Otherwise the mode is compared whole, so 9 is false although it
    // combines 1 and 8.
    if (mode & kTintaColorBit)
        return pServer->options.KQGDW_TintaColor != kNeutralColor;
    return mode == 1 || mode == 8 || mode == 16 || mode == 32;
}

bool vpmiTonalAdjustment(const DUZ2Server_exc *pServer)
{
    // The upper half is ignored, so 0x0001E11E still counts as neutral.
    return (pServer->options.KQGDW_TonalAdjustment & 0xFFFF) != kTonalNeutral;
}

uint32_t vpm9Tintura(DUZ2Server_exc *pServer, _VPM9_TINTURAPARAM *pParam)
{
    if (!pParam)
        return kInvalid;
    vpm9_GetTintaPara_exc(pServer);
    const bool cinematic = pServer->options.KQGDW_CinematicMode != 0;
    if (!pServer->tinturaOverlay) {
        if (!cinematic || pParam->mode == VPM9_TINTURA_OFF)
            return kInvalid;
        const uint32_t status = createOverlay(pServer, *pParam);
        if (status != 0)
            return status;
    } else if (pParam->mode == VPM9_TINTURA_OFF) {
        // Tested ahead of the cinematic option, so an overlay can still be switched off after that
        // option was cleared.
        vpm9TinturaDestroy(pServer);
        return 0;
    }
    // Only an overlay made by an earlier call can be refused here, since creation above needs the
    // option; it stays in place.
    if (!cinematic)
        return kInvalid;
    if (pParam->mode != VPM9_TINTURA_FLIP)
        return 0;
    D3DDDIARG_FLIPOVERLAY flip{pServer->tinturaOverlay, pParam->source, 0, 0};
    return pServer->tinturaOverlay->FlipOverlay(&flip);
}

uint32_t vpm9TinturaDestroy(DUZ2Server_exc *pServer)
{
    // The answer is held until the end so that a refusal by the kernel does not stop the overlay
    // from being freed.
    const bool told = tellKernel(pServer);
    DUZ2OverlayDevice9_exc *overlay = pServer->tinturaOverlay;
    uint32_t status = 0;
    if (overlay) {
        status = overlay->Destroy();
        // The statistics are a member of the overlay, so this has to come before its memory is
        // freed.
        vpmi9_LeaveStatistics(&overlay->statistics);
        osFreeMem(overlay);
        pServer->tinturaOverlay = nullptr;
    }
    return told ? status : kInvalid;
}

uint32_t vpm9TinturaCheck(DUZ2Server_exc *pServer, _HWM_OVERLAY_INFO *pInfo)
{
    DUZ2OverlayDevice9_exc *overlay = pServer->tinturaOverlay;
    if (!overlay || !pInfo)
        return 0;
    _HWM_OVERLAY_INFO own;
    overlay->GetOverlyInfoForTintura(&own);
    // Only the origin of unit 1 counts: a move from x = 0 to x = 1920 drops the overlay, a change
    // of size alone does not. In cinematic mode the next flip request makes it anew.
    if (own.unitWindow[1].xOrigin != pInfo->unitWindow[1].xOrigin ||
        own.unitWindow[1].yOrigin != pInfo->unitWindow[1].yOrigin)
        vpm9TinturaDestroy(pServer);
    return 0;
}

uint32_t vpm9_PresentBlt_exc(DUZ2Server_exc *pServer, D3DDRVARG_PRESENT *pArg)
{
    if (!pArg || !pArg->hSrcResource)
        return kInvalid;
    RM_RESOURCE_EXC *source = &d3d9drvResource(pArg->hSrcResource)->resource;
    if (pArg->SrcSubResourceIndex >= source->subresourceCount)
        return kInvalid;
    uint32_t status = keepPresentSurface(pServer, source->width, source->height);
    if (status != 0)
        return status;
    vpm9_GetTintaPara_exc(pServer);
    if ((vpmiColourEnhancement(pServer) || vpmiTonalAdjustment(pServer)) && source->format == HW_FORMAT_NV12) {
        status = passEnhancementSurface(pServer, source);
        if (status != 0)
            return status;
    }
    // The second overlay is an addition to the present: the present goes on without it.
    if (pServer->options.KQGDW_CinematicMode) {
        _VPM9_TINTURAPARAM flip{source->vidPnSourceId, VPM9_TINTURA_FLIP, source};
        vpm9Tintura(pServer, &flip);
    }
    // Written last, so an earlier failure leaves the caller's allocation as it was. Subresource 0
    // is used whatever SrcSubResourceIndex says.
    pArg->pSrcAllocation = mmSvcAllocation(rmSubresourceAllocation(pServer->presentSurface, 0));
    return 0;
}
