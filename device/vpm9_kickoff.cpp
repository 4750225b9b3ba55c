#include "device/vpm9_kickoff.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_exc.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_memman.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr uint32_t kInvalidArgument = 0x80000003;
// Room for every queued memory write beyond the commands (2048 at four dwords) and the
// closing words.
constexpr uint32_t kPatchRoomDwords = 8252;
// VCP space per slice, and for the words around the slices.
constexpr uint32_t kVcpDwordsPerSlice = 32;
constexpr uint32_t kVcpFixedSlices = 264;
// The allocations a VCP kick-off names besides the queued patches' own: the microcode, the
// bitstream, the slice commands, the performance counters and the fence and sync records.
constexpr uint32_t kVcpKickOffAllocations = 8;
// The submissions around a VCP picture: performance dumps and signatures.
constexpr uint32_t kSideSubmissionDwords = 256;
constexpr uint32_t kSetupDwords = 64;
constexpr uint32_t kVcpCmdExtraDwords = 60;
// Options bits of KQGDW_VideoSigMode.
constexpr uint32_t kSigModeSignature = 1u << 1;
constexpr uint32_t kSigModePerfLogs = 1u << 6;
// What the VCP kick-off without caller writes.
constexpr uint32_t kVcpCmdSyncFence = 0x6C040401;
constexpr uint32_t kVcpCmdSyncIdOffset = 32;
constexpr uint32_t kVcpCmdPerf = 0x840201F9;
constexpr uint32_t kSliceBlockMask = 0x3FFFF;

void put(uint32_t **ppCursor, uint32_t word)
{
    *(*ppCursor)++ = word;
}

void putWords(uint32_t **ppCursor, const uint32_t *pWords, uint32_t count)
{
    if (count)
        std::memcpy(*ppCursor, pWords, count * sizeof(uint32_t));
    *ppCursor += count;
}

uint32_t sigMode(const DUZ2Server_exc *pServer)
{
    return pServer->options.KQGDW_VideoSigMode;
}

// The engine word of the set-ups: the signature mode's bits 2-4 and 8 beside the fixed 6.
uint32_t engineSetupWord(const DUZ2Server_exc *pServer)
{
    const uint32_t mode = sigMode(pServer);
    return ((mode >> 2) & 7) << 6 | 6 | ((mode >> 8) & 1) << 9;
}

void putEngineSetup(const DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    put(ppCursor, VPM9_ENGINE_SETUP);
    put(ppCursor, engineSetupWord(pServer));
    put(ppCursor, VPM9_ENGINE_SETUP_MASK);
}

// The sync-object fence of the kick-off's type with value + 1, then the host wait for the
// value: the previous kick-off on the allocation must have completed.
void closeWithSync(DUZ2Server_exc *pServer, uint32_t **ppCursor, FENCE_TYPE type, uint32_t value,
                   uint32_t waitHandle, uint32_t gpuSyncId)
{
    vpmi9_SetSyncObjectFence(pServer, nullptr, ppCursor, type, uint64_t{value} + 1, gpuSyncId);
    const VPM9_SYNC_DATA_EXC wait{waitHandle, gpuSyncId, value};
    vpmi9_WaitSyncObject(pServer, &wait);
}

// A submission whose patch was refused must not go out.
bool refusedPatches(VPM9_MemMan_exc *pMemMan)
{
    if (!pMemMan->QueueOverflowed())
        return false;
    pMemMan->DropQueues();
    return true;
}

// The VPP kick-off's sync value, or none when the record asks for no sync.
bool vppSyncValue(const _VPP_Kickoff_Param &param, uint32_t *pValue)
{
    if (param.altFence == 0)
        *pValue = param.syncValue;
    else if (param.noSync == 0)
        *pValue = param.syncValueAlt;
    else
        return false;
    return true;
}

// A stream of the VPP or CnM engine: the queued memory writes, the CnM list header when
// it has one, the commands with their relocations, and the closing sync words.
struct StreamKickOff {
    uint32_t ring;
    uint32_t engineCode;
    uint32_t engineKind;
    bool listHeader;
    const uint32_t *words;
    uint32_t count;
    FENCE_TYPE syncType;
    bool synced = false;
    uint32_t syncValue = 0;
    uint32_t waitHandle = 0;
    uint32_t gpuSyncId = 0;
};

