// AVS and VP8 pictures: the family's own parameter records, passed on nearly unchanged
// with the pictures named by subresource index. AVS slice data goes into the decode
// device's bitstream buffer (and, where the debug directory exists, into debug files);
// VP8 slice data travels as a host block of its own.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "device/dxva_buffers.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "va/kqg_translate.h"

namespace {

// AVS: the application's records and the words of its picture parameters that name
// pictures (16-bit: decoded picture, forward and backward reference).
constexpr uint32_t kAvsPictureBytes = sizeof(AVS_PicParams);
constexpr uint32_t kAvsSliceBytes = sizeof(AVS_SliceControl);
constexpr uint32_t kAvsMatrixBytes = 64;
constexpr size_t kAvsDecodedWord = offsetof(AVS_PicParams, wDecodedPictureIndex);
constexpr size_t kAvsForwardWord = offsetof(AVS_PicParams, wForwardRefPictureIndex);
constexpr size_t kAvsBackwardWord = offsetof(AVS_PicParams, wBackwardRefPictureIndex);
constexpr char kAvsDumpDirectory[] = "/root/Dump_DXVA/AVS/";

// VP8: bytes 0 to 11 pass on; the reference surfaces follow at 16, 20 and 24.
constexpr uint32_t kVp8CopiedBytes = offsetof(DXVA_PicParams_VP8, bCurrPicIndex);
constexpr uint32_t kVp8PictureBytes = sizeof(DXVA_PicParams_VP8);
constexpr size_t kVp8ReferenceOffsets[] = {16, 20, 24};
constexpr uint32_t kVp8RecordBytes = 28;
constexpr uint32_t kVp8BitstreamBytes = 2u << 20;

// The process's AVS picture counter, which numbers the debug files.
std::atomic<int> frame_num{0};

uint16_t wordAt(const uint8_t *record, size_t offset)
{
    uint16_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

void setWord(uint8_t *record, size_t offset, uint16_t value)
{
    std::memcpy(record + offset, &value, sizeof value);
}

// An AVS reference word names a surface by its index among the surfaces: its picture index
// replaces the word; a word that names no surface stays.
object_surface *replaceAvsReference(kqg_driver_data *data, uint8_t *record, size_t offset)
{
    object_surface *surface =
        kqg_surface_of(data, static_cast<VASurfaceID>(SURFACE_ID_OFFSET + wordAt(record, offset)));
    if (surface)
        setWord(record, offset, static_cast<uint16_t>(surface->subResourceIndex));
    return surface;
}

// The AVS slice records of every slice-parameter buffer, or -1 when a buffer holds less
// than it says.
int64_t avsSliceRecords(const KQG_DECODE_STATE &decode)
{
    int64_t total = 0;
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const int64_t n = kqg_slice_count(decode.slice_params[b], kAvsSliceBytes);
        if (n < 0)
            return -1;
        total += n;
    }
    return total;
}

void copyAvsSliceRecords(const KQG_DECODE_STATE &decode, uint8_t *records)
{
    for (int32_t b = 0; b < decode.num_slice_params; ++b) {
        const size_t bytes = size_t{decode.slice_params[b]->num_elements} * kAvsSliceBytes;
        std::memcpy(records, decode.slice_params[b]->buffer, bytes);
        records += bytes;
    }
}

void dumpAvsFile(const char *kind, int number, const void *data, uint32_t bytes)
{
    // An empty file is not written: the dump call takes a length of 0 for a text.
    if (bytes == 0)
        return;
    char path[sizeof kAvsDumpDirectory + 32];
    std::snprintf(path, sizeof path, "%s%s_%06d.bin", kAvsDumpDirectory, kind, number);
    osDumpDataFile(path, data, bytes, 0);
}

struct AvsPicture {
    const uint8_t *parameters;
    const uint8_t *records;
    const uint8_t *bitstream;
    uint32_t recordBytes;
    uint32_t bitstreamBytes;
    const uint8_t *matrix;
};

// The debug files of one picture, where their directory exists; numbers the picture.
void dumpAvsPicture(const AvsPicture &picture)
{
    const int number = frame_num++;
    dumpAvsFile("PFMT", number, picture.parameters, kAvsPictureBytes);
    dumpAvsFile("SLCT", number, picture.records, picture.recordBytes);
    dumpAvsFile("BITS", number, picture.bitstream, picture.bitstreamBytes);
    dumpAvsFile("IVQM", number, picture.matrix, kAvsMatrixBytes);
}

}  // namespace

