// Indexed constant loads (CLD_IO) folded into their readers: the reader takes the loaded
// word through the condition-code register, from a copy of the load bound to it as a pair.
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Each channel that a CLD_IO loads is loaded again, by a copy standing right before each
// reader that can take it through the condition-code register (the arithmetic, compare,
// shift, logic, move and branch operations), the reader's sources naming the channel
// reading that register instead. A copy is made only where it loads what the load did: the
// reader stands after the load in its block, nothing between them writes the load's index
// or the channels the reader reads, and every channel a repetition of the reader reads is
// one the load wrote. The load goes when each of its readers took a copy and it writes a
// temporary. Returns the number of routines.
KQG_EXPORT int scmCombineCLDIO_exc(SCM_SHADER_INFO_EXC* pInfo);
