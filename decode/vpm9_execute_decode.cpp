/*
 * Assembles the register bursts of one shader dispatch in temporary command space, measures the
 * result, then reserves exactly that many dwords of real space and copies the stream over. The
 * helpers advance one shared cursor, so the order of their calls is the order of the words.
 * Relocations are registered while the words are written, so room for them is requested with the
 * temporary block and they are taken back if real space is refused. The content flag changes only
 * around the real reservation and is set back on both outcomes.
 */
#include "decode/vpm9_execute_decode.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/mm_exc.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_memman.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr uint32_t kInvalidParameter = 0x80000003;
constexpr uint32_t kNoSpace = 0x80000008;
// The whole temporary block, and room in the lists for the program, the two auxiliary
// allocations and the buffers besides the manager's queued patches.
constexpr uint32_t kTempDwords = CM_TEMP_BLOCK_SIZE / 4;
constexpr uint32_t kOwnPatches = 3 + VPM9_EXECUTE_BUFFERS;

constexpr uint32_t kDispatch = 0xE0000000;
constexpr uint32_t kProgramRegister = 0x3414;
constexpr uint32_t kAux0Register = 0x3498;
constexpr uint32_t kAux1Register = 0x3494;
constexpr uint32_t kFirstBufferRegister = 0x341C;
constexpr uint32_t kSizeTableRegister = 0x346C;
constexpr uint32_t kBufferMaskRegister = 0x348C;

// Bits 16 and up hold the count less one: 4 words from register 0x346C give VPM9_BURST | 0x3346C.
// A count of 0 would wrap and overwrite the upper bits, so pass at least 1.
uint32_t burstHeader(uint32_t reg, uint32_t count)
{
    return VPM9_BURST | (count - 1) << 16 | reg;
}

void put(uint32_t **cursor, uint32_t word)
{
    *(*cursor)++ = word;
}

// Packs y into bits 0-14 and x into bits 15-29, so x = 2, y = 3 gives 0x10003. The masks keep one
// from spilling into the other.
uint32_t stageWord(const VPM9_STAGE_ENTRY_EXC &stage)
{
    return (stage.y & 0x7FFF) | (stage.x & 0x7FFF) << 15;
}

void putEngineState(uint32_t **c, const VPM9_EXECUTEDECODE_EXC &a)
{
    put(c, 0x300034A0);
    put(c, 0x38000000);
    put(c, 0x30003400);
    put(c, (a.programMode & 0x7Fu) << 20 | 1);
    put(c, 0x30003490);
    put(c, 0x0B6DB6D0);
    put(c, 0x30071C04);
    for (int i = 0; i < 8; ++i)
        put(c, 0x0027043E | (a.programFlag & 1) << 15);
    // The 0xF in bits 16-19 announces sixteen words, which the eight stage entries fill with two
    // each; another number of stages needs another header.
    put(c, 0x300F2428);
    for (const VPM9_STAGE_ENTRY_EXC &stage : a.stageEntries) {
        put(c, stageWord(stage));
        put(c, stage.z << 8);
    }
    put(c, 0x30001C6C);
    put(c, stageWord(a.stageEntries[0]));
    put(c, 0x30001C8C);
    put(c, 1);
    put(c, 0x30003410);
    put(c, a.groupX << 21 | (a.groupY & 0x7FF) << 10 | (a.groupZ & 0x7F) << 3);
    const uint32_t groups = (a.threadWidth + 3) >> 2;
    put(c, 0x3000340C);
    // The low byte is the group volume divided by 16 with bit 0 cleared: 8 x 8 x 4 = 256 gives
    // 0x10, while 8 x 6 x 1 = 48 gives 3, sent as 2.
    put(c, (((a.groupX * a.groupY * a.groupZ) >> 4) & 0xFE) | (a.threadHeight & 0x7FF) << 8 |
               (groups & 0x7F) << 19);
    put(c, 0x30003408);
    put(c, (groups & 0x7F) << 13 | 0xB00);
}

