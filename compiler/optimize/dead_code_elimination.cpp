#include "compiler/optimize/dead_code_elimination.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/reader_usages.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/fake_branches.h"
#include "compiler/optimize/sample_sinking.h"

namespace {

// Dead-list words.
constexpr uint32_t kLive = 0;
constexpr uint32_t kDead = 1;

// Pass-mask bits of the follow-ups.
constexpr uint32_t kSampleSinkingBit = 35;
constexpr uint32_t kFakeBranchBit = 39;

// The range offset of an array definition whose element is chosen at run time.
constexpr uint32_t kDynamicElement = SCM_DEF_ELEMENT_DYNAMIC;

SCM_PROGRAM_INFO_EXC* programOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo; }
DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }

bool in(uint32_t opcode, uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; }

bool isSampleButExtension(const MIR_INST_EXC* pInst) {
    return scmIsSampleFamily(scmMirOpcode(pInst)) && pInst->opcodeWord != EU_SAMP_EX;
}

// The results whose channels live readers are counted for: ITML, samples, the typed, raw
// and structured loads and the global reductions.
bool hasChannelMask(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_ITML || isSampleButExtension(pInst) ||
           scmIsMaskedMemoryLoad(scmMirOpcode(pInst));
}

// Their channel mask: ITML's write-mask word, a sample's write mask, a load's memory mask.
uint32_t channelMask(const MIR_INST_EXC* pInst) {
    if (isSampleButExtension(pInst)) {
        return pInst->sampleMask & 0xF;
    }
    return pInst->opcodeWord == EU_ITML ? pInst->dst.writeMask & 0xF
                                        : scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4);
}

// A sample's write mask lives in its sample word, in the copy the data flow reads and in
// the write-mask word; the others narrow their write-mask word alone.
void setWriteMask(MIR_INST_EXC* pInst, uint32_t mask) {
    pInst->dst.writeMask = mask;
    if (pInst->opcodeWord & EU_ATTR_SAMPLE) {
        pInst->sampleMask = static_cast<uint8_t>((pInst->sampleMask & ~0xFu) | mask);
        pInst->sampleResource = (pInst->sampleResource & ~0xFu) | mask;
    }
}

uint32_t writeMaskOf(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & EU_ATTR_SAMPLE) ? pInst->sampleMask & 0xF : pInst->dst.writeMask & 0xF;
}

bool isEmit(uint32_t opcode) {
    return in(opcode, 0x1800, 0x1802) || in(opcode, 0x1805, 0x1808) || in(opcode, 0x180A, 0x180D);
}

// The shared-memory writes: odd operations of 0x1120 to 0x113F.
bool isSharedMemoryWrite(uint32_t opcode) { return in(opcode, 0x1120, 0x113F) && (opcode & 1) != 0; }

// Roots by what they do besides a register result: stores and emits; writes of the CRF
// index, the address and link registers and reads of the link register; branches and
// JUMP; extensions, synchronisation and the memory operations with side effects.
bool hasSideEffect(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t opcode = scmMirOpcode(pInst);
    const uint32_t dstKind = pInst->dst.regKind;
    const bool writesIndex = scmMirFlag(pInst, SCM_MIRF_INDEXED) && scmMirFlag(pInst, SCM_MIRF_INDEXES_OUTPUTS);
    return word == EU_ITMS || word == EU_ST || word == EU_STT_IND || word == EU_STR_IND || word == EU_STS_IND ||
           isEmit(opcode) || writesIndex || dstKind == SCM_KIND_FIXED_4 || dstKind == SCM_KIND_REG_INDEXED ||
           dstKind == SCM_KIND_LINK || pInst->src[0].regKind == SCM_KIND_LINK || word == EU_JUMP ||
           (word & EU_ATTR_BRANCH) || word == EU_SAMP_EX || word == EU_SYNC || word == EU_GM_SYNC ||
           word == EU_GM_EX || word == EU_SM_EX || in(opcode, 0x1180, 0x11B0) || scmIsGmReduce(opcode) ||
           isSharedMemoryWrite(opcode) || word == EU_SM_ST;
}

bool isRealInstruction(const MIR_INST_EXC* pInst) { return scmIsRealMir(pInst); }

