// State manager: the fixed As stage, the second stage that runs code the kernel module
// supplies. So far only its teardown is built, which is safe on a server that never
// created the stage's code table or buffers.
#pragma once

#include "platform/export.h"

struct DUZ2Server_exc;

// Destroys the code cache and frees the code table; the code count becomes 0.
KQG_EXPORT void stmAsDestroyCode_exc(DUZ2Server_exc *pServer);
// Releases buffer 2, then buffer 1: allocation, then host copy.
KQG_EXPORT void stmAsDestroyCb_exc(DUZ2Server_exc *pServer);
