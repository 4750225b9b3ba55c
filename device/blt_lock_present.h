// The chip device's blit, fill, lock and present operations. Video formats are copied and
// filled on the VPP engine; other surfaces go to the resource manager's blit and lock.
// Video surfaces are locked by the paths below: a tiled NV12 picture is mapped through a
// linear copy that the VPP engine fills (the server's read-back entry of its picture
// index, or the resource's shadow); locks nest per picture and share the first lock's
// mapping, which the last unlock unmaps.
#pragma once

#include <cstdint>

#include "platform/export.h"

class DUZ2Device9_exc;
struct MM_ALLOCATION_EXC;
struct _D3DDDIARG_LOCK;
struct _D3DDDIARG_UNLOCK;
struct tagRECT;

// The lock of a video surface: 0; 0x80000003 for a missing resource or subresource;
// 0x80000008 for a lock that finds its picture locked without a mapping or locked 255
// times; else the status of the shadow, its refresh or the kernel's lock.
KQG_EXPORT long vpm9_Lock_exc(DUZ2Device9_exc *pDevice, _D3DDDIARG_LOCK *pArgs);
// Unmaps, at the last unlock, what the first lock of the picture mapped: 0, 0x80000003 for
// a missing resource or subresource, or the kernel's failure.
KQG_EXPORT long vpm9_Unlock_exc(DUZ2Device9_exc *pDevice, const _D3DDDIARG_UNLOCK *pArgs);

// Non-zero when the rectangles overlap or touch.
KQG_EXPORT int bSrcDstOverlap(const tagRECT *pFirst, const tagRECT *pSecond);

// The decode device marks its render target's allocation unused here; nothing to do.
KQG_EXPORT void cmClearAllocationUsage(MM_ALLOCATION_EXC *pAllocation);
