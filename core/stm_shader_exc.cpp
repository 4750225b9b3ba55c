/*
 * Prepares everything a programmable shader stage needs before it can run: initial keys and bind
 * commands, register words, code, constants and descriptor tables. The work is spread over calls
 * that feed each other through the shader, instance and state records. stmGenerateShaderInfo_exc
 * fills the constant masks and stmSetVidmemCode_exc the code address, and both must come before
 * stmGenerateShaderRegs_exc, which copies them into register words through the stage table. The
 * upload functions write at a command cursor and pass addresses on for relocation. Whether block
 * pools are enabled decides if tables and immediate constants stay in fixed allocations or move to
 * a new block on each update.
 */
#include "core/stm_shader_exc.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/Server_exc.h"
#include "core/hwm_copy_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_view_exc.h"
#include "core/stm_ssas_cb_exc.h"
#include "platform/InstanceCache.h"

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kNoSpace = static_cast<int>(0x80000008);

constexpr uint32_t kBit31 = 1u << 31;

// ---------------------------------------------------------------------------------------
// Register words

// `count` bits of `value` placed at bit `first`.
constexpr uint32_t field(uint32_t value, uint32_t first, uint32_t count)
{
    // Excess high bits are dropped silently, so field(0x85, 14, 7) places 5 at bit 14. For a count
    // of 32 or more the inner value is 0u and subtracting 1 yields all ones, which avoids an
    // undefined shift.
    return (value & ((count >= 32 ? 0u : 1u << count) - 1)) << first;
}

constexpr uint32_t fieldMask(uint32_t first, uint32_t count)
{
    return field(0xffffffff, first, count);
}

constexpr uint32_t bit(bool set, uint32_t position)
{
    return set ? 1u << position : 0;
}

// Replaces the bits of `mask` in `word`.
void setBits(uint32_t &word, uint32_t mask, uint32_t value)
{
    word = (word & ~mask) | (value & mask);
}

// A masked register write at p: its value takes the bits of `mask` from `value`, its
// mask gains them; other bits keep what they held.
void putMasked(uint32_t *p, uint32_t header, uint32_t mask, uint32_t value)
{
    // Because the masked bits are replaced and not merged, a generator can run again on the same
    // words after a value has changed and leave no trace of the old one.
    p[0] = header;
    setBits(p[1], mask, value);
    p[2] |= mask;
}

// Writes masked register words one after the other.
class MaskedWriter {
public:
    explicit MaskedWriter(uint32_t *p) : p_(p) {}
    void put(uint32_t header, uint32_t mask, uint32_t value)
    {
        // Overwrites all three words, unlike putMasked, and then steps on. The target needs three
        // free words for each call, as there is no bound here.
        p_[0] = header;
        p_[1] = value;
        p_[2] = mask;
        p_ += 3;
    }

private:
    uint32_t *p_;
};

// ---------------------------------------------------------------------------------------
// Stages

uint32_t stageIndex(uint32_t type)
{
    // Zero-based stage number counted from the compute type; finishTable uses it as the stage's
    // bit in the server's descriptor dirty mask.
    return type - STM_SHADER_TYPE_CS;
}

uint32_t shaderType(const STM_SHADER_INFO_EXC *pInfo)
{
    return scmShaderType(pInfo->shaderVersion);
}

uint32_t shaderMajor(const STM_SHADER_INFO_EXC *pInfo)
{
    return scmShaderMajor(pInfo->shaderVersion);
}

bool blockPools(const DUZ2Server_exc *pServer)
{
    return pServer->options.KQGDW_BLOCKPOOL != 0;
}

STM_BLOCKPOOL_EXC *descriptorPool(DUZ2Server_exc *pServer)
{
    return &pServer->blockPools.descriptorPool;
}

STM_BLOCKPOOL_EXC *constantPool(DUZ2Server_exc *pServer)
{
    return &pServer->blockPools.constantPool;
}

uint32_t capsValue5(const DUZ2Server_exc *pServer)
{
    return pServer->pHWCaps->words[28] & 7;
}

bool hasAllocation(const MM_ALLOCATION_EXC &allocation)
{
    return allocation.hAllocation != 0;
}

// The instance the shader currently uses, or the compile record's own instance when the
// shader keeps no cache.
STM_SHADER_INSTANCE_EXC *currentInstance(STM_SHADER_EXC *pShader)
{
    // An index beyond the cache's capacity also falls back to the compile record. The result can
    // be null, which resourceCounts and psKey turn into zeros, so the register generators still
    // run for a shader without an instance.
    UTIL_INSTANCE_CACHE *cache = pShader->pInstanceCache;
    if (cache && cache->instances && pShader->currentInstance < cache->capacity)
        return static_cast<STM_SHADER_INSTANCE_EXC *>(utlGetInstance(cache, pShader->currentInstance));
    return pShader->pInfo ? pShader->pInfo->instance : nullptr;
}

// The four resource counts r0-r3 of an instance (zeros without one).
struct ResourceCounts {
    uint32_t r[4] = {};
};

ResourceCounts resourceCounts(const STM_SHADER_INSTANCE_EXC *pInstance)
{
    ResourceCounts counts;
    if (pInstance)
        std::memcpy(counts.r, pInstance->resourceCounts, sizeof(counts.r));
    return counts;
}

uint32_t registerCount(const STM_SHADER_INFO_EXC *pInfo)
{
    // Cut to 14 bits, the width of the field that each stage's register generator writes it into.
    return pInfo->tempRegCount & 0x3fff;
}

// Whether a channel entry of an interface map is declared.
bool declared(const IO_MAP_ENTRY_EXC &entry)
{
    return (entry.laneFlags & SCM_IO_USED) != 0;
}

// ---------------------------------------------------------------------------------------
// State initialisation of the stages

constexpr uint32_t kKeyLengthVs = 44;
constexpr uint32_t kKeyLengthHs = 4;
constexpr uint32_t kKeyLengthDs = 4;
constexpr uint32_t kKeyLengthGs = 16;
constexpr uint32_t kKeyLengthPs = 40;
// The pixel key's word at byte 2: bits 1-8 enable render targets 0-7.
constexpr uint32_t kPsTargetWord = 2;
constexpr uint16_t kPsTargetBits = 0x01fe;

// The key length and the sizes of the two command groups are all that differ in the last step of
// the stages' initialisation. The group sizes are in dwords and must match the writes made before
// it, three dwords for each.
struct StageInit {
    uint32_t keyLength;
    uint32_t stageFlag;
    uint32_t recompileStage;
    uint32_t group1Dwords;
    uint32_t group2Dwords;
};

// What every stage's initialisation does after writing its key and register words.
void finishStageInit(STM_SHADER_STATE_EXC *pState, const StageInit &init)
{
    STM_STAGE_REGISTER_AREA_EXC &area = pState->stage;
    area.pGroup1 = area.words;
    // The second group starts right behind the first in the same word array: with 6 and 6 dwords
    // it begins at word 6. A wrong first size would split a write between the groups.
    area.pGroup2 = area.words + init.group1Dwords;
    area.group1Dwords = init.group1Dwords;
    area.group2Dwords = init.group2Dwords;
    // area.key stays as the starting value, while the two copies are the ones in use: one as the
    // state's key, the other as the state handed to the recompiler.
    std::memcpy(area.stateKey, area.key, sizeof(area.key));
    std::memcpy(area.compilerKey, area.key, sizeof(area.key));
    pState->stageFlag = init.stageFlag;
    pState->stageWord2 = 0;
    pState->pStateKey = area.stateKey;
    pState->keyLength = init.keyLength;
    if (pState->pCompilerArg) {
        // The recompiler gets pointers into this state and not copies, so the state must stay at
        // its address for as long as the compiler argument is in use.
        SCM_RECOMPILE_STAGE_EXC &stage = pState->pCompilerArg->stages[init.recompileStage];
        stage.state = area.compilerKey;
        stage.key = area.stateKey;
    }
}

// The area with a cleared key and cleared words.
STM_STAGE_REGISTER_AREA_EXC &freshArea(STM_SHADER_STATE_EXC *pState)
{
    // Runs before any key byte is set, so that the bytes a stage doesn't name are 0 when
    // finishStageInit copies the key.
    STM_STAGE_REGISTER_AREA_EXC &area = pState->stage;
    std::memset(area.key, 0, sizeof(area.key));
    std::memset(area.words, 0, sizeof(area.words));
    return area;
}

// Two groups of masked writes: the listed bits cleared, then set.
void putBindPair(MaskedWriter &out, std::initializer_list<std::pair<uint32_t, uint32_t>> writes)
{
    // All clearing writes come first and all setting writes after them, so that each half forms
    // one contiguous group. Two registers give 2 x 3 = 6 dwords for each group, the sizes the hull
    // and domain stages pass on.
    for (const auto &[header, mask] : writes)
        out.put(header, mask, 0);
    for (const auto &[header, mask] : writes)
        out.put(header, mask, mask);
}

// ---------------------------------------------------------------------------------------
// Register blocks of a bound shader

// The bound shader's compile record, whose thread space per thread every register
// generation writes back (a compute shader's only when it has no thread space of its own).
STM_SHADER_INFO_EXC *shaderInfo(STM_SHADER_EXC *pShader)
{
    STM_SHADER_INFO_EXC *info = pShader->pInfo;
    if (!info || (shaderType(info) == STM_SHADER_TYPE_CS && info->csThreadSpace))
        return info;
    // The unit count is a required output of the calculation but isn't needed here. The per-thread
    // size is stored in the compile record, so it follows the record's present spill counts each
    // time registers are generated.
    uint32_t units = 0;
    info->threadSpacePerThread = stmCalcThreadSpaceSizePerThread_exc(info, &units);
    return info;
}

// Eight dwords whose 16-bit halves each hold 0x010 in their bits 0-11.
void putConstantDefaults(uint32_t *p)
{
    for (uint32_t i = 0; i < 8; ++i)
        setBits(p[i], 0x0fff0fff, 0x00100010);
}

// The eight input-register pairs of 0x31071c04: bit 18 for the pairs in use, bit 25 for
// the pairs the input-flag byte marks.
void putInputPairs(uint32_t *p, uint32_t inUse, uint8_t inputFlags)
{
    // Takes 17 words: the header and eight pairs of value and mask. With inUse = 5, pairs 0 and 2
    // get bit 18. Both mask bits are set for every pair, so a pair that isn't in use is written as
    // 0 and not left alone.
    p[0] = 0x31071c04;
    for (uint32_t i = 0; i < 8; ++i) {
        uint32_t *pair = p + 1 + 2 * i;
        pair[0] |= bit(inUse >> i & 1, 18) | bit(inputFlags >> i & 1, 25);
        pair[1] |= 1u << 18 | 1u << 25;
    }
}

// Input registers in use by a compute shader: the hardware registers its declared input
// components are mapped to.
uint32_t computeInputsInUse(const INPUT_MAPPING_EXC &inputs)
{
    // A location counts components, four to a register: location 9 is register 2 and sets bit 2.
    // Locations from 32 on are left out, because there are only eight register pairs to mark.
    uint32_t inUse = 0;
    for (const auto &slot : inputs.entries)
        for (const IO_MAP_ENTRY_EXC &entry : slot)
            if (declared(entry) && entry.location / 4 < 8)
                inUse |= 1u << (entry.location / 4);
    return inUse;
}

