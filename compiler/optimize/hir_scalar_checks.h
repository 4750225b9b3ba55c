// The tests the HIR scalar combination relies on: whether an instruction is worth handing
// to it, whether exchanging a source of one instruction with a source of another is safe,
// and the reordering within a block that brings both sources to one point.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;

// 1 when the combination should run on the instruction: an operation of a known class,
// not saturating, with at most one source that is not a temporary, whose sources 0 and 1
// are each read by one lane or rewritten within the block before anything else reads them.
KQG_EXPORT int scmCheckInvokeScalarOPT(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                       INSTR_DESCRIPTOR* pInst);

// 1 to abort exchanging source a of A with source b of B (same block); *pOrder non-zero
// says A comes first. 0 once the two can trade places, after any reordering that needs.
KQG_EXPORT int scmCheckAbortSwitchForScalarOPT_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                                   INSTR_DESCRIPTOR* pA, uint32_t a, INSTR_DESCRIPTOR* pB, uint32_t b,
                                                   const uint32_t* pOrder);

// A before B in one block: 1 to abort; 0 after B has moved above the earliest
// redefinition of A.a and A below the latest redefinition of B.b between them.
KQG_EXPORT int scmNewCheckAbortReOrderForScalarOPT_exc(INSTR_DESCRIPTOR* pA, uint32_t a, INSTR_DESCRIPTOR* pB,
                                                       uint32_t b);

// 1 when G writes a component of the temporary that source a of A reads.
KQG_EXPORT int scmSrcBeReDefined_exc(const INSTR_DESCRIPTOR* pA, uint32_t a, const INSTR_DESCRIPTOR* pG);

// Older forms of the reordering test, which no pass calls.
// 1 when, from pStart back to pStop (excluded), a producer of source `source` of pInst
// (every temporary source when -1), or recursively of the producers' own sources, writes
// one of the components `mask` of the register.
KQG_EXPORT int scmCheckAbortReOrderForScalarOPT_exc(const INSTR_DESCRIPTOR* pStart, const INSTR_DESCRIPTOR* pStop,
                                                    const INSTR_DESCRIPTOR* pInst, int source, uint32_t regNum,
                                                    uint32_t regType, uint32_t mask);
// 1 when an instruction from the one before pInst back to pOther (included) reads pInst's
// destination, writes a register pInst reads, or writes pInst's destination components:
// pInst cannot then move above pOther.
KQG_EXPORT int scmCheckSrcHaveUseBeforeDef_exc(const INSTR_DESCRIPTOR* pInst, const INSTR_DESCRIPTOR* pOther);
