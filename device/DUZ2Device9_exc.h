// The chip device: the one implementation of ChipDevice. It lives in the front end's
// device object with the GPU core's server directly behind it, owns the kernel
// hardware-context allocations, three shader states, the compiler context, an
// allocation cache and its attachment to the statistics segment, and answers the
// command manager's buffer notifications (cmBroadCast), whose header starts every
// command buffer of the driver. Sub-devices (decode, video process, overlay) are reached
// through its forwarding slots.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "core/Server_exc.h"
#include "device/ChipDevice.h"
#include "device/sysv_ipc.h"
#include "platform/export.h"

struct D3D9DRV_RESOURCE;
struct RM_RESOURCE_EXC;
struct __SvcOpenResourceRec;
struct D3DDRVARG_SETDISPLAYMODE;
struct _D3DDDIARG_GETCAPTUREALLOCATIONHANDLE;
struct _D3DDDIARG_CAPTURETOSYSMEM;
struct UTIL_INSTANCE_CACHE;
class DUZ2DecodeDevice9_exc;
class DUZ2OverlayDevice9_exc;

// Status words of the device, as the long the front ends receive: the 32-bit core values,
// negative when their top bit is set.
constexpr long DUZ2_STATUS_NOT_SUPPORTED = static_cast<int32_t>(0x80000001u);
constexpr long DUZ2_STATUS_OUT_OF_MEMORY = static_cast<int32_t>(0x80000002u);
constexpr long DUZ2_STATUS_INVALID_ARGUMENT = static_cast<int32_t>(0x80000003u);
constexpr long DUZ2_STATUS_NO_COMMAND_SPACE = static_cast<int32_t>(0x80000008u);

// The header dwords at the start of every command buffer; the first carries the address
// of the hardware context in buffers of engine 0, the last the buffer's length.
constexpr uint32_t DUZ2_BUFFER_HEADER[4] = {0xffffffff, 0, 0x10032009, 0};

// The hardware-context allocations and the kernel's question whether it keeps the first.
constexpr uint32_t DUZ2_HW_CONTEXT_SIZE = 5440;
constexpr uint8_t DUZ2_HW_CONTEXT_FLAGS = MM_ALLOC_FOR_KERNEL;
constexpr uint32_t DUZ2_HW_CONTEXT_QUERY = 0x08000000;

// The engines whose GPU contexts the device resets at creation.
constexpr uint32_t DUZ2_GPU_CONTEXT_COUNT = 3;

// The creation record ChipDevice::Create builds; all members zero unless set.
typedef struct D3D9DRVARG_CREATECHIPDEVICE {
    uint32_t deviceKind;   // DUZ2_DEVICE_KIND_VIDEO
    uint32_t ddiVersion;   // 9
    uint32_t ddiRevision;  // 10
    __ServiceRec *service;
    uint64_t serverWord;                  // handed to the server's creation record
    void *pPresetState;                   // not read
    UTIL_CFG3D_SETTING *pUserSetting;     // built-in 3D settings, may be null
    uint32_t serverOnly;                  // non-zero: the server alone, without service
    uint32_t deviceWord;                  // not read
    HWM_PCI_CONFIG_SPACE *pciConfig;
    void *deviceMemory;
    uint32_t **createdFlag;  // when set, **createdFlag becomes 1 once the server stands
    uint32_t lastWord;       // 1
} D3D9DRVARG_CREATECHIPDEVICE;

class KQG_EXPORT DUZ2Device9_exc : public ChipDevice {
public:
    // Builds the device in its own memory (ChipDevice::Create has made the object): the
    // statistics, the server, the hardware context, the shader states, the initial
    // hardware state and the 3D-blit template. The first failing step's status.
    long Create(D3D9DRVARG_CREATECHIPDEVICE *pArgs);

