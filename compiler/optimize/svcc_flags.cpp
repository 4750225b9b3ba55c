#include "compiler/optimize/svcc_flags.h"

#include <initializer_list>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

const int32_t CompareModeSVCCFLAG[16] = {-1, 5136, 5140, -1, -1, 5140, 5136, -1,
                                         -1, -1,   5140, 5136, 5136, 5140, -1, -1};
const int32_t CompareModeSVCCFLAGNeg[16] = {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0};

bool INST_HAS_SRC(uint32_t opcodeWord, uint32_t source) {
    const uint32_t c = opcodeWord & 0xFFFF;
    const auto in = [c](uint32_t low, uint32_t high) { return c >= low && c <= high; };
    const auto oneOf = [c](std::initializer_list<uint32_t> codes) {
        for (uint32_t code : codes) {
            if (c == code) {
                return true;
            }
        }
        return false;
    };
    switch (source) {
    case 0:
        return c <= 0x0CA4 || in(0x0CA6, 0x0FFF) ||
               oneOf({0x1001, 0x1003, 0x1005, 0x1007, 0x1100, 0x1101, 0x1103, 0x1105, 0x1107}) || in(0x1400, 0x1421) ||
               oneOf({0x1440, 0x1441}) || in(0x1800, 0x1801) || in(0x1803, 0x1913) || in(0x1920, 0x1923);
    case 1:
        return c <= 0x08A4 ||
               oneOf({0x1002, 0x1003, 0x1006, 0x1007, 0x1102, 0x1103, 0x1106, 0x1107, 0x1421, 0x1425}) ||
               in(0x1180, 0x11B0) || oneOf({0x1812, 0x1813, 0x1816, 0x1817}) || in(0x181A, 0x18B0) ||
               in(0x1910, 0x1914) || in(0x1920, 0x1923);
    case 2: return c < 0x0400 || in(0x180A, 0x180D);
    default: return false;
    }
}

namespace {

constexpr uint32_t kNone = 0, kGreater = 1, kEqual = 2, kGreaterEqual = 3, kLess = 4, kNotEqual = 5, kLessEqual = 6,
                   kAlways = 7;
constexpr uint32_t kNegate = 1, kAbsolute = 2;
constexpr uint32_t kFlagFirst = 5136, kFlagLast = 5152, kNegativeFlag = 5136;
constexpr uint32_t kMoveImmediate = 0x1F00;

uint32_t low(const MIR_INST_EXC* pInst) { return pInst->opcodeWord & 0xFFFF; }

bool isFlagCompare(uint32_t c) { return c == 0x0806 || c == 0x088A || c == 0x0894 || c == 0x0C8A || c == 0x0C94; }

bool isFlagProducer(uint32_t c) {
    return c == 0x0400 || c == 0x0500 || (c >= 0x0800 && c <= 0x0802) || (c >= 0x0880 && c <= 0x0887) ||
           c == 0x088C || c == 0x088D || c == 0x0892 || (c >= 0x0C00 && c <= 0x0C0B) || (c >= 0x0C80 && c <= 0x0C87) ||
           c == 0x0C8C || c == 0x0C8D;
}

// FMAC, IMAC24 and IMAC16 write channel 0 alone whatever their count.
bool accumulates(uint32_t c) { return c == 0x0802 || c == 0x0882 || c == 0x0883; }

// The flags read a float result as a float (below zero, zero) and any other by its sign:
// the compare must read the value the same way, and an integer one by its sign when it
// tests the order.
bool producesFloat(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & 0x04000000) == 0 && pInst->opcodeWord != EU_FLTFX;
}

bool readsLikeFlags(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pProducer, uint32_t flag) {
    const bool floatCompare = low(pCompare) == 0x0806;
    if (floatCompare != producesFloat(pProducer)) {
        return false;
    }
    return floatCompare || flag != kNegativeFlag || scmMirFlag(pCompare, SCM_MIRF_SIGNED);
}

bool isImmediateZero(const MIR_SRC_REG& src) { return src.regKind == SCM_KIND_IMMEDIATE && src.regNo == 0; }

