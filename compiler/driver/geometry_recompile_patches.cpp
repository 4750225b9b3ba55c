#include "compiler/driver/geometry_recompile_patches.h"

#include <algorithm>

#include "compiler/driver/eu_instruction_builder.h"
#include "compiler/driver/eu_word.h"
#include "compiler/ir/io_maps.h"

namespace {

constexpr uint32_t kUsageRecordsCopied = 56;  // usages 0-55
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint64_t kEmitWord = 0x03e2f00000010000ull;  // (P7) EMIT, valid
constexpr uint64_t kEmitEnd = 1ull << 17;
constexpr EU_FIELD kEmitSlot = {22, 5};
constexpr EU_FIELD kEmitMask = {12, 4};
constexpr EU_FIELD kLoadVertex = {12, 8};
// ILD of one input register of one vertex: bit 24 set.
constexpr uint64_t kVertexLoad = 0x0044000001000001ull;
// ILD_SGV of system value 2, the primitive identifier.
constexpr uint64_t kPrimitiveIdLoad = 0x0044000401000002ull;
// Moves the input register of source 0 (bits 0-7) into the register of bits 40-47.
constexpr uint64_t kInputCopy = 0x0027001500000200ull;
// FMUL with every field 0: closes the adjacency pass-through.
constexpr uint64_t kClosingMultiply = 0x0020000100000000ull;
constexpr uint32_t kLineWithAdjacency = 6;

uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

// The outputs of the vertex shader in front: its current instance's map.
const INPUT_MAPPING_EXC* vertexOutputs(const SCMARG_RECOMPILESHADER_EXC* pArg) {
    const SCM_SHADER_INFO_EXC* pVs = pArg->stages[SCM_RECOMPILE_VS].info;
    return pVs != nullptr && pVs->instance != nullptr ? &pVs->instance->vsOutputMap : nullptr;
}

bool slotUsed(const INPUT_MAPPING_EXC& map, uint32_t slot) { return scmIoSlotHas(&map, slot, SCM_IO_USED); }

void unuseSlots(INPUT_MAPPING_EXC* pMap, uint32_t slots) {
    for (uint32_t slot = 0; slot < slots; ++slot) {
        for (IO_MAP_ENTRY_EXC& entry : pMap->entries[slot]) {
            entry.laneFlags &= ~SCM_IO_USED;
        }
    }
}

// A channel record taken from another shader's map. The node lists stay the receiving
// map's own: the record's input map releases its lists when the shader is deleted, and
// the other shader's lists are not its to release.
void takeChannel(IO_MAP_ENTRY_EXC* pEntry, const IO_MAP_ENTRY_EXC& from) {
    void* const lists[2] = {pEntry->nodeLists[0], pEntry->nodeLists[1]};
    *pEntry = from;
    pEntry->nodeLists[0] = lists[0];
    pEntry->nodeLists[1] = lists[1];
}

void takeSlot(INPUT_MAPPING_EXC* pMap, const INPUT_MAPPING_EXC& from, uint32_t slot) {
    for (uint32_t c = 0; c < 4; ++c) {
        takeChannel(&pMap->entries[slot][c], from.entries[slot][c]);
    }
}

// How the vertex shader's slots taken into a map are placed: four consecutive locations
// each, the locations of the slot's own number, or in channel 0 only the rank (the
// adjacency pass-through's one register per slot) or four times it (the wrap program's
// four per slot).
enum class SlotLocations { Packed, BySlot, RankInChannel0, FourTimesRankInChannel0 };

// Takes the vertex shader's used slots below `end` into the map, every slot's channels
// marked unused first; how many were taken, and in *pEnd the last taken + 1.
uint32_t takeVertexSlots(INPUT_MAPPING_EXC* pMap, const INPUT_MAPPING_EXC& vs, uint32_t end, SlotLocations rule,
                         uint32_t* pEnd) {
    unuseSlots(pMap, SCM_IO_SLOTS);
    uint32_t taken = 0;
    *pEnd = 0;
    for (uint32_t slot = 0; slot < end; ++slot) {
        if (!slotUsed(vs, slot)) {
            continue;
        }
        takeSlot(pMap, vs, slot);
        if (rule == SlotLocations::RankInChannel0 || rule == SlotLocations::FourTimesRankInChannel0) {
            pMap->entries[slot][0].location = rule == SlotLocations::RankInChannel0 ? taken : 4 * taken;
        } else {
            for (uint32_t c = 0; c < 4; ++c) {
                pMap->entries[slot][c].location = (rule == SlotLocations::Packed ? 4 * taken : 4 * slot) + c;
            }
        }
        ++taken;
        *pEnd = slot + 1;
    }
    return taken;
}

void copyUsageRecords(INPUT_MAPPING_EXC* pMap, const INPUT_MAPPING_EXC& from) {
    for (uint32_t usage = 0; usage < kUsageRecordsCopied; ++usage) {
        pMap->usageRecords[usage] = from.usageRecords[usage];
    }
}

// The record's input map, taken from the vertex shader, passed on as the instance's map
// with the vertex shader's highest slot and position record.
void passOnInputs(SCM_SHADER_INFO_EXC* pInfo, const INPUT_MAPPING_EXC& vs) {
    INPUT_MAPPING_EXC& inputs = pInfo->inputMap;
    inputs.highestSlot = vs.highestSlot;
    inputs.usageRecords[SCM_USAGE_POSITION] = vs.usageRecords[SCM_USAGE_POSITION];
    pInfo->instance->gsOutputMap = inputs;
}

uint64_t emitWord(uint32_t reg, uint32_t slot, uint32_t channelMask) {
    return scmPutEUField(scmPutEUField(kEmitWord | reg, kEmitSlot, slot), kEmitMask, channelMask);
}

// ILD of input register `input` of a vertex into R(dst) onwards, repeat + 1 channels.
uint64_t vertexLoad(uint32_t dst, uint32_t input, uint32_t vertex, uint32_t repeat) {
    uint64_t load = scmPutEUField(kVertexLoad, EU_W_SRC0_REG, input);
    load = scmPutEUField(scmPutEUField(load, kLoadVertex, vertex), EU_W_DST_REG, dst);
    return scmPutEUField(load, EU_W_REPEAT, repeat);
}

// ILD_IV: the same load of the vertex that R(vertexRegister) holds.
uint64_t registerVertexLoad(uint32_t dst, uint32_t input, uint32_t vertexRegister) {
    return scmPutEUField(vertexLoad(dst, input, vertexRegister, 3), EU_W_OPCODE_LOW, EU_ILD_IV & 0xFF);
}

// The last word written since `first`, when there is one, ends the vertex.
void endVertex(SCM_EU_REWRITE_EXC* pRewrite, uint32_t first) {
    if (pRewrite->count > first && !pRewrite->overflow) {
        pRewrite->code[pRewrite->count - 1] |= kEmitEnd;
    }
}

uint32_t highestUsedChannel(const INPUT_MAPPING_EXC& map, uint32_t slot) {
    uint32_t highest = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        highest = (map.entries[slot][c].laneFlags & SCM_IO_USED) ? c : highest;
    }
    return highest;
}

