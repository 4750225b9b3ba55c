/*
 * Builds command words in the caller's buffer, each emitter starting at the given position and
 * handing back the next one. The initial state is an image of fixed length, derived from the
 * server's options, device kind and slice count, with descriptor-table addresses appended per
 * shader state. Part of that image is read back to seed pServer->regShadow, so the position of a
 * word in it matters as much as its value. Primitive-class sequences are built once into the
 * server and copied later, so stmInitPrimitiveClassCmd_exc has to run before
 * stmSetPrimitiveClass_exc.
 */
#include "core/stm_state_exc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Server_exc.h"
#include "core/stm_shader_exc.h"
#include "core/stm_utility_exc.h"
#include "core/stm_zldt_exc.h"
#include "platform/InstanceCache.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kInvalidArgument = static_cast<int>(0x80000003);

constexpr uint32_t kKindVideo = DUZ2_DEVICE_KIND_VIDEO;
constexpr uint32_t kKind20000 = 0x20000;
constexpr uint32_t kKind90000 = 0x90000;
constexpr uint32_t kKind90001 = 0x90001;
constexpr uint32_t kKindA0000 = 0xa0000;
constexpr uint32_t kVersionWithEngineMode0 = 12;

constexpr uint32_t kDrainWord = 19;  // of the server's command words
constexpr uint32_t kPerDrawCounterWord = 0x6c001c01;
constexpr uint32_t kChipImageDumpWord = 0xe14011e0;
// Dword positions from the start of the chip state: the anti-lock write has its header at 173, its
// value at 174 and its mask at 175. Adding or removing a word ahead of it in writeChipState shifts
// them, and these two must follow.
constexpr uint32_t kShadowValue = 174;  // the chip state's words that the shadow follows
constexpr uint32_t kShadowMask = 175;

bool oneOf(uint32_t kind, std::initializer_list<uint32_t> kinds)
{
    return DUZ2IsOneOf(kind, kinds);
}

constexpr uint32_t bit(bool set, uint32_t position)
{
    return set ? 1u << position : 0;
}

// Writes the chip state word by word.
class ChipWriter {
public:
    explicit ChipWriter(uint32_t *p) : p_(p) {}
    ChipWriter &put(uint32_t word)
    {
        *p_++ = word;
        return *this;
    }
    ChipWriter &set(uint32_t header, uint32_t value) { return put(header).put(value); }
    ChipWriter &masked(uint32_t header, uint32_t value, uint32_t mask)
    {
        return put(header).put(value).put(mask);
    }
    ChipWriter &zeros(uint32_t n)
    {
        p_ += n;  // the state starts cleared
        return *this;
    }

private:
    uint32_t *p_;
};

// The slice-enable mask the chip state uses: the option within the chip's slices.
uint32_t sliceMask(const DUZ2Server_exc *pServer)
{
    const uint32_t slices = pServer->pHWCaps->words[HWCAPS_SLICE_COUNT];
    // Shifting a 32-bit one by 32 or more is undefined, so such counts take the full mask. Four
    // slices give 0xf, and an option of 0x35 then leaves 0x5.
    const uint32_t sliceBits = slices >= 32 ? 0xffffffffu : (1u << slices) - 1;
    return pServer->options.KQGDW_SliceEnableMask & sliceBits & 0xffff;
}

// Bits 0, 2, 4, 6 take mask bits 0-3, bits 8 and 10 mask bits 4 and 5.
uint32_t spreadSliceMask(uint32_t m)
{
    uint32_t spread = 0;
    for (uint32_t i = 0; i < 6; ++i)
        spread |= (m >> i & 1) << (2 * i);
    return spread;
}

// Stores the mode in the server as well as returning it. A kind that matches no branch leaves the
// stored mode as it was.
uint32_t engineMode(DUZ2Server_exc *pServer)
{
    const uint32_t kind = pServer->deviceKind;
    if (kind == kKindVideo)
        pServer->engineMode = 3;
    else if (oneOf(kind, {kKind20000, kKind90000, kKind90001}))
        pServer->engineMode = 2;
    else if (kind == kKindA0000)
        pServer->engineMode = pServer->version == kVersionWithEngineMode0 ? 0 : 1;
    return pServer->engineMode;
}

