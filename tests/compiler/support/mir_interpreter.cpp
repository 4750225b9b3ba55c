#include "compiler/support/mir_interpreter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "compiler/ir/mir_records.h"

namespace kqgtest {

namespace {

// Opcode words of the subset.
constexpr uint32_t kFmac = 0xE0070802;
constexpr uint32_t kFmad = 0x80070000, kSel = 0x80070200, kFadd = 0x80070800, kFmul = 0xA0070801;
constexpr uint32_t kClamp = 0x80070803, kMax = 0x80070804, kMin = 0x80070805, kFcmp = 0x80070806;
constexpr uint32_t kIcmp = 0x8507088A, kIcmpi = 0x84830C8A, kFrc = 0x80030C00, kFmov = 0x80030C04, kFltfx = 0x80830C07;
constexpr uint32_t kFxtfl = 0x80830C08, kRoundNe = 0x80030C10, kRoundZ = 0x80030C11, kRoundPi = 0x80030C12;
constexpr uint32_t kRoundNi = 0x80030C13, kMov = 0x80030CA6, kMovimm = 0x80411F00, kRcp = 0x80030D00;
constexpr uint32_t kRsq = 0x80030D01, kLog = 0x80030D02, kExp = 0x80030D03;
constexpr uint32_t kItml = 0x84830E00, kItms = 0x84820E01, kCld = 0x84411000, kNop = 0x80401FF8;
constexpr uint32_t kIld = 0x84131100, kIldIo = 0x84131101, kCldIo = 0x84131001;
// The loads of an input vertex by index: the index (source 1) is one scalar for every
// channel loaded.
constexpr uint32_t kIldIv = 0x84071102, kIldIvo = 0x84071103;
// Their forms indexed by the index counter (kind 34) in place of a register.
constexpr uint32_t kIldIol = 0x84131105, kIldIvl = 0x84071106;
constexpr uint32_t kKindInput = 6;
constexpr uint32_t kSampleFamily = 0x80230000, kSampleEx = 0x80260FF0;
constexpr uint32_t kWritesDestination = 0x10000;
constexpr uint32_t kSourceChannelMaskByte = 1, kSourceChannelMaskShift = 5;  // flag bits 13 to 16
constexpr uint32_t kIntpConst = 0x84031400, kIntpLinear = 0x84031401, kIntpCentroid = 0x84031402;
constexpr uint32_t kImul32 = 0x84070400, kIadd = 0x8D0F0884, kIaddi = 0x8C8B0C84, kIsub = 0x8D0F0886;
constexpr uint32_t kIaddIndex = 0x8C8BFFFE;
constexpr uint32_t kImul24 = 0xA5070880, kImul16 = 0xA5070881, kImul24i = 0x84830C80, kImul16i = 0x84830C81;
constexpr uint32_t kIsubi = 0x8C8B0C86, kImax = 0x850F0888, kImin = 0x850F0889, kIclamp = 0x850F088B;
constexpr uint32_t kShl = 0x8507088C, kShr = 0x8507088D, kShli = 0x84830C8C, kShri = 0x84830C8D;
constexpr uint32_t kNor = 0x850F088E, kAnd = 0x850F088F, kOr = 0x850F0890, kXor = 0x850F0891;
constexpr uint32_t kImaxi = 0x848B0C88, kImini = 0x848B0C89, kIclampi = 0x848B0C8B, kNori = 0x848B0C8E;
constexpr uint32_t kAndi = 0x848B0C8F, kOri = 0x848B0C90, kXori = 0x848B0C91;
// Flow: the compare-and-branch forms (B on floats, IB on integers; kinds 0, never, and 7,
// always, read no source), the predicate forms, JUMP, BLI and BLR. A run that takes more
// steps than the limit is taken to run away.
constexpr uint32_t kBReg = 0x82061910, kBlReg = 0x82061911, kIb = 0x86061912, kIbl = 0x86061913;
constexpr uint32_t kBPredicate = 0x82021900, kBlPredicate = 0x82021901, kJump = 0x80401F08, kBli = 0x82061921;
constexpr uint32_t kBlr = 0x82000CA5;
// The loop and early-exit branches of predicated code: taken when their predicate source
// (negated by modifier 1) holds in any or in all lanes, which is the same in one lane.
constexpr uint32_t kIfany = 0x82021902, kIfall = 0x82021903;
// The live lanes and the always-true predicate (MIR numbers): a lane being run is live.
constexpr uint32_t kLiveLanes = 6144, kAlwaysTrue = 6148;
// The emits hand output registers to the output unit; they change nothing the lane keeps.
constexpr uint32_t kOutputEmits[] = {0x80821800, 0x80821801, 0x80821805, 0x80821806, 0x80821807, 0x80821808};
constexpr uint32_t kStepLimit = 100000;

// The loop-counter branch and its compares: loop counter n (kind 33) against source 1,
// with the loop fields (loopCompare: bits 0-5 the step, bit 6 steps the counter, bit 7
// heads the loop and loads index counter n mod 2, kind 34, from the loop counter).
constexpr uint32_t kIblpc = 0x86061914, kLpcmp = 0x80070894, kLpcmpi = 0x80830C94;
constexpr uint32_t kKindLoopCounter = 33, kKindIndexCounter = 34;
// An element channel of an indexable temporary array, indexed by an index counter: the
// operand's secondary kind is the index counter's, its register the counter's number, its
// index register the array's key; the counter plus the index base gives the channel.
constexpr uint32_t kKindArray = 20;
constexpr uint32_t kLpcStepMask = 0x3F, kLpcIncrement = 0x40, kLpcHead = 0x80;

bool isCall(uint32_t op) { return op == kBlReg || op == kIbl || op == kBlPredicate || op == kBli; }
bool isFlow(uint32_t op) {
    return isCall(op) || op == kBReg || op == kIb || op == kBPredicate || op == kJump || op == kBlr || op == kIfany ||
           op == kIfall || op == kIblpc;
}

// UAV and shared-memory operations.
constexpr uint32_t kLdtInd = 0x80131811, kSttInd = 0x80061813;
constexpr uint32_t kLdrInd = 0x80131815, kStrInd = 0x80061817, kLdsInd = 0x80131819, kStsInd = 0x8006181B;
constexpr uint32_t kSmRdInd = 0x8013112A, kSmWrInd = 0x8006112B, kGmReduInd = 0x80061890, kSmReduInd = 0x80061190;
constexpr uint32_t kGmReduiInd = 0x800718B0, kSmReduiInd = 0x800711B0, kGmEx = 0x808218E0, kSmEx = 0x800211C0;
constexpr uint32_t kUnitMemoryOps[] = {kLdtInd, kSttInd, kLdrInd, kStrInd, kLdsInd, kStsInd, kSmRdInd, kSmWrInd,
                                       kGmReduInd, kSmReduInd, kGmReduiInd, kSmReduiInd, kGmEx, kSmEx};
constexpr uint32_t kUavByte = 8;  // flag byte: UAV number, channel mask
constexpr uint32_t kReductionByte = 6;

// The word offset packed in a shared-memory immediate: bits 8-11 its low four bits, bits
// 0-7 the rest.
uint32_t unpackedOffset(uint32_t imm) { return ((imm >> 8) & 0xF) | (imm & 0xFF) << 4; }

// The EU reductions by code: the non-returning list, then the returning one.
uint32_t reduced(uint32_t code, bool returning, bool signedForm, uint32_t old, uint32_t v, uint32_t c) {
    const auto s = [](uint32_t x) { return static_cast<int32_t>(x); };
    switch (code) {
    case 0: return old + v;
    case 1: return signedForm ? static_cast<uint32_t>(std::min(s(old), s(v))) : std::min(old, v);
    case 2: return signedForm ? static_cast<uint32_t>(std::max(s(old), s(v))) : std::max(old, v);
    case 3: return old & v;
    case 4: return old | v;
    case 5: return old ^ v;
    case 6: return returning ? v : (old == v ? c : old);
    case 7: return std::min(old, v);
    case 8: return std::max(old, v);
    case 9: return old == v ? c : old;
    case 10: return std::min(old, v);
    default: return std::max(old, v);
    }
}

// The condition flags an operation that updates them sets: MIR predicates (kind 2).
constexpr uint32_t kNegativeFlag = 0x1410, kZeroFlag = 0x1414, kInfiniteFlag = 0x1418, kCarryFlag = 0x141C,
                   kNanFlag = 0x1420;

constexpr uint32_t kIntegerOperation = 0x04000000;
constexpr uint32_t kConversionWord = 0x47C0;  // the conversion control words evaluated
constexpr uint32_t kIntegerToFloatWord = 0x7C0;  // FXTFL only: itof and utof
constexpr uint32_t kKindGeneral = 0;
constexpr uint32_t kKindPredicate = 2;
// The return-address register: each call writes its own number (counting from 1; 0 before
// any call).
constexpr uint32_t kKindLink = 10, kNoCall = 0;
constexpr size_t kCallStackDepth = 64;
constexpr uint32_t kKindImmediate = 3;
constexpr uint32_t kKindNull = 9;
// The condition-code register: the word a load bound to the reader as a pair loaded for it.
constexpr uint32_t kKindConditionCode = 11;
constexpr uint32_t kKindConstant = 14;
constexpr uint32_t kKindPredefined = 19;
// The EU's predefined-constant file: 0, 1.0, 0.5, all ones, integer 1, 2.0, 4.0, 0.25.
constexpr uint32_t kPredefinedConstants[8] = {0x00000000, 0x3F800000, 0x3F000000, 0xFFFFFFFF,
                                              0x00000001, 0x40000000, 0x40800000, 0x3E800000};
constexpr uint8_t kNoRepeat = 0x20;
constexpr uint32_t kTrue = 0xFFFFFFFF;
constexpr uint32_t kUnpackSource = 0x1201;  // the predicate an unpacking AND reads first
constexpr uint32_t kUnpackBit = 0x20;       // marks its pack position
// The flag byte and bit of an operation that also updates the condition flags, and of a
// combo member that the next member joins in its combo.
constexpr uint32_t kFlagsByte = 5, kUpdatesFlagsBit = 4, kComboLinkBit = 2;
// A member linked to the next member of its combine group (its partner).
constexpr uint32_t kGroupLinkBit = 1;
// The kinds a group's members hand values on through: IFWD and OPB from one combo to the
// next, SFWD from one member to the next of a combo.
constexpr uint32_t kKindIfwd = 5, kKindOpb = 12, kKindSfwd = 18, kKindHardware = 16;
// A group holds at most this many members: a walk along the group links stops there.
constexpr uint32_t kGroupMembers = 8;
// The condition-register kinds: the flags N, Z, infinite, carry and not a number as an
// earlier member of the same combo set them, read without going through the predicates.
constexpr uint32_t kConditionRegisterFirst = 36, kConditionRegisterLast = 40;
bool isConditionRegister(uint32_t kind) { return kind >= kConditionRegisterFirst && kind <= kConditionRegisterLast; }
// A source that reads as all ones or 0 (its complement with modifier 1).
bool readsAsPredicate(uint32_t kind) { return kind == kKindPredicate || isConditionRegister(kind); }
bool updatesFlags(const MIR_INST_EXC* pInst) { return (pInst->flags[kFlagsByte] >> kUpdatesFlagsBit) & 1; }
bool continuesCombo(const MIR_INST_EXC* pInst) { return (pInst->flags[kFlagsByte] >> kComboLinkBit) & 1; }
bool continuesGroup(const MIR_INST_EXC* pInst) { return (pInst->flags[kFlagsByte] >> kGroupLinkBit) & 1; }

float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t asBits(float f) { return std::bit_cast<uint32_t>(f); }

// A denormal becomes a zero of its sign.
uint32_t flushed(uint32_t bits) { return (bits & 0x7F800000) == 0 ? bits & 0x80000000 : bits; }

// Source modifier classes: 1 negate, 2 absolute, 3 negated absolute.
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
    case 2: return v & 0x7FFFFFFF;  // the sign bit alone: |+0| stays +0, a NaN keeps its payload
    case 3: return v | 0x80000000;
    default: return v;
    }
}

