// The H.264 encoder's constant tables and its programs. The tables are the standard's
// (forward factors and LevelScale of the 4x4 transform) and the encoder's own (lambda and
// the two-step quantiser factor per QP). The programs and constant blocks are stand-ins of
// their sizes: the engines' own programs are not part of this driver.
#include "decode/h264_trans_encode.h"

namespace {

// A 4x4 table by position class: a where row and column are both even, b where both are
// odd, c elsewhere.
constexpr uint32_t byPosition(uint32_t position, uint32_t a, uint32_t b, uint32_t c)
{
    const uint32_t row = position / 4, column = position % 4;
    if (row % 2 == 0 && column % 2 == 0)
        return a;
    return row % 2 == 1 && column % 2 == 1 ? b : c;
}

#define KQG_BY_POSITION(a, b, c)                                                                 \
    {byPosition(0, a, b, c),  byPosition(1, a, b, c),  byPosition(2, a, b, c),                  \
     byPosition(3, a, b, c),  byPosition(4, a, b, c),  byPosition(5, a, b, c),                  \
     byPosition(6, a, b, c),  byPosition(7, a, b, c),  byPosition(8, a, b, c),                  \
     byPosition(9, a, b, c),  byPosition(10, a, b, c), byPosition(11, a, b, c),                 \
     byPosition(12, a, b, c), byPosition(13, a, b, c), byPosition(14, a, b, c),                 \
     byPosition(15, a, b, c)}

}  // namespace

const uint32_t EncodeForwardFactors[6][16] = {
    KQG_BY_POSITION(13107, 5243, 8066), KQG_BY_POSITION(11916, 4660, 7490),
    KQG_BY_POSITION(10082, 4194, 6554), KQG_BY_POSITION(9362, 3647, 5825),
    KQG_BY_POSITION(8192, 3355, 5243),  KQG_BY_POSITION(7282, 2893, 4559),
};

const uint32_t EncodeLevelScale[6][16] = {
    KQG_BY_POSITION(10, 16, 13), KQG_BY_POSITION(11, 18, 14), KQG_BY_POSITION(13, 20, 16),
    KQG_BY_POSITION(14, 23, 18), KQG_BY_POSITION(16, 25, 20), KQG_BY_POSITION(18, 29, 23),
};

#undef KQG_BY_POSITION

const uint32_t EncodeLambda[ENCODE_MAX_QP + 1] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,                                       // QP 0-11
    1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14,  // 12-35
    16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91,            // 36-51
};

const uint32_t encQpFactorTable[40] = {
    30,  32,  35,  37,  41,  45,  48,  50,  57,  60,  65,  72,  77,  81,  91,  96,  104, 113, 122, 130,
    145, 153, 168, 182, 196, 209, 231, 245, 265, 289, 309, 329, 361, 380, 413, 444, 473, 503, 548, 590,
};

const uint8_t EncodeColumnOrder[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

const unsigned char ShaderCode_CAVLE[ENCODE_CAVLE_BYTES] = {0xCA, 0x7E};
const unsigned char ShaderCode_CAVLE_dbg[ENCODE_CAVLE_DBG_BYTES] = {0xCA, 0x7D};
const unsigned char ShaderCode_TransEnc_H264_Inter[ENCODE_INTER_SHADER_BYTES] = {0x1E, 0x70};
const unsigned char ShaderCode_TransEnc_H264_Intra_2step[ENCODE_TWO_STEP_SHADER_BYTES] = {0x12, 0x70};
const unsigned char Constant_H264_TransEnc_COMMON[768] = {0xC0};
const unsigned char Constant_H264_TransEnc_Inter2step[704] = {0xC1};
const unsigned char Constant_H264_TransEnc_Intra[256] = {0xC2};
const uint32_t Constant_MVD_Table2step[ENCODE_MVD_ENTRIES] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71,
    72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84
};
