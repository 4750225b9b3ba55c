// Kernel services: the operating-system device of a card, the per-display service
// record and its GPU contexts, one per engine; and the services of a display beyond
// devices and GPU contexts: sync objects, present, the shared primary surface, opened
// resources, allocation information, hyper decode, hardware-context buffers, vertical
// blanks, and the entries that the platform-neutral core links against and that do
// nothing here. Each request of a display is one escape on its operating-system device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/LinkList.h"
#include "platform/export.h"

struct CMARG_BROADCAST;
struct __ServiceRec;

// GPU contexts a service record can hold, one per engine.
constexpr unsigned SVC_MAX_GPU_CONTEXT = 32;
// Bytes of the device information (PCI configuration and more) that the kernel
// reports for a device.
constexpr unsigned SVC_DEVICE_INFO_SIZE = 208;
// Operating-system devices the process-wide table holds, one per minor 0 and 1.
constexpr unsigned SVC_MAX_OS_DEVICE = 2;
// Device kind the video service creates its devices with.
constexpr uint32_t SVC_DEVICE_KIND_VIDEO = 0x8000;
// Device kind whose submissions go through the service record's device-kind hooks.
constexpr uint32_t SVC_DEVICE_KIND_HOOKED = 0x2000;
// Index slots of an allocation record: one per device index 0 to 3.
constexpr unsigned SVC_DEVICE_INDEX_SLOTS = 4;
// "None" in the index slots of an allocation record.
constexpr uint32_t SVC_INDEX_NONE = 0xFFFFFFFFu;

// What svcEnumSubDevice found at one minor.
typedef struct __SvcEnumSubDeviceInfoRec {
    int32_t minor;           // -1 when the node is not a device of the module
    int32_t subDeviceIndex;  // 0 for a device, -1 otherwise
    char name[32];
    char busId[32];
} __SvcEnumSubDeviceInfoRec;

struct __SvcDeviceInfoRec;

// Argument of svcCreateDevice.
typedef struct __SvcCreateDeviceInfoRec {
    uint32_t deviceKind;
    uint32_t minor;
    char name[32];
    char busId[32];
    __SvcDeviceInfoRec *pDevice;  // filled
    void *pDeviceInfo;            // SVC_DEVICE_INFO_SIZE bytes, filled
} __SvcCreateDeviceInfoRec;

// The operating-system device: one kernel device on an open node.
struct __SvcDeviceInfoRec {
    uint32_t minor;
    uint32_t valid;
    uint32_t deviceKind;
    uint32_t hDevice;
    uint32_t hSecondDevice;
    uint64_t reserved0;
    uint32_t deviceInfoWord;  // the word at byte 196 of the device information
    uint64_t reserved1[2];
    char busId[33];
    int32_t fd;
    uint64_t reserved2;
    void *pAllocationManager;
    uint32_t reserved3;
};

// One entry of the process-wide device table.
typedef struct __VideoOSDeviceRec {
    __SvcDeviceInfoRec *pDevice;
    unsigned char deviceInfo[SVC_DEVICE_INFO_SIZE];
} __VideoOSDeviceRec;

// Query of svcQuerySubDeviceIndexInfo: which minor serves an X server and screen.
typedef struct __SvcQuerySubDeviceIndexInfoRec {
    uint64_t reserved;
    int32_t serverIndex;     // in
    int32_t screenIndex;     // in
    int32_t minor;           // out, -1 when none
    int32_t subDeviceIndex;  // out, -1 when none
} __SvcQuerySubDeviceIndexInfoRec;

// Context choice of svcBindServiceGPUContext.
enum __SvcGPUContextPriorityEnum : uint32_t {
    SVC_GPU_CONTEXT_PRIORITY_DEFAULT = 0,
    SVC_GPU_CONTEXT_PRIORITY_ALTERNATE = 0x3101,
    SVC_GPU_CONTEXT_PRIORITY_FORCED_DEFAULT = 0x3102,
    SVC_GPU_CONTEXT_PRIORITY_DEFAULT_2 = 0x3103,
};

struct __SvcResource;

