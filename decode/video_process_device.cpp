// The video-process device's creation, render target and teardown, its video-memory
// copies, and the teardown of a resource's video records.
#include "decode/DUZ2VideoProcess9_exc.h"

#include <sys/shm.h>

#include <cstdarg>
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/video_memory_copy.h"
#include "device/DUZ2Device9_exc.h"
#include "device/d3d9drv.h"
#include "device/dxva_guids.h"
#include "device/sysv_ipc.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

// Builds the device object in place over cleared memory, points it at the surface it renders to,
// and takes it apart again. Both creation paths set up the temporary pool, then the patch manager,
// then the VPP work memory. CreateInternal also turns a GUID into a process mode, while
// CreateExtension attaches the shared override segment that decides on stereo output.
// SetRenderTarget leaves its choice in renderTarget and renderTargetSub, where later renders find
// it. The copy overloads share one fence counter kept on the device. Destroy releases what the
// members hold but not the object's own memory, which its owner frees afterwards.
constexpr uint32_t kOutOfMemory = 0x80000002;
constexpr uint32_t kInvalidArgument = 0x80000003;
// A positive value, so a test of the sign bit alone does not see it as a failure; SetRenderTarget
// compares with 0.
constexpr uint32_t kNoCompanion = 1;
// Bit 5, value 0x20, of KQGDW_VideoSigMode. Without it the video-process copies append neither a
// wait nor a fence.
constexpr uint32_t kRealFences = 1u << 5;
// The patch manager's last creation word.
constexpr uint32_t kManagerAux = 10;
// The trace lines' buffers.
constexpr size_t kTraceLine = 60;
// The render-target line's format text alone is longer than 60 characters, before its values are
// filled in.
constexpr size_t kTargetTraceLine = 160;
// The work allocations of the post-processing blit.
constexpr uint32_t kAuxSmallBytes = 1024;
constexpr uint32_t kAuxLargeBytes = 4800;
// The stereo bits the override segment selects.
constexpr uint32_t kStereoA = 0x01;
constexpr uint32_t kStereoB = 0x40;
constexpr uint32_t kStereoC = 0x80;
// The stereo companion: a picture twice the target's 64-row-aligned height plus a gap.
constexpr uint32_t kCompanionRowAlign = 64;
constexpr uint32_t kCompanionGap = 128;
// Status-byte bits a new render target starts without: skipDisplay and bits 6 and 7.
constexpr uint8_t kTargetStatusCleared = RM_VIDEO_SKIP_DISPLAY | 0xC0;

struct ProcessModeEntry {
    // Matched by the bytes it points to, so a caller may pass its own copy of the GUID.
    const KQG_GUID *guid;
    VPM9_PROCESSMODE_EXC mode;
    const char *trace;
};

// A GUID without an entry here is refused by CreateInternal and by vpmiKnownProcessMode, so a new
// mode has to be added to this table.
const ProcessModeEntry kProcessModes[] = {
    {&DXVADDI_VideoProcProgressiveDevice, VPM9_PROCESS_PROGRESSIVE, "  VIDEOPROCESS_PROGRESSIVE \r\n"},
    {&DXVADDI_VideoProcBobDevice, VPM9_PROCESS_BOB, "  VIDEOPROCESS_BOB \r\n"},
    {&KQ_DeinterlaceMedianDevice, VPM9_PROCESS_MEDIAN, "  VIDEOPROCESS_MEDIAN \r\n"},
    {&KQ_VideoAutoTestDevice, VPM9_PROCESS_AUTOTEST, "  VIDEOPROCESS_AUTOTEST \r\n"},
    {&DXVADDI_VideoProcKQEncodeDevice, VPM9_PROCESS_ENCODE, "  VIDEOPROCESS_UNKNOWN \r\n"},
};

// GUID records are compared as their 24 bytes.
const ProcessModeEntry *processModeOf(const KQG_GUID *guid)
{
    // memcmp must not be given a null pointer, so a missing GUID counts as an unknown mode.
    if (!guid)
        return nullptr;
    for (const ProcessModeEntry &entry : kProcessModes)
        if (memcmp(entry.guid, guid, sizeof(KQG_GUID)) == 0)
            return &entry;
    return nullptr;
}

