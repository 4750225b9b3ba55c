// Hardware manager: performance counters, signatures and the bridge time stamps that
// bracket draws and clears for the debug dumps.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;

// Appends the bridge time stamps collected in the frame to the frame's dump and frees
// them. No draw or clear collects any yet, so there is nothing to write.
KQG_EXPORT void DumpBridgeTimeStampList(DUZ2Server_exc *pServer);
// Issues the 3D signature that pending 3D work waits for. Signatures are not collected
// yet: nothing is issued.
KQG_EXPORT void hwmIssue3dSignature_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
