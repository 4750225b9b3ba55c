#include "compiler/driver/vertex_recompile_patches.h"

#include <vector>

#include "compiler/driver/eu_instruction_builder.h"
#include "compiler/driver/eu_word.h"
#include "compiler/driver/pixel_recompile_patches.h"
#include "compiler/ir/io_maps.h"

namespace {

constexpr EU_FIELD kEmitSlot = {22, 5};
constexpr uint32_t kUsageEdgeFlag = 15;
// ILD_SGV of system value 0, the vertex identifier.
constexpr uint64_t kVertexIdLoad = 0x0044000401000000ull;
// (P7) EMIT: source 0 the register, bits 12-15 the channel mask, bit 16 valid.
constexpr uint64_t kEmitWord = 0x03e2f00000010000ull;

uint64_t emitWord(uint32_t reg, uint32_t slot, uint32_t channelMask) {
    return kEmitWord | uint64_t{channelMask} << 12 | uint64_t{slot} << 22 | reg;
}

struct AddedInput {
    uint32_t slot;      // a: the attribute
    uint32_t location;  // b: the register
};

// The record's first input slot without used channels takes the value of `usage` in
// channel 0; its register is the input location count as it was.
AddedInput addInput(SCM_SHADER_INFO_EXC* pInfo, uint32_t usage) {
    INPUT_MAPPING_EXC& map = pInfo->inputMap;
    uint32_t slot = 0;
    while (slot < SCM_OUTPUT_SLOTS - 1 && scmIoSlotHas(&map, slot, SCM_IO_USED)) {
        ++slot;
    }
    map.entries[slot][0].laneFlags |= SCM_IO_USED;
    map.usageRecords[usage] = {1, slot, 0, map.usageRecords[usage].mask};
    return {slot, map.locationCount++};
}

// ILD of the attribute into the register: source 0 the attribute, bit 24 set.
constexpr uint64_t kInputLoad = 0x0044000001000000ull;
constexpr uint64_t kPrefetchRun = 1ull << 26;
constexpr uint64_t kPrefetchRunEnd = 1ull << 27;
constexpr uint32_t kEdgeFlagPrefetched = 1u << 25;

uint64_t inputLoad(uint32_t reg, uint32_t attribute, uint32_t channels) {
    return scmPutEUField(scmPutEUField(kInputLoad | attribute, EU_W_DST_REG, reg), EU_W_REPEAT, channels - 1);
}

// The registers from `first` to the temporary count move up by 4 to make room for one
// four-channel register.
void makeRoomAt(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch, uint32_t first) {
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    scmEuRegRename_exc(pCode, pCode + pPatch->wordCount, first, pPatch->tempCount, 4);
    pPatch->tempCount += 4;
}

// The words of the leading run of prefetched input loads: those with bit 26, up to the one
// with bit 27.
uint32_t prefetchRunLength(const SCM_EU_REWRITE_EXC& rewrite) {
    uint32_t length = 0;
    while (length < rewrite.oldCount && (rewrite.old[length] & kPrefetchRun)) {
        if (rewrite.old[length++] & kPrefetchRunEnd) {
            break;
        }
    }
    return length;
}

// With input prefetch the leading run of loads is copied and the edge flag's load of four
// channels ends it.
void writePrefetchedEdgeFlag(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, AddedInput input,
                             uint32_t slot) {
    uint32_t address = 0;
    for (const uint32_t run = prefetchRunLength(*pRewrite); address < run; ++address) {
        scmEuCopyWord_exc(pRewrite, pPatch, address);
    }
    if (address > 0 && (pRewrite->old[address - 1] & kPrefetchRunEnd) && !pRewrite->overflow) {
        pRewrite->code[pRewrite->count - 1] &= ~kPrefetchRunEnd;
    }
    scmEuWrite_exc(pRewrite, inputLoad(input.location, input.slot, 4) | kPrefetchRun | kPrefetchRunEnd);
    scmEuWrite_exc(pRewrite, emitWord(input.location, slot, 1));
    for (; address < pRewrite->oldCount; ++address) {
        scmEuCopyWord_exc(pRewrite, pPatch, address);
    }
}

// The instance's first output slot whose channel 0 is unused becomes the edge flag.
uint32_t addEdgeFlagOutput(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    INPUT_MAPPING_EXC& map = pInfo->instance->vsOutputMap;
    uint32_t slot = 0;
    while (slot < SCM_OUTPUT_SLOTS - 1 && (map.entries[slot][0].laneFlags & SCM_IO_USED)) {
        ++slot;
    }
    IO_MAP_ENTRY_EXC& entry = map.entries[slot][0];
    entry.laneFlags |= SCM_IO_USED;
    entry.usage = kUsageEdgeFlag;
    entry.location = 0;
    entry.slotPosition = 4 * slot;
    map.locationCount += 1;
    map.usageRecords[kUsageEdgeFlag] = {1, slot, 0, kUsageEdgeFlag};
    pPatch->outputCount += 1;
    pPatch->highestOutputSlot += 1;
    return slot;
}

// The next stage's input slots: the geometry shader's when one is bound, else the pixel
// shader's plain compile's.
uint32_t nextStageInputs(const SCMARG_RECOMPILESHADER_EXC* pArg) {
    const SCM_SHADER_INFO_EXC* pGs = pArg->stages[SCM_RECOMPILE_GS].info;
    if (pGs != nullptr) {
        return pGs->inputMap.usedSlotMask;
    }
    const SCM_SHADER_INFO_EXC* pPs = pArg->stages[SCM_RECOMPILE_PS].info;
    return pPs != nullptr ? pPs->inputMap.usedSlotMask : 0;
}

uint32_t usedChannels(const INPUT_MAPPING_EXC& map, uint32_t slot) {
    uint32_t channels = 0;
    for (const IO_MAP_ENTRY_EXC& entry : map.entries[slot]) {
        channels += (entry.laneFlags & SCM_IO_USED) ? 1 : 0;
    }
    return channels;
}

// The emits that write `slot`, in order, until they cover `channels` channels, take
// output slot `packed`; an emit renumbered before is not looked at again.
void renumberEmits(uint64_t* pCode, uint32_t count, std::vector<bool>* pDone, uint32_t slot, uint32_t channels,
                   uint32_t packed) {
    uint64_t* pEnd = pCode + count;
    for (uint64_t* p = scmGetNextEmit_exc(pCode, pEnd); p != nullptr && channels > 0;
         p = scmGetNextEmit_exc(p + 1, pEnd)) {
        const auto address = static_cast<size_t>(p - pCode);
        if ((*pDone)[address] || scmGetEUField(*p, kEmitSlot) != slot) {
            continue;
        }
        *p = scmPutEUField(*p, kEmitSlot, packed);
        (*pDone)[address] = true;
        const uint32_t covered = scmGetEUField(*p, EU_W_REPEAT) + 1;
        channels = covered >= channels ? 0 : channels - covered;
    }
}

constexpr uint64_t kEmitEnd = 1ull << 17;
constexpr uint64_t kGroupMarks = 3ull << 62;
constexpr uint32_t kIfwd = 32;
constexpr uint32_t kOpb = 37;

bool isEmit(uint64_t word) { return (scmEUWordOpcode(word) >> 8) == 0x18; }

// What the emit removal does with one old word.
struct EmitRemoval {
    SCM_EU_REWRITE_EXC rewrite;
    bool target17;
    uint32_t t;            // the capture register
    uint32_t lastKept;     // position of the last kept emit in the new code, or UINT32_MAX
    bool captured;
};

// The removed slots' channels are marked unused and their bits leave the used-slot mask.
void unuseSlots(INPUT_MAPPING_EXC* pMap, uint32_t slots) {
    pMap->usedSlotMask &= ~slots;
    for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
        if (slots & (1u << slot)) {
            for (IO_MAP_ENTRY_EXC& entry : pMap->entries[slot]) {
                entry.laneFlags &= ~SCM_IO_USED;
            }
        }
    }
}

