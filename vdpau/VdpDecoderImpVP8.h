// The decoder of the family's VP8 profile. VDPAU defines no VP8 picture information: the
// application fills the layout below from the frame's tag and key-frame header. The frame
// goes to the decode device as a short picture-parameter block (with the frame tag) and
// the bitstream; the decode device reads the frame header from the bitstream.
#pragma once

#include "device/dxva_buffers.h"
#include "vdpau/VdpDecoderImp.h"

struct VdpPictureInfoVP8 {
    uint32_t frame_type;       // bit 0: 0 key frame, 1 inter frame
    uint32_t version;          // bits 0-2
    uint32_t show_frame;       // bit 0
    uint32_t first_part_size;  // bits 0-18: the first partition's bytes
    uint32_t frame_size;       // the compressed frame's bytes
    uint16_t unused0;
    uint16_t width;  // pixels
    uint16_t unused1;
    uint16_t height;  // pixels
    // The reference frames, each VDP_INVALID_HANDLE or a decoded surface.
    VdpVideoSurface first_reference;
    VdpVideoSurface second_reference;
    VdpVideoSurface third_reference;
};

static_assert(sizeof(VdpPictureInfoVP8) == 40);
static_assert(offsetof(VdpPictureInfoVP8, width) == 22);
static_assert(offsetof(VdpPictureInfoVP8, first_reference) == 28);

class KQG_EXPORT VdpDecoderImpVP8 : public VdpDecoderImp {
public:
    // VDP_STATUS_OK; VDP_STATUS_ERROR for a reference that names no decoded picture or a
    // frame the work buffer cannot take, VDP_STATUS_INVALID_POINTER for a bitstream buffer
    // without its bytes. Nothing is handed on after a refusal.
    VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                             uint32_t bitstreamBufferCount,
                             const VdpBitstreamBuffer *bitstreamBuffers) override;
    uint32_t GetDelayedNum() override { return 4; }
    const KQG_GUID *GetGUID(uint32_t profile) override;

    DXVA_PicParams_VP8 m_pictureParameters;
};