// The counter-mode option is split: its low three bits go to bits 5-7 here, its bits 4-6 to the
// 0x30000000 write in writeChipState. A mode of 0x25 gives 5 << 5 = 0xa0 here and 2 << 1 = 4
// there.
uint32_t antiLockWord(const DUZ2_OPTIONS_EXC &o)
{
    return 0x84007210 | bit(o.KQGDW_AntiLockForceKickoff != 0, 3) | (o.KQGDW_ILACounterMode & 7) << 5 |
           bit(o.KQGDW_AntiLockTimeOut != 0, 15) | bit(o.KQGDW_AutoDrain != 0, 16);
}

// The enable options are inverted: zero sets the bit. Levels are cut to four bits so that a large
// option can't spill into the next field.
uint32_t anisotropicFilterWord(const DUZ2_OPTIONS_EXC &o)
{
    return (o.KQGDW_AF_TRI_Ratio_Quality_Level & 0xf) << 4 |
           (o.KQGDW_AF_TRI_Angle_Quality_Level & 0xf) << 8 |
           bit(o.KQGDW_Enable_AF_TRI_Angle_Opt == 0, 12) | bit(o.KQGDW_Enable_AF_TRI_Odd_Opt == 0, 13) |
           (o.KQGDW_AF_BL_Ratio_Quality_Level & 0xf) << 14 |
           (o.KQGDW_AF_BL_ANGLE_Quality_Level & 0xf) << 18 |
           bit(o.KQGDW_Enable_AF_BL_Angle_Opt == 0, 22) | bit(o.KQGDW_Enable_AF_BL_Odd_Opt == 0, 23) |
           bit(o.KQGDW_Enable_AF_BL_Ratio_Opt == 0, 24) | bit(o.KQGDW_Enable_AF_TRI_Ratio_Opt == 0, 25);
}

// Register 4 of block 16 by device kind.
uint32_t registerBlock16Word4(uint32_t kind)
{
    // Each result lies within the write's mask 0x209, so bits that a kind doesn't use are cleared
    // rather than kept.
    if (kind == kKindVideo)
        return 0x200;
    return oneOf(kind, {kKind20000, kKind90000, kKind90001}) ? 8 : 0;
}

// Register block 16 and 17 thread limits: bits 16-23 = 2 * threads + 1.
uint32_t threadLimit(uint32_t base, uint32_t threads)
{
    // 16 threads give 33 = 0x21, turning base 0x0200c000 into 0x0221c000. The field has eight
    // bits, so 127 threads is the most it can express.
    return base | ((2 * threads + 1) & 0xff) << 16;
}

