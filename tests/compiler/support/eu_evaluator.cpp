#include "compiler/support/eu_evaluator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>

#include "compiler/support/eu_word_reader.h"

namespace kqgtest {

namespace {

// EU opcodes (the 13-bit field: class << 8 | low byte) of the modelled operations.
enum Op : uint32_t {
    kFmad = 0x000, kSel = 0x200, kImul32 = 0x400, kFadd = 0x800, kFmul = 0x801, kFmac = 0x802, kClamp = 0x803, kMax = 0x804,
    kMin = 0x805, kFcmp = 0x806, kIadd = 0x884, kIsub = 0x886, kImax = 0x888, kImin = 0x889, kIcmp = 0x88A,
    kIclamp = 0x88B, kShl = 0x88C, kShr = 0x88D, kNor = 0x88E, kAnd = 0x88F, kOr = 0x890, kXor = 0x891,
    kFrc = 0xC00, kRound = 0xC01, kFmov = 0xC04, kFltfx = 0xC07, kFxtfl = 0xC08, kIaddi = 0xC84, kIsubi = 0xC86,
    kImaxi = 0xC88, kImini = 0xC89, kIcmpi = 0xC8A, kIclampi = 0xC8B, kShli = 0xC8C, kShri = 0xC8D, kNori = 0xC8E,
    kAndi = 0xC8F, kOri = 0xC90, kXori = 0xC91, kMov = 0xCA6, kRcp = 0xD00, kRsq = 0xD01, kLog = 0xD02,
    kExp = 0xD03, kItml = 0xE00, kItms = 0xE01, kCld = 0x1000, kCldIo = 0x1001, kCldIco = 0x1003, kIld = 0x1100, kIldIo = 0x1101, kIldIv = 0x1102, kIldIvo = 0x1103,
    kIntpConst = 0x1400, kIntpLinear = 0x1401, kIntpCentroid = 0x1402, kEmit = 0x1800, kEmitcut = 0x1801, kCut = 0x1802,
    kIntpMovmsk = 0x1422, kIntpMovpos = 0x1424, kIntpMovidx = 0x1426,
    kEmitmsk = 0x1805, kEmitz = 0x1806, kEmitalpha = 0x1807, kEmitclr = 0x1808, kEmitIo = 0x180C, kB = 0x1900, kBl = 0x1901,
    kIfany = 0x1902, kIfall = 0x1903, kBr = 0x1904, kMovimm = 0x1F00, kJump = 0x1F08, kNop = 0x1FF8,
    kRegisterCopy = 0x915, kLpcmp = 0x894, kLpcmpi = 0xC94, kIldIvl = 0x1106,
    kIldSgv = 0x1104, kSmRdInd = 0x112A, kSmWrInd = 0x112B, kSmReduInd = 0x1190, kSmReduiInd = 0x11B0, kSmEx = 0x11C0,
    kLdtInd = 0x1811, kSttInd = 0x1813, kLdrInd = 0x1815, kStrInd = 0x1817, kLdsInd = 0x1819, kStsInd = 0x181B,
    kGmReduInd = 0x1890, kGmReduiInd = 0x18B0, kGmSync = 0x18C0, kGmEx = 0x18E0, kSync = 0x1980,
};

// The SAMP family; SAMP_EX, whose low opcode bits carry part of its immediate field.
bool isSample(uint32_t op) { return (op & 0x1F00) == 0xF00; }
bool isSampleExtension(uint32_t op) { return (op & 0x1FF8) == 0xFF0; }

// The opcode word's attribute half (bits 16-31) of each modelled operation, as the opcode
// table gives it.
const std::map<uint32_t, uint32_t> kAttributes = {
    {kFmad, 0x8007}, {kSel, 0x8007}, {kImul32, 0x8407}, {kFadd, 0x8007}, {kFmul, 0xA007}, {kFmac, 0xE007},
    {kClamp, 0x8007},
    {kMax, 0x8007}, {kMin, 0x8007}, {kFcmp, 0x8007}, {kIadd, 0x8D0F}, {kIsub, 0x8D0F}, {kImax, 0x850F},
    {kImin, 0x850F}, {kIcmp, 0x8507}, {kIclamp, 0x850F}, {kShl, 0x8507}, {kShr, 0x8507}, {kNor, 0x850F},
    {kAnd, 0x850F}, {kOr, 0x850F}, {kXor, 0x850F}, {kFrc, 0x8003}, {kRound, 0x8083}, {kFmov, 0x8003},
    {kFltfx, 0x8083}, {kFxtfl, 0x8083}, {kIaddi, 0x8C8B}, {kIsubi, 0x8C8B}, {kImaxi, 0x848B}, {kImini, 0x848B},
    {kIcmpi, 0x8483}, {kIclampi, 0x848B}, {kShli, 0x8483}, {kShri, 0x8483}, {kNori, 0x848B}, {kAndi, 0x848B},
    {kOri, 0x848B}, {kXori, 0x848B}, {kMov, 0x8003}, {kRcp, 0x8003}, {kRsq, 0x8003}, {kLog, 0x8003},
    {kExp, 0x8003}, {kItml, 0x8483}, {kItms, 0x8482}, {kCld, 0x8441}, {kCldIo, 0x8413}, {kCldIco, 0x8417}, {kIld, 0x8413},
    {kIldIo, 0x8413}, {kIldIv, 0x8407}, {kIldIvo, 0x8407}, {kIntpConst, 0x8403}, {kIntpLinear, 0x8403}, {kIntpCentroid, 0x8403}, {kEmit, 0x8082},
    {kIntpMovmsk, 0x8481}, {kIntpMovpos, 0x8481}, {kIntpMovidx, 0x8401},
    {kEmitcut, 0x8082}, {kEmitIo, 0x8012}, {kEmitmsk, 0x8082}, {kEmitz, 0x8082}, {kEmitalpha, 0x8082}, {kEmitclr, 0x8082},
    {kB, 0x8202}, {kBl, 0x8202}, {kIfany, 0x8202}, {kIfall, 0x8202}, {kBr, 0x8202}, {kMovimm, 0x8041},
    {kJump, 0x8040}, {kNop, 0x8040}, {kCut, 0x8040}, {kLpcmp, 0x8007}, {kLpcmpi, 0x8083}, {kIldIvl, 0x8407},
    // The register copy has no row: its destination and source 0 are all it has.
    {kRegisterCopy, 0x0003},
    {kIldSgv, 0x8483}, {kSmRdInd, 0x8013}, {kSmWrInd, 0x8013},
    {kSmReduInd, 0x8006}, {kSmReduiInd, 0x8007}, {kSmEx, 0x8002}, {kLdtInd, 0x8013}, {kSttInd, 0x8006},
    {kLdrInd, 0x8013}, {kStrInd, 0x8006}, {kLdsInd, 0x8013}, {kStsInd, 0x8006}, {kGmReduInd, 0x8006},
    {kGmReduiInd, 0x8007}, {kGmSync, 0x8040}, {kGmEx, 0x8082}, {kSync, 0x8000},
};

// The reductions keep their code in the opcode's low four bits.
bool isReduction(uint32_t op) { return (op & 0x1FC0) == 0x1180 || (op & 0x1FC0) == 0x1880; }

// The attribute bits (of the half above) the evaluator reads: source 1, immediate form
// (source-0 shift), 16-bit immediate, integer operation.
constexpr uint32_t kSource1 = 1u << 2, kImmediateForm = 1u << 3, kImmediate16 = 1u << 7;
constexpr uint32_t kInteger = 1u << 10;

// Register files and the registers of file 2.
constexpr uint32_t kFileGeneral = 0, kFileIndexed = 1, kFileSpecial = 2, kFileNoRepeat = 3;
constexpr uint32_t kPredicates = 17, kIfwd = 32, kCc = 36, kOpb = 37, kSfwd = 47, kReturnAddress = 96;
// The condition registers N, Z, infinite, carry and not a number (16 to 20), the flags an
// earlier word of the same combo set, which the predicates 12 to 16 hold; register 16 is
// also predicate 16: inside a combo after a word that set the flags it is N.
constexpr uint32_t kConditionRegisterFirst = 16, kConditionRegisterLast = 20, kFirstFlagPredicate = 12;
constexpr uint32_t kPredefinedFirst = 0x80, kAbsent = 0xF0;
// The index counters ILPC0 and ILPC1, the loop counters LPC0 to LPC3.
constexpr uint32_t kIndexCounterFirst = 0x70, kIndexCounters = 2, kLoopCounterFirst = 0x78, kLoopCounters = 4;
bool isCounter(uint32_t reg) {
    return (reg >= kIndexCounterFirst && reg < kIndexCounterFirst + kIndexCounters) ||
           (reg >= kLoopCounterFirst && reg < kLoopCounterFirst + kLoopCounters);
}
constexpr uint32_t kAlwaysPredicate = 0, kLiveLanes = 7, kNegativeFlag = 12, kZeroFlag = 13, kInfiniteFlag = 14, kCarryFlag = 15, kNanFlag = 16;
// The EU's predefined-constant file: 0, 1.0, 0.5, all ones, integer 1, 2.0, 4.0, 0.25.
constexpr uint32_t kPredefinedConstants[8] = {0x00000000, 0x3F800000, 0x3F000000, 0xFFFFFFFF,
                                              0x00000001, 0x40000000, 0x40800000, 0x3E800000};
// Conversion control words whose meaning the conversion rows give: ftoi's truncation, the
// address register's rounding down (arl, the mov into a0 of vertex shaders 1.x); the
// constant folder also reads FXTFL with the float-to-integer word as an integer-to-float
// conversion.
constexpr uint32_t kFloatToInteger = 0x47C0, kFloatToAddress = 0xC7C0, kIntegerToFloat = 0x7C0;
// The domain point's conversion, whose meaning the tests choose: an unsigned fixed-point
// number, the fraction bits in the word's bits 0-5.
constexpr uint32_t kDomainPointWord = 0x450;
float fixedToFloat(uint32_t bits, uint32_t word) {
    return std::ldexp(static_cast<float>(bits), -static_cast<int>(word & 0x3F));
}
// ROUND's control: mode << 14 | 0x2F0, modes nearest even, toward zero, up, down.
constexpr uint32_t kRoundSelector = 0x2F0, kRoundDown = 3;
constexpr uint32_t kFloatConstantFile = 255;
constexpr uint32_t kTrue = 0xFFFFFFFF;

float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t asBits(float f) { return std::bit_cast<uint32_t>(f); }
uint32_t flushed(uint32_t bits) { return (bits & 0x7F800000) == 0 ? bits & 0x80000000 : bits; }

std::string hexText(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Source modifiers: 1 negate, 2 absolute, 3 negated absolute.
uint32_t withModifier(uint32_t v, uint32_t modifier, bool integer) {
    if (integer) {
        const uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
        switch (modifier) {
        case 1: return 0u - v;
        case 2: return (v ^ s) - s;
        case 3: return s - (v ^ s);
        default: return v;
        }
    }
    switch (modifier) {
    case 1: return v ^ 0x80000000;
    case 2: return v & 0x7FFFFFFF;
    case 3: return v | 0x80000000;
    default: return v;
    }
}

template <typename T>
bool compareValues(uint32_t mode, T a, T b) {
    switch (mode) {
    case 1: return a > b;
    case 2: return a == b;
    case 3: return a >= b;
    case 4: return a < b;
    case 5: return a != b;
    case 6: return a <= b;
    case 7: return true;
    default: return false;
    }
}

bool compareFloats(uint32_t mode, float a, float b) {
    return std::isnan(a) || std::isnan(b) ? mode == 5 || mode == 7 : compareValues(mode, a, b);
}

uint32_t floatToInteger(uint32_t a, bool signedForm) {
    const float f = asFloat(a);
    if (std::isnan(f)) {
        return 0;
    }
    const double t = std::trunc(static_cast<double>(f));
    if (signedForm) {
        return t >= 2147483647.0 ? 0x7FFFFFFF : t <= -2147483648.0 ? 0x80000000 : static_cast<uint32_t>(static_cast<int32_t>(t));
    }
    return t <= 0 ? 0 : t >= 4294967295.0 ? 0xFFFFFFFF : static_cast<uint32_t>(t);
}

// Rounding through a 32-bit integer; infinities, NaN and values beyond the integer range
// (integral already) are kept. Nearest rounds halves to even.
uint32_t rounded(uint32_t a, uint32_t mode) {
    const float f = asFloat(a);
    if (!std::isfinite(f) || std::fabs(f) >= 2147483648.0f) {
        return a;
    }
    const double x = f;
    const double r = mode == 0 ? std::nearbyint(x) : mode == 1 ? std::trunc(x) : mode == 2 ? std::ceil(x) : std::floor(x);
    return asBits(static_cast<float>(r));
}

bool floatResult(uint32_t op, uint32_t a, uint32_t b, uint32_t c, uint32_t* pResult) {
    const float fa = asFloat(a), fb = asFloat(b), fc = asFloat(c);
    volatile float product = 0;  // FMAD rounds its product first
    switch (op) {
    case kFadd: *pResult = asBits(fa + fb); return true;
    case kFmul: *pResult = asBits(fa * fb); return true;
    case kFmad:
        product = fa * fb;
        *pResult = asBits(product + fc);
        return true;
    case kMin: *pResult = fa < fb ? a : b; return true;
    case kMax: *pResult = fa > fb ? a : b; return true;
    case kClamp: {
        const uint32_t t = fa > 0 ? a : 0;
        *pResult = asFloat(t) < fb ? t : b;
        return true;
    }
    case kRcp: *pResult = asBits(1.0f / fa); return true;
    case kRsq: *pResult = asBits(1.0f / std::sqrt(fa)); return true;
    case kLog: *pResult = asBits(std::log2(fa)); return true;
    case kExp: *pResult = asBits(std::exp2(fa)); return true;
    case kFrc: *pResult = asBits(fa - asFloat(rounded(a, 3))); return true;
    case kSel: *pResult = c != 0 ? a : b; return true;
    default: return false;
    }
}

// Integer operations; a is source 0 shifted by the source-0 shift (left when positive,
// right when negative: arithmetically for IADD and ISUB).
bool integerResult(uint32_t op, bool signedForm, int32_t shift, uint32_t a, uint32_t b, uint32_t* pResult) {
    const bool arithmetic = op == kIadd || op == kIaddi || op == kIsub || op == kIsubi;
    if (shift > 0) {
        a <<= (shift & 31);
    } else if (shift < 0) {
        a = arithmetic ? static_cast<uint32_t>(static_cast<int32_t>(a) >> (-shift & 31)) : a >> (-shift & 31);
    }
    const auto sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    switch (op) {
    case kIadd:
    case kIaddi: *pResult = a + b; return true;
    case kIsub:
    case kIsubi: *pResult = a - b; return true;
    case kImax:
    case kImaxi: *pResult = signedForm ? static_cast<uint32_t>(std::max(sa, sb)) : std::max(a, b); return true;
    case kImin:
    case kImini: *pResult = signedForm ? static_cast<uint32_t>(std::min(sa, sb)) : std::min(a, b); return true;
    case kIclamp:
    case kIclampi: *pResult = signedForm ? static_cast<uint32_t>(std::min(std::max(sa, 0), sb)) : std::min(a, b); return true;
    case kShl:
    case kShli: *pResult = a << (b & 31); return true;
    case kShr:
    case kShri: *pResult = signedForm ? static_cast<uint32_t>(sa >> (b & 31)) : a >> (b & 31); return true;
    case kNor:
    case kNori: *pResult = ~(a | b); return true;
    case kAnd:
    case kAndi: *pResult = a & b; return true;
    case kOr:
    case kOri: *pResult = a | b; return true;
    case kXor:
    case kXori: *pResult = a ^ b; return true;
    default: return false;
    }
}

template <typename Key>
bool lookUp(const std::map<Key, uint32_t>& values, const Key& key, uint32_t* pBits) {
    const auto found = values.find(key);
    if (found == values.end()) {
        return false;
    }
    *pBits = found->second;
    return true;
}

bool isMove(uint32_t op) { return op == kFmov || op == kMov; }
bool isCompare(uint32_t op) { return op == kFcmp || op == kIcmp || op == kIcmpi; }
bool isThreeSource(uint32_t op) { return op < 0x400; }
// The destination scale (bits 24-25: times 1, 2, 4, 8) applies to these.
bool scales(uint32_t op) {
    return op < 0x806 || (op >= 0xC00 && op <= 0xC06) || op == 0xC08 || (op >= 0xD00 && op <= 0xD05);
}
// The operations whose bit 29 sets the condition flags.
bool setsFlags(uint32_t op) {
    return (op >= 0x800 && op <= 0x802) || (op >= 0x880 && op <= 0x887) || op == 0x88C || op == 0x88D ||
           op == 0x892 || (op >= 0xC00 && op <= 0xC0B) || (op >= 0xC80 && op <= 0xC87) || op == 0xC8C || op == 0xC8D;
}

// Bit 32 of a JUMP marks one made from a branch; it jumps all the same.
constexpr uint32_t kJumpFromBranchMark = 1;

// The 13-bit opcode; the three-source classes and IMUL32 keep a register in the low byte.
uint32_t opcodeOf(const EuWord& f) {
    if (f.opcode() == (kJump | kJumpFromBranchMark)) {
        return kJump;
    }
    if (isReduction(f.opcode())) {
        return f.opcode() & ~0xFu;
    }
    return f.opcodeClass <= 5 && f.opcodeClass != 3 ? f.opcodeClass << 8 : f.opcode();
}

// What a reduction does to its word, by its code: the returning forms number exchange,
// alloc, consume and the compare apart, and add the timestamp (not modelled).
enum class Reduction { Add, Min, Max, And, Or, Xor, CompareStore, UnsignedMin, UnsignedMax, Exchange, Alloc, Consume };
std::optional<Reduction> reductionOf(uint32_t code, bool returning) {
    constexpr Reduction kPlain[] = {Reduction::Add, Reduction::Min, Reduction::Max, Reduction::And, Reduction::Or,
                                    Reduction::Xor, Reduction::CompareStore, Reduction::UnsignedMin,
                                    Reduction::UnsignedMax};
    constexpr Reduction kReturning[] = {Reduction::Add, Reduction::Min, Reduction::Max, Reduction::And,
                                        Reduction::Or, Reduction::Xor, Reduction::Exchange, Reduction::Alloc,
                                        Reduction::Consume, Reduction::CompareStore, Reduction::UnsignedMin,
                                        Reduction::UnsignedMax};
    if (returning) {
        return code < std::size(kReturning) ? std::optional(kReturning[code]) : std::nullopt;
    }
    return code < std::size(kPlain) ? std::optional(kPlain[code]) : std::nullopt;
}

// The word after the reduction: a compare stores next where the word equals v.
uint32_t reduced(Reduction r, bool signedForm, uint32_t old, uint32_t v, uint32_t next) {
    const auto s = [](uint32_t x) { return static_cast<int32_t>(x); };
    switch (r) {
    case Reduction::Add: return old + v;
    case Reduction::Min: return signedForm ? static_cast<uint32_t>(std::min(s(old), s(v))) : std::min(old, v);
    case Reduction::Max: return signedForm ? static_cast<uint32_t>(std::max(s(old), s(v))) : std::max(old, v);
    case Reduction::And: return old & v;
    case Reduction::Or: return old | v;
    case Reduction::Xor: return old ^ v;
    case Reduction::CompareStore: return old == v ? next : old;
    case Reduction::UnsignedMin: return std::min(old, v);
    case Reduction::UnsignedMax: return std::max(old, v);
    case Reduction::Exchange: return v;
    case Reduction::Alloc: return old + 1;
    case Reduction::Consume: return old - 1;
    }
    return old;
}

// The shared-memory word offset of SM_RD_IND and SM_WR_IND: its bits 0-3 in bits 20-23,
// bits 4-11 in bits 12-19.
uint32_t sharedOffset(uint64_t word) { return euBits(word, 20, 23) | euBits(word, 12, 19) << 4; }

}  // namespace

struct EuEvaluator::Step {
    const EuCodeWord& code;
    EuWord f;
    uint32_t op;
    uint32_t attributes;
    EuTraceStep trace;
    std::string problem;  // set when the word cannot be run
    EuRunEnd end = EuRunEnd::Fault;

