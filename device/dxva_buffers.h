// The compressed-buffer layouts the front ends write and the decode device reads: the
// published DXVA picture parameters, slice entries and matrices, and the family's own
// MPEG-4 and encoder blocks. Packed little-endian records; every offset the code relies on
// is asserted.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// MPEG-2, VC-1 (and, by position, MPEG-4) picture parameters.
typedef struct _DXVA_PictureParameters {
    uint16_t wDecodedPictureIndex;
    uint16_t wDeblockedPictureIndex;
    uint16_t wForwardRefPictureIndex;
    uint16_t wBackwardRefPictureIndex;
    uint16_t wPicWidthInMBminus1;
    uint16_t wPicHeightInMBminus1;
    uint8_t bMacroblockWidthMinus1;
    uint8_t bMacroblockHeightMinus1;
    uint8_t bBlockWidthMinus1;
    uint8_t bBlockHeightMinus1;
    uint8_t bBPPminus1;
    uint8_t bPicStructure;
    uint8_t bSecondField;
    uint8_t bPicIntra;
    uint8_t bPicBackwardPrediction;
    uint8_t bBidirectionalAveragingMode;
    uint8_t bMVprecisionAndChromaRelation;
    uint8_t bChromaFormat;
    uint8_t bPicScanFixed;
    uint8_t bPicScanMethod;
    uint8_t bPicReadbackRequests;
    uint8_t bRcontrol;
    uint8_t bPicSpatialResid8;
    uint8_t bPicOverflowBlocks;
    uint8_t bPicExtrapolation;
    uint8_t bPicDeblocked;
    uint8_t bPicDeblockConfined;
    uint8_t bPic4MVallowed;
    uint8_t bPicOBMC;
    uint8_t bPicBinPB;
    uint8_t bMV_RPS;
    uint8_t bReservedBits;
    uint16_t wBitstreamFcodes;
    uint16_t wBitstreamPCEelements;
    uint8_t bBitstreamConcealmentNeed;
    uint8_t bBitstreamConcealmentMethod;
} DXVA_PictureParameters;

static_assert(sizeof(_DXVA_PictureParameters) == 44);
static_assert(offsetof(_DXVA_PictureParameters, bPicStructure) == 17);
static_assert(offsetof(_DXVA_PictureParameters, bBidirectionalAveragingMode) == 21);
static_assert(offsetof(_DXVA_PictureParameters, bChromaFormat) == 23);
static_assert(offsetof(_DXVA_PictureParameters, bPicSpatialResid8) == 28);
static_assert(offsetof(_DXVA_PictureParameters, bPicDeblockConfined) == 32);
static_assert(offsetof(_DXVA_PictureParameters, bPicOBMC) == 34);
static_assert(offsetof(_DXVA_PictureParameters, wBitstreamFcodes) == 38);
static_assert(offsetof(_DXVA_PictureParameters, wBitstreamPCEelements) == 40);

// One MPEG-2 or VC-1 slice.
typedef struct _DXVA_SliceInfo {
    uint16_t wHorizontalPosition;
    uint16_t wVerticalPosition;
    uint32_t dwSliceBitsInBuffer;
    uint32_t dwSliceDataLocation;
    uint8_t bStartCodeBitOffset;
    uint8_t bReservedBits;
    uint16_t wMBbitOffset;
    uint16_t wNumberMBsInSlice;
    uint16_t wQuantizerScaleCode;
    uint16_t wBadSliceChopping;
} DXVA_SliceInfo;

static_assert(sizeof(_DXVA_SliceInfo) == 22);
static_assert(offsetof(_DXVA_SliceInfo, wMBbitOffset) == 14);
static_assert(offsetof(_DXVA_SliceInfo, wQuantizerScaleCode) == 18);

