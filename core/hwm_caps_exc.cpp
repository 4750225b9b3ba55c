/*
 * Holds the chip's fixed limits and answers tile-size and slice questions from them. The tile
 * functions turn bits per pixel into a size class, add the multisampling mode and look the sum up
 * in the table that hwmSetCaps_exc attaches to a caps record. The server's caps pointers must be
 * set before these queries run.
 */
#include "core/hwm_caps_exc.h"

#include "core/Server_exc.h"

// Width x height x bytes per pixel stays 16384: class 2 is 64 x 64 x 4, class 3 is 64 x 32 x 8.
const HWM_TILEINFO_EXC hwmTileInfo_exc = {
    {1, 1, 1}, 16384, {128, 128, 64, 64, 32, 32, 16}, {128, 64, 64, 32, 32, 16, 16}};

namespace {

constexpr uint32_t kCapsWords[30] = {8,   16, 4,  4,  8,       320,     256,  16,   16, 128,
                                     224, 16, 16, 256, 40,     16,      6,    16,   0x20000,
                                     0x20000, 8192, 8192, 0, 0, 1, 1, 64, 28, 5, 4};

// The flag bytes of caps word 23 keep some of the bits a previous server wrote.
uint32_t capsFlags(uint32_t flags)
{
    // Earlier flags of 0 give 0x00128140; 0xffffffff gives 0xfffe87ff.
    uint32_t byte0 = (flags & 0xff) | 0x40;
    uint32_t byte1 = (((flags >> 8) & 0x06) | 0x81) << 8;
    uint32_t byte2 = ((((flags >> 16) & 0xfe) | 0x12) & 0xff) << 16;
    return byte0 | byte1 | byte2 | (flags & 0xff000000);
}

// The table index of a class and mode; HWM_TILE_CLASSES when out of the table.
uint32_t tileIndex(uint32_t bitsPerPixel, HW_MSAA_MODE mode)
{
    // The 64-bit sum keeps a huge mode from wrapping back into the table.
    const uint64_t index = uint64_t{hwmiTileClass(bitsPerPixel)} + mode;
    return index < HWM_TILE_CLASSES ? static_cast<uint32_t>(index) : HWM_TILE_CLASSES;
}

}  // namespace

uint32_t hwmiTileClass(uint32_t bitsPerPixel)
{
    if (bitsPerPixel <= 8)
        return 0;
    // Subtracting 1 keeps a power of two in its own class: 24 and 32 give 5 - 3 = 2, 33 gives 3.
    return 32 - static_cast<uint32_t>(__builtin_clz(bitsPerPixel - 1)) - 3;
}

uint32_t hwmMapDeviceID2ChipID_exc(uint16_t)
{
    return HWM_CHIP_ID;
}

void hwmInitHWCaps_exc(DUZ2Server_exc *, DUZ2_HWCAPS_EXC *pCaps)
{
    // Read before the loop, which overwrites this word with 0.
    const uint32_t flags = pCaps->words[HWCAPS_FLAGS];
    for (uint32_t i = 0; i < 30; ++i)
        pCaps->words[i] = kCapsWords[i];
    pCaps->words[HWCAPS_FLAGS] = capsFlags(flags);
}

void hwmSetCaps_exc(DUZ2_HWM_CAPS_INFO_EXC *pCaps)
{
    pCaps->pTileInfo = &hwmTileInfo_exc;
    pCaps->word1 = 256;
    pCaps->word2 = 0xbf000000;
    pCaps->word3 = 0xbf000000;
}

// Outside the table (a class and mode the caller should not combine) there is no tile: 0.
uint32_t hwmCalcTileWidth_exc(DUZ2Server_exc *pServer, uint32_t bitsPerPixel, HW_MSAA_MODE mode)
{
    const uint32_t index = tileIndex(bitsPerPixel, mode);
    return index < HWM_TILE_CLASSES ? pServer->pSurfaceCaps->pTileInfo->widths[index] : 0;
}

uint32_t hwmCalcTileHeight_exc(DUZ2Server_exc *pServer, uint32_t bitsPerPixel, HW_MSAA_MODE mode)
{
    const uint32_t index = tileIndex(bitsPerPixel, mode);
    return index < HWM_TILE_CLASSES ? pServer->pSurfaceCaps->pTileInfo->heights[index] : 0;
}

uint32_t hwmIsMultiSlice_exc(DUZ2Server_exc *pServer)
{
    const uint32_t slices = pServer->pHWCaps->words[HWCAPS_SLICE_COUNT];
    // A 32-bit shift by 32 is undefined, hence the separate case.
    const uint32_t sliceBits = slices >= 32 ? 0xffffffffu : (1u << slices) - 1;
    const uint32_t m = pServer->options.KQGDW_SliceEnableMask & sliceBits;
    // Clears the lowest set bit: 6 gives 4, while one slice or none gives 0.
    return m & (m - 1);
}
