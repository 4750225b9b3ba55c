/*
 * Turns element coordinates into byte offsets of the tiled layout, and uses them to convert
 * decoded pictures to plain pixel rows and to dump them to files. The resource-based paths lock
 * the picture's allocation through a MappedPicture, whose destructor unlocks it on every return.
 * Conversions first offer the whole picture to the fast routines of tiled_conversion.h and go
 * pixel by pixel through GetAddrOffsetInBytes when those refuse. The bitmap dump runs on top of
 * these conversions, while the binary dump writes the locked bytes as they lie.
 */
#include "decode/tiled_surface.h"

#include <algorithm>
#include <cstring>

#include "core/Server_exc.h"
#include "core/rm_resource_exc.h"
#include "decode/tiled_conversion.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr uint32_t kInvalid = 0x80000003;
constexpr uint32_t kFileFailed = 1;
// The dumps' lock: the processor reads, after the engines.
constexpr uint32_t kDumpLock = 0x11;
constexpr Hw_Surf_Format kX8R8G8B8 = 81;

// A tile is 2^14 bytes and a block 2^8, so a tile holds 64 blocks; the 6-bit block mask and the
// factor 64 in GetAddrOffsetInBytes follow from these two.
constexpr uint32_t kTileBytesLog2 = 14;
constexpr uint32_t kBlockBytesLog2 = 8;

// The interleave of the low 7 bits of x and y: x bit k at bit 2k, y bit k at 2k + 1.
uint32_t interleave(uint32_t x, uint32_t y)
{
    uint32_t m = 0;
    // Seven bits of each coordinate give the 14 address bits of a tile; higher bits are left to
    // the caller. For x = 3, y = 1, x sets bits 0 and 2 and y sets bit 1, which makes 7.
    for (uint32_t k = 0; k < 7; ++k)
        m |= ((x >> k) & 1) << (2 * k) | ((y >> k) & 1) << (2 * k + 1);
    return m;
}

uint32_t ceilLog2(uint32_t v)
{
    const uint32_t msb = GetMSBPosition(v);
    // A value that is not a power of two goes up by one: 128 gives 7 and 129 gives 8. Both 0 and 1
    // give 0.
    return v > 1 && (v & (v - 1)) ? msb + 1 : msb;
}

uint32_t swapBits3And4(uint32_t m)
{
    const uint32_t b3 = (m >> 3) & 1, b4 = (m >> 4) & 1;
    return (m & ~0x18u) | b3 << 4 | b4 << 3;
}

// A mapped picture: its bytes and how many, the allocation it came from.
struct MappedPicture {
    // Pass this by pointer or reference: a copy's destructor would unlock the same allocation a
    // second time.
    DUZ2Server_exc *server = nullptr;
    MM_ALLOCATION_EXC *allocation = nullptr;
    const uint8_t *bytes = nullptr;
    uint64_t size = 0;

    // The byte at an offset; 0 beyond the allocation.
    uint8_t at(uint32_t offset) const { return offset < size ? bytes[offset] : 0; }
    uint32_t word(uint32_t offset) const
    {
        uint32_t value = 0;
        // The sum is taken in 64 bits so that an offset near 2^32 cannot wrap round and pass the
        // test. A word that lies only partly inside the allocation reads as 0.
        if (uint64_t{offset} + 4 <= size)
            memcpy(&value, bytes + offset, 4);
        return value;
    }
    ~MappedPicture()
    {
        if (bytes)
            mmiUnlockAllocation_exc(server, allocation);
    }
};

// Maps the picture's allocation: 0, kInvalid for a picture the resource lacks, or the
// lock's status.
uint32_t mapPicture(DUZ2Server_exc *server, RM_RESOURCE_EXC *resource, uint32_t picture,
                    MappedPicture *mapped)
{
    if (!resource || picture >= resource->subresourceCount)
        return kInvalid;
    MM_ALLOCATION_EXC *allocation = rmSubresourceAllocation(resource, picture);
    if (!allocation || !allocation->hAllocation)
        return kInvalid;
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(server, allocation, kDumpLock, &cpu);
    // Only negative statuses are failures. The mapping is filled in after this test, so a failed
    // lock leaves bytes null and the destructor unlocks nothing.
    if (status < 0)
        return static_cast<uint32_t>(status);
    mapped->server = server;
    mapped->allocation = allocation;
    mapped->bytes = static_cast<const uint8_t *>(cpu);
    mapped->size = allocation->size;
    return 0;
}

