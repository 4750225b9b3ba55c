// The EU opcode table: the compiler's one list of execution-unit operations. Every EU
// opcode the compiler emits or prints has a row with its mnemonic, its opcode word and the
// operand format the printers follow; the mnemonics name EU instructions everywhere else.
// The opcode word's low 16 bits are the EU opcode (the instruction word's 13-bit opcode
// field), its high 16 bits attribute bits of the operation class; a MIR instruction holds
// the same word.
#pragma once

#include <cstdint>

#include "platform/export.h"

// An EU operation named by its opcode word, as the workers that take one receive it.
typedef uint32_t EU_OPCODE_tag;

// Attribute bits of the opcode word.
constexpr uint32_t EU_ATTR_DST = 1u << 16;           // writes a destination
constexpr uint32_t EU_ATTR_SRC0 = 1u << 17;          // reads source 0
constexpr uint32_t EU_ATTR_SRC1 = 1u << 18;          // reads source 1
constexpr uint32_t EU_ATTR_SAMPLE = 1u << 21;
constexpr uint32_t EU_ATTR_BRANCH = 1u << 25;

// Format flags: the operand fields an instruction has and how the printer shows them.
constexpr uint32_t EU_FMT_INDEXED = 0x0004;      // has an indexed form, printed "_idx"
constexpr uint32_t EU_FMT_DST = 0x0008;          // writes a destination register
constexpr uint32_t EU_FMT_SRC0 = 0x0020;
constexpr uint32_t EU_FMT_SRC1 = 0x0040;
constexpr uint32_t EU_FMT_SRC2 = 0x0080;
constexpr uint32_t EU_FMT_SHIFT = 0x0100;        // source 1 carries a shift amount
constexpr uint32_t EU_FMT_OFFSET = 0x0200;       // source 1 carries an offset
constexpr uint32_t EU_FMT_COMPARE = 0x0400;
constexpr uint32_t EU_FMT_BRANCH = 0x0800;
constexpr uint32_t EU_FMT_FIELD16 = 0x1000;
constexpr uint32_t EU_FMT_IMM32 = 0x2000;
constexpr uint32_t EU_FMT_UAV_REDUCE = 0x4000;
constexpr uint32_t EU_FMT_UAV_STORE = 0x8000;

