#include "compiler/driver/pixel_recompile_patches.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "compiler/driver/eu_instruction_builder.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_word.h"
#include "compiler/driver/pixel_patch_code.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"

namespace {

using namespace scm_eu;

constexpr uint32_t kIfwd = 32;
constexpr uint32_t kCc = 36;
constexpr uint32_t kOpb = 37;
constexpr uint64_t kGroupMarks = 3ull << 62;
constexpr uint64_t kBundle = 1ull << 63;

uint32_t opcodeOf(uint64_t word) { return scmEUWordOpcode(word); }
bool isSample(uint32_t opcode) { return opcode >= 0x0f00 && opcode <= 0x0fff; }

constexpr uint32_t kAbsolute = 2;

// Channel k of the group of four that register r belongs to.
uint32_t groupChannel(uint32_t r, uint32_t k) { return (r & 0xFC) + ((r + k) & 3); }

bool forwarded(uint32_t reg, uint32_t file) {
    return file == EU_FILE_SPECIAL && (reg == kIfwd || reg == kCc || reg == kOpb);
}

const SCM_PS_STATE_EXC* pixelKey(const SCMARG_RECOMPILESHADER_EXC* pArg) {
    return static_cast<const SCM_PS_STATE_EXC*>(pArg->stages[SCM_RECOMPILE_PS].key);
}

// ---- Bit 0: the interpolation multiply ----

// The output map of the stage before the pixel shader: geometry, else domain, else vertex.
const INPUT_MAPPING_EXC* previousOutputs(const SCMARG_RECOMPILESHADER_EXC* pArg) {
    for (uint32_t stage : {SCM_RECOMPILE_GS, SCM_RECOMPILE_DS, SCM_RECOMPILE_VS}) {
        if (pArg->stages[stage].info != nullptr) {
            return &pArg->stages[stage].info->outputMap;
        }
    }
    return nullptr;
}

bool writtenBefore(const INPUT_MAPPING_EXC* pPrevious, const IO_MAP_ENTRY_EXC& entry) {
    uint32_t slot = 0;
    uint32_t channel = 0;
    return pPrevious != nullptr && scmFindGroupAttribute_exc(pPrevious, &slot, &channel, entry.usage, entry.usageIndex);
}

// Whether a shader up to version 1.3 has the key's channel selector in force for the
// texture coordinate (enabled, not overridden), and the answer when it has.
bool selectorDecides(const SCM_PS_STATE_EXC* pKey, const SCM_SHADER_INFO_EXC* pInfo, const IO_MAP_ENTRY_EXC& entry,
                     uint32_t channel, bool* pKeeps) {
    if ((pInfo->shaderVersion & 0xFFFF) > 0x0103 || entry.usage != SCM_USAGE_TEXCOORD || entry.usageIndex >= 8) {
        return false;
    }
    const uint32_t n = entry.usageIndex;
    if ((pKey->selectorOverridden >> n & 1) || !(pKey->selectorEnabled >> n & 1)) {
        return false;
    }
    *pKeeps = channel + 1 == ((pKey->texCoordSelectors >> (4 * n)) & 0xF);
    return true;
}

// A used texture coordinate's channel that the selector enables but does not select.
bool unselectedChannel(const SCM_PS_STATE_EXC* pKey, const SCM_SHADER_INFO_EXC* pInfo, const IO_MAP_ENTRY_EXC& entry,
                       uint32_t channel) {
    const uint32_t n = entry.usageIndex;
    return (pInfo->shaderVersion & 0xFFFF) <= 0x0103 && (entry.laneFlags & SCM_IO_USED) &&
           entry.usage == SCM_USAGE_TEXCOORD && n < 8 && (pKey->selectorEnabled >> n & 1) &&
           channel + 1 != ((pKey->texCoordSelectors >> (4 * n)) & 0xF);
}

// Whether an input channel keeps its interpolation multiply under the key.
bool keepsMultiply(const SCMARG_RECOMPILESHADER_EXC* pArg, const SCM_SHADER_INFO_EXC* pInfo,
                   const IO_MAP_ENTRY_EXC& entry, uint32_t channel) {
    const SCM_PS_STATE_EXC* pKey = pixelKey(pArg);
    bool keeps = false;
    if (selectorDecides(pKey, pInfo, entry, channel, &keeps)) {
        return keeps;
    }
    if (scmShaderMajor(pInfo->shaderVersion) >= 4 || writtenBefore(previousOutputs(pArg), entry)) {
        return !((pKey->flags & SCM_PS_COLOR_INTERPOLATION) == SCM_PS_FLAT_COLOR && entry.usage == SCM_USAGE_COLOR);
    }
    return (pKey->outputFlags & SCM_PS_OUT_KEEP_UNWRITTEN) && entry.usage == SCM_USAGE_TEXCOORD;
}

// FMUL becomes FMOV of its source 0; FMAD becomes FADD of its sources 0 and 2.
uint64_t withoutMultiply(uint64_t word) {
    if (scmGetEUField(word, EU_W_OPCODE_CLASS) != 0) {
        word = withOpcode(word, EU_FMOV);
        word = scmPutEUField(word, EU_W_SRC1_REG, EU_REG_UNUSED);
        word = scmPutEUField(word, EU_W_SRC1_FILE, EU_FILE_UNUSED);
        return scmPutEUField(word, EU_W_SRC1_MOD, 0);
    }
    const uint32_t reg = scmGetEUField(word, EU_W_SRC2_REG);
    const uint32_t file = scmGetEUField(word, EU_W_SRC2_FILE);
    const uint32_t modifier = scmGetEUField(word, EU_W_SRC2_MOD);
    word = withOpcode(word, EU_FADD);
    word = scmPutEUField(word, EU_W_SRC1_REG, reg);
    word = scmPutEUField(word, EU_W_SRC1_FILE, file);
    word = scmPutEUField(word, EU_W_SRC1_MOD, modifier);
    word = scmPutEUField(word, EU_W_SRC2_FILE, 0);
    return scmPutEUField(word, EU_W_SRC2_MOD, 0);
}

}  // namespace

int scmAddIUCDivToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                         uint32_t) {
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    for (auto& slot : pInfo->instance->inputMap.entries) {
        for (uint32_t channel = 0; channel < 4; ++channel) {
            IO_MAP_ENTRY_EXC& entry = slot[channel];
            if (!(entry.interpolation & SCM_INTERPOLATION_USED)) {
                continue;
            }
            entry.interpolation |= SCM_INTERPOLATION_MULTIPLY;
            if (keepsMultiply(pArg, pInfo, entry, channel)) {
                continue;
            }
            for (auto* pUse = static_cast<const SCM_OUTPUT_WRITE_EXC*>(entry.nodeLists[0]); pUse; pUse = pUse->next) {
                if (pUse->address < pPatch->wordCount) {
                    pCode[pUse->address] = withoutMultiply(pCode[pUse->address]);
                }
            }
            entry.interpolation &= ~SCM_INTERPOLATION_MULTIPLY;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmNeedRedoIUCDivToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_PS_STATE_EXC* pKey = pixelKey(pArg);
    const bool flat = (pKey->flags & SCM_PS_COLOR_INTERPOLATION) == SCM_PS_FLAT_COLOR;
    for (const auto& slot : pInfo->instance->inputMap.entries) {
        for (uint32_t channel = 0; channel < 4; ++channel) {
            const IO_MAP_ENTRY_EXC& entry = slot[channel];
            if (unselectedChannel(pKey, pInfo, entry, channel)) {
                return 1;
            }
            if (!(entry.interpolation & SCM_INTERPOLATION_USED)) {
                continue;
            }
            bool keeps = false;
            if (!selectorDecides(pKey, pInfo, entry, channel, &keeps)) {
                keeps = writtenBefore(previousOutputs(pArg), entry) && !(flat && entry.usage == SCM_USAGE_COLOR);
            }
            if (keeps != ((entry.interpolation & SCM_INTERPOLATION_MULTIPLY) != 0)) {
                return 1;
            }
        }
    }
    return 0;
}

int scmAddLineStippleToPS_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC*, PATCH_INFO_EXC*, uint32_t) {
    return SCM_STATUS_SUCCESS;
}

// ---- Bit 3: video tiles ----

namespace {

constexpr EU_FIELD kConversionField = {12, 16};
constexpr uint64_t kSaturate = 1ull << 31;
constexpr uint64_t kSigned = 1ull << 30;

uint64_t tileConversion(uint64_t word) {
    const uint32_t opcodeWord = GetEUOpcode_exc(opcodeOf(word));
    if (opcodeWord == EU_LOG) {
        return scmPutEUField(withOpcode(word, EU_SHRI), kConversionField, 1) & ~kSaturate;
    }
    if (opcodeWord == EU_EXP || opcodeWord == EU_FRC) {
        word = withOpcode(word, opcodeWord == EU_EXP ? EU_FXTFL : EU_FLTFX);
        return scmPutEUField(word, kConversionField, 0x07C0) | kSigned;
    }
    if (isSample(opcodeOf(word))) {
        return scmPutEUField(word, EU_W_OPCODE_LOW, (scmGetEUField(word, EU_W_OPCODE_LOW) & 3) | 0x10);
    }
    return word;
}

}  // namespace

int scmAddVideoNV12TilePatchToPS_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                                     uint32_t) {
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    for (uint32_t i = 0; i < pPatch->wordCount; ++i) {
        pCode[i] = tileConversion(pCode[i]);
    }
    return SCM_STATUS_SUCCESS;
}

