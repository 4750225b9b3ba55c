// H.264 on the CnM engine with hand-made pictures: the register list of each submission
// (reset, preamble, picture, surfaces, scaling lists, slices), the time-outs and chunk
// words, the relocations, and the pictures the path refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/rm_resource_exc.h"
#include "decode/cnm_contexts.h"
#include "h264_cnm_fixture.h"
#include "platform/esc_icd_linux.h"
#include "support/emulator_fixture.h"

namespace decodetest {
namespace {

// Pairs the preamble puts in the list. Without the context's reset it fills indices 0 to 111, the
// reset an intra picture makes itself is at 112 and the picture registers begin at 113; a leading
// context reset moves all of these up by one.
constexpr uint32_t kPreamblePairs = 112;
// The long records lie back to back in the picture's slice bytes, so this is both the stride
// between them and, times the count, the size of the slice control buffer.
constexpr uint32_t kLong = sizeof(DXVA_Slice_H264_Long);

// The first register of the picture registers, after the optional resets and the preamble.
constexpr uint32_t kPictureStart = 0x4C000;

// A picture of `count` long slice records, slice s at 512 s with `bytes` bytes.
Picture longPicture(uint32_t count, uint32_t bytes = 100)
{
    Picture p(count, bytes, kLong);
    return p;
}

DXVA_Slice_H264_Long *longRecord(Picture &p, uint32_t s)
{
    // The pointer goes into the picture's own slice bytes, so writes through it change what the
    // next decode sends. It is valid only while that vector is not resized.
    return reinterpret_cast<DXVA_Slice_H264_Long *>(&p.slices[s * kLong]);
}

// The same intra picture goes twice through one decoder, so a difference between the two lists
// comes from the state of the context and not from the picture.
TEST_F(H264CnmTest, OnlyTheContextsFirstListLeadsWithTheReset)
{
    Picture p;
    std::vector<CnmList> first = lists(p);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].at(0), std::make_pair(CNM_RESET_REGISTER, CNM_RESET_VALUE));
    EXPECT_EQ(first[0].at(1), std::make_pair(0x4DA44u, 0u)) << "the preamble behind it";
    EXPECT_EQ(first[0].at(1 + kPreamblePairs), std::make_pair(CNM_RESET_REGISTER, CNM_RESET_VALUE))
        << "an intra picture resets in its picture registers too";
    size_t surfaceRegisters = 0;
    // The range is the whole surface table for 32 entries: three plane addresses per entry from
    // 0x4D5D0 (12 * 32 = 0x180 bytes), then one motion buffer address per entry from 0x4D750 (4 *
    // 32 = 0x80 bytes). The weight tables follow at 0x4D7D0.
    for (size_t k = 0; k < first[0].size(); ++k)
        surfaceRegisters += first[0].at(k).first >= 0x4D5D0 && first[0].at(k).first < 0x4D7D0;
    EXPECT_EQ(surfaceRegisters, 4u) << "the current picture's planes and motion buffer only";
    // An accepted submission clears the flag, which is why the next list starts straight with the
    // preamble. A refused one leaves it set, as ARefusedKickOffLeavesThePictureUndecided checks.
    EXPECT_EQ(decoder_->cnmContextH264->resetPending, 0u);
    std::vector<CnmList> second = lists(p);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].at(0), std::make_pair(0x4DA44u, 0u));
    // The one reset left is the intra picture's own, between the preamble and the picture
    // registers.
    EXPECT_EQ(second[0].count(CNM_RESET_REGISTER), 1u);
    EXPECT_EQ(second[0].at(kPreamblePairs + 1), std::make_pair(kPictureStart, 1u));
}

