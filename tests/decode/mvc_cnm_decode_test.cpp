// Stereo and multiview H.264 pictures on the CnM engine. Made by hand: the register map
// of a picture with two views, the reset pair, the reference planes and their write
// flags, the views that never reach the engine, the statistics, the pictures the device
// refuses and a refused kick-off. From the multiview conformance streams, read by the
// tests' H.264 reader: each view picture's view word, inter-view tables and bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "h264_cnm_fixture.h"
#include "decode/cnm_contexts.h"
#include "platform/esc_icd_linux.h"
#include "support/h264_feeder.h"
#include "support/mount_namespace.h"

namespace decodetest {
namespace {

// Turns multiview pictures into register lists and checks what the engine would receive. The
// handmade tests alter an MvcPicture, pass it through the fixture's decode() or list(), and look
// registers up in the recorded submission. The stream tests take parsed pictures from a feeder,
// execute them and compare the list with the same parameter record. The emulator's hyper-decode
// setting has to be chosen before the decoder is created. A context's first list differs from
// later ones, because it takes the pending reset. The picture counters are process-wide, so tests
// compare them with values read beforehand.
constexpr uint32_t kMvcSurfaces = 8;

// A 64x32 view picture into surface 2 of two views (ids 0 and 300), the second view
// referring to the first; every reference table entry of views 0-15 set, and the views
// above 7 with entries of their own.
struct MvcPicture {
    DXVA_PicParams_H264_MVC pp{};
    DXVA_Qmatrix_H264 lists{};
    // Twenty zero bytes are two short slice records of 10 bytes each, which is why the statistics
    // expect a slice count of 2 and the text dump shows two slices.
    std::vector<uint8_t> slices = std::vector<uint8_t>(20);
    std::vector<uint8_t> bits = std::vector<uint8_t>(256, 0x6B);

    // Fields get values that differ from their neighbours, so a register filled from the wrong
    // field or with swapped halves shows up as a wrong number. The H.264 part is built in a local
    // record and copied in. The 16-bit multiview fields are also written with memcpy, because the
    // record is packed and they may lie unaligned.
    MvcPicture()
    {
        DXVA_PicParams_H264 h{};
        h.wFrameWidthInMbsMinus1 = 3;
        h.wFrameHeightInMbsMinus1 = 1;
        h.CurrPic.bPicEntry = 2;
        h.num_ref_frames = 0x7F;  // seven bits reach the engine
        h.wBitFields = DXVA_H264_FRAME_MBS_ONLY | DXVA_H264_FIELD_PIC;
        h.bit_depth_luma_minus8 = 1;
        h.bit_depth_chroma_minus8 = 2;
        h.StatusReportFeedbackNumber = 0x12345678;
        // 0xFF marks an unused entry. With entry 0 then set to surface 0, the first four entries
        // pack into the register word 0xFFFFFF00, entry 0 in the low byte.
        memset(h.RefFrameList, 0xFF, sizeof h.RefFrameList);
        h.RefFrameList[0].bPicEntry = 0;
        h.CurrFieldOrderCnt[1] = -7;
        h.FieldOrderCntList[15][1] = 99;
        h.pic_init_qp_minus26 = -3;
        h.num_ref_idx_l0_active_minus1 = 4;
        h.num_ref_idx_l1_active_minus1 = 5;
        h.FrameNumList[15] = 0xBEEF;
        h.frame_num = 0x1234;
        h.NonExistingFrameFlags = 0x5678;
        h.redundant_pic_cnt_present_flag = 1;
        h.entropy_coding_mode_flag = 1;
        memcpy(pp.h264, &h, sizeof pp.h264);
        pp.num_views_minus1 = 1;
        const uint16_t viewIds[16] = {0, 300, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        memcpy(pp.view_id, viewIds, sizeof viewIds);
        // The four count tables take ranges that do not overlap: 1-16, 20-35, 40-55 and 60-75. A
        // count read from the wrong table or the wrong view therefore cannot pass for the right
        // one.
        for (int v = 0; v < 16; ++v) {
            pp.num_anchor_refs_l0[v] = static_cast<uint8_t>(v + 1);
            pp.num_anchor_refs_l1[v] = static_cast<uint8_t>(v + 20);
            pp.num_non_anchor_refs_l0[v] = static_cast<uint8_t>(v + 40);
            pp.num_non_anchor_refs_l1[v] = static_cast<uint8_t>(v + 60);
            for (int k = 0; k < 16; ++k) {
                // The high byte holds the view and the low byte the table (0x00, 0x40, 0x80 or
                // 0xC0) plus the entry. Registers carry just the low byte: view 7, entry 12 of the
                // first table is 0x70C and arrives as 0x0C. The text dump prints the whole value.
                const uint16_t entry = static_cast<uint16_t>(0x100 * v + k);
                memcpy(&pp.anchor_ref_l0[v][k], &entry, 2);
                const uint16_t l1 = static_cast<uint16_t>(entry + 0x40), n0 = static_cast<uint16_t>(entry + 0x80),
                               n1 = static_cast<uint16_t>(entry + 0xC0);
                memcpy(&pp.anchor_ref_l1[v][k], &l1, 2);
                memcpy(&pp.non_anchor_ref_l0[v][k], &n0, 2);
                memcpy(&pp.non_anchor_ref_l1[v][k], &n1, 2);
            }
            const uint16_t listed = static_cast<uint16_t>(0x200 + v);
            memcpy(&pp.ViewIDList[v], &listed, 2);
        }
        const uint16_t current = 300;
        memcpy(&pp.curr_view_id, &current, 2);
        pp.anchor_pic_flag = 1;
        pp.inter_view_flag = 1;
        // Byte i holds i * 3 modulo 256, so a position can be checked from its value. The 8x8
        // lists start after the 96 bytes of the 4x4 lists, and 96 * 3 = 288 wraps to 32.
        for (uint32_t i = 0; i < sizeof lists; ++i)
            reinterpret_cast<uint8_t *>(&lists)[i] = static_cast<uint8_t>(i * 3);
    }

    // Returns a copy, so a change to it reaches the picture only when it is handed back through
    // setH264().
    DXVA_PicParams_H264 h264() const
    {
        DXVA_PicParams_H264 h{};
        memcpy(&h, pp.h264, sizeof pp.h264);
        return h;
    }
    void setH264(const DXVA_PicParams_H264 &h) { memcpy(pp.h264, &h, sizeof pp.h264); }
};

class MvcCnmTest : public DecodeDeviceTest {
protected:
    void SetUp() override
    {
        DecodeDeviceTest::SetUp();
        // A skip or a fatal failure in the base SetUp() merely returns from that function, so it
        // has to be tested here before the device is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Has to precede decoder(): with (1, 1) the decoder comes with a multiview context, while
        // the test that sets (1, 0) gets a decoder without one.
        kqg_emu_set_hyper_decode(1, 1);
        decoder_ = decoder(DXVA_ModeH264_VLD_Multiview_NoFGT);
        ASSERT_TRUE(decoder_ && decoder_->cnmContextMvc);
        target_ = target(64, 32, kMvcSurfaces);
        ASSERT_TRUE(target_);
    }

