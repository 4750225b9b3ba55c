// The decode device's copies and fills of video memory. By default the processor does
// the work through a mapping of the allocation. With KQGDW_VideoSigMode bit 7 the copy
// engine does it instead: host data goes through a host-visible staging allocation, and
// the copy runs on the selected ring between the decode fences (real fence words only
// with bit 5) in one submission. Every staging operation makes and frees its own staging
// allocation.
#include "decode/DUZ2DecodeDevice9_exc.h"

#include <cstring>

#include "core/hwm_copy_exc.h"
#include "device/vpm9_fence.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr uint32_t kStagingMode = 1u << 7;
constexpr uint32_t kRealFences = 1u << 5;
// The waits and the fence around a copy.
constexpr uint32_t kFenceDwords = 256;
// The staging allocation: host-visible, in non-local memory.
constexpr uint8_t kStagingFlags = MM_ALLOC_CACHED;

// Whether `len` bytes at `offset` lie inside the allocation.
bool fits(const MM_ALLOCATION_EXC *allocation, uint32_t offset, uint32_t len)
{
    const uint64_t size = allocation ? allocation->size : 0;
    return allocation && allocation->hAllocation && uint64_t{offset} + len <= size;
}

// A lock of the destination may give up its old contents only when the copy rewrites
// all of them.
uint32_t destinationLock(const MM_ALLOCATION_EXC *allocation, uint32_t offset, uint32_t len)
{
    const uint64_t size = allocation->size;
    return offset == 0 && len == size ? DUZ2_DECODE_LOCK_DISCARD : DUZ2_DECODE_LOCK;
}

// A staging allocation of `len` bytes, rounded up to whole dwords: the memory manager's
// status.
int createStaging(DUZ2Server_exc *server, uint32_t len, MM_ALLOCATION_EXC *staging)
{
    MMARG_ALLOC_EXC request{};
    request.size = (len + 3) & ~3u;
    request.flags = kStagingFlags;
    request.pool = MM_POOL_NONLOCAL;
    request.driverId = VPM9_DRIVERID_SURFACE;
    request.pOutput = staging;
    return mmAlloc_exc(server, &request);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The engine path

void DUZ2DecodeDevice9_exc::AppendCopyWaits(uint32_t **ppCursor)
{
    if (!(server->options.KQGDW_VideoSigMode & kRealFences))
        return;
    vpmi9_WaitInternalFence(server, ppCursor, FENCE_TYPE_VCP, vcpFenceCount, VPM9_WAIT_AND_FLUSH);
    vpmi9_WaitInternalFence(server, ppCursor, FENCE_TYPE_PRODUCER, vcpFenceCount,
                            VPM9_WAIT_AND_FLUSH);
}

void DUZ2DecodeDevice9_exc::AppendCopyFence(uint32_t **ppCursor)
{
    if (!(server->options.KQGDW_VideoSigMode & kRealFences))
        return;
    GetFenceValue(server, FENCE_TYPE_COPY, &copyFenceCount);
    ++copyFenceCount;
    vpmi9_SendInternalFence(server, ppCursor, FENCE_TYPE_COPY, copyFenceCount);
}

// One submission on the selected ring: the waits, the copy, the fence. The space holds
// the longest copy the length can take; without it nothing is written.
uint32_t DUZ2DecodeDevice9_exc::EngineCopy(MM_ALLOCATION_EXC *pDst, uint32_t dstOffset,
                                           MM_ALLOCATION_EXC *pSrc, uint32_t srcOffset, uint32_t len)
{
    DUZ2CommandSpace space(server, nullptr, kFenceDwords + hwmiLinearCopyDwords(len), 2,
                           hwmiLinearCopyPatches(len));
    if (!space.granted())
        return DUZ2_DECODE_NO_SPACE;
    AppendCopyWaits(space.cursor());
    HWMARG_VIDMEMCOPY_EXC copy{};
    copy.buf.pDstAllocation = pDst;
    copy.buf.dstBitOffset = dstOffset * 8;
    copy.buf.pSrcAllocation = pSrc;
    copy.buf.srcBitOffset = srcOffset * 8;
    copy.buf.lengthBits = uint64_t{len} * 8;
    const int status = hwmVidMemCopy_exc(server, &copy, space.cursor());
    AppendCopyFence(space.cursor());
    space.release();
    cmFlush(server->pService, 0);
    return static_cast<uint32_t>(status);
}

// The staging allocation is filled from the host (or zeroed without a source), then
// copied into the destination.
uint32_t DUZ2DecodeDevice9_exc::StageFromHost(const unsigned char *pSrc, uint32_t len,
                                              MM_ALLOCATION_EXC *pDst, uint32_t offset)
{
    MM_ALLOCATION_EXC staging{};
    int status = createStaging(server, len, &staging);
    if (status < 0)
        return static_cast<uint32_t>(status);
    void *cpu = nullptr;
    status = mmiLockAllocation_exc(server, &staging, DUZ2_DECODE_LOCK, &cpu);
    if (status < 0) {
        mmFree_exc(server, &staging);
        return static_cast<uint32_t>(status);
    }
    if (pSrc)
        memcpy(cpu, pSrc, len);
    else
        memset(cpu, 0, len);
    mmiUnlockAllocation_exc(server, &staging);
    const uint32_t copied = EngineCopy(pDst, offset, &staging, 0, len);
    mmFree_exc(server, &staging);
    return copied;
}

// ---------------------------------------------------------------------------------------
// The members

uint32_t DUZ2DecodeDevice9_exc::Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned char *pSrc,
                                            unsigned int len, unsigned int offset)
{
    if (!fits(pDst, offset, len) || (len && !pSrc))
        return DUZ2_DECODE_INVALID;
    if (server->options.KQGDW_VideoSigMode & kStagingMode)
        return StageFromHost(pSrc, len, pDst, offset);
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(server, pDst, destinationLock(pDst, offset, len), &cpu);
    if (status < 0)
        return static_cast<uint32_t>(status);
    memcpy(static_cast<uint8_t *>(cpu) + offset, pSrc, len);
    mmiUnlockAllocation_exc(server, pDst);
    return static_cast<uint32_t>(status);
}

