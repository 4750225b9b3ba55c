// The chip device's resources: every surface or buffer the front ends and the
// sub-devices use is one host record (D3D9DRV_RESOURCE) that embeds the resource
// manager's record with its allocations and views.
#include <cstring>
#include <iterator>
#include <vector>

#include "core/rm_view_exc.h"
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "device/DUZ2Device9_exc.h"
#include "device/d3d9drv.h"
#include "device/ddi_conversions.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr unsigned int kErrorLevel = 0xffffffff;
// The record's own header fields end where the embedded resource begins. The resource manager's
// private data is counted from this offset, so the views start at kHeaderSize plus the private
// size, both here and in the cursors of CreateResource and CreateOpened.
constexpr uint32_t kHeaderSize = offsetof(D3D9DRV_RESOURCE, resource);
// The hardware format whose resources stay lockable whatever the flags say.
constexpr Hw_Surf_Format kHwFormatA1 = 66;
// The kernel's sync objects of decode targets.
constexpr uint32_t kDecodeTargetSyncObject = 3;
// The first word of the resource manager's wire record of a shared resource.
constexpr uint32_t kWireMagic = MM_PRIVATE_DATA_MAGIC;

// D3DDDI_RESOURCEFLAGS bits a wrapped resource reports.
constexpr uint32_t kDdiRenderTarget = 1u << 0;
constexpr uint32_t kDdiNotLockable = 1u << 7;
constexpr uint32_t kDdiPrimary = 1u << 15;

// Rounds up to a multiple of 8: 13 gives (13 + 7) & ~7 = 16, and 16 stays 16. A size above
// 0xfffffff8 wraps to 0, which newRecord takes as a failure.
uint32_t alignUp8(uint32_t bytes)
{
    return (bytes + 7) & ~7u;
}

bool flagSet(const RM_RESOURCE_FLAGS_EXC &flags, unsigned byte, uint8_t bit)
{
    return (flags.bytes[byte] & bit) != 0;
}

// Bytes of the view records that follow the resource manager's private data.
uint32_t viewBytes(const RM_RESOURCE_FLAGS_EXC &flags, uint32_t subresources)
{
    // CreateResource makes no views for the caller's memory, so no room is reserved for them. The
    // two tests must stay in step.
    if (flagSet(flags, 0, RM_FLAG0_PRE_ALLOCATED))
        return 0;
    // The sum has to cover what CreateResourceViews moves its cursor by for the same flags. A view
    // kind added there needs its bytes added here, or the last view runs past the end of the
    // block.
    uint32_t bytes = 0;
    // Three subresources take three views and a table of three pointers, since render targets are
    // bound one subresource at a time. The depth-stencil and texture cases below reserve a single
    // view each.
    if (flagSet(flags, 4, RM_FLAG4_RENDER_TARGET))
        bytes += (rmCalcPrivateRenderTargetViewSize_exc() + sizeof(void *)) * subresources;
    if (flagSet(flags, 4, RM_FLAG4_DEPTH_STENCIL))
        bytes += rmCalcPrivateDepthStencilViewSize_exc();
    if (flagSet(flags, 4, RM_FLAG4_TEXTURE))
        bytes += rmCalcPrivateShaderResourceViewSize_exc();
    return bytes;
}