// Writes *pp on success alone, so a failed allocation leaves the member null and a later
// vpmiCreateVppWork tries it again. No constructor runs on the memory.
template <typename T>
bool allocateZeroed(T **pp, size_t bytes)
{
    void *memory = nullptr;
    if (osAllocMem(static_cast<unsigned>(bytes), OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return false;
    *pp = static_cast<T *>(memory);
    return true;
}

// Takes the pointer by reference and nulls it, so a second release of the same member, such as
// Destroy after Free, does nothing.
template <typename T>
void freeHost(T *&p)
{
    if (p)
        osFreeMem(p);
    p = nullptr;
}

// The status of the last surface destroyed, or the one before without a surface.
uint32_t destroySurface(DUZ2Server_exc *server, RM_RESOURCE_EXC *&surface, uint32_t status)
{
    return surface ? vpmiDestroySurface(server, surface) : status;
}

// The video-process copies' fences: the caller's wait, then fence type 3.
class VideoProcessCopyFences final : public VPM9_CopyFences {
public:
    // Keeps a reference to the device's counter, so the object must not outlive the device; the
    // copies below use it as a local.
    VideoProcessCopyFences(DUZ2Server_exc *server, uint32_t &vppFenceCount, FENCE_TYPE waitType,
                           uint32_t waitValue)
        : server_(server), vppFenceCount_(vppFenceCount), waitType_(waitType), waitValue_(waitValue)
    {
    }
    void AppendWaits(uint32_t **ppCursor) override
    {
        // A wait needs both the option bit and a real fence type; VPM9_NO_FENCE_WAIT skips the
        // wait but does not affect AppendFence.
        if (realFences() && waitType_ != VPM9_NO_FENCE_WAIT)
            vpmi9_WaitInternalFence(server_, ppCursor, waitType_, waitValue_, VPM9_WAIT_AND_FLUSH);
    }
    void AppendFence(uint32_t **ppCursor) override
    {
        if (!realFences())
            return;
        // The call gets the counter's address before the increment, so the fence sent is one above
        // the value held afterwards: 7 after the call gives fence 8.
        GetFenceValue(server_, FENCE_TYPE_VPP, &vppFenceCount_);
        ++vppFenceCount_;
        vpmi9_SendInternalFence(server_, ppCursor, FENCE_TYPE_VPP, vppFenceCount_);
    }

private:
    bool realFences() const { return (server_->options.KQGDW_VideoSigMode & kRealFences) != 0; }

    DUZ2Server_exc *server_;
    uint32_t &vppFenceCount_;
    FENCE_TYPE waitType_;
    uint32_t waitValue_;
};

}  // namespace

// Null stands for no resource, no records or an index past the end, so callers can test the result
// directly. With 2 subresources, index 1 gives a record and index 2 gives null.
RM_VIDEO_RECORD_EXC *vpmiVideoRecord(RM_RESOURCE_EXC *pResource, uint32_t sub)
{
    return pResource && pResource->videoInfo && sub < pResource->subresourceCount ? &pResource->videoInfo[sub]
                                                                                  : nullptr;
}

// Destroys the resource, frees its host record and nulls the caller's pointer through the
// reference. That null is what makes a history or intermediate surface get created again at its
// next use. A null surface returns 0.
uint32_t vpmiDestroySurface(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *&pSurface)
{
    if (!pSurface)
        return 0;
    const int destroyed = rmDestroyResource_exc(pServer, pSurface);
    osFreeMem(pSurface);
    pSurface = nullptr;
    return static_cast<uint32_t>(destroyed);
}

void vpmiTrace(DUZ2Server_exc *pServer, size_t lineSize, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vpmiTraceV(pServer, lineSize, format, args);
    va_end(args);
}

bool vpmiKnownProcessMode(const KQG_GUID *pGuid)
{
    return processModeOf(pGuid) != nullptr;
}

// ---------------------------------------------------------------------------------------
// Creation

uint32_t vpmiCreateVppWork(DUZ2VideoProcess9_exc &d)
{
    // Each piece is made only when its member is still empty, so a repeated call fills the gaps.
    // On failure the pieces already made stay in the members for Destroy to release.
    if ((!d.vppRegs && !allocateZeroed(&d.vppRegs, sizeof(_Vpp_regs))) ||
        (!d.vppCmd && !allocateZeroed(&d.vppCmd, sizeof(uint32_t))) ||
        (!d.vppKickoff && !allocateZeroed(&d.vppKickoff, sizeof(_VPP_Kickoff_Param))))
        return kOutOfMemory;
    uint32_t status = 0;
    if (!d.vppAuxAlloc1.hAllocation) {
        status = d.memMan.CreateAllocation(&d.vppAuxAlloc1, kAuxSmallBytes, MM_POOL_LOCAL);
        // The sign bit marks a failure: 0x80000002 is negative as int32_t, while a positive status
        // passes as success.
        if (static_cast<int32_t>(status) < 0)
            return status;
        void *cpu = nullptr;
        d.memMan.GetAllocationBuffer(&d.vppAuxAlloc1, &cpu, VPM9_ALLOC_WAIT);
        // The clearing depends on getting a CPU pointer, but the buffer is released either way to
        // match the get above.
        if (cpu)
            memset(cpu, 0, kAuxSmallBytes);
        d.memMan.ReleaseAllocationBuffer(&d.vppAuxAlloc1);
    }
    if (!d.vppAuxAlloc2.hAllocation) {
        status = d.memMan.CreateAllocation(&d.vppAuxAlloc2, kAuxLargeBytes, MM_POOL_NONLOCAL);
        if (static_cast<int32_t>(status) < 0)
            return status;
    }
    if (!d.vppAuxAlloc0.hAllocation) {
        status = d.memMan.CreateAllocation(&d.vppAuxAlloc0, kAuxSmallBytes, MM_POOL_LOCAL);
        if (static_cast<int32_t>(status) < 0)
            return status;
    }
    // The status of the last allocation made in this call, or 0 when the three existed already; it
    // is not negative here.
    return status;
}

// Stereo output is on when the outside tool asks for it and the device was made for the
// stereo-progressive mode itself (its GUID object, not an equal copy).
static void takeStereo(DUZ2VideoProcess9_exc &d, const KQG_GUID *pGuid)
{
    const VPM9_COLORCONTROL_SHM *shm = d.overrideSegment;
    if (!shm || !shm->stereoOutput || pGuid != &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT)
        return;
    d.stereoEnabled = 1;
    // The first flag set wins, in the order A, B, C. With none set, stereo is still enabled and
    // stereoFlags keeps its 0.
    if (shm->stereoFlagA)
        d.stereoFlags = kStereoA;
    else if (shm->stereoFlagB)
        d.stereoFlags = kStereoB;
    else if (shm->stereoFlagC)
        d.stereoFlags = kStereoC;
}

uint32_t DUZ2VideoProcess9_exc::CreateExtension(DUZ2Device9_exc *pChipDevice,
                                                D3DDDIARG_CREATEEXTENSIONDEVICE *pArgs)
{
    // The null and zero tests in vpmiCreateVppWork and in the teardown rely on this clearing. A
    // member set before this line would be lost.
    memset(static_cast<void *>(this), 0, sizeof(*this));
    chipDevice = pChipDevice;
    server = pChipDevice->server;
    // 0 can be a valid System V segment identifier, so -1 marks that none is held.
    overrideShmId = -1;
    // The size is still 0 by 0 here, because the extension path takes none from its arguments.
    // prepareFrame sets the pool up again at the first decode-target source of another size.
    tempPool.InitResourcePool(server, sampleWidth, sampleHeight);
    vpmiTrace(server, kTraceLine, "****** VideoProcessExtensionDevice::Creating... ****** \r\n");
    // Every later patch goes through the manager's lists.
    if (memMan.Create(server, VPM9_USAGE_VIDEO_PROCESS, sampleWidth, sampleHeight, kManagerAux) != 0)
        return kOutOfMemory;
    const uint32_t status = vpmiCreateVppWork(*this);
    if (status == kOutOfMemory || static_cast<int32_t>(status) < 0)
        return status;
    // Set once the work memory exists, so the earlier failure returns leave the handle as the
    // caller had it.
    pArgs->hExtension = this;
    void *segment = nullptr;
    // The segment is optional: if the connection fails, overrideSegment stays null, stereo and
    // override stay off, and creation still succeeds.
    if (vpmi9_ConnectCreateShm(VPM9_COLORCONTROL_KEY, sizeof(VPM9_COLORCONTROL_SHM), &overrideShmId,
                               &segment) == 0)
        overrideSegment = static_cast<VPM9_COLORCONTROL_SHM *>(segment);
    takeStereo(*this, pArgs->pGuid);
    return status;
}

uint32_t DUZ2VideoProcess9_exc::Create(DUZ2Device9_exc *pChipDevice,
                                       D3DDDIARG_CREATEVIDEOPROCESSDEVICE *pArgs)
{
    const uint32_t status = CreateInternal(pChipDevice->server, pArgs);
    // chipDevice has to be set after CreateInternal, whose clearing would wipe it, and on success
    // alone, because an unknown GUID has by then freed this object.
    if (status == 0)
        chipDevice = pChipDevice;
    return status;
}

uint32_t DUZ2VideoProcess9_exc::CreateInternal(DUZ2Server_exc *pServer,
                                               D3DDDIARG_CREATEVIDEOPROCESSDEVICE *pArgs)
{
    memset(static_cast<void *>(this), 0, sizeof(*this));
    server = pServer;
    overrideShmId = -1;
    sampleWidth = pArgs->VideoDesc.SampleWidth;
    sampleHeight = pArgs->VideoDesc.SampleHeight;
    sampleFormat = pArgs->VideoDesc.Format;
    // The pool starts with the size as given; the rounding to 16 below is for the patch manager
    // and the stored size.
    tempPool.InitResourcePool(server, sampleWidth, sampleHeight);
    vpmiTrace(server, kTraceLine, "****** VideoProcessDevice::Creating... ****** \r\n");
    const ProcessModeEntry *entry = processModeOf(pArgs->pVideoProcGuid);
    if (!entry) {
        // The object gives back its own memory, so after this return no member may be touched and
        // the caller must not free it again.
        osFreeMem(this);
        return kInvalidArgument;
    }
    processMode = entry->mode;
    // From here on a failure leaves the object allocated and its handle already stored with the
    // caller.
    pArgs->hVideoProcess = this;
    vpmiTrace(server, kTraceLine, "****** VideoProcessDevice::Created successfully ****** \r\n");
    vpmiTrace(server, kTraceLine, "  RT D3DDDIFORMAT = 0x%x, ", pArgs->RenderTargetFormat);
    vpmiTrace(server, kTraceLine, "%s", entry->trace);
    // Rounds up to a multiple of 16: a height of 1080 becomes 1095 and then 1088, while a width of
    // 1920 stays as it is.
    sampleWidth = (sampleWidth + 15) & ~15u;
    sampleHeight = (sampleHeight + 15) & ~15u;
    if (memMan.Create(server, VPM9_USAGE_VIDEO_PROCESS, sampleWidth, sampleHeight, kManagerAux) != 0)
        return kOutOfMemory;
    return vpmiCreateVppWork(*this);
}

// ---------------------------------------------------------------------------------------
// The render target

// The stereo companion of the target, made once per target: 0 or kNoCompanion.
static uint32_t stereoCompanionOf(DUZ2VideoProcess9_exc &d, D3D9DRV_RESOURCE *handle,
                                  RM_RESOURCE_EXC **ppCompanion)
{
    RM_RESOURCE_EXC *target = &handle->resource;
    // Record 0 holds the companion whichever subresource is the target. The caller has checked
    // that the records exist.
    RM_VIDEO_RECORD_EXC &first = target->videoInfo[0];
    first.stereo = 1;
    first.stereoMode = d.stereoFlags;
    // A companion from an earlier call is reused; the stereo mode above is still refreshed each
    // time.
    if (!first.stereoCompanion) {
        const RM_SUBRESOURCEINFO_EXC &s = target->subresources[0];
        VPM9_CREATERESOURCE_ARG_EXC request{};
        request.format = target->format;
        request.rmFlags.bytes[2] = RM_FLAG2_VIDEO_SURFACE;
        request.rmFlags.bytes[5] = RM_FLAG5_ALLOCATION_PER_SUBRESOURCE;
        request.rmFlags.bytes[12] = 1;
        request.surfaceCount = handle->surfaceCount;
        request.width = s.width;
        // For a height of 1080 the aligned height is 1088, so the companion is 2 * 1088 + 128 =
        // 2304 rows high.
        request.height = 2 * ((s.height + kCompanionRowAlign - 1) & ~(kCompanionRowAlign - 1)) + kCompanionGap;
        // Creation writes straight into the record, which is how the companion is found at the
        // next call.
        request.result = &first.stereoCompanion;
        if (static_cast<int32_t>(vpmi9_CreateTempResource_exc(d.server, &request)) < 0)
            return kNoCompanion;
    }
    *ppCompanion = first.stereoCompanion;
    return 0;
}

uint32_t DUZ2VideoProcess9_exc::SetRenderTarget(const D3DDDIARG_SETVIDEOPROCESSRENDERTARGET *pArgs)
{
    D3D9DRV_RESOURCE *handle = pArgs->hRenderTarget;
    const uint32_t sub = pArgs->RenderTargetIndex;
    // Checked before any member changes, so a refused call leaves the previous target in force.
    if (!handle || sub >= handle->resource.subresourceCount)
        return kInvalidArgument;
    RM_RESOURCE_EXC *target = &handle->resource;
    // Setting the same picture again is not traced, which keeps a per-frame call from filling the
    // log.
    if (target != tracedTarget || sub != tracedTargetSub)
        vpmiTrace(server, kTargetTraceLine,
              "                        VideoProc SetRT: 0x%08lx[%d], D3DDDIFormat=0x%08x, "
              "Width=%d, Height=%d\r\n",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)), sub, handle->ddiFormat, target->width, target->height);
    // The handle stays the caller's even when a companion replaces renderTarget below; probeEncode
    // locks the surface through this handle.
    renderTargetHandle = handle;
    tracedTarget = renderTarget = target;
    tracedTargetSub = renderTargetSub = sub;
    target->flags.bytes[5] |= RM_FLAG5_VIDEO_PROCESS_TARGET;
    if (stereoEnabled && target->videoInfo) {
        RM_RESOURCE_EXC *companion = nullptr;
        // If this fails, the caller's own surface stays set as the render target.
        if (stereoCompanionOf(*this, handle, &companion) != 0)
            return kNoCompanion;
        tracedTarget = renderTarget = companion;
        companion->flags.bytes[5] |= RM_FLAG5_VIDEO_PROCESS_TARGET;
    }
    // The index was checked against the caller's surface, but renderTarget may now be the
    // companion, so its own count is tested as well.
    if (renderTarget->videoInfo && sub < renderTarget->subresourceCount)
        renderTarget->videoInfo[sub].status1 &= static_cast<uint8_t>(~kTargetStatusCleared);
    return 0;
}