uint32_t DUZ2DecodeDevice9_exc::Videomemcpy(unsigned char *pDst, MM_ALLOCATION_EXC *pSrc,
                                            unsigned int offset, unsigned int len)
{
    if (!fits(pSrc, offset, len) || (len && !pDst))
        return DUZ2_DECODE_INVALID;
    if (!(server->options.KQGDW_VideoSigMode & kStagingMode)) {
        void *cpu = nullptr;
        const int status = mmiLockAllocation_exc(server, pSrc, DUZ2_DECODE_LOCK, &cpu);
        if (status < 0)
            return static_cast<uint32_t>(status);
        memcpy(pDst, static_cast<const uint8_t *>(cpu) + offset, len);
        mmiUnlockAllocation_exc(server, pSrc);
        return static_cast<uint32_t>(status);
    }
    // The engine copies into the staging allocation; its lock waits for the copy.
    MM_ALLOCATION_EXC staging{};
    int status = createStaging(server, len, &staging);
    if (status < 0)
        return static_cast<uint32_t>(status);
    const uint32_t copied = EngineCopy(&staging, 0, pSrc, offset, len);
    if (copied != 0) {
        mmFree_exc(server, &staging);
        return copied;
    }
    void *cpu = nullptr;
    status = mmiLockAllocation_exc(server, &staging, DUZ2_DECODE_LOCK, &cpu);
    if (status >= 0) {
        memcpy(pDst, cpu, len);
        mmiUnlockAllocation_exc(server, &staging);
    }
    mmFree_exc(server, &staging);
    return static_cast<uint32_t>(status);
}

uint32_t DUZ2DecodeDevice9_exc::Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned int dstOffset,
                                            MM_ALLOCATION_EXC *pSrc, unsigned int srcOffset,
                                            unsigned int len)
{
    if (!fits(pDst, dstOffset, len) || !fits(pSrc, srcOffset, len))
        return DUZ2_DECODE_INVALID;
    if (server->options.KQGDW_VideoSigMode & kStagingMode)
        return EngineCopy(pDst, dstOffset, pSrc, srcOffset, len);
    void *dst = nullptr;
    int status = mmiLockAllocation_exc(server, pDst, DUZ2_DECODE_LOCK, &dst);
    if (status < 0)
        return static_cast<uint32_t>(status);
    void *src = nullptr;
    status = mmiLockAllocation_exc(server, pSrc, DUZ2_DECODE_LOCK, &src);
    if (status < 0) {
        mmiUnlockAllocation_exc(server, pDst);
        return static_cast<uint32_t>(status);
    }
    memmove(static_cast<uint8_t *>(dst) + dstOffset, static_cast<const uint8_t *>(src) + srcOffset, len);
    mmiUnlockAllocation_exc(server, pSrc);
    mmiUnlockAllocation_exc(server, pDst);
    return static_cast<uint32_t>(status);
}

uint32_t DUZ2DecodeDevice9_exc::VideoZeroMemory(MM_ALLOCATION_EXC *pAllocation, unsigned int len)
{
    if (!fits(pAllocation, 0, len))
        return DUZ2_DECODE_INVALID;
    if (server->options.KQGDW_VideoSigMode & kStagingMode)
        return StageFromHost(nullptr, len, pAllocation, 0);
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(server, pAllocation, DUZ2_DECODE_LOCK, &cpu);
    if (status < 0)
        return static_cast<uint32_t>(status);
    memset(cpu, 0, len);
    mmiUnlockAllocation_exc(server, pAllocation);
    return static_cast<uint32_t>(status);
}

uint32_t DUZ2DecodeDevice9_exc::WaitDecodeExecuteComplete(MM_ALLOCATION_EXC *pAllocation)
{
    if (!(server->options.KQGDW_VideoSigMode & kRealFences))
        return 0;
    VPM9_RingSpace space(server);
    if (!space.Open(VPM9_RING_DEFAULT, kFenceDwords))
        return DUZ2_DECODE_NO_SPACE;
    const uint32_t value = pAllocation->fenceWord;
    vpmi9_WaitInternalFence(server, space.cursor(), FENCE_TYPE_VCP, value, VPM9_WAIT_AND_FLUSH);
    vpmi9_WaitInternalFence(server, space.cursor(), FENCE_TYPE_PRODUCER, value, VPM9_WAIT_AND_FLUSH);
    return space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
}
