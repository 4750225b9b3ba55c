// Real streams decoded through the real pieces together: the tests' own VA-API application
// (support/va_client) reads each stream with the test-side readers, hands every picture to
// the real libva, which hands it to the built driver library, whose decode device submits
// it to the emulated kernel's VCP engine. Every vaEndPicture must answer success, and per
// picture what reaches the engine must be what the reader's parse says: the slices' bytes
// where the kick-off points the engine, the command words that carry the picture
// parameters, the matrices, and the pictures the engine reads and writes (each surface
// known by the allocation the engine was first told to write it to). One H.264 encode
// picture goes through the EncSlice entry point and its coded buffer maps.
#include <gtest/gtest.h>
#include <va/va.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/bit_reader.h"
#include "support/bitstream_buffer.h"
#include "support/engine_words.h"
#include "support/h264_feeder.h"
#include "support/ivf_reader.h"
#include "support/mpeg2_feeder.h"
#include "support/mpeg4_feeder.h"
#include "support/mpeg4_headers.h"
#include "support/va_client/va_client.h"
#include "support/va_client/va_pictures.h"
#include "support/vc1_feeder.h"
#include "support/vcp_picture.h"

namespace libva_streams {
namespace {

using Bytes = std::vector<uint8_t>;
using kqgtest::KernelBytes;
using kqgtest::KernelPlace;
using kqgtest::KernelWords;
using kqgtest::VcpPicture;

std::string mediaPath(const std::string &file)
{
    return std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + file;
}

uint32_t padded(size_t bytes, size_t to)
{
    return static_cast<uint32_t>((bytes + to - 1) / to * to);
}

// A stream of the tests' media, the profile it is decoded with and its pictures.
struct Stream {
    const char *file;
    VAProfile profile;
    uint32_t pictures;
};

template <typename Case>
std::string streamName(const testing::TestParamInfo<Case> &info)
{
    return kqgtest::StreamTestName(info.param.file);
}

class LibvaStreamTest : public kqgtest::VaClientTest {
protected:
    // Submits the picture; what reached the VCP engine for it.
    VcpPicture submit(kqgtest::VaSession &session, VASurfaceID target, const std::vector<kqgtest::VaBuffer> &buffers)
    {
        const uint64_t before = kqg_emu_accepted_submission_count();
        EXPECT_EQ(session.picture(target, buffers), VA_STATUS_SUCCESS);
        const VcpPicture v = kqgtest::ReadVcpPicture(kqgtest::submissionsAccepted(before));
        EXPECT_EQ(v.submissions, 1u) << "submissions of a VCP program";
        return v;
    }

    // The allocation the engine writes a surface's picture into: learnt from the first
    // picture decoded into it, the same for every later one.
    void seeTarget(VASurfaceID surface, uint32_t handle)
    {
        ASSERT_NE(handle, 0u) << "no picture to write";
        const auto known = handles_.emplace(surface, handle);
        EXPECT_EQ(known.first->second, handle) << "surface " << surface << " moved";
    }
    // The allocation of a reference surface, which an earlier picture wrote.
    uint32_t handleOf(VASurfaceID surface) const
    {
        const auto known = handles_.find(surface);
        EXPECT_NE(known, handles_.end()) << "a reference never decoded into";
        return known == handles_.end() ? 0 : known->second;
    }
    // The allocation of the reader's picture `index` as a reference (0xFFFF: none, 0).
    uint32_t referenceHandle(const kqgtest::VaSession &session, uint16_t index) const
    {
        return index == 0xFFFF ? 0 : handleOf(session.surface(index));
    }
    // Each of the reader's pictures from `p` on, submitted and checked by `checkOne` until a
    // failure: the number of pictures.
    template <typename Feeder, typename Picture, typename CheckOne>
    uint32_t decodeEach(Feeder &feeder, Picture &p, CheckOne checkOne)
    {
        uint32_t pictures = 0;
        do {
            SCOPED_TRACE("picture " + std::to_string(pictures));
            checkOne(p);
            if (HasFailure())
                return pictures;
            ++pictures;
        } while (feeder.next(&p));
        EXPECT_EQ(feeder.error(), "");
        return pictures;
    }
    // The decode device's surface table: surfaces get entries in the order it meets them.
    uint32_t entryOf(VASurfaceID surface)
    {
        const auto found = std::find(entries_.begin(), entries_.end(), surface);
        if (found != entries_.end())
            return static_cast<uint32_t>(found - entries_.begin());
        entries_.push_back(surface);
        return static_cast<uint32_t>(entries_.size() - 1);
    }