uint32_t kickOffStream(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan, const StreamKickOff &k)
{
    if (refusedPatches(pMemMan))
        return VPM9_STATUS_NO_SPACE;
    VPM9_RingSpace space(pServer);
    if (!space.Open(k.ring, k.count + kPatchRoomDwords, pMemMan->PatchEntries()))
        return VPM9_STATUS_NO_SPACE;
    uint32_t **cursor = space.cursor();
    pMemMan->FillBufPatch(cursor, k.engineCode, k.engineKind);
    if (k.listHeader)
        put(cursor, VPM9_CNM_LIST_HEADER | (k.count & 0x7FFFFF) << 1);
    pMemMan->FillCmdPatch(*cursor, k.engineKind);
    putWords(cursor, k.words, k.count);
    if (k.synced)
        closeWithSync(pServer, cursor, k.syncType, k.syncValue, k.waitHandle, k.gpuSyncId);
    return space.Close(VPM9_RingSpace::Submit);
}

// The 16-byte blocks of slice data from the 32-byte boundary at or below its address.
uint32_t sliceBlocks(uint32_t address, uint32_t size)
{
    const uint32_t blocks = ((address + size - 1) >> 4) - (address >> 4) + 1 + ((address >> 4) & 1);
    return blocks & kSliceBlockMask;
}

// The allocations the slices name: a microcode and a command allocation for any slice,
// and slice data for a slice that has some.
bool vcpRecordComplete(const _VCP_Kickoff_Param &param)
{
    if (param.sliceCount == 0)
        return true;
    if (!param.microcodeAlloc || !param.sliceCommandAlloc)
        return false;
    for (uint32_t i = 0; i < param.sliceCount; ++i)
        if (param.sliceDataSize[i] && !param.bitstreamAlloc)
            return false;
    return true;
}

// Patch entries of the VCP words of the slices.
uint32_t vcpSliceEntries(const _VCP_Kickoff_Param &param)
{
    uint32_t entries = 0;
    for (uint32_t i = 0; i < param.sliceCount; ++i)
        entries += (param.sliceDataSize[i] ? 2 : 0) + 2;
    return entries;
}

void putSlice(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan, uint32_t **ppCursor,
              const _VCP_Kickoff_Param &param, uint32_t i)
{
    if (param.sliceDataSize[i] != 0) {
        const uint32_t address = param.bitstreamAlloc->kernelWord + param.sliceDataOffset[i];
        uint32_t *words = *ppCursor;
        put(ppCursor, VPM9_VCP_SLICE_DATA | sliceBlocks(address, param.sliceDataSize[i]) << 4 |
                          (param.sliceFlag & 1) << 2);
        for (uint32_t k = 1; k <= 2; ++k) {
            put(ppCursor, address);
            pMemMan->AddDmaPatch(words, param.bitstreamAlloc, VPM9_DRIVERID_BITSTREAM, 0,
                                 param.sliceDataOffset[i], k, VPM9_ENGINE_KIND_VCP);
        }
    }
    const uint32_t entry = param.microcodeAlloc->kernelWord + param.microcodeEntry;
    pMemMan->AddDmaPatch(*ppCursor, param.microcodeAlloc, VPM9_DRIVERID_MICROCODE, 0,
                         param.microcodeEntry, 0, VPM9_ENGINE_KIND_VCP);
    put(ppCursor, VPM9_VCP_MICROCODE_START | (entry >> 8) << 4);
    pMemMan->AddDmaPatch(*ppCursor, param.sliceCommandAlloc, VPM9_DRIVERID_SLICE_COMMANDS,
                         param.sliceCommandWrite == 2 ? 1 : 0, param.sliceCommandOffset[i], 0,
                         VPM9_ENGINE_KIND_VCP);
    put(ppCursor, param.sliceCommandAlloc->kernelWord + param.sliceCommandOffset[i]);
    put(ppCursor, 0);
    put(ppCursor, VPM9_VCP_START);
    put(ppCursor, VPM9_VCP_START_VALUE);
    put(ppCursor, VPM9_VCP_TAIL);
    if (param.tailFlagA || param.tailFlagB || param.tailFlagC)
        put(ppCursor, VPM9_VCP_TAIL | (param.tailFlagA & 1) << 17 | (param.tailFlagB & 1) << 18 |
                          (param.tailFlagC & 1) << 19);
    vpmi9_SendInternalFence(pServer, ppCursor, FENCE_TYPE_VCP, param.vcpFenceValue);
}