// MPEG-2 inverse quantisation: intra, non-intra, chroma intra, chroma non-intra.
typedef struct _DXVA_QmatrixData {
    uint8_t bNewQmatrix[4];
    uint16_t Qmatrix[4][64];
} DXVA_QmatrixData;

static_assert(sizeof(DXVA_QmatrixData) == 516);

// A picture entry: surface index in bits 0-6, AssociatedFlag in bit 7 (bottom field for
// the current picture, long-term for a reference); 0xFF is no entry.
constexpr uint8_t DXVA_PICENTRY_INDEX_MASK = 0x7f;
constexpr uint8_t DXVA_PICENTRY_FLAG = 0x80;
constexpr uint8_t DXVA_H264_NO_ENTRY = 0xff;

typedef struct _DXVA_PicEntry_H264 {
    uint8_t bPicEntry;
    uint8_t Index7Bits() const { return bPicEntry & DXVA_PICENTRY_INDEX_MASK; }
    uint8_t AssociatedFlag() const { return bPicEntry >> 7; }
} DXVA_PicEntry_H264;

// Bits of wBitFields.
constexpr uint16_t DXVA_H264_FIELD_PIC = 1u << 0;
constexpr uint16_t DXVA_H264_MBAFF_FRAME = 1u << 1;
constexpr uint16_t DXVA_H264_RESIDUAL_COLOUR_TRANSFORM = 1u << 2;
constexpr uint16_t DXVA_H264_SP_FOR_SWITCH = 1u << 3;
constexpr uint32_t DXVA_H264_CHROMA_FORMAT_SHIFT = 4;  // two bits
constexpr uint16_t DXVA_H264_REF_PIC = 1u << 6;
constexpr uint16_t DXVA_H264_CONSTRAINED_INTRA_PRED = 1u << 7;
constexpr uint16_t DXVA_H264_WEIGHTED_PRED = 1u << 8;
constexpr uint32_t DXVA_H264_WEIGHTED_BIPRED_SHIFT = 9;  // two bits
constexpr uint16_t DXVA_H264_MBS_CONSECUTIVE = 1u << 11;
constexpr uint16_t DXVA_H264_FRAME_MBS_ONLY = 1u << 12;
constexpr uint16_t DXVA_H264_TRANSFORM_8X8 = 1u << 13;
constexpr uint16_t DXVA_H264_MIN_LUMA_BIPRED_8X8 = 1u << 14;
constexpr uint16_t DXVA_H264_INTRA_PIC = 1u << 15;

typedef struct _DXVA_PicParams_H264 {
    uint16_t wFrameWidthInMbsMinus1;
    uint16_t wFrameHeightInMbsMinus1;
    DXVA_PicEntry_H264 CurrPic;
    uint8_t num_ref_frames;
    uint16_t wBitFields;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint16_t Reserved16Bits;
    uint32_t StatusReportFeedbackNumber;
    DXVA_PicEntry_H264 RefFrameList[16];
    int32_t CurrFieldOrderCnt[2];
    int32_t FieldOrderCntList[16][2];
    int8_t pic_init_qs_minus26;
    int8_t chroma_qp_index_offset;
    int8_t second_chroma_qp_index_offset;
    uint8_t ContinuationFlag;
    int8_t pic_init_qp_minus26;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    uint8_t Reserved8BitsA;
    uint16_t FrameNumList[16];
    uint32_t UsedForReferenceFlags;
    uint16_t NonExistingFrameFlags;
    uint16_t frame_num;
    uint8_t log2_max_frame_num_minus4;
    uint8_t pic_order_cnt_type;
    uint8_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    uint8_t direct_8x8_inference_flag;
    uint8_t entropy_coding_mode_flag;
    uint8_t pic_order_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t slice_group_map_type;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t Reserved8BitsB;
    uint16_t slice_group_change_rate_minus1;
    uint8_t SliceGroupMap[810];

    bool field_pic_flag() const { return wBitFields & DXVA_H264_FIELD_PIC; }
    bool MbaffFrameFlag() const { return wBitFields & DXVA_H264_MBAFF_FRAME; }
    uint32_t chroma_format_idc() const { return (wBitFields >> DXVA_H264_CHROMA_FORMAT_SHIFT) & 3; }
    bool constrained_intra_pred_flag() const { return wBitFields & DXVA_H264_CONSTRAINED_INTRA_PRED; }
    bool weighted_pred_flag() const { return wBitFields & DXVA_H264_WEIGHTED_PRED; }
    uint32_t weighted_bipred_idc() const { return (wBitFields >> DXVA_H264_WEIGHTED_BIPRED_SHIFT) & 3; }
    bool frame_mbs_only_flag() const { return wBitFields & DXVA_H264_FRAME_MBS_ONLY; }
    bool transform_8x8_mode_flag() const { return wBitFields & DXVA_H264_TRANSFORM_8X8; }
    bool IntraPicFlag() const { return wBitFields & DXVA_H264_INTRA_PIC; }
} DXVA_PicParams_H264;