// Nothing is opened per frame; set-up happens inside the render, in prepareFrame.
uint32_t DUZ2VideoProcess9_exc::BeginFrame()
{
    return 0;
}

uint32_t DUZ2VideoProcess9_exc::EndFrame()
{
    return 0;
}

// ---------------------------------------------------------------------------------------
// Teardown

// The blit path's host buffers, staging surface, own sub-stream surfaces (each owned
// flag acted on cleared) and scratch memory.
static uint32_t releaseBlitState(DUZ2VideoProcess9_exc &d, uint32_t status)
{
    // Passes the status through the releases, so a later surface's result replaces an earlier one.
    VPM9_VPP_SUBSTREAM_MAN_EXC &b = d.blitState;
    freeHost(b.hostBuffer);
    freeHost(b.hostBuffer2);
    b.hostBufferSize = b.hostBuffer2Size = 0;
    status = destroySurface(d.server, b.staging, status);
    for (uint32_t i = 0; i < VPM9_VPP_SUBSTREAMS; ++i) {
        // A borrowed surface belongs to someone else and must not be destroyed here, nor one
        // without the owned flag.
        if ((b.streams[i].flags & VPM9_SUBSTREAM_BORROWED) || !(b.owned[i] & VPM9_SUBSTREAM_OWNED))
            continue;
        status = destroySurface(d.server, b.surfaces[i], status);
        b.owned[i] &= static_cast<uint8_t>(~VPM9_SUBSTREAM_OWNED);
    }
    // The loop variable is a reference so that freeHost nulls the array's slot and not a copy.
    for (void *&scratch : b.scratch)
        freeHost(scratch);
    freeHost(b.scratchSingle);
    // Resets what is left, borrowed pointers included. It must come last, since the releases above
    // read these fields.
    b = VPM9_VPP_SUBSTREAM_MAN_EXC{};
    return status;
}

