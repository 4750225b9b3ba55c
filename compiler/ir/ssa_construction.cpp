/*
 * Turns a program's MIR into SSA form and takes that form down again. The blocks that assign each
 * variable are collected for all routines; phis go in at subroutine entries, exits and the blocks
 * after calls, then at dominance frontiers; a walk over the dominator trees then numbers the
 * versions, entering callees from their call blocks. Variables hang on routine 0's buckets, one
 * set for the whole program, each with a rename stack per lane. The visit marks serve several
 * passes in turn, so they are cleared between uses. Records come from per-program lists that are
 * dropped together.
 */
#include "compiler/ir/ssa_construction.h"

#include <bit>
#include <cstring>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/dominators.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

// ---- what an instruction writes and reads ----------------------------------------------------

constexpr uint32_t kAllChannels = 0xF;

bool isOpcode(const MIR_INST_EXC* pInst, uint32_t opcodeWord) { return scmMirOpcode(pInst) == scmEUOpcode(opcodeWord); }

// For these opcodes source 1 is read only in the channels of the memory mask; readChannels applies
// that narrowing.
bool isStore(uint32_t opcode) {
    switch (opcode) {
    case scmEUOpcode(EU_STT):
    case scmEUOpcode(EU_STT_IND):
    case scmEUOpcode(EU_STR):
    case scmEUOpcode(EU_STR_IND):
    case scmEUOpcode(EU_STS):
    case scmEUOpcode(EU_STS_IND):
        return true;
    default:
        return scmIsGmReduce(opcode);
    }
}

// Operations whose source 0 is read only in the channels of the source-0 channel mask.
bool hasSourceZeroMask(uint32_t opcode) {
    // The last test is a range over opcode numbers, so it depends on the order of the table: an
    // opcode numbered between EU_LDT and EU_GM_EX falls under the mask too.
    return (scmIsSampleFamily(opcode) && opcode != scmEUOpcode(EU_SAMP_EX)) || opcode == scmEUOpcode(EU_EMIT) ||
           opcode == scmEUOpcode(EU_EMITCUT) || opcode == scmEUOpcode(EU_EMITCLR) ||
           (opcode >= scmEUOpcode(EU_LDT) && opcode <= scmEUOpcode(EU_GM_EX));
}

// Operations that read their sources in channel 0 only.
bool readsChannelZeroOnly(uint32_t opcode) {
    if (opcode == scmEUOpcode(EU_LD) || opcode == scmEUOpcode(EU_ITML) || opcode == scmEUOpcode(EU_IMUL32)) {
        return true;
    }
    // Another range over opcode numbers; the two indexed operations lie inside it but read by
    // their vector channels, so they are taken out by name.
    return opcode >= scmEUOpcode(EU_CLD_IO) && opcode <= scmEUOpcode(EU_INTP_PROG_LINEAR) &&
           opcode != scmEUOpcode(EU_SM_RD_IND) && opcode != scmEUOpcode(EU_SM_WR_IND);
}

constexpr uint32_t kSecondMulForm = 0x0500;  // the two-result multiply beside IMUL32

uint32_t memoryMask(const MIR_INST_EXC* pInst) { return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4); }

uint32_t sourceZeroMask(const MIR_INST_EXC* pInst) {
    return (scmMirFlagWord(pInst, 0) >> SCM_MIRF_CHANNEL_MASK) & kAllChannels;
}

// Channels 0 .. count - 1 of a vector instruction.
uint32_t vectorChannels(const MIR_INST_EXC* pInst) {
    // repeatNo is one less than the channel count: 0 gives mask 1, 2 gives (1 << 3) - 1 = 7.
    // Values from 3 up all give 0xF, which also keeps the shift small.
    return pInst->repeatNo >= 3 ? kAllChannels : (1u << (pInst->repeatNo + 1)) - 1;
}

bool hasDestination(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_DST) != 0; }

// The channels of its destination an instruction writes.
uint32_t writtenChannels(const MIR_INST_EXC* pInst) {
    // Renaming pushes one definition for each channel returned here and popBlockDefinitions pops
    // by the same answer, so the result must not change between the two. Opcodes with a mask of
    // their own are tested first, since repeatNo does not describe what they write.
    const uint32_t opcode = scmMirOpcode(pInst);
    if (!hasDestination(pInst)) {
        return 0;
    }
    if (scmIsSampleFamily(opcode)) {
        return pInst->sampleMask & kAllChannels;
    }
    if (scmIsMaskedMemoryLoad(opcode)) {
        return memoryMask(pInst);
    }
    switch (opcode) {
    // These write channel 0 alone, whatever repeatNo says.
    case scmEUOpcode(EU_FMAC):
    case scmEUOpcode(EU_IMAC24):
    case scmEUOpcode(EU_IMAC16):
    case scmEUOpcode(EU_SM_REDUI):
    case scmEUOpcode(EU_SM_REDUI_IND):
        return 1;
    case scmEUOpcode(EU_IMUL32):
    case kSecondMulForm:
        // At most two results: repeatNo 0 gives mask 1, and any larger value gives mask 3.
        return vectorChannels(pInst) & 3;
    default:
        return vectorChannels(pInst);
    }
}

// An indexed write into the output range defines no variable.
bool isIndexedOutputWrite(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_INDEXED) && scmMirFlag(pInst, SCM_MIRF_INDEXES_OUTPUTS);
}

// Whether renaming gives the instruction's written channels versions.
bool definesVariables(const MIR_INST_EXC* pInst) {
    // Both the push in renameInstruction and the pop in popBlockDefinitions ask this; if they used
    // different tests, the rename stacks would get out of step.
    return hasDestination(pInst) && pInst->dst.regKind != SCM_SSA_NO_VARIABLE_KIND && !isIndexedOutputWrite(pInst);
}

// The condition code matters: the same opcodes under another condition still count as reading
// their sources.
bool isUnconditionalBranch(const MIR_INST_EXC* pInst) {
    constexpr uint32_t kAlways = 7;
    return pInst->condCode == kAlways &&
           (pInst->opcodeWord == EU_B || pInst->opcodeWord == EU_B_REG || pInst->opcodeWord == EU_IB);
}

// Counts sources from the attribute bits, plus a third one for opcodes below 0x0400 and for the
// EU_EMIT_IOL to EU_EMITCUT_IO range. With both bits set and opcode 0x0300 the result is 3, and
// forEachRead then visits src[0] to src[2].
uint32_t sourceCount(const MIR_INST_EXC* pInst) {
    if (isUnconditionalBranch(pInst)) {
        return 0;
    }
    const uint32_t opcode = scmMirOpcode(pInst);
    const bool extra = opcode < 0x0400 || (opcode >= scmEUOpcode(EU_EMIT_IOL) && opcode <= scmEUOpcode(EU_EMITCUT_IO));
    return ((pInst->opcodeWord & EU_ATTR_SRC0) != 0) + ((pInst->opcodeWord & EU_ATTR_SRC1) != 0) + (extra ? 1 : 0);
}

// The channels of the instruction in which source j is read.
uint32_t readChannels(const MIR_INST_EXC* pInst, uint32_t j) {
    const uint32_t opcode = scmMirOpcode(pInst);
    // Starts from the vector channels; the opcode rules may replace that set, and the later masks
    // can only narrow it. A store with repeatNo 3 and memory mask 0x5 reads source 1 in channels 0
    // and 2, unless the source is marked as not replicated.
    uint32_t channels = vectorChannels(pInst);
    if (readsChannelZeroOnly(opcode)) {
        channels = 1;
    } else if (opcode == kSecondMulForm && pInst->repeatNo == 1) {
        // With repeatNo 1 this form reads channel 1 only when its second result is flagged as
        // wanted.
        channels = scmMirFlag(pInst, SCM_MIRF_SECOND_RESULT) ? 3 : 1;
    }
    // A source that is not replicated stays on its first channel, so the other channels read
    // nothing new from it.
    if (pInst->src[j].chanSel & SCM_SRC_NO_REPLICATION) {
        channels &= 1;
    }
    if (j == 0 && hasSourceZeroMask(opcode)) {
        channels &= sourceZeroMask(pInst);
    }
    if (j == 1 && isStore(opcode)) {
        channels &= memoryMask(pInst);
    }
    return channels;
}

