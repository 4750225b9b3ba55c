#include "compiler/lowering/io_declarations.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"

namespace {

SCM_SHADER_INFO_EXC* recordOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner; }

uint32_t stageOf(const INSTR_DESCRIPTOR* pInst) { return scmShaderType(recordOf(pInst)->shaderVersion); }

// ---- Conversion tables --------------------------------------------------------------------

// D3D10/D3D11 system-value names to usages; 23 to 26 are the compute and domain inputs.
constexpr uint32_t scmConvertDX10NameToUsage[] = {27, 0,  20, 21, 22, 23, 25, 26, 24, 29, 35, 38, 39, 40,
                                                  41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53};
// The extension names 256 to 262.
constexpr uint32_t kExtensionNameBase = 256;
constexpr uint32_t scmConvertOGLNameToUsage[] = {4, 33, 10, 10, 10, 10, 54};
// Names 258 to 261 (colours) give their usage index on the device kind that asks for it.
constexpr uint32_t kColourIndexNameBase = 258;
constexpr uint32_t scmConvertDX10NameToUsageIndex[] = {0, 1, 2, 3};
constexpr uint32_t kColourIndexDeviceKind = 0x40000;

// Per interpolation mode: the channel flags of an input it interpolates.
constexpr uint32_t kLinear = SCM_IO_KIND_MARK | SCM_IO_PERSPECTIVE;
constexpr uint32_t scmConvertDX10InterpolationToFlags[] = {
    0,                                            // undefined
    0,                                            // constant
    kLinear,                                      // linear
    kLinear | SCM_IO_CENTROID,                    // linear centroid
    SCM_IO_KIND_MARK,                             // linear noperspective
    SCM_IO_KIND_MARK | SCM_IO_CENTROID,           // linear noperspective centroid
    kLinear | SCM_IO_SAMPLE,                      // linear sample
    SCM_IO_KIND_MARK | SCM_IO_SAMPLE,             // linear noperspective sample
};
constexpr uint32_t kConstantInterpolation = 1;

// Usages the declarations give themselves.
constexpr uint32_t kUsageClipDistance = 20;
constexpr uint32_t kUsageCullDistance = 21;
constexpr uint32_t kUsageGeneric = 27;
constexpr uint32_t kUsageConstantGeneric = 28;
constexpr uint32_t kUsageSampleIndex = 35;
constexpr uint32_t kUsageDomainPoint = 50;
constexpr uint32_t kUsageThreadId = 51;
constexpr uint32_t kUsageThreadGroupId = 52;
constexpr uint32_t kUsageThreadIdInGroup = 53;
constexpr uint32_t kUsageGsInstanceId = 55;

// The tessellation-factor names, which a domain shader reads from its patch constants.
constexpr uint32_t kFirstTessFactorName = 11;
constexpr uint32_t kLastTessFactorName = 22;

// HIR opcodes of the D3D10/D3D11 declarations.
enum : uint32_t {
    kDclInput = 223,
    kDclInputSgv,
    kDclInputSiv,
    kDclInputPs,
    kDclInputPsSgv,
    kDclInputPsSiv,
    kDclOutput,
    kDclOutputSgv,
    kDclOutputSiv,
    kDclGlobalFlags = 234,
};
constexpr uint32_t kForceEarlyDepthStencil = 0x4;  // global-flags control bit

constexpr uint32_t kHirInputCoverageMask = 82;

// The system values that dcl_input declares through a register of their own.
struct SpecialInput {
    uint32_t type;
    uint32_t usage;
};
constexpr SpecialInput kSpecialInputs[] = {
    {SCM_HIR_PRIMITIVE_ID, SCM_USAGE_PRIMITIVE_ID},
    {SCM_HIR_DOMAIN_POINT, kUsageDomainPoint},
    {SCM_HIR_THREAD_ID, kUsageThreadId},
    {SCM_HIR_THREAD_GROUP_ID, kUsageThreadGroupId},
    {SCM_HIR_THREAD_ID_IN_GROUP, kUsageThreadIdInGroup},
    {SCM_HIR_FLAT_THREAD_ID_IN_GROUP, kUsageThreadIdInGroup},
    {SCM_HIR_GS_INSTANCE_ID, kUsageGsInstanceId},
};

// ---- Maps ---------------------------------------------------------------------------------

// A map with the slots a declaration may write: the output map ends at the output slots.
struct MapChoice {
    INPUT_MAPPING_EXC* map;
    uint32_t slots;
};

