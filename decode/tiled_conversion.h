// Conversions of tiled NV12 pictures to XRGB, picture by picture, 16 rows at a time: each
// channel of a pixel is its luma plus a part its chroma gives, computed once for the two
// rows and two columns a chroma sample covers. Into rows, the NV12 rows come out of the
// tiles first; into a tiled picture, each 8 x 8 group of pixels is made straight from the
// luma's tile group.
// The results are those of the formulas pixel by pixel, to the bit: where the rounding of
// the full range's formula could fall either way for a chroma sample, the pixels are
// computed by the formula itself; the luma and chroma pairs whose limited-range sums the
// formula rounds down are found once, by the formula, and taken one less.
#pragma once

#include <cstdint>

struct YCbCr {
    uint8_t y, cb, cr;
};

// BT.601 limited range in double precision: R << 16 | G << 8 | B.
uint32_t limitedRangeXrgb(const YCbCr &s);
// BT.601 full range in single precision: the bytes B, G, R, 255.
void fullRangeBgra(const YCbCr &s, uint8_t *pixel);

// The instruction sets of the conversion kernels.
enum class ConversionKernels : uint8_t { kSse2, kAvx2, kAvx512 };
// Whether the processor runs the set (and this build has it).
bool conversionKernelsRun(ConversionKernels set);
// The widest set the processor runs.
ConversionKernels widestConversionKernels();

// The tiled NV12 picture of width x height pixels in `size` bytes at `nv12` as
// width x height limited-range XRGB pixels, row by row, into `out`; false for a picture
// smaller than a tile or whose tiles reach beyond `size`, or a set the processor does not
// run.
bool nv12TiledToXrgb(const uint8_t *nv12, uint64_t size, uint32_t width, uint32_t height,
                     uint32_t *out, ConversionKernels set = widestConversionKernels());
// The tiled NV12 picture at `src` as a tiled 32-bit picture of full-range pixels at
// `dst`, each 8 x 8 group of pixels straight from the luma's tile groups; false for a
// picture smaller than a tile, or a set the processor does not run.
bool nv12TiledToXrgbTiled(uint8_t *dst, const uint8_t *src, uint32_t width, uint32_t height,
                          ConversionKernels set = widestConversionKernels());
// The tiled 32-bit picture in `size` bytes at `picture` as width x height pixels, row by
// row; false as for nv12TiledToXrgb.
bool xrgbTiledToXrgb(const uint8_t *picture, uint64_t size, uint32_t width, uint32_t height,
                     uint32_t *out);
