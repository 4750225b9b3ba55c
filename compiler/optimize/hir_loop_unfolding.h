// Loop unfolding on the HIR list: a counted loop whose trip count is known is replaced by
// one copy of its body per iteration, each after a move of that iteration's counter
// value into the counter; a D3D10 loop too large for that has its body repeated inside it.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;

// The pass (scmHIRLoopUnfolding_exc) is declared with the other HIR passes.

// A D3D10 loop of the counted shapes (loop; [itof | ftoi]; compare; breakc; body; iadd or
// add of the step; endloop): non-zero when it can be unfolded, with the counter's initial
// value and step (bits of the loop's own arithmetic), the trip count, whether the counter
// is an integer, whether the compare reads a converted counter, and `*pPartial` 0 for a
// full unfolding or the number of extra body copies per iteration. 0x80000002 when an
// instruction cannot be inserted.
KQG_EXPORT int scmCanLoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop,
                                    uint32_t* pInit, uint32_t* pStep, uint32_t* pCount, int* pIsInteger,
                                    int* pConverted, uint32_t* pPartial);
// Unfolds a loop scmCanLoopUnfold_exc accepted. 0 or 0x80000002.
KQG_EXPORT int scmDoLoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop,
                                   uint32_t init, uint32_t step, uint32_t count, int isInteger, int converted,
                                   uint32_t partial);
// Before pPosition: the counter template (the loop's increment) turned into a move of
// `value`, then copies of pFirst up to (not including) pEnd holding the iteration number.
KQG_EXPORT int scmGenLoopBodyAtIndex_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pPosition,
                                         INSTR_DESCRIPTOR* pFirst, INSTR_DESCRIPTOR* pEnd,
                                         const INSTR_DESCRIPTOR* pCounterTemplate, uint32_t value, uint32_t iteration);
// Before pPosition: copies of pFirst to pLast holding the copy number. With `adjust`, the
// constant-buffer sources indexed by the counter the increment writes read copyNumber
// elements further.
KQG_EXPORT int scmCopyLoopBody_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pPosition, INSTR_DESCRIPTOR* pFirst,
                                   INSTR_DESCRIPTOR* pLast, const INSTR_DESCRIPTOR* pIncrement, uint32_t copyNumber,
                                   int adjust);
// D3D9 loop aL, i#: count copies of the body before the loop, aL replaced in each by a new
// temporary set to init + i × step; then the loop goes. 0 or 0x80000002.
KQG_EXPORT int scmDoDx9LoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop,
                                      uint32_t init, uint32_t step, uint32_t count);
KQG_EXPORT int scmGenDx9LoopBodyAtIndex_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop,
                                            INSTR_DESCRIPTOR* pFirst, INSTR_DESCRIPTOR* pEndloop, uint32_t value);