// A short-format picture: one submission whose slice registers close the list.
TEST_F(H264CnmTest, AShortFormatPictureIsOneSubmission)
{
    Picture p(3);
    // A value other than 0 sets the closing write of 0x4DA44 apart from the preamble's write of 0
    // to the same register.
    decoder_->dumpFrameCount = 7;
    std::vector<CnmList> sent = lists(p);
    ASSERT_EQ(sent.size(), 1u);
    const CnmList &l = sent[0];
    const H264_CnM_Context &c = *decoder_->cnmContextH264;
    // find gives the index of a register's first write, or the size of the list when it is not
    // there, hence the check against size() before the index is used.
    const size_t start = l.find(0x4C1A8);
    ASSERT_LT(start, l.size());
    const std::pair<uint32_t, uint32_t> tail[] = {
        {0x4C1A8, 3 * 512}, {0x4C1AC, 0}, {0x4C1B0, 0}, {0x4C1A0, 0}, {0x4C1A4, 0}, {0x4C170, 0},
        {0x4C108, c.workBase}, {0x4C168, c.instanceId}, {0x4C16C, 0}, {0x4C02C, 1}, {0x4C028, 14250000},
        {0x4C178, 0}, {0x4DA40, 0}, {0x4DA44, 7}, {0x4C164, 3}};
    // The exact length shows that nothing follows the tail; comparing its pairs alone would let
    // extra registers behind it pass.
    ASSERT_EQ(l.size(), start + std::size(tail));
    for (size_t k = 0; k < std::size(tail); ++k) {
        // This register takes the address of the data, which a relocation supplies, so its value
        // in the list is not compared. The relocation itself is checked below.
        if (tail[k].first != 0x4C1AC) {
            EXPECT_EQ(l.at(start + k), tail[k]) << k;
        }
    }
    EXPECT_EQ(c.workBase, KQG_EMU_CNM_WORK_AREA + 0x190000u);
    // The data address names the ring entry the picture used, for reading.
    const kqgtest::StreamPatch *data = l.patch(start + 1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->handle, devtest::kernelHandle(decoder_->cnmBitstream[0]));
    // The short format's data is relocated under driver id 79; the data of long slices, the
    // surface planes and the motion buffers go under 75.
    EXPECT_EQ(data->driverId, 79u);
    EXPECT_EQ(data->offset, 0u);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->cnmBitstream[0]), p.bits.data(), p.bits.size()), 0);
    EXPECT_EQ(decoder_->bitstreamIndex, 1u);
}