// Opcode words, by mnemonic. B and BL stand twice: the direct branches and, with _REG,
// the register-relative ones.
constexpr uint32_t EU_FMAD = 0x80070000;
constexpr uint32_t EU_FMAD2 = 0x80070100;
constexpr uint32_t EU_SEL = 0x80070200;
constexpr uint32_t EU_IMUL32 = 0x84070400;
constexpr uint32_t EU_IMUL16 = 0xa5070881;
constexpr uint32_t EU_FADD = 0x80070800;
constexpr uint32_t EU_FMUL = 0xa0070801;
constexpr uint32_t EU_FMAC = 0xe0070802;
constexpr uint32_t EU_CLAMP = 0x80070803;
constexpr uint32_t EU_MAX = 0x80070804;
constexpr uint32_t EU_MIN = 0x80070805;
constexpr uint32_t EU_FCMP = 0x80070806;
constexpr uint32_t EU_IMUL24 = 0xa5070880;
constexpr uint32_t EU_IMAC24 = 0xe5070882;
constexpr uint32_t EU_IMAC16 = 0xe5070883;
constexpr uint32_t EU_IADD = 0x8d0f0884;
constexpr uint32_t EU_IADDC = 0x9d0f0885;
constexpr uint32_t EU_ISUB = 0x8d0f0886;
constexpr uint32_t EU_ISUBC = 0x9d0f0887;
constexpr uint32_t EU_IMAX = 0x850f0888;
constexpr uint32_t EU_IMIN = 0x850f0889;
constexpr uint32_t EU_ICMP = 0x8507088a;
constexpr uint32_t EU_ICLAMP = 0x850f088b;
constexpr uint32_t EU_SHL = 0x8507088c;
constexpr uint32_t EU_SHR = 0x8507088d;
constexpr uint32_t EU_NOR = 0x850f088e;
constexpr uint32_t EU_AND = 0x850f088f;
constexpr uint32_t EU_OR = 0x850f0890;
constexpr uint32_t EU_XOR = 0x850f0891;
constexpr uint32_t EU_AVE = 0x800f0892;
constexpr uint32_t EU_LPCMP = 0x80070894;
constexpr uint32_t EU_DEAL = 0x800708a0;
constexpr uint32_t EU_PACKL = 0x800708a1;
constexpr uint32_t EU_PACKH = 0x800708a2;
constexpr uint32_t EU_SETSR = 0x840708a3;
constexpr uint32_t EU_BFI = 0x840708a4;
constexpr uint32_t EU_SEEDC = 0x840708a5;
constexpr uint32_t EU_PACKFLG = 0x848708a6;
constexpr uint32_t EU_FRC = 0x80030c00;
constexpr uint32_t EU_ROUND = 0x80830c01;
constexpr uint32_t EU_FMOV = 0x80030c04;
constexpr uint32_t EU_FFTP = 0x80830c05;
constexpr uint32_t EU_FPTF = 0x80030c06;
constexpr uint32_t EU_FLTFX = 0x80830c07;
constexpr uint32_t EU_FXTFL = 0x80830c08;
constexpr uint32_t EU_FLTFX_CC = 0x80830c09;
constexpr uint32_t EU_FX32TFL = 0x80830c0a;
constexpr uint32_t EU_ROUND_NE = 0x80030c10;
constexpr uint32_t EU_ROUND_Z = 0x80030c11;
constexpr uint32_t EU_ROUND_PI = 0x80030c12;
constexpr uint32_t EU_ROUND_NI = 0x80030c13;
constexpr uint32_t EU_IMUL24I = 0x84830c80;
constexpr uint32_t EU_IMUL16I = 0x84830c81;
constexpr uint32_t EU_IMAC24I = 0x84830c82;
constexpr uint32_t EU_IMAC16I = 0x84830c83;
constexpr uint32_t EU_IADDI = 0x8c8b0c84;
constexpr uint32_t EU_IADDCI = 0x9c8b0c85;
constexpr uint32_t EU_ISUBI = 0x8c8b0c86;
constexpr uint32_t EU_ISUBCI = 0x9c8b0c87;
constexpr uint32_t EU_IMAXI = 0x848b0c88;
constexpr uint32_t EU_IMINI = 0x848b0c89;
constexpr uint32_t EU_ICMPI = 0x84830c8a;
constexpr uint32_t EU_ICLAMPI = 0x848b0c8b;
constexpr uint32_t EU_SHLI = 0x84830c8c;
constexpr uint32_t EU_SHRI = 0x84830c8d;
constexpr uint32_t EU_NORI = 0x848b0c8e;
constexpr uint32_t EU_ANDI = 0x848b0c8f;
constexpr uint32_t EU_ORI = 0x848b0c90;
constexpr uint32_t EU_XORI = 0x848b0c91;
constexpr uint32_t EU_LPCMPI = 0x80830c94;
constexpr uint32_t EU_DEALI = 0x84830ca0;
constexpr uint32_t EU_UNPACKL = 0x84030ca1;
constexpr uint32_t EU_UNPACKH = 0x84030ca2;
constexpr uint32_t EU_SETA = 0x80820ca3;
constexpr uint32_t EU_REPL = 0x80830ca4;
constexpr uint32_t EU_BLR = 0x82000ca5;
constexpr uint32_t EU_MOV = 0x80030ca6;
constexpr uint32_t EU_MOVLN = 0x80830ca7;
constexpr uint32_t EU_BFREV = 0x84030ca8;
constexpr uint32_t EU_BFE = 0x84030ca9;
constexpr uint32_t EU_CBS = 0x84030caa;
constexpr uint32_t EU_FFB = 0x84830cab;
constexpr uint32_t EU_SETOI = 0x84830cac;
constexpr uint32_t EU_SETWI = 0x84830cad;
constexpr uint32_t EU_SETOWI = 0x84830cae;
constexpr uint32_t EU_RCP = 0x80030d00;
constexpr uint32_t EU_RSQ = 0x80030d01;
constexpr uint32_t EU_LOG = 0x80030d02;
constexpr uint32_t EU_EXP = 0x80030d03;
constexpr uint32_t EU_SIN = 0x80030d04;
constexpr uint32_t EU_COS = 0x80030d05;
constexpr uint32_t EU_ITML = 0x84830e00;
constexpr uint32_t EU_ITMS = 0x84820e01;
constexpr uint32_t EU_LD = 0x84830e02;
constexpr uint32_t EU_ST = 0x84830e03;
constexpr uint32_t EU_SAMP = 0x80230f00;
constexpr uint32_t EU_SAMP_B = 0x80230f04;
constexpr uint32_t EU_SAMP_L = 0x80230f08;
constexpr uint32_t EU_SAMP_G = 0x80230f0c;
constexpr uint32_t EU_SAMP_LD = 0x80230f10;
constexpr uint32_t EU_SAMP_C = 0x80230f14;
constexpr uint32_t EU_SAMP_C_LZ = 0x80230f18;
constexpr uint32_t EU_SAMP_C_B = 0x80230f1c;
constexpr uint32_t EU_SAMP_C_L = 0x80230f20;
constexpr uint32_t EU_SAMP_FLT4 = 0x80230f40;
constexpr uint32_t EU_SAMP_LD2DMS = 0x80230f24;
constexpr uint32_t EU_SAMP_LOD = 0x80230f28;
constexpr uint32_t EU_SAMP_2C = 0x80230f2c;
constexpr uint32_t EU_SAMP_L_IMM = 0x80230f30;
constexpr uint32_t EU_SAMP_LD_IMM = 0x80230f34;
constexpr uint32_t EU_SAMP_LD2DMS_IMM = 0x80230f38;
constexpr uint32_t EU_SAMP_LDS = 0x80230f3c;
constexpr uint32_t EU_SAMP_GTH4 = 0x80230f80;
constexpr uint32_t EU_SAMP_GTH4_C = 0x80230f90;
constexpr uint32_t EU_SAMP_GTH4_PO = 0x80230fa0;
constexpr uint32_t EU_SAMP_GTH4_PO_C = 0x80230fb0;
constexpr uint32_t EU_SAMP_GTH4_SPO = 0x80230fc0;
constexpr uint32_t EU_SAMP_GTH4_SPO_C = 0x80230fd0;
constexpr uint32_t EU_SAMPLE_LZ = 0x80230fe0;
constexpr uint32_t EU_SAMP_EX = 0x80260ff0;
constexpr uint32_t EU_CLD = 0x84411000;
constexpr uint32_t EU_CLD_IO = 0x84131001;
constexpr uint32_t EU_CLD_IC = 0x84471002;
constexpr uint32_t EU_CLD_ICO = 0x84171003;
constexpr uint32_t EU_ILD = 0x84131100;
constexpr uint32_t EU_ILD_IO = 0x84131101;
constexpr uint32_t EU_ILD_IV = 0x84071102;
constexpr uint32_t EU_ILD_IVO = 0x84071103;
constexpr uint32_t EU_ILD_SGV = 0x84831104;
constexpr uint32_t EU_ILD_IOL = 0x84131105;
constexpr uint32_t EU_ILD_IVL = 0x84071106;
constexpr uint32_t EU_ILD_IVOL = 0x84071107;
constexpr uint32_t EU_INTP_CONST = 0x84031400;
constexpr uint32_t EU_INTP_LINEAR = 0x84031401;
constexpr uint32_t EU_INTP_CENTROID = 0x84031402;
constexpr uint32_t EU_INTP_SAMP = 0x84831420;
constexpr uint32_t EU_INTP_SAMP_IS = 0x84071421;
constexpr uint32_t EU_INTP_MOVMSK = 0x84811422;
constexpr uint32_t EU_INTP_MOVPOS = 0x84811424;
constexpr uint32_t EU_INTP_MOVPOS_IS = 0x84051425;
constexpr uint32_t EU_INTP_MOVIDX = 0x84011426;
constexpr uint32_t EU_INTP_PROG_LINEAR = 0x84071440;
constexpr uint32_t EU_INTP_PROG_LINEARI = 0x84831441;
constexpr uint32_t EU_EMIT = 0x80821800;
constexpr uint32_t EU_EMITCUT = 0x80821801;
constexpr uint32_t EU_CUT = 0x80401802;
constexpr uint32_t EU_CULLKILL = 0x80031803;
constexpr uint32_t EU_SWAPIDX = 0x80061804;
constexpr uint32_t EU_EMITMSK = 0x80821805;
constexpr uint32_t EU_EMITZ = 0x80821806;
constexpr uint32_t EU_EMITALPHA = 0x80821807;
constexpr uint32_t EU_EMITCLR = 0x80821808;
constexpr uint32_t EU_GBCSTAT = 0x80021809;
constexpr uint32_t EU_EMIT_IOL = 0x8012180a;
constexpr uint32_t EU_EMITCUT_IOL = 0x8012180b;
constexpr uint32_t EU_EMIT_IO = 0x8012180c;
constexpr uint32_t EU_EMITCUT_IO = 0x8012180d;
constexpr uint32_t EU_TRIVKILL = 0x8087180e;
constexpr uint32_t EU_SM_RD_CONT = 0x80131120;
constexpr uint32_t EU_SM_WR_CONT = 0x80061121;
constexpr uint32_t EU_SM_RD_WARP = 0x80131122;
constexpr uint32_t EU_SM_WR_WARP = 0x80061123;
constexpr uint32_t EU_SM_RD_WARP_S = 0x80131124;
constexpr uint32_t EU_SM_WR_WARP_S = 0x80061125;
constexpr uint32_t EU_SM_RD_WARP_S_INC = 0x80131126;
constexpr uint32_t EU_SM_WR_WARP_S_INC = 0x80061127;
constexpr uint32_t EU_SM_RD_WARP_S_W_INC = 0x80131128;
constexpr uint32_t EU_SM_WR_WARP_S_W_INC = 0x80061129;
constexpr uint32_t EU_SM_RD_IND = 0x8013112a;
constexpr uint32_t EU_SM_WR_IND = 0x8006112b;
constexpr uint32_t EU_SM_LD = 0x80131140;
constexpr uint32_t EU_SM_ST = 0x80131141;
constexpr uint32_t EU_SM_REDU = 0x80061180;
constexpr uint32_t EU_SM_REDU_IND = 0x80061190;
constexpr uint32_t EU_SM_REDUI = 0x800711a0;
constexpr uint32_t EU_SM_REDUI_IND = 0x800711b0;
constexpr uint32_t EU_SM_EX = 0x800211c0;
constexpr uint32_t EU_LDT = 0x80131810;
constexpr uint32_t EU_LDT_IND = 0x80131811;
constexpr uint32_t EU_STT = 0x80061812;
constexpr uint32_t EU_STT_IND = 0x80061813;
constexpr uint32_t EU_LDR = 0x80131814;
constexpr uint32_t EU_LDR_IND = 0x80131815;
constexpr uint32_t EU_STR = 0x80061816;
constexpr uint32_t EU_STR_IND = 0x80061817;
constexpr uint32_t EU_LDS = 0x80131818;
constexpr uint32_t EU_LDS_IND = 0x80131819;
constexpr uint32_t EU_STS = 0x8006181a;
constexpr uint32_t EU_STS_IND = 0x8006181b;
constexpr uint32_t EU_GM_REDU = 0x80061880;
constexpr uint32_t EU_GM_REDU_IND = 0x80061890;
constexpr uint32_t EU_GM_REDUI = 0x800718a0;
constexpr uint32_t EU_GM_REDUI_IND = 0x800718b0;
constexpr uint32_t EU_GM_SYNC = 0x804018c0;
constexpr uint32_t EU_GM_EX = 0x808218e0;
constexpr uint32_t EU_B = 0x82021900;
constexpr uint32_t EU_BL = 0x82021901;
constexpr uint32_t EU_IFANY = 0x82021902;
constexpr uint32_t EU_IFALL = 0x82021903;
constexpr uint32_t EU_BR = 0x82021904;
constexpr uint32_t EU_BRL = 0x82021905;
constexpr uint32_t EU_BI = 0x82061920;
constexpr uint32_t EU_BLI = 0x82061921;
constexpr uint32_t EU_IFANYI = 0x82061922;
constexpr uint32_t EU_IFALLI = 0x82061923;
constexpr uint32_t EU_B_REG = 0x82061910;
constexpr uint32_t EU_BL_REG = 0x82061911;
constexpr uint32_t EU_IB = 0x86061912;
constexpr uint32_t EU_IBL = 0x86061913;
constexpr uint32_t EU_IBLPC = 0x86061914;
constexpr uint32_t EU_SYNC = 0x80001980;
constexpr uint32_t EU_FORK = 0x80001981;
constexpr uint32_t EU_JOIN = 0x80801982;
constexpr uint32_t EU_MOVIMM = 0x80411f00;
constexpr uint32_t EU_CHK_IDX = 0x80401f10;
constexpr uint32_t EU_JUMP = 0x80401f08;
constexpr uint32_t EU_ENUM = 0x80411f20;
constexpr uint32_t EU_FAKEDEF = 0x8001fffd;
constexpr uint32_t EU_NOP = 0x80401ff8;
constexpr uint32_t EU_IADD_INDEX = 0x8c8bfffe;
constexpr uint32_t EU_OPCODE_SENTINEL = 0x7fffffff;  // DUMMY, the last row