    // Binds the surface the picture names, executes the four buffers and returns the status of
    // execute. The modulo keeps the bound surface within the target whatever index the picture
    // carries. The submission count is read after the target is set, so `sent` holds what was
    // submitted from the execute on.
    long decode(MvcPicture &p, std::vector<kqgtest::RecordedSubmission> *sent = nullptr)
    {
        EXPECT_EQ(setTarget(decoder_, target_, p.h264().CurrPic.Index7Bits() % kMvcSurfaces), 0);
        const size_t before = kqg_emu_submission_count();
        const long status = execute(
            decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                       hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &p.lists, sizeof p.lists),
                       hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), static_cast<uint32_t>(p.slices.size())),
                       hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), static_cast<uint32_t>(p.bits.size()))});
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. If
    // nothing was submitted, the caller gets a list over an empty record, and sent[0] is not read.
    CnmList list(MvcPicture &p)
    {
        std::vector<kqgtest::RecordedSubmission> sent;
        EXPECT_EQ(decode(p, &sent), 0);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? CnmList(kqgtest::RecordedSubmission{}) : CnmList(sent[0]);
    }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

TEST_F(MvcCnmTest, APictureOfTwoViewsGetsItsRegisterMap)
{
    MvcPicture p;
    const CnmList l = list(p);
    EXPECT_EQ(l.at(0), std::make_pair(0x4C1BCu, 0x100u)) << "the context's first list resets";
    EXPECT_EQ(l.value(0x4C000), 1u);
    EXPECT_EQ(l.count(0x4C1BC), 1u) << "a reference below 32: no second reset";
    EXPECT_EQ(l.value(0x4C1B8), 64u);
    EXPECT_EQ(l.value(0x4D000), 1u << 16 | 3);
    // The surface index sits in the low bits, the seven bits of num_ref_frames in bits 9-15 with
    // bit 8 left zero, and the bit fields in the upper half.
    EXPECT_EQ(l.value(0x4D004), 2u | 0x7Fu << 9 | uint32_t{DXVA_H264_FRAME_MBS_ONLY | DXVA_H264_FIELD_PIC} << 16);
    EXPECT_EQ(l.value(0x4D008), 1u | 2u << 8);
    EXPECT_EQ(l.value(0x4D00C), 0x12345678u);
    EXPECT_EQ(l.value(0x4D010), 0xFFFFFF00u);
    EXPECT_EQ(l.value(0x4D024), static_cast<uint32_t>(-7));
    // The reference order counts are pairs of 32-bit words, 8 bytes per entry, so the second count
    // of entry 15 lies 124 bytes into the table.
    EXPECT_EQ(l.value(0x4D028 + 8 * 15 + 4), 99u);
    // The signed -3 goes in as its byte 0xFD. Its sign must not spread into the reference counts
    // packed above it.
    EXPECT_EQ(l.value(0x4D0AC), 0xFDu | 4u << 8 | 5u << 16);
    // Frame numbers are packed two to a word with the odd entry in the upper half. Entry 14 is
    // zero, so just the upper half is set.
    EXPECT_EQ(l.value(0x4D0CC), 0xBEEFu << 16);
    EXPECT_EQ(l.value(0x4D0D4), 0x5678u | 0x1234u << 16);
    // Register 0x4D0DC is 220 bytes past 0x4D000, so byte 221 of the record is its second byte,
    // hence the shift by 8. In the same way byte 226 is the third byte of 0x4D0E0.
    EXPECT_EQ(l.value(0x4D0DC), 1u << 8) << "entropy_coding_mode_flag is byte 221";
    EXPECT_EQ(l.value(0x4D0E0), 1u << 16) << "redundant_pic_cnt_present_flag is byte 226";
    EXPECT_EQ(l.count(0x4D0E4), 0u);

    // The inter-view tables: views 0-7, each entry's low byte, the counts; view ids.
    EXPECT_EQ(l.value(0x4D7E0), 0x03020100u);
    // Each view takes 16 bytes, so this is byte 124, the last word of the table. The counts follow
    // directly at 0x4D860.
    EXPECT_EQ(l.value(0x4D7E0 + 16 * 7 + 12), 0x0F0E0D0Cu) << "view 7, entries 12-15";
    EXPECT_EQ(l.value(0x4D860), 0x04030201u);
    EXPECT_EQ(l.value(0x4D864), 0x08070605u);
    EXPECT_EQ(l.value(0x4D870), 0x43424140u);
    // Second count word of list 1, holding views 4-7: v + 20 gives 24 to 27.
    EXPECT_EQ(l.value(0x4D8F4), uint32_t{24} | 25u << 8 | 26u << 16 | 27u << 24);
    EXPECT_EQ(l.value(0x4D900 + 16), 0x83828180u) << "view 1 of the non-anchor list 0";
    EXPECT_EQ(l.value(0x4D984), uint32_t{44} | 45u << 8 | 46u << 16 | 47u << 24);
    EXPECT_EQ(l.value(0x4D990), 0xC3C2C1C0u);
    EXPECT_EQ(l.value(0x4DA14), uint32_t{64} | 65u << 8 | 66u << 16 | 67u << 24);
    EXPECT_EQ(l.value(0x4DA20), 0x03022C00u) << "view id 300 truncated to 44";
    EXPECT_EQ(l.value(0x4DA24), 0x07060504u);
    EXPECT_EQ(l.value(0x4DA30), 0x03020100u);
    EXPECT_EQ(l.value(0x4DA3C), 0x0F0E0D0Cu) << "the view list goes whole";
    EXPECT_EQ(l.value(0x4DA40), 1u | 44u << 8 | 1u << 16 | 1u << 24);
    // Views 8-15 never reach the engine: eight views of four words, then two count words.
    for (uint32_t table : {0x4D7E0u, 0x4D870u, 0x4D900u, 0x4D990u}) {
        // Counts writes rather than distinct registers, so a word written twice would break the
        // total as well. The window of 0x88 bytes is exactly 34 words.
        size_t inTable = 0;
        for (size_t k = 0; k < l.size(); ++k)
            inTable += l.at(k).first >= table && l.at(k).first < table + 0x88;
        EXPECT_EQ(inTable, 34u) << std::hex << table;
    }
    EXPECT_EQ(l.count(0x4DA28), 0u);

    // The scaling lists and the slice registers.
    EXPECT_EQ(l.value(0x4D440), 0x09060300u);
    // The 8x8 lists begin 96 bytes after the 4x4 lists, so word 31 holds bytes 96 + 124 = 220 to
    // 223. 220 * 3 = 660 wraps to 148.
    EXPECT_EQ(l.value(0x4D4A0 + 4 * 31), uint32_t{(220 * 3) & 0xFF} | ((221 * 3) & 0xFFu) << 8 |
                                             ((222 * 3) & 0xFFu) << 16 | ((223 * 3) & 0xFFu) << 24);
    EXPECT_EQ(l.value(0x4C1A8), 256u);
    EXPECT_EQ(l.value(0x4C108), decoder_->cnmContextMvc->workBase);
    EXPECT_EQ(l.value(0x4C168), decoder_->cnmContextMvc->instanceId);
    EXPECT_EQ(l.value(0x4C028), 14250000u);
    EXPECT_EQ(l.at(l.size() - 1), std::make_pair(0x4C164u, 3u));
    // Stops the test if the write carries no patch, since the next line reads through the pointer.
    ASSERT_NE(l.patch(l.find(0x4C1AC)), nullptr);
    EXPECT_EQ(l.patch(l.find(0x4C1AC))->driverId, 79u);
}