// Must write exactly STM_CHIP_STATE_DWORDS words, since the cursor moves by that number. In the
// register headers, bits 16-23 hold the register count less one and the low 16 bits are block *
// 1024 + register * 4: 0x307f3000 covers 128 registers from block 12. Headers starting with 0x30
// take one value per register, those with 0x31 a value and a mask.
void writeChipState(DUZ2Server_exc *pServer, uint32_t *p)
{
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    const uint32_t kind = pServer->deviceKind;
    const bool video = kind == kKindVideo;
    const bool videoOrA0000 = oneOf(kind, {kKindVideo, kKindA0000});
    const uint32_t m = sliceMask(pServer);
    ChipWriter w(p);
    w.set(0x30000014, 1);
    w.set(0x30000000, ((o.KQGDW_ILACounterMode >> 4) & 7) << 1);
    w.masked(0x31000800, bit(!oneOf(kind, {kKindVideo, kKind20000, kKind90000, kKind90001}), 0), 3);
    w.set(0x3000081c, video ? 0 : 0xffffffff);
    w.set(0x30006640, ~m & 7);
    w.masked(0x31002800, 0x10200000 | spreadSliceMask(m), 0xffe00fff);
    w.masked(0x31002804, 0x03030303, 0xffffffff);
    w.masked(0x31002808, 0x00e00000, 0x00ffffff);
    w.masked(0x3100280c, 7, 0x00ffffff);
    w.masked(0x31002810, 7, 0x00ffffff);
    w.masked(0x31002814, 0x001ffff8, 0x00ffffff);
    w.put(0x30012818).zeros(2);
    w.put(0x307f3000).zeros(128);
    w.masked(0x31003388, bit(!videoOrA0000, 0), 1);
    // Copied from the server's command words, which must be filled in before the chip state is
    // written.
    w.put(pServer->commandWords[kDrainWord]);
    w.set(0x3000349c, 0x80);
    w.set(0x300034a0, 0x44020100);
    w.set(0x300034a4, 0);
    w.set(0x300034a8, 0x00060080);
    // This is the write that gets shadowed. Its mask leaves out bits 17-19, so they never enter
    // the shadow from here.
    w.masked(0x31003400, antiLockWord(o), 0xfff1ffff);
    w.masked(0x31003490, 0, 0xf0000000);
    w.masked(0x31003418, 0, 0x000f3fff);
    w.masked(0x31003800, 0x20700000, 0xfff80003);
    w.masked(0x31003888, 0, 0xf0000000);
    w.masked(0x31003810, 0, 0x00003fff);
    w.masked(0x31003c00, video ? 0x00080000 : 0, 0xc0080000);
    w.masked(0x31004000, threadLimit(0x0200c000, o.KQGDW_SsMaxThreads), 0xffffe000);
    w.masked(0x31004010, registerBlock16Word4(kind), 0x209);
    w.masked(0x31004030, 0, 0xf0000000);
    w.masked(0x31004400, threadLimit(0x0000c000, o.KQGDW_AsMaxThreads), 0xffffe000);
    w.masked(0x31004440, 0, 0xf0000000);
    w.masked(0x31000c00, engineMode(pServer) & 3, 3);
    w.put(0x30010d20).zeros(2);
    // The thread limit fills bits 21-27, right below the kind's bit 28, hence the cut to seven
    // bits.
    w.masked(0x31004800, (o.KQGDW_PsMaxThreads & 0x7f) << 21 | 1u << 31 | bit(!videoOrA0000, 28),
             0xffe00000);
    w.masked(0x31004884, 0, 0xfffffff0);
    w.masked(0x3100480c, 0, 0x00003fff);
    w.masked(0x31001020, (~m & 7) | bit(o.KQGDW_ZL1EndPipe != 0, 9), 0x27f);
    w.put(0x30011024).zeros(2);
    w.masked(0x31001428, 0, 7);
    w.set(0x30002040, 0xfff);
    w.set(0x30002044, 0xfff000);
    w.set(0x30002048, 0xf000000);
    w.set(0x3000204c, 0xf0000000);
    w.put(0x30012050).zeros(2);
    w.put(0x30012480).zeros(2);
    w.masked(0x31005000, 0x20700000, 0xfff80000);
    w.masked(0x3100508c, 0, 0xf0000000);
    w.masked(0x31007c00, 0, 0x0c000000);
    w.masked(0x31005400, 0x20700000, 0xfff80000);
    w.masked(0x3100548c, 0, 0xf0000000);
    w.masked(0x31005800, anisotropicFilterWord(o), 0x03ffffff);
    w.put(0x31071c04);
    for (uint32_t i = 0; i < 8; ++i)
        w.put(0x1c).put(0x000700ff);
    w.put(0x31071c4c);
    for (uint32_t i = 0; i < 8; ++i)
        w.put(0).put(0xc0000000);
}

// A one-register write of a table's address, relocated for reading.
void putTableAddress(DUZ2Server_exc *pServer, uint32_t **ppCursor, uint32_t block, uint32_t reg,
                     const MM_ALLOCATION_EXC *pTable, MM_DRIVERID_EXC driverId)
{
    // Word 1 starts as the allocation's kernelWord, and its position is handed on for relocation,
    // so it has to be written in its final place.
    uint32_t *p = *ppCursor;
    p[0] = stmRegisterSet(block, reg);
    p[1] = pTable->kernelWord;
    DUZ2AddAddress(pServer, pTable, driverId, false, 0, &p[1]);
    *ppCursor = p + 2;
}