uint32_t roundUpPow2(uint32_t value)
{
    // 0 stays 0, 5 becomes 8 and 8 stays 8.
    uint32_t p = 1;
    while (value && p < value)
        p <<= 1;
    return value ? p : 0;
}

// The hull shader's tessellation-factor locations: by domain, the usage codes and how
// many there are.
struct TessFactorCodes {
    uint32_t first;
    uint32_t count;
};

TessFactorCodes tessFactorCodes(uint32_t domain)
{
    switch (domain) {
    case 0:
        return {44, 4};  // triangle
    case 1:
        return {38, 6};  // quad
    case 2:
        return {48, 2};  // isoline
    // An unknown domain has no codes, so putTessFactorLocations then leaves its eight bytes as
    // they were.
    default:
        return {0, 0};
    }
}

void putTessFactorLocations(const STM_SHADER_INFO_EXC *pInfo, uint32_t domain, uint32_t *p)
{
    // Works on a byte copy of the two register words and writes it back at the end. Bytes past the
    // domain's count keep their earlier contents.
    const TessFactorCodes codes = tessFactorCodes(domain);
    uint8_t bytes[8];
    std::memcpy(bytes, p, sizeof(bytes));
    // A factor that the shader doesn't output keeps the bare 0x80, which reads the same as
    // register 0, component 0.
    for (uint32_t i = 0; i < codes.count; ++i)
        bytes[i] = 0x80;
    for (uint32_t j = 0; j < SCM_OUTPUT_SLOTS; ++j)
        for (uint32_t c = 0; c < 4; ++c) {
            // Bits 0-4 take the output register and bits 5-6 the component: register 3, component
            // 2 gives 0x80 + 3 + 0x40 = 0xc3. Testing the lower bound first keeps the subtraction
            // from wrapping. If a usage is declared twice, the later place wins.
            const IO_MAP_ENTRY_EXC &entry = pInfo->outputMap.entries[j][c];
            if (declared(entry) && entry.usage >= codes.first && entry.usage - codes.first < codes.count)
                bytes[entry.usage - codes.first] = static_cast<uint8_t>(0x80 | j | c << 5);
        }
    std::memcpy(p, bytes, sizeof(bytes));
}

// The smaller of the option and the shader's factor, truncated; a factor below 0 counts as 0.
uint32_t maxTessFactor(const DUZ2Server_exc *pServer, float shaderFactor)
{
    const double limit = pServer->options.KQGDW_MaxTSFactor;
    const double factor = shaderFactor < limit ? shaderFactor : limit;  // NaN takes the limit
    // A factor of 15.7 under a limit of 64 gives 15. Negative values are raised to 0 before the
    // conversion, as converting them to unsigned would be undefined; the result is cut to the
    // seven bits of its field.
    return static_cast<uint32_t>(std::max(factor, 0.0)) & 0x7f;
}

// The first or second flag byte of a pixel key, its first flag word and the others.
struct PsKey {
    uint32_t flags0, flags1, flagWord, flags3, targetMask;
};

PsKey psKey(const STM_SHADER_INSTANCE_EXC *pInstance)
{
    // Without an instance the whole key reads as zeros, which the pixel register generator treats
    // as no flag set and no target enabled.
    if (!pInstance)
        return {};
    const uint8_t *key = pInstance->key;
    return {key[STM_PS_KEY_FLAGS0], key[STM_PS_KEY_FLAGS1],
            static_cast<uint32_t>(key[STM_PS_KEY_FLAGS0] | key[STM_PS_KEY_FLAGS1] << 8),
            key[STM_PS_KEY_FLAGS3], key[STM_PS_KEY_TARGET_MASK]};
}

// ---------------------------------------------------------------------------------------
// Instance words

// P of the pixel instance: the key asks for it, or an input register's last declared
// component carries the kind mark of bit 5.
bool psInputMark(const STM_SHADER_INSTANCE_EXC *pInstance, const PsKey &key)
{
    if (key.flags3 & 0x20)
        return true;
    // Only the last declared component of each register is looked at; a mark on an earlier one
    // doesn't count when a later component is declared without it.
    for (const auto &slot : pInstance->inputMap.entries) {
        const IO_MAP_ENTRY_EXC *last = nullptr;
        for (const IO_MAP_ENTRY_EXC &entry : slot)
            if (declared(entry))
                last = &entry;
        if (last && (last->laneFlags & 0x20))
            return true;
    }
    return false;
}

// The four channel bits of register r in one mask pair of a constant group.
uint32_t channels(const SCM_CONST_GROUP_EXC &group, uint32_t pair, uint32_t r)
{
    // Each register has four bits, eight registers to a word, so a pair of words covers sixteen.
    // Register 10 is found in the second word of the pair, in bits 8-11.
    return group.masks[pair + r / 8] >> (4 * (r % 8)) & 0xf;
}

uint32_t bitCount(uint32_t value)
{
    return static_cast<uint32_t>(__builtin_popcount(value));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Stage-table operations: state initialisation

void stmInitShaderCsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *)
{
}

// One register write for each group: group 1 clears bit 31 and group 2 sets it, six words in all.
void stmInitShaderVsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *pState)
{
    STM_STAGE_REGISTER_AREA_EXC &area = freshArea(pState);
    area.key[0] = 0x40;
    MaskedWriter out(area.words);
    putBindPair(out, {{0x31003400, kBit31}});
    finishStageInit(pState, {kKeyLengthVs, 1, SCM_RECOMPILE_VS, 3, 3});
}

void stmInitShaderHsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *pState)
{
    STM_STAGE_REGISTER_AREA_EXC &area = freshArea(pState);
    area.key[0] = 1;
    MaskedWriter out(area.words);
    putBindPair(out, {{0x31003400, 1u << 27}, {0x31005000, kBit31}});
    finishStageInit(pState, {kKeyLengthHs, 0, SCM_RECOMPILE_HS, 6, 6});
}

void stmInitShaderDsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *pState)
{
    STM_STAGE_REGISTER_AREA_EXC &area = freshArea(pState);
    MaskedWriter out(area.words);
    putBindPair(out, {{0x31007c00, 1u << 27}, {0x31005400, kBit31}});
    finishStageInit(pState, {kKeyLengthDs, 0, SCM_RECOMPILE_DS, 6, 6});
}

// Doesn't use putBindPair, because the groups differ in length: three writes when bound, two when
// unbound. The bits of 0x31000c08 that the first group clears have no counterpart in the second.
void stmInitShaderGsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *pState)
{
    STM_STAGE_REGISTER_AREA_EXC &area = freshArea(pState);
    MaskedWriter out(area.words);
    // Bound: the first group clears the geometry path's bits; unbound: the second sets
    // two of them again.
    out.put(0x31003800, kBit31, 0);
    out.put(0x31003400, 1u << 30, 0);
    out.put(0x31000c08, 0x18, 0);
    out.put(0x31003800, kBit31, kBit31);
    out.put(0x31003400, 1u << 30, 1u << 30);
    // Further words: stream output off and on, and the four output primitive codes.
    out.put(0x31000800, 2, 0);
    // From word 15 on the writes belong to neither group. Their places are fixed by the order
    // here: stream output in words 15 to 32, the primitive codes in words 33 to 44. Inserting a
    // write would move all that follow.
    out.put(0x31000800, 2, 2);
    out.put(0x31003400, 1u << 28, 0);
    out.put(0x31003c00, 1u << 30, 0);
    out.put(0x31003400, 1u << 28, 1u << 28);
    out.put(0x31003c00, 1u << 30, 1u << 30);
    for (uint32_t code = 1; code <= 4; ++code)
        out.put(0x31003c58, 7, code);
    // 9 dwords are the three bound writes and 6 the two unbound ones; the further words are
    // deliberately outside both lengths.
    finishStageInit(pState, {kKeyLengthGs, 0, SCM_RECOMPILE_GS, 9, 6});
}

void stmInitShaderPsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState)
{
    STM_STAGE_REGISTER_AREA_EXC &area = freshArea(pState);
    area.key[0] = 0x20;
    // The 16-bit word sits at byte 2 of a byte array, so it is copied in and out with memcpy and
    // not through a cast pointer.
    std::memcpy(area.key + kPsTargetWord, &kPsTargetBits, sizeof(kPsTargetBits));
    area.key[4] = 0xff;
    area.key[6] = 0x10;
    MaskedWriter out(area.words);
    // The two registers change in opposite directions: binding clears bit 31 of the first and sets
    // bit 26 of the second, unbinding does the reverse. That is why the writes are spelled out
    // instead of using putBindPair.
    out.put(0x31004800, kBit31, 0);
    out.put(0x31001008, 1u << 26, 1u << 26);
    out.put(0x31004800, kBit31, kBit31);
    out.put(0x31001008, 1u << 26, 0);
    // Has to come before the loop below, because it fills both key copies from area.key and would
    // undo the loop's change. area.key itself keeps the target bits on all devices.
    finishStageInit(pState, {kKeyLengthPs, 1, SCM_RECOMPILE_PS, 6, 6});
    // Only the video device keeps every render target enabled in the keys it starts from.
    if (pServer->deviceKind != DUZ2_DEVICE_KIND_VIDEO)
        for (uint8_t *key : {area.stateKey, area.compilerKey}) {
            uint16_t word;
            std::memcpy(&word, key + kPsTargetWord, sizeof(word));
            word &= static_cast<uint16_t>(~kPsTargetBits);
            std::memcpy(key + kPsTargetWord, &word, sizeof(word));
        }
}

// ---------------------------------------------------------------------------------------
// Stage-table operations: register blocks of a bound shader

void stmGenerateShaderVsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *pShader)
{
    STM_SHADER_INFO_EXC *info = shaderInfo(pShader);
    if (!info)
        return;
    // Shaders up to major version 3 carry eight words of constant defaults and the constant-buffer
    // mask as well; later ones skip both.
    const bool legacy = shaderMajor(info) <= 3;
    const SCM_STAGE_VALUES_EXC &v = info->stageValues;
    uint32_t *w = pShader->regWords;
    putMasked(w, 0x31003490, fieldMask(30, 2), bit(info->shaderVersion <= 0xfffe02ff, 30));
    putMasked(w + 3, 0x31003408, 1u << 8, bit(v.vertexFlagA || v.vertexFlagB, 8));
    putMasked(w + 6, 0x31003418, fieldMask(0, 14), registerCount(info));
    if (legacy) {
        w[9] = 0x3007346c;
        putConstantDefaults(w + 10);
        w[18] = 0x3000348c;
        // Valid only after stmGenerateShaderInfo_exc has worked out the mask for this shader.
        w[19] = pShader->constantBufferMask;
    }
    // The size is in bytes: a legacy shader's block runs through word 19, and 20 x 4 = 80.
    pShader->regSize = legacy ? 80 : 72;
}

void stmGenerateShaderHsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader)
{
    STM_SHADER_INFO_EXC *info = shaderInfo(pShader);
    if (!info)
        return;
    const SCM_STAGE_VALUES_EXC &v = info->stageValues;
    const ResourceCounts counts = resourceCounts(currentInstance(pShader));
    const uint32_t hs = v.hsByte;
    const uint32_t tess = v.tessellationByte;
    // The count is stored plus one in six bits, so 3 control points are written as 4. Two
    // registers receive the same value and have to stay equal.
    const uint32_t controlPoints = field(v.controlPointCount + 1, 26, 6);
    uint32_t *w = pShader->regWords;
    // A set flagF forces bit 7; otherwise bit 4 of the hull byte decides it. Bits 5-6 of the same
    // byte go to bits 8-9, and bit 10 is covered by the mask, so it is written as 0.
    putMasked(w, 0x31005004, 1u << 7 | fieldMask(8, 3) | fieldMask(14, 7),
              bit(v.flagF ? true : (hs >> 4 & 1), 7) | field(hs >> 5 & 3, 8, 3) |
                  field(counts.r[3], 14, 7));
    putMasked(w + 3, 0x31005008, fieldMask(26, 6), controlPoints);
    putMasked(w + 6, 0x31005408, fieldMask(26, 6), controlPoints);
    putMasked(w + 9, 0x31005014, fieldMask(0, 14), registerCount(info));
    w[12] = 0x30007c04;
    // The tessellation byte is split into two 2-bit fields: 0x90 puts 1 into bits 16-17 (the
    // domain) and 2 into bits 18-19. Bits 12-15 are inside the mask but get no value, so they are
    // cleared. The factor limit fills bits 25-31.
    setBits(w[13], fieldMask(10, 6) | fieldMask(16, 4) | fieldMask(23, 9),
            fieldMask(10, 2) | field(tess >> 4 & 3, 16, 2) | field(tess >> 6 & 3, 18, 2) |
                field(hs >> 1 & 3, 23, 2) | field(maxTessFactor(pServer, v.maxTessFactor), 25, 7));
    w[14] = 0x30017c0c;
    // Fills the two words behind the header, one byte for each factor. The domain is taken from
    // the same two bits as above, so the bytes agree with the domain field.
    putTessFactorLocations(info, tess >> 4 & 3, w + 15);
}

void stmGenerateShaderDsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *pShader)
{
    STM_SHADER_INFO_EXC *info = shaderInfo(pShader);
    if (!info)
        return;
    const bool f = info->stageValues.flagF & 1;
    uint32_t *w = pShader->regWords;
    // The one flag goes into both bits, so the pair is either 0 or 3.
    putMasked(w, 0x31005404, fieldMask(14, 2), bit(f, 14) | bit(f, 15));
    putMasked(w + 3, 0x31005414, fieldMask(0, 14), registerCount(info));
}

void stmGenerateShaderGsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *pShader)
{
    STM_SHADER_INFO_EXC *info = shaderInfo(pShader);
    if (!info)
        return;
    const SCM_STAGE_VALUES_EXC &v = info->stageValues;
    // Translates the shader's primitive number into the register's code: 1 stays 1, 3 becomes 2
    // and everything else, such as 5, becomes 3.
    const uint32_t primitive = v.outputPrimitive == 1 ? 1 : v.outputPrimitive == 3 ? 2 : 3;
    uint32_t *w = pShader->regWords;
    putMasked(w, 0x31003888, fieldMask(30, 2),
              bit(shaderMajor(info) <= 3 && info->shaderVersion <= 0xfffe02ff, 30));
    putMasked(w + 3, 0x31003810, fieldMask(0, 14), registerCount(info));
    putMasked(w + 6, 0x31003808, fieldMask(0, 11), info->gsMaxOutputVertices);
    // The flags cross over: the first goes to bit 4, the second to bit 3. These are the bits that
    // the stage's bound group clears.
    putMasked(w + 9, 0x31000c08, fieldMask(3, 2), bit(v.gsFlag1 & 1, 4) | bit(v.gsFlag2 & 1, 3));
    // Bits 9-12 of this register are also written by the geometry instance words and by the
    // stream-output block, so the order in which these blocks are sent decides which value stays.
    putMasked(w + 12, 0x31003c58, fieldMask(0, 3) | fieldMask(9, 4),
              primitive | field(v.streamWord >> 2, 9, 4));
}

void stmGenerateShaderPsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *pShader)
{
    STM_SHADER_INFO_EXC *info = shaderInfo(pShader);
    if (!info)
        return;
    const bool legacy = shaderMajor(info) <= 3;
    const PsKey key = psKey(currentInstance(pShader));
    uint32_t *w = pShader->regWords;
    // The first word is the number of words that follow: 21 end with the register count in word
    // 21, 23 add the constant-buffer mask of a legacy shader. Register writes therefore start at
    // word 1.
    w[0] = legacy ? 23 : 21;
    putMasked(w + 1, 0x31004884, fieldMask(30, 2), bit(info->shaderVersion <= 0xffff02ff, 30));
    putMasked(w + 4, 0x3100182c, 1, key.flags0 & 1);
    if (legacy) {
        w[7] = 0x30074860;
        putConstantDefaults(w + 8);
    }
    // Bit 0 of the first flag byte is used twice, here in bit 11 and in the write to 0x3100182c
    // above, so both registers follow the same key bit.
    putMasked(w + 16, 0x31004804, fieldMask(10, 2),
              bit(key.flags1 >> 3 & 1, 10) | bit(key.flags0 & 1, 11));
    putMasked(w + 19, 0x3100480c, fieldMask(0, 14), registerCount(info));
    if (legacy) {
        w[22] = 0x30004880;
        w[23] = pShader->constantBufferMask;
    }
}

void stmGenerateShaderCsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader)
{
    STM_SHADER_INFO_EXC *info = shaderInfo(pShader);
    if (!info)
        return;
    const SCM_STAGE_VALUES_EXC &v = info->stageValues;
    const ResourceCounts counts = resourceCounts(currentInstance(pShader));
    const uint32_t x = info->threadGroupSize[0];
    const uint32_t y = info->threadGroupSize[1];
    const uint32_t z = info->threadGroupSize[2];
    // Multiplied in 64 bits, so that three large group dimensions can't wrap round before the
    // product is tested and divided.
    const uint64_t threads = uint64_t{x} * y * z;
    // Group memory in 64-byte units, rounded up to a power of two: 300 bytes need 5 units and are
    // stored as 8, while 200 bytes give 4. No memory gives 0.
    const uint32_t groupUnits = roundUpPow2((v.threadGroupBytes + 63) >> 6);
    uint32_t *w = pShader->regWords;
    w[0] = 0x30003408;
    setBits(w[1], 1u << 8 | fieldMask(9, 3) | fieldMask(13, 19),
            bit(v.computeFlags[0] || v.computeFlags[1] || v.computeFlags[2], 8) |
                field(capsValue5(pServer), 9, 3) | field(counts.r[3], 13, 7) |
                field(counts.r[1], 20, 6) | field(counts.r[0], 26, 6));
    w[2] = 0x3000340c;
    setBits(w[3], fieldMask(8, 24), field(groupUnits, 8, 11) | field(counts.r[3], 19, 7));
    // The thread count in groups of 32, rounded up: 64 threads give 2 and 100 give 4. A group with
    // a zero dimension is skipped, since threads - 1 would wrap to a huge number.
    if (threads)
        setBits(w[3], fieldMask(1, 7), field(static_cast<uint32_t>(((threads - 1) >> 5) + 1), 1, 7));
    w[4] = 0x30003410;
    // The group size goes in with z lowest: 7 bits for z at bit 3, then 11 bits each for y and x.
    // Larger dimensions would lose their high bits.
    setBits(w[5], fieldMask(3, 29), field(z, 3, 7) | field(y, 10, 11) | field(x, 21, 11));
    w[6] = 0x310034a0;
    if (threads)
        setBits(w[7], fieldMask(27, 4), field(1, 27, 3));
    w[8] |= fieldMask(27, 4);
    putInputPairs(w + 9, computeInputsInUse(info->inputMap), v.inputFlags);
    // The input pairs before this take 17 words, from 9 to 25, which is why the last write starts
    // at word 26.
    putMasked(w + 26, 0x31003418, fieldMask(0, 14), registerCount(info));
}

// ---------------------------------------------------------------------------------------
// Stage-table operations: instance words

void stmiGenerateShaderVsInstanceRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_INSTANCE_EXC *pInstance)
{
    const ResourceCounts c = resourceCounts(pInstance);
    uint32_t *w = pInstance->regWords;
    // The third count is stored plus one, the others as they are. Words 0-2 are the masked write,
    // words 3-4 the code address, which stmSetVidmemCode_exc has to have filled in by now.
    putMasked(w, 0x31003408, fieldMask(9, 3) | fieldMask(13, 19),
              field(capsValue5(pServer), 9, 3) | field(c.r[3], 13, 7) | field(c.r[2] + 1, 20, 6) |
                  field(c.r[0], 26, 6));
    w[3] = 0x30003414;
    w[4] = pInstance->codeAddress[0];
}

void stmiGenerateShaderHsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *pInstance)
{
    pInstance->regWords[0] = 0x30005010;
    pInstance->regWords[1] = pInstance->codeAddress[0];
}

void stmiGenerateShaderDsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *pInstance)
{
    const ResourceCounts c = resourceCounts(pInstance);
    uint32_t *w = pInstance->regWords;
    // The mask covers bits 19-31 only. Bits 14-15 of the same register belong to the shader's own
    // words, so the two writes don't disturb each other.
    putMasked(w, 0x31005404, fieldMask(19, 13),
              field(c.r[3], 19, 7) | field(pInstance->dsCount + 1, 26, 6));
    w[3] = 0x30005410;
    w[4] = pInstance->codeAddress[0];
}

void stmiGenerateShaderGsInstanceRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_INSTANCE_EXC *pInstance)
{
    // The compile record is used without a test here; stmiGenerateShaderInstanceRegs_exc has
    // checked it, and any other caller has to do the same.
    const STM_SHADER_INFO_EXC *info = pInstance->pShaderInfo;
    const ResourceCounts c = resourceCounts(pInstance);
    const uint32_t input = info->gsInputVertexCount & 0x3f;
    const bool f = info->stageValues.flagF != 0;
    // Cut to six bits before it is used, so the vertex size written at bit 20 and the one
    // multiplied below are always the same number.
    const uint32_t vertexWords = (c.r[2] + 1) & 0x3f;
    uint32_t *w = pInstance->regWords;
    w[0] = 0x31003804;
    // Bit 9 is set when flagF is on or the shader reads at least one input vertex. Bits 0 and 2
    // are outside the mask that follows and are not touched by this write.
    w[1] = field(input, 3, 6) | bit(f, 1) | bit(f || input, 9) | field(capsValue5(pServer), 10, 3) |
           field(c.r[3], 13, 7) | field(vertexWords, 20, 6) | field(c.r[0], 26, 6);
    w[2] |= 1u << 1 | fieldMask(3, 29);
    w[3] = 0x3000380c;
    w[4] = pInstance->codeAddress[0];
    w[5] = 0x30003898;
    w[6] &= ~fieldMask(0, 10);
    w[7] = 0x30003894;
    // Output vertices are rounded up to groups of four and multiplied by the vertex size: 10
    // vertices with a third count of 5 give 3 x 6 = 18. Only the low ten bits are kept.
    setBits(w[8], fieldMask(0, 10), ((info->gsMaxOutputVertices + 3u) / 4) * vertexWords);
    putMasked(w + 9, 0x31003c58, fieldMask(9, 4), field(c.r[1], 9, 4));
}

void stmiGenerateShaderPsInstanceRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_INSTANCE_EXC *pInstance)
{
    const STM_SHADER_INFO_EXC *info = pInstance->pShaderInfo;
    const ResourceCounts c = resourceCounts(pInstance);
    const PsKey key = psKey(pInstance);
    const bool p = psInputMark(pInstance, key);
    // The constant picks three key bits: bits 1 and 2 of the first flag byte and bit 3 of the
    // second, which is bit 11 of the combined word.
    const bool keyedTargets = (key.flagWord & 0x806) != 0;
    const bool flag1Bit6 = key.flags1 >> 6 & 1;
    // Three levels of priority: any of the keyed bits forces 1, otherwise the input mark forces 0,
    // and only when neither applies does bit 6 of the second flag byte decide.
    const bool bit1 = keyedTargets ? true : p ? false : flag1Bit6;
    uint32_t *w = pInstance->regWords;
    // Bits 22-25 hold the number of set bits in the target mask: 0x0b gives 3. The mask is one
    // byte, so the count is at most 8 and fits its four bits; bit 12 says whether it is above 0.
    putMasked(w, 0x31004804, 1u << 1 | fieldMask(3, 4) | 1u << 10 | 1u << 12 | fieldMask(15, 17),
              field(c.r[3], 15, 7) | field(bitCount(key.targetMask), 22, 4) | field(c.r[0], 26, 6) |
                  bit(key.targetMask != 0, 12) |
                  bit((key.flags0 & 6) != 0 || info->stageValues.psFlag != 0, 10) | bit(flag1Bit6, 6) |
                  bit(pInstance->psFlag & 1, 5) | bit(p, 4) | bit(p || (key.flags1 >> 4 & 1), 3) |
                  bit(bit1, 1));
    // The same condition as bit 3 of the first write, repeated in another register. A change to
    // one needs the same change to the other.
    putMasked(w + 3, 0x3100142c, 1, p || (key.flags1 >> 4 & 1));
    // Bit 7 is set only when no target is enabled and the option hasn't disabled it; with a target
    // enabled it is written as 0.
    putMasked(w + 6, 0x3100182c, 1u << 4 | 1u << 7,
              bit(keyedTargets, 4) |
                  bit(key.targetMask == 0 && pServer->options.KQGDW_DisableZL3EndPipe == 0, 7));
    w[9] = 0x30004808;
    w[10] = pInstance->psCodeAddress[0];
    w[11] = 0x30004894;
    w[12] &= ~fieldMask(0, 10);
    putMasked(w + 13, 0x31000c00, 1u << 13, bit(flag1Bit6, 13));
    // The pairs in use are here the bits of the key's target mask, not input registers as in the
    // compute stage; the input-flag byte is the same for all instances of the shader.
    putInputPairs(w + 16, key.targetMask, info->stageValues.inputFlags);
}

void stmiGenerateShaderCsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *pInstance)
{
    pInstance->regWords[0] = 0x30003414;
    pInstance->regWords[1] = pInstance->csCodeAddress[0];
}

// ---------------------------------------------------------------------------------------
// The shader path's other stage operations

int stmGenerateShaderRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader)
{
    if (!pShader->pInfo || !stmIsStageType(shaderType(pShader->pInfo)))
        return 0;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, shaderType(pShader->pInfo));
    // A stage may leave either generator out of its table entry, and that counts as success. The
    // shader's words come first, then those of the instance in use; a shader without an instance
    // is done after the first step.
    if (stage->pfnGenerateRegs)
        stage->pfnGenerateRegs(pServer, pShader);
    STM_SHADER_INSTANCE_EXC *instance = currentInstance(pShader);
    return instance ? stmiGenerateShaderInstanceRegs_exc(pServer, instance) : 0;
}

int stmiGenerateShaderInstanceRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_INSTANCE_EXC *pInstance)
{
    // The stage is taken from the instance's own compile record, so the function also works for an
    // instance that isn't its shader's current one.
    const STM_SHADER_INFO_EXC *info = pInstance->pShaderInfo;
    if (!info || !stmIsStageType(shaderType(info)))
        return 0;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, shaderType(info));
    if (stage->pfnGenerateInstanceRegs)
        stage->pfnGenerateInstanceRegs(pServer, pInstance);
    return 0;
}

uint32_t stmCalcThreadSpaceSizePerThread_exc(STM_SHADER_INFO_EXC *pInfo, uint32_t *pCount)
{
    // Spilled channels are rounded up to registers of four: 10 channels take 3 units. With 2
    // further units that makes 5, and a shader that makes calls gets 32 more, so 37 x 512 = 18944
    // bytes. The unit count is written without a null test.
    uint32_t n = ((pInfo->spilledChannels + 3) >> 2) + pInfo->xSharpUnits;
    if (pInfo->compileFlags & SCM_COMPILE_MAKES_CALLS)
        n += 32;
    *pCount = n;
    return n * 512;
}

int stmGenerateShaderInfo_exc(DUZ2Server_exc *, STM_SHADER_EXC *pShader)
{
    const STM_SHADER_INFO_EXC *info = pShader->pInfo;
    std::memset(pShader->usedRegisters, 0, sizeof(pShader->usedRegisters));
    std::memset(pShader->defaultRegisters, 0, sizeof(pShader->defaultRegisters));
    std::memset(pShader->otherRegisters, 0, sizeof(pShader->otherRegisters));
    pShader->defaultConstantMask = 0;
    pShader->otherConstantMask = 0;
    pShader->constantBufferMask = 0;
    // Later shaders name their constant buffers in declarations, so bit i simply says that
    // declaration i is used. Their default masks stay 0, which makes stmUpdateDefCbImage_exc
    // return without copying.
    if (shaderMajor(info) > 3) {
        for (uint32_t i = 0; i < SCM_RESOURCE_DECLS; ++i)
            pShader->constantBufferMask |= bit(info->resourceDecls[i].used & 1, i);
        return 0;
    }
    for (uint32_t g = 0; g < SCM_CONST_DEFAULT_GROUPS; ++g) {
        const SCM_CONST_GROUP_EXC &group = info->constGroups[g];
        const bool floatBank = g < SCM_CONST_FLOAT_BANKS;
        // A float bank that the shader never uses is passed over even if it has declared
        // registers. The boolean and integer groups have no such test.
        if (floatBank && !group.masks[SCM_CONST_USED] && !group.masks[SCM_CONST_USED + 1])
            continue;
        for (uint32_t r = 0; r < SCM_CONST_GROUP_REGS; ++r) {
            if (!channels(group, SCM_CONST_DECLARED, r))
                continue;
            const auto registerBit = static_cast<uint16_t>(1u << r);
            if (floatBank)
                pShader->usedRegisters[g] |= registerBit;
            // A register with at least one defined channel goes to the default set, any other
            // declared one to the second set. The two sets of a group never overlap.
            const bool defined = channels(group, SCM_CONST_DEFINED, r) != 0;
            (defined ? pShader->defaultRegisters : pShader->otherRegisters)[g] |= registerBit;
        }
    }
    for (uint32_t g = 0; g < SCM_CONST_DEFAULT_GROUPS; ++g) {
        // One bit for each group that has a register in the set; stmUpdateDefCbImage_exc relies on
        // it to skip whole groups.
        pShader->defaultConstantMask |= bit(pShader->defaultRegisters[g] != 0, g);
        pShader->otherConstantMask |= bit(pShader->otherRegisters[g] != 0, g);
    }
    pShader->constantBufferMask = pShader->defaultConstantMask | pShader->otherConstantMask;
    return 0;
}

namespace {

// What the geometry stage needs to know of the vertices the vertex shader hands it.
struct VertexOutputs {
    uint32_t present = 0;
    uint32_t firstMask = 0;
    uint32_t secondMask = 0;
    uint32_t positionRegister = 0;
};

constexpr uint32_t kVertexOutputRegisters = 16;
constexpr uint32_t kUsagePosition = 0;

VertexOutputs vertexOutputs(const INPUT_MAPPING_EXC &outputs)
{
    VertexOutputs v;
    for (uint32_t i = 0; i < kVertexOutputRegisters; ++i) {
        const IO_MAP_ENTRY_EXC *c = outputs.entries[i];
        // A position in the first component settles the register: it is present and holds the
        // position, and neither mask gets it.
        if (declared(c[0]) && c[0].usage == kUsagePosition) {
            v.positionRegister = i;
            v.present |= 1u << i;
            continue;
        }
        bool any = false, position = false, outside = false, marked = false;
        for (uint32_t k = 0; k < 4; ++k) {
            if (!declared(c[k]))
                continue;
            // Collects facts over all declared components before deciding. One component without
            // flag 0x10 is enough to count the register as outside, and a position may also sit in
            // a later component.
            any = true;
            position |= k > 0 && c[k].usage == kUsagePosition;
            outside |= !(c[k].laneFlags & 0x10);
            marked |= (c[k].laneFlags & 0x80) != 0;
        }
        if (!any)
            continue;
        v.present |= 1u << i;
        // The order of the tests is a ranking, so a register ends up in one class only: position,
        // then first mask, then second mask. A register with none of these properties is just
        // present. With several positions the last register wins, and without one the number stays
        // 0.
        if (position)
            v.positionRegister = i;
        else if (outside)
            v.firstMask |= 1u << i;
        else if (marked)
            v.secondMask |= 1u << i;
    }
    return v;
}

void updateField(uint32_t &stored, uint32_t value, uint16_t flag, uint16_t &flags)
{
    // The flag is raised only for a real change, so unchanged vertex data causes no update. Flags
    // add up over several calls, because nothing here clears them.
    if (stored == value)
        return;
    stored = value;
    flags |= flag;
}

}  // namespace

void stmGsUpdateVxtInfotoIMMCb_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pGsState,
                                   STM_LINKAGE_INFO_EXC *pLinkage)
{
    // On the two listed device kinds the vertex shader's outputs are used whatever the linkage
    // names as producer; elsewhere only when the producer is a vertex shader.
    const bool fromVertexShader = DUZ2IsOneOf(pServer->deviceKind, {0x90000, 0x90001}) ||
                                  pLinkage->producerType == STM_SHADER_TYPE_VS;
    STM_GS_VERTEX_INFO_EXC *record = pGsState->stage.pVertexInfo;
    if (!fromVertexShader || !record || !pLinkage->vsInfo || !pLinkage->vsInfo->instance)
        return;
    const INPUT_MAPPING_EXC &outputs = pLinkage->vsInfo->instance->vsOutputMap;
    const VertexOutputs v = vertexOutputs(outputs);
    uint16_t &flags = pGsState->stage.vertexInfoUpdate;
    // The size is the highest output slot plus one, so gaps between the slots count as well: slots
    // 0 and 5 give 6.
    updateField(record->vertexSize, outputs.highestSlot + 1, STM_GS_VERTEX_SIZE_CHANGED, flags);
    updateField(record->firstMask, v.firstMask, STM_GS_FIRST_MASK_CHANGED, flags);
    updateField(record->secondMask, v.present & v.secondMask & ~v.firstMask, STM_GS_SECOND_MASK_CHANGED,
                flags);
    updateField(record->positionRegister, v.positionRegister, STM_GS_POSITION_CHANGED, flags);
}

void stmDumpTSharpSSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState, uint32_t slot)
{
    uint8_t *area = pServer->pDescriptorDump;
    if (!area || slot >= STM_DUMP_AREA_SIZE / STM_DUMP_SLOT_SIZE)
        return;
    // Slot 0 begins a new dump and wipes the whole area. This happens ahead of the null test, so
    // an absent first state still removes the old contents.
    if (slot == 0)
        std::memset(area, 0, STM_DUMP_AREA_SIZE);
    if (!pState)
        return;
    uint8_t *out = area + slot * STM_DUMP_SLOT_SIZE;
    // Each slot's part holds the resource descriptors first and the samplers behind them, at the
    // same positions as in the tables. Empty entries are skipped and keep what the area held.
    for (uint32_t i = 0; i < STM_TSHARP_SLOTS; ++i)
        if (pState->views[i])
            std::memcpy(out + i * STM_SHARP_BYTES, rmShaderResourceTSharp(pState->views[i]),
                        STM_SHARP_BYTES);
    out += STM_TSHARP_TABLE_SIZE;
    for (uint32_t i = 0; i < STM_SSHARP_SLOTS; ++i)
        if (pState->samplers[i])
            std::memcpy(out + i * STM_SHARP_BYTES, pState->samplers[i], STM_SHARP_BYTES);
}

void stmDrainEuCommand_exc(DUZ2Server_exc *pServer, uint32_t start, uint32_t **ppCursor)
{
    constexpr uint32_t kWords = 7;
    const uint32_t *sequence = pServer->templates.euDrain;
    // Copies seven words from the given start. A start that would run past the prepared sequence
    // writes nothing and leaves the cursor in place.
    if (!ppCursor || !*ppCursor || start + kWords > std::size(pServer->templates.euDrain))
        return;
    std::memcpy(*ppCursor, sequence + start, kWords * sizeof(uint32_t));
    *ppCursor += kWords;
}

void stmPSNeg1To1Clamp_exc(const float *pSource, float *pDestination)
{
    for (uint32_t i = 0; i < 4; ++i) {
        const float v = pSource[i];
        // A NaN fails both comparisons and is passed on unchanged.
        pDestination[i] = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
    }
}

// ---------------------------------------------------------------------------------------
// Shader state: creation and teardown

namespace {

constexpr uint8_t kRequestCached = 1;
constexpr uint8_t kRequestCode = 6;
constexpr uint8_t kRequestThreadSpace = 2;
constexpr uint32_t kRenameEntrySize = 256;
constexpr uint32_t kRenameEntries = 1024;
constexpr MM_DRIVERID_EXC kCSharpDriverId = 11;
constexpr MM_DRIVERID_EXC kThreadSpaceDriverId = 47;
constexpr MM_DRIVERID_EXC kInvalidateStartDriverId = 66;
constexpr MM_DRIVERID_EXC kInvalidateEndDriverId = 67;

int allocate(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation, uint64_t size, uint8_t flags,
             MM_DRIVERID_EXC driverId)
{
    // The request has a 32-bit size, so a larger one is refused here instead of being cut to a
    // small allocation that later writes would overrun.
    if (size > 0xffffffffu)
        return kInvalidArgument;
    MMARG_ALLOC_EXC request{static_cast<uint32_t>(size), flags, 0, driverId, nullptr, pAllocation};
    return mmAlloc_exc(pServer, &request);
}

// Device kinds that keep constants in a constant area of their own.
bool constantAreaKind(uint32_t kind)
{
    return DUZ2IsOneOf(kind, {DUZ2_DEVICE_KIND_VIDEO, 0x90000, 0x90001});
}

bool smallTableKind(uint32_t kind)
{
    return DUZ2IsOneOf(kind, {0x90000, 0x90001});
}

constexpr uint32_t kWideBlockKind = 0xa0000;

// The 19 rename buffers; a buffer that cannot be made stays empty.
void createRenameBuffers(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState,
                         const DUZ2_STAGE_ENTRY_EXC *pStage)
{
    const uint32_t keepMapped = pServer->options.KQGDW_D3D_ConstantRename != 0;
    // The results aren't looked at, so a failure here doesn't fail the state; the teardown tests
    // each buffer's allocation for the same reason.
    for (STM_RENAME_BUFFER_EXC &buffer : pState->renameBuffers)
        stmCreateRenameBuffer_exc(pServer, kRenameEntrySize, kRenameEntries, pStage->constantDriverId,
                                  &buffer, keepMapped);
    stmCreateRenameBuffer_exc(pServer, kRenameEntrySize, kRenameEntries, pStage->constantDriverId,
                              &pState->renameBuffer18, keepMapped);
}

void registerBlockClasses(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState)
{
    const uint32_t kind = pServer->deviceKind;
    const bool small = smallTableKind(kind);
    // The blocks set the size of the run a table moves into and the entries set how many bytes
    // stmUpdateTSharp_exc copies there. Both have to be changed together, or the copy no longer
    // fits the run.
    pState->tSharpBlocksPerTable = small ? 1 : 8;
    pState->tSharpEntriesPerTable = !small                               ? STM_TSHARP_SLOTS
                                    : pState->type == STM_SHADER_TYPE_PS ? 16
                                                                         : 4;
    STM_BLOCKPOOL_EXC *descriptors = descriptorPool(pServer);
    pState->tSharpBlockClass =
        stmRegisterBlockPool_exc(pServer, descriptors, pState->tSharpBlocksPerTable);
    pState->sSharpBlockClass = stmRegisterBlockPool_exc(pServer, descriptors, 1);
    STM_BLOCKPOOL_EXC *constants = constantPool(pServer);
    // Kinds with a constant area register single-block classes for each buffer, the wide kind
    // registers classes of 16 blocks, and any other kind registers none in the constant pool.
    if (constantAreaKind(kind)) {
        for (uintptr_t &blockClass : pState->cbBlockClasses)
            blockClass = stmRegisterBlockPool_exc(pServer, constants, 1);
        pState->icbBlockClass = stmRegisterBlockPool_exc(pServer, constants, 1);
    } else if (kind == kWideBlockKind) {
        for (uintptr_t &blockClass : pState->wideBlockClasses)
            blockClass = stmRegisterBlockPool_exc(pServer, constants, 16);
    }
}

}  // namespace

int stmInitShaderState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState)
{
    if (!stmIsStageType(pState->type))
        return kInvalidArgument;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, pState->type);
    // The stage's keys and bind words come first, since they need no memory. A later failure
    // returns at once and keeps what was made; stmDestoryShaderState_exc frees whichever
    // allocations have a handle, so handles must be 0 before the first call.
    if (stage->pfnInitState)
        stage->pfnInitState(pServer, pState);
    int status = allocate(pServer, &pState->tSharpTable, STM_TSHARP_TABLE_SIZE, kRequestCached,
                          stage->tTableDriverId);
    if (status < 0)
        return status;
    status = allocate(pServer, &pState->sSharpTable, STM_SSHARP_TABLE_SIZE, kRequestCached,
                      stage->sTableDriverId);
    if (status < 0)
        return status;
    if (constantAreaKind(pServer->deviceKind)) {
        if (pServer->options.KQGDW_D3D_ConstantRename || blockPools(pServer))
            createRenameBuffers(pServer, pState, stage);
        status = allocate(pServer, &pState->constantArea, STM_CONSTANT_AREA_SIZE, kRequestCached,
                          stage->constantDriverId);
        if (status < 0)
            return status;
        // Float constants start at 0 of the area, booleans and integers at their own offsets
        // behind them.
        pState->constantOffsets[0] = 0;
        pState->constantOffsets[1] = STM_BOOL_CONSTANT_OFFSET;
        pState->constantOffsets[2] = STM_INT_CONSTANT_OFFSET;
    }
    if (blockPools(pServer)) {
        // With block pools the immediate constants go into pool blocks on each update, so the
        // fixed allocation below is made only without them.
        registerBlockClasses(pServer, pState);
        return status;
    }
    return allocate(pServer, &pState->immediateConstants, STM_IMMEDIATE_CONSTANT_SIZE, kRequestCached,
                    stage->constantDriverId);
}

