// The one entry of the domain- and hull-shader recompile tables (recompile_patches.h).
#pragma once

#include <cstdint>

#include "compiler/driver/recompile_patches.h"
#include "platform/export.h"

// Takes the output slots of the patch state's domain removal mask out of the program: the
// kept slots' emits are renumbered, the removed ones' dropped or turned into moves, and
// the end mark moves to the last kept emit. No state selects it.
KQG_EXPORT int scmAddEmitRemovalToDS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                         PATCH_INFO_EXC* pPatch, uint32_t entry);
