#include "compiler/ir/crf_rematerialisation.h"

#include <algorithm>
#include <cstring>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/long_latency_definitions.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

// A block whose peak stands this much above every other block's is worth relieving; a
// peak above the largest count the scheduler keeps means the counts are not to be trusted.
constexpr uint32_t kMinimumMargin = 5;
constexpr uint32_t kLargestPeak = 255;

DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }

bool isRematerialisableOpcode(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (opcode >= 0x1400 && opcode <= 0x1441) {
        return opcode != scmEUOpcode(EU_INTP_SAMP_IS) && opcode != scmEUOpcode(EU_INTP_MOVPOS_IS) &&
               opcode != scmEUOpcode(EU_INTP_PROG_LINEAR);
    }
    return pInst->opcodeWord == EU_FMOV &&
           (pInst->src[0].regKind == SCM_KIND_PREDEFINED || pInst->src[0].regKind == SCM_KIND_IMMEDIATE);
}

// The rematerialisable definitions of the active class: CRF definitions made by such an
// instruction.
void markRematerialisable(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pSet) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        const MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
        if (scmIsRealMir(pInst) && isRematerialisableOpcode(pInst)) {
            scmSetFlowBit(pSet, d);
        }
    }
}

// The channels of the destination whose registers the instruction writes, for the
// availability: the channel count, narrowed for the accumulations, samples and masked
// memory operations.
uint32_t writtenChannels(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (scmIsSampleFamily(opcode) || scmIsMaskedMemoryLoad(opcode)) {
        return scmMirWrittenChannels(pInst);
    }
    return scmIsMultiplyAccumulate(opcode) ? 1 : (1u << scmMirChannelCount(pInst)) - 1;
}

// Whether the instruction writes the predicate register: a channel of its predicate
// destination, or one of the fixed predicates when it sets them.
bool writesPredicate(const MIR_INST_EXC* pInst, uint32_t reg) {
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC) && reg >= SCM_PRED_FIXED_FIRST && reg <= SCM_PRED_FIXED_LAST) {
        return true;
    }
    if (!scmWritesDestination(pInst) || pInst->dst.regKind != SCM_KIND_PREDICATE) {
        return false;
    }
    for (uint32_t c = 0; c < scmMirChannelCount(pInst); ++c) {
        if (scmRegChannelOf(pInst->dst.regNo, c) == reg) {
            return true;
        }
    }
    return false;
}

// Whether the instruction rewrites a predicate the defining instruction runs under.
bool rewritesPredicateOf(const MIR_INST_EXC* pInst, const MIR_INST_EXC* pDefInst) {
    for (const MIR_PREDICATE& pred : pDefInst->pred) {
        if (pred.present && writesPredicate(pInst, pred.regNo)) {
            return true;
        }
    }
    return false;
}

// Both run under the same execution predicate with opposite senses: they never write the
// same lane.
bool oppositelyPredicated(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    const MIR_PREDICATE& a = pA->pred[3];
    const MIR_PREDICATE& b = pB->pred[3];
    return a.present && b.present && a.regNo == b.regNo && (a.negate != 0) != (b.negate != 0);
}

class GenKill {
public:
    GenKill(uint32_t* pA, uint32_t* pB) : a_(pA), b_(pB) {}
    void make(uint32_t d) const {
        scmSetFlowBit(a_, d);
        if (b_ != nullptr) {
            scmSetFlowBit(b_, d);
        }
    }
    void destroy(uint32_t d) const {
        scmClearFlowBit(a_, d);
        if (b_ != nullptr) {
            scmSetFlowBit(b_, d);
        }
    }

private:
    uint32_t* a_;
    uint32_t* b_;
};