    bool notModelled(const std::string& what) {
        problem = what;
        end = EuRunEnd::NotModelled;
        return false;
    }
    bool fault(const std::string& what) {
        problem = what;
        end = EuRunEnd::Fault;
        return false;
    }
    bool has(uint32_t attribute) const { return (attributes & attribute) != 0; }
    bool bit(unsigned n) const { return (code.word >> n) & 1; }
    uint32_t repeat() const { return f.repeat; }
};

EuEvaluator::EuEvaluator(std::vector<EuCodeWord> code) : code_(std::move(code)) {
    predicates_[kLiveLanes] = true;
}

uint32_t EuEvaluator::reg(uint32_t reg) const {
    const auto found = general_.find(reg);
    return found == general_.end() ? 0 : found->second;
}

bool EuEvaluator::predicate(uint32_t p) const {
    const auto found = predicates_.find(p);
    return found != predicates_.end() && found->second;
}

size_t EuEvaluator::indexOf(uint32_t address) const {
    for (size_t i = 0; i < code_.size(); ++i) {
        if (code_[i].address == address) {
            return i;
        }
    }
    return code_.size();
}

EuRunResult EuEvaluator::run(uint32_t stepLimit) {
    size_t pc = 0;
    for (uint32_t steps = 0; pc < code_.size() && !finished_; ++steps) {
        if (steps == stepLimit) {
            return {EuRunEnd::Fault, "no end after " + std::to_string(stepLimit) + " words", code_[pc].address};
        }
        const EuWord f = readEuWord(code_[pc].word);
        const uint32_t op = opcodeOf(f);
        const auto attributes = kAttributes.find(op);
        Step step{code_[pc], f, op, 0, {code_[pc].address, code_[pc].word, {}}, {}};
        if (attributes == kAttributes.end() && !isSample(op)) {
            return {EuRunEnd::NotModelled, "opcode " + hexText(op), step.code.address};
        }
        step.attributes = attributes == kAttributes.end() ? 0 : attributes->second;
        const bool inDelaySlot = pending_;
        const bool setsFlagsNow = !isThreeSource(op) && setsFlags(op) && step.bit(29) &&
                                  !(f.predReg != 0 && predicate(f.predReg) == (f.predNegate != 0));
        if (!execute(step)) {
            return {step.end, step.problem + " (opcode " + hexText(op) + ")", step.code.address};
        }
        comboFlagsSet_ = f.pair != 0 && (comboFlagsSet_ || setsFlagsNow);
        handOnComboResult(f.pair, f.bundle);
        trace_.push_back(step.trace);
        if (inDelaySlot && delayLeft_ > 0) {
            --delayLeft_;
        }
        if (pending_ && delayLeft_ == 0) {
            pending_ = false;
            pc = indexOf(pendingTarget_);
            if (pc == code_.size()) {
                return {EuRunEnd::Fault, "branch to " + std::to_string(pendingTarget_) + " outside the code",
                        step.code.address};
            }
            continue;
        }
        ++pc;
    }
    return {};
}

bool EuEvaluator::execute(Step& step) {
    const uint32_t p = step.f.predReg;
    if (p != 0 && predicate(p) == (step.f.predNegate != 0)) {
        return true;
    }
    switch (step.op) {
    case kNop:
    case kCut:
    case kEmitalpha:
    case kSync:
    case kGmSync:
    case kSmEx:
    case kGmEx: return true;  // one lane orders nothing; an extension runs with its reduction
    case kJump:
    case kB:
    case kBl:
    case kIfany:
    case kIfall:
    case kBr: return branch(step);
    case kCld:
    case kCldIo:
    case kCldIco: return loadConstant(step);
    case kIld:
    case kIldIo:
    case kIldIv:
    case kIldIvo: return loadInput(step, step.op == kIldIo || step.op == kIldIvo, 0);
    case kRegisterCopy: return copyRegister(step);
    case kIldSgv: return loadSystemValue(step);
    case kIntpConst:
    case kIntpLinear:
    case kIntpCentroid: return loadInput(step, step.f.src0File == kFileIndexed, euBits(step.code.word, 22, 23));
    case kIntpMovpos:
    case kIntpMovmsk:
    case kIntpMovidx: return loadPixelValue(step);
    case kItml:
    case kItms: return accessMemory(step, step.op == kItms);
    case kLdtInd:
    case kSttInd:
    case kLdrInd:
    case kStrInd:
    case kLdsInd:
    case kStsInd: return accessUav(step);
    case kSmRdInd:
    case kSmWrInd: return accessShared(step);
    case kSmReduInd:
    case kSmReduiInd:
    case kGmReduInd:
    case kGmReduiInd: return reduce(step);
    case kEmit:
    case kEmitcut:
    case kEmitclr:
    case kEmitz:
    case kEmitmsk: return emit(step);
    case kEmitIo: return emitIndexed(step);
    case kImul32: return multiply(step);
    case kFmac: return multiplyAccumulate(step);
    case kMovimm: return moveImmediate(step);
    case kLpcmp:
    case kLpcmpi: return countLoop(step);
    case kIldIvl: return loadInput(step, false, 0);
    default: return isSample(step.op) ? sample(step) : alu(step);
    }
}

bool EuEvaluator::readsConditionRegister(uint32_t reg, uint32_t file) const {
    return file == kFileSpecial && comboFlagsSet_ && reg >= kConditionRegisterFirst && reg <= kConditionRegisterLast;
}

bool EuEvaluator::readSource(Step& step, uint32_t reg, uint32_t file, uint32_t i, uint32_t* pBits) {
    if (file == kFileGeneral || file == kFileNoRepeat) {
        const uint32_t r = file == kFileGeneral ? reg + i : reg;
        const auto found = general_.find(r);
        if (found == general_.end()) {
            return step.fault("reads R" + std::to_string(r) + " never written");
        }
        *pBits = found->second;
        return true;
    }
    if (file == kFileIndexed) {
        return step.notModelled("an indexed operand");
    }
    if (reg == kAbsent) {
        return step.fault("reads the absent operand");
    }
    if (readsConditionRegister(reg, file)) {
        *pBits = predicate(kFirstFlagPredicate + reg - kConditionRegisterFirst) ? kTrue : 0;
        return true;
    }
    if (reg > kConditionRegisterFirst && reg <= kConditionRegisterLast) {
        return step.fault("reads condition register " + std::to_string(reg) +
                          " that no earlier word of its combo set");
    }
    if (reg < kPredicates) {
        *pBits = predicate(reg) ? kTrue : 0;
        return true;
    }
    if (reg >= kPredefinedFirst && reg < kPredefinedFirst + 8) {
        *pBits = kPredefinedConstants[reg - kPredefinedFirst];
        return true;
    }
    if (reg == kReturnAddress) {
        *pBits = returnAddress_;
        return true;
    }
    if (isCounter(reg)) {
        if (!lookUp(counters_, reg, pBits)) {
            return step.fault("reads counter register " + hexText(reg) + " never set");
        }
        return true;
    }
    if (reg == kIfwd || reg == kCc || reg == kOpb || reg == kSfwd) {
        // One loaded channel serves every repetition of its reader.
        const auto found = forwarding_.find({reg, reg == kCc && loadedChannels_ == 1 ? 0 : i});
        if (found == forwarding_.end()) {
            return step.fault("reads forwarding register " + std::to_string(reg) + " never written");
        }
        *pBits = found->second;
        return true;
    }
    return step.notModelled("file 2 register " + std::to_string(reg));
}

void EuEvaluator::handOnComboResult(uint32_t pair, uint32_t bundle) {
    if (pair != 0) {
        return;
    }
    // The combo ends; when the group goes on, its register result goes to the next combo.
    for (const auto& [i, bits] : bundle != 0 ? comboResult_ : std::map<uint32_t, uint32_t>{}) {
        forwarding_[{kIfwd, i}] = bits;
        forwarding_[{kOpb, i}] = bits;
    }
    comboResult_.clear();
}

bool EuEvaluator::write(Step& step, uint32_t reg, uint32_t file, uint32_t i, uint32_t bits) {
    // A word linked to the next word of its combo hands its result on through SFWD; the
    // combo's register result goes on to the next combo of its group (handOnComboResult).
    if (reg == step.f.dstReg && file == step.f.dstFile) {
        if (step.f.pair != 0) {
            forwarding_[{kSfwd, i}] = bits;
        }
        if (file == kFileGeneral || file == kFileIndexed) {
            comboResult_[i] = bits;
        } else if (file == kFileSpecial && (reg == kIfwd || reg == kOpb)) {
            comboResult_.clear();  // the combo hands on what it wrote there itself
        }
    }
    if (file == kFileGeneral) {
        general_[reg + i] = bits;
        step.trace.writes.emplace_back(reg + i, bits);
        return true;
    }
    if (file == kFileIndexed) {
        uint32_t named = 0;
        return readSource(step, reg, kFileGeneral, 0, &named) && write(step, named, kFileGeneral, i, bits);
    }
    if (file != kFileSpecial) {
        return step.notModelled("a destination in file " + std::to_string(file));
    }
    if (reg == kAbsent) {
        return true;
    }
    if (reg < kPredicates) {
        predicates_[reg] = bits != 0;
        return true;
    }
    if (reg == kIfwd || reg == kCc || reg == kOpb || reg == kSfwd) {
        forwarding_[{reg, i}] = bits;
        return true;
    }
    if (reg == kReturnAddress) {  // a subroutine's restore of its caller's return address
        returnAddress_ = bits;
        return true;
    }
    if (isCounter(reg)) {
        counters_[reg] = bits;
        return true;
    }
    return step.notModelled("a destination in file 2 register " + std::to_string(reg));
}

bool EuEvaluator::alu(Step& step) {
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        if (!aluLane(step, i)) {
            return false;
        }
    }
    return true;
}

bool EuEvaluator::aluLane(Step& step, uint32_t i) {
    const EuWord& f = step.f;
    const uint32_t op = step.op;
    const bool integer = step.has(kInteger) || op == kFxtfl;
    const bool flushes = !integer && !isMove(op) && op != kFltfx;
    const bool immediateForm = step.has(kImmediateForm);
    uint32_t v[3] = {};
    const auto source = [&](uint32_t s, uint32_t reg, uint32_t file, uint32_t modifier) {
        uint32_t raw = 0;
        if (!readSource(step, reg, file, i, &raw)) {
            return false;
        }
        // A predicate read with the negate bit is its complement, as the MIR reads it.
        const bool predicate = (file == kFileSpecial && reg < kPredicates) || readsConditionRegister(reg, file);
        v[s] = predicate ? ((modifier & 1) != 0 ? raw ^ kTrue : raw) : withModifier(raw, modifier, integer);
        v[s] = flushes && !predicate ? flushed(v[s]) : v[s];
        return true;
    };
    if (!source(0, f.src0Reg, f.src0File, f.src0Mod)) {
        return false;
    }
    if (step.has(kImmediate16)) {
        v[1] = op == kIcmpi ? euBits(step.code.word, 12, 24) : immediateForm ? euBits(step.code.word, 12, 21) : f.imm16;
    } else if (step.has(kSource1) && !source(1, f.src1Reg, f.src1File, immediateForm ? 0 : f.src1Mod)) {
        return false;
    }
    if (isThreeSource(op) && !source(2, f.opcodeLow, f.src2File, f.src2Mod)) {
        return false;
    }
    const uint32_t shift6 = immediateForm ? euBits(step.code.word, 22, 27) : 0;
    const int32_t shift = shift6 & 0x20 ? static_cast<int32_t>(shift6) - 64 : static_cast<int32_t>(shift6);
    const bool signedForm = f.signedOp != 0;
    uint32_t result = 0;
    if (isMove(op)) {
        result = v[0];
    } else if (op == kFcmp) {
        result = compareFloats(f.compare, asFloat(v[0]), asFloat(v[1])) ? kTrue : 0;
    } else if (op == kIcmp || op == kIcmpi) {
        const bool holds = signedForm ? compareValues(f.compare, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]))
                                      : compareValues(f.compare, v[0], v[1]);
        result = holds ? kTrue : 0;
    } else if (op == kFltfx || op == kFxtfl) {
        const bool address = op == kFltfx && v[1] == kFloatToAddress;
        const bool fixed = op == kFxtfl && v[1] == kDomainPointWord;
        const bool known = v[1] == kFloatToInteger || address || fixed || (op == kFxtfl && v[1] == kIntegerToFloat);
        if (!known) {
            return step.notModelled("conversion control word " + hexText(v[1]));
        }
        result = fixed            ? asBits(fixedToFloat(v[0], v[1]))
                 : address        ? floatToInteger(rounded(v[0], kRoundDown), signedForm)
                 : op == kFltfx ? floatToInteger(v[0], signedForm)
                              : asBits(signedForm ? static_cast<float>(static_cast<int32_t>(v[0])) : static_cast<float>(v[0]));
    } else if (op == kRound) {
        if ((v[1] & 0x3FFF) != kRoundSelector) {
            return step.notModelled("ROUND control " + hexText(v[1]));
        }
        result = rounded(v[0], (v[1] >> 14) & 3);
    } else if (!integerResult(op, signedForm, shift, v[0], v[1], &result) && !floatResult(op, v[0], v[1], v[2], &result)) {
        return step.notModelled("the operation");
    }
    if (scales(op) && !integer && f.dstScale != 0) {
        result = asBits(asFloat(result) * static_cast<float>(1u << f.dstScale));
    }
    const bool floatKind = !integer && op != kFltfx && !isCompare(op);
    if (f.saturate && floatKind) {
        const float x = asFloat(result);
        result = !(x > 0) ? 0 : x >= 1.0f ? asBits(1.0f) : result;
    }
    if (!isThreeSource(op) && setsFlags(op) && step.bit(29)) {
        setSignFlags(result, floatKind);
        if (op == kIadd || op == kIaddi) {
            predicates_[kCarryFlag] = (static_cast<uint64_t>(v[0]) + v[1]) >> 32 != 0;
        } else if (op == kIsub || op == kIsubi) {
            predicates_[kCarryFlag] = v[0] < v[1];
        } else if (op == kFmov) {
            predicates_[kInfiniteFlag] = std::isinf(asFloat(v[0]));
            predicates_[kNanFlag] = std::isnan(asFloat(v[0]));
        }
    }
    return write(step, f.dstReg, f.dstFile, i, result);
}