// Register-indexed and x#-indexed reads are reads of the general file.
uint32_t variableKind(uint32_t kind) {
    // Folding both kinds into the general one lets such reads find the variables recorded under
    // the general kind.
    return kind == SCM_KIND_XSHARP_INDEXED || kind == SCM_KIND_REG_INDEXED ? SCM_KIND_GENERAL : kind;
}

// An indexed read of the inputs through an address register names no variable in source 0.
bool sourceZeroReadsNoVariable(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_INDEXED) && !scmMirFlag(pInst, SCM_MIRF_INDEXES_OUTPUTS) &&
           pInst->dst.regKind != SCM_SSA_NO_VARIABLE_KIND && pInst->src[0].regKind == SCM_SSA_NO_VARIABLE_KIND;
}

// Calls visit(c) for every channel (or lane) of a 4-bit mask, lowest first.
template <typename F>
void forEachChannel(uint32_t channels, F visit) {
    // Each step clears the lowest set bit: mask 0b1010 visits 1, then 3. Masking with kAllChannels
    // first keeps every visited index below 4, whatever the caller hands in.
    for (channels &= kAllChannels; channels != 0; channels &= channels - 1) {
        visit(static_cast<uint32_t>(std::countr_zero(channels)));
    }
}

// Calls visit(j, channel, kind, channel register) for every variable read of the sources.
template <typename F>
void forEachRead(const MIR_INST_EXC* pInst, F visit) {
    const uint32_t count = sourceCount(pInst);
    for (uint32_t j = 0; j < count; ++j) {
        // Only source 0 is dropped here; the remaining sources of the instruction are still
        // visited.
        if (j == 0 && sourceZeroReadsNoVariable(pInst)) {
            continue;
        }
        const MIR_SRC_REG& src = pInst->src[j];
        forEachChannel(readChannels(pInst, j), [&](uint32_t c) {
            visit(j, c, variableKind(src.regKind), scmRegChannelOf(src.regNo, c));
        });
    }
}

// ---- records -------------------------------------------------------------------------------------

constexpr uint32_t kListElementSizes[SCM_SSA_LISTS] = {152, 104, 16, 120, 24, 32};
// Both tables are indexed by the SCM_SSA_LIST_ numbers and must keep their order. The element
// sizes are literals, and newRecord clears sizeof(T) bytes of an element, so a record type that
// grows needs its size raised here too.
constexpr uint32_t kListChunks[SCM_SSA_LISTS] = {16, 32, 32, 32, 32, 64};

// A zeroed record from one of the SSA lists, or null.
template <typename T>
T* newRecord(SCM_SHADER_INFO_EXC* pInfo, uint32_t list) {
    // The clearing matters because popped rename entries go back to their list and can be handed
    // out again, and because callers set only some of the fields.
    void* pElement = scmAllocateFromLookasideList_exc(pInfo, &pInfo->programInfo->lookaside[list]);
    if (pElement != nullptr) {
        std::memset(pElement, 0, sizeof(T));
    }
    return static_cast<T*>(pElement);
}

// Unlike scmRoutineAt this checks nothing: the program record and its routine array must exist and
// the index must be in range.
ROUTINE_EXC* routines(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->routines; }

// The bucket depends on the register alone, so variables of different kinds with the same register
// share a chain and lookups must compare both. The address is returned so that a new variable can
// be linked in at the head.
tagVAR_ASSIGN_INFO_EXC** bucketOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    return &routines(pInfo)[0].varBuckets[reg % SCM_SSA_BUCKETS];
}

// Calls visit(variable, number) for every variable, numbered in bucket order.
template <typename F>
void forEachVariable(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    if (scmRoutineAt(pInfo, 0) == nullptr) {
        return;
    }
    // The numbers hold only while no variable is added, since a new one goes to the head of its
    // chain and shifts those behind it. Phi placement relies on this: newPhi records blocks only
    // for variables that already exist.
    uint32_t number = 0;
    for (tagVAR_ASSIGN_INFO_EXC* pHead : routines(pInfo)[0].varBuckets) {
        for (tagVAR_ASSIGN_INFO_EXC* pVar = pHead; pVar != nullptr; pVar = pVar->next) {
            visit(pVar, number++);
        }
    }
}

template <typename F>
void forEachLane(const tagVAR_ASSIGN_INFO_EXC* pVar, F visit) {
    // laneMask has a bit for each lane that has an assigning block recorded.
    forEachChannel(pVar->laneMask, visit);
}

bool isPhiVariable(const tagVAR_ASSIGN_INFO_EXC* pVar) { return pVar->varKind != SCM_SSA_NO_VARIABLE_KIND; }

// Variables are numbered in bucket order, bucket 0's chain first.
class VariableNumbering {
public:
    // Counts the variables ahead of each bucket. If buckets 0, 1 and 2 hold 2, 0 and 3 variables,
    // their starts are 0, 2 and 2. This is a snapshot: variables recorded afterwards make it
    // stale.
    explicit VariableNumbering(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) {
        if (scmRoutineAt(pInfo, 0) == nullptr) {
            return;
        }
        for (uint32_t b = 0; b < SCM_SSA_BUCKETS; ++b) {
            bucketStart_[b] = count_;
            for (const tagVAR_ASSIGN_INFO_EXC* p = routines(pInfo)[0].varBuckets[b]; p != nullptr; p = p->next) {
                ++count_;
            }
        }
    }

    uint32_t count() const { return count_; }

    // The variable's number, or SCM_NONE.
    uint32_t of(uint32_t kind, uint32_t reg) const {
        // Gives the same number as forEachVariable. With the starts 0, 2 and 2, the variable at
        // position 1 of bucket 2 is number 3. SCM_NONE means that no instruction of the program
        // was recorded as writing the register.
        const uint32_t position = scmGetVarAssignPos_exc(info_, kind, reg);
        return position == SCM_NONE ? SCM_NONE : bucketStart_[reg % SCM_SSA_BUCKETS] + position;
    }

private:
    SCM_SHADER_INFO_EXC* info_;
    uint32_t bucketStart_[SCM_SSA_BUCKETS] = {};
    uint32_t count_ = 0;
};

// Routine marks are used both to count a caller once during phi placement and to enter a callee
// once during renaming.
void clearRoutineVisits(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        routines(pInfo)[r].visitMark = 0;
    }
}

void clearBlockVisits(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = &routines(pInfo)[r];
        // The walk ends at the first slot that holds no valid block, so the valid blocks must lie
        // without gaps from block 0.
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            pRoutine->blocks[b].visited = 0;
        }
    }
}

// Calls visit(block record) for every block slot of every routine, valid or not; visit
// leaves the routines' block arrays as they are.
template <typename F>
void forEachBlockSlot(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        BASIC_BLOCK* pBlocks = routines(pInfo)[r].blocks;
        // A routine without a block array counts as having no slots, whatever blockSlots says.
        const uint32_t slots = pBlocks != nullptr ? routines(pInfo)[r].blockSlots : 0;
        for (uint32_t b = 0; b < slots; ++b) {
            visit(pBlocks[b]);
        }
    }
}

// Takes the pointer by reference and clears it, so releasing the same field twice frees it once.
void releaseWords(SCM_SHADER_INFO_EXC* pInfo, uint32_t*& pWords) {
    if (pWords != nullptr) {
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, pWords);
        pWords = nullptr;
    }
}

void releaseFrontiers(SCM_SHADER_INFO_EXC* pInfo) {
    forEachBlockSlot(pInfo, [&](BASIC_BLOCK& block) { releaseWords(pInfo, block.dominanceFrontier); });
}

// ---- phi functions ----------------------------------------------------------------------------------

tagPHI_FUNCTION_EXC* findPhi(const BASIC_BLOCK& block, const tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
    for (tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
        // A phi matches only when kind, register and lane all agree; two lanes of one variable
        // have separate phis.
        if (pPhi->phiKind == pVar->varKind && pPhi->phiVariable == pVar->varRegister && (pPhi->phiMask >> lane) & 1) {
            return pPhi;
        }
    }
    return nullptr;
}

