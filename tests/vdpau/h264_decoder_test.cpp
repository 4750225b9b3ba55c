// The H.264 and stereo H.264 decoders over the recording chip-device double: the picture
// parameters and references, the scaling lists, the MVC members, the slice entries of both
// slice modes (start codes without a host frame rate, buffer pairs with one) and the
// bitstream as handed on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/mpeg2_syntax.h"
#include "vdpau/VdpDecoderImpH264.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kqgtest::ChipOp;

constexpr VdpDecoderProfile kMvc = 26;  // stereo

// A frame picture with one reference frame in use and no reference given.
VdpPictureInfoH264 framePicture()
{
    VdpPictureInfoH264 info{};
    // A count of 0 would set the intra bit, 0x8000, in the flag word, which most tests expect to
    // be clear.
    info.num_ref_frames = 1;
    // Zeroing the structure is not enough: 0 is not the invalid handle, so an untouched entry
    // would name a surface.
    for (VdpReferenceFrameH264 &reference : info.referenceFrames)
        reference.surface = VDP_INVALID_HANDLE;
    return info;
}

// Also passed to the plain H.264 decoder: the H.264 information is the first member, so a pointer
// to the whole structure serves both. The stereo extension stays zero.
VdpPictureInfoH264MVC mvcPicture()
{
    VdpPictureInfoH264MVC info{};
    info.h264 = framePicture();
    return info;
}

// A NAL unit of a type and `payload` bytes behind a three-byte start code.
Bytes nal(uint8_t type, size_t payload)
{
    // The unit is 4 + payload bytes long, so nal(0x65, 20) takes 24. The 0x5a filler holds no
    // zeros and cannot form a start code by accident.
    Bytes bytes = {0, 0, 1, type};
    bytes.insert(bytes.end(), payload, 0x5a);
    return bytes;
}

// Concatenates the parts in order with nothing between them, so the expected offsets are plain
// sums of the part sizes.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The accessors read the buffers of the last picture handed on, by position: 0 picture parameters,
// 1 scaling lists, 2 slice entries, 3 bitstream. They must follow the render they are about, and a
// refused render leaves them showing the picture before it.
class H264DecoderTest : public vdputest::VdpauChipDoubleTest {
protected:
    // The H.264 picture parameters, or the part the stereo ones share with them.
    DXVA_PicParams_H264 parameters() { return lastRecord<DXVA_PicParams_H264>(0); }
    std::vector<DXVA_Slice_H264_Short> slices() { return lastRecords<DXVA_Slice_H264_Short>(2); }
    const Bytes &bitstream() { return last().data.at(3); }
    // A decoder of the profile with a target of its size.
    VdpDecoder decoder(VdpDecoderProfile profile = VDP_DECODER_PROFILE_H264_HIGH)
    {
        const VdpDecoder made = makeDecoder(352, 288, 4, nullptr, profile);
        // EXPECT_ rather than ASSERT_, which cannot be used in a function that returns a value.
        EXPECT_NE(made, 0u);
        return made;
    }
    VdpStatus renderH264(VdpDecoder decoder, VdpVideoSurface target, const VdpPictureInfoH264 &info,
                         const std::vector<Bytes> &buffers = {})
    {
        return renderPicture(decoder, target, &info, buffers);
    }
    // Surfaces holding decoded pictures, in slots 0, 1, ... (of either decoder: the
    // stereo picture information holds the H.264 one).
    std::vector<VdpVideoSurface> decodedSurfaces(VdpDecoder decoder, int count)
    {
        // Each surface becomes a known picture by being rendered to once, with no bitstream. On a
        // new decoder the first takes slot 0 and the second slot 1, the numbers the reference
        // tests expect.
        std::vector<VdpVideoSurface> surfaces;
        const VdpPictureInfoH264MVC info = mvcPicture();
        for (int i = 0; i < count; ++i) {
            surfaces.push_back(makeSurface(352, 288));
            EXPECT_EQ(renderPicture(decoder, surfaces.back(), &info, {}), VDP_STATUS_OK);
        }
        return surfaces;
    }
};

