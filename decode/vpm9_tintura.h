// The colour-enhancement feature: its parameters, the second overlay that shows the
// enhanced picture beside the normal one, and a present through an intermediate surface.
// Only the parameter hook is reached by the drivers; the overlay and the present path
// are offered.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct _HWM_OVERLAY_INFO;
struct D3DDRVARG_PRESENT;

// What the second overlay is asked to do: the display source it is created on, the mode
// (VPM9_TINTURA_*) and the picture it shows.
typedef struct _VPM9_TINTURAPARAM {
    uint32_t index;
    uint32_t mode;
    RM_RESOURCE_EXC *source;
} _VPM9_TINTURAPARAM;

constexpr uint32_t VPM9_TINTURA_OFF = 0;
constexpr uint32_t VPM9_TINTURA_FLIP = 7;

// Called before the feature's options are read: nothing to fetch; 0.
KQG_EXPORT uint32_t vpm9_GetTintaPara_exc(DUZ2Server_exc *pServer);

// The options ask for the colour enhancement: KQGDW_TintaMode 1, 8, 16 or 32 (its bit 10
// clear), or bit 10 set with a KQGDW_TintaColor other than the neutral 0x80808080.
bool vpmiColourEnhancement(const DUZ2Server_exc *pServer);
// The options ask for a tonal adjustment: the low 16 bits of KQGDW_TonalAdjustment are not
// the neutral 0xE11E.
bool vpmiTonalAdjustment(const DUZ2Server_exc *pServer);

// Without the second overlay: 0x80000003 when KQGDW_CinematicMode or the mode is off,
// else the kernel is told and the overlay made on the source (the status of a refused
// escape (0x80000003), of the memory (0x80000002) or of a failed creation, with nothing
// kept). With it, mode off destroys it (0). Then 0x80000003 without KQGDW_CinematicMode,
// 0 for a mode other than the flip, and the flip's status.
KQG_EXPORT uint32_t vpm9Tintura(DUZ2Server_exc *pServer, _VPM9_TINTURAPARAM *pParam);
// Tells the kernel, destroys and frees the second overlay: 0x80000003 when the kernel
// refused, else the destroy's status. The overlay is gone either way.
KQG_EXPORT uint32_t vpm9TinturaDestroy(DUZ2Server_exc *pServer);
// Destroys the second overlay when the display origin of its second unit is no longer the
// described one; 0.
KQG_EXPORT uint32_t vpm9TinturaCheck(DUZ2Server_exc *pServer, _HWM_OVERLAY_INFO *pInfo);
// The allocation to present for the source picture: the server's intermediate X8R8G8B8
// surface of the source's size (made, or made again for another size), into
// pSrcAllocation. With KQGDW_CinematicMode the second overlay flips to the source. Nothing
// is copied into the surface. 0; 0x80000003 without a source or for a picture it lacks;
// the surface's creation failure.
KQG_EXPORT uint32_t vpm9_PresentBlt_exc(DUZ2Server_exc *pServer, D3DDRVARG_PRESENT *pArg);