// Only the variable and the position of the defining block are set here. The version and
// definition fields stay zero until scmFindPhiSSADefs fills them, and srcHasDef 0 marks a source
// that no definition has reached.
PHI_SOURCE_EXC* newSource(SCM_SHADER_INFO_EXC* pInfo, const tagPHI_FUNCTION_EXC* pPhi, uint32_t position) {
    auto* pSource = newRecord<PHI_SOURCE_EXC>(pInfo, SCM_SSA_LIST_PHI_SOURCES);
    if (pSource != nullptr) {
        pSource->variable = pPhi->phiVariable;
        pSource->srcKind = pPhi->phiKind;
        pSource->predKey = position;
    }
    return pSource;
}

// Appends a source for every position that each(add) hands to add: 0, or 0x80000002.
template <typename Each>
int appendSources(SCM_SHADER_INFO_EXC* pInfo, tagPHI_FUNCTION_EXC* pPhi, Each each) {
    // Finds the end of the list first, so new sources follow those already there. Positions are
    // not compared with existing ones, so a position can occur twice in one phi.
    PHI_SOURCE_EXC** ppTail = &pPhi->phiSources;
    while (*ppTail != nullptr) {
        ppTail = &(*ppTail)->nextSource;
    }
    int status = SCM_STATUS_SUCCESS;
    // The walks behind `each` cannot be stopped from here, so after the first failure every
    // further call just leaves the error in place.
    each([&](uint32_t position) {
        PHI_SOURCE_EXC* pSource = status == SCM_STATUS_SUCCESS ? newSource(pInfo, pPhi, position) : nullptr;
        if (pSource == nullptr) {
            status = SCM_STATUS_OUT_OF_MEMORY;
            return;
        }
        *ppTail = pSource;
        ppTail = &pSource->nextSource;
    });
    return status;
}

// Sources at blocks first .. last of the routine.
int appendBlockRange(SCM_SHADER_INFO_EXC* pInfo, tagPHI_FUNCTION_EXC* pPhi, uint32_t routine, uint32_t first,
                     uint32_t last) {
    // The range is taken whole, without asking whether each block assigns the variable; sources
    // that turn out to have no definition keep srcHasDef 0. A range with first above last adds
    // nothing.
    return appendSources(pInfo, pPhi, [&](auto add) {
        for (uint32_t k = first; k <= last; ++k) {
            add(scmSsaPosition(routine, k));
        }
    });
}

// Sources at the blocks of the set below the routine's count + 2.
int appendBlockSet(SCM_SHADER_INFO_EXC* pInfo, tagPHI_FUNCTION_EXC* pPhi, uint32_t routine, const uint32_t* pSet) {
    // Real blocks start at 2, so a routine with blockCount 3 has block indexes 0 to 4 and the
    // limit is 5.
    const uint32_t items = routines(pInfo)[routine].blockCount + 2;
    return appendSources(pInfo, pPhi, [&](auto add) {
        scmForEachFlowBit(pSet, items, [&](uint32_t l) { add(scmSsaPosition(routine, l)); });
    });
}

// A phi of the variable's lane at the head of the block's list, the block recorded as
// assigning the variable: the phi, or null when no element can be had.
tagPHI_FUNCTION_EXC* newPhi(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                            const tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
    auto* pPhi = newRecord<tagPHI_FUNCTION_EXC>(pInfo, SCM_SSA_LIST_PHI_FUNCTIONS);
    // A phi is itself a definition, so its block joins the variable's assigning blocks. The
    // frontier pass then sees the phis at subroutine entries, exits and after calls as
    // definitions, which is why those are placed before it.
    if (pPhi == nullptr || scmRecordAssignBlock_exc(pInfo, routine, block, pVar->varKind, pVar->varRegister,
                                                    1u << lane) == 0) {
        return nullptr;
    }
    BASIC_BLOCK& target = routines(pInfo)[routine].blocks[block];
    pPhi->phiRoutine = routine;
    pPhi->phiBlock = block;
    pPhi->phiVariable = pVar->varRegister;
    pPhi->phiKind = pVar->varKind;
    pPhi->phiMask = 1u << lane;
    // New phis go to the front, so a block lists its phis in the reverse of their creation order.
    // The order carries no meaning, since findPhi searches the whole list.
    pPhi->nextPhi = target.phiList;
    target.phiList = pPhi;
    return pPhi;
}

// Calls visit(variable, lane) for every phi variable of either vector (null: none) and
// each of its lanes, and stops at the first non-zero status, which it returns.
template <typename F>
int forEachVariableLaneOf(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pVector, const uint32_t* pOther, F visit) {
    int status = SCM_STATUS_SUCCESS;
    forEachVariable(pInfo, [&](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t number) {
        // A variable set in both vectors is still visited once. The numbers must come from the
        // same bucket order the vectors were built with.
        const bool listed = (pVector != nullptr && scmFlowBit(pVector, number)) ||
                            (pOther != nullptr && scmFlowBit(pOther, number));
        if (!listed || !isPhiVariable(pVar)) {
            return;
        }
        forEachLane(pVar, [&](uint32_t lane) {
            if (status == SCM_STATUS_SUCCESS) {
                status = visit(pVar, lane);
            }
        });
    });
    return status;
}

// The call may not happen when the instruction before the block is a conditional call or
// the caller is itself called under a predicate: the caller's own blocks then reach the
// block too.
bool callMayBeSkipped(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t block) {
    // The instruction before the block is taken from the program-wide list, not from the block's
    // predecessors. A block without instructions has none, so the caller's flag alone decides.
    const ROUTINE_EXC& routine = routines(pInfo)[caller];
    const MIR_INST_EXC* pFirst = routine.blocks[block].firstMir;
    const MIR_INST_EXC* pBefore = pFirst != nullptr ? pFirst->prevInst : nullptr;
    return (pBefore != nullptr && pBefore->flowKind == SCM_FLOW_COND_CALL) ||
           (routine.flags & SCM_ROUTINE_PRED_CALLED) != 0;
}

// The first source is the callee's exit block. If the call may be skipped, every real block of the
// caller is added: with blockCount 3 those are blocks 2, 3 and 4, of which renaming fills the ones
// whose definitions arrive.
int newReturnPhi(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t block, uint32_t callee,
                 const tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
    tagPHI_FUNCTION_EXC* pPhi = newPhi(pInfo, caller, block, pVar, lane);
    if (pPhi == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    int status = appendBlockRange(pInfo, pPhi, callee, SCM_BLOCK_EXIT, SCM_BLOCK_EXIT);
    if (status == SCM_STATUS_SUCCESS && callMayBeSkipped(pInfo, caller, block)) {
        status = appendBlockRange(pInfo, pPhi, caller, SCM_BLOCK_FIRST_REAL, routines(pInfo)[caller].blockCount + 1);
    }
    return status;
}

// ---- phi placement -----------------------------------------------------------------------------------

uint32_t realBlocks(SCM_SHADER_INFO_EXC* pInfo) {
    // Summed in 64 bits and then capped, so that a huge total cannot wrap round and pass the block
    // limit.
    uint64_t total = 0;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        total += routines(pInfo)[r].blocks != nullptr ? routines(pInfo)[r].blockCount : 0;
    }
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Return-block phis after every call block, and the sources of the further routines that
// a call through an interface can enter; the blocks after calls are marked visited.
int placeCallPhis(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t i = 0; i < pInfo->routineCount; ++i) {
        ROUTINE_EXC* pRoutine = &routines(pInfo)[i];
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            if (block.removed || block.lastMir == nullptr ||
                (block.flowType != SCM_FLOW_CALL && block.flowType != SCM_FLOW_COND_CALL)) {
                continue;
            }
            // The first callee creates the phis behind the call; each further callee of the same
            // call adds its exit to them, so one phi merges the results of all callees.
            bool first = true;
            const int status = scmForEachCalleeOfCall(pInfo, block.lastMir, [&](uint32_t callee) {
                int result = SCM_STATUS_SUCCESS;
                for (uint32_t slot = 0; slot < 2 && result == SCM_STATUS_SUCCESS; ++slot) {
                    const uint32_t s = block.succ[slot];
                    if (!scmIsBlock(pRoutine, s)) {
                        continue;
                    }
                    if (first) {
                        result = scmPlacePhiFunctionForReturnBlock_exc(pInfo, i, s, callee);
                        // Tells FrontierPlacement::placeAt that this block may already hold a phi
                        // of the variable, which it must extend rather than duplicate.
                        pRoutine->blocks[s].visited = 1;
                    } else {
                        result = scmAddPhiFunctionSrcForInterfaceCall_exc(pInfo, i, s, callee);
                    }
                }
                first = false;
                return result;
            });
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The order is needed: entry and exit phis count as definitions for the frontier pass, and the
// marks placeCallPhis leaves on blocks after calls must still be there when it runs. Routine 0
// gets neither entry nor exit phis.
int placeAllPhis(SCM_SHADER_INFO_EXC* pInfo, bool subroutines) {
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 1; subroutines && r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        status = scmPlacePhiFunctionForSubRoutineInitialBlock_exc(pInfo, r);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmPlacePhiFunctionForSubRoutineExitBlock_exc(pInfo, r);
        }
    }
    // Needed without subroutines as well, because placeAt reads the block marks in either case.
    clearBlockVisits(pInfo);
    if (subroutines && status == SCM_STATUS_SUCCESS) {
        status = placeCallPhis(pInfo);
    }
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        status = scmPlacePhiFunctionsForDF_exc(pInfo, r);
    }
    return status;
}

