/*
 * Turns a shader's slot maps and encoded instructions into the results handed on with the compiled
 * shader. scmSetUsageIOs_exc walks the maps and writes usage records and used-slot masks back into
 * them. scmSetInstanceCode_exc copies the instruction words and the finished maps into the
 * instance, so changes to the maps belong before it. The alpha checks read the instruction list
 * and the register definitions and leave their answers as flags in the shader info. The signature
 * builder reduces one map to bit masks of the color and texture coordinate indices present.
 */
#include "compiler/driver/interface_results.h"

#include "compiler/driver/recompile_patches.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/recompile_patches.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"

namespace {

constexpr uint32_t kTarget17 = 17;
constexpr uint32_t kAlphaChannel = 3;
constexpr uint32_t kPositionWRecords = 56;  // usage 32 records: 56 + usage index
constexpr uint32_t kRenderTargetArrayIndex = 22;
constexpr uint32_t kViewportArrayIndex = 23;
constexpr uint32_t kSampleIndex = 35;
constexpr uint32_t kFirstTessFactor = 38;
// The range is inclusive at both ends, so the walk over it covers twelve usages, 38 to 49.
constexpr uint32_t kLastTessFactor = 49;
constexpr uint32_t kTexCoords = 16;

uint32_t shaderType(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderType(pInfo->shaderVersion); }

bool used(const IO_MAP_ENTRY_EXC& entry) { return (entry.laneFlags & SCM_IO_USED) != 0; }

// The first used channel of the slot with the usage, or SCM_NONE.
uint32_t channelWithUsage(const INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t usage) {
    for (uint32_t c = 0; c < 4; ++c) {
        // The used flag is tested together with the usage, so whatever usage an unused entry holds
        // never makes a match.
        if (used(map.entries[slot][c]) && map.entries[slot][c].usage == usage) {
            return c;
        }
    }
    return SCM_NONE;
}

void record(INPUT_MAPPING_EXC& map, uint32_t index, uint32_t slot, uint32_t channel) {
    // An index can be a sum that includes a usage index from the map, so it is bounded here, and
    // one past the table is dropped silently.
    if (index < SCM_IO_USAGE_RECORDS) {
        map.usageRecords[index].present = 1;
        map.usageRecords[index].slot = slot;
        map.usageRecords[index].channel = channel;
    }
}

// Records (present, slot) or (present, slot, first channel) of the usages the slot has.
void recordUsages(INPUT_MAPPING_EXC& map, uint32_t slot, std::initializer_list<uint32_t> withChannel,
                  std::initializer_list<uint32_t> slotOnly) {
    for (uint32_t usage : withChannel) {
        const uint32_t c = channelWithUsage(map, slot, usage);
        // A slot without the usage leaves the record alone. Slots are visited in ascending order,
        // so when two slots carry the same usage the higher one overwrites the lower.
        if (c != SCM_NONE) {
            record(map, usage, slot, c);
        }
    }
    for (uint32_t usage : slotOnly) {
        if (channelWithUsage(map, slot, usage) != SCM_NONE) {
            // The record's channel is not written here, so readers of these usages should rely on
            // the slot alone.
            map.usageRecords[usage].present = 1;
            map.usageRecords[usage].slot = slot;
        }
    }
}

// Each slot with a used channel enters the used-slot mask and is handed to `visit`.
template <typename Visit>
void forEachUsedSlot(INPUT_MAPPING_EXC& map, Visit visit) {
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
        if (scmIoSlotHas(&map, slot, SCM_IO_USED)) {
            // The mask has 32 bits, and the slot is reduced modulo 32 to keep the shift defined.
            // Slot 5 sets 0x20.
            map.usedSlotMask |= 1u << (slot & 31);
            visit(slot);
        }
    }
}

