// A recording stand-in for the chip device, for tests of what the front ends hand to it
// and of what they do with its answers. Tests aim a display's or a device's
// `m_videoService.pChipDevice` at it (and back before the display goes).
//
// What it does:
// - Resources live in host memory, one block per subresource, with a pitch unlike the
//   width: PitchOf() (the row bytes plus at least 32, rounded up to 64), unless
//   `packedRows` is set. NV12 keeps the chip device's layout: the chroma plane right
//   behind `height` luma rows. Lock maps a subresource and answers its pitch; Blt copies a
//   rectangle between two resources of one format (NV12 with its chroma), ColorFill fills
//   32-bit formats; anything else is recorded only.
// - Decode devices are handles of their own; LockandUnlockBITSBuffer maps a bitstream
//   buffer of `bitstreamSize` bytes per device (bitstreamOf), and for a device of
//   `encodeGuid` hands out `codedBytes` as the coded data. Extension (video-process)
//   devices are handles of their own too.
// - Every operation is listed in `calls`, and every argument record the chip device's
//   headers define is copied as it arrived (DecodeExecute with its entries and the bytes of
//   its host buffers, SetCodecSurfaces with its entries, a video-process render with the
//   records it points to); the overlay device's records join them with that device.
//   Extension devices and overlays get handles of their own; Present hands back
//   `presentAllocation`; a GL texture is a resource of textureWidth x textureHeight, a
//   wrapped buffer a YUY2 resource of the size given.
// - Every operation answers 0 unless a failure is scheduled (FailEvery, FailNext); with a
//   mutex to watch, calls made without it held are listed in `unguardedCalls`.
// - cmBroadCast records the command manager's notifications and answers `answer`, with
//   `slotCount` for the slot-count query.
//
//   kqgtest::ChipDeviceDouble chip;
//   data->m_videoService.pChipDevice = &chip;
//   chip.FailNext(kqgtest::ChipOp::CreateResource, 0x80000002, 2);  // the third fails
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"
#include "platform/cm_icd_common.h"

