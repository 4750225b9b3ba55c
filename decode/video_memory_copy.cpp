// The decode device's copies and fills of video memory, between the decode fences (real
// fence words only with KQGDW_VideoSigMode bit 5), and the copy paths it shares with the
// video-process device.
#include "decode/video_memory_copy.h"

#include <cstring>

#include "core/hwm_copy_exc.h"
#include "decode/DUZ2DecodeDevice9_exc.h"
#include "device/vpm9_fence.h"
#include "platform/cm_icd_common.h"

namespace {

// Moves bytes between host memory and video allocations, or zeroes them, by one of two routes. The
// shared functions check the ranges first, then either lock the allocation for the processor or
// record waits, copy and fence into one command space. On the engine route host data passes
// through a temporary allocation that lives only inside the call. The device's methods are thin
// wrappers: they build a DecodeCopyFences on the stack and pass it down, and through it an engine
// copy with real fences advances the device's own copy fence count.
constexpr uint32_t kStagingMode = 1u << 7;
constexpr uint32_t kRealFences = 1u << 5;
constexpr uint32_t kInvalid = 0x80000003;
constexpr uint32_t kNoSpace = 0x80000008;
// The waits and the fence around a copy.
constexpr uint32_t kFenceDwords = 256;
// The staging allocation: host-visible, in non-local memory.
constexpr uint8_t kStagingFlags = MM_ALLOC_CACHED;

bool stagingMode(const DUZ2Server_exc *server)
{
    return (server->options.KQGDW_VideoSigMode & kStagingMode) != 0;
}

// Whether `len` bytes at `offset` lie inside the allocation.
bool fits(const MM_ALLOCATION_EXC *allocation, uint32_t offset, uint32_t len)
{
    const uint64_t size = allocation ? allocation->size : 0;
    // The sum is taken in 64 bits, so offset 0xFFFFFFF0 with len 0x20 gives 0x100000010 and is
    // refused instead of wrapping to 0x10. A null allocation stops at the first test, and a zero
    // length at the very end passes.
    return allocation && allocation->hAllocation && uint64_t{offset} + len <= size;
}

// A lock of the destination may give up its old contents only when the copy rewrites
// all of them.
uint32_t destinationLock(const MM_ALLOCATION_EXC *allocation, uint32_t offset, uint32_t len)
{
    // Reads the allocation without a null test, so it may run only after fits. For 4096 bytes, a
    // copy of 4096 at offset 0 may discard; a copy of 4095 may not, because the last byte has to
    // survive.
    const uint64_t size = allocation->size;
    return offset == 0 && len == size ? VPM9_COPY_LOCK | MM_LOCK_DISCARD : VPM9_COPY_LOCK;
}

// A staging allocation of `len` bytes, rounded up to whole dwords: the memory manager's
// status.
int createStaging(DUZ2Server_exc *server, uint32_t len, MM_ALLOCATION_EXC *staging)
{
    MMARG_ALLOC_EXC request{};
    // 5 bytes become 8, while 8 stay 8. The copy itself still uses the unrounded length.
    request.size = (len + 3) & ~3u;
    request.flags = kStagingFlags;
    request.pool = MM_POOL_NONLOCAL;
    request.driverId = VPM9_DRIVERID_SURFACE;
    request.pOutput = staging;
    return mmAlloc_exc(server, &request);
}

// One submission on the selected ring: the waits, the copy, the fence. The space holds
// the longest copy the length can take; without it nothing is written.
uint32_t engineCopy(DUZ2Server_exc *server, VPM9_CopyFences &fences, MM_ALLOCATION_EXC *pDst,
                    uint32_t dstOffset, MM_ALLOCATION_EXC *pSrc, uint32_t srcOffset, uint32_t len)
{
    DUZ2CommandSpace space(server, nullptr, kFenceDwords + hwmiLinearCopyDwords(len), 2,
                           hwmiLinearCopyPatches(len));
    if (!space.granted())
        return kNoSpace;
    // The order in the stream matters: the waits hold the engine back until earlier decode work is
    // done, and the fence after the copy marks its end.
    fences.AppendWaits(space.cursor());
    HWMARG_VIDMEMCOPY_EXC copy{};
    copy.buf.pDstAllocation = pDst;
    copy.buf.dstBitOffset = dstOffset * 8;
    copy.buf.pSrcAllocation = pSrc;
    copy.buf.srcBitOffset = srcOffset * 8;
    // The length is widened before it is turned into bits: 0x20000000 bytes are 0x100000000 bits,
    // which 32 bits cannot hold.
    copy.buf.lengthBits = uint64_t{len} * 8;
    const int status = hwmVidMemCopy_exc(server, &copy, space.cursor());
    // The fence, the release and the flush run even when the copy reported an error; its status is
    // handed back only afterwards.
    fences.AppendFence(space.cursor());
    space.release();
    cmFlush(server->pService, 0);
    return static_cast<uint32_t>(status);
}

// The staging allocation is filled from the host (or zeroed without a source), then
// copied into the destination.
uint32_t stageFromHost(DUZ2Server_exc *server, VPM9_CopyFences &fences, const unsigned char *pSrc,
                       uint32_t len, MM_ALLOCATION_EXC *pDst, uint32_t offset)
{
    MM_ALLOCATION_EXC staging{};
    int status = createStaging(server, len, &staging);
    if (status < 0)
        return static_cast<uint32_t>(status);
    void *cpu = nullptr;
    // From here on the staging allocation belongs to this function, so each exit below has to free
    // it.
    status = mmiLockAllocation_exc(server, &staging, VPM9_COPY_LOCK, &cpu);
    if (status < 0) {
        mmFree_exc(server, &staging);
        return static_cast<uint32_t>(status);
    }
    // vpmiCopyFromHost refuses a null source unless len is 0, so a real zero fill arrives only
    // from vpmiZeroVideo.
    if (pSrc)
        memcpy(cpu, pSrc, len);
    else
        memset(cpu, 0, len);
    mmiUnlockAllocation_exc(server, &staging);
    const uint32_t copied = engineCopy(server, fences, pDst, offset, &staging, 0, len);
    mmFree_exc(server, &staging);
    return copied;
}

// The decode device's waits and fence: the VCP and producer fences of its last decode
// before, fence type 0 after.
class DecodeCopyFences final : public VPM9_CopyFences {
public:
    DecodeCopyFences(DUZ2Server_exc *server, uint32_t vcpFenceCount, uint32_t &copyFenceCount)
        : server_(server), vcpFenceCount_(vcpFenceCount), copyFenceCount_(copyFenceCount)
    {
    }
    void AppendWaits(uint32_t **ppCursor) override
    {
        if (!(server_->options.KQGDW_VideoSigMode & kRealFences))
            return;
        vpmi9_WaitInternalFence(server_, ppCursor, FENCE_TYPE_VCP, vcpFenceCount_, VPM9_WAIT_AND_FLUSH);
        vpmi9_WaitInternalFence(server_, ppCursor, FENCE_TYPE_PRODUCER, vcpFenceCount_,
                                VPM9_WAIT_AND_FLUSH);
    }
    void AppendFence(uint32_t **ppCursor) override
    {
        if (!(server_->options.KQGDW_VideoSigMode & kRealFences))
            return;
        // GetFenceValue gets the counter by address before the increment, so the number sent is
        // one above what it leaves there: 7 gives 8, and the device's member then holds 8.
        GetFenceValue(server_, FENCE_TYPE_COPY, &copyFenceCount_);
        ++copyFenceCount_;
        vpmi9_SendInternalFence(server_, ppCursor, FENCE_TYPE_COPY, copyFenceCount_);
    }

private:
    DUZ2Server_exc *server_;
    // A copy of the count taken when the object is built; both waits use this one number.
    uint32_t vcpFenceCount_;
    // Bound to the device's member, so the increment outlives this object and the next copy
    // continues from it.
    uint32_t &copyFenceCount_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The shared paths

uint32_t vpmiCopyFromHost(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, MM_ALLOCATION_EXC *pDst,
                          uint32_t offset, const unsigned char *pSrc, uint32_t len, bool mayDiscard)
{
    // A null host pointer is refused only when there are bytes to move.
    if (!fits(pDst, offset, len) || (len && !pSrc))
        return kInvalid;
    if (stagingMode(pServer))
        return stageFromHost(pServer, fences, pSrc, len, pDst, offset);
    void *cpu = nullptr;
    const uint32_t flags = mayDiscard ? destinationLock(pDst, offset, len) : VPM9_COPY_LOCK;
    const int status = mmiLockAllocation_exc(pServer, pDst, flags, &cpu);
    if (status < 0)
        return static_cast<uint32_t>(status);
    // The lock yields the start of the allocation, so the offset is added here; on the staging
    // route the engine applies it instead.
    memcpy(static_cast<uint8_t *>(cpu) + offset, pSrc, len);
    mmiUnlockAllocation_exc(pServer, pDst);
    // Only a negative lock status stops the copy. A positive one is passed back after the bytes
    // have been written.
    return static_cast<uint32_t>(status);
}

uint32_t vpmiCopyToHost(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, unsigned char *pDst,
                        MM_ALLOCATION_EXC *pSrc, uint32_t offset, uint32_t len)
{
    if (!fits(pSrc, offset, len) || (len && !pDst))
        return kInvalid;
    if (!stagingMode(pServer)) {
        void *cpu = nullptr;
        const int status = mmiLockAllocation_exc(pServer, pSrc, VPM9_COPY_LOCK, &cpu);
        if (status < 0)
            return static_cast<uint32_t>(status);
        memcpy(pDst, static_cast<const uint8_t *>(cpu) + offset, len);
        mmiUnlockAllocation_exc(pServer, pSrc);
        return static_cast<uint32_t>(status);
    }
    // The engine copies into the staging allocation; its lock waits for the copy.
    MM_ALLOCATION_EXC staging{};
    int status = createStaging(pServer, len, &staging);
    if (status < 0)
        return static_cast<uint32_t>(status);
    const uint32_t copied = engineCopy(pServer, fences, &staging, 0, pSrc, offset, len);
    // Any non-zero value ends the call, including the no-space code, since the staging allocation
    // would not hold the source's bytes.
    if (copied != 0) {
        mmFree_exc(pServer, &staging);
        return copied;
    }
    void *cpu = nullptr;
    status = mmiLockAllocation_exc(pServer, &staging, VPM9_COPY_LOCK, &cpu);
    // A failed lock skips the read but still falls through to the free below.
    if (status >= 0) {
        memcpy(pDst, cpu, len);
        mmiUnlockAllocation_exc(pServer, &staging);
    }
    mmFree_exc(pServer, &staging);
    return static_cast<uint32_t>(status);
}

uint32_t vpmiCopyVideo(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, MM_ALLOCATION_EXC *pDst,
                       uint32_t dstOffset, MM_ALLOCATION_EXC *pSrc, uint32_t srcOffset, uint32_t len,
                       bool engineAlways)
{
    if (!fits(pDst, dstOffset, len) || !fits(pSrc, srcOffset, len))
        return kInvalid;
    if (engineAlways || stagingMode(pServer))
        return engineCopy(pServer, fences, pDst, dstOffset, pSrc, srcOffset, len);
    void *dst = nullptr;
    // Locked without the discard bit: both arguments may name one allocation, and discarding would
    // then lose the source bytes.
    int status = mmiLockAllocation_exc(pServer, pDst, VPM9_COPY_LOCK, &dst);
    if (status < 0)
        return static_cast<uint32_t>(status);
    void *src = nullptr;
    status = mmiLockAllocation_exc(pServer, pSrc, VPM9_COPY_LOCK, &src);
    if (status < 0) {
        // The destination is already locked at this point and has to be given back before leaving.
        mmiUnlockAllocation_exc(pServer, pDst);
        return static_cast<uint32_t>(status);
    }
    // The ranges may overlap within one allocation, such as 100 bytes moved from 0 to 50, which
    // memcpy does not allow.
    memmove(static_cast<uint8_t *>(dst) + dstOffset, static_cast<const uint8_t *>(src) + srcOffset, len);
    mmiUnlockAllocation_exc(pServer, pSrc);
    mmiUnlockAllocation_exc(pServer, pDst);
    return static_cast<uint32_t>(status);
}

uint32_t vpmiZeroVideo(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, MM_ALLOCATION_EXC *pAllocation,
                       uint32_t len)
{
    if (!fits(pAllocation, 0, len))
        return kInvalid;
    // The null source is what tells stageFromHost to write zeros.
    if (stagingMode(pServer))
        return stageFromHost(pServer, fences, nullptr, len, pAllocation, 0);
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(pServer, pAllocation, VPM9_COPY_LOCK, &cpu);
    if (status < 0)
        return static_cast<uint32_t>(status);
    memset(cpu, 0, len);
    mmiUnlockAllocation_exc(pServer, pAllocation);
    return static_cast<uint32_t>(status);
}

// ---------------------------------------------------------------------------------------
// The decode device's members

uint32_t DUZ2DecodeDevice9_exc::Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned char *pSrc,
                                            unsigned int len, unsigned int offset)
{
    // This overload takes len before offset, the reverse of the read-back overload below, so the
    // two are swapped in the call.
    DecodeCopyFences fences(server, vcpFenceCount, copyFenceCount);
    return vpmiCopyFromHost(server, fences, pDst, offset, pSrc, len, true);
}

uint32_t DUZ2DecodeDevice9_exc::Videomemcpy(unsigned char *pDst, MM_ALLOCATION_EXC *pSrc,
                                            unsigned int offset, unsigned int len)
{
    DecodeCopyFences fences(server, vcpFenceCount, copyFenceCount);
    return vpmiCopyToHost(server, fences, pDst, pSrc, offset, len);
}

uint32_t DUZ2DecodeDevice9_exc::Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned int dstOffset,
                                            MM_ALLOCATION_EXC *pSrc, unsigned int srcOffset,
                                            unsigned int len)
{
    DecodeCopyFences fences(server, vcpFenceCount, copyFenceCount);
    // Passing false leaves the choice of route to the mode bit.
    return vpmiCopyVideo(server, fences, pDst, dstOffset, pSrc, srcOffset, len, false);
}

