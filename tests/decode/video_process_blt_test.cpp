// The DXVA blit path of the video-process device over the emulated kernel: the composing
// blit through chip-device slot 25 (what it refuses, what reaches the engine), the stream
// registers and bursts of the register-level blit, the single VPP blit, the CPU
// conversion; and the utilities checked against references written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decode/video_process_blt.h"
#include "device/vpm9_kickoff.h"
#include "support/blt3d_template.h"
#include "support/mount_namespace.h"
#include "video_process_fixture.h"

namespace decodetest {
namespace {

using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

constexpr uint32_t kInvalidWord = 0x80000003;
constexpr int32_t kOne = 0x10000;

// ---------------------------------------------------------------------------------------
// Utilities

// CEA-861 video identification codes 1-64: active width (pixel-repeated formats with the
// 1440 or 2880 pixels a line carries), height, interlaced, field or frame rate.
struct Vic {
    int width, height, interlaced, rate;
};
const Vic kCea861[64] = {
    {640, 480, 0, 60},    {720, 480, 0, 60},    {720, 480, 0, 60},    {1280, 720, 0, 60},   {1920, 1080, 1, 60},
    {1440, 480, 1, 60},   {1440, 480, 1, 60},   {1440, 240, 0, 60},   {1440, 240, 0, 60},   {2880, 480, 1, 60},
    {2880, 480, 1, 60},   {2880, 240, 0, 60},   {2880, 240, 0, 60},   {1440, 480, 0, 60},   {1440, 480, 0, 60},
    {1920, 1080, 0, 60},  {720, 576, 0, 50},    {720, 576, 0, 50},    {1280, 720, 0, 50},   {1920, 1080, 1, 50},
    {1440, 576, 1, 50},   {1440, 576, 1, 50},   {1440, 288, 0, 50},   {1440, 288, 0, 50},   {2880, 576, 1, 50},
    {2880, 576, 1, 50},   {2880, 288, 0, 50},   {2880, 288, 0, 50},   {1440, 576, 0, 50},   {1440, 576, 0, 50},
    {1920, 1080, 0, 50},  {1920, 1080, 0, 24},  {1920, 1080, 0, 25},  {1920, 1080, 0, 30},  {2880, 480, 0, 60},
    {2880, 480, 0, 60},   {2880, 576, 0, 50},   {2880, 576, 0, 50},   {1920, 1080, 1, 50},  {1920, 1080, 1, 100},
    {1280, 720, 0, 100},  {720, 576, 0, 100},   {720, 576, 0, 100},   {1440, 576, 1, 100},  {1440, 576, 1, 100},
    {1920, 1080, 1, 120}, {1280, 720, 0, 120},  {720, 480, 0, 120},   {720, 480, 0, 120},   {1440, 480, 1, 120},
    {1440, 480, 1, 120},  {720, 576, 0, 200},   {720, 576, 0, 200},   {1440, 576, 1, 200},  {1440, 576, 1, 200},
    {720, 480, 0, 240},   {720, 480, 0, 240},   {1440, 480, 1, 240},  {1440, 480, 1, 240},  {1280, 720, 0, 24},
    {1280, 720, 0, 25},   {1280, 720, 0, 30},   {1920, 1080, 0, 120}, {1920, 1080, 0, 100},
};

bool fiftyHertzFamily(int rate)
{
    return rate == 25 || rate == 50 || rate == 100 || rate == 200;
}

// The first code of the format at its rate; formats of the 50 Hz family are never found.
uint32_t expectedCode(const Vic &v)
{
    if (fiftyHertzFamily(v.rate))
        return 0;
    for (uint32_t i = 0; i < 64; ++i) {
        const Vic &e = kCea861[i];
        if (e.width == v.width && e.height == v.height && e.interlaced == v.interlaced && e.rate == v.rate)
            return i + 1;
    }
    return 0;
}

TEST(VideoProcessBltUtilities, VideoCodesFollowTheCea861List)
{
    for (uint32_t i = 0; i < 64; ++i) {
        const Vic &v = kCea861[i];
        SCOPED_TRACE(i + 1);
        const uint32_t code = expectedCode(v);
        EXPECT_EQ(vpmGetVICCode(v.width, v.height, v.interlaced, v.rate), code);
        EXPECT_EQ(vpmGetVICCode(v.width, v.height, v.interlaced, v.rate + 1), 0u);
        // 59.94 Hz and its kin are given truncated.
        if (!fiftyHertzFamily(v.rate)) {
            EXPECT_EQ(vpmGetVICCode(v.width, v.height, v.interlaced, v.rate - 1), code);
        }
    }
    EXPECT_EQ(vpmGetVICCode(1920, 1080, 0, 50), 0u);
    EXPECT_EQ(vpmGetVICCode(1920, 1080, 0, 25), 0u);
    EXPECT_EQ(vpmGetVICCode(1920, 1080, 1, 60), 5u);
    EXPECT_EQ(vpmGetVICCode(1920, 1080, 0, 60), 16u);
    EXPECT_EQ(vpmGetVICCode(1920, 1080, 0, 23), 32u);
    EXPECT_EQ(vpmGetVICCode(720, 480, 0, 59), 2u) << "the 4:3 code comes first";
    EXPECT_EQ(vpmGetVICCode(800, 600, 0, 60), 0u);
}

// The H.264 forward-quantisation constants the factors derive from, worked by hand:
// b = (2^(qp/6 + 15) - 2^(qp/6 + 15) / 6) / the remainder's first coefficient.
TEST(VideoProcessBltUtilities, InterQpFactorsFollowTheQuantiserStep)
{
    const struct {
        int qp;
        int32_t b;
    } cases[] = {{0, 2}, {5, 3}, {12, 8}, {28, 53}, {51, 746}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.qp);
        auto f = std::make_unique<_KQH264QPFactor>();
        EXPECT_EQ(DefineInterQPFactor(f.get(), c.qp), c.b);
        const float t = static_cast<float>(c.b) / 22.44f * 256.0f;
        const float expected[7] = {256 * t, 64 * t, 64 * t, 16 * t, 4 * t, 4 * t, t};
        for (int i = 0; i < 7; ++i)
            EXPECT_FLOAT_EQ(f->thresholds[i], expected[i]) << i;
        // The steps of QP 0-12 are 1; QP 51 is offset 39, step 91; QP 40 offset 28, 25.
        const struct {
            int qp;
            int32_t step;
        } steps[] = {{0, 1}, {12, 1}, {16, 2}, {30, 8}, {40, 25}, {51, 91}};
        for (int row = 0; row < 6; ++row)
            for (const auto &s : steps) {
                EXPECT_EQ(f->intraStep[row][s.qp], s.step);
                EXPECT_EQ(f->interStep[row][s.qp], s.step);
                EXPECT_EQ(f->scaledStep[row][s.qp], s.step * 65536);
            }
    }
    auto f = std::make_unique<_KQH264QPFactor>();
    memset(f.get(), 0x5A, sizeof *f);
    const auto before = *f;
    for (int qp : {-1, 52}) {
        EXPECT_EQ(DefineInterQPFactor(f.get(), qp), 0);
        EXPECT_EQ(memcmp(f.get(), &before, sizeof before), 0) << "a QP outside 0-51 is not looked up";
    }
}

TEST(VideoProcessBltUtilities, FilmPatternDumpIsCommandAndValue)
{
    uint32_t words[3] = {1, 2, 3};
    DumpFilmPattern(words, 0xCAFE);
    EXPECT_EQ(words[0], 0x84070231u);
    EXPECT_EQ(words[1], 0xCAFEu);
    EXPECT_EQ(words[2], 3u);
}

// ---------------------------------------------------------------------------------------
// The composing blit

uint32_t pack(uint32_t x, uint32_t y)
{
    return x | y << 16;
}

DXVADDI_FIXED32 fixed(double v)
{
    DXVADDI_FIXED32 f{};
    f.ll = static_cast<int32_t>(std::lround(v * kOne));
    return f;
}

class VideoProcessBltTest : public VideoProcessTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VideoProcessTest::SetUp());
        if (IsSkipped())
            return;
        src_ = target(64, 32, 4);
        rt_ = create(kXrgb, kRenderTarget, 64, 32);
        ASSERT_TRUE(src_ && rt_);
    }

    DUZ2VideoProcess9_exc *dxva(const KQG_GUID *guid)
    {
        DUZ2VideoProcess9_exc *vp = nullptr;
        EXPECT_EQ(createDxva(guid, 64, 32, &vp), 0);
        if (vp) {
            EXPECT_EQ(setTarget(vp, rt_), 0);
        }
        return vp;
    }

    // The blit's samples live until the next blit is made.
    D3DDDIARG_VIDEOPROCESSBLT blt(DUZ2VideoProcess9_exc *vp, std::vector<DXVADDI_VIDEOSAMPLE> samples)
    {
        samples_ = std::move(samples);
        D3DDDIARG_VIDEOPROCESSBLT a{};
        a.hVideoProcess = vp;
        a.TargetRect = {0, 0, 64, 32};
        a.ProcAmpValues.Contrast.ll = a.ProcAmpValues.Saturation.ll = kOne;
        a.pSrcSurfaces = samples_.empty() ? nullptr : samples_.data();
        a.NumSrcSurfaces = static_cast<uint32_t>(samples_.size());
        return a;
    }

    DXVADDI_VIDEOSAMPLE picture(uint32_t sub, RECT dst = {0, 0, 64, 32}) const
    {
        return sample(src_, sub, {0, 0, 64, 32}, dst);
    }

    // Slot 25: its status and the run commands it submitted.
    long call(const D3DDDIARG_VIDEOPROCESSBLT &a, std::vector<uint32_t> *runs = nullptr)
    {
        const size_t first = kqg_emu_submission_count();
        const long status = device()->VideoProcessBlt(&a);
        if (runs)
            *runs = runWords(commandsSince(first));
        return status;
    }

    D3D9DRV_RESOURCE *src_ = nullptr;
    D3D9DRV_RESOURCE *rt_ = nullptr;
    std::vector<DXVADDI_VIDEOSAMPLE> samples_;
};