// Phi blocks P and definition blocks D of one variable lane in one routine.
class FrontierPlacement {
public:
    // The word count comes from the function that sizes frontier vectors, because placeLane merges
    // whole words of those vectors into its own.
    FrontierPlacement(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine)
        : info_(pInfo),
          routineIndex_(routine),
          routine_(&routines(pInfo)[routine]),
          items_(routine_->blockCount + 2),
          words_(scmDomFrontWords(routine_->blockCount)) {}

    // Runs on every way out of run(), including when only one of the two arrays could be had.
    ~FrontierPlacement() {
        releaseWords(info_, phiBlocks_);
        releaseWords(info_, defBlocks_);
    }

    // Both arrays are taken once and reused, cleared, for every lane of every variable, so the
    // cost in allocations does not depend on the number of variables.
    int run() {
        phiBlocks_ = scmAllocateZeroedWords(info_->compilerInfo, words_);
        defBlocks_ = scmAllocateZeroedWords(info_->compilerInfo, words_);
        if (phiBlocks_ == nullptr || defBlocks_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        int status = SCM_STATUS_SUCCESS;
        forEachVariable(info_, [&](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t) {
            if (!isPhiVariable(pVar)) {
                return;
            }
            forEachLane(pVar, [&](uint32_t lane) {
                if (status == SCM_STATUS_SUCCESS) {
                    status = placeLane(pVar, lane);
                }
            });
        });
        return status;
    }

private:
    // Sets defBlocks_ to the blocks of this routine that assign the lane and phiBlocks_ to the
    // union of their frontiers, then puts a phi, or further sources of an existing one, at each
    // block of that union.
    int placeLane(tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
        std::memset(phiBlocks_, 0, words_ * sizeof(uint32_t));
        std::memset(defBlocks_, 0, words_ * sizeof(uint32_t));
        uint32_t inRoutine = 0;
        for (const SSA_ASSIGN_BLOCK_EXC* pNode = pVar->assignBlocks[lane]; pNode != nullptr; pNode = pNode->next) {
            // The assign list covers all routines, and equal block numbers in another routine are
            // different blocks, so foreign nodes must be dropped before their number is used as a
            // bit.
            if (pNode->routine != routineIndex_ || pNode->block >= items_ || !scmIsBlock(routine_, pNode->block)) {
                continue;
            }
            ++inRoutine;
            scmSetFlowBit(defBlocks_, pNode->block);
            // A block with no frontier vector still counts as a definition but asks for no phi.
            if (const uint32_t* pFrontier = routine_->blocks[pNode->block].dominanceFrontier) {
                for (uint32_t k = 0; k < words_; ++k) {
                    phiBlocks_[k] |= pFrontier[k];
                }
            }
        }
        // Each block is recorded once per variable, so this means a single assigning block, which
        // gets no phi even if it has a frontier. With no assigning block, phiBlocks_ stays empty
        // and the loop below places nothing.
        if (inRoutine == 1) {
            return SCM_STATUS_SUCCESS;
        }
        for (uint32_t k = 0; k < words_; ++k) {
            // Phis are definitions too, so they join the source set. With assignments in blocks 3
            // and 4 and block 5 in both frontiers, the phi at 5 gets sources at 3, 4 and 5.
            // Sources thus name defining blocks, not the direct predecessors.
            defBlocks_[k] |= phiBlocks_[k];
        }
        int status = SCM_STATUS_SUCCESS;
        scmForEachFlowBit(phiBlocks_, items_, [&](uint32_t k) {
            if (status == SCM_STATUS_SUCCESS && scmIsBlock(routine_, k)) {
                status = placeAt(pVar, lane, k);
            }
        });
        return status;
    }

    // Subroutine entries and exits and the blocks after calls may have a phi of the
    // variable already: it takes the sources instead of a second phi.
    int placeAt(tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane, uint32_t k) {
        // Testing these few places first spares a search of the phi list at every other block.
        const bool mayHavePhi = (routineIndex_ != 0 && (k == SCM_BLOCK_EXIT || k == SCM_BLOCK_FIRST_REAL)) ||
                                routine_->blocks[k].visited;
        if (mayHavePhi) {
            // Zero means no phi was found and one has to be made, 1 means the sources were added,
            // and any other value is an error to pass on.
            const int updated = scmUpdatePhiFunction_exc(info_, pVar, routineIndex_, k, lane, defBlocks_);
            if (updated != 0) {
                return updated == 1 ? SCM_STATUS_SUCCESS : updated;
            }
        }
        tagPHI_FUNCTION_EXC* pPhi = newPhi(info_, routineIndex_, k, pVar, lane);
        return pPhi != nullptr ? appendBlockSet(info_, pPhi, routineIndex_, defBlocks_) : SCM_STATUS_OUT_OF_MEMORY;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routineIndex_;
    ROUTINE_EXC* routine_;
    // Number of block indexes, the two before the first real block included; it is the upper limit
    // for bits taken from the vectors.
    uint32_t items_;
    uint32_t words_;
    uint32_t* phiBlocks_ = nullptr;
    uint32_t* defBlocks_ = nullptr;
};

// ---- the defined-in and used-in vectors --------------------------------------------------------------

bool isReadVariableKind(uint32_t kind) {
    // Immediates, IO slots and constants have no definitions to track, so reading them sets no
    // bit.
    return kind != SCM_KIND_IMMEDIATE && kind != SCM_KIND_IO_SLOT && kind != SCM_KIND_CONSTANT;
}

void collectUses(const VariableNumbering& numbering, ROUTINE_EXC* pRoutine) {
    auto markUsed = [&](uint32_t kind, uint32_t reg) {
        // Registers that no recorded instruction writes have no number and are skipped; a phi for
        // them would have nothing to merge.
        const uint32_t number = numbering.of(kind, reg);
        if (number != SCM_NONE) {
            scmSetFlowBit(pRoutine->varsUsed, number);
        }
    };
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* pInst) {
        forEachRead(pInst, [&](uint32_t, uint32_t, uint32_t kind, uint32_t reg) {
            if (isReadVariableKind(kind)) {
                markUsed(kind, reg);
            }
        });
        // The destination of an ITMS names the array it stores into. renameArrayStore looks up
        // that array's reaching definition, so the store counts as a use and the array gets its
        // entry phi.
        if (isOpcode(pInst, EU_ITMS) && pInst->dst.regKind != SCM_KIND_NULL) {
            markUsed(variableKind(pInst->dst.regKind), pInst->dst.regNo);
        }
    });
}