// An instruction's effect on the availability, as the analysis applies it: the predicate
// effects first, then the register writes.
void applyInstruction(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t* pA, uint32_t* pB,
                      const uint32_t* pSet, uint32_t words) {
    if (!scmWritesDestination(pInst)) {
        return;
    }
    const uint32_t kind = pInst->dst.regKind;
    if (kind == SCM_KIND_PREDICATE || scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        scmDefExprUpdateGenKill_exc(pInfo, pInst, 1, pA, pB, pSet, words);
    }
    if (kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED) {
        scmDefExprUpdateGenKill_exc(pInfo, pInst, 0, pA, pB, pSet, words);
    }
}

// Applies the block's instructions from its first up to pStop (not included; the whole
// block when null) to the vector.
void applyBlockUpTo(SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK* pBlock, const MIR_INST_EXC* pStop,
                    uint32_t* pVector, const uint32_t* pSet, uint32_t words) {
    for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr && p != pStop; p = p->nextInst) {
        applyInstruction(pInfo, p, pVector, nullptr, pSet, words);
        if (p == pBlock->lastMir) {
            break;
        }
    }
}

uint32_t sequenceOf(const MIR_INST_EXC* pInst) { return pInst->schedHead[SCM_SCHED_HEAD_SEQUENCE_NO]; }

// The live CRF count the scheduler recorded after the instruction.
uint32_t liveCountOf(const MIR_INST_EXC* pInst) { return pInst->schedMore[SCM_SCHED_SNAP_LIVE_CHANNELS]; }

// Whether the instruction belongs to a combine group: it cannot be taken out alone.
bool inCombineGroup(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) ||
           (pInst->prevInst != nullptr && scmMirFlag(pInst->prevInst, SCM_MIRF_BUNDLE));
}

// Whether a source of the instruction is a general register (an interpolation can take
// its input's number from one): a copy made later could read another value.
bool readsGeneralRegister(const MIR_INST_EXC* pInst) {
    for (uint32_t s = 0; s < 3; ++s) {
        const uint32_t kind = pInst->src[s].regKind;
        if (scmMirReadsSource(pInst, s) && (kind == SCM_KIND_GENERAL || scmIsRelativeKind(kind))) {
            return true;
        }
    }
    return false;
}

// Calls visit(usage) for every usage of every definition the instruction makes.
template <typename F>
void forEachUseOfInst(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, F visit) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        if (pDefs->definitions[d].defInst == pInst) {
            scmForEachUsage(pUses, pDefs->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef,
                            [&](uint32_t u) { visit(d, pUses->usages[u]); });
        }
    }
}

bool usesDefinitionOf(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pUser, const MIR_INST_EXC* pDefInst) {
    bool found = false;
    forEachUseOfInst(pInfo, pDefInst, [&](uint32_t, const USAGE_EXC& use) { found |= use.useInst == pUser; });
    return found;
}

// The point of highest live CRF count.
struct Peak {
    uint32_t highest = 0;
    uint32_t runnerUp = 0;  // the highest peak of the other blocks
    uint32_t routine = SCM_NONE;
    uint32_t block = SCM_NONE;
    MIR_INST_EXC* inst = nullptr;  // the first instruction of the peak block at the highest count
    bool tooHigh = false;
};

class Rematerialiser {
public:
    explicit Rematerialiser(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) {}
    ~Rematerialiser() { release(); }
    Rematerialiser(const Rematerialiser&) = delete;
    Rematerialiser& operator=(const Rematerialiser&) = delete;

    int run() {
        number();
        findPeak();
        if (peak_.tooHigh || peak_.inst == nullptr || peak_.highest - peak_.runnerUp < kMinimumMargin) {
            return SCM_STATUS_SUCCESS;
        }
        scmSetRegisterAllocType_exc(info_, SCM_CLASS_GENERAL);
        scmAllocateWebsSpace_exc(info_);
        int status = scmMakeWebs_exc(info_);
        if (status != SCM_STATUS_SUCCESS || info_->programInfo->activeWebs->count == 0) {
            return status < 0 ? status : SCM_STATUS_SUCCESS;
        }
        status = analyse();
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        findCandidates();
        keepRecomputableCandidates();
        markDeletions();
        status = insertRecomputations();
        if (status == SCM_STATUS_SUCCESS) {
            deleteMarked();
        }
        return status;
    }

private:
    struct Candidate {
        MIR_INST_EXC* inst;
        bool remove;
    };

