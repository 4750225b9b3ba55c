// The static combine class: which stage of a combination (one hardware instruction word
// carrying up to one operation per stage) an instruction could occupy, told from its
// opcode number alone.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Combine classes.
constexpr uint32_t SCM_COMBINE_NONE = 0;
constexpr uint32_t SCM_COMBINE_BYPMOV = 1;
constexpr uint32_t SCM_COMBINE_BYPBIT = 2;
constexpr uint32_t SCM_COMBINE_PREALU = 3;
constexpr uint32_t SCM_COMBINE_ALU = 4;
constexpr uint32_t SCM_COMBINE_FMT = 5;
constexpr uint32_t SCM_COMBINE_POST = 6;
constexpr uint32_t SCM_COMBINE_BR = 7;

// The class of the opcode word's low 16 bits; the attribute bits play no part.
KQG_EXPORT uint32_t scmStaticCombineType_exc(uint32_t opcodeWord);

struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;
struct DAG_tag;

// Long-latency instructions (checks): every sample form but SAMP_EX, the memory loads
// LDT, LDR and LDS with their indexed forms, the global reductions, and ITML. Only the
// opcode word's low 16 bits count. 1 or 0.
KQG_EXPORT int INST_CAUSES_DEPENDENCY(uint32_t opcodeWord);
// The same test, inline for the IPS scheduler, which asks it for every conflict and node.
constexpr bool scmCausesDependency(uint32_t opcodeWord) {
    const uint32_t opcode = opcodeWord & 0xFFFF;
    const auto within = [opcode](uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; };
    // The arithmetic opcodes (0x1000 to 0x180F), most of those asked about, hold no check:
    // one comparison answers for them instead of the six ranges' below.
    if (within(0x1000, 0x180F)) {
        return false;
    }
    return (within(0xF00, 0xFFF) && opcode != 0xFF0) || within(0x1810, 0x1811) || within(0x1814, 0x1815) ||
           within(0x1818, 0x1819) || within(0x1880, 0x18B0) || opcode == 0xE00;
}
// The cycles that must pass between a producer and a consumer for a conflict of the kind:
// 7 for a read after write, 11 from SETA to a relatively addressed reader, 0 where the
// value is forwarded, chained through the accumulator or the carry, waited for by DR pass
// (long-latency producers), or read by an emit or JUMP; 0 for every other kind.
KQG_EXPORT uint32_t scmGetConflictLatency_exc(DAG_tag* pDag, MIR_INST_EXC* pProducer, MIR_INST_EXC* pConsumer,
                                              uint32_t kind);
// The program record's DAG with the basic builder's pools (nodes, roots, conflicts and
// the three lists of 32) and its edge list: 0, or 0x80000002 with nothing left allocated.
KQG_EXPORT int scmAllocateDag_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmDeallocateDag_exc(DAG_tag* pDag);
// Counts the element the caller wrote at the pool's count, growing the pool by its step
// when it is then full: 0, or 0x80000002. Pools 0, 1 and 3 to 6.
KQG_EXPORT int scmAddOneToDagSet_exc(DAG_tag* pDag, uint32_t pool);
// Collects a conflict of the instruction of `node` on the producer node's instruction,
// unless one from that producer with at least its latency is collected already: 0, or
// 0x80000002.
KQG_EXPORT int scmAddConflict_exc(DAG_tag* pDag, uint32_t producerNode, uint32_t node, uint32_t kind, uint32_t regType);

// One register of a branch group: hardware kind and number (channel-addressed), whether
// the group writes it (else it only reads it), and whether the entry is filled.
typedef struct REGISTER_DESC {
    uint32_t kind;
    uint32_t regNo;
    uint32_t written;
    uint32_t valid;
} REGISTER_DESC;

constexpr uint32_t SCM_DELAY_SET_ENTRIES = 32;

// 1 when a valid entry of the set has this kind and number and is written, or any valid
// entry does when anyUse is non-zero. Every entry is looked at.
KQG_EXPORT int findInSet(const REGISTER_DESC* pSet, uint32_t kind, uint32_t regNo, int anyUse);

// Moves every block-ending conditional branch above the independent instructions before
// it (at most 14), which then fill its delay slots: they get the branch in delaySlotOf and
// the branch counts them in delaySlots. 0, or 0x80000002 with nothing changed.
KQG_EXPORT int scmFillBranchDelaySlots_exc(SCM_SHADER_INFO_EXC* pInfo);

// The basic DAG builder: one node per instruction of a block, one edge per conflict.
//
// Builds the DAG of the routine's block: every conflict as an edge with its kind, register
// type and latency, the DR pass of every instruction, the block's DR-pass count and the
// two census arrays (one counter per DR pass, which the client frees). 0, or 0x80000002.
KQG_EXPORT int scmBuildDag_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// The block's DR census taken afresh for DR passes up to `highest` (the block's DR-pass
// count): both arrays made anew, zeroed, and every instruction counted as the builder
// counts it. 0, or 0x80000002.
KQG_EXPORT int scmCountDrPasses_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t highest);
// Collects every conflict of the instruction of `node` (reads, writes and orderings),
// raising *pMaxDrPass to the DR pass of each producer. 0, or 0x80000002.
KQG_EXPORT int scmBuildConflictForInstruction_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node,
                                                  uint32_t* pMaxDrPass);
// Its read-after-write conflicts and the orderings of reads. 0, or 0x80000002.
KQG_EXPORT int scmCheckRAW_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t* pMaxDrPass);
// The write conflicts of one register it writes: after the block's earlier writes and
// reads of the register, in the active class's tables. 0, or 0x80000002.
KQG_EXPORT int scmAddWawWar_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t regType,
                                uint32_t* pMaxDrPass, uint32_t regNo);
// The read conflicts of one register of the MIR kind: after the block's definitions that
// reach the read. 0, or 0x80000002.
KQG_EXPORT int scmMarkRAWConflict_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t regNo, uint32_t node,
                                      uint32_t* pMaxDrPass, uint32_t mirKind);
// Records a conflict of `node` on a producer, given as an instruction (nothing when it is
// not in the block's DAG) or, with a null instruction, as a node. 0, or 0x80000002.
KQG_EXPORT int scmMarkConflict_exc(DAG_tag* pDag, MIR_INST_EXC* pProducer, uint32_t producerNode, uint32_t node,
                                   uint32_t kind, uint32_t regType, uint32_t* pMaxDrPass);

// ---- dependencies across a block boundary ---------------------------------------------------

struct BASIC_BLOCK;

// Whether the channel of the source is one the instruction does not read: the stored data
// of the memory stores and global reductions outside their memory mask, the first source of
// the samples (but SAMP_EX), EMIT, EMITCUT, EMITCLR and the memory operations outside their
// channel mask. 1 or 0.
KQG_EXPORT int SKIP_SRC_BY_MASK(const MIR_INST_EXC* pInst, uint32_t s, uint32_t channel);
// Whether the later instruction must stay ordered after the earlier one, compared register
// by register and channel by channel (no definitions needed, so blocks apart may be
// compared): 1 with the conflict kind in *pKind, else 0.
KQG_EXPORT int scmConflictingInsts_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pEarlier, MIR_INST_EXC* pLater,
                                       uint32_t* pKind);
// Pads the end of the block with a NOP (appended, or the last NOP grown) so that 6 cycles
// separate its last producer with a latency from the first instructions of the roots of
// the following block's DAG. 0, or 0x80000002 with the block unchanged.
KQG_EXPORT int scmCheckInterBlockDependency_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, DAG_tag* pNextDag);
