// Questions the HIR passes ask about a stretch of the instruction list (is a register
// written, or read before it is written again), the size test for unfolding a D3D9 loop,
// and the stack of open conditions that condition propagation keeps.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/transcendentals.h"
#include "platform/export.h"

// The answers of the use tests besides 0 (not used: every component written first) and 1.
constexpr uint32_t SCM_HIR_USAGE_UNKNOWN = 255;

// How many instructions loop unfolding may make of one loop: more on a guarded device.
inline uint32_t scmHirUnfoldBudget(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->compilerInfo != nullptr && pInfo->compilerInfo->contextKind == SCM_DEVICE_KIND_GUARDED ? 768 : 384;
}

// 1 when an instruction from pFirst to pLast (both included) writes one of the components
// of the register, through destination 0 or the second destination of the opcodes that
// have one.
KQG_EXPORT int scmCheckDefExistBetween_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFirst,
                                           const INSTR_DESCRIPTOR* pLast, uint32_t regNum, uint32_t regType,
                                           uint32_t mask);
// From pFirst to pLast: 1 when a component is read (by a source, a source's relative index
// or destination 0's relative index) before it is written, 0 when every component is
// written first, SCM_HIR_USAGE_UNKNOWN when the stretch ends before either.
KQG_EXPORT uint32_t scmCheckUsageExistBetween_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFirst,
                                                  const INSTR_DESCRIPTOR* pLast, uint32_t regNum, uint32_t regType,
                                                  uint32_t mask);
// Whether the components are read after pInst (which may write some of them), up to pLast
// and then in the later blocks of a one-routine program: 1, 0, or SCM_HIR_USAGE_UNKNOWN
// when the program has calls or the walk stands inside a loop.
KQG_EXPORT uint32_t scmCheckUsageHir_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pInst,
                                         const INSTR_DESCRIPTOR* pLast, uint32_t regNum, uint32_t regType,
                                         uint32_t mask);
// 1 when the D3D9 loop (loop aL, i# ... endloop) may be replaced by one copy of its body per
// iteration: its i# comes from a defi (count, start and step given back), its body calls
// no subroutine that uses aL and holds no loop of its own, and count × body stays within
// the budget (384 instructions, 768 on the guarded device kind).
KQG_EXPORT int scmCanDx9LoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pLoop,
                                       const INSTR_DESCRIPTOR* pEndloop, uint32_t* pStart, uint32_t* pStep,
                                       uint32_t* pCount);

// Condition states.
constexpr int32_t SCM_CONDITION_FALSE = 0;  // the region never runs
constexpr int32_t SCM_CONDITION_TRUE = 1;   // the region always runs
constexpr int32_t SCM_CONDITION_UNKNOWN = 2;

// One open if or switch region: inside it, the tested source equals caseValue (polarity 1)
// or differs from it (polarity 0), as long as valid says the source was not written since.
// An if compares with 0.
typedef struct Condition {
    int32_t valid;
    uint32_t polarity;
    int32_t state;
    VSSOURCE_tag source;
    uint32_t caseValue;
} Condition;

// 1 when both sources read the same components of the same register. A relatively
// addressed source matches nothing: its register is not known.
KQG_EXPORT int scmHirSrcMatch_exc(const VSSOURCE_tag* pA, const VSSOURCE_tag* pB);
// 1 when the destination may write a component the source reads (a relatively addressed
// destination anywhere in its array).
KQG_EXPORT int scmHirSrcKilledByDst_exc(const VSDESTINATION_tag* pDst, const VSSOURCE_tag* pSrc);
// The state of entry n from the entries before it: dead under a dead entry, else what the
// last valid entry on the same source tells of entry n's test.
KQG_EXPORT void scmUpdateCondition_exc(Condition* pStack, uint32_t n);
// Clears valid of each of the first `count` entries whose source the destination writes.
KQG_EXPORT void scmKillCondition_exc(const VSDESTINATION_tag* pDst, Condition* pStack, uint32_t count);

