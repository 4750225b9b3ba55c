/*
 * Builds fence, wait and cache commands in a command stream, and reads or clears fence values
 * through kernel escapes. The command writers append words at the caller's cursor and advance it,
 * so the order of calls is the order in the stream. VPM9_RingSpace supplies such a cursor on a
 * chosen ring: a successful Open needs a Close, which submits the words and restores the ring
 * selection that Open replaced. ClearFenceValue uses both sides, an escape followed by a zero
 * fence on the VCP ring.
 */
#include "device/vpm9_fence.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "device/vpm9_memman.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

namespace {

// The generic escapes of the fence values: a 32-byte payload of the code and the type;
// the kernel answers a value in the fifth word.
constexpr uint32_t kGetFenceValue = 52;
constexpr uint32_t kClearFenceValue = 53;
constexpr uint32_t kFenceAnswerWord = 4;
// Command space of ClearFenceValue.
constexpr uint32_t kClearDwords = 256;

// The slot code of each type's fence write; type 2 with a value other than 0 writes
// slot 0.
constexpr uint32_t kSlotCodes[FENCE_TYPE_COUNT] = {16, 17, 18, 19, 20, 21, 0};
constexpr uint32_t kSlotCodeMask = 0x17;
// The sync-object fence's engine code of a type.
constexpr uint32_t kVcpFenceHeader = VPM9_FENCE_WRITE | VPM9_ENGINE_CODE_VCP << 10;

// Nothing here checks for room: the caller must have reserved enough space for the words it
// appends.
void put(uint32_t **ppCursor, uint32_t word)
{
    *(*ppCursor)++ = word;
}

// Value fields start at bit 5 and are 16 bits wide. Without the cut, 0x12345 would spill into the
// slot field of a wait, which starts at bit 21.
uint32_t value16(uint32_t value)
{
    return value & 0xFFFF;
}

// The slot an engine code's plain fences and waits name.
uint32_t engineSlot(uint32_t engine)
{
    return engine == VPM9_ENGINE_CODE_VCP ? 13 : engine & 0x1F;
}

uint32_t pipeFlush(const DUZ2Server_exc *pServer)
{
    return pServer->commandWords[DUZ2_CMD_PIPE_FLUSH];
}

uint32_t internalFenceHeader(DUZ2Server_exc *pServer, FENCE_TYPE type, uint32_t value)
{
    // For a value of 0 the selected ring outranks the type. ClearFenceValue selects the VCP ring,
    // so its fence gets the VCP header whatever the type.
    if (cmGetGPUSelection(pServer->pService) == VPM9_RING_VCP && value == 0)
        return kVcpFenceHeader;
    switch (type) {
    case FENCE_TYPE_VCP:
        return kVcpFenceHeader;
    case FENCE_TYPE_SHADER:
        return VPM9_FENCE_WRITE | VPM9_ENGINE_CODE_SHADER << 10;
    case FENCE_TYPE_CNM:
        return VPM9_FENCE_WRITE | VPM9_ENGINE_CODE_CNM << 10;
    default:
        return VPM9_FENCE_WRITE;
    }
}

uint32_t slotCode(FENCE_TYPE type, uint32_t value)
{
    // The range test comes first, as a type past the end must not index the table.
    if (type >= FENCE_TYPE_COUNT || (type == FENCE_TYPE_PRODUCER && value != 0))
        return 0;
    return kSlotCodes[type];
}

uint32_t syncEngineCode(FENCE_TYPE type)
{
    if (type == FENCE_TYPE_VCP)
        return VPM9_ENGINE_CODE_VCP;
    return type == FENCE_TYPE_CNM ? VPM9_ENGINE_CODE_CNM : VPM9_ENGINE_CODE_DEFAULT;
}

void putCacheRange(uint32_t **ppCursor, uint32_t command, const MM_ALLOCATION_EXC *pAlloc)
{
    // The range is in 256-byte units, the start rounded down and the end up: address 0x1080 with
    // size 0x100 gives 0x10 and 0x12.
    const uint32_t address = pAlloc->kernelWord;
    put(ppCursor, command);
    put(ppCursor, address >> 8);
    put(ppCursor, (address + static_cast<uint32_t>(pAlloc->size) + 255) >> 8);
}

void putValue64(uint32_t **ppCursor, uint64_t value)
{
    put(ppCursor, static_cast<uint32_t>(value));
    put(ppCursor, static_cast<uint32_t>(value >> 32));
}

// The fence escape of a type; the payload holds the kernel's answer afterwards.
bool fenceEscape(DUZ2Server_exc *pServer, uint32_t code, FENCE_TYPE type,
                 uint32_t (&payload)[ICD_GENERIC_PAYLOAD_SHORT / 4])
{
    std::memset(payload, 0, sizeof(payload));
    payload[0] = code;
    payload[1] = type;
    DUZ2ARG_ESCAPE escape{pServer->pService, 0, payload, sizeof(payload)};
    return DUZ2Escape(&escape) == 0;
}

}  // namespace

