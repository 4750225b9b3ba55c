// H.264 reference pictures for the VCP microcode, built on the host from the picture
// parameters alone: the frame stores of the short- and long-term references with their
// picture numbers, one entry per surface, and the initial reference lists of P slices and
// of both B lists (the decoding process's initial ordering). The records and comparators
// follow the usual reference-decoder organisation: frame stores holding a frame and its
// two fields, lists of picture pointers sorted with qsort.
//
// Also an Exp-Golomb and fixed-length bit reader over a slice's bytes, which the
// slice-header parser of the device uses.
#pragma once

#include <cstdint>

#include "device/dxva_buffers.h"

// One reference frame or field.
typedef struct storable_picture {
    int32_t poc;
    int32_t picNum;
    int32_t longTermPicNum;
    int32_t isLongTerm;
    int32_t usedForReference;
    uint8_t surfaceIndex;
    uint8_t isBottom;
} storable_picture;

// One reference frame or complementary field pair.
typedef struct frame_store {
    int32_t isUsed;       // 1 top only, 2 bottom only, 3 both
    int32_t isReference;  // bit 0 top field (or frame), bit 1 bottom field
    int32_t isLongTerm;   // the same bits, long-term stores only
    uint32_t frameNum;
    int32_t frameNumWrap;
    int32_t longTermFrameIdx;
    int32_t poc;  // the smaller field order count, or the one field's
    storable_picture frame;
    storable_picture topField;
    storable_picture bottomField;
} frame_store;

// The reference entry of one surface; all zero for a surface that is no reference.
typedef struct _VPM9_H264SLCT_FrameStore {
    uint32_t isUsed;
    uint8_t surfaceIndex;
    uint8_t refFlags;  // VPM9_H264SLCT_REF_*
    int32_t picNumTop;     // PicNum or LongTermPicNum of the frame or top field
    int32_t picNumBottom;  // of the bottom field (the frame's for a frame)
} _VPM9_H264SLCT_FrameStore;

constexpr uint8_t VPM9_H264SLCT_REF_LONG_TERM = 1u << 0;
constexpr uint8_t VPM9_H264SLCT_REF_TOP = 1u << 1;
constexpr uint8_t VPM9_H264SLCT_REF_BOTTOM = 1u << 2;

constexpr uint32_t VPM9_H264SLCT_STORES = 16;
constexpr uint32_t VPM9_H264SLCT_ENTRIES = 32;
// The three lists (P, B list 0, B list 1), each room for 16 frames' fields and one more.
constexpr uint32_t VPM9_H264SLCT_LISTS = 3;
constexpr uint32_t VPM9_H264SLCT_LIST_ENTRIES = 33;
// The largest num_ref_idx_lX_active_minus1 the lists hold.
constexpr uint32_t VPM9_H264SLCT_MAX_ACTIVE_MINUS1 = 31;
// H.264 allows log2_max_frame_num_minus4 of 0 to 12; the lists' picture numbers shift by it.
constexpr uint32_t VPM9_H264SLCT_MAX_LOG2_MAX_FRAME_NUM_MINUS4 = 12;
// Modification commands kept per list by the slice-header parser.
constexpr uint32_t VPM9_H264SLCT_MAX_MODIFICATIONS = 32;

// PictureStructure of gen_pic_list_from_frame_list.
enum : int { H264SLCT_FRAME = 0, H264SLCT_TOP_FIELD = 1, H264SLCT_BOTTOM_FIELD = 2 };

bool is_short_ref(const storable_picture *picture);
bool is_long_ref(const storable_picture *picture);

// qsort comparators over arrays of pointers: -1, 0 or 1.
int compare_pic_by_pic_num_desc(const void *a, const void *b);
int compare_pic_by_lt_pic_num_asc(const void *a, const void *b);
int compare_pic_by_poc_asc(const void *a, const void *b);
int compare_pic_by_poc_desc(const void *a, const void *b);
int compare_fs_by_frame_num_desc(const void *a, const void *b);
int compare_fs_by_lt_pic_idx_asc(const void *a, const void *b);
int compare_fs_by_poc_asc(const void *a, const void *b);
int compare_fs_by_poc_desc(const void *a, const void *b);

// Appends the fields of the first n stores to out at *count, alternating parities from
// the current field's; a frame structure appends nothing.
void gen_pic_list_from_frame_list(int structure, frame_store **stores, int n, storable_picture **out,
                                  int *count, bool longTerm);

// -----------------------------------------------------------------------------------
// The bit reader. A failed read (past lastByte) leaves the position where it was and
// marks the stream failed; the value readers then answer 0.
typedef struct Bitstream {
    int32_t bitOffset;  // bits consumed from the start of buffer
    int32_t lastByte;   // the highest byte index that may be read
    const uint8_t *buffer;
    int32_t failed;     // a read ran past lastByte
} Bitstream;

typedef struct SyntaxElement {
    int32_t value1;
    int32_t value2;
    int32_t len;
    int32_t inf;
    void (*mapping)(int32_t len, int32_t inf, int32_t *value1, int32_t *value2);
} SyntaxElement;

// The code length 2 x zeros + 1 with the suffix bits in *inf, or -1.
int GetVLCSymbol(const uint8_t *buffer, int32_t bitOffset, int32_t *inf, int32_t lastByte);
// n (at most 32) bits MSB first into *inf: n, or -1.
int GetBits(const uint8_t *buffer, int32_t bitOffset, int32_t *inf, int32_t lastByte, int n);
int readSyntaxElement_VLC(SyntaxElement *element, Bitstream *stream);
int readSyntaxElement_FLC(SyntaxElement *element, Bitstream *stream);
void linfo_ue(int32_t len, int32_t inf, int32_t *value1, int32_t *value2);
void linfo_se(int32_t len, int32_t inf, int32_t *value1, int32_t *value2);
int32_t ue_v(const char *name, Bitstream *stream);
int32_t se_v(const char *name, Bitstream *stream);
int32_t u_v(int n, const char *name, Bitstream *stream);
bool u_1(const char *name, Bitstream *stream);
// The significant bits of n - 1: 0 for 1, Ceil(Log2(n)) above, 32 for 0.
uint32_t CeilLog2(uint32_t n);