bool isFlagRegister(uint32_t reg) { return reg >= kFlagFirst && reg <= kFlagLast; }

// The tables of the class, built afresh.
int buildWebs(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass) {
    scmSetRegisterAllocType_exc(pInfo, registerClass);
    scmFreeWebsDefsUsesSpace(pInfo);
    int status = scmAllocateWebsSpace_exc(pInfo);
    if (status >= 0) {
        status = scmMakeWebs_exc(pInfo);
    }
    scmFreeRoutineFlowSpace(pInfo);
    return status;
}

void freeBothClasses(SCM_SHADER_INFO_EXC* pInfo) {
    for (const uint32_t registerClass : {SCM_CLASS_PREDICATE, SCM_CLASS_GENERAL}) {
        scmSetRegisterAllocType_exc(pInfo, registerClass);
        scmFreeWebsDefsUsesSpace(pInfo);
    }
}

// What building and freeing both classes leaves: both classes' flow areas and tables
// released, the general class active.
void releaseBothClasses(SCM_SHADER_INFO_EXC* pInfo) {
    for (const uint32_t registerClass : {SCM_CLASS_GENERAL, SCM_CLASS_PREDICATE}) {
        scmSetRegisterAllocType_exc(pInfo, registerClass);
        scmFreeRoutineFlowSpace(pInfo);
    }
    freeBothClasses(pInfo);
}

// The tables of both classes as the walk needs them. The general tables are built at once
// and after every rewrite; the predicate tables only when a compare gets as far as its
// readers, which most compares never do, and again after a rewrite only when one does.
class Tables {
public:
    explicit Tables(SCM_SHADER_INFO_EXC* pInfo) : pInfo_(pInfo) {}

    // After a rewrite (and at the start): the general tables afresh, the predicate ones stale.
    int rebuild() {
        predicatesCurrent_ = false;
        return buildWebs(pInfo_, SCM_CLASS_GENERAL);
    }

    // The predicate tables as the program stands; false when they could not be built.
    bool predicates() {
        if (!predicatesCurrent_) {
            predicatesCurrent_ = true;
            const int status = buildWebs(pInfo_, SCM_CLASS_PREDICATE);
            failure_ = status < 0 ? status : failure_;
        }
        return failure_ == SCM_STATUS_SUCCESS;
    }

    // The status of a failed predicate build, success when none failed.
    int failure() const { return failure_; }

private:
    SCM_SHADER_INFO_EXC* pInfo_;
    bool predicatesCurrent_ = false;
    int failure_ = SCM_STATUS_SUCCESS;
};

DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }

bool isZeroMove(const MIR_INST_EXC* pInst) {
    return scmIsRealMir(pInst) && low(pInst) == kMoveImmediate && pInst->dst.regKind == SCM_KIND_GENERAL &&
           isImmediateZero(pInst->src[0]);
}

// Whether every definition of the web the compare reads of the register is a MOVIMM of 0
// (or none reaches); the last of them stored. A definition made at the routine's entry
// holds what the shader was given, not 0.
bool readsZero(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pCompare, MIR_INST_EXC** ppZero) {
    const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, reg, pCompare, 1);
    *ppZero = nullptr;
    if (web >= pInfo->programInfo->activeWebs->count) {
        return true;
    }
    bool zero = true;
    scmForEachDefOfWeb(defsOf(pInfo), pInfo->programInfo->activeWebs->webs[web].firstDef, [&](uint32_t d) {
        MIR_INST_EXC* pDef = defsOf(pInfo)->definitions[d].defInst;
        zero = zero && isZeroMove(pDef);
        if (zero) {
            *ppZero = pDef;
        }
    });
    return zero;
}

// The compare seen as a test of a value against zero.
struct ZeroTest {
    uint32_t side;   // 0: 0 op value, 1: value op 0
    uint32_t value;  // the operand holding the value
    MIR_INST_EXC* pZero;
};

