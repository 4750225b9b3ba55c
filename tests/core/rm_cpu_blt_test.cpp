// The processor's image copy (rmiCpuBlt_exc) against a model of it that copies element by
// element, on boxes of random size, alignment and direction: every element size between
// linear and tiled surfaces both ways and between two tiled ones, and the expand and narrow
// of depth values. Surfaces are laid out by the resource manager over host memory; tiled
// addresses of the model come from the reference arrangement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_utility_exc.h"
#include "rm_address_reference.h"
#include "rm_layout_fixture.h"

namespace {

using coretest::LayoutRequest;
using coretest::LayoutResource;

constexpr Hw_Surf_Format kCopyBits8 = 61;
constexpr Hw_Surf_Format kCopyBits16 = 82;
constexpr Hw_Surf_Format kCopyBits64 = 12;
constexpr Hw_Surf_Format kCopyBits128 = 2;
constexpr Hw_Surf_Format kCopyD16 = HW_FORMAT_D16;  // stored in 32 bits

// A single-subresource surface over host memory of random bytes.
class HostSurface {
public:
    HostSurface(DUZ2Server_exc *server, Hw_Surf_Format format, uint32_t width, uint32_t height,
                bool tiled, std::mt19937 &random)
        : resource_(request(format, width, height, tiled))
    {
        EXPECT_EQ(rmiCalcResourcePitch_exc(server, resource_.get()), 0);
        EXPECT_EQ(rmiCalcResourceLayout_exc(server, resource_.get()), 0);
        bytes_.resize(sub().sliceSize);
        for (uint8_t &b : bytes_)
            b = static_cast<uint8_t>(random());
        sub().slices[0].hostAddress = reinterpret_cast<uintptr_t>(bytes_.data());
    }

    RM_RESOURCE_EXC *get() { return resource_.get(); }
    RM_SUBRESOURCEINFO_EXC &sub() { return resource_.sub(0); }
    std::vector<uint8_t> &bytes() { return bytes_; }
    bool tiled() { return rmFlag(get(), 0, RM_FLAG0_SLICE_MAJOR); }

    // The byte of element (x, y) addressed with `bits` per element.
    uint32_t offset(uint32_t x, uint32_t y, uint32_t bits)
    {
        if (!tiled())
            return y * sub().pitch + x * bits / 8;
        return coretest::referenceTileAddress(*get(), sub(), sub().slices[0], bits, x, y, 0);
    }

private:
    static LayoutRequest request(Hw_Surf_Format format, uint32_t width, uint32_t height, bool tiled)
    {
        LayoutRequest r{.format = format, .width = width, .height = height};
        if (tiled)
            r.flags = {{0, RM_FLAG0_SLICE_MAJOR}};
        return r;
    }

    LayoutResource resource_;
    std::vector<uint8_t> bytes_;
};

// Row i of a box: from its top down, or from the row above its top upward when flipped.
uint32_t rowOf(const DUZ2_BOX &box, uint32_t i)
{
    return box.bottom < box.top ? static_cast<uint32_t>(box.top) - 1 - i
                                : static_cast<uint32_t>(box.top) + i;
}

// The copy element by element: each element of the box from its source address to its
// destination address, the depth forms widened (16 bits into 32, shifted left by 8) or
// narrowed (32 bits shifted right by 8, into 16).
void copyByElements(HostSurface &src, HostSurface &dst, const DUZ2_BOX &srcBox,
                    const DUZ2_BOX &dstBox, std::vector<uint8_t> &out)
{
    const uint32_t sBits = src.get()->bitsPerElement, dBits = dst.get()->bitsPerElement;
    const bool expand = dst.get()->format == kCopyD16 && dBits == 32 && sBits == 16;
    const bool narrow = src.get()->format == kCopyD16 && sBits == 32 && dBits == 16;
    const uint32_t width = static_cast<uint32_t>(dstBox.right - dstBox.left);
    const uint32_t rows = static_cast<uint32_t>(std::abs(dstBox.bottom - dstBox.top));
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < width; ++j) {
            const uint8_t *from = &src.bytes()[src.offset(srcBox.left + j, rowOf(srcBox, i), sBits)];
            uint8_t *to = &out[dst.offset(dstBox.left + j, rowOf(dstBox, i), dBits)];
            uint32_t value = 0;
            if (expand) {
                std::memcpy(&value, from, 2);
                value <<= 8;
                std::memcpy(to, &value, 4);
            } else if (narrow) {
                std::memcpy(&value, from, 4);
                value >>= 8;
                std::memcpy(to, &value, 2);
            } else {
                std::memcpy(to, from, sBits / 8);
            }
        }
    }
}

// Two surfaces whose slices lie alike, byte for byte.
bool sameArrangement(HostSurface &a, HostSurface &b)
{
    return a.tiled() == b.tiled() && a.get()->bitsPerElement == b.get()->bitsPerElement &&
           a.sub().sliceSize == b.sub().sliceSize && a.sub().pitch == b.sub().pitch &&
           (!a.tiled() || a.sub().alignedHeight == b.sub().alignedHeight);
}

struct CopyCase {
    const char *name;
    Hw_Surf_Format srcFormat, dstFormat;
    bool srcTiled, dstTiled;
    uint32_t tileWidth, tileHeight;  // of the wider element, to size the surfaces
};

class CpuBltTest : public coretest::LayoutTest, public ::testing::WithParamInterface<CopyCase> {};

// A box of `width` x `rows` elements at a random place inside a surface, flipped at
// random.
DUZ2_BOX randomBox(std::mt19937 &random, uint32_t surfaceWidth, uint32_t surfaceHeight,
                   uint32_t width, uint32_t rows, bool flipped)
{
    const auto left = static_cast<int32_t>(random() % (surfaceWidth - width + 1));
    const auto top = static_cast<int32_t>(random() % (surfaceHeight - rows + 1));
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(rows);
    return flipped ? DUZ2_BOX{left, top + h, left + w, top, 0, 1}
                   : DUZ2_BOX{left, top, left + w, top + h, 0, 1};
}

