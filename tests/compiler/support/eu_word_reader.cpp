/*
 * Splits a 64-bit instruction word into fields and works out where a branch lands. readEuWord
 * fills the general layout and the class overlays together without looking at the opcode, so
 * several fields cover the same bits and a caller must pick those that fit the word's class.
 * euBranchTarget does so, choosing the displacement by the opcode.
 */
#include "compiler/support/eu_word_reader.h"

namespace kqgtest {

EuWord readEuWord(uint64_t w) {
    EuWord f{};
    f.src0Reg = euBits(w, 0, 7);
    f.src0File = euBits(w, 8, 9);
    f.src0Mod = euBits(w, 10, 11);
    f.src1Reg = euBits(w, 12, 19);
    f.src1File = euBits(w, 20, 21);
    f.src1Mod = euBits(w, 22, 23);
    f.dstScale = euBits(w, 24, 25);
    f.src2File = euBits(w, 26, 27);
    f.src2Mod = euBits(w, 28, 29);
    f.setCc = euBits(w, 29, 29);
    f.signedOp = euBits(w, 30, 30);
    f.saturate = euBits(w, 31, 31);
    f.opcodeLow = euBits(w, 32, 39);
    f.dstReg = euBits(w, 40, 47);
    f.dstFile = euBits(w, 48, 49);
    f.opcodeClass = euBits(w, 50, 54);
    f.predReg = euBits(w, 55, 58);
    f.predNegate = euBits(w, 59, 59);
    f.repeat = euBits(w, 60, 61);
    f.pair = euBits(w, 62, 62);
    f.bundle = euBits(w, 63, 63);
    f.imm32 = euBits(w, 0, 31);
    f.imm16 = euBits(w, 12, 27);
    const uint32_t raw = euBits(w, 12, 29);
    // Bit 17 of the raw field is its sign: 0x3FFFF becomes -1 and 0x20000 becomes -131072.
    f.branchDisplacement = raw & 0x20000 ? static_cast<int32_t>(raw) - 0x40000 : static_cast<int32_t>(raw);
    f.delaySlots = euBits(w, 40, 44);
    f.branchField = euBits(w, 45, 47);
    f.compare = euBits(w, 25, 27);
    f.sampleMask = euBits(w, 12, 15);
    f.sampleResource = euBits(w, 16, 23);
    f.sampleSampler = euBits(w, 24, 31);
    f.dynamicResource = euBits(w, 32, 32);
    f.dynamicSampler = euBits(w, 33, 33);
    return f;
}

int64_t euBranchTarget(uint64_t word, uint32_t address) {
    constexpr uint32_t kJump = 0x1F08, kB = 0x1900, kIfall = 0x1903;
    const EuWord f = readEuWord(word);
    // Clearing the low bit lets both 0x1F08 and 0x1F09 pass.
    if ((f.opcode() & ~1u) == kJump) {
        // The sum is taken in 64 bits, so a high address does not wrap.
        return f.imm32 == 0 ? -1 : int64_t{address} + static_cast<int32_t>(f.imm32);
    }
    if (f.opcode() >= kB && f.opcode() <= kIfall) {
        return int64_t{address} + f.branchDisplacement;
    }
    return -1;
}

}  // namespace kqgtest
