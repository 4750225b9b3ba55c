// Branch conversion: the lowering emits compare-and-branch forms (B, BL, IB, IBL with a
// condition and two operands); the EU branches on a predicate register. Each such branch
// becomes a compare into the branch-condition predicate followed by the predicate form,
// or, when it always branches and nothing predicates it, a JUMP. Before that, the loop
// branches that the D3D10 loop lowering marked removable are dropped, keeping NOP slots
// where a value written just before the branch is read just after it.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Converts every compare-and-branch instruction of the program, from routine 0's first
// instruction on: 0, or 0x80000002 when a compare cannot be inserted (the branch is left
// as it was).
KQG_EXPORT int scmConvertMIRBranches_exc(SCM_SHADER_INFO_EXC* pInfo);
// Shader model 4 and above: removes the marked loop branches of the routine's blocks.
KQG_EXPORT void scmRemoveBranchInstrForDX10Loop_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