// The chroma column of pixel x in a tiled NV12 chroma row: Cb, and Cr 8 further.
uint32_t cbColumn(uint32_t x)
{
    // For x = 21 the run starts at 16 and the sample within it is 10 & 7 = 2, so Cb is at column
    // 18 and Cr at 26. Pixel 20 gives the same columns.
    return (x & ~15u) | ((x >> 1) & 7);
}

// The reader is a parameter so that a bounds-checked mapping and a bare pointer can share the
// offset arithmetic.
template <typename Reader>
YCbCr nv12Sample(const Reader &byteAt, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    uint32_t offsets[3];
    NV12TSampleOffsets(x, y, width, height, offsets);
    return {byteAt(offsets[0]), byteAt(offsets[1]), byteAt(offsets[2])};
}

// The picture into `out`, row by row: by whole(bytes, size, width, height, out), or where
// that cannot take it, by pixel(mapped, x, y, width, height) for each pixel. 0, or the
// mapping's failure.
template <typename Whole, typename Pixel>
uint32_t convertPicture(DUZ2Server_exc *server, RM_RESOURCE_EXC *resource, uint32_t picture,
                        uint32_t *out, Whole whole, Pixel pixel)
{
    MappedPicture mapped;
    const uint32_t status = mapPicture(server, resource, picture, &mapped);
    if (status != 0)
        return status;
    // The resource is read only now, because mapPicture has already turned away a null one.
    const uint32_t w = resource->width, h = resource->height;
    if (whole(mapped.bytes, mapped.size, w, h, out))
        return 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            out[y * w + x] = pixel(mapped, x, y, w, h);
    return 0;
}

void writeLe16(uint8_t *p, uint16_t v)
{
    // The bytes are copied in host order, which is little-endian on a little-endian processor.
    // Copying also permits header offsets that are not aligned for the type.
    memcpy(p, &v, 2);
}

void writeLe32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

constexpr uint32_t kBmpHeaderBytes = 54;

// The file header (14 bytes) and the information header (40) of a 32-bit bitmap stored
// bottom-up.
void bmpHeader(uint8_t (&header)[kBmpHeaderBytes], uint32_t width, uint32_t height)
{
    // Fields not written below stay zero, among them the compression, where 0 means plain pixels.
    memset(header, 0, sizeof header);
    writeLe16(header, 0x4D42);
    writeLe32(header + 2, width * height * 4 + kBmpHeaderBytes);
    writeLe32(header + 10, kBmpHeaderBytes);
    writeLe32(header + 14, 40);
    writeLe32(header + 18, width);
    // A positive height declares the rows bottom-up, which is the order vpmi9_DumpBMPFile writes
    // them in.
    writeLe32(header + 22, height);
    writeLe16(header + 26, 1);
    writeLe16(header + 28, 32);
}

}  // namespace

uint32_t GetMSBPosition(uint32_t v)
{
    uint32_t position = 0;
    while (v >>= 1)
        ++position;
    return position;
}

void NV12TSampleOffsets(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t offsets[3])
{
    // Chroma rows follow the luma rows, one for two picture rows: with height 720, y = 5 reads row
    // 722. The offsets still use the luma width and height, so that both planes share one tile
    // grid.
    const uint32_t row = height + y / 2;
    offsets[0] = GetAddrOffsetInBytes(x, y, 0, width, height, 1, 0, 0, 0);
    offsets[1] = GetAddrOffsetInBytes(cbColumn(x), row, 0, width, height, 1, 0, 0, 0);
    offsets[2] = GetAddrOffsetInBytes(cbColumn(x) | 8, row, 0, width, height, 1, 0, 0, 0);
}

