// Resource manager: the 3D-engine blit, for what the copy engine and the processor cannot
// copy: scaled, rotated, converted, colour-keyed and video-processed copies and copies
// between layouts. The kernel hands over, once per device, the 88-byte block of the
// blit's upload addresses, code addresses and pixel-shader words, and the server's command
// template is built from it; each blit copies the template into the command buffer,
// patches it, registers its addresses and orders it against other GPU work.
#pragma once

#include <cstdint>

#include "core/rm_blt_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;

// Template word of the pixel-shader word; its mode field is bits 15-21 of word 295.
constexpr uint32_t BLT3D_PS_WORD = 297;
constexpr uint32_t BLT3D_PS_MODE_WORD = 295;

// Fetches the block (generic sub-code 36) and builds the template: the escape's status,
// returned at once when negative (the template then stays zero). A server without a
// service record asks no kernel and builds the template from a zero block.
KQG_EXPORT int rmInit3DBlt_exc(DUZ2Server_exc *pServer);

// The request *pOut that the blit runs for *pIn: the resources' shadows where they are
// not slice-major (unless the request keeps its resources), the depth mode, slice
// addressing, and the formats the engine samples and renders with. 0, or the status of
// the shadow that could not be had (*pOut then holds what was prepared so far).
KQG_EXPORT int rmiPrepare3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut,
                                   const RMARG_BLT_EXC *pIn);
// Emits the blit of a prepared request at the cursor, or in command space of its own
// with a null cursor: 0, or 0x80000008 when none is granted (nothing written).
KQG_EXPORT int rmi3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor);
// Writes a destination shadow back into the request's destination: 0 when there is none,
// else the status of the write-back.
KQG_EXPORT int rmiEndup3DBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pPrepared,
                                 const RMARG_BLT_EXC *pRequest);