TEST_F(H264DecoderTest, PictureParametersCarryThePictureInformation)
{
    const VdpDecoder h264 = makeDecoder(1920, 1080, 4, nullptr, VDP_DECODER_PROFILE_H264_HIGH);
    VdpPictureInfoH264 info = framePicture();
    // The numeric fields mostly get values that differ, so that members exchanged by mistake show
    // up, and the signed ones are negative so that a lost sign does too.
    info.field_order_cnt[0] = 70;
    info.field_order_cnt[1] = -3;
    info.is_reference = 1;
    info.frame_num = 9;
    info.num_ref_frames = 4;
    info.constrained_intra_pred_flag = 1;
    info.weighted_pred_flag = 1;
    info.weighted_bipred_idc = 2;
    info.frame_mbs_only_flag = 1;
    info.transform_8x8_mode_flag = 1;
    info.chroma_qp_index_offset = -2;
    info.second_chroma_qp_index_offset = -3;
    info.pic_init_qp_minus26 = -5;
    info.num_ref_idx_l0_active_minus1 = 3;
    info.num_ref_idx_l1_active_minus1 = 1;
    info.log2_max_frame_num_minus4 = 5;
    info.pic_order_cnt_type = 1;
    info.log2_max_pic_order_cnt_lsb_minus4 = 2;
    info.delta_pic_order_always_zero_flag = 1;
    info.direct_8x8_inference_flag = 1;
    info.entropy_coding_mode_flag = 1;
    info.pic_order_present_flag = 1;
    info.deblocking_filter_control_present_flag = 1;
    info.redundant_pic_cnt_present_flag = 1;
    ASSERT_EQ(renderH264(h264, makeSurface(1920, 1080), info), VDP_STATUS_OK);

    const DXVA_PicParams_H264 p = parameters();
    // 1920 pixels are 120 macroblocks; 1080 are 67.5, rounded up to 68. Both are stored less one.
    // The unary plus passes a promoted copy, so byte members print as numbers and no reference to
    // the member itself is taken.
    EXPECT_EQ(+p.wFrameWidthInMbsMinus1, 119);
    EXPECT_EQ(+p.wFrameHeightInMbsMinus1, 67);
    EXPECT_EQ(+p.CurrPic.bPicEntry, 0);
    EXPECT_EQ(+p.num_ref_frames, 4);
    // Field, MBAFF and intra clear; chroma 4:2:0, reference, constrained intra, weighted
    // prediction, bi-prediction 2, consecutive macroblocks, frame macroblocks only, 8x8
    // transform and the 8x8 bi-prediction minimum set.
    EXPECT_EQ(+p.wBitFields, 0x10 | 0x40 | 0x80 | 0x100 | 2 << 9 | 0x800 | 0x1000 | 0x2000 | 0x4000);
    EXPECT_EQ(+p.CurrFieldOrderCnt[0], 70);
    EXPECT_EQ(+p.CurrFieldOrderCnt[1], -3);
    EXPECT_EQ(+p.chroma_qp_index_offset, -2);
    EXPECT_EQ(+p.second_chroma_qp_index_offset, -3);
    EXPECT_EQ(+p.ContinuationFlag, 1);
    EXPECT_EQ(+p.pic_init_qp_minus26, -5);
    EXPECT_EQ(+p.num_ref_idx_l0_active_minus1, 3);
    EXPECT_EQ(+p.num_ref_idx_l1_active_minus1, 1);
    EXPECT_EQ(+p.frame_num, 9);
    // Gathered in one array so that a single comparison covers them. The first three, 5, 1 and 2,
    // are values rather than flags and show the order.
    const uint8_t copied[] = {p.log2_max_frame_num_minus4, p.pic_order_cnt_type,
                              p.log2_max_pic_order_cnt_lsb_minus4, p.delta_pic_order_always_zero_flag,
                              p.direct_8x8_inference_flag, p.entropy_coding_mode_flag,
                              p.pic_order_present_flag, p.deblocking_filter_control_present_flag,
                              p.redundant_pic_cnt_present_flag};
    EXPECT_EQ(Bytes(copied, copied + sizeof copied), (Bytes{5, 1, 2, 1, 1, 1, 1, 1, 1}));
    // What VDPAU does not carry stays 0.
    const uint8_t unset[] = {p.bit_depth_luma_minus8, p.bit_depth_chroma_minus8,
                             static_cast<uint8_t>(p.Reserved16Bits | p.StatusReportFeedbackNumber),
                             static_cast<uint8_t>(p.pic_init_qs_minus26), p.Reserved8BitsA,
                             static_cast<uint8_t>(p.NonExistingFrameFlags), p.num_slice_groups_minus1,
                             p.slice_group_map_type, p.Reserved8BitsB,
                             static_cast<uint8_t>(p.slice_group_change_rate_minus1)};
    EXPECT_EQ(Bytes(unset, unset + sizeof unset), Bytes(sizeof unset, 0));
    EXPECT_EQ(Bytes(p.SliceGroupMap, p.SliceGroupMap + sizeof p.SliceGroupMap), Bytes(sizeof p.SliceGroupMap, 0));

    const auto &entries = last().entries;
    ASSERT_EQ(entries.size(), 4u);
    // The scaling lists take 6 * 16 + 2 * 64 = 224 bytes. No buffers were rendered, so the slice
    // table and the bitstream are empty, yet their entries are still handed on.
    const uint32_t types[] = {150, 154, 155, 156}, sizes[] = {1040, 224, 0, 0};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(+entries[i].CompressedBufferType, types[i]);
        EXPECT_EQ(+entries[i].DataSize, sizes[i]);
        EXPECT_EQ(+entries[i].BufferIndex, 1u);
        EXPECT_EQ(+entries[i].DataOffset, 0u);
    }
}