TEST_F(MvcCnmTest, ThePlanesOfTheCurrentPictureAndEachReferenceTakeTheirOwnSlots)
{
    MvcPicture p;
    // Together these entries cover a reference that is also the current picture, a repeated one,
    // one with the top bit set and one past the slots. 0x85 without its top bit is 5, the current
    // picture again.
    DXVA_PicParams_H264 h = p.h264();
    h.CurrPic.bPicEntry = 5;
    h.RefFrameList[0].bPicEntry = 3;
    h.RefFrameList[1].bPicEntry = 5;     // the current picture: written
    h.RefFrameList[2].bPicEntry = 3;     // repeated: written again
    h.RefFrameList[3].bPicEntry = 0x85;  // the long-term flag is not the index
    h.RefFrameList[4].bPicEntry = 40;    // beyond the slots: skipped
    p.setH264(h);
    const CnmList l = list(p);
    const struct {
        uint32_t slot;
        size_t times;
        // Slot 5 is written for the current picture and for entries 1 and 3, which makes three
        // times. Slot 3 is written for entries 0 and 2.
        std::vector<uint32_t> writes;
    } cases[] = {{5, 3, {1, 1, 1}}, {3, 2, {0, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        // These counts are asserted first because the loop below looks up the n-th write of a
        // register and needs it to exist. A slot has three words in the plane table and one in the
        // motion vector table.
        ASSERT_EQ(l.count(0x4D5D0 + 12 * c.slot), c.times);
        ASSERT_EQ(l.count(0x4D750 + 4 * c.slot), c.times);
        const uint32_t handle = devtest::kernelHandle(*rmSubresourceAllocation(&target_->resource, c.slot));
        for (size_t n = 0; n < c.times; ++n) {
            const kqgtest::StreamPatch *luma = l.patch(l.find(0x4D5D0 + 12 * c.slot, n));
            const kqgtest::StreamPatch *chroma = l.patch(l.find(0x4D5D8 + 12 * c.slot, n));
            const kqgtest::StreamPatch *mv = l.patch(l.find(0x4D750 + 4 * c.slot, n));
            ASSERT_TRUE(luma && chroma && mv);
            EXPECT_EQ(luma->handle, handle);
            EXPECT_EQ(chroma->offset, 0u) << "a tiled target names its base";
            EXPECT_EQ(mv->handle, devtest::kernelHandle(decoder_->cnmContextMvc->mvBuffers[c.slot]));
        }
    }
    // The plane table has room for 32 slots of 12 bytes, and 0x4D5D0 + 384 is 0x4D750, where the
    // motion vector table starts. An entry for slot 40 would land at 0x4D7B0, on the motion vector
    // word of slot 24.
    EXPECT_EQ(l.count(0x4D5D0 + 12 * 40), 0u);

    // Without a reference below 32 the picture resets after 0x4C000.
    MvcPicture alone;
    DXVA_PicParams_H264 a = alone.h264();
    memset(a.RefFrameList, 0xFF, sizeof a.RefFrameList);
    // Index 33 is a used entry but still not below 32, so it does not count as a reference and the
    // picture brings its own reset.
    a.RefFrameList[0].bPicEntry = 33;
    alone.setH264(a);
    const CnmList second = list(alone);
    ASSERT_EQ(second.count(0x4C1BC), 1u) << "the context's reset was taken by the first list";
    EXPECT_EQ(second.find(0x4C1BC), second.find(0x4C000) + 1);
}

TEST_F(MvcCnmTest, TheStatisticsAndTheTimeOutFollowThePictureSize)
{
    MvcPicture p;
    ASSERT_EQ(decode(p), 0);
    ASSERT_NE(decoder_->statsSegment, nullptr);
    VPM9_STATISTICS s = *decoder_->statsSegment;
    EXPECT_EQ(s.pictureSize & 0x1FFF, 64u);
    // The shift binds tighter than the mask, so this reads the eight bits from bit 17 up: 32 rows
    // are 2 macroblocks.
    EXPECT_EQ(s.pictureSize >> 17 & 0xFF, 2u) << "the height in macroblocks";
    EXPECT_EQ(s.sliceCount, 2u);
    EXPECT_EQ(s.pictureFlags & 0xF, 1u | 8u) << "a field picture, CABAC";
    EXPECT_EQ(s.codec, 3u);
    EXPECT_EQ(s.engine, 1u);
    EXPECT_EQ(s.bitstreamBytes, 256u);

    // A picture wider than 120 macroblocks selects the long time-out.
    DXVA_PicParams_H264 h = p.h264();
    // The field is the width minus one, so 120 means 121 macroblocks, the first width past the
    // limit. The target stays 64 pixels wide, so the time-out follows the parameters and not the
    // surface.
    h.wFrameWidthInMbsMinus1 = 120;
    p.setH264(h);
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, &sent), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(CnmList(sent[0]).value(0x4C028), 28500000u);
}

// A reference index of 9 is refused because it falls within the 32 slots but past the target's 8
// surfaces. An index of 40 as a reference is merely skipped, as the plane test shows, yet as the
// current picture it is refused.
TEST_F(MvcCnmTest, PicturesTheDeviceCannotTakeAreRefusedWithNothingSubmitted)
{
    const struct {
        const char *name;
        void (*change)(MvcPicture &);
    } cases[] = {
        {"a current picture beyond the target", [](MvcPicture &p) { auto h = p.h264(); h.CurrPic.bPicEntry = kMvcSurfaces; p.setH264(h); }},
        {"a current picture beyond the slots", [](MvcPicture &p) { auto h = p.h264(); h.CurrPic.bPicEntry = 40; p.setH264(h); }},
        {"a reference beyond the target", [](MvcPicture &p) { auto h = p.h264(); h.RefFrameList[3].bPicEntry = 9; p.setH264(h); }},
        {"a bitstream larger than the ring entry", [](MvcPicture &p) { p.bits.resize(64 * 32 + 1); }},
    };
    // The cases below call execute directly, so the target is bound once here, on a valid surface,
    // and a refusal comes from the picture itself.
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MvcPicture p;
        c.change(p);
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                     hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(),
                                                static_cast<uint32_t>(p.bits.size()))}),
                  kInvalid);
        EXPECT_EQ(kqg_emu_submission_count(), before);
    }
    // The context's reset is taken by the first list that goes out. None of the refused pictures
    // may use it up.
    EXPECT_EQ(decoder_->cnmContextMvc->resetPending, 1u);

    // A refused kick-off is the picture's status: the counters, the ring and the
    // context's reset stay.
    MvcPicture p;
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 2);
    // Surface 2 is the one the default picture names. These values are read before the failure so
    // that a count moved by the refused picture would show.
    const uint32_t useCount = own->useCount, ring = decoder_->bitstreamIndex, count = PicCount;
    // The last argument limits the failure to one call, which lets the same picture succeed
    // further down.
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(decode(p), 0);
    const uint32_t after[2] = {own->useCount, decoder_->bitstreamIndex};  // packed records
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], ring);
    EXPECT_EQ(PicCount, count);
    EXPECT_EQ(decoder_->cnmContextMvc->resetPending, 1u);
    // Retrying the same picture shows that the refusal left nothing behind that blocks the
    // decoder, and that the counter moves with the accepted picture alone.
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(PicCount, count + 1);
}

