/*
 * Finds which register channels of an SSA-form shader hold a compile-time constant (CONST) or one
 * constant register (DRAWTIME), and which flow edges can run. Each written channel and each phi
 * owns a lattice value that starts at TOP; BOTTOM means no single value. One work list holds flow
 * edges that open blocks, the other holds users of changed values, and visiting either can feed
 * both. scmInitSccpOpt_exc must build the state in programInfo->sccpInfo before
 * scmSparseCondConstProp_exc runs, and scmDeinitSccpOpt_exc releases it. The findings stay in the
 * lattice values and the edge matrix.
 */
#include "compiler/optimize/sparse_conditional_constant_propagation.h"

#include <bit>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/optimize/sccp_channel_rules.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"

namespace {

constexpr uint32_t kPoolChunk = 64;
using sccp_rules::kChannels;
using sccp_rules::kCompareAlways;
using sccp_rules::kCompareNever;
using sccp_rules::kAttrShiftable;
using sccp_rules::kAttrInteger;
// alwaysBottom lets a conversion be evaluated when source 1 carries this control word; with
// another one the result is BOTTOM.
constexpr uint32_t kConversionControl = 0x47c0;
using sccp_rules::kSaturate;
// Destination modifier bits that a DRAWTIME result cannot carry, so identityOf gives up when
// either is set.
constexpr uint32_t kBiasAndScale = 0x10;
constexpr uint32_t kLiveLanesPredicate = 0x1800;
using sccp_rules::kLastFixedRegister;
// The accumulating operations and what SCCP evaluates them as: channel 0 the product,
// later channels the product added to the channel before.
constexpr uint32_t kWideMultiplyAccumulate = 0x84070500;
constexpr uint32_t kIntegerMultiplyAdd = 0x84078000;
constexpr uint32_t kFlowCall = 15, kFlowCondCall = 16;

SCCP_INFO_EXC& sccp(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->sccpInfo; }
ROUTINE_EXC* routines(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->routines; }

// A blockCount of SCM_NONE - 1 marks a routine without blocks, so the count must not be used
// before this test.
bool hasBlocks(const ROUTINE_EXC& routine) { return routine.blocks != nullptr && routine.blockCount != SCM_NONE - 1; }

// The block slots 0 to blockCount + 1 of a routine that has blocks.
uint32_t blockSlots(const ROUTINE_EXC& routine) {
    if (!hasBlocks(routine)) {
        return 0;
    }
    const uint32_t slots = routine.blockCount + 2;
    // The allocated slots cap the result, so a loop over it stays inside the blocks array.
    return slots < routine.blockSlots ? slots : routine.blockSlots;
}

// The walk of a routine ends at its first slot that is not valid, so slots behind such a gap are
// not visited. There is no early exit: callers that can fail keep a flag and let the remaining
// visits do nothing.
template <typename F>
void forEachBlock(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC& routine = routines(pInfo)[r];
        const uint32_t slots = blockSlots(routine);
        for (uint32_t b = 0; b < slots && routine.blocks[b].valid != 0; ++b) {
            visit(r, b, routine.blocks[b]);
        }
    }
}

// The next link is read after the visit, so the visitor must leave the current instruction linked
// into its block. The walk ends at lastMir even if the chain goes on into another block.
template <typename F>
void forEachInstruction(BASIC_BLOCK& block, F visit) {
    if (block.firstMir == nullptr) {
        return;
    }
    for (MIR_INST_EXC* p = block.firstMir;; p = p->nextInst) {
        visit(p);
        if (p == block.lastMir || p->nextInst == nullptr) {
            return;
        }
    }
}

using sccp_rules::channelSlot;
using sccp_rules::channelValue;
using sccp_rules::definedRegister;
using sccp_rules::definitionChannel;
using sccp_rules::hasLatticeValues;
using sccp_rules::isCompareBranch;
using sccp_rules::lastChannel;
using sccp_rules::linkedValue;
using sccp_rules::lowHalf;
using sccp_rules::phiChannel;
using sccp_rules::readsDefinitionChannelZero;
using sccp_rules::resultInLastChannel;
using sccp_rules::writesChannel;

bool isAccumulating(uint32_t word) { return word == EU_FMAC || word == EU_IMAC16 || word == kWideMultiplyAccumulate; }

bool isPhiVariableOfLiveLanes(const tagPHI_FUNCTION_EXC* pPhi) {
    return pPhi->phiKind == SCM_KIND_PREDICATE && pPhi->phiVariable == kLiveLanesPredicate;
}

// ---- set-up ----------------------------------------------------------------------------------------

class SetUp {
public:
    explicit SetUp(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo), sccp_(sccp(pInfo)) {}

    int run();

private:
    SCCP_LATTICE_VALUE_EXC* newValue(int32_t state, void* pDefiner, uint32_t channel);
    bool addUse(SCCP_LATTICE_VALUE_EXC* pValue, int32_t userIsPhi, void* pUser);
    bool makeValues(BASIC_BLOCK& block);
    bool linkPhiSources(tagPHI_FUNCTION_EXC* pPhi);
    bool linkSources(MIR_INST_EXC* pInst);
    SCCP_LATTICE_VALUE_EXC* privateValue(const MIR_SRC_REG& src, uint32_t k);
    bool linkArrayStore(MIR_INST_EXC* pInst);

    SCM_SHADER_INFO_EXC* info_;
    SCCP_INFO_EXC& sccp_;
};

// Gives a zeroed value from the pool, or null when memory runs out. A null definer marks a private
// value, one that stands for a source read without a definition; takeDrawTime relies on this.
SCCP_LATTICE_VALUE_EXC* SetUp::newValue(int32_t state, void* pDefiner, uint32_t channel) {
    auto* pValue = static_cast<SCCP_LATTICE_VALUE_EXC*>(scmAllocateFromLookasideList_exc(info_, &sccp_.latticePool));
    if (pValue != nullptr) {
        std::memset(pValue, 0, sizeof *pValue);
        pValue->state = state;
        pValue->definer = pDefiner;
        pValue->channel = channel;
    }
    return pValue;
}

bool SetUp::addUse(SCCP_LATTICE_VALUE_EXC* pValue, int32_t userIsPhi, void* pUser) {
    return sccp_rules::addUse(info_, pValue, userIsPhi, pUser);
}

// First pass: one TOP value for each phi and for each channel an instruction writes. An unwritten
// channel keeps a null entry, which the later visits skip. Returns false when the pool is
// exhausted.
bool SetUp::makeValues(BASIC_BLOCK& block) {
    block.visited = 0;
    for (tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
        pPhi->phiLattice = newValue(SCCP_TOP, pPhi, phiChannel(pPhi));
        if (pPhi->phiLattice == nullptr) {
            return false;
        }
        pPhi->phiLattice->isPhiDef = 1;
    }
    bool made = true;
    forEachInstruction(block, [&](MIR_INST_EXC* pInst) {
        if (!made || !hasLatticeValues(pInst)) {
            return;
        }
        pInst->ssaLattice = static_cast<SCCP_LATTICE_VALUE_EXC**>(scmAllocateFromLookasideList_exc(info_, &sccp_.channelPool));
        made = pInst->ssaLattice != nullptr;
        for (uint32_t c = 0; made && c < kChannels; ++c) {
            const bool writes = writesChannel(pInst, c);
            pInst->ssaLattice[c] = writes ? newValue(SCCP_TOP, pInst, c) : nullptr;
            // A null entry counts as a failure just for a channel that is written.
            made = pInst->ssaLattice[c] != nullptr || !writes;
        }
    });
    return made;
}

