// The patches around a lowering worker that redirect a destination the worker cannot write
// directly into a temporary and write it back afterwards. The dispatch owns the save area
// (one destination record per HIR destination) and the two redirect flags, clears the flags
// before the pre-patch and hands both patches the same area.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;
struct VSDESTINATION_tag;

// Saves and redirects the destinations that need it: 1, or 0 (nothing emitted) for an x#
// destination without descriptor.
KQG_EXPORT int scmMirDestinationPrePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                             VSDESTINATION_tag* pSaved, int* pRedirected, MIR_INST_EXC** ppCursor);
// Writes the redirected destinations back: 1, or 0 for an x# destination without
// descriptor.
KQG_EXPORT int scmMirDestinationPostPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                              VSDESTINATION_tag* pSaved, int* pRedirected, MIR_INST_EXC** ppCursor);
// The write of a redirected x# destination: into temporary memory by ITMS for an array
// kept there (placed on its first use), nothing for one in registers. 0 for an array
// without descriptor.
KQG_EXPORT int scmMirDestDX10xSharpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                             VSDESTINATION_tag* pSaved, MIR_INST_EXC** ppCursor);
// The write of a redirected output (type 41) while outputs go through EMIT: one EMIT per
// channel of the saved write mask, or EMIT_IO with the index (plus the register) for a
// relative output. 1, or 0 when an emitter failed.
KQG_EXPORT int scmMirOutputPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                     VSDESTINATION_tag* pSaved, uint32_t d, MIR_INST_EXC** ppCursor);
// The compute thread-group ID into the scratch instruction's destination register (x, y,
// z): moved from the register that holds it, or read from shared memory words 0 to 2. 1,
// or 0 when an emitter failed.
KQG_EXPORT int scmThreadGrpIDPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                       MIR_INST_EXC** ppCursor);
