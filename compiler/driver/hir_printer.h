// HIR instructions as text, one line per instruction without a line end, in the assembly
// syntax of the token format they came from: D3D10/D3D11 when the version word's major
// number (bits 8 to 15) is above 3, else D3D9-style. Pixel shaders print masks and
// channels as rgba, every other stage as xyzw. A lookup outside a name table prints
// "???".
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;

// The most bytes, terminating zero included, that the forms without a buffer size write.
// A longer line (an immediate-constant-buffer declaration prints every vector) is cut and
// ends in " ...".
constexpr uint32_t SCM_HIR_TEXT_MAX = 1024;

KQG_EXPORT void scmPrintHIRinst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t version);
KQG_EXPORT void scmPrintHIRDX10Inst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t version);
KQG_EXPORT void scmPrintHIRDx9Inst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t version);

// The same into a buffer of `size` bytes (at least 5): returns the length of the whole
// line; when that is `size` or more, the text was cut and ends in " ...".
KQG_EXPORT uint32_t scmPrintHIRinst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t size, uint32_t version);
