// The processor's copies of volumes and of 3D-tiled subresources, on the memory behind
// the emulated kernel's allocations: each element must land where an address computation
// written here from the description of the layouts puts it, and no other byte of the
// destination may change.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_csblt_exc.h"
#include "core/rm_lock_exc.h"
#include "rm_resource_fixture.h"
#include "support/status_codes.h"

namespace rm_volblt_test {

namespace {

using coretest::kernelAllocation;
using coretest::ResourceRecord;
using coretest::ResourceRequest;
using namespace coretest::resource_flags;

using kqgtest::kInvalidArgument;

enum class Layout { Linear, SliceMajor, Tiled3D };

// Each layout is asked for through the first flag alone: kNoSliceMajor for linear, kTexture for
// 3D-tiled, none for slice-major. intendedLayout reads a request back by the same rule, so the two
// must change together.
ResourceRequest volumeOf(Layout layout, uint32_t width, uint32_t height, uint32_t depth,
                         Hw_Surf_Format format = HW_FORMAT_A8R8G8B8)
{
    ResourceRequest r{.format = format, .dimension = RM_DIMENSION_VOLUME, .width = width,
                      .height = height, .depth = depth};
    if (layout == Layout::Linear)
        r.flags = {kNoSliceMajor};
    if (layout == Layout::Tiled3D)
        r.flags = {kTexture};
    return r;
}

Layout intendedLayout(const ResourceRequest &r)
{
    return r.flags.empty() ? Layout::SliceMajor
           : r.flags[0] == kNoSliceMajor ? Layout::Linear
                                         : Layout::Tiled3D;
}

// Reads the layout from the created record, not the request. The 3D-tiling bit counts only when
// the slice-major bit is set too.
Layout layoutOf(const RM_RESOURCE_EXC *r)
{
    return !rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR)  ? Layout::Linear
           : rmFlag(r, 2, RM_FLAG2_3D_TILING) ? Layout::Tiled3D
                                              : Layout::SliceMajor;
}

uint32_t bit(uint32_t v, uint32_t i)
{
    return (v >> i) & 1;
}

// x and y interleaved, x first, seven bits each.
uint32_t interleaved(uint32_t x, uint32_t y)
{
    // Bit i of x goes to position 2i and bit i of y to 2i + 1: x = 3, y = 1 sets positions 0, 2
    // and 1, which gives 7.
    uint32_t z = 0;
    for (uint32_t i = 0; i < 7; ++i)
        z |= bit(x, i) << (2 * i) | bit(y, i) << (2 * i + 1);
    return z;
}

// Byte of 32-bit element (x, y, z) from the subresource's start.
//  - Linear: rows of `pitch` bytes, slices where their entries say.
//  - Slice-major: each slice in 64 x 64 tiles of 16 KB, row by row, the pair of tiles of
//    an odd row swapped when a row has an even number; inside a tile the interleaved
//    position with its bits 3 and 4 traded, four bytes an element.
//  - 3D-tiled: 64 x 64 x 4 tiles of 64 KB, row by row, then slice group by slice group;
//    inside a tile the coordinate bits in the order x0 y0 z0 x1 y1 x2 z1 y2 x3 y3 x4 y4 x5
//    y5 from bit 2 up.
uint64_t referenceAddress(const RM_RESOURCE_EXC *r, uint32_t x, uint32_t y, uint32_t z,
                          uint32_t subresource = 0)
{
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[subresource];
    // Relative to slice 0, because the callers add slices[0].offset themselves. The 3D-tiled path
    // does not use it: there z enters through the tile number and the address bits.
    const uint64_t slice = s.slices[z].offset - s.slices[0].offset;
    if (!rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR))
        return slice + uint64_t{y} * s.pitch + 4 * x;
    const uint32_t tilesPerRow = (s.alignedWidth + 63) / 64;
    if (!rmFlag(r, 2, RM_FLAG2_3D_TILING)) {
        const uint32_t tileRow = y / 64;
        uint32_t tile = tilesPerRow * tileRow + x / 64;
        // With two tiles a row, element (70, 65) lies in tile row 1 and gets tile 2 * 1 + 1 = 3,
        // which the swap turns into 2. Flipping the lowest bit stays within the row because an
        // even tilesPerRow makes the row's first tile number even.
        if (tilesPerRow % 2 == 0 && tileRow % 2 == 1)
            tile ^= 1;
        uint32_t p = interleaved(x, y);
        // Bit 3 holds y's bit 1 and bit 4 holds x's bit 2. For x = 4, y = 0 the interleaved 16
        // becomes 8, so the element starts at byte 32 of its tile.
        p = (p & ~0x18u) | bit(p, 3) << 4 | bit(p, 4) << 3;
        // Seven bits of each coordinate were interleaved, but a tile spans only six; the mask cuts
        // bit 6 of x and y, which the tile number already accounts for.
        return slice + uint64_t{tile} * 16384 + ((p << 2) & 16383);
    }
    const uint32_t tilesPerSlice = tilesPerRow * ((s.alignedHeight + 63) / 64);
    // Four slices share a tile. With aligned sizes of 128 x 128 there are 2 tiles a row and 4 a
    // slice group, so element (70, 100, 5) is in tile 1 + 2 + 4 = 7.
    const uint32_t tile = x / 64 + tilesPerRow * (y / 64) + tilesPerSlice * (z / 4);
    const std::pair<char, uint32_t> order[] = {{'x', 0}, {'y', 0}, {'z', 0}, {'x', 1}, {'y', 1},
                                               {'x', 2}, {'z', 1}, {'y', 2}, {'x', 3}, {'y', 3},
                                               {'x', 4}, {'y', 4}, {'x', 5}, {'y', 5}};
    // The tile number fills the bits from 16 up and the fourteen coordinate bits fill 2 to 15. The
    // ranges never meet, which lets the loop combine them with OR.
    uint64_t address = uint64_t{tile} << 16;
    for (uint32_t k = 0; k < std::size(order); ++k) {
        // Entry k of the order supplies address bit 2 + k. For z = 2 the only set bit is z's bit
        // 1, entry 6, which gives address bit 8, or 256 bytes.
        const uint32_t v = order[k].first == 'x' ? x : order[k].first == 'y' ? y : z;
        address |= uint64_t{bit(v, order[k].second)} << (2 + k);
    }
    return address;
}

