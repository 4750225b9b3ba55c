// Multi-compare folding: a compare whose mask result (0 or all ones per channel) is only
// tested, by compares against 0 or all ones, becomes those tests: each of them compares
// the first compare's operands itself, with its kind or the negation of it, and the first
// compare goes.
//
// A test that reads the mask later in the block, after one of the compare's operands was
// overwritten, moves up to stand right after the compare; it is moved only when nothing
// between reads or writes its own result or writes a predicate it runs under (otherwise
// the compare and all its tests stay). Tests outside the compare's block leave it alone.
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// The pipeline ignores the result (0, or the failure of building the webs).
KQG_EXPORT int scmMultiCmp_exc(SCM_SHADER_INFO_EXC* pInfo);