// Second pass for phis: enters the phi as a user of each definition that can reach it, so that a
// change of that definition queues the phi again. Sources without a definition for this channel
// are left out; PhiEdges deals with what is missing.
bool SetUp::linkPhiSources(tagPHI_FUNCTION_EXC* pPhi) {
    const uint32_t c = phiChannel(pPhi);
    for (PHI_SOURCE_EXC* pSource = pPhi->phiSources; pSource != nullptr; pSource = pSource->nextSource) {
        if (!pSource->srcHasDef[c]) {
            continue;
        }
        SCCP_LATTICE_VALUE_EXC* pValue =
            pSource->srcDefIsPhi[c] ? static_cast<tagPHI_FUNCTION_EXC*>(pSource->srcDef[c])->phiLattice
                                    : definitionChannel(static_cast<MIR_INST_EXC*>(pSource->srcDef[c]), pSource->variable);
        if (!addUse(pValue, 1, pPhi)) {
            return false;
        }
    }
    return true;
}

// A source read without a definition: an immediate, or a constant register whose value a
// D3D9 shader defines, is CONST; another constant register is DRAWTIME; the rest BOTTOM.
SCCP_LATTICE_VALUE_EXC* SetUp::privateValue(const MIR_SRC_REG& src, uint32_t k) {
    // BOTTOM is the starting point, so register kinds that neither branch below handles stay
    // unknown.
    SCCP_LATTICE_VALUE_EXC* pValue = newValue(SCCP_BOTTOM, nullptr, k);
    if (pValue == nullptr) {
        return nullptr;
    }
    if (src.regKind == SCM_KIND_IMMEDIATE) {
        pValue->state = SCCP_CONST;
        pValue->value = src.regNo;
    } else if (src.regKind == SCM_KIND_CONSTANT) {
        pValue->state = SCCP_DRAWTIME;
        // For DRAWTIME the value is the number of a register channel and not its contents.
        pValue->value = scmRegChannelOf(src.regNo, k);
        const uint32_t slot = scmGetConstRegChannel_exc(info_, &src);
        // A bank has 16 registers of 4 channels. Slot 70, for example, is bank 1, register (70 %
        // 64) / 4 = 1, and component 70 & 3 = 2 for k = 0.
        const uint32_t bank = slot / 64;
        if (slot != SCM_NONE && bank < SCM_CONST_DEFAULT_GROUPS) {
            const uint32_t reg = (slot % 64) / 4;
            // Each register has four definition bits, two registers to a mask entry's byte:
            // register 9 uses entry SCM_CONST_DEFINED + 1, shifted right by 4. One set bit is
            // enough for the register to count as defined.
            const uint32_t definedChannels = info_->constGroups[bank].masks[SCM_CONST_DEFINED + reg / 8] >> (4 * (reg % 8));
            if ((definedChannels & 0xF) != 0) {
                pValue->state = SCCP_CONST;
                pValue->value = info_->constDefaults[bank][reg][(slot + k) & 3];
            }
        }
    }
    return pValue;
}

// Second pass for instructions. A source with a definition makes the instruction a user of that
// definition's value; a source without one gets a private value whose state is settled here and
// has no definition that could change it.
bool SetUp::linkSources(MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    // A branch that is always taken does not depend on its sources, so it is entered as a user of
    // none and later changes do not queue it.
    const bool unconditional = (word == EU_IB || word == EU_B_REG) && pInst->condCode == kCompareAlways;
    const uint32_t count = unconditional ? 0 : scmCountedSources(word);
    for (uint32_t j = 0; j < count && j < 3; ++j) {
        MIR_SRC_REG& src = pInst->src[j];
        for (uint32_t c = 0; c <= lastChannel(pInst); ++c) {
            uint32_t k = 0;
            if (!channelSlot(pInst, j, c, &k)) {
                continue;
            }
            if (src.ssaHasDef[k]) {
                if (!addUse(linkedValue(pInst, j, k), 0, pInst)) {
                    return false;
                }
                continue;
            }
            if (k != c) {
                continue;  // a scalar source: slot 0 has its private value from channel 0
            }
            src.ssaDefIsPhi[k] = 0;
            // With ssaHasDef[k] at 0, ssaDef[k] holds a lattice value instead of a defining
            // instruction or phi. Readers of the link must test ssaHasDef first.
            src.ssaDef[k] = privateValue(src, k);
            if (src.ssaDef[k] == nullptr) {
                return false;
            }
        }
    }
    return linkArrayStore(pInst);
}

// An ITMS reads the array it stores into: its reaching definition stands in source 2.
bool SetUp::linkArrayStore(MIR_INST_EXC* pInst) {
    if (pInst->opcodeWord != EU_ITMS) {
        return true;
    }
    const MIR_SRC_REG& array = pInst->src[2];
    const uint32_t last = pInst->repeatNo & 3;
    if (!array.ssaHasDef[last] || array.ssaDef[last] == nullptr) {
        return true;
    }
    SCCP_LATTICE_VALUE_EXC* pValue =
        array.ssaDefIsPhi[0] ? static_cast<tagPHI_FUNCTION_EXC*>(array.ssaDef[last])->phiLattice
                             : definitionChannel(static_cast<MIR_INST_EXC*>(array.ssaDef[last]), pInst->dst.regNo);
    // The use makes a change of the array's definition queue the store again, although
    // alwaysBottom keeps the store's own result at BOTTOM.
    return addUse(pValue, 0, pInst);
}