// The active class's definition of the register that the instruction makes.
const DEFINITION_EXC* ownDefinition(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst) {
    const uint32_t d = scmFindDefForInst_exc(pInfo, reg, pInst, 1);
    return d < defsOf(pInfo)->count ? &defsOf(pInfo)->definitions[d] : nullptr;
}

// A register channel of an output or array write reaches the end of the shader: the
// instruction is a root as soon as one of its written channels does.
bool reachesExit(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const uint32_t channels = scmMirWrittenChannels(pInst);
    for (uint32_t c = 0; c < 4; ++c) {
        const DEFINITION_EXC* pDef =
            (channels >> c) & 1 ? ownDefinition(pInfo, scmRegChannelOf(pInst->dst.regNo, c), pInst) : nullptr;
        if (pDef != nullptr && (pDef->flags & SCM_DEFF_REACHES_EXIT)) {
            return true;
        }
    }
    return false;
}

// The class-1 definition of the live-lanes predicate that the instruction makes has the
// end-of-shader use.
bool liveLanesReachExit(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const DEFINITION_EXC* pDef = ownDefinition(pInfo, SCM_PRED_LIVE_LANES, pInst);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    bool exit = false;
    if (pDef != nullptr) {
        scmForEachUsage(pUses, pDef->firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) {
            exit = exit || reinterpret_cast<uintptr_t>(pUses->usages[u].useInst) == SCM_MIR_MARKER_3;
        });
    }
    return exit;
}

bool boundToNext(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || (pInst->sampleExLink != nullptr && pInst->sampleExLink == pInst->nextInst);
}