uint32_t DUZ2VideoProcess9_exc::Free()
{
    // The field history, the pool, the patch manager and the work memory stay until Destroy.
    uint32_t status = releaseBlitState(*this, 0);
    status = destroySurface(server, denoiseHistory, status);
    return destroySurface(server, rgbIntermediate, status);
}

uint32_t DUZ2VideoProcess9_exc::Destroy()
{
    vpmiTrace(server, kTraceLine, "****** VideoProcessDevice::Destroy ****** \r\n");
    // An encode context that ended without its mailbox's destruction still holds its
    // encoder.
    if (pDecodeDevice)
        DestroyEncoder();
    tempPool.Destroy();
    memMan.Destroy();
    uint32_t status = releaseBlitState(*this, 0);
    status = destroySurface(server, denoiseHistory, status);
    status = destroySurface(server, fieldHistory, status);
    status = destroySurface(server, rgbIntermediate, status);
    for (MM_ALLOCATION_EXC *a : {&vppAuxAlloc0, &vppAuxAlloc1, &vppAuxAlloc2})
        if (a->hAllocation)
            memMan.DestroyAllocation(a);
    freeHost(vppRegs);
    freeHost(vppCmd);
    freeHost(vppKickoff);
    if (overrideSegment) {
        // Must precede the detach, after which the segment's address is no longer valid.
        overrideSegment->driverActive = 0;
        // The segment stays for the outside tool; only this device's attachment goes.
        shmdt(overrideSegment);
        overrideSegment = nullptr;
    }
    return status;
}