MapChoice inputMap(SCM_SHADER_INFO_EXC* pInfo) { return {&pInfo->inputMap, SCM_IO_SLOTS}; }
MapChoice outputMap(SCM_SHADER_INFO_EXC* pInfo) { return {&pInfo->outputMap, SCM_OUTPUT_SLOTS}; }
MapChoice patchMap(SCM_SHADER_INFO_EXC* pInfo) { return {&pInfo->patchConstMap, SCM_IO_SLOTS}; }

bool inForkOrJoinPhase(const INSTR_DESCRIPTOR* pInst) {
    const uint32_t phase = recordOf(pInst)->programInfo->hsPhase;
    return stageOf(pInst) == SCM_SHADER_HULL && (phase == SCM_HS_PHASE_FORK || phase == SCM_HS_PHASE_JOIN);
}

void raiseHighest(INPUT_MAPPING_EXC* pMap, uint32_t slot) { pMap->highestSlot = std::max(pMap->highestSlot, slot); }

uint32_t firstChannel(uint32_t mask) { return mask == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(mask)); }

// One channel declared: its flags, and its usage unless `usage` is SCM_USAGE_NONE.
void declareChannel(IO_MAP_ENTRY_EXC& entry, uint32_t flags, uint32_t usage, uint32_t usageIndex) {
    entry.laneFlags |= SCM_IO_DECLARED | flags;
    if (usage != SCM_USAGE_NONE) {
        entry.usage = usage;
        entry.usageIndex = usageIndex;
    }
}

void declareChannels(INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t mask, uint32_t flags, uint32_t usage,
                     uint32_t usageIndex) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (mask & 1u << c) {
            declareChannel(pMap->entries[slot][c], flags, usage, usageIndex);
        }
    }
    raiseHighest(pMap, slot);
}

void recordSystemValue(INPUT_MAPPING_EXC* pMap, uint32_t usage, uint32_t slot, uint32_t mask) {
    pMap->usageRecords[usage] = {1, slot, firstChannel(mask), mask};
}

// ---- D3D9 dcl -----------------------------------------------------------------------------

// Where a D3D9 register type declares: the map, the slot offset and a fixed usage.
struct Dx9Place {
    uint32_t type;
    bool output;
    uint32_t slotOffset;
    uint32_t usage;  // SCM_USAGE_NONE: the declaration's own
};
constexpr Dx9Place kDx9Places[] = {
    {SCM_HIR_INPUT, false, 0, SCM_USAGE_NONE},
    {SCM_HIR_TEXTURE, false, 2, SCM_USAGE_TEXCOORD},
    {SCM_HIR_MISC_INPUT, false, 10, SCM_USAGE_POSITION},  // vFace below
    {SCM_HIR_INTERNAL_INPUT, false, 14, SCM_USAGE_INTERNAL},
    {SCM_HIR_RASTER_OUTPUT, true, 0, SCM_USAGE_NONE},
    {SCM_HIR_TEXCOORD_OUTPUT, true, 0, SCM_USAGE_NONE},
    {SCM_HIR_ATTRIBUTE_OUTPUT, true, 3, SCM_USAGE_NONE},
};
constexpr uint32_t kVFace = 1;
constexpr uint32_t kCentroidModifier = 0x4;

const Dx9Place* dx9PlaceOf(uint32_t type) {
    for (const Dx9Place& place : kDx9Places) {
        if (place.type == type) {
            return &place;
        }
    }
    return nullptr;
}

struct Dx9Declaration {
    uint32_t slot;
    uint32_t mask;
    uint32_t flags;
    uint32_t usage;
    uint32_t usageIndex;
};

// Shaders below 3.0 declare all four channels, later ones the destination's.
uint32_t dx9Channels(const INSTR_DESCRIPTOR* pInst) {
    return scmShaderMajor(recordOf(pInst)->shaderVersion) < 3 ? 0xF : pInst->dst[0].writeMask & 0xF;
}