// The optional waits before a dump or a signature read: for the VCP's own fence and for
// the producers' fence.
void putSideWaits(DUZ2Server_exc *pServer, uint32_t **ppCursor, const _VCP_Kickoff_Param &param,
                  bool waitProducer)
{
    if (param.skipVcpWait == 0)
        vpmi9_WaitInternalFence(pServer, ppCursor, FENCE_TYPE_VCP, param.vcpFenceValue,
                                VPM9_WAIT_BEFORE_DUMP);
    if (waitProducer)
        vpmi9_WaitInternalFence(pServer, ppCursor, FENCE_TYPE_PRODUCER, param.vcpFenceValue,
                                VPM9_WAIT_BEFORE_DUMP);
}

bool producerWaits(const _VCP_Kickoff_Param &param)
{
    return param.producerWaitMode == 0 || param.producerWaitMode == 2;
}

// A dump of the VCP performance counters into the first or second half of the dump
// buffer, on the default ring.
void dumpVcpPerformance(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                        const _VCP_Kickoff_Param &param, bool waitProducer, uint32_t offset)
{
    VPM9_RingSpace space(pServer);
    if (!space.Open(VPM9_RING_DEFAULT, kSideSubmissionDwords, 1))
        return;
    putSideWaits(pServer, space.cursor(), param, waitProducer);
    put(space.cursor(), VPM9_VCP_PERF_DUMP);
    pMemMan->AddDmaPatch(*space.cursor(), param.perfAlloc, VPM9_DRIVERID_PERF, 1, offset, 0,
                         VPM9_ENGINE_KIND_DEFAULT);
    put(space.cursor(), param.perfAlloc->kernelWord + offset);
    space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
}

void readVcpSignature(DUZ2Server_exc *pServer, const _VCP_Kickoff_Param &param)
{
    VPM9_RingSpace space(pServer);
    if (!space.Open(VPM9_RING_DEFAULT, kSideSubmissionDwords))
        return;
    putSideWaits(pServer, space.cursor(), param, producerWaits(param));
    hwmIssueSignature_exc(pServer, HW_SIG_VIDEO, space.cursor());
    space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
}

uint32_t submitSetup(DUZ2Server_exc *pServer, bool sectorMode)
{
    VPM9_RingSpace space(pServer);
    if (!space.Open(VPM9_RING_DEFAULT, kSetupDwords))
        return VPM9_STATUS_NO_SPACE;
    if (sectorMode) {
        put(space.cursor(), VPM9_SECTOR_MODE);
        put(space.cursor(), pServer->options.KQGDW_CeCacheSectorMode & 3);
        put(space.cursor(), 3);
    }
    putEngineSetup(pServer, space.cursor());
    space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
    return 0;
}

}  // namespace

uint32_t vpmi9_KickOffVpp(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                          _VPP_Kickoff_Param *pParam)
{
    if (pParam->regCount > VPM9_VPP_STREAM_DWORDS)
        return kInvalidArgument;
    StreamKickOff stream{VPM9_RING_DEFAULT, VPM9_ENGINE_CODE_DEFAULT, VPM9_ENGINE_KIND_DEFAULT,
                         false, pParam->regStream, pParam->regCount, FENCE_TYPE_VPP};
    stream.synced = vppSyncValue(*pParam, &stream.syncValue);
    stream.waitHandle = pParam->waitHandle;
    stream.gpuSyncId = pParam->gpuSyncId;
    return kickOffStream(pServer, pMemMan, stream);
}

uint32_t vpmi9_KickOffCnm(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                          _CNM_Kickoff_Param *pParam)
{
    if (pParam->regCount > VPM9_CNM_LIST_DWORDS)
        return kInvalidArgument;
    const StreamKickOff stream{VPM9_RING_CNM,      VPM9_ENGINE_CODE_CNM, VPM9_ENGINE_KIND_CNM,
                               true,               pParam->regList,      pParam->regCount,
                               FENCE_TYPE_CNM,     true,                 pParam->syncValue,
                               pParam->waitHandle, pParam->gpuSyncId};
    return kickOffStream(pServer, pMemMan, stream);
}

