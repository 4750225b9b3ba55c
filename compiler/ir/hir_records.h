// HIR: one INSTR_DESCRIPTOR per source instruction, in the source's own terms (opcode,
// register types and indices, swizzles, modifiers), kept in a chained pool and linked
// into one list from the compile record's HIR head.
#pragma once

#include <cstdint>

struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;

// Internal opcode numbers: D3D9 opcodes as they stand (0 to 115), D3D10/D3D11 opcodes
// plus 128, extension opcodes 640 to 679.
constexpr uint32_t SCM_DX10_OPCODE_BASE = 128;
constexpr uint32_t SCM_EXT_OPCODE_FIRST = 640;
constexpr uint32_t SCM_EXT_OPCODE_LAST = 679;

// The opcodes that the IR layer itself tells apart.
constexpr uint32_t SCM_OP_NOP = 0;
constexpr uint32_t SCM_OP_MOV = 1;
constexpr uint32_t SCM_OP_MUL = 5;
constexpr uint32_t SCM_OP_DP3 = 8;
constexpr uint32_t SCM_OP_M4X4 = 20;
constexpr uint32_t SCM_OP_M4X3 = 21;
constexpr uint32_t SCM_OP_M3X4 = 22;
constexpr uint32_t SCM_OP_M3X3 = 23;
constexpr uint32_t SCM_OP_M3X2 = 24;
constexpr uint32_t SCM_OP_CALL = 25;
constexpr uint32_t SCM_OP_CALLNZ = 26;
constexpr uint32_t SCM_OP_LOOP = 27;
constexpr uint32_t SCM_OP_RET = 28;
constexpr uint32_t SCM_OP_ENDLOOP = 29;
constexpr uint32_t SCM_OP_LABEL = 30;
constexpr uint32_t SCM_OP_DCL = 31;
constexpr uint32_t SCM_OP_SINCOS = 37;
constexpr uint32_t SCM_OP_REP = 38;
constexpr uint32_t SCM_OP_ENDREP = 39;
constexpr uint32_t SCM_OP_IF = 40;
constexpr uint32_t SCM_OP_IFC = 41;
constexpr uint32_t SCM_OP_ELSE = 42;
constexpr uint32_t SCM_OP_ENDIF = 43;
constexpr uint32_t SCM_OP_BREAK = 44;
constexpr uint32_t SCM_OP_BREAKC = 45;
constexpr uint32_t SCM_OP_BREAKP = 96;
constexpr uint32_t SCM_OP_AND = 111;
constexpr uint32_t SCM_OP_CONTINUE = 112;
constexpr uint32_t SCM_OP_DX10_ADD = 128;
constexpr uint32_t SCM_OP_DX10_AND = 129;
constexpr uint32_t SCM_OP_DX10_BREAK = 130;
constexpr uint32_t SCM_OP_DX10_BREAKC = 131;
constexpr uint32_t SCM_OP_DX10_CALL = 132;
constexpr uint32_t SCM_OP_DX10_CALLC = 133;
constexpr uint32_t SCM_OP_DX10_CASE = 134;
constexpr uint32_t SCM_OP_DX10_CONTINUE = 135;
constexpr uint32_t SCM_OP_DX10_DEFAULT = 138;
constexpr uint32_t SCM_OP_DX10_DP3 = 144;
constexpr uint32_t SCM_OP_DX10_ELSE = 146;
constexpr uint32_t SCM_OP_DX10_ENDIF = 149;
constexpr uint32_t SCM_OP_DX10_ENDLOOP = 150;
constexpr uint32_t SCM_OP_DX10_ENDSWITCH = 151;
constexpr uint32_t SCM_OP_DX10_IF = 159;
constexpr uint32_t SCM_OP_DX10_IMUL = 166;
constexpr uint32_t SCM_OP_DX10_LABEL = 172;
constexpr uint32_t SCM_OP_DX10_LOOP = 176;
constexpr uint32_t SCM_OP_DX10_MOV = 182;
constexpr uint32_t SCM_OP_DX10_MOVC = 183;
constexpr uint32_t SCM_OP_DX10_MUL = 184;
constexpr uint32_t SCM_OP_DX10_RET = 190;
constexpr uint32_t SCM_OP_DX10_RETC = 191;
constexpr uint32_t SCM_OP_DX10_SWITCH = 204;
constexpr uint32_t SCM_OP_DX10_SINCOS = 205;
constexpr uint32_t SCM_OP_DX10_UDIV = 206;
constexpr uint32_t SCM_OP_DX10_UMUL = 209;
constexpr uint32_t SCM_OP_DX10_DCL_INDEXRANGE = 219;
constexpr uint32_t SCM_OP_DX10_DCL_INPUT = 223;
constexpr uint32_t SCM_OP_DX10_DCL_INPUT_SIV = 225;
constexpr uint32_t SCM_OP_DX10_DCL_OUTPUT = 229;
constexpr uint32_t SCM_OP_DX10_DCL_OUTPUT_SIV = 231;
constexpr uint32_t SCM_OP_DX10_DCL_TEMPS = 232;
constexpr uint32_t SCM_OP_DX10_DCL_INDEXABLE_TEMP = 233;
constexpr uint32_t SCM_OP_DX11_HS_DECLS = 241;
constexpr uint32_t SCM_OP_DX11_HS_CONTROL_POINT_PHASE = 242;
constexpr uint32_t SCM_OP_DX11_HS_FORK_PHASE = 243;
constexpr uint32_t SCM_OP_DX11_HS_JOIN_PHASE = 244;
constexpr uint32_t SCM_OP_DX11_FCALL = 248;
constexpr uint32_t SCM_OP_DX10_SWAPC = 270;
constexpr uint32_t SCM_OP_DX11_DCL_FORK_INSTANCES = 281;
constexpr uint32_t SCM_OP_DX11_DCL_JOIN_INSTANCES = 282;
constexpr uint32_t SCM_OP_DX10_LD_RAW = 293;
constexpr uint32_t SCM_OP_DX10_LD_STRUCT = 295;
constexpr uint32_t SCM_OP_DX11_IMM_ATOMIC_FIRST = 308;  // imm_atomic_iadd to imm_atomic_umin
constexpr uint32_t SCM_OP_DX11_IMM_ATOMIC_LAST = 317;
constexpr uint32_t SCM_OP_EXT_ASINCOS = 640;
constexpr uint32_t SCM_OP_EXT_IDIV = 675;