Dx9Declaration dx9Input(const INSTR_DESCRIPTOR* pInst, const Dx9Place& place, uint32_t usage, uint32_t index) {
    const uint32_t version = recordOf(pInst)->shaderVersion;
    const VSDESTINATION_tag& dst = pInst->dst[0];
    Dx9Declaration d{dst.regNum + place.slotOffset, dx9Channels(pInst), SCM_IO_KIND_MARK | SCM_IO_PERSPECTIVE, usage,
                     index};
    if (place.usage != SCM_USAGE_NONE) {
        d.usage = place.usage;
    }
    if (dst.dstModifier & kCentroidModifier) {
        d.flags |= SCM_IO_CENTROID;
    }
    if (dst.regType == SCM_HIR_MISC_INPUT && dst.regNum == kVFace) {
        d.mask = 0x1;
        d.usage = SCM_USAGE_FRONT_FACE;
        d.flags &= ~SCM_IO_KIND_MARK;  // not interpolated
    } else if (dst.regType == SCM_HIR_INTERNAL_INPUT) {
        d.usageIndex = dst.regNum;
    } else if (dst.regType == SCM_HIR_INPUT && scmShaderType(version) == SCM_SHADER_PIXEL) {
        // Inputs of pixel shaders below 3.0 are colours; colours are interpolated at the centroid.
        if ((version & 0xFFFF) < 0x300) {
            d.usage = SCM_USAGE_COLOR;
        }
        if (d.usage == SCM_USAGE_COLOR && (version & 0xFFFF) <= 0x300) {
            d.flags |= SCM_IO_CENTROID;
        }
    }
    return d;
}

// A texture-coordinate output also counts its channels in the record of its index.
void recordTexCoordOutput(INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t mask, uint32_t index) {
    IO_USAGE_RECORD_EXC& record = pMap->usageRecords[SCM_USAGE_TEXCOORD_OUTPUTS + index];
    record.present = 1;
    record.slot = slot;
    record.mask += static_cast<uint32_t>(std::popcount(mask & ~record.channel));
    record.channel |= mask;
}

// ---- D3D10/D3D11 declarations -------------------------------------------------------------

struct Dx10Declaration {
    MapChoice where;
    uint32_t slot;
    uint32_t mask;
    uint32_t flags = 0;
    uint32_t usage = kUsageGeneric;
    uint32_t usageIndex = 0;
    bool storeUsage = true;  // not for a geometry shader's other streams
};

bool isOutputDeclaration(uint32_t opcode) { return opcode >= kDclOutput && opcode <= kDclOutputSiv; }
bool namesSystemValue(uint32_t opcode) {
    return opcode == kDclInputSgv || opcode == kDclInputSiv || opcode == kDclInputPsSgv || opcode == kDclInputPsSiv ||
           opcode == kDclOutputSgv || opcode == kDclOutputSiv;
}

// The usage of a system-value name, false for a name no table holds.
bool usageOfName(uint32_t name, uint32_t* pUsage) {
    if (name >= kExtensionNameBase) {
        const uint32_t n = name - kExtensionNameBase;
        if (n >= std::size(scmConvertOGLNameToUsage)) {
            return false;
        }
        *pUsage = scmConvertOGLNameToUsage[n];
        return true;
    }
    if (name >= std::size(scmConvertDX10NameToUsage)) {
        return false;
    }
    *pUsage = scmConvertDX10NameToUsage[name];
    return true;
}

// The map a declaration writes; false when it writes nothing (a hull shader's fork or
// join phase reading control-point outputs or patch constants).
bool chooseMap(const INSTR_DESCRIPTOR* pInst, uint32_t name, MapChoice* pChoice) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t type = pInst->dst[0].regType;
    const bool output = isOutputDeclaration(pInst->opcode);
    if (inForkOrJoinPhase(pInst)) {
        if (!output && (type == SCM_HIR_OUTPUT_CONTROL_POINT || type == SCM_HIR_PATCH_CONSTANT)) {
            return false;
        }
        *pChoice = output ? patchMap(pInfo) : inputMap(pInfo);
        return true;
    }
    const bool tessFactor =
        pInst->opcode == kDclInputSiv && name >= kFirstTessFactorName && name <= kLastTessFactorName;
    if (stageOf(pInst) == SCM_SHADER_DOMAIN && !output && (tessFactor || type == SCM_HIR_PATCH_CONSTANT)) {
        *pChoice = patchMap(pInfo);
        return true;
    }
    *pChoice = output ? outputMap(pInfo) : inputMap(pInfo);
    return true;
}

