// The MPEG-2 decoder over the recording chip-device double: what one picture hands to the
// decode device (picture parameters, matrices, slice entries found in the bitstream, the
// bitstream itself), from bitstreams the test writes bit by bit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/mpeg2_syntax.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau_fixture.h"

namespace {

using vdputest::FramePicture;

// Bytes from a string of '0' and '1' (other characters skipped), the last byte filled
// with ones.
std::vector<uint8_t> bitsToBytes(const std::string &bits)
{
    std::vector<uint8_t> bytes;
    // Starts at 8, as if a byte had just been filled, so that the first bit pushes a new byte and
    // an empty string yields no bytes.
    int used = 8;
    for (char c : bits) {
        if (c != '0' && c != '1')
            continue;
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        // Bits go in from the top down: the first one of a byte is shifted by 7, the eighth by 0,
        // and the increment counts it.
        bytes.back() |= static_cast<uint8_t>((c - '0') << (7 - used++));
    }
    // With 8 used there is nothing to fill, which covers whole bytes and the empty string. "101"
    // leaves 3 used, so (1 << 5) - 1 = 0x1f is added and the byte becomes 0xbf.
    if (used < 8)
        bytes.back() |= static_cast<uint8_t>((1 << (8 - used)) - 1);
    return bytes;
}

// A slice of row `row` (0-based): its start code, quantiser scale 1, the header bits given
// (by default none: the 0 that ends them) and the macroblock bits, then payload.
std::vector<uint8_t> slice(uint8_t row, const std::string &macroblock, const std::string &header = "0",
                           size_t payload = 6)
{
    // Slice start codes count rows from 1, so row 4 is written as 00 00 01 05.
    std::vector<uint8_t> bytes = {0, 0, 1, static_cast<uint8_t>(row + 1)};
    // Five bits of quantiser scale come first. With the default header and the macroblock "1" the
    // string is 00001011, one byte 0x0b, so such a slice without payload is five bytes long.
    const std::vector<uint8_t> rest = bitsToBytes("00001" + header + macroblock + "1");
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // The payload holds no zero byte, so it cannot form a start code that would split the slice.
    bytes.insert(bytes.end(), payload, 0x5a);
    return bytes;
}

std::vector<uint8_t> joinBytes(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Reads back what the last render handed on, by buffer position: 0 holds the picture parameters, 1
// the matrices, 2 the slice entries and 3 the bitstream.
class Mpeg2DecoderTest : public vdputest::VdpauChipDoubleTest {
protected:
    DXVA_PictureParameters parameters() { return lastRecord<DXVA_PictureParameters>(0); }
    std::vector<DXVA_SliceInfo> slices() { return lastRecords<DXVA_SliceInfo>(2); }
    // Renders a frame picture of the bytes with a fresh decoder of the width.
    std::vector<DXVA_SliceInfo> slicesOf(const std::vector<uint8_t> &bytes, uint32_t width = 352)
    {
        const VdpDecoder decoder = makeDecoder(width, 288);
        // EXPECT rather than ASSERT: the fatal macros return without a value and would not compile
        // in a function that returns the slices.
        EXPECT_EQ(render(decoder, makeSurface(width, 288), FramePicture(), bytes), VDP_STATUS_OK);
        return slices();
    }
};

TEST_F(Mpeg2DecoderTest, ReferencesNameTheirSlotsOrNoPicture)
{
    const VdpDecoder decoder = makeDecoder(64, 48);
    const VdpVideoSurface decoded = makeSurface(64, 48), fresh = makeSurface(64, 48),
                          target = makeSurface(64, 48);
    // This render gives the surface slot 0. The surface called fresh is created too but is not a
    // render target, so it has no slot to name.
    ASSERT_EQ(render(decoder, decoded, FramePicture(), {}), VDP_STATUS_OK);
    struct Case {
        const char *name;
        VdpVideoSurface reference;
        uint16_t index;
    };
    // 0xffff stands for no picture in the three cases without a decoded reference. An unusable
    // reference does not make the render fail.
    for (const Case &c : {Case{"invalid handle", VDP_INVALID_HANDLE, 0xffff},
                          Case{"no such surface", 977, 0xffff},
                          Case{"never decoded", fresh, 0xffff}, Case{"decoded", decoded, 0}}) {
        SCOPED_TRACE(c.name);
        VdpPictureInfoMPEG1Or2 info = FramePicture(2);
        info.forward_reference = c.reference;
        info.backward_reference = c.reference;
        ASSERT_EQ(render(decoder, target, info, {}), VDP_STATUS_OK);
        const DXVA_PictureParameters p = parameters();
        EXPECT_EQ(p.wForwardRefPictureIndex, c.index);
        EXPECT_EQ(p.wBackwardRefPictureIndex, c.index);
        // The target takes the next slot, 1, on its first render and keeps it through the four
        // cases.
        EXPECT_EQ(p.wDecodedPictureIndex, 1);
        EXPECT_EQ(p.wDeblockedPictureIndex, 1);
    }
}

TEST_F(Mpeg2DecoderTest, PictureParametersCarryTheSizeInMacroblocksAndThePictureCoding)
{
    const VdpDecoder decoder = makeDecoder(1920, 1080);
    const VdpVideoSurface target = makeSurface(1920, 1080);
    VdpPictureInfoMPEG1Or2 info = FramePicture(3);
    info.f_code[0][0] = 0x11;  // only the low four bits count
    info.f_code[0][1] = 2;
    info.f_code[1][0] = 3;
    info.f_code[1][1] = 15;
    info.intra_dc_precision = 2;
    info.top_field_first = 1;
    info.q_scale_type = 1;
    info.alternate_scan = 1;
    ASSERT_EQ(render(decoder, target, info, {}), VDP_STATUS_OK);
    DXVA_PictureParameters p = parameters();
    // 1920 / 16 = 120 columns. 1080 / 16 is 67.5, rounded up to 68 rows, and both go out minus
    // one.
    EXPECT_EQ(p.wPicWidthInMBminus1, 119);
    EXPECT_EQ(p.wPicHeightInMBminus1, 67);
    EXPECT_EQ(p.bPicStructure, 3);
    EXPECT_EQ(p.bPicIntra, 0);
    EXPECT_EQ(p.bPicBackwardPrediction, 1);
    EXPECT_EQ(p.bPicScanMethod, 1);
    // One hex digit per f-code, [0][0] at the top: 0x11 cut to 1, then 2, 3 and 15 give 0x123f.
    // Without the cut the upper bits of 0x11 would have no digit to go to.
    EXPECT_EQ(p.wBitstreamFcodes, 0x123f);
    // Built from 2 << 14 for the DC precision, 3 << 12 for the picture structure, 1 << 11 for top
    // field first, 1 << 8 for the quantiser scale type and 1 << 6 for the alternate scan. The
    // 0x0008 is there in the field picture below as well.
    EXPECT_EQ(p.wBitstreamPCEelements, 0x8000 | 0x3000 | 0x0800 | 0x0100 | 0x0040 | 0x0008);
    const uint8_t fixed[] = {p.bMacroblockWidthMinus1, p.bMacroblockHeightMinus1, p.bBlockWidthMinus1,
                             p.bBlockHeightMinus1, p.bBPPminus1, p.bChromaFormat, p.bPicScanFixed};
    EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 7), (std::vector<uint8_t>{15, 15, 7, 7, 7, 1, 1}));

