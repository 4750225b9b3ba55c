/*
 * Chooses the code that fits a pixel shader's inputs and puts it, with its constant buffers, into
 * the command stream. stmAsInitCode_exc comes first: it fetches the code table, prepares the
 * default commands and creates the instance cache. For a shader, stmAsGenerateAttribCb_exc
 * condenses the input map into masks and flags, stmAsTranslateAttribCbToCodeStateKey_exc packs
 * them into the code key, and stmSetAsVidmemCode_exc looks up that key or falls back on a default.
 * stmAsInitCb_exc creates two fixed constant buffers, which stmAsInitCbCmd_exc binds. The shared
 * state lives in the server object.
 */
#include "core/stm_ashader_exc.h"

#include <cstddef>
#include <cstring>

#include "core/Server_exc.h"

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);

constexpr uint32_t kAsCountSubCode = 32;
constexpr STM_SSAS_CODE_REGS_EXC kAsCodeRegs{0x3000442c, 0x31004428};

// The default commands, by record: kind 3, kind 3 with the variant bit, kind 2, kind 1.
constexpr uint32_t kDefaultKind3 = 0;
constexpr uint32_t kDefaultKind3Variant = 1;
constexpr uint32_t kDefaultKind2 = 2;
constexpr uint32_t kDefaultKind1 = 3;

constexpr uint32_t kOnOffHeaders[STM_AS_ONOFF_WRITES] = {0x31004400, 0x31004800};
constexpr uint32_t kOnOffBits[STM_AS_ONOFF_WRITES] = {31, 29};

// The same header as the second one of kAsCodeRegs, so both writes reach one register; the mask
// confines this one to bits 20-25.
constexpr uint32_t kOutSizeHeader = 0x31004428;
constexpr uint32_t kOutSizeMask = 0x03f00000;

constexpr uint8_t kKeyVideoDevice = 1u << 3;
constexpr uint8_t kKeyManyAttributes = 1u << 0;
constexpr uint8_t kKeyFlag5 = 1u << 2;

// ---------------------------------------------------------------------------------------
// The pixel shader's inputs

constexpr uint32_t kUsageTexCoord = SCM_USAGE_TEXCOORD;
constexpr uint32_t kUsageColor = SCM_USAGE_COLOR;
constexpr uint32_t kUsageUndefined = 27;
constexpr uint32_t kUsagePointCoord = 54;
// Inputs the stage does not interpolate as attributes: position, primitive id, front
// face and the position's w and z.
constexpr uint32_t kNotAttributes[] = {SCM_USAGE_POSITION, SCM_USAGE_PRIMITIVE_ID, SCM_USAGE_FRONT_FACE,
                                       SCM_USAGE_POSITION_W, SCM_USAGE_POSITION_Z};
constexpr uint32_t kVersionPs40 = 0xffff0400;
constexpr uint32_t kVersionPs1x = 0xffff01ff;  // the last version of the first shader models
constexpr uint32_t kVersionPs3x = 0xffff03ff;
constexpr uint32_t kTexCoordIndexFirst = 8;
constexpr uint32_t kTexCoordIndexLast = 16;
constexpr uint32_t kTexCoords = 16;
constexpr uint32_t kAttributeSlots = 32;

// Attribute-description flags.
constexpr uint8_t kFlagColor = 1u << 5;
// Attribute-buffer key flags.
constexpr uint8_t kKeyNoColor0 = 1u << 0;
constexpr uint8_t kKeySelectors = 1u << 3;

bool declared(const IO_MAP_ENTRY_EXC &entry)
{
    return (entry.laneFlags & SCM_IO_USED) != 0;
}

bool declaredWith(const IO_MAP_ENTRY_EXC &entry, uint32_t usage)
{
    return declared(entry) && entry.usage == usage;
}

// Usage counts only for declared components, so an undeclared one is refused before its usage is
// compared.
bool isAttribute(const IO_MAP_ENTRY_EXC &entry)
{
    if (!declared(entry))
        return false;
    for (uint32_t usage : kNotAttributes)
        if (entry.usage == usage)
            return false;
    return true;
}

// What one input register's components say.
struct InputRegister {
    const IO_MAP_ENTRY_EXC *c = nullptr;  // the four components
    const IO_MAP_ENTRY_EXC *first = nullptr;  // the first declared component
    bool attribute = false;  // a component the stage interpolates
    bool marked = false;     // such a component with bit 4
    bool marked7 = false;    // such a component with bit 7
    uint32_t slotBit = 0;    // its attribute slot, 0 beyond the 32 slots

