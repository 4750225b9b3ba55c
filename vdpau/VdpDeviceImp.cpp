/*
 * Brings a VDPAU device up and down and answers its capability queries. Create works in layers,
 * each needing the one before: a trial open of the kernel device, the video service, the chip
 * device built in the tail of the object's own memory, and the hardware context. A failure undoes
 * the layers already made, and Destroy takes them down from the top. The queries touch no device
 * state; they compare their argument with constants and a small decoder table, and share
 * answerSize and writeRange for their outputs.
 */
#include "vdpau/VdpDeviceImp.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "device/ChipDevice.h"
#include "platform/helper/x11_helpers.h"
#include "platform/kqg_keinterface.h"
#include "vdpau/vdpau_imp.h"

namespace {

// Largest surfaces and the decoders' macroblock limit.
constexpr uint32_t kMaxVideoWidth = 1920;
constexpr uint32_t kMaxVideoHeight = 1080;
constexpr uint32_t kMaxDecodeMacroblocks = 8160;
constexpr uint32_t kMaxOutputSize = 4096;
// Range of the mixer's video-surface width and height parameters, and its layer count.
constexpr uint32_t kMaxMixerSurfaceSize = 2048;
constexpr uint32_t kMaxMixerLayers = 3;

// One row of the table QueryDecoderCapabilities searches; a profile without a row is reported as
// unsupported.
struct DecoderLevel {
    VdpDecoderProfile profile;
    uint32_t level;
};

// The decoders whose capabilities are reported. The MVC profiles are left out: their
// decoders can be created but are not announced.
constexpr DecoderLevel kDecoderLevels[] = {
    {VDP_DECODER_PROFILE_MPEG2_SIMPLE, 3},     {VDP_DECODER_PROFILE_MPEG2_MAIN, 3},
    {VDP_DECODER_PROFILE_H264_BASELINE, 51},   {VDP_DECODER_PROFILE_H264_MAIN, 51},
    {VDP_DECODER_PROFILE_H264_HIGH, 51},       {VDP_DECODER_PROFILE_VC1_SIMPLE, 4},
    {VDP_DECODER_PROFILE_VC1_MAIN, 4},         {VDP_DECODER_PROFILE_VC1_ADVANCED, 4},
    {VDP_DECODER_PROFILE_MPEG4_PART2_SP, 5},   {VDP_DECODER_PROFILE_MPEG4_PART2_ASP, 5},
    {KQG_DECODER_PROFILE_VP8, 0},              {KQG_DECODER_PROFILE_AVS, 0},
};

// The host's frame rate in hundredths of frames per second, rounded; 0 when it gives
// none. A rate too large to count (or not a number) counts as none.
uint32_t hostFrameRate()
{
    // Adding half a hundredth makes the later truncation round: 23.976 becomes 2398.1 and then
    // 2398, while 0 becomes 0.5 and then 0.
    const double scaled = (static_cast<double>(vo_fps) + 0.005) * 100.0;
    // Written as a negated comparison because every comparison with a NaN is false, so a NaN ends
    // up here too. The bound also keeps the cast to int64_t below within its range.
    if (!(std::fabs(scaled) < 0x1p63))
        return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(scaled));
}

// The outputs are untyped, so T alone decides how many bytes are written and how the application
// must read them. Both values must have the same type.
template <typename T>
void writeRange(void *minValue, void *maxValue, T low, T high)
{
    std::memcpy(minValue, &low, sizeof low);
    std::memcpy(maxValue, &high, sizeof high);
}

// The answer of a query of support and largest size: the size only when supported.
void answerSize(bool supported, VdpBool *answer, uint32_t *maxWidth, uint32_t *maxHeight,
                uint32_t width, uint32_t height)
{
    *answer = supported;
    if (!supported)
        return;
    *maxWidth = width;
    *maxHeight = height;
}

}  // namespace

