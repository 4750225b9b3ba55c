// The chip device: the one object through which both front ends reach the GPU.
//
// A front end reserves CalcPrivateDataSize() bytes inside its own device object, builds
// the device there with Create() and from then on calls it only through these
// operations. Their order is fixed: it is the order of the device's operation table,
// which the front ends and the video service's buffer callback rely on. The class has
// no data and no virtual destructor; the device's memory belongs to the front end and
// DestroyDevice() tears the device down.
//
// Statuses are 32-bit values returned in a long: 0 success, 0x80000002 out of memory,
// 0x80000003 bad argument or missing sub-device, 0x80000008 no command space.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct __VideoServiceLinuxRec;
struct HWM_PCI_CONFIG_SPACE;

// What a front end hands to ChipDevice::Create; the words at either end are not read.
typedef struct _KQG_CHIPDEV_CREATE_INFO {
    uint32_t reserved0;
    HWM_PCI_CONFIG_SPACE *pciConfig;      // the adapter's 208-byte device information
    __VideoServiceLinuxRec *service;      // the display's video-service record
    void *deviceMemory;                   // CalcPrivateDataSize() bytes, zero-filled
    uint32_t reserved1;
} _KQG_CHIPDEV_CREATE_INFO;

// The operations' argument records; the chip device and the front ends define them.
struct _D3DDDIARG_SETPALETTE;
struct _D3D9DRV_CREATERESOURCE;
struct D3D9DRV_OPENRESOURCE;
struct _KQG_VADRVARG_WRAPRESOURCE;
struct _D3DDDIARG_LOCK;
struct _D3DDDIARG_UNLOCK;
struct _D3DDDIARG_BLT;
struct _D3DDDIARG_COLORFILL;
struct __KQG_VIDEO_BLT_ARG;
struct _D3DDDIARG_CREATEDECODEDEVICE;
struct _D3DDDIARG_SETDECODERENDERTARGET;
struct _D3DDDIARG_DECODEBEGINFRAME;
struct _D3DDDIARG_DECODEENDFRAME;
struct _D3DDDIARG_DECODEEXECUTE;
struct _D3DDDIARG_DECODEEXTENSIONEXECUTE;
struct _D3DDDIARG_CREATEVIDEOPROCESSDEVICE;
struct _D3DDDIARG_VIDEOPROCESSENDFRAME;
struct _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET;
struct _D3DDDIARG_VIDEOPROCESSBLT;
struct _D3DDDIARG_CREATEEXTENSIONDEVICE;
struct _D3DDDIARG_EXTENSIONEXECUTE;
struct _D3DDDIARG_CREATEOVERLAY;
struct _D3DDDIARG_UPDATEOVERLAY;
struct _D3DDDIARG_FLIPOVERLAY;
struct _D3DDDIARG_GETOVERLAYCOLORCONTROLS;
struct _D3DDDIARG_SETOVERLAYCOLORCONTROLS;
struct _D3DDDIARG_DESTROYOVERLAY;
struct _KQG_HIDEOVERLAY_ARGS;
struct D3DDRVARG_PRESENT;
struct _KQG_GETPITCH_ARGS;
struct CMARG_BROADCAST;
struct __KQG_CRAETE_RESOURCE_FROMTEXTURE;
struct __KQG_DESTROY_RESOURCE_FORTEXTURE;
struct __KQG_AUQIRE_OBJECT;
struct __KQG_RELEASE_OBJECT;
struct __KQG_GET_RESOURCE_INFO;
struct _LockBITS;
struct _SETSURFACES;
struct __SvcAllocation;

class KQG_EXPORT ChipDevice {
public:
    // Builds the device in the record's device memory; the creation status.
    static long Create(_KQG_CHIPDEV_CREATE_INFO *pCreateInfo);
    // Bytes a front end reserves for the device and the server behind it.
    static unsigned long CalcPrivateDataSize();