// A one-register burst holding the allocation's address (plus a byte offset), patched.
void putAddress(uint32_t **c, VPM9_MemMan_exc *memMan, uint32_t reg, MM_ALLOCATION_EXC *alloc,
                uint32_t offset)
{
    // Kept before put() moves the cursor, because the patch is registered against the header word,
    // not the word after it.
    uint32_t *words = *c;
    put(c, burstHeader(reg, 1));
    put(c, alloc->kernelWord + offset);
    memMan->AddDmaPatch(words, alloc, VPM9_DRIVERID_SURFACE, 0, offset, 1, VPM9_ENGINE_KIND_DEFAULT);
}

// The 17 data buffers: each invalidated and addressed, then their size table (12-bit
// fields of size - 1, two per dword; buffer 16's is not sent) and the mask of buffers.
void putBuffers(DUZ2Server_exc *server, uint32_t **c, VPM9_MemMan_exc *memMan,
                const VPM9_EXECUTEDECODE_EXC &a)
{
    // Seventeen fields need nine dwords; the ninth gives buffer 16 a valid place to be written.
    uint32_t sizes[(VPM9_EXECUTE_BUFFERS + 1) / 2] = {};
    uint32_t mask = 0;
    for (uint32_t l = 0; l < VPM9_EXECUTE_BUFFERS; ++l) {
        MM_ALLOCATION_EXC *buffer = a.bufferAllocs[l];
        if (!buffer)
            continue;  // not bound: no address, size field 0, not in the mask
        vpmi9_InvalidateL2Cache_exc(server, buffer, c);
        putAddress(c, memMan, kFirstBufferRegister + 4 * l, buffer, 0);
        // Buffer 3 with a size of 256 yields 0xFF, stored in bits 16-27 of sizes[1], and sets bit
        // 3 of the mask. A size of 4096 is the largest the field can express.
        const uint32_t field = static_cast<uint32_t>(buffer->size - 1) & 0xFFF;
        sizes[l / 2] |= field << (l % 2 ? 16 : 0);
        mask |= 1u << l;
    }
    put(c, burstHeader(kSizeTableRegister, 4));
    for (int i = 0; i < 4; ++i)
        put(c, sizes[i]);
    put(c, burstHeader(kSizeTableRegister + 16, 4));
    for (int i = 4; i < 8; ++i)
        put(c, sizes[i]);
    put(c, burstHeader(kBufferMaskRegister, 1));
    put(c, mask);
}

void putDispatch(uint32_t **c, const VPM9_EXECUTEDECODE_EXC &a)
{
    static constexpr uint32_t kClearedRegisters[] = {0x3800, 0x3C00, 0x0C00, 0x4000,
                                                     0x4400, 0x4800, 0x1C38};
    for (uint32_t reg : kClearedRegisters) {
        put(c, burstHeader(reg, 1));
        put(c, 0);
    }
    put(c, 0x30071C4C);
    for (int i = 0; i < 8; ++i)
        put(c, 0x3C000000);
    put(c, 0x30001008);
    put(c, 0xF8000003);
    put(c, kDispatch | (a.tailCount & 0x3F) << 1);
    for (uint32_t i = 0; i < a.tailCount; ++i)
        put(c, a.tailWords[i]);
}

