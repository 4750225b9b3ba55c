#include "compiler/driver/pixel_recompile_patches.h"

#include <initializer_list>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_word.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"

namespace {

constexpr uint32_t kFileGeneral = 0;
constexpr uint32_t kFileNoRepeat = 3;
constexpr uint32_t kIfwd = 32;
constexpr uint32_t kCc = 36;
constexpr uint32_t kOpb = 37;
constexpr uint64_t kGroupMarks = 3ull << 62;
constexpr uint64_t kBundle = 1ull << 63;

uint32_t opcodeOf(uint64_t word) { return scmEUWordOpcode(word); }
bool isSample(uint32_t opcode) { return opcode >= 0x0f00 && opcode <= 0x0fff; }

uint64_t withOpcode(uint64_t word, uint32_t opcodeWord) {
    word = scmPutEUField(word, EU_W_OPCODE_LOW, opcodeWord & 0xFF);
    return scmPutEUField(word, EU_W_OPCODE_CLASS, (opcodeWord >> 8) & 0x1F);
}

// An instruction of the inserted code: an operation, its destination and two sources.
struct Operand {
    uint32_t reg;
    uint32_t file;
    uint32_t modifier;
};
constexpr Operand kAbsent = {EU_REG_UNUSED, EU_FILE_UNUSED, 0};
constexpr uint32_t kAbsolute = 2;

uint64_t euInstruction(uint32_t opcodeWord, Operand dst, Operand src0, Operand src1, uint32_t repeat = 0) {
    uint64_t word = withOpcode(0, opcodeWord);
    word = scmPutEUField(word, EU_W_DST_REG, dst.reg);
    word = scmPutEUField(word, EU_W_DST_FILE, dst.file);
    word = scmPutEUField(word, EU_W_SRC0_REG, src0.reg);
    word = scmPutEUField(word, EU_W_SRC0_FILE, src0.file);
    word = scmPutEUField(word, EU_W_SRC0_MOD, src0.modifier);
    word = scmPutEUField(word, EU_W_SRC1_REG, src1.reg);
    word = scmPutEUField(word, EU_W_SRC1_FILE, src1.file);
    word = scmPutEUField(word, EU_W_SRC1_MOD, src1.modifier);
    return scmPutEUField(word, EU_W_REPEAT, repeat);
}

Operand general(uint32_t reg, uint32_t modifier = 0) { return {reg & 0xFF, kFileGeneral, modifier}; }
Operand special(uint32_t reg) { return {reg, EU_FILE_SPECIAL, 0}; }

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

// Whether an input channel keeps its interpolation multiply under the key.
bool keepsMultiply(const SCMARG_RECOMPILESHADER_EXC* pArg, const SCM_SHADER_INFO_EXC* pInfo,
                   const IO_MAP_ENTRY_EXC& entry, uint32_t channel) {
    const SCM_PS_STATE_EXC* pKey = pixelKey(pArg);
    const uint32_t version = pInfo->shaderVersion & 0xFFFF;
    if (version <= 0x0103 && entry.usage == SCM_USAGE_TEXCOORD && entry.usageIndex < 8) {
        const uint32_t n = entry.usageIndex;
        if (!(pKey->selectorOverridden >> n & 1) && (pKey->selectorEnabled >> n & 1)) {
            return channel + 1 == ((pKey->texCoordSelectors >> (4 * n)) & 0xF);
        }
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

int scmBreakEmitSampleCombine_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t reg, uint32_t* pCount) {
    // The group's words written so far: from the last word back while the word before
    // each has its bundle mark.
    for (uint32_t i = pRewrite->count; i > 0 && (pRewrite->code[i - 1] & kBundle); --i) {
        uint64_t& producer = pRewrite->code[i - 1];
        if (scmGetEUField(producer, EU_W_DST_FILE) == EU_FILE_SPECIAL &&
            (scmGetEUField(producer, EU_W_DST_REG) == kIfwd || scmGetEUField(producer, EU_W_DST_REG) == kOpb)) {
            producer = scmPutEUField(producer, EU_W_DST_REG, reg);
            producer = scmPutEUField(producer, EU_W_DST_FILE, kFileGeneral);
            pRewrite->code[pRewrite->count - 1] &= ~kGroupMarks;
            return 0;
        }
    }
    if (pRewrite->count > 0) {
        pRewrite->code[pRewrite->count - 1] &= ~kGroupMarks;
    }
    if (!scmEuWrite_exc(pRewrite, euInstruction(EU_FMOV, general(reg), special(kIfwd), kAbsent))) {
        return -1;
    }
    *pCount += 1;
    return 1;
}

namespace {

// On target 17 the value is copied out of IFWD, the group's OPB producer made to write
// IFWD; elsewhere the combine is broken. The value then stands in R(reg) for `repeat`.
bool captureForwarded(SCM_EU_REWRITE_EXC* pRewrite, bool target17, uint32_t reg, uint32_t repeat) {
    if (!target17) {
        uint32_t added = 0;
        return scmBreakEmitSampleCombine_exc(pRewrite, reg, &added) >= 0;
    }
    for (uint32_t i = pRewrite->count; i > 0 && (pRewrite->code[i - 1] & kBundle); --i) {
        uint64_t& producer = pRewrite->code[i - 1];
        if (scmGetEUField(producer, EU_W_DST_FILE) == EU_FILE_SPECIAL && scmGetEUField(producer, EU_W_DST_REG) == kOpb) {
            producer = scmPutEUField(producer, EU_W_DST_REG, kIfwd);
            break;
        }
    }
    return scmEuWrite_exc(pRewrite, euInstruction(EU_FMOV, general(reg), special(kIfwd), kAbsent, repeat));
}

void clearLastGroupMarks(SCM_EU_REWRITE_EXC* pRewrite) {
    if (pRewrite->count > 0) {
        pRewrite->code[pRewrite->count - 1] &= ~kGroupMarks;
    }
}

uint32_t cubeSamplers(const SCMARG_RECOMPILESHADER_EXC* pArg, const SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderType(pInfo->shaderVersion) == SCM_SHADER_VERTEX) {
        return static_cast<const SCM_VS_STATE_EXC*>(pArg->stages[SCM_RECOMPILE_VS].key)->cubeSamplers;
    }
    return pixelKey(pArg)->cubeSamplers;
}

}  // namespace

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
        if (!captureForwarded(pRewrite, target17, t + 4, repeat)) {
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
