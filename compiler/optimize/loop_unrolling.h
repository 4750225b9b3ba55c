// Innermost loops of the MIR list, before blocks exist: a loop that cannot iterate leaves
// the list, a loop of one to three known iterations becomes straight code, and (when the
// pass mask asks for it) a counted loop runs two to four bodies per trip.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/math_clang.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// One innermost loop as the pass sees it: its control, what its body holds, its count.
typedef struct LOOP_US_INFO {
    uint32_t bodyCount;            // instructions between the loop start and the back branch
    MIR_INST_EXC* loopStart;
    MIR_INST_EXC* backBranch;      // the last instruction of the loop
    uint32_t breakCount;
    uint32_t continueCount;
    uint32_t jumpCount;            // other body instructions that branch
    uint32_t switchBreakCount;
    uint32_t caseCount;
    MIR_INST_EXC* exitJumpAfter;   // where copies of the body's exit jumps join the exit-jump list
    V4_tag iterations;             // the count in all four lanes, as integers
    uint32_t countKnown;
    uint32_t emptyBody;            // the body holds only loop control
    uint32_t testAtTop;            // the loop start carries its own exit test
} LOOP_US_INFO;

// Modes of scmCopyLoopInstruction_exc.
constexpr int SCM_COPY_AFTER = 0;
constexpr int SCM_COPY_BEFORE = 1;

// Handles the loop and its siblings after it, recursing into inner loops. 0 or a negative
// status.
KQG_EXPORT int scmUnrollSimplifyMostInteriorLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoopStart);
// 1 with the iteration count of a D3D9 `loop` start in all four lanes when an immediate
// move right in front of it (six instructions at most, no other write of the count
// register and no branch target in between) sets its count register; else 0.
KQG_EXPORT int scmGetLoopIterateCount_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoopStart, V4_tag* pCount,
                                          int dx10OrLater);
// Removes or flattens the loop; *pDone tells whether it did. 0 or a negative status.
KQG_EXPORT int scmDoLoopSimplification_exc(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop, int* pDone,
                                           int dx10OrLater);
// Partial unrolling by two (D3D10) or by two to four with the remainder after the loop.
KQG_EXPORT int scmDoLoopUnrolling_exc(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop, int dx10OrLater);
// Inserts `copies` copies of the loop body: in front of the back branch (in place), after
// the body whose loop control is already gone (afterLoop, flattening), in front of the
// instruction after the loop (afterLoop with separateLoop), or in a new remainder loop
// after the loop (separateLoop alone). 0 or 0x80000002.
KQG_EXPORT int scmCloneLoopBody_exc(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop, uint32_t copies, int afterLoop,
                                    int separateLoop);
// A new instruction before (SCM_COPY_BEFORE) or after (SCM_COPY_AFTER) *ppPosition holding
// the whole source record but its pool index and list links; *ppPosition names it. 0 or
// 0x80000002.
KQG_EXPORT int scmCopyLoopInstruction_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition,
                                          const MIR_INST_EXC* pSource, int mode);
