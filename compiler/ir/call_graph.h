// The call graph of a shader: call targets through the dispatch tables, the call links
// of every routine (caller and callee lists), walks over them, removal of the routines
// the main program cannot reach, and the call depths that decide which routines need the
// call-depth check of the hardware call stack.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "platform/export.h"

// The call path of the call-depth computation, with the routine at its top (depth) and
// room behind it for the worker: scmCallDepthWords(routines) words.
typedef struct CALL_DEPTH_EXC {
    uint32_t* path;
    uint32_t depth;
} CALL_DEPTH_EXC;

inline constexpr uint32_t scmCallDepthWords(uint32_t routines) { return 4 * routines + (routines + 31) / 32; }

// Call depths from this one on overflow the hardware call stack; a hull shader whose
// phases are routines has room for one more.
constexpr uint32_t SCM_CALL_DEPTH_LIMIT = 33;

// The first routine with the label, routine 0 first; SCM_NONE when none.
KQG_EXPORT uint32_t scmFindRoutineIndexForLabel_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t label);
// The next routine that call site `site` of the interface reaches: advances *pCursor
// (SCM_NONE to start) to the position of the interface's next function table; 1 and
// *pRoutine set, or 0 when the tables are exhausted or the table has too few bodies.
KQG_EXPORT int scmFindNextRoutineIndex_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t interfaceIndex, uint32_t* pCursor,
                                           uint32_t site, uint32_t* pRoutine);
// Enters the one-target dispatch of a plain call to the label: 1, or 0 when a table
// cannot grow.
KQG_EXPORT int scmSimpleCallInterface_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t label);
// Depth-first walks over the callee lists, marking routines visited and writing their
// indices to order[*count]. Callers clear the visit marks first.
KQG_EXPORT void scmCallGraphPreOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pOrder,
                                         int32_t* pCount);
KQG_EXPORT void scmCallGraphPostOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pOrder,
                                          int32_t* pCount);
// Removes the routines routine 0 does not reach and renumbers the others: 1 when all
// were reached, 0 when some were removed, 0x80000002.
KQG_EXPORT int scmRemoveUnreachableRoutines_exc(SCM_SHADER_INFO_EXC* pInfo);
// Builds the call graph from the HIR calls, computes call depths and the recursion and
// call-depth-check marks, then drops the graph again: 0, or 0x80000002.
KQG_EXPORT int scmComputeCallDepth_exc(SCM_SHADER_INFO_EXC* pInfo);
// Depths, recursion marks and back-edge bits of every routine reached from the routine on
// the path's first entry; the path array is its working storage.
KQG_EXPORT void scmComputeCallDepthWorker_exc(SCM_SHADER_INFO_EXC* pInfo, CALL_DEPTH_EXC* pPath);
// Gives the call-depth-check mark to every routine that can reach the routine.
KQG_EXPORT void scmSupportCallDepthCheck_exc(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine);

// Calls visit(link) for every link of a list of the call-link table (a routine's callers
// or callees).
template <typename F>
void scmForEachCallLink(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t head, F visit) {
    for (uint32_t link = head; link < pProgram->callLinkCount; link = pProgram->callLinks[link].next) {
        visit(pProgram->callLinks[link]);
    }
}

// Calls visit(callee) for every routine below the routine count that the call site of the
// interface reaches, and stops at the first non-zero result, which it returns.
template <typename F>
int scmForEachCallee(SCM_SHADER_INFO_EXC* pInfo, uint32_t interfaceIndex, uint32_t site, F visit) {
    uint32_t cursor = SCM_NONE;
    uint32_t callee = SCM_NONE;
    while (scmFindNextRoutineIndex_exc(pInfo, interfaceIndex, &cursor, site, &callee)) {
        if (callee < pInfo->routineCount) {
            const int status = visit(callee);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

// The routines a MIR call instruction reaches (its interface and call-site keys).
template <typename F>
int scmForEachCalleeOfCall(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pCall, F visit) {
    return scmForEachCallee(pInfo, pCall->callKeys[0], pCall->callKeys[1], visit);
}
