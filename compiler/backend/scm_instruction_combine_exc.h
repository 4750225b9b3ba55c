// Instruction combining: instructions joined into the groups one EU word issues.
//
// A combine group holds up to four member instructions in up to four combos; a combo is
// one issue unit of the EU (an ALU combo running its members through the slots PREALU,
// BYPMOV or BYPBIT, then ALU, FMT, POST and BR; a constant load feeding the next combo
// through CC; a transcendental, memory or interpolation operation). The group records
// live in the program record's combine-info set while a combining pass or the scheduler
// runs. The pass that forms them is combining_pass.h.
#pragma once

#include <cstdint>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Slot classes of an ALU combo (an instruction's static type). Classes 1 to 3 are the
// alternative entry slots; the others follow in class order.
constexpr uint32_t SCM_SLOT_NONE = 0;
constexpr uint32_t SCM_SLOT_BYPMOV = 1;
constexpr uint32_t SCM_SLOT_BYPBIT = 2;
constexpr uint32_t SCM_SLOT_PREALU = 3;
constexpr uint32_t SCM_SLOT_ALU = 4;
constexpr uint32_t SCM_SLOT_FMT = 5;
constexpr uint32_t SCM_SLOT_POST = 6;
constexpr uint32_t SCM_SLOT_BR = 7;

// Static sequence numbers of a combo: 1 to 33 the class lists of the sequence table, and
// these two; 0 no valid sequence.
constexpr uint32_t SCM_SEQUENCE_NONE = 0;
constexpr uint32_t SCM_SEQUENCE_SINGLE_INST = 34;
constexpr uint32_t SCM_SEQUENCE_SPECIAL = 35;

// Combo kinds.
constexpr uint32_t COMBO_KIND_NONE = 0;
constexpr uint32_t COMBO_KIND_CCLOAD = 1;
constexpr uint32_t COMBO_KIND_ALU = 2;
constexpr uint32_t COMBO_KIND_TRANS = 3;
constexpr uint32_t COMBO_KIND_MEMORY = 4;
constexpr uint32_t COMBO_KIND_INTP = 5;

constexpr uint32_t SCM_COMBINE_MEMBERS = 4;
constexpr uint32_t SCM_COMBINE_COMBOS = 4;
// The combine-info set's first size, which is also its growth step.
constexpr uint32_t SCM_COMBINE_INFO_STEP = 64;

// The combiner's words of an instruction: the group's set index and the combo inside it
// (scheduling words, SCM_SCHED_COMBINE_INDEX and SCM_SCHED_COMBO_INDEX, -1 none), and in
// the second set of scheduling words the slot class, the opcode-swapped mark and the
// predicate number a broken group gives back.
constexpr uint32_t SCM_SCHED_MORE_STATIC_TYPE = 4;
constexpr uint32_t SCM_SCHED_MORE_OPCODE_SWAPPED = 5;
constexpr uint32_t SCM_SCHED_MORE_BREAK_PRED_NO = 6;

// One stretch of a combo that repeats alike: members first..last, repeat count.
typedef struct REPEAT_RANGE_EXC {
    uint8_t first;
    uint8_t last;
    int32_t repeatCount;
} REPEAT_RANGE_EXC;

// One combo of a group: members firstMember..lastMember (contiguous), the repeat count (-1
// when split into ranges) and, for CC-load and ALU combos, its register-file port counts.
typedef struct COMBO_INFO_EXC {
    uint32_t kind;
    uint8_t firstMember;
    uint8_t lastMember;
    int32_t repeatCount;
    REPEAT_RANGE_EXC range[2];
    uint8_t rangeCount;
    int32_t srcRegReads;
    int32_t dstRegWrites;
    int32_t predWrites;
    int32_t lpcWrites;
    int32_t fwdWrites;
    int32_t predReg;  // shared by the predicated members, -1 none
    uint32_t predCond;
} COMBO_INFO_EXC;

// One combine group.
typedef struct COMBINE_INFO_EXC_tag {
    MIR_INST_EXC* member[SCM_COMBINE_MEMBERS];
    uint8_t memberCount;
    COMBO_INFO_EXC combo[SCM_COMBINE_COMBOS];
    int32_t regReadCount;
    int32_t regWriteCount;
    int32_t indexedAccessCount;
    int32_t spareAccessCount;  // never counted: stays 0
    uint32_t comboCount;
    uint32_t setIndex;
    uint32_t dagNodeIndex;  // the first member's DAG node, all ones when unset
    uint32_t isFree;
} COMBINE_INFO_EXC_tag;

// One attempt to merge two groups: the forwarded value, the layout search's state and the
// placement of the source groups' combos in the merged group.
typedef struct COMBINE_CREATE_PARAM_tag {
    uint32_t mode;
    uint32_t fwdRegNo;  // all ones in an independent attempt
    uint32_t singleUse;
    uint32_t isStatic;
    uint32_t noReorder;
    uint32_t useSrcMask;
    int32_t fwdRegType;  // -1 in an independent attempt
    MIR_INST_EXC* producer;
    MIR_INST_EXC* consumer;
    int32_t firstLayout;
    int32_t lastLayout;
    int32_t curLayout;
    uint32_t placementCount;
    int32_t placement[4][4];  // srcGroup, srcCombo, srcGroup2, srcCombo2; -1 unused
    int32_t srcOperation[SCM_COMBINE_MEMBERS];
} COMBINE_CREATE_PARAM_tag;