// B, BL, IFANY and IFALL whose source 0 is a predicate branch when it holds (one lane:
// any and all are that lane's); bit 0 of the source's modifier negates it. P0 always holds.
bool EuEvaluator::conditionHolds(Step& step) {
    const bool conditional = step.op == kB || step.op == kBl || step.op == kIfany || step.op == kIfall;
    const bool condition = readsConditionRegister(step.f.src0Reg, step.f.src0File);
    if (!conditional || step.f.src0File != kFileSpecial || (step.f.src0Reg >= kPredicates && !condition)) {
        return true;
    }
    const uint32_t p = condition ? kFirstFlagPredicate + step.f.src0Reg - kConditionRegisterFirst : step.f.src0Reg;
    const bool holds = p == kAlwaysPredicate || predicate(p);
    return holds != ((step.f.src0Mod & 1) != 0);
}

// JUMP: 32-bit displacement, 0 the program's end. The others: the 18-bit displacement and
// the delay-slot count; one lane takes a branch whenever its predicate lets it run and its
// condition holds.
bool EuEvaluator::branch(Step& step) {
    const uint32_t address = step.code.address;
    if (step.op == kJump) {
        const auto displacement = static_cast<int32_t>(step.f.imm32);
        if (displacement == 0) {
            finished_ = true;
            return true;
        }
        pending_ = true;
        pendingTarget_ = address + static_cast<uint32_t>(displacement);
        delayLeft_ = 0;
        return true;
    }
    if (pending_) {
        return step.notModelled("a branch in a delay slot");
    }
    const uint32_t delay = step.f.delaySlots;
    if (!conditionHolds(step)) {
        return true;
    }
    if (step.op == kBr) {
        // Without a source 1 the return goes to the return address.
        if (step.f.src1Reg == kAbsent && step.f.src1File == kFileSpecial) {
            pendingTarget_ = returnAddress_;
        } else if (!readSource(step, step.f.src1Reg, step.f.src1File, 0, &pendingTarget_)) {
            return false;
        }
    } else {
        pendingTarget_ = address + static_cast<uint32_t>(step.f.branchDisplacement);
        if (step.op == kBl) {
            returnAddress_ = address + 1 + delay;
        }
    }
    pending_ = true;
    delayLeft_ = delay;
    return true;
}

