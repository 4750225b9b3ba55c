// The H.264 VCP path on small pictures made here: the command records, lists and
// kick-off against values worked out by hand, and the pictures it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "h264_vcp_fixture.h"
#include "platform/esc_icd_linux.h"

namespace decodetest {
namespace {

using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

// The slice records are those the device was made for: short ones unless its
// configuration asks for long ones (864 bytes each), whatever the buffer's size.
TEST_F(H264VcpTest, SliceRecordsAreOfTheDevicesFormatAndSubmittedWithAtLeast320Bytes)
{
    const struct {
        const char *name;
        uint32_t stride, bytes, submitted;
    } cases[] = {
        {"short records", 10, 100, 320},
        {"a slice above the minimum", 10, 400, 400},
        {"long records (864 bytes each)", 864, 100, 320},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stride == sizeof(DXVA_Slice_H264_Long))
            useLongSlices();
        Picture p(3, c.bytes, c.stride);
        const auto slices = kqgtest::commandsOf(commands(p), VideoCommandKind::SliceData);
        ASSERT_EQ(slices.size(), 3u);
        for (uint32_t s = 0; s < 3; ++s) {
            ASSERT_NE(slices[s].patchAt(1), nullptr);
            EXPECT_EQ(slices[s].patchAt(1)->offset, s * 512);
            const uint32_t a = slices[s].values[0];
            // The command counts the 16-byte units that the submitted range touches, plus one when
            // the range starts on an odd unit. With 320 bytes at 0x1000 that is 0x113 - 0x100 + 1
            // = 20; at 0x1010 it is 0x114 - 0x101 + 1 + 1 = 21.
            EXPECT_EQ(slices[s].value, ((a + c.submitted - 1) >> 4) - (a >> 4) + 1 + ((a >> 4) & 1));
            EXPECT_EQ(record(s + 1)[18], c.bytes);
        }
    }
}

// Both programs must be in the microcode allocation whatever the mode; the mode moves only the
// start offset and picks the 128-byte switch table at word 32 of the slice's record.
TEST_F(H264VcpTest, TheEntropyModeChoosesTheProgramAndItsSwitchTable)
{
    for (const uint8_t cabac : {1, 0}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        Picture p;
        p.pp.entropy_coding_mode_flag = cabac;
        const auto all = commands(p);
        const VideoCommand *start = kqgtest::findCommand(all, VideoCommandKind::MicrocodeStart);
        ASSERT_TRUE(start && start->patchAt(0));
        EXPECT_EQ(start->patchAt(0)->offset, cabac ? 0x10000u : 0x20000u);
        EXPECT_EQ(memcmp(record(1) + 32, cabac ? ShaderCode_CABAC_SwitchTable : ShaderCode_CAVLC_PRD_SwitchTable, 128), 0);
        const uint8_t *microcode = kernelMemory(decoder_->h264Microcode);
        EXPECT_EQ(memcmp(microcode + 0x10000, ShaderCode_CABAC, sizeof ShaderCode_CABAC), 0);
        EXPECT_EQ(memcmp(microcode + 0x20000, ShaderCode_CAVLC_PRD, sizeof ShaderCode_CAVLC_PRD), 0);
    }
}

// Each parameter has its own value, negative where the sign matters, so that a misplaced field
// shows. Record 0 is the header, 1 to 3 are the slices and 4 closes the picture.
TEST_F(H264VcpTest, RecordWordsOfAHandMadePicture)
{
    Picture p(3);
    p.pp.pic_init_qp_minus26 = -3;
    p.pp.pic_init_qs_minus26 = 5;
    p.pp.chroma_qp_index_offset = -2;
    p.pp.second_chroma_qp_index_offset = -1;
    p.pp.num_ref_idx_l0_active_minus1 = 0;
    p.pp.frame_num = 9;
    commands(p);
    const uint32_t fence = decoder_->fenceRecord.kernelWord + 64;
    const uint32_t value = decoder_->vcpFenceCount;  // the count after this picture
    for (uint32_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const uint32_t *r = record(s + 1);
        // The upper half packs the two init values as signed bytes: qs 5 as 0x05 above qp -3 as
        // 0xFD.
        EXPECT_EQ(r[22], 0x05FD0000u | 4u);  // 8 map units at rate 1: Ceil(Log2(9)) bits
        // The chroma offsets are five-bit two's complement fields: -2 is 0x1E, which at bit 3
        // gives 0xF0, and the second offset, -1, is 0x1F at bit 8.
        EXPECT_EQ(r[23], 0xF0u | 0x1Fu << 8);
        EXPECT_EQ(r[20] >> 8, 9u);
        EXPECT_EQ(r[21] >> 24, s);
        EXPECT_EQ(r[31], (31u << 12) | 63u);
        EXPECT_EQ(r[4], s * 1536);
        EXPECT_EQ(memcmp(r + 64, &p.lists, sizeof p.lists), 0);
        // Words from 160 on hold the H.264 standard's mapping to the chroma QP: the same value up
        // to 29, then compressed, so that 30 gives 29 and 51 gives 39. The picture's own chroma
        // offsets do not shift this table.
        EXPECT_EQ(r[160 + 29], 29u);
        EXPECT_EQ(r[160 + 30], 29u);
        EXPECT_EQ(r[160 + 51], 39u);
        // The fence only in the last slice.
        EXPECT_EQ(r[9], s == 2 ? fence : 0u);
        EXPECT_EQ(r[10], s == 2 ? value : 0u);
    }
    const uint32_t *end = record(4);
    EXPECT_EQ(end[9], fence);
    EXPECT_EQ(end[10], value);
    EXPECT_EQ(end[20], 0u);
}

// The fixture leaves unused entries at 0xFF; here they are 0x7F, the same 7-bit index with the
// flag bit clear. All the reference flags are set, so only the index can rule the entries out.
TEST_F(H264VcpTest, ReferencesOfIndex127AreNoReferences)
{
    Picture p;
    for (auto &ref : p.pp.RefFrameList)
        ref.bPicEntry = 127;
    p.pp.UsedForReferenceFlags = 0xFFFFFFFF;
    const auto all = commands(p);
    const uint32_t *header = record(0);
    // Words 129 to 144 belong to the sixteen references, right after the current picture's word
    // 128. Without a surface each keeps the plain value k / 5, so entry 4 has 0 and entry 5 has 1.
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(header[129 + k], k / 5) << k;
    const uint32_t commandHandle = devtest::kernelHandle(decoder_->h264CommandBuffer);
    for (const VideoCommand &c : kqgtest::commandsOf(all, VideoCommandKind::MemoryWrite)) {
        const kqgtest::StreamPatch *target = c.patchAt(1);
        // The address pairs from byte 512 to 576 cover those words: the picture at 512, the
        // references at 516 to 576 and vcpWorkA at 580. Only the two outer halves may carry a
        // relocation.
        if (!target || target->handle != commandHandle || target->offset < 512 || target->offset > 576)
            continue;
        const bool first = target->offset == 512, last = target->offset == 576;
        EXPECT_EQ(c.patchAt(2) != nullptr, first) << target->offset;  // the picture itself
        EXPECT_EQ(c.patchAt(3) != nullptr, last) << target->offset;   // vcpWorkA
    }
    EXPECT_EQ(decoder_->h264RefListSizes[0], 0);
}

// Surfaces 1 to 16 hold the references and surface 0 the current picture, which uses up the
// 17-picture target. Reference k has frame number k and order count 2k, so the values in an entry
// tell where it came from.
TEST_F(H264VcpTest, SixteenReferencesFillTheirRecordsAndLeaveTheRestAtByteZero)
{
    Picture p;
    p.pp.frame_num = 16;
    // Makes the frame number five bits wide, as 16 does not fit in four.
    p.pp.log2_max_frame_num_minus4 = 1;
    p.pp.num_ref_idx_l0_active_minus1 = 15;
    p.pp.num_ref_idx_l1_active_minus1 = 15;
    p.pp.CurrFieldOrderCnt[0] = p.pp.CurrFieldOrderCnt[1] = 64;
    for (uint32_t k = 0; k < 16; ++k) {
        p.pp.RefFrameList[k].bPicEntry = static_cast<uint8_t>(k + 1);
        p.pp.FrameNumList[k] = static_cast<uint16_t>(k);
        p.pp.FieldOrderCntList[k][0] = p.pp.FieldOrderCntList[k][1] = static_cast<int32_t>(2 * k);
        p.pp.UsedForReferenceFlags |= 3u << (2 * k);
    }
    // The references were decoded (their surface entries and order counts).
    for (uint32_t k = 0; k < 16; ++k) {
        Picture earlier;
        earlier.pp.CurrFieldOrderCnt[0] = earlier.pp.CurrFieldOrderCnt[1] = static_cast<int32_t>(2 * k);
        ASSERT_EQ(decode(earlier, k + 1), 0);
    }
    ASSERT_EQ(decode(p, 0), 0);
    const uint8_t *lists = kernelMemory(decoder_->h264InitRefLists);
    const uint32_t current = decoder_->FindSurfaceEntryIndex(&target_->resource, 0);
    for (uint32_t j = 0; j < 32; ++j) {
        const uint8_t *r = lists + 16 * j;  // the P list
        if (j >= 16) {
            EXPECT_EQ(r[0], 0xFF) << j;
            EXPECT_TRUE(std::all_of(r + 1, r + 16, [](uint8_t b) { return b == 0; })) << j;
            continue;
        }
        // Descending frame numbers: position 15 first.
        const uint32_t k = 15 - j;
        const uint32_t surface = decoder_->FindSurfaceEntryIndex(&target_->resource, k + 1);
        EXPECT_NE(surface, current);
        EXPECT_EQ(r[0], surface) << j;
        EXPECT_EQ(r[2], VPM9_H264_STRUCTURE_FRAME) << j;
        uint32_t words[3];
        memcpy(words, r + 4, sizeof words);
        EXPECT_EQ(words[0], k | k << 8) << j;
        // Order counts are stored doubled, with one added in the second word: reference 15 has
        // count 30 and gives 60 and 61.
        EXPECT_EQ(words[1], 4 * k) << j;
        EXPECT_EQ(words[2], 4 * k + 1) << j;
    }
}

// Plants 0xAB in the map after a first decode: it must survive a picture with one slice group and
// be overwritten once there are two.
TEST_F(H264VcpTest, TheSliceGroupMapIsUploadedOnlyForSliceGroups)
{
    Picture p;
    ASSERT_EQ(decode(p), 0);
    uint8_t *map = kernelMemory(decoder_->h264SliceGroupMap);
    memset(map, 0xAB, 16);
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(map[0], 0xAB) << "one slice group";
    p.pp.num_slice_groups_minus1 = 1;
    // Each map byte holds two group numbers, low nibble first, and each number is widened to a
    // 32-bit word. Byte 809 (0x43) thus becomes words 1618 and 1619 with 3 and 4. The whole table
    // is converted, though this picture has only 8 macroblocks.
    p.pp.SliceGroupMap[0] = 0x21;
    p.pp.SliceGroupMap[809] = 0x43;
    ASSERT_EQ(decode(p), 0);
    uint32_t entries[1620];
    memcpy(entries, map, sizeof entries);
    EXPECT_EQ(entries[0], 1u);
    EXPECT_EQ(entries[1], 2u);
    EXPECT_EQ(entries[1618], 3u);
    EXPECT_EQ(entries[1619], 4u);
}

TEST_F(H264VcpTest, StatisticsOfThePicture)
{
    ASSERT_TRUE(decoder_->statsSegment);
    VPM9_STATISTICS &st = *decoder_->statsSegment;
    // Bits set beforehand outside the picture's own fields must come through: the flags keep their
    // upper nibble, and the size word keeps its top seven bits, above the height at bit 13 and the
    // width at bit 0.
    st.pictureFlags = 0xF0;
    st.pictureSize = 0xFE000000;
    const uint32_t bytes = st.bitstreamBytes;
    Picture p(2);
    p.pp.entropy_coding_mode_flag = 1;
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(st.decodeMode, 2u);
    EXPECT_EQ(st.codec, 3u);
    EXPECT_EQ(st.engine, 2u);
    EXPECT_EQ(st.sliceCount, 2u);
    // The byte count adds up over pictures, so it is compared with its earlier value. It grows by
    // the whole 1024-byte bitstream, not by the two slices' 100 bytes each.
    EXPECT_EQ(st.bitstreamBytes, bytes + 1024);
    EXPECT_EQ(st.pictureFlags, 0xF0u | 3u | 8u);
    EXPECT_EQ(st.pictureSize, 0xFE000000u | 64u | 32u << 13);
}

TEST_F(H264VcpTest, ScalingListsComeFromThisExecuteOrAreFlat)
{
    Picture p;
    ASSERT_EQ(decode(p, 0, true), 0);
    EXPECT_EQ(memcmp(record(1) + 64, &p.lists, sizeof p.lists), 0);
    ASSERT_EQ(decode(p, 0, false), 0);
    const uint8_t *lists = reinterpret_cast<const uint8_t *>(record(1) + 64);
    EXPECT_TRUE(std::all_of(lists, lists + 224, [](uint8_t b) { return b == 16; }));
}

// Each case spoils one thing in a valid picture. The limits follow the fixture: surfaces 0 to 16
// exist, and 32 in a minus1 field means 33 active references.
TEST_F(H264VcpTest, PicturesTheDeviceCannotTakeAreRefusedWithNothingSubmitted)
{
    const std::vector<RefusedPicture> cases = refusedPictures({
        {"a current picture beyond the target", [](Picture &p) { p.pp.CurrPic.bPicEntry = 17; }, false},
        {"a reference beyond its surface", [](Picture &p) { p.pp.RefFrameList[3].bPicEntry = 40; }, false},
        {"more than 32 active references", [](Picture &p) { p.pp.num_ref_idx_l1_active_minus1 = 32; }, false},
        {"199 slices",
         [](Picture &p) {
             // Slices 512 bytes apart would also overflow the 64 * 32 byte ring entry. Setting the
             // offset in each 10-byte record to 0 and cutting the bitstream to 512 bytes leaves
             // the slice count as the only reason to refuse.
             p = Picture(199, 8);
             for (size_t at = 0; at < p.slices.size(); at += 10)
                 memset(&p.slices[at], 0, 4);  // all at the start of the bitstream
             p.bits.resize(512);
         },
         false},
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        c.change(p);
        std::vector<kqgtest::RecordedSubmission> sent;
        const uint32_t index = p.pp.CurrPic.bPicEntry;
        // decode() would overwrite bPicEntry with the index of the target it sets, so this case
        // builds its buffers itself to keep the mismatch.
        if (index >= 17) {
            // Set a valid target, then name the picture beyond it.
            EXPECT_EQ(setTarget(decoder_, target_, 0), 0);
            const size_t before = kqg_emu_submission_count();
            EXPECT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                         hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 10),
                                         hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), 512)}),
                      kInvalid);
            EXPECT_EQ(kqg_emu_submission_count(), before);
            continue;
        }
        EXPECT_EQ(decode(p, 0, true, &sent, c.nullSurfaces), kInvalid);
        EXPECT_TRUE(sent.empty());
    }
}