int SetUp::run() {
    SCM_PROGRAM_INFO_EXC* pProgram = info_->programInfo;
    pProgram->progFlags &= static_cast<uint8_t>(~SCM_PROG_FLOW_CHANGED);
    // This drops the pool and matrix pointers without freeing them, so an earlier state must have
    // been released by scmDeinitSccpOpt_exc. The null edgeMatrix then makes prepareMatrix allocate
    // a new one.
    std::memset(&sccp_, 0, sizeof sccp_);
    scmInitLookasideList_exc(info_, &sccp_.latticePool, sizeof(SCCP_LATTICE_VALUE_EXC), kPoolChunk);
    scmInitLookasideList_exc(info_, &sccp_.usePool, sizeof(SSA_USE_EXC), kPoolChunk);
    scmInitLookasideList_exc(info_, &sccp_.channelPool, kChannels * sizeof(SCCP_LATTICE_VALUE_EXC*), kPoolChunk);
    scmCreateWorkList_exc(info_, sizeof(SCCP_FLOW_EDGE_EXC), &sccp_.flowWorkList);
    scmCreateWorkList_exc(info_, sizeof(SSA_USE_EXC), &sccp_.ssaWorkList);
    bool made = true;
    // The values of the whole program must exist before the first link is made: a loop's phi reads
    // a definition from a later block, and linking it early would find no value there.
    forEachBlock(info_, [&](uint32_t, uint32_t, BASIC_BLOCK& block) { made = made && makeValues(block); });
    forEachBlock(info_, [&](uint32_t, uint32_t, BASIC_BLOCK& block) {
        for (tagPHI_FUNCTION_EXC* pPhi = block.phiList; made && pPhi != nullptr; pPhi = pPhi->nextPhi) {
            made = linkPhiSources(pPhi);
        }
        forEachInstruction(block, [&](MIR_INST_EXC* pInst) { made = made && linkSources(pInst); });
    });
    return made ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// ---- the edge matrix and the work lists -----------------------------------------------------------

void measureEdges(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t largest = 0;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC& routine = routines(pInfo)[r];
        if (hasBlocks(routine) && routine.blockCount > largest) {
            largest = routine.blockCount;
        }
    }
    SCCP_INFO_EXC& info = sccp(pInfo);
    // The two extra slots match blockSlots, which runs from 0 to blockCount + 1.
    info.edgeStride = largest + 2;
    info.edgeRowWords = (pInfo->routineCount * info.edgeStride + 31) / 32;
}

uint32_t matrixWords(const SCCP_INFO_EXC& info, uint32_t routineCount) {
    return routineCount * info.edgeStride * info.edgeRowWords;
}

// A matrix of the current size, cleared: 0, or 0x80000002.
int prepareMatrix(SCM_SHADER_INFO_EXC* pInfo) {
    SCCP_INFO_EXC& info = sccp(pInfo);
    measureEdges(pInfo);
    const uint32_t words = matrixWords(info, pInfo->routineCount);
    // edgeMatrixWords is the capacity and not the size in use. A smaller program reuses the larger
    // buffer; a bigger one replaces it, and the old bits need no copying because each run starts
    // from a cleared matrix.
    if (info.edgeMatrix == nullptr || words > info.edgeMatrixWords) {
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, info.edgeMatrix);
        // At least one word is requested, so that null can only mean that the allocation failed.
        info.edgeMatrix = scmAllocateZeroedWords(pInfo->compilerInfo, words > 0 ? words : 1);
        info.edgeMatrixWords = info.edgeMatrix != nullptr ? words : 0;
        return info.edgeMatrix != nullptr ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
    }
    std::memset(info.edgeMatrix, 0, words * sizeof(uint32_t));
    return SCM_STATUS_SUCCESS;
}

// Numbers a block across the routines; the same number serves as row for the source of an edge and
// as column for its target. With a stride of 32, block 3 of routine 1 is number 35.
uint32_t edgeRow(const SCCP_INFO_EXC& info, uint32_t routine, uint32_t block) { return routine * info.edgeStride + block; }

// Queues an item; an item that cannot be had stops the propagation.
void queue(SCM_SHADER_INFO_EXC* pInfo, WORK_LIST_EXC* pList, const void* pItem) {
    const void* pTail = pList->tail;
    scmAddWorkItemToWorkList_exc(pInfo, pList, pItem);
    // A successful add moves the tail of the list. An unchanged tail therefore means that no item
    // could be allocated, and the flag ends the main loop instead of letting it finish with a lost
    // item.
    if (pList->tail == pTail) {
        sccp(pInfo).workListFailed = 1;
    }
}

void queueEdge(SCM_SHADER_INFO_EXC* pInfo, uint32_t fromRoutine, uint32_t fromBlock, uint32_t toRoutine, uint32_t toBlock) {
    const SCCP_FLOW_EDGE_EXC edge{fromRoutine, fromBlock, toRoutine, toBlock};
    queue(pInfo, &sccp(pInfo).flowWorkList, &edge);
}

// A user may end up in the list more than once. That costs a further visit but does no harm, since
// a visit that finds no change queues no users.
void queueUses(SCM_SHADER_INFO_EXC* pInfo, const SCCP_LATTICE_VALUE_EXC* pValue) {
    for (const SSA_USE_EXC* pUse = pValue->uses; pUse != nullptr; pUse = pUse->nextUse) {
        queue(pInfo, &sccp(pInfo).ssaWorkList, pUse);
    }
}

// ---- evaluation of one channel ----------------------------------------------------------------------

struct LatticeResult {
    int32_t state = SCCP_UNSET;
    uint32_t value = 0;
    uint32_t modifier = 0;
    int32_t saturate = 0;
};

LatticeResult bottom() { return {SCCP_BOTTOM, 0, 0, 0}; }

// Operations that are not evaluated whatever their sources hold, such as memory accesses, samples
// and the listed opcode ranges. Answering BOTTOM here keeps them away from the folding code. The
// ranges are compared with the low half of the opcode word.
bool alwaysBottom(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t low = lowHalf(word);
    switch (word) {
    case EU_ITML:
    case EU_ITMS:
    case EU_LD:
    case EU_ST:
    case EU_STT_IND:
    case EU_STR_IND:
    case EU_STS_IND:
    case EU_CULLKILL:
    case EU_BFI:
    case EU_BFE:
    case EU_IADD_INDEX:
    case EU_ENUM:
    case EU_DEALI:
    case EU_IMAC24:
    case EU_IADDC:
    case EU_SIN:
    case EU_COS:
    case EU_FLTFX_CC: return true;
    case EU_FLTFX:
    case EU_FXTFL: return pInst->src[1].regNo != kConversionControl;
    default: break;
    }
    const auto in = [low](uint32_t first, uint32_t last) { return low >= first && low <= last; };
    return (word & EU_ATTR_SAMPLE) || in(0x1000, 0x1107) || in(0x1400, 0x1441) || in(0x1800, 0x1808) ||
           in(0x180a, 0x180d) || in(0x1120, 0x11b0) || in(0x1810, 0x18e0) || in(0xcac, 0xcae) || low == 0x8a3;
}

bool isNonConstantFile(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_XSHARP_INDEXED || src.regKind == SCM_KIND_REG_INDEXED ||
           (src.regKind == SCM_KIND_GENERAL && src.regNo > kLastFixedRegister);
}

// Source 0 of a shiftable operation as the operation reads it.
uint32_t shiftedValue(const MIR_INST_EXC& inst, uint32_t j, uint32_t value) {
    if (j != 0 || !(inst.opcodeWord & kAttrShiftable) || inst.immShift == 0) {
        return value;
    }
    return scmShiftedSourceZero(inst.opcodeWord, static_cast<int32_t>(inst.immShift), value);
}

// Evaluates one channel of one instruction and leaves the instruction and the stored values
// untouched. An object serves for a single run, because run changes inst_, count_ and accumulated_
// on the way.
class ChannelEvaluation {
public:
    ChannelEvaluation(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t channel)
        : info_(pInfo), original_(pInst), inst_(pInst), channel_(channel) {}

