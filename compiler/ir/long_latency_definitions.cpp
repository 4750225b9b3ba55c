/*
 * Keeps the table of register channels that slow producers deliver late, and answers which of
 * those results may still be pending at a point. Building the table walks the producers once.
 * After that, each instruction is turned into a short list of events, and those events set and
 * clear bits, one per table entry, in caller-supplied vectors. Two clients run on top: a statistic
 * that counts waits on samples block by block, and a fixed point over blocks and calls. Both
 * rebuild the one shared table in the program info first, so bit numbers taken from an earlier
 * build mean nothing afterwards.
 */
#include "compiler/ir/long_latency_definitions.h"

#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"

namespace {

constexpr uint32_t kKindLirGeneral = 16;
constexpr uint32_t kLastCountedOpcode = 0x17FF;
constexpr uint32_t kShaderVertex = 0xFFFE;
constexpr uint32_t kTargetFetchesLate = 17;

// Every function here works on this one list, so a rebuild by one caller replaces the entries all
// others index.
DRDEFINITIONS_LIST_EXC& drList(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->drDefs; }

// Within the range, even opcodes read and odd ones write: 0x1120 is a read, 0x1121 a write.
bool isSharedMemoryRead(uint32_t opcode) { return opcode >= 0x1120 && opcode <= 0x113F && opcode % 2 == 0; }
bool isSharedMemoryWrite(uint32_t opcode) { return opcode >= 0x1121 && opcode <= 0x113F && opcode % 2 == 1; }
bool isInputFetch(uint32_t opcode) { return scmOpcodeIn(opcode, EU_ILD, EU_ILD_IVOL); }
// EU_SAMP_EX is kept out although the family test may accept it; scmIsDRCountedWriter leaves it
// out as well, so the two must stay in step.
bool isSample(const MIR_INST_EXC* pInst) {
    return scmIsSampleFamily(scmMirOpcode(pInst)) && pInst->opcodeWord != EU_SAMP_EX;
}

bool isRegisterKind(uint32_t kind) {
    return kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED || kind == kKindLirGeneral ||
           kind == SCM_KIND_XSHARP_INDEXED;
}

// The tests run from specific to general and the last line is the fallback: a producer matched by
// none of them gets SCM_DR_MEMORY, so a new kind of producer needs its own test before that line.
uint8_t drKindOf(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD) {
        return SCM_DR_SCRATCH;
    }
    if (isSample(pInst)) {
        return SCM_DR_SAMPLE;
    }
    if (isInputFetch(opcode)) {
        return pInst->opcodeWord == EU_ILD_SGV ? SCM_DR_SYSTEM_VALUE_FETCH : SCM_DR_INPUT_FETCH;
    }
    return isSharedMemoryRead(opcode) ? SCM_DR_SHARED_MEMORY : SCM_DR_MEMORY;
}

// The channels one source reads, counted from its register.
uint32_t readChannels(const MIR_INST_EXC* pInst, uint32_t s) {
    // The result is a four-bit mask, bit c standing for the channel c places after the source's
    // register. The cases are tried in order, so the single-channel case wins over the masked ones
    // below it.
    const uint32_t opcode = scmMirOpcode(pInst);
    const MIR_SRC_REG& src = pInst->src[s];
    if (pInst->opcodeWord == EU_EMITCLR) {
        return 0xF;
    }
    // These sources read just the channel their register number names, hence mask 1 and a single
    // event.
    if ((src.chanSel & SCM_SRC_NO_REPLICATION) || pInst->opcodeWord == EU_LD || pInst->opcodeWord == EU_ITML ||
        pInst->opcodeWord == EU_IMUL32 ||
        (scmOpcodeIn(opcode, EU_CLD_IO, EU_INTP_PROG_LINEAR) && pInst->opcodeWord != EU_SM_RD_IND &&
         pInst->opcodeWord != EU_SM_WR_IND)) {
        return 1;
    }
    // For these opcodes operand 0 covers the channels in the instruction's own channel mask: a
    // mask of 0x5 gives reads of channels 0 and 2.
    if (s == 0 && (isSample(pInst) || pInst->opcodeWord == EU_EMIT || pInst->opcodeWord == EU_EMITCUT ||
                   scmOpcodeIn(opcode, EU_LDT, EU_GM_EX))) {
        return (scmMirFlagWord(pInst, 0) >> SCM_MIRF_CHANNEL_MASK) & 0xF;
    }
    const bool storedData = scmOpcodeIn(opcode, EU_STT, EU_STT_IND) || scmOpcodeIn(opcode, EU_STR, EU_STR_IND) ||
                            scmOpcodeIn(opcode, EU_STS, EU_STS_IND) || scmIsGmReduce(opcode);
    // Operand 1 of a store or reduction is the data, so only the channels in the memory mask
    // count; 0x3 means channels 0 and 1. Any other operand is taken to read all four, which can
    // report a read too many but not too few.
    return s == 1 && storedData ? scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4) : 0xF;
}

