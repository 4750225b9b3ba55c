// The EU disassembler: one 64-bit EU instruction word as one line of text without a line
// end, in the columns of the MIR lines: the predicate from column 3, the operation with its
// suffixes from column 13, the operands from column 38. Any word prints, within the buffer.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// The most bytes, terminating zero included, that the form without a buffer size writes.
constexpr uint32_t SCM_EU_TEXT_MAX = 512;

// One word at its address (branch targets print absolute); the version's type selects
// rgba (pixel shaders) or xyzw names. When a record is given, the word adds to its ALU-slot
// and instruction statistics (printerAluSlots, printerInstCount).
KQG_EXPORT void scmPrintEUinst_exc(SCM_SHADER_INFO_EXC* pInfo, uint64_t word, char* pText, uint32_t address,
                                   uint32_t version);
// The same into a buffer of `size` bytes (at least 5): returns the whole line's length; when
// that is `size` or more, the text was cut.
KQG_EXPORT uint32_t scmPrintEUinst_exc(SCM_SHADER_INFO_EXC* pInfo, uint64_t word, char* pText, uint32_t size,
                                       uint32_t address, uint32_t version);
