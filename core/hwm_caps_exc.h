// The chip's fixed description: the PCI configuration the core reads, the shared
// hardware-information block, the capability words, the surface-caps records with the
// tile-size table, and the slice test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;

// The device information of the display's operating-system device: a PCI configuration
// header followed by words of the kernel and of the chip device.
typedef struct HWM_PCI_CONFIG_SPACE {
    uint16_t vendorId;
    uint16_t deviceId;
    uint16_t command;
    uint16_t status;
    uint8_t revisionId;
    uint8_t classCode[3];
    uint8_t header[188];
    uint32_t chipId;       // written by the chip device after server creation
    uint32_t useCnMVideo;  // likewise
} HWM_PCI_CONFIG_SPACE;

static_assert(sizeof(HWM_PCI_CONFIG_SPACE) == 208);
static_assert(offsetof(HWM_PCI_CONFIG_SPACE, revisionId) == 8);
static_assert(offsetof(HWM_PCI_CONFIG_SPACE, chipId) == 200);

// Bytes of the PCI header that the hardware information keeps.
constexpr uint32_t HWM_PCI_HEADER_COPY = 80;
// The one chip of the family.
constexpr uint32_t HWM_CHIP_ID = 18;

// Multisampling mode: 0 single sample, 1 two samples, 2 four, 2 or 3 eight.
typedef uint32_t HW_MSAA_MODE;

// Tile information: 1, 1, 1, bytes per tile, then seven tile widths and seven tile
// heights in pixels, indexed by size class plus multisampling mode.
constexpr uint32_t HWM_TILE_CLASSES = 7;
typedef struct HWM_TILEINFO_EXC {
    uint32_t words[3];
    uint32_t bytesPerTile;
    uint32_t widths[HWM_TILE_CLASSES];
    uint32_t heights[HWM_TILE_CLASSES];
} HWM_TILEINFO_EXC;

extern const HWM_TILEINFO_EXC hwmTileInfo_exc;

// One surface-caps record: the tile table and three words.
typedef struct DUZ2_HWM_CAPS_INFO_EXC {
    const HWM_TILEINFO_EXC *pTileInfo;
    uint32_t word1;
    uint32_t word2;
    uint32_t word3;
} DUZ2_HWM_CAPS_INFO_EXC;

constexpr uint32_t HWM_SURFACE_CAPS_COUNT = 4;

// Thirty words of fixed chip limits.
constexpr uint32_t HWCAPS_FLAGS = 23;               // four flag bytes
constexpr uint32_t HWCAPS_SLICE_COUNT = 25;         // slices
constexpr uint32_t HWCAPS_COUNTER_BLOCK_UNIT = 26;  // counter-pool chunk: this x 8192 bytes
constexpr uint32_t HWCAPS_RANGE_COUNT = 27;         // memory ranges
typedef struct DUZ2_HWCAPS_EXC {
    uint32_t words[30];
} DUZ2_HWCAPS_EXC;

static_assert(sizeof(DUZ2_HWCAPS_EXC) == 120);

// The process-wide hardware-information block (2048 bytes); the fields the core uses,
// everything else zero.
constexpr uint32_t HWM_INFO_SIZE = 2048;
typedef struct DUZ2_HWM_INFO_EXC {
    uint32_t chipId;
    uint32_t version;
    uint32_t sliceMask;  // one bit for the chip revision
    uint32_t kernelFlag;  // the kernel's capability word was non-zero; vetoes flag buffers
    uint8_t pciHeader[HWM_PCI_HEADER_COPY];
    DUZ2_HWM_CAPS_INFO_EXC surfaceCaps[HWM_SURFACE_CAPS_COUNT];
    // Non-zero on a chip whose multisampled render targets have restricted flag buffers;
    // no chip of the family has it.
    uint32_t msaaRestricted;
    // Decode render targets of the CnM video engine that exist; their destruction counts
    // them down.
    uint32_t decodeTargetCount;
    uint8_t unused[HWM_INFO_SIZE - 24 - HWM_PCI_HEADER_COPY -
                   HWM_SURFACE_CAPS_COUNT * sizeof(DUZ2_HWM_CAPS_INFO_EXC)];
} DUZ2_HWM_INFO_EXC;

static_assert(sizeof(DUZ2_HWM_INFO_EXC) == HWM_INFO_SIZE);

// 18 for every device id.
KQG_EXPORT uint32_t hwmMapDeviceID2ChipID_exc(uint16_t deviceId);
// Writes the fixed limits; the server is not read.
KQG_EXPORT void hwmInitHWCaps_exc(DUZ2Server_exc *pServer, DUZ2_HWCAPS_EXC *pCaps);
KQG_EXPORT void hwmSetCaps_exc(DUZ2_HWM_CAPS_INFO_EXC *pCaps);
// Size class of a pixel: 0 up to 8 bits, 1 for 16, 2 for 32 and so on, a size between
// two powers of two counting as the larger.
uint32_t hwmiTileClass(uint32_t bitsPerPixel);
// Tile size in pixels for the bits per pixel and multisampling mode; the caller keeps
// size class plus mode within the table.
KQG_EXPORT uint32_t hwmCalcTileWidth_exc(DUZ2Server_exc *pServer, uint32_t bitsPerPixel,
                                         HW_MSAA_MODE mode);
KQG_EXPORT uint32_t hwmCalcTileHeight_exc(DUZ2Server_exc *pServer, uint32_t bitsPerPixel,
                                          HW_MSAA_MODE mode);
// Non-zero when more than one enabled slice.
KQG_EXPORT uint32_t hwmIsMultiSlice_exc(DUZ2Server_exc *pServer);
