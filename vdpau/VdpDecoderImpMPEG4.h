// The decoder of the MPEG-4 Part 2 Simple and Advanced Simple profiles. VDPAU hands it the
// bitstream and a VdpPictureInfoMPEG4Part2 only, while the decode device wants to know
// where the macroblocks of each video packet begin and which quantiser, f-codes and DC
// threshold apply. So each picture's headers (video object layer, group of VOP, VOP and
// video packet) are parsed again from the copied bitstream; an intra picture that comes
// without its video object layer gets one rebuilt from the picture information in front.
// Every picture goes out as four compressed buffers: picture parameters, the two
// quantisation matrices, one slice entry per video packet and the bitstream.
#pragma once

#include "device/dxva_buffers.h"
#include "vdpau/CMPEG4BitStream.h"
#include "vdpau/VdpDecoderImp.h"

// Entries of the slice table: the most video packets one picture may have.
constexpr size_t VDP_MPEG4_MAX_SLICES = 600;
// Bytes of the buffer a rebuilt video object layer header is written into.
constexpr uint32_t VDP_MPEG4_VOL_BUFFER_SIZE = 32;

class KQG_EXPORT VdpDecoderImpMPEG4 : public VdpDecoderImp {
public:
    ~VdpDecoderImpMPEG4() override = default;

    // VDP_STATUS_OK; VDP_STATUS_ERROR, with nothing handed on, for a picture without a
    // complete VOP header, with more video packets than the slice table holds, whose data
    // (with a rebuilt header) overflows the work buffer, that needs a header the picture
    // information cannot describe, or whose field distances (trd[1], trb[1]) doubled do
    // not fit the decode device's words; VDP_STATUS_INVALID_POINTER for a bitstream
    // buffer without its bytes.
    VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                             uint32_t bitstreamBufferCount,
                             const VdpBitstreamBuffer *bitstreamBuffers) override;
    uint32_t GetDelayedNum() override { return 4; }
    const KQG_GUID *GetGUID(uint32_t profile) override;

    // The position just after the next start code's value byte in [p, end), with `state`
    // = 0x000001xx; or end, with `state` holding the last four bytes. `state` carries a
    // start code across calls over consecutive ranges.
    static const uint8_t *ff_find_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state);

    // Parses from the reader's position until a VOP header has been parsed; true when one
    // was parsed completely.
    bool DecodeHeader(const VdpPictureInfoMPEG4Part2 &info);
    // The header parsers, each with the reader just after its start code; false for what
    // they refuse.
    bool ReadVolHdr();
    void ReadGroupVOP();
    void ReadUserData() {}
    bool ReadVopHdr(const VdpPictureInfoMPEG4Part2 &info);
    // Sets the reader up over (p, size) and parses one video-packet header: false when it
    // ends before its resync marker does or names a macroblock outside the picture.
    bool ReadVideoPacketHeader(const uint8_t *p, uint32_t size);

    // The rebuilt header: a video object and its layer, ending with the stuffing.
    void mpeg4_Add_vol_header(PutBitContext *pb, VdpDecoderProfile profile,
                              const VdpPictureInfoMPEG4Part2 &info);
    static void ff_mpeg4_stuffing(PutBitContext *pb);

    _DXVA_PicParams_MPEG4_CnM m_pictureParameters;
    _DXVA_SliceInfo_MPEG4 m_slices[VDP_MPEG4_MAX_SLICES];
    uint32_t m_numSlices;
    uint8_t m_qmatrix[DXVA_MPEG4_MATRIX_BYTES];
    uint32_t m_mbWidth;
    uint32_t m_mbHeight;
    uint32_t m_prevMbNum;

    // Header state.
    uint8_t m_spriteEnable;
    uint32_t m_quantPrecision;
    uint32_t m_timeIncrementBits;
    uint8_t m_dataPartitioned;
    uint8_t m_reversibleVlc;
    uint8_t m_vopCodingType;
    uint8_t m_intraDcVlcThr;
    uint32_t m_vopQuant;
    uint8_t m_vopFcodeForward;
    uint8_t m_vopFcodeBackward;
    uint32_t m_mbNum;
    uint32_t m_mbCount;

    CMPEG4BitStream m_bitStream;

private:
    // What the slice entry of a video packet (or of the VOP) takes from its header.
    struct PacketHeader {
        uint32_t bitOffset;  // of the first macroblock, from the start of the packet
        uint32_t mbNum;
        uint32_t vopQuant;
        uint8_t intraDcVlcThr;
        uint8_t vopCodingType;
    };

    // The copy of the picture's bitstream buffers, with a rebuilt header in front of an
    // intra VOP that comes without one; VDP_STATUS_OK or the refusal.
    VdpStatus copyBitstream(const VdpPictureInfoMPEG4Part2 &info, uint32_t count,
                            const VdpBitstreamBuffer *buffers);
    // Whether the first start codes of a buffer show an intra VOP without its layer.
    static bool needsVolHeader(const uint8_t *data, uint32_t size);
    // Writes the rebuilt header at `at`; its length, or 0 when the picture information
    // cannot be written into one.
    uint32_t appendVolHeader(const VdpPictureInfoMPEG4Part2 &info, size_t at);
    void fillPictureParameters(const VdpPictureInfoMPEG4Part2 &info, int32_t slot);
    // The header just parsed, the reader's bit count its length.
    PacketHeader packetHeader() const;
    VdpStatus PrepareSliceBuffers(const VdpPictureInfoMPEG4Part2 &info);
    // Writes the slice entry of a packet that runs from `start` to `end` in the bitstream;
    // false when the table is full.
    bool PrepareOneBuffer(const VdpPictureInfoMPEG4Part2 &info, const PacketHeader &header,
                          uint64_t start, uint64_t end, bool last);
};
