#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;

// Whether the value a D3D10 loop's head compare writes into temporary `reg`, channel
// `channel`, is dead once its breakc has tested it: on no path of the routine's flow from
// the breakc (on into the body, or out of the loop; through the ends, breaks and continues
// of the constructs around it, and back through enclosing loops) is the channel read
// before an unpredicated write of it. A head compare of a loop met on the way is such a
// write. Calls (interface calls too) count as reads, and so does a subroutine's end;
// constructs that do not nest leave the channel live. The loop head then tests the
// compare itself and the channel is never written.
KQG_EXPORT bool scmLoopCompareDeadAfterBreak(const INSTR_DESCRIPTOR* pBreak, uint32_t reg, uint32_t channel);
