/*
 * Brings up and tears down the driver's state for one display, and turns the front end's resource
 * requests into chip-device records. Create builds in dependency order: the video service first,
 * then the chip device in the bytes behind this object, then the kernel hardware context; Destroy
 * takes them down while the service is still there to work through. The resource members share one
 * pattern: fill a record, call the chip device, and reduce its signed status to a VA status.
 * Display attributes live in a table, and the four ProcAmp values are kept a second time in fields
 * of their own. Nothing here takes the driver mutex, so callers must hold it where threads can
 * meet.
 */
#include "va/kqg_driver_data.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "platform/helper/x11_helpers.h"
#include "platform/kqg_keinterface.h"
#include "platform/mm_icd_linux.h"
#include "va/kqg_drv_video.h"
#include "va/x11_helpers.h"

namespace {

// The ProcAmp values after Create, in the middle of 0 to 255.
constexpr uint32_t kProcAmpDefault = 128;
constexpr char kWindowManager[] = "metacity";

// The ProcAmp field a display attribute of type 0 to 3 sets, null for any other.
uint32_t *procAmpField(kqg_driver_data *data, int type)
{
    // Brightness, contrast, hue and saturation have a field of their own; for another type the
    // null result tells SetDisplayAttributesByType that the table entry is all there is to update.
    switch (type) {
    case VADisplayAttribBrightness:
        return &data->m_brightness;
    case VADisplayAttribContrast:
        return &data->m_contrast;
    case VADisplayAttribHue:
        return &data->m_hue;
    case VADisplayAttribSaturation:
        return &data->m_saturation;
    default:
        return nullptr;
    }
}

}  // namespace

// The caller must allocate this many bytes, not sizeof alone, because the chip device is built at
// this + 1. The class is aligned to 16, so its size is a multiple of 16 and the storage behind it
// is as well aligned as the object itself, up to 16 bytes.
size_t kqg_driver_data::CalcDriverDataSize()
{
    return sizeof(kqg_driver_data) + ChipDevice::CalcPrivateDataSize();
}

int kqg_driver_data::Create(_KQG_VADRVARG_CREATE_INFO *pInfo)
{
    m_display = pInfo->display;
    m_screen = static_cast<uint32_t>(pInfo->screen);
    m_serverIndex = kqg_get_server_index(m_display);

    // This open tests that a kernel device serves the screen and fills the record used below when
    // the caller brought no display information. Nothing has been acquired if it fails, so -1 can
    // be returned without cleanup.
    kqg_display_info_t info{};
    info.serverIndex = m_serverIndex;
    const int fd = kqgOpenByScreen(pInfo->screen, &info);
    if (fd < 0) {
        kqg__error_message("Open kernel module failed!\n");
        return -1;
    }
    // The descriptor was needed for the query alone; later kernel calls use the one the video
    // service holds, through kernelDescriptor().
    close(fd);

    // The X display reaches the video service only for a display shared with GL.
    const bool shared = pInfo->pGLDevice != nullptr;
    const _VIDEO_SERVICE_INIT_ARG init{shared ? pInfo->display : nullptr,
                                       pInfo->pDisplayInfo ? pInfo->pDisplayInfo : &info,
                                       sizeof(kqg_display_info_t), shared ? pInfo->screen : 0,
                                       pInfo->pGLDevice};
    if (!__videoHelperInitService(&m_videoService, &init)) {
        kqg__error_message("kqg_driver_data::Create: Init video Service Failed!\n");
        return 1;
    }

    // The table is copied as given, while the four ProcAmp fields start at 128 whatever values the
    // table holds; a later set brings the two into step.
    std::memcpy(m_displayAttributes, pInfo->displayAttributes, sizeof m_displayAttributes);
    m_brightness = m_contrast = m_hue = m_saturation = kProcAmpDefault;
    if (createChipDevice() != 0) {
        kqg__error_message("kqg_driver_data::Create: Create Chip Device Failed!\n");
        __videoHelperDeInitService(&m_videoService);
        return 1;
    }
    // The context is created on the video service's descriptor, so this cannot move ahead of the
    // service's initialisation.
    if (CreateHWCtx() != 0) {
        kqg__error_message("kqg_driver_data::Create: Create Kernel HW Context  Failed!\n");
        // The chip device goes before the video service it works through: left standing,
        // its server and allocations would outlive the display.
        chipDevice()->DestroyDevice();
        __videoHelperDeInitService(&m_videoService);
        return 1;
    }

    m_bEncodeContext = 0;
    m_bColorKeyRepaint = 1;
    m_bOverlayAllowed = 1;
    m_screenDepth = static_cast<uint32_t>(kqg_get_screen_depth(m_display, pInfo->screen));
    CheckWindowManager();
    m_shrinkState = 0;
    return 0;
}