// ---------------------------------------------------------------------------------------
// Video-memory copies

uint32_t DUZ2VideoProcess9_exc::Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned char *pSrc,
                                            unsigned int len, FENCE_TYPE waitType,
                                            unsigned int waitValue)
{
    // The fence object lives for this one copy, while the counter it advances stays on the device
    // and is shared by the three overloads.
    VideoProcessCopyFences fences(server, vppFenceCount, waitType, waitValue);
    return vpmiCopyFromHost(server, fences, pDst, 0, pSrc, len, false);
}

uint32_t DUZ2VideoProcess9_exc::Videomemcpy(unsigned char *pDst, MM_ALLOCATION_EXC *pSrc,
                                            unsigned int len, FENCE_TYPE waitType,
                                            unsigned int waitValue)
{
    VideoProcessCopyFences fences(server, vppFenceCount, waitType, waitValue);
    return vpmiCopyToHost(server, fences, pDst, pSrc, 0, len);
}

uint32_t DUZ2VideoProcess9_exc::Videomemcpy(MM_ALLOCATION_EXC *pDst, MM_ALLOCATION_EXC *pSrc,
                                            unsigned int len, FENCE_TYPE waitType,
                                            unsigned int waitValue)
{
    VideoProcessCopyFences fences(server, vppFenceCount, waitType, waitValue);
    // Both offsets are 0, so the copy runs from the start of one allocation to the start of the
    // other.
    return vpmiCopyVideo(server, fences, pDst, 0, pSrc, 0, len, true);
}

