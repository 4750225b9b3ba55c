// Debian's ffmpeg decoding real MPEG-2 streams through VDPAU (-hwaccel vdpau) over the
// recording test build of the library: every picture must reach the decode device, and
// what it hands on must equal an independent parse of the same stream: picture coding,
// matrices and slice rows from ffmpeg's trace_headers, slice columns and the slice bytes
// from the test's own reading of the file.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/bitstream_buffer.h"
#include "support/mpeg2_syntax.h"
#include "support/trace_headers.h"
#include "ffmpeg_vdpau.h"

namespace {

using Matrix = std::array<int, 64>;

// The matrices a sequence header without its own loads: intra in raster order, non-intra flat.
constexpr int kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// What the stream says of one picture.
struct ExpectedPicture {
    int codingType = 0;
    int structure = 0;
    int fcodes[4] = {};
    std::map<std::string, int> coding;  // the picture coding extension's flags
    Matrix intra{};
    Matrix nonIntra{};
    std::vector<int> rows;  // slice_vertical_position of each slice
    int width = 0;
    int height = 0;
};

// The pictures of trace_headers' units, in stream order, with the matrices in force for
// each (in scan order, as the stream carries them).
std::vector<ExpectedPicture> expectedPictures(const std::vector<kqgtest::TracePacket> &packets)
{
    // Maps a scan position to its raster index. The default intra table is in raster order while
    // the pictures keep scan order, so the defaults need it below.
    const std::array<uint8_t, 64> scan = kqgtest::Mpeg2ZigzagScan();
    Matrix intra{}, nonIntra{};
    int width = 0, height = 0;
    std::vector<ExpectedPicture> pictures;
    // True from a picture header until the header that ends the picture. The matrices are stored
    // only at that end, because a quant matrix extension arrives after the picture header and
    // still applies to that picture.
    bool open = false;
    const auto close = [&] {
        // With no picture open this does nothing, so it may be called at every boundary, the first
        // sequence header included, where pictures.back() would have no element.
        if (open) {
            pictures.back().intra = intra;
            pictures.back().nonIntra = nonIntra;
        }
        open = false;
    };
    // A matrix the unit loads, or `otherwise` when it has none.
    const auto load = [](const kqgtest::TraceUnit &unit, const std::string &name, Matrix &matrix) {
        // A clear or absent flag leaves the matrix as it was and returns false: the sequence
        // header then puts in the default, while the extension keeps what is in force.
        if (unit.valueOr("load_" + name, 0) == 0)
            return false;
        for (int i = 0; i < 64; ++i)
            matrix[i] = static_cast<int>(unit.valueOr(name + "[" + std::to_string(i) + "]", 0));
        return true;
    };
    const std::vector<const kqgtest::TraceUnit *> units = kqgtest::TraceUnitsOf(
        packets, {"Sequence Header", "Quant Matrix Extension", "Group of Pictures Header", "Picture Header",
                  "Picture Coding Extension", "Slice Header"});
    for (const kqgtest::TraceUnit *next : units) {
        const kqgtest::TraceUnit &unit = *next;
        if (unit.name == "Sequence Header") {
            // Must come before the matrices change, or the previous picture would be given those
            // of the new sequence.
            close();
            width = static_cast<int>(unit.valueOr("horizontal_size_value", 0));
            height = static_cast<int>(unit.valueOr("vertical_size_value", 0));
            // Reorders the raster table to scan order. Scan position 2 is raster index 8, so
            // intra[2] becomes 16, not the 19 that stands third in the table.
            if (!load(unit, "intra_quantiser_matrix", intra))
                for (int i = 0; i < 64; ++i)
                    intra[i] = kDefaultIntra[scan[i]];
            // All 64 values are equal, so no reordering is needed.
            if (!load(unit, "non_intra_quantiser_matrix", nonIntra))
                nonIntra.fill(16);
        } else if (unit.name == "Quant Matrix Extension") {
            // The results are dropped on purpose: a matrix the extension does not load stays in
            // force.
            load(unit, "intra_quantiser_matrix", intra);
            load(unit, "non_intra_quantiser_matrix", nonIntra);
        } else if (unit.name == "Group of Pictures Header") {
            close();
        } else if (unit.name == "Picture Header") {
            close();
            pictures.emplace_back();
            open = true;
            pictures.back().codingType = static_cast<int>(unit.valueOr("picture_coding_type", 0));
            // The size comes from the last sequence header, since a picture header carries none.
            pictures.back().width = width;
            pictures.back().height = height;
        } else if (unit.name == "Picture Coding Extension" && open) {
            ExpectedPicture &p = pictures.back();
            const char *codes[] = {"f_code[0][0]", "f_code[0][1]", "f_code[1][0]", "f_code[1][1]"};
            for (int i = 0; i < 4; ++i)
                p.fcodes[i] = static_cast<int>(unit.valueOr(codes[i], 0));
            p.structure = static_cast<int>(unit.valueOr("picture_structure", 0));
            // Kept by the names the trace uses. comparePicture reads them with at(), which throws
            // on a missing key, so a name it looks up must be in this list.
            for (const char *flag : {"intra_dc_precision", "top_field_first", "frame_pred_frame_dct",
                                     "concealment_motion_vectors", "q_scale_type", "intra_vlc_format",
                                     "alternate_scan"})
                p.coding[flag] = static_cast<int>(unit.valueOr(flag, 0));
        } else if (unit.name == "Slice Header" && open) {
            // One entry per slice header, repeats included: two slices in the same row give the
            // row twice, which is how comparePicture sees that a row goes on.
            pictures.back().rows.push_back(static_cast<int>(unit.valueOr("slice_vertical_position", 0)));
        }
    }
    // No header follows the last picture, so its matrices are stored here.
    close();
    return pictures;
}

using vdputest::RecordedPicture;

// One test instance per stream file. comparePicture returns void because the ASSERT_ macros leave
// the function with a plain return.
class FfmpegVdpauMpeg2Test : public vdputest::FfmpegVdpauTest,
                             public testing::WithParamInterface<const char *> {
protected:
    // What the decoders handed on, against the stream's own account, picture by picture.
    void comparePicture(const RecordedPicture &r, const ExpectedPicture &e, const std::vector<uint8_t> &stream,
                        const std::vector<kqgtest::Mpeg2Slice> &slices, const uint16_t references[2]);
};

void FfmpegVdpauMpeg2Test::comparePicture(const RecordedPicture &r, const ExpectedPicture &e,
                                          const std::vector<uint8_t> &stream,
                                          const std::vector<kqgtest::Mpeg2Slice> &slices,
                                          const uint16_t references[2])
{
    // The buffers are keyed by type: 150 picture parameters, 154 matrices, 155 slice entries, 156
    // bitstream.
    ASSERT_EQ(r.buffers.size(), 4u);
    DXVA_PictureParameters p;
    ASSERT_EQ(r.buffers.at(150).size(), sizeof p);
    std::memcpy(&p, r.buffers.at(150).data(), sizeof p);
    EXPECT_EQ(p.wDecodedPictureIndex, r.target);
    EXPECT_EQ(p.wForwardRefPictureIndex, references[0]);
    EXPECT_EQ(p.wBackwardRefPictureIndex, references[1]);
    // Rounded up to whole macroblocks, less one: a width of 1920 gives 119, a height of 1072 gives
    // 66.
    EXPECT_EQ(p.wPicWidthInMBminus1, (e.width + 15) / 16 - 1);
    EXPECT_EQ(p.wPicHeightInMBminus1, (e.height + 15) / 16 - 1);
    EXPECT_EQ(p.bPicStructure, e.structure);
    // A P picture has both this and the backward flag clear.
    EXPECT_EQ(p.bPicIntra, e.codingType == 1);
    EXPECT_EQ(p.bPicBackwardPrediction, e.codingType == 3);
    EXPECT_EQ(p.bPicScanMethod, e.coding.at("alternate_scan"));
    // One nibble per f_code, forward horizontal on top: codes 1, 2, 15, 15 make 0x12ff.
    EXPECT_EQ(p.wBitstreamFcodes, e.fcodes[0] << 12 | e.fcodes[1] << 8 | e.fcodes[2] << 4 | e.fcodes[3]);
    const auto &c = e.coding;
    // A frame picture with only frame_pred_frame_dct set gives 0x3000 | 0x400 | 0x8 = 0x3408. Bit
    // 3 is expected in every picture and is not read from the stream; bits 5 and 4 are expected
    // clear.
    EXPECT_EQ(p.wBitstreamPCEelements,
              c.at("intra_dc_precision") << 14 | e.structure << 12 | c.at("top_field_first") << 11 |
                  c.at("frame_pred_frame_dct") << 10 | c.at("concealment_motion_vectors") << 9 |
                  c.at("q_scale_type") << 8 | c.at("intra_vlc_format") << 7 |
                  c.at("alternate_scan") << 6 | 1 << 3);

    DXVA_QmatrixData q;
    ASSERT_EQ(r.buffers.at(154).size(), sizeof q);
    std::memcpy(&q, r.buffers.at(154).data(), sizeof q);
    // Both sides are in scan order, so they compare index by index. The first difference ends the
    // comparison of this picture.
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(q.Qmatrix[0][i], e.intra[i]) << "intra coefficient " << i;
        ASSERT_EQ(q.Qmatrix[1][i], e.nonIntra[i]) << "non-intra coefficient " << i;
    }

