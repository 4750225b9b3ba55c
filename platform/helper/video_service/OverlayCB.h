// The overlay callbacks: how the chip device's overlay device creates, updates, flips
// and destroys a kernel overlay. They take the display's video-service record, which
// keeps the two kernel overlay handles (overlay index 1 in the first, 2 in the second).
//
// Every callback answers 0, or 0x80000003 (OVERLAYCB_E_INVALID) when the kernel refuses
// or the overlay index is not 1 or 2; a refusal leaves the stored handles as they were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

struct __VideoServiceLinuxRec;

constexpr int OVERLAYCB_E_INVALID = static_cast<int>(0x80000003u);

// The create and update records carry the overlay device's description of the overlay;
// the callbacks pass only the descriptor (shared by the kernel and the driver) and its
// size to the kernel.
typedef struct _D3DDDICB_CREATEOVERLAY {
    uint32_t vidPnSourceId;  // bit 0 chooses the kernel overlay slot
    uint32_t hAllocation;    // low word of the source's kernel allocation
    int32_t dstRect[4];      // left, top, right, bottom on the screen
    int32_t srcRect[4];
    void *privateDriverData;  // the descriptor
    uint32_t privateDriverDataSize;
    uint32_t hKernelOverlay;  // out: slot + 1
} _D3DDDICB_CREATEOVERLAY;

typedef struct _D3DDDICB_UPDATEOVERLAY {
    uint32_t hKernelOverlay;  // 1 or 2
    uint32_t hAllocation;
    int32_t dstRect[4];
    int32_t srcRect[4];
    void *privateDriverData;
    uint32_t privateDriverDataSize;
} _D3DDDICB_UPDATEOVERLAY;

typedef struct _D3DDDICB_FLIPOVERLAY {
    uint32_t hKernelOverlay;  // 1 or 2
    uint32_t *flipResult;     // receives the kernel's answer
    uint32_t flipResultSize;  // not read
} _D3DDDICB_FLIPOVERLAY;

typedef struct _D3DDDICB_DESTROYOVERLAY {
    uint32_t hKernelOverlay;  // 1 or 2
} _D3DDDICB_DESTROYOVERLAY;

static_assert(offsetof(_D3DDDICB_CREATEOVERLAY, privateDriverData) == 40);
static_assert(offsetof(_D3DDDICB_CREATEOVERLAY, privateDriverDataSize) == 48);
static_assert(offsetof(_D3DDDICB_CREATEOVERLAY, hKernelOverlay) == 52);
static_assert(offsetof(_D3DDDICB_UPDATEOVERLAY, privateDriverData) == 40);
static_assert(offsetof(_D3DDDICB_FLIPOVERLAY, flipResult) == 8);

// Creates the kernel overlay of slot vidPnSourceId & 1 and answers its index (slot + 1)
// in hKernelOverlay. The last two words are not used.
KQG_EXPORT int KQGCreateOverlayCB(__VideoServiceLinuxRec *pVideoService,
                                  _D3DDDICB_CREATEOVERLAY *pCreate, uint32_t unused0,
                                  uint32_t unused1);

// Hands the descriptor to the kernel overlay with the display's X server and screen.
KQG_EXPORT int KQGUpdateoverlayCB(__VideoServiceLinuxRec *pVideoService,
                                  _D3DDDICB_UPDATEOVERLAY *pUpdate);

// Flips the overlay and stores the kernel's answer through flipResult.
KQG_EXPORT int KQGFlipOverlayCB(__VideoServiceLinuxRec *pVideoService,
                                _D3DDDICB_FLIPOVERLAY *pFlip);

// Destroys the kernel overlay and forgets its handle.
KQG_EXPORT int KQGDestroyOverlayCB(__VideoServiceLinuxRec *pVideoService,
                                   _D3DDDICB_DESTROYOVERLAY *pDestroy);
