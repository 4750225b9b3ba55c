// H.264 pictures made by hand for the VCP path's tests: a 64x32 picture (4 x 2
// macroblocks) of short slices, and a decoder of that size with a 17-picture tiled target.
#pragma once

#include <cstring>
#include <vector>

#include "decode_fixture.h"
#include "support/video_stream.h"

namespace decodetest {

// Slices each 512 bytes after the last.
struct Picture {
    DXVA_PicParams_H264 pp{};
    DXVA_Qmatrix_H264 lists{};
    std::vector<uint8_t> slices;  // the slice-control buffer
    std::vector<uint8_t> bits;

    explicit Picture(uint32_t count = 1, uint32_t bytes = 100, uint32_t stride = 10)
        : slices(count * stride), bits(count * 512, 0x5A)
    {
        pp.wFrameWidthInMbsMinus1 = 3;
        pp.wFrameHeightInMbsMinus1 = 1;
        pp.wBitFields = DXVA_H264_FRAME_MBS_ONLY;
        memset(pp.RefFrameList, 0xFF, sizeof pp.RefFrameList);
        for (uint32_t s = 0; s < count; ++s) {
            const uint32_t record[2] = {s * 512, bytes};
            memcpy(&slices[s * stride], record, sizeof record);
        }
        for (uint32_t i = 0; i < sizeof lists; ++i)
            reinterpret_cast<uint8_t *>(&lists)[i] = static_cast<uint8_t>(i);
    }
};

// A picture the H.264 paths refuse, made from a valid one; decoded with null reference
// surfaces when nullSurfaces.
struct RefusedPicture {
    const char *name;
    void (*change)(Picture &);
    bool nullSurfaces;
};

// An engine's own refused pictures and those both engines refuse on a 64x32 device and
// target.
inline std::vector<RefusedPicture> refusedPictures(std::vector<RefusedPicture> own)
{
    own.insert(own.end(), {
        {"a reference without surface", [](Picture &p) { p.pp.RefFrameList[0].bPicEntry = 1; }, true},
        {"a picture wider than the device", [](Picture &p) { p.pp.wFrameWidthInMbsMinus1 = 4; }, false},
        {"a bitstream larger than the ring entry", [](Picture &p) { p.bits.resize(64 * 32 + 1); }, false},
        {"a slice beyond the bitstream", [](Picture &p) { p.bits.resize(99); }, false},
        {"no slices", [](Picture &p) { p.slices.clear(); }, false},
        {"slice records that are not whole", [](Picture &p) { p.slices.push_back(0); }, false},
        {"log2_max_frame_num_minus4 above 12", [](Picture &p) { p.pp.log2_max_frame_num_minus4 = 60; }, false},
    });
    return own;
}

class H264VcpTest : public DecodeDeviceTest {
protected:
    void SetUp() override
    {
        DecodeDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        decoder_ = decoder(DXVADDI_ModeH264_E);
        ASSERT_TRUE(decoder_);
        target_ = target(64, 32, 17);
        ASSERT_TRUE(target_);
    }

    // Decodes the picture into `index` with every reference surface the target (null
    // surfaces give null entries): its status; the submissions in *sent.
    long decode(Picture &p, uint32_t index = 0, bool withLists = true,
                std::vector<kqgtest::RecordedSubmission> *sent = nullptr, bool nullSurfaces = false)
    {
        EXPECT_EQ(setTarget(decoder_, target_, index), 0);
        _DXVA_PicParams_Surface surfaces[DUZ2_REF_SURFACES_DECODE];
        for (auto &surface : surfaces)
            surface = {nullSurfaces ? nullptr : target_, 0};
        _SETSURFACES set{decoder_, surfaces};
        EXPECT_EQ(device()->SetCodecSurfaces(&set), 0);
        p.pp.CurrPic.bPicEntry = static_cast<uint8_t>(index);
        std::vector<DXVADDI_DECODEBUFFERDESC> buffers = {
            hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
            hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), static_cast<uint32_t>(p.slices.size())),
            hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), static_cast<uint32_t>(p.bits.size()))};
        if (withLists)
            buffers.push_back(hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &p.lists, sizeof p.lists));
        const size_t before = kqg_emu_submission_count();
        const long status = execute(decoder_, buffers);
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // Replaces the decoder by one made for long slice records, on the same engine (the
    // destruction tells the kernel the decoder is gone, which clears its CnM flag).
    void useLongSlices()
    {
        const bool cnm = decoder_->cnmContextH264 != nullptr;
        destroyDecoder(decoder_);
        kqg_emu_set_hyper_decode(1, cnm);
        ASSERT_EQ(createDecoder(DXVADDI_ModeH264_E, &decoder_, 64, 32, DXVADDI_BITSTREAM_RAW_LONG_SLICES), 0);
        ASSERT_EQ(decoder_->cnmContextH264 != nullptr, cnm);
    }

    std::vector<kqgtest::VideoCommand> commands(Picture &p)
    {
        std::vector<kqgtest::RecordedSubmission> sent;
        EXPECT_EQ(decode(p, 0, true, &sent), 0);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::vector<kqgtest::VideoCommand>{} : kqgtest::decodeVideoStream(sent.back());
    }

    // Decodes a picture, gives its slice records back, then executes its parameters and
    // bitstream alone: the second execute's status, its submissions in *sent.
    long decodeThenExecuteWithoutSlices(std::vector<kqgtest::RecordedSubmission> *sent)
    {
        Picture p;
        EXPECT_EQ(decode(p), 0);
        std::vector<uint8_t>().swap(p.slices);
        return executeWithoutSlices(decoder_, &p.pp, sizeof p.pp, p.bits, sent);
    }

    const uint32_t *record(uint32_t r) const
    {
        return reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->h264CommandBuffer)) + 256 * r;
    }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

}  // namespace decodetest
