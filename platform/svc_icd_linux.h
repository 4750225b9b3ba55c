// Kernel services of a display beyond devices and GPU contexts: sync objects, present,
// the shared primary surface, opened resources, allocation information, hyper decode,
// hardware-context buffers, vertical blanks, and the entries that the platform-neutral
// core links against and that do nothing here. Each request is one escape on the
// display's operating-system device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

struct __ServiceRec;

// Argument of escape 28, sent whole; the kernel fills the handles.
typedef struct __SvcCreateSyncObjectInfoRec {
    uint32_t objectKind;   // the chip device passes 3
    uint32_t reserved0;
    uint64_t reserved1;
    uint32_t hWait;        // filled by the kernel
    uint32_t reserved2[2];
    uint32_t gpuSyncId;    // filled by the kernel
} __SvcCreateSyncObjectInfoRec;

// Maximum number of objects one wait names.
constexpr unsigned SVC_MAX_WAIT_OBJECTS = 32;

// Argument of escape 31, sent whole; every unused byte is 0.
typedef struct __SvcWaitSyncObjectInfoRec {
    uint32_t objectCount;
    uint32_t waitFlag;     // 1 from the video engines
    uint32_t reserved0;
    uint32_t hObjects[SVC_MAX_WAIT_OBJECTS];
    uint32_t reserved1;
    uint64_t fenceValues[SVC_MAX_WAIT_OBJECTS];
    uint64_t timeout;
    unsigned char reserved2[248];
} __SvcWaitSyncObjectInfoRec;

typedef struct __SvcSignalSyncObjectInfoRec {
    uint32_t reserved;
    uint32_t hSyncObject;  // the word sent
} __SvcSignalSyncObjectInfoRec;

// Argument of svcPresent; the callers zero-fill it.
typedef struct __SvcPresentInfoRec {
    uint64_t destination;  // hardware drawable; its low 32 bits are sent
    uint32_t hSource;      // list handle of the source allocation
    uint32_t hPrimary;     // kernel handle of the primary allocation
    uint64_t value0;
    uint64_t value1;
    uint32_t word;
    uint32_t rect[4];
    uint32_t reserved0[3];
    uint32_t flags;        // bit 2 flip, bit 14 overlay flip
    uint32_t overlayWord;
    uint32_t reserved1[4];
    uint32_t serverIndex;  // also call word 0
    uint32_t callWord1;
} __SvcPresentInfoRec;

constexpr uint32_t SVC_PRESENT_FLIP = 1u << 2;
constexpr uint32_t SVC_PRESENT_OVERLAY_FLIP = 1u << 14;

// The opened resource: also the open block that escape 14 fills.
typedef struct __SvcOpenResourceInfoRec {
    uint32_t hAllocation;
    uint32_t reserved;
    void *pAllocationData;        // SVC_OPEN_RESOURCE_DATA_SIZE bytes
    uint32_t allocationDataSize;
    uint32_t reserved1;
} __SvcOpenResourceInfoRec;

constexpr uint32_t SVC_OPEN_RESOURCE_DATA_SIZE = 160;

// Request and result of svcOpenResource.
typedef struct __SvcOpenResourceRec {
    uint32_t hResource;   // in; 0: the surface of the drawable
    uint32_t opened;      // out
    uint32_t resultWord;  // 0 after a successful open
    uint32_t drawableId;  // in
    uint32_t callWord0;   // call words of the look-up by drawable
    uint32_t callWord1;
    __SvcOpenResourceInfoRec *pInfo;  // out; released with svcFreeOpenResourceInfo
} __SvcOpenResourceRec;

typedef struct __SvcGetPrimaryInfoRec {
    uint32_t word0;
    uint32_t word1;
} __SvcGetPrimaryInfoRec;

typedef struct __SvcGetAllocationInfoRec {
    uint32_t hAllocation;  // in
    uint32_t info[8];      // out
} __SvcGetAllocationInfoRec;

typedef struct __SvcsetHyperDecodeInfoRec {
    uint32_t enable0;  // bit 0 used
    uint32_t enable1;  // bit 0 used
    uint32_t status0;  // out, 0 or 1
    uint32_t status1;  // out, 0 or 1
} __SvcsetHyperDecodeInfoRec;

typedef struct __SvcHwContextInfoRec {
    uint64_t value0;      // out
    uint64_t value1;      // out
    uint32_t bufferWord;  // in
} __SvcHwContextInfoRec;

