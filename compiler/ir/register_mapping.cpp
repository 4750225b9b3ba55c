/*
 * Translates a HIR operand (register type, index and channel) into a MIR register kind and number,
 * and records what the shader thereby uses. scmResolveHirToMirMapping_exc checks the channel,
 * wraps the request in a Mapping and lets mapByType pick the helper for the register type; a
 * helper that succeeds has written the result through mapTo. Marks in the input, output and
 * patch-constant maps depend on the `mark` argument, while constant use, header flags, system
 * values and loop-register groups are recorded regardless of it. The remaining entry points hand
 * out compiler register numbers from wrapping counters and report which registers of the active
 * class an instruction reads and writes.
 */
#include "compiler/ir/register_mapping.h"

#include <algorithm>
#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_numbers.h"

namespace {

constexpr uint32_t kAllChannels = 15;

// The shader model as the low half of the version word (major << 8 | minor).
uint32_t modelOf(const SCM_SHADER_INFO_EXC* pInfo) { return pInfo->shaderVersion & 0xFFFF; }

bool isStage(const SCM_SHADER_INFO_EXC* pInfo, uint32_t type) { return scmShaderType(pInfo->shaderVersion) == type; }

// Counts on from `counter`; once the count reaches `end` it starts again at `first`.
uint32_t nextWrapping(uint32_t& counter, uint32_t first, uint32_t end) {
    // The counter moves before it is returned: with first 10 and end 12, a counter at 10 gives 11,
    // then 10 again. A counter below `first` is not raised to it, it just counts on.
    if (++counter >= end) {
        counter = first;
    }
    return counter;
}

// The routine being lowered, or null when the program record has none.
ROUTINE_EXC* currentRoutine(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // The routine index is checked against the count because it is used directly as an array index
    // below.
    if (pProgram == nullptr || pProgram->routines == nullptr || pProgram->currentRoutine >= pInfo->routineCount) {
        return nullptr;
    }
    return &pProgram->routines[pProgram->currentRoutine];
}

// A hull shader's fork or join phase: by the routine's phase marks, or in routine 0 by
// the phase being lowered.
bool inForkOrJoinPhase(SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (!isStage(pInfo, SCM_SHADER_HULL) || pProgram == nullptr) {
        return false;
    }
    const ROUTINE_EXC* pRoutine = currentRoutine(pInfo);
    if (pRoutine != nullptr && pProgram->currentRoutine != 0) {
        return (pRoutine->flags2 & (SCM_ROUTINE2_FORK_PHASE | SCM_ROUTINE2_JOIN_PHASE)) != 0;
    }
    return pProgram->hsPhase == SCM_HS_PHASE_FORK || pProgram->hsPhase == SCM_HS_PHASE_JOIN;
}

// Inputs that are marked only once declared.
bool inputNeedsDeclaration(const SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    // For the other stages, and for vertex and pixel shaders below 2.0, a read alone is enough to
    // mark an input.
    return type == SCM_SHADER_GEOMETRY ||
           ((type == SCM_SHADER_VERTEX || type == SCM_SHADER_PIXEL) && modelOf(pInfo) >= 0x200);
}

// Slot `offset` + h of a map, or none; a huge register index does not wrap into the map.
uint32_t slotAt(uint32_t h, uint32_t offset) { return h < SCM_IO_SLOTS ? h + offset : SCM_NONE; }

void markChannel(INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t channel, uint32_t flags = SCM_IO_MAPPED) {
    // Flags are only added here, so marking a channel twice is harmless. Passing 0 for `flags`
    // records the use without SCM_IO_MAPPED.
    map.entries[slot][channel].laneFlags |= SCM_IO_USED | flags;
    map.highestSlot = std::max(map.highestSlot, slot);
}

// The slot that a declaration recorded for a system value read through an input register.
bool recordedAs(const INPUT_MAPPING_EXC& map, uint32_t usage, uint32_t slot) {
    const IO_USAGE_RECORD_EXC& record = map.usageRecords[usage];
    return record.present != 0 && record.slot == slot;
}

// Marks a D3D9 float constant register's four channels used.
void markConstantUsed(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    SCM_CONST_GROUP_EXC& group = pInfo->constGroups[reg / SCM_CONST_GROUP_REGS];
    const uint32_t inGroup = reg % SCM_CONST_GROUP_REGS;
    uint32_t& mask = group.masks[inGroup / 8];
    // Each mask word covers eight registers with four bits apiece. Register 10 of a group is in
    // masks[1], shifted by 8, so its bits are 0xF00.
    const uint32_t channels = kAllChannels << (4 * (inGroup % 8));
    // The count goes up only on a register's first use, since all four of its bits are set
    // together.
    if ((mask & channels) == 0) {
        ++pInfo->constUsedCount;
    }
    mask |= channels;
    group.flags |= 1;
    pInfo->constReferenced = 1;
}

// One mapping: the request with its channel checked, and what the mapping may touch.
struct Mapping {
    // The request and result are references to the caller's records, so a Mapping must not outlive
    // the call. Its const methods still write through them and through `info` and `mir`.
    const RESOURCE_REQ_EXC& request;
    RESOURCE_EXC& result;
    SCM_SHADER_INFO_EXC* info;
    const INSTR_DESCRIPTOR* hir;
    MIR_INST_EXC* mir;
    bool mark;
    // The checked channel, 0 to 3. Helpers use this one rather than request.channel, which for a
    // predicate holds a swizzle byte.
    uint32_t channel;

