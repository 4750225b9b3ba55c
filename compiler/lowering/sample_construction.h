// The construction of sample instructions: every texture, typed-buffer and multisample
// read becomes one EU sample instruction (the SAMP family), with the moves that bring its
// coordinates and extra operands into the sampler's register layout.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;

// Resource dimension codes, the kind byte of the declaration tables.
constexpr uint32_t SCM_RES_BUFFER = 1;
constexpr uint32_t SCM_RES_1D = 2;
constexpr uint32_t SCM_RES_2D = 3;
constexpr uint32_t SCM_RES_2DMS = 4;
constexpr uint32_t SCM_RES_3D = 5;
constexpr uint32_t SCM_RES_CUBE = 6;
constexpr uint32_t SCM_RES_1D_ARRAY = 7;
constexpr uint32_t SCM_RES_2D_ARRAY = 8;
constexpr uint32_t SCM_RES_2DMS_ARRAY = 9;
constexpr uint32_t SCM_RES_CUBE_ARRAY = 10;
constexpr uint32_t SCM_RES_RAW = 12;
constexpr uint32_t SCM_RES_STRUCTURED = 13;

// HIR flag bits (hirFlags) of a texture request: its resource or sampler operand was
// relatively indexed, the index now in a temporary.
constexpr uint32_t SCM_HIRF_INDEXED_RESOURCE = 1u << 21;
constexpr uint32_t SCM_HIRF_INDEXED_SAMPLER = 1u << 22;

// The number of address components of a t# (register type 3: the instruction's own
// dimension when its resource is indexed, else the declaration's), u# (77) or g# (78), from
// its kind; 0 for other register types, other kinds and numbers beyond the tables.
KQG_EXPORT uint32_t scmGetResourceDimension_exc(const INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum);
