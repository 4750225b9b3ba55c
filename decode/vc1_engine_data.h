// The VC-1 engines' data: the VCP engine's bitstream program with its debug build and
// switch table, the seven VLC tables it reads (each also reached through a pointer and a
// size word), and the programs and constant slots of the IDCT and motion-compensation
// paths. Contents are stand-ins of the engine data's sizes (decode/vc1_microcode.cpp).
#pragma once

#include <cstdint>

#include "platform/export.h"

// These three counts are the bounds of the arrays declared below, so each definition must have the
// same bound or it conflicts with its declaration.
constexpr uint32_t DUZ2_VC1_MICROCODE_BYTES = 32904;
constexpr uint32_t DUZ2_VC1_MICROCODE_DEBUG_BYTES = 370144;
constexpr uint32_t DUZ2_VC1_SWITCH_TABLE_BYTES = 512;

extern "C" {
// A const object at namespace scope has internal linkage in C++ unless a declaration says extern,
// so the defining file needs these declarations in view. C linkage leaves the exported names
// unmangled, which makes each spelling part of the interface.
KQG_EXPORT extern const unsigned char ShaderCode_VC1VLDPic[DUZ2_VC1_MICROCODE_BYTES];
KQG_EXPORT extern const unsigned char ShaderCode_VC1VLDPic_dbg[DUZ2_VC1_MICROCODE_DEBUG_BYTES];
KQG_EXPORT extern const unsigned char ShaderCode_VC1VLDPic_SwitchTable[DUZ2_VC1_SWITCH_TABLE_BYTES];
// The sizes are objects and not constant expressions: code that includes this header reads them at
// run time and cannot use them as array bounds.
KQG_EXPORT extern const uint32_t ShaderCode_VC1VLDPic_size;
KQG_EXPORT extern const uint32_t ShaderCode_VC1VLDPic_dbg_size;

// The seven tables differ widely in size, from 128 to 35840 bytes, and come to 42208 bytes
// together.
KQG_EXPORT extern const unsigned char Constant_VC1VLD_DCDifferentialTable_E2[1536];
KQG_EXPORT extern const unsigned char Constant_VC1VLD_IntraCBPTable_E2[224];
KQG_EXPORT extern const unsigned char Constant_VC1VLD_CodedBlockPatternTable_E2[2688];
KQG_EXPORT extern const unsigned char Constant_VC1VLD_MBModeTable_E2[1536];
KQG_EXPORT extern const unsigned char Constant_VC1VLD_MB4MVBlockPatternTable_E2[256];
KQG_EXPORT extern const unsigned char Constant_VC1VLD_MB2MVBlockPatternTable_E2[128];
KQG_EXPORT extern const unsigned char Constant_VC1VLD_MotionVectorTable_E2[35840];
// Both the pointer and the bytes it points to are const, so a reader cannot be switched to another
// table by assignment.
KQG_EXPORT extern const unsigned char *const pVC1VLD_DCDifferentialTable_E2;
KQG_EXPORT extern const unsigned char *const pVC1VLD_IntraCBPTable_E2;
KQG_EXPORT extern const unsigned char *const pVC1VLD_CodedBlockPatternTable_E2;
KQG_EXPORT extern const unsigned char *const pVC1VLD_MBModeTable_E2;
KQG_EXPORT extern const unsigned char *const pVC1VLD_MB4MVBlockPatternTable_E2;
KQG_EXPORT extern const unsigned char *const pVC1VLD_MB2MVBlockPatternTable_E2;
KQG_EXPORT extern const unsigned char *const pVC1VLD_MotionVectorTable_E2;
KQG_EXPORT extern const uint32_t Constant_VC1VLD_DCDifferentialTable_E2_Size;
KQG_EXPORT extern const uint32_t Constant_VC1VLD_IntraCBPTable_E2_Size;
KQG_EXPORT extern const uint32_t Constant_VC1VLD_CodedBlockPatternTable_E2_Size;
KQG_EXPORT extern const uint32_t Constant_VC1VLD_MBModeTable_E2_Size;
KQG_EXPORT extern const uint32_t Constant_VC1VLD_MB4MVBlockPatternTable_E2_Size;
KQG_EXPORT extern const uint32_t Constant_VC1VLD_MB2MVBlockPatternTable_E2_Size;
KQG_EXPORT extern const uint32_t Constant_VC1VLD_MotionVectorTable_E2_Size;

KQG_EXPORT extern const unsigned char ShaderCode_VC1IDCT[12436];
KQG_EXPORT extern const unsigned char ShaderCode_VC1IDCT_dbg[110300];
// UploadVC1IdctPrograms picks this program for frame pictures whose bPicExtrapolation is not 1 and
// the IF program for field pictures. The DBK_IF program serves the deblocking pass of either kind.
KQG_EXPORT extern const unsigned char ShaderCode_VC1IDCT_IFrame[11880];
KQG_EXPORT extern const unsigned char ShaderCode_VC1IDCT_IF[11528];
KQG_EXPORT extern const unsigned char ShaderCode_VC1_IDCT_DBK_IF[6160];
KQG_EXPORT extern const uint32_t ShaderCode_VC1IDCT_size;
KQG_EXPORT extern const uint32_t ShaderCode_VC1IDCT_dbg_size;
KQG_EXPORT extern const uint32_t ShaderCode_VC1IDCT_IFrame_size;
KQG_EXPORT extern const uint32_t ShaderCode_VC1IDCT_IF_size;
KQG_EXPORT extern const uint32_t ShaderCode_VC1_IDCT_DBK_IF_size;
// FillVC1IdctAllocation copies each of these to the start of a 64 KiB slot allocation, so even the
// largest, at 8704 bytes, fills only part of its slot.
KQG_EXPORT extern const unsigned char Constant_VC1_IDCTMC_SLOT0[8704];
KQG_EXPORT extern const unsigned char Constant_VC1_IDCTMC_SLOT1[640];
KQG_EXPORT extern const unsigned char Constant_VC1_IDCTMC_SLOT2[640];
KQG_EXPORT extern const unsigned char Constant_VC1_IDCTMC_SLOT3[640];
KQG_EXPORT extern const uint32_t Constant_VC1_IDCTMC_SLOT0_Size;
KQG_EXPORT extern const uint32_t Constant_VC1_IDCTMC_SLOT1_Size;
KQG_EXPORT extern const uint32_t Constant_VC1_IDCTMC_SLOT2_Size;
KQG_EXPORT extern const uint32_t Constant_VC1_IDCTMC_SLOT3_Size;
}

// The VLC tables in the order the VCP path places them back to back.
struct Vc1VlcTable {
    // This is the address of the exported pointer and not of the bytes, so it takes two
    // dereferences to reach the first byte.
    const unsigned char *const *table;
    // The size is also held by address and is read when the table is used.
    const uint32_t *size;
};
constexpr uint32_t DUZ2_VC1_VLC_TABLES = 7;
// The position in this array decides where a table lands, so reordering entries or resizing one
// moves those placed after it.
extern const Vc1VlcTable Vc1VlcTables[DUZ2_VC1_VLC_TABLES];
