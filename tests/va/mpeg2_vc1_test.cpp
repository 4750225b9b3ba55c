// MPEG-2 and VC-1 pictures as the decode device receives them: picture parameters,
// inverse quantisation, slice entries and the bitstream buffer's bytes.
#include <gtest/gtest.h>
#include <va/va.h>

#include <numeric>
#include <vector>

#include "device/dxva_buffers.h"
#include "translate_fixture.h"

namespace {

using namespace vatest;

// Fills n bytes counting up from first. The count is a uint8_t, so long runs wrap from 255 to 0:
// sequence(800) ends in 32, because 800 mod 256 is 32.
std::vector<uint8_t> sequence(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Builds a picture whose type, structure and field order the caller picks. The remaining coding
// extension bits stay zero, so a test that sets one can account for the whole packed word. The
// four digits of f_code differ from each other, so a swapped digit shows in the value the driver
// passes on.
VAPictureParameterBufferMPEG2 mpeg2Picture(int type, int structure, int firstField = 1)
{
    VAPictureParameterBufferMPEG2 pic{};
    // A zeroed field would be an ordinary surface number, so both references have to be marked
    // absent explicitly.
    pic.forward_reference_picture = VA_INVALID_SURFACE;
    pic.backward_reference_picture = VA_INVALID_SURFACE;
    pic.picture_coding_type = type;
    pic.f_code = 0x1234;
    auto &pce = pic.picture_coding_extension.bits;
    pce.picture_structure = static_cast<uint32_t>(structure);
    pce.is_first_field = static_cast<uint32_t>(firstField);
    return pic;
}

// The bit offset 37 and quantiser code 9 are markers: the slice test looks for the same two
// numbers in each slice record. The offset counts from the start of the slice's own data buffer,
// not from the start of the whole picture.
VASliceParameterBufferMPEG2 mpeg2Slice(uint32_t offset, uint32_t size, uint32_t x, uint32_t y)
{
    VASliceParameterBufferMPEG2 slice{};
    slice.slice_data_offset = offset;
    slice.slice_data_size = size;
    slice.slice_horizontal_position = x;
    slice.slice_vertical_position = y;
    slice.macroblock_offset = 37;
    slice.quantiser_scale_code = 9;
    return slice;
}

class Mpeg2Test : public VaTranslateTest {};

// Sizes are macroblock counts minus one. 720 pixels are 45 macroblocks, hence 44 for each
// structure. A frame (structure 3) of 576 lines has 36 rows, hence 35; a field (1 or 2) has 288
// lines, 18 rows, hence 17. The second-field mark is expected only where is_first_field is 0.
TEST_F(Mpeg2Test, PictureSizesFollowTheStructure)
{
    const struct {
        int structure;
        int firstField;
        uint16_t height;
        uint8_t secondField;
    } cases[] = {{3, 1, 35, 0}, {1, 1, 17, 0}, {2, 0, 17, 1}};
    const VAContextID id = open(VAProfileMPEG2Main, 720, 576);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.structure);
        ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, mpeg2Picture(1, c.structure, c.firstField)),
                              buffer(id, VASliceParameterBufferType, mpeg2Slice(0, 16, 0, 0)),
                              bytes(id, VASliceDataBufferType, sequence(16))}),
                  VA_STATUS_SUCCESS);
        const auto pp = hostRecord<_DXVA_PictureParameters>(kPictureParameters);
        EXPECT_EQ(pp.wPicWidthInMBminus1, 44);
        EXPECT_EQ(pp.wPicHeightInMBminus1, c.height);
        EXPECT_EQ(pp.bPicStructure, c.structure);
        EXPECT_EQ(pp.bSecondField, c.secondField);
    }
}