// CLD: the constant its address word names: channel at bit 20, register below bit 12; the
// group at bit 12, or, with bit 22, 16 plus the group's two low bits there. CLD_IO: the
// element that source 0's integer plus the signed nine-bit offset (bits 23-31) names in
// the buffer of bits 12-19, from the channel in bits 20-21. CLD_ICO: the same element in
// the buffer whose number the general register of bits 12-19 holds. Buffer 255 is the
// D3D9 float constants, c0 to c255, sixteen to a group. All leave the value in CC.
bool EuEvaluator::loadConstant(Step& step) {
    uint32_t first = 0;
    if (step.op == kCld) {
        const uint32_t address = step.f.imm32;
        const uint32_t group = (address & (1u << 22)) ? 16 + ((address >> 12) & 3) : (address >> 12) & 0xFF;
        first = 16384 * group + 4 * (address & 0xF) + ((address >> 20) & 3);
    } else {
        uint32_t index = 0;
        if (!readSource(step, step.f.src0Reg, step.f.src0File, 0, &index)) {
            return false;
        }
        const uint32_t offset = euBits(step.code.word, 23, 31);
        const int32_t signedOffset = offset & 0x100 ? static_cast<int32_t>(offset) - 0x200 : static_cast<int32_t>(offset);
        const uint32_t element = index + static_cast<uint32_t>(signedOffset);
        uint32_t buffer = euBits(step.code.word, 12, 19);
        if (step.op == kCldIco && !readSource(step, buffer, kFileGeneral, 0, &buffer)) {
            return false;
        }
        first = buffer == kFloatConstantFile ? 16384 * (element / 16) + 4 * (element % 16)
                                             : 16384 * buffer + 4 * element;
        first += euBits(step.code.word, 20, 21);
    }
    loadedChannels_ = step.repeat() + 1;
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        const uint32_t index = (first & ~3u) | ((first + i) & 3);
        const auto found = constants_.find(index);
        if (found == constants_.end()) {
            return step.fault("loads constant " + std::to_string(index) + " never set");
        }
        forwarding_[{kCc, i}] = found->second;
        if (!write(step, step.f.dstReg, step.f.dstFile, i, found->second)) {
            return false;
        }
    }
    return true;
}

