// The MPEG-2 VCP path on pictures made by hand: the start-code scanner, the input check,
// the command and parameter blocks of known pictures, the bitstream's trimming and
// padding, and the pictures the device refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "decode_fixture.h"
#include "platform/esc_icd_linux.h"
#include "support/mount_namespace.h"
#include "support/video_stream.h"

namespace decodetest::mpeg2_vcp_decode_test {
namespace {

// Not a multiple of 128 on purpose of the padding checks: three slices make 120 bytes, which the
// tests expect to grow to 128 with 8 zero bytes, and 36 slices make 1440 bytes, which grow to
// 1536.
constexpr uint32_t kSliceBytes = 40;

// -----------------------------------------------------------------------------------
// The start-code scanner

TEST(FfFindStartCodeTest, ReturnsThePositionAfterTheNextStartCodeWithItsValue)
{
    // The state holds the last four bytes seen, newest lowest, and is carried from call to call,
    // so a start code split between two buffers is still found. With state 0 the byte 1 completes
    // the prefix and 0x42 gives 0x142 at position 2. With state 0xFFFFFFFF two zero bytes shift in
    // and leave 0xFFFF0000.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t from;
        uint32_t state;
        size_t after;  // the returned position
        uint32_t value;
    } cases[] = {
        {"a start code at the start", {0, 0, 1, 0xB3, 9, 9, 9, 9}, 0, 0xFFFFFFFF, 4, 0x1B3},
        {"a start code behind other bytes", {7, 7, 7, 7, 7, 0, 0, 1, 0x05, 7}, 0, 0xFFFFFFFF, 9, 0x105},
        {"zeros before the start code", {0, 0, 0, 0, 0, 1, 0xAF, 3}, 0, 0xFFFFFFFF, 7, 0x1AF},
        {"no start code: the end and the last four bytes", {1, 2, 3, 4, 5, 6}, 0, 0xFFFFFFFF, 6, 0x03040506},
        {"a prefix the state holds", {1, 0x42, 8, 8}, 0, 0x00000000, 2, 0x142},
        {"nothing left", {1, 2}, 2, 0x12345678, 2, 0x12345678},
        {"the end within the first three bytes", {0, 0}, 0, 0xFFFFFFFF, 2, 0xFFFF0000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t state = c.state;
        // The end is taken from the start of the array and not from `from`, so the case with from
        // 2 of 2 bytes scans an empty range and must leave both position and state as they were.
        const uint8_t *end = c.bytes.data() + c.bytes.size();
        const uint8_t *after = ff_find_start_code(c.bytes.data() + c.from, end, &state);
        EXPECT_EQ(static_cast<size_t>(after - c.bytes.data()), c.after);
        EXPECT_EQ(state, c.value);
    }
}

// -----------------------------------------------------------------------------------
// The input check

DXVA_PictureParameters picture(uint32_t wMB, uint32_t hMB)
{
    // Zeroed first, so that a field not set here reads as 0. The result is an intra frame picture,
    // and the tests change single fields of it.
    DXVA_PictureParameters pp{};
    // The DXVA size fields hold the count less one: 4 macroblocks across are stored as 3.
    pp.wPicWidthInMBminus1 = static_cast<uint16_t>(wMB - 1);
    pp.wPicHeightInMBminus1 = static_cast<uint16_t>(hMB - 1);
    pp.bPicStructure = 3;
    pp.bPicIntra = 1;
    // 0xFFFF is DXVA's mark for no reference picture, so an index test must let it through; the
    // refusal table below puts 4 and 9 here instead.
    pp.wForwardRefPictureIndex = pp.wBackwardRefPictureIndex = 0xFFFF;
    pp.wBitstreamPCEelements = 3 << 12;
    return pp;
}

// One slice per row, `bytes` apart, each a start code with the row's position.
std::vector<DXVA_SliceInfo> rowSlices(uint32_t wMB, uint32_t rows, uint32_t bytes = kSliceBytes)
{
    // The records start zeroed, which leaves each slice at column 0. With the width as its count,
    // a slice then fills exactly one row.
    std::vector<DXVA_SliceInfo> slices(rows);
    for (uint32_t r = 0; r < rows; ++r) {
        slices[r].wVerticalPosition = static_cast<uint16_t>(r);
        slices[r].wNumberMBsInSlice = static_cast<uint16_t>(wMB);
        // The size is in bits and the location in bytes: row 2 of 40-byte slices has 320 bits at
        // byte 80. The slices lie end to end, so the last one ends where the bitstream does.
        slices[r].dwSliceBitsInBuffer = bytes * 8;
        slices[r].dwSliceDataLocation = r * bytes;
    }
    return slices;
}

// The check answers 1 for a picture to refuse and 0 for a good one. A case starts from a fresh
// good picture of 4 by 3 macroblocks, so no change leaks into the next case.
TEST(Mpeg2BadInputCheckTest, EachRuleRefusesThePicture)
{
    const struct {
        const char *name;
        void (*change)(DXVA_PictureParameters &, std::vector<DXVA_SliceInfo> &);
        uint32_t expected;
    } cases[] = {
        {"a good picture", [](auto &, auto &) {}, 0},
        {"no coding extension", [](auto &pp, auto &) { pp.wBitstreamPCEelements = 0; }, 1},
        {"no slices", [](auto &, auto &s) { s.clear(); }, 1},
        {"wider than the surface", [](auto &pp, auto &) { pp.wPicWidthInMBminus1 = 4; }, 1},
        {"taller than the surface", [](auto &pp, auto &) { pp.wPicHeightInMBminus1 = 3; }, 1},
        {"a slice of no macroblocks", [](auto &, auto &s) { s[1].wNumberMBsInSlice = 0; }, 1},
        {"a slice longer than a row", [](auto &, auto &s) { s[0].wNumberMBsInSlice = 5; }, 1},
        {"a slice of no bits", [](auto &, auto &s) { s[2].dwSliceBitsInBuffer = 0; }, 1},
        {"a column beyond the picture", [](auto &, auto &s) { s[2].wHorizontalPosition = 4; }, 1},
        {"a row beyond the picture", [](auto &, auto &s) { s[2].wVerticalPosition = 3; }, 1},
        {"a slice running past its row",
         [](auto &, auto &s) {
             // Column 1 plus 4 macroblocks ends at 5, past the row's 4, although column and count
             // are each in range.
             s[1].wHorizontalPosition = 1;
         },
         1},
        {"data beyond the bitstream", [](auto &, auto &s) { s[2].dwSliceDataLocation = 3 * kSliceBytes; }, 1},
        {"a slice above the one before", [](auto &, auto &s) { std::swap(s[1].wVerticalPosition, s[2].wVerticalPosition); }, 1},
        {"a slice left of the one before in its row",
         [](auto &, auto &s) {
             // The copy is taken before s[0] moves to column 2, so s[1] stays at column 0 of the
             // same row. Its data location then moves on to 40, so that the two do not share one.
             s[1] = s[0];
             s[0].wNumberMBsInSlice = s[1].wNumberMBsInSlice = 2;
             s[0].wHorizontalPosition = 2;
             s[1].dwSliceDataLocation = kSliceBytes;
         },
         1},
        {"equal data locations", [](auto &, auto &s) { s[2].dwSliceDataLocation = s[1].dwSliceDataLocation; }, 1},
        {"macroblocks short of the picture", [](auto &, auto &s) { s[2].wNumberMBsInSlice = 3; }, 1},
        {"one slice covering part of the picture",
         [](auto &, auto &s) {
             // A lone slice with 2 of the 12 macroblocks passes, while the three slices of the
             // case before, 4 + 4 + 3 = 11, are refused: full cover is not demanded of a single
             // slice.
             s.resize(1);
             s[0].wNumberMBsInSlice = 2;
         },
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The 64 by 48 surface passed below is exactly 4 by 3 macroblocks, so one macroblock more
        // either way is already too large. The bitstream is 120 bytes, and a 40-byte slice moved
        // to byte 120 lies wholly outside it.
        DXVA_PictureParameters pp = picture(4, 3);
        std::vector<DXVA_SliceInfo> slices = rowSlices(4, 3);
        c.change(pp, slices);
        EXPECT_EQ(DUZ2DecodeDevice9_exc::Mpeg2BadInputCheck(&pp, slices.data(), 3 * kSliceBytes,
                                                            static_cast<uint32_t>(slices.size()), 64, 48),
                  c.expected);
    }
}

// -----------------------------------------------------------------------------------
// Pictures through the device

struct Mpeg2VcpPicture {
    // The caller's buffers of one picture, owned here. decode() hands out pointers into them, so
    // the object must outlive the execute, and what the driver rewrites in the slice records can
    // be read back afterwards.
    DXVA_PictureParameters pp;
    DXVA_QmatrixData matrices{};
    std::vector<DXVA_SliceInfo> slices;
    std::vector<uint8_t> bits;

    Mpeg2VcpPicture(uint32_t wMB, uint32_t hMB) : pp(picture(wMB, hMB)), slices(rowSlices(wMB, hMB))
    {
        // A slice is its start code, whose last byte is the row plus 1 as in MPEG-2, then 0x5A,
        // then filler up to 40 bytes. The filler differs between neighbouring rows, so bytes taken
        // from the wrong slice show up in a compare.
        for (uint32_t r = 0; r < hMB; ++r) {
            const uint8_t slice[] = {0, 0, 1, static_cast<uint8_t>(r + 1), 0x5A};
            bits.insert(bits.end(), slice, slice + sizeof slice);
            bits.resize((r + 1) * kSliceBytes, static_cast<uint8_t>(0xC0 + r));
        }
        matrices.bNewQmatrix[0] = matrices.bNewQmatrix[1] = 1;
        // The two matrices share no value, 1 to 64 against 100 to 163, and neither repeats one, so
        // a swapped matrix or a wrong scan order changes what the tests read.
        for (int i = 0; i < 64; ++i) {
            matrices.Qmatrix[0][i] = static_cast<uint16_t>(i + 1);
            matrices.Qmatrix[1][i] = static_cast<uint16_t>(100 + i);
        }
    }
};

// Runs pictures through the device and reads back what the driver wrote. make() has to come first,
// since the other helpers use the decoder and the target it stores.
class Mpeg2VcpTest : public DecodeDeviceTest {
protected:
    // A failed ASSERT here returns from make() alone and not from the test that called it.
    void make(uint32_t width, uint32_t height)
    {
        decoder_ = decoder(DXVADDI_ModeMPEG2_VLD, width, height);
        ASSERT_TRUE(decoder_);
        // Four pictures give the valid indices 0 to 3, which is why the refusal table uses 4 as
        // the first index beyond the target.
        target_ = target(width, height, 4);
        ASSERT_TRUE(target_);
    }

    // Decodes into picture `index` (every reference surface the target): the status, the
    // submissions in *sent.
    long decode(Mpeg2VcpPicture &p, uint32_t index = 0, bool withMatrices = true,
                std::vector<kqgtest::RecordedSubmission> *sent = nullptr)
    {
        // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(setTarget(decoder_, target_, index), 0);
        EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        // Overwrites whatever index the caller put into the parameters. A test of a bad index has
        // to build its buffers itself.
        p.pp.wDecodedPictureIndex = static_cast<uint16_t>(index);
        std::vector<DXVADDI_DECODEBUFFERDESC> buffers = {
            hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
            hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(),
                       static_cast<uint32_t>(p.slices.size() * sizeof(DXVA_SliceInfo))),
            hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), static_cast<uint32_t>(p.bits.size()))};
        if (withMatrices)
            buffers.push_back(hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &p.matrices, sizeof p.matrices));
        // Counted after the target and the references are set, so *sent lists what the execute
        // submitted and nothing earlier. It is filled on failure too, which lets tests show that a
        // refused picture sent nothing.
        const size_t before = kqg_emu_submission_count();
        const long status = execute(decoder_, buffers);
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // Slice i's command block. The pointer counts 32-bit words, so blocks lie 256 words or 1024
    // bytes apart. The index is not checked against the number of slices.
    const uint32_t *block(uint32_t i) const
    {
        return reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->mpeg2SliceCommands)) + 256 * i;
    }
    const uint32_t *parameters() const
    {
        return reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->mpeg2PictureBlock));
    }
    // The status byte belongs to one picture of the target, so a test can show that a fault marked
    // its own picture and left a neighbour alone.
    uint8_t status0(uint32_t index) const { return target_->resource.videoInfo[index].status0; }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

