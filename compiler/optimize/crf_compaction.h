// CRF compaction: the registers that the MIR expansion of one HIR instruction uses only
// inside that expansion are renumbered into a small range shared by all expansions, which
// starts after the registers already taken, so that they can stand for hardware registers
// without colouring. Registers that end up among the first 63 vectors become fixed
// hardware registers (SCM_KIND_HARDWARE).
#pragma once

#include "platform/export.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// Renumbers every routine's expansions, moves a vertex shader's general registers up by
// its used input slots, records the vectors in use in the program record's
// compactedQuads and clears the record's pass mask: no optional pass runs after the
// compaction. Always 0.
KQG_EXPORT int scmCompactCRF_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
