/*
 * Wraps the driver's device calls for the tests: each helper fills a zeroed argument structure,
 * makes the call on the chip device and hands back its status or the handle. Every device made
 * here is recorded in one list; an early destroy takes it off, and tear-down destroys what is
 * left. The segment is attached on first use and kept until tear-down. The last functions turn
 * submissions recorded since a given count into decoded commands, then search those for run words
 * or register writes.
 */
#include "video_process_fixture.h"

#include <sys/shm.h>

#include <algorithm>

namespace decodetest {

DXVADDI_VIDEOSAMPLE sample(D3D9DRV_RESOURCE *resource, uint32_t sub, RECT src, RECT dst)
{
    DXVADDI_VIDEOSAMPLE s{};
    s.SrcResource = resource;
    s.SrcSubResourceIndex = sub;
    s.SrcRect = src;
    s.DstRect = dst;
    return s;
}

void VideoProcessTest::TearDown()
{
    // Devices go before the base tear-down, since destroying them still needs the chip device.
    for (DUZ2VideoProcess9_exc *device : devices_)
        EXPECT_EQ(this->device()->DestroyExtensionDevice(device), 0);
    devices_.clear();
    // This only detaches: the segment and its words outlive the test, so a test that changes them
    // has to zero them itself.
    if (segment_)
        shmdt(segment_);
    DecodeDeviceTest::TearDown();
}

void ExtensionDeviceTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(VideoProcessTest::SetUp());
    // A skip in the base set-up returns from that function only, so it has to be checked again
    // here.
    if (IsSkipped())
        return;
    vp_ = extension();
    ASSERT_TRUE(vp_);
}

long VideoProcessTest::createExtension(const KQG_GUID *guid, DUZ2VideoProcess9_exc **ppDevice)
{
    D3DDDIARG_CREATEEXTENSIONDEVICE create{};
    create.pGuid = guid;
    create.hExtension = reinterpret_cast<void *>(0x1);  // the slot clears it first
    const long status = device()->CreateExtensionDevice(&create);
    *ppDevice = static_cast<DUZ2VideoProcess9_exc *>(create.hExtension);
    // The handle decides, not the status: any device handed out is destroyed at tear-down, even if
    // the call reported a failure.
    if (*ppDevice)
        devices_.push_back(*ppDevice);
    return status;
}

DUZ2VideoProcess9_exc *VideoProcessTest::extension(const KQG_GUID *guid)
{
    DUZ2VideoProcess9_exc *made = nullptr;
    EXPECT_EQ(createExtension(guid, &made), 0);
    return made;
}

long VideoProcessTest::createDxva(const KQG_GUID *guid, uint32_t width, uint32_t height,
                                  DUZ2VideoProcess9_exc **ppDevice)
{
    D3DDDIARG_CREATEVIDEOPROCESSDEVICE create{};
    create.pVideoProcGuid = guid;
    create.VideoDesc.SampleWidth = width;
    create.VideoDesc.SampleHeight = height;
    create.hVideoProcess = reinterpret_cast<void *>(0x1);
    const long status = device()->CreateVideoProcessDevice(&create);
    *ppDevice = static_cast<DUZ2VideoProcess9_exc *>(create.hVideoProcess);
    if (*ppDevice)
        devices_.push_back(*ppDevice);
    return status;
}

void VideoProcessTest::destroyDevice(DUZ2VideoProcess9_exc *device)
{
    // Off the list first, or tear-down would destroy the same device again.
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    EXPECT_EQ(this->device()->DestroyExtensionDevice(device), 0);
}

long VideoProcessTest::setTarget(DUZ2VideoProcess9_exc *device, D3D9DRV_RESOURCE *target, uint32_t sub)
{
    D3DDDIARG_SETVIDEOPROCESSRENDERTARGET args{device, target, sub};
    return this->device()->SetVideoProcessRenderTarget(&args);
}

long VideoProcessTest::render(DUZ2VideoProcess9_exc *device, const RenderCall &call)
{
    DXVADDI_VIDEOSAMPLE source = sample(call.source, call.sourceSub, call.srcRect, call.dstRect);
    VPM9_FILTER_PARAM_EXC filters = call.filters;
    VPM9_VPPEXECUTE_ARG_EXC params{};
    params.targetRect = call.targetRect;
    params.referenceCount = static_cast<uint32_t>(call.references.size());
    params.referenceSamples = call.references.empty() ? nullptr : call.references.data();
    params.sourceSample = call.source ? &source : nullptr;
    params.blendCount = call.blendCount;
    params.blendSamples = call.blends.empty() ? nullptr : call.blends.data();
    params.filterParams = &filters;
    params.fieldMode = call.fieldMode;
    // The arguments form a chain of pointers to locals, from execute through input and params to
    // source and filters, valid only until this function returns.
    DXVADDI_PRIVATEDATA input{&params, sizeof(params)};
    D3DDDIARG_EXTENSIONEXECUTE execute{};
    execute.hExtension = device;
    execute.Function = call.function;
    execute.pPrivateInput = &input;
    return this->device()->ExtensionExecute(&execute);
}

VPM9_COLORCONTROL_SHM *VideoProcessTest::segment()
{
    if (segment_)
        return segment_;
    // Flags of 0 never create the segment, and a segment smaller than the structure fails here
    // too.
    const int id = shmget(VPM9_COLORCONTROL_KEY, sizeof(VPM9_COLORCONTROL_SHM), 0);
    if (id < 0)
        return nullptr;
    void *address = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null.
    if (address == reinterpret_cast<void *>(-1))
        return nullptr;
    segment_ = static_cast<VPM9_COLORCONTROL_SHM *>(address);
    return segment_;
}

std::vector<std::vector<kqgtest::VideoCommand>> VideoProcessTest::commandsSince(size_t first) const
{
    std::vector<std::vector<kqgtest::VideoCommand>> all;
    // A submission without commands still gets its own entry, so the result's size is the number
    // of submissions.
    for (const auto &s : submittedSince(first))
        all.push_back(kqgtest::decodeVideoStream(s));
    return all;
}

std::vector<uint32_t> runWords(const std::vector<std::vector<kqgtest::VideoCommand>> &submissions)
{
    std::vector<uint32_t> runs;
    for (const auto &commands : submissions)
        for (const auto &c : commands)
            if (c.kind == kqgtest::VideoCommandKind::VppRun)
                runs.push_back(c.words[0]);
    return runs;
}

bool registerValue(const std::vector<std::vector<kqgtest::VideoCommand>> &submissions, uint32_t reg,
                   size_t nth, uint32_t *value)
{
    // The countdown comes last in the condition, so only matching single writes use it up: with
    // nth 1 the first match lowers it to 0 and the second is returned.
    for (const auto &commands : submissions)
        for (const auto &c : commands)
            if (c.kind == kqgtest::VideoCommandKind::RegisterBurst && c.reg == reg && c.values.size() == 1 &&
                nth-- == 0) {
                *value = c.values[0];
                return true;
            }
    return false;
}

}  // namespace decodetest