// Clip and cull distances pack up to two registers into their record.
bool packDistance(INPUT_MAPPING_EXC* pMap, uint32_t usage, uint32_t slot, uint32_t mask) {
    constexpr uint32_t kFirstPresent = 1u << 15;
    constexpr uint32_t kSecondPresent = 1u << 31;
    IO_USAGE_RECORD_EXC& record = pMap->usageRecords[usage];
    if (!(record.slot & kFirstPresent) || (record.slot & 0xFF) == slot) {
        record.slot |= slot | kFirstPresent;
        record.mask |= mask;
    } else if (!(record.slot & kSecondPresent) || (record.slot >> 16 & 0x7FFF) == slot) {
        record.slot |= slot << 16 | kSecondPresent;
        record.mask |= mask << 4;
    } else {
        return false;  // a third register has no place
    }
    record.present = 1;
    return true;
}

// Registers dcl_input names that are no input at all: the input coverage mask, and the
// hull-shader phase identifiers, which the phase loops set; declared as attributes they
// would claim an input slot 0 the shader never reads.
bool recordsNothing(uint32_t type) {
    return type == kHirInputCoverageMask || type == SCM_HIR_HS_CONTROL_POINT_ID || type == SCM_HIR_HS_FORK_INSTANCE_ID ||
           type == SCM_HIR_HS_JOIN_INSTANCE_ID;
}

// dcl_input of a system value with a register of its own records only its register (those
// of `recordsNothing` not even that): true when the declaration is one of those.
bool declaredAsSpecialInput(const INSTR_DESCRIPTOR* pInst, INPUT_MAPPING_EXC* pMap) {
    const uint32_t type = pInst->dst[0].regType;
    if (recordsNothing(type)) {
        return true;
    }
    for (const SpecialInput& special : kSpecialInputs) {
        if (special.type == type) {
            IO_USAGE_RECORD_EXC& record = pMap->usageRecords[special.usage];
            record.present = 1;
            record.slot = pInst->dst[0].regNum;
            return true;
        }
    }
    return false;
}

// An instance id read by a pixel shader or written out is a constant-interpolated value of
// its slot.
bool instanceAsConstant(Dx10Declaration* d) {
    if (d->usage != SCM_USAGE_INSTANCE_ID) {
        return false;
    }
    d->usage = kUsageConstantGeneric;
    d->usageIndex = d->slot;
    return true;
}

// The usage, index and flags of a pixel-shader input.
bool describePixelInput(INSTR_DESCRIPTOR* pInst, uint32_t name, Dx10Declaration* d) {
    const uint32_t mode = pInst->src[0].srcValue[0];
    if (mode >= std::size(scmConvertDX10InterpolationToFlags)) {
        return false;
    }
    d->flags = scmConvertDX10InterpolationToFlags[mode];
    if (pInst->opcode == kDclInputPs) {
        d->usage = mode == kConstantInterpolation ? kUsageConstantGeneric : kUsageGeneric;
        d->usageIndex = d->slot;
        return true;
    }
    if (!usageOfName(name, &d->usage)) {
        return false;
    }
    if (instanceAsConstant(d)) {
        return true;
    }
    if (d->usage == kUsageClipDistance || d->usage == kUsageCullDistance) {
        d->usageIndex = d->slot;
    } else if (d->usage == kUsageSampleIndex) {
        recordOf(pInst)->headerFlags |= SCM_HDR_SAMPLE_INDEX_INPUT;
        recordSystemValue(d->where.map, kUsageSampleIndex, d->slot, d->mask);
        d->usageIndex = d->slot;
    }
    return true;
}

bool describeOutput(INSTR_DESCRIPTOR* pInst, uint32_t name, Dx10Declaration* d) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t type = pInst->dst[0].regType;
    if (stageOf(pInst) == SCM_SHADER_GEOMETRY && pInfo->currentOutputStream != pInfo->selectedStream) {
        d->storeUsage = false;  // another stream's: declared, its usage left alone
        return true;
    }
    if (pInst->opcode == kDclOutput) {
        if (type == SCM_HIR_DEPTH_OUTPUT || type == SCM_HIR_DEPTH_GREATER_EQUAL || type == SCM_HIR_DEPTH_LESS_EQUAL) {
            d->slot = SCM_OUTPUT_SLOT_DEPTH;
            d->usage = SCM_USAGE_DEPTH;
        } else if (type == SCM_HIR_COVERAGE_OUTPUT) {
            d->slot = SCM_OUTPUT_SLOT_COVERAGE;
            d->usage = SCM_USAGE_COVERAGE;
        } else {
            d->usageIndex = d->slot;
        }
        return true;
    }
    if (!usageOfName(name, &d->usage)) {
        return false;
    }
    if (instanceAsConstant(d)) {
        return true;
    }
    if (d->usage == kUsageClipDistance || d->usage == kUsageCullDistance) {
        d->usageIndex = d->slot;
        return packDistance(d->where.map, d->usage, d->slot, d->mask);
    }
    if (pInfo->compilerInfo->contextKind == kColourIndexDeviceKind && d->usage == SCM_USAGE_COLOR) {
        d->usageIndex = scmConvertDX10NameToUsageIndex[name - kColourIndexNameBase];
    }
    recordSystemValue(d->where.map, d->usage, d->slot, d->mask);
    return true;
}