using CopyFunction = int (*)(DUZ2Server_exc *, RMARG_BLT_EXC *);

// One parameter of VolumeCopyTest. The two boxes must have equal extents, because the test pairs
// elements at the same distance from each box's corner. A box is left, top, right, bottom, front,
// back, with the far edges excluded.
struct CopyCase {
    const char *name;
    CopyFunction copy;
    ResourceRequest source;
    ResourceRequest destination;
    DUZ2_BOX srcBox;
    DUZ2_BOX dstBox;
    // The bytes copied as one block from the subresources' starts, when the layouts are
    // identical; 0: element by element.
    std::function<uint64_t(const RM_SUBRESOURCEINFO_EXC &)> block;
};

uint64_t noBlock(const RM_SUBRESOURCEINFO_EXC &)
{
    return 0;
}

uint64_t allSlices(const RM_SUBRESOURCEINFO_EXC &s)
{
    return uint64_t{s.sliceSize} * s.sliceCount;
}

uint64_t wholeBlock(const RM_SUBRESOURCEINFO_EXC &s)
{
    return s.blockSize;
}

// Several boxes start off the tile grid. The 3D-tiled source box {5, 60, 70, 100, 3, 7} is 65 x 40
// x 4 elements and crosses x = 64, y = 64 and z = 4, so it touches eight tiles; its destination
// box has the same extents.
const CopyCase kCopyCases[] = {
    {"WholeLinearVolumesInOneCopy", rmiVolCpuBlt_exc, volumeOf(Layout::Linear, 40, 12, 5),
     volumeOf(Layout::Linear, 40, 12, 5), {0, 0, 40, 12, 0, 5}, {0, 0, 40, 12, 0, 5}, allSlices},
    {"WholeLinearSlicesIntoOtherSlices", rmiVolCpuBlt_exc, volumeOf(Layout::Linear, 40, 12, 6),
     volumeOf(Layout::Linear, 40, 12, 6), {0, 0, 40, 12, 3, 6}, {0, 0, 40, 12, 1, 4}, noBlock},
    {"LinearRowsOfABox", rmiVolCpuBlt_exc, volumeOf(Layout::Linear, 40, 12, 5),
     volumeOf(Layout::Linear, 48, 16, 6), {3, 2, 20, 9, 1, 4}, {7, 5, 24, 12, 2, 5}, noBlock},
    {"LinearIntoSliceMajorInPairs", rmiVolCpuBlt_exc, volumeOf(Layout::Linear, 128, 128, 3),
     volumeOf(Layout::SliceMajor, 128, 128, 3), {2, 5, 90, 77, 0, 3}, {30, 40, 118, 112, 0, 3},
     noBlock},
    {"SliceMajorIntoLinearAtAnOddLeftEdge", rmiVolCpuBlt_exc,
     volumeOf(Layout::SliceMajor, 128, 128, 3), volumeOf(Layout::Linear, 128, 128, 4),
     {2, 0, 93, 128, 0, 2}, {31, 0, 122, 128, 2, 4}, noBlock},
    {"SliceMajorWholeSlicesAlike", rmiVolCpuBlt_exc, volumeOf(Layout::SliceMajor, 128, 128, 3),
     volumeOf(Layout::SliceMajor, 128, 128, 3), {0, 0, 128, 128, 0, 3},
     {0, 0, 128, 128, 0, 3}, allSlices},
    {"Whole3DTiledVolumesInOneCopy", rm3DTilingCpuBlt_exc, volumeOf(Layout::Tiled3D, 128, 128, 8),
     volumeOf(Layout::Tiled3D, 128, 128, 8), {0, 0, 128, 128, 0, 8}, {0, 0, 128, 128, 0, 8},
     wholeBlock},
    {"LinearInto3DTiled", rm3DTilingCpuBlt_exc, volumeOf(Layout::Linear, 128, 128, 8),
     volumeOf(Layout::Tiled3D, 128, 128, 8), {0, 0, 128, 128, 0, 8}, {0, 0, 128, 128, 0, 8},
     noBlock},
    {"A3DTiledBoxIntoSliceMajor", rm3DTilingCpuBlt_exc, volumeOf(Layout::Tiled3D, 128, 128, 8),
     volumeOf(Layout::SliceMajor, 128, 128, 4), {5, 60, 70, 100, 3, 7}, {50, 1, 115, 41, 0, 4},
     noBlock},
};

