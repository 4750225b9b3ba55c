#include "device/DUZ2Device9_exc.h"

#include <cstring>
#include <mutex>
#include <new>

#include "compiler/ir/scratch_memory.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/stm_ashader_exc.h"
#include "core/stm_sshader_exc.h"
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/DUZ2VideoProcess9_exc.h"
#include "decode/vpm9_tintura.h"
#include "device/DUZ2OverlayDevice9_exc.h"
#include "device/d3d9drv.h"
#include "platform/InstanceCache.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"
#include "platform/helper/video_service/video_service.h"

namespace {

// The command word the device gives its server.
constexpr uint32_t kServerCommandWord = 1536;
// The allocation cache: instances of 136 bytes (an allocation record each) under 24-byte
// keys, 64 buckets, 8 to start with, reporting full at its limit.
constexpr uint32_t kCacheInstanceSize = 136;
constexpr uint32_t kCacheKeySize = 24;
constexpr uint32_t kCacheBuckets = 64;
constexpr uint32_t kCacheCapacity = 8;
constexpr uint32_t kCacheFlags = UTIL_CACHE_REPORT_FULL;
// The option value that issues and dumps the 3D signature at teardown.
constexpr uint32_t kSignatureIssueAndDump = 2;

static_assert(sizeof(MM_ALLOCATION_EXC) <= kCacheInstanceSize);

// The sub-device handle of a forwarding slot: the pointer at `offset` of its argument
// record (the first member unless the slot says otherwise); null without a record.
void *subDeviceOf(const void *pArgs, size_t offset = 0)
{
    void *handle = nullptr;
    if (pArgs)
        memcpy(&handle, static_cast<const unsigned char *>(pArgs) + offset, sizeof(handle));
    return handle;
}

// The _LockBITS record names its decode device behind the lock word.
constexpr size_t kLockBitsDeviceOffset = offsetof(_LockBITS, hDecode);

DUZ2DecodeDevice9_exc *decodeDeviceOf(const void *pArgs, size_t offset = 0)
{
    return static_cast<DUZ2DecodeDevice9_exc *>(subDeviceOf(pArgs, offset));
}

// A sub-device's 32-bit status as the long the front ends receive.
long deviceStatus(uint32_t status)
{
    return static_cast<int32_t>(status);
}

// Takes a sub-device out of the list of its kind, linked through the sub-devices' nextDevice.
template <class Device>
void unlinkDevice(Device **list, const Device *device)
{
    for (Device **link = list; *link; link = &(*link)->nextDevice)
        if (*link == device) {
            *link = device->nextDevice;
            return;
        }
}

DUZ2VideoProcess9_exc *videoProcessOf(const void *pArgs)
{
    return static_cast<DUZ2VideoProcess9_exc *>(subDeviceOf(pArgs));
}

DUZ2VideoProcess9_exc *allocateVideoProcess()
{
    void *memory = nullptr;
    if (osAllocMem(sizeof(DUZ2VideoProcess9_exc), OS_TAG_DKQ, &memory) != OS_MEM_OK)
        return nullptr;
    return static_cast<DUZ2VideoProcess9_exc *>(memory);
}

void releaseVideoProcess(DUZ2VideoProcess9_exc *device)
{
    device->Destroy();
    osFreeMem(device);
}

// The GPU core keeps process-wide state that every server's creation and destruction
// rewrites: the server identifiers, the hardware and capability blocks shared by all
// devices and their count, the processor-routine tables. Displays opened and closed on
// several threads at once take turns here.
std::mutex deviceLifecycle;

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation

unsigned long ChipDevice::CalcPrivateDataSize()
{
    DUZ2_CREATESERVER_EXC empty{};
    return CalcServerSize_exc(&empty) + DUZ2_DEVICE_PART_SIZE;
}

long ChipDevice::Create(_KQG_CHIPDEV_CREATE_INFO *pCreateInfo)
{
    if (!pCreateInfo || !pCreateInfo->deviceMemory || !pCreateInfo->service ||
        !pCreateInfo->pciConfig)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    memset(pCreateInfo->deviceMemory, 0, DUZ2_DEVICE_PART_SIZE);
    auto *device = new (pCreateInfo->deviceMemory) DUZ2Device9_exc();
    D3D9DRVARG_CREATECHIPDEVICE create{};
    create.deviceKind = DUZ2_DEVICE_KIND_VIDEO;
    create.ddiVersion = 9;
    create.ddiRevision = 10;
    create.service = &pCreateInfo->service->service;
    create.pciConfig = pCreateInfo->pciConfig;
    create.deviceMemory = pCreateInfo->deviceMemory;
    create.lastWord = 1;
    std::lock_guard<std::mutex> turn(deviceLifecycle);
    return device->Create(&create);
}

long DUZ2Device9_exc::Create(D3D9DRVARG_CREATECHIPDEVICE *pArgs)
{
    service = pArgs->service;
    ddiVersion = pArgs->ddiVersion;
    ddiRevision = pArgs->ddiRevision;
    deviceKind = pArgs->deviceKind;
    pciConfig = pArgs->pciConfig;
    gpuContextCount = DUZ2_GPU_CONTEXT_COUNT;
    // The figures are advisory: without them the device simply counts nothing.
    vpmi9_JoinStatistics(&statisticsSemId, &statisticsShmId, &statistics);

    server = reinterpret_cast<DUZ2Server_exc *>(static_cast<unsigned char *>(pArgs->deviceMemory) +
                                                DUZ2_DEVICE_PART_SIZE);
    DUZ2_CREATESERVER_EXC create{};
    create.deviceKind = deviceKind;
    create.version = ddiVersion;
    create.command = kServerCommandWord;
    create.creation = pArgs->serverWord;
    create.pService = pArgs->serverOnly ? nullptr : service;
    create.pPciConfig = pciConfig;
    create.pUserSetting = pArgs->pUserSetting;
    create.pServer = server;
    long status = InitServer_exc(&create);
    if (status < 0)
        return status;
    // The decode device reads the chip and the video-engine choice from here.
    pciConfig->chipId = server->pHWInfo->chipId;
    pciConfig->useCnMVideo = server->options.KQGDW_Use_CnM_video_engine;
    if (pArgs->createdFlag && *pArgs->createdFlag)
        **pArgs->createdFlag = 1;
    if (pArgs->serverOnly)
        return status;

    status = InitHardwareContext();
    if (status < 0)
        return status;
    allocationCache = utlCreateInstanceCache(kCacheInstanceSize, kCacheKeySize, kCacheBuckets,
                                             kCacheCapacity, kCacheFlags);
    status = InitShaderStates();
    if (status < 0)
        return status;
    status = InitHardwareState();
    if (status < 0)
        return status;
    return rmInit3DBlt_exc(server);
}

// The kernel is asked whether it keeps the first hardware-context allocation itself;
// the second is always made. Then every GPU context is reset under its own selection.
long DUZ2Device9_exc::InitHardwareContext()
{
    // The generic escape carries payloads of 32 bytes: the question in the first words.
    uint32_t payload[ICD_GENERIC_PAYLOAD_SHORT / 4] = {DUZ2_HW_CONTEXT_QUERY};
    DUZ2ARG_ESCAPE escape{service, 0, payload, sizeof(payload)};
    const bool kernelKeepsFirst = DUZ2Escape(&escape) == 0 && payload[1] != 0;
    long status = 0;
    for (size_t i = kernelKeepsFirst ? 1 : 0; i < 2; ++i) {
        MMARG_ALLOC_EXC request{DUZ2_HW_CONTEXT_SIZE, DUZ2_HW_CONTEXT_FLAGS, 0,
                                MM_DRIVERID_CONTEXT_STATE, nullptr, &hwContextAllocation[i]};
        status = mmAlloc_exc(server, &request);
        if (status < 0)
            return status;
    }
    cmContentFlagEnable(service, 0, 1);
    for (uint32_t i = 0; i < gpuContextCount; ++i) {
        cmSetGPUSelection(service, 1u << i);
        cmResetExt(service, i);
    }
    cmSetGPUSelection(service, 1);
    cmAllocationTracking(service, 0, 1);
    return status;
}

long DUZ2Device9_exc::InitShaderStates()
{
    long status = 0;
    const struct {
        STM_SHADER_STATE_EXC *state;
        uint32_t type;
    } states[] = {{&vsState, STM_SHADER_TYPE_VS},
                  {&gsState, STM_SHADER_TYPE_GS},
                  {&psState, STM_SHADER_TYPE_PS}};
    for (const auto &[state, type] : states) {
        state->type = type;
        state->pCompilerArg = &recompileArg;
        status = stmInitShaderState_exc(server, state);
        if (status < 0)
            return status;
    }
    return status;
}

// The initial hardware state goes into the first command buffer of engine 0.
long DUZ2Device9_exc::InitHardwareState()
{
    long status = GetCmdBuf(stmCalcInitHardwareCmdSize_exc(server));
    if (status < 0)
        return status;
    status = stmInitHardware_exc(server, &vsState, &gsState, &psState, &cmdBufCursor);
    if (status < 0)
        return status;  // nothing of a failed state is committed
    return ReleaseCmdBuf();
}

// ---------------------------------------------------------------------------------------
// Command space

long DUZ2Device9_exc::GetCmdBuf(uint32_t dwords)
{
    ContentFlagSet(server, CMD_CONTENT_KIND1);
    CMARG_GETSPACE space{};
    space.dwords = dwords;
    space.ppCursor = &cmdBufBegin;
    space.flags = server->content.contentByte;
    cmGetSpace(service, &space);
    cmdBufCursor = cmdBufBegin;
    if (cmdBufBegin)
        return 0;
    ContentFlagSet(server, CMD_CONTENT_KIND0);
    return DUZ2_STATUS_NO_COMMAND_SPACE;
}

long DUZ2Device9_exc::ReleaseCmdBuf()
{
    CMARG_RELEASESPACE written{};
    written.dwords = static_cast<uint64_t>(cmdBufCursor - cmdBufBegin);
    cmReleaseSpace(service, &written);
    ContentFlagSet(server, CMD_CONTENT_KIND0);
    cmdBufBegin = nullptr;
    cmdBufCursor = nullptr;
    return 0;
}

long DUZ2Device9_exc::GetTmpCmdBuf(uint32_t dwords)
{
    CMARG_GETSPACE space{};
    space.dwords = dwords;
    space.ppCursor = &tmpCmdBufBegin;
    cmGetTempSpace(service, &space);
    tmpCmdBufDwords = tmpCmdBufBegin ? dwords : 0;
    return tmpCmdBufBegin ? 0 : DUZ2_STATUS_NO_COMMAND_SPACE;
}

long DUZ2Device9_exc::ReleaseTmpCmdBuf()
{
    CMARG_RELEASESPACE written{};
    written.dwords = tmpCmdBufDwords;
    cmReleaseTempSpace(service, &written);
    tmpCmdBufBegin = nullptr;
    tmpCmdBufDwords = 0;
    return 0;
}

long DUZ2Device9_exc::Flush()
{
    uint32_t *cursor = nullptr;
    CMARG_GETSPACE space{};
    space.dwords = 1;
    space.ppCursor = &cursor;
    space.flags = server->content.contentByte;
    if (cmGetSpace(service, &space) < 0 || !cursor)
        return DUZ2_STATUS_NO_COMMAND_SPACE;
    *cursor = 0;
    CMARG_RELEASESPACE written{};
    written.dwords = 1;
    cmReleaseSpace(service, &written);
    const int status = cmFlush(service, 0);
    return status < 0 ? status : 0;
}

// ---------------------------------------------------------------------------------------
// Buffer notifications

long DUZ2Device9_exc::cmBroadCast(CMARG_BROADCAST *pArgs)
{
    switch (pArgs->code) {
    case CM_BROADCAST_OPEN:
        BufferOpened(pArgs);
        break;
    case CM_BROADCAST_CLOSE:
        BufferClosing(pArgs);
        break;
    case CM_BROADCAST_SLOT_COUNT:
        pArgs->value = static_cast<uint64_t>(SlotBase[MM_DRIVERID_COUNT - 1]);
        break;
    default:
        break;
    }
    return 0;
}

// The header, with the hardware context's address in its first dword on engine 0; the
// copy engine sizes its bursts from the free dwords recorded here.
void DUZ2Device9_exc::BufferOpened(CMARG_BROADCAST *pArgs)
{
    server->cmdFreeDwords = static_cast<uint32_t>(pArgs->value);
    bufferHead = pArgs->bufferStart;
    // Engine 0 is the lowest selected one; no selection at all counts as engine 0.
    const uint32_t selection = cmGetGPUSelection(service);
    if ((selection == 0 || (selection & 1)) && hwContextAllocation[0].hAllocation) {
        CMARG_ADDALLOCATION address{};
        address.pAllocation = mmSvcAllocation(&hwContextAllocation[0]);
        address.flags = 1;
        address.slotWord = static_cast<uint32_t>(SlotBase[MM_DRIVERID_CONTEXT_STATE]);
        address.patchWord = MM_DRIVERID_CONTEXT_STATE;
        address.offset = -1;
        address.pLocation = pArgs->bufferStart;
        cmAddAllocation(service, &address);
    }
    memcpy(pArgs->bufferStart, DUZ2_BUFFER_HEADER, sizeof(DUZ2_BUFFER_HEADER));
    pArgs->value = std::size(DUZ2_BUFFER_HEADER);
    server->cmdFreeDwords -= std::size(DUZ2_BUFFER_HEADER);
    stmLockBlockPool_exc(server, &server->blockPools.constantPool);
}

void DUZ2Device9_exc::BufferClosing(CMARG_BROADCAST *pArgs)
{
    stmUnlockBlockPool_exc(server, &server->blockPools.constantPool);
    pArgs->value = 0;
    hwmNotify_exc(server, HWM_NOTIFY_BUFFER_BOUNDARY);
}

__SvcAllocation *DUZ2Device9_exc::GetHWContextAllocation()
{
    return mmSvcAllocation(&hwContextAllocation[0]);
}

// ---------------------------------------------------------------------------------------
// Teardown

long DUZ2Device9_exc::Destroy()
{
    std::lock_guard<std::mutex> turn(deviceLifecycle);
    Flush();
    DestroyServer_exc(server);
    return 0;
}

// The commands still waiting in the buffers are submitted before anything is released:
// the open buffers name the hardware context and the shader states' tables, whose
// releases would otherwise wait for a submission that never comes once the display
// closes.
long DUZ2Device9_exc::DestroyDevice()
{
    std::lock_guard<std::mutex> turn(deviceLifecycle);
    if (server->options.KQGDW_BridgeTimeStamp)
        DumpBridgeTimeStampList(server);
    if (server->options.KQGDW_SignatureMode == kSignatureIssueAndDump)
        hwmIssue3dSignature_exc(server, nullptr);
    if (server->options.KQGDW_SignatureMode)
        hwmDumpSignature_exc(server);
    // What the colour enhancement's second overlay and its present path hold.
    if (server->tinturaOverlay)
        vpm9TinturaDestroy(server);
    vpmiDestroySurface(server, server->presentSurface);
    cmFlush(service, 0);
    // The kernel destroys the hardware-context allocations by the handles their records
    // hold: a record whose handle were cleared first would ask it to destroy handle 0,
    // which it refuses, and both allocations would stay until the device node closes.
    for (MM_ALLOCATION_EXC &allocation : hwContextAllocation)
        mmFree_exc(server, &allocation);
    scmDeinitScratchBuffer_exc(&compilerInfo);
    for (STM_SHADER_STATE_EXC *state : {&vsState, &gsState, &psState})
        stmDestoryShaderState_exc(server, state);
    ReleaseStages();
    ReleaseAllocationCache();
    DestroyServer_exc(server);
    // The segment stays for the other processes and the next device; only this device's
    // attachment goes.
    vpmi9_LeaveStatistics(&statistics);
    return 0;
}

void DUZ2Device9_exc::ReleaseStages()
{
    stmSsDestroyCode_exc(server);
    stmSsDestroyCb_exc(server);
    stmSsAsReleaseCbAllocation_exc(server, &ssAsCbInfo);
    stmSsAsReleaseCbInfo_exc(server, &ssAsCbInfo);
    stmAsDestroyCode_exc(server);
    stmAsDestroyCb_exc(server);
    stmDeInitBlockPool_exc(server);
}

void DUZ2Device9_exc::ReleaseAllocationCache()
{
    if (!allocationCache)
        return;
    for (uint32_t i = 0; i < utlGetInstanceCnt(allocationCache); ++i) {
        auto *allocation = static_cast<MM_ALLOCATION_EXC *>(utlGetInstance(allocationCache, i));
        if (allocation && allocation->hAllocation)
            mmFree_exc(server, allocation);
    }
    utlDestroyInstanceCache(allocationCache);
    allocationCache = nullptr;
}

// ---------------------------------------------------------------------------------------
// Operations without effect

long DUZ2Device9_exc::SetPalette(const _D3DDDIARG_SETPALETTE *)
{
    return 1;
}

long DUZ2Device9_exc::CreatePalette(unsigned int, void **)
{
    return 1;
}

long DUZ2Device9_exc::DestoryPalette(void *)
{
    return 1;
}

long DUZ2Device9_exc::CopyMemFromSys(const void *, void *, unsigned long)
{
    return 0;
}

long DUZ2Device9_exc::AquireObject(__KQG_AUQIRE_OBJECT *)
{
    return 0;
}

long DUZ2Device9_exc::CaptureToSysMem(const _D3DDDIARG_CAPTURETOSYSMEM *)
{
    return 0;
}

// ---------------------------------------------------------------------------------------
// Sub-devices

// The decode device lives in memory of its own; a creation that failed has released
// what it made, and its memory goes too.
long DUZ2Device9_exc::CreateDecodeDevice(_D3DDDIARG_CREATEDECODEDEVICE *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    pArgs->hDecode = nullptr;
    void *memory = nullptr;
    if (osAllocMem(sizeof(DUZ2DecodeDevice9_exc), OS_TAG_DKQ, &memory) != OS_MEM_OK)
        return DUZ2_STATUS_OUT_OF_MEMORY;
    auto *decode = static_cast<DUZ2DecodeDevice9_exc *>(memory);
    const uint32_t status = decode->Create(this, pArgs);
    if (!pArgs->hDecode) {
        osFreeMem(memory);
    } else {
        decode->nextDevice = decodeDevices;
        decodeDevices = decode;
    }
    return deviceStatus(status);
}

long DUZ2Device9_exc::DestroyDecodeDevice(void *hDevice)
{
    auto *decode = static_cast<DUZ2DecodeDevice9_exc *>(hDevice);
    if (!decode)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    unlinkDevice(&decodeDevices, decode);
    decode->Destroy();
    osFreeMem(decode);
    return 0;
}

long DUZ2Device9_exc::SetDecodeRenderTarget(const _D3DDDIARG_SETDECODERENDERTARGET *pArgs)
{
    DUZ2DecodeDevice9_exc *decode = decodeDeviceOf(pArgs);
    return decode ? deviceStatus(decode->SetRenderTarget(pArgs)) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::DecodeBeginFrame(_D3DDDIARG_DECODEBEGINFRAME *pArgs)
{
    DUZ2DecodeDevice9_exc *decode = decodeDeviceOf(pArgs);
    return decode ? deviceStatus(decode->BeginFrame(pArgs)) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::DecodeEndFrame(_D3DDDIARG_DECODEENDFRAME *pArgs)
{
    DUZ2DecodeDevice9_exc *decode = decodeDeviceOf(pArgs);
    return decode ? deviceStatus(decode->EndFrame(pArgs)) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::DecodeExecute(const _D3DDDIARG_DECODEEXECUTE *pArgs)
{
    DUZ2DecodeDevice9_exc *decode = decodeDeviceOf(pArgs);
    return decode ? deviceStatus(decode->DecodeExecute(pArgs)) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::DecodeExtensionExecute(const _D3DDDIARG_DECODEEXTENSIONEXECUTE *pArgs)
{
    DUZ2DecodeDevice9_exc *decode = decodeDeviceOf(pArgs);
    return decode ? deviceStatus(decode->DecodeExtensionExecute(pArgs))
                  : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::LockandUnlockBITSBuffer(_LockBITS *pArgs)
{
    DUZ2DecodeDevice9_exc *decode = decodeDeviceOf(pArgs, kLockBitsDeviceOffset);
    return decode ? deviceStatus(decode->LockandUnlockBITSBuffer(pArgs))
                  : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::SetCodecSurfaces(_SETSURFACES *pArgs)
{
    DUZ2DecodeDevice9_exc *decode = decodeDeviceOf(pArgs);
    return decode ? deviceStatus(decode->SetSurfaces(pArgs->pSurfaces))
                  : DUZ2_STATUS_INVALID_ARGUMENT;
}

// A video-process device lives in memory of its own. A creation that fails leaves what
// it made for Destroy, except for an unknown mode, whose creation has released the
// memory already.
long DUZ2Device9_exc::CreateVideoProcessDevice(_D3DDDIARG_CREATEVIDEOPROCESSDEVICE *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    pArgs->hVideoProcess = nullptr;
    DUZ2VideoProcess9_exc *device = allocateVideoProcess();
    if (!device)
        return DUZ2_STATUS_OUT_OF_MEMORY;
    const long status = deviceStatus(device->Create(this, pArgs));
    if (status < 0) {
        pArgs->hVideoProcess = nullptr;
        if (vpmiKnownProcessMode(pArgs->pVideoProcGuid))
            releaseVideoProcess(device);
    }
    return status;
}

long DUZ2Device9_exc::DestroyVideoProcessDevice(void *hDevice)
{
    auto *device = static_cast<DUZ2VideoProcess9_exc *>(hDevice);
    if (!device)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    releaseVideoProcess(device);
    return 0;
}

long DUZ2Device9_exc::VideoProcessBeginFrame(void *hDevice)
{
    auto *device = static_cast<DUZ2VideoProcess9_exc *>(hDevice);
    return device ? deviceStatus(device->BeginFrame()) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::VideoProcessEndFrame(_D3DDDIARG_VIDEOPROCESSENDFRAME *pArgs)
{
    DUZ2VideoProcess9_exc *device = videoProcessOf(pArgs);
    return device ? deviceStatus(device->EndFrame()) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::SetVideoProcessRenderTarget(
    const _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET *pArgs)
{
    DUZ2VideoProcess9_exc *device = videoProcessOf(pArgs);
    return device ? deviceStatus(device->SetRenderTarget(pArgs)) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::VideoProcessBlt(const _D3DDDIARG_VIDEOPROCESSBLT *pArgs)
{
    DUZ2VideoProcess9_exc *device = videoProcessOf(pArgs);
    return device ? deviceStatus(device->VideoProcessBlt(pArgs)) : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::CreateExtensionDevice(_D3DDDIARG_CREATEEXTENSIONDEVICE *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    pArgs->hExtension = nullptr;
    DUZ2VideoProcess9_exc *device = allocateVideoProcess();
    if (!device)
        return DUZ2_STATUS_OUT_OF_MEMORY;
    const long status = deviceStatus(device->CreateExtension(this, pArgs));
    if (status < 0) {
        pArgs->hExtension = nullptr;
        releaseVideoProcess(device);
    }
    return status;
}

// Through the device's own table: a device type that replaces the video-process
// device's destruction replaces this one too.
long DUZ2Device9_exc::DestroyExtensionDevice(void *hDevice)
{
    return DestroyVideoProcessDevice(hDevice);
}

long DUZ2Device9_exc::ExtensionExecute(const _D3DDDIARG_EXTENSIONEXECUTE *pArgs)
{
    DUZ2VideoProcess9_exc *device = videoProcessOf(pArgs);
    return device ? deviceStatus(device->VideoProcessRender(pArgs)) : DUZ2_STATUS_INVALID_ARGUMENT;
}

// ---------------------------------------------------------------------------------------
// Overlay

DUZ2OverlayDevice9_exc *DUZ2Device9_exc::OverlayOf(const void *hOverlay) const
{
    for (DUZ2OverlayDevice9_exc *o = overlayDevices; o; o = o->nextDevice)
        if (o == hOverlay)
            return o;
    return nullptr;
}

namespace {

// The resource manager's record behind a caller's resource handle, which the overlay
// device works with; null for a null handle.
RM_RESOURCE_EXC *overlayResource(void *hResource)
{
    return hResource ? &d3d9drvResource(hResource)->resource : nullptr;
}

void releaseOverlay(DUZ2OverlayDevice9_exc *device)
{
    vpmi9_LeaveStatistics(&device->statistics);
    osFreeMem(device);
}

}  // namespace

long DUZ2Device9_exc::CreateOverlay(_D3DDDIARG_CREATEOVERLAY *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    pArgs->hOverlay = nullptr;
    void *hResource = pArgs->overlayInfo.resource;
    if (!hResource)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    void *memory = nullptr;
    if (osAllocMem(sizeof(DUZ2OverlayDevice9_exc), OS_TAG_DKQ, &memory) != OS_MEM_OK)
        return DUZ2_STATUS_OUT_OF_MEMORY;
    auto *device = static_cast<DUZ2OverlayDevice9_exc *>(memory);
    pArgs->overlayInfo.resource = overlayResource(hResource);
    const long status = deviceStatus(device->Create(server, pArgs));
    pArgs->overlayInfo.resource = hResource;
    if (status != 0) {
        pArgs->hOverlay = nullptr;
        releaseOverlay(device);
        return status;
    }
    device->nextDevice = overlayDevices;
    overlayDevices = device;
    return 0;
}

long DUZ2Device9_exc::UpdateOverlay(const _D3DDDIARG_UPDATEOVERLAY *pArgs)
{
    DUZ2OverlayDevice9_exc *device = OverlayOf(subDeviceOf(pArgs));
    if (!device || !pArgs->overlayInfo.resource)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    D3DDDI_OVERLAYINFO info = pArgs->overlayInfo;
    info.resource = overlayResource(info.resource);
    return deviceStatus(device->UpdateOverlay(&info));
}

long DUZ2Device9_exc::FlipOverlay(const _D3DDDIARG_FLIPOVERLAY *pArgs)
{
    DUZ2OverlayDevice9_exc *device = OverlayOf(subDeviceOf(pArgs));
    if (!device || !pArgs->hSource)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    D3DDDIARG_FLIPOVERLAY flip = *pArgs;
    flip.hSource = overlayResource(flip.hSource);
    return deviceStatus(device->FlipOverlay(&flip));
}

long DUZ2Device9_exc::GetOverlayColorControls(_D3DDDIARG_GETOVERLAYCOLORCONTROLS *pArgs)
{
    DUZ2OverlayDevice9_exc *device = OverlayOf(subDeviceOf(pArgs));
    return device ? deviceStatus(device->GetOverlayColorControls(pArgs))
                  : DUZ2_STATUS_INVALID_ARGUMENT;
}

long DUZ2Device9_exc::SetOverlayColorControls(const _D3DDDIARG_SETOVERLAYCOLORCONTROLS *pArgs)
{
    DUZ2OverlayDevice9_exc *device = OverlayOf(subDeviceOf(pArgs));
    return device ? deviceStatus(device->SetOverlayColorControls(pArgs))
                  : DUZ2_STATUS_INVALID_ARGUMENT;
}

// The status of the device's Destroy: 0x80000003 when a HideOverlay released it already.
long DUZ2Device9_exc::DestroyOverlay(const _D3DDDIARG_DESTROYOVERLAY *pArgs)
{
    DUZ2OverlayDevice9_exc *device = OverlayOf(subDeviceOf(pArgs));
    if (!device)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    const long status = deviceStatus(device->Destroy());
    unlinkDevice(&overlayDevices, device);
    releaseOverlay(device);
    return status;
}

long DUZ2Device9_exc::HideOverlay(const _KQG_HIDEOVERLAY_ARGS *pArgs)
{
    DUZ2OverlayDevice9_exc *device = OverlayOf(subDeviceOf(pArgs));
    return device ? deviceStatus(device->Destroy()) : DUZ2_STATUS_INVALID_ARGUMENT;
}
