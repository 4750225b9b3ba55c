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

// One operand of the instruction as its printer writes it, into a text of its own of at most
// SCM_HIR_TEXT_MAX bytes: operand 0 to 4 a source, -1 the destination, -2 the second
// destination, 5 + i the relative index of source i, 15 that of the destination.
KQG_EXPORT void PrintHIRDx10Reg(char* pText, const INSTR_DESCRIPTOR* pInst, int32_t operand, uint32_t version);
KQG_EXPORT void PrintHIRDx9Reg(char* pText, const INSTR_DESCRIPTOR* pInst, int32_t operand, uint32_t version);