// A removed slot's emit: a forwarded source is captured in R(t), a register source
// becomes a move onto itself (so its value's last use stays), any other is dropped.
void removeVertexEmit(EmitRemoval* pRemoval, PATCH_INFO_EXC* pPatch, uint32_t address) {
    SCM_EU_REWRITE_EXC& rewrite = pRemoval->rewrite;
    const uint64_t emit = rewrite.old[address];
    const uint32_t source = scmGetEUField(emit, EU_W_SRC0_REG);
    const uint32_t file = scmGetEUField(emit, EU_W_SRC0_FILE);
    const uint32_t repeat = scmGetEUField(emit, EU_W_REPEAT);
    const auto delta = static_cast<int32_t>(rewrite.count - address);
    if (file == EU_FILE_SPECIAL && (source == kIfwd || source == kOpb)) {
        scmCaptureForwarded_exc(&rewrite, pRemoval->target17, pRemoval->t, source, repeat);
        pRemoval->captured = true;
    } else if (file == 0) {
        uint64_t move = scmPutEUField(SCM_EU_NOOP_WORD, EU_W_DST_REG, source);
        scmEuWrite_exc(&rewrite, scmPutEUField(scmPutEUField(move, EU_W_SRC0_REG, source), EU_W_REPEAT, repeat));
    } else if (rewrite.count > 0) {
        rewrite.code[rewrite.count - 1] &= ~kGroupMarks;
    }
    scmUpdateBranchInfo_exc(pPatch, address, address + 1, delta);
}

