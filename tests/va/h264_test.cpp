// H.264 pictures as the decode device receives them: picture parameters with their
// reference list, scaling lists, short slice entries and the NAL units in the bitstream.
#include <gtest/gtest.h>
#include <va/va.h>

#include <numeric>
#include <vector>

#include "device/dxva_buffers.h"
#include "translate_fixture.h"

namespace {

using namespace vatest;

// An empty reference slot has to be marked explicitly: a zeroed VAPictureH264 would carry
// picture_id 0, which is not VA_INVALID_SURFACE, and no invalid flag.
VAPictureH264 noPicture()
{
    VAPictureH264 p{};
    p.picture_id = VA_INVALID_SURFACE;
    p.flags = VA_PICTURE_H264_INVALID;
    return p;
}

// Everything is zero except the picture ids and the flags of the empty reference slots, so a test
// sets only the fields it checks. The size and chroma format fields stay zero too, which means an
// expected value for either cannot have been copied from here.
VAPictureParameterBufferH264 h264Picture()
{
    VAPictureParameterBufferH264 pic{};
    pic.CurrPic.picture_id = VA_INVALID_SURFACE;
    for (VAPictureH264 &ref : pic.ReferenceFrames)
        ref = noPicture();
    return pic;
}

// Offset and size count bytes within the slice data buffer. All other fields are zero, so both
// active reference counts are zero unless a test sets them.
VASliceParameterBufferH264 h264Slice(uint32_t offset, uint32_t size)
{
    VASliceParameterBufferH264 slice{};
    slice.slice_data_offset = offset;
    slice.slice_data_size = size;
    return slice;
}

// The start code overwrites the first three bytes instead of being added, so the result is n bytes
// long either way. With startCode set, n must be at least 3.
std::vector<uint8_t> nal(size_t n, bool startCode, uint8_t fill)
{
    std::vector<uint8_t> bytes(n, fill);
    if (startCode)
        bytes[0] = 0, bytes[1] = 0, bytes[2] = 1;
    return bytes;
}

class H264Test : public VaTranslateTest {
protected:
    // Decodes a picture of one slice whose 8 bytes are the whole NAL unit, start code included.
    // Buffers passed in `more` go ahead of the picture parameters, slice and data; it is taken by
    // value, so appending leaves the caller's list alone.
    VAStatus picture(VAContextID id, const VAPictureParameterBufferH264 &pic,
                     std::vector<VABufferID> more = {})
    {
        more.push_back(buffer(id, VAPictureParameterBufferType, pic));
        more.push_back(buffer(id, VASliceParameterBufferType, h264Slice(0, 8)));
        more.push_back(bytes(id, VASliceDataBufferType, nal(8, true, 0x65)));
        return decode(id, more);
    }
};

TEST_F(H264Test, TheParametersCarryTheSizeTheFlagsAndTheSequence)
{
    const VAContextID id = open(VAProfileH264High, 1920, 1080);
    VAPictureParameterBufferH264 pic = h264Picture();
    pic.CurrPic.flags = VA_PICTURE_H264_BOTTOM_FIELD;
    pic.CurrPic.TopFieldOrderCnt = 6;
    pic.CurrPic.BottomFieldOrderCnt = 7;
    pic.num_ref_frames = 0;
    pic.frame_num = 9;
    pic.pic_init_qp_minus26 = -3;
    pic.chroma_qp_index_offset = -2;
    pic.bit_depth_luma_minus8 = 1;
    pic.seq_fields.bits.frame_mbs_only_flag = 0;
    // Set together with field_pic_flag below, so the first decode must leave the MBAFF bit 0x0002
    // clear; the second clears field_pic_flag and expects that bit.
    pic.seq_fields.bits.mb_adaptive_frame_field_flag = 1;
    pic.seq_fields.bits.log2_max_frame_num_minus4 = 5;
    pic.seq_fields.bits.pic_order_cnt_type = 2;
    pic.pic_fields.bits.field_pic_flag = 1;
    pic.pic_fields.bits.reference_pic_flag = 1;
    // This two-bit value starts at bit 9 of wBitFields, so 2 becomes 2 << 9 = 0x0400.
    pic.pic_fields.bits.weighted_bipred_idc = 2;
    pic.pic_fields.bits.transform_8x8_mode_flag = 1;
    pic.pic_fields.bits.entropy_coding_mode_flag = 1;
    ASSERT_EQ(picture(id, pic), VA_STATUS_SUCCESS);
    ASSERT_EQ(entry(kPictureParameters)->DataSize, 1040u);
    const auto pp = hostRecord<_DXVA_PicParams_H264>(kPictureParameters);
    // Macroblocks are 16 pixels: 1920 / 16 - 1 = 119. The height rounds up, as 1080 / 16 = 67.5
    // gives 68 rows, hence 67 on the next line.
    EXPECT_EQ(pp.wFrameWidthInMbsMinus1, 119);
    EXPECT_EQ(pp.wFrameHeightInMbsMinus1, 67);
    EXPECT_EQ(pp.CurrPic.bPicEntry, 0x80) << "index 0, bottom field";
    // Field picture (no MBAFF then), chroma 4:2:0, reference, bi-prediction 2, consecutive
    // macroblocks, 8x8 transform, 8x8 bi-prediction, intra (no reference frames).
    EXPECT_EQ(pp.wBitFields, 0x0001 | 0x0010 | 0x0040 | 0x0400 | 0x0800 | 0x2000 | 0x4000 | 0x8000);
    EXPECT_EQ(pp.CurrFieldOrderCnt[0], 6);
    EXPECT_EQ(pp.CurrFieldOrderCnt[1], 7);
    EXPECT_EQ(pp.frame_num, 9);
    EXPECT_EQ(pp.pic_init_qp_minus26, -3);
    EXPECT_EQ(pp.chroma_qp_index_offset, -2);
    EXPECT_EQ(pp.bit_depth_luma_minus8, 1);
    EXPECT_EQ(pp.ContinuationFlag, 1);
    EXPECT_EQ(pp.log2_max_frame_num_minus4, 5);
    EXPECT_EQ(pp.pic_order_cnt_type, 2);
    EXPECT_EQ(pp.entropy_coding_mode_flag, 1);

    // A frame of an MBAFF sequence with references is neither field nor intra.
    pic.pic_fields.bits.field_pic_flag = 0;
    // The reference list is still all empty slots, so losing the intra bit 0x8000 follows from
    // this count and not from the list.
    pic.num_ref_frames = 4;
    ASSERT_EQ(picture(id, pic), VA_STATUS_SUCCESS);
    EXPECT_EQ(hostRecord<_DXVA_PicParams_H264>(kPictureParameters).wBitFields,
              0x0002 | 0x0010 | 0x0040 | 0x0400 | 0x0800 | 0x2000 | 0x4000);
}

TEST_F(H264Test, ReferencesArePackedWithTheirCountsFramesAndFieldBits)
{
    const VAContextID id = open(VAProfileH264High, 352, 288);
    // The indices differ from the surfaces' places in the array and in the reference list, so a
    // matching entry can only have come from these records. They must be set before the decode.
    surfaceRecord(surfaces_[1])->subResourceIndex = 5;
    surfaceRecord(surfaces_[2])->subResourceIndex = 9;
    surfaceRecord(surfaces_[3])->subResourceIndex = 12;
    const auto reference = [](VASurfaceID surface, uint32_t flags, int top, int bottom, uint32_t frame) {
        VAPictureH264 p{};
        p.picture_id = surface;
        p.flags = flags;
        p.TopFieldOrderCnt = top;
        p.BottomFieldOrderCnt = bottom;
        p.frame_idx = frame;
        return p;
    };
    VAPictureParameterBufferH264 pic = h264Picture();
    pic.num_ref_frames = 4;
    // A, none, B, a surface that does not exist, C (top field only), D (long-term).
    pic.ReferenceFrames[0] = reference(surfaces_[1], VA_PICTURE_H264_SHORT_TERM_REFERENCE, 10, 11, 3);
    pic.ReferenceFrames[2] = reference(surfaces_[2], VA_PICTURE_H264_SHORT_TERM_REFERENCE, 20, 21, 4);
    pic.ReferenceFrames[3] = reference(0x4000777, VA_PICTURE_H264_SHORT_TERM_REFERENCE, 1, 1, 1);
    // Slot 4 lands in packed entry 2, because slots 1 and 3 drop out. Each entry owns two bits of
    // UsedForReferenceFlags, so this one sets just 0x1 << 4. It carries neither the short-term nor
    // the long-term flag and is still kept.
    pic.ReferenceFrames[4] = reference(surfaces_[3], VA_PICTURE_H264_TOP_FIELD, 30, 0, 5);
    // The same surface as slot 0: repeats are not merged, so index 5 appears twice, here with the
    // long-term bit as 0x85.
    pic.ReferenceFrames[5] = reference(surfaces_[1], VA_PICTURE_H264_LONG_TERM_REFERENCE, 40, 41, 2);
    ASSERT_EQ(picture(id, pic), VA_STATUS_SUCCESS);
    const auto pp = hostRecord<_DXVA_PicParams_H264>(kPictureParameters);
    const uint8_t list[] = {5, 9, 12, 0x80 | 5};
    const int32_t counts[][2] = {{10, 11}, {20, 21}, {30, 0}, {40, 41}};
    const uint16_t frames[] = {3, 4, 5, 2};
    // Goes through all 16 entries, since those past the packed four must read 0xff with zero order
    // counts and frame numbers.
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pp.RefFrameList[i].bPicEntry, i < 4 ? list[i] : 0xff);
        EXPECT_EQ(pp.FieldOrderCntList[i][0], i < 4 ? counts[i][0] : 0);
        EXPECT_EQ(pp.FieldOrderCntList[i][1], i < 4 ? counts[i][1] : 0);
        EXPECT_EQ(pp.FrameNumList[i], i < 4 ? frames[i] : 0);
    }
    // Frames set both bits; the top field alone sets only its own.
    EXPECT_EQ(pp.UsedForReferenceFlags, 0x3u | 0x3u << 2 | 0x1u << 4 | 0x3u << 6);
    EXPECT_EQ(pp.NonExistingFrameFlags, 0);

    // back() on an empty vector is undefined, so the test stops here if no surface set reached the
    // chip.
    ASSERT_FALSE(chip_.surfaceSets.empty());
    const auto &set = chip_.surfaceSets.back().entries;
    // The resources follow the same packed order as the list, with the repeated surface named
    // twice and null after the fourth.
    const VASurfaceID named[] = {surfaces_[1], surfaces_[2], surfaces_[3], surfaces_[1]};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(static_cast<void *>(set[i].pResource), i < 4 ? surfaceRecord(named[i])->pResource : nullptr) << i;
}

