/*
 * Makes, maps and frees the buffers a VA application fills or reads, each an object_buffer in the
 * driver's buffer heap pointing at a counted buffer_store. kqg_create_buffer_internal builds the
 * store first and the heap record last, so its failure paths undo only what was built. Mapping
 * then follows the store: a wrapped resource goes through the driver's GPU mapping, a coded buffer
 * through its segment lock, and plain memory is handed out as it is. Contexts may hold further
 * references to a store, so its memory goes with the last reference and not necessarily with the
 * buffer. Device calls are made under kqg_driver_lock.
 */
#include "va/kqg_buffer_store.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "va/kqg_driver_data.h"
#include "va/kqg_drv_video.h"
#include "va/kqg_image.h"
#include "va/kqg_subpicture.h"

namespace {

// The VA buffer types a buffer may have.
bool isAcceptedType(int32_t type)
{
    // Two closed ranges, 0 to 9 and 21 to 24: type 12 falls between them and is refused, and a
    // negative type fails both lower bounds.
    return (type >= VAPictureParameterBufferType && type <= VAImageBufferType) ||
           (type >= VAEncCodedBufferType && type <= VAEncSliceParameterBufferType);
}

// Runs when the count has reached zero. Only a store with a resource needs pDriverData here; for a
// CPU store the block is skipped and the memory is simply freed.
void releaseStorage(buffer_store *store)
{
    if (store->pResource) {
        kqg_driver_data *data = store->pDriverData;
        // Must come before DestroyResource, while the pointer still names a live resource that the
        // subpictures can be matched against.
        kqg_detach_subpictures(data, store->pResource);
        kqg_driver_lock lock(data);
        data->DestroyResource(store->pResource);
    }
    std::free(store->buffer);
    std::free(store);
}

// A CPU buffer of `bytes` (at least one, so that even an empty buffer maps somewhere),
// zero-filled and then filled from `data` up to `copied` bytes; null when memory runs out.
void *newCpuBuffer(uint64_t bytes, const void *data, uint64_t copied)
{
    // The product arrives in 64 bits, so it cannot wrap: 65536 elements of 65536 bytes give
    // 4294967296, which is refused here, where 32-bit arithmetic would have given 0 and a one-byte
    // buffer.
    if (bytes > UINT32_MAX)
        return nullptr;
    void *buffer = std::calloc(bytes ? bytes : 1, 1);
    // The smaller length wins. For a coded buffer the two differ: one element of size 5000 copies
    // 4160 bytes, one of size 100 copies 100 and leaves the rest zero.
    if (buffer && data)
        std::memcpy(buffer, data, copied < bytes ? copied : bytes);
    return buffer;
}

object_buffer *lookupBuffer(VADriverContextP ctx, VABufferID id)
{
    return kqg_lookup<object_buffer>(&kqg_driver_data_of(ctx)->buffer_heap, id);
}

// The type alone is not enough, as callers go on to read the store and the header in its CPU
// memory.
bool isCodedBuffer(const object_buffer *buffer)
{
    return buffer->type == VAEncCodedBufferType && buffer->store && buffer->store->buffer;
}

// A fresh coded buffer announces an empty 4096-byte segment right behind its header and
// gets the resource the encoder writes into: 0, or the creation's failure.
VAStatus setUpCodedBuffer(kqg_driver_data *data, buffer_store *store)
{
    // The header takes the first 64 bytes of the element, over any data copied there, and the 4096
    // announced bytes follow: 64 + 4096 = 4160, the coded element size.
    auto *header = static_cast<_kqg_coded_buffer_segment *>(store->buffer);
    *header = {};
    header->segment.size = KQG_CODED_BUFFER_DATA_SIZE;
    header->segment.buf = header + 1;
    store->pDriverData = data;
    _KQG_VADRVARG_CREATERESOURCE create{KQG_CODED_RESOURCE_WIDTH, KQG_CODED_RESOURCE_HEIGHT, 1,
                                        KQG_CODED_RESOURCE_FORMAT, KQG_USAGE_CPU, nullptr};
    kqg_driver_lock lock(data);
    const VAStatus status = data->CreateResource(&create);
    // create.pResource starts as null, so a creation that sets nothing leaves null in both places
    // and destroyCodedResource has nothing to do.
    header->pCodedResource = store->pCodedResource = create.pResource;
    return status;
}

void destroyCodedResource(kqg_driver_data *data, buffer_store *store)
{
    // Stores of other types keep the null that calloc gave them, so this may be called for any
    // store, even one whose pDriverData is null.
    if (!store->pCodedResource)
        return;
    kqg_driver_lock lock(data);
    data->DestroyResource(store->pCodedResource);
    store->pCodedResource = nullptr;
}

}  // namespace

void kqg_reference_buffer_store(buffer_store **slot, buffer_store *store)
{
    if (!store)
        return;
    // The slot's old value is overwritten without being released, which is why it has to be empty.
    ++store->ref_count;
    *slot = store;
}

