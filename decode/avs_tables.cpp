// The AVS VCP programs and the engine's entropy tables. The contents are stand-ins of the
// engine data's sizes (the engine's own programs and table encodings are not part of this
// driver); each starts with its own marker and the small tables are distinct patterns, so
// that what was copied where can be told apart.
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/microcode_pattern.h"

const unsigned char ShaderCode_AVSVLD[DUZ2_AVS_MICROCODE_BYTES] = {0x5A, 0x01};
const unsigned char ShaderCode_AVSVLD_dbg[DUZ2_AVS_MICROCODE_DBG_BYTES] = {0x5A, 0x02};

const unsigned char Constant_AVS_NCM_MVNumTable[32] = {KQG_ROW16(0x10), KQG_ROW16(0x20)};
const unsigned char Constant_AVS_NCM_QPCTable[32] = {KQG_ROW16(0x30), KQG_ROW16(0x40)};
const unsigned char Constant_AVS_NCM_MaxRunTable[64] = {KQG_ROW16(0x50), KQG_ROW16(0x60), KQG_ROW16(0x70),
                                                        KQG_ROW16(0x80)};
const unsigned char Constant_AVS_NCM_CBPTable[128] = {KQG_ROW128(0x08)};
const unsigned char Constant_AVS_NCM_ExpIdxTable[48] = {KQG_ROW16(0x05), KQG_ROW16(0x15), KQG_ROW16(0x25)};
const unsigned char Constant_AVS_NCM_RefAbsLevelTable[608] = {0x5A, 0x03};
const unsigned char Constant_AVS_NCM_VLCTable[2432] = {0x5A, 0x04};

#define KQG_AVS_TABLE_SIZE(name) const uint32_t Constant_AVS_NCM_##name##_Size = sizeof Constant_AVS_NCM_##name;
KQG_AVS_TABLE_SIZE(MVNumTable)
KQG_AVS_TABLE_SIZE(QPCTable)
KQG_AVS_TABLE_SIZE(MaxRunTable)
KQG_AVS_TABLE_SIZE(CBPTable)
KQG_AVS_TABLE_SIZE(ExpIdxTable)
KQG_AVS_TABLE_SIZE(RefAbsLevelTable)
KQG_AVS_TABLE_SIZE(VLCTable)
#undef KQG_AVS_TABLE_SIZE