// The picture's structure and reference use, as the flag word and the current picture's
// entry show them.
TEST_F(H264DecoderTest, FieldMbaffIntraAndReferenceFlagsFollowThePicture)
{
    struct Case {
        const char *name;
        std::function<void(VdpPictureInfoH264 &)> set;
        uint8_t currPicFlag;    // bit 7 of CurrPic
        uint16_t bits;          // beside those of every picture
    };
    // 4:2:0 chroma, consecutive macroblocks and the 8x8 bi-prediction minimum set, 0x4810
    // together. The flag word of each case must equal this plus the case's own bits exactly, so a
    // stray bit fails too.
    const uint16_t always = 0x10 | 0x800 | 0x4000;
    // The rules behind the cases: the bottom-field flag counts only in a field picture, and MBAFF
    // only in a frame. is_reference must be exactly 1, so 2 gives nothing, while the prediction
    // flags go by their lowest bit: 2 reads as clear and 3 as set, which leaves just 0x100.
    const std::vector<Case> cases = {
        {"frame", [](auto &) {}, 0, 0},
        {"frame with a bottom-field flag", [](auto &i) { i.bottom_field_flag = 1; }, 0, 0},
        {"top field", [](auto &i) { i.field_pic_flag = 1; }, 0, 0x1},
        {"bottom field", [](auto &i) { i.field_pic_flag = 1, i.bottom_field_flag = 1; }, 0x80, 0x1},
        {"MBAFF frame", [](auto &i) { i.mb_adaptive_frame_field_flag = 1; }, 0, 0x2},
        {"MBAFF field", [](auto &i) { i.mb_adaptive_frame_field_flag = 1, i.field_pic_flag = 1; }, 0, 0x1},
        {"no reference frames", [](auto &i) { i.num_ref_frames = 0; }, 0, 0x8000},
        {"reference", [](auto &i) { i.is_reference = 1; }, 0, 0x40},
        {"reference other than 1", [](auto &i) { i.is_reference = 2; }, 0, 0},
        {"flags by bit 0", [](auto &i) { i.constrained_intra_pred_flag = 2, i.weighted_pred_flag = 3; }, 0, 0x100},
    };
    const VdpDecoder h264 = decoder();
    // The same target serves all the cases, so it keeps slot 0 and the entry shows the
    // bottom-field bit alone.
    const VdpVideoSurface target = makeSurface(352, 288);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdpPictureInfoH264 info = framePicture();
        c.set(info);
        ASSERT_EQ(renderH264(h264, target, info), VDP_STATUS_OK);
        const DXVA_PicParams_H264 p = parameters();
        EXPECT_EQ(+p.CurrPic.bPicEntry, c.currPicFlag);  // the target holds slot 0
        EXPECT_EQ(+p.wBitFields, always | c.bits);
    }
}

// Runs the reference test once with the H.264 decoder and once with the stereo one, which must
// fill the shared part of the parameters alike.
class H264ReferenceTest : public H264DecoderTest,
                          public testing::WithParamInterface<VdpDecoderProfile> {};