TEST_F(H264CnmTest, LongSlicesAreOneSubmissionEachWithTheirChunkWords)
{
    useLongSlices();
    Picture three = longPicture(3);
    // Only the middle record gets these values. They differ within most registers, so that fields
    // packed in the wrong order show up, and the negative ones show that a signed byte does not
    // spill into its neighbours.
    DXVA_Slice_H264_Long &r = *longRecord(three, 1);
    r.first_mb_in_slice = 5;
    r.NumMbsForSlice = 3;
    r.BitOffsetToSliceData = 0x21;
    r.slice_type = 1;
    r.redundant_pic_cnt = 2;
    r.luma_log2_weight_denom = 4;
    r.chroma_log2_weight_denom = 3;
    r.num_ref_idx_l0_active_minus1 = 6;
    r.num_ref_idx_l1_active_minus1 = 7;
    r.slice_alpha_c0_offset_div2 = -2;
    r.slice_beta_offset_div2 = 3;
    r.slice_qs_delta = -1;
    r.slice_qp_delta = -5;
    // Entry e of list 0 holds e and of list 1 holds 0x80 | e, so each byte of the packed lists
    // tells which list and entry it came from.
    for (uint32_t e = 0; e < 32; ++e) {
        r.RefPicList[0][e].bPicEntry = static_cast<uint8_t>(e);
        r.RefPicList[1][e].bPicEntry = static_cast<uint8_t>(0x80 | e);
    }
    r.Weights[1][6][2][0] = -7;  // list 1, entry 6 (pair 3, low half), Cr weight
    r.Weights[1][7][2][0] = 9;   // its neighbour, high half
    r.Weights[0][1][0][1] = -3;  // list 0, entry 1 (pair 0, high half), luma offset
    r.direct_spatial_mv_pred_flag = 1;
    r.cabac_init_idc = 2;
    r.disable_deblocking_filter_idc = 1;
    r.slice_id = 0x1234;
    std::vector<CnmList> sent = lists(three);
    ASSERT_EQ(sent.size(), 3u);
    // The first of several slices has a chunk word of its own and the later ones share another,
    // the last included. A picture of a single slice sends 0, as the end of the test checks.
    const uint32_t chunks[] = {0x10000, 0x30000, 0x30000};
    for (uint32_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const CnmList &l = sent[s];
        // The preamble writes 0x4C10C as well, so the slice's word is the second write of the
        // register, occurrence 1.
        EXPECT_EQ(l.value(0x4C10C, 1), chunks[s]) << "behind the preamble's own";
        EXPECT_EQ(l.value(0x4C178, 0), 0x100u);
        EXPECT_EQ(l.value(0x4C028), 8550000u);
        EXPECT_EQ(l.count(0x4C028), 1u);
        EXPECT_EQ(l.value(0x4C1A8), 100u);
        // An intra picture's reset stands between preamble and picture registers in all three
        // lists, and the first list also leads with the context's reset: 112 + 2 = 114 for slice
        // 0, 112 + 1 = 113 for slices 1 and 2.
        EXPECT_EQ(l.find(kPictureStart), kPreamblePairs + (s == 0 ? 2u : 1u)) << "the whole picture again";
        // Each submission copies the data into the next entry and reads the slice there.
        const kqgtest::StreamPatch *data = l.patch(l.find(0x4C1AC));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->handle, devtest::kernelHandle(decoder_->cnmBitstream[s]));
        EXPECT_EQ(data->driverId, 75u);
        // The entry holds the whole bitstream and not just one slice, so the slice is reached by
        // its offset: slice 2 is read at 1024 of entry 2.
        EXPECT_EQ(data->offset, 512 * s);
        EXPECT_EQ(memcmp(kernelMemory(decoder_->cnmBitstream[s]), three.bits.data(), three.bits.size()), 0);
    }
    const CnmList &l = sent[1];
    // The number of macroblocks is in the high half and the first macroblock in the low half: 3 <<
    // 16 | 5.
    EXPECT_EQ(l.value(0x4D410), 0x00030005u);
    EXPECT_EQ(l.value(0x4D414), 0x02010021u);
    // From the low byte up: chroma denominator 3, luma denominator 4, then the two active
    // reference counts 6 and 7. The chroma value comes first although the record is filled luma
    // first here.
    EXPECT_EQ(l.value(0x4D418), 0x07060403u);
    // Four signed bytes in two's complement, from the low byte up: alpha offset -2 is FE, beta
    // offset 3 is 03, QS delta -1 is FF and QP delta -5 is FB.
    EXPECT_EQ(l.value(0x4D41C), 0xFBFF03FEu);
    EXPECT_EQ(l.value(0x4D420), 0x03020100u);
    EXPECT_EQ(l.value(0x4D43C), 0x1F1E1D1Cu);
    EXPECT_EQ(l.value(0x4D5A4), 0x83828180u);
    EXPECT_EQ(l.value(0x4D5C4), 0x00010201u);
    EXPECT_EQ(l.value(0x4D5C8), 0x1234u);
    // A weight register lies at 384 * list + 24 * (entry / 2) + 8 * component, plus 4 for the
    // offset instead of the weight. The even entry takes the low half and the odd one the high
    // half, so entries 6 and 7 share this word: -7 is FFF9 and 9 is 0009.
    EXPECT_EQ(l.value(0x4D7D0 + 384 + 3 * 24 + 16), 0x0009FFF9u);
    EXPECT_EQ(l.value(0x4D7D0 + 4), 0xFFFD0000u);
    EXPECT_EQ(l.count(0x4D7D0 + 384 + 15 * 24 + 16 + 4), 1u) << "two lists of 16 pairs of 3 components";

    Picture one = longPicture(1);
    std::vector<CnmList> single = lists(one);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].value(0x4C10C, 1), 0u);
}

TEST_F(H264CnmTest, ALongSliceOfMoreThanOneMegabyteGetsASecondTimeOut)
{
    useLongSlices();
    target_ = target(1024, 1088, 2);
    ASSERT_TRUE(target_);
    // The slice is one byte longer than 1 MiB (0x100000), the smallest size beyond the limit. The
    // bitstream is resized to match, so that the record does not claim more data than the buffer
    // holds.
    Picture p = longPicture(1, 0x100001);
    p.bits.resize(0x100001);
    std::vector<CnmList> sent = lists(p);
    ASSERT_EQ(sent.size(), 1u);
    const size_t first = sent[0].find(0x4C028);
    EXPECT_EQ(sent[0].at(first).second, 8550000u);
    // The second time-out is twice the first and is written directly behind it, so the list holds
    // both.
    EXPECT_EQ(sent[0].at(first + 1), std::make_pair(0x4C028u, 17100000u));
}

