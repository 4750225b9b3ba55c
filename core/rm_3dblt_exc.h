// Resource manager: the 3D-engine blit. So far its set-up at device creation: the kernel
// hands over, once per device, the 88-byte block of the blit's upload addresses, code
// addresses and pixel-shader words, and the server's command template is built from it.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct RMARG_BLT_EXC;

// Fetches the block (generic sub-code 36) and builds the template: the escape's status,
// returned at once when negative (the template then stays zero). A server without a
// service record asks no kernel and builds the template from a zero block.
KQG_EXPORT int rmInit3DBlt_exc(DUZ2Server_exc *pServer);

// The 3D-engine road of a blit: the prepared request T from the caller's R, the blit (in
// command space of its own without a cursor), and the write-back. Not supported yet: each
// returns 0x80000001 and does nothing.
KQG_EXPORT int rmiPrepare3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut,
                                   const RMARG_BLT_EXC *pIn);
KQG_EXPORT int rmi3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor);
KQG_EXPORT int rmiEndup3DBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pPrepared,
                                 const RMARG_BLT_EXC *pRequest);