    // The bitstream: the picture's slices, start codes included, padded with zeros.
    std::vector<uint8_t> expected = kqgtest::Mpeg2SliceBytes(stream, slices);
    // Rounds up to a multiple of 128: 1000 bytes become 1024, and 1024 stay as they are.
    expected.resize((expected.size() + 127) / 128 * 128, 0);
    EXPECT_TRUE(r.buffers.at(156) == expected) << "the bitstream differs from the picture's slices";

    const std::vector<uint8_t> &control = r.buffers.at(155);
    // The two size checks guard the loop below, which indexes the entries, the rows and the slices
    // with the same i.
    ASSERT_EQ(control.size(), slices.size() * sizeof(DXVA_SliceInfo));
    ASSERT_EQ(e.rows.size(), slices.size());
    const int columns = (e.width + 15) / 16;
    // Collected before the loop because the length of a slice depends on where the next one
    // starts.
    std::vector<int> starts;  // the column of each slice's first macroblock
    for (const kqgtest::Mpeg2Slice &slice : slices)
        starts.push_back(static_cast<int>(kqgtest::Mpeg2FirstMacroblockColumn(stream, slice)));
    uint32_t location = 0;
    for (size_t i = 0; i < slices.size(); ++i) {
        SCOPED_TRACE("slice " + std::to_string(i));
        DXVA_SliceInfo s;
        std::memcpy(&s, control.data() + i * sizeof s, sizeof s);
        // A slice ends where the next one in its row begins, otherwise at the right edge. At 720
        // pixels there are 45 columns, so slices starting at 0 and 20 in one row hold 20 and 25
        // macroblocks.
        const bool rowGoesOn = i + 1 < slices.size() && e.rows[i + 1] == e.rows[i];
        EXPECT_EQ(s.wHorizontalPosition, starts[i]);
        // slice_vertical_position counts from 1, the entry from 0.
        EXPECT_EQ(s.wVerticalPosition, e.rows[i] - 1);
        EXPECT_EQ(s.wNumberMBsInSlice, (rowGoesOn ? starts[i + 1] : columns) - starts[i]);
        EXPECT_EQ(s.dwSliceDataLocation, location);
        EXPECT_EQ(s.dwSliceBitsInBuffer, slices[i].size * 8);
        EXPECT_EQ(s.wQuantizerScaleCode, 1);
        // The slices lie back to back; the zero padding after the last one belongs to no entry.
        location += static_cast<uint32_t>(slices[i].size);
    }
}

