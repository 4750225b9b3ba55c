// The interface to the kernel module: its device nodes under "/dev/kqg", the records
// it reads and writes, and one thin wrapper per request.
//
// Request wrappers return 0 when the ioctl succeeds and otherwise the negated errno;
// kqgUnlock alone returns the raw ioctl result. Opening functions hand out a
// descriptor that the caller owns and closes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

struct __SvcEscapeCallRec;

// Bus identifier of a node (request 0x00). The kernel fills the length on the first
// pass and copies the text into the buffer named on the second.
typedef struct kqg_busid_t {
    int32_t length;
    uint32_t reserved;
    uint64_t textAddress;
} kqg_busid_t;

// Display information of an X server and screen (request 0x01).
typedef struct kqg_display_info_t {
    uint32_t serverIndex;           // display number + 1, set by the caller
    uint32_t screenIndex;           // set by the caller
    unsigned char description[24];  // filled by the kernel
} kqg_display_info_t;

// Which node serves an X server and screen; answered by the library, not the kernel.
typedef struct kqg_subdevice_query_t {
    int32_t serverIndex;     // in
    int32_t screenIndex;     // in
    int32_t minor;           // out
    int32_t subDeviceIndex;  // out, always 0
} kqg_subdevice_query_t;

// What kqgEnumDevice reports of one minor.
typedef struct kqg_enum_device_t {
    char devicePath[32];
    char busId[36];
} kqg_enum_device_t;

// A drawable as the kernel describes it (request 0x0a).
typedef struct kqg_drawable_info_t {
    uint32_t drawableId;           // in; non-zero afterwards when the kernel knows it
    unsigned char kernelInfo[8];
    uint32_t index;
    int16_t left, top, right, bottom;
    uint32_t drawableWord;
    uint32_t kernelTail;
} kqg_drawable_info_t;

// Output capabilities (request 0x0c): the kernel reports the sizes on a first pass and
// fills the caller's buffers on the second.
typedef struct kqg_output_caps_t {
    unsigned char kernelInfo[16];
    uint32_t dataSize;
    uint32_t reserved;
    uint64_t dataAddress;
    uint32_t table1Count;
    uint32_t table1EntrySize;
    uint64_t table1Address;
    uint32_t table2Count;
    uint32_t table2EntrySize;
    uint64_t table2Address;
} kqg_output_caps_t;

// Request 0x2b; its content is the kernel's.
typedef struct kqg_query_info_t {
    uint32_t words[5];
} kqg_query_info_t;

// Request 0x08: the two values given to the drawable creation; afterwards value1 holds
// the kernel's drawable identifier.
typedef struct kqg_add_drawable_t {
    uint32_t value0;
    uint32_t value1;
    unsigned char kernelData[232];
} kqg_add_drawable_t;

static_assert(sizeof(kqg_busid_t) == 16);
static_assert(offsetof(kqg_busid_t, reserved) == 4);
static_assert(offsetof(kqg_busid_t, textAddress) == 8);
static_assert(sizeof(kqg_display_info_t) == 32);
static_assert(offsetof(kqg_display_info_t, screenIndex) == 4);
static_assert(offsetof(kqg_display_info_t, description) == 8);
static_assert(sizeof(kqg_subdevice_query_t) == 16);
static_assert(sizeof(kqg_enum_device_t) == 68);
static_assert(offsetof(kqg_enum_device_t, busId) == 32);
static_assert(sizeof(kqg_drawable_info_t) == 32);
static_assert(offsetof(kqg_drawable_info_t, kernelInfo) == 4);
static_assert(offsetof(kqg_drawable_info_t, index) == 12);
static_assert(offsetof(kqg_drawable_info_t, left) == 16);
static_assert(offsetof(kqg_drawable_info_t, top) == 18);
static_assert(offsetof(kqg_drawable_info_t, right) == 20);
static_assert(offsetof(kqg_drawable_info_t, bottom) == 22);
static_assert(offsetof(kqg_drawable_info_t, drawableWord) == 24);
static_assert(offsetof(kqg_drawable_info_t, kernelTail) == 28);
static_assert(sizeof(kqg_output_caps_t) == 64);
static_assert(offsetof(kqg_output_caps_t, dataSize) == 16);
static_assert(offsetof(kqg_output_caps_t, dataAddress) == 24);
static_assert(offsetof(kqg_output_caps_t, table1Count) == 32);
static_assert(offsetof(kqg_output_caps_t, table1EntrySize) == 36);
static_assert(offsetof(kqg_output_caps_t, table1Address) == 40);
static_assert(offsetof(kqg_output_caps_t, table2Count) == 48);
static_assert(offsetof(kqg_output_caps_t, table2EntrySize) == 52);
static_assert(offsetof(kqg_output_caps_t, table2Address) == 56);
static_assert(sizeof(kqg_query_info_t) == 20);
static_assert(sizeof(kqg_add_drawable_t) == 240);
static_assert(offsetof(kqg_add_drawable_t, value1) == 4);