void copyVertexWord(EmitRemoval* pRemoval, PATCH_INFO_EXC* pPatch, uint32_t address, uint32_t removeMask) {
    SCM_EU_REWRITE_EXC& rewrite = pRemoval->rewrite;
    const uint64_t word = rewrite.old[address];
    if (!isEmit(word)) {
        scmEuCopyWord_exc(&rewrite, pPatch, address);
        return;
    }
    const uint32_t slot = scmGetEUField(word, kEmitSlot);
    if (removeMask & (1u << slot)) {
        removeVertexEmit(pRemoval, pPatch, address);
        return;
    }
    const auto below = static_cast<uint32_t>(__builtin_popcount(removeMask & ((1u << slot) - 1)));
    pRemoval->lastKept = rewrite.count;
    scmEuCopyWord_exc(&rewrite, pPatch, address);
    if (!rewrite.overflow) {
        rewrite.code[pRemoval->lastKept] = scmPutEUField(word, kEmitSlot, slot - below);
    }
}

// ---- User clip planes ----

constexpr uint32_t kUsageClipDistance = 20;
constexpr uint32_t kClipChannelFlags = 0x93;  // used, kept, kind mark, mapped
constexpr uint32_t kClipPlaneAddress = 0x413001;  // CLD address word of plane 0; its offset follows
constexpr uint32_t kCc = 36;
constexpr uint32_t kP7 = 7;
constexpr uint32_t kGlDeviceKind = 0x40000;

// The output the clip distances are computed from: on the GL device kind the output of
// usage 33 index 0 when there is one, else the position.
bool clipSourceSlot(const SCMARG_RECOMPILESHADER_EXC* pArg, const INPUT_MAPPING_EXC& map, uint32_t* pSlot) {
    uint32_t channel = 0;
    *pSlot = 0;
    if (pArg->compilerInfo->contextKind == kGlDeviceKind &&
        scmFindGroupAttribute_exc(&map, pSlot, &channel, SCM_USAGE_OUTPUT_33, 0)) {
        return true;
    }
    *pSlot = 0;
    channel = 0;
    return scmFindGroupAttribute_exc(&map, pSlot, &channel, SCM_USAGE_POSITION, 0) != 0;
}

// The clip-distance slot word and channel mask of the usage record: distances 0-3 in the
// low half, 4-7 in the high half.
void enterClipDistance(IO_USAGE_RECORD_EXC* pRecord, uint32_t index, uint32_t slot, uint32_t channel) {
    pRecord->present = 1;
    if (index < 4) {
        pRecord->slot = (pRecord->slot & 0xFFFF0000u) | slot | 0x8000u;
        pRecord->mask |= 1u << channel;
    } else {
        pRecord->slot = (pRecord->slot & 0xFFFFu) | slot << 16 | 0x80000000u;
        pRecord->mask |= 1u << (4 + channel);
    }
}

