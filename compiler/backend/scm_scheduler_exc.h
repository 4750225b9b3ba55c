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

// One register of a branch group: hardware kind and number (channel-addressed), whether
// the group writes it (else it only reads it), and whether the entry is filled.
typedef struct REGISTER_DESC {
    uint32_t kind;
    uint32_t regNo;
    uint32_t written;
    uint32_t valid;
} REGISTER_DESC;

constexpr uint32_t SCM_DELAY_SET_ENTRIES = 32;

// 1 when a valid entry of the set has this kind and number and is written, or any valid
// entry does when anyUse is non-zero. Every entry is looked at.
KQG_EXPORT int findInSet(const REGISTER_DESC* pSet, uint32_t kind, uint32_t regNo, int anyUse);

// Moves every block-ending conditional branch above the independent instructions before
// it (at most 14), which then fill its delay slots: they get the branch in delaySlotOf and
// the branch counts them in delaySlots. 0, or 0x80000002 with nothing changed.
KQG_EXPORT int scmFillBranchDelaySlots_exc(SCM_SHADER_INFO_EXC* pInfo);