// ILD: input register source 0 (ILD_IO: the register whose integer names it), in a
// geometry shader of the vertex its bits 12-19 name (ILD_IV: of the vertex the register
// there holds); INTP: input register source 0 from the start channel (indexed, file 1:
// the register whose integer names it). Channels i of the repeat follow.
bool EuEvaluator::loadInput(Step& step, bool indexed, uint32_t first) {
    uint32_t reg = step.f.src0Reg;
    // An indexed interpolation's source 0 (file 1) is the general register holding the index.
    const uint32_t indexFile = step.f.src0File == kFileIndexed ? kFileGeneral : step.f.src0File;
    if (indexed && !readSource(step, step.f.src0Reg, indexFile, 0, &reg)) {
        return false;
    }
    const bool perVertex = !vertexInputs_.empty() && step.op != kIntpConst && step.op != kIntpLinear &&
                           step.op != kIntpCentroid;
    uint32_t vertex = euBits(step.code.word, 12, 19);
    if ((step.op == kIldIv || step.op == kIldIvo) && !readSource(step, step.f.src1Reg, step.f.src1File, 0, &vertex)) {
        return false;
    }
    if (step.op == kIldIvl && !readSource(step, vertex, kFileSpecial, 0, &vertex)) {
        return false;
    }
    const uint32_t group = euBits(step.code.word, 22, 23);
    // A group read back from emits reads the record of its vertex among those closed.
    const auto readBack = readBack_.find(group);
    const std::vector<std::map<EuOutputKey, uint32_t>>* pRecords = nullptr;
    if (readBack != readBack_.end()) {
        const auto records = groupVertices_.find(readBack->second);
        if (records == groupVertices_.end() || vertex >= records->second.size()) {
            return step.fault("loads vertex " + std::to_string(vertex) + " of input group " + std::to_string(group) +
                              " before it was emitted");
        }
        pRecords = &records->second;
    }
    // A plain fetch of a whole register fetches its element count of further inputs into
    // the registers that follow.
    const uint32_t elements = step.op == kIld ? euBits(step.code.word, 20, 21) : 0;
    for (uint32_t e = 0; e <= elements; ++e) {
        for (uint32_t i = 0; i <= step.repeat(); ++i) {
            const uint32_t index = 4 * (reg + e) + first + i;
            uint32_t bits = 0;
            const bool found = pRecords != nullptr ? lookUp((*pRecords)[vertex], {EuOutputKind::Slot, index}, &bits)
                               : perVertex ? lookUp(vertexInputs_, {vertex + kVerticesPerGroup * group, index}, &bits)
                                           : lookUp(inputs_, index, &bits);
            if (!found) {
                return step.fault("loads input " + std::to_string(index) + " never set");
            }
            if (!write(step, step.f.dstReg + 4 * e, step.f.dstFile, i, bits)) {
                return false;
            }
        }
    }
    return true;
}

