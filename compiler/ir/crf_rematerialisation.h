// CRF rematerialisation. Interpolated inputs and moves of constants are cheap to compute
// again. When, after scheduling, one point of the program needs clearly more CRF
// registers than any other block, such a value that stays live across that point is
// recomputed after it, next to its uses, and its first computation is dropped.
//
// Where a value can be recomputed is the definition-expression availability: a
// rematerialisable definition is available at a point when every path to it passes the
// definition with neither its register nor its predicate written since (forward, AND
// meet, row SCM_FORMULA_DEF_EXPR of the solvers).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// The scheduling head word in which the pass numbers every instruction (routine order,
// then list order) before it looks for the peak; the numbers replace the scheduler's order.
constexpr uint32_t SCM_SCHED_HEAD_SEQUENCE_NO = 1;

// Definition-expression availability of the active class (class 0): every routine's flow
// records hold, in C, the rematerialisable definitions available at the block's start.
// 0, 0x80000002 or the solver's status.
KQG_EXPORT int scmDefExprLiveAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo);

// Applies one instruction to the A (made and intact) and B (decided, when given) vectors
// over the active definitions; only definitions set in the rematerialisable set are
// touched. Mode 1: the instruction writes a predicate register (or the fixed predicates),
// which destroys the predicated definitions predicated on it. Mode 0: its destination
// makes its own definitions and destroys the others of the registers it writes (an
// indexed destination every I/O or array definition). The result carries no meaning.
KQG_EXPORT int scmDefExprUpdateGenKill_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int mode,
                                           uint32_t* pVecA, uint32_t* pVecB, const uint32_t* pRematerialisable,
                                           uint32_t words);

// The pass: 0 when it does nothing or succeeds, a negative status when storage or an
// analysis fails (the instructions inserted or deleted until then stay).
KQG_EXPORT int scmRedundantForCRF_exc(SCM_SHADER_INFO_EXC* pInfo);

// Inserts a copy of the defining instruction before its earliest use in the instructions
// pFirst..pLast of the block (the whole block when pFirst is null), unless the
// definition itself lies in the range before that use; nothing when no use lies in the
// range. Reads the active class's def-use chains. 0, or 0x80000002.
KQG_EXPORT int scmInsertRedundantCode(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, MIR_INST_EXC* pFirst,
                                      MIR_INST_EXC* pLast, MIR_INST_EXC* pDefInst);
