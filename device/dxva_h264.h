// The published DXVA H.264 layouts the front ends write and the decode paths read: the
// picture parameters, the inverse-quantisation matrices and the two slice-control
// records. Little-endian, packed as published.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// A picture entry: surface index in bits 0-6, AssociatedFlag in bit 7 (bottom field for
// the current picture, long-term for a reference); 0xFF is no entry.
typedef struct _DXVA_PicEntry_H264 {
    uint8_t bPicEntry;
    // 0x85 gives index 5 with the flag set. DXVA_H264_NO_ENTRY would give index 127, so test the
    // whole byte before using the index.
    uint8_t Index7Bits() const { return bPicEntry & 0x7F; }
    uint8_t AssociatedFlag() const { return bPicEntry >> 7; }
} DXVA_PicEntry_H264;

constexpr uint8_t DXVA_H264_NO_ENTRY = 0xFF;

// Bits of wBitFields.
constexpr uint16_t DXVA_H264_FIELD_PIC = 1u << 0;
constexpr uint16_t DXVA_H264_MBAFF_FRAME = 1u << 1;
constexpr uint16_t DXVA_H264_RESIDUAL_COLOUR_TRANSFORM = 1u << 2;
constexpr uint16_t DXVA_H264_SP_FOR_SWITCH = 1u << 3;
// A shift count, not a mask like its neighbours: the field covers bits 4 and 5, so the next mask
// starts at bit 6.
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

// RefFrameList, FieldOrderCntList and FrameNumList run in parallel: index i means the same
// reference in each, so entries must be moved together, along with their bits in the two flag
// words.
typedef struct _DXVA_PicParams_H264 {
    // Sizes are stored less one: a width of 1920 pixels is 120 macroblocks, stored as 119.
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
    // Element 0 is the top field's count and element 1 the bottom's, here and in each pair of
    // FieldOrderCntList.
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
    // Two bits for each RefFrameList entry, one per field: entry i uses bits 2i (top) and 2i+1
    // (bottom). NonExistingFrameFlags has one bit per entry.
    uint32_t UsedForReferenceFlags;
    uint16_t NonExistingFrameFlags;
    uint16_t frame_num;
    // A stored 0 means frame_num wraps at 16, and 4 means it wraps at 256.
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

    // The bool return type turns any set bit into true. A uint8_t would lose the flags above bit
    // 7, such as 0x100 for weighted prediction.
    bool field_pic_flag() const { return wBitFields & DXVA_H264_FIELD_PIC; }
    bool MbaffFrameFlag() const { return wBitFields & DXVA_H264_MBAFF_FRAME; }
    uint32_t chroma_format_idc() const { return (wBitFields >> DXVA_H264_CHROMA_FORMAT_SHIFT) & 3; }
    bool constrained_intra_pred_flag() const { return wBitFields & DXVA_H264_CONSTRAINED_INTRA_PRED; }
    bool weighted_pred_flag() const { return wBitFields & DXVA_H264_WEIGHTED_PRED; }
    // Bits 9 and 10 moved down: 0x0400 >> 9 is 2, implicit weighting.
    uint32_t weighted_bipred_idc() const { return (wBitFields >> DXVA_H264_WEIGHTED_BIPRED_SHIFT) & 3; }
    bool frame_mbs_only_flag() const { return wBitFields & DXVA_H264_FRAME_MBS_ONLY; }
    bool transform_8x8_mode_flag() const { return wBitFields & DXVA_H264_TRANSFORM_8X8; }
    bool IntraPicFlag() const { return wBitFields & DXVA_H264_INTRA_PIC; }
} DXVA_PicParams_H264;

// The map starts at byte 230 and its 810 bytes end the record at 1040.
static_assert(sizeof(DXVA_PicParams_H264) == 1040);
static_assert(offsetof(DXVA_PicParams_H264, RefFrameList) == 16);
static_assert(offsetof(DXVA_PicParams_H264, pic_init_qs_minus26) == 168);
static_assert(offsetof(DXVA_PicParams_H264, FrameNumList) == 176);
static_assert(offsetof(DXVA_PicParams_H264, frame_num) == 214);
static_assert(offsetof(DXVA_PicParams_H264, slice_group_change_rate_minus1) == 228);

// Bytes only, so neither packing nor byte order affects it: 6 * 16 + 2 * 64 = 224.
typedef struct _DXVA_Qmatrix_H264 {
    uint8_t bScalingLists4x4[6][16];
    uint8_t bScalingLists8x8[2][64];
} DXVA_Qmatrix_H264;

static_assert(sizeof(DXVA_Qmatrix_H264) == 224);

// Packing keeps entries 10 bytes apart, where natural alignment would pad them to 12. The second
// entry's 32-bit fields therefore sit at an address that is not a multiple of four.
typedef struct _DXVA_Slice_H264_Short {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
} DXVA_Slice_H264_Short;

static_assert(sizeof(DXVA_Slice_H264_Short) == 10);

// The first three fields match the short record, but the stride is 864 bytes instead of 10, so a
// reader must know which form the buffer holds before stepping through it.
typedef struct _DXVA_Slice_H264_Long {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
    uint16_t first_mb_in_slice;
    uint16_t NumMbsForSlice;
    uint16_t BitOffsetToSliceData;
    uint8_t slice_type;
    // A base-2 logarithm: with 5, a weight of 32 means a factor of one.
    uint8_t luma_log2_weight_denom;
    uint8_t chroma_log2_weight_denom;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    // Half the real offset, and signed: -3 stands for -6.
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t Reserved8Bits;
    // Each list has 32 places because a field picture can refer to both fields of 16 frames. The
    // active count is the matching minus1 field plus one.
    DXVA_PicEntry_H264 RefPicList[2][32];
    // Weights[1][4][2][0] is the Cr weight of entry 4 in list 1. The array takes 768 of the
    // record's 864 bytes.
    int16_t Weights[2][32][3][2];  // list, reference, Y/Cb/Cr, weight/offset
    int8_t slice_qs_delta;
    // Added to the picture's base: the slice starts at 26 + pic_init_qp_minus26 + slice_qp_delta,
    // so 2 and -4 give 24.
    int8_t slice_qp_delta;
    uint8_t redundant_pic_cnt;
    uint8_t direct_spatial_mv_pred_flag;
    uint8_t cabac_init_idc;
    // The sense is inverted: 0 leaves the filter on, 1 turns it off, and 2 leaves out only the
    // slice edges.
    uint8_t disable_deblocking_filter_idc;
    uint16_t slice_id;
} DXVA_Slice_H264_Long;

static_assert(sizeof(DXVA_Slice_H264_Long) == 864);

#pragma pack(pop)
