// The 3D engine's video blit: copies a rectangle of one video surface into a rectangle of
// another by drawing one textured triangle over the destination, sampling the source
// with point or bilinear filtering, so that it scales, converts between the texture and
// render-target formats and rotates. It is the resource manager's 3D blit without colour
// keying, ProcAmp and deinterlacing and without temporary surfaces; the destination is
// also bound as a second texture and its memory range registered too.
#pragma once

#include <cstdint>

#include "core/3dblt_exc.h"
#include "core/rm_blt_exc.h"
#include "device/d3dddi.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// Bits of the request's flag bytes that the video path reads besides the core's: byte 2
// bit 6 hands the request to the generic blit.
constexpr uint32_t VPM9_3DBLT_GENERIC_BYTE = 2;
constexpr uint8_t VPM9_3DBLT_GENERIC = 1u << 6;

// A video blit request.
typedef struct VPM9_3DBLT_ARG_EXC {
    uint8_t flags[8];  // bytes 0-1 and byte 2 bit 4: marks this path does not read
    RM_RESOURCE_EXC *source;
    RM_RESOURCE_EXC *destination;
    uint32_t sourceSub;
    uint32_t destinationSub;
    RECT sourceRect;
    RECT destinationRect;
} VPM9_3DBLT_ARG_EXC;

// Bits of the blit record's bytes as the video path names them: the rotation byte's bit
// 7 forces point sampling; the request byte's bit 1 asks for a source colour key.
constexpr uint8_t VPM9_BLT0_FORCE_POINT = 1u << 7;
constexpr uint8_t VPM9_BLT2_COLOR_KEY = 1u << 1;

// One copy: 0x80000003 for a request rmBlt_exc would refuse (a missing resource, a
// subresource or rectangle outside its resource); else the path's status.
KQG_EXPORT uint32_t vpmi9_3DBlt_exc(DUZ2Server_exc *pServer, VPM9_3DBLT_ARG_EXC *pArg);
// The slices of a request: 0, or the first negative status of a slice's blit.
KQG_EXPORT int vpmi9_rmBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
// Copies the request into the work record and settles formats and options: 0.
KQG_EXPORT int vpmiPrepare3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pWork,
                                    const RMARG_BLT_EXC *pRequest);
// Emits one blit at the cursor, or in command space of its own with a null cursor: 0, or
// 0x80000008 without command space (nothing written).
KQG_EXPORT int _vpmi3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor);
// The vertices, then the source, destination, scissor and sampler.
KQG_EXPORT int _vpmi_3DBlt_exc(uint32_t hardwareWord, RMARG_BLT_EXC *pArg,
                               _3DBLT_HWCMD_EXC *pCommand, const uint32_t *pEscapeData,
                               uint32_t deviceKind);
KQG_EXPORT int _vpmi_3DBlt_SetBltSrcDst_exc(uint32_t hardwareWord, const RMARG_BLT_EXC *pArg,
                                            _3DBLT_HWCMD_EXC *pCommand, uint32_t deviceKind);
// Texture 1: the destination.
KQG_EXPORT int VPMProgramSpecificRegister(const RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand);
// Nothing to copy back: the video path makes no temporaries. 0.
KQG_EXPORT int vpmiEndup3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pWork,
                                  const RMARG_BLT_EXC *pRequest);
