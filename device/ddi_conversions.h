// Conversions between the DDI vocabulary of the front ends (formats, pools, multisample
// types, resource flags) and the resource manager's: hardware format codes, pool and
// dimension numbers, RM_RESOURCE_FLAGS_EXC bits. Pure functions without state.
#pragma once

#include <cstdint>

#include "core/rm_resource_exc.h"
#include "core/rm_utility_exc.h"
#include "device/d3dddi.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct D3D9DRV_RESOURCE;

// A clear value as the resource manager takes it: one element of the format, its bytes
// in memory order from the first word on, the words beyond the element 0.
typedef struct UTIL_RM_COLOR {
    uint32_t value[4];
} UTIL_RM_COLOR;

// Writes the hardware format of a DDI format and returns 0; a format without one returns
// 0x80000003 and writes nothing.
KQG_EXPORT int Util_D3DFormatToHwFormat_exc(_D3DDDIFORMAT format, Hw_Surf_Format *pHwFormat);
// Writes and returns the DDI format of a hardware format, 0 when it has none. Not the
// inverse of the conversion above: several DDI formats share one hardware format.
KQG_EXPORT _D3DDDIFORMAT Util_HwFormatToD3DFormat_exc(Hw_Surf_Format hwFormat,
                                                      _D3DDDIFORMAT *pFormat);
// ORs the resource-manager flags that the format implies into *pFlags.
KQG_EXPORT void Util_D3DFormatToRmFlags(_D3DDDIFORMAT format, RM_RESOURCE_FLAGS_EXC *pFlags);
// ORs the resource-manager flags of the DDI flag word into *pFlags; returns bits 8-15
// of the word.
KQG_EXPORT unsigned int Util_D3DFlagToRmFlags(D3DDDI_RESOURCEFLAGS flags,
                                              RM_RESOURCE_FLAGS_EXC *pFlags);
// The resource dimension: 1 buffer, 3 two-dimensional surface, 4 volume, 5 cube map.
KQG_EXPORT uint32_t Util_D3DFlagToDUZ2ResourceDimension(D3DDDI_RESOURCEFLAGS flags);
// The resource manager's pool (MM_POOL_*) of a DDI pool.
KQG_EXPORT uint32_t Util_D3DPoolToDUZ2Pool(_D3DDDI_POOL pool);
// Samples per pixel; the server is not consulted.
KQG_EXPORT uint32_t Util_D3DMultiSampleTypeToCount(DUZ2Server_exc *pServer,
                                                   _D3DDDIMULTISAMPLE_TYPE type,
                                                   unsigned int quality);
// X8R8G8B8, X1R5G5B5 and X4R4G4B4 become their alpha twins; returns the old code.
KQG_EXPORT Hw_Surf_Format Util_HwFormatEnableAlphaChannel_exc(Hw_Surf_Format *pHwFormat);
// A8R8G8B8, A1R5G5B5 and A4R4G4B4 lose their alpha; returns the old code.
KQG_EXPORT Hw_Surf_Format Util_HwFormatAlphaOverride_exc(Hw_Surf_Format *pHwFormat);
// Writes and returns the hardware format of a video-process stream format, 0 for a
// format the video-process filters do not take.
KQG_EXPORT Hw_Surf_Format Util_D3DAPIFormatToHWFormat_exc(_D3DFORMAT format,
                                                          Hw_Surf_Format *pHwFormat);
// The hardware format of a palette: A4R4G4B4 with 0x2000 in the flags, else R5G6B5.
KQG_EXPORT Hw_Surf_Format Util_mapDDPalFlagstoHwFormat_exc(unsigned int paletteFlags);
// The 16-bit S10E5 encoding of a float for half-float clear values: the fraction is
// truncated, magnitudes beyond the range saturate to 0x7fff and tiny ones become zero.
KQG_EXPORT uint16_t UTIL_Float2S10E5(float value);
// The clear value of the resource's DDI format for an ARGB colour: packed RGB formats
// take the top bits of each channel, 16-bit channels c / 255 x 65535, half floats and
// floats c / 255; YUY2 and AYUV get the video-range Y, U and V of the colour (YUY2 as
// the bytes Y, U, Y, V; AYUV as V, U, Y, A). With `gamma` the colour channels first take
// the display gamma of 2.4. Formats without a case give 0.
KQG_EXPORT UTIL_RM_COLOR Util_D3DColorToRMColor(uint32_t color, const D3D9DRV_RESOURCE *pResource,
                                                int gamma);
// x to the power y through the CPU-math dispatch.
KQG_EXPORT float FastPow(float x, float y);