int kqg_driver_data::createChipDevice()
{
    // The pointer is stored before the device is constructed in that storage, so a non-null
    // chipDevice() does not prove that creation succeeded; Create's return value does.
    m_videoService.pChipDevice = static_cast<ChipDevice *>(chipDeviceStorage());
    _KQG_CHIPDEV_CREATE_INFO info{};
    info.pciConfig = reinterpret_cast<HWM_PCI_CONFIG_SPACE *>(m_videoService.pOSDevice->deviceInfo);
    info.service = &m_videoService;
    info.deviceMemory = chipDeviceStorage();
    return ChipDevice::Create(&info) < 0 ? 1 : 0;
}

// The overlay, the video-process device and the output pool are released through the chip device,
// so they go before DestroyDevice. The primary allocation is released through the service and the
// shrink setting through its descriptor, so both must precede the service's end.
int kqg_driver_data::Destroy()
{
    if (m_shrinkState == -1)
        restoreShrink();
    DestroyHWCtx();
    if (m_hOverlay)
        DestroyOverlay();
    if (m_hVideoProcess) {
        chipDevice()->DestroyExtensionDevice(m_hVideoProcess);
        m_hVideoProcess = nullptr;
    }
    OutputSurfacePoolDestroy();
    chipDevice()->DestroyDevice();
    if (m_hPrimaryKMAllocation)
        destroyPrimaryAllocation();
    __videoHelperDeInitService(&m_videoService);
    return 0;
}

// Presenting switched the kernel's shrinking off; it is switched on again.
void kqg_driver_data::restoreShrink()
{
    uint32_t shrink = 0;
    // Shrinking is switched on only if the kernel reports it off, which leaves alone a setting
    // that is already on. The state becomes 1 even when the query fails, so this is not tried
    // again.
    if (kqgGetShrink(kernelDescriptor(), &shrink) == 0 && shrink == 0) {
        shrink = 1;
        kqgSetShrink(kernelDescriptor(), &shrink);
    }
    m_shrinkState = 1;
}

void kqg_driver_data::destroyPrimaryAllocation()
{
    __SvcDestroyAllocationInputtRec input{0, &m_hPrimaryKMAllocation, 1};
    __svcDestroyAllocation(&m_videoService.service, &input);
    m_hPrimaryKMAllocation = 0;
}

int kqg_driver_data::CreateHWCtx()
{
    return kqgCreateCtx(kernelDescriptor(), &m_hwContext) == 0 ? 0 : 1;
}

int kqg_driver_data::DestroyHWCtx()
{
    return kqgDestroyCtx(kernelDescriptor(), m_hwContext);
}

int kqg_driver_data::LockFrameBuffer()
{
    return kqgLock(kernelDescriptor(), m_hwContext);
}

int kqg_driver_data::UnLockFrameBuffer()
{
    return kqgUnlock(kernelDescriptor(), m_hwContext);
}

