// Long-latency results after register allocation. Samples, input fetches, scratch,
// shared-memory and global loads deliver their destination later than the instructions
// after them start; each channel they deliver is a DR definition, hashed by its hardware
// (LIR) register. An instruction that reads or overwrites such a register while the
// result may still be outstanding must wait for it. This module keeps the table, applies
// an instruction's reads and writes to a vector of pending DR definitions, and counts how
// often code waits on outstanding samples (the DR-pass statistic of the compile record).
#pragma once

#include <cstdint>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

struct BASIC_BLOCK;
struct BLOCKFLOW_EXC;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// DR kinds of producers (drKind).
constexpr uint8_t SCM_DR_INPUT_FETCH = 1;
constexpr uint8_t SCM_DR_SYSTEM_VALUE_FETCH = 2;
constexpr uint8_t SCM_DR_SAMPLE = 3;
constexpr uint8_t SCM_DR_SCRATCH = 5;
constexpr uint8_t SCM_DR_SHARED_MEMORY = 6;
constexpr uint8_t SCM_DR_MEMORY = 7;

// What one instruction does to registers that may hold DR definitions, in the order the
// events apply: its reads (operands 0 to 2, then index registers), then the events of its
// counted destination.
enum SCM_DR_EVENT_KIND {
    SCM_DR_READ,          // a source reads the register
    SCM_DR_WRITE_READ,    // a store or accumulation reads its own destination
    SCM_DR_PRODUCE,       // the producer makes the channel pending
    SCM_DR_OVERWRITE,     // another instruction overwrites the register
};

typedef struct SCM_DR_EVENT {
    SCM_DR_EVENT_KIND kind;
    uint32_t lirReg;
    uint32_t operand;   // source operand of a read; 0 otherwise
    uint32_t channel;   // channel of the operand or of the written register
    uint32_t regIndex;  // the written register k of a multi-register input fetch
} SCM_DR_EVENT;

constexpr uint32_t SCM_DR_MAX_EVENTS = 48;

typedef struct SCM_DR_EVENTS {
    uint32_t count;
    SCM_DR_EVENT items[SCM_DR_MAX_EVENTS];
} SCM_DR_EVENTS;

// The instruction's events (hardware registers through the register mapping).
KQG_EXPORT void scmGetDREvents(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, SCM_DR_EVENTS* pEvents);
// Whether the instruction's destination counts for the pending state at all.
KQG_EXPORT bool scmIsDRCountedWriter(const MIR_INST_EXC* pInst);
// A vertex-shader input fetch that the context keeps from making results pending.
KQG_EXPORT bool scmIsSilentInputFetch(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst);

// Selects class 0, empties the DR list and appends the DR definitions of every producer
// in list order (only the samples when `samplesOnly`), setting each producer's DR kind.
// 0 or 0x80000002.
KQG_EXPORT int scmBuildDRDefsTable_exc(SCM_SHADER_INFO_EXC* pInfo, int unused, int samplesOnly);
// Links the record prepared in the list's next element (scmPrepareDRDef) into its bucket
// and into the producer's chain after *pChain, which then names it. 0.
KQG_EXPORT int scmAddDRDefToList_exc(SCM_SHADER_INFO_EXC* pInfo, DRDEFINITIONS_LIST_EXC* pList, uint32_t* pChain);
// The list's next element, zeroed, for scmAddDRDefToList_exc; null when the pool cannot grow.
KQG_EXPORT DR_DEFINITION_EXC* scmPrepareDRDef(SCM_SHADER_INFO_EXC* pInfo, DRDEFINITIONS_LIST_EXC* pList);

// The producer writes the register: its own DR definition of it becomes pending, the
// others resolved (decided, when a decided vector is given). Pass mode: every DR
// definition of the register becomes decided and only the producer's pending.
KQG_EXPORT void scmUpdateDRDefsFlow_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, const MIR_INST_EXC* pProducer,
                                        uint32_t* pDecided, uint32_t* pPending, int branchEnd, int passMode);