    virtual long Destroy() = 0;
    virtual long SetPalette(const _D3DDDIARG_SETPALETTE *pArgs) = 0;
    virtual long CreateResource(_D3D9DRV_CREATERESOURCE *pArgs) = 0;
    virtual long DestroyResource(void *hResource) = 0;
    virtual long OpenResource(D3D9DRV_OPENRESOURCE *pArgs) = 0;
    virtual long WrapResource(_KQG_VADRVARG_WRAPRESOURCE *pArgs) = 0;
    virtual long Lock(_D3DDDIARG_LOCK *pArgs) = 0;
    virtual long Unlock(_D3DDDIARG_UNLOCK *pArgs) = 0;
    virtual long Blt(const _D3DDDIARG_BLT *pArgs) = 0;
    virtual long ColorFill(const _D3DDDIARG_COLORFILL *pArgs) = 0;
    virtual long DeinterlaceBlt(const _D3DDDIARG_BLT *pArgs, int mode) = 0;
    virtual long AlphaBlt(const __KQG_VIDEO_BLT_ARG *pArgs) = 0;
    virtual long CreateDecodeDevice(_D3DDDIARG_CREATEDECODEDEVICE *pArgs) = 0;
    virtual long DestroyDecodeDevice(void *hDevice) = 0;
    virtual long SetDecodeRenderTarget(const _D3DDDIARG_SETDECODERENDERTARGET *pArgs) = 0;
    virtual long DecodeBeginFrame(_D3DDDIARG_DECODEBEGINFRAME *pArgs) = 0;
    virtual long DecodeEndFrame(_D3DDDIARG_DECODEENDFRAME *pArgs) = 0;
    virtual long DecodeExecute(const _D3DDDIARG_DECODEEXECUTE *pArgs) = 0;
    virtual long DecodeExtensionExecute(const _D3DDDIARG_DECODEEXTENSIONEXECUTE *pArgs) = 0;
    virtual long CreateVideoProcessDevice(_D3DDDIARG_CREATEVIDEOPROCESSDEVICE *pArgs) = 0;
    virtual long DestroyVideoProcessDevice(void *hDevice) = 0;
    virtual long VideoProcessBeginFrame(void *hDevice) = 0;
    virtual long VideoProcessEndFrame(_D3DDDIARG_VIDEOPROCESSENDFRAME *pArgs) = 0;
    virtual long SetVideoProcessRenderTarget(
        const _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET *pArgs) = 0;
    virtual long VideoProcessBlt(const _D3DDDIARG_VIDEOPROCESSBLT *pArgs) = 0;
    virtual long CreateExtensionDevice(_D3DDDIARG_CREATEEXTENSIONDEVICE *pArgs) = 0;
    virtual long DestroyExtensionDevice(void *hDevice) = 0;
    virtual long ExtensionExecute(const _D3DDDIARG_EXTENSIONEXECUTE *pArgs) = 0;
    virtual long CreateOverlay(_D3DDDIARG_CREATEOVERLAY *pArgs) = 0;
    virtual long UpdateOverlay(const _D3DDDIARG_UPDATEOVERLAY *pArgs) = 0;
    virtual long FlipOverlay(const _D3DDDIARG_FLIPOVERLAY *pArgs) = 0;
    virtual long GetOverlayColorControls(_D3DDDIARG_GETOVERLAYCOLORCONTROLS *pArgs) = 0;
    virtual long SetOverlayColorControls(const _D3DDDIARG_SETOVERLAYCOLORCONTROLS *pArgs) = 0;
    virtual long DestroyOverlay(const _D3DDDIARG_DESTROYOVERLAY *pArgs) = 0;
    virtual long DestroyDevice() = 0;
    virtual long HideOverlay(const _KQG_HIDEOVERLAY_ARGS *pArgs) = 0;
    virtual long Present(D3DDRVARG_PRESENT *pArgs) = 0;
    virtual long CreatePalette(unsigned int count, void **phPalette) = 0;
    virtual long DestoryPalette(void *hPalette) = 0;
    virtual long CopyMemFromSys(const void *pSource, void *pDestination,
                                unsigned long bytes) = 0;
    virtual long GetPitch(_KQG_GETPITCH_ARGS *pArgs) = 0;
    // The command manager's notification of a buffer opened (code 0) or closing (1),
    // and the relocation-slot count query (2); always 0.
    virtual long cmBroadCast(CMARG_BROADCAST *pArgs) = 0;
    virtual long CreateResourceForGLTexture(__KQG_CRAETE_RESOURCE_FROMTEXTURE *pArgs) = 0;
    virtual long DestroyResourceForGLTexture(__KQG_DESTROY_RESOURCE_FORTEXTURE *pArgs) = 0;
    virtual long AquireObject(__KQG_AUQIRE_OBJECT *pArgs) = 0;
    virtual long ReleaseObject(__KQG_RELEASE_OBJECT *pArgs) = 0;
    virtual long GetResourceInfo(__KQG_GET_RESOURCE_INFO *pArgs) = 0;
    virtual long LockandUnlockBITSBuffer(_LockBITS *pArgs) = 0;
    virtual long SetCodecSurfaces(_SETSURFACES *pArgs) = 0;
    // The kernel allocation of the first hardware-context allocation, null when none.
    virtual __SvcAllocation *GetHWContextAllocation() = 0;

protected:
    // Defined out of line: every operation is pure, so the class has no key function, and
    // an optimising compiler that inlines this constructor into the device's drops the
    // class's table from every unit. The one defining unit keeps the table, which the
    // libraries export with the class.
    ChipDevice();
};
