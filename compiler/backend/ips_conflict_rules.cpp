// The conflicts of one instruction being added to a block's IPS DAG: which instructions
// placed before it (in earlier nodes, or earlier in its own group) it must follow.
#include <algorithm>

#include "compiler/backend/scm_conflict_rules.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"

using namespace scm_conflict_rules;

namespace {

constexpr uint32_t kAccumulatorChainHead = 0x84070500;

// The instruction at (node, slot) that conflicts are recorded for; the first failing
// status stops the recording.
struct Consumer {
    DAG_tag* pDag;
    uint32_t node;
    uint32_t slot;
    uint32_t* pPass;
    int status = SCM_STATUS_SUCCESS;

    void after(MIR_INST_EXC* pProducer, uint32_t kind, uint32_t regType) {
        if (status == SCM_STATUS_SUCCESS) {
            status = scmMarkConflictIPS_exc(pDag, pProducer, SCM_NONE, SCM_NONE, node, slot, kind, regType, pPass);
        }
    }
    void after(uint32_t producerNode, uint32_t producerSlot, uint32_t kind, uint32_t regType) {
        if (status == SCM_STATUS_SUCCESS) {
            status =
                scmMarkConflictIPS_exc(pDag, nullptr, producerNode, producerSlot, node, slot, kind, regType, pPass);
        }
    }
};

// Calls visit(instruction, node, slot) for every instruction placed before (node, slot):
// the earlier nodes' and the node's own earlier members, oldest first.
template <typename F>
void forEachPlacedBefore(const DAG_tag* pDag, uint32_t node, uint32_t slot, F visit) {
    for (uint32_t n = 0; n <= node; ++n) {
        const uint32_t count = n < node ? pDag->nodes[n].instCount : slot;
        for (uint32_t s = 0; s < count; ++s) {
            visit(pDag->nodes[n].insts[s], n, s);
        }
    }
}

// The newest instruction placed before (node, slot) that the test accepts, as (node, slot);
// false when none.
template <typename F>
bool findNewestBefore(const DAG_tag* pDag, uint32_t node, uint32_t slot, F accepts, uint32_t* pNode,
                      uint32_t* pSlot) {
    for (uint32_t n = node + 1; n-- > 0;) {
        for (uint32_t s = n < node ? pDag->nodes[n].instCount : slot; s-- > 0;) {
            if (accepts(pDag->nodes[n].insts[s])) {
                *pNode = n;
                *pSlot = s;
                return true;
            }
        }
    }
    return false;
}

// The instruction placed right before (node, slot), null at the block's start.
MIR_INST_EXC* previousPlaced(const DAG_tag* pDag, uint32_t node, uint32_t slot, uint32_t* pNode, uint32_t* pSlot) {
    const bool found = findNewestBefore(pDag, node, slot, [](const MIR_INST_EXC*) { return true; }, pNode, pSlot);
    return found ? pDag->nodes[*pNode].insts[*pSlot] : nullptr;
}

// Conflicts of the consumer, of the kind, on every instruction placed before it that the
// test accepts.
template <typename F>
void afterEvery(Consumer& consumer, uint32_t kind, uint32_t regType, F accepts) {
    forEachPlacedBefore(consumer.pDag, consumer.node, consumer.slot,
                        [&](const MIR_INST_EXC* p, uint32_t n, uint32_t s) {
                            if (accepts(p)) {
                                consumer.after(n, s, kind, regType);
                            }
                        });
}

// A read of a register no table records (the outputs an emit sends, or a writer inserted
// after the tables were made): the nearest writer placed before it.
void afterNearestWriter(Consumer& consumer, uint32_t regNo, uint32_t mirKind, uint32_t regType) {
    SCM_SHADER_INFO_EXC* pInfo = consumer.pDag->shaderInfo;
    uint32_t n = SCM_NONE;
    uint32_t s = SCM_NONE;
    if (findNewestBefore(
            consumer.pDag, consumer.node, consumer.slot,
            [&](const MIR_INST_EXC* p) { return writesRegisterChannel(pInfo, p, regNo, mirKind); }, &n, &s)) {
        consumer.after(n, s, SCM_CONFLICT_RAW, regType);
    }
}

// The block's first instruction is a branch target where flows join: everything after
// its node waits for it.
bool startsAtBranchTarget(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pFirst) {
    return pInfo->programInfo->hasCondFlow != 0 && pFirst->targetBlock != SCM_NONE;
}

// Write-after-write and write-after-read on every written channel of the destination.
void addDestinationConflicts(Consumer& consumer, MIR_INST_EXC* pInst) {
    SCM_SHADER_INFO_EXC* pInfo = consumer.pDag->shaderInfo;
    const MIR_DST_REG& dst = pInst->dst;
    auto write = [&](uint32_t regNo, uint32_t regType) {
        if (consumer.status == SCM_STATUS_SUCCESS) {
            consumer.status = scmAddWAWAndWARIPS_exc(consumer.pDag, pInst, consumer.node, consumer.slot, regType,
                                                     consumer.pPass, regNo);
        }
        return consumer.status;
    };
    const bool indexed = scmIsRelativeKind(dst.regKind);
    if (writesDestination(pInst) && pInst->opcodeWord != EU_ITMS && !indexed && dst.regKind != SCM_KIND_FIXED_4) {
        const uint32_t regType = selectClassOf(pInfo, dst.regKind);
        forEachChannel(dst.regNo, conflictWriteChannels(pInst), [&](uint32_t reg) { return write(reg, regType); });
    }
    // Indexed destinations, written or stored to: every register the index may reach.
    if (dst.regKind == SCM_KIND_REG_INDEXED) {
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
        scmForEachIndexedOutputReg(pInfo, pInst, [&](uint32_t reg) { write(reg, CONFLICT_REG_CRF); });
    } else if (dst.regKind == SCM_KIND_XSHARP_INDEXED) {
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
        write(scmXSharpBaseReg(pInfo, dst.indexReg), CONFLICT_REG_CRF);
    }
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_PREDICATE);
        for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
            write(reg, CONFLICT_REG_PRED);
        }
    }
}