static_assert(sizeof(DXVA_PicParams_H264) == 1040);
static_assert(offsetof(DXVA_PicParams_H264, wBitFields) == 6);
static_assert(offsetof(DXVA_PicParams_H264, RefFrameList) == 16);
static_assert(offsetof(DXVA_PicParams_H264, CurrFieldOrderCnt) == 32);
static_assert(offsetof(DXVA_PicParams_H264, FieldOrderCntList) == 40);
static_assert(offsetof(DXVA_PicParams_H264, pic_init_qs_minus26) == 168);
static_assert(offsetof(DXVA_PicParams_H264, num_ref_idx_l0_active_minus1) == 173);
static_assert(offsetof(DXVA_PicParams_H264, FrameNumList) == 176);
static_assert(offsetof(DXVA_PicParams_H264, UsedForReferenceFlags) == 208);
static_assert(offsetof(DXVA_PicParams_H264, frame_num) == 214);
static_assert(offsetof(DXVA_PicParams_H264, slice_group_change_rate_minus1) == 228);

typedef struct _DXVA_Qmatrix_H264 {
    uint8_t bScalingLists4x4[6][16];
    uint8_t bScalingLists8x8[2][64];
} DXVA_Qmatrix_H264;

static_assert(sizeof(DXVA_Qmatrix_H264) == 224);

typedef struct _DXVA_Slice_H264_Short {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
} DXVA_Slice_H264_Short;

static_assert(sizeof(DXVA_Slice_H264_Short) == 10);

typedef struct _DXVA_Slice_H264_Long {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
    uint16_t first_mb_in_slice;
    uint16_t NumMbsForSlice;
    uint16_t BitOffsetToSliceData;
    uint8_t slice_type;
    uint8_t luma_log2_weight_denom;
    uint8_t chroma_log2_weight_denom;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t Reserved8Bits;
    DXVA_PicEntry_H264 RefPicList[2][32];
    int16_t Weights[2][32][3][2];  // list, reference, Y/Cb/Cr, weight/offset
    int8_t slice_qs_delta;
    int8_t slice_qp_delta;
    uint8_t redundant_pic_cnt;
    uint8_t direct_spatial_mv_pred_flag;
    uint8_t cabac_init_idc;
    uint8_t disable_deblocking_filter_idc;
    uint16_t slice_id;
} DXVA_Slice_H264_Long;

static_assert(sizeof(DXVA_Slice_H264_Long) == 864);

// The stereo and multiview H.264 picture parameters: the first bytes as in
// DXVA_PicParams_H264, then the views and their inter-view references in place of the
// slice-group map.
constexpr size_t DXVA_H264_MVC_SHARED_BYTES = 230;

typedef struct _DXVA_PicParams_H264_MVC {
    uint8_t h264[DXVA_H264_MVC_SHARED_BYTES];  // DXVA_PicParams_H264 up to the slice-group map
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
} DXVA_PicParams_H264_MVC;