TEST_F(Mpeg2VcpTest, A720x576FramePictureGetsItsSliceWords)
{
    make(720, 576);
    Mpeg2VcpPicture p(45, 36);
    ASSERT_EQ(decode(p), 0);
    // Slice 5 starts at macroblock 5 * 45 = 225. The word packs row 5 in the top byte, 45 (0x2D)
    // macroblocks below it, and 225 (0xE1) in the low half.
    EXPECT_EQ(block(5)[1], 0x052D00E1u);
    // This word and the next grow with the first macroblock's address: 225 * 16 = 3600, and 225 *
    // 1536 after it.
    EXPECT_EQ(block(5)[4], 3600u);
    EXPECT_EQ(block(5)[5], 225u * 1536);
    EXPECT_EQ(block(5)[2], kSliceBytes << 8);
    EXPECT_EQ(block(5)[7], 31u);
    // The pixel size less one, height above width, is repeated in all 36 blocks, not just the
    // first.
    for (uint32_t i = 0; i < 36; ++i)
        ASSERT_EQ(block(i)[12], 575u << 12 | 719) << i;
    EXPECT_EQ(block(0)[14] & 7, 7u) << "both matrices and the first slice";
    EXPECT_EQ(block(1)[14] & 7, 3u);
    // The matrices in raster order: entry 2 of the zig-zag scan is raster position 8.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block(1));
    // Entry 2 holds 2 + 1 = 3 in the first matrix and 100 + 2 = 102 in the second. They are read
    // as single bytes, although DXVA passes 16-bit entries, from tables that start at bytes 64 and
    // 128 of the block.
    EXPECT_EQ(bytes[64 + 8], 3);
    EXPECT_EQ(bytes[128 + 8], 102);
    EXPECT_EQ(memcmp(bytes + 256, ShaderCode_MPEG2VLD_VLD_SwitchTable, 128), 0);
    // The last slice runs to the padded end of the bitstream.
    EXPECT_EQ(block(35)[2] >> 8, 36u * kSliceBytes - 35 * kSliceBytes + (1440 + 127) / 128 * 128 - 1440);
    EXPECT_EQ(parameters()[0], 36u);
    // 1440 bytes round up to 12 * 128 = 1536, and the word holds one more than that, 1537, above
    // its low byte. The last slice takes in the padding as well: 40 + 96 = 136 bytes.
    EXPECT_EQ(parameters()[3], ((1440u + 127) / 128 * 128 + 1) << 8);
    // The size in macroblocks less one, with the width in the upper half this time: 45 by 36 gives
    // 44 and 35.
    EXPECT_EQ(parameters()[12], 44u << 16 | 35);
}