void kqg_release_buffer_store(buffer_store **slot)
{
    buffer_store *store = *slot;
    if (!store)
        return;
    if (--store->ref_count == 0)
        releaseStorage(store);
    *slot = nullptr;
}

VAStatus kqg_create_buffer_internal(VADriverContextP ctx, VAContextID, int32_t type,
                                    unsigned int size, unsigned int num_elements, void *data,
                                    void *pResource, uint32_t subResourceIndex,
                                    VABufferID *buf_id)
{
    // A count above INT32_MAX would turn negative in the record's signed num_elements and
    // max_num_elements.
    if (!buf_id || (pResource && data) || num_elements > INT32_MAX)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    if (!isAcceptedType(type))
        return VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE;
    kqg_driver_data *driverData = kqg_driver_data_of(ctx);
    auto *store = static_cast<buffer_store *>(std::calloc(1, sizeof(buffer_store)));
    if (!store)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    const uint32_t element = type == VAEncCodedBufferType ? KQG_CODED_BUFFER_ELEMENT_SIZE : size;
    if (pResource) {
        store->pResource = pResource;
        store->subResourceIndex = subResourceIndex;
        store->pDriverData = driverData;
    } else {
        // A coded buffer holds an element whatever count is asked, as its element is 4160
        // bytes whatever size: its mapping always holds the header the application reads.
        const uint32_t held = type == VAEncCodedBufferType ? std::max(num_elements, 1u) : num_elements;
        // With a count of 0 a coded buffer still gets 1 * 4160 bytes, while nothing is copied from
        // data because the copy length uses the count as asked.
        store->buffer = newCpuBuffer(uint64_t{held} * element, data, uint64_t{num_elements} * size);
        if (!store->buffer) {
            std::free(store);
            return VA_STATUS_ERROR_ALLOCATION_FAILED;
        }
        if (type == VAEncCodedBufferType) {
            const VAStatus status = setUpCodedBuffer(driverData, store);
            if (status != VA_STATUS_SUCCESS) {
                std::free(store->buffer);
                std::free(store);
                return status;
            }
        }
    }
    // The count as asked, not the one held: an empty coded buffer records 0 here although it has
    // memory for one element.
    store->num_elements = num_elements;
    store->element_size = element;

    const int id = object_heap_allocate(&driverData->buffer_heap);
    // A failed allocation shows up here, as an identifier that names no record.
    object_buffer *buffer = lookupBuffer(ctx, static_cast<VABufferID>(id));
    if (!buffer) {
        // The store is not released: a resource stays with its caller.
        destroyCodedResource(driverData, store);
        std::free(store->buffer);
        std::free(store);
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    }
    buffer->type = type;
    buffer->max_num_elements = buffer->num_elements = static_cast<int32_t>(num_elements);
    // The size the application gave, which kqg_BufferInfo returns; the 4160 bytes of a coded
    // element are kept only in the store.
    buffer->element_size = size;
    buffer->map_count = 0;
    buffer->derived_surface = VA_INVALID_SURFACE;
    buffer->store = nullptr;
    // The store's count goes from the 0 of calloc to 1, so the new buffer is its first holder.
    kqg_reference_buffer_store(&buffer->store, store);
    *buf_id = static_cast<VABufferID>(id);
    return VA_STATUS_SUCCESS;
}

void kqg_destroy_buffer(object_heap_p heap, object_base_p obj)
{
    auto *buffer = reinterpret_cast<object_buffer *>(obj);
    // Done before the store is released, because releaseStorage frees the header and the record
    // but does not touch pCodedResource.
    if (isCodedBuffer(buffer))
        destroyCodedResource(buffer->store->pDriverData, buffer->store);
    buffer_store *store = buffer->store;
    if (store && buffer->derived_surface != VA_INVALID_SURFACE) {
        // The surface owns the resource; only the store record may go.
        if (--store->ref_count == 0)
            std::free(store);
        // With the slot empty, the release below does nothing and cannot reach DestroyResource for
        // the surface's resource.
        buffer->store = nullptr;
    }
    kqg_release_buffer_store(&buffer->store);
    object_heap_free(heap, obj);
}

void kqg_detach_derived_buffers(kqg_driver_data *data, VASurfaceID surface, void *pResource)
{
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(&data->buffer_heap, &iter); obj;
         obj = object_heap_next(&data->buffer_heap, &iter)) {
        auto *buffer = reinterpret_cast<object_buffer *>(obj);
        buffer_store *store = buffer->store;
        // Both must match, so a buffer of the same surface that maps another resource keeps its
        // mapping. The store now has neither resource nor memory, which kqg_MapBuffer answers with
        // an error.
        if (buffer->derived_surface == surface && store && store->pResource == pResource)
            store->pResource = nullptr;
    }
}