// Events beyond the array's bound are dropped. Three sources of four channels give at most 12
// reads, and a fetch of four registers gives 16 productions, so those 28 fit in the 48 places.
void add(SCM_DR_EVENTS* pEvents, SCM_DR_EVENT event) {
    if (pEvents->count < SCM_DR_MAX_EVENTS) {
        pEvents->items[pEvents->count++] = event;
    }
}

// Reads are added operand by operand, each with its operand number, because scmUpdateDRKill_exc
// later needs to match the exact operand against the usage table.
void addReads(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, SCM_DR_EVENTS* pEvents) {
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        if (!scmMirReadsSource(pInst, s)) {
            continue;
        }
        // An indexed source with bit 0 of srcChanFlags set yields no event: it fails the test
        // below and is not of the kind the other branch accepts.
        const bool phaseInput = src.regKind == SCM_KIND_REG_INDEXED && (src.srcChanFlags & 1);
        if ((src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_REG_INDEXED || src.regKind == kKindLirGeneral) &&
            !phaseInput) {
            const uint32_t lir = scmMirToLirNumber(pInfo, pInst, src.regKind, src.regNo, 1);
            const uint32_t channels = readChannels(pInst, s);
            // A register without a hardware number comes back as SCM_NONE; the loop condition then
            // skips it before any channel is added to that value.
            for (uint32_t c = 0; c < 4 && lir != SCM_NONE; ++c) {
                if ((channels >> c) & 1) {
                    add(pEvents, {SCM_DR_READ, scmRegChannelOf(lir, c), s, c, 0});
                }
            }
        } else if (src.regKind == SCM_KIND_XSHARP_INDEXED && src.secondaryKind != SCM_KIND_ABSOLUTE_BASE) {
            // Here the register being read is the index, not the source itself. It is therefore
            // looked up as a general register whatever the source's kind, and only its one channel
            // is read.
            const uint32_t lir = scmMirToLirNumber(pInfo, pInst, SCM_KIND_GENERAL, src.indexBase, 1);
            if (lir != SCM_NONE) {
                add(pEvents, {SCM_DR_READ, lir, s, 0, 0});
            }
        }
    }
}

// Instructions whose destination is also an input. Touching that register has to wait for a
// pending result just as a source read does, so addWrites reports them as SCM_DR_WRITE_READ.
bool readsOwnDestination(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    switch (pInst->opcodeWord) {
    case EU_ITMS:
    case EU_ST:
    case EU_SM_ST:
    case EU_FMAC:
    case EU_IMAC24:
    case EU_IMAC16:
    case EU_IMAC24I:
    case EU_IMAC16I: return true;
    default: return opcode == 0x0500 || isSharedMemoryWrite(opcode);
    }
}

// The channels the producer delivers late, counted from its destination register.
uint32_t producedChannels(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (isSample(pInst)) {
        return pInst->sampleMask & 0xF;
    }
    if (scmIsMaskedMemoryLoad(opcode)) {
        return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4);
    }
    // A count of n channels becomes the n lowest bits: 3 gives (1 << 3) - 1 = 0x7.
    return (1u << scmMirChannelCount(pInst)) - 1;
}

// Counts registers beyond the first, from 0 to 3, which is why the loops over it run with k <= the
// result and visit at least one register.
uint32_t extraRegisters(const MIR_INST_EXC* pInst) {
    return isInputFetch(scmMirOpcode(pInst)) ? scmMirFlagField(pInst, SCM_MIRF_VLOAD_EXTRA, 2) : 0;
}