// The time-out of a short-format picture: large data or a large picture take the longer.
TEST_F(H264CnmTest, ShortFormatTimeOutsFollowDataSizeAndPictureSize)
{
    destroyDecoder(decoder_);
    // The setting has to be in place before the decoder is made, since it decides which engine the
    // new device uses. With the default setting there would be no CnM context to look at.
    kqg_emu_set_hyper_decode(1, 1);
    decoder_ = decoder(DXVADDI_ModeH264_E, 2048, 1088);
    ASSERT_TRUE(decoder_);
    target_ = target(2048, 1088, 1);
    ASSERT_TRUE(target_);
    const struct {
        const char *name;
        // The cases sit on both sides of the limits: 120 macroblocks of width and 64 of height
        // still take the short time-out, 121 or 65 the long one. Either dimension alone is enough,
        // and so is large data with a small picture.
        uint32_t widthMbs, heightMbs, bytes, timeOut;
    } cases[] = {
        {"640x480 with 100 KB", 40, 30, 100 * 1024, 14250000},
        {"640x480 with 2 MB", 40, 30, 2 * 1024 * 1024, 28500000},
        {"121 macroblocks wide", 121, 30, 1024, 28500000},
        {"120 macroblocks wide", 120, 64, 1024, 14250000},
        {"65 macroblocks high", 40, 65, 1024, 28500000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        // The size comes from the picture parameters, so one 2048x1088 decoder serves all the
        // cases.
        p.pp.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(c.widthMbs - 1);
        p.pp.wFrameHeightInMbsMinus1 = static_cast<uint16_t>(c.heightMbs - 1);
        p.bits.resize(c.bytes);
        std::vector<CnmList> sent = lists(p);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value(0x4C028), c.timeOut);
        EXPECT_EQ(sent[0].value(0x4C1A8), c.bytes);
    }
}