// The references name their slots, packed to the front, with their order counts, frame
// indices, use and long-term flag; the rest of the list is empty.
TEST_P(H264ReferenceTest, ReferencesArePackedWithTheirCountsAndFlags)
{
    const VdpDecoder h264 = decoder(GetParam());
    const std::vector<VdpVideoSurface> decoded = decodedSurfaces(h264, 2);  // slots 0 and 1
    VdpPictureInfoH264MVC info = mvcPicture();
    VdpReferenceFrameH264 *refs = info.h264.referenceFrames;
    // The members are surface, long-term, top and bottom field used, the two order counts and the
    // frame index. This one uses only its top field. Entry 1 stays invalid, so the next reference
    // must move up, and the surfaces are given in reverse so that a slot number cannot be mistaken
    // for a list position.
    refs[0] = {decoded[1], VDP_FALSE, VDP_TRUE, VDP_FALSE, {10, 11}, 5};
    refs[2] = {decoded[0], VDP_TRUE, VDP_TRUE, VDP_TRUE, {-4, -3}, 2};  // long-term
    ASSERT_EQ(renderPicture(h264, makeSurface(352, 288), &info, {}), VDP_STATUS_OK);
    const DXVA_PicParams_H264 p = parameters();  // the MVC parameters begin alike
    // An entry is the slot number with bit 7 set for a long-term reference: slot 1 gives 1,
    // long-term slot 0 gives 0x80. 0xff marks an empty entry.
    const uint8_t list[16] = {1, 0x80 | 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(+p.RefFrameList[n].bPicEntry, list[n]);
        // The counts move along with their reference: the one given at index 2 shows up at
        // position 1, and the unused positions are 0.
        EXPECT_EQ(+p.FieldOrderCntList[n][0], n == 0 ? 10 : n == 1 ? -4 : 0);
        EXPECT_EQ(+p.FieldOrderCntList[n][1], n == 0 ? 11 : n == 1 ? -3 : 0);
        EXPECT_EQ(+p.FrameNumList[n], n == 0 ? 5 : n == 1 ? 2 : 0);
    }
    // Two bits per list entry, top field first: entry 0 uses only its top field (0x1), entry 1
    // both fields (0x4 and 0x8), 0xd in all.
    EXPECT_EQ(+p.UsedForReferenceFlags, 0x1u | 0x4u | 0x8u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, H264ReferenceTest,
                         testing::Values(VDP_DECODER_PROFILE_H264_HIGH, kMvc),
                         [](const testing::TestParamInfo<VdpDecoderProfile> &info) {
                             return std::string(info.param == kMvc ? "Mvc" : "H264");
                         });

// A reference that names no decoded picture drops out of the H.264 list; it refuses the
// stereo picture before anything is handed on or the frame ended.
TEST_F(H264DecoderTest, AnUnresolvedReferenceDropsOutOrRefusesTheStereoPicture)
{
    for (VdpDecoderProfile profile : {VDP_DECODER_PROFILE_H264_MAIN, kMvc}) {
        SCOPED_TRACE(profile);
        const VdpDecoder made = decoder(profile);
        const std::vector<VdpVideoSurface> decoded = decodedSurfaces(made, 2);
        // A surface that exists but was never decoded into. Together with the bare number 977 it
        // covers both ways a reference can fail to name a decoded picture.
        const VdpVideoSurface never = makeSurface(352, 288);
        for (VdpVideoSurface unresolved : {VdpVideoSurface{977}, never}) {
            VdpPictureInfoH264MVC info = mvcPicture();
            info.h264.referenceFrames[0].surface = decoded[0];
            // Placed between two good references, so that dropping it has to close a gap and not
            // merely shorten the list.
            info.h264.referenceFrames[1].surface = unresolved;
            info.h264.referenceFrames[2].surface = decoded[1];
            // Taken just before the render: decodedSurfaces has already handed on two pictures, so
            // only an unchanged count shows that this one was not.
            const size_t executes = chip_.executes.size(), ends = chip_.endFrames.size();
            const VdpStatus status = renderPicture(made, makeSurface(352, 288), &info, {nal(0x65, 8)});
            if (profile == kMvc) {
                EXPECT_EQ(status, VDP_STATUS_ERROR);
                EXPECT_EQ(chip_.executes.size(), executes);
                EXPECT_EQ(chip_.endFrames.size(), ends);
                continue;
            }
            ASSERT_EQ(status, VDP_STATUS_OK);
            const DXVA_PicParams_H264 p = parameters();
            EXPECT_EQ(+p.RefFrameList[0].bPicEntry, 0);
            // decoded[1] was given at index 2 and moves up to entry 1, which leaves entry 2 empty.
            EXPECT_EQ(+p.RefFrameList[1].bPicEntry, 1);
            EXPECT_EQ(+p.RefFrameList[2].bPicEntry, 0xff);
        }
        destroyDecoder(made);
    }
}

TEST_F(H264DecoderTest, ScalingListsGoOutInZigzagOrder)
{
    const VdpDecoder h264 = decoder();
    VdpPictureInfoH264 info = framePicture();
    // Each value tells its list and raster position: list 2, coefficient 5 is 37. The 4x4 values
    // end at 95 and the 8x8 ones run from 100 to 227, so all fit in a byte and the two kinds never
    // overlap.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 16; ++j)
            info.scaling_lists_4x4[i][j] = static_cast<uint8_t>(i * 16 + j);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 64; ++j)
            info.scaling_lists_8x8[i][j] = static_cast<uint8_t>(100 + i * 64 + j);
    ASSERT_EQ(renderH264(h264, makeSurface(352, 288), info), VDP_STATUS_OK);
    const auto lists = lastRecord<DXVA_Qmatrix_H264>(1);
    const std::vector<uint8_t> scan4 = kqgtest::ZigzagScan(4), scan8 = kqgtest::ZigzagScan(8);
    // Position k must hold the coefficient at raster index scan4[k]. In list 1, k = 2 is raster
    // index 4, so 16 + 4 = 20 is expected.
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(+lists.bScalingLists4x4[i][k], i * 16 + scan4[k]) << "4x4 list " << i << ", " << k;
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 64; ++k)
            ASSERT_EQ(+lists.bScalingLists8x8[i][k], 100 + i * 64 + scan8[k]) << "8x8 list " << i << ", " << k;
}