// ---- Forwarded values ----

namespace {

// The word of the group being written (from the last word back while the word before
// each has its bundle mark) that writes IFWD or OPB now writes R(reg); false when the
// group has none.
bool renameGroupProducer(SCM_EU_REWRITE_EXC* pRewrite, uint32_t reg) {
    for (uint32_t i = pRewrite->count; i > 0 && (pRewrite->code[i - 1] & kBundle); --i) {
        uint64_t& producer = pRewrite->code[i - 1];
        const uint32_t written = scmGetEUField(producer, EU_W_DST_REG);
        if (scmGetEUField(producer, EU_W_DST_FILE) == EU_FILE_SPECIAL && (written == kIfwd || written == kOpb)) {
            producer = scmPutEUField(scmPutEUField(producer, EU_W_DST_REG, reg), EU_W_DST_FILE, kFileGeneral);
            return true;
        }
    }
    return false;
}

// The word about to be written forms a group with the last word written.
bool groupedWithLast(const SCM_EU_REWRITE_EXC& rewrite, uint64_t word) {
    return (word & kBundle) || (rewrite.count > 0 && (rewrite.code[rewrite.count - 1] & kBundle));
}

void clearLastGroupMarks(SCM_EU_REWRITE_EXC* pRewrite) {
    if (pRewrite->count > 0) {
        pRewrite->code[pRewrite->count - 1] &= ~kGroupMarks;
    }
}

}  // namespace

int scmBreakEmitSampleCombine_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t reg, uint32_t* pCount) {
    const bool renamed = renameGroupProducer(pRewrite, reg);
    clearLastGroupMarks(pRewrite);
    if (renamed) {
        return 0;
    }
    if (!scmEuWrite_exc(pRewrite, euInstruction(EU_FMOV, general(reg), special(kIfwd), kAbsent))) {
        return -1;
    }
    *pCount += 1;
    return 1;
}

namespace {

// On target 17 a forwarded value is copied into R(reg) for `repeat`: from IFWD when the
// group's producer wrote OPB (it is made to write IFWD), else from the register itself.
bool captureOnTarget17(SCM_EU_REWRITE_EXC* pRewrite, uint32_t reg, uint32_t source, uint32_t repeat) {
    if (source == kOpb) {
        for (uint32_t i = pRewrite->count; i > 0 && (pRewrite->code[i - 1] & kBundle); --i) {
            uint64_t& producer = pRewrite->code[i - 1];
            if (scmGetEUField(producer, EU_W_DST_FILE) == EU_FILE_SPECIAL &&
                scmGetEUField(producer, EU_W_DST_REG) == kOpb) {
                producer = scmPutEUField(producer, EU_W_DST_REG, kIfwd);
                break;
            }
        }
        source = kIfwd;
    }
    return scmEuWrite_exc(pRewrite, euInstruction(EU_FMOV, general(reg), special(source), kAbsent, repeat));
}

uint32_t cubeSamplers(const SCMARG_RECOMPILESHADER_EXC* pArg, const SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderType(pInfo->shaderVersion) == SCM_SHADER_VERTEX) {
        return static_cast<const SCM_VS_STATE_EXC*>(pArg->stages[SCM_RECOMPILE_VS].key)->cubeSamplers;
    }
    return pixelKey(pArg)->cubeSamplers;
}

}  // namespace

bool scmCaptureForwarded_exc(SCM_EU_REWRITE_EXC* pRewrite, bool target17, uint32_t reg, uint32_t source,
                             uint32_t repeat) {
    if (target17) {
        return captureOnTarget17(pRewrite, reg, source, repeat);
    }
    uint32_t added = 0;
    return scmBreakEmitSampleCombine_exc(pRewrite, reg, &added) >= 0;
}

// ---- Bit 6: the cube-coordinate divide ----

uint32_t scmCubeDivCodeSnippet_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t a, uint32_t t, uint32_t repeat) {
    if (repeat != 2 && repeat != 3) {
        return 0;
    }
    const uint32_t r3 = t + 3;
    const uint64_t words[5] = {
        euInstruction(EU_MAX, special(kIfwd), general(a, kAbsolute), general(groupChannel(a, 1), kAbsolute)),
        euInstruction(EU_MAX, general(r3), general(groupChannel(a, 2), kAbsolute), special(kIfwd)),
        euInstruction(EU_RCP, general(r3), general(r3), kAbsent),
        euInstruction(EU_FMUL, repeat == 2 ? special(kOpb) : general(t), general(a), {r3, kFileNoRepeat, 0}, 2),
        euInstruction(EU_FMOV, general(r3), general(groupChannel(a, 3)), kAbsent),
    };
    const uint32_t count = repeat == 2 ? 4 : 5;
    for (uint32_t i = 0; i < count; ++i) {
        if (!scmEuWrite_exc(pRewrite, words[i])) {
            return 0;
        }
    }
    return count;
}

namespace {

// Writes the divide in front of the sample and returns the sample reading its result.
uint64_t divideBeforeSample(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint64_t sample, bool target17) {
    const uint32_t t = pPatch->tempBase;
    const uint32_t repeat = scmGetEUField(sample, EU_W_REPEAT);
    uint32_t a = scmGetEUField(sample, EU_W_SRC0_REG);
    const bool group = pRewrite->count > 0 && (pRewrite->code[pRewrite->count - 1] & kBundle);
    if (group && forwarded(a, scmGetEUField(sample, EU_W_SRC0_FILE))) {
        if (!scmCaptureForwarded_exc(pRewrite, target17, t + 4, a, repeat)) {
            return sample;
        }
        a = t + 4;
        pPatch->tempCount = pPatch->tempCount > t + 8 ? pPatch->tempCount : t + 8;
    } else {
        clearLastGroupMarks(pRewrite);
    }
    const uint32_t written = scmCubeDivCodeSnippet_exc(pRewrite, a, t, repeat);
    if (written == 0) {
        return sample;
    }
    pPatch->tempCount = pPatch->tempCount > t + 4 ? pPatch->tempCount : t + 4;
    if (repeat == 2) {
        uint64_t& last = pRewrite->code[pRewrite->count - 1];
        last = scmPutEUField(last, EU_W_PRED_REG, scmGetEUField(sample, EU_W_PRED_REG));
        last = scmPutEUField(last, EU_W_PRED_NEGATE, scmGetEUField(sample, EU_W_PRED_NEGATE));
        last |= target17 ? 0 : 1ull << 62;
        sample = scmPutEUField(sample, EU_W_SRC0_REG, kOpb);
        return scmPutEUField(sample, EU_W_SRC0_FILE, EU_FILE_SPECIAL);
    }
    sample = scmPutEUField(sample, EU_W_SRC0_REG, t);
    return scmPutEUField(sample, EU_W_SRC0_FILE, kFileGeneral);
}

}  // namespace

int scmAddCubeDivConvToShader_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                  PATCH_INFO_EXC* pPatch, uint32_t) {
    const uint32_t selected = cubeSamplers(pArg, pInfo);
    const bool target17 = pArg->compilerInfo->targetId == 17;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        const uint64_t word = rewrite.old[address];
        const bool afterBundledSample = address > 0 && isSample(opcodeOf(rewrite.old[address - 1])) &&
                                        (rewrite.old[address - 1] & kBundle);
        const bool chosen = isSample(opcodeOf(word)) &&
                            (selected >> (scmGetEUField(word, EU_W_SAMPLE_RESOURCE) & 0x1F) & 1) && !afterBundledSample;
        if (!chosen) {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
            continue;
        }
        // Branches to the sample now reach the divide in front of it.
        scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(rewrite.count - address));
        scmEuWrite_exc(&rewrite, divideBeforeSample(&rewrite, pPatch, word, target17));
    }
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 11: four-texel fetches ----

namespace {

// Copies channel x of a Fetch4 sample into the other channels it writes (an operation
// without a row in the opcode table).
constexpr uint64_t kFetch4Broadcast = 0x0027001500000200ull;

}  // namespace

int scmAddFetch4SupportToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                                uint32_t) {
    const SCM_PS_STATE_EXC* pKey = pixelKey(pArg);
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        const uint64_t word = rewrite.old[address];
        const uint32_t sampler = scmGetEUField(word, EU_FIELD{24, 5});
        if (!isSample(opcodeOf(word)) || !(pKey->fetch4MaskB >> sampler & 1)) {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
            continue;
        }
        if (pKey->fetch4Single >> sampler & 1) {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
            rewrite.code[rewrite.count - 1] = withOpcode(word, EU_SAMP_GTH4);
            continue;
        }
        scmEuCopyWord_exc(&rewrite, pPatch, address);
        const uint32_t others = scmGetEUField(word, EU_W_SAMPLE_MASK) & 0xE;
        if (others == 0) {
            continue;
        }
        const uint32_t dst = scmGetEUField(word, EU_W_DST_REG);
        const auto d = static_cast<uint32_t>(__builtin_ctz(others));
        uint64_t copy = scmPutEUField(kFetch4Broadcast, EU_W_DST_REG, groupChannel(dst, d));
        copy = scmPutEUField(copy, EU_W_SRC0_REG, dst);
        copy = scmPutEUField(copy, EU_W_REPEAT, static_cast<uint32_t>(__builtin_popcount(others)) - 1);
        scmEuWrite_exc(&rewrite, copy);
    }
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 7: the alpha test ----

