// The command manager's requests to the kernel: submission of a context's command
// buffer, the engine flush and the wait on a sync-object fence.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct __ServiceRec;

// Status that __svcRender reports when the kernel is out of memory.
constexpr uint32_t CM_STATUS_OUT_OF_MEMORY = 0xC0000017;
// Status of a command buffer the engine refused.
constexpr uint32_t CM_STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
// Flags bit of a submission while the GPU is not used (hwNULL).
constexpr uint32_t CM_RENDER_NULL_HARDWARE = 1u << 3;

// The kernel's status of escape 10 for the context's buffer; CM_STATUS_OUT_OF_MEMORY
// when the kernel reports 0x80000002.
KQG_EXPORT int __svcRender(__ServiceRec *pService, uint32_t contextIndex);
// 0 when the request reached the kernel, else 0x80000008.
KQG_EXPORT int __svcFlushEngine(__ServiceRec *pService, uint32_t engine);
// Waits on the context for the sync object to reach the value; 0.
KQG_EXPORT int cmSetWaitObjectFence(__ServiceRec *pService, uint32_t hSyncObject,
                                    uint32_t contextIndex, uint32_t value);
