// The 64-bit EU instruction word: the layout the encoder writes, and the recompile patches
// and the disassembler read. Bit 0 is the least significant bit of byte 0. Each field is a
// {first bit, width} pair; the class overlays reuse the bits of the general fields for the
// instructions they name.
#pragma once

#include <cstdint>

typedef struct EU_FIELD {
    uint32_t shift;
    uint32_t width;
} EU_FIELD;

inline constexpr uint64_t scmEUFieldMask(EU_FIELD f) {
    return (f.width >= 64 ? ~0ull : ((1ull << f.width) - 1)) << f.shift;
}

inline constexpr uint32_t scmGetEUField(uint64_t word, EU_FIELD f) {
    return static_cast<uint32_t>((word & scmEUFieldMask(f)) >> f.shift);
}

inline constexpr uint64_t scmPutEUField(uint64_t word, EU_FIELD f, uint64_t value) {
    return (word & ~scmEUFieldMask(f)) | ((value << f.shift) & scmEUFieldMask(f));
}

// General layout.
constexpr EU_FIELD EU_W_SRC0_REG = {0, 8};
constexpr EU_FIELD EU_W_SRC0_FILE = {8, 2};
constexpr EU_FIELD EU_W_SRC0_MOD = {10, 2};  // 0 none, 1 negate, 2 absolute, 3 both
constexpr EU_FIELD EU_W_SRC1_REG = {12, 8};
constexpr EU_FIELD EU_W_SRC1_FILE = {20, 2};
constexpr EU_FIELD EU_W_SRC1_MOD = {22, 2};
constexpr EU_FIELD EU_W_DST_SCALE = {24, 2};
constexpr EU_FIELD EU_W_SRC2_FILE = {26, 2};  // three-source classes
constexpr EU_FIELD EU_W_SRC2_MOD = {28, 2};
constexpr EU_FIELD EU_W_SET_CC = {29, 1};
constexpr EU_FIELD EU_W_SIGNED = {30, 1};
constexpr EU_FIELD EU_W_SATURATE = {31, 1};
constexpr EU_FIELD EU_W_OPCODE_LOW = {32, 8};  // opcode bits 0-7
constexpr EU_FIELD EU_W_SRC2_REG = {32, 8};    // opcode classes 0-3 (FMAD, FMAD2, SEL)
constexpr EU_FIELD EU_W_DST_REG = {40, 8};
constexpr EU_FIELD EU_W_DST_FILE = {48, 2};
constexpr EU_FIELD EU_W_OPCODE_CLASS = {50, 5};  // opcode bits 8-12
constexpr EU_FIELD EU_W_PRED_REG = {55, 4};      // 0 none
constexpr EU_FIELD EU_W_PRED_NEGATE = {59, 1};
constexpr EU_FIELD EU_W_REPEAT = {60, 2};  // consecutive registers or coordinates less one
constexpr EU_FIELD EU_W_PAIR = {62, 1};
constexpr EU_FIELD EU_W_BUNDLE = {63, 1};  // the next instruction belongs to the same bundle

