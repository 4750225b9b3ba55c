/*
 * Runs ffprobe on a media file, picks the codec data and packets out of its text dump, and turns
 * them into one set of DXVA buffers per picture. The constructor does the dump and the sequence
 * parse once; next() then walks the packets in order, typing each from its header, choosing a
 * surface and packing the parameters. The packet cursor and the two reference surfaces carry over
 * between calls, so each picture's references depend on the pictures before it. Once error_ is
 * set, next() gives nothing more. The packing and the index lookup are free functions that need no
 * feeder.
 */
#include "vc1_feeder.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/bit_reader.h"

namespace kqgtest {
namespace {

constexpr uint8_t kSequenceCode = 0x0F;
constexpr uint8_t kEntryPointCode = 0x0E;
constexpr uint8_t kFrameCode = 0x0D;
constexpr uint32_t kPadding = 128;

// The codec data and the packets' bytes of ffprobe's hex dumps.
struct Dumped {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> codecData;
    std::vector<std::vector<uint8_t>> packets;
};

// Works by column: eight offset digits, a colon and a space make 10 characters, and eight groups
// of four digits with seven spaces between them make 39. The text column therefore never reaches
// the digit parser, and the blanks of a short last line drop out with the other spaces. The line
// must hold at least 10 characters, which dump() checks.
void appendHexLine(const std::string &line, std::vector<uint8_t> *out)
{
    // "00000010: 1864 0ec0 9c80 ...   text": eight groups of two bytes at most.
    const std::string hex = line.substr(10, 39);
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
}

bool dump(const std::string &path, uint32_t packets, Dumped *out, std::string *error)
{
    // LD_PRELOAD is cleared so that a library preloaded into the test does not load into ffprobe
    // too. Standard error joins the pipe so that a failure can be quoted in the error text.
    const std::string command = "env -u LD_PRELOAD ffprobe -v error -select_streams v:0 -show_packets -show_streams "
                                "-show_data -show_entries stream=width,height,extradata:packet=data -read_intervals %+#" +
                                std::to_string(packets) + " '" + path + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *error = "cannot run ffprobe";
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    if (pclose(pipe) != 0) {
        *error = "ffprobe failed: " + text.substr(0, 200);
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    // The hex lines carry no owner, so `target` remembers the section opened last. Any line that
    // is neither a section start nor hex closes it. The pointer is taken anew after each
    // emplace_back, because growth of `packets` may move the vectors it points at.
    std::vector<uint8_t> *target = nullptr;
    while (std::getline(lines, line)) {
        if (line == "data=") {
            out->packets.emplace_back();
            target = &out->packets.back();
        } else if (line == "extradata=") {
            target = &out->codecData;
        } else if (target && line.size() > 10 && line[8] == ':') {
            appendHexLine(line, target);
        } else if (line.rfind("width=", 0) == 0) {
            out->width = static_cast<uint32_t>(std::stoul(line.substr(6)));
            target = nullptr;
        } else if (line.rfind("height=", 0) == 0) {
            out->height = static_cast<uint32_t>(std::stoul(line.substr(7)));
            target = nullptr;
        } else {
            target = nullptr;
        }
    }
    return true;
}

// The bytes of a unit with its emulation-prevention bytes taken out.
std::vector<uint8_t> unescape(const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
    std::vector<uint8_t> out;
    for (size_t i = from; i < to; ++i) {
        if (out.size() >= 2 && out[out.size() - 1] == 0 && out[out.size() - 2] == 0 && bytes[i] == 3)
            continue;
        out.push_back(bytes[i]);
    }
    return out;
}

// The unit after the start code of `code`, up to the next start code; empty when none.
std::vector<uint8_t> unit(const std::vector<uint8_t> &bytes, uint8_t code)
{
    // A start code is three prefix bytes and one code byte, so the code sits at `at + 3` and the
    // payload starts at `at + 4`. The search goes on from behind the prefix, or it would find the
    // same one again.
    for (size_t at = NextStartCode(bytes, 0); at < bytes.size(); at = NextStartCode(bytes, at + 3))
        if (at + 3 < bytes.size() && bytes[at + 3] == code)
            return unescape(bytes, at + 4, NextStartCode(bytes, at + 4));
    return {};
}

// The reader only moves forward, so the fields must stay in bitstream order, and the unnamed reads
// keep the later ones aligned. The widths add up to 31 bits, which fit the four-byte record with
// one bit left over.
void readSimpleMain(BitReader &r, Vc1SequenceFacts *f)
{
    auto take = [&](const char *name, int bits) { f->values[name] = r.u(bits); };
    take("profile", 2);
    r.u(1 + 1 + 3 + 5);  // res_y411, res_sprite, frame and bit rate
    take("loopfilter", 1);
    r.u(1);  // res_x8
    take("multires", 1);
    r.u(1);  // res_fasttx
    take("fastuvmc", 1);
    take("extended_mv", 1);
    take("dquant", 2);
    take("vstransform", 1);
    r.u(1);  // res_transtab
    take("overlap", 1);
    take("syncmarker", 1);
    take("rangered", 1);
    take("maxbframes", 3);
    take("quantizer", 2);
    take("finterpflag", 1);
}

// The sequence header after its start code; the number of leaky buckets of its HRD.
uint32_t readAdvancedSequence(BitReader &r, Vc1SequenceFacts *f)
{
    // Returns the value as well as storing it, so that a flag can be kept and decide what is read
    // next in one step.
    auto take = [&](const char *name, int bits) { return f->values[name] = r.u(bits); };
    take("profile", 2);
    take("level", 3);
    take("colordiff", 2);
    r.u(3 + 5);
    take("postprocflag", 1);
    // The field counts pairs of pixels minus one: a coded 959 gives (959 + 1) * 2 = 1920.
    f->values["max_coded_w"] = (r.u(12) + 1) * 2;
    f->values["max_coded_h"] = (r.u(12) + 1) * 2;
    take("pulldown", 1);
    take("interlace", 1);
    take("tfcntrflag", 1);
    take("finterpflag", 1);
    r.u(1);
    take("psf", 1);
    if (take("display_ext", 1)) {
        // Nothing of the display extension but its flag is kept, yet each optional part must be
        // consumed at its exact width, or the flag that announces the buckets is read from the
        // wrong bit.
        r.u(14 + 14);
        if (r.u(1) && r.u(4) == 15)
            r.u(16);
        if (r.u(1))
            r.u(1) ? r.u(16) : r.u(12);
        if (r.u(1))
            r.u(24);
    }
    if (!r.u(1))
        return 0;
    // The count matters beyond this header: each bucket takes 32 bits here and another 8 in the
    // entry point. Two buckets mean 64 bits skipped here and 16 there.
    const uint32_t buckets = r.u(5);
    r.u(8);
    for (uint32_t n = 0; n < buckets; ++n)
        r.u(32);
    return buckets;
}

// Needs the bucket count of the sequence header read before it, since the entry point does not
// repeat it. Facts whose flag is clear are not stored and later read as 0.
void readEntryPoint(BitReader &r, uint32_t buckets, Vc1SequenceFacts *f)
{
    auto take = [&](const char *name, int bits) { return f->values[name] = r.u(bits); };
    take("broken_link", 1);
    take("closed_entry", 1);
    take("panscan", 1);
    take("refdist_flag", 1);
    take("ep_loopfilter", 1);
    take("fastuvmc", 1);
    const uint32_t extendedMv = take("extended_mv", 1);
    take("dquant", 2);
    take("vstransform", 1);
    take("overlap", 1);
    take("quantizer", 2);
    for (uint32_t n = 0; n < buckets; ++n)
        r.u(8);
    if (r.u(1))
        r.u(24);
    // This bit is present only when extended_mv is set; reading it regardless would shift the
    // range mapping fields by one.
    if (extendedMv)
        take("extended_dmv", 1);
    if (take("range_mapy_flag", 1))
        take("range_mapy", 3);
    if (take("range_mapuv_flag", 1))
        take("range_mapuv", 3);
}

// Only the lowest bit of the value survives, so a wider fact cannot spill into neighbouring flags:
// bit(3, 5) is 0x20.
uint8_t bit(uint32_t value, int shift)
{
    return static_cast<uint8_t>((value & 1) << shift);
}

}  // namespace

Vc1Feeder::Vc1Feeder(const std::string &path, uint32_t packets, uint32_t surfaces) : surfaces_(surfaces)
{
    Dumped dumped;
    if (!dump(path, packets, &dumped, &error_))
        return;
    packets_ = std::move(dumped.packets);
    width_ = dumped.width;
    height_ = dumped.height;
    // readSequence() sets its own message when a header is cut short; this one covers the missing
    // entry point and must not overwrite the other.
    if (!readSequence(dumped.codecData) && error_.empty())
        error_ = "no sequence header";
}

bool Vc1Feeder::readSequence(const std::vector<uint8_t> &codecData)
{
    try {
        // The presence of a sequence start code is what tells Advanced from Simple and Main; the
        // profile field is not consulted.
        const std::vector<uint8_t> sequence = unit(codecData, kSequenceCode);
        if (sequence.empty()) {
            // Simple and Main: the four-byte record (the container may pad it).
            BitReader r(codecData);
            readSimpleMain(r, &facts_);
        } else {
            const std::vector<uint8_t> entry = unit(codecData, kEntryPointCode);
            if (entry.empty())
                return false;
            BitReader s(sequence);
            const uint32_t buckets = readAdvancedSequence(s, &facts_);
            BitReader e(entry);
            readEntryPoint(e, buckets, &facts_);
            facts_.advanced = true;
        }
    } catch (const std::out_of_range &) {
        error_ = "a sequence header runs past its bytes";
        return false;
    }
    return true;
}

// The picture header's type: the Simple/Main frame header (after the optional
// interpolation, frame-count and range-reduction bits), or the Advanced progressive
// picture's unary code.
Vc1PictureType Vc1Feeder::pictureType(const std::vector<uint8_t> &packet) const
{
    if (packet.size() <= 1)
        return Vc1PictureType::Skipped;
    if (!facts_.advanced) {
        BitReader r(packet);
        r.u(facts_["finterpflag"] + 2 + facts_["rangered"]);
        if (r.u(1))
            return Vc1PictureType::P;
        if (facts_["maxbframes"] == 0 || r.u(1))
            return Vc1PictureType::I;
        return Vc1PictureType::B;
    }
    std::vector<uint8_t> header = packet;
    // A packet that opens with a start code may carry other units ahead of the frame, so the frame
    // unit is looked up. Otherwise the packet itself starts with the picture header.
    if (NextStartCode(packet, 0) == 0) {
        header = unit(packet, kFrameCode);
        if (header.empty())
            return Vc1PictureType::Skipped;
    }
    BitReader r(header);
    if (facts_["interlace"])
        r.u(1) && r.u(1);  // the frame coding mode: progressive streams only here
    uint32_t ones = 0;
    // Stops at four ones because the longest code has no closing zero: 0 is P, 10 is B, 110 is I,
    // 1110 is BI and 1111 is Skipped.
    while (ones < 4 && r.u(1))
        ++ones;
    static const Vc1PictureType kTypes[5] = {Vc1PictureType::P, Vc1PictureType::B, Vc1PictureType::I,
                                             Vc1PictureType::BI, Vc1PictureType::Skipped};
    return kTypes[ones];
}

// False means either the end of the packets or a failure, and error() tells them apart. Skipped
// pictures leave the references as they are.
bool Vc1Feeder::next(Vc1FeedPicture *picture)
{
    if (!error_.empty())
        return false;
    while (nextPacket_ < packets_.size()) {
        const std::vector<uint8_t> &packet = packets_[nextPacket_++];
        try {
            picture->type = pictureType(packet);
        } catch (const std::out_of_range &) {
            error_ = "a picture header runs past its packet";
            return false;
        }
        if (picture->type == Vc1PictureType::Skipped)
            continue;
        uint32_t surface = 0;
        // A reference of -1 matches no surface. With references in 0 and 1 the new picture gets 2,
        // so three surfaces are enough for any stream. A B picture's surface is held by nothing
        // and can be taken again at once.
        while (static_cast<int32_t>(surface) == older_ || static_cast<int32_t>(surface) == newer_)
            ++surface;
        if (surface >= surfaces_) {
            error_ = "no free surface";
            return false;
        }
        picture->surface = surface;
        picture->packet = packet;
        picture->bitstream.clear();
        if (facts_.advanced && NextStartCode(packet, 0) != 0)
            picture->bitstream = {0, 0, 1, kFrameCode};
        picture->bitstream.insert(picture->bitstream.end(), packet.begin(), packet.end());
        // Rounds up to whole units of 128, and resize() fills with zeros: 130 bytes become 256,
        // while 128 stay 128.
        picture->bitstream.resize((picture->bitstream.size() + kPadding - 1) / kPadding * kPadding);
        // Must come after the padding, whose size it reports, and before the references move on,
        // or a P picture would name itself as its reference.
        fillParams(picture);
        if (picture->type == Vc1PictureType::I || picture->type == Vc1PictureType::P) {
            older_ = newer_;
            newer_ = static_cast<int32_t>(surface);
        }
        return true;
    }
    return false;
}

void Vc1Feeder::fillParams(Vc1FeedPicture *picture) const
{
    DXVA_PictureParameters &p = picture->params;
    p = PackVc1Parameters(facts_, picture->type, width_, height_);
    p.wDecodedPictureIndex = p.wDeblockedPictureIndex = static_cast<uint16_t>(picture->surface);
    const bool b = picture->type == Vc1PictureType::B;
    const int32_t forward = b ? older_ : newer_;
    const bool predicted = picture->type == Vc1PictureType::P || b;
    p.wForwardRefPictureIndex = predicted && forward >= 0 ? static_cast<uint16_t>(forward) : 0xFFFF;
    p.wBackwardRefPictureIndex = b && newer_ >= 0 ? static_cast<uint16_t>(newer_) : 0xFFFF;
    picture->slice = {};
    // Counts the whole buffer in bits, with any added start code and the padding: 256 bytes give
    // 2048.
    picture->slice.dwSliceBitsInBuffer = static_cast<uint32_t>(picture->bitstream.size() * 8);
    picture->slice.wQuantizerScaleCode = 1;
}

DXVA_PictureParameters PackVc1Parameters(const Vc1SequenceFacts &f, Vc1PictureType type, uint32_t width,
                                         uint32_t height)
{
    // Facts the profile does not carry read as 0, so one packing serves all profiles, and the
    // fields not set below stay zero.
    DXVA_PictureParameters p{};
    p.wPicWidthInMBminus1 = static_cast<uint16_t>(width - 1);
    p.wPicHeightInMBminus1 = static_cast<uint16_t>(height - 1);
    p.bMacroblockWidthMinus1 = p.bMacroblockHeightMinus1 = 15;
    p.bBlockWidthMinus1 = p.bBlockHeightMinus1 = p.bBPPminus1 = 7;
    p.bPicStructure = 3;
    p.bPicIntra = type == Vc1PictureType::I;
    p.bPicBackwardPrediction = type == Vc1PictureType::B;
    p.bBidirectionalAveragingMode = f.advanced ? 0x08 : f["profile"] == 1 ? 0x84 : 0x80;
    p.bChromaFormat = 1;
    // Advanced streams carry this flag in the entry point, stored under a name of its own, the
    // others in the sequence record.
    const uint32_t loopfilter = f.advanced ? f["ep_loopfilter"] : f["loopfilter"];
    // With loopfilter 1, dquant 2, vstransform 1 and the rest 0 this is 0x20 | 0x04 | 0x01 = 0x25.
    p.bPicSpatialResid8 = bit(f["panscan"], 7) | bit(f["refdist_flag"], 6) | bit(loopfilter, 5) |
                          bit(f["fastuvmc"], 4) | bit(f["extended_mv"], 3) | static_cast<uint8_t>((f["dquant"] & 3) << 1) |
                          bit(f["vstransform"], 0);
    p.bPicOverflowBlocks = static_cast<uint8_t>((f["quantizer"] & 3) << 6) | bit(f["multires"], 5) |
                           bit(f["syncmarker"], 4) | bit(f["rangered"], 3) | static_cast<uint8_t>(f["maxbframes"] & 7);
    p.bPicExtrapolation = f["interlace"] ? 2 : 1;
    p.bPicDeblocked = f["overlap"] ? 0x42 : 0x02;
    p.bPicDeblockConfined = bit(f["postprocflag"], 7) | bit(f["pulldown"], 6) | bit(f["interlace"], 5) |
                            bit(f["tfcntrflag"], 4) | bit(f["finterpflag"], 3) | 0x04 | bit(f["psf"], 1) |
                            bit(f["extended_dmv"], 0);
    // A range_mapy of 5 with its flag set and no range_mapuv gives 0x80 | 0x50 = 0xD0.
    p.bPicOBMC = bit(f["range_mapy_flag"], 7) | static_cast<uint8_t>((f["range_mapy"] & 7) << 4) |
                 bit(f["range_mapuv_flag"], 3) | static_cast<uint8_t>(f["range_mapuv"] & 7);
    return p;
}

// The first line names the tab-separated columns, and a row belongs to `file` when its first cell
// equals it. An unreadable index or a file without a row gives an empty map; if several rows
// match, later values replace earlier ones.
std::map<std::string, uint32_t> Vc1IndexFacts(const std::string &indexPath, const std::string &file)
{
    std::ifstream index(indexPath);
    std::string header, line;
    std::getline(index, header);
    std::vector<std::string> columns;
    std::istringstream names(header);
    for (std::string name; std::getline(names, name, '\t');)
        columns.push_back(name);
    std::map<std::string, uint32_t> facts;
    while (std::getline(index, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');)
            cells.push_back(cell);
        if (cells.empty() || cells[0] != file)
            continue;
        // Bounded by both counts, since a row may have fewer or more cells than the header has
        // names.
        for (size_t c = 0; c < cells.size() && c < columns.size(); ++c) {
            if (columns[c] != "checked")
                continue;
            std::istringstream pairs(cells[c]);
            for (std::string pair; std::getline(pairs, pair, ';');) {
                const size_t eq = pair.find('=');
                if (eq == std::string::npos)
                    continue;
                const std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
                // The one fact written as a word; anything but "simple" or "main" counts as
                // advanced. The other values must start with a number, or std::stoul throws.
                if (name == "profile")
                    facts[name] = value == "simple" ? 0 : value == "main" ? 1 : 3;
                else
                    facts[name] = static_cast<uint32_t>(std::stoul(value));
            }
        }
    }
    return facts;
}

}  // namespace kqgtest