// The primitive-class sequences: class k sets the class registers to k and the
// topology register's low bits to its code.
constexpr uint32_t kPrimitiveClassCode[STM_PCLASS_COUNT] = {0, 1, 0x22};

}  // namespace

uint32_t stmCalcInitHardwareCmdSize_exc(DUZ2Server_exc *)
{
    return STM_INIT_HARDWARE_RESERVE;
}

// Each state adds four words to the chip state's 299, 311 in all; with block pools on they add
// none. On a failure the cursor stays after what was already written and later states are not
// emitted.
int stmInitHardware_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pStateA,
                        STM_SHADER_STATE_EXC *pStateB, STM_SHADER_STATE_EXC *pStateC,
                        uint32_t **ppCursor)
{
    stmInitChipState_exc(pServer, ppCursor);
    for (STM_SHADER_STATE_EXC *state : {pStateA, pStateB, pStateC}) {
        const int status = stmInitShaderHW_exc(pServer, state, ppCursor);
        if (status < 0)
            return status;
    }
    return 0;
}

void stmInitChipState_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    uint32_t *p = *ppCursor;
    // ChipWriter::zeros steps over 138 words without storing anything, so without this clear they
    // would carry whatever the buffer held.
    std::memset(p, 0, STM_CHIP_STATE_DWORDS * sizeof(uint32_t));
    writeChipState(pServer, p);
    // Takes over just the bits that are in both regImage and the write's mask. With regImage 0xff,
    // bits 0-7 of the shadow value come from word 174, the others stay, and 0xff is added to the
    // shadow mask.
    const uint32_t r = pServer->regImage & p[kShadowMask];
    STM_REG_SHADOW_EXC &shadow = pServer->regShadow;
    shadow.value = (shadow.value & ~r) | (p[kShadowValue] & r);
    shadow.mask |= r;
    *ppCursor = p + STM_CHIP_STATE_DWORDS;
}

int stmInitShaderHW_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState, uint32_t **ppCursor)
{
    if (pServer->options.KQGDW_BLOCKPOOL)
        return 0;
    if (!pState || !stmIsStageType(pState->type))
        return kInvalidArgument;
    const DUZ2_STAGE_ENTRY_EXC *stage = DUZ2StageEntry(pServer, pState->type);
    putTableAddress(pServer, ppCursor, stage->registerBlock, stage->tTableRegister, &pState->tSharpTable,
                    stage->tTableDriverId);
    putTableAddress(pServer, ppCursor, stage->registerBlock, stage->sTableRegister, &pState->sSharpTable,
                    stage->sTableDriverId);
    return 0;
}

// Needs room for count + 1 words even if fewer are kept, because p[1] to p[count] are all written.
// With the first and third of 4 slots bound, p[2] is 0, the header counts 3 registers and the
// result is p + 4.
uint32_t *stmProgramAllocation_exc(DUZ2Server_exc *pServer, DUZ2_AllocationState *pTable, uint32_t *p,
                                   uint32_t block, uint32_t reg, MM_DRIVERID_EXC driverId,
                                   uint32_t first, uint32_t count, uint32_t write)
{
    uint32_t last = 0;
    for (uint32_t j = 1; j <= count; ++j) {
        const uint32_t slot = static_cast<uint32_t>(SlotBase[driverId]) + first + j - 1;
        const DUZ2_AllocationState &entry = pTable[slot];
        p[j] = 0;
        if (!entry.pAllocation)
            continue;
        auto *allocation = static_cast<__SvcAllocation *>(entry.pAllocation);
        const uint64_t reserved = mmGetReservedPhyAddr(allocation);
        // A reserved address is stored at once, cut to 32 bits. Otherwise the position goes to the
        // service with the slot and offset, and only this path uses the write argument.
        if (reserved) {
            p[j] = static_cast<uint32_t>(reserved + entry.offset);
        } else {
            CMARG_ADDALLOCATION address{};
            address.pAllocation = allocation;
            address.flags = write ? 1 : 0;
            address.slotWord = slot;
            address.patchWord = driverId;
            address.offset = static_cast<int64_t>(entry.offset);
            address.pLocation = &p[j];
            cmAddAllocation(pServer->pService, &address);
        }
        last = j;
    }
    if (!last)
        return p;
    p[0] = stmRegisterSet(block, reg, last);
    return p + last + 1;
}