// The picture parameters travel byte for byte in 57 registers, the picture indices made
// surface-table entries and the reserved bytes 0.
TEST_F(H264CnmTest, PictureParametersTravelWithTheirIndicesReplaced)
{
    Picture p;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&p.pp);
    // Neighbouring bytes get different values, so a byte that is moved or dropped shows in the
    // comparison. The first 8 bytes keep the picture's real size and flags.
    for (uint32_t b = 8; b < 228; ++b)
        bytes[b] = static_cast<uint8_t>(0xA0 + b);
    // 0xFF marks a reference slot as empty; only the slots set below are in use.
    memset(p.pp.RefFrameList, 0xFF, sizeof p.pp.RefFrameList);
    p.pp.RefFrameList[2].bPicEntry = 0x85;  // long-term picture 5
    p.pp.RefFrameList[4].bPicEntry = 3;
    p.pp.RefFrameList[6].bPicEntry = 40;    // beyond the engine's pictures: absent
    // The pattern left some value here, and a type that uses a map would add the slice-group
    // registers, whose absence is checked below.
    p.pp.slice_group_map_type = 0;
    p.pp.log2_max_frame_num_minus4 = 12;  // the largest H.264 allows
    p.pp.CurrPic.bPicEntry = 0x80;  // bottom field flag kept
    // Entries are handed out in order of use: picture 9 is the current one (entry 0),
    // then 5 (entry 1) and 3 (entry 2).
    ASSERT_EQ(setTarget(decoder_, target_, 9), 0);
    std::vector<kqgtest::RecordedSubmission> raw;
    p.pp.CurrPic.bPicEntry = 9 | 0x80;
    _DXVA_PicParams_Surface surfaces[DUZ2_REF_SURFACES_DECODE];
    // All slots name the same resource. Which of its pictures a reference means comes from the
    // index in the parameters, as the check of picture 5 below shows.
    for (auto &surface : surfaces)
        surface = {target_, 0};
    _SETSURFACES set{decoder_, surfaces};
    ASSERT_EQ(device()->SetCodecSurfaces(&set), 0);
    const size_t before = kqg_emu_submission_count();
    ASSERT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                 hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 10),
                                 hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), 512)}),
              0);
    const std::vector<kqgtest::RecordedSubmission> sent = kqgtest::submissionsSince(before);
    ASSERT_EQ(sent.size(), 1u);
    const CnmList l(sent[0]);
    uint8_t expected[228];
    memcpy(expected, bytes, sizeof expected);
    // Only the low seven bits are replaced by the surface-table entry and the top bit stays. The
    // current picture 9 | 0x80 becomes 0x80, the long-term reference 0x85 becomes 0x81 and the
    // plain reference 3 becomes 2.
    expected[4] = 0x80 | 0;
    expected[16 + 2] = 0x80 | 1;
    expected[16 + 4] = 2;
    expected[10] = expected[11] = expected[175] = expected[227] = 0;
    for (uint32_t b = 0; b < 228; b += 4) {
        uint32_t word = 0;
        memcpy(&word, expected + b, 4);
        EXPECT_EQ(l.value(0x4D000 + b), word) << "byte " << b;
    }
    EXPECT_EQ(l.count(0x4D0E4), 0u) << "no slice-group map";
    EXPECT_EQ(l.count(CNM_RESET_REGISTER), 1u) << "references below 32: only the context's reset";
    // Surfaces: the current one, then references 5 and 3; 40 has none.
    const size_t mv = l.find(0x4D750);
    ASSERT_LT(mv, l.size());
    // A surface's motion buffer address directly follows its three planes in the list, although
    // the two tables lie apart in register space.
    EXPECT_EQ(l.find(0x4D750 + 4), l.find(0x4D5D0 + 12) + 3);
    EXPECT_EQ(l.find(0x4D750 + 8), l.find(0x4D5D0 + 24) + 3);
    // Entry 3 would be the next one handed out; its absence shows that picture 40 took none.
    EXPECT_EQ(l.count(0x4D5D0 + 36), 0u);
    const kqgtest::StreamPatch *current = l.patch(l.find(0x4D5D0));
    const kqgtest::StreamPatch *reference = l.patch(l.find(0x4D5D0 + 12));
    ASSERT_TRUE(current && reference);
    EXPECT_EQ(current->handle, devtest::kernelHandle(*rmSubresourceAllocation(&target_->resource, 9)));
    EXPECT_EQ(reference->handle, devtest::kernelHandle(*rmSubresourceAllocation(&target_->resource, 5)));
    const kqgtest::StreamPatch *motion = l.patch(l.find(0x4D750 + 8));
    ASSERT_NE(motion, nullptr);
    // Motion buffers go by surface-table entry and not by picture index: picture 3 has entry 2 and
    // so buffer 2.
    EXPECT_EQ(motion->handle, devtest::kernelHandle(decoder_->cnmContextH264->mvBuffers[2]));
    EXPECT_EQ(motion->driverId, 75u);
}

TEST_F(H264CnmTest, SliceGroupMapsAndScalingListsGoAsTheyAre)
{
    Picture p;
    p.pp.slice_group_map_type = 2;
    p.pp.slice_group_change_rate_minus1 = 0x0102;
    for (uint32_t i = 0; i < 810; ++i)
        p.pp.SliceGroupMap[i] = static_cast<uint8_t>(i);
    std::vector<CnmList> sent = lists(p);
    ASSERT_EQ(sent.size(), 1u);
    const CnmList &l = sent[0];
    // The change rate fills the low half of the first register, which shifts the map by two bytes:
    // map bytes 0 and 1 are in the high half and the next register starts with byte 2. The 2 + 810
    // bytes make 203 registers, the last one holding map bytes 806 to 809.
    EXPECT_EQ(l.value(0x4D0E4), 0x01000102u);
    EXPECT_EQ(l.value(0x4D0E8), 0x05040302u);
    EXPECT_EQ(l.value(0x4D0E4 + 4 * 202), uint32_t{uint8_t(806)} | uint32_t{uint8_t(807)} << 8 |
                                              uint32_t{uint8_t(808)} << 16 | uint32_t{uint8_t(809)} << 24);
    EXPECT_EQ(l.find(0x4D0E4), l.find(0x4D0E0) + 1);
    const uint8_t *lists = reinterpret_cast<const uint8_t *>(&p.lists);
    for (uint32_t b = 0; b < 224; b += 4) {
        uint32_t word = 0;
        memcpy(&word, lists + b, 4);
        // The first 96 bytes are the six 4x4 lists of 16 and the other 128 the two 8x8 lists of
        // 64.
        EXPECT_EQ(l.value(b < 96 ? 0x4D440 + b : 0x4D4A0 + b - 96), word) << b;
    }
    std::vector<kqgtest::RecordedSubmission> flat;
    // The picture before this one sent lists of its own, so the flat 16s (0x10) also show that
    // those are not carried over.
    ASSERT_EQ(decode(p, 0, false, &flat), 0);
    EXPECT_EQ(CnmList(flat[0]).value(0x4D4A0 + 124), 0x10101010u) << "flat without lists of the execute";
}

