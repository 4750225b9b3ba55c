// The processor's image copy (rmiCpuBlt_exc) against a model of it that copies element by
// element, on boxes of random size, alignment and direction: every element size between
// linear and tiled surfaces both ways and between two tiled ones, and the expand and narrow
// of depth values. Surfaces are laid out by the resource manager over host memory; tiled
// addresses of the model come from the reference arrangement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/hwm_caps_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_row_copy_exc.h"
#include "core/rm_tile_copy_exc.h"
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

// One element from `from` to `to`: `bytes` moved, or 16 bits widened into 32 (shifted left
// by 8), or 32 bits narrowed into 16 (shifted right by 8).
void copyElement(uint8_t *to, const uint8_t *from, uint32_t bytes, bool expand, bool narrow)
{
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
        std::memcpy(to, from, bytes);
    }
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
            copyElement(to, from, sBits / 8, expand, narrow);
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
    ::testing::Values(CopyCase{"Bits8LinearToLinear", kCopyBits8, kCopyBits8, false, false, 128, 128},
                      CopyCase{"Bits8LinearToTiled", kCopyBits8, kCopyBits8, false, true, 128, 128},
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
                      CopyCase{"Bits64LinearToLinear", kCopyBits64, kCopyBits64, false, false, 64, 32},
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

// ---------------------------------------------------------------------------------------
// The rows of copies between linear pictures against memmove: rows of every length up to
// past the longest the vector loop takes, from and to every place within 32 bytes
// (every head, every count of whole steps and every tail of the loop), downward and upward,
// and rows whose two sides overlap.

struct RowsCase {
    const char *name;
    int toPitch, fromPitch;  // in rows of kImageRowRoom bytes; negative goes up
    bool oneBuffer;          // the rows from and to places of one buffer
    ptrdiff_t shift;         // there, the destination's place against the source's
};

constexpr ptrdiff_t kImageRowRoom = 2200;
constexpr int kImageRows = 3;

class ImageRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(ImageRowsTest, MovesTheBytesMemmoveMoves)
{
    const RowsCase &c = GetParam();
    std::mt19937 random(31);
    std::vector<uint8_t> first(kImageRowRoom * (kImageRows + 2)), second(first.size());
    for (uint8_t &b : first)
        b = static_cast<uint8_t>(random());
    for (uint8_t &b : second)
        b = static_cast<uint8_t>(random());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (const size_t n : {1917, 2047, 2048, 2100})
        lengths.push_back(n);
    const ptrdiff_t toPitch = c.toPitch * kImageRowRoom, fromPitch = c.fromPitch * kImageRowRoom;
    // A side going up starts from its last row.
    const auto start = [](ptrdiff_t pitch) { return pitch < 0 ? kImageRowRoom * kImageRows : kImageRowRoom; };
    for (const size_t bytes : lengths) {
        for (ptrdiff_t place = 0; place < 32; ++place) {
            const ptrdiff_t from = start(fromPitch) + place * 7 % 32;
            const ptrdiff_t to = c.oneBuffer ? from + c.shift : start(toPitch) + place;
            std::vector<uint8_t> expected = c.oneBuffer ? first : second, got = expected;
            const std::vector<uint8_t> &expectedSource = c.oneBuffer ? expected : first;
            const std::vector<uint8_t> &source = c.oneBuffer ? got : first;
            for (int i = 0; i < kImageRows; ++i)
                std::memmove(&expected[to + i * toPitch], &expectedSource[from + i * fromPitch], bytes);
            copyImageRows(&got[to], toPitch, &source[from], fromPitch, bytes, kImageRows);
            ASSERT_EQ(got, expected) << bytes << " bytes from " << from << " to " << to;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ImageRowsTest,
    ::testing::Values(RowsCase{"Down", 1, 1, false, 0}, RowsCase{"ToRowsGoingUp", -1, 1, false, 0},
                      RowsCase{"FromRowsGoingUp", 1, -1, false, 0},
                      RowsCase{"OverlappingOneByteOn", 1, 1, true, 1},
                      RowsCase{"OverlappingOneByteBack", 1, 1, true, -1},
                      RowsCase{"OverlappingAStepOn", 1, 1, true, 33},
                      RowsCase{"IntoTheNextRowsSource", 1, 1, true, kImageRowRoom - 40}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The tile copies under the blit, by each set of kernels the processor runs and element by
// element (no kernels), against the model: areas of any size and place, linear rows that
// start at any byte, of any pitch, laid downward or upward, and copies between two tiled
// pictures in either direction.

// Where element j of the copy's row i lies in a side's bytes.
using ElementAt = std::function<size_t(uint32_t j, uint32_t i)>;

// The copy element by element from one side to the other.
void copyByElements(const std::vector<uint8_t> &src, const ElementAt &srcAt, std::vector<uint8_t> &dst,
                    const ElementAt &dstAt, uint32_t width, uint32_t rows, uint32_t srcBytes,
                    TileConversion k)
{
    for (uint32_t i = 0; i < rows; ++i)
        for (uint32_t j = 0; j < width; ++j)
            copyElement(&dst[dstAt(j, i)], &src[srcAt(j, i)], srcBytes, k == TileConversion::kExpand,
                        k == TileConversion::kNarrow);
}

// A tiled surface of random bytes, its tables and every element's offset by the reference.
class TiledSide {
public:
    TiledSide(DUZ2Server_exc *server, Hw_Surf_Format format, uint32_t width, uint32_t height,
              std::mt19937 &random)
        : surface_(server, format, width, height, true, random), width_(width), height_(height)
    {
        const uint32_t bits = surface_.get()->bitsPerElement;
        columns_ = surface_.sub().alignedWidth;
        const uint32_t rows = surface_.sub().alignedHeight;
        offsets_.resize(size_t{columns_} * rows);
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < columns_; ++x)
                offsets_[size_t{y} * columns_ + x] = surface_.offset(x, y, bits);
        built_ = table_.build(bytes().data(), bits / 8, hwmCalcTileWidth_exc(server, bits, 0),
                              hwmCalcTileHeight_exc(server, bits, 0), columns_, rows,
                              [this](uint32_t x, uint32_t y) { return offsets_[size_t{y} * columns_ + x]; });
    }

    bool built() const { return built_ && table_.madeOfGroups(); }
    const TileTable &table() const { return table_; }
    std::vector<uint8_t> &bytes() { return surface_.bytes(); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    ElementAt at(const TiledRows &rows) const
    {
        return [this, rows](uint32_t j, uint32_t i) {
            const uint32_t y = rows.upward ? rows.first - i : rows.first + i;
            return size_t{offsets_[size_t{y} * columns_ + rows.left + j]};
        };
    }

private:
    HostSurface surface_;
    uint32_t width_, height_, columns_ = 0;
    std::vector<uint32_t> offsets_;
    TileTable table_;
    bool built_ = false;
};

// Linear rows of random bytes that start at any byte, of any pitch (at least `width`
// elements), laid downward or upward: the copy's row i at first + i x pitch. Where `place`
// is given, the pitch is a multiple of 32 bytes and every row starts `place` bytes past 32.
class LinearSide {
public:
    LinearSide(uint32_t width, uint32_t rows, uint32_t elementBytes, std::mt19937 &random,
               std::optional<uint32_t> place = std::nullopt)
        : elementBytes_(elementBytes)
    {
        auto rowBytes = static_cast<ptrdiff_t>(size_t{width} * elementBytes + random() % 40);
        size_t lead = random() % 16;
        if (place)
            rowBytes = (rowBytes + 31) & ~ptrdiff_t{31};
        bytes_.resize(lead + static_cast<size_t>(rowBytes) * rows + random() % 16 + (place ? 32 : 0));
        for (uint8_t &b : bytes_)
            b = static_cast<uint8_t>(random());
        if (place)
            lead = (*place - reinterpret_cast<uintptr_t>(bytes_.data())) & 31;
        const bool upward = random() % 2;
        pitch_ = upward ? -rowBytes : rowBytes;
        first_ = lead + (upward ? static_cast<size_t>(rowBytes) * (rows - 1) : 0);
    }

    std::vector<uint8_t> &bytes() { return bytes_; }
    LinearRows rows() { return {bytes_.data() + first_, pitch_}; }
    ElementAt at() const
    {
        return [this](uint32_t j, uint32_t i) {
            return static_cast<size_t>(static_cast<ptrdiff_t>(first_) + static_cast<ptrdiff_t>(i) * pitch_) +
                   size_t{j} * elementBytes_;
        };
    }

private:
    std::vector<uint8_t> bytes_;
    size_t first_ = 0;
    ptrdiff_t pitch_ = 0;
    uint32_t elementBytes_;
};

struct KernelCase {
    const char *name;
    Hw_Surf_Format srcFormat, dstFormat;
    TileConversion conversion;
};

struct KernelSet {
    const char *name;
    const TileKernels *(*kernels)();  // null: element by element
};

// A wide set's twin that stores into the tiles past the caches (large copies take it).
template <const TileKernels *(*Set)()>
const TileKernels *streamingKernels()
{
    const TileKernels *set = Set();
    return set ? set->streaming : nullptr;
}

class TileKernelTest : public coretest::LayoutTest,
                       public ::testing::WithParamInterface<std::tuple<KernelCase, KernelSet>> {
protected:
    // The case's kernels (none: the element-by-element path); a set the processor does not
    // run skips the test.
    void SetUp() override
    {
        LayoutTest::SetUp();
        const KernelSet &set = std::get<1>(GetParam());
        kernels_ = set.kernels ? set.kernels() : nullptr;
        if (set.kernels && !kernels_)
            GTEST_SKIP() << "the processor runs no " << set.name << " kernels";
    }

    const TileKernels *kernels_ = nullptr;

    // `count` elements at a random place of `size`: the whole at times, single elements,
    // runs of whole 16-element groups, and any.
    static std::pair<uint32_t, uint32_t> span(std::mt19937 &random, int round, uint32_t size)
    {
        if (round == 0)
            return {0, size};
        uint32_t count = round == 1 ? 1 : 1 + random() % size;
        if (round % 4 == 2)
            count = std::max<uint32_t>(16, count & ~15u);
        uint32_t first = random() % (size - count + 1);
        if (round % 4 == 2)
            first &= ~15u;
        return {first, count};
    }

    // A place for `count` of `size` that lies as `first` does on squares of 16 (any place
    // where `size` leaves no such room).
    static uint32_t lineUp(std::mt19937 &random, uint32_t first, uint32_t count, uint32_t size)
    {
        const uint32_t phase = first % 16;
        if (phase + count > size)
            return random() % (size - count + 1);
        return phase + 16 * static_cast<uint32_t>(random() % ((size - count - phase) / 16 + 1));
    }
};

TEST_P(TileKernelTest, CopiesAsTheElementByElementModel)
{
    const KernelCase &c = std::get<0>(GetParam());
    std::mt19937 random(7676);
    // Two to three 128-element tiles across and down, cut at random.
    TiledSide src(server_.get(), c.srcFormat, 384 - random() % 256, 256 - random() % 128, random);
    TiledSide dst(server_.get(), c.dstFormat, 384 - random() % 256, 256 - random() % 128, random);
    ASSERT_TRUE(src.built() && dst.built());
    const uint32_t sBytes = linearBytes(static_cast<uint32_t>(src.table().elementBytes()), c.conversion, false);
    const uint32_t dBytes = linearBytes(static_cast<uint32_t>(dst.table().elementBytes()), c.conversion, true);
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            // Into the destination's tiles out of linear rows.
            const auto [left, width] = span(random, round, dst.width());
            const auto [top, rows] = span(random, round, dst.height());
            LinearSide from(width, rows, dBytes, random);
            std::vector<uint8_t> expected = dst.bytes();
            const std::vector<uint8_t> source = from.bytes();
            copyByElements(from.bytes(), from.at(), expected, dst.at({nullptr, left, top, false}), width,
                           rows, dBytes, c.conversion);
            copyIntoTiles(dst.table(), {left, top, left + width, top + rows}, from.rows(), c.conversion,
                          kernels_);
            ASSERT_EQ(dst.bytes(), expected) << "into tiles: " << width << "x" << rows << " at " << left
                                             << "," << top;
            ASSERT_EQ(from.bytes(), source);
        }
        {
            // Out of the source's tiles into linear rows.
            const auto [left, width] = span(random, round, src.width());
            const auto [top, rows] = span(random, round, src.height());
            LinearSide to(width, rows, sBytes, random);
            std::vector<uint8_t> expected = to.bytes();
            const std::vector<uint8_t> source = src.bytes();
            copyByElements(src.bytes(), src.at({nullptr, left, top, false}), expected, to.at(), width, rows,
                           src.table().elementBytes(), c.conversion);
            copyFromTiles(src.table(), {left, top, left + width, top + rows}, to.rows(), c.conversion,
                          kernels_);
            ASSERT_EQ(to.bytes(), expected) << "out of tiles: " << width << "x" << rows << " at " << left
                                            << "," << top;
            ASSERT_EQ(src.bytes(), source);
        }
        {
            // Between the two tiled pictures, each side laid downward or upward; every other
            // round the two sides lie alike on their 16 x 16 element squares (so their groups
            // line up), at times both laid upward.
            const auto [sl, width] = span(random, round, std::min(src.width(), dst.width()));
            const auto [st, rows] = span(random, round, std::min(src.height(), dst.height()));
            const bool linedUp = round % 2;
            const uint32_t dl = linedUp ? lineUp(random, sl, width, dst.width())
                                        : random() % (dst.width() - width + 1);
            const uint32_t dt = linedUp ? lineUp(random, st, rows, dst.height())
                                        : random() % (dst.height() - rows + 1);
            const bool srcUp = linedUp ? round % 8 == 7 : random() % 2;
            const bool dstUp = linedUp ? srcUp : random() % 2;
            const TiledRows from{&src.table(), sl, srcUp ? st + rows - 1 : st, srcUp};
            const TiledRows to{&dst.table(), dl, dstUp ? dt + rows - 1 : dt, dstUp};
            std::vector<uint8_t> expected = dst.bytes();
            copyByElements(src.bytes(), src.at(from), expected, dst.at(to), width, rows,
                           src.table().elementBytes(), c.conversion);
            ASSERT_TRUE(copyBetweenTiles(from, to, width, rows, c.conversion, kernels_));
            ASSERT_EQ(dst.bytes(), expected) << "between tiles: " << width << "x" << rows << " from " << sl
                                             << "," << from.first << (srcUp ? " up" : "") << " to " << dl
                                             << "," << to.first << (dstUp ? " up" : "");
        }
        {
            // Along linear rows: a row converted (or moved) as it is.
            const uint32_t count = round == 0 ? 0 : 1 + random() % 100;
            const uint32_t e = src.table().elementBytes();
            LinearSide from(count, 1, e, random), to(count, 1, dst.table().elementBytes(), random);
            std::vector<uint8_t> expected = to.bytes();
            copyByElements(from.bytes(), from.at(), expected, to.at(), count, 1, e, c.conversion);
            convertElements(to.rows().base, from.rows().base, count, e, c.conversion, kernels_);
            ASSERT_EQ(to.bytes(), expected) << "along a row of " << count;
        }
    }
}

// A row of every length up to two and a half 16-element steps converted (or moved), from
// and to rows that start at any byte: the kernels take a row's last elements in smaller
// steps, and each step must stop at the row's end.
TEST_P(TileKernelTest, ConvertsRowsOfEveryLength)
{
    const KernelCase &c = std::get<0>(GetParam());
    std::mt19937 random(4242);
    const uint32_t e = rmFormatBits(c.srcFormat) / 8, d = rmFormatBits(c.dstFormat) / 8;
    for (uint32_t count = 0; count <= 40; ++count) {
        LinearSide from(count, 1, e, random), to(count, 1, d, random);
        std::vector<uint8_t> expected = to.bytes();
        copyByElements(from.bytes(), from.at(), expected, to.at(), count, 1, e, c.conversion);
        convertElements(to.rows().base, from.rows().base, count, e, c.conversion, kernels_);
        ASSERT_EQ(to.bytes(), expected) << "a row of " << count;
    }
}

// Out of the tiles into rows whose pitch is a multiple of 32 bytes, starting at every byte
// of 32 (32-bit elements 4 bytes past 32 and more take a kernel of their own, which stores
// each 32 bytes on 32), laid downward or upward: areas of one or two whole groups across
// and of many, from random places.
TEST_P(TileKernelTest, CopiesOutOfTilesIntoRowsAtEveryPlace)
{
    const KernelCase &c = std::get<0>(GetParam());
    std::mt19937 random(3232);
    TiledSide src(server_.get(), c.srcFormat, 256 + random() % 128, 128 + random() % 64, random);
    ASSERT_TRUE(src.built());
    const uint32_t bytes = linearBytes(static_cast<uint32_t>(src.table().elementBytes()), c.conversion, false);
    for (uint32_t place = 0; place < 32; ++place)
        for (const uint32_t most : {24u, src.width()}) {
            const uint32_t width = 1 + random() % most, rows = 1 + random() % src.height();
            const uint32_t left = random() % (src.width() - width + 1), top = random() % (src.height() - rows + 1);
            LinearSide to(width, rows, bytes, random, place);
            std::vector<uint8_t> expected = to.bytes();
            copyByElements(src.bytes(), src.at({nullptr, left, top, false}), expected, to.at(), width, rows,
                           src.table().elementBytes(), c.conversion);
            copyFromTiles(src.table(), {left, top, left + width, top + rows}, to.rows(), c.conversion, kernels_);
            ASSERT_EQ(to.bytes(), expected) << width << "x" << rows << " at " << left << "," << top
                                            << " into rows " << place << " bytes past 32";
        }
}

// Copies between two tiled pictures laid downward whose groups lie apart by every shift of
// 0 to 15 elements across and down (groups are at most 16 x 16), either picture ahead,
// from random places: areas narrower or lower than a group, and areas of whole groups
// between cut edges, on pictures of one tile across and of several. Every third area ends
// at the source's last column and row of tiles, where its memory ends: a copy must read
// nothing beyond the source's groups that hold the area.
TEST_P(TileKernelTest, CopiesBetweenTilesAtEveryShift)
{
    const KernelCase &c = std::get<0>(GetParam());
    std::mt19937 random(767);
    for (const uint32_t size : {128u, 160u}) {
        TiledSide src(server_.get(), c.srcFormat, size + random() % size, size + random() % size, random);
        TiledSide dst(server_.get(), c.dstFormat, size + random() % size, size + random() % size, random);
        ASSERT_TRUE(src.built() && dst.built());
        // Room for the area and 31 elements more either way.
        const uint32_t across = std::min(src.width(), dst.width()) - 31;
        const uint32_t down = std::min(src.height(), dst.height()) - 31;
        for (uint32_t shift = 0; shift < 256; ++shift) {
            const bool narrow = shift % 3 == 0;
            const uint32_t width = 1 + random() % (narrow ? 20 : across);
            const uint32_t rows = 1 + random() % (narrow ? 20 : down);
            const uint32_t left = random() % (across - width + 1), top = random() % (down - rows + 1);
            const uint32_t apartX = 16 * static_cast<uint32_t>(random() % 2) + shift % 16;
            const uint32_t apartY = 16 * static_cast<uint32_t>(random() % 2) + shift / 16;
            // The source left of and above the destination, or right of and below it.
            const bool sourceFirst = random() % 2;
            uint32_t sl = sourceFirst ? left : left + apartX, st = sourceFirst ? top : top + apartY;
            uint32_t dl = sourceFirst ? left + apartX : left, dt = sourceFirst ? top + apartY : top;
            if (shift % 3 == 1) {
                // The source at its edge, the destination anywhere at the same shift.
                const auto atEdge = [&](uint32_t end, uint32_t count, uint32_t apart, uint32_t size,
                                        uint32_t &source, uint32_t &destination) {
                    source = end - count;
                    const uint32_t phase = (source + apart) % 16;
                    destination = phase + 16 * static_cast<uint32_t>(random() % ((size - count - phase) / 16 + 1));
                };
                atEdge(src.table().columns(), width, apartX, dst.width(), sl, dl);
                atEdge(src.table().rows(), rows, apartY, dst.height(), st, dt);
            }
            const TiledRows from{&src.table(), sl, st, false}, to{&dst.table(), dl, dt, false};
            std::vector<uint8_t> expected = dst.bytes();
            copyByElements(src.bytes(), src.at(from), expected, dst.at(to), width, rows,
                           src.table().elementBytes(), c.conversion);
            ASSERT_TRUE(copyBetweenTiles(from, to, width, rows, c.conversion, kernels_));
            ASSERT_EQ(dst.bytes(), expected) << "pictures of " << size << ": " << width << "x" << rows
                                             << " from " << sl << "," << st << " to " << dl << "," << dt;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, TileKernelTest,
    ::testing::Combine(
        ::testing::Values(KernelCase{"Bits8", kCopyBits8, kCopyBits8, TileConversion::kNone},
                          KernelCase{"Bits16", kCopyBits16, kCopyBits16, TileConversion::kNone},
                          KernelCase{"Bits32", HW_FORMAT_A8R8G8B8, HW_FORMAT_A8R8G8B8, TileConversion::kNone},
                          KernelCase{"Bits64", kCopyBits64, kCopyBits64, TileConversion::kNone},
                          KernelCase{"Bits128", kCopyBits128, kCopyBits128, TileConversion::kNone},
                          KernelCase{"Expand", kCopyBits16, kCopyD16, TileConversion::kExpand},
                          KernelCase{"Narrow", kCopyD16, kCopyBits16, TileConversion::kNarrow}),
        ::testing::Values(KernelSet{"Elements", nullptr}, KernelSet{"SSE2", sse2TileKernels},
                          KernelSet{"AVX2", avx2TileKernels},
                          KernelSet{"AVX2Streaming", streamingKernels<avx2TileKernels>},
                          KernelSet{"AVX512", avx512TileKernels},
                          KernelSet{"AVX512Streaming", streamingKernels<avx512TileKernels>})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
