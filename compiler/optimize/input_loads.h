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
KQG_EXPORT void scmAddEndbitForILD_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
