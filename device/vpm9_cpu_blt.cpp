/*
 * Converts a format 69 or tiled NV12 picture to 32-bit RGB on the processor, one pixel at a time.
 * The blit checks its arguments, waits for the chip, maps the source and then the destination,
 * converts their common area and unmaps both. Each pixel is read as Y, Cb and Cr, turned into RGB
 * through half precision, and written at a linear, tiled or packed address. The two mappings carry
 * the sizes that bound these reads and writes.
 */
#include "device/vpm9_cpu_blt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/mm_exc.h"
#include "core/rm_resource_exc.h"
#include "decode/tiled_surface.h"
#include "device/vpm9_blt.h"

namespace {

constexpr uint32_t kInvalidArgument = 0x80000003;
// The processor's locks: the source is read, the destination written, each after the
// engines.
constexpr uint32_t kReadLock = 0x11;
constexpr uint32_t kWriteLock = 0x10;
constexpr Hw_Surf_Format kFormatYuy2 = 69;  // Y, U, Y, V
constexpr Hw_Surf_Format kFormatArgb = 80;
constexpr Hw_Surf_Format kFormatXrgb = 81;
constexpr uint32_t kTileBytesLog2 = 14;
constexpr uint32_t kPackedBytes = 3;

// log2 of an element size the tiled layout has, else -1.
int elementBitsLog2(uint32_t bits)
{
    switch (bits) {
    case 1: return 0;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    case 64: return 6;
    case 128: return 7;
    default: return -1;
    }
}

// The low xBits bits of x at the even and the low yBits bits of y at the odd positions.
uint32_t interleave(uint32_t x, uint32_t xBits, uint32_t y, uint32_t yBits)
{
    // Higher coordinate bits are dropped, which leaves the place within a tile: x = 3 and y = 1
    // give 0b111.
    uint32_t index = 0;
    for (uint32_t k = 0; k < xBits; ++k)
        index |= ((x >> k) & 1) << (2 * k);
    for (uint32_t k = 0; k < yBits; ++k)
        index |= ((y >> k) & 1) << (2 * k + 1);
    return index;
}

uint32_t swapBits3And4(uint32_t v)
{
    const uint32_t b3 = (v >> 3) & 1, b4 = (v >> 4) & 1;
    return (v & ~0x18u) | b3 << 4 | b4 << 3;
}

// A 128-byte half of a 256-byte group keeps three of every four bytes, in its first 96.
uint32_t packedAddress(uint32_t address)
{
    // Address 0xfc lies in the half starting at 0x80, and 0x7c * 3 / 4 adds 93, which gives 0xdd.
    // This is the half's last element, and its three bytes end exactly at byte 96.
    const uint32_t low = address & 0xff;
    return (address & ~0xffu) + (low & 0x80) + ((low & 0x7f) * 3 >> 2);
}

// A picture mapped for the processor: where its subresource starts and how many bytes
// of the allocation follow.
struct MappedPicture {
    DUZ2Server_exc *server;
    const MM_ALLOCATION_EXC *allocation;
    uint8_t *bytes = nullptr;
    uint64_t size = 0;

    int Map(uint32_t flags, uint32_t offset)
    {
        void *cpu = nullptr;
        const int status = mmiLockAllocation_exc(server, allocation, flags, &cpu);
        if (status < 0)
            return status;
        bytes = static_cast<uint8_t *>(cpu) + offset;
        // An offset past the allocation's end leaves a size of 0, so At gives 0 and the writers
        // drop their pixels.
        size = allocation->size > offset ? allocation->size - offset : 0;
        return 0;
    }
    void Unmap()
    {
        if (bytes)
            mmiUnlockAllocation_exc(server, allocation);
        bytes = nullptr;
    }
    uint8_t At(uint64_t offset) const { return offset < size ? bytes[offset] : 0; }
};

// How a side's subresource lies: its slice-0 offset, the pitch of a linear one and the
// tiles per row of a tiled one.
struct Layout {
    const RM_SUBRESOURCEINFO_EXC *sub;
    bool tiled;
    uint32_t bits;

    uint64_t Offset(uint32_t x, uint32_t y, uint32_t flags = 0) const
    {
        if (tiled)
            return vpmiCalcTileAddr_exc(bits, sub->tileMode, x, y, flags);
        return uint64_t{y} * sub->pitch + uint64_t{x} * bits / 8;
    }
};

Layout layoutOf(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return {&r->subresources[subresource], rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR), r->bitsPerElement};
}

uint32_t sliceOffset(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[subresource];
    return s.slices ? s.slices[0].offset : 0;
}

bool decodeTarget(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 5, RM_FLAG5_DECODE_TARGET);
}

// The tiled layout the addresses above describe: whole tiles (a subresource smaller than
// a tile lies otherwise).
bool addressable(const Layout &l)
{
    return !l.tiled || !(l.sub->flags & RM_SUB_SMALLER_THAN_TILE);
}

