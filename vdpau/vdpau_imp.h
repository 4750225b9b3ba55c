// The library's VDPAU entry points. The VDPAU loader opens the library, calls
// vdp_imp_device_create_x11 and from then on reaches every other operation through the
// pointers that vdp_imp_get_proc_address hands out for the VDPAU function identifiers.
//
// Each entry point that touches an object holds the process-wide global_mutex for its
// whole run, turns the handles it is given into objects through the handle maps and
// answers VDP_STATUS_INVALID_HANDLE for one that no map holds. Objects are created
// zero-filled, entered in their map before their Create runs and taken out and freed
// again when it fails, so that a failed creation leaves no trace. The entry points that
// touch no object (error string, API version, information string, CSC matrix,
// preemption callback) take no lock.
#pragma once

#include <pthread.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

// The family's own decoder profiles, for codecs that VDPAU does not define. The family's
// applications use these numbers; libvdpau 1.5 has since given them to other profiles
// (22 H.264 constrained baseline, 26 H.264 high 4:4:4 predictive, 27 VP9 profile 0, 28
// VP9 profile 1).
constexpr VdpDecoderProfile KQG_DECODER_PROFILE_VP8 = 22;
constexpr VdpDecoderProfile KQG_DECODER_PROFILE_H264_STEREO = 26;
constexpr VdpDecoderProfile KQG_DECODER_PROFILE_H264_MULTIVIEW = 27;
constexpr VdpDecoderProfile KQG_DECODER_PROFILE_AVS = 28;

// Slots of the function table: one per VDPAU function identifier below this.
constexpr size_t VDP_FUNCTION_TABLE_SIZE = 67;

extern "C" {

// The host player's frame rate in frames per second. The library's definition is weak
// and 0: a host program that defines a global vo_fps of its own takes its place.
KQG_EXPORT extern float vo_fps;

// The loader's entry point: creates a device on the X display's screen and hands out
// its handle and vdp_imp_get_proc_address. A null display or output pointer:
// VDP_STATUS_INVALID_POINTER, with nothing made.
KQG_EXPORT VdpStatus vdp_imp_device_create_x11(Display *display, int screen, VdpDevice *device,
                                               VdpGetProcAddress **get_proc_address);
// The entry point of a function identifier: those below 67 from the function table
// (some slots are empty: a null pointer), 4096 the X11 target creation, any other
// VDP_STATUS_INVALID_FUNC_ID. A device that no map holds: VDP_STATUS_INVALID_HANDLE.
// Here, in the version and information queries and in the device's capability queries,
// a null output pointer answers VDP_STATUS_INVALID_POINTER before anything else.
KQG_EXPORT VdpStatus vdp_imp_get_proc_address(VdpDevice device, VdpFuncId function_id,
                                              void **function_pointer);

}  // extern "C"

// 1 when the last device created runs in a browser's plug-in host ("firefox" or
// "plugin-container" in the executable's path), else 0.
extern int bFlashPlayer;
extern pthread_mutex_t global_mutex;
extern void *vdpImpFunctionTable[VDP_FUNCTION_TABLE_SIZE];
extern void *vdpImpX11FunctionTable[1];

// Writes "VDPAU: " and the message to standard error.
KQG_EXPORT void vdp_error_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Library load and unload.
KQG_EXPORT void vdp_imp_init();
KQG_EXPORT void vdp_imp_uninit();

// The entry points of the function table, in identifier order, with the arguments of
// their VDPAU function types.
KQG_EXPORT const char *vdp_imp_get_error_string(VdpStatus status);
KQG_EXPORT VdpStatus vdp_imp_get_api_version(uint32_t *api_version);
KQG_EXPORT VdpStatus vdp_imp_get_information_string(const char **information_string);
KQG_EXPORT VdpStatus vdp_imp_device_destroy(VdpDevice device);
KQG_EXPORT VdpStatus vdp_imp_generate_CSC_matrix(VdpProcamp *procamp, VdpColorStandard standard,
                                                 VdpCSCMatrix *csc_matrix);