// ---- Dummy geometry shader ----

// The primitive identifier the pixel shader reads, given the first free slot of the
// instance's map with the four locations after those used so far; its location and its
// usage record, or kNoSlot when the pixel shader does not read it.
uint32_t addPrimitiveId(const SCMARG_RECOMPILESHADER_EXC* pArg, INPUT_MAPPING_EXC* pMap, uint32_t* pLocations,
                        IO_USAGE_RECORD_EXC* pRecord) {
    const SCM_SHADER_INFO_EXC* pPs = pArg->stages[SCM_RECOMPILE_PS].info;
    if (pPs == nullptr || pPs->instance == nullptr) {
        return kNoSlot;
    }
    const INPUT_MAPPING_EXC& psInputs = pPs->instance->inputMap;
    const IO_USAGE_RECORD_EXC& record = psInputs.usageRecords[SCM_USAGE_PRIMITIVE_ID];
    if (!record.present || record.slot >= SCM_IO_SLOTS || record.channel > 3) {
        return kNoSlot;
    }
    uint32_t slot = 0;
    while (slot < SCM_OUTPUT_SLOTS && slotUsed(*pMap, slot)) {
        ++slot;
    }
    if (slot == SCM_OUTPUT_SLOTS) {
        return kNoSlot;
    }
    takeChannel(&pMap->entries[slot][record.channel], psInputs.entries[record.slot][record.channel]);
    const uint32_t r = *pLocations;
    for (uint32_t c = 0; c < 4; ++c) {
        IO_MAP_ENTRY_EXC& entry = pMap->entries[slot][c];
        entry.laneFlags |= SCM_IO_USED;
        entry.location = r + c;
        entry.slotPosition = 4 * slot + c;
    }
    pMap->usedSlotMask |= 1u << slot;
    *pLocations = r + 4;
    *pRecord = record;
    pRecord->slot = slot;
    return r + record.channel;
}