// ---------------------------------------------------------------------------------------
// A resource's video records

uint32_t vpm9_DestroyDummyVideoProcessDevice_exc(RM_RESOURCE_EXC *pResource)
{
    // The caller must have checked that the records exist; vpm9_DeleteVideoInfo_exc does so. The
    // device pointer is kept in record 0.
    RM_VIDEO_RECORD_EXC &first = pResource->videoInfo[0];
    auto *device = static_cast<DUZ2VideoProcess9_exc *>(first.videoProcessDevice);
    if (!device)
        return 0;
    // Read now because the device is freed before the server is needed again.
    DUZ2Server_exc *server = device->server;
    // Destroy needs the object's members and leaves its memory, so the free has to follow it.
    device->Destroy();
    osFreeMem(device);
    first.videoProcessDevice = nullptr;
    // Drops the server's reference if it names this device, so that it does not point to freed
    // memory.
    if (server->attachedVideoProcess == device)
        server->attachedVideoProcess = nullptr;
    return 0;
}

uint32_t vpm9_DeleteVideoInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    if (!pResource || !pResource->videoInfo)
        return 0;
    vpm9_DestroyDummyVideoProcessDevice_exc(pResource);
    // The device goes first, then the auxiliary surface of a decode target, which may be null. The
    // record array itself stays allocated here.
    if (rmFlag(pResource, 5, RM_FLAG5_DECODE_TARGET))
        vpmiDestroySurface(pServer, pResource->videoInfo[0].auxiliarySurface);
    return 0;
}