    uint32_t index() const { return request.regIndex; }
    uint32_t regNo() const { return scmRegNo(request.regIndex, channel); }
    bool isShader(uint32_t type) const { return isStage(info, type); }
    uint32_t model() const { return modelOf(info); }

    // Returns true so that a helper can end with it. Helpers that fail do so before reaching it,
    // which leaves the caller's result untouched.
    bool mapTo(uint32_t kind, uint32_t number) const {
        result.kind = kind;
        result.regNo = number;
        return true;
    }

    // The channels the mapping reaches: its own and, for a vector instruction, those the
    // instruction repeats over.
    uint32_t channels() const {
        const uint32_t repeat = mir != nullptr ? mir->repeatNo : 0;
        uint32_t mask = 0;
        // Channel 1 with a repeat of 2 gives channels 1, 2 and 3, mask 14. Channel 2 with a repeat
        // of 3 stops at the end of the register and gives mask 12.
        for (uint32_t k = 0; k <= repeat && channel + k < 4; ++k) {
            mask |= 1u << (channel + k);
        }
        return mask;
    }

    void markIo(uint32_t slot, bool input) const {
        if (!mark) {
            return;
        }
        // scmSetMirIoUsage_exc takes the channel from the request, so a copy carries each channel
        // in turn and the caller's request stays as it was.
        RESOURCE_REQ_EXC each = request;
        for (uint32_t mask = channels(); mask != 0; mask &= mask - 1) {
            each.channel = std::countr_zero(mask);
            scmSetMirIoUsage_exc(info, slot, &each, input ? 1 : 0);
        }
    }

    // Marks the map directly, without the declaration test of scmSetMirIoUsage_exc. The slot is
    // not checked here; callers must have bounded it first.
    void markMap(INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t mask) const {
        if (!mark) {
            return;
        }
        for (; mask != 0; mask &= mask - 1) {
            markChannel(map, slot, std::countr_zero(mask));
        }
    }

    // The usage of the channels marked (all of the slot's channels when `mask` says so).
    void setUsage(INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t usage, uint32_t usageIndex,
                  uint32_t mask = 0) const {
        // SCM_USAGE_NONE leaves the entry alone, so a usage already recorded for the slot survives
        // a mapping that has none of its own to give.
        if (!mark || usage == SCM_USAGE_NONE) {
            return;
        }
        for (mask = mask != 0 ? mask : channels(); mask != 0; mask &= mask - 1) {
            IO_MAP_ENTRY_EXC& entry = map.entries[slot][std::countr_zero(mask)];
            entry.usage = usage;
            entry.usageIndex = usageIndex;
        }
    }

