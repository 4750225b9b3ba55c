// The VP8 VCP path on frames made by hand and on real IVF streams: the default
// probability tables against the format's values written here, the parameter block and
// its relocations, the probability-reload rule, the statistics, the frames the device
// refuses and the failures that end a frame. The stream cases compare what reaches the
// engine with the test's own reading of each frame's header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "platform/esc_icd_linux.h"
#include "support/ivf_reader.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

using kqgtest::RecordedSubmission;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

// Valid picture indices run from 0 to 3, so the refusal cases use this count itself as the first
// index out of range, and the stream tests cycle through the pictures modulo it.
constexpr uint32_t kVp8Surfaces = 4;
// Bit 31 of the state word alone decides: the inter-frame test sets all the other bits
// (0x7FFFFFFF) and still expects a reload.
constexpr uint32_t kStateValid = 0x80000000;
// The key-frame sub-block modes start at 2288 and take 900 bytes, so the tables end at 2288 + 900
// = 3188.
constexpr uint32_t kTableBytes = 3188;

// A frame of `size` bytes: a key frame (10 header bytes) or an inter frame (3).
struct Frame {
    DXVA_PicParams_VP8 pp{};
    std::vector<uint8_t> bits;

    // The buffer is rounded up to whole 128-byte units while dwFrameSize keeps the exact size:
    // 5000 bytes give a 5120-byte buffer whose last 120 bytes stay zero.
    Frame(uint32_t size, bool key, uint32_t width = 64, uint32_t height = 32) : bits((size + 127) / 128 * 128, 0)
    {
        // Dimensions are stored as macroblocks minus one, rounded up: 64x32 gives 3 and 1, 640x480
        // gives 39 and 29.
        pp.wFrameWidthInMBminus1 = static_cast<uint16_t>((width + 15) / 16 - 1);
        pp.wFrameHeightInMBminus1 = static_cast<uint16_t>((height + 15) / 16 - 1);
        pp.dwFrameSize = size;
        // The VP8 frame tag: bit 0 is clear for a key frame, bit 4 marks the frame as shown, and
        // the first partition's size starts at bit 5. Half the frame is claimed for that
        // partition, so 5000 bytes give 2500.
        pp.dwFrameTag = (key ? 0u : 1u) | 1u << 4 | (size / 2) << 5;
        // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats,
        // and a copy shifted by a few bytes would not compare equal.
        for (uint32_t i = 0; i < size; ++i)
            bits[i] = static_cast<uint8_t>(i * 7 + 1);
        // Both values are below kVp8Surfaces, so an unchanged frame passes the reference range
        // checks and a refusal case fails for its own change alone.
        pp.bRef1Index = pp.bRef2Index = pp.bRef3Index = key ? 0 : 1;
    }
};

// A test calls make() first. decode() then sets the target and references and runs the frame,
// while run() leaves both as they are, for tests that arrange them themselves. The engine's memory
// blocks do not exist until PrepareVP8Decode() or a first frame has made them, so block(),
// tables() and setState() have to come after one of these.
class Vp8VcpTest : public DecodeDeviceTest {
protected:
    void make(uint32_t width = 64, uint32_t height = 32)
    {
        decoder_ = decoder(KQ_ModeVP8_VLD, width, height);
        ASSERT_TRUE(decoder_);
        target_ = target(width, height, kVp8Surfaces);
        ASSERT_TRUE(target_);
    }

    // The frame into picture `index`, every reference surface the target.
    long decode(Frame &f, uint32_t index = 0, std::vector<RecordedSubmission> *sent = nullptr)
    {
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // has a result.
        EXPECT_EQ(setTarget(decoder_, target_, index), 0);
        EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        f.pp.bCurrPicIndex = static_cast<uint8_t>(index);
        return run(f, sent);
    }

