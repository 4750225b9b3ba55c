#include "compiler/backend/dependent_combining.h"

#include "compiler/backend/combine_layouts.h"
#include "compiler/backend/combine_limit_checks.h"
#include "compiler/backend/fmad_splitting.h"
#include "compiler/backend/ips_node_merge.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"

namespace {

constexpr uint32_t kPassBitInter = 40;
constexpr uint32_t kPassBitStatic = 49;
constexpr uint32_t kStaticChainMerges = 3;

// The condition predicates an svccWriter sets, in the order the sweep tries them.
constexpr uint32_t kConditionPredicates[] = {0x1410, 0x1414, 0x1418, 0x141C, 0x1420};

uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord); }

bool inRange(uint32_t value, uint32_t first, uint32_t last) { return value >= first && value <= last; }

bool isConstantLoad(const MIR_INST_EXC* pInst) { return inRange(opcodeOf(pInst), 0x1000, 0x1007); }


bool isConditionPredicate(uint32_t reg) { return inRange(reg, 0x1410, 0x1420); }

bool isRelativeKind(uint32_t kind) { return kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED; }

bool isMarker(const MIR_INST_EXC* pInst) { return reinterpret_cast<uintptr_t>(pInst) >= SCM_MIR_MARKER_3; }

// Register types whose value is never forwarded from this producer.
bool forwardable(uint32_t kind) {
    return !(isRelativeKind(kind) || kind == SCM_KIND_FIXED_5 || kind == SCM_KIND_BYPASS || kind == SCM_KIND_OPB ||
             kind == SCM_KIND_SFWD || kind == SCM_KIND_LOOP_COUNTER || kind == SCM_KIND_INDEX_COUNTER);
}

// The register-file destination types of inter combining's producers.
bool isRegisterKind(uint32_t kind) { return kind == SCM_KIND_GENERAL || kind == SCM_KIND_HARDWARE; }

uint32_t classOfMode(uint32_t mode) { return mode == 2 ? SCM_CLASS_PREDICATE : SCM_CLASS_GENERAL; }

uint32_t conflictTypeOfClass(uint32_t registerClass) {
    return registerClass == SCM_CLASS_PREDICATE ? CONFLICT_REG_PRED : CONFLICT_REG_CRF;
}

// The channels of the forwarded register: one per repetition, wrapping inside its group of
// four; a multiply-accumulate or a condition predicate forwards channel 0 only.
uint32_t channelCount(const MIR_INST_EXC* pProducer, uint32_t reg) {
    if (scmIsMultiplyAccumulate(opcodeOf(pProducer)) || isConditionPredicate(reg)) {
        return 1;
    }
    return pProducer->repeatNo < 4 ? pProducer->repeatNo + 1 : 4;
}

uint32_t definitionAt(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pProducer, uint32_t reg, uint32_t c) {
    const uint32_t def = scmFindDefForInst_exc(pInfo, scmRegChannelOf(reg, c), pProducer, 1);
    return def < pInfo->programInfo->activeDefs->count ? def : SCM_NONE;
}

// Calls visit(usage record) for every usage of the definition.
template <typename F>
void forEachUsage(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, F visit) {
    const DEFINITIONS_LIST_EXC& defs = *pInfo->programInfo->activeDefs;
    const USES_LIST_EXC& uses = *pInfo->programInfo->activeUses;
    for (uint32_t u = defs.definitions[def].firstUse; u != SCM_NONE && u < uses.count; u = uses.usages[u].nextUseOfDef) {
        visit(uses.usages[u]);
    }
}

// Whether the instruction reads another definition of the definition's web.
bool readsOtherDefinitionOfWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, const MIR_INST_EXC* pReader) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t web = pProgram->activeDefs->definitions[def].defWeb;
    if (web >= pProgram->activeWebs->count) {
        return false;
    }
    bool reads = false;
    for (uint32_t d = pProgram->activeWebs->webs[web].firstDef; d != SCM_NONE && d < pProgram->activeDefs->count;
         d = pProgram->activeDefs->definitions[d].nextDefInWeb) {
        if (d != def) {
            forEachUsage(pInfo, d, [&](const USAGE_EXC& usage) { reads = reads || usage.useInst == pReader; });
        }
    }
    return reads;
}

