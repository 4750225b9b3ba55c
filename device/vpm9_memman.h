// The video engines' allocation and patch manager. Every video device embeds one: it
// makes, maps and releases the device's video-memory allocations, and queues the
// relocations of the commands the device builds until a kick-off turns them into patch
// entries of the current command buffer. Two kinds of patch are queued: command patches
// (a dword of the command stream that holds an allocation's address) and buffer patches
// (a memory write that the manager itself emits at the kick-off, whose target and values
// may be allocation addresses). Each patch entry gets a relocation slot of its driver id,
// SlotBase[driver id] plus the index GetIndex hands out within the submission.
//
// The manager has no locking; only the thread that drives its device uses it.
#pragma once

#include <cstdint>

#include "core/mm_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;

// What the owning device does; stored, not read by the manager.
enum VPM9_USAGETYPE : uint32_t {
    VPM9_USAGE_MPEG2 = 0,
    VPM9_USAGE_WMV9 = 1,  // VC-1 motion compensation and IDCT
    VPM9_USAGE_VC1_VLD = 2,
    VPM9_USAGE_H264 = 3,
    VPM9_USAGE_AVS = 4,
    VPM9_USAGE_MPEG4 = 5,
    VPM9_USAGE_VIDEO_PROCESS = 6,
    VPM9_USAGE_ENCODE = 7,
    VPM9_USAGE_VP8 = 8,
    VPM9_USAGE_MVC = 9,  // stereo and multiview H.264
};

// How GetAllocationBuffer maps an allocation: type 1 neither flushes nor waits.
enum VPM9_ALLOCTYPE : uint32_t {
    VPM9_ALLOC_WAIT = 0,
    VPM9_ALLOC_NO_WAIT = 1,
};

// The pool of CreateAllocation: an MM_POOL_* value.
typedef uint32_t _POOL_TYPE;

// The engine a patch entry belongs to (its kind word): 0 the VPP and 3D submissions of
// the default ring, 1 VCP, 2 CnM.
constexpr uint32_t VPM9_ENGINE_KIND_DEFAULT = 0;
constexpr uint32_t VPM9_ENGINE_KIND_VCP = 1;
constexpr uint32_t VPM9_ENGINE_KIND_CNM = 2;
// The 5-bit engine field of the memory-write and fence headers: 0 the default ring, 1
// VCP, 4 the 3D decode-shader path, 20 CnM.
constexpr uint32_t VPM9_ENGINE_CODE_DEFAULT = 0;
constexpr uint32_t VPM9_ENGINE_CODE_VCP = 1;
constexpr uint32_t VPM9_ENGINE_CODE_SHADER = 4;
constexpr uint32_t VPM9_ENGINE_CODE_CNM = 20;

// Driver ids of the video engines' relocations (their slot ranges, SlotBase).
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_SURFACE = MM_DRIVERID_VIDEO;  // 75: surfaces, work memory
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_PERF = 76;          // performance-counter dumps
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_FENCE_RECORD = 77;  // CnM external fences
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_WRITE_TARGET = 78;  // targets of memory writes
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_BITSTREAM = 79;     // VCP slice data
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_PICTURE = 80;       // pictures a VCP picture header names
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_SLICE_COMMANDS = 81;
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_MICROCODE = 82;
constexpr MM_DRIVERID_EXC VPM9_DRIVERID_SHADER_PICTURE = 62;  // pictures a 3D-engine shader reads

// The memory-write command of a buffer patch: header, target address, two values.
constexpr uint32_t VPM9_MEMORY_WRITE = 0x6C040001;
constexpr uint32_t VPM9_MEMORY_WRITE_DWORDS = 4;

// A dword of the command stream that holds an allocation's address.
typedef struct CmdPatch {
    uint32_t dwordIndex;  // from the buffer start given to FillCmdPatch
    MM_ALLOCATION_EXC *alloc;
    MM_DRIVERID_EXC driverId;
    uint32_t writeFlag;    // bit 0: the engine writes the allocation
    uint32_t patchOffset;  // bytes added to the allocation's address
} CmdPatch;

// A memory write the manager emits at the kick-off: two values into `target` at
// `targetOffset`, each value the address of an allocation (plus its patch offset) when
// its allocation is given. A write with neither allocation is dropped.
typedef struct BufPatch {
    MM_ALLOCATION_EXC *target;
    uint32_t targetOffset;
    MM_ALLOCATION_EXC *valueAlloc0;
    MM_DRIVERID_EXC driverId0;
    uint32_t writeFlag0;
    uint32_t patchOffset0;
    uint32_t value0;
    MM_ALLOCATION_EXC *valueAlloc1;
    MM_DRIVERID_EXC driverId1;
    uint32_t writeFlag1;
    uint32_t patchOffset1;
    uint32_t value1;
} BufPatch;