// The register is read, or overwritten by another instruction: its DR definitions become
// decided and resolved (*pWasPending tells whether one was pending); at a branch end their
// whole chains. Pass mode: every DR definition becomes decided and none stays pending;
// returns 1 when the register has a DR definition. Otherwise 0.
KQG_EXPORT int scmUpdateDRDefsFlowChange_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, int* pWasPending,
                                             uint32_t* pDecided, uint32_t* pPending, int branchEnd, int passMode);
// The first pending DR definition of the register in bucket order, or SCM_NONE;
// *pMultiple is 1 when a later one is pending too.
KQG_EXPORT uint32_t scmFindDRDefIndexByLirRegNo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg,
                                                    const uint32_t* pPending, int* pMultiple);
// Applies the instruction's events to the pending vector. While *pFoundPending is 1 (the
// latest read with a DR definition found it pending) further reads are not applied.
KQG_EXPORT void scmUpdateReachingDR_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pPending, MIR_INST_EXC* pInst,
                                        int* pFoundPending);
// The same with the instruction's events already taken (scmGetDREvents), for a walk that
// applies them to more than one vector.
KQG_EXPORT void scmUpdateReachingDRByEvents(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pPending, const MIR_INST_EXC* pInst,
                                            const SCM_DR_EVENTS& events, int* pFoundPending);
// A sample makes the channels of its destination mask pending (pass mode).
KQG_EXPORT void scmUpdateReachingDRForDRpass_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pPending, MIR_INST_EXC* pInst);
// The DR-pass counter: how often, summed over the blocks, code waits on outstanding
// samples, each block starting with none outstanding. 0 or 0x80000002.
KQG_EXPORT int scmDRPassStatistics_exc(SCM_SHADER_INFO_EXC* pInfo);
// The routine's flow record of the block, or null.
KQG_EXPORT BLOCKFLOW_EXC* scmGetBlockFlowIndex(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
// Sets, in both vectors, every DR definition of the hardware register whose value the
// given operand of the instruction reads: a usage of the producer's definition of that
// channel in the active class's tables. The data-flow tables of class 0 must be built.
KQG_EXPORT void scmUpdateDRKill_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, const MIR_INST_EXC* pInst,
                                    uint32_t operand, uint32_t* pVecA, uint32_t* pVecB);

// Whether the block ends in a branch, a return or a jump.
KQG_EXPORT bool scmIsDRBranchEnd(const BASIC_BLOCK* pBlock);
// The effect of the block on its own: the DR definitions whose state at its end it
// decides, and those it leaves pending there. NOPs do nothing.
KQG_EXPORT void scmSummariseDRBlock(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t* pDecided,
                                    uint32_t* pPending);
// The CRF dependence analysis: a reaching fixed point of the DR definitions over the
// blocks of every routine and the calls between them, in storage of its own. It changes
// no instruction and no table the other passes read. 0 or 0x80000002.
KQG_EXPORT int scmDoCrfDependenceAalysis_exc(SCM_SHADER_INFO_EXC* pInfo);

// Calls visit(d) for every DR definition of the hardware register, in bucket order.
template <typename F>
void scmForEachDRDefOfLir(const DRDEFINITIONS_LIST_EXC& list, uint32_t lirReg, F visit) {
    for (uint32_t d = list.buckets[lirReg & 0xFF]; d != 0xFFFFFFFFu; d = list.records[d].nextInBucket) {
        if (list.records[d].lirReg == lirReg) {
            visit(d);
        }
    }
}

// Calls visit(e) for every DR definition of d's producer chain, d included, in order.
template <typename F>
void scmForEachDRChainMember(const DRDEFINITIONS_LIST_EXC& list, uint32_t d, F visit) {
    uint32_t first = d;
    while (list.records[first].prevInChain != 0xFFFFFFFFu) {
        first = list.records[first].prevInChain;
    }
    for (uint32_t e = first; e != 0xFFFFFFFFu; e = list.records[e].nextInChain) {
        visit(e);
    }
}
