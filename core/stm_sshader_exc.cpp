/*
 * Builds and emits the state of the Ss stage: code commands, on/off writes, output size, input
 * mapping and constant buffers. At start-up the code records are fetched from the kernel; the
 * first ones become default commands in the server, and the rest are matched against a key when
 * code is set, with the built commands cached. The init functions fill server state and have to
 * run before the functions that copy it to the command cursor. The output tables of the stage in
 * front supply the mapping words, the front-end buffer and the register masks. Buffers are filled
 * in their host copy, then uploaded, then bound.
 */
#include "core/stm_sshader_exc.h"

#include <bit>
#include <cstddef>

#include "core/Server_exc.h"
#include "core/stm_ashader_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/esc_icd_linux.h"

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);

// ---------------------------------------------------------------------------------------
// Kernel requests

constexpr uint32_t kSsCountSubCode = 30;
constexpr uint32_t kGbcSubCode = 34;

// A generic escape that only answers into `pOutput`: its status (0x80000003 for a server
// without kernel contexts, which asks no kernel).
int askKernel(DUZ2Server_exc *pServer, uint32_t subCode, void *pOutput, uint32_t bytes)
{
    if (!pServer->pService)
        return kInvalidArgument;
    // The braces zero the fields not set below, so the request carries no input.
    DUZ2ARG_ESCAPE2 escape{};
    escape.pService = pServer->pService;
    escape.contextIndex = 0;
    escape.subCode = subCode;
    escape.pOutput = pOutput;
    escape.outputSize = bytes;
    return DUZ2Escape2(&escape);
}

// ---------------------------------------------------------------------------------------
// Commands

constexpr STM_SSAS_CODE_REGS_EXC kSsCodeRegs{0x30004018, 0x31004010};
constexpr STM_SSAS_CODE_REGS_EXC kGbcCodeRegs{0x3000401c, 0x31004014};
// The register count of a code command, and the GBC code's field at the same register.
constexpr uint32_t kCodeCountShift = 13;
// Bits 13 to 19. The output size uses bits 20 to 31 under the same header, so the two masked
// writes do not overlap.
constexpr uint32_t kCodeCountMask = 0x7fu << kCodeCountShift;
constexpr uint32_t kGbcFieldShift = 19;
// Bits 19 to 25 under header 0x31004014; the output count of the input mapping takes bits 26 to 31
// there.
constexpr uint32_t kGbcFieldMask = 0x7fu << kGbcFieldShift;
// Indexed like ssGbcCode: stmSetSsGbcVidmemCode_exc picks the entry, and address and field must
// belong together.
constexpr uint32_t kGbcFields[STM_SS_GBC_CODES] = {9, 6, 10};
// Compared with the whole key, so another key with the same low bits does not count as this one.
constexpr uint32_t kGbcFullKey = 19;

// A variant whose match value is one of these stands for a pair: without the variant
// flag the record after it is taken.
constexpr uint64_t kPairValues[] = {0x4127, 0x4027};
// Bits 0, 1 and 3 of a key: a key with all three may also take the variant of the key
// without bit 3.
constexpr uint32_t kRetryBits = 0xb;
constexpr uint32_t kRetryBit = 0x8;

// Entry i belongs with entry i of kOnOffBits; the two arrays must be kept in the same order.
constexpr uint32_t kOnOffHeaders[STM_SS_ONOFF_WRITES] = {0x31003400, 0x31004000, 0x31003c00};
constexpr uint32_t kOnOffBits[STM_SS_ONOFF_WRITES] = {29, 31, 31};

constexpr uint32_t kOutSizeHeader = 0x31004010;
constexpr uint32_t kOutSizeMask = 0xfff00000;
// Bits 11 and 12 of the key, which stmSsCalcOutSize_exc reads as bits 3 and 4 of the key's second
// byte.
constexpr uint32_t kOutSizeKeyBits = 0x3u << 11;

// Touches one bit and keeps the others, so the order of the calls on a byte does not matter. The
// bit must be 0 to 7.
void setFlag(uint8_t &byte, uint32_t bit, bool on)
{
    byte = static_cast<uint8_t>(on ? byte | 1u << bit : byte & ~(1u << bit));
}

uint32_t bitOf(uint32_t value, uint32_t bit)
{
    return value >> bit & 1;
}

bool isVideoDevice(const DUZ2Server_exc *pServer)
{
    return pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO;
}

// The device kinds of the Direct3D drivers.
bool isD3DDevice(const DUZ2Server_exc *pServer)
{
    return DUZ2IsOneOf(pServer->deviceKind, {0x90000, 0x90001, 0x20000});
}