// At most one of the three outcomes applies to a destination: read by its own instruction,
// produced late, or overwritten. The order of the tests decides for instructions that match more
// than one.
void addWrites(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, SCM_DR_EVENTS* pEvents) {
    if (!scmIsDRCountedWriter(pInst)) {
        return;
    }
    const uint32_t lir = scmMirToLirNumber(pInfo, pInst, pInst->dst.regKind, pInst->dst.regNo, 0);
    if (lir == SCM_NONE) {
        return;
    }
    // Tested before the producer case, so such an instruction never makes its destination pending.
    // It adds one event, for the register the destination names.
    if (readsOwnDestination(pInst)) {
        add(pEvents, {SCM_DR_WRITE_READ, lir, 0, 0, 0});
        return;
    }
    if (scmIsLongLatencyProducer(pInst)) {
        // A silent fetch adds neither a production nor an overwrite, so it leaves the pending
        // state of its destination as it was. Its table entries exist all the same, since
        // appendProducer does not ask this question.
        if (scmIsSilentInputFetch(pInfo, pInst)) {
            return;
        }
        const uint32_t channels = producedChannels(pInst);
        for (uint32_t k = 0; k <= extraRegisters(pInst); ++k) {
            for (uint32_t c = 0; c < 4; ++c) {
                if ((channels >> c) & 1) {
                    // Register numbers count channels, four to a register, so register k of the
                    // fetch starts 4 * k further on. appendProducer uses the same formula; if the
                    // two differed, the event would not find its entry.
                    add(pEvents, {SCM_DR_PRODUCE, scmRegChannelOf(lir + 4 * k, c), 0, c, k});
                }
            }
        }
        return;
    }
    for (uint32_t c = 0; c < scmMirChannelCount(pInst); ++c) {
        add(pEvents, {SCM_DR_OVERWRITE, scmRegChannelOf(lir, c), 0, c, 0});
    }
}

// Accepts a null vector so that callers tracking only the pending state can pass no decided
// vector.
void setBit(uint32_t* pVector, uint32_t d, bool on) {
    if (pVector == nullptr) {
        return;
    }
    if (on) {
        scmSetFlowBit(pVector, d);
    } else {
        scmClearFlowBit(pVector, d);
    }
}

