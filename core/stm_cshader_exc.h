// State manager: the compute context switch. The 3D engine keeps its graphics context in
// the first 8 KB and its compute context in the second 8 KB of the server's 16 KB
// context-state allocation; a switch stores the running context into its half and loads
// the other one.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;

// The contexts of a switch.
constexpr uint32_t STM_CONTEXT_GRAPHICS = 0;
constexpr uint32_t STM_CONTEXT_COMPUTE = 1;

// Bytes of the context-state allocation.
constexpr uint32_t STM_CONTEXT_STATE_SIZE = 0x4000;

// Switches to the requested context (1 compute, anything else graphics) when it differs
// from the current one; without the context-state allocation it does nothing. With a
// null cursor it takes command space of its own: 0, or 0x80000008 when none is granted.
KQG_EXPORT int stmCsSwitchToContext_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor,
                                        uint32_t requested);
// Creates the context-state allocation and prepares the compute image, on the devices
// that have a compute context: 0, or the failing step's status.
KQG_EXPORT int stmInitCsContextState_exc(DUZ2Server_exc *pServer);