    // The bitstream as a host block, or (inRing) as bytes the front end already wrote
    // into the ring entry.
    long run(Frame &f, std::vector<RecordedSubmission> *sent = nullptr, bool inRing = false)
    {
        // Taken before the call so that the list below holds this frame's submissions and none
        // from earlier frames.
        const size_t before = kqg_emu_submission_count();
        // The padded length is handed over, not dwFrameSize, so the two can be made wrong
        // separately in the refusal cases.
        const auto bytes = static_cast<uint32_t>(f.bits.size());
        const long status =
            execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &f.pp, sizeof f.pp),
                               inRing ? ringBitstream(bytes) : hostBuffer(D3DDDIFMT_BITSTREAMDATA, f.bits.data(), bytes)});
        // Replaced on every call, failed ones included, so a caller may reuse one vector and find
        // it empty when nothing was submitted.
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // Indexed in 32-bit words, whereas relocations are given in bytes: the relocation at byte 16
    // is word 4 here.
    uint32_t *block() const { return reinterpret_cast<uint32_t *>(kernelMemory(decoder_->vp8ParameterBlock)); }
    uint8_t *tables() const { return kernelMemory(decoder_->vp8ProbabilityTables); }
    void setState(uint32_t word13)
    {
        // Word 13 lies at byte 13 * 4 = 52 of the state.
        memcpy(kernelMemory(decoder_->vp8ProbabilityState) + 52, &word13, sizeof word13);
    }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

// The memory write the parameter block's relocation at `offset` became, or null.
const VideoCommand *blockWrite(const std::vector<VideoCommand> &commands, uint32_t blockHandle, uint32_t offset)
{
    // In a memory write, patch 1 is the place written and patch 2 the address stored there. The
    // result points into `commands`, so that vector must outlive it.
    for (const VideoCommand &c : commands) {
        const kqgtest::StreamPatch *target = c.kind == VideoCommandKind::MemoryWrite ? c.patchAt(1) : nullptr;
        if (target && target->handle == blockHandle && target->offset == offset)
            return &c;
    }
    return nullptr;
}

