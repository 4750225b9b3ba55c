// The H.264 reference frame stores and initial lists built from picture parameters, and
// the bit reader, on a decode device's zero-filled memory with stand-in surfaces (the
// lists only compare surface records, never read them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decode/DUZ2DecodeDevice9_exc.h"

namespace {

struct Reference {
    uint16_t frameNum;  // LongTermFrameIdx for a long-term reference
    int32_t topPoc, bottomPoc;
    bool longTerm = false;
    uint32_t refBits = 3;
};

// A decode device whose render target and reference surfaces are stand-ins: surface
// index 0 is the current picture, reference position i gets index i + 1.
class ReferenceLists {
public:
    ReferenceLists()
        : device_(static_cast<DUZ2DecodeDevice9_exc *>(calloc(1, sizeof(DUZ2DecodeDevice9_exc))), free),
          surfaces_(17)
    {
        device_->renderTarget = &surfaces_[16];
        device_->refSurfaces = table_;
    }

    // Picture parameters of a frame (or field) with the references at positions 0, 1, ...
    static DXVA_PicParams_H264 picture(uint16_t frameNum, int32_t poc, const std::vector<Reference> &refs,
                                       uint8_t l0, uint8_t l1)
    {
        DXVA_PicParams_H264 pp{};
        pp.CurrPic.bPicEntry = 0;
        pp.frame_num = frameNum;
        pp.log2_max_frame_num_minus4 = 0;
        pp.CurrFieldOrderCnt[0] = pp.CurrFieldOrderCnt[1] = poc;
        pp.num_ref_idx_l0_active_minus1 = l0;
        pp.num_ref_idx_l1_active_minus1 = l1;
        memset(pp.RefFrameList, 0xFF, sizeof(pp.RefFrameList));
        for (size_t i = 0; i < refs.size(); ++i) {
            pp.RefFrameList[i].bPicEntry = static_cast<uint8_t>(i | (refs[i].longTerm ? 0x80 : 0));
            pp.FrameNumList[i] = refs[i].frameNum;
            pp.FieldOrderCntList[i][0] = refs[i].topPoc;
            pp.FieldOrderCntList[i][1] = refs[i].bottomPoc;
            pp.UsedForReferenceFlags |= refs[i].refBits << (2 * i);
        }
        return pp;
    }

    // With firstIsTarget, reference position 0 is the render target itself.
    void build(const DXVA_PicParams_H264 &pp, size_t referenceCount, bool firstIsTarget = false)
    {
        for (size_t i = 0; i < referenceCount; ++i)
            table_[i] = &surfaces_[i];
        if (firstIsTarget)
            table_[0] = device_->renderTarget;
        DUZ2DecodeDevice9_exc &d = *device_;
        // Surface indices in the order of the stand-ins: the target first.
        d.FindSurfaceEntryIndex(d.renderTarget, pp.CurrPic.Index7Bits());
        for (size_t i = 0; i < referenceCount; ++i)
            d.FindSurfaceEntryIndex(table_[i], pp.RefFrameList[i].Index7Bits());
        memset(d.h264ShortTermStores, 0, sizeof(d.h264ShortTermStores));
        memset(d.h264LongTermStores, 0, sizeof(d.h264LongTermStores));
        memset(d.h264FrameStoreEntries, 0, sizeof(d.h264FrameStoreEntries));
        memset(d.h264RefPicLists, 0xFF, sizeof(d.h264RefPicLists));
        memset(d.h264RefListSizes, 0, sizeof(d.h264RefListSizes));
        ASSERT_EQ(d.H264SLCT_InitFrameStore(&pp, d.h264FrameStoreEntries), 0u);
        ASSERT_EQ(d.H264SLCT_InitRefPicList(&pp, d.h264FrameStoreEntries, d.h264RefPicLists,
                                            d.h264RefListSizes),
                  0u);
    }

