// The static combine class: which stage of a combination (one hardware instruction word
// carrying up to one operation per stage) an instruction could occupy, told from its
// opcode number alone.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Combine classes.
constexpr uint32_t SCM_COMBINE_NONE = 0;
constexpr uint32_t SCM_COMBINE_BYPMOV = 1;
constexpr uint32_t SCM_COMBINE_BYPBIT = 2;
constexpr uint32_t SCM_COMBINE_PREALU = 3;
constexpr uint32_t SCM_COMBINE_ALU = 4;
constexpr uint32_t SCM_COMBINE_FMT = 5;
constexpr uint32_t SCM_COMBINE_POST = 6;
constexpr uint32_t SCM_COMBINE_BR = 7;

// The class of the opcode word's low 16 bits; the attribute bits play no part.
KQG_EXPORT uint32_t scmStaticCombineType_exc(uint32_t opcodeWord);

struct SCM_SHADER_INFO_EXC;

// Fills the delay slots of branches. Not built yet: changes nothing and returns 0.
KQG_EXPORT int scmFillBranchDelaySlots_exc(SCM_SHADER_INFO_EXC* pInfo);