// The stride and the plane addresses of a linear and a tiled target.
TEST_F(H264CnmTest, PlanesOfLinearAndTiledTargets)
{
    destroyDecoder(decoder_);
    kqg_emu_set_hyper_decode(1, 1);
    decoder_ = decoder(DXVADDI_ModeH264_E, 1920, 1088);
    ASSERT_TRUE(decoder_);
    const struct {
        const char *name;
        bool tiled;
        // A linear stride is the picture width rounded up to 64, so 48 becomes 64, while a tiled
        // one stays 48. A linear luma size is stride * 1088, and the third plane lies a quarter of
        // it behind the second: 2088960 and 2611200 for 1920. The planes of a tiled target all
        // have offset 0.
        uint32_t widthMbs, stride, luma;
    } cases[] = {
        {"linear 1920", false, 120, 1920, 1920 * 1088},
        {"linear 48 rounded to 64", false, 3, 64, 64 * 1088},
        {"tiled", true, 120, 1920, 0},
        {"tiled 48", true, 3, 48, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        target_ = create(kNV12, kVideo | kDecodeRenderTarget, 1920, 1088, 1, c.tiled);
        ASSERT_TRUE(target_);
        Picture p;
        p.pp.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(c.widthMbs - 1);
        p.pp.wFrameHeightInMbsMinus1 = 67;
        std::vector<CnmList> sent = lists(p);
        ASSERT_EQ(sent.size(), 1u);
        const CnmList &l = sent[0];
        EXPECT_EQ(l.value(0x4C1B8), c.stride);
        const uint32_t offsets[3] = {0, c.luma, c.luma + c.luma / 4};
        const uint32_t handle = devtest::kernelHandle(*rmSubresourceAllocation(&target_->resource, 0));
        // Each case brings a new surface to the same decoder, where the surfaces of earlier cases
        // can still hold entries, so the entry is looked up instead of taken to be 0.
        const uint32_t entry = decoder_->FindSurfaceEntryIndex(&target_->resource, 0);
        for (uint32_t plane = 0; plane < 3; ++plane) {
            const kqgtest::StreamPatch *patch = l.patch(l.find(0x4D5D0 + 12 * entry + 4 * plane));
            ASSERT_NE(patch, nullptr) << plane;
            EXPECT_EQ(patch->handle, handle);
            EXPECT_EQ(patch->offset, offsets[plane]) << plane;
            EXPECT_EQ(patch->driverId, 75u);
        }
    }
}

// What the picture leaves: its record marked decoded with the CnM fence, the statistics
// of the CnM engine, its sync value waited for and signalled.
TEST_F(H264CnmTest, ADecodedPictureIsMarkedAndCounted)
{
    Picture p;
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 2);
    const uint32_t useCount = own->useCount;
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 2, true, &sent), 0);
    EXPECT_EQ(target_->resource.videoInfo[2].cnmDecoded, 1u);
    EXPECT_EQ(target_->resource.videoInfo[2].cnmFence, decoder_->cnmFenceCount);
    const uint32_t after = own->useCount;  // a packed record
    EXPECT_EQ(after, useCount + 1);
    bool signalled = false;
    // The submission must signal the allocation's own sync object with the value its use counter
    // has just reached, so that a later wait for that value ends with this decode.
    for (const kqgtest::VideoCommand &c :
         kqgtest::commandsOf(kqgtest::decodeVideoStream(sent[0]), kqgtest::VideoCommandKind::SyncFence))
        signalled |= c.id == own->gpuSyncId && c.value64 == useCount + 1u;
    EXPECT_TRUE(signalled);
    if (device()->statistics) {
        EXPECT_EQ(device()->statistics->engine, 1u);
        EXPECT_EQ(device()->statistics->sliceCount, 1u);
    }
}