// Rectangles of the records compare member by member.
inline bool operator==(const RECT &a, const RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

namespace kqgtest {

enum class ChipOp {
    Destroy, SetPalette, CreateResource, DestroyResource, OpenResource, WrapResource, Lock,
    Unlock, Blt, ColorFill, DeinterlaceBlt, AlphaBlt, CreateDecodeDevice, DestroyDecodeDevice,
    SetDecodeRenderTarget, DecodeBeginFrame, DecodeEndFrame, DecodeExecute,
    DecodeExtensionExecute, CreateVideoProcessDevice, DestroyVideoProcessDevice,
    VideoProcessBeginFrame, VideoProcessEndFrame, SetVideoProcessRenderTarget, VideoProcessBlt,
    CreateExtensionDevice, DestroyExtensionDevice, ExtensionExecute, CreateOverlay,
    UpdateOverlay, FlipOverlay, GetOverlayColorControls, SetOverlayColorControls,
    DestroyOverlay, DestroyDevice, HideOverlay, Present, CreatePalette, DestoryPalette,
    CopyMemFromSys, GetPitch, cmBroadCast, CreateResourceForGLTexture,
    DestroyResourceForGLTexture, AquireObject, ReleaseObject, GetResourceInfo,
    LockandUnlockBITSBuffer, SetCodecSurfaces, GetHWContextAllocation,
};

// The answer of the double for a bad argument, as the chip device gives it.
constexpr long kChipBadArgument = static_cast<int32_t>(0x80000003u);

class ChipDeviceDouble : public ChipDevice {
public:
    // A resource as created: `count` subresources of `rows` rows of `pitch` bytes.
    struct Resource {
        uint32_t format;
        uint32_t width;
        uint32_t height;
        uint32_t pitch;
        uint32_t rows;  // luma and chroma rows for NV12
        uint32_t bytesPerPixel;
        std::vector<std::vector<uint8_t>> pictures;
        int openLocks = 0;

        uint8_t *luma(uint32_t sub = 0) { return pictures.at(sub).data(); }
        // The chroma plane of an NV12 subresource.
        uint8_t *chroma(uint32_t sub = 0) { return luma(sub) + size_t{pitch} * height; }
        size_t bytes() const { return size_t{pitch} * rows; }
    };

    // A CreateResource record as it arrived, and the handle given for it (null if refused).
    struct Creation {
        D3DDDIARG_CREATERESOURCE description;  // pSurfList cleared: its first entry is `surface`
        D3DDDI_SURFACEINFO surface;
        uint8_t privateFlags;
        void *handle;
    };

    struct DecodeDevice {
        D3DDDIARG_CREATEDECODEDEVICE args;
        KQG_GUID guid;
        std::vector<uint8_t> bitstream;
    };

    struct Execute {
        D3DDDIARG_DECODEEXECUTE args;
        std::vector<DXVADDI_DECODEBUFFERDESC> entries;
        // Per entry, the bytes of a host buffer as handed over; empty for a resource.
        std::vector<std::vector<uint8_t>> data;
    };

    // A render of the video-process device (DeinterlaceBlt naming one), with the records
    // its execute pointed at, copied as they arrived.
    struct SurfaceSet {
        _SETSURFACES args;
        std::vector<_DXVA_PicParams_Surface> entries;  // 16, or 48 for an encoder
    };

    // A video-process render (a DeinterlaceBlt of function 48) as it arrived, with copies
    // of what its records point to: the execute record, its input block, the samples
    // (up to eight past and eight future) and `renderParamBytes` bytes of the parameter
    // block.
    struct VideoProcessRender {
        D3DDDIARG_BLT blt;
        int field;
        D3DDDIARG_EXTENSIONEXECUTE execute;
        uint32_t inputSize;
        VPM9_VPPEXECUTE_ARG_EXC input;
        DXVADDI_VIDEOSAMPLE current;
        std::vector<DXVADDI_VIDEOSAMPLE> past;
        std::vector<DXVADDI_VIDEOSAMPLE> future;
        std::vector<uint8_t> params;
    };

    ChipDeviceDouble() = default;
    ~ChipDeviceDouble() = default;
    ChipDeviceDouble(const ChipDeviceDouble &) = delete;
    ChipDeviceDouble &operator=(const ChipDeviceDouble &) = delete;

    // The pitch the double gives a row of `rowBytes` bytes.
    static uint32_t PitchOf(uint32_t rowBytes) { return (rowBytes + 32 + 63) / 64 * 64; }

    // The resource behind a handle the double gave out, else null.
    Resource *resource(void *handle);
    size_t liveResources() const { return resources_.size(); }
    // Locks of live resources not given back yet.
    int openLocks() const;
    // Calls of `op` so far.
    size_t count(ChipOp op) const;

    // Every later call of `op` answers `status`.
    void FailEvery(ChipOp op, long status);
    // The call of `op` after `after` more calls answers `status`, once.
    void FailNext(ChipOp op, long status, int after = 0);
    // Calls made without `mutex` held are listed in `unguardedCalls`.
    void Watch(pthread_mutex_t *mutex) { guard_ = mutex; }

    std::vector<ChipOp> calls;
    std::vector<ChipOp> unguardedCalls;
    std::vector<Creation> creations;
    std::vector<void *> destroyedResources;
    std::vector<D3DDDIARG_LOCK> locks;
    std::vector<D3DDDIARG_UNLOCK> unlocks;
    std::vector<D3DDDIARG_BLT> blts;
    std::vector<D3DDDIARG_COLORFILL> fills;
    std::vector<_KQG_VADRVARG_WRAPRESOURCE> wraps;
    std::vector<D3D9DRV_OPENRESOURCE> opens;
    std::vector<std::pair<D3DDDIARG_BLT, int>> deinterlaceBlts;  // with the field code
    std::vector<VideoProcessRender> renders;
    size_t renderParamBytes = 0;
    // Extension devices: the creation records as they arrived (the handle given filled in)
    // and the handles destroyed.
    std::vector<D3DDDIARG_CREATEEXTENSIONDEVICE> extensionDevices;
    std::vector<void *> destroyedExtensionDevices;
    std::vector<D3DDDIARG_SETVIDEOPROCESSRENDERTARGET> videoProcessTargets;
    std::vector<__KQG_VIDEO_BLT_ARG> alphaBlts;
    std::vector<D3DDDIARG_CREATEOVERLAY> createdOverlays;
    std::vector<D3DDDIARG_UPDATEOVERLAY> updatedOverlays;
    std::vector<D3DDDIARG_FLIPOVERLAY> flippedOverlays;
    std::vector<__KQG_CRAETE_RESOURCE_FROMTEXTURE> textures;
    std::vector<__KQG_RELEASE_OBJECT> releasedObjects;
    // What a GL texture measures, and the allocation Present hands back.
    uint32_t textureWidth = 64;
    uint32_t textureHeight = 32;
    __SvcAllocation presentAllocation{};
    std::vector<D3DDDIARG_DESTROYOVERLAY> destroyedOverlays;
    std::vector<_KQG_HIDEOVERLAY_ARGS> hiddenOverlays;
    std::vector<D3DDRVARG_PRESENT> presents;
    std::vector<DecodeDevice> decodeDevices;
    std::vector<void *> destroyedDecodeDevices;
    std::vector<D3DDDIARG_SETDECODERENDERTARGET> renderTargets;
    std::vector<D3DDDIARG_DECODEBEGINFRAME> beginFrames;
    std::vector<D3DDDIARG_DECODEENDFRAME> endFrames;
    std::vector<Execute> executes;
    std::vector<SurfaceSet> surfaceSets;
    std::vector<_KQG_GETPITCH_ARGS> pitchQueries;
    std::vector<_LockBITS> bitstreamLocks;
    // Resources made while this is set have rows of exactly their bytes, no padding.
    bool packedRows = false;
    // Decode devices made with this GUID take 48 reference entries.
    const KQG_GUID *encodeGuid = nullptr;
    size_t bitstreamSize = 2 << 20;
    // What an encoder's lock of its coded data answers.
    std::vector<uint8_t> codedBytes;

    // The bitstream buffer of a live decode device (empty until it is locked), else null.
    std::vector<uint8_t> *bitstreamOf(void *hDecode);

    // The command manager's notifications, as they arrived, and the record of the last.
    std::vector<CMARG_BROADCAST> broadcasts;
    CMARG_BROADCAST *lastArgs = nullptr;
    long answer = 0;
    uint64_t slotCount = 96;

    long cmBroadCast(CMARG_BROADCAST *pArgs) override;
    long Destroy() override { return enter(ChipOp::Destroy); }
    long SetPalette(const _D3DDDIARG_SETPALETTE *) override { return enter(ChipOp::SetPalette); }
    long CreateResource(_D3D9DRV_CREATERESOURCE *pArgs) override;
    long DestroyResource(void *hResource) override;
    long OpenResource(D3D9DRV_OPENRESOURCE *pArgs) override { return record(ChipOp::OpenResource, opens, *pArgs); }
    long WrapResource(_KQG_VADRVARG_WRAPRESOURCE *pArgs) override;
    long Lock(_D3DDDIARG_LOCK *pArgs) override;
    long Unlock(_D3DDDIARG_UNLOCK *pArgs) override;
    long Blt(const _D3DDDIARG_BLT *pArgs) override;
    long ColorFill(const _D3DDDIARG_COLORFILL *pArgs) override;
    long DeinterlaceBlt(const _D3DDDIARG_BLT *pArgs, int mode) override;
    long AlphaBlt(const __KQG_VIDEO_BLT_ARG *pArgs) override { return record(ChipOp::AlphaBlt, alphaBlts, *pArgs); }
    long CreateDecodeDevice(_D3DDDIARG_CREATEDECODEDEVICE *pArgs) override;
    long DestroyDecodeDevice(void *hDevice) override;
    long SetDecodeRenderTarget(const _D3DDDIARG_SETDECODERENDERTARGET *pArgs) override;
    long DecodeBeginFrame(_D3DDDIARG_DECODEBEGINFRAME *pArgs) override;
    long DecodeEndFrame(_D3DDDIARG_DECODEENDFRAME *pArgs) override;
    long DecodeExecute(const _D3DDDIARG_DECODEEXECUTE *pArgs) override;
    long DecodeExtensionExecute(const _D3DDDIARG_DECODEEXTENSIONEXECUTE *) override
    {
        return enter(ChipOp::DecodeExtensionExecute);
    }
    long CreateVideoProcessDevice(_D3DDDIARG_CREATEVIDEOPROCESSDEVICE *) override
    {
        return enter(ChipOp::CreateVideoProcessDevice);
    }
    long DestroyVideoProcessDevice(void *) override { return enter(ChipOp::DestroyVideoProcessDevice); }
    long VideoProcessBeginFrame(void *) override { return enter(ChipOp::VideoProcessBeginFrame); }
    long VideoProcessEndFrame(_D3DDDIARG_VIDEOPROCESSENDFRAME *) override
    {
        return enter(ChipOp::VideoProcessEndFrame);
    }
    long SetVideoProcessRenderTarget(const _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET *pArgs) override
    {
        return record(ChipOp::SetVideoProcessRenderTarget, videoProcessTargets, *pArgs);
    }
    long VideoProcessBlt(const _D3DDDIARG_VIDEOPROCESSBLT *) override { return enter(ChipOp::VideoProcessBlt); }
    long CreateExtensionDevice(_D3DDDIARG_CREATEEXTENSIONDEVICE *pArgs) override;
    long DestroyExtensionDevice(void *hDevice) override
    {
        return release(ChipOp::DestroyExtensionDevice, extensions_, hDevice, destroyedExtensionDevices);
    }
    long ExtensionExecute(const _D3DDDIARG_EXTENSIONEXECUTE *) override { return enter(ChipOp::ExtensionExecute); }
    long CreateOverlay(_D3DDDIARG_CREATEOVERLAY *pArgs) override;
    long UpdateOverlay(const _D3DDDIARG_UPDATEOVERLAY *pArgs) override
    {
        return record(ChipOp::UpdateOverlay, updatedOverlays, *pArgs);
    }
    long FlipOverlay(const _D3DDDIARG_FLIPOVERLAY *pArgs) override
    {
        return record(ChipOp::FlipOverlay, flippedOverlays, *pArgs);
    }
    long GetOverlayColorControls(_D3DDDIARG_GETOVERLAYCOLORCONTROLS *) override
    {
        return enter(ChipOp::GetOverlayColorControls);
    }
    long SetOverlayColorControls(const _D3DDDIARG_SETOVERLAYCOLORCONTROLS *) override
    {
        return enter(ChipOp::SetOverlayColorControls);
    }
    long DestroyOverlay(const _D3DDDIARG_DESTROYOVERLAY *pArgs) override
    {
        return record(ChipOp::DestroyOverlay, destroyedOverlays, *pArgs);
    }
    long DestroyDevice() override { return enter(ChipOp::DestroyDevice); }
    long HideOverlay(const _KQG_HIDEOVERLAY_ARGS *pArgs) override { return record(ChipOp::HideOverlay, hiddenOverlays, *pArgs); }
    long Present(D3DDRVARG_PRESENT *pArgs) override;
    long CreatePalette(unsigned int, void **) override { return enter(ChipOp::CreatePalette); }
    long DestoryPalette(void *) override { return enter(ChipOp::DestoryPalette); }
    long CopyMemFromSys(const void *, void *, unsigned long) override { return enter(ChipOp::CopyMemFromSys); }
    long GetPitch(_KQG_GETPITCH_ARGS *pArgs) override;
    // A GL texture's resource is one of textureWidth x textureHeight ARGB pixels.
    long CreateResourceForGLTexture(__KQG_CRAETE_RESOURCE_FROMTEXTURE *pArgs) override;
    long DestroyResourceForGLTexture(__KQG_DESTROY_RESOURCE_FORTEXTURE *pArgs) override;
    long AquireObject(__KQG_AUQIRE_OBJECT *) override { return enter(ChipOp::AquireObject); }
    long ReleaseObject(__KQG_RELEASE_OBJECT *pArgs) override
    {
        return record(ChipOp::ReleaseObject, releasedObjects, *pArgs);
    }
    long GetResourceInfo(__KQG_GET_RESOURCE_INFO *) override { return enter(ChipOp::GetResourceInfo); }
    long LockandUnlockBITSBuffer(_LockBITS *pArgs) override;
    long SetCodecSurfaces(_SETSURFACES *pArgs) override;
    __SvcAllocation *GetHWContextAllocation() override
    {
        enter(ChipOp::GetHWContextAllocation);
        return nullptr;
    }

private:
    struct Failure {
        long status;
        int after;  // -1: every call
    };

    // Records the call and gives the answer scheduled for it.
    long enter(ChipOp op);
    DecodeDevice *decodeDevice(void *handle);
    bool isEncoder(const DecodeDevice &device) const;
    // The resource if it has that subresource, else null.
    Resource *subresourceOf(void *handle, uint32_t sub);

    // A call whose record is only kept.
    template <typename Args>
    long record(ChipOp op, std::vector<Args> &records, const Args &args)
    {
        records.push_back(args);
        return enter(op);
    }

    // A call that destroys what a handle names.
    template <typename Objects>
    long release(ChipOp op, Objects &objects, void *handle, std::vector<void *> &destroyed)
    {
        const long status = enter(op);
        destroyed.push_back(handle);
        if (status != 0)
            return status;
        return objects.erase(handle) ? 0 : kChipBadArgument;
    }

    // A call of a decode device, whose record names the device first.
    template <typename Args>
    long decodeCall(ChipOp op, std::vector<Args> &records, const Args &args)
    {
        const long status = enter(op);
        records.push_back(args);
        return status != 0 ? status : decodeDevice(args.hDecode) ? 0 : kChipBadArgument;
    }
    long copyRect(const D3DDDIARG_BLT &blt);

    std::map<void *, std::unique_ptr<Resource>> resources_;
    std::map<void *, std::unique_ptr<DecodeDevice>> devices_;
    std::map<void *, std::unique_ptr<uint8_t>> extensions_;
    std::map<ChipOp, Failure> failures_;
    pthread_mutex_t *guard_ = nullptr;
    uintptr_t lastOverlay_ = 0;
};

}  // namespace kqgtest
