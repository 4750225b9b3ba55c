// The video-process render over the emulated kernel: which passes and blits reach the
// engine for a frame, the field sequence and the history copies (whose bytes the copy
// engine really moves), the override, and the failures of bad input and missing surfaces.
#include <gtest/gtest.h>

#include <cstring>

#include "core/host_memory.h"
#include "video_process_fixture.h"

namespace decodetest {
namespace {

using kqgtest::VideoCommand;

class VideoProcessRenderTest : public ExtensionDeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ExtensionDeviceTest::SetUp());
        if (IsSkipped())
            return;
        src_ = target(64, 32, 4);
        rt_ = create(kXrgb, kRenderTarget, 64, 32);
        ASSERT_TRUE(src_ && rt_);
        ASSERT_EQ(setTarget(vp_, rt_), 0);
    }

    RenderCall frame(D3D9DRV_RESOURCE *source = nullptr, uint32_t sub = 0) const
    {
        RenderCall call;
        call.source = source ? source : src_;
        call.sourceSub = sub;
        return call;
    }
    // Renders and returns the run commands of what it submitted.
    std::vector<uint32_t> renderRuns(const RenderCall &call, long expected = 0)
    {
        const size_t first = kqg_emu_submission_count();
        EXPECT_EQ(render(vp_, call), expected);
        return runWords(commandsSince(first));
    }
    static size_t blits(const std::vector<uint32_t> &runs)
    {
        return static_cast<size_t>(std::count(runs.begin(), runs.end(), kBlitRun));
    }
    bool poolEmpty() const
    {
        for (RM_RESOURCE_EXC *s : vp_->tempPool.nv12TSurfaces.surfaces)
            if (s)
                return false;
        return true;
    }
    // Writes the bytes into a subresource's kernel memory.
    static void fill(RM_RESOURCE_EXC *r, uint32_t sub, uint8_t value)
    {
        const MM_ALLOCATION_EXC *a = rmSubresourceAllocation(r, sub);
        const uint64_t size = a->size;
        memset(kernelMemory(*a), value, size);
    }
    static bool holds(RM_RESOURCE_EXC *r, uint32_t sub, uint8_t value, uint64_t bytes)
    {
        const uint8_t *memory = kernelMemory(*rmSubresourceAllocation(r, sub));
        for (uint64_t i = 0; i < bytes; ++i)
            if (memory[i] != value)
                return false;
        return true;
    }

    D3D9DRV_RESOURCE *src_ = nullptr;
    D3D9DRV_RESOURCE *rt_ = nullptr;
};

// The encode marker at the start of the target switches the device to encode mode, but
// only the first two executes look for it.
TEST_F(VideoProcessRenderTest, TheEncodeProbeLooksAtTheFirstTwoExecutes)
{
    auto mark = [this](D3D9DRV_RESOURCE *target) {
        D3DDDIARG_LOCK lock{};
        lock.hResource = target;
        ASSERT_EQ(device()->Lock(&lock), 0);
        memcpy(lock.pSurfData, &KQ_Encode_H264, sizeof(KQG_GUID));
        D3DDDIARG_UNLOCK unlock{target, 0};
        ASSERT_EQ(device()->Unlock(&unlock), 0);
    };
    EXPECT_EQ(render(vp_, frame()), 0);
    EXPECT_EQ(render(vp_, frame()), 0);
    mark(rt_);
    EXPECT_EQ(render(vp_, frame()), 0);
    EXPECT_EQ(vp_->processMode, VPM9_PROCESS_EXTENSION);
    EXPECT_EQ(vp_->encodeProbeCount, 2u);

    DUZ2VideoProcess9_exc *encoder = extension();
    ASSERT_TRUE(encoder);
    ASSERT_EQ(setTarget(encoder, rt_), 0);
    render(encoder, frame());
    EXPECT_EQ(encoder->processMode, VPM9_PROCESS_ENCODE);
    EXPECT_NE(encoder->encodeProbeAddress, nullptr);
}