bool describeInput(INSTR_DESCRIPTOR* pInst, uint32_t name, Dx10Declaration* d) {
    switch (pInst->opcode) {
    case kDclInput:
        d->usageIndex = d->slot;
        return true;
    case kDclInputSgv:
    case kDclInputSiv:
        if (!usageOfName(name, &d->usage)) {
            return false;
        }
        recordSystemValue(d->where.map, d->usage, d->slot, d->mask);
        return true;
    default:
        return describePixelInput(pInst, name, d);
    }
}

// The fork and join phases' written and ranged outputs keep 4 bits for each of the slots
// their words hold; slots beyond, which patch constants may use, are not kept.
constexpr uint32_t kKeptPhaseOutputSlots = sizeof(SCM_PROGRAM_INFO_EXC::hsWrittenOutputs[0]) * 8 / 4;
static_assert(kKeptPhaseOutputSlots == 32);

void writeDx10Channels(INSTR_DESCRIPTOR* pInst, const Dx10Declaration& d) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const bool output = isOutputDeclaration(pInst->opcode);
    const uint32_t flags = output ? SCM_IO_KIND_MARK : d.flags;
    declareChannels(d.where.map, d.slot, d.mask, flags, d.storeUsage ? d.usage : SCM_USAGE_NONE, d.usageIndex);
    if (flags & SCM_IO_SAMPLE) {
        pInfo->headerFlags |= SCM_HDR_SAMPLE_FREQUENCY;
    }
    if (output && inForkOrJoinPhase(pInst) && d.slot < kKeptPhaseOutputSlots) {
        const uint32_t phase = pInfo->programInfo->hsPhase == SCM_HS_PHASE_FORK ? 0 : 1;
        const uint32_t bits = d.mask << (4 * (d.slot % 8));
        pInfo->programInfo->hsWrittenOutputs[phase][d.slot / 8] |= bits;
    }
}

// ---- Index ranges -------------------------------------------------------------------------

// The channels of a fork or join phase's patch-constant index range, bit 4 × slot + channel
// as the written outputs are kept.
void recordRangedPatchConstants(const INSTR_DESCRIPTOR* pInst, uint32_t first, uint32_t count) {
    SCM_PROGRAM_INFO_EXC* pProgram = recordOf(pInst)->programInfo;
    const uint32_t phase = pProgram->hsPhase == SCM_HS_PHASE_FORK ? 0 : 1;
    const uint32_t mask = pInst->dst[0].writeMask & 0xF;
    for (uint32_t slot = first; slot < first + count && slot < kKeptPhaseOutputSlots; ++slot) {
        pProgram->hsRangedOutputs[phase][slot / 8] |= mask << (4 * (slot % 8));
    }
}

constexpr uint32_t kInputRangeStartsCapacity = SCM_IO_SLOTS;

MapChoice rangeMap(const INSTR_DESCRIPTOR* pInst, bool* pOutput) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t type = pInst->dst[0].regType;
    if (inForkOrJoinPhase(pInst)) {
        *pOutput = type == SCM_HIR_OUTPUT_CONTROL_POINT || type == SCM_HIR_OUTPUT;
        if (type == SCM_HIR_INPUT_CONTROL_POINT) {
            return inputMap(pInfo);
        }
        return type == SCM_HIR_OUTPUT_CONTROL_POINT ? outputMap(pInfo) : patchMap(pInfo);
    }
    *pOutput = type == SCM_HIR_OUTPUT;
    return *pOutput ? outputMap(pInfo) : inputMap(pInfo);
}