// Per vertex: a load of each used input slot into the vertex's registers, and the
// primitive identifier when it was added.
void writeVertexLoads(SCM_EU_REWRITE_EXC* pRewrite, const INPUT_MAPPING_EXC& inputs, uint32_t vertices,
                      uint32_t stride, uint32_t idLocation) {
    for (uint32_t v = 0; v < vertices; ++v) {
        for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
            if (!slotUsed(inputs, slot)) {
                continue;
            }
            const uint32_t location = inputs.entries[slot][0].location;
            scmEuWrite_exc(pRewrite,
                           vertexLoad(v * stride + location, location / 4, v, highestUsedChannel(inputs, slot)));
        }
        if (idLocation != kNoSlot) {
            scmEuWrite_exc(pRewrite, scmPutEUField(kPrimitiveIdLoad, EU_W_DST_REG, v * stride + idLocation));
        }
    }
}

// Per vertex: four emits of each used slot of the instance's map, the last ending the vertex.
void writeVertexEmits(SCM_EU_REWRITE_EXC* pRewrite, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                      uint32_t vertices, uint32_t stride) {
    STM_SHADER_INSTANCE_EXC* pInstance = pInfo->instance;
    const INPUT_MAPPING_EXC& outputs = pInstance->gsOutputMap;
    for (uint32_t v = 0; v < vertices; ++v) {
        const uint32_t first = pRewrite->count;
        for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
            if (!slotUsed(outputs, slot)) {
                continue;
            }
            for (uint32_t c = 0; c < 4; ++c) {
                scmEuWrite_exc(pRewrite, emitWord(v * stride + outputs.entries[slot][c].location, slot, 1u << c));
            }
            pInstance->highestOutputSlot = pInstance->highestOutputSlot > slot ? pInstance->highestOutputSlot : slot;
            pPatch->highestOutputSlot = pPatch->highestOutputSlot > slot ? pPatch->highestOutputSlot : slot;
        }
        endVertex(pRewrite, first);
    }
}

// ---- Adjacency pass-through ----

void writeInputCopies(SCM_EU_REWRITE_EXC* pRewrite, uint32_t count, uint32_t first) {
    for (uint32_t k = 0; k < count; ++k) {
        scmEuWrite_exc(pRewrite, scmPutEUField(scmPutEUField(kInputCopy, EU_W_SRC0_REG, first + k), EU_W_DST_REG, k));
    }
}

