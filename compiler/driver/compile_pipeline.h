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
