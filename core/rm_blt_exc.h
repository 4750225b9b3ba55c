// Resource manager: blits between resources, and the copies between a resource and its
// shadow.
#pragma once

#include <cstdint>

#include "core/rm_utility_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// A box of elements; right, bottom and back are exclusive. A top below the bottom flips
// the box vertically.
typedef struct DUZ2_BOX {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    int32_t front;
    int32_t back;
} DUZ2_BOX;

// Blit flag bits by byte.
constexpr uint8_t RM_BLT0_REINTERPRET = 1u << 0;  // the formats may differ: reinterpret
constexpr uint8_t RM_BLT0_ONE_FORMAT = 1u << 1;   // the 3D blit samples and renders with one format
constexpr uint8_t RM_BLT0_OWN_PS_WORD = 1u << 2;
constexpr uint8_t RM_BLT0_ROTATION_SHIFT = 3;     // bits 3-5: rotation code
constexpr uint8_t RM_BLT0_ROTATION = 0x38;
constexpr uint8_t RM_BLT0_ROTATION_PLUS_ONE = 1u << 6;
constexpr uint8_t RM_BLT0_COLOR_KEY = 1u << 7;
constexpr uint8_t RM_BLT1_AS_THEY_ARE = 1u << 0;  // no resolve resource, resolves by target kind
constexpr uint8_t RM_BLT1_SLICE_CENTRES = 1u << 1;  // volume sampling at destination-slice centres
constexpr uint8_t RM_BLT1_DEPTH = 1u << 2;
constexpr uint8_t RM_BLT1_SRC_CLEAR_WORDS = 1u << 3;
constexpr uint8_t RM_BLT1_NO_CPU = 1u << 4;
constexpr uint8_t RM_BLT1_KEEP_RESOURCES = 1u << 5;  // no shadows, no write-back
constexpr uint8_t RM_BLT1_SRC_AT_SLICE = 1u << 6;
constexpr uint8_t RM_BLT2_PROCAMP = 1u << 0;
constexpr uint8_t RM_BLT2_DEINTERLACE = 1u << 1;
constexpr uint8_t RM_BLT2_FORCE_SRC_AT_SLICE = 1u << 2;
constexpr uint8_t RM_BLT2_OWN_PS_MODE = 1u << 3;
constexpr uint8_t RM_BLT2_FORCE_3D = 1u << 4;

// The deinterlacing variant of fieldSelect.
constexpr uint16_t RM_BLT_FIELD_FIRST = 1u << 0;
constexpr uint16_t RM_BLT_FIELD_SECOND = 1u << 1;

// A blit request: `count` subresources from srcSubresource on into dstSubresource on.
typedef struct RMARG_BLT_EXC {
    RM_RESOURCE_EXC *src;
    RM_RESOURCE_EXC *dst;
    uint32_t srcSubresource;
    uint32_t dstSubresource;
    uint32_t count;
    DUZ2_BOX srcBox;
    DUZ2_BOX dstBox;
    uint32_t filter;    // 1: point sampling
    uint32_t colorKey;  // source colour key
    uint8_t bltFlags[4];
    Hw_Surf_Format srcFormat;  // with which the 3D engine samples and renders
    Hw_Surf_Format dstFormat;
    uint32_t srcSlice;
    uint32_t dstSlice;
    float procAmp[4];
    uint16_t fieldSelect;
} RMARG_BLT_EXC;

inline bool rmBltFlag(const RMARG_BLT_EXC *pArg, unsigned byte, uint8_t bits)
{
    return (pArg->bltFlags[byte] & bits) != 0;
}

// The request's rotation code: bits 3-5 of flag byte 0 plus its bit 6, in three bits.
inline uint32_t rmBltRotation(const RMARG_BLT_EXC *pArg)
{
    const uint8_t b = pArg->bltFlags[0];
    return ((b >> RM_BLT0_ROTATION_SHIFT) + ((b & RM_BLT0_ROTATION_PLUS_ONE) ? 1 : 0)) & 7;
}

// Copies a subresource between a resource and its shadow (either way) by the copy engine,
// the 3D engine or the processor, after resolving the side that alone has a flag buffer;
// a separate stencil part is copied by the processor after it. The status of the last
// copy; 0x80000003 for a request without both resources.
KQG_EXPORT int rmiSyncShadowWithMasterResource_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
// The roads of a shadow synchronisation.
enum RM_SHADOW_SYNC_ROAD_EXC : uint32_t {
    RM_SYNC_BUFFER_BY_COPY_ENGINE,
    RM_SYNC_BUFFER_BY_PROCESSOR,
    RM_SYNC_BY_COPY_ENGINE,
    RM_SYNC_BY_3D_ENGINE,
    RM_SYNC_3D_TILED_VOLUME_BY_PROCESSOR,
    RM_SYNC_VOLUME_BY_PROCESSOR,
    RM_SYNC_BY_PROCESSOR,
};
// The road of a synchronisation whose copy the copy engine's own test accepts or not
// (`copyEngine`: the buffer test for buffers, the image test otherwise).
RM_SHADOW_SYNC_ROAD_EXC rmiShadowSyncRoad(const DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg,
                                          uint32_t copyEngine);
