#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;

// Whether the value a D3D10 loop's head compare writes into temporary `reg`, channel
// `channel`, is dead once its breakc has tested it: walking on from the breakc through the
// loop body, and again from the loop's end on, each walk meets a write of the channel
// before any read of it. Only writes that run whenever the walk gets there count: those
// no if, switch or loop opened on the way encloses, and those standing directly behind
// such a loop's own `loop` (a head compare of that loop). Calls, and leaving a construct
// that encloses the loop or a subroutine, count as reads. The loop head then tests the
// compare itself and the channel is never written.
KQG_EXPORT bool scmLoopCompareDeadAfterBreak(const INSTR_DESCRIPTOR* pBreak, uint32_t reg, uint32_t channel);
