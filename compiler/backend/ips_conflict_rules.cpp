// The conflicts of one instruction being added to a block's IPS DAG: which instructions
// placed before it (in earlier nodes, or earlier in its own group) it must follow.
#include <cstdint>

#include "compiler/backend/ips_conflict_marks.h"
#include "compiler/backend/ips_pass_tables.h"
#include "compiler/backend/ips_placed_registers.h"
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

// The instruction at (node, slot) that conflicts are recorded for; the first failing
// status stops the recording.
//
// A conflict marked again right after it was marked is skipped: the collected list already
// holds one between the same two instructions with its latency (marks only append), the
// pass and the producer's check consumer were raised to the same values, and nothing the
// marking reads changes while one instruction's conflicts are marked. A vector read of
// one producer's channels, channel after channel, asks exactly that.
struct Consumer {
    // The producer of a mark, as the instruction or (with a null one) its place, and the
    // conflict's kind and register type.
    struct Mark {
        MIR_INST_EXC* pProducer;
        uint32_t producerNode;
        uint32_t producerSlot;
        uint32_t kind;
        uint32_t regType;
        bool operator==(const Mark&) const = default;
    };

    DAG_tag* pDag;
    uint32_t node;
    uint32_t slot;
    uint32_t* pPass;
    int status = SCM_STATUS_SUCCESS;
    bool marked = false;
    Mark last{};

