// The older list scheduler's combinations: up to four instructions the EU issues as one
// word, one per stage, kept in a set of records that lives for one block.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;
struct DAG_tag;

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