// The counted sources of the instruction that name the register (or a channel of its group
// of four).
uint32_t readingSources(const MIR_INST_EXC* pInst, uint32_t reg, uint32_t registerClass) {
    uint32_t count = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        const bool inClass = registerClass == SCM_CLASS_PREDICATE ? src.regKind == SCM_KIND_PREDICATE
                                                                  : isRegisterKind(src.regKind);
        count += scmCombineReadsSource(pInst, s) && inClass && scmRegQuad(src.regNo) == scmRegQuad(reg);
    }
    return count;
}

COMBINE_INFO_EXC_tag* groupAt(SCM_SHADER_INFO_EXC* pInfo, uint32_t index) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    return index < pProgram->combineInfoUsed ? &pProgram->combineInfo[index] : nullptr;
}

uint32_t groupOf(const MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_COMBINE_INDEX]; }

// Where the DAG has the instruction: its position before the current merges moved it.
NODE_INST_INDEX_tag dagPlace(const MIR_INST_EXC* pInst) {
    return {pInst->sched[SCM_SCHED_DAG_NODE_NO_SAVED], pInst->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED]};
}

bool nodeInSet(const uint32_t* pSet, uint32_t node) { return pSet != nullptr && (pSet[node / 32] >> (node % 32) & 1u); }

// The nodes a search must not close a cycle with: the node the walk stands at and, in a
// static chain, every node already joined to it. A consumer that one of them reaches through
// two different successors would, merged, sit both before and after the nodes in between.
struct SearchScope {
    const uint32_t* nodes;
    uint32_t count;
};

bool closesCycle(const DAG_tag* pDag, SearchScope scope, uint32_t consumerNode) {
    for (uint32_t i = 0; i < scope.count; ++i) {
        if (scope.nodes[i] < pDag->nodeCount && nodeInSet(pDag->nodes[scope.nodes[i]].reachAgain, consumerNode)) {
            return true;
        }
    }
    return false;
}

// Whether the reader stands before the producer in the block: it reads the value a loop
// carries round from the producer's last run. Forwarding would hand it this run's value, and
// merging the two nodes would close a cycle in the DAG.
bool readsCarriedValue(const DAG_tag* pDag, uint32_t producerNode, uint32_t consumerNode) {
    return producerNode < pDag->nodeCount && consumerNode < pDag->nodeCount && producerNode != consumerNode &&
           nodeInSet(pDag->nodes[consumerNode].reach, producerNode);
}

// The consumer kinds allowed before a node whose single RAW successor is an FMAD.
bool feedsFmadAllowed(const MIR_INST_EXC* pConsumer, bool transcendentalAllowed) {
    const uint32_t opcode = opcodeOf(pConsumer);
    return opcode == 0x0000 || (transcendentalAllowed && inRange(opcode, 0x0D00, 0x0DFF)) ||
           (pConsumer->opcodeWord & EU_ATTR_SAMPLE) != 0 || inRange(opcode, 0x1120, 0x11B0) ||
           inRange(opcode, 0x1810, 0x18E0);
}

// An I/O emit's word names its index (source 2) by general register number only: the index
// cannot be forwarded.
bool forwardsEmitIndex(const COMBINE_CREATE_PARAM_tag& param) {
    const MIR_INST_EXC* pConsumer = param.consumer;
    return inRange(opcodeOf(pConsumer), 0x180A, 0x180D) && pConsumer->src[2].regKind == SCM_KIND_GENERAL &&
           scmRegQuad(pConsumer->src[2].regNo) == scmRegQuad(param.fwdRegNo);
}

bool consumerNodeAllowed(const DAG_tag* pDag, const COMBINE_CREATE_PARAM_tag& param, uint32_t consumerNode,
                         bool transcendentalAllowed) {
    if (forwardsEmitIndex(param)) {
        return false;
    }
    const uint32_t producerNode = dagPlace(param.producer).node;
    if (consumerNode < pDag->nodeCount && producerNode < pDag->nodeCount &&
        (!scmNodeHoldsOneGroup(pDag, consumerNode) || !scmNodeHoldsOneGroup(pDag, producerNode))) {
        return false;
    }
    if (param.isStatic != 0 || consumerNode >= pDag->nodeCount ||
        (pDag->nodes[consumerNode].succFlags & SCM_SUCC_FMAD) == 0) {
        return true;
    }
    return feedsFmadAllowed(param.consumer, transcendentalAllowed);
}