int stmDestoryShaderState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState)
{
    for (MM_ALLOCATION_EXC *allocation : {&pState->tSharpTable, &pState->sSharpTable,
                                          &pState->constantArea, &pState->immediateConstants})
        if (hasAllocation(*allocation))
            mmFree_exc(pServer, allocation);
    for (STM_RENAME_BUFFER_EXC &buffer : pState->renameBuffers)
        if (hasAllocation(buffer.allocation))
            stmDestroyRenameBuffer_exc(pServer, &buffer);
    if (hasAllocation(pState->renameBuffer18.allocation))
        stmDestroyRenameBuffer_exc(pServer, &pState->renameBuffer18);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Stream output

namespace {

constexpr uint32_t kStreams = 4;

// The 16-bit component entry of (slot, register, component) in the block's tables.
void setComponentEntry(uint32_t *block, uint32_t slot, uint32_t reg, uint32_t component, uint32_t value)
{
    // Each register has two words with two 16-bit entries each: slot 0, register 3, component 3 is
    // the upper half of table word 3 x 2 + 1 = 7. Only the low ten bits of the entry are replaced.
    uint32_t &word =
        block[STM_STREAMOUT_TABLE + (slot * STM_STREAMOUT_REGISTERS + reg) * 2 + component / 2];
    const uint32_t shift = 16 * (component & 1);
    const uint32_t mask = fieldMask(0, 10) << shift;
    setBits(word, mask, value << shift);
}

bool validEntry(const STM_STREAMOUT_ENTRY_EXC &entry)
{
    // Slot and register become array indexes and the stream a counter index, so an entry out of
    // range is dropped as a whole. The gap value is the one register number allowed outside the
    // range.
    return entry.slot < STM_STREAMOUT_SLOTS && entry.stream < kStreams &&
           (entry.reg == STM_STREAMOUT_GAP || entry.reg < STM_STREAMOUT_REGISTERS);
}

void putStreamOutFixedWords(STM_STREAMOUT_INFO_EXC *pInfo)
{
    uint32_t *b = pInfo->block;
    const uint32_t rasterized = pInfo->rasterizedStream & 3;
    // The header stores the output words minus one in eight bits: a stream count of 0 gives 64
    // words, stored as 63, and 3 gives 256, stored as 255. The block is 22 words longer than its
    // outputs.
    const uint32_t outputs = (pInfo->streamCount + 1) * 64;
    b[0] = 0x31003c00;
    setBits(b[1], fieldMask(28, 2), rasterized << 28);
    // The ten mask bits cover what the setup adds to the word before it: slots in bits 20-23,
    // streams in bits 24-27 and the rasterized stream in bits 28-29. Bits left at 0 there are
    // therefore written as off.
    b[2] |= fieldMask(20, 10);
    b[3] = 0x31004010;
    setBits(b[4], fieldMask(7, 2), rasterized << 7);
    b[5] |= fieldMask(7, 2);
    b[6] = 0x31003c58;
    b[8] |= fieldMask(9, 4);
    b[9] = 0x30033c34;
    for (uint32_t slot = 0; slot < STM_STREAMOUT_SLOTS; ++slot)
        setBits(b[10 + slot], fieldMask(0, 20), pInfo->strides[slot]);
    b[14] = 0x30033c48;
    b[19] = 0x30004c00 | field(outputs - 1, 16, 8);
    pInfo->blockLength = outputs + 22;
}

}  // namespace

void stmSetupSteamOutInfo_exc(DUZ2Server_exc *, STM_STREAMOUT_INFO_EXC *pInfo)
{
    // Comes first because it lays down headers and masks; the loop then only adds bits. Since
    // slot, stream and register bits are merged with OR, the caller has to supply a block and
    // stream mask without old contents.
    putStreamOutFixedWords(pInfo);
    uint32_t *b = pInfo->block;
    uint32_t counters[kStreams] = {};
    for (uint32_t e = 0; e < pInfo->entryCount; ++e) {
        const STM_STREAMOUT_ENTRY_EXC &entry = pInfo->pEntries[e];
        if (!validEntry(entry))
            continue;
        pInfo->streamMask |= 1u << entry.stream;
        b[1] |= 1u << (24 + entry.stream) | 1u << (20 + entry.slot);
        const uint32_t components = entry.componentMask & 0xf;
        // A gap writes no entry but moves the stream's position on: a gap of two components
        // followed by a full register gives that register positions 2 to 5.
        if (entry.reg == STM_STREAMOUT_GAP) {
            counters[entry.stream] += bitCount(components);
            continue;
        }
        for (uint32_t j = 0; j < 4; ++j) {
            if (!(components >> j & 1))
                continue;
            // Bit 9 marks the entry, bits 7-8 name the stream and bits 0-6 the position in it:
            // stream 1 at position 5 gives 0x200 + 0x80 + 5 = 0x285.
            setComponentEntry(b, entry.slot, entry.reg, j,
                              1u << 9 | entry.stream << 7 | (counters[entry.stream] & 0x7f));
            if (entry.reg < 32)
                b[15 + entry.slot] |= 1u << entry.reg;
            ++counters[entry.stream];
        }
    }
    const uint32_t written = b[15] | b[16] | b[17] | b[18];
    // Without any register written the output size stays 0.
    const uint32_t size = written ? ((31 - __builtin_clz(written)) >> 2) + 1 : 0;
    setBits(b[7], fieldMask(9, 4), field(size, 9, 4));
}

// ---------------------------------------------------------------------------------------
// Thread space

namespace {

constexpr uint32_t kThreadSpaceMinimum = 0x200000;
// 128 MB, which is 1 << 27; the shifts by 27 further down depend on this value.
constexpr uint64_t kThreadSpaceStep = 0x8000000;
constexpr uint32_t kThreadSpaceScale = 5;
constexpr uint32_t kThreadSpaceBase = 0x30003404;
constexpr uint32_t kThreadSpaceSize = 0x31003418;

uint32_t threadSpaceLevel(uint32_t perThread)
{
    // The power of two that covers the size in 32 KB units, rounded up: 163840 bytes are 5 units
    // and give level 3, 4 units give level 2. Below 64 bytes there are no units, and the early
    // return keeps 0 away from the leading-zero count.
    const uint32_t n = ((perThread >> 6) + 511) >> 9;
    if (n == 0)
        return 0;
    const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(n));
    return top + ((n & (n - 1)) ? 1 : 0);
}

void putThreadSpaceSize(uint32_t **ppCursor, uint32_t level, uint32_t scale)
{
    uint32_t *p = *ppCursor;
    p[0] = kThreadSpaceSize;
    p[1] = field(level, 16, 4) | field(scale, 20, 3);
    // The mask covers just the level and the scale. The low 14 bits of this register hold the
    // shader's register count in the vertex and compute words, and they are left alone.
    p[2] = 0x7f0000;
    *ppCursor = p + 3;
}

}  // namespace

int stmUpdateEupThreadSpace_exc(DUZ2Server_exc *pServer, STM_EUP_THREADSPACE_INFO_EXC *pInfo,
                                uint32_t **ppCursor)
{
    if (!ppCursor || !*ppCursor)
        return kInvalidArgument;
    if (hasAllocation(pInfo->allocation)) {
        // Both waits are written to the command stream before the old space is freed, as work
        // queued earlier may still address it.
        hwmSendInternalFenceWaitPair_exc(pServer, CSP_PARSER, W_CSP_SP_ZL1_SLICE_WBU_MXU, ppCursor);
        hwmSendInternalFenceWaitPair_exc(pServer, CSP_PARSER, W_CSP_SP_ZL1_SLICE_ZU_MXU, ppCursor);
        mmFree_exc(pServer, &pInfo->allocation);
    }
    const uint32_t perThread = pInfo->perThreadSize;
    // No thread space is needed: the size register is reset to level 0 and nothing is allocated,
    // so no base address is written either.
    if (perThread == 0) {
        putThreadSpaceSize(ppCursor, 0, kThreadSpaceScale);
        return 0;
    }
    const uint32_t level = threadSpaceLevel(perThread);
    const uint64_t multiplier = pServer->pHWCaps->words[24];
    // The product is formed in 64 bits, then raised to at least 2 MB shifted by the level: level 3
    // asks for 16 MB or more.
    uint64_t size = std::max((perThread * multiplier) << 6, uint64_t{kThreadSpaceMinimum} << level);
    uint32_t scale = kThreadSpaceScale;
    if (size > kThreadSpaceStep) {
        uint64_t units = (size + kThreadSpaceStep - 1) >> 27;
        // Each halving of the units is balanced by a scale one lower, and the scale stops at 1.
        // For 512 MB there are 4 units; two rounds leave 1 unit at scale 3, and 128 MB are
        // allocated.
        while (units > 1 && scale > 1) {
            --scale;
            units >>= 1;
        }
        size = units << 27;
    }
    const int status =
        allocate(pServer, &pInfo->allocation, size, kRequestThreadSpace, kThreadSpaceDriverId);
    // A failure returns before the base and size are written, so the registers never name a space
    // that doesn't exist.
    if (status < 0)
        return status;
    uint32_t *p = *ppCursor;
    p[0] = kThreadSpaceBase;
    p[1] = pInfo->allocation.kernelWord;
    DUZ2AddAddress(pServer, &pInfo->allocation, kThreadSpaceDriverId, true, 0, &p[1]);
    *ppCursor = p + 2;
    putThreadSpaceSize(ppCursor, level, scale);
    return status;
}

// ---------------------------------------------------------------------------------------
// Constant buffers and code of a shader

int stmAllocateCSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo, uint32_t slot)
{
    if (slot >= SCM_RESOURCE_DECLS)
        return kInvalidArgument;
    SCM_RESOURCE_DECL_EXC &buffer = pInfo->resourceDecls[slot];
    // A buffer that already has its allocation is kept, so the call can be repeated. The constant
    // count must be final before the first call, because the allocation is never resized here.
    if (hasAllocation(buffer.allocation))
        return 0;
    // Sixteen bytes for each constant, worked out in 64 bits so that allocate can refuse a size
    // that is too large.
    const uint64_t size = uint64_t{buffer.constantCount} * 16;
    return allocate(pServer, &buffer.allocation, size, 0, kCSharpDriverId) < 0 ? kOutOfMemory : 0;
}

int stmCreateCSharpAllocation_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo)
{
    SCM_RESOURCE_DECL_EXC &buffer = pInfo->resourceDecls[SCM_CB_SLOT_IMMEDIATE];
    // Only later shaders that use the immediate slot need this; for all others there is nothing to
    // do, which counts as success.
    if (shaderMajor(pInfo) <= 3 || !(buffer.used & 1))
        return 0;
    if (stmAllocateCSharp_exc(pServer, pInfo, SCM_CB_SLOT_IMMEDIATE) < 0)
        return kOutOfMemory;
    void *cpu = nullptr;
    mmiLockAllocation_exc(pServer, &buffer.allocation, 0, &cpu);
    if (!cpu)
        return kOutOfMemory;
    if (buffer.hostData)
        std::memcpy(cpu, buffer.hostData, uint64_t{buffer.constantCount} * 16);
    // The compiler's own copy of the immediate constants is no longer needed.
    if (pInfo->icbHostCopy && pInfo->compilerInfo && pInfo->compilerInfo->pfnFree)
        pInfo->compilerInfo->pfnFree(pInfo->icbHostCopy);
    // Clearing the pointer keeps a second call from freeing the same copy again.
    pInfo->icbHostCopy = nullptr;
    mmiUnlockAllocation_exc(pServer, &buffer.allocation);
    return 0;
}

int stmCreateShaderInstanceVidMem_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo)
{
    STM_SHADER_INSTANCE_EXC *instance = pInfo->instance;
    if (!instance || !stmIsStageType(shaderType(pInfo)))
        return kInvalidArgument;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, shaderType(pInfo));
    // The 8 extra bytes are for the end mark that writeCode puts behind the code; the two sizes
    // have to agree.
    return allocate(pServer, &instance->codeAllocation, uint64_t{instance->codeLength} + 8, kRequestCode,
                    stage->codeDriverId);
}

// ---------------------------------------------------------------------------------------
// Cache invalidations

uint32_t SET_MODULE_EXT_BYPASS(uint32_t module)
{
    // The listed modules get 0 and all others bit 25. Both calls in l1InvalidateWord pass listed
    // modules, 16 and 17, so their words stay as they are.
    return DUZ2IsOneOf(module, {0, 1, 3, 13, 14, 16, 17, 18, 20, 21}) ? 0 : 0x2000000;
}

namespace {

constexpr uint32_t kSsInvalidate = 0xd9001000;
constexpr uint32_t kAsInvalidate = 0xd9101000;
constexpr uint32_t kSsModule = 16;
constexpr uint32_t kAsModule = 17;
constexpr uint32_t kInvalidateDwords = 3;

// An invalidate word and the first and last byte address it covers, both relocated.
void putInvalidate(DUZ2Server_exc *pServer, uint32_t **ppCursor, uint32_t word,
                   const MM_ALLOCATION_EXC *pAllocation, uint32_t size, uint32_t offset)
{
    uint32_t *p = *ppCursor;
    // The end goes 255 bytes past the range, so a partly used last 256 bytes is covered too:
    // offset 0x100 and size 0x200 give 0x3ff. The sum is kept in 64 bits for the relocation, and
    // only the word in the packet is cut to 32.
    const uint64_t end = uint64_t{offset} + size + 255;
    p[0] = word;
    p[1] = pAllocation->kernelWord + offset;
    p[2] = static_cast<uint32_t>(pAllocation->kernelWord + end);
    DUZ2AddAddress(pServer, pAllocation, kInvalidateStartDriverId, false, offset, &p[1]);
    DUZ2AddAddress(pServer, pAllocation, kInvalidateEndDriverId, false, static_cast<int64_t>(end),
                   &p[2]);
    *ppCursor = p + kInvalidateDwords;
}

uint32_t l1InvalidateWord(DUZ2Server_exc *pServer, uint32_t type)
{
    if (stmIsStageType(type))
        return DUZ2StageEntry(pServer, type)->l1InvalidateWord;
    if (type == STM_STAGE_TYPE_SS)
        return kSsInvalidate | SET_MODULE_EXT_BYPASS(kSsModule);
    if (type == STM_STAGE_TYPE_AS)
        return kAsInvalidate | SET_MODULE_EXT_BYPASS(kAsModule);
    // 0 stands for a type without an instruction cache command, and the caller then writes
    // nothing.
    return 0;
}

}  // namespace

