// Register resources: the interference graph of the active register class and the driver
// of the CRF register allocation. The graph starts from liveness (every definition
// interferes with what is live across it) and adds the execution unit's own rules:
// repeated instructions that read lane by lane, combine groups that issue together,
// output and patch ranges, indexed inputs and I/O registers that always interfere, and
// long-latency results that keep their register up to their first use.
#pragma once

#include <cstdint>

#include "compiler/ir/coloring_info.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// ---- the interference graph ----

// Fills the run's matrix and degrees for the active class: 0, or 0x80000002 (matrix cleared)
// when its work sets cannot be had.
KQG_EXPORT int scmSetRegisterInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);
// Node n, written for repeat `lane` of the instruction, interferes with the sources later
// repeats read.
KQG_EXPORT void scmAddReplicationInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                   MIR_INST_EXC* pInst, uint32_t n, uint32_t lane);
// The same from lane 0 for an indexed write, and n interferes with the instruction's
// destination.
KQG_EXPORT void scmAddIndexReplicationInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                        MIR_INST_EXC* pInst, uint32_t n);
// Node n, written for repeat `lane`, interferes with what the rest of its combine group's
// issue reads and writes for later repeats (operands of register kind `kind`).
KQG_EXPORT void scmAddCombinedInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                MIR_INST_EXC* pInst, uint32_t n, uint32_t kind, uint32_t lane);
// Definition defIndex interferes with every destination, of defInst's destination kind,
// written from first to last inclusive.
KQG_EXPORT void scmAddInterferenceForCodeRange_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                   MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, MIR_INST_EXC* pDefInst,
                                                   uint32_t defIndex);
// 1 when a lane the instruction defines is used in the block (of its routine); in its own
// block only uses after it count.
KQG_EXPORT int scmDefUsedInBlock_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, uint32_t block);
// Carries the reservation of a long-latency result into the successor blocks up to its
// first use there. Callers clear the blocks' visited marks first.
KQG_EXPORT void scmPropagateUncheckWaw_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                           uint32_t routine, uint32_t block, MIR_INST_EXC* pDefInst,
                                           uint32_t defIndex);

// ---- CRF allocation ----

// Gives every web of the general register file a register (webColour) and the shader its
// crfRegCount: 0, or a negative status of a step (0x80000002 when memory runs out;
// 0x80000003 when the shader would need spill code, which is not built yet).
KQG_EXPORT int scmCrfRegisterAlloc_exc(SCM_SHADER_INFO_EXC* pInfo);
// The register budget: 256, or for a compute shader what its thread groups leave.
KQG_EXPORT uint32_t scmCrfRegisterBudget_exc(const SCM_SHADER_INFO_EXC* pInfo);

// ---- predicate allocation ----

// Gives every predicate web a hardware predicate number (webColour; p1 to p15 without p7,
// fewer with the reduced set or the condition predicates in use), spilling webs into
// general registers and colouring again until every web fits: 0 (also when there is no
// predicate definition), 0x80000002, a status of the web or liveness construction, or
// 0x80000003 when the passes run far beyond what any spill needs. The predicate class
// stays selected.
KQG_EXPORT int scmPredRegisterAlloc_exc(SCM_SHADER_INFO_EXC* pInfo);
