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

// The EU's opcodes, operand files and word bits that the tests build words from and look
// for, written out here rather than taken from the encoder.
namespace eu {

constexpr uint32_t kFmad = 0x000, kSel = 0x200, kImul32 = 0x400, kFadd = 0x800, kFmul = 0x801, kFmac = 0x802,
                   kClamp = 0x803;
constexpr uint32_t kMax = 0x804, kMin = 0x805, kFcmp = 0x806, kIadd = 0x884, kIsub = 0x886, kImax = 0x888;
constexpr uint32_t kImin = 0x889, kIcmp = 0x88A, kIclamp = 0x88B, kShl = 0x88C, kShr = 0x88D, kNor = 0x88E;
constexpr uint32_t kAnd = 0x88F, kOr = 0x890, kXor = 0x891, kFrc = 0xC00, kRound = 0xC01, kFmov = 0xC04;
constexpr uint32_t kFltfx = 0xC07, kFxtfl = 0xC08, kFltfxCc = 0xC09, kIaddi = 0xC84, kIsubi = 0xC86, kIcmpi = 0xC8A;
constexpr uint32_t kShli = 0xC8C, kShri = 0xC8D, kAndi = 0xC8F, kSeta = 0xCA3, kMov = 0xCA6, kRcp = 0xD00;
constexpr uint32_t kRsq = 0xD01, kLog = 0xD02, kExp = 0xD03, kSin = 0xD04, kItml = 0xE00, kItms = 0xE01;
constexpr uint32_t kSamp = 0xF00, kSampB = 0xF04, kSampG = 0xF0C, kSampLd = 0xF10, kSampC = 0xF14;
constexpr uint32_t kSampLd2dms = 0xF24, kSampLd2dmsImm = 0xF38;
constexpr uint32_t kSampLImm = 0xF30, kSampLds = 0xF3C, kSampGth4 = 0xF80, kSampEx = 0xFF0, kCld = 0x1000;
constexpr uint32_t kCldIo = 0x1001, kCldIco = 0x1003;
constexpr uint32_t kIld = 0x1100, kIldSgv = 0x1104, kIntpLinear = 0x1401, kIntpMovmsk = 0x1422;
constexpr uint32_t kIntpMovpos = 0x1424, kIntpMovidx = 0x1426, kEmit = 0x1800, kEmitmsk = 0x1805, kEmitz = 0x1806;
constexpr uint32_t kEmitalpha = 0x1807, kEmitclr = 0x1808, kEmitIol = 0x180A, kB = 0x1900, kBl = 0x1901;
constexpr uint32_t kIfany = 0x1902, kIfall = 0x1903, kBr = 0x1904, kMovimm = 0x1F00, kJump = 0x1F08;
// Geometry-shader loads and strips: the vertex of a load named by a register; the end of a strip.
constexpr uint32_t kIldIv = 0x1102, kCut = 0x1802;
// The loop-counter compares and the vertex load indexed by the index counter.
constexpr uint32_t kLpcmp = 0x894, kLpcmpi = 0xC94, kIldIvl = 0x1106;
// A hull shader's emit into the slot a register holds.
constexpr uint32_t kEmitIo = 0x180C;
// The memory words: UAV loads and stores, shared-memory reads and writes, the reductions
// (their code in bits 32-35) and their compare extensions, the barriers.
constexpr uint32_t kLdtInd = 0x1811, kSttInd = 0x1813, kLdrInd = 0x1815, kStrInd = 0x1817, kLdsInd = 0x1819;
constexpr uint32_t kStsInd = 0x181B, kSmRdInd = 0x112A, kSmWrInd = 0x112B, kSmReduInd = 0x1190;
constexpr uint32_t kSmReduiInd = 0x11B0, kSmEx = 0x11C0, kGmReduInd = 0x1890, kGmReduiInd = 0x18B0;
constexpr uint32_t kGmEx = 0x18E0, kSync = 0x1980, kGmSync = 0x18C0;
// Operand files: the forwarding registers, the condition codes, operand buffer B, and the
// predefined constant one.
constexpr uint32_t kIfwd = 32, kCc = 36, kOpb = 37, kPredefinedOne = 0x81;
// The end of a program, the end bit of an emit, the group marks, a prefetch run's bits.
constexpr uint64_t kEnd = 1ull << 17, kEndWord = 0x03fef00800000000ull, kGroupMarks = 3ull << 62, kRun = 1ull << 26;
constexpr uint64_t kRunEnd = 1ull << 27;

// The jump that ends a program, and the last colour emit: mask x, valid and end bits (16,
// 17), four channels.
inline uint64_t programEnd() { return Word(kJump).imm32(0); }
inline uint64_t colourEmit(uint32_t reg) { return Word(kEmitclr).src0(reg).set(12, 21, 0x31).repeat(4); }

}  // namespace eu

}  // namespace kqgtest
