#include "compiler/optimize/scm_algebraic_optimize_exc.h"

#include <iterator>
#include <utility>

#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/immediate_forms.h"
#include "compiler/optimize/peephole.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"

const uint32_t preDefineConstTable[8] = {
    0x00000000,  // 0.0, integer 0
    0x3f800000,  // 1.0
    0x3f000000,  // 0.5
    0xffffffff,  // all ones, integer -1
    0x00000001,  // integer 1
    0x40000000,  // 2.0
    0x40800000,  // 4.0
    0x3e800000,  // 0.25
};

namespace {

using immediate_forms::immediateFormOf;
using immediate_forms::registerFormOf;

constexpr uint32_t kSignBit = 0x80000000;
constexpr uint32_t kAttrHasImmediateForm = 0x1000000;
constexpr uint32_t kAttrInteger = 0x4000000;
constexpr uint64_t kForwardingPass = 1ull << 12;
constexpr uint32_t kNegate = 1, kNegatedAbsolute = 3;

// The entries that are floats: their negations are predefined too for float operations.
constexpr uint32_t kFloatEntries[] = {0, 1, 2, 5, 6, 7};

// Operations that read no constant through the forwarding register: the load would stand
// right before them in one combo, where a MOVIMM may not precede them (the integer-to-float
// conversions take no value a MOVIMM forwards).
constexpr uint32_t kNoForwarding[] = {EU_SETSR, EU_BFI,  EU_BFE,   EU_SETOI,
                                      EU_SETWI, EU_SETOWI, EU_FXTFL, EU_FX32TFL};

bool isOneOf(uint32_t word, const uint32_t* pFirst, const uint32_t* pLast) {
    for (const uint32_t* p = pFirst; p != pLast; ++p) {
        if (*p == word) {
            return true;
        }
    }
    return false;
}

template <size_t N>
bool isOneOf(uint32_t word, const uint32_t (&words)[N]) {
    return isOneOf(word, std::begin(words), std::end(words));
}

bool isFloatOperation(uint32_t opcodeWord) {
    const uint32_t opcode = scmEUOpcode(opcodeWord);
    return opcode <= 0x200 || (opcode >= 0x800 && opcode <= 0x806) || (opcode >= 0xc00 && opcode <= 0xc06);
}

uint32_t tableIndexOf(uint32_t value) {
    for (uint32_t i = 0; i < std::size(preDefineConstTable); ++i) {
        if (preDefineConstTable[i] == value) {
            return i;
        }
    }
    return SCM_NONE;
}

uint32_t negatedFloatEntryOf(uint32_t value) {
    for (uint32_t i : kFloatEntries) {
        if ((preDefineConstTable[i] | kSignBit) == value) {
            return i;
        }
    }
    return SCM_NONE;
}

// The modifier under which the positive entry reads what the negative constant reads under
// its own. −|c| is c itself for c below zero, so the negated absolute value stays; −0.0 is
// not below zero and −|−0.0| is +0.0. Codes that change nothing count as none.
uint32_t modifierForPositiveEntry(uint32_t value, uint32_t modifier) {
    switch (modifier) {
    case 1:
    case 2: return 0;
    case kNegatedAbsolute: return value == kSignBit ? 0 : kNegatedAbsolute;
    default: return kNegate;
    }
}

void mirrorCondition(MIR_INST_EXC* pInst) { pInst->condCode = scmRevertCmpOp(pInst->condCode); }

bool keepsConstants(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_KEEP_CONST); }

bool isGroupMember(const MIR_INST_EXC* pInst) { return pInst != nullptr && scmMirFlag(pInst, SCM_MIRF_BUNDLE); }

// The instruction becomes the member of a combine group that feeds the next one.
void linkIntoGroup(MIR_INST_EXC* pInst, MIR_INST_EXC* pNext) {
    scmSetMirFlag(pInst, SCM_MIRF_BUNDLE, true);
    scmSetMirFlag(pInst, SCM_MIRF_PAIR, true);
    pInst->partner = pNext;
}

// The sources the instruction reads, in order; the immediate of an immediate form follows them.
uint32_t readSources(const MIR_INST_EXC* pInst, uint32_t (&sources)[3]) {
    uint32_t count = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pInst, s)) {
            sources[count++] = s;
        }
    }
    return count;
}

