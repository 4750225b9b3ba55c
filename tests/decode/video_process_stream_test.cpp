// Decoded interlaced pictures of real streams through the render: each H.264 MBAFF
// picture, decoded on the VCP path, rendered twice gives its two fields in the stream's
// field order, and the first pass waits for the value the picture's decode signalled.
#include <gtest/gtest.h>

#include <string>

#include "video_process_fixture.h"

namespace decodetest {
namespace {

using kqgtest::H264FeedPicture;
using kqgtest::VideoCommand;

constexpr uint32_t kVideoProcessSurfaces = 18;
constexpr uint32_t kFilmDetectCode = 0x0A;

struct InterlacedStream {
    const char *name;
    uint32_t fieldMode;  // 1 top field first, 2 bottom field first
    uint32_t firstCode, secondCode;
};

class VideoProcessStreamTest : public VideoProcessTest {
protected:
    // The field code of the render's deinterlace pass and whether the render waited for
    // the sync object of the picture's allocation at `value`.
    void renderField(DUZ2VideoProcess9_exc *vp, const RenderCall &call, const MM_ALLOCATION_EXC *picture,
                     uint32_t *code, bool *waited)
    {
        const size_t first = kqg_emu_submission_count();
        const size_t waits = kqg_emu_sync_wait_count();
        ASSERT_EQ(render(vp, call), 0);
        const auto submissions = commandsSince(first);
        uint32_t field = 0;
        *code = 0;
        for (size_t n = 0; registerValue(submissions, 0x68C8, n, &field); ++n)
            if (field >> 24 != kFilmDetectCode)
                *code = field >> 24;
        const uint32_t handle = picture->waitHandle, value = picture->useCount;
        *waited = false;
        for (size_t i = waits; i < kqg_emu_sync_wait_count(); ++i) {
            kqg_emu_sync_wait wait{};
            ASSERT_EQ(kqg_emu_get_sync_wait(i, &wait), 0);
            *waited |= wait.handle == handle && wait.value + 1 == value;
        }
    }
};

TEST_F(VideoProcessStreamTest, MbaffPicturesGiveTheirFieldsInStreamOrder)
{
    const InterlacedStream streams[] = {
        {"h264_352x288_mbaff_tff", 1, 0x0E, 0x0F},
        {"h264_352x288_mbaff_bff", 2, 0x0F, 0x0E},
    };
    for (const InterlacedStream &s : streams) {
        SCOPED_TRACE(s.name);
        DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_E, 352, 288);
        D3D9DRV_RESOURCE *pictures = target(352, 288, kVideoProcessSurfaces);
        D3D9DRV_RESOURCE *rt = create(kXrgb, kRenderTarget, 352, 288);
        DUZ2VideoProcess9_exc *vp = extension();
        ASSERT_TRUE(decode && pictures && rt && vp);
        ASSERT_EQ(setTarget(vp, rt), 0);
        const std::string path = std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + s.name + ".264";
        kqgtest::H264Feeder feeder(kqgtest::readStream(path), kVideoProcessSurfaces);
        H264FeedPicture picture;
        uint32_t count = 0;
        while (feeder.next(&picture)) {
            SCOPED_TRACE("picture " + std::to_string(count++));
            ASSERT_EQ(prepareFeedPicture(decode, pictures, picture), 0);
            ASSERT_EQ(executeFeedPicture(decode, picture), 0);
            // What the decode signalled: the picture's counter as the decode left it.
            const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&pictures->resource, picture.surface);
            const uint32_t signalled = own->useCount;
            RenderCall call;
            call.source = pictures;
            call.sourceSub = picture.surface;
            call.fieldMode = s.fieldMode;
            call.targetRect = call.srcRect = call.dstRect = {0, 0, 352, 288};
            uint32_t codes[2] = {};
            bool waited[2] = {};
            renderField(vp, call, own, &codes[0], &waited[0]);
            renderField(vp, call, own, &codes[1], &waited[1]);
            EXPECT_EQ(codes[0], s.firstCode);
            EXPECT_EQ(codes[1], s.secondCode);
            EXPECT_TRUE(waited[0]) << "the first pass waits for the decode's value " << signalled;
        }
        ASSERT_EQ(feeder.error(), "");
        EXPECT_EQ(count, 16u);
        destroyDevice(vp);
        destroyDecoder(decode);
    }
}

}  // namespace
}  // namespace decodetest