    long Destroy() override;
    long SetPalette(const _D3DDDIARG_SETPALETTE *pArgs) override;
    long CreateResource(_D3D9DRV_CREATERESOURCE *pArgs) override;
    long DestroyResource(void *hResource) override;
    long OpenResource(D3D9DRV_OPENRESOURCE *pArgs) override;
    long WrapResource(_KQG_VADRVARG_WRAPRESOURCE *pArgs) override;
    long Lock(_D3DDDIARG_LOCK *pArgs) override;
    long Unlock(_D3DDDIARG_UNLOCK *pArgs) override;
    long Blt(const _D3DDDIARG_BLT *pArgs) override;
    long ColorFill(const _D3DDDIARG_COLORFILL *pArgs) override;
    long DeinterlaceBlt(const _D3DDDIARG_BLT *pArgs, int mode) override;
    long AlphaBlt(const __KQG_VIDEO_BLT_ARG *pArgs) override;
    long CreateDecodeDevice(_D3DDDIARG_CREATEDECODEDEVICE *pArgs) override;
    long DestroyDecodeDevice(void *hDevice) override;
    long SetDecodeRenderTarget(const _D3DDDIARG_SETDECODERENDERTARGET *pArgs) override;
    long DecodeBeginFrame(_D3DDDIARG_DECODEBEGINFRAME *pArgs) override;
    long DecodeEndFrame(_D3DDDIARG_DECODEENDFRAME *pArgs) override;
    long DecodeExecute(const _D3DDDIARG_DECODEEXECUTE *pArgs) override;
    long DecodeExtensionExecute(const _D3DDDIARG_DECODEEXTENSIONEXECUTE *pArgs) override;
    long CreateVideoProcessDevice(_D3DDDIARG_CREATEVIDEOPROCESSDEVICE *pArgs) override;
    long DestroyVideoProcessDevice(void *hDevice) override;
    long VideoProcessBeginFrame(void *hDevice) override;
    long VideoProcessEndFrame(_D3DDDIARG_VIDEOPROCESSENDFRAME *pArgs) override;
    long SetVideoProcessRenderTarget(const _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET *pArgs) override;
    long VideoProcessBlt(const _D3DDDIARG_VIDEOPROCESSBLT *pArgs) override;
    long CreateExtensionDevice(_D3DDDIARG_CREATEEXTENSIONDEVICE *pArgs) override;
    long DestroyExtensionDevice(void *hDevice) override;
    long ExtensionExecute(const _D3DDDIARG_EXTENSIONEXECUTE *pArgs) override;
    long CreateOverlay(_D3DDDIARG_CREATEOVERLAY *pArgs) override;
    long UpdateOverlay(const _D3DDDIARG_UPDATEOVERLAY *pArgs) override;
    long FlipOverlay(const _D3DDDIARG_FLIPOVERLAY *pArgs) override;
    long GetOverlayColorControls(_D3DDDIARG_GETOVERLAYCOLORCONTROLS *pArgs) override;
    long SetOverlayColorControls(const _D3DDDIARG_SETOVERLAYCOLORCONTROLS *pArgs) override;
    long DestroyOverlay(const _D3DDDIARG_DESTROYOVERLAY *pArgs) override;
    long DestroyDevice() override;
    long HideOverlay(const _KQG_HIDEOVERLAY_ARGS *pArgs) override;
    long Present(D3DDRVARG_PRESENT *pArgs) override;
    long CreatePalette(unsigned int count, void **phPalette) override;
    long DestoryPalette(void *hPalette) override;
    long CopyMemFromSys(const void *pSource, void *pDestination, unsigned long bytes) override;
    long GetPitch(_KQG_GETPITCH_ARGS *pArgs) override;
    long cmBroadCast(CMARG_BROADCAST *pArgs) override;
    long CreateResourceForGLTexture(__KQG_CRAETE_RESOURCE_FROMTEXTURE *pArgs) override;
    long DestroyResourceForGLTexture(__KQG_DESTROY_RESOURCE_FORTEXTURE *pArgs) override;
    long AquireObject(__KQG_AUQIRE_OBJECT *pArgs) override;
    long ReleaseObject(__KQG_RELEASE_OBJECT *pArgs) override;
    long GetResourceInfo(__KQG_GET_RESOURCE_INFO *pArgs) override;
    long LockandUnlockBITSBuffer(_LockBITS *pArgs) override;
    long SetCodecSurfaces(_SETSURFACES *pArgs) override;
    __SvcAllocation *GetHWContextAllocation() override;

