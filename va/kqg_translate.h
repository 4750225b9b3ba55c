// What the codec translators share: the picture's objects, the host blocks they hand to
// the execution, checks of the application's buffers before they are read, the reference
// pictures and the decode device's bitstream buffer.
//
// Every translator checks the application's buffers before it reads them (a parameter
// buffer at least as large as what is read, slice ranges inside their data buffers, no
// more slices than the slice table holds): a picture that fails a check answers 18 with
// nothing executed and the bitstream buffer unlocked.
#pragma once

#include <va/va_backend.h>

#include <cstddef>
#include <cstdint>

#include "va/kqg_buffer_store.h"
#include "va/kqg_config.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_picture.h"
#include "va/kqg_surface.h"

// Slices one picture's slice table holds.
constexpr uint32_t KQG_MAX_SLICES = 1024;
// The bitstream pieces and slices of MPEG-2, VC-1, H.264 and VP8 end on this boundary.
constexpr uint32_t KQG_BITSTREAM_ALIGNMENT = 128;
// Picture index of a reference that names no surface.
constexpr uint16_t KQG_NO_PICTURE = 0xffff;

// The picture being translated.
struct kqg_picture_input {
    kqg_driver_data *data;
    object_context *context;
    const object_config *config;
};

// The translators of the codecs: 0 with the list filled, else the status that ends the
// picture before anything is executed.
VAStatus kqg_translate_buffers_mpeg2_decode(const kqg_picture_input &in,
                                            _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);
VAStatus kqg_translate_buffers_vc1_decode(const kqg_picture_input &in,
                                          _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);
VAStatus kqg_translate_buffers_h264_decode(const kqg_picture_input &in,
                                           _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);
VAStatus kqg_translate_buffers_h264_encode(const kqg_picture_input &in,
                                           _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);
VAStatus kqg_translate_buffers_mpeg4_decode(const kqg_picture_input &in,
                                            _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);
VAStatus kqg_translate_buffers_avs_decode(const kqg_picture_input &in,
                                          _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);
VAStatus kqg_translate_buffers_vp8_decode(const kqg_picture_input &in,
                                          _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count);

// The host blocks of one picture: zero-filled from osAllocMem, freed again unless the list
// took them (handOn), since the execution frees what it is given.
class kqg_host_blocks {
public:
    kqg_host_blocks() = default;
    ~kqg_host_blocks();
    kqg_host_blocks(const kqg_host_blocks &) = delete;
    kqg_host_blocks &operator=(const kqg_host_blocks &) = delete;

    // A block of `bytes`, or null after "Allocate Driver Render VA BufferArgs out of Mem\n".
    void *allocate(uint32_t bytes);
    template <typename Record>
    Record *allocate(uint32_t bytes = sizeof(Record))
    {
        return static_cast<Record *>(allocate(bytes));
    }
    // The list owns the blocks from now on.
    void handOn() { count_ = 0; }

private:
    void *blocks_[KQG_MAX_COMPRESSED_BUFFERS] = {};
    int count_ = 0;
};

// Bytes a store holds.
inline uint64_t kqg_store_bytes(const buffer_store *store)
{
    return uint64_t{store->num_elements} * store->element_size;
}

// The store's bytes as a record when it holds at least `bytes`, else null.
template <typename Record>
const Record *kqg_record_of(const buffer_store *store, uint64_t bytes = sizeof(Record))
{
    return store && store->buffer && kqg_store_bytes(store) >= bytes
               ? static_cast<const Record *>(store->buffer)
               : nullptr;
}

// Bytes of a libva record that a translator reads: everything before its reserved words.
template <typename Record>
constexpr size_t kqg_va_bytes()
{
    return offsetof(Record, va_reserved);
}

// The slice records of a slice-parameter buffer: its element count when the store holds
// that many records, else -1.
int64_t kqg_slice_count(const buffer_store *store, size_t recordBytes);

// The surface of an identifier, null when none.
object_surface *kqg_surface_of(kqg_driver_data *data, VASurfaceID id);
// The subresource index of the picture a reference names, KQG_NO_PICTURE when none.
uint16_t kqg_picture_index(kqg_driver_data *data, VASurfaceID id);

// The current render target becomes the decode device's: 0 with the surface; 6 when it
// does not exist; 1 when the chip device refuses.
VAStatus kqg_begin_translation(const kqg_picture_input &in, VASurfaceID target,
                               object_surface **surface);
// The first group of reference pictures, under the driver mutex: 0, or 1 when refused.
VAStatus kqg_set_first_references(const kqg_picture_input &in, object_surface *const *surfaces,
                                  int n);

// The decode device's bitstream buffer, locked for one picture and unlocked again when the
// object goes (or by unlock()), each under the driver mutex.
class kqg_bitstream {
public:
    explicit kqg_bitstream(const kqg_picture_input &in) : in_(in) {}
    ~kqg_bitstream() { unlock(); }
    kqg_bitstream(const kqg_bitstream &) = delete;
    kqg_bitstream &operator=(const kqg_bitstream &) = delete;

    // 0 with the address; 2 for a lock without address (1 when refused); 18, the buffer
    // unlocked again, when `bytes` do not fit in what the lock reports.
    VAStatus lock(uint16_t pictureIndex, uint64_t bytes);
    void unlock();
    uint8_t *data() const { return data_; }

private:
    const kqg_picture_input &in_;
    uint8_t *data_ = nullptr;
    uint16_t pictureIndex_ = 0;
};

// `bytes` rounded up to a multiple of `alignment`.
constexpr uint64_t kqg_padded(uint64_t bytes, uint32_t alignment)
{
    return (bytes + alignment - 1) / alignment * alignment;
}
// Appends `bytes` at `*position` and advances it.
void kqg_append(uint8_t *bitstream, uint64_t *position, const void *bytes, uint64_t n);
// Clears the bytes from `*position` to the next multiple of `alignment` and moves there.
void kqg_pad(uint8_t *bitstream, uint64_t *position, uint32_t alignment);
// The bytes of every slice-data buffer of the picture.
uint64_t kqg_slice_data_bytes(const KQG_DECODE_STATE &decode);
// Copies every slice-data buffer, in order, to `*position`.
void kqg_append_slice_data(const KQG_DECODE_STATE &decode, uint8_t *bitstream,
                           uint64_t *position);