// A slot holding clip distances with a channel left, or SCM_OUTPUT_SLOTS.
uint32_t clipSlotWithRoom(const INPUT_MAPPING_EXC& map, uint32_t* pChannel) {
    for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
        uint32_t found = 0;
        if (!scmCheckForUsage_exc(&map, slot, kUsageClipDistance, &found)) {
            continue;
        }
        for (uint32_t channel = 0; channel < 4; ++channel) {
            if (!(map.entries[slot][channel].laneFlags & SCM_IO_USED)) {
                *pChannel = channel;
                return slot;
            }
        }
    }
    return SCM_OUTPUT_SLOTS;
}

// ---- Vertex input formats ----

// The conversion word's bits.
constexpr uint16_t kSignedFixed = 0x01, kUnsignedFixed = 0x02, kUnsignedByteToSigned = 0x04;
constexpr uint16_t kSigned16ToUnsigned = 0x08, kSignedNormalised = 0x10, kUnsignedNormalised = 0x20;
constexpr uint16_t kFixed16_16 = 0x40, kIntegerDefaults = 0x2000;
constexpr uint32_t kDefaultCountShift = 14;

// FXTFL.4 of R0 onto itself, signed and unsigned.
constexpr uint64_t kSignedToFloat = 0x30300008447c0000ull;
constexpr uint64_t kUnsignedToFloat = 0x30300008047c0000ull;
constexpr uint32_t kCompareGreaterEqual = 3, kCompareLess = 4;
constexpr uint32_t kFloat128 = 0x43000000, kFloatMinus256 = 0xc3800000, kFloat65536 = 0x47800000;
constexpr uint32_t kFloatOne = 0x3f800000;
constexpr uint32_t kTwoToMinus31 = 0x30000000, kTwoToMinus30 = 0x30800000, kTwoToMinus32 = 0x2f800000;
constexpr uint32_t kTwoToMinus16 = 0x37800000;

uint64_t toFloat(uint64_t conversion, uint32_t c) {
    return scmPutEUField(scmPutEUField(conversion, EU_W_DST_REG, c), EU_W_SRC0_REG, c);
}

// R(c..c+3) += R(s+1) where R(c..c+3) compared with R(s) holds: the byte and 16-bit sign
// changes (FormatConvertUTOSEuCode, FormatConvertSTOUEuCode).
void writeSignChange(SCM_EU_REWRITE_EXC* pRewrite, uint32_t c, uint32_t s, bool toSigned) {
    using namespace scm_eu;
    scmEuWrite_exc(pRewrite, movImm(general(s), toSigned ? kFloat128 : 0));
    scmEuWrite_exc(pRewrite, movImm(general(s + 1), toSigned ? kFloatMinus256 : kFloat65536));
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t compare = euInstruction(EU_FCMP, special(1 + k), general(c + k), general(s));
        scmEuWrite_exc(pRewrite, scmPutEUField(compare, EU_W_COMPARE, toSigned ? kCompareGreaterEqual : kCompareLess));
    }
    for (uint32_t k = 0; k < 4; ++k) {
        scmEuWrite_exc(pRewrite, predicated(euInstruction(EU_FADD, general(c + k), general(c + k), general(s + 1)),
                                            1 + k, false));
    }
}

// R(c..c+3) scaled by the constant in R(s), or, with an offset, by the constant in R(s+1)
// and then moved by the offset in R(s).
void writeScale(SCM_EU_REWRITE_EXC* pRewrite, uint32_t c, uint32_t s, uint32_t scale, uint32_t offset) {
    using namespace scm_eu;
    const uint32_t scaleRegister = offset != 0 ? s + 1 : s;
    if (offset != 0) {
        scmEuWrite_exc(pRewrite, movImm(general(s), offset));
    }
    scmEuWrite_exc(pRewrite, movImm(general(scaleRegister), scale));
    scmEuWrite_exc(pRewrite, euInstruction(EU_FMUL, general(c), general(c), {scaleRegister, kFileNoRepeat, 0}, 3));
    if (offset != 0) {
        scmEuWrite_exc(pRewrite, euInstruction(EU_FADD, general(c), general(c), {s, kFileNoRepeat, 0}, 3));
    }
}