// Every subroutine takes in what the routines it reaches define and read.
int closeOverCallees(SCM_SHADER_INFO_EXC* pInfo, uint32_t words) {
    // For each subroutine, merges the vectors of all routines its call-graph walk reaches. If 1
    // calls 2 and 2 calls 3, routine 1 takes in both. Merging is a plain union, so it does no harm
    // that some callees were already merged before.
    uint32_t* pOrder = scmAllocateZeroedWords(pInfo->compilerInfo, pInfo->routineCount);
    if (pOrder == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    for (uint32_t i = 1; i < pInfo->routineCount; ++i) {
        ROUTINE_EXC& routine = routines(pInfo)[i];
        // Every walk starts from cleared marks, so what the walk for the previous routine reached
        // cannot cut this one short.
        clearRoutineVisits(pInfo);
        int32_t reached = 0;
        scmCallGraphPostOrder_exc(pInfo, i, pOrder, &reached);
        for (int32_t k = 0; k < reached; ++k) {
            const ROUTINE_EXC& callee = routines(pInfo)[pOrder[k]];
            // Routine 0 is given no vectors, and merging a routine with itself would change
            // nothing.
            if (pOrder[k] == i || callee.varsDefined == nullptr) {
                continue;
            }
            for (uint32_t w = 0; w < words; ++w) {
                routine.varsDefined[w] |= callee.varsDefined[w];
                routine.varsUsed[w] |= callee.varsUsed[w];
            }
        }
    }
    releaseWords(pInfo, pOrder);
    return SCM_STATUS_SUCCESS;
}

// ---- renaming -------------------------------------------------------------------------------------------

int pushDefinition(SCM_SHADER_INFO_EXC* pInfo, tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane, uint32_t routine,
                   uint32_t block, uint32_t isPhi, void* pNode, uint32_t* pVersion) {
    // Numbers count from 0 per lane, so version 0 is a real definition and readers must look at
    // the has-definition flag instead. The counter is not lowered on a pop, so no two definitions
    // of a lane share a version within one renaming.
    auto* pEntry = newRecord<SSA_RENAME_ENTRY_EXC>(pInfo, SCM_SSA_LIST_RENAME_STACK);
    if (pEntry == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    *pVersion = pVar->versionCounters[lane]++;
    *pEntry = {*pVersion, routine, block, isPhi, pNode, pVar->renameStacks[lane]};
    pVar->renameStacks[lane] = pEntry;
    return SCM_STATUS_SUCCESS;
}

// Does nothing for a missing variable or an empty stack, which matches the push side, where a
// missing variable pushes nothing.
void popDefinition(SCM_SHADER_INFO_EXC* pInfo, tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
    SSA_RENAME_ENTRY_EXC* pTop = pVar != nullptr ? pVar->renameStacks[lane] : nullptr;
    if (pTop != nullptr) {
        pVar->renameStacks[lane] = pTop->below;
        scmFreeToLookasideList_exc(&pInfo->programInfo->lookaside[SCM_SSA_LIST_RENAME_STACK], pTop);
    }
}

tagVAR_ASSIGN_INFO_EXC* phiVariable(SCM_SHADER_INFO_EXC* pInfo, const tagPHI_FUNCTION_EXC* pPhi) {
    return scmFindVarAssignInfo_exc(pInfo, pPhi->phiKind, pPhi->phiVariable);
}

// Uses the destination kind as it stands, just as scmCollectVarAssignInfo_exc records it, so both
// meet the same record.
tagVAR_ASSIGN_INFO_EXC* channelVariable(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t c) {
    return scmFindVarAssignInfo_exc(pInfo, pInst->dst.regKind, scmRegChannelOf(pInst->dst.regNo, c));
}

// Calls visit(instruction) for every instruction of the block.
template <typename F>
void forEachMirOfBlock(const BASIC_BLOCK& block, F visit) {
    scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, visit);
}

// renameInstruction fills only the channels that a definition reaches; results of an earlier
// conversion left in the others would look like definitions.
void clearSsaFields(MIR_INST_EXC* pInst) {
    std::memset(pInst->ssaVersion, 0, sizeof pInst->ssaVersion);
    for (MIR_SRC_REG& src : pInst->src) {
        std::memset(src.ssaSrcVersion, 0, sizeof src.ssaSrcVersion);
        std::memset(src.ssaDefIsPhi, 0, sizeof src.ssaDefIsPhi);
        std::memset(src.ssaHasDef, 0, sizeof src.ssaHasDef);
        std::memset(src.ssaDef, 0, sizeof src.ssaDef);
    }
}

// Registers use lane 0 only, because each channel is a variable of its own. Null means the
// register is unknown or has no definition on the current path.
const SSA_RENAME_ENTRY_EXC* reachingDefinition(SCM_SHADER_INFO_EXC* pInfo, uint32_t kind, uint32_t reg) {
    const tagVAR_ASSIGN_INFO_EXC* pVar = scmFindVarAssignInfo_exc(pInfo, kind, reg);
    return pVar != nullptr ? pVar->renameStacks[0] : nullptr;
}

// The version an ITMS stores into: its array's reaching definition.
void renameArrayStore(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const SSA_RENAME_ENTRY_EXC* pTop = reachingDefinition(pInfo, variableKind(pInst->dst.regKind), pInst->dst.regNo);
    MIR_SRC_REG& array = pInst->src[2];
    // The version and phi flag go to entry 0, but the defining node and its flag go to entry
    // repeatNo & 3. With repeatNo 2 a reader finds the version at [0] and the node at [2].
    const uint32_t last = pInst->repeatNo & 3;
    if (pTop != nullptr) {
        array.ssaSrcVersion[0] = pTop->version;
        array.ssaDefIsPhi[0] = static_cast<uint8_t>(pTop->isPhi);
        array.ssaDef[last] = pTop->defNode;
    }
    array.ssaHasDef[last] = pTop != nullptr;
}

int renameInstruction(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pInst) {
    clearSsaFields(pInst);
    // Sources must be resolved before the destination is pushed: an instruction that adds 1 to its
    // own register has to read the old version, not the one it creates.
    forEachRead(pInst, [&](uint32_t j, uint32_t c, uint32_t kind, uint32_t reg) {
        if (const SSA_RENAME_ENTRY_EXC* pTop = reachingDefinition(pInfo, kind, reg)) {
            MIR_SRC_REG& src = pInst->src[j];
            src.ssaSrcVersion[c] = pTop->version;
            src.ssaDef[c] = pTop->defNode;
            src.ssaDefIsPhi[c] = static_cast<uint8_t>(pTop->isPhi);
            src.ssaHasDef[c] = 1;
        }
    });
    int status = SCM_STATUS_SUCCESS;
    if (definesVariables(pInst)) {
        // Every written channel gets a version of its own. Channels without a record are passed
        // over here and in the pop alike.
        forEachChannel(writtenChannels(pInst), [&](uint32_t c) {
            tagVAR_ASSIGN_INFO_EXC* pVar = channelVariable(pInfo, pInst, c);
            if (pVar != nullptr && status == SCM_STATUS_SUCCESS) {
                status = pushDefinition(pInfo, pVar, 0, routine, block, 0, pInst, &pInst->ssaVersion[c]);
            }
        });
    }
    if (isOpcode(pInst, EU_ITMS) && pInst->dst.regKind != SCM_KIND_NULL) {
        renameArrayStore(pInfo, pInst);
    }
    return status;
}

int renameBlockDefinitions(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    BASIC_BLOCK& target = routines(pInfo)[routine].blocks[block];
    int status = SCM_STATUS_SUCCESS;
    // Phis take effect at the head of the block, so they are pushed before any instruction and the
    // first reads already see them.
    for (tagPHI_FUNCTION_EXC* pPhi = target.phiList; pPhi != nullptr && status == SCM_STATUS_SUCCESS;
         pPhi = pPhi->nextPhi) {
        tagVAR_ASSIGN_INFO_EXC* pVar = phiVariable(pInfo, pPhi);
        // A phi whose variable has no record pushes nothing; popDefinition ignores the same case.
        forEachChannel(pVar != nullptr ? pPhi->phiMask : 0, [&](uint32_t lane) {
            if (status == SCM_STATUS_SUCCESS) {
                status = pushDefinition(pInfo, pVar, lane, routine, block, 1, pPhi, &pPhi->phiVersion[lane]);
            }
        });
    }
    forEachMirOfBlock(target, [&](MIR_INST_EXC* pInst) {
        if (status == SCM_STATUS_SUCCESS) {
            status = renameInstruction(pInfo, routine, block, pInst);
        }
    });
    return status;
}

// One pop for every push of the block, by the same rules.
void popBlockDefinitions(SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK& block) {
    // Each pop takes the top of its lane's stack, so only the number of pops has to match, not
    // their order. The block's phis and instructions must therefore not be changed between the
    // pushes and this.
    for (const tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
        tagVAR_ASSIGN_INFO_EXC* pVar = phiVariable(pInfo, pPhi);
        forEachChannel(pPhi->phiMask, [&](uint32_t lane) { popDefinition(pInfo, pVar, lane); });
    }
    forEachMirOfBlock(block, [&](MIR_INST_EXC* pInst) {
        if (definesVariables(pInst)) {
            forEachChannel(writtenChannels(pInst),
                           [&](uint32_t c) { popDefinition(pInfo, channelVariable(pInfo, pInst, c), 0); });
        }
    });
}

// Successor slots may hold numbers that name no block; those are ignored.
void fillPhisOf(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint32_t block) {
    if (scmIsBlock(pRoutine, block)) {
        scmFindPhiSSADefs(pInfo, nullptr, &pRoutine->blocks[block]);
    }
}

// Calls visit(caller, call block, block) for every block that follows a call of the routine.
template <typename F>
int forEachReturnBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, F visit) {
    // Goes through the call links of the routine's callers and hands on each valid successor of
    // every call block. After a failure the remaining links are still walked, but visit is no
    // longer called.
    int status = SCM_STATUS_SUCCESS;
    scmForEachCallLink(pInfo->programInfo, routines(pInfo)[routine].callerHead, [&](const CALL_LINK_EXC& link) {
        ROUTINE_EXC* pCaller = scmRoutineAt(pInfo, link.routine);
        if (!scmIsBlock(pCaller, link.block)) {
            return;
        }
        for (uint32_t s : pCaller->blocks[link.block].succ) {
            if (status == SCM_STATUS_SUCCESS && scmIsBlock(pCaller, s)) {
                status = visit(link.routine, link.block, s);
            }
        }
    });
    return status;
}

