// Kernel drawables and contexts behind the DRI-shaped entry points.
#include "platform/helper/video_service/kqgdri_interface.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <unistd.h>

#include "emulator/kqg_emu.h"
#include "platform/kqg_keinterface.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

// Preset in out parameters, so a test can tell a word that was written from one the call left
// alone.
constexpr unsigned kUntouched = 0x5a5a5a5a;

class DriTest : public EmulatorTest {
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        fd_ = kqgOpenMinor(0, 1);
        ASSERT_GE(fd_, 0);
    }

    // Closes the node before the base class tears down, because that fixture checks for
    // descriptors left open. It also runs when SetUp failed, where closing -1 merely returns an
    // error.
    void TearDown() override
    {
        close(fd_);
        EmulatorTest::TearDown();
    }

    int fd_ = -1;
};

// Every out word of KQGDRIGetDrawableInfo, preset to a value nobody writes.
struct DrawableInfo {
    unsigned index = kUntouched;
    // The other four members copy x, which works because members are initialized in declaration
    // order; x must stay first.
    int x = static_cast<int>(kUntouched), y = x, width = x, height = x, clipCount = x;
    unsigned word = kUntouched;
};

// Returns the driver's result unchanged: 1 when the request went through, even for an unknown
// drawable, and -1 when it was refused.
int GetInfo(int fd, unsigned drawable, DrawableInfo *info)
{
    return KQGDRIGetDrawableInfo(fd, 0, drawable, &info->index, &info->x, &info->y,
                                 &info->width, &info->height, &info->clipCount, 0, &info->word);
}

struct ClipCase {
    const char *name;
    int16_t left, top, right, bottom;
    int clipCount;
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.name; }

class DrawableClipTest : public DriTest, public ::testing::WithParamInterface<ClipCase> {};

// Size is the difference of the edges: 10 to 110 gives width 100, 20 to 70 gives height 50. The
// emulated drawable's 0x11 and 0x22 must come back as index and word.
TEST_P(DrawableClipTest, PositionSizeAndClipCount)
{
    const ClipCase &c = GetParam();
    kqg_emu_drawable described{0x11, c.left, c.top, c.right, c.bottom, 0x22, 0};
    kqg_emu_set_drawable(7, &described);

    DrawableInfo info;
    ASSERT_EQ(GetInfo(fd_, 7, &info), 1);
    EXPECT_EQ(info.x, c.left);
    EXPECT_EQ(info.y, c.top);
    EXPECT_EQ(info.width, c.right - c.left);
    EXPECT_EQ(info.height, c.bottom - c.top);
    EXPECT_EQ(info.index, 0x11u);
    EXPECT_EQ(info.word, 0x22u);
    EXPECT_EQ(info.clipCount, c.clipCount);
}

// The clip count is 0 only if right and bottom are both 0 or less. An edge pair of -1 and 50 still
// counts 1, as does 1 and 1, so one positive edge is enough.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, DrawableClipTest,
    ::testing::Values(ClipCase{"OnScreen", 10, 20, 110, 70, 1},
                      ClipCase{"EndingExactlyAtTheOrigin", -100, -50, 0, 0, 0},
                      ClipCase{"WhollyLeftAndAbove", -300, -200, -100, -20, 0},
                      ClipCase{"OnlyLeftOfTheOrigin", -100, 10, -1, 50, 1},
                      ClipCase{"OnlyAboveTheOrigin", 10, -60, 50, -1, 1},
                      ClipCase{"CrossingTheOrigin", -10, -10, 1, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Success does not mean the drawable exists. Position, size, index and word keep what the caller
// put there, so they have to be preset before being read.
TEST_F(DriTest, DrawableTheKernelDoesNotKnowGetsOnlyTheClipCount)
{
    DrawableInfo info;
    ASSERT_EQ(GetInfo(fd_, 99, &info), 1);
    EXPECT_EQ(info.clipCount, 1);
    EXPECT_EQ(info.x, static_cast<int>(kUntouched));
    EXPECT_EQ(info.width, static_cast<int>(kUntouched));
    EXPECT_EQ(info.index, kUntouched);
    EXPECT_EQ(info.word, kUntouched);
}

TEST_F(DriTest, RefusedDrawableRequestWritesNothing)
{
    kqg_emu_fail_request(0x0a, EIO, 1);
    DrawableInfo info;
    EXPECT_EQ(GetInfo(fd_, 7, &info), -1);
    EXPECT_EQ(info.clipCount, static_cast<int>(kUntouched));
}

// Reads the newest logged request, so call it before anything else sends one.
uint32_t LastRecordWord(size_t offset)
{
    return kqgtest::get32(kqgtest::lastRequest().data, offset);
}

// A second destruction returns 0, so the result tells whether the drawable was still known. A
// refused creation leaves the caller's identifier alone.
TEST_F(DriTest, CreatedDrawableIsKnownUntilDestroyed)
{
    unsigned drawable = kUntouched;
    ASSERT_EQ(KQGDRICreateDrawable(fd_, 0x1234, 0x5678, &drawable), 1);
    EXPECT_EQ(LastRecordWord(0), 0x1234u);
    EXPECT_EQ(LastRecordWord(4), 0x5678u);
    EXPECT_NE(drawable, kUntouched);

    DrawableInfo info;
    ASSERT_EQ(GetInfo(fd_, drawable, &info), 1);
    EXPECT_NE(info.word, kUntouched) << "the kernel describes it";

    EXPECT_EQ(KQGDRIDestroyDrawable(fd_, 0, drawable), 1);
    EXPECT_EQ(KQGDRIDestroyDrawable(fd_, 0, drawable), 0) << "gone already";

    kqg_emu_fail_request(0x08, ENOMEM, 1);
    unsigned refused = kUntouched;
    EXPECT_EQ(KQGDRICreateDrawable(fd_, 1, 2, &refused), 0);
    EXPECT_EQ(refused, kUntouched);
}

// Unlike drawables, contexts give no sign of a failed destruction: the second call also returns 1.
// Only creation reports a refusal.
TEST_F(DriTest, ContextCreationReportsARefusal)
{
    unsigned context = kUntouched;
    ASSERT_EQ(KQGDRICreateContext(fd_, 0, 0, 0, &context), 1);
    EXPECT_NE(context, kUntouched);
    EXPECT_EQ(KQGDRIDestroyContext(fd_, 0, context), 1);
    EXPECT_EQ(KQGDRIDestroyContext(fd_, 0, context), 1) << "a refused destruction also gives 1";

    kqg_emu_fail_request(0x03, ENOMEM, 1);
    unsigned refused = kUntouched;
    EXPECT_EQ(KQGDRICreateContext(fd_, 0, 0, 0, &refused), 0);
    EXPECT_EQ(refused, kUntouched);
}

}  // namespace