size_t VdpDeviceImp::CalcDeviceSize()
{
    // The chip device follows the object directly. The 16-byte alignment of m_videoService makes
    // sizeof a multiple of 16, so the tail is as well aligned as the block itself, up to 16 bytes.
    return sizeof(VdpDeviceImp) + ChipDevice::CalcPrivateDataSize();
}

VdpStatus VdpDeviceImp::Create(Display *display, int screen)
{
    // m_renderTargets is not set anywhere in Create: the memory must arrive zero-filled, or
    // Destroy would hand a stray pointer to the chip device.
    m_display = display;
    m_screen = screen;
    m_delayedNum = 0;
    // Assumes the default rate until hostFrameRate gives one; the else branch below then clears
    // the mark.
    m_fpsDefaulted = VDP_FPS_DEFAULTED;

    m_videoService.frameRate = hostFrameRate();
    if (m_videoService.frameRate == 0)
        m_videoService.frameRate = VDP_DEFAULT_FRAME_RATE;
    else
        m_fpsDefaulted = 0;

    m_serverIndex = x11_server_index(display);
    kqg_display_info_t info{};
    // The server index has to be in the record before the open call, which receives it together
    // with the screen number.
    info.serverIndex = m_serverIndex;
    const int fd = kqgOpenByScreen(screen, &info);
    if (fd < 0) {
        vdp_error_message("Open kernel module failed!\n");
        return VDP_STATUS_ERROR;
    }
    // This descriptor is not kept. Later kernel calls use the one kernelDescriptor() reads from
    // the video service, so only the record goes on to the next step.
    close(fd);

    const _VIDEO_SERVICE_INIT_ARG init{display, &info, sizeof info, screen, nullptr};
    // This call reports success as true, unlike the status values tested below.
    if (!__videoHelperInitService(&m_videoService, &init)) {
        vdp_error_message("Init video Service failed!\n");
        return VDP_STATUS_ERROR;
    }
    // When this step fails only the video service is taken down, as there is no finished chip
    // device to destroy.
    if (createChipDevice() != VDP_STATUS_OK) {
        vdp_error_message("Create Chip Device Failed!\n");
        __videoHelperDeInitService(&m_videoService);
        return VDP_STATUS_ERROR;
    }
    if (CreateHWContext() != VDP_STATUS_OK) {
        vdp_error_message("kqg_driver_data::Create: Create Kernel HW Context  Failed!\n");
        // The chip device goes before the video service it works through.
        destroyChipDevice();
        __videoHelperDeInitService(&m_videoService);
        return VDP_STATUS_ERROR;
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::Destroy()
{
    // Null when nothing was ever decoded. The array is destroyed through the chip device, so this
    // must come before destroyChipDevice.
    if (m_renderTargets) {
        chipDevice()->DestroyResource(m_renderTargets);
        m_renderTargets = nullptr;
    }
    // The kernel descriptor is reached through the video service, so the context has to go while
    // that service is still up.
    DestroyHWContext();
    destroyChipDevice();
    __videoHelperDeInitService(&m_videoService);
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::createChipDevice()
{
    // Set before the chip device exists, so chipDevice() points at raw storage until
    // ChipDevice::Create has succeeded. The video service must already be initialised, because
    // pOSDevice is read two lines further down.
    m_videoService.pChipDevice = static_cast<ChipDevice *>(chipDeviceStorage());
    _KQG_CHIPDEV_CREATE_INFO info{};
    info.pciConfig = reinterpret_cast<HWM_PCI_CONFIG_SPACE *>(m_videoService.pOSDevice->deviceInfo);
    info.service = &m_videoService;
    info.deviceMemory = chipDeviceStorage();
    // Only a negative result is a failure; zero and positive values both count as success.
    return ChipDevice::Create(&info) < 0 ? VDP_STATUS_ERROR : VDP_STATUS_OK;
}

void VdpDeviceImp::destroyChipDevice()
{
    // Nothing is freed here, since the storage is part of the block the caller allocated.
    chipDevice()->DestroyDevice();
}

VdpStatus VdpDeviceImp::CreateHWContext()
{
    // The kernel returns 0 for success. The handle stored in m_hwContext is the one the lock,
    // unlock and destroy calls pass back.
    return kqgCreateCtx(kernelDescriptor(), &m_hwContext) == 0 ? VDP_STATUS_OK
                                                                 : VDP_STATUS_ERROR;
}

VdpStatus VdpDeviceImp::DestroyHWContext()
{
    return kqgDestroyCtx(kernelDescriptor(), m_hwContext) == 0 ? VDP_STATUS_OK
                                                                 : VDP_STATUS_ERROR;
}

VdpStatus VdpDeviceImp::LockFrameBuffer()
{
    // Needs the context from CreateHWContext, and must be paired with UnLockFrameBuffer on the
    // same device.
    kqgLock(kernelDescriptor(), m_hwContext);
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::UnLockFrameBuffer()
{
    kqgUnlock(kernelDescriptor(), m_hwContext);
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryVideoSurfaceCapabilities(VdpChromaType chromaType,
                                                      VdpBool *supported, uint32_t *maxWidth,
                                                      uint32_t *maxHeight)
{
    // A 4:4:4 request gets VDP_FALSE and leaves both size outputs as the caller had them.
    answerSize(chromaType == VDP_CHROMA_TYPE_420 || chromaType == VDP_CHROMA_TYPE_422, supported,
               maxWidth, maxHeight, kMaxVideoWidth, kMaxVideoHeight);
    return VDP_STATUS_OK;
}

// The format alone decides; the chroma type is not consulted.
VdpStatus VdpDeviceImp::QueryVideoSurfaceGetPutBitsYCbCrCapabilities(VdpChromaType,
                                                                     VdpYCbCrFormat format,
                                                                     VdpBool *supported)
{
    *supported = format == VDP_YCBCR_FORMAT_YV12 || format == VDP_YCBCR_FORMAT_YUYV;
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryDecoderCapabilities(VdpDecoderProfile profile, VdpBool *supported,
                                                 uint32_t *maxLevel, uint32_t *maxMacroblocks,
                                                 uint32_t *maxWidth, uint32_t *maxHeight)
{
    const DecoderLevel *found =
        std::find_if(std::begin(kDecoderLevels), std::end(kDecoderLevels),
                     [&](const DecoderLevel &entry) { return entry.profile == profile; });
    answerSize(found != std::end(kDecoderLevels), supported, maxWidth, maxHeight, kMaxVideoWidth,
               kMaxVideoHeight);
    // When no row matched, found is the end of the table and must not be read, hence the test.
    // H.264 High gives level 51, while VP8 and AVS are supported with level 0.
    if (*supported) {
        *maxLevel = found->level;
        *maxMacroblocks = kMaxDecodeMacroblocks;
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryOutputSurfaceCapabilities(VdpRGBAFormat format,
                                                       VdpBool *supported, uint32_t *maxWidth,
                                                       uint32_t *maxHeight)
{
    answerSize(format == VDP_RGBA_FORMAT_B8G8R8A8, supported, maxWidth, maxHeight, kMaxOutputSize,
               kMaxOutputSize);
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryOutputSurfaceGetPutBitsNativeCapabilities(VdpRGBAFormat,
                                                                       VdpBool *supported)
{
    *supported = VDP_TRUE;
    return VDP_STATUS_OK;
}

// VDPAU numbers its four indexed formats from 0 up to I8A8, so the comparison accepts all of them.
// The colour table format plays no part.
VdpStatus VdpDeviceImp::QueryOutputSurfacePutBitsIndexedCapabilities(
    VdpRGBAFormat format, VdpIndexedFormat indexedFormat, VdpColorTableFormat,
    VdpBool *supported)
{
    *supported = format == VDP_RGBA_FORMAT_B8G8R8A8 && indexedFormat <= VDP_INDEXED_FORMAT_I8A8;
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryOutputSurfacePutBitsYCbCrCapabilities(VdpRGBAFormat,
                                                                   VdpYCbCrFormat,
                                                                   VdpBool *supported)
{
    *supported = VDP_FALSE;
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryBitmapSurfaceCapabilities(VdpRGBAFormat format,
                                                       VdpBool *supported, uint32_t *maxWidth,
                                                       uint32_t *maxHeight)
{
    // Bitmap surfaces take two formats more than output surfaces do: R8G8B8A8 and the alpha-only
    // A8.
    answerSize(format == VDP_RGBA_FORMAT_B8G8R8A8 || format == VDP_RGBA_FORMAT_R8G8B8A8 ||
                   format == VDP_RGBA_FORMAT_A8,
               supported, maxWidth, maxHeight, kMaxOutputSize, kMaxOutputSize);
    return VDP_STATUS_OK;
}

// The features are numbered, and those up to the luma key are accepted. The high-quality scaling
// levels have higher numbers and are refused.
VdpStatus VdpDeviceImp::QueryVideoMixerFeatureSupport(VdpVideoMixerFeature feature,
                                                      VdpBool *supported)
{
    *supported = feature <= VDP_VIDEO_MIXER_FEATURE_LUMA_KEY;
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryVideoMixerParameterSupport(VdpVideoMixerParameter parameter,
                                                        VdpBool *supported)
{
    *supported = parameter == VDP_VIDEO_MIXER_PARAMETER_VIDEO_SURFACE_WIDTH ||
                 parameter == VDP_VIDEO_MIXER_PARAMETER_VIDEO_SURFACE_HEIGHT ||
                 parameter == VDP_VIDEO_MIXER_PARAMETER_LAYERS;
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryVideoMixerParameterValueRange(VdpVideoMixerParameter parameter,
                                                           void *minValue, void *maxValue)
{
    // Stays 0 for a parameter without a range here, so the caller then reads 0 to 0.
    uint32_t high = 0;
    if (parameter == VDP_VIDEO_MIXER_PARAMETER_VIDEO_SURFACE_WIDTH ||
        parameter == VDP_VIDEO_MIXER_PARAMETER_VIDEO_SURFACE_HEIGHT)
        high = kMaxMixerSurfaceSize;
    else if (parameter == VDP_VIDEO_MIXER_PARAMETER_LAYERS)
        high = kMaxMixerLayers;
    // The type is spelled out because the literal 0 is an int and would clash with high when T is
    // deduced.
    writeRange<uint32_t>(minValue, maxValue, 0, high);
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryVideoMixerAttributeSupport(VdpVideoMixerAttribute attribute,
                                                        VdpBool *supported)
{
    *supported = attribute <= VDP_VIDEO_MIXER_ATTRIBUTE_LUMA_KEY_MAX_LUMA;
    return VDP_STATUS_OK;
}

VdpStatus VdpDeviceImp::QueryVideoMixerAttributeValueRange(VdpVideoMixerAttribute attribute,
                                                           void *minValue, void *maxValue)
{
    switch (attribute) {
    // A matrix has no single range, so both ends are written as 0.
    case VDP_VIDEO_MIXER_ATTRIBUTE_CSC_MATRIX:
        writeRange(minValue, maxValue, 0.0f, 0.0f);
        break;
    case VDP_VIDEO_MIXER_ATTRIBUTE_SHARPNESS_LEVEL:
        writeRange(minValue, maxValue, -1.0f, 1.0f);
        break;
    // The CSC matrix and the sharpness level, whose numbers also lie below this limit, have been
    // taken out by the cases above. The noise reduction level and the luma key bounds get 0 to 1,
    // and an unknown attribute gets 0 to 0.
    default:
        if (attribute <= VDP_VIDEO_MIXER_ATTRIBUTE_SKIP_CHROMA_DEINTERLACE)
            writeRange(minValue, maxValue, 0.0f, 1.0f);
        else
            writeRange(minValue, maxValue, 0.0f, 0.0f);
    }
    return VDP_STATUS_OK;
}
