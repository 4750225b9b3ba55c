// Pictures the translators refuse: what the application hands over does not fit the slice
// table, its buffers or the bitstream buffer. Each answers 18 before anything executes,
// with the bitstream buffer given back; and a failed execution is EndPicture's answer.
#include <gtest/gtest.h>
#include <va/va.h>

#include <functional>
#include <vector>

#include "translate_fixture.h"

namespace {

using namespace vatest;
using kqgtest::ChipOp;

// Both references are set explicitly because the zeroed struct would hold 0, which is a different
// value from VA_INVALID_SURFACE. Structure 3 is a whole frame, not a single field.
VAPictureParameterBufferMPEG2 mpeg2Picture()
{
    VAPictureParameterBufferMPEG2 pic{};
    pic.forward_reference_picture = pic.backward_reference_picture = VA_INVALID_SURFACE;
    pic.picture_coding_extension.bits.picture_structure = 3;
    return pic;
}

// Zeroing alone would leave each reference entry with picture id 0, so every entry is marked as
// holding no surface.
VAPictureParameterBufferH264 h264Picture()
{
    VAPictureParameterBufferH264 pic{};
    for (VAPictureH264 &ref : pic.ReferenceFrames)
        ref.picture_id = VA_INVALID_SURFACE;
    return pic;
}

// Slice i starts at byte i, so neighbours overlap and n slices end at byte n - 1 + size. Five of
// 100 end at 104, inside 110 bytes of data; two of 60 end at 61, one past a 60-byte buffer.
template <typename Slice>
std::vector<Slice> slices(size_t n, uint32_t size)
{
    std::vector<Slice> list(n);
    for (size_t i = 0; i < n; ++i) {
        list[i].slice_data_offset = static_cast<uint32_t>(i);
        list[i].slice_data_size = size;
    }
    return list;
}

class VaRefusalTest : public VaTranslateTest {
protected:
    // Slice sizes and dataBytes are independent, so a caller can describe slices that run past the
    // data. Each call opens its own context.
    VAStatus mpeg2(std::vector<VASliceParameterBufferMPEG2> slice, size_t dataBytes)
    {
        const VAContextID id = open(VAProfileMPEG2Main, 720, 576);
        return decode(id, {buffer(id, VAPictureParameterBufferType, mpeg2Picture()),
                           buffer(id, VASliceParameterBufferType, slice),
                           bytes(id, VASliceDataBufferType, std::vector<uint8_t>(dataBytes, 1))});
    }
    // One slice parameter buffer is followed by dataBuffers equal data buffers, so 2 leaves a data
    // buffer without slice parameters.
    VAStatus h264(std::vector<VASliceParameterBufferH264> slice, size_t dataBytes, int dataBuffers = 1)
    {
        const VAContextID id = open(VAProfileH264High, 352, 288);
        std::vector<VABufferID> list = {buffer(id, VAPictureParameterBufferType, h264Picture()),
                                        buffer(id, VASliceParameterBufferType, slice)};
        for (int i = 0; i < dataBuffers; ++i)
            list.push_back(bytes(id, VASliceDataBufferType, std::vector<uint8_t>(dataBytes, 1)));
        return decode(id, list);
    }
};

TEST_F(VaRefusalTest, PicturesThatDoNotFitAnswer18WithNothingExecutedAndTheBufferUnlocked)
{
    struct Case {
        const char *name;
        std::function<VAStatus()> submit;
    };
    // The lambdas only describe the submissions; none runs until the loop, after the bitstream
    // size is set. Mpeg2Oversize lies wholly inside its data, but 600 bytes exceed the 512. The
    // slices of H264Oversize add up to 500 and are still expected to be refused.
    const Case cases[] = {
        {"Mpeg2SliceTableFull", [this] { return mpeg2(slices<VASliceParameterBufferMPEG2>(1025, 1), 1100); }},
        {"H264SliceTableFull", [this] { return h264(slices<VASliceParameterBufferH264>(1025, 1), 1100); }},
        {"Mpeg2Oversize", [this] { return mpeg2(slices<VASliceParameterBufferMPEG2>(1, 600), 600); }},
        {"H264Oversize", [this] { return h264(slices<VASliceParameterBufferH264>(5, 100), 110); }},
        {"Mpeg2OutsideTheData", [this] { return mpeg2(slices<VASliceParameterBufferMPEG2>(2, 60), 60); }},
        {"H264OutsideItsBuffer", [this] { return h264(slices<VASliceParameterBufferH264>(2, 60), 60); }},
        {"H264SplitSlice",
         [this] {
             // The 8 bytes fit the data exactly, so the flag, which says that the slice continues
             // elsewhere, is all that sets this picture apart.
             auto list = slices<VASliceParameterBufferH264>(1, 8);
             list[0].slice_data_flag = VA_SLICE_DATA_FLAG_BEGIN;
             return h264(list, 8);
         }},
        {"H264UnpairedData", [this] { return h264(slices<VASliceParameterBufferH264>(1, 8), 8, 2); }},
        {"Vp8Above2MiB",
         [this] {
             // The two data buffers hold 2097052 and 101 bytes, together 2097153: one more than 2
             // MiB, though each alone is below it.
             const VAContextID id = open(KQG_PROFILE_VP8, 352, 288);
             return decode(id, {bytes(id, VAPictureParameterBufferType, std::vector<uint8_t>(28, 0)),
                                  bytes(id, VASliceDataBufferType, std::vector<uint8_t>((2u << 20) - 100, 1)),
                                  bytes(id, VASliceDataBufferType, std::vector<uint8_t>(101, 1))});
         }},
        {"AvsWithoutMatrix",
         [this] {
             // Only picture parameters and data are submitted, with no matrix buffer; the 10 data
             // bytes are far below the bitstream size.
             const VAContextID id = open(KQG_PROFILE_AVS, 352, 288);
             return decode(id, {bytes(id, VAPictureParameterBufferType, std::vector<uint8_t>(25, 0)),
                                  bytes(id, VASliceDataBufferType, std::vector<uint8_t>(10, 1))});
         }},
    };
    // The bitstream buffer holds 512 bytes.
    chip_.bitstreamSize = 512;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.submit(), VA_STATUS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(chip_.count(ChipOp::DecodeExecute), 0u);
        // Locks and unlocks are entries of one list, told apart by the lock bit, so both are
        // counted from it.
        size_t locks = 0, unlocks = 0;
        for (const _LockBITS &lock : chip_.bitstreamLocks)
            ++(lock.lock ? locks : unlocks);
        EXPECT_EQ(locks, unlocks);
    }
    // Without this, equal counts of zero would also satisfy the balance check above.
    EXPECT_GT(chip_.bitstreamLocks.size(), 0u) << "the oversize pictures were locked and given back";
}

