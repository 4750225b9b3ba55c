// Command words of the video engines: fences (an engine stores a 16-bit value into one of
// its fence slots), waits (an engine waits until a slot reaches a value), sync-object
// fences (a submission signals a kernel sync object with a 64-bit value, on which the
// host waits), cache invalidations and performance dumps; the fence escapes; the host
// wait on a sync object; and the size of a tiled NV12 picture.
//
// The command helpers append their dwords at a write cursor (a pointer to the current
// dword pointer) and advance it; none submits anything.
#pragma once

#include <cstdint>
#include <optional>

#include "core/Server_exc.h"
#include "platform/export.h"

struct MM_ALLOCATION_EXC;
class VPM9_MemMan_exc;

// A fence slot. Each type has the engine code of its fence header and a slot code in its
// fence operand; its waits carry 16 + type.
enum FENCE_TYPE : uint32_t {
    FENCE_TYPE_COPY = 0,      // the decode device's copies
    FENCE_TYPE_VCP = 1,       // VCP decode
    FENCE_TYPE_PRODUCER = 2,  // waited for by VCP kick-offs and copies
    FENCE_TYPE_VPP = 3,       // video-process kick-offs
    FENCE_TYPE_SHADER = 4,    // 3D-engine decode shaders
    FENCE_TYPE_CNM = 5,       // CnM decode
    FENCE_TYPE_PRODUCER_LATE = 6,  // waited for by VCP kick-offs
};
constexpr uint32_t FENCE_TYPE_COUNT = 7;
// A copy's wait type that waits for nothing.
constexpr FENCE_TYPE VPM9_NO_FENCE_WAIT = static_cast<FENCE_TYPE>(255);

// The kernel sync object a submission signals and the host waits on. Both identifiers
// come from the allocation the submission protects.
typedef struct VPM9_SYNC_DATA_EXC {
    uint32_t waitHandle;  // of the host wait; 0: no wait
    uint32_t gpuSyncId;   // of the sync-object fence; 0: no fence
    uint64_t value;       // to signal or to wait for
} VPM9_SYNC_DATA_EXC;

// Command words.
constexpr uint32_t VPM9_FENCE_WRITE = 0x64040000;
constexpr uint32_t VPM9_FENCE_WAIT = 0x70000000;
constexpr uint32_t VPM9_SYNC_FENCE = 0x6C040001;
constexpr uint32_t VPM9_CNM_EXTERNAL_FENCE = 0x6D045001;
constexpr uint32_t VPM9_L1_INVALIDATE = 0xD8D01000;
constexpr uint32_t VPM9_L2_INVALIDATE = 0xDAA00000;
constexpr uint32_t VPM9_PERF_VCP = 0x84020171;
constexpr uint32_t VPM9_PERF_QTM = 0x84010151;

// Wait modes of this system: 1 before the VCP performance dumps and signature reads, 3 3D
// decode shaders, 4 copies and decode-complete waits (followed by the pipe flush), 5 the
// end of VCP kick-offs.
constexpr uint32_t VPM9_WAIT_BEFORE_DUMP = 1;
constexpr uint32_t VPM9_WAIT_SHADER = 3;
constexpr uint32_t VPM9_WAIT_AND_FLUSH = 4;
constexpr uint32_t VPM9_WAIT_VCP_END = 5;

// The GPU selection masks of the rings: the default ring (VPP, 3D, the engine set-up
// words), the VCP ring and the CnM ring.
constexpr uint32_t VPM9_RING_DEFAULT = 1;
constexpr uint32_t VPM9_RING_VCP = 2;
constexpr uint32_t VPM9_RING_CNM = 4;

// The kernel's time-out of a host wait.
constexpr uint32_t VPM9_SYNC_WAIT_TIMEOUT = 1000000;

// Statuses of the host operations.
constexpr uint32_t VPM9_STATUS_ESCAPE_FAILED = 0x80000003;
constexpr uint32_t VPM9_STATUS_NO_SPACE = 0x80000008;

// Command space on a ring of the video engines, shared by the kick-offs, the engines'
// set-ups and the VPP blit's own submissions. Open() saves the GPU selection, selects the
// ring and takes `dwords` of space with room for `listEntries` allocation-list and
// patch-list entries; false, with the selection restored, when none is granted. Close()
// releases exactly what was written, submits (Submit), or submits and lets the engines
// go idle when the options ask for it (SubmitAndWaitIdle), restores the selection and
// answers the status of a submission the kernel refused, else 0.
class VPM9_RingSpace {
public:
    explicit VPM9_RingSpace(DUZ2Server_exc *pServer) : server_(pServer) {}
    bool Open(uint32_t ring, uint32_t dwords, uint32_t listEntries = 0);
    // The same when the allocations the patches name are fewer than the patches.
    bool Open(uint32_t ring, uint32_t dwords, uint32_t allocationEntries, uint32_t patchEntries);
    uint32_t *start() const { return start_; }
    uint32_t **cursor() { return space_->cursor(); }
    enum Ending { Submit, SubmitAndWaitIdle };
    uint32_t Close(Ending ending);

private:
    DUZ2Server_exc *server_;
    uint32_t selection_ = 0;
    uint32_t *start_ = nullptr;
    std::optional<DUZ2CommandSpace> space_;
};

