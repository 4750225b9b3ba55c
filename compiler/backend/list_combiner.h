// The older list scheduler's combinations: up to four instructions the EU issues as one
// word, one per stage, kept in a set of records that lives for one block.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;
struct DAG_tag;
struct DAG_NODE_EXC_tag;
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
// The combiner's checks before an instruction joins a combination: the resources of the
// merged word and the operand types every stage may read and write (list_combine_checks).
//
// A member of a would-be combination is described by SCM_TYPE_CHK_WORDS consecutive words
// of an array of TYPE_CHK_EXC records (description k starts at word 18 k): the opcode word,
// the destination's register and type as they are and as they will be in the combination,
// the same four words for each source, and a flag word. A source the instruction does not
// read and a destination it does not write have the type SCM_TYPE_CHK_UNUSED.
typedef struct TYPE_CHK_EXC {
    uint32_t value[4];
} TYPE_CHK_EXC;

constexpr uint32_t SCM_TYPE_CHK_WORDS = 18;
constexpr uint32_t SCM_TYPE_CHK_MEMBERS = 4;
constexpr uint32_t SCM_TYPE_CHK_RECORDS = SCM_TYPE_CHK_WORDS * SCM_TYPE_CHK_MEMBERS / 4;
constexpr uint32_t SCM_TYPE_CHK_UNUSED = 0xFFFFFFFF;
// Words of a description.
constexpr uint32_t SCM_TYPE_CHK_OPCODE = 0;
constexpr uint32_t SCM_TYPE_CHK_DST = 1;  // register, type, register and type as they will be
constexpr uint32_t SCM_TYPE_CHK_FLAGS = 17;
// The first of the four words of source s.
inline constexpr uint32_t scmTypeChkSrc(uint32_t s) { return 5 + 4 * s; }
// Flag word bits: the member comes from the candidate's side (else from the target), its
// position there (two bits), the check exchanged its sources 0 and 1, the member belongs
// to a fixed group (SCM_MIRF_PAIR), its result goes on to the next combo (SCM_MIRF_COMBO_END).
constexpr uint32_t SCM_TYPE_CHK_FROM_CANDIDATE = 0x01;
constexpr uint32_t SCM_TYPE_CHK_POSITION_SHIFT = 1;
constexpr uint32_t SCM_TYPE_CHK_EXCHANGED = 0x08;
constexpr uint32_t SCM_TYPE_CHK_FIXED_GROUP = 0x20;
constexpr uint32_t SCM_TYPE_CHK_FORWARDED = 0x40;

// A slot-pattern check: 1 when every operand of the described stages can be encoded. The
// members are found for a rewrite through the flag words: the candidate's side, else the
// target. A check that accepts may exchange the sources of a POST or SEL member, or turn a
// SEL's register read into a read of the value the POST stage reads.
typedef int (*SCM_COMBINE_SRC_CHECK_EXC)(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                         COMBINE_EXC* pCandidate);
typedef struct CHECK_COMBINE_SRC_TYPE_EXC {
    uint32_t id;
    SCM_COMBINE_SRC_CHECK_EXC check;  // null in row 0
} CHECK_COMBINE_SRC_TYPE_EXC;

constexpr uint32_t SCM_COMBINE_PATTERNS = 26;
// The check of each pattern id, row i for id i.
KQG_EXPORT extern const CHECK_COMBINE_SRC_TYPE_EXC checkCombineSrcType[SCM_COMBINE_PATTERNS];

// Describes the instruction in description `description` of the array.
KQG_EXPORT void scmSetTypeCheckValue_exc(TYPE_CHK_EXC* pChecks, uint32_t description, MIR_INST_EXC* pInst,
                                         uint32_t fromCandidate, uint32_t position);
// The pattern id of the described stage sequence (one to three descriptions; a fourth
// member, or a sequence of no pattern, gives 0).
KQG_EXPORT uint32_t scmStaticCombineList_exc(COMBINE_SET_EXC* pSet, uint32_t target, MIR_INST_EXC* pInst,
                                             TYPE_CHK_EXC* pChecks, uint32_t count);

KQG_EXPORT int scmCheckCombineSingle_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                         COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePrealuAluorFmt_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                                 COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePrealuAluFmt_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                               COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePrealuAluorFmtPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                                     COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePrealuAluorFmtBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                                   COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePrealuPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                             COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePrealuPostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                               COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePrealuBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                           COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineAluFmt_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                         COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineAluFmtPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                             COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineAluFmtBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                           COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineAluorFmtPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                               COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineAluorFmtPostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                                 COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineAluorFmtBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                             COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombinePostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                         COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineBypassbitPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                                COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineBypassbitPostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                                  COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineBypassbitBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                              COMBINE_EXC* pCandidate);
KQG_EXPORT int scmCheckCombineSpecial_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                          COMBINE_EXC* pCandidate);
// The BYPBIT stage of description `description`: source 0 of type 0, 5, 11 or 19, the
// destination of type 0, 2, 5, 12 or 18.
KQG_EXPORT int scmCheckCombineBypassbit_exc(TYPE_CHK_EXC* pChecks, uint32_t description);