int stmInvalidateSpL2Cache_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation, uint32_t size,
                               uint32_t offset, uint32_t **ppCursor)
{
    DUZ2CommandSpace space(pServer, ppCursor, 8, 2, 2);
    if (!space.granted())
        return kNoSpace;
    // Takes three of the eight dwords asked for, with two relocated addresses. A null cursor makes
    // the command space object find space of its own.
    putInvalidate(pServer, space.cursor(), pServer->commandWords[0], pAllocation, size, offset);
    space.release();
    return 0;
}

uint32_t stmInvalidateEuL1ICache_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation,
                                     _SHADER_TYPE type, uint32_t size, uint32_t offset,
                                     uint32_t **ppCursor)
{
    const uint32_t word = l1InvalidateWord(pServer, type);
    // Unlike the L2 version this one never takes space of its own: without a cursor it does
    // nothing and returns 0, otherwise it returns the word it wrote.
    if (!word || !ppCursor || !*ppCursor)
        return 0;
    putInvalidate(pServer, ppCursor, word, pAllocation, size, offset);
    return word;
}

// ---------------------------------------------------------------------------------------
// Constant uploads

int stmiCopyFromHost_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pDestination, uint64_t offset,
                         const void *pHost, uint32_t bytes, uint32_t **ppCursor)
{
    HWMARG_VIDMEMCOPY_EXC request{};
    request.buf.pDstAllocation = pDestination;
    // The copy engine's offsets and lengths are in bits. The destination offset is cut to 32 bits,
    // so it must be below 512 MB.
    request.buf.dstBitOffset = static_cast<uint32_t>(offset * 8);
    request.buf.srcHostAddress = reinterpret_cast<uintptr_t>(pHost);
    request.buf.srcInHost = 1;
    request.buf.lengthBits = uint64_t{bytes} * 8;
    return hwmVidMemCopy_exc(pServer, &request, ppCursor);
}

namespace {

// The address of an allocation at an offset as one register write, relocated.
uint32_t putAddress(DUZ2Server_exc *pServer, uint32_t **ppCursor, uint32_t header,
                    const MM_ALLOCATION_EXC *pAllocation, uint32_t offset, MM_DRIVERID_EXC driverId,
                    uint32_t index)
{
    uint32_t *p = *ppCursor;
    p[0] = header;
    // The address is first written from the allocation's present kernel word; the relocation entry
    // then names the same word, so the packet must not be moved before it is submitted.
    p[1] = pAllocation->kernelWord + offset;
    DUZ2AddAddressAt(pServer, pAllocation, driverId, index, false, offset, &p[1]);
    *ppCursor = p + 2;
    return header;
}

uint32_t stateStageType(const STM_SHADER_STATE_EXC *pState)
{
    const STM_SHADER_EXC *shader = pState->pShader;
    // A bound shader's own type goes before the type of the state.
    return shader && shader->pInfo ? shaderType(shader->pInfo) : pState->type;
}

}  // namespace

uint32_t stmUpdateRecompileImmConstBuffer(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState,
                                          uint32_t **ppCursor)
{
    const uint32_t type = stateStageType(pState);
    if (!ppCursor || !*ppCursor || !stmIsStageType(type))
        return 0;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, type);
    MM_ALLOCATION_EXC *target = &pState->immediateConstants;
    uint32_t offset = 0;
    if (!blockPools(pServer)) {
        // The fixed allocation keeps its address, so the L2 cache may still hold the old constants
        // and has to drop them after the copy. The pool branch writes to a newly taken block and
        // skips this step.
        stmiCopyFromHost_exc(pServer, target, 0, pState->icbImage, STM_IMMEDIATE_CONSTANT_SIZE,
                             ppCursor);
        stmInvalidateSpL2Cache_exc(pServer, target, STM_IMMEDIATE_CONSTANT_SIZE, 0, ppCursor);
    } else {
        STM_BLOCKPOOL_EXC *pool = constantPool(pServer);
        const uint32_t block =
            stmGetNextBlockIdx_exc(pServer, pool, static_cast<uint32_t>(pState->icbBlockClass), 1);
        // Without a free block the register keeps naming the previous constants, and the 0 tells
        // the caller that nothing was bound.
        if (block == STM_BLOCK_NONE)
            return 0;
        target = &pool->allocation;
        offset = block * STM_BLOCK_SIZE;
        // A mapped pool is written directly by the CPU and needs no commands; otherwise the copy
        // goes through the command stream.
        if (pool->pMapped)
            std::memcpy(pool->pMapped + offset, pState->icbImage, STM_IMMEDIATE_CONSTANT_SIZE);
        else
            stmiCopyFromHost_exc(pServer, target, offset, pState->icbImage,
                                 STM_IMMEDIATE_CONSTANT_SIZE, ppCursor);
    }
    const uint32_t header = stmRegisterSet(
        stage->registerBlock, (stage->firstConstantBufferRegister + STM_CB_IMMEDIATE_SLOT) & 0xff);
    return putAddress(pServer, ppCursor, header, target, offset, stage->constantDriverId,
                      STM_CB_IMMEDIATE_SLOT);
}

namespace {

// Registers in the constant area are 16 bytes each. The booleans begin behind 256 float registers,
// at byte 4096, and the integers 16 registers later.
constexpr uint32_t kBoolConstantRegister = 256;
constexpr uint32_t kIntConstantRegister = 272;

// Copies of one constant group's default values into the constant area.
void copyGroupDefaults(DUZ2Server_exc *pServer, const STM_SHADER_EXC *pShader, uint32_t group,
                       HWMARG_VIDMEMCOPY_EXC &request, uint64_t base, uint32_t **ppCursor)
{
    const uint32_t registers = pShader->defaultRegisters[group];
    const auto values = pShader->pInfo->constDefaults[group];
    auto copy = [&](uint32_t first, uint32_t count, uint32_t bytes, uint32_t destinationRegister) {
        // Destination offsets are in bits from the start of the image: boolean 3 is register 259,
        // so byte 4144. The request is reused, which means every changing field has to be set
        // again for each copy.
        request.buf.dstBitOffset = static_cast<uint32_t>(base + uint64_t{destinationRegister} * 16 * 8);
        request.buf.srcHostAddress = reinterpret_cast<uintptr_t>(values[first]);
        request.buf.srcInHost = 1;
        request.buf.lengthBits = uint64_t{count} * bytes * 8;
        hwmVidMemCopy_exc(pServer, &request, ppCursor);
    };
    for (uint32_t k = 0; k < SCM_CONST_GROUP_REGS;) {
        if (!(registers >> k & 1)) {
            ++k;
            continue;
        }
        if (group == SCM_CONST_GROUP_BOOL) {
            // Only four bytes are copied for a boolean, though each has a 16-byte register in the
            // area, so booleans can't be joined into one copy.
            copy(k, 1, 4, kBoolConstantRegister + k);
            ++k;
        } else if (group == SCM_CONST_GROUP_INT) {
            copy(k, 1, 16, kIntConstantRegister + k);
            ++k;
        } else {
            // Neighbouring float registers are joined into one copy: the register mask 0x72 gives
            // one copy for register 1 and one for registers 4 to 6.
            uint32_t run = 0;
            while (k + run < SCM_CONST_GROUP_REGS && (registers >> (k + run) & 1))
                ++run;
            copy(k, run, 16, SCM_CONST_GROUP_REGS * group + k);
            k += run;
        }
    }
}

}  // namespace

int stmUpdateDefCbImage_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader,
                            HWMARG_VIDMEMCOPY_EXC *pCopy, uint32_t **ppCursor)
{
    const uint32_t groups = pShader->defaultConstantMask;
    if (!groups)
        return 0;
    uint32_t copies = 0;
    // Counts registers, not copies. That is an upper limit, because runs of float registers are
    // joined later.
    for (uint32_t g = 0; g < SCM_CONST_DEFAULT_GROUPS; ++g)
        copies += (groups >> g & 1) ? bitCount(pShader->defaultRegisters[g]) : 0;
    DUZ2CommandSpace space(pServer, ppCursor, 50 * pShader->pInfo->constUsedCount + 64, 1, copies);
    if (!space.granted())
        return kNoSpace;
    HWMARG_VIDMEMCOPY_EXC request = *pCopy;
    // Works on its own copy of the request, so the caller's stays as it was. The base offset is
    // read from the original, since copyGroupDefaults overwrites the field in the copy.
    request.flags &= static_cast<uint8_t>(~HWM_COPY_2D);
    const uint64_t base = pCopy->buf.dstBitOffset;
    for (uint32_t g = 0; g < SCM_CONST_DEFAULT_GROUPS; ++g)
        if (groups >> g & 1)
            copyGroupDefaults(pServer, pShader, g, request, base, space.cursor());
    space.release();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Descriptor tables

namespace {

// Words of the copy engine's descriptor copy ahead of the data it carries.
template <size_t N>
constexpr uint32_t headWords(const uint32_t (&)[N])
{
    // Takes the length from the template array itself, so the offset of the carried data follows
    // when the template changes.
    return N;
}

// Carries the staged descriptors of slots [first, first + count) inline into a table;
// the address of the first carried descriptor in the command buffer.
uint32_t *uploadRun(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pTable, uint32_t first, uint32_t count,
                    uint32_t **ppCursor)
{
    STM_SHARP_STAGING_EXC &staging = pServer->sharpStaging;
    // The source record lives on this function's stack and is passed by address, which works
    // because the descriptors are carried into the command buffer during the call.
    HWM_SHARP_SOURCE_EXC source{&staging.pData[first], &staging.counters[first], count};
    HWMARG_VIDMEMCOPY_EXC request{};
    request.buf.pDstAllocation = pTable;
    request.buf.dstBitOffset = first * STM_SHARP_BYTES * 8;
    request.buf.srcHostAddress = reinterpret_cast<uintptr_t>(&source);
    request.buf.srcInHost = 1;
    request.buf.lengthBits = uint64_t{count} * STM_SHARP_BYTES * 8;
    // The packet's start is remembered before the copy moves the cursor; the descriptors then
    // begin right behind the packet's head, where the callers relocate addresses inside them.
    uint32_t *packet = *ppCursor;
    hwmHostSharpCopy_exc(pServer, &request, ppCursor);
    return packet + headWords(pServer->templates.ceHostCopySharp);
}

// After a run: the copy engine's write is waited for, and without block pools the
// shader L2 cache drops the rewritten bytes.
void finishRun(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pTable, uint32_t first, uint32_t count,
               uint32_t **ppCursor)
{
    hwmSendInternalFenceWaitPair_exc(pServer, CSP_CE, W_CSP_CE_MXU, ppCursor);
    if (!blockPools(pServer))
        stmInvalidateSpL2Cache_exc(pServer, pTable, count * STM_SHARP_BYTES, first * STM_SHARP_BYTES,
                                   ppCursor);
}

// With block pools the whole table moves into a run of blocks of its class; the table
// address then names that run. Without them, or without a free run, the table itself.
struct TableAddress {
    MM_ALLOCATION_EXC *pAllocation;
    uint32_t offset;
};

TableAddress pooledTable(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pTable, uintptr_t blockClass,
                         uint32_t blocks, uint32_t bytes, uint32_t **ppCursor)
{
    if (!blockPools(pServer))
        return {pTable, 0};
    STM_BLOCKPOOL_EXC *pool = descriptorPool(pServer);
    const uint32_t block =
        stmGetNextBlockIdx_exc(pServer, pool, static_cast<uint32_t>(blockClass), blocks);
    if (block == STM_BLOCK_NONE)
        return {pTable, 0};
    // The pool copy is taken from the table in video memory, so it must come after the runs have
    // been written and waited for; it then also holds the descriptors that didn't change.
    HWMARG_VIDMEMCOPY_EXC request{};
    request.buf.pSrcAllocation = pTable;
    request.buf.pDstAllocation = &pool->allocation;
    request.buf.dstBitOffset = block * STM_BLOCK_SIZE * 8;
    request.buf.lengthBits = uint64_t{bytes} * 8;
    hwmDescSharpCopy_exc(pServer, &request, ppCursor);
    return {&pool->allocation, block * STM_BLOCK_SIZE};
}

void finishTable(DUZ2Server_exc *pServer, const STM_SHADER_STATE_EXC *pState, const TableAddress &table,
                 uint32_t reg, MM_DRIVERID_EXC driverId, uint32_t **ppCursor)
{
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, pState->type);
    putAddress(pServer, ppCursor, stmRegisterSet(stage->registerBlock, reg), table.pAllocation,
               table.offset, driverId, 0);
    // The stage's tables count as up to date once the address is written. The sampler and the
    // resource table share this one bit.
    pServer->descriptorDirtyMask &= ~(1u << stageIndex(pState->type));
}

// Runs of consecutive slots among `slots` (bit i: slot i takes part), lowest first.
template <typename Run>
void forEachRun(const uint32_t *slots, uint32_t count, Run run)
{
    for (uint32_t i = 0; i < count;) {
        if (!(slots[i / 32] >> (i % 32) & 1)) {
            ++i;
            continue;
        }
        uint32_t length = 1;
        // A run may cross from one mask word into the next: slots 31 and 32 form one run. For the
        // mask 0x16 the calls are (1, 2) and (4, 1).
        while (i + length < count && (slots[(i + length) / 32] >> ((i + length) % 32) & 1))
            ++length;
        run(i, length);
        i += length;
    }
}

}  // namespace

int stmUpdateSSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState, uint32_t **ppCursor)
{
    if (!stmIsStageType(pState->type) || !ppCursor || !*ppCursor)
        return kInvalidArgument;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, pState->type);
    STM_SHARP_STAGING_EXC &staging = pServer->sharpStaging;
    // The staging area belongs to the server and is shared by both table updates, so pointers left
    // by the previous one must go first.
    std::memset(&staging, 0, sizeof(staging));
    uint32_t carried = 0;
    for (uint32_t i = 0; i < STM_SSHARP_SLOTS; ++i) {
        uint32_t *sampler = pState->samplers[i];
        if (!(pState->sSharpDirty >> i & 1) || !sampler)
            continue;
        const MM_ALLOCATION_EXC *border = pState->borderColors[i];
        // The border colour's address goes into the sampler record itself, in units of 256 bytes
        // and 24 bits wide; without a border colour the field becomes 0.
        setBits(sampler[1], fieldMask(0, 24), border ? border->kernelWord >> 8 : 0);
        staging.pData[i] = reinterpret_cast<const uint8_t *>(sampler);
        carried |= 1u << i;
    }
    forEachRun(&carried, STM_SSHARP_SLOTS, [&](uint32_t first, uint32_t count) {
        uint32_t *data = uploadRun(pServer, &pState->sSharpTable, first, count, ppCursor);
        for (uint32_t k = 0; k < count; ++k) {
            const MM_ALLOCATION_EXC *border = pState->borderColors[first + k];
            // Each descriptor is four dwords, and the border address is in its second, so sampler
            // k of the run has it at data[4k + 1]. The slot number goes along as the relocation's
            // index.
            if (border)
                DUZ2AddAddressAt(pServer, border, stage->borderColorDriverId, first + k, false, 0,
                                 &data[4 * k + 1]);
        }
        finishRun(pServer, &pState->sSharpTable, first, count, ppCursor);
    });
    const TableAddress table = pooledTable(pServer, &pState->sSharpTable, pState->sSharpBlockClass, 1,
                                           STM_SSHARP_TABLE_SIZE, ppCursor);
    finishTable(pServer, pState, table, stage->sTableRegister, stage->sTableDriverId, ppCursor);
    // Clears all bits, also those of slots without a sampler, which were never carried; binding a
    // sampler there has to mark the slot again.
    pState->sSharpDirty = 0;
    return 0;
}

int stmUpdateTSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState, uint32_t **ppCursor)
{
    if (!stmIsStageType(pState->type) || !ppCursor || !*ppCursor)
        return kInvalidArgument;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, pState->type);
    const STM_SHADER_EXC *shader = pState->pShader;
    // Without a bound shader no slot counts as used: nothing is carried and the dirty bits stay,
    // but the table's address is still written.
    const uint32_t *used = shader && shader->pInfo ? shader->pInfo->usedTSharpMask : nullptr;
    STM_SHARP_STAGING_EXC &staging = pServer->sharpStaging;
    std::memset(&staging, 0, sizeof(staging));
    uint32_t carried[STM_TSHARP_SLOTS / 32] = {};
    for (uint32_t w = 0; w < STM_TSHARP_SLOTS / 32 && used; ++w) {
        // A slot is carried only when it is both changed and used. Changed slots that this shader
        // doesn't use stay marked, so a later shader that reads them gets them uploaded then.
        carried[w] = pState->tSharpDirty[w] & used[w];
        pState->tSharpDirty[w] &= ~used[w];
    }
    // Fills in all bound views, not just the carried ones. A carried slot without a view keeps the
    // null pointer from the clearing above.
    for (uint32_t i = 0; i < STM_TSHARP_SLOTS; ++i)
        if (pState->views[i])
            staging.pData[i] =
                reinterpret_cast<const uint8_t *>(rmShaderResourceTSharp(pState->views[i]));
    forEachRun(carried, STM_TSHARP_SLOTS, [&](uint32_t first, uint32_t count) {
        uint32_t *data = uploadRun(pServer, &pState->tSharpTable, first, count, ppCursor);
        for (uint32_t k = 0; k < count; ++k) {
            const RM_SHADERRESOURCE_VIEW_EXC *view = pState->views[first + k];
            const RM_RESOURCE_EXC *resource = view ? view->header.resource : nullptr;
            // The resource's address is in the first dword of each descriptor. Views without a
            // resource or without memory get no relocation and keep the value their descriptor
            // holds.
            if (resource && resource->allocations && resource->allocationCount)
                DUZ2AddAddressAt(pServer, resource->allocations, stage->resourceDriverId, first + k,
                                 false, 0, &data[4 * k]);
        }
        finishRun(pServer, &pState->tSharpTable, first, count, ppCursor);
    });
    const TableAddress table = pooledTable(pServer, &pState->tSharpTable, pState->tSharpBlockClass,
                                           pState->tSharpBlocksPerTable,
                                           pState->tSharpEntriesPerTable * STM_SHARP_BYTES, ppCursor);
    finishTable(pServer, pState, table, stage->tTableRegister, stage->tTableDriverId, ppCursor);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Shader code

namespace {

constexpr uint32_t kEndMarkBytes = 8;
// Room for both invalidations of three dwords each, with their four addresses.
constexpr uint32_t kCodeUploadDwords = 16;

// The code and its end mark into the code allocation.
int writeCode(DUZ2Server_exc *pServer, STM_SHADER_INSTANCE_EXC *pInstance)
{
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(pServer, &pInstance->codeAllocation, 0, &cpu);
    // The mapping itself is the test, as a null pointer must not be written to; a status that
    // isn't an error is then turned into one.
    if (!cpu)
        return status < 0 ? status : kNoSpace;
    auto *bytes = static_cast<uint8_t *>(cpu);
    if (pInstance->code)
        std::memcpy(bytes, pInstance->code, pInstance->codeLength);
    // The mark follows the last code byte directly, in the 8 extra bytes the allocation was given.
    // It is written even when there is no code to copy.
    std::memset(bytes + pInstance->codeLength, 0xff, kEndMarkBytes);
    return mmiUnlockAllocation_exc(pServer, &pInstance->codeAllocation);
}

// The instruction and shader L2 caches drop what they hold of the code.
int invalidateCode(DUZ2Server_exc *pServer, STM_SHADER_INSTANCE_EXC *pInstance, uint32_t type,
                   uint32_t **ppCursor)
{
    // With no cursor the commands get space of their own, and the content flag is switched for
    // just that time. It is set back on failure too, so later commands aren't affected.
    const bool own = !ppCursor;
    if (own)
        ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, ppCursor, kCodeUploadDwords, 2, 4);
    int status = kNoSpace;
    if (space.granted()) {
        MM_ALLOCATION_EXC *code = &pInstance->codeAllocation;
        stmInvalidateEuL1ICache_exc(pServer, code, type, pInstance->codeLength, 0, space.cursor());
        stmInvalidateSpL2Cache_exc(pServer, code, pInstance->codeLength, 0, space.cursor());
        space.release();
        status = 0;
    }
    if (own)
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    return status;
}

int uploadCode(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo, uint32_t **ppCursor)
{
    STM_SHADER_INSTANCE_EXC *instance = pInfo->instance;
    int status = 0;
    // Existing memory is reused, which assumes that changed code is no longer than the code the
    // allocation was made for.
    if (!hasAllocation(instance->codeAllocation)) {
        status = stmCreateShaderInstanceVidMem_exc(pServer, pInfo);
        if (status < 0)
            return status;
    }
    status = writeCode(pServer, instance);
    if (status < 0)
        return status;
    instance->codeChanged = 0;
    return invalidateCode(pServer, instance, shaderType(pInfo), ppCursor);
}

uint32_t *codeAddressPair(STM_SHADER_INSTANCE_EXC *pInstance, uint32_t type)
{
    // Compute and pixel instances keep the address in fields of their own, and their register
    // generators read exactly those; a mismatch here would send a stale address.
    if (type == STM_SHADER_TYPE_CS)
        return pInstance->csCodeAddress;
    if (type == STM_SHADER_TYPE_PS)
        return pInstance->psCodeAddress;
    return pInstance->codeAddress;
}

}  // namespace

int stmSetVidmemCode_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo, uint32_t **ppCursor)
{
    STM_SHADER_INSTANCE_EXC *instance = pInfo->instance;
    if (!instance)
        return kInvalidArgument;
    int status = 0;
    // Code is uploaded once and again only when it is marked as changed; otherwise no commands are
    // written.
    if (!hasAllocation(instance->codeAllocation) || instance->codeChanged) {
        status = uploadCode(pServer, pInfo, ppCursor);
        if (status < 0)
            return status;
    }
    const uint32_t type = shaderType(pInfo);
    if (stmIsStageType(type)) {
        // The address is refreshed on each call, even without an upload, because the instance
        // register words copy it from here.
        uint32_t *pair = codeAddressPair(instance, type);
        pair[0] = instance->codeAllocation.kernelWord;
        pair[1] = 0;
    }
    return status;
}