// The first execute carries matrices and the second does not, so values left over from the first
// would be seen here.
TEST_F(Mpeg2VcpTest, AnExecuteWithoutMatricesOfItsOwnSendsNone)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    ASSERT_EQ(decode(p, 0, true), 0);
    ASSERT_EQ(decode(p, 0, false), 0);
    EXPECT_EQ(block(0)[14] & 3, 0u);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block(0));
    // Bytes 64 to 191 are both 64-byte tables. No entry of the matrices sent before was 0, so a
    // stale byte cannot pass for a cleared one.
    EXPECT_TRUE(std::all_of(bytes + 64, bytes + 192, [](uint8_t b) { return b == 0; }));
}

// Slice control is taken only from the execute that carries it: the records of an earlier
// one are not this picture's, and their memory may be gone.
TEST_F(Mpeg2VcpTest, AnExecuteWithoutSlicesOfItsOwnIsRefused)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    ASSERT_EQ(decode(p), 0);
    // Swapping with an empty vector frees the records, where clear() would keep their memory. A
    // driver that held on to the old pointer would then read freed memory.
    std::vector<DXVA_SliceInfo>().swap(p.slices);
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(executeWithoutSlices(decoder_, &p.pp, sizeof p.pp, p.bits, &sent), kInvalid);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Mpeg2VcpTest, AHeaderBeforeTheFirstSliceIsTrimmedFromTheRingOnly)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    // 18 bytes holding two start codes, 0xB3 and 0xB5, that are not slice codes. The slices move
    // to 18, 58 and 98, so the first slice's location tells how much to trim.
    const std::vector<uint8_t> header = {0, 0, 1, 0xB3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 0xB5, 9, 9};
    p.bits.insert(p.bits.begin(), header.begin(), header.end());
    for (auto &s : p.slices)
        s.dwSliceDataLocation += static_cast<uint32_t>(header.size());
    const std::vector<uint8_t> given = p.bits;
    // Read before the decode, because the index may have moved on to the next entry by the time it
    // returns.
    const uint32_t ring = decoder_->bitstreamIndex;
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(p.bits, given) << "the caller's bytes are untouched";
    // The driver writes the shifted locations back into the caller's records: 18, 58 and 98 become
    // 0, 40 and 80. The caller's bitstream itself does not move.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(uint32_t{p.slices[i].dwSliceDataLocation}, i * kSliceBytes);
    const uint8_t *entry = kernelMemory(decoder_->mpeg2Bitstream[ring]);
    EXPECT_EQ(memcmp(entry, given.data() + header.size(), 3 * kSliceBytes), 0);
    EXPECT_TRUE(std::all_of(entry + 3 * kSliceBytes, entry + 128, [](uint8_t b) { return b == 0; }));
    // 120 bytes remain after the trim and pad to 128, plus one. Had the header stayed, 138 bytes
    // would have padded to 256 and given 257.
    EXPECT_EQ(parameters()[3], 129u << 8);
}