TEST_F(VaRefusalTest, AFailedExecutionIsEndPicturesAnswerAfterTheFrameEnds)
{
    // The cast to int32_t makes the first answer negative; a 64-bit long would otherwise hold it
    // as a positive number.
    const struct {
        long answer;
        VAStatus status;
    } cases[] = {{static_cast<int32_t>(0x80000002u), VA_STATUS_ERROR_ALLOCATION_FAILED},
                 {kqgtest::kChipBadArgument, VA_STATUS_ERROR_OPERATION_FAILED},
                 {0, VA_STATUS_SUCCESS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        // The row with 0 injects nothing, and its success also shows that the earlier failures do
        // not linger.
        if (c.answer)
            chip_.FailNext(ChipOp::DecodeExecute, c.answer);
        // Taken before submitting, because the record grows across the rows.
        const size_t ends = chip_.endFrames.size();
        EXPECT_EQ(mpeg2(slices<VASliceParameterBufferMPEG2>(1, 8), 8), c.status);
        EXPECT_EQ(chip_.endFrames.size(), ends + 1);
    }
    // A refused render target ends the picture before anything executes.
    chip_.FailNext(ChipOp::SetDecodeRenderTarget, kqgtest::kChipBadArgument);
    EXPECT_EQ(mpeg2(slices<VASliceParameterBufferMPEG2>(1, 8), 8), VA_STATUS_ERROR_OPERATION_FAILED);
    // The three executions are those of the loop, failed ones included; the refused target added
    // none.
    EXPECT_EQ(chip_.count(ChipOp::DecodeExecute), 3u);
}

}  // namespace