// The stream of the dispatch from the cursor on.
void buildStream(DUZ2Server_exc *server, VPM9_MemMan_exc *memMan, uint32_t **c,
                 const VPM9_EXECUTEDECODE_EXC &a)
{
    // The wait has to precede the state and dispatch it guards; a value of 0 means no wait.
    if (a.waitValue)
        vpmi9_WaitInternalFence(server, c, FENCE_TYPE_PRODUCER, a.waitValue, VPM9_WAIT_SHADER);
    memMan->FillBufPatch(c, VPM9_ENGINE_CODE_SHADER, VPM9_ENGINE_KIND_DEFAULT);
    putEngineState(c, a);
    vpmi9_InvalidateL1Cache_exc(server, a.programAlloc, 0, c);
    vpmi9_InvalidateL2Cache_exc(server, a.programAlloc, c);
    putAddress(c, memMan, kProgramRegister, a.programAlloc, a.programOffset << 16);
    if (a.auxAlloc0) {
        putAddress(c, memMan, kAux0Register, a.auxAlloc0, 0);
        vpmi9_InvalidateL2Cache_exc(server, a.auxAlloc0, c);
    }
    if (a.auxAlloc1) {
        putAddress(c, memMan, kAux1Register, a.auxAlloc1, 0);
        vpmi9_InvalidateL2Cache_exc(server, a.auxAlloc1, c);
    }
    // Clamped to the array's size, so a larger count cannot read past invalidateAllocs.
    const uint32_t invalidates =
        a.invalidateCount < VPM9_EXECUTE_INVALIDATES ? a.invalidateCount : VPM9_EXECUTE_INVALIDATES;
    for (uint32_t i = 0; i < invalidates; ++i) {
        if (a.invalidateAllocs[i])
            vpmi9_InvalidateL2Cache_exc(server, a.invalidateAllocs[i], c);
    }
    // Entry 0 alone decides: when it is null, no address, size table or mask is sent, even if
    // later entries are set.
    if (a.bufferAllocs[0])
        putBuffers(server, c, memMan, a);
    putDispatch(c, a);
    if (a.fenceValue)
        vpmi9_SendFence(c, VPM9_ENGINE_CODE_SHADER, a.fenceValue);
}

// Takes back the relocations registered for commands built in temporary space that
// never reached a buffer: they would patch whatever is written there next.
void dropTemporaryPatches(__ServiceRec *service)
{
    // The entries added since the reservation are the difference of the two counts: 40 now and 33
    // then means 7 to take off. The saved list is freed at once because nothing here restores it.
    const __SvcGPUContextRec &context = service->gpuContexts[service->currentContextIndex];
    CMARG_ADDALLOCATION *saved = nullptr;
    cmSavePatchList(service, service->currentContextIndex, &saved,
                    context.patchListCount - context.patchCountAtReservation);
    osFreeMem(saved);
}

}  // namespace

uint32_t vpmi9_ExecuteDecode_exc(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                 VPM9_EXECUTEDECODE_EXC *pArg)
{
    if (pArg->tailCount > VPM9_EXECUTE_TAIL_WORDS || !pArg->programAlloc)
        return kInvalidParameter;
    __ServiceRec *service = pServer->pService;
    uint32_t *temp = nullptr;
    CMARG_GETSPACE tempSpace{};
    tempSpace.dwords = kTempDwords;
    tempSpace.allocationEntries = tempSpace.patchEntries = pMemMan->PatchEntries() + kOwnPatches;
    tempSpace.ppCursor = &temp;
    cmGetTempSpace(service, &tempSpace);
    if (!temp) {
        // buildStream, which hands the queued patches to the stream, will not run, so they are
        // discarded instead of waiting for a later one.
        pMemMan->DropQueues();
        return kNoSpace;
    }
    uint32_t *cursor = temp;
    buildStream(pServer, pMemMan, &cursor, *pArg);
    const uint32_t dwords = static_cast<uint32_t>(cursor - temp);

    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    // Stays null unless the space is granted, and so doubles as the success flag after the block.
    uint32_t *real = nullptr;
    {
        DUZ2CommandSpace space(pServer, nullptr, dwords);
        if (space.granted()) {
            real = *space.cursor();
            std::memcpy(real, temp, dwords * sizeof(uint32_t));
            *space.cursor() += dwords;
            space.release();
        } else {
            dropTemporaryPatches(service);
        }
    }
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    CMARG_RELEASESPACE released{};
    // Given back on both outcomes, but not before the memcpy, which still reads from it.
    cmReleaseTempSpace(service, &released);
    if (!real)
        return kNoSpace;
    cmAddSplitPoint(service, 0);
    hwmWaitChipIdle_exc(pServer, 0);
    return 0;
}