// The format's default tables, written here from the format's lists: the first bytes of
// each and where the engine reads it.
TEST(Vp8TablesTest, TheDefaultsAreTheFormatsValues)
{
    // The coefficient tables run by block type, band, context and 11 probabilities, so band 1 of
    // type 0 starts at 1 * 3 * 11 = 33. The key-frame sub-block modes hold 9 probabilities for
    // each above and left pair of 10 modes, which puts the last pair at 99 * 9 = 891.
    const struct {
        const unsigned char *table;
        uint32_t size;
        std::vector<uint8_t> first;
    } cases[] = {
        {pVP8_kf_ymodeProbsTable, Constant_VP8_kf_ymodeProbsTable_Size, {145, 156, 163, 128}},
        {pVP8_kf_UVmodeProbsTable, Constant_VP8_kf_UVmodeProbsTable_Size, {142, 114, 183}},
        {pVP8_ymodeProbsTable, Constant_VP8_ymodeProbsTable_Size, {112, 86, 140, 37}},
        {pVP8_UVmodeProbsTable, Constant_VP8_UVmodeProbsTable_Size, {162, 101, 204}},
        {pVP8_BmodeProbsTable, Constant_VP8_BmodeProbsTable_Size, {120, 90, 79, 133, 87, 85, 80, 111, 151}},
        {pVP8_MBSplitProbsTable, Constant_VP8_MBSplitProbsTable_Size, {110, 111, 150}},
        {pVP8_SubMVRefProb2Table, Constant_VP8_SubMVRefProb2Table_Size, {147, 136, 18, 106, 145, 1}},
        {pVP8_DefaultMVContextTable, Constant_VP8_DefaultMVContextTable_Size, {162, 128, 225, 146, 172}},
        {pVP8_MVContextUpdateProbsTable, Constant_VP8_MVContextUpdateProbsTable_Size, {237, 246, 253, 253, 254}},
        {pVP8_CoefBandsTable, Constant_VP8_CoefBandsTable_Size, {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7}},
        // Block type 0, band 1, context 0; and the update probabilities of band 0.
        {pVP8_DefaultCoefProbsTable + 33, 11, {253, 136, 254, 255, 228, 219, 128, 128, 128, 128, 128}},
        {pVP8_CoefUpdateProbsTable, 11, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
        // Above and left DC; above DC, left LD (the fifth mode); above HU, left HU.
        {pVP8_kf_BmodeProbsTable, 9, {231, 120, 48, 89, 115, 113, 120, 152, 112}},
        {pVP8_kf_BmodeProbsTable + 4 * 9, 9, {144, 71, 10, 38, 171, 213, 144, 34, 26}},
        {pVP8_kf_BmodeProbsTable + 891, 9, {112, 19, 12, 61, 195, 128, 48, 4, 24}},
    };
    for (const auto &c : cases) {
        // Fatal, since the next line would otherwise read past the end of a table that is too
        // short.
        ASSERT_GE(c.size, c.first.size());
        EXPECT_EQ(std::vector<uint8_t>(c.table, c.table + c.first.size()), c.first);
    }
    // The larger tables are checked above by a few rows, so their full sizes are pinned here: 4 *
    // 8 * 3 * 11 = 1056 for the coefficients and 10 * 10 * 9 = 900 for the key-frame modes.
    const uint32_t sizes[] = {Constant_VP8_DefaultCoefProbsTable_Size, Constant_VP8_CoefUpdateProbsTable_Size,
                              Constant_VP8_kf_BmodeProbsTable_Size, Constant_VP8_ModeContextsTable_Size};
    EXPECT_EQ(std::vector<uint32_t>(std::begin(sizes), std::end(sizes)), (std::vector<uint32_t>{1056, 1056, 900, 28}));
}

TEST_F(Vp8VcpTest, AKeyFrameGetsItsWordsAndAlwaysTheDefaultTables)
{
    make();
    Frame f(5000, true);
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    // Makes the blocks ahead of the frame, so that the state and the tables can be filled before
    // the decode looks at them.
    ASSERT_EQ(decoder_->PrepareVP8Decode(), 0u);
    setState(kStateValid);  // the engine's probabilities marked valid: a key frame reloads anyway
    // A fill value that shows which bytes the decode wrote; the spare byte at 83 must still hold
    // it afterwards.
    memset(tables(), 0xEE, kTableBytes);
    // Read before the decode, because the index may have moved on once the frame is submitted.
    const uint32_t ring = decoder_->bitstreamIndex;
    std::vector<RecordedSubmission> sent;
    ASSERT_EQ(decode(f, 2, &sent), 0);

    const uint32_t *w = block();
    EXPECT_EQ(w[0], f.pp.dwFrameTag);
    // The frame without its 10 header bytes: 5000 - 10.
    EXPECT_EQ(w[1], 4990u);
    EXPECT_EQ(w[2], 3u);
    EXPECT_EQ(w[3], 1u);
    EXPECT_EQ(w[260], 0u);
    // The 128 bytes from word 32 end at word 64, where the 256 bytes of the next table begin, so
    // together they fill words 32 to 127.
    EXPECT_EQ(memcmp(w + 32, ShaderCode_VP8VLD_SwitchTable, 128), 0);
    EXPECT_EQ(memcmp(w + 64, Constant_VP8_Dequantization_Table, 256), 0);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->vcpBitstream[ring]), f.bits.data(), 5000), 0);
    EXPECT_EQ(tables()[16], 145) << "kf_ymode at 16";
    // The same entry as in the table test: block type 0, band 1, context 0, whose first
    // probability is 253.
    EXPECT_EQ(tables()[176 + 33], 253) << "coefficients at 176";
    EXPECT_EQ(tables()[2288], 231) << "key-frame sub-block modes at 2288";
    EXPECT_EQ(tables()[84], 162) << "motion-vector contexts at 84";
    EXPECT_EQ(tables()[83], 0xEE) << "the spare byte after the sub-MV table";

    // The relocations: word 4 at the ring entry + 10, the pictures, the fence pairs.
    ASSERT_EQ(sent.size(), 1u);
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    const uint32_t handle = devtest::kernelHandle(decoder_->vp8ParameterBlock);
    // Offsets are bytes in the parameter block: 16, 24, 32 and 48 are words 4, 6, 8 and 12, and
    // the fence addresses at 512 and 1536 are words 128 and 384.
    const struct {
        uint32_t offset;
        uint32_t valueHandle;
        uint32_t valueOffset;
    } writes[] = {
        {16, devtest::kernelHandle(decoder_->vcpBitstream[ring]), 10},
        {24, devtest::kernelHandle(decoder_->vp8MotionVectors), 0},
        {32, devtest::kernelHandle(*rmSubresourceAllocation(&target_->resource, 2)), 0},
        {48, devtest::kernelHandle(decoder_->vp8Scratch), 0},
        {512, devtest::kernelHandle(decoder_->fenceRecord), 64},
        {1536, devtest::kernelHandle(decoder_->fenceRecord), 64},
    };
    for (const auto &c : writes) {
        SCOPED_TRACE(c.offset);
        const VideoCommand *write = blockWrite(commands, handle, c.offset);
        ASSERT_NE(write, nullptr);
        const kqgtest::StreamPatch *value = write->patchAt(2);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->handle, c.valueHandle);
        EXPECT_EQ(value->offset, c.valueOffset);
    }
    // Each value stands in the word after its fence address (128 and 384). The two pairs are 1024
    // bytes apart, the same distance as the two command entries checked below.
    EXPECT_EQ(w[129], w[385]);
    EXPECT_EQ(w[129], decoder_->vcpFenceCount) << "the frame's fence value";

    // The kick-off: the frame's bytes from 0, then the second entry's commands at 1024.
    const auto sliceData = kqgtest::commandsOf(commands, VideoCommandKind::SliceData);
    ASSERT_EQ(sliceData.size(), 1u);
    // The length counts 16-byte units, rounded up: 5000 bytes give 313.
    EXPECT_EQ(sliceData[0].value, (5000u + 15) / 16);
    ASSERT_NE(sliceData[0].patchAt(1), nullptr);
    // The slice data starts at the frame's first byte, header included, while word 4 of the block
    // points past the header.
    EXPECT_EQ(sliceData[0].patchAt(1)->offset, 0u);
    std::vector<uint32_t> commandOffsets;
    for (const VideoCommand &c : kqgtest::commandsOf(commands, VideoCommandKind::SliceCommand))
        for (const kqgtest::StreamPatch &p : c.patches)
            if (p.handle == handle)
                commandOffsets.push_back(p.offset);
    // The order matters in this comparison: the entry at 0 has to come before the one at 1024.
    EXPECT_EQ(commandOffsets, (std::vector<uint32_t>{0, 1024}));
}