// ProcAmp values beyond the limits refuse the blit before anything reaches the engine;
// the limits themselves and the defaults pass.
TEST_F(VideoProcessBltTest, ProcAmpOutOfRangeIsRefused)
{
    DUZ2VideoProcess9_exc *vp = dxva(&DXVADDI_VideoProcProgressiveDevice);
    ASSERT_TRUE(vp);
    const std::vector<DXVADDI_VIDEOSAMPLE> samples = {picture(0)};
    const struct {
        DXVADDI_FIXED32 DXVADDI_PROCAMPVALUES::*field;
        double value;
        long status;
    } cases[] = {
        {&DXVADDI_PROCAMPVALUES::Brightness, 200.5, kInvalid}, {&DXVADDI_PROCAMPVALUES::Brightness, -201, kInvalid},
        {&DXVADDI_PROCAMPVALUES::Contrast, 2.01, kInvalid},    {&DXVADDI_PROCAMPVALUES::Contrast, -0.5, kInvalid},
        {&DXVADDI_PROCAMPVALUES::Hue, 180.5, kInvalid},        {&DXVADDI_PROCAMPVALUES::Hue, -181, kInvalid},
        {&DXVADDI_PROCAMPVALUES::Saturation, 3, kInvalid},     {&DXVADDI_PROCAMPVALUES::Saturation, -1, kInvalid},
        {&DXVADDI_PROCAMPVALUES::Brightness, -200, 0},         {&DXVADDI_PROCAMPVALUES::Contrast, 2, 0},
        {&DXVADDI_PROCAMPVALUES::Hue, 180, 0},                 {&DXVADDI_PROCAMPVALUES::Saturation, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        D3DDDIARG_VIDEOPROCESSBLT a = blt(vp, samples);
        a.ProcAmpValues.*c.field = fixed(c.value);
        const size_t submissions = kqg_emu_submission_count();
        const uint32_t renders = vp->renderCount;
        EXPECT_EQ(call(a), c.status);
        if (c.status != 0) {
            EXPECT_EQ(kqg_emu_submission_count(), submissions);
            EXPECT_EQ(vp->renderCount, renders);
        }
    }
}

// The samples each mode takes: progressive and bob need one, median processes the second
// against the first (one sample as progressive); other modes take none.
TEST_F(VideoProcessBltTest, SampleCountsTheModeDoesNotTakeAreRefused)
{
    const struct {
        const KQG_GUID *guid;
        size_t samples;
        long status;
    } cases[] = {
        {&DXVADDI_VideoProcProgressiveDevice, 0, kInvalid}, {&DXVADDI_VideoProcProgressiveDevice, 1, 0},
        {&DXVADDI_VideoProcBobDevice, 0, kInvalid},         {&DXVADDI_VideoProcBobDevice, 1, 0},
        {&KQ_DeinterlaceMedianDevice, 0, kInvalid},         {&KQ_DeinterlaceMedianDevice, 1, 0},
        {&KQ_DeinterlaceMedianDevice, 2, 0},                {&KQ_VideoAutoTestDevice, 1, kInvalid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.samples);
        DUZ2VideoProcess9_exc *vp = dxva(c.guid);
        ASSERT_TRUE(vp);
        std::vector<DXVADDI_VIDEOSAMPLE> samples;
        for (size_t i = 0; i < c.samples; ++i)
            samples.push_back(picture(static_cast<uint32_t>(i)));
        const size_t submissions = kqg_emu_submission_count();
        EXPECT_EQ(call(blt(vp, samples)), c.status);
        if (c.status != 0) {
            EXPECT_EQ(kqg_emu_submission_count(), submissions);
        }
        destroyDevice(vp);
    }
    // A sample without its picture refuses the blit too.
    DUZ2VideoProcess9_exc *vp = dxva(&DXVADDI_VideoProcProgressiveDevice);
    ASSERT_TRUE(vp);
    EXPECT_EQ(call(blt(vp, {picture(0), picture(4)})), kInvalid);
    EXPECT_EQ(call(blt(vp, {picture(0), sample(nullptr, 0, {0, 0, 8, 8}, {0, 0, 8, 8})})), kInvalid);
}

// One picture covering the target is one VPP blit into the render target; sub-streams
// compose in an intermediate: the picture, each sub-stream, then the whole into the
// target; an uncovered target is cleared first. The target records its rectangle.
TEST_F(VideoProcessBltTest, PicturesAndSubStreamsReachTheEngineAsVppBlits)
{
    DUZ2VideoProcess9_exc *vp = dxva(&DXVADDI_VideoProcProgressiveDevice);
    ASSERT_TRUE(vp);
    std::vector<uint32_t> runs;
    ASSERT_EQ(call(blt(vp, {picture(0)})), 0);  // the device's set-up is behind us
    const struct {
        std::vector<DXVADDI_VIDEOSAMPLE> samples;
        size_t blits;
    } cases[] = {
        {{picture(1)}, 1},
        {{picture(1), picture(2, {0, 0, 32, 16})}, 3},
        {{picture(1), picture(2, {0, 0, 32, 16}), picture(3, {32, 16, 64, 32})}, 4},
        {{picture(1, {0, 0, 32, 32})}, 2},
        {{picture(1), picture(2, {100, 100, 120, 120})}, 2},  // outside the target: not drawn
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.samples.size());
        const uint32_t renders = vp->renderCount;
        ASSERT_EQ(call(blt(vp, c.samples), &runs), 0);
        EXPECT_EQ(runs, std::vector<uint32_t>(c.blits, kBlitRun));
        EXPECT_EQ(vp->renderCount, renders + 1);
        for (uint32_t inUse : vp->tempPool.yuy2DstSurfaces.inUse)
            EXPECT_EQ(inUse, 0u) << "the intermediate is given back";
    }
    D3D9DRV_RESOURCE *videoTarget = target(64, 32, 2);
    ASSERT_TRUE(videoTarget);
    ASSERT_EQ(setTarget(vp, videoTarget, 1), 0);
    D3DDDIARG_VIDEOPROCESSBLT a = blt(vp, {picture(1)});
    a.TargetRect = {4, 8, 60, 28};
    ASSERT_EQ(call(a), 0);
    const int32_t *rect = videoTarget->resource.videoInfo[0].targetRect;
    EXPECT_EQ(std::vector<int32_t>(rect, rect + 4), (std::vector<int32_t>{4, 8, 60, 28}));
}

