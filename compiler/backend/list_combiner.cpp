#include "compiler/backend/list_combiner.h"

#include <algorithm>
#include <cstring>

#include "compiler/backend/list_scheduler.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace {

// Replaces the set's records by `capacity` records, the existing ones copied and the new
// ones free: false when the memory cannot be had (the set is then unchanged).
bool resizeSet(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet, uint32_t capacity) {
    COMBINE_EXC* pNew = nullptr;
    uint32_t allocated = 0;
    if (!scmAllocateDagArray(pInfo->compilerInfo, pNew, allocated, capacity)) {
        return false;
    }
    if (pSet->combos != nullptr) {
        std::memcpy(pNew, pSet->combos, pSet->combosCapacity * sizeof(COMBINE_EXC));
    }
    for (uint32_t i = pSet->combosCapacity; i < capacity; ++i) {
        pNew[i].free = 1;
        pNew[i].index = i;
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pSet->combos);
    pSet->combos = pNew;
    pSet->combosCapacity = capacity;
    return true;
}

// The live record the instruction's combination index names, when that record holds the
// instruction: an index left from an earlier set, or a record freed and handed out again,
// names another combination.
COMBINE_EXC* holdingRecord(const COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pInst) {
    const uint32_t index = pInst->sched[SCM_SCHED_COMBINE_INDEX];
    if (index >= pSet->combosUsed || pSet->combos[index].free != 0) {
        return nullptr;
    }
    COMBINE_EXC& combine = pSet->combos[index];
    const uint32_t count = std::min(combine.count, 4u);
    return std::find(combine.insts, combine.insts + count, pInst) != combine.insts + count ? &combine : nullptr;
}

// The live combination of the node's instruction, or null.
const COMBINE_EXC* combinationOf(const DAG_tag* pDag, uint32_t node, const COMBINE_SET_EXC* pSet) {
    const MIR_INST_EXC* pInst = pDag->nodes[node].insts[0];
    if (pInst == nullptr) {
        return nullptr;
    }
    return holdingRecord(pSet, pInst);
}

// The node of a member, SCM_NONE when it is not in the DAG.
uint32_t memberNode(const DAG_tag* pDag, const MIR_INST_EXC* pInst) {
    const uint32_t node = pInst->sched[SCM_SCHED_DAG_NODE_NO];
    return node < pDag->nodeCount ? node : SCM_NONE;
}

}  // namespace

int scmInitCombineSet_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet) {
    *pSet = {};
    return resizeSet(pInfo, pSet, SCM_COMBINE_SET_STEP) ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

void scmDestroyCombineSet_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet) {
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pSet->combos);
    *pSet = {};
}

uint32_t scmGetNewCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet) {
    uint32_t index = 0;
    while (index < pSet->combosUsed && pSet->combos[index].free == 0) {
        ++index;
    }
    if (index == pSet->combosCapacity && !resizeSet(pInfo, pSet, pSet->combosCapacity + SCM_COMBINE_SET_STEP)) {
        return SCM_NONE;
    }
    pSet->combosUsed = std::max(pSet->combosUsed, index + 1);
    pSet->combos[index] = {};
    pSet->combos[index].index = index;
    return index;
}

void scmFreeCombine_exc(COMBINE_EXC* pCombine) { pCombine->free = 1; }

int scmCheckComboReadyForSchedule_exc(DAG_tag* pDag, uint32_t node, COMBINE_SET_EXC* pSet, uint32_t cycle) {
    const COMBINE_EXC* pCombine = combinationOf(pDag, node, pSet);
    if (pCombine == nullptr) {
        return 1;
    }
    uint32_t nodes[4];
    const uint32_t count = std::min(pCombine->count, 4u);
    for (uint32_t m = 0; m < count; ++m) {
        nodes[m] = pCombine->insts[m] != nullptr ? memberNode(pDag, pCombine->insts[m]) : SCM_NONE;
    }
    const auto isMember = [&](uint32_t n) { return std::find(nodes, nodes + count, n) != nodes + count; };
    for (uint32_t m = 0; m < count; ++m) {
        if (nodes[m] == SCM_NONE) {
            continue;
        }
        const DAG_NODE_EXC_tag& member = pDag->nodes[nodes[m]];
        if (member.readyCycle > cycle) {
            return 0;
        }
        // Only edges from members not issued yet still count among the pending ones.
        uint32_t inside = 0;
        for (const DAG_EDGE_EXC_tag* pEdge = member.predEdges; pEdge != nullptr; pEdge = pEdge->nextPred) {
            if (isMember(pEdge->fromNode) && pEdge->fromNode != nodes[m] &&
                pDag->nodes[pEdge->fromNode].insts[0] != nullptr) {
                ++inside;
            }
        }
        if (member.pendingPreds > inside) {
            return 0;
        }
    }
    return 1;
}

