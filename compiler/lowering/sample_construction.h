// The construction of sample instructions: every texture, typed-buffer and multisample
// read becomes one EU sample instruction (the SAMP family), with the moves that bring its
// coordinates and extra operands into the sampler's register layout, and one or two
// SAMP_EX extensions for operands beyond the fourth and for indexed resources and
// samplers.
//
// A worker prepares a texture request, a copy of the HIR instruction whose opcode field
// holds the EU sample opcode: source 0 the coordinates, source 1 the resource (t#) or
// D3D9 sampler, source 2 the sampler (its four selectors the result swizzle), sources 3
// and 4 the extra operands; the first destination's auxWord the texel offsets (u, v, w
// in bits 0-3, 4-7, 8-11), `controls` the D3D9 specific control (1 projected, 2 biased),
// `resourceDimension` the dimension the instruction itself carries.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;
struct VSSOURCE_tag;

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

// D3D9 sampler types (dcl).
constexpr uint32_t SCM_SAMPLER_2D = 2;
constexpr uint32_t SCM_SAMPLER_CUBE = 3;
constexpr uint32_t SCM_SAMPLER_VOLUME = 4;
constexpr uint32_t SCM_SAMPLER_RECT = 5;

// The two sample opcode words without a mnemonic: the four-texel filter with programmable
// offsets and the compare read with derivatives.
constexpr uint32_t SCM_EU_SAMP_FILT4_PO_W = 0x80230F50;
constexpr uint32_t SCM_EU_SAMP_C_D = 0x80230F58;

// HIR flag bits (hirFlags) of a texture request: its resource or sampler operand was
// relatively indexed, the index now in a temporary.
constexpr uint32_t SCM_HIRF_INDEXED_RESOURCE = 1u << 21;
constexpr uint32_t SCM_HIRF_INDEXED_SAMPLER = 1u << 22;

// Lowers one texture read: the coordinate count 0 asks for the resource's. Returns the
// resource register number. Modifies the request (source 0, the indexed flags), never the
// HIR instruction.
KQG_EXPORT uint32_t scmTextureRead_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest,
                                       INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor, uint32_t coordCount);

// The resource kind of a request's source 1: the instruction's own dimension when the
// resource is indexed, the declaration's in D3D10 and later code, else 0.
KQG_EXPORT uint32_t scmTextureResourceKind_exc(const INSTR_DESCRIPTOR* pRequest);
// The coordinate count of a read, 1 to 4.
KQG_EXPORT uint32_t scmGetTexCoordSize_exc(const SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pRequest);
// The number of address components of a t# (register type 3: the instruction's own
// dimension when its resource is indexed, else the declaration's), u# (77) or g# (78), from
// its kind; 0 for other register types, other kinds and numbers beyond the tables.
KQG_EXPORT uint32_t scmGetResourceDimension_exc(const INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum);
// The operand count of the request's sample opcode with `coords` coordinates.
KQG_EXPORT uint32_t scmGetSampleComponents_exc(const SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pRequest,
                                               uint32_t dx10, uint32_t coords);
// A float as the sampler's signed 5.8 fixed-point LOD: NaN 0, saturated at -4096 and
// 4095, rounded to nearest with ties to even.
KQG_EXPORT int32_t scmTexture2CfloatTo5Dot8_exc(float value);

// Move helpers; each builds a scratch move and hands it to the move workers.
// Source `src` into register `reg` (a fresh temporary when SCM_NONE), channels `mask`;
// returns the register.
KQG_EXPORT uint32_t scmMovToTemp_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase,
                                     const VSSOURCE_tag& src, MIR_INST_EXC** ppCursor, uint32_t mask, uint32_t reg);
// Component `component` of `src` into the channels `mask` of register (dstType, dstNum).
KQG_EXPORT int scmMovSingleChannel_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase,
                                       const VSSOURCE_tag& src, uint32_t dstType, uint32_t dstNum, uint32_t mask,
                                       uint32_t component, MIR_INST_EXC** ppCursor);
// The same from source slot `slot` of the base instruction with its type and number
// replaced by (srcType, srcNum).
KQG_EXPORT int scmMovSingleChannel_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase,
                                       uint32_t srcType, uint32_t srcNum, uint32_t dstType, uint32_t dstNum,
                                       uint32_t slot, uint32_t mask, uint32_t component, MIR_INST_EXC** ppCursor);
// The explicit form from (srcType, srcNum) when `first` is set, else from (altType, altNum).
KQG_EXPORT int scmConditionallyMovSingleChannel_exc(uint32_t first, SCM_COMPILERINFO_EXC* pCompiler,
                                                    const INSTR_DESCRIPTOR* pBase, uint32_t srcType,
                                                    uint32_t srcNum, uint32_t altType, uint32_t altNum,
                                                    uint32_t dstType, uint32_t dstNum, uint32_t slot, uint32_t mask,
                                                    uint32_t component, MIR_INST_EXC** ppCursor);

// The steps of a texture read on its working copy: the copy of the request whose opcode is
// the EU sample opcode after the read's substitutions and whose operands the steps rewrite.
//
// A rectangle texture's coordinates scaled by c[248 + the request's sampler] into a fresh
// temporary, which becomes the working copy's source 0.
KQG_EXPORT void scmProcessSampleRECT_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pWork,
                                         INSTR_DESCRIPTOR* pRequest, MIR_INST_EXC** ppCursor);
// A projected read: x, y and z divided by w in a fresh temporary (both instructions
// unpredicated), which becomes source 0 and source 3's register.
KQG_EXPORT void scmProcessSampleProjection_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pWork,
                                               MIR_INST_EXC** ppCursor);
// The extra operands from the coordinate count up to the fourth, each moved into its
// channel of the coordinate register.
KQG_EXPORT void scmPackToTexCoord_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pWork,
                                      MIR_INST_EXC** ppCursor, uint32_t coordCount, uint32_t operandCount,
                                      uint32_t coordReg);
// Operands 4 and up moved into one or two fresh temporaries, and the extension request that
// carries them prepared in *pExtension (null sources when there are none): 1 when a
// SAMP_EX is needed (more than four operands), else 0.
KQG_EXPORT int scmPackToSampleEx_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pWork,
                                     MIR_INST_EXC** ppCursor, uint32_t coordCount, uint32_t operandCount,
                                     INSTR_DESCRIPTOR* pExtension);
// Fills the current instruction with the sample and returns it (null when an operand cannot
// be translated); the caller appends it. With a result swizzle or a hole in the write mask
// the sample writes all four channels of a fresh temporary, *pResultTemp; with moved
// coordinates it reads the coordinate register. The request's opcode decides whether a
// multisample load leaves the sampler out of the sample word.
KQG_EXPORT MIR_INST_EXC* scmCreateSampleInst_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pWork,
                                                 const INSTR_DESCRIPTOR* pRequest, MIR_INST_EXC** ppCursor,
                                                 uint32_t coordCount, uint32_t operandCount, uint32_t coordReg,
                                                 uint32_t dx10, uint32_t resultSwizzle, uint32_t maskHole,
                                                 uint32_t coordsMoved, uint32_t cubeArray, uint32_t* pResultTemp);

// Emits SAMP_EX from the extension request (destination, sources 0 and 1, predicate) and
// appends it; 0, with nothing emitted, when the request has neither destination nor
// sources, or when a translation fails.
KQG_EXPORT int scmSampleExWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pExtension,
                                     MIR_INST_EXC** ppCursor);