// A zero-filled record for a resource of this description with room for its views, its
// header empty-linked; null when memory cannot be had.
D3D9DRV_RESOURCE *newRecord(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC &description,
                            uint32_t *pPrivateSize)
{
    RMARG_CALC_EXC calc{};
    calc.flags = description.flags;
    calc.count = description.subresourceCount;
    calc.depth = description.depth;
    calc.dimension = description.dimension;
    calc.format = description.format;
    const uint32_t privateSize = alignUp8(rmCalcPrivateResourceSize_exc(pServer, &calc));
    // The parts are added in 64 bits so that a sum past 32 bits is seen and refused below, instead
    // of wrapping to a small block that the private data would overrun.
    const uint64_t size =
        uint64_t{kHeaderSize} + privateSize + viewBytes(description.flags, calc.count);
    void *memory = nullptr;
    if (privateSize == 0 || size > UINT32_MAX ||
        osAllocMem(static_cast<uint32_t>(size), OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return nullptr;
    auto *record = static_cast<D3D9DRV_RESOURCE *>(memory);
    record->links.next = record->links.prev = &record->links;
    // The whole description is copied, its owner included. CreateOpened relies on that when it
    // looks at the record's owner to decide whether a wrap has named one.
    record->resource = description;
    *pPrivateSize = privateSize;
    return record;
}

// The allocation record of a subresource, or null when there is no such subresource.
MM_ALLOCATION_EXC *allocationOf(RM_RESOURCE_EXC *pResource, uint32_t subresource)
{
    // The bound is checked before the lookup, so callers may pass an index straight from their
    // arguments, and a null resource as well.
    return pResource && subresource < pResource->subresourceCount
               ? rmSubresourceAllocation(pResource, subresource)
               : nullptr;
}

// The description a created resource begins with, from the DDI description; 0, or the
// status of a format without a hardware format.
long describeCreated(DUZ2Server_exc *pServer, const D3DDDIARG_CREATERESOURCE &ddi,
                     uint8_t deviceFlags, RM_RESOURCE_EXC *r)
{
    RM_RESOURCE_FLAGS_EXC &flags = r->flags;
    // Both conversions OR into the same flag bytes, so they run before the code below that tests
    // or clears single bits.
    Util_D3DFlagToRmFlags(ddi.Flags, &flags);
    Util_D3DFormatToRmFlags(ddi.Format, &flags);
    r->sampleCount = Util_D3DMultiSampleTypeToCount(pServer, ddi.MultisampleType,
                                                    ddi.MultisampleQuality);
    if (r->sampleCount > 1)
        flags.bytes[0] |= RM_FLAG0_MULTISAMPLED;
    // The sample count is already known here, but the format decides everything after it. A format
    // without a hardware code ends the description early, and CreateResource returns before it has
    // allocated anything.
    const long status = Util_D3DFormatToHwFormat_exc(ddi.Format, &r->format);
    if (status < 0)
        return status;
    // The first surface gives the size of the whole resource. Reading it needs a non-empty surface
    // list, which CreateResource checks beforehand.
    const D3DDDI_SURFACEINFO &surface = ddi.pSurfList[0];
    if (ddi.Pool == D3DDDIPOOL_SYSTEMMEM && surface.pSysMem)
        flags.bytes[0] |= RM_FLAG0_PRE_ALLOCATED;  // the caller's memory
    r->dimension = Util_D3DFlagToDUZ2ResourceDimension(ddi.Flags);
    r->width = surface.Width;
    r->height = surface.Height;
    r->depth = surface.Depth ? surface.Depth : 1;
    // A level count of 0 means one level. The array size below is the surface count divided by
    // this value, so it must not stay 0.
    r->mipLevels = ddi.MipLevels ? ddi.MipLevels : 1;
    // Surfaces of one array, each in an allocation of its own.
    if (r->dimension != RM_DIMENSION_CUBE && !ddi.Flags.DecodeRenderTarget &&
        !ddi.Flags.DecodeCompressedBuffer && r->mipLevels <= 1 && ddi.SurfCount > 1)
        flags.bytes[5] |= RM_FLAG5_ALLOCATION_PER_SUBRESOURCE;
    if (ddi.Pool == D3DDDIPOOL_NONLOCALVIDMEM)
        flags.bytes[8] |= RM_FLAG8_NO_SPECIAL_LAYOUT;
    // With generated mip levels the surface count says nothing about the chain, so the level count
    // follows from the dimensions and the array size from the kind of resource.
    if (flagSet(flags, 0, RM_FLAG0_AUTOGEN_MIPS)) {
        r->mipLevels = rmGetMaxMipLevels_exc(r->dimension, r->width, r->height, r->depth);
        r->arraySize = r->dimension == RM_DIMENSION_CUBE ? 6 : 1;
    } else {
        // Surfaces come as all levels of all slices. A cube map with 4 levels passes 24 surfaces,
        // giving 24 / 4 = 6 slices and then 6 x 4 = 24 subresources.
        r->arraySize = ddi.SurfCount / r->mipLevels;
    }
    r->subresourceCount = r->arraySize * r->mipLevels;
    // This flag is what the file reports as "not lockable" in WrapResource. It is cleared after
    // the DDI flags were converted, since the conversion would otherwise set it again.
    if (r->format == kHwFormatA1)
        flags.bytes[9] &= static_cast<uint8_t>(~RM_FLAG9_SOFTWARE_PROCESSING);
    if (deviceFlags & D3D9DRV_CREATE_TILED)
        flags.bytes[0] |= RM_FLAG0_SLICE_MAJOR;
    r->pool = Util_D3DPoolToDUZ2Pool(ddi.Pool);
    r->requestedFormat = r->format;
    r->sampleQuality = ddi.MultisampleQuality;
    if (rmFormatHasAlphaChannel_exc(r->format))
        r->deviceFlags |= RM_DEVICE_HAS_ALPHA;
    r->vidPnSourceId = ddi.VidPnSourceId;
    r->refreshRate[0] = ddi.RefreshRate.Numerator;
    r->refreshRate[1] = ddi.RefreshRate.Denominator;
    r->rotation = ddi.Rotation;
    // Heights in this pool are rounded up to a multiple of 4: 1081 becomes 1084 and 1080 stays.
    // The mip count above was already taken from the height before rounding.
    if (ddi.Pool == D3DDDIPOOL_NONLOCALVIDMEM) {
        r->height = (r->height + 3) & ~3u;
        flags.bytes[12] |= RM_FLAG12_NO_SLICE_MAJOR;
    }
    if (ddi.Pool == D3DDDIPOOL_LOCALVIDMEM)
        flags.bytes[9] |= RM_FLAG9_FORCED_POOL;
    return 0;
}

// A view header of the resource.
void fillView(RM_VIEW_EXC *pView, uint32_t kind, RM_RESOURCE_EXC *pResource,
              uint32_t subresource, uint32_t mips, uint32_t slices)
{
    // The caller chooses the range; dimension and format are taken from the resource as it stands
    // now, so the resource has to be created before its views are filled.
    pView->kind = kind;
    pView->resource = pResource;
    pView->viewDimension = pResource->dimension;
    pView->firstSubresource = subresource;
    pView->firstSlice = 0;
    pView->mipCount = mips;
    pView->sliceCount = slices;
    pView->format = pResource->format;
}

// The description of a resource that another device shared: the older description
// (size 0) or the resource manager's wire record.
long describeShared(const D3D9DRV_OPENRESOURCE &open, RM_RESOURCE_EXC *r)
{
    const void *data = open.pPrivateDriverData;
    if (!data)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    // A size of 0 does not mean that data is missing: it selects the older description, which
    // carries its own size in its first check below.
    if (open.privateDriverDataSize == 0) {
        const auto *old = static_cast<const D3D9DRV_OLD_DESCRIPTION *>(data);
        if (old->size != D3D9DRV_OLD_DESCRIPTION_SIZE)
            return DUZ2_STATUS_INVALID_ARGUMENT;
        r->pool = (old->memoryKind & D3D9DRV_OLD_NON_LOCAL) ? MM_POOL_NONLOCAL : MM_POOL_LOCAL;
        r->dimension = RM_DIMENSION_SURFACE;
        r->width = old->width;
        r->height = old->height;
        r->depth = r->mipLevels = r->arraySize = r->subresourceCount = 1;
        r->format = old->format;
        // The access bit, not the stored format, decides about alpha. With it set A8R8G8B8 becomes
        // X8R8G8B8, and without it X8R8G8B8 becomes A8R8G8B8. Other formats without such a twin
        // stay as they are.
        if (old->access & D3D9DRV_OLD_NO_ALPHA)
            Util_HwFormatAlphaOverride_exc(&r->format);
        else
            Util_HwFormatEnableAlphaChannel_exc(&r->format);
        // A count of 0 in the older description stands for a surface without multisampling, so the
        // resource gets 1 and the flag below stays clear.
        r->sampleCount = old->sampleCount ? old->sampleCount : 1;
        if (r->sampleCount > 1)
            r->flags.bytes[0] |= RM_FLAG0_MULTISAMPLED;
        if (old->layout & D3D9DRV_OLD_TILED)
            r->flags.bytes[0] |= RM_FLAG0_SLICE_MAJOR;
        if (old->access & D3D9DRV_OLD_NOT_LOCKABLE)
            r->flags.bytes[9] |= RM_FLAG9_SOFTWARE_PROCESSING;
        return 0;
    }
    // A larger block is accepted, since just the leading wire record is read. The size test must
    // come before the magic word is looked at.
    if (open.privateDriverDataSize < RM_SHARED_PRIVATE_DATA_SIZE)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    const auto *wire = static_cast<const RM_PRIVATE_DRIVER_DATA_EXC *>(data);
    if (wire->magic != kWireMagic)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    std::memcpy(static_cast<void *>(r), wire->resource, RM_SHARED_RESOURCE_BYTES);
    // An owner is a host pointer of the device that shared the resource and means nothing here.
    // Null makes CreateOpened enter the new record as the owner.
    r->owner = nullptr;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation

long DUZ2Device9_exc::CreateResource(_D3D9DRV_CREATERESOURCE *pArgs)
{
    D3DDDIARG_CREATERESOURCE *ddi = pArgs ? pArgs->pCreate : nullptr;
    // describeCreated reads the first surface without a test of its own, so a missing or empty
    // list has to be turned away here.
    if (!ddi || !ddi->pSurfList || ddi->SurfCount == 0)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    // A primary render target gets a back buffer of the driver's own.
    if (server->options.KQGDW_D3D_CreateInternalBackBuffer && ddi->Flags.RenderTarget &&
        ddi->Flags.Primary && ddi->SurfCount == 1)
        ddi->SurfCount = 2;
    // The count changed above is the one used from here on, in the caller's structure too. A
    // primary target with one level thus gets 2 / 1 = 2 slices, and so two subresources.
    RM_RESOURCE_EXC description{};
    long status = describeCreated(server, *ddi, pArgs->flags, &description);
    if (status < 0)
        return status;
    // The caller's memory holds every subresource.
    if (rmFlag(&description, 0, RM_FLAG0_PRE_ALLOCATED) &&
        ddi->SurfCount < description.subresourceCount)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    uint32_t privateSize = 0;
    D3D9DRV_RESOURCE *record = newRecord(server, description, &privateSize);
    if (!record) {
        OS_PRINT(kErrorLevel, "DUZ2Device9_exc::CreateResource Out of Memory!!!\r\n");
        return DUZ2_STATUS_OUT_OF_MEMORY;
    }
    // The caller's handle is saved here because the same field carries the new record back at the
    // end. Until then a failure leaves the caller's value in place.
    record->ddiFlags = ddi->Flags.Value;
    record->ddiFormat = ddi->Format;
    record->ownerHandle = ddi->hResource;
    record->surfaceCount = ddi->SurfCount;
    RM_RESOURCE_EXC *r = &record->resource;
    // Allocations of a resource the caller names are kept together under the record.
    r->owner = ddi->hResource ? record : nullptr;

    // The caller's memory, one surface per subresource.
    std::vector<RM_SURFACE_EXC> surfaces;
    RMARG_CREATERESOURCE_EXC create{};
    create.resource = r;
    if (rmFlag(r, 0, RM_FLAG0_PRE_ALLOCATED)) {
        for (uint32_t i = 0; i < r->subresourceCount; ++i) {
            const D3DDDI_SURFACEINFO &s = ddi->pSurfList[i];
            surfaces.push_back({s.Width, s.Height, s.Depth,
                                reinterpret_cast<uintptr_t>(s.pSysMem), s.SysMemPitch,
                                s.SysMemSlicePitch});
        }
        // The pointer is taken after the loop because push_back may move the elements. The vector
        // is declared outside this block so that it still lives when rmCreateResource_exc reads
        // it.
        create.source.surfaces = surfaces.data();
    }
    status = rmCreateResource_exc(server, &create);
    if (status < 0) {
        OS_PRINT(kErrorLevel, "DUZ2Device9_exc::CreateResource FAILED resource allocation!!!\r\n");
        // A half-made resource goes through the ordinary destruction, which copes with a record
        // that has no host copy, no sync objects and no views yet.
        DestroyResource(record);
        return status;
    }
    if (ddi->Flags.DecodeRenderTarget)
        CreateSyncObjects(record);
    if (!rmFlag(r, 0, RM_FLAG0_PRE_ALLOCATED)) {
        // The views lie in the record's own block behind the private data. They need no release of
        // their own and vanish when DestroyResource frees the record.
        uint8_t *cursor = reinterpret_cast<uint8_t *>(record) + kHeaderSize + privateSize;
        status = CreateResourceViews(record, &cursor);
        if (status < 0) {
            DestroyResource(record);
            return status;
        }
    }
    ddi->hResource = record;
    // For a buffer the width of the first surface is its size in bytes. System-memory buffers are
    // left out, as the processor already reaches their storage directly.
    if ((ddi->Flags.VertexBuffer || ddi->Flags.IndexBuffer) &&
        ddi->Pool != D3DDDIPOOL_SYSTEMMEM)
        CreateHostCopy(record, ddi->pSurfList[0].Width);
    // This looks at the pool in the finished resource, not the one the caller asked for, and marks
    // such a buffer in both the flags and the device state.
    if (r->pool == MM_POOL_SYSTEM &&
        (rmFlag(r, 4, RM_FLAG4_VERTEX_BUFFER) || rmFlag(r, 4, RM_FLAG4_INDEX_BUFFER))) {
        r->flags.bytes[8] |= D3D9DRV_FLAG8_HOST_BUFFER;
        r->deviceFlags |= D3D9DRV_STATE_HOST_BUFFER;
    }
    return status;
}

// One kernel sync object per picture, which the video engines wait on and signal, kept
// in the allocation record that holds the picture.
void DUZ2Device9_exc::CreateSyncObjects(D3D9DRV_RESOURCE *pResource)
{
    RM_RESOURCE_EXC *r = &pResource->resource;
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        MM_ALLOCATION_EXC *allocation = rmSubresourceAllocation(r, i);
        // Several subresources can lie in one allocation. The first one met creates the object and
        // the rest find the handle set, so a shared allocation gets one object and no handle is
        // overwritten and lost.
        if (!allocation || allocation->waitHandle)
            continue;
        __SvcCreateSyncObjectInfoRec sync{};
        sync.objectKind = kDecodeTargetSyncObject;
        svcCreateSyncObject2(service, &sync);
        allocation->waitHandle = sync.hWait;
        allocation->gpuSyncId = sync.gpuSyncId;
        allocation->useCount = 0;
    }
}

// The host copy of a vertex or index buffer, unless the options turn it off; without
// memory the buffer simply has none.
void DUZ2Device9_exc::CreateHostCopy(D3D9DRV_RESOURCE *pResource, uint32_t bytes)
{
    if (server->options.KQGDW_D3D_DisableVBSysCache)
        return;
    // FreeHostCopy reads the same option again to choose the matching release call, so the option
    // must not change while a host copy exists.
    const int status = server->options.KQGDW_D3D_ForceVBSysCacheToUserMem
                           ? osAllocUserMem(bytes, OS_TAG_DKQ, &pResource->cpuCopy)
                           : osAllocMem(bytes, OS_TAG_DKQ, &pResource->cpuCopy);
    // The state is set on success alone, and the pointer is forced to null otherwise, because
    // FreeHostCopy decides by the pointer whether there is anything to release.
    if (status == OS_MEM_OK)
        pResource->cpuCopyState = D3D9DRV_CPU_COPY_EXISTS;
    else
        pResource->cpuCopy = nullptr;
}

// Lays the views out from the cursor on: the table of render-target pointers, the render-target
// views, the depth-stencil view, the shader view. A target with 3 subresources that is also a
// texture uses 3 pointers, 3 views and 1 shader view. The cursor ends behind the last one, and
// viewBytes must have reserved as much.
long DUZ2Device9_exc::CreateResourceViews(D3D9DRV_RESOURCE *pResource, uint8_t **ppCursor)
{
    RM_RESOURCE_EXC *r = &pResource->resource;
    if (rmFlag(r, 4, RM_FLAG4_RENDER_TARGET)) {
        pResource->renderTargetViews = reinterpret_cast<void **>(*ppCursor);
        *ppCursor += sizeof(void *) * r->subresourceCount;
        // Entry i of the table is the view of subresource i, one level of one slice, so a caller
        // can index the table with a subresource number.
        for (uint32_t i = 0; i < r->subresourceCount; ++i) {
            auto *view = reinterpret_cast<RM_VIEW_EXC *>(*ppCursor);
            *ppCursor += rmCalcPrivateRenderTargetViewSize_exc();
            fillView(view, RM_VIEW_RENDER_TARGET, r, i, 1, 1);
            RM_CREATEVIEW_ARG_EXC create{view};
            rmCreateRenderTargetView_exc(server, &create);
            pResource->renderTargetViews[i] = view;
        }
    }
    if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL)) {
        auto *view = reinterpret_cast<RM_VIEW_EXC *>(*ppCursor);
        *ppCursor += rmCalcPrivateDepthStencilViewSize_exc();
        // The depth-stencil view covers subresource 0 alone, whatever number of levels or slices
        // the resource has.
        fillView(view, RM_VIEW_DEPTH_STENCIL, r, 0, 1, 1);
        RM_CREATEVIEW_ARG_EXC create{view};
        rmCreateDepthStencilView_exc(server, &create);
        pResource->depthStencilView = view;
    }
    if (rmFlag(r, 4, RM_FLAG4_TEXTURE)) {
        auto *view = reinterpret_cast<RM_VIEW_EXC *>(*ppCursor);
        *ppCursor += rmCalcPrivateShaderResourceViewSize_exc();
        // The shader view spans all levels from subresource 0. A cube map counts as one slice
        // although its array size is 6; a surface array of 3 slices counts as 3.
        fillView(view, RM_VIEW_SHADER_RESOURCE, r, 0, r->mipLevels,
                 r->dimension == RM_DIMENSION_CUBE ? 1 : r->arraySize);
        RM_CREATEVIEW_ARG_EXC create{view};
        rmCreateShaderResourceView_exc(server, &create);
        pResource->shaderResourceView = view;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Wrapping and opening existing allocations

long DUZ2Device9_exc::WrapResource(_KQG_VADRVARG_WRAPRESOURCE *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    __SvcOpenResourceRec open{};
    // A handle that opens no allocation gives 1, not a negative status, and leaves the arguments
    // as they were. OpenResource answers the same way.
    if (!OpenShared(pArgs->sharedHandle, &open))
        return 1;
    // The allocation's private data belongs to the opened information, which CreateOpened gives
    // back. The layout bit therefore has to be read before that call.
    const auto *data = static_cast<const MM_ALLOCATION_DESC_EXC *>(open.pInfo->pAllocationData);
    RM_RESOURCE_EXC description{};
    description.pool = MM_POOL_LOCAL;
    description.dimension = RM_DIMENSION_SURFACE;
    description.width = pArgs->width;
    description.height = pArgs->height;
    description.depth = description.mipLevels = description.arraySize = 1;
    description.subresourceCount = 1;
    description.sampleCount = 1;
    description.format = pArgs->format;
    // On entry this field names the owner that the opened allocation joins; on success it is
    // overwritten with the new record.
    description.owner = pArgs->hResource;
    description.flags.bytes[0] |= RM_FLAG0_WRAPPED;
    if (data->flags[0] & MM_DESC_SLICE_MAJOR)
        description.flags.bytes[0] |= RM_FLAG0_SLICE_MAJOR;
    description.flags.bytes[2] |= RM_FLAG2_VIDEO_SURFACE;
    description.flags.bytes[5] |= RM_FLAG5_VIDEO_PROCESS_TARGET;
    static const OpenedMessages kWrapMessages = {
        "DUZ2Device9_exc::OpenResource Out of Memory!!!\r\n",
        "DUZ2Device9_exc::WrapResource rmCreateResource_exc error!\r\n",
        "DUZ2Device9_exc::WrapResource CreateResourceViews error!\r\n"};
    D3D9DRV_RESOURCE *record = nullptr;
    const long status = CreateOpened(description, &open, kWrapMessages, &record);
    if (status < 0)
        return status;
    Util_HwFormatToD3DFormat_exc(pArgs->format,
                                 reinterpret_cast<_D3DDDIFORMAT *>(&record->ddiFormat));
    record->origin = D3D9DRV_ORIGIN_WRAPPED;
    record->ownerHandle = record;
    record->sharedHandle = pArgs->sharedHandle;
    const RM_RESOURCE_EXC &r = record->resource;
    // The DDI flags are rebuilt from the finished record instead of the local description, so that
    // flags set during creation are reported too.
    record->ddiFlags = (rmFlag(&r, 4, RM_FLAG4_RENDER_TARGET) ? kDdiRenderTarget : 0) |
                       (rmFlag(&r, 9, RM_FLAG9_SOFTWARE_PROCESSING) ? kDdiNotLockable : 0) |
                       (rmFlag(&r, 5, RM_FLAG5_PRIMARY) ? kDdiPrimary : 0);
    pArgs->hResource = record;
    return status;
}

long DUZ2Device9_exc::OpenResource(D3D9DRV_OPENRESOURCE *pArgs)
{
    if (!pArgs)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    RM_RESOURCE_EXC description{};
    // The description is checked before the kernel resource is opened, so bad private data leaves
    // nothing to give back.
    long status = describeShared(*pArgs, &description);
    if (status < 0)
        return status;
    // Unlike a wrap's, the caller's handle is not made the owner: it is the caller's own
    // object, not a kernel-resource record the memory front end could keep the opened
    // allocation in. The allocation is the new record's and goes with it.
    description.flags.bytes[0] |= RM_FLAG0_WRAPPED;
    __SvcOpenResourceRec open{};
    if (!OpenShared(pArgs->sharedHandle, &open))
        return 1;
    static const OpenedMessages kOpenMessages = {
        "DUZ2Device9_exc::OpenResource Out of Memory!!!\r\n",
        "DUZ2Device9_exc::OpenResource FAILED resource allocation!!!\r\n",
        "DUZ2Device9_exc::OpenResource FAILED resource allocation!!!\r\n"};
    D3D9DRV_RESOURCE *record = nullptr;
    status = CreateOpened(description, &open, kOpenMessages, &record);
    if (status < 0)
        return status;
    // The local description already has its alpha corrected by describeShared, so the DDI format
    // reported here agrees with what the older description's access bit asked for.
    Util_HwFormatToD3DFormat_exc(description.format,
                                 reinterpret_cast<_D3DDDIFORMAT *>(&record->ddiFormat));
    record->ownerHandle = pArgs->hResource;
    record->sharedHandle = pArgs->sharedHandle;
    // Replaces the count of 1 that CreateOpened sets, which fits a wrapped surface but not a
    // shared resource with several subresources.
    record->surfaceCount = description.subresourceCount;
    pArgs->hResource = record;
    return status;
}

// Opens the kernel resource (0: the drawable's surface); false when it has no allocation.
bool DUZ2Device9_exc::OpenShared(uint32_t sharedHandle, __SvcOpenResourceRec *pOpen)
{
    pOpen->hResource = sharedHandle;
    svcOpenResource(service, pOpen);
    // The number of opened allocations serves as the success test here and as the allocation count
    // in CreateOpened. After a true result the opened information has to be given back, which
    // CreateOpened does.
    if (pOpen->opened)
        return true;
    OS_PRINT(kErrorLevel, "DUZ2Device9_exc::WrapResource numAllocation is zero!\r\n");
    return false;
}

// A record over the allocation that svcOpenResource opened, with its views; the opened
// information is given back in any case, and a failure leaves nothing made.
long DUZ2Device9_exc::CreateOpened(const RM_RESOURCE_EXC &description,
                                   __SvcOpenResourceRec *pOpen, const OpenedMessages &messages,
                                   D3D9DRV_RESOURCE **ppRecord)
{
    uint32_t privateSize = 0;
    D3D9DRV_RESOURCE *record = newRecord(server, description, &privateSize);
    // The status begins as a failure so that a missing record falls through both steps below and
    // still reaches the shared clean-up at the end.
    long status = DUZ2_STATUS_OUT_OF_MEMORY;
    if (!record) {
        OS_PRINT(kErrorLevel, "%s", messages.outOfMemory);
    } else {
        record->surfaceCount = 1;
        // The opened allocation joins the owner a wrap names; otherwise it is the record's
        // and goes with it (an allocation without owner would never be released).
        if (!record->resource.owner)
            record->resource.owner = record;
        const __SvcOpenResourceInfoRec *info = pOpen->pInfo;
        const RM_EXISTING_ALLOCATION_EXC existing{
            info->hAllocation, static_cast<const uint32_t *>(info->pAllocationData)};
        RMARG_CREATERESOURCE_EXC create{};
        create.resource = &record->resource;
        create.source.allocationCount = pOpen->opened;
        create.existing.allocations = &existing;
        status = rmCreateResource_exc(server, &create);
        if (status < 0)
            OS_PRINT(kErrorLevel, "%s", messages.creationFailed);
    }
    if (status >= 0) {
        uint8_t *cursor = reinterpret_cast<uint8_t *>(record) + kHeaderSize + privateSize;
        status = CreateResourceViews(record, &cursor);
        if (status < 0)
            OS_PRINT(kErrorLevel, "%s", messages.viewsFailed);
    }
    // This has to follow the creation, because the existing-allocation entry passed to
    // rmCreateResource_exc points into this information. It runs on success and failure alike.
    svcFreeOpenResourceInfo(service, pOpen->pInfo);
    if (status < 0 && record) {
        // The origin is set before destruction because DestroyResource leaves a GL texture record
        // alone and returns early. A wrapped origin takes the full path, which frees the record.
        record->origin = D3D9DRV_ORIGIN_WRAPPED;
        DestroyResource(record);
        record = nullptr;
    }
    *ppRecord = record;
    return status;
}

// ---------------------------------------------------------------------------------------
// Destruction

long DUZ2Device9_exc::DestroyResource(void *hResource)
{
    D3D9DRV_RESOURCE *record = d3d9drvResource(hResource);
    // The GL driver's texture storage is the GL driver's to release.
    if (!record || record->origin == D3D9DRV_ORIGIN_GL_TEXTURE)
        return 0;
    RM_RESOURCE_EXC *r = &record->resource;
    // The test is on the format alone, so destroying an NV12 surface drops the read-back copies
    // even if they were made from another one. They are made of the server's state, not of this
    // record.
    if (r->format == HW_FORMAT_NV12)
        DiscardReadBackSurfaces();
    // A decode device keeps the pictures it met in its surface table, and the application
    // may destroy a surface while the device lives.
    for (DUZ2DecodeDevice9_exc *decode = decodeDevices; decode; decode = decode->nextDevice)
        decode->ForgetResource(r);
    // The host copy is a separate block that nothing else refers to, so it has to be released
    // while the record holding its pointer still exists.
    FreeHostCopy(record);
    // Commands already recorded may still use the allocation, so they are submitted before it is
    // released. Storage in the system pool skips the flush.
    if (r->pool != MM_POOL_SYSTEM)
        cmFlush(service, 0);
    // Walks allocations, not subresources, so an object shared by several pictures is destroyed
    // once. It must come before rmDestroyResource_exc, after which the allocation records can no
    // longer be relied on.
    for (uint32_t i = 0; i < r->allocationCount; ++i) {
        MM_ALLOCATION_EXC &allocation = r->allocations[i];
        if (allocation.waitHandle)
            svcDestroySyncObject2(service, allocation.waitHandle);
        allocation.waitHandle = 0;
    }
    const long status = rmDestroyResource_exc(server, r);
    // The record is freed whatever the resource manager answered, so the handle is dead even when
    // a failure status is returned.
    osFreeMem(record);
    return status;
}

// The read-back copies of decoded pictures go with any NV12 surface.
void DUZ2Device9_exc::DiscardReadBackSurfaces()
{
    // The loop variable is a reference to the array's pointer, so setting it to null below clears
    // the server's own entry and a second call finds nothing to destroy.
    for (RM_RESOURCE_EXC *&surface : server->readBackSurfaces) {
        if (!surface)
            continue;
        // These are bare resource-manager records without the host header, so they are released
        // directly and must not be passed to DestroyResource.
        rmDestroyResource_exc(server, surface);
        osFreeMem(surface);
        surface = nullptr;
    }
    server->readBackCopy = 0;
}

// Does nothing without a copy, and clears both pointer and state afterwards, so calling it again
// is harmless.
void DUZ2Device9_exc::FreeHostCopy(D3D9DRV_RESOURCE *pResource)
{
    if (!pResource->cpuCopy)
        return;
    if (server->options.KQGDW_D3D_ForceVBSysCacheToUserMem)
        osFreeUserMem(pResource->cpuCopy);
    else
        osFreeMem(pResource->cpuCopy);
    pResource->cpuCopy = nullptr;
    pResource->cpuCopyState = 0;
}

// ---------------------------------------------------------------------------------------
// Queries

long DUZ2Device9_exc::GetPitch(_KQG_GETPITCH_ARGS *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? d3d9drvResource(pArgs->hResource) : nullptr;
    if (!record || pArgs->subResourceIndex >= record->resource.subresourceCount)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    // A resource the processor reaches through its linear shadow has the shadow's rows.
    const RM_RESOURCE_EXC *shadow = record->resource.shadow;
    // The shadow's first subresource answers for any valid index; without a shadow the pitch is
    // that of the subresource asked for.
    pArgs->pitch = shadow ? shadow->subresources[0].pitch
                          : record->resource.subresources[pArgs->subResourceIndex].pitch;
    return 0;
}

long DUZ2Device9_exc::GetResourceInfo(__KQG_GET_RESOURCE_INFO *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? d3d9drvResource(pArgs->hResource) : nullptr;
    // The index counts allocations here, despite its name. With four subresources in a single
    // allocation, index 0 is accepted and 1 to 3 are refused.
    if (!record || pArgs->subResourceIndex >= record->resource.allocationCount)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    const MM_ALLOCATION_EXC &allocation = record->resource.allocations[pArgs->subResourceIndex];
    if (!allocation.hAllocation)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    __SvcGetAllocationInfoRec info{};
    info.hAllocation = mmGetKMHandle(mmSvcAllocation(&allocation));
    const long status = svcGetAllocationInfo(service, &info);
    // The record is copied out before the status is judged, so the caller must check the status;
    // the local was zeroed beforehand.
    pArgs->info = info.info[0];
    return status;
}

long DUZ2Device9_exc::SetDisplayMode(D3DDRVARG_SETDISPLAYMODE *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? d3d9drvResource(pArgs->hResource) : nullptr;
    // A null resource is a success, not an error, and the allocation field is left untouched.
    if (!record)
        return 0;
    RM_RESOURCE_EXC *r = &record->resource;
    // A multisampled surface is shown from its single-sample resource.
    if (r->sampleCount > 1)
        r = rmResolveResource(r);
    // The index is checked against the resolved resource, not the multisampled one. A missing
    // resolve resource also ends here, since allocationOf returns null for it.
    const MM_ALLOCATION_EXC *allocation = allocationOf(r, pArgs->subResourceIndex);
    if (!allocation)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    pArgs->pAllocation = mmSvcAllocation(allocation);
    return 0;
}

long DUZ2Device9_exc::GetCaptureAllocationHandle(_D3DDDIARG_GETCAPTUREALLOCATIONHANDLE *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? d3d9drvResource(pArgs->hResource) : nullptr;
    const MM_ALLOCATION_EXC *allocation = record ? allocationOf(&record->resource, 0) : nullptr;
    // Beyond a record and its first subresource, an allocation handle must exist, because the
    // kernel handle below is derived from it.
    if (!allocation || !allocation->hAllocation)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    pArgs->hAllocation = mmGetKMHandle(mmSvcAllocation(allocation));
    return 0;
}

// The stages' descriptor tables must be written again for a resource whose storage the
// lock replaced.
void DUZ2Device9_exc::RebindResource(D3D9DRV_RESOURCE *pResource)
{
    const RM_RESOURCE_EXC &r = pResource->resource;
    // Each word is a bit mask of the slots the resource is bound to: a value of 0x5 marks slots 0
    // and 2 of that word. ORing keeps slots that were already waiting to be written.
    for (size_t i = 0; i < std::size(vsState.tSharpDirty); ++i) {
        vsState.tSharpDirty[i] |= r.vsSrBind[i];
        psState.tSharpDirty[i] |= r.psSrBind[i];
    }
}

// ---------------------------------------------------------------------------------------
// Textures of the GL driver

long DUZ2Device9_exc::CreateResourceForGLTexture(__KQG_CRAETE_RESOURCE_FROMTEXTURE *pArgs)
{
    const __KQG_GL_SHARE_INTERFACE *share = pArgs ? pArgs->pShareInterface : nullptr;
    if (!share || !share->pfnCreateResourceFromTexture)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    __KQG_GL_TEXTURE texture{};
    const int answer =
        share->pfnCreateResourceFromTexture(pArgs->display, pArgs->pTexture, &texture);
    // A negative answer is passed on as it is. A positive one, or success without a resource,
    // becomes an invalid-argument status, so the caller never gets success without a record.
    if (answer != 0 || !texture.pResource)
        return answer < 0 ? answer : DUZ2_STATUS_INVALID_ARGUMENT;
    void *memory = nullptr;
    // No room for views is added, as this path does not call CreateResourceViews.
    if (osAllocMem(sizeof(D3D9DRV_RESOURCE), OS_TAG_DKQ0, &memory) != OS_MEM_OK) {
        OS_PRINT(kErrorLevel, "DUZ2Device9_exc::CreateResource Out of Memory!!!\r\n");
        return DUZ2_STATUS_OUT_OF_MEMORY;
    }
    auto *record = static_cast<D3D9DRV_RESOURCE *>(memory);
    record->links.next = record->links.prev = &record->links;
    // This mark makes DestroyResource leave the record alone; DestroyResourceForGLTexture is its
    // counterpart and frees it.
    record->origin = D3D9DRV_ORIGIN_GL_TEXTURE;
    record->ownerHandle = record;
    record->surfaceCount = 1;
    // The record is a copy, but the storage it refers to remains the GL driver's. The texture must
    // therefore outlive the use of this record.
    record->resource = *texture.pResource;
    pArgs->hResource = record;
    pArgs->width = texture.width;
    pArgs->height = texture.height;
    return 0;
}

long DUZ2Device9_exc::DestroyResourceForGLTexture(__KQG_DESTROY_RESOURCE_FORTEXTURE *pArgs)
{
    D3D9DRV_RESOURCE *record = pArgs ? d3d9drvResource(pArgs->hResource) : nullptr;
    // Other records are refused because freeing just the host block would leave their allocations,
    // sync objects and host copies behind.
    if (!record || record->origin != D3D9DRV_ORIGIN_GL_TEXTURE)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    // Nothing is flushed here, so work on the texture has to be submitted through ReleaseObject or
    // another flush first.
    osFreeMem(record);
    return 0;
}

// What the device wrote into the texture is submitted before the GL driver takes it back.
long DUZ2Device9_exc::ReleaseObject(__KQG_RELEASE_OBJECT *pArgs)
{
    const __KQG_GL_SHARE_INTERFACE *share = pArgs ? pArgs->pShareInterface : nullptr;
    if (!share || !share->pfnReleaseObject)
        return DUZ2_STATUS_INVALID_ARGUMENT;
    cmFlush(service, 0);
    const __KQG_GL_RELEASE release{1, pArgs->hResource};
    share->pfnReleaseObject(pArgs, &release);
    return 0;
}
