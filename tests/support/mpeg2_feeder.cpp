/*
 * Cuts an MPEG-2 elementary stream into pictures and fills the DXVA buffers for each. The
 * constructor finds the first start code, and each call of next then walks unit by unit, parsing
 * headers into the feeder's state or the current picture and appending slices, until a header
 * after the slices ends the picture. finishPicture then derives what needs the whole picture:
 * macroblock counts, surfaces and packed parameters. Size, matrices and reference surfaces persist
 * between calls, so pictures have to be taken in stream order.
 */
#include "mpeg2_feeder.h"

#include <stdexcept>

#include "support/bit_reader.h"
#include "support/mpeg2_syntax.h"

namespace kqgtest {

namespace {

constexpr uint8_t kPictureStart = 0x00;
constexpr uint8_t kLastSliceStart = 0xAF;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kExtension = 0xB5;
constexpr uint32_t kSequenceExtension = 1;
constexpr uint32_t kQuantMatrixExtension = 3;
constexpr uint32_t kPictureCodingExtension = 8;
constexpr uint32_t kTallPicture = 2800;
constexpr uint16_t kNone = 0xFFFF;

// The default intra matrix in raster order.
constexpr uint8_t kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Matrices are kept in the order the stream codes them, so the raster table is permuted once here.
// Scan entry 3 is raster position 16, for instance, so zigzag[3] becomes 19.
std::array<uint8_t, 64> defaultIntra()
{
    const std::array<uint8_t, 64> scan = Mpeg2ZigzagScan();
    std::array<uint8_t, 64> zigzag{};
    for (int i = 0; i < 64; ++i)
        zigzag[i] = kDefaultIntra[scan[i]];
    return zigzag;
}

std::array<uint8_t, 64> flat()
{
    std::array<uint8_t, 64> m{};
    m.fill(16);
    return m;
}

// Reads `bits` and records it under `name`.
struct Recorder {
    // Both references have to outlive the recorder. Where the unit is units_.back(), nothing may
    // be added to units_ while the recorder is in use, or the reference could dangle.
    BitReader &r;
    Mpeg2ParsedUnit &unit;
    uint32_t operator()(const std::string &name, int bits)
    {
        const uint32_t v = r.u(bits);
        unit.elements.emplace_back(name, v);
        return v;
    }
};

void readMatrix(Recorder &read, const std::string &name, std::array<uint8_t, 64> *m)
{
    for (int i = 0; i < 64; ++i)
        (*m)[i] = static_cast<uint8_t>(read(name + "[" + std::to_string(i) + "]", 8));
}

}  // namespace

Mpeg2Feeder::Mpeg2Feeder(std::vector<uint8_t> stream, uint32_t surfaces)
    : stream_(std::move(stream)), surfaces_(surfaces), intra_(defaultIntra()), nonIntra_(flat())
{
    position_ = NextStartCode(stream_, 0);
}

// Returns false in every case, so that a caller can store the reason and leave with one return
// statement.
bool Mpeg2Feeder::fail(const std::string &reason)
{
    error_ = reason;
    return false;
}

void Mpeg2Feeder::parseSequenceHeader(size_t at)
{
    units_.push_back({"Sequence Header", {}});
    // Skips the three prefix bytes and the code byte, so reading starts at the first header field.
    BitReader r(stream_, at + 4);
    Recorder read{r, units_.back()};
    width_ = read("horizontal_size_value", 12);
    height_ = read("vertical_size_value", 12);
    read("aspect_ratio_information", 4);
    read("frame_rate_code", 4);
    read("bit_rate_value", 18);
    read("marker_bit", 1);
    read("vbv_buffer_size_value", 10);
    read("constrained_parameters_flag", 1);
    // A sequence header puts the defaults back in force, so matrices loaded earlier do not outlive
    // it unless this header loads them again.
    intra_ = defaultIntra();
    nonIntra_ = flat();
    if (read("load_intra_quantiser_matrix", 1))
        readMatrix(read, "intra_quantiser_matrix", &intra_);
    if (read("load_non_intra_quantiser_matrix", 1))
        readMatrix(read, "non_intra_quantiser_matrix", &nonIntra_);
}

void Mpeg2Feeder::parseExtension(size_t at, Mpeg2FeedSyntax *s)
{
    BitReader r(stream_, at + 4);
    const uint32_t id = r.u(4);
    if (id == kSequenceExtension) {
        // Profile and level, the progressive flag and the chroma format are passed over to reach
        // the size bits.
        r.u(8 + 1 + 2);
        // The extension carries bits 12 and 13 of each size, so it has to follow the header that
        // set the low 12. A width of 5120 comes as 1024 in the header and 1 here: 1024 | 1 << 12.
        width_ |= r.u(2) << 12;
        height_ |= r.u(2) << 12;
    } else if (id == kQuantMatrixExtension) {
        // The matrices change the feeder's state, but their elements go to a throwaway unit and do
        // not show up in parsedUnits().
        Mpeg2ParsedUnit ignored;
        Recorder read{r, ignored};
        if (r.u(1))
            readMatrix(read, "intra_quantiser_matrix", &intra_);
        if (r.u(1))
            readMatrix(read, "non_intra_quantiser_matrix", &nonIntra_);
    } else if (id == kPictureCodingExtension && s) {
        units_.push_back({"Picture Coding Extension", {}});
        Recorder read{r, units_.back()};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                s->fCode[i][j] = read("f_code[" + std::to_string(i) + "][" + std::to_string(j) + "]", 4);
        s->intraDcPrecision = read("intra_dc_precision", 2);
        s->pictureStructure = read("picture_structure", 2);
        s->topFieldFirst = read("top_field_first", 1);
        s->framePredFrameDct = read("frame_pred_frame_dct", 1);
        s->concealmentMotionVectors = read("concealment_motion_vectors", 1);
        s->qScaleType = read("q_scale_type", 1);
        s->intraVlcFormat = read("intra_vlc_format", 1);
        s->alternateScan = read("alternate_scan", 1);
        read("repeat_first_field", 1);
        read("chroma_420_type", 1);
        read("progressive_frame", 1);
    }
}

void Mpeg2Feeder::parsePictureHeader(size_t at, Mpeg2FeedSyntax *s)
{
    units_.push_back({"Picture Header", {}});
    BitReader r(stream_, at + 4);
    Recorder read{r, units_.back()};
    read("temporal_reference", 10);
    s->codingType = read("picture_coding_type", 3);
    read("vbv_delay", 16);
}

// One slice: its row from the start code, then its header and first macroblock address.
bool Mpeg2Feeder::addSlice(size_t at, size_t end, Mpeg2FeedPicture *picture)
{
    units_.push_back({"Slice Header", {}});
    Mpeg2ParsedUnit &unit = units_.back();
    // Starts at the code byte itself, because its value is the slice's row counted from 1.
    BitReader r(stream_, at + 3);
    Recorder read{r, unit};
    // Above 2800 lines the code byte is too small for the row, and three more bits count in steps
    // of 128: position 1 with extension 1 is row 128.
    uint32_t row = read("slice_vertical_position", 8) - 1;
    if (height_ > kTallPicture)
        row += read("slice_vertical_position_extension", 3) << 7;
    DXVA_SliceInfo slice{};
    slice.wQuantizerScaleCode = static_cast<uint16_t>(read("quantiser_scale_code", 5));
    if (r.u(1)) {
        unit.elements.emplace_back("extra_bit_slice", 1);
        read("intra_slice_flag", 1);
        read("intra_slice", 1);
        read("reserved_bits", 7);
        while (read("extra_bit_slice", 1))
            read("extra_information_slice", 8);
    } else {
        unit.elements.emplace_back("extra_bit_slice", 0);
    }
    // Counted from the start code's first bit. With no row extension and no extra information this
    // is 32 + 5 + 1 = 38. It has to be taken before the address increment is read, since that
    // belongs to the macroblock data.
    const size_t headerBits = r.position() - at * 8;
    const uint32_t column = Mpeg2MacroblockAddressIncrement(r) - 1;
    slice.wHorizontalPosition = static_cast<uint16_t>(column);
    slice.wVerticalPosition = static_cast<uint16_t>(row);
    slice.dwSliceBitsInBuffer = static_cast<uint32_t>((end - at) * 8);
    // The buffer's size before this slice is appended is the place where its start code will land.
    slice.dwSliceDataLocation = static_cast<uint32_t>(picture->bitstream.size());
    slice.wMBbitOffset = static_cast<uint16_t>(headerBits);
    picture->slices.push_back(slice);
    picture->bitstream.insert(picture->bitstream.end(), stream_.begin() + static_cast<long>(at),
                              stream_.begin() + static_cast<long>(end));
    return true;
}

// The picture parameters, the matrices, the slices' macroblock counts and the surfaces.
void Mpeg2Feeder::finishPicture(Mpeg2FeedPicture *picture)
{
    Mpeg2FeedSyntax &s = picture->syntax;
    s.intraMatrix = intra_;
    s.nonIntraMatrix = nonIntra_;
    const bool frame = s.pictureStructure == 3;
    // A field picture is the second of its pair exactly when a first field is still waiting.
    s.secondField = !frame && firstField_ >= 0;
    const uint32_t across = (width_ + 15) / 16;
    // A field holds half the lines, so its rows cover 32 frame lines: 480 lines give 30 rows for a
    // frame and 15 for a field.
    const uint32_t down = frame ? (height_ + 15) / 16 : (height_ + 31) / 32;
    for (size_t i = 0; i < picture->slices.size(); ++i) {
        DXVA_SliceInfo &slice = picture->slices[i];
        // A slice runs up to the next slice in the same row, or else to the row's end. In a row of
        // 45 macroblocks, slices at columns 0 and 20 get 20 and 25.
        const bool rowGoesOn = i + 1 < picture->slices.size() &&
                               picture->slices[i + 1].wVerticalPosition == slice.wVerticalPosition;
        const uint32_t end = rowGoesOn ? picture->slices[i + 1].wHorizontalPosition : across;
        slice.wNumberMBsInSlice = static_cast<uint16_t>(end - slice.wHorizontalPosition);
    }

    const bool reference = s.codingType != 3;
    // Both fields of a pair share one surface, so the second takes the first one's instead of
    // looking for a free one.
    if (s.secondField) {
        picture->surface = static_cast<uint32_t>(firstField_);
    } else {
        uint32_t surface = 0;
        // At most two surfaces are held, so the search ends at 2 or below; from three surfaces on,
        // the modulo changes nothing.
        while (static_cast<int32_t>(surface) == older_ || static_cast<int32_t>(surface) == newer_)
            ++surface;
        picture->surface = surface % surfaces_;
    }
    DXVA_PictureParameters &pp = picture->params;
    pp.wDecodedPictureIndex = pp.wDeblockedPictureIndex = static_cast<uint16_t>(picture->surface);
    const int32_t forward = s.codingType == 2 ? newer_ : s.codingType == 3 ? older_ : -1;
    const int32_t backward = s.codingType == 3 ? newer_ : -1;
    pp.wForwardRefPictureIndex = forward < 0 ? kNone : static_cast<uint16_t>(forward);
    pp.wBackwardRefPictureIndex = backward < 0 ? kNone : static_cast<uint16_t>(backward);
    pp.wPicWidthInMBminus1 = static_cast<uint16_t>(across - 1);
    pp.wPicHeightInMBminus1 = static_cast<uint16_t>(down - 1);
    pp.bMacroblockWidthMinus1 = pp.bMacroblockHeightMinus1 = 15;
    pp.bBlockWidthMinus1 = pp.bBlockHeightMinus1 = 7;
    pp.bBPPminus1 = 7;
    pp.bPicStructure = static_cast<uint8_t>(s.pictureStructure);
    pp.bSecondField = s.secondField;
    pp.bPicIntra = s.codingType == 1;
    pp.bPicBackwardPrediction = s.codingType == 3;
    pp.bChromaFormat = 1;
    pp.bPicScanFixed = 1;
    pp.bPicScanMethod = static_cast<uint8_t>(s.alternateScan);
    // Four bits per code, forward horizontal in the top ones: codes 3, 3, 15, 15 pack to 0x33FF.
    pp.wBitstreamFcodes = static_cast<uint16_t>(s.fCode[0][0] << 12 | s.fCode[0][1] << 8 | s.fCode[1][0] << 4 |
                                                s.fCode[1][1]);
    // Packed from the top bit down in the order of the picture coding extension, with the low six
    // bits left zero. A frame picture with only top_field_first and frame_pred_frame_dct set gives
    // 0x3000 | 0x800 | 0x400 = 0x3C00.
    pp.wBitstreamPCEelements = static_cast<uint16_t>(
        s.intraDcPrecision << 14 | s.pictureStructure << 12 | s.topFieldFirst << 11 | s.framePredFrameDct << 10 |
        s.concealmentMotionVectors << 9 | s.qScaleType << 8 | s.intraVlcFormat << 7 | s.alternateScan << 6);
    DXVA_QmatrixData &q = picture->matrices;
    q.bNewQmatrix[0] = q.bNewQmatrix[1] = 1;
    for (int i = 0; i < 64; ++i) {
        // Entries 0 and 2 take the intra matrix, 1 and 3 the non-intra one, so luma and chroma use
        // the same pair as 4:2:0 requires.
        q.Qmatrix[0][i] = q.Qmatrix[2][i] = intra_[i];
        q.Qmatrix[1][i] = q.Qmatrix[3][i] = nonIntra_[i];
    }

    // A frame, or a field pair once its second field is in, becomes the newer reference.
    if (!frame && !s.secondField) {
        // Leaves before the references move, so the second field sees the same older_ and newer_
        // as the first.
        firstField_ = static_cast<int32_t>(picture->surface);
        return;
    }
    firstField_ = -1;
    // B pictures leave both references alone, and their surface can be reused by the next picture.
    if (reference) {
        older_ = newer_;
        newer_ = static_cast<int32_t>(picture->surface);
    }
}

bool Mpeg2Feeder::next(Mpeg2FeedPicture *picture)
{
    *picture = Mpeg2FeedPicture{};
    bool inPicture = false;
    while (position_ + 3 < stream_.size()) {
        const size_t at = position_;
        const uint8_t code = stream_[at + 3];
        const size_t end = NextStartCode(stream_, at + 4);
        const bool slice = code >= 0x01 && code <= kLastSliceStart;
        // position_ still points at this header, so the next call starts with it. Extensions do
        // not end a picture.
        if (inPicture && !slice && code != kExtension && !picture->slices.empty())
            break;  // the picture ends at the next header
        // Moved on before parsing, so a call after a failure continues behind the unit that
        // failed.
        position_ = end;
        try {
            if (code == kSequenceHeader) {
                parseSequenceHeader(at);
            } else if (code == kExtension) {
                parseExtension(at, inPicture ? &picture->syntax : nullptr);
            } else if (code == kPictureStart) {
                inPicture = true;
                parsePictureHeader(at, &picture->syntax);
            } else if (slice && inPicture) {
                addSlice(at, end, picture);
            }
        } catch (const std::out_of_range &) {
            return fail("a header runs past the stream at byte " + std::to_string(at));
        }
    }
    // Running out of data before a picture header is the normal end and leaves error_ untouched.
    if (!inPicture)
        return false;
    if (picture->slices.empty())
        return fail("a picture without slices");
    finishPicture(picture);
    return true;
}

}  // namespace kqgtest