// One kernel allocation as the video-memory front end keeps it. The command manager
// reads and updates its index slots while the open command buffer references it.
typedef struct __SvcAllocation {
    DUZ2_LINKLIST_NODE links;     // in its resource's allocation list, or a release list
    uint32_t physicalAddressValid;
    uint64_t physicalAddress;
    uint32_t hKernel;             // the kernel's handle
    __SvcResource *pOwner;
    uint32_t listIndices[SVC_DEVICE_INDEX_SLOTS];      // entry in the open buffer's list
    uint32_t referenceState;      // 0; bit 0 referenced; 3 referenced for writing
    uint32_t descriptorWord;
    uint32_t managed;
    uint32_t reserved;
    uint64_t reservedPhysicalAddress;
    uint32_t hList;               // the handle that goes into the kernel's allocation list
    uint32_t listOffset;          // added to every patch offset of the allocation
    uint32_t *pListIndices;       // listIndices of this record or of its parent
    uint32_t trackingIndices[SVC_DEVICE_INDEX_SLOTS];  // entry in the tracking table
} __SvcAllocation;

// The kernel resource that owns allocations.
typedef struct __SvcResource {
    DUZ2_LINKLIST_NODE links;  // on a release list while its release waits
    __ServiceRec *pService;
    uint32_t hKernelResource;  // 0 until the kernel creates the resource
    DUZ2_LINKLIST_NODE allocations;
} __SvcResource;

static_assert(offsetof(__SvcAllocation, links) == 0);
static_assert(offsetof(__SvcResource, links) == 0);

// Release request of the video-memory front end: a whole resource, or a list.
typedef struct MMARG_FREE {
    __SvcResource *pResource;
    uint32_t count;
    __SvcAllocation **ppAllocations;
} MMARG_FREE;

// The allocation bound at one relocation slot.
typedef struct DUZ2_AllocationState {
    void *pAllocation;
    uint64_t offset;
    uint64_t reserved;
} DUZ2_AllocationState;

typedef struct DUZ2_AllocationStateTable {
    DUZ2_AllocationState *pEntries;
    uint32_t entryCount;
    uint32_t trackingEnabled;
    uint32_t fullAddressUpdate;
} DUZ2_AllocationStateTable;

// Kernel allocation-list entry; entry 0 is never used.
typedef struct __SvcAllocationListEntry {
    uint32_t hList;
    uint32_t flags;  // of the first registration; bit 0 set by any registration for writing
} __SvcAllocationListEntry;

// Kernel patch-list entry: where the GPU address of an allocation sits in the buffer.
typedef struct __SvcPatchListEntry {
    uint32_t allocationIndex;  // 0 for a slot without allocation
    uint32_t slotWord;
    uint32_t patchWord;
    uint32_t offset;           // 0xffffffff for none
    uint32_t location;         // byte offset from the reservation base
    uint32_t splitPoint;
} __SvcPatchListEntry;

static_assert(sizeof(__SvcAllocationListEntry) == 8);
static_assert(offsetof(__SvcAllocationListEntry, flags) == 4);
static_assert(sizeof(__SvcPatchListEntry) == 24);
static_assert(offsetof(__SvcPatchListEntry, slotWord) == 4);
static_assert(offsetof(__SvcPatchListEntry, patchWord) == 8);
static_assert(offsetof(__SvcPatchListEntry, offset) == 12);
static_assert(offsetof(__SvcPatchListEntry, location) == 16);
static_assert(offsetof(__SvcPatchListEntry, splitPoint) == 20);

// Tracking entry: an allocation the open buffer references; entry 0 is never used.
typedef struct __SvcTrackingEntry {
    __SvcAllocation *pAllocation;
    uint32_t hKernel;
    uint32_t *pListIndices;
} __SvcTrackingEntry;