// ILD_SGV: channels 0 to the repeat count of the system value that source 0 names.
bool EuEvaluator::loadSystemValue(Step& step) {
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        uint32_t bits = 0;
        if (!lookUp(systemValues_, {step.f.src0Reg, i}, &bits)) {
            return step.fault("loads system value " + std::to_string(step.f.src0Reg) + " channel " +
                              std::to_string(i) + " never set");
        }
        if (!write(step, step.f.dstReg, step.f.dstFile, i, bits)) {
            return false;
        }
    }
    return true;
}

// INTP_MOVPOS: the position's y where field bit 8 (word bit 20) is set, else its x;
// INTP_MOVMSK: the coverage; INTP_MOVIDX: the sample index. One value each.
bool EuEvaluator::loadPixelValue(Step& step) {
    if (step.repeat() != 0) {
        return step.notModelled("a repeat count");
    }
    const uint32_t value = step.op == kIntpMovmsk   ? kCoverage
                           : step.op == kIntpMovidx ? kSampleIndex
                           : step.bit(20)           ? kPixelY
                                                    : kPixelX;
    uint32_t bits = 0;
    if (!lookUp(pixel_, value, &bits)) {
        return step.fault("reads a pixel value never set");
    }
    return write(step, step.f.dstReg, step.f.dstFile, 0, bits);
}

// The address register (ITMS: the destination field; ITML: source 0; none when absent)
// counts elements of four channels; the 16-bit field counts channels.
bool EuEvaluator::accessMemory(Step& step, bool store) {
    const uint32_t reg = store ? step.f.dstReg : step.f.src0Reg;
    const uint32_t file = store ? step.f.dstFile : step.f.src0File;
    uint32_t address = 0;
    if (!(file == kFileSpecial && reg == kAbsent) && !readSource(step, reg, file, 0, &address)) {
        return false;
    }
    const uint32_t base = 4 * address + step.f.imm16;
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        if (store) {
            uint32_t data = 0;
            if (!readSource(step, step.f.src0Reg, step.f.src0File, i, &data)) {
                return false;
            }
            memory_[base + i] = data;
            continue;
        }
        const auto found = memory_.find(base + i);
        if (found == memory_.end()) {
            return step.fault("loads memory channel " + std::to_string(base + i) + " never stored");
        }
        if (!write(step, step.f.dstReg, step.f.dstFile, i, found->second)) {
            return false;
        }
    }
    return true;
}

// The address of a UAV access: source 0's registers for the repeat count, read before
// the access writes anything.
bool EuEvaluator::readAddress(Step& step, Lanes* pAddress) {
    for (uint32_t k = 0; k <= step.repeat(); ++k) {
        if (!readSource(step, step.f.src0Reg, step.f.src0File, k, &(*pAddress)[k])) {
            return false;
        }
    }
    return true;
}

