// A test-side builder of EU instruction words, field by field from the word's layout
// (bit positions as the layout gives them), independently of the product's field constants.
#pragma once

#include <cstdint>

namespace kqgtest {

// A word built field by field from the layout: absent operands are register 0xF0 of file 2.
class Word {
public:
    explicit Word(uint32_t opcode) {
        set(32, 39, opcode & 0xFF);
        set(50, 54, opcode >> 8);
        src0(0xF0, 2);
        src1(0xF0, 2);
        dst(0xF0, 2);
    }
    // A whole given word, its fields then set one by one.
    static Word of(uint64_t word) {
        Word w(0);
        w.word_ = word;
        return w;
    }
    Word& set(unsigned first, unsigned last, uint64_t value) {
        const uint64_t mask = ((last - first + 1 == 64) ? ~0ull : ((1ull << (last - first + 1)) - 1)) << first;
        word_ = (word_ & ~mask) | ((value << first) & mask);
        return *this;
    }
    Word& dst(uint32_t reg, uint32_t file = 0) { return set(40, 47, reg).set(48, 49, file); }
    Word& src0(uint32_t reg, uint32_t file = 0, uint32_t modifier = 0) {
        return set(0, 7, reg).set(8, 9, file).set(10, 11, modifier);
    }
    Word& src1(uint32_t reg, uint32_t file = 0, uint32_t modifier = 0) {
        return set(12, 19, reg).set(20, 21, file).set(22, 23, modifier);
    }
    Word& src2(uint32_t reg, uint32_t file = 0, uint32_t modifier = 0) {
        return set(32, 39, reg).set(26, 27, file).set(28, 29, modifier);
    }
    Word& pred(uint32_t p, bool negate = false) { return set(55, 58, p).set(59, 59, negate ? 1 : 0); }
    Word& repeat(uint32_t count) { return set(60, 61, count - 1); }
    Word& imm16(uint32_t value) { return set(12, 27, value); }
    Word& imm32(uint32_t value) { return set(0, 31, value); }
    Word& saturate() { return set(31, 31, 1); }
    Word& sign() { return set(30, 30, 1); }
    Word& compare(uint32_t mode) { return set(25, 27, mode); }
    Word& scale(uint32_t code) { return set(24, 25, code); }
    Word& setFlags() { return set(29, 29, 1); }
    Word& displacement(int32_t d, uint32_t delay = 0) {
        return set(12, 29, static_cast<uint32_t>(d) & 0x3FFFF).set(40, 44, delay).set(48, 49, 0);
    }
    operator uint64_t() const { return word_; }

private:
    uint64_t word_ = 0;
};

}  // namespace kqgtest