uint32_t GetAddrOffsetInBytes(uint32_t x, uint32_t y, uint32_t slice, uint32_t width,
                              uint32_t height, uint32_t, uint32_t f, uint32_t g, uint32_t sample)
{
    const uint32_t lw = ceilLog2(width), lh = ceilLog2(height);
    const uint32_t ty = (kTileBytesLog2 - f - g) >> 1, tx = (kTileBytesLog2 + 1 - f - g) >> 1;
    const uint32_t blockShift = kBlockBytesLog2 - f - g;
    uint32_t m = interleave(x, y);
    uint32_t block = 0, tiles = 0, sliceTerm = 0;
    bool swapPair = false;
    if (lh < ty || lw < tx) {
        // Smaller than a tile: interleaved as far as the shorter side goes, then linear.
        const uint32_t n = std::min(lw, lh);
        const uint32_t longer = lw < lh ? y : x;
        // The low 2n bits stay interleaved and the rest of the longer side goes above them. For 32
        // x 256 bytes n is 5; at x = 0, y = 40 the low part is 128 and 40 >> 5 adds 1 << 10,
        // giving offset 1152.
        m = (m & ((1u << 2 * n) - 1)) | (longer >> n) << 2 * n;
        block = m >> blockShift;
        const uint32_t shift = std::max(f + g + lw + lh, kBlockBytesLog2) - kBlockBytesLog2;
        sliceTerm = ((slice & 0xFFF) << shift) & 0x3FFFFFF;
    } else {
        // A partly covered tile at the right edge counts as a whole one.
        const uint32_t perRow = (width + (1u << tx) - 1) >> tx;
        const uint32_t tileRow = y >> ty;
        block = ((m >> blockShift) & 0x3F) | (x >> tx) << 6;
        tiles = perRow * tileRow * 64;
        sliceTerm = ((height + (1u << ty) - 1) >> ty) * perRow * (slice & 0xFFF) * 64;
        // The swap needs an even row length: only then does a tile's number have the parity of its
        // column, so that flipping its lowest bit stays within the row. In a 128 x 128 picture of
        // 32-bit pixels, pixel (64, 64) lies in tile 3 by count and is stored in tile 2.
        swapPair = perRow % 2 == 0 && tileRow % 2 == 1;
    }
    if (g == 0 && f == 2)
        m = swapBits3And4(m);
    const uint32_t l = m << f;
    uint32_t base = ((block & 0x1FFFFF) + tiles) * 256;
    // The slice's offset is added after this, so the flip works on tile numbers counted within the
    // slice.
    if (swapPair)
        base ^= 1u << kTileBytesLog2;
    return (((((l & 0x3FFF) >> 5) & 7) << g | (sample & 7)) << 5) | (l & 0x1F) |
           (base + sliceTerm * 256);
}

uint32_t vpmi9_DumpBINFile(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t picture,
                           const char *path, uint32_t size)
{
    // Tested before the file is opened, so that a picture out of range leaves the path untouched.
    if (!pResource || picture >= pResource->subresourceCount)
        return kInvalid;
    OS_FILE *file = osOpenFile(path, OS_FILE_WRITE_AT, 0);
    if (!file)
        return kFileFailed;
    MappedPicture mapped;
    const uint32_t status = mapPicture(pServer, pResource, picture, &mapped);
    if (status == 0) {
        // Callers may ask for more than the picture holds (both fields of a field pair).
        const uint64_t bytes = size == 0 ? mapped.size : std::min<uint64_t>(size, mapped.size);
        osWriteFile(file, 0, static_cast<uint32_t>(bytes), mapped.bytes);
    }
    osCloseFile(file);
    return status;
}

uint32_t vpmi9_XRGBTtoXRGBData(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t picture,
                               uint32_t *out)
{
    // Where the whole-picture routine refuses, pixels whose offset lies beyond the allocation come
    // out as 0.
    return convertPicture(pServer, pResource, picture, out, xrgbTiledToXrgb,
                          [](const MappedPicture &mapped, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
                              return mapped.word(GetAddrOffsetInBytes(x, y, 0, w, h, 1, 2, 0, 0));
                          });
}

uint32_t vpmi9_NV12TtoXRGBData(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t picture,
                               uint32_t *out)
{
    return convertPicture(
        pServer, pResource, picture, out,
        [](const uint8_t *bytes, uint64_t size, uint32_t w, uint32_t h, uint32_t *rows) {
            return nv12TiledToXrgb(bytes, size, w, h, rows);
        },
        [](const MappedPicture &mapped, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
            const auto byteAt = [&](uint32_t offset) { return mapped.at(offset); };
            return limitedRangeXrgb(nv12Sample(byteAt, x, y, w, h));
        });
}