// Adds one entry per delivered channel and chains them: a sample with mask 0x5 gives two linked
// entries, for channels 0 and 2. A producer whose destination has no hardware register adds
// nothing and keeps its old drKind.
int appendProducer(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    const uint32_t lir = scmMirToLirNumber(pInfo, pInst, pInst->dst.regKind, pInst->dst.regNo, 0);
    if (lir == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    pInst->drKind = drKindOf(pInst);
    // Starting from SCM_NONE for each producer keeps the chains of different producers apart.
    uint32_t chain = SCM_NONE;
    const uint32_t channels = producedChannels(pInst);
    for (uint32_t k = 0; k <= extraRegisters(pInst); ++k) {
        for (uint32_t c = 0; c < 4; ++c) {
            if (!((channels >> c) & 1)) {
                continue;
            }
            DR_DEFINITION_EXC* pRecord = scmPrepareDRDef(pInfo, &list);
            if (pRecord == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            // Both numbers are kept because events search by hardware register while the
            // definition and usage tables are searched by MIR register. lirReg has to be filled in
            // before the add below, which picks the bucket from it.
            pRecord->mirReg = scmRegChannelOf(pInst->dst.regNo + 4 * k, c);
            pRecord->lirReg = scmRegChannelOf(lir + 4 * k, c);
            pRecord->producer = pInst;
            scmAddDRDefToList_exc(pInfo, &list, &chain);
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Any kind of event counts as a touch, so overwriting or producing into a pending register forces
// a wait just as reading it does.
bool anyPendingTouched(SCM_SHADER_INFO_EXC* pInfo, const SCM_DR_EVENTS& events, const uint32_t* pPending) {
    for (uint32_t i = 0; i < events.count; ++i) {
        int multiple = 0;
        if (scmFindDRDefIndexByLirRegNo_exc(pInfo, events.items[i].lirReg, pPending, &multiple) != SCM_NONE) {
            return true;
        }
    }
    return false;
}

bool isEmpty(const uint32_t* pVector, uint32_t words) {
    for (uint32_t w = 0; w < words; ++w) {
        if (pVector[w] != 0) {
            return false;
        }
    }
    return true;
}

// Counts the waits of one block, starting from its C vector.
void countBlockPasses(SCM_SHADER_INFO_EXC* pInfo, const BLOCKFLOW_EXC& record, BASIC_BLOCK* pBlock, uint32_t* pWorking,
                      uint32_t words) {
    // The working vector is shared by all blocks, so it is refilled before anything else, even for
    // a block without instructions.
    std::memcpy(pWorking, record.vecC, words * sizeof(uint32_t));
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        return;
    }
    scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
        // With nothing pending no wait can arise, so the costly gathering of events is skipped.
        if (!isEmpty(pWorking, words)) {
            SCM_DR_EVENTS events;
            scmGetDREvents(pInfo, p, &events);
            if (anyPendingTouched(pInfo, events, pWorking)) {
                ++pInfo->drPassCounter;
                // One wait settles everything outstanding. After samples A and B, a read of A adds
                // 1 and clears both, so a following read of B adds nothing.
                std::memset(pWorking, 0, words * sizeof(uint32_t));
            }
        }
        // Done after the test above, so that a sample using an earlier sample's result counts the
        // wait first and only then makes its own channels pending.
        if (isSample(p)) {
            scmUpdateReachingDRForDRpass_exc(pInfo, pWorking, p);
        }
    });
}

}  // namespace

bool scmIsDRCountedWriter(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    // An opcode range with exceptions, then single opcodes and load groups accepted by name. An
    // instruction left out here produces no destination event at all, not even an overwrite.
    const bool counted = (opcode <= kLastCountedOpcode && pInst->opcodeWord != EU_BLR &&
                          pInst->opcodeWord != EU_SAMP_EX && pInst->opcodeWord != EU_SM_REDU &&
                          pInst->opcodeWord != EU_SM_REDU_IND) ||
                         pInst->opcodeWord == EU_MOVIMM || pInst->opcodeWord == EU_GM_REDUI ||
                         scmOpcodeIn(opcode, EU_LDT, EU_LDT_IND) || scmOpcodeIn(opcode, EU_LDR, EU_LDR_IND) ||
                         scmOpcodeIn(opcode, EU_LDS, EU_LDS_IND);
    // A counted opcode still needs a real register as its destination; an absolute base names none
    // whose pending state could change.
    return counted && isRegisterKind(pInst->dst.regKind) && pInst->dst.secondaryKind != SCM_KIND_ABSOLUTE_BASE;
}

bool scmIsSilentInputFetch(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    // Only the plain EU_ILD qualifies, and only the upper half of the version word is compared.
    // The exception needs both conditions: on the late-fetching target with a non-zero drControl
    // the fetch is silent again.
    return pInst->opcodeWord == EU_ILD && (pInfo->shaderVersion >> 16) == kShaderVertex &&
           !(pCompiler->targetId == kTargetFetchesLate && pCompiler->drControl == 0);
}

void scmGetDREvents(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, SCM_DR_EVENTS* pEvents) {
    pEvents->count = 0;
    // Reads go first so that an instruction which reads and rewrites one register resolves the old
    // result before it makes the new one pending.
    addReads(pInfo, pInst, pEvents);
    addWrites(pInfo, pInst, pEvents);
}

DR_DEFINITION_EXC* scmPrepareDRDef(SCM_SHADER_INFO_EXC* pInfo, DRDEFINITIONS_LIST_EXC* pList) {
    // The last prepared element was not added yet, so the same one is handed out again with its
    // contents untouched. Preparing twice without an add therefore does not use up two elements.
    if (pList->pool.used > pList->count) {
        return &pList->records[pList->count];
    }
    void* pElement = scmGetNextMemoryElement_exc(&pList->pool, pInfo, nullptr);
    if (pElement == nullptr) {
        return nullptr;
    }
    // The base address is taken afresh from the pool after each new element; do not hold a record
    // pointer across a call to this function.
    pList->records = static_cast<DR_DEFINITION_EXC*>(pList->pool.area);
    DR_DEFINITION_EXC* pRecord = &pList->records[pList->count];
    std::memset(pRecord, 0, sizeof *pRecord);
    return pRecord;
}

// The caller must have filled in lirReg, but the three links are set here. The entry's index
// becomes its bit number in every flow vector.
int scmAddDRDefToList_exc(SCM_SHADER_INFO_EXC*, DRDEFINITIONS_LIST_EXC* pList, uint32_t* pChain) {
    const uint32_t d = pList->count++;
    DR_DEFINITION_EXC& record = pList->records[d];
    record.nextInBucket = SCM_NONE;
    record.nextInChain = SCM_NONE;
    record.prevInChain = *pChain;
    // Buckets use the low eight bits, so registers 0x005 and 0x105 share bucket 5 and searches
    // must still compare lirReg. Appending at the tail keeps each bucket in table order, which
    // decides the entry scmFindDRDefIndexByLirRegNo_exc returns first.
    uint32_t* pLink = &pList->buckets[record.lirReg & 0xFF];
    while (*pLink != SCM_NONE) {
        pLink = &pList->records[*pLink].nextInBucket;
    }
    *pLink = d;
    if (*pChain != SCM_NONE) {
        pList->records[*pChain].nextInChain = d;
    }
    *pChain = d;
    return SCM_STATUS_SUCCESS;
}

int scmBuildDRDefsTable_exc(SCM_SHADER_INFO_EXC* pInfo, int, int samplesOnly) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    // Old heads would index entries of the previous build, so they are emptied before anything is
    // appended.
    for (uint32_t& head : list.buckets) {
        head = SCM_NONE;
    }
    list.count = 0;
    // Only the use count is reset; the pool's memory stays and is filled again from the start.
    list.pool.used = 0;
    list.records = static_cast<DR_DEFINITION_EXC*>(list.pool.area);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        int status = SCM_STATUS_SUCCESS;
        scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* p) {
            // The walk has no early exit here, so after a failure the remaining instructions are
            // passed over and the first error is kept for the return below.
            if (status == SCM_STATUS_SUCCESS && scmIsLongLatencyProducer(p) && (!samplesOnly || isSample(p))) {
                status = appendProducer(pInfo, p);
            }
        });
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmUpdateDRDefsFlow_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, const MIR_INST_EXC* pProducer,
                             uint32_t* pDecided, uint32_t* pPending, int branchEnd, int passMode) {
    DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    scmForEachDRDefOfLir(list, lirReg, [&](uint32_t d) {
        // If producers P and Q both define the register as entries 0 and 1, a write by Q decides
        // both and leaves only entry 1 pending: the later write hides P's result.
        const bool own = list.records[d].producer == pProducer;
        setBit(pDecided, d, true);
        setBit(pPending, d, own);
        // At a branch end the effect spreads to all channels of the producer. For another
        // producer's entry the whole chain stops being pending; for the own entry the other
        // channels are decided but keep their pending bits, since each gets its own event.
        if (branchEnd && !passMode) {
            scmForEachDRChainMember(list, d, [&](uint32_t e) {
                setBit(pDecided, e, true);
                if (!own) {
                    setBit(pPending, e, false);
                }
            });
        }
    });
}