// Uses a B picture (type 3) with one usable reference and one that is not, so a single decode
// covers both ways a reference can be resolved and the packing of the extension bits.
TEST_F(Mpeg2Test, TheParametersCarryTheCodingExtensionAndTheReferences)
{
    const VAContextID id = open(VAProfileMPEG2Main, 720, 576);
    surfaceRecord(surfaces_[2])->subResourceIndex = 7;  // told apart from the target's 0
    VAPictureParameterBufferMPEG2 pic = mpeg2Picture(3, 3);
    pic.forward_reference_picture = surfaces_[2];
    pic.backward_reference_picture = 0x4000777;  // names no surface
    auto &pce = pic.picture_coding_extension.bits;
    pce.intra_dc_precision = 2;
    pce.top_field_first = 1;
    pce.concealment_motion_vectors = 1;
    pce.intra_vlc_format = 1;
    pce.alternate_scan = 1;
    pce.progressive_frame = 1;
    ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, pic),
                          buffer(id, VASliceParameterBufferType, mpeg2Slice(0, 16, 0, 0)),
                          bytes(id, VASliceDataBufferType, sequence(16))}),
              VA_STATUS_SUCCESS);
    const auto pp = hostRecord<_DXVA_PictureParameters>(kPictureParameters);
    EXPECT_EQ(pp.wDecodedPictureIndex, 0);
    EXPECT_EQ(pp.wDeblockedPictureIndex, 0);
    // The index comes from the surface record's subResourceIndex, set to 7 above, and not from the
    // VA surface number.
    EXPECT_EQ(pp.wForwardRefPictureIndex, 7);
    // An ID that names no surface does not fail the picture: it becomes the index 0xffff here and
    // a null resource in the surface set checked below.
    EXPECT_EQ(pp.wBackwardRefPictureIndex, 0xffff);
    EXPECT_EQ(pp.bPicIntra, 0);
    EXPECT_EQ(pp.bPicBackwardPrediction, 1);
    // Macroblocks of 16x16, blocks of 8x8 and 8 bits a sample, each less one. The comparison reads
    // five bytes from bMacroblockWidthMinus1 on, so it relies on those members lying next to each
    // other in the record.
    const uint8_t fixed[] = {15, 15, 7, 7, 7};
    EXPECT_EQ(std::vector<uint8_t>(&pp.bMacroblockWidthMinus1, &pp.bMacroblockWidthMinus1 + 5),
              std::vector<uint8_t>(fixed, fixed + 5));
    EXPECT_EQ(pp.bChromaFormat, 1);
    EXPECT_EQ(pp.bPicScanFixed, 1);
    EXPECT_EQ(pp.bPicScanMethod, 1);
    EXPECT_EQ(pp.wBitstreamFcodes, 0x1234);
    // From the top: DC precision 2, structure 3, top field first, concealment vectors, intra VLC
    // format, alternate scan, progressive frame, which makes 0xbac8. Bits 10, 8, 5 and 4 belong to
    // fields left at zero and must stay clear.
    EXPECT_EQ(pp.wBitstreamPCEelements, 2 << 14 | 3 << 12 | 1 << 11 | 1 << 9 | 1 << 7 | 1 << 6 | 1 << 3);

    ASSERT_FALSE(chip_.surfaceSets.empty());
    // Entry 0 is the forward reference and entry 1 the backward one. The target is not looked for
    // here but among the render targets.
    const auto &refs = chip_.surfaceSets.back().entries;
    EXPECT_EQ(static_cast<void *>(refs[0].pResource), surfaceRecord(surfaces_[2])->pResource);
    EXPECT_EQ(refs[0].subResourceIndex, 7u);
    EXPECT_EQ(refs[1].pResource, nullptr);
    ASSERT_FALSE(chip_.renderTargets.empty());
    EXPECT_EQ(static_cast<void *>(chip_.renderTargets.back().hRenderTarget),
              surfaceRecord(surfaces_[0])->pResource);
}

