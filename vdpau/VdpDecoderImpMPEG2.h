// The decoder of the MPEG-2 Simple and Main profiles (MPEG-1 streams too): turns one
// VdpPictureInfoMPEG1Or2 and the picture's bitstream into the four compressed buffers of
// an MPEG-2 VLD picture (picture parameters, inverse-quantisation matrices, slice control
// and bitstream). VDPAU carries no slice positions, so the slices are found by scanning
// the copied bitstream for slice start codes and decoding each slice's first macroblock
// address.
#pragma once

#include "device/dxva_buffers.h"
#include "vdpau/VdpDecoderImp.h"

// Entries of the slice table: the most slices one picture may have.
constexpr size_t VDP_MPEG2_MAX_SLICES = 1024;

class KQG_EXPORT VdpDecoderImpMPEG2 : public VdpDecoderImp {
public:
    // VDP_STATUS_OK; VDP_STATUS_ERROR for a picture whose data (with its padding) would
    // overflow the work buffer or that has more slices than the table holds;
    // VDP_STATUS_INVALID_POINTER for a bitstream buffer without its bytes. Nothing is
    // handed on after a refusal.
    VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                             uint32_t bitstreamBufferCount,
                             const VdpBitstreamBuffer *bitstreamBuffers) override;
    uint32_t GetDelayedNum() override { return 2; }
    const KQG_GUID *GetGUID(uint32_t profile) override;

    DXVA_PictureParameters m_pictureParameters;
    DXVA_SliceInfo m_slices[VDP_MPEG2_MAX_SLICES];
    DXVA_QmatrixData m_qmatrix;
    // Field pictures in a row, so that the second of a pair is told apart; each decoder
    // counts its own.
    uint8_t FieldNum;

private:
    void fillPictureParameters(const VdpPictureInfoMPEG1Or2 &info, int32_t slot);
    void fillMatrices(const VdpPictureInfoMPEG1Or2 &info);
    // The slice entries of `length` copied bytes; false when there are too many.
    bool scanSlices(size_t length, size_t *count);
};
