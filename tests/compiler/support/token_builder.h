// Small token streams for decoder and printer tests:
//
//   Dx9Program p(0xFFFE0200);                            // vs_2_0
//   p.add(1, {dx9Dst(0, 0), dx9Src(2, 3)});              // mov r0, c3 (length set from 2.0 on)
//   p.tokens();                                          // version ... end
//
//   Dx10Program q(1, 0x40);                              // vs_4_0
//   q.add(54, {dx10Dst(0, 0), dx10Src(1, 0)});           // mov r0, v0 (length counted)
//   q.tokens();                                          // version, length, instructions
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kqgtest {

using Words = std::vector<uint32_t>;

// D3D9-style version tokens.
constexpr uint32_t kVs11 = 0xFFFE0101;
constexpr uint32_t kVs20 = 0xFFFE0200;
constexpr uint32_t kVs30 = 0xFFFE0300;
constexpr uint32_t kPs11 = 0xFFFF0101;
constexpr uint32_t kPs13 = 0xFFFF0103;
constexpr uint32_t kPs14 = 0xFFFF0104;
constexpr uint32_t kPs20 = 0xFFFF0200;
constexpr uint32_t kPs2x = 0xFFFF0201;
constexpr uint32_t kVs40 = 0xFFFE0400;
constexpr uint32_t kGs40 = 0xFFFD0400;
constexpr uint32_t kHs50 = 0xFFFC0500;
constexpr uint32_t kDs50 = 0xFFFB0500;
constexpr uint32_t kCs50 = 0xFFFA0500;
constexpr uint32_t kPs30 = 0xFFFF0300;

// ---- D3D9-style ------------------------------------------------------------------------

// A parameter token of register type `type` and number `n`.
constexpr uint32_t dx9Register(uint32_t type, uint32_t n) {
    return 0x80000000u | (type & 7) << 28 | (type & 0x18) << 8 | (n & 0x7FF);
}
// A destination with its write mask (bits 16 to 19) and result modifier.
constexpr uint32_t dx9Dst(uint32_t type, uint32_t n, uint32_t mask = 0xF, uint32_t modifier = 0) {
    return dx9Register(type, n) | mask << 16 | modifier << 20;
}
// A source with its packed swizzle and modifier.
constexpr uint32_t dx9Src(uint32_t type, uint32_t n, uint32_t swizzle = 0xE4, uint32_t modifier = 0) {
    return dx9Register(type, n) | swizzle << 16 | modifier << 24;
}
constexpr uint32_t kDx9Relative = 0x2000;
constexpr uint32_t kDx9Coissue = 0x40000000;
constexpr uint32_t kDx9Predicated = 0x10000000;

class Dx9Program {
public:
    explicit Dx9Program(uint32_t version) : words_{version} {}
    // The instruction token carries `flags` (bits 16 and up); from version 2.0 on its length
    // counts the operand words.
    Dx9Program& add(uint32_t opcode, std::initializer_list<uint32_t> operands, uint32_t flags = 0) {
        const bool lengthGiven = (words_[0] & 0xFFFF) >= 0x200;
        words_.push_back(opcode | flags | (lengthGiven ? static_cast<uint32_t>(operands.size()) << 24 : 0));
        words_.insert(words_.end(), operands);
        return *this;
    }
    Dx9Program& raw(std::initializer_list<uint32_t> words) {
        words_.insert(words_.end(), words);
        return *this;
    }
    Words tokens() const {
        Words words = words_;
        words.push_back(0x0000FFFF);
        return words;
    }

private:
    Words words_;
};

// ---- D3D10/D3D11 -----------------------------------------------------------------------

// An operand token: components (0 none, 1 one, 2 four), selection mode and its bits, the
// operand type, the index dimension and the two index representations.
constexpr uint32_t dx10Operand(uint32_t type, uint32_t components, uint32_t mode, uint32_t selector,
                               uint32_t dimensions, uint32_t first = 0, uint32_t second = 0) {
    return components | mode << 2 | selector << 4 | type << 12 | dimensions << 20 | first << 22 | second << 25;
}
constexpr uint32_t kDx10Extended = 0x80000000;
constexpr uint32_t kXyzwSwizzle = 0xE4;

// Four-component operands with one immediate index: destinations by write mask, sources
// by swizzle.
inline Words dx10Dst(uint32_t type, uint32_t n, uint32_t mask = 0xF) { return {dx10Operand(type, 2, 0, mask, 1), n}; }
inline Words dx10Src(uint32_t type, uint32_t n, uint32_t swizzle = kXyzwSwizzle) {
    return {dx10Operand(type, 2, 1, swizzle, 1), n};
}
inline Words dx10Immediate(uint32_t value) { return {dx10Operand(4, 1, 0, 0, 0), value}; }
// A declaration's operand (no components, one immediate index) and the words after it.
inline Words dx10Declared(uint32_t type, uint32_t n, std::initializer_list<uint32_t> words = {}) {
    Words w{dx10Operand(type, 0, 0, 0, 1), n};
    w.insert(w.end(), words);
    return w;
}
// A four-component operand read through its component c.
inline Words dx10Component(uint32_t type, uint32_t n, uint32_t c) { return {dx10Operand(type, 2, 2, c, 1), n}; }

class Dx10Program {
public:
    // Program type (0 pixel, 1 vertex, ... 5 compute) and version (0x40, 0x41, 0x50).
    Dx10Program(uint32_t programType, uint32_t version) : words_{programType << 16 | version, 0} {}
    // An instruction whose length counts its operand words; `control` goes to bits 11 up.
    Dx10Program& add(uint32_t opcode, std::initializer_list<Words> operands, uint32_t control = 0) {
        Words body;
        for (const Words& operand : operands) {
            body.insert(body.end(), operand.begin(), operand.end());
        }
        return raw(opcode, control, body);
    }
    // An instruction with its words as they are.
    Dx10Program& raw(uint32_t opcode, uint32_t control, const Words& body) {
        words_.push_back(opcode | control << 11 | static_cast<uint32_t>(body.size() + 1) << 24);
        words_.insert(words_.end(), body.begin(), body.end());
        return *this;
    }
    Dx10Program& words(const Words& words) {
        words_.insert(words_.end(), words.begin(), words.end());
        return *this;
    }
    Words tokens() const {
        Words words = words_;
        words[1] = static_cast<uint32_t>(words.size());
        return words;
    }

private:
    Words words_;
};

// Register types of the D3D9 tokens, and the saturate and negate modifiers.
namespace d3d9 {
constexpr uint32_t kTemp = 0, kInput = 1, kConst = 2, kAddress = 3, kTexture = 3, kRasterOutput = 4;
constexpr uint32_t kIntConst = 7, kColorOutput = 8, kSampler = 10, kBool = 14, kBoolConst = 14;
constexpr uint32_t kLabel = 18, kPredicate = 19;
constexpr uint32_t kSat = 1, kNegate = 1;
}  // namespace d3d9

// Operand types of the D3D10 tokens (the temporary is type 0 in both) and the swizzles
// .xxxx and .yyyy.
namespace d3d10 {
using d3d9::kTemp;
constexpr uint32_t kImm = 4, kCb = 8, kNull = 13;
constexpr uint32_t kX = 0x00, kY = 0x55;
}  // namespace d3d10

}  // namespace kqgtest
