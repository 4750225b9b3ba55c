// MIR: one MIR_INST_EXC per scalar EU instruction, with registers in the compiler's own
// numbering (register_numbers.h), predicates, flow links and the state of every later
// pass; the encoder finally writes the 64-bit EU word into it. Instructions are elements
// of a chained pool and form one doubly linked list, routine 0's first heading it.
#pragma once

#include <cstdint>

#include "compiler/ir/compiler_status.h"

// Flow kinds: how an instruction, and the block it ends, changes the flow (flowKind of
// MIR instructions, flowType of blocks; HIR instructions map to the same numbers).
constexpr uint32_t SCM_FLOW_NONE = 0;
constexpr uint32_t SCM_FLOW_IF_BOOL = 1;
constexpr uint32_t SCM_FLOW_IF_UNIFORM = 2;
constexpr uint32_t SCM_FLOW_IF_COMPARE = 3;
constexpr uint32_t SCM_FLOW_IF_PREDICATE = 4;
constexpr uint32_t SCM_FLOW_ELSE = 5;
constexpr uint32_t SCM_FLOW_LOOP = 6;
constexpr uint32_t SCM_FLOW_LOOP_END = 7;
constexpr uint32_t SCM_FLOW_REP = 8;
constexpr uint32_t SCM_FLOW_REP_END = 9;
constexpr uint32_t SCM_FLOW_BREAK = 10;
constexpr uint32_t SCM_FLOW_CONTINUE = 11;
constexpr uint32_t SCM_FLOW_SWITCH = 12;
constexpr uint32_t SCM_FLOW_DEFAULT = 13;
constexpr uint32_t SCM_FLOW_SWITCH_BREAK = 14;
constexpr uint32_t SCM_FLOW_CALL = 15;
constexpr uint32_t SCM_FLOW_COND_CALL = 16;
constexpr uint32_t SCM_FLOW_RETURN = 17;
constexpr uint32_t SCM_FLOW_BRANCH_A = 18;  // two-way branches inserted by later passes
constexpr uint32_t SCM_FLOW_BRANCH_B = 19;
constexpr uint32_t SCM_FLOW_DIVISION = 20;
constexpr uint32_t SCM_FLOW_END = 21;       // end of the program
inline constexpr bool scmIsCallOrReturnFlow(uint32_t flowKind) {
    return flowKind >= SCM_FLOW_CALL && flowKind <= SCM_FLOW_RETURN;
}

// The marker values that stand for an instruction without one (pseudo-definitions and
// pseudo-usages); scmGetMirIndex_exc passes them through.
constexpr uintptr_t SCM_MIR_MARKER_1 = static_cast<uintptr_t>(-1);
constexpr uintptr_t SCM_MIR_MARKER_2 = static_cast<uintptr_t>(-2);
constexpr uintptr_t SCM_MIR_MARKER_3 = static_cast<uintptr_t>(-3);

// Index register field value of an operand that is not indexed.
constexpr uint16_t SCM_NO_INDEX_REG = 0xFFFF;

struct MIR_INST_EXC;
struct NODE_INST_INDEX_tag;
struct SCCP_LATTICE_VALUE_EXC;

typedef struct MIR_PREDICATE {
    uint32_t regNo;
    uint32_t present;
    uint32_t negate;
} MIR_PREDICATE;

typedef struct MIR_DST_REG {
    uint32_t regNo;
    uint32_t savedRegNo;
    uint16_t indexReg;   // x# number, SCM_NO_INDEX_REG when none
    uint16_t indexBase;  // 4 × register + channel
    uint32_t regKind;
    uint32_t savedKind;
    uint32_t secondaryKind;
    uint32_t modifier;   // bit 0 saturate
    uint32_t shift;      // two bits
    uint32_t writeMask;  // opcodes whose low half lies in 0x0F00 to 0x0FFF
    uint32_t storeDep;   // the store-dependence word of an ITMS
    MIR_INST_EXC* indexLoader;  // the instruction that loads the index base
    uint8_t dstMode;     // bits 1 and 2 channel, bit 3 control-point or fork output, bit 4 join output,
                         // SCM_DST_PREDICATE_TO_CRF
    uint32_t savedRegType;  // the kind before the combiner put a forwarding kind in
} MIR_DST_REG;

