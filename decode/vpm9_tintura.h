// The colour-enhancement feature's parameters.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;

// Called before the feature's options are read: nothing to fetch; 0.
KQG_EXPORT uint32_t vpm9_GetTintaPara_exc(DUZ2Server_exc *pServer);