    std::vector<uint8_t> list(int k) const
    {
        const uint8_t *l = device_->h264RefPicLists[k];
        return {l, l + device_->h264RefListSizes[k]};
    }
    bool restIsEmpty(int k) const
    {
        for (uint32_t j = device_->h264RefListSizes[k]; j < VPM9_H264SLCT_LIST_ENTRIES; ++j)
            if (device_->h264RefPicLists[k][j] != 0xFF)
                return false;
        return true;
    }
    DUZ2DecodeDevice9_exc &device() { return *device_; }

private:
    std::unique_ptr<DUZ2DecodeDevice9_exc, void (*)(void *)> device_;
    std::vector<RM_RESOURCE_EXC> surfaces_;
    RM_RESOURCE_EXC *table_[DUZ2_REF_SURFACES]{};
};

struct ListCase {
    const char *name;
    uint16_t frameNum;
    int32_t poc;
    std::vector<Reference> refs;
    uint8_t l0, l1;
    std::vector<uint8_t> p, b0, b1;
};

TEST(H264ReferenceListsTest, FrameListsOrderPadAndSwapAsTheDecodingProcessSays)
{
    const ListCase cases[] = {
        {"P by descending frame number, padded; B list 1 equal to list 0 is swapped", 8, 16,
         {{5, 10, 10}, {7, 14, 14}, {6, 12, 12}}, 4, 0,
         {2, 3, 1, 1, 1}, {2, 3, 1, 1, 1}, {3, 2, 1}},
        {"one reference fills both B lists to their active counts", 1, 4, {{0, 0, 0}}, 2, 1,
         {1, 1, 1}, {1, 1, 1}, {1, 1}},
        {"no reference leaves every list empty", 0, 0, {}, 3, 3, {}, {}, {}},
        {"frame numbers above the current one wrap below it", 2, 8, {{14, 2, 2}, {1, 6, 6}}, 1, 1,
         {2, 1}, {2, 1}, {1, 2}},
        {"B lists split at the current order count; equal order counts in neither", 4, 6,
         {{1, 4, 4}, {2, 12, 12}, {3, 8, 8}, {0, 6, 6}}, 2, 2,
         {3, 2, 1, 4}, {1, 3, 2}, {3, 2, 1}},
        {"long-term frames follow by ascending long-term number", 5, 10,
         {{3, 2, 2}, {1, 0, 0, true}, {4, 4, 4}, {0, 0, 0, true}}, 3, 3,
         {3, 1, 4, 2}, {3, 1, 4, 2}, {1, 3, 4, 2}},
        {"a reference with neither field marked is no reference", 3, 6, {{1, 2, 2, false, 0}, {2, 4, 4}}, 0,
         0, {2}, {2}, {2}},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceLists lists;
        lists.build(ReferenceLists::picture(c.frameNum, c.poc, c.refs, c.l0, c.l1), c.refs.size());
        EXPECT_EQ(lists.list(0), c.p);
        EXPECT_EQ(lists.list(1), c.b0);
        EXPECT_EQ(lists.list(2), c.b1);
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(lists.restIsEmpty(k)) << "list " << k;
    }
}

TEST(H264ReferenceListsTest, StoresCarryWrappedNumbersAndEntriesTheirPictureNumbers)
{
    ReferenceLists lists;
    lists.build(ReferenceLists::picture(2, 8, {{14, 2, 3}, {1, 6, 6, true}}, 1, 1), 2);
    DUZ2DecodeDevice9_exc &d = lists.device();
    ASSERT_EQ(d.h264ShortTermCount, 1);
    ASSERT_EQ(d.h264LongTermCount, 1);
    EXPECT_EQ(d.h264ShortTermStores[0].frameNumWrap, -2);
    EXPECT_EQ(d.h264ShortTermStores[0].poc, 2);
    EXPECT_EQ(d.h264FrameStoreEntries[1].picNumTop, -2);
    EXPECT_EQ(d.h264FrameStoreEntries[1].picNumBottom, -2);
    EXPECT_EQ(d.h264FrameStoreEntries[1].refFlags, VPM9_H264SLCT_REF_TOP | VPM9_H264SLCT_REF_BOTTOM);
    EXPECT_EQ(d.h264FrameStoreEntries[2].refFlags,
              VPM9_H264SLCT_REF_LONG_TERM | VPM9_H264SLCT_REF_TOP | VPM9_H264SLCT_REF_BOTTOM);
    EXPECT_EQ(d.h264FrameStoreEntries[2].picNumTop, 1);
    EXPECT_EQ(d.h264FrameStoreEntries[0].isUsed, 0u);  // the current picture
}

TEST(H264ReferenceListsTest, TheSecondFieldSeesItsFirstFieldAlone)
{
    // The bottom field of the picture whose top field (position 0, the same surface) was
    // decoded first, and an older frame.
    ReferenceLists lists;
    DXVA_PicParams_H264 pp = ReferenceLists::picture(3, 0, {{3, 10, 11, false, 1}, {2, 4, 5}}, 2, 0);
    pp.wBitFields = DXVA_H264_FIELD_PIC;
    pp.CurrPic.bPicEntry = 0x80;  // bottom field of picture 0
    pp.RefFrameList[0].bPicEntry = 0;
    pp.CurrFieldOrderCnt[0] = 10;
    pp.CurrFieldOrderCnt[1] = 11;
    lists.build(pp, 2, true);
    DUZ2DecodeDevice9_exc &d = lists.device();
    ASSERT_EQ(d.h264ShortTermCount, 2);
    EXPECT_EQ(d.h264ShortTermStores[0].isUsed, 1);
    EXPECT_EQ(d.h264ShortTermStores[0].poc, 10);
    EXPECT_EQ(d.h264ShortTermStores[0].bottomField.usedForReference, 0);
    // Same parity (bottom) first: the older frame's bottom field; then the top fields.
    // PicNums: first field 2 x 3 + 0, older fields 2 x 2 + 1 (bottom), 2 x 2 + 0 (top).
    EXPECT_EQ(lists.list(0), (std::vector<uint8_t>{0x81, 0x00, 0x01}));
    EXPECT_EQ(d.h264FrameStoreEntries[0].picNumTop, 6);
    EXPECT_EQ(d.h264FrameStoreEntries[1].picNumBottom, 5);
}

TEST(H264BitReaderTest, ExpGolombAndFixedLengthCodes)
{
    struct Code {
        uint8_t byte;  // the code from the most significant bit
        int32_t ue, se, length;
    } const codes[] = {
        {0b10000000, 0, 0, 1},
        {0b01000000, 1, 1, 3},
        {0b01100000, 2, -1, 3},
        {0b00100000, 3, 2, 5},
    };
    for (const Code &c : codes) {
        SCOPED_TRACE(c.ue);
        const uint8_t bytes[] = {c.byte, 0};
        Bitstream ue{0, 1, bytes, 0}, se{0, 1, bytes, 0};
        EXPECT_EQ(ue_v("ue", &ue), c.ue);
        EXPECT_EQ(se_v("se", &se), c.se);
        EXPECT_EQ(ue.bitOffset, c.length);
        EXPECT_EQ(ue.failed, 0);
    }
    const uint8_t bytes[] = {0xA5, 0x0F};
    Bitstream bs{0, 1, bytes, 0};
    EXPECT_EQ(u_v(4, "u", &bs), 0xA);
    EXPECT_FALSE(u_1("u", &bs));
    EXPECT_EQ(u_v(11, "u", &bs), 0x50F);
    EXPECT_EQ(u_v(0, "u", &bs), 0);
    EXPECT_EQ(bs.failed, 0);
}

TEST(H264BitReaderTest, ReadsPastTheLastByteFailAndStay)
{
    const uint8_t zeros[] = {0x00, 0x00, 0x01};
    Bitstream bs{0, 1, zeros, 0};  // the 1 lies beyond the last readable byte
    EXPECT_EQ(ue_v("ue", &bs), 0);
    EXPECT_EQ(bs.bitOffset, 0);
    EXPECT_EQ(bs.failed, 1);
    int32_t inf = 0;
    EXPECT_EQ(GetVLCSymbol(zeros, 0, &inf, 2), -1);  // the suffix lies beyond
    const uint8_t longest[] = {0x00, 0x01, 0xFF, 0xFE};
    EXPECT_EQ(GetVLCSymbol(longest, 0, &inf, 3), 2 * 15 + 1);
    EXPECT_EQ(inf, 0x7FFF);
    EXPECT_EQ(GetBits(zeros, 12, &inf, 1, 5), -1);
    EXPECT_EQ(GetBits(zeros, 12, &inf, 1, 4), 4);
    EXPECT_EQ(GetBits(zeros, 12, &inf, 1, 0), 0);
    EXPECT_EQ(inf, 0);
}

// An MSB-first writer of slice-header bits.
class HeaderBits {
public:
    HeaderBits &u(uint32_t bits, uint32_t value)
    {
        for (uint32_t i = bits; i-- > 0;)
            bit(value >> i & 1);
        return *this;
    }
    // Exp-Golomb: `zeros` leading zeros, a 1, then the low `zeros` bits of `info`.
    HeaderBits &golomb(uint32_t zeros, uint32_t info) { return u(zeros, 0).u(1, 1).u(zeros, info); }
    HeaderBits &ue(uint32_t value)
    {
        uint32_t zeros = 0;
        while ((value + 1) >> (zeros + 1))
            ++zeros;
        return golomb(zeros, value + 1 - (1u << zeros));
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out = bytes_;
        out.resize(out.size() + 4);  // the reader may look ahead
        return out;
    }

private:
    void bit(uint32_t b)
    {
        if (count_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(b << (7 - count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> bytes_;
    uint32_t count_ = 0;
};

// The slice-header reader refuses what H.264 does not allow before it builds lists with
// it: a num_ref_idx_l0_active_minus1 whose Exp-Golomb code is too long for an int32_t (it
// reads as -2) and a log2_max_frame_num_minus4 above 12 (whose frame_num it could read).
TEST(H264SliceHeaderTest, CountsAndShiftsOutsideTheStandardAreRefused)
{
    const struct {
        const char *name;
        bool longestL0Code;
        uint8_t log2MaxFrameNumMinus4;
        uint32_t status;
    } cases[] = {
        {"a P slice of four active references", false, 0, 0},
        {"an active count of -2", true, 0, DUZ2_DECODE_INVALID},
        {"log2_max_frame_num_minus4 of 13", false, 13, DUZ2_DECODE_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceLists lists;
        const DXVA_PicParams_H264 listed = ReferenceLists::picture(1, 2, {{0, 0, 0}}, 0, 0);
        lists.build(listed, 1);
        DXVA_PicParams_H264 pp = listed;
        pp.wBitFields = DXVA_H264_FRAME_MBS_ONLY;
        pp.pic_order_cnt_type = 2;
        pp.log2_max_frame_num_minus4 = c.log2MaxFrameNumMinus4;
        HeaderBits header;
        // First macroblock, P slice, parameter set 0, frame_num.
        header.ue(0).ue(0).ue(0).u(c.log2MaxFrameNumMinus4 + 4u, 1);
        header.u(1, 1);  // num_ref_idx_override_flag
        if (c.longestL0Code)
            header.golomb(31, 0x7FFFFFFF);  // 2^32 - 2, which reads as -2
        else
            header.ue(3);
        header.u(1, 0).u(1, 0).ue(0);  // no modification, no adaptive marking, slice_qp_delta 0
        const std::vector<uint8_t> bytes = header.bytes();
        DXVA_Slice_H264_Long slice{};
        slice.SliceBytesInBuffer = static_cast<uint32_t>(bytes.size());
        DUZ2DecodeDevice9_exc &d = lists.device();
        EXPECT_EQ(d.H264SLCT_Short2Long(&pp, bytes.data(), &slice, 0x21, d.h264FrameStoreEntries, d.h264RefPicLists,
                                        d.h264RefListSizes),
                  c.status);
        if (c.status == 0) {
            EXPECT_EQ(slice.num_ref_idx_l0_active_minus1, 3);
        }
    }
}

TEST(H264BitReaderTest, CeilLog2)
{
    const struct {
        uint32_t n, bits;
    } cases[] = {{1, 0}, {2, 1}, {5, 3}, {0, 32}, {8, 3}, {9, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(CeilLog2(c.n), c.bits) << c.n;
}

}  // namespace