KQG_EXPORT VdpStatus vdp_imp_video_surface_query_capabilities(VdpDevice device,
                                                              VdpChromaType chroma_type,
                                                              VdpBool *is_supported,
                                                              uint32_t *max_width,
                                                              uint32_t *max_height);
KQG_EXPORT VdpStatus vdp_imp_video_surface_query_get_put_bits_YCbCr_capabilities(
    VdpDevice device, VdpChromaType chroma_type, VdpYCbCrFormat format, VdpBool *is_supported);
KQG_EXPORT VdpStatus vdp_imp_video_surface_create(VdpDevice device, VdpChromaType chroma_type,
                                                  uint32_t width, uint32_t height,
                                                  VdpVideoSurface *surface);
KQG_EXPORT VdpStatus vdp_imp_video_surface_destroy(VdpVideoSurface surface);
KQG_EXPORT VdpStatus vdp_imp_video_surface_get_parameters(VdpVideoSurface surface,
                                                          VdpChromaType *chroma_type,
                                                          uint32_t *width, uint32_t *height);
KQG_EXPORT VdpStatus vdp_imp_video_surface_get_bits_YCbCr(VdpVideoSurface surface,
                                                          VdpYCbCrFormat format,
                                                          void *const *data,
                                                          const uint32_t *pitches);
KQG_EXPORT VdpStatus vdp_imp_video_surface_put_bits_YCbCr(VdpVideoSurface surface,
                                                          VdpYCbCrFormat format,
                                                          const void *const *data,
                                                          const uint32_t *pitches);
KQG_EXPORT VdpStatus vdp_imp_output_surface_query_capabilities(VdpDevice device,
                                                               VdpRGBAFormat format,
                                                               VdpBool *is_supported,
                                                               uint32_t *max_width,
                                                               uint32_t *max_height);
KQG_EXPORT VdpStatus vdp_imp_output_surface_query_get_put_bits_native_capabilities(
    VdpDevice device, VdpRGBAFormat format, VdpBool *is_supported);
KQG_EXPORT VdpStatus vdp_imp_output_surface_query_put_bits_indexed_capabilities(
    VdpDevice device, VdpRGBAFormat format, VdpIndexedFormat indexed_format,
    VdpColorTableFormat color_table_format, VdpBool *is_supported);
KQG_EXPORT VdpStatus vdp_imp_output_surface_query_put_bits_YCbCr_capabilities(
    VdpDevice device, VdpRGBAFormat format, VdpYCbCrFormat ycbcr_format, VdpBool *is_supported);
KQG_EXPORT VdpStatus vdp_imp_output_surface_create(VdpDevice device, VdpRGBAFormat format,
                                                   uint32_t width, uint32_t height,
                                                   VdpOutputSurface *surface);
KQG_EXPORT VdpStatus vdp_imp_output_surface_destroy(VdpOutputSurface surface);
KQG_EXPORT VdpStatus vdp_imp_output_surface_get_parameters(VdpOutputSurface surface,
                                                           VdpRGBAFormat *format,
                                                           uint32_t *width, uint32_t *height);
KQG_EXPORT VdpStatus vdp_imp_output_surface_get_bits_native(VdpOutputSurface surface,
                                                            const VdpRect *source_rect,
                                                            void *const *data,
                                                            const uint32_t *pitches);
KQG_EXPORT VdpStatus vdp_imp_output_surface_put_bits_native(VdpOutputSurface surface,
                                                            const void *const *data,
                                                            const uint32_t *pitches,
                                                            const VdpRect *destination_rect);
KQG_EXPORT VdpStatus vdp_imp_output_surface_put_bits_indexed(
    VdpOutputSurface surface, VdpIndexedFormat indexed_format, const void *const *data,
    const uint32_t *pitch, const VdpRect *destination_rect,
    VdpColorTableFormat color_table_format, const void *color_table);
