// Hardware manager: the memory ranges that map windows of video memory to the flag
// buffers describing their tiles.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// Frees the range this server bound for the resource's subresource, after waiting for it
// when asked. The cursor is required.
KQG_EXPORT void hwmClearRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                  uint32_t subresource, uint32_t wait, uint32_t **ppCursor);