    std::map<VASurfaceID, uint32_t> handles_;
    std::vector<VASurfaceID> entries_;
};

// -----------------------------------------------------------------------------------
// H.264

struct LibvaH264Stream {
    const char *file;
    VAProfile profile;
    uint32_t pictures;
    bool startCodes;  // the application hands each slice behind a start code of its own
};

class LibvaH264Test : public LibvaStreamTest, public testing::WithParamInterface<LibvaH264Stream> {
protected:
    void check(const kqgtest::H264FeedPicture &p, const kqgtest::VaSession &session, const VcpPicture &v);
};

// Each slice behind a start code and padded to 128 bytes, its record's words, lists and
// chroma table; the picture and its references in the header record's relocated pairs;
// the program of the picture's entropy coding.
void LibvaH264Test::check(const kqgtest::H264FeedPicture &p, const kqgtest::VaSession &session, const VcpPicture &v)
{
    const std::vector<kqgtest::VcpEntry> slices = v.slices();
    ASSERT_EQ(slices.size(), p.slices.size());
    ASSERT_EQ(v.entries.size(), slices.size() + 1) << "the slices and the end record";
    const VASurfaceID target = session.surface(p.surface);
    const uint32_t current = entryOf(target);
    for (const kqgtest::H264FeedReference &r : p.references)
        entryOf(session.surface(r.surface));
    for (size_t s = 0; s < slices.size(); ++s) {
        SCOPED_TRACE("slice " + std::to_string(s));
        const DXVA_Slice_H264_Short &expected = p.sliceRecords[s];
        const std::vector<uint32_t> record = KernelWords(slices[s].command, 256);
        ASSERT_EQ(record.size(), 256u);
        EXPECT_EQ(slices[s].data.offset, expected.BSNALunitDataLocation);
        EXPECT_EQ(record[0], expected.BSNALunitDataLocation);
        ASSERT_EQ(record[18], expected.SliceBytesInBuffer);
        const auto begin = p.bitstream.begin() + expected.BSNALunitDataLocation;
        EXPECT_TRUE(KernelBytes(slices[s].data, record[18]) == Bytes(begin, begin + record[18]))
            << "the slice's bytes differ from its start code, NAL unit and padding";
        EXPECT_EQ(std::vector<uint32_t>(record.begin() + 16, record.begin() + 32),
                  kqgtest::H264SliceWords(p.params, static_cast<uint32_t>(s), record[18], current));
        EXPECT_EQ(std::memcmp(record.data() + 64, &p.lists, sizeof p.lists), 0) << "the scaling lists";
        for (uint32_t q = 0; q < 52; ++q)
            ASSERT_EQ(record[160 + q], kqgtest::H264ChromaQp(q)) << q;
    }
    EXPECT_EQ(v.microcode.offset, p.params.entropy_coding_mode_flag ? 0x10000u : 0x20000u);
    // Header dword 128 is the picture, 129 + k reference k, in relocated pairs from byte 512.
    const KernelPlace header{slices[0].command.handle, 0};
    seeTarget(target, v.pairHandle({header.handle, 512}, 0));
    for (size_t k = 0; k < 16; ++k) {
        const uint32_t dword = 129 + static_cast<uint32_t>(k);
        const uint32_t handle = v.pairHandle({header.handle, 512 + (dword - 128) / 2 * 8}, static_cast<int>(dword % 2));
        const uint32_t expected = k < p.references.size() ? handleOf(session.surface(p.references[k].surface)) : 0;
        EXPECT_EQ(handle, expected) << "reference " << k;
    }
}

TEST_P(LibvaH264Test, EveryPictureReachesTheEngineAsTheParseSays)
{
    const LibvaH264Stream &s = GetParam();
    kqgtest::H264Feeder feeder(kqgtest::readStream(mediaPath(s.file)), 17);
    kqgtest::H264FeedPicture p;
    ASSERT_TRUE(feeder.next(&p)) << feeder.error();
    const int width = (p.params.wFrameWidthInMbsMinus1 + 1) * 16, height = (p.params.wFrameHeightInMbsMinus1 + 1) * 16;
    kqgtest::VaSession session(display_, s.profile, VAEntrypointVLD, width, height, 17);
    ASSERT_TRUE(session.ready());
    EXPECT_EQ(decodeEach(feeder, p,
                         [&](const kqgtest::H264FeedPicture &picture) {
                             check(picture, session,
                                   submit(session, session.surface(picture.surface),
                                          kqgtest::VaH264Picture(picture, session.surfaces(), s.startCodes)));
                         }),
              s.pictures);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LibvaH264Test,
    testing::Values(LibvaH264Stream{"h264_352x288_main_b.264", VAProfileH264Main, 25, false},
                    LibvaH264Stream{"h264_352x288_high_cqm_jvt.264", VAProfileH264High, 16, true},
                    LibvaH264Stream{"h264_field_HCAFF1_HHI.264", VAProfileH264High, 14, false}),
    streamName<LibvaH264Stream>);

// -----------------------------------------------------------------------------------
// MPEG-2

class LibvaMpeg2Test : public LibvaStreamTest, public testing::WithParamInterface<Stream> {
protected:
    void check(const kqgtest::Mpeg2FeedPicture &p, kqgtest::VaSession &session, const kqgtest::Mpeg2Feeder &feeder);
};

// The picture's slices one after another at the ring entry's start, the parameter block
// with the slice count, bitstream size and picture size, the slice blocks, and the
// picture and its references in the parameter block's relocated pairs.
void LibvaMpeg2Test::check(const kqgtest::Mpeg2FeedPicture &p, kqgtest::VaSession &session,
                           const kqgtest::Mpeg2Feeder &feeder)
{
    const VcpPicture v = submit(session, session.surface(p.surface),
                                kqgtest::VaMpeg2Picture(p, session.surfaces(), feeder.width(), feeder.height()));
    const std::vector<kqgtest::VcpEntry> data = v.slices();
    ASSERT_EQ(data.size(), 1u) << "the whole bitstream";
    const uint32_t size = padded(p.bitstream.size(), 128);
    Bytes expected = p.bitstream;
    expected.resize(size, 0);
    EXPECT_EQ(data[0].data.offset, 0u);
    EXPECT_TRUE(KernelBytes(data[0].data, size) == expected) << "the slices differ";
    const KernelPlace block = v.entries[0].command;
    const std::vector<uint32_t> params = KernelWords(block, 16);
    ASSERT_EQ(params.size(), 16u);
    EXPECT_EQ(params[0], p.slices.size());
    EXPECT_EQ(params[3], (size + 1) << 8);
    EXPECT_EQ(params[12], uint32_t{p.params.wPicWidthInMBminus1} << 16 | p.params.wPicHeightInMBminus1);
    const std::vector<uint32_t> blocks =
        KernelWords({v.pairHandle({block.handle, 0}, 1), 0}, 256 * p.slices.size());
    ASSERT_EQ(blocks.size(), 256 * p.slices.size());
    kqgtest::ExpectMpeg2SliceBlocks(p, blocks.data(), size);
    const VASurfaceID target = session.surface(p.surface);
    seeTarget(target, v.pairHandle({block.handle, 32}, 1));
    const uint16_t references[2] = {p.params.wForwardRefPictureIndex, p.params.wBackwardRefPictureIndex};
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(v.pairHandle({block.handle, 40}, k), referenceHandle(session, references[k])) << "reference " << k;
}

TEST_P(LibvaMpeg2Test, EveryPictureReachesTheEngineAsTheParseSays)
{
    kqgtest::Mpeg2Feeder feeder(kqgtest::readStream(mediaPath(GetParam().file)), 4);
    kqgtest::Mpeg2FeedPicture p;
    ASSERT_TRUE(feeder.next(&p)) << feeder.error();
    kqgtest::VaSession session(display_, GetParam().profile, VAEntrypointVLD, static_cast<int>(feeder.width()),
                               static_cast<int>(feeder.height()), 4);
    ASSERT_TRUE(session.ready());
    EXPECT_EQ(decodeEach(feeder, p, [&](const kqgtest::Mpeg2FeedPicture &picture) { check(picture, session, feeder); }),
              GetParam().pictures);
}

INSTANTIATE_TEST_SUITE_P(Streams, LibvaMpeg2Test,
                         testing::Values(Stream{"mpeg2_352x288_prog_ipb.m2v", VAProfileMPEG2Main, 25},
                                         Stream{"mpeg2_720x576_tff_slices_matrix.m2v", VAProfileMPEG2Main, 8}),
                         streamName<Stream>);

// -----------------------------------------------------------------------------------
// MPEG-4 Part 2

class LibvaMpeg4Test : public LibvaStreamTest, public testing::WithParamInterface<Stream> {
protected:
    void check(const kqgtest::Mpeg4FeedPicture &p, kqgtest::VaSession &session, const kqgtest::Mpeg4Feeder &feeder,
               const Bytes &layer);
};

// The stream's video object layer: its bytes from the first layer start code to the first
// VOP start code.
Bytes layerHeader(const Bytes &stream)
{
    size_t at = kqgtest::NextStartCode(stream, 0);
    while (at + 3 < stream.size() && (stream[at + 3] & 0xF0) != 0x20)
        at = kqgtest::NextStartCode(stream, at + 3);
    size_t end = at;
    while (end + 3 < stream.size() && stream[end + 3] != 0xB6)
        end = kqgtest::NextStartCode(stream, end + 3);
    return Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end));
}