// A constriction composes the picture small at the target's corner and scales it up at
// the end; the colour enhancement (bit 10 of its option aside) routes the picture through
// a pool surface and a 3D blit.
TEST_F(VideoProcessBltTest, ConstrictionAndEnhancementGoThroughIntermediates)
{
    DUZ2VideoProcess9_exc *vp = dxva(&DXVADDI_VideoProcProgressiveDevice);
    ASSERT_TRUE(vp);
    ASSERT_EQ(call(blt(vp, {picture(0)})), 0);
    D3DDDIARG_VIDEOPROCESSBLT a = blt(vp, {picture(1)});
    a.ConstrictionSize[0] = 32;
    a.ConstrictionSize[1] = 16;
    size_t first = kqg_emu_submission_count();
    ASSERT_EQ(call(a), 0);
    std::vector<VideoCommand> bursts;
    for (const auto &commands : commandsSince(first))
        if (const VideoCommand *b = kqgtest::findBurst(commands, 0x6800))
            bursts.push_back(*b);
    ASSERT_EQ(bursts.size(), 2u);
    EXPECT_EQ(bursts[0].values[10], pack(31, 15)) << "composed at 32x16";
    EXPECT_EQ(bursts[1].values[8], pack(31, 15)) << "the constricted rectangle";
    EXPECT_EQ(bursts[1].values[10], pack(63, 31)) << "onto the whole target";

    const struct {
        uint32_t tintaMode;
        size_t vppBlits, threeDBlits;
    } cases[] = {{0x200, 2, 1}, {0x600, 2, 1}, {0x300, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tintaMode);
        server()->options.KQGDW_TintaMode = c.tintaMode;
        first = kqg_emu_submission_count();
        std::vector<uint32_t> runs;
        ASSERT_EQ(call(blt(vp, {picture(2)}), &runs), 0);
        EXPECT_EQ(runs, std::vector<uint32_t>(c.vppBlits, kBlitRun));
        // The 3D blit is submitted before the VPP blit that reads its output.
        size_t threeD = 0, vppAfter3D = 0;
        for (const auto &submission : submittedSince(first)) {
            threeD += coretest::templateCount(submission.words);
            const auto commands = kqgtest::decodeVideoStream(submission);
            if (threeD && kqgtest::findCommand(commands, VideoCommandKind::VppRun))
                ++vppAfter3D;
        }
        EXPECT_EQ(threeD, c.threeDBlits);
        EXPECT_EQ(vppAfter3D, c.threeDBlits) << "the final blit follows the 3D blit";
    }
}

