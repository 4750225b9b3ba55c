// The MPEG-4 Part 2 decoder over the recording chip-device double: its header parsers on
// headers the test writes bit by bit (each must stop exactly where the test's writer
// ended), the rebuilt video object layer, and what one picture hands to the decode device
// (picture parameters, matrices, one slice entry per video packet, the bitstream).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/bit_reader.h"
#include "vdpau/VdpDecoderImpMPEG4.h"
#include "vdpau_fixture.h"

namespace {

using kqgtest::BitWriter;

// Ones of a width, the value the writers give fields the parsers skip: a parser that
// loses its place reads them where it expects something else.
uint32_t ones(int bits)
{
    // Shifting a 32-bit value by 32 is undefined, so full width is handled apart. Five bits give
    // 31.
    return bits >= 32 ? ~0u : (1u << bits) - 1;
}

// A value with a change made to it: one case of a table.
template <typename T, typename Change>
T changed(T value, Change change)
{
    // The value came in as a copy, so a table case can start from a default object without
    // altering it for the next case.
    change(value);
    return value;
}

// Bits needed for the values 0 to range - 1, at least one. For 1620 the highest is 1619, which is
// past 1024 but below 2048, so 11. A range of 0 stands for the full 32 bits. This is the tests'
// own calculation, to be compared with the library's.
int bitWidth(uint32_t range)
{
    int bits = 1;
    // The 64-bit shift keeps the comparison valid up to bit 32.
    while (range - 1 >= (1ull << bits) && bits < 32)
        ++bits;
    return range == 0 ? 32 : bits;
}

// The fields of a video object layer header the parsers care about.
struct Vol {
    int verid = 0;  // 0: no object layer identifier (version 1)
    bool par = false;
    bool controls = true;
    uint32_t chroma = 1;
    bool vbv = false;
    uint32_t shape = 0;
    // A resolution of 25 makes the time increment 5 bits wide, which is also the default of
    // Vop::incrementBits. Changing one without the other shifts everything behind the increment.
    uint32_t resolution = 25;
    bool fixedRate = false;
    uint32_t width = 176;
    uint32_t height = 144;
    uint32_t sprite = 0;
    uint32_t precision = 0;  // 0: not_8_bit 0
    uint32_t bitsPerPixel = 8;
    bool quantType = false;
    int intraValues = 0;  // matrix values written, 0: none loaded; fewer than 64 end with a 0
    int nonIntraValues = 0;
    bool quarterSample = false;
    bool dataPartitioned = false;
    bool rvlc = false;
    bool newpred = false;
    bool scalability = false;
};

void writeMatrix(BitWriter &w, int values)
{
    // A list shorter than 64 ends with a zero byte, which counts as one of its values: 10 values
    // are 8 to 16 and then 0. A full list has no terminator, and its largest value, 71, fits the
    // byte.
    for (int i = 0; i < values; ++i)
        w.u(8, i == values - 1 && values < 64 ? 0 : 8 + i);
}

// The layer's fields behind its start code.
void writeVol(BitWriter &w, const Vol &v)
{
    // A layer without an identifier counts as version 1. That shortens the sprite field and leaves
    // out the quarter sample, newpred and reduced resolution bits further down.
    const int version = v.verid ? v.verid : 1;
    w.u(1, 1).u(8, v.verid ? 17 : 1).u(1, v.verid != 0);
    if (v.verid)
        w.u(4, v.verid).u(3, 7);
    // An aspect ratio code of 15 announces explicit values, so two bytes for width and height
    // follow it.
    w.u(4, v.par ? 15 : 1);
    if (v.par)
        w.u(8, 12).u(8, 11);
    w.u(1, v.controls);
    if (v.controls) {
        w.u(2, v.chroma).u(1, 1).u(1, v.vbv);
        // The VBV parameters with their marker bits, 79 bits in total, written as ones because the
        // parser has to step over them.
        if (v.vbv)
            for (int width : {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1})
                w.u(width, ones(width));
    }
    // The shape, a marker, the 16-bit resolution, another marker and the fixed rate flag. A fixed
    // rate adds an increment as wide as the resolution demands, 15 bits for 30000.
    w.u(2, v.shape).u(1, 1).u(16, v.resolution).u(1, 1).u(1, v.fixedRate);
    if (v.fixedRate)
        w.u(bitWidth(v.resolution), ones(bitWidth(v.resolution)));
    // Width and height have 13 bits each with markers around them. The last two ones are the
    // interlaced and the OBMC disable flag.
    w.u(1, 1).u(13, v.width).u(1, 1).u(13, v.height).u(1, 1).u(1, 1).u(1, 1);
    // One bit in version 1, two later on, so global motion compensation (2) can be written only
    // with a verid of 2 or more.
    w.u(version == 1 ? 1 : 2, v.sprite);
    if (v.sprite == 2)
        w.u(6, 3).u(2, 3).u(1, 1);
    w.u(1, v.precision != 0);
    if (v.precision)
        w.u(4, v.precision).u(4, v.bitsPerPixel);
    // Each matrix has a load flag of its own, so one can be present without the other. Their bytes
    // follow directly and need not be byte aligned.
    w.u(1, v.quantType);
    if (v.quantType) {
        w.u(1, v.intraValues > 0);
        writeMatrix(w, v.intraValues);
        w.u(1, v.nonIntraValues > 0);
        writeMatrix(w, v.nonIntraValues);
    }
    if (version != 1)
        w.u(1, v.quarterSample);
    // The second of these bits disables resync markers. It is set even in layers whose packets the
    // tests expect to become slice entries, so the decoder's search does not hinge on it.
    w.u(1, 1).u(1, 1).u(1, v.dataPartitioned);
    if (v.dataPartitioned)
        w.u(1, v.rvlc);
    // Newpred adds three bits of its own. The reduced resolution flag behind it is there from
    // version 2 on, whether newpred is set or not.
    if (version != 1) {
        w.u(1, v.newpred);
        if (v.newpred)
            w.u(2, 3).u(1, 1);
        w.u(1, 1);
    }
    w.u(1, v.scalability);
    // The scalability fields, 27 bits of ones. They are the last thing in the layer, so a parser
    // that skips them short or long shows it in its bit count.
    if (v.scalability)
        for (int width : {1, 4, 1, 5, 5, 5, 5, 1})
            w.u(width, ones(width));
}

// Describes the VOP header by what is to be written. The writer does not check it against the
// layer, so the increment and quantiser widths must be set to match the layer in front.
struct Vop {
    uint32_t type = 0;
    int moduloOnes = 0;
    int incrementBits = 5;
    bool coded = true;
    // Set by the caller, since it depends on more than the type: a P-VOP carries the bit, an S-VOP
    // only with global motion compensation.
    bool roundingBit = false;  // whether the header carries vop_rounding_type
    uint32_t dcThreshold = 2;
    bool interlaced = false;
    int quantBits = 5;
    uint32_t quant = 7;
    uint32_t fcodeForward = 1;
    uint32_t fcodeBackward = 1;
};

// The VOP's fields behind its start code.
void writeVop(BitWriter &w, const Vop &v)
{
    w.u(2, v.type);
    // One 1 for each whole second passed; the 0 written next ends the run.
    for (int i = 0; i < v.moduloOnes; ++i)
        w.u(1, 1);
    w.u(1, 0).u(1, 1).u(v.incrementBits, ones(v.incrementBits)).u(1, 1).u(1, v.coded);
    // A VOP that is not coded ends right behind its coded bit.
    if (!v.coded)
        return;
    if (v.roundingBit)
        w.u(1, 1);
    w.u(3, v.dcThreshold);
    // Top field first and the alternate vertical scan, which the header holds only in an
    // interlaced layer.
    if (v.interlaced)
        w.u(1, 1).u(1, 1);
    w.u(v.quantBits, v.quant);
    // Types 1, 2 and 3 carry a forward f-code, and type 2 has a backward one behind it.
    if (v.type != 0)
        w.u(3, v.fcodeForward);
    if (v.type == 2)
        w.u(3, v.fcodeBackward);
}

// A video packet's header: the resync marker, then the fields.
struct Packet {
    uint32_t mbNum;
    // A quantiser of 0 means that the packet keeps the one in force before it.
    uint32_t quant = 0;
    // 16 zeros and the closing 1 make the 17-bit marker of f-code 1. Each higher f-code takes one
    // zero more.
    int markerZeros = 16;
    bool extension = false;
    uint32_t type = 1;  // with the header extension
    uint32_t dcThreshold = 5;
    uint32_t fcodeForward = 3;
    uint32_t fcodeBackward = 4;
};

void writePacket(BitWriter &w, const Packet &p, int mbBits, int incrementBits = 5)
{
    // The macroblock number is as wide as the picture's macroblock count requires, so mbBits must
    // come from the same size as the layer: 7 bits for 99 macroblocks, 11 for 1620.
    w.u(p.markerZeros, 0).u(1, 1).u(mbBits, p.mbNum).u(5, p.quant).u(1, p.extension);
    if (!p.extension)
        return;
    // The header extension repeats the VOP's timing (one second passed, a marker, the increment, a
    // marker), then its type and DC threshold. The f-codes follow by type as in the VOP header.
    w.u(1, 1).u(1, 0).u(1, 1).u(incrementBits, ones(incrementBits)).u(1, 1).u(2, p.type).u(3, p.dcThreshold);
    if (p.type != 0)
        w.u(3, p.fcodeForward);
    if (p.type == 2)
        w.u(3, p.fcodeBackward);
}

// Macroblock bits that hold no start code or resync marker, then the stuffing that ends a
// packet on a byte boundary.
void writeMacroblocks(BitWriter &w, int bytes = 8)
{
    for (int i = 0; i < bytes; ++i)
        w.u(8, 0x5a);
    // One 0 and then ones up to the byte boundary, one to eight bits. On a boundary already, this
    // writes a whole byte, 0x7f. Packets rely on it, as they must start at a byte.
    w.u(1, 0);
    while (w.bits() % 8)
        w.u(1, 1);
}

VdpPictureInfoMPEG4Part2 Mpeg4Picture(uint8_t type = 0, VdpVideoSurface forward = VDP_INVALID_HANDLE,
                                      VdpVideoSurface backward = VDP_INVALID_HANDLE)
{
    // Fields not set here are zero, so by default the picture is progressive, with quantiser type
    // 0, no quarter sample and resync markers enabled.
    VdpPictureInfoMPEG4Part2 info{};
    info.forward_reference = forward;
    info.backward_reference = backward;
    info.vop_time_increment_resolution = 25;
    info.vop_coding_type = type;
    info.vop_fcode_forward = 1;
    info.vop_fcode_backward = 1;
    // The two matrices share no value (1 to 64 and 200 down to 137), so swapped or reordered ones
    // would show.
    for (int i = 0; i < 64; ++i) {
        info.intra_quantizer_matrix[i] = static_cast<uint8_t>(i + 1);
        info.non_intra_quantizer_matrix[i] = static_cast<uint8_t>(200 - i);
    }
    return info;
}

// A picture the test writes: its bytes, and per video packet (the VOP's own first) where it
// starts and the bit its macroblocks start at.
struct Picture {
    // Starts are bytes from the beginning of the data, while macroblock positions are bits counted
    // from their own packet's start. An absolute position is starts[i] * 8 + macroblocks[i].
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> starts;
    std::vector<uint64_t> macroblocks;
};

// A video object layer of the size, a VOP and its packets.
Picture WritePicture(const Vol &vol, const Vop &vop, const std::vector<Packet> &packets)
{
    BitWriter w;
    w.append({0, 0, 1, 0x20});
    writeVol(w, vol);
    // The layer is stuffed like a packet, with a 0 and then ones, so that the VOP's start code
    // falls on a byte.
    w.u(1, 0);
    while (w.bits() % 8)
        w.u(1, 1);
    Picture picture;
    // The first entry starts at byte 0, not at the VOP's start code: the layer in front belongs to
    // it.
    picture.starts.push_back(0);
    w.append({0, 0, 1, 0xb6});
    writeVop(w, vop);
    picture.macroblocks.push_back(w.bits());
    writeMacroblocks(w);
    // The size is rounded up to whole macroblocks: 176x144 gives 11 * 9 = 99 and so 7 bits,
    // 720x576 gives 45 * 36 = 1620 and 11 bits.
    const int mbBits = bitWidth(((vol.width + 15) / 16) * ((vol.height + 15) / 16));
    for (const Packet &p : packets) {
        // The division is exact because the macroblocks before were stuffed to a byte. A packet's
        // start is the first zero of its marker, including surplus zeros.
        picture.starts.push_back(w.bits() / 8);
        writePacket(w, p, mbBits, bitWidth(vol.resolution));
        picture.macroblocks.push_back(w.bits() - picture.starts.back() * 8);
        writeMacroblocks(w);
    }
    picture.bytes = w.bytes();
    return picture;
}

// Tests either call the parsers one by one on a decoder whose members they set and inspect, or
// render whole pictures and read back the buffers. Buffer 0 holds the picture parameters, 1 the
// matrices, 2 the slice entries and 3 the bitstream.
class Mpeg4DecoderTest : public vdputest::VdpauChipDoubleTest {
protected:
    VdpDecoder makeMpeg4(uint32_t width, uint32_t height,
                         VdpDecoderProfile profile = VDP_DECODER_PROFILE_MPEG4_PART2_ASP)
    {
        return makeDecoder(width, height, 2, nullptr, profile);
    }
    VdpDecoderImpMPEG4 *imp(VdpDecoder decoder)
    {
        // The downcast is unchecked, so the handle must be that of a decoder made with an MPEG-4
        // profile.
        return static_cast<VdpDecoderImpMPEG4 *>(object<VdpDecoderImp>("vdp_get_decoder_imp", decoder));
    }
    // A decoder whose parsers the test calls itself.
    VdpDecoderImpMPEG4 *parser(uint32_t width = 176, uint32_t height = 144)
    {
        return imp(makeMpeg4(width, height));
    }
    void setUp(VdpDecoderImpMPEG4 *d, const std::vector<uint8_t> &bytes)
    {
        // Points the decoder's own bit reader at the bytes. The header parsers read from that
        // member, so this has to come before they are called.
        library_.Get<void(CMPEG4BitStream *, const uint8_t *, uint32_t)>("CMPEG4BitStream::Init")(
            &d->m_bitStream, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    bool readVol(VdpDecoderImpMPEG4 *d, const std::vector<uint8_t> &bytes)
    {
        // ReadVolHdr begins behind the start code, so the bytes passed in must not contain it.
        setUp(d, bytes);
        return library_.Get<bool(VdpDecoderImpMPEG4 *)>("VdpDecoderImpMPEG4::ReadVolHdr")(d);
    }
    bool readVop(VdpDecoderImpMPEG4 *d, const std::vector<uint8_t> &bytes,
                 const VdpPictureInfoMPEG4Part2 &info)
    {
        // Like the layer parser, this one expects bytes without the start code. The picture
        // information matters too: it tells whether the interlaced bits are present.
        setUp(d, bytes);
        return library_.Get<bool(VdpDecoderImpMPEG4 *, const VdpPictureInfoMPEG4Part2 &)>(
            "VdpDecoderImpMPEG4::ReadVopHdr")(d, info);
    }
    bool decodeHeader(VdpDecoderImpMPEG4 *d, const std::vector<uint8_t> &bytes)
    {
        // Unlike the two above, DecodeHeader looks for start codes itself and takes a stream with
        // them.
        setUp(d, bytes);
        return library_.Get<bool(VdpDecoderImpMPEG4 *, const VdpPictureInfoMPEG4Part2 &)>(
            "VdpDecoderImpMPEG4::DecodeHeader")(d, Mpeg4Picture());
    }
    bool readPacket(VdpDecoderImpMPEG4 *d, const std::vector<uint8_t> &bytes)
    {
        // There is no setUp here, as this parser is handed its data directly. The bytes start with
        // the resync marker.
        return library_.Get<bool(VdpDecoderImpMPEG4 *, const uint8_t *, uint32_t)>(
            "VdpDecoderImpMPEG4::ReadVideoPacketHeader")(d, bytes.data(),
                                                         static_cast<uint32_t>(bytes.size()));
    }

    VdpStatus render(VdpDecoder decoder, VdpVideoSurface target, const VdpPictureInfoMPEG4Part2 &info,
                     const std::vector<uint8_t> &bytes)
    {
        return renderPicture(decoder, target, &info, {bytes});
    }
    _DXVA_PicParams_MPEG4_CnM parameters() { return lastRecord<_DXVA_PicParams_MPEG4_CnM>(0); }
    std::vector<_DXVA_SliceInfo_MPEG4> slices() { return lastRecords<_DXVA_SliceInfo_MPEG4>(2); }
    // Renders one picture with a fresh decoder and target; its status.
    VdpStatus renderOnce(const std::vector<uint8_t> &bytes, const VdpPictureInfoMPEG4Part2 &info,
                         uint32_t width = 176, uint32_t height = 144,
                         VdpDecoderProfile profile = VDP_DECODER_PROFILE_MPEG4_PART2_ASP)
    {
        return render(makeMpeg4(width, height, profile), makeSurface(width, height), info, bytes);
    }
    // Each entry against the picture the test wrote: where its packet and macroblocks start
    // and what its header gave.
    void expectEntries(const Picture &picture, const std::vector<uint32_t> &mbNums,
                       uint32_t mbCount, uint32_t mbWidth);
};

void Mpeg4DecoderTest::expectEntries(const Picture &picture, const std::vector<uint32_t> &mbNums,
                                     uint32_t mbCount, uint32_t mbWidth)
{
    // The ASSERT on the count ends this helper but not the test that called it. It keeps the loop
    // from indexing past either list.
    const std::vector<_DXVA_SliceInfo_MPEG4> entries = slices();
    ASSERT_EQ(entries.size(), mbNums.size());
    // The bitstream goes out in multiples of four bytes, 1001 becoming 1004, and the last entry's
    // length includes that padding.
    const uint64_t padded = (picture.bytes.size() + 3) / 4 * 4;
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const uint64_t end = i + 1 < entries.size() ? picture.starts[i + 1] : padded;
        const uint64_t macroblock = picture.starts[i] * 8 + picture.macroblocks[i];
        // Macroblock numbers run row by row: number 100 in rows of 45 is column 10 of row 2.
        EXPECT_EQ(entries[i].wHorizontalPosition, mbNums[i] % mbWidth);
        EXPECT_EQ(entries[i].wVerticalPosition, mbNums[i] / mbWidth);
        EXPECT_EQ(+entries[i].qwSliceBits, (end - picture.starts[i]) * 8);
        // Byte location and bit offset are checked as one absolute bit position, so the split
        // between the two is left open.
        EXPECT_EQ(+entries[i].qwSliceDataLocation * 8 + entries[i].bStartBitOffset, macroblock);
        // An entry covers the macroblocks up to the next entry's number, the last one up to the
        // picture's count. Entries at 0, 100 and 1000 of 1620 cover 100, 900 and 620.
        EXPECT_EQ(entries[i].wNumberMBsInSlice, (i + 1 < entries.size() ? mbNums[i + 1] : mbCount) - mbNums[i]);
    }
}

TEST_F(Mpeg4DecoderTest, FieldWidthsFollowTheRangeTheyCode)
{
    auto *width = library_.Get<uint32_t(uint32_t)>("CMPEG4BitStream::BitWidth");
    // The ranges sit around powers of two: 256 still fits 8 bits as its highest value is 255,
    // while 257 needs 9. A range of 1 still takes one bit, and 0 means 32.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0, 32}, {1, 1}, {2, 1}, {3, 2}, {99, 7}, {256, 8}, {257, 9}, {1620, 11},
        {30000, 15}, {65535, 16}, {65536, 16}, {65537, 17}, {0x1000001, 25}};
    for (const auto &[range, bits] : cases)
        EXPECT_EQ(width(range), bits) << "range " << range;
}

// Every layer variant must be read to its last bit, no further, with its stored fields.
TEST_F(Mpeg4DecoderTest, LayerHeadersAreReadToTheirLastBit)
{
    struct Case {
        const char *name;
        Vol vol;
        bool accepted;
        uint32_t incrementBits, precision, sprite, partitioned, reversible;
    };
    const auto vol = [](auto change) { return changed(Vol{}, change); };
    // Expected values of refused layers are placeholders, as the loop leaves before comparing
    // them. The accepted ones cover the optional parts, each of which moves the position of the
    // fields behind it.
    const std::vector<Case> cases = {
        {"simple", Vol{}, true, 5, 5, 0, 0, 0},
        {"resolution 1", vol([](Vol &v) { v.resolution = 1; }), true, 1, 5, 0, 0, 0},
        {"resolution 30000, fixed rate", vol([](Vol &v) { v.resolution = 30000; v.fixedRate = true; }),
         true, 15, 5, 0, 0, 0},
        {"resolution 65535", vol([](Vol &v) { v.resolution = 65535; }), true, 16, 5, 0, 0, 0},
        {"pixel aspect and VBV parameters", vol([](Vol &v) { v.par = true; v.vbv = true; }), true, 5, 5, 0, 0, 0},
        {"no control parameters", vol([](Vol &v) { v.controls = false; }), true, 5, 5, 0, 0, 0},
        {"version 2, partitioned, reversible", vol([](Vol &v) {
             v.verid = 2; v.dataPartitioned = true; v.rvlc = true; }), true, 5, 5, 0, 1, 1},
        {"matrices of 64 and of 10 values", vol([](Vol &v) {
             v.verid = 5; v.quantType = true; v.intraValues = 64; v.nonIntraValues = 10;
             v.quarterSample = true; v.dataPartitioned = true; }), true, 5, 5, 0, 1, 0},
        {"only a non-intra matrix", vol([](Vol &v) { v.quantType = true; v.nonIntraValues = 3; }),
         true, 5, 5, 0, 0, 0},
        {"global motion compensation", vol([](Vol &v) { v.verid = 2; v.sprite = 2; }), true, 5, 5, 2, 0, 0},
        {"static sprite, version 1", vol([](Vol &v) { v.sprite = 1; }), true, 5, 5, 1, 0, 0},
        {"newpred and scalability", vol([](Vol &v) { v.verid = 2; v.newpred = true; v.scalability = true; }),
         true, 5, 5, 0, 0, 0},
        {"quantiser precision 7", vol([](Vol &v) { v.precision = 7; }), true, 5, 7, 0, 0, 0},
        {"chroma format 2", vol([](Vol &v) { v.chroma = 2; }), false, 0, 0, 0, 0, 0},
        {"binary shape", vol([](Vol &v) { v.shape = 1; }), false, 0, 0, 0, 0, 0},
        {"10 bits per pixel", vol([](Vol &v) { v.precision = 6; v.bitsPerPixel = 10; }), false, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, so that no field can be right merely because the case
        // before it had set it.
        VdpDecoderImpMPEG4 *d = parser();
        BitWriter w;
        writeVol(w, c.vol);
        // Counted before the extra byte goes in. The byte gives a parser that reads too far
        // something to read, and the overrun then appears in m_bitCount.
        const size_t bits = w.bits();
        w.u(8, 0xa5);
        ASSERT_EQ(readVol(d, w.bytes()), c.accepted);
        if (!c.accepted) {
            // The whole parse refuses it too.
            BitWriter stream;
            // A VOP follows the refused layer, so the parse cannot be failing merely for want of
            // one.
            stream.append({0, 0, 1, 0x20}).append(w.bytes()).append({0, 0, 1, 0xb6, 0, 0x7f, 0xff, 0xff});
            EXPECT_FALSE(decodeHeader(d, stream.bytes()));
            continue;
        }
        EXPECT_EQ(d->m_bitStream.m_bitCount, bits);
        EXPECT_EQ(d->m_timeIncrementBits, c.incrementBits);
        EXPECT_EQ(d->m_quantPrecision, c.precision);
        EXPECT_EQ(d->m_spriteEnable, c.sprite);
        EXPECT_EQ(d->m_dataPartitioned, c.partitioned);
        EXPECT_EQ(d->m_reversibleVlc, c.reversible);
    }
}

TEST_F(Mpeg4DecoderTest, VopHeadersReadWhatTheirTypeCarries)
{
    struct Case {
        const char *name;
        Vop vop;
        uint8_t spriteEnable;
        bool accepted;
        uint8_t fcodeForward, fcodeBackward;
    };
    const auto vop = [](auto change) { return changed(Vop{}, change); };
    // An f-code the type does not carry is expected as 1. The two S cases differ by the sprite
    // mode: global motion (2) brings a rounding bit, a static sprite (1) does not.
    const std::vector<Case> cases = {
        {"I", Vop{}, 0, true, 1, 1},
        {"I after seconds", vop([](Vop &v) { v.moduloOnes = 3; }), 0, true, 1, 1},
        {"P", vop([](Vop &v) { v.type = 1; v.roundingBit = true; v.fcodeForward = 3; }), 0, true, 3, 1},
        {"B", vop([](Vop &v) { v.type = 2; v.fcodeForward = 2; v.fcodeBackward = 5; }), 0, true, 2, 5},
        {"S with global motion", vop([](Vop &v) { v.type = 3; v.roundingBit = true; v.fcodeForward = 6; }),
         2, true, 6, 1},
        {"S of a static sprite", vop([](Vop &v) { v.type = 3; v.fcodeForward = 6; }), 1, true, 6, 1},
        {"interlaced P", vop([](Vop &v) { v.type = 1; v.roundingBit = true; v.interlaced = true; }), 0, true, 1, 1},
        {"not coded", vop([](Vop &v) { v.coded = false; }), 0, false, 0, 0},
        // Before any layer: the widths are 0, and so is what they read.
        {"zero widths", vop([](Vop &v) { v.incrementBits = 0; v.quantBits = 0; v.quant = 0; }), 0, true, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdpDecoderImpMPEG4 *d = parser();
        // ReadVopHdr depends on what a layer leaves in the decoder. Set by hand, these members let
        // the VOP be tested without parsing one.
        d->m_spriteEnable = c.spriteEnable;
        d->m_timeIncrementBits = static_cast<uint32_t>(c.vop.incrementBits);
        d->m_quantPrecision = static_cast<uint32_t>(c.vop.quantBits);
        BitWriter w;
        writeVop(w, c.vop);
        const size_t bits = w.bits();
        w.u(8, 0);
        VdpPictureInfoMPEG4Part2 info = Mpeg4Picture();
        info.interlaced = c.vop.interlaced;
        ASSERT_EQ(readVop(d, w.bytes(), info), c.accepted);
        // Checked before the refused case is left: the type is stored even when the VOP turns out
        // not to be coded.
        EXPECT_EQ(d->m_vopCodingType, c.vop.type);
        if (!c.accepted)
            continue;
        EXPECT_EQ(d->m_bitStream.m_bitCount, bits);
        EXPECT_EQ(d->m_intraDcVlcThr, c.vop.dcThreshold);
        EXPECT_EQ(d->m_vopQuant, c.vop.quant);
        EXPECT_EQ(d->m_vopFcodeForward, c.fcodeForward);
        EXPECT_EQ(d->m_vopFcodeBackward, c.fcodeBackward);
    }
}

TEST_F(Mpeg4DecoderTest, VideoPacketHeadersChangeOnlyWhatTheyCarry)
{
    struct Case {
        const char *name;
        // The packet to write comes first, then the result and the decoder's state afterwards,
        // also for packets that are refused.
        Packet packet;
        bool accepted;
        uint32_t quant;
        uint8_t type, dcThreshold, fcodeForward, fcodeBackward;
    };
    const auto packet = [](uint32_t mbNum, auto change) { return changed(Packet{mbNum}, change); };
    // Before each case: macroblock 10, quantiser 7, an I-VOP's codes.
    const std::vector<Case> cases = {
        {"quantiser kept", Packet{40}, true, 7, 0, 1, 1, 1},
        {"quantiser given", packet(40, [](Packet &p) { p.quant = 9; }), true, 9, 0, 1, 1, 1},
        {"longer marker", packet(40, [](Packet &p) { p.markerZeros = 18; }), true, 7, 0, 1, 1, 1},
        {"extension, P", packet(98, [](Packet &p) { p.extension = true; }), true, 7, 1, 5, 3, 1},
        {"extension, B", packet(41, [](Packet &p) { p.extension = true; p.type = 2; }), true, 7, 2, 5, 3, 4},
        {"extension, I", packet(41, [](Packet &p) { p.extension = true; p.type = 0; }), true, 7, 0, 5, 1, 1},
        {"macroblock count", Packet{99}, false, 7, 0, 1, 1, 1},
        {"macroblock before", Packet{9}, false, 7, 0, 1, 1, 1},
        {"same macroblock", Packet{10}, false, 7, 0, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdpDecoderImpMPEG4 *d = parser();
        // The state a VOP header would have left. Most values differ from what the packets carry,
        // so a field that was changed can be told from one that was kept.
        d->m_mbCount = 99;
        d->m_mbNum = 10;
        d->m_vopQuant = 7;
        d->m_vopCodingType = 0;
        d->m_intraDcVlcThr = 1;
        d->m_vopFcodeForward = d->m_vopFcodeBackward = 1;
        d->m_timeIncrementBits = 5;
        BitWriter w;
        writePacket(w, c.packet, 7);
        const size_t bits = w.bits();
        w.u(16, 0xffff);
        ASSERT_EQ(readPacket(d, w.bytes()), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(d->m_bitStream.m_bitCount, bits);
            EXPECT_EQ(d->m_mbNum, c.packet.mbNum);
        } else {
            // A refused packet must not move the current macroblock, or the next candidate would
            // be measured against the wrong number.
            EXPECT_EQ(d->m_mbNum, 10u);
        }
        // These run for refused packets too, whose expected values are the ones set above.
        EXPECT_EQ(d->m_vopQuant, c.quant);
        EXPECT_EQ(d->m_vopCodingType, c.type);
        EXPECT_EQ(d->m_intraDcVlcThr, c.dcThreshold);
        EXPECT_EQ(d->m_vopFcodeForward, c.fcodeForward);
        EXPECT_EQ(d->m_vopFcodeBackward, c.fcodeBackward);
    }
    // A marker that never ends.
    VdpDecoderImpMPEG4 *d = parser();
    // The count is set so that the endless marker is what gets refused, not an empty picture.
    d->m_mbCount = 99;
    EXPECT_FALSE(readPacket(d, std::vector<uint8_t>(64, 0)));
}

// Data that ends before any VOP: no header, and the state stays as it was.
TEST_F(Mpeg4DecoderTest, DataWithoutAVopLeavesTheStateAsItWas)
{
    // The fourth input even contains a layer start code (0x21), but with no VOP behind it the
    // layer's fields must not be stored either.
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        {0, 0, 1},
        {0, 0, 1, 0xb2, 'k', 'q', 'g', 0, 0, 1, 0xb3, 0xff, 0xff, 0xff},
        {0, 0, 1, 0xb0, 0xf5, 0, 0, 1, 0xb5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x21, 0x44},
        std::vector<uint8_t>(100, 0xff),
        std::vector<uint8_t>(100, 0),
        {0x12, 0x34, 0x56, 0, 0, 1, 0xb6},  // the VOP start code in the last loaded word
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("input " + std::to_string(i));
        VdpDecoderImpMPEG4 *d = parser();
        // Values that the inputs do not supply, so any write by the parser becomes visible.
        d->m_timeIncrementBits = 11;
        d->m_quantPrecision = 6;
        d->m_spriteEnable = 2;
        d->m_dataPartitioned = 1;
        d->m_vopCodingType = 3;
        d->m_vopQuant = 17;
        EXPECT_FALSE(decodeHeader(d, inputs[i]));
        EXPECT_EQ(d->m_timeIncrementBits, 11u);
        EXPECT_EQ(d->m_quantPrecision, 6u);
        EXPECT_EQ(d->m_spriteEnable, 2);
        EXPECT_EQ(d->m_dataPartitioned, 1);
        EXPECT_EQ(d->m_vopCodingType, 3);
        EXPECT_EQ(d->m_vopQuant, 17u);
    }
}

// The layer an intra VOP without one gets: byte for byte, and read back by the parser.
TEST_F(Mpeg4DecoderTest, RebuiltLayerHeadersAreWrittenBitForBit)
{
    struct Case {
        const char *name;
        VdpDecoderProfile profile;
        uint32_t width, height;
        uint16_t resolution;
        uint8_t interlaced, resyncDisabled;
        std::vector<uint8_t> header;
        uint32_t incrementBits;
    };
    // The advanced simple layer comes out one byte longer than the simple one for the same size
    // and resolution. The third case sets both flags and a height that is not a multiple of 16.
    const std::vector<Case> cases = {
        {"simple 720x576", VDP_DECODER_PROFILE_MPEG4_PART2_SP, 720, 576, 30000, 0, 0,
         {0, 0, 1, 0, 0, 0, 1, 0x20, 0x00, 0xc4, 0x8d, 0x0b, 0xa9, 0x85, 0x16, 0x84, 0x48, 0x14, 0x43}, 15},
        {"advanced simple 720x576", VDP_DECODER_PROFILE_MPEG4_PART2_ASP, 720, 576, 30000, 0, 0,
         {0, 0, 1, 0, 0, 0, 1, 0x20, 0x08, 0xd4, 0x8d, 0x0b, 0xa9, 0x85, 0x16, 0x84, 0x48, 0x14, 0x10, 0x3f}, 15},
        {"simple 1920x1080", VDP_DECODER_PROFILE_MPEG4_PART2_SP, 1920, 1080, 24000, 1, 1,
         {0, 0, 1, 0, 0, 0, 1, 0x20, 0x00, 0xc4, 0x8d, 0x0a, 0xee, 0x05, 0x3c, 0x04, 0x87, 0x1c, 0x63}, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdpPictureInfoMPEG4Part2 info = Mpeg4Picture();
        info.vop_time_increment_resolution = c.resolution;
        info.interlaced = c.interlaced;
        info.resync_marker_disable = c.resyncDisabled;
        BitWriter vop;
        vop.append({0, 0, 1, 0xb6});
        // The increment width has to match the resolution that goes into the rebuilt layer: 30000
        // and 24000 both need 15 bits.
        writeVop(vop, Vop{.incrementBits = static_cast<int>(c.incrementBits), .interlaced = c.interlaced != 0});
        writeMacroblocks(vop);
        ASSERT_EQ(renderOnce(vop.bytes(), info, c.width, c.height, c.profile), VDP_STATUS_OK);
        const std::vector<uint8_t> &sent = last().data.at(3);
        ASSERT_GE(sent.size(), c.header.size());
        EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + c.header.size()), c.header);
        // The application's own bytes must follow the layer unchanged.
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + c.header.size(), sent.begin() + c.header.size() + vop.bytes().size()),
                  vop.bytes());

        VdpDecoderImpMPEG4 *d = parser();
        // Skips the two four-byte start codes, since ReadVolHdr begins behind them.
        ASSERT_TRUE(readVol(d, std::vector<uint8_t>(c.header.begin() + 8, c.header.end())));
        EXPECT_EQ(d->m_timeIncrementBits, c.incrementBits);
        EXPECT_EQ(d->m_spriteEnable, 0);
        EXPECT_EQ(d->m_quantPrecision, 5u);
        EXPECT_EQ(d->m_dataPartitioned, 0);
        // Stuffing takes one to eight bits, so the rounding gives the full byte count. For a
        // 19-byte header 11 bytes remain, which holds for 80 to 87 bits read.
        EXPECT_EQ((d->m_bitStream.m_bitCount + 8) / 8, c.header.size() - 8);
    }
}