// Rounding through a 32-bit integer; infinities, NaN and values beyond the integer range
// (integral already) are kept.
uint32_t roundThroughInteger(uint32_t a, double (*round)(double)) {
    const float f = asFloat(a);
    if (!std::isfinite(f) || std::fabs(f) >= 2147483648.0f) {
        return a;
    }
    return asBits(static_cast<float>(static_cast<int32_t>(round(f))));
}

double nearestTiesAway(double x) { return std::round(x); }
double towardZero(double x) { return std::trunc(x); }
double up(double x) { return std::ceil(x); }
double down(double x) { return std::floor(x); }

template <typename T>
bool compareValues(uint32_t kind, T a, T b) {
    switch (kind) {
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

uint32_t floatToInteger(uint32_t a, bool signedForm) {
    const float f = asFloat(a);
    if (std::isnan(f)) {
        return 0;
    }
    if (signedForm) {
        const double t = std::trunc(static_cast<double>(f));
        return t >= 2147483647.0 ? 0x7FFFFFFF : t <= -2147483648.0 ? 0x80000000 : static_cast<uint32_t>(static_cast<int32_t>(t));
    }
    const double t = std::trunc(static_cast<double>(f));
    return t <= 0 ? 0 : t >= 4294967295.0 ? 0xFFFFFFFF : static_cast<uint32_t>(t);
}

// One lane of the float operations: a, b, c flushed already.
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
    case kFrc: *pResult = asBits(fa - asFloat(roundThroughInteger(a, down))); return true;
    case kRoundNe: *pResult = roundThroughInteger(a, nearestTiesAway); return true;
    case kRoundZ: *pResult = roundThroughInteger(a, towardZero); return true;
    case kRoundPi: *pResult = roundThroughInteger(a, up); return true;
    case kRoundNi: *pResult = roundThroughInteger(a, down); return true;
    case kSel: *pResult = c != 0 ? a : b; return true;
    default: return false;
    }
}

// Ordered: with a NaN only "not equal" holds.
bool compareFloats(uint32_t kind, float a, float b) {
    return std::isnan(a) || std::isnan(b) ? kind == 5 : compareValues(kind, a, b);
}

