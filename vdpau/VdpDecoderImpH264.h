// The decoders of the H.264 profiles (Baseline, Main, High) and of stereo and multiview
// H.264: one VdpPictureInfoH264 (for MVC followed by the views' extension below) and the
// picture's bitstream become four compressed buffers: picture parameters, scaling lists,
// short slice entries and the bitstream. The slice entries come from a start-code scan of
// the copied bitstream when the host gave no frame rate, else from the bitstream buffers
// taken in pairs (start code, then NAL unit), as such hosts hand them.
#pragma once

#include "device/dxva_buffers.h"
#include "vdpau/VdpDecoderImp.h"

// Entries of the slice table: the most NAL units (or buffer pairs) one picture may have.
constexpr size_t VDP_H264_MAX_SLICES = 1024;

// The picture information of the stereo and multiview profiles: the H.264 picture
// information, then the views and their inter-view references, filled by the application.
struct VdpPictureInfoH264MVC {
    VdpPictureInfoH264 h264;
    uint8_t num_views_minus1;
    uint16_t view_id[16];
    uint8_t num_anchor_refs_l0[16];
    uint16_t anchor_ref_l0[16][16];
    uint8_t num_anchor_refs_l1[16];
    uint16_t anchor_ref_l1[16][16];
    uint8_t num_non_anchor_refs_l0[16];
    uint16_t non_anchor_ref_l0[16][16];
    uint8_t num_non_anchor_refs_l1[16];
    uint16_t non_anchor_ref_l1[16][16];
    uint16_t curr_view_id;
    uint8_t anchor_pic_flag;
    uint8_t inter_view_flag;
    uint16_t ViewIDList[16];
};

static_assert(sizeof(VdpPictureInfoH264) == 716);
static_assert(offsetof(VdpPictureInfoH264MVC, view_id) == 718);
static_assert(offsetof(VdpPictureInfoH264MVC, anchor_ref_l0) == 766);
static_assert(offsetof(VdpPictureInfoH264MVC, num_non_anchor_refs_l0) == 1806);
static_assert(offsetof(VdpPictureInfoH264MVC, curr_view_id) == 2862);
static_assert(offsetof(VdpPictureInfoH264MVC, ViewIDList) == 2866);

class KQG_EXPORT VdpDecoderImpH264 : public VdpDecoderImp {
public:
    // VDP_STATUS_OK; VDP_STATUS_ERROR for a picture whose data with its padding would
    // overflow the work buffer or that has more NAL units (pairs) than the slice table
    // holds; VDP_STATUS_INVALID_POINTER for a bitstream buffer without its bytes. Nothing
    // is handed on after a refusal.
    VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                             uint32_t bitstreamBufferCount,
                             const VdpBitstreamBuffer *bitstreamBuffers) override;
    // 6, or none in a browser's plug-in host.
    uint32_t GetDelayedNum() override;
    const KQG_GUID *GetGUID(uint32_t profile) override;

    DXVA_PicParams_H264 m_pictureParameters;
    DXVA_Qmatrix_H264 m_scalingLists;
    DXVA_Slice_H264_Short m_slices[VDP_H264_MAX_SLICES];
    uint32_t m_sliceCount;

protected:
    // The picture parameters of the target's slot. A reference whose handle names no
    // surface with a slot is left out, or, when `unresolvedRefuses`, refuses the picture
    // (false).
    bool fillPictureParameters(const VdpPictureInfoH264 &info, int32_t slot, bool unresolvedRefuses);
    void fillScalingLists(const VdpPictureInfoH264 &info);
    // The slice table of `length` copied bytes: one entry per NAL unit with its start code
    // (start-code scan) or one per buffer pair, each `alignment`-rounded. False when the
    // table cannot hold them.
    bool fillSlices(size_t length, uint32_t count, const VdpBitstreamBuffer *buffers, uint32_t alignment);
    void setBuffers(const void *pictureParameters, uint32_t bytes);

private:
    bool scanStartCodes(size_t length);
    bool pairSlices(uint32_t count, const VdpBitstreamBuffer *buffers, uint32_t alignment);
    // Copies the buffers, each pair padded to 128 bytes; the length before the last padding.
    VdpStatus copyPaddedPairs(uint32_t count, const VdpBitstreamBuffer *buffers, size_t *length);
};

class KQG_EXPORT VdpDecoderImpH264_MVC : public VdpDecoderImpH264 {
public:
    // As VdpDecoderImpH264, and VDP_STATUS_ERROR for a reference whose handle names no
    // surface with a slot.
    VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                             uint32_t bitstreamBufferCount,
                             const VdpBitstreamBuffer *bitstreamBuffers) override;
    uint32_t GetDelayedNum() override { return 4; }
    const KQG_GUID *GetGUID(uint32_t profile) override;

    DXVA_PicParams_H264_MVC m_mvcPictureParameters;

private:
    void fillViews(const VdpPictureInfoH264MVC &info);
    // Copies the buffers unpadded with eight zero bytes behind them; the copied length.
    VdpStatus copyWithZeroTail(uint32_t count, const VdpBitstreamBuffer *buffers, size_t *length);
};