// Which pictures get a rebuilt layer: intra VOPs whose first start codes show no layer.
TEST_F(Mpeg4DecoderTest, OnlyIntraVopsWithoutALayerGetOne)
{
    BitWriter vop;
    writeVop(vop, Vop{});
    writeMacroblocks(vop);
    const std::vector<uint8_t> intra = vop.bytes();
    const auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    Picture withLayer = WritePicture(Vol{}, Vop{}, {});
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool rebuilt;
    };
    const std::vector<uint8_t> vopCode = {0, 0, 1, 0xb6}, sequence = {0, 0, 1, 0xb0, 0xf5};
    std::vector<uint8_t> predicted = join({vopCode, intra});
    // Byte 4 is the first behind the start code and its top two bits are the type, so this turns
    // 00 (I) into 01 (P).
    predicted[4] |= 0x40;
    // The search for the VOP covers just the beginning of the data: a start code at byte 154 is
    // found, one at byte 524 is not. That last picture is still accepted and goes out as it came.
    const std::vector<Case> cases = {
        {"intra VOP", join({vopCode, intra}), true},
        {"behind a sequence header", join({sequence, vopCode, intra}), true},
        {"behind 150 bytes of user data", join({{0, 0, 1, 0xb2}, std::vector<uint8_t>(150, 'u'), vopCode, intra}), true},
        {"behind 520 bytes of user data", join({{0, 0, 1, 0xb2}, std::vector<uint8_t>(520, 'u'), vopCode, intra}), false},
        {"behind its layer", withLayer.bytes, false},
        {"predicted VOP", predicted, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The picture information says intra in all cases, the predicted one included, so the
        // decision rests on the type in the bitstream.
        ASSERT_EQ(renderOnce(c.bytes, Mpeg4Picture(), 352, 288, VDP_DECODER_PROFILE_MPEG4_PART2_SP),
                  VDP_STATUS_OK);
        const std::vector<uint8_t> &sent = last().data.at(3);
        const size_t header = c.rebuilt ? 19 : 0;
        // The padding to four bytes is reckoned on the layer and the picture together, not on the
        // picture alone.
        ASSERT_EQ(sent.size(), (header + c.bytes.size() + 3) / 4 * 4);
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + header, sent.begin() + header + c.bytes.size()), c.bytes);
        if (c.rebuilt) {
            EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 8),
                      (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 1, 0x20}));
        }
    }
}

