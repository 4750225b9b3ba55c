// The object behind a VDPAU video-surface handle: a Y'CbCr picture that a decoder writes,
// that the application may upload or read back and that the video mixer reads. It owns
// no GPU memory when created. A decoded picture lives in one slot of the device's shared
// NV12 render-target array, which the decoder base assigns at the first decode into the
// surface; only an upload makes the surface create a resource of its own.
//
// Allocated zero-filled by the entry points; Create fills it, Destroy releases what it
// holds. All operations run under the global mutex.
#pragma once

#include <vdpau/vdpau.h>

#include <cstdint>

#include "platform/export.h"

class VdpDeviceImp;
class VdpDecoderImp;

// Subresources of the own resource of a surface uploaded in NV12, written in turn.
constexpr int32_t VDP_NV12_UPLOAD_SUBRESOURCES = 9;

class KQG_EXPORT VdpVideoSurfaceImp {
public:
    // VDP_STATUS_OK; VDP_STATUS_ERROR for a chroma type above 4:2:2;
    // VDP_STATUS_RESOURCES when none of the device's slots is free.
    VdpStatus Create(VdpDeviceImp *device, VdpChromaType chromaType, uint32_t width,
                     uint32_t height);
    // Gives the slot back (not in a browser's plug-in host, whose surfaces keep theirs) and
    // destroys the own resource. VDP_STATUS_OK.
    VdpStatus Destroy();
    VdpStatus GetParameters(VdpChromaType *chromaType, uint32_t *width, uint32_t *height);
    // Uploads NV12, YV12 or YUYV into the own resource, made at the first upload.
    // VDP_STATUS_INVALID_Y_CB_CR_FORMAT for any other format; VDP_STATUS_ERROR when the
    // resource cannot be made or locked.
    VdpStatus PutBitsYCbCr(VdpYCbCrFormat format, const void *const *planes,
                           const uint32_t *pitches);
    // Reads the picture back: the upload when there is one (YV12 or YUYV), else the
    // decoded picture (as far as its slot reaches: a decoder of another size may have
    // decoded it; the planes past it stay as they were). A surface with neither answers
    // VDP_STATUS_OK and writes nothing.
    // VDP_STATUS_INVALID_Y_CB_CR_FORMAT for another format, for NV12 out of an upload and
    // for any read of an NV12 upload; VDP_STATUS_ERROR when the lock fails or the array
    // that held the decoded picture has since been replaced.
    VdpStatus GetBitsYCbCr(VdpYCbCrFormat format, void *const *planes, const uint32_t *pitches);

    // Whether the surface's slot belongs to the device's current render-target array.
    bool HasCurrentSlot() const;
    // The width and height of the array's pictures, 16 aligned: what a decoded picture's
    // slot holds whatever the surface's size (a decoder of another size may have decoded
    // into it).
    uint32_t SlotWidth() const;
    uint32_t SlotHeight() const;

    VdpDeviceImp *m_device;
    uint32_t m_chromaType;
    uint32_t m_width;
    uint32_t m_height;
    void *m_resource;         // the render-target array of the decoded picture, or null
    int32_t m_subIndex;       // its slot there, -1 for none
    VdpDecoderImp *m_decoder;  // the decoder that last decoded into it; null after an upload
    uint64_t m_decodeSeq;     // that decoder's picture count at that decode
    uint8_t m_bNV12Upload;    // the own resource is an NV12 array written in turn
    void *m_ownResource;      // made by the first upload
    // The generation of the device's render-target array that m_subIndex belongs to.
    uint64_t m_rtGeneration;
    // The subresource of the own NV12 array the last upload wrote; -1 before the first.
    int32_t m_uploadIndex;

private:
    VdpStatus createOwnResource(bool nv12);
    VdpStatus readUpload(VdpYCbCrFormat format, void *const *planes, const uint32_t *pitches);
    VdpStatus readDecoded(VdpYCbCrFormat format, void *const *planes, const uint32_t *pitches);
};