// The producer's value in one register as its usages show it: whether every channel (up to
// the repeat count) has a definition at the producer, and whether one source of one
// instruction reads all of it (that reader, null when nothing reads the value, and source).
struct ValueReaders {
    bool defined;
    bool single;
    MIR_INST_EXC* consumer;
    uint32_t source;
};

// The usage walk; the register class of the mode is left selected.
ValueReaders readersOf(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pProducer, uint32_t mode, uint32_t reg) {
    const uint32_t registerClass = classOfMode(mode);
    scmSetRegisterAllocType_exc(pInfo, registerClass);
    MIR_INST_EXC* pConsumer = nullptr;
    uint32_t source = SCM_NONE;
    bool single = true;
    for (uint32_t c = 0; c < channelCount(pProducer, reg); ++c) {
        const uint32_t def = definitionAt(pInfo, pProducer, reg, c);
        if (def == SCM_NONE) {
            return {false, false, nullptr, SCM_NONE};
        }
        uint32_t usages = 0;
        forEachUsage(pInfo, def, [&](const USAGE_EXC& usage) {
            ++usages;
            // A use outside the instruction list (the end of the shader reading the live
            // lanes) is a reader the forwarding would lose; so is a read through anything
            // but one of the counted sources.
            if (usages > 1 || isMarker(usage.useInst) || usage.useSrcIndex > 2 ||
                (pConsumer != nullptr && (usage.useInst != pConsumer || usage.useSrcIndex != source))) {
                single = false;
                return;
            }
            const MIR_INST_EXC* pUser = usage.useInst;
            if (pUser->routineNo != pProducer->routineNo || pUser->blockNo != pProducer->blockNo ||
                isRelativeKind(pUser->src[usage.useSrcIndex].regKind) || readsOtherDefinitionOfWeb(pInfo, def, pUser)) {
                single = false;
                return;
            }
            pConsumer = usage.useInst;
            source = usage.useSrcIndex;
        });
        if (!single) {
            return {true, false, nullptr, SCM_NONE};
        }
    }
    // The tables keep one usage of a register per reading instruction: a second source
    // reading the same register is seen in the instruction itself.
    if (pConsumer != nullptr && readingSources(pConsumer, reg, registerClass) > 1) {
        return {true, false, nullptr, SCM_NONE};
    }
    return {true, true, pConsumer, source};
}

// The attempt with its single consumer, checked; accepted into *pParam.
bool trySingleConsumer(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam, SearchScope scope,
                       const ValueReaders& readers) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    if (isConstantLoad(pParam->producer)) {
        pParam->isStatic = 0;
    }
    if (readers.consumer == nullptr) {
        return false;
    }
    COMBINE_CREATE_PARAM_tag attempt = *pParam;
    attempt.singleUse = 1;
    attempt.consumer = readers.consumer;
    // Every usage of the value is this reader's read through that one source: the mask the
    // usages give, as scmFillUsageSrcIndexMask_exc would fill it (its class is selected).
    attempt.useSrcMask = 1u << readers.source;
    const uint32_t consumerNode = dagPlace(readers.consumer).node;
    if (readsCarriedValue(pDag, dagPlace(pParam->producer).node, consumerNode) ||
        !consumerNodeAllowed(pDag, attempt, consumerNode, true) || scmCheckCombineLimitation_exc(pInfo, &attempt) == 0 ||
        closesCycle(pDag, scope, consumerNode)) {
        return false;
    }
    *pParam = attempt;
    return true;
}

