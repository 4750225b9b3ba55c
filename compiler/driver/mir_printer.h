// MIR instructions and SSA phi functions as text, one line each without a line end, laid
// out in columns: the predicates from column 3, the operation with its suffixes from
// column 13, the operands from column 38 (the destination, then each source in the next
// column). Registers print in the MIR's own numbering with their SSA version,
// "R5(0)"; pixel shaders print write masks in rgba letters.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;
struct tagPHI_FUNCTION_EXC;

// The most bytes, terminating zero included, that the forms without a buffer size write;
// a longer line is cut and ends in " ...".
constexpr uint32_t SCM_MIR_TEXT_MAX = 512;

// One MIR instruction of the record's program (the record may be null: xyzw letters, no
// routine names). The two words are not read.
KQG_EXPORT void scmPrintMIRinst_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, char* pText,
                                    uint32_t unused, uint32_t value);
// The same into a buffer of `size` bytes (at least 5): returns the whole line's length; when
// that is `size` or more, the text was cut.
KQG_EXPORT uint32_t scmPrintMIRinst_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, char* pText,
                                        uint32_t size);

// One phi function, appended to the text: its register with the version of its first lane,
// then the versions of up to nine operands, each in the next column.
KQG_EXPORT void scmPrintPhiFunction_exc(const tagPHI_FUNCTION_EXC* pPhi, char* pText);
// The same appended within a buffer of `size` bytes: returns the length of the whole text.
KQG_EXPORT uint32_t scmPrintPhiFunction_exc(const tagPHI_FUNCTION_EXC* pPhi, char* pText, uint32_t size);
