// The bit-vector data-flow solvers: a backward and a forward solver over all routines of
// a shader, which follow calls between routines, and a backward solver over a set of
// blocks of one routine. A problem is a row of decodeFormula_EXC: block transfer, meet
// and initial value. The analyses fill each routine's flow records (vectors A, B, C per
// block) first and read the solution from C afterwards.
#pragma once

#include <bit>
#include <cstdint>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

struct ROUTINE_EXC;
struct SCM_SHADER_INFO_EXC;

// Rows of decodeFormula_EXC.
constexpr uint32_t SCM_FORMULA_DEF_USE = 0;
constexpr uint32_t SCM_FORMULA_ANTICIPATED = 1;
constexpr uint32_t SCM_FORMULA_EARLIEST = 2;
constexpr uint32_t SCM_FORMULA_DELAYED = 3;
constexpr uint32_t SCM_FORMULA_ISOLATED = 4;
constexpr uint32_t SCM_FORMULA_COPIES = 5;
constexpr uint32_t SCM_FORMULA_DEF_EXPR = 6;
constexpr uint32_t SCM_FORMULA_VERY_BUSY = 7;
constexpr uint32_t SCM_FORMULA_ROWS = 8;

KQG_EXPORT extern const DATAFLOW_FORMULA_EXC decodeFormula_EXC[SCM_FORMULA_ROWS];

// Words of a vector of `bits` items.
inline constexpr uint32_t scmFlowWords(uint32_t bits) { return (bits + 31) / 32; }

inline bool scmFlowBit(const uint32_t* pVector, uint32_t item) { return (pVector[item / 32] >> (item % 32)) & 1; }
inline void scmSetFlowBit(uint32_t* pVector, uint32_t item) { pVector[item / 32] |= 1u << (item % 32); }
inline void scmClearFlowBit(uint32_t* pVector, uint32_t item) { pVector[item / 32] &= ~(1u << (item % 32)); }

// Calls visit(item) for every item below `bits` set in the vector, in ascending order;
// each word is read once, before its items are visited.
template <typename F>
void scmForEachFlowBit(const uint32_t* pVector, uint32_t bits, F visit) {
    for (uint32_t w = 0; w < scmFlowWords(bits); ++w) {
        for (uint32_t word = pVector[w]; word != 0; word &= word - 1) {
            const uint32_t item = 32 * w + static_cast<uint32_t>(std::countr_zero(word));
            if (item >= bits) {
                return;
            }
            visit(item);
        }
    }
}

// acc[i] = word(acc[i], i) for every word: the shape of every formula and meet.
template <typename F>
void scmFoldFlowWords(uint32_t* pAcc, uint32_t words, F word) {
    for (uint32_t i = 0; i < words; ++i) {
        pAcc[i] = word(pAcc[i], i);
    }
}

// Row 0: bits in the mask take the value, the others pass the neighbour's solution; OR meet.
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmDUDataflowFormula_exc;
KQG_EXPORT SCM_MEET_FN scmDUIterativeFormula_exc;
// Row 6: the same transfer with the AND meet.
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmDefExprDataflowFormula_exc;
KQG_EXPORT SCM_MEET_FN scmDefExprIterativeFormula_exc;
KQG_EXPORT SCM_INITIALISE_FN scmORInitialize_exc;   // all zeros
KQG_EXPORT SCM_INITIALISE_FN scmANDInitialize_exc;  // all ones

// Solves the row over all routines, visiting them in the order given (every routine
// once); the boundary is the value at the exit (backward) or entry (forward) of routine
// 0. 0, or 0x80000002 when the working vector cannot be had (nothing changed then).
KQG_EXPORT int scmBackwardIterativeAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder,
                                                uint32_t bits, const uint32_t* pBoundary, uint32_t row);
KQG_EXPORT int scmForwardIterativeAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder,
                                               uint32_t bits, const uint32_t* pBoundary, uint32_t row);
// The backward row-0 problem over the records given, blocks of one routine; the blocks
// before the boundary block start from the boundary vector, and the stop block and loop
// ends pass no change back. 0, or 0x80000002.
KQG_EXPORT int scmBackwardIterativeAnalysisSCOPE_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                     BLOCKFLOW_EXC* pRecords, uint32_t count, uint32_t bits,
                                                     const uint32_t* pBoundary, int32_t stopBlock,
                                                     int32_t boundaryBlock);

// The orders of the analyses that fill the routines' flow records: reaching definitions
// visit the routines and their blocks in reverse post-order; liveness visits the routines
// in pre-order and their blocks in reverse pre-order.
enum SCM_FLOW_ANALYSIS { SCM_FLOW_REACHING, SCM_FLOW_LIVENESS };

// Fills the program's routine-order array (allocated for the routine count when missing)
// with the call graph walked from routine 0 in the analysis's order; routines the walk
// does not reach follow. 0, or 0x80000002.
KQG_EXPORT int scmPrepareRoutineOrder(SCM_SHADER_INFO_EXC* pInfo, SCM_FLOW_ANALYSIS analysis);
// Gives the routine's active flow area one record per block the entry reaches, in the
// analysis's order, and zeroed vectors of `words` words for the routine and every record,
// growing the arrays when they are too small (on failure the area has no records). 0, or
// 0x80000002.
KQG_EXPORT int scmPrepareFlowRecords(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t words, SCM_FLOW_ANALYSIS analysis);
// The record of a block in the routine's active flow area, or null.
KQG_EXPORT BLOCKFLOW_EXC* scmFlowRecordOf(ROUTINE_EXC* pRoutine, uint32_t block);