    LatticeResult run();

private:
    SCCP_LATTICE_VALUE_EXC* sourceValue(uint32_t j) const;
    bool sourceRead(uint32_t j) const;
    LatticeResult identityOf(uint32_t o) const;
    bool takeConstant(uint32_t j, const SCCP_LATTICE_VALUE_EXC& value, LatticeResult* pResult);
    bool takeDrawTime(uint32_t j, const SCCP_LATTICE_VALUE_EXC& value, LatticeResult* pResult);
    LatticeResult fold(bool allKnown, bool drawTime, const LatticeResult& partial);
    MIR_INST_EXC& edited();

    SCM_SHADER_INFO_EXC* info_;
    // Values are looked up through the original, since the copy's operands are overwritten with
    // immediates and constant registers as the evaluation goes on.
    const MIR_INST_EXC* original_;  // the links
    // What the evaluation reads: the original until its first change, then copy_, the copy
    // that it changes. Most evaluations change nothing and copy nothing.
    const MIR_INST_EXC* inst_;
    MIR_INST_EXC copy_;
    uint32_t channel_;
    uint32_t count_ = 0;
    bool accumulated_ = false;  // source 2 is the previous channel
};

SCCP_LATTICE_VALUE_EXC* ChannelEvaluation::sourceValue(uint32_t j) const {
    // accumulated_ is set for channels above 0 only, so the index below cannot drop under zero.
    // The previous channel's value must already have been stored.
    if (accumulated_ && j == 2) {
        return original_->ssaLattice[channel_ - 1];
    }
    uint32_t k = 0;
    return channelSlot(original_, j, channel_, &k) ? linkedValue(original_, j, k) : nullptr;
}

// The result when the operation reduces to its source o, as x * 1 reduces to x. TOP passes through
// unchanged, so an unknown source keeps the result open until the source is known.
LatticeResult ChannelEvaluation::identityOf(uint32_t o) const {
    const SCCP_LATTICE_VALUE_EXC* pValue = sourceValue(o);
    if (pValue == nullptr || pValue->state == SCCP_BOTTOM) {
        return bottom();
    }
    LatticeResult result{pValue->state, pValue->value, pValue->modifier, pValue->saturate};
    const MIR_SRC_REG& src = inst_->src[o];
    const bool shifted = o == 0 && (inst_->opcodeWord & kAttrShiftable) && inst_->immShift != 0;
    if (result.state == SCCP_DRAWTIME) {
        // A register number carries a modifier and a saturate, no scale, bias or shift.
        if (shifted || inst_->dst.shift != 0 || (inst_->dst.modifier & kBiasAndScale)) {
            return bottom();
        }
        // The modifiers of the source and of the stored value are merged into one, because the
        // result still names a register whose contents are not known here.
        result.modifier = scmGetDrawTimeConstModifiers_exc(src.modifier, result.modifier);
        result.saturate = result.saturate || (inst_->dst.modifier & kSaturate);
        return result;
    }
    if (result.state != SCCP_CONST) {
        return result;
    }
    const uint32_t word = inst_->opcodeWord;
    // The two conversions have different types on each side: FXTFL takes integer source modifiers,
    // while FLTFX takes integer destination modifiers.
    const bool integerSource = (word & kAttrInteger) || word == EU_FXTFL;
    // The order matters: source modifier, then shift, then destination scale, then destination
    // modifier. Each step works on the result of the one before it.
    const uint32_t value = shiftedValue(*inst_, o, scmApplyConstSrcModifiersForChannel_exc(result.value, src.modifier, integerSource));
    V4_tag lanes{};
    // The destination helpers work on four lanes, so the value goes into the lane of this channel
    // and is read back from the same lane.
    lanes.e[channel_] = std::bit_cast<float>(value);
    scmApplyConstDstScales_exc(&lanes, inst_->dst.shift);
    scmApplyConstDstModifiers_exc(&lanes, inst_->dst.modifier, (word & kAttrInteger) || word == EU_FLTFX);
    result.value = std::bit_cast<uint32_t>(lanes.e[channel_]);
    result.modifier = 0;
    result.saturate = (inst_->dst.modifier & kSaturate) != 0;
    return result;
}

// A CONST source: an immediate for the evaluation; when the identity query names a source
// the result is settled (true).
bool ChannelEvaluation::takeConstant(uint32_t j, const SCCP_LATTICE_VALUE_EXC& value, LatticeResult* pResult) {
    MIR_INST_EXC& inst = edited();
    MIR_SRC_REG& src = inst.src[j];
    const bool predicateBit = (inst.opcodeWord == EU_IB || inst.opcodeWord == EU_IBL) && src.regKind == SCM_KIND_PREDICATE;
    src.regKind = SCM_KIND_IMMEDIATE;
    // These branches read one bit of a predicate, so 7 becomes 1 and 6 becomes 0; the other bits
    // must not make the condition nonzero.
    src.regNo = predicateBit ? value.value & 1 : value.value;
    const uint32_t otherKind = original_->src[1].regKind;
    if (j == 0 && inst.opcodeWord == EU_FMUL && otherKind != SCM_KIND_XSHARP_INDEXED && otherKind != SCM_KIND_REG_INDEXED) {
        const SCCP_LATTICE_VALUE_EXC* pOther = sourceValue(1);
        // With both factors constant the query is skipped, and fold multiplies them after source 1
        // has been taken in its turn.
        if (pOther != nullptr && pOther->state == SCCP_CONST) {
            return false;
        }
    }
    const uint32_t named = scmGetConstantReassociationResult_exc(info_, &inst, src.regNo, j);
    if (named == SCM_NONE || named >= 3) {
        return false;
    }
    // The query named the constant itself, so the other source does not matter. The result is
    // CONST even if that source is BOTTOM.
    if (named == j) {
        *pResult = {SCCP_CONST, shiftedValue(inst, j, value.value), 0, 0};
    } else {
        *pResult = identityOf(named);
    }
    return true;
}

// Puts the constant register in place of the source, so that fold can reduce the operation to a
// register. Returns false with a BOTTOM result when the operand reads channel zero of its
// definition; true means that a register now stands in the copy.
bool ChannelEvaluation::takeDrawTime(uint32_t j, const SCCP_LATTICE_VALUE_EXC& value, LatticeResult* pResult) {
    if (readsDefinitionChannelZero(original_, j)) {
        *pResult = bottom();
        return false;
    }
    MIR_SRC_REG& src = edited().src[j];
    const bool linked = value.definer != nullptr;
    src.regKind = SCM_KIND_CONSTANT;
    src.regNo = value.value;
    // A private value has no definer, and the operand's own modifier then stands as it is. For a
    // value from another instruction or phi, the modifier found there is merged in.
    if (linked && value.modifier != 0) {
        src.modifier = scmGetDrawTimeConstModifiers_exc(src.modifier, value.modifier);
    }
    pResult->saturate = value.saturate;
    return true;
}