namespace {

constexpr uint32_t kP7 = 7;
constexpr uint64_t kAlphaEmit = 0x03e2f00700031000ull;  // (P7) EMITALPHA, mask x, bits 16 and 17
constexpr uint32_t kEmitAlphaOpcode = 0x1807;
constexpr uint32_t kEmitMaskOpcode = 0x1805;

uint64_t killEmit(bool target17) { return target17 ? 0x03e2f00580030207ull : 0x03e2e00580030207ull; }

// The compare of the alpha function (1 less .. 6 greater-equal) in the FCMP's encoding.
uint32_t alphaCompare(uint32_t function) {
    constexpr uint32_t kModes[7] = {0, 4, 2, 6, 1, 5, 3};
    return kModes[function];
}

// Where the compare puts its result: a free predicate, else IFWD.
Operand compareResult(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->predRegHighest != pInfo->predRegLimit ? special(pInfo->predRegHighest + 1) : special(kIfwd);
}

uint32_t findOpcode(const SCM_EU_REWRITE_EXC& rewrite, uint32_t opcode, uint32_t from = 0) {
    for (uint32_t i = from; i < rewrite.oldCount; ++i) {
        if (opcodeOf(rewrite.old[i]) == opcode) {
            return i;
        }
    }
    return SCM_NONE;
}

// The last EMITMSK before `end`, or none.
uint32_t lastMaskEmitBefore(const SCM_EU_REWRITE_EXC& rewrite, uint32_t end) {
    uint32_t found = SCM_NONE;
    for (uint32_t i = 0; i < end && i < rewrite.oldCount; ++i) {
        found = opcodeOf(rewrite.old[i]) == kEmitMaskOpcode ? i : found;
    }
    return found;
}

// Copies old words [from, to) but the dropped one; a dropped word's branches go on to the
// word after it, and the word before it leaves its group.
void copyWithout(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint32_t from, uint32_t to, uint32_t dropped) {
    for (uint32_t address = from; address < to; ++address) {
        if (address != dropped) {
            scmEuCopyWord_exc(pRewrite, pPatch, address);
            continue;
        }
        scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(pRewrite->count - address));
        clearLastGroupMarks(pRewrite);
    }
}

// The test of alpha value v, ANDed into P7, and the kill emit: the device kind's table
// with its scratch R0 renamed to R(t), v read by the value word and the function's compare.
void writeAlphaTest(SCM_EU_REWRITE_EXC* pRewrite, const SCM_SHADER_INFO_EXC* pInfo, Operand v, uint32_t t,
                    uint32_t function, bool gl, bool target17) {
    const uint64_t* pTable = gl ? alphaTestEuCode_ogl : alphaTestEuCode_d3d;
    const uint32_t count = gl ? std::size(alphaTestEuCode_ogl) : std::size(alphaTestEuCode_d3d);
    const uint32_t valueWord = gl ? 1 : 0;
    const uint32_t compareWord = count - 3;  // then the AND and the kill emit
    constexpr uint32_t kRoundWord = 4;
    uint64_t words[std::size(alphaTestEuCode_d3d)];
    std::copy(pTable, pTable + count, words);
    scmEuRegRename_exc(words, words + count, 0, 2, static_cast<int32_t>(t));
    if (!gl) {
        // The ROUND carries an immediate beside its source, which renaming leaves alone.
        words[kRoundWord] = scmPutEUField(words[kRoundWord], EU_W_SRC0_REG, t);
    }
    uint64_t& value = words[valueWord];
    value = scmPutEUField(scmPutEUField(value, EU_W_SRC0_REG, v.reg), EU_W_SRC0_FILE, v.file);
    value = scmPutEUField(value, EU_W_SRC0_MOD, v.modifier);
    const Operand result = compareResult(pInfo);
    uint64_t& compare = words[compareWord];
    compare = scmPutEUField(scmPutEUField(compare, EU_W_COMPARE, alphaCompare(function)), EU_W_DST_REG, result.reg);
    words[compareWord + 1] = scmPutEUField(words[compareWord + 1], EU_W_SRC1_REG, result.reg);
    words[count - 1] = killEmit(target17);
    for (uint32_t i = 0; i < count; ++i) {
        scmEuWrite_exc(pRewrite, words[i]);
    }
}

uint32_t atLeast(uint32_t value, uint32_t floor) { return value > floor ? value : floor; }

}  // namespace

int scmAddAlphaTestToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                            uint32_t) {
    const uint32_t function = (pixelKey(pArg)->alphaFog & SCM_PS_ALPHA_FUNCTION) >> 2;
    pPatch->alphaFunction = function;
    if (function == 7) {
        return SCM_STATUS_SUCCESS;
    }
    const bool target17 = pArg->compilerInfo->targetId == 17;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    const uint32_t alphaEmit = findOpcode(rewrite, kEmitAlphaOpcode);
    const uint32_t maskEmit = lastMaskEmitBefore(rewrite, alphaEmit == SCM_NONE ? rewrite.oldCount : alphaEmit);
    if (function != 0 && alphaEmit == SCM_NONE) {
        // No alpha is emitted: nothing to test.
        copyWithout(&rewrite, pPatch, 0, rewrite.oldCount, SCM_NONE);
        return scmEndEuRewrite_exc(&rewrite, pPatch);
    }
    pInfo->instance->flagWord |= 0x2;
    if (function == 0) {
        writeAll(&rewrite, {withImmediate(euInstruction(EU_MOVIMM, special(kP7), kAbsent, kAbsent), 0),
                            killEmit(target17)});
        copyWithout(&rewrite, pPatch, 0, rewrite.oldCount, maskEmit);
        return scmEndEuRewrite_exc(&rewrite, pPatch);
    }
    copyWithout(&rewrite, pPatch, 0, alphaEmit, maskEmit);
    const uint64_t emit = rewrite.old[alphaEmit];
    const uint32_t t = pPatch->tempBase;
    Operand v = {scmGetEUField(emit, EU_W_SRC0_REG), scmGetEUField(emit, EU_W_SRC0_FILE), 0};
    const bool grouped = groupedWithLast(rewrite, emit);
    scmUpdateBranchInfo_exc(pPatch, alphaEmit, alphaEmit + 1, static_cast<int32_t>(rewrite.count - alphaEmit));
    pPatch->tempCount = atLeast(pPatch->tempCount, t + 4);
    if (grouped && forwarded(v.reg, v.file)) {
        captureOnTarget17(&rewrite, t + 4, v.reg, 0);
        v = general(t + 4);
        pPatch->tempCount = atLeast(pPatch->tempCount, t + 8);
    } else {
        clearLastGroupMarks(&rewrite);
    }
    writeAlphaTest(&rewrite, pInfo, v, t, function, pArg->compilerInfo->contextKind == 0x40000, target17);
    uint64_t again = scmPutEUField(kAlphaEmit, EU_W_SRC0_REG, v.reg);
    scmEuWrite_exc(&rewrite, scmPutEUField(again, EU_W_SRC0_FILE, v.file));
    copyWithout(&rewrite, pPatch, alphaEmit + 1, rewrite.oldCount, SCM_NONE);
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 8: sRGB output ----

namespace {

constexpr uint32_t kEmitColourOpcode = 0x1808;
constexpr uint32_t kP1 = 1;

// The scratch predicate: the first above those the shader uses, else P1.
uint32_t scratchPredicate(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->predRegHighest != pInfo->predRegLimit ? pInfo->predRegHighest + 1 : kP1;
}

// Converts red, green and blue of R(r) to R(r+2) in place; alpha is left alone. The
// table's colour R0-R3 becomes R(r), its constants R4-R7 become R(t) upwards and its P1 the
// scratch predicate.
void writeGammaCorrection(SCM_EU_REWRITE_EXC* pRewrite, const SCM_SHADER_INFO_EXC* pInfo, uint32_t r, uint32_t t) {
    constexpr uint32_t kCount = std::size(gammaCorrectionEuCode_PS);
    uint64_t words[kCount];
    std::copy(std::begin(gammaCorrectionEuCode_PS), std::end(gammaCorrectionEuCode_PS), words);
    const uint32_t lows[] = {0, 4};
    const uint32_t highs[] = {3, 7};
    const int32_t deltas[] = {static_cast<int32_t>(r), static_cast<int32_t>(t) - 4};
    scmMultiRangeEuRegRename_exc(words, words + kCount - 1, lows, highs, deltas, 2);
    const uint32_t p = scratchPredicate(pInfo);
    for (uint64_t& word : words) {
        if (scmGetEUField(word, EU_W_PRED_REG) == kP1) {
            word = scmPutEUField(word, EU_W_PRED_REG, p);
        }
        if (scmGetEUField(word, EU_W_DST_FILE) == EU_FILE_SPECIAL && scmGetEUField(word, EU_W_DST_REG) == kP1) {
            word = scmPutEUField(word, EU_W_DST_REG, p);  // the compare
        }
        scmEuWrite_exc(pRewrite, word);
    }
}

}  // namespace

int scmAddGammaCorrectionToPs_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                  PATCH_INFO_EXC* pPatch, uint32_t) {
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    const uint32_t emit = findOpcode(rewrite, kEmitColourOpcode);
    const uint32_t t = pPatch->tempBase;
    copyWithout(&rewrite, pPatch, 0, emit == SCM_NONE ? rewrite.oldCount : emit, SCM_NONE);
    if (emit == SCM_NONE) {
        return scmEndEuRewrite_exc(&rewrite, pPatch);
    }
    uint64_t word = rewrite.old[emit];
    const uint32_t source = scmGetEUField(word, EU_W_SRC0_REG);
    const uint32_t file = scmGetEUField(word, EU_W_SRC0_FILE);
    // Branches to the emit now reach the conversion in front of it.
    scmUpdateBranchInfo_exc(pPatch, emit, emit + 1, static_cast<int32_t>(rewrite.count - emit));
    pPatch->tempCount = atLeast(pPatch->tempCount, t + 4);
    uint32_t r = source;
    if (file != kFileGeneral) {
        // A forwarded colour is converted in a copy that the emit then reads.
        scmCaptureForwarded_exc(&rewrite, pArg->compilerInfo->targetId == 17, t + 4, source,
                                scmGetEUField(word, EU_W_REPEAT));
        r = t + 4;
        word = scmPutEUField(scmPutEUField(word, EU_W_SRC0_REG, r), EU_W_SRC0_FILE, kFileGeneral);
        pPatch->tempCount = atLeast(pPatch->tempCount, t + 8);
    } else {
        clearLastGroupMarks(&rewrite);
    }
    writeGammaCorrection(&rewrite, pInfo, r, t);
    scmEuWrite_exc(&rewrite, word);
    copyWithout(&rewrite, pPatch, emit + 1, rewrite.oldCount, SCM_NONE);
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 16: NaN clamp of the colour outputs ----

namespace {

constexpr uint64_t kSetConditionCodes = 1ull << 29;
constexpr uint64_t kEmitEnd = 1ull << 17;
constexpr uint32_t kConditionPredicate = 15;

// Per channel an FMOV onto itself that sets the condition codes, and the same saturated
// under predicate 15.
void writeNaNClamp(SCM_EU_REWRITE_EXC* pRewrite, uint32_t r, uint32_t file) {
    for (uint32_t k = 0; k < 4; ++k) {
        const Operand channel = {file == kFileGeneral ? (r & 0xFC) + k : r, file, 0};
        const uint64_t move = euInstruction(EU_FMOV, channel, channel, kAbsent);
        writeAll(pRewrite, {move | kSetConditionCodes, predicated(move | kSaturate, kConditionPredicate, false)});
    }
}

bool endsColour(uint64_t word) { return opcodeOf(word) == kEmitColourOpcode && (word & kEmitEnd); }

// The clamp in front of an end-marked colour emit; the emit as it is to be written.
uint64_t clampBeforeEmit(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint64_t emit) {
    const uint32_t reg = scmGetEUField(emit, EU_W_SRC0_REG);
    const uint32_t file = scmGetEUField(emit, EU_W_SRC0_FILE);
    const bool grouped = groupedWithLast(*pRewrite, emit);
    if (!grouped || !forwarded(reg, file)) {
        clearLastGroupMarks(pRewrite);
        writeNaNClamp(pRewrite, reg, file);
        return emit;
    }
    // A forwarded value is clamped only where its producer can write a register instead;
    // an added copy would move the emit out of its group.
    const uint32_t capture = (pPatch->tempCount & ~3u) + 4;
    if (!renameGroupProducer(pRewrite, capture)) {
        return emit;
    }
    clearLastGroupMarks(pRewrite);
    pPatch->tempCount = (pPatch->tempCount & ~3u) + 8;
    writeNaNClamp(pRewrite, capture, kFileGeneral);
    return scmPutEUField(scmPutEUField(emit, EU_W_SRC0_REG, capture), EU_W_SRC0_FILE, kFileGeneral);
}

}  // namespace

int scmAddNaNColorClampToPs_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                                uint32_t) {
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        const uint64_t word = rewrite.old[address];
        if (!endsColour(word)) {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
            continue;
        }
        // Branches to the emit now reach the clamp in front of it.
        scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(rewrite.count - address));
        scmEuWrite_exc(&rewrite, clampBeforeEmit(&rewrite, pPatch, word));
    }
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 15: render-target masking ----

