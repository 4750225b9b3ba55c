#include "compiler/lowering/integer_division.h"

#include <bit>
#include <initializer_list>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/flow_control.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/transcendentals.h"

namespace {

constexpr uint32_t kGreaterOrEqual = 3, kNotEqual = 5;
constexpr uint32_t kAllOnes = 0xFFFFFFFF, kSignBit = 0x80000000, kMagnitudeBits = 0x7FFFFFFF;
// The dividend's high 24 bits, which convert to float exactly.
constexpr uint32_t kHigh24 = 0xFFFFFF00;
// How far the reciprocal's bits move towards zero, so that the estimates never exceed.
constexpr uint32_t kReciprocalUlps = 3;
constexpr uint32_t kNegateModifier = 1;
constexpr uint32_t kByteMask = 0xFF;

bool written(uint32_t mask, uint32_t j) { return (mask >> j) & 1; }
uint32_t writtenMask(const VSDESTINATION_tag& dst) { return dst.regType == SCM_HIR_NULL ? 0 : dst.writeMask & 0xF; }

// An operand of a derived operation: a HIR source of the instruction, a register, or an
// immediate.
struct Operand {
    enum class Kind { Hir, Register, Immediate } kind;
    uint32_t regType;
    uint32_t value;  // source number, register number or immediate
    uint32_t selectors[4];
    uint32_t modifier;
};

Operand hirComponent(uint32_t s, uint32_t component) {
    return {Operand::Kind::Hir, 0, s, {component, component, component, component}, 0};
}
Operand hirSource(uint32_t s) { return {Operand::Kind::Hir, 0, s, {0, 1, 2, 3}, 0}; }
Operand temp(uint32_t t, uint32_t c) { return {Operand::Kind::Register, SCM_HIR_TEMP, t, {c, c, c, c}, 0}; }
Operand temp(uint32_t t) { return {Operand::Kind::Register, SCM_HIR_TEMP, t, {0, 1, 2, 3}, 0}; }
Operand predicate(uint32_t p, uint32_t c) { return {Operand::Kind::Register, SCM_HIR_PREDICATE, p, {c, c, c, c}, 0}; }
Operand predicate(uint32_t p) { return {Operand::Kind::Register, SCM_HIR_PREDICATE, p, {0, 1, 2, 3}, 0}; }
Operand immediate(uint32_t v) { return {Operand::Kind::Immediate, SCM_HIR_IMMEDIATE, v, {0, 0, 0, 0}, 0}; }
Operand negated(Operand o) {
    o.modifier = kNegateModifier;
    return o;
}

void deriveSource(INSTR_DESCRIPTOR* pCopy, uint32_t k, const INSTR_DESCRIPTOR* pInst, const Operand& o) {
    switch (o.kind) {
        case Operand::Kind::Hir:
            scmDeriveSrcHir(pCopy, k, pInst, o.value);
            for (uint32_t c = 0; c < 4; ++c) {
                pCopy->src[k].swizzle[c] = pInst->src[o.value].swizzle[o.selectors[c]];
            }
            break;
        case Operand::Kind::Register:
            scmDeriveSrcRegister(pCopy, k, o.regType, o.value, o.selectors);
            pCopy->src[k].srcModifier = o.modifier;
            break;
        case Operand::Kind::Immediate:
            scmDeriveSrcImmediate(pCopy, k, o.value);
            for (uint32_t& v : pCopy->src[k].srcValue) {
                v = o.value;
            }
            pCopy->src[k].swapWord = 0;
            break;
    }
}

// Where a derived operation writes: a register of a type with a mask, unpredicated unless
// it names a predicate lane to run under.
struct Target {
    uint32_t regType;
    uint32_t regNum;
    uint32_t mask;
};

Target tempLanes(uint32_t t, uint32_t mask) { return {SCM_HIR_TEMP, t, mask}; }
Target predicateLanes(uint32_t p, uint32_t mask) { return {SCM_HIR_PREDICATE, p, mask}; }

struct Options {
    bool signedForm = false;
    uint32_t compareKind = 0;
    uint32_t resultModifier = 0;
    const Operand* pRunsUnder = nullptr;  // the predicate lanes gating the operation
    bool whereClear = false;              // it runs where they are clear
};

// Under the predicate p (where it is clear, when `negated`).
Options under(const Operand& p, bool negated = false) {
    Options options;
    options.pRunsUnder = &p;
    options.whereClear = negated;
    return options;
}

// One EU operation per channel of the target's mask, with one to three sources.
int operation(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, const Target& target,
              std::initializer_list<Operand> sources, MIR_INST_EXC** ppCursor, const Options& options = {}) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    if (options.pRunsUnder != nullptr) {
        const uint32_t* s = options.pRunsUnder->selectors;
        copy.pred.flags = SCM_PRED_PRESENT | (options.whereClear ? SCM_PRED_NEGATED : 0);
        copy.pred.regNum = options.pRunsUnder->value;
        copy.pred.swizzle = s[0] | s[1] << 2 | s[2] << 4 | s[3] << 6;
    }
    copy.replicationCount = 0;
    copy.controls = options.compareKind;
    scmDeriveDstTemp(&copy, target.regNum, target.mask);
    copy.dst[0].regType = target.regType;
    copy.dst[0].dstModifier = options.resultModifier;
    uint32_t k = 0;
    for (const Operand& o : sources) {
        deriveSource(&copy, k++, pInst, o);
    }
    switch (k) {
        case 1:
            scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
            return scmScalar_ALU_exc(pCompiler, &copy, opcodeWord, ppCursor);
        case 2:
            scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
            return options.signedForm ? scm2OP_ALU_Sign_exc(pCompiler, &copy, opcodeWord, ppCursor)
                                      : scm2OP_ALU_exc(pCompiler, &copy, opcodeWord, ppCursor);
        default:
            scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
            return scm3OP_ALU_exc(pCompiler, &copy, opcodeWord, ppCursor);
    }
}

