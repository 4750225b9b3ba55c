/*
 * Collects the buffers submitted for one picture and runs them as a single execution on the chip
 * device. The context carries the state between calls: kqg_BeginPicture drops the previous
 * picture's buffers and opens the device frame, kqg_RenderPicture files references to buffer
 * stores, and kqg_EndPicture has the codec's translator build a short list that CodecExecute runs
 * before EndFrame closes the frame. Those three calls must come in that order. The kqg_driver_data
 * methods take no lock themselves; the functions here that call them hold the driver lock around
 * the call. Host memory in the list belongs to CodecExecute once it is called.
 */
#include "va/kqg_picture.h"

#include <cstdlib>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "va/kqg_buffer_store.h"
#include "va/kqg_config.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_drv_video.h"
#include "va/kqg_surface.h"
#include "va/kqg_translate.h"

namespace {

// The chip device's answer when it runs out of memory, as a 32-bit status.
constexpr int32_t kChipOutOfMemory = static_cast<int32_t>(0x80000002u);
// Slots a context's slice arrays grow by when full.
constexpr int kSliceSlotIncrement = 10;

// The decode device's buffer type of each kind of compressed buffer.
constexpr uint32_t kCompressedBufferTypes[KQG_COMPRESSBUF_KINDS] = {
    D3DDDIFMT_PICTUREPARAMSDATA, D3DDDIFMT_INVERSEQUANTIZATIONDATA,
    D3DDDIFMT_SLICECONTROLDATA,  D3DDDIFMT_BITSTREAMDATA,
    D3DDDIFMT_MACROBLOCKDATA,    D3DDDIFMT_RESIDUALDIFFERENCEDATA,
};

// Kinds 0 to 4 are host memory, which the execution hands on by pointer and then frees.
bool isHostMemory(int32_t kind)
{
    // Kind 5 is left out because its pData is a resource, which must not reach osFreeMem.
    return kind >= KQG_COMPRESSBUF_PICTURE_PARAMETERS && kind < KQG_COMPRESSBUF_RESIDUAL_DIFFERENCE;
}

bool isKnownKind(int32_t kind)
{
    // Guards the index into kCompressedBufferTypes: 0 to 5 pass, while 6 or a negative kind would
    // read outside the table.
    return kind >= 0 && kind < KQG_COMPRESSBUF_KINDS;
}

// The translators' host buffers end their life with the execution, whatever its outcome.
void freeHostBuffers(const _KQG_VADRVARG_COMPRESSBUF *list, uint32_t count)
{
    // A null pData, such as a bitstream already written into the device's own buffer, leaves
    // nothing to free. An entry of unknown kind is not host memory either, so its pointer is left
    // alone.
    for (uint32_t i = 0; i < count; ++i)
        if (isHostMemory(list[i].kind) && list[i].pData)
            osFreeMem(list[i].pData);
}

// Needs kinds that were already checked, since they index a table unchecked here, and room for
// count descriptors in entries.
VAStatus executeList(ChipDevice *chip, void *hDecode, const _KQG_VADRVARG_COMPRESSBUF *list,
                     uint32_t count, DXVADDI_DECODEBUFFERDESC *entries)
{
    for (uint32_t i = 0; i < count; ++i) {
        DXVADDI_DECODEBUFFERDESC &entry = entries[i];
        entry.hBuffer = list[i].pData;
        entry.CompressedBufferType = kCompressedBufferTypes[list[i].kind];
        // The index follows the kind, not the pointer: slice control (kind 2) gets 1, a residual
        // difference resource (kind 5) gets 0, and a bitstream with null pData still gets 1.
        entry.BufferIndex = isHostMemory(list[i].kind) ? 1 : 0;
        entry.DataSize = list[i].size;
    }
    D3DDDIARG_DECODEEXECUTE execute{hDecode, count, entries};
    const long answer = chip->DecodeExecute(&execute);
    // Only zero is success here, whereas the frame and surface calls below accept every answer
    // that is not negative.
    if (answer == 0)
        return VA_STATUS_SUCCESS;
    // Where long has 64 bits, the status 0x80000002 could arrive as 2147483650 or as -2147483646.
    // Narrowing to 32 bits makes both compare equal to the constant.
    return static_cast<int32_t>(answer) == kChipOutOfMemory ? VA_STATUS_ERROR_ALLOCATION_FAILED
                                                            : VA_STATUS_ERROR_OPERATION_FAILED;
}

object_context *lookupContext(kqg_driver_data *data, VAContextID id)
{
    return kqg_lookup<object_context>(&data->context_heap, id);
}

// Puts a reference into a slot of its own: the reference the slot held goes.
void takeInto(buffer_store **slot, buffer_store *store)
{
    kqg_release_buffer_store(slot);
    kqg_reference_buffer_store(slot, store);
}

// Appends a reference to a growing array: 0, or 2 when it cannot grow.
VAStatus append(buffer_store ***slots, int32_t *capacity, int32_t *count, buffer_store *store)
{
    // Growth happens only when every slot is used: with capacity and count both 10, the array
    // grows to 20 and the new reference lands in slot 10.
    if (*count == *capacity) {
        const size_t grown = static_cast<size_t>(*capacity) + kSliceSlotIncrement;
        auto *bigger = static_cast<buffer_store **>(std::realloc(*slots, grown * sizeof(buffer_store *)));
        // A failed realloc leaves the old array valid, and neither the pointer nor the capacity
        // has changed yet, so the references already held can still be released.
        if (!bigger)
            return VA_STATUS_ERROR_ALLOCATION_FAILED;
        // realloc does not initialise the added tail, and kqg_reference_buffer_store is given the
        // slot's address, so each new slot starts out null.
        for (size_t i = static_cast<size_t>(*capacity); i < grown; ++i)
            bigger[i] = nullptr;
        *slots = bigger;
        *capacity = static_cast<int32_t>(grown);
    }
    kqg_reference_buffer_store(&(*slots)[(*count)++], store);
    return VA_STATUS_SUCCESS;
}

// Drops the references but keeps the array and its capacity, so the next picture fills the same
// slots without allocating again.
void releaseCount(buffer_store **slots, int32_t *count)
{
    for (int32_t i = 0; i < *count; ++i)
        kqg_release_buffer_store(&slots[i]);
    *count = 0;
}

// A buffer type a context keeps one of, replacing the one it had, and where it keeps it.
template <typename State>
struct KeptBuffer {
    int32_t type;
    // A pointer to member, so that one table serves every context's state; keep() binds it to the
    // state at hand.
    buffer_store *State::*slot;
};

// Slice parameters and slice data are absent because a picture may bring several of them;
// takeDecodeBuffer appends those instead.
constexpr KeptBuffer<KQG_DECODE_STATE> kDecodeKept[] = {
    {VAPictureParameterBufferType, &KQG_DECODE_STATE::pic_param},
    {VAIQMatrixBufferType, &KQG_DECODE_STATE::iq_matrix},
    {VABitPlaneBufferType, &KQG_DECODE_STATE::bit_plane},
};

// VAPictureParameterBufferType goes to pic_control here, not to pic_param as in the decode table;
// an encoder's pic_param comes from VAEncPictureParameterBufferType.
constexpr KeptBuffer<KQG_ENCODE_STATE> kEncodeKept[] = {
    {VAEncSequenceParameterBufferType, &KQG_ENCODE_STATE::seq_param},
    {VAEncPictureParameterBufferType, &KQG_ENCODE_STATE::pic_param},
    {VAPictureParameterBufferType, &KQG_ENCODE_STATE::pic_control},
    {VAIQMatrixBufferType, &KQG_ENCODE_STATE::iq_matrix},
    {VAQMatrixBufferType, &KQG_ENCODE_STATE::q_matrix},
};

// Whether the type is one the state keeps one of; it is then taken.
template <typename State, size_t N>
bool keep(State &state, const KeptBuffer<State> (&kept)[N], int32_t type, buffer_store *store)
{
    for (const KeptBuffer<State> &entry : kept) {
        if (entry.type == type) {
            // A second buffer of the same type within one picture therefore replaces the first,
            // and the last one submitted is what the translator finds.
            takeInto(&(state.*entry.slot), store);
            return true;
        }
    }
    return false;
}

VAStatus takeDecodeBuffer(KQG_DECODE_STATE &decode, int32_t type, buffer_store *store)
{
    // The single-buffer types are tried first; a type that is neither in the table nor a slice
    // type is refused without changing the state.
    if (keep(decode, kDecodeKept, type, store))
        return VA_STATUS_SUCCESS;
    if (type == VASliceParameterBufferType)
        return append(&decode.slice_params, &decode.slice_params_alloc, &decode.num_slice_params, store);
    if (type == VASliceDataBufferType)
        return append(&decode.slice_datas, &decode.slice_datas_alloc, &decode.num_slice_datas, store);
    return VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE;
}

VAStatus takeEncodeBuffer(KQG_ENCODE_STATE &encode, int32_t type, buffer_store *store)
{
    if (keep(encode, kEncodeKept, type, store))
        return VA_STATUS_SUCCESS;
    // Slice parameters are the only type an encode context accumulates. Slice data, which a decode
    // context takes, is refused here.
    if (type == VAEncSliceParameterBufferType)
        return append(&encode.slice_params, &encode.slice_params_alloc, &encode.num_slice_params, store);
    return VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE;
}

// Whether the picture has what every translator needs: its parameters and slice data
// (decode), or the encoder's entry point, picture parameters and slice parameters.
bool isComplete(const object_context *context, const object_config *config)
{
    // Relies on kqg_BeginPicture having released the last picture's pic_param and reset the slice
    // counts; otherwise leftovers would make an empty picture look complete.
    if (context->kind == KQG_CONTEXT_ENCODE) {
        const KQG_ENCODE_STATE &encode = context->codec_state.encode;
        return config->entrypoint == VAEntrypointEncSlice && encode.pic_param &&
               encode.num_slice_params > 0;
    }
    // Missing slice parameters do not fail a decode picture here; only picture parameters and at
    // least one slice data buffer are required.
    const KQG_DECODE_STATE &decode = context->codec_state.decode;
    return decode.pic_param && decode.num_slice_datas > 0;
}

}  // namespace