// A slice's macroblock count is not in the VA record and has to be derived: it runs to the start
// of the next slice in the same row, or to the row's end. With 45 macroblocks a row, the slices at
// 0 and 20 of row 5 get 20 and 45 - 20 = 25, and the one in row 6 gets 45.
TEST_F(Mpeg2Test, SlicesOfOneRowShareItAndLocationsRunAcrossBuffers)
{
    const VAContextID id = open(VAProfileMPEG2Main, 720, 576);
    // Two slice-parameter buffers: [row 5 at 0, row 5 at 20], [row 6 at 0]; data 1000 bytes.
    const auto picture = [&] {
        // Each call makes new buffers, so the same picture can be decoded twice. The second data
        // buffer starts at 9 where the first would have gone on with 33, so a wrong join between
        // them shows.
        return decode(id, {buffer(id, VAPictureParameterBufferType, mpeg2Picture(1, 3)),
                           buffer(id, VASliceParameterBufferType,
                                  std::vector<VASliceParameterBufferMPEG2>{mpeg2Slice(0, 300, 0, 5),
                                                                           mpeg2Slice(300, 500, 20, 5)}),
                           buffer(id, VASliceParameterBufferType, mpeg2Slice(0, 200, 0, 6)),
                           bytes(id, VASliceDataBufferType, sequence(800)),
                           bytes(id, VASliceDataBufferType, sequence(200, 9))});
    };
    ASSERT_EQ(picture(), VA_STATUS_SUCCESS);
    // The third slice has offset 0 in its own buffer, and the 800 bytes of the first data buffer
    // are added to give location 800. Bits are the slice's bytes times 8, such as 300 * 8 = 2400,
    // without the padding at the end of the bitstream.
    const struct {
        uint16_t x, y;
        uint32_t location, bits;
        uint16_t count;
    } expected[] = {{0, 5, 0, 2400, 20}, {20, 5, 300, 4000, 25}, {0, 6, 800, 1600, 45}};
    ASSERT_EQ(entry(kSliceControl)->DataSize, 3 * sizeof(_DXVA_SliceInfo));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto slice = hostRecord<_DXVA_SliceInfo>(kSliceControl, i);
        EXPECT_EQ(slice.wHorizontalPosition, expected[i].x);
        EXPECT_EQ(slice.wVerticalPosition, expected[i].y);
        EXPECT_EQ(slice.dwSliceDataLocation, expected[i].location);
        EXPECT_EQ(slice.dwSliceBitsInBuffer, expected[i].bits);
        EXPECT_EQ(slice.wNumberMBsInSlice, expected[i].count);
        EXPECT_EQ(slice.wMBbitOffset, 37);
        EXPECT_EQ(slice.wQuantizerScaleCode, 9);
    }
    // 1000 bytes go as 1024, the last 24 cleared.
    ASSERT_EQ(entry(kBitstream)->DataSize, 1024u);
    // The bitstream entry carries no host pointer; its bytes are read back from the decode
    // device's buffer instead.
    EXPECT_EQ(entry(kBitstream)->hBuffer, nullptr);
    std::vector<uint8_t> expectedBytes = sequence(800);
    const std::vector<uint8_t> second = sequence(200, 9);
    expectedBytes.insert(expectedBytes.end(), second.begin(), second.end());
    expectedBytes.resize(1024, 0);
    (*chip_.bitstreamOf(contextRecord(id)->hDecode))[1020] = 0xee;  // left from no picture
    // Byte 1020 lies in the padding, between 1000 and 1023. Seeing the stray value here proves
    // that the read-back looks at the buffer just written to, so the match after the second decode
    // means the padding was cleared again.
    EXPECT_NE(bitstream(id, 1024), expectedBytes) << "the test's own write shows";
    ASSERT_EQ(picture(), VA_STATUS_SUCCESS);
    EXPECT_EQ(bitstream(id, 1024), expectedBytes);
    // Two pictures with one lock and one unlock each; the last call recorded must be the unlock.
    EXPECT_EQ(chip_.count(kqgtest::ChipOp::LockandUnlockBITSBuffer), 4u);
    EXPECT_EQ(chip_.bitstreamLocks.back().lock, 0u);
}

