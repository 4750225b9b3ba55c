// The D3D9 texture-addressing instructions of pixel shaders 1.x and the D3D9 sampling
// instructions of later models that share their workers. Matrix instructions are built from
// DP3 rows over the texture-coordinate inputs t(k) (the texture register's number names its
// coordinate set, resource and sampler in pixel shaders 1.0 to 1.3).
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

struct VSSOURCE_tag;

// Pixel shader 1.lowest to 1.highest, source 0 and the destination texture registers, and
// source 0's number below the destination's: 1, else 0.
KQG_EXPORT int scmTexValidation_exc(const INSTR_DESCRIPTOR* pInst, uint32_t lowestMinor, uint32_t highestMinor);

// The rows of a texm3x2 (rows 2) or texm3x3 (rows 3) matrix into the register given, channel
// k the DP3 of t(n - rows + 1 + k) with pad row k, the last with `source`; the result
// modifier on every row. 1.
KQG_EXPORT int scmTexm3xNsetup_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                   uint32_t dstType, uint32_t dstNum, uint32_t resultModifier, uint32_t n,
                                   const VSSOURCE_tag& source, uint32_t rows);

// Depth from the z/w pair in channels x and y of `source`: the shader writes depth, and
// oDepth := source.x / source.y with the result modifier, or 1.0 when source.y is 0. 1, or
// 0 when the if cannot be opened.
KQG_EXPORT int scmTexDepthSetup_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                    const VSSOURCE_tag& source, uint32_t resultModifier);

// The reflection of the eye vector `eye` in the normal of the 3 x 3 matrix (rows with the
// destination's result modifier), R = 2 N (N.E) / (N.N) - E, read through stage n (the
// destination's number) into the destination. 1, or 0 when a row cannot be built.
KQG_EXPORT int scmTexSpecSetup_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                   const VSSOURCE_tag& eye);

// texbem (and, with `luminance`, texbeml): the coordinates of stage n moved through the
// stage's bump matrix c[226 + n]; texbeml scales the texel by c[234 + n].x and .y.
KQG_EXPORT int scmTexbemSharedWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                         MIR_INST_EXC** ppCursor, bool luminance);

#define SCM_TEXTURE_OPERATION_VALIDATORS(X)                                                                        \
    X(scmTexcoord_exc) X(scmTex_exc) X(scmTexbem_exc) X(scmTexbeml_exc) X(scmTexreg2ar_exc) X(scmTesreg2gb_exc)     \
    X(scmTexm3x2pad_exc) X(scmTexm3x2tex_exc) X(scmTex3x3pad_exc) X(scmTex3x3tex_exc) X(scmTexm3x3spec_exc)        \
    X(scmTexm3x3vspec_exc) X(scmTexreg2rgb_exc) X(scmTexdp3tex_exc) X(scmTexm3x2depth_exc) X(scmTexdp3_exc)        \
    X(scmTexm3x3_exc) X(scmTexdepth_exc) X(scmTexldd_exc) X(scmTexldl_exc) X(scmTexc_exc) X(scmTexldlc_exc)
SCM_TEXTURE_OPERATION_VALIDATORS(SCM_DECLARE_VALIDATOR)
// texbem and texbeml: the common check, pixel shaders 1.0 to 1.3.
SCM_DECLARE_VALIDATOR(scmTexbemShared_exc)

// texldd, and the extended swizzle: source 2 may keep an absolute-value modifier.
SCM_DECLARE_PATCH(scmTexlddPatch_exc)

#define SCM_TEXTURE_OPERATION_WORKERS(X)                                                                           \
    X(scmTexcoordWorker_exc) X(scmTexm3x2padWorker_exc) X(scmTex3x3padWorker_exc) X(scmTexm3x3Worker_exc)          \
    X(scmTexdp3Worker_exc) X(scmTexdepthWorker_exc) X(scmTexm3x2depthWorker_exc) X(scmTexWorker_exc)            \
    X(scmTexbemWorker_exc) X(scmTexbemlWorker_exc) X(scmTexreg2arWorker_exc) X(scmTesreg2gbWorker_exc)             \
    X(scmTexreg2rgbWorker_exc) X(scmTexm3x2texWorker_exc) X(scmTex3x3texWorker_exc) X(scmTexm3x3specWorker_exc)    \
    X(scmTexm3x3vspecWorker_exc) X(scmTexdp3texWorker_exc) X(scmTexlddWorker_exc) X(scmTexldlWorker_exc)           \
    X(scmTexcWorker_exc) X(scmTexldlcWorker_exc)
SCM_TEXTURE_OPERATION_WORKERS(SCM_DECLARE_WORKER)