// The picture as the VA-API library rebuilds it: headers of its own in front of the VOP's
// data from its first macroblock. The header reader finds the first macroblock where the
// slice's word says, with the VOP's type, quantiser and codes; the data behind it is the
// stream's; the slice's words carry the position, the sizes, the VOP's fields and the
// default matrices; the picture and its references are in the header block's pairs.
void LibvaMpeg4Test::check(const kqgtest::Mpeg4FeedPicture &p, kqgtest::VaSession &session,
                           const kqgtest::Mpeg4Feeder &feeder, const Bytes &layer)
{
    const uint32_t wMB = (feeder.width() + 15) / 16, hMB = (feeder.height() + 15) / 16;
    const VcpPicture v = submit(session, session.surface(p.surface), kqgtest::VaMpeg4Picture(p, session.surfaces()));
    const std::vector<kqgtest::VcpEntry> slices = v.slices();
    ASSERT_EQ(slices.size(), 1u) << "one slice: the VOP";
    const std::vector<uint32_t> w = KernelWords(slices[0].command, 64);
    ASSERT_EQ(w.size(), 64u);
    const kqgtest::Mpeg4VideoPacket &first = p.packets[0];
    const uint32_t location = w[0], offset = w[6] & 0xFF, total = w[6] >> 8;
    const Bytes data(p.bitstream.begin() + static_cast<long>(first.macroblockBit / 8), p.bitstream.end());
    EXPECT_EQ(slices[0].data.offset, location);
    EXPECT_EQ(offset, first.macroblockBit % 8);
    EXPECT_EQ(total, location + data.size()) << "counted from the bitstream's start";
    const Bytes rebuilt = KernelBytes({slices[0].data.handle, 0}, total);
    ASSERT_EQ(rebuilt.size(), total);
    const uint8_t mask = static_cast<uint8_t>(0xFF >> offset);
    EXPECT_EQ(rebuilt[location] & mask, data[0] & mask);
    EXPECT_TRUE(Bytes(rebuilt.begin() + location + 1, rebuilt.end()) == Bytes(data.begin() + 1, data.end()))
        << "the macroblocks differ";
    // The rebuilt headers, read by the tests' own reader (behind the stream's layer
    // header when the picture carries none of its own).
    Bytes headers = p.codingType == 0 ? Bytes{} : layer;
    const uint64_t skip = headers.size() * 8;
    headers.insert(headers.end(), rebuilt.begin(), rebuilt.end());
    std::string error;
    const std::vector<kqgtest::Mpeg4Picture> read = kqgtest::Mpeg4Pictures(headers, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].codingType, p.codingType);
    EXPECT_EQ(read[0].packets[0].macroblockBit - skip, uint64_t{location} * 8 + offset);
    EXPECT_EQ(read[0].packets[0].quant, first.quant);
    EXPECT_EQ(read[0].packets[0].dcThreshold, p.intraDcVlcThr);
    EXPECT_EQ(read[0].fcodeForward, p.fcodeForward);
    EXPECT_EQ(read[0].fcodeBackward, p.fcodeBackward);
    EXPECT_EQ(read[0].layer.width, p.layer.width);
    EXPECT_EQ(read[0].layer.height, p.layer.height);
    const _DXVA_PicParams_MPEG4_CnM &pp = p.params;
    EXPECT_EQ(w[8], wMB | hMB << 8 | 3u << 16 | 1u << 18 | uint32_t{pp.bVolFlags} << 20 |
                        uint32_t{pp.bRoundingType} << 29 | 1u << 30);
    EXPECT_EQ(w[9], first.quant << 14 | kqgtest::Mpeg4DcThreshold(p.intraDcVlcThr) << 19 |
                        p.fcodeForward << 24 | p.fcodeBackward << 27 | p.codingType << 30);
    EXPECT_EQ(w[10], wMB * hMB - 1);
    EXPECT_EQ(w[12], kqgtest::Mpeg4Ratio(pp.iTRB, pp.iTRD));
    EXPECT_EQ(w[21], (feeder.height() - 1) << 12 | (feeder.width() - 1));
    EXPECT_EQ(std::memcmp(w.data() + 32, p.matrices, sizeof p.matrices), 0) << "the matrices in force";
    const KernelPlace header{slices[0].command.handle, 0};
    const VASurfaceID target = session.surface(p.surface);
    seeTarget(target, v.pairHandle({header.handle, 64}, 0));
    EXPECT_EQ(v.pairHandle({header.handle, 64}, 1), referenceHandle(session, pp.wForwardRefPictureIndex));
    EXPECT_EQ(v.pairHandle({header.handle, 72}, 0), referenceHandle(session, pp.wBackwardRefPictureIndex));
}