// Several readers: the read-after-write conflicts of the producer in the selected class,
// the lowest passing node first and, inside it, the last passing conflict.
bool tryConflictConsumers(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam, SearchScope scope,
                          uint32_t registerClass) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    MIR_INST_EXC* pProducer = pParam->producer;
    const NODE_INST_INDEX_tag from = dagPlace(pProducer);
    if (from.node >= pDag->nodeCount) {
        return false;
    }
    pParam->singleUse = 0;
    const uint32_t regType = conflictTypeOfClass(registerClass);
    uint32_t bestNode = SCM_NONE;
    uint32_t keptOpcode = pProducer->opcodeWord;
    uint32_t keptClass = scmMirStaticType(pProducer);
    for (const DAG_EDGE_EXC_tag* pEdge = pDag->nodes[from.node].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        for (uint32_t i = pEdge->firstConflict; i != SCM_NONE && i < pDag->edgeConflictCount;
             i = pDag->edgeConflicts[i].next) {
            const DAG_EDGE_CONFLICT& conflict = pDag->edgeConflicts[i];
            if (conflict.kind != SCM_CONFLICT_RAW || conflict.regType != regType || conflict.fromNode != from.node ||
                conflict.fromSlot != from.slot || conflict.toNode >= pDag->nodeCount || conflict.toSlot >= 4 ||
                (bestNode != SCM_NONE && conflict.toNode > bestNode)) {
                continue;
            }
            MIR_INST_EXC* pConsumer = pDag->nodes[conflict.toNode].insts[conflict.toSlot];
            if (pConsumer == nullptr) {
                continue;
            }
            COMBINE_CREATE_PARAM_tag attempt = *pParam;
            attempt.consumer = pConsumer;
            if (!consumerNodeAllowed(pDag, attempt, conflict.toNode, false) ||
                scmFillUsageSrcIndexMask_exc(pInfo, &attempt) == 0 || scmCheckCombineLimitation_exc(pInfo, &attempt) == 0 ||
                closesCycle(pDag, scope, conflict.toNode)) {
                continue;
            }
            *pParam = attempt;
            bestNode = conflict.toNode;
            keptOpcode = pProducer->opcodeWord;
            keptClass = scmMirStaticType(pProducer);
        }
    }
    if (bestNode == SCM_NONE) {
        return false;
    }
    // A later candidate's check may have exchanged MOV and FMOV again.
    pProducer->opcodeWord = keptOpcode;
    pProducer->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = keptClass;
    return true;
}

void findForRegister(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam, SearchScope scope, NODE_INST_INDEX_tag* pFound) {
    *pFound = {SCM_NONE, SCM_NONE};
    const ValueReaders readers = readersOf(pDag->shaderInfo, pParam->producer, pParam->mode, pParam->fwdRegNo);
    if (!readers.defined) {
        return;
    }
    const bool found = readers.single ? trySingleConsumer(pDag, pParam, scope, readers)
                                      : tryConflictConsumers(pDag, pParam, scope, classOfMode(pParam->mode));
    if (found && groupOf(pParam->consumer) != groupOf(pParam->producer)) {
        *pFound = dagPlace(pParam->consumer);
    }
}

void findConsumer(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam, SearchScope scope, NODE_INST_INDEX_tag* pFound) {
    *pFound = {SCM_NONE, SCM_NONE};
    const MIR_INST_EXC* pProducer = pParam->producer;
    if (scmWritesDestination(pProducer) && forwardable(pProducer->dst.regKind)) {
        pParam->mode = pParam->isStatic != 0 ? pProducer->dst.regKind : 0;
        pParam->fwdRegNo = pProducer->dst.regNo;
        findForRegister(pDag, pParam, scope, pFound);
    }
    if (pFound->node != SCM_NONE || pParam->isStatic == 0 || !scmMirFlag(pProducer, SCM_MIRF_SETS_CC)) {
        return;
    }
    for (uint32_t reg : kConditionPredicates) {
        pParam->mode = 2;
        pParam->fwdRegNo = reg;
        findForRegister(pDag, pParam, scope, pFound);
        if (pFound->node != SCM_NONE) {
            return;
        }
    }
}

COMBINE_CREATE_PARAM_tag attemptFor(MIR_INST_EXC* pProducer, uint32_t isStatic) {
    COMBINE_CREATE_PARAM_tag param;
    scmClearRecord(&param);
    param.producer = pProducer;
    param.isStatic = isStatic;
    param.fwdRegNo = SCM_NONE;
    param.fwdRegType = -1;
    return param;
}

// The instructions a node holds at one moment: at most one per slot.
struct NodeInstructions {
    MIR_INST_EXC* insts[SCM_COMBINE_MEMBERS];
    uint32_t count;
};

// The instructions the node holds now (a merge adds to them while the walk goes on).
NodeInstructions nodeInstructions(const DAG_tag* pDag, uint32_t node) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    NodeInstructions held{};
    if ((n.state & SCM_DAG_NODE_VALID) == 0) {
        return held;
    }
    for (uint32_t s = 0; s < n.instCount && s < SCM_COMBINE_MEMBERS; ++s) {
        if (n.insts[s] != nullptr) {
            held.insts[held.count++] = n.insts[s];
        }
    }
    return held;
}

