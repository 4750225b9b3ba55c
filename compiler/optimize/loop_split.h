// The loop split's building blocks: the start and step of a basic induction variable, and
// an induction value converted to float in front of the instructions that recompute the
// variables from one counter.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct IV_NODE;
struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// The start of the basic induction variable (the final source, followed through moves, of
// its update's operand that reads the variable itself) and its step (the final source of
// the other operand). 1 when both were found, 0 when the update does not read the
// variable, more than one definition besides the update reaches it (the loop has no one
// start), or a final source is missing (the out records then hold copies of the operands).
KQG_EXPORT int scmGetBIVFinalSource(SCM_SHADER_INFO_EXC* pInfo, const IV_NODE* pIv, MIR_SRC_REG* pStart,
                                    MIR_SRC_REG* pStep);

// Writes the value of the source as a float into a fresh temporary (*pReg) by a new
// instruction after *ppPosition, which then points at it. An integer constant or
// predefined constant becomes an immediate load of its float value, an integer register
// an integer-to-float conversion; a float constant an immediate load of its bits, a float
// register a move. 0, or 0x80000002 when the pool has no instruction left.
KQG_EXPORT int scmConvertToFloat(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const MIR_SRC_REG* pSrc,
                                 uint32_t* pReg, int isInteger);
