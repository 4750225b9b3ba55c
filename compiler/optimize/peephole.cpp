#include "compiler/optimize/peephole.h"

#include <algorithm>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/immediate_forms.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"

namespace {

constexpr uint32_t kAttrHasImmediateForm = 0x1000000;
constexpr uint32_t kAttrSourceShift = 0x80000;
constexpr uint32_t kLargestFoldedImmediate = 0xFFFF;
constexpr int32_t kLargestShift = 31;
constexpr int kAbandon = -1;
constexpr uint32_t kCompareGreater = 1, kCompareGreaterEqual = 3, kCompareLess = 4, kCompareLessEqual = 6;

// A general register below the outputs: no relatively indexed write reaches it, so the
// walks may follow it by its number.
bool isPlainRegister(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_GENERAL && src.regNo < SCM_REG_OUTPUT_SLOT_BASE;
}
bool isPlainRegister(const MIR_DST_REG& dst) {
    return dst.regKind == SCM_KIND_GENERAL && dst.regNo < SCM_REG_OUTPUT_SLOT_BASE;
}

bool names(const MIR_SRC_REG& src, uint32_t reg) { return src.regKind == SCM_KIND_GENERAL && src.regNo == reg; }

// The repetition of the instruction that writes the general register, or SCM_NONE.
uint32_t repetitionWriting(const MIR_INST_EXC* pInst, uint32_t reg) {
    const MIR_DST_REG& dst = pInst->dst;
    if (!scmWritesDestination(pInst) || dst.regKind != SCM_KIND_GENERAL) {
        return SCM_NONE;
    }
    const uint32_t channels = scmMirWrittenChannels(pInst);
    const uint32_t extra = scmMirFlagField(pInst, SCM_MIRF_VLOAD_EXTRA, 2);
    for (uint32_t k = 0; k <= extra; ++k) {
        for (uint32_t c = 0; c < 4; ++c) {
            if (((channels >> c) & 1) && scmRegChannelOf(dst.regNo + 4 * k, c) == reg) {
                return c;
            }
        }
    }
    return SCM_NONE;
}

bool writes(const MIR_INST_EXC* pInst, uint32_t reg) { return repetitionWriting(pInst, reg) != SCM_NONE; }

// Whether a source the instruction reads reaches the general register in one of the
// channels its repetitions read.
bool reads(const MIR_INST_EXC* pInst, uint32_t reg) {
    bool found = false;
    scmForEachGeneralRead(pInst, [&](uint32_t read) { found = found || read == reg; });
    return found;
}

// What an exchange of operands carries: register, kind, modifier, lanes and the check flag.
void carryOperand(MIR_SRC_REG* pTo, const MIR_SRC_REG& from) {
    pTo->regNo = from.regNo;
    pTo->regKind = from.regKind;
    pTo->modifier = from.modifier;
    std::copy(std::begin(from.swizzle), std::end(from.swizzle), std::begin(pTo->swizzle));
    pTo->chanSel = static_cast<uint8_t>((pTo->chanSel & ~SCM_SRC_CHECK) | (from.chanSel & SCM_SRC_CHECK));
}

void exchangeOperands(MIR_SRC_REG* pA, MIR_SRC_REG* pB) {
    const MIR_SRC_REG a = *pA;
    carryOperand(pA, *pB);
    carryOperand(pB, a);
}

void readImmediate(MIR_SRC_REG* pSrc, uint32_t value) {
    pSrc->regKind = SCM_KIND_IMMEDIATE;
    pSrc->regNo = value;
    pSrc->modifier = 0;
}

// ---- immediate folding --------------------------------------------------------------------

// A MOVIMM of a value up to 0xFFFF into a plain register, not kept. One under a predicate
// leaves the lanes it skips as they were, which its readers may see, so it folds nowhere.
bool foldsImmediate(const MIR_INST_EXC* pLoad) {
    const MIR_SRC_REG& value = pLoad->src[0];
    return pLoad->opcodeWord == EU_MOVIMM && value.regKind == SCM_KIND_IMMEDIATE && value.modifier == 0 &&
           value.regNo <= kLargestFoldedImmediate && !scmMirFlag(pLoad, SCM_MIRF_KEEP_CONST) &&
           !scmMirIsPredicated(pLoad) && isPlainRegister(pLoad->dst);
}

// The reader takes the value as its immediate: in source 1, or in source 0 of an operation
// whose operands may change places. A repeated reader reads the register's other channels
// too, which the value does not stand for.
void foldImmediateInto(MIR_INST_EXC* pReader, uint32_t reg, uint32_t value) {
    const uint32_t immediateForm = immediate_forms::immediateFormOf(pReader->opcodeWord);
    if (!(pReader->opcodeWord & kAttrHasImmediateForm) || immediateForm == 0 || pReader->repeatNo != 0 ||
        scmImmDataFitsInOpcode_exc(pReader->opcodeWord, value) == 0) {
        return;
    }
    MIR_SRC_REG* pSrc = pReader->src;
    if (names(pSrc[1], reg) && pSrc[1].modifier == 0) {
        readImmediate(&pSrc[1], value);
    } else if (names(pSrc[0], reg) && pSrc[0].modifier == 0 && pReader->immShift == 0 &&
               !immediate_forms::keepsSourceOrder(pReader->opcodeWord)) {
        carryOperand(&pSrc[0], pSrc[1]);
        readImmediate(&pSrc[1], value);
        if (pReader->opcodeWord == EU_ICMP) {
            pReader->condCode = scmRevertCmpOp(pReader->condCode);
        }
    } else {
        return;
    }
    pReader->opcodeWord = immediateForm;
}

void foldImmediate(MIR_INST_EXC* pLoad, const MIR_INST_EXC* pLast) {
    const uint32_t reg = pLoad->dst.regNo;
    for (MIR_INST_EXC* p = pLoad; p != pLast && p->nextInst != nullptr;) {
        p = p->nextInst;
        foldImmediateInto(p, reg, pLoad->src[0].regNo);
        if (writes(p, reg)) {
            return;
        }
    }
}

// ---- shift folding ------------------------------------------------------------------------

// How an operation shifts its source 0: IADD and ISUB arithmetically, the bit operations
// logically. The others have no shift that a shift instruction could stand for.
enum class SourceShift { None, Arithmetic, Logical };

SourceShift sourceShiftOf(uint32_t opcodeWord) {
    switch (opcodeWord) {
    case EU_IADD:
    case EU_IADDI:
    case EU_ISUB:
    case EU_ISUBI: return SourceShift::Arithmetic;
    case EU_NOR:
    case EU_NORI:
    case EU_AND:
    case EU_ANDI:
    case EU_OR:
    case EU_ORI:
    case EU_XOR:
    case EU_XORI: return SourceShift::Logical;
    default: return SourceShift::None;
    }
}

bool isShift(uint32_t opcodeWord) {
    return opcodeWord == EU_SHLI || opcodeWord == EU_SHRI || opcodeWord == EU_SHL || opcodeWord == EU_SHR;
}

bool isLeftShift(uint32_t opcodeWord) { return opcodeWord == EU_SHLI || opcodeWord == EU_SHL; }

// A shift of a plain register by an immediate up to 31 into a plain register, not under
// a predicate (the lanes it skips keep what its readers may see) and without a modifier on
// the shifted operand (a reader would read the operand without it).
bool foldsShift(const MIR_INST_EXC* pShift) {
    const MIR_SRC_REG& operand = pShift->src[0];
    const MIR_SRC_REG& amount = pShift->src[1];
    return isShift(pShift->opcodeWord) && isPlainRegister(operand) && operand.modifier == 0 &&
           amount.regKind == SCM_KIND_IMMEDIATE && amount.modifier == 0 &&
           amount.regNo <= static_cast<uint32_t>(kLargestShift) && !scmMirIsPredicated(pShift) &&
           isPlainRegister(pShift->dst);
}

// One shift S of x by a into T, folded into the source-0 shifts of the readers of T after
// it up to the end of its block.
class ShiftFold {
public:
    ShiftFold(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pShift)
        : info_(pInfo), routine_(routine), block_(pBlock), shift_(pShift), target_(pShift->dst.regNo),
          source_(static_cast<int>(pShift->src[0].regNo)), amount_(static_cast<int32_t>(pShift->src[1].regNo)),
          left_(isLeftShift(pShift->opcodeWord)), signed_(scmMirFlag(pShift, SCM_MIRF_SIGNED)),
          inPlace_(pShift->dst.regNo == pShift->src[0].regNo) {}