void inputUsages(SCM_SHADER_INFO_EXC* pInfo) {
    INPUT_MAPPING_EXC& map = pInfo->inputMap;
    uint32_t last = SCM_NONE;
    forEachUsedSlot(map, [&](uint32_t slot) {
        // Slots come in ascending order, so after the walk this holds the highest used slot, or
        // SCM_NONE when the shader has no used input.
        last = slot;
        recordUsages(map, slot,
                     {SCM_USAGE_INSTANCE_ID, SCM_USAGE_VERTEX_ID, SCM_USAGE_FRONT_FACE, SCM_USAGE_PRIMITIVE_ID,
                      kSampleIndex},
                     {SCM_USAGE_POSITION});
        for (uint32_t c = 0; c < 4; ++c) {
            const IO_MAP_ENTRY_EXC& entry = map.entries[slot][c];
            if (used(entry) && entry.usage == SCM_USAGE_POSITION_W) {
                // Each usage index gets a record of its own: usage index 2 lands in record 58. All
                // four channels are tested because one slot can hold several of these.
                record(map, kPositionWRecords + entry.usageIndex, slot, c);
            }
        }
    });
    // Newer geometry shaders read their inputs as one run of slots from 0.
    if (shaderType(pInfo) == SCM_SHADER_GEOMETRY && pInfo->compilerInfo->interfaceLevel > 11 && last != SCM_NONE) {
        // Fills the gaps below the highest used slot. With slots 0 and 3 used, the mask goes from
        // 0x9 to 0xF, and slots 1 and 2 get channel 0 marked used with no usage. This runs after
        // the walk, so the filler slots are never searched for usages.
        for (uint32_t slot = 0; slot <= last && slot < 32; ++slot) {
            map.usedSlotMask |= 1u << slot;
            if (!scmIoSlotHas(&map, slot, SCM_IO_USED)) {
                map.entries[slot][0].laneFlags |= SCM_IO_USED;
                map.entries[slot][0].usage = SCM_USAGE_NONE;
            }
        }
    }
}

void outputUsages(SCM_SHADER_INFO_EXC* pInfo) {
    INPUT_MAPPING_EXC& map = pInfo->outputMap;
    forEachUsedSlot(map, [&](uint32_t slot) {
        recordUsages(map, slot, {SCM_USAGE_OUTPUT_33, SCM_USAGE_DEPTH, kRenderTargetArrayIndex, kViewportArrayIndex},
                     {SCM_USAGE_POSITION, SCM_USAGE_POINT_SIZE, SCM_USAGE_FOG, SCM_USAGE_COVERAGE});
        // The patch state's output-usage word: the GL clip-plane patch is only taken for a
        // shader that writes one of these.
        const bool pointSize = channelWithUsage(map, slot, SCM_USAGE_POINT_SIZE) != SCM_NONE;
        // Either usage raises the patch flag, while point size alone also raises pointSizeFlag
        // below. Neither flag is cleared here, so one matching slot is enough.
        if (pointSize || channelWithUsage(map, slot, SCM_USAGE_OUTPUT_33) != SCM_NONE) {
            scmGetPatchInfo_exc(pInfo)->outputUsageFlag = 1;
        }
        if (pointSize) {
            pInfo->pointSizeFlag = 1;
        }
    });
}

void patchConstantUsages(SCM_SHADER_INFO_EXC* pInfo) {
    INPUT_MAPPING_EXC& map = pInfo->patchConstMap;
    forEachUsedSlot(map, [&](uint32_t slot) {
        // Every factor is looked up separately because a slot can carry a different one in each
        // channel.
        for (uint32_t usage = kFirstTessFactor; usage <= kLastTessFactor; ++usage) {
            const uint32_t c = channelWithUsage(map, slot, usage);
            if (c != SCM_NONE) {
                record(map, usage, slot, c);
            }
        }
    });
}

// The words of the code: every encoded instruction of the program, vertex-shader input
// loads left out off target 17 (they took no address).
uint32_t copyCode(const SCM_SHADER_INFO_EXC* pInfo, uint64_t* pCode, uint32_t capacity) {
    const bool dropLoads = shaderType(pInfo) == SCM_SHADER_VERTEX && pInfo->compilerInfo->targetId != kTarget17;
    uint32_t n = 0;
    // The capacity test ends the copy before it can write past the buffer, even if the list holds
    // more instructions than were counted.
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr && n < capacity;
         p = p->nextInst) {
        // An opcode word of 0 marks a list entry that contributes no code word.
        if (p->opcodeWord != 0 && !(dropLoads && p->opcodeWord == EU_ILD)) {
            pCode[n++] = p->euWord;
        }
    }
    return n;
}

