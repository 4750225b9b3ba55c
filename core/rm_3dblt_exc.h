// Resource manager: the 3D-engine blit. So far its set-up at device creation: the kernel
// hands over, once per device, the 88-byte block of the blit's upload addresses, code
// addresses and pixel-shader words, and the server's command template is built from it.
#pragma once

#include "platform/export.h"

struct DUZ2Server_exc;

// Fetches the block (generic sub-code 36) and builds the template: the escape's status,
// returned at once when negative (the template then stays zero). A server without a
// service record asks no kernel and builds the template from a zero block.
KQG_EXPORT int rmInit3DBlt_exc(DUZ2Server_exc *pServer);