int INST_IS_MAC(uint32_t opcodeWord) {
    switch (opcodeWord & 0xFFFF) {
    case 0x500:
    case 0x802:
    case 0x882:
    case 0x883:
    case 0xC82:
    case 0xC83:
        return 1;
    default:
        return 0;
    }
}

// The combiner's words and the DR census marks of an instruction are words of their own.
static_assert(SCM_SCHED_FLAGS != SCM_SCHED_MORE_STATIC_TYPE && SCM_SCHED_FLAGS != SCM_SCHED_MORE_OPCODE_SWAPPED &&
              SCM_SCHED_FLAGS != SCM_SCHED_MORE_BREAK_PRED_NO);

namespace {

bool inRange(uint32_t value, uint32_t first, uint32_t last) { return value >= first && value <= last; }
uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return pInst->opcodeWord & 0xFFFF; }
uint32_t& drPassOf(MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DR_PASS]; }
bool isLongLatency(const MIR_INST_EXC* pInst) { return INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0; }
bool outOfCensus(const MIR_INST_EXC* pInst) {
    return (pInst->schedMore[SCM_SCHED_FLAGS] & (SCM_SCHED_FLAG_NO_CENSUS | SCM_SCHED_FLAG_NO_CENSUS_2)) != 0;
}
bool isConstantLoad(const MIR_INST_EXC* pInst) { return inRange(opcodeOf(pInst), 0x1000, 0x1007); }
bool isEmission(uint32_t opcode) {
    return opcode == 0x1800 || opcode == 0x1801 || inRange(opcode, 0x1805, 0x1808) || inRange(opcode, 0x180A, 0x180D);
}
// The kinds through which a member hands its result to a later member.
bool isForwardingKind(uint32_t kind) {
    return kind == SCM_KIND_FIXED_5 || kind == SCM_KIND_BYPASS || kind == SCM_KIND_OPB || kind == SCM_KIND_SFWD;
}
bool writesDestination(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & EU_ATTR_DST) != 0 || pInst->opcodeWord == EU_ITMS;
}

// The stage a member opens, by what it does.
uint32_t stageCode(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    if (isConstantLoad(pInst) && pInst->dst.regKind == SCM_KIND_BYPASS) {
        return SCM_STAGE_BYPASS_LOAD;
    }
    if (scmStaticCombineType_exc(pInst->opcodeWord) != SCM_COMBINE_NONE) {
        return SCM_STAGE_SLOT;
    }
    if (inRange(opcode, 0xD00, 0xD06)) {
        return SCM_STAGE_TRANSCENDENTAL;
    }
    if ((pInst->opcodeWord & EU_ATTR_SAMPLE) != 0 || inRange(opcode, 0xF00, 0xFFF) || inRange(opcode, 0x1120, 0x11B0) ||
        isEmission(opcode) || inRange(opcode, 0x1810, 0x18E0)) {
        return SCM_STAGE_LONG;
    }
    return inRange(opcode, 0x1400, 0x1441) ? SCM_STAGE_INTERPOLATION : SCM_STAGE_NONE;
}

bool combinable(const MIR_INST_EXC* pInst) {
    return stageCode(pInst) != SCM_STAGE_NONE && !(pInst->opcodeWord == EU_EMITCLR && pInst->repeatNo == 0);
}

// The members of a would-be combination, in issue order.
struct Members {
    MIR_INST_EXC* insts[4] = {};
    uint32_t count = 0;

    bool add(MIR_INST_EXC* pInst) {
        if (count == 4) {
            return false;
        }
        insts[count++] = pInst;
        return true;
    }
};

// The instruction and the members its group links chain after it; false when they are
// more than four.
bool chainFrom(MIR_INST_EXC* pInst, Members& members) {
    for (MIR_INST_EXC* p = pInst; p != nullptr; p = scmMirFlag(p, SCM_MIRF_BUNDLE) ? p->partner : nullptr) {
        if (!members.add(p)) {
            return false;
        }
    }
    return true;
}

// The stage codes of the members that open a stage: the members of the ALU word's stages
// share one. False when they are more than a record holds.
bool stagesOf(const Members& members, uint32_t (&stages)[SCM_COMBINE_MAX_STAGES], uint32_t& count) {
    count = 0;
    uint32_t previous = SCM_STAGE_NONE;
    for (uint32_t m = 0; m < members.count; ++m) {
        const uint32_t code = stageCode(members.insts[m]);
        if (code != SCM_STAGE_SLOT || previous != SCM_STAGE_SLOT) {
            if (count == SCM_COMBINE_MAX_STAGES) {
                return false;
            }
            stages[count++] = code;
        }
        previous = code;
    }
    return true;
}

// The index operands the loads and interpolations through an index register add.
uint32_t implicitIndexUses(const MIR_INST_EXC* pInst) {
    switch (pInst->opcodeWord) {
    case EU_CLD_IO:
    case EU_CLD_IC:
    case EU_INTP_SAMP_IS:
    case EU_INTP_MOVPOS_IS:
    case EU_INTP_PROG_LINEARI: return 1;
    case EU_CLD_ICO: return 2;
    default: return 0;
    }
}

