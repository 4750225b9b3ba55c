// The VCP engine's MPEG-2 programs and the switch table every slice command block
// carries, and the zig-zag scan the matrices are laid out by. The programs here are
// stand-ins of the programs' sizes (the engine's own microcode is not part of this
// driver); the switch table is a distinct pattern so that a block shows it was copied.
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/microcode_pattern.h"

const unsigned char ShaderCode_MPEG2VLD_VLD[DUZ2_MPEG2_MICROCODE_BYTES] = {0x3B, 0x02};
const unsigned char ShaderCode_MPEG2VLD_VLD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES] = {KQG_ROW128(64)};
const unsigned char ShaderCode_MPEG2IDCTEUShader[DUZ2_MPEG2_IDCT_SHADER_BYTES] = {0x3B, 0x1D};
const unsigned char ShaderCode_MPEG2IDCTMbLevel[DUZ2_MPEG2_IDCT_MB_LEVEL_BYTES] = {0x3B, 0x1E};
const unsigned char ShaderCode_MPEG2IDCTMbLevel_dbg[DUZ2_MPEG2_IDCT_MB_LEVEL_DBG_BYTES] = {0x3B, 0x1F};

// Entry i: the raster position of the i-th coefficient in zig-zag order.
const uint32_t g_ConstScanMethod[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
