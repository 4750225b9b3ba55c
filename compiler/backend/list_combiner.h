// The older list scheduler's combinations: up to four instructions the EU issues as one
// word, one per stage, kept in a set of records that lives for one block.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;
struct DAG_tag;
struct BASIC_BLOCK;

// One combination.
typedef struct COMBINE_EXC {
    uint32_t count;            // members, 1 to 4
    MIR_INST_EXC* insts[4];    // in issue order
    uint32_t stages[3];        // stage codes of the members that opened a stage
    uint32_t stageCount;
    uint32_t free;             // 1 when the record is not in use
    uint32_t regReads;         // register sources of type 0 or 1
    uint32_t indexUses;        // index operands, and the index reads of some loads
    uint32_t otherUses;
    uint32_t regWrites;        // destinations of type 0 or 1
    uint32_t stage2Reads;
    uint32_t stage2Writes;
    uint32_t stage2PredWrites;
    uint32_t predReg;          // the predicate of the first predicated member
    uint32_t predCond;
    uint32_t lastChannel;
    uint32_t index;            // the record's own index in the set
} COMBINE_EXC;

// The records of one block.
typedef struct COMBINE_SET_EXC {
    COMBINE_EXC* combos;
    uint32_t combosUsed;       // high-water mark
    uint32_t combosCapacity;
} COMBINE_SET_EXC;

constexpr uint32_t SCM_COMBINE_SET_STEP = 64;

// Stage codes of the members that open a stage of a combination.
constexpr uint32_t SCM_STAGE_NONE = 0;        // cannot be combined
constexpr uint32_t SCM_STAGE_BYPASS_LOAD = 1; // a constant load handing its result on
constexpr uint32_t SCM_STAGE_SLOT = 2;        // a member of the ALU word's stages
constexpr uint32_t SCM_STAGE_TRANSCENDENTAL = 3;
constexpr uint32_t SCM_STAGE_LONG = 4;        // samples, memory, emits
constexpr uint32_t SCM_STAGE_INTERPOLATION = 5;
constexpr uint32_t SCM_COMBINE_MAX_STAGES = 3;

// A set of 64 free records: 0, or 0x80000002 with the set left empty.
KQG_EXPORT int scmInitCombineSet_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet);
// Frees the records and zeroes the counts.
KQG_EXPORT void scmDestroyCombineSet_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet);
// The index of a zeroed record in use, with its index set: the first free one below the
// high-water mark, else a new one, the set growing by 64 when full. SCM_NONE when the set
// cannot grow (it is then left as it was).
KQG_EXPORT uint32_t scmGetNewCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet);
KQG_EXPORT void scmFreeCombine_exc(COMBINE_EXC* pCombine);
// 1 when the node's combination may issue in the cycle: every member's node is ready by
// then and waits for no predecessor outside the combination. A node in no combination
// (or in a free record) is not held back.
KQG_EXPORT int scmCheckComboReadyForSchedule_exc(DAG_tag* pDag, uint32_t node, COMBINE_SET_EXC* pSet,
                                                 uint32_t cycle);
// 1 for the multiply-accumulate forms, which read their destination.
KQG_EXPORT int INST_IS_MAC(uint32_t opcodeWord);

// Opens record `index` with the instruction and the members of its group after it (as
// their group links chain them): 1, or 0 when one of them cannot be combined (an EMITCLR
// of one channel neither) or the group does not fit a record; the record is then as it
// was.
KQG_EXPORT int scmInitCombo_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet, uint32_t index,
                                MIR_INST_EXC* pInst);
// With target SCM_NONE: the instruction's combination, opened when it has none. Otherwise
// the instruction's combination (or the instruction alone) joins the target's:
// `forwardedReg` is the target's register whose value the instruction reads from the
// stage before (SCM_NONE: none), `forwardType` the kind it reads it as (0: chosen here),
// `forward` a forwarding addition, `soleReader` whether the instruction is the register's
// only reader (the write is then dropped), `position` the member index in the target the
// joining members take (SCM_NONE: after the writer of the forwarded register, a bypass
// load before its reader, else at the end; the stage order is kept). With both out
// pointers the DR passes are repaired (*pChanged set when a DR pass moved, *pMaxDrPass
// raised to the highest). The resulting record, or null when nothing was joined (no
// record could be had, the members would be more than four or the stages more than three,
// or both are one combination already).
KQG_EXPORT COMBINE_EXC* scmCombineAddInst_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                              uint32_t target, MIR_INST_EXC* pInst, uint32_t forwardedReg,
                                              uint32_t forwardType, int forward, int soleReader, uint32_t position,
                                              uint32_t* pChanged, uint32_t* pMaxDrPass);
// The older scheduler's combinations of a block: a set made, every instruction's static
// class given, and every group fixed before (linked to its next member) made one
// combination and one unit of the DAG. 0, or 0x80000002 (the set is then destroyed).
KQG_EXPORT int scmInitCombine_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, DAG_tag* pDag,
                                  COMBINE_SET_EXC* pSet);
// Makes the combination one unit of the DAG: what precedes a member precedes every other
// member, what follows a member follows every other (sequencing edges where no path ties
// them yet); then the post order and the reachability are rebuilt. 0, or 0x80000002.
KQG_EXPORT int scmUpdateNodeTransitive(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_EXC* pCombine);
// The members take the highest DR pass among them (counted as the census counts them: a
// long-latency member one below its own) and the raise is pushed to what follows them.
// *pChanged is set when a DR pass moved, *pMaxDrPass raised to the highest.
KQG_EXPORT void scmUpdateDRPassForCombine_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                              COMBINE_EXC* pCombine, uint32_t* pChanged, uint32_t* pMaxDrPass);
// Pushes the DR pass of the node down to its successors (and their combinations) that
// count in a lower pass, and on below every one raised.
KQG_EXPORT void scmUpdateDRPassForCombineRecursively_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                         COMBINE_SET_EXC* pSet, uint32_t node, uint32_t* pChanged,
                                                         uint32_t* pMaxDrPass);