static_assert(sizeof(DXVA_PicParams_H264_MVC) == 2411);
static_assert(offsetof(DXVA_PicParams_H264, SliceGroupMap) == DXVA_H264_MVC_SHARED_BYTES);
static_assert(offsetof(DXVA_PicParams_H264_MVC, view_id) == 231);
static_assert(offsetof(DXVA_PicParams_H264_MVC, anchor_ref_l0) == 279);
static_assert(offsetof(DXVA_PicParams_H264_MVC, num_anchor_refs_l1) == 791);
static_assert(offsetof(DXVA_PicParams_H264_MVC, num_non_anchor_refs_l0) == 1319);
static_assert(offsetof(DXVA_PicParams_H264_MVC, non_anchor_ref_l1) == 1863);
static_assert(offsetof(DXVA_PicParams_H264_MVC, curr_view_id) == 2375);
static_assert(offsetof(DXVA_PicParams_H264_MVC, ViewIDList) == 2379);

// The family's AVS picture parameters: the pictures by subresource index (0xFFFF: no
// reference), the picture size in macroblocks (one field's height for a field picture),
// the picture's coding and the flags and values the engine takes as they are.
typedef struct _AVS_PicParams {
    uint16_t wDecodedPictureIndex;
    uint16_t wForwardRefPictureIndex;
    uint16_t wBackwardRefPictureIndex;
    uint16_t wPicWidthInMBminus1;
    uint16_t wPicHeightInMBminus1;
    uint8_t bPicStructure;  // 1 top field, 2 bottom field, 3 frame
    uint8_t bSecondField;
    uint8_t bPicIntra;
    uint8_t bPicBackwardPrediction;
    uint8_t bReserved14[2];
    uint8_t bPictureDistance;
    uint8_t bFixedPictureQP;
    uint8_t bPictureQP;
    uint8_t bFlag19;
    uint8_t bFlag20;
    uint8_t bValue21;
    uint8_t bValue22;
    uint8_t bFlag23;
    uint8_t bFlag24;
} AVS_PicParams;

static_assert(sizeof(AVS_PicParams) == 25);
static_assert(offsetof(AVS_PicParams, wPicWidthInMBminus1) == 6);
static_assert(offsetof(AVS_PicParams, bPictureDistance) == 16);
static_assert(offsetof(AVS_PicParams, bFlag24) == 24);

// One AVS slice: its first macroblock row, its bits and place in the bitstream buffer, its
// quantiser and the weighted-prediction values of its four references.
typedef struct _AVS_SliceControl {
    uint16_t wHorizontalPosition;
    uint16_t wVerticalPosition;
    uint32_t dwSliceBitsInBuffer;
    uint32_t dwSliceDataLocation;
    uint8_t bStartCodeBitOffset;
    uint8_t bFixedSliceQP;
    uint8_t bSliceQP;
    uint8_t bSliceWeightingFlag;
    uint8_t bLumaShift[4];
    uint8_t bLumaScale[4];
    uint8_t bChromaShift[4];
    uint8_t bChromaScale[4];
    uint8_t bMbWeightingFlag;
} AVS_SliceControl;

static_assert(sizeof(AVS_SliceControl) == 33);
static_assert(offsetof(AVS_SliceControl, bLumaShift) == 16);

// The family's VP8 picture parameters: the picture size in macroblocks, the frame's size
// and its frame tag (frame type in bit 0, version in bits 1-3, show_frame in bit 4, the
// first partition's size in bits 5-23), the pictures by subresource index. The decode
// device looks the references up in its reference surfaces 1, 0 and 2.
typedef struct _DXVA_PicParams_VP8 {
    uint16_t wFrameWidthInMBminus1;
    uint16_t wFrameHeightInMBminus1;
    uint32_t dwFrameSize;  // the whole compressed frame, its header included
    uint32_t dwFrameTag;
    uint8_t bCurrPicIndex;
    uint8_t bRef1Index;
    uint8_t bRef2Index;
    uint8_t bRef3Index;
} DXVA_PicParams_VP8;

