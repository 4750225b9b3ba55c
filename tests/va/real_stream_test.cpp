// Real streams through the translators: the first pictures of MPEG-2 streams and an H.264
// IDR picture, their VA parameters from ffmpeg's trace_headers output, reach the decode
// device as that output says; VP8 frames are handed on byte for byte; the first picture of an MPEG-4 stream, its
// VA parameters from the test's own reading of the VOL and VOP headers, is rebuilt into a
// stream that ffmpeg decodes without complaint.
#include <gtest/gtest.h>
#include <va/va.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/bit_reader.h"
#include "support/h264_feeder.h"
#include "support/ivf_reader.h"
#include "support/mpeg2_syntax.h"
#include "support/mount_namespace.h"
#include "support/trace_headers.h"
#include "support/va_client/va_pictures.h"
#include "translate_fixture.h"

namespace {

using namespace vatest;

// Reads the file into a string and copies it byte by byte, so zero bytes in the media survive.
std::vector<uint8_t> readMedia(const char *name)
{
    const std::string text = kqgtest::ReadFile(std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + name);
    return {text.begin(), text.end()};
}

using kqgtest::BitReader;

// The byte after the next start code 00 00 01 xx at or after `from` whose code is `code`.
size_t findStartCode(const std::vector<uint8_t> &s, uint8_t code, size_t from = 0)
{
    // NextStartCode gives the index of the 00 00 01 prefix, so the code is three bytes on and the
    // result four. With 00 00 01 b6 at index 10, a search for b6 returns 14. The bound stops the
    // loop where no code byte follows, and the stream's size is then the answer for not found.
    for (size_t at = kqgtest::NextStartCode(s, from); at + 3 < s.size(); at = kqgtest::NextStartCode(s, at + 3))
        if (s[at + 3] == code)
            return at + 4;
    return s.size();
}

// The VOL syntax of the standard as the Simple and Advanced Simple profiles write it,
// filled into VA-API's picture parameters.
void readVol(BitReader &r, VAPictureParameterBufferMPEG4 *pic)
{
    // Each read moves the reader on, so these statements follow the order of the bitstream and
    // cannot be rearranged. Values that are not needed are still read to keep the position right.
    r.u(1);  // random_accessible_vol
    r.u(8);  // video_object_type_indication
    // The version is 1 unless the stream says otherwise. It matters further down, where it decides
    // the width of one field and the presence of another.
    uint32_t verid = 1;
    if (r.u(1)) {
        verid = r.u(4);
        r.u(3);
    }
    // The value 15 announces an explicit pixel aspect ratio, 8 bits each for width and height.
    if (r.u(4) == 15)
        r.u(16);
    // Optional control parameters: chroma format, low delay and, behind a flag of their own, 79
    // bits of buffer model. None of these is passed to the driver.
    if (r.u(1)) {
        r.u(2);
        r.u(1);
        if (r.u(1))
            r.u(79);
    }
    // Other shapes put further fields into the header that this reader does not parse. A failed
    // assertion here returns from this function only, so the caller has to check for it.
    ASSERT_EQ(r.u(2), 0u) << "rectangular";
    r.u(1);
    pic->vop_time_increment_resolution = static_cast<uint16_t>(r.u(16));
    r.u(1);
    // Finds how many bits hold a time increment from 0 to the resolution minus 1. For a resolution
    // of 25, 16 is too small and 32 is enough, so e is 5; for 1 it is 0, and the read below still
    // takes one bit.
    int e = 0;
    while ((1u << e) < pic->vop_time_increment_resolution)
        ++e;
    if (r.u(1))
        r.u(e ? e : 1);
    r.u(1);
    // Width and height are 13 bits each, with single marker bits before, between and after them.
    pic->vop_width = static_cast<uint16_t>(r.u(13));
    r.u(1);
    pic->vop_height = static_cast<uint16_t>(r.u(13));
    r.u(1);
    auto &vol = pic->vol_fields.bits;
    // Not read from this header position but set: 1 stands for 4:2:0.
    vol.chroma_format = 1;
    vol.interlaced = r.u(1);
    vol.obmc_disable = r.u(1);
    // One bit in version 1 and two bits in later ones; a wrong width here would shift every field
    // that follows.
    vol.sprite_enable = r.u(verid == 1 ? 1 : 2);
    ASSERT_EQ(vol.sprite_enable, 0u);
    // A set bit would bring in fields for quantiser precision and sample depth. Its being zero is
    // also why readVop can take the quantiser as five bits.
    ASSERT_EQ(r.u(1), 0u) << "8-bit";
    vol.quant_type = r.u(1);
    // With the other quantisation type, matrices could follow at this point, and the reader has no
    // code to step over them.
    ASSERT_EQ(vol.quant_type, 0u);
    // The flag is absent in version 1, where the field keeps the zero the caller initialised it
    // with.
    if (verid != 1)
        vol.quarter_sample = r.u(1);
    ASSERT_EQ(r.u(1), 1u) << "no complexity estimation";
    vol.resync_marker_disable = r.u(1);
    vol.data_partitioned = r.u(1);
    // The reversible code flag is present only with data partitioning. Nothing after it is needed,
    // so reading stops here.
    if (vol.data_partitioned)
        vol.reversible_vlc = r.u(1);
}

// The VOP header up to the first macroblock: the position of that bit.
size_t readVop(BitReader &r, VAPictureParameterBufferMPEG4 *pic, int *quant)
{
    auto &vop = pic->vop_fields.bits;
    // 0 is an intra picture and 1 a predicted one; the conditions below depend on it.
    vop.vop_coding_type = r.u(2);
    // Whole seconds are coded as a run of ones closed by a zero, so the empty loop consumes the
    // run together with its end.
    while (r.u(1)) {
    }
    r.u(1);
    // The same width as in readVol, from the resolution stored there: the VOL has to be read
    // before the VOP.
    int e = 0;
    while ((1u << e) < pic->vop_time_increment_resolution)
        ++e;
    r.u(e ? e : 1);
    r.u(1);
    // An EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(r.u(1), 1u) << "coded";
    if (vop.vop_coding_type == 1)
        vop.vop_rounding_type = r.u(1);
    vop.intra_dc_vlc_thr = r.u(3);
    // These two flags are in the header only when the VOL declared interlacing, another reason for
    // reading it first.
    if (pic->vol_fields.bits.interlaced) {
        vop.top_field_first = r.u(1);
        vop.alternate_vertical_scan_flag = r.u(1);
    }
    *quant = static_cast<int>(r.u(5));
    // Intra pictures have no motion vectors and so no forward range code.
    if (vop.vop_coding_type != 0)
        pic->vop_fcode_forward = static_cast<uint8_t>(r.u(3));
    // Counted from the beginning of the stream and not from the VOP, since the caller divides it
    // by 8 to index the stream.
    return r.position();
}

class RealStreamTest : public VaTranslateTest {};

// The name becomes the suffix of the test's name, so it must be unique and made of characters that
// gtest accepts there.
struct StreamCase {
    const char *name;
    const char *file;
};

class Mpeg2StreamTest : public RealStreamTest, public ::testing::WithParamInterface<StreamCase> {};

// Two readings of the same file meet here. The header values come from ffmpeg's trace, the slice
// bytes from the test's own scan; both go into VA buffers, and the records that reach the decode
// device are compared with them again.
TEST_P(Mpeg2StreamTest, TheFirstPictureReachesTheDecodeDeviceAsTraceHeadersReadsIt)
{
    const std::string path = std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + GetParam().file;
    const std::vector<kqgtest::TracePacket> packets = kqgtest::TraceHeaders(path, 1);
    const kqgtest::TracePacket *packet = kqgtest::FirstPacket(packets);
    ASSERT_NE(packet, nullptr);
    const kqgtest::TraceUnit *sequence = packet->find("Sequence Header");
    const kqgtest::TraceUnit *header = packet->find("Picture Header");
    const kqgtest::TraceUnit *coding = packet->find("Picture Coding Extension");
    // The pointers are read without further checks, so all three headers have to be in the first
    // packet.
    ASSERT_TRUE(sequence && header && coding);
    const std::vector<const kqgtest::TraceUnit *> traced = packet->all("Slice Header");

    const std::vector<uint8_t> stream = readMedia(GetParam().file);
    const std::vector<std::vector<kqgtest::Mpeg2Slice>> pictures = kqgtest::Mpeg2PictureSlices(stream);
    ASSERT_FALSE(pictures.empty());
    const std::vector<kqgtest::Mpeg2Slice> &found = pictures[0];
    // The slices are laid end to end in one buffer, which lets the loop below find each offset by
    // adding up the sizes before it.
    const std::vector<uint8_t> data = kqgtest::Mpeg2SliceBytes(stream, found);
    // The i-th slice found is paired with the i-th slice traced from here on, which makes sense
    // only if the counts agree.
    ASSERT_EQ(found.size(), traced.size());

    const int width = static_cast<int>(sequence->value("horizontal_size_value"));
    const int height = static_cast<int>(sequence->value("vertical_size_value"));
    VAPictureParameterBufferMPEG2 pic{};
    pic.horizontal_size = static_cast<uint16_t>(width);
    pic.vertical_size = static_cast<uint16_t>(height);
    pic.forward_reference_picture = pic.backward_reference_picture = VA_INVALID_SURFACE;
    pic.picture_coding_type = static_cast<int>(header->value("picture_coding_type"));
    // Four bits for each code, forward horizontal highest. Codes 1, 2, 15 and 15 give 0x12ff.
    pic.f_code = static_cast<int>(coding->value("f_code[0][0]") << 12 | coding->value("f_code[0][1]") << 8 |
                                  coding->value("f_code[1][0]") << 4 | coding->value("f_code[1][1]"));
    auto &pce = pic.picture_coding_extension.bits;
    pce.intra_dc_precision = static_cast<uint32_t>(coding->value("intra_dc_precision"));
    pce.picture_structure = static_cast<uint32_t>(coding->value("picture_structure"));
    pce.top_field_first = static_cast<uint32_t>(coding->value("top_field_first"));
    pce.frame_pred_frame_dct = static_cast<uint32_t>(coding->value("frame_pred_frame_dct"));
    pce.concealment_motion_vectors = static_cast<uint32_t>(coding->value("concealment_motion_vectors"));
    pce.q_scale_type = static_cast<uint32_t>(coding->value("q_scale_type"));
    pce.intra_vlc_format = static_cast<uint32_t>(coding->value("intra_vlc_format"));
    pce.alternate_scan = static_cast<uint32_t>(coding->value("alternate_scan"));
    pce.progressive_frame = static_cast<uint32_t>(coding->value("progressive_frame"));
    pce.is_first_field = 1;

    // Slice positions: the row from the header, the column from the first macroblock's
    // address increment, which the trace does not print.
    const int across = (width + 15) / 16;
    std::vector<VASliceParameterBufferMPEG2> slices(found.size());
    // The step adds the size of the current slice and then moves to the next one, so the offset
    // and the index stay in line.
    for (size_t i = 0, offset = 0; i < found.size(); offset += found[i++].size) {
        VASliceParameterBufferMPEG2 &slice = slices[i];
        slice.slice_data_offset = static_cast<uint32_t>(offset);
        slice.slice_data_size = static_cast<uint32_t>(found[i].size);
        // The position of the first macroblock in bits from the start of the slice. The 24 covers
        // the 00 00 01 prefix, which the trace's position leaves out.
        slice.macroblock_offset = static_cast<uint32_t>(24 + traced[i]->end());
        // Rows count from 1 in the stream and from 0 in VA-API.
        slice.slice_vertical_position = static_cast<uint32_t>(traced[i]->value("slice_vertical_position") - 1);
        slice.quantiser_scale_code = static_cast<int>(traced[i]->value("quantiser_scale_code"));
        BitReader r(data, offset);
        // Read for the sake of moving on: the reader then stands on the first macroblock, whose
        // address increment comes next. An increment of 1 means column 0.
        r.u(static_cast<int>(slice.macroblock_offset));
        slice.slice_horizontal_position = kqgtest::Mpeg2MacroblockAddressIncrement(r) - 1;
    }
    const VAContextID id = open(VAProfileMPEG2Main, width, height);
    std::vector<VABufferID> list = {buffer(id, VAPictureParameterBufferType, pic),
                                    buffer(id, VASliceParameterBufferType, slices),
                                    bytes(id, VASliceDataBufferType, data)};
    // The flag of the intra matrix decides for both matrices, so a stream used here has to code
    // both of them or neither.
    const bool matrices = sequence->value("load_intra_quantiser_matrix") != 0;
    VAIQMatrixBufferMPEG2 matrix{};
    if (matrices) {
        matrix.load_intra_quantiser_matrix = matrix.load_non_intra_quantiser_matrix = 1;
        for (int i = 0; i < 64; ++i) {
            const std::string index = "[" + std::to_string(i) + "]";
            // The index is the trace's own, in coded order. The check further down uses the same
            // index, so the driver must pass the lists on without reordering them.
            matrix.intra_quantiser_matrix[i] = static_cast<uint8_t>(sequence->value("intra_quantiser_matrix" + index));
            matrix.non_intra_quantiser_matrix[i] =
                static_cast<uint8_t>(sequence->value("non_intra_quantiser_matrix" + index));
        }
        list.push_back(buffer(id, VAIQMatrixBufferType, matrix));
    }
    ASSERT_EQ(decode(id, list), VA_STATUS_SUCCESS);

    const auto pp = hostRecord<_DXVA_PictureParameters>(kPictureParameters);
    // Both sizes are stored less one: 720 by 576 gives 44 and 35.
    EXPECT_EQ(pp.wPicWidthInMBminus1, across - 1);
    EXPECT_EQ(pp.wPicHeightInMBminus1, (height + 15) / 16 - 1);
    EXPECT_EQ(pp.bPicIntra, header->value("picture_coding_type") == 1);
    EXPECT_EQ(pp.wBitstreamFcodes, pic.f_code);
    // The fields of the coding extension packed into 16 bits. A progressive frame with structure
    // 3, frame prediction set and all else zero gives 0x3000 + 0x400 + 0x8 = 0x3408. The
    // comparison is of the whole word, so the bits not listed have to be zero.
    EXPECT_EQ(pp.wBitstreamPCEelements,
              coding->value("intra_dc_precision") << 14 | coding->value("picture_structure") << 12 |
                  coding->value("top_field_first") << 11 | coding->value("frame_pred_frame_dct") << 10 |
                  coding->value("concealment_motion_vectors") << 9 | coding->value("q_scale_type") << 8 |
                  coding->value("intra_vlc_format") << 7 | coding->value("alternate_scan") << 6 |
                  coding->value("progressive_frame") << 3);
    // The exact size shows that there is one record for each slice and nothing after them.
    ASSERT_EQ(entry(kSliceControl)->DataSize, found.size() * sizeof(_DXVA_SliceInfo));
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        const auto info = hostRecord<_DXVA_SliceInfo>(kSliceControl, i);
        const uint32_t column = slices[i].slice_horizontal_position;
        // True when the next slice starts in the same row; the expected macroblock count below
        // depends on it.
        const bool rowGoesOn = i + 1 < found.size() && slices[i + 1].slice_vertical_position == slices[i].slice_vertical_position;
        EXPECT_EQ(info.wHorizontalPosition, column);
        // Every row begins a slice; later slices of a row start further right.
        if (i == 0 || slices[i - 1].slice_vertical_position != slices[i].slice_vertical_position) {
            EXPECT_EQ(column, 0u);
        } else {
            EXPECT_GT(column, slices[i - 1].slice_horizontal_position);
        }
        EXPECT_EQ(info.wVerticalPosition, traced[i]->value("slice_vertical_position") - 1);
        // Location and length together cover the slice's unpadded bytes: the zeros that fill up
        // the bitstream buffer are not counted in any slice.
        EXPECT_EQ(info.dwSliceDataLocation, slices[i].slice_data_offset);
        EXPECT_EQ(info.dwSliceBitsInBuffer, found[i].size * 8);
        EXPECT_EQ(info.wMBbitOffset, 24 + traced[i]->end());
        EXPECT_EQ(info.wQuantizerScaleCode, traced[i]->value("quantiser_scale_code"));
        // VA-API does not pass this number, so it has to come from the neighbours: up to the next
        // slice in the row, or to the row's end. With 45 across and slices at columns 0 and 20,
        // the counts are 20 and 25.
        EXPECT_EQ(info.wNumberMBsInSlice, (rowGoesOn ? slices[i + 1].slice_horizontal_position : static_cast<uint32_t>(across)) - column);
    }
    if (matrices) {
        const auto q = hostRecord<DXVA_QmatrixData>(kInverseQuantization);
        for (int i = 0; i < 64; ++i) {
            const std::string index = "[" + std::to_string(i) + "]";
            // Index 0 is the intra matrix and 1 the non-intra one.
            EXPECT_EQ(q.Qmatrix[0][i], sequence->value("intra_quantiser_matrix" + index)) << i;
            EXPECT_EQ(q.Qmatrix[1][i], sequence->value("non_intra_quantiser_matrix" + index)) << i;
        }
    } else {
        // Without matrices from the application there must be no matrix buffer at all, not one
        // filled with defaults.
        EXPECT_EQ(entry(kInverseQuantization), nullptr);
    }
    std::vector<uint8_t> expected = data;
    // The bitstream is filled up with zeros to a multiple of 128 bytes: 1000 bytes become 1024,
    // while 1024 stay as they are.
    expected.resize((data.size() + 127) / 128 * 128, 0);
    EXPECT_EQ(entry(kBitstream)->DataSize, expected.size());
    EXPECT_EQ(bitstream(id, expected.size()), expected);
}