// Selects the class; the webs of classes 1 to 3 are built the first time the pass needs
// them (the set-up left their tables without storage).
int selectClass(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass) {
    scmSetRegisterAllocType_exc(pInfo, registerClass);
    if (registerClass == SCM_CLASS_GENERAL || defsOf(pInfo)->definitions != nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    scmAllocateWebsSpace_exc(pInfo);
    const int status = scmMakeWebs_exc(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    return status;
}

// The general class's tables at the pass's start: those the step before kept are taken
// when current (a build would make the same); otherwise they are built. 0 or the build's
// failure. Either way they are the pass's own from here: it narrows write masks in place,
// and leaves them behind as its own build's always were.
int takeOrBuildGeneralWebs(SCM_SHADER_INFO_EXC* pInfo) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    if (scmSharedWebsCurrent(programOf(pInfo))) {
        programOf(pInfo)->generalWebs &= static_cast<uint8_t>(~(SCM_WEBS_KEPT | SCM_WEBS_CURRENT));
        return SCM_STATUS_SUCCESS;
    }
    const int status = scmAllocateWebsSpace_exc(pInfo);
    return status == SCM_STATUS_SUCCESS ? scmMakeWebs_exc(pInfo) : status;
}

void freeClassTables(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass) {
    scmSetRegisterAllocType_exc(pInfo, registerClass);
    scmFreeWebsDefsUsesSpace(pInfo);
}

uint32_t* deadWord(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    return pInst->poolIndex < pProgram->deadListCapacity ? &pProgram->deadList[pInst->poolIndex] : nullptr;
}

bool isDead(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const uint32_t* pWord = deadWord(pInfo, pInst);
    return pWord != nullptr && *pWord == kDead;
}

// Marking an instruction live: queued the first time.
int markLive(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    uint32_t* pWord = deadWord(pInfo, pInst);
    if (pWord == nullptr || *pWord != kDead) {
        return SCM_STATUS_SUCCESS;
    }
    *pWord = kLive;
    return scmAddMirToLivelist(pInfo, pInst);
}

// Calls visit(instruction) for each instruction of each routine's live blocks, in order.
template <typename F>
void forEachBlockInstruction(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    scmForEachBlockInstruction(pInfo, [&](ROUTINE_EXC*, MIR_INST_EXC* pInst) { visit(pInst); });
}

// Calls visit(register) for each register a read of a relatively indexed source may reach,
// as the def-use tables link such reads: a kind-1 source its register's channels and, with
// the patch flag, every channel of the patch registers the hull-shader phases write; an x#
// source its index register's channels and every channel of every element of its array.
template <typename F>
void forEachIndexedRead(SCM_SHADER_INFO_EXC* pInfo, const MIR_SRC_REG& src, F visit) {
    for (uint32_t c = 0; c < 4; ++c) {
        visit(scmRegChannelOf(src.regNo, c));
    }
    if (src.regKind == SCM_KIND_REG_INDEXED && (src.srcChanFlags & 1)) {
        const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
        const uint64_t slots = pProgram->hsInstanceOutputMask[0] | pProgram->hsInstanceOutputMask[1];
        for (uint32_t slot = 0; slot < 64; ++slot) {
            for (uint32_t c = 0; (slots >> slot) & 1 && c < 4; ++c) {
                visit(scmPatchOutputReg(slot, c));
            }
        }
    }
    if (src.regKind == SCM_KIND_XSHARP_INDEXED) {
        const XSHARP_INFO_EXC* pArray = scmGetXSharpInfo_exc(pInfo, src.indexReg);
        const uint32_t base = scmXSharpBaseReg(pInfo, src.indexReg);
        for (uint32_t k = 0; pArray != nullptr && k < pArray->elementCount; ++k) {
            for (uint32_t c = 0; c < 4; ++c) {
                visit(base + 4 * k + c);
            }
        }
    }
}

// The general class's reader index, gathered at the first look-up the propagation makes
// in that class's tables. The propagation changes no definition or usage of any class
// (building another class's tables leaves the general ones as they are), so the index
// answers each of its look-ups as the walk over the chains would.
class GeneralReaders {
public:
    explicit GeneralReaders(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) {}

    // The index while the general class is active and its tables are large enough to be
    // indexed; null otherwise.
    const ReaderUsages* active() {
        if (defsOf(info_) != &programOf(info_)->defs[SCM_CLASS_GENERAL]) {
            return nullptr;
        }
        if (!readers_) {
            readers_.emplace(info_);
        }
        return readers_->ready() ? &*readers_ : nullptr;
    }

private:
    SCM_SHADER_INFO_EXC* info_;
    std::optional<ReaderUsages> readers_;
};

int findLive(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int operand, uint32_t reg,
             const ReaderUsages* pReaders);

// Marks live the definitions that the register read through the operand reaches.
int markRead(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int operand, uint32_t reg, GeneralReaders& readers) {
    return findLive(pInfo, pUse, operand, reg, readers.active());
}

// Step 3f: the sources the instruction reads.
int markSources(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, GeneralReaders& readers) {
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pUse->src[s];
        const uint32_t kind = src.regKind;
        const bool general = kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED;
        if (!scmMirReadsSource(pUse, s) || (!general && kind != SCM_KIND_PREDICATE)) {
            continue;
        }
        int status = selectClass(pInfo, general ? SCM_CLASS_GENERAL : SCM_CLASS_PREDICATE);
        const int operand = static_cast<int>(s);
        if (kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED) {
            forEachIndexedRead(pInfo, src, [&](uint32_t reg) {
                status = status != SCM_STATUS_SUCCESS ? status : markRead(pInfo, pUse, operand, reg, readers);
            });
        }
        const bool direct = kind == SCM_KIND_GENERAL || kind == SCM_KIND_PREDICATE;
        const uint32_t channels = direct ? scmMirReadChannels(pUse, s) : 0;
        for (uint32_t c = 0; c < 4 && status == SCM_STATUS_SUCCESS; ++c) {
            if ((channels >> c) & 1) {
                status = markRead(pInfo, pUse, operand, scmRegChannelOf(src.regNo, c), readers);
            }
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Marks the destination register's channels 0 to the replication count that reach the
// instruction (a relatively indexed destination reads its index register, an ITMS the
// address register named in its destination field).
int markDestinationRead(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, uint32_t channels, GeneralReaders& readers) {
    int status = selectClass(pInfo, SCM_CLASS_GENERAL);
    for (uint32_t c = 0; c < channels && status == SCM_STATUS_SUCCESS; ++c) {
        status = markRead(pInfo, pUse, -1, scmRegChannelOf(pUse->dst.regNo, c), readers);
    }
    return status;
}

// One taken instruction of the live list (step 3).
class Propagation {
public:
    explicit Propagation(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo), readers_(pInfo) {}

    int run() {
        SCM_PROGRAM_INFO_EXC* pProgram = programOf(info_);
        int status = SCM_STATUS_SUCCESS;
        while (status == SCM_STATUS_SUCCESS && pProgram->liveListHead != SCM_NONE) {
            const DEADCODE_LIVE_ENTRY_EXC entry = pProgram->liveList[pProgram->liveListHead];
            pProgram->liveListHead = entry.next;
            status = follow(entry.inst);
        }
        return status;
    }

private:
    int follow(MIR_INST_EXC* pUse) {
        int status = control(pUse);
        const uint32_t dstKind = pUse->dst.regKind;
        if (status == SCM_STATUS_SUCCESS && (dstKind == SCM_KIND_XSHARP_INDEXED || dstKind == SCM_KIND_REG_INDEXED)) {
            status = markDestinationRead(info_, pUse, 4, readers_);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = registers(pUse);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = inputs(pUse);
        }
        if (status == SCM_STATUS_SUCCESS && pUse->opcodeWord == EU_ITMS && dstKind == SCM_KIND_GENERAL) {
            status = markDestinationRead(info_, pUse, scmMirChannelCount(pUse), readers_);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = markSources(info_, pUse, readers_);
        }
        return status == SCM_STATUS_SUCCESS ? predicates(pUse) : status;
    }

    // a. What decides whether the instruction runs: its group, its routine and its block.
    int control(MIR_INST_EXC* pUse) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(info_, pUse->routineNo);
        const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pUse->blockNo);
        const bool bound = pUse->prevInst != nullptr && boundToNext(pUse->prevInst);
        if (bound || (pRoutine != nullptr && pRoutine->visitMark == 0) || (pBlock != nullptr && pBlock->visited == 0)) {
            return scmFindLiveInsts(info_, pUse, -1, SCM_NONE);
        }
        return SCM_STATUS_SUCCESS;
    }

    // c. The address register of indexed operations and the link register of returns.
    int registers(MIR_INST_EXC* pUse) {
        int status = SCM_STATUS_SUCCESS;
        if (scmMirFlag(pUse, SCM_MIRF_INDEXED) || pUse->dst.regKind == SCM_KIND_FIXED_4 ||
            pUse->src[0].regKind == SCM_KIND_FIXED_4) {
            status = selectClass(info_, SCM_CLASS_ADDRESS);
            for (uint32_t c = 0; c < scmMirChannelCount(pUse) && status == SCM_STATUS_SUCCESS; ++c) {
                status = scmFindLiveInsts(info_, pUse, -1, c);
            }
        }
        if (status == SCM_STATUS_SUCCESS && pUse->opcodeWord == EU_BLR) {
            status = selectClass(info_, SCM_CLASS_LINK);
            status = status == SCM_STATUS_SUCCESS ? scmFindLiveInsts(info_, pUse, -1, 0) : status;
        }
        return status;
    }

    // d. An input read through an index may read any input: every input write is live,
    // once.
    int inputs(MIR_INST_EXC* pUse) {
        const MIR_SRC_REG& src = pUse->src[0];
        if (!inputsPending_ || src.regKind != SCM_KIND_REG_INDEXED || (src.srcChanFlags & 1)) {
            return SCM_STATUS_SUCCESS;
        }
        inputsPending_ = false;
        return scmAddInputDefInstToLive_exc(info_);
    }

    // g. The execution predicate.
    int predicates(MIR_INST_EXC* pUse) {
        int status = SCM_STATUS_SUCCESS;
        for (const MIR_PREDICATE& pred : pUse->pred) {
            if (pred.present && status == SCM_STATUS_SUCCESS) {
                status = selectClass(info_, SCM_CLASS_PREDICATE);
                status = status == SCM_STATUS_SUCCESS ? scmFindLiveInsts(info_, pUse, -1, pred.regNo) : status;
            }
        }
        return status;
    }

    SCM_SHADER_INFO_EXC* info_;
    GeneralReaders readers_;
    bool inputsPending_ = true;
};

// b. The routine's returns and the branches into the block from its predecessors.
int markControl(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pUse->routineNo);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pUse->blockNo);
    int status = SCM_STATUS_SUCCESS;
    if (pRoutine != nullptr && pRoutine->visitMark == 0) {
        pRoutine->visitMark = 1;
        scmForEachLiveBlock(pInfo, [&](uint32_t r, BASIC_BLOCK* pOther) {
            if (r != pUse->routineNo) {
                return;
            }
            scmForEachInRange(pOther->firstMir, pOther->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
                if (p->opcodeWord == EU_BLR && status == SCM_STATUS_SUCCESS) {
                    status = markLive(pInfo, p);
                }
            });
        });
    }
    if (pBlock == nullptr || pBlock->visited != 0) {
        return status;
    }
    pBlock->visited = 1;
    scmForEachPredecessor(*pBlock, [&](uint32_t pred) {
        const BASIC_BLOCK* pPred = scmBlockAt(pRoutine, pred);
        if (pPred == nullptr || pPred->firstMir == nullptr) {
            return;
        }
        scmForEachInRange(pPred->firstMir, pPred->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
            if ((p->opcodeWord & EU_ATTR_BRANCH) && !scmIsCallOrReturnFlow(p->flowKind) &&
                p->targetBlock == pUse->blockNo && status == SCM_STATUS_SUCCESS) {
                status = markLive(pInfo, p);
            }
        });
    });
    return status;
}