    bool any(uint32_t usage) const
    {
        for (uint32_t k = 0; k < 4; ++k)
            if (declaredWith(c[k], usage))
                return true;
        return false;
    }
};

InputRegister inputRegister(const IO_MAP_ENTRY_EXC *pComponents)
{
    InputRegister r;
    r.c = pComponents;
    for (uint32_t k = 0; k < 4; ++k) {
        const IO_MAP_ENTRY_EXC &entry = pComponents[k];
        // The first declared component is kept even if it is one the stage does not interpolate,
        // because it supplies the slot of the register.
        if (declared(entry) && !r.first)
            r.first = &entry;
        if (!isAttribute(entry))
            continue;
        r.attribute = true;
        r.marked |= (entry.laneFlags & SCM_IO_KIND_MARK) != 0;
        r.marked7 |= (entry.laneFlags & SCM_IO_MAPPED) != 0;
    }
    // Locations count components, four to a slot: location 13 lies in slot 3 and gives bit 0x8.
    // The limit keeps the shift within 32 bits. A register beyond it has slotBit 0, so it changes
    // no mask but is still counted.
    if (r.first && r.first->location / 4 < kAttributeSlots)
        r.slotBit = 1u << (r.first->location / 4);
    return r;
}

bool texCoordRequested(uint32_t mask, uint32_t index)
{
    // The index is tested first, so that a large one never reaches the shift.
    return index < kTexCoords && (mask >> index & 1);
}

// The third mask on the video device: texture coordinates the key asks for, and the
// point coordinate; colours go into the fourth mask.
void videoMasks(const InputRegister &r, uint32_t version, const STM_ASHADER_ATTRIBCB_STATEKEY_EXC *pKey,
                STM_ASHADER_ATTRIBCB_EXC *pBuffer)
{
    // Component 0 alone decides whether a texture coordinate was asked for; the point coordinate
    // and colours are looked for in all four components.
    const IO_MAP_ENTRY_EXC &c0 = r.c[0];
    const uint32_t t = pKey->texCoordMask;
    if (t) {
        // For kVersionPs40 the coordinates appear under usage 27 with indices 8 to 16, so index 10
        // is checked against bit 2 of the mask. Other versions use the texture-coordinate index
        // directly.
        const bool requested =
            version == kVersionPs40
                ? declaredWith(c0, kUsageUndefined) && c0.usageIndex >= kTexCoordIndexFirst &&
                      c0.usageIndex <= kTexCoordIndexLast &&
                      texCoordRequested(t, c0.usageIndex - kTexCoordIndexFirst)
                : declaredWith(c0, kUsageTexCoord) && texCoordRequested(t, c0.usageIndex);
        if (requested)
            pBuffer->thirdMask |= r.slotBit;
    }
    if (r.any(kUsagePointCoord))
        pBuffer->thirdMask |= r.slotBit;
    if (r.any(kUsageColor)) {
        pBuffer->flags |= kFlagColor;
        pBuffer->fourthMask |= r.slotBit;
    }
}

// The third mask on other devices: texture coordinate 0 (any texture coordinate for the
// first shader models) in component 0 or 1.
void otherMasks(const InputRegister &r, uint32_t version, STM_ASHADER_ATTRIBCB_EXC *pBuffer)
{
    bool texCoord = false;
    for (uint32_t k = 0; k < 2; ++k)
        texCoord |= declaredWith(r.c[k], kUsageTexCoord) && (version <= kVersionPs1x || r.c[k].usageIndex == 0);
    if (texCoord)
        pBuffer->thirdMask |= r.slotBit;
}

void addSelector(const InputRegister &r, uint64_t selectors, STM_ASHADER_ATTRIBCB_EXC *pBuffer)
{
    // Needs r.first, which is set for a register with an interpolated component. Coordinate t
    // selects four bits of the source and slot f their place: t = 3 and f = 10 move bits 12-15 to
    // bits 8-11 of selectors[1].
    const uint32_t t = r.first->usageIndex;
    const uint32_t f = r.first->location / 4;
    // The 64-bit source has 16 four-bit selectors, so a coordinate from 16 on has none and would
    // shift out of range.
    if (t >= kTexCoords || f >= kAttributeSlots)
        return;
    pBuffer->selectors[f / 8] |= static_cast<uint32_t>(selectors >> (4 * t) & 0xf) << (4 * (f & 7));
}

// Moves a single bit to a new position and drops the rest: bitAs(0x28, 3, 1) gives 2.
uint8_t bitAs(uint32_t value, uint32_t from, uint32_t to)
{
    return static_cast<uint8_t>((value >> from & 1) << to);
}