// The programs that cannot be written into their new allocation fail the picture with
// nothing sent, and the allocation is given back: the next picture makes and writes it.
TEST_F(H264VcpTest, AMicrocodeAllocationThatCannotBeWrittenIsNotKept)
{
    Picture p;
    // Made already, so that the microcode's is the first new allocation to be mapped.
    ASSERT_EQ(decoder_->memMan.CreateAllocation(&decoder_->fenceRecord, 1024, MM_POOL_LOCAL), 0u);
    ASSERT_EQ(decoder_->memMan.CreateAllocation(&decoder_->perfCounters, 1024, MM_POOL_LOCAL), 0u);
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, 0xC0000017u, 1);
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(decode(p, 0, true, &sent), kOutOfMemory);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(decoder_->h264Microcode.hAllocation, 0u);
    ASSERT_EQ(decode(p, 0, true, &sent), 0);
    EXPECT_EQ(sent.size(), 1u);
    const uint8_t *microcode = kernelMemory(decoder_->h264Microcode);
    EXPECT_EQ(memcmp(microcode + 0x10000, ShaderCode_CABAC, sizeof ShaderCode_CABAC), 0);
}

// Slice control is taken only from the execute that carries it: the records of an earlier
// one are not this picture's, and their memory may be gone.
TEST_F(H264VcpTest, AnExecuteWithoutSlicesOfItsOwnIsRefused)
{
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(decodeThenExecuteWithoutSlices(&sent), kInvalid);
    EXPECT_TRUE(sent.empty());
}

// The counts are taken after a good decode and must be unchanged after the failed one. The use
// count then moves by exactly one for the next picture, which shows that the failure consumed no
// value.
TEST_F(H264VcpTest, ARefusedKickOffLeavesThePictureUndecided)
{
    Picture p;
    ASSERT_EQ(decode(p), 0);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 0);
    const uint32_t useCount = own->useCount, fenceWord = own->fenceWord, ring = decoder_->bitstreamIndex;
    const uint32_t vcpFence = target_->resource.videoInfo[0].vcpFence;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(decode(p), 0);
    uint32_t after[4] = {own->useCount, own->fenceWord, decoder_->bitstreamIndex,
                         target_->resource.videoInfo[0].vcpFence};  // packed records
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], fenceWord);
    EXPECT_EQ(after[2], ring);
    EXPECT_EQ(after[3], vcpFence);
    EXPECT_EQ(decode(p), 0) << "the next picture goes";
    after[0] = own->useCount;
    EXPECT_EQ(after[0], useCount + 1);
}

}  // namespace
}  // namespace decodetest