TEST_F(H264Test, SlicesAreNalUnitsEndingOn128ByteBoundaries)
{
    const VAContextID id = open(VAProfileH264High, 352, 288);
    VASliceParameterBufferH264 first = h264Slice(0, 100);
    VASliceParameterBufferH264 second = h264Slice(100, 100);
    // Only the second slice sets these counts, so finding 2 and 1 in the picture parameters shows
    // which slice they came from.
    second.num_ref_idx_l0_active_minus1 = 2;
    second.num_ref_idx_l1_active_minus1 = 1;
    std::vector<uint8_t> data = nal(100, true, 0x41);
    const std::vector<uint8_t> bare = nal(100, false, 0x42);
    data.insert(data.end(), bare.begin(), bare.end());
    ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, h264Picture()),
                          buffer(id, VASliceParameterBufferType,
                                 std::vector<VASliceParameterBufferH264>{first, second}),
                          bytes(id, VASliceDataBufferType, data)}),
              VA_STATUS_SUCCESS);
    ASSERT_EQ(entry(kSliceControl)->DataSize, 2 * sizeof(DXVA_Slice_H264_Short));
    const auto a = hostRecord<DXVA_Slice_H264_Short>(kSliceControl, 0);
    const auto b = hostRecord<DXVA_Slice_H264_Short>(kSliceControl, 1);
    EXPECT_EQ(a.BSNALunitDataLocation, 0u);
    EXPECT_EQ(a.SliceBytesInBuffer, 128u) << "with its own start code: what was written";
    EXPECT_EQ(b.BSNALunitDataLocation, 128u);
    EXPECT_EQ(b.SliceBytesInBuffer, 128u) << "a start code prepended";
    EXPECT_EQ(entry(kBitstream)->DataSize, 256u);
    EXPECT_EQ(a.BSNALunitDataLocation + a.SliceBytesInBuffer, b.BSNALunitDataLocation) << "back to back";

    // Zeros stand for the padding: the first slice fills bytes 0 to 99, the second 3 + 100 bytes
    // from 128 to 230, and the rest up to each 128-byte boundary stays zero.
    std::vector<uint8_t> expected(256, 0);
    std::copy(data.begin(), data.begin() + 100, expected.begin());
    expected[128] = 0, expected[129] = 0, expected[130] = 1;
    std::copy(bare.begin(), bare.end(), expected.begin() + 131);
    EXPECT_EQ(bitstream(id, 256), expected);

    const auto pp = hostRecord<_DXVA_PicParams_H264>(kPictureParameters);
    EXPECT_EQ(pp.num_ref_idx_l0_active_minus1, 2) << "from the last slice";
    EXPECT_EQ(pp.num_ref_idx_l1_active_minus1, 1);
}

