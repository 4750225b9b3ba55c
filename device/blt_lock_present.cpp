/*
 * Carries out the device's copies, fills, processor locks and presents by sorting each request
 * between the VPP engine, the resource manager and the kernel. Video pictures are locked here: the
 * mapped handle, the processor address and the lock count stay in the picture's own lock record,
 * even when a linear copy is what the kernel mapped. Other surfaces go to the resource manager.
 * Lock and Unlock sort with the same test, so an unlock meets the state its lock left. A present
 * prepares its source first, then flushes the recorded commands, then hands both allocations to
 * the command manager.
 */
#include "device/blt_lock_present.h"

#include "decode/DUZ2VideoProcess9_exc.h"

#include <cstring>

#include "core/hwm_counter_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_lock_exc.h"
#include "device/DUZ2Device9_exc.h"
#include "device/d3d9drv.h"
#include "device/vpm9_blt.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

namespace {

// The function word of a blit record that asks for the video-process render.
constexpr uint32_t kVideoProcessRender = 48;
constexpr uint32_t kSignatureIssueAndDump = 2;
// The kernel lock's flag byte of a video picture: processor access, read only, write
// only, neither flush nor wait, and the two hints.
constexpr uint32_t kKernelCpuAccess = 0x10;
constexpr uint32_t kKernelReadOnly = 0x01;
constexpr uint32_t kKernelWriteOnly = 0x02;
constexpr uint32_t kKernelNoWait = 0x80;
constexpr uint32_t kKernelSimulatorNoWait = 0x04;
constexpr uint32_t kKernelDirect = 0x40;
// The shadow kinds of a lock and of a present.
constexpr uint32_t kShadowForLock = 1;
constexpr uint32_t kShadowForPresent = 3;
// Ceiling of an allocation's lock count: a lock that finds 255 is refused instead of incrementing.
constexpr uint8_t kMaxLocks = UINT8_MAX;

// The status of a VPP blit or fill as the slots answer it: the set-up failure (no host
// memory) as out of memory, the others as they are.
long vppStatus(uint32_t status)
{
    // Going through int32_t makes a status with its top bit set a negative long even where long
    // has 64 bits; widened unsigned, 0x80000002 would be positive and pass every `status < 0`
    // test.
    return static_cast<int32_t>(vpmiDeviceStatus(status));
}

RM_RESOURCE_EXC *resourceOf(void *hResource)
{
    // A null handle stays a null resource that callers can test for, instead of the address of a
    // member in a record that does not exist.
    return hResource ? &d3d9drvResource(hResource)->resource : nullptr;
}

D3DDDI_RESOURCEFLAGS ddiFlagsOf(const D3D9DRV_RESOURCE *record)
{
    D3DDDI_RESOURCEFLAGS flags{};
    flags.Value = record->ddiFlags;
    return flags;
}

// Decode targets and buffers, overlay surfaces, and surfaces of a packed or planar video
// format that are no textures.
bool isVideoSurface(const D3D9DRV_RESOURCE *record)
{
    const D3DDDI_RESOURCEFLAGS flags = ddiFlagsOf(record);
    const RM_RESOURCE_EXC *r = &record->resource;
    if (flags.DecodeRenderTarget || flags.DecodeCompressedBuffer || flags.Overlay)
        return true;
    // The flags above win over Texture: a texture that is also a decode target counts as video,
    // while a plain texture in a packed format goes to the resource manager. Lock and Unlock both
    // rely on this answer, so a change here moves both together.
    return !flags.Texture &&
           (rmFlag(r, 0, RM_FLAG0_TWO_PIXEL_PACKED) || rmFlag(r, 1, RM_FLAG1_VIDEO_FORMAT));
}

// The VPP engine copies NV12 and video YUY2 sources, into NV12 destinations, and into YUY2
// destinations from video sources.
bool bltByVpp(const RM_RESOURCE_EXC *src, const RM_RESOURCE_EXC *dst)
{
    // The flag is read from the source alone. NV12 on either side is enough for the VPP engine,
    // but a YUY2 destination filled from an ordinary RGB surface goes to the resource manager.
    const bool videoSource = rmFlag(src, 2, RM_FLAG2_VIDEO_SURFACE);
    return src->format == HW_FORMAT_NV12 || (src->format == HW_FORMAT_YUY2 && videoSource) ||
           dst->format == HW_FORMAT_NV12 || (dst->format == HW_FORMAT_YUY2 && videoSource);
}

// A VPP blit of the rectangles with everything else 0: the colour tables are loaded and
// the BT.601 matrices used.
VPM9_BLT_ARG_EXC vppBlt(RM_RESOURCE_EXC *src, uint32_t srcSub, const RECT &srcRect,
                        RM_RESOURCE_EXC *dst, uint32_t dstSub, const RECT &dstRect)
{
    VPM9_BLT_ARG_EXC blt{};
    blt.src = src;
    blt.srcSub = srcSub;
    blt.srcRect = srcRect;
    blt.dst = dst;
    blt.dstSub = dstSub;
    blt.dstRect = dstRect;
    return blt;
}

DUZ2_BOX boxOf(const RECT &rect)
{
    // Front 0 and back 1 make the box one slice deep; with both 0 it would hold nothing.
    return {rect.left, rect.top, rect.right, rect.bottom, 0, 1};
}

// The resource manager's blit of one subresource, with the colour key and the
// destination's rotation as the blit flags ask.
long resourceManagerBlt(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *src, uint32_t srcSub,
                        const RECT &srcRect, RM_RESOURCE_EXC *dst, const _D3DDDIARG_BLT &args)
{
    RMARG_BLT_EXC blt{};
    blt.src = src;
    blt.dst = dst;
    blt.srcSubresource = srcSub;
    blt.dstSubresource = args.DstSubResourceIndex;
    blt.count = 1;
    blt.srcBox = boxOf(srcRect);
    blt.dstBox = boxOf(args.DstRect);
    blt.colorKey = args.ColorKey;
    if (args.Flags & D3DDDI_BLT_COLORKEY)
        blt.bltFlags[0] |= RM_BLT0_COLOR_KEY;
    // The mask keeps the rotation to three bits, so that a larger value cannot reach the flag bits
    // above its field.
    if (args.Flags & D3DDDI_BLT_ROTATE)
        blt.bltFlags[0] |= static_cast<uint8_t>((dst->rotation & 7) << RM_BLT0_ROTATION_SHIFT);
    return rmBlt_exc(pServer, &blt);
}

// A copy of the source rectangle in a temporary resource of one subresource, for a blit
// of a subresource onto itself. 0x80000002 (nothing made) when it cannot be created;
// otherwise 0 with the copy's status in *pCopyStatus.
long makeTemporaryCopy(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *src, uint32_t srcSub,
                       const RECT &rect, RM_RESOURCE_EXC **ppTemporary, long *pCopyStatus)
{
    // The size of a resource record depends on what it describes, so it is calculated for one
    // subresource of this format before memory is taken. A size of zero counts as a failed
    // allocation.
    RMARG_CALC_EXC size{};
    size.count = 1;
    size.depth = 1;
    size.dimension = RM_DIMENSION_SURFACE;
    size.format = src->format;
    const uint32_t bytes = rmCalcPrivateResourceSize_exc(pServer, &size);
    void *memory = nullptr;
    if (bytes == 0 || osAllocMem(bytes, OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return DUZ2_STATUS_OUT_OF_MEMORY;
    auto *temporary = static_cast<RM_RESOURCE_EXC *>(memory);
    temporary->pool = MM_POOL_LOCAL;
    temporary->dimension = RM_DIMENSION_SURFACE;
    // The copy gets the source's full size, not the rectangle's, so that coordinates stay valid: a
    // rectangle from (100,50) to (200,150) lands at the same place, and Blt reads it there with
    // srcRect unchanged.
    temporary->width = src->width;
    temporary->height = src->height;
    // One subresource: one mip of one array slice.
    temporary->depth = temporary->mipLevels = temporary->arraySize = 1;
    temporary->subresourceCount = 1;
    temporary->sampleCount = 1;
    temporary->format = src->format;
    RMARG_CREATERESOURCE_EXC create{};
    create.resource = temporary;
    if (rmCreateResource_exc(pServer, &create) < 0) {
        // Even a resource whose creation failed is handed to the destroy call before its record is
        // freed, so the caller has nothing to release.
        rmDestroyResource_exc(pServer, temporary);
        osFreeMem(temporary);
        return DUZ2_STATUS_OUT_OF_MEMORY;
    }
    RMARG_BLT_EXC copy{};
    copy.src = src;
    copy.dst = temporary;
    copy.srcSubresource = srcSub;
    copy.count = 1;
    copy.srcBox = copy.dstBox = boxOf(rect);
    *pCopyStatus = rmBlt_exc(pServer, &copy);
    *ppTemporary = temporary;
    // Zero even when the copy failed: the temporary belongs to the caller from here on and must be
    // destroyed, which a negative result would hide.
    return 0;
}

long destroyTemporary(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *temporary)
{
    const long status = rmDestroyResource_exc(pServer, temporary);
    // The record's memory came from osAllocMem, apart from the resource's creation, so it is freed
    // here whatever the destroy call answered.
    osFreeMem(temporary);
    return status;
}

long firstFailure(std::initializer_list<long> statuses)
{
    // The order of the list is the order of precedence: {0, -5, -7} gives -5. Positive results
    // count as success and come out as 0.
    for (long status : statuses)
        if (status < 0)
            return status;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Locks of video pictures

// Where a lock of a picture maps: the picture's own allocation, or the first allocation
// of a linear copy of a tiled picture, whose subresource 0 holds the picture.
struct LockTarget {
    // Points into the record of the picture or of its copy and is not owned, so it is good only
    // while that resource exists.
    MM_ALLOCATION_EXC *allocation = nullptr;
    uint32_t offset = 0;  // of the picture in the mapping
    uint32_t pitch = 0;
};

bool throughLinearCopy(const RM_RESOURCE_EXC *r)
{
    // A linear picture, or a tiled one that is neither a decode target nor NV12, is mapped through
    // its own allocation.
    return vpmiIsTiled(r) && (rmFlag(r, 5, RM_FLAG5_DECODE_TARGET) || r->format == HW_FORMAT_NV12);
}

// The read-back entry of a picture index; the table has no entry beyond its 24.
RM_RESOURCE_EXC *readBackEntry(const DUZ2Server_exc *pServer, uint32_t sub)
{
    return sub < DUZ2_READ_BACK_SURFACES ? pServer->readBackSurfaces[sub] : nullptr;
}

LockTarget copyTarget(RM_RESOURCE_EXC *copy)
{
    // The pitch must be the copy's: its linear rows need not be as long as those of the tiled
    // picture.
    return {&copy->allocations[0], 0, copy->subresources[0].pitch};
}

LockTarget ownTarget(const RM_RESOURCE_EXC *r, uint32_t sub, MM_ALLOCATION_EXC *own)
{
    // A mapping starts at the beginning of the allocation, which may hold several subresources;
    // the first slice's offset leads to this one.
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[sub];
    return {own, s.slices[0].offset, s.pitch};
}

// The target the open lock of the picture mapped, among those that still exist; false
// when it is gone.
bool findMappedTarget(const DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t sub,
                      MM_ALLOCATION_EXC *own, LockTarget *pTarget)
{
    // The target is found by the handle the first lock stored, not by choosing again, because the
    // choice may have changed since. If that lock mapped the shadow with handle 7 and a read-back
    // entry with handle 9 appeared later, choosing again would give 9, while the open mapping is
    // that of 7.
    if (throughLinearCopy(r)) {
        for (RM_RESOURCE_EXC *copy : {readBackEntry(pServer, sub), r->shadow}) {
            if (copy && copy->allocations[0].hAllocation == own->lockedAllocation) {
                *pTarget = copyTarget(copy);
                return true;
            }
        }
    }
    *pTarget = ownTarget(r, sub, own);
    // A tiled picture whose copies no longer match also ends here. On false the target is filled
    // in but names something that is not mapped, so callers must not use it.
    return own->hAllocation == own->lockedAllocation;
}

// The linear copy a first lock of a tiled picture maps: its read-back entry, else the
// shadow, made when missing and refreshed from the picture on the VPP engine.
long chooseLockTarget(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t sub,
                      MM_ALLOCATION_EXC *own, LockTarget *pTarget)
{
    if (!throughLinearCopy(r)) {
        *pTarget = ownTarget(r, sub, own);
        return 0;
    }
    // An existing read-back entry is mapped as it stands, without a blit; the shadow below is
    // refreshed at every first lock that reaches it.
    if (RM_RESOURCE_EXC *entry = readBackEntry(pServer, sub)) {
        *pTarget = copyTarget(entry);
        return 0;
    }
    RMARG_CREATERESOURCE_EXC request{};
    request.source.master = r;
    request.existing.subresource = sub;
    request.shadowKind = kShadowForLock;
    long status = rmGetShadowResource_exc(pServer, &request, 1);
    if (status < 0)
        return status;
    // The whole picture is copied whatever area or access the lock asks for, into subresource 0 of
    // the shadow, which is made for this one subresource.
    const RECT whole = {0, 0, static_cast<int32_t>(r->width), static_cast<int32_t>(r->height)};
    VPM9_BLT_ARG_EXC refresh = vppBlt(r, sub, whole, r->shadow, 0, whole);
    status = vppStatus(vpm9_Blt_exc(pServer, &refresh));
    if (status < 0)
        return status;
    // Set only after the refresh has succeeded; both failures above return before it.
    pServer->readBackCopy = 1;
    *pTarget = copyTarget(r->shadow);
    return 0;
}

uint32_t kernelLockFlags(const D3D9DRV_RESOURCE *record, uint32_t lockFlags)
{
    uint32_t flags = kKernelCpuAccess | (lockFlags & D3DDDI_LOCK_READONLY ? kKernelReadOnly : 0) |
                     (lockFlags & D3DDDI_LOCK_WRITEONLY ? kKernelWriteOnly : 0);
    const D3DDDI_RESOURCEFLAGS ddi = ddiFlagsOf(record);
    if (ddi.DecodeCompressedBuffer) {
        // A read-only lock of a compressed buffer with no flush gives 0x10 | 0x01 | 0x80 = 0x91,
        // or 0x15 when pfnCModelFlushEngine is set. lockFirst tests for 0x80 alone, so in the
        // second case it still flushes.
        if (lockFlags & D3DDDI_LOCK_NO_FLUSH)
            flags |= pfnCModelFlushEngine ? kKernelSimulatorNoWait : kKernelNoWait;
    } else if (rmFlag(&record->resource, 9, RM_FLAG9_DIRECT_LOCK) && !ddi.DecodeRenderTarget) {
        flags |= kKernelDirect;
    }
    return flags;
}

void answerLock(_D3DDDIARG_LOCK *pArgs, uint64_t address, uint32_t pitch)
{
    pArgs->pSurfData = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    pArgs->Pitch = pArgs->SlicePitch = pitch;
}

// A further lock of a picture shares the first one's mapping.
long lockAgain(DUZ2Server_exc *pServer, _D3DDDIARG_LOCK *pArgs, RM_RESOURCE_EXC *r,
               MM_ALLOCATION_EXC *own)
{
    LockTarget target;
    // The flags of a further lock are not looked at: it shares the access the first one asked for.
    // Without an open mapping, or when the mapped allocation is gone, there is no address to share
    // and the lock is refused with the count unchanged.
    if (!own->cpuMapping || own->lockCount == kMaxLocks ||
        !findMappedTarget(pServer, r, pArgs->SubResourceIndex, own, &target))
        return DUZ2_STATUS_NO_COMMAND_SPACE;
    ++own->lockCount;
    answerLock(pArgs, own->cpuMapping + target.offset, target.pitch);
    return 0;
}

long lockFirst(DUZ2Device9_exc *pDevice, _D3DDDIARG_LOCK *pArgs, D3D9DRV_RESOURCE *record,
               MM_ALLOCATION_EXC *own)
{
    DUZ2Server_exc *server = pDevice->server;
    RM_RESOURCE_EXC *r = &record->resource;
    const uint32_t flags = kernelLockFlags(record, pArgs->Flags);
    // Commands still in the buffer may write this picture. They have to reach the kernel before
    // its lock, which could not wait for work it has not been given.
    if (!(flags & kKernelNoWait))
        cmFlush(pDevice->service, 0);
    LockTarget target;
    long status = chooseLockTarget(server, r, pArgs->SubResourceIndex, own, &target);
    if (status < 0)
        return status;
    if (!target.allocation->hAllocation)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    MMARG_LOCK lock{};
    lock.pAllocation = mmSvcAllocation(target.allocation);
    lock.flags = flags;
    status = mmLock(pDevice->service, &lock);
    if (status < 0)
        return status;
    // The state goes into the picture's own record even when the target is a copy, since that is
    // where a further lock and the unlock look. Nothing is written before mmLock has succeeded, so
    // a failed lock leaves the record as it was.
    own->placement |= MM_STATE_MAPPED;
    if (pArgs->Flags & D3DDDI_LOCK_READONLY)
        own->placement |= MM_STATE_READ_ONLY;
    else
        own->placement &= static_cast<uint8_t>(~MM_STATE_READ_ONLY);
    own->cpuMapping = reinterpret_cast<uintptr_t>(lock.pCpuAddress);
    // Read after mmLock, which can report a changed handle; findMappedTarget later compares with
    // the current one.
    own->lockedAllocation = target.allocation->hAllocation;
    ++own->lockCount;
    answerLock(pArgs, own->cpuMapping + target.offset, target.pitch);
    if (lock.handleChanged)
        r->flags.bytes[8] |= RM_FLAG8_REBIND;
    else
        r->flags.bytes[8] &= static_cast<uint8_t>(~RM_FLAG8_REBIND);
    return 0;
}

// A picture in host memory: the caller's memory or a mapping already open.
bool lockInHostMemory(_D3DDDIARG_LOCK *pArgs, RM_RESOURCE_EXC *r, MM_ALLOCATION_EXC *own,
                      long *pStatus)
{
    // True means the request is settled, with its result in *pStatus, which may be a refusal;
    // false sends the caller on to the kernel lock. The count still rises here, so each such lock
    // needs its unlock.
    const uint64_t address = rmiSubresourceHostAddress(r, pArgs->SubResourceIndex);
    if (r->pool != MM_POOL_SYSTEM || !address)
        return false;
    if (own->lockCount == kMaxLocks) {
        *pStatus = DUZ2_STATUS_NO_COMMAND_SPACE;
        return true;
    }
    ++own->lockCount;
    answerLock(pArgs, address, r->subresources[pArgs->SubResourceIndex].pitch);
    *pStatus = 0;
    return true;
}

D3D9DRV_RESOURCE *recordOf(void *hResource, uint32_t sub)
{
    // The index is checked here once, which lets the lock and unlock code below index the
    // subresource table without testing again.
    D3D9DRV_RESOURCE *record = d3d9drvResource(hResource);
    return record && sub < record->resource.subresourceCount ? record : nullptr;
}

// ---------------------------------------------------------------------------------------
// Other locks

// The position a lock names, as bytes from the subresource's start.
uint64_t positionOffset(const RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &s,
                        const _D3DDDIARG_LOCK &args)
{
    // Bits are rounded up to whole bytes, so 12 bits count as 2 bytes. With a pitch of 1024 and 32
    // bits per pixel, an area at top 10, left 5 starts at 10 * 1024 + 5 * 4 = 10260. A range wins
    // over an area and an area over a box; the 64-bit products cannot wrap at 32 bits.
    const uint64_t bytesPerPixel = (r->bitsPerElement + 7) / 8;
    if (args.Flags & D3DDDI_LOCK_RANGEVALID)
        return args.Offset;
    if (args.Flags & D3DDDI_LOCK_AREAVALID)
        return uint64_t{s.pitch} * static_cast<uint32_t>(args.Area.top) +
               bytesPerPixel * static_cast<uint32_t>(args.Area.left);
    if (args.Flags & D3DDDI_LOCK_BOXVALID)
        return uint64_t{s.pitch} * args.Box.Top + uint64_t{s.sliceSize} * args.Box.Front +
               bytesPerPixel * args.Box.Left;
    return 0;
}

// A read-only lock of a system-memory resource in host memory: no GPU work.
bool lockReadOnlyHostMemory(_D3DDDIARG_LOCK *pArgs, RM_RESOURCE_EXC *r)
{
    const uint32_t sub = pArgs->SubResourceIndex;
    const uint64_t address = rmiSubresourceHostAddress(r, sub);
    // No lock count is taken, which is why Unlock accepts a system-memory resource whose count is
    // zero.
    if (r->pool != MM_POOL_SYSTEM || !(pArgs->Flags & D3DDDI_LOCK_READONLY) || !address)
        return false;
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[sub];
    pArgs->pSurfData = reinterpret_cast<void *>(static_cast<uintptr_t>(address + positionOffset(r, s, *pArgs)));
    pArgs->Pitch = s.pitch;
    pArgs->SlicePitch = s.sliceSize;
    return true;
}

// The GPU address of the subresource, without a mapping.
long answerGpuAddress(_D3DDDIARG_LOCK *pArgs, const RM_RESOURCE_EXC *r)
{
    if (r->allocationCount == 0)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    // With the first allocation at 0x100000 and the slice at offset 0x2000 the answer is 0x102000.
    // It is an address for the GPU and must not be dereferenced by the processor.
    const uint64_t address = uint64_t{r->allocations[0].kernelWord} +
                             r->subresources[pArgs->SubResourceIndex].slices[0].offset;
    pArgs->pSurfData = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    if (r->pool != MM_POOL_LOCAL)
        pArgs->Flags |= D3DDDI_LOCK_NOT_POOL2;
    return 0;
}

long resourceManagerLock(DUZ2Device9_exc *pDevice, _D3DDDIARG_LOCK *pArgs,
                         D3D9DRV_RESOURCE *record)
{
    RM_RESOURCE_EXC *r = &record->resource;
    DUZ2_BOX area{};
    static_assert(sizeof(area) == sizeof(pArgs->Box));
    // The box has its own type in the interface, so its bytes are copied; the assertion stops the
    // build should the two sizes ever differ.
    std::memcpy(&area, &pArgs->Box, sizeof(area));
    RMARG_LOCK_EXC lock{r, pArgs->SubResourceIndex, pArgs->Flags, &area, &pArgs->pSurfData,
                        &pArgs->Pitch, &pArgs->SlicePitch};
    const long status = rmLock_exc(pDevice->server, &lock);
    if (status < 0)
        return status;
    // Checked after the lock because locking can give the resource new storage, and shader
    // bindings made earlier would still name the old one.
    if (rmFlag(r, 8, RM_FLAG8_REBIND))
        pDevice->RebindResource(record);
    // A lock that may write makes the processor's copy newer than what was last flushed, so both
    // bits change together; a read-only lock leaves them alone.
    if (record->cpuCopy && !(pArgs->Flags & D3DDDI_LOCK_READONLY)) {
        record->cpuCopyState |= D3D9DRV_CPU_COPY_WRITTEN;
        record->cpuCopyState &= ~D3D9DRV_CPU_COPY_FLUSHED;
    }
    if ((pArgs->Flags & D3DDDI_LOCK_NOTIFYONLY) &&
        (rmFlag(r, 4, RM_FLAG4_VERTEX_BUFFER) || rmFlag(r, 4, RM_FLAG4_INDEX_BUFFER))) {
        r->flags.bytes[8] |= D3D9DRV_FLAG8_HOST_BUFFER;
        r->deviceFlags |= D3D9DRV_STATE_HOST_BUFFER;
    }
    return status;
}

// ---------------------------------------------------------------------------------------
// Present

// The kernel allocation a present copies from: the source subresource's, of its
// single-sample resource when it is multisampled, or its shadow's when it lies in system
// memory; resolved first when its content is not plain.
long presentSource(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t sub,
                   __SvcAllocation **ppAllocation)
{
    const bool multisampled = rmFlag(r, 0, RM_FLAG0_MULTISAMPLED);
    RM_RESOURCE_EXC *single = multisampled ? rmResolveResource(r) : r;
    // The index was checked against the original resource, so it is checked again for the
    // single-sample one, which has its own count.
    const MM_ALLOCATION_EXC *a = single && sub < single->subresourceCount
                                     ? rmSubresourceAllocation(single, sub)
                                     : nullptr;
    *ppAllocation = a ? mmSvcAllocation(a) : nullptr;
    const uint16_t state = r->subresources[sub].flags;
    // A dirty subresource is resolved when either of its low two state bits is set, or when it is
    // multisampled and not yet marked resolved. State 1 on a dirty plain surface resolves; state 0
    // there does not.
    if (rmFlag(r, 9, RM_FLAG9_DIRTY) &&
        ((state & 3) || (multisampled && !(state & RM_SUB_RESOLVED_FOR_ACCESS))))
        rmResolveSubresource_exc(pServer, r, sub, 0, nullptr);
    if (r->pool != MM_POOL_SYSTEM)
        return 0;
    RMARG_CREATERESOURCE_EXC request{};
    request.source.master = r;
    request.existing.subresource = sub;
    request.shadowKind = kShadowForPresent;
    const long status = rmGetShadowResource_exc(pServer, &request, 1);
    if (status < 0)
        return status;
    // The shadow was made for this one subresource, so its picture is at index 0 whatever `sub`
    // was. It replaces the allocation chosen above.
    const MM_ALLOCATION_EXC *shadow = rmSubresourceAllocation(r->shadow, 0);
    *ppAllocation = shadow ? mmSvcAllocation(shadow) : nullptr;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Blits and fills

int bSrcDstOverlap(const tagRECT *pFirst, const tagRECT *pSecond)
{
    const auto span = [](int32_t a0, int32_t a1, int32_t b0, int32_t b1) {
        // Two spans meet when the stretch covering both is no longer than their lengths added.
        // 0-10 and 10-20 give 20 <= 20, so touching counts as overlap; 0-10 and 11-20 give 20 <=
        // 19, so a gap does not. The 64-bit arithmetic keeps extreme coordinates from overflowing.
        return int64_t{std::max(a1, b1)} - std::min(a0, b0) <= int64_t{a1} - a0 + (int64_t{b1} - b0);
    };
    return span(pFirst->left, pFirst->right, pSecond->left, pSecond->right) &&
           span(pFirst->top, pFirst->bottom, pSecond->top, pSecond->bottom);
}

long DUZ2Device9_exc::Blt(const _D3DDDIARG_BLT *pArgs)
{
    RM_RESOURCE_EXC *src = pArgs ? resourceOf(pArgs->hSrcResource) : nullptr;
    RM_RESOURCE_EXC *dst = pArgs ? resourceOf(pArgs->hDstResource) : nullptr;
    if (!src || !dst)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    uint32_t srcSub = pArgs->SrcSubResourceIndex;
    RECT srcRect = pArgs->SrcRect;
    RM_RESOURCE_EXC *temporary = nullptr;
    long copyStatus = 0;
    // Different subresources of one resource do not share pixels, so they are copied directly.
    // Touching rectangles take the temporary too, which costs a copy but does not change the
    // picture.
    if (src == dst && srcSub == pArgs->DstSubResourceIndex &&
        bSrcDstOverlap(&pArgs->SrcRect, &pArgs->DstRect)) {
        const long status = makeTemporaryCopy(server, src, srcSub, srcRect, &temporary, &copyStatus);
        if (status < 0)
            return status;
        src = temporary;
        srcSub = 0;
    }
    long status;
    if (bltByVpp(src, dst)) {
        VPM9_BLT_ARG_EXC blt = vppBlt(src, srcSub, srcRect, dst, pArgs->DstSubResourceIndex,
                                      pArgs->DstRect);
        status = vppStatus(vpm9_Blt_exc(server, &blt));
    } else {
        status = resourceManagerBlt(server, src, srcSub, srcRect, dst, *pArgs);
    }
    if (!temporary)
        return status;
    const long destroyStatus = destroyTemporary(server, temporary);
    // The copy's failure comes first because the blit that followed it read from that copy.
    return firstFailure({copyStatus, status, destroyStatus});
}

long DUZ2Device9_exc::ColorFill(const _D3DDDIARG_COLORFILL *pArgs)
{
    RM_RESOURCE_EXC *r = pArgs ? resourceOf(pArgs->hResource) : nullptr;
    if (!r)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    // Fills go to the VPP engine for all formats, unlike Blt, which chooses by format.
    VPM9_CLEAR_ARG_EXC clear{r, pArgs->SubResourceIndex, pArgs->DstRect, pArgs->Color};
    return vppStatus(vpm9_Clear_exc(server, &clear));
}

long DUZ2Device9_exc::AlphaBlt(const __KQG_VIDEO_BLT_ARG *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    VPM9_BLT_ARG_EXC blt = vppBlt(resourceOf(pArgs->hSrcResource), pArgs->srcSubResourceIndex,
                                  pArgs->srcRect, resourceOf(pArgs->hDstResource),
                                  pArgs->dstSubResourceIndex, pArgs->dstRect);
    blt.palette = pArgs->pPalette;
    // Any non-zero value is brought to exactly 1.
    blt.forceCsc = pArgs->forceCsc ? 1 : 0;
    return vppStatus(vpm9_Blt_exc(server, &blt));
}

// A blit that names a video-process device and its execute record is that device's render.
long DUZ2Device9_exc::DeinterlaceBlt(const _D3DDDIARG_BLT *pArgs, int)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    // Both the device and the function word are needed; every other request becomes a plain VPP
    // blit, without Blt's choice of engine or its temporary copy.
    if (pArgs->pVideoProcess && pArgs->function == kVideoProcessRender)
        return static_cast<int32_t>(pArgs->pVideoProcess->VideoProcessRender(pArgs->pExtensionExecute));
    VPM9_BLT_ARG_EXC blt = vppBlt(resourceOf(pArgs->hSrcResource), pArgs->SrcSubResourceIndex,
                                  pArgs->SrcRect, resourceOf(pArgs->hDstResource),
                                  pArgs->DstSubResourceIndex, pArgs->DstRect);
    return vppStatus(vpm9_Blt_exc(server, &blt));
}

void DUZ2Device9_exc::PresentShrinkBlt() {}

void cmClearAllocationUsage(MM_ALLOCATION_EXC *) {}

// ---------------------------------------------------------------------------------------
// Locks

long DUZ2Device9_exc::Lock(_D3DDDIARG_LOCK *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? recordOf(pArgs->hResource, pArgs->SubResourceIndex) : nullptr;
    if (!record)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    RM_RESOURCE_EXC *r = &record->resource;
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[pArgs->SubResourceIndex];
    // Comes before the other tests, so host memory can be read even on a resource marked for
    // software processing, which other locks below are refused for.
    if (lockReadOnlyHostMemory(pArgs, r))
        return 0;
    // Answers the layout alone, taking no mapping and no lock count.
    if (pArgs->Flags & D3DDDI_LOCK_PITCH_ONLY) {
        pArgs->Pitch = s.pitch;
        pArgs->SlicePitch = s.sliceSize;
        return 0;
    }
    if (rmFlag(r, 9, RM_FLAG9_SOFTWARE_PROCESSING))
        return DUZ2_STATUS_NO_COMMAND_SPACE;
    if (pArgs->Flags & D3DDDI_LOCK_GPU_ADDRESS)
        return answerGpuAddress(pArgs, r);
    if (isVideoSurface(record))
        return vpm9_Lock_exc(this, pArgs);
    return resourceManagerLock(this, pArgs, record);
}

long DUZ2Device9_exc::Unlock(_D3DDDIARG_UNLOCK *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? recordOf(pArgs->hResource, pArgs->SubResourceIndex) : nullptr;
    if (!record)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    RM_RESOURCE_EXC *r = &record->resource;
    const MM_ALLOCATION_EXC *own = rmiSubresourceLockRecord(r, pArgs->SubResourceIndex);
    // Covers locks that were answered from host memory without being counted; there is nothing to
    // undo.
    if (r->pool == MM_POOL_SYSTEM && own && own->lockCount == 0)
        return 0;
    if (isVideoSurface(record))
        return vpm9_Unlock_exc(this, pArgs);
    RMARG_UNLOCK_EXC unlock{r, pArgs->SubResourceIndex, 0};
    return rmUnlock_exc(server, &unlock);
}

long vpm9_Lock_exc(DUZ2Device9_exc *pDevice, _D3DDDIARG_LOCK *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? recordOf(pArgs->hResource, pArgs->SubResourceIndex) : nullptr;
    RM_RESOURCE_EXC *r = record ? &record->resource : nullptr;
    MM_ALLOCATION_EXC *own = r ? rmiSubresourceLockRecord(r, pArgs->SubResourceIndex) : nullptr;
    // A resource without a lock record has nowhere to keep the count and the mapping, so it cannot
    // be locked on this path.
    if (!own)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    long status = 0;
    if (lockInHostMemory(pArgs, r, own, &status))
        return status;
    if (own->lockCount)
        return lockAgain(pDevice->server, pArgs, r, own);
    return lockFirst(pDevice, pArgs, record, own);
}

long vpm9_Unlock_exc(DUZ2Device9_exc *pDevice, const _D3DDDIARG_UNLOCK *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? recordOf(pArgs->hResource, pArgs->SubResourceIndex) : nullptr;
    RM_RESOURCE_EXC *r = record ? &record->resource : nullptr;
    MM_ALLOCATION_EXC *own = r ? rmiSubresourceLockRecord(r, pArgs->SubResourceIndex) : nullptr;
    if (!own)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    if (own->lockCount == 0)
        return 0;
    // Only the last unlock gives the mapping back; until then other holders still use its address.
    if (own->lockCount == 1 && r->pool != MM_POOL_SYSTEM) {
        // What the first lock mapped, unless it is gone already.
        LockTarget target;
        if (findMappedTarget(pDevice->server, r, pArgs->SubResourceIndex, own, &target)) {
            __SvcAllocation *mapped = mmSvcAllocation(target.allocation);
            MMARG_UNLOCK unlock{1, &mapped};
            const long status = mmUnlock(pDevice->service, &unlock);
            // The count is still 1 and the mapping still recorded, so the same unlock can be tried
            // again.
            if (status < 0)
                return status;
        }
        // Runs also when the mapped allocation no longer exists: the record must not go on
        // claiming a mapping.
        own->placement &= static_cast<uint8_t>(~MM_STATE_MAPPED);
        own->lockedAllocation = 0;
    }
    --own->lockCount;
    // With two locks open, the first unlock leaves the mapped bit set and the address in place for
    // the other; the second has cleared the bit above, and the address goes with it.
    if (!(own->placement & MM_STATE_MAPPED)) {
        own->cpuMapping = 0;
        own->placement &= static_cast<uint8_t>(~MM_STATE_READ_ONLY);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Present

long DUZ2Device9_exc::Present(D3DDRVARG_PRESENT *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    D3D9DRV_RESOURCE *source = d3d9drvResource(pArgs->hSrcResource);
    // A null source is accepted and presents a null allocation; a source with an index out of
    // range is not.
    if (source && pArgs->SrcSubResourceIndex >= source->resource.subresourceCount)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    if (server->options.KQGDW_BridgeTimeStamp) {
        DumpBridgeTimeStampList(server);
        // Frame and draw numbers move here only while the time stamps are on; draws are numbered
        // from 0 within each frame.
        ++server->frameNumber;
        server->drawNumber = 0;
    }
    if (server->options.KQGDW_SignatureMode == kSignatureIssueAndDump)
        hwmIssue3dSignature_exc(server, nullptr);
    __SvcAllocation *present = nullptr;
    if (source) {
        // Has to precede the flush, since resolving the source may record commands that must be
        // submitted before the present shows the result.
        const long status = presentSource(server, &source->resource, pArgs->SrcSubResourceIndex,
                                          &present);
        if (status < 0)
            return status;
    }
    RM_RESOURCE_EXC *destination = resourceOf(pArgs->hDstResource);
    const MM_ALLOCATION_EXC *target =
        destination && destination->subresourceCount ? rmSubresourceAllocation(destination, 0)
                                                      : nullptr;
    pArgs->pSrcAllocation = present;
    pArgs->pDstAllocation = target ? mmSvcAllocation(target) : nullptr;
    // A failed flush does not hold back the present or its count in the statistics; its status is
    // kept and returned at the end.
    const long flushed = Flush();
    CMARG_PRESENT request{{0, 0}, pArgs->pSrcAllocation, pArgs->pDstAllocation};
    cmPresent(service, &request);
    vpmi9_UpdateStatistics(statisticsSemId, statistics,
                           [](VPM9_STATISTICS &figures) { ++figures.presentedPictures; });
    return flushed < 0 ? flushed : 0;
}