// dstMode bit: a predicate definition that writes a general register instead (spilled).
constexpr uint8_t SCM_DST_PREDICATE_TO_CRF = 0x20;
// dstMode bits of a relative hull-shader phase output: written by the control-point or a
// fork phase, and by a fork phase.
constexpr uint8_t SCM_DST_PHASE_OUTPUT = 0x08;
constexpr uint8_t SCM_DST_FORK_OUTPUT = 0x10;
// srcChanFlags bits: a relative hull-shader phase input, read in a fork phase.
constexpr uint8_t SCM_SRC_PHASE_INPUT = 0x01;
constexpr uint8_t SCM_SRC_FORK_PHASE_INPUT = 0x02;

typedef struct MIR_SRC_REG {
    uint32_t regNo;          // the immediate bits when the kind is 3
    uint32_t swizzle[4];
    uint32_t laneValues[4];  // immediates of wide forms
    uint16_t indexReg;       // x# number, SCM_NO_INDEX_REG when none
    uint16_t indexBase;      // 4 × register + channel
    uint32_t regKind;
    uint32_t savedKind;
    uint32_t secondaryKind;  // SCM_KIND_ABSOLUTE_BASE: the index base is already absolute
    uint32_t modifier;       // 0 none, 1 negate, 2 absolute, 3 negated absolute
    uint8_t chanSel;         // bit 0 check source, bits 1-4 channel select, bit 5 no replication, bits 6-7 component
    uint8_t srcChanFlags;    // bit 0 hull-shader phase input, bit 1 control-point input
    // The SSA view (ssa_construction.h), per channel read: whether a definition reaches,
    // whether it is a phi function, the defining MIR instruction or phi function, and
    // the version read. Kept for the optimiser while the SSA form exists.
    uint8_t ssaDefIsPhi[4];
    uint8_t ssaHasDef[4];
    uint32_t savedRegType;   // the kind before the combiner put a forwarding kind in
    void* ssaDef[4];
    MIR_INST_EXC* indexLoader;  // the instruction that loads the index base
    uint32_t dataflow[4];    // per-source data-flow state, cleared at creation
    uint32_t ssaSrcVersion[4];
} MIR_SRC_REG;

// Source flag byte (chanSel) bits.
constexpr uint8_t SCM_SRC_CHECK = 0x01;
constexpr uint8_t SCM_SRC_NO_REPLICATION = 0x20;

typedef struct MIR_INST_EXC {
    uint32_t opcodeWord;  // the EU opcode table's row word; 0 marks the empty slot
    uint32_t unused;
    MIR_DST_REG dst;
    uint32_t ssaVersion[4];  // the SSA version of each written channel's definition
    MIR_SRC_REG src[3];
    MIR_PREDICATE pred[4];  // slots 0 to 2 by predicate type, slot 3 the execution predicate
    uint32_t poolIndex;
    uint32_t poolWord;      // -1 at creation
    uint8_t flags[12];      // the first to the twelfth flag byte (SCM_MIRF_*)
    uint32_t clearedWords[2];
    void* loopRecord;       // of a loop-ending branch
    uint32_t immShift;      // shift of an immediate-form source 0
    uint32_t immValue;      // the immediate-form value
    uint32_t condCode;      // compare mode or branch condition (7 always)
    uint32_t loopCompare;   // the loop fields of IBLPC and of its LPCMP(I): SCM_LPC_*
    uint32_t branchFields;
    uint32_t sampleResource;
    uint32_t sampleSampler;
    uint32_t sampleOffsets;
    uint8_t sampleMask;     // low 4 bits: the sample's destination mask
    uint32_t cmpWord;       // compared with a word of the block by the indexing predicate rule
    uint32_t targetBlock;   // branch target block, SCM_NONE when none
    MIR_INST_EXC* branchTarget;
    void* auxPointer;
    uint32_t callKeys[2];   // interface and call site
    MIR_INST_EXC* breakTarget;
    uint32_t flowKind;      // 1 to 21; 0 no flow change
    uint32_t renderTarget;  // -1 at creation
    uint32_t flowWord;      // cleared at creation
    uint32_t repeatNo;      // channel count less one
    uint32_t delaySlots;
    MIR_INST_EXC* partner;  // the next member of its combine group, null at the group's end
    uint32_t schedHead[3];  // -1, -1 at creation, the third kept
    uint32_t sched[20];     // scheduling and combining state, 0 or -1 at creation
    // Of a check instruction while its block is scheduled: the instructions that wait for
    // its result, sched[SCM_SCHED_CONSUMER_COUNT] of them (scm_scheduler_IPS_exc.h).
    NODE_INST_INDEX_tag* consumers;
    uint32_t schedMore[8];
    uint8_t drKind;         // dependence-resolution kind
    uint64_t euWord;
    uint32_t euAddress;
    MIR_INST_EXC* nextInst;
    MIR_INST_EXC* prevInst;
    uint32_t outSlot;       // -1 when none
    uint32_t outChannel;
    MIR_INST_EXC* treeLinks[4];  // the optimiser's trees (induction variables, loops); SCM_LOOP_*
    MIR_INST_EXC* exitLink;      // link of the two instruction lists of the program record
    uint32_t routineNo;
    uint32_t blockNo;
    uint32_t unrollCopy;    // unrolled-copy number of the HIR instruction, SCM_NONE when none
    uint32_t positionStamp; // the sequence number of the HIR instruction it was made from
    uint32_t hirId;         // of interpolations: the first word of the HIR instruction
    // A sample and the SAMP_EX that extends it: the forward link of the instruction before
    // each SAMP_EX, and the SAMP_EX's link back to its sample.
    MIR_INST_EXC* sampleExLink;
    MIR_INST_EXC* sampleBackLink;
    // Of samples, ITML and the memory loads: the channels of the result that live readers
    // use, as dead-code elimination gathers them.
    uint32_t liveChannels;
    // The pool index of the branch whose delay slot the instruction fills, SCM_NONE when
    // none (written by the delay-slot filling for the encoder).
    uint32_t delaySlotOf;
    // While SCCP runs: the lattice values of the written channels, four entries
    // (sparse_conditional_constant_propagation.h).
    SCCP_LATTICE_VALUE_EXC** ssaLattice;
} MIR_INST_EXC;