// One lane of the integer operations; a' is source 0 shifted by the source-0 shift (left
// when positive, right when negative: arithmetically for IADD and ISUB).
bool integerResult(uint32_t op, bool signedForm, int32_t shift, uint32_t a, uint32_t b, uint32_t* pResult) {
    const bool arithmetic = op == kIadd || op == kIaddi || op == kIsub || op == kIsubi;
    if (shift > 0) {
        a <<= (shift & 31);
    } else if (shift < 0) {
        a = arithmetic ? static_cast<uint32_t>(static_cast<int32_t>(a) >> (-shift & 31)) : a >> (-shift & 31);
    }
    const auto sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    switch (op) {
    // IMUL24 keeps the low word of the product; IMUL16 multiplies the low 16 bits of
    // each operand, sign-extended when signed.
    case kImul24:
    case kImul24i: *pResult = a * b; return true;
    case kImul16:
    case kImul16i:
        *pResult = signedForm ? static_cast<uint32_t>(static_cast<int16_t>(a & 0xFFFF) * static_cast<int16_t>(b & 0xFFFF))
                              : (a & 0xFFFF) * (b & 0xFFFF);
        return true;
    case kIadd:
    case kIaddi: *pResult = a + b; return true;
    case kIsub:
    case kIsubi: *pResult = a - b; return true;
    case kImax:
    case kImaxi: *pResult = signedForm ? static_cast<uint32_t>(sa > sb ? sa : sb) : (a > b ? a : b); return true;
    case kImin:
    case kImini: *pResult = signedForm ? static_cast<uint32_t>(sa < sb ? sa : sb) : (a < b ? a : b); return true;
    case kIclamp:
    case kIclampi:
        *pResult = signedForm ? static_cast<uint32_t>(std::min(std::max(sa, 0), sb)) : std::min(a, b);
        return true;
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

bool isMove(uint32_t op) { return op == kFmov || op == kMov || op == kMovimm; }
// Opcode-word bit 18 reads source 1, bit 23 makes it an immediate; one-source operations
// such as RCP have neither.
bool readsSource1(uint32_t op) { return !isMove(op) && (op & (1u << 18 | 1u << 23)) != 0; }
bool isIntegerCompare(uint32_t op) { return op == kIcmp || op == kIcmpi; }
bool isCompare(uint32_t op) { return op == kFcmp || isIntegerCompare(op); }
bool flushesSources(uint32_t op) { return !(op & kIntegerOperation) && !isMove(op) && op != kFltfx && op != kFxtfl; }

// The destination scale: times 2, 4, 8 (codes 1 to 3) or 1/16 to 1/2 (codes 12 to 15).
uint32_t scaled(uint32_t bits, uint32_t code) {
    constexpr float kFactors[16] = {1, 2, 4, 8, 1, 1, 1, 1, 1, 1, 1, 1, 0.0625f, 0.125f, 0.25f, 0.5f};
    return code > 15 || kFactors[code] == 1 ? bits : asBits(asFloat(bits) * kFactors[code]);
}

// The predicates packed beside a word travel with it between registers and memory.
template <typename From, typename To, typename K1, typename K2>
void carryPacked(const From& from, const K1& key, To& to, const K2& into) {
    const auto found = from.find(key);
    if (found != from.end()) {
        to[into] = found->second;
    } else {
        to.erase(into);
    }
}

// Register n advanced by i channels within its four.
uint32_t advanced(uint32_t n, uint32_t i) { return (n & ~3u) | ((n + i) & 3); }

// The constant number (kind 14) a load address names: channel at bit 20, register below
// bit 12; the group at bit 12, or, with bit 22, 16 plus the group's two low bits there.
uint32_t constantOfAddress(uint32_t address) {
    const uint32_t channel = (address >> 20) & 3;
    const uint32_t group = (address & (1u << 22)) ? 16 + ((address >> 12) & 3) : (address >> 12) & 0xFF;
    return 16384 * group + 4 * (address & 0xF) + channel;
}

}  // namespace

// A deterministic mix of an operation and its operands (FNV-1a over the words).
uint32_t MirInterpreter::opaqueMix(uint32_t op, uint32_t salt, const std::vector<uint32_t>& operands) {
    uint32_t h = 2166136261u;
    const auto mix = [&h](uint32_t word) {
        for (uint32_t b = 0; b < 32; b += 8) {
            h = (h ^ ((word >> b) & 0xFF)) * 16777619u;
        }
    };
    mix(op);
    mix(salt);
    for (const uint32_t operand : operands) {
        mix(operand);
    }
    return h;
}

uint32_t MirInterpreter::get(uint32_t kind, uint32_t reg) const {
    const auto found = registers_.find({kind, reg});
    return found == registers_.end() ? 0 : found->second;
}

::testing::AssertionResult MirInterpreter::run(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd) {
    for (const uint32_t fixed : {kLiveLanes, kAlwaysTrue}) {
        if (!has(kKindPredicate, fixed)) {
            set(kKindPredicate, fixed, 1);
        }
    }
    returnPoints_.clear();
    callStack_.clear();
    ccLoad_ = nullptr;
    comboFlagsSet_ = false;
    comboResult_.clear();
    set(kKindLink, 0, kNoCall);
    uint32_t step = 0;
    for (const MIR_INST_EXC* p = pFirst; p != pEnd && p != nullptr && p->opcodeWord != 0; ++step) {
        if (step == kStepLimit) {
            return ::testing::AssertionFailure() << "the run does not end";
        }
        const MIR_INST_EXC* pNext = p->nextInst;
        if (recordTrace_) {
            trace_.push_back({p, {}});
        }
        if (readsConditionCode(p) && !mayReadConditionCode(p)) {
            return ::testing::AssertionFailure() << "reads the condition code that no load bound to it filled (step "
                                                 << step << ")";
        }
        const bool setsFlags = updatesFlags(p) && !laneOff(p);
        stepWrites_.clear();
        ::testing::AssertionResult result = isFlow(p->opcodeWord) ? flow(p, &pNext) : execute(p);
        if (!result) {
            return result << " (step " << step << ")";
        }
        handOnResult(p);
        comboFlagsSet_ = continuesCombo(p) && (comboFlagsSet_ || setsFlags);
        if (p->dst.regKind == kKindConditionCode && (p->opcodeWord & kWritesDestination)) {
            ccLoad_ = p;
        }
        p = pNext;
    }
    return ::testing::AssertionSuccess();
}

// Branches, calls and returns: *ppNext becomes the instruction that runs next (null when
// the main routine returns).
::testing::AssertionResult MirInterpreter::flow(const MIR_INST_EXC* pInst, const MIR_INST_EXC** ppNext) {
    bool taken = false;
    ::testing::AssertionResult result =
        pInst->opcodeWord == kIblpc ? countLoop(pInst, &taken) : branchTaken(pInst, &taken);
    if (!result || !taken) {
        return result;
    }
    const uint32_t op = pInst->opcodeWord;
    if (op == kBlr) {
        if (callStack_.empty()) {
            *ppNext = nullptr;
            return ::testing::AssertionSuccess();
        }
        *ppNext = returnPoints_[callStack_.back() - 1];
        callStack_.pop_back();
        return ::testing::AssertionSuccess();
    }
    if (isCall(op)) {
        const auto entry = routineEntries_.find(pInst->callKeys[0]);
        if (entry == routineEntries_.end()) {
            return ::testing::AssertionFailure() << "a call to target " << pInst->callKeys[0] << " with no routine";
        }
        if (callStack_.size() == kCallStackDepth) {
            return ::testing::AssertionFailure() << "the call stack overflows";
        }
        returnPoints_.push_back(pInst->nextInst);
        const auto call = static_cast<uint32_t>(returnPoints_.size());
        callStack_.push_back(call);
        set(kKindLink, 0, call);
        *ppNext = entry->second;
        return ::testing::AssertionSuccess();
    }
    if (pInst->branchTarget == nullptr) {
        if (op == kJump) {  // the jump to the program's end
            *ppNext = nullptr;
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "a taken branch without a target";
    }
    *ppNext = pInst->branchTarget;
    return ::testing::AssertionSuccess();
}

// Whether the branch goes: never when its lane is off; the compare-and-branch forms by
// their condition (7 always, 0 never) on floats (B, BL) or integers (IB, IBL); the
// predicate forms and BLI by their predicate source; JUMP and BLR always.
::testing::AssertionResult MirInterpreter::branchTaken(const MIR_INST_EXC* pInst, bool* pTaken) const {
    *pTaken = false;
    if (laneOff(pInst)) {
        return ::testing::AssertionSuccess();
    }
    const uint32_t op = pInst->opcodeWord;
    const uint32_t condition = pInst->condCode;
    if (op == kJump || op == kBlr) {
        *pTaken = true;
        return ::testing::AssertionSuccess();
    }
    if (op == kBPredicate || op == kBlPredicate || op == kBli || op == kIfany || op == kIfall) {
        const MIR_SRC_REG& src = pInst->src[0];
        if (!readsAsPredicate(src.regKind)) {
            return ::testing::AssertionFailure() << "a predicate-form branch reads no predicate";
        }
        uint32_t holds = 0;
        ::testing::AssertionResult read = readSource(pInst, src, 0, &holds);
        *pTaken = (holds != 0) != ((src.modifier & 1) != 0);
        return read;
    }
    if (condition == 7 || condition == 0) {
        *pTaken = condition == 7;
        return ::testing::AssertionSuccess();
    }
    uint32_t v[2] = {};
    const bool integer = op == kIb || op == kIbl;
    for (uint32_t s = 0; s < 2; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        uint32_t raw = 0;
        ::testing::AssertionResult read = readSource(pInst, src, 0, &raw);
        if (!read) {
            return read;
        }
        // A branch compares a predicate as its truth value, 0 or 1.
        raw = readsAsPredicate(src.regKind) ? (raw != 0 ? 1 : 0) : raw;
        v[s] = withModifier(raw, src.modifier, integer);
    }
    const bool signedForm = (pInst->flags[0] >> 3) & 1;
    *pTaken = !integer ? compareFloats(condition, asFloat(flushed(v[0])), asFloat(flushed(v[1])))
              : signedForm ? compareValues(condition, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]))
                           : compareValues(condition, v[0], v[1]);
    return ::testing::AssertionSuccess();
}

