/*
 * Counts a D3D9-style instruction's source tokens, from its length field or, before version 2.0,
 * from the caller's table.
 */
#include "compiler/driver/token_formats.h"

#include "compiler/driver/compile_records.h"

uint32_t scmGetDx9SourceLength_exc(uint32_t version, uint32_t instructionToken, uint32_t tableSources,
                                   uint32_t destinationTokens) {
    const uint32_t opcode = scmDx9Opcode(instructionToken);
    if (opcode == SCM_DX9_OP_SWZ) {
        return 0;
    }
    if ((version & 0xFFFF) >= 0x200) {
        const uint32_t length = scmDx9Length(instructionToken);
        // Length 3 with 1 destination token gives 2; a length below the destination count gives 0
        // instead of wrapping.
        return length > destinationTokens ? length - destinationTokens : 0;
    }
    if (opcode == SCM_DX9_OP_TEXCOORD || opcode == SCM_DX9_OP_TEX || opcode == SCM_DX9_OP_TEXC) {
        return version == (SCM_SHADER_PIXEL << 16 | 0x104) ? tableSources : 0;
    }
    return tableSources;
}