void kqg_unbind_coded_buffers(kqg_driver_data *data, VAContextID context)
{
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(&data->buffer_heap, &iter); obj;
         obj = object_heap_next(&data->buffer_heap, &iter)) {
        auto *buffer = reinterpret_cast<object_buffer *>(obj);
        if (!isCodedBuffer(buffer) || buffer->store->codedContext != context)
            continue;
        buffer->store->codedContext = 0;
        // The lock count belongs to the old context, so it goes back to zero along with the
        // binding.
        buffer->store->codedLocks = 0;
        static_cast<_kqg_coded_buffer_segment *>(buffer->store->buffer)->pContext = nullptr;
    }
}

VAStatus kqg_CreateBuffer(VADriverContextP ctx, VAContextID context, VABufferType type,
                          unsigned int size, unsigned int num_elements, void *data,
                          VABufferID *buf_id)
{
    return kqg_create_buffer_internal(ctx, context, kqg_enum_value(type), size, num_elements,
                                      data, nullptr, 0, buf_id);
}

VAStatus kqg_BufferSetNumElements(VADriverContextP ctx, VABufferID buf_id,
                                  unsigned int num_elements)
{
    object_buffer *buffer = lookupBuffer(ctx, buf_id);
    if (!buffer)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    // The limit is the count at creation, not the current one: a buffer made with 8 elements can
    // go down to 2 and back up to 8. No memory is moved or resized.
    if (num_elements > static_cast<unsigned int>(buffer->max_num_elements))
        return VA_STATUS_ERROR_UNKNOWN;
    buffer->num_elements = static_cast<int32_t>(num_elements);
    if (buffer->store)
        buffer->store->num_elements = num_elements;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_MapBuffer(VADriverContextP ctx, VABufferID buf_id, void **pbuf)
{
    if (!pbuf)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    object_buffer *buffer = lookupBuffer(ctx, buf_id);
    if (!buffer)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    buffer_store *store = buffer->store;
    if (!store)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    if (store->pResource) {
        kqg_driver_data *data = kqg_driver_data_of(ctx);
        _KQG_VADRVARG_MAP_UNMAP map{store->pResource, store->subResourceIndex, nullptr};
        kqg_driver_lock lock(data);
        // The address comes back in map.pAddress and is passed on only on success; a failure
        // leaves both *pbuf and map_count as they were.
        const VAStatus status = data->MapGpuMemory(&map);
        if (status != VA_STATUS_SUCCESS)
            return status;
        *pbuf = map.pAddress;
    } else if (store->buffer) {
        if (buffer->type == VAEncCodedBufferType) {
            kqg_driver_data *data = kqg_driver_data_of(ctx);
            kqg_driver_lock lock(data);
            // The lock comes before the pointer is handed out, so the application gets the header
            // only once the driver has accepted the mapping.
            const VAStatus status = data->LockCodedBufferSegment(buffer);
            if (status != VA_STATUS_SUCCESS)
                return status;
        }
        *pbuf = store->buffer;
    } else {
        return VA_STATUS_ERROR_UNKNOWN;
    }
    ++buffer->map_count;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_UnmapBuffer(VADriverContextP ctx, VABufferID buf_id)
{
    object_buffer *buffer = lookupBuffer(ctx, buf_id);
    if (!buffer || !buffer->store)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    buffer_store *store = buffer->store;
    // Takes the same branches as kqg_MapBuffer, so that a mapping is undone by the counterpart of
    // the call that made it. Plain CPU memory needs no call.
    if (store->pResource) {
        kqg_driver_data *data = kqg_driver_data_of(ctx);
        _KQG_VADRVARG_MAP_UNMAP unmap{store->pResource, store->subResourceIndex, nullptr};
        kqg_driver_lock lock(data);
        data->UnMapGpuMemory(&unmap);
    } else if (!store->buffer) {
        return VA_STATUS_ERROR_UNKNOWN;
    } else if (isCodedBuffer(buffer)) {
        kqg_driver_data *data = kqg_driver_data_of(ctx);
        kqg_driver_lock lock(data);
        data->UnLockCodedBufferSegment(buffer);
    }
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_DestroyBuffer(VADriverContextP ctx, VABufferID buffer_id)
{
    object_buffer *buffer = lookupBuffer(ctx, buffer_id);
    if (!buffer)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    // Comes first, while the identifier still names this buffer; once the record is freed the heap
    // is free to give it to another.
    kqg_forget_image_buffer(kqg_driver_data_of(ctx), buffer_id);
    kqg_destroy_buffer(&kqg_driver_data_of(ctx)->buffer_heap, &buffer->base);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_BufferInfo(VADriverContextP ctx, VABufferID buf_id, VABufferType *type,
                        unsigned int *size, unsigned int *num_elements)
{
    if (!type || !size || !num_elements)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const object_buffer *buffer = lookupBuffer(ctx, buf_id);
    if (!buffer)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    // The count reported is the current one, as kqg_BufferSetNumElements last left it.
    kqg_set_enum_value(type, buffer->type);
    *size = buffer->element_size;
    *num_elements = static_cast<unsigned int>(buffer->num_elements);
    return VA_STATUS_SUCCESS;
}