// Whether the definition stands for register a: an array definition only for the element
// it writes (a run-time element for its own channel).
bool definesReadRegister(const DEFINITION_EXC& def, uint32_t reg) {
    if (!(def.defFlags & SCM_DEF_ARRAY)) {
        return true;
    }
    const uint32_t offset = (def.defFlags >> SCM_DEF_CHANNEL_SHIFT) & kDynamicElement;
    if (offset == kDynamicElement) {
        return ((def.defInst->dst.dstMode >> 1) & 3) == (reg & 3);
    }
    return def.defReg + offset == reg;
}

// The web of the register that the instruction reads, found as scmFindMirRegNoWeb_exc
// finds it: through the reader index when there is one.
uint32_t readWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pUse, const ReaderUsages* pReaders) {
    if (pReaders == nullptr) {
        return scmFindMirRegNoWeb_exc(pInfo, reg, pUse, 1);
    }
    const uint32_t d = pReaders->firstDefinition(reg, pUse);
    return d != SCM_NONE ? defsOf(pInfo)->definitions[d].defWeb : SCM_NONE;
}

// c. The definitions of the web of register a at the instruction: each that the
// instruction reads is live; a masked result learns which channels the instruction reads
// through the operand.
int markDefinitions(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int operand, uint32_t reg,
                    const ReaderUsages* pReaders) {
    const uint32_t web = readWeb(pInfo, reg, pUse, pReaders);
    if (web >= programOf(pInfo)->activeWebs->count) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t read = operand < 0 ? pUse->dst.regNo : pUse->src[operand].regNo;
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    int status = SCM_STATUS_SUCCESS;
    scmForEachDefOfWeb(pDefs, programOf(pInfo)->activeWebs->webs[web].firstDef, [&](uint32_t d) {
        const DEFINITION_EXC& def = pDefs->definitions[d];
        MIR_INST_EXC* pDef = def.defInst;
        if (status != SCM_STATUS_SUCCESS || !isRealInstruction(pDef) || !definesReadRegister(def, reg)) {
            return;
        }
        if (hasChannelMask(pDef)) {
            // The channels the repetitions reach, and the channel of the register read
            // (an operation that reads several channels without repeating, like EMITCLR).
            const uint32_t mask = channelMask(pDef);
            pDef->liveChannels |= mask & (1u << (reg & 3));
            for (uint32_t c = 0; c <= pUse->repeatNo; ++c) {
                pDef->liveChannels |= mask & (1u << ((read + c) & 3));
            }
        }
        bool used = false;
        scmForEachUsage(pUses, def.firstUse, &USAGE_EXC::nextUseOfDef,
                        [&](uint32_t u) { used = used || pUses->usages[u].useInst == pUse; });
        if (used) {
            status = markLive(pInfo, pDef);
        }
    });
    return status;
}

