/*
 * Walks an MPEG-4 Part 2 stream from start code to start code and turns each VOP into a picture. A
 * layer header replaces the layer in force, and every VOP takes a copy of it, because the widths
 * of VOP fields depend on the layer's resolution and quantiser precision. readVop reads the VOP
 * header and records the first packet; readPackets then searches the remaining bytes for resync
 * markers. An unsupported feature comes back as a non-empty reason and a read past the end as
 * std::out_of_range, and either one empties the result.
 */
#include "support/mpeg4_headers.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "support/bit_reader.h"
#include "support/mpeg2_syntax.h"

namespace kqgtest {
namespace {

constexpr uint8_t kVop = 0xb6;
// The sixteen layer codes are treated alike: the latest layer header applies, whatever its low
// four bits say.
constexpr uint8_t kFirstLayer = 0x20, kLastLayer = 0x2f;

// The matrices of MPEG quantisation when the layer loads none, raster order.
constexpr uint8_t kDefaultIntra[64] = {
    8,  17, 18, 19, 21, 23, 25, 27, 17, 18, 19, 21, 23, 25, 27, 28, 20, 21, 22, 23, 24, 26,
    28, 30, 21, 22, 23, 24, 26, 28, 30, 32, 22, 23, 24, 26, 28, 30, 32, 35, 23, 24, 26, 28,
    30, 32, 35, 38, 25, 26, 28, 30, 32, 35, 38, 41, 27, 28, 30, 32, 35, 38, 41, 45};
constexpr uint8_t kDefaultNonIntra[64] = {
    16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
    24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
    26, 27, 28, 30, 22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};

// A matrix in raster order: the layer's own (which the stream carries in zigzag order), or
// the default one.
void appendInForce(const std::vector<uint8_t> &loaded, const uint8_t (&raster)[64], std::vector<uint8_t> &out)
{
    if (loaded.empty()) {
        out.insert(out.end(), raster, raster + 64);
        return;
    }
    // zigzag[i] is the raster position of the i-th coded value: the third value, for instance,
    // goes to position 8, the start of the second row.
    const std::array<uint8_t, 64> zigzag = Mpeg2ZigzagScan();
    const size_t at = out.size();
    out.resize(at + 64);
    for (int i = 0; i < 64; ++i)
        out[at + zigzag[i]] = loaded[i];
}

// What a field coding 0 to range - 1 takes: at least one bit.
int widthFor(uint32_t range)
{
    int bits = 1;
    // Finds the smallest width with 2^bits >= range: 30 ticks need 5 bits, 99 macroblocks need 7.
    // The 64-bit shift keeps the comparison valid for every 32-bit range.
    while ((1ull << bits) < range)
        ++bits;
    return bits;
}

// A loaded matrix: up to 64 values, a 0 ending it early, the last value then repeated.
std::vector<uint8_t> readMatrix(BitReader &r)
{
    std::vector<uint8_t> matrix;
    while (matrix.size() < 64) {
        const uint32_t value = r.u(8);
        // The ending 0 is consumed but not stored. If it comes first, the vector stays empty,
        // which appendInForce treats as no matrix loaded.
        if (value == 0)
            break;
        matrix.push_back(static_cast<uint8_t>(value));
    }
    if (!matrix.empty())
        matrix.resize(64, matrix.back());
    return matrix;
}

// The layer's fields behind its start code; the reason where this reader cannot follow.
std::string readLayer(BitReader &r, Mpeg4Layer &l)
{
    // Starting from the defaults keeps a matrix or flag of an earlier layer from surviving into
    // this one.
    l = Mpeg4Layer{};
    r.u(1 + 8);
    if (r.u(1)) {
        l.verid = r.u(4);
        r.u(3);
    }
    // Aspect ratio code 15 means an explicit ratio follows, 8 bits each for width and height.
    if (r.u(4) == 15)
        r.u(16);
    if (r.u(1)) {
        if (r.u(2) != 1)
            return "chroma format";
        r.u(1);
        // The optional buffer parameters take 79 bits; the widths of 1 are marker bits between the
        // parts.
        if (r.u(1))
            for (int width : {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1})
                r.u(width);
    }
    if (r.u(2) != 0)
        return "shape";
    r.u(1);
    l.resolution = r.u(16);
    r.u(1);
    // A fixed VOP rate adds an increment whose width follows from the resolution read just above.
    if (r.u(1))
        r.u(widthFor(l.resolution));
    r.u(1);
    l.width = r.u(13);
    r.u(1);
    l.height = r.u(13);
    r.u(1);
    l.interlaced = r.u(1);
    r.u(1);
    // The field grows from one bit to two after version 1, so a wrong verid would shift everything
    // behind it.
    l.spriteEnable = r.u(l.verid == 1 ? 1 : 2);
    if (l.spriteEnable)
        return "sprites";
    if (r.u(1)) {
        l.quantPrecision = r.u(4);
        r.u(4);
    }
    l.quantType = r.u(1);
    if (l.quantType) {
        if (r.u(1))
            l.intraMatrix = readMatrix(r);
        if (r.u(1))
            l.nonIntraMatrix = readMatrix(r);
    }
    if (l.verid != 1)
        l.quarterSample = r.u(1);
    // This flag is inverted: 1 means that no complexity estimation header follows.
    if (!r.u(1))
        return "complexity estimation";
    l.resyncDisabled = r.u(1);
    l.dataPartitioned = r.u(1);
    if (l.dataPartitioned)
        l.reversibleVlc = r.u(1);
    if (l.verid != 1) {
        if (r.u(1))
            return "newpred";
        if (r.u(1))
            return "reduced resolution";
    }
    if (r.u(1))
        return "scalability";
    return "";
}

// Zeros before the 1 of a resync marker, by the VOP's type and f-codes.
int markerZeros(const Mpeg4Picture &p)
{
    switch (p.codingType) {
    case 0:
        return 16;
    case 2:
        // B-VOPs need at least 17 zeros: f-codes 1 and 1 give 2 + 15 = 17, f-codes 3 and 1 give
        // 18.
        return static_cast<int>(std::max({p.fcodeForward, p.fcodeBackward, 2u})) + 15;
    default:
        return static_cast<int>(p.fcodeForward) + 15;
    }
}

// Whether a resync marker starts at byte `at`.
bool markerAt(const std::vector<uint8_t> &stream, size_t at, int zeros)
{
    BitReader r(stream, at);
    for (int i = 0; i < zeros; ++i)
        if (r.u(1))
            return false;
    return r.u(1) == 1;
}

// The video packets behind the VOP header (which ends at bit `headerEnd`), up to p.end.
std::string readPackets(const std::vector<uint8_t> &stream, uint64_t headerEnd, Mpeg4Picture &p)
{
    const Mpeg4Layer &l = p.layer;
    if (l.resyncDisabled)
        return "";
    const uint32_t mbCount = ((l.width + 15) / 16) * ((l.height + 15) / 16);
    const int zeros = markerZeros(p);
    // Markers are byte-aligned, so the search starts at the header's end rounded up: bit 45 gives
    // byte 6. With 3-bit f-codes a marker has at most 22 zeros and a 1, 23 bits, so three bytes
    // before p.end are enough to test for one.
    for (size_t at = (headerEnd + 7) / 8; at + 3 <= p.end; ++at) {
        if (!markerAt(stream, at, zeros))
            continue;
        BitReader r(stream, at);
        r.u(zeros + 1);
        // Copying the previous packet carries its quantiser, coding type and DC threshold forward
        // where this header gives none.
        Mpeg4VideoPacket packet = p.packets.back();
        packet.byte = at - p.begin;
        packet.macroblock = r.u(widthFor(mbCount));
        // A quantiser of 0 means unchanged, so the copied value stays.
        if (const uint32_t quant = r.u(static_cast<int>(l.quantPrecision)))
            packet.quant = quant;
        // The header extension repeats VOP fields. Its time fields and f-codes are read just to
        // reach the macroblock data; the coding type and threshold are kept.
        if (r.u(1)) {
            while (r.u(1))
                ;
            r.u(1);
            r.u(widthFor(l.resolution));
            r.u(1);
            packet.codingType = r.u(2);
            packet.dcThreshold = r.u(3);
            if (packet.codingType != 0)
                r.u(3);
            if (packet.codingType == 2)
                r.u(3);
        }
        // The reader counts from the start of the stream, the packet from the start of its
        // picture.
        packet.macroblockBit = r.position() - p.begin * 8;
        if (packet.macroblock <= p.packets.back().macroblock || packet.macroblock >= mbCount)
            return "a resync marker with macroblock " + std::to_string(packet.macroblock);
        p.packets.push_back(packet);
        // The loop's increment resumes the search one byte behind the one that holds the packet's
        // first macroblock bit.
        at = r.position() / 8;
    }
    return "";
}

// The VOP behind its start code at `at`.
std::string readVop(const std::vector<uint8_t> &stream, size_t at, Mpeg4Picture &p)
{
    const Mpeg4Layer &l = p.layer;
    BitReader r(stream, at + 4);
    p.vop = at;
    p.codingType = r.u(2);
    while (r.u(1))
        ++p.moduloTimeBase;
    r.u(1);
    p.timeIncrement = r.u(widthFor(l.resolution));
    r.u(1);
    p.coded = r.u(1);
    // A VOP that is not coded ends here, so its picture is kept in the list with an empty packet
    // list.
    if (!p.coded)
        return "";
    if (p.codingType == 3)
        return "S-VOP";
    if (p.codingType == 1)
        p.roundingType = r.u(1);
    // The first packet starts at byte 0 of the picture, which may lie before the VOP start code.
    // Its quantiser and macroblock bit are filled in once the header has been read that far.
    Mpeg4VideoPacket first{0, 0, 0, 0, p.codingType, r.u(3)};
    if (l.interlaced) {
        p.topFieldFirst = r.u(1);
        p.alternateScan = r.u(1);
    }
    first.quant = r.u(static_cast<int>(l.quantPrecision));
    if (p.codingType != 0)
        p.fcodeForward = r.u(3);
    if (p.codingType == 2)
        p.fcodeBackward = r.u(3);
    first.macroblockBit = r.position() - p.begin * 8;
    p.packets.push_back(first);
    return readPackets(stream, r.position(), p);
}

}  // namespace

std::vector<uint8_t> Mpeg4MatricesInForce(const Mpeg4Layer &layer)
{
    std::vector<uint8_t> matrices;
    appendInForce(layer.intraMatrix, kDefaultIntra, matrices);
    appendInForce(layer.nonIntraMatrix, kDefaultNonIntra, matrices);
    return matrices;
}

std::vector<Mpeg4Picture> Mpeg4Pictures(const std::vector<uint8_t> &stream, std::string *error)
{
    std::vector<Mpeg4Picture> pictures;
    Mpeg4Layer layer;
    size_t begin = 0;
    try {
        for (size_t at = NextStartCode(stream, 0); at + 3 < stream.size(); at = NextStartCode(stream, at + 4)) {
            const uint8_t code = stream[at + 3];
            std::string reason;
            if (code >= kFirstLayer && code <= kLastLayer) {
                BitReader r(stream, at + 4);
                reason = readLayer(r, layer);
            } else if (code == kVop && layer.resolution == 0) {
                // Resolution 0 is the default and so stands for a layer not yet read.
                reason = "a VOP before its layer";
            } else if (code == kVop) {
                Mpeg4Picture p;
                p.begin = begin;
                p.end = NextStartCode(stream, at + 4);
                p.layer = layer;
                reason = readVop(stream, at, p);
                pictures.push_back(std::move(p));
                // The next picture starts where this one ends, so headers between two VOPs go with
                // the later one.
                begin = pictures.back().end;
            }
            if (!reason.empty()) {
                *error = "unsupported at byte " + std::to_string(at) + ": " + reason;
                return {};
            }
        }
    } catch (const std::out_of_range &) {
        *error = "the stream ends inside a header";
        return {};
    }
    return pictures;
}

}  // namespace kqgtest