TEST_P(LibvaMpeg4Test, EveryPictureReachesTheEngineAsTheParseSays)
{
    const Bytes stream = kqgtest::readStream(mediaPath(GetParam().file));
    const Bytes layer = layerHeader(stream);
    kqgtest::Mpeg4Feeder feeder(stream, 4);
    kqgtest::Mpeg4FeedPicture p;
    ASSERT_TRUE(feeder.next(&p)) << feeder.error();
    kqgtest::VaSession session(display_, GetParam().profile, VAEntrypointVLD, static_cast<int>(feeder.width()),
                               static_cast<int>(feeder.height()), 4);
    ASSERT_TRUE(session.ready());
    EXPECT_EQ(decodeEach(feeder, p,
                         [&](const kqgtest::Mpeg4FeedPicture &picture) { check(picture, session, feeder, layer); }),
              GetParam().pictures);
}

INSTANTIATE_TEST_SUITE_P(Streams, LibvaMpeg4Test,
                         testing::Values(Stream{"mpeg4_176x144_sp.m4v", VAProfileMPEG4Simple, 20},
                                         Stream{"mpeg4_352x288_sp_resync.m4v", VAProfileMPEG4Simple, 12},
                                         Stream{"mpeg4_352x288_asp_b.m4v", VAProfileMPEG4AdvancedSimple, 20},
                                         Stream{"mpeg4_352x288_asp_mpegquant.m4v", VAProfileMPEG4AdvancedSimple, 12}),
                         streamName<Stream>);