bool convertible(const RM_RESOURCE_EXC *src, uint32_t srcSub, const RM_RESOURCE_EXC *dst, uint32_t dstSub)
{
    // An NV12 source must be tiled because nv12Sample takes its offsets from NV12TSampleOffsets
    // alone and has no linear path.
    const bool nv12 = decodeTarget(src) && src->format == HW_FORMAT_NV12 && layoutOf(src, srcSub).tiled;
    const bool yuy2 = src->format == kFormatYuy2 && addressable(layoutOf(src, srcSub));
    const bool rgb = (dst->format == kFormatArgb || dst->format == kFormatXrgb) &&
                     addressable(layoutOf(dst, dstSub));
    return (nv12 || yuy2) && rgb;
}

struct YCbCr {
    uint8_t y, cb, cr;
};

// Pixel (x, y) of a picture of format 69: two pixels to a 32-bit element (Y0 U Y1 V), or
// one to a 16-bit element (Y, then U for even and V for odd pixels).
YCbCr yuy2Sample(const MappedPicture &m, const Layout &l, uint32_t x, uint32_t y)
{
    if (l.bits == 32) {
        const uint64_t e = l.Offset(x / 2, y);
        return {m.At(e + (x & 1) * 2), m.At(e + 1), m.At(e + 3)};
    }
    // For pixel 5 the pair is elements 4 and 5: Y comes from element 5, U from the second byte of
    // 4 and V from the second byte of 5.
    const uint64_t even = l.Offset(x & ~1u, y), odd = l.Offset(x | 1, y);
    return {m.At(x & 1 ? odd : even), m.At(even + 1), m.At(odd + 1)};
}

YCbCr nv12Sample(const MappedPicture &m, const RM_RESOURCE_EXC *r, uint32_t x, uint32_t y)
{
    uint32_t offsets[3];
    NV12TSampleOffsets(x, y, r->width, r->height, offsets);
    return {m.At(offsets[0]), m.At(offsets[1]), m.At(offsets[2])};
}

// Full-range BT.601, each channel through the engine's float-to-byte conversion.
uint32_t xrgbOf(YCbCr s)
{
    // The chroma midpoint of 128/255 is folded into the constants: 1.402 * 128 / 255 is 0.703749.
    // Y, Cb and Cr of 128 thus give about 0.502 in each channel, which becomes 128. Sums outside 0
    // to 1 need no clamp here, since the conversion saturates them.
    const float y = s.y / 255.0f, cb = s.cb / 255.0f, cr = s.cr / 255.0f;
    const uint32_t r = EmulateHWFTOI(y + 1.402f * cr - 0.703749f);
    const uint32_t g = EmulateHWFTOI(y - 0.34414f * cb - 0.71414f * cr + 0.5312151f);
    const uint32_t b = EmulateHWFTOI(y + 1.772f * cb - 0.8894745f);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

void writePixel(MappedPicture &m, const Layout &l, bool packed, uint32_t x, uint32_t y, uint32_t pixel)
{
    if (packed) {
        vpmiUpdateXRGBPacking(m.bytes, m.size, l.sub->tileMode, x, y, pixel);
        return;
    }
    const uint64_t offset = l.Offset(x, y);
    if (offset + sizeof pixel <= m.size)
        memcpy(m.bytes + offset, &pixel, sizeof pixel);
}

void convert(const VPM9_BLT_ARG_EXC &a, const MappedPicture &src, MappedPicture &dst)
{
    const Layout from = layoutOf(a.src, a.srcSub), to = layoutOf(a.dst, a.dstSub);
    const bool packed = to.tiled && to.sub->slices && (to.sub->slices[0].status & RM_SLICE_PACKING);
    const bool nv12 = a.src->format == HW_FORMAT_NV12;
    // Nothing is scaled: a 1920x1088 source and a 1920x1080 destination convert 1920x1080 pixels
    // from the top left corner.
    const uint32_t w = std::min(a.src->width, a.dst->width), h = std::min(a.src->height, a.dst->height);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const YCbCr s = nv12 ? nv12Sample(src, a.src, x, y) : yuy2Sample(src, from, x, y);
            writePixel(dst, to, packed, x, y, xrgbOf(s));
        }
}

}  // namespace

