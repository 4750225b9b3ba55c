// Kernel services: the operating-system device of a card, the per-display service
// record and its GPU contexts, one per engine.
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

extern "C" {

// Switches of a host that runs the driver over the "kqg_vmi" library.
KQG_EXPORT extern int g_bRunVMI;
KQG_EXPORT extern void *hOSmodule;
KQG_EXPORT extern int (*pfn_ioctl)(int fd, unsigned long request, ...);

// The operating-system devices of minors 0 and 1, filled at library load.
extern __VideoOSDeviceRec *__videoOSDevice[SVC_MAX_OS_DEVICE];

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
KQG_EXPORT int svcQuerySubDeviceIndexInfo(__SvcQuerySubDeviceIndexInfoRec *pQuery);

}  // extern "C"