// Picks the record for a key among those after the defaults, or -1 when none matches. The search
// starts behind the defaults because ssDefault serves those by kind.
int32_t ssVariant(const STM_SSAS_CODE_TABLE_EXC *pCode, uint32_t key, uint32_t variant)
{
    int32_t index = stmiFindCodeRecord_exc(pCode, STM_SS_DEFAULT_CODES, key);
    // Key 0x1b has bits 0, 1 and 3, so it is tried again as 0x13; key 0x9 lacks bit 1 and is not.
    // The exact key goes first, so its own record wins.
    if (index < 0 && (key & kRetryBits) == kRetryBits)
        index = stmiFindCodeRecord_exc(pCode, STM_SS_DEFAULT_CODES, key & ~kRetryBit);
    if (index < 0)
        return -1;
    const uint64_t value = pCode->pRecords[index].matchValue;
    const bool pair = value == kPairValues[0] || value == kPairValues[1];
    // The pair's second record must be one of the table's.
    const bool next = pair && variant == 0 && static_cast<uint32_t>(index) + 1 < pCode->count;
    return next ? index + 1 : index;
}

// The default command of a key's code kind: kinds 3, 2 and 1 in this order; null for 0.
const STM_SSHADER_CODE_HWCMD_EXC *ssDefault(const DUZ2Server_exc *pServer, uint32_t key)
{
    const uint32_t kind = key & STM_SS_CODE_KIND_MASK;
    return kind ? &pServer->ssDefaultCode[STM_SS_DEFAULT_CODES - kind] : nullptr;
}

// ---------------------------------------------------------------------------------------
// Output tables of the compiler's records

// What the stage takes of an output map's system values (the compiler's usage records):
// the position is register P; special outputs 1 to 4 are the render-target array index,
// the point size, the viewport array index and the further point-size output; the slot
// words of the clip and cull distances pack two optional registers each and their channel
// masks are the front-end words A and B.
constexpr uint32_t kUsagePosition = SCM_USAGE_POSITION;
constexpr uint32_t kSpecialOutputUsages[4] = {22, SCM_USAGE_POINT_SIZE, 23, SCM_USAGE_OUTPUT_33};
constexpr uint32_t kUsageClipDistance = 20;
constexpr uint32_t kUsageCullDistance = 21;
constexpr uint32_t kRegisterBits = 0x1f;
// Tells register 0 apart from an absent output, whose byte stays 0.
constexpr uint8_t kMappingPresent = 0x80;
// Each 16-bit half holds one register in its low five bits, with its top bit as the present mark.
constexpr uint32_t kPackedLowPresent = 1u << 15;
constexpr uint32_t kPackedHighPresent = 1u << 31;
constexpr uint32_t kOutputRegisters = 32;

// n counts from 1 to 4; 0 would index before the table.
const IO_USAGE_RECORD_EXC &specialOutput(const INPUT_MAPPING_EXC &outputs, uint32_t n)
{
    return outputs.usageRecords[kSpecialOutputUsages[n - 1]];
}

// Where the special outputs go in the first mapping word, in this order: special output
// 4 takes the place of 2 when both are present.
struct SpecialPlace {
    uint32_t output;
    uint32_t byte;
};

constexpr SpecialPlace kSpecialPlaces[] = {{2, 1}, {4, 1}, {1, 2}, {3, 3}};

// Register in bits 0 to 4, channel in bits 5 and 6, present mark in bit 7: slot 3 with channel 2
// gives 0x03 | 0x40 | 0x80 = 0xc3.
uint8_t mappingByte(const IO_USAGE_RECORD_EXC &record)
{
    return static_cast<uint8_t>((record.slot & kRegisterBits) | (record.channel & 3) << 5 |
                                kMappingPresent);
}