VAStatus kqg_driver_data::GetDisplayAttributesByType(int type, int *value)
{
    // Entries of the right type that are not readable are passed over, so a later readable
    // duplicate can still answer. Without a match, *value is not written.
    for (const KQG_DISPLAY_ATTRIBUTE &attribute : m_displayAttributes) {
        if (attribute.type == type && (attribute.flags & KQG_ATTRIB_READABLE)) {
            *value = attribute.value;
            return VA_STATUS_SUCCESS;
        }
    }
    return VA_STATUS_ERROR_ATTR_NOT_SUPPORTED;
}

VAStatus kqg_driver_data::SetDisplayAttributesByType(int type, int value)
{
    for (KQG_DISPLAY_ATTRIBUTE &attribute : m_displayAttributes) {
        if (attribute.type != type || !(attribute.flags & KQG_ATTRIB_WRITABLE))
            continue;
        // Standard output belongs to the application, which may stream media through it.
        kqg__information_message("SetDisplayAttributesByType() ==> %d:%d\n", type, value);
        // The value goes to both the table, which queries read, and the ProcAmp field. Changing
        // one without the other would make the reported value differ from the one kept for
        // rendering.
        attribute.value = value;
        if (uint32_t *procAmp = procAmpField(this, type))
            *procAmp = static_cast<uint32_t>(value);
        break;
    }
    return VA_STATUS_SUCCESS;
}

KQG_DISPLAY_ATTRIBUTE *kqg_driver_data::GetDisplayAttrList()
{
    // This is the live table, not a copy: a value written through the pointer does not reach the
    // ProcAmp fields.
    return m_displayAttributes;
}

// The same answer as asking the shell whether "ps -e | grep metacity" prints anything,
// without a shell and without a file in /tmp.
void kqg_driver_data::CheckWindowManager()
{
    m_bWindowManager = processRuns(kWindowManager) ? 1 : 0;
}

uint32_t MapVAFourccToKQg(uint32_t fourcc)
{
    // YV12 has separate chroma planes but is stored as NV12, so code that fills or reads such a
    // picture through a mapping must use interleaved chroma. Unlisted codes pass through, which
    // lets a caller hand in a chip-device format such as D3DDDIFMT_BITSTREAMDATA as the fourcc.
    switch (fourcc) {
    case VA_FOURCC_NV12:
    case VA_FOURCC_YV12:
        return D3DFourCC("NV12");
    case VA_FOURCC_YUY2:
        return D3DFourCC("YUY2");
    case VA_FOURCC('I', 'A', '4', '4'):
        return D3DFourCC("A4I4");
    case VA_FOURCC_RGBA:
    case VA_FOURCC_RGBX:
        return D3DDDIFMT_A8B8G8R8;
    case VA_FOURCC_BGRA:
    case VA_FOURCC_BGRX:
        return D3DDDIFMT_A8R8G8B8;
    case VA_FOURCC_AYUV:
        return D3DFourCC("AYUV");
    default:
        return fourcc;
    }
}