// A move of the temporary into destination d of the instruction, its mask and result
// modifier kept; nothing for an empty or null destination.
int intoDestination(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t d, const Operand& value,
                    MIR_INST_EXC** ppCursor) {
    if (writtenMask(pInst->dst[d]) == 0) {
        return 1;
    }
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.dst[0] = pInst->dst[d];
    deriveSource(&copy, 0, pInst, value);
    return scmFMovWorker_exc(pCompiler, &copy, ppCursor);
}

// ---- udiv ---------------------------------------------------------------------------------

struct DivisionTemps {
    uint32_t hi, fn, fd, rc, t, q, r, fr, q2, high, low, qres, rres;
};

DivisionTemps divisionTemps(SCM_SHADER_INFO_EXC* pInfo) {
    DivisionTemps d{};
    for (uint32_t* p :
         {&d.hi, &d.fn, &d.fd, &d.rc, &d.t, &d.q, &d.r, &d.fr, &d.q2, &d.high, &d.low, &d.qres, &d.rres}) {
        *p = scmNextTmpRegNo_exc(pInfo);
    }
    return d;
}

// The lanes of one channel j: which results it writes, and the operands it reads.
struct Lane {
    SCM_COMPILERINFO_EXC* pCompiler;
    const INSTR_DESCRIPTOR* pInst;
    MIR_INST_EXC** ppCursor;
    const DivisionTemps& tmp;
    uint32_t j;
    bool quotient;
    bool remainder;