// A progressive, unfiltered, aligned NV12 frame is one VPP blit and takes no pool
// surface; the device's set-up comes with its first render only.
TEST_F(VideoProcessRenderTest, APlainFrameIsOneBlit)
{
    const std::vector<uint32_t> first = renderRuns(frame());
    EXPECT_EQ(blits(first), 1u);
    EXPECT_TRUE(poolEmpty());
    EXPECT_EQ(vp_->renderCount, 1u);
    EXPECT_EQ(vp_->sampleWidth, 64u) << "a decode-target source sizes the pool";
    const std::vector<uint32_t> second = renderRuns(frame());
    EXPECT_EQ(second, std::vector<uint32_t>{kBlitRun});

    // The presentation route of slot 11 is the same render.
    VPM9_VPPEXECUTE_ARG_EXC params{};
    DXVADDI_VIDEOSAMPLE s = sample(src_, 1, {0, 0, 64, 32}, {0, 0, 64, 32});
    params.targetRect = {0, 0, 64, 32};
    params.sourceSample = &s;
    DXVADDI_PRIVATEDATA input{&params, sizeof(params)};
    D3DDDIARG_EXTENSIONEXECUTE execute{};
    execute.hExtension = vp_;
    execute.pPrivateInput = &input;
    D3DDDIARG_BLT blt{};
    blt.pVideoProcess = vp_;
    blt.pExtensionExecute = &execute;
    blt.function = 48;
    EXPECT_EQ(device()->DeinterlaceBlt(&blt, 0), 0);
    EXPECT_EQ(vp_->renderCount, 3u);
}

