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
// Patches the copied template at t for a prepared request and registers its addresses;
// the number of source slice slots (relocation slot 62 and the ones after it) it took.
typedef uint32_t (*RM_3DBLT_PATCH)(DUZ2Server_exc *pServer, RMARG_BLT_EXC &request, uint32_t *t);
// Emits one blit around a template patch: command space (own with a null cursor), the
// sides' waits and flag-buffer ranges, the template patched by `patch`, fences, the slots
// closed, the split point and the destination's marks. 0, or 0x80000008 without space.
KQG_EXPORT int rmiEmit3DBlt(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor,
                            RM_3DBLT_PATCH patch);
// Writes a destination shadow back into the request's destination: 0 when there is none,
// else the status of the write-back.
KQG_EXPORT int rmiEndup3DBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pPrepared,
                                 const RMARG_BLT_EXC *pRequest);

// ---------------------------------------------------------------------------------------
// Volume and 3D-tiled copies: copies that walk slices and, for the 3D-tiling layout,
// address elements in three dimensions. The requests' boxes are in pixels; the
// one-subresource copies take them in storage units. Front and back select slices.

struct RMARG_BLT_EXC;

// Copies `count` subresources of volumes, slice by slice, by the first road that takes
// each: the compute engine, the 3D engine for a compressible texture upload, the copy
// engine, the processor, else the 3D engine one slice at a time; resolves the sides first
// unless the copy is layout-identical, then carries the flag-buffer data along and marks
// the destination dirty. 0; 0x80000003 for a missing resource, a subresource range beyond
// a resource or a box outside its subresource; else the first negative status of a copy.
KQG_EXPORT int rmVolBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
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