    bool mapInputSlot(uint32_t slot, uint32_t usage = SCM_USAGE_NONE, uint32_t usageIndex = 0) const {
        // slotAt bounds the register index but not its sum with the offset, so a slot past the map
        // can still arrive here and must be refused before the map is indexed.
        if (slot >= SCM_IO_SLOTS) {
            return false;
        }
        markIo(slot, true);
        setUsage(info->inputMap, slot, usage, usageIndex);
        // The number is the slot alone; the channel is not part of it, unlike for outputs, whose
        // general register number is made from both.
        return mapTo(SCM_KIND_IO_SLOT, slot);
    }

    bool mapOutputSlot(uint32_t slot, uint32_t usage, uint32_t usageIndex) const {
        if (slot >= SCM_OUTPUT_SLOTS) {
            return false;
        }
        markIo(slot, false);
        setUsage(info->outputMap, slot, usage, usageIndex);
        return mapTo(SCM_KIND_GENERAL, scmOutputSlotReg(slot, channel));
    }

    bool mapSystemValue(uint32_t value) const {
        // The bit is set even when the mapping is not asked to mark, and `value` must be below 32
        // for the shift.
        info->systemValueMask |= 1u << value;
        return mapTo(SCM_KIND_SYSTEM_VALUE, value);
    }
};

// Temporaries of the shader and of the compiler (from 4096 on) share the general file
// below the input slot registers.
bool mapTemp(const Mapping& m) {
    // The bound is divided by 4 because a register takes four numbers, one per channel. An index
    // past it fails before the result is written.
    return m.index() < SCM_REG_INPUT_SLOT_BASE / 4 && m.mapTo(SCM_KIND_GENERAL, m.regNo());
}

bool mapInput(const Mapping& m) {
    const uint32_t h = m.index();
    // The recorded system values come first: an input register declared as one must not be mapped,
    // or marked, as an ordinary attribute slot.
    if (recordedAs(m.info->inputMap, SCM_USAGE_VERTEX_ID, h)) {
        return m.mapTo(SCM_KIND_SYSTEM_VALUE, SCM_SV_VERTEX_ID);
    }
    if (recordedAs(m.info->inputMap, SCM_USAGE_INSTANCE_ID, h)) {
        return m.mapTo(SCM_KIND_SYSTEM_VALUE, SCM_SV_INSTANCE_ID);
    }
    const bool pixel = m.isShader(SCM_SHADER_PIXEL);
    // Only pixel shader 2.0 shifts its inputs, and only from register 2 on: registers 0 and 1 keep
    // slots 0 and 1, register 2 goes to slot 14. In other cases the slot equals the register
    // index.
    const uint32_t slot = slotAt(h, pixel && m.model() == 0x200 && h > 1 ? 12 : 0);
    if (!m.mapInputSlot(slot)) {
        return false;
    }
    if (pixel && m.model() < 0x300) {
        // The colour inputs of these models are read whole.
        m.markMap(m.info->inputMap, slot, kAllChannels);
        // The full mask is passed because the default would cover only the channels this mapping
        // reaches.
        m.setUsage(m.info->inputMap, slot, SCM_USAGE_COLOR, h, kAllChannels);
    }
    return true;
}

bool mapFloatConstant(const Mapping& m) {
    // Checked before markConstantUsed, which indexes the constant groups without a test of its
    // own.
    if (m.index() / SCM_CONST_GROUP_REGS >= SCM_CONST_GROUPS) {
        return false;
    }
    markConstantUsed(m.info, m.index());
    return m.mapTo(SCM_KIND_CONSTANT, scmD3D9ConstReg(m.index(), m.channel));
}

// A texture coordinate read from its input slot.
bool mapTextureSlot(const Mapping& m, bool clearCentroid) {
    // Coordinate 0 is in slot 2, coordinate 1 in slot 3, and so on.
    const uint32_t slot = slotAt(m.index(), 2);
    if (!m.mapInputSlot(slot, SCM_USAGE_TEXCOORD, m.index())) {
        return false;
    }
    if (clearCentroid && m.mark) {
        for (uint32_t mask = m.channels(); mask != 0; mask &= mask - 1) {
            m.info->inputMap.entries[slot][std::countr_zero(mask)].laneFlags &= ~SCM_IO_CENTROID;
        }
    }
    // Only the first texture coordinate mapped for an instruction is recorded; a later one finds
    // outSlot taken and leaves it.
    if (m.mir != nullptr && m.mir->outSlot == SCM_NONE) {
        m.mir->outSlot = slot;
        m.mir->outChannel = m.channel;
    }
    return true;
}

bool mapTexture(const Mapping& m) {
    // In vertex shaders, and in pixel shaders up to 1.3, this register type names general
    // registers starting at SCM_REG_D3D9_ADDRESS. Pixel shaders from 1.4 on read the coordinate
    // from its input slot.
    if (m.isShader(SCM_SHADER_VERTEX) || (m.isShader(SCM_SHADER_PIXEL) && m.model() <= 0x103)) {
        return m.mapTo(SCM_KIND_GENERAL, SCM_REG_D3D9_ADDRESS + m.regNo());
    }
    return mapTextureSlot(m, false);
}

bool mapRasterOutput(const Mapping& m) {
    uint32_t usage = SCM_USAGE_NONE;
    if (m.isShader(SCM_SHADER_VERTEX) && m.model() < 0x300) {
        switch (m.index()) {
        case 0: usage = SCM_USAGE_POSITION; break;
        case 1: usage = SCM_USAGE_FOG; break;
        case 2: usage = SCM_USAGE_POINT_SIZE; break;
        case 15: usage = SCM_USAGE_OUTPUT_33; break;
        default: break;
        }
    }
    return m.mapOutputSlot(m.index(), usage, 0);
}

bool mapAttributeOutput(const Mapping& m) {
    constexpr uint32_t kColourSlots[] = {3, 4, 13, 14};
    const uint32_t n = m.index();
    // Indexes 0 to 3 go to slots 3, 4, 13 and 14. A larger index uses slot 3, which keeps the
    // table access in range, while the usage index stays n.
    return m.mapOutputSlot(n < 4 ? kColourSlots[n] : kColourSlots[0], SCM_USAGE_COLOR, n);
}

// Texture-coordinate outputs of vertex shaders up to 2.x; from 3.0 on the type is the
// generic output register, whose usage its declaration gives.
bool mapTexCoordOutput(const Mapping& m) {
    const uint32_t h = m.index();
    if (!(m.isShader(SCM_SHADER_VERTEX) && m.model() < 0x300)) {
        return m.mapOutputSlot(h, SCM_USAGE_NONE, 0);
    }
    // Output 0 goes to slot 5, output 1 to slot 6. mapOutputSlot then refuses a slot past the
    // output map, which also bounds h for the array access below.
    const uint32_t slot = slotAt(h, 5);
    if (!m.mapOutputSlot(slot, SCM_USAGE_TEXCOORD, h)) {
        return false;
    }
    SCM_TEXCOORD_OUTPUT_EXC& texCoord = m.info->texCoordOutputs[h];  // h < slot < 32
    texCoord.present = 1;
    texCoord.slot = static_cast<uint8_t>(slot);
    texCoord.channelMask = static_cast<uint8_t>(texCoord.channelMask | m.channels());
    // The count is the highest channel written plus one, not the number of bits: channels 0 and 2
    // give mask 5 and a count of 3. The mask gathers over all writes, so the count never shrinks.
    texCoord.channelCount = static_cast<uint8_t>(std::bit_width(texCoord.channelMask));
    return true;
}

bool mapColorOutput(const Mapping& m) {
    if (!m.mapOutputSlot(m.index(), SCM_USAGE_COLOR, m.index())) {
        return false;
    }
    // Reached only after the slot check, which limits the shift.
    m.info->colorOutputMask |= 1u << m.index();
    return true;
}

bool mapDepthOutput(const Mapping& m) {
    m.info->headerFlags |= SCM_HDR_DEPTH_WRITTEN;
    if (m.request.regType == SCM_HIR_DEPTH_GREATER_EQUAL) {
        // Both conservative forms set SCM_HDR_CONSERVATIVE_DEPTH; the second flag tells
        // greater-equal from less-equal. A plain depth output sets neither.
        m.info->headerFlags |= SCM_HDR_CONSERVATIVE_DEPTH | SCM_HDR_DEPTH_GREATER_EQUAL;
    } else if (m.request.regType == SCM_HIR_DEPTH_LESS_EQUAL) {
        m.info->headerFlags |= SCM_HDR_CONSERVATIVE_DEPTH;
    }
    return m.mapOutputSlot(SCM_OUTPUT_SLOT_DEPTH, SCM_USAGE_DEPTH, 0);
}

bool mapCoverageOutput(const Mapping& m) {
    m.info->headerFlags |= SCM_HDR_COVERAGE_WRITTEN;
    return m.mapOutputSlot(SCM_OUTPUT_SLOT_COVERAGE, SCM_USAGE_COVERAGE, 0);
}

// The loop counter of the routine's loop-register group at the current loop depth; the
// group is handed out on the routine's first use.
bool mapLoopCounter(const Mapping& m) {
    ROUTINE_EXC* pRoutine = currentRoutine(m.info);
    if (pRoutine == nullptr) {
        return false;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = m.info->programInfo;
    // The group number is taken from the program-wide counter once and kept in the routine, so its
    // later loop counters share the group and differ by loop depth, index and channel.
    if (pRoutine->loopRegGroup == SCM_NONE) {
        pRoutine->loopRegGroup = pProgram->regBlockCounter++;
    }
    return m.mapTo(SCM_KIND_GENERAL, scmLoopCounterReg(pRoutine->loopRegGroup, pProgram->loopDepth, m.index(),
                                                       m.channel));
}

bool mapMiscInput(const Mapping& m) {
    const uint32_t h = m.index();
    // The two special slots are given by their own numbers and pass unchanged. Other indexes are
    // shifted, index 0 to slot 10.
    return m.mapInputSlot(h == SCM_PS_INPUT_SLOT_W || h == SCM_PS_INPUT_SLOT_Z ? h : slotAt(h, 10));
}

bool mapInternalOutput(const Mapping& m) {
    // Internal outputs start at slot 16, internal inputs at slot 14.
    return m.mapOutputSlot(slotAt(m.index(), 16), SCM_USAGE_INTERNAL, m.index());
}

bool mapInternalInput(const Mapping& m) {
    return m.mapInputSlot(slotAt(m.index(), 14), SCM_USAGE_INTERNAL, m.index());
}

bool mapOutput(const Mapping& m) {
    const uint32_t slot = m.index();
    // Must be tested before the ordinary path: fork and join phases write patch constants, which
    // have their own map and register range and must not mark the output map.
    if (inForkOrJoinPhase(m.info)) {
        if (slot >= SCM_IO_SLOTS) {
            return false;
        }
        m.markMap(m.info->patchConstMap, slot, m.channels());
        return m.mapTo(SCM_KIND_GENERAL, scmPatchOutputReg(slot, m.channel));
    }
    if (!m.mapOutputSlot(slot, SCM_USAGE_NONE, 0)) {
        return false;
    }
    // A pixel shader's colour output is the one its declaration gave the slot.
    const uint32_t colour = m.info->outputMap.entries[slot][m.channel].usageIndex;
    // Depth and coverage have slots of their own and are not colours. The limit of 32 keeps the
    // shift defined when the entry holds a larger usage index.
    if (m.isShader(SCM_SHADER_PIXEL) && slot != SCM_OUTPUT_SLOT_DEPTH && slot != SCM_OUTPUT_SLOT_COVERAGE &&
        colour < 32) {
        m.info->colorOutputMask |= 1u << colour;
    }
    return true;
}

bool mapConstantBuffer(const Mapping& m) {
    // firstIndex selects the buffer and regIndex the element within it. Both are checked before
    // the declaration is touched.
    const uint32_t buffer = m.request.firstIndex;
    if (buffer >= SCM_RESOURCE_DECLS || m.index() >= SCM_CONST_BUFFER_ELEMENTS) {
        return false;
    }
    m.info->resourceDecls[buffer].used = 1;
    return m.mapTo(SCM_KIND_CONSTANT, scmConstBufferReg(buffer, m.index(), m.channel));
}

bool mapPrimitiveId(const Mapping& m) {
    if (m.isShader(SCM_SHADER_HULL)) {
        return m.mapSystemValue(SCM_SV_HS_PRIMITIVE_ID);
    }
    return m.mapSystemValue(m.isShader(SCM_SHADER_DOMAIN) ? SCM_SV_DS_PRIMITIVE_ID : SCM_SV_PRIMITIVE_ID);
}

bool mapXSharpElement(const Mapping& m) {
    const uint32_t array = m.request.firstIndex;
    // An array without a record is refused before a register number is made for it.
    return scmGetXSharpInfo_exc(m.info, array) != nullptr &&
           m.mapTo(SCM_KIND_GENERAL, scmXSharpReg(array, m.index(), m.channel));
}

// An input read through an index register: the loop counter or a temporary, with the
// instruction marked as indexing the inputs, its source 1 the base, and every slot of
// the declared index range marked.
bool mapRelativeInput(const Mapping& m) {
    if (m.hir == nullptr || m.mir == nullptr) {
        return false;
    }
    // The mapped result is the index register itself, not an input slot; the base goes into source
    // 1 below.
    if (!(m.request.auxType == SCM_HIR_LOOP_COUNTER ? mapLoopCounter(m) : mapTemp(m))) {
        return false;
    }
    scmSetMirFlag(m.mir, SCM_MIRF_INDEXED_INPUT, true);
    m.mir->src[1].regKind = SCM_KIND_IMMEDIATE;
    m.mir->src[1].regNo = m.hir->src[1].srcValue[0];
    const INPUT_MAPPING_EXC& map = m.info->inputMap;
    // The slot read is known only at run time, so each slot in the range gets the request's
    // channels marked. If rangeLow is above rangeHigh, nothing is marked.
    for (uint32_t slot = map.rangeLow; slot <= map.rangeHigh && slot < SCM_IO_SLOTS; ++slot) {
        m.markIo(slot, true);
    }
    return true;
}

bool mapPatchConstant(const Mapping& m) {
    if (m.index() >= SCM_IO_SLOTS) {
        return false;
    }
    m.markMap(m.info->patchConstMap, m.index(), m.channels());
    return m.mapTo(SCM_KIND_PATCH_INPUT, m.index());
}

bool mapByType(const Mapping& m) {
    // A register type without a case yields false, which the caller sees as 0.
    switch (m.request.regType) {
    case SCM_HIR_TEMP: return mapTemp(m);
    case SCM_HIR_INPUT: return mapInput(m);
    case SCM_HIR_FLOAT_CONST: return mapFloatConstant(m);
    case SCM_HIR_TEXTURE: return mapTexture(m);
    case SCM_HIR_RASTER_OUTPUT: return mapRasterOutput(m);
    case SCM_HIR_ATTRIBUTE_OUTPUT: return mapAttributeOutput(m);
    case SCM_HIR_TEXCOORD_OUTPUT: return mapTexCoordOutput(m);
    case SCM_HIR_COLOR_OUTPUT: return mapColorOutput(m);
    case SCM_HIR_DEPTH_OUTPUT:
    case SCM_HIR_DEPTH_GREATER_EQUAL:
    case SCM_HIR_DEPTH_LESS_EQUAL: return mapDepthOutput(m);
    case SCM_HIR_LOOP_COUNTER: return mapLoopCounter(m);
    case SCM_HIR_MISC_INPUT: return mapMiscInput(m);
    case SCM_HIR_PREDICATE: return m.mapTo(SCM_KIND_PREDICATE, scmHirPredicateReg(m.index(), m.channel));
    case SCM_HIR_INTERNAL_OUTPUT: return mapInternalOutput(m);
    case SCM_HIR_INTERNAL_INPUT: return mapInternalInput(m);
    case SCM_HIR_IMMEDIATE: return m.mapTo(SCM_KIND_IMMEDIATE, 0);
    case SCM_HIR_TEXTURE_INPUT: return mapTextureSlot(m, true);
    case SCM_HIR_OUTPUT: return mapOutput(m);
    case SCM_HIR_CONST_BUFFER: return mapConstantBuffer(m);
    case SCM_HIR_PRIMITIVE_ID: return mapPrimitiveId(m);
    case SCM_HIR_NULL: return m.mapTo(SCM_KIND_NULL, 0);
    case SCM_HIR_COVERAGE_OUTPUT: return mapCoverageOutput(m);
    case SCM_HIR_XSHARP_ELEMENT: return mapXSharpElement(m);
    case SCM_HIR_RELATIVE_INPUT: return mapRelativeInput(m);
    case SCM_HIR_RETURN_ADDRESS: return m.mapTo(SCM_KIND_LINK, 0);
    case SCM_HIR_INTERNAL_63: return m.mapTo(SCM_KIND_FIXED_13, 0);
    case SCM_HIR_HS_CONTROL_POINT_ID: return m.mapTo(SCM_KIND_GENERAL, SCM_REG_HS_CONTROL_POINT_ID + 4 * m.index());
    case SCM_HIR_HS_FORK_INSTANCE_ID: return m.mapTo(SCM_KIND_GENERAL, SCM_REG_HS_FORK_INSTANCE_ID + 4 * m.index());
    case SCM_HIR_HS_JOIN_INSTANCE_ID: return m.mapTo(SCM_KIND_GENERAL, SCM_REG_HS_JOIN_INSTANCE_ID + 4 * m.index());
    case SCM_HIR_INPUT_CONTROL_POINT:
    // Control points map to their bare index and leave the I/O maps unmarked.
    case SCM_HIR_OUTPUT_CONTROL_POINT: return m.mapTo(SCM_KIND_IO_SLOT, m.index());
    case SCM_HIR_PATCH_CONSTANT: return mapPatchConstant(m);
    case SCM_HIR_DOMAIN_POINT: return m.mapSystemValue(SCM_SV_DOMAIN_POINT);
    case SCM_HIR_THREAD_ID:
    case SCM_HIR_THREAD_GROUP_ID:
    case SCM_HIR_THREAD_ID_IN_GROUP:
    // The four thread identifiers share one system value, so the result alone does not tell which
    // was asked for.
    case SCM_HIR_FLAT_THREAD_ID_IN_GROUP: return m.mapSystemValue(SCM_SV_THREAD_ID);
    case SCM_HIR_GS_INSTANCE_ID: return m.mapSystemValue(SCM_SV_GS_INSTANCE_ID);
    default: return false;
    }
}

bool inActiveClass(uint32_t activeClass, uint32_t kind) {
    // Only the predicate class is singled out. Under any other active class, general registers and
    // both indexed kinds count.
    if (activeClass == SCM_CLASS_PREDICATE) {
        return kind == SCM_KIND_PREDICATE;
    }
    return kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED;
}

bool readsSource(uint32_t opcodeWord, uint32_t source) {
    const uint32_t opcode = scmEUOpcode(opcodeWord);
    // Sources 0 and 1 have attribute bits in the opcode word; source 2 is decided from the
    // opcode's range instead.
    switch (source) {
    case 0: return (opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (opcodeWord & EU_ATTR_SRC1) != 0;
    default:
        // Three-source operations, and the indexed emits whose source 2 is the index.
        return opcode < 0x0400 || (opcode >= scmEUOpcode(EU_EMIT_IOL) && opcode <= scmEUOpcode(EU_EMITCUT_IO));
    }
}

}  // namespace

uint32_t scmNextTmpRegNo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t first =
        isStage(pInfo, SCM_SHADER_PIXEL) ? SCM_REG_COMPILER_TEMP_PS_FIRST : SCM_REG_COMPILER_TEMP_FIRST;
    // tmpRegBase raises the start of the range but not its end, so a larger base leaves fewer
    // numbers. After a wrap, numbers are handed out again and are no longer unique in the shader.
    return nextWrapping(pProgram->tmpRegCounter, pProgram->tmpRegBase + first, SCM_REG_COMPILER_TEMP_LAST + 1);
}

uint32_t scmNextTmpRangeRegNo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return nextWrapping(pInfo->programInfo->tmpRangeCounter, SCM_REG_TEMP_RANGE_FIRST, SCM_REG_TEMP_RANGE_LAST + 1);
}