    // Sequence numbers, in routine order and then list order.
    void number() {
        uint32_t sequence = 0;
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info_, r);
            if (pRoutine->firstMir != nullptr) {
                scmForEachMirOfRoutine(pRoutine,
                                       [&](MIR_INST_EXC* p) { p->schedHead[SCM_SCHED_HEAD_SEQUENCE_NO] = sequence++; });
            }
        }
    }

    // The highest block peak over the blocks that are not removed, the block that first
    // reaches it and its first instruction at that count, and the next highest peak.
    void findPeak() {
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info_, r);
            for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
                BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
                if (!pBlock->removed) {
                    notePeakOf(r, b, *pBlock);
                }
            }
        }
    }

    void notePeakOf(uint32_t r, uint32_t b, const BASIC_BLOCK& block) {
        uint32_t blockPeak = 0;
        MIR_INST_EXC* pFirstAtPeak = nullptr;
        scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
            if (pFirstAtPeak == nullptr || liveCountOf(p) > blockPeak) {
                blockPeak = liveCountOf(p);
                pFirstAtPeak = p;
            }
        });
        peak_.tooHigh |= blockPeak > kLargestPeak;
        if (pFirstAtPeak != nullptr && (peak_.inst == nullptr || blockPeak > peak_.highest)) {
            peak_.runnerUp = std::max(peak_.runnerUp, peak_.highest);
            peak_.highest = blockPeak;
            peak_.routine = r;
            peak_.block = b;
            peak_.inst = pFirstAtPeak;
        } else {
            peak_.runnerUp = std::max(peak_.runnerUp, blockPeak);
        }
    }

    ROUTINE_EXC* routine(uint32_t r) const { return scmRoutineAt(info_, r); }
    BASIC_BLOCK* peakBlock() const { return scmBlockAt(routine(peak_.routine), peak_.block); }

    // Reaching definitions and liveness kept per block, then the availability.
    int analyse() {
        bits_ = defsOf(info_)->count;
        words_ = std::max(scmFlowWords(bits_), 1u);
        const uint32_t routines = info_->routineCount;
        if (scmAllocateCompilerMemory_exc(info_->compilerInfo, routines * static_cast<uint32_t>(sizeof(uint32_t*)),
                                          reinterpret_cast<void**>(&blockVectors_)) != 0) {
            blockVectors_ = nullptr;
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        std::fill(blockVectors_, blockVectors_ + routines, nullptr);
        rematerialisable_ = scmAllocateZeroedWords(info_->compilerInfo, words_);
        scratch_ = scmAllocateZeroedWords(info_->compilerInfo, words_);
        const uint32_t candidateBytes = std::max(bits_, 1u) * static_cast<uint32_t>(sizeof(Candidate));
        void* pCandidates = nullptr;
        if (scmAllocateCompilerMemory_exc(info_->compilerInfo, candidateBytes, &pCandidates) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        candidates_ = static_cast<Candidate*>(pCandidates);
        for (uint32_t r = 0; r < routines; ++r) {
            blockVectors_[r] = scmAllocateZeroedWords(info_->compilerInfo, 2 * routine(r)->blockSlots * words_ + 1);
            if (blockVectors_[r] == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
        if (rematerialisable_ == nullptr || scratch_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        markRematerialisable(info_, rematerialisable_);
        keepSolutions(0);
        int status = scmLiveVarAnalysis_exc(info_);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        keepSolutions(1);
        return scmDefExprLiveAnalysis_exc(info_);
    }

    // Copies every block's C vector into slot `which` (0 reaching at the start, 1 live at
    // the end) of the block's kept vectors.
    void keepSolutions(uint32_t which) {
        const uint32_t words = scmFlowWords(bits_);
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            ROUTINE_EXC* pRoutine = routine(r);
            for (uint32_t i = 0; pRoutine->flowInfo != nullptr && i < pRoutine->flowInfo->count; ++i) {
                const BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[i];
                const uint32_t b = static_cast<uint32_t>(record.blockIndex);
                if (b < pRoutine->blockSlots) {
                    std::memcpy(kept(r, b, which), record.vecC, words * sizeof(uint32_t));
                }
            }
        }
    }

    uint32_t* kept(uint32_t r, uint32_t b, uint32_t which) const {
        return blockVectors_[r] + (which * routine(r)->blockSlots + b) * words_;
    }

    bool inPeakBlock(const MIR_INST_EXC* pInst) const {
        const BASIC_BLOCK* pBlock = peakBlock();
        return scmIsRealMir(pInst) && pBlock->firstMir != nullptr &&
               sequenceOf(pInst) >= sequenceOf(pBlock->firstMir) && sequenceOf(pInst) <= sequenceOf(pBlock->lastMir);
    }

    // The definition holds a value across the peak instruction: it reaches the peak block
    // or is made there before the peak, and it is live at the block's end or read in the
    // block after the peak.
    bool liveAcrossPeak(uint32_t d) const {
        const DEFINITION_EXC& def = defsOf(info_)->definitions[d];
        const uint32_t peakSequence = sequenceOf(peak_.inst);
        const bool reaches = scmFlowBit(kept(peak_.routine, peak_.block, 0), d) ||
                             (inPeakBlock(def.defInst) && sequenceOf(def.defInst) < peakSequence);
        if (!reaches) {
            return false;
        }
        if (scmFlowBit(kept(peak_.routine, peak_.block, 1), d)) {
            return true;
        }
        bool readAfter = false;
        scmForEachUsage(usesOf(info_), def.firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) {
            const MIR_INST_EXC* pUser = usesOf(info_)->usages[u].useInst;
            readAfter |= inPeakBlock(pUser) && sequenceOf(pUser) > peakSequence;
        });
        return readAfter;
    }

    // Another instruction's definition of the web keeps the register live across the peak
    // anyway.
    bool webLiveAcrossPeakElsewhere(uint32_t d) const {
        const DEFINITIONS_LIST_EXC* pDefs = defsOf(info_);
        const WEBS_LIST_EXC* pWebs = info_->programInfo->activeWebs;
        const DEFINITION_EXC& def = pDefs->definitions[d];
        if (def.defWeb >= pWebs->count) {
            return false;
        }
        bool other = false;
        scmForEachDefOfWeb(pDefs, pWebs->webs[def.defWeb].firstDef, [&](uint32_t e) {
            other |= e != d && pDefs->definitions[e].defInst != def.defInst && liveAcrossPeak(e);
        });
        return other;
    }

    // The rematerialisable definitions that hold a value across the peak, still available
    // there, and alone in keeping their web live across it.
    void findCandidates() {
        uint32_t* pAvailable = scratch_;
        std::fill(pAvailable, pAvailable + words_, 0u);
        const BLOCKFLOW_EXC* pRecord = scmGetBlockFlowIndex(info_, peak_.routine, peak_.block);
        if (pRecord == nullptr) {
            return;
        }
        std::memcpy(pAvailable, pRecord->vecC, scmFlowWords(bits_) * sizeof(uint32_t));
        // Up to the peak instruction and through it: a value it overwrites is not held across.
        applyBlockUpTo(info_, peakBlock(), peak_.inst->nextInst, pAvailable, rematerialisable_, scmFlowWords(bits_));
        const DEFINITIONS_LIST_EXC* pDefs = defsOf(info_);
        scmForEachFlowBit(rematerialisable_, bits_, [&](uint32_t d) {
            MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
            // An output or array register is read beyond the reads the chains record (at
            // the shader's end, through an index): its first computation must stay.
            const bool readBeyondChains = (pDefs->definitions[d].defFlags & (SCM_DEF_IO | SCM_DEF_ARRAY)) != 0;
            if (scmFlowBit(pAvailable, d) && !readBeyondChains && !inCombineGroup(pInst) &&
                !readsGeneralRegister(pInst) && liveAcrossPeak(d) &&
                !webLiveAcrossPeakElsewhere(d) && !isCandidate(pInst)) {
                candidates_[candidateCount_++] = Candidate{pInst, false};
            }
        });
    }

    bool isCandidate(const MIR_INST_EXC* pInst) const {
        for (uint32_t i = 0; i < candidateCount_; ++i) {
            if (candidates_[i].inst == pInst) {
                return true;
            }
        }
        return false;
    }

    // Whether the definition's expression is available just before the instruction.
    bool availableBefore(MIR_INST_EXC* pUser, uint32_t d) {
        const BASIC_BLOCK* pBlock = scmBlockAt(routine(pUser->routineNo), pUser->blockNo);
        const BLOCKFLOW_EXC* pRecord = scmGetBlockFlowIndex(info_, pUser->routineNo, pUser->blockNo);
        if (pBlock == nullptr || pRecord == nullptr) {
            return false;
        }
        std::memcpy(scratch_, pRecord->vecC, scmFlowWords(bits_) * sizeof(uint32_t));
        applyBlockUpTo(info_, pBlock, pUser, scratch_, rematerialisable_, scmFlowWords(bits_));
        return scmFlowBit(scratch_, d);
    }

    // Every use must be able to compute the value again where it stands.
    void keepRecomputableCandidates() {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < candidateCount_; ++i) {
            bool recomputable = true;
            forEachUseOfInst(info_, candidates_[i].inst, [&](uint32_t d, const USAGE_EXC& use) {
                recomputable = recomputable && scmIsRealMir(use.useInst) && availableBefore(use.useInst, d);
            });
            if (recomputable) {
                candidates_[kept++] = candidates_[i];
            }
        }
        candidateCount_ = kept;
    }

    // Whether an instruction of its block before it is at the highest count.
    bool followsAPeakInstruction(const MIR_INST_EXC* pInst) const {
        const BASIC_BLOCK* pBlock = scmBlockAt(routine(pInst->routineNo), pInst->blockNo);
        for (const MIR_INST_EXC* p = pBlock != nullptr ? pBlock->firstMir : nullptr; p != nullptr && p != pInst;
             p = p->nextInst) {
            if (liveCountOf(p) == peak_.highest) {
                return true;
            }
            if (p == pBlock->lastMir) {
                break;
            }
        }
        return false;
    }

    // The first computation goes when no use of its own block needs it: the block holds
    // none, or each comes after an instruction at the highest count (a candidate of the
    // peak block is made before the first of them, so each such use has a recomputation
    // of its own).
    void markDeletions() {
        for (uint32_t i = 0; i < candidateCount_; ++i) {
            MIR_INST_EXC* pInst = candidates_[i].inst;
            bool remove = true;
            forEachUseOfInst(info_, pInst, [&](uint32_t, const USAGE_EXC& use) {
                const MIR_INST_EXC* pUser = use.useInst;
                if (pUser->routineNo == pInst->routineNo && pUser->blockNo == pInst->blockNo) {
                    remove = remove && followsAPeakInstruction(pUser);
                }
            });
            candidates_[i].remove = remove;
        }
    }

    // One recomputation per block that reads the value, in the peak block one per
    // piece.
    int insertRecomputations() {
        for (uint32_t i = 0; i < candidateCount_; ++i) {
            MIR_INST_EXC* pInst = candidates_[i].inst;
            int status = SCM_STATUS_SUCCESS;
            forEachUseBlock(pInst, [&](uint32_t r, uint32_t b) {
                if (status == SCM_STATUS_SUCCESS) {
                    status = recomputeIn(r, b, pInst);
                }
            });
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    // Calls visit(routine, block) once for each block holding a use of the instruction's
    // definitions (the blocks' visited marks tell which were seen).
    template <typename F>
    void forEachUseBlock(const MIR_INST_EXC* pInst, F visit) {
        forEachUseOfInst(info_, pInst, [&](uint32_t, const USAGE_EXC& use) {
            scmBlockAt(routine(use.useInst->routineNo), use.useInst->blockNo)->visited = 0;
        });
        forEachUseOfInst(info_, pInst, [&](uint32_t, const USAGE_EXC& use) {
            BASIC_BLOCK* pBlock = scmBlockAt(routine(use.useInst->routineNo), use.useInst->blockNo);
            if (pBlock->visited == 0) {
                pBlock->visited = 1;
                visit(use.useInst->routineNo, use.useInst->blockNo);
            }
        });
    }

    int recomputeIn(uint32_t r, uint32_t b, MIR_INST_EXC* pInst) {
        BASIC_BLOCK* pBlock = scmBlockAt(routine(r), b);
        if (r != peak_.routine || b != peak_.block) {
            return scmInsertRedundantCode(info_, pBlock, pBlock->firstMir, pBlock->lastMir, pInst);
        }
        MIR_INST_EXC* pPieceFirst = pBlock->firstMir;
        for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr;) {
            MIR_INST_EXC* pNext = p->nextInst;
            const bool last = p == pBlock->lastMir;
            if (last || liveCountOf(p) == peak_.highest) {
                const int status = scmInsertRedundantCode(info_, pBlock, pPieceFirst, p, pInst);
                if (status != SCM_STATUS_SUCCESS || last) {
                    return status;
                }
                pPieceFirst = pNext;
            }
            p = pNext;
        }
        return SCM_STATUS_SUCCESS;
    }

    // The first computations that no use needs any more go.
    void deleteMarked() {
        for (uint32_t i = 0; i < candidateCount_; ++i) {
            MIR_INST_EXC* pInst = candidates_[i].inst;
            if (candidates_[i].remove) {
                scmDeleteMirInst_exc(info_, pInst->routineNo, scmBlockAt(routine(pInst->routineNo), pInst->blockNo),
                                     pInst);
            }
        }
    }

    void release() {
        SCM_COMPILERINFO_EXC* pCompiler = info_->compilerInfo;
        for (uint32_t r = 0; blockVectors_ != nullptr && r < info_->routineCount; ++r) {
            scmFreeCompilerMemory_exc(pCompiler, blockVectors_[r]);
        }
        scmFreeCompilerMemory_exc(pCompiler, blockVectors_);
        scmFreeCompilerMemory_exc(pCompiler, rematerialisable_);
        scmFreeCompilerMemory_exc(pCompiler, scratch_);
        scmFreeCompilerMemory_exc(pCompiler, candidates_);
    }

    SCM_SHADER_INFO_EXC* info_;
    Peak peak_;
    uint32_t bits_ = 0;
    uint32_t words_ = 1;
    uint32_t** blockVectors_ = nullptr;  // per routine: reaching at the start, then live at the end, per block
    uint32_t* rematerialisable_ = nullptr;
    uint32_t* scratch_ = nullptr;
    Candidate* candidates_ = nullptr;
    uint32_t candidateCount_ = 0;
};

}  // namespace

int scmDefExprUpdateGenKill_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int mode, uint32_t* pVecA,
                                uint32_t* pVecB, const uint32_t* pRematerialisable, uint32_t words) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const uint32_t bits = std::min(pDefs->count, 32 * words);
    const GenKill vectors(pVecA, pVecB);
    if (mode == 1) {
        scmForEachFlowBit(pRematerialisable, bits, [&](uint32_t d) {
            if (rewritesPredicateOf(pInst, pDefs->definitions[d].defInst)) {
                vectors.destroy(d);
            }
        });
        return 0;
    }
    const uint32_t kind = pInst->dst.regKind;
    if (kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED) {
        const uint32_t attribute = kind == SCM_KIND_REG_INDEXED ? SCM_DEF_IO : SCM_DEF_ARRAY;
        scmForEachFlowBit(pRematerialisable, bits, [&](uint32_t d) {
            if (pDefs->definitions[d].defFlags & attribute) {
                vectors.destroy(d);
            }
        });
        return 0;
    }
    const uint32_t channels = writtenChannels(pInst);
    for (uint32_t c = 0; c < 4; ++c) {
        if (((channels >> c) & 1) == 0) {
            continue;
        }
        scmForEachDefOfReg(pDefs, scmRegChannelOf(pInst->dst.regNo, c), [&](uint32_t d) {
            const MIR_INST_EXC* pDefInst = pDefs->definitions[d].defInst;
            if (d >= bits || !scmFlowBit(pRematerialisable, d)) {
                return;
            }
            if (pDefInst == pInst) {
                vectors.make(d);
            } else if (!oppositelyPredicated(pInst, pDefInst)) {
                vectors.destroy(d);
            }
        });
    }
    return 0;
}

int scmDefExprLiveAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t bits = defsOf(pInfo)->count;
    const uint32_t words = scmFlowWords(bits);
    uint32_t* pSet = scmAllocateZeroedWords(pInfo->compilerInfo, std::max(words, 1u));
    uint32_t* pBoundary = scmAllocateZeroedWords(pInfo->compilerInfo, std::max(words, 1u));
    int status = pSet != nullptr && pBoundary != nullptr ? scmPrepareRoutineOrder(pInfo, SCM_FLOW_REACHING)
                                                          : SCM_STATUS_OUT_OF_MEMORY;
    if (status == SCM_STATUS_SUCCESS) {
        markRematerialisable(pInfo, pSet);
    }
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        status = scmPrepareFlowRecords(pInfo, r, words, SCM_FLOW_REACHING);
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t i = 0; status == SCM_STATUS_SUCCESS && i < pRoutine->flowInfo->count; ++i) {
            BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[i];
            std::memcpy(record.vecC, pSet, words * sizeof(uint32_t));
            const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(record.blockIndex));
            if (pBlock == nullptr) {
                continue;
            }
            scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
                applyInstruction(pInfo, p, record.vecA, record.vecB, pSet, words);
            });
        }
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmForwardIterativeAnalysis_exc(pInfo, pInfo->programInfo->routineOrder, bits, pBoundary,
                                                 SCM_FORMULA_DEF_EXPR);
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pSet);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pBoundary);
    return status;
}

