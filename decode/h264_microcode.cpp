// The VCP engine's H.264 programs with the switch tables every slice record carries, and
// the chroma QP table of the standard. The programs here are stand-ins of the programs'
// sizes (the engine's own microcode is not part of this driver); the switch tables are
// distinct patterns so that a record shows which program it was written for.
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/microcode_pattern.h"

const unsigned char ShaderCode_CABAC[DUZ2_CABAC_MICROCODE_BYTES] = {0xCA, 0xBA};
const unsigned char ShaderCode_CAVLC_PRD[DUZ2_CAVLC_MICROCODE_BYTES] = {0xCA, 0x71};
const unsigned char ShaderCode_CABAC_SwitchTable[DUZ2_SWITCH_TABLE_BYTES] = {KQG_ROW128(0)};
const unsigned char ShaderCode_CAVLC_PRD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES] = {KQG_ROW128(128)};

// QPc as a function of qPI.
const uint32_t CHROMA_QP_MAPPING_TABLE[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
