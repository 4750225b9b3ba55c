// UAV, raw and structured memory: the driver constant buffer's layout of the per-resource
// words (sizes, sample counts, sample positions) that the resource queries read.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct SCM_COMPILERINFO_EXC;

// The element of the driver constant buffer (slot 17) that holds what the queries need of a
// t# (register type 3) or u# (type 77). The first call lays the buffer out from the
// declaration counters as they stand: R resource size elements, then U UAV size elements,
// then m + 1 sample-information elements (the rasterizer's first) and 8 sample-position
// elements for each of those. With `direct` the size element of the resource or UAV; with
// `rasterizer` the rasterizer's sample-information slot (0); otherwise the resource's
// sample-information slot, assigned on first use. SCM_NONE for an undeclared resource or
// UAV, or a register number beyond its table.
KQG_EXPORT uint32_t GetCBIndexOfMSTSharp(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t regType,
                                         uint32_t regNum, uint32_t direct, uint32_t rasterizer);
