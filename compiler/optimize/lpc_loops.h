// Loops on the loop-counter register: a small counted loop of one body block, whose
// counter only indexes loads and emits, counts in the EU's loop counter instead. Its head
// and back branch become IBLPC branches (the head leaves when the counter reaches the
// limit, the back branch steps it), the loads and emits read the counter as their index
// directly, and the counter's own update goes. The pass itself, scmLoopWithLPCOpt_exc, is
// declared with the other loop passes (scm_loop_optimize_exc.h).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// The loop-start block `block` of the routine as a loop on the counter register: 0 when
// it was converted, 1 when it was left as it is, 0x80000002 when no instruction was left
// in the pool (the loop is then unchanged).
KQG_EXPORT int scmDoLoopCounterOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);

// The value that the source of the instruction finally reads: a constant, a predefined
// constant or a constant-buffer register as it stands; with `follow`, the source 0 of the
// move or immediate load that defines the register before the instruction. 1 when *pOut
// holds it, 0 when no such definition was found (*pOut is then a copy of the source).
KQG_EXPORT int scmGetFinalSource(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const MIR_SRC_REG* pSrc,
                                 MIR_SRC_REG* pOut, int follow);
