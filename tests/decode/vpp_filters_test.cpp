// The VPP filter passes as the kernel receives them: the run commands, the field and
// threshold registers, the NV12 heights and the sync words, decoded from the submissions.
#include <gtest/gtest.h>

#include "device/vpm9_kickoff.h"
#include "video_process_fixture.h"

namespace decodetest {
namespace {

using kqgtest::VideoCommand;

// Runs the filter passes of the video processor on narrow and wide pictures and checks the words
// they submit. The tests note the submission count, call a pass with an argument from arg(), then
// decode what commandsSince() returns into run words, register values and bursts; the count must
// be taken before the call. State that a pass leaves behind, such as vppKickoff, is read from vp_,
// which the cases of a test share.
uint32_t kindOf(uint32_t run)
{
    return run >> 20 & 3;
}

class VppFilterTest : public ExtensionDeviceTest {
protected:
    VPM9_DEINTERLACEBLT_ARG_EXC arg(RM_RESOURCE_EXC *src, RM_RESOURCE_EXC *dst, RM_RESOURCE_EXC *ref,
                                    uint8_t fieldFlags = 0)
    {
        VPM9_DEINTERLACEBLT_ARG_EXC a{};
        a.source = src;
        a.destination = dst;
        a.reference = ref;
        a.fieldFlags = fieldFlags;
        return a;
    }
    // The threshold byte of each threshold write in the submissions.
    static std::vector<uint32_t> thresholds(const std::vector<std::vector<VideoCommand>> &submissions)
    {
        std::vector<uint32_t> values;
        uint32_t value = 0;
        // Asks for write 0, 1, 2 and so on of register 0x68CC until registerValue() finds no more,
        // so the list is empty without a write. The low byte is the threshold.
        for (size_t n = 0; registerValue(submissions, 0x68CC, n, &value); ++n)
            values.push_back(value & 0xff);
        return values;
    }
};

// A pass writing anything but NV12 converts: kind 3 in every run command.
TEST_F(VppFilterTest, PassKindsFollowThePassAndTheDestination)
{
    RM_RESOURCE_EXC *src = &target()->resource;
    RM_RESOURCE_EXC *ref = &target()->resource;
    RM_RESOURCE_EXC *nv12 = &target()->resource;
    RM_RESOURCE_EXC *rgb = surface(kXrgb, kRenderTarget, 64, 32);
    ASSERT_TRUE(src && ref && nv12 && rgb);
    using PassCall = uint32_t (*)(DUZ2VideoProcess9_exc *, VPM9_DEINTERLACEBLT_ARG_EXC *);
    // The number of kinds is also the number of run commands expected: one for a deinterlace, two
    // for denoise and sharpness. Into NV12 the second sharpness run is of kind 2, whereas denoise
    // repeats kind 1.
    const struct {
        const char *name;
        PassCall pass;
        RM_RESOURCE_EXC *dst;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {"deinterlace", [](DUZ2VideoProcess9_exc *d, VPM9_DEINTERLACEBLT_ARG_EXC *a) { return d->vpmi9_DeInterlace_exc(a); },
         nv12, {1}},
        {"deinterlace to RGB", [](DUZ2VideoProcess9_exc *d, VPM9_DEINTERLACEBLT_ARG_EXC *a) { return d->vpmi9_DeInterlace_exc(a); },
         rgb, {3}},
        {"denoise", [](DUZ2VideoProcess9_exc *d, VPM9_DEINTERLACEBLT_ARG_EXC *a) { return d->vpmi9_DeNoise_exc(a, 4); },
         nv12, {1, 1}},
        {"denoise to RGB", [](DUZ2VideoProcess9_exc *d, VPM9_DEINTERLACEBLT_ARG_EXC *a) { return d->vpmi9_DeNoise_exc(a, 4); },
         rgb, {3, 3}},
        {"sharpness", [](DUZ2VideoProcess9_exc *d, VPM9_DEINTERLACEBLT_ARG_EXC *a) { return d->vpmi9_SharpnessDBK_exc(a); },
         nv12, {1, 2}},
        {"sharpness to RGB", [](DUZ2VideoProcess9_exc *d, VPM9_DEINTERLACEBLT_ARG_EXC *a) { return d->vpmi9_SharpnessDBK_exc(a); },
         rgb, {3, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VPM9_DEINTERLACEBLT_ARG_EXC a = arg(src, c.dst, ref, VPM9_FIELD_TOP_FIRST);
        const size_t first = kqg_emu_submission_count();
        ASSERT_EQ(c.pass(vp_, &a), 0u);
        std::vector<uint32_t> kinds;
        for (uint32_t run : runWords(commandsSince(first))) {
            // Checks the fixed bits of the run word and leaves out bits 20 and 21, which hold the
            // kind: 0xE6900800 passes and has kind 1.
            EXPECT_EQ(run & 0xFFC00800u, 0xE6800800u) << std::hex << run;
            kinds.push_back(kindOf(run));
        }
        EXPECT_EQ(kinds, c.kinds);
    }
}

// The deinterlace run command and field word by field flags, first render and width.
TEST_F(VppFilterTest, DeinterlaceProgramsTheFieldItProduces)
{
    RM_RESOURCE_EXC *narrow = &target(64, 32)->resource;
    RM_RESOURCE_EXC *wide = &target(1280, 32)->resource;
    RM_RESOURCE_EXC *ref = &target(1280, 32)->resource;
    RM_RESOURCE_EXC *dst = &target(1280, 32)->resource;
    ASSERT_TRUE(narrow && wide && ref && dst);
    constexpr uint32_t b5 = 1u << 5, b6 = 1u << 6, b7 = 1u << 7, b8 = 1u << 8, b9 = 1u << 9,
                       b14 = 1u << 14, b16 = 1u << 16, b17 = 1u << 17;
    // Some rows differ in one input, which ties a bit to its cause: the second and the last differ
    // in source width alone and in bit 6 alone. Field code 0x0E goes with flag 0x20, and 0x0F with
    // its absence.
    const struct {
        const char *name;
        uint8_t fieldFlags;
        uint32_t renderCount;
        RM_RESOURCE_EXC *src;
        uint32_t runBits;  // of bits 5-9, 14, 16, 17
        uint32_t fieldCode;
    } cases[] = {
        {"top first, its top field, first render", 0x21, 0, narrow, b6 | b7 | b8 | b9 | b14 | b16 | b17, 0x0E},
        {"top first, its bottom field", 0x01, 3, narrow, b14 | b16, 0x0F},
        {"bottom first, its bottom field", 0x02, 3, narrow, b8 | b14, 0x0F},
        {"bottom first, its top field", 0x22, 3, narrow, b7 | b14, 0x0E},
        {"history in use", 0x42, 3, narrow, b5 | b7 | b8 | b14, 0x0F},
        {"wide source after the first render", 0x01, 3, wide, b6 | b14 | b16, 0x0F},
    };
    // Takes in the bits of the table, set or not, so that a bit which should be clear is noticed;
    // the remaining bits of the run word are not compared here.
    constexpr uint32_t kChecked = b5 | b6 | b7 | b8 | b9 | b14 | b16 | b17;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because vp_ is shared and 0 stands for the first render.
        vp_->renderCount = c.renderCount;
        VPM9_DEINTERLACEBLT_ARG_EXC a = arg(c.src, dst, ref, c.fieldFlags);
        const size_t first = kqg_emu_submission_count();
        ASSERT_EQ(vp_->vpmi9_DeInterlace_exc(&a), 0u);
        const auto submissions = commandsSince(first);
        const std::vector<uint32_t> runs = runWords(submissions);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0] & kChecked, c.runBits) << std::hex << runs[0];
        uint32_t field = 0;
        ASSERT_TRUE(registerValue(submissions, 0x68C8, 0, &field));
        EXPECT_EQ(field >> 24, c.fieldCode);
        // In integer arithmetic a width of 64 gives 2048 / 40 = 51 and a width of 1280 gives 1024.
        EXPECT_EQ(field & 0xFFFFFF, c.src->width * 32 / 40);
        uint32_t end = 0;
        ASSERT_TRUE(registerValue(submissions, 0x6914, 0, &end));
        EXPECT_EQ(end, 0x68FFFFFFu);
        EXPECT_EQ(thresholds(submissions), std::vector<uint32_t>{10});
    }
}

// Denoise thresholds by level and width: fixed for wide sources, the chroma pass one
// lower from level 4 on, levels above 8 as 8. The second pass submits no sync.
TEST_F(VppFilterTest, DenoiseThresholdsAndTheSecondPassWithoutSync)
{
    RM_RESOURCE_EXC *narrow = &target(64, 32)->resource;
    RM_RESOURCE_EXC *wide = &target(1280, 32)->resource;
    RM_RESOURCE_EXC *dst = &target(1280, 32)->resource;
    RM_RESOURCE_EXC *ref = &target(1280, 32)->resource;
    ASSERT_TRUE(narrow && wide && dst && ref);
    // On the narrow source level 4 gives 4 and 3, level 12 is cut to 8 and gives 8 and 7, and
    // level 2 lies below 4 and stays 2 in both passes. The wide source gives 4 and 4 at level 4
    // and at level 12 alike.
    const struct {
        RM_RESOURCE_EXC *src;
        unsigned level;
        std::vector<uint32_t> thresholds;
    } cases[] = {
        {narrow, 4, {4, 3}}, {wide, 4, {4, 4}}, {narrow, 12, {8, 7}}, {narrow, 2, {2, 2}}, {wide, 12, {4, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        VPM9_DEINTERLACEBLT_ARG_EXC a = arg(c.src, dst, ref);
        const size_t first = kqg_emu_submission_count();
        ASSERT_EQ(vp_->vpmi9_DeNoise_exc(&a, c.level), 0u);
        const auto submissions = commandsSince(first);
        EXPECT_EQ(thresholds(submissions), c.thresholds);
        // vppKickoff still holds the parameters of the last pass. Joining the fields with | gives
        // 0 only if each of them is 0.
        const _VPP_Kickoff_Param &last = *vp_->vppKickoff;
        EXPECT_EQ(last.altFence | last.noSync | last.syncValue | last.syncValueAlt | last.waitHandle | last.gpuSyncId,
                  0u);
    }
    VPM9_DEINTERLACEBLT_ARG_EXC a = arg(narrow, dst, ref);
    ASSERT_EQ(vp_->vpmi9_SharpnessDBK_exc(&a), 0u);
    const _VPP_Kickoff_Param &last = *vp_->vppKickoff;
    EXPECT_EQ(last.altFence | last.noSync | last.syncValue | last.syncValueAlt | last.waitHandle | last.gpuSyncId, 0u);
}

// A first pass waits on the decoded picture's sync object: the picture's counter goes to
// the sync value and advances; the pictures written note the pass's VPP fence.
TEST_F(VppFilterTest, AFirstPassTakesTheSourcesSyncValue)
{
    RM_RESOURCE_EXC *src = &target()->resource;
    RM_RESOURCE_EXC *dst = &target()->resource;
    RM_RESOURCE_EXC *ref = &target()->resource;
    ASSERT_TRUE(src && dst && ref);
    MM_ALLOCATION_EXC *a = rmSubresourceAllocation(src, 0);
    const uint32_t before = a->useCount;
    VPM9_DEINTERLACEBLT_ARG_EXC pass = arg(src, dst, ref);
    ASSERT_EQ(vp_->vpmi9_SharpnessDBK_exc(&pass), 0u);
    // EXPECT_EQ takes its arguments by reference, which does not suit a packed field, so the value
    // is copied first.
    const uint32_t after = a->useCount;  // a field of a packed record
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(src->videoInfo[0].lastVppFence, 0u) << "a picture no device holds keeps its fence word";
    EXPECT_NE(dst->videoInfo[0].lastVppFence, 0u);
}

// A linear NV12 destination carries its height in the 0x6908 burst, halved in the
// chroma pass of a denoise.
TEST_F(VppFilterTest, ALinearNv12DestinationStoresItsHeight)
{
    RM_RESOURCE_EXC *src = &target(64, 32)->resource;
    RM_RESOURCE_EXC *ref = &target(64, 32)->resource;
    // Made through surface() with kVideo in place of target(), which gives the linear layout this
    // test needs.
    RM_RESOURCE_EXC *linear = surface(kNV12, kVideo, 64, 32);
    ASSERT_TRUE(src && ref && linear);
    VPM9_DEINTERLACEBLT_ARG_EXC a = arg(src, linear, ref);
    const size_t first = kqg_emu_submission_count();
    ASSERT_EQ(vp_->vpmi9_DeNoise_exc(&a, 4), 0u);
    std::vector<uint32_t> heights;
    // Submissions without a burst at 0x6908 are passed over, so the list has one height for each
    // submission that carries one.
    for (const auto &commands : commandsSince(first))
        if (const VideoCommand *burst = kqgtest::findBurst(commands, 0x6908)) {
            ASSERT_EQ(burst->values.size(), 3u);
            // The height is in the upper 16 bits of the third word: 32 for luma and 16 for chroma,
            // as NV12 stores chroma at half the height.
            heights.push_back(burst->values[2] >> 16);
        }
    EXPECT_EQ(heights, (std::vector<uint32_t>{32, 16}));
}

}  // namespace
}  // namespace decodetest