// The orders of memory, barriers, emits, the scratch memory, the carry, the transcendental
// unit and the accumulator.
void addOperationOrders(Consumer& consumer, MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    const uint32_t word = pInst->opcodeWord;
    const auto isWord = [](uint32_t w) { return [w](const MIR_INST_EXC* p) { return p->opcodeWord == w; }; };
    if (word == EU_ITMS) {
        afterEvery(consumer, SCM_CONFLICT_WAR, CONFLICT_REG_ITM, isWord(EU_ITML));
        // Two stores to one slot keep their order, whatever stands between them.
        afterEvery(consumer, SCM_CONFLICT_WAW, CONFLICT_REG_ITM,
                   [&](const MIR_INST_EXC* p) { return p->opcodeWord == EU_ITMS && !differentSlots(p, pInst); });
    }
    if (writesCarry(pInst)) {
        afterEvery(consumer, SCM_CONFLICT_WAR, CONFLICT_REG_ORDER, [](const MIR_INST_EXC* p) { return readsCarry(p); });
        afterEvery(consumer, SCM_CONFLICT_WAW, CONFLICT_REG_ORDER,
                   [](const MIR_INST_EXC* p) { return writesCarry(p); });
        return;
    }
    const auto sync = isWord(EU_SYNC);
    const auto smEx = isWord(EU_SM_EX);
    const auto gmSync = isWord(EU_GM_SYNC);
    const auto gmEx = isWord(EU_GM_EX);
    const auto shared = [](const MIR_INST_EXC* p) { return isSharedMemory(opcodeOf(p)); };
    const auto memory = [](const MIR_INST_EXC* p) { return isMemory(opcodeOf(p)); };
    const auto sameSlotMemory = [&](const MIR_INST_EXC* p) {
        return isMemory(opcodeOf(p)) && resourceSlot(p) == resourceSlot(pInst);
    };
    const auto prevSlot = [](const MIR_INST_EXC* p) {
        return p->prevInst != nullptr ? resourceSlot(p->prevInst) : SCM_NONE;
    };
    const auto order = [&](auto accepts) { afterEvery(consumer, SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, accepts); };
    if (isEmission(opcode)) {
        order([](const MIR_INST_EXC* p) { return isEmission(opcodeOf(p)); });
    }
    if (isOrderedReduction(pInst)) {
        order([&](const MIR_INST_EXC* p) { return isOrderedReduction(p) && resourceSlot(p) == resourceSlot(pInst); });
    } else if (word == EU_SYNC) {
        order([&](const MIR_INST_EXC* p) { return smEx(p) || sync(p) || shared(p) || memory(p); });
    } else if (word == EU_GM_SYNC) {
        order([&](const MIR_INST_EXC* p) { return sync(p) || memory(p); });
    } else if (isSharedMemory(opcode)) {
        order([&](const MIR_INST_EXC* p) { return smEx(p) || sync(p) || shared(p); });
    } else if (word == EU_SM_EX) {
        order([&](const MIR_INST_EXC* p) { return sync(p) || shared(p); });
    } else if (word == EU_GM_EX) {
        order([&](const MIR_INST_EXC* p) {
            return gmSync(p) || sync(p) || (gmEx(p) && prevSlot(p) == prevSlot(pInst)) || sameSlotMemory(p);
        });
    } else if (isMemory(opcode)) {
        order([&](const MIR_INST_EXC* p) {
            return gmSync(p) || sync(p) || (gmEx(p) && prevSlot(p) == resourceSlot(pInst)) || sameSlotMemory(p);
        });
    }
    if (isTranscendental(opcode)) {
        afterEvery(consumer, SCM_CONFLICT_WEAK, CONFLICT_REG_TRANSCENDENTAL,
                   [](const MIR_INST_EXC* p) { return isTranscendental(opcodeOf(p)); });
    }
    uint32_t n = SCM_NONE;
    uint32_t s = SCM_NONE;
    const MIR_INST_EXC* pPrevious = previousPlaced(consumer.pDag, consumer.node, consumer.slot, &n, &s);
    if ((word == kAccumulatorChainHead || word == EU_IMAC24 || word == EU_IMAC16) && pPrevious != nullptr &&
        (pPrevious->opcodeWord & kUsesAccumulator) != 0) {
        consumer.after(n, s, SCM_CONFLICT_WAR, CONFLICT_REG_ORDER);
    }
}