// Class overlays.
constexpr EU_FIELD EU_W_IMM32 = {0, 32};         // opcode word bit 22
constexpr EU_FIELD EU_W_IMM16 = {12, 16};        // opcode word bit 23
constexpr EU_FIELD EU_W_IMM_SHIFT = {22, 6};     // opcode word bit 19: the immediate form's shift
constexpr EU_FIELD EU_W_IMM10 = {12, 10};        // the 16-bit immediate beside a shift
constexpr EU_FIELD EU_W_FIELD20 = {12, 20};      // opcode word bit 20
constexpr EU_FIELD EU_W_ILD_ELEMENTS = {20, 2};  // ILD family: element count
constexpr EU_FIELD EU_W_IO_WORD = {22, 10};      // EMIT_IOL..EMITCUT_IO: source 1's word
constexpr EU_FIELD EU_W_IO_SRC2_REG = {12, 8};   // EMIT_IOL..EMITCUT_IO: source 2's register
constexpr EU_FIELD EU_W_CLD_ICO_LOW = {23, 9};   // CLD_ICO: source 2's word bits 0-8
constexpr EU_FIELD EU_W_CLD_ICO_HIGH = {20, 2};  // and bits 9-10
constexpr EU_FIELD EU_W_CLD_IO_MARK = {22, 1};
constexpr EU_FIELD EU_W_CLD_IC_SRC2 = {20, 12};  // CLD_IC, CLD_ICO, ILD_IV..: source 2's word
constexpr EU_FIELD EU_W_DELAY_SLOTS = {40, 5};   // branches
constexpr EU_FIELD EU_W_BRANCH_FIELD = {45, 3};
constexpr EU_FIELD EU_W_BRANCH_DISP = {12, 18};  // signed, target − own address
constexpr EU_FIELD EU_W_JUMP_DISP = {0, 32};     // JUMP: 0 is the program end
constexpr EU_FIELD EU_W_JUMP_FROM_BRANCH = {32, 1};
constexpr EU_FIELD EU_W_COMPARE = {25, 3};  // 0 none, 1 GT, 2 EQ, 3 GE, 4 LT, 5 NE, 6 LE, 7 always
constexpr EU_FIELD EU_W_LPCMP_LOW = {2, 6};
constexpr EU_FIELD EU_W_LPCMP_HIGH = {23, 2};
constexpr EU_FIELD EU_W_SAMPLE_MASK = {12, 4};
constexpr EU_FIELD EU_W_SAMPLE_RESOURCE = {16, 8};
constexpr EU_FIELD EU_W_SAMPLE_SAMPLER = {24, 8};
constexpr EU_FIELD EU_W_SAMPLE_DYN_RESOURCE = {32, 1};
constexpr EU_FIELD EU_W_SAMPLE_DYN_SAMPLER = {33, 1};
constexpr EU_FIELD EU_W_GATHER = {34, 2};
constexpr EU_FIELD EU_W_SAMP_EX_U = {22, 4};
constexpr EU_FIELD EU_W_SAMP_EX_V = {26, 4};
constexpr EU_FIELD EU_W_SAMP_EX_W = {30, 4};
constexpr EU_FIELD EU_W_SAMP_EX_FLAG = {34, 1};
constexpr EU_FIELD EU_W_REDUCTION = {32, 4};
constexpr EU_FIELD EU_W_MEMORY_MASK = {22, 4};   // LDT..GM_EX
constexpr EU_FIELD EU_W_MEMORY_FIELD = {26, 3};
constexpr EU_FIELD EU_W_INTP_Z = {28, 1};
constexpr EU_FIELD EU_W_INTP_START = {22, 2};
constexpr EU_FIELD EU_W_RC = {29, 1};            // ITML, ITMS
constexpr EU_FIELD EU_W_ILD_ONE = {24, 1};
constexpr EU_FIELD EU_W_ILD_END = {25, 1};
constexpr EU_FIELD EU_W_ILD_PREFETCH = {26, 1};
constexpr EU_FIELD EU_W_ILD_PREFETCH_END = {27, 1};
constexpr EU_FIELD EU_W_FLTFX_PACK = {28, 1};
constexpr EU_FIELD EU_W_RENDER_TARGET = {22, 5};  // EMITCLR
constexpr EU_FIELD EU_W_END = {31, 1};            // EMITMSK, EMITCLR, CULLKILL, GBCSTAT, TRIVKILL
constexpr EU_FIELD EU_W_SECOND_DST = {32, 8};     // IMUL32 and opcode 0x500
constexpr EU_FIELD EU_W_ENUM_INSTANCE = {32, 1};
constexpr EU_FIELD EU_W_ENUM_OTHER = {33, 1};
constexpr EU_FIELD EU_W_CULLKILL_ZERO = {10, 22};
constexpr EU_FIELD EU_W_NOP_SPILL = {34, 1};

// An absent operand: register 0xF0 in file 2.
constexpr uint32_t EU_REG_UNUSED = 0xF0;
constexpr uint32_t EU_FILE_UNUSED = 2;

// The 13-bit opcode an instruction word holds (class in bits 8-12).
inline constexpr uint32_t scmEUWordOpcode(uint64_t word) {
    return scmGetEUField(word, EU_W_OPCODE_CLASS) << 8 | scmGetEUField(word, EU_W_OPCODE_LOW);
}

// The branch displacement of bits 12-29 as a signed value.
inline constexpr int32_t scmEUBranchDisplacement(uint64_t word) {
    const uint32_t raw = scmGetEUField(word, EU_W_BRANCH_DISP);
    return static_cast<int32_t>(raw << 14) >> 14;
}
