#include "compiler/lowering/declarations.h"

#include <algorithm>
#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/token_formats.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_numbers.h"
#include "core/stm_shader_exc.h"

namespace {

SCM_SHADER_INFO_EXC* recordOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner; }

// ---- D3D9 constant definitions ------------------------------------------------------------

// The context's limits (constLimits) by stage: float, boolean and integer constants of pixel
// and vertex shaders, float constants of geometry shaders; other stages have none.
enum ConstKind : uint32_t { kFloat = 0, kBool = 1, kInt = 2 };
constexpr uint32_t kVertexLimits = 3;
constexpr uint32_t kGeometryFloatLimit = 6;
constexpr uint32_t kNoLimit = SCM_NONE;

uint32_t stageLimit(const SCM_COMPILERINFO_EXC* pCompiler, uint32_t version, ConstKind kind) {
    switch (scmShaderType(version)) {
    case SCM_SHADER_PIXEL:
        return pCompiler->constLimits[kind];
    case SCM_SHADER_VERTEX:
        return pCompiler->constLimits[kVertexLimits + kind];
    case SCM_SHADER_GEOMETRY:
        return kind == kFloat ? pCompiler->constLimits[kGeometryFloatLimit] : kNoLimit;
    default:
        return kNoLimit;
    }
}

// The compile record keeps default values for c0 to c255, b0 to b15 and i0 to i15 only,
// whatever the context allows: the decoder admits higher numbers.
constexpr uint32_t kDefaultFloatConstants = SCM_CONST_FLOAT_BANKS * SCM_CONST_GROUP_REGS;

// A definition names its constant plainly: a result modifier or shift would have the
// destination patch rename the constant to a temporary before the worker stores it.
bool definable(const SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, ConstKind kind) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t stored = kind == kFloat ? kDefaultFloatConstants : SCM_CONST_GROUP_REGS;
    return dst.dstModifier == 0 && dst.shiftScale == 0 && dst.regNum < stored &&
           dst.regNum < stageLimit(pCompiler, recordOf(pInst)->shaderVersion, kind);
}

// Stores a definition of constant `number` of group `group`: the values and the four
// channel bits of its definition mask.
void define(SCM_SHADER_INFO_EXC* pInfo, uint32_t group, uint32_t register_, const uint32_t* pValues) {
    std::copy_n(pValues, 4, pInfo->constDefaults[group][register_]);
    pInfo->constGroups[group].masks[SCM_CONST_DEFINED + register_ / 8] |= 0xFu << (4 * (register_ % 8));
}

void defineIntOrBool(const INSTR_DESCRIPTOR* pInst, uint32_t group, uint32_t flag) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    define(pInfo, group, pInst->dst[0].regNum, pInst->src[0].srcValue);
    pInfo->constDefsPresent = 1;
    pInfo->constDefFlags |= flag;
}

// ---- Geometry-shader declarations -----------------------------------------------------------

// Header word 3: the maximum output vertex count in the record's first 16-bit field, the
// output topology and the input primitive in the second (bits 0 to 5 and 6 to 11).
constexpr uint16_t kTopologyBits = 0x3F;
constexpr uint32_t kInputPrimitiveShift = 6;

// Topology class of an output topology: 1 point list, 2 line list or strip, 3 triangle list
// or strip, 0 otherwise.
uint32_t topologyClass(uint32_t topology) {
    switch (topology) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 5:
        return 3;
    default:
        return 0;
    }
}

// The control-point patches: codes 8 to 39 give 1 to 32 control points.
constexpr uint32_t kFirstPatchPrimitive = 8;
constexpr uint32_t kLastPatchPrimitive = 39;

// ---- Tessellator declarations (header word 4, and the maximum factor in word 5) ------------

struct TessField {
    uint32_t opcode;
    uint32_t shift;
    uint32_t mask;
};
constexpr uint32_t kMaxTessFactorOpcode = 280;
constexpr TessField kTessFields[] = {
    {277, SCM_HS_DOMAIN_SHIFT, SCM_HS_DOMAIN_MASK},
    {278, SCM_HS_PARTITIONING_SHIFT, SCM_HS_PARTITIONING_MASK},
    {279, SCM_HS_TOPOLOGY_SHIFT, SCM_HS_TOPOLOGY_MASK},  // output primitive
};

// Resource dimensions that are multisampled: 2D and 2D array.
constexpr uint8_t kTexture2DMS = 4;
constexpr uint8_t kTexture2DMSArray = 9;
// Declarable resources: t0 to t127 (entry 128 is the rasterizer's).
constexpr uint32_t kDeclarableResources = 128;