int scmUpdateDRDefsFlowChange_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, int* pWasPending, uint32_t* pDecided,
                                  uint32_t* pPending, int branchEnd, int passMode) {
    DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    bool found = false;
    bool wasPending = false;
    scmForEachDRDefOfLir(list, lirReg, [&](uint32_t d) {
        found = true;
        // Pass mode only needs to know whether the register has an entry; the clearing happens
        // once, after the walk.
        if (passMode) {
            return;
        }
        // The old state has to be picked up before the bit is cleared below, and is collected over
        // all entries of the register.
        wasPending = wasPending || scmFlowBit(pPending, d);
        setBit(pDecided, d, true);
        setBit(pPending, d, false);
        if (branchEnd) {
            scmForEachDRChainMember(list, d, [&](uint32_t e) {
                setBit(pDecided, e, true);
                setBit(pPending, e, false);
            });
        }
    });
    if (passMode && found) {
        // Pass mode models a full wait: touching one tracked register settles every entry in the
        // table, not just those of that register.
        for (uint32_t d = 0; d < list.count; ++d) {
            setBit(pDecided, d, true);
            setBit(pPending, d, false);
        }
        return 1;
    }
    // A register without entries leaves the caller's flag alone, so it keeps the answer of the
    // last read that did have some.
    if (pWasPending != nullptr && found) {
        *pWasPending = wasPending ? 1 : 0;
    }
    return 0;
}

// Returns the lowest matching index, as buckets are in table order. The walk goes on after the
// first hit only to learn whether a second is pending.
uint32_t scmFindDRDefIndexByLirRegNo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, const uint32_t* pPending,
                                         int* pMultiple) {
    DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    uint32_t first = SCM_NONE;
    *pMultiple = 0;
    scmForEachDRDefOfLir(list, lirReg, [&](uint32_t d) {
        if (!scmFlowBit(pPending, d)) {
            return;
        }
        if (first == SCM_NONE) {
            first = d;
        } else {
            *pMultiple = 1;
        }
    });
    return first;
}

void scmUpdateReachingDR_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pPending, MIR_INST_EXC* pInst, int* pFoundPending) {
    SCM_DR_EVENTS events;
    scmGetDREvents(pInfo, pInst, &events);
    scmUpdateReachingDRByEvents(pInfo, pPending, pInst, events, pFoundPending);
}

void scmUpdateReachingDRByEvents(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pPending, const MIR_INST_EXC* pInst,
                                 const SCM_DR_EVENTS& events, int* pFoundPending) {
    // Stands in for a missing flag, so the rule that a pending hit stops further reads holds
    // within the instruction even when the caller does not ask for the result.
    int local = 0;
    int* pFound = pFoundPending != nullptr ? pFoundPending : &local;
    for (uint32_t i = 0; i < events.count; ++i) {
        const SCM_DR_EVENT& event = events.items[i];
        switch (event.kind) {
        case SCM_DR_READ:
        case SCM_DR_WRITE_READ:
            // Reads after the first pending hit leave their bits set, while productions and
            // overwrites still apply. A caller's flag carries over between calls, so it must be
            // reset before the next instruction if that one's reads are to count.
            if (*pFound != 1) {
                scmUpdateDRDefsFlowChange_exc(pInfo, event.lirReg, pFound, nullptr, pPending, 0, 0);
            }
            break;
        case SCM_DR_PRODUCE: scmUpdateDRDefsFlow_exc(pInfo, event.lirReg, pInst, nullptr, pPending, 0, 0); break;
        case SCM_DR_OVERWRITE:
            // Passes no flag, so an overwrite resolves the register without being reported as a
            // pending read.
            scmUpdateDRDefsFlowChange_exc(pInfo, event.lirReg, nullptr, nullptr, pPending, 0, 0);
            break;
        }
    }
}

