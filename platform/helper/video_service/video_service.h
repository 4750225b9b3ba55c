// The video service: the glue both front ends share.
//
// At library load it starts the kernel services and creates one operating-system device
// per card in the process-wide device table; at unload it destroys them. When a front end
// opens a display it fills the display's __VideoServiceLinuxRec, which begins the front
// end's device object: the service record with one GPU context per engine, the X
// display and window-function table, a copy of the kernel's display description, the
// device the display runs on, and the buffer callback that leads the command manager to
// the chip device's cmBroadCast.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ctx_icd_linux.h"
#include "platform/export.h"
#include "platform/helper/video_service/SWindowManger.h"
#include "platform/kqg_keinterface.h"

class ChipDevice;

// Bytes of the dump path a service record keeps, terminator included.
constexpr size_t VIDEO_DUMP_PATH_SIZE = sizeof(__ServiceRec::dumpPath);

// The per-display video-service record. The front end allocates it zero-filled as the
// head of its device object and sets the chip device and the frame rate itself.
typedef struct __VideoServiceLinuxRec {
    __ServiceRec service;
    uint64_t overlayHandles[2];  // kernel overlays of overlay index 1 and 2
    const __XWindowFuncRec *pWindowFuncTbl;
    uint32_t frameRate;  // hundredths of frames per second
    Display *display;
    ChipDevice *pChipDevice;
    DUZ2_AllocationStateTable allocationStateTables[SVC_MAX_GPU_CONTEXT];  // one per context
    kqg_display_info_t *pDisplayInfo;  // private copy
    uint32_t glShared;                 // 1 while the display runs on the GL driver's device
    __VideoOSDeviceRec *pOSDevice;     // a device-table entry, or a private copy when shared
} __VideoServiceLinuxRec;

// The callbacks of the command manager receive the service record and reach the rest.
static_assert(offsetof(__VideoServiceLinuxRec, service) == 0);

// The GL driver's device, for a display that shares it.
typedef struct _VIDEO_SERVICE_GL_SHARE {
    __SvcDeviceInfoRec *pDevice;
    const void *pDeviceInfo;  // SVC_DEVICE_INFO_SIZE bytes
} _VIDEO_SERVICE_GL_SHARE;

// Argument of __videoHelperInitService.
typedef struct _VIDEO_SERVICE_INIT_ARG {
    Display *display;
    const kqg_display_info_t *pPrivateData;
    uint32_t PrivateDataSize;  // must be sizeof(kqg_display_info_t)
    int32_t screen;            // the front ends pass it; the display information decides
    const _VIDEO_SERVICE_GL_SHARE *pGLShare;  // null unless the display shares it
} _VIDEO_SERVICE_INIT_ARG;

static_assert(offsetof(_VIDEO_SERVICE_INIT_ARG, PrivateDataSize) == 16);
static_assert(offsetof(_VIDEO_SERVICE_INIT_ARG, screen) == 20);
static_assert(offsetof(_VIDEO_SERVICE_INIT_ARG, pGLShare) == 24);

extern "C" {

// Switches of a host that asks for command dumps; the libraries only read them.
KQG_EXPORT extern int __glDumpCommandData;
KQG_EXPORT extern char __glDumpPath[VIDEO_DUMP_PATH_SIZE];

}  // extern "C"

// Library load: one operating-system device per card of minor 0 and 1. 1, or 0 when a
// device could not be created (every device is then destroyed again).
KQG_EXPORT int __videoHelperInitialization(void);
// Library unload: destroys every device of the table; 1.
KQG_EXPORT int __videoHelperDeInitialization(void);

// Display open: 1, or 0 with nothing of the record left made when the display
// information is not what is expected, no device of the table (or of the GL driver)
// serves the display, or its GPU contexts cannot be created.
KQG_EXPORT int __videoHelperInitService(__VideoServiceLinuxRec *pVideoService,
                                        const _VIDEO_SERVICE_INIT_ARG *pArgs);
// Display close: releases what __videoHelperInitService made; the device-table entries
// stay.
KQG_EXPORT void __videoHelperDeInitService(__VideoServiceLinuxRec *pVideoService);

// The buffer callback: 1 when the chip device's cmBroadCast answered 0, else 0.
KQG_EXPORT int xvideo_cmBroadCast_wrapper(__ServiceRec *pService, CMARG_BROADCAST *pArg);

// Resets GPU context i, first sizing its allocation-state table from the chip device's
// relocation-slot count when the table has no entries yet.
KQG_EXPORT void cmResetExt(__ServiceRec *pService, uint32_t contextIndex);

// The display's X server index and screen index, through whichever address is given.
KQG_EXPORT void KQGGetServerScreenIndex(const __VideoServiceLinuxRec *pVideoService,
                                        uint32_t *pServerIndex, uint32_t *pScreenIndex);

// The kernel's video capabilities of the display's node (kqgGetVideoCaps).
KQG_EXPORT int __videoGetHWCaps(const __VideoServiceLinuxRec *pVideoService,
                                unsigned char *pCaps);