// Both streams run through the same test body; the lambda turns the case's name into the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(Streams, Mpeg2StreamTest,
                         ::testing::Values(StreamCase{"Intra352x288", "mpeg2_352x288_intra.m2v"},
                                           StreamCase{"SlicesAndMatrices720x576",
                                                      "mpeg2_720x576_tff_slices_matrix.m2v"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RealStreamTest, Vp8FramesAreHandedOnByteForByteWithTheirPicturesNamed)
{
    const kqgtest::IvfFile ivf = kqgtest::readIvf(std::string(KQG_SOURCE_DIR) + "/tests/data/media/vp8_352x288_part4.ivf");
    ASSERT_EQ(ivf.error, "");
    const std::vector<std::vector<uint8_t>> &frames = ivf.frames;
    // The loop below indexes the first frames directly; this check also catches a file that was
    // cut short.
    ASSERT_GE(frames.size(), 20u);
    const VAContextID id = open(KQG_PROFILE_VP8, 352, 288);
    // Gives each reference surface an index unlike its position, so that a mixed-up reference
    // shows in the result: surfaces 1, 2 and 3 become 11, 12 and 13. Surface 0 keeps the index it
    // has.
    for (int s = 1; s < kSurfaces; ++s)
        surfaceRecord(surfaces_[s])->subResourceIndex = static_cast<uint32_t>(10 + s);
    for (size_t f = 0; f < 4; ++f) {
        SCOPED_TRACE(f);
        const std::vector<uint8_t> &frame = frames[f];
        // Picture size, frame tag and key-frame start as the application passes them.
        std::vector<uint8_t> pic(28, 0);
        // The 28 bytes are laid out by hand: the size at 0, the three-byte frame tag at 4, the
        // next four frame bytes at 8 and three surface ids at 16. Bytes 7 and 12 to 15 stay zero.
        const uint16_t size[2] = {352, 288};
        std::memcpy(&pic[0], size, 4);
        std::memcpy(&pic[4], frame.data(), 3);
        // On a key frame these bytes start with the start code that follows the tag; on other
        // frames they are just compressed data, and they are passed on all the same.
        std::memcpy(&pic[8], frame.data() + 3, 4);
        const VASurfaceID refs[3] = {surfaces_[1], surfaces_[2], surfaces_[3]};
        std::memcpy(&pic[16], refs, 12);
        // The frame is split over two data buffers, so the driver has to join them in the order
        // given, with no gap or padding between the halves.
        const size_t half = frame.size() / 2;
        ASSERT_EQ(decode(id, {bytes(id, VAPictureParameterBufferType, pic),
                              bytes(id, VASliceDataBufferType, {frame.begin(), frame.begin() + static_cast<long>(half)}),
                              bytes(id, VASliceDataBufferType, {frame.begin() + static_cast<long>(half), frame.end()})}),
                  VA_STATUS_SUCCESS);
        std::vector<uint8_t> expected = frame;
        // Padding comes once, after the joined frame, to a multiple of 128 bytes.
        expected.resize((frame.size() + 127) / 128 * 128, 0);
        EXPECT_EQ(host(kBitstream), expected);
        const std::vector<uint8_t> pp = host(kPictureParameters);
        ASSERT_EQ(pp.size(), 16u);
        // The first 12 bytes go through untouched. The three surface ids, 12 bytes in the
        // application's buffer, shrink to one index byte each, after a leading byte of 0.
        EXPECT_EQ(std::vector<uint8_t>(pp.begin(), pp.begin() + 12), std::vector<uint8_t>(pic.begin(), pic.begin() + 12));
        EXPECT_EQ(std::vector<uint8_t>(pp.begin() + 12, pp.end()), (std::vector<uint8_t>{0, 11, 12, 13}));
    }
}

TEST_F(RealStreamTest, TheFirstMpeg4PictureIsRebuiltIntoAStreamFfmpegDecodes)
{
    const std::vector<uint8_t> stream = readMedia("mpeg4_352x288_sp_resync.m4v");
    VAPictureParameterBufferMPEG4 pic{};
    pic.forward_reference_picture = pic.backward_reference_picture = VA_INVALID_SURFACE;
    // 0x20 is the first of the start codes given to video object layers.
    BitReader vol(stream, findStartCode(stream, 0x20));
    // The fatal assertions in readVol leave only that function; without this wrapper the test
    // would go on with a half-filled header.
    ASSERT_NO_FATAL_FAILURE(readVol(vol, &pic));
    ASSERT_EQ(pic.vop_width, 352);
    const size_t vopStart = findStartCode(stream, 0xb6);
    BitReader vopReader(stream, vopStart);
    int quant = 0;
    // Uses the time resolution and the interlace flag that readVol stored, so the two calls cannot
    // change places.
    const size_t firstMacroblock = readVop(vopReader, &pic, &quant);
    ASSERT_EQ(pic.vop_fields.bits.vop_coding_type, 0u);
    // Resync markers are not start codes, so the range up to here holds the complete picture with
    // all its video packets.
    const size_t end = kqgtest::NextStartCode(stream, vopStart);
    // The data starts at the byte that holds the first macroblock bit, and the slice's bit offset
    // says where in that byte. Position 1003 gives byte 125 and offset 3. The header in front is
    // left out, so the driver has to write it anew from the parameters.
    const std::vector<uint8_t> data(stream.begin() + static_cast<long>(firstMacroblock / 8),
                                    stream.begin() + static_cast<long>(end));
    VASliceParameterBufferMPEG4 slice{};
    slice.slice_data_size = static_cast<uint32_t>(data.size());
    slice.macroblock_offset = static_cast<uint32_t>(firstMacroblock % 8);
    slice.quant_scale = quant;

    const VAContextID id = open(VAProfileMPEG4Simple, 352, 288);
    ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, pic),
                          buffer(id, VASliceParameterBufferType, slice),
                          bytes(id, VASliceDataBufferType, data)}),
              VA_STATUS_SUCCESS);
    const std::vector<uint8_t> rebuilt = bitstream(id, entry(kBitstream)->DataSize);
    const auto entry0 = hostRecord<_DXVA_SliceInfo_MPEG4>(kSliceControl);
    // A single slice record covers the whole picture of 22 by 18 macroblocks, although the source
    // file has resync markers.
    EXPECT_EQ(entry0.wNumberMBsInSlice, 22 * 18);
    EXPECT_EQ(entry0.wQuantizerScale, quant);

    // The directory object has to live until ffmpeg has finished reading the file in it.
    kqgtest::TempDir dir;
    const std::string path = dir.path() + "/rebuilt.m4v";
    kqgtest::WriteFile(path, std::string(rebuilt.begin(), rebuilt.end()));
    // The child is started without the test's preloaded libraries. Only errors are printed, the
    // decoded frames are thrown away, and error output is sent into the pipe so that the loop
    // below can read it.
    const std::string command = "env -u LD_PRELOAD ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[512];
    // Reads until the child closes its end; closing the pipe earlier could stop it in the middle
    // of its output.
    while (fgets(line, sizeof line, pipe))
        output += line;
    // Exit status and output are both checked, since ffmpeg may report damage in a stream and
    // still exit with 0.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(output, "");
}