// scmFindLiveInsts, with the reader index markDefinitions looks the read web up in (null:
// the walk over the chains).
int findLive(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int operand, uint32_t reg,
             const ReaderUsages* pReaders) {
    for (MIR_INST_EXC* p = pUse->prevInst; p != nullptr && boundToNext(p); p = p->prevInst) {
        const int status = markLive(pInfo, p);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return reg == SCM_NONE ? markControl(pInfo, pUse) : markDefinitions(pInfo, pUse, operand, reg, pReaders);
}

// The narrowing of step 1 and step 5 on every class-0 definition; `used` tells whether a
// definition counts as read.
template <typename Used>
void narrowWriteMasks(SCM_SHADER_INFO_EXC* pInfo, Used used) {
    const uint32_t version = pInfo->shaderVersion;
    const bool vertex = scmShaderType(version) == SCM_SHADER_VERTEX;
    const bool oldPixel = scmShaderType(version) == SCM_SHADER_PIXEL && (version & 0xFFFF) <= 0x0103;
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        const DEFINITION_EXC& def = pDefs->definitions[d];
        MIR_INST_EXC* pInst = def.defInst;
        if (!isRealInstruction(pInst) || (def.defFlags & SCM_DEF_ARRAY) || used(def)) {
            continue;
        }
        if (hasChannelMask(pInst)) {
            setWriteMask(pInst, writeMaskOf(pInst) & ~(1u << (def.defReg & 3)));
        }
        const uint32_t opcode = scmMirOpcode(pInst);
        const bool input = in(opcode, 0x1100, 0x1107) && !vertex;
        const bool interpolation = in(opcode, 0x1400, 0x1441) && !vertex && !oldPixel;
        const uint32_t channel = def.channel;
        if (!(pInst->opcodeWord == EU_ITML || input || interpolation) || channel == 0 || channel > pInst->repeatNo) {
            continue;
        }
        bool tailUsed = false;
        for (uint32_t j = channel + 1; j < 4 && channel != 3; ++j) {
            const uint32_t other = scmFindDefForInst_exc(pInfo, scmRegChannelOf(pInst->dst.regNo, j), pInst, 1);
            tailUsed = tailUsed || (other < pDefs->count && used(pDefs->definitions[other]));
        }
        if (!tailUsed) {
            pInst->repeatNo = channel == 3 ? 2 : channel - 1;
        }
    }
}