// -----------------------------------------------------------------------------------
// VC-1

struct LibvaVc1Stream {
    const char *file;
    VAProfile profile;
    uint32_t packets;   // read of the file
    uint32_t pictures;  // among them
};

class LibvaVc1Test : public LibvaStreamTest, public testing::WithParamInterface<LibvaVc1Stream> {
protected:
    void check(const kqgtest::Vc1FeedPicture &p, kqgtest::VaSession &session, const kqgtest::Vc1Feeder &feeder);
};

// The picture's bytes in the ring entry (an Advanced picture behind a frame start code),
// padded; the second pass's size, flags and picture-size words from the stream's facts;
// the picture and its references in the header's relocated pairs.
void LibvaVc1Test::check(const kqgtest::Vc1FeedPicture &p, kqgtest::VaSession &session,
                         const kqgtest::Vc1Feeder &feeder)
{
    const kqgtest::Vc1SequenceFacts &f = feeder.facts();
    const VcpPicture v = submit(session, session.surface(p.surface),
                                kqgtest::VaVc1Picture(p, f, session.surfaces(), feeder.width(), feeder.height()));
    ASSERT_EQ(v.entries.size(), 3u) << "one slice's two passes and the terminator";
    EXPECT_TRUE(KernelBytes({v.entries[1].data.handle, 0}, p.bitstream.size()) == p.bitstream)
        << "the picture's bytes differ";
    const std::vector<uint32_t> second = KernelWords(v.entries[1].command, 8);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(second[3] >> 8, p.bitstream.size() + 1);
    EXPECT_EQ(second[4], kqgtest::Vc1SecondPassFlags(f, p.type));
    EXPECT_EQ(second[5], feeder.height() | feeder.width() << 12 | f["rangered"] << 24 | (f.advanced ? 1u : 0u) << 25);
    const uint32_t header = v.entries[1].command.handle;
    seeTarget(session.surface(p.surface), v.pairHandle({header, 40}, 1));
    EXPECT_EQ(v.pairHandle({header, 32}, 1), referenceHandle(session, p.params.wForwardRefPictureIndex));
    EXPECT_EQ(v.pairHandle({header, 40}, 0), referenceHandle(session, p.params.wBackwardRefPictureIndex));
}

