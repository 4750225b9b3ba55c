// The counter of compiler temporaries, for the decoder's co-issue rewrite. The register
// numbering module owns it; this weak definition gives way to that one when both are
// linked, and counts the same: from 5119 up, restarting at 4096 (4099 in pixel shaders)
// after 5119.
#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "platform/export.h"

__attribute__((weak)) KQG_EXPORT uint32_t scmNextTmpRegNo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (++pProgram->tmpRegCounter >= SCM_REG_TEMP_RANGE_FIRST) {
        const bool pixel = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL;
        pProgram->tmpRegCounter =
            pProgram->tmpRegBase + (pixel ? SCM_REG_COMPILER_TEMP_PS_FIRST : SCM_REG_COMPILER_TEMP_FIRST);
    }
    return pProgram->tmpRegCounter;
}