// A decoded picture the decoder has not finished is not shown: nothing drawn, the target
// marked, the render counted.
TEST_F(VideoProcessBltTest, ADroppedPictureMarksTheTarget)
{
    DUZ2VideoProcess9_exc *vp = dxva(&DXVADDI_VideoProcProgressiveDevice);
    ASSERT_TRUE(vp);
    D3D9DRV_RESOURCE *videoTarget = target(64, 32, 2);
    ASSERT_TRUE(videoTarget);
    ASSERT_EQ(setTarget(vp, videoTarget, 1), 0);
    ASSERT_EQ(call(blt(vp, {picture(0)})), 0);
    src_->resource.videoInfo[1].status0 |= RM_VIDEO_NOT_DECODED;
    std::vector<uint32_t> runs;
    ASSERT_EQ(call(blt(vp, {picture(1)}), &runs), 0);
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(videoTarget->resource.videoInfo[1].status1 & RM_VIDEO_SKIP_DISPLAY);
    EXPECT_EQ(vp->renderCount, 2u);
}

// An interleaved picture is deinterlaced by the VPP passes: its field flags come from the
// sample format and the target time.
TEST_F(VideoProcessBltTest, InterleavedSamplesAreDeinterlaced)
{
    DUZ2VideoProcess9_exc *vp = dxva(&DXVADDI_VideoProcBobDevice);
    ASSERT_TRUE(vp);
    ASSERT_EQ(call(blt(vp, {picture(0)})), 0);
    DXVADDI_VIDEOSAMPLE s = picture(1);
    s.SampleFormat = 3;  // interleaved, even field first
    std::vector<uint32_t> runs;
    ASSERT_EQ(call(blt(vp, {s}), &runs), 0);
    EXPECT_GT(runs.size(), 1u) << "a deinterlace pass before the blit";
    EXPECT_EQ(runs.back(), kBlitRun);
    EXPECT_EQ(vp->lastDeinterlaceSource, &src_->resource);
}