RMARG_BLT_EXC rmiShadowCopyRequest(RM_RESOURCE_EXC *pMaster, uint32_t subresource, bool toShadow);

// ---------------------------------------------------------------------------------------
// Resolves: the real data of subresources whose tiles are in the flag buffer's cleared or
// compressed state, and of multisampled ones, written before the processor, the copy
// engine or a shader reads them.

// Request bits of a resolve.
constexpr uint32_t RM_RESOLVE_MULTISAMPLE = 1u << 0;
constexpr uint32_t RM_RESOLVE_FOR_ACCESS = 1u << 1;  // for the processor or a copy
constexpr uint32_t RM_RESOLVE_FOR_SHADER = 1u << 2;
constexpr uint32_t RM_RESOLVE_COLOR_CLEARED = 1u << 3;
constexpr uint32_t RM_RESOLVE_DEPTH_CLEARED = 1u << 4;
constexpr uint32_t RM_RESOLVE_STENCIL_CLEARED = 1u << 5;
constexpr uint32_t RM_RESOLVE_COLOR_COMPRESSED = 1u << 6;
constexpr uint32_t RM_RESOLVE_DEPTH_COMPRESSED = 1u << 7;
constexpr uint32_t RM_RESOLVE_STENCIL_COMPRESSED = 1u << 8;
// The bits that ask for work.
constexpr uint32_t RM_RESOLVE_WORK = RM_RESOLVE_MULTISAMPLE | 0x1f8;

// Subresource flag bits of the resolve state: resolved for access, for shader reads.
constexpr uint16_t RM_SUB_RESOLVED_FOR_ACCESS = 1u << 4;
constexpr uint16_t RM_SUB_RESOLVED_FOR_SHADER = 1u << 5;

struct RM_RENDERTARGET_VIEW_EXC;
struct RM_DOWNSAMPLE_VIEW_EXC;

// A resolve request naming a resource's subresource, or (the render-target view resolve
// command) a render-target view and the down-sample view of a multisampled resolve.
typedef struct RMARG_RESOLVE_EXC {
    uint32_t flags;  // RM_RESOLVE_*
    union {
        struct {
            RM_RESOURCE_EXC *resource;
            uint32_t subresource;
        };
        struct {
            RM_RENDERTARGET_VIEW_EXC *view;
            RM_DOWNSAMPLE_VIEW_EXC *downSampleView;
        };
    };
} RMARG_RESOLVE_EXC;

// Decides what a subresource needs for access (mode 0) or shader reads (mode 1) and
// resolves it: 0 when nothing is to do, else the resolve's status; 0x80000003 for a
// missing resource or a subresource it does not have. With a null cursor the resolve
// takes command space of its own.
KQG_EXPORT int rmResolveSubresource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                        uint32_t subresource, uint32_t mode, uint32_t **ppCursor);
// Resolves every subresource of the request's resource for shader reads (array slice
// outer, mip inner); the request's flags are not read. 0.
KQG_EXPORT int rmSendSrResolveCmd_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                      uint32_t **ppCursor);
// The render-target resolve of the request's subresource, in batches of slices without a
// cursor (each in its own command space, with a split point): 0, 0x80000008 when space is
// refused, or a view creation's status.
KQG_EXPORT int rmiResolveRtSubresource_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                           uint32_t **ppCursor);
// The depth and stencil resolve of the request's subresource: 0, or 0x80000008 when space
// is refused.
KQG_EXPORT int rmiResolveDsSubresource_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                           uint32_t **ppCursor);
// Writes the resolve commands of the request's render-target view at the cursor, which
// it requires. 0.
KQG_EXPORT int rmiSendRtViewResolveCmd_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                           uint32_t **ppCursor);

// ---------------------------------------------------------------------------------------
// Blits: the choice of road for each subresource, the copy engine's and the processor's
// copies, buffer copies and the copy of flag-buffer data.

// A linear copy between two buffers; offsets and size in bits.
typedef struct RMARG_BUFFERBLT_EXC {
    RM_RESOURCE_EXC *src;
    RM_RESOURCE_EXC *dst;
    uint32_t srcSubresource;
    uint32_t dstSubresource;  // the one a destination shadow is made for
    uint32_t srcOffset;       // from the start of the first allocation
    uint32_t dstOffset;
    uint32_t size;
    uint32_t options;  // bit 0: the copy request's option bit
} RMARG_BUFFERBLT_EXC;