// The views follow the shared picture parameters packed, each member from its namesake in
// the application's extension, 2411 bytes in all.
TEST_F(H264DecoderTest, StereoPicturesCarryTheViewsBehindTheSharedParameters)
{
    const VdpDecoder mvc = decoder(kMvc);
    VdpPictureInfoH264MVC info = mvcPicture();
    info.h264.frame_num = 77;
    info.h264.pic_order_cnt_type = 2;
    // Every byte of the extension distinct from its neighbours.
    auto *extension = reinterpret_cast<uint8_t *>(&info) + sizeof info.h264;
    // Counted up to the end of ViewIDList, so any padding at the end of the structure is left
    // alone.
    const size_t extensionBytes = offsetof(VdpPictureInfoH264MVC, ViewIDList) + sizeof info.ViewIDList - sizeof info.h264;
    // Steps of 7 repeat only after 256 bytes, so a member copied from an offset a few bytes off
    // cannot match.
    for (size_t i = 0; i < extensionBytes; ++i)
        extension[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(renderPicture(mvc, makeSurface(352, 288), &info, {}), VDP_STATUS_OK);
    // The last member starts at 2379 and has 32 bytes, which makes 2411.
    ASSERT_EQ(last().entries[0].DataSize, 2411u);
    const Bytes &written = last().data[0];
    ASSERT_EQ(written.size(), 2411u);

    DXVA_PicParams_H264 shared;
    // Only the first 230 bytes are shared; the views begin right behind them. The rest of `shared`
    // stays unset, so only members in that first part may be read from it.
    std::memcpy(&shared, written.data(), 230);
    EXPECT_EQ(+shared.frame_num, 77);
    EXPECT_EQ(+shared.pic_order_cnt_type, 2);
    EXPECT_EQ(+shared.wBitFields, 0x10 | 0x800 | 0x4000);
    struct Member {
        const char *name;
        size_t to, from, bytes;
    };
    // Byte offsets in the written buffer and in the application's structure, then the length. The
    // written side has no gaps: each `to` is the one before plus its length, such as 231 + 32 =
    // 263. The source has alignment gaps, such as the byte between 716 and 718, so one block copy
    // of the extension would not do.
    const Member members[] = {
        {"num_views_minus1", 230, 716, 1},         {"view_id", 231, 718, 32},
        {"num_anchor_refs_l0", 263, 750, 16},      {"anchor_ref_l0", 279, 766, 512},
        {"num_anchor_refs_l1", 791, 1278, 16},     {"anchor_ref_l1", 807, 1294, 512},
        {"num_non_anchor_refs_l0", 1319, 1806, 16}, {"non_anchor_ref_l0", 1335, 1822, 512},
        {"num_non_anchor_refs_l1", 1847, 2334, 16}, {"non_anchor_ref_l1", 1863, 2350, 512},
        {"curr_view_id", 2375, 2862, 2},           {"anchor_pic_flag", 2377, 2864, 1},
        {"inter_view_flag", 2378, 2865, 1},        {"ViewIDList", 2379, 2866, 32},
    };
    const auto *source = reinterpret_cast<const uint8_t *>(&info);
    for (const Member &m : members) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(Bytes(written.begin() + m.to, written.begin() + m.to + m.bytes),
                  Bytes(source + m.from, source + m.from + m.bytes));
    }
}