void scmUpdateReachingDRForDRpass_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pPending, MIR_INST_EXC* pInst) {
    const uint32_t kind = pInst->dst.regKind;
    if (!isSample(pInst) || kind == kKindLirGeneral || !scmIsDRCountedWriter(pInst)) {
        return;
    }
    const uint32_t lir = scmMirToLirNumber(pInfo, pInst, kind, pInst->dst.regNo, 0);
    for (uint32_t c = 0; c < 4 && lir != SCM_NONE; ++c) {
        // Walks the sample mask channel by channel: 0x9 makes channels 0 and 3 pending and leaves
        // the entries of 1 and 2 alone.
        if ((pInst->sampleMask >> c) & 1) {
            scmUpdateDRDefsFlow_exc(pInfo, scmRegChannelOf(lir, c), pInst, nullptr, pPending, 0, 1);
        }
    }
}

int scmDRPassStatistics_exc(SCM_SHADER_INFO_EXC* pInfo) {
    pInfo->drPassCounter = 0;
    // Rebuilds the shared table with samples only; code that needs the other producers has to
    // build it again afterwards.
    int status = scmBuildDRDefsTable_exc(pInfo, 0, 1);
    // Without samples the counter stays 0 and no flow storage is prepared, so there is none to
    // free.
    if (status != SCM_STATUS_SUCCESS || drList(pInfo).count == 0) {
        return status;
    }
    const uint32_t bits = drList(pInfo).count;
    const uint32_t words = scmFlowWords(bits);
    status = scmPrepareRoutineOrder(pInfo, SCM_FLOW_REACHING);
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        status = scmPrepareFlowRecords(pInfo, r, words, SCM_FLOW_REACHING);
    }
    uint32_t* pWorking = status == SCM_STATUS_SUCCESS ? scmAllocateZeroedWords(pInfo->compilerInfo, words) : nullptr;
    // A failed preparation also arrives here, because the allocation is then skipped and the
    // pointer is null. Flow storage already prepared is freed on this path too.
    if (pWorking == nullptr) {
        scmFreeRoutineFlowSpace(pInfo);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        // Nothing is passed from block to block in this loop, so the order of the records does not
        // affect the count.
        for (uint32_t i = 0; i < pRoutine->flowInfo->count; ++i) {
            const BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[i];
            countBlockPasses(pInfo, record, scmBlockAt(pRoutine, static_cast<uint32_t>(record.blockIndex)), pWorking,
                             words);
        }
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pWorking);
    scmFreeRoutineFlowSpace(pInfo);
    return SCM_STATUS_SUCCESS;
}

BLOCKFLOW_EXC* scmGetBlockFlowIndex(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    return scmFlowRecordOf(scmRoutineAt(pInfo, routine), block);
}

namespace {

// Whether a usage of the producer's definition of the MIR register is (instruction, operand).
bool readsProducedValue(SCM_SHADER_INFO_EXC* pInfo, const DR_DEFINITION_EXC& record, const MIR_INST_EXC* pInst,
                        uint32_t operand) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    // Without the definition and usage tables no read can be matched, and the answer is false
    // rather than an error.
    if (pDefs == nullptr || pUses == nullptr) {
        return false;
    }
    bool found = false;
    scmForEachDefOfReg(pDefs, record.mirReg, [&](uint32_t d) {
        const DEFINITION_EXC& def = pDefs->definitions[d];
        // Several instructions may define the same MIR register; only the definition made by this
        // entry's own producer counts.
        if (def.defInst != record.producer) {
            return;
        }
        scmForEachUsage(pUses, def.firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) {
            found |= pUses->usages[u].useInst == pInst && pUses->usages[u].useSrcIndex == operand;
        });
    });
    return found;
}

}  // namespace

// Narrower than the register match of the other updates: an entry is marked only if this operand
// truly uses that producer's value. Both vectors are written without the null test of setBit, so
// both must be given.
void scmUpdateDRKill_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, const MIR_INST_EXC* pInst, uint32_t operand,
                         uint32_t* pVecA, uint32_t* pVecB) {
    const DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    scmForEachDRDefOfLir(list, lirReg, [&](uint32_t d) {
        if (readsProducedValue(pInfo, list.records[d], pInst, operand)) {
            scmSetFlowBit(pVecA, d);
            scmSetFlowBit(pVecB, d);
        }
    });
}