TEST_P(LibvaVc1Test, EveryPictureReachesTheEngineAsTheParseSays)
{
    const LibvaVc1Stream &s = GetParam();
    kqgtest::Vc1Feeder feeder(mediaPath(s.file), s.packets, 4);
    kqgtest::Vc1FeedPicture p;
    ASSERT_TRUE(feeder.next(&p)) << feeder.error();
    kqgtest::VaSession session(display_, s.profile, VAEntrypointVLD, static_cast<int>(feeder.width()),
                               static_cast<int>(feeder.height()), 4);
    ASSERT_TRUE(session.ready());
    EXPECT_EQ(decodeEach(feeder, p, [&](const kqgtest::Vc1FeedPicture &picture) { check(picture, session, feeder); }),
              s.pictures);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LibvaVc1Test,
    testing::Values(LibvaVc1Stream{"vc1_simple_wmv3_1280x720_timecode_first12.wmv", VAProfileVC1Simple, 12, 12},
                    LibvaVc1Stream{"vc1_main_wmv3_720x480_timecode_first12.wmv", VAProfileVC1Main, 12, 12},
                    LibvaVc1Stream{"vc1_advanced_wvc1_320x180_elephantsdream_bframes.wmv", VAProfileVC1Advanced, 8,
                                   4}),
    streamName<LibvaVc1Stream>);

// -----------------------------------------------------------------------------------
// VP8

// The family's own profile number of VP8.
constexpr auto kVp8 = static_cast<VAProfile>(16);

class LibvaVp8Test : public LibvaStreamTest, public testing::WithParamInterface<Stream> {};