VAStatus kqg_driver_data::BeginFrame(object_context *pContext)
{
    D3DDDIARG_DECODEBEGINFRAME begin{pContext->hDecode, nullptr, 0};
    return chipDevice()->DecodeBeginFrame(&begin) < 0 ? VA_STATUS_ERROR_OPERATION_FAILED
                                                      : VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::EndFrame(object_context *pContext)
{
    D3DDDIARG_DECODEENDFRAME end{pContext->hDecode, nullptr};
    return chipDevice()->DecodeEndFrame(&end) < 0 ? VA_STATUS_ERROR_OPERATION_FAILED
                                                  : VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::SetCodecRenderTarget(object_context *pContext, object_surface *pSurface)
{
    // The surface is named by its resource plus a subresource index, so surfaces that share a
    // resource remain distinct.
    D3DDDIARG_SETDECODERENDERTARGET target{pContext->hDecode,
                                           static_cast<D3D9DRV_RESOURCE *>(pSurface->pResource),
                                           pSurface->subResourceIndex};
    return chipDevice()->SetDecodeRenderTarget(&target) < 0 ? VA_STATUS_ERROR_OPERATION_FAILED
                                                            : VA_STATUS_SUCCESS;
}

// Flattens the groups into one array with 16 entries per group: group 1, entry 2 lands at index 1
// * 16 + 2 = 18.
VAStatus kqg_driver_data::SetCodecAllRefSurfaces(_KQG_VADRVARG_SETSURFACES *pArgs)
{
    const int groups = pArgs->pContext->kind == KQG_CONTEXT_ENCODE ? KQG_REFERENCE_GROUPS : 1;
    // Zeroed at full size, 48 entries, because no count is passed along: a decode context fills at
    // most the first 16 and the rest stay null.
    _DXVA_PicParams_Surface entries[KQG_REFERENCE_GROUPS * KQG_REFERENCE_SURFACES] = {};
    for (int group = 0; group < groups; ++group) {
        for (int i = 0; i < KQG_REFERENCE_SURFACES; ++i) {
            const object_surface *surface = pArgs->surfaces[group][i];
            // An empty entry keeps its place as a null resource instead of being closed up, so the
            // positions of later references do not shift.
            if (surface)
                entries[group * KQG_REFERENCE_SURFACES + i] = {
                    static_cast<D3D9DRV_RESOURCE *>(surface->pResource), surface->subResourceIndex};
        }
    }
    _SETSURFACES set{pArgs->pContext->hDecode, entries};
    return chipDevice()->SetCodecSurfaces(&set) < 0 ? VA_STATUS_ERROR_OPERATION_FAILED
                                                    : VA_STATUS_SUCCESS;
}

// Takes over the list's host buffers: each path out frees them, so the caller must not use or free
// those pData pointers afterwards.
VAStatus kqg_driver_data::CodecExecute(_KQG_VADRVARG_RENDER *pArgs)
{
    const _KQG_VADRVARG_COMPRESSBUF *list = pArgs->pBuffers;
    const uint32_t count = pArgs->count;
    // The whole list is checked before anything is allocated or executed, so one bad kind stops
    // the picture and executeList can index its table freely.
    for (uint32_t i = 0; i < count; ++i) {
        if (!isKnownKind(list[i].kind)) {
            freeHostBuffers(list, count);
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        }
    }
    void *entries = nullptr;
    // An empty list is refused like memory that cannot be had: nothing to execute.
    if (osAllocMem(count * static_cast<uint32_t>(sizeof(DXVADDI_DECODEBUFFERDESC)), OS_TAG_DKQ,
                   &entries) != OS_MEM_OK) {
        kqg__error_message("Allocate Driver Render BufferArgs out of Mem\n");
        freeHostBuffers(list, count);
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    }
    const VAStatus status = executeList(chipDevice(), pArgs->pContext->hDecode, list, count,
                                        static_cast<DXVADDI_DECODEBUFFERDESC *>(entries));
    // Must come after the execution, because the descriptors carry these same pointers to the
    // device.
    freeHostBuffers(list, count);
    osFreeMem(entries);
    return status;
}

VAStatus kqg_set_render_target(kqg_driver_data *data, object_context *context,
                               object_surface *surface)
{
    // Set before the device is asked, so the surface keeps this context even when the call is
    // refused.
    surface->decoding_context = context->context_id;
    VAStatus status;
    {
        // The inner scope limits the lock to the device call; copy_current is updated after it is
        // released.
        kqg_driver_lock lock(data);
        status = data->SetCodecRenderTarget(context, surface);
    }
    // What the engine writes into the surface supersedes its copy.
    if (status == VA_STATUS_SUCCESS)
        surface->copy_current = 0;
    return status;
}

VAStatus kqg_translate_buffers(VADriverContextP ctx, VAContextID context_id,
                               _KQG_VADRVARG_COMPRESSBUF *list, uint32_t *count)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_context *context = lookupContext(data, context_id);
    if (!context)
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    *count = 0;
    // The count is already zero by now, so a missing configuration leaves the caller with an empty
    // list; an unknown context returns earlier and leaves the count untouched.
    const object_config *config = kqg_lookup<object_config>(&data->config_heap, context->config_id);
    if (!config)
        return VA_STATUS_ERROR_INVALID_CONFIG;
    const kqg_picture_input in{data, context, config};
    // The kind is tested before the codec because both directions share codec values: an H.264
    // encode context would otherwise reach the H.264 decode translator in the switch.
    if (context->kind == KQG_CONTEXT_ENCODE) {
        // AVS encode contexts and encoders of other codecs translate nothing.
        return context->codec_type == KQG_CODEC_H264
                   ? kqg_translate_buffers_h264_encode(in, list, count)
                   : VA_STATUS_SUCCESS;
    }
    switch (context->codec_type) {
    case KQG_CODEC_MPEG2:
        return kqg_translate_buffers_mpeg2_decode(in, list, count);
    case KQG_CODEC_VC1:
        return kqg_translate_buffers_vc1_decode(in, list, count);
    case KQG_CODEC_H264:
        return kqg_translate_buffers_h264_decode(in, list, count);
    case KQG_CODEC_MPEG4:
        return kqg_translate_buffers_mpeg4_decode(in, list, count);
    case KQG_CODEC_AVS:
        return kqg_translate_buffers_avs_decode(in, list, count);
    case KQG_CODEC_VP8:
        return kqg_translate_buffers_vp8_decode(in, list, count);
    default:
        // JPEG translates nothing.
        return VA_STATUS_SUCCESS;
    }
}

VAStatus kqg_BeginPicture(VADriverContextP ctx, VAContextID context_id, VASurfaceID render_target)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_context *context = lookupContext(data, context_id);
    if (!context)
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    // Both identifiers are checked before any state changes, so a refused call leaves the
    // context's buffers and render target as they were.
    if (!kqg_lookup<object_surface>(&data->surface_heap, render_target))
        return VA_STATUS_ERROR_INVALID_SURFACE;
    if (context->kind == KQG_CONTEXT_ENCODE) {
        KQG_ENCODE_STATE &encode = context->codec_state.encode;
        // Only the per-picture buffers go. The sequence parameters, pic_control and both matrices
        // stay in force until a new buffer of their type replaces them.
        kqg_release_buffer_store(&encode.pic_param);
        releaseCount(encode.slice_params, &encode.num_slice_params);
        encode.current_render_target = render_target;
    } else {
        KQG_DECODE_STATE &decode = context->codec_state.decode;
        // Only the identifier is recorded here; kqg_set_render_target is what hands the surface to
        // the device.
        decode.current_render_target = render_target;
        // iq_matrix is not released, so a matrix sent for one picture still applies to later ones
        // that bring none.
        kqg_release_buffer_store(&decode.pic_param);
        kqg_release_buffer_store(&decode.bit_plane);
        releaseCount(decode.slice_params, &decode.num_slice_params);
        releaseCount(decode.slice_datas, &decode.num_slice_datas);
    }
    kqg_driver_lock lock(data);
    return data->BeginFrame(context);
}

