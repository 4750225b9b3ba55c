// Kernel services: the operating-system device of a card, the per-display service
// record and its GPU contexts, one per engine.
#pragma once

#include <cstdint>

struct CMARG_BROADCAST;
struct __ServiceRec;

// GPU contexts a service record can hold, one per engine.
constexpr unsigned SVC_MAX_GPU_CONTEXT = 32;
// Bytes of the device information (PCI configuration and more) that the kernel
// reports for a device.
constexpr unsigned SVC_DEVICE_INFO_SIZE = 208;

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

// Head of a list of records waiting for release.
typedef struct __SvcListHead {
    void *pNext;
    void *pPrev;
} __SvcListHead;

// One GPU context: its command buffer, allocation list and patch list, all shared
// with the kernel, and the command manager's bookkeeping of them.
typedef struct __SvcGPUContextRec {
    uint32_t hContext;
    uint32_t *pBufferStart;
    uint32_t *pWritePointer;
    uint32_t bufferDwords;
    uint32_t freeDwords;
    uint32_t reservedDwords;
    void *pAllocationList;
    uint32_t allocationListCapacity;
    uint32_t allocationListCount;
    uint32_t freeAllocationEntries;
    void *pPatchList;
    uint32_t patchListCapacity;
    uint32_t patchListCount;
    uint32_t freePatchEntries;
    void *pTrackingTable;
    uint32_t trackingCount;
    uint32_t *pPatchOwnerTable;
    uint32_t splitPoint;
    void *pTemporaryBlock;
    uint32_t temporarySpaceInUse;
    __SvcListHead batchedReleaseList;
    __SvcListHead singleReleaseList;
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
    int (*pfnGetActiveDevice)(__ServiceRec *pService);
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
