// MPEG-4 Part 2 pictures: the rebuilt VOL and VOP headers, read back with the test's own
// reader of the MPEG-4 header syntax, the picture parameters, matrices and slice entries.
#include <gtest/gtest.h>
#include <va/va.h>

#include <vector>

#include "device/dxva_buffers.h"
#include "support/bit_reader.h"
#include "translate_fixture.h"

namespace {

using namespace vatest;

using kqgtest::BitReader;

// What readVol keeps of a layer header. The two load flags are in the stream only when quantType
// is 1; otherwise they keep the zero that readVol's value-initialisation gives them.
struct Vol {
    uint32_t objectType, version, resolution, width, height, interlaced, quantType, loadIntra,
        loadNonIntra, resyncDisable;
};

// The video object and its layer as the standard's syntax has them, for the layers this
// driver writes (rectangular, no VBV parameters, fixed VOP rate off).
Vol readVol(BitReader &r)
{
    // The reads must follow the header bit for bit: a field skipped or given the wrong width
    // shifts what comes after it, and the marker bits, expected to be 1, help to show such a slip.
    // Reads with neither an expectation nor a target pass over values the tests don't pin.
    Vol v{};
    EXPECT_EQ(r.u(32), 0x100u);
    EXPECT_EQ(r.u(32), 0x120u);
    r.u(1);
    v.objectType = r.u(8);
    EXPECT_EQ(r.u(1), 1u);
    v.version = r.u(4);
    r.u(3);
    EXPECT_EQ(r.u(4), 1u) << "square pixels";
    EXPECT_EQ(r.u(1), 1u);
    EXPECT_EQ(r.u(2), 1u) << "4:2:0";
    r.u(1);
    EXPECT_EQ(r.u(1), 0u) << "no VBV parameters";
    EXPECT_EQ(r.u(2), 0u) << "rectangular";
    EXPECT_EQ(r.u(1), 1u);
    v.resolution = r.u(16);
    EXPECT_EQ(r.u(1), 1u);
    EXPECT_EQ(r.u(1), 0u) << "no fixed rate";
    EXPECT_EQ(r.u(1), 1u);
    v.width = r.u(13);
    EXPECT_EQ(r.u(1), 1u);
    v.height = r.u(13);
    EXPECT_EQ(r.u(1), 1u);
    v.interlaced = r.u(1);
    r.u(1);
    // The sprite field is one bit wide in version 1 and two bits in later ones. The quarter-sample
    // bit and the two bits before the scalability flag are there only in later versions, so the
    // version read above steers the rest of the parse.
    EXPECT_EQ(r.u(v.version == 1 ? 1 : 2), 0u) << "no sprites";
    EXPECT_EQ(r.u(1), 0u);
    v.quantType = r.u(1);
    // Reads the flags alone, not the matrix values that would follow a set flag. A layer that
    // loaded a matrix would put the reader out of step from here on.
    if (v.quantType) {
        v.loadIntra = r.u(1);
        v.loadNonIntra = r.u(1);
    }
    if (v.version != 1)
        r.u(1);
    EXPECT_EQ(r.u(1), 1u) << "no complexity estimation";
    v.resyncDisable = r.u(1);
    if (r.u(1))
        r.u(1);
    if (v.version != 1)
        r.u(2);
    EXPECT_EQ(r.u(1), 0u) << "no scalability";
    // next_start_code(): a zero, then ones to the byte boundary.
    EXPECT_EQ(r.u(1), 0u);
    // The zero bit is there in any case, so a header that ends on a byte boundary gets a whole
    // extra byte, a zero and seven ones (0x7f). After the loop the reader stands on a byte
    // boundary, where readVop expects its start code.
    while (r.position() % 8)
        EXPECT_EQ(r.u(1), 1u);
    return v;
}

struct Vop {
    uint32_t type, quant, forward, backward, threshold;
};

// Reads a picture header up to the first macroblock bit. It can't be parsed alone: the width of
// the time increment depends on the layer's resolution, and interlaced layers add two bits, so the
// caller passes both. A code that the picture type doesn't have stays 0.
Vop readVop(BitReader &r, uint32_t resolution, bool interlaced)
{
    Vop v{};
    EXPECT_EQ(r.u(32), 0x1B6u);
    v.type = r.u(2);
    // A run of ones closed by a zero. For a given type and resolution the other fields have fixed
    // widths, so the length of this run decides at which bit the header ends. With type 1 and
    // resolution 30 the header takes 55 bits without any ones and ends at bit 7 of a byte; four
    // ones make it 59 bits, ending at bit 3.
    while (r.u(1)) {
    }
    EXPECT_EQ(r.u(1), 1u);
    // Finds the smallest e with 2^e at least the resolution, enough bits for 0 to resolution - 1:
    // 30 gives 5, 30000 gives 15 and 2 gives 1. Resolution 1 gives 0, but the field is at least
    // one bit wide, hence the fallback in the read.
    int e = 0;
    while ((1u << e) < resolution)
        ++e;
    r.u(e > 0 ? e : 1);
    EXPECT_EQ(r.u(1), 1u) << "marker after the time increment";
    EXPECT_EQ(r.u(1), 1u) << "coded";
    if (v.type == 1)
        r.u(1);
    v.threshold = r.u(3);
    if (interlaced)
        r.u(2);
    v.quant = r.u(5);
    if (v.type != 0)
        v.forward = r.u(3);
    if (v.type == 2)
        v.backward = r.u(3);
    return v;
}

// A progressive 4:2:0 picture without references. The threshold 5 and the codes 3 and 6 are
// distinct, so fields swapped on the way to the header or the slice record show up, and the
// negative TRD checks that the sign is kept.
VAPictureParameterBufferMPEG4 mpeg4Picture(uint32_t type, uint16_t resolution = 30)
{
    VAPictureParameterBufferMPEG4 pic{};
    pic.vop_width = 352;
    pic.vop_height = 288;
    pic.forward_reference_picture = VA_INVALID_SURFACE;
    pic.backward_reference_picture = VA_INVALID_SURFACE;
    pic.vol_fields.bits.chroma_format = 1;
    pic.vop_fields.bits.vop_coding_type = type;
    pic.vop_fields.bits.intra_dc_vlc_thr = 5;
    pic.vop_fcode_forward = 3;
    pic.vop_fcode_backward = 6;
    pic.vop_time_increment_resolution = resolution;
    pic.TRD = -3;
    pic.TRB = 2;
    return pic;
}

// offset is the bit within the slice's first byte at which the macroblocks begin, 0 to 7. The data
// offset and the data flag stay 0: the slice starts at the front of its data buffer and is
// complete in it.
VASliceParameterBufferMPEG4 mpeg4Slice(uint32_t size, uint32_t offset, uint32_t macroblock, int quant = 5)
{
    VASliceParameterBufferMPEG4 slice{};
    slice.slice_data_size = size;
    slice.macroblock_offset = offset;
    slice.macroblock_number = macroblock;
    slice.quant_scale = quant;
    return slice;
}

class Mpeg4Test : public VaTranslateTest {
protected:
    // Hands over one buffer of each kind, with the slice records as elements of a single parameter
    // buffer. A test that spreads its slices over several buffers has to call decode() itself.
    VAStatus picture(VAContextID id, const VAPictureParameterBufferMPEG4 &pic,
                     const std::vector<VASliceParameterBufferMPEG4> &slices, const std::vector<uint8_t> &data)
    {
        return decode(id, {buffer(id, VAPictureParameterBufferType, pic),
                           buffer(id, VASliceParameterBufferType, slices),
                           bytes(id, VASliceDataBufferType, data)});
    }
};

TEST_F(Mpeg4Test, TheHeaderEndsWhereTheMacroblocksBeginWithinTheirByte)
{
    const VAContextID id = open(VAProfileMPEG4Simple, 352, 288);
    const std::vector<uint8_t> data = {0xb7, 0x11, 0x22, 0x33, 0x44};
    for (uint32_t type : {0u, 1u, 2u}) {
        for (uint32_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(testing::Message() << "type " << type << " offset " << offset);
            ASSERT_EQ(picture(id, mpeg4Picture(type), {mpeg4Slice(5, offset, 0, 17)}, data), VA_STATUS_SUCCESS);
            const uint32_t size = entry(kBitstream)->DataSize;
            ASSERT_EQ(size % 4, 0u);
            const std::vector<uint8_t> bits = bitstream(id, size);
            BitReader r(bits);
            // The layer header precedes type 0 pictures; for types 1 and 2 the picture's start
            // code comes first. readVol ends on a byte boundary, so the offset check below tests
            // the picture header in either case.
            if (type == 0)
                readVol(r);
            const Vop vop = readVop(r, 30, false);
            EXPECT_EQ(vop.type, type);
            EXPECT_EQ(vop.quant, 17u);
            EXPECT_EQ(vop.threshold, 5u);
            EXPECT_EQ(vop.forward, type ? 3u : 0u);
            EXPECT_EQ(vop.backward, type == 2 ? 6u : 0u);
            EXPECT_EQ(r.position() % 8, offset);
            // The macroblock bits of the first byte complete the header's last byte.
            const size_t h = r.position() / 8 + 1;
            // h counts the bytes up to and including the one that header and data share. Its low 8
            // - offset bits belong to the data: for offset 3 the mask is 0x1f and 0xb7 leaves
            // 0x17. For offset 0 the mask is 0xff, as nothing is shared and the whole byte is the
            // data's.
            const uint32_t low = (1u << (8 - offset)) - 1;
            EXPECT_EQ(bits[h - 1] & low, data[0] & low);
            EXPECT_EQ(std::vector<uint8_t>(bits.begin() + static_cast<long>(h), bits.begin() + static_cast<long>(h) + 4),
                      std::vector<uint8_t>(data.begin() + 1, data.end()));
            // The shared byte is already in h, so four of the five data bytes are added before
            // rounding up to a multiple of four. With h = 7 that is 11 bytes, padded to 12, while
            // the slice's bit count below is 11 * 8 = 88 and leaves the padding out.
            EXPECT_EQ(size, (h + 4 + 3) / 4 * 4);
            const auto slice = hostRecord<_DXVA_SliceInfo_MPEG4>(kSliceControl);
            EXPECT_EQ(uint64_t{slice.qwSliceBits}, (h + 5 - 1) * 8);
            EXPECT_EQ(uint64_t{slice.qwSliceDataLocation}, r.position() / 8);
            EXPECT_EQ(slice.bStartBitOffset, offset);
        }
    }
}

TEST_F(Mpeg4Test, TheLayerHeaderCarriesTheProfileSizeAndTimeResolution)
{
    // The resolutions need time increments of 15, 1, 5 and 1 bits, and the versions cover both
    // layouts that readVol knows: the short one of version 1 and the longer one of versions 5 and
    // 2.
    const struct {
        int profile;
        uint16_t resolution;
        uint32_t objectType, version;
    } cases[] = {
        {VAProfileMPEG4Simple, 30000, 1, 1},
        {VAProfileMPEG4Simple, 1, 1, 1},
        {VAProfileMPEG4AdvancedSimple, 25, 17, 5},
        {VAProfileMPEG4Main, 2, 4, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resolution);
        const VAContextID id = open(c.profile, 352, 288);
        ASSERT_EQ(picture(id, mpeg4Picture(0, c.resolution), {mpeg4Slice(4, 3, 0)}, {0x55, 1, 2, 3}),
                  VA_STATUS_SUCCESS);
        const std::vector<uint8_t> bits = bitstream(id, entry(kBitstream)->DataSize);
        const std::vector<uint8_t> head = {0, 0, 1, 0, 0, 0, 1, 0x20};
        EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + 8), head);
        BitReader r(bits);
        const Vol vol = readVol(r);
        EXPECT_EQ(vol.objectType, c.objectType);
        EXPECT_EQ(vol.version, c.version);
        EXPECT_EQ(vol.width, 352u);
        EXPECT_EQ(vol.height, 288u);
        EXPECT_EQ(vol.resolution, c.resolution);
        EXPECT_EQ(vol.quantType, 0u);
        readVop(r, c.resolution, false);
        // Bit 3 is the offset given to mpeg4Slice, so the alignment has to hold for other widths
        // of the time increment too, not just for the 5 bits of the test above.
        EXPECT_EQ(r.position() % 8, 3u);
    }
    // Quantisation type 1: the layer says so and loads no matrix.
    const VAContextID id = open(VAProfileMPEG4AdvancedSimple, 352, 288);
    VAPictureParameterBufferMPEG4 pic = mpeg4Picture(0);
    pic.vol_fields.bits.quant_type = 1;
    ASSERT_EQ(picture(id, pic, {mpeg4Slice(4, 3, 0)}, {0x55, 1, 2, 3}), VA_STATUS_SUCCESS);
    const std::vector<uint8_t> bits = bitstream(id, entry(kBitstream)->DataSize);
    BitReader r(bits);
    const Vol vol = readVol(r);
    EXPECT_EQ(vol.quantType, 1u);
    EXPECT_EQ(vol.loadIntra, 0u);
    EXPECT_EQ(vol.loadNonIntra, 0u);
    // 0x04 is there because quant_type is 1; ParametersMatricesAndSlicePositions leaves quant_type
    // at 0 and expects the flags without it. 0x80 is expected in both.
    EXPECT_EQ(hostRecord<_DXVA_PicParams_MPEG4_CnM>(kPictureParameters).bVolFlags, 0x80 | 0x04);
}

