// The patches that rewrite an instruction's sources and predicate before its lowering
// worker runs, so that the emitters can translate every source one channel at a time.
// Each takes the dispatch's working copy of the HIR instruction and the MIR cursor; MIR it
// emits precedes the instruction's own.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;

// Rewrites every present source into a form the emitters translate. 1.
KQG_EXPORT int scmMirSourcePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                     MIR_INST_EXC** ppCursor);
// Source `source` of the instruction, an immediate not marked to stay (immediate-handling
// flag bit 0), is moved by MOVIMM into a fresh temporary, all four channels, and read from
// there with identity selectors, its modifier kept. 1.
KQG_EXPORT int scmMirGenericImmPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                         MIR_INST_EXC** ppCursor);
// Computes a combined or self-overwritten predicate into a predicate temporary. 1.
KQG_EXPORT int scmMirPredicatePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                        MIR_INST_EXC** ppCursor);