int scmInsertRedundantCode(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, MIR_INST_EXC* pFirst,
                           MIR_INST_EXC* pLast, MIR_INST_EXC* pDefInst) {
    if (pFirst == nullptr) {
        pFirst = pBlock->firstMir;
        pLast = pBlock->lastMir;
    }
    bool definedBefore = false;
    MIR_INST_EXC* pEarliest = nullptr;
    for (MIR_INST_EXC* p = pFirst; p != nullptr && pEarliest == nullptr; p = p->nextInst) {
        if (usesDefinitionOf(pInfo, p, pDefInst)) {
            pEarliest = p;
        }
        definedBefore |= pEarliest == nullptr && p == pDefInst;
        if (p == pLast) {
            break;
        }
    }
    if (pEarliest == nullptr || definedBefore) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pCopy = scmGetMirInstFromFree_exc(pInfo);
    if (pCopy == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmCopyMirInst_exc(pDefInst, pCopy);
    scmSetMirFlag(pCopy, SCM_MIRF_BLOCK_START, false);
    scmSetMirFlag(pCopy, SCM_MIRF_BUNDLE, false);
    pCopy->partner = nullptr;
    MIR_INST_EXC* pPosition = pEarliest;
    return scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pCopy, 1);
}

int scmRedundantForCRF_exc(SCM_SHADER_INFO_EXC* pInfo) { return Rematerialiser(pInfo).run(); }
