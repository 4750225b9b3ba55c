// Flag-setting producers: a compare of a value against zero whose predicate is only read
// in its block goes away when the instruction that computed the value can set the
// condition flags. The producer is marked to set them, and the compare's readers read the
// negative flag (5136) or the zero flag (5140), negated where the test is the flag's
// complement.
//
// The pass works on the webs of the general and the predicate class, rebuilt after every
// rewrite. A compare stays unless the producer is the value's only definition, stands in
// the compare's block under the compare's predicate, and nothing from the producer to the
// last reader of the compare's predicate sets or reads the flags.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// The flag register that expresses a test of zero against a value, indexed by side * 8 +
// compare kind (side 0: 0 op value, side 1: value op 0); -1 when none does. The second
// table tells when the flag's complement is the test.
KQG_EXPORT extern const int32_t CompareModeSVCCFLAG[16];
KQG_EXPORT extern const int32_t CompareModeSVCCFLAGNeg[16];

// Whether the opcode (by the low 16 bits of its word) has source 0, 1 or 2.
KQG_EXPORT bool INST_HAS_SRC(uint32_t opcodeWord, uint32_t source);

// 0, or the negative status of building the webs.
KQG_EXPORT int scmE1SVCCFlagOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