// Slices the front end wrote into the ring through its lock start at the buffer's data
// offset, and every submission of the picture reads them from that entry.
TEST_F(H264CnmTest, SlicesAlreadyInTheRingStayInTheirEntry)
{
    useLongSlices();
    Picture p = longPicture(2);
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    // Empty slots will do here, because the picture names no references.
    _DXVA_PicParams_Surface surfaces[DUZ2_REF_SURFACES_DECODE] = {};
    _SETSURFACES set{decoder_, surfaces};
    ASSERT_EQ(device()->SetCodecSurfaces(&set), 0);
    // hBuffer stays null, which says that the data is already in the ring. Nothing is copied, so
    // both submissions must read entry 0; data from host memory goes to a new entry for each
    // slice.
    DXVADDI_DECODEBUFFERDESC bitstream{};
    bitstream.CompressedBufferType = D3DDDIFMT_BITSTREAMDATA;
    bitstream.DataOffset = 64;
    bitstream.DataSize = 1024;
    const size_t before = kqg_emu_submission_count();
    ASSERT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                 hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 2 * kLong), bitstream}),
              0);
    const std::vector<kqgtest::RecordedSubmission> sent = kqgtest::submissionsSince(before);
    ASSERT_EQ(sent.size(), 2u);
    for (uint32_t s = 0; s < 2; ++s) {
        const CnmList l(sent[s]);
        const kqgtest::StreamPatch *data = l.patch(l.find(0x4C1AC));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->handle, devtest::kernelHandle(decoder_->cnmBitstream[0]));
        EXPECT_EQ(data->offset, 64 + 512 * s);
    }
    EXPECT_EQ(decoder_->bitstreamIndex, 1u) << "the ring moves on once, after the picture";
}

TEST_F(H264CnmTest, PicturesThePathCannotTakeAreRefusedWithNothingSubmitted)
{
    // These are the refusals shared through the fixture plus one of this engine's own: index 20 is
    // below the engine's limit of 32, so it is checked, but the target has no such picture.
    const std::vector<RefusedPicture> cases = refusedPictures({
        {"a reference beyond its surface", [](Picture &p) { p.pp.RefFrameList[3].bPicEntry = 20; }, false},
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        c.change(p);
        std::vector<kqgtest::RecordedSubmission> sent;
        EXPECT_EQ(decode(p, 0, true, &sent, c.nullSurfaces), kInvalid);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(target_->resource.videoInfo[0].cnmDecoded, 0u);
    }
    // A reference of index 32 or more is no reference of the engine's: no check, no surface.
    Picture far;
    far.pp.RefFrameList[0].bPicEntry = 40;
    EXPECT_EQ(decode(far), 0);
}

// Short slice records are short however many: a picture of 432 or 864 of them, whose
// buffer is a multiple of 864 bytes, is one submission of the short format like its
// neighbours.
TEST_F(H264CnmTest, ShortRecordsOfAMultipleOf864BytesAreShortRecords)
{
    // A short record has 10 bytes and a long one 864, so 432 short records make 4320 bytes,
    // exactly the size of 5 long ones. The size of the buffer alone cannot tell the formats apart;
    // 431 and 433 are the neighbours that do not divide evenly.
    for (const uint32_t count : {431u, 432u, 433u, 864u}) {
        SCOPED_TRACE(count);
        Picture p(count);
        for (uint32_t s = 0; s < count; ++s) {
            const uint32_t record[2] = {0, 64};  // every slice the same bytes
            memcpy(&p.slices[s * sizeof(DXVA_Slice_H264_Short)], record, sizeof record);
        }
        p.bits.resize(512);
        const std::vector<CnmList> sent = lists(p);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value(0x4C1A8), 512u) << "the short format's whole bitstream";
        // 0x4D410 is the first register of a long slice, so its absence shows that the records
        // were not read as long ones.
        EXPECT_EQ(sent[0].count(0x4D410), 0u) << "no long slice registers";
    }
}