bool startsStaticChain(const MIR_INST_EXC* pInst) {
    const uint32_t slot = scmMirStaticType(pInst);
    if (scmMirFlag(pInst, SCM_MIRF_PAIR) || slot == SCM_SLOT_NONE || slot == SCM_SLOT_BYPBIT || slot == SCM_SLOT_BR) {
        return false;
    }
    return slot != SCM_SLOT_BYPMOV || isConstantLoad(pInst);
}

// The nodes a static chain joined: the walk's node first, then at most one per merge.
struct ChainNodes {
    uint32_t nodes[1 + kStaticChainMerges];
    uint32_t count;
};

// A static chain from x: up to three merges, each consumer the next producer. The joined
// nodes in *pChain, which holds the walk's node on entry.
void staticChain(DAG_tag* pDag, uint32_t node, MIR_INST_EXC* pInst, ChainNodes* pChain) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    MIR_INST_EXC* pX = pInst;
    for (uint32_t merge = 0; merge < kStaticChainMerges; ++merge) {
        const uint32_t group = scmGetCombineInfoIndexForInst_exc(pInfo, pX);
        if (group == SCM_NONE) {
            return;
        }
        COMBINE_CREATE_PARAM_tag param = attemptFor(pX, 1);
        NODE_INST_INDEX_tag found{};
        findConsumer(pDag, &param, {pChain->nodes, pChain->count}, &found);
        if (found.node == SCM_NONE) {
            return;
        }
        // The commit moves the consumer into the walk's node: its DAG node is taken before.
        const uint32_t consumerNode = found.node;
        if (scmAddSrcCombineToDstCombine_exc(pInfo, &param) != static_cast<int32_t>(group)) {
            return;
        }
        if (consumerNode != node) {
            pChain->nodes[pChain->count++] = consumerNode;
        }
        pX = param.consumer;
    }
}