static_assert(sizeof(__SvcCreateSyncObjectInfoRec) == 32);
static_assert(offsetof(__SvcCreateSyncObjectInfoRec, reserved1) == 8);
static_assert(offsetof(__SvcCreateSyncObjectInfoRec, hWait) == 16);
static_assert(offsetof(__SvcCreateSyncObjectInfoRec, gpuSyncId) == 28);
static_assert(sizeof(__SvcWaitSyncObjectInfoRec) == 656);
static_assert(offsetof(__SvcWaitSyncObjectInfoRec, waitFlag) == 4);
static_assert(offsetof(__SvcWaitSyncObjectInfoRec, hObjects) == 12);
static_assert(offsetof(__SvcWaitSyncObjectInfoRec, fenceValues) == 144);
static_assert(offsetof(__SvcWaitSyncObjectInfoRec, timeout) == 400);
static_assert(sizeof(__SvcPresentInfoRec) == 96);
static_assert(offsetof(__SvcPresentInfoRec, hSource) == 8);
static_assert(offsetof(__SvcPresentInfoRec, hPrimary) == 12);
static_assert(offsetof(__SvcPresentInfoRec, value0) == 16);
static_assert(offsetof(__SvcPresentInfoRec, value1) == 24);
static_assert(offsetof(__SvcPresentInfoRec, word) == 32);
static_assert(offsetof(__SvcPresentInfoRec, rect) == 36);
static_assert(offsetof(__SvcPresentInfoRec, flags) == 64);
static_assert(offsetof(__SvcPresentInfoRec, overlayWord) == 68);
static_assert(offsetof(__SvcPresentInfoRec, serverIndex) == 88);
static_assert(offsetof(__SvcPresentInfoRec, callWord1) == 92);
static_assert(sizeof(__SvcOpenResourceInfoRec) == 24);
static_assert(offsetof(__SvcOpenResourceInfoRec, pAllocationData) == 8);
static_assert(offsetof(__SvcOpenResourceInfoRec, allocationDataSize) == 16);
static_assert(sizeof(__SvcOpenResourceRec) == 32);
static_assert(offsetof(__SvcOpenResourceRec, drawableId) == 12);
static_assert(offsetof(__SvcOpenResourceRec, callWord0) == 16);
static_assert(offsetof(__SvcOpenResourceRec, pInfo) == 24);

extern "C" {

// Non-zero: the GPU is not used; presents send nothing and submissions say so.
KQG_EXPORT extern int hwNULL;

// Sync objects.
KQG_EXPORT int svcCreateSyncObject2(__ServiceRec *pService, __SvcCreateSyncObjectInfoRec *pInfo);
KQG_EXPORT int svcDestroySyncObject2(__ServiceRec *pService, uint32_t hSyncObject);
KQG_EXPORT int svcWaitSyncObject2(__ServiceRec *pService, __SvcWaitSyncObjectInfoRec *pInfo);
KQG_EXPORT int svcSignalSyncObject2(__ServiceRec *pService, __SvcSignalSyncObjectInfoRec *pInfo);

// 0, or 0x80000008 when the kernel refuses.
KQG_EXPORT int svcPresent(__ServiceRec *pService, __SvcPresentInfoRec *pInfo);

// Shared resources.
KQG_EXPORT int svcGetPrimarySurface(__ServiceRec *pService, __SvcGetPrimaryInfoRec *pInfo);
// Always 0: the opened flag and the information address tell success.
KQG_EXPORT int svcOpenResource(__ServiceRec *pService, __SvcOpenResourceRec *pRequest);
// The kernel handle of the drawable's surface, 0 when there is none.
KQG_EXPORT uint32_t __svcGetSurfaceByDrawableId(__ServiceRec *pService,
                                                __SvcOpenResourceRec *pRequest);
KQG_EXPORT int svcFreeOpenResourceInfo(__ServiceRec *pService, __SvcOpenResourceInfoRec *pInfo);

// These two return the kernel's status.
KQG_EXPORT int svcGetAllocationInfo(__ServiceRec *pService, __SvcGetAllocationInfoRec *pInfo);
KQG_EXPORT int svcSetHyperDecode(__ServiceRec *pService, __SvcsetHyperDecodeInfoRec *pInfo);

// Hardware-context buffers and device requests: 1 on success, else 0.
KQG_EXPORT int svcGetHwContext(__ServiceRec *pService, __SvcHwContextInfoRec *pInfo);
KQG_EXPORT int svcAddHWCtxBuffer(__ServiceRec *pService, __SvcHwContextInfoRec *pInfo);
KQG_EXPORT int svcRemoveHWCtxBuffer(__ServiceRec *pService, __SvcHwContextInfoRec *pInfo);
KQG_EXPORT int svcSwapLocalVid(__ServiceRec *pService, uint32_t value);
KQG_EXPORT int svcDeviceChanged(__ServiceRec *pService);

// Vertical blanks: 0, or 0x80000008.
KQG_EXPORT int svcGetMsc(__ServiceRec *pService, uint32_t display, uint32_t callWord0,
                         uint32_t callWord1, uint64_t *pCounter);
KQG_EXPORT int svcWaitVsync(__ServiceRec *pService, uint32_t display);

// Entries without effect on this platform; their argument is not read.
KQG_EXPORT int svcNeedRestoreFrontBuffer(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcCloseResource(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcSetDisplayMode(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcSetExclusiveDisplay(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcMapUnmapPageTable(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcHasCpuInvisibleSeg(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcCreateSyncObject(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcQueryHybridMode(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcQueryPageTableStatus(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcPlayerCommand(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcNotifyClientCount(__ServiceRec *pService, void *pArg);
KQG_EXPORT int svcSetQueuedLimit(__ServiceRec *pService, void *pArg);
KQG_EXPORT void svcGetMonitorInfo(__ServiceRec *pService, void *pArg);
KQG_EXPORT void svcGetDeviceIdentifier(__ServiceRec *pService, void *pArg);
KQG_EXPORT void svcDestroySyncObject(__ServiceRec *pService, void *pArg);
KQG_EXPORT void svcGetDrawableShareData(__ServiceRec *pService, void *pArg);

}  // extern "C"
