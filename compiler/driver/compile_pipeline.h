// The compile pipeline: the set-up that starts one compilation on a decoded record and
// the release that ends it. Everything one compilation takes, from the scratch heap or
// through the context's callbacks, is made by the set-up and the passes it precedes and
// given back by the release; the compile record keeps only what outlives the compilation
// (the maps, the tables of the declarations, the instance code).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;
struct SCMARG_CREATESHADER_EXC;

// The pass-enable bits a compilation keeps of the context's mask: bits 0, 15, 16, 21, 24
// to 27, 45 and 55 to 63 are cleared.
constexpr uint64_t SCM_PIPELINE_PASS_MASK = 0x7fdffff0de7ffeull;

// Sets up a compilation of the pre-scanned record: the pass mask, the program record and
// its pools, the interface maps and declaration records, the register counters, the x#
// records, the hull-shader phase state, the combine mode and the compile flags. 0, or
// 0x80000002.
KQG_EXPORT int scmInitShader_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// Releases what the compilation holds: the data-flow and SSA tables, the lookaside lists,
// the routines with their blocks, the call links and reachability, the x# records, the
// instruction pools and last the program record, whose pointer is cleared. The scratch
// heap itself stays for its owner to destroy.
KQG_EXPORT void scmFreeCreateShaderMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);

// The shader types of the D3D10/D3D11 program types 0 to 5: pixel, vertex, geometry, hull,
// domain, compute.
KQG_EXPORT extern const uint32_t convertShaderTypeEncode[6];
// The version word a compilation records for a stream's first token: a D3D10/D3D11
// program type becomes its shader type with version 5.0 (0x500) for minor-version byte
// 0x50 and 4.0 (0x400) otherwise; any other token (a D3D9-style version token) stands.
KQG_EXPORT uint32_t scmShaderVersionWord_exc(uint32_t firstToken);

// Compiles the argument's token stream into the caller's record and hands the code and
// the interface to the argument's instance record: 0, or the first negative status of a
// step. Compilations in one process run one at a time. A null argument, record, context,
// memory callback, token pointer or instance record gives 0x80000003 and writes nothing.
KQG_EXPORT int scmCreateShader_EXC(SCMARG_CREATESHADER_EXC* pArgument, SCM_SHADER_INFO_EXC* pInfo);
// Frees, through the context's free callback, what a compiled record keeps (the kept
// buffers, the branch list, the function bodies and tables, the interfaces, the
// shared-memory declarations) and zeroes the record. A zeroed record is left as it is. 0.
KQG_EXPORT int scmDeleteShader_EXC(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);

// The stages of a compilation, in order: decoding (pre-scan and scratch heap, set-up, HIR
// decoding); the routines and the HIR passes; the lowering into MIR; the MIR passes up to
// the register allocation; the fix-ups after it up to the back-patching; the encoding;
// the hand-over of code and interface.
constexpr uint32_t SCM_STAGE_DECODE = 0;
constexpr uint32_t SCM_STAGE_ROUTINES = 1;
constexpr uint32_t SCM_STAGE_MIR = 2;
constexpr uint32_t SCM_STAGE_REGISTERS = 3;
constexpr uint32_t SCM_STAGE_FIXUPS = 4;
constexpr uint32_t SCM_STAGE_ENCODING = 5;
constexpr uint32_t SCM_STAGE_INTERFACE = 6;
constexpr uint32_t SCM_STAGE_COUNT = 7;

// Called after each step that ran and reported 0, with the step's name; 0 stops the stage
// there.
typedef int (*PFN_SCM_STEP_CHECK)(void* pContext, const char* step);
typedef struct SCM_STEP_CHECK_EXC {
    PFN_SCM_STEP_CHECK pfnCheck;
    void* pContext;
} SCM_STEP_CHECK_EXC;

// Where a stage ended: the status of the step it stopped at and that step's name; status 0
// with a step when the check stopped it; status 0 and no step when every step ran.
typedef struct SCM_STAGE_END_EXC {
    int status;
    const char* step;
} SCM_STAGE_END_EXC;

// Runs one stage of a compilation on the record, without the lock and without the final
// release (the caller's). Decoding reads at most `words` words of the argument's tokens;
// the hand-over needs the argument's instance record, the other stages no argument. A step
// after which the MIR pool is found exhausted ends the stage with 0x80000002, whatever it
// reported. The check, when given, follows every step.
KQG_EXPORT SCM_STAGE_END_EXC scmRunCompileStage_exc(SCM_COMPILERINFO_EXC* pCompiler, SCMARG_CREATESHADER_EXC* pArgument,
                                                    SCM_SHADER_INFO_EXC* pInfo, uint32_t words, uint32_t stage,
                                                    const SCM_STEP_CHECK_EXC* pCheck);