// The orders every instruction is checked for: kills and emits after the writers of the
// live-lanes predicate, flow instructions after everything, the emits of newer pixel
// shaders after every JUMP, readers of a link register after its writers.
void addFlowOrders(Consumer& consumer, MIR_INST_EXC* pInst) {
    SCM_SHADER_INFO_EXC* pInfo = consumer.pDag->shaderInfo;
    const uint32_t opcode = opcodeOf(pInst);
    const uint32_t word = pInst->opcodeWord;
    const auto order = [&](auto accepts) { afterEvery(consumer, SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, accepts); };
    if (opcode == 0x1803 || opcode == 0x1805 || opcode == 0x1808 || opcode == 0x1809 || opcode == 0x180E) {
        order([](const MIR_INST_EXC* p) {
            return writesDestination(p) && p->dst.regKind == SCM_KIND_PREDICATE && p->dst.regNo == kEmitPredicate;
        });
    }
    if ((word & kFlowBit) != 0 || word == EU_JUMP) {
        order([](const MIR_INST_EXC*) { return true; });
    }
    const bool newerPixelShader = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL &&
                                  scmShaderMajor(pInfo->shaderVersion) >= 4;
    if (newerPixelShader && word >= EU_EMITMSK && word <= EU_EMITCLR) {
        order([](const MIR_INST_EXC* p) { return p->opcodeWord == EU_JUMP; });
    }
    if (pInst->src[0].regKind == SCM_KIND_LINK) {
        afterEvery(consumer, SCM_CONFLICT_WEAK, CONFLICT_REG_ORDER,
                   [](const MIR_INST_EXC* p) { return p->dst.regKind == SCM_KIND_LINK; });
    }
}

}  // namespace

int scmMarkRAWConflictIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t, uint32_t regNo, uint32_t node,
                              uint32_t slot, uint32_t* pPass, uint32_t mirKind) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const uint32_t regType = selectClassOf(pInfo, mirKind);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    Consumer consumer{pDag, node, slot, pPass};
    uint32_t def = SCM_NONE;
    uint32_t usage = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, regNo, pInst, &def, &usage);
         found != 0 && consumer.status == SCM_STATUS_SUCCESS;
         found = scmFindNextDefForUsage_exc(pInfo, regNo, pInst, &def, &usage)) {
        MIR_INST_EXC* pDef = pDefs->definitions[def].defInst;
        if (scmIsRealMir(pDef) && pDef != pInst && sameBlock(pDef, pInst)) {
            consumer.after(pDef, SCM_CONFLICT_RAW, regType);
        }
    }
    // The tables may not know the writer: one inserted after they were made (the index
    // loaders' additions, the zero moves of reads no definition reached).
    if (regType <= CONFLICT_REG_PRED) {
        afterNearestWriter(consumer, regNo, mirKind, regType);
    }
    return consumer.status;
}

int scmAddWAWAndWARIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t slot, uint32_t regType,
                           uint32_t* pPass, uint32_t regNo) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    Consumer consumer{pDag, node, slot, pPass};
    // Every definition of the register and every read of one: those of instructions after
    // this one are in no node yet and give nothing.
    uint32_t cursor = SCM_NONE;
    for (uint32_t d = scmFindNextDefForReg_exc(pInfo, regNo, &cursor); d != SCM_NONE;
         d = scmFindNextDefForReg_exc(pInfo, regNo, &cursor)) {
        const DEFINITION_EXC& definition = pDefs->definitions[d];
        if (scmIsRealMir(definition.defInst) && definition.defInst != pInst && sameBlock(definition.defInst, pInst)) {
            consumer.after(definition.defInst, SCM_CONFLICT_WAW, regType);
        }
        for (uint32_t u = definition.firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            MIR_INST_EXC* pUser = pUses->usages[u].useInst;
            if (scmIsRealMir(pUser) && pUser != pInst && sameBlock(pUser, pInst)) {
                consumer.after(pUser, SCM_CONFLICT_WAR, regType);
            }
        }
    }
    // The reads and writes the tables do not record: reads that no definition reached,
    // writes made after the tables (zero moves of such reads).
    if (regType <= CONFLICT_REG_PRED) {
        const uint32_t mirKind = regType == CONFLICT_REG_CRF ? SCM_KIND_GENERAL : SCM_KIND_PREDICATE;
        forEachPlacedBefore(pDag, node, slot, [&](const MIR_INST_EXC* p, uint32_t n, uint32_t s) {
            if (writesRegisterChannel(pInfo, p, regNo, mirKind)) {
                consumer.after(n, s, SCM_CONFLICT_WAW, regType);
            }
            if (readsRegisterChannel(pInfo, p, regNo, mirKind, true)) {
                consumer.after(n, s, SCM_CONFLICT_WAR, regType);
            }
        });
    }
    return consumer.status;
}

int scmCheckRAWIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t slot, uint32_t* pPass) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    Consumer consumer{pDag, node, slot, pPass};
    uint32_t n = SCM_NONE;
    uint32_t s = SCM_NONE;
    // A carry reader reads what the nearest earlier carry writer left, next to it or not.
    if (readsCarry(pInst) &&
        findNewestBefore(pDag, node, slot, [](const MIR_INST_EXC* p) { return writesCarry(p); }, &n, &s)) {
        consumer.after(n, s, SCM_CONFLICT_RAW, CONFLICT_REG_ORDER);
    }
    const MIR_INST_EXC* pPrevious = previousPlaced(pDag, node, slot, &n, &s);
    if (pInst->opcodeWord == EU_ITMS && pPrevious != nullptr && pPrevious->opcodeWord == EU_ITMS) {
        consumer.after(n, s, SCM_CONFLICT_RAW, CONFLICT_REG_ITM);
    }
    if (pInst->opcodeWord == EU_ITML) {
        afterEvery(consumer, SCM_CONFLICT_RAW, CONFLICT_REG_ITM,
                   [&](const MIR_INST_EXC* p) { return p->opcodeWord == EU_ITMS && !differentSlots(p, pInst); });
    }
    if (consumer.status == SCM_STATUS_SUCCESS) {
        consumer.status = forEachRegisterRead(
            pInfo, pInst,
            [&](uint32_t reg, uint32_t kind, bool tabled) {
                if (tabled) {
                    return scmMarkRAWConflictIPS_exc(pDag, pInst, 0, reg, node, slot, pPass, kind);
                }
                afterNearestWriter(consumer, reg, kind, CONFLICT_REG_CRF);
                return consumer.status;
            },
            true);
    }
    if (node > 0 && startsAtBranchTarget(pInfo, pDag->nodes[0].insts[0])) {
        consumer.after(0, 0, SCM_CONFLICT_WEAK, CONFLICT_REG_ORDER);
    }
    return consumer.status;
}

int scmAddConflictForRangesIPS_exc(uint32_t, uint32_t, DAG_tag* pDag, MIR_INST_EXC*, int startsRange, int endsRange,
                                   uint32_t node, uint32_t slot, uint32_t* pPass) {
    Consumer consumer{pDag, node, slot, pPass};
    for (uint32_t i = 0; endsRange != 0 && i < pDag->rangeStartCount; ++i) {
        consumer.after(pDag->rangeStarts[i].node, pDag->rangeStarts[i].slot, SCM_CONFLICT_SEQUENCING,
                       CONFLICT_REG_ORDER);
    }
    for (uint32_t i = 0; startsRange != 0 && i < pDag->rangeEndCount; ++i) {
        consumer.after(pDag->rangeEnds[i].node, pDag->rangeEnds[i].slot, SCM_CONFLICT_SEQUENCING, CONFLICT_REG_ORDER);
    }
    return consumer.status;
}

int scmBuildConflictForInstructionIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, MIR_INST_EXC* pInst,
                                          int startsRange, int endsRange, uint32_t node, uint32_t slot,
                                          uint32_t* pPass) {
    Consumer consumer{pDag, node, slot, pPass};
    consumer.status = scmCheckRAWIPS_exc(pDag, pInst, node, slot, pPass);
    addDestinationConflicts(consumer, pInst);
    if (consumer.status == SCM_STATUS_SUCCESS) {
        addOperationOrders(consumer, pInst);
    }
    if (consumer.status == SCM_STATUS_SUCCESS) {
        addFlowOrders(consumer, pInst);
    }
    if (consumer.status == SCM_STATUS_SUCCESS && pDag->scheduleMode == 2) {
        consumer.status =
            scmAddConflictForRangesIPS_exc(routine, block, pDag, pInst, startsRange, endsRange, node, slot, pPass);
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pDag->shaderInfo, SCM_CLASS_GENERAL);
    return consumer.status;
}
