// The MPEG-4 Part 2 VCP path on pictures made by hand: the free helpers (the size
// rewrite, the float truncation, the syntax-trace printer), the command words of known
// pictures, the VLC tables of the first picture, and the pictures the device refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "decode_fixture.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/esc_icd_linux.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

TEST(Mpeg4HelpersTest, KQgftolTruncatesTowardZero)
{
    // The larger values sit at limits of the float format: from 8388608 (2^23) on a float has no
    // fraction bits, 16777215 is 2^24 - 1, and 4294967040 is the largest float below 2^32. 3.0e9
    // does not fit a signed 32-bit integer, so the result has to be 64 bits wide. The infinities
    // and the NaN have no integer value and are expected as 0.
    const struct {
        float value;
        int64_t expected;
    } cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.75f, 0},
        {-0.999f, 0},
        {1.0f, 1},
        {-2.5f, -2},
        {8388608.0f, 8388608},
        {16777215.0f, 16777215},
        {3.0e9f, 3000000000},
        {-4294967040.0f, -4294967040},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KQgftol(c.value), c.expected) << c.value;
}

// The rewrite happens in the caller's structure and the new width is also the return value. Sizes
// that are not a multiple of 16 round up before one is subtracted: 1920 / 16 = 120 gives 119, and
// 1080 / 16 = 67.5 becomes 68 and gives 67.
TEST(Mpeg4HelpersTest, ThePictureSizeBecomesMacroblocksMinusOne)
{
    _DXVA_PicParams_MPEG4_CnM pp{};
    pp.wPicWidth = 1920;
    pp.wPicHeight = 1080;
    EXPECT_EQ(Patch_MPEG4_PicParams_VDPAU(&pp), 119u);
    EXPECT_EQ(pp.wPicWidth, 119);
    EXPECT_EQ(pp.wPicHeight, 67);
}

// A trace word holds its element number from bit 26 up. For a syntax element the bit count starts
// at bit 20 and the value is in the low bits, printed in binary with leading zeros, so a count of
// 4 and a value of 3 give 0011. The two index words print their value as six hex digits instead.
TEST(Mpeg4HelpersTest, TheSyntaxTracePrinterWritesOneLinePerWord)
{
    // The process id in the name keeps test processes that run at the same time from writing into
    // one file.
    const std::string path = "/tmp/kqg_syntax_" + std::to_string(getpid()) + ".txt";
    OS_FILE *file = osOpenFile(path.c_str(), OS_FILE_WRITE_AT, 0);
    ASSERT_NE(file, nullptr);
    uint32_t position = 0;
    // The last entry, 0xC8000000, is element number 50 (50 << 26). It adds nothing to the file,
    // unlike number 20, which gets the "unknown token!" line.
    const uint32_t words[] = {
        1u << 26 | 3u << 20 | 0x5,        // SE_mcbpc, three bits 101
        38u << 26 | 4u << 20 | 0x3,       // SE_last_run_level, 0011
        48u << 26 | 0x2A,                 // the macroblock index
        49u << 26 | 0xFFFFF,              // the block index
        20u << 26,                        // no such element
        0xC8000000u,                      // no line
    };
    for (uint32_t w : words)
        dump_syntax(w, file, &position);
    // With a null file the call must also leave the position alone; the comparison with the text's
    // length at the end would show a change.
    dump_syntax(1u << 26 | 1u << 20 | 1, nullptr, &position);  // no file: nothing
    osCloseFile(file);
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    unlink(path.c_str());
    const std::string expected = "SE_mcbpc: 101\r\nSE_last_run_level: 0011\r\n--------mb_index: 0x00002A\r\n"
                                 "----block_index: 0x0FFFFF\r\nunknown token!\r\n";
    EXPECT_EQ(text, expected);
    // The position is the running write offset that dump_syntax advances by what it wrote. After
    // the last word it equals the file's length, with the \r\n pairs counted as two bytes per
    // line.
    EXPECT_EQ(position, expected.size());
}

// -----------------------------------------------------------------------------------
// Pictures through the device

// A 352x288 picture of `count` slices, 64 bytes apart, each one row.
struct Mpeg4VcpPicture {
    _DXVA_PicParams_MPEG4_CnM pp{};
    // The bytes run from 200 down to 73, so no two are equal and a copy that is shifted or
    // reordered cannot compare equal.
    uint8_t matrices[128];
    std::vector<_DXVA_SliceInfo_MPEG4> slices;
    std::vector<uint8_t> bits;