namespace {

constexpr uint64_t kEmitValid = 1ull << 16;
constexpr uint64_t kEmitLast = 1ull << 31;
constexpr uint32_t kNoRank = 255;

// What the masking knows: the enabled targets, each target's rank among them, the
// targets the shader writes in order, and on target 17 the written targets not yet met.
struct TargetMasking {
    uint32_t enabled;
    uint32_t ranks[8];
    uint32_t written[8];
    uint32_t writtenCount;
    uint32_t left;
    bool target17;
};

TargetMasking targetMasking(const SCMARG_RECOMPILESHADER_EXC* pArg, const SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_PS_STATE_EXC* pKey = pixelKey(pArg);
    TargetMasking m{};
    m.enabled = (pKey->outputFlags & SCM_PS_OUT_MASK_MODE3) ? 3u : (pKey->targetFlags >> 1) & 0xFFu;
    m.left = pInfo->instance->colorOutputMask;
    m.target17 = pArg->compilerInfo->targetId == 17;
    uint32_t rank = 0;
    for (uint32_t j = 0; j < 8; ++j) {
        m.ranks[j] = (m.enabled >> j & 1) ? rank++ : kNoRank;
        if (pInfo->colorOutputMask >> j & 1) {
            m.written[m.writtenCount++] = j;
        }
    }
    return m;
}

// A disabled target's emit: removed, or kept as the program's end.
uint64_t disabledEmit(SCM_EU_REWRITE_EXC* pRewrite, const TargetMasking& m, uint64_t emit) {
    if (!(emit & kEmitEnd)) {
        clearLastGroupMarks(pRewrite);
        return SCM_EU_NOOP_WORD;
    }
    if (m.enabled != 0) {
        const auto last = static_cast<uint32_t>(__builtin_popcount(m.enabled)) - 1;
        return scmPutEUField(emit, EU_W_RENDER_TARGET, last) & ~kEmitValid;
    }
    if (!(emit & kEmitLast)) {
        clearLastGroupMarks(pRewrite);
        return SCM_EU_NOOP_WORD;
    }
    if (pRewrite->count > 0 && opcodeOf(pRewrite->code[pRewrite->count - 1]) == kEmitMaskOpcode) {
        pRewrite->code[pRewrite->count - 1] &= ~kEmitLast;
    }
    return SCM_EU_END_WORD;
}

uint64_t maskedColourEmit(SCM_EU_REWRITE_EXC* pRewrite, TargetMasking* pMasking, uint64_t emit) {
    if (pMasking->target17) {
        if (pMasking->left == 0) {
            return emit;
        }
        const auto target = static_cast<uint32_t>(__builtin_ctz(pMasking->left));
        pMasking->left &= pMasking->left - 1;
        if (pMasking->enabled >> target & 1) {
            return emit;
        }
        clearLastGroupMarks(pRewrite);
        return SCM_EU_NOOP_WORD;
    }
    const uint32_t number = scmGetEUField(emit, EU_W_RENDER_TARGET);
    const uint32_t rank = number < pMasking->writtenCount ? pMasking->ranks[pMasking->written[number]] : kNoRank;
    return rank != kNoRank ? scmPutEUField(emit, EU_W_RENDER_TARGET, rank) : disabledEmit(pRewrite, *pMasking, emit);
}

// An alpha emit is removed; a value it read from a forwarding register inside a group is
// first captured, so that the group's producer keeps a reader.
void removeAlphaEmit(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint64_t emit, bool target17) {
    const uint32_t reg = scmGetEUField(emit, EU_W_SRC0_REG);
    const bool grouped = groupedWithLast(*pRewrite, emit);
    if (grouped && forwarded(reg, scmGetEUField(emit, EU_W_SRC0_FILE))) {
        scmCaptureForwarded_exc(pRewrite, target17, (pPatch->tempCount & ~3u) + 4, reg, 0);
        pPatch->tempCount = (pPatch->tempCount & ~3u) + 8;
    } else {
        clearLastGroupMarks(pRewrite);
    }
    scmEuWrite_exc(pRewrite, SCM_EU_NOOP_WORD);
}

}  // namespace

int scmAddRemoveEmitAlphaAndColorToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                          PATCH_INFO_EXC* pPatch, uint32_t) {
    TargetMasking masking = targetMasking(pArg, pInfo);
    pInfo->instance->colorOutputMask = masking.enabled;
    const bool keepAlpha = (pixelKey(pArg)->outputFlags & SCM_PS_OUT_MASK_MODE4) != 0;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        const uint64_t word = rewrite.old[address];
        const uint32_t opcode = opcodeOf(word);
        if (opcode == kEmitColourOpcode) {
            scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(rewrite.count - address));
            scmEuWrite_exc(&rewrite, maskedColourEmit(&rewrite, &masking, word));
        } else if (opcode == kEmitAlphaOpcode && !keepAlpha) {
            scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(rewrite.count - address));
            removeAlphaEmit(&rewrite, pPatch, word, masking.target17);
        } else {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
        }
    }
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 13: colour broadcast ----

namespace {

constexpr uint64_t kBroadcastEmit = 0x33e2f00800011000ull;  // (P7) EMITCLR.4, mask x, valid

// The last colour emit ends the program (bits 17 and 31); the earlier ones do not.
void markLastColourEmit(SCM_EU_REWRITE_EXC* pRewrite) {
    bool last = true;
    for (uint32_t i = pRewrite->count; i > 0; --i) {
        uint64_t& word = pRewrite->code[i - 1];
        if (opcodeOf(word) == kEmitColourOpcode) {
            word = last ? (word | kEmitEnd | kEmitLast) : (word & ~(kEmitEnd | kEmitLast));
            last = false;
        }
    }
}

}  // namespace

int scmAddDuplicateEmitClrToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                   PATCH_INFO_EXC* pPatch, uint32_t) {
    const auto* pState = static_cast<const SCM_PS_STATE_EXC*>(pArg->stages[SCM_RECOMPILE_PS].state);
    const uint32_t enabled = (pState->targetFlags >> 1) & 0xFF;
    pInfo->instance->colorOutputMask = enabled;
    if (__builtin_popcount(enabled) == 1) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t d = pPatch->tempCount;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    uint32_t position = 0;
    uint32_t address = 0;
    if (scmGetColorOutputFromEmitSrc(pPatch, &rewrite, 0, 0, d, &position, &address) == 0) {
        const uint32_t targets = static_cast<uint32_t>(__builtin_popcount(enabled));
        for (uint32_t rank = 1; rank < targets; ++rank) {
            uint64_t emit = scmPutEUField(kBroadcastEmit, EU_W_SRC0_REG, d);
            scmEuWrite_exc(&rewrite, scmPutEUField(emit, EU_W_RENDER_TARGET, rank));
        }
    }
    copyWithout(&rewrite, pPatch, address, rewrite.oldCount, SCM_NONE);
    markLastColourEmit(&rewrite);
    pPatch->tempCount = d + 8;
    pInfo->instance->colorBroadcast = 1;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 1: colour key ----

namespace {

constexpr uint32_t kCompareGreaterEqual = 3;
constexpr uint32_t kNegate = 1;
constexpr uint32_t kXyz = 0x7;

bool keyedSample(uint64_t word, uint16_t keyFlags) {
    const uint32_t slot = scmGetEUField(word, EU_W_SAMPLE_RESOURCE) & 0x1F;
    return isSample(opcodeOf(word)) && slot < 8 && (keyFlags >> (SCM_PS_COLOR_KEY_SHIFT + slot) & 1);
}

}  // namespace

uint32_t scmTextureColorKeyCodeSnippet(SCM_EU_REWRITE_EXC* pRewrite, uint32_t c, uint32_t slot, uint32_t t) {
    constexpr uint32_t kCount = std::size(TexColorKeyEuCode);
    uint64_t words[kCount];
    std::copy(std::begin(TexColorKeyEuCode), std::end(TexColorKeyEuCode), words);
    words[0] = withImmediate(words[0], scmGetEUField(words[0], EU_W_IMM32) + slot);
    // The table's colour R0 and scratch R4-R7; the last word, the no-op, stays as it is.
    const uint32_t lows[] = {0, 4};
    const uint32_t highs[] = {0, 7};
    const int32_t deltas[] = {static_cast<int32_t>(c), static_cast<int32_t>(t) - 4};
    scmMultiRangeEuRegRename_exc(words, words + kCount - 1, lows, highs, deltas, 2);
    for (uint64_t word : words) {
        scmEuWrite_exc(pRewrite, word);
    }
    return kCount;
}

namespace {

// The sample, its key test and, for a sample that does not write x, y and z, the copies
// of the channels it wrote back from R(t+4); the position of the test's last word.
uint32_t keySample(SCM_EU_REWRITE_EXC* pRewrite, uint64_t sample, uint32_t t) {
    const uint32_t mask = scmGetEUField(sample, EU_W_SAMPLE_MASK);
    const uint32_t c = scmGetEUField(sample, EU_W_DST_REG);
    const uint32_t slot = scmGetEUField(sample, EU_W_SAMPLE_RESOURCE) & 0x1F;
    const bool partial = (mask & kXyz) != kXyz;
    if (partial) {
        sample = scmPutEUField(scmPutEUField(sample, EU_W_DST_REG, t + 4), EU_W_SAMPLE_MASK, mask | kXyz);
    }
    scmEuWrite_exc(pRewrite, sample);
    scmTextureColorKeyCodeSnippet(pRewrite, partial ? t + 4 : c, slot, t);
    const uint32_t killAt = pRewrite->count - 1;
    for (uint32_t j = 0; partial && j < 4; ++j) {
        if (mask >> j & 1) {
            scmEuWrite_exc(pRewrite, euInstruction(EU_FMOV, general(groupChannel(c, j)), general(t + 4 + j), kAbsent));
        }
    }
    return killAt;
}

}  // namespace

int scmAddTextureColorKeyToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                  PATCH_INFO_EXC* pPatch, uint32_t) {
    const uint16_t keyFlags = pixelKey(pArg)->flags;
    const uint32_t t = pPatch->tempBase;
    uint32_t killAt = SCM_NONE;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        const uint64_t word = rewrite.old[address];
        if (opcodeOf(word) == kEmitMaskOpcode) {
            scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(rewrite.count - address));
            clearLastGroupMarks(&rewrite);
            killAt = rewrite.count;
            scmEuWrite_exc(&rewrite, SCM_EU_NOOP_WORD);
        } else if (keyedSample(word, keyFlags)) {
            scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(rewrite.count - address));
            killAt = keySample(&rewrite, word, t);
        } else {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
        }
    }
    // Without a mask emit or a keyed sample there is no place for the kill emit.
    if (killAt != SCM_NONE && killAt < rewrite.count) {
        rewrite.code[killAt] = killEmit(pArg->compilerInfo->targetId == 17);
        pInfo->instance->flagWord |= 0x2;
    }
    pPatch->tempCount = atLeast(pPatch->tempCount, t + 8);
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bits 4 and 10: the stipple and bitmap prologues ----

namespace {

constexpr uint32_t kPositionFlags = 0x93;  // used, kept bit, kind mark, mapped
constexpr uint32_t kStippleSlot = 255;
constexpr uint32_t kStippleSampler = 15;
constexpr uint32_t kHalfNegative = 0xbf000000;  // -0.5
constexpr uint32_t kFloatToFixedSaturated = 0x4780;

// The pixel position as an input: kept, or the first wholly unused slot given usage 0,
// its channels at location 0 or, given an attribute, in that attribute (*pAdded set);
// false when no slot is free.
bool addPositionInput(INPUT_MAPPING_EXC* pMap, uint32_t attribute = SCM_NONE, bool* pAdded = nullptr) {
    uint32_t slot = 0;
    uint32_t channel = 0;
    if (scmFindGroupAttribute_exc(pMap, &slot, &channel, SCM_USAGE_POSITION, 0)) {
        return true;
    }
    for (slot = 0; slot < SCM_IO_SLOTS && scmIoSlotHas(pMap, slot, SCM_IO_USED); ++slot) {
    }
    if (slot == SCM_IO_SLOTS) {
        return false;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        IO_MAP_ENTRY_EXC& entry = pMap->entries[slot][c];
        entry.laneFlags |= kPositionFlags;
        entry.usage = SCM_USAGE_POSITION;
        entry.usageIndex = 0;
        entry.location = attribute == SCM_NONE ? 0 : 4 * attribute + c;
    }
    pMap->usageRecords[SCM_USAGE_POSITION] = {1, slot, 0, pMap->usageRecords[SCM_USAGE_POSITION].mask};
    if (pAdded != nullptr) {
        *pAdded = true;
    }
    return true;
}

uint64_t pixelPosition(uint32_t reg, uint32_t channel) {
    return scmPutEUField(euInstruction(EU_INTP_MOVPOS, general(reg), kAbsent, kAbsent), EU_W_IMM16, channel);
}

uint64_t stippleSample(uint32_t opcodeWord, uint32_t repeat, uint32_t texel = 2) {
    uint64_t sample = predicated(euInstruction(opcodeWord, general(texel), general(0), kAbsent, repeat), kP7, false);
    sample = scmPutEUField(sample, EU_W_SAMPLE_MASK, 0xF);
    sample = scmPutEUField(sample, EU_W_SAMPLE_RESOURCE, kStippleSlot);
    return scmPutEUField(sample, EU_W_SAMPLE_SAMPLER, kStippleSampler);
}

// The texel's red and green in R(texel) less one half (R(half)), red's sign ANDed into the
// live mask, and the kill emit: 6 words.
void writeKillTest(SCM_EU_REWRITE_EXC* pRewrite, const SCM_SHADER_INFO_EXC* pInfo, bool target17,
                   uint32_t texel = 2, uint32_t half = 4) {
    const uint32_t p = scratchPredicate(pInfo);
    uint64_t compare = euInstruction(EU_FCMP, special(p), general(texel), general(0));
    compare = scmPutEUField(compare, EU_W_COMPARE, kCompareGreaterEqual);
    writeAll(pRewrite, {movImm(general(half), kHalfNegative),
                        euInstruction(EU_FADD, general(texel), general(texel), {half, kFileNoRepeat, 0}, 1),
                        movImm(general(0), 0), compare, euInstruction(EU_AND, special(kP7), special(kP7), special(p)),
                        killEmit(target17)});
}

// The pixel's x in R0 and its y counted from the window's top (the height at the CLD
// address word) in R1: 4 words.
void writeWindowPosition(SCM_EU_REWRITE_EXC* pRewrite, uint32_t heightAddress) {
    writeAll(pRewrite, {
                           pixelPosition(1, 1),
                           pixelPosition(0, 0),
                           withImmediate(euInstruction(EU_CLD, general(8), kAbsent, kAbsent), heightAddress),
                           euInstruction(EU_FADD, general(1), general(8), {1, kFileGeneral, kNegate}),
                       });
}

void writeStipplePrologue(SCM_EU_REWRITE_EXC* pRewrite) {
    writeWindowPosition(pRewrite, 0x513004);
    writeAll(pRewrite, {
                           movImm(general(6), 0x3d000000),
                           euInstruction(EU_FMUL, general(0), general(0), general(6)),
                           euInstruction(EU_FMUL, general(1), general(1), general(6)),
                           stippleSample(EU_SAMP, 1),
                       });
}

// The saturated float-to-fixed conversion of R(reg) in place.
uint64_t toFixedPoint(uint32_t reg) {
    const uint64_t word = euInstruction(EU_FLTFX, general(reg), general(reg), kAbsent) | kSaturate;
    return scmPutEUField(word, EU_W_IMM16, kFloatToFixedSaturated);
}

void writeBitmapPrologue(SCM_EU_REWRITE_EXC* pRewrite) {
    writeWindowPosition(pRewrite, 0x613003);
    writeAll(pRewrite, {
                           withImmediate(euInstruction(EU_CLD, special(kCc), kAbsent, kAbsent, 1), 0x413003),
                           euInstruction(EU_FADD, general(0), general(0), {kCc, EU_FILE_SPECIAL, kNegate}, 1),
                           movImm(general(2), 0),
                           toFixedPoint(1),
                           toFixedPoint(0),
                           stippleSample(EU_SAMP_LD, 2),
                       });
}

// Only the first kill prologue run keeps its kill emit, the last word written (flag bits 1
// and 2 record one); every prologue ANDs into the live mask.
void keepFirstKillEmit(SCM_EU_REWRITE_EXC* pRewrite, STM_SHADER_INSTANCE_EXC* pInstance, uint32_t flag) {
    if (pInstance->flagWord & 0x6) {
        pRewrite->code[pRewrite->count - 1] = SCM_EU_NOOP_WORD;
    } else {
        pInstance->flagWord |= flag;
    }
}

// A kill prologue in front of the program.
int addKillPrologue(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                    void (*writePrologue)(SCM_EU_REWRITE_EXC*), uint32_t flag) {
    if (!addPositionInput(&pInfo->instance->inputMap)) {
        return SCM_PATCH_FAILURE;
    }
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    writePrologue(&rewrite);
    writeKillTest(&rewrite, pInfo, pArg->compilerInfo->targetId == 17);
    keepFirstKillEmit(&rewrite, pInfo->instance, flag);
    copyWithout(&rewrite, pPatch, 0, rewrite.oldCount, SCM_NONE);
    pPatch->tempCount = atLeast(pPatch->tempCount, 12);
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

}  // namespace

int scmAddPolygonStippleToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                 PATCH_INFO_EXC* pPatch, uint32_t) {
    return addKillPrologue(pArg, pInfo, pPatch, writeStipplePrologue, 0x2);
}

int scmAddBitmapToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                         uint32_t) {
    return addKillPrologue(pArg, pInfo, pPatch, writeBitmapPrologue, 0x4);
}

// ---- Bit 5: round points ----

namespace {

constexpr uint32_t kPointCoordinateUsage = 54;
constexpr uint32_t kRoundPointFlags = 0x21u << 16;  // bits 0 and 5 of the third byte
constexpr EU_FIELD kInterpolationChannel = {22, 2};

bool isInterpolation(uint32_t opcode) { return opcode >= 0x1400 && opcode <= 0x1421; }

// An input of the usage takes channel 0 of the first wholly unused slot (slot 32 is left
// for the position's w) at attribute 0, every other used location moving up one
// attribute; its flags lose `cleared` and gain the mapped marks. SCM_NONE when no slot is
// free, else the slot.
uint32_t addFrontInput(INPUT_MAPPING_EXC* pMap, uint32_t usage, uint32_t cleared) {
    uint32_t c = 0;
    while (c < SCM_IO_SLOTS && (c == SCM_PS_INPUT_SLOT_W || scmIoSlotHas(pMap, c, SCM_IO_USED))) {
        ++c;
    }
    if (c == SCM_IO_SLOTS) {
        return SCM_NONE;
    }
    for (auto& slot : pMap->entries) {
        for (IO_MAP_ENTRY_EXC& entry : slot) {
            entry.location += (entry.laneFlags & SCM_IO_USED) ? 4 : 0;
        }
    }
    IO_MAP_ENTRY_EXC& entry = pMap->entries[c][0];
    entry.laneFlags = (entry.laneFlags & ~cleared) | kPositionFlags;
    entry.usage = usage;
    entry.usageIndex = 0;
    entry.location = 0;
    pMap->usageRecords[usage] = {1, c, 0, pMap->usageRecords[usage].mask};
    return c;
}

// Slot 32's channel 0 (the position's w), when unused: beside channel 1 (round points:
// at its location less 1, else at channel 2's less 2; fog: at channel 1's own location),
// else in attribute `next`. 1 when it lies in attribute `next` (the input count grows).
uint32_t addPositionW(INPUT_MAPPING_EXC* pMap, uint32_t next, bool roundPoint) {
    auto& slot = pMap->entries[SCM_PS_INPUT_SLOT_W];
    if (slot[0].laneFlags & SCM_IO_USED) {
        return 0;
    }
    if (slot[1].laneFlags & SCM_IO_USED) {
        slot[0].location = slot[1].location - (roundPoint ? 1 : 0);
    } else if (roundPoint && (slot[2].laneFlags & SCM_IO_USED)) {
        slot[0].location = slot[2].location - 2;
    } else {
        slot[0].location = 4 * next;
    }
    slot[0].laneFlags |= kPositionFlags;
    slot[0].usage = SCM_USAGE_POSITION_W;
    slot[0].usageIndex = 0;
    pMap->usageRecords[SCM_USAGE_POSITION_W] = {1, SCM_PS_INPUT_SLOT_W, 0,
                                                pMap->usageRecords[SCM_USAGE_POSITION_W].mask};
    return slot[0].location >= 4 * next ? 1 : 0;
}

uint64_t interpolate(uint32_t dst, uint32_t location, uint32_t repeat) {
    const uint64_t word = euInstruction(EU_INTP_LINEAR, general(dst), general(location / 4), kAbsent, repeat);
    return scmPutEUField(word, kInterpolationChannel, location & 3);
}

// The point coordinate divided by w into R0 and R1, and the circle texel fetched there
// into R4: 6 words.
void writeCirclePrologue(SCM_EU_REWRITE_EXC* pRewrite, uint32_t wLocation) {
    writeAll(pRewrite, {
                           interpolate(0, wLocation, 0),
                           interpolate(4, 0, 3),
                           euInstruction(EU_RCP, general(2), general(0), kAbsent),
                           euInstruction(EU_FMUL, general(1), general(5), general(2)),
                           euInstruction(EU_FMUL, general(0), general(4), general(2)),
                           stippleSample(EU_SAMP, 1, 4),
                       });
}

// An old word copied at `address`, an interpolation reading one attribute higher.
void copyAfterFrontInput(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint32_t address) {
    scmEuCopyWord_exc(pRewrite, pPatch, address);
    uint64_t& word = pRewrite->code[pRewrite->count - 1];
    if (isInterpolation(opcodeOf(word))) {
        word = scmPutEUField(word, EU_W_SRC0_REG, (scmGetEUField(word, EU_W_SRC0_REG) + 1) & 0xFF);
    }
}

}  // namespace

int scmAddCirclePointToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                              uint32_t) {
    STM_SHADER_INSTANCE_EXC* pInstance = pInfo->instance;
    INPUT_MAPPING_EXC* pMap = &pInstance->inputMap;
    if (addFrontInput(pMap, kPointCoordinateUsage, 0) == SCM_NONE) {
        return SCM_PATCH_FAILURE;
    }
    pPatch->inputCount += 1 + addPositionW(pMap, pPatch->inputCount + 1, true);
    pInstance->flagWord |= kRoundPointFlags;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    writeCirclePrologue(&rewrite, pMap->entries[SCM_PS_INPUT_SLOT_W][0].location);
    writeKillTest(&rewrite, pInfo, pArg->compilerInfo->targetId == 17, 4, 1);
    keepFirstKillEmit(&rewrite, pInstance, 0x4);
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        copyAfterFrontInput(&rewrite, pPatch, address);
    }
    pPatch->tempCount = atLeast(pPatch->tempCount, 8);
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 9: fog ----