// Slots of the range: a slot without channel x takes the channel records of the range's
// lowest slot under its own usage index; then every declared channel is marked indexed.
void markRange(INPUT_MAPPING_EXC* pMap) {
    const IO_MAP_ENTRY_EXC* pLowest = pMap->entries[pMap->rangeLow];
    for (uint32_t slot = pMap->rangeLow; slot <= pMap->rangeHigh; ++slot) {
        IO_MAP_ENTRY_EXC* pSlot = pMap->entries[slot];
        const bool gap = !(pSlot[0].laneFlags & SCM_IO_DECLARED);
        for (uint32_t c = 0; c < 4; ++c) {
            if (gap) {
                pSlot[c].laneFlags = pLowest[c].laneFlags;
                pSlot[c].usage = pLowest[c].usage;
                pSlot[c].usageIndex = slot;
            }
            if (pSlot[c].laneFlags & SCM_IO_DECLARED) {
                pSlot[c].laneFlags |= SCM_IO_USED;
            }
        }
    }
}

}  // namespace

int scmDcl_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmDclWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const Dx9Place* pPlace = dx9PlaceOf(pInst->dst[0].regType);
    if (pPlace == nullptr) {
        return 1;  // samplers: the decoder has recorded their texture type
    }
    const uint32_t usageToken = pInst->src[0].srcValue[0];
    const uint32_t usage = usageToken & 0xF;
    const uint32_t index = usageToken >> 16 & 0xF;
    if (!pPlace->output) {
        const Dx9Declaration d = dx9Input(pInst, *pPlace, usage, index);
        if (d.slot >= SCM_IO_SLOTS) {
            return 0;
        }
        declareChannels(&pInfo->inputMap, d.slot, d.mask, d.flags, d.usage, d.usageIndex);
        return 1;
    }
    const uint32_t slot = pInst->dst[0].regNum + pPlace->slotOffset;
    if (slot >= SCM_OUTPUT_SLOTS) {
        return 0;
    }
    const uint32_t mask = dx9Channels(pInst);
    declareChannels(&pInfo->outputMap, slot, mask, SCM_IO_KIND_MARK | SCM_IO_PERSPECTIVE, usage, index);
    if (usage == SCM_USAGE_TEXCOORD) {
        recordTexCoordOutput(&pInfo->outputMap, slot, mask, index);
    }
    return 1;
}

int scmDX10DclWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    if (pInst->opcode == kDclGlobalFlags) {
        if (pInst->controls & kForceEarlyDepthStencil) {
            recordOf(pInst)->headerFlags |= SCM_HDR_EARLY_DEPTH_STENCIL;
        }
        return 1;
    }
    const uint32_t name = namesSystemValue(pInst->opcode) ? pInst->src[0].srcValue[1] : 0;
    Dx10Declaration d{};
    if (!chooseMap(pInst, name, &d.where)) {
        return 1;
    }
    if (pInst->opcode == kDclInput && declaredAsSpecialInput(pInst, d.where.map)) {
        return 1;
    }
    d.slot = pInst->dst[0].regNum;
    d.mask = pInst->dst[0].writeMask & 0xF;
    if (d.slot >= d.where.slots) {
        return 0;
    }
    const bool described =
        isOutputDeclaration(pInst->opcode) ? describeOutput(pInst, name, &d) : describeInput(pInst, name, &d);
    if (!described) {
        return 0;
    }
    writeDx10Channels(pInst, d);
    return 1;
}

int scmDX10DclIndexRangeWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    bool output = false;
    const MapChoice where = rangeMap(pInst, &output);
    const uint32_t first = pInst->dst[0].regNum;
    const uint32_t count = pInst->src[0].srcValue[0];
    if (count == 0 || first >= where.slots || count > where.slots - first) {
        return 0;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (!output && pProgram->inputRangeStartCount >= kInputRangeStartsCapacity) {
        return 0;
    }
    INPUT_MAPPING_EXC* pMap = where.map;
    pMap->rangeLow = std::min(pMap->rangeLow, first);
    pMap->rangeHigh = std::max(pMap->rangeHigh, first + count - 1);
    if (!output) {
        pProgram->inputRangeStarts[pProgram->inputRangeStartCount++] = first;
    }
    markRange(pMap);
    if (output) {
        pInfo->headerFlags |= pMap == &pInfo->patchConstMap ? SCM_HDR_PATCH_CONSTANTS_INDEXED : SCM_HEADER_INDEXED_OUTPUTS;
    }
    if (output && pMap == &pInfo->patchConstMap) {
        recordRangedPatchConstants(pInst, first, count);
    }
    return 1;
}