// What the emit sends: the channels of source 0 that its repetitions read (those it could
// read; an emit changes nothing the lane keeps, so it does not stop the run).
void MirInterpreter::recordEmit(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    EmitRecord record{pInst->opcodeWord, pInst->src[1].regKind == kKindImmediate ? pInst->src[1].regNo : 0,
                      src.regKind, src.regNo, {}};
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        uint32_t bits = 0;
        if (readSource(pInst, src, (src.chanSel & kNoRepeat) ? 0 : i, &bits)) {
            record.values.push_back(bits);
        }
    }
    emits_.push_back(std::move(record));
}

// The instruction the load is bound to (its partner) and the members of the load's group
// after it, until another load fills the register.
bool MirInterpreter::mayReadConditionCode(const MIR_INST_EXC* pInst) const {
    const MIR_INST_EXC* p = ccLoad_ != nullptr ? ccLoad_->partner : nullptr;
    for (uint32_t n = 0; p != nullptr && n < kGroupMembers; ++n) {
        if (p == pInst) {
            return true;
        }
        p = continuesGroup(p) ? p->partner : nullptr;
    }
    return false;
}

// What the instruction wrote to its destination, by channel (0 to 3 from the register it
// names, as the repetitions advance): the register as it names it, before any map, and the
// bits.
std::map<uint32_t, std::pair<uint32_t, uint32_t>> MirInterpreter::resultChannels(const MIR_INST_EXC* pInst) const {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> out;
    const uint32_t kind = pInst->dst.regKind;
    if (kind == kKindArray || kind == kKindNull || (pInst->opcodeWord & kWritesDestination) == 0) {
        return out;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t reg = advanced(pInst->dst.regNo, i);
        const Location where = at(pInst, kind, reg, false);
        for (auto w = stepWrites_.rbegin(); w != stepWrites_.rend(); ++w) {
            if (w->first == where) {
                out[i] = {reg, w->second};
                break;
            }
        }
    }
    return out;
}

// A member linked to the next member of its combo hands its result on through SFWD; a
// combo that its group goes on from hands on its last general-register result (channel by
// channel, the latest member's) through IFWD and OPB, unless it wrote one of those itself.
// The values land where a reader naming the producer's register in those kinds looks.
void MirInterpreter::handOnResult(const MIR_INST_EXC* pInst) {
    const uint32_t kind = pInst->dst.regKind;
    const bool comboGoesOn = continuesCombo(pInst);
    const std::map<uint32_t, std::pair<uint32_t, uint32_t>> results = resultChannels(pInst);
    for (const auto& [i, result] : results) {
        if (comboGoesOn) {
            registers_[at(pInst, kKindSfwd, result.first, false)] = result.second;
        }
        if (kind == kKindGeneral || kind == kKindHardware) {
            comboResult_[i] = result;
        }
    }
    if (!results.empty() && (kind == kKindIfwd || kind == kKindOpb)) {
        comboResult_.clear();
    }
    if (comboGoesOn) {
        return;
    }
    if (continuesGroup(pInst)) {
        for (const auto& [i, result] : comboResult_) {
            registers_[at(pInst, kKindIfwd, result.first, false)] = result.second;
            registers_[at(pInst, kKindOpb, result.first, false)] = result.second;
        }
    }
    comboResult_.clear();
}

bool MirInterpreter::readsConditionCode(const MIR_INST_EXC* pInst) {
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == kKindConditionCode) {
            return true;
        }
    }
    return false;
}

bool MirInterpreter::laneOff(const MIR_INST_EXC* pInst) const {
    const MIR_PREDICATE* pred = pInst->pred;
    const bool activeOnly = activeOnly_ && pred[3].present;
    for (uint32_t slot = activeOnly ? 3 : 0; slot < 4; ++slot) {
        if (pred[slot].present &&
            (value(at(pInst, kKindPredicate, pred[slot].regNo, true)) != 0) == (pred[slot].negate != 0)) {
            return true;
        }
    }
    return false;
}

// The packings of predicates saved in a register channel across a call: an OR of a general
// channel with a predicate that carries a pack position, an AND reading the unpack source
// that carries one.
bool MirInterpreter::packsPredicate(const MIR_INST_EXC* pInst) {
    const uint32_t op = pInst->opcodeWord;
    const uint32_t to = pInst->dst.regKind;
    const uint32_t from = pInst->src[0].regKind;
    return (op == kOr && to == kKindGeneral && pInst->src[1].regKind == kKindPredicate && pInst->immValue > 0 &&
            pInst->immValue < 32) ||
           (op == kAnd && to == kKindPredicate && from == kKindPredicate && pInst->src[0].regNo == kUnpackSource &&
            (pInst->immValue & kUnpackBit) != 0);
}

