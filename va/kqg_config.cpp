/*
 * Answers what the driver can decode and encode, and turns a chosen profile and entry point into a
 * configuration and then a context with a chip device. kqg_CreateConfig checks the pair and stores
 * it with its attributes in the config heap. kqg_CreateContext reads that record, copies the
 * render targets, prepares empty buffer slots for decoding or encoding, and has CreateCodecDevice
 * look up the mode GUID in a table indexed by profile and entry point. Creation and destruction of
 * the device run under the driver's m_mutex. kqg_destroy_context frees a context's memory and
 * references but not its device, so it also serves contexts that failed halfway.
 */
#include "va/kqg_config.h"

#include <pthread.h>

#include <cstdlib>

#include "device/ChipDevice.h"
#include "device/dxva_guids.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_drv_video.h"

namespace {

// The profiles offered, in the order they are listed.
constexpr VAProfile kProfiles[] = {
    VAProfileMPEG2Simple,  VAProfileMPEG2Main,      VAProfileMPEG4Simple,
    VAProfileMPEG4AdvancedSimple, VAProfileMPEG4Main, static_cast<VAProfile>(5),
    VAProfileH264Main,     VAProfileH264High,       VAProfileVC1Simple,
    VAProfileVC1Main,      VAProfileVC1Advanced,    VAProfileJPEGBaseline,
    static_cast<VAProfile>(KQG_PROFILE_VP8), static_cast<VAProfile>(KQG_PROFILE_AVS)};

// The H.264 profiles; 5 is Baseline, which current headers no longer name.
bool isH264(int profile)
{
    // Covers 5 to 7. The constrained baseline profile of current headers has number 13, lies
    // outside the range and is not taken for H.264.
    return profile >= 5 && profile <= VAProfileH264High;
}

bool isMPEG4(int profile)
{
    // Covers 2 to 4, the simple, advanced simple and main profiles, which share one row pattern in
    // the GUID table.
    return profile >= VAProfileMPEG4Simple && profile <= VAProfileMPEG4Main;
}

bool isVC1(int profile)
{
    // Covers 8 to 10, directly after the H.264 range, so the bounds of the two must not overlap.
    return profile >= VAProfileVC1Simple && profile <= VAProfileVC1Advanced;
}

bool isMPEG2(int profile)
{
    return profile == VAProfileMPEG2Simple || profile == VAProfileMPEG2Main;
}

// The largest picture of every configuration: the decode device's fixed work stores hold
// 1920 x 1088, the 8160 macroblocks the VDPAU decoders announce.
constexpr int kMaxPictureWidth = 1920;
// In macroblocks of 16 x 16 the limit is 120 x 68 = 8160. The height is 1088 and not 1080 because
// 1080 / 16 = 67.5 has to be rounded up to 68 rows.
constexpr int kMaxPictureHeight = 1088;

// Width and height are limited separately, not by area: 1920 x 1080 passes, but 1088 x 1920 has
// the same area as the maximum and fails on its height.
bool pictureSizeSupported(int width, int height)
{
    return width >= 1 && height >= 1 && width <= kMaxPictureWidth && height <= kMaxPictureHeight;
}

// 0 when the configuration may be made of the profile and entry point, else 12 or 13.
VAStatus checkProfileEntrypoint(int profile, int32_t entrypoint)
{
    // Set in each branch that knows the profile; the last branch returns instead, which keeps an
    // unknown profile apart from a known profile with the wrong entry point.
    bool accepted;
    if (isMPEG2(profile) || profile == KQG_PROFILE_AVS)
        accepted = entrypoint == VAEntrypointMoComp || entrypoint == VAEntrypointVLD;
    else if (isMPEG4(profile) || isVC1(profile) || profile == VAProfileJPEGBaseline ||
             profile == KQG_PROFILE_VP8)
        accepted = entrypoint == VAEntrypointVLD;
    else if (isH264(profile))
        accepted = entrypoint == VAEntrypointEncSlice || entrypoint == VAEntrypointVLD;
    else
        return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    return accepted ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT;
}

// Replaces the value of an attribute of the same type, or appends it: false when the
// list is full.
bool mergeAttribute(object_config *config, const VAConfigAttrib &attribute)
{
    // Attribute types are compared as plain integers, the form in which the record keeps them.
    const int32_t type = kqg_enum_value(attribute.type);
    for (int i = 0; i < config->attrib_count; ++i) {
        if (config->attrib_list[i].type == type) {
            config->attrib_list[i].value = static_cast<int32_t>(attribute.value);
            return true;
        }
    }
    // Tested only after the search, so a full list still accepts a new value for a type it already
    // holds.
    if (config->attrib_count == KQG_MAX_CONFIG_ATTRIBUTES)
        return false;
    // The count is raised in the same step as the entry is written, so entries from 0 to
    // attrib_count - 1 are the valid ones.
    config->attrib_list[config->attrib_count++] = {type, static_cast<int32_t>(attribute.value)};
    return true;
}

// The cast holds only while the heap's base record is the first member of object_config. An
// identifier that names nothing comes back as null, which callers test instead of checking the
// identifier itself.
object_config *lookupConfig(kqg_driver_data *data, VAConfigID id)
{
    return reinterpret_cast<object_config *>(
        object_heap_lookup(&data->config_heap, static_cast<int>(id)));
}

// Works like lookupConfig and puts the same demand on object_context: its base has to stay at the
// start.
object_context *lookupContext(kqg_driver_data *data, VAContextID id)
{
    return reinterpret_cast<object_context *>(
        object_heap_lookup(&data->context_heap, static_cast<int>(id)));
}

// An array of null buffer references; null when memory runs out.
buffer_store **newSlots(int count)
{
    // Zeroed entries count as empty slots, which kqg_reference_buffer_store may fill and
    // kqg_release_buffer_store skips.
    return static_cast<buffer_store **>(std::calloc(static_cast<size_t>(count), sizeof(buffer_store *)));
}

// Drops the first `count` references of an owned array, then the array.
void releaseSlots(buffer_store **slots, int count)
{
    // The array itself may be null when its allocation failed in initCodecState. Only the slots in
    // use are passed as count, not the allocated number, so a reference stored beyond the count
    // would not be dropped.
    for (int i = 0; slots && i < count; ++i)
        kqg_release_buffer_store(&slots[i]);
    std::free(slots);
}

// The codec state of a new context; false when memory runs out.
bool initCodecState(kqg_driver_data *data, object_context *context, VAEntrypoint entrypoint)
{
    // Clears counts and slot pointers, so that a release after a failed allocation below finds
    // nulls and zeros.
    context->codec_state = {};
    if (entrypoint == VAEntrypointEncSlice) {
        data->m_bEncodeContext = 1;
        // Set before the allocation that may fail: kqg_destroy_context picks the state to release
        // by this field.
        context->kind = KQG_CONTEXT_ENCODE;
        KQG_ENCODE_STATE &encode = context->codec_state.encode;
        // No picture is open yet. The zero left by the clearing would not do as a mark, so the
        // invalid surface identifier is stored.
        encode.current_render_target = VA_INVALID_SURFACE;
        encode.slice_params_alloc = KQG_INITIAL_SLICE_SLOTS;
        encode.slice_params = newSlots(KQG_INITIAL_SLICE_SLOTS);
        context->encode_picture_count = 0;
        return encode.slice_params != nullptr;
    }
    context->kind = KQG_CONTEXT_DECODE;
    KQG_DECODE_STATE &decode = context->codec_state.decode;
    decode.current_render_target = VA_INVALID_SURFACE;
    decode.slice_params_alloc = KQG_INITIAL_SLICE_SLOTS;
    decode.slice_datas_alloc = KQG_INITIAL_SLICE_SLOTS;
    decode.slice_params = newSlots(KQG_INITIAL_SLICE_SLOTS);
    decode.slice_datas = newSlots(KQG_INITIAL_SLICE_SLOTS);
    // When just one of the two arrays was allocated this is false, and the caller's
    // kqg_destroy_context frees that one.
    return decode.slice_params && decode.slice_datas;
}

// Copies the render targets, each of which must name a surface: 0 or 6.
VAStatus takeRenderTargets(kqg_driver_data *data, object_context *context,
                           const VASurfaceID *render_targets, int count)
{
    for (int i = 0; i < count; ++i) {
        // Stops at the first identifier that names no surface. The entries already copied need no
        // undoing, as they are plain identifiers and the caller frees the array.
        if (!object_heap_lookup(&data->surface_heap, static_cast<int>(render_targets[i])))
            return VA_STATUS_ERROR_INVALID_SURFACE;
        context->render_targets[i] = render_targets[i];
    }
    return VA_STATUS_SUCCESS;
}

// The array pointers are left as they are after the free, so this may run only once for a context,
// just before its record goes back to the heap.
void releaseDecodeState(KQG_DECODE_STATE &decode)
{
    kqg_release_buffer_store(&decode.pic_param);
    kqg_release_buffer_store(&decode.iq_matrix);
    kqg_release_buffer_store(&decode.bit_plane);
    // The counts in use limit the release, while slice_params_alloc and slice_datas_alloc only
    // give the room in the arrays.
    releaseSlots(decode.slice_params, decode.num_slice_params);
    releaseSlots(decode.slice_datas, decode.num_slice_datas);
}

void releaseEncodeState(KQG_ENCODE_STATE &encode)
{
    kqg_release_buffer_store(&encode.pic_param);
    kqg_release_buffer_store(&encode.seq_param);
    // Rendered pictures also leave their picture control and matrices here.
    kqg_release_buffer_store(&encode.pic_control);
    // The encode state has two matrix slots, iq_matrix and q_matrix, and each holds a reference of
    // its own.
    kqg_release_buffer_store(&encode.iq_matrix);
    kqg_release_buffer_store(&encode.q_matrix);
    releaseSlots(encode.slice_params, encode.num_slice_params);
    // Parameters and data of a packed header are separate buffers with separate references; an
    // index where only one was given is fine, since an empty slot is skipped.
    for (int i = 0; i < KQG_PACKED_HEADERS; ++i) {
        kqg_release_buffer_store(&encode.packed_header_params[i]);
        kqg_release_buffer_store(&encode.packed_header_data[i]);
    }
}

}  // namespace