// HIR register types: the D3D9 types 0 to 19 as they stand, the D3D10/D3D11 operand
// types mapped onto the same numbering and 37 upward.
constexpr uint32_t SCM_HIR_TEMP = 0;
constexpr uint32_t SCM_HIR_INPUT = 1;
constexpr uint32_t SCM_HIR_FLOAT_CONST = 2;
constexpr uint32_t SCM_HIR_TEXTURE = 3;  // texture or address register; a D3D10 resource
constexpr uint32_t SCM_HIR_RASTER_OUTPUT = 4;
constexpr uint32_t SCM_HIR_ATTRIBUTE_OUTPUT = 5;
constexpr uint32_t SCM_HIR_TEXCOORD_OUTPUT = 6;  // the output registers of vertex shaders 3.0
constexpr uint32_t SCM_HIR_INT_CONST = 7;
constexpr uint32_t SCM_HIR_COLOR_OUTPUT = 8;
constexpr uint32_t SCM_HIR_DEPTH_OUTPUT = 9;
constexpr uint32_t SCM_HIR_SAMPLER = 10;
constexpr uint32_t SCM_HIR_CONST2 = 11;  // constants 2048 upward; 12 and 13 the next banks
constexpr uint32_t SCM_HIR_CONST4 = 13;
constexpr uint32_t SCM_HIR_BOOL_CONST = 14;
constexpr uint32_t SCM_HIR_LOOP_COUNTER = 15;
constexpr uint32_t SCM_HIR_TEMP_FLOAT16 = 16;
constexpr uint32_t SCM_HIR_MISC_INPUT = 17;
constexpr uint32_t SCM_HIR_LABEL = 18;
constexpr uint32_t SCM_HIR_PREDICATE = 19;  // D3D9 predicate-file indices carry 0x1000
constexpr uint32_t SCM_HIR_DX9_LAST = 19;
constexpr uint32_t SCM_HIR_INTERNAL_OUTPUT = 20;
constexpr uint32_t SCM_HIR_INTERNAL_INPUT = 21;
constexpr uint32_t SCM_HIR_IMMEDIATE = 37;  // D3D10 immediate32
constexpr uint32_t SCM_HIR_TEXTURE_INPUT = 39;
constexpr uint32_t SCM_HIR_OUTPUT = 41;
constexpr uint32_t SCM_HIR_INDEXABLE_TEMP = 42;
constexpr uint32_t SCM_HIR_CONST_BUFFER = 43;
constexpr uint32_t SCM_HIR_IMM_CONST_BUFFER = 44;
constexpr uint32_t SCM_HIR_PRIMITIVE_ID = 45;
constexpr uint32_t SCM_HIR_NULL = 46;
constexpr uint32_t SCM_HIR_COVERAGE_OUTPUT = 47;
constexpr uint32_t SCM_HIR_RASTERIZER = 48;
constexpr uint32_t SCM_HIR_XSHARP_ELEMENT = 50;
constexpr uint32_t SCM_HIR_RELATIVE_INPUT = 61;
constexpr uint32_t SCM_HIR_RETURN_ADDRESS = 62;
constexpr uint32_t SCM_HIR_INTERNAL_63 = 63;
constexpr uint32_t SCM_HIR_FUNCTION_BODY = 64;
constexpr uint32_t SCM_HIR_FUNCTION_TABLE = 65;
constexpr uint32_t SCM_HIR_INTERFACE = 66;
constexpr uint32_t SCM_HIR_HS_CONTROL_POINT_ID = 69;
constexpr uint32_t SCM_HIR_HS_FORK_INSTANCE_ID = 70;
constexpr uint32_t SCM_HIR_HS_JOIN_INSTANCE_ID = 71;
constexpr uint32_t SCM_HIR_INPUT_CONTROL_POINT = 72;
constexpr uint32_t SCM_HIR_OUTPUT_CONTROL_POINT = 73;
constexpr uint32_t SCM_HIR_PATCH_CONSTANT = 74;
constexpr uint32_t SCM_HIR_DOMAIN_POINT = 75;
constexpr uint32_t SCM_HIR_UAV = 77;
constexpr uint32_t SCM_HIR_SHARED_MEMORY = 78;
constexpr uint32_t SCM_HIR_THREAD_ID = 79;
constexpr uint32_t SCM_HIR_THREAD_GROUP_ID = 80;
constexpr uint32_t SCM_HIR_THREAD_ID_IN_GROUP = 81;
constexpr uint32_t SCM_HIR_COVERAGE_INPUT = 82;  // the pixel's input coverage mask
constexpr uint32_t SCM_HIR_FLAT_THREAD_ID_IN_GROUP = 83;
constexpr uint32_t SCM_HIR_GS_INSTANCE_ID = 84;
constexpr uint32_t SCM_HIR_DEPTH_GREATER_EQUAL = 85;
constexpr uint32_t SCM_HIR_DEPTH_LESS_EQUAL = 86;
constexpr uint32_t SCM_HIR_TYPE_COUNT = 87;  // types 87 and above have no meaning