    explicit Mpeg4VcpPicture(uint32_t count = 2, uint32_t type = 0) : slices(count), bits(count * 64, 0x5A)
    {
        pp.wPicWidth = 352;
        pp.wPicHeight = 288;
        pp.bPicStructure = 3;
        // An index of 0xFFFF stands for no reference picture.
        pp.wForwardRefPictureIndex = pp.wBackwardRefPictureIndex = 0xFFFF;
        pp.bVolFlags = DXVA_MPEG4_ALWAYS;
        for (int i = 0; i < 128; ++i)
            matrices[i] = static_cast<uint8_t>(200 - i);
        for (uint32_t i = 0; i < count; ++i) {
            // Lengths are given in bits and locations in bytes: slice 1 has 512 bits and starts at
            // byte 64. The 22 macroblocks are a full row, 352 / 16, and the picture has 288 / 16 =
            // 18 such rows.
            _DXVA_SliceInfo_MPEG4 &s = slices[i];
            s.wVerticalPosition = static_cast<uint16_t>(i);
            s.qwSliceBits = 64 * 8;
            s.qwSliceDataLocation = i * 64;
            s.bStartBitOffset = 3;
            s.wNumberMBsInSlice = 22;
            s.wQuantizerScale = 9;
            // The VOP fields are packed into one word, with `type` from bit 9 up. For type 0 the
            // word is 2 + 8 + 128 = 138.
            s.wVopFields = static_cast<uint16_t>(2 | 1u << 3 | 2u << 6 | type << 9);
        }
    }
};

class Mpeg4VcpTest : public DecodeDeviceTest {
protected:
    // A skip or a fatal failure in the base SetUp leaves that function only, so it has to be asked
    // for here before a decoder is created on a device that may not be there.
    void SetUp() override
    {
        DecodeDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        decoder_ = decoder(QIL_ModeMPEG4_VLD, 352, 288);
        ASSERT_TRUE(decoder_);
        target_ = target(352, 288, 4);
        ASSERT_TRUE(target_);
    }

    // Runs one picture through the device and returns the status of the execute. The target's
    // surfaces also serve as the references, and `index` overwrites the picture's own
    // wDecodedPictureIndex, so a test that needs an invalid index has to call execute itself. The
    // checks are EXPECTs because an ASSERT cannot be used in a function that returns a value.
    long decode(Mpeg4VcpPicture &p, uint32_t index = 0, std::vector<kqgtest::RecordedSubmission> *sent = nullptr)
    {
        EXPECT_EQ(setTarget(decoder_, target_, index), 0);
        EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        p.pp.wDecodedPictureIndex = static_cast<uint16_t>(index);
        // Counted directly before the execute, so that `sent` holds nothing that setting the
        // targets may have submitted.
        const size_t before = kqg_emu_submission_count();
        const long status = execute(
            decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                       hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, p.matrices, sizeof p.matrices),
                       hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(),
                                  static_cast<uint32_t>(p.slices.size() * sizeof(_DXVA_SliceInfo_MPEG4))),
                       hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), static_cast<uint32_t>(p.bits.size()))});
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // The command buffer is made of blocks of 64 words, or 256 bytes. Slice i has block i + 1, and
    // the trailer follows the last slice: with two slices they are blocks 1 and 2, and the trailer
    // is block 3 at byte 768. The pointer looks straight into the buffer's memory, so a later
    // decode can change what it shows.
    const uint32_t *block(uint32_t i) const
    {
        return reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->mpeg4SliceCommands)) + 64 * i;
    }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

