// Resource manager: the GPU-side state of a resource as it changes hands between engines:
// cache flushes and invalidations, and the memory ranges bound to its flag buffer.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// Use words of rmFlushInvalidateResource_exc.
constexpr uint32_t RM_USE_READ = 0x40000000;
constexpr uint32_t RM_USE_WRITE = 0xc0000000;

// Emits the cache flushes and invalidations the resource's use requires before another
// unit reads or writes it. No unit binds resources through the caches yet, so nothing is
// due and nothing is emitted.
KQG_EXPORT void rmFlushInvalidateResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                              uint32_t use, uint32_t **ppCursor);
// Releases the memory ranges bound to the resource's flag buffer. No range is bound to a
// flag buffer yet: 0, nothing emitted.
KQG_EXPORT int rmFreeMxuRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                  uint32_t **ppCursor);