TEST_F(Mpeg2VcpTest, ALastSliceBelowThePictureIsDropped)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    DXVA_SliceInfo below = p.slices[2];
    // The picture has rows 0 to 2, so row 3 is the first one below it. The extra slice is
    // otherwise well formed, with its own 40 bytes at 120 to 159.
    below.wVerticalPosition = 3;
    below.dwSliceDataLocation = 3 * kSliceBytes;
    p.slices.push_back(below);
    // Filled with 0x77, so that any byte of the dropped slice that reached the ring would differ
    // from the zeros expected there.
    p.bits.resize(4 * kSliceBytes, 0x77);
    const std::vector<uint8_t> given = p.bits;
    const uint32_t ring = decoder_->bitstreamIndex;
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(p.bits, given);
    EXPECT_EQ(parameters()[0], 3u);
    const uint8_t *entry = kernelMemory(decoder_->mpeg2Bitstream[ring]);
    EXPECT_TRUE(std::all_of(entry + 3 * kSliceBytes, entry + 4 * kSliceBytes, [](uint8_t b) { return b == 0; }))
        << "the dropped slice's bytes are not sent";

    // A dropped slice that lies outside the data is bad input.
    Mpeg2VcpPicture q(4, 3);
    // Byte 200 is past the 120 bytes that q has. Being below the picture does not excuse the
    // slice: the picture is flagged and nothing is sent. It goes to picture 1, so the flag cannot
    // come from the decode into picture 0.
    below.dwSliceDataLocation = 5 * kSliceBytes;
    q.slices.push_back(below);
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(decode(q, 1, true, &sent), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(status0(1) & 0x20, 0x20);
}