bool hasAttribute(const INPUT_MAPPING_EXC* pMap, uint32_t usage, uint32_t index) {
    // The lookup needs somewhere to put the position, but just its success matters here, so slot
    // and channel are discarded.
    uint32_t slot = 0;
    uint32_t channel = 0;
    return scmFindGroupAttribute_exc(pMap, &slot, &channel, usage, index) != 0;
}

// The tessellator's fields of a hull shader's word as the hardware takes them: the domain
// (declared isoline 1, triangle 2, quad 3) becomes 2, 0, 1; partitioning and output
// topology count from 0.
uint32_t hardwareTessellation(uint32_t word) {
    constexpr uint32_t kDomains[4] = {0, 2, 0, 1};
    const uint32_t domain = kDomains[(word >> SCM_HS_DOMAIN_SHIFT) & SCM_HS_DOMAIN_MASK];
    // Subtracting before masking is harmless, since a borrow travels upward and the bits above the
    // field are masked off. A declared 1 becomes 0, and a declared 0 wraps to the field's largest
    // value.
    const uint32_t partitioning = ((word >> SCM_HS_PARTITIONING_SHIFT) - 1) & SCM_HS_PARTITIONING_MASK;
    const uint32_t topology = ((word >> SCM_HS_TOPOLOGY_SHIFT) - 1) & SCM_HS_TOPOLOGY_MASK;
    // The three fields are cleared first, as OR alone would mix old and new values. The other bits
    // of the word pass through unchanged.
    word &= ~(SCM_HS_DOMAIN_MASK << SCM_HS_DOMAIN_SHIFT | SCM_HS_PARTITIONING_MASK << SCM_HS_PARTITIONING_SHIFT |
              SCM_HS_TOPOLOGY_MASK << SCM_HS_TOPOLOGY_SHIFT);
    return word | domain << SCM_HS_DOMAIN_SHIFT | partitioning << SCM_HS_PARTITIONING_SHIFT |
           topology << SCM_HS_TOPOLOGY_SHIFT;
}

}  // namespace

void scmCheckForAlphaFromTex_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (shaderType(pInfo) != SCM_SHADER_PIXEL) {
        return;
    }
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        // One sampling instruction that carries the alpha mark is enough. The flag is set but
        // never reset here.
        if ((p->opcodeWord & EU_ATTR_SAMPLE) && scmMirFlag(p, SCM_MIRF_ALPHA_CALC)) {
            pInfo->alphaFromTexture = 1;
        }
    }
}

void scmCheckForAlpha_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (shaderType(pInfo) != SCM_SHADER_PIXEL) {
        return;
    }
    // Cleared before the early returns, so a pixel shader without color output 0, or without a
    // definition of its alpha, reports no constant.
    pInfo->constantAlpha = 0;
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    uint32_t slot = 0;
    uint32_t channel = 0;
    if (!scmFindGroupAttribute_exc(&pInfo->outputMap, &slot, &channel, SCM_USAGE_COLOR, 0)) {
        return;
    }
    const uint32_t reg = scmOutputSlotReg(slot, kAlphaChannel);
    // SCM_NONE starts the search at the beginning. The lookup advances the cursor, which the
    // second call below relies on to continue past the first definition.
    uint32_t cursor = SCM_NONE;
    const uint32_t first = scmFindNextDefForReg_exc(pInfo, reg, &cursor);
    if (first == SCM_NONE) {
        return;
    }
    const MIR_INST_EXC* pDef = pInfo->programInfo->activeDefs->definitions[first].defInst;
    // The instruction is checked to be real before its opcode is read, since a definition need not
    // come from an actual instruction.
    if (scmIsRealMir(pDef) && pDef->opcodeWord == EU_MOVIMM) {
        pInfo->constantAlpha = 1;
        pInfo->constantAlphaValue = pDef->src[0].regNo;
    }
    // A second definition means the alpha may depend on the path taken, so the constant is
    // withdrawn even if both write the same value. constantAlphaValue keeps the first immediate,
    // so test constantAlpha before using it.
    if (scmFindNextDefForReg_exc(pInfo, reg, &cursor) != SCM_NONE) {
        pInfo->constantAlpha = 0;
    }
}