uint32_t vpmi9_KickOffVcp(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                          _VCP_Kickoff_Param *pParam)
{
    if (pParam->sliceCount > VPM9_VCP_MAX_SLICES || !vcpRecordComplete(*pParam))
        return kInvalidArgument;
    if (refusedPatches(pMemMan))
        return VPM9_STATUS_NO_SPACE;
    // The dumps need their buffer.
    const bool perfLogs = (sigMode(pServer) & kSigModePerfLogs) && pParam->perfAlloc;
    if (perfLogs)
        dumpVcpPerformance(pServer, pMemMan, *pParam, pParam->producerWaitMode == 0, 0);
    VPM9_RingSpace space(pServer);
    const uint32_t dwords = (pParam->sliceCount + kVcpFixedSlices) * kVcpDwordsPerSlice;
    // The slices name the same few allocations again and again; the kernel lists each once.
    if (!space.Open(VPM9_RING_VCP, dwords, pMemMan->PatchEntries() + kVcpKickOffAllocations,
                    pMemMan->PatchEntries() + vcpSliceEntries(*pParam)))
        return VPM9_STATUS_NO_SPACE;
    std::memset(space.start(), 0, dwords * sizeof(uint32_t));
    uint32_t **cursor = space.cursor();
    pMemMan->FillBufPatch(cursor, VPM9_ENGINE_CODE_VCP, VPM9_ENGINE_KIND_VCP);
    for (uint32_t i = 0; i < pParam->sliceCount; ++i)
        putSlice(pServer, pMemMan, cursor, *pParam, i);
    const uint32_t fence = ++pParam->vcpFenceValue;
    vpmi9_SendInternalFence(pServer, cursor, FENCE_TYPE_VCP, fence);
    if (pParam->skipVcpWait == 0)
        vpmi9_WaitInternalFence(pServer, cursor, FENCE_TYPE_VCP, fence, VPM9_WAIT_VCP_END);
    if (producerWaits(*pParam)) {
        vpmi9_WaitInternalFence(pServer, cursor, FENCE_TYPE_PRODUCER, fence, VPM9_WAIT_VCP_END);
        vpmi9_WaitInternalFence(pServer, cursor, FENCE_TYPE_PRODUCER_LATE, fence + 10,
                                VPM9_WAIT_VCP_END);
    }
    closeWithSync(pServer, cursor, FENCE_TYPE_VCP, pParam->syncValue, pParam->waitHandle,
                  pParam->gpuSyncId);
    put(cursor, VPM9_VCP_END);
    put(cursor, VPM9_VCP_END_VALUE);
    const uint32_t status = space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
    if (perfLogs)
        dumpVcpPerformance(pServer, pMemMan, *pParam, producerWaits(*pParam),
                           VPM9_VCP_PERF_DUMP_SECOND_HALF);
    if (sigMode(pServer) & kSigModeSignature)
        readVcpSignature(pServer, *pParam);
    return status;
}

uint32_t vpmi9_KickOffVcpCmd(DUZ2Server_exc *pServer, const uint32_t *pWords, uint32_t count,
                             uint32_t waitValue, uint32_t fenceValue, uint32_t, uint32_t syncId,
                             uint32_t perfValue)
{
    VPM9_RingSpace space(pServer);
    if (!space.Open(VPM9_RING_VCP, count + kVcpCmdExtraDwords))
        return VPM9_STATUS_NO_SPACE;
    uint32_t **cursor = space.cursor();
    if (waitValue != 0)
        vpmi9_WaitFence(cursor, VPM9_ENGINE_CODE_DEFAULT, waitValue, VPM9_WAIT_VCP_END);
    if (fenceValue > 1)
        vpmi9_WaitFence(cursor, VPM9_ENGINE_CODE_VCP, fenceValue - 1, VPM9_WAIT_BEFORE_DUMP);
    putWords(cursor, pWords, count);
    if (fenceValue != 0) {
        vpmi9_SendFence(cursor, VPM9_ENGINE_CODE_VCP, fenceValue);
        if (syncId != 0) {
            put(cursor, kVcpCmdSyncFence);
            put(cursor, syncId + kVcpCmdSyncIdOffset);
            put(cursor, fenceValue);
            put(cursor, 0);
        }
    }
    if (perfValue != 0 && (sigMode(pServer) & kSigModeSignature)) {
        vpmi9_WaitFence(cursor, VPM9_ENGINE_CODE_VCP, fenceValue, VPM9_WAIT_BEFORE_DUMP);
        put(cursor, kVcpCmdPerf);
        put(cursor, perfValue);
    }
    return space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
}

uint32_t vpmi9_InitialVPP(DUZ2Server_exc *pServer)
{
    return submitSetup(pServer, true);
}

uint32_t vpmi9_InitialVCP(DUZ2Server_exc *pServer)
{
    return submitSetup(pServer, false);
}