TEST_F(H264Test, ScalingListsAreReadInZigZagOrderOrFlatWithoutAMatrix)
{
    const VAContextID id = open(VAProfileH264High, 352, 288);
    ASSERT_EQ(picture(id, h264Picture()), VA_STATUS_SUCCESS);
    // Six 4x4 lists and two 8x8 lists: 6 * 16 + 2 * 64 = 224 bytes, all 16 when no matrix is sent.
    ASSERT_EQ(entry(kInverseQuantization)->DataSize, 224u);
    EXPECT_EQ(host(kInverseQuantization), std::vector<uint8_t>(224, 16));

    VAIQMatrixBufferH264 matrix{};
    // Each value names its list and position: 4x4 list j holds j * 16 plus the position, 8x8 list
    // j holds 100 + j * 64 plus the position. The largest is 227, so nothing wraps in a byte.
    for (int j = 0; j < 6; ++j)
        std::iota(std::begin(matrix.ScalingList4x4[j]), std::end(matrix.ScalingList4x4[j]),
                  static_cast<uint8_t>(j * 16));
    for (int j = 0; j < 2; ++j)
        std::iota(std::begin(matrix.ScalingList8x8[j]), std::end(matrix.ScalingList8x8[j]),
                  static_cast<uint8_t>(100 + j * 64));
    ASSERT_EQ(picture(id, h264Picture(), {buffer(id, VAIQMatrixBufferType, matrix)}), VA_STATUS_SUCCESS);
    const auto lists = hostRecord<DXVA_Qmatrix_H264>(kInverseQuantization);
    // Entry k is the position in the source list that the k-th output value is read from.
    const uint8_t zigzag4[] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(lists.bScalingLists4x4[j][k], j * 16 + zigzag4[k]) << j << "," << k;
    // Pins the scan's direction with a plain number: the third value comes from the second row's
    // start, where a transposed scan would give 1.
    EXPECT_EQ(lists.bScalingLists4x4[0][2], 4);
    // The 8x8 scan begins 0, 1, 8, 16, 9, 2 and ends 62, 63.
    const int zigzag8Head[] = {0, 1, 8, 16, 9, 2};
    // List 1 starts at 100 + 64 = 164. The tail is checked on list 0, so both 8x8 lists are
    // covered.
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(lists.bScalingLists8x8[1][k], 164 + zigzag8Head[k]) << k;
    EXPECT_EQ(lists.bScalingLists8x8[0][62], 100 + 62);
    EXPECT_EQ(lists.bScalingLists8x8[0][63], 100 + 63);
}

}  // namespace