uint32_t NV12TtoXRGBT(uint8_t *dst, const uint8_t *src, uint32_t width, uint32_t height)
{
    if (nv12TiledToXrgbTiled(dst, src, width, height))
        return 0;
    // Nothing bounds these reads or the writes below: src must hold the complete tiles of the luma
    // and chroma rows, and dst those of the 32-bit picture.
    const auto byteAt = [&](uint32_t offset) { return src[offset]; };
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            fullRangeBgra(nv12Sample(byteAt, x, y, width, height),
                          dst + GetAddrOffsetInBytes(x, y, 0, width, height, 1, 2, 0, 0));
    return 0;
}

uint32_t vpmi9_AYUVColorToRGBColor_exc(const DXVADDI_AYUVSAMPLE8 *pSample, uint32_t matrix)
{
    // Luma is shifted by 16 but not stretched, so Y = 235 with neutral chroma gives 219 in each
    // channel, 0xDBDBDB, whatever the matrix.
    const float y = pSample->Y - 16.0f, u = pSample->Cb - 128.0f, v = pSample->Cr - 128.0f;
    float r, g, b;
    if (matrix == 1) {
        r = y + 1.5748f * v;
        g = y - 0.187324f * u - 0.468124f * v;
        b = y + 1.8556f * u;
    } else if (matrix == 3) {
        r = y + 1.402f * v;
        g = y - 0.344136f * u - 0.714136f * v;
        b = y + 1.772f * u;
    } else {
        r = y - 0.000657f * u + 1.575848f * v;
        g = y - 0.226418f * u - 0.476529f * v;
        b = y + 1.825958f * u + 0.000378f * v;
    }
    // Values are clamped to 0 to 255 and the fraction is dropped rather than rounded, so 254.9
    // becomes 254.
    const auto channel = [](float c) -> uint32_t {
        return c > 255.0f ? 255 : c >= 0.0f ? static_cast<uint32_t>(static_cast<int32_t>(c)) & 0xFF : 0;
    };
    return channel(r) << 16 | channel(g) << 8 | channel(b);
}

uint32_t vpmi9_DumpBMPFile(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t picture,
                           const char *path)
{
    OS_FILE *file = osOpenFile(path, OS_FILE_WRITE_AT, 0);
    if (!file)
        return kFileFailed;
    const uint32_t w = pResource->width, h = pResource->height;
    void *memory = nullptr;
    if (osAllocMem(w * h * 4, OS_TAG_DKQ9, &memory) != OS_MEM_OK) {
        osCloseFile(file);
        return kFileFailed;
    }
    auto *pixels = static_cast<uint32_t *>(memory);
    // The decode-target flag takes precedence over the format: such a resource is read as NV12
    // whatever its format says.
    if (rmFlag(pResource, 5, RM_FLAG5_DECODE_TARGET))
        vpmi9_NV12TtoXRGBData(pServer, pResource, picture, pixels);
    else if (pResource->format == HW_FORMAT_A8R8G8B8 || pResource->format == kX8R8G8B8)
        vpmi9_XRGBTtoXRGBData(pServer, pResource, picture, pixels);
    uint8_t header[kBmpHeaderBytes];
    bmpHeader(header, w, h);
    // File row r takes picture row h - 1 - r: with four rows, row 3 goes to offset 54, right
    // behind the header.
    osWriteFile(file, 0, sizeof header, header);
    // Rows bottom-up; each pixel little-endian: B, G, R, 0.
    for (uint32_t r = 0; w != 0 && r < h; ++r)
        osWriteFile(file, kBmpHeaderBytes + r * w * 4, w * 4, pixels + (h - 1 - r) * w);
    osCloseFile(file);
    osFreeMem(memory);
    return 0;
}

void vpmi9_InitChipImageDump_exc(DUZ2Server_exc *, MM_ALLOCATION_EXC *) {}

void vpmi9_SendChipImageDumpCmd_exc(DUZ2Server_exc *, MM_ALLOCATION_EXC *, uint32_t **) {}

void vpmi9_DumpChipImage_exc(DUZ2Server_exc *, MM_ALLOCATION_EXC *, const char *) {}
