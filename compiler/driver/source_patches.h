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
struct SCM_SHADER_INFO_EXC;
struct XSHARP_INFO_EXC;

// Rewrites every present source into a form the emitters translate: 1, or 0 (nothing
// emitted) for a source naming an x# array without descriptor or a constant number beyond
// c255, i15 or b15.
KQG_EXPORT int scmMirSourcePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                     MIR_INST_EXC** ppCursor);
// A float constant the shader defines becomes an immediate (unless the context's interface
// level is 8), any other one a read of its constant buffer (register r: buffer r / 16,
// element r % 16), marked used. 1.
KQG_EXPORT int scmMirSrcDx9ConstPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                          MIR_INST_EXC** ppCursor);
// An integer or boolean constant the shader defines is moved into a temporary, any other
// one read from buffer 17 (integers) or 16 (booleans), declared used with 16 elements. 1.
KQG_EXPORT int scmMirSrcIBConstPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                         MIR_INST_EXC** ppCursor);
// A relatively indexed constant or constant-buffer element loaded into a temporary. 1.
KQG_EXPORT int scmMirSrcIndexConstPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                            uint32_t source, MIR_INST_EXC** ppCursor);
// An element of the immediate constant buffer moved into a temporary (zeros beyond its
// end); a relative one goes to the constant-index patch. 1.
KQG_EXPORT int scmMirSrcDX10icbPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                         MIR_INST_EXC** ppCursor);
// An x# read: an array in registers is read in place (its relative index resolved), one in
// temporary memory is loaded by ITML into a temporary. 0 for an array without descriptor.
KQG_EXPORT int scmMirSrcDX10xSharpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                            uint32_t source, MIR_INST_EXC** ppCursor);
// A relatively indexed resource or sampler operand: its index (plus its base number) in a
// temporary that becomes the operand's register. 1.
KQG_EXPORT int scmMirSrcIndexTSharpSSharpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                                   uint32_t source, MIR_INST_EXC** ppCursor);
// Source `source` of the instruction, an immediate not marked to stay (immediate-handling
// flag bit 0), is moved by MOVIMM into a fresh temporary, all four channels, and read from
// there with identity selectors, its modifier kept. 1.
KQG_EXPORT int scmMirGenericImmPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                         MIR_INST_EXC** ppCursor);
// A negate, absolute or negated-absolute modifier the source's native-modifier bits do not
// allow is applied by FMOV into a temporary. 1.
KQG_EXPORT int scmMirGenericAbsNegPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                            MIR_INST_EXC** ppCursor);
// Computes a combined or self-overwritten predicate into a predicate temporary. 1.
KQG_EXPORT int scmMirPredicatePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                        MIR_INST_EXC** ppCursor);

// ---- shared with the destination patches ----

// The descriptor of x# array `array` of the instruction's shader, or null.
KQG_EXPORT XSHARP_INFO_EXC* scmXSharpOperandInfo_exc(const INSTR_DESCRIPTOR* pInst, uint32_t array);
// 1 when the array lives in registers, read and written in place.
KQG_EXPORT int scmXSharpInRegisters_exc(const XSHARP_INFO_EXC* pArray);
// The array's first element in temporary memory; an array without its place gets it behind
// the arrays placed before.
KQG_EXPORT uint32_t scmXSharpMemoryOffset_exc(SCM_SHADER_INFO_EXC* pInfo, XSHARP_INFO_EXC* pArray);
// FMOV of the first lane of the relative index in slot `indexSlot` (an x# index resolved
// first) into a fresh temporary, which it returns.
KQG_EXPORT uint32_t scmCopyIndexToTemp_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                           uint32_t indexSlot, MIR_INST_EXC** ppCursor);
// Sets the flag on the instructions from the first up to the end.
KQG_EXPORT void scmMarkEmitted_exc(MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd, uint32_t flagBit);