// D3D9 predicate-file (type 19) register numbers carry this bit.
constexpr uint32_t SCM_HIR_PREDICATE_BIT = 0x1000;

// D3D9 source modifier code of the logical not.
constexpr uint32_t SCM_SRC_MOD_NOT = 13;

// VSPREDICATE_tag flag bits.
constexpr uint32_t SCM_PRED_PRESENT = 0x1;
constexpr uint32_t SCM_PRED_NEGATED = 0x2;

// VSSOURCE_tag relative-addressing flag bits.
constexpr uint8_t SCM_SRC_REL_INDEX = 0x02;      // the register index is relative
constexpr uint8_t SCM_SRC_REL_FIRST = 0x04;      // the first index is relative
constexpr uint8_t SCM_SRC_REL_COMPANION = 0x08;  // the address sits in the companion slot
constexpr uint8_t SCM_SRC_LOADED = 0x10;         // an input loaded into the temporary it names

// INSTR_DESCRIPTOR operand-presence bits.
constexpr uint32_t SCM_HIR_HAS_DST = 0x1;
constexpr uint32_t SCM_HIR_HAS_DST1 = 0x2;
inline constexpr uint32_t scmHirHasSrc(uint32_t i) { return 1u << (3 + i); }
inline constexpr uint32_t scmHirHasDst(uint32_t d) { return d == 0 ? SCM_HIR_HAS_DST : SCM_HIR_HAS_DST1; }

