// The overlay device: puts decoded video on the screen through the display controller's
// hardware overlay. It keeps one kernel overlay per display source it drives (two in
// dual mode) and shares a 148-byte descriptor with the kernel, which fills in the display
// geometry; the device programs the overlay engine itself with register writes in the
// default GPU context. Each of the two overlay units scans either the source surface or a
// ring of driver-owned surfaces into which the VPP engine (or first the 3D engine)
// converts and scales the source.
//
// The chip device allocates the object zero-filled, hands it the resource manager's
// records in place of the caller's resource handles, and frees it after Destroy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/d3dddi.h"
#include "device/sysv_ipc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct __ServiceRec;

// One display as the kernel describes it.
typedef struct _HWM_OVERLAY_DISPLAY {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
} _HWM_OVERLAY_DISPLAY;

// Where a unit's display lies on the desktop and how its overlay is placed on it.
typedef struct _HWM_OVERLAY_UNITWINDOW {
    uint32_t word0;   // not used
    int32_t xOrigin;  // the display's origin in desktop coordinates
    int32_t yOrigin;
    int32_t xOffset;  // added to the programmed position
    int32_t yOffset;
    uint32_t width;   // visible area
    uint32_t height;
    uint32_t scaledWidth;
    uint32_t scaledHeight;
    uint32_t word36;        // not used
    uint32_t scaledWindow;  // non-zero: positions map through the scaled size
} _HWM_OVERLAY_UNITWINDOW;

// The descriptor the kernel and the driver exchange through every overlay callback; its
// offsets are part of the kernel interface.
typedef struct _HWM_OVERLAY_INFO {
    _HWM_OVERLAY_DISPLAY display[2];
    _HWM_OVERLAY_UNITWINDOW unitWindow[2];
    uint32_t unitOfSource[2];  // overlay unit used for display source 0 and 1
    uint32_t flipWord;         // with dualOverlay: both zero or not decides the flip's unit bits
    uint32_t dualOverlay;
    uint32_t word128;  // not used
    int32_t rotation;
    uint32_t controlShadow;  // last value of register 0x64
    uint32_t widthsShadow;   // of register 0x77
    uint32_t heightsShadow;  // of register 0x6A
} _HWM_OVERLAY_INFO;

static_assert(sizeof(_HWM_OVERLAY_UNITWINDOW) == 44);
static_assert(sizeof(_HWM_OVERLAY_INFO) == 148);
static_assert(offsetof(_HWM_OVERLAY_INFO, unitWindow) == 24);
static_assert(offsetof(_HWM_OVERLAY_INFO, unitOfSource) == 112);
static_assert(offsetof(_HWM_OVERLAY_INFO, dualOverlay) == 124);
static_assert(offsetof(_HWM_OVERLAY_INFO, rotation) == 132);
static_assert(offsetof(_HWM_OVERLAY_INFO, heightsShadow) == 144);

// The overlay engine's view of a surface format: its format code, pixel class and whether
// a 256-byte tile row holds 64 pixels (else 128).
typedef struct OVERLAY_FORMAT_EXC {
    uint32_t formatCode;
    uint32_t pixelClass;
    uint32_t tiles64;
} OVERLAY_FORMAT_EXC;

// Indexed by Hw_Surf_Format - 68 for formats 68 to 84.
constexpr uint32_t OVERLAY_FORMAT_FIRST = 68;
constexpr uint32_t OVERLAY_FORMAT_COUNT = 17;
extern const OVERLAY_FORMAT_EXC overlayFormatTable[OVERLAY_FORMAT_COUNT];
// The entry of a format; formats outside the table take the default entry.
OVERLAY_FORMAT_EXC overlayFormatOf(uint32_t format);

// Overlay unit states.
constexpr uint32_t OVERLAY_UNIT_OFF = 0;
constexpr uint32_t OVERLAY_UNIT_SHOWN = 1;
constexpr uint32_t OVERLAY_UNIT_DUPLICATE = 2;  // cinematic copy on the second display

constexpr uint32_t OVERLAY_RING_SIZE = 8;

