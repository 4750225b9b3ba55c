// Handle maps: the 32-bit handles that the library hands to applications, one map per
// kind of object. Each map numbers its objects 1, 2, 3, ... in the order they are added
// and never reuses a number; the maps do not own what they point to. They have no lock:
// every caller holds the global mutex of the entry points.
#pragma once

#include <cstdint>
#include <map>

#include <vdpau/vdpau.h>

#include "platform/export.h"

class VdpDeviceImp;
class VdpDecoderImp;
class VdpVideoSurfaceImp;
class VdpOutputSurfaceImp;
class VdpBitmapSurfaceImp;
class VdpVideoMixerImp;
class VdpPresentationQueueTargetImp;
class VdpPresentationQueueImp;

// One map: the next handle to hand out and the live objects by handle.
struct vdp_object_map {
    uint32_t nextHandle;
    std::map<uint32_t, void *> objects;
};

// The process-wide maps, created at library load and destroyed at unload.
extern vdp_object_map *device_map;
extern vdp_object_map *decoder_map;
extern vdp_object_map *video_surface_map;
extern vdp_object_map *output_surface_map;
extern vdp_object_map *bitmap_surface_map;
extern vdp_object_map *video_mixer_map;
extern vdp_object_map *presentation_queue_target_map;
extern vdp_object_map *presentation_queue_map;

// Stores an empty map with next handle 1 in the holder; 0. When the record cannot be
// allocated the holder stays null, and every later add to it fails.
KQG_EXPORT int vdp_object_map_create(vdp_object_map **holder);
// Frees the map (not its objects) and leaves the holder null; nothing when it is null.
KQG_EXPORT void vdp_object_map_destroy(vdp_object_map **holder);
// Enters the object under the next handle and returns that handle. VDP_INVALID_HANDLE,
// with nothing entered, once the handles are used up or when memory is short.
KQG_EXPORT uint32_t vdp_object_map_add(vdp_object_map **holder, void *object);
// Forgets the handle; an absent handle changes nothing.
KQG_EXPORT void vdp_object_map_remove(vdp_object_map **holder, uint32_t handle);
// The object of the handle, null when the map does not hold it; never adds an entry.
KQG_EXPORT void *vdp_object_map_get(vdp_object_map **holder, uint32_t handle);

KQG_EXPORT VdpDeviceImp *vdp_get_device_imp(VdpDevice device);
KQG_EXPORT VdpDecoderImp *vdp_get_decoder_imp(VdpDecoder decoder);
KQG_EXPORT VdpVideoSurfaceImp *vdp_get_video_surface_imp(VdpVideoSurface surface);
KQG_EXPORT VdpOutputSurfaceImp *vdp_get_output_surface_imp(VdpOutputSurface surface);
KQG_EXPORT VdpBitmapSurfaceImp *vdp_get_bitmap_surface_imp(VdpBitmapSurface surface);
KQG_EXPORT VdpVideoMixerImp *vdp_get_video_mixer_imp(VdpVideoMixer mixer);
KQG_EXPORT VdpPresentationQueueTargetImp *vdp_get_presentation_queue_target(
    VdpPresentationQueueTarget target);
KQG_EXPORT VdpPresentationQueueImp *vdp_get_presentation_queue(VdpPresentationQueue queue);