    Operand n() const { return hirComponent(0, j); }
    Operand d() const { return hirComponent(1, j); }
    Target into(uint32_t t) const { return tempLanes(t, 1u << j); }
    Operand at(uint32_t t) const { return temp(t, j); }
    int op(uint32_t word, uint32_t t, std::initializer_list<Operand> sources, const Options& options = {}) const {
        return operation(pCompiler, pInst, word, into(t), sources, ppCursor, options);
    }
    // Destination 0 := high words, destination 1 := low words of a × d, signed.
    int multiplyByDivisor(const Operand& a) const {
        INSTR_DESCRIPTOR copy = *pInst;
        scmDerivePredicateCleared(&copy);
        copy.instFlags = SCM_HIR_HAS_DST | SCM_HIR_HAS_DST1 | scmHirHasSrc(0) | scmHirHasSrc(1);
        scmDeriveDstTemp(&copy, tmp.low, 1u << j);
        copy.dst[1] = copy.dst[0];
        copy.dst[0].regNum = tmp.high;
        deriveSource(&copy, 0, pInst, a);
        deriveSource(&copy, 1, pInst, d());
        return scmCommonMul32_exc(pCompiler, &copy, ppCursor, 1);
    }
};

// Division by the constant c in this lane: all ones for 0, the dividend for 1, a shift and
// a mask for a power of two.
int byConstant(const Lane& l, uint32_t c) {
    const DivisionTemps& t = l.tmp;
    if (c == 0) {
        return (!l.quotient || l.op(EU_MOVIMM, t.qres, {immediate(kAllOnes)})) &&
               (!l.remainder || l.op(EU_MOVIMM, t.rres, {immediate(kAllOnes)}));
    }
    if (c == 1) {
        return (!l.quotient || l.op(EU_MOV, t.qres, {l.n()})) &&
               (!l.remainder || l.op(EU_MOVIMM, t.rres, {immediate(0)}));
    }
    const auto k = static_cast<uint32_t>(std::countr_zero(c));
    return (!l.quotient || l.op(EU_SHRI, t.qres, {l.n(), immediate(k)})) &&
           (!l.remainder || l.op(EU_ANDI, t.rres, {l.n(), immediate(c - 1)}));
}

// t := the float at `from` converted to an unsigned integer, saturated.
int toUnsigned(const Lane& l, uint32_t t, uint32_t from) {
    Options saturated;
    saturated.resultModifier = SCM_RESULT_SATURATE;
    return l.op(EU_FLTFX, t, {l.at(from), immediate(SCM_CONVERT_WORD_47C0)}, saturated);
}

int toFloat(const Lane& l, uint32_t t, const Operand& from) {
    return l.op(EU_FXTFL, t, {from, immediate(SCM_CONVERT_WORD_7C0)});
}

// q, r := the estimate of n / d and n - q × d, from the float reciprocal of d moved three
// units in the last place towards zero, refined once: the results are exact or q one short.
int estimate(const Lane& l) {
    const DivisionTemps& t = l.tmp;
    return l.op(EU_MOVIMM, t.hi, {immediate(kHigh24)}) && l.op(EU_AND, t.hi, {l.n(), l.at(t.hi)}) &&
           toFloat(l, t.fn, l.at(t.hi)) && toFloat(l, t.fd, l.d()) && l.op(EU_RCP, t.rc, {l.at(t.fd)}) &&
           l.op(EU_ISUBI, t.rc, {l.at(t.rc), immediate(kReciprocalUlps)}) &&
           l.op(EU_FMUL, t.t, {l.at(t.fn), l.at(t.rc)}) && toUnsigned(l, t.q, t.t) && l.multiplyByDivisor(l.at(t.q)) &&
           l.op(EU_ISUB, t.r, {l.n(), l.at(t.low)}) && toFloat(l, t.fr, l.at(t.r)) &&
           l.op(EU_FMUL, t.t, {l.at(t.fr), l.at(t.rc)}) && toUnsigned(l, t.q2, t.t) &&
           l.op(EU_IADD, t.q, {l.at(t.q), l.at(t.q2)}) && l.multiplyByDivisor(l.at(t.q2)) &&
           l.op(EU_ISUB, t.r, {l.at(t.r), l.at(t.low)});
}

