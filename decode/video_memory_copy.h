// Copies and fills of video memory that the decode and video-process devices share. By
// default the processor does the work through a mapping of the allocation. With
// KQGDW_VideoSigMode bit 7 the copy engine does it instead: host data goes through a
// host-visible staging allocation, and the copy runs on the selected ring between the
// device's own waits and fence in one submission. Every staging operation makes and
// frees its own staging allocation.
//
// Each returns 0 or the lock's or copy's status; 0x80000003 for a range beyond an
// allocation (nothing is touched); 0x80000008 without command space (nothing is written).
#pragma once

#include <cstdint>

struct DUZ2Server_exc;
struct MM_ALLOCATION_EXC;

// What a device writes around an engine copy: the waits before it and the fence after.
class VPM9_CopyFences {
public:
    virtual void AppendWaits(uint32_t **ppCursor) = 0;
    virtual void AppendFence(uint32_t **ppCursor) = 0;

protected:
    ~VPM9_CopyFences() = default;
};

// Lock flags of the processor path: the processor's access, which waits for the engines,
// and with the discard bit for a copy that rewrites the whole allocation.
constexpr uint32_t VPM9_COPY_LOCK = 0x10;

// Host to video at `offset` of the destination. A whole-allocation copy may discard the
// old contents when `mayDiscard` is set.
uint32_t vpmiCopyFromHost(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, MM_ALLOCATION_EXC *pDst,
                          uint32_t offset, const unsigned char *pSrc, uint32_t len, bool mayDiscard);
// Video at `offset` of the source to host.
uint32_t vpmiCopyToHost(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, unsigned char *pDst,
                        MM_ALLOCATION_EXC *pSrc, uint32_t offset, uint32_t len);
// Video to video; `engineAlways` takes the engine path whatever the mode.
uint32_t vpmiCopyVideo(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, MM_ALLOCATION_EXC *pDst,
                       uint32_t dstOffset, MM_ALLOCATION_EXC *pSrc, uint32_t srcOffset, uint32_t len,
                       bool engineAlways);
// Zeroes the first `len` bytes.
uint32_t vpmiZeroVideo(DUZ2Server_exc *pServer, VPM9_CopyFences &fences, MM_ALLOCATION_EXC *pAllocation,
                       uint32_t len);