TEST_F(Vp8VcpTest, AnInterFrameReloadsTheTablesOnlyWithoutTheEnginesMark)
{
    make();
    Frame key(400, true);
    // A first frame has to run so that the state and the tables exist before the loop writes to
    // them.
    ASSERT_EQ(decode(key, 0), 0);
    const struct {
        uint32_t state;
        bool reloaded;
    } cases[] = {{kStateValid, false}, {0, true}, {0x7FFFFFFF, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        setState(c.state);
        // Filled again for each case, or a reload in one case would still show in the next.
        memset(tables(), 0xEE, kTableBytes);
        Frame inter(300, false);
        ASSERT_EQ(decode(inter, 1), 0);
        // An inter frame has a 3-byte tag and no further header bytes: 300 - 3.
        EXPECT_EQ(block()[1], 297u);
        // Byte 16 is the first kf_ymode probability, 145 after a reload. Byte 0 is checked as
        // well, so a kept table shows the fill at its start and a reloaded one does not.
        EXPECT_EQ(tables()[0x10] == 145, c.reloaded);
        EXPECT_EQ(tables()[0] == 0xEE, !c.reloaded);
    }
}

TEST_F(Vp8VcpTest, A640x480FrameGetsItsSizeAndStatistics)
{
    make(640, 480);
    Frame f(2000, true, 640, 480);
    ASSERT_EQ(decode(f, 1), 0);
    EXPECT_EQ(block()[2], 39u);
    EXPECT_EQ(block()[3], 29u);
    ASSERT_NE(decoder_->statsSegment, nullptr);
    const VPM9_STATISTICS s = *decoder_->statsSegment;
    // The size is packed into one word, width in the low 13 bits and height in the 12 bits above
    // them.
    EXPECT_EQ(s.pictureSize & 0x1FFF, 640u);
    EXPECT_EQ(s.pictureSize >> 13 & 0xFFF, 480u);
    EXPECT_EQ(s.sliceCount, 1u);
    EXPECT_EQ(s.pictureFlags & 7, 3u);
    EXPECT_EQ(s.codec, 7u);
    EXPECT_EQ(s.engine, 2u);
    EXPECT_EQ(s.decodeMode, 2u);
}

TEST_F(Vp8VcpTest, ASecondFrameLeavesTheUnlistedWordsAndAbsentReferencesAreZero)
{
    make();
    Frame key(500, true);
    ASSERT_EQ(decode(key, 0), 0);
    uint32_t *w = block();
    // Several of these are neighbours of words the decode does write: 31 comes just before the
    // table at 32, 130 follows the first fence value, and 383 and 386 enclose the second pair. A
    // write one word too long would hit a mark.
    const uint32_t marks[] = {13, 20, 31, 130, 259, 261, 383, 386, 511};
    // Each mark carries its own index, 0xA5A5000D for word 13, so a value copied from another word
    // is noticed too.
    for (uint32_t m : marks)
        w[m] = 0xA5A50000 | m;
    Frame inter(300, false);
    ASSERT_EQ(decode(inter, 1), 0);
    for (uint32_t m : marks)
        EXPECT_EQ(w[m], 0xA5A50000 | m) << "word " << m;

    // Without reference surfaces (a key frame as the VA-API library hands it over) the
    // references are absent: no address, no relocation of a picture.
    ASSERT_EQ(setTarget(decoder_, target_, 2), 0);
    _DXVA_PicParams_Surface none[DUZ2_REF_SURFACES_DECODE] = {};
    _SETSURFACES set{decoder_, none};
    ASSERT_EQ(device()->SetCodecSurfaces(&set), 0);
    // Sent through run(), because decode() would make the target the reference surface again.
    Frame again(500, true);
    again.pp.bCurrPicIndex = 2;
    // Index 9 is past the target's 4 pictures, yet the frame is accepted: with no surface set
    // there is nothing to measure the index against. With surfaces set, the refusal test expects
    // such an index to fail.
    again.pp.bRef1Index = again.pp.bRef2Index = again.pp.bRef3Index = 9;
    ASSERT_EQ(run(again), 0);
    // Words 9 to 11 are the three references. The earlier inter frame ran with reference surfaces
    // set, so the zeros have to be written by this frame.
    EXPECT_EQ(w[9], 0u);
    EXPECT_EQ(w[10], 0u);
    EXPECT_EQ(w[11], 0u);
}

TEST_F(Vp8VcpTest, FramesTheDeviceCannotTakeAreRefusedWithNothingSubmitted)
{
    make();
    // Each case goes just past a limit. 120 means 121 macroblocks or 1936 pixels, and 68 means 69
    // or 1104. The ring entry holds 0x200000 bytes, exceeded by one byte in the frame size and by
    // one 128-byte unit in the bitstream.
    const struct {
        const char *name;
        void (*change)(Frame &);
    } cases[] = {
        {"wider than 1920", [](Frame &f) { f.pp.wFrameWidthInMBminus1 = 120; }},
        {"taller than 1088", [](Frame &f) { f.pp.wFrameHeightInMBminus1 = 68; }},
        {"a key frame shorter than its header", [](Frame &f) { f.pp.dwFrameSize = 9; }},
        {"an inter frame shorter than its tag", [](Frame &f) { f.pp.dwFrameTag |= 1; f.pp.dwFrameSize = 2; }},
        {"a frame larger than the ring entry", [](Frame &f) { f.pp.dwFrameSize = 0x200001; }},
        {"a bitstream larger than the ring entry", [](Frame &f) { f.bits.resize(0x200080); }},
        {"a current picture beyond the target", [](Frame &f) { f.pp.bCurrPicIndex = kVp8Surfaces; }},
        {"a first reference beyond its surface", [](Frame &f) { f.pp.bRef1Index = kVp8Surfaces; }},
        {"a third reference beyond its surface", [](Frame &f) { f.pp.bRef3Index = 200; }},
    };
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new, valid frame for each case, so that one change does not carry over into the next.
        Frame f(200, true);
        c.change(f);
        std::vector<RecordedSubmission> sent;
        EXPECT_EQ(run(f, &sent), kInvalid);
        EXPECT_TRUE(sent.empty());
    }
    // Copied to a local first, because EXPECT_EQ takes its arguments by reference and a packed
    // field cannot be bound to one.
    const uint64_t made = decoder_->vp8ParameterBlock.hAllocation;  // a packed record
    EXPECT_EQ(made, 0u) << "refused before any allocation";
}

