// The tiled layout of the video surfaces the engines write, on the host: the byte offset
// of an element, colour conversions of tiled pictures, and the surface dumps.
//
// A picture is cut into 16,384-byte tiles, stored row by row; a tile is 2^tx elements
// wide and 2^ty rows high (128 x 128 bytes, 64 x 64 32-bit pixels), its element
// coordinates interleaved bit by bit (x bit k at address bit 2k, y bit k at 2k + 1), so
// 256-byte blocks hold 16 x 16 bytes or 8 x 8 pixels; for 32-bit pixels bits 3 and 4 of
// the interleaved value are swapped. With an even count of tiles per row, the tiles of
// every odd tile row are swapped in pairs. A picture smaller than a tile in either
// direction lies in interleaved order without tiles. Tiled NV12: the luma rows, then
// below them the chroma rows, whose runs of 16 bytes hold the 8 Cb and then the 8 Cr
// samples of 16 luma columns.
#pragma once

#include <cstdint>

#include "device/d3dddi.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct MM_ALLOCATION_EXC;

// floor(log2 v); 0 for 0 and 1.
KQG_EXPORT uint32_t GetMSBPosition(uint32_t v);
// The byte offset of element (x, y) of array slice `slice` in a tiled surface of
// width x height elements of 2^bppLog2 bytes and 2^sampleLog2 samples; `sample` is the
// sample; the sixth argument is not read.
KQG_EXPORT uint32_t GetAddrOffsetInBytes(uint32_t x, uint32_t y, uint32_t slice, uint32_t width,
                                         uint32_t height, uint32_t unused, uint32_t bppLog2,
                                         uint32_t sampleLog2, uint32_t sample);

// The byte offsets of the Y, Cb and Cr samples of pixel (x, y) in a tiled NV12 picture of
// width x height pixels.
void NV12TSampleOffsets(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t offsets[3]);

// Picture `picture` of the resource as it lies in memory, `size` bytes of it (0 or more
// than the picture's allocation: all of it), into the file: 0, 1 when the file cannot be
// opened, 0x80000003 for a picture the resource lacks, else the lock's status.
KQG_EXPORT uint32_t vpmi9_DumpBINFile(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                      uint32_t picture, const char *path, uint32_t size);
// The picture as a 32-bit bitmap, bottom row first: 0, 1 when the file or the pixel
// memory cannot be had. A resource neither NV12 nor 32-bit RGB is written black.
KQG_EXPORT uint32_t vpmi9_DumpBMPFile(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                      uint32_t picture, const char *path);
// width x height XRGB pixels, row by row, of a tiled NV12 picture (BT.601, limited
// range) or a tiled 32-bit picture: 0, 0x80000003 for a picture the resource lacks, else
// the lock's status.
KQG_EXPORT uint32_t vpmi9_NV12TtoXRGBData(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                          uint32_t picture, uint32_t *out);
KQG_EXPORT uint32_t vpmi9_XRGBTtoXRGBData(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                          uint32_t picture, uint32_t *out);
// A tiled NV12 picture in host memory into a tiled 32-bit one (full-range BT.601); 0.
KQG_EXPORT uint32_t NV12TtoXRGBT(uint8_t *dst, const uint8_t *src, uint32_t width, uint32_t height);

// The sample as XRGB by matrix 1 (BT.709), 3 (BT.601) or any other value (the default).
KQG_EXPORT uint32_t vpmi9_AYUVColorToRGBColor_exc(const DXVADDI_AYUVSAMPLE8 *pSample,
                                                  uint32_t matrix);

// The chip-image dump hooks: nothing to do.
KQG_EXPORT void vpmi9_InitChipImageDump_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation);
KQG_EXPORT void vpmi9_SendChipImageDumpCmd_exc(DUZ2Server_exc *pServer,
                                               MM_ALLOCATION_EXC *pAllocation, uint32_t **ppCursor);
KQG_EXPORT void vpmi9_DumpChipImage_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation,
                                        const char *path);