// Every block fills the phis of its successors; after a call block these are the phis
// after the call, whose sources in the caller's blocks stand for a call that does not
// happen. Renaming goes on into the callees of a call block, and from a subroutine's exit
// to the blocks after its calls.
int followFlow(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, uint32_t depth) {
    ROUTINE_EXC* pRoutine = &routines(pInfo)[routine];
    const BASIC_BLOCK& current = pRoutine->blocks[block];
    // Runs while the stacks show the state at the end of the block, before any dominator-tree
    // child pushes onto them.
    for (uint32_t s : current.succ) {
        fillPhisOf(pInfo, pRoutine, s);
    }
    if ((current.flowType == SCM_FLOW_CALL || current.flowType == SCM_FLOW_COND_CALL) && current.lastMir != nullptr) {
        // Every callee's entry phis receive this block's definitions, including those of a callee
        // already renamed from another call, since the walk below enters each routine only once.
        scmForEachCalleeOfCall(pInfo, current.lastMir, [&](uint32_t callee) {
            fillPhisOf(pInfo, &routines(pInfo)[callee], SCM_BLOCK_FIRST_REAL);
            return 0;
        });
        return scmForEachCalleeOfCall(pInfo, current.lastMir, [&](uint32_t callee) {
            // The mark is set before the descent, so recursion or a second call to the same
            // routine does not rename its instructions again.
            if (routines(pInfo)[callee].visitMark) {
                return SCM_STATUS_SUCCESS;
            }
            routines(pInfo)[callee].visitMark = 1;
            return scmRenameToSsaVariablesBlock_exc(pInfo, callee, SCM_BLOCK_FIRST_REAL, depth + 1);
        });
    }
    if (routine != 0 && block == SCM_BLOCK_EXIT) {
        // The phis after all calls of the routine are filled first, even at call sites not renamed
        // yet, because the routine's exit is visited only once and its definitions leave the
        // stacks afterwards.
        forEachReturnBlock(pInfo, routine, [&](uint32_t caller, uint32_t, uint32_t s) {
            fillPhisOf(pInfo, &routines(pInfo)[caller], s);
            return SCM_STATUS_SUCCESS;
        });
        // The definitions on the stacks now are those on the way through the calls renamed
        // so far. A call site not renamed yet has other definitions before it: the block
        // after it is renamed under it, as its dominator-tree child.
        return forEachReturnBlock(pInfo, routine, [&](uint32_t caller, uint32_t callBlock, uint32_t s) {
            if (!routines(pInfo)[caller].blocks[callBlock].visited) {
                return SCM_STATUS_SUCCESS;
            }
            return scmRenameToSsaVariablesBlock_exc(pInfo, caller, s, depth + 1);
        });
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

// ---- lists, driver and release ---------------------------------------------------------------------------

void scmInitSSAGraph_exc(SCM_SHADER_INFO_EXC* pInfo) {
    // Drops any graph from an earlier conversion first, so the lists and buckets start out empty
    // and no old phi stays linked to a block.
    scmConvertFromSsaGraph_exc(pInfo);
    for (uint32_t list = 0; list < SCM_SSA_LISTS; ++list) {
        scmInitLookasideList_exc(pInfo, &pInfo->programInfo->lookaside[list], kListElementSizes[list],
                                 kListChunks[list]);
    }
}

// Can be called on a partly built graph or on none. The SSA fields inside the instructions are
// left alone; renameInstruction clears them before it writes new ones.
void scmConvertFromSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr) {
        return;
    }
    // Frees the variables, phis, sources and rename entries in one go instead of one by one. The
    // block and bucket pointers into these lists are dangling from here until they are cleared
    // below.
    for (uint32_t list = 0; list < SCM_SSA_LISTS; ++list) {
        scmDestroyLookasideList_exc(pInfo, &pProgram->lookaside[list]);
    }
    forEachBlockSlot(pInfo, [&](BASIC_BLOCK& block) {
        releaseWords(pInfo, block.dominanceFrontier);
        block.phiList = nullptr;
        block.dominatorChildren = nullptr;
    });
    scmFreeVarDefUseMaskForRoutines_exc(pInfo);
    for (uint32_t r = 0; pProgram->routines != nullptr && r < pInfo->routineCount; ++r) {
        std::memset(pProgram->routines[r].varBuckets, 0, sizeof pProgram->routines[r].varBuckets);
    }
}

// Dominator trees of all routines come first, since both the frontiers and the renaming walk need
// them. On failure the graph stays partly built until scmConvertFromSsaGraph_exc or the next
// conversion clears it.
int scmConvertToSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmInitSSAGraph_exc(pInfo);
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        status = scmBuildDominatorTree_exc(pInfo, r);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmConvertRoutineToSsaGraph_exc(pInfo);
    }
    // Frontiers serve phi placement only, so they are given back whether or not the conversion
    // worked.
    releaseFrontiers(pInfo);
    return status;
}

// Works on every routine, not one: the variables are shared by the program, so the assignments of
// all routines must be collected before the first phi is placed.
int scmConvertRoutineToSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        int status = scmCollectVarAssignInfo_exc(pInfo, r);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmComputeDomFrontSet_exc(pInfo, r);
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    const int status = scmPlacePhiFunction_exc(pInfo);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    // Phi placement leaves its marks on callers and on blocks after calls. Renaming reads the same
    // marks as already done, so without this it would skip those blocks.
    clearRoutineVisits(pInfo);
    clearBlockVisits(pInfo);
    // Starting at routine 0 is enough, because the walk enters the other routines through their
    // call blocks; a routine that no visited block calls is not renamed.
    return scmRenameToSsaVariables_exc(pInfo, 0);
}

// ---- variables ---------------------------------------------------------------------------------------------

tagVAR_ASSIGN_INFO_EXC* scmFindVarAssignInfo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t kind, uint32_t reg) {
    // The buckets live in routine 0, so without it there is nothing to search.
    if (scmRoutineAt(pInfo, 0) == nullptr) {
        return nullptr;
    }
    for (tagVAR_ASSIGN_INFO_EXC* pVar = *bucketOf(pInfo, reg); pVar != nullptr; pVar = pVar->next) {
        if (pVar->varKind == kind && pVar->varRegister == reg) {
            return pVar;
        }
    }
    return nullptr;
}