void vpmi9_InvalidateL1Cache_exc(DUZ2Server_exc *, const MM_ALLOCATION_EXC *pAlloc, uint32_t,
                                 uint32_t **ppCursor)
{
    putCacheRange(ppCursor, VPM9_L1_INVALIDATE, pAlloc);
}

void vpmi9_InvalidateL2Cache_exc(DUZ2Server_exc *, const MM_ALLOCATION_EXC *pAlloc,
                                 uint32_t **ppCursor)
{
    putCacheRange(ppCursor, VPM9_L2_INVALIDATE, pAlloc);
}

void vpmi9_SendFence(uint32_t **ppCursor, uint32_t engine, uint32_t value)
{
    put(ppCursor, VPM9_FENCE_WRITE | (engine & 0x1F) << 10);
    // Value 3 for the VCP engine gives 3 << 5 | 13 = 0x6d. The header word keeps the engine code
    // itself.
    put(ppCursor, value16(value) << 5 | engineSlot(engine));
}

void vpmi9_WaitFence(uint32_t **ppCursor, uint32_t engine, uint32_t value, uint32_t mode)
{
    // A wait is a single word: the mode takes the low five bits, so the slot moves up to bit 21.
    // It must name the same slot as the fence it waits for.
    put(ppCursor, VPM9_FENCE_WAIT | value16(value) << 5 | (mode & 0x1F) | engineSlot(engine) << 21);
}

void vpmi9_SendInternalFence(DUZ2Server_exc *pServer, uint32_t **ppCursor, FENCE_TYPE fenceType,
                             uint32_t value)
{
    put(ppCursor, internalFenceHeader(pServer, fenceType, value));
    put(ppCursor, value16(value) << 5 | (slotCode(fenceType, value) & kSlotCodeMask));
    // These two types take a third word, which the caller's reservation has to cover.
    if (fenceType == FENCE_TYPE_COPY || fenceType == FENCE_TYPE_VPP)
        put(ppCursor, pipeFlush(pServer));
}

void vpmi9_WaitInternalFence(DUZ2Server_exc *pServer, uint32_t **ppCursor, FENCE_TYPE fenceType,
                             uint32_t value, uint32_t mode)
{
    const uint32_t slot = fenceType < FENCE_TYPE_COUNT ? (16 + fenceType) << 21 : 0;
    put(ppCursor, VPM9_FENCE_WAIT | value16(value) << 5 | (mode & 0x1F) | slot);
    if (mode == VPM9_WAIT_AND_FLUSH)
        put(ppCursor, pipeFlush(pServer));
}

void vpmi9_SetSyncObjectFence(DUZ2Server_exc *, VPM9_MemMan_exc *, uint32_t **ppCursor,
                              FENCE_TYPE fenceType, uint64_t value, uint32_t gpuSyncId)
{
    // An id of 0 leaves the stream as it is; otherwise the command takes four words.
    if (gpuSyncId == 0)
        return;
    put(ppCursor, VPM9_SYNC_FENCE | syncEngineCode(fenceType) << 10);
    put(ppCursor, gpuSyncId);
    putValue64(ppCursor, value);
}

void vpmi9_SendSyncObjectFence(DUZ2Server_exc *pServer, uint32_t **ppCursor, FENCE_TYPE fenceType,
                               const VPM9_SYNC_DATA_EXC *pSync)
{
    vpmi9_SetSyncObjectFence(pServer, nullptr, ppCursor, fenceType, pSync->value, pSync->gpuSyncId);
}

void vpmi9_SendCnMExternalFenceImmediately(DUZ2Server_exc *, VPM9_MemMan_exc *pMemMan,
                                           uint32_t **ppCursor, FENCE_TYPE fenceType,
                                           uint64_t value, MM_ALLOCATION_EXC *pAlloc)
{
    // The start is kept because put moves the cursor, while AddDmaPatch is given the start of the
    // command.
    uint32_t *words = *ppCursor;
    // The types' records lie 32 bytes apart in the allocation, so type 2 starts at byte 64.
    const uint32_t offset = fenceType * 32;
    put(ppCursor, VPM9_CNM_EXTERNAL_FENCE);
    put(ppCursor, pAlloc->kernelWord + offset);
    pMemMan->AddDmaPatch(words, pAlloc, VPM9_DRIVERID_FENCE_RECORD, 1, offset, 1,
                         VPM9_ENGINE_KIND_DEFAULT);
    putValue64(ppCursor, value);
}

uint32_t vpmi9_SendExternalFence(DUZ2Server_exc *, VPM9_MemMan_exc *, uint32_t **, FENCE_TYPE,
                                 uint64_t, MM_ALLOCATION_EXC *)
{
    return 0;
}

