// The dispatch of HIR instructions to their lowering handlers, so far the default
// handlers that fill the opcode-table rows of instructions without a lowering of their
// own. Each ignores its arguments.
#pragma once

#include "compiler/driver/decode_tables.h"

// Patch: goes on.
SCM_DECLARE_PATCH(scmPass_exc)
// Validators: accept, refuse.
SCM_DECLARE_VALIDATOR(scmNop_exc)
SCM_DECLARE_VALIDATOR(scmFail_exc)
// Workers: emit nothing and succeed, or refuse.
SCM_DECLARE_WORKER(scmNopWorker_exc)
SCM_DECLARE_WORKER(scmFailWorker_exc)