// The register traffic of a member, counted into the record.
void countMember(COMBINE_EXC& c, const MIR_INST_EXC* pInst) {
    const bool slot = stageCode(pInst) == SCM_STAGE_SLOT;
    for (uint32_t s = 0; s < 3; ++s) {
        const uint32_t kind = pInst->src[s].regKind;
        if (!scmMirReadsSource(pInst, s) || (kind != SCM_KIND_GENERAL && kind != SCM_KIND_REG_INDEXED)) {
            continue;
        }
        ++c.regReads;
        c.stage2Reads += slot ? 1 : 0;
        c.indexUses += kind == SCM_KIND_REG_INDEXED ? 1 : 0;
    }
    if (writesDestination(pInst)) {
        const uint32_t kind = pInst->dst.regKind;
        if (kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED) {
            ++c.regWrites;
            c.stage2Writes += slot ? 1 : 0;
            c.indexUses += kind == SCM_KIND_REG_INDEXED ? 1 : 0;
        } else if (kind == SCM_KIND_PREDICATE) {
            c.stage2PredWrites += slot ? 1 : 0;
        }
    }
    c.indexUses += implicitIndexUses(pInst);
    c.lastChannel = std::max(c.lastChannel, pInst->opcodeWord == EU_SAMP_2C ? 1u : pInst->repeatNo);
}

// The predicate of the combination: that of its first predicated member.
void takePredicate(COMBINE_EXC& c, const Members& members) {
    for (uint32_t m = 0; m < members.count; ++m) {
        for (const MIR_PREDICATE& pred : members.insts[m]->pred) {
            if (pred.present != 0) {
                c.predReg = pred.regNo;
                c.predCond = pred.negate;
                return;
            }
        }
    }
}

// Whether a later member takes the member's result from the forwarding path (its own
// write may have been dropped or kept).
bool forwardsToLater(const Members& members, uint32_t m) {
    const MIR_INST_EXC* pWriter = members.insts[m];
    if (m + 1 < members.count && isForwardingKind(pWriter->dst.regKind)) {
        return true;
    }
    for (uint32_t later = m + 1; later < members.count && writesDestination(pWriter); ++later) {
        for (const MIR_SRC_REG& src : members.insts[later]->src) {
            if (isForwardingKind(src.regKind) && src.regNo == pWriter->dst.regNo) {
                return true;
            }
        }
    }
    return false;
}

// Makes the record hold the members (whose stages fit it): counts, stages and the
// members' group links, each member linked to the next and the one whose result a later
// member takes from the forwarding path marked.
void fillRecord(COMBINE_EXC& c, const Members& members) {
    const uint32_t index = c.index;
    c = {};
    c.index = index;
    stagesOf(members, c.stages, c.stageCount);
    c.count = members.count;
    for (uint32_t m = 0; m < members.count; ++m) {
        MIR_INST_EXC* pInst = members.insts[m];
        MIR_INST_EXC* pNext = m + 1 < members.count ? members.insts[m + 1] : nullptr;
        c.insts[m] = pInst;
        countMember(c, pInst);
        pInst->sched[SCM_SCHED_COMBINE_INDEX] = index;
        pInst->partner = pNext;
        scmSetMirFlag(pInst, SCM_MIRF_BUNDLE, pNext != nullptr);
        scmSetMirFlag(pInst, SCM_MIRF_COMBO_END, forwardsToLater(members, m));
    }
    takePredicate(c, members);
}

COMBINE_EXC* liveRecord(COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pInst) { return holdingRecord(pSet, pInst); }

// The kind a forwarded value is read as when the caller leaves it open.
uint32_t chooseForwardKind(const COMBINE_EXC& target, int forward) {
    if (forward != 0) {
        return SCM_KIND_SFWD;
    }
    if (target.stageCount != 0 && target.stages[target.stageCount - 1] == SCM_STAGE_LONG) {
        return SCM_KIND_OPB;
    }
    if (target.count == 1 && isConstantLoad(target.insts[0])) {
        return SCM_KIND_BYPASS;
    }
    return SCM_KIND_FIXED_5;
}

bool readsRegister(const MIR_INST_EXC* pInst, uint32_t regNo) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pInst, s) && pInst->src[s].regKind == SCM_KIND_GENERAL && pInst->src[s].regNo == regNo) {
            return true;
        }
    }
    return false;
}

// The stage rank of a member of the ALU word (PREALU or a bypass first, BR last).
uint32_t slotRank(const MIR_INST_EXC* pInst) {
    const uint32_t type = scmStaticCombineType_exc(pInst->opcodeWord);
    return type <= SCM_COMBINE_PREALU ? 0 : type - SCM_COMBINE_PREALU;
}

