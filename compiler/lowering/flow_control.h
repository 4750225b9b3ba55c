// The flow-control lowering: so far the operand edit that the dot products and the 16-bit
// division share.
#pragma once

#include <cstdint>

#include "compiler/ir/hir_records.h"
#include "platform/export.h"

// Every selector of *pTo := the component that *pFrom selects in `lane`.
KQG_EXPORT void scmSetVertReplFromSwizzle_exc(VSSOURCE_tag* pTo, const VSSOURCE_tag* pFrom, uint32_t lane);