bool reachesEnd(const DEFINITION_EXC& def) { return (def.flags & SCM_DEFF_REACHES_EXIT) != 0; }

// The read channels of each source of a deleted instruction leave the webs; an input
// channel nothing live reads any more is no longer used.
void dropReads(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    scmForEachGeneralRead(pInst, [&](uint32_t reg) {
        const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, reg, pInst, 1);
        if (reg < SCM_REG_INPUT_SLOT_BASE) {
            if (web != SCM_NONE) {
                scmRemoveNonDupUsageFromWeb_exc(pInfo, web, pInst);
            }
        } else if (reg <= SCM_REG_INPUT_SLOT_LAST) {
            bool liveRead = false;
            uint32_t def = SCM_NONE;
            uint32_t usage = SCM_NONE;
            while (web != SCM_NONE && scmGetNextUsageInWeb_exc(pInfo, web, &def, &usage)) {
                const MIR_INST_EXC* pUser = usesOf(pInfo)->usages[usage].useInst;
                liveRead = liveRead || (isRealInstruction(pUser) && !isDead(pInfo, pUser) && pUser != pInst);
            }
            if (!liveRead) {
                const uint32_t offset = reg - SCM_REG_INPUT_SLOT_BASE;
                pInfo->inputMap.entries[offset / 4][offset & 3].laneFlags &= ~SCM_IO_USED;
            }
        }
    });
}

}  // namespace

int scmAllocateDeadListSpace(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    const uint32_t elements = scmGetAllocatedElementCount_exc(&pInfo->mirPool);
    pProgram->deadList = scmAllocateZeroedWords(pInfo->compilerInfo, elements != 0 ? elements : 1);
    if (pProgram->deadList == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    void* pEntries = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, SCM_LIVE_LIST_GROWTH * sizeof(DEADCODE_LIVE_ENTRY_EXC),
                                      &pEntries) != 0) {
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, pProgram->deadList);
        pProgram->deadList = nullptr;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pProgram->deadListEnd = 0;
    pProgram->deadListCapacity = elements;
    pProgram->liveList = static_cast<DEADCODE_LIVE_ENTRY_EXC*>(pEntries);
    pProgram->liveListCapacity = SCM_LIVE_LIST_GROWTH;
    pProgram->liveListCount = 0;
    pProgram->liveListHead = SCM_NONE;
    return SCM_STATUS_SUCCESS;
}