// ---------------------------------------------------------------------------------------
// The register-level blit

class PostProcessBltTest : public VideoProcessBltTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VideoProcessBltTest::SetUp());
        if (IsSkipped())
            return;
        vp_ = dxva(&DXVADDI_VideoProcProgressiveDevice);
        ASSERT_TRUE(vp_);
    }

    // Stream k: a 64x32 tiled YUY2 surface drawn at (8k, 4k), 32x16 at the given scale.
    void addStream(uint32_t k, RM_RESOURCE_EXC *surface, float scale)
    {
        VPM9_VPP_SUBSTREAM_MAN_EXC &m = vp_->blitState;
        m.surfaces[k] = surface;
        m.streams[k].d3dFormat = kYUY2;
        m.streams[k].srcLeft = static_cast<uint16_t>(2 * k);
        m.streams[k].srcTop = static_cast<uint16_t>(k);
        m.streams[k].dstRect = {static_cast<int32_t>(8 * k), static_cast<int32_t>(4 * k),
                                static_cast<int32_t>(8 * k + 32), static_cast<int32_t>(4 * k + 16)};
        m.streams[k].hScale = m.streams[k].vScale = scale;
        m.streams[k].control = 0xC0DE0000 | k;
        m.streams[k].flagWord = k % 2 ? 0x80000000 : 0x40000000;
        m.streams[k].flags = k == 0 ? VPM9_SUBSTREAM_ACTIVE : 0;
    }

    static constexpr uint32_t kYUY2 = D3DFourCC("YUY2");
    DUZ2VideoProcess9_exc *vp_ = nullptr;
};

// Stream k's nine registers start 36 bytes after stream k - 1's: address, pitch and
// format, source corners (the far one from the destination size at the stream's scale,
// held inside the surface), destination corners, control word and the two scale words.
TEST_F(PostProcessBltTest, StreamRegistersRepeatAtA36ByteStride)
{
    RM_RESOURCE_EXC *a = surface(kYUY2, kVideo, 64, 32);
    RM_RESOURCE_EXC *b = surface(kYUY2, kVideo, 64, 32);
    ASSERT_TRUE(a && b);
    addStream(0, a, 1.0f);
    addStream(1, b, 2.0f);  // 64 source columns from column 2: clamped at 63
    addStream(2, a, 0.5f);
    _Vpp_regs regs{};
    _VPP_Kickoff_Param block{};
    uint32_t linear = 0;
    ASSERT_EQ(vp_->SetSrcStreamReg(0, 3, &regs, &block, vp_->blitState, 0, &linear), 0);
    const auto *words = reinterpret_cast<const uint32_t *>(&regs);
    const struct {
        RM_RESOURCE_EXC *surface;
        uint32_t srcCorner;
        uint32_t hScale, vScale;
    } expected[] = {
        {a, pack(31, 15), 0x1000000D, 0x1000000D | 1u << 29},
        {b, pack(63, 31), 0x1000000E | 2u << 29 | 1u << 31, 0x1000000E},
        {a, pack(4 + 15, 2 + 7), 0x1000000C | 2u << 29, 0x1000000C | 1u << 29},
    };
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint32_t *g = words + (0x14 + 36 * k) / 4;
        const RM_RESOURCE_EXC *r = expected[k].surface;
        EXPECT_EQ(g[0], rmSubresourceAllocation(r, 0)->kernelWord);
        EXPECT_EQ(g[1] & 0xFFFFF, 1u << 10 | 1u) << "one row of one 128x64 tile";
        EXPECT_EQ((g[1] >> 20) & 0x7F, 99u) << "YUY2";
        EXPECT_EQ(g[1] >> 27, 1u) << "tiled, bit 30 clear";
        EXPECT_EQ(g[2], pack(2 * k, k));
        EXPECT_EQ(g[3], expected[k].srcCorner);
        EXPECT_EQ(g[4], pack(8 * k, 4 * k));
        EXPECT_EQ(g[5], pack(8 * k + 31, 4 * k + 15));
        EXPECT_EQ(g[6], 0xC0DE0000 | k);
        EXPECT_EQ(g[7], expected[k].hScale);
        EXPECT_EQ(g[8], expected[k].vScale);
        EXPECT_EQ(vp_->substreamMan.allocations[2 + k], rmSubresourceAllocation(r, 0));
        EXPECT_EQ(vp_->substreamMan.registerIndices[2 + k], 5 + 9 * k);
    }
    EXPECT_EQ(linear, 0u);
    EXPECT_EQ(block.regCount, 0u) << "no palette kind: nothing into the block";
    // A stream without surface, or more streams than the image holds.
    EXPECT_EQ(vp_->SetSrcStreamReg(3, 1, &regs, &block, vp_->blitState, 0, &linear), kInvalidWord);
    EXPECT_EQ(vp_->SetSrcStreamReg(0, 6, &regs, &block, vp_->blitState, 0, &linear), kInvalidWord);
}

