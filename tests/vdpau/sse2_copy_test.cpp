// The copy routines of the VDPAU library: exact byte counts around their block sizes,
// nothing written past what was asked, and the interleaved split of CopyUV.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vdpau_fixture.h"

namespace {

constexpr uint8_t kGuard = 0xa5;

// Aligned memory of `bytes` bytes filled with a pattern of the seed, plus a guard area.
struct Buffer {
    Buffer(size_t bytes, uint8_t seed) : size(bytes)
    {
        data = static_cast<uint8_t *>(std::aligned_alloc(64, (bytes + 128 + 63) / 64 * 64));
        for (size_t i = 0; i < bytes + 128; ++i)
            data[i] = i < bytes ? static_cast<uint8_t>(i * 7 + seed) : kGuard;
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    uint8_t *data;
    size_t size;
};

class CopyRoutinesTest : public vdputest::VdpauLibraryTest {};

TEST_F(CopyRoutinesTest, MemCpyCopiesExactlyTheBytesAskedAroundItsBlockSizes)
{
    auto *copy = library_.Get<uint8_t *(void *, const void *, size_t)>("PRIMemCpy_SSE2");
    for (size_t n : {0u, 63u, 64u, 511u, 512u, 1000u}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Buffer source(n + 64, 1), destination(n + 64, 200);
        // The bytes behind the copy stay as they were.
        std::vector<uint8_t> before(destination.data, destination.data + n + 64);
        uint8_t *tail = copy(destination.data, source.data, n);
        EXPECT_EQ(tail, destination.data + n - n % 64);
        for (size_t i = 0; i < n + 64; ++i)
            ASSERT_EQ(destination.data[i], i < n ? source.data[i] : before[i]) << "byte " << i;
    }
}

struct SplitCase {
    const char *name;
    uint32_t width;  // pairs per row
};

// Rows narrower than the 32-pair block take the byte path; wider ones split a block and
// finish by bytes. Both must split the same way.
TEST_F(CopyRoutinesTest, CopyUVSplitsEveryPairOfEveryRow)
{
    auto *split = library_.Get<void(uint8_t *, uint32_t, uint8_t *, uint32_t, const uint8_t *,
                                    uint32_t, uint32_t, uint32_t)>("CopyUV");
    for (const SplitCase &c : {SplitCase{"byte path", 31}, SplitCase{"block and bytes", 33},
                               SplitCase{"two blocks", 64}}) {
        SCOPED_TRACE(c.name);
        constexpr uint32_t kRows = 3, kSourcePitch = 144, kPitch = 80;
        Buffer source(kSourcePitch * kRows, 3), first(kPitch * kRows, 0), second(kPitch * kRows, 0);
        std::fill(first.data, first.data + kPitch * kRows, kGuard);
        std::fill(second.data, second.data + kPitch * kRows, kGuard);
        split(first.data, kPitch, second.data, kPitch, source.data, kSourcePitch, c.width, kRows);
        for (uint32_t y = 0; y < kRows; ++y)
            for (uint32_t x = 0; x < kPitch; ++x) {
                const uint8_t *pair = source.data + y * kSourcePitch + 2 * x;
                ASSERT_EQ(first.data[y * kPitch + x], x < c.width ? pair[0] : kGuard) << y << "," << x;
                ASSERT_EQ(second.data[y * kPitch + x], x < c.width ? pair[1] : kGuard) << y << "," << x;
            }
    }
}

// The two row copies move `width` bytes of each row, on the fast path and off it.
TEST_F(CopyRoutinesTest, PlaneCopiesMoveTheRowsAndNothingBeside)
{
    using RowCopy = void(uint8_t *, uint32_t, const uint8_t *, uint32_t, uint32_t, uint32_t);
    struct Case {
        const char *routine;
        uint32_t offset;  // from an aligned start, to leave the fast path
    };
    for (const Case &c : {Case{"CopyPlane", 0}, Case{"CopyPlane", 3}, Case{"CopyToDst", 0},
                          Case{"CopyToDst", 5}}) {
        SCOPED_TRACE(std::string(c.routine) + " at offset " + std::to_string(c.offset));
        constexpr uint32_t kRows = 4, kWidth = 150, kPitch = 176;
        Buffer source(kPitch * kRows + 16, 9), destination(kPitch * kRows + 16, 0);
        std::fill(destination.data, destination.data + kPitch * kRows + 16, kGuard);
        library_.Get<RowCopy>(c.routine)(destination.data + c.offset, kPitch,
                                         source.data + c.offset, kPitch, kWidth, kRows);
        for (uint32_t y = 0; y < kRows; ++y)
            for (uint32_t x = 0; x < kPitch; ++x) {
                const size_t at = y * kPitch + x + c.offset;
                ASSERT_EQ(destination.data[at], x < kWidth ? source.data[at] : kGuard) << y << "," << x;
            }
    }
}

}  // namespace
