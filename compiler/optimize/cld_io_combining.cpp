#include "compiler/optimize/cld_io_combining.h"

#include <set>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/mir_pattern_rules.h"

namespace {

constexpr uint32_t kIoChannelStep = 0x100;   // source 1's channel field, bits 8 and 9
constexpr uint32_t kIoChannelField = 0x300;

// The operations that can read a word through the condition-code register, by their low
// sixteen bits.
bool isAllowedUser(uint32_t opcode) {
    constexpr uint32_t kSingles[] = {0x0000, 0x0100, 0x0400, 0x0500, 0x0806, 0x088A, 0x088C, 0x088D, 0x0894,
                                     0x0C8A, 0x0C8C, 0x0C8D, 0x0CA5, 0x1900, 0x1920, 0x1922, 0x1923, 0x1F20};
    constexpr uint32_t kRanges[][2] = {{0x0800, 0x0802}, {0x0880, 0x0887}, {0x088F, 0x0892}, {0x0C00, 0x0C0B},
                                       {0x0C80, 0x0C87}, {0x0C8F, 0x0C94}, {0x1902, 0x1914}};
    for (uint32_t single : kSingles) {
        if (opcode == single) {
            return true;
        }
    }
    for (const auto& range : kRanges) {
        if (opcode >= range[0] && opcode <= range[1]) {
            return true;
        }
    }
    return false;
}

// The sources the reader is examined at: as many as its word's read bits, and the third of
// the multiply-adds.
uint32_t examinedSources(const MIR_INST_EXC* pReader) {
    const uint32_t word = pReader->opcodeWord;
    const uint32_t opcode = scmEUOpcode(word);
    const bool multiplyAdd = opcode == scmEUOpcode(EU_FMAD) || opcode == scmEUOpcode(EU_FMAD2);
    return ((word & EU_ATTR_SRC0) ? 1 : 0) + ((word & EU_ATTR_SRC1) ? 1 : 0) + (multiplyAdd ? 1 : 0);
}

// Operations that read their sources without stepping them through their repetitions.
bool readsUnstepped(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD || opcode == scmEUOpcode(EU_IMUL32) ||
           (opcode >= 0x1001 && opcode <= 0x1440 && pInst->opcodeWord != EU_SM_RD_IND &&
            pInst->opcodeWord != EU_SM_WR_IND);
}

bool steps(const MIR_INST_EXC* pReader) { return !(readsUnstepped(pReader) && pReader->repeatNo > 0); }

// The repetitions of the reader that read source s from the load: all of them when it
// steps the source, the first alone otherwise.
uint32_t lastRepetitionRead(const MIR_INST_EXC* pReader, uint32_t s) {
    return steps(pReader) && !scmNoRepeat(pReader->src[s]) ? pReader->repeatNo : 0;
}

// The IO address that the load's repetition k reads: its channel field advanced, within
// the element.
MIR_SRC_REG addressAtRepetition(MIR_SRC_REG src, uint32_t k) {
    src.regNo = (src.regNo & ~kIoChannelField) | ((src.regNo + k * kIoChannelStep) & kIoChannelField);
    return src;
}

// What one load's walk found: whether every reader took a copy, whether any did, and
// whether a reader reads another bound word where it reads the load's.
struct Fold {
    bool allFolded = true;
    bool made = false;
    bool conflict = false;
};

class LoadFolding {
public:
    LoadFolding(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoad) : pInfo_(pInfo), pLoad_(pLoad) {}

    Fold run() {
        for (uint32_t k = 0; k <= pLoad_->repeatNo; ++k) {
            walkChannel(k);
        }
        return fold_;
    }

private:
    // The uses of the load's own definition of channel k. A reader that took a copy of
    // this load for an earlier channel is served already, for every channel its
    // repetitions read.
    void walkChannel(uint32_t k) {
        const uint32_t reg = scmRegChannelOf(pLoad_->dst.regNo, k);
        const SCM_PROGRAM_INFO_EXC* pProgram = pInfo_->programInfo;
        const uint32_t def = scmFindDefForInst_exc(pInfo_, reg, pLoad_, 1);
        const DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs;
        if (def >= pDefs->count || pDefs->definitions[def].defWeb >= pProgram->activeWebs->count) {
            return;
        }
        const USES_LIST_EXC* pUses = pProgram->activeUses;
        for (uint32_t u = pDefs->definitions[def].firstUse; u < pUses->count;
             u = pUses->usages[u].nextUseOfDef) {
            const USAGE_EXC use = pUses->usages[u];
            if (!foldUse(use.useInst, use.useSrcIndex, k)) {
                return;
            }
        }
    }

    // One reader V reading the load's channel k through source n: false when the walk of
    // the channel stops.
    bool foldUse(MIR_INST_EXC* pReader, uint32_t n, uint32_t k) {
        if (!scmIsRealMir(pReader) || !isAllowedUser(scmMirOpcode(pReader))) {
            fold_.allFolded = false;
            return true;
        }
        if (served_.count(pReader) != 0 && pReader->src[n].regKind == SCM_KIND_BYPASS) {
            return true;
        }
        const uint32_t bound = boundSource(pReader);
        if (bound < 3) {
            const MIR_SRC_REG& src = pReader->src[n];
            fold_.conflict |= bound != n && (src.regKind != SCM_KIND_BYPASS || src.regNo != pReader->src[bound].regNo);
            fold_.allFolded = false;
            return false;
        }
        if (pLoad_->repeatNo < pReader->repeatNo) {
            fold_.allFolded = false;
            return false;
        }
        if (!readsTheLoad(pReader, n, k) || !loadsWhatTheLoadDid(pReader, n, k)) {
            fold_.allFolded = false;
            return true;
        }
        const bool copied = bindCopy(pReader, n, k);
        fold_.made |= copied;
        fold_.allFolded &= copied;
        return true;
    }

