// The chip device's own records: the resource record behind every resource handle
// (D3D9DRV_RESOURCE) and the argument records of the device's operations that are not
// public DDI layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/rm_resource_exc.h"
#include "device/d3dddi.h"
#include "platform/LinkList.h"
#include "platform/ctx_icd_linux.h"

// Where a resource record came from, which decides what its destruction releases.
enum D3D9DRV_RESOURCE_ORIGIN : uint32_t {
    D3D9DRV_ORIGIN_CREATED = 0,     // CreateResource, OpenResource
    D3D9DRV_ORIGIN_WRAPPED = 1,     // WrapResource
    D3D9DRV_ORIGIN_GL_TEXTURE = 2,  // CreateResourceForGLTexture: the GL driver's storage
};

// cpuCopyState bits: the copy exists; a writing lock marks it changed (bits 1 and 2) and
// not yet written back (bit 3 cleared).
constexpr uint32_t D3D9DRV_CPU_COPY_EXISTS = 1u << 0;
constexpr uint32_t D3D9DRV_CPU_COPY_WRITTEN = (1u << 1) | (1u << 2);
constexpr uint32_t D3D9DRV_CPU_COPY_FLUSHED = 1u << 3;

// The marks of a vertex or index buffer the processor writes directly (a system-memory
// buffer, or one locked notify-only): flag byte 8 bit 5 and the resource's state bit 6.
constexpr uint8_t D3D9DRV_FLAG8_HOST_BUFFER = 1u << 5;
constexpr uint8_t D3D9DRV_STATE_HOST_BUFFER = 1u << 6;

// The record a resource handle points at, one zero-filled block: this header with the
// resource manager's record at its end, then the resource manager's private data, then
// the view records.
typedef struct D3D9DRV_RESOURCE {
    // The kernel resource under which the memory front end keeps the allocations of a
    // resource the record owns: the record's address is their owner.
    __SvcResource kernelResource;
    void *ownerHandle;      // the caller's hResource, or the record itself when wrapped
    uint32_t sharedHandle;  // the kernel handle a wrapped or opened resource came from
    DUZ2_LINKLIST_NODE links;
    uint32_t ddiFlags;      // D3DDDI_RESOURCEFLAGS
    uint32_t ddiFormat;     // _D3DDDIFORMAT
    uint32_t surfaceCount;
    void **renderTargetViews;  // one per subresource
    void *depthStencilView;
    void *shaderResourceView;
    void *cpuCopy;  // host copy of a vertex or index buffer
    uint32_t cpuCopyState;
    D3D9DRV_RESOURCE_ORIGIN origin;
    RM_RESOURCE_EXC resource;
} D3D9DRV_RESOURCE;

static_assert(offsetof(D3D9DRV_RESOURCE, kernelResource) == 0);
static_assert(offsetof(D3D9DRV_RESOURCE, resource) + sizeof(RM_RESOURCE_EXC) ==
              sizeof(D3D9DRV_RESOURCE));

// The record behind a handle, and the other way round.
inline D3D9DRV_RESOURCE *d3d9drvResource(void *hResource)
{
    return static_cast<D3D9DRV_RESOURCE *>(hResource);
}

inline D3D9DRV_RESOURCE *d3d9drvResourceOf(RM_RESOURCE_EXC *pResource)
{
    return reinterpret_cast<D3D9DRV_RESOURCE *>(reinterpret_cast<unsigned char *>(pResource) -
                                                offsetof(D3D9DRV_RESOURCE, resource));
}

// CreateResource: the DDI description and the device's own flag byte.
constexpr uint8_t D3D9DRV_CREATE_TILED = 1u << 4;

typedef struct _D3D9DRV_CREATERESOURCE {
    D3DDDIARG_CREATERESOURCE *pCreate;  // hResource receives the new handle
    uint8_t flags;                      // D3D9DRV_CREATE_*
} _D3D9DRV_CREATERESOURCE;

