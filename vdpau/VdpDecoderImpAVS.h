// The decoder of the family's AVS profile. VDPAU defines no AVS picture information: the
// application fills the layout below. The picture goes to the decode device as a short
// picture-parameter block and the bitstream; the decode device reads the AVS headers from
// the bitstream.
#pragma once

#include "device/dxva_buffers.h"
#include "vdpau/VdpDecoderImp.h"

struct VdpPictureInfoAVS {
    uint16_t width;   // pixels
    uint16_t height;  // pixels
    VdpVideoSurface forward_reference;   // or VDP_INVALID_HANDLE
    VdpVideoSurface backward_reference;  // or VDP_INVALID_HANDLE
};

static_assert(sizeof(VdpPictureInfoAVS) == 12);

class KQG_EXPORT VdpDecoderImpAVS : public VdpDecoderImp {
public:
    // VDP_STATUS_OK (a reference that names no decoded picture is handed on as none);
    // VDP_STATUS_ERROR for a bitstream the work buffer cannot take and
    // VDP_STATUS_INVALID_POINTER for a bitstream buffer without its bytes, with nothing
    // handed on.
    VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                             uint32_t bitstreamBufferCount,
                             const VdpBitstreamBuffer *bitstreamBuffers) override;
    uint32_t GetDelayedNum() override { return 2; }
    const KQG_GUID *GetGUID(uint32_t profile) override;

    AVS_PicParams m_pictureParameters;
};
