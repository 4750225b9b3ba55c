// Debian's ffmpeg decoding real MPEG-2 streams through VDPAU (-hwaccel vdpau) over the
// recording test build of the library: every picture must reach the decode device, and
// what it hands on must equal an independent parse of the same stream: picture coding,
// matrices and slice rows from the stream's header trace (NAME.trace.txt, ffmpeg's
// trace_headers, see tests/data/vdpau/ATTRIBUTION.md), slice columns and the slice bytes
// from the test's own reading of the file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/dxva_params.h"
#include "support/client_program.h"
#include "support/trace_headers.h"

namespace {

using Matrix = std::array<int, 64>;

// The matrices a sequence header without its own loads: intra in raster order, non-intra flat.
constexpr int kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// The zigzag scan, walked along the anti-diagonals: entry i is the raster position of the
// i-th coefficient.
std::array<int, 64> zigzagScan()
{
    std::array<int, 64> scan{};
    int i = 0;
    for (int sum = 0; sum < 15; ++sum) {
        const int low = sum < 8 ? 0 : sum - 7, high = sum < 8 ? sum : 7;
        for (int k = 0; k <= high - low; ++k) {
            const int row = sum % 2 ? low + k : high - k;
            scan[i++] = row * 8 + (sum - row);
        }
    }
    return scan;
}

// An element of a trace unit, `fallback` when the unit has none.
int64_t valueOf(const kqgtest::TraceUnit &unit, const std::string &name, int64_t fallback = 0)
{
    for (const auto &[element, value] : unit.elements)
        if (element == name)
            return value;
    return fallback;
}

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
std::vector<ExpectedPicture> picturesOf(const std::vector<kqgtest::TraceUnit> &units)
{
    const std::array<int, 64> scan = zigzagScan();
    Matrix intra{}, nonIntra{};
    int width = 0, height = 0;
    std::vector<ExpectedPicture> pictures;
    bool open = false;
    const auto close = [&] {
        if (open) {
            pictures.back().intra = intra;
            pictures.back().nonIntra = nonIntra;
        }
        open = false;
    };
    // A matrix the unit loads, or `otherwise` when it has none.
    const auto load = [](const kqgtest::TraceUnit &unit, const std::string &name, Matrix &matrix) {
        if (valueOf(unit, "load_" + name) == 0)
            return false;
        for (int i = 0; i < 64; ++i)
            matrix[i] = static_cast<int>(valueOf(unit, name + "[" + std::to_string(i) + "]"));
        return true;
    };
    for (const kqgtest::TraceUnit &unit : units) {
        if (unit.kind == "Sequence Header") {
            close();
            width = static_cast<int>(valueOf(unit, "horizontal_size_value"));
            height = static_cast<int>(valueOf(unit, "vertical_size_value"));
            if (!load(unit, "intra_quantiser_matrix", intra))
                for (int i = 0; i < 64; ++i)
                    intra[i] = kDefaultIntra[scan[i]];
            if (!load(unit, "non_intra_quantiser_matrix", nonIntra))
                nonIntra.fill(16);
        } else if (unit.kind == "Quant Matrix Extension") {
            load(unit, "intra_quantiser_matrix", intra);
            load(unit, "non_intra_quantiser_matrix", nonIntra);
        } else if (unit.kind == "Group of Pictures Header") {
            close();
        } else if (unit.kind == "Picture Header") {
            close();
            pictures.emplace_back();
            open = true;
            pictures.back().codingType = static_cast<int>(valueOf(unit, "picture_coding_type"));
            pictures.back().width = width;
            pictures.back().height = height;
        } else if (unit.kind == "Picture Coding Extension" && open) {
            ExpectedPicture &p = pictures.back();
            const char *codes[] = {"f_code[0][0]", "f_code[0][1]", "f_code[1][0]", "f_code[1][1]"};
            for (int i = 0; i < 4; ++i)
                p.fcodes[i] = static_cast<int>(valueOf(unit, codes[i]));
            p.structure = static_cast<int>(valueOf(unit, "picture_structure"));
            for (const char *flag : {"intra_dc_precision", "top_field_first", "frame_pred_frame_dct",
                                     "concealment_motion_vectors", "q_scale_type", "intra_vlc_format",
                                     "alternate_scan"})
                p.coding[flag] = static_cast<int>(valueOf(unit, flag));
        } else if (unit.kind == "Slice Header" && open) {
            pictures.back().rows.push_back(static_cast<int>(valueOf(unit, "slice_vertical_position")));
        }
    }
    close();
    return pictures;
}

// A slice as the file holds it: from its start code up to the next start code.
struct FileSlice {
    std::vector<uint8_t> bytes;
    int column = 0;  // of its first macroblock
};

// The first macroblock's column of a slice: its header read from behind the start code
// (quantiser scale, the optional intra-slice byte and extra information), then the
// macroblock address increment, code by code, with its escapes.
int firstColumn(const std::vector<uint8_t> &slice)
{
    static const std::map<std::string, int> codes = {
        {"1", 1},           {"011", 2},         {"010", 3},         {"0011", 4},
        {"0010", 5},        {"00011", 6},       {"00010", 7},       {"0000111", 8},
        {"0000110", 9},     {"00001011", 10},   {"00001010", 11},   {"00001001", 12},
        {"00001000", 13},   {"00000111", 14},   {"00000110", 15},   {"0000010111", 16},
        {"0000010110", 17}, {"0000010101", 18}, {"0000010100", 19}, {"0000010011", 20},
        {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23}, {"00000100001", 24},
        {"00000100000", 25}, {"00000011111", 26}, {"00000011110", 27}, {"00000011101", 28},
        {"00000011100", 29}, {"00000011011", 30}, {"00000011010", 31}, {"00000011001", 32},
        {"00000011000", 33}, {"00000001000", -33}};
    size_t at = 32 + 5;
    const auto bit = [&]() -> char {
        const size_t i = at++;
        return i / 8 < slice.size() && (slice[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    };
    if (bit() == '1') {
        at += 8;  // intra_slice, reserved bits
        while (bit() == '1')
            at += 8;  // extra_information_slice
    }
    int column = 0;
    std::string code;
    while (code.size() <= 11) {
        code += bit();
        const auto found = codes.find(code);
        if (found == codes.end())
            continue;
        if (found->second > 0)
            return column + found->second - 1;
        column += 33;
        code.clear();
    }
    ADD_FAILURE() << "no macroblock address increment";
    return -1;
}

// The slices of each picture of the file, in order.
std::vector<std::vector<FileSlice>> slicesOf(const std::string &text)
{
    const auto *data = reinterpret_cast<const uint8_t *>(text.data());
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < text.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            starts.push_back(i);
    std::vector<std::vector<FileSlice>> pictures;
    for (size_t k = 0; k < starts.size(); ++k) {
        const uint8_t code = data[starts[k] + 3];
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        if (code == 0x00)
            pictures.emplace_back();
        else if (code >= 0x01 && code <= 0xaf && !pictures.empty())
            pictures.back().push_back({{data + starts[k], data + end}, 0});
    }
    for (auto &picture : pictures)
        for (FileSlice &slice : picture)
            slice.column = firstColumn(slice.bytes);
    return pictures;
}

// One picture as the recording library wrote it.
struct RecordedPicture {
    uint32_t target = 0;
    std::map<uint32_t, std::vector<uint8_t>> buffers;  // by compressed-buffer type
};

std::vector<RecordedPicture> recordsOf(const std::string &text)
{
    std::vector<RecordedPicture> pictures;
    size_t at = 0;
    const auto word = [&] {
        uint32_t value = 0;
        if (at + 4 <= text.size())
            std::memcpy(&value, text.data() + at, 4);
        at += 4;
        return value;
    };
    while (at + 12 <= text.size() && text.compare(at, 4, "PICT") == 0) {
        at += 4;
        RecordedPicture picture;
        picture.target = word();
        const uint32_t count = word();
        for (uint32_t i = 0; i < count && at < text.size(); ++i) {
            const uint32_t type = word(), size = word();
            picture.buffers[type].assign(text.begin() + at, text.begin() + at + size);
            at += size;
        }
        pictures.push_back(std::move(picture));
    }
    EXPECT_EQ(at, text.size()) << "a record is cut short";
    return pictures;
}

const std::string kRecordingDriverVariables =
    "VDPAU_DRIVER=kqg VDPAU_DRIVER_PATH='" + kqgtest::DirectoryOf(KQG_VDPAU_RECORDING_DRIVER) + "'";

class FfmpegVdpauMpeg2Test : public kqgtest::ClientProgramTest,
                             public testing::WithParamInterface<const char *> {
protected:
    FfmpegVdpauMpeg2Test()
        : ClientProgramTest("/usr/bin/ffmpeg", kRecordingDriverVariables,
                            std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg") {}

    // What the decoders handed on, against the stream's own account, picture by picture.
    void comparePicture(const RecordedPicture &r, const ExpectedPicture &e,
                        const std::vector<FileSlice> &slices, const uint16_t references[2]);
};

void FfmpegVdpauMpeg2Test::comparePicture(const RecordedPicture &r, const ExpectedPicture &e,
                                          const std::vector<FileSlice> &slices,
                                          const uint16_t references[2])
{
    ASSERT_EQ(r.buffers.size(), 4u);
    DXVA_PictureParameters p;
    ASSERT_EQ(r.buffers.at(150).size(), sizeof p);
    std::memcpy(&p, r.buffers.at(150).data(), sizeof p);
    EXPECT_EQ(p.wDecodedPictureIndex, r.target);
    EXPECT_EQ(p.wForwardRefPictureIndex, references[0]);
    EXPECT_EQ(p.wBackwardRefPictureIndex, references[1]);
    EXPECT_EQ(p.wPicWidthInMBminus1, (e.width + 15) / 16 - 1);
    EXPECT_EQ(p.wPicHeightInMBminus1, (e.height + 15) / 16 - 1);
    EXPECT_EQ(p.bPicStructure, e.structure);
    EXPECT_EQ(p.bPicIntra, e.codingType == 1);
    EXPECT_EQ(p.bPicBackwardPrediction, e.codingType == 3);
    EXPECT_EQ(p.bPicScanMethod, e.coding.at("alternate_scan"));
    EXPECT_EQ(p.wBitstreamFcodes, e.fcodes[0] << 12 | e.fcodes[1] << 8 | e.fcodes[2] << 4 | e.fcodes[3]);
    const auto &c = e.coding;
    EXPECT_EQ(p.wBitstreamPCEelements,
              c.at("intra_dc_precision") << 14 | e.structure << 12 | c.at("top_field_first") << 11 |
                  c.at("frame_pred_frame_dct") << 10 | c.at("concealment_motion_vectors") << 9 |
                  c.at("q_scale_type") << 8 | c.at("intra_vlc_format") << 7 |
                  c.at("alternate_scan") << 6 | 1 << 3);

    DXVA_QmatrixData q;
    ASSERT_EQ(r.buffers.at(154).size(), sizeof q);
    std::memcpy(&q, r.buffers.at(154).data(), sizeof q);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(q.Qmatrix[0][i], e.intra[i]) << "intra coefficient " << i;
        ASSERT_EQ(q.Qmatrix[1][i], e.nonIntra[i]) << "non-intra coefficient " << i;
    }

    // The bitstream: the picture's slices, start codes included, padded with zeros.
    std::vector<uint8_t> expected;
    for (const FileSlice &slice : slices)
        expected.insert(expected.end(), slice.bytes.begin(), slice.bytes.end());
    const size_t length = expected.size();
    expected.resize((length + 127) / 128 * 128, 0);
    EXPECT_TRUE(r.buffers.at(156) == expected) << "the bitstream differs from the picture's slices";

    const std::vector<uint8_t> &control = r.buffers.at(155);
    ASSERT_EQ(control.size(), slices.size() * sizeof(DXVA_SliceInfo));
    ASSERT_EQ(e.rows.size(), slices.size());
    const int columns = (e.width + 15) / 16;
    uint32_t location = 0;
    for (size_t i = 0; i < slices.size(); ++i) {
        SCOPED_TRACE("slice " + std::to_string(i));
        DXVA_SliceInfo s;
        std::memcpy(&s, control.data() + i * sizeof s, sizeof s);
        const bool rowGoesOn = i + 1 < slices.size() && e.rows[i + 1] == e.rows[i];
        EXPECT_EQ(s.wHorizontalPosition, slices[i].column);
        EXPECT_EQ(s.wVerticalPosition, e.rows[i] - 1);
        EXPECT_EQ(s.wNumberMBsInSlice, (rowGoesOn ? slices[i + 1].column : columns) - slices[i].column);
        EXPECT_EQ(s.dwSliceDataLocation, location);
        EXPECT_EQ(s.dwSliceBitsInBuffer, slices[i].bytes.size() * 8);
        EXPECT_EQ(s.wQuantizerScaleCode, 1);
        location += static_cast<uint32_t>(slices[i].bytes.size());
    }
}

TEST_P(FfmpegVdpauMpeg2Test, EveryPictureReachesTheDecodeDeviceAsTheStreamHasIt)
{
    const std::string stream = std::string(KQG_SOURCE_DIR) + "/tests/data/vdpau/" + GetParam();
    const std::string trace = stream.substr(0, stream.rfind('.')) + ".trace.txt";
    const std::vector<ExpectedPicture> expected = picturesOf(kqgtest::readTraceHeaders(trace));
    ASSERT_FALSE(expected.empty()) << "no pictures in " << trace;
    const std::vector<std::vector<FileSlice>> slices = slicesOf(kqgtest::ReadFile(stream));
    ASSERT_EQ(slices.size(), expected.size());

    const std::string records = scratch_.File("records"), errors = scratch_.File("stderr");
    setenv("KQG_TEST_DECODE_RECORDS", records.c_str(), 1);
    int status = 0;
    runClient(&status, errors, "-nostdin -hide_banner -v warning -hwaccel vdpau -i '" + stream +
                                   "' -f null -");
    unsetenv("KQG_TEST_DECODE_RECORDS");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors), "");

    const std::vector<RecordedPicture> recorded = recordsOf(kqgtest::ReadFile(records));
    ASSERT_EQ(recorded.size(), expected.size()) << "not every picture was decoded through VDPAU";
    // The references, decode order: the last two I or P pictures.
    uint16_t older = 0xffff, newer = 0xffff;
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const int type = expected[i].codingType;
        const uint16_t references[2] = {type == 1 ? uint16_t{0xffff} : type == 2 ? newer : older,
                                        type == 3 ? newer : uint16_t{0xffff}};
        comparePicture(recorded[i], expected[i], slices[i], references);
        if (type != 3) {
            older = newer;
            newer = static_cast<uint16_t>(recorded[i].target);
        }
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
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

}  // namespace