VAStatus kqg_translate_buffers_avs_decode(const kqg_picture_input &in,
                                          _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const auto *pic = kqg_record_of<uint8_t>(decode.pic_param, kAvsPictureBytes);
    const auto *matrix = kqg_record_of<uint8_t>(decode.iq_matrix, kAvsMatrixBytes);
    const int64_t records = avsSliceRecords(decode);
    const uint64_t dataBytes = kqg_slice_data_bytes(decode);
    if (!pic || !matrix || records < 0 || records * kAvsSliceBytes > UINT32_MAX)
        return VA_STATUS_ERROR_INVALID_PARAMETER;

    kqg_host_blocks blocks;
    auto *pp = blocks.allocate<uint8_t>(kAvsPictureBytes);
    if (!pp)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    std::memcpy(pp, pic, kAvsPictureBytes);
    object_surface *target = nullptr;
    VAStatus status = kqg_begin_translation(in, decode.current_render_target, &target);
    if (status != VA_STATUS_SUCCESS)
        return status;
    setWord(pp, kAvsDecodedWord, static_cast<uint16_t>(target->subResourceIndex));
    object_surface *const references[] = {replaceAvsReference(in.data, pp, kAvsForwardWord),
                                          replaceAvsReference(in.data, pp, kAvsBackwardWord)};
    status = kqg_set_first_references(in, references, 2);
    if (status != VA_STATUS_SUCCESS)
        return status;

    kqg_bitstream bitstream(in);
    status = bitstream.lock(static_cast<uint16_t>(target->subResourceIndex), dataBytes);
    if (status != VA_STATUS_SUCCESS)
        return status;
    uint64_t position = 0;
    kqg_append_slice_data(decode, bitstream.data(), &position);
    const auto recordBytes = static_cast<uint32_t>(records * kAvsSliceBytes);
    auto *slices = blocks.allocate<uint8_t>(recordBytes);
    if (!slices)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    copyAvsSliceRecords(decode, slices);
    auto *matrixBlock = blocks.allocate<uint8_t>(kAvsMatrixBytes);
    if (!matrixBlock)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    std::memcpy(matrixBlock, matrix, kAvsMatrixBytes);
    dumpAvsPicture({pp, slices, bitstream.data(), recordBytes, static_cast<uint32_t>(position), matrixBlock});
    bitstream.unlock();

    list[0] = {KQG_COMPRESSBUF_PICTURE_PARAMETERS, pp, kAvsPictureBytes};
    list[1] = {KQG_COMPRESSBUF_SLICE_CONTROL, slices, recordBytes};
    list[2] = {KQG_COMPRESSBUF_BITSTREAM, nullptr, static_cast<uint32_t>(position)};
    list[3] = {KQG_COMPRESSBUF_INVERSE_QUANTIZATION, matrixBlock, kAvsMatrixBytes};
    *count = 4;
    blocks.handOn();
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_translate_buffers_vp8_decode(const kqg_picture_input &in,
                                          _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    const KQG_DECODE_STATE &decode = in.context->codec_state.decode;
    const auto *pic = kqg_record_of<uint8_t>(decode.pic_param, kVp8RecordBytes);
    const uint64_t dataBytes = kqg_slice_data_bytes(decode);
    if (!pic || kqg_padded(dataBytes, KQG_BITSTREAM_ALIGNMENT) > kVp8BitstreamBytes)
        return VA_STATUS_ERROR_INVALID_PARAMETER;

    kqg_host_blocks blocks;
    auto *pp = blocks.allocate<uint8_t>(kVp8PictureBytes);
    if (!pp)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    std::memcpy(pp, pic, kVp8CopiedBytes);
    object_surface *target = nullptr;
    VAStatus status = kqg_begin_translation(in, decode.current_render_target, &target);
    if (status != VA_STATUS_SUCCESS)
        return status;
    pp[kVp8CopiedBytes] = static_cast<uint8_t>(target->subResourceIndex);
    object_surface *named[3] = {};
    for (int i = 0; i < 3; ++i) {
        VASurfaceID id;
        std::memcpy(&id, pic + kVp8ReferenceOffsets[i], sizeof id);
        named[i] = kqg_surface_of(in.data, id);
        pp[offsetof(DXVA_PicParams_VP8, bRef1Index) + i] = named[i] ? static_cast<uint8_t>(named[i]->subResourceIndex) : 0;
    }
    // The surface at byte 20 comes first, then those at 16 and 24.
    object_surface *const references[] = {named[1], named[0], named[2]};
    status = kqg_set_first_references(in, references, 3);
    if (status != VA_STATUS_SUCCESS)
        return status;

    auto *frame = blocks.allocate<uint8_t>(kVp8BitstreamBytes);
    if (!frame)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    uint64_t position = 0;
    kqg_append_slice_data(decode, frame, &position);
    kqg_pad(frame, &position, KQG_BITSTREAM_ALIGNMENT);

    list[0] = {KQG_COMPRESSBUF_PICTURE_PARAMETERS, pp, kVp8PictureBytes};
    list[1] = {KQG_COMPRESSBUF_BITSTREAM, frame, static_cast<uint32_t>(position)};
    *count = 2;
    blocks.handOn();
    return VA_STATUS_SUCCESS;
}