// The conversion of one input in R(c) to R(c+3); each snippet that needs scratch registers
// takes four of its own from the temporary count.
void writeFormatConversion(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint32_t c, uint16_t format) {
    using namespace scm_eu;
    const auto scratch = [pPatch] {
        const uint32_t s = pPatch->tempCount;
        pPatch->tempCount += 4;
        return s;
    };
    if (format & (kSignedFixed | kUnsignedFixed)) {
        scmEuWrite_exc(pRewrite, toFloat((format & kSignedFixed) ? kSignedToFloat : kUnsignedToFloat, c));
    } else if (format & (kUnsignedByteToSigned | kSigned16ToUnsigned)) {
        writeSignChange(pRewrite, c, scratch(), (format & kUnsignedByteToSigned) != 0);
    }
    if (format & kSignedNormalised) {
        writeScale(pRewrite, c, scratch(), kTwoToMinus30, kTwoToMinus31);
    } else if (format & kUnsignedNormalised) {
        writeScale(pRewrite, c, scratch(), kTwoToMinus32, 0);
    }
    if (format & kFixed16_16) {
        scmEuWrite_exc(pRewrite, toFloat(kSignedToFloat, c));
        writeScale(pRewrite, c, scratch(), kTwoToMinus16, 0);
    }
    // The default components w, z, y, as many as bits 14-15 say.
    const uint32_t defaults = format >> kDefaultCountShift;
    const uint32_t one = (format & kIntegerDefaults) ? 1 : kFloatOne;
    for (uint32_t k = 0; k < defaults; ++k) {
        scmEuWrite_exc(pRewrite, movImm(general(c + 3 - k), k == 0 ? one : 0));
    }
}

}  // namespace

uint32_t scmFormatConversionWords(uint16_t format) {
    constexpr uint32_t kToFloatWords = 1, kSignChangeWords = 2 + 4 + 4;  // two constants, compares, adds
    constexpr uint32_t kOffsetScaleWords = 4, kScaleWords = 2;            // constants, multiply (and add)
    uint32_t words = 0;
    if (format & (kSignedFixed | kUnsignedFixed)) {
        words += kToFloatWords;
    } else if (format & (kUnsignedByteToSigned | kSigned16ToUnsigned)) {
        words += kSignChangeWords;
    }
    if (format & kSignedNormalised) {
        words += kOffsetScaleWords;
    } else if (format & kUnsignedNormalised) {
        words += kScaleWords;
    }
    if (format & kFixed16_16) {
        words += kToFloatWords + kScaleWords;
    }
    return words + (format >> kDefaultCountShift);
}

void scmAddOutputToTableForClipPlane(SCM_SHADER_INFO_EXC* pInfo, uint32_t index, uint32_t* pChannel,
                                     uint32_t* pSlot) {
    INPUT_MAPPING_EXC& map = pInfo->instance->vsOutputMap;
    uint32_t channel = 0;
    uint32_t slot = clipSlotWithRoom(map, &channel);
    if (slot == SCM_OUTPUT_SLOTS) {
        slot = 0;
        while (slot < SCM_OUTPUT_SLOTS - 1 && scmIoSlotHas(&map, slot, SCM_IO_USED)) {
            ++slot;
        }
        PATCH_INFO_EXC* pPatch = scmGetPatchInfo_exc(pInfo);
        pPatch->outputCount += 1;
        pPatch->highestOutputSlot += 1;
    }
    IO_MAP_ENTRY_EXC& entry = map.entries[slot][channel];
    entry.laneFlags |= kClipChannelFlags;
    entry.usage = kUsageClipDistance;
    entry.usageIndex = index;
    entry.slotPosition = 4 * slot + channel;
    enterClipDistance(&map.usageRecords[kUsageClipDistance], index, slot, channel);
    map.usedSlotMask |= 1u << slot;
    map.highestSlot = map.highestSlot > slot ? map.highestSlot : slot;
    *pChannel = channel;
    *pSlot = slot;
}