// The loop nest on loop heads (their tree links): first child, parent, next and previous
// sibling loop heads.
constexpr uint32_t SCM_LOOP_FIRST_CHILD = 0;
constexpr uint32_t SCM_LOOP_PARENT = 1;
constexpr uint32_t SCM_LOOP_NEXT_SIBLING = 2;
constexpr uint32_t SCM_LOOP_PREV_SIBLING = 3;

// The loop fields of a loop-counter branch and of the compare made of it: the step that
// the back branch adds to the counter (six bits), whether it steps the counter, and
// whether the branch heads the loop (which loads the index counter from the counter).
constexpr uint32_t SCM_LPC_STEP_MAX = 0x3F;
constexpr uint32_t SCM_LPC_INCREMENT = 0x40;
constexpr uint32_t SCM_LPC_HEAD = 0x80;

static_assert(sizeof(MIR_INST_EXC) == 992, "the scratch sizing counts 992 bytes per MIR instruction");
static_assert(sizeof(MIR_DST_REG) == 56 && sizeof(MIR_SRC_REG) == 144, "the operands' saved kinds fill padding");

// The twelve flag bytes as three 32-bit words: flag word bit n is bit n mod 8 of byte
// n div 8; second flag word bit n is SCM_MIRF bit 32 + n, third flag word bit n 64 + n.
constexpr uint32_t SCM_MIRF_NO_BLOCK_PRED = 0;          // inserted by predication or marked by lowering
constexpr uint32_t SCM_MIRF_REMOVABLE_LOOP_BRANCH = 1;  // copied into the block's flag A
constexpr uint32_t SCM_MIRF_BLOCK_START = 2;            // a branch may name the instruction
constexpr uint32_t SCM_MIRF_SIGNED = 3;
constexpr uint32_t SCM_MIRF_CHECK_READ = 4;
constexpr uint32_t SCM_MIRF_CHECK_READ_SAVED = 5;     // the IPS DAG's copy of CHECK_READ between builds
constexpr uint32_t SCM_MIRF_DEPENDENCY_CHECK = 6;       // the reader waits for a long-latency result
constexpr uint32_t SCM_MIRF_LANE_MASK = 7;              // builds a hull-shader phase's lane mask
constexpr uint32_t SCM_MIRF_INDEXED = 9;                // the operation's indexed form ("_idx")
constexpr uint32_t SCM_MIRF_INDEXED_INPUT = 10;         // reads the inputs through an index register
constexpr uint32_t SCM_MIRF_INDEXES_OUTPUTS = 11;       // its indexed range is the outputs
constexpr uint32_t SCM_MIRF_CHANNEL_MASK = 13;          // four bits: channels of a vector instruction
constexpr uint32_t SCM_MIRF_PARTIAL_WRITE = 17;
constexpr uint32_t SCM_MIRF_PARTIAL_WRITE_2 = 19;
constexpr uint32_t SCM_MIRF_GROUP_PROCESSED = 20;
constexpr uint32_t SCM_MIRF_NOP_SPILL = 26;
constexpr uint32_t SCM_MIRF_SCHEDULER_MARK = 29;
// A D3D10 loop head that is the loop's exit test: the loop's back jump is not predicated.
constexpr uint32_t SCM_MIRF_EXIT_TEST = 32 + 0;
constexpr uint32_t SCM_MIRF_JUMP_FROM_BRANCH = 32 + 1;
constexpr uint32_t SCM_MIRF_BLOCK_FLAG_B = 32 + 2;
constexpr uint32_t SCM_MIRF_TAIL_CALL = 32 + 3;
constexpr uint32_t SCM_MIRF_CARRIED_BY_DS0 = 32 + 4;  // the one-source emitter keeps it from the slot it fills
constexpr uint32_t SCM_MIRF_ALPHA_CALC = 32 + 5;
// Loop passes leave this loop start and everything inside it alone.
constexpr uint32_t SCM_MIRF_NO_LOOP_OPT = 32 + 6;
// The algebraic simplification: the instruction is a node of an expression tree built in
// its block, and (while a move of producers is tried) it is one of the producers to move.
constexpr uint32_t SCM_MIRF_IN_TREE = 32 + 7;
constexpr uint32_t SCM_MIRF_MOVE_MARK = 32 + 18;
// A loop end that loop inversion must leave as it is.
constexpr uint32_t SCM_MIRF_NO_INVERT = 32 + 15;
// The move that clears an inverted loop's loop-again predicate before its compare.
constexpr uint32_t SCM_MIRF_GUARD_INIT = 32 + 16;
constexpr uint32_t SCM_MIRF_RC = 32 + 8;
// Combine groups (bundles): the instruction is linked to the next member of its group (its
// partner, the next instruction when the group is emitted); the next member issues
// together with this one. Every maker of a group sets both the mark and the partner; the
// encoder writes the two marks into the EU word.
constexpr uint32_t SCM_MIRF_BUNDLE = 32 + 9;
constexpr uint32_t SCM_MIRF_PAIR = 32 + 10;
constexpr uint32_t SCM_MIRF_PAIR_CANDIDATE = 32 + 11;
constexpr uint32_t SCM_MIRF_SETS_CC = 32 + 12;
constexpr uint32_t SCM_MIRF_INTERP_Z = 32 + 13;
constexpr uint32_t SCM_MIRF_SRC0_FILE1 = 32 + 14;
constexpr uint32_t SCM_MIRF_SECOND_RESULT = 32 + 17;
// Never the head of a replicated run (from the HIR instruction).
constexpr uint32_t SCM_MIRF_NO_REPLICATION = 32 + 19;
constexpr uint32_t SCM_MIRF_REDUCTION = 32 + 20;        // four bits
constexpr uint32_t SCM_MIRF_SECOND_OUTPUT_LIST = 32 + 24;
constexpr uint32_t SCM_MIRF_CROSS_ROUTINE = 32 + 25;
constexpr uint32_t SCM_MIRF_MAY_START_BLOCK = 32 + 26;
constexpr uint32_t SCM_MIRF_NO_SPLIT_AFTER = 32 + 27;   // the block builder keeps the next one in its block
// The instruction ends its combo inside its combine group.
constexpr uint32_t SCM_MIRF_COMBO_END = 32 + 30;
constexpr uint32_t SCM_MIRF_FIRST_INPUT_LOAD = 32 + 31;  // a vertex shader's first input load, issued first
constexpr uint32_t SCM_MIRF_UAV_SLOT = 64 + 0;          // four bits, 15 when none
constexpr uint32_t SCM_MIRF_MEMORY_MASK = 64 + 4;       // four bits: write mask of loads and stores
constexpr uint32_t SCM_MIRF_INPUT_GROUP = 64 + 8;       // two bits: the input group an ILD reads
constexpr uint32_t SCM_MIRF_VLOAD_EXTRA = 64 + 10;      // two bits
constexpr uint32_t SCM_MIRF_INPUT_INDEX_ADD = 64 + 13;  // an index add made by the input patch
constexpr uint32_t SCM_MIRF_END = 64 + 14;
// Constant sources stay as they are: the peephole pass and SCCP leave the immediate move
// alone, and the constant post-pass gives the instruction no predefined constant and no
// forwarded load.
constexpr uint32_t SCM_MIRF_KEEP_CONST = 64 + 15;
constexpr uint32_t SCM_MIRF_OUT_OF_RANGE = 64 + 16;     // a temporary-memory access that may leave its array
constexpr uint32_t SCM_MIRF_READS_ACTIVE_LANES = 64 + 17;  // an emit ordered after the writes of the active lanes
constexpr uint32_t SCM_MIRF_LAST_COLOUR = 64 + 18;      // the pixel's last colour emit
constexpr uint32_t SCM_MIRF_VLOAD_END = 64 + 19;
constexpr uint32_t SCM_MIRF_EU_BITS_31_17 = 64 + 25;
constexpr uint32_t SCM_MIRF_SAMPLE_MERGED = 64 + 26;    // two bits
// The sample's resource and sampler are indexed: their numbers come from registers.
constexpr uint32_t SCM_MIRF_INDEXED_RESOURCE = SCM_MIRF_SAMPLE_MERGED;
constexpr uint32_t SCM_MIRF_INDEXED_SAMPLER = SCM_MIRF_SAMPLE_MERGED + 1;
// The two link flags of the instruction before a SAMP_EX, and a cube-array sample.
constexpr uint32_t SCM_MIRF_LINK_2 = 64 + 20;
constexpr uint32_t SCM_MIRF_LINK_4 = 64 + 21;
constexpr uint32_t SCM_MIRF_CUBE_ARRAY = 64 + 22;
constexpr uint32_t SCM_MIRF_INTERP_START = 64 + 28;     // two bits
// The predicate set-up of a D3D9 cmp or cnd: its compare is no expression of its own.
constexpr uint32_t SCM_MIRF_CMP_CND = 64 + 23;
// A shared-memory read whose word no thread writes (the thread-group identifier's): it
// reads the same value wherever it stands.
constexpr uint32_t SCM_MIRF_INVARIANT_READ = 64 + 24;
// Recorded as an induction variable by the optimiser; the loop-counter conversion reads it.
constexpr uint32_t SCM_MIRF_INDUCTION_VARIABLE = 64 + 30;