// The decoder is still created without the context, and the refusal comes at execute time. The
// fixture's target serves this second decoder too.
TEST_F(MvcCnmTest, WithoutItsContextAPictureIsRefused)
{
    kqg_emu_set_hyper_decode(1, 0);
    DUZ2DecodeDevice9_exc *vcp = decoder(DXVA_ModeH264_VLD_Stereo_NoFGT);
    ASSERT_TRUE(vcp);
    ASSERT_EQ(vcp->cnmContextMvc, nullptr);
    ASSERT_EQ(setTarget(vcp, target_, 2), 0);
    MvcPicture p;
    const size_t before = kqg_emu_submission_count();
    EXPECT_EQ(execute(vcp, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                            hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), static_cast<uint32_t>(p.bits.size()))}),
              kInvalid);
    EXPECT_EQ(kqg_emu_submission_count(), before);
}

// With the CnM dump option the picture, the list and the buffers go to their fixed
// directories, numbered by the process-wide counters.
TEST_F(MvcCnmTest, TheDumpsWriteThePictureAndTheBuffers)
{
    // The dump directories are fixed paths under /root, so an overlay is mounted there and the
    // files are read back through the path it returns.
    const std::string root = mounts_.Overlay("/root");
    ASSERT_FALSE(root.empty());
    const std::string reg = root + "/reg", yuv = root + "/YUV", bmp = root + "/BMP";
    for (const std::string &dir : {reg, yuv, bmp})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    server()->options.KQGDW_Enable_CnM_Dump = 1;
    MvcPicture p;
    // Two counters name the files: PicNumber those in reg, PicCount those in YUV and BMP. Both are
    // read before the decode, since they have moved on by the time the files are looked up.
    const uint32_t picture = PicCount, number = PicNumber;
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(PicCount, picture + 1);
    EXPECT_EQ(PicNumber, number + 1);
    char name[64];
    auto file = [&](const std::string &dir, const char *format, uint32_t n) {
        snprintf(name, sizeof name, format, n);
        return kqgtest::ReadFile(dir + "/" + name);
    };
    EXPECT_EQ(file(reg, "%03d_pic_param.bin", number), std::string(reinterpret_cast<char *>(&p.pp), sizeof p.pp));
    const std::string text = file(reg, "%03d_pic_param.txt", number);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with these lines.
    EXPECT_EQ(text.rfind("wFrameWidthInMbsMinus1 = 3\r\nwFrameHeightInMbsMinus1 = 1\r\nCurrPic.Index7Bits = 2\r\n", 0),
              0u);
    // frame_num is printed in hexadecimal (0x1234 as 1234), while the view values are decimal. The
    // dump shows what the registers drop: the view id as 300 rather than 44, and the tables up to
    // view 15.
    for (const char *line :
         {"\r\nframe_num = 1234\r\n", "\r\n** Following are H.264 MVC Specific parameters **\r\n\r\nnum_views_minus1 = 1\r\n"
                                        "curr_view_id = 300\r\nanchor_pic_flag = 1\r\ninter_view_flag = 1\r\nview_id[0] = 0\r\n",
          "\r\nViewIDList[15] = 527\r\nnum_anchor_refs_l0[0] = 1\r\n",
          "\r\nnum_non_anchor_refs_l1[15] = 75\r\nnon_anchor_ref_l1[][] = \r\n192\t193\t"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // 0x100 * 15 + 15 + 0xC0 is 4047. The ten characters compared are the two tabs, the four
    // digits and two line ends.
    EXPECT_EQ(text.substr(text.size() - 10), "\t4047\t\r\n\r\n") << "view 15, entry 15 of the last table";
    // Six 4x4 lists of 16 bytes and two 8x8 lists of 64 bytes make 224.
    EXPECT_EQ(file(reg, "%03d_quant_param.bin", number).size(), 224u);
    const std::string quant = file(reg, "%03d_quant_param.txt", number);
    EXPECT_EQ(quant.rfind("### bScalingLists4x4 ###\r\nbScalingLists4x4[0][0] = 0\r\nbScalingLists4x4[0][1] = 3\r\n", 0), 0u);
    EXPECT_NE(quant.find("\n\n### bScalingLists8x8 ###\r\nbScalingLists8x8[0][0] = 32\r\n"), std::string::npos);
    EXPECT_EQ(file(reg, "%03d_slice_param.txt", number),
              "### Slice[0] ###\r\nBSNALunitDataLocation = 0\r\nSliceBytesInBuffer = 0\r\nwBadSliceChopping = 0\r\n\r\n"
              "### Slice[1] ###\r\nBSNALunitDataLocation = 0\r\nSliceBytesInBuffer = 0\r\nwBadSliceChopping = 0\r\n\r\n");
    EXPECT_EQ(file(reg, "%03d_slice_data.bin", number), std::string(p.bits.begin(), p.bits.end()));
    EXPECT_FALSE(kqgtest::ReadFile(reg + "/regAll.txt").empty());
    snprintf(name, sizeof name, "%03d[300].nv12t", picture);
    // A 64-byte row takes 128 bytes. The 32 luma and 16 chroma rows, 48 in all, fill up to 128
    // rows, which gives one tile of 16384 bytes.
    EXPECT_EQ(kqgtest::ReadFile(yuv + "/" + name).size(), 128u * 128) << "a tiled target: whole 128-byte rows";
    snprintf(name, sizeof name, "%03d[300].bmp", picture);
    EXPECT_EQ(kqgtest::ReadFile(bmp + "/" + name).size(), 54u + 64 * 32 * 4);
}

// -----------------------------------------------------------------------------------
// Conformance streams

struct MvcStream {
    const char *name;
    uint32_t accessUnits;  // decoded, from the first
    // View ids in the order their pictures come within an access unit. Their number times
    // accessUnits is the count of pictures decoded, such as 3 * 2 = 6 for the first stream.
    std::vector<uint32_t> views;
    uint32_t wMB, hMB;
};

const MvcStream kMvcStreams[] = {
    {"mvc_MVCDS-4", 3, {0, 2}, 40, 30},
    {"mvc_MVCNV-3_old", 2, {0, 1, 2}, 40, 30},
    {"mvc_MVCRP_2_first8", 3, {0, 1}, 40, 30},
    {"mvc_MVCSPS-2_old", 3, {0, 2}, 10, 5},
};

// Given both to the feeder and to the target, so that a surface index chosen by the feeder exists
// in the target.
constexpr uint32_t kStreamSurfaces = 16;

class MvcStreamTest : public DecodeDeviceTest {
protected:
    void decodeStream(const MvcStream &s);
    void checkPicture(const kqgtest::H264FeedPicture &picture, const CnmList &l, uint32_t ring);

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

// Takes one view picture at a time from the feeder, binds its surface, executes it and has
// checkPicture() compare the single submission. The decoder and the target are made at the first
// picture, from the size in the stream table, and kept for the rest of the stream.
void MvcStreamTest::decodeStream(const MvcStream &s)
{
    kqgtest::H264Feeder feeder(kqgtest::readStream(std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + s.name + ".264"),
                               kStreamSurfaces);
    kqgtest::H264FeedPicture picture;
    const uint32_t pictures = s.accessUnits * static_cast<uint32_t>(s.views.size());
    std::vector<uint32_t> views;
    // One counter each for slice types 0, 1 and 2. The at() below throws on a larger type, so an
    // unexpected slice type fails the test instead of writing past the vector.
    std::vector<uint32_t> sliceTypes(3);
    for (uint32_t n = 0; n < pictures; ++n) {
        SCOPED_TRACE("view picture " + std::to_string(n));
        ASSERT_TRUE(feeder.next(&picture)) << feeder.error();
        ASSERT_TRUE(picture.mvc);
        if (n == 0) {
            kqg_emu_set_hyper_decode(1, 1);
            const uint32_t w = s.wMB * 16, h = s.hMB * 16;
            decoder_ = decoder(DXVA_ModeH264_VLD_Multiview_NoFGT, w, h);
            ASSERT_TRUE(decoder_ && decoder_->cnmContextMvc);
            target_ = target(w, h, kStreamSurfaces);
            ASSERT_TRUE(target_);
        }
        views.push_back(picture.viewId);
        for (const kqgtest::H264FeedSlice &slice : picture.slices)
            sliceTypes.at(slice.sliceType) += 1;
        ASSERT_EQ(setTarget(decoder_, target_, picture.surface), 0);
        // Has to be read before the execute: it names the ring entry this picture's bytes go to,
        // which checkPicture() then compares.
        const uint32_t ring = decoder_->bitstreamIndex;
        const size_t before = kqg_emu_submission_count();
        ASSERT_EQ(execute(decoder_,
                          {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &picture.mvcParams, sizeof picture.mvcParams),
                           hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &picture.lists, sizeof picture.lists),
                           hostBuffer(D3DDDIFMT_SLICECONTROLDATA, picture.sliceRecords.data(),
                                      static_cast<uint32_t>(picture.sliceRecords.size() * sizeof(DXVA_Slice_H264_Short))),
                           hostBuffer(D3DDDIFMT_BITSTREAMDATA, picture.bitstream.data(),
                                      static_cast<uint32_t>(picture.bitstream.size()))}),
                  0);
        const auto sent = kqgtest::submissionsSince(before);
        ASSERT_EQ(sent.size(), 1u) << "one execute, one submission per view picture";
        checkPicture(picture, CnmList(sent[0]), ring);
        // A failed ASSERT in checkPicture() returns from that function alone, so the loop has to
        // stop itself.
        if (HasFatalFailure())
            return;
    }
    // Every view in turn in each access unit.
    for (uint32_t n = 0; n < pictures; ++n)
        EXPECT_EQ(views[n], s.views[n % s.views.size()]);
    if (std::string(s.name) == "mvc_MVCRP_2_first8") {
        EXPECT_TRUE(sliceTypes[0] && sliceTypes[1] && sliceTypes[2]) << "P, B and I slices";
    }
}

// The view word, the inter-view tables of views 0-7 and the view ids as the subset
// sequence parameter set and the view's NAL header say; the picture's bytes in the ring.
void MvcStreamTest::checkPicture(const kqgtest::H264FeedPicture &picture, const CnmList &l, uint32_t ring)
{
    const DXVA_PicParams_H264_MVC &m = picture.mvcParams;
    // Asserted first, since the register checks mean little if the ring entry holds another
    // picture's bytes.
    ASSERT_EQ(memcmp(kernelMemory(decoder_->cnmBitstream[ring]), picture.bitstream.data(), picture.bitstream.size()), 0);
    EXPECT_EQ(l.value(0x4C1A8), picture.bitstream.size());
    EXPECT_EQ(l.value(0x4DA40), uint32_t{m.num_views_minus1} | (picture.viewId & 0xFF) << 8 |
                                    uint32_t{picture.anchor} << 16 | uint32_t{picture.interView} << 24);
    EXPECT_EQ(l.value(0x4D000), picture.params.wFrameHeightInMbsMinus1 * 0x10000u + picture.params.wFrameWidthInMbsMinus1);
    // Masks off num_ref_frames and the bit fields, which share this register above the surface
    // index.
    EXPECT_EQ(l.value(0x4D004) & 0x7F, picture.surface);
    // The count arrays are bytes and can be pointed to directly. The 16-bit entries are reached by
    // offset and read as bytes, which avoids unaligned access to the packed record.
    const struct {
        uint32_t reg, countReg;
        const uint8_t *counts;
        size_t entries;  // the u16 entries' offset in the (packed) record
    } tables[] = {
        {0x4D7E0, 0x4D860, m.num_anchor_refs_l0, offsetof(DXVA_PicParams_H264_MVC, anchor_ref_l0)},
        {0x4D870, 0x4D8F0, m.num_anchor_refs_l1, offsetof(DXVA_PicParams_H264_MVC, anchor_ref_l1)},
        {0x4D900, 0x4D980, m.num_non_anchor_refs_l0, offsetof(DXVA_PicParams_H264_MVC, non_anchor_ref_l0)},
        {0x4D990, 0x4DA10, m.num_non_anchor_refs_l1, offsetof(DXVA_PicParams_H264_MVC, non_anchor_ref_l1)},
    };
    const auto *record = reinterpret_cast<const uint8_t *>(&m);
    for (const auto &t : tables)
        for (uint32_t v = 0; v < 8; ++v) {
            // Four one-byte counts share a word: view 6 is in the word at +4, shifted down by 16.
            EXPECT_EQ(l.value(t.countReg + v / 4 * 4) >> (8 * (v % 4)) & 0xFF, t.counts[v]);
            for (uint32_t k = 0; k < 16; ++k) {
                // Little-endian entries: the low byte first.
                EXPECT_EQ(l.value(t.reg + 16 * v + k / 4 * 4) >> (8 * (k % 4)) & 0xFF, record[t.entries + 32 * v + 2 * k]);
            }
        }
    for (uint32_t v = 0; v < 8; ++v)
        EXPECT_EQ(l.value(0x4DA20 + v / 4 * 4) >> (8 * (v % 4)) & 0xFF,
                  record[offsetof(DXVA_PicParams_H264_MVC, view_id) + 2 * v]);
}

TEST_F(MvcStreamTest, EachViewPictureReachesTheEngineAsTheParseSays)
{
    decodeEachStream(kMvcStreams, decoder_, [this](const MvcStream &s) { decodeStream(s); });
}

// Checks the feeder alone, without a device. The stream tests take their expected values from the
// feeder's own record, so a wrong parse could agree with itself there; here the view ids are fixed
// numbers.
TEST(MvcFeederTest, TheSubsetParameterSetsGiveTheInterViewReferences)
{
    const struct {
        const char *name;
        uint32_t numViewsMinus1;
        std::vector<uint16_t> viewIds;
    } cases[] = {
        {"mvc_MVCDS-4", 1, {0, 2}},
        {"mvc_MVCNV-3_old", 2, {0, 1, 2}},
        {"mvc_MVCSPS-2_old", 7, {0, 2, 1, 4, 3, 6, 5, 7}},  // eight views declared, two coded
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kqgtest::H264Feeder feeder(
            kqgtest::readStream(std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + c.name + ".264"), kStreamSurfaces);
        kqgtest::H264FeedPicture picture;
        ASSERT_TRUE(feeder.next(&picture)) << feeder.error();
        const DXVA_PicParams_H264_MVC &m = picture.mvcParams;
        EXPECT_EQ(m.num_views_minus1, c.numViewsMinus1);
        const auto *record = reinterpret_cast<const uint8_t *>(&m);
        for (size_t v = 0; v < c.viewIds.size(); ++v) {
            const size_t at = offsetof(DXVA_PicParams_H264_MVC, view_id) + 2 * v;
            // Puts the 16-bit id together from its two bytes, low byte first, because the packed
            // field may be unaligned.
            EXPECT_EQ(record[at] | record[at + 1] << 8, c.viewIds[v]);
        }
        // The base view refers to no other; the second view's anchors refer to the base.
        EXPECT_EQ(m.num_anchor_refs_l0[0], 0);
        // The two lists are added because the inter-view reference may stand in either one.
        EXPECT_GE(m.num_anchor_refs_l0[1] + m.num_anchor_refs_l1[1], 1);
        EXPECT_TRUE(picture.anchor && picture.idr);
        EXPECT_EQ(picture.viewId, 0u);
    }
}

}  // namespace
}  // namespace decodetest