// Byte 0 ends up in the lowest bits. The widening to uint32_t comes before the shifts, so a byte
// with its top bit set does not shift into the sign of an int.
uint32_t packBytes(const uint8_t (&bytes)[4])
{
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// The two optional registers of a packed word into mapping bytes.
void unpackOptional(uint32_t word, uint8_t *pBytes)
{
    // For example 0x80058002 gives 0x82 from the low half and 0x85 from the high half. A half
    // without its mark leaves the byte as the caller set it.
    if (word & kPackedLowPresent)
        pBytes[0] = static_cast<uint8_t>((word & kRegisterBits) | kMappingPresent);
    if (word & kPackedHighPresent)
        pBytes[1] = static_cast<uint8_t>((word >> 16 & kRegisterBits) | kMappingPresent);
}

const STM_SHADER_INSTANCE_EXC *currentInstance(const STM_SHADER_INFO_EXC *pInfo)
{
    return pInfo ? pInfo->instance : nullptr;
}

// The output table of the stage that feeds the Ss stage.
const INPUT_MAPPING_EXC *producerOutputs(const STM_LINKAGE_INFO_EXC *pLinkage)
{
    const STM_SHADER_INSTANCE_EXC *instance = nullptr;
    if (!pLinkage)
        return nullptr;
    switch (pLinkage->producerType) {
    case STM_SHADER_TYPE_GS:
        // The GS has an output map of its own, while VS and DS share vsOutputMap. A null info, a
        // null instance or another producer type ends in a null table, which callers take as no
        // outputs.
        instance = currentInstance(pLinkage->gsInfo);
        return instance ? &instance->gsOutputMap : nullptr;
    case STM_SHADER_TYPE_VS:
        instance = currentInstance(pLinkage->vsInfo);
        break;
    case STM_SHADER_TYPE_DS:
        instance = currentInstance(pLinkage->dsInfo);
        break;
    default:
        break;
    }
    return instance ? &instance->vsOutputMap : nullptr;
}

// The linkage instance: byte i is the output register of attribute i.
struct AttributeRegisters {
    const uint8_t *bytes = nullptr;
    uint32_t count = 0;
};

// Returns a view into the cache's own storage, not a copy, so it must be used before the cache
// changes. A missing cache or an index beyond its capacity gives an empty view, and loops bounded
// by its count then do nothing.
AttributeRegisters attributeRegisters(const STM_LINKAGE_INFO_EXC *pLinkage)
{
    UTIL_INSTANCE_CACHE *cache = pLinkage ? pLinkage->instanceCache : nullptr;
    if (!cache || !cache->entries || pLinkage->instanceIndex >= cache->capacity)
        return {};
    return {static_cast<const uint8_t *>(utlGetInstance(cache, pLinkage->instanceIndex)),
            cache->instanceSize};
}

// Output registers marked in the output table's special outputs 1 and 2.
uint32_t specialRegisters(const INPUT_MAPPING_EXC *pOutputs)
{
    uint32_t mask = 0;
    // The null test sits in the loop condition, so a missing table gives an empty mask.
    for (uint32_t n = 1; pOutputs && n <= 2; ++n) {
        const IO_USAGE_RECORD_EXC &record = specialOutput(*pOutputs, n);
        // A slot of 32 or more has no bit in the mask, and shifting by it would be undefined.
        if (record.present && record.slot < kOutputRegisters)
            mask |= 1u << record.slot;
    }
    return mask;
}

// Shifting a 32-bit value by 32 is undefined, so 32 and above are answered apart. A count of 3
// gives 7, and 0 gives 0.
uint32_t lowBits(uint32_t count)
{
    return count >= 32 ? ~0u : (1u << count) - 1;
}

const INPUT_MAPPING_EXC *frontEndOutputs(const STM_SHADER_INFO_EXC *pInfo)
{
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    // A domain shader's table is taken from the shader info itself, so it works without an
    // instance; the other types need one.
    if (type == SCM_SHADER_DOMAIN)
        return &pInfo->outputMap;
    const STM_SHADER_INSTANCE_EXC *instance = currentInstance(pInfo);
    if (!instance)
        return nullptr;
    return type == SCM_SHADER_VERTEX ? &instance->vsOutputMap : &instance->gsOutputMap;
}

// ---------------------------------------------------------------------------------------
// Buffers

constexpr uint32_t kFrontEndSlot = 0;
constexpr uint32_t kViewportSlot = 1;
constexpr uint32_t kReservedSlot = 2;
constexpr uint32_t kStateSlot = 3;
// These match the Ss registers of slots 0 and 2 in the buffer code: (0 + 8) << 2 is 0x20 and (2 +
// 8) << 2 is 0x28.
constexpr uint32_t kFrontEndNone = 0x30004020;
constexpr uint32_t kReservedNone = 0x30004028;
constexpr uint32_t kViewportDepthFloat = 7;  // the eighth float of an entry
constexpr uint32_t kOneFloat = 0x3f800000;

// Viewports in the viewport buffer: one on the video and Direct3D drivers, else 16.
uint32_t viewportCount(const DUZ2Server_exc *pServer)
{
    return DUZ2IsOneOf(pServer->deviceKind, {0x90000, 0x90001, 0x20000, DUZ2_DEVICE_KIND_VIDEO}) ? 1 : 16;
}

// Must run before the buffers are created, because setting up a record copies its slot's class id.
void registerClasses(DUZ2Server_exc *pServer, uint32_t viewportBytes)
{
    STM_BLOCKPOOL_EXC *pool = &pServer->blockPools.constantPool;
    uintptr_t *classes = pServer->ssCbSlots.blockClasses;
    classes[kFrontEndSlot] = stmRegisterBlockPool_exc(pServer, pool, 1);
    // The same formula as the record's classSize, so that the class registered here and the run
    // asked for at each upload have the same size.
    classes[kViewportSlot] = stmRegisterBlockPool_exc(
        pServer, pool, std::bit_ceil((viewportBytes + STM_BLOCK_SIZE - 1) / STM_BLOCK_SIZE));
    classes[kReservedSlot] = stmRegisterBlockPool_exc(pServer, pool, 1);
    classes[kStateSlot] = stmRegisterBlockPool_exc(pServer, pool, 1);
}

void fillViewports(STM_SSAS_CB_INFO *pInfo, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // The value lands at byte 7 * 4 = 28 of each entry. The host copy must have room for count
        // entries.
        uint8_t *entry = pInfo->pHostCopy + i * STM_SS_VIEWPORT_BYTES;
        std::memcpy(entry + kViewportDepthFloat * sizeof(uint32_t), &kOneFloat, sizeof(kOneFloat));
    }
}