// The register-level blit sends its streams as one burst of 5 + 9n registers from 0x6800
// with the destination's and each stream's address patched; nothing happens until the
// first stream is marked active.
TEST_F(PostProcessBltTest, StreamsGoOutAsOneBurstWithTheirPatches)
{
    RM_RESOURCE_EXC *a = surface(kYUY2, kVideo, 64, 32);
    ASSERT_TRUE(a);
    for (uint32_t k = 0; k < 2; ++k)
        addStream(k, a, 1.0f);
    const D3DDDIARG_VIDEOPROCESSBLT args = blt(vp_, {});
    // The streams' burst among a call's submissions, or null.
    const auto streamBursts = [&](size_t first) {
        std::vector<VideoCommand> bursts;
        for (const auto &commands : commandsSince(first))
            if (const VideoCommand *b = kqgtest::findBurst(commands, 0x6800))
                bursts.push_back(*b);
        return bursts;
    };
    vp_->blitState.streams[0].flags = 0;
    size_t first = kqg_emu_submission_count();
    ASSERT_EQ(vp_->VPT_PostProcessBlt(&args), 0u);
    EXPECT_TRUE(streamBursts(first).empty()) << "inactive: the set-up only";

    vp_->blitState.streams[0].flags = VPM9_SUBSTREAM_ACTIVE;
    first = kqg_emu_submission_count();
    ASSERT_EQ(vp_->VPT_PostProcessBlt(&args), 0u);
    const std::vector<VideoCommand> bursts = streamBursts(first);
    ASSERT_EQ(bursts.size(), 1u);
    const VideoCommand *burst = &bursts[0];
    const auto submissions = commandsSince(kqg_emu_submission_count() - 1);
    ASSERT_EQ(burst->values.size(), 5u + 9 * 2);
    EXPECT_EQ((burst->values[0] >> 11) & 7, 2u) << "the stream count";
    const uint32_t patched[] = {3, 5, 14};
    for (uint32_t index : patched)
        EXPECT_TRUE(burst->patchAt(1 + index)) << index;
    EXPECT_FALSE(burst->patchAt(1 + 2)) << "no reference";
    EXPECT_EQ(burst->values[5 + 9 + 6], 0xC0DE0001u);
    const VideoCommand *run = kqgtest::findCommand(submissions[0], VideoCommandKind::VppRun);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->values[1], pack(63, 31));
}

// The single VPP blit on the device's image: the 14-register burst with both addresses
// patched, inclusive corners, the ratio, and the destination's full window in the run.
TEST_F(PostProcessBltTest, TheSingleBlitProgramsTheDevicesImage)
{
    RM_RESOURCE_EXC *from = surface(kYUY2, kVideo, 64, 32);
    ASSERT_TRUE(from);
    VPM9_3DBLT_ARG_EXC arg{};
    arg.source = from;
    arg.destination = &rt_->resource;
    arg.sourceRect = {0, 0, 64, 32};
    arg.destinationRect = {0, 0, 32, 16};
    const size_t first = kqg_emu_submission_count();
    ASSERT_EQ(vp_->vpmi9_Blt_exc(vp_->server, &arg), 0);
    const auto submissions = commandsSince(first);
    ASSERT_EQ(submissions.size(), 1u);
    const VideoCommand *burst = kqgtest::findBurst(submissions[0], 0x6800);
    ASSERT_TRUE(burst);
    ASSERT_EQ(burst->values.size(), 14u);
    EXPECT_TRUE(burst->patchAt(1 + 3) && burst->patchAt(1 + 5));
    EXPECT_EQ(burst->values[7], 0u);
    EXPECT_EQ(burst->values[8], pack(63, 31));
    EXPECT_EQ(burst->values[10], pack(31, 15));
    EXPECT_EQ(burst->values[12] & 0x1FFFFFFF, 0x1000000Eu) << "2.0";
    EXPECT_EQ((burst->values[11] >> 4) & 0xF, 1u) << "YUV into RGB, BT.601";
    const VideoCommand *run = kqgtest::findCommand(submissions[0], VideoCommandKind::VppRun);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->values[1], pack(63, 31));
    arg.destinationRect = {8, 8, 8, 16};
    EXPECT_EQ(vp_->vpmi9_Blt_exc(vp_->server, &arg), kInvalidWord);
}

