// Resource manager: the 3D-engine blit. So far its set-up at device creation: the kernel
// hands over, once per device, the 88-byte block of the blit's upload addresses, code
// addresses and pixel-shader words, and the server's command template is built from it.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;

// Fetches the block (generic sub-code 36) and builds the template: the escape's status,
// returned at once when negative (the template then stays zero). A server without a
// service record asks no kernel and builds the template from a zero block.
KQG_EXPORT int rmInit3DBlt_exc(DUZ2Server_exc *pServer);

// ---------------------------------------------------------------------------------------
// Volume and 3D-tiled copies: copies that walk slices and, for the 3D-tiling layout,
// address elements in three dimensions. The requests' boxes are in pixels; the
// one-subresource copies take them in storage units. Front and back select slices.

struct RMARG_BLT_EXC;

// Copies `count` subresources into the 3D-tiling layout with the compute engine, at the
// cursor or in command space of its own, resolving the sides with flag buffers first.
// 0; 0x80000003 for a missing resource, a subresource range beyond a resource or a box
// outside its subresource; 0x80000008 for a subresource the compute engine cannot copy
// (it and the ones after it are not copied) or without command space; else the first
// negative status of a copy.
KQG_EXPORT int rm3DTilingBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg,
                                 uint32_t **ppCursor);
// The processor's copy of one subresource between volumes that are not 3D-tiled, slice
// by slice: whole blocks where both layouts agree, rows between linear sides, else
// element by element. 0; 0x80000003 for a subresource or box outside its resource; the
// status of a failed lock.
KQG_EXPORT int rmiVolCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
// The processor's copy of one subresource where either side may be 3D-tiled: one block
// for identical layouts, else element by element. Statuses as rmiVolCpuBlt_exc.
KQG_EXPORT int rm3DTilingCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