TEST_F(Mpeg2VcpTest, MissingMacroblockCountsAreFilledRowByRow)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    // Row 1 in two slices.
    DXVA_SliceInfo second = p.slices[1];
    // The second half of row 1 starts at column 1 and at byte 40 + 20 = 60, and it is inserted
    // third, which keeps positions and data locations rising.
    second.wHorizontalPosition = 1;
    second.dwSliceDataLocation += kSliceBytes / 2;
    p.slices.insert(p.slices.begin() + 2, second);
    for (auto &s : p.slices)
        s.wNumberMBsInSlice = 0;
    ASSERT_EQ(decode(p), 0);
    // A count runs to the next slice in the same row, or else to the row's end. Row 1 of 4
    // macroblocks with slices at columns 0 and 1 gives 1 and 3; rows 0 and 2 have one slice each
    // and give 4.
    const uint16_t counts[] = {4, 1, 3, 4};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(uint16_t{p.slices[i].wNumberMBsInSlice}, counts[i]) << i;
    // The filled count reaches the command block: row 1, 3 macroblocks, starting at address 1 * 4
    // + 1 = 5.
    EXPECT_EQ(block(2)[1], 1u << 24 | 3u << 16 | 5);
}

TEST_F(Mpeg2VcpTest, ATallPictureSetsItsControlBit)
{
    // 176 rows are 2816 lines and 175 rows are 2800, the height above which MPEG-2 slices need a
    // vertical position extension. The tall picture goes first, because a picture larger than the
    // decoder's first is refused.
    make(16, 2816);
    Mpeg2VcpPicture p(1, 176);
    ASSERT_EQ(decode(p), 0);
    EXPECT_EQ(block(0)[3] & 0x10, 0x10u);
    Mpeg2VcpPicture q(1, 175);
    ASSERT_EQ(decode(q), 0);
    EXPECT_EQ(block(0)[3] & 0x10, 0u);
}