// r >= d: q + 1 and r - d.
int correct(const Lane& l) {
    const DivisionTemps& t = l.tmp;
    Options compare;
    compare.compareKind = kGreaterOrEqual;
    const Operand p = predicate(SCM_UDIV_PREDICATE, l.j);
    return operation(l.pCompiler, l.pInst, EU_ICMP, predicateLanes(SCM_UDIV_PREDICATE, 1u << l.j), {l.at(t.r), l.d()},
                     l.ppCursor, compare) &&
           l.op(EU_IADDI, t.q, {l.at(t.q), immediate(1)}, under(p)) && l.op(EU_ISUB, t.r, {l.at(t.r), l.d()}, under(p));
}

// result := all ones, then the value where p holds: a predicated move keeps the value's
// bits, which a select would flush where they look like a denormal float.
int allOnesUnless(const Lane& l, uint32_t result, uint32_t value, const Operand& p) {
    return l.op(EU_MOVIMM, result, {immediate(kAllOnes)}) && l.op(EU_MOV, result, {l.at(value)}, under(p));
}

// The results of the lane: moved for a constant divisor, else all ones unless d != 0.
int results(const Lane& l, bool constantDivisor) {
    const DivisionTemps& t = l.tmp;
    if (constantDivisor) {
        return (!l.quotient || l.op(EU_FMOV, t.qres, {l.at(t.q)})) &&
               (!l.remainder || l.op(EU_FMOV, t.rres, {l.at(t.r)}));
    }
    Options compare;
    compare.compareKind = kNotEqual;
    const Operand p = predicate(SCM_UDIV_PREDICATE, l.j);
    return operation(l.pCompiler, l.pInst, EU_ICMPI, predicateLanes(SCM_UDIV_PREDICATE, 1u << l.j),
                     {l.d(), immediate(0)}, l.ppCursor, compare) &&
           (!l.quotient || allOnesUnless(l, t.qres, t.q, p)) && (!l.remainder || allOnesUnless(l, t.rres, t.r, p));
}

// ---- idiv -----------------------------------------------------------------------------

struct SignedOperand {
    uint32_t magnitude, sign, negation;
};

// |s|, its sign bit and -s, in all four lanes; the flag predicate left holding s < 0.
int splitSign(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t s, const SignedOperand& o,
              MIR_INST_EXC** ppCursor) {
    Options compare;
    compare.compareKind = kNotEqual;
    const Target p = predicateLanes(SCM_FLAG_PREDICATE, SCM_WRITE_XYZW);
    const Operand negative = predicate(SCM_FLAG_PREDICATE);
    auto op = [&](uint32_t word, uint32_t t, std::initializer_list<Operand> sources) {
        return operation(pCompiler, pInst, word, tempLanes(t, SCM_WRITE_XYZW), sources, ppCursor);
    };
    return op(EU_ANDI, o.magnitude, {hirSource(s), immediate(kMagnitudeBits)}) &&
           op(EU_ANDI, o.sign, {hirSource(s), immediate(kSignBit)}) &&
           op(EU_NOR, o.negation, {hirSource(s), hirSource(s)}) &&
           op(EU_IADDI, o.negation, {temp(o.negation), immediate(1)}) &&
           operation(pCompiler, pInst, EU_ICMPI, p, {temp(o.sign), immediate(0)}, ppCursor, compare) &&
           operation(pCompiler, pInst, EU_MOV, tempLanes(o.magnitude, SCM_WRITE_XYZW), {temp(o.negation)}, ppCursor,
                     under(negative));
}

// t := -t in all four lanes, through NOR and IADDI.
int negate(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t from, uint32_t t,
           MIR_INST_EXC** ppCursor) {
    const Target all = tempLanes(t, SCM_WRITE_XYZW);
    return operation(pCompiler, pInst, EU_NOR, all, {temp(from), temp(from)}, ppCursor) &&
           operation(pCompiler, pInst, EU_IADDI, all, {temp(t), immediate(1)}, ppCursor);
}

