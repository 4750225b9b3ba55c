// Replication preparation: runs of adjacent scalar instructions that perform one operation
// on consecutive channels of a register, but read values that do not step through the
// channels of one register, get those values renamed into one fresh register, so that the
// replication pass can later issue the run as one instruction.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Prepares the runs of the routine's live blocks from block 2 on; the general class's
// webs are built for it and left stale. Always 0: a failure to build the webs leaves the
// program as it was.
KQG_EXPORT int scmTryMakeMoreReplication_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
