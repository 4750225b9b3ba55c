// Real H.264 streams through the VCP decode path, picture by picture, compared with the
// test-side feeder's own parse of the same streams: what reaches the engine (the ring
// entry's bytes, the command records, the reference lists, the relocations, the kick-off's
// slices, fences and waits) must be what the parse says. The feeder's parse itself is
// checked against ffmpeg's header traces of the streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decode/cnm_contexts.h"
#include "h264_cnm_fixture.h"
#include "support/engine_words.h"
#include "support/h264_feeder.h"
#include "support/trace_headers.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

using kqgtest::H264FeedPicture;
using kqgtest::H264FeedReference;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

// A stream of the media directory. The size is used for both the decoder and its target, and the
// picture count catches a feeder that stops early without an error.
struct H264Stream {
    const char *name;
    uint32_t width, height;
    uint32_t pictures;  // decoded frames
};

// The order matters: the scaling-list test picks entries 5 and 2 by index, so a new stream belongs
// at the end.
const H264Stream kH264Streams[] = {
    {"h264_176x144_cbp", 176, 144, 30},
    {"h264_352x288_cbp_slices", 352, 288, 20},
    {"h264_352x288_main_b", 352, 288, 25},
    {"h264_352x288_high_ref16", 352, 288, 30},
    {"h264_352x288_mbaff_tff", 352, 288, 16},
    {"h264_352x288_high_cqm_jvt", 352, 288, 16},
    {"h264_352x288_high_slicemax", 352, 288, 12},
    {"h264_1920x1072_high", 1920, 1072, 8},
};

// Shared by the feeder and the render target, because the feeder's surface numbers are used
// directly as subresource indices of the target. Sixteen references and the current picture need
// 17.
constexpr uint32_t kH264Surfaces = 18;

std::string h264Path(const H264Stream &s, const char *suffix)
{
    return std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + s.name + suffix;
}

// -----------------------------------------------------------------------------------
// The feeder against ffmpeg's trace

TEST(H264FeederTest, ItsParseAgreesWithTheHeaderTraces)
{
    for (const H264Stream &s : kH264Streams) {
        SCOPED_TRACE(s.name);
        kqgtest::H264Feeder feeder(kqgtest::readStream(h264Path(s, ".264")), kH264Surfaces);
        H264FeedPicture picture;
        uint32_t pictures = 0;
        // next() returns false at the end of the stream and also on an error, which is why error()
        // is checked right after the loop.
        while (feeder.next(&picture))
            ++pictures;
        ASSERT_EQ(feeder.error(), "");
        EXPECT_EQ(pictures, s.pictures);
        const auto trace = kqgtest::TraceHeaders(h264Path(s, ".264"));
        const auto units =
            kqgtest::TraceUnitsOf(trace, {"Sequence Parameter Set", "Picture Parameter Set", "Slice Header"});
        const auto &parsed = feeder.parsedUnits();
        ASSERT_EQ(parsed.size(), units.size());
        // Units are compared by position, so both sides must list the parameter sets and slice
        // headers in stream order. The first difference ends the test, since later ones would
        // mostly follow from it.
        for (size_t i = 0; i < parsed.size(); ++i) {
            ASSERT_EQ(parsed[i].kind, units[i]->name) << "unit " << i;
            ASSERT_EQ(kqgtest::TraceMismatch(*units[i], parsed[i].elements), "") << "unit " << i;
        }
    }
}

