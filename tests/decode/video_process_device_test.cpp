// The video-process device's creation, render target and teardown over the emulated
// kernel: the override segment as another process sees it, the stereo choice, the trace
// lines, the sizes of a DXVA device, and creations that fail at every step.
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/host_memory.h"
#include "platform/esc_icd_linux.h"
#include "support/mount_namespace.h"
#include "video_process_fixture.h"

namespace decodetest {
namespace {

class VideoProcessDeviceTest : public VideoProcessTest {};

// Removes a segment earlier tests left, so that the next device creates it.
void removeSegment()
{
    const int id = shmget(VPM9_COLORCONTROL_KEY, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

TEST_F(VideoProcessDeviceTest, TheFirstDeviceCreatesTheSegmentThatAnotherProcessSees)
{
    removeSegment();
    DUZ2VideoProcess9_exc *vp = extension();
    ASSERT_TRUE(vp);
    ASSERT_NE(vp->overrideSegment, nullptr);
    const int id = shmget(VPM9_COLORCONTROL_KEY, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds state{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &state), 0);
    EXPECT_EQ(state.shm_segsz, 60u);
    EXPECT_EQ(state.shm_perm.mode & 0777, 0666u);
    vp->overrideSegment->hueWord = 77;

    // Another process finds the same words: zero, but for the one written here.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int other = shmget(VPM9_COLORCONTROL_KEY, 60, 0);
        auto *words = static_cast<const uint32_t *>(other >= 0 ? shmat(other, nullptr, SHM_RDONLY) : nullptr);
        bool ok = words && words != reinterpret_cast<void *>(-1);
        for (uint32_t i = 0; ok && i < 15; ++i)
            ok = words[i] == (i == 3 ? 77u : 0u);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Stereo comes from the segment's words only for the stereo-progressive GUID object
// itself; one flag at most.
TEST_F(VideoProcessDeviceTest, StereoFollowsTheSegmentAndTheGuidObject)
{
    ASSERT_TRUE(extension());  // the segment exists from here on
    VPM9_COLORCONTROL_SHM *shm = segment();
    ASSERT_TRUE(shm);
    const KQG_GUID copy = DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT;
    struct Case {
        const char *name;
        uint32_t output, a, b, c;
        const KQG_GUID *guid;
        uint32_t enabled, flags;
    } cases[] = {
        {"flag A wins", 1, 1, 1, 1, &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, 1, 0x01},
        {"flag B", 1, 0, 1, 1, &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, 1, 0x40},
        {"flag C", 1, 0, 0, 1, &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, 1, 0x80},
        {"no flag", 1, 0, 0, 0, &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, 1, 0},
        {"output off", 0, 1, 0, 0, &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, 0, 0},
        {"an equal copy of the GUID", 1, 1, 0, 0, &copy, 0, 0},
        {"another GUID", 1, 1, 0, 0, &DXVADDI_VideoProcProgressiveDevice, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        shm->stereoOutput = c.output;
        shm->stereoFlagA = c.a;
        shm->stereoFlagB = c.b;
        shm->stereoFlagC = c.c;
        DUZ2VideoProcess9_exc *vp = extension(c.guid);
        ASSERT_TRUE(vp);
        EXPECT_EQ(vp->stereoEnabled, c.enabled);
        EXPECT_EQ(vp->stereoFlags, c.flags);
        destroyDevice(vp);
    }
    *shm = VPM9_COLORCONTROL_SHM{};
}

// A stereo target is replaced by its companion, made once: twice the 64-row-aligned
// height and a gap, the stereo words in the target's first record.
TEST_F(VideoProcessDeviceTest, AStereoTargetGetsItsCompanion)
{
    ASSERT_TRUE(extension());
    VPM9_COLORCONTROL_SHM *shm = segment();
    ASSERT_TRUE(shm);
    shm->stereoOutput = 1;
    shm->stereoFlagB = 1;
    DUZ2VideoProcess9_exc *vp = extension(&DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT);
    *shm = VPM9_COLORCONTROL_SHM{};
    D3D9DRV_RESOURCE *rt = target(64, 40, 2);
    ASSERT_TRUE(vp && rt);
    ASSERT_EQ(setTarget(vp, rt, 1), 0);
    const RM_VIDEO_RECORD_EXC &first = rt->resource.videoInfo[0];
    EXPECT_EQ(first.stereo, 1u);
    EXPECT_EQ(first.stereoMode, 0x40u);
    ASSERT_NE(first.stereoCompanion, nullptr);
    EXPECT_EQ(vp->renderTarget, first.stereoCompanion);
    EXPECT_EQ(first.stereoCompanion->height, 2u * 64 + 128);
    EXPECT_EQ(first.stereoCompanion->width, 64u);
    EXPECT_EQ(first.stereoCompanion->subresourceCount, 2u);
    RM_RESOURCE_EXC *companion = first.stereoCompanion;
    ASSERT_EQ(setTarget(vp, rt, 0), 0);
    EXPECT_EQ(first.stereoCompanion, companion) << "made once per target";
}

// The trace: one line per creation step, and a target named again writes no line.
TEST_F(VideoProcessDeviceTest, TheTraceNamesEachTargetOnce)
{
    kqgtest::TempDir dir;
    kqgtest::ScopedWorkingDirectory in(dir.path());
    server()->options.KQGDW_VIDEO_DXVATrace = 1;
    DUZ2VideoProcess9_exc *vp = extension();
    D3D9DRV_RESOURCE *rt = create(kXrgb, kRenderTarget, 64, 32, 2);
    ASSERT_TRUE(vp && rt);
    ASSERT_EQ(setTarget(vp, rt, 0), 0);
    ASSERT_EQ(setTarget(vp, rt, 0), 0);
    ASSERT_EQ(setTarget(vp, rt, 1), 0);
    destroyDevice(vp);
    const std::string log = kqgtest::ReadFile(dir.File("c:\\kqdxva.log"));
    EXPECT_EQ(log.find("****** VideoProcessExtensionDevice::Creating... ****** \r\n"), 0u);
    size_t lines = 0;
    for (size_t at = log.find("VideoProc SetRT: 0x"); at != std::string::npos;
         at = log.find("VideoProc SetRT: 0x", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_NE(log.find("[1], D3DDDIFormat=0x00000016, Width=64, Height=32\r\n"), std::string::npos) << log;
    const std::string tail = "****** VideoProcessDevice::Destroy ****** \r\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST_F(VideoProcessDeviceTest, DestroyLeavesTheDriverInactive)
{
    DUZ2VideoProcess9_exc *vp = extension();
    D3D9DRV_RESOURCE *src = target();
    D3D9DRV_RESOURCE *rt = create(kXrgb, kRenderTarget, 64, 32);
    ASSERT_TRUE(vp && src && rt);
    ASSERT_EQ(setTarget(vp, rt), 0);
    RenderCall call;
    call.source = src;
    ASSERT_EQ(render(vp, call), 0);
    VPM9_COLORCONTROL_SHM *shm = segment();
    ASSERT_TRUE(shm);
    EXPECT_EQ(shm->driverActive, 1u);
    destroyDevice(vp);
    EXPECT_EQ(shm->driverActive, 0u);
}

// The DXVA device: its mode by GUID, its working size rounded to 16 while the pool keeps
// the given size; an unknown mode is refused and nothing stays.
TEST_F(VideoProcessDeviceTest, DxvaDevicesTakeTheirModeAndRoundTheirSize)
{
    const struct {
        const KQG_GUID *guid;
        VPM9_PROCESSMODE_EXC mode;
    } modes[] = {
        {&DXVADDI_VideoProcProgressiveDevice, VPM9_PROCESS_PROGRESSIVE},
        {&DXVADDI_VideoProcBobDevice, VPM9_PROCESS_BOB},
        {&KQ_DeinterlaceMedianDevice, VPM9_PROCESS_MEDIAN},
        {&KQ_VideoAutoTestDevice, VPM9_PROCESS_AUTOTEST},
        {&DXVADDI_VideoProcKQEncodeDevice, VPM9_PROCESS_ENCODE},
    };
    for (const auto &m : modes) {
        DUZ2VideoProcess9_exc *vp = nullptr;
        ASSERT_EQ(createDxva(m.guid, 1918, 1080, &vp), 0);
        ASSERT_TRUE(vp);
        EXPECT_EQ(vp->processMode, m.mode);
        EXPECT_EQ(vp->sampleWidth, 1920u);
        EXPECT_EQ(vp->sampleHeight, 1088u);
        EXPECT_EQ(vp->tempPool.width, 1918u);
        EXPECT_EQ(vp->tempPool.height, 1080u);
        EXPECT_EQ(vp->chipDevice, device());
        EXPECT_EQ(vp->overrideSegment, nullptr);
        destroyDevice(vp);
    }
    const size_t allocations = kqg_emu_allocation_count();
    DUZ2VideoProcess9_exc *vp = nullptr;
    EXPECT_EQ(createDxva(&DXVADDI_ModeH264_E, 64, 32, &vp), DUZ2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(createDxva(nullptr, 64, 32, &vp), DUZ2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
}

// A creation that fails at any step, host memory or a kernel allocation, returns its
// failure without a device and leaves no allocation behind.
TEST_F(VideoProcessDeviceTest, ACreationFailingAtAnyStepLeavesNothing)
{
    const size_t allocations = kqg_emu_allocation_count();
    for (unsigned step = 0; step < 8; ++step) {
        SCOPED_TRACE(step);
        for (bool dxva : {false, true}) {
            coretest::failHostAllocationAfter(step + 1);  // the slot's record comes first
            DUZ2VideoProcess9_exc *vp = nullptr;
            const long status = dxva ? createDxva(&DXVADDI_VideoProcBobDevice, 64, 32, &vp)
                                     : createExtension(&DXVADDI_VideoProcProgressiveDevice, &vp);
            coretest::stopHostAllocationFailures();
            if (status == 0) {
                ASSERT_TRUE(vp);
                destroyDevice(vp);
            } else {
                EXPECT_EQ(vp, nullptr);
                EXPECT_LT(status, 0);
            }
            EXPECT_EQ(kqg_emu_allocation_count(), allocations);
        }
    }
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xC0000017, 1);
    DUZ2VideoProcess9_exc *vp = nullptr;
    EXPECT_LT(createExtension(&DXVADDI_VideoProcProgressiveDevice, &vp), 0) << "a work allocation refused";
    EXPECT_EQ(vp, nullptr);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
}

}  // namespace
}  // namespace decodetest
