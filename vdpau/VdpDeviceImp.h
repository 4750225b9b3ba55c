// The object behind a VDPAU device handle. It binds an X display and screen to a kernel
// device of the family: its memory begins with the display's video-service record and
// ends with the chip device built in it, and it keeps the kernel hardware context and
// the one NV12 render-target array into which every decoder of the device decodes,
// with that array's slot bookkeeping. It also answers the capability queries, all from
// fixed tables.
//
// The caller allocates CalcDeviceSize() zero-filled bytes, calls Create and, after
// Destroy, frees the memory; the device never frees itself.
#pragma once

#include <X11/Xlib.h>
#include <vdpau/vdpau.h>

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/helper/video_service/video_service.h"

class ChipDevice;
class VdpDecoderImp;

// Slots of the render-target array; a slot is free when neither a video surface holds
// it nor a mixer's delay ring names it.
constexpr int VDP_RENDER_TARGET_SLOTS = 32;

// Frame rate (hundredths of frames per second) used when the host gives none.
constexpr uint32_t VDP_DEFAULT_FRAME_RATE = 2400;
// m_fpsDefaulted while that default is in force.
constexpr uint32_t VDP_FPS_DEFAULTED = 2;

class KQG_EXPORT VdpDeviceImp {
public:
    // Bytes to allocate for one device, the chip device's storage included.
    static size_t CalcDeviceSize();

    // Opens the display's kernel device, video service, chip device and hardware
    // context: VDP_STATUS_OK, or VDP_STATUS_ERROR with nothing left made.
    VdpStatus Create(Display *display, int screen);
    // Releases the render targets, the hardware context, the chip device and the video
    // service; the device's decoders, surfaces, mixers and queues stay. VDP_STATUS_OK.
    VdpStatus Destroy();

    VdpStatus CreateHWContext();
    VdpStatus DestroyHWContext();
    // The kernel's cross-process frame-buffer lock of the hardware context; blocks
    // until it is granted.
    VdpStatus LockFrameBuffer();
    VdpStatus UnLockFrameBuffer();

    // The capability queries: each writes only the outputs its answer names and
    // returns VDP_STATUS_OK.
    VdpStatus QueryVideoSurfaceCapabilities(VdpChromaType chromaType, VdpBool *supported,
                                            uint32_t *maxWidth, uint32_t *maxHeight);
    VdpStatus QueryVideoSurfaceGetPutBitsYCbCrCapabilities(VdpChromaType chromaType,
                                                           VdpYCbCrFormat format,
                                                           VdpBool *supported);
    VdpStatus QueryDecoderCapabilities(VdpDecoderProfile profile, VdpBool *supported,
                                       uint32_t *maxLevel, uint32_t *maxMacroblocks,
                                       uint32_t *maxWidth, uint32_t *maxHeight);
    VdpStatus QueryOutputSurfaceCapabilities(VdpRGBAFormat format, VdpBool *supported,
                                             uint32_t *maxWidth, uint32_t *maxHeight);
    VdpStatus QueryOutputSurfaceGetPutBitsNativeCapabilities(VdpRGBAFormat format,
                                                             VdpBool *supported);
    VdpStatus QueryOutputSurfacePutBitsIndexedCapabilities(VdpRGBAFormat format,
                                                           VdpIndexedFormat indexedFormat,
                                                           VdpColorTableFormat tableFormat,
                                                           VdpBool *supported);
    VdpStatus QueryOutputSurfacePutBitsYCbCrCapabilities(VdpRGBAFormat format,
                                                         VdpYCbCrFormat ycbcrFormat,
                                                         VdpBool *supported);
    VdpStatus QueryBitmapSurfaceCapabilities(VdpRGBAFormat format, VdpBool *supported,
                                             uint32_t *maxWidth, uint32_t *maxHeight);
    VdpStatus QueryVideoMixerFeatureSupport(VdpVideoMixerFeature feature, VdpBool *supported);
    VdpStatus QueryVideoMixerParameterSupport(VdpVideoMixerParameter parameter,
                                              VdpBool *supported);
    VdpStatus QueryVideoMixerParameterValueRange(VdpVideoMixerParameter parameter,
                                                 void *minValue, void *maxValue);
    VdpStatus QueryVideoMixerAttributeSupport(VdpVideoMixerAttribute attribute,
                                              VdpBool *supported);
    VdpStatus QueryVideoMixerAttributeValueRange(VdpVideoMixerAttribute attribute,
                                                 void *minValue, void *maxValue);

    // The chip device built at the end of the device's memory.
    ChipDevice *chipDevice() const { return m_videoService.pChipDevice; }
    // The kernel descriptor of the display's device.
    int kernelDescriptor() const { return m_videoService.pOSDevice->pDevice->fd; }

    // Aligned for the chip device, which is built right behind the last member.
    alignas(16) __VideoServiceLinuxRec m_videoService;
    Display *m_display;
    int32_t m_screen;
    uint32_t m_serverIndex;  // the X display number plus 1
    uint32_t m_hwContext;
    void *m_renderTargets;  // null until the first decode
    uint32_t m_rtWidth;
    uint32_t m_rtHeight;
    uint32_t m_delayedNum;  // delayed frames of the last decoder created
    int32_t m_rtCount;
    uint32_t m_rtInUse[VDP_RENDER_TARGET_SLOTS];
    uint32_t m_rtHoldCount[VDP_RENDER_TARGET_SLOTS];
    VdpDecoderImp *m_rtOwner[VDP_RENDER_TARGET_SLOTS];
    uint8_t m_bMVC;
    const void *m_pDecoderGUID;  // decode mode of the last decoder created
    uint32_t m_fpsDefaulted;
    // Counts the render-target arrays made: a slot number belongs to the array of the
    // generation it was taken in.
    uint64_t m_rtGeneration;

    // Whether no video surface holds the slot and no mixer names it.
    bool SlotFree(int slot) const { return m_rtInUse[slot] == 0 && m_rtHoldCount[slot] == 0; }

private:
    // Where the chip device is built: the bytes right behind the fixed part.
    void *chipDeviceStorage() { return this + 1; }
    VdpStatus createChipDevice();
    void destroyChipDevice();
};
