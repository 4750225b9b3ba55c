// A reader of 64-bit EU instruction words written for the tests from the word's layout
// tables (bit positions as the layout gives them), independently of the product's field
// constants: what the encoder wrote and the disassembler printed is checked against it.
#pragma once

#include <cstdint>

namespace kqgtest {

// Bits first..last (inclusive) of the word.
inline uint32_t euBits(uint64_t word, unsigned first, unsigned last) {
    const unsigned width = last - first + 1;
    return static_cast<uint32_t>((word >> first) & ((width == 64 ? 0 : (1ull << width)) - 1));
}

// The general layout, field by field.
struct EuWord {
    uint32_t src0Reg, src0File, src0Mod;
    uint32_t src1Reg, src1File, src1Mod;
    uint32_t dstScale, src2File, src2Mod;
    uint32_t setCc, signedOp, saturate;
    uint32_t opcodeLow;  // or source 2's register for classes 0-3
    uint32_t dstReg, dstFile;
    uint32_t opcodeClass;
    uint32_t predReg, predNegate;
    uint32_t repeat, pair, bundle;

    uint32_t opcode() const { return opcodeClass << 8 | opcodeLow; }
    // Class overlays.
    uint32_t imm32;
    uint32_t imm16;
    int32_t branchDisplacement;  // bits 12-29, signed
    uint32_t delaySlots, branchField;
    uint32_t compare;
    uint32_t sampleMask, sampleResource, sampleSampler, dynamicResource, dynamicSampler;
};

EuWord readEuWord(uint64_t word);

// Where the branch at `address` lands: B, BL, IFANY and IFALL by their 18-bit displacement,
// a JUMP (also one marked as made from a branch) by its 32-bit one; -1 for a JUMP to the
// program's end (displacement 0) and for a word that is no such branch.
int64_t euBranchTarget(uint64_t word, uint32_t address);

}  // namespace kqgtest