int scmAddMirToLivelist(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    if (pProgram->liveListCount == pProgram->liveListCapacity) {
        void* pEntries = pProgram->liveList;
        if (scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pEntries, &pProgram->liveListCapacity,
                                            SCM_LIVE_LIST_GROWTH, sizeof(DEADCODE_LIVE_ENTRY_EXC)) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pProgram->liveList = static_cast<DEADCODE_LIVE_ENTRY_EXC*>(pEntries);
    }
    const uint32_t e = pProgram->liveListCount++;
    pProgram->liveList[e] = {SCM_NONE, pInst};
    if (e > 0) {
        pProgram->liveList[e - 1].next = e;
    }
    if (pProgram->liveListHead == SCM_NONE) {
        pProgram->liveListHead = e;
    }
    return SCM_STATUS_SUCCESS;
}

int scmInitDeadcodeList(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        pRoutine->visitMark = 0;
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            pRoutine->blocks[b].visited = 0;
        }
    }
    int status = SCM_STATUS_SUCCESS;
    forEachBlockInstruction(pInfo, [&](MIR_INST_EXC* pInst) {
        uint32_t* pWord = deadWord(pInfo, pInst);
        if (status != SCM_STATUS_SUCCESS || pWord == nullptr || pInst->opcodeWord == 0) {
            return;
        }
        pProgram->deadListEnd = std::max(pProgram->deadListEnd, pInst->poolIndex + 1);
        const bool writes = scmWritesDestination(pInst);
        const uint32_t kind = pInst->dst.regKind;
        const uint32_t reg = pInst->dst.regNo;
        bool root = hasSideEffect(pInst);
        if (writes && kind == SCM_KIND_GENERAL && reg >= SCM_REG_OUTPUT_SLOT_BASE) {
            selectClass(pInfo, SCM_CLASS_GENERAL);
            root = (reg < SCM_REG_XSHARP_BASE || root) && reachesExit(pInfo, pInst);
        } else if (writes && kind == SCM_KIND_PREDICATE && reg == SCM_PRED_LIVE_LANES) {
            status = selectClass(pInfo, SCM_CLASS_PREDICATE);
            root = status == SCM_STATUS_SUCCESS && liveLanesReachExit(pInfo, pInst);
        }
        *pWord = root ? kLive : kDead;
        if (root) {
            status = scmAddMirToLivelist(pInfo, pInst);
        } else if (hasChannelMask(pInst)) {
            pInst->liveChannels = 0;
        }
    });
    return status;
}

int scmFindLiveInsts(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int operand, uint32_t reg) {
    return findLive(pInfo, pUse, operand, reg, nullptr);
}

int scmAddInputDefInstToLive_exc(SCM_SHADER_INFO_EXC* pInfo) {
    int status = SCM_STATUS_SUCCESS;
    forEachBlockInstruction(pInfo, [&](MIR_INST_EXC* pInst) {
        const uint32_t reg = pInst->dst.regNo;
        if (status == SCM_STATUS_SUCCESS && scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_GENERAL &&
            reg >= SCM_REG_INPUT_SLOT_BASE && reg <= SCM_REG_INPUT_SLOT_LAST) {
            status = markLive(pInfo, pInst);
        }
    });
    return status;
}

int scmSetMinimumWritemasks_exc(SCM_SHADER_INFO_EXC* pInfo) {
    narrowWriteMasks(pInfo, [](const DEFINITION_EXC& def) { return def.firstUse != SCM_NONE || reachesEnd(def); });
    return SCM_STATUS_SUCCESS;
}

int scmSetMinimumWritemasksByDeadMask_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    narrowWriteMasks(pInfo, [&](const DEFINITION_EXC& def) {
        bool live = reachesEnd(def);
        scmForEachUsage(pUses, def.firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) {
            const MIR_INST_EXC* pUser = pUses->usages[u].useInst;
            live = live || (isRealInstruction(pUser) && !isDead(pInfo, pUser));
        });
        return live;
    });
    return SCM_STATUS_SUCCESS;
}