struct RM_UNORDEREDACCESS_VIEW_EXC;

// The copy of an unordered-access view's hidden counter into a buffer.
typedef struct RMARG_STRUCTCNTBLT_EXC {
    RM_RESOURCE_EXC *dst;
    uint32_t dstOffset;  // bits
    RM_UNORDEREDACCESS_VIEW_EXC *view;
    uint32_t options;  // bit 0: the copy request's option bit
} RMARG_STRUCTCNTBLT_EXC;

// Copies `count` subresources: resolves what must be resolved, copies each by the copy
// engine, the processor or the 3D engine, then its flag-buffer data, stencil part and ZL1
// data, and marks the destination dirty. 0; 0x80000003 for a missing resource, a
// subresource range beyond a resource or a box outside its subresource (boxes in pixels,
// two-pixel packed edges rounded out to even; a flipped height is allowed); else the
// first negative status of a copy step.
KQG_EXPORT int rmBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);

// A box in pixels reduced to the resource's storage units: 4x4 blocks of a
// block-compressed resource (a flipped box stays flipped), pairs of pixels of a two-pixel
// packed one rounded out to even edges.
DUZ2_BOX rmiStorageBox(const RM_RESOURCE_EXC *pResource, DUZ2_BOX box);
// 0 for a request whose resources, subresource range and boxes (in pixels) exist and lie
// inside their subresources, or whose count is 0; else 0x80000003.
int rmiCheckBltRequest(const RMARG_BLT_EXC *pArg);

// The decisions; they never fail.
KQG_EXPORT uint32_t rmiCanUseCeBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg);
// 1 for the processor, 0 for the 3D engine.
KQG_EXPORT uint32_t rmiChooseCpuOr3dBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg);
KQG_EXPORT uint32_t rmiCanEnable3DbltForTexUpload_exc(DUZ2Server_exc *pServer,
                                                      const RMARG_BLT_EXC *pArg);
// 0: no upload is ever cleared automatically.
KQG_EXPORT uint32_t rmiCanEnableAutoClearForTexUpload_exc(DUZ2Server_exc *pServer,
                                                          const RMARG_BLT_EXC *pArg);
// Turns the box used for subresource n - 1 into the box for subresource n: halved for the
// next mip level, the whole subresource where a new array slice begins.
KQG_EXPORT void rmiGetBltBoxFromPreSubresource_exc(const RM_RESOURCE_EXC *pResource,
                                                   uint32_t subresource, DUZ2_BOX *pBox);
// 1 for the copy engine, 0 for the processor.
KQG_EXPORT uint32_t rmiCanUseCeBufBlt_exc(DUZ2Server_exc *pServer, const RMARG_BUFFERBLT_EXC *pArg);

// The copy engine: prepare (video-memory shadows for the system-memory sides it cannot
// address), copy, finish (shadows written back and released). The copies take their own
// command space: 0, 0x80000008 without space.
KQG_EXPORT int rmiPrepareCeBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut,
                                   const RMARG_BLT_EXC *pArg);
KQG_EXPORT int rmiCeBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
KQG_EXPORT int rmiEndupCeBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pPrepared,
                                 RMARG_BLT_EXC *pArg, uint32_t last);
KQG_EXPORT int rmiPrepareCeBufBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pOut,
                                      const RMARG_BUFFERBLT_EXC *pArg);
KQG_EXPORT int rmiCeBufBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg);
KQG_EXPORT int rmiEndupCeBufBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pPrepared,
                                    RMARG_BUFFERBLT_EXC *pArg, uint32_t unused);
KQG_EXPORT int rmStructCntBlt_exc(DUZ2Server_exc *pServer, RMARG_STRUCTCNTBLT_EXC *pArg);

// The processor: through CPU locks of both sides. The status of a lock that failed, else 0.
KQG_EXPORT int rmiCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
// A buffer copy by the copy engine or the processor.
KQG_EXPORT int rmBufferBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg);
KQG_EXPORT int rmiBufferCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg);
// After a layout-identical copy of one subresource between two resources with flag
// buffers: their flag data and the slices' clear state follow the copy.
KQG_EXPORT int rmiFbBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);

// The 3D engine's copy of one prepared subresource request: prepare, blit, finish. The
// one place where the blit selection reaches the 3D engine.
int rmiBltBy3DEngine(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);

// Asks the kernel, by the generic escape `subCode`, for a blit template's block of
// `bytes` bytes into `pBlock`: the escape's status; 0, asking nothing, without a video
// service.
int rmiFetchBltBlock(DUZ2Server_exc *pServer, uint32_t subCode, void *pBlock, uint32_t bytes);
