// Status words and shared conventions of the shader compiler.
#pragma once

#include <cstdint>

#include "platform/OS/Linux/os_mem_icd.h"

// Every pass returns 0 or one of these negative words; the pipeline stops at the first.
constexpr int SCM_STATUS_SUCCESS = 0;
constexpr int SCM_STATUS_OUT_OF_MEMORY = static_cast<int>(0x80000002u);
// A token stream that cannot be decoded, or an instruction refused by its validator.
constexpr int SCM_STATUS_INVALID = static_cast<int>(0x80000003u);
// An opcode without a table row (table lookups only).
constexpr int SCM_STATUS_NO_ROW = static_cast<int>(0x8000ffffu);

// Indices of blocks, routines, call links, definitions, usages and webs: all ones is none.
constexpr uint32_t SCM_NONE = 0xFFFFFFFFu;

// The tag of every allocation the compiler asks of its context.
constexpr uint32_t SCM_MEMORY_TAG = OS_TAG_DKQ1;