uint32_t vpmi9_WaitExternalFence(DUZ2Server_exc *, VPM9_MemMan_exc *, uint32_t **, FENCE_TYPE,
                                 uint64_t, MM_ALLOCATION_EXC *)
{
    return 0;
}

void vpmi9_DumpPerfVCP(uint32_t **ppCursor, uint32_t value)
{
    put(ppCursor, VPM9_PERF_VCP);
    put(ppCursor, value);
}

void vpmi9_DumpPerfQTM(uint32_t **ppCursor, uint32_t value)
{
    put(ppCursor, VPM9_PERF_QTM);
    put(ppCursor, value);
}

uint32_t GetFenceValue(DUZ2Server_exc *pServer, FENCE_TYPE fenceType, uint32_t *pValue)
{
    uint32_t payload[ICD_GENERIC_PAYLOAD_SHORT / 4];
    // On a failed escape *pValue stays as the caller left it.
    if (!fenceEscape(pServer, kGetFenceValue, fenceType, payload))
        return VPM9_STATUS_ESCAPE_FAILED;
    *pValue = payload[kFenceAnswerWord];
    return 0;
}

uint32_t ClearFenceValue(DUZ2Server_exc *pServer, FENCE_TYPE fenceType, uint32_t *pValue)
{
    uint32_t payload[ICD_GENERIC_PAYLOAD_SHORT / 4];
    // The kernel's value is cleared first. If the ring then has no space, the call fails with that
    // value already cleared and *pValue at 0.
    if (!fenceEscape(pServer, kClearFenceValue, fenceType, payload))
        return VPM9_STATUS_ESCAPE_FAILED;
    *pValue = 0;
    VPM9_RingSpace space(pServer);
    if (!space.Open(VPM9_RING_VCP, kClearDwords))
        return VPM9_STATUS_NO_SPACE;
    // The clearing has to precede the fence, which is written into the same space.
    std::memset(space.start(), 0, kClearDwords * sizeof(uint32_t));
    vpmi9_SendInternalFence(pServer, space.cursor(), fenceType, 0);
    space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
    return 0;
}

bool VPM9_RingSpace::Open(uint32_t ring, uint32_t dwords, uint32_t listEntries)
{
    return Open(ring, dwords, listEntries, listEntries);
}

bool VPM9_RingSpace::Open(uint32_t ring, uint32_t dwords, uint32_t allocationEntries, uint32_t patchEntries)
{
    selection_ = cmGetGPUSelection(server_->pService);
    cmSetGPUSelection(server_->pService, ring);
    space_.emplace(server_, nullptr, dwords, allocationEntries, patchEntries);
    // A refused request puts the old selection back. The caller must not call Close then, as it
    // would use the empty space_.
    if (!space_->granted()) {
        space_.reset();
        cmSetGPUSelection(server_->pService, selection_);
        return false;
    }
    start_ = *space_->cursor();
    return true;
}

uint32_t VPM9_RingSpace::Close(Ending ending)
{
    // The space is released before the flush, and the chosen ring stays selected until the flush
    // and the optional wait are done. The old selection returns even when the flush fails.
    space_->release();
    space_.reset();
    start_ = nullptr;
    const int status = cmFlush(server_->pService, 0);
    if (ending == SubmitAndWaitIdle)
        hwmWaitChipIdle_exc(server_, 0);
    cmSetGPUSelection(server_->pService, selection_);
    return static_cast<uint32_t>(status < 0 ? status : 0);
}

uint32_t vpmi9_WaitSyncObject(DUZ2Server_exc *pServer, const VPM9_SYNC_DATA_EXC *pSync)
{
    if (pSync->waitHandle == 0)
        return 0;
    __SvcWaitSyncObjectInfoRec wait{};
    // Only entry 0 of the arrays is filled, to match the count of one; the rest of the record
    // stays zero.
    wait.objectCount = 1;
    wait.waitFlag = 1;
    wait.hObjects[0] = pSync->waitHandle;
    wait.fenceValues[0] = pSync->value;
    wait.timeout = VPM9_SYNC_WAIT_TIMEOUT;
    svcWaitSyncObject2(pServer->pService, &wait);
    return 0;
}

uint32_t NV12Size(uint32_t width, uint32_t height)
{
    const uint32_t w = (width + 15) & ~15u;
    // Luma and chroma rows are each rounded up to 16. For 1920x1080 that is (68 + 34) * 16 = 1632
    // rows, so 15 by 13 tiles of 128 bytes by 128 rows, 16 KB each, make 3194880 bytes.
    const uint32_t rows = (((height + 15) >> 4) + ((height / 2 + 15) >> 4)) * 16;
    return (((w + 127) >> 7) << 14) * ((rows + 127) >> 7);
}
