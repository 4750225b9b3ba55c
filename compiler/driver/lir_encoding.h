// LIR encoding: the last code-generation step. Every MIR instruction of the program gets
// its address (its index in the code) and its 64-bit EU word (eu_word.h); then branch
// displacements are resolved and every branch is recorded in the shader's branch list,
// which the render-state recompiles read.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

typedef struct BRANCH_ENTRY_EXC {
    uint32_t address;
    uint32_t target;
    uint32_t encodedAddress;  // as encoded; the recompile patches keep it unchanged
    uint32_t windowEnd;       // address + delay-slot count
    uint32_t movedFlags[3];   // the recompile patches' own
    uint32_t longForm;        // 1: JUMP, 32-bit displacement; 0: 18-bit displacement
} BRANCH_ENTRY_EXC;

constexpr uint32_t SCM_BRANCH_LIST_GROWTH = 10;

// One node of an output channel's write list: the writing instruction's address.
typedef struct SCM_OUTPUT_WRITE_EXC {
    uint32_t address;  // low 16 bits of the address
    SCM_OUTPUT_WRITE_EXC* next;
} SCM_OUTPUT_WRITE_EXC;

// Encodes the whole program and resolves its branches: 0, or 0x80000002 when an
// output-write node or a branch record cannot be had (the words encoded so far stay).
KQG_EXPORT int scmCodeGenLirFromMir_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// Room for ten branch records, count 0: 0, or 0x80000002.
KQG_EXPORT int scmInitBranchList(SCM_SHADER_INFO_EXC* pInfo);
// The next free branch record (the list grows by ten when it fills), or null.
KQG_EXPORT BRANCH_ENTRY_EXC* scmGetNewBranch(SCM_SHADER_INFO_EXC* pInfo);
// Frees the branch list.
KQG_EXPORT void scmFreeBranchList(SCM_SHADER_INFO_EXC* pInfo);
// Folds the constant part of an indexed source (the x# base, or the phase input range's
// base) into the instruction that loads its index.
KQG_EXPORT void scmPutCrfIndexBaseinSrc_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t source);
