// Resource manager: the compute-engine blit. A whole-subresource copy from a slice-major
// volume into a volume in the 3D-tiling layout runs as one compute dispatch of a copy
// program the kernel module supplies: the server's template is copied into the command
// buffer, patched for the request, and surrounded by the waits, fences and memory-range
// bindings that order it against other GPU work. Callers go test, prepare, blit, finish.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct RMARG_BLT_EXC;

// Fetches the kernel's block (generic sub-code 40) and builds the template: the escape's
// status, returned at once when negative (the template then stays zero). Neither driver
// calls it; a compute blit needs it to have run once on the server.
KQG_EXPORT int rmInitCsBlt_exc(DUZ2Server_exc *pServer);
// 1 when the compute blit can do the one-subresource request, else 0. It refuses while
// the template has not been built and for element sizes the copy program has no format
// for (other than 32, 64 and 128 bits).
KQG_EXPORT uint32_t rmiCanUseCsBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg);
// *pOut = the request, its source replaced by the source's slice-major shadow (made and
// synchronised on demand) unless the source is slice-major or the request keeps its
// resources. 0, or the shadow's status (the request then keeps its source).
KQG_EXPORT int rmiPrepareCsBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut,
                                   const RMARG_BLT_EXC *pArg);
// Emits the blit at the cursor, or in command space of its own: 0; 0x80000008 without
// command space or for an element size the template cannot be patched for (nothing is
// written then).
KQG_EXPORT int rmiCsBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor);
// Nothing to write back: the destination is never replaced. 0.
KQG_EXPORT int rmiEndupCsBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pPrepared,
                                 RMARG_BLT_EXC *pArg);
