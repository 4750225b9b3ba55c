// The VC-1 engines' programs and tables. The contents here are stand-ins of the engine
// data's sizes (the engines' own programs and table encodings are not part of this
// driver); each starts with its own marker and the switch table is a distinct pattern, so
// that what was copied where can be told apart.
#include "decode/vc1_engine_data.h"
#include "decode/microcode_pattern.h"

// Defines the constant byte arrays for the VC-1 engines, each with a size constant beside it where
// a macro adds one. The macros paste names together, so searching for a full table name finds its
// uses but not its definition. Vc1VlcTables lists the VLC tables, and the decode code walks that
// list both to size one allocation and to fill it. The VLD program, its debug build and the switch
// table are copied by name instead.
#define VC1_SIZE(name) const uint32_t name##_size = sizeof name
// The array bound is sizeof the name being defined, which only compiles because an earlier
// declaration already gives that array a complete type. The length is therefore changed at that
// declaration, not here.
#define VC1_TABLE(name, marker)                                                           \
    const unsigned char Constant_VC1VLD_##name[sizeof Constant_VC1VLD_##name] = {0xC1, marker}; \
    const unsigned char *const pVC1VLD_##name = Constant_VC1VLD_##name;                   \
    const uint32_t Constant_VC1VLD_##name##_Size = sizeof Constant_VC1VLD_##name

// Elements after the listed bytes are zero, and the size constant counts them too, so an upload
// copies the whole array.
const unsigned char ShaderCode_VC1VLDPic[DUZ2_VC1_MICROCODE_BYTES] = {0xC1, 0x01};
const unsigned char ShaderCode_VC1VLDPic_dbg[DUZ2_VC1_MICROCODE_DEBUG_BYTES] = {0xC1, 0x02};
const unsigned char ShaderCode_VC1VLDPic_SwitchTable[DUZ2_VC1_SWITCH_TABLE_BYTES] = {
    KQG_ROW128(8), KQG_ROW128(72), KQG_ROW128(40), KQG_ROW128(104)};
VC1_SIZE(ShaderCode_VC1VLDPic);
VC1_SIZE(ShaderCode_VC1VLDPic_dbg);

VC1_TABLE(DCDifferentialTable_E2, 0x11);
VC1_TABLE(IntraCBPTable_E2, 0x12);
VC1_TABLE(CodedBlockPatternTable_E2, 0x13);
VC1_TABLE(MBModeTable_E2, 0x14);
VC1_TABLE(MB4MVBlockPatternTable_E2, 0x15);
VC1_TABLE(MB2MVBlockPatternTable_E2, 0x16);
VC1_TABLE(MotionVectorTable_E2, 0x17);

// Entries hold the addresses of the pointer and size variables, so readers dereference once more.
// The order here is the order of the tables in vc1VlcTables.
const Vc1VlcTable Vc1VlcTables[DUZ2_VC1_VLC_TABLES] = {
    {&pVC1VLD_DCDifferentialTable_E2, &Constant_VC1VLD_DCDifferentialTable_E2_Size},
    {&pVC1VLD_IntraCBPTable_E2, &Constant_VC1VLD_IntraCBPTable_E2_Size},
    {&pVC1VLD_CodedBlockPatternTable_E2, &Constant_VC1VLD_CodedBlockPatternTable_E2_Size},
    {&pVC1VLD_MBModeTable_E2, &Constant_VC1VLD_MBModeTable_E2_Size},
    {&pVC1VLD_MB4MVBlockPatternTable_E2, &Constant_VC1VLD_MB4MVBlockPatternTable_E2_Size},
    {&pVC1VLD_MB2MVBlockPatternTable_E2, &Constant_VC1VLD_MB2MVBlockPatternTable_E2_Size},
    {&pVC1VLD_MotionVectorTable_E2, &Constant_VC1VLD_MotionVectorTable_E2_Size},
};

const unsigned char ShaderCode_VC1IDCT[sizeof ShaderCode_VC1IDCT] = {0xC1, 0x21};
const unsigned char ShaderCode_VC1IDCT_dbg[sizeof ShaderCode_VC1IDCT_dbg] = {0xC1, 0x22};
const unsigned char ShaderCode_VC1IDCT_IFrame[sizeof ShaderCode_VC1IDCT_IFrame] = {0xC1, 0x23};
const unsigned char ShaderCode_VC1IDCT_IF[sizeof ShaderCode_VC1IDCT_IF] = {0xC1, 0x24};
const unsigned char ShaderCode_VC1_IDCT_DBK_IF[sizeof ShaderCode_VC1_IDCT_DBK_IF] = {0xC1, 0x25};
VC1_SIZE(ShaderCode_VC1IDCT);
VC1_SIZE(ShaderCode_VC1IDCT_dbg);
VC1_SIZE(ShaderCode_VC1IDCT_IFrame);
VC1_SIZE(ShaderCode_VC1IDCT_IF);
VC1_SIZE(ShaderCode_VC1_IDCT_DBK_IF);

// The argument is both pasted into the names and added to the marker: VC1_SLOT(2) defines
// Constant_VC1_IDCTMC_SLOT2 with second byte 0x32.
#define VC1_SLOT(n)                                                                       \
    const unsigned char Constant_VC1_IDCTMC_SLOT##n[sizeof Constant_VC1_IDCTMC_SLOT##n] = {0xC1, 0x30 + n}; \
    const uint32_t Constant_VC1_IDCTMC_SLOT##n##_Size = sizeof Constant_VC1_IDCTMC_SLOT##n
VC1_SLOT(0);
VC1_SLOT(1);
VC1_SLOT(2);
VC1_SLOT(3);