// The flag is checked against the trace and also chooses the test's name.
struct H264Stream {
    const char *file;
    bool pictureMatrices;  // the picture parameter set carries scaling lists
};

class H264StreamTest : public VaTranslateTest, public ::testing::WithParamInterface<H264Stream> {};

// The IDR picture's VA parameters come from ffmpeg's trace of its headers; its slices and
// scaling lists (after the standard's fall-back rules) from the test-side H.264 feeder,
// whose parse is checked against the same traces in the decode tests.
TEST_P(H264StreamTest, TheIdrPictureReachesTheDecodeDeviceAsTraceHeadersReadsIt)
{
    const std::string path = std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + GetParam().file;
    const std::vector<kqgtest::TracePacket> packets = kqgtest::TraceHeaders(path, 1);
    const kqgtest::TracePacket *packet = kqgtest::FirstPacket(packets);
    ASSERT_NE(packet, nullptr);
    const kqgtest::TraceUnit *sps = packet->find("Sequence Parameter Set");
    const kqgtest::TraceUnit *pps = packet->find("Picture Parameter Set");
    ASSERT_TRUE(sps && pps);
    const std::vector<const kqgtest::TraceUnit *> traced = packet->all("Slice Header");
    // With no lists in the sequence parameter set, the ones expected can come only from the
    // picture parameter set or the default rules.
    ASSERT_EQ(sps->value("seq_scaling_matrix_present_flag"), 0);
    ASSERT_EQ(pps->value("pic_scaling_matrix_present_flag"), GetParam().pictureMatrices);

    kqgtest::H264Feeder feeder(kqgtest::readStream(path), 1);
    kqgtest::H264FeedPicture fed;
    ASSERT_TRUE(feeder.next(&fed)) << feeder.error();
    // The empty reference list built below is right for an IDR picture only.
    ASSERT_TRUE(fed.idr);
    ASSERT_EQ(fed.slices.size(), traced.size());

    VAPictureParameterBufferH264 pic{};
    pic.CurrPic.picture_id = surfaces_[0];
    // Zeroed entries would read as references to surface id 0, so every one is marked invalid
    // explicitly.
    for (VAPictureH264 &ref : pic.ReferenceFrames) {
        ref.picture_id = VA_INVALID_SURFACE;
        ref.flags = VA_PICTURE_H264_INVALID;
    }
    const int across = static_cast<int>(sps->value("pic_width_in_mbs_minus1")) + 1;
    // Map units equal macroblock rows only in a stream of frame pictures, which this height relies
    // on.
    const int down = static_cast<int>(sps->value("pic_height_in_map_units_minus1")) + 1;
    pic.picture_width_in_mbs_minus1 = static_cast<uint16_t>(across - 1);
    pic.picture_height_in_mbs_minus1 = static_cast<uint16_t>(down - 1);
    pic.num_ref_frames = static_cast<uint8_t>(sps->value("max_num_ref_frames"));
    auto &seq = pic.seq_fields.bits;
    seq.chroma_format_idc = static_cast<uint32_t>(sps->value("chroma_format_idc"));
    seq.frame_mbs_only_flag = static_cast<uint32_t>(sps->value("frame_mbs_only_flag"));
    seq.direct_8x8_inference_flag = static_cast<uint32_t>(sps->value("direct_8x8_inference_flag"));
    seq.log2_max_frame_num_minus4 = static_cast<uint32_t>(sps->value("log2_max_frame_num_minus4"));
    seq.pic_order_cnt_type = static_cast<uint32_t>(sps->value("pic_order_cnt_type"));
    seq.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint32_t>(sps->value("log2_max_pic_order_cnt_lsb_minus4"));
    // These offsets can be negative, so they are narrowed to signed bytes.
    pic.pic_init_qp_minus26 = static_cast<int8_t>(pps->value("pic_init_qp_minus26"));
    pic.pic_init_qs_minus26 = static_cast<int8_t>(pps->value("pic_init_qs_minus26"));
    pic.chroma_qp_index_offset = static_cast<int8_t>(pps->value("chroma_qp_index_offset"));
    pic.second_chroma_qp_index_offset = static_cast<int8_t>(pps->value("second_chroma_qp_index_offset"));
    auto &pf = pic.pic_fields.bits;
    pf.entropy_coding_mode_flag = static_cast<uint32_t>(pps->value("entropy_coding_mode_flag"));
    pf.weighted_pred_flag = static_cast<uint32_t>(pps->value("weighted_pred_flag"));
    pf.weighted_bipred_idc = static_cast<uint32_t>(pps->value("weighted_bipred_idc"));
    pf.transform_8x8_mode_flag = static_cast<uint32_t>(pps->value("transform_8x8_mode_flag"));
    pf.deblocking_filter_control_present_flag =
        static_cast<uint32_t>(pps->value("deblocking_filter_control_present_flag"));
    // Any value other than zero marks a picture used for reference; the translated flag is checked
    // as bit 6 further down.
    pf.reference_pic_flag = traced[0]->value("nal_ref_idc") != 0;
    pic.frame_num = static_cast<uint16_t>(traced[0]->value("frame_num"));

    std::vector<uint8_t> data;
    std::vector<VASliceParameterBufferH264> slices(traced.size());
    for (size_t i = 0; i < traced.size(); ++i) {
        const std::vector<uint8_t> &nal = fed.slices[i].nal;
        // Taken before the unit is appended, so the buffer's size so far is this slice's offset.
        // With units of 300 and 200 bytes the offsets are 0 and 300.
        slices[i].slice_data_offset = static_cast<uint32_t>(data.size());
        slices[i].slice_data_size = static_cast<uint32_t>(nal.size());
        slices[i].first_mb_in_slice = static_cast<uint16_t>(traced[i]->value("first_mb_in_slice"));
        slices[i].slice_type = static_cast<uint8_t>(traced[i]->value("slice_type"));
        data.insert(data.end(), nal.begin(), nal.end());
    }
    // The context is opened in whole macroblocks; 22 by 18 of them give 352 by 288.
    const VAContextID id = open(VAProfileH264High, across * 16, down * 16);
    // A matrix buffer is sent for both streams, including the one whose parameter sets carry no
    // lists.
    ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, pic),
                          buffer(id, VAIQMatrixBufferType, kqgtest::VaH264Matrix(fed.lists)),
                          buffer(id, VASliceParameterBufferType, slices), bytes(id, VASliceDataBufferType, data)}),
              VA_STATUS_SUCCESS);

    const auto pp = hostRecord<DXVA_PicParams_H264>(kPictureParameters);
    EXPECT_EQ(pp.wFrameWidthInMbsMinus1, sps->value("pic_width_in_mbs_minus1"));
    EXPECT_EQ(pp.wFrameHeightInMbsMinus1, sps->value("pic_height_in_map_units_minus1"));
    EXPECT_EQ(pp.num_ref_frames, sps->value("max_num_ref_frames"));
    EXPECT_EQ(pp.log2_max_frame_num_minus4, sps->value("log2_max_frame_num_minus4"));
    EXPECT_EQ(pp.pic_order_cnt_type, sps->value("pic_order_cnt_type"));
    EXPECT_EQ(pp.log2_max_pic_order_cnt_lsb_minus4, sps->value("log2_max_pic_order_cnt_lsb_minus4"));
    EXPECT_EQ(pp.direct_8x8_inference_flag, sps->value("direct_8x8_inference_flag"));
    EXPECT_EQ(pp.entropy_coding_mode_flag, pps->value("entropy_coding_mode_flag"));
    EXPECT_EQ(pp.pic_init_qp_minus26, pps->value("pic_init_qp_minus26"));
    EXPECT_EQ(pp.pic_init_qs_minus26, pps->value("pic_init_qs_minus26"));
    EXPECT_EQ(pp.chroma_qp_index_offset, pps->value("chroma_qp_index_offset"));
    EXPECT_EQ(pp.second_chroma_qp_index_offset, pps->value("second_chroma_qp_index_offset"));
    EXPECT_EQ(pp.deblocking_filter_control_present_flag, pps->value("deblocking_filter_control_present_flag"));
    EXPECT_EQ(pp.frame_num, traced[0]->value("frame_num"));
    // The shift binds tighter than the mask, so each line below picks out its own bits. The field
    // at bit 9 is two bits wide and needs the mask 3.
    const uint16_t bits = pp.wBitFields;
    EXPECT_EQ(bits >> 12 & 1, sps->value("frame_mbs_only_flag"));
    EXPECT_EQ(bits >> 13 & 1, pps->value("transform_8x8_mode_flag"));
    EXPECT_EQ(bits >> 8 & 1, pps->value("weighted_pred_flag"));
    EXPECT_EQ(bits >> 9 & 3, pps->value("weighted_bipred_idc"));
    EXPECT_EQ(bits >> 6 & 1, 1) << "a reference picture";
    // 0xff is the mark of an unused entry; all 16 must carry it, as the application passed no
    // valid reference.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pp.RefFrameList[i].bPicEntry, 0xff) << "an IDR picture has no references";

    const auto lists = hostRecord<DXVA_Qmatrix_H264>(kInverseQuantization);
    // Compares the complete record, so the 4x4 and the 8x8 lists must both match.
    EXPECT_EQ(std::memcmp(&lists, &fed.lists, sizeof lists), 0) << "the lists in coded order";

    // The short form of the slice record is expected: where each unit lies and how long it is,
    // with no parsed slice header.
    ASSERT_EQ(entry(kSliceControl)->DataSize, fed.sliceRecords.size() * sizeof(DXVA_Slice_H264_Short));
    for (size_t i = 0; i < fed.sliceRecords.size(); ++i) {
        const auto slice = hostRecord<DXVA_Slice_H264_Short>(kSliceControl, i);
        const DXVA_Slice_H264_Short &want = fed.sliceRecords[i];
        // The braces copy each field into a temporary, so the macro need not bind a reference to a
        // member of the record.
        EXPECT_EQ(uint32_t{slice.BSNALunitDataLocation}, uint32_t{want.BSNALunitDataLocation}) << i;
        EXPECT_EQ(uint32_t{slice.SliceBytesInBuffer}, uint32_t{want.SliceBytesInBuffer}) << i;
    }
    EXPECT_EQ(entry(kBitstream)->DataSize, fed.bitstream.size());
    // The expected bytes are the feeder's own bitstream and not the data handed in, so any framing
    // or padding the driver adds has to match the feeder's.
    EXPECT_EQ(bitstream(id, static_cast<uint32_t>(fed.bitstream.size())), fed.bitstream);
}

// Many slices without matrices; a picture parameter set that asks for matrices and codes
// none of its lists, so every list falls back to the default tables.
INSTANTIATE_TEST_SUITE_P(Streams, H264StreamTest,
                         ::testing::Values(H264Stream{"h264_352x288_high_slicemax.264", false},
                                           H264Stream{"h264_352x288_high_cqm_jvt.264", true}),
                         [](const auto &info) {
                             // The flag alone makes the name, so a third stream would repeat one
                             // of the two and need a name of its own.
                             return std::string(info.param.pictureMatrices ? "Matrices" : "Slices");
                         });

}  // namespace