// Without a host frame rate each NAL unit is an entry from its start code to the next;
// bytes before the first start code belong to none.
TEST_F(H264DecoderTest, StartCodesDivideTheBitstreamIntoNalUnits)
{
    // Nonzero while no host frame rate was given, which is what selects the search for start
    // codes. The test means nothing in the other mode.
    ASSERT_NE(device()->m_fpsDefaulted, 0u);
    struct Entry {
        uint32_t location, bytes;
    };
    struct Case {
        const char *name;
        Bytes data;
        std::vector<Entry> entries;
    };
    const Bytes idr = nal(0x65, 20), slice = nal(0x41, 30);
    // idr is 24 bytes and slice 34. The extra zero of a four-byte start code counts with the unit
    // before it, hence 25, or with none at the very start, where the entry begins at 1. A start
    // code at the very end opens no unit: its three bytes go to the unit before, 24 + 3 = 27, and
    // alone they give no entry at all.
    const std::vector<Case> cases = {
        {"two NAL units", join({idr, slice}), {{0, 24}, {24, 34}}},
        {"four-byte start code", join({idr, {0}, slice}), {{0, 25}, {25, 34}}},
        {"bytes before the first start code", join({{0x11, 0x22, 0}, slice}), {{3, 34}}},
        {"four-byte start code at the start", join({{0}, slice}), {{1, 34}}},
        {"no start code", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, {}},
        {"a start code with nothing behind", join({idr, {0, 0, 1}}), {{0, 27}}},
        {"three bytes", {0, 0, 1}, {}},
    };
    const VdpDecoder h264 = decoder();
    const VdpVideoSurface target = makeSurface(352, 288);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(renderH264(h264, target, framePicture(), {c.data}), VDP_STATUS_OK);
        const std::vector<DXVA_Slice_H264_Short> entries = slices();
        // Must stop here on a mismatch, since the loop indexes both lists by the same i.
        ASSERT_EQ(entries.size(), c.entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(+entries[i].BSNALunitDataLocation, c.entries[i].location) << i;
            EXPECT_EQ(+entries[i].SliceBytesInBuffer, c.entries[i].bytes) << i;
            EXPECT_EQ(+entries[i].wBadSliceChopping, 0) << i;
        }
        Bytes expected = c.data;
        // The whole buffer is handed on, padded to 128 bytes, even when it gives no entries. The
        // padding behind this single buffer is not counted in the last entry.
        expected.resize((expected.size() + 127) / 128 * 128, 0);
        EXPECT_EQ(bitstream(), expected);
    }
}