// Position within one bucket's chain, counted from its head; VariableNumbering adds the bucket's
// start to get the program-wide number.
uint32_t scmGetVarAssignPos_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t kind, uint32_t reg) {
    if (scmRoutineAt(pInfo, 0) == nullptr) {
        return SCM_NONE;
    }
    uint32_t position = 0;
    for (const tagVAR_ASSIGN_INFO_EXC* pVar = *bucketOf(pInfo, reg); pVar != nullptr; pVar = pVar->next, ++position) {
        if (pVar->varKind == kind && pVar->varRegister == reg) {
            return position;
        }
    }
    return SCM_NONE;
}

// Returns 2 when the block was added, 1 when it was already listed, and 0 when no record can be
// had or an unknown variable comes with no lanes. Callers treat only 0 as failure.
int scmRecordAssignBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, uint32_t kind,
                             uint32_t reg, uint32_t lanes) {
    tagVAR_ASSIGN_INFO_EXC* pVar = scmFindVarAssignInfo_exc(pInfo, kind, reg);
    if (pVar == nullptr) {
        if (lanes == 0 || scmRoutineAt(pInfo, 0) == nullptr) {
            return 0;
        }
        pVar = newRecord<tagVAR_ASSIGN_INFO_EXC>(pInfo, SCM_SSA_LIST_VARIABLES);
        if (pVar == nullptr) {
            return 0;
        }
        pVar->varKind = kind;
        pVar->varRegister = reg;
        pVar->next = *bucketOf(pInfo, reg);
        *bucketOf(pInfo, reg) = pVar;
    }
    // A block found under one lane counts as recorded for all, and nothing is added then. The
    // lanes of a block therefore have to be passed in one call. This check also keeps each block
    // single in its list, which the count in placeLane needs.
    for (const SSA_ASSIGN_BLOCK_EXC* pHead : pVar->assignBlocks) {
        for (const SSA_ASSIGN_BLOCK_EXC* pNode = pHead; pNode != nullptr; pNode = pNode->next) {
            if (pNode->block == block && pNode->routine == routine) {
                return 1;
            }
        }
    }
    int result = 2;
    // If memory runs out part way, the lanes already linked stay linked and the result is 0.
    forEachChannel(lanes, [&](uint32_t lane) {
        auto* pNode = result != 0 ? newRecord<SSA_ASSIGN_BLOCK_EXC>(pInfo, SCM_SSA_LIST_ASSIGN_BLOCKS) : nullptr;
        if (pNode == nullptr) {
            result = 0;
            return;
        }
        *pNode = {block, routine, pVar->assignBlocks[lane]};
        pVar->assignBlocks[lane] = pNode;
        pVar->laneMask |= 1u << lane;
    });
    return result;
}

// Makes the variables and their lists of assigning blocks from the written channels of each
// instruction. Variables that are only read get no record, and lookups for them find nothing.
int scmCollectVarAssignInfo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    int status = SCM_STATUS_SUCCESS;
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* pInst) {
        // Each channel is recorded as a separate variable with lane mask 1, that is lane 0:
        // writing channels 0 and 1 of one register makes two variables, not one with two lanes.
        forEachChannel(writtenChannels(pInst), [&](uint32_t c) {
            if (status == SCM_STATUS_SUCCESS &&
                scmRecordAssignBlock_exc(pInfo, routine, pInst->blockNo, pInst->dst.regKind,
                                         scmRegChannelOf(pInst->dst.regNo, c), 1) == 0) {
                status = SCM_STATUS_OUT_OF_MEMORY;
            }
        });
    });
    return status;
}

// Builds, for every subroutine, bit vectors of the variables it defines and uses, its callees
// included. It has to run before any phi is placed, because phis add assigning blocks that would
// otherwise count as definitions.
int scmGetVarDefUseMaskForRoutines_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const VariableNumbering numbering(pInfo);
    // The extra word keeps the arrays from being empty when the program has no variables.
    const uint32_t words = scmFlowWords(numbering.count()) + 1;
    for (uint32_t r = 1; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC& routine = routines(pInfo)[r];
        routine.varsDefined = scmAllocateZeroedWords(pInfo->compilerInfo, words);
        routine.varsUsed = scmAllocateZeroedWords(pInfo->compilerInfo, words);
        if (routine.varsDefined == nullptr || routine.varsUsed == nullptr) {
            // Frees the arrays of all routines, those set up in earlier turns included, so a
            // failure leaves none behind.
            scmFreeVarDefUseMaskForRoutines_exc(pInfo);
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    forEachVariable(pInfo, [&](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t number) {
        for (const SSA_ASSIGN_BLOCK_EXC* pHead : pVar->assignBlocks) {
            for (const SSA_ASSIGN_BLOCK_EXC* pNode = pHead; pNode != nullptr; pNode = pNode->next) {
                // Routine 0 has no vector to set a bit in, and variables that can have no phi are
                // left out.
                if (isPhiVariable(pVar) && pNode->routine != 0 && pNode->routine < pInfo->routineCount) {
                    scmSetFlowBit(routines(pInfo)[pNode->routine].varsDefined, number);
                }
            }
        }
    });
    for (uint32_t r = 1; r < pInfo->routineCount; ++r) {
        collectUses(numbering, &routines(pInfo)[r]);
    }
    const int status = closeOverCallees(pInfo, words);
    if (status != SCM_STATUS_SUCCESS) {
        scmFreeVarDefUseMaskForRoutines_exc(pInfo);
    }
    return status;
}

// Clears each pointer as it frees, so it can run after a failure inside the build and again from
// the caller.
void scmFreeVarDefUseMaskForRoutines_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; pInfo->programInfo->routines != nullptr && r < pInfo->routineCount; ++r) {
        releaseWords(pInfo, routines(pInfo)[r].varsDefined);
        releaseWords(pInfo, routines(pInfo)[r].varsUsed);
    }
}

// ---- phi placement ----------------------------------------------------------------------------------------

int scmPlacePhiFunction_exc(SCM_SHADER_INFO_EXC* pInfo) {
    // A program over the block limit gets no SSA form at all. SCM_SSA_NOT_BUILT is also the answer
    // when the vectors cannot be built, even if the cause was memory.
    if (realBlocks(pInfo) > SCM_SSA_MAX_BLOCKS) {
        return SCM_SSA_NOT_BUILT;
    }
    const bool subroutines = pInfo->routineCount > 1;
    if (subroutines && scmGetVarDefUseMaskForRoutines_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_SSA_NOT_BUILT;
    }
    const int status = placeAllPhis(pInfo, subroutines);
    // The vectors are needed only while phis are placed, so they go on success and on failure
    // alike.
    scmFreeVarDefUseMaskForRoutines_exc(pInfo);
    return status;
}

// A routine without an entry block has no flow graph and gets no phis, which is not an error. The
// object's destructor frees the work arrays before the status is handed back.
int scmPlacePhiFunctionsForDF_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_ENTRY)) {
        return SCM_STATUS_SUCCESS;
    }
    for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
        pRoutine->blocks[b].ssaScratch[0] = 0;
        pRoutine->blocks[b].ssaScratch[1] = 0;
    }
    return FrontierPlacement(pInfo, routine).run();
}

// Returns 0 when the block has no phi of that lane, 1 when sources were added, or an error status.
// Positions the phi already has are appended again; scmFindPhiSSADefs fills the first match only,
// so the repeats keep srcHasDef 0.
int scmUpdatePhiFunction_exc(SCM_SHADER_INFO_EXC* pInfo, tagVAR_ASSIGN_INFO_EXC* pVariable, uint32_t routine,
                             uint32_t block, uint32_t lane, const uint32_t* pBlockSet) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    tagPHI_FUNCTION_EXC* pPhi =
        scmIsBlock(pRoutine, block) && lane < SCM_SSA_LANES ? findPhi(pRoutine->blocks[block], pVariable, lane) : nullptr;
    if (pPhi == nullptr) {
        return 0;
    }
    const int status = appendBlockSet(pInfo, pPhi, routine, pBlockSet);
    return status == SCM_STATUS_SUCCESS ? 1 : status;
}