void stmInitPrimitiveClassCmd_exc(DUZ2Server_exc *pServer)
{
    // Class 3 ends in code 0x22 under mask 0x23. That mask covers the bits of all three codes, so
    // changing class clears what the former one set.
    for (uint32_t k = 1; k <= STM_PCLASS_COUNT; ++k) {
        const uint32_t words[STM_PCLASS_DWORDS] = {
            0x3000400c, k, 0x31004424, k, 3, 0x31000c08, kPrimitiveClassCode[k - 1], 0x23};
        std::memcpy(pServer->primitiveClassCmds[k - 1], words, sizeof(words));
    }
}

void stmSetPrimitiveClass_exc(DUZ2Server_exc *pServer, STM_PCLASS_EXC primitiveClass,
                              uint32_t **ppCursor)
{
    // Callers pass classes 1-4 only; anything else is left alone like class 4.
    if (primitiveClass < 1 || primitiveClass > STM_PCLASS_COUNT)
        return;
    pServer->primitiveClass = primitiveClass;
    std::memcpy(*ppCursor, pServer->primitiveClassCmds[primitiveClass - 1],
                STM_PCLASS_DWORDS * sizeof(uint32_t));
    *ppCursor += STM_PCLASS_DWORDS;
}

// Reads the old values, so the record must be initialised before. Each on/off pair differs in one
// register bit, bit 1 for blend and bit 3 for depth; other value bits are kept but lie outside the
// mask.
void stmInitOmState_exc(DUZ2Server_exc *, STM_OM_STATE_EXC *pState)
{
    for (uint32_t &target : pState->targets)
        target = 28;
    pState->flags &= ~0x80u;
    pState->blendOff = {0x3100142c, pState->blendOff.value & ~2u, 2};
    pState->blendOn = {0x3100142c, pState->blendOn.value | 2u, 2};
    pState->depthOn = {0x31001004, pState->depthOn.value | 8u, 8};
    pState->depthOff = {0x31001004, pState->depthOff.value & ~8u, 8};
}

int stmInitAddressContext(DUZ2Server_exc *)
{
    return 0;
}

// Sends the count as it stood before the call, then adds one. The server counts in 64 bits, but
// just the low 32 go out.
void stmSendPerDrawCounter_exc(DUZ2Server_exc *pServer, uint32_t counter, uint32_t **ppCursor)
{
    if (!pServer->options.KQGDW_SendPerDrawCounter || counter >= STM_PERDRAW_COUNTERS)
        return;
    uint64_t &value = pServer->perDrawCounters[counter];
    uint32_t *p = *ppCursor;
    p[0] = kPerDrawCounterWord;
    p[1] = counter ? 8 : 0;
    p[2] = static_cast<uint32_t>(value);
    p[3] = counter ? 0xffffffff : 0;
    *ppCursor = p + 4;
    ++value;
}

void stmUpdateFfcConfig_exc(DUZ2Server_exc *pServer, STM_ZLX_STATE_EXC *pZlx, STM_OM_STATE_EXC *pOm,
                            uint32_t **ppCursor)
{
    // Builds the row number from bits: 1 for a target, 2 and 4 for the instance's status bits 6
    // and 7, 8 when bit 5 of word0 is clear. A target, a clear bit 5 and status bit 6 alone give 1
    // + 8 + 2 = 11. Without a usable instance the status bits count as zero.
    uint32_t index = (pOm->targetPresent ? 1 : 0) + ((pZlx->word0 >> 5 & 1) ? 0 : 8);
    UTIL_INSTANCE_CACHE *cache = pZlx->pInstanceCache;
    if (cache && cache->instances && pZlx->currentInstance < cache->capacity) {
        const auto *instance =
            static_cast<const STM_ZLX_INSTANCE_EXC *>(utlGetInstance(cache, pZlx->currentInstance));
        index += (instance->status.s0 >> 6 & 1) * 2 + (instance->status.s0 >> 7 & 1) * 4;
    }
    stmSetFfcConfig_exc(pServer, index, ppCursor);
}