// The word of channel c that an access to u# u names by its address: a raw UAV's byte
// offset, a structured UAV's index and byte offset by its stride, a typed UAV's
// coordinates.
bool EuEvaluator::uavWord(Step& step, uint32_t u, const Lanes& address, uint32_t c, uint32_t** ppWord) {
    if (uavs_.typedCoordinates.count(u) != 0) {
        *ppWord = &uavs_.typed[{u, address}][c];
        return true;
    }
    const auto stride = uavs_.uavStride.find(u);
    if (stride != uavs_.uavStride.end() && step.repeat() == 0) {
        return step.fault("a structured UAV addressed by one coordinate");
    }
    const uint32_t byte = stride == uavs_.uavStride.end() ? address[0] : address[0] * stride->second + address[1];
    *ppWord = &uavs_.uav[{u, byte / 4 + c}];
    return true;
}

// LDT_IND, LDR_IND, LDS_IND into destination + c, STT_IND, STR_IND, STS_IND from source 1
// + c, for the channels c of the field's mask.
bool EuEvaluator::accessUav(Step& step) {
    const uint32_t mask = euBits(step.code.word, 22, 25);
    const uint32_t u = euBits(step.code.word, 26, 28);
    const bool store = step.op == kSttInd || step.op == kStrInd || step.op == kStsInd;
    Lanes address = {};
    if (!readAddress(step, &address)) {
        return false;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        uint32_t* pWord = nullptr;
        if (((mask >> c) & 1) == 0) {
            continue;
        }
        if (!uavWord(step, u, address, c, &pWord)) {
            return false;
        }
        if (store ? !readSource(step, step.f.src1Reg, step.f.src1File, c, pWord)
                  : !write(step, step.f.dstReg, step.f.dstFile, c, *pWord)) {
            return false;
        }
    }
    return true;
}

// SM_RD_IND and SM_WR_IND, each lane of the repeat at its own address register.
bool EuEvaluator::accessShared(Step& step) {
    const bool store = step.op == kSmWrInd;
    const uint32_t offset = sharedOffset(step.code.word);
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        uint32_t address = 0;
        if (!(store ? readSource(step, step.f.dstReg, step.f.dstFile, i, &address)
                    : readSource(step, step.f.src0Reg, step.f.src0File, i, &address))) {
            return false;
        }
        uint32_t& word = shared_[address + offset];
        if (store ? !readSource(step, step.f.src0Reg, step.f.src0File, i, &word)
                  : !write(step, step.f.dstReg, step.f.dstFile, i, word)) {
            return false;
        }
    }
    return true;
}

// The new value of a compare: source 0 of the GM_EX or SM_EX after the reduction.
bool EuEvaluator::extensionValue(Step& step, uint32_t* pBits) {
    const size_t next = static_cast<size_t>(&step.code - code_.data()) + 1;
    const uint32_t extension = step.op == kGmReduInd || step.op == kGmReduiInd ? kGmEx : kSmEx;
    if (next == code_.size() || opcodeOf(readEuWord(code_[next].word)) != extension) {
        return step.fault("a compare without its extension");
    }
    const EuWord ex = readEuWord(code_[next].word);
    return readSource(step, ex.src0Reg, ex.src0File, 0, pBits);
}

// A reduction on channel 0 of a UAV word or on the shared word at source 0; alloc and
// consume on the UAV's counter, without address or value.
bool EuEvaluator::reduce(Step& step) {
    const bool returning = step.op == kGmReduiInd || step.op == kSmReduiInd;
    const uint32_t code = euBits(step.code.word, 32, 35);
    const std::optional<Reduction> r = reductionOf(code, returning);
    if (!r) {
        return step.notModelled("reduction code " + std::to_string(code));
    }
    const bool counter = *r == Reduction::Alloc || *r == Reduction::Consume;
    const bool shared = step.op == kSmReduInd || step.op == kSmReduiInd;
    uint32_t* pWord = nullptr;
    if (counter && shared) {
        return step.notModelled("a counter in shared memory");
    }
    if (counter) {
        pWord = &uavs_.counters[euBits(step.code.word, 26, 28)];
    } else if (shared) {
        uint32_t address = 0;
        if (!readSource(step, step.f.src0Reg, step.f.src0File, 0, &address)) {
            return false;
        }
        pWord = &shared_[address];
    } else {
        Lanes address = {};
        if (!readAddress(step, &address) || !uavWord(step, euBits(step.code.word, 26, 28), address, 0, &pWord)) {
            return false;
        }
    }
    uint32_t v = 0, next = 0;
    if ((!counter && !readSource(step, step.f.src1Reg, step.f.src1File, 0, &v)) ||
        (*r == Reduction::CompareStore && !extensionValue(step, &next))) {
        return false;
    }
    const uint32_t old = *pWord;
    *pWord = reduced(*r, step.f.signedOp != 0, old, v, next);
    return !returning || write(step, step.f.dstReg, step.f.dstFile, 0, *r == Reduction::Consume ? *pWord : old);
}

// EMIT, EMITCUT: output slot bits 22-26; EMITCLR: render target bits 22-26; EMITZ: the
// depth; each from the first channel of the mask (bits 12-15) for the repeat count.
// EMITMSK: a zero source kills the lane.
bool EuEvaluator::emit(Step& step) {
    if (step.op == kEmitmsk) {
        uint32_t mask = 0;
        if (!readSource(step, step.f.src0Reg, step.f.src0File, 0, &mask)) {
            return false;
        }
        killed_ = killed_ || mask == 0;
        return true;
    }
    const uint32_t mask = step.f.sampleMask;
    const uint32_t first = mask == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(mask));
    const uint32_t slot = euBits(step.code.word, 22, 26);
    const EuOutputKind kind = step.op == kEmitclr ? EuOutputKind::Colour
                              : step.op == kEmitz ? EuOutputKind::Depth
                                                  : EuOutputKind::Slot;
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        uint32_t bits = 0;
        if (!readSource(step, step.f.src0Reg, step.f.src0File, i, &bits)) {
            return false;
        }
        const EuOutputKey key = {kind, kind == EuOutputKind::Depth ? 0 : 4 * slot + first + i};
        outputs_[key] = bits;
        vertex_[key] = bits;
        if (kind == EuOutputKind::Slot && step.bit(16)) {
            sendToGroup(euBits(step.code.word, 18, 21), key.second, bits);
        }
    }
    if ((step.op == kEmit || step.op == kEmitcut) && step.bit(17)) {
        vertices_.push_back(std::move(vertex_));
        vertexStreams_.push_back(euBits(step.code.word, 18, 21));
        vertex_.clear();
        closeGroupRecord(euBits(step.code.word, 18, 21));
    }
    return true;
}

void EuEvaluator::sendToGroup(uint32_t group, uint32_t channel, uint32_t bits) {
    groupOutputs_[{group, channel}] = bits;
    groupRecord_[group][{EuOutputKind::Slot, channel}] = bits;
}

void EuEvaluator::closeGroupRecord(uint32_t group) {
    groupVertices_[group].push_back(std::move(groupRecord_[group]));
    groupRecord_.erase(group);
}

// EMIT_IO: the output slot the general register of bits 12-19 holds, the channels from the
// first of bits 22-25 for the repeat count, sent when the valid bit (26) is set into the
// group of bits 28-31; the end bit (27) closes the group's record.
bool EuEvaluator::emitIndexed(Step& step) {
    uint32_t slot = 0;
    if (!readSource(step, euBits(step.code.word, 12, 19), kFileGeneral, 0, &slot)) {
        return false;
    }
    const uint32_t mask = euBits(step.code.word, 22, 25);
    const uint32_t first = mask == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(mask));
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        uint32_t bits = 0;
        if (!readSource(step, step.f.src0Reg, step.f.src0File, i, &bits)) {
            return false;
        }
        if (step.bit(26)) {
            sendToGroup(euBits(step.code.word, 28, 31), 4 * slot + first + i, bits);
        }
    }
    if (step.bit(27)) {
        closeGroupRecord(euBits(step.code.word, 28, 31));
    }
    return true;
}