TEST_F(Mpeg4DecoderTest, ThePictureGoesOutAsFourHostBuffers)
{
    Picture picture = WritePicture(Vol{.dataPartitioned = true, .rvlc = true}, Vop{}, {});
    // The length of 1001 is odd on purpose: it leaves three bytes of padding to check.
    picture.bytes.resize(1001, 0x5a);
    const VdpDecoder decoder = makeMpeg4(176, 144);
    const VdpVideoSurface reference = makeSurface(176, 144), target = makeSurface(176, 144);
    ASSERT_EQ(render(decoder, reference, Mpeg4Picture(), picture.bytes), VDP_STATUS_OK);
    // The reference was rendered first and so has slot 0. The handle 977 belongs to no surface
    // here and must come out as 0xffff.
    VdpPictureInfoMPEG4Part2 info = Mpeg4Picture(2, reference, 977);
    info.trd[0] = 5;
    info.trb[0] = -3;
    info.trd[1] = 7;
    info.trb[1] = 2;
    info.rounding_control = 1;
    info.interlaced = 1;
    info.quarter_sample = 1;
    info.alternate_vertical_scan_flag = 1;
    ASSERT_EQ(render(decoder, target, info, picture.bytes), VDP_STATUS_OK);

    // 128 bytes are two matrices of 64 one-byte values, 46 bytes the single slice entry of a
    // picture without packets, and 1004 the 1001 bytes padded.
    expectHostBuffers({44, 128, 46, 1004});
    std::vector<uint8_t> padded = picture.bytes;
    padded.resize(1004, 0);
    EXPECT_EQ(last().data[3], padded);
    std::vector<uint8_t> matrices(info.intra_quantizer_matrix, info.intra_quantizer_matrix + 64);
    matrices.insert(matrices.end(), info.non_intra_quantizer_matrix, info.non_intra_quantizer_matrix + 64);
    // The matrices are copied in the order given, intra first, with no rescan as in the MPEG-2
    // decoder.
    EXPECT_EQ(last().data[1], matrices);

    const _DXVA_PicParams_MPEG4_CnM p = parameters();
    EXPECT_EQ(p.wDecodedPictureIndex, 1);
    EXPECT_EQ(p.wDeblockedPictureIndex, 0);
    EXPECT_EQ(p.wForwardRefPictureIndex, 0);
    EXPECT_EQ(p.wBackwardRefPictureIndex, 0xffff);
    EXPECT_EQ(p.wPicWidth, 176);
    EXPECT_EQ(p.wPicHeight, 144);
    const uint8_t fixed[] = {p.bMacroblockWidthMinus1, p.bMacroblockHeightMinus1, p.bBlockWidthMinus1,
                             p.bBlockHeightMinus1, p.bBPPminus1, p.bPicStructure, p.bSecondField, p.bRoundingType};
    EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 8), (std::vector<uint8_t>{15, 15, 7, 7, 7, 3, 0, 1}));
    // Element 0 of trd and trb is the frame distance and goes out as it is. Element 1 is the field
    // distance and goes out doubled, 7 as 14 and 2 as 4.
    EXPECT_EQ(p.iTRD, 5);
    EXPECT_EQ(p.iTRB, -3);
    EXPECT_EQ(p.iTRDField, 14);
    EXPECT_EQ(p.iTRBField, 4);
    // Interlaced, quarter sample and the scan from the picture information; partitioning
    // and reversible codes from the layer in the stream.
    EXPECT_EQ(p.bVolFlags, 0x02 | 0x08 | 0x10 | 0x20 | 0x40 | 0x80);
}