bool findZeroOperand(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare, ZeroTest* pTest) {
    pTest->pZero = nullptr;
    for (uint32_t z = 0; z < 2; ++z) {
        if (isImmediateZero(pCompare->src[z])) {
            *pTest = ZeroTest{z, 1 - z, nullptr};
            return true;
        }
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    for (uint32_t z = 0; z < 2; ++z) {
        MIR_INST_EXC* pZero = nullptr;
        if (pCompare->src[z].regKind == SCM_KIND_GENERAL && readsZero(pInfo, pCompare->src[z].regNo, pCompare, &pZero)) {
            *pTest = ZeroTest{z, 1 - z, pZero};
            return true;
        }
    }
    return false;
}

bool ordersValues(uint32_t kind) {
    return kind == kGreater || kind == kGreaterEqual || kind == kLess || kind == kLessEqual;
}

// Whether the modifier of the value (the operand opposite the zero on the side) can be
// folded into the compare kind: a float compare, and 0 op value only when negated.
bool modifierFoldable(const MIR_INST_EXC* pCompare, uint32_t side) {
    return low(pCompare) == 0x0806 && (side != 0 || pCompare->src[1 - side].modifier == kNegate);
}

// Whether the compare is edited by the fold of its value's modifier with zero on the side.
bool foldEdits(const MIR_INST_EXC* pCompare, uint32_t side) {
    return pCompare->src[1 - side].modifier != 0 && ordersValues(pCompare->condCode) &&
           modifierFoldable(pCompare, side);
}

// The modifier of the value folded into the compare kind where the kind orders the values
// (EQ and NE keep both). Folding an absolute value into 0 op value is not done: false,
// the compare staying. An integer's negation and absolute value wrap at the most negative
// value, so an integer compare keeps its modifier and its kind: false as well.
bool foldModifier(MIR_INST_EXC* pCompare, const ZeroTest& test) {
    MIR_SRC_REG& value = pCompare->src[test.value];
    const uint32_t kind = pCompare->condCode;
    if (value.modifier == 0 || !ordersValues(kind)) {
        return true;
    }
    if (!modifierFoldable(pCompare, test.side)) {
        return false;
    }
    const uint32_t position = kind == kGreater ? 0 : kind == kGreaterEqual ? 1 : kind == kLess ? 2 : 3;
    static const uint32_t kFolded[3][4] = {{kLess, kLessEqual, kGreater, kGreaterEqual},
                                           {kNotEqual, kAlways, kNone, kEqual},
                                           {kNone, kEqual, kNotEqual, kAlways}};
    pCompare->condCode = kFolded[value.modifier == kNegate ? 0 : value.modifier == kAbsolute ? 1 : 2][position];
    value.modifier = 0;
    return true;
}

bool samePredicates(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
        const MIR_PREDICATE& a = pA->pred[slot];
        const MIR_PREDICATE& b = pB->pred[slot];
        if ((a.present != 0) != (b.present != 0) || (a.present && (a.regNo != b.regNo || a.negate != b.negate))) {
            return false;
        }
    }
    return true;
}