// ---- Cylindrical texture wrap ----
//
// The program's registers: vertex v's copy of the k-th used input slot in R(4(k + v·b)),
// b the number of used slots; above them, from W = 12b:
//   W, W+1     the two vertices other than the reference
//   W+2        the high word of the write-back's IMUL32 (not read)
//   W+3        the reference vertex m
//   W+4, W+8   two positions being compared (four channels each)
//   W+6, W+7   the write-back's vertex offset and the register it names
//   W+12       the reference's texture coordinate, W+16 and W+20 the other two vertices'
//   W+24 on    the wrap arithmetic (T0 to T19)
constexpr uint32_t kOtherVertex = 0, kProductHigh = 2, kReferenceVertex = 3, kFirstPosition = 4,
                   kSecondPosition = 8, kVertexOffset = 6, kNamedRegister = 7, kReferenceCoordinate = 12,
                   kSecondCoordinate = 16, kThirdCoordinate = 20, kWrapTemporaries = 24, kWrapTemporaryCount = 20;
constexpr uint32_t kWrapSlots = 16;  // input slots 0-15
constexpr uint32_t kWrapVertices = 3;
constexpr uint32_t kPredicateOne = 1, kPredicateTwo = 2;
constexpr uint32_t kCompareEqual = 2, kCompareLess = 4;
// The predefined constants 0 and 1.0 of file 2.
constexpr uint32_t kConstantZero = 0x80, kConstantOne = 0x81;
constexpr uint32_t kNegate = 1, kAbsolute = 2;
constexpr uint32_t kFileIndexed = 1;  // a destination register that a register names
// Closes the strip of the three emitted vertices.
constexpr uint64_t kCutWord = 0x03e2f002002f02f0ull;

// Words of the parts of the program, for its bound.
constexpr uint32_t kPositionOrderWords = 5 + 2 + 4;  // getMinimalPosition's two pieces and the loads between
constexpr uint32_t kOtherVerticesWords = 8;
constexpr uint32_t kWrapDifferenceWords = 9;  // one vertex's d3dwrapEuCode
constexpr uint32_t kWriteBackWords = 2;       // and two per channel
constexpr uint32_t wrapProgramWords(uint32_t slots, uint32_t coordinates) {
    const uint32_t perCoordinate = 3 + 2 * (kWrapDifferenceWords + 4) + 2 * (kWriteBackWords + 2 * 4);
    return 3 * slots + 2 + kPositionOrderWords + kOtherVerticesWords + coordinates * perCoordinate +
           kWrapVertices * kWrapSlots * 4 + 1;
}
static_assert(wrapProgramWords(kWrapSlots, kWrapSlots - 1) + 1 == SCM_GS_WRAP_ESTIMATE,
              "the estimate holds the largest wrap program and its end word");

// The signed integer compare of two registers into a predicate. Positions are ordered by
// their bits: any total order picks the same reference whatever the vertices' order.
uint64_t compareInto(uint32_t predicate, uint32_t mode, uint32_t a, uint32_t b) {
    uint64_t word = scm_eu::euInstruction(EU_ICMP, scm_eu::special(predicate), scm_eu::general(a), scm_eu::general(b));
    return scmPutEUField(scmPutEUField(word, EU_W_COMPARE, mode), EU_W_SIGNED, 1);
}

// P1 = the position in R(W+4) onwards is smaller than the one in R(W+8) onwards: x
// compared as integers, and y where the x are equal.
void writePositionLess(SCM_EU_REWRITE_EXC* pRewrite, uint32_t w) {
    scm_eu::writeAll(pRewrite, {
                                   compareInto(kPredicateOne, kCompareLess, w + kFirstPosition, w + kSecondPosition),
                                   compareInto(kPredicateTwo, kCompareEqual, w + kFirstPosition, w + kSecondPosition),
                                   scm_eu::predicated(compareInto(kPredicateOne, kCompareLess, w + kFirstPosition + 1,
                                                                  w + kSecondPosition + 1),
                                                      kPredicateTwo, false),
                               });
}

