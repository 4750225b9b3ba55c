// The input loads of a shader: a vertex shader's inputs fetched once at its start, and
// the end bit that tells the hardware which fetch of a block is its last.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Only when the program record asks for it (SCM_PROG2_END_BIT_REQUEST), never in a pixel
// shader, and in a vertex shader only on target 17 with variant 0: the block's last input
// load gets the end bit, or, when the block's end-bit slot is 0, a fetch of its own
// inserted at the block's start carries it.
// A vertex shader (not on target 17 without a variant) fetches every input slot it uses
// (with a relatively addressed input, every declared slot from the first to the last)
// once, whole, at the start of its first block, into the slot's input registers. An input
// load further on whose result is the only value its registers ever hold goes, its
// readers reading the input registers; any other becomes a copy of the input registers.
// A load whose slot is chosen at run time copies through an index made from its slot
// number: (number - first declared slot) << 2. 0, or the failure of the data-flow analysis.
KQG_EXPORT int scmPromoteILDsToStartOfShader_exc(SCM_SHADER_INFO_EXC* pInfo);

// After allocation: in each block, whole-register loads of input indexes 4j to 4j + 3 that
// stand back to back from the load of 4j on, their registers allocated consecutively,
// become the first load fetching the next ones too (its merge count). Loads of indexes
// above 31 stay as they are.
KQG_EXPORT void scmMergeILD_exc(SCM_SHADER_INFO_EXC* pInfo);

KQG_EXPORT void scmAddEndbitForILD_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