// The one definition of the value, made in the compare's block under its predicate by an
// instruction that can set the flags; null otherwise.
MIR_INST_EXC* flagProducer(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare, const MIR_SRC_REG& value) {
    if (value.regKind != SCM_KIND_GENERAL) {
        return nullptr;
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    const uint32_t def = scmFindMirRegNoDef_exc(pInfo, value.regNo, pCompare, 1);
    if (def >= defsOf(pInfo)->count || defsOf(pInfo)->definitions[def].nextDefInWeb < defsOf(pInfo)->count) {
        return nullptr;
    }
    const uint32_t web = defsOf(pInfo)->definitions[def].defWeb;
    if (web >= pInfo->programInfo->activeWebs->count || pInfo->programInfo->activeWebs->webs[web].firstDef != def) {
        return nullptr;
    }
    MIR_INST_EXC* pDef = defsOf(pInfo)->definitions[def].defInst;
    const bool fits = scmIsRealMir(pDef) && isFlagProducer(low(pDef)) && pDef->dst.regKind == SCM_KIND_GENERAL &&
                      pDef->dst.regNo == value.regNo && (pDef->repeatNo == 0 || accumulates(low(pDef))) &&
                      pDef->routineNo == pCompare->routineNo && pDef->blockNo == pCompare->blockNo &&
                      samePredicates(pDef, pCompare);
    return fits ? pDef : nullptr;
}

// The readers of the compare's predicate, in block order after it, and the initialiser of
// the predicate when its web has one.
struct PredicateReaders {
    std::vector<MIR_INST_EXC*> readers;
    MIR_INST_EXC* pInitialiser = nullptr;
};

bool isZeroInitialiser(const MIR_INST_EXC* pInst, uint32_t predicate) {
    return scmIsRealMir(pInst) && low(pInst) == kMoveImmediate && pInst->dst.regKind == SCM_KIND_PREDICATE &&
           pInst->dst.regNo == predicate && isImmediateZero(pInst->src[0]);
}

bool standsAfter(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    for (const MIR_INST_EXC* p = pA->nextInst; p != nullptr && p->blockNo == pA->blockNo; p = p->nextInst) {
        if (p == pB) {
            return true;
        }
    }
    return false;
}

bool collectReaders(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare, PredicateReaders* pReaders) {
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_PREDICATE);
    const uint32_t p = pCompare->dst.regNo;
    const uint32_t def = scmFindDefForInst_exc(pInfo, p, pCompare, 1);
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    if (def >= pDefs->count || pDefs->definitions[def].defWeb >= pInfo->programInfo->activeWebs->count) {
        return false;
    }
    uint32_t count = 0;
    bool fits = true;
    scmForEachDefOfWeb(pDefs, pInfo->programInfo->activeWebs->webs[pDefs->definitions[def].defWeb].firstDef,
                       [&](uint32_t d) {
                           ++count;
                           MIR_INST_EXC* pDef = pDefs->definitions[d].defInst;
                           if (d != def) {
                               fits = fits && isZeroInitialiser(pDef, p);
                               pReaders->pInitialiser = pDef;
                           }
                       });
    if (!fits || count > 2) {
        return false;
    }
    USES_LIST_EXC* pUses = usesOf(pInfo);
    for (uint32_t u = pDefs->definitions[def].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        MIR_INST_EXC* pReader = pUses->usages[u].useInst;
        // A reader before the compare reads it around a loop's back edge: the flags there
        // are another iteration's.
        if (!scmIsRealMir(pReader) || pReader->routineNo != pCompare->routineNo || !standsAfter(pCompare, pReader)) {
            return false;
        }
        bool known = false;
        for (MIR_INST_EXC* pKnown : pReaders->readers) {
            known = known || pKnown == pReader;
        }
        if (!known) {
            pReaders->readers.push_back(pReader);
        }
    }
    return !pReaders->readers.empty();
}

// Whether the reader reads its sources without stepping them through its repetitions.
bool readsUnstepped(const MIR_INST_EXC* pInst) {
    const uint32_t c = low(pInst);
    return pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD || c == 0x0400 ||
           (c >= 0x1001 && c <= 0x1440 && pInst->opcodeWord != EU_SM_RD_IND && pInst->opcodeWord != EU_SM_WR_IND);
}

// Whether a negated predicate source may not stand where the reader reads it.
bool refusesNegation(uint32_t c, uint32_t source) {
    const auto in = [c](uint32_t lowest, uint32_t highest) { return c >= lowest && c <= highest; };
    return (c == 0x0200 && source == 2) || (source == 1 && in(0x0880, 0x08A4)) || in(0x0E00, 0x0E03) ||
           in(0x0F00, 0x0FFF) || c == 0x1000 || c == 0x1100 || in(0x1104, 0x1107) || in(0x1400, 0x1441) ||
           in(0x1800, 0x1809) || (source == 1 && (in(0x1812, 0x18B0) || in(0x1920, 0x1923)));
}

