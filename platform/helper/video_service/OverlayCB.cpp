/*
 * Translates overlay requests into kernel records and keeps the resulting kernel handles in the
 * video-service record. Create stores a 64-bit handle and gives the caller a small index instead;
 * update, flip and destroy take that index, check it and look the handle up again. A create
 * therefore has to succeed before the other three have a handle to work with. Each call fills a
 * fresh record on the stack and sends it through the device's file descriptor.
 */
#include "platform/helper/video_service/OverlayCB.h"

#include "platform/ctx_icd_linux.h"
#include "platform/helper/video_service/video_service.h"
#include "platform/kqg_keinterface.h"

namespace {

// The kernel's overlay records (requests 0x24 to 0x27); every reserved byte is 0.
typedef struct kqg_overlay_create_t {
    uint32_t hSecondDevice;
    uint32_t slot;
    uint64_t descriptorAddress;
    uint32_t descriptorSize;
    // Fills bytes 20 to 23, so that the 8-byte handle after it starts at 24.
    uint32_t reserved;
    uint64_t hOverlay;  // out
} kqg_overlay_create_t;

typedef struct kqg_overlay_update_t {
    uint32_t hSecondDevice;
    uint32_t reserved0;
    uint64_t hOverlay;
    uint64_t descriptorAddress;
    uint32_t descriptorSize;
    uint32_t serverIndex;
    uint32_t screenIndex;
    uint32_t reserved1;
} kqg_overlay_update_t;

typedef struct kqg_overlay_flip_t {
    uint32_t hSecondDevice;
    uint32_t reserved0;
    uint64_t hOverlay;
    uint32_t flipAnswer;  // out
    uint32_t reserved1;
} kqg_overlay_flip_t;

typedef struct kqg_overlay_destroy_t {
    uint32_t hSecondDevice;
    uint32_t reserved;
    uint64_t hOverlay;
} kqg_overlay_destroy_t;

// These checks pin the layout shared with the kernel: a field added, moved or resized on this side
// alone stops the build instead of sending shifted values.
static_assert(sizeof(kqg_overlay_create_t) == 32);
static_assert(offsetof(kqg_overlay_create_t, slot) == 4);
static_assert(offsetof(kqg_overlay_create_t, descriptorAddress) == 8);
static_assert(offsetof(kqg_overlay_create_t, descriptorSize) == 16);
static_assert(offsetof(kqg_overlay_create_t, hOverlay) == 24);
static_assert(sizeof(kqg_overlay_update_t) == 40);
static_assert(offsetof(kqg_overlay_update_t, hOverlay) == 8);
static_assert(offsetof(kqg_overlay_update_t, descriptorAddress) == 16);
static_assert(offsetof(kqg_overlay_update_t, descriptorSize) == 24);
static_assert(offsetof(kqg_overlay_update_t, serverIndex) == 28);
static_assert(offsetof(kqg_overlay_update_t, screenIndex) == 32);
static_assert(sizeof(kqg_overlay_flip_t) == 24);
static_assert(offsetof(kqg_overlay_flip_t, hOverlay) == 8);
static_assert(offsetof(kqg_overlay_flip_t, flipAnswer) == 16);
static_assert(sizeof(kqg_overlay_destroy_t) == 16);
static_assert(offsetof(kqg_overlay_destroy_t, hOverlay) == 8);

// The record keeps one kernel handle per overlay index 1 and 2; any other index lies
// outside it.
bool IsOverlayIndex(uint32_t index)
{
    // Tests the range only; whether an overlay currently exists behind the index is left to the
    // kernel call.
    return index == 1 || index == 2;
}

// Returns a reference so that create and destroy can assign through it. The index must already be
// 1 or 2: 0 would wrap around in the unsigned subtraction and address memory far outside the
// array.
uint64_t &KernelOverlay(__VideoServiceLinuxRec *pVideoService, uint32_t index)
{
    return pVideoService->overlayHandles[index - 1];
}

__SvcDeviceInfoRec *DeviceOf(__VideoServiceLinuxRec *pVideoService)
{
    return pVideoService->service.pDevice;
}

uint64_t AddressOf(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

int KQGCreateOverlayCB(__VideoServiceLinuxRec *pVideoService, _D3DDDICB_CREATEOVERLAY *pCreate,
                       uint32_t, uint32_t)
{
    const __SvcDeviceInfoRec *device = DeviceOf(pVideoService);
    // The empty braces zero the whole record, which covers the reserved word and the handle the
    // kernel fills in.
    kqg_overlay_create_t record{};
    record.hSecondDevice = device->hSecondDevice;
    // Only the lowest bit counts, so ids 0 and 2 share slot 0. Id 3 gives slot 1, index 2 and the
    // handle in overlayHandles[1].
    record.slot = pCreate->vidPnSourceId & 1;
    record.descriptorAddress = AddressOf(pCreate->privateDriverData);
    record.descriptorSize = pCreate->privateDriverDataSize;
    if (kqgCreateOverlay(device->fd, &record) != 0)
        return OVERLAYCB_E_INVALID;
    // Needs no IsOverlayIndex check, since a slot of 0 or 1 can only give 1 or 2. The handle and
    // the caller's index are written only once the kernel has accepted.
    const uint32_t index = record.slot + 1;
    KernelOverlay(pVideoService, index) = record.hOverlay;
    pCreate->hKernelOverlay = index;
    return 0;
}

int KQGUpdateoverlayCB(__VideoServiceLinuxRec *pVideoService, _D3DDDICB_UPDATEOVERLAY *pUpdate)
{
    if (!IsOverlayIndex(pUpdate->hKernelOverlay))
        return OVERLAYCB_E_INVALID;
    const __SvcDeviceInfoRec *device = DeviceOf(pVideoService);
    kqg_overlay_update_t record{};
    record.hSecondDevice = device->hSecondDevice;
    record.hOverlay = KernelOverlay(pVideoService, pUpdate->hKernelOverlay);
    record.descriptorAddress = AddressOf(pUpdate->privateDriverData);
    record.descriptorSize = pUpdate->privateDriverDataSize;
    // Looked up on every update rather than remembered from create, which records neither index.
    KQGGetServerScreenIndex(pVideoService, &record.serverIndex, &record.screenIndex);
    return kqgUpdateOverlay(device->fd, &record) == 0 ? 0 : OVERLAYCB_E_INVALID;
}

int KQGFlipOverlayCB(__VideoServiceLinuxRec *pVideoService, _D3DDDICB_FLIPOVERLAY *pFlip)
{
    if (!IsOverlayIndex(pFlip->hKernelOverlay))
        return OVERLAYCB_E_INVALID;
    const __SvcDeviceInfoRec *device = DeviceOf(pVideoService);
    kqg_overlay_flip_t record{};
    record.hSecondDevice = device->hSecondDevice;
    record.hOverlay = KernelOverlay(pVideoService, pFlip->hKernelOverlay);
    // The caller's flipResult word is written only on success; after a refusal it keeps its old
    // value, so the return code must be checked first.
    if (kqgFlipOverlay(device->fd, &record) != 0)
        return OVERLAYCB_E_INVALID;
    *pFlip->flipResult = record.flipAnswer;
    return 0;
}

int KQGDestroyOverlayCB(__VideoServiceLinuxRec *pVideoService,
                        _D3DDDICB_DESTROYOVERLAY *pDestroy)
{
    if (!IsOverlayIndex(pDestroy->hKernelOverlay))
        return OVERLAYCB_E_INVALID;
    const __SvcDeviceInfoRec *device = DeviceOf(pVideoService);
    kqg_overlay_destroy_t record{};
    record.hSecondDevice = device->hSecondDevice;
    record.hOverlay = KernelOverlay(pVideoService, pDestroy->hKernelOverlay);
    if (kqgDestroyOverlay(device->fd, &record) != 0)
        return OVERLAYCB_E_INVALID;
    // Cleared only after the kernel has let go of the overlay. After a refusal the handle is still
    // there, so the same index can be used to try again.
    KernelOverlay(pVideoService, pDestroy->hKernelOverlay) = 0;
    return 0;
}