// Where the joining members go among the target's: the caller's position, else a bypass
// load before its reader, a reader of a forwarded value after its writer (and after the
// stages of the ALU word that come before its own), else at the end.
uint32_t placement(const COMBINE_EXC& target, const Members& joining, uint32_t writer, uint32_t position) {
    if (position != SCM_NONE) {
        return std::min(position, target.count);
    }
    const MIR_INST_EXC* pFirst = joining.insts[0];
    if (joining.count == 1 && isConstantLoad(pFirst)) {
        for (uint32_t m = 0; m < target.count; ++m) {
            if (readsRegister(target.insts[m], pFirst->dst.regNo)) {
                return m;
            }
        }
    }
    if (writer == SCM_NONE) {
        return target.count;
    }
    uint32_t at = writer + 1;
    while (at < target.count && stageCode(pFirst) == SCM_STAGE_SLOT && stageCode(target.insts[at]) == SCM_STAGE_SLOT &&
           slotRank(target.insts[at]) < slotRank(pFirst)) {
        ++at;
    }
    return at;
}

// The last member of the target that writes the register, SCM_NONE when none.
uint32_t writerOf(const COMBINE_EXC& target, uint32_t regNo) {
    uint32_t writer = SCM_NONE;
    for (uint32_t m = 0; regNo != SCM_NONE && m < target.count; ++m) {
        const MIR_INST_EXC* p = target.insts[m];
        if (writesDestination(p) && p->dst.regKind == SCM_KIND_GENERAL && p->dst.regNo == regNo) {
            writer = m;
        }
    }
    return writer;
}

// The reader's sources of the forwarded register, and with a sole reader the writer's
// destination, take the forwarding kind (the kind they had is kept beside it).
void forwardThrough(MIR_INST_EXC* pReader, MIR_INST_EXC* pWriter, uint32_t regNo, uint32_t kind, int soleReader) {
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pReader->src[s];
        if (scmMirReadsSource(pReader, s) && src.regKind == SCM_KIND_GENERAL && src.regNo == regNo) {
            src.savedRegType = src.regKind;
            src.regKind = kind;
        }
    }
    if (soleReader != 0 && pWriter != nullptr) {
        pWriter->dst.savedRegType = pWriter->dst.regKind;
        pWriter->dst.regKind = kind;
    }
}

// The census pass of an instruction: a long-latency one is counted one below its own.
uint32_t censusPass(MIR_INST_EXC* pInst) {
    const uint32_t pass = drPassOf(pInst);
    return isLongLatency(pInst) && pass != 0 ? pass - 1 : pass;
}

// The DR-pass walk's stack: the nodes waiting to push their pass down, chained through a
// link this scheduler does not use otherwise (all ones while a node is not on the stack).
struct RaiseStack {
    static constexpr uint32_t kEnd = SCM_NONE - 1;
    DAG_tag* pDag;
    uint32_t top = kEnd;

    bool empty() const { return top == kEnd; }
    void push(uint32_t node) {
        DAG_NODE_EXC_tag& n = pDag->nodes[node];
        if (n.nextPendingShrinker == SCM_NONE) {
            n.nextPendingShrinker = top;
            top = node;
        }
    }
    uint32_t pop() {
        const uint32_t node = top;
        top = pDag->nodes[node].nextPendingShrinker;
        pDag->nodes[node].nextPendingShrinker = SCM_NONE;
        return node;
    }
};

struct RaiseWalk {
    DAG_tag* pDag;
    COMBINE_SET_EXC* pSet;
    uint32_t* pChanged;
    uint32_t* pMaxDrPass;
    RaiseStack stack{pDag};

    // Sets the instruction's census pass (a long-latency one issues one above); no DR pass
    // goes past the node count, which only a cycle could ask for.
    void raise(MIR_INST_EXC* pInst, uint32_t pass) {
        const uint32_t dr = pass + (isLongLatency(pInst) ? 1 : 0);
        const uint32_t node = pInst->sched[SCM_SCHED_DAG_NODE_NO];
        if (dr > pDag->nodeCount + 1 || node >= pDag->nodeCount || pDag->nodes[node].insts[0] != pInst) {
            return;
        }
        drPassOf(pInst) = dr;
        *pChanged = 1;
        *pMaxDrPass = std::max(*pMaxDrPass, dr);
        stack.push(node);
    }

    // The members of the combination take its highest census pass.
    void equalise(const COMBINE_EXC& c) {
        uint32_t highest = 0;
        const uint32_t count = std::min(c.count, 4u);
        for (uint32_t m = 0; m < count; ++m) {
            highest = std::max(highest, censusPass(c.insts[m]));
        }
        for (uint32_t m = 0; m < count; ++m) {
            if (censusPass(c.insts[m]) != highest) {
                raise(c.insts[m], highest);
            }
        }
    }