// Each frame's bytes in the ring entry, the parameter block's tag, size and macroblock
// words, and the frame and its last, golden and alternate references (as the frames'
// headers refresh and copy them) in the block's relocated pairs.
TEST_P(LibvaVp8Test, EveryFrameReachesTheEngineAsTheFileHasIt)
{
    const kqgtest::IvfFile ivf = kqgtest::readIvf(mediaPath(GetParam().file));
    ASSERT_EQ(ivf.error, "");
    constexpr uint32_t kSurfaces = 4;
    kqgtest::VaSession session(display_, GetParam().profile, VAEntrypointVLD, static_cast<int>(ivf.width),
                               static_cast<int>(ivf.height), kSurfaces);
    ASSERT_TRUE(session.ready());
    kqgtest::Vp8References refs;
    uint32_t width = ivf.width, height = ivf.height;
    for (size_t i = 0; i < ivf.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Bytes &frame = ivf.frames[i];
        const kqgtest::Vp8FrameHeader h = kqgtest::readVp8FrameHeader(frame);
        ASSERT_TRUE(h.valid);
        if (h.key) {
            width = h.width;
            height = h.height;
        }
        VASurfaceID target = VA_INVALID_SURFACE;
        for (VASurfaceID s : session.surfaces())
            if (s != refs.last && s != refs.golden && s != refs.alternate)
                target = s;
        const VcpPicture v = submit(session, target, kqgtest::VaVp8Picture(frame, width, height, refs));
        ASSERT_EQ(v.entries.size(), 2u);
        EXPECT_TRUE(KernelBytes(v.entries[0].data, frame.size()) == frame) << "the frame's bytes differ";
        const KernelPlace block = v.entries[0].command;
        const std::vector<uint32_t> words = KernelWords(block, 4);
        ASSERT_EQ(words.size(), 4u);
        EXPECT_EQ(words[0], h.tag);
        EXPECT_EQ(words[1], frame.size() - (h.key ? 10 : 3));
        EXPECT_EQ(words[2], (width + 15) / 16 - 1);
        EXPECT_EQ(words[3], (height + 15) / 16 - 1);
        seeTarget(target, v.pairHandle({block.handle, 32}, 0));
        if (!h.key) {
            EXPECT_EQ(v.pairHandle({block.handle, 32}, 1), handleOf(refs.last)) << "last";
            EXPECT_EQ(v.pairHandle({block.handle, 40}, 0), handleOf(refs.golden)) << "golden";
            EXPECT_EQ(v.pairHandle({block.handle, 40}, 1), handleOf(refs.alternate)) << "alternate";
        }
        if (HasFailure())
            return;
        // The references the frame leaves, as the format's reference decoder updates them.
        const kqgtest::Vp8References before = refs;
        if (h.copyToAlternate)
            refs.alternate = h.copyToAlternate == 1 ? before.last : before.golden;
        if (h.copyToGolden)
            refs.golden = h.copyToGolden == 1 ? before.last : refs.alternate;
        if (h.refreshGolden)
            refs.golden = target;
        if (h.refreshAlternate)
            refs.alternate = target;
        if (h.refreshLast)
            refs.last = target;
    }
    EXPECT_EQ(ivf.frames.size(), GetParam().pictures);
}

INSTANTIATE_TEST_SUITE_P(Streams, LibvaVp8Test,
                         testing::Values(Stream{"vp8_352x288_part4.ivf", kVp8, 20},
                                         Stream{"vp8_640x360_altref.ivf", kVp8, 21}),
                         streamName<Stream>);

// -----------------------------------------------------------------------------------
// H.264 encode

// VA-API 0.32's encode records, as an application of that interface lays them out.
struct EncodeSequence032 {
    uint8_t seq_parameter_set_id, level_idc;
    uint32_t intra_period, intra_idr_period, max_num_ref_frames, picture_width_in_mbs, picture_height_in_mbs,
        bits_per_second, frame_rate, initial_qp, min_qp, basic_unit_size;
    uint8_t vui_flag;
};
struct EncodePicture032 {
    VASurfaceID reference_picture, reconstructed_picture;
    VABufferID coded_buf;
    uint16_t picture_width, picture_height;
    uint8_t last_picture;
};
struct EncodeSlice032 {
    uint32_t start_row_number, slice_height, slice_flags;
};
struct CodedSegment032 {
    uint32_t size, bit_offset, status, reserved;
    void *buf, *next;
};

// The VA-API 0.32 records of an intra picture of 352x288, reconstructed into
// `reconstructed` and coded into `coded`, as one slice.
std::vector<kqgtest::VaBuffer> intraPicture(VASurfaceID reconstructed, VABufferID coded)
{
    EncodeSequence032 sequence{};
    sequence.picture_width_in_mbs = 22;
    sequence.picture_height_in_mbs = 18;
    sequence.initial_qp = 26;
    const EncodePicture032 picture{VA_INVALID_SURFACE, reconstructed, coded, 352, 288, 0};
    const EncodeSlice032 slice{0, 18, 1};
    return {kqgtest::VaBuffer::Of(VAEncSequenceParameterBufferType, sequence),
            kqgtest::VaBuffer::Of(VAEncPictureParameterBufferType, picture),
            kqgtest::VaBuffer::Of(VAEncSliceParameterBufferType, slice)};
}