    void run();

private:
    bool admits(const MIR_INST_EXC* pReader, int32_t e) const;
    bool readsTargetInSource0(MIR_INST_EXC* pReader, int32_t e) const;

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routine_;
    BASIC_BLOCK* block_;
    MIR_INST_EXC* shift_;
    uint32_t target_;
    int source_;
    int32_t amount_;
    bool left_;
    bool signed_;
    bool inPlace_;
    bool sourceWritten_ = false;
    bool checked_ = false;
};

// The two shifts make one only when they go the same way (a left shift then a right one
// keeps bits the first shifted out, and the reverse loses bits the second would bring
// back) and, going right, the reader shifts as the shift instruction does: arithmetically
// when signed (IADD, ISUB), logically when not (the bit operations).
bool ShiftFold::admits(const MIR_INST_EXC* pReader, int32_t e) const {
    const SourceShift kind = sourceShiftOf(pReader->opcodeWord);
    const int32_t difference = e - amount_;
    if (kind == SourceShift::None || difference < -kLargestShift || difference > -1) {
        return false;
    }
    if (left_) {
        return e >= 0 && e + amount_ <= kLargestShift;
    }
    const SourceShift wanted = signed_ ? SourceShift::Arithmetic : SourceShift::Logical;
    return e <= 0 && scmMirFlag(pReader, SCM_MIRF_SIGNED) == signed_ && kind == wanted;
}

// Whether the reader reads T in source 0, without a modifier (the shift would move inside
// it), after exchanging its operands where it reads T in source 1 and may.
bool ShiftFold::readsTargetInSource0(MIR_INST_EXC* pReader, int32_t e) const {
    MIR_SRC_REG* pSrc = pReader->src;
    if (names(pSrc[0], target_)) {
        return pSrc[0].modifier == 0;
    }
    const uint32_t word = pReader->opcodeWord;
    if (!names(pSrc[1], target_) || word == EU_ISUB || word == EU_ISUBC || word == EU_NOR || e != 0 ||
        pSrc[0].regKind == SCM_KIND_IMMEDIATE || pSrc[1].modifier != 0) {
        return false;
    }
    exchangeOperands(&pSrc[0], &pSrc[1]);
    carryOperand(&pSrc[2], pSrc[0]);
    return true;
}

void ShiftFold::run() {
    const MIR_INST_EXC* pLast = block_->lastMir;
    const uint32_t operand = shift_->src[0].regNo;
    for (MIR_INST_EXC* p = shift_; p != pLast && p->nextInst != nullptr;) {
        p = p->nextInst;
        const int32_t e = static_cast<int32_t>(p->immShift);
        if ((p->opcodeWord & kAttrSourceShift) && p->repeatNo == 0 && admits(p, e) && readsTargetInSource0(p, e)) {
            if ((inPlace_ || sourceWritten_) && !checked_) {
                source_ = scmCheckAbortShiftOpt_exc(info_, routine_, block_, shift_, sourceWritten_ ? 1 : 0);
                checked_ = true;
            }
            if (source_ == kAbandon) {
                return;
            }
            p->immShift = static_cast<uint32_t>(left_ ? e + amount_ : e - amount_);
            p->src[0].regNo = static_cast<uint32_t>(source_);
            p->src[0].regKind = shift_->dst.regKind;
        }
        if (writes(p, target_)) {
            return;
        }
        sourceWritten_ = sourceWritten_ || (!inPlace_ && writes(p, operand));
    }
}

// The last write W of x before the shift takes a fresh register n. W writes n itself when
// nothing reads x between them, no copy is asked for, and W writes nothing but x and under
// no predicate (another channel of W, or the lanes it skips, would otherwise lose what they
// hold); else a copy of x into n follows W.
int takeOver(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pWrite, uint32_t repetition, MIR_INST_EXC* pShift, bool copy) {
    const uint32_t x = pShift->src[0].regNo;
    const bool alone = scmMirWrittenChannels(pWrite) == (1u << repetition) &&
                       scmMirFlagField(pWrite, SCM_MIRF_VLOAD_EXTRA, 2) == 0 && !scmMirIsPredicated(pWrite);
    uint32_t n = 0;
    if (copy || !alone) {
        // A copy between a sample and the SAMP_EX that extends it would part them.
        MIR_INST_EXC* pCopy = pWrite;
        if (pWrite->sampleExLink != nullptr ||
            scmInsertMirInstAutoUpdate_exc(&pCopy, pInfo, nullptr, 0) != SCM_STATUS_SUCCESS) {
            return kAbandon;
        }
        n = scmNextIndexRegNo_exc(pInfo);
        pCopy->opcodeWord = EU_FMOV;
        pCopy->dst.regNo = n;
        pCopy->dst.regKind = SCM_KIND_GENERAL;
        pCopy->dst.indexReg = SCM_NO_INDEX_REG;
        pCopy->dst.modifier = 0;
        pCopy->dst.writeMask = 0xF;
        pCopy->src[0] = MIR_SRC_REG{};
        pCopy->src[0].regNo = x;
        pCopy->src[0].regKind = SCM_KIND_GENERAL;
        pCopy->src[0].indexReg = SCM_NO_INDEX_REG;
        for (uint32_t c = 0; c < 4; ++c) {
            pCopy->src[0].swizzle[c] = c;
        }
        scmSetMirFlag(pCopy, SCM_MIRF_NO_BLOCK_PRED, scmMirFlag(pWrite, SCM_MIRF_NO_BLOCK_PRED));
    } else {
        n = scmNextIndexRegNo_exc(pInfo);
        pWrite->dst.regNo = scmRegQuad(n) | ((n - repetition) & 3);
    }
    pShift->src[0].regNo = n;
    return static_cast<int>(n);
}

}  // namespace