// The order of the three decodes matters. The picture without a matrix has to come first, because
// once a matrix is given the context keeps it and later pictures carry four buffers.
TEST_F(Mpeg2Test, AMatrixAddsAFourthBufferOfWidenedIntraAndNonIntraValues)
{
    const VAContextID id = open(VAProfileMPEG2Main, 352, 288);
    const auto picture = [&](bool withMatrix) {
        std::vector<VABufferID> list = {buffer(id, VAPictureParameterBufferType, mpeg2Picture(1, 3)),
                                        buffer(id, VASliceParameterBufferType, mpeg2Slice(0, 8, 0, 0)),
                                        bytes(id, VASliceDataBufferType, sequence(8))};
        if (withMatrix) {
            VAIQMatrixBufferMPEG2 matrix{};
            for (int i = 0; i < 64; ++i) {
                // Intra values run from 200 to 249 and non-intra ones from 1 to 64, so swapped
                // tables cannot pass. Values above 127 would also turn wrong if they were widened
                // with a sign. The chroma value 99 must not turn up in the result.
                matrix.intra_quantiser_matrix[i] = static_cast<uint8_t>(200 + i % 50);
                matrix.non_intra_quantiser_matrix[i] = static_cast<uint8_t>(i + 1);
                matrix.chroma_intra_quantiser_matrix[i] = 99;
            }
            list.push_back(buffer(id, VAIQMatrixBufferType, matrix));
        }
        return decode(id, list);
    };
    ASSERT_EQ(picture(false), VA_STATUS_SUCCESS);
    ASSERT_EQ(chip_.executes.back().entries.size(), 3u);
    EXPECT_EQ(entry(kInverseQuantization), nullptr);

    ASSERT_EQ(picture(true), VA_STATUS_SUCCESS);
    // Refers to the execute record of the picture with the matrix; the check after the third
    // decode therefore asks for the last record anew.
    const auto &entries = chip_.executes.back().entries;
    ASSERT_EQ(entries.size(), 4u);
    const uint32_t order[] = {kPictureParameters, kSliceControl, kBitstream, kInverseQuantization};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(entries[i].CompressedBufferType, order[i]) << i;
    EXPECT_EQ(entries[3].DataSize, sizeof(DXVA_QmatrixData));
    const auto q = hostRecord<DXVA_QmatrixData>(kInverseQuantization);
    // Only the first two tables are marked new, and the two chroma tables stay zero even though
    // the application filled in a chroma intra matrix.
    EXPECT_EQ(std::vector<uint8_t>(q.bNewQmatrix, q.bNewQmatrix + 4), (std::vector<uint8_t>{1, 1, 0, 0}));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(q.Qmatrix[0][i], 200 + i % 50) << i;
        EXPECT_EQ(q.Qmatrix[1][i], i + 1) << i;
        EXPECT_EQ(q.Qmatrix[2][i], 0) << i;
        EXPECT_EQ(q.Qmatrix[3][i], 0) << i;
    }
    // The matrix stays with the context for the next picture.
    ASSERT_EQ(picture(false), VA_STATUS_SUCCESS);
    EXPECT_EQ(chip_.executes.back().entries.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// VC-1

VAPictureParameterBufferVC1 vc1Picture()
{
    // The coded size is left at zero, so the sizes the tests expect come from the context and not
    // from this record.
    VAPictureParameterBufferVC1 pic{};
    pic.forward_reference_picture = VA_INVALID_SURFACE;
    pic.backward_reference_picture = VA_INVALID_SURFACE;
    return pic;
}

class Vc1Test : public VaTranslateTest {};

// No slice parameter buffer is handed over in these pictures, yet one slice record is expected
// that covers the whole bitstream.
TEST_F(Vc1Test, AnAdvancedPictureWithoutAStartCodeGetsOne)
{
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"without", {0x11, 0x22, 0x33}, {0x00, 0x00, 0x01, 0x0d, 0x11, 0x22, 0x33}},
        {"with", {0x00, 0x00, 0x01, 0x0f, 0x44}, {0x00, 0x00, 0x01, 0x0f, 0x44}},
    };
    const VAContextID id = open(VAProfileVC1Advanced, 1280, 720);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = c.data;
        // The filler takes the data past 128 bytes. Without a start code, 203 bytes and the 4
        // added make 207, followed by 49 zeros up to 256; with one, 205 bytes are followed by 51
        // zeros.
        data.resize(data.size() + 200, 0x5a);  // 203 or 205 bytes
        std::vector<uint8_t> expected = c.expected;
        expected.resize(expected.size() + 200, 0x5a);
        expected.resize(256, 0);
        ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, vc1Picture()),
                              bytes(id, VASliceDataBufferType, data)}),
                  VA_STATUS_SUCCESS);
        EXPECT_EQ(entry(kBitstream)->DataSize, 256u);
        EXPECT_EQ(bitstream(id, 256), expected);
        const auto slice = hostRecord<_DXVA_SliceInfo>(kSliceControl);
        // Unlike the MPEG-2 slices, the size here includes the padding: 256 * 8 = 2048 bits, not
        // 207 * 8.
        EXPECT_EQ(slice.dwSliceBitsInBuffer, 256u * 8);
        EXPECT_EQ(slice.wQuantizerScaleCode, 1);
        EXPECT_EQ(entry(kSliceControl)->DataSize, sizeof(_DXVA_SliceInfo));
    }
    // A Main-profile picture is copied as given.
    const VAContextID main = open(VAProfileVC1Main, 352, 288);
    ASSERT_EQ(decode(main, {buffer(main, VAPictureParameterBufferType, vc1Picture()),
                            bytes(main, VASliceDataBufferType, {0x11, 0x22})}),
              VA_STATUS_SUCCESS);
    // The third byte is read as well, to show that padding follows straight after the two bytes
    // given.
    EXPECT_EQ(bitstream(main, 3), (std::vector<uint8_t>{0x11, 0x22, 0}));
}

