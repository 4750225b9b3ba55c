// Dead-code elimination of the MIR: every instruction whose effect leaves the shader (an
// output or the live-lanes predicate it ends with, a store, an emit, a branch, a
// synchronisation, a memory side effect) is live, and so is, by a worklist over the
// def-use webs, every instruction a live one depends on through its operands, its
// predicate, the address and link registers, the control flow that reaches it and the
// groups it is bound into. Multi-channel results (samples, memory loads, indexable-
// temporary and input loads) are narrowed to the channels live readers use; what stays
// dead, and every copy of a register onto itself, is deleted. Afterwards samples sink
// into the one branch that reads them (sample_sinking.h) and the fake dynamic branches
// are marked (fake_branches.h).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// One entry of the live list: the index of the entry appended after it (SCM_NONE at the
// end) and the instruction.
typedef struct DEADCODE_LIVE_ENTRY_EXC {
    uint32_t next;
    MIR_INST_EXC* inst;
} DEADCODE_LIVE_ENTRY_EXC;

// The live list starts with and grows by this many entries.
constexpr uint32_t SCM_LIVE_LIST_GROWTH = 64;

// The pass over the whole program: 0, or a negative status (0x80000002 when memory runs
// out; what was deleted by then stays deleted). It leaves class 3 selected and the webs of
// class 0 built.
KQG_EXPORT int scmDeadcodeElimination_exc(SCM_SHADER_INFO_EXC* pInfo);

// The dead list (one word per element of the MIR pool) and an empty live list with room
// for 64 entries: 0 or 0x80000002.
KQG_EXPORT int scmAllocateDeadListSpace(SCM_SHADER_INFO_EXC* pInfo);
// Marks every instruction of the live blocks dead but the roots, which are queued live:
// 0 or a negative status.
KQG_EXPORT int scmInitDeadcodeList(SCM_SHADER_INFO_EXC* pInfo);
// Queues the instruction: 0 or 0x80000002.
KQG_EXPORT int scmAddMirToLivelist(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
// Marks live what the using instruction needs, through the active class's webs: the
// definitions of the register that reach it by the operand (source 0 to 2, or -1 for its
// destination or predicate), or with register SCM_NONE the branches and returns that
// control whether it runs. The instructions bound to it are marked in every case. 0 or
// 0x80000002.
KQG_EXPORT int scmFindLiveInsts(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int operand, uint32_t reg);
// Marks live every instruction that writes an input register: 0 or 0x80000002.
KQG_EXPORT int scmAddInputDefInstToLive_exc(SCM_SHADER_INFO_EXC* pInfo);
// Narrow the class-0 definitions' instructions to the channels that are used: a sample or
// memory load loses the write-mask channel of a result nobody reads, an indexable-
// temporary load (and, but in vertex shaders, an input load or interpolation) the tail of
// its channels that nobody reads. The first counts every use, the second only the uses by
// live instructions. Both return 0.
KQG_EXPORT int scmSetMinimumWritemasks_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmSetMinimumWritemasksByDeadMask_exc(SCM_SHADER_INFO_EXC* pInfo);
// Deletes the dead instructions and the live copies of a register onto itself, keeping the
// webs' usages and the input usage in step; a deleted branch or emptied block drops the
// blocks and flow graphs.
KQG_EXPORT void scmDeleteDeadInsts(SCM_SHADER_INFO_EXC* pInfo);
// 1 for an unpredicated, unsaturated MOV or plain FMOV of a register onto itself.
KQG_EXPORT int scmIsCopySame(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