// Cache invalidation over the allocation's memory (three dwords each); the shader type is
// not read.
KQG_EXPORT void vpmi9_InvalidateL1Cache_exc(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAlloc,
                                            uint32_t shaderType, uint32_t **ppCursor);
KQG_EXPORT void vpmi9_InvalidateL2Cache_exc(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAlloc,
                                            uint32_t **ppCursor);
// A fence write and a wait of an engine by its code (two dwords and one).
KQG_EXPORT void vpmi9_SendFence(uint32_t **ppCursor, uint32_t engine, uint32_t value);
KQG_EXPORT void vpmi9_WaitFence(uint32_t **ppCursor, uint32_t engine, uint32_t value,
                                uint32_t mode);
// The fence write of a type (two dwords, three with the pipe flush of types 0 and 3) and
// the wait for it (one dword, two with the pipe flush of mode 4).
KQG_EXPORT void vpmi9_SendInternalFence(DUZ2Server_exc *pServer, uint32_t **ppCursor,
                                        FENCE_TYPE fenceType, uint32_t value);
KQG_EXPORT void vpmi9_WaitInternalFence(DUZ2Server_exc *pServer, uint32_t **ppCursor,
                                        FENCE_TYPE fenceType, uint32_t value, uint32_t mode);
// The sync-object fence (four dwords; nothing for identifier 0).
KQG_EXPORT void vpmi9_SetSyncObjectFence(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                         uint32_t **ppCursor, FENCE_TYPE fenceType,
                                         uint64_t value, uint32_t gpuSyncId);
KQG_EXPORT void vpmi9_SendSyncObjectFence(DUZ2Server_exc *pServer, uint32_t **ppCursor,
                                          FENCE_TYPE fenceType, const VPM9_SYNC_DATA_EXC *pSync);
// The CnM engine's write of a fence value into the allocation's fence record (four
// dwords, the address patched).
KQG_EXPORT void vpmi9_SendCnMExternalFenceImmediately(DUZ2Server_exc *pServer,
                                                      VPM9_MemMan_exc *pMemMan,
                                                      uint32_t **ppCursor, FENCE_TYPE fenceType,
                                                      uint64_t value, MM_ALLOCATION_EXC *pAlloc);
// Fences between engines outside the kernel: nothing to write; 0.
KQG_EXPORT uint32_t vpmi9_SendExternalFence(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                            uint32_t **ppCursor, FENCE_TYPE fenceType,
                                            uint64_t value, MM_ALLOCATION_EXC *pAlloc);
KQG_EXPORT uint32_t vpmi9_WaitExternalFence(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                            uint32_t **ppCursor, FENCE_TYPE fenceType,
                                            uint64_t value, MM_ALLOCATION_EXC *pAlloc);
// Performance-counter dumps (two dwords).
KQG_EXPORT void vpmi9_DumpPerfVCP(uint32_t **ppCursor, uint32_t value);
KQG_EXPORT void vpmi9_DumpPerfQTM(uint32_t **ppCursor, uint32_t value);

// The kernel's current value of a fence type: 0, or 0x80000003 when the escape fails
// (the value then stays as it was).
KQG_EXPORT uint32_t GetFenceValue(DUZ2Server_exc *pServer, FENCE_TYPE fenceType, uint32_t *pValue);
// Clears the type's value in the kernel, then writes the type's fence with value 0 on the
// VCP ring: 0, 0x80000003 when the escape fails, 0x80000008 without command space.
KQG_EXPORT uint32_t ClearFenceValue(DUZ2Server_exc *pServer, FENCE_TYPE fenceType,
                                    uint32_t *pValue);
// Blocks until the sync object reaches the value or the kernel's time-out passes; returns
// at once without a wait handle. Always 0: a wait that times out lets the caller go on.
KQG_EXPORT uint32_t vpmi9_WaitSyncObject(DUZ2Server_exc *pServer, const VPM9_SYNC_DATA_EXC *pSync);

// Bytes of a tiled NV12 picture: its luma and chroma rows, each aligned up to 16, in
// whole tiles of 128 x 128 bytes.
KQG_EXPORT uint32_t NV12Size(uint32_t width, uint32_t height);