bool readerTakesFlag(const MIR_INST_EXC* pReader, uint32_t p, bool negated) {
    const uint32_t a = readsUnstepped(pReader) ? 0 : pReader->repeatNo;
    for (uint32_t s = 0; s < 3 && INST_HAS_SRC(pReader->opcodeWord, s); ++s) {
        const MIR_SRC_REG& src = pReader->src[s];
        if (src.regKind != SCM_KIND_PREDICATE) {
            continue;
        }
        const uint32_t x = src.regNo;
        if ((x < p && p <= x + a) || (a > 0 && x == p)) {
            return false;
        }
        if (negated && x == p && refusesNegation(low(pReader), s)) {
            return false;
        }
    }
    return true;
}

bool readsFlags(const MIR_INST_EXC* pInst) {
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == SCM_KIND_PREDICATE && isFlagRegister(src.regNo)) {
            return true;
        }
    }
    for (const MIR_PREDICATE& pred : pInst->pred) {
        if (pred.present && isFlagRegister(pred.regNo)) {
            return true;
        }
    }
    return false;
}

bool writesFlags(const MIR_INST_EXC* pInst) {
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        return true;
    }
    if (pInst->dst.regKind != SCM_KIND_PREDICATE) {
        return false;
    }
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        if (isFlagRegister(scmRegChannelOf(pInst->dst.regNo, i))) {
            return true;
        }
    }
    return false;
}

bool exemptFromPredicateWrite(const MIR_INST_EXC* pInst) {
    const uint32_t c = low(pInst);
    return pInst->opcodeWord == EU_SAMP_EX || pInst->opcodeWord == EU_SM_REDU || pInst->opcodeWord == EU_SM_REDU_IND ||
           pInst->opcodeWord == EU_BLR ||
           (c >= 0x1800 && pInst->opcodeWord != EU_GM_REDUI && c != kMoveImmediate && (c & 0x1812) != 0x1810);
}

bool writesPredicateOf(const MIR_INST_EXC* pInst, uint32_t predicate) {
    if (pInst->dst.regKind != SCM_KIND_PREDICATE || exemptFromPredicateWrite(pInst)) {
        return false;
    }
    const uint32_t c = low(pInst);
    const bool single = c == 0x0500 || accumulates(c) || pInst->opcodeWord == EU_IMAC24I ||
                        pInst->opcodeWord == EU_IMAC16I;
    const uint32_t count = single ? 0 : pInst->repeatNo;
    for (uint32_t i = 0; i <= count; ++i) {
        if (scmRegChannelOf(pInst->dst.regNo, i) == predicate) {
            return true;
        }
    }
    return false;
}

// From the producer to the compare: nothing sets or reads the flags, nor writes the
// compare's predicate; and from the compare to its last reader nothing sets them.
bool flagsUndisturbed(const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pLastReader) {
    const auto writesComparePredicate = [pCompare](const MIR_INST_EXC* pInst) {
        for (const MIR_PREDICATE& pred : pCompare->pred) {
            if (pred.present && writesPredicateOf(pInst, pred.regNo)) {
                return true;
            }
        }
        return false;
    };
    const MIR_INST_EXC* p = pCompare->prevInst;
    for (; p != nullptr && p != pProducer && p->blockNo == pCompare->blockNo; p = p->prevInst) {
        if (scmMirFlag(p, SCM_MIRF_SETS_CC) || readsFlags(p) || writesComparePredicate(p)) {
            return false;
        }
    }
    if (p != pProducer) {
        return false;
    }
    for (p = pCompare->nextInst; p != nullptr && p != pLastReader; p = p->nextInst) {
        if (writesFlags(p)) {
            return false;
        }
    }
    return true;
}

void rewriteReader(MIR_INST_EXC* pReader, uint32_t p, uint32_t flag, bool negated) {
    for (MIR_SRC_REG& src : pReader->src) {
        if (src.regKind == SCM_KIND_PREDICATE && src.regNo == p) {
            src.regNo = flag;
            src.modifier ^= negated ? kNegate : 0;
        }
    }
    for (MIR_PREDICATE& pred : pReader->pred) {
        if (pred.present && pred.regNo == p) {
            pred.regNo = flag;
            pred.negate ^= negated ? 1 : 0;
        }
    }
}

