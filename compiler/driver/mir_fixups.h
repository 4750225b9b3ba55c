// Small MIR passes that fix one hardware constraint each, run between optimisation and
// encoding: indirect calls made relative to their own address, FMADs that would read
// three operands from the general register file split, pixel shaders that leave early
// once every pixel is dead, and copies inside combined groups removed. Beside them sit
// three routines that nothing in the compile calls (sample predication, the end-of-input
// mark, the division-pair list).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;
struct VSSOURCE_tag;

// One division pair: the two HIR sources, each as its register number and the four
// swizzle components.
typedef struct DIV_PAIRS_EXC {
    uint32_t source[2][5];
} DIV_PAIRS_EXC;

// The instruction becomes a NOP of `count` slots (an immediate source 0); the encoder
// drops it.
KQG_EXPORT void scmMakeNop(MIR_INST_EXC* pInst, uint32_t count);

// The instruction runs under the live-lanes predicate (P7), not negated when asked.
KQG_EXPORT void scmSetLiveLanesPredicate(MIR_INST_EXC* pInst, bool clearNegate);

// Before every BLI a MOVIMM (whose immediate the encoder replaces by the BLI's address)
// and an ISUB, bundled with it, turn the call target into a distance from the BLI.
KQG_EXPORT void scmPatchForBLI_exc(SCM_SHADER_INFO_EXC* pInfo);
// An FMAD reading three general-register operands becomes an FMUL into a fresh temporary
// and an FADD of that temporary and the old third source.
KQG_EXPORT void scmResolve3CRF_exc(SCM_SHADER_INFO_EXC* pInfo);
// After each write of the live-lanes predicate more than four instructions before the
// program's first EMITMSK, an IFALL on the negated predicate branches to that EMITMSK;
// routines that received one get their blocks and flow graph rebuilt. 0, or the
// rebuild's negative status. A program without an EMITMSK gets nothing.
KQG_EXPORT int scmEarlyExitForP7_exc(SCM_SHADER_INFO_EXC* pInfo);
// Within the combined group first..last, copies whose source and destination name one
// hardware register become NOPs, and the group's links follow.
KQG_EXPORT void scmRemoveCopyInstInCombine_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast);
// The sample (and a following SAMP_EX) runs under the live-lanes predicate, seven slots
// after the instruction that writes it at the least (NOP padding).
KQG_EXPORT void scmSetSamplePredicate_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample);
// Geometry and vertex shaders: the last input fetch of the main routine carries the
// end-of-input flag (a new fetch is made when none can carry it).
KQG_EXPORT void scmReleaseILDData_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// The division-pair list of the shader record: room for 32, an appended pair (growing by
// 32), released. 0 or 0x80000002.
KQG_EXPORT int scmInitDivPairs(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmInsertDivPairs(SCM_SHADER_INFO_EXC* pInfo, void* pList, const VSSOURCE_tag* pFirst,
                                 const VSSOURCE_tag* pSecond);
KQG_EXPORT void scmClearDivPairs(SCM_SHADER_INFO_EXC* pInfo);