// The instruction runs under at least one predicate.
inline bool scmMirIsPredicated(const MIR_INST_EXC* pInst) {
    for (const MIR_PREDICATE& pred : pInst->pred) {
        if (pred.present) {
            return true;
        }
    }
    return false;
}

// Both instructions run under the same predicates: each slot present in both or in
// neither, with the same register and negation.
inline bool scmMirSamePredicates(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    for (uint32_t p = 0; p < 4; ++p) {
        const MIR_PREDICATE& a = pA->pred[p];
        const MIR_PREDICATE& b = pB->pred[p];
        if (a.present != b.present || (a.present && (a.regNo != b.regNo || a.negate != b.negate))) {
            return false;
        }
    }
    return true;
}

inline bool scmMirFlag(const MIR_INST_EXC* pInst, uint32_t bit) {
    return (pInst->flags[bit / 8] >> (bit % 8)) & 1;
}

inline void scmSetMirFlag(MIR_INST_EXC* pInst, uint32_t bit, bool on) {
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    pInst->flags[bit / 8] = static_cast<uint8_t>(on ? pInst->flags[bit / 8] | mask : pInst->flags[bit / 8] & ~mask);
}

// A field of `width` bits (at most 8, not crossing a byte) starting at `bit`.
inline uint32_t scmMirFlagField(const MIR_INST_EXC* pInst, uint32_t bit, uint32_t width) {
    return (pInst->flags[bit / 8] >> (bit % 8)) & ((1u << width) - 1);
}

inline void scmSetMirFlagField(MIR_INST_EXC* pInst, uint32_t bit, uint32_t width, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1) << (bit % 8);
    uint8_t& byte = pInst->flags[bit / 8];
    byte = static_cast<uint8_t>((byte & ~mask) | ((value << (bit % 8)) & mask));
}

// Flag word 0, 1 or 2 read as one 32-bit value.
inline uint32_t scmMirFlagWord(const MIR_INST_EXC* pInst, uint32_t word) {
    const uint8_t* b = pInst->flags + 4 * word;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

inline void scmSetMirFlagWord(MIR_INST_EXC* pInst, uint32_t word, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        pInst->flags[4 * word + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline bool scmMirContinuesBundle(const MIR_INST_EXC* pInst) {
    return pInst->prevInst != nullptr && scmMirFlag(pInst->prevInst, SCM_MIRF_BUNDLE);
}