uint32_t vpmi9_CpuBlt_exc(DUZ2Server_exc *pServer, VPM9_BLT_ARG_EXC *pArg)
{
    RM_RESOURCE_EXC *S = pArg ? pArg->src : nullptr, *D = pArg ? pArg->dst : nullptr;
    if (!S || !D || pArg->srcSub >= S->subresourceCount || pArg->dstSub >= D->subresourceCount)
        return kInvalidArgument;
    MappedPicture src{pServer, rmSubresourceAllocation(S, pArg->srcSub)};
    MappedPicture dst{pServer, rmSubresourceAllocation(D, pArg->dstSub)};
    if (!src.allocation || !dst.allocation)
        return kInvalidArgument;
    if (!convertible(S, pArg->srcSub, D, pArg->dstSub))
        return 0;
    // The wait must precede the locks, or the processor could read pixels an engine has yet to
    // write.
    hwmWaitChipIdle_exc(pServer, 0);
    int status = src.Map(kReadLock, sliceOffset(S, pArg->srcSub));
    if (status < 0)
        return static_cast<uint32_t>(status);
    status = dst.Map(kWriteLock, sliceOffset(D, pArg->dstSub));
    // The source is already locked here and must be released before the failure is returned.
    if (status < 0) {
        src.Unmap();
        return static_cast<uint32_t>(status);
    }
    convert(*pArg, src, dst);
    src.Unmap();
    dst.Unmap();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Pixel routines

uint16_t FloatToShortFloat(float value)
{
    uint32_t b;
    memcpy(&b, &value, sizeof b);
    const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000);
    const uint32_t exponent = (b >> 23) & 0xff, fraction = b & 0x7fffff;
    if (exponent == 0xff) {
        // A NaN whose fraction lies below the ten bits kept stays a NaN.
        const uint32_t kept = fraction >> 13 | (fraction != 0 && (fraction >> 13) == 0 ? 1 : 0);
        return static_cast<uint16_t>(sign | 0x7c00 | kept);
    }
    // The exponent bias drops from 127 to 15, a difference of 112. An exponent of 112 or less
    // would need a subnormal half, and the value is flushed to zero instead. 1.0 has exponent 127
    // and ends as 15 << 10, or 0x3c00.
    if (exponent <= 112)
        return sign;
    if (exponent - 112 > 30)
        return static_cast<uint16_t>(sign | 0x7bff);
    return static_cast<uint16_t>(sign | (exponent - 112) << 10 | fraction >> 13);
}

uint32_t ConvFP16toNORM(uint16_t half, uint32_t bits, uint32_t isUnsigned, uint32_t round)
{
    const uint32_t exponent = (half >> 10) & 0x1f, fraction = half & 0x3ff;
    if (bits == 0 || bits > 31 || (exponent == 0x1f && fraction != 0))
        return 0;
    // A normal half such as 0x3800 has exponent 14 and fraction 0, so it gives 1024 * 2^-11 = 0.5.
    // Infinity is kept for the clamp below to turn into an end of the range.
    double v = exponent == 0x1f ? INFINITY
               : exponent == 0  ? std::ldexp(fraction, -24)
                                : std::ldexp(1024 + fraction, static_cast<int>(exponent) - 25);
    if (half & 0x8000)
        v = -v;
    const double top = isUnsigned ? std::ldexp(1.0, static_cast<int>(bits)) - 1
                                  : std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    const double scaled = std::clamp(v, isUnsigned ? 0.0 : -1.0, 1.0) * top;
    // 0.5 at 8 unsigned bits scales to 127.5, which rounds to 128 and truncates to 127.
    const double whole = round ? std::copysign(std::floor(std::fabs(scaled) + 0.5), scaled) : std::trunc(scaled);
    // Going through int64_t gives a negative result its two's complement form before the mask:
    // -1.0 at 8 signed bits is -127, or 0x81.
    return static_cast<uint32_t>(static_cast<int64_t>(whole)) & ((1u << bits) - 1);
}

uint32_t EmulateHWFTOI(float value)
{
    return ConvFP16toNORM(FloatToShortFloat(value), 8, 1, 1);
}

uint32_t vpmiCalcTileAddr_exc(uint32_t bitsPerElement, uint32_t pitchInTiles, uint32_t x, uint32_t y,
                              uint32_t flags)
{
    const int log2Bits = elementBitsLog2(bitsPerElement);
    if (log2Bits < 0)
        return 0;
    // A tile is 2^17 bits. With 32-bit elements n is 12 and the tile 64 by 64; with 16-bit ones n
    // is 13 and the odd bit goes to x, making it 128 by 64.
    const uint32_t n = kTileBytesLog2 + 3 - static_cast<uint32_t>(log2Bits);  // element bits of a tile
    const uint32_t xBits = (n + 1) / 2, yBits = n / 2;
    uint32_t index = interleave(x, xBits, y, yBits);
    if (bitsPerElement == 32)
        index = swapBits3And4(index);
    const uint32_t row = y >> yBits;
    uint32_t tile = row * pitchInTiles + (x >> xBits);
    // With 4 tiles per row, row 1 starts at tile 4, and the swap puts column 0 in tile 5 and
    // column 1 in tile 4. With an odd pitch the XOR would reach into a neighbouring row.
    if (pitchInTiles % 2 == 0 && row % 2 == 1)
        tile ^= 1;
    // The index is scaled to bits before the shift to bytes, so eight 1-bit elements share one
    // byte address.
    const uint32_t address = tile << kTileBytesLog2 | (index << log2Bits) >> 3;
    return bitsPerElement == 32 && (flags & VPMI_TILE_XRGB_PACKED) ? packedAddress(address) : address;
}

void vpmiUpdateXRGBPacking(uint8_t *pSurface, uint64_t size, uint32_t pitchInTiles, uint32_t x, uint32_t y,
                           uint32_t pixel)
{
    const uint32_t offset = vpmiCalcTileAddr_exc(32, pitchInTiles, x, y, VPMI_TILE_XRGB_PACKED);
    // The sum is made in 64 bits so that an offset near 2^32 cannot wrap past the check.
    if (uint64_t{offset} + kPackedBytes <= size)
        memcpy(pSurface + offset, &pixel, kPackedBytes);
}