// Gives null for a kind other than 1 to 3, in which case the caller emits nothing.
const STM_ASHADER_CODE_HWCMD_EXC *asDefault(const DUZ2Server_exc *pServer, const STM_ASHADER_CODE_STATEKEY_EXC &key)
{
    switch (key.mode & STM_AS_KEY_KIND_MASK) {
    case 1:
        return &pServer->asDefaultCode[kDefaultKind1];
    case 2:
        return &pServer->asDefaultCode[kDefaultKind2];
    case 3:
        return &pServer->asDefaultCode[key.mode & STM_AS_KEY_VARIANT ? kDefaultKind3Variant : kDefaultKind3];
    default:
        return nullptr;
    }
}

constexpr uint32_t kUnboundSlot0 = 0x30004430;
constexpr uint32_t kUnboundSlot2 = 0x30004438;

}  // namespace

int stmAsInitCode_exc(DUZ2Server_exc *pServer, STM_ASHADER_CODE_STATE_EXC *pState)
{
    STM_SSAS_CODE_TABLE_EXC *code = &pServer->asCode;
    const int status = stmiFetchCodeTable_exc(pServer, code, kAsCountSubCode, STM_AS_DEFAULT_CODES);
    if (status != 0)
        return status;
    // The key argument is ignored by stmAsGenerateCodeCmd_exc, so the index alone picks the
    // record. The table must therefore begin with the default records in the order of the kDefault
    // constants.
    for (uint32_t i = 0; i < STM_AS_DEFAULT_CODES; ++i)
        stmAsGenerateCodeCmd_exc(pServer, pState, i, &pServer->asDefaultCode[i]);
    // The bit is set or cleared once here. The translation of attributes into a key changes only
    // bits 0 and 2 of the flags and so leaves it as it is.
    if (pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO)
        pState->flags |= kKeyVideoDevice;
    else
        pState->flags &= static_cast<uint8_t>(~kKeyVideoDevice);
    code->pCache = utlCreateInstanceCache(sizeof(STM_ASHADER_CODE_INSTANCE_EXC),
                                          sizeof(STM_ASHADER_CODE_STATEKEY_EXC), 64, 8, 0);
    // If the cache cannot be created, the table fetched above is destroyed too, so that a failed
    // call does not leave it behind.
    if (!code->pCache) {
        stmiDestroyCodeTable_exc(code);
        return kOutOfMemory;
    }
    return 0;
}

void stmAsInitOnOffCmd_exc(DUZ2Server_exc *pServer)
{
    stmiInitOnOffCmd_exc(pServer->asOnOff.on, pServer->asOnOff.off, kOnOffHeaders, kOnOffBits,
                         STM_AS_ONOFF_WRITES);
}

int stmAsInitOutSize_exc(DUZ2Server_exc *, STM_ASHADER_OUTSIZE_STATE_EXC *pState)
{
    pState->key = 0xffffffff;
    pState->outSize.header = kOutSizeHeader;
    // Bits already in the mask are kept, so the state has to arrive with a defined mask.
    pState->outSize.mask |= kOutSizeMask;
    return 0;
}

void stmAsGenerateCodeCmd_exc(DUZ2Server_exc *pServer, const STM_ASHADER_CODE_STATEKEY_EXC *, uint32_t index,
                              STM_ASHADER_CODE_HWCMD_EXC *pCommand)
{
    stmiGenerateCodeCmd_exc(&pServer->asCode, index, kAsCodeRegs, pCommand);
}