uint32_t immediateIndexOf(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t opcode = scmEUOpcode(word);
    const bool third = opcode < 0x400 || scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO);
    return ((word & EU_ATTR_SRC0) ? 1 : 0) + ((word & EU_ATTR_SRC1) ? 1 : 0) + (third ? 1 : 0);
}

bool readsForwardedValue(const MIR_INST_EXC* pInst) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pInst, s) && scmIsForwardedKind(pInst->src[s].regKind)) {
            return true;
        }
    }
    return false;
}

// Samples, constant and input loads, interpolations and shared-memory writes take their
// constants as they are.
bool takesPredefinedConstants(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    const bool sharedMemoryWrite = opcode >= 0x1121 && opcode <= 0x113f && (opcode & 1) != 0;
    return !(pInst->opcodeWord & EU_ATTR_SAMPLE) && !(opcode >= 0x1000 && opcode <= 0x1107) &&
           !(opcode >= 0x1400 && opcode <= 0x1441) && !sharedMemoryWrite && !keepsConstants(pInst);
}

bool isUnconditionalBranch(const MIR_INST_EXC* pInst) {
    return scmOpcodeIn(scmMirOpcode(pInst), EU_B_REG, EU_IBLPC) && (pInst->condCode == 0 || pInst->condCode == 7);
}

bool isSetOperation(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_SETSR || scmOpcodeIn(scmMirOpcode(pInst), EU_SETOI, EU_SETOWI);
}

bool isImmediateFormWithConstant(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_INTP_PROG_LINEARI || registerFormOf(pInst->opcodeWord) != 0;
}

void copyPredicates(const MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo) {
    for (uint32_t slot = 0; slot < std::size(pFrom->pred); ++slot) {
        pTo->pred[slot] = pFrom->pred[slot];
    }
}