// Folds the copy after the sources have been replaced. It is reached only when no source left the
// result at BOTTOM.
LatticeResult ChannelEvaluation::fold(bool allKnown, bool drawTime, const LatticeResult& partial) {
    MIR_INST_EXC& inst = edited();
    scmSetMirFlag(&inst, SCM_MIRF_INDEXED, false);
    MIR_SRC_REG out;
    std::memset(&out, 0, sizeof out);
    if (scmConstantFolding_exc(info_, &inst, &out, 0) != 0) {
        // A failed fold with a source still at TOP leaves the result at TOP, since a change of
        // that source queues this instruction again. With each source known there is nothing to
        // wait for, and the result is BOTTOM.
        return allKnown ? bottom() : LatticeResult{SCCP_TOP, 0, 0, 0};
    }
    if (drawTime) {
        return {SCCP_DRAWTIME, out.regNo, out.modifier, partial.saturate};
    }
    // The integer multiply-add leaves its sum in lane x; the other operations work lane by lane.
    const uint32_t lane = inst_->opcodeWord == kIntegerMultiplyAdd ? 0 : channel_ & 3;
    return {SCCP_CONST, out.laneValues[lane], 0, 0};
}

// The first call copies the instruction and turns inst_ to the copy; later calls return the same
// copy, so earlier changes add up. Changes must go through here, or they would hit the program's
// own instruction.
MIR_INST_EXC& ChannelEvaluation::edited() {
    if (inst_ == original_) {
        scmCopyRecord(&copy_, original_);
        inst_ = &copy_;
    }
    return copy_;
}

// The early exits come first and need no sources. The loop then replaces the known sources one by
// one, and an identity can settle the result before fold is reached.
LatticeResult ChannelEvaluation::run() {
    const uint32_t word = inst_->opcodeWord;
    // The flags an instruction sets are no SSA value: it must stay as it is.
    if (inst_->pred[0].present || inst_->pred[1].present || inst_->pred[2].present || scmMirFlag(inst_, SCM_MIRF_SETS_CC)) {
        return bottom();
    }
    // A write under an execution predicate leaves the lanes it skips as they were, and the
    // SSA form links its readers to it alone: what they read is no constant.
    if (inst_->pred[3].present) {
        return bottom();
    }
    if (isCompareBranch(word) && inst_->condCode == kCompareAlways) {
        // The value 1 stands for a taken branch: scmSccpVisitExpr_exc follows targetBlock for a
        // nonzero constant.
        return {SCCP_CONST, 1, 0, 0};
    }
    if ((word == EU_IB || word == EU_B_REG) && inst_->condCode == kCompareNever) {
        // BOTTOM leaves the branch undecided, so the visit queues both of its successors.
        return bottom();
    }
    if (word == EU_MOVIMM) {
        return scmMirFlag(inst_, SCM_MIRF_KEEP_CONST) ? bottom() : LatticeResult{SCCP_CONST, inst_->src[0].regNo, 0, 0};
    }
    if (alwaysBottom(inst_)) {
        return bottom();
    }
    count_ = scmCountedSources(word);
    if (isAccumulating(word)) {
        // For a = (1, 2, 3) and b = (4, 5, 6), channel 0 gives 1 * 4 = 4, channel 1 gives 2 * 5 +
        // 4 = 14 and channel 2 gives 3 * 6 + 14 = 32. Channel 0 is therefore a plain product of
        // two sources.
        if (channel_ == 0) {
            edited().opcodeWord = word == EU_FMAC ? EU_FMUL : word == EU_IMAC16 ? EU_IMUL16 : EU_IMUL32;
            count_ = 2;
        } else {
            const SCCP_LATTICE_VALUE_EXC* pPrevious = original_->ssaLattice[channel_ - 1];
            // What the two-result form accumulates beyond channel 0 is not modelled.
            if (pPrevious == nullptr || pPrevious->state == SCCP_BOTTOM || word == kWideMultiplyAccumulate) {
                return bottom();
            }
            MIR_INST_EXC& inst = edited();
            inst.opcodeWord = word == EU_FMAC ? EU_FMAD : kIntegerMultiplyAdd;
            inst.src[2].chanSel = static_cast<uint8_t>(inst.src[2].chanSel & ~SCM_SRC_NO_REPLICATION);
            // Source 2 now stands for a finished sum, to which the modifier of the original
            // operand does not belong.
            inst.src[2].modifier = 0;
            count_ = 3;
            accumulated_ = true;
        }
    }
    LatticeResult result;
    bool allKnown = true;
    bool drawTime = false;
    for (uint32_t j = 0; j < count_ && j < 3; ++j) {
        // The file of operand 2 says nothing about the previous channel, which takes its place in
        // the accumulating form.
        if (!accumulated_ || j != 2) {
            if (isNonConstantFile(original_->src[j])) {
                return bottom();
            }
        }
        const SCCP_LATTICE_VALUE_EXC* pValue = sourceValue(j);
        const int32_t state = pValue != nullptr ? pValue->state : SCCP_BOTTOM;
        if (state == SCCP_CONST) {
            if (takeConstant(j, *pValue, &result)) {
                return result;
            }
        } else if (state == SCCP_DRAWTIME) {
            const bool taken = takeDrawTime(j, *pValue, &result);
            drawTime = drawTime || taken;
        } else if (state == SCCP_BOTTOM) {
            // The loop goes on after a BOTTOM source, because a constant in a later source may
            // still settle the result through the identity query.
            result = bottom();
        } else {
            allKnown = false;
        }
    }
    return result.state == SCCP_BOTTOM ? result : fold(allKnown, drawTime, result);
}

// ---- visits ---------------------------------------------------------------------------------------

void storeIfChanged(SCM_SHADER_INFO_EXC* pInfo, SCCP_LATTICE_VALUE_EXC* pValue, const SCCP_LATTICE_VALUE_EXC& next,
                    bool compareModifier) {
    const bool changed = next.state != pValue->state || next.value != pValue->value ||
                         (compareModifier && next.state == SCCP_DRAWTIME && next.modifier != pValue->modifier);
    if (!changed) {
        return;
    }
    // Four fields are copied and not the whole record: meet resets the other fields of its result,
    // so a full copy would lose the definer, the channel and the use list.
    pValue->state = next.state;
    pValue->value = next.value;
    pValue->modifier = next.modifier;
    pValue->saturate = next.saturate;
    queueUses(pInfo, pValue);
}

// The value a phi source brings: the definition's channel of the phi's variable and the
// source's version, the last channel of an accumulating operation; null (BOTTOM) when
// none matches.
const SCCP_LATTICE_VALUE_EXC* phiSourceValue(const tagPHI_FUNCTION_EXC* pPhi, const PHI_SOURCE_EXC* pSource, uint32_t c) {
    if (pSource->srcDefIsPhi[c]) {
        return static_cast<const tagPHI_FUNCTION_EXC*>(pSource->srcDef[c])->phiLattice;
    }
    const auto* pDef = static_cast<const MIR_INST_EXC*>(pSource->srcDef[c]);
    if (resultInLastChannel(pDef)) {
        return channelValue(pDef, lastChannel(pDef));
    }
    // An instruction can write a different register or version in each channel, so the position is
    // found by matching both and not taken from c.
    for (uint32_t m = 0; m <= lastChannel(pDef); ++m) {
        if (definedRegister(pDef, m) == pPhi->phiVariable && pDef->ssaVersion[m] == pSource->srcVersion[c]) {
            return channelValue(pDef, m);
        }
    }
    return nullptr;
}

