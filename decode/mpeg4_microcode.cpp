// The VCP engine's MPEG-4 program and switch table, the VLC tables it reads, and the 3D
// engine's MPEG-4 shader with its constant block. The contents here are stand-ins of the
// engine data's sizes (the engines' own programs and table encodings are not part of this
// driver); each table starts with its own marker and the switch table is a distinct
// pattern, so that what was copied where can be told apart.
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/microcode_pattern.h"

const unsigned char ShaderCode_MPEG4VLD[DUZ2_MPEG4_MICROCODE_BYTES] = {0x4B, 0x01};
const unsigned char ShaderCode_MPEG4VLD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES] = {KQG_ROW128(96)};
const unsigned char ShaderCode_MPEG4[DUZ2_MPEG4_SHADER_BYTES] = {0x4B, 0x02};
const unsigned char Constant_MPEG4[DUZ2_MPEG4_CONSTANT_BYTES] = {0x4B, 0x03};
const unsigned char Constant_MPEG4_NCM_B23intra[356] = {0xB2, 0x3A};
const unsigned char Constant_MPEG4_NCM_B23inter[356] = {0xB2, 0x3E};
const unsigned char Constant_MPEG4_NCM_B16[276] = {0xB1, 0x60};
const unsigned char Constant_MPEG4_NCM_B17[276] = {0xB1, 0x70};
const unsigned char Constant_MPEG4_NCM_B1922[158] = {0xB1, 0x92};
const unsigned char Constant_MPEG4_NCM_B8[24] = {0xB0, 0x80};
const unsigned char Constant_MPEG4_NCM_B7[76] = {0xB0, 0x70};
const unsigned char Constant_MPEG4_NCM_B12[19] = {0xB1, 0x20};
