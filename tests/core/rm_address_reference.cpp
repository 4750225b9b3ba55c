#include "rm_address_reference.h"

#include <bitset>

namespace coretest {
namespace {

// The tile of size class plus MSAA mode: 16 KB each.
constexpr uint32_t kTileWidth[] = {128, 128, 64, 64, 32, 32, 16};
constexpr uint32_t kTileHeight[] = {128, 64, 64, 32, 32, 16, 16};

uint32_t sizeClass(uint32_t bits)
{
    uint32_t k = 0;
    while ((8u << k) < bits)
        ++k;
    return k;
}

uint32_t log2Of(uint32_t v)
{
    uint32_t l = 0;
    while ((2u << l) <= v)
        ++l;
    return l;
}

}  // namespace

// The 2D reference, step by step as the arrangement is described.
uint32_t referenceTileAddress(const RM_RESOURCE_EXC &r, const RM_SUBRESOURCEINFO_EXC &s,
                              const RM_SLICEINFO_EXC &slice, uint32_t b, uint32_t x, uint32_t y,
                              uint32_t sample)
{
    const uint32_t m = r.msaaMode;
    // 1. element size, tile size
    const uint32_t e = b >= 16 ? log2Of(b / 8) : 0;
    const uint32_t lW = log2Of(kTileWidth[sizeClass(b) + m]);
    const uint32_t lH = log2Of(kTileHeight[sizeClass(b) + m]);
    // 2. x and y interleaved, x first
    std::bitset<14> z;
    for (uint32_t i = 0; i < 7; ++i) {
        z[2 * i] = bit(x, i);
        z[2 * i + 1] = bit(y, i);
    }
    const uint32_t zValue = static_cast<uint32_t>(z.to_ulong());
    uint32_t base;
    uint32_t position;
    if (s.flags & 8) {
        // 3. smaller than a tile: the longer side's excess above the square
        const uint32_t g = s.tileMode & 7;
        const uint32_t v = (s.tileMode & 8) ? y >> g : x >> g;
        const uint32_t r2 = (v << (2 * g)) | (zValue % (1u << (2 * g)));
        base = (r2 << (e + m)) / 256 * 256;
        position = r2;
    } else {
        // 4. whole tiles, row by row; odd rows of an even count swap their pairs
        const uint32_t tileRow = y >> lH;
        uint32_t tile = s.tileMode * tileRow + (x >> lW);
        if (s.tileMode % 2 == 0 && tileRow % 2 == 1)
            tile ^= 1;
        base = tile * 16384 + ((zValue << (e + m)) % 16384) / 256 * 256;
        position = zValue;
    }
    // 5. 32-bit single-sample: bits 3 and 4 trade places (buffers only when packed)
    const uint32_t packing = (slice.status >> 2) & 3;
    if (e == 2 && m == 0 && (r.dimension != RM_DIMENSION_BUFFER || packing == 1 || packing == 2)) {
        const uint32_t b3 = bit(position, 3), b4 = bit(position, 4);
        position = (position & ~0x18u) | b3 << 4 | b4 << 3;
    }
    const uint32_t h = position << e;
    const uint32_t group = (h >> 5) & 7;
    const uint32_t l = ((group << m | (sample & 7)) << 5) | (h & 31);
    // 6. packed slices keep three bytes of every four in each 128-byte half
    if (packing != 0)
        return base + (l & 128) + (l & 127) * 3 / 4;
    return base + (l & 255);
}

}  // namespace coretest