// The SSA construction gives a phi one source per block that defines its variable, not one
// per edge into its block. An edge along which no definition of the routine reaches brings
// the value the register had when the routine was entered (an input, or the caller's
// register in a subroutine), and no source stands for it; so does an edge whose definition
// the renaming matched to no source. Such an edge makes the phi BOTTOM.
class PhiEdges {
public:
    PhiEdges(SCM_SHADER_INFO_EXC* pInfo, const tagPHI_FUNCTION_EXC* pPhi, uint32_t lane)
        : info_(pInfo), phi_(pPhi), lane_(lane),
          variable_(scmFindVarAssignInfo_exc(pInfo, pPhi->phiKind, pPhi->phiVariable)) {}

    // True when an edge into the phi's block that the propagation has taken brings a value
    // that no filled source of the phi stands for.
    bool someEdgeLacksSource() const {
        const uint32_t r = phi_->phiRoutine;
        const uint32_t b = phi_->phiBlock;
        const ROUTINE_EXC& routine = routines(info_)[r];
        bool lacks = false;
        // Edges not yet taken are passed over: they may never run, and the phi is visited again
        // when one opens. Suppose x = 5 is set on one of two ways into a block: the phi stays 5
        // until the other way is taken, then becomes BOTTOM.
        scmForEachPredecessor(routine.blocks[b], [&](uint32_t p) {
            if (!lacks && p < blockSlots(routine) && taken(r, p)) {
                lacks = !edgeHasSource(r, p);
            }
        });
        // Only the first real block of a routine other than routine 0 is entered by calls, so the
        // program-wide scan for call blocks is needed there alone.
        if (lacks || r == 0 || b != SCM_BLOCK_FIRST_REAL) {
            return lacks;
        }
        // A subroutine is entered with what reaches the end of each call block.
        forEachBlock(info_, [&](uint32_t d, uint32_t k, BASIC_BLOCK& block) {
            if (!lacks && isCallBlock(block) && executable(d, k, r, b)) {
                lacks = !reachingDefinitionHasSource(d, k);
            }
        });
        return lacks;
    }

private:
    static bool isCallBlock(const BASIC_BLOCK& block) {
        return (block.flowType == kFlowCall || block.flowType == kFlowCondCall) && block.lastMir != nullptr;
    }

    bool executable(uint32_t fromRoutine, uint32_t fromBlock, uint32_t toRoutine, uint32_t toBlock) const {
        SCCP_FLOW_EDGE_EXC edge{fromRoutine, fromBlock, toRoutine, toBlock};
        return scmIsFlowEdgeExecutable_exc(&sccp(info_), &edge) != 0;
    }

    // The propagation takes no edge into a routine's exit (a return opens none): there a
    // predecessor counts once it is reached.
    bool taken(uint32_t r, uint32_t p) const {
        return executable(r, p, r, phi_->phiBlock) ||
               (phi_->phiBlock == SCM_BLOCK_EXIT && routines(info_)[r].blocks[p].execInEdges != 0);
    }

    const PHI_SOURCE_EXC* sourceAt(uint32_t position) const {
        for (const PHI_SOURCE_EXC* pSource = phi_->phiSources; pSource != nullptr; pSource = pSource->nextSource) {
            if (pSource->predKey == position) {
                return pSource;
            }
        }
        return nullptr;
    }

    bool assigns(uint32_t routine, uint32_t block) const {
        // If no assignment record was found for the variable, no block counts as assigning it. The
        // search below then fails and the phi becomes BOTTOM, which is the cautious answer.
        const SSA_ASSIGN_BLOCK_EXC* pNode = variable_ != nullptr ? variable_->assignBlocks[lane_] : nullptr;
        for (; pNode != nullptr; pNode = pNode->next) {
            if (pNode->routine == routine && pNode->block == block) {
                return true;
            }
        }
        return false;
    }

    // The definition that reaches the end of a block is made in the block itself or in its
    // nearest dominator that assigns the variable; none is the value on entry.
    bool reachingDefinitionHasSource(uint32_t r, uint32_t block) const {
        const ROUTINE_EXC& routine = routines(info_)[r];
        const uint32_t slots = blockSlots(routine);
        // If block 7 does not assign the variable and its dominator 4 does, the source must sit at
        // the position of block 4. The step limit ends the walk even where a dominator chain leads
        // back to itself, and the slot test ends it at a block number out of range.
        for (uint32_t b = block, steps = 0; b < slots && steps < slots; b = routine.blocks[b].immediateDominator, ++steps) {
            if (assigns(r, b)) {
                const PHI_SOURCE_EXC* pSource = sourceAt(scmSsaPosition(r, b));
                return pSource != nullptr && pSource->srcHasDef[lane_] != 0;
            }
        }
        return false;
    }

    // After a call, a callee that defines the variable hands on its exit's value, which the
    // phi's source at that exit stands for; through a callee that does not, and past a
    // call that may not happen (a conditional call, one under an execution predicate, or
    // any call of a routine that itself runs under one), comes what reaches the end of the
    // call block.
    bool edgeHasSource(uint32_t r, uint32_t p) const {
        const ROUTINE_EXC& routine = routines(info_)[r];
        const BASIC_BLOCK& block = routine.blocks[p];
        if (!isCallBlock(block)) {
            return reachingDefinitionHasSource(r, p);
        }
        bool passesThrough = block.flowType == kFlowCondCall || block.lastMir->pred[3].present != 0 ||
                             (routine.flags & SCM_ROUTINE_PRED_CALLED) != 0;
        bool exitsHaveSources = true;
        // Suppose a call can reach two routines and only one of them defines the variable. Then
        // two values may arrive, so both the source at that routine's exit and the one reaching
        // the call block must exist.
        scmForEachCalleeOfCall(info_, block.lastMir, [&](uint32_t callee) {
            const PHI_SOURCE_EXC* pExit = sourceAt(scmSsaPosition(callee, SCM_BLOCK_EXIT));
            passesThrough = passesThrough || pExit == nullptr;
            exitsHaveSources = exitsHaveSources && (pExit == nullptr || pExit->srcHasDef[lane_] != 0);
            return 0;
        });
        return exitsHaveSources && (!passesThrough || reachingDefinitionHasSource(r, p));
    }

    SCM_SHADER_INFO_EXC* info_;
    const tagPHI_FUNCTION_EXC* phi_;
    uint32_t lane_;
    const tagVAR_ASSIGN_INFO_EXC* variable_;
};