    info = FramePicture(1);
    info.picture_structure = 1;
    ASSERT_EQ(render(decoder, target, info, {}), VDP_STATUS_OK);
    p = parameters();
    // A field has half the rows of the frame: 68 / 2 = 34, minus one. The width is unaffected by
    // the picture structure.
    EXPECT_EQ(p.wPicHeightInMBminus1, 33);
    EXPECT_EQ(p.bPicIntra, 1);
    EXPECT_EQ(p.wBitstreamPCEelements, 0x1000 | 0x0008);
}

TEST_F(Mpeg2DecoderTest, MatricesGoOutInZigzagOrder)
{
    const VdpDecoder decoder = makeDecoder(64, 48);
    VdpPictureInfoMPEG1Or2 info = FramePicture();
    // Every entry holds its own raster index, so the value found at a scan position tells directly
    // which entry was put there. The offset of 100 keeps the two matrices apart and still fits a
    // byte (at most 163).
    for (int i = 0; i < 64; ++i) {
        info.intra_quantizer_matrix[i] = static_cast<uint8_t>(i);
        info.non_intra_quantizer_matrix[i] = static_cast<uint8_t>(100 + i);
    }
    ASSERT_EQ(render(decoder, makeSurface(64, 48), info, {}), VDP_STATUS_OK);
    DXVA_QmatrixData q;
    // The size must match before the copy, or memcpy would read past the buffer.
    ASSERT_EQ(last().data.at(1).size(), sizeof q);
    std::memcpy(&q, last().data[1].data(), sizeof q);
    // The first two matrices are flagged as new. The other two are not, and the loop below expects
    // them zeroed.
    EXPECT_EQ(std::vector<uint8_t>(q.bNewQmatrix, q.bNewQmatrix + 4), (std::vector<uint8_t>{1, 1, 0, 0}));
    const std::array<uint8_t, 64> zigzag = kqgtest::Mpeg2ZigzagScan();
    for (int i = 0; i < 64; ++i) {
        // Position 2 of the zigzag is raster index 8, so the intra matrix has 8 there and the
        // non-intra one 108.
        ASSERT_EQ(q.Qmatrix[0][i], zigzag[i]) << i;
        ASSERT_EQ(q.Qmatrix[1][i], 100 + zigzag[i]) << i;
        ASSERT_EQ(q.Qmatrix[2][i], 0) << i;
        ASSERT_EQ(q.Qmatrix[3][i], 0) << i;
    }
}