// 720x576: 45 x 36 macroblocks, 11-bit macroblock numbers.
TEST_F(Mpeg4DecoderTest, VideoPacketsBecomeSliceEntries)
{
    const Vol vol{.width = 720, .height = 576};
    struct Case {
        const char *name;
        Vop vop;
        std::vector<Packet> packets;
        std::vector<uint32_t> mbNums;  // of the entries
        std::vector<uint32_t> quants;
    };
    const Vop intra{.incrementBits = 5};
    const Vop predicted{.type = 1, .roundingBit = true, .fcodeForward = 3};
    // The packet at 1000 carries no quantiser and inherits the 12 of the packet before it, not the
    // VOP's 7.
    const std::vector<Case> cases = {
        {"no packets", intra, {}, {0}, {7}},
        {"packets at 100 and 1000", intra,
         {Packet{100, 12}, Packet{1000}}, {0, 100, 1000}, {7, 12, 12}},
        {"packet with a header extension", intra,
         {Packet{.mbNum = 45, .extension = true, .type = 0, .dcThreshold = 6}}, {0, 45}, {7, 7}},
        {"fcode 3 markers", predicted, {Packet{.mbNum = 50, .markerZeros = 18}}, {0, 50}, {7, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture = WritePicture(vol, c.vop, c.packets);
        // 4321 is the handle of no surface in this test. The predicted picture must still be
        // decoded.
        VdpPictureInfoMPEG4Part2 info = Mpeg4Picture(static_cast<uint8_t>(c.vop.type),
                                                     c.vop.type ? 4321 : VDP_INVALID_HANDLE);
        info.vop_fcode_forward = static_cast<uint8_t>(c.vop.fcodeForward);
        // Unlike the 1 in the Vop, so the 2 << 6 expected below shows that the backward code comes
        // from the picture information.
        info.vop_fcode_backward = 2;
        const VdpDecoder decoder = makeMpeg4(720, 576);
        ASSERT_EQ(render(decoder, makeSurface(720, 576), info, picture.bytes), VDP_STATUS_OK);
        const VdpDecoderImpMPEG4 *d = imp(decoder);
        EXPECT_EQ(d->m_mbWidth, 45u);
        EXPECT_EQ(d->m_mbHeight, 36u);
        EXPECT_EQ(d->m_mbCount, 1620u);
        expectEntries(picture, c.mbNums, 1620, 45);
        const std::vector<_DXVA_SliceInfo_MPEG4> entries = slices();
        for (size_t i = 0; i < entries.size() && i < c.quants.size(); ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            EXPECT_EQ(entries[i].wQuantizerScale, c.quants[i]);
            // Entry 0 is the VOP's own, so entry i belongs to packet i - 1. A threshold from a
            // header extension replaces the VOP's in that entry.
            const bool extended = i > 0 && c.packets[i - 1].extension;
            const uint32_t dc = extended ? c.packets[i - 1].dcThreshold : c.vop.dcThreshold;
            // Packed from the low end: threshold, forward code at bit 3, backward code at bit 6,
            // type at bit 9. For the intra VOP that is 2 | 8 | 128 = 138, for the predicted one 2
            // | 24 | 128 | 512 = 666.
            EXPECT_EQ(entries[i].wVopFields, c.vop.fcodeForward << 3 | 2 << 6 | dc | c.vop.type << 9);
        }
    }
}

// Which 00 00 xx is a candidate: the third byte's top bits by the f-codes of the picture
// information's type; a candidate whose header is refused stays in the packet before.
TEST_F(Mpeg4DecoderTest, ResyncCandidatesFollowTheFcodesAndParse)
{
    struct Case {
        const char *name;
        uint8_t fcode;  // forward, of a P-VOP
        std::vector<Packet> packets;
        std::vector<size_t> kept;  // the packets that become entries
    };
    // A P-VOP's marker has 15 + f-code zeros, so f-code 3 needs 18 and a marker of 16 zeros is
    // passed over. In the last two cases the packet in the middle is refused and its bytes count
    // towards the one before.
    const std::vector<Case> cases = {
        {"fcode 1, 17-bit marker", 1, {Packet{30}}, {0}},
        {"fcode 3, 17-bit marker", 3, {Packet{30}}, {}},
        {"fcode 3, 19-bit marker", 3, {Packet{.mbNum = 30, .markerZeros = 18}}, {0}},
        {"fcode 7, 23-bit marker", 7, {Packet{.mbNum = 30, .markerZeros = 22}}, {0}},
        {"number past the picture", 1, {Packet{10}, Packet{120}, Packet{50}}, {0, 2}},
        {"number going back", 1, {Packet{40}, Packet{20}, Packet{50}}, {0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Vop vop{.type = 1, .roundingBit = true, .fcodeForward = c.fcode};
        const Picture picture = WritePicture(Vol{}, vop, c.packets);
        VdpPictureInfoMPEG4Part2 info = Mpeg4Picture(1, 4321);
        info.vop_fcode_forward = c.fcode;
        ASSERT_EQ(renderOnce(picture.bytes, info), VDP_STATUS_OK);
        // Starts with the VOP's own entry alone; the kept packets are added with an index one
        // higher, since the written picture has the VOP at index 0.
        Picture expected{picture.bytes, {0}, {picture.macroblocks[0]}};
        std::vector<uint32_t> mbNums = {0};
        for (size_t k : c.kept) {
            expected.starts.push_back(picture.starts[k + 1]);
            expected.macroblocks.push_back(picture.macroblocks[k + 1]);
            mbNums.push_back(c.packets[k].mbNum);
        }
        expectEntries(expected, mbNums, 99, 11);
    }
}

// A resync marker is at most 23 bits long: of a run of more zeros before its 1, only the
// last ones are the marker, the rest stay in the packet before.
TEST_F(Mpeg4DecoderTest, ZerosBeforeAMarkerStayInThePacketBefore)
{
    // One surplus zero still fits the longest marker, while 8 and 24 do not, which forces the
    // start forward by whole bytes.
    for (int extra : {1, 8, 24}) {
        SCOPED_TRACE(extra);
        const Picture picture = WritePicture(Vol{}, Vop{}, {Packet{.mbNum = 30, .markerZeros = 16 + extra}});
        ASSERT_EQ(renderOnce(picture.bytes, Mpeg4Picture()), VDP_STATUS_OK);
        // The candidates from the run's first byte on read too many zeros but the last
        // whose 00 00 is the marker's own.
        const uint64_t skipped = extra <= 6 ? 0 : (extra - 6 + 7) / 8;
        // At most 22 zeros are allowed, 6 more than the usual 16. With 24 extra there are 40, and
        // (24 - 6 + 7) / 8 = 3 bytes must go before 16 are left. The start moves up by them and
        // the relative macroblock position shrinks by as many bits, so the absolute position
        // stays.
        const Picture expected{picture.bytes, {0, picture.starts[1] + skipped},
                               {picture.macroblocks[0], picture.macroblocks[1] - skipped * 8}};
        expectEntries(expected, {0, 30}, 99, 11);
    }
}

// The field distances go out doubled: values whose double the decode device's words (with
// the one it adds for the neighbouring field) cannot carry are refused.
TEST_F(Mpeg4DecoderTest, FieldDistancesThatDoNotFitAreRefused)
{
    const Picture picture = WritePicture(Vol{}, Vop{.type = 2}, {});
    struct Case {
        int32_t distance;
        bool fits;
    };
    // 1073741823 doubled is 2147483646, and one more still fits 32 bits. 1073741824 doubled does
    // not. Its negative doubles to exactly INT32_MIN, which leaves no room for the one, so it is
    // refused as well.
    const Case cases[] = {
        {1073741823, true}, {-1073741823, true}, {1073741824, false},
        {-1073741824, false}, {INT32_MAX, false}, {INT32_MIN, false},
    };
    const VdpDecoder decoder = makeMpeg4(176, 144);
    const VdpVideoSurface target = makeSurface(176, 144);
    for (const Case &c : cases) {
        for (bool backward : {false, true}) {
            SCOPED_TRACE(std::to_string(c.distance) + (backward ? " trb" : " trd"));
            VdpPictureInfoMPEG4Part2 info = Mpeg4Picture(2, 4321, 4322);
            (backward ? info.trb : info.trd)[1] = c.distance;
            const size_t executes = chip_.executes.size();
            ASSERT_EQ(render(decoder, target, info, picture.bytes), c.fits ? VDP_STATUS_OK : VDP_STATUS_ERROR);
            // The bool counts as 0 or 1: an accepted picture adds one execute, a refused one none.
            EXPECT_EQ(chip_.executes.size(), executes + c.fits);
            // After a refusal the last recorded parameters are those of an earlier picture, so
            // they are compared for accepted ones only.
            if (c.fits) {
                EXPECT_EQ(backward ? parameters().iTRBField : parameters().iTRDField, 2 * c.distance);
            }
        }
    }
}

TEST_F(Mpeg4DecoderTest, ASecondVopEndsTheTable)
{
    const Picture first = WritePicture(Vol{}, Vop{}, {Packet{40}});
    // A second VOP with a packet of its own at 60, a number that would be acceptable behind 40. If
    // the scan went on, it would add an entry.
    BitWriter second;
    second.append({0, 0, 1, 0xb6});
    writeVop(second, Vop{.type = 2});
    writeMacroblocks(second);
    writePacket(second, Packet{60}, 7);
    writeMacroblocks(second);
    std::vector<uint8_t> bytes = first.bytes;
    bytes.insert(bytes.end(), second.bytes().begin(), second.bytes().end());
    ASSERT_EQ(renderOnce(bytes, Mpeg4Picture()), VDP_STATUS_OK);
    const std::vector<_DXVA_SliceInfo_MPEG4> entries = slices();
    ASSERT_EQ(entries.size(), 2u);
    // The last entry stops at the second VOP's start code instead of running to the end of the
    // buffer.
    EXPECT_EQ(+entries[1].qwSliceBits, (first.bytes.size() - first.starts[1]) * 8);
    // The macroblock count still reaches to the end of the picture, 99 - 40 = 59, as if nothing
    // followed.
    EXPECT_EQ(entries[1].wNumberMBsInSlice, 99 - 40);
}

TEST_F(Mpeg4DecoderTest, PicturesTheTablesCannotHoldAreRefusedWhole)
{
    std::vector<Packet> packets;
    // 600 packets and the VOP's own entry make 601, one more than the table holds. Numbers 1 to
    // 600 rise and stay below 1620, so none of them is refused for its number.
    for (uint32_t i = 1; i <= 600; ++i)
        packets.push_back(Packet{i});
    const Picture many = WritePicture(Vol{.width = 720, .height = 576}, Vop{}, packets);
    // One packet fewer gives exactly 600 entries, the largest table accepted.
    packets.resize(599);
    const Picture most = WritePicture(Vol{.width = 720, .height = 576}, Vop{}, packets);
    BitWriter vop;
    vop.append({0, 0, 1, 0xb6});
    writeVop(vop, Vop{});
    std::vector<uint8_t> huge = vop.bytes();
    // Eight bytes below 2 MiB. An intra VOP without a layer gets one put in front, and that is
    // longer than the eight bytes left.
    huge.resize((2 << 20) - 8, 0x5a);  // fits alone, not behind a rebuilt layer
    struct Case {
        const char *name;
        const std::vector<uint8_t> *bytes;
        VdpStatus status;
    };
    const std::vector<uint8_t> noVop = {0, 0, 1, 0xb2, 1, 2, 3, 4, 5, 6, 7, 8};
    const Case cases[] = {
        {"601 packets", &many.bytes, VDP_STATUS_ERROR},
        {"600 packets", &most.bytes, VDP_STATUS_OK},
        {"no VOP", &noVop, VDP_STATUS_ERROR},
        {"work buffer overflow", &huge, VDP_STATUS_ERROR},
    };
    // One decoder serves the four cases, so the accepted picture also proves that a refusal before
    // it left nothing behind.
    const VdpDecoder decoder = makeMpeg4(720, 576);
    const VdpVideoSurface target = makeSurface(720, 576);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t executes = chip_.executes.size(), ends = chip_.endFrames.size();
        ASSERT_EQ(render(decoder, target, Mpeg4Picture(), *c.bytes), c.status);
        // A refused picture must neither be executed nor have its frame ended, so both counters
        // stay where they were.
        EXPECT_EQ(chip_.executes.size(), executes + (c.status == VDP_STATUS_OK));
        EXPECT_EQ(chip_.endFrames.size(), ends + (c.status == VDP_STATUS_OK));
        if (c.status == VDP_STATUS_OK) {
            EXPECT_EQ(slices().size(), 600u);
        }
    }
}

// A rebuilt layer must fit its fields; a picture that needs one that does not is refused.
TEST_F(Mpeg4DecoderTest, LayersThatCannotBeWrittenAreRefused)
{
    BitWriter vop;
    vop.append({0, 0, 1, 0xb6});
    writeVop(vop, Vop{});
    writeMacroblocks(vop);
    struct Case {
        const char *name;
        uint32_t width, height;
        // A pointer to the member lets one loop set a different field in each case. The size cases
        // name a field too, but write the 0 it already has.
        uint8_t VdpPictureInfoMPEG4Part2::*flag;
        uint8_t value;
        VdpStatus status;
    };
    // The size fields have 13 bits, so 8191 is the largest that can be written. The flags have one
    // bit, so a 2 would lose its value.
    const Case cases[] = {
        {"8191 wide", 8191, 64, &VdpPictureInfoMPEG4Part2::interlaced, 0, VDP_STATUS_OK},
        {"8192 wide", 8192, 64, &VdpPictureInfoMPEG4Part2::interlaced, 0, VDP_STATUS_ERROR},
        {"8192 high", 64, 8192, &VdpPictureInfoMPEG4Part2::interlaced, 0, VDP_STATUS_ERROR},
        {"interlaced 2", 64, 64, &VdpPictureInfoMPEG4Part2::interlaced, 2, VDP_STATUS_ERROR},
        {"quant_type 2", 64, 64, &VdpPictureInfoMPEG4Part2::quant_type, 2, VDP_STATUS_ERROR},
        {"quarter_sample 2", 64, 64, &VdpPictureInfoMPEG4Part2::quarter_sample, 2, VDP_STATUS_ERROR},
        {"resync_marker_disable 2", 64, 64, &VdpPictureInfoMPEG4Part2::resync_marker_disable, 2, VDP_STATUS_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdpPictureInfoMPEG4Part2 info = Mpeg4Picture();
        info.*c.flag = c.value;
        EXPECT_EQ(renderOnce(vop.bytes(), info, c.width, c.height), c.status);
    }
}

// quant_type 1 goes into the rebuilt layer without matrices: they travel in their block.
TEST_F(Mpeg4DecoderTest, ARebuiltLayerOfMpegQuantisationLoadsNoMatrices)
{
    BitWriter vop;
    vop.append({0, 0, 1, 0xb6});
    writeVop(vop, Vop{});
    writeMacroblocks(vop);
    VdpPictureInfoMPEG4Part2 info = Mpeg4Picture();
    info.quant_type = 1;
    ASSERT_EQ(renderOnce(vop.bytes(), info, 176, 144, VDP_DECODER_PROFILE_MPEG4_PART2_SP), VDP_STATUS_OK);
    const std::vector<uint8_t> &sent = last().data.at(3);
    const std::vector<uint8_t> vopCode = {0, 0, 1, 0xb6};
    // Starts behind the two start codes of the rebuilt layer. The position found is then the
    // layer's length, which this test does not fix in advance.
    const size_t vopAt = static_cast<size_t>(
        std::search(sent.begin() + 8, sent.end(), vopCode.begin(), vopCode.end()) - sent.begin());
    // Read back to its stuffing (one to eight bits), the VOP right behind it.
    VdpDecoderImpMPEG4 *d = parser();
    // The parser gets just the layer's bytes, without the VOP, so it has to get by on the layer
    // alone.
    ASSERT_TRUE(readVol(d, std::vector<uint8_t>(sent.begin() + 8, sent.begin() + vopAt)));
    EXPECT_EQ((d->m_bitStream.m_bitCount + 8) / 8, vopAt - 8);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + vopAt, sent.begin() + vopAt + vop.bytes().size()), vop.bytes());
    // Behind the 80 bits up to not_8_bit: quant_type 1 and two load flags of 0.
    kqgtest::BitReader r(sent, 8);
    // 32 + 32 + 16 make up the 80 bits to step over.
    r.u(32);
    r.u(32);
    r.u(16);
    EXPECT_EQ(r.u(3), 0b100u);
}

// Pictures nobody wrote well: every one ends in a status, never outside its data.
TEST_F(Mpeg4DecoderTest, BrokenPicturesEndInAStatus)
{
    // Uses many optional parts at once (version 2, VBV, a full matrix, a header extension), so
    // that the damage below reaches as many branches of the parsers as possible.
    const Picture good = WritePicture(Vol{.verid = 2, .vbv = true, .quantType = true, .intraValues = 64},
                                      Vop{.type = 1, .roundingBit = true}, {Packet{20}, Packet{.mbNum = 50, .extension = true}});
    std::vector<std::vector<uint8_t>> inputs = {std::vector<uint8_t>(777, 0xff), std::vector<uint8_t>(777, 0)};
    // Cuts the picture at each byte, from no data at all to the whole picture, so that every
    // header is interrupted somewhere.
    for (size_t n = 0; n <= good.bytes.size(); ++n)
        inputs.emplace_back(good.bytes.begin(), good.bytes.begin() + n);
    // A fixed seed: the generator's sequence is laid down by the standard, so a failing input
    // number means the same bytes in the next run.
    std::mt19937 random(44);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> bytes = good.bytes;
        // A third of the inputs are noise of up to 399 bytes in which a quarter or so of the bytes
        // are forced to zero, as start codes and markers would otherwise hardly occur. The others
        // are the good picture with one to five bit flips.
        if (i % 3 == 0) {
            bytes.resize(random() % 400);
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(random() % 4 ? random() : 0);
        } else {
            for (int flips = 0; flips < 1 + i % 5; ++flips)
                bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << random() % 8);
        }
        inputs.push_back(std::move(bytes));
    }
    const VdpDecoder decoder = makeMpeg4(176, 144);
    const VdpVideoSurface target = makeSurface(176, 144);
    // The index also chooses the type, I, P or B by turns, with the references that type would
    // have. All inputs share one decoder, so whatever a broken picture leaves in it meets the next
    // one.
    for (size_t i = 0; i < inputs.size(); ++i) {
        const VdpPictureInfoMPEG4Part2 info = Mpeg4Picture(static_cast<uint8_t>(i % 3), i % 3 ? 4321 : VDP_INVALID_HANDLE,
                                                           i % 3 == 2 ? 4322 : VDP_INVALID_HANDLE);
        const VdpStatus status = render(decoder, target, info, inputs[i]);
        ASSERT_TRUE(status == VDP_STATUS_OK || status == VDP_STATUS_ERROR) << "input " << i;
        if (status != VDP_STATUS_OK)
            continue;
        // Whatever was handed on lies inside the picture.
        for (const _DXVA_SliceInfo_MPEG4 &s : slices()) {
            ASSERT_LE(+s.qwSliceDataLocation, last().data[3].size()) << "input " << i;
            // 176x144 has rows of 11 macroblocks and 99 in total, so an entry's position must stay
            // below 99 however damaged its header was.
            ASSERT_LT(s.wVerticalPosition * 11u + s.wHorizontalPosition, 99u) << "input " << i;
            ASSERT_LE(s.wNumberMBsInSlice, 99u) << "input " << i;
        }
    }
}

}  // namespace