// A MOVIMM of the value in front of the instruction's group, under its predicates.
MIR_INST_EXC* insertLoad(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t value, bool predicated) {
    MIR_INST_EXC* pLoad = pInst;
    if (scmInsertMirInstAutoUpdate_exc(&pLoad, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    pLoad->opcodeWord = EU_MOVIMM;
    pLoad->src[0].regKind = SCM_KIND_IMMEDIATE;
    pLoad->src[0].regNo = value;
    if (predicated) {
        copyPredicates(pInst, pLoad);
    }
    return pLoad;
}

void readRegister(MIR_SRC_REG* pSrc, uint32_t kind, uint32_t reg) {
    pSrc->regKind = kind;
    pSrc->regNo = reg;
    pSrc->modifier = 0;
}

// A MOVIMM whose value is predefined becomes a move of the predefined register.
void convertImmediateMove(MIR_INST_EXC* pInst) {
    if (keepsConstants(pInst)) {
        return;
    }
    MIR_SRC_REG& src = pInst->src[0];
    if (scmConvertPredefinedConst_exc(EU_FMOV, src.regNo, src.modifier, &src) != 0) {
        pInst->opcodeWord = pInst->dst.regKind == SCM_KIND_PREDICATE ? EU_MOV : EU_FMOV;
    }
}

// The selector of a SEL reaches it through the forwarding register, from an AND of the
// register with itself grouped with the SEL; its modifier (the condition sense) stays on
// the SEL.
int forwardSelector(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSel) {
    MIR_INST_EXC* pAnd = pSel;
    if (scmInsertMirInstAutoUpdate_exc(&pAnd, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pAnd->opcodeWord = EU_AND;
    pAnd->dst.regKind = SCM_KIND_SFWD;
    pAnd->dst.regNo = 0;
    pAnd->src[0] = pSel->src[2];
    pAnd->src[0].modifier = 0;
    pAnd->src[1] = pAnd->src[0];
    pAnd->repeatNo = pSel->repeatNo;
    linkIntoGroup(pAnd, pSel);
    pSel->src[2].regKind = SCM_KIND_SFWD;
    pSel->src[2].regNo = 0;
    return SCM_STATUS_SUCCESS;
}

// An immediate too wide for the short field goes back to a register, which a MOVIMM in
// front loads; INTP_PROG_LINEARI has no register form and keeps it.
int fitImmediate(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const uint32_t n = immediateIndexOf(pInst);
    MIR_SRC_REG& imm = pInst->src[n];
    if (imm.regKind != SCM_KIND_IMMEDIATE) {
        return SCM_STATUS_SUCCESS;
    }
    imm.regNo = scmApplyConstSrcModifiersForChannel_exc(imm.regNo, imm.modifier, pInst->opcodeWord & kAttrInteger);
    imm.modifier = 0;
    const uint32_t registerForm = registerFormOf(pInst->opcodeWord);
    if (registerForm == 0 || !scmIsShortImmValueExceedRange_exc(pInst, n)) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pLoad = insertLoad(pInfo, pInst, imm.regNo, true);
    if (pLoad == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pLoad->dst.regKind = SCM_KIND_GENERAL;
    pLoad->dst.regNo = scmNextIndexRegNo_exc(pInfo);
    pInst->opcodeWord = registerForm;
    readRegister(&imm, SCM_KIND_GENERAL, pLoad->dst.regNo);
    if (pInst->repeatNo != 0) {
        imm.chanSel |= SCM_SRC_NO_REPLICATION;
    }
    convertImmediateMove(pLoad);
    return SCM_STATUS_SUCCESS;
}

void chooseSetForm(MIR_INST_EXC* pInst) {
    const bool first = pInst->src[0].regKind == SCM_KIND_IMMEDIATE;
    const bool second = pInst->src[1].regKind == SCM_KIND_IMMEDIATE;
    if (first || second) {
        pInst->opcodeWord = first && second ? EU_SETOWI : first ? EU_SETWI : EU_SETOI;
    }
}

// The walk over one instruction's sources; `forwarded` tells whether one of them already
// reads a forwarded value.
class SourceConstants {
public:
    SourceConstants(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst)
        : info_(pInfo), inst_(pInst), forwarded_(readsForwardedValue(pInst)) {}

    int run();

private:
    // 1 when the constant of source s is settled without a load (the walk may restart).
    bool settledInPlace(uint32_t s, uint32_t* pNext);
    int load(uint32_t s, uint32_t* pNext);
    bool mayForward(uint32_t* pSource);
    void shareLoad(uint32_t position, const MIR_SRC_REG& loaded, uint32_t value);

    SCM_SHADER_INFO_EXC* info_;
    MIR_INST_EXC* inst_;
    bool forwarded_;
    uint32_t sources_[3] = {};
    uint32_t count_ = 0;
};

int SourceConstants::run() {
    count_ = readSources(inst_, sources_);
    for (uint32_t k = 0; k < count_;) {
        const uint32_t s = sources_[k];
        uint32_t next = k + 1;
        if (inst_->src[s].regKind == SCM_KIND_IMMEDIATE && !settledInPlace(s, &next)) {
            const int status = load(s, &next);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        if (inst_->opcodeWord == EU_MOVIMM) {
            break;
        }
        k = next;
    }
    return SCM_STATUS_SUCCESS;
}

bool SourceConstants::settledInPlace(uint32_t s, uint32_t* pNext) {
    MIR_SRC_REG& src = inst_->src[s];
    if (takesPredefinedConstants(inst_) &&
        scmConvertPredefinedConst_exc(inst_->opcodeWord, src.regNo, src.modifier, &src) != 0) {
        return true;
    }
    const bool integer = (inst_->opcodeWord & kAttrInteger) || inst_->opcodeWord == EU_FXTFL;
    src.regNo = scmApplyConstSrcModifiersForChannel_exc(src.regNo, src.modifier, integer);
    src.modifier = 0;
    if (s == 0 && inst_->opcodeWord == EU_FMOV && !scmMirFlag(inst_, SCM_MIRF_SETS_CC)) {
        inst_->opcodeWord = EU_MOVIMM;
        return true;
    }
    if (scmConvertImmInst_exc(info_, inst_, s) == 0) {
        return false;
    }
    // The immediate form reads one source fewer; after an exchange the walk starts over.
    count_ = readSources(inst_, sources_);
    if (s == 0) {
        *pNext = 0;
    }
    return true;
}

// ALU and FMT operations take a forwarded constant in any source, POST operations in
// source 1 only: a compare's constant source 0 may move there.
bool SourceConstants::mayForward(uint32_t* pSource) {
    switch (scmStaticCombineType_exc(inst_->opcodeWord)) {
    case SCM_COMBINE_ALU:
    case SCM_COMBINE_FMT: return true;
    case SCM_COMBINE_POST:
        if (*pSource == 1) {
            return true;
        }
        if (scmSwitchImmSource_exc(info_, inst_, *pSource) != 0) {
            *pSource = 1;
            return true;
        }
        return false;
    default: return false;
    }
}

int SourceConstants::load(uint32_t s, uint32_t* pNext) {
    const bool grouped = isGroupMember(inst_->prevInst);
    const uint32_t value = inst_->src[s].regNo;
    MIR_INST_EXC* pLoad = insertLoad(info_, inst_, value, inst_->opcodeWord != EU_SAMP_EX);
    if (pLoad == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const uint32_t original = s;
    const bool forward = mayForward(&s) && !isOneOf(inst_->opcodeWord, kNoForwarding) && !forwarded_ &&
                         (info_->passMask & kForwardingPass) && !grouped && !keepsConstants(inst_);
    MIR_SRC_REG& src = inst_->src[s];
    if (forward) {
        const uint32_t opcode = scmMirOpcode(inst_);
        pLoad->dst.regKind = SCM_KIND_SFWD;
        pLoad->dst.regNo = 0;
        pLoad->repeatNo = opcode == 0x400 || opcode == 0x500 ? 0 : inst_->repeatNo;
        linkIntoGroup(pLoad, inst_);
        readRegister(&src, SCM_KIND_SFWD, 0);
        forwarded_ = true;
    } else {
        pLoad->dst.regKind = SCM_KIND_GENERAL;
        pLoad->dst.regNo = scmNextIndexRegNo_exc(info_);
        readRegister(&src, SCM_KIND_GENERAL, pLoad->dst.regNo);
        if (inst_->opcodeWord == EU_EMITCLR) {
            pLoad->repeatNo = 3;
        } else if (inst_->repeatNo != 0) {
            src.chanSel |= SCM_SRC_NO_REPLICATION;
        }
    }
    if (s != original) {
        // The compare's sources changed places: source 0 may hold a constant still.
        *pNext = 0;
        return SCM_STATUS_SUCCESS;
    }
    shareLoad(*pNext, src, value);
    return SCM_STATUS_SUCCESS;
}

// Later sources with the same constant read the loaded register as well, channel 0 only
// when the first reader does.
void SourceConstants::shareLoad(uint32_t position, const MIR_SRC_REG& loaded, uint32_t value) {
    for (uint32_t k = position; k < count_; ++k) {
        MIR_SRC_REG& other = inst_->src[sources_[k]];
        if (other.regKind == SCM_KIND_IMMEDIATE && other.regNo == value) {
            other.regKind = loaded.regKind;
            other.regNo = loaded.regNo;
            other.chanSel |= loaded.chanSel & SCM_SRC_NO_REPLICATION;
        }
    }
}

int processInstruction(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    if (isUnconditionalBranch(pInst)) {
        pInst->src[0].regKind = SCM_KIND_GENERAL;
        pInst->src[1].regKind = SCM_KIND_GENERAL;
        return SCM_STATUS_SUCCESS;
    }
    if (pInst->opcodeWord == EU_MOVIMM) {
        convertImmediateMove(pInst);
        return SCM_STATUS_SUCCESS;
    }
    if (pInst->opcodeWord == EU_SEL && pInst->src[2].regKind == SCM_KIND_GENERAL) {
        const int status = forwardSelector(pInfo, pInst);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    if (isImmediateFormWithConstant(pInst)) {
        const int status = fitImmediate(pInfo, pInst);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    if (isSetOperation(pInst)) {
        chooseSetForm(pInst);
        return SCM_STATUS_SUCCESS;
    }
    return SourceConstants(pInfo, pInst).run();
}

}  // namespace

int scmConvertPredefinedConst_exc(uint32_t opcodeWord, uint32_t value, uint32_t modifier, MIR_SRC_REG* pSrc) {
    uint32_t index = tableIndexOf(value);
    if (index == SCM_NONE && isFloatOperation(opcodeWord)) {
        index = negatedFloatEntryOf(value);
        modifier = modifierForPositiveEntry(value, modifier);
    }
    if (index == SCM_NONE) {
        return 0;
    }
    pSrc->regKind = SCM_KIND_PREDEFINED;
    pSrc->regNo = index;
    pSrc->modifier = modifier;
    return 1;
}

int scmConvertImmInst_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pInst, uint32_t srcIndex) {
    const uint32_t immediateForm = immediateFormOf(pInst->opcodeWord);
    if (srcIndex >= 2 || !(pInst->opcodeWord & kAttrHasImmediateForm) || immediateForm == 0 ||
        scmIsShortImmValueExceedRange_exc(pInst, srcIndex) != 0) {
        return 0;
    }
    if (srcIndex == 0) {
        // A shift of source 0 belongs to that operand and may not move to the other one.
        if (pInst->src[0].modifier != 0 || immediate_forms::keepsSourceOrder(pInst->opcodeWord) || pInst->immShift != 0) {
            return 0;
        }
        std::swap(pInst->src[0], pInst->src[1]);
        if (pInst->opcodeWord == EU_ICMP) {
            mirrorCondition(pInst);
        }
    }
    pInst->opcodeWord = immediateForm;
    return 1;
}

int scmSwitchImmSource_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pInst, uint32_t srcIndex) {
    if (srcIndex != 0 || pInst->opcodeWord != EU_ICMP || pInst->src[0].regKind != SCM_KIND_IMMEDIATE) {
        return 0;
    }
    std::swap(pInst->src[0], pInst->src[1]);
    mirrorCondition(pInst);
    return 1;
}

int scmPostProcessMirForConstImm_exc(SCM_SHADER_INFO_EXC* pInfo) {
    int status = SCM_STATUS_SUCCESS;
    scmForEachBlockInstruction(pInfo, [&](ROUTINE_EXC*, MIR_INST_EXC* pInst) {
        status = status == SCM_STATUS_SUCCESS ? processInstruction(pInfo, pInst) : status;
    });
    return status;
}

namespace {

constexpr uint32_t kFloatOne = 0x3f800000, kFloatMinusOne = 0xbf800000, kAllOnes = 0xffffffff;
constexpr uint32_t kAttrShiftable = 0x80000;
constexpr uint32_t kModifierAbsolute = 2;

enum OperationType : uint32_t {
    kTypeFadd = 0,
    kTypeFmul = 1,
    kTypeFmad = 2,
    kTypeIadd = 3,
    kTypeImul32 = 4,
    kTypeImul24 = 5,
    kTypeImul16 = 6,
    kTypeOr = 7,
    kTypeAnd = 8,
    kTypeReciprocal = 9,
    kTypeLogExp = 10,
    kTypeOther = 11,
};

bool isZero(uint32_t value) { return value == 0 || value == kSignBit; }

// Source 0 of a shiftable operation carries a shift: it never stands for the result alone.
bool shiftsSource0(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & kAttrShiftable) && pInst->immShift != 0; }

bool examinesSource(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t opcode = scmEUOpcode(word);
    switch (s) {
    case 0: return (word & EU_ATTR_SRC0) != 0;
    case 1: return (word & EU_ATTR_SRC1) != 0;
    default: return opcode < 0x400 || (opcode >= 0x180a && opcode <= 0x180d);
    }
}

// The value a constant source stands for, or none: a modified constant counts only when it
// is 0 negated.
bool identityValue(const MIR_SRC_REG& src, uint32_t* pValue) {
    if (src.regKind != SCM_KIND_IMMEDIATE) {
        return false;
    }
    if (src.modifier == 0) {
        *pValue = src.regNo;
        return true;
    }
    *pValue = 0;
    return src.regNo == 0 && src.modifier == kNegate;
}

constexpr uint32_t kNoCopy = SCM_NONE;
// The examination goes on with a given source, or ends.
struct Outcome {
    uint32_t copyOf;     // the source the instruction becomes a copy of, kNoCopy for none
    uint32_t nextSource;
};

void invertNegation(MIR_SRC_REG* pSrc) {
    static constexpr uint32_t kInverted[4] = {1, 0, 3, 2};
    pSrc->modifier = pSrc->modifier < 4 ? kInverted[pSrc->modifier] : pSrc->modifier;
}

// One constant source b with value e of an instruction; rewrites the operation of an FMAD
// or a BLI in place.
Outcome examineConstant(MIR_INST_EXC* pInst, uint32_t b, uint32_t e) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t type = scmGetMIROperationType(word);
    const uint32_t o = 1 - b;
    const Outcome next{kNoCopy, b + 1};
    if (b < 2) {
        if ((type == kTypeFmul && e == kFloatOne) || (type == kTypeFadd && isZero(e)) ||
            ((type == kTypeOr || type == kTypeIadd) && e == 0) || (type == kTypeAnd && e == kAllOnes)) {
            // All ones in a shifted source 0 is no identity operand.
            return type == kTypeAnd && b == 0 && shiftsSource0(pInst) ? next : Outcome{o, 0};
        }
        if ((type == kTypeFmul && isZero(e)) ||
            (e == 0 && (type == kTypeImul32 || type == kTypeAnd || type == kTypeImul16 || type == kTypeImul24)) ||
            (type == kTypeOr && e == kAllOnes)) {
            return type == kTypeOr && b == 0 && shiftsSource0(pInst) ? next : Outcome{b, 0};
        }
    }
    if (word == EU_FMAD && b < 2 && (e == kFloatOne || e == kFloatMinusOne)) {
        MIR_SRC_REG other = pInst->src[o];
        if (e == kFloatMinusOne) {
            invertNegation(&other);
        }
        pInst->opcodeWord = EU_FADD;
        pInst->src[0] = other;
        pInst->src[1] = pInst->src[2];
        return {kNoCopy, 1};
    }
    if (word == EU_FMAD && isZero(e)) {
        if (b == 2) {
            pInst->opcodeWord = EU_FMUL;
            return {kNoCopy, 1};
        }
        return {2, 0};
    }
    if (word == EU_SEL && b == 2) {
        return {e == 0 ? 1u : 0u, 0};
    }
    if (word == EU_BLI && b == 0 && e == kAllOnes) {
        pInst->src[0].regKind = SCM_KIND_PREDICATE;
        pInst->src[0].regNo = SCM_PRED_ALWAYS;
        return {kNoCopy, 1};
    }
    return next;
}

}  // namespace

uint32_t scmGetMIROperationType(uint32_t opcodeWord) {
    switch (opcodeWord) {
    case EU_FADD: return kTypeFadd;
    case EU_FMUL: return kTypeFmul;
    case EU_FMAD:
    case EU_FMAD2: return kTypeFmad;
    case EU_IADD: return kTypeIadd;
    case EU_IMUL32: return kTypeImul32;
    case EU_IMUL24: return kTypeImul24;
    case EU_IMUL16: return kTypeImul16;
    case EU_OR: return kTypeOr;
    case EU_AND: return kTypeAnd;
    case EU_RCP:
    case EU_RSQ: return kTypeReciprocal;
    case EU_LOG:
    case EU_EXP: return kTypeLogExp;
    default: return kTypeOther;
    }
}

uint32_t scmGetConstantReassociationResult_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pInst, uint32_t value, uint32_t srcIndex) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t type = scmGetMIROperationType(word);
    const uint32_t i = srcIndex;
    const uint32_t o = 1 - i;
    const uint32_t modifier = pInst->src[i].modifier;
    if (type == kTypeFmul && value == kFloatOne && (modifier == 0 || modifier == kModifierAbsolute)) {
        return o;
    }
    if ((type == kTypeIadd || type == kTypeFadd || type == kTypeOr) && value == 0) {
        return o;
    }
    // All ones is an identity operand in source 1 only: in source 0 it may be shifted.
    if (type == kTypeAnd && value == kAllOnes && modifier == 0 && i == 1) {
        return o;
    }
    if ((type == kTypeAnd || type == kTypeFmul || type == kTypeImul32 || type == kTypeImul24 || type == kTypeImul16) &&
        value == 0) {
        return i;
    }
    if (type == kTypeOr && value == kAllOnes && modifier == 0 && i == 1) {
        return i;
    }
    if (word == EU_FMAD && value == 0 && i < 2) {
        return 2;
    }
    if (word == EU_SEL && i == 2 && modifier == 0) {
        return value == 0 ? 1 : 0;
    }
    return SCM_NONE;
}

void scmConstantReassociation_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pInst) {
    // The flags an instruction sets are no value of its sources: a copy would lose them.
    if (pInst->repeatNo != 0 || scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        return;
    }
    const uint32_t type = scmGetMIROperationType(pInst->opcodeWord);
    if (type == kTypeOther && pInst->opcodeWord != EU_BLI && pInst->opcodeWord != EU_SEL) {
        return;
    }
    if (shiftsSource0(pInst) && pInst->src[0].regKind != SCM_KIND_IMMEDIATE) {
        return;
    }
    for (uint32_t b = 0; b < 3;) {
        uint32_t e = 0;
        if (!examinesSource(pInst, b) || !identityValue(pInst->src[b], &e)) {
            ++b;
            continue;
        }
        const Outcome outcome = examineConstant(pInst, b, e);
        if (outcome.copyOf != kNoCopy) {
            // A copy of a shifted source 0 would drop the shift.
            if (outcome.copyOf == 0 && shiftsSource0(pInst)) {
                return;
            }
            pInst->opcodeWord = EU_FMOV;
            pInst->src[0] = pInst->src[outcome.copyOf];
            return;
        }
        b = outcome.nextSource;
    }
}