// An intra picture of a 352x288 surface, reconstructed into another: submitted to the
// engine, and its coded buffer maps with the coded data behind its segment.
TEST_F(LibvaStreamTest, AnH264EncodePictureIsSubmittedAndItsCodedBufferMaps)
{
    kqgtest::VaSession session(display_, VAProfileH264Main, VAEntrypointEncSlice, 352, 288, 2);
    ASSERT_TRUE(session.ready());
    const VABufferID coded = session.make({VAEncCodedBufferType, 4096, 1, {}});
    ASSERT_NE(coded, VA_INVALID_ID);
    const uint64_t before = kqg_emu_accepted_submission_count();
    ASSERT_EQ(session.picture(session.surface(0), intraPicture(session.surface(1), coded)), VA_STATUS_SUCCESS);
    EXPECT_GT(kqg_emu_accepted_submission_count(), before);
    void *mapped = nullptr;
    ASSERT_EQ(vaMapBuffer(display_, coded, &mapped), VA_STATUS_SUCCESS);
    ASSERT_NE(mapped, nullptr);
    CodedSegment032 segment{};
    std::memcpy(&segment, mapped, sizeof segment);
    EXPECT_NE(segment.buf, nullptr);
    EXPECT_EQ(segment.status, 0u);
    EXPECT_EQ(segment.next, nullptr);
    EXPECT_EQ(vaUnmapBuffer(display_, coded), VA_STATUS_SUCCESS);
}

// An application may destroy a picture's input surface once the picture is encoded, and
// unmap a coded buffer once more than it mapped it: the next picture is encoded all the
// same, and the kernel is asked for nothing it refuses (the fixture's teardown checks).
TEST_F(LibvaStreamTest, EncodingGoesOnAfterAnInputSurfaceIsDestroyed)
{
    kqgtest::VaSession session(display_, VAProfileH264Main, VAEntrypointEncSlice, 352, 288, 2);
    ASSERT_TRUE(session.ready());
    const VABufferID coded = session.make({VAEncCodedBufferType, 4096, 1, {}});
    ASSERT_NE(coded, VA_INVALID_ID);
    VASurfaceID inputs[2];
    ASSERT_EQ(vaCreateSurfaces(display_, VA_RT_FORMAT_YUV420, 352, 288, inputs, 2, nullptr, 0), VA_STATUS_SUCCESS);
    for (VASurfaceID input : inputs) {
        const uint64_t before = kqg_emu_accepted_submission_count();
        ASSERT_EQ(session.picture(input, intraPicture(session.surface(1), coded)), VA_STATUS_SUCCESS);
        EXPECT_GT(kqg_emu_accepted_submission_count(), before);
        void *mapped = nullptr;
        ASSERT_EQ(vaMapBuffer(display_, coded, &mapped), VA_STATUS_SUCCESS);
        EXPECT_EQ(vaUnmapBuffer(display_, coded), VA_STATUS_SUCCESS);
        EXPECT_EQ(vaUnmapBuffer(display_, coded), VA_STATUS_SUCCESS) << "nothing left to unlock";
        EXPECT_EQ(vaDestroySurfaces(display_, &input, 1), VA_STATUS_SUCCESS);
    }
}

// The same when the surface a picture is reconstructed into is destroyed after it: the
// encoder's surface table still names that surface's picture, which the next intra
// picture's reference stands for, and the next picture reads nothing of the freed surface.
TEST_F(LibvaStreamTest, EncodingGoesOnAfterAReconstructedSurfaceIsDestroyed)
{
    kqgtest::VaSession session(display_, VAProfileH264Main, VAEntrypointEncSlice, 352, 288, 2);
    ASSERT_TRUE(session.ready());
    const VABufferID coded = session.make({VAEncCodedBufferType, 4096, 1, {}});
    ASSERT_NE(coded, VA_INVALID_ID);
    for (int picture = 0; picture < 2; ++picture) {
        VASurfaceID reconstructed = VA_INVALID_SURFACE;
        ASSERT_EQ(vaCreateSurfaces(display_, VA_RT_FORMAT_YUV420, 352, 288, &reconstructed, 1, nullptr, 0),
                  VA_STATUS_SUCCESS);
        const uint64_t before = kqg_emu_accepted_submission_count();
        ASSERT_EQ(session.picture(session.surface(0), intraPicture(reconstructed, coded)), VA_STATUS_SUCCESS);
        EXPECT_GT(kqg_emu_accepted_submission_count(), before);
        EXPECT_EQ(vaDestroySurfaces(display_, &reconstructed, 1), VA_STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace libva_streams