static_assert(sizeof(DXVA_PicParams_VP8) == 16);
static_assert(offsetof(DXVA_PicParams_VP8, dwFrameTag) == 8);
static_assert(offsetof(DXVA_PicParams_VP8, bRef3Index) == offsetof(DXVA_PicParams_VP8, bRef1Index) + 2);
static_assert(offsetof(DXVA_PicParams_VP8, bCurrPicIndex) == 12);

// The MPEG-4 Part 2 picture parameters: the positions of _DXVA_PictureParameters, with the
// picture size in pixels (the CnM path rewrites it into macroblocks minus 1) and the VOP's
// timing and flags where MPEG-2 keeps others.
typedef struct _DXVA_PicParams_MPEG4_CnM {
    uint16_t wDecodedPictureIndex;
    uint16_t wDeblockedPictureIndex;
    uint16_t wForwardRefPictureIndex;
    uint16_t wBackwardRefPictureIndex;
    uint16_t wPicWidth;
    uint16_t wPicHeight;
    uint8_t bMacroblockWidthMinus1;
    uint8_t bMacroblockHeightMinus1;
    uint8_t bBlockWidthMinus1;
    uint8_t bBlockHeightMinus1;
    uint8_t bBPPminus1;
    uint8_t bPicStructure;
    uint8_t bSecondField;
    uint8_t bRoundingType;
    int32_t iTRD;
    int32_t iTRB;
    int32_t iTRDField;
    int32_t iTRBField;
    uint8_t bReserved36;
    uint8_t bDivX311;
    uint16_t wReserved;
    uint8_t bVolFlags;  // DXVA_MPEG4_PICTURE_FLAGS
    uint8_t bReserved41[3];
} _DXVA_PicParams_MPEG4_CnM;

static_assert(sizeof(_DXVA_PicParams_MPEG4_CnM) == 44);
static_assert(offsetof(_DXVA_PicParams_MPEG4_CnM, bRoundingType) == 19);
static_assert(offsetof(_DXVA_PicParams_MPEG4_CnM, iTRD) == 20);
static_assert(offsetof(_DXVA_PicParams_MPEG4_CnM, iTRB) == 24);
static_assert(offsetof(_DXVA_PicParams_MPEG4_CnM, iTRDField) == 28);
static_assert(offsetof(_DXVA_PicParams_MPEG4_CnM, iTRBField) == 32);
static_assert(offsetof(_DXVA_PicParams_MPEG4_CnM, bDivX311) == 37);
static_assert(offsetof(_DXVA_PicParams_MPEG4_CnM, bVolFlags) == 40);

enum DXVA_MPEG4_PICTURE_FLAGS : uint8_t {
    DXVA_MPEG4_INTERLACED = 1u << 1,
    DXVA_MPEG4_QUANT_TYPE = 1u << 2,
    DXVA_MPEG4_QUARTER_SAMPLE = 1u << 3,
    DXVA_MPEG4_DATA_PARTITIONED = 1u << 4,
    DXVA_MPEG4_REVERSIBLE_VLC = 1u << 5,
    DXVA_MPEG4_ALTERNATE_VERTICAL_SCAN = 1u << 6,
    DXVA_MPEG4_ALWAYS = 1u << 7,
};

// The MPEG-4 matrix block: intra then non-intra, raster order; the stated size covers
// eight bytes more, kept zero.
constexpr uint32_t DXVA_MPEG4_MATRIX_BYTES = 128;
constexpr uint32_t DXVA_MPEG4_MATRIX_STATED_BYTES = 136;