namespace {

constexpr uint32_t kFogInputCleared = 0x20;

enum FogMode : uint32_t { kVertexFog = 1, kZFirst = 2, kWFirst = 5 };

// The locations the fog factor interpolates.
struct FogInputs {
    uint32_t valueLocation;  // the fog input, z or slot 32's attribute
    uint32_t wLocation;      // slot 32's attribute
};

// Adds the inputs the mode interpolates; false when no slot is free.
bool addFogInputs(INPUT_MAPPING_EXC* pMap, PATCH_INFO_EXC* pPatch, uint32_t mode, FogInputs* pInputs) {
    if (mode == kVertexFog) {
        if (addFrontInput(pMap, SCM_USAGE_FOG, kFogInputCleared) == SCM_NONE) {
            return false;
        }
        pPatch->inputCount += 1 + addPositionW(pMap, pPatch->inputCount + 1, false);
        *pInputs = {0, pMap->entries[SCM_PS_INPUT_SLOT_W][0].location};
        return true;
    }
    if (mode >= kWFirst) {
        pPatch->inputCount += addPositionW(pMap, pPatch->inputCount, false);
        const uint32_t w = pMap->entries[SCM_PS_INPUT_SLOT_W][0].location;
        *pInputs = {w, w};
        return true;
    }
    bool added = false;
    if (!addPositionInput(pMap, pPatch->inputCount, &added)) {
        return false;
    }
    pPatch->inputCount += added ? 1 : 0;
    const IO_USAGE_RECORD_EXC& position = pMap->usageRecords[SCM_USAGE_POSITION];
    *pInputs = {pMap->entries[position.slot][2].location, 0};
    return true;
}

struct FogSnippet {
    const uint64_t* words;
    uint32_t count;
};

FogSnippet fogSnippet(uint32_t mode) {
    static const FogSnippet kSnippets[] = {
        {vertexFogBlendingEUCode, std::size(vertexFogBlendingEUCode)},
        {pixelZFogExpBlendingEUCode, std::size(pixelZFogExpBlendingEUCode)},
        {pixelZFogExppBlendingEUCode, std::size(pixelZFogExppBlendingEUCode)},
        {pixelZFogLinearBlendingEUCode, std::size(pixelZFogLinearBlendingEUCode)},
        {pixelWFogExpBlendingEUCode, std::size(pixelWFogExpBlendingEUCode)},
        {pixelWFogExppBlendingEUCode, std::size(pixelWFogExppBlendingEUCode)},
        {pixelWFogLinearBlendingEUCode, std::size(pixelWFogLinearBlendingEUCode)},
    };
    return kSnippets[mode - kVertexFog];
}

constexpr uint32_t kFogScratch = 4;  // the snippets' first scratch register
constexpr uint32_t kFogScratchEnd = 11;

// The snippet's no-repeat operands (all of them scratch) follow the scratch's renaming.
uint64_t withNoRepeatScratch(uint64_t word, int32_t delta) {
    const std::pair<EU_FIELD, EU_FIELD> sources[] = {{EU_W_SRC0_REG, EU_W_SRC0_FILE}, {EU_W_SRC1_REG, EU_W_SRC1_FILE}};
    for (const auto& [reg, file] : sources) {
        const uint32_t r = scmGetEUField(word, reg);
        if (scmGetEUField(word, file) == kFileNoRepeat && r >= kFogScratch && r <= kFogScratchEnd) {
            word = scmPutEUField(word, reg, r + static_cast<uint32_t>(delta));
        }
    }
    return word;
}

// The attribute at `location` read by an interpolation word.
uint64_t interpolating(uint64_t word, uint32_t location) {
    return scmPutEUField(scmPutEUField(word, EU_W_SRC0_REG, location / 4), kInterpolationChannel, location & 3);
}

// The mode's snippet: the colour in R(colour) blended with the fog colour by the mode's
// factor and emitted with the emit's extra bits, scratch from R(t).
void writeFog(SCM_EU_REWRITE_EXC* pRewrite, uint32_t mode, uint32_t colour, uint32_t t, const FogInputs& inputs,
              uint64_t emitBits) {
    const FogSnippet snippet = fogSnippet(mode);
    uint64_t words[std::size(pixelWFogExppBlendingEUCode)];  // the longest
    std::copy(snippet.words, snippet.words + snippet.count, words);
    const int32_t scratch = static_cast<int32_t>(t) - static_cast<int32_t>(kFogScratch);
    const uint32_t lows[] = {0, kFogScratch};
    const uint32_t highs[] = {3, kFogScratchEnd};
    const int32_t deltas[] = {static_cast<int32_t>(colour), scratch};
    scmMultiRangeEuRegRename_exc(words, words + snippet.count, lows, highs, deltas, 2);
    for (uint32_t i = 0; i < snippet.count; ++i) {
        words[i] = withNoRepeatScratch(words[i], scratch);
    }
    words[0] = interpolating(words[0], inputs.valueLocation);
    if (mode == kVertexFog) {
        words[1] = interpolating(words[1], inputs.wLocation);
    }
    // Renaming leaves emits alone.
    uint64_t& emit = words[snippet.count - 1];
    emit = scmPutEUField(emit, EU_W_SRC0_REG, colour) | emitBits;
    for (uint32_t i = 0; i < snippet.count; ++i) {
        scmEuWrite_exc(pRewrite, words[i]);
    }
}

bool fogsEmit(uint64_t word, bool target17) {
    return opcodeOf(word) == kEmitColourOpcode && (target17 || scmGetEUField(word, EU_W_RENDER_TARGET) == 0);
}

// The first colour emit the fog takes and the one that completes four channels; the
// second is SCM_NONE when the colour never gets four.
std::pair<uint32_t, uint32_t> fogEmits(const SCM_EU_REWRITE_EXC& rewrite, bool target17) {
    uint32_t first = SCM_NONE;
    uint32_t channels = 0;
    for (uint32_t i = 0; i < rewrite.oldCount; ++i) {
        if (fogsEmit(rewrite.old[i], target17)) {
            first = first == SCM_NONE ? i : first;
            channels += scmGetEUField(rewrite.old[i], EU_W_REPEAT) + 1;
            if (channels >= 4) {
                return {first, i};
            }
        }
    }
    return {first, SCM_NONE};
}

// The last colour emit written ends the program.
void markEndingColourEmit(SCM_EU_REWRITE_EXC* pRewrite) {
    for (uint32_t i = pRewrite->count; i > 0; --i) {
        if (opcodeOf(pRewrite->code[i - 1]) == kEmitColourOpcode) {
            pRewrite->code[i - 1] |= kEmitEnd;
            return;
        }
    }
}

// The register holding the colour the first fogged emit reads: its own, or R(t+8) for a
// forwarded value, captured there.
uint32_t fogColour(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint64_t emit, bool target17) {
    const uint32_t reg = scmGetEUField(emit, EU_W_SRC0_REG);
    if (scmGetEUField(emit, EU_W_SRC0_FILE) == kFileGeneral) {
        clearLastGroupMarks(pRewrite);
        return reg;
    }
    const uint32_t copy = pPatch->tempBase + 8;
    scmCaptureForwarded_exc(pRewrite, target17, copy, reg, scmGetEUField(emit, EU_W_REPEAT));
    pPatch->tempCount = atLeast(pPatch->tempCount, copy + 4);
    return copy;
}

uint32_t fogFlags(uint32_t mode) { return mode == kVertexFog ? 0x21 : mode < kWFirst ? 0x09 : 0x31; }

}  // namespace

int scmAddFogComputationToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                                 uint32_t) {
    const uint32_t mode = (pixelKey(pArg)->alphaFog & SCM_PS_FOG_MODE) >> 5;
    const bool target17 = pArg->compilerInfo->targetId == 17;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    const auto [first, completing] = fogEmits(rewrite, target17);
    FogInputs inputs{};
    // Without four colour channels there is nothing to fog: the emits are kept.
    if (mode == 0 || completing == SCM_NONE) {
        copyWithout(&rewrite, pPatch, 0, rewrite.oldCount, SCM_NONE);
        return scmEndEuRewrite_exc(&rewrite, pPatch);
    }
    if (!addFogInputs(&pInfo->instance->inputMap, pPatch, mode, &inputs)) {
        return SCM_PATCH_FAILURE;
    }
    pInfo->instance->flagWord |= fogFlags(mode) << 16;
    const uint32_t s = pPatch->tempBase;
    const uint64_t last = (!target17 && __builtin_popcount(pInfo->colorOutputMask) <= 1) ? kEmitLast : 0;
    uint32_t colour = 0;
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        const uint64_t word = rewrite.old[address];
        if (address > completing || !fogsEmit(word, target17)) {
            if (mode == kVertexFog) {
                copyAfterFrontInput(&rewrite, pPatch, address);
            } else {
                scmEuCopyWord_exc(&rewrite, pPatch, address);
            }
            continue;
        }
        // Branches to a dropped emit go on to the next word; to the last, to the fog.
        scmUpdateBranchInfo_exc(pPatch, address, address + 1, static_cast<int32_t>(rewrite.count - address));
        if (address == first) {
            colour = fogColour(&rewrite, pPatch, word, target17);
        } else {
            clearLastGroupMarks(&rewrite);
        }
        if (address == completing) {
            writeFog(&rewrite, mode, colour, s, inputs, last);
        }
    }
    markEndingColourEmit(&rewrite);
    pPatch->tempCount = atLeast(pPatch->tempCount, s + 8);
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 14: antialiased lines ----