// The failures are ordered by how far the frame gets: making the allocations, mapping the fence
// record, reading the probability state, and the submission itself. Each step relies on what the
// earlier ones left behind, so they cannot be reordered freely.
TEST_F(Vp8VcpTest, FailuresOfAllocationMappingAndKickOffEndTheFrame)
{
    make();
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
    Frame f(600, true);
    std::vector<RecordedSubmission> sent;
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xC0000017u, 1);
    // Cast to 32 bits because long has 64 on 64-bit Linux, where a code such as 0xC0000017 could
    // read as a positive number.
    EXPECT_LT(static_cast<int32_t>(run(f, &sent)), 0);
    EXPECT_TRUE(sent.empty());

    // The fence record cannot be mapped for its clearing: the frame ends, and the record
    // is made again with the next one.
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, 0xC0000017u, 1);
    EXPECT_EQ(run(f, &sent), kOutOfMemory);
    EXPECT_TRUE(sent.empty());
    const uint64_t made = decoder_->fenceRecord.hAllocation;  // a packed record
    EXPECT_EQ(made, 0u);
    // Makes the fence record again outside a run, so that the next injected lock failure falls on
    // the probability state and not on the clearing of the record.
    ASSERT_EQ(decoder_->PrepareVP8Decode(), 0u);

    // The probability state cannot be read (the bytes are in the ring already, the
    // state's mapping is the frame's first): the frame ends where it is.
    const uint32_t ring = decoder_->bitstreamIndex;
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, 0xC0000017u, 1);
    EXPECT_EQ(run(f, &sent, true), kOutOfMemory);
    EXPECT_TRUE(sent.empty());
    // The failed frame did not use up its ring entry.
    EXPECT_EQ(decoder_->bitstreamIndex, ring);

    // A frame that succeeds, to give the counter and ring index that the failed submission is
    // compared with.
    ASSERT_EQ(run(f), 0);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 0);
    const uint32_t useCount = own->useCount, entry = decoder_->bitstreamIndex;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(run(f), 0);
    const uint32_t after[2] = {own->useCount, decoder_->bitstreamIndex};  // packed records
    EXPECT_EQ(after[0], useCount) << "the sync counter is put back";
    EXPECT_EQ(after[1], entry);
}