    void run() {
        while (!stack.empty()) {
            const uint32_t node = stack.pop();
            MIR_INST_EXC* pInst = pDag->nodes[node].insts[0];
            for (const DAG_EDGE_EXC_tag* e = pDag->nodes[node].succEdges; pInst != nullptr && e != nullptr;
                 e = e->nextSucc) {
                MIR_INST_EXC* pSucc = pDag->nodes[e->toNode].insts[0];
                if (pSucc == nullptr || censusPass(pSucc) >= drPassOf(pInst)) {
                    continue;
                }
                raise(pSucc, drPassOf(pInst));
                if (const COMBINE_EXC* pCombine = liveRecord(pSet, pSucc)) {
                    equalise(*pCombine);
                }
            }
        }
    }
};

// The first member of a group fixed before the block is scheduled.
bool startsFixedGroup(const MIR_INST_EXC* pInst) {
    return (scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirFlag(pInst, SCM_MIRF_PAIR)) && pInst->partner != nullptr &&
           !(scmMirContinuesBundle(pInst) && pInst->prevInst->partner == pInst);
}

// Whether every member of the chain is held by its own node of the DAG.
bool inDag(const DAG_tag* pDag, const Members& members) {
    for (uint32_t m = 0; m < members.count; ++m) {
        const uint32_t node = members.insts[m]->sched[SCM_SCHED_DAG_NODE_NO];
        if (node >= pDag->nodeCount || pDag->nodes[node].insts[0] != members.insts[m]) {
            return false;
        }
    }
    return true;
}

bool reaches(const DAG_tag* pDag, uint32_t from, uint32_t to) {
    return (pDag->nodes[from].reach[to / 32] >> (to % 32)) & 1;
}

// A sequencing edge from one node to another that no path joins yet.
int addSequencingEdge(DAG_tag* pDag, uint32_t from, uint32_t to) {
    auto* pEdge = static_cast<DAG_EDGE_EXC_tag*>(scmAllocateFromLookasideList_exc(pDag->shaderInfo, &pDag->edgePool));
    if (pEdge == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    DAG_NODE_EXC_tag& source = pDag->nodes[from];
    DAG_NODE_EXC_tag& target = pDag->nodes[to];
    *pEdge = DAG_EDGE_EXC_tag{};
    pEdge->fromNode = from;
    pEdge->toNode = to;
    pEdge->kind = SCM_CONFLICT_SEQUENCING;
    pEdge->regType = CONFLICT_REG_ORDER;
    pEdge->firstConflict = SCM_NONE;
    pEdge->nextSucc = source.succEdges;
    source.succEdges = pEdge;
    pEdge->nextPred = target.predEdges;
    target.predEdges = pEdge;
    ++pDag->edgeCount;
    if (target.pendingPreds++ == 0) {
        scmRemoveRootFromDag_exc(pDag, to);
    }
    for (uint32_t w = 0; w < pDag->reachWords; ++w) {
        source.reach[w] |= target.reach[w];
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmInitCombo_exc(SCM_SHADER_INFO_EXC*, COMBINE_SET_EXC* pSet, uint32_t index, MIR_INST_EXC* pInst) {
    Members members;
    uint32_t stages[SCM_COMBINE_MAX_STAGES];
    uint32_t stageCount = 0;
    if (index >= pSet->combosUsed || !chainFrom(pInst, members) || !stagesOf(members, stages, stageCount)) {
        return 0;
    }
    for (uint32_t m = 0; m < members.count; ++m) {
        if (!combinable(members.insts[m])) {
            return 0;
        }
    }
    fillRecord(pSet->combos[index], members);
    return 1;
}

COMBINE_EXC* scmCombineAddInst_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet, uint32_t target,
                                   MIR_INST_EXC* pInst, uint32_t forwardedReg, uint32_t forwardType, int forward,
                                   int soleReader, uint32_t position, uint32_t* pChanged, uint32_t* pMaxDrPass) {
    COMBINE_EXC* pOwn = liveRecord(pSet, pInst);
    if (target == SCM_NONE) {
        if (pOwn != nullptr) {
            return pOwn;
        }
        const uint32_t index = scmGetNewCombine_exc(pInfo, pSet);
        if (index == SCM_NONE) {
            return nullptr;
        }
        if (scmInitCombo_exc(pInfo, pSet, index, pInst) == 0) {
            scmFreeCombine_exc(&pSet->combos[index]);
            return nullptr;
        }
        return &pSet->combos[index];
    }
    if (target >= pSet->combosUsed || pSet->combos[target].free != 0 || pOwn == &pSet->combos[target]) {
        return nullptr;
    }
    COMBINE_EXC& t = pSet->combos[target];
    Members joining;
    if (pOwn != nullptr) {
        for (uint32_t m = 0; m < pOwn->count; ++m) {
            joining.add(pOwn->insts[m]);
        }
    } else if (combinable(pInst)) {
        joining.add(pInst);
    }
    if (joining.count == 0 || t.count + joining.count > 4) {
        return nullptr;
    }
    const uint32_t writer = writerOf(t, forwardedReg);
    const uint32_t at = placement(t, joining, writer, position);
    Members merged;
    for (uint32_t m = 0; m < at; ++m) {
        merged.add(t.insts[m]);
    }
    for (uint32_t m = 0; m < joining.count; ++m) {
        merged.add(joining.insts[m]);
    }
    for (uint32_t m = at; m < t.count; ++m) {
        merged.add(t.insts[m]);
    }
    uint32_t stages[SCM_COMBINE_MAX_STAGES];
    uint32_t stageCount = 0;
    if (!stagesOf(merged, stages, stageCount)) {
        return nullptr;
    }
    if (forwardedReg != SCM_NONE) {
        const uint32_t kind = forwardType != 0 ? forwardType : chooseForwardKind(t, forward);
        forwardThrough(pInst, writer != SCM_NONE ? t.insts[writer] : nullptr, forwardedReg, kind, soleReader);
    }
    fillRecord(t, merged);
    if (pOwn != nullptr) {
        scmFreeCombine_exc(pOwn);
    }
    if (pChanged != nullptr && pMaxDrPass != nullptr) {
        scmUpdateDRPassForCombine_exc(pInfo, pDag, pSet, &t, pChanged, pMaxDrPass);
    }
    return &t;
}

int scmUpdateNodeTransitive(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, COMBINE_EXC* pCombine) {
    if (pDag->reachMatrix == nullptr) {
        const int status = scmDagComputeNodeTransitive_exc(0, 0, pDag);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    uint32_t nodes[4];
    uint32_t count = 0;
    for (uint32_t m = 0; m < std::min(pCombine->count, 4u); ++m) {
        const uint32_t node = memberNode(pDag, pCombine->insts[m]);
        if (node != SCM_NONE) {
            nodes[count++] = node;
        }
    }
    const auto isMember = [&](uint32_t n) { return std::find(nodes, nodes + count, n) != nodes + count; };
    const auto unrelated = [&](uint32_t a, uint32_t b) { return !reaches(pDag, a, b) && !reaches(pDag, b, a); };
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = 0; j < count; ++j) {
            if (i == j) {
                continue;
            }
            const uint32_t other = nodes[j];
            for (const DAG_EDGE_EXC_tag* e = pDag->nodes[nodes[i]].predEdges; e != nullptr; e = e->nextPred) {
                const uint32_t p = e->fromNode;
                if (!isMember(p) && pDag->nodes[p].insts[0] != nullptr && unrelated(p, other)) {
                    const int status = addSequencingEdge(pDag, p, other);
                    if (status != SCM_STATUS_SUCCESS) {
                        return status;
                    }
                }
            }
            for (const DAG_EDGE_EXC_tag* e = pDag->nodes[nodes[i]].succEdges; e != nullptr; e = e->nextSucc) {
                const uint32_t s = e->toNode;
                if (!isMember(s) && unrelated(s, other)) {
                    const int status = addSequencingEdge(pDag, other, s);
                    if (status != SCM_STATUS_SUCCESS) {
                        return status;
                    }
                }
            }
        }
    }
    return scmDagComputeNodeTransitive_exc(0, 0, pDag);
}

void scmUpdateDRPassForCombineRecursively_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                              uint32_t node, uint32_t* pChanged, uint32_t* pMaxDrPass) {
    RaiseWalk walk{pDag, pSet, pChanged, pMaxDrPass};
    walk.stack.push(node);
    walk.run();
}

