// A stand-in for the chip device where a test needs only what the platform layer asks
// of it: the buffer notifications and the relocation-slot count (cmBroadCast). Every
// other operation does nothing and answers 0.
#pragma once

#include <cstdint>
#include <vector>

#include "device/ChipDevice.h"
#include "platform/cm_icd_common.h"

namespace kqgtest {

class ChipDeviceDouble : public ChipDevice {
public:
    // Notifications received, as they arrived, and the record of the last one.
    std::vector<CMARG_BROADCAST> broadcasts;
    CMARG_BROADCAST *lastArgs = nullptr;
    // What cmBroadCast answers, and the count a slot-count query reports.
    long answer = 0;
    uint64_t slotCount = 96;

    long cmBroadCast(CMARG_BROADCAST *pArgs) override
    {
        lastArgs = pArgs;
        if (pArgs->code == CM_BROADCAST_SLOT_COUNT)
            pArgs->value = slotCount;
        broadcasts.push_back(*pArgs);
        return answer;
    }

    long Destroy() override { return 0; }
    long SetPalette(const _D3DDDIARG_SETPALETTE *) override { return 0; }
    long CreateResource(_D3D9DRV_CREATERESOURCE *) override { return 0; }
    long DestroyResource(void *) override { return 0; }
    long OpenResource(D3D9DRV_OPENRESOURCE *) override { return 0; }
    long WrapResource(D3D9DRV_WRAPRESOURCE *) override { return 0; }
    long Lock(_D3DDDIARG_LOCK *) override { return 0; }
    long Unlock(_D3DDDIARG_UNLOCK *) override { return 0; }
    long Blt(const _D3DDDIARG_BLT *) override { return 0; }
    long ColorFill(const _D3DDDIARG_COLORFILL *) override { return 0; }
    long DeinterlaceBlt(const _D3DDDIARG_BLT *, int) override { return 0; }
    long AlphaBlt(const __KQG_VIDEO_BLT_ARG *) override { return 0; }
    long CreateDecodeDevice(_D3DDDIARG_CREATEDECODEDEVICE *) override { return 0; }
    long DestroyDecodeDevice(void *) override { return 0; }
    long SetDecodeRenderTarget(const _D3DDDIARG_SETDECODERENDERTARGET *) override { return 0; }
    long DecodeBeginFrame(_D3DDDIARG_DECODEBEGINFRAME *) override { return 0; }
    long DecodeEndFrame(_D3DDDIARG_DECODEENDFRAME *) override { return 0; }
    long DecodeExecute(const _D3DDDIARG_DECODEEXECUTE *) override { return 0; }
    long DecodeExtensionExecute(const _D3DDDIARG_DECODEEXTENSIONEXECUTE *) override { return 0; }
    long CreateVideoProcessDevice(_D3DDDIARG_CREATEVIDEOPROCESSDEVICE *) override { return 0; }
    long DestroyVideoProcessDevice(void *) override { return 0; }
    long VideoProcessBeginFrame(void *) override { return 0; }
    long VideoProcessEndFrame(_D3DDDIARG_VIDEOPROCESSENDFRAME *) override { return 0; }
    long SetVideoProcessRenderTarget(const _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET *) override
    {
        return 0;
    }
    long VideoProcessBlt(const _D3DDDIARG_VIDEOPROCESSBLT *) override { return 0; }
    long CreateExtensionDevice(_D3DDDIARG_CREATEEXTENSIONDEVICE *) override { return 0; }
    long DestroyExtensionDevice(void *) override { return 0; }
    long ExtensionExecute(const _D3DDDIARG_EXTENSIONEXECUTE *) override { return 0; }
    long CreateOverlay(_D3DDDIARG_CREATEOVERLAY *) override { return 0; }
    long UpdateOverlay(const _D3DDDIARG_UPDATEOVERLAY *) override { return 0; }
    long FlipOverlay(const _D3DDDIARG_FLIPOVERLAY *) override { return 0; }
    long GetOverlayColorControls(_D3DDDIARG_GETOVERLAYCOLORCONTROLS *) override { return 0; }
    long SetOverlayColorControls(const _D3DDDIARG_SETOVERLAYCOLORCONTROLS *) override
    {
        return 0;
    }
    long DestroyOverlay(const _D3DDDIARG_DESTROYOVERLAY *) override { return 0; }
    long DestroyDevice() override { return 0; }
    long HideOverlay(const _KQG_HIDEOVERLAY_ARGS *) override { return 0; }
    long Present(D3DDRVARG_PRESENT *) override { return 0; }
    long CreatePalette(unsigned int, void **) override { return 0; }
    long DestoryPalette(void *) override { return 0; }
    long CopyMemFromSys(const void *, void *, unsigned long) override { return 0; }
    long GetPitch(_KQG_GETPITCH_ARGS *) override { return 0; }
    long CreateResourceForGLTexture(__KQG_CRAETE_RESOURCE_FROMTEXTURE *) override { return 0; }
    long DestroyResourceForGLTexture(__KQG_DESTROY_RESOURCE_FORTEXTURE *) override { return 0; }
    long AquireObject(__KQG_AUQIRE_OBJECT *) override { return 0; }
    long ReleaseObject(__KQG_RELEASE_OBJECT *) override { return 0; }
    long GetResourceInfo(__KQG_GET_RESOURCE_INFO *) override { return 0; }
    long LockandUnlockBITSBuffer(_LockBITS *) override { return 0; }
    long SetCodecSurfaces(_SETSURFACES *) override { return 0; }
    __SvcAllocation *GetHWContextAllocation() override { return nullptr; }
};

}  // namespace kqgtest