TEST_F(Mpeg4Test, ParametersMatricesAndSlicePositions)
{
    const VAContextID id = open(VAProfileMPEG4AdvancedSimple, 720, 576);
    // An index set by hand, so that the 6 expected in wForwardRefPictureIndex shows that the
    // driver takes it from the surface's record. The backward reference stays invalid and has to
    // read 0xffff.
    surfaceRecord(surfaces_[3])->subResourceIndex = 6;
    VAPictureParameterBufferMPEG4 pic = mpeg4Picture(2);
    pic.forward_reference_picture = surfaces_[3];
    pic.vop_fields.bits.vop_rounding_type = 1;
    pic.vop_fields.bits.alternate_vertical_scan_flag = 1;
    pic.vol_fields.bits.quarter_sample = 1;
    // Slices at macroblocks 0 and 100 in the first buffer, 500 in a second one.
    ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, pic),
                          buffer(id, VASliceParameterBufferType,
                                 std::vector<VASliceParameterBufferMPEG4>{mpeg4Slice(6, 2, 0, 4), mpeg4Slice(4, 0, 100, 9)}),
                          buffer(id, VASliceParameterBufferType, mpeg4Slice(3, 0, 500, 12)),
                          bytes(id, VASliceDataBufferType, {1, 2, 3, 4, 5, 6}),
                          bytes(id, VASliceDataBufferType, {7, 8, 9})}),
              VA_STATUS_SUCCESS);
    const auto pp = hostRecord<_DXVA_PicParams_MPEG4_CnM>(kPictureParameters);
    EXPECT_EQ(pp.wDecodedPictureIndex, 0);
    EXPECT_EQ(pp.wForwardRefPictureIndex, 6);
    EXPECT_EQ(pp.wBackwardRefPictureIndex, 0xffff);
    // The size is the context's: the picture parameters still say 352x288 here, and the record has
    // to carry the 720x576 given to open().
    EXPECT_EQ(pp.wPicWidth, 720);
    EXPECT_EQ(pp.wPicHeight, 576);
    EXPECT_EQ(pp.bPicStructure, 3);
    EXPECT_EQ(pp.bRoundingType, 1);
    EXPECT_EQ(pp.iTRD, -3);
    EXPECT_EQ(pp.iTRB, 2);
    EXPECT_EQ(pp.bVolFlags, 0x80 | 0x08 | 0x40);

    ASSERT_EQ(entry(kInverseQuantization)->DataSize, 136u);
    const std::vector<uint8_t> matrices = host(kInverseQuantization);
    // No matrix buffer is handed over, so these are the standard's default matrices. The eight
    // values are the first row, left to right, not the zigzag order in which a stream would carry
    // them. The intra matrix takes bytes 0 to 63, the inter matrix 64 to 127, and eight zero bytes
    // make up the 136.
    const std::vector<uint8_t> intraHead = {8, 17, 18, 19, 21, 23, 25, 27};
    const std::vector<uint8_t> interHead = {16, 17, 18, 19, 20, 21, 22, 23};
    EXPECT_EQ(std::vector<uint8_t>(matrices.begin(), matrices.begin() + 8), intraHead);
    EXPECT_EQ(std::vector<uint8_t>(matrices.begin() + 64, matrices.begin() + 72), interHead);
    EXPECT_EQ(std::vector<uint8_t>(matrices.begin() + 128, matrices.end()), std::vector<uint8_t>(8, 0));

    ASSERT_EQ(entry(kSliceControl)->DataSize, 3 * 46u);
    // 720x576 is 45 by 36 macroblocks, 1620 in all. Macroblock 100 is 2 * 45 + 10, so x 10 and y
    // 2; 500 is 11 * 45 + 5, so x 5 and y 11. A slice's count runs to the start of the next slice,
    // also across parameter buffers (500 - 100 = 400), and the last one's to the end of the
    // picture (1620 - 500 = 1120).
    const struct {
        uint16_t x, y, count, quant;
    } expected[] = {{0, 0, 100, 4}, {10, 2, 400, 9}, {5, 11, 45 * 36 - 500, 12}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto slice = hostRecord<_DXVA_SliceInfo_MPEG4>(kSliceControl, i);
        EXPECT_EQ(slice.wHorizontalPosition, expected[i].x);
        EXPECT_EQ(slice.wVerticalPosition, expected[i].y);
        EXPECT_EQ(slice.wNumberMBsInSlice, expected[i].count);
        EXPECT_EQ(slice.wQuantizerScale, expected[i].quant);
        // From bit 0 up: the threshold 5, the forward code 3 at bit 3, the backward code 6 at bit
        // 6 and the type 2 at bit 9, together 1437. They are values of the picture, so the three
        // slices carry the same word.
        EXPECT_EQ(slice.wVopFields, 3 << 3 | 6 << 6 | 5 | 2 << 9);
    }
    // The second data buffer follows the first whole.
    const uint32_t size = entry(kBitstream)->DataSize;
    const std::vector<uint8_t> bits = bitstream(id, size);
    const std::vector<uint8_t> tail = {2, 3, 4, 5, 6, 7, 8, 9};
    // The slice's location is the byte shared with the header, so the data's second byte, 2, comes
    // one further on.
    const size_t h = hostRecord<_DXVA_SliceInfo_MPEG4>(kSliceControl).qwSliceDataLocation + 1;
    EXPECT_EQ(std::vector<uint8_t>(bits.begin() + static_cast<long>(h), bits.begin() + static_cast<long>(h) + 8), tail);
    // The references go before and after the fill.
    EXPECT_EQ(chip_.count(kqgtest::ChipOp::SetCodecSurfaces), 2u);
}