// One GPU context: its command buffer, allocation list and patch list, all shared
// with the kernel, and the command manager's bookkeeping of them.
typedef struct __SvcGPUContextRec {
    uint32_t hContext;
    uint32_t *pBufferStart;
    uint32_t *pWritePointer;
    uint32_t bufferDwords;
    uint32_t freeDwords;
    uint32_t reservedDwords;
    __SvcAllocationListEntry *pAllocationList;
    uint32_t allocationListCapacity;
    uint32_t allocationListCount;
    uint32_t freeAllocationEntries;
    __SvcPatchListEntry *pPatchList;
    uint32_t patchListCapacity;
    uint32_t patchListCount;
    uint32_t freePatchEntries;
    __SvcTrackingEntry *pTrackingTable;
    uint32_t trackingCount;
    uint32_t *pPatchOwnerTable;
    uint32_t splitPoint;
    void *pTemporaryBlock;
    uint32_t temporarySpaceInUse;
    DUZ2_LINKLIST_NODE batchedReleaseList;  // __SvcAllocation records
    DUZ2_LINKLIST_NODE singleReleaseList;   // __SvcResource records
    uint32_t *pReservationBase;
    uint32_t allocationCountAtReservation;
    uint32_t patchCountAtReservation;
    DUZ2_AllocationStateTable *pAllocationStateTable;
    uint32_t opened;
    uint32_t dwordsInReservation;
    uint32_t otherSelectedCount;
    uint32_t otherSelected[SVC_MAX_GPU_CONTEXT - 1];
    uint32_t reserved;
    uint32_t openCLOnly;
    uint32_t openCLOnlyGuard;
    uint32_t contentBit;
} __SvcGPUContextRec;

// The per-display service record: the handle that the command manager, the memory
// front end and the kernel services receive.
struct __ServiceRec {
    uint32_t hSharedPrimary;
    uint32_t deviceIndex;
    uint32_t forcedDefault;
    uint32_t gpuContextCount;
    __SvcGPUContextRec gpuContexts[SVC_MAX_GPU_CONTEXT];
    int32_t defaultEngineIndex;
    int32_t alternateEngineIndex;
    uint32_t gpuSelectionMask;
    uint32_t previousSelectionMask;
    uint32_t currentContextIndex;
    uint32_t reserved0[2];
    void *fenceObjects[SVC_MAX_GPU_CONTEXT];
    uint64_t fenceCounters[SVC_MAX_GPU_CONTEXT];
    int (*pfnSendFence)(__ServiceRec *pService, void *pFenceObject, uint64_t value,
                        uint32_t word, uint32_t contentBit, uint32_t **ppWritePointer);
    uint64_t (*pfnGetCurrentFence)(__ServiceRec *pService, void *pFenceObject);
    // The table of current fence contexts by context identifier, which the allocation
    // manager holds its recorded fences against.
    void **(*pfnGetActiveDevice)(__ServiceRec *pService);
    // Non-zero for success.
    int (*pfnBufferCallback)(__ServiceRec *pService, CMARG_BROADCAST *pArg);
    uint32_t hardwarePatching;
    uint32_t dumpCommandData;
    char dumpPath[4096];
    __SvcDeviceInfoRec *pDevice;
    void (*pfnPreSubmitHook)(__ServiceRec *pService, uint32_t contextIndex);
    void (*pfnPostSubmitHook1)(__ServiceRec *pService);
    void (*pfnPostSubmitHook2)(__ServiceRec *pService);
    uint32_t contentFlagEnable;
};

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

// Switches of a host that runs the driver over the "kqg_vmi" library.
KQG_EXPORT extern int g_bRunVMI;
KQG_EXPORT extern void *hOSmodule;
KQG_EXPORT extern int (*pfn_ioctl)(int fd, unsigned long request, ...);

// The operating-system devices of minors 0 and 1, filled at library load.
extern __VideoOSDeviceRec *__videoOSDevice[SVC_MAX_OS_DEVICE];

// Non-zero: the GPU is not used; presents send nothing and submissions say so.
KQG_EXPORT extern int hwNULL;

// The minor that serves an X server and screen.
KQG_EXPORT int svcQuerySubDeviceIndexInfo(__SvcQuerySubDeviceIndexInfoRec *pQuery);

}  // extern "C"

KQG_EXPORT int svcInitialization(void);
KQG_EXPORT int svcDeInitialization(void);
KQG_EXPORT int svcEnumSubDevice(int minor, __SvcEnumSubDeviceInfoRec *pInfo);
KQG_EXPORT int svcCreateDevice(__SvcCreateDeviceInfoRec *pInfo);
KQG_EXPORT int svcDestroyDevice(__SvcDeviceInfoRec *pDevice);
KQG_EXPORT int svcCreateContext(__ServiceRec *pService);
KQG_EXPORT void svcDestroyContext(__ServiceRec *pService);
KQG_EXPORT void svcBindServiceGPUContext(__ServiceRec *pService,
                                         __SvcGPUContextPriorityEnum priority);
KQG_EXPORT uint32_t svcGetGPUNumber(__ServiceRec *pService);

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