// Each buffer pair of the copy is padded to 128 bytes, and a NAL unit takes its padding
// into its entry; so does the stereo copy, which pads nothing but ends in eight zero bytes.
TEST_F(H264DecoderTest, PairsArePaddedInTheCopyAndStartCodesFindThem)
{
    // The pairs are 3 + 100 = 103 and 3 + 130 = 133 bytes, which round up to 128 and 256. Neither
    // payload contains zeros, so the only start codes are the two given.
    const Bytes code = {0, 0, 1}, slice(130, 0x41);
    const std::vector<Bytes> buffers = {code, Bytes(100, 0x65), code, slice};
    const VdpDecoder h264 = decoder();
    ASSERT_EQ(renderH264(h264, makeSurface(352, 288), framePicture(), buffers), VDP_STATUS_OK);
    const std::vector<DXVA_Slice_H264_Short> entries = slices();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(+entries[0].BSNALunitDataLocation, 0u);
    EXPECT_EQ(+entries[0].SliceBytesInBuffer, 128u);
    EXPECT_EQ(+entries[1].BSNALunitDataLocation, 128u);
    // The second unit runs to the end of its padded pair, so it is 256 bytes long and not 133.
    EXPECT_EQ(+entries[1].SliceBytesInBuffer, 256u);
    Bytes expected = join({code, Bytes(100, 0x65)});
    expected.resize(128, 0);
    expected = join({expected, code, slice});
    // 128 for the first pair and 256 for the second.
    expected.resize(384, 0);
    EXPECT_EQ(bitstream(), expected);

    const VdpDecoder mvc = decoder(kMvc);
    VdpPictureInfoH264MVC info = mvcPicture();
    ASSERT_EQ(renderPicture(mvc, makeSurface(352, 288), &info, buffers), VDP_STATUS_OK);
    const std::vector<DXVA_Slice_H264_Short> stereo = slices();
    ASSERT_EQ(stereo.size(), 2u);
    // The stereo copy joins the buffers without gaps, so the entries have the bare sizes, 103 and
    // 133, and the eight zero bytes at the end belong to neither.
    EXPECT_EQ(+stereo[0].SliceBytesInBuffer, 103u);
    EXPECT_EQ(+stereo[1].BSNALunitDataLocation, 103u);
    EXPECT_EQ(+stereo[1].SliceBytesInBuffer, 133u);
    // 103 + 133 + 8 = 244, rounded up to a multiple of 128.
    EXPECT_EQ(last().entries[3].DataSize, 256u);
    const Bytes joined = join({code, Bytes(100, 0x65), code, slice});
    EXPECT_EQ(Bytes(bitstream().begin(), bitstream().begin() + 244), join({joined, Bytes(8, 0)}));
}