// ---- Indexable temporaries ------------------------------------------------------------------

// Arrays accessed relatively may live in registers when this pass is enabled.
constexpr uint64_t kXSharpInRegistersPass = 1ull << 41;

// In registers: the array's elements from 0xC9000 + 256 × its key, taken from the budget.
bool placeInRegisters(SCM_SHADER_INFO_EXC* pInfo, XSHARP_INFO_EXC* pArray, uint32_t elements) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (!(pInfo->passMask & kXSharpInRegistersPass) || pProgram->xSharpBudget < elements) {
        return false;
    }
    pArray->flags |= SCM_XSHARP_PLACED;
    pArray->base = scmXSharpReg(pArray->key, 0, 0);
    pProgram->xSharpBudget -= elements;
    ++pProgram->xSharpInRegs;
    pInfo->headerFlags |= SCM_HDR_XSHARP_IN_REGISTERS;
    return true;
}

// In temporary memory, behind the arrays placed there before.
void placeInMemory(SCM_PROGRAM_INFO_EXC* pProgram, XSHARP_INFO_EXC* pArray, uint32_t elements) {
    pArray->flags = static_cast<uint8_t>((pArray->flags & ~SCM_XSHARP_RELATIVE) | SCM_XSHARP_PLACED);
    pArray->base = pProgram->xSharpMemOffset;
    pProgram->xSharpMemOffset += elements;
}

}  // namespace

int scmDX10Dcl_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmDef_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return pInst->dst[0].regType == SCM_HIR_FLOAT_CONST && definable(pCompiler, pInst, kFloat);
}

int scmDefI_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) { return definable(pCompiler, pInst, kInt); }

int scmDefB_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return definable(pCompiler, pInst, kBool);
}

int scmDefWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t number = pInst->dst[0].regNum;
    uint32_t values[4];
    std::copy_n(pInst->src[0].srcValue, 4, values);
    // Pixel shaders 1.x compute in [-1, 1]: their constants are clamped to it.
    if (scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL && scmShaderMajor(pInfo->shaderVersion) == 1) {
        float floats[4];
        for (uint32_t c = 0; c < 4; ++c) {
            floats[c] = std::bit_cast<float>(values[c]);
        }
        stmPSNeg1To1Clamp_exc(floats, floats);
        for (uint32_t c = 0; c < 4; ++c) {
            values[c] = std::bit_cast<uint32_t>(floats[c]);
        }
    }
    define(pInfo, number / SCM_CONST_GROUP_REGS, number % SCM_CONST_GROUP_REGS, values);
    return 1;
}

int scmDefIWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    defineIntOrBool(pInst, SCM_CONST_GROUP_INT, SCM_CONST_DEFS_INT);
    return 1;
}

int scmDefBWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    defineIntOrBool(pInst, SCM_CONST_GROUP_BOOL, SCM_CONST_DEFS_BOOL);
    return 1;
}

int scmDX10DclResourceWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t t = pInst->dst[0].regNum;
    if (t >= kDeclarableResources) {
        return 0;
    }
    SCM_TDECL_EXC& entry = pInfo->tDecls[t];
    entry.dimension = static_cast<uint8_t>(pInst->src[0].srcValue[0]);
    // The return type of the first component (the token's low four bits).
    entry.returnType = static_cast<uint8_t>(pInst->src[0].srcValue[1] & 0xF);
    if (entry.dimension == kTexture2DMS || entry.dimension == kTexture2DMSArray) {
        ++pInfo->msResourceCounter;
    }
    if (entry.denseIndex == SCM_NONE) {
        entry.denseIndex = pInfo->resourceSlotCounter++;
    }
    pInfo->highestResource = pInfo->highestResource == SCM_NONE ? t : std::max(pInfo->highestResource, t);
    return 1;
}

int scmDX10DclConstantBufferWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    // The decoder bounds a constant buffer's slot, but not the first index of an operand of
    // another type, which a malformed declaration may name.
    const uint32_t buffer = pInst->dst[0].index0;
    if (buffer >= SCM_RESOURCE_DECLS) {
        return 0;
    }
    SCM_RESOURCE_DECL_EXC& slot = pInfo->resourceDecls[buffer];
    slot.used |= 1;
    slot.constantCount = pInst->dst[0].regNum;
    uint8_t flags = SCM_CB_DECLARED;
    if (scmShaderMajor(pInfo->shaderVersion) > 4) {
        flags |= SCM_CB_MODEL_ABOVE_4;
    }
    if (pInst->src[0].srcValue[0] & 1) {
        flags |= SCM_CB_DYNAMIC_ACCESS;
    }
    pInfo->cbDeclFlags[buffer] = flags;
    return 1;
}