// WrapResource: an existing kernel allocation, named by a foreign memory word (the VA-API
// front end passes a V4L2 buffer's memory field), as a one-surface video resource.
typedef struct _KQG_VADRVARG_WRAPRESOURCE {
    uint32_t sharedHandle;  // 0: the surface of the drawable
    uint32_t width;
    uint32_t height;
    Hw_Surf_Format format;
    // In: the resource manager's owner, under which the memory front end keeps the opened
    // allocation (a resource handle of this device, or another record that begins with an
    // __SvcResource), or null for the new record itself. Out: the new handle.
    void *hResource;
} _KQG_VADRVARG_WRAPRESOURCE;

// OpenResource: a resource of another device, by its kernel handle and the private data
// that device produced: the resource manager's wire record (RM_PRIVATE_DRIVER_DATA_EXC,
// at least RM_SHARED_PRIVATE_DATA_SIZE bytes) or, with size 0, the older description.
typedef struct D3D9DRV_OPENRESOURCE {
    uint32_t sharedHandle;
    const void *pPrivateDriverData;
    uint32_t privateDriverDataSize;
    // In: the caller's own handle, which the device only keeps (the new record owns the
    // opened allocation); out: the new handle.
    void *hResource;
} D3D9DRV_OPENRESOURCE;

// The older description of a shared resource, from a device that hands out no wire record.
constexpr uint32_t D3D9DRV_OLD_DESCRIPTION_SIZE = 264;
constexpr uint32_t D3D9DRV_OLD_NON_LOCAL = 1u << 0;    // memoryKind: non-local video memory
constexpr uint32_t D3D9DRV_OLD_TILED = 1u << 0;        // layout
constexpr uint32_t D3D9DRV_OLD_NOT_LOCKABLE = 1u << 0;  // access
constexpr uint32_t D3D9DRV_OLD_NO_ALPHA = 1u << 1;      // access: the alpha channel is unused

typedef struct D3D9DRV_OLD_DESCRIPTION {
    uint32_t size;  // D3D9DRV_OLD_DESCRIPTION_SIZE
    uint32_t memoryKind;
    uint32_t width;
    uint32_t height;
    Hw_Surf_Format format;
    uint32_t layout;
    uint32_t sampleCount;
    uint32_t access;
    uint8_t reserved[D3D9DRV_OLD_DESCRIPTION_SIZE - 32];
} D3D9DRV_OLD_DESCRIPTION;

static_assert(sizeof(D3D9DRV_OLD_DESCRIPTION) == D3D9DRV_OLD_DESCRIPTION_SIZE);

// GetPitch, GetResourceInfo, SetDisplayMode: a subresource of a resource and the answer.
typedef struct _KQG_GETPITCH_ARGS {
    void *hResource;
    uint32_t subResourceIndex;
    uint32_t pitch;  // out: bytes per row
} _KQG_GETPITCH_ARGS;

typedef struct __KQG_GET_RESOURCE_INFO {
    void *hResource;
    uint32_t subResourceIndex;
    uint32_t info;  // out: the first word of the kernel's allocation information
} __KQG_GET_RESOURCE_INFO;

typedef struct D3DDRVARG_SETDISPLAYMODE {
    void *hResource;
    uint32_t subResourceIndex;
    __SvcAllocation *pAllocation;  // out
} D3DDRVARG_SETDISPLAYMODE;

// Textures of the GL driver. The share interface is the GL driver's 40-byte record
// (filled by its "glxInitializeShareInterfaceForVA"): after the display query, the
// callbacks through which the chip device reaches a texture.
struct __KQG_GL_SHARE_INTERFACE;

// What the GL driver answers for a texture: its resource-manager record and its size.
typedef struct __KQG_GL_TEXTURE {
    const RM_RESOURCE_EXC *pResource;
    uint32_t width;
    uint32_t height;
} __KQG_GL_TEXTURE;