inline constexpr uint32_t scmEUOpcode(uint32_t opcodeWord) { return opcodeWord & 0xFFFF; }

// The emits, which hand the outputs on and end or cut the shader's work.
inline constexpr bool scmIsEmitWord(uint32_t opcodeWord) {
    switch (opcodeWord) {
    case EU_EMIT:
    case EU_EMITCUT:
    case EU_EMITMSK:
    case EU_EMITZ:
    case EU_EMITALPHA:
    case EU_EMITCLR:
    case EU_EMIT_IOL:
    case EU_EMITCUT_IOL:
    case EU_EMIT_IO:
    case EU_EMITCUT_IO: return true;
    default: return false;
    }
}

typedef struct EU_DISASM_ENTRY {
    uint32_t opcodeWord;
    char name[20];
    uint64_t format;  // EU_FMT_*; only the low 16 bits are used
    uint32_t aluCount;  // 1: counts towards the ALU-slot statistic
} EU_DISASM_ENTRY;

// 221 opcode rows and the sentinel; the row index is what the printer uses, so the
// order is fixed.
constexpr uint32_t EU_OPCODE_ROWS = 222;
constexpr uint32_t EU_OPCODE_SENTINEL_ROW = EU_OPCODE_ROWS - 1;
KQG_EXPORT extern const EU_DISASM_ENTRY euDisAsmEntry[EU_OPCODE_ROWS];

// The row of an EU opcode (the opcode field, in a 32-bit word), or the sentinel row.
KQG_EXPORT uint32_t scmGetEUOpcodeRow_exc(uint32_t opcode);
// The opcode word of an EU opcode's row: FMAD for a masked key of zero, 0 when no row
// matches.
KQG_EXPORT uint32_t GetEUOpcode_exc(uint32_t opcode);
