// Resource manager: the flag buffers' status and fast and automatic clears.
#pragma once

#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// Puts a new flag buffer into the state of an uncleared resource. Not supported yet:
// 0x80000001, so the creation of a resource with a flag buffer fails and is destroyed
// again, and no tile status is ever read from a flag buffer that was never set up.
KQG_EXPORT int rmiInitFlagBuf_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