int scmIsCopySame(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    const MIR_DST_REG& dst = pInst->dst;
    // A MOV that negates or shifts is no copy either.
    const bool move = (pInst->opcodeWord == EU_MOV || pInst->opcodeWord == EU_FMOV) && src.modifier == 0 && dst.shift == 0;
    bool predicated = false;
    for (const MIR_PREDICATE& pred : pInst->pred) {
        predicated = predicated || pred.present;
    }
    // A repeated move whose source does not repeat spreads one channel: no copy onto itself.
    const bool spreads = pInst->repeatNo != 0 && (src.chanSel & SCM_SRC_NO_REPLICATION);
    const bool indexed = dst.regKind == SCM_KIND_REG_INDEXED || dst.regKind == SCM_KIND_XSHARP_INDEXED;
    const bool sameIndex = !indexed || (src.indexReg == dst.indexReg && src.indexBase == dst.indexBase);
    return move && (dst.modifier == 0 || dst.modifier == 2) && !predicated && !spreads && src.regNo == dst.regNo &&
                   src.regKind == dst.regKind && sameIndex
               ? 1
               : 0;
}

void scmDeleteDeadInsts(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    pProgram->progFlags &= static_cast<uint8_t>(~SCM_PROG_FLOW_CHANGED);
    scmForEachLiveBlock(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock) {
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            if (pInst->opcodeWord == 0) {
                return;
            }
            if (hasChannelMask(pInst) && pInst->dst.regNo <= SCM_REG_INPUT_SLOT_LAST) {
                setWriteMask(pInst, pInst->liveChannels & 0xF);
            }
            const bool kept = pInst->opcodeWord == EU_ITMS || pInst->opcodeWord == EU_ITML;
            if (kept || (!isDead(pInfo, pInst) && !scmIsCopySame(pInfo, pInst))) {
                return;
            }
            *deadWord(pInfo, pInst) = kDead;
            const bool branch = (pInst->opcodeWord & EU_ATTR_BRANCH) || pInst->opcodeWord == EU_JUMP;
            scmDeleteMirInst_exc(pInfo, r, pBlock, pInst);
            if (branch || pBlock->firstMir == nullptr) {
                pProgram->progFlags |= SCM_PROG_FLOW_CHANGED;
            }
            dropReads(pInfo, pInst);
        });
    });
    if (pProgram->progFlags & SCM_PROG_FLOW_CHANGED) {
        scmDestroyBasicBlockAndFlowGraphInfo_exc(pInfo);
    }
}

int scmDeadcodeElimination_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    for (const uint32_t registerClass : {SCM_CLASS_PREDICATE, SCM_CLASS_LINK, SCM_CLASS_ADDRESS}) {
        freeClassTables(pInfo, registerClass);
    }
    int status = takeOrBuildGeneralWebs(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        scmSetMinimumWritemasks_exc(pInfo);
    }
    scmFreeRoutineFlowSpace(pInfo);
    status = status == SCM_STATUS_SUCCESS ? scmAllocateDeadListSpace(pInfo) : status;
    status = status == SCM_STATUS_SUCCESS ? scmInitDeadcodeList(pInfo) : status;
    status = status == SCM_STATUS_SUCCESS ? Propagation(pInfo).run() : status;
    if (status == SCM_STATUS_SUCCESS) {
        scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
        scmSetMinimumWritemasksByDeadMask_exc(pInfo);
        scmDeleteDeadInsts(pInfo);
        const bool conditionalFlow = pProgram->hasCondFlow != 0;
        if (conditionalFlow && ((pInfo->passMask >> kSampleSinkingBit) & 1)) {
            scmSampleToBranch_exc(pInfo);
        }
        if (pProgram->progFlags & SCM_PROG_FLOW_CHANGED) {
            scmDestroyCallGraph_exc(pInfo);
            for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
                status = scmBuildBasicBlocks_exc(pInfo, r, 0);
                status = status == SCM_STATUS_SUCCESS ? scmBuildFlowGraph_exc(pInfo, r) : status;
            }
        }
        if (status == SCM_STATUS_SUCCESS && conditionalFlow && ((pInfo->passMask >> kFakeBranchBit) & 1)) {
            scmSkipIfConversion_exc(pInfo);
        }
        if (conditionalFlow) {
            scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
        }
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pProgram->deadList);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pProgram->liveList);
    pProgram->deadList = nullptr;
    pProgram->liveList = nullptr;
    pProgram->deadListCapacity = 0;
    pProgram->liveListCapacity = 0;
    for (const uint32_t registerClass : {SCM_CLASS_PREDICATE, SCM_CLASS_LINK, SCM_CLASS_ADDRESS}) {
        freeClassTables(pInfo, registerClass);
    }
    return status;
}
