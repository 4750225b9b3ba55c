// The processor's emulation of the VPP engine's YUV-to-RGB blit, which nothing in the
// drivers runs, and the pixel routines it is built from: the engine's conversion of a
// float to a byte through half precision, and the addresses of elements in the tiled
// layout of the resource manager.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct VPM9_BLT_ARG_EXC;

// vpmiCalcTileAddr_exc flag: 32-bit elements keep their first three bytes, packed into
// the first 96 bytes of each 128-byte half of a 256-byte group (the XRGB packing).
constexpr uint32_t VPMI_TILE_XRGB_PACKED = 1u << 0;

// The whole source picture converted (full-range BT.601) into the destination, both
// mapped by the processor after the chip went idle: 0, also at once for a pair it does not
// convert (the source a tiled NV12 decode target or format 69, the destination format 80
// or 81, neither smaller than one tile when tiled); 0x80000003 for a missing resource or
// a subresource without its allocation; a lock's failure, with nothing left locked. The rectangles are not
// read; the pixels both pictures have are converted.
KQG_EXPORT uint32_t vpmi9_CpuBlt_exc(DUZ2Server_exc *pServer, VPM9_BLT_ARG_EXC *pArg);

// IEEE single precision to half precision, the fraction truncated: values below the
// smallest normal half become a signed zero, values beyond the largest saturate to it
// (0x7bff with the sign), infinities stay infinities and NaNs NaNs.
KQG_EXPORT uint16_t FloatToShortFloat(float value);
// A half as a normalised integer of `bits` bits (1 to 31), unsigned (0 to 2^bits - 1 for
// 0.0 to 1.0) or signed (two's complement, -(2^(bits-1) - 1) to 2^(bits-1) - 1 for -1.0 to
// 1.0, in the low `bits` bits): out-of-range values saturate, a fraction is truncated or,
// with `round`, rounded half away from zero; NaN and other bit counts give 0.
KQG_EXPORT uint32_t ConvFP16toNORM(uint16_t half, uint32_t bits, uint32_t isUnsigned, uint32_t round);
// The engine's float-to-byte conversion: ConvFP16toNORM(FloatToShortFloat(value), 8, 1, 1).
KQG_EXPORT uint32_t EmulateHWFTOI(float value);

// The byte offset of element (x, y) in a surface of 16 KB tiles, `pitchInTiles` tiles to
// a row: a tile holds 2^n elements of 1, 4, 8, 16, 32, 64 or 128 bits, 2^ceil(n/2) wide,
// with x bit k at bit 2k and y bit k at bit 2k + 1 of the element's index (bits 3 and 4
// swapped for 32-bit elements); the tile (row of tiles x pitch + column, the tiles of
// odd rows swapped in pairs when the pitch is even) from bit 14 up. 0 for other element
// sizes. Flags: VPMI_TILE_*.
KQG_EXPORT uint32_t vpmiCalcTileAddr_exc(uint32_t bitsPerElement, uint32_t pitchInTiles, uint32_t x,
                                         uint32_t y, uint32_t flags);
// Writes the blue, green and red bytes of an XRGB pixel at its place in a packed tiled
// surface of `size` bytes; nothing outside it.
KQG_EXPORT void vpmiUpdateXRGBPacking(uint8_t *pSurface, uint64_t size, uint32_t pitchInTiles, uint32_t x,
                                      uint32_t y, uint32_t pixel);
