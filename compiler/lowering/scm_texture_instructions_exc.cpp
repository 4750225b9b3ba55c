/*
 * Turns the header's list of names into handlers that refuse their instruction.
 */
#include "compiler/lowering/scm_texture_instructions_exc.h"

SCM_REFUSING_TEXTURE_WORKERS(SCM_REFUSING_WORKER)