// The next member of the instruction's group, null at the group's end.
inline MIR_INST_EXC* scmMirNextInGroup(const MIR_INST_EXC* pInst) { return pInst->partner; }

// The combine-info set of the program record.

// 64 free records and the four scratch instructions: 0, or 0x80000002 with nothing held.
KQG_EXPORT int scmInitCombineInfoSet_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmDestroyCombineInfoSet_exc(SCM_SHADER_INFO_EXC* pInfo);
// A reset record, the lowest free one or a new one (the set grows by 64 records, and may
// move): its index in *pIndex. 0, or 0x80000002 when the set cannot grow.
KQG_EXPORT int scmGetFreeCombineInfoFromSet_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pIndex);
KQG_EXPORT void scmResetCombineInfo_exc(COMBINE_INFO_EXC_tag* pCombine, uint32_t index);
// Gives the record back; unless keepLinks, its members lose their group and combo.
KQG_EXPORT void scmFreeCombineInfo_exc(COMBINE_INFO_EXC_tag* pCombine, int keepLinks);
// The scratch group of a search: a record's index, or -1 when none can be had; and its end.
KQG_EXPORT int32_t scmBeginFindValidComboAndInstructionSequence_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmEndFindValidComboAndInstructionSequence_exc(SCM_SHADER_INFO_EXC* pInfo, int32_t index);
// The group of the chain from pFirst along the next-in-group links, up to pLast or the
// chain's end, in pCombine (null: a free record of the set). The record, or null when
// pFirst is null, no record can be had, or a member cannot be combined (or does not fit
// the record); the record is then given back.
KQG_EXPORT COMBINE_INFO_EXC_tag* scmInitializeCombineInfo_exc(SCM_SHADER_INFO_EXC* pInfo,
                                                              COMBINE_INFO_EXC_tag* pCombine, MIR_INST_EXC* pFirst,
                                                              MIR_INST_EXC* pLast, int overwritePred);
// As above for pFirst..pLast as one combo: null (the record given back) when the stretch
// ends a combo before pLast or holds a CC load before it.
KQG_EXPORT COMBINE_INFO_EXC_tag* scmInitializeOneComboCombineInfo_exc(SCM_SHADER_INFO_EXC* pInfo,
                                                                      COMBINE_INFO_EXC_tag* pCombine,
                                                                      MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast);
// The kind and register-file port counts of a combo of the members in order, as a group
// record would count them: its kind that of the first member, the ports counted in a
// CC-load or ALU combo only.
KQG_EXPORT COMBO_INFO_EXC scmComboPortsOf_exc(MIR_INST_EXC* const* pMembers, uint32_t count);
// Whether an ALU combo of the counts uses more register-file ports than one issue has.
inline bool scmAluComboPortsExceeded(const COMBO_INFO_EXC& c) {
    return c.srcRegReads > 2 || c.dstRegWrites > 1 || c.predWrites > 1 || c.lpcWrites > 1 || c.fwdWrites > 1;
}
// The instruction's group index, building its group first when it has none; -1 when that
// fails.
KQG_EXPORT uint32_t scmGetCombineInfoIndexForInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
// Copies src over dst and writes the scratch members back into the instructions of the
// same pool index, which become dst's members, chained in member order.
KQG_EXPORT void scmCopyCombineInfo_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pDst,
                                       const COMBINE_INFO_EXC_tag* pSrc);
// The repeat count the combiner counts for the instruction (src all ones) or for one of
// its sources (0 when the source is not replicated).
KQG_EXPORT int32_t scmGetRealRepeatCount_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t src);

// Slot classes and static sequences.

// The slot class of an opcode word (its low 16 bits only).
KQG_EXPORT uint32_t scmGetStaticType_exc(uint32_t opcodeWord);
// Stores the slot class of every instruction of the block, first to last.
KQG_EXPORT void scmSetStaticType_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
// The static sequence number of one combo of the group, from its members' slot classes.
KQG_EXPORT uint32_t scmFindStaticCombineSequence_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo);
// 1 when a (slot classA) may stand directly before b (slot classB) in one combo.
KQG_EXPORT int scmIsStaticSequenceValid_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pA, MIR_INST_EXC* pB,
                                            uint32_t classA, uint32_t classB);
// 1 for the integer immediate-operand forms (whole opcode words), else 0.
KQG_EXPORT int INST_IS_XXI_MIR(uint32_t opcodeWord);

// The instruction's slot class as last stored.
inline uint32_t scmMirStaticType(const MIR_INST_EXC* pInst) { return pInst->schedMore[SCM_SCHED_MORE_STATIC_TYPE]; }

// Whether the combiner counts source s of the instruction as read (register ports,
// forwarded reads): sources 0 and 1 by their attribute bits, source 2 for the opcodes of
// three sources.
inline bool scmCombineReadsSource(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = scmEUOpcode(pInst->opcodeWord);
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    default: return opcode < 0x0400 || (opcode >= 0x180A && opcode <= 0x180D);
    }
}