// -----------------------------------------------------------------------------------
// Real streams

struct Stream {
    const char *name;
    // May be fewer than the file holds; decodeStream() requires at least this many.
    uint32_t frames;  // handed over, from the first
    uint32_t keys;    // key frames among them
    // Rounded up to whole macroblocks: 321x241 gives 21 and 16, and a height of 360 gives 23.
    uint32_t wMB, hMB;
};

const Stream kStreams[] = {
    {"vp8_352x288_multikey_sharp", 24, 3, 22, 18},
    {"vp8_321x241_odd", 6, 1, 21, 16},
    {"vp8_640x360_altref", 8, 1, 40, 23},
    {"vp8_1920x1072", 3, 1, 120, 67},
};

// Runs the hand-made fixture on whole streams: decodeStream() feeds the frames in order to one
// decoder and calls checkFrame() after each, while the parameter block still holds that frame's
// words.
class Vp8StreamTest : public Vp8VcpTest {
protected:
    void decodeStream(const Stream &s);
    void checkFrame(const std::vector<uint8_t> &bytes, const kqgtest::Vp8FrameHeader &header,
                    const std::vector<RecordedSubmission> &sent, uint32_t ring);
};

void Vp8StreamTest::decodeStream(const Stream &s)
{
    const kqgtest::IvfFile ivf =
        kqgtest::readIvf(std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + s.name + ".ivf");
    ASSERT_EQ(ivf.error, "");
    ASSERT_GE(ivf.frames.size(), s.frames);
    // The decoder and target take their size from the IVF header; the key frames' own dimensions
    // are compared with it below.
    make(ivf.width, ivf.height);
    uint32_t keys = 0;
    for (uint32_t i = 0; i < s.frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const std::vector<uint8_t> &bytes = ivf.frames[i];
        const kqgtest::Vp8FrameHeader header = kqgtest::readVp8FrameHeader(bytes);
        ASSERT_TRUE(header.valid);
        keys += header.key;
        // The frame as the VA-API library hands it over: whole 128-byte units.
        Frame f(static_cast<uint32_t>(bytes.size()), header.key, ivf.width, ivf.height);
        // Replaces the constructor's pattern with the real bytes. The buffer is at least as long,
        // since its size was rounded up from this one.
        memcpy(f.bits.data(), bytes.data(), bytes.size());
        // The real tag replaces the invented one, whose first partition size was simply half the
        // frame.
        f.pp.dwFrameTag = header.tag;
        // In VP8 only key frames carry their dimensions, so an inter frame has nothing to compare.
        if (header.key) {
            EXPECT_EQ(f.pp.wFrameWidthInMBminus1 + 1u, (header.width + 15) / 16);
            EXPECT_EQ(f.pp.wFrameHeightInMBminus1 + 1u, (header.height + 15) / 16);
        }
        // Before the first frame the state and tables have not been made yet, so there is nothing
        // to mark or fill.
        if (i > 0) {
            setState(kStateValid);  // as the engine leaves it
            memset(tables(), 0xEE, kTableBytes);
        }
        const uint32_t ring = decoder_->bitstreamIndex;
        std::vector<RecordedSubmission> sent;
        // Pictures are reused in turn, frame 5 going into picture 1, so a stream may be longer
        // than the target has surfaces.
        ASSERT_EQ(decode(f, i % kVp8Surfaces, &sent), 0);
        checkFrame(bytes, header, sent, ring);
        // A fatal assertion in checkFrame() returns from that function alone, so the loop has to
        // stop itself.
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(keys, s.keys);
    // The block still holds the last frame's words, here compared with the sizes written in the
    // stream list.
    const uint32_t *w = block();
    EXPECT_EQ(w[2] + 1, s.wMB);
    EXPECT_EQ(w[3] + 1, s.hMB);
}

void Vp8StreamTest::checkFrame(const std::vector<uint8_t> &bytes, const kqgtest::Vp8FrameHeader &header,
                               const std::vector<RecordedSubmission> &sent, uint32_t ring)
{
    const auto size = static_cast<uint32_t>(bytes.size());
    // The frame's real length is compared, without the zero padding up to the 128-byte unit.
    ASSERT_EQ(memcmp(kernelMemory(decoder_->vcpBitstream[ring]), bytes.data(), size), 0);
    const uint32_t *w = block();
    EXPECT_EQ(w[0], header.tag);
    EXPECT_EQ(w[1], size - (header.key ? 10 : 3));
    // The first partition follows the header bytes.
    EXPECT_LE(header.firstPartition, w[1]);
    // Byte 0 is zero after a reload and keeps the 0xEE fill otherwise, so one byte tells the two
    // apart.
    EXPECT_EQ(tables()[0] == 0, header.key) << "the tables are reloaded on key frames only";
    ASSERT_EQ(sent.size(), 1u);
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    const auto sliceData = kqgtest::commandsOf(commands, VideoCommandKind::SliceData);
    ASSERT_EQ(sliceData.size(), 1u);
    EXPECT_EQ(sliceData[0].value, (size + 15) / 16);
    const VideoCommand *entry = blockWrite(commands, devtest::kernelHandle(decoder_->vp8ParameterBlock), 16);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->patchAt(2), nullptr);
    // The engine's start address skips the same header bytes that word 1 leaves out of the length,
    // 10 or 3.
    EXPECT_EQ(entry->patchAt(2)->offset, header.key ? 10u : 3u);
}

TEST_F(Vp8StreamTest, EachFrameReachesTheEngineAsItsHeaderSays)
{
    for (const Stream &s : kStreams) {
        SCOPED_TRACE(s.name);
        decodeStream(s);
        if (HasFatalFailure())
            return;
        // Each stream gets its own decoder, and the next make() overwrites decoder_, so this one
        // has to be released first.
        destroyDecoder(decoder_);
    }
}

}  // namespace
}  // namespace decodetest