// Combines two values: TOP changes nothing, BOTTOM wins, and equal values stay. So 3 with 3 gives
// 3 and 3 with 4 gives BOTTOM. CONST and DRAWTIME never agree, even with equal numbers, since one
// is a value and the other a register. A null source counts as BOTTOM.
void meet(SCCP_LATTICE_VALUE_EXC* pResult, const SCCP_LATTICE_VALUE_EXC* pSource) {
    static const SCCP_LATTICE_VALUE_EXC kBottom{0, 0, 0, nullptr, SCCP_BOTTOM, 0, 0, 0, nullptr};
    const SCCP_LATTICE_VALUE_EXC& source = pSource != nullptr ? *pSource : kBottom;
    if (pResult->state == SCCP_BOTTOM || source.state == SCCP_TOP) {
        return;
    }
    if (source.state == SCCP_BOTTOM) {
        *pResult = {0, 0, 0, nullptr, SCCP_BOTTOM, source.value, source.modifier, source.saturate, nullptr};
        return;
    }
    if (pResult->state == SCCP_TOP) {
        *pResult = {0, 0, 0, nullptr, source.state, source.value, source.modifier, source.saturate, nullptr};
        return;
    }
    if (source.state != pResult->state || source.value != pResult->value ||
        (source.state == SCCP_DRAWTIME && source.modifier != pResult->modifier)) {
        *pResult = {0, 0, 0, nullptr, SCCP_BOTTOM, 0, 0, 0, nullptr};
    }
}

}  // namespace

int scmInitSccpOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SetUp setUp(pInfo);
    int status = setUp.run();
    if (status == SCM_STATUS_SUCCESS) {
        // The matrix comes after the set-up, because run clears the whole record, matrix pointer
        // included.
        status = prepareMatrix(pInfo);
    }
    if (status != SCM_STATUS_SUCCESS) {
        // A failure leaves nothing half built, so the caller has no state to release after an
        // error status.
        scmDeinitSccpOpt_exc(pInfo);
    }
    return status;
}

void scmDeinitSccpOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCCP_INFO_EXC& info = sccp(pInfo);
    scmDestroyLookasideList_exc(pInfo, &info.latticePool);
    scmDestroyLookasideList_exc(pInfo, &info.usePool);
    scmDestroyLookasideList_exc(pInfo, &info.channelPool);
    scmDestroyWorkList_exc(pInfo, &info.flowWorkList);
    scmDestroyWorkList_exc(pInfo, &info.ssaWorkList);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, info.edgeMatrix);
    // The record is cleared after the pools and lists are destroyed, since their handles are
    // stored in it.
    std::memset(&info, 0, sizeof info);
    forEachBlock(pInfo, [](uint32_t, uint32_t, BASIC_BLOCK& block) {
        for (tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
            // The values lived in the pools destroyed above, so pointers to them must not outlive
            // this call.
            pPhi->phiLattice = nullptr;
        }
        forEachInstruction(block, [](MIR_INST_EXC* pInst) { pInst->ssaLattice = nullptr; });
    });
}

uint32_t scmIsFlowEdgeExecutable_exc(SCCP_INFO_EXC* pSccp, SCCP_FLOW_EDGE_EXC* pEdge) {
    const uint32_t row = edgeRow(*pSccp, pEdge->fromRoutine, pEdge->fromBlock);
    const uint32_t column = edgeRow(*pSccp, pEdge->toRoutine, pEdge->toBlock);
    // With a stride of 32 and 2 words per row, the edge from block 5 of routine 0 to block 3 of
    // routine 1 has row 5 and column 35: word 5 * 2 + 1 = 11, bit 3.
    return (pSccp->edgeMatrix[row * pSccp->edgeRowWords + column / 32] >> (column % 32)) & 1;
}

void scmSetFlowEdgeExecutable_exc(SCM_SHADER_INFO_EXC* pInfo, SCCP_FLOW_EDGE_EXC* pEdge) {
    SCCP_INFO_EXC& info = sccp(pInfo);
    // An edge is counted once however often it is set. The main loop depends on this, as it takes
    // execInEdges == 1 for the first entry into a block.
    if (scmIsFlowEdgeExecutable_exc(&info, pEdge)) {
        return;
    }
    const uint32_t row = edgeRow(info, pEdge->fromRoutine, pEdge->fromBlock);
    const uint32_t column = edgeRow(info, pEdge->toRoutine, pEdge->toBlock);
    info.edgeMatrix[row * info.edgeRowWords + column / 32] |= 1u << (column % 32);
    ++routines(pInfo)[pEdge->toRoutine].blocks[pEdge->toBlock].execInEdges;
}

int scmSccpEvaluateExprChannel_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, SCCP_LATTICE_VALUE_EXC* pValue,
                                   uint32_t channel) {
    const LatticeResult result = ChannelEvaluation(pInfo, pInst, channel).run();
    // A state that no source settled is reported as BOTTOM, so UNSET does not get into the
    // lattice. Only the four result fields are written; the definer, channel and use list of
    // pValue stay.
    pValue->state = result.state == SCCP_UNSET ? SCCP_BOTTOM : result.state;
    pValue->value = result.value;
    pValue->modifier = result.modifier;
    pValue->saturate = result.saturate;
    return SCM_STATUS_SUCCESS;
}

int scmSccpEvaluateExpr_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, SCCP_LATTICE_VALUE_EXC* pValue,
                            uint32_t channel) {
    SCCP_LATTICE_VALUE_EXC evaluated{};
    scmSccpEvaluateExprChannel_exc(pInfo, pInst, &evaluated, channel);
    pValue->state = evaluated.state;
    pValue->value = evaluated.value;
    pValue->modifier = evaluated.modifier;
    pValue->saturate = evaluated.saturate;
    return SCM_STATUS_SUCCESS;
}

void scmSccpVisitPhiFunc_exc(SCM_SHADER_INFO_EXC* pInfo, tagPHI_FUNCTION_EXC* pPhi) {
    SCCP_LATTICE_VALUE_EXC* pValue = pPhi->phiLattice;
    // BOTTOM is the lowest state, so a phi that has reached it needs no further visit.
    if (pValue == nullptr || pValue->state == SCCP_BOTTOM) {
        return;
    }
    const uint32_t c = pValue->channel & 3;
    // The meet starts from the old value and not from TOP, so repeated visits can only lower a
    // phi. This bounds the number of times it can change.
    SCCP_LATTICE_VALUE_EXC next = *pValue;
    for (const PHI_SOURCE_EXC* pSource = pPhi->phiSources; pSource != nullptr; pSource = pSource->nextSource) {
        // The sources are not checked for reached blocks here: an instruction in a block not yet
        // entered has not been evaluated, its value is still TOP, and meet ignores it.
        if (pSource->srcHasDef[c]) {
            meet(&next, phiSourceValue(pPhi, pSource, c));
        }
    }
    // This walk over edges and dominators is costly, so it is left out when the sources alone
    // already give BOTTOM.
    if (next.state != SCCP_BOTTOM && PhiEdges(pInfo, pPhi, c).someEdgeLacksSource()) {
        meet(&next, nullptr);
    }
    if (isPhiVariableOfLiveLanes(pPhi)) {
        next.state = SCCP_BOTTOM;
    }
    if (next.state == pValue->state && next.value == pValue->value) {
        return;
    }
    storeIfChanged(pInfo, pValue, next, false);
}