// A bitstream in a buffer resource is copied from its data offset; data that would reach
// past the resource is refused before anything is copied or sent.
TEST_F(H264CnmTest, ABitstreamResourceIsReadWithinItsMemory)
{
    std::vector<uint8_t> memory(4096, 0x33);
    D3D9DRV_RESOURCE *buffer = create(D3DDDIFMT_VERTEXDATA, devtest::kVertexBuffer | devtest::kDecodeCompressedBuffer, 4096, 1, 1,
                                      false, D3DDDIPOOL_SYSTEMMEM, memory.data(), 4096);
    ASSERT_TRUE(buffer);
    Picture p;
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    // 3584 + 512 is 4096, the last range that fits; 3585 + 512 reaches one byte past the end.
    for (const uint32_t offset : {3584u, 3585u}) {
        SCOPED_TRACE(offset);
        // The marker differs from the 0x33 around it, so a copy taken from a wrong offset would
        // not compare equal.
        memory[offset] = 0x77;
        DXVADDI_DECODEBUFFERDESC bitstream{};
        bitstream.hBuffer = buffer;
        bitstream.CompressedBufferType = D3DDDIFMT_BITSTREAMDATA;
        bitstream.DataOffset = offset;
        bitstream.DataSize = 512;
        const size_t before = kqg_emu_submission_count();
        const long status = execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                               hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 10),
                                               bitstream});
        if (offset + 512 > memory.size()) {
            EXPECT_EQ(status, kInvalid);
            EXPECT_EQ(kqg_emu_submission_count(), before);
            continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(memcmp(kernelMemory(decoder_->cnmBitstream[0]), memory.data() + offset, 512), 0);
    }
}

// The engine keeps 32 pictures: a picture that brings a 33rd surface is refused.
TEST_F(H264CnmTest, The33rdSurfaceIsRefused)
{
    D3D9DRV_RESOURCE *more = target(64, 32, 17);
    ASSERT_TRUE(more);
    for (uint32_t i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        // The first 17 surfaces come from target_ and the other 15 from pictures 0 to 14 of
        // `more`. Picture 16 of `more` is therefore still new to the decoder and becomes the 33rd.
        D3D9DRV_RESOURCE *t = i < 17 ? target_ : more;
        ASSERT_EQ(setTarget(decoder_, t, i % 17), 0);
        Picture p;
        p.pp.CurrPic.bPicEntry = static_cast<uint8_t>(i % 17);
        ASSERT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                     hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 10),
                                     hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), 512)}),
                  0);
    }
    ASSERT_EQ(setTarget(decoder_, more, 16), 0);
    Picture p;
    p.pp.CurrPic.bPicEntry = 16;
    const size_t before = kqg_emu_submission_count();
    EXPECT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                 hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 10),
                                 hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), 512)}),
              kInvalid);
    EXPECT_EQ(kqg_emu_submission_count(), before);
}

// A kick-off the kernel refuses is the picture's status; the picture stays undecided and
// its sync counter, the context's reset and the ring stay as they were.
TEST_F(H264CnmTest, AnExecuteWithoutSlicesOfItsOwnIsRefused)
{
    std::vector<kqgtest::RecordedSubmission> sent;
    // The slice records of the earlier execute belong to the caller, who may have given them back,
    // so an execute that brings none must be refused and not fall back on them.
    EXPECT_EQ(decodeThenExecuteWithoutSlices(&sent), kInvalid);
    EXPECT_TRUE(sent.empty());
}

TEST_F(H264CnmTest, ARefusedKickOffLeavesThePictureUndecided)
{
    Picture p;
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 0);
    const uint32_t useCount = own->useCount;
    // Only one render call fails, so the decode that follows shows what state the failure left
    // behind.
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(decode(p), 0);
    // The fields are copied out first because the test macros bind references to their arguments,
    // which fields of packed records do not allow.
    uint32_t after[4] = {own->useCount, decoder_->bitstreamIndex, target_->resource.videoInfo[0].cnmDecoded,
                         decoder_->cnmContextH264->resetPending};  // packed records
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], 0u);
    EXPECT_EQ(after[2], 0u);
    EXPECT_EQ(after[3], 1u);
    std::vector<CnmList> sent = lists(p);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at(0), std::make_pair(CNM_RESET_REGISTER, CNM_RESET_VALUE)) << "the reset still leads";
    // Three planes, one motion buffer and the data make 5. Relocations left over from the refused
    // submission would raise the count.
    EXPECT_EQ(sent[0].patchCount(), 5u) << "its own relocations only: 4 of the picture, 1 of the data";
}

}  // namespace
}  // namespace decodetest