class KQG_EXPORT DUZ2OverlayDevice9_exc {
public:
    // Creates the kernel overlay(s) and shows the description: 0 with the device in
    // hOverlay; 0x80000003 for a description that cannot be shown (nothing made) or a
    // refused rotation; else the failing callback's or first update's status, after
    // Destroy.
    uint32_t Create(DUZ2Server_exc *pServer, _D3DDDIARG_CREATEOVERLAY *pArg);
    // Shows a new description: 0; 0x80000003 for a description that cannot be shown or a
    // callback the kernel refused; 0x80000002 without a temporary surface; a blit's
    // failure; 0x80000008 without command space.
    uint32_t UpdateOverlay(const _D3DDDI_OVERLAYINFO *pInfo);
    // Shows the next frame: 0, the status of the full update it falls back to, of a
    // refused flip callback or of a failed ProcessImage, or 0x80000008.
    uint32_t FlipOverlay(const _D3DDDIARG_FLIPOVERLAY *pArg);
    // Releases the kernel overlays and the temporary surfaces: the last destroy
    // callback's status, 0x80000003 when there was nothing left to release.
    uint32_t Destroy();

    uint32_t UpdateClip();
    uint32_t ProcessImage();
    uint32_t SmallOverlayPatch(unsigned unit);
    uint32_t AdjustYUVOverlayColor();
    uint32_t GetOverlayColorControls(_D3DDDIARG_GETOVERLAYCOLORCONTROLS *pArg);
    uint32_t SetOverlayColorControls(const _D3DDDIARG_SETOVERLAYCOLORCONTROLS *pArg);
    void GetOverlyInfoForTintura(_HWM_OVERLAY_INFO *pInfo);
    uint32_t SetTintura();

    uint32_t reserved0;
    int32_t sourceFrameRect[4];
    uint32_t directScanout;
    uint32_t ringSize;
    DUZ2Server_exc *server;
    uint32_t overlayIndex[2];  // 1-based kernel overlay indices; 0 none
    _HWM_OVERLAY_INFO hwInfo;
    uint32_t unitState[2];  // OVERLAY_UNIT_*
    D3DDDI_OVERLAYINFO previousInfo;
    D3DDDI_OVERLAYINFO currentInfo;
    uint32_t flipFlags;
    uint32_t needsUpdate;
    uint32_t skipNextFlip;
    uint32_t keyPad;
    RM_RESOURCE_EXC *unitSurface[2];
    int32_t unitSrcOffset[2][2];
    int32_t unitDstPos[2][2];
    int32_t unitSize[2][2];
    uint32_t unitOffset[2];
    VPM9_STATISTICS *statistics;
    int32_t statisticsShmId;
    int32_t statisticsSemId;
    RM_RESOURCE_EXC *scaledSurface;
    RM_RESOURCE_EXC *convertSurface;
    RM_RESOURCE_EXC *duplicateSurface;
    RM_RESOURCE_EXC *displayScaledSurface;
    uint32_t unitSub[2];
    uint32_t lastColorWord;
    uint32_t overlayFormat;
    int32_t rotation;
    // The chip device's list of the overlay devices it made.
    DUZ2OverlayDevice9_exc *nextDevice;

private:
    uint32_t UpdateKernelOverlays();
    uint32_t ProgramUnits();
    void WriteUnitBlock(unsigned unit, uint32_t *&cursor);
    uint32_t FlipKernelOverlays(uint32_t &answer);
    uint32_t ProgramFlip();
    uint32_t FullUpdate(const _D3DDDIARG_FLIPOVERLAY *pArg);
    void CountFrame();
    uint32_t ClipUnit(unsigned unit, bool convert);
    uint32_t MakeRingSurfaces(bool convert);
    uint32_t ColourPass(RM_RESOURCE_EXC *&source, uint32_t &sourceSub);
    uint32_t FillRing(unsigned unit, RM_RESOURCE_EXC *ring, RM_RESOURCE_EXC *source,
                      uint32_t sourceSub, const RECT &target, bool forceCsc);
    uint32_t DuplicateUnit(unsigned unit, RM_RESOURCE_EXC *source, uint32_t sourceSub);
    uint32_t MakeDuplicateSurface(unsigned unit);
    bool UnitInUse(unsigned unit) const;
    const _HWM_OVERLAY_DISPLAY &DisplayInUse() const;
};

// Closes a relocation slot: the slot id's base plus `offset` at the patch location.
KQG_EXPORT void cmFreeSlot_exc(__ServiceRec *pService, uint32_t *pLocation, uint32_t slotId,
                               uint32_t offset);