bool scmIsDRBranchEnd(const BASIC_BLOCK* pBlock) {
    const MIR_INST_EXC* pLast = pBlock != nullptr ? pBlock->lastMir : nullptr;
    // An empty block has no last instruction and counts as falling through.
    if (pLast == nullptr) {
        return false;
    }
    const uint32_t opcode = scmMirOpcode(pLast);
    return (opcode >= 0x1900 && opcode <= 0x1914) || (opcode >= 0x1920 && opcode <= 0x1923) ||
           pLast->opcodeWord == EU_BLR || pLast->opcodeWord == EU_JUMP;
}

void scmSummariseDRBlock(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t* pDecided, uint32_t* pPending) {
    // Taken once from the block's last instruction but applied to every event in the block, so in
    // a block ending in a branch even an early read settles the producer's whole chain.
    const int branchEnd = scmIsDRBranchEnd(pBlock) ? 1 : 0;
    scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
        if (p->opcodeWord == EU_NOP) {
            return;
        }
        SCM_DR_EVENTS events;
        scmGetDREvents(pInfo, p, &events);
        for (uint32_t i = 0; i < events.count; ++i) {
            const SCM_DR_EVENT& event = events.items[i];
            if (event.kind == SCM_DR_PRODUCE) {
                scmUpdateDRDefsFlow_exc(pInfo, event.lirReg, p, pDecided, pPending, branchEnd, 0);
            } else {
                // Bits are changed in program order, so the last event wins. A sample followed by
                // a read of its result ends decided and not pending; a sample without a later read
                // ends decided and pending.
                scmUpdateDRDefsFlowChange_exc(pInfo, event.lirReg, nullptr, pDecided, pPending, branchEnd, 0);
            }
        }
    });
}

namespace {

// The four vectors of one block in the CRF dependence analysis.
enum CrfVector { kCrfPending, kCrfDecided, kCrfReaching, kCrfRead, kCrfVectors };

// A routine's private block records: kCrfVectors vectors per block slot, then the
// routine's entry vector and a working vector.
struct CrfRoutine {
    // One allocation holds everything. With 3 slots and 2 words per vector it is (3 * 4 + 2) * 2 =
    // 28 words: the entry vector starts at word 24 and the working vector at word 26.
    uint32_t* vectors;
    // Zero for a routine without blocks, which then has no vectors; check it before using them.
    uint32_t slots;
};

// Solves which results may be pending at each block's start, over all routines together. Storage
// is allocated, each block is summarised once, and rounds of propagation follow until none adds a
// bit.
class CrfDependence {
public:
    // The vector length is fixed here from the table's size, so the table must be complete
    // beforehand and must not change while the object is in use.
    explicit CrfDependence(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo), words_(scmFlowWords(drList(pInfo).count)) {}

    int run() {
        int status = allocate();
        if (status == SCM_STATUS_SUCCESS) {
            summarise();
            // Ends because merging only ever adds bits to vectors of fixed size, so at some point
            // a round finds nothing new.
            while (propagate()) {
            }
        }
        release();
        return status;
    }

private:
    uint32_t* vector(uint32_t r, uint32_t block, CrfVector v) const {
        return routines_[r].vectors + (static_cast<size_t>(block) * kCrfVectors + v) * words_;
    }
    // Addresses the slot just past the last block. This works because kCrfPending is 0, so the
    // offset is exactly slots * kCrfVectors vectors.
    uint32_t* entry(uint32_t r) const { return vector(r, routines_[r].slots, kCrfPending); }
    uint32_t* scratch(uint32_t r) const { return entry(r) + words_; }

