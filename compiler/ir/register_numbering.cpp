/*
 * Hands out temporary register numbers from one counter in the program record, which holds the
 * number last returned.
 */
#include "compiler/ir/register_numbering.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/register_numbers.h"

uint32_t scmNextTmpRegNo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (++pProgram->tmpRegCounter > SCM_REG_COMPILER_TEMP_LAST) {
        const bool pixel = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL;
        // With tmpRegBase 0, the call after 5119 returns 4096, or 4099 in a pixel shader.
        pProgram->tmpRegCounter =
            pProgram->tmpRegBase + (pixel ? SCM_REG_COMPILER_TEMP_PS_FIRST : SCM_REG_COMPILER_TEMP_FIRST);
    }
    return pProgram->tmpRegCounter;
}