KQG_EXPORT VdpStatus vdp_imp_output_surface_put_bits_YCbCr(VdpOutputSurface surface,
                                                           VdpYCbCrFormat format,
                                                           const void *const *data,
                                                           const uint32_t *pitches,
                                                           const VdpRect *destination_rect,
                                                           const VdpCSCMatrix *csc_matrix);
KQG_EXPORT VdpStatus vdp_imp_bitmap_surface_query_capabilities(VdpDevice device,
                                                               VdpRGBAFormat format,
                                                               VdpBool *is_supported,
                                                               uint32_t *max_width,
                                                               uint32_t *max_height);
KQG_EXPORT VdpStatus vdp_imp_bitmap_surface_create(VdpDevice device, VdpRGBAFormat format,
                                                   uint32_t width, uint32_t height,
                                                   VdpBool frequently_accessed,
                                                   VdpBitmapSurface *surface);
KQG_EXPORT VdpStatus vdp_imp_bitmap_surface_destroy(VdpBitmapSurface surface);
KQG_EXPORT VdpStatus vdp_imp_bitmap_surface_get_parameters(VdpBitmapSurface surface,
                                                           VdpRGBAFormat *format,
                                                           uint32_t *width, uint32_t *height,
                                                           VdpBool *frequently_accessed);
KQG_EXPORT VdpStatus vdp_imp_bitmap_surface_put_bits_native(VdpBitmapSurface surface,
                                                            const void *const *data,
                                                            const uint32_t *pitches,
                                                            const VdpRect *destination_rect);
KQG_EXPORT VdpStatus vdp_imp_output_surface_render_output_surface(
    VdpOutputSurface destination_surface, const VdpRect *destination_rect,
    VdpOutputSurface source_surface, const VdpRect *source_rect, const VdpColor *colors,
    const VdpOutputSurfaceRenderBlendState *blend_state, uint32_t flags);
KQG_EXPORT VdpStatus vdp_imp_output_surface_render_bitmap_surface(
    VdpOutputSurface destination_surface, const VdpRect *destination_rect,
    VdpBitmapSurface source_surface, const VdpRect *source_rect, const VdpColor *colors,
    const VdpOutputSurfaceRenderBlendState *blend_state, uint32_t flags);
KQG_EXPORT VdpStatus vdp_imp_decoder_query_capabilities(VdpDevice device,
                                                        VdpDecoderProfile profile,
                                                        VdpBool *is_supported,
                                                        uint32_t *max_level,
                                                        uint32_t *max_macroblocks,
                                                        uint32_t *max_width,
                                                        uint32_t *max_height);
KQG_EXPORT VdpStatus vdp_imp_decoder_create(VdpDevice device, VdpDecoderProfile profile,
                                            uint32_t width, uint32_t height,
                                            uint32_t max_references, VdpDecoder *decoder);
KQG_EXPORT VdpStatus vdp_imp_decoder_destroy(VdpDecoder decoder);
KQG_EXPORT VdpStatus vdp_imp_decoder_get_parameters(VdpDecoder decoder,
                                                    VdpDecoderProfile *profile,
                                                    uint32_t *width, uint32_t *height);
KQG_EXPORT VdpStatus vdp_imp_decoder_render(VdpDecoder decoder, VdpVideoSurface target,
                                            const VdpPictureInfo *picture_info,
                                            uint32_t bitstream_buffer_count,
                                            const VdpBitstreamBuffer *bitstream_buffers);
KQG_EXPORT VdpStatus vdp_imp_video_surface_query_feature_support(VdpDevice device,
                                                                 VdpVideoMixerFeature feature,
                                                                 VdpBool *is_supported);
KQG_EXPORT VdpStatus vdp_imp_video_surface_query_parameter_support(
    VdpDevice device, VdpVideoMixerParameter parameter, VdpBool *is_supported);
