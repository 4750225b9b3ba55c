// Partial-redundancy elimination and code hoisting: the data-flow problems they solve
// through the solvers' table (anticipated, earliest, delayed and isolated expressions,
// and very-busy expressions for hoisting); and what they, local common-subexpression
// elimination and copy propagation share: when two instructions compute the same
// expression or the same one a channel apart, which instructions are copies, and the
// tables that gather the instructions of the program into expressions (available ones
// for lazy code motion, very busy input loads for hoisting).
#pragma once

#include <cstdint>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

KQG_EXPORT SCM_BLOCK_FORMULA_FN scmBackwardANToutFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeANToutFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmForwardEARLinFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeEARLinFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmForwardDELAYinFormula_exc;
// Reads the current record's mask: the forward solver's meet only.
KQG_EXPORT SCM_MEET_FN scmIterativeDELAYinFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmBackwardISOLoutFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeISOLoutFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmBackwardVEBInFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeVEBInFormula_exc;

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// One occurrence of an expression: the instruction and the index of the next occurrence
// (SCM_NONE at the end).
typedef struct EXPR_ITEM_EXC {
    MIR_INST_EXC* inst;
    uint32_t next;
} EXPR_ITEM_EXC;

// One available expression. Its occurrences fill an array of its own (none when the
// table is local CSE's, which keeps only the representative). The live entries are
// chained in creation order; a removed entry keeps its slot and index. The channel
// neighbours are the entries of the same operation one channel higher and lower.
typedef struct AEB_EXC {
    EXPR_ITEM_EXC* items;
    uint32_t first;
    MIR_INST_EXC* representative;
    uint32_t last;
    uint32_t itemCount;
    uint32_t itemCapacity;
    uint32_t tempReg;  // the register that will hold the value, SCM_NONE until chosen
    uint32_t next;
    uint32_t prev;
    uint32_t nextChannel;
    uint32_t prevChannel;
} AEB_EXC;

// One occurrence of a very busy expression, with whether it was hoisted.
typedef struct VEB_ITEM_EXC {
    MIR_INST_EXC* inst;
    uint32_t hoisted;
    uint32_t next;
} VEB_ITEM_EXC;

typedef struct VEB_EXC {
    VEB_ITEM_EXC* items;
    uint32_t first;
    MIR_INST_EXC* representative;
    uint32_t last;
    uint32_t itemCount;
    uint32_t itemCapacity;
    uint32_t tempReg;
    uint32_t next;
    uint32_t prev;
} VEB_EXC;

// Both tables start with and grow by this many entries; occurrence arrays by 16 items.
constexpr uint32_t SCM_EXPR_TABLE_GROWTH = 64;
constexpr uint32_t SCM_EXPR_ITEM_GROWTH = 16;

// The channels an access covers that starts at channel s and spans c + 1 channels,
// wrapping within the register: index s * 4 + c.
KQG_EXPORT extern const uint32_t reg_usage_mask[16];

// 1 when the two instructions compute the same expression: the same operation on the same
// operands into the same kind of destination, with the same shifts and the same signed,
// unpredicated and modifier flags. Two results in special registers (inputs, outputs and
// the like) count as one expression only when an immediate or a constant is among the
// operands.
KQG_EXPORT int scmCompareExpression(MIR_INST_EXC* pA, MIR_INST_EXC* pB);
// 1 when single-channel a does b's operation one channel higher (direction 1) or lower
// (direction 0): each source the same register or the same one shifted by one channel,
// all shifted ones the same way, at least one shifted (an interpolation: its start
// channel one apart).
KQG_EXPORT int scmCompareAdjExpression(MIR_INST_EXC* pA, MIR_INST_EXC* pB, int& direction);

// A plain copy: FMOV without source modifier and result shift, or MOV (a predicate only
// from a predicate), neither operand the link register, the result modifier 0, 2 or 16.
KQG_EXPORT int scmIsPlainCopy_exc(const MIR_INST_EXC* pInst);
// A plain copy the copy tables may record: unpredicated, not indexed, into a register of
// at most 0xC6FFF, neither operand relatively indexed.
KQG_EXPORT int scmIsRecordableCopy_exc(const MIR_INST_EXC* pInst);

// 1 when the instruction computes a value that may be reused in place of computing it
// again: it writes a destination, sets no condition flags, and touches no memory other
// than the indexable temporaries through ITML (whose kill is ITMS) or the shared memory
// through a read marked invariant. Stores, loads of memory a store may change, atomics,
// barriers and flag-setting arithmetic are never expressions: reusing one would drop a
// side effect or read a value from before a store.
KQG_EXPORT int scmIsValueExpression_exc(const MIR_INST_EXC* pInst);

// The available-expression table of the program record: room for 64 entries, none live.
// 0 or 0x80000002.
KQG_EXPORT int scmInitAEBSet(SCM_SHADER_INFO_EXC* pInfo);
// Frees the available-expression (very-busy-expression) table: every entry's occurrences,
// then the entries; the table is left empty.
KQG_EXPORT void scmFreeAEBSet(SCM_SHADER_INFO_EXC* pInfo);
// Frees every entry's occurrences and leaves the table with no entry, its storage held for
// the next walk.
KQG_EXPORT void scmEmptyAEBSet(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmFreeVEBSet(SCM_SHADER_INFO_EXC* pInfo);
// Appends a live entry for the instruction: with its first occurrence, or with it as the
// representative only. 0 or 0x80000002.
KQG_EXPORT int scmInsertAEB(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int representativeOnly);
// Gathers every instruction of the program that lazy code motion may move into the
// table's expressions, linking single-channel expressions to their channel neighbours.
// 0 or 0x80000002; the entries made stay for the caller to free.
KQG_EXPORT int scmBuildAEBTable(SCM_SHADER_INFO_EXC* pInfo);
// The same for the very-busy-expression table, whose expressions are the input loads.
KQG_EXPORT int scmInitVEBSet(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmInsertVEB(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
KQG_EXPORT int scmBuildVEBTable_exc(SCM_SHADER_INFO_EXC* pInfo);

// 1 when the register is a channel written by the representative of a live available
// expression into a common register.
KQG_EXPORT int scmFindDstRegNoInAEB(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg);
// Where the instruction is indexed through register old (a relatively indexed destination
// or x# source), it is indexed through register new, without its index loader. A null
// instruction is ignored.
KQG_EXPORT void scmReplaceIndexReg(MIR_INST_EXC* pInst, uint32_t oldReg, uint32_t newReg);
// 1 when an instruction of the block computes the same expression as the given one.
KQG_EXPORT int scmIsExpressionExist_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst);
