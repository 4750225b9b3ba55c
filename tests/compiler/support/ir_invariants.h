// The structures the IR list operations keep consistent, checked as a whole: list links
// agree both ways and end; every routine's and every block's first and last instruction
// lie on the list in order, inside their routine, with the instructions between them
// stamped with that routine and block; every branch and break target is an instruction
// of the program, and a branch target carries the block-start flag; the routines' caller
// and callee lists end, name routines of the program and mirror each other. Tests of
// passes call these after every transformation.
#pragma once

#include <gtest/gtest.h>

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

::testing::AssertionResult mirInvariantsHold(SCM_SHADER_INFO_EXC* pInfo);
::testing::AssertionResult hirInvariantsHold(SCM_SHADER_INFO_EXC* pInfo);

}  // namespace kqgtest