namespace {

constexpr uint32_t kAaLineFlags = 0x1u << 16;  // bit 0 of the third byte
constexpr uint32_t kAaAttributes = 5;          // four edge distances and the line's width term
constexpr uint32_t kAaTempFloor = 20;          // the prologue's own registers R0-R18
// The prologue's words that depend on the device kind and the temporaries.
constexpr uint32_t kAaPassCompare = 7, kAaMeanFactor = 35, kAaCoverage = 36;
constexpr uint32_t kGlPasses = 1;
constexpr uint32_t kOne = 0x3f800000;
constexpr EU_FIELD kCompareImmediate = {12, 13};

bool readsAttribute(uint64_t word) { return opcodeOf(word) >= 0x1400 && opcodeOf(word) <= 0x1441; }

// The coverage into R(coverage): the mean of five passes, or (GL) the first pass alone.
// The prologue's interpolations read the attributes that follow the shader's own.
void writeAaCoverage(SCM_EU_REWRITE_EXC* pRewrite, uint32_t first, uint32_t coverage, bool gl) {
    uint64_t words[std::size(dx10aaLineE1EuCode)];
    std::copy(std::begin(dx10aaLineE1EuCode), std::end(dx10aaLineE1EuCode), words);
    for (uint64_t& word : words) {
        if (readsAttribute(word)) {
            word = scmPutEUField(word, EU_W_SRC0_REG, scmGetEUField(word, EU_W_SRC0_REG) + first);
        }
    }
    if (gl) {
        words[kAaPassCompare] = scmPutEUField(words[kAaPassCompare], kCompareImmediate, kGlPasses);
        words[kAaMeanFactor] = withImmediate(words[kAaMeanFactor], kOne);
    }
    words[kAaCoverage] = scmPutEUField(words[kAaCoverage], EU_W_DST_REG, coverage);
    for (uint64_t word : words) {
        scmEuWrite_exc(pRewrite, word);
    }
}

// The coverage in R(t+3) times the alpha value a, as the shader model and the key's
// alpha mode combine them.
void writeAaAlpha(SCM_EU_REWRITE_EXC* pRewrite, const SCMARG_RECOMPILESHADER_EXC* pArg,
                  const SCM_SHADER_INFO_EXC* pInfo, Operand a, uint32_t t) {
    const uint32_t major = scmShaderMajor(pInfo->shaderVersion);
    const uint32_t mode = pixelKey(pArg)->flags & SCM_PS_AA_ALPHA_MODE;
    const uint32_t coverage = t + 3;
    if (major < 2 || (major == 2 && mode == 2)) {
        writeAll(pRewrite, {euInstruction(EU_FMOV, general(t + 1), a, kAbsent) | kSaturate,
                            euInstruction(EU_FMUL, general(coverage), general(coverage), general(t + 1))});
    } else if (major == 2 && mode == 4) {
        writeAll(pRewrite, {movImm(general(t + 2), kOne),
                            euInstruction(EU_MAX, general(t + 1), a, general(t + 2, kNegate)),
                            euInstruction(EU_MIN, general(t + 1), general(t + 1), general(t + 2)),
                            euInstruction(EU_FMUL, general(coverage), general(coverage), general(t + 1))});
    } else {
        scmEuWrite_exc(pRewrite, euInstruction(EU_FMUL, general(coverage), general(coverage), a));
    }
}

// The value an emit reads: a forwarded value inside its group is first captured into
// R(copy) onwards, else the word before leaves its group.
Operand emittedValue(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint64_t emit, bool target17,
                     uint32_t copy) {
    const Operand v = {scmGetEUField(emit, EU_W_SRC0_REG), scmGetEUField(emit, EU_W_SRC0_FILE), 0};
    if (groupedWithLast(*pRewrite, emit) && forwarded(v.reg, v.file)) {
        scmCaptureForwarded_exc(pRewrite, target17, copy, v.reg, scmGetEUField(emit, EU_W_REPEAT));
        pPatch->tempCount = atLeast(pPatch->tempCount, copy + 4);
        return general(copy);
    }
    clearLastGroupMarks(pRewrite);
    return v;
}

// The coverage into the alpha the colour emit carries: an FMOV in front of it (without
// an alpha emit before it, the coverage is first combined with that alpha). An emit that
// carries no alpha, or reads it from neither a general register nor its group, is kept.
void writeColourCoverage(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, const SCMARG_RECOMPILESHADER_EXC* pArg,
                         const SCM_SHADER_INFO_EXC* pInfo, uint64_t emit, uint32_t t, bool combine) {
    const uint32_t mask = scmGetEUField(emit, EU_W_SAMPLE_MASK);
    const uint32_t first = mask == 0 ? 0 : static_cast<uint32_t>(__builtin_ctz(mask));
    const bool carriesAlpha = first + scmGetEUField(emit, EU_W_REPEAT) >= 3;
    const bool readable = scmGetEUField(emit, EU_W_SRC0_FILE) == kFileGeneral ||
                          (groupedWithLast(*pRewrite, emit) &&
                           forwarded(scmGetEUField(emit, EU_W_SRC0_REG), scmGetEUField(emit, EU_W_SRC0_FILE)));
    if (!carriesAlpha || !readable) {
        scmEuWrite_exc(pRewrite, emit);
        return;
    }
    const Operand colour = emittedValue(pRewrite, pPatch, emit, pArg->compilerInfo->targetId == 17, t + 4);
    const uint32_t alpha = colour.reg + 3 - first;
    if (combine) {
        writeAaAlpha(pRewrite, pArg, pInfo, general(alpha), t);
    }
    writeAll(pRewrite, {euInstruction(EU_FMOV, general(alpha), general(t + 3), kAbsent),
                        scmPutEUField(scmPutEUField(emit, EU_W_SRC0_REG, colour.reg), EU_W_SRC0_FILE, colour.file)});
}

// The last alpha emit before the first colour emit (or the code's end), or SCM_NONE.
uint32_t lastAlphaEmitBefore(const SCM_EU_REWRITE_EXC& rewrite, uint32_t end) {
    uint32_t found = SCM_NONE;
    for (uint32_t i = 0; i < end; ++i) {
        found = opcodeOf(rewrite.old[i]) == kEmitAlphaOpcode ? i : found;
    }
    return found;
}

}  // namespace

int scmAddAALineToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                         uint32_t) {
    const uint32_t t = pPatch->tempCount;
    const uint32_t first = pPatch->inputCount;
    const bool target17 = pArg->compilerInfo->targetId == 17;
    pInfo->instance->flagWord |= kAaLineFlags;
    pPatch->inputCount += kAaAttributes;
    pPatch->tempCount = atLeast(kAaTempFloor, t + 4);
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    writeAaCoverage(&rewrite, first, t + 3, pArg->compilerInfo->contextKind == 0x40000);
    const uint32_t colourEmit = findOpcode(rewrite, kEmitColourOpcode);
    const uint32_t end = colourEmit == SCM_NONE ? rewrite.oldCount : colourEmit;
    const uint32_t alphaEmit = lastAlphaEmitBefore(rewrite, end);
    uint32_t address = 0;
    if (alphaEmit != SCM_NONE) {
        copyWithout(&rewrite, pPatch, 0, alphaEmit, SCM_NONE);
        // Branches to the alpha emit now reach the combination in front of it.
        scmUpdateBranchInfo_exc(pPatch, alphaEmit, alphaEmit + 1, static_cast<int32_t>(rewrite.count - alphaEmit));
        const Operand a = emittedValue(&rewrite, pPatch, rewrite.old[alphaEmit], target17, t + 4);
        writeAaAlpha(&rewrite, pArg, pInfo, a, t);
        scmEuWrite_exc(&rewrite, scmPutEUField(kAlphaEmit, EU_W_SRC0_REG, t + 3));
        address = alphaEmit + 1;
    }
    copyWithout(&rewrite, pPatch, address, end, SCM_NONE);
    if (colourEmit != SCM_NONE) {
        scmUpdateBranchInfo_exc(pPatch, colourEmit, colourEmit + 1, static_cast<int32_t>(rewrite.count - colourEmit));
        writeColourCoverage(&rewrite, pPatch, pArg, pInfo, rewrite.old[colourEmit], t, alphaEmit == SCM_NONE);
        copyWithout(&rewrite, pPatch, colourEmit + 1, rewrite.oldCount, SCM_NONE);
    }
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

// ---- Bit 12: YUY2 samples ----

namespace {

constexpr uint32_t kYuy2Texel = 12;  // the sample's destination becomes R(T+12)
constexpr uint32_t kYuy2Temps = 16;

// A sample of a YUY2 resource slot that writes general registers.
bool yuy2Sample(uint64_t word, uint16_t samplers) {
    const uint32_t slot = scmGetEUField(word, EU_W_SAMPLE_RESOURCE) & 0x1F;
    return isSample(opcodeOf(word)) && slot < 16 && (samplers >> slot & 1) &&
           scmGetEUField(word, EU_W_DST_FILE) == kFileGeneral;
}

}  // namespace

uint32_t scmYUY2CodeSnippet_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t t) {
    if (pRewrite->count == 0 || pRewrite->overflow) {
        return 0;
    }
    uint64_t& sample = pRewrite->code[pRewrite->count - 1];
    const uint32_t mask = scmGetEUField(sample, EU_W_SAMPLE_MASK);
    const uint32_t c = scmGetEUField(sample, EU_W_DST_REG);
    sample = scmPutEUField(scmPutEUField(sample, EU_W_SAMPLE_MASK, kXyz), EU_W_DST_REG, t + kYuy2Texel) & ~kGroupMarks;
    const uint32_t first = pRewrite->count;
    for (uint32_t j = 0; j < 3; ++j) {
        if (mask >> j & 1) {
            const uint32_t row = t + 4 * j;
            writeAll(pRewrite, {
                euInstruction(EU_FMAC, special(kIfwd), general(t + kYuy2Texel), general(row), 2) | kBundle,
                euInstruction(EU_FADD, general(groupChannel(c, j)), special(kIfwd), general(row + 3)) | kSaturate,
            });
        }
    }
    if (mask & 0x8) {
        scmEuWrite_exc(pRewrite, movImm(general(groupChannel(c, 3)), kOne));
    }
    return pRewrite->count - first;
}

int scmAddYUY2ConvToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                           uint32_t) {
    const uint16_t samplers = pixelKey(pArg)->yuy2Samplers;
    const uint32_t t = pPatch->tempCount;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    // The rows of the conversion into R(T) to R(T+11).
    for (uint32_t i = 0; i < std::size(YUY2Constants); ++i) {
        scmEuWrite_exc(&rewrite, movImm(general(t + i), YUY2Constants[i]));
    }
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        if (scmEuCopyWord_exc(&rewrite, pPatch, address) && yuy2Sample(rewrite.old[address], samplers)) {
            scmYUY2CodeSnippet_exc(&rewrite, t);
        }
    }
    pPatch->tempCount = t + kYuy2Temps;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}