void scmAddDummyInputForGS_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (!(pInfo->compileFlags & SCM_COMPILE_DUMMY_GS_INPUT)) {
        return;
    }
    // Marks all four channels of slot 0 used but leaves the used-slot mask alone. Slot 0 enters
    // the mask when scmSetUsageIOs_exc walks the map, so that has to come later.
    for (IO_MAP_ENTRY_EXC& entry : pInfo->inputMap.entries[0]) {
        entry.laneFlags |= SCM_IO_USED;
    }
    pInfo->dummyInput = 1;
    pInfo->inputMap.locationCount = 1;
    // Four aligned locations make one input register when scmSetInstanceCode_exc divides by 4.
    pInfo->inputMap.locationCountAligned = 4;
}

int scmSetUsageIOs_exc(SCM_SHADER_INFO_EXC* pInfo) {
    inputUsages(pInfo);
    outputUsages(pInfo);
    if (shaderType(pInfo) == SCM_SHADER_HULL || shaderType(pInfo) == SCM_SHADER_DOMAIN) {
        patchConstantUsages(pInfo);
    }
    return SCM_STATUS_SUCCESS;
}

int scmSetInstanceCode_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    STM_SHADER_INSTANCE_EXC* pInstance = pInfo->instance;
    // The extra word also keeps the request above zero bytes for a program with no instructions.
    const uint32_t capacity = pInfo->euInstCount + 1;
    void* pCode = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, capacity * static_cast<uint32_t>(sizeof(uint64_t)), &pCode) != 0) {
        // Returns before the instance is touched, so a failed allocation leaves its earlier
        // contents in place.
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    copyCode(pInfo, static_cast<uint64_t*>(pCode), capacity);
    pInstance->code = pCode;
    // The length is in bytes and follows the instruction count, not the allocated capacity: 10
    // instructions give 80 bytes, though 88 were allocated.
    pInstance->codeLength = pInfo->euInstCount * static_cast<uint32_t>(sizeof(uint64_t));
    pInstance->pShaderInfo = pInfo;
    switch (shaderType(pInfo)) {
    case SCM_SHADER_PIXEL:
        pInstance->inputMap = pInfo->inputMap;
        pInstance->flagWord = pInfo->headerFlags;
        pInstance->colorOutputMask = pInfo->colorOutputMask;
        break;
    case SCM_SHADER_VERTEX:
        pInstance->vsOutputMap = pInfo->outputMap;
        pInstance->vsFlagWord = pInfo->headerFlags;
        break;
    case SCM_SHADER_DOMAIN: pInstance->vsOutputMap = pInfo->outputMap; break;
    case SCM_SHADER_GEOMETRY: pInstance->gsOutputMap = pInfo->outputMap; break;
    case SCM_SHADER_HULL:
        pInstance->gsOutputMap = pInfo->outputMap;
        // The conversion rewrites the shader info's own word and cannot be repeated: a quad domain
        // goes from 3 to 1, and a second pass would turn that 1 into 2. Call this function once
        // per compiled hull shader.
        pInfo->hsWord = hardwareTessellation(pInfo->hsWord);
        break;
    default: break;
    }
    pInstance->inputRegCount = pInfo->inputMap.locationCountAligned / 4;
    pInstance->outputRegCount = pInfo->outputMap.locationCountAligned / 4;
    pInstance->highestOutputSlot = pInfo->outputMap.highestSlot;
    // Rounds up to whole registers of four, so 5 patch constant locations take 2. The two counts
    // above need no rounding because they start from aligned values.
    pInstance->extraRegCount = (pInfo->patchConstMap.locationCount + 3) / 4;
    return SCM_STATUS_SUCCESS;
}

int scmGenerateShaderSignature(DUZ2_SHADER_SIGNATURE* pSignature, const INPUT_MAPPING_EXC* pMap) {
    for (uint32_t index = 0; index < 2; ++index) {
        if (hasAttribute(pMap, SCM_USAGE_COLOR, index)) {
            // Bits are added to what the signature already holds, so the caller must clear it
            // first to describe this map alone.
            pSignature->colorFlags |= static_cast<uint8_t>(1u << index);
        }
    }
    for (uint32_t index = 0; index < kTexCoords; ++index) {
        if (hasAttribute(pMap, SCM_USAGE_TEXCOORD, index)) {
            // Indices run from 0 to 15 and fit the 16-bit mask exactly. Texture coordinates 0 and
            // 3 give 0x9.
            pSignature->texCoordMask |= static_cast<uint16_t>(1u << index);
        }
    }
    return SCM_STATUS_SUCCESS;
}