int scmImmDataFitsInOpcode_exc(uint32_t opcodeWord, uint32_t value) {
    const immediate_forms::FormPair* pForm = immediate_forms::formOfOpcode(opcodeWord);
    return pForm != nullptr && value < pForm->immediateBelow ? 1 : 0;
}

uint32_t scmRevertCmpOp(uint32_t compareKind) {
    switch (compareKind) {
    case kCompareGreater: return kCompareLess;
    case kCompareLess: return kCompareGreater;
    case kCompareGreaterEqual: return kCompareLessEqual;
    case kCompareLessEqual: return kCompareGreaterEqual;
    default: return compareKind;
    }
}

int scmCheckAbortShiftOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t, BASIC_BLOCK* pBlock, MIR_INST_EXC* pShift,
                              int copy) {
    const uint32_t x = pShift->src[0].regNo;
    bool readBetween = false;
    for (MIR_INST_EXC* p = pShift; p != pBlock->firstMir && p->prevInst != nullptr;) {
        p = p->prevInst;
        const uint32_t repetition = repetitionWriting(p, x);
        if (repetition != SCM_NONE) {
            return takeOver(pInfo, p, repetition, pShift, readBetween || copy != 0);
        }
        readBetween = readBetween || reads(p, x);
    }
    return kAbandon;
}

int scmPeepHoleInstOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
    if (foldsImmediate(pInst)) {
        foldImmediate(pInst, pBlock->lastMir);
    } else if (foldsShift(pInst)) {
        ShiftFold(pInfo, routine, pBlock, pInst).run();
    }
    return 0;
}

void scmPeepHoleOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmForEachLiveBlock(pInfo, [&](uint32_t routine, BASIC_BLOCK* pBlock) {
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            scmConstantReassociation_exc(pInfo, pInst);
            scmPeepHoleInstOpt_exc(pInfo, routine, pBlock, pInst);
        });
    });
}