TEST_F(Mpeg4VcpTest, A352x288FramePictureGetsItsSliceWords)
{
    Mpeg4VcpPicture p(2);
    // The second slice starts at column 3 and takes the 19 macroblocks that are left of its row of
    // 22. A start away from column 0 shows that the column enters the macroblock address.
    p.slices[1].wHorizontalPosition = 3;
    p.slices[1].wNumberMBsInSlice = 19;
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 0, &sent), 0);
    const uint32_t *w = block(2);  // the second slice
    // The address is row times width plus column, 1 * 22 + 3 = 25. It appears shifted by 6 in word
    // 2 (1600) and by 11 in word 4 (51200).
    const uint32_t a = 1 * 22 + 3;
    EXPECT_EQ(w[0], 64u);
    EXPECT_EQ(w[2], a << 6);
    EXPECT_EQ(w[3], 1u << 20);
    EXPECT_EQ(w[4], a << 11);
    // The slice's length in bytes sits above bit 8, with its start bit offset of 3 below.
    EXPECT_EQ(w[6], 64u << 8 | 3);
    EXPECT_EQ(w[7], 1024u);
    EXPECT_EQ(w[8], 22u | 18u << 8 | 3u << 16 | 1u << 18 | 0x80u << 20 | 1u << 30);
    EXPECT_EQ(w[9], 3u | 1u << 7 | 9u << 14 | 14u << 19 | 1u << 24 | 2u << 27);
    // The slice's last macroblock: 25 + 19 - 1 = 43, which is also the last one of the second row.
    EXPECT_EQ(w[10], a + 19 - 1);
    EXPECT_EQ(w[11], 1u);
    EXPECT_EQ(w[19], 0x1000040u | 3u << 28 | 0x10);
    EXPECT_EQ(w[20], 0x2003u);
    // The picture size in pixels, each side less one: 288 - 1 from bit 12 up and 352 - 1 below.
    EXPECT_EQ(w[21], 287u << 12 | 351);
    // The switch table's 32 bytes fill words 24 to 31, and the 128 matrix bytes fill words 32 to
    // 63, the rest of the block.
    EXPECT_EQ(memcmp(w + 24, ShaderCode_MPEG4VLD_SwitchTable, 32), 0);
    EXPECT_EQ(memcmp(w + 32, p.matrices, 128), 0);
    EXPECT_EQ(block(1)[22], 0u) << "the fence goes into the last slice only";
    EXPECT_NE(w[22], 0u);
    // The trailer keeps its fence pair in words 22 and 23; its relocation is queued at
    // byte 64 of the block.
    const uint32_t *trailer = block(3);
    EXPECT_EQ(trailer[22], block(2)[22]);
    EXPECT_EQ(trailer[23], block(2)[23]);
    ASSERT_EQ(sent.size(), 1u);
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    const uint32_t handle = devtest::kernelHandle(decoder_->mpeg4SliceCommands);
    bool trailerPatch = false;
    // The trailer's address must be patched into a memory write of the stream. The match needs
    // both the command buffer's handle and byte 3 * 256 + 64 = 832, since other writes may refer
    // to other places.
    for (const auto &c : kqgtest::commandsOf(commands, kqgtest::VideoCommandKind::MemoryWrite)) {
        const kqgtest::StreamPatch *target = c.patchAt(1);
        trailerPatch |= target && target->handle == handle && target->offset == 3 * 256 + 64;
    }
    EXPECT_TRUE(trailerPatch);
    EXPECT_EQ(kqgtest::commandsOf(commands, kqgtest::VideoCommandKind::SliceData).size(), 2u);
}