TEST_F(Mpeg4Test, ValuesTooWideForTheirFieldsAnswer18BeforeAnythingRuns)
{
    struct Case {
        const char *name;
        int profile;
        void (*picture)(VAPictureParameterBufferMPEG4 &);
        void (*slice)(VASliceParameterBufferMPEG4 &);
    };
    // Each case changes one field. The sizes have 13 bits (up to 8191), the quantiser 5 (31), the
    // two codes 3 (7) and the warping points 6 (63), and a bit offset has to be below 8, so these
    // cases use the first value too large. In the last case 2 + 4 bytes run past a buffer of 4.
    const Case cases[] = {
        {"Width", VAProfileMPEG4Simple, [](auto &p) { p.vop_width = 8192; }, [](auto &) {}},
        {"Height", VAProfileMPEG4Simple, [](auto &p) { p.vop_height = 8192; }, [](auto &) {}},
        {"Quant", VAProfileMPEG4Simple, [](auto &) {}, [](auto &s) { s.quant_scale = 32; }},
        {"ForwardCode", VAProfileMPEG4Simple, [](auto &p) { p.vop_fcode_forward = 8; }, [](auto &) {}},
        {"BackwardCode", VAProfileMPEG4Simple, [](auto &p) { p.vop_fcode_backward = 8; }, [](auto &) {}},
        {"WarpingPoints", VAProfileMPEG4AdvancedSimple, [](auto &p) { p.no_of_sprite_warping_points = 64; }, [](auto &) {}},
        {"SimpleSprites", VAProfileMPEG4Simple, [](auto &p) { p.vol_fields.bits.sprite_enable = 2; }, [](auto &) {}},
        {"SplitSlice", VAProfileMPEG4Simple, [](auto &) {}, [](auto &s) { s.slice_data_flag = VA_SLICE_DATA_FLAG_BEGIN; }},
        {"BitOffset", VAProfileMPEG4Simple, [](auto &) {}, [](auto &s) { s.macroblock_offset = 8; }},
        {"OutsideItsBuffer", VAProfileMPEG4Simple, [](auto &) {}, [](auto &s) { s.slice_data_offset = 2; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VAContextID id = open(c.profile, 352, 288);
        // A type 1 picture writes neither the layer's size nor a backward code, yet a bad width or
        // backward code has to be refused all the same: the checks don't depend on which headers
        // this picture needs.
        VAPictureParameterBufferMPEG4 pic = mpeg4Picture(1);
        c.picture(pic);
        VASliceParameterBufferMPEG4 slice = mpeg4Slice(4, 3, 0);
        c.slice(slice);
        // Taken after open(), so that whatever the chip did for the new context isn't counted.
        const size_t calls = chip_.calls.size();
        EXPECT_EQ(picture(id, pic, {slice}, {1, 2, 3, 4}), VA_STATUS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(chip_.calls.size(), calls + 1) << "only the picture's begin";
        EXPECT_EQ(chip_.count(kqgtest::ChipOp::DecodeExecute), 0u);
    }
}

}  // namespace