extern "C" {

// Nodes and memory.
KQG_EXPORT int kqgOpenMinor(int minor, int create);
KQG_EXPORT int kqgKernelAvailable(void);
KQG_EXPORT int kqgOpen(const char *driverName, const char *busId);
KQG_EXPORT int kqgOpenByScreen(int screen, kqg_display_info_t *info);
KQG_EXPORT int kqgQuerySubDeviceIndex(kqg_subdevice_query_t *query);
KQG_EXPORT int kqgEnumDevice(int minor, kqg_enum_device_t *device);
// The text is released with kqgFreeBusid.
KQG_EXPORT char *kqgGetBusid(int fd);
KQG_EXPORT void kqgFreeBusid(char *busId);
KQG_EXPORT int kqgGetBusidByDeviceIndex(char *buffer, int minor);
KQG_EXPORT int kqgMap(int fd, uint32_t offset, size_t size, void **address);
KQG_EXPORT int kqgUnmap(void *address, size_t size);
KQG_EXPORT int kqgClose(int fd);

// Requests. "record" arguments are passed to the kernel unchanged.
KQG_EXPORT int kqgGetDisplayInfo(int fd, kqg_display_info_t *info);
KQG_EXPORT int kqgGetIGAInfo(int fd, void *record);
KQG_EXPORT int kqgCreateCtx(int fd, uint32_t *context);
KQG_EXPORT int kqgDestroyCtx(int fd, uint32_t context);
KQG_EXPORT int kqgLock(int fd, uint32_t context);
KQG_EXPORT int kqgUnlock(int fd, uint32_t context);
KQG_EXPORT int kqgClipNotify(int fd, void *record);
KQG_EXPORT int kqgAddDrawable(int fd, kqg_add_drawable_t *record);
KQG_EXPORT int kqgRmDrawable(int fd, uint32_t drawable);
KQG_EXPORT int kqgGetDrawableSize(int fd, kqg_drawable_info_t *info);
KQG_EXPORT int kqgQueryDisplayCaps(int fd, void *record);
// On success the three buffers belong to the caller, who releases them with free().
KQG_EXPORT int kqgQueryOutputCaps(int fd, kqg_output_caps_t *caps);
KQG_EXPORT int kqgModeSet(int fd, void *record);
KQG_EXPORT int kqgCursorSet(int fd, void *record);
KQG_EXPORT int kqgGammaSet(int fd, void *record);
KQG_EXPORT int kqgDpmsSet(int fd, void *record);
KQG_EXPORT int kqgGetModeTiming(int fd, void *record);
KQG_EXPORT int kqgLeaveVT(int fd);
KQG_EXPORT int kqgEnterVT(int fd);
KQG_EXPORT int kqgCheckDeviceCombination(int fd, void *record);
KQG_EXPORT int kqgInit2D(int fd, void *record);
KQG_EXPORT int kqgWaitChipIdle(int fd);
KQG_EXPORT int kqgEscapeCall(int fd, __SvcEscapeCallRec *call);
KQG_EXPORT int kqgFlush2DDraw(int fd, void *record);
KQG_EXPORT int kqgInit2DScreen(int fd, void *record);
KQG_EXPORT int kqgDeInit2DScreen(int fd, void *record);
KQG_EXPORT int kqgAcquireAperture(int fd, void *record);
KQG_EXPORT int kqgReleaseAperture(int fd, void *record);
KQG_EXPORT int kqgSetPS(int fd, void *record);
KQG_EXPORT int kqgCreateAllocation(int fd, void *record);
KQG_EXPORT int kqgDestroyAllocation(int fd, void *record);
KQG_EXPORT int kqgLockAllocation(int fd, void *record);
KQG_EXPORT int kqgUnlockAllocation(int fd, void *record);
KQG_EXPORT int kqgWaitAllocationIdle(int fd, void *record);
KQG_EXPORT int kqgCreateOverlay(int fd, void *record);
KQG_EXPORT int kqgDestroyOverlay(int fd, void *record);
KQG_EXPORT int kqgUpdateOverlay(int fd, void *record);
KQG_EXPORT int kqgFlipOverlay(int fd, void *record);
KQG_EXPORT int kqgGetVideoCaps(int fd, void *bytes);
KQG_EXPORT int kqgGetAddressConfig(int fd, void *record);
KQG_EXPORT int kqgQueryInfo(int fd, kqg_query_info_t *info);
KQG_EXPORT int kqgWaitFunc(int fd, void *record);
KQG_EXPORT int kqgAcquireOverlay(int fd, void *record);
KQG_EXPORT int kqgReleaseOverlay(int fd, void *record);
KQG_EXPORT int kqgSetOverlay(int fd, void *record);
KQG_EXPORT int kqgOverlayFlip(int fd, void *record);
KQG_EXPORT int kqgSetFrc(int fd, void *record);
KQG_EXPORT int kqgSetCec(int fd, void *record);
KQG_EXPORT int kqgWaitEvent(int fd, void *record);
KQG_EXPORT int kqgSetEDPFalg(int fd, uint32_t *flag);
KQG_EXPORT int kqgSetShrink(int fd, uint32_t *shrink);
KQG_EXPORT int kqgGetShrink(int fd, uint32_t *shrink);
KQG_EXPORT int kqgSetBootNoisePatchEnd(int fd, uint32_t value);
KQG_EXPORT int kqgSkipForceCrtOn(int fd);

}  // extern "C"