int mergeInto(DAG_tag* pDag, uint32_t node, const uint32_t* pOthers, uint32_t count, uint32_t* pChanged) {
    if (count == 0) {
        return SCM_STATUS_SUCCESS;
    }
    if (scmMergeDAGNodesIPS_exc(pDag, node, pOthers, count) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (pChanged != nullptr) {
        *pChanged = 1;
    }
    return SCM_STATUS_SUCCESS;
}

// The producer of an inter attempt from x: x alone (given a group of its own), or the last
// member of x's combo that writes a register; null when x offers none.
MIR_INST_EXC* interProducer(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    if (groupOf(pInst) == SCM_NONE) {
        return scmGetCombineInfoIndexForInst_exc(pInfo, pInst) != SCM_NONE ? pInst : nullptr;
    }
    const COMBINE_INFO_EXC_tag* pGroup = groupAt(pInfo, groupOf(pInst));
    const uint32_t comboIndex = pInst->sched[SCM_SCHED_COMBO_INDEX];
    if (pGroup == nullptr || comboIndex >= pGroup->comboCount) {
        return nullptr;
    }
    const COMBO_INFO_EXC& combo = pGroup->combo[comboIndex];
    if (combo.lastMember >= pGroup->memberCount || scmMirFlag(pGroup->member[combo.lastMember], SCM_MIRF_COMBO_END)) {
        return nullptr;
    }
    for (int32_t m = combo.lastMember; m >= combo.firstMember; --m) {
        MIR_INST_EXC* pMember = pGroup->member[m];
        if (scmWritesDestination(pMember) && isRegisterKind(pMember->dst.regKind)) {
            return pMember;
        }
    }
    return nullptr;
}

// Calls visit(x) for every instruction of every node holding instructions, as the node held
// them when the walk reached it; a non-zero status ends the walk with it.
template <typename F>
int forEachNodeInstruction(DAG_tag* pDag, F visit) {
    for (uint32_t node = 0; node < pDag->nodeCount; ++node) {
        const NodeInstructions held = nodeInstructions(pDag, node);
        for (uint32_t i = 0; i < held.count; ++i) {
            const int status = visit(node, held.insts[i]);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmIsDstInstOnlyHasOneUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pProducer, uint32_t, uint32_t mode,
                                    uint32_t reg, MIR_INST_EXC** ppConsumer, uint32_t* pSingleUse, uint32_t* pClass) {
    const ValueReaders readers = readersOf(pInfo, pProducer, mode, reg);
    *pClass = classOfMode(mode);
    *ppConsumer = readers.consumer;
    *pSingleUse = readers.single ? 1 : 0;
    return readers.defined ? 1 : 0;
}

int scmFillUsageSrcIndexMask_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam) {
    scmSetRegisterAllocType_exc(pInfo, classOfMode(pParam->mode));
    const MIR_INST_EXC* pConsumer = pParam->consumer;
    const bool alone = pParam->singleUse == 0 && pParam->isStatic == 0;
    const COMBINE_INFO_EXC_tag* pGroup = groupAt(pInfo, groupOf(pConsumer));
    const uint32_t combo = pConsumer->sched[SCM_SCHED_COMBO_INDEX];
    const auto inConsumersCombo = [&](const MIR_INST_EXC* pUser) {
        if (pGroup == nullptr || isMarker(pUser)) {
            return false;
        }
        for (uint32_t m = 0; m < pGroup->memberCount; ++m) {
            if (pGroup->member[m] == pUser) {
                return pUser->sched[SCM_SCHED_COMBO_INDEX] == combo;
            }
        }
        return false;
    };
    pParam->useSrcMask = 0;
    bool sharedRead = false;
    for (uint32_t c = 0; c < channelCount(pParam->producer, pParam->fwdRegNo); ++c) {
        const uint32_t def = definitionAt(pInfo, pParam->producer, pParam->fwdRegNo, c);
        if (def == SCM_NONE) {
            continue;
        }
        forEachUsage(pInfo, def, [&](const USAGE_EXC& usage) {
            if (usage.useInst == pConsumer) {
                if (usage.useSrcIndex <= 2) {
                    pParam->useSrcMask |= 1u << usage.useSrcIndex;
                }
            } else if (alone && inConsumersCombo(usage.useInst)) {
                sharedRead = true;
            }
        });
    }
    // A consumer that reads the value through none of its sources has nothing to forward.
    return !sharedRead && pParam->useSrcMask != 0 ? 1 : 0;
}

int scmUpdateDUAfterCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam) {
    scmSetRegisterAllocType_exc(pInfo, classOfMode(pParam->mode));
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    for (uint32_t c = 0; c < channelCount(pParam->producer, pParam->fwdRegNo); ++c) {
        const uint32_t def = definitionAt(pInfo, pParam->producer, pParam->fwdRegNo, c);
        if (def == SCM_NONE) {
            continue;
        }
        // Removing a usage unlinks the instruction's earlier ones too: start over each time.
        for (bool removed = true; removed;) {
            removed = false;
            const USES_LIST_EXC& uses = *pProgram->activeUses;
            for (uint32_t u = pProgram->activeDefs->definitions[def].firstUse; u != SCM_NONE && u < uses.count;
                 u = uses.usages[u].nextUseOfDef) {
                if (uses.usages[u].useInst == pParam->consumer) {
                    scmRemoveUsageFromWeb_exc(pInfo, pProgram->activeDefs->definitions[def].defWeb, def, u);
                    removed = true;
                    break;
                }
            }
        }
    }
    return 1;
}

int32_t scmAddSrcCombineToDstCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam) {
    const uint32_t consumerIndex = scmGetCombineInfoIndexForInst_exc(pInfo, pParam->consumer);
    const uint32_t producerIndex = scmGetCombineInfoIndexForInst_exc(pInfo, pParam->producer);
    const int32_t scratchIndex = scmBeginFindValidComboAndInstructionSequence_exc(pInfo);
    if (consumerIndex == SCM_NONE || producerIndex == SCM_NONE || scratchIndex < 0) {
        if (scratchIndex >= 0) {
            scmEndFindValidComboAndInstructionSequence_exc(pInfo, scratchIndex);
        }
        return -1;
    }
    // Taking a record may move the set: the records are looked up after.
    COMBINE_INFO_EXC_tag* pProducerGroup = groupAt(pInfo, producerIndex);
    COMBINE_INFO_EXC_tag* pConsumerGroup = groupAt(pInfo, consumerIndex);
    COMBINE_INFO_EXC_tag* pScratch = groupAt(pInfo, static_cast<uint32_t>(scratchIndex));
    if (scmGenerateCheckingCombine_exc(pInfo, pProducerGroup, pConsumerGroup, pScratch, pParam) == 0) {
        scmEndFindValidComboAndInstructionSequence_exc(pInfo, scratchIndex);
        return -1;
    }
    scmCopyCombineInfo_exc(pInfo, pProducerGroup, pScratch);
    scmFreeCombineInfo_exc(pConsumerGroup, 1);
    scmEndFindValidComboAndInstructionSequence_exc(pInfo, scratchIndex);
    const bool dependent = pParam->fwdRegNo != SCM_NONE;
    if (dependent && scmUpdateDUAfterCombine_exc(pInfo, pParam) == 0) {
        return -1;
    }
    if (pInfo->programInfo->combineMode == 3) {
        for (uint32_t m = 0; m < pProducerGroup->memberCount; ++m) {
            pProducerGroup->member[m]->partner = m + 1 < pProducerGroup->memberCount ? pProducerGroup->member[m + 1] : nullptr;
        }
    }
    return static_cast<int32_t>(producerIndex);
}