void scmAddEmitClipPlane_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t slot, uint32_t channel, uint32_t plane,
                             uint32_t t, bool target17) {
    using namespace scm_eu;
    const uint32_t address = kClipPlaneAddress + 2 * plane;
    const uint64_t offset = predicated(euInstruction(EU_FADD, special(kOpb), general(t + 4), special(kCc)), kP7, false);
    writeAll(pRewrite, {
                           withImmediate(euInstruction(EU_CLD, special(kCc), kAbsent, kAbsent, 3), address),
                           euInstruction(EU_FMAC, general(t + 4), general(t), special(kCc), 3),
                           withImmediate(euInstruction(EU_CLD, special(kCc), kAbsent, kAbsent), address + 1),
                           target17 ? offset : scmPutEUField(offset, EU_W_PAIR, 1),
                           emitWord(kOpb | EU_FILE_SPECIAL << 8, slot, 1u << channel),
                       });
}

int scmAddConst2MovImmToVS_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC*, PATCH_INFO_EXC*, uint32_t) {
    return 0;
}

int scmAddEmitRemovalToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                              uint32_t) {
    pInfo->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_VS_PATCHABLE);
    const uint32_t removeMask = pPatch->outputsToRemove;
    unuseSlots(&pInfo->instance->vsOutputMap, removeMask);
    EmitRemoval removal{scmBeginEuRewrite_exc(pInfo, pPatch), pArg->compilerInfo->targetId == 17, pPatch->tempBase,
                        UINT32_MAX, false};
    for (uint32_t address = 0; address < removal.rewrite.oldCount; ++address) {
        copyVertexWord(&removal, pPatch, address, removeMask);
    }
    if (removal.lastKept != UINT32_MAX && !removal.rewrite.overflow) {
        removal.rewrite.code[removal.lastKept] |= kEmitEnd;
    }
    if (removal.captured && pPatch->tempCount < removal.t + 4) {
        pPatch->tempCount = removal.t + 4;
    }
    return scmEndEuRewrite_exc(&removal.rewrite, pPatch);
}

int scmAddEmitAdditionToVS_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC*, uint32_t) {
    pInfo->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_VS_PATCHABLE);
    return 0;
}

int scmAddEdgeFlagToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                           uint32_t) {
    const AddedInput input = addInput(pInfo, kUsageEdgeFlag);
    const uint32_t slot = addEdgeFlagOutput(pInfo, pPatch);
    const SCM_COMPILERINFO_EXC* pCompiler = pArg->compilerInfo;
    const bool loaded = pCompiler->targetId == 17;
    if (!loaded && input.location < pPatch->tempCount) {
        makeRoomAt(pInfo, pPatch, input.location);
    }
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    if (loaded && pCompiler->drControl != 0) {
        writePrefetchedEdgeFlag(&rewrite, pPatch, input, slot);
        pInfo->instance->vsFlagWord |= kEdgeFlagPrefetched;
    } else {
        // Without prefetch target 17 loads the attribute into R0 first; elsewhere the
        // input is in its register already.
        const uint32_t reg = loaded ? 0 : input.location;
        if (loaded) {
            scmEuWrite_exc(&rewrite, inputLoad(0, input.slot, 1));
        }
        scmEuWrite_exc(&rewrite, emitWord(reg, slot, 1));
        for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
        }
    }
    pPatch->inputCount += 1;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddEmitPackingToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                              uint32_t) {
    const uint32_t inputs = nextStageInputs(pArg);
    const INPUT_MAPPING_EXC& outputs = pInfo->instance->vsOutputMap;
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    std::vector<bool> done(pPatch->wordCount, false);
    uint32_t packed = 0;
    for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
        if (!(inputs & (1u << slot))) {
            continue;
        }
        if (outputs.usedSlotMask & (1u << slot)) {
            renumberEmits(pCode, pPatch->wordCount, &done, slot, usedChannels(outputs, slot), packed);
        }
        ++packed;
    }
    return 0;
}