void scmUpdateDRPassForCombine_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, COMBINE_SET_EXC* pSet, COMBINE_EXC* pCombine,
                                   uint32_t* pChanged, uint32_t* pMaxDrPass) {
    RaiseWalk walk{pDag, pSet, pChanged, pMaxDrPass};
    walk.equalise(*pCombine);
    walk.run();
}

int scmInitCombine_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t, uint32_t, DAG_tag* pDag, COMBINE_SET_EXC* pSet) {
    int status = scmInitCombineSet_exc(pInfo, pSet);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        MIR_INST_EXC* pInst = pDag->nodes[n].insts[0];
        pInst->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmStaticCombineType_exc(pInst->opcodeWord);
    }
    for (uint32_t n = 0; n < pDag->nodeCount && status == SCM_STATUS_SUCCESS; ++n) {
        MIR_INST_EXC* pInst = pDag->nodes[n].insts[0];
        Members members;
        if (!startsFixedGroup(pInst) || outOfCensus(pInst) || liveRecord(pSet, pInst) != nullptr ||
            !chainFrom(pInst, members) || !inDag(pDag, members)) {
            continue;
        }
        const uint32_t index = scmGetNewCombine_exc(pInfo, pSet);
        if (index == SCM_NONE) {
            status = SCM_STATUS_OUT_OF_MEMORY;
        } else if (scmInitCombo_exc(pInfo, pSet, index, pInst) == 0) {
            scmFreeCombine_exc(&pSet->combos[index]);
        } else {
            status = scmUpdateNodeTransitive(pInfo, pDag, &pSet->combos[index]);
        }
    }
    if (status != SCM_STATUS_SUCCESS) {
        scmDestroyCombineSet_exc(pInfo, pSet);
    }
    return status;
}