// The CPU conversion writes only the rows both pictures hold: a mid-grey decoded picture
// (every byte 0x80) becomes grey pixels in the shorter destination's rows and nowhere
// else; pictures of other widths are left alone.
TEST_F(PostProcessBltTest, TheCpuConversionKeepsToTheRowsBothPicturesHold)
{
    RM_RESOURCE_EXC *tall = &src_->resource;
    RM_RESOURCE_EXC *shortRgb = surface(kXrgb, kRenderTarget, 64, 16, 1, true);
    RM_RESOURCE_EXC *narrow = surface(kXrgb, kRenderTarget, 32, 32, 1, true);
    ASSERT_TRUE(shortRgb && narrow);
    const auto bytes = [&](RM_RESOURCE_EXC *r) {
        MM_ALLOCATION_EXC *a = rmSubresourceAllocation(r, 0);
        void *cpu = nullptr;
        vp_->memMan.GetAllocationBuffer(a, &cpu, VPM9_ALLOC_WAIT);
        const uint64_t size = a->size;
        return std::pair<uint8_t *, uint64_t>(static_cast<uint8_t *>(cpu), size);
    };
    auto [in, inSize] = bytes(tall);
    auto [out, outSize] = bytes(shortRgb);
    ASSERT_TRUE(in && out);
    memset(in, 0x80, inSize);
    memset(out, 0, outSize);
    vp_->memMan.ReleaseAllocationBuffer(rmSubresourceAllocation(tall, 0));
    vp_->memMan.ReleaseAllocationBuffer(rmSubresourceAllocation(shortRgb, 0));

    VPM9_DEINTERLACEBLT_ARG_EXC arg{};
    arg.source = tall;
    arg.destination = narrow;
    EXPECT_EQ(vp_->SWProcessBlt(&arg), 1u);
    arg.destination = shortRgb;
    ASSERT_EQ(vp_->SWProcessBlt(&arg), 0u);
    std::tie(out, outSize) = bytes(shortRgb);
    // Full-range BT.601 of (128, 128, 128) is 128 in each channel, give or take rounding.
    const auto nearGrey = [](const uint8_t *p) {
        return p[3] == 255 && std::abs(p[0] - 128) <= 1 && std::abs(p[1] - 128) <= 1 && std::abs(p[2] - 128) <= 1;
    };
    size_t grey = 0, other = 0;
    for (uint64_t i = 0; i + 4 <= outSize; i += 4) {
        uint32_t pixel = 0;
        memcpy(&pixel, out + i, 4);
        if (nearGrey(out + i))
            ++grey;
        else if (pixel != 0)
            ++other;
    }
    vp_->memMan.ReleaseAllocationBuffer(rmSubresourceAllocation(shortRgb, 0));
    EXPECT_EQ(grey, 64u * 16);
    EXPECT_EQ(other, 0u);
}

// Palettised streams load their 256-byte palettes in one kick-off, streams 0-3 at their
// own address and the others at the last one; a blend's palettes go out as zeros.
TEST_F(PostProcessBltTest, PalettisedStreamsLoadTheirPalettes)
{
    VPM9_VPP_SUBSTREAM_MAN_EXC &m = vp_->blitState;
    uint32_t palette[64];
    for (uint32_t i = 0; i < 64; ++i)
        palette[i] = 0x01010101u * i;
    m.streams[1].d3dFormat = D3DDDIFMT_A4L4;
    m.streams[5].d3dFormat = D3DDDIFMT_A4L4;
    m.streams[2].d3dFormat = kYUY2;
    m.scratch[1] = palette;
    size_t first = kqg_emu_submission_count();
    ASSERT_EQ(vp_->SetSrcPalette(6, m), 0u);
    m.scratch[1] = nullptr;
    auto submissions = commandsSince(first);
    ASSERT_EQ(submissions.size(), 1u);
    const VideoCommand *own = kqgtest::findBurst(submissions[0], 0x8100);
    const VideoCommand *shared = kqgtest::findBurst(submissions[0], 0x8400);
    ASSERT_TRUE(own && shared);
    EXPECT_EQ(own->values, std::vector<uint32_t>(palette, palette + 64));
    EXPECT_EQ(shared->values, std::vector<uint32_t>(64, 0));
    EXPECT_FALSE(kqgtest::findBurst(submissions[0], 0x8200)) << "YUY2 has no palette";

    // Without palettised streams nothing is sent.
    first = kqg_emu_submission_count();
    EXPECT_EQ(vp_->SetSrcPalette(1, m), 0u);
    VPM9_BLEND_ARG_EXC blend{};
    blend.count = 1;
    blend.sources[0] = &src_->resource;
    EXPECT_EQ(vp_->SetSrcPalette(&blend), 0u);
    EXPECT_EQ(kqg_emu_submission_count(), first);
}

