// VA buffers: the application's parameter and data blocks, the images' pixel memory and
// the encoder's coded output, each behind a reference-counted store shared by the buffer
// and the context that holds it for the current picture. A store holds a CPU buffer or
// wraps a chip-device resource.
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "platform/export.h"
#include "va/object_heap.h"

class kqg_driver_data;

// The element of a coded buffer (type 21), whatever size the application gives.
constexpr uint32_t KQG_CODED_BUFFER_ELEMENT_SIZE = 4160;

// The coded-buffer segment as VA-API 0.32 lays it out (libva 2.x adds reserved words).
typedef struct _KQG_VA_CODED_BUFFER_SEGMENT {
    uint32_t size;
    uint32_t bit_offset;
    uint32_t status;
    uint32_t reserved;
    void *buf;
    void *next;
} KQG_VA_CODED_BUFFER_SEGMENT;

// The header at the start of a coded buffer's element: the segment the application reads,
// the encode context that last wrote the buffer (null until then) and the resource that
// holds the coded data. The application may write here: the driver keeps its own copies
// of the context and the resource in the buffer's store.
typedef struct _kqg_coded_buffer_segment {
    KQG_VA_CODED_BUFFER_SEGMENT segment;
    struct object_context *pContext;
    void *pCodedResource;
    uint8_t reserved[16];
} _kqg_coded_buffer_segment;

static_assert(sizeof(_kqg_coded_buffer_segment) == 64);

// Bytes of coded data a coded buffer announces before anything was encoded into it, and
// the coded-data resource's size and format.
constexpr uint32_t KQG_CODED_BUFFER_DATA_SIZE = 4096;
constexpr uint32_t KQG_CODED_RESOURCE_WIDTH = 2048;
constexpr uint32_t KQG_CODED_RESOURCE_HEIGHT = 1024;
constexpr uint32_t KQG_CODED_RESOURCE_FORMAT = 156;

struct buffer_store {
    void *buffer;               // CPU buffer, or null
    void *pResource;            // resource, or null; at most one of the two is set
    uint32_t subResourceIndex;
    kqg_driver_data *pDriverData;  // set with a resource, which it destroys, and for a coded buffer
    int32_t ref_count;
    uint32_t num_elements;
    uint32_t element_size;
    // A coded buffer's data resource and the encode context that last wrote it. The
    // header in the application's memory carries copies; these are the ones read.
    void *pCodedResource;
    VAContextID codedContext;  // 0 until a picture is encoded into the buffer
    uint32_t codedLocks;  // locks of the coded data the buffer's mappings hold
};

struct object_buffer {
    object_base base;
    int32_t type;  // a VABufferType
    buffer_store *store;  // null after release
    int32_t max_num_elements;
    int32_t num_elements;
    uint32_t element_size;
    int32_t map_count;
    // The surface whose resource the buffer of a derived image maps, VA_INVALID_SURFACE
    // for any other buffer.
    VASurfaceID derived_surface;
};

// The empty slot takes a reference to the store (none for null).
void kqg_reference_buffer_store(buffer_store **slot, buffer_store *store);
// Drops the slot's reference, releasing the store with the last one (a resource is
// destroyed under the driver mutex); the slot becomes null. A null slot does nothing.
void kqg_release_buffer_store(buffer_store **slot);

// A buffer of n elements of `size` bytes: a CPU buffer filled from `data` when given, or,
// with a resource, the store wrapping that subresource (no data then). 0 with the
// identifier; 15 for a type other than 0 to 9 and 21 to 24; 2 when memory runs out; 18 for
// data with a resource or a null identifier.
VAStatus kqg_create_buffer_internal(VADriverContextP ctx, VAContextID context, int32_t type,
                                    unsigned int size, unsigned int num_elements, void *data,
                                    void *pResource, uint32_t subResourceIndex,
                                    VABufferID *buf_id);
// Releases the buffer's store (the buffer of a derived image only drops its reference: the
// resource stays with its surface) and frees the record. Also terminate's callback.
void kqg_destroy_buffer(object_heap_p heap, object_base_p obj);
// The buffers of images derived from the surface that map `pResource` lose their mapping
// (a later map answers -1): the resource is about to go.
void kqg_detach_derived_buffers(kqg_driver_data *data, VASurfaceID surface, void *pResource);
// The coded buffers bound to the context are bound to none (its identifier may name
// another context next): the context is about to go.
void kqg_unbind_coded_buffers(kqg_driver_data *data, VAContextID context);

extern "C" {

// A buffer identifier that names no buffer answers 7, a null output 18.
KQG_EXPORT VAStatus kqg_CreateBuffer(VADriverContextP ctx, VAContextID context,
                                     VABufferType type, unsigned int size,
                                     unsigned int num_elements, void *data, VABufferID *buf_id);
// -1 (0xffffffff) for more elements than the buffer was made with, the count unchanged.
KQG_EXPORT VAStatus kqg_BufferSetNumElements(VADriverContextP ctx, VABufferID buf_id,
                                             unsigned int num_elements);
// 1 when the resource cannot be locked, -1 for a store without memory.
KQG_EXPORT VAStatus kqg_MapBuffer(VADriverContextP ctx, VABufferID buf_id, void **pbuf);
KQG_EXPORT VAStatus kqg_UnmapBuffer(VADriverContextP ctx, VABufferID buf_id);
KQG_EXPORT VAStatus kqg_DestroyBuffer(VADriverContextP ctx, VABufferID buffer_id);
KQG_EXPORT VAStatus kqg_BufferInfo(VADriverContextP ctx, VABufferID buf_id, VABufferType *type,
                                   unsigned int *size, unsigned int *num_elements);

}  // extern "C"
