// EU instruction words built field by field for the code the recompile patches insert:
// an operation, its destination and two sources, an immediate, a predicate.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_word.h"
#include "compiler/driver/recompile_patches.h"

namespace scm_eu {

constexpr uint32_t kFileGeneral = 0;
constexpr uint32_t kFileNoRepeat = 3;  // a general register that does not advance with the repeat

struct Operand {
    uint32_t reg;
    uint32_t file;
    uint32_t modifier;
};
// Marks register and file as unused; zeros would instead name general register 0.
constexpr Operand kAbsent = {EU_REG_UNUSED, EU_FILE_UNUSED, 0};

// Splits the 13-bit opcode over two fields: EU_IADDI, 0x8c8b0c84, gives 0x84 and 0x0c. The
// attribute bits above are masked off.
inline uint64_t withOpcode(uint64_t word, uint32_t opcodeWord) {
    word = scmPutEUField(word, EU_W_OPCODE_LOW, opcodeWord & 0xFF);
    return scmPutEUField(word, EU_W_OPCODE_CLASS, (opcodeWord >> 8) & 0x1F);
}

// Starts from an all-zero word, so the predicate fields stay zero until predicated sets them. A
// repeat of 0 means a single pass: the printer counts repeat + 1 ALU slots.
inline uint64_t euInstruction(uint32_t opcodeWord, Operand dst, Operand src0, Operand src1, uint32_t repeat = 0) {
    uint64_t word = withOpcode(0, opcodeWord);
    word = scmPutEUField(word, EU_W_DST_REG, dst.reg);
    word = scmPutEUField(word, EU_W_DST_FILE, dst.file);
    word = scmPutEUField(word, EU_W_SRC0_REG, src0.reg);
    word = scmPutEUField(word, EU_W_SRC0_FILE, src0.file);
    word = scmPutEUField(word, EU_W_SRC0_MOD, src0.modifier);
    word = scmPutEUField(word, EU_W_SRC1_REG, src1.reg);
    word = scmPutEUField(word, EU_W_SRC1_FILE, src1.file);
    word = scmPutEUField(word, EU_W_SRC1_MOD, src1.modifier);
    return scmPutEUField(word, EU_W_REPEAT, repeat);
}

// Cuts the number to eight bits, so 0x105 would name register 5.
inline Operand general(uint32_t reg, uint32_t modifier = 0) { return {reg & 0xFF, kFileGeneral, modifier}; }
inline Operand special(uint32_t reg) { return {reg, EU_FILE_SPECIAL, 0}; }

// The 32 bits lie over both source fields, so this has to come after euInstruction, and the word
// can't carry register sources as well.
inline uint64_t withImmediate(uint64_t word, uint32_t value) { return scmPutEUField(word, EU_W_IMM32, value); }

inline uint64_t movImm(Operand dst, uint32_t value) {
    return withImmediate(euInstruction(EU_MOVIMM, dst, kAbsent, kAbsent), value);
}

// Replaces just the predicate number and its negate bit, so it can be applied to an already
// finished word.
inline uint64_t predicated(uint64_t word, uint32_t predicate, bool negate) {
    word = scmPutEUField(word, EU_W_PRED_REG, predicate);
    return scmPutEUField(word, EU_W_PRED_NEGATE, negate ? 1 : 0);
}

inline void writeAll(SCM_EU_REWRITE_EXC* pRewrite, std::initializer_list<uint64_t> words) {
    for (uint64_t word : words) {
        scmEuWrite_exc(pRewrite, word);
    }
}

}  // namespace scm_eu