::testing::AssertionResult MirInterpreter::packPredicate(const MIR_INST_EXC* pInst) {
    const bool pack = pInst->opcodeWord == kOr;
    const MIR_SRC_REG& channel = pack ? pInst->src[0] : pInst->src[1];
    const Location from = at(pInst, channel.regKind, channel.regNo, true);
    const Location to = at(pInst, pInst->dst.regKind, pInst->dst.regNo, false);
    if (!holds(from)) {
        return ::testing::AssertionFailure() << "packs into register " << channel.regNo << " never written";
    }
    const uint32_t packed = packedBits_.count(from) != 0 ? packedBits_.at(from) : 0;
    if (!pack) {
        put(to, (packed >> (pInst->immValue & (kUnpackBit - 1))) & 1);
        return ::testing::AssertionSuccess();
    }
    uint32_t predicate = 0;
    ::testing::AssertionResult read = readSource(pInst, pInst->src[1], 0, &predicate);
    if (!read) {
        return read;
    }
    const uint32_t bit = 1u << pInst->immValue;
    put(to, value(from));
    packedBits_[to] = (packed & ~bit) | (predicate != 0 ? bit : 0);
    return ::testing::AssertionSuccess();
}

// The loop fields' work on loop counter n, then the compare of the counter with source 1
// by the condition; an IBLPC that always branches loops while the counter is below it.
::testing::AssertionResult MirInterpreter::countLoop(const MIR_INST_EXC* pInst, bool* pHolds) {
    *pHolds = false;
    if (laneOff(pInst)) {
        return ::testing::AssertionSuccess();
    }
    const MIR_SRC_REG& counter = pInst->src[0];
    const Location where = at(pInst, kKindLoopCounter, counter.regNo, true);
    if (counter.regKind != kKindLoopCounter || !holds(where)) {
        return ::testing::AssertionFailure() << "counts on no loop counter set";
    }
    const uint32_t fields = pInst->loopCompare;
    if (fields & kLpcHead) {
        put(at(pInst, kKindIndexCounter, counter.regNo & 1, false), value(where));
    }
    if (fields & kLpcIncrement) {
        put(where, value(where) + (fields & kLpcStepMask));
    }
    uint32_t limit = 0;
    ::testing::AssertionResult read = readSource(pInst, pInst->src[1], 0, &limit);
    if (!read) {
        return read;
    }
    const uint32_t condition = pInst->opcodeWord == kIblpc && pInst->condCode == 7 ? 4 : pInst->condCode;
    const bool signedForm = (pInst->flags[0] >> 3) & 1;
    const uint32_t count = value(where);
    *pHolds = signedForm ? compareValues(condition, static_cast<int32_t>(count), static_cast<int32_t>(limit))
                         : compareValues(condition, count, limit);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MirInterpreter::execute(const MIR_INST_EXC* pInst) {
    // The input patch's index add is an IADDI that back-patching rebases later.
    const uint32_t op = pInst->opcodeWord == kIaddIndex ? kIaddi : pInst->opcodeWord;
    if (laneOff(pInst)) {
        return ::testing::AssertionSuccess();
    }
    if (op == kLpcmp || op == kLpcmpi) {
        bool holds = false;
        ::testing::AssertionResult result = countLoop(pInst, &holds);
        if (result) {
            put(at(pInst, pInst->dst.regKind, pInst->dst.regNo, false),
                pInst->dst.regKind == kKindPredicate ? (holds ? 1 : 0) : (holds ? kTrue : 0));
        }
        return result;
    }
    const bool signedForm = (pInst->flags[0] >> 3) & 1;
    const bool integerSources = (op & kIntegerOperation) || op == kFxtfl;
    if (op == kImul32) {
        return multiply(pInst, signedForm);
    }
    if (std::find(std::begin(kOutputEmits), std::end(kOutputEmits), op) != std::end(kOutputEmits)) {
        recordEmit(pInst);
        return ::testing::AssertionSuccess();
    }
    if (op == kNop) {
        return ::testing::AssertionSuccess();
    }
    if (op == kItml || op == kItms) {
        return accessMemory(pInst, op == kItms);
    }
    if (std::find(std::begin(kUnitMemoryOps), std::end(kUnitMemoryOps), op) != std::end(kUnitMemoryOps)) {
        return accessUnitMemory(pInst);
    }
    if (op == kCld) {
        return loadConstant(pInst);
    }
    if (op == kCldIo) {
        return loadConstantIndexed(pInst);
    }
    if (op == kIld || op == kIldIo || op == kIldIv || op == kIldIol || op == kIldIvl) {
        return loadInput(pInst, op == kIldIo || op == kIldIol, op == kIldIv || op == kIldIvl);
    }
    if ((op & 0xFFFF0000u) == kSampleFamily || op == kSampleEx) {
        return sample(pInst);
    }
    if (op == kIntpConst || op == kIntpLinear || op == kIntpCentroid) {
        return interpolate(pInst);
    }
    if (packsPredicate(pInst)) {
        return packPredicate(pInst);
    }
    if (op == kFmac) {
        return multiplyAccumulate(pInst);
    }
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        uint32_t v[3] = {};
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = pInst->src[s];
            const bool needed = s == 0 || (s == 1 && readsSource1(op)) || (s == 2 && (op == kFmad || op == kSel));
            if (!needed) {
                continue;
            }
            uint32_t raw = 0;
            const bool scalarIndex = s == 1 && (op == kIldIv || op == kIldIvo || op == kIldIvl);
            ::testing::AssertionResult read =
                readSource(pInst, src, (src.chanSel & kNoRepeat) || scalarIndex ? 0 : i, &raw);
            if (!read) {
                return read;
            }
            // A predicate read with modifier 1 is its complement, as the flow's predicate sources.
            v[s] = readsAsPredicate(src.regKind) ? ((src.modifier & 1) != 0 ? raw ^ kTrue : raw)
                                                 : withModifier(raw, src.modifier, integerSources);
            v[s] = flushesSources(op) ? flushed(v[s]) : v[s];
        }
        uint32_t result = 0;
        if (isMove(op)) {
            result = v[0];
        } else if (op == kFcmp) {
            result = compareFloats(pInst->condCode, asFloat(v[0]), asFloat(v[1])) ? kTrue : 0;
        } else if (isIntegerCompare(op)) {
            const bool holds = signedForm ? compareValues(pInst->condCode, static_cast<int32_t>(v[0]),
                                                          static_cast<int32_t>(v[1]))
                                          : compareValues(pInst->condCode, v[0], v[1]);
            result = holds ? kTrue : 0;
        } else if ((op == kFltfx || op == kFxtfl) &&
                   (v[1] == kConversionWord || (op == kFxtfl && v[1] == kIntegerToFloatWord))) {
            result = op == kFltfx ? floatToInteger(v[0], signedForm)
                                  : asBits(signedForm ? static_cast<float>(static_cast<int32_t>(v[0]))
                                                      : static_cast<float>(v[0]));
        } else if (!integerResult(op, signedForm, static_cast<int32_t>(pInst->immShift), v[0], v[1], &result) &&
                   !floatResult(op, v[0], v[1], v[2], &result)) {
            if (opaque_) {
                if (op & kWritesDestination) {
                    put(at(pInst, pInst->dst.regKind, advanced(pInst->dst.regNo, i), false),
                        opaqueMix(op, pInst->condCode, {v[0], v[1], v[2]}));
                }
                continue;
            }
            return ::testing::AssertionFailure() << "opcode word 0x" << std::hex << op << " (control 0x" << v[1]
                                                 << ") is outside the subset";
        }
        result = scaled(result, pInst->dst.shift);
        const bool floatResultKind = !(op & kIntegerOperation) && op != kFltfx && !isCompare(op);
        if ((pInst->dst.modifier & 1) && floatResultKind) {
            const float f = asFloat(result);
            result = !(f > 0) ? 0 : f >= 1.0f ? asBits(1.0f) : result;
        }
        Location where;
        ::testing::AssertionResult written = destination(pInst, i, &where);
        if (!written) {
            return written;
        }
        put(where, pInst->dst.regKind == kKindPredicate ? (result != 0 ? 1 : 0) : result);
        if ((pInst->flags[kFlagsByte] >> kUpdatesFlagsBit) & 1) {
            setFlags(op, v[0], v[1]);
            setSignFlags(result, floatResultKind);
        }
    }
    return ::testing::AssertionSuccess();
}