void scmFindDependentInstructionToCombineInternal_exc(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam, uint32_t node,
                                                      NODE_INST_INDEX_tag* pFound) {
    findForRegister(pDag, pParam, {&node, 1}, pFound);
}

void scmFindDependentInstructionToCombine_exc(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam, uint32_t node,
                                              NODE_INST_INDEX_tag* pFound) {
    findConsumer(pDag, pParam, {&node, 1}, pFound);
}

int scmFindDependentStaticCombine_exc(uint32_t, uint32_t, DAG_tag* pDag, uint32_t* pChanged) {
    return forEachNodeInstruction(pDag, [&](uint32_t node, MIR_INST_EXC* pInst) {
        if (!startsStaticChain(pInst)) {
            return SCM_STATUS_SUCCESS;
        }
        ChainNodes chain{{node}, 1};
        staticChain(pDag, node, pInst, &chain);
        return mergeInto(pDag, node, chain.nodes + 1, chain.count - 1, pChanged);
    });
}

int scmFindDependentInterCombine_exc(uint32_t, uint32_t, DAG_tag* pDag, uint32_t* pChanged) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    return forEachNodeInstruction(pDag, [&](uint32_t node, MIR_INST_EXC* pInst) {
        const uint32_t slot = scmMirStaticType(pInst);
        if (scmMirFlag(pInst, SCM_MIRF_COMBO_END) || slot == SCM_SLOT_BYPMOV || slot == SCM_SLOT_BYPBIT) {
            return SCM_STATUS_SUCCESS;
        }
        MIR_INST_EXC* pProducer = interProducer(pInfo, pInst);
        if (pProducer == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        const uint32_t group = groupOf(pProducer);
        COMBINE_CREATE_PARAM_tag param = attemptFor(pProducer, 0);
        NODE_INST_INDEX_tag found{};
        findConsumer(pDag, &param, {&node, 1}, &found);
        if (found.node == SCM_NONE || scmAddSrcCombineToDstCombine_exc(pInfo, &param) != static_cast<int32_t>(group)) {
            return SCM_STATUS_SUCCESS;
        }
        return found.node != node ? mergeInto(pDag, node, &found.node, 1, pChanged) : SCM_STATUS_SUCCESS;
    });
}

int scmDoDependentInstructionCombine_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t m,
                                         uint32_t* pChanged) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    if (pChanged != nullptr) {
        *pChanged = 0;
    }
    int status = SCM_STATUS_SUCCESS;
    const auto keepFirstFailure = [&status](int result) {
        if (status == SCM_STATUS_SUCCESS) {
            status = result;
        }
    };
    if ((pInfo->passMask >> kPassBitStatic & 1u) != 0 && (m == 0 || m == 2)) {
        keepFirstFailure(scmFindDependentStaticCombine_exc(routine, block, pDag, pChanged));
    }
    if ((pInfo->passMask >> kPassBitInter & 1u) != 0 && m != 0) {
        keepFirstFailure(scmFindDependentInterCombine_exc(routine, block, pDag, pChanged));
        keepFirstFailure(scmResolveFMADToInterCombinedFMULFADD_exc(routine, block, pDag, pChanged));
    }
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    return status;
}