KQG_EXPORT VdpStatus vdp_imp_video_surface_query_attribute_support(
    VdpDevice device, VdpVideoMixerAttribute attribute, VdpBool *is_supported);
KQG_EXPORT VdpStatus vdp_imp_video_surface_query_parameter_value_range(
    VdpDevice device, VdpVideoMixerParameter parameter, void *min_value, void *max_value);
KQG_EXPORT VdpStatus vdp_imp_video_surface_query_attribute_value_range(
    VdpDevice device, VdpVideoMixerAttribute attribute, void *min_value, void *max_value);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_create(VdpDevice device, uint32_t feature_count,
                                                const VdpVideoMixerFeature *features,
                                                uint32_t parameter_count,
                                                const VdpVideoMixerParameter *parameters,
                                                const void *const *parameter_values,
                                                VdpVideoMixer *mixer);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_set_feature_enables(
    VdpVideoMixer mixer, uint32_t feature_count, const VdpVideoMixerFeature *features,
    const VdpBool *feature_enables);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_set_attribute(VdpVideoMixer mixer,
                                                       uint32_t attribute_count,
                                                       const VdpVideoMixerAttribute *attributes,
                                                       const void *const *attribute_values);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_get_features_support(
    VdpVideoMixer mixer, uint32_t feature_count, const VdpVideoMixerFeature *features,
    VdpBool *feature_supports);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_get_feature_enables(
    VdpVideoMixer mixer, uint32_t feature_count, const VdpVideoMixerFeature *features,
    VdpBool *feature_enables);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_get_parameter_values(
    VdpVideoMixer mixer, uint32_t parameter_count, const VdpVideoMixerParameter *parameters,
    void *const *parameter_values);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_get_attribute_values(
    VdpVideoMixer mixer, uint32_t attribute_count, const VdpVideoMixerAttribute *attributes,
    void *const *attribute_values);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_destroy(VdpVideoMixer mixer);
KQG_EXPORT VdpStatus vdp_imp_video_mixer_render(
    VdpVideoMixer mixer, VdpOutputSurface background_surface,
    const VdpRect *background_source_rect, VdpVideoMixerPictureStructure picture_structure,
    uint32_t past_count, const VdpVideoSurface *past, VdpVideoSurface current,
    uint32_t future_count, const VdpVideoSurface *future, const VdpRect *video_source_rect,
    VdpOutputSurface destination_surface, const VdpRect *destination_rect,
    const VdpRect *destination_video_rect, uint32_t layer_count, const VdpLayer *layers);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_target_destroy(VdpPresentationQueueTarget target);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_create(VdpDevice device,
                                                       VdpPresentationQueueTarget target,
                                                       VdpPresentationQueue *queue);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_destroy(VdpPresentationQueue queue);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_set_background_color(VdpPresentationQueue queue,
                                                                     VdpColor *background_color);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_get_background_color(VdpPresentationQueue queue,
                                                                     VdpColor *background_color);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_get_time(VdpPresentationQueue queue,
                                                         VdpTime *current_time);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_display(VdpPresentationQueue queue,
                                                        VdpOutputSurface surface,
                                                        uint32_t clip_width,
                                                        uint32_t clip_height,
                                                        VdpTime earliest_presentation_time);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_block_until_surface_idle(
    VdpPresentationQueue queue, VdpOutputSurface surface, VdpTime *first_presentation_time);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_query_surface_status(
    VdpPresentationQueue queue, VdpOutputSurface surface, VdpPresentationQueueStatus *status,
    VdpTime *first_presentation_time);
KQG_EXPORT VdpStatus vdp_imp_preemption_callback_register(VdpDevice device,
                                                          VdpPreemptionCallback callback,
                                                          void *context);
KQG_EXPORT VdpStatus vdp_imp_presentation_queue_target_create_x11(
    VdpDevice device, Drawable drawable, VdpPresentationQueueTarget *target);