namespace {

// The combining passes run when either of these pass-mask bits is set.
constexpr uint64_t kCombiningPasses = (1ull << 40) | (1ull << 49);

bool inFixedGroup(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirFlag(pInst, SCM_MIRF_PAIR) ||
           (scmMirContinuesBundle(pInst) && pInst->prevInst->partner == pInst);
}

// A group that could not become a combination stays as it is: its members join nothing.
bool joinsNothing(COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pInst) {
    return outOfCensus(pInst) || (liveRecord(pSet, pInst) == nullptr && inFixedGroup(pInst));
}

// The block combiner's state: the DR-pass repair's outs, and whether anything joined.
struct BlockCombiner {
    SCM_SHADER_INFO_EXC* pInfo;
    uint32_t routine;
    uint32_t block;
    DAG_tag* pDag;
    COMBINE_SET_EXC* pSet;
    uint32_t drChanged = 0;
    uint32_t maxDrPass = 0;
    bool combined = false;

    // The instruction's own record, opened for it; SCM_NONE when it cannot open one
    // (*pStatus 0x80000002 when no record could be had).
    uint32_t open(MIR_INST_EXC* pInst, int* pStatus) {
        const uint32_t index = scmGetNewCombine_exc(pInfo, pSet);
        if (index == SCM_NONE) {
            *pStatus = SCM_STATUS_OUT_OF_MEMORY;
            return SCM_NONE;
        }
        if (scmInitCombo_exc(pInfo, pSet, index, pInst) == 0) {
            scmFreeCombine_exc(&pSet->combos[index]);
            return SCM_NONE;
        }
        return index;
    }

    // The candidate (with its combination) joins combination `target`, reading `reg` of
    // the target's writer as `fwdType` (SCM_NONE: an independent merge): the limits, then
    // the operand types (whose accepted exchanges are made on the members), then the
    // merge where the checks placed it.
    bool join(uint32_t target, MIR_INST_EXC* pCandidate, uint32_t regType, uint32_t reg, uint32_t mode,
              uint32_t fwdType, int forward, int soleReader) {
        COMBINE_EXC* pTarget = &pSet->combos[target];
        uint32_t insertAt = SCM_NONE;
        uint32_t first = 0;
        uint32_t last = 0;
        uint32_t chosenType = 0;
        if (joinsNothing(pSet, pCandidate) ||
            scmCombineCheckLimitation_exc(pInfo, pDag, pSet, pTarget, pCandidate, regType, reg, mode,
                                          soleReader != 0 ? 1 : 0, &insertAt, &first, &last, &chosenType) == 0) {
            return false;
        }
        const uint32_t type = fwdType != 0 ? fwdType : chosenType;
        if (scmCheckSourceTypeLimitation_exc(pInfo, pDag, pSet, target, pCandidate, regType, reg, type,
                                             forward != 0 ? 1 : 0, soleReader != 0 ? 1 : 0, insertAt) == 0) {
            return false;
        }
        if (scmCombineAddInst_exc(pInfo, pDag, pSet, target, pCandidate, reg, type, forward, soleReader, insertAt,
                                  &drChanged, &maxDrPass) == nullptr) {
            return false;
        }
        combined = true;
        return true;
    }

