/*
 * Gives the codec translators their common steps: looking up surfaces, setting targets and
 * references, owning host blocks and filling the decode device's bitstream buffer. For the
 * bitstream, a translator sums the bytes it will write, locks the buffer with that total, then
 * appends and pads through a running position. The lock is the one place where the size is
 * compared with the buffer, so the total must include padding.
 */
#include "va/kqg_translate.h"

#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "va/kqg_drv_video.h"

kqg_host_blocks::~kqg_host_blocks()
{
    // handOn sets count_ to 0, so blocks the list has taken are not freed here.
    for (int i = 0; i < count_; ++i)
        osFreeMem(blocks_[i]);
}

void *kqg_host_blocks::allocate(uint32_t bytes)
{
    void *block = nullptr;
    // The full table is tested first, so no block is allocated that could not be recorded for
    // freeing.
    if (count_ == KQG_MAX_COMPRESSED_BUFFERS || osAllocMem(bytes, OS_TAG_DKQ, &block) != OS_MEM_OK) {
        kqg__error_message("Allocate Driver Render VA BufferArgs out of Mem\n");
        return nullptr;
    }
    blocks_[count_++] = block;
    return block;
}

int64_t kqg_slice_count(const buffer_store *store, size_t recordBytes)
{
    if (!store || !store->buffer)
        return -1;
    const uint64_t n = store->num_elements;
    // Three elements with 100-byte records need 300 bytes: a store with 40-byte elements holds 120
    // and gives -1. Zero elements give 0, not an error.
    return kqg_store_bytes(store) >= n * recordBytes ? static_cast<int64_t>(n) : -1;
}

object_surface *kqg_surface_of(kqg_driver_data *data, VASurfaceID id)
{
    return kqg_lookup<object_surface>(&data->surface_heap, id);
}

uint16_t kqg_picture_index(kqg_driver_data *data, VASurfaceID id)
{
    const object_surface *surface = kqg_surface_of(data, id);
    return surface ? static_cast<uint16_t>(surface->subResourceIndex) : KQG_NO_PICTURE;
}

VAStatus kqg_begin_translation(const kqg_picture_input &in, VASurfaceID target,
                               object_surface **surface)
{
    *surface = kqg_surface_of(in.data, target);
    if (!*surface)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    return kqg_set_render_target(in.data, in.context, *surface);
}

VAStatus kqg_set_first_references(const kqg_picture_input &in, object_surface *const *surfaces,
                                  int n)
{
    // Only group 0 is filled and the rest stays zero; n must not exceed that group's size.
    _KQG_VADRVARG_SETSURFACES set{in.context, {}};
    for (int i = 0; i < n; ++i)
        set.surfaces[0][i] = surfaces[i];
    kqg_driver_lock lock(in.data);
    return in.data->SetCodecAllRefSurfaces(&set);
}

VAStatus kqg_bitstream::lock(uint16_t pictureIndex, uint64_t bytes)
{
    _LockBITS args{1, in_.context->hDecode, pictureIndex, nullptr, 0, nullptr};
    VAStatus status;
    {
        // The guard ends with this block because unlock(), called below when the size does not
        // fit, takes the driver mutex itself.
        kqg_driver_lock guard(in_.data);
        status = in_.data->LockandUnlockBITSBuffer(&args);
    }
    if (status != VA_STATUS_SUCCESS)
        return status;
    // Kept because the unlock must name the same picture index.
    pictureIndex_ = pictureIndex;
    data_ = static_cast<uint8_t *>(args.pData);
    // A lock without address has nothing to give back.
    if (!data_)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    if (bytes > args.encodeOutputSize) {
        unlock();
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    }
    return VA_STATUS_SUCCESS;
}

void kqg_bitstream::unlock()
{
    // data_ doubles as the locked flag, so the destructor does nothing after an explicit unlock().
    if (!data_)
        return;
    _LockBITS args{0, in_.context->hDecode, pictureIndex_, nullptr, 0, nullptr};
    kqg_driver_lock guard(in_.data);
    in_.data->LockandUnlockBITSBuffer(&args);
    data_ = nullptr;
}

void kqg_append(uint8_t *bitstream, uint64_t *position, const void *bytes, uint64_t n)
{
    std::memcpy(bitstream + *position, bytes, n);
    *position += n;
}

void kqg_pad(uint8_t *bitstream, uint64_t *position, uint32_t alignment)
{
    // Position 300 with alignment 128 moves to 384 and clears 84 bytes; position 256 stays and
    // clears none.
    const uint64_t end = (*position + alignment - 1) / alignment * alignment;
    std::memset(bitstream + *position, 0, end - *position);
    *position = end;
}

uint64_t kqg_slice_data_bytes(const KQG_DECODE_STATE &decode)
{
    uint64_t total = 0;
    // Counts exactly what kqg_append_slice_data copies, without padding. Both loops need a
    // non-null store in each counted entry.
    for (int32_t i = 0; i < decode.num_slice_datas; ++i)
        total += kqg_store_bytes(decode.slice_datas[i]);
    return total;
}

void kqg_append_slice_data(const KQG_DECODE_STATE &decode, uint8_t *bitstream,
                           uint64_t *position)
{
    for (int32_t i = 0; i < decode.num_slice_datas; ++i)
        kqg_append(bitstream, position, decode.slice_datas[i]->buffer,
                   kqg_store_bytes(decode.slice_datas[i]));
}

VAStatus kqg_driver_data::LockandUnlockBITSBuffer(_LockBITS *pArgs)
{
    // Takes no lock itself; kqg_bitstream holds the driver mutex around its calls.
    if (chipDevice()->LockandUnlockBITSBuffer(pArgs) != 0) {
        kqg__error_message("kqg_driver_data::LockandUnlockBITSBuffer Failed\n");
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    return VA_STATUS_SUCCESS;
}