TEST_F(Mpeg2DecoderTest, ThePictureGoesOutAsFourHostBuffersWithItsBitstreamPadded)
{
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0x80 | i);  // no start code anywhere
    const VdpDecoder decoder = makeDecoder(64, 48);
    ASSERT_EQ(render(decoder, makeSurface(64, 48), FramePicture(), bytes), VDP_STATUS_OK);
    // 516 bytes are four flags and four matrices of 64 two-byte values. The slice buffer is empty
    // because the data has no start code, yet the picture is still handed on. The 1000 bytes grow
    // to 1024 with 24 zeros.
    expectHostBuffers({44, 516, 0, 1024});
    std::vector<uint8_t> expected = bytes;
    expected.resize(1024, 0);
    EXPECT_EQ(last().data[3], expected);
}

// The first macroblock's column, decoded from the slice header and the address increment
// (with its escapes) written in the test.
TEST_F(Mpeg2DecoderTest, SlicePositionsComeFromTheFirstMacroblockAddress)
{
    // An escape adds 33 to the increment that follows it. The column is the sum minus one: two
    // escapes and increment 33 give 33 + 33 + 33 - 1 = 98.
    const std::string escape = "00000001000";
    struct Case {
        const char *name;
        std::string header;
        std::string macroblock;
        uint16_t column;
    };
    const std::vector<Case> cases = {
        {"increment 1", "0", "1", 0},
        {"increment 5 behind an intra-slice byte", "1 0 0000000 0", "0010", 4},
        {"increment 21 behind extra information", "1 1 0000000 1 10101010 0", "0000010010", 20},
        {"escape and increment 1", "0", escape + "1", 33},
        {"two escapes and increment 33", "0", escape + escape + "00000011000", 98},
        {"no code", "0", "00000010000", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The width of 1920 makes rows of 120 macroblocks, wide enough for column 98. The default
        // of 352 has only 22.
        const std::vector<DXVA_SliceInfo> entries = slicesOf(slice(4, c.macroblock, c.header), 1920);
        ASSERT_EQ(entries.size(), 1u);
        // The unary plus yields a temporary, so the macro binds no reference to the struct's own
        // field.
        EXPECT_EQ(+entries[0].wHorizontalPosition, c.column);
        EXPECT_EQ(+entries[0].wVerticalPosition, 4);
        // A slice with no other behind it runs to the end of its row: from column 98 that is 22
        // macroblocks.
        EXPECT_EQ(+entries[0].wNumberMBsInSlice, 120 - c.column);
        EXPECT_EQ(+entries[0].wQuantizerScaleCode, 1);
    }
    // Escapes up to the end of the data: the scan stops there.
    const std::vector<uint8_t> runOut = {0, 0, 1, 1, 0x08, 0, 0, 0, 0};
    // The byte 0x08 holds scale 1 and the 0 that ends the header. Zeros follow to the end, no code
    // matches, and the entry is still made with column 0.
    const std::vector<DXVA_SliceInfo> entries = slicesOf(runOut);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(+entries[0].wHorizontalPosition, 0);
}

TEST_F(Mpeg2DecoderTest, SlicesAreSplitAtSliceStartCodesOnly)
{
    // Neither the picture header (code 00) nor the extension (b5) opens a slice, so the first
    // entry starts behind these 11 bytes.
    const std::vector<uint8_t> header = {0, 0, 1, 0, 0x11, 0x22, 0, 0, 1, 0xb5, 0x8f};
    const std::vector<uint8_t> userData = {0, 0, 1, 0xb2, 'k', 'q', 'g'};
    // Row 0: two slices, the second at column 5; row 1: one slice.
    const std::vector<uint8_t> a = slice(0, "1"), b = slice(0, "00011"), c = slice(1, "1");
    const std::vector<uint8_t> bytes = joinBytes({header, a, userData, b, c});
    const std::vector<DXVA_SliceInfo> entries = slicesOf(bytes);  // 22 macroblocks a row
    ASSERT_EQ(entries.size(), 3u);
    // With 11 bytes of header, 11 of a, 7 of user data, 12 of b and 11 of c, the slices start at
    // 11, 29 and 41.
    const uint32_t starts[] = {static_cast<uint32_t>(header.size()),
                               static_cast<uint32_t>(header.size() + a.size() + userData.size()),
                               static_cast<uint32_t>(bytes.size() - c.size())};
    // User data between two slices counts towards the slice before it: 11 + 7 = 18 bytes. The last
    // length stops at the end of the real data and leaves out the padding.
    const uint32_t lengths[] = {static_cast<uint32_t>(a.size() + userData.size()),
                                static_cast<uint32_t>(b.size()), static_cast<uint32_t>(c.size())};
    // The first slice ends where the next one of the same row begins, at column 5. The second
    // takes the remaining 22 - 5 = 17, and the third, alone in its row, the full 22.
    const uint16_t columns[] = {0, 5, 0}, rows[] = {0, 0, 1}, widths[] = {5, 17, 22};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(+entries[i].dwSliceDataLocation, starts[i]);
        EXPECT_EQ(+entries[i].dwSliceBitsInBuffer, lengths[i] * 8);
        EXPECT_EQ(+entries[i].wHorizontalPosition, columns[i]);
        EXPECT_EQ(+entries[i].wVerticalPosition, rows[i]);
        EXPECT_EQ(+entries[i].wNumberMBsInSlice, widths[i]);
        // The three fields are unsigned, so a sum of 0 means that each of them is 0.
        EXPECT_EQ(entries[i].bStartCodeBitOffset + entries[i].wMBbitOffset + entries[i].wBadSliceChopping, 0);
    }
}