    // The operations the device adds after the interface's.
    virtual long SetDisplayMode(D3DDRVARG_SETDISPLAYMODE *pArgs);
    // Submits every GPU context's commands (a no-op dword keeps the call from being empty):
    // 0, DUZ2_STATUS_NO_COMMAND_SPACE, or the status of a submission the kernel refused.
    virtual long Flush();
    virtual long GetCaptureAllocationHandle(_D3DDDIARG_GETCAPTUREALLOCATIONHANDLE *pArgs);
    virtual long CaptureToSysMem(const _D3DDDIARG_CAPTURETOSYSMEM *pArgs);

    // Command space of the selected GPU context between the pair, written through
    // cmdBufCursor: 0, or DUZ2_STATUS_NO_COMMAND_SPACE with nothing reserved.
    long GetCmdBuf(uint32_t dwords);
    long ReleaseCmdBuf();
    // The same over the context's temporary area.
    long GetTmpCmdBuf(uint32_t dwords);
    long ReleaseTmpCmdBuf();

    // A present that shrinks its source: nothing to do, and nothing calls it.
    void PresentShrinkBlt();

    // Places the resource's views at the cursor and advances it past them; 0.
    long CreateResourceViews(D3D9DRV_RESOURCE *pResource, uint8_t **ppCursor);
    // Marks the shader bindings of a resource whose storage changed for a rewrite.
    void RebindResource(D3D9DRV_RESOURCE *pResource);

    uint32_t ddiVersion;
    uint32_t ddiRevision;
    __ServiceRec *service;
    uint32_t deviceKind;
    DUZ2Server_exc *server;  // directly behind the device part
    uint32_t *cmdBufBegin;
    uint32_t *cmdBufCursor;
    uint32_t *tmpCmdBufBegin;
    uint32_t tmpCmdBufDwords;
    MM_ALLOCATION_EXC hwContextAllocation[2];
    uint32_t *bufferHead;  // the first dword of the buffer opened last
    STM_SHADER_STATE_EXC vsState;
    STM_SHADER_STATE_EXC gsState;
    STM_SHADER_STATE_EXC psState;
    STM_SSAS_CB_INFO ssAsCbInfo;
    SCM_COMPILERINFO_EXC compilerInfo;
    SCMARG_RECOMPILESHADER_EXC recompileArg;
    UTIL_INSTANCE_CACHE *allocationCache;  // MM_ALLOCATION_EXC instances
    uint32_t gpuContextCount;
    VPM9_STATISTICS *statistics;  // null: the device counts nothing
    int32_t statisticsShmId;
    int32_t statisticsSemId;
    HWM_PCI_CONFIG_SPACE *pciConfig;
    // The overlay devices this device made and has not freed, linked through their
    // nextDevice: the overlay slots take only these.
    DUZ2OverlayDevice9_exc *overlayDevices;
    // The decode devices this device made and has not destroyed, linked through their
    // nextDevice: each is told of a resource before it is destroyed.
    DUZ2DecodeDevice9_exc *decodeDevices;

private:
    // What the creation of a resource over opened allocations prints when it fails.
    struct OpenedMessages {
        const char *outOfMemory;
        const char *creationFailed;
        const char *viewsFailed;
    };

    long InitHardwareContext();
    long InitShaderStates();
    long InitHardwareState();
    void BufferOpened(CMARG_BROADCAST *pArgs);
    void BufferClosing(CMARG_BROADCAST *pArgs);
    void ReleaseAllocationCache();
    void ReleaseStages();
    void CreateSyncObjects(D3D9DRV_RESOURCE *pResource);
    void CreateHostCopy(D3D9DRV_RESOURCE *pResource, uint32_t bytes);
    void FreeHostCopy(D3D9DRV_RESOURCE *pResource);
    void DiscardReadBackSurfaces();
    bool OpenShared(uint32_t sharedHandle, __SvcOpenResourceRec *pOpen);
    // The overlay device of a handle, or null when the handle names none of the list.
    DUZ2OverlayDevice9_exc *OverlayOf(const void *hOverlay) const;
    long CreateOpened(const RM_RESOURCE_EXC &description, __SvcOpenResourceRec *pOpen,
                      const OpenedMessages &messages, D3D9DRV_RESOURCE **ppRecord);
};

// Bytes of the device part: the server starts this far into the device memory.
constexpr uint32_t DUZ2_DEVICE_PART_SIZE =
    (sizeof(DUZ2Device9_exc) + alignof(DUZ2Server_exc) - 1) / alignof(DUZ2Server_exc) *
    alignof(DUZ2Server_exc);
