// Picture submission: BeginPicture names the render target, RenderPicture hands over
// parameter and data buffers, EndPicture has the context's translator turn them into the
// decode device's compressed buffers, executes them and ends the frame. Nothing here waits
// for the GPU: the chip device orders the work.
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "platform/export.h"

class kqg_driver_data;
struct object_context;
struct object_surface;

// Compressed buffers a translator may hand to one execution.
constexpr int KQG_MAX_COMPRESSED_BUFFERS = 4;
// Surfaces of one group of reference pictures, and the groups of an encode context.
constexpr int KQG_REFERENCE_SURFACES = 16;
constexpr int KQG_REFERENCE_GROUPS = 3;

// Kinds of compressed buffer, in the order of the decode device's buffer types they become.
enum KQG_COMPRESSBUF_KIND : int32_t {
    KQG_COMPRESSBUF_PICTURE_PARAMETERS = 0,  // host memory from osAllocMem
    KQG_COMPRESSBUF_INVERSE_QUANTIZATION = 1,
    KQG_COMPRESSBUF_SLICE_CONTROL = 2,
    KQG_COMPRESSBUF_BITSTREAM = 3,  // null when written into the decode device's own buffer
    KQG_COMPRESSBUF_MACROBLOCK_CONTROL = 4,  // host memory, or null
    KQG_COMPRESSBUF_RESIDUAL_DIFFERENCE = 5,  // a resource
    KQG_COMPRESSBUF_KINDS
};

// One compressed buffer of a picture, as a translator writes it.
typedef struct _KQG_VADRVARG_COMPRESSBUF {
    int32_t kind;  // KQG_COMPRESSBUF_KIND
    void *pData;
    uint32_t size;  // bytes
} _KQG_VADRVARG_COMPRESSBUF;

// CodecExecute: the context and its compressed buffers.
typedef struct _KQG_VADRVARG_RENDER {
    object_context *pContext;
    uint32_t count;
    _KQG_VADRVARG_COMPRESSBUF *pBuffers;
} _KQG_VADRVARG_RENDER;

// SetCodecAllRefSurfaces: the context and its reference pictures, null for an empty entry;
// the second and third groups only for an encode context.
typedef struct _KQG_VADRVARG_SETSURFACES {
    object_context *pContext;
    object_surface *surfaces[KQG_REFERENCE_GROUPS][KQG_REFERENCE_SURFACES];
} _KQG_VADRVARG_SETSURFACES;

// Makes the surface the picture the context decodes (the surface remembers the context),
// under the driver mutex: 0, or 1 when the chip device refuses. A surface decoded into no
// longer shows its copy.
VAStatus kqg_set_render_target(kqg_driver_data *data, object_context *context,
                               object_surface *surface);
// The translator of the context's codec fills `list` (room for four) and `count`: 0, or
// the status that ends the picture before anything is executed. JPEG translates nothing.
VAStatus kqg_translate_buffers(VADriverContextP ctx, VAContextID context,
                               _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);

extern "C" {

// 5 for an identifier that names no context, 6 no surface, 7 no buffer (or a buffer without
// CPU memory), 18 for a null list with entries or a null output.
KQG_EXPORT VAStatus kqg_BeginPicture(VADriverContextP ctx, VAContextID context,
                                     VASurfaceID render_target);
// 15 for a buffer type the context does not take (the buffers before it stay taken).
KQG_EXPORT VAStatus kqg_RenderPicture(VADriverContextP ctx, VAContextID context,
                                      VABufferID *buffers, int num_buffers);
// 4 when the context's configuration is gone; 18 for a picture without its parameters or
// slice data (decode) or slice parameters (encode); the translation's status; otherwise
// the frame is ended and the answer is the frame end's failure (1), else the execution's
// (2 out of memory, 1 another failure, and 0 for a translation that produced nothing).
KQG_EXPORT VAStatus kqg_EndPicture(VADriverContextP ctx, VAContextID context);
KQG_EXPORT VAStatus kqg_SyncSurface(VADriverContextP ctx, VASurfaceID render_target);
// VASurfaceReady for every surface.
KQG_EXPORT VAStatus kqg_QuerySurfaceStatus(VADriverContextP ctx, VASurfaceID render_target,
                                           VASurfaceStatus *status);

}  // extern "C"