// getMinimalPosition around the loads of the chosen position and vertex 2's: R(W+3) = m,
// the vertex with the smallest position, a tie going to the later vertex.
void writeMinimalPosition(SCM_EU_REWRITE_EXC* pRewrite, uint32_t w, uint32_t positionSlot) {
    using scm_eu::general;
    const uint32_t m = w + kReferenceVertex;
    scmEuWrite_exc(pRewrite, scm_eu::movImm(general(m), 1));
    writePositionLess(pRewrite, w);
    scmEuWrite_exc(pRewrite, scm_eu::predicated(scm_eu::movImm(general(m), 0), kPredicateOne, false));
    scmEuWrite_exc(pRewrite, registerVertexLoad(w + kFirstPosition, positionSlot, m));
    scmEuWrite_exc(pRewrite, vertexLoad(w + kSecondPosition, positionSlot, 2, 3));
    writePositionLess(pRewrite, w);
    scmEuWrite_exc(pRewrite, scm_eu::predicated(scm_eu::movImm(general(m), 2), kPredicateOne, true));
}

// R(W) = (m + 1) mod 3 and R(W+1) = (m + 2) mod 3.
void writeOtherVertices(SCM_EU_REWRITE_EXC* pRewrite, uint32_t w) {
    using scm_eu::general;
    const uint32_t one = w + kFirstPosition, three = w + kFirstPosition + 1;
    scm_eu::writeAll(pRewrite, {scm_eu::movImm(general(one), 1), scm_eu::movImm(general(three), 3)});
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t next = w + kOtherVertex + k;
        const uint32_t from = k == 0 ? w + kReferenceVertex : next - 1;
        scm_eu::writeAll(pRewrite, {
                                       scm_eu::euInstruction(EU_IADD, general(next), general(from), general(one)),
                                       compareInto(kPredicateOne, kCompareLess, next, three),
                                       scm_eu::predicated(scm_eu::movImm(general(next), 0), kPredicateOne, true),
                                   });
    }
}

// SEL: source 0 where the condition register holds a value other than 0, else source 1.
uint64_t selectWord(scm_eu::Operand dst, scm_eu::Operand src0, scm_eu::Operand src1, uint32_t condition) {
    const uint64_t word = scm_eu::euInstruction(EU_SEL, dst, src0, src1, 3);
    return scmPutEUField(word, EU_W_SRC2_REG, condition);
}

uint64_t floatLess(uint32_t dst, scm_eu::Operand a, scm_eu::Operand b) {
    return scmPutEUField(scm_eu::euInstruction(EU_FCMP, scm_eu::general(dst), a, b, 3), EU_W_COMPARE, kCompareLess);
}

// d3dwrapEuCode for one vertex, T = R(t): T0-T3 the reference t_ref, T4-T7 the vertex's
// coordinate; per channel d = t - t_ref, a = d + 1 where d < 0, else d - 1, and T8-T11 = d
// where |d| < |a|, else a (a tie takes a). T4-T7 hold t_ref at the end.
void writeWrapDifference(SCM_EU_REWRITE_EXC* pRewrite, uint32_t t, uint32_t reference, uint32_t coordinate) {
    using scm_eu::euInstruction;
    using scm_eu::general;
    using scm_eu::kAbsent;
    const scm_eu::Operand zero = scm_eu::special(kConstantZero), one = scm_eu::special(kConstantOne);
    const scm_eu::Operand minusOne = {kConstantOne, EU_FILE_SPECIAL, kNegate};
    const uint32_t ref = t, value = t + 4, d = t + 8, a = t + 12, closer = t + 16;
    scm_eu::writeAll(pRewrite, {
                                   euInstruction(EU_FMOV, general(ref), general(reference), kAbsent, 3),
                                   euInstruction(EU_FMOV, general(value), general(coordinate), kAbsent, 3),
                                   euInstruction(EU_FADD, general(d), general(value), general(ref, kNegate), 3),
                                   floatLess(a, general(d), zero),
                                   selectWord(general(a), one, minusOne, a),
                                   euInstruction(EU_FADD, general(a), general(d), general(a), 3),
                                   floatLess(closer, general(d, kAbsolute), general(a, kAbsolute)),
                                   selectWord(general(d), general(d), general(a), closer),
                                   euInstruction(EU_FMOV, general(value), general(ref), kAbsent, 3),
                               });
}