void stmAsGenerateAttribCb_exc(DUZ2Server_exc *pServer, const STM_SHADER_INFO_EXC *pInfo,
                               STM_ASHADER_ATTRIBCB_EXC *pBuffer, const STM_ASHADER_ATTRIBCB_STATEKEY_EXC *pKey,
                               const uint64_t *pSelectors)
{
    *pBuffer = {};
    // The buffer has been cleared by now, so a null info or instance leaves it with no attributes
    // and empty masks.
    const STM_SHADER_INSTANCE_EXC *instance = pInfo ? pInfo->instance : nullptr;
    if (!instance)
        return;
    const uint8_t flags3 = instance->key[STM_PS_KEY_FLAGS3];
    const uint32_t flagWord = instance->key[STM_PS_KEY_FLAGS0];
    const bool selectors = pSelectors && (pKey->flags & kKeySelectors);
    // Bits 0-3 later become the upper half of the key's mode, and bit 5, added by videoMasks,
    // becomes bit 2 of its flags; bit 4 does not go into the key. A flags3 of 0x28 sets bits 0 and
    // 1 here.
    pBuffer->flags = static_cast<uint8_t>(bitAs(flags3, 5, 0) | bitAs(flags3, 3, 1) | bitAs(flagWord, 0, 2) |
                                          bitAs(instance->psFlag, 0, 3) | (selectors ? 1u << 4 : 0));
    const uint32_t version = pInfo->shaderVersion;
    const bool video = pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO;
    for (const auto &components : instance->inputMap.entries) {
        const InputRegister r = inputRegister(components);
        // A register without interpolated components, such as one with only the position, is
        // neither counted nor entered in a mask. This test also guarantees the r.first that
        // addSelector reads.
        if (!r.attribute)
            continue;
        // Keeps a colour register out of the first two masks when the key says so. It is still
        // counted and can still enter the other masks.
        const bool noColor0 = components[0].usage == kUsageColor && (pKey->flags & kKeyNoColor0);
        if (!noColor0 && r.marked) {
            pBuffer->firstMask |= r.slotBit;
            // The second mask is set only inside the first, so it is a subset of it; the
            // translation into codes 1 to 3 builds on that.
            if (r.marked7)
                pBuffer->secondMask |= r.slotBit;
        }
        if (video)
            videoMasks(r, version, pKey, pBuffer);
        else
            otherMasks(r, version, pBuffer);
        if (selectors && version <= kVersionPs3x && r.any(kUsageTexCoord))
            addSelector(r, *pSelectors, pBuffer);
        ++pBuffer->count;
    }
}

