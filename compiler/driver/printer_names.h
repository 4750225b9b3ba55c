// The name tables of the compiler's text printers. Every lookup goes through
// scmPrinterName, which gives "???" for an index outside the table.
#pragma once

#include <cstdint>

template <uint32_t N>
const char* scmPrinterName(const char* const (&table)[N], uint32_t index) {
    return index < N ? table[index] : "???";
}

// Write masks by mask bits (x = 1, y = 2, z = 4, w = 8), in xyzw and in rgba letters.
extern const char* const xyzw_writemask[16];
extern const char* const rgba_writemask[16];
extern const char* const xyzw_channel[4];
extern const char* const rgba_channel[4];
extern const char* const xyzw[4];
extern const char* const rgba[4];
// D3D9 declaration usages.
extern const char* const szDCLUsage[14];
// D3D10 system-value names, and the GL ones numbered from 256.
extern const char* const dx10NameToken[23];
extern const char* const OGLNameToken[7];
constexpr uint32_t SCM_GL_NAME_FIRST = 256;
extern const char* const dx10ReturnType[8];
extern const char* const dx10ResourceDim[10];
extern const char* const dx10AccessPattern[2];
extern const char* const dx10SamplerMode[3];
extern const char* const dx10InterpolationMode[8];
extern const char* const dx10PrimTopology[14];
extern const char* const dx10Primitive[8];
extern const char* const dx11TessDomain[4];
extern const char* const dx11TessPartition[5];
extern const char* const dx11TessOutPrim[5];

// ---- the MIR and EU lines ----------------------------------------------------------------
// Register-file names of MIR sources and destinations, by register kind 0 to 18.
extern const char* const Src1[19];
extern const char* const Dst1[19];
// Register files of EU sources and destinations, by the word's two-bit file.
extern const char* const Src[4];
extern const char* const Dst[4];
// System values that ILD_SGV reads.
extern const char* const SgvSrc1[3];
// Shift directions: right, left.
extern const char* const Shift[2];
// Condition-code flags, which the fixed predicate registers hold.
extern const char* const SVCC[5];
// Compare operators by compare kind, as suffixes of the operation's name.
extern const char* const CmpOp[8];
// Predefined constants, loop counters and index counters.
extern const char* const PDC_name[8];
extern const char* const LPC_name[4];
extern const char* const ILPC_name[2];
// Reduction operators: 0 to 8 of the reductions that return nothing, 9 to 21 of those that
// return the old value.
extern const char* const dx11ReduOp[22];
// The columns of the MIR, phi and EU lines.
extern const uint32_t columnLocs[13];