uint32_t scmNextCombinedPredNo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return nextWrapping(pInfo->programInfo->combinedPredCounter, SCM_PRED_COMBINED_FIRST, SCM_PRED_COMBINED_LAST + 1);
}

int scmResolveHirToMirMapping_exc(const RESOURCE_REQ_EXC* pRequest, RESOURCE_EXC* pResult, SCM_SHADER_INFO_EXC* pInfo,
                                  const INSTR_DESCRIPTOR* pHir, MIR_INST_EXC* pMir, int mark) {
    // A predicate's channel comes as its swizzle byte: the identity (228) and the
    // replicating swizzles select by their first selector.
    const bool predicate = pRequest->regType == SCM_HIR_PREDICATE;
    // Byte 85 repeats selector 1, so such a predicate request gets channel 1. On any other
    // register type 85 is out of range and is refused before any record is changed.
    const uint32_t channel = predicate ? scmRegChannel(pRequest->channel) : pRequest->channel;
    if (channel > 3) {
        return 0;
    }
    const Mapping mapping{*pRequest, *pResult, pInfo, pHir, pMir, mark != 0, channel};
    return mapByType(mapping) ? 1 : 0;
}

void scmSetMirIoUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t slot, const RESOURCE_REQ_EXC* pRequest, int input) {
    INPUT_MAPPING_EXC& map = input ? pInfo->inputMap : pInfo->outputMap;
    const uint32_t channel = pRequest->channel;
    // Out-of-range slots and channels are ignored silently, as the function returns nothing.
    if (slot >= (input ? SCM_IO_SLOTS : SCM_OUTPUT_SLOTS) || channel > 3) {
        return;
    }
    // An undeclared input stays unmarked, yet mapInputSlot still maps it successfully.
    if (input && inputNeedsDeclaration(pInfo) && !(map.entries[slot][channel].laneFlags & SCM_IO_DECLARED)) {
        return;
    }
    // The mark doubles as a pixel input's perspective bit: a channel whose declaration said
    // how it is interpolated keeps what it said, so that a constant or noperspective
    // attribute is not divided by w.
    const bool described = input && scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL &&
                           (map.entries[slot][channel].laneFlags & SCM_IO_DECLARED);
    // Pixel inputs from 2.0 on get this far only when declared, so here they gain just
    // SCM_IO_USED. An undeclared pixel 1.x input also gets SCM_IO_MAPPED.
    markChannel(map, slot, channel, described ? 0 : SCM_IO_MAPPED);
}