// A picture the work buffer cannot take, or with more slices than the table holds, is
// refused with nothing copied past the buffer and nothing handed on.
TEST_F(Mpeg2DecoderTest, OversizedPicturesAreRefusedWholeAndTheNextOneDecodes)
{
    const VdpDecoder decoder = makeDecoder(352, 288);
    const VdpVideoSurface target = makeSurface(352, 288);
    std::vector<uint8_t> many;
    // 1025 slices of five bytes are about 5 KB, far below the buffer size, so it is the slice
    // count that refuses them. The rows wrap at 288 / 16 = 18.
    for (int i = 0; i < 1025; ++i) {
        const std::vector<uint8_t> s = slice(static_cast<uint8_t>(i % 18), "1", "0", 0);
        many.insert(many.end(), s.begin(), s.end());
    }
    const std::vector<uint8_t> huge((2 << 20) + 1, 0x77);
    // The cast gives both list elements one type; a pointer to non-const and one to const would
    // not deduce.
    for (const std::vector<uint8_t> *bytes : {static_cast<const std::vector<uint8_t> *>(&many), &huge}) {
        const size_t executes = chip_.executes.size(), ends = chip_.endFrames.size();
        EXPECT_EQ(render(decoder, target, FramePicture(), *bytes), VDP_STATUS_ERROR);
        EXPECT_EQ(chip_.executes.size(), executes);
        EXPECT_EQ(chip_.endFrames.size(), ends);
    }
    // Dropping one slice leaves 1024, the largest count that is accepted. It goes to the same
    // decoder, which must work on after two refusals.
    many.resize(many.size() - slice(0, "1", "0", 0).size());
    EXPECT_EQ(render(decoder, target, FramePicture(), many), VDP_STATUS_OK);
    EXPECT_EQ(slices().size(), 1024u);
}

// Field pictures in a row alternate first and second field, each decoder on its own; a
// frame picture starts the count again.
TEST_F(Mpeg2DecoderTest, EachDecoderTellsItsOwnSecondFields)
{
    const VdpDecoder one = makeDecoder(64, 48), two = makeDecoder(64, 48);
    const VdpVideoSurface a = makeSurface(64, 48), b = makeSurface(64, 48);
    VdpPictureInfoMPEG1Or2 field = FramePicture();
    // Both fields of a pair carry the same structure here, so the second one can be told only by
    // counting, not by parity.
    field.picture_structure = 1;
    const auto second = [&](VdpDecoder decoder, VdpVideoSurface target, const VdpPictureInfoMPEG1Or2 &info) {
        EXPECT_EQ(render(decoder, target, info, {}), VDP_STATUS_OK);
        return parameters().bSecondField;
    };
    EXPECT_EQ(second(one, a, field), 0);
    // A count shared between the decoders would make this field a second one.
    EXPECT_EQ(second(two, b, field), 0);
    EXPECT_EQ(second(one, a, field), 1);
    EXPECT_EQ(second(two, b, field), 1);
    EXPECT_EQ(second(one, a, field), 0);
    EXPECT_EQ(second(one, a, FramePicture()), 0);
    // Without the restart by the frame picture this field would complete the pair begun two
    // renders before and report 1.
    EXPECT_EQ(second(one, a, field), 0);
    EXPECT_EQ(second(one, a, field), 1);
}

}  // namespace