TEST_F(Mpeg4VcpTest, TheDirectModeRatiosAndTheVopClasses)
{
    // Words 12 and 14 hold TRB / TRD for the frame and the field distances, scaled by 2^24 =
    // 16777216. One tick into two gives 1 / 2, or 8388608; field distances of -3 and -1 give 3, or
    // 50331648. A TRD of 0 gives 0 in that word, so nothing is divided by zero.
    const struct {
        const char *name;
        int32_t trd, trb, trdField, trbField;
        uint32_t type;
        uint32_t words[4];  // 12 to 15
        uint32_t vopClass;
    } cases[] = {
        {"a B-VOP one tick into two", 2, 1, 0, 0, 2, {8388608, 16777216, 0, 16777216}, 0x30},
        {"no distance", 0, 1, 1, 5, 1, {0, 0, 83886080, 50331648}, 0x20},
        {"a field distance of -1", 4, 4, -1, -3, 3, {16777216, 33554432, 50331648, 0}, 0x20},
        {"an I-VOP", 0, 0, 0, 0, 0, {0, 16777216, 0, 16777216}, 0x10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mpeg4VcpPicture p(1, c.type);
        p.pp.iTRD = c.trd;
        p.pp.iTRB = c.trb;
        p.pp.iTRDField = c.trdField;
        p.pp.iTRBField = c.trbField;
        ASSERT_EQ(decode(p), 0);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(block(1)[12 + k], c.words[k]) << 12 + k;
        // Bits 4 and 5 of word 19 depend on the VOP type: 0x10 for type 0, 0x20 for types 1 and 3,
        // and 0x30 for type 2.
        EXPECT_EQ(block(1)[19] & 0x30, c.vopClass);
    }
}

TEST_F(Mpeg4VcpTest, TheFirstPictureChoosesTheVlcTables)
{
    struct Placed {
        const unsigned char *table;
        size_t bytes;
        uint32_t offset;
    };
    // These three tables are expected with either choice. They lie end to end behind the chosen
    // set: 768 + 24 = 792 and 792 + 76 = 868.
    const Placed common[] = {{Constant_MPEG4_NCM_B8, 24, 768},
                             {Constant_MPEG4_NCM_B7, 76, 792},
                             {Constant_MPEG4_NCM_B12, 19, 868}};
    // The reversible pair ends at byte 712 and the ordinary three end at byte 710, so either set
    // stays below the common tables at 768.
    const Placed reversible[] = {{Constant_MPEG4_NCM_B23intra, 356, 0}, {Constant_MPEG4_NCM_B23inter, 356, 356}};
    const Placed ordinary[] = {
        {Constant_MPEG4_NCM_B16, 276, 0}, {Constant_MPEG4_NCM_B17, 276, 276}, {Constant_MPEG4_NCM_B1922, 158, 552}};
    auto check = [&](DUZ2DecodeDevice9_exc *d, const Placed *first, size_t count) {
        const uint8_t *tables = kernelMemory(d->mpeg4VlcTables);
        for (const Placed *t = first; t < first + count; ++t)
            EXPECT_EQ(memcmp(tables + t->offset, t->table, t->bytes), 0) << t->offset;
        for (const Placed &t : common)
            EXPECT_EQ(memcmp(tables + t.offset, t.table, t.bytes), 0) << t.offset;
    };
    Mpeg4VcpPicture p(1);
    // The reversible tables are expected for a picture that has both flags, reversible VLC and
    // data partitioning; `q` below has neither.
    p.pp.bVolFlags |= DXVA_MPEG4_REVERSIBLE_VLC | DXVA_MPEG4_DATA_PARTITIONED;
    ASSERT_EQ(decode(p), 0);
    check(decoder_, reversible, 2);
    Mpeg4VcpPicture q(1);
    ASSERT_EQ(decode(q), 0);
    check(decoder_, reversible, 2);  // fixed by the first picture

    // Since the choice holds for the decoder's lifetime, the ordinary tables can be seen only on a
    // new decoder whose first picture is `q`.
    destroyDecoder(decoder_);
    decoder_ = decoder(QIL_ModeMPEG4_VLD, 352, 288);
    ASSERT_TRUE(decoder_);
    ASSERT_EQ(decode(q), 0);
    check(decoder_, ordinary, 3);
}

// The front ends count an entry's length from the entry's own start, before the headers
// that precede its first macroblock: the picture's first entry from the bitstream's start,
// a video packet's from its resync marker. Such entries reach past their first
// macroblock's byte plus their length, and the engine is handed them as they are.
TEST_F(Mpeg4VcpTest, EntriesCountTheirLengthFromTheirOwnStart)
{
    // Both entries run past a limit if location and length are added up. The first gives 60 + 4000
    // = 4060, beyond the second entry's start at 4000. The second gives 4007 + 2376 = 6383, seven
    // bytes beyond the bitstream's 6376. The device must take them, so location and length cannot
    // be checked by their sum.
    Mpeg4VcpPicture p(2);
    p.bits.resize(6376);
    p.slices[0].qwSliceDataLocation = 60;  // behind the VOL and VOP headers
    p.slices[0].qwSliceBits = 4000 * 8;
    p.slices[1].qwSliceDataLocation = 4000 + 7;  // behind the video packet's header
    p.slices[1].qwSliceBits = (6376 - 4000) * 8;
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 0, &sent), 0);
    ASSERT_EQ(sent.size(), 1u);
    const auto slices = kqgtest::commandsOf(kqgtest::decodeVideoStream(sent[0]), kqgtest::VideoCommandKind::SliceData);
    ASSERT_EQ(slices.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_NE(slices[i].patchAt(1), nullptr);
        EXPECT_EQ(slices[i].patchAt(1)->offset, p.slices[i].qwSliceDataLocation);
        EXPECT_EQ(block(i + 1)[6] >> 8, p.slices[i].qwSliceBits / 8);
    }
}