// One row for each profile number and one column for each entry point, whose numbers start at 1. A
// null cell means no device can be made for the pair. Rows must stay complete, including the empty
// ones, because the index is computed: one missing cell would shift every later profile onto wrong
// modes.
const KQG_GUID *const kqg_driver_data::m_pDXVADecodeDeviceTbl[KQG_DECODER_PROFILES *
                                                              KQG_DECODER_ENTRYPOINTS] = {
    // Columns: VLD, IZZ, IDCT, MoComp, Deblocking, EncSlice.
    /* 0 */ &DXVADDI_ModeMPEG2_VLD, nullptr, &DXVADDI_ModeMPEG2_IDCT, &DXVADDI_ModeMPEG2_MoComp, nullptr, nullptr,
    /* 1 */ &DXVADDI_ModeMPEG2_VLD, nullptr, &DXVADDI_ModeMPEG2_IDCT, &DXVADDI_ModeMPEG2_MoComp, nullptr, nullptr,
    /* 2 */ &QIL_ModeMPEG4_VLD, nullptr, &QIL_ModeMPEG4_IDCT, nullptr, nullptr, nullptr,
    /* 3 */ &QIL_ModeMPEG4_VLD, nullptr, &QIL_ModeMPEG4_IDCT, nullptr, nullptr, nullptr,
    /* 4 */ &QIL_ModeMPEG4_VLD, nullptr, &QIL_ModeMPEG4_IDCT, nullptr, nullptr, nullptr,
    /* 5 */ &DXVADDI_ModeH264_E, nullptr, &DXVADDI_ModeH264_C, &DXVADDI_ModeH264_A, nullptr, &KQ_Encode_H264,
    /* 6 */ &DXVADDI_ModeH264_E, nullptr, &DXVADDI_ModeH264_C, &DXVADDI_ModeH264_A, nullptr, &KQ_Encode_H264,
    /* 7 */ &DXVADDI_ModeH264_E, nullptr, &DXVADDI_ModeH264_C, &DXVADDI_ModeH264_A, nullptr, &KQ_Encode_H264,
    /* 8 */ &DXVADDI_ModeVC1_D, nullptr, &DXVADDI_ModeVC1_C, &DXVADDI_ModeVC1_B, nullptr, nullptr,
    /* 9 */ &DXVADDI_ModeVC1_D, nullptr, &DXVADDI_ModeVC1_C, &DXVADDI_ModeVC1_B, nullptr, nullptr,
    /* 10 */ &DXVADDI_ModeVC1_D, nullptr, &DXVADDI_ModeVC1_C, &DXVADDI_ModeVC1_B, nullptr, nullptr,
    /* 11 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 12 */ &QIL_ModeRawJPG_VLD, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 13 to 15 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 16 */ &KQ_ModeVP8_VLD, nullptr, nullptr, nullptr, nullptr, nullptr,
    // 17 to 28 have none; 29:
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 29 */ &KQ_ModeAVS_VLD, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Maps a profile number to the codec family a context records, so that the profiles of one family
// are treated alike.
KQG_CODEC_TYPE kqg_codec_type(int profile)
{
    if (isMPEG2(profile))
        return KQG_CODEC_MPEG2;
    if (isMPEG4(profile))
        return KQG_CODEC_MPEG4;
    if (isH264(profile))
        return KQG_CODEC_H264;
    if (isVC1(profile))
        return KQG_CODEC_VC1;
    if (profile == KQG_PROFILE_VP8)
        return KQG_CODEC_VP8;
    if (profile == KQG_PROFILE_AVS)
        return KQG_CODEC_AVS;
    // Also the result for the JPEG baseline profile, which can be configured but has no family of
    // its own here.
    return KQG_CODEC_NONE;
}

const KQG_GUID *kqg_driver_data::GetGUIDFromVAConfig(VAConfigID id)
{
    const object_config *config = lookupConfig(this, id);
    // Both values are checked before they become an index. The entry point runs from 1 up to and
    // including the column count, the profile from 0 up to but excluding the row count.
    if (!config || config->profile < 0 || config->profile >= KQG_DECODER_PROFILES ||
        config->entrypoint < 1 || config->entrypoint > KQG_DECODER_ENTRYPOINTS)
        return nullptr;
    // For H.264 High (7) with slice encoding (6) and the table's six columns the index is 7 * 6 +
    // 6 - 1 = 47, the last cell of row 7: KQ_Encode_H264.
    return m_pDXVADecodeDeviceTbl[config->profile * KQG_DECODER_ENTRYPOINTS +
                                  config->entrypoint - 1];
}

// Makes the device for decoding and encoding alike, as only the GUID tells them apart.
// kqg_CreateContext calls it with m_mutex held, and it takes no lock itself.
VAStatus kqg_driver_data::CreateCodecDevice(_KQG_VADRVARG_CREATEDECODEDEVICE *pArgs)
{
    const KQG_GUID *guid = GetGUIDFromVAConfig(pArgs->configId);
    // Null stands for several cases: the configuration does not exist, its numbers lie outside the
    // table, or the cell is empty.
    if (!guid) {
        kqg__error_message("kqg_driver_data::CreateDecodeDevice unsupport profile entrypoint\n");
        return VA_STATUS_ERROR_INVALID_CONFIG;
    }
    // The decoder's configuration: all zero keeps its defaults.
    alignas(8) const unsigned char config[128] = {};
    D3DDDIARG_CREATEDECODEDEVICE create{};
    create.pGuid = guid;
    create.VideoDesc.SampleWidth = pArgs->width;
    create.VideoDesc.SampleHeight = pArgs->height;
    create.pConfig = config;
    // Here a negative result is the failure, whereas DestroyCodecDevice below treats anything but
    // 0 as one.
    if (chipDevice()->CreateDecodeDevice(&create) < 0) {
        kqg__error_message("kqg_driver_data::CreateDecodeDevice: chip Create DecodeDevice Failed!\n");
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    // The handle is passed back only on success, so after a failure the caller's field keeps the
    // null it was given.
    pArgs->hDecode = create.hDecode;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::DestroyCodecDevice(_KQG_VADRVARG_DESTROYDECODEDEVICE *pArgs)
{
    return chipDevice()->DestroyDecodeDevice(pArgs->hDecode) != 0
               ? VA_STATUS_ERROR_OPERATION_FAILED
               : VA_STATUS_SUCCESS;
}

VAStatus kqg_QueryConfigProfiles(VADriverContextP, VAProfile *profile_list, int *num_profiles)
{
    if (!profile_list || !num_profiles)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    int count = 0;
    // The call has no parameter for the room in profile_list, so the caller must provide for all
    // 14 entries of kProfiles.
    for (VAProfile profile : kProfiles)
        profile_list[count++] = profile;
    *num_profiles = count;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_QueryConfigEntrypoints(VADriverContextP, VAProfile profile,
                                    VAEntrypoint *entrypoint_list, int *num_entrypoints)
{
    if (!entrypoint_list || !num_entrypoints)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const int number = kqg_enum_value(profile);
    if (isH264(number)) {
        // Two entries are written, decoding first; entrypoint_list must have room for both.
        entrypoint_list[0] = VAEntrypointVLD;
        entrypoint_list[1] = VAEntrypointEncSlice;
        *num_entrypoints = 2;
        return VA_STATUS_SUCCESS;
    }
    // H.264 has already returned above, so the range from 0 to 10 stands here for MPEG-2, MPEG-4
    // and VC-1 only.
    if ((number >= 0 && number <= VAProfileVC1Advanced) || number == VAProfileJPEGBaseline) {
        entrypoint_list[0] = VAEntrypointVLD;
        *num_entrypoints = 1;
        return VA_STATUS_SUCCESS;
    }
    *num_entrypoints = 0;
    return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
}

// The answer depends on the entry point and the attribute type alone: the profile is not looked
// at, and even an unknown one gets values.
VAStatus kqg_GetConfigAttributes(VADriverContextP, VAProfile, VAEntrypoint entrypoint,
                                 VAConfigAttrib *attrib_list, int num_attribs)
{
    if (!attrib_list && num_attribs > 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const bool encode = kqg_enum_value(entrypoint) == VAEntrypointEncSlice;
    // An unknown attribute does not fail the call; its value says that it is not supported. A
    // count of 0 or less leaves the list untouched.
    for (int i = 0; i < num_attribs; ++i) {
        VAConfigAttrib &attribute = attrib_list[i];
        const int32_t type = kqg_enum_value(attribute.type);
        if (type == VAConfigAttribRTFormat)
            attribute.value = VA_RT_FORMAT_YUV420;
        else if (type == VAConfigAttribRateControl && encode)
            attribute.value = VA_RC_VBR;
        else
            attribute.value = VA_ATTRIB_NOT_SUPPORTED;
    }
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_CreateConfig(VADriverContextP ctx, VAProfile profile, VAEntrypoint entrypoint,
                          VAConfigAttrib *attrib_list, int num_attribs, VAConfigID *config_id)
{
    if (!config_id || (!attrib_list && num_attribs > 0))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    const int32_t profileNumber = kqg_enum_value(profile), entrypointNumber = kqg_enum_value(entrypoint);
    // Checked before anything is allocated, so a refused pair leaves no record behind.
    const VAStatus checked = checkProfileEntrypoint(profileNumber, entrypointNumber);
    if (checked != VA_STATUS_SUCCESS)
        return checked;
    const int id = object_heap_allocate(&data->config_heap);
    object_config *config = lookupConfig(data, static_cast<VAConfigID>(id));
    if (!config)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    config->profile = profileNumber;
    config->entrypoint = entrypointNumber;
    // The default goes in first, so every configuration has a render target format. An application
    // that passes its own replaces this value in mergeAttribute, and the count stays 1.
    config->attrib_list[0] = {VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420};
    config->attrib_count = 1;
    for (int i = 0; i < num_attribs; ++i) {
        if (!mergeAttribute(config, attrib_list[i])) {
            // The record is already in the heap at this point and has to be given back; *config_id
            // has not been written yet.
            object_heap_free(&data->config_heap, &config->base);
            return VA_STATUS_ERROR_MAX_NUM_EXCEEDED;
        }
    }
    *config_id = static_cast<VAConfigID>(id);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_DestroyConfig(VADriverContextP ctx, VAConfigID config_id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_config *config = lookupConfig(data, config_id);
    if (!config)
        return VA_STATUS_ERROR_INVALID_CONFIG;
    // Contexts made from the configuration are not looked at: they have their own copy of the
    // codec type and their own device handle.
    object_heap_free(&data->config_heap, &config->base);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_QueryConfigAttributes(VADriverContextP ctx, VAConfigID config_id, VAProfile *profile,
                                   VAEntrypoint *entrypoint, VAConfigAttrib *attrib_list,
                                   int *num_attribs)
{
    if (!profile || !entrypoint || !attrib_list || !num_attribs)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const object_config *config = lookupConfig(kqg_driver_data_of(ctx), config_id);
    if (!config)
        return VA_STATUS_ERROR_INVALID_CONFIG;
    *profile = static_cast<VAProfile>(config->profile);
    *entrypoint = static_cast<VAEntrypoint>(config->entrypoint);
    *num_attribs = config->attrib_count;
    // attrib_list has to hold as many entries as the configuration has, which can be up to
    // KQG_MAX_CONFIG_ATTRIBUTES. The default format is among them even if the application passed
    // no attributes.
    for (int i = 0; i < config->attrib_count; ++i) {
        kqg_set_enum_value(&attrib_list[i].type, config->attrib_list[i].type);
        attrib_list[i].value = static_cast<uint32_t>(config->attrib_list[i].value);
    }
    return VA_STATUS_SUCCESS;
}

// Works in an order that lets one call undo it: check the arguments, take a heap record, fill its
// fields, allocate, and make the device last. *context_id is written only when everything has
// succeeded.
VAStatus kqg_CreateContext(VADriverContextP ctx, VAConfigID config_id, int picture_width,
                           int picture_height, int flag, VASurfaceID *render_targets,
                           int num_render_targets, VAContextID *context_id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    const object_config *config = lookupConfig(data, config_id);
    if (!config)
        return VA_STATUS_ERROR_INVALID_CONFIG;
    if (!context_id || num_render_targets < 0 || (num_render_targets > 0 && !render_targets))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    if (!pictureSizeSupported(picture_width, picture_height))
        return VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED;
    const int id = object_heap_allocate(&data->context_heap);
    object_context *context = lookupContext(data, static_cast<VAContextID>(id));
    if (!context)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    context->context_id = static_cast<VAContextID>(id);
    context->config_id = config_id;
    context->picture_width = picture_width;
    context->picture_height = picture_height;
    context->flags = flag;
    context->num_render_targets = num_render_targets;
    // This state, the kind and the null handle are set before the first step that can fail,
    // because kqg_destroy_context reads the kind and releases what the state holds.
    context->codec_state = {};
    context->kind = KQG_CONTEXT_DECODE;
    context->hDecode = nullptr;
    // The extra entry keeps the size above zero: for 0 render targets calloc could otherwise
    // return null, which the next statement would take for lack of memory.
    context->render_targets = static_cast<VASurfaceID *>(
        std::calloc(static_cast<size_t>(num_render_targets) + 1, sizeof(VASurfaceID)));

    VAStatus status = context->render_targets
                          ? takeRenderTargets(data, context, render_targets, num_render_targets)
                          : VA_STATUS_ERROR_ALLOCATION_FAILED;
    // Skipped when the render targets failed; the cleared decode state set above is then what gets
    // released.
    if (status == VA_STATUS_SUCCESS && !initCodecState(data, context, static_cast<VAEntrypoint>(config->entrypoint)))
        status = VA_STATUS_ERROR_ALLOCATION_FAILED;
    if (status != VA_STATUS_SUCCESS) {
        kqg_destroy_context(&data->context_heap, &context->base);
        return status;
    }
    context->codec_type = kqg_codec_type(config->profile);

    // The device gets the configuration by its identifier and looks it up again to find the GUID.
    _KQG_VADRVARG_CREATEDECODEDEVICE create{config_id, static_cast<uint32_t>(picture_width),
                                            static_cast<uint32_t>(picture_height), nullptr};
    // Held for the device call alone. It is given back before the failure path, since releasing a
    // store may take the driver lock by itself.
    pthread_mutex_lock(&data->m_mutex);
    status = data->CreateCodecDevice(&create);
    pthread_mutex_unlock(&data->m_mutex);
    if (status != VA_STATUS_SUCCESS) {
        // There is no device to destroy here, so releasing the context's memory and record is
        // enough.
        kqg_destroy_context(&data->context_heap, &context->base);
        return status;
    }
    context->hDecode = create.hDecode;
    *context_id = context->context_id;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_DestroyContext(VADriverContextP ctx, VAContextID context_id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_context *context = lookupContext(data, context_id);
    if (!context)
        return VA_STATUS_ERROR_INVALID_CONTEXT;
    // Done while the identifier still belongs to this context. Once the record is freed a new
    // context could get the same number, and the coded buffers would seem bound to it.
    kqg_unbind_coded_buffers(data, context_id);
    _KQG_VADRVARG_DESTROYDECODEDEVICE destroy{context->hDecode};
    pthread_mutex_lock(&data->m_mutex);
    // The result is not used: the context is taken down whatever the device answers.
    data->DestroyCodecDevice(&destroy);
    pthread_mutex_unlock(&data->m_mutex);
    // Comes last because it frees the record that hDecode was read from, and runs without m_mutex
    // because the stores it releases may lock for themselves.
    kqg_destroy_context(&data->context_heap, &context->base);
    return VA_STATUS_SUCCESS;
}

// Expects a context whose kind and state are set, complete or not. It does not touch hDecode, so a
// caller that has a device must destroy it beforehand.
void kqg_destroy_context(object_heap_p heap, object_base_p obj)
{
    auto *context = reinterpret_cast<object_context *>(obj);
    // The kind says which member of codec_state is in use; releasing the other one would read its
    // slots and counts from the wrong fields.
    if (context->kind == KQG_CONTEXT_ENCODE)
        releaseEncodeState(context->codec_state.encode);
    else
        releaseDecodeState(context->codec_state.decode);
    std::free(context->render_targets);
    // The record goes back to the heap without a pointer to freed memory in it.
    context->render_targets = nullptr;
    object_heap_free(heap, obj);
}
