// Writing the results of sparse conditional constant propagation into the MIR while it is
// still in SSA form: compare-branches whose condition is known are resolved, definitions
// whose every channel is known become moves of immediates (one per channel) or of a
// constant register, and sources whose definition is known read the constant directly.
//
//   scmSparseCondConstProp_exc(info) == 0      (values complete)
//   scmLatticeValuePropToSsaGraph_exc(info)    (SCM_PROG_FLOW_CHANGED when a branch went)
//
// A move that cannot be had (MIR pool or lattice table) leaves the rest of that
// instruction as it was and sets the program record's mirPoolExhausted.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;
struct SCCP_LATTICE_VALUE_EXC;

KQG_EXPORT void scmLatticeValuePropToSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo);
// Resolves one compare-branch whose condition is known (taken when not 0), deleting the
// code that can no longer run; flow kinds other than 1 to 4, 6, 8, 12, 15 and 16 are left.
KQG_EXPORT void scmRemoveBranch_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, int taken);
// Moves the uses of the old instruction's channel that instructions make to the new
// instruction's channel and hands it the lattice value, which it returns; null (nothing
// changed) when the old channel has none.
KQG_EXPORT SCCP_LATTICE_VALUE_EXC* scmUpdateSSAEage_exc(MIR_INST_EXC* pOld, uint32_t oldChannel, MIR_INST_EXC* pNew,
                                                        uint32_t newChannel);