// The copy word: the general register of bits 0-7 into that of bits 40-47; the word's
// file fields are fixed parts of it.
bool EuEvaluator::copyRegister(Step& step) {
    uint32_t bits = 0;
    return readSource(step, step.f.src0Reg, kFileGeneral, 0, &bits) &&
           write(step, step.f.dstReg, kFileGeneral, 0, bits);
}

// The 64-bit product of the sources' first channel: the low word into the destination,
// the high word into the second destination of bits 32-39 (absent: 0xF0).
bool EuEvaluator::multiply(Step& step) {
    uint32_t v[2] = {};
    if (!readSource(step, step.f.src0Reg, step.f.src0File, 0, &v[0]) ||
        !readSource(step, step.f.src1Reg, step.f.src1File, 0, &v[1])) {
        return false;
    }
    v[0] = withModifier(v[0], step.f.src0Mod, true);
    v[1] = withModifier(v[1], step.f.src1Mod, true);
    const uint64_t product =
        step.f.signedOp ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v[0])) * static_cast<int32_t>(v[1]))
                        : static_cast<uint64_t>(v[0]) * v[1];
    if (!write(step, step.f.dstReg, step.f.dstFile, 0, static_cast<uint32_t>(product))) {
        return false;
    }
    const uint32_t high = step.f.opcodeLow;
    return high == kAbsent || step.f.dstFile == kFileSpecial ||
           write(step, high, kFileGeneral, 0, static_cast<uint32_t>(product >> 32));
}

// FMAC: the sum over the repeat's channels i of source 0 (i) × source 1 (i) (a source of
// file 3 does not advance), each product rounded and added in channel order, into channel
// 0 of the destination alone.
bool EuEvaluator::multiplyAccumulate(Step& step) {
    volatile float sum = 0;
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        uint32_t v[2] = {};
        if (!readSource(step, step.f.src0Reg, step.f.src0File, i, &v[0]) ||
            !readSource(step, step.f.src1Reg, step.f.src1File, i, &v[1])) {
            return false;
        }
        const volatile float product = asFloat(flushed(withModifier(v[0], step.f.src0Mod, false))) *
                                       asFloat(flushed(withModifier(v[1], step.f.src1Mod, false)));
        sum = i == 0 ? product : sum + product;
    }
    float result = sum * static_cast<float>(1u << step.f.dstScale);
    if (step.f.saturate) {
        result = !(result > 0) ? 0.0f : std::min(result, 1.0f);
    }
    if (step.bit(29)) {
        setSignFlags(asBits(result), true);
    }
    return write(step, step.f.dstReg, step.f.dstFile, 0, asBits(result));
}

// N and Z of a flag-setting result: a float result (a denormal being a zero) below zero
// and zero, an integer one by its sign.
void EuEvaluator::setSignFlags(uint32_t result, bool floatResult) {
    predicates_[kNegativeFlag] = floatResult ? asFloat(flushed(result)) < 0 : static_cast<int32_t>(result) < 0;
    predicates_[kZeroFlag] = floatResult ? asFloat(flushed(result)) == 0 : result == 0;
}

// LPCMP and LPCMPI on loop counter n (bits 0-1): the loop fields (the step in bits 2-7,
// bit 23 steps the counter, bit 24 heads the loop and loads index counter n mod 2 from
// it), then the counter compared with source 1 (LPCMPI: the immediate of bits 12-21) into
// the destination.
bool EuEvaluator::countLoop(Step& step) {
    const uint32_t counter = kLoopCounterFirst + euBits(step.code.word, 0, 1);
    uint32_t count = 0;
    if (!readSource(step, counter, kFileSpecial, 0, &count)) {
        return false;
    }
    if (step.bit(24)) {
        counters_[kIndexCounterFirst + (counter & 1)] = count;
    }
    if (step.bit(23)) {
        count += euBits(step.code.word, 2, 7);
        counters_[counter] = count;
    }
    uint32_t limit = euBits(step.code.word, 12, 21);
    if (step.op == kLpcmp && !readSource(step, step.f.src1Reg, step.f.src1File, 0, &limit)) {
        return false;
    }
    const bool holds = step.f.signedOp != 0
                           ? compareValues(step.f.compare, static_cast<int32_t>(count), static_cast<int32_t>(limit))
                           : compareValues(step.f.compare, count, limit);
    return write(step, step.f.dstReg, step.f.dstFile, 0, holds ? kTrue : 0);
}

bool EuEvaluator::moveImmediate(Step& step) {
    for (uint32_t i = 0; i <= step.repeat(); ++i) {
        if (!write(step, step.f.dstReg, step.f.dstFile, i, step.f.imm32)) {
            return false;
        }
    }
    return true;
}

// A SAMP_EX runs with the sample it follows. The sample's operands, from its repeat
// count, and the extension's, then the texel into the channels of the write mask.
bool EuEvaluator::sample(Step& step) {
    if (isSampleExtension(step.op)) {
        return true;
    }
    if (step.f.dynamicResource != 0 || step.f.dynamicSampler != 0) {
        return step.notModelled("a dynamic resource or sampler");
    }
    std::vector<uint32_t> operands;
    for (uint32_t k = 0; k <= step.repeat(); ++k) {
        uint32_t bits = 0;
        if (!readSource(step, step.f.src0Reg, step.f.src0File, k, &bits)) {
            return false;
        }
        operands.push_back(bits);
    }
    uint32_t immediate = 0;
    if (!readExtension(step, &operands, &immediate)) {
        return false;
    }
    std::string why;
    const std::optional<TexelQuery> query =
        textures_.queryOf(step.op & 0xFF, step.f.sampleResource, step.f.sampleSampler, operands, immediate, &why);
    if (!query) {
        return step.notModelled(why);
    }
    const TexelLanes texel = textures_.texel(*query);
    for (uint32_t c = 0; c < 4; ++c) {
        if (((step.f.sampleMask >> c) & 1) != 0 && !write(step, step.f.dstReg, step.f.dstFile, c, texel[c])) {
            return false;
        }
    }
    return true;
}

// The SAMP_EX after the sample, if any: its immediate field (bits 22-34) and the operands
// of its general-register sources.
bool EuEvaluator::readExtension(Step& step, std::vector<uint32_t>* pOperands, uint32_t* pImmediate) {
    const size_t next = static_cast<size_t>(&step.code - code_.data()) + 1;
    if (next == code_.size() || !isSampleExtension(opcodeOf(readEuWord(code_[next].word)))) {
        return true;
    }
    const uint64_t word = code_[next].word;
    const EuWord ex = readEuWord(word);
    *pImmediate = euBits(word, 22, 34);
    for (uint32_t k = 0; ex.src0File == kFileGeneral && k <= ex.repeat; ++k) {
        uint32_t bits = 0;
        if (!readSource(step, ex.src0Reg, ex.src0File, k, &bits)) {
            return false;
        }
        pOperands->push_back(bits);
    }
    for (uint32_t k = 0; ex.src1File == kFileGeneral && k < 4 && general_.count(ex.src1Reg + k) != 0; ++k) {
        pOperands->push_back(general_.at(ex.src1Reg + k));
    }
    return true;
}

}  // namespace kqgtest