// What a submission may queue.
constexpr uint32_t VPM9_CMD_PATCHES = 1024;
constexpr uint32_t VPM9_BUF_PATCHES = 2048;
static_assert(sizeof(CmdPatch) * VPM9_CMD_PATCHES == 0x8000);
static_assert(sizeof(BufPatch) * VPM9_BUF_PATCHES == 0x20000);

// The slot table: groups of allocations by driver id, whose position is the index of a
// patch's slot. Groups 0-7 are emptied by every FillBufPatch; group 8 (driver id 62) only
// by the zero fill of the owning device.
constexpr uint32_t VPM9_SLOT_GROUPS = 9;
constexpr uint32_t VPM9_SLOT_GROUP_ENTRIES = 32;
constexpr uint32_t VPM9_SUBMISSION_GROUPS = 8;

// Statuses beyond 0.
constexpr uint32_t VPM9_STATUS_LIST_FAILED = 1;            // Create: no memory for a list
constexpr uint32_t VPM9_STATUS_QUEUE_FULL = 0x80000008;    // a patch the queue cannot hold

class KQG_EXPORT VPM9_MemMan_exc {
public:
    // Stores the arguments and allocates both queues: 0, or 1 with nothing allocated.
    uint32_t Create(DUZ2Server_exc *pServer, VPM9_USAGETYPE usageType, uint32_t w, uint32_t h,
                    uint32_t aux);
    // Frees both queues; 0.
    uint32_t Destroy();

    // A video-memory allocation of driver id 75 into the descriptor: the memory manager's
    // status, or 0 at once when the descriptor already holds an allocation.
    uint32_t CreateAllocation(MM_ALLOCATION_EXC *alloc, uint32_t size, _POOL_TYPE pool);
    // Releases the allocation and zeroes the whole descriptor.
    void DestroyAllocation(MM_ALLOCATION_EXC *alloc);
    // Maps the allocation for the processor: always 0, with the CPU address in *data, or
    // null when the lock failed or the descriptor holds no allocation.
    uint32_t GetAllocationBuffer(MM_ALLOCATION_EXC *alloc, void **data, VPM9_ALLOCTYPE type);
    uint32_t ReleaseAllocationBuffer(MM_ALLOCATION_EXC *alloc);

    // Queue a patch: 0, or VPM9_STATUS_QUEUE_FULL when the queue holds its maximum; the
    // patch is then dropped and the next kick-off fails (see QueueOverflowed).
    uint32_t AddCmdPatch(uint32_t dwordIndex, MM_ALLOCATION_EXC *alloc, MM_DRIVERID_EXC driverId,
                         uint32_t writeFlag, uint32_t patchOffset);
    uint32_t AddBufPatch(MM_ALLOCATION_EXC *target, uint32_t targetOffset,
                         MM_ALLOCATION_EXC *valueAlloc0, MM_DRIVERID_EXC driverId0,
                         uint32_t writeFlag0, uint32_t patchOffset0, uint32_t value0,
                         MM_ALLOCATION_EXC *valueAlloc1, MM_DRIVERID_EXC driverId1,
                         uint32_t writeFlag1, uint32_t patchOffset1, uint32_t value1);

    // The index of the allocation within its driver id's slot range for this submission.
    uint32_t GetIndex(MM_ALLOCATION_EXC *alloc, MM_DRIVERID_EXC driverId);
    // Registers the address at location[dwordIndex] with the command manager, at the slot
    // of the driver id and GetIndex; 0.
    uint32_t AddDmaPatch(uint32_t *location, MM_ALLOCATION_EXC *alloc, MM_DRIVERID_EXC driverId,
                         uint32_t writeFlag, uint32_t patchOffset, uint32_t dwordIndex,
                         uint32_t engineKind);
    // Registers every queued command patch, counting from bufferStart, and empties the
    // queue (the slot table stays); 0.
    uint32_t FillCmdPatch(uint32_t *bufferStart, uint32_t engineKind);
    // Writes every queued buffer patch that names an allocation as a memory write at the
    // cursor, advances it, empties the queue and slot groups 0-7; 0.
    uint32_t FillBufPatch(uint32_t **cursor, uint32_t engineCode, uint32_t engineKind);

    // Whether a patch was refused since the queues were last emptied: the submission it
    // belonged to must not go out.
    bool QueueOverflowed() const { return queueOverflow != 0; }
    // Drops both queues and the submission's slot groups, as after a failed submission.
    void DropQueues();
    // The patch-list entries (and at most as many allocation-list entries) the queued
    // patches of both kinds take.
    uint32_t PatchEntries() const;

    DUZ2Server_exc *server;
    uint32_t width;
    uint32_t height;
    uint32_t auxValue;
    VPM9_USAGETYPE usage;
    uint32_t bufPatchCount;
    BufPatch *bufPatches;
    uint32_t cmdPatchCount;
    CmdPatch *cmdPatches;
    MM_ALLOCATION_EXC *slotTable[VPM9_SLOT_GROUPS][VPM9_SLOT_GROUP_ENTRIES];
    uint32_t queueOverflow;

private:
    void ClearSubmissionSlots();
};