// The wrapped channels of the coordinate at (slot, first): the four bits (u, v, w, q) of
// its usage index (12 and above counting as index - 12), bit j kept only where channel
// first + j of the slot is used.
uint32_t wrappedChannels(const INPUT_MAPPING_EXC& inputs, uint32_t wrapFlags, uint32_t slot, uint32_t first) {
    uint32_t index = inputs.entries[slot][first].usageIndex;
    index = index >= 12 ? index - 12 : index;
    if (index >= 8) {
        return 0;
    }
    const uint32_t bits = (wrapFlags >> (4 * index)) & 0xF;
    uint32_t kept = bits & 1;
    for (uint32_t j = 1; first + j < 4; ++j) {
        if ((bits >> j & 1) && (inputs.entries[slot][first + j].laneFlags & SCM_IO_USED)) {
            kept |= 1u << j;
        }
    }
    return kept;
}

// The adjusted channels of one vertex, R(values) onwards, stored over that vertex's copy
// of the slot: the vertex number times the vertex stride 4b plus the channel's location
// names the register.
void writeBack(SCM_EU_REWRITE_EXC* pRewrite, uint32_t w, uint32_t stride, uint32_t vertexRegister, uint32_t values,
               uint32_t location, uint32_t channels) {
    using scm_eu::general;
    const uint32_t offset = w + kVertexOffset, named = w + kNamedRegister;
    scmEuWrite_exc(pRewrite, scm_eu::movImm(general(named), 4 * stride));
    const uint64_t product = scm_eu::euInstruction(EU_IMUL32, general(offset), general(vertexRegister), general(named));
    scmEuWrite_exc(pRewrite, scmPutEUField(product, EU_W_SECOND_DST, w + kProductHigh));
    for (uint32_t c = 0; c < 4; ++c) {
        if (!(channels >> c & 1)) {
            continue;
        }
        const uint64_t add = scm_eu::euInstruction(EU_IADDI, general(named), general(offset), scm_eu::kAbsent);
        scm_eu::writeAll(pRewrite, {
                                       scmPutEUField(add, EU_W_IMM16, location + c),
                                       scm_eu::euInstruction(EU_FMOV, {named, kFileIndexed, 0}, general(values + c),
                                                             scm_eu::kAbsent),
                                   });
    }
}

}  // namespace

void scmpatchTextureWarpCode_exc(SCM_EU_REWRITE_EXC* pRewrite, const INPUT_MAPPING_EXC& inputs, uint32_t wrapFlags,
                                 uint32_t slot, uint32_t channel, uint32_t stride) {
    // The coordinate's channels j sit at channel + j of the slot: the mask and the code
    // are kept in slot channels.
    const uint32_t channels = wrappedChannels(inputs, wrapFlags, slot, channel) << channel;
    if (channels == 0) {
        return;
    }
    const uint32_t w = 12 * stride, t = w + kWrapTemporaries;
    const uint32_t coordinates[3] = {w + kReferenceCoordinate, w + kSecondCoordinate, w + kThirdCoordinate};
    const uint32_t vertexRegisters[3] = {w + kReferenceVertex, w + kOtherVertex, w + kOtherVertex + 1};
    for (uint32_t k = 0; k < 3; ++k) {
        scmEuWrite_exc(pRewrite, registerVertexLoad(coordinates[k], slot, vertexRegisters[k]));
    }
    for (uint32_t k = 1; k < 3; ++k) {
        writeWrapDifference(pRewrite, t, coordinates[0], coordinates[k]);
        for (uint32_t c = 0; c < 4; ++c) {
            if (channels >> c & 1) {
                scmEuWrite_exc(pRewrite, scm_eu::euInstruction(EU_FADD, scm_eu::general(coordinates[k] + c),
                                                               scm_eu::general(t + 4 + c),
                                                               scm_eu::general(t + 8 + c)));
            }
        }
    }
    const uint32_t location = inputs.entries[slot][0].location;
    for (uint32_t k = 1; k < 3; ++k) {
        writeBack(pRewrite, w, stride, vertexRegisters[k], coordinates[k], location, channels);
    }
}

