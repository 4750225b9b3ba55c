// What a finished compilation tells its caller about the shader: the system values and
// interface slots it reads and writes (the maps' usage records), whether its alpha output
// is a constant or comes from a texture, the colour and texture-coordinate signature, and
// the EU code with the interface maps in the caller's instance record.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2_SHADER_SIGNATURE;
struct INPUT_MAPPING_EXC;
struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// Pixel shaders: the alpha-from-texture flag when a sample of routine 0 carries the alpha mark.
KQG_EXPORT void scmCheckForAlphaFromTex_exc(SCM_SHADER_INFO_EXC* pInfo);
// Pixel shaders: colour 0's alpha is a constant when its only definition is a MOVIMM.
KQG_EXPORT void scmCheckForAlpha_exc(SCM_SHADER_INFO_EXC* pInfo);
// A geometry shader without inputs gets input slot 0 as a dummy input, when asked for.
KQG_EXPORT void scmAddDummyInputForGS_exc(SCM_SHADER_INFO_EXC* pInfo);
// The maps' used-slot masks and usage records: 0.
KQG_EXPORT int scmSetUsageIOs_exc(SCM_SHADER_INFO_EXC* pInfo);
// The code and the interface into the record's instance: 0, or 0x80000002 when the code
// array cannot be allocated.
KQG_EXPORT int scmSetInstanceCode_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// ORs the map's colour 0 and 1 and texture coordinates 0-15 into the signature: 0.
KQG_EXPORT int scmGenerateShaderSignature(DUZ2_SHADER_SIGNATURE* pSignature, const INPUT_MAPPING_EXC* pMap);