// May be called several times for one picture: slice buffers add up in order of arrival until the
// next kqg_BeginPicture.
VAStatus kqg_RenderPicture(VADriverContextP ctx, VAContextID context_id, VABufferID *buffers,
                           int num_buffers)
{
    // A null list with a count of zero is accepted and does nothing.
    if (!buffers && num_buffers > 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_context *context = lookupContext(data, context_id);
    if (!context)
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    for (int i = 0; i < num_buffers; ++i) {
        const object_buffer *buffer = kqg_lookup<object_buffer>(&data->buffer_heap, buffers[i]);
        // The type is looked at only after this check, so a buffer without CPU memory is reported
        // as invalid even if its type would be refused too.
        if (!buffer || !buffer->store || !buffer->store->buffer)
            return VA_STATUS_ERROR_INVALID_BUFFER;
        const VAStatus status =
            context->kind == KQG_CONTEXT_ENCODE
                ? takeEncodeBuffer(context->codec_state.encode, buffer->type, buffer->store)
                : takeDecodeBuffer(context->codec_state.decode, buffer->type, buffer->store);
        if (status != VA_STATUS_SUCCESS)
            return status;
    }
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_EndPicture(VADriverContextP ctx, VAContextID context_id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_context *context = lookupContext(data, context_id);
    if (!context)
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    const object_config *config = kqg_lookup<object_config>(&data->config_heap, context->config_id);
    if (!config)
        return VA_STATUS_ERROR_INVALID_CONFIG;
    // Checked before translation, so that the translators can count on the picture parameters and
    // slices being present.
    if (!isComplete(context, config))
        return VA_STATUS_ERROR_INVALID_PARAMETER;

    _KQG_VADRVARG_COMPRESSBUF list[KQG_MAX_COMPRESSED_BUFFERS] = {};
    uint32_t count = 0;
    // The translators allocate the host memory in the list; CodecExecute below is what frees it.
    const VAStatus translated = kqg_translate_buffers(ctx, context_id, list, &count);
    if (translated != VA_STATUS_SUCCESS)
        return translated;
    _KQG_VADRVARG_RENDER render{context, count, list};
    VAStatus executed;
    {
        kqg_driver_lock lock(data);
        executed = data->CodecExecute(&render);
    }
    // The frame is ended even when the execution failed, so that the frame opened by
    // kqg_BeginPicture does not stay open. The lock is released and taken again between the two
    // calls.
    VAStatus ended;
    {
        kqg_driver_lock lock(data);
        ended = data->EndFrame(context);
    }
    // A picture that produced nothing to execute is answered by its frame end alone.
    if (ended != VA_STATUS_SUCCESS || count == 0)
        return ended;
    // With two buffers, an execution that ran out of memory and a clean frame end, the answer is
    // the allocation failure. With none, CodecExecute's refusal of the empty list was already
    // dropped above.
    return executed;
}

VAStatus kqg_SyncSurface(VADriverContextP ctx, VASurfaceID render_target)
{
    // Checks only that the surface exists; success does not mean that the GPU has finished with
    // it.
    return kqg_lookup<object_surface>(&kqg_driver_data_of(ctx)->surface_heap, render_target)
               ? VA_STATUS_SUCCESS
               : VA_STATUS_ERROR_INVALID_SURFACE;
}

VAStatus kqg_QuerySurfaceStatus(VADriverContextP ctx, VASurfaceID render_target,
                                VASurfaceStatus *status)
{
    // Tested before the surface, so a null output is reported first even when the surface is
    // unknown too. The output is written only on success.
    if (!status)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    if (!kqg_lookup<object_surface>(&kqg_driver_data_of(ctx)->surface_heap, render_target))
        return VA_STATUS_ERROR_INVALID_SURFACE;
    *status = VASurfaceReady;
    return VA_STATUS_SUCCESS;
}