// One MPEG-4 slice (a video packet, or the VOP up to the first).
typedef struct _DXVA_SliceInfo_MPEG4 {
    uint16_t wHorizontalPosition;
    uint16_t wVerticalPosition;
    uint64_t qwSliceBits;          // >> 3: the byte length
    uint64_t qwSliceDataLocation;  // the first macroblock's byte in the bitstream buffer
    uint8_t bStartBitOffset;       // its first bit in that byte, 0 the most significant
    uint8_t bReserved[3];
    uint16_t wNumberMBsInSlice;
    uint16_t wQuantizerScale;
    uint16_t wVopFields;  // DXVA_MPEG4_VOP_*
    uint8_t bReserved2[16];
} _DXVA_SliceInfo_MPEG4;

static_assert(sizeof(_DXVA_SliceInfo_MPEG4) == 46);
static_assert(offsetof(_DXVA_SliceInfo_MPEG4, qwSliceDataLocation) == 12);
static_assert(offsetof(_DXVA_SliceInfo_MPEG4, bStartBitOffset) == 20);
static_assert(offsetof(_DXVA_SliceInfo_MPEG4, wNumberMBsInSlice) == 24);
static_assert(offsetof(_DXVA_SliceInfo_MPEG4, wVopFields) == 28);

// Fields of wVopFields: intra_dc_vlc_thr, the f_codes and vop_coding_type (0 I, 1 P, 2 B,
// 3 S).
constexpr uint32_t DXVA_MPEG4_VOP_DC_THR_SHIFT = 0;
constexpr uint32_t DXVA_MPEG4_VOP_FCODE_FORWARD_SHIFT = 3;
constexpr uint32_t DXVA_MPEG4_VOP_FCODE_BACKWARD_SHIFT = 6;
constexpr uint32_t DXVA_MPEG4_VOP_TYPE_SHIFT = 9;

// The H.264 encoder's parameters for one picture.
typedef struct _DXVA_EncPicParams_H264 {
    uint8_t bPicWidthInMBminus1;
    uint8_t bPicHeightInMBminus1;
    uint8_t bFrameWidthInMBminus1;
    uint8_t bFrameHeightInMBminus1;
    uint8_t bSliceType;  // 2 intra, 0 otherwise
    uint8_t bInputPicture;
    uint8_t bReconstructedPicture;
    uint8_t bReserved7;
    uint8_t bReferencePicture;  // 255 for an intra slice
    uint8_t bReserved9[15];
    uint8_t bReserved24;  // 255
    uint8_t bReserved25[15];
    uint8_t bReserved40;  // 1
    uint8_t bReserved41;  // 1
    uint8_t bInterRefIdx;  // 0 intra, 255 otherwise
    uint8_t bFlags43;  // bits 2 to 0: 001
    uint8_t bReserved44;
    uint8_t bReserved45;  // 1
    uint8_t bQP;
    uint8_t bChromaQP;
    uint8_t bReserved48[5];
    uint8_t bMbTypes;  // bits 2 to 0: 7 intra, 6 otherwise
    uint8_t bReserved54;  // 38
    uint8_t bReserved55;
    int32_t FrameNum;
    int32_t PicOrderCnt;
    void *pCodedData;  // the coded-data resource
} DXVA_EncPicParams_H264;

static_assert(sizeof(DXVA_EncPicParams_H264) == 72);
static_assert(offsetof(DXVA_EncPicParams_H264, bReferencePicture) == 8);
static_assert(offsetof(DXVA_EncPicParams_H264, bReserved24) == 24);
static_assert(offsetof(DXVA_EncPicParams_H264, bReserved40) == 40);
static_assert(offsetof(DXVA_EncPicParams_H264, bQP) == 46);
static_assert(offsetof(DXVA_EncPicParams_H264, bMbTypes) == 53);
static_assert(offsetof(DXVA_EncPicParams_H264, FrameNum) == 56);
static_assert(offsetof(DXVA_EncPicParams_H264, pCodedData) == 64);

#pragma pack(pop)