// Slice control is taken only from the execute that carries it.
TEST_F(Mpeg4VcpTest, AnExecuteWithoutSlicesOfItsOwnIsRefused)
{
    Mpeg4VcpPicture p(2);
    ASSERT_EQ(decode(p), 0);
    // Swapping with an empty vector frees the memory, which clear() would keep. The records of the
    // successful decode are then really gone, and slice control remembered from it would point to
    // freed memory.
    std::vector<_DXVA_SliceInfo_MPEG4>().swap(p.slices);
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(executeWithoutSlices(decoder_, &p.pp, sizeof p.pp, p.bits, &sent), kInvalid);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Mpeg4VcpTest, PicturesTheDeviceCannotTakeAreRefusedWithNothingSubmitted)
{
    // The values lie just past their limits where that is possible: 1920x1104 is 120 * 69 = 8280
    // macroblocks, columns end at 21 and rows at 17, the bitstream has 128 bytes, and the target
    // has pictures 0 to 3. The 199 slices are all moved to row 0 so that it is not their position
    // that gets them refused.
    const struct {
        const char *name;
        void (*change)(Mpeg4VcpPicture &);
    } cases[] = {
        {"199 slices", [](Mpeg4VcpPicture &p) { p = Mpeg4VcpPicture(199); p.bits.resize(199 * 64); for (auto &s : p.slices) s.wVerticalPosition = 0; }},
        {"more than 8160 macroblocks", [](Mpeg4VcpPicture &p) { p.pp.wPicWidth = 1920; p.pp.wPicHeight = 1104; }},
        {"no width", [](Mpeg4VcpPicture &p) { p.pp.wPicWidth = 0; }},
        {"no height", [](Mpeg4VcpPicture &p) { p.pp.wPicHeight = 0; }},
        {"a slice right of the picture", [](Mpeg4VcpPicture &p) { p.slices[1].wHorizontalPosition = 22; }},
        {"a slice below the picture", [](Mpeg4VcpPicture &p) { p.slices[1].wVerticalPosition = 18; }},
        {"a slice longer than the bitstream", [](Mpeg4VcpPicture &p) { p.slices[1].qwSliceBits = 129 * 8; }},
        {"a first macroblock past the bitstream", [](Mpeg4VcpPicture &p) { p.slices[1].qwSliceDataLocation = 128; }},
        {"a current picture beyond the target", [](Mpeg4VcpPicture &p) { p.pp.wDecodedPictureIndex = 4; }},
        {"a forward reference beyond its surface", [](Mpeg4VcpPicture &p) { p.pp.wForwardRefPictureIndex = 7; }},
        {"a bitstream larger than the ring entry", [](Mpeg4VcpPicture &p) { p.bits.resize(0x200001); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mpeg4VcpPicture p(2);
        c.change(p);
        // The execute is written out here because decode() would replace wDecodedPictureIndex and
        // undo the case about the current picture. The render target itself stays valid at picture
        // 0.
        EXPECT_EQ(setTarget(decoder_, target_, 0), 0);
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                     hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(),
                                                static_cast<uint32_t>(p.slices.size() * sizeof(_DXVA_SliceInfo_MPEG4))),
                                     hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(),
                                                static_cast<uint32_t>(p.bits.size()))}),
                  kInvalid);
        EXPECT_EQ(kqg_emu_submission_count(), before);
    }
}

TEST_F(Mpeg4VcpTest, FailuresOfTheAllocationsAndTheKickOffAreThePicturesStatus)
{
    Mpeg4VcpPicture p(1);
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);  // the ring is made
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xC0000017u, 1);
    std::vector<kqgtest::RecordedSubmission> sent;
    // The status is narrowed to 32 bits because the sign of a failure code is bit 31, while a long
    // has 64 bits on 64-bit Linux and could show the same code as positive.
    EXPECT_LT(static_cast<int32_t>(decode(p, 0, &sent)), 0);
    EXPECT_TRUE(sent.empty());

    // The injected failure was for one call, so the same picture must now decode. This also leaves
    // a working state, from which the next failure can hit the kick-off.
    ASSERT_EQ(decode(p), 0);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 0);
    // Copies from before the failing render. A kick-off that was refused must not count as a use
    // of the target's allocation, nor move on to the next ring entry.
    const uint32_t useCount = own->useCount, ring = decoder_->bitstreamIndex;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(decode(p), 0);
    // EXPECT_EQ binds its arguments by reference, which a field of a packed record does not allow,
    // so the values are copied out first.
    const uint32_t after[2] = {own->useCount, decoder_->bitstreamIndex};  // packed records
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], ring);
}

}  // namespace
}  // namespace decodetest