// A SAMP_EX's operands: the channels 0 to its replication count of source 0, then the
// written channels of source 1 unless null.
::testing::AssertionResult MirInterpreter::extensionOperands(const MIR_INST_EXC* pEx, std::vector<uint32_t>* pOperands) const {
    for (uint32_t c = 0; pEx->src[0].regKind != kKindNull && c <= pEx->repeatNo; ++c) {
        uint32_t bits = 0;
        ::testing::AssertionResult read = readSource(pEx, pEx->src[0], c, &bits);
        if (!read) {
            return read;
        }
        pOperands->push_back(bits);
    }
    // The second register holds the operands beyond the eighth: as many as were written.
    const MIR_SRC_REG& more = pEx->src[1];
    for (uint32_t c = 0; more.regKind != kKindNull && c < 4; ++c) {
        const Location where = at(pEx, more.regKind, advanced(more.regNo, c), true);
        if (!holds(where)) {
            break;
        }
        pOperands->push_back(value(where));
    }
    return ::testing::AssertionSuccess();
}

// A sample reads the coordinate register's channels in its source-channel mask and the
// operands of the SAMP_EX that follows it, and writes the texel of its textures into the
// channels of its mask.
::testing::AssertionResult MirInterpreter::sample(const MIR_INST_EXC* pInst) {
    SampleRecord record{pInst->opcodeWord, {}, pInst->sampleResource, pInst->sampleOffsets};
    if (pInst->opcodeWord == kSampleEx) {
        ::testing::AssertionResult read = extensionOperands(pInst, &record.operands);
        samples_.push_back(record);
        return read;
    }
    const uint32_t bits = pInst->flags[kSourceChannelMaskByte] | pInst->flags[kSourceChannelMaskByte + 1] << 8;
    for (uint32_t c = 0; c < 4; ++c) {
        if (((bits >> kSourceChannelMaskShift) >> c) & 1) {
            uint32_t operand = 0;
            ::testing::AssertionResult read = readSource(pInst, pInst->src[0], c, &operand);
            if (!read) {
                return read;
            }
            record.operands.push_back(operand);
        }
    }
    samples_.push_back(record);
    std::vector<uint32_t> operands = record.operands;
    const MIR_INST_EXC* pNext = pInst->nextInst;
    if (pNext != nullptr && pNext->opcodeWord == kSampleEx) {
        ::testing::AssertionResult read = extensionOperands(pNext, &operands);
        if (!read) {
            return read;
        }
    }
    const uint32_t word = pInst->sampleResource;
    std::string why;
    const std::optional<TexelQuery> query = textures_.queryOf(pInst->opcodeWord & 0xFF, (word >> 4) & 0xFF,
                                                              (word >> 12) & 0x3FF, operands,
                                                              (pInst->sampleOffsets >> 10) & 0x1FFF, &why);
    if (!query && !opaque_) {
        return ::testing::AssertionFailure() << why << " is outside the subset";
    }
    TexelLanes texel{};
    if (query) {
        texel = textures_.texel(*query);
    } else {
        operands.push_back(pInst->sampleOffsets);
        for (uint32_t c = 0; c < 4; ++c) {
            texel[c] = opaqueMix(pInst->opcodeWord ^ word, c, operands);
        }
    }
    for (uint32_t c = 0; c < 4; ++c) {
        if ((pInst->sampleMask >> c) & 1) {
            Location where;
            ::testing::AssertionResult written = destination(pInst, c, &where);
            if (!written) {
                return written;
            }
            put(where, texel[c]);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MirInterpreter::arrayElement(const MIR_INST_EXC* pInst, uint32_t array, uint32_t indexBase, uint32_t indexKind,
                                                        uint32_t counter, uint32_t i, Location* pWhere) const {
    const Location index = at(pInst, kKindIndexCounter, counter & 1, true);
    if (indexKind != kKindIndexCounter) {
        return ::testing::AssertionFailure() << "array " << array << " indexed by kind " << indexKind
                                             << " is outside the subset";
    }
    if (!holds(index)) {
        return ::testing::AssertionFailure() << "indexes array " << array << " by index counter " << (counter & 1)
                                             << " never loaded";
    }
    *pWhere = Location{kKindArray, array << 16 | ((value(index) + indexBase + i) & 0xFFFF)};
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MirInterpreter::destination(const MIR_INST_EXC* pInst, uint32_t i, Location* pWhere) const {
    const MIR_DST_REG& dst = pInst->dst;
    if (dst.regKind == kKindArray) {
        return arrayElement(pInst, dst.indexReg, dst.indexBase, dst.secondaryKind, dst.regNo, i, pWhere);
    }
    *pWhere = at(pInst, dst.regKind, advanced(dst.regNo, i), false);
    return ::testing::AssertionSuccess();
}

// The operand's bits in repetition i: an immediate, a predefined constant, or the register
// advanced by i channels (a predicate reads as all ones or 0).
::testing::AssertionResult MirInterpreter::readSource(const MIR_INST_EXC* pInst, const MIR_SRC_REG& src, uint32_t i,
                                                      uint32_t* pBits) const {
    if (src.regKind == kKindImmediate) {
        *pBits = src.regNo;
        return ::testing::AssertionSuccess();
    }
    if (src.regKind == kKindPredefined) {
        if (src.regNo >= std::size(kPredefinedConstants)) {
            return ::testing::AssertionFailure() << "reads predefined constant " << src.regNo;
        }
        *pBits = kPredefinedConstants[src.regNo];
        return ::testing::AssertionSuccess();
    }
    if (src.regKind == kKindArray) {
        Location element;
        ::testing::AssertionResult found = arrayElement(pInst, src.indexReg, src.indexBase, src.secondaryKind, src.regNo, i,
                                                        &element);
        if (found && !holds(element)) {
            found = ::testing::AssertionFailure() << "reads array " << src.indexReg << " channel "
                                                  << element.second << " never written";
        }
        *pBits = found ? value(element) : 0;
        return found;
    }
    if (isConditionRegister(src.regKind)) {
        if (!comboFlagsSet_) {
            return ::testing::AssertionFailure() << "reads condition register kind " << src.regKind
                                                 << " that no earlier member of its combo set";
        }
        const uint32_t flag = kNegativeFlag + 4 * (src.regKind - kConditionRegisterFirst);
        *pBits = value(at(pInst, kKindPredicate, flag, true)) != 0 ? kTrue : 0;
        return ::testing::AssertionSuccess();
    }
    uint32_t reg = advanced(src.regNo, i);
    // A condition-code register that its load filled once (repeat 0) serves every
    // repetition of the reader.
    if (src.regKind == kKindConditionCode && !holds(at(pInst, src.regKind, reg, true))) {
        reg = src.regNo;
    }
    const Location where = at(pInst, src.regKind, reg, true);
    if (!holds(where)) {
        return ::testing::AssertionFailure() << "reads kind " << src.regKind << " register " << reg << " never written";
    }
    const uint32_t raw = value(where);
    *pBits = src.regKind == kKindPredicate ? (raw != 0 ? kTrue : 0) : raw;
    return ::testing::AssertionSuccess();
}

void MirInterpreter::setFlags(uint32_t op, uint32_t a, uint32_t b) {
    if (op == kIadd || op == kIaddi) {
        set(kKindPredicate, kCarryFlag, (static_cast<uint64_t>(a) + b) >> 32 ? 1 : 0);
    } else if (op == kIsub || op == kIsubi) {
        set(kKindPredicate, kCarryFlag, a < b ? 1 : 0);
    } else if (op == kFmov) {
        set(kKindPredicate, kInfiniteFlag, std::isinf(asFloat(a)) ? 1 : 0);
        set(kKindPredicate, kNanFlag, std::isnan(asFloat(a)) ? 1 : 0);
    }
}

// N and Z of a flag-setting result: a float result (a denormal being a zero) below zero
// and zero, an integer one by its sign.
void MirInterpreter::setSignFlags(uint32_t result, bool floatResult) {
    const bool negative = floatResult ? asFloat(flushed(result)) < 0 : static_cast<int32_t>(result) < 0;
    const bool zero = floatResult ? asFloat(flushed(result)) == 0 : result == 0;
    set(kKindPredicate, kNegativeFlag, negative ? 1 : 0);
    set(kKindPredicate, kZeroFlag, zero ? 1 : 0);
}

// The address register (the destination of a store, source 0 of a load; none when it is
// the null operand) counts elements of four channels; the immediate counts channels.
::testing::AssertionResult MirInterpreter::accessMemory(const MIR_INST_EXC* pInst, bool store) {
    const uint32_t kind = store ? pInst->dst.regKind : pInst->src[0].regKind;
    const uint32_t reg = store ? pInst->dst.regNo : pInst->src[0].regNo;
    const Location address = at(pInst, kind, reg, true);
    if (kind != kKindNull && !holds(address)) {
        return ::testing::AssertionFailure() << "address register " << reg << " never written";
    }
    const uint32_t base = (kind == kKindNull ? 0 : 4 * value(address)) + pInst->src[1].regNo;
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        if (store) {
            const uint32_t data = advanced(pInst->src[0].regNo, i);
            const Location where = at(pInst, pInst->src[0].regKind, data, true);
            if (!holds(where)) {
                return ::testing::AssertionFailure() << "stores register " << data << " never written";
            }
            memory_[base + i] = value(where);
            carryPacked(packedBits_, where, packedMemory_, base + i);
        } else {
            const auto found = memory_.find(base + i);
            if (found == memory_.end()) {
                return ::testing::AssertionFailure() << "loads channel " << base + i << " never stored";
            }
            const Location into = at(pInst, pInst->dst.regKind, advanced(pInst->dst.regNo, i), false);
            put(into, found->second);
            carryPacked(packedMemory_, base + i, packedBits_, into);
        }
    }
    return ::testing::AssertionSuccess();
}

// The word a UAV access names: lane x the byte address, or lanes x and y the structure
// index and byte offset of a structured UAV.
::testing::AssertionResult MirInterpreter::uavWordAddress(const MIR_INST_EXC* pInst, uint32_t u,
                                                           uint32_t* pWord) const {
    uint32_t lanes[2] = {};
    const auto stride = uavStride_.find(u);
    for (uint32_t i = 0; i < (stride == uavStride_.end() ? 1u : 2u); ++i) {
        ::testing::AssertionResult read = readSource(pInst, pInst->src[0], i, &lanes[i]);
        if (!read) {
            return read;
        }
    }
    *pWord = (stride == uavStride_.end() ? lanes[0] : lanes[0] * stride->second + lanes[1]) / 4;
    return ::testing::AssertionSuccess();
}

// The reduction at *pWord: its operand, and the new value from its extension.
::testing::AssertionResult MirInterpreter::reduce(const MIR_INST_EXC* pInst, uint32_t* pWord, bool returning) {
    uint32_t v = 0;
    uint32_t c = 0;
    ::testing::AssertionResult read = readSource(pInst, pInst->src[1], 0, &v);
    if (read && pInst->partner != nullptr) {
        const MIR_INST_EXC* pExtension = pInst->partner;
        read = readSource(pExtension, pExtension->src[0], 0, &c);
    }
    if (!read) {
        return read;
    }
    const uint32_t old = *pWord;
    *pWord = reduced(pInst->flags[kReductionByte] >> 4, returning, (pInst->flags[0] >> 3) & 1, old, v, c);
    if (returning) {
        put(at(pInst, pInst->dst.regKind, pInst->dst.regNo, false), old);
    }
    return ::testing::AssertionSuccess();
}

// A typed UAV's element: the components of the mask loaded or stored, or its first
// component reduced.
::testing::AssertionResult MirInterpreter::accessTyped(const MIR_INST_EXC* pInst, uint32_t u) {
    Element coordinates = {};
    for (uint32_t i = 0; i < uavCoordinates_.at(u); ++i) {
        ::testing::AssertionResult read = readSource(pInst, pInst->src[0], i, &coordinates[i]);
        if (!read) {
            return read;
        }
    }
    Element& element = typed_[{u, coordinates}];
    const uint32_t op = pInst->opcodeWord;
    if (op == kGmReduInd || op == kGmReduiInd) {
        return reduce(pInst, &element[0], op == kGmReduiInd);
    }
    for (uint32_t i = 0; i <= pInst->repeatNo && i < 4; ++i) {
        if (op == kLdtInd) {
            if ((pInst->flags[kUavByte] >> (4 + i)) & 1) {
                put(at(pInst, pInst->dst.regKind, advanced(pInst->dst.regNo, i), false), element[i]);
            }
        } else if ((pInst->flags[kUavByte] >> (4 + i)) & 1) {
            ::testing::AssertionResult read = readSource(pInst, pInst->src[1], i, &element[i]);
            if (!read) {
                return read;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MirInterpreter::accessUnitMemory(const MIR_INST_EXC* pInst) {
    const uint32_t op = pInst->opcodeWord;
    const uint32_t u = pInst->flags[kUavByte] & 0xF;
    if ((op == kLdtInd || op == kSttInd || op == kGmReduInd || op == kGmReduiInd) && uavCoordinates_.count(u) != 0) {
        return accessTyped(pInst, u);
    }
    const uint32_t mask = pInst->flags[kUavByte] >> 4;
    uint32_t word = 0;
    ::testing::AssertionResult read = ::testing::AssertionSuccess();
    switch (op) {
    case kGmEx:
    case kSmEx: return read;  // read by the reduction it follows
    case kSmRdInd:
    case kSmReduInd:
    case kSmReduiInd: read = readSource(pInst, pInst->src[0], 0, &word); break;
    case kSmWrInd: read = readSource(pInst, pInst->src[1], 0, &word); break;
    default: read = uavWordAddress(pInst, u, &word);
    }
    if (!read) {
        return read;
    }
    if (op == kSmRdInd || op == kSmWrInd) {
        word += unpackedOffset(pInst->src[op == kSmRdInd ? 1 : 2].regNo);
    }
    if (op == kSmReduInd || op == kSmReduiInd) {
        return reduce(pInst, &shared_[word], op == kSmReduiInd);
    }
    if (op == kGmReduInd || op == kGmReduiInd) {
        return reduce(pInst, &uav_[{u, word}], op == kGmReduiInd);
    }
    if (op == kSmRdInd) {
        put(at(pInst, pInst->dst.regKind, pInst->dst.regNo, false), shared_[word]);
        return read;
    }
    if (op == kSmWrInd) {
        uint32_t v = 0;
        read = readSource(pInst, pInst->src[0], 0, &v);
        shared_[word] = v;
        return read;
    }
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        if (op == kLdrInd || op == kLdsInd || op == kLdtInd) {
            if ((mask >> i) & 1) {
                put(at(pInst, pInst->dst.regKind, advanced(pInst->dst.regNo, i), false), uav_[{u, word + i}]);
            }
            continue;
        }
        uint32_t v = 0;
        if ((mask >> i) & 1) {
            read = readSource(pInst, pInst->src[1], i, &v);
            if (!read) {
                return read;
            }
            uav_[{u, word + i}] = v;
        }
    }
    return read;
}

// The loads: channel i of the destination := register `first` of `kind` advanced by i,
// for each repeat.
::testing::AssertionResult MirInterpreter::loadChannels(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t first) {
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        const uint32_t reg = advanced(first, i);
        if (!has(kind, reg) && kind == kKindConstant && unsetConstant_) {
            set(kind, reg, unsetConstant_(reg));
        }
        if (!has(kind, reg)) {
            return ::testing::AssertionFailure() << "loads kind " << kind << " register " << reg << " never set";
        }
        put(at(pInst, pInst->dst.regKind, advanced(pInst->dst.regNo, i), false), get(kind, reg));
    }
    return ::testing::AssertionSuccess();
}

// CLD: the constant the address names.
::testing::AssertionResult MirInterpreter::loadConstant(const MIR_INST_EXC* pInst) {
    return loadChannels(pInst, kKindConstant, constantOfAddress(pInst->src[0].regNo));
}

// CLD_IO: the element that source 0's integer plus the signed nine-bit offset of source 1's
// word (bits 11 to 19) names in the buffer of the word's low byte, from the channel in bits
// 8 and 9. Buffers hold 4096 elements of four channels.
::testing::AssertionResult MirInterpreter::loadConstantIndexed(const MIR_INST_EXC* pInst) {
    uint32_t index = 0;
    ::testing::AssertionResult read = readSource(pInst, pInst->src[0], 0, &index);
    if (!read) {
        return read;
    }
    const uint32_t word = pInst->src[1].regNo;
    const uint32_t offset = (word >> 11) & 0x1FF;
    const int32_t signedOffset = offset & 0x100 ? static_cast<int32_t>(offset) - 0x200 : static_cast<int32_t>(offset);
    const uint32_t element = index + static_cast<uint32_t>(signedOffset);
    return loadChannels(pInst, kKindConstant, 16384 * (word & 0xFF) + 4 * element + ((word >> 8) & 3));
}

// ILD: the input register that source 0 names (the input slot itself, or for ILD_IO a
// register holding its number), of the geometry shader's vertex that source 1 gives: the
// low byte of ILD's vertex word, or for ILD_IV the integer its register holds.
::testing::AssertionResult MirInterpreter::loadInput(const MIR_INST_EXC* pInst, bool indexed, bool vertexInRegister) {
    const MIR_SRC_REG& src = pInst->src[0];
    const Location where = at(pInst, src.regKind, src.regNo, true);
    if (indexed && !holds(where)) {
        return ::testing::AssertionFailure() << "indexes by register " << src.regNo << " never written";
    }
    uint32_t vertex = 0;
    const MIR_SRC_REG& vertexSource = pInst->src[1];
    if (vertexInRegister) {
        ::testing::AssertionResult read = readSource(pInst, vertexSource, 0, &vertex);
        if (!read) {
            return read;
        }
    } else if (vertexSource.regKind == kKindImmediate && (vertexSource.regNo & kVertexWord)) {
        vertex = vertexSource.regNo & 0xFF;
    }
    return loadChannels(pInst, kKindInput, vertexInputChannel(indexed ? value(where) : src.regNo, vertex));
}

// At the pixel, the input channel that the start channel names (of the input source 0
// names, or through an index register of the input the register holds), and for each
// repeat the next one into the destination's next channel.
// FMAC: the sum over the repeat's channels i of source 0 (i) × source 1 (i), each product
// rounded and added in channel order, into channel 0 of the destination alone.
::testing::AssertionResult MirInterpreter::multiplyAccumulate(const MIR_INST_EXC* pInst) {
    volatile float sum = 0;
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        uint32_t v[2] = {};
        for (uint32_t s = 0; s < 2; ++s) {
            const MIR_SRC_REG& src = pInst->src[s];
            uint32_t raw = 0;
            ::testing::AssertionResult read = readSource(pInst, src, (src.chanSel & kNoRepeat) ? 0 : i, &raw);
            if (!read) {
                return read;
            }
            v[s] = flushed(withModifier(raw, src.modifier, false));
        }
        const volatile float product = asFloat(v[0]) * asFloat(v[1]);
        sum = i == 0 ? product : sum + product;
    }
    uint32_t result = scaled(asBits(sum), pInst->dst.shift);
    if (pInst->dst.modifier & 1) {
        const float f = asFloat(result);
        result = !(f > 0) ? 0 : f >= 1.0f ? asBits(1.0f) : result;
    }
    put(at(pInst, pInst->dst.regKind, pInst->dst.regNo, false), result);
    if ((pInst->flags[kFlagsByte] >> kUpdatesFlagsBit) & 1) {
        setSignFlags(result, true);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MirInterpreter::interpolate(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    uint32_t input = src.regNo;
    if (src.regKind == kKindGeneral && scmMirFlag(pInst, SCM_MIRF_SRC0_FILE1)) {
        const Location where = at(pInst, src.regKind, src.regNo, true);
        if (!holds(where)) {
            return ::testing::AssertionFailure() << "indexes by register " << src.regNo << " never written";
        }
        input = value(where);
    }
    const uint32_t start = 4 * input + scmMirFlagField(pInst, SCM_MIRF_INTERP_START, 2);
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        const Location from{kKindInput, start + i};
        if (!holds(from)) {
            return ::testing::AssertionFailure() << "interpolates input channel " << from.second << " never written";
        }
        put(at(pInst, pInst->dst.regKind, advanced(pInst->dst.regNo, i), false), value(from));
    }
    return ::testing::AssertionSuccess();
}

// The 64-bit product of the sources' lane 0: the low word into the destination, the high
// word into its next channel.
::testing::AssertionResult MirInterpreter::multiply(const MIR_INST_EXC* pInst, bool signedForm) {
    uint32_t v[2] = {};
    for (uint32_t s = 0; s < 2; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        ::testing::AssertionResult read = readSource(pInst, src, 0, &v[s]);
        if (!read) {
            return read;
        }
        v[s] = src.regKind == kKindImmediate ? v[s] : withModifier(v[s], src.modifier, true);
    }
    const uint64_t product =
        signedForm ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v[0])) * static_cast<int32_t>(v[1]))
                   : static_cast<uint64_t>(v[0]) * v[1];
    put(at(pInst, pInst->dst.regKind, pInst->dst.regNo, false), static_cast<uint32_t>(product));
    if (pInst->repeatNo >= 1) {
        put(at(pInst, pInst->dst.regKind, advanced(pInst->dst.regNo, 1), false), static_cast<uint32_t>(product >> 32));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kqgtest