void scmGSEmitAllOutput_exc(SCM_EU_REWRITE_EXC* pRewrite, const INPUT_MAPPING_EXC& map, uint32_t vertices,
                            uint32_t stride) {
    for (uint32_t v = 0; v < vertices; ++v) {
        const uint32_t first = pRewrite->count;
        uint32_t k = 0;  // used slots emitted so far for this vertex
        for (uint32_t slot = 0; slot < kWrapSlots && k < stride; ++slot) {
            for (uint32_t c = 0; c < 4; ++c) {
                scmEuWrite_exc(pRewrite, emitWord(4 * (k + v * stride) + c, slot, 1u << c));
            }
            k += slotUsed(map, slot) ? 1 : 0;
        }
        endVertex(pRewrite, first);
    }
    scmEuWrite_exc(pRewrite, kCutWord);
}

int scmAddD3DWrapToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                          uint32_t) {
    const INPUT_MAPPING_EXC* pVs = vertexOutputs(pArg);
    if (pVs == nullptr) {
        return SCM_PATCH_FAILURE;
    }
    uint32_t positionSlot = 0, channel = 0;
    while (positionSlot < kWrapSlots && !scmCheckForUsage_exc(pVs, positionSlot, SCM_USAGE_POSITION, &channel)) {
        ++positionSlot;
    }
    // Without a position there is no reference vertex to wrap towards.
    if (positionSlot == kWrapSlots) {
        return SCM_PATCH_FAILURE;
    }
    INPUT_MAPPING_EXC& inputs = pInfo->inputMap;
    uint32_t end = 0;  // the last used slot + 1
    const uint32_t b = takeVertexSlots(&inputs, *pVs, kWrapSlots, SlotLocations::FourTimesRankInChannel0, &end);
    inputs.locationCount = inputs.locationCountAligned = 4 * b + 4;
    passOnInputs(pInfo, *pVs);

    const uint32_t w = 12 * b;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    uint32_t k = 0;
    for (uint32_t slot = 0; slot < kWrapSlots; ++slot) {
        if (slotUsed(inputs, slot)) {
            for (uint32_t v = 0; v < kWrapVertices; ++v) {
                scmEuWrite_exc(&rewrite, vertexLoad(4 * (k + v * b), slot, v, 3));
            }
            ++k;
        }
    }
    scm_eu::writeAll(&rewrite, {vertexLoad(w + kFirstPosition, positionSlot, 0, 3),
                                vertexLoad(w + kSecondPosition, positionSlot, 1, 3)});
    writeMinimalPosition(&rewrite, w, positionSlot);
    writeOtherVertices(&rewrite, w);
    const uint32_t wrapFlags = static_cast<const SCM_GS_STATE_EXC*>(pArg->stages[SCM_RECOMPILE_GS].key)->wrapFlags;
    for (uint32_t slot = 0; slot < kWrapSlots; ++slot) {
        if (scmCheckForUsage_exc(&inputs, slot, SCM_USAGE_TEXCOORD, &channel)) {
            scmpatchTextureWarpCode_exc(&rewrite, inputs, wrapFlags, slot, channel, b);
        }
    }
    scmGSEmitAllOutput_exc(&rewrite, pInfo->instance->gsOutputMap, kWrapVertices, b);
    pPatch->inputCount = pPatch->outputCount = end;
    // At least the registers the program uses: the wrap arithmetic reaches past
    // 12 × the last used slot + 44 when the used slots have no gap.
    pPatch->tempCount = std::max(12 * (end - 1) + 44, w + kWrapTemporaries + kWrapTemporaryCount);
    pPatch->highestOutputSlot = inputs.highestSlot;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddAdjacencyPassthroughToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                       PATCH_INFO_EXC* pPatch, uint32_t) {
    const INPUT_MAPPING_EXC* pVs = vertexOutputs(pArg);
    if (pVs == nullptr) {
        return SCM_PATCH_FAILURE;
    }
    INPUT_MAPPING_EXC& inputs = pInfo->inputMap;
    uint32_t end = 0;
    const uint32_t n = takeVertexSlots(&inputs, *pVs, 16, SlotLocations::RankInChannel0, &end);
    const uint32_t stride = roundUp4(n);
    inputs.locationCount = n;
    inputs.locationCountAligned = stride;
    passOnInputs(pInfo, *pVs);

    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    if (((pInfo->gsInputPrimitive >> 6) & 0x3F) == kLineWithAdjacency) {
        writeInputCopies(&rewrite, n, stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
        writeInputCopies(&rewrite, n, 2 * stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
    } else {
        // Vertex 0's inputs are in registers 0 upwards already.
        scmEuWrite_exc(&rewrite, kEmitWord);
        writeInputCopies(&rewrite, n, 2 * stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
        writeInputCopies(&rewrite, n, 4 * stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
    }
    scmEuWrite_exc(&rewrite, kClosingMultiply);
    pPatch->inputCount = stride / 4;
    pPatch->outputCount = pInfo->instance->gsOutputMap.locationCountAligned / 4;
    pPatch->tempCount = 3 * stride + 8;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddDummyGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                      uint32_t) {
    const INPUT_MAPPING_EXC* pVs = vertexOutputs(pArg);
    if (pVs == nullptr) {
        return SCM_PATCH_FAILURE;
    }
    INPUT_MAPPING_EXC& inputs = pInfo->inputMap;
    uint32_t end = 0;
    uint32_t locations = 4 * takeVertexSlots(&inputs, *pVs, SCM_OUTPUT_SLOTS, SlotLocations::Packed, &end);
    const uint32_t inputLocations = locations;
    inputs.locationCount = inputs.locationCountAligned = inputLocations;
    INPUT_MAPPING_EXC& outputs = pInfo->instance->gsOutputMap;
    outputs = inputs;
    IO_USAGE_RECORD_EXC primitiveId{};
    const uint32_t idLocation = addPrimitiveId(pArg, &outputs, &locations, &primitiveId);
    copyUsageRecords(&inputs, *pVs);
    copyUsageRecords(&outputs, *pVs);
    if (idLocation != kNoSlot) {
        outputs.usageRecords[SCM_USAGE_PRIMITIVE_ID] = primitiveId;
    }
    outputs.locationCount = outputs.locationCountAligned = locations;
    inputs.highestSlot = pVs->highestSlot;

    const uint32_t vertices = pInfo->gsInputVertexCount;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    writeVertexLoads(&rewrite, inputs, vertices, locations, idLocation);
    writeVertexEmits(&rewrite, pInfo, pPatch, vertices, locations);
    pPatch->inputCount = inputLocations / 4;
    pPatch->outputCount = locations / 4;
    pPatch->tempCount = 3 * inputLocations + 12;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddGBCPatchToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                           uint32_t) {
    const INPUT_MAPPING_EXC* pVs = vertexOutputs(pArg);
    if (pVs == nullptr) {
        return SCM_PATCH_FAILURE;
    }
    INPUT_MAPPING_EXC& map = pInfo->instance->gsOutputMap;
    uint32_t slots = 0;  // the last used slot + 1
    takeVertexSlots(&map, *pVs, SCM_OUTPUT_SLOTS, SlotLocations::BySlot, &slots);
    map.locationCount = map.locationCountAligned = 4 * slots;
    map.usedSlotMask = pVs->usedSlotMask;
    copyUsageRecords(&map, *pVs);
    map.highestSlot = pVs->highestSlot;
    pPatch->inputCount = pPatch->outputCount = slots;
    pPatch->highestOutputSlot = pVs->highestSlot;
    return 0;
}