// The 3D form of a pass: one 3D blit without processing flags or for an unscaled YUV
// destination; otherwise through a pool surface, two blits.
TEST_F(PostProcessBltTest, TheThreeDFormBlitsOnceOrThroughAnIntermediate)
{
    RM_RESOURCE_EXC *yuv = surface(kYUY2, kVideo, 64, 32);
    ASSERT_TRUE(yuv);
    const struct {
        uint8_t fieldFlags;
        RM_RESOURCE_EXC *destination;
        RECT destinationRect;
        size_t blits;
    } cases[] = {
        {0, &rt_->resource, {0, 0, 32, 16}, 1},
        {VPM9_FIELD_TOP_FIRST, yuv, {0, 0, 64, 32}, 1},
        {VPM9_FIELD_TOP_FIRST, &rt_->resource, {0, 0, 64, 32}, 2},
        {VPM9_FIELD_TOP_FIRST, yuv, {0, 0, 32, 16}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blits);
        VPM9_DEINTERLACEBLT_ARG_EXC arg{};
        arg.source = yuv;
        arg.destination = c.destination;
        arg.sourceRect = {0, 0, 64, 32};
        arg.destinationRect = c.destinationRect;
        arg.fieldFlags = c.fieldFlags;
        const size_t first = kqg_emu_submission_count();
        ASSERT_EQ(vp_->DeinterlaceBlt(&arg), 0u);
        ASSERT_EQ(device()->Flush(), 0);
        size_t blits = 0;
        for (const auto &submission : submittedSince(first))
            blits += coretest::templateCount(submission.words);
        EXPECT_EQ(blits, c.blits);
        for (uint32_t inUse : vp_->tempPool.yuy2SrcSurfaces.inUse)
            EXPECT_EQ(inUse, 0u) << "the intermediate is given back";
    }
}

// The blit path's files, in a scratch working directory.
class PostProcessLogTest : public PostProcessBltTest {
protected:
    kqgtest::TempDir scratch_;
    kqgtest::ScopedWorkingDirectory cwd_{scratch_.path()};
};

// The device's script name is the registry text as it stands; with the signature mode's
// performance bit each register-level blit appends a line to the script's log.
TEST_F(PostProcessLogTest, TheScriptNameIsUntrimmedAndNamesThePerformanceLog)
{
    const struct {
        const char *options;
        const char *name;
        int status;
    } cases[] = {
        {"KQGSZ_VIDEO_VATScriptName,REG_SZ,Clip01\n", "Clip01", 0},
        {"", "", 1},
    };
    for (const auto &c : cases) {
        writeOptions(c.options);
        char name[64] = "unchanged";
        EXPECT_EQ(vp_->GetScriptName(name, sizeof name), c.status) << c.options;
        EXPECT_STREQ(name, c.name) << c.options;
    }
    writeOptions("KQGSZ_VIDEO_VATScriptName,REG_SZ,LongerThanTheBuffer\n");
    char small[5];
    EXPECT_EQ(vp_->GetScriptName(small, sizeof small), 0);
    EXPECT_STREQ(small, "Long");

    writeOptions("KQGSZ_VIDEO_VATScriptName,REG_SZ,Clip01\n");
    server()->options.KQGDW_VideoSigMode |= 0x40;
    RM_RESOURCE_EXC *a = surface(kYUY2, kVideo, 64, 32);
    ASSERT_TRUE(a);
    addStream(0, a, 1.0f);
    const D3DDDIARG_VIDEOPROCESSBLT args = blt(vp_, {});
    ASSERT_EQ(vp_->VPT_PostProcessBlt(&args), 0u);
    ASSERT_EQ(vp_->VPT_PostProcessBlt(&args), 0u);
    const std::string line = "Deinterlace Cycle:  0\t, Denoise Cycle:  0\t, Sharpness Cycle:  0\t, Blend Cycle:  0\t, "
                             "0\t Average cycle:  0\n";
    EXPECT_EQ(kqgtest::ReadFile("c:\\kqdxvaDump\\Performance\\Perf_Clip01.bin"),
              "Frame 0:\t, " + line + "Frame 1:\t, " + line);
}

// With the trace option on, a blit names its picture, and in the median mode the past one.
TEST_F(PostProcessLogTest, TheTraceNamesThePictures)
{
    DUZ2VideoProcess9_exc *median = dxva(&KQ_DeinterlaceMedianDevice);
    ASSERT_TRUE(median);
    server()->options.KQGDW_VIDEO_DXVATrace = 1;
    ASSERT_EQ(call(blt(vp_, {picture(2)})), 0);
    ASSERT_EQ(call(blt(median, {picture(0), picture(1)})), 0);
    char handle[32];
    snprintf(handle, sizeof handle, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(src_)));
    const std::string prefix = "                        VideoProc VideoProcessBlt: Resource=" + std::string(handle);
    const std::string log = kqgtest::ReadFile("c:\\kqdxva.log");
    EXPECT_NE(log.find(prefix + " [ 2 ]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(prefix + " [ 1 ],  Past [ 0 ]\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace decodetest