int scmAddEdgeFlagToVSDX9_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                              uint32_t) {
    const uint32_t reg = addInput(pInfo, SCM_USAGE_VERTEX_ID).location;
    const uint32_t slot = addEdgeFlagOutput(pInfo, pPatch);
    if (reg < pPatch->tempCount) {
        makeRoomAt(pInfo, pPatch, reg);
    } else {
        pPatch->tempCount = reg | 3;
    }
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    scmEuWrite_exc(&rewrite, scmPutEUField(kVertexIdLoad, EU_W_DST_REG, reg));
    scmEuWrite_exc(&rewrite, emitWord(reg, slot, 1));
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        scmEuCopyWord_exc(&rewrite, pPatch, address);
    }
    pPatch->inputCount += 1;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddUserClipToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                           uint32_t) {
    uint32_t source = 0;
    if (!clipSourceSlot(pArg, pInfo->instance->vsOutputMap, &source)) {
        return SCM_PATCH_FAILURE;
    }
    const uint32_t t = pPatch->tempCount;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    uint32_t position = 0;
    uint32_t next = 0;
    if (scmGetOutputFromEmitSrc(pPatch, &rewrite, 0, source, t, &position, &next) != 0) {
        // Without the position's four channels there is nothing to measure the planes against.
        return SCM_PATCH_FAILURE;
    }
    // The clip distances follow the emit that completed the position: the end of the
    // vertex moves to the last of them.
    const bool ended = (rewrite.old[next - 1] & kEmitEnd) != 0;
    if (ended && !rewrite.overflow) {
        rewrite.code[position - 2] &= ~kEmitEnd;
    }
    pInfo->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_VS_PATCHABLE);
    const auto* pKey = static_cast<const SCM_VS_STATE_EXC*>(pArg->stages[SCM_RECOMPILE_VS].key);
    const bool target17 = pArg->compilerInfo->targetId == 17;
    uint32_t index = 0;
    for (uint32_t plane = 0; plane < 6; ++plane) {
        if (pKey->clipFlags & (1u << plane)) {
            uint32_t channel = 0;
            uint32_t slot = 0;
            scmAddOutputToTableForClipPlane(pInfo, index++, &channel, &slot);
            scmAddEmitClipPlane_exc(&rewrite, slot, channel, plane, t, target17);
        }
    }
    if (ended && !rewrite.overflow) {
        rewrite.code[rewrite.count - 1] |= kEmitEnd;
    }
    for (uint32_t address = next; address < rewrite.oldCount; ++address) {
        scmEuCopyWord_exc(&rewrite, pPatch, address);
    }
    pPatch->tempCount += 8;
    pInfo->instance->clipWord = 1;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddFormatConvertToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                                uint32_t) {
    const uint16_t* pFormats = static_cast<const SCM_VS_STATE_EXC*>(pArg->stages[SCM_RECOMPILE_VS].key)->formatWords;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    uint32_t address = 0;
    if (pArg->compilerInfo->targetId == 17) {
        // The inputs are loaded by the leading run: each load's register is converted.
        const uint32_t run = prefetchRunLength(rewrite);
        for (; address < run; ++address) {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
        }
        for (uint32_t k = 0; k < run; ++k) {
            const uint32_t input = scmGetEUField(rewrite.old[k], EU_W_SRC0_REG);
            if (input < 16 && pFormats[input] != 0) {
                writeFormatConversion(&rewrite, pPatch, scmGetEUField(rewrite.old[k], EU_W_DST_REG), pFormats[input]);
            }
        }
    } else {
        for (uint32_t input = 0; input < 16; ++input) {
            if (pFormats[input] != 0) {
                writeFormatConversion(&rewrite, pPatch, 4 * input, pFormats[input]);
            }
        }
    }
    for (; address < rewrite.oldCount; ++address) {
        scmEuCopyWord_exc(&rewrite, pPatch, address);
    }
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}
