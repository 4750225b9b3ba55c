// The compare core, the select and the compare-and-select expansion that every comparison
// of the lowering is built from.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The predicate the compare-and-select expansions compare into and select by, one lane
// per channel (a HIR predicate register, type 19).
constexpr uint32_t SCM_SELECT_PREDICATE = 0xC01;

// The compare core (the D3D9 setp): dst.j = s0.j kind s1.j per written channel, the kind
// being the instruction's compare kind. FCMP, or in shaders of major version 4 and above
// ICMP (signed or unsigned) for the integer opcodes; any worker may call it on a derived
// instruction whose compare kind it has set.
SCM_DECLARE_WORKER(scmSetpWorker_exc)
// dst.j = s2.j ? s0.j : s1.j, with a saturating result moved onto itself afterwards.
SCM_DECLARE_WORKER(scmSelWorker_exc)
// dst.j = (s0.j kind s1.j) ? trueValue : falseValue, the values being bit patterns.
KQG_EXPORT int scmCompareWorkerEx_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                      MIR_INST_EXC** ppCursor, uint32_t kind, uint32_t trueValue,
                                      uint32_t falseValue);