// Source slots: 0 to 4 the sources, then the relative addresses.
constexpr uint32_t SCM_HIR_SRC_COUNT = 5;
constexpr uint32_t SCM_HIR_SLOT_COUNT = 16;
inline constexpr uint32_t scmHirIndexSlot(uint32_t source) { return 5 + source; }   // last index
inline constexpr uint32_t scmHirFirstIndexSlot(uint32_t source) { return 10 + source; }
constexpr uint32_t SCM_HIR_DST_INDEX_SLOT = 15;

// INSTR_DESCRIPTOR flag word (hirFlags).
constexpr uint32_t SCM_HIRF_COISSUE = 1u << 0;
constexpr uint32_t SCM_HIRF_UNROLLED_COPY = 1u << 1;
constexpr uint32_t SCM_HIRF_TO_MIR = 1u << 2;          // becomes MIR second flag word bit 19
constexpr uint32_t SCM_HIRF_NO_BLOCK_PRED = 1u << 3;   // becomes MIR flag word bit 0
// A dot product of a vector scaled by one scalar, dp(x * s, y): marked, the index of the
// scalar among the multiplication's sources (two bits), and the dot product's source that
// the multiplication does not feed (set: source 1).
constexpr uint32_t SCM_HIRF_MULDP = 1u << 4;
constexpr uint32_t SCM_HIRF_MULDP_FACTOR_SHIFT = 5;
constexpr uint32_t SCM_HIRF_MULDP_FACTOR_MASK = 0x3u << SCM_HIRF_MULDP_FACTOR_SHIFT;
constexpr uint32_t SCM_HIRF_MULDP_SIDE = 1u << 7;
// Marked too: the three multiplications are the three MIR instructions right before the
// dot product's FMAC, the scalar their source 1.
constexpr uint32_t SCM_HIRF_MULDP_ADJACENT = 1u << 9;
// On a loop: unfolded (it stays in the list only when its body was repeated inside it).
constexpr uint32_t SCM_HIRF_UNFOLDED_LOOP = 1u << 8;
constexpr uint32_t SCM_HIRF_RHW_REMOVABLE = 1u << 10;
constexpr uint32_t SCM_HIRF_RHW_PAIR = 1u << 11;
constexpr uint32_t SCM_HIRF_RHW_INPUT_SHIFT = 12;      // bits 12 to 17
constexpr uint32_t SCM_HIRF_RHW_INPUT_MASK = 0x3Fu << SCM_HIRF_RHW_INPUT_SHIFT;
constexpr uint32_t SCM_HIRF_RHW_NO_INPUT = 0x25;
constexpr uint32_t SCM_HIRF_DIM_FROM_EXTENSION = 1u << 19;

typedef struct VSPREDICATE_tag {
    uint32_t flags;    // SCM_PRED_PRESENT, SCM_PRED_NEGATED
    uint32_t regNum;   // D3D9 predicate token bits 0 to 10 and 12
    uint32_t swizzle;  // two bits per channel
} VSPREDICATE_tag;