    // From the node, up to three instructions that read the result of the one before
    // (a constant load only its only reader, through the bypass).
    int dependentChain(uint32_t node) {
        MIR_INST_EXC* pInst = pDag->nodes[node].insts[0];
        const uint32_t type = scmStaticCombineType_exc(pInst->opcodeWord);
        const bool load = isConstantLoad(pInst);
        const bool opens = type == SCM_COMBINE_PREALU || type == SCM_COMBINE_ALU || type == SCM_COMBINE_FMT ||
                           type == SCM_COMBINE_POST || (type == SCM_COMBINE_BYPMOV && load);
        if (!opens || inFixedGroup(pInst) || joinsNothing(pSet, pInst) || liveRecord(pSet, pInst) != nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        int status = SCM_STATUS_SUCCESS;
        const uint32_t index = open(pInst, &status);
        if (index == SCM_NONE) {
            return status;
        }
        uint32_t base = node;
        uint32_t added = 0;
        for (; added < 3; ++added) {
            uint32_t candidate = SCM_NONE;
            uint32_t reg = SCM_NONE;
            uint32_t regClass = 0;
            const int sole = scmFindInstructionToCombine_exc(pInfo, pDag, pSet, &pSet->combos[index],
                                                             &pDag->nodes[base], base, &candidate, &reg, &regClass,
                                                             load ? 0 : 1);
            if (candidate == SCM_NONE || (load && sole == 0)) {
                break;
            }
            MIR_INST_EXC* pWriter = pDag->nodes[base].insts[0];
            MIR_INST_EXC* pCandidate = pDag->nodes[candidate].insts[0];
            if (!join(index, pCandidate, pWriter->dst.regKind, reg, load ? 0 : 1,
                      load ? SCM_KIND_BYPASS : SCM_KIND_SFWD, load ? 0 : 1, sole)) {
                break;
            }
            base = candidate;
        }
        if (added == 0) {
            scmFreeCombine_exc(&pSet->combos[index]);
            return SCM_STATUS_SUCCESS;
        }
        return scmUpdateNodeTransitive(pInfo, pDag, &pSet->combos[index]);
    }

    // The last member that writes a general register, from which the combination's result
    // can be handed to another combination; SCM_NONE when the last member hands its own
    // on, or none writes one.
    uint32_t handingMember(const COMBINE_EXC& c) const {
        if (c.count == 0 || scmMirFlag(c.insts[c.count - 1], SCM_MIRF_COMBO_END)) {
            return SCM_NONE;
        }
        for (uint32_t m = c.count; m-- > 0;) {
            if (writesDestination(c.insts[m]) && c.insts[m]->dst.regKind == SCM_KIND_GENERAL) {
                return memberNode(pDag, c.insts[m]);
            }
        }
        return SCM_NONE;
    }

    // A combination (or the node alone) takes in the combination of a reader of its result.
    int mergeReader(uint32_t node) {
        MIR_INST_EXC* pInst = pDag->nodes[node].insts[0];
        const uint32_t type = scmStaticCombineType_exc(pInst->opcodeWord);
        if (scmMirFlag(pInst, SCM_MIRF_COMBO_END) || joinsNothing(pSet, pInst) || type == SCM_COMBINE_BYPMOV ||
            type == SCM_COMBINE_BYPBIT) {
            return SCM_STATUS_SUCCESS;
        }
        int status = SCM_STATUS_SUCCESS;
        const COMBINE_EXC* pOwn = liveRecord(pSet, pInst);
        const bool opened = pOwn == nullptr;
        const uint32_t index = opened ? open(pInst, &status) : pOwn->index;
        if (index == SCM_NONE) {
            return status;
        }
        const uint32_t base = handingMember(pSet->combos[index]);
        uint32_t candidate = SCM_NONE;
        uint32_t reg = SCM_NONE;
        uint32_t regClass = 0;
        const int sole = base == SCM_NONE ? 0
                                          : scmFindInstructionToCombine_exc(pInfo, pDag, pSet, &pSet->combos[index],
                                                                            &pDag->nodes[base], base, &candidate, &reg,
                                                                            &regClass, 0);
        MIR_INST_EXC* pCandidate = candidate == SCM_NONE ? nullptr : pDag->nodes[candidate].insts[0];
        const bool joined = pCandidate != nullptr && liveRecord(pSet, pCandidate) != nullptr &&
                            join(index, pCandidate, pDag->nodes[base].insts[0]->dst.regKind, reg, 0, 0, 0, sole);
        if (!joined) {
            if (opened) {
                scmFreeCombine_exc(&pSet->combos[index]);
            }
            return SCM_STATUS_SUCCESS;
        }
        return scmUpdateNodeTransitive(pInfo, pDag, &pSet->combos[index]);
    }

    // The census counted again for the DR passes the merges moved.
    int recount() {
        const uint32_t highest = std::max(pDag->drPassCount, maxDrPass);
        return scmCountDrPasses_exc(routine, block, pDag, highest);
    }
};

}  // namespace

int scmCombineInstructions_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, DAG_tag* pDag,
                               COMBINE_SET_EXC* pSet) {
    const BASIC_BLOCK& b = pInfo->programInfo->routines[routine].blocks[block];
    if ((pInfo->passMask & kCombiningPasses) == 0 || pDag->nodeCount == 0 || b.firstMir == nullptr ||
        b.firstMir == b.lastMir) {
        return SCM_STATUS_SUCCESS;
    }
    int status = pDag->reachMatrix == nullptr ? scmDagComputeNodeTransitive_exc(routine, block, pDag)
                                              : SCM_STATUS_SUCCESS;
    if (status == SCM_STATUS_SUCCESS && pSet->combos == nullptr) {
        status = scmInitCombine_exc(pInfo, routine, block, pDag, pSet);
    }
    BlockCombiner combiner{pInfo, routine, block, pDag, pSet};
    combiner.maxDrPass = pDag->drPassCount;
    for (uint32_t n = 0; n < pDag->nodeCount && status == SCM_STATUS_SUCCESS; ++n) {
        if (MIR_INST_EXC* pInst = pDag->nodes[n].insts[0]) {
            pInst->schedMore[SCM_SCHED_FLAGS] &= ~static_cast<uint32_t>(SCM_SCHED_FLAG_DR_RAISED);
            status = combiner.dependentChain(n);
        }
    }
    for (uint32_t n = 0; n < pDag->nodeCount && status == SCM_STATUS_SUCCESS; ++n) {
        status = pDag->nodes[n].insts[0] != nullptr ? combiner.mergeReader(n) : SCM_STATUS_SUCCESS;
    }
    if (status == SCM_STATUS_SUCCESS && combiner.combined) {
        status = combiner.recount();
    }
    return status;
}