// The flag register a producer that does not run leaves reading as false.
bool clearFlagBefore(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pProducer, uint32_t flag, bool negated) {
    MIR_INST_EXC* pPosition = pProducer;
    if (scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return false;
    }
    pPosition->opcodeWord = EU_MOVIMM;
    pPosition->dst = MIR_DST_REG{};
    pPosition->dst.regKind = SCM_KIND_PREDICATE;
    pPosition->dst.regNo = flag;
    pPosition->dst.indexReg = SCM_NO_INDEX_REG;
    pPosition->dst.writeMask = 0xF;
    pPosition->src[0] = MIR_SRC_REG{};
    pPosition->src[0].regKind = SCM_KIND_IMMEDIATE;
    pPosition->src[0].regNo = negated ? 0xFFFFFFFF : 0;
    pPosition->src[0].indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        pPosition->src[0].swizzle[c] = c;
    }
    return true;
}

// Whether the zero's only reader is the compare.
bool onlyReadByCompare(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pZero, const MIR_INST_EXC* pCompare) {
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    const uint32_t def = scmFindDefForInst_exc(pInfo, pZero->dst.regNo, pZero, 1);
    if (def >= defsOf(pInfo)->count) {
        return false;
    }
    USES_LIST_EXC* pUses = usesOf(pInfo);
    for (uint32_t u = defsOf(pInfo)->definitions[def].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        if (pUses->usages[u].useInst != pCompare) {
            return false;
        }
    }
    return true;
}

// What the instruction alone tells of a compare the flags could replace: a one-issue
// compare into a predicate under a real condition.
bool isCandidateCompare(const MIR_INST_EXC* pInst) {
    return isFlagCompare(low(pInst)) && pInst->repeatNo == 0 && pInst->condCode != kNone &&
           pInst->condCode != kAlways && pInst->dst.regKind == SCM_KIND_PREDICATE;
}

// Whether an instruction before the compare in its block that can set the flags writes
// the value's register: the flag producer is one of them.
bool producedBefore(const MIR_INST_EXC* pCompare, const MIR_SRC_REG& value) {
    if (value.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    for (const MIR_INST_EXC* p = pCompare->prevInst; p != nullptr && p->blockNo == pCompare->blockNo;
         p = p->prevInst) {
        if (isFlagProducer(low(p)) && p->dst.regKind == SCM_KIND_GENERAL && p->dst.regNo == value.regNo) {
            return true;
        }
    }
    return false;
}

// What a compare can come to without the tables: either operand may be the zero (the
// immediate 0, or a general register only the tables tell), and then the pass edits the
// compare when it folds the other operand's modifier, or rewrites it when a flag producer
// of that operand stands before it in the block (the flags' check walks back to it).
bool mayChange(const MIR_INST_EXC* pCompare) {
    if (!isCandidateCompare(pCompare)) {
        return false;
    }
    for (uint32_t side = 0; side < 2; ++side) {
        const MIR_SRC_REG& zero = pCompare->src[side];
        if ((isImmediateZero(zero) || zero.regKind == SCM_KIND_GENERAL) &&
            (foldEdits(pCompare, side) || producedBefore(pCompare, pCompare->src[1 - side]))) {
            return true;
        }
    }
    return false;
}

// Whether a block the pass walks holds a compare the pass may change: without one the
// tables would be built only to be freed.
bool anyChangeableCompare(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            const BASIC_BLOCK& block = pRoutine->blocks[b];
            for (MIR_INST_EXC* pInst = block.removed ? nullptr : block.firstMir; pInst != nullptr;
                 pInst = pInst == block.lastMir ? nullptr : pInst->nextInst) {
                if (mayChange(pInst)) {
                    return true;
                }
            }
        }
    }
    return false;
}

enum class Outcome { kKept, kRewritten, kFailed };

