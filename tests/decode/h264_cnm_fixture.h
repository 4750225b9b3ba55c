// H.264 pictures on the CnM engine for the tests: a decoder made with the CnM engine in
// use, and a reader of the register list a submission carries, taken from the command
// stream the kernel received.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "h264_vcp_fixture.h"

namespace decodetest {

// The (register, value) pairs of a submission's CnM list, with the patches of its words.
class CnmList {
public:
    explicit CnmList(const kqgtest::RecordedSubmission &submission);

    size_t size() const { return pairs_.size(); }
    std::pair<uint32_t, uint32_t> at(size_t k) const { return pairs_[k]; }
    // The position of the n-th pair of the register, or size() when there is none.
    size_t find(uint32_t reg, size_t nth = 0) const;
    // The value of the n-th pair of the register; fails the test without one.
    uint32_t value(uint32_t reg, size_t nth = 0) const;
    size_t count(uint32_t reg) const;
    // The patch of pair k's value, or null.
    const kqgtest::StreamPatch *patch(size_t k) const;
    size_t patchCount() const { return command_.patches.size(); }

private:
    std::vector<std::pair<uint32_t, uint32_t>> pairs_;
    kqgtest::VideoCommand command_;
};

class H264CnmTest : public H264VcpTest {
protected:
    void SetUp() override
    {
        DecodeDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        kqg_emu_set_hyper_decode(1, 1);
        decoder_ = decoder(DXVADDI_ModeH264_E);
        ASSERT_TRUE(decoder_ && decoder_->cnmContextH264);
        target_ = target(64, 32, 17);
        ASSERT_TRUE(target_);
    }

    // The lists of a picture that must decode.
    std::vector<CnmList> lists(Picture &p, uint32_t index = 0)
    {
        std::vector<kqgtest::RecordedSubmission> sent;
        EXPECT_EQ(decode(p, index, true, &sent), 0);
        std::vector<CnmList> lists;
        for (const kqgtest::RecordedSubmission &s : sent)
            lists.emplace_back(s);
        return lists;
    }
};

}  // namespace decodetest