TEST(H264FeederTest, ScalingListsFallBackToTheDefaultsWithoutASequenceMatrix)
{
    // The picture parameter set asks for matrices and codes none of its lists.
    const H264Stream &jvt = kH264Streams[5];
    kqgtest::H264Feeder feeder(kqgtest::readStream(h264Path(jvt, ".264")), kH264Surfaces);
    H264FeedPicture picture;
    ASSERT_TRUE(feeder.next(&picture)) << feeder.error();
    const uint8_t intra4x4[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
    const uint8_t inter4x4[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
    // Lists 0 to 2 are the intra ones and 3 to 5 the inter ones.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(memcmp(picture.lists.bScalingLists4x4[i], i < 3 ? intra4x4 : inter4x4, 16), 0) << i;
    // For the 8x8 lists the first and last values are enough to tell the intra default, 6 to 42,
    // from the inter default, 9 to 35.
    EXPECT_EQ(picture.lists.bScalingLists8x8[0][0], 6);
    EXPECT_EQ(picture.lists.bScalingLists8x8[0][63], 42);
    EXPECT_EQ(picture.lists.bScalingLists8x8[1][0], 9);
    EXPECT_EQ(picture.lists.bScalingLists8x8[1][63], 35);
    // Without matrices the lists are flat.
    kqgtest::H264Feeder plain(kqgtest::readStream(h264Path(kH264Streams[2], ".264")), kH264Surfaces);
    ASSERT_TRUE(plain.next(&picture));
    // The range runs from the first 4x4 list to the end of the second 8x8 list, 6 x 16 + 2 x 64 =
    // 224 bytes.
    EXPECT_TRUE(std::all_of(&picture.lists.bScalingLists4x4[0][0], &picture.lists.bScalingLists8x8[1][64],
                            [](uint8_t v) { return v == 16; }));
}

// -----------------------------------------------------------------------------------
// The initial reference lists of the decoding process, for frames

struct StdList {
    std::vector<uint32_t> l0, b0, b1;  // surfaces
};

// Builds the expected lists from the feeder's references alone, without asking the driver, so that
// checkPicture compares two independent results. The lists are neither padded nor cut to the
// active counts; the caller does the cutting.
StdList standardLists(const H264FeedPicture &picture)
{
    std::vector<H264FeedReference> shortTerm, longTerm;
    for (const H264FeedReference &r : picture.references)
        (r.longTerm ? longTerm : shortTerm).push_back(r);
    // A frame's order count is the lower of its two fields' counts.
    auto poc = [](const H264FeedReference &r) { return std::min(r.topPoc, r.bottomPoc); };
    // For a long-term reference frameNum serves as the long-term number, so no wrapping applies.
    std::sort(longTerm.begin(), longTerm.end(),
              [](const auto &a, const auto &b) { return a.frameNum < b.frameNum; });
    StdList lists;
    // P: short-term by descending PicNum (FrameNumWrap for frames), long-term by
    // ascending LongTermPicNum.
    auto byPicNum = shortTerm;
    // The wrapped number matters after frame_num restarts: with 16 frame numbers and a current
    // number of 2, frame 14 counts as -2 and sorts behind frame 1.
    std::sort(byPicNum.begin(), byPicNum.end(),
              [](const auto &a, const auto &b) { return a.frameNumWrap > b.frameNumWrap; });
    for (const auto &r : byPicNum)
        lists.l0.push_back(r.surface);
    for (const auto &r : longTerm)
        lists.l0.push_back(r.surface);
    // B: around the current picture's order count.
    const int32_t cur = std::min(picture.params.CurrFieldOrderCnt[0], picture.params.CurrFieldOrderCnt[1]);
    std::vector<H264FeedReference> before, after;
    for (const auto &r : shortTerm)
        (poc(r) < cur ? before : after).push_back(r);
    // Both halves run from the nearest picture outwards. With a current count of 6 and references
    // at 2, 4, 8 and 12, list 0 becomes 4, 2, 8, 12 and list 1 becomes 8, 12, 4, 2.
    std::sort(before.begin(), before.end(), [&](const auto &a, const auto &b) { return poc(a) > poc(b); });
    std::sort(after.begin(), after.end(), [&](const auto &a, const auto &b) { return poc(a) < poc(b); });
    for (const auto *part : {&before, &after})
        for (const auto &r : *part)
            lists.b0.push_back(r.surface);
    for (const auto *part : {&after, &before})
        for (const auto &r : *part)
            lists.b1.push_back(r.surface);
    for (const auto &r : longTerm) {
        lists.b0.push_back(r.surface);
        lists.b1.push_back(r.surface);
    }
    // The lists are equal when the short-term references lie on one side of the picture. With
    // references at 14, 12 and 10 before a picture at 16, list 1 becomes 12, 14, 10. The test
    // looks at the full lists, long-term entries included, before any cut to the active count.
    if (lists.b1.size() > 1 && lists.b1 == lists.b0)
        std::swap(lists.b1[0], lists.b1[1]);
    return lists;
}

// decodeStream feeds a stream to the driver picture by picture and hands what was submitted to
// checkPicture or, on the CnM engine, to checkCnmPicture. The CnM check also keeps entries_ in
// step with the driver's surface table, so it has to see the pictures in decode order without
// gaps.
class H264StreamTest : public DecodeDeviceTest {
protected:
    void decodeStream(const H264Stream &s, bool cnm = false);
    void checkPicture(const H264FeedPicture &picture, const std::vector<kqgtest::RecordedSubmission> &sent,
                      uint32_t ringIndex, uint32_t useCount);
    void checkCnmPicture(const H264FeedPicture &picture, const std::vector<kqgtest::RecordedSubmission> &sent,
                         uint32_t ringIndex);

    // The test's own surface table: pictures get entries in the order the driver meets
    // them, the current picture first, then the references in list order.
    uint32_t entryOf(uint32_t surface);
    // The position in the vector is the entry number.
    std::vector<uint32_t> entries_;

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

void H264StreamTest::decodeStream(const H264Stream &s, bool cnm)
{
    // Has to come before the decoder is made: the engine choice shows in whether the new decoder
    // has a CnM context, which is asserted below.
    kqg_emu_set_hyper_decode(1, cnm);
    // Entry numbers belong to one decoder, so a new stream starts with an empty table.
    entries_.clear();
    decoder_ = decoder(DXVADDI_ModeH264_E, s.width, s.height);
    ASSERT_NE(decoder_, nullptr);
    ASSERT_EQ(decoder_->cnmContextH264 != nullptr, cnm);
    target_ = target(s.width, s.height, kH264Surfaces);
    ASSERT_NE(target_, nullptr);
    kqgtest::H264Feeder feeder(kqgtest::readStream(h264Path(s, ".264")), kH264Surfaces);
    H264FeedPicture picture;
    uint32_t pictures = 0;
    while (feeder.next(&picture)) {
        SCOPED_TRACE("picture " + std::to_string(pictures));
        ++pictures;
        ASSERT_EQ(prepareFeedPicture(decoder_, target_, picture), 0);
        // The ring index and the use count are read before the picture executes, because the
        // checks need the entry it was given and the count it started from.
        const uint32_t ringIndex = decoder_->bitstreamIndex;
        const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, picture.surface);
        const uint32_t useCount = own->useCount;
        const size_t before = kqg_emu_submission_count();
        ASSERT_EQ(executeFeedPicture(decoder_, picture), 0);
        if (cnm)
            checkCnmPicture(picture, kqgtest::submissionsSince(before), ringIndex);
        else
            checkPicture(picture, kqgtest::submissionsSince(before), ringIndex, useCount);
        // A failed ASSERT in a check returns from that check alone; without this test the loop
        // would go on with the next picture.
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(feeder.error(), "");
    EXPECT_EQ(pictures, s.pictures);
}

void H264StreamTest::checkPicture(const H264FeedPicture &picture,
                                  const std::vector<kqgtest::RecordedSubmission> &sent, uint32_t ringIndex,
                                  uint32_t useCount)
{
    DUZ2DecodeDevice9_exc &d = *decoder_;
    const uint32_t n = static_cast<uint32_t>(picture.sliceRecords.size());
    // The ring entry holds the slices as laid out.
    const MM_ALLOCATION_EXC &entry = d.vcpBitstream[ringIndex];
    ASSERT_EQ(memcmp(kernelMemory(entry), picture.bitstream.data(), picture.bitstream.size()), 0);

    // The command records.
    const auto *records = reinterpret_cast<const uint32_t *>(kernelMemory(d.h264CommandBuffer));
    // Asks the driver for the entry number, as the slice words hold that and not the surface
    // number.
    const uint32_t current = d.FindSurfaceEntryIndex(&target_->resource, picture.surface);
    for (uint32_t s = 0; s < n; ++s) {
        SCOPED_TRACE("slice " + std::to_string(s));
        // Records are 256 words, or 1024 bytes, and the first one is not a slice's: slice 0 starts
        // at byte 1024.
        const uint32_t *record = records + (s + 1) * 256;
        const uint32_t location = picture.sliceRecords[s].BSNALunitDataLocation;  // packed
        EXPECT_EQ(record[0], location);
        const std::vector<uint32_t> words(record + 16, record + 32);
        EXPECT_EQ(words, kqgtest::H264SliceWords(picture.params, s, picture.sliceRecords[s].SliceBytesInBuffer, current));
        // The scaling lists start at byte 256 of the record and are repeated in the record of each
        // slice.
        EXPECT_EQ(memcmp(record + 64, &picture.lists, sizeof picture.lists), 0);
        for (uint32_t q = 0; q < 52; ++q)
            ASSERT_EQ(record[160 + q], kqgtest::H264ChromaQp(q)) << q;
        // Word 9 is nonzero in the last slice's record and zero in the others.
        EXPECT_EQ(record[9] != 0, s == n - 1);
    }

    // The lists uploaded, over the entries the standard keeps.
    const uint8_t *lists = kernelMemory(d.h264InitRefLists);
    const StdList expected = standardLists(picture);
    const std::vector<uint32_t> *std[3] = {&expected.l0, &expected.b0, &expected.b1};
    // The P list and B list 0 share the list 0 count; B list 1 has its own.
    const uint32_t active[3] = {picture.params.num_ref_idx_l0_active_minus1 + 1u,
                                picture.params.num_ref_idx_l0_active_minus1 + 1u,
                                picture.params.num_ref_idx_l1_active_minus1 + 1u};
    for (int k = 0; k < 3; ++k) {
        // A standard list can be longer than the active count, which cuts it, or shorter, in which
        // case the driver's further entries are not compared. Three references with one active
        // leave one entry to check.
        const size_t kept = std::min<size_t>(std[k]->size(), active[k]);
        for (size_t j = 0; j < kept; ++j) {
            // Lists lie 512 bytes apart and entries 16. The low seven bits of an entry's first
            // byte index surfaceEntries, so they are range-checked before use; the surface found
            // there is what is compared.
            const uint8_t e = lists[512 * k + 16 * j];
            ASSERT_LT(e & 0x7F, DUZ2_SURFACE_ENTRIES) << "list " << k << " entry " << j;
            EXPECT_EQ(d.surfaceEntries[e & 0x7F].subIndex, (*std[k])[j]) << "list " << k << " entry " << j;
        }
    }

    // One submission: its slices, its relocations, its fence and its wait.
    ASSERT_EQ(sent.size(), 1u);
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    const auto sliceData = kqgtest::commandsOf(commands, VideoCommandKind::SliceData);
    ASSERT_EQ(sliceData.size(), n);
    const uint32_t entryHandle = devtest::kernelHandle(entry);
    for (uint32_t s = 0; s < n; ++s) {
        const kqgtest::StreamPatch *patch = sliceData[s].patchAt(1);
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->handle, entryHandle);
        // Copied out because the record is packed and the EXPECT macros bind references to their
        // arguments.
        const DXVA_Slice_H264_Short record = picture.sliceRecords[s];
        const uint32_t location = record.BSNALunitDataLocation, bytes = record.SliceBytesInBuffer;
        EXPECT_EQ(patch->offset, location);
        const uint32_t a = sliceData[s].values[0];
        // Counts the 16-byte blocks the slice touches, taking it as at least 320 bytes, and adds
        // one when the first block is odd. From address 0x110, 320 bytes touch blocks 17 to 36,
        // which is 20, and the odd start makes it 21.
        const uint32_t size = std::max(bytes, 320u);
        EXPECT_EQ(sliceData[s].value, ((a + size - 1) >> 4) - (a >> 4) + 1 + ((a >> 4) & 1));
    }
    const VideoCommand *start = kqgtest::findCommand(commands, VideoCommandKind::MicrocodeStart);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(start->patchAt(0), nullptr);
    // The microcode's start depends on the entropy coding: 0x10000 for CABAC, 0x20000 for CAVLC.
    EXPECT_EQ(start->patchAt(0)->offset, picture.params.entropy_coding_mode_flag ? 0x10000u : 0x20000u);

    // The header's picture relocations: the current picture, the references, vcpWorkA.
    std::vector<const MM_ALLOCATION_EXC *> pictures = {rmSubresourceAllocation(&target_->resource, picture.surface)};
    for (int k = 0; k < 16; ++k) {
        const DXVA_PicEntry_H264 ref = picture.params.RefFrameList[k];
        pictures.push_back(ref.bPicEntry == 0xFF ? nullptr : rmSubresourceAllocation(&target_->resource, ref.Index7Bits()));
    }
    pictures.push_back(&d.vcpWorkA);
    const uint32_t commandHandle = devtest::kernelHandle(d.h264CommandBuffer);
    const auto writes = kqgtest::commandsOf(commands, VideoCommandKind::MemoryWrite);
    for (uint32_t m = 0; m < 9; ++m) {
        const VideoCommand *write = nullptr;
        // Finds the write by its destination, byte 512 + 8 * m of the command buffer, so the order
        // of the writes in the stream does not matter.
        for (const VideoCommand &c : writes) {
            const kqgtest::StreamPatch *target = c.patchAt(1);
            if (target && target->handle == commandHandle && target->offset == 512 + 8 * m)
                write = &c;
        }
        if (!pictures[2 * m] && !pictures[2 * m + 1]) {
            EXPECT_EQ(write, nullptr) << "pair " << m;  // nothing to relocate
            continue;
        }
        ASSERT_NE(write, nullptr) << "pair " << m;
        for (uint32_t half = 0; half < 2; ++half) {
            const MM_ALLOCATION_EXC *a = pictures[2 * m + half];
            const kqgtest::StreamPatch *value = write->patchAt(2 + half);
            // In a half-filled pair the write exists, but the empty half must carry no patch.
            if (!a) {
                EXPECT_EQ(value, nullptr) << "pair " << m;
                continue;
            }
            ASSERT_NE(value, nullptr) << "pair " << m;
            EXPECT_EQ(value->handle, devtest::kernelHandle(*a)) << "pair " << m;
        }
    }

    // The picture's sync object: signalled with the next value, waited at the previous.
    const MM_ALLOCATION_EXC *own = pictures[0];
    const uint32_t syncId = own->gpuSyncId, waitHandle = own->waitHandle, count = own->useCount;
    // With a count of 4 before the picture, the count is now 5, the fence signals 5 and the wait
    // is for 4, the picture's previous use.
    EXPECT_EQ(count, useCount + 1);
    bool signalled = false;
    for (const VideoCommand &c : kqgtest::commandsOf(commands, VideoCommandKind::SyncFence))
        signalled |= c.id == syncId && c.value64 == useCount + 1u;
    EXPECT_TRUE(signalled);
    // Guards the subtraction below, which takes the most recent wait as this submission's.
    ASSERT_GT(kqg_emu_sync_wait_count(), 0u);
    kqg_emu_sync_wait wait{};
    ASSERT_EQ(kqg_emu_get_sync_wait(kqg_emu_sync_wait_count() - 1, &wait), 0);
    EXPECT_EQ(wait.handle, waitHandle);
    EXPECT_EQ(wait.value, useCount);
    EXPECT_TRUE(wait.signalled);
}

uint32_t H264StreamTest::entryOf(uint32_t surface)
{
    // A known surface keeps its number and a new one gets the next. Surfaces 3, 0, 3, 5 give 0, 1,
    // 0, 2, so the order of first calls decides the numbering.
    const auto found = std::find(entries_.begin(), entries_.end(), surface);
    if (found != entries_.end())
        return static_cast<uint32_t>(found - entries_.begin());
    entries_.push_back(surface);
    return static_cast<uint32_t>(entries_.size() - 1);
}

// The CnM list of the picture: its parameters byte for byte with the surfaces' entries,
// the planes and motion buffers of the surfaces, the scaling lists, the slices' size and
// the ring entry holding them.
void H264StreamTest::checkCnmPicture(const H264FeedPicture &picture,
                                     const std::vector<kqgtest::RecordedSubmission> &sent, uint32_t ringIndex)
{
    DUZ2DecodeDevice9_exc &d = *decoder_;
    const MM_ALLOCATION_EXC &entry = d.cnmBitstream[ringIndex];
    ASSERT_EQ(memcmp(kernelMemory(entry), picture.bitstream.data(), picture.bitstream.size()), 0);
    ASSERT_EQ(sent.size(), 1u);
    const CnmList l(sent[0]);

    uint8_t expected[sizeof(DXVA_PicParams_H264)];
    memcpy(expected, &picture.params, sizeof expected);
    // Byte 4 is CurrPic: the top bit stays and the surface number gives way to its entry. This is
    // also the picture's first entryOf call, ahead of the references, as the numbering requires.
    expected[4] = static_cast<uint8_t>((expected[4] & 0x80) | entryOf(picture.surface));
    std::vector<std::pair<uint32_t, uint32_t>> surfaces = {{picture.surface, entryOf(picture.surface)}};
    for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t ref = picture.params.RefFrameList[i].bPicEntry;
        if (ref == 0xFF)
            continue;
        const uint32_t e = entryOf(ref & 0x7F);
        // RefFrameList starts at byte 16; the long-term bit is kept. Unused entries are skipped
        // above and stay 0xFF in the expected bytes.
        expected[16 + i] = static_cast<uint8_t>((ref & 0x80) | e);
        surfaces.emplace_back(ref & 0x7F, e);
    }
    // These are the reserved bytes of the DXVA picture parameters, expected as zero whatever the
    // feeder put there.
    expected[10] = expected[11] = expected[175] = expected[227] = 0;
    // The first 228 bytes are compared as 57 words at consecutive registers; what follows them in
    // the structure is not compared.
    for (uint32_t b = 0; b < 0xE4; b += 4) {
        uint32_t word = 0;
        memcpy(&word, expected + b, 4);
        ASSERT_EQ(l.value(0x4D000 + b), word) << "byte " << b;
    }
    for (const auto &[surface, e] : surfaces) {
        // Registers are spaced by entry number, 12 bytes for planes and 4 for motion buffers:
        // entry 2 has 0x4D5E8 and 0x4D758. The plane belongs to the surface, while the motion
        // buffer is chosen by the entry.
        const kqgtest::StreamPatch *plane = l.patch(l.find(0x4D5D0 + 12 * e));
        const kqgtest::StreamPatch *motion = l.patch(l.find(0x4D750 + 4 * e));
        ASSERT_TRUE(plane && motion) << "surface " << surface;
        EXPECT_EQ(plane->handle, devtest::kernelHandle(*rmSubresourceAllocation(&target_->resource, surface)));
        EXPECT_EQ(motion->handle, devtest::kernelHandle(d.cnmContextH264->mvBuffers[e]));
    }
    const uint8_t *lists = reinterpret_cast<const uint8_t *>(&picture.lists);
    for (uint32_t b = 0; b < sizeof picture.lists; b += 4) {
        uint32_t word = 0;
        memcpy(&word, lists + b, 4);
        // The six 4x4 lists fill the first 96 bytes and the 8x8 lists the rest. The two register
        // ranges adjoin, since 0x4D440 + 96 is 0x4D4A0.
        EXPECT_EQ(l.value(b < 96 ? 0x4D440 + b : 0x4D4A0 + b - 96), word) << b;
    }
    // One size covers the slices of the whole picture, and the data address below is patched with
    // the ring entry's handle.
    EXPECT_EQ(l.value(0x4C1A8), picture.bitstream.size());
    const kqgtest::StreamPatch *data = l.patch(l.find(0x4C1AC));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->handle, devtest::kernelHandle(entry));
}

TEST_F(H264StreamTest, EachPictureReachesTheEngineAsTheParseSays)
{
    // The CnM argument keeps its default of false, so the pictures go through checkPicture.
    decodeEachStream(kH264Streams, decoder_, [&](const H264Stream &s) { decodeStream(s); });
}

TEST_F(H264StreamTest, OnTheCnMEngineEachPictureReachesTheEngineAsTheParseSays)
{
    // The same streams with the CnM engine switched on, checked by checkCnmPicture instead.
    decodeEachStream(kH264Streams, decoder_, [&](const H264Stream &s) { decodeStream(s, true); });
}

}  // namespace
}  // namespace decodetest