    // The first examined source that already reads the condition-code register; 3 when none.
    static uint32_t boundSource(const MIR_INST_EXC* pReader) {
        for (uint32_t s = 0; s < examinedSources(pReader); ++s) {
            if (pReader->src[s].regKind == SCM_KIND_BYPASS) {
                return s;
            }
        }
        return 3;
    }

    // Source n names a register plainly; a stepping reader reads the channel there in its
    // first repetition, not without repeat; no other examined source reads the register
    // without repeat.
    bool readsTheLoad(const MIR_INST_EXC* pReader, uint32_t n, uint32_t k) const {
        const MIR_SRC_REG& src = pReader->src[n];
        if (src.regKind != SCM_KIND_GENERAL || src.indexReg != SCM_NO_INDEX_REG ||
            (steps(pReader) && (scmNoRepeat(src) || src.regNo != scmRegChannelOf(pLoad_->dst.regNo, k)))) {
            return false;
        }
        for (uint32_t s = 0; s < examinedSources(pReader); ++s) {
            if (s != n && scmSameOperand(pReader->src[s], src) && scmNoRepeat(pReader->src[s])) {
                return false;
            }
        }
        return true;
    }

    // The copy before the reader loads what the reader read: the reader stands after the
    // load in its block, unbound, every channel its repetitions read is one the load
    // wrote, and nothing between them writes those channels or the load's index, nor an
    // earlier repetition of the reader itself.
    bool loadsWhatTheLoadDid(const MIR_INST_EXC* pReader, uint32_t n, uint32_t k) const {
        if (!scmStandsAfterInBlock(pLoad_, pReader) || scmBindsNeighbours(pReader) || readsForwarded(pReader) ||
            scmReadsEarlierRepetition(pReader->dst, pReader->repeatNo, pReader->src[n])) {
            return false;
        }
        const uint32_t last = lastRepetitionRead(pReader, n);
        if (k + last > pLoad_->repeatNo) {
            return false;
        }
        for (uint32_t i = 0; i <= last; ++i) {
            const uint32_t reg = scmRegChannelOf(pLoad_->dst.regNo, k + i);
            const auto writes = [&](const MIR_INST_EXC* p) { return scmMayWriteGroup(p, SCM_KIND_GENERAL, reg); };
            if (scmAnyBetween(pLoad_, pReader, writes)) {
                return false;
            }
        }
        return scmLoadIndexKeptUntil(pLoad_, pReader);
    }

    static bool readsForwarded(const MIR_INST_EXC* pReader) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(pReader, s) && scmIsForwardedKind(pReader->src[s].regKind)) {
                return true;
            }
        }
        return false;
    }

    // The reader's sources naming the channel read the condition-code register, which a
    // copy of the load's repetition k, bound to the reader, fills right before it.
    bool bindCopy(MIR_INST_EXC* pReader, uint32_t n, uint32_t k) {
        MIR_INST_EXC* pCopy = scmBindProducerCopy(pInfo_, pLoad_, pReader);
        if (pCopy == nullptr) {
            return false;
        }
        const MIR_SRC_REG read = pReader->src[n];
        for (uint32_t s = 0; s < examinedSources(pReader); ++s) {
            if (scmSameOperand(pReader->src[s], read)) {
                pReader->src[s].regKind = SCM_KIND_BYPASS;
            }
        }
        pCopy->dst.regKind = SCM_KIND_BYPASS;
        pCopy->dst.regNo = read.regNo;
        pCopy->dst.modifier = 0;
        pCopy->dst.shift = 0;
        // Source 0, the index, stays: the load reads it once, whatever its repetition.
        pCopy->src[1] = addressAtRepetition(pLoad_->src[1], k);
        pCopy->repeatNo = pReader->repeatNo;
        served_.insert(pReader);
        return true;
    }

    SCM_SHADER_INFO_EXC* pInfo_;
    MIR_INST_EXC* pLoad_;
    Fold fold_;
    std::set<const MIR_INST_EXC*> served_;  // the readers bound to a copy of the load
};

// A load the copies can stand for: unpredicated, unbound, into a general register.
bool foldableLoad(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_CLD_IO && pInst->dst.regKind == SCM_KIND_GENERAL && !scmMirIsPredicated(pInst) &&
           !scmMirIsIndexed(pInst) && !scmBindsNeighbours(pInst);
}

void combineBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock) {
    for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr;) {
        MIR_INST_EXC* pNext = scmAfterInBlock(pBlock, p);
        if (foldableLoad(p)) {
            const Fold fold = LoadFolding(pInfo, p).run();
            // A load into an output stays: its last reader is the shader's end.
            if (fold.allFolded && fold.made && !fold.conflict && scmIsPlainTemporary(p->dst.regKind, p->dst.regNo)) {
                scmDeleteMirInst_exc(pInfo, routine, pBlock, p);
            }
        }
        p = pNext;
    }
}

}  // namespace

int scmCombineCLDIO_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmFreshGeneralWebs(pInfo, false) != SCM_STATUS_SUCCESS) {
        return static_cast<int>(pInfo->routineCount);
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            if (pBlock->removed == 0 && pBlock->firstMir != nullptr) {
                combineBlock(pInfo, r, pBlock);
            }
        }
    }
    return static_cast<int>(pInfo->routineCount);
}