void scmGetSingleInstRegs_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t* pUseMask,
                              uint32_t* pUseRegs, uint32_t* pHasDef, uint32_t* pDefReg, uint32_t* pRepeat) {
    const uint32_t activeClass = pInfo->programInfo->activeClass;
    *pUseMask = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        const bool uses = readsSource(pInst->opcodeWord, s) && inActiveClass(activeClass, pInst->src[s].regKind);
        *pUseMask |= uses ? 1u << s : 0;
        // An unused source reports register 0, which is no sentinel; the mask says which entries
        // count. Reading sources 0 and 2 gives mask 5.
        pUseRegs[s] = uses ? pInst->src[s].regNo : 0;
    }
    // EU_ITMS counts as writing whatever its destination attribute says.
    const bool writes = (pInst->opcodeWord & EU_ATTR_DST) || scmEUOpcode(pInst->opcodeWord) == scmEUOpcode(EU_ITMS);
    *pHasDef = writes && inActiveClass(activeClass, pInst->dst.regKind) ? 1 : 0;
    // The destination number is given even when *pHasDef is 0, so callers must test that flag
    // before using it.
    if (pDefReg != nullptr) {
        *pDefReg = pInst->dst.regNo;
    }
    if (pRepeat != nullptr) {
        *pRepeat = pInst->repeatNo;
    }
}