typedef struct VSSOURCE_tag {
    uint32_t swizzle[4];   // the source channel read for destination channels x, y, z, w
    uint32_t srcModifier;  // D3D9 modifier code (0 none, 1 negate, ... 11 abs, 12 -abs, 13 not)
    uint32_t srcValue[4];  // immediates, and the values of def-style declarations
    uint32_t index0;       // the outer index of two-dimensional operands
    uint32_t regNum;       // the (last) register index
    uint32_t regType;      // internal register type
    uint32_t auxType;      // an indexed input's (type 61) index register type, for the mapping
    uint32_t immFlags;     // lowering marks; zeroed when an operand is decoded
    uint32_t swapWord;     // zeroed when an operand is decoded
    uint8_t addrFlags;     // SCM_SRC_REL_*
    uint8_t loweringFlags[3];
} VSSOURCE_tag;

typedef struct VSDESTINATION_tag {
    uint32_t index0;
    uint32_t regNum;       // D3D9 predicate-file indices carry 0x1000
    uint32_t regType;
    uint32_t writeMask;    // bits 0 to 3: x to w
    uint32_t dstModifier;  // bit 0 saturate, bit 1 partial precision, bit 2 centroid
    uint32_t shiftScale;
    uint32_t auxWord;      // texel offsets (first destination), or the flags of sync
    uint32_t relative;     // the register index goes through slot 15
    uint32_t reserved[2];
} VSDESTINATION_tag;

typedef struct INSTR_DESCRIPTOR {
    uint32_t poolIndex;
    uint32_t shaderType;  // the high half of the version word
    uint32_t instFlags;   // SCM_HIR_HAS_DST, scmHirHasSrc(i); bits 12 to 15 lowering kinds
    uint32_t opcode;      // internal numbering
    uint32_t controls;    // D3D9 token bits 16 to 23, D3D10 opcode-token bits 11 to 23, shifted to bit 0
    VSPREDICATE_tag pred;
    VSPREDICATE_tag pred2;  // set by the if-predicate translation
    VSDESTINATION_tag dst[2];
    VSSOURCE_tag src[SCM_HIR_SLOT_COUNT];
    uint32_t customDataClass;  // 3: immediate constant buffer
    uint32_t customDataWords;  // length in words less two
    const uint32_t* customDataPtr;
    SCM_SHADER_INFO_EXC* owner;
    uint32_t hirFlags;  // SCM_HIRF_*
    uint32_t hirWord;   // zeroed at creation; swz: its four lane-control bytes
    INSTR_DESCRIPTOR* firstCase;  // on a switch: its first case
    INSTR_DESCRIPTOR* nextCase;   // on a case: the next case of its switch
    uint8_t returnType;           // resinfo and sampleinfo, two bits of the control field
    uint8_t resourceDimension;    // from an extended token
    uint16_t returnTypes;         // four nibbles, one per channel
    uint32_t routineNo;
    uint32_t blockNo;
    INSTR_DESCRIPTOR* next;
    INSTR_DESCRIPTOR* prev;
    uint32_t replicationCount;  // lowering: zeroed at creation
    uint8_t lowerField;         // lowering: two-bit field read by the emitters
    uint8_t srcChannelMask;     // lowering: channel mask read by the emitters
    uint32_t unfoldIteration;   // unrolled-copy number, SCM_NONE when no loop copy
    uint32_t positionStamp;     // copied into every MIR instruction made from it
    MIR_INST_EXC* firstMir;     // the MIR slot current when its lowering began
    INSTR_DESCRIPTOR* rhwPartner;  // the other instruction of an RHW pair
    // The expression tree the scalar passes build: the instruction that reads this one's
    // result, and the producers of its sources 0 and 1.
    INSTR_DESCRIPTOR* treeParent;
    INSTR_DESCRIPTOR* treeFirstChild;
    INSTR_DESCRIPTOR* treeSecondChild;
    uint8_t reserved[16];
} INSTR_DESCRIPTOR;

static_assert(sizeof(VSSOURCE_tag) == 64, "a HIR source is 16 words");
static_assert(sizeof(VSDESTINATION_tag) == 40, "a HIR destination is 10 words");
static_assert(sizeof(INSTR_DESCRIPTOR) == 1304, "the scratch sizing counts 1304 bytes per HIR instruction");