uint32_t DUZ2DecodeDevice9_exc::VideoZeroMemory(MM_ALLOCATION_EXC *pAllocation, unsigned int len)
{
    DecodeCopyFences fences(server, vcpFenceCount, copyFenceCount);
    return vpmiZeroVideo(server, fences, pAllocation, len);
}

uint32_t DUZ2DecodeDevice9_exc::WaitDecodeExecuteComplete(MM_ALLOCATION_EXC *pAllocation)
{
    // Without real fences there is nothing to wait on, so the call succeeds without reading
    // pAllocation.
    if (!(server->options.KQGDW_VideoSigMode & kRealFences))
        return 0;
    VPM9_RingSpace space(server);
    if (!space.Open(VPM9_RING_DEFAULT, kFenceDwords))
        return kNoSpace;
    // The value comes from the allocation, not from the device's current count, so decodes with
    // later numbers are not waited for.
    const uint32_t value = pAllocation->fenceWord;
    vpmi9_WaitInternalFence(server, space.cursor(), FENCE_TYPE_VCP, value, VPM9_WAIT_AND_FLUSH);
    vpmi9_WaitInternalFence(server, space.cursor(), FENCE_TYPE_PRODUCER, value, VPM9_WAIT_AND_FLUSH);
    return space.Close(VPM9_RingSpace::SubmitAndWaitIdle);
}