    void after(MIR_INST_EXC* pProducer, uint32_t kind, uint32_t regType) {
        mark({pProducer, SCM_NONE, SCM_NONE, kind, regType});
    }
    void after(uint32_t producerNode, uint32_t producerSlot, uint32_t kind, uint32_t regType) {
        mark({nullptr, producerNode, producerSlot, kind, regType});
    }

private:
    void mark(const Mark& m) {
        if (status != SCM_STATUS_SUCCESS || (marked && m == last)) {
            return;
        }
        status = ips_conflict_marks::markConflict(pDag, m.pProducer, m.producerNode, m.producerSlot, node, slot,
                                                  m.kind, m.regType, pPass);
        marked = true;
        last = m;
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

// The newest instruction placed before (node, slot) that the test accepts (given the
// instruction and its place), as (node, slot); false when none.
template <typename F>
bool findNewestBefore(const DAG_tag* pDag, uint32_t node, uint32_t slot, F accepts, uint32_t* pNode,
                      uint32_t* pSlot) {
    for (uint32_t n = node + 1; n-- > 0;) {
        for (uint32_t s = n < node ? pDag->nodes[n].instCount : slot; s-- > 0;) {
            if (accepts(pDag->nodes[n].insts[s], n, s)) {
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
    const bool found =
        findNewestBefore(pDag, node, slot, [](const MIR_INST_EXC*, uint32_t, uint32_t) { return true; }, pNode, pSlot);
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

// The index of the placed instructions' registers when it holds exactly those placed before
// (node, slot); null when the placed instructions must be scanned.
const IpsPlacedRegisters* placedIndex(const DAG_tag* pDag, uint32_t node, uint32_t slot) {
    const IpsPlacedRegisters* pIndex = pDag->placedRegisters;
    return pIndex != nullptr && pIndex->answersFor(node, slot) ? pIndex : nullptr;
}

// The newest instruction placed before (node, slot) that writes the register channel.
bool findNearestWriter(DAG_tag* pDag, uint32_t node, uint32_t slot, uint32_t regNo, uint32_t mirKind, uint32_t* pNode,
                       uint32_t* pSlot) {
    if (const IpsPlacedRegisters* pIndex = placedIndex(pDag, node, slot)) {
        return pIndex->newestWriter(regNo, mirKind, pNode, pSlot);
    }
    const auto writes = [&](const MIR_INST_EXC* p, uint32_t, uint32_t) {
        return writesRegisterChannel(pDag->shaderInfo, p, regNo, mirKind);
    };
    return findNewestBefore(pDag, node, slot, writes, pNode, pSlot);
}

// A read of a register no table records (the outputs an emit sends, or a writer inserted
// after the tables were made): the nearest writer placed before it.
void afterNearestWriter(Consumer& consumer, uint32_t regNo, uint32_t mirKind, uint32_t regType) {
    uint32_t n = SCM_NONE;
    uint32_t s = SCM_NONE;
    if (findNearestWriter(consumer.pDag, consumer.node, consumer.slot, regNo, mirKind, &n, &s)) {
        consumer.after(n, s, SCM_CONFLICT_RAW, regType);
    }
}

// Calls visit(node, slot, writes, reads) for every instruction placed before (node, slot)
// that writes or reads the register channel, oldest first.
template <typename F>
void forEachPlacedToucher(DAG_tag* pDag, uint32_t node, uint32_t slot, uint32_t regNo, uint32_t mirKind, F visit) {
    if (const IpsPlacedRegisters* pIndex = placedIndex(pDag, node, slot)) {
        pIndex->forEachToucher(regNo, mirKind, visit);
        return;
    }
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    forEachPlacedBefore(pDag, node, slot, [&](const MIR_INST_EXC* p, uint32_t n, uint32_t s) {
        const bool writes = writesRegisterChannel(pInfo, p, regNo, mirKind);
        const bool reads = readsRegisterChannel(pInfo, p, regNo, mirKind, true);
        if (writes || reads) {
            visit(n, s, writes, reads);
        }
    });
}

// The pass's index of the active tables; null when the tables are walked.
const IpsClassTables* indexedTables(DAG_tag* pDag) {
    return pDag->passTables != nullptr ? pDag->passTables->active(pDag->shaderInfo) : nullptr;
}

// Calls visit(definition) for every (definition, usage) pair by which the instruction reads
// the register, in the tables' order, until it returns false.
template <typename F>
void forEachReadDefinition(DAG_tag* pDag, uint32_t regNo, MIR_INST_EXC* pInst, F visit) {
    if (const IpsClassTables* pTables = indexedTables(pDag)) {
        pTables->readers().forEachDefinition(regNo, pInst, visit);
        return;
    }
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    uint32_t def = SCM_NONE;
    uint32_t usage = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, regNo, pInst, &def, &usage); found != 0 && visit(def);
         found = scmFindNextDefForUsage_exc(pInfo, regNo, pInst, &def, &usage)) {
    }
}

// Calls visit(instruction, kind) for the other real instructions of the instruction's block
// that write the register (SCM_CONFLICT_WAW) or read one of its definitions
// (SCM_CONFLICT_WAR), in the order of a walk over the register's definitions, each one
// followed by its usage chain.
template <typename F>
void forEachTouchInBlock(DAG_tag* pDag, uint32_t regNo, MIR_INST_EXC* pInst, F visit) {
    const auto inBlock = [&](MIR_INST_EXC* p, uint32_t kind) {
        if (scmIsRealMir(p) && p != pInst && sameBlock(p, pInst)) {
            visit(p, kind);
        }
    };
    const IpsClassTables* pTables = indexedTables(pDag);
    if (pTables != nullptr && pTables->forEachTouch(regNo, pInst, inBlock)) {
        return;
    }
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    uint32_t cursor = SCM_NONE;
    for (uint32_t d = scmFindNextDefForReg_exc(pInfo, regNo, &cursor); d != SCM_NONE;
         d = scmFindNextDefForReg_exc(pInfo, regNo, &cursor)) {
        inBlock(pDefs->definitions[d].defInst, SCM_CONFLICT_WAW);
        scmForEachUsage(pUses, pDefs->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef,
                        [&](uint32_t u) { inBlock(pUses->usages[u].useInst, SCM_CONFLICT_WAR); });
    }
}

// The block's first instruction is a branch target where flows join: everything after
// its node waits for it.
bool startsAtBranchTarget(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pFirst) {
    return pInfo->programInfo->hasCondFlow != 0 && pFirst->targetBlock != SCM_NONE;
}

// True dependences on one read register channel of the MIR kind.
void markRAW(Consumer& consumer, MIR_INST_EXC* pInst, uint32_t regNo, uint32_t mirKind) {
    DAG_tag* pDag = consumer.pDag;
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const uint32_t regType = selectClassOf(pInfo, mirKind);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    // The tables may not know the writer: one inserted after they were made (the index
    // loaders' additions, the zero moves of reads no definition reached). The nearest
    // writer placed before is followed too, unless a definition the tables give is that
    // very instruction (the same conflict again would change nothing).
    uint32_t n = SCM_NONE;
    uint32_t s = SCM_NONE;
    const bool untabled =
        regType <= CONFLICT_REG_PRED && findNearestWriter(pDag, consumer.node, consumer.slot, regNo, mirKind, &n, &s);
    const MIR_INST_EXC* pNearest = untabled ? pDag->nodes[n].insts[s] : nullptr;
    bool nearestFollowed = false;
    forEachReadDefinition(pDag, regNo, pInst, [&](uint32_t def) {
        MIR_INST_EXC* pDef = pDefs->definitions[def].defInst;
        if (scmIsRealMir(pDef) && pDef != pInst && sameBlock(pDef, pInst)) {
            consumer.after(pDef, SCM_CONFLICT_RAW, regType);
            nearestFollowed = nearestFollowed || pDef == pNearest;
        }
        return consumer.status == SCM_STATUS_SUCCESS;
    });
    if (untabled && !nearestFollowed) {
        consumer.after(n, s, SCM_CONFLICT_RAW, regType);
    }
}

// Output and anti dependences on one written register channel.
void addWAWAndWAR(Consumer& consumer, MIR_INST_EXC* pInst, uint32_t regType, uint32_t regNo) {
    DAG_tag* pDag = consumer.pDag;
    // Every definition of the register and every read of one: those of instructions after
    // this one are in no node yet and give nothing.
    forEachTouchInBlock(pDag, regNo, pInst, [&](MIR_INST_EXC* p, uint32_t kind) { consumer.after(p, kind, regType); });
    // The reads and writes the tables do not record: reads that no definition reached,
    // writes made after the tables (zero moves of such reads).
    if (regType <= CONFLICT_REG_PRED) {
        const uint32_t mirKind = regType == CONFLICT_REG_CRF ? SCM_KIND_GENERAL : SCM_KIND_PREDICATE;
        forEachPlacedToucher(pDag, consumer.node, consumer.slot, regNo, mirKind,
                             [&](uint32_t n, uint32_t s, bool writes, bool reads) {
                                 if (writes) {
                                     consumer.after(n, s, SCM_CONFLICT_WAW, regType);
                                 }
                                 if (reads) {
                                     consumer.after(n, s, SCM_CONFLICT_WAR, regType);
                                 }
                             });
    }
}

// True dependences: on the writers of every register channel the instruction reads, and
// the orders of the carry, the scratch memory and a branch target.
void checkRAW(Consumer& consumer, MIR_INST_EXC* pInst) {
    DAG_tag* pDag = consumer.pDag;
    const uint32_t node = consumer.node;
    const uint32_t slot = consumer.slot;
    uint32_t n = SCM_NONE;
    uint32_t s = SCM_NONE;
    // A carry reader reads what the nearest earlier carry writer left, next to it or not.
    if (readsCarry(pInst) &&
        findNewestBefore(
            pDag, node, slot, [](const MIR_INST_EXC* p, uint32_t, uint32_t) { return writesCarry(p); }, &n, &s)) {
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
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    // The index of the placed registers takes the reads walked here for the instruction's
    // placing, which walks the same reads.
    IpsPlacedRegisters* pPlaced = pDag->placedRegisters;
    if (pPlaced != nullptr) {
        pPlaced->startReads();
    }
    if (consumer.status == SCM_STATUS_SUCCESS) {
        consumer.status = forEachRegisterRead(
            pInfo, pInst,
            [&](uint32_t reg, uint32_t kind, bool tabled) {
                if (pPlaced != nullptr) {
                    pPlaced->noteRead(reg, kind);
                }
                if (tabled) {
                    markRAW(consumer, pInst, reg, kind);
                } else {
                    afterNearestWriter(consumer, reg, kind, CONFLICT_REG_CRF);
                }
                return consumer.status;
            },
            true);
        if (pPlaced != nullptr && consumer.status == SCM_STATUS_SUCCESS) {
            pPlaced->endReads(pInst);
        }
    }
    if (node > 0 && startsAtBranchTarget(pInfo, pDag->nodes[0].insts[0])) {
        consumer.after(0, 0, SCM_CONFLICT_WEAK, CONFLICT_REG_ORDER);
    }
}

// Write-after-write and write-after-read on every written channel of the destination.
void addDestinationConflicts(Consumer& consumer, MIR_INST_EXC* pInst) {
    SCM_SHADER_INFO_EXC* pInfo = consumer.pDag->shaderInfo;
    const MIR_DST_REG& dst = pInst->dst;
    auto write = [&](uint32_t regNo, uint32_t regType) {
        if (consumer.status == SCM_STATUS_SUCCESS) {
            addWAWAndWAR(consumer, pInst, regType, regNo);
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

// The orders that no register carries (the ordering table), after every instruction placed
// before this one.
void addOrders(Consumer& consumer, MIR_INST_EXC* pInst) {
    uint32_t n = SCM_NONE;
    uint32_t s = SCM_NONE;
    const MIR_INST_EXC* pPrevious = previousPlaced(consumer.pDag, consumer.node, consumer.slot, &n, &s);
    forEachOrder(
        consumer.pDag->shaderInfo, pInst, pPrevious, true,
        [&](uint32_t kind, uint32_t regType, auto accepts) { afterEvery(consumer, kind, regType, accepts); },
        [&](uint32_t kind, uint32_t regType) { consumer.after(n, s, kind, regType); });
}

}  // namespace

int scmMarkRAWConflictIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t, uint32_t regNo, uint32_t node,
                              uint32_t slot, uint32_t* pPass, uint32_t mirKind) {
    Consumer consumer{pDag, node, slot, pPass};
    markRAW(consumer, pInst, regNo, mirKind);
    return consumer.status;
}

int scmAddWAWAndWARIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t slot, uint32_t regType,
                           uint32_t* pPass, uint32_t regNo) {
    Consumer consumer{pDag, node, slot, pPass};
    addWAWAndWAR(consumer, pInst, regType, regNo);
    return consumer.status;
}

int scmCheckRAWIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t slot, uint32_t* pPass) {
    Consumer consumer{pDag, node, slot, pPass};
    checkRAW(consumer, pInst);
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
    checkRAW(consumer, pInst);
    addDestinationConflicts(consumer, pInst);
    if (consumer.status == SCM_STATUS_SUCCESS) {
        addOrders(consumer, pInst);
    }
    if (consumer.status == SCM_STATUS_SUCCESS && pDag->scheduleMode == 2) {
        consumer.status =
            scmAddConflictForRangesIPS_exc(routine, block, pDag, pInst, startsRange, endsRange, node, slot, pPass);
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pDag->shaderInfo, SCM_CLASS_GENERAL);
    return consumer.status;
}
