// The VCP engine's H.264 programs with the switch tables every slice record carries, and
// the chroma QP table of the standard. The programs here are stand-ins of the programs'
// sizes (the engine's own microcode is not part of this driver); the switch tables are
// distinct patterns so that a record shows which program it was written for.
#include "decode/DUZ2DecodeDevice9_exc.h"

#define KQG_ROW16(b)                                                                            \
    (b) + 0, (b) + 1, (b) + 2, (b) + 3, (b) + 4, (b) + 5, (b) + 6, (b) + 7, (b) + 8, (b) + 9,   \
        (b) + 10, (b) + 11, (b) + 12, (b) + 13, (b) + 14, (b) + 15
#define KQG_ROW128(b)                                                                           \
    KQG_ROW16(b), KQG_ROW16((b) + 16), KQG_ROW16((b) + 32), KQG_ROW16((b) + 48),                \
        KQG_ROW16((b) + 64), KQG_ROW16((b) + 80), KQG_ROW16((b) + 96), KQG_ROW16((b) + 112)

const unsigned char ShaderCode_CABAC[DUZ2_CABAC_MICROCODE_BYTES] = {0xCA, 0xBA};
const unsigned char ShaderCode_CAVLC_PRD[DUZ2_CAVLC_MICROCODE_BYTES] = {0xCA, 0x71};
const unsigned char ShaderCode_CABAC_SwitchTable[DUZ2_SWITCH_TABLE_BYTES] = {KQG_ROW128(0)};
const unsigned char ShaderCode_CAVLC_PRD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES] = {KQG_ROW128(128)};

// QPc as a function of qPI.
const uint32_t CHROMA_QP_MAPPING_TABLE[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