// A picture the slice table or the work buffer cannot take is refused whole: nothing
// handed on, no frame ended, and the next picture decodes.
TEST_F(H264DecoderTest, OversizedPicturesAreRefusedWhole)
{
    // 1025 units of five bytes, one more than the slice table holds. At about 5 KB they are
    // nowhere near the size limit, so only the count can refuse them.
    Bytes many;
    for (int i = 0; i < 1025; ++i)
        many = join({many, nal(0x41, 1)});
    // The size of the work buffer, 2 MiB. The cases below miss it by a single byte.
    const size_t work = 2 << 20;
    struct Case {
        const char *name;
        VdpDecoderProfile profile;
        std::vector<Bytes> buffers;
    };
    // Each size case comes to work + 1. The padded pair takes 128 bytes for its two, and work -
    // 127 more follow. The stereo decoder adds eight zero bytes to work - 7.
    const std::vector<Case> cases = {
        {"1025 NAL units", VDP_DECODER_PROFILE_H264_MAIN, {many}},
        {"1025 stereo NAL units", kMvc, {many}},
        {"past the buffer", VDP_DECODER_PROFILE_H264_MAIN, {Bytes(work + 1, 1)}},
        {"a padded pair past the buffer", VDP_DECODER_PROFILE_H264_MAIN, {Bytes(1, 1), Bytes(1, 1), Bytes(work - 127, 1)}},
        {"zero tail past the buffer", kMvc, {Bytes(work - 7, 1)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VdpDecoder made = decoder(c.profile);
        const VdpVideoSurface target = makeSurface(352, 288);
        VdpPictureInfoH264MVC info = mvcPicture();
        const size_t executes = chip_.executes.size(), ends = chip_.endFrames.size();
        EXPECT_EQ(renderPicture(made, target, &info, c.buffers), VDP_STATUS_ERROR);
        EXPECT_EQ(chip_.executes.size(), executes);
        EXPECT_EQ(chip_.endFrames.size(), ends);
        // What just fits goes through.
        Bytes fits = many;
        // Takes off one unit to leave exactly 1024. It goes to the decoder and target that were
        // just refused, which shows that the refusal left both usable.
        fits.resize(fits.size() - nal(0x41, 1).size());
        ASSERT_EQ(renderPicture(made, target, &info, {fits}), VDP_STATUS_OK);
        EXPECT_EQ(slices().size(), 1024u);
        destroyDecoder(made);
    }
    const VdpDecoder h264 = decoder();
    VdpPictureInfoH264MVC info = mvcPicture();
    // Already a multiple of 128, so no padding is added and the size comes out unchanged. The
    // filler of ones has no start code; only the size matters here.
    ASSERT_EQ(renderPicture(h264, makeSurface(352, 288), &info, {Bytes(work - 128, 1)}), VDP_STATUS_OK);
    EXPECT_EQ(last().entries[3].DataSize, work - 128);
    const VdpDecoder mvc = decoder(kMvc);
    // With its eight zero bytes this fills the work buffer exactly, the largest stereo picture
    // that is taken.
    ASSERT_EQ(renderPicture(mvc, makeSurface(352, 288), &info, {Bytes(work - 8, 1)}), VDP_STATUS_OK);
    EXPECT_EQ(last().entries[3].DataSize, work);
}

class HostRateH264DecoderTest : public H264DecoderTest {
protected:
    // Set in the constructor, which runs before SetUp and the test body, so the rate is in place
    // before a test asks for the device.
    HostRateH264DecoderTest() { hostFps_ = 25.0f; }
};

// With a host frame rate the buffers come in pairs (start code, NAL unit), one entry each;
// a last unpaired buffer is copied but named by none.
TEST_F(HostRateH264DecoderTest, BufferPairsMakeTheEntries)
{
    // Zero because a host rate was given; the entries then come from the buffer pairs and not from
    // a search for start codes.
    ASSERT_EQ(device()->m_fpsDefaulted, 0u);
    const Bytes code = {0, 0, 1};
    const std::vector<Bytes> buffers = {code, Bytes(1000, 0x65), code, Bytes(200, 0x41), Bytes(5, 0x77)};
    struct Case {
        const char *name;
        VdpDecoderProfile profile;
        uint32_t sizes[2];
        uint32_t handedOn;
    };
    // H.264 pads each pair: 1003 to 1024 and 203 to 256, then the 5 loose bytes make 1285, rounded
    // up to 1408. Stereo keeps 1003 and 203; with the 5 bytes and the eight zeros that is 1219,
    // rounded up to 1280.
    const Case cases[] = {
        {"H.264", VDP_DECODER_PROFILE_H264_HIGH, {1024, 256}, 1408},
        {"stereo", kMvc, {1003, 203}, 1280},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VdpDecoder made = decoder(c.profile);
        VdpPictureInfoH264MVC info = mvcPicture();
        ASSERT_EQ(renderPicture(made, makeSurface(352, 288), &info, buffers), VDP_STATUS_OK);
        const std::vector<DXVA_Slice_H264_Short> entries = slices();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(+entries[0].BSNALunitDataLocation, 0u);
        EXPECT_EQ(+entries[0].SliceBytesInBuffer, c.sizes[0]);
        EXPECT_EQ(+entries[1].BSNALunitDataLocation, c.sizes[0]);
        EXPECT_EQ(+entries[1].SliceBytesInBuffer, c.sizes[1]);
        EXPECT_EQ(last().entries[3].DataSize, c.handedOn);
        // The unpaired buffer lies right behind the last pair.
        const size_t tail = c.sizes[0] + c.sizes[1];
        EXPECT_EQ(Bytes(bitstream().begin() + tail, bitstream().begin() + tail + 5), Bytes(5, 0x77));
        // The second entry must point at its own start code, not at padding or at the unit behind
        // the code.
        EXPECT_EQ(Bytes(bitstream().begin() + c.sizes[0], bitstream().begin() + c.sizes[0] + 3), code);
        destroyDecoder(made);
    }
    // More pairs than the table holds.
    const VdpDecoder h264 = decoder();
    // Each pair is six bytes padded to 128, about 128 KB in all and well inside the work buffer,
    // so it is the count of 1025 that is refused.
    const std::vector<Bytes> pairs(2 * 1025, code);
    EXPECT_EQ(renderH264(h264, makeSurface(352, 288), framePicture(), pairs), VDP_STATUS_ERROR);
}

}  // namespace