TEST_F(Mpeg2VcpTest, BadInputIsFlaggedAndAnsweredWithSuccess)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    // One macroblock short, 4 + 4 + 3 = 11 of 12. Such a picture is reported through the status
    // byte and not through the return value, unlike the refusals in the next test.
    p.slices[2].wNumberMBsInSlice = 3;
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(decode(p, 2, true, &sent), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(status0(2) & 0x20, 0x20);
    EXPECT_EQ(status0(1) & 0x20, 0);
}

TEST_F(Mpeg2VcpTest, PicturesTheDeviceCannotTakeAreRefusedBeforeAnyStatusIsTouched)
{
    // Sixteen lines taller than the first picture, so that the 4 by 4 picture of the last case
    // fits the target and can be refused for outgrowing the first picture alone.
    make(64, 64);
    {
        Mpeg2VcpPicture first(4, 3);
        ASSERT_EQ(decode(first), 0);  // the allocations keep this picture's size
    }
    // Two cases sit just past a round size: 0x200001 is one byte over 2 MiB, and 2049 is one slice
    // over 2048.
    const struct {
        const char *name;
        void (*change)(Mpeg2VcpPicture &);
    } cases[] = {
        {"a current picture beyond the target", [](Mpeg2VcpPicture &p) { p.pp.wDecodedPictureIndex = 4; }},
        {"a forward reference beyond its surface", [](Mpeg2VcpPicture &p) { p.pp.wForwardRefPictureIndex = 4; }},
        {"a backward reference beyond its surface", [](Mpeg2VcpPicture &p) { p.pp.wBackwardRefPictureIndex = 9; }},
        {"a bitstream larger than the ring entry", [](Mpeg2VcpPicture &p) { p.bits.resize(0x200001); }},
        {"more slices than the command blocks hold",
         [](Mpeg2VcpPicture &p) {
             // 2049 records of 32 bits, 4 bytes apart, fill the 8196 bytes exactly, so no record
             // points outside the data.
             p.slices.resize(2049);
             p.bits.resize(2049 * 4);
             for (uint32_t i = 0; i < 2049; ++i)
                 p.slices[i] = {0, 0, 32, i * 4, 0, 0, 0, 1, 0, 0};
         }},
        {"a picture larger than the first", [](Mpeg2VcpPicture &p) { p = Mpeg2VcpPicture(4, 4); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mpeg2VcpPicture p(4, 3);
        c.change(p);
        EXPECT_EQ(setTarget(decoder_, target_, 0), 0);
        // Built here and not through decode(), which would replace the bad wDecodedPictureIndex of
        // the first case with a valid one.
        std::vector<DXVADDI_DECODEBUFFERDESC> buffers = {
            hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
            hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(),
                       static_cast<uint32_t>(p.slices.size() * sizeof(DXVA_SliceInfo))),
            hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), static_cast<uint32_t>(p.bits.size()))};
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(execute(decoder_, buffers), kInvalid);
        EXPECT_EQ(kqg_emu_submission_count(), before);
        // All four pictures are looked at, since a bad index could have marked any of them. No bit
        // may be set, not even the 0x20 that bad input gets.
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(status0(i), 0) << i;
    }
}

TEST_F(Mpeg2VcpTest, AFailedAllocationEndsThePictureWithItsStatus)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);  // the ring is made
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xC0000017u, 1);
    std::vector<kqgtest::RecordedSubmission> sent;
    // Cast to 32 bits first: where long has 64 bits, a failure code such as 0xC0000017 may be held
    // as a positive number.
    EXPECT_LT(static_cast<int32_t>(decode(p, 0, true, &sent)), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(decode(p, 0, true, &sent), 0) << "the next picture makes what is missing";
    EXPECT_EQ(sent.size(), 1u);
}