// 1 when the candidate (with the rest of its combination) can join combination `target`
// with encodable operands. `regType` and `fwdReg` name the register the candidate reads
// from the target (fwdReg SCM_NONE: an independent merge); `fwdType` the type the read
// takes (0: chosen, 18 when `forward` is set, 12 behind a sample or memory stage, 11
// behind a lone bypass load, else 5); with `soleReader` the writer's register write is
// dropped. The candidate's members go before target member `insertAt` (SCM_NONE: after the
// member that writes fwdReg, else at the end). The rewrites the checks accept are made on
// the instructions only when the whole combination passes.
KQG_EXPORT int scmCheckSourceTypeLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                                uint32_t target, MIR_INST_EXC* pCandidate, uint32_t regType,
                                                uint32_t fwdReg, uint32_t fwdType, uint32_t forward,
                                                uint32_t soleReader, uint32_t insertAt);
// 1 when the resources of the merged word suffice for the candidate (with its combination)
// joining the target: members, predicates, stage order, multiply-accumulate repeats,
// EMITCLR behind memory, register traffic, and for an independent merge (fwdReg SCM_NONE)
// the static limits below with the target's last combo placed before the candidate.
// `mode` 1 puts the candidate in the writer's combo (the read forwarded from the stage
// before), 0 in a combo of its own. The optional outs, for the source-type check: where
// the candidate's members go among the target's, the target's piece whose combo they join
// or follow (first, last position), and the type the forwarded read takes (0 when none).
KQG_EXPORT int scmCombineCheckLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                             COMBINE_EXC* pTarget, MIR_INST_EXC* pCandidate, uint32_t regType,
                                             uint32_t fwdReg, uint32_t mode, uint32_t soleReader,
                                             uint32_t* pInsertAt, uint32_t* pFirst, uint32_t* pLast,
                                             uint32_t* pFwdType);
// 1 when the members first..last of A and the members of B fit one word. `direction` 0
// places A's piece first, 1 places B first; classA and classB are the static classes of
// the two members where the pieces meet.
KQG_EXPORT int scmCheckIndepedentStaticLimitation_exc(COMBINE_EXC* pA, COMBINE_EXC* pB, uint32_t first,
                                                      uint32_t last, uint32_t classA, uint32_t classB,
                                                      uint32_t direction);
// Counts, from the first member to the last along the group links: register reads and
// writes (types 0 and 1), predicate writes, writes of types 5 and 12, and register writes
// of bypass-class members.
KQG_EXPORT void scmGetReadWriteCountForCombo_exc(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, uint32_t* pReads,
                                                 uint32_t* pWrites, uint32_t* pPredWrites, uint32_t* pSpecialWrites,
                                                 uint32_t* pBypassWrites);

// The search for an instruction to join combination `pCombine` after node `node` (its
// record `pNode`), whose instruction writes a register of a type other than 1 and 20: the
// register in *pReg, its class in *pClass (CONFLICT_REG_PRED for a predicate in mode 1,
// else CONFLICT_REG_CRF), the candidate's node in *pCandidate (SCM_NONE when none). 1 when
// the candidate is the result's only reader (every channel's one use, through one source,
// in the block or a call or return branch), which the limits allow and no two paths reach;
// 0 when the candidate is instead the lowest-numbered reader along a read-after-write edge
// of the class that passes the same tests, or when there is none. In mode 0 a sole reader
// whose node feeds an FMAD is taken only when it is an FMAD itself. The data-flow tables of
// the class must be the active ones.
KQG_EXPORT int scmFindInstructionToCombine_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                               COMBINE_EXC* pCombine, DAG_NODE_EXC_tag* pNode, uint32_t node,
                                               uint32_t* pCandidate, uint32_t* pReg, uint32_t* pClass, uint32_t mode);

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
// The block combiner (when pass-mask bit 40 or 49 is set), on the block's DAG as built,
// with the data-flow tables of the general registers current. The set is the caller's,
// made here (with the groups fixed before, as for the older scheduler) when it has no
// records. First every instruction that can open an ALU word gathers up to three readers,
// each reading the result of the one before from the stage before (a constant load only
// its only reader, through the bypass); then a combination takes in the combination of a
// reader of the result it writes last. Each combination is made one unit of the DAG; when
// anything was combined the DR census of the block is taken afresh. 0, or 0x80000002.
KQG_EXPORT int scmCombineInstructions_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, DAG_tag* pDag,
                                          COMBINE_SET_EXC* pSet);
// Combining of the candidates of one cycle that do not read each other's results (when
// pass-mask bit 40 or 49 is set): the candidates new in this cycle (in `noStallRoots`, not
// in `savedNoStallRoots`) are gathered in `candidateNodes`; each is tried with every
// candidate of the cycle before and every later new one of its census pass, and with the
// block's closing flow instruction of its DR pass, in both orders, first without and then
// with multiply-accumulate forms. 0, or 0x80000002.
KQG_EXPORT int scmFindIndependentInstructionToCombine_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                          COMBINE_SET_EXC* pSet, uint32_t cycle);
// Node b's combination (or instruction) joins after node a's when neither is issued, a
// flow instruction among them is alone in its combination, both combinations are ready in
// the cycle, no multiply-accumulate form takes part unless `allowMac`, and the limits and
// the operand types allow it; the joined combination is then one unit of the DAG. 1 when
// joined, 0 when not (nothing changed), 0x80000002.
KQG_EXPORT int scmCheckIndependentInstructionToCombine_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                           COMBINE_SET_EXC* pSet, uint32_t a, uint32_t b,
                                                           uint32_t cycle, uint32_t allowMac);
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