void scmSccpVisitExpr_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const SCCP_LATTICE_VALUE_EXC* pLast = nullptr;
    if (hasLatticeValues(pInst) && pInst->ssaLattice != nullptr) {
        // The channels must go upwards: an accumulating operation reads the stored value of the
        // channel before, which has to be this visit's result.
        for (uint32_t c = 0; c <= lastChannel(pInst); ++c) {
            SCCP_LATTICE_VALUE_EXC* pValue = pInst->ssaLattice[c];
            if (pValue == nullptr) {
                continue;
            }
            pValue->evaluated = 1;
            SCCP_LATTICE_VALUE_EXC next = *pValue;
            scmSccpEvaluateExprChannel_exc(pInfo, pInst, &next, c);
            storeIfChanged(pInfo, pValue, next, true);
            // The value of the last written channel serves as the condition when the instruction
            // ends its block.
            pLast = pValue;
        }
    }
    ROUTINE_EXC& routine = routines(pInfo)[pInst->routineNo];
    BASIC_BLOCK& block = routine.blocks[pInst->blockNo];
    if (block.lastMir == pInst && pInst->opcodeWord == EU_BLR && blockSlots(routine) > SCM_BLOCK_EXIT) {
        // A return opens no edge, but the phis of the exit now have one more way in.
        for (tagPHI_FUNCTION_EXC* pPhi = routine.blocks[SCM_BLOCK_EXIT].phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
            scmSccpVisitPhiFunc_exc(pInfo, pPhi);
        }
    }
    // Flow is decided by the last instruction of a block, so the visit of another one ends once
    // its values are stored.
    if (block.lastMir != pInst || pInst->opcodeWord == EU_BLR) {
        return;
    }
    const bool constant = pLast != nullptr && pLast->state == SCCP_CONST;
    const uint32_t r = pInst->routineNo, b = pInst->blockNo;
    if (block.flowType == kFlowCall || block.flowType == kFlowCondCall) {
        // A call whose condition is the constant 0 does not enter its callees. A nonzero or
        // unknown condition does.
        if (!constant || pLast->value != 0) {
            scmForEachCallee(pInfo, pInst->callKeys[0], pInst->callKeys[1], [&](uint32_t callee) {
                queueEdge(pInfo, r, b, callee, SCM_BLOCK_FIRST_REAL);
                return 0;
            });
        }
        // The block after the call opens at once, without waiting for the callee to return; the
        // phis there check through PhiEdges what the callee hands on.
        if (block.succ[0] != SCM_NONE) {
            queueEdge(pInfo, r, b, r, block.succ[0]);
        }
        return;
    }
    if (constant) {
        const bool two = block.succ[0] != SCM_NONE && block.succ[1] != SCM_NONE;
        // With successors 4 and 9 and targetBlock 9, a nonzero value leads to 9 and zero to 4. A
        // block with one successor may end in an ordinary instruction with a constant result, and
        // then its value does not choose the way.
        const uint32_t target = !two                  ? block.succ[0]
                                : pLast->value != 0  ? pInst->targetBlock
                                : block.succ[0] == pInst->targetBlock ? block.succ[1]
                                                                      : block.succ[0];
        if (target != SCM_NONE) {
            queueEdge(pInfo, r, b, r, target);
        }
        return;
    }
    // Without a constant each successor may run. Edges queued again by a later visit are dropped
    // by the main loop.
    for (const uint32_t successor : block.succ) {
        if (successor != SCM_NONE) {
            queueEdge(pInfo, r, b, r, successor);
        }
    }
}

int scmSparseCondConstProp_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCCP_INFO_EXC& info = sccp(pInfo);
    info.workListFailed = 0;
    // The counts must be cleared together with the matrix: a count left over would keep a block
    // from being seen as newly entered, and its instructions would not be evaluated.
    forEachBlock(pInfo, [](uint32_t, uint32_t, BASIC_BLOCK& block) { block.execInEdges = 0; });
    // The size is measured again here, so a program whose block count has grown since the set-up
    // gets a matrix that fits.
    if (prepareMatrix(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // Items left by a run that stopped short are dropped.
    SCCP_FLOW_EDGE_EXC leftEdge{};
    SSA_USE_EXC leftUse{};
    // The flow list is emptied first, because the second call runs only once the first finds
    // nothing. The loop ends when both are empty.
    while (scmRemoveWorkItemFromWorkList_exc(&info.flowWorkList, &leftEdge) != 0 ||
           scmRemoveWorkItemFromWorkList_exc(&info.ssaWorkList, &leftUse) != 0) {
    }
    // This edge starts everything; other blocks are reached only through edges that later visits
    // queue.
    queueEdge(pInfo, 0, SCM_BLOCK_ENTRY, 0, SCM_BLOCK_FIRST_REAL);
    while (!info.workListFailed &&
           (!scmIsWorkListEmpty_exc(&info.flowWorkList) || !scmIsWorkListEmpty_exc(&info.ssaWorkList))) {
        SCCP_FLOW_EDGE_EXC edge{};
        // The item is removed before the test, so an edge that is already executable is simply
        // dropped. Each edge thus has its effect once, which keeps loops in the flow graph from
        // running for ever.
        if (scmRemoveWorkItemFromWorkList_exc(&info.flowWorkList, &edge) && !scmIsFlowEdgeExecutable_exc(&info, &edge)) {
            scmSetFlowEdgeExecutable_exc(pInfo, &edge);
            BASIC_BLOCK& target = routines(pInfo)[edge.toRoutine].blocks[edge.toBlock];
            // The phis are visited on each new edge, since each can bring another value, and
            // before the instructions that read them.
            for (tagPHI_FUNCTION_EXC* pPhi = target.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
                scmSccpVisitPhiFunc_exc(pInfo, pPhi);
            }
            // The instructions run through in full on the first entry only. After that they are
            // visited again just when a value they use changes.
            if (target.execInEdges == 1) {
                forEachInstruction(target, [&](MIR_INST_EXC* pInst) { scmSccpVisitExpr_exc(pInfo, pInst); });
                // A block without instructions passes the flow on to its successors.
                for (uint32_t s = 0; target.firstMir == nullptr && s < 2; ++s) {
                    if (target.succ[s] != SCM_NONE) {
                        queueEdge(pInfo, edge.toRoutine, edge.toBlock, edge.toRoutine, target.succ[s]);
                    }
                }
            }
        }
        SSA_USE_EXC use{};
        if (scmRemoveWorkItemFromWorkList_exc(&info.ssaWorkList, &use)) {
            if (use.userIsPhi) {
                scmSccpVisitPhiFunc_exc(pInfo, static_cast<tagPHI_FUNCTION_EXC*>(use.user));
            } else {
                auto* pInst = static_cast<MIR_INST_EXC*>(use.user);
                // A user in a block not yet reached is skipped, or its flow edges would open too
                // early. Nothing is lost, since the first entry into the block evaluates it with
                // the values of that time.
                if (routines(pInfo)[pInst->routineNo].blocks[pInst->blockNo].execInEdges != 0) {
                    scmSccpVisitExpr_exc(pInfo, pInst);
                }
            }
        }
    }
    // After a failure some values may still be higher than the program allows, because queued
    // visits are missing. The caller must not use the lattice then.
    return info.workListFailed ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS;
}