// The helpers reach the memory behind a resource's first allocation directly through the emulated
// kernel, so filling and comparing use none of the lock or copy functions under test. The resource
// must have been created first.
class VolumeCopyTest : public coretest::ResourceTest,
                       public ::testing::WithParamInterface<CopyCase> {
protected:
    static uint8_t *memoryOf(RM_RESOURCE_EXC *r)
    {
        return static_cast<uint8_t *>(kernelAllocation(r->allocations[0]).memory);
    }
    static uint32_t sizeOf(RM_RESOURCE_EXC *r) { return kernelAllocation(r->allocations[0]).size; }
    static void fill(RM_RESOURCE_EXC *r, uint8_t seed)
    {
        uint8_t *m = memoryOf(r);
        // Seven times the index repeats every 256 bytes, so i >> 8 is added to shift each next run
        // by one: with seed 0x11 byte 0 is 0x11 and byte 256 is 0x12.
        for (uint32_t i = 0; i < sizeOf(r); ++i)
            m[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    static std::vector<uint8_t> bytesOf(RM_RESOURCE_EXC *r)
    {
        return {memoryOf(r), memoryOf(r) + sizeOf(r)};
    }
};

// Builds the expected destination from snapshots of both resources, then runs the copy and
// compares the whole allocation. Bytes outside the box keep their fill value in the expectation,
// so a stray write fails as well as a wrong element.
TEST_P(VolumeCopyTest, EveryElementLandsWhereItsLayoutPutsIt)
{
    const CopyCase &c = GetParam();
    ResourceRecord S(server(), c.source);
    ResourceRecord D(server(), c.destination);
    ASSERT_EQ(S.create(), 0);
    ASSERT_EQ(D.create(), 0);
    // The expectation follows the layout the records report. Without these checks a resource
    // created in another layout could still pass, and the case would not cover the pair it is
    // named after.
    ASSERT_EQ(layoutOf(S.get()), intendedLayout(c.source));
    ASSERT_EQ(layoutOf(D.get()), intendedLayout(c.destination));
    fill(S.get(), 0x11);
    fill(D.get(), 0x80);
    const std::vector<uint8_t> source = bytesOf(S.get());
    std::vector<uint8_t> expected = bytesOf(D.get());
    const RM_SUBRESOURCEINFO_EXC &s = S->subresources[0];
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[0];
    const uint64_t from = s.slices[0].offset;
    const uint64_t to = d.slices[0].offset;
    // A block copy also carries along any padding inside the block, which the element loop would
    // leave at the destination's fill.
    if (const uint64_t block = c.block(s)) {
        std::memcpy(&expected[to], &source[from], block);
    } else {
        const DUZ2_BOX &sb = c.srcBox;
        const DUZ2_BOX &db = c.dstBox;
        // Walks the destination box and finds the source by offset. In LinearRowsOfABox
        // destination element (7, 5, 2) comes from (3, 2, 1), and (23, 11, 4) from (19, 8, 3).
        for (int32_t k = 0; k < db.back - db.front; ++k)
            for (int32_t y = db.top; y < db.bottom; ++y)
                for (int32_t x = db.left; x < db.right; ++x)
                    std::memcpy(&expected[to + referenceAddress(D.get(), x, y, db.front + k)],
                                &source[from + referenceAddress(S.get(), sb.left + x - db.left,
                                                                sb.top + y - db.top, sb.front + k)],
                                4);
    }
    RMARG_BLT_EXC request{};
    request.src = S.get();
    request.dst = D.get();
    request.count = 1;
    request.srcBox = c.srcBox;
    request.dstBox = c.dstBox;
    ASSERT_EQ(c.copy(server(), &request), 0);
    const std::vector<uint8_t> actual = bytesOf(D.get());
    size_t wrong = 0;
    // wrong++ runs for each mismatch, but a message needs the old count below 8, so eight bytes at
    // most are shown while the total is still checked below.
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i] && wrong++ < 8)
            ADD_FAILURE() << "byte " << i << ": " << int(actual[i]) << " instead of "
                          << int(expected[i]);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(bytesOf(S.get()), source) << "the source is only read";
    EXPECT_EQ(S->allocations[0].lockCount, 0u);
    EXPECT_EQ(D->allocations[0].lockCount, 0u);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one once,
// so a new case must follow that.
INSTANTIATE_TEST_SUITE_P(Copies, VolumeCopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Boxes that reach outside a subresource and locks that fail change nothing and leave
// nothing locked.
class VolumeCopyRefusalTest : public VolumeCopyTest {};

TEST_F(VolumeCopyRefusalTest, BoxesOutsideTheSubresourcesAndFailedLocksCopyNothing)
{
    ResourceRecord S(server(), volumeOf(Layout::Linear, 32, 8, 4));
    ResourceRecord D(server(), volumeOf(Layout::Tiled3D, 32, 8, 4));
    ASSERT_EQ(S.create(), 0);
    ASSERT_EQ(D.create(), 0);
    fill(D.get(), 0x80);
    const std::vector<uint8_t> before = bytesOf(D.get());
    struct Case {
        const char *what;
        DUZ2_BOX srcBox;
        DUZ2_BOX dstBox;
        uint32_t subresource;
        int status;
    };
    // Each entry breaks one rule: back 5 in a volume of 4 slices, right 36 in a width of 32, left
    // -1, and source subresource 1. The box pairs keep equal extents, so a refusal can't come from
    // a size mismatch.
    const Case cases[] = {
        {"a destination box past the last slice", {0, 0, 32, 8, 0, 4}, {0, 0, 32, 8, 1, 5}, 0,
         kInvalidArgument},
        {"a source box wider than the source", {4, 0, 36, 8, 0, 4}, {0, 0, 32, 8, 0, 4}, 0,
         kInvalidArgument},
        {"a negative left edge", {-1, 0, 31, 8, 0, 4}, {0, 0, 32, 8, 0, 4}, 0, kInvalidArgument},
        {"a missing subresource", {0, 0, 32, 8, 0, 4}, {0, 0, 32, 8, 0, 4}, 1, kInvalidArgument},
    };
    for (CopyFunction copy : {rmiVolCpuBlt_exc, rm3DTilingCpuBlt_exc})
        for (const Case &c : cases) {
            RMARG_BLT_EXC request{};
            request.src = S.get();
            request.dst = D.get();
            request.srcSubresource = c.subresource;
            request.srcBox = c.srcBox;
            request.dstBox = c.dstBox;
            EXPECT_EQ(copy(server(), &request), c.status) << c.what;
        }
    RMARG_BLT_EXC request{};
    request.src = S.get();
    request.dst = D.get();
    request.srcBox = request.dstBox = {0, 0, 32, 8, 0, 4};
    // The source is held mapped, so that the copy's lock of the destination is the one
    // the kernel sees and refuses: the source's lock is released again.
    void *held = nullptr;
    RMARG_LOCK_EXC hold{S.get(), 0, RM_LOCK_READ_ONLY | RM_LOCK_RAW, nullptr, &held, nullptr,
                        nullptr};
    // This hold adds one to the source's lock count, which is why 1 and not 0 is expected after
    // each failed copy below.
    ASSERT_EQ(rmLock_exc(server(), &hold), 0);
    for (CopyFunction copy : {rmiVolCpuBlt_exc, rm3DTilingCpuBlt_exc}) {
        kqg_emu_fail_escape(8, 0xc000000d, 1);
        EXPECT_LT(copy(server(), &request), 0);
        EXPECT_EQ(S->allocations[0].lockCount, 1u);
        EXPECT_EQ(D->allocations[0].lockCount, 0u);
    }
    RMARG_UNLOCK_EXC release{S.get(), 0, RM_UNLOCK_UNMAP | RM_UNLOCK_RAW};
    EXPECT_EQ(rmUnlock_exc(server(), &release), 0);
    EXPECT_EQ(bytesOf(D.get()), before);
}

// ---------------------------------------------------------------------------------------
// The volume blit: the road each subresource takes, and what it leaves behind.

class VolumeBlitTest : public VolumeCopyTest {
protected:
    // Uses one box for source and destination; a scaled copy changes dstBox afterwards. count is
    // the number of subresources to copy.
    static RMARG_BLT_EXC request(RM_RESOURCE_EXC *S, RM_RESOURCE_EXC *D, const DUZ2_BOX &box,
                                 uint32_t count = 1)
    {
        RMARG_BLT_EXC r{};
        r.src = S;
        r.dst = D;
        r.count = count;
        r.srcBox = r.dstBox = box;
        return r;
    }
    // Moves the dirty field of the flags down to bit 0. The tests expect 2 after a blit and 0 when
    // nothing was copied.
    static uint16_t dirtyStatus(const RM_RESOURCE_EXC *r, uint32_t sub)
    {
        return (r->subresources[sub].flags & RM_SUB_DIRTY) >> RM_SUB_DIRTY_SHIFT;
    }
    // Where the words of a template start in the commands.
    static size_t occurrences(const coretest::Commands &c, const std::vector<uint32_t> &start)
    {
        size_t n = 0;
        // Searching again from one word past a hit counts overlapping matches too.
        for (long at = c.find(start); at >= 0; at = c.find(start, static_cast<size_t>(at) + 1))
            ++n;
        return n;
    }
};

TEST_F(VolumeBlitTest, AWholeSliceMajorVolumeGoesIntoThe3DTilingLayoutByOneDispatch)
{
    ASSERT_EQ(rmInitCsBlt_exc(server()), 0);
    ResourceRecord S(server(), volumeOf(Layout::SliceMajor, 64, 64, 8));
    ResourceRecord D(server(), volumeOf(Layout::Tiled3D, 64, 64, 8));
    ASSERT_EQ(S.create(), 0);
    ASSERT_EQ(D.create(), 0);
    RMARG_BLT_EXC r = request(S.get(), D.get(), {0, 0, 64, 64, 0, 8});
    ASSERT_EQ(rmVolBlt_exc(server(), &r), 0);
    const uint32_t *b = server()->csBltBlock;
    // lastSubmission flushes what the blit left pending and returns it. One match for all eight
    // slices shows that they went in a single dispatch.
    EXPECT_EQ(occurrences(lastSubmission(), {0x30000410, 0xffffffff, 0x3001044c, b[0]}), 1u);
    EXPECT_EQ(dirtyStatus(D.get(), 0), 2u);
}

TEST_F(VolumeBlitTest, AScaledCopyOfEightSlicesDrawsOneThreeDBlitPerSlice)
{
    ASSERT_EQ(rmInit3DBlt_exc(server()), 0);
    ResourceRecord S(server(), volumeOf(Layout::SliceMajor, 64, 64, 8));
    ResourceRecord D(server(), volumeOf(Layout::SliceMajor, 32, 32, 8));
    ASSERT_EQ(S.create(), 0);
    ASSERT_EQ(D.create(), 0);
    RMARG_BLT_EXC r = request(S.get(), D.get(), {0, 0, 64, 64, 0, 8});
    r.dstBox = {0, 0, 32, 32, 0, 8};
    ASSERT_EQ(rmVolBlt_exc(server(), &r), 0);
    const uint32_t *t = server()->blt3DTemplate.dw;
    // The template's first six words mark one 3D blit, so eight matches mean one draw per slice.
    EXPECT_EQ(occurrences(lastSubmission(), {t[0], t[1], t[2], t[3], t[4], t[5]}), 8u);
    EXPECT_EQ(dirtyStatus(D.get(), 0), 2u);
}

TEST_F(VolumeBlitTest, A3DTiledVolumeIntoALinearOneGoesThroughTheProcessorMipByMip)
{
    ResourceRequest source = volumeOf(Layout::Tiled3D, 128, 128, 8);
    ResourceRequest destination = volumeOf(Layout::Linear, 128, 128, 8);
    source.mips = destination.mips = 2;
    ResourceRecord S(server(), source);
    ResourceRecord D(server(), destination);
    ASSERT_EQ(S.create(), 0);
    ASSERT_EQ(D.create(), 0);
    fill(S.get(), 0x21);
    fill(D.get(), 0x90);
    const std::vector<uint8_t> from = bytesOf(S.get());
    std::vector<uint8_t> expected = bytesOf(D.get());
    for (uint32_t sub = 0; sub < 2; ++sub) {
        const RM_SUBRESOURCEINFO_EXC &s = S->subresources[sub];
        const RM_SUBRESOURCEINFO_EXC &d = D->subresources[sub];
        // Each mip is walked in the destination's own size for it, though the request gives only
        // the first mip's box; the blit must fit that box to the second itself.
        for (uint32_t z = 0; z < d.sliceCount; ++z)
            for (uint32_t y = 0; y < d.height; ++y)
                for (uint32_t x = 0; x < d.width; ++x)
                    std::memcpy(&expected[d.slices[0].offset + referenceAddress(D.get(), x, y, z, sub)],
                                &from[s.slices[0].offset + referenceAddress(S.get(), x, y, z, sub)],
                                4);
    }
    RMARG_BLT_EXC r = request(S.get(), D.get(), {0, 0, 128, 128, 0, 8}, 2);
    ASSERT_EQ(rmVolBlt_exc(server(), &r), 0);
    EXPECT_TRUE(bytesOf(D.get()) == expected);
    EXPECT_EQ(dirtyStatus(D.get(), 1), 2u);
}

// The processor's 3D-tiled copy also fills the linear shadow a lock goes through.
TEST_F(VolumeBlitTest, A3DTiledVolumeLockedThroughItsShadowShowsEachElementInRows)
{
    ResourceRecord V(server(), volumeOf(Layout::Tiled3D, 128, 128, 8));
    ASSERT_EQ(V.create(), 0);
    ASSERT_EQ(layoutOf(V.get()), Layout::Tiled3D);
    fill(V.get(), 0x42);
    const std::vector<uint8_t> tiled = bytesOf(V.get());
    void *address = nullptr;
    uint32_t pitch = 0;
    uint32_t slicePitch = 0;
    // The shadow lock is called directly, so the test does not depend on which path rmLock_exc
    // would choose.
    RMARG_LOCK_EXC lock{V.get(), 0, RM_LOCK_READ_ONLY, nullptr, &address, &pitch, &slicePitch};
    ASSERT_EQ(rmiLockUsingTempResource_exc(server(), &lock), 0);
    ASSERT_NE(address, nullptr);
    const auto *rows = static_cast<const uint8_t *>(address);
    const uint64_t base = V->subresources[0].slices[0].offset;
    size_t wrong = 0;
    // Elements are found with the pitches the lock returned, since the linear shadow has its own
    // spacing, and compared with the tiled snapshot through referenceAddress.
    for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 128; ++y)
            for (uint32_t x = 0; x < 128; ++x)
                if (std::memcmp(rows + uint64_t{z} * slicePitch + uint64_t{y} * pitch + 4 * x,
                                &tiled[base + referenceAddress(V.get(), x, y, z)], 4) != 0 &&
                    wrong++ < 8)
                    ADD_FAILURE() << "element " << x << ", " << y << ", " << z;
    EXPECT_EQ(wrong, 0u);
    RMARG_UNLOCK_EXC unlock{V.get(), 0, 0};
    EXPECT_EQ(rmUnlock_exc(server(), &unlock), 0);
}

TEST_F(VolumeBlitTest, NoSubresourceOrABoxOutsideCopiesNothing)
{
    ResourceRecord S(server(), volumeOf(Layout::Linear, 16, 16, 4));
    ResourceRecord D(server(), volumeOf(Layout::Linear, 16, 16, 4));
    ASSERT_EQ(S.create(), 0);
    ASSERT_EQ(D.create(), 0);
    fill(D.get(), 0x33);
    const std::vector<uint8_t> before = bytesOf(D.get());
    // A count of 0 is a success that does nothing, not an error.
    RMARG_BLT_EXC none = request(S.get(), D.get(), {0, 0, 16, 16, 0, 4}, 0);
    EXPECT_EQ(rmVolBlt_exc(server(), &none), 0);
    RMARG_BLT_EXC outside = request(S.get(), D.get(), {0, 0, 16, 16, 0, 5});
    EXPECT_EQ(rmVolBlt_exc(server(), &outside), kInvalidArgument);
    // The box fits this time; asking for a second subresource is what fails, and the first must
    // not have been copied by then.
    RMARG_BLT_EXC beyond = request(S.get(), D.get(), {0, 0, 16, 16, 0, 4}, 2);
    EXPECT_EQ(rmVolBlt_exc(server(), &beyond), kInvalidArgument);
    EXPECT_EQ(bytesOf(D.get()), before);
    EXPECT_EQ(dirtyStatus(D.get(), 0), 0u);
}

}  // namespace

}  // namespace rm_volblt_test