    int allocate() {
        void* pMemory = nullptr;
        const uint32_t count = info_->routineCount;
        if (scmAllocateCompilerMemory_exc(info_->compilerInfo, count * sizeof(CrfRoutine), &pMemory) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        routines_ = static_cast<CrfRoutine*>(pMemory);
        for (uint32_t r = 0; r < count; ++r) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info_, r);
            routines_[r].slots = pRoutine->blocks != nullptr ? pRoutine->blockSlots : 0;
            if (routines_[r].slots == 0) {
                continue;
            }
            routines_[r].vectors = scmAllocateZeroedWords(info_->compilerInfo,
                                                          (routines_[r].slots * kCrfVectors + 2) * words_);
            if (routines_[r].vectors == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    void release() {
        for (uint32_t r = 0; routines_ != nullptr && r < info_->routineCount; ++r) {
            scmFreeCompilerMemory_exc(info_->compilerInfo, routines_[r].vectors);
            routines_[r].vectors = nullptr;
        }
        scmFreeCompilerMemory_exc(info_->compilerInfo, routines_);
        routines_ = nullptr;
    }

    // Each block on its own; a read that consumes a producer's value also marks the
    // definition read.
    void summarise() {
        scmForEachLiveBlock(info_, [&](uint32_t r, BASIC_BLOCK* pBlock) {
            // The position in the routine's block array is the slot number, the same one
            // successors use in propagateBlock.
            const uint32_t b = static_cast<uint32_t>(pBlock - scmRoutineAt(info_, r)->blocks);
            scmSummariseDRBlock(info_, pBlock, vector(r, b, kCrfDecided), vector(r, b, kCrfPending));
            scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
                SCM_DR_EVENTS events;
                scmGetDREvents(info_, p, &events);
                for (uint32_t i = 0; i < events.count; ++i) {
                    if (events.items[i].kind == SCM_DR_READ) {
                        // Adds to the decided bits of the summary, so a consumed result does not
                        // flow on through the block from its start.
                        scmUpdateDRKill_exc(info_, events.items[i].lirReg, p, events.items[i].operand,
                                            vector(r, b, kCrfDecided), vector(r, b, kCrfRead));
                    }
                }
            });
        });
    }

    // Ors the source into the target; true when a bit was new.
    bool merge(uint32_t* pTarget, const uint32_t* pSource) const {
        bool changed = false;
        for (uint32_t w = 0; w < words_; ++w) {
            // Compared before the or below, which would hide the difference. Target 0101 and
            // source 0110 give the new bit 0010, so the result is true and the target becomes
            // 0111.
            changed = changed || (pSource[w] & ~pTarget[w]) != 0;
            pTarget[w] |= pSource[w];
        }
        return changed;
    }

    // What may be pending at the block's end, into pOut.
    void transfer(uint32_t r, uint32_t b, uint32_t* pOut) const {
        const uint32_t* pPending = vector(r, b, kCrfPending);
        const uint32_t* pDecided = vector(r, b, kCrfDecided);
        const uint32_t* pReaching = vector(r, b, kCrfReaching);
        for (uint32_t w = 0; w < words_; ++w) {
            // What the block leaves pending, plus what arrives and is not decided here. With
            // pending 0001, decided 0011 and reaching 0110, the result is 0001 | 0100 = 0101.
            pOut[w] = pPending[w] | (pReaching[w] & ~pDecided[w]);
        }
    }

    // One round over every block: its end state reaches its successors and, at a call,
    // the entries of the routines called. True when anything grew.
    bool propagate() {
        bool changed = false;
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info_, r);
            if (routines_[r].slots != 0) {
                // Block 0 is taken as the routine's entry, so what callers have pending joins
                // there. The call stands left of the || here and below so that it runs even when
                // something has already changed.
                changed = merge(vector(r, 0, kCrfReaching), entry(r)) || changed;
            }
            for (uint32_t b = 0; b < routines_[r].slots; ++b) {
                changed = propagateBlock(r, pRoutine, b) || changed;
            }
        }
        return changed;
    }

    bool propagateBlock(uint32_t r, ROUTINE_EXC* pRoutine, uint32_t b) {
        BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, b);
        if (pBlock == nullptr || pBlock->removed) {
            return false;
        }
        // The end state is computed in full before any merge, so a block that is its own successor
        // does not alter its input halfway. One working vector per routine is enough as blocks are
        // handled one at a time.
        uint32_t* pOut = scratch(r);
        transfer(r, b, pOut);
        bool changed = false;
        for (uint32_t s : pBlock->succ) {
            if (scmIsBlock(pRoutine, s)) {
                changed = merge(vector(r, s, kCrfReaching), pOut) || changed;
            }
        }
        // A call passes the state into the callee's entry, while the successors above receive the
        // caller's own end state; nothing flows back from the callee.
        if (pBlock->lastMir != nullptr && pBlock->lastMir->opcodeWord == EU_BL) {
            scmForEachCalleeOfCall(info_, pBlock->lastMir, [&](uint32_t callee) {
                // The slot count is tested first because a routine without blocks has no entry
                // vector to merge into.
                changed = (routines_[callee].slots != 0 && merge(entry(callee), pOut)) || changed;
                return 0;
            });
        }
        return changed;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t words_;
    CrfRoutine* routines_ = nullptr;
};

}  // namespace

int scmDoCrfDependenceAalysis_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const int status = scmBuildDRDefsTable_exc(pInfo, 0, 0);
    // An empty table would give vectors of no use, so the analysis ends early with the build's
    // status.
    if (status != SCM_STATUS_SUCCESS || drList(pInfo).count == 0) {
        return status;
    }
    CrfDependence analysis(pInfo);
    return analysis.run();
}