// Destination d := (a != b) ? negative : magnitude, the compare unsigned; the negative
// value is moved over the magnitude under the predicate, which keeps its bits.
int signedResult(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t d, const Operand& a,
                 const Operand& b, uint32_t magnitude, uint32_t negative, MIR_INST_EXC** ppCursor) {
    if (writtenMask(pInst->dst[d]) == 0) {
        return 1;
    }
    Options compare;
    compare.compareKind = kNotEqual;
    const uint32_t word = b.kind == Operand::Kind::Immediate ? EU_ICMPI : EU_ICMP;
    const Operand differ = predicate(SCM_FLAG_PREDICATE);
    return operation(pCompiler, pInst, word, predicateLanes(SCM_FLAG_PREDICATE, SCM_WRITE_XYZW), {a, b}, ppCursor,
                     compare) &&
           operation(pCompiler, pInst, EU_MOV, tempLanes(magnitude, SCM_WRITE_XYZW), {temp(negative)}, ppCursor,
                     under(differ)) &&
           intoDestination(pCompiler, pInst, d, temp(magnitude), ppCursor);
}

// ---- msad -----------------------------------------------------------------------------

// bytes.c := byte c of source s's component j, c = 0 to 3.
int extractBytes(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t s, uint32_t j, uint32_t bytes,
                 MIR_INST_EXC** ppCursor) {
    for (uint32_t c = 0; c < 4; ++c) {
        const Target lane = tempLanes(bytes, 1u << c);
        Operand component = hirComponent(s, j);
        if (!operation(pCompiler, pInst, EU_SHRI, lane, {component, immediate(8 * c)}, ppCursor) ||
            !operation(pCompiler, pInst, EU_ANDI, lane, {temp(bytes, c), immediate(kByteMask)}, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

struct SadTemps {
    uint32_t sum, reference, source, difference;
};

// sum.j += |reference byte - source byte| over the non-zero reference bytes of lane j. The
// differences of zero reference bytes are cleared by a predicated move: a select would
// flush the small differences, whose bits look like denormal floats.
int sadOfLane(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const SadTemps& t, uint32_t j,
              MIR_INST_EXC** ppCursor) {
    const Target d = tempLanes(t.difference, SCM_WRITE_XYZW);
    Options signedForm;
    signedForm.signedForm = true;
    Options compare;
    compare.compareKind = kNotEqual;
    const Operand nonZero = predicate(SCM_FLAG_PREDICATE);
    if (!extractBytes(pCompiler, pInst, 0, j, t.reference, ppCursor) ||
        !extractBytes(pCompiler, pInst, 1, j, t.source, ppCursor) ||
        !operation(pCompiler, pInst, EU_ISUB, d, {temp(t.reference), temp(t.source)}, ppCursor) ||
        !operation(pCompiler, pInst, EU_IMAX, d, {negated(temp(t.difference)), temp(t.difference)}, ppCursor,
                   signedForm) ||
        !operation(pCompiler, pInst, EU_ANDI, d, {temp(t.difference), immediate(kByteMask)}, ppCursor) ||
        !operation(pCompiler, pInst, EU_ICMPI, predicateLanes(SCM_FLAG_PREDICATE, SCM_WRITE_XYZW),
                   {temp(t.reference), immediate(0)}, ppCursor, compare) ||
        !operation(pCompiler, pInst, EU_MOVIMM, d, {immediate(0)}, ppCursor, under(nonZero, true))) {
        return 0;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        if (!operation(pCompiler, pInst, EU_IADD, tempLanes(t.sum, 1u << j), {temp(t.sum, j), temp(t.difference, c)},
                       ppCursor)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int scmUdiv_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmValidate_D1S0S1_exc(pCompiler, pInst);
}

int scmIdiv_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmValidate_D1S0S1_exc(pCompiler, pInst);
}

// Destination 0 := n / d, destination 1 := n mod d, per channel; a divisor of 0 gives all
// ones in both.
int scmUdivWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const DivisionTemps tmp = divisionTemps(pInst->owner);
    const VSSOURCE_tag divisor = pInst->src[1];
    const bool constantDivisor = divisor.regType == SCM_HIR_IMMEDIATE;
    if (!scmMirGenericImmPatch_exc(pCompiler, pInst, 0, ppCursor) ||
        !scmMirGenericImmPatch_exc(pCompiler, pInst, 1, ppCursor)) {
        return 0;
    }
    const uint32_t quotients = writtenMask(pInst->dst[0]);
    const uint32_t remainders = writtenMask(pInst->dst[1]);
    for (uint32_t j = 0; j < 4; ++j) {
        const Lane lane{pCompiler, pInst, ppCursor, tmp, j, written(quotients, j), written(remainders, j)};
        if (!lane.quotient && !lane.remainder) {
            continue;
        }
        const uint32_t c = divisor.srcValue[divisor.swizzle[j] & 3];
        const bool shortPath = constantDivisor && (c == 0 || std::has_single_bit(c));
        const bool done =
            shortPath ? byConstant(lane, c) : estimate(lane) && correct(lane) && results(lane, constantDivisor);
        if (!done) {
            return 0;
        }
    }
    return intoDestination(pCompiler, pInst, 0, temp(tmp.qres), ppCursor) &&
           intoDestination(pCompiler, pInst, 1, temp(tmp.rres), ppCursor);
}

// Truncating signed division: the quotient negative when the operands' signs differ, the
// remainder with the dividend's sign; 0x80000000 / -1 wraps to 0x80000000.
int scmIdivWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const SignedOperand a{scmNextTmpRegNo_exc(pInfo), scmNextTmpRegNo_exc(pInfo), scmNextTmpRegNo_exc(pInfo)};
    const SignedOperand b{scmNextTmpRegNo_exc(pInfo), scmNextTmpRegNo_exc(pInfo), scmNextTmpRegNo_exc(pInfo)};
    const uint32_t q = scmNextTmpRegNo_exc(pInfo);
    const uint32_t r = scmNextTmpRegNo_exc(pInfo);
    if (!splitSign(pCompiler, pInst, 0, a, ppCursor) || !splitSign(pCompiler, pInst, 1, b, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR division = *pInst;
    division.instFlags = SCM_HIR_HAS_DST | SCM_HIR_HAS_DST1 | scmHirHasSrc(0) | scmHirHasSrc(1);
    scmDeriveDstTemp(&division, r, SCM_WRITE_XYZW);
    division.dst[1] = division.dst[0];
    division.dst[0].regNum = q;
    scmDeriveSrcTemp(&division, 0, a.magnitude, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&division, 1, b.magnitude, SCM_SELECT_XYZW);
    const uint32_t s = a.sign;  // the sign word of the quotient, over signA
    return scmUdivWorker_exc(pCompiler, &division, ppCursor) &&
           operation(pCompiler, pInst, EU_XOR, tempLanes(s, SCM_WRITE_XYZW), {temp(a.sign), temp(b.sign)}, ppCursor) &&
           negate(pCompiler, pInst, q, a.negation, ppCursor) && negate(pCompiler, pInst, r, b.negation, ppCursor) &&
           signedResult(pCompiler, pInst, 0, temp(s), immediate(0), q, a.negation, ppCursor) &&
           signedResult(pCompiler, pInst, 1, temp(s), temp(b.sign), r, b.negation, ppCursor);
}

// dst.j = accum.j + the sum of |ref byte - src byte| over the non-zero bytes of ref.j, the
// same code for every lane whatever the write mask.
int scmMsadWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const SadTemps t{scmNextTmpRegNo_exc(pInfo), scmNextTmpRegNo_exc(pInfo), scmNextTmpRegNo_exc(pInfo),
                     scmNextTmpRegNo_exc(pInfo)};
    if (!operation(pCompiler, pInst, EU_MOV, tempLanes(t.sum, SCM_WRITE_XYZW), {hirSource(2)}, ppCursor)) {
        return 0;
    }
    for (uint32_t j = 0; j < 4; ++j) {
        if (!sadOfLane(pCompiler, pInst, t, j, ppCursor)) {
            return 0;
        }
    }
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&copy, 0, t.sum, SCM_SELECT_XYZW);
    return scmScalar_ALU_exc(pCompiler, &copy, EU_MOV, ppCursor);
}

namespace {

// t.x := the sum over the written channels j of s0.j × s1.j in 16 bits: the first product
// by IMUL16, the others accumulated by IMAC16.
int sixteenBitProducts(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
                       MIR_INST_EXC** ppCursor) {
    bool first = true;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(writtenMask(pInst->dst[0]), j)) {
            continue;
        }
        INSTR_DESCRIPTOR product = *pInst;
        scmDerivePredicateCleared(&product);
        scmDeriveOperands(&product, SCM_OPERANDS_DS0S1);
        product.replicationCount = 0;
        scmDeriveDstTemp(&product, t, 0x1);
        deriveSource(&product, 0, pInst, hirComponent(0, j));
        deriveSource(&product, 1, pInst, hirComponent(1, j));
        MIR_INST_EXC* pFirst = *ppCursor;
        if (!(first ? scmMulWorker_exc : scmMacWorker_exc)(pCompiler, &product, ppCursor)) {
            return 0;
        }
        for (MIR_INST_EXC* p = pFirst; p != nullptr && p != *ppCursor; p = p->nextInst) {
            p->opcodeWord = first ? EU_IMUL16 : EU_IMAC16;
        }
        first = false;
    }
    return 1;
}

// A branch at the cursor (pending), under the predicate lane x of `predicate` when given.
MIR_INST_EXC* branch(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord,
                     const uint32_t* pPredicate, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    copy.controls = 0;
    if (pPredicate != nullptr) {
        copy.pred.flags = SCM_PRED_PRESENT;
        copy.pred.regNum = *pPredicate;
        copy.pred.swizzle = 0;
    }
    MIR_INST_EXC* pBranch = *ppCursor;
    return scmGenerateBranch_exc(pCompiler, &copy, ppCursor, opcodeWord, nullptr) == 0 ? pBranch : nullptr;
}

}  // namespace

// Two whole divisions behind a branch: IFANY jumps to the second where a lane's 16-bit
// products sum to non-zero, else the first runs and B jumps around the second. No decode
// table row reaches it.
int scmBranch16BitUdivWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    Options compare;
    compare.compareKind = kNotEqual;
    const uint32_t select = SCM_SELECT_PREDICATE;
    if (!sixteenBitProducts(pCompiler, pInst, t, ppCursor) ||
        !operation(pCompiler, pInst, EU_ICMPI, predicateLanes(select, 0x1), {temp(t, 0), immediate(0)}, ppCursor,
                   compare)) {
        return 0;
    }
    MIR_INST_EXC* pIfAny = branch(pCompiler, pInst, EU_IFANY, &select, ppCursor);
    INSTR_DESCRIPTOR first = *pInst;
    if (pIfAny == nullptr || !scmUdivWorker_exc(pCompiler, &first, ppCursor)) {
        return 0;
    }
    MIR_INST_EXC* pAround = branch(pCompiler, pInst, EU_B_REG, nullptr, ppCursor);
    if (pAround == nullptr) {
        return 0;
    }
    pIfAny->branchTarget = *ppCursor;
    scmSetMirFlag(*ppCursor, SCM_MIRF_BLOCK_START, true);
    INSTR_DESCRIPTOR second = *pInst;
    if (!scmUdivWorker_exc(pCompiler, &second, ppCursor)) {
        return 0;
    }
    pAround->branchTarget = *ppCursor;
    scmSetMirFlag(*ppCursor, SCM_MIRF_BLOCK_START, true);
    return 1;
}
