// System V IPC operations and the statistics segment.
//
// The drivers publish live decode and presentation figures in a 64-byte shared-memory
// segment that any process on the machine may attach, guarded by a one-semaphore set;
// both have the key 0x46524B and mode 0666, are created by the first device of the first
// process and are never removed, since outside tools read them. Every chip, decode and
// overlay device joins them at creation (vpmi9_JoinStatistics, which zeroes the figures),
// writes them only through vpmi9_UpdateStatistics and detaches at its end
// (vpmi9_LeaveStatistics). The figures are advisory: a failed IPC call never fails a
// device operation.
//
// The eight operations return 0 on success and 1 on failure and never print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

// Creates the one-semaphore set of the key (mode 0666) or joins it; stores its id.
KQG_EXPORT int vpmi9_ConnectCreateSemaphore(long key, int *pId);
// Joins the existing set of the key; fails when there is none.
KQG_EXPORT int vpmi9_ConnectOnlySemaphore(long key, int *pId);
// Takes the semaphore (0 free, 1 held) with an undo, so that a process that dies holding
// it releases it. The wait is bounded: any local user may take the set and keep it, and
// a stuck holder must not stop every decode and present; 1 when it cannot be had in time.
KQG_EXPORT int vpmi9_LockSemaphore(int id);
// Gives the semaphore back; never waits, so a set that some other process changed
// cannot block the caller.
KQG_EXPORT int vpmi9_UnLockSemaphore(int id);
// Removes the set once it is free, unless processes are waiting on it (then 0, kept).
KQG_EXPORT int vpmi9_DiscardDestroySemaphore(int id);
// Creates the segment of the key (mode 0666) or joins it, attaches it where the kernel
// chooses and locks it into memory; stores id and address. Fails when an existing
// segment is smaller than `size`.
KQG_EXPORT int vpmi9_ConnectCreateShm(long key, int size, int *pId, void **ppAddress);
// The same for an existing segment only.
KQG_EXPORT int vpmi9_ConnectOnlyShm(long key, int size, int *pId, void **ppAddress);
// Detaches the address (unless it is shmat's failure value) and removes the segment when
// nothing is attached any more.
KQG_EXPORT int vpmi9_DetachDestroyShm(int id, void *pAddress);

constexpr long VPM9_STATISTICS_KEY = 0x46524B;

// The statistics segment: 16 little-endian u32 words; words without a name are only
// ever zeroed.
typedef struct VPM9_STATISTICS {
    uint32_t decodeExecutes;     // +1 per DecodeExecute that reaches its dispatch
    uint32_t presentedPictures;  // +1 per Present, overlay update and overlay flip
    uint32_t decodeMode;         // VPM9_STATISTICS_MODE_* of the last picture
    uint32_t codec;              // VPM9_STATISTICS_CODEC_* of the last picture
    uint32_t unused4[4];
    uint32_t pictureSize;     // bits 0-12 width, 13-24 height in pixels
    uint32_t sliceCount;      // of the last picture
    uint32_t bitstreamBytes;  // over all pictures
    uint32_t pictureFlags;    // bits 0-2 picture structure, bit 3 H.264 CABAC
    uint32_t engine;          // VPM9_STATISTICS_ENGINE_* of the last picture
    uint32_t unused13[3];
} VPM9_STATISTICS;

static_assert(sizeof(VPM9_STATISTICS) == 64);
static_assert(offsetof(VPM9_STATISTICS, pictureSize) == 32);
static_assert(offsetof(VPM9_STATISTICS, engine) == 48);

enum : uint32_t {
    VPM9_STATISTICS_MODE_MC = 0,
    VPM9_STATISTICS_MODE_IDCT = 1,
    VPM9_STATISTICS_MODE_VLD = 2,
};

enum : uint32_t {
    VPM9_STATISTICS_CODEC_MPEG2 = 0,
    VPM9_STATISTICS_CODEC_MPEG4 = 1,
    VPM9_STATISTICS_CODEC_VC1 = 2,  // without the advanced-profile flag
    VPM9_STATISTICS_CODEC_H264 = 3,  // multiview too
    VPM9_STATISTICS_CODEC_VC1_ADVANCED = 6,
    VPM9_STATISTICS_CODEC_VP8 = 7,
    VPM9_STATISTICS_CODEC_AVS = 8,
};

enum : uint32_t {
    VPM9_STATISTICS_ENGINE_NONE = 0,  // after a decode device is destroyed
    VPM9_STATISTICS_ENGINE_CNM = 1,
    VPM9_STATISTICS_ENGINE_VCP = 2,
};

// Joins the statistics semaphore and segment and zeroes the figures. What cannot be had
// is left as -1 or null: the device then counts nothing.
void vpmi9_JoinStatistics(int *pSemId, int *pShmId, VPM9_STATISTICS **ppStatistics);

// Detaches the device's attachment (the segment itself stays) and forgets the address.
void vpmi9_LeaveStatistics(VPM9_STATISTICS **ppStatistics);

// Runs update(statistics) while holding the semaphore. Skipped without a segment, and
// when the semaphore cannot be taken; then nothing is given back either, since the hold
// is another process's.
template <typename Update>
void vpmi9_UpdateStatistics(int semId, VPM9_STATISTICS *pStatistics, Update update)
{
    if (pStatistics == nullptr || vpmi9_LockSemaphore(semId) != 0)
        return;
    update(*pStatistics);
    vpmi9_UnLockSemaphore(semId);
}