// The record the release callback receives beside the caller's argument.
typedef struct __KQG_GL_RELEASE {
    uint32_t kind;  // 1: a texture the device used
    void *hResource;
} __KQG_GL_RELEASE;

typedef struct __KQG_CRAETE_RESOURCE_FROMTEXTURE {
    const uint32_t *pTexture;  // the application's three-word texture description
    __KQG_GL_SHARE_INTERFACE *pShareInterface;
    void *display;  // the shared X display
    void *hResource;  // out
    uint32_t width;   // out
    uint32_t height;  // out
} __KQG_CRAETE_RESOURCE_FROMTEXTURE;

typedef struct __KQG_DESTROY_RESOURCE_FORTEXTURE {
    void *hResource;
} __KQG_DESTROY_RESOURCE_FORTEXTURE;

typedef struct __KQG_RELEASE_OBJECT {
    __KQG_GL_SHARE_INTERFACE *pShareInterface;
    void *display;
    const uint32_t *pTexture;
    void *hResource;
} __KQG_RELEASE_OBJECT;

typedef struct __KQG_AUQIRE_OBJECT {
    __KQG_GL_SHARE_INTERFACE *pShareInterface;
    void *display;
    const uint32_t *pTexture;
    void *hResource;
} __KQG_AUQIRE_OBJECT;

typedef struct __KQG_GL_SHARE_INTERFACE {
    void *reserved0;
    // Fills the display description of the query record (not used by the chip device).
    int (*pfnQuery)(void *pQuery);
    // The texture of the description on the display: 0 and the answer, or a failure.
    int (*pfnCreateResourceFromTexture)(void *display, const uint32_t *pTexture,
                                        __KQG_GL_TEXTURE *pAnswer);
    // The device is done with the texture.
    int (*pfnReleaseObject)(__KQG_RELEASE_OBJECT *pArgs, const __KQG_GL_RELEASE *pRelease);
    void *reserved4;
} __KQG_GL_SHARE_INTERFACE;

static_assert(sizeof(__KQG_GL_SHARE_INTERFACE) == 40);

// The decode device's bitstream buffer and reference surfaces.
typedef struct _LockBITS {
    uint32_t lock;  // non-zero lock, 0 unlock
    void *hDecode;
    uint16_t pictureIndex;
    void *pData;                    // out
    uint32_t encodeOutputSize;      // out
    D3D9DRV_RESOURCE *pResource;    // the coded-data resource of an encoder
} _LockBITS;

typedef struct _DXVA_PicParams_Surface {
    D3D9DRV_RESOURCE *pResource;
    uint32_t subResourceIndex;
} _DXVA_PicParams_Surface;

typedef struct _SETSURFACES {
    void *hDecode;
    _DXVA_PicParams_Surface *pSurfaces;  // 16 entries, 48 for an encoder
} _SETSURFACES;

typedef struct _KQG_HIDEOVERLAY_ARGS {
    void *hOverlay;
} _KQG_HIDEOVERLAY_ARGS;

// A blit of a palettised or video sub-picture (AlphaBlt).
typedef struct __KQG_VIDEO_BLT_ARG {
    void *hSrcResource;
    uint32_t srcSubResourceIndex;
    RECT srcRect;
    void *hDstResource;
    uint32_t dstSubResourceIndex;
    RECT dstRect;
    uint32_t *pPalette;  // 16 entries of a palettised source, or null
    uint32_t forceCsc;   // non-zero forces the colour conversion
} __KQG_VIDEO_BLT_ARG;

// Present: the kernel allocations the front end's present copies from and into.
typedef struct D3DDRVARG_PRESENT {
    void *hSrcResource;  // may be null
    uint32_t SrcSubResourceIndex;
    void *hDstResource;  // may be null
    __SvcAllocation *pSrcAllocation;  // out
    __SvcAllocation *pDstAllocation;  // out
} D3DDRVARG_PRESENT;