int scmDX10DclIndexableTempWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    XSHARP_INFO_EXC* pArray = scmGetXSharpInfo_exc(pInfo, pInst->dst[0].index0 + pProgram->xSharpKeyBase);
    if (pArray == nullptr) {
        return 0;
    }
    const uint32_t elements = pInst->dst[0].regNum;
    if (!(pArray->flags & SCM_XSHARP_RELATIVE)) {
        placeInMemory(pProgram, pArray, elements);
    } else if (!placeInRegisters(pInfo, pArray, elements)) {
        pArray->flags &= ~SCM_XSHARP_PLACED;
        pArray->base = 0;
    }
    return 1;
}

int scmDX10DclGsOutPrimTopoWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t topology = pInst->src[0].srcValue[0] & kTopologyBits;
    pInfo->gsInputPrimitive = static_cast<uint16_t>((pInfo->gsInputPrimitive & ~kTopologyBits) | topology);
    pInfo->headerFlags = (pInfo->headerFlags & ~SCM_HDR_GS_TOPOLOGY_CLASS) |
                         topologyClass(topology) << SCM_HDR_GS_TOPOLOGY_SHIFT;
    return 1;
}

int scmDX10DclGsInPrimWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t primitive = pInst->src[0].srcValue[0] & kTopologyBits;
    uint32_t vertices = 0;
    if (primitive < SCM_GS_INPUT_PRIMITIVES) {
        vertices = dx10InputGroupSize[primitive];
    } else if (primitive >= kFirstPatchPrimitive && primitive <= kLastPatchPrimitive) {
        vertices = primitive - (kFirstPatchPrimitive - 1);
    } else {
        return 0;  // no primitive has these codes
    }
    pInfo->gsInputPrimitive = static_cast<uint16_t>((pInfo->gsInputPrimitive & kTopologyBits) |
                                                    primitive << kInputPrimitiveShift);
    pInfo->gsInputVertexCount = vertices;
    return 1;
}

int scmDX10DclMaxOutVtCountWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    const uint32_t count = pInst->src[0].srcValue[0];
    if (count > UINT16_MAX) {
        return 0;  // the header keeps 16 bits
    }
    recordOf(pInst)->gsMaxOutputVertices = static_cast<uint16_t>(count);
    return 1;
}

int scmDX10DclTempsWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmDclStreamWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    recordOf(pInst)->currentOutputStream = pInst->src[0].srcValue[0];
    return 1;
}

// The decoder has filled the tables of bodies, tables and interfaces, and the control-point
// counts; the instance count of geometry shaders too.
int scmDclFuncBodyWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
int scmDclFuncTableWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
int scmDclInterfaceWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
int scmDclCPCountWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
int scmDX11DclGsInstanceWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmDclTessWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    if (pInst->opcode == kMaxTessFactorOpcode) {
        pInfo->tessellationWord = pInst->src[0].srcValue[0];  // the float's bits
        return 1;
    }
    for (const TessField& field : kTessFields) {
        if (field.opcode == pInst->opcode) {
            const uint32_t value = pInst->src[0].srcValue[0] & field.mask;
            pInfo->hsWord = (pInfo->hsWord & ~(field.mask << field.shift)) | value << field.shift;
        }
    }
    return 1;
}

int scmDX11DclThreadGroupWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    for (uint32_t i = 0; i < 3; ++i) {
        pInfo->threadGroupSize[i] = pInst->src[i].srcValue[0];
    }
    return 1;
}

int scmCustomData_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return pInst->customDataClass == SCM_DX10_CUSTOM_DATA_ICB && scmDclICB_exc(pCompiler, pInst);
}

int scmDclICB_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmCustomDataWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmDclICBWorker_exc(pCompiler, pInst, ppCursor);
}

int scmDclICBWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    constexpr uint8_t kFirstFlag = 0x01;
    pInfo->icbEntries = pInst->customDataWords / 4;
    pInfo->icbData = pInst->customDataPtr;
    pInfo->icbPresent = static_cast<uint8_t>((pInfo->icbPresent & ~kFirstFlag) | SCM_ICB_DECLARED);
    return 1;
}
