// What the driver offers (profiles, entry points, configuration attributes), the
// configuration objects, and the context objects that bind a configuration to a picture
// size and render targets and own the decode device made for them.
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "platform/export.h"
#include "va/kqg_buffer_store.h"
#include "va/object_heap.h"

// Attribute pairs a configuration holds, the render-target format's included.
constexpr int KQG_MAX_CONFIG_ATTRIBUTES = 10;
// Slots of a context's slice arrays at creation.
constexpr int KQG_INITIAL_SLICE_SLOTS = 10;
// Packed-header references of an encode context.
constexpr int KQG_PACKED_HEADERS = 8;

// The family's own profile numbers, which libva gives to other profiles.
constexpr int KQG_PROFILE_VP8 = 16;
constexpr int KQG_PROFILE_AVS = 29;

// Codec types: which translator a context's pictures go through.
enum KQG_CODEC_TYPE : int32_t {
    KQG_CODEC_NONE = 0,
    KQG_CODEC_MPEG2 = 2,
    KQG_CODEC_MPEG4 = 3,
    KQG_CODEC_H264 = 4,
    KQG_CODEC_VC1 = 6,
    KQG_CODEC_VP8 = 7,
    KQG_CODEC_AVS = 9,
};

enum KQG_CONTEXT_KIND : int32_t { KQG_CONTEXT_DECODE = 0, KQG_CONTEXT_ENCODE = 1 };

struct KQG_CONFIG_ATTRIBUTE {
    int32_t type;
    int32_t value;
};

struct object_config {
    object_base base;
    int32_t profile;
    int32_t entrypoint;
    KQG_CONFIG_ATTRIBUTE attrib_list[KQG_MAX_CONFIG_ATTRIBUTES];
    int32_t attrib_count;
};

struct KQG_DECODE_STATE {
    buffer_store *pic_param;
    buffer_store **slice_params;
    buffer_store *iq_matrix;
    buffer_store *bit_plane;
    buffer_store **slice_datas;
    VASurfaceID current_render_target;
    int32_t slice_params_alloc;
    int32_t slice_datas_alloc;
    int32_t num_slice_params;
    int32_t num_slice_datas;
};

struct KQG_ENCODE_STATE {
    buffer_store *seq_param;
    buffer_store *pic_param;
    buffer_store *pic_control;
    buffer_store *iq_matrix;
    buffer_store *q_matrix;
    buffer_store **slice_params;
    VASurfaceID current_render_target;
    int32_t slice_params_alloc;
    int32_t num_slice_params;
    buffer_store *packed_header_params[KQG_PACKED_HEADERS];
    buffer_store *packed_header_data[KQG_PACKED_HEADERS];
};

struct object_context {
    object_base base;
    VAContextID context_id;
    VAConfigID config_id;
    VASurfaceID *render_targets;
    int32_t num_render_targets;
    int32_t picture_width;
    int32_t picture_height;
    int32_t flags;
    KQG_CONTEXT_KIND kind;
    union {
        KQG_DECODE_STATE decode;
        KQG_ENCODE_STATE encode;
    } codec_state;
    KQG_CODEC_TYPE codec_type;
    void *hDecode;
    uint64_t encode_picture_count;
};

// The codec type of a profile.
KQG_CODEC_TYPE kqg_codec_type(int profile);

// Releases the buffer references and arrays of the context and frees the record; the
// decode device stays. Also terminate's callback for live contexts.
void kqg_destroy_context(object_heap_p heap, object_base_p obj);

extern "C" {

// The profile, entry-point, attribute and create-config operations answer
// VA_STATUS_ERROR_INVALID_PARAMETER for a null list (with entries to hold), count or
// identifier, before anything is made. Profiles, entry points and attribute types are
// taken as integers: one this driver does not know is not supported.
KQG_EXPORT VAStatus kqg_QueryConfigProfiles(VADriverContextP ctx, VAProfile *profile_list,
                                            int *num_profiles);
KQG_EXPORT VAStatus kqg_QueryConfigEntrypoints(VADriverContextP ctx, VAProfile profile,
                                               VAEntrypoint *entrypoint_list,
                                               int *num_entrypoints);
KQG_EXPORT VAStatus kqg_GetConfigAttributes(VADriverContextP ctx, VAProfile profile,
                                            VAEntrypoint entrypoint, VAConfigAttrib *attrib_list,
                                            int num_attribs);
KQG_EXPORT VAStatus kqg_CreateConfig(VADriverContextP ctx, VAProfile profile,
                                     VAEntrypoint entrypoint, VAConfigAttrib *attrib_list,
                                     int num_attribs, VAConfigID *config_id);
KQG_EXPORT VAStatus kqg_DestroyConfig(VADriverContextP ctx, VAConfigID config_id);
KQG_EXPORT VAStatus kqg_QueryConfigAttributes(VADriverContextP ctx, VAConfigID config_id,
                                              VAProfile *profile, VAEntrypoint *entrypoint,
                                              VAConfigAttrib *attrib_list, int *num_attribs);
KQG_EXPORT VAStatus kqg_CreateContext(VADriverContextP ctx, VAConfigID config_id,
                                      int picture_width, int picture_height, int flag,
                                      VASurfaceID *render_targets, int num_render_targets,
                                      VAContextID *context);
KQG_EXPORT VAStatus kqg_DestroyContext(VADriverContextP ctx, VAContextID context);

}  // extern "C"