TEST_P(CpuBltTest, CopiesEveryBoxAsTheElementByElementCopyDoes)
{
    const CopyCase &c = GetParam();
    std::mt19937 random(76);
    for (int round = 0; round < 24; ++round) {
        // Surfaces of two to five tiles across and down, their sizes cut at random.
        const uint32_t width = c.tileWidth * (2 + random() % 4) - random() % c.tileWidth;
        const uint32_t height = c.tileHeight * (2 + random() % 4) - random() % c.tileHeight;
        HostSurface src(server_.get(), c.srcFormat, width, height, c.srcTiled, random);
        HostSurface dst(server_.get(), c.dstFormat, width, height, c.dstTiled, random);
        ASSERT_EQ(src.tiled(), c.srcTiled);
        ASSERT_EQ(dst.tiled(), c.dstTiled);
        // Whole surfaces, single columns and rows, and boxes of any size and alignment.
        const uint32_t boxWidth = round == 0 ? width : round == 1 ? 1 : 1 + random() % width;
        const uint32_t boxRows = round == 0 ? height : round == 2 ? 1 : 1 + random() % height;
        RMARG_BLT_EXC blt{};
        blt.src = src.get();
        blt.dst = dst.get();
        blt.count = 1;
        blt.srcBox = randomBox(random, width, height, boxWidth, boxRows, round % 5 == 3);
        blt.dstBox = randomBox(random, width, height, boxWidth, boxRows, round % 7 == 4);
        std::vector<uint8_t> expected = dst.bytes();
        if (round == 0 && sameArrangement(src, dst))
            expected = src.bytes();  // a whole copy between one arrangement moves the slice
        else
            copyByElements(src, dst, blt.srcBox, blt.dstBox, expected);
        const std::vector<uint8_t> source = src.bytes();
        ASSERT_EQ(rmiCpuBlt_exc(server_.get(), &blt), 0);
        const DUZ2_BOX &s = blt.srcBox, &d = blt.dstBox;
        ASSERT_EQ(dst.bytes(), expected)
            << "surfaces " << width << "x" << height << ", source box " << s.left << "," << s.top
            << "-" << s.right << "," << s.bottom << ", destination box " << d.left << "," << d.top
            << "-" << d.right << "," << d.bottom;
        ASSERT_EQ(src.bytes(), source) << "the source changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CpuBltTest,
    ::testing::Values(CopyCase{"Bits8LinearToTiled", kCopyBits8, kCopyBits8, false, true, 128, 128},
                      CopyCase{"Bits8TiledToLinear", kCopyBits8, kCopyBits8, true, false, 128, 128},
                      CopyCase{"Bits8TiledToTiled", kCopyBits8, kCopyBits8, true, true, 128, 128},
                      CopyCase{"NV12LinearToTiled", HW_FORMAT_NV12, HW_FORMAT_NV12, false, true, 128, 128},
                      CopyCase{"NV12TiledToLinear", HW_FORMAT_NV12, HW_FORMAT_NV12, true, false, 128, 128},
                      CopyCase{"Bits16LinearToTiled", kCopyBits16, kCopyBits16, false, true, 128, 64},
                      CopyCase{"Bits16TiledToLinear", kCopyBits16, kCopyBits16, true, false, 128, 64},
                      CopyCase{"Bits16TiledToTiled", kCopyBits16, kCopyBits16, true, true, 128, 64},
                      CopyCase{"Bits32LinearToTiled", HW_FORMAT_A8R8G8B8, HW_FORMAT_A8R8G8B8, false, true, 64, 64},
                      CopyCase{"Bits32TiledToLinear", HW_FORMAT_A8R8G8B8, HW_FORMAT_A8R8G8B8, true, false, 64, 64},
                      CopyCase{"Bits32TiledToTiled", HW_FORMAT_A8R8G8B8, HW_FORMAT_A8R8G8B8, true, true, 64, 64},
                      CopyCase{"Bits64LinearToTiled", kCopyBits64, kCopyBits64, false, true, 64, 32},
                      CopyCase{"Bits64TiledToLinear", kCopyBits64, kCopyBits64, true, false, 64, 32},
                      CopyCase{"Bits64TiledToTiled", kCopyBits64, kCopyBits64, true, true, 64, 32},
                      CopyCase{"Bits128LinearToTiled", kCopyBits128, kCopyBits128, false, true, 32, 32},
                      CopyCase{"Bits128TiledToLinear", kCopyBits128, kCopyBits128, true, false, 32, 32},
                      CopyCase{"ExpandLinearToTiled", kCopyBits16, kCopyD16, false, true, 128, 64},
                      CopyCase{"ExpandTiledToLinear", kCopyBits16, kCopyD16, true, false, 128, 64},
                      CopyCase{"ExpandTiledToTiled", kCopyBits16, kCopyD16, true, true, 128, 64},
                      CopyCase{"ExpandLinearToLinear", kCopyBits16, kCopyD16, false, false, 128, 64},
                      CopyCase{"NarrowLinearToTiled", kCopyD16, kCopyBits16, false, true, 128, 64},
                      CopyCase{"NarrowTiledToLinear", kCopyD16, kCopyBits16, true, false, 128, 64},
                      CopyCase{"NarrowTiledToTiled", kCopyD16, kCopyBits16, true, true, 128, 64},
                      CopyCase{"NarrowLinearToLinear", kCopyD16, kCopyBits16, false, false, 128, 64}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