void stmAsTranslateAttribCbToCodeStateKey_exc(DUZ2Server_exc *, const STM_ASHADER_ATTRIBCB_EXC *pBuffer,
                                              STM_ASHADER_CODE_STATEKEY_EXC *pKey)
{
    // The codes are added with OR below, so those of an earlier shader must be cleared first.
    std::memset(pKey->attributes, 0, sizeof(pKey->attributes));
    const uint32_t count = pBuffer->count < STM_AS_KEY_ATTRIBUTES ? pBuffer->count : STM_AS_KEY_ATTRIBUTES;
    for (uint32_t i = 0; i < count; ++i) {
        // Each attribute takes two bits, four to a byte: 1 when it is not in the first mask, 2
        // when it is in the first only, 3 when it is in both. Attribute 5 with code 2 adds 2 << 2
        // = 8 to attributes[1]. Entries past the count stay 0.
        const uint32_t code = !(pBuffer->firstMask >> i & 1) ? 1 : !(pBuffer->secondMask >> i & 1) ? 2 : 3;
        pKey->attributes[i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
    }
    // Attributes beyond the room in the key have no code of their own; bit 0 records that there
    // were more.
    pKey->flags = static_cast<uint8_t>((pKey->flags & ~(kKeyManyAttributes | kKeyFlag5)) |
                                       (pBuffer->count > STM_AS_KEY_ATTRIBUTES ? kKeyManyAttributes : 0) |
                                       bitAs(pBuffer->flags, 5, 2));
    // The lower half is preserved because it holds the kind by which asDefault picks a command.
    pKey->mode = static_cast<uint8_t>((pKey->mode & 0x0f) | (pBuffer->flags & 0x0f) << 4);
}

int stmSetAsVidmemCode_exc(DUZ2Server_exc *pServer, const STM_ASHADER_CODE_STATEKEY_EXC *pKey, uint32_t,
                           uint32_t **ppCursor)
{
    // A missing cursor counts as nothing to do here, whereas stmAsInitCbCmd_exc reports it as an
    // invalid argument.
    if (!ppCursor || !*ppCursor)
        return 0;
    STM_SSAS_CODE_TABLE_EXC *code = &pServer->asCode;
    // The search by key starts behind the default records, so it is worthwhile only if the table
    // has more than those.
    const bool fastPath = pServer->options.KQGDW_AsFastPathEn && code->count > STM_AS_DEFAULT_CODES;
    uint64_t key = 0;
    // Copies the first eight bytes of the key, which must be at least that long, without requiring
    // it to be aligned as a 64-bit number.
    std::memcpy(&key, pKey, sizeof(key));
    const STM_SSAS_CODE_HWCMD_EXC *command =
        stmiCachedCodeCmd_exc(code, pKey, sizeof(*pKey), kAsCodeRegs, [&](const STM_SSAS_CODE_TABLE_EXC *table) {
            return fastPath ? stmiFindCodeRecord_exc(table, STM_AS_DEFAULT_CODES, key) : -1;
        });
    // A key without a command of its own gets the default of its kind. If its kind has none
    // either, nothing is emitted and the result is still 0.
    if (!command)
        command = asDefault(pServer, *pKey);
    if (command)
        stmiEmitCodeCmd_exc(command, ppCursor);
    return 0;
}

int stmAsAttribCbNeedUpdate_exc(DUZ2Server_exc *pServer, const STM_ASHADER_ATTRIBCB_STATEKEY_EXC *pKey,
                                STM_SSAS_CB_SELECTOR_EXC *pSelector, STM_ASHADER_ATTRIBCB_INSTANCE_EXC **ppInstance)
{
    // stmiCbNeedUpdate_exc receives only the size of the data and hands back an untyped pointer
    // that is cast below. These checks pin the layout of the instance: info, then data, then
    // command, without gaps.
    static_assert(offsetof(STM_ASHADER_ATTRIBCB_INSTANCE_EXC, data) == sizeof(STM_SSAS_CB_INFO));
    static_assert(offsetof(STM_ASHADER_ATTRIBCB_INSTANCE_EXC, command) ==
                  sizeof(STM_SSAS_CB_INFO) + sizeof(STM_ASHADER_ATTRIBCB_EXC));
    void *instance = nullptr;
    const int made = stmiCbNeedUpdate_exc(pServer, pKey, pSelector, sizeof(STM_ASHADER_ATTRIBCB_EXC), &instance);
    *ppInstance = static_cast<STM_ASHADER_ATTRIBCB_INSTANCE_EXC *>(instance);
    return made;
}

int stmAsInitCb_exc(DUZ2Server_exc *pServer)
{
    STM_SSAS_CB_SLOTS_EXC &slots = pServer->asCbSlots;
    if (pServer->options.KQGDW_BLOCKPOOL)
        for (uint32_t slot : {0u, 1u, 3u})
            slots.blockClasses[slot] = stmRegisterBlockPool_exc(pServer, &pServer->blockPools.constantPool, 1);
    // Slots 1 and 3 point to buffers inside the server object, while 0 and 2 start empty. The slot
    // numbers must agree with those given to stmiCreateCb_exc below and with the order in
    // stmAsInitCbCmd_exc.
    slots.pBuffers[0] = nullptr;
    slots.pBuffers[1] = &pServer->asCb1;
    slots.pBuffers[2] = nullptr;
    slots.pBuffers[3] = &pServer->asCb2;

    int status = stmiCreateCb_exc(pServer, &pServer->asCb1, STM_STAGE_TYPE_AS, 1, sizeof(uint32_t));
    if (status != 0)
        return status;
    const uint32_t video = pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO ? 1 : 0;
    // The single word of this buffer is 1 on the video device and 0 elsewhere. It goes into the
    // host copy after the buffer is created and before stmSsAsInitCb_exc is called on it.
    std::memcpy(pServer->asCb1.pHostCopy, &video, sizeof(video));
    status = stmSsAsInitCb_exc(pServer, &pServer->asCb1);
    if (status != 0)
        return status;
    // A failure from here on returns at once and leaves asCb1 as created.
    status = stmiCreateCb_exc(pServer, &pServer->asCb2, STM_STAGE_TYPE_AS, 3, sizeof(uint32_t));
    if (status != 0)
        return status;
    return stmSsAsInitCb_exc(pServer, &pServer->asCb2);
}

int stmAsInitCbCmd_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    if (!ppCursor || !*ppCursor)
        return kInvalidArgument;
    // Writes the four slots in ascending order, 0 and 2 as having no buffer, so that the commands
    // match the table stmAsInitCb_exc set up. That function has to run earlier, since its buffers
    // are bound here.
    stmiPutNoCb_exc(kUnboundSlot0, ppCursor);
    stmSsAsSetCb_exc(pServer, &pServer->asCb1, ppCursor);
    stmiPutNoCb_exc(kUnboundSlot2, ppCursor);
    return stmSsAsSetCb_exc(pServer, &pServer->asCb2, ppCursor);
}

void stmAsDestroyCode_exc(DUZ2Server_exc *pServer)
{
    stmiDestroyCodeTable_exc(&pServer->asCode);
}

void stmAsDestroyCb_exc(DUZ2Server_exc *pServer)
{
    // Released in the reverse of the order in which stmAsInitCb_exc creates them.
    stmiReleaseCb_exc(pServer, &pServer->asCb2);
    stmiReleaseCb_exc(pServer, &pServer->asCb1);
}