// Tries the compare; on a rewrite *ppNext is the last reader, where the walk goes on.
Outcome tryCompare(SCM_SHADER_INFO_EXC* pInfo, Tables& tables, uint32_t routine, BASIC_BLOCK* pBlock,
                   MIR_INST_EXC* pCompare, MIR_INST_EXC** ppNext) {
    ZeroTest test{};
    if (!isCandidateCompare(pCompare) || !findZeroOperand(pInfo, pCompare, &test) || !foldModifier(pCompare, test) ||
        pCompare->condCode > kAlways) {
        return Outcome::kKept;
    }
    const uint32_t index = test.side * 8 + pCompare->condCode;
    const int32_t flagEntry = CompareModeSVCCFLAG[index];
    const bool negated = CompareModeSVCCFLAGNeg[index] != 0;
    if (flagEntry < 0) {
        return Outcome::kKept;
    }
    const uint32_t flag = static_cast<uint32_t>(flagEntry);
    MIR_INST_EXC* pProducer = flagProducer(pInfo, pCompare, pCompare->src[test.value]);
    if (pProducer == nullptr || !readsLikeFlags(pCompare, pProducer, flag)) {
        return Outcome::kKept;
    }
    if (!tables.predicates()) {
        return Outcome::kFailed;
    }
    PredicateReaders readers;
    if (!collectReaders(pInfo, pCompare, &readers)) {
        return Outcome::kKept;
    }
    const uint32_t p = pCompare->dst.regNo;
    MIR_INST_EXC* pLast = readers.readers.front();
    for (MIR_INST_EXC* pReader : readers.readers) {
        if (!readerTakesFlag(pReader, p, negated)) {
            return Outcome::kKept;
        }
        pLast = standsAfter(pLast, pReader) ? pReader : pLast;
    }
    if (!flagsUndisturbed(pProducer, pCompare, pLast)) {
        return Outcome::kKept;
    }
    const bool zeroGoes = test.pZero != nullptr && onlyReadByCompare(pInfo, test.pZero, pCompare);
    if (scmMirIsPredicated(pProducer) && !clearFlagBefore(pInfo, pProducer, flag, negated)) {
        return Outcome::kFailed;
    }
    scmSetMirFlag(pProducer, SCM_MIRF_SETS_CC, true);
    pInfo->programInfo->progFlags |= SCM_PROG_SETS_CONDITION_CODES;
    for (MIR_INST_EXC* pReader : readers.readers) {
        rewriteReader(pReader, p, flag, negated);
    }
    if (readers.pInitialiser != nullptr) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
        scmDeleteMirInst_exc(pInfo, routine, &pRoutine->blocks[readers.pInitialiser->blockNo], readers.pInitialiser);
    }
    if (zeroGoes) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
        scmDeleteMirInst_exc(pInfo, routine, &pRoutine->blocks[test.pZero->blockNo], test.pZero);
    }
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pCompare);
    *ppNext = pLast;
    return Outcome::kRewritten;
}

}  // namespace

int scmE1SVCCFlagOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (!anyChangeableCompare(pInfo)) {
        releaseBothClasses(pInfo);
        return 0;
    }
    Tables tables(pInfo);
    int status = tables.rebuild();
    for (uint32_t r = 0; status >= 0 && r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; status >= 0 && scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            MIR_INST_EXC* pInst = pBlock->removed ? nullptr : pBlock->firstMir;
            while (pInst != nullptr && status >= 0) {
                MIR_INST_EXC* pNext = pInst == pBlock->lastMir ? nullptr : pInst->nextInst;
                MIR_INST_EXC* pResume = nullptr;
                const Outcome outcome = tryCompare(pInfo, tables, r, pBlock, pInst, &pResume);
                if (outcome == Outcome::kFailed) {
                    status = tables.failure() < 0 ? tables.failure() : SCM_STATUS_OUT_OF_MEMORY;
                } else if (outcome == Outcome::kRewritten) {
                    status = tables.rebuild();
                    pNext = pResume;
                }
                pInst = pNext;
            }
        }
    }
    // Every build frees its class's flow area; the predicate class's is freed here as well,
    // as the walk may never have built that class's tables.
    releaseBothClasses(pInfo);
    return status < 0 ? status : 0;
}