void stmDumpHardwareContext_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation,
                                uint32_t **ppCursor)
{
    if (!pServer->options.KQGDW_DumpChipImagePerDraw || !pAllocation->hAllocation)
        return;
    uint32_t *p = *ppCursor;
    p[0] = kChipImageDumpWord;
    p[1] = pAllocation->kernelWord;
    DUZ2AddAddress(pServer, pAllocation, MM_DRIVERID_CONTEXT_STATE, false, 0, &p[1]);
    *ppCursor = p + 2;
}

namespace {

constexpr uint32_t kContextBufferBytes = 4576;
constexpr uint32_t kDumpFileBytes = kContextBufferBytes + STM_DUMP_AREA_SIZE;
constexpr uint32_t kLockForDump = 1u << 0;
constexpr char kDrawDumpName[] = "DUMP\\DRAW%04d.IMG";

// The context buffer, followed by the descriptor dump when the server keeps one and the
// file's memory can be had; a buffer shorter than the context buffer is padded with zeros.
void writeContextFile(DUZ2Server_exc *pServer, const char *path, const uint8_t *buffer,
                      uint64_t bufferBytes)
{
    const uint32_t taken = static_cast<uint32_t>(std::min<uint64_t>(bufferBytes, kContextBufferBytes));
    const uint32_t bytes = pServer->pDescriptorDump ? kDumpFileBytes : kContextBufferBytes;
    void *file = nullptr;
    // Without memory for the joined image, the mapped buffer is written directly and the file has
    // no descriptor dump.
    if (osAllocMem(bytes, OS_TAG_DKQ1, &file) != OS_MEM_OK) {
        osDumpDataFile(path, buffer, taken, 0);
        return;
    }
    auto *out = static_cast<uint8_t *>(file);
    std::memcpy(out, buffer, taken);
    // The dump starts at offset 4576 even when fewer bytes were taken, so its place in the file is
    // fixed.
    if (pServer->pDescriptorDump)
        std::memcpy(out + kContextBufferBytes, pServer->pDescriptorDump, STM_DUMP_AREA_SIZE);
    osDumpDataFile(path, out, bytes, 0);
    osFreeMem(file);
}

}  // namespace

int stmSaveContextBufferToFile_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation)
{
    cmFlush(pServer->pService, 0);
    cmCModelFlushEngine(pServer->pService, 1);
    char name[sizeof(pServer->options.dumpDirectory) + sizeof(kDrawDumpName) + 16];
    char file[sizeof(kDrawDumpName) + 16];
    // The counter advances even if the lock below gives no mapping, so file numbers can have gaps.
    // A count of 7 gives DRAW0007; the 16 spare bytes take numbers longer than four digits.
    std::snprintf(file, sizeof(file), kDrawDumpName, pServer->dumpCounter++);
    // The precision stops the read at the end of the directory array, which therefore needs no
    // terminator. The two parts are joined without a separator.
    std::snprintf(name, sizeof(name), "%.*s%s", static_cast<int>(sizeof(pServer->options.dumpDirectory)),
                  pServer->options.dumpDirectory, file);
    void *cpu = nullptr;
    mmiLockAllocation_exc(pServer, pAllocation, kLockForDump, &cpu);
    if (!cpu)
        return 0;
    writeContextFile(pServer, name, static_cast<const uint8_t *>(cpu), pAllocation->size);
    mmiUnlockAllocation_exc(pServer, pAllocation);
    return 0;
}
