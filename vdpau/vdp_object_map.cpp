/*
 * Hands out 32-bit handles for object pointers and turns them back into pointers, with a separate
 * map for each kind of object. Handles count up within one map, so the same number can be live in
 * several maps at once. The maps store plain pointers and do not delete the objects. Nothing here
 * takes a lock, so callers must serialise access.
 */
#include "vdpau/vdp_object_map.h"

#include <new>

vdp_object_map *device_map;
vdp_object_map *decoder_map;
vdp_object_map *video_surface_map;
vdp_object_map *output_surface_map;
vdp_object_map *bitmap_surface_map;
vdp_object_map *video_mixer_map;
vdp_object_map *presentation_queue_target_map;
vdp_object_map *presentation_queue_map;

// The first handle is 1. A failed allocation leaves the holder null, which add, remove and get all
// check for.
int vdp_object_map_create(vdp_object_map **holder)
{
    *holder = new (std::nothrow) vdp_object_map{1, {}};
    return 0;
}

void vdp_object_map_destroy(vdp_object_map **holder)
{
    delete *holder;
    *holder = nullptr;
}

uint32_t vdp_object_map_add(vdp_object_map **holder, void *object)
{
    vdp_object_map *map = *holder;
    // The counter stops at the invalid handle: going on would wrap to 0 and then hand
    // out the handles of live objects again.
    if (!map || map->nextHandle == VDP_INVALID_HANDLE)
        return VDP_INVALID_HANDLE;
    // The counter moves on only after the insertion succeeds, so a failed one uses up no handle.
    try {
        map->objects[map->nextHandle] = object;
    } catch (const std::bad_alloc &) {
        return VDP_INVALID_HANDLE;
    }
    return map->nextHandle++;
}

// The counter does not step back, so a removed handle is not issued again and later lookups of it
// give null.
void vdp_object_map_remove(vdp_object_map **holder, uint32_t handle)
{
    if (*holder)
        (*holder)->objects.erase(handle);
}

void *vdp_object_map_get(vdp_object_map **holder, uint32_t handle)
{
    if (!*holder)
        return nullptr;
    auto found = (*holder)->objects.find(handle);
    return found == (*holder)->objects.end() ? nullptr : found->second;
}

// The cast from void * is unchecked: this map must hold only pointers added as VdpDeviceImp. The
// getters below rely on the same rule for their maps.
VdpDeviceImp *vdp_get_device_imp(VdpDevice device)
{
    return static_cast<VdpDeviceImp *>(vdp_object_map_get(&device_map, device));
}

VdpDecoderImp *vdp_get_decoder_imp(VdpDecoder decoder)
{
    return static_cast<VdpDecoderImp *>(vdp_object_map_get(&decoder_map, decoder));
}

VdpVideoSurfaceImp *vdp_get_video_surface_imp(VdpVideoSurface surface)
{
    return static_cast<VdpVideoSurfaceImp *>(vdp_object_map_get(&video_surface_map, surface));
}

VdpOutputSurfaceImp *vdp_get_output_surface_imp(VdpOutputSurface surface)
{
    return static_cast<VdpOutputSurfaceImp *>(vdp_object_map_get(&output_surface_map, surface));
}

VdpBitmapSurfaceImp *vdp_get_bitmap_surface_imp(VdpBitmapSurface surface)
{
    return static_cast<VdpBitmapSurfaceImp *>(vdp_object_map_get(&bitmap_surface_map, surface));
}

VdpVideoMixerImp *vdp_get_video_mixer_imp(VdpVideoMixer mixer)
{
    return static_cast<VdpVideoMixerImp *>(vdp_object_map_get(&video_mixer_map, mixer));
}

VdpPresentationQueueTargetImp *vdp_get_presentation_queue_target(
    VdpPresentationQueueTarget target)
{
    return static_cast<VdpPresentationQueueTargetImp *>(
        vdp_object_map_get(&presentation_queue_target_map, target));
}

VdpPresentationQueueImp *vdp_get_presentation_queue(VdpPresentationQueue queue)
{
    return static_cast<VdpPresentationQueueImp *>(
        vdp_object_map_get(&presentation_queue_map, queue));
}