// Function 0x200 blends its sub-streams, one blit each; none is nothing, more than the
// blend holds is refused.
TEST_F(VideoProcessRenderTest, BlendsDrawOneBlitPerSubStream)
{
    ASSERT_EQ(render(vp_, frame()), 0);  // the set-up is behind us
    const struct {
        uint32_t count;
        long status;
        size_t blits;
    } cases[] = {{0, 0, 0}, {2, 0, 2}, {6, 0, 6}, {7, DUZ2_STATUS_INVALID_ARGUMENT, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        RenderCall call = frame();
        call.function = VPM9_FUNCTION_BLEND;
        call.blendCount = c.count;
        for (uint32_t i = 0; i < c.count; ++i)
            call.blends.push_back(sample(src_, i % 4, {0, 0, 64, 32}, {0, 0, 32, 16}));
        const size_t first = kqg_emu_submission_count();
        EXPECT_EQ(render(vp_, call), c.status);
        const std::vector<uint32_t> runs = runWords(commandsSince(first));
        EXPECT_EQ(runs.size(), c.blits);
        EXPECT_EQ(blits(runs), c.blits);
    }
}

// An interlaced picture given twice gives its first field in field order, then the other.
TEST_F(VideoProcessRenderTest, AnInterlacedPictureGivenTwiceGivesBothFields)
{
    ASSERT_EQ(render(vp_, frame()), 0);  // the film detector's set-up is behind us
    const struct {
        uint32_t fieldMode;
        uint32_t first, second;
    } orders[] = {{1, 0x0E, 0x0F}, {2, 0x0F, 0x0E}};
    uint32_t sub = 0;
    for (const auto &o : orders) {
        SCOPED_TRACE(o.fieldMode);
        RenderCall call = frame(src_, sub++);
        call.fieldMode = o.fieldMode;
        uint32_t codes[2] = {};
        for (uint32_t &code : codes) {
            const size_t first = kqg_emu_submission_count();
            ASSERT_EQ(render(vp_, call), 0);
            uint32_t field = 0;
            ASSERT_TRUE(registerValue(commandsSince(first), 0x68C8, 0, &field));
            code = field >> 24;
        }
        EXPECT_EQ(codes[0], o.first);
        EXPECT_EQ(codes[1], o.second);
        EXPECT_EQ(vp_->repeatCount, 1u);
    }
}

// A render without deinterlacing leaves a gap: the next interlaced picture fills both
// history surfaces; without the gap only the older one takes the new picture.
TEST_F(VideoProcessRenderTest, AGapRefillsBothHistorySurfaces)
{
    for (bool gap : {false, true}) {
        SCOPED_TRACE(gap);
        DUZ2VideoProcess9_exc *vp = extension();
        ASSERT_TRUE(vp);
        ASSERT_EQ(setTarget(vp, rt_), 0);
        RenderCall call = frame(src_, 0);
        call.fieldMode = 1;
        fill(&src_->resource, 0, 0x11);
        fill(&src_->resource, 1, 0x22);
        fill(&src_->resource, 2, 0x33);
        ASSERT_EQ(render(vp, call), 0);
        call.sourceSub = 1;
        ASSERT_EQ(render(vp, call), 0);
        RenderCall between = frame(src_, 1);
        between.fieldMode = gap ? 0 : 1;
        ASSERT_EQ(render(vp, between), 0);
        call.sourceSub = 2;
        ASSERT_EQ(render(vp, call), 0);
        const uint64_t bytes = rmSubresourceAllocation(vp->fieldHistory, 0)->size;
        const uint32_t newer = vp->fieldHistoryIndex ^ 1;
        EXPECT_TRUE(holds(vp->fieldHistory, newer, 0x33, bytes));
        EXPECT_EQ(holds(vp->fieldHistory, vp->fieldHistoryIndex, 0x33, bytes), gap);
        destroyDevice(vp);
    }
}

// The destination is clipped to the target rectangle; the clear of function 0x100 runs
// only while a part of the target stays uncovered.
TEST_F(VideoProcessRenderTest, TheClearFillsOnlyAnUncoveredTarget)
{
    ASSERT_EQ(render(vp_, frame()), 0);
    const struct {
        const char *name;
        RECT dst;
        size_t runs;
    } cases[] = {
        {"beyond the target", {-8, -8, 100, 100}, 1},
        {"the target exactly", {0, 0, 64, 32}, 1},
        {"a part of it", {0, 0, 32, 32}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RenderCall call = frame();
        call.function = VPM9_FUNCTION_CLEAR;
        call.dstRect = c.dst;
        EXPECT_EQ(renderRuns(call).size(), c.runs);
    }
}

// A rectangle off the 4-pixel grid goes through the RGB intermediate and the 3D engine.
TEST_F(VideoProcessRenderTest, AnUnalignedRectangleTakesTheIntermediate)
{
    ASSERT_EQ(render(vp_, frame()), 0);
    EXPECT_EQ(vp_->rgbIntermediate, nullptr);
    RenderCall call = frame();
    call.srcRect = {2, 0, 64, 32};
    const size_t first = kqg_emu_submission_count();
    ASSERT_EQ(render(vp_, call), 0);
    ASSERT_NE(vp_->rgbIntermediate, nullptr);
    EXPECT_EQ(vp_->rgbIntermediate->format, 81u);
    EXPECT_EQ(vp_->rgbIntermediate->width, 64u);
    EXPECT_EQ(vp_->rgbIntermediate->height, 32u);
    const auto submissions = commandsSince(first);
    EXPECT_EQ(blits(runWords(submissions)), 1u) << "the VPP blit into the intermediate";
    EXPECT_GT(submissions.size(), 1u) << "and the 3D blit from it";
}

// An undecoded picture is not shown: skipDisplay on the target's picture, status 0.
TEST_F(VideoProcessRenderTest, AnUndecodedPictureIsSkipped)
{
    D3D9DRV_RESOURCE *videoTarget = target(64, 32, 2);
    ASSERT_TRUE(videoTarget);
    ASSERT_EQ(setTarget(vp_, videoTarget, 1), 0);
    ASSERT_EQ(render(vp_, frame()), 0);
    ASSERT_EQ(render(vp_, frame()), 0);
    src_->resource.videoInfo[2].status0 |= RM_VIDEO_NOT_DECODED;
    const std::vector<uint32_t> runs = renderRuns(frame(src_, 2));
    EXPECT_TRUE(runs.empty()) << std::hex << (runs.empty() ? 0 : runs[0]);
    EXPECT_TRUE(videoTarget->resource.videoInfo[1].status1 & RM_VIDEO_SKIP_DISPLAY);
    EXPECT_EQ(vp_->renderCount, 3u);
    ASSERT_EQ(setTarget(vp_, videoTarget, 1), 0);
    EXPECT_FALSE(videoTarget->resource.videoInfo[1].status1 & RM_VIDEO_SKIP_DISPLAY)
        << "a target set again is shown again";
}

// The outside tool's override replaces the caller's ProcAmp; unchanged words reuse the
// matrix computed for them, and stereo output keeps it off.
TEST_F(VideoProcessRenderTest, AnUnchangedOverrideReusesItsMatrix)
{
    ASSERT_EQ(render(vp_, frame()), 0);
    VPM9_COLORCONTROL_SHM *shm = segment();
    ASSERT_TRUE(shm);
    shm->brightnessWord = 160;
    shm->contrastWord = 128;
    shm->saturationWord = 64;
    shm->hueWord = 128;
    shm->overrideEnable = 1;
    auto matrices = [this]() {
        const size_t first = kqg_emu_submission_count();
        EXPECT_EQ(render(vp_, frame()), 0);
        for (const auto &commands : commandsSince(first))
            if (const VideoCommand *burst = kqgtest::findBurst(commands, 0x8C00))
                return burst->values;
        return std::vector<uint32_t>{};
    };
    const std::vector<uint32_t> computed = matrices();
    ASSERT_FALSE(computed.empty());
    const uint32_t words[4] = {160, 128, 128, 64};  // brightness, contrast, hue, saturation
    EXPECT_EQ(memcmp(vp_->lastOverride, words, sizeof words), 0);
    float kept[12];
    memcpy(kept, vp_->lastColorMatrix, sizeof kept);
    EXPECT_FLOAT_EQ(kept[0], 1.164f);
    EXPECT_EQ(matrices(), computed) << "the same table from the kept matrix";
    EXPECT_EQ(memcmp(kept, vp_->lastColorMatrix, sizeof kept), 0);

    shm->stereoOutput = 1;
    shm->brightnessWord = 100;
    EXPECT_NE(matrices(), computed) << "the standard table: no ProcAmp pass while stereo output is on";
    EXPECT_EQ(memcmp(vp_->lastOverride, words, sizeof words), 0);
    *shm = VPM9_COLORCONTROL_SHM{};
}

// A source of another size makes the history again at that size.
TEST_F(VideoProcessRenderTest, AnotherSourceSizeRemakesTheFieldHistory)
{
    D3D9DRV_RESOURCE *large = target(128, 64, 2);
    ASSERT_TRUE(large);
    RenderCall call = frame();
    call.fieldMode = 1;
    ASSERT_EQ(render(vp_, call), 0);
    ASSERT_NE(vp_->fieldHistory, nullptr);
    EXPECT_EQ(vp_->fieldHistory->width, 64u);
    call.source = large;
    call.dstRect = call.srcRect = {0, 0, 128, 64};
    ASSERT_EQ(render(vp_, call), 0);
    EXPECT_EQ(vp_->fieldHistory->width, 128u);
    EXPECT_EQ(vp_->fieldHistory->height, 64u);
    EXPECT_EQ(vp_->sampleWidth, 128u);
}

// Pictures from the caller are checked against their resources before anything is drawn.
TEST_F(VideoProcessRenderTest, BadPicturesAreRefusedBeforeDrawing)
{
    ASSERT_EQ(render(vp_, frame()), 0);
    RenderCall noSource = frame();
    noSource.source = nullptr;
    RenderCall sourceBeyond = frame(src_, 4);
    RenderCall referenceBeyond = frame();
    referenceBeyond.function = VPM9_FUNCTION_REFERENCE;
    referenceBeyond.fieldMode = 1;
    referenceBeyond.references.push_back(sample(src_, 9, {0, 0, 64, 32}, {0, 0, 64, 32}));
    RenderCall blendBeyond = frame();
    blendBeyond.function = VPM9_FUNCTION_BLEND;
    blendBeyond.blendCount = 1;
    blendBeyond.blends.push_back(sample(src_, 5, {0, 0, 64, 32}, {0, 0, 64, 32}));
    RenderCall blendWithoutSamples = frame();
    blendWithoutSamples.function = VPM9_FUNCTION_BLEND;
    blendWithoutSamples.blendCount = 2;
    for (const RenderCall *call : {&noSource, &sourceBeyond, &referenceBeyond, &blendBeyond, &blendWithoutSamples})
        EXPECT_TRUE(renderRuns(*call, DUZ2_STATUS_INVALID_ARGUMENT).empty());
    EXPECT_EQ(vp_->renderCount, 1u);
}

// Without a pool surface for a pass the render ends with out-of-memory, the frame not
// counted and every surface it took given back.
TEST_F(VideoProcessRenderTest, AMissingPassSurfaceEndsTheRender)
{
    ASSERT_EQ(render(vp_, frame()), 0);
    std::vector<RM_RESOURCE_EXC *> held;
    for (uint32_t i = 0; i < VPM9_POOL_SLOTS; ++i) {
        RM_RESOURCE_EXC *s = vp_->tempPool.NewNV12TResource(1);
        ASSERT_TRUE(s);
        held.push_back(s);
    }
    RenderCall call = frame();
    call.fieldMode = 1;
    EXPECT_TRUE(renderRuns(call, DUZ2_STATUS_OUT_OF_MEMORY).empty());
    EXPECT_EQ(vp_->renderCount, 1u);
    for (RM_RESOURCE_EXC *s : held)
        vp_->tempPool.FreeResource(s);
    EXPECT_EQ(render(vp_, call), 0);
    for (uint32_t used : vp_->tempPool.nv12TSurfaces.inUse)
        EXPECT_EQ(used, 0u);
}

// A final blit whose set-up fails ends the render as out of memory, the frame not counted.
TEST_F(VideoProcessRenderTest, AFailedBlitSetUpIsOutOfMemory)
{
    ASSERT_EQ(render(vp_, frame()), 0);
    coretest::failHostAllocationAfter(0);
    EXPECT_EQ(render(vp_, frame()), DUZ2_STATUS_OUT_OF_MEMORY);
    coretest::stopHostAllocationFailures();
    EXPECT_EQ(vp_->renderCount, 1u);
}

}  // namespace
}  // namespace decodetest