// The program that cannot be written into its new allocation fails the picture with
// nothing sent, and the allocation is given back: the next picture makes and writes it.
TEST_F(Mpeg2VcpTest, AMicrocodeAllocationThatCannotBeWrittenIsNotKept)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    // Made already, so that the microcode's is the first new allocation to be mapped.
    ASSERT_EQ(decoder_->memMan.CreateAllocation(&decoder_->fenceRecord, 1024, MM_POOL_LOCAL), 0u);
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, 0xC0000017u, 1);
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(decode(p, 0, true, &sent), kOutOfMemory);
    EXPECT_TRUE(sent.empty());
    // A zero handle marks the allocation as not made, and that is what leads the next picture to
    // create and fill it again. A kept handle would leave a program that was never written.
    EXPECT_EQ(decoder_->mpeg2Microcode.hAllocation, 0u);
    ASSERT_EQ(decode(p, 0, true, &sent), 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->mpeg2Microcode), ShaderCode_MPEG2VLD_VLD, DUZ2_MPEG2_MICROCODE_BYTES), 0);
}

TEST_F(Mpeg2VcpTest, ARefusedKickOffLeavesThePictureUndecided)
{
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    ASSERT_EQ(decode(p), 0);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 0);
    // Taken after one good decode, so that the allocations exist and the refused render is the one
    // thing that differs in the next decode.
    const uint32_t useCount = own->useCount, ring = decoder_->bitstreamIndex;
    const uint32_t vcpFence = target_->resource.videoInfo[0].vcpFence;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(decode(p), 0);
    // Copied into plain integers because EXPECT_EQ binds its arguments by reference, which a field
    // of a packed record does not allow.
    uint32_t after[3] = {own->useCount, decoder_->bitstreamIndex, target_->resource.videoInfo[0].vcpFence};
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], ring);
    EXPECT_EQ(after[2], vcpFence);
    EXPECT_EQ(decode(p), 0);
    after[0] = own->useCount;
    // One more than before the refusal, not two: the refused picture used up no count, and the
    // next one takes the value it would have had.
    EXPECT_EQ(after[0], useCount + 1);
}

// The performance log, in a scratch working directory.
class Mpeg2LogTest : public Mpeg2VcpTest {
protected:
    // The order of these two members matters. The directory must exist before cwd_ enters it, and
    // on destruction cwd_ goes first, before the directory it points at.
    kqgtest::TempDir scratch_;
    kqgtest::ScopedWorkingDirectory cwd_{scratch_.path()};
};

TEST_F(Mpeg2LogTest, ThePerformanceLogGivesBothSpansTheLargerOneAndTheAverage)
{
    // On Linux the backslashes and the colon are ordinary characters, so this is one long file
    // name in the working directory and not a path, hence the scratch directory.
    const char *log = "c:\\kqdxvaDump\\Performance\\Perf_Clip0.txt";
    // Longer than the two lines expected at the end, so a log that was overwritten without being
    // truncated would keep a tail of x.
    std::ofstream(log) << std::string(300, 'x');  // an older, longer log
    writeOptions("KQGSZ_VIDEO_VATScriptName,REG_SZ,Clip01\n");
    server()->options.KQGDW_VideoSigMode |= 0x40;
    make(64, 48);
    Mpeg2VcpPicture p(4, 3);
    ASSERT_EQ(decode(p), 0);
    // Set by hand between the decodes, so that the second one finds known values: 600 - 100 = 500
    // and 800 - 50 = 750. The larger is 750, and the average over both frames is (0 + 750) / 2 =
    // 375.
    uint32_t *counters = reinterpret_cast<uint32_t *>(kernelMemory(decoder_->perfCounters));
    counters[0] = 100;
    counters[32] = 600;  // 500 in the first half
    counters[6] = 50;
    counters[38] = 800;  // 750 in the second
    ASSERT_EQ(decode(p), 0);
    std::ifstream in(log, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "Frame 0:\t0\t0\t0\t Average cycle:\t 0\n"
              "Frame 1:\t750\t500\t750\t Average cycle:\t 375\n");
}

}  // namespace
}  // namespace decodetest::mpeg2_vcp_decode_test