TEST_P(FfmpegVdpauMpeg2Test, EveryPictureReachesTheDecodeDeviceAsTheStreamHasIt)
{
    const std::string stream = std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + GetParam();
    const std::vector<ExpectedPicture> expected = expectedPictures(kqgtest::TraceHeaders(stream));
    // Without this, a stream that yields no pictures on either side would pass with nothing
    // compared.
    ASSERT_FALSE(expected.empty()) << "no pictures traced in " << stream;
    const std::string text = kqgtest::ReadFile(stream);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const std::vector<std::vector<kqgtest::Mpeg2Slice>> slices = kqgtest::Mpeg2PictureSlices(bytes);
    // The trace and the byte reading find the pictures separately; they are paired by index, so
    // their counts must agree.
    ASSERT_EQ(slices.size(), expected.size());

    const std::vector<RecordedPicture> recorded = decodeThroughVdpau(stream);
    ASSERT_EQ(recorded.size(), expected.size()) << "not every picture was decoded through VDPAU";
    // The references, decode order: the last two I or P pictures.
    uint16_t older = 0xffff, newer = 0xffff;
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const int type = expected[i].codingType;
        const uint16_t references[2] = {type == 1 ? uint16_t{0xffff} : type == 2 ? newer : older,
                                        type == 3 ? newer : uint16_t{0xffff}};
        comparePicture(recorded[i], expected[i], bytes, slices[i], references);
        // A B picture is never referred to, so it leaves both slots alone. The shift follows the
        // comparison, since a picture does not refer to itself.
        if (type != 3) {
            older = newer;
            newer = static_cast<uint16_t>(recorded[i].target);
        }
        // A failed ASSERT_ in comparePicture leaves only that function; this stops the test at the
        // first picture that breaks.
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegVdpauMpeg2Test,
                         testing::Values("mpeg2_352x288_prog_ipb.m2v",
                                         "mpeg2_720x576_tff_slices_matrix.m2v",
                                         "mpeg2_352x288_tff_altscan_qscale.m2v",
                                         "mpeg2_1920x1072_prog.m2v"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // Test names may not hold the dot of a file name, so a name is made
                             // from it.
                             return kqgtest::StreamTestName(info.param);
                         });

}  // namespace