int scmPlacePhiFunctionForSubRoutineInitialBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_FIRST_REAL)) {
        return SCM_STATUS_SUCCESS;
    }
    auto place = [&](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
        // Cleared for every lane, so that a caller with several calls to this routine adds its
        // blocks once per phi rather than once per call.
        clearRoutineVisits(pInfo);
        tagPHI_FUNCTION_EXC* pPhi = nullptr;
        int status = SCM_STATUS_SUCCESS;
        scmForEachCallLink(pInfo->programInfo, pRoutine->callerHead, [&](const CALL_LINK_EXC& link) {
            ROUTINE_EXC* pCaller = scmRoutineAt(pInfo, link.routine);
            if (status != SCM_STATUS_SUCCESS || pCaller == nullptr || pCaller->visitMark) {
                return;
            }
            pCaller->visitMark = 1;
            // Made at the first caller found, so a routine that nobody calls gets no entry phi.
            if (pPhi == nullptr) {
                pPhi = newPhi(pInfo, routine, SCM_BLOCK_FIRST_REAL, pVar, lane);
            }
            status = pPhi != nullptr
                         ? appendBlockRange(pInfo, pPhi, link.routine, SCM_BLOCK_EXIT, pCaller->blockCount + 1)
                         : SCM_STATUS_OUT_OF_MEMORY;
        });
        return status;
    };
    // A variable the routine writes only on some paths leaves it with the value it came
    // in with on the others: it needs the entry phi as much as a variable it reads.
    return forEachVariableLaneOf(pInfo, pRoutine->varsUsed, pRoutine->varsDefined, place);
}

// Gives the exit one phi for each lane the routine or its callees define, with every real block as
// a possible source. Phis after calls refer to this one block, whichever way the routine was left.
int scmPlacePhiFunctionForSubRoutineExitBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_EXIT)) {
        return SCM_STATUS_SUCCESS;
    }
    return forEachVariableLaneOf(pInfo, pRoutine->varsDefined, nullptr, [&](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
        tagPHI_FUNCTION_EXC* pPhi = newPhi(pInfo, routine, SCM_BLOCK_EXIT, pVar, lane);
        return pPhi != nullptr
                   ? appendBlockRange(pInfo, pPhi, routine, SCM_BLOCK_FIRST_REAL, pRoutine->blockCount + 1)
                   : SCM_STATUS_OUT_OF_MEMORY;
    });
}

// Covers what the callee defines, its own callees included; a variable it does not change keeps
// the caller's version across the call and needs no phi. Callee and block that do not exist are
// passed over without an error.
int scmPlacePhiFunctionForReturnBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t block,
                                          uint32_t callee) {
    const ROUTINE_EXC* pCallee = scmRoutineAt(pInfo, callee);
    if (pCallee == nullptr || !scmIsBlock(scmRoutineAt(pInfo, caller), block)) {
        return SCM_STATUS_SUCCESS;
    }
    return forEachVariableLaneOf(pInfo, pCallee->varsDefined, nullptr, [&](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
        return newReturnPhi(pInfo, caller, block, callee, pVar, lane);
    });
}

int scmAddPhiFunctionSrcForInterfaceCall_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t block,
                                             uint32_t callee) {
    ROUTINE_EXC* pCaller = scmRoutineAt(pInfo, caller);
    const ROUTINE_EXC* pCallee = scmRoutineAt(pInfo, callee);
    if (pCallee == nullptr || !scmIsBlock(pCaller, block)) {
        return SCM_STATUS_SUCCESS;
    }
    return forEachVariableLaneOf(pInfo, pCallee->varsDefined, nullptr, [&](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t lane) {
        tagPHI_FUNCTION_EXC* pPhi = findPhi(pCaller->blocks[block], pVar, lane);
        // An earlier callee of the same call may not define this variable, so no phi exists yet
        // and a full one is made here.
        if (pPhi == nullptr) {
            return newReturnPhi(pInfo, caller, block, callee, pVar, lane);
        }
        PHI_SOURCE_EXC* pSource = newSource(pInfo, pPhi, scmSsaPosition(callee, SCM_BLOCK_EXIT));
        if (pSource == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // Links the source in at the front, which needs no walk to the end; sources are found by
        // position, so their order does not matter.
        pSource->nextSource = pPhi->phiSources;
        pPhi->phiSources = pSource;
        return SCM_STATUS_SUCCESS;
    });
}

// ---- renaming ------------------------------------------------------------------------------------------------

int scmRenameToSsaVariables_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    // All counters and stacks are reset together, since the walk that follows runs through every
    // routine reached and shares them. Entries left by a failed walk are forgotten here, not
    // returned to their list.
    forEachVariable(pInfo, [](tagVAR_ASSIGN_INFO_EXC* pVar, uint32_t) {
        std::memset(pVar->versionCounters, 0, sizeof pVar->versionCounters);
        std::memset(pVar->renameStacks, 0, sizeof pVar->renameStacks);
    });
    return scmRenameToSsaVariablesBlock_exc(pInfo, routine, SCM_BLOCK_ENTRY, 0);
}

// Names the block's definitions, follows the flow out of it, renames its dominator-tree children
// and then takes its definitions off again. If block 2 makes version 0 and its child 3 makes
// version 1, its other child 4 still reads version 0, because 3 popped its own.
int scmRenameToSsaVariablesBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, uint32_t depth) {
    // Depth grows with dominator-tree children, callees and returns alike, so this bounds the
    // whole recursion and not just the call nesting.
    if (depth > SCM_SSA_MAX_RENAME_DEPTH) {
        return SCM_SSA_NOT_BUILT;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, block) || pRoutine->blocks[block].removed || pRoutine->blocks[block].visited) {
        return SCM_STATUS_SUCCESS;
    }
    // Set before going further, because the paths through callees and back can arrive at this
    // block again while it is still being worked on.
    pRoutine->blocks[block].visited = 1;
    int status = renameBlockDefinitions(pInfo, routine, block);
    if (status == SCM_STATUS_SUCCESS) {
        // Comes before the children: for a call block the callee must be renamed first, so that
        // the block after the call sees the callee's definitions. The child loop then finds that
        // block visited and leaves it.
        status = followFlow(pInfo, routine, block, depth);
    }
    for (const DOM_TREE_NODE_EXC* pChild = pRoutine->blocks[block].dominatorChildren;
         pChild != nullptr && status == SCM_STATUS_SUCCESS; pChild = pChild->next) {
        status = scmRenameToSsaVariablesBlock_exc(pInfo, routine, pChild->block, depth + 1);
    }
    // After a failure the stacks are left as they are; the next renaming resets them.
    if (status == SCM_STATUS_SUCCESS) {
        popBlockDefinitions(pInfo, pRoutine->blocks[block]);
    }
    return status;
}

void scmFindPhiSSADefs(SCM_SHADER_INFO_EXC* pInfo, tagPHI_FUNCTION_EXC*, BASIC_BLOCK* pBlock) {
    for (tagPHI_FUNCTION_EXC* pPhi = pBlock->phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
        // A phi made by newPhi has one mask bit. An empty mask would give 32 here, which the lane
        // check below turns into no definition.
        const auto lane = static_cast<uint32_t>(std::countr_zero(pPhi->phiMask));
        const tagVAR_ASSIGN_INFO_EXC* pVar = phiVariable(pInfo, pPhi);
        const SSA_RENAME_ENTRY_EXC* pTop = pVar != nullptr && lane < SCM_SSA_LANES ? pVar->renameStacks[lane] : nullptr;
        if (pTop == nullptr) {
            continue;
        }
        // The key is the block that made the definition, not the one the flow comes from. If block
        // 3 defines the variable and reaches the phi through 4 and 5, both arrivals fill the
        // single source for block 3.
        const uint32_t position = scmSsaPosition(pTop->routine, pTop->block);
        for (PHI_SOURCE_EXC* pSource = pPhi->phiSources; pSource != nullptr; pSource = pSource->nextSource) {
            if (pSource->predKey == position) {
                pSource->srcVersion[lane] = pTop->version;
                pSource->srcDefIsPhi[lane] = pTop->isPhi;
                pSource->srcDef[lane] = pTop->defNode;
                pSource->srcHasDef[lane] = 1;
                break;
            }
        }
    }
}