void fillState(const DUZ2Server_exc *pServer, STM_SSHADER_STATECB_EXC *pState)
{
    const DUZ2_OPTIONS_EXC &options = pServer->options;
    setFlag(pState->flags[0], 5, true);
    setFlag(pState->flags[0], 3, isVideoDevice(pServer));
    setFlag(pState->flags[1], 2, true);
    // Only the lowest bit of the option counts: a value of 2 leaves the flag off.
    setFlag(pState->flags[1], 4, options.KQGDW_ForceClipSpaceClipping & 1);
    setFlag(pState->flags[3], 2, true);
    setFlag(pState->flags[3], 3, isD3DDevice(pServer));
    if (isD3DDevice(pServer)) {
        setFlag(pState->flags[1], 5, options.KQGDW_ForceSetupDot4 & 1);
        // 0 and all ones are also what stmSsUpdateStateCbFeMasks_exc yields without attributes, so
        // such a call on this state would report no change.
        pState->firstMask = 0;
        pState->secondMask = 0xffffffff;
        pState->words[0] = 0xff;
        pState->words[1] = 0;
    } else {
        pState->words[0] = 127;
        pState->words[1] = 128;
    }
    pState->words[2] = options.KQGDW_SkipSsGbc;
    pState->words[4] = 0;
    pState->words[5] = 0;
}