VAStatus kqg_driver_data::CreateResource(_KQG_VADRVARG_CREATERESOURCE *pArgs)
{
    const uint32_t format = MapVAFourccToKQg(pArgs->fourcc);
    const D3DDDI_SURFACEINFO surface{pArgs->width, pArgs->height, 1, nullptr, 0, 0};
    D3DDDIARG_CREATERESOURCE create{};
    create.Format = static_cast<_D3DDDIFORMAT>(format);
    create.Pool = D3DDDIPOOL_LOCALVIDMEM;
    create.pSurfList = &surface;
    create.SurfCount = pArgs->count;
    create.MipLevels = 1;
    create.Flags.Video = 1;
    // The test is on the mapped format, so a YV12 request becomes a decode target too.
    create.Flags.DecodeRenderTarget = format == D3DFourCC("NV12");
    // The arguments hold the address of create, so the pool and flag changes made below for
    // processor use still reach the chip device. Such memory also loses the tiled flag.
    _D3D9DRV_CREATERESOURCE args{&create, D3D9DRV_CREATE_TILED};
    if (pArgs->usage == KQG_USAGE_CPU) {
        create.Pool = D3DDDIPOOL_NONLOCALVIDMEM;
        args.flags = 0;
        // The coded buffer is written by the engine and read back only once.
        create.Flags.CpuOptimized = format != D3DDDIFMT_BITSTREAMDATA;
    }
    // A status that reports success but brings no handle counts as failure, and pResource is
    // written only once a handle exists.
    if (chipDevice()->CreateResource(&args) < 0 || !create.hResource) {
        kqg__error_message("kqg_driver_data::CreateRTResource Failed\n");
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    pArgs->pResource = create.hResource;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::WrapResource(_KQG_VADRVARG_WRAPRESOURCE *pArgs)
{
    if (chipDevice()->WrapResource(pArgs) < 0 || !pArgs->hResource) {
        kqg__error_message("kqg_driver_data::CreateRTResource Failed\n");
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    return VA_STATUS_SUCCESS;
}

uint32_t kqg_driver_data::GetResourcePitch(void *pResource, uint32_t subResourceIndex)
{
    _KQG_GETPITCH_ARGS args{pResource, subResourceIndex, 0};
    return chipDevice()->GetPitch(&args) < 0 ? 0 : args.pitch;
}

VAStatus kqg_driver_data::LockSubresource(void *pResource, uint32_t subResourceIndex,
                                          uint32_t flags, D3DDDIARG_LOCK *pLock)
{
    *pLock = D3DDDIARG_LOCK{};
    pLock->hResource = pResource;
    pLock->SubResourceIndex = subResourceIndex;
    pLock->Flags = flags;
    const long status = chipDevice()->Lock(pLock);
    // Three outcomes are told apart: success with an address is returned still locked, success
    // without one is unlocked again, and a negative status has nothing to unlock. Either way a
    // failure leaves the caller nothing to release.
    if (status >= 0 && pLock->pSurfData)
        return VA_STATUS_SUCCESS;
    // A lock that maps nothing is of no use and is given back.
    if (status >= 0)
        UnlockSubresource(pResource, subResourceIndex);
    kqg__error_message("kqg_driver_data::Lock Failed\n");
    return VA_STATUS_ERROR_OPERATION_FAILED;
}

void kqg_driver_data::UnlockSubresource(void *pResource, uint32_t subResourceIndex)
{
    D3DDDIARG_UNLOCK unlock{pResource, subResourceIndex};
    chipDevice()->Unlock(&unlock);
}

VAStatus kqg_driver_data::MapGpuMemory(_KQG_VADRVARG_MAP_UNMAP *pArgs)
{
    D3DDDIARG_LOCK lock;
    const VAStatus status = LockSubresource(pArgs->pResource, pArgs->subResourceIndex, 0, &lock);
    // On failure pAddress keeps its old value, so the status must be checked first. The row pitch
    // of the lock is not passed on; GetResourcePitch supplies it.
    if (status == VA_STATUS_SUCCESS)
        pArgs->pAddress = lock.pSurfData;
    return status;
}

VAStatus kqg_driver_data::UnMapGpuMemory(_KQG_VADRVARG_MAP_UNMAP *pArgs)
{
    UnlockSubresource(pArgs->pResource, pArgs->subResourceIndex);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::DestroyResource(void *pResource)
{
    // Any non-zero status is a failure here, unlike the sign test used elsewhere: a status of 1
    // would pass in CreateResource but gives VA_STATUS_ERROR_OPERATION_FAILED here.
    return chipDevice()->DestroyResource(pResource) != 0 ? VA_STATUS_ERROR_OPERATION_FAILED
                                                         : VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::DestroyOverlay()
{
    D3DDDIARG_DESTROYOVERLAY args{m_hOverlay};
    chipDevice()->DestroyOverlay(&args);
    // Clearing the handle marks the overlay as gone, so Destroy, which tests it, does not release
    // the same overlay twice.
    m_hOverlay = nullptr;
    return VA_STATUS_SUCCESS;
}