// Each case changes one field of a P picture and checks the raw byte of the parameter record it
// lands in, then that the neighbouring bytes did not move.
TEST_F(Vc1Test, SequenceAndPictureFlagsLandInTheirBytes)
{
    struct Case {
        const char *name;
        int profile;
        // A plain function pointer is enough because the lambdas capture nothing; its parameter
        // type also settles what their auto stands for.
        void (*set)(VAPictureParameterBufferVC1 &);
        size_t byte;
        // The whole byte, including bits set by default. Byte 32 defaults to 0x04, so pulldown
        // gives 0x44 and the extended differential vectors flag gives 0x05.
        uint8_t value;
        size_t otherByte = 0;  // a second byte the field changes, 0 for none
        uint8_t otherValue = 0;
    };
    const Case cases[] = {
        {"ExtendedMv", VAProfileVC1Advanced, [](auto &p) { p.mv_fields.bits.extended_mv_flag = 1; }, 28, 0x08},
        {"ExtendedDmv", VAProfileVC1Advanced, [](auto &p) { p.mv_fields.bits.extended_dmv_flag = 1; }, 32, 0x05},
        {"PanScan", VAProfileVC1Advanced, [](auto &p) { p.entrypoint_fields.bits.panscan_flag = 1; }, 28, 0x80},
        {"Dquant", VAProfileVC1Advanced, [](auto &p) { p.pic_quantizer_fields.bits.dquant = 3; }, 28, 0x06},
        {"Quantizer", VAProfileVC1Main, [](auto &p) { p.pic_quantizer_fields.bits.quantizer = 2; }, 29, 0x80},
        {"MaxB", VAProfileVC1Main, [](auto &p) { p.sequence_fields.bits.max_b_frames = 5; }, 29, 0x05},
        {"Interlace", VAProfileVC1Advanced, [](auto &p) { p.sequence_fields.bits.interlace = 1; }, 30, 2, 32, 0x24},
        {"Progressive", VAProfileVC1Advanced, [](auto &) {}, 30, 1},
        {"Overlap", VAProfileVC1Main, [](auto &p) { p.sequence_fields.bits.overlap = 1; }, 31, 0x42},
        {"Pulldown", VAProfileVC1Advanced, [](auto &p) { p.sequence_fields.bits.pulldown = 1; }, 32, 0x44},
        {"RangeMaps", VAProfileVC1Advanced,
         [](auto &p) {
             auto &r = p.range_mapping_fields.bits;
             // Luma flag in bit 7, luma 5 in bits 4 to 6, chroma flag in bit 3, chroma 3 below:
             // 0x80 + 0x50 + 0x08 + 0x03 = 0xdb.
             r.luma_flag = 1, r.luma = 5, r.chroma_flag = 1, r.chroma = 3;
         },
         34, 0xdb},
        {"Simple", VAProfileVC1Simple, [](auto &) {}, 21, 0x80},
        {"Main", VAProfileVC1Main, [](auto &) {}, 21, 0x84},
        {"Advanced", VAProfileVC1Advanced, [](auto &) {}, 21, 0x08},
        {"Intra", VAProfileVC1Main, [](auto &p) { p.picture_fields.bits.picture_type = 0; }, 19, 1},
        {"Backward", VAProfileVC1Main, [](auto &p) { p.picture_fields.bits.picture_type = 2; }, 20, 1},
    };
    // Must stay in the order Simple, Main, Advanced: the loop picks a context by the profile's
    // distance from VAProfileVC1Simple, and those three profile numbers are consecutive.
    const VAContextID contexts[] = {open(VAProfileVC1Simple, 352, 288), open(VAProfileVC1Main, 352, 288),
                                    open(VAProfileVC1Advanced, 352, 288)};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VAContextID id = contexts[c.profile - VAProfileVC1Simple];
        VAPictureParameterBufferVC1 pic = vc1Picture();
        // Set before the case's own change, so that the Intra and Backward cases can replace it.
        pic.picture_fields.bits.picture_type = 1;
        c.set(pic);
        ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, pic),
                              bytes(id, VASliceDataBufferType, {0, 0, 1, 0x0d})}),
                  VA_STATUS_SUCCESS);
        const std::vector<uint8_t> pp = host(kPictureParameters);
        ASSERT_EQ(pp.size(), 44u);
        EXPECT_EQ(pp[c.byte], c.value);
        // Bytes 28 to 34 beside the one set keep their defaults.
        const uint8_t defaults[] = {0, 0, 1, 2, 0x04, 0, 0};
        // Cases that set byte 19, 20 or 21 lie outside this range, so all seven defaults are
        // checked for them. An otherByte of 0 never matches here, which is why it can mean none.
        for (size_t b = 28; b <= 34; ++b) {
            if (b != c.byte) {
                EXPECT_EQ(pp[b], b == c.otherByte ? c.otherValue : defaults[b - 28]) << "byte " << b;
            }
        }
        const auto p = hostRecord<_DXVA_PictureParameters>(kPictureParameters);
        // For VC-1 these fields hold pixels minus one, 352 - 1 and 288 - 1, where the MPEG-2
        // pictures above have macroblocks minus one.
        EXPECT_EQ(p.wPicWidthInMBminus1, 351);
        EXPECT_EQ(p.wPicHeightInMBminus1, 287);
        EXPECT_EQ(p.bPicStructure, 3);
    }
    // The references are passed before and after the fill.
    EXPECT_EQ(chip_.count(kqgtest::ChipOp::SetCodecSurfaces), 2 * std::size(cases));
}

}  // namespace