bool hasCursor(uint32_t **ppCursor)
{
    return ppCursor && *ppCursor;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Code tables

int stmiFetchCodeTable_exc(DUZ2Server_exc *pServer, STM_SSAS_CODE_TABLE_EXC *pCode,
                           uint32_t countSubCode, uint32_t minimum)
{
    // Dropping the old table first means that any failure below leaves an empty one. The table
    // must therefore be zeroed or valid on entry.
    stmiDestroyCodeTable_exc(pCode);
    uint32_t count = 0;
    int status = askKernel(pServer, countSubCode, &count, sizeof(count));
    if (status != 0)
        return status;
    // The count sizes a table that the kernel then fills: it must hold the default
    // records and no more than a table can have.
    if (count < minimum || count > STM_SSAS_CODE_RECORDS_MAX)
        return kInvalidArgument;
    // The limit checked above bounds this product.
    const uint32_t bytes = count * static_cast<uint32_t>(sizeof(STM_SSAS_CODE_RECORD_EXC));
    void *records = nullptr;
    if (osAllocMem(bytes, OS_TAG_DKQ, &records) != OS_MEM_OK)
        return kOutOfMemory;
    // The records are asked for with the sub-code after the count's: 30 asks for the Ss count and
    // 31 for its records.
    status = askKernel(pServer, countSubCode + 1, records, bytes);
    if (status != 0) {
        osFreeMem(records);
        return status;
    }
    // Filled in only after the kernel has answered, so the table does not expose records that were
    // not written.
    pCode->count = count;
    pCode->pRecords = static_cast<STM_SSAS_CODE_RECORD_EXC *>(records);
    return 0;
}

// The first match in table order wins, so more specific records have to come before general ones.
// A table without records gives -1.
int32_t stmiFindCodeRecord_exc(const STM_SSAS_CODE_TABLE_EXC *pCode, uint32_t first, uint64_t key)
{
    for (uint32_t i = first; pCode->pRecords && i < pCode->count; ++i) {
        const STM_SSAS_CODE_RECORD_EXC &record = pCode->pRecords[i];
        // Key bits outside the mask are ignored: with mask 0xf and value 0x7, key 0x27 matches.
        if ((key & record.matchMask) == record.matchValue)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void stmiGenerateCodeCmd_exc(const STM_SSAS_CODE_TABLE_EXC *pCode, uint32_t index,
                             const STM_SSAS_CODE_REGS_EXC &regs, STM_SSAS_CODE_HWCMD_EXC *pCommand)
{
    // The command stays as it was. If it was zeroed, its header is still 0 and stmiEmitCodeCmd_exc
    // skips it.
    if (!pCode->pRecords || index >= pCode->count)
        return;
    const STM_SSAS_CODE_RECORD_EXC &record = pCode->pRecords[index];
    pCommand->addressHeader = regs.addressHeader;
    pCommand->address = record.address;
    STM_MASKED_WRITE_EXC &registers = pCommand->registers;
    registers.header = regs.registerHeader;
    // Replaces just the seven count bits and keeps the rest of the value. A count of 5 becomes
    // 0xa000; a count above 127 would lose its upper bits.
    registers.value = (registers.value & ~kCodeCountMask) |
                      (record.registerCount & 0x7fu) << kCodeCountShift;
    registers.mask |= kCodeCountMask;
}

void stmiEmitCodeCmd_exc(const STM_SSAS_CODE_HWCMD_EXC *pCommand, uint32_t **ppCursor)
{
    // A command never built (the stage has no code) writes nothing.
    if (!pCommand->addressHeader)
        return;
    // The structure is copied as it stands, so its layout is the command's layout and its size
    // must be a whole number of dwords. The caller provides the room.
    std::memcpy(*ppCursor, pCommand, sizeof(*pCommand));
    *ppCursor += sizeof(*pCommand) / sizeof(uint32_t);
}

void stmiDestroyCodeTable_exc(STM_SSAS_CODE_TABLE_EXC *pCode)
{
    // The cached commands were built from the records, so the cache goes along with them.
    utlDestroyInstanceCache(pCode->pCache);
    pCode->pCache = nullptr;
    osFreeMem(pCode->pRecords);
    pCode->pRecords = nullptr;
    pCode->count = 0;
}

void stmiInitOnOffCmd_exc(STM_MASKED_WRITE_EXC *pOn, STM_MASKED_WRITE_EXC *pOff,
                          const uint32_t *pHeaders, const uint32_t *pBits, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bit = 1u << pBits[i];
        // On and off differ only in the value. Both masks name the one bit, so the register's
        // other bits are not part of the write: bit 29 gives 0x20000000 as mask in both.
        pOn[i] = {pHeaders[i], bit, bit};
        pOff[i] = {pHeaders[i], 0, bit};
    }
}

// ---------------------------------------------------------------------------------------
// Ss code

int stmSsInitCode_exc(DUZ2Server_exc *pServer, STM_SSHADER_CODE_STATE_EXC *pState)
{
    STM_SSAS_CODE_TABLE_EXC *code = &pServer->ssCode;
    const int status = stmiFetchCodeTable_exc(pServer, code, kSsCountSubCode, STM_SS_DEFAULT_CODES);
    if (status != 0)
        return status;
    // The minimum passed to the fetch guarantees that a record exists for each of these indexes.
    for (uint32_t i = 0; i < STM_SS_DEFAULT_CODES; ++i)
        stmSsGenerateCodeCmd_exc(pServer, 0, i, &pServer->ssDefaultCode[i]);
    const DUZ2_OPTIONS_EXC &options = pServer->options;
    setFlag(pState->flags, 3, options.KQGDW_ForceClipSpaceClipping & 1);
    setFlag(pState->flags, 4, options.KQGDW_ForceSetupDot4 & 1);
    setFlag(pState->flags, 0, isVideoDevice(pServer));
    setFlag(pState->flags, 6, true);
    setFlag(pState->mode, 2, true);
    setFlag(pState->mode, 5, true);
    // Made last, when the table it serves is complete. Its key is the 32-bit code key that
    // stmSetSsVidmemCode_exc looks up.
    code->pCache = utlCreateInstanceCache(sizeof(STM_SSHADER_CODE_INSTANCE_EXC), sizeof(uint32_t), 64, 8, 0);
    if (!code->pCache) {
        // Gives the records back too, so the stage is not left with a table that has no cache.
        stmiDestroyCodeTable_exc(code);
        return kOutOfMemory;
    }
    return 0;
}

int stmSsInitGbcCode_exc(DUZ2Server_exc *pServer, STM_SSHADER_GBCCODE_STATE_EXC *pState)
{
    uint32_t addresses[STM_SS_GBC_CODES] = {};
    askKernel(pServer, kGbcSubCode, addresses, sizeof(addresses));
    // Entry i joins the kernel's address i with field i; the choice between the entries is made
    // when the code is set.
    for (uint32_t i = 0; i < STM_SS_GBC_CODES; ++i)
        pServer->ssGbcCode[i] = {kGbcCodeRegs.addressHeader, addresses[i],
                                 {kGbcCodeRegs.registerHeader, kGbcFields[i] << kGbcFieldShift,
                                  kGbcFieldMask}};
    setFlag(pState->flags, 3, pServer->options.KQGDW_ForceClipSpaceClipping & 1);
    return 0;
}

void stmSsInitCmd_exc(DUZ2Server_exc *pServer)
{
    stmiInitOnOffCmd_exc(pServer->ssOnOff.on, pServer->ssOnOff.off, kOnOffHeaders, kOnOffBits,
                         STM_SS_ONOFF_WRITES);
}

int stmSsInitOutSize_exc(DUZ2Server_exc *, STM_SSHADER_OUTSIZE_STATE_EXC *pState)
{
    // ORed in, so key bits set earlier are kept; the same goes for the mask below.
    pState->key |= kOutSizeKeyBits;
    pState->outSize.header = kOutSizeHeader;
    pState->outSize.mask |= kOutSizeMask;
    // Taken after the bits were added, so key and copy start equal.
    pState->keyCopy = pState->key;
    return 0;
}

// Derives a size and a count from a packed key. Byte 0 holds the code kind in bits 0 and 1, two
// 2-bit fields above them and a flag in bit 7; byte 1 holds single flags; bits 14 to 21 index the
// bit count table.
void stmSsCalcOutSize_exc(DUZ2Server_exc *pServer, STM_SSHADER_OUTSIZE_STATE_EXC *pState,
                          uint32_t *pOutSize, uint32_t *pOutCount)
{
    const uint32_t k = pState->key;
    const uint32_t b0 = k & 0xff, b1 = k >> 8 & 0xff;
    const uint32_t n = pServer->bitCountTable[k >> 14 & 0xff];
    auto b1bit = [b1](uint32_t bit) { return bitOf(b1, bit); };
    const uint32_t low = b0 >> 2 & 3, high = b0 >> 4 & 3;
    // True when either field has the value 1, 2 or 3 in turn. As they are 0 or 1, they switch the
    // terms below on and off by multiplication.
    const uint32_t a = low == 1 || high == 1, b = low == 2 || high == 2, f = low == 3 || high == 3;
    uint32_t size = 0, count = 0;
    // Kind 0 matches no case and leaves both results 0. Key 0x1801 has kind 1 and flags 3 and 4 of
    // byte 1, so its size is 2 + 1 = 3 and its count 1.
    switch (b0 & 3) {
    case 1:
        size = 2 + bitOf(b0, 7) + b1bit(0) + b1bit(4) + b1bit(5);
        count = 1;
        break;
    case 2:
        // Key 0x1802, with a table entry of 0, gives 4 + 2 * 1 + 3 * 1 = 9 and a count of 3.
        size = 3 * n + 4 + bitOf(b0, 7) + b1bit(0) + b1bit(2) + 2 * b1bit(3) + 3 * (b1bit(1) + b1bit(4));
        count = 3 + b1bit(1);
        break;
    case 3:
        // Key 0x1813 has the upper field at 1, so a is 1 while b and f are 0. With a table entry
        // of 0 the size is 6 + 3 * 1 + 6 = 15, where the last 6 comes from flag 3 together with a.
        size = 3 * n + f * 2 * b1bit(3) + 6 + bitOf(b0, 7) + b1bit(0) + 9 * b * (b1bit(1) + b1bit(4)) +
               3 * (a * b1bit(4) + f * b1bit(4) + a * b1bit(5) + b * b1bit(2)) +
               (b1bit(3) && (a || b) ? 6 : 0);
        // The tests are nested in this order: b with flag 1 gives 10, a or b otherwise 7, and f
        // alone stays at 3.
        count = b && b1bit(1) ? 10 : a || b ? 7 : 3;
        break;
    default:
        break;
    }
    *pOutSize = size;
    *pOutCount = count;
}

void stmSsGenerateCodeCmd_exc(DUZ2Server_exc *pServer, uint32_t, uint32_t index,
                              STM_SSHADER_CODE_HWCMD_EXC *pCommand)
{
    stmiGenerateCodeCmd_exc(&pServer->ssCode, index, kSsCodeRegs, pCommand);
}

int stmSetSsVidmemCode_exc(DUZ2Server_exc *pServer, uint32_t key, uint32_t, uint32_t **ppCursor,
                           uint32_t variant)
{
    if (!hasCursor(ppCursor))
        return 0;
    STM_SSAS_CODE_TABLE_EXC *code = &pServer->ssCode;
    // Without records behind the defaults there is nothing to search, so the option alone is not
    // enough.
    const bool fastPath = pServer->options.KQGDW_SsFastPathEn && code->count > STM_SS_DEFAULT_CODES;
    // The function passed in chooses the table index for the key; its -1 says that no special
    // record applies.
    const STM_SSAS_CODE_HWCMD_EXC *command =
        stmiCachedCodeCmd_exc(code, &key, sizeof(key), kSsCodeRegs, [&](const STM_SSAS_CODE_TABLE_EXC *table) {
            return fastPath ? ssVariant(table, key, variant) : -1;
        });
    // The default depends only on the key's kind. Kind 0 has none, and then nothing is written and
    // the result is still 0.
    if (!command)
        command = ssDefault(pServer, key);
    if (command)
        stmiEmitCodeCmd_exc(command, ppCursor);
    return 0;
}

int stmSetSsGbcVidmemCode_exc(DUZ2Server_exc *pServer, uint32_t key, uint32_t **ppCursor)
{
    if (!hasCursor(ppCursor))
        return 0;
    // The whole-key test comes first: key 19 takes entry 2, key 2 takes entry 1, and key 3 falls
    // through to entry 0.
    const uint32_t entry = key == kGbcFullKey ? 2 : (key & STM_SS_CODE_KIND_MASK) == 2 ? 1 : 0;
    stmiEmitCodeCmd_exc(&pServer->ssGbcCode[entry], ppCursor);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Output tables

uint32_t stmSsUpdateStateCbFeMasks_exc(DUZ2Server_exc *pServer, const STM_ASHADER_ATTRIBCB_EXC *pAttributes,
                                       const STM_LINKAGE_INFO_EXC *pLinkage, STM_SSHADER_STATECB_EXC *pMasks,
                                       uint32_t *pFlag)
{
    // Without attributes these values stand: no register in the first mask, every register in the
    // second.
    uint32_t first = 0, second = ~0u;
    if (pAttributes) {
        // These two device kinds start with an empty first mask; the others start with the
        // registers of special outputs 1 and 2.
        if (!DUZ2IsOneOf(pServer->deviceKind, {0x90000, 0x90001}))
            first = specialRegisters(producerOutputs(pLinkage));
        second = ~first;
        const uint32_t m1 = pAttributes->firstMask, m2 = pAttributes->secondMask;
        const uint32_t count = pAttributes->count;
        // When both masks cover exactly the counted attributes, no register has to be taken out,
        // and the plain complement above is the result.
        if (m1 != lowBits(count) || m1 != m2) {
            const AttributeRegisters registers = attributeRegisters(pLinkage);
            uint32_t d = ~0u;
            // Three bounds apply: the attribute count, the 32 bits of the masks and the bytes the
            // linkage instance really has. With an empty view the loop does not run.
            for (uint32_t i = 0; i < count && i < 32 && i < registers.count; ++i) {
                const uint32_t r = registers.bytes[i];
                if (r >= kOutputRegisters)
                    continue;
                // A clear bit in the first attribute mask adds the attribute's register. With
                // count 3, m1 = 5, m2 = 7 and register 5 for attribute 1, an empty first mask
                // becomes 0x20 and the second 0xffffffdf.
                if (!bitOf(m1, i))
                    first |= 1u << r;
                if (!bitOf(m2, i))
                    d &= ~(1u << r);
            }
            // A register in the first mask is taken out of the second, so the two do not share a
            // bit.
            second = d & ~first;
        }
    }
    *pFlag = second == ~0u ? 1 : 0;
    // Has to be worked out before the new masks are stored. A result of 0 tells the caller that
    // the state buffer's masks are still current.
    const uint32_t changed = (first ^ pMasks->firstMask) | (second ^ pMasks->secondMask);
    pMasks->firstMask = first;
    pMasks->secondMask = second;
    return changed;
}

void stmSsGenerateInputMapping_exc(DUZ2Server_exc *, const INPUT_MAPPING_EXC *pOutputs,
                                   STM_SSHADER_INPUT_MAPPING_STATE_EXC *pState)
{
    *pState = {};
    const IO_USAGE_RECORD_EXC &position = pOutputs->usageRecords[kUsagePosition];
    uint8_t first[4] = {};
    // The register bits are written even when the position is absent; only the present mark tells.
    // The channel is not encoded for the position.
    first[0] = static_cast<uint8_t>((position.slot & kRegisterBits) | (position.present ? kMappingPresent : 0));
    // The table's order matters: output 4 comes after 2 and overwrites byte 1 when both are
    // present.
    for (const SpecialPlace &place : kSpecialPlaces)
        if (specialOutput(*pOutputs, place.output).present)
            first[place.byte] = mappingByte(specialOutput(*pOutputs, place.output));
    uint8_t second[4] = {};
    // The clip registers fill bytes 0 and 1, the cull registers bytes 2 and 3; absent ones stay 0.
    unpackOptional(pOutputs->usageRecords[kUsageClipDistance].slot, &second[0]);
    unpackOptional(pOutputs->usageRecords[kUsageCullDistance].slot, &second[2]);
    pState->mapHeader1 = 0x30004004;
    pState->map1 = packBytes(first);
    pState->mapHeader2 = 0x30004008;
    pState->map2 = packBytes(second);
    // The number of output registers goes into the top six bits: a highest slot of 3 gives 4 << 26
    // = 0x10000000. The mask keeps the write off the register's lower bits.
    pState->outCount = {0x31004014, ((pOutputs->highestSlot + 1) & 0x3f) << 26, 0x3fu << 26};
    pState->valid = 1;
}

void stmSsGenerateFrontEndCb_exc(DUZ2Server_exc *, const STM_SHADER_INFO_EXC *pInfo,
                                 STM_SSHADER_FRONTENDCB_EXC *pBuffer)
{
    *pBuffer = {};
    // The buffer was cleared before, so a shader without an instance leaves it all zero.
    const INPUT_MAPPING_EXC *outputs = frontEndOutputs(pInfo);
    if (!outputs)
        return;
    // Runs downward and stops at the highest used register: with registers 0 and 4 in use the
    // count is 5. Gaps below are counted, and a table without used registers leaves 0.
    for (uint32_t r = kOutputRegisters; r-- > 0;)
        if (scmIoSlotHas(outputs, r, SCM_IO_USED)) {
            pBuffer->outputRegisterCount = r + 1;
            break;
        }
    const uint32_t a = outputs->usageRecords[kUsageClipDistance].mask;
    const uint32_t b = outputs->usageRecords[kUsageCullDistance].mask;
    // The clip mask sits in the low byte and the cull mask above it: 0x0f and 0x30 give 0x300f.
    // The second word repeats the cull mask alone.
    pBuffer->word0 = a | b << 8;
    pBuffer->word1 = b;
}

int stmSsFrontEndCbNeedUpdate_exc(DUZ2Server_exc *pServer, const uint32_t *pKey,
                                  STM_SSAS_CB_SELECTOR_EXC *pSelector,
                                  STM_SSHADER_FRONTENDCB_INSTANCE_EXC **ppInstance)
{
    // The shared lookup finds data and command words by adding sizes, without knowing this type.
    // Padding between the members would make it point at the wrong bytes, so the build stops
    // instead.
    static_assert(offsetof(STM_SSHADER_FRONTENDCB_INSTANCE_EXC, data) == sizeof(STM_SSAS_CB_INFO));
    static_assert(offsetof(STM_SSHADER_FRONTENDCB_INSTANCE_EXC, command) ==
                  sizeof(STM_SSAS_CB_INFO) + sizeof(STM_SSHADER_FRONTENDCB_EXC));
    void *instance = nullptr;
    const int made = stmiCbNeedUpdate_exc(pServer, pKey, pSelector, sizeof(STM_SSHADER_FRONTENDCB_EXC),
                                          &instance);
    *ppInstance = static_cast<STM_SSHADER_FRONTENDCB_INSTANCE_EXC *>(instance);
    return made;
}

// ---------------------------------------------------------------------------------------
// Buffers

int stmSsInitCb_exc(DUZ2Server_exc *pServer)
{
    const uint32_t viewports = viewportCount(pServer);
    const uint32_t viewportBytes = viewports * STM_SS_VIEWPORT_BYTES;
    if (pServer->options.KQGDW_BLOCKPOOL)
        registerClasses(pServer, viewportBytes);
    STM_SSAS_CB_SLOTS_EXC &slots = pServer->ssCbSlots;
    // The front-end slot starts without a buffer, and stmSsInitCbCmd_exc then emits its empty
    // binding.
    slots.pBuffers[kFrontEndSlot] = nullptr;
    slots.pBuffers[kViewportSlot] = &pServer->ssViewportCb;
    slots.pBuffers[kReservedSlot] = nullptr;
    slots.pBuffers[kStateSlot] = &pServer->ssStateCb;

    STM_SSAS_CB_INFO *viewport = &pServer->ssViewportCb;
    int status = stmiCreateCb_exc(pServer, viewport, STM_STAGE_TYPE_SS, kViewportSlot, viewportBytes);
    if (status != 0)
        return status;
    // The contents go in between creation, which makes the host copy, and stmSsAsInitCb_exc, which
    // copies it to video memory.
    fillViewports(viewport, viewports);
    status = stmSsAsInitCb_exc(pServer, viewport);
    // What was already made stays in the records, and stmSsDestroyCb_exc releases it.
    if (status != 0)
        return status;

    STM_SSAS_CB_INFO *state = &pServer->ssStateCb;
    status = stmiCreateCb_exc(pServer, state, STM_STAGE_TYPE_SS, kStateSlot, sizeof(STM_SSHADER_STATECB_EXC));
    if (status != 0)
        return status;
    // The host copy was made with exactly this structure's size, so it can be filled in place.
    fillState(pServer, reinterpret_cast<STM_SSHADER_STATECB_EXC *>(state->pHostCopy));
    return stmSsAsInitCb_exc(pServer, state);
}

int stmSsInitCbCmd_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    // The slots are emitted in order 0 to 3, each with a binding or with the words for no buffer,
    // so no slot keeps an earlier address.
    if (STM_SSAS_CB_INFO *frontEnd = pServer->ssCbSlots.pBuffers[kFrontEndSlot])
        stmSsAsSetCb_exc(pServer, frontEnd, ppCursor);
    else
        stmiPutNoCb_exc(kFrontEndNone, ppCursor);
    stmSsAsSetCb_exc(pServer, &pServer->ssViewportCb, ppCursor);
    stmiPutNoCb_exc(kReservedNone, ppCursor);
    return stmSsAsSetCb_exc(pServer, &pServer->ssStateCb, ppCursor);
}

int stmSsUpdateStateCb_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    STM_SSAS_CB_INFO *state = &pServer->ssStateCb;
    const int status = stmSsAsUpdateCb_exc(pServer, state, 0, sizeof(STM_SSHADER_STATECB_EXC), ppCursor);
    if (status != 0)
        return status;
    // The bind follows the upload even when the buffer was bound before, because with block pools
    // the upload has moved it to another address.
    return stmSsAsSetCb_exc(pServer, state, ppCursor);
}

int stmSsUpdateViewportCb_exc(DUZ2Server_exc *pServer, uint32_t viewportMask, uint32_t **ppCursor)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    STM_SSAS_CB_INFO *viewport = &pServer->ssViewportCb;
    // A zero mask has no lowest or highest bit, so the upload is skipped and the buffer is only
    // bound again.
    if (viewportMask) {
        const uint32_t lowest = static_cast<uint32_t>(std::countr_zero(viewportMask));
        const uint32_t highest = 31 - static_cast<uint32_t>(std::countl_zero(viewportMask));
        // One range covers the lowest to the highest marked viewport, unmarked ones between
        // included: mask 0x14 uploads the three entries 2, 3 and 4. Viewports beyond the buffer
        // are cut off by the upload, so a mask may name more than the device has.
        const int status = stmSsAsUpdateCb_exc(pServer, viewport, lowest * STM_SS_VIEWPORT_BYTES,
                                               (highest - lowest + 1) * STM_SS_VIEWPORT_BYTES, ppCursor);
        if (status != 0)
            return status;
    }
    return stmSsAsSetCb_exc(pServer, viewport, ppCursor);
}

// ---------------------------------------------------------------------------------------
// Teardown

void stmSsDestroyCode_exc(DUZ2Server_exc *pServer)
{
    stmiDestroyCodeTable_exc(&pServer->ssCode);
}

void stmSsDestroyCb_exc(DUZ2Server_exc *pServer)
{
    // Covers the two records that stmSsInitCb_exc creates; a front-end buffer in slot 0 is not
    // released here. The releases clear what they free, so a buffer whose creation failed halfway
    // can be passed as well.
    stmiReleaseCb_exc(pServer, &pServer->ssStateCb);
    stmiReleaseCb_exc(pServer, &pServer->ssViewportCb);
}
