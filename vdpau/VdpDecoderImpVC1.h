// The decoder of the VC-1 Simple, Main and Advanced profiles: one VdpPictureInfoVC1
// becomes the DXVA picture parameters, with the sequence and entry-point flags where
// MPEG-2 keeps others and the picture size in pixels, and the whole picture goes to the
// decode device as one slice; it finds the slice and field start codes itself.
#pragma once

#include "device/dxva_buffers.h"
#include "vdpau/VdpDecoderImp.h"

class KQG_EXPORT VdpDecoderImpVC1 : public VdpDecoderImp {
public:
    // VDP_STATUS_OK; VDP_STATUS_ERROR for a picture whose data (with the frame start code
    // and the padding) would overflow the work buffer, VDP_STATUS_INVALID_POINTER for a
    // bitstream buffer without its bytes. Nothing is handed on after a refusal.
    VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                             uint32_t bitstreamBufferCount,
                             const VdpBitstreamBuffer *bitstreamBuffers) override;
    uint32_t GetDelayedNum() override { return 4; }
    const KQG_GUID *GetGUID(uint32_t profile) override;

    DXVA_PictureParameters m_pictureParameters;
    DXVA_SliceInfo m_slice;

private:
    void fillPictureParameters(const VdpPictureInfoVC1 &info, int32_t slot);
    // An Advanced-profile picture handed on without its start code gets a frame start code.
    bool needsFrameStartCode(uint32_t count, const VdpBitstreamBuffer *buffers) const;
};
