// The VC-1 and WMV9 decode paths on pictures made by hand: the VCP command buffer of known
// pictures (the header, the first- and second-pass blocks, the fence write and the
// terminator, with the kick-off's table from the recorded submission), the flags word bit
// by bit, the routing of the post steps, the vector cut, the CnM register lists of both
// paths with the residual path's neighbour records against a plain reading of their word
// table, and the intensity-compensation rule against the standard's equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "decode/cnm_contexts.h"
#include "platform/esc_icd_linux.h"
#include "decode_fixture.h"
#include "h264_cnm_fixture.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

// Set in bBidirectionalAveragingMode. The residual and WMV9 pictures below that leave it out give
// their size in macroblocks minus one, those with it in pixels minus one, so the flag and the size
// fields have to be changed together.
constexpr uint8_t kAdvanced = 0x08;

// An allocation's address (its record is packed).
uint32_t gpu(const MM_ALLOCATION_EXC &allocation)
{
    // Returned by value on purpose: a field of a packed record cannot bind to the const references
    // that the gtest macros take. The unary plus seen in other expectations makes a temporary for
    // the same reason.
    return allocation.kernelWord;
}

// A picture of `count` slices 100 bytes apart in a 64x32 frame (pixels minus one).
struct Vc1Picture {
    // Value-initialised, so a field that a test does not set is zero. The expected words below
    // rely on that.
    DXVA_PictureParameters pp{};
    std::vector<DXVA_SliceInfo> slices;
    std::vector<uint8_t> bits;

    // With the default 400 bytes the last slice runs to the end of the bitstream, which gives the
    // size expectations their end value: slice 2 of three covers bytes 200 to 400.
    explicit Vc1Picture(uint32_t count = 1, uint32_t bytes = 400) : slices(count), bits(bytes)
    {
        // 64 x 32 pixels make 4 x 2 macroblocks, the grid behind the row, column and allocation
        // numbers in the tests.
        pp.wPicWidthInMBminus1 = 63;
        pp.wPicHeightInMBminus1 = 31;
        // 3 is a frame, 1 a top field and 2 a bottom field.
        pp.bPicStructure = 3;
        pp.bPicIntra = 1;
        pp.bBidirectionalAveragingMode = kAdvanced;
        // 0xFFFF stands for no reference. A test that wants one has to put an index below the
        // target's four pictures here.
        pp.wForwardRefPictureIndex = pp.wBackwardRefPictureIndex = 0xFFFF;
        // Because 7 is odd, the pattern runs through 256 different byte values before it repeats,
        // so a copy that starts at the wrong byte shows up in a memcmp.
        for (uint32_t i = 0; i < bytes; ++i)
            bits[i] = static_cast<uint8_t>(i * 7 + 1);
        // The bit offset counts from the slice's location and may span whole bytes: slice 2 has
        // location 200 and offset 19, so its data begins at byte 200 + 19 / 8 = 202, bit 3. The
        // cast wraps from slice 32 on, where 8 * 32 + 3 becomes 3.
        for (uint32_t i = 0; i < count; ++i) {
            slices[i].dwSliceDataLocation = 100 * i;
            slices[i].bStartCodeBitOffset = static_cast<uint8_t>(8 * i + 3);
        }
    }
    // The descriptors point into this object, so it has to outlive the execute and its vectors
    // must not be resized after the call. The decoder also writes through them: the CnM path
    // changes the size fields of pp in place.
    std::vector<DXVADDI_DECODEBUFFERDESC> buffers()
    {
        // The picture parameters come first. Callers that build their own list skip that entry
        // with begin() + 1 and would lose another buffer if the order changed. Without slices the
        // slice-control entry has size zero but still a valid pointer.
        return {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &pp, sizeof pp),
                hostBuffer(D3DDDIFMT_SLICECONTROLDATA, slices.empty() ? static_cast<void *>(&pp) : slices.data(),
                           static_cast<uint32_t>(slices.size() * sizeof(DXVA_SliceInfo))),
                hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits.data(), static_cast<uint32_t>(bits.size()))};
    }
};

class Vc1VcpTest : public DecodeDeviceTest {
protected:
    // Makes one 64 x 32 bitstream decoder and a target of four pictures, so index 4 is the first
    // one beyond the target.
    void SetUp() override
    {
        DecodeDeviceTest::SetUp();
        // An ASSERT or a skip in the base class leaves only the base function, so the state has to
        // be asked for here before a device is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        decoder_ = decoder(DXVADDI_ModeVC1_D, 64, 32);
        ASSERT_TRUE(decoder_);
        target_ = target(64, 32, 4);
        ASSERT_TRUE(target_);
    }

    // Decodes p into picture `index` and returns the execute's status for the caller to judge.
    // Decoded and deblocked index are set alike, so the output is not redirected. Tests that need
    // other indices have to call setTarget and execute themselves.
    long decode(Vc1Picture &p, uint32_t index = 0, std::vector<kqgtest::RecordedSubmission> *sent = nullptr)
    {
        EXPECT_EQ(setTarget(decoder_, target_, index), 0);
        EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        p.pp.wDecodedPictureIndex = p.pp.wDeblockedPictureIndex = static_cast<uint16_t>(index);
        // Taken before the execute, so that `sent` holds just what this picture submitted and
        // nothing of an earlier one.
        const size_t before = kqg_emu_submission_count();
        const long status = execute(decoder_, p.buffers());
        if (sent)
            *sent = kqgtest::submissionsSince(before);
        return status;
    }

    // Blocks are 1024 bytes, 256 words. Block 0 is the header; with m slices, blocks 1 to m are
    // the first pass, m + 1 to 2m the second and 2m + 1 the terminator. For three slices that is 1
    // to 3, 4 to 6 and 7. The pointer goes to the live buffer, which the next picture overwrites.
    const uint32_t *block(uint32_t i) const
    {
        return reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->vc1CommandBuffer)) + 256 * i;
    }

    // The kick-off's table as the submission carries it: per entry the slice data's
    // offset into the ring entry (none without data) and the command block's offset.
    struct Entry {
        // False for an entry whose command block came without slice data before it, as with the
        // terminator.
        bool data;
        uint32_t dataOffset, commandOffset;
    };
    // Rebuilds the table by pairing: a slice-data command is remembered until the slice-command
    // that follows, and that one closes the entry. A missing relocation is recorded as ~0u, which
    // matches none of the offsets the tests expect.
    static std::vector<Entry> table(const kqgtest::RecordedSubmission &s)
    {
        std::vector<Entry> entries;
        const auto commands = kqgtest::decodeVideoStream(s);
        bool data = false;
        uint32_t dataOffset = 0;
        for (const auto &c : commands) {
            if (c.kind == kqgtest::VideoCommandKind::SliceData) {
                data = true;
                dataOffset = c.patchAt(1) ? c.patchAt(1)->offset : ~0u;
            } else if (c.kind == kqgtest::VideoCommandKind::SliceCommand) {
                entries.push_back({data, data ? dataOffset : 0, c.patchAt(0) ? c.patchAt(0)->offset : ~0u});
                // Forgotten after use, otherwise the terminator's entry would inherit the slice
                // data of the last second-pass block.
                data = false;
            }
        }
        return entries;
    }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

// With m = 0 the terminator moves up to block 1 and the fence goes into the header block itself,
// since there is no second-pass block to carry it.
TEST_F(Vc1VcpTest, WithoutSlicesTheBufferIsHeaderFenceAndTerminator)
{
    Vc1Picture p(0);
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 0, &sent), 0);
    // The first picture of a device takes ring entry 0.
    EXPECT_EQ(block(0)[0], gpu(decoder_->vc1Bitstream[0]));
    EXPECT_EQ(block(0)[1], gpu(decoder_->vc1PictureWork));
    EXPECT_EQ(block(0)[5], gpu(decoder_->vc1MvBuffer)) << "an intra picture";
    EXPECT_EQ(block(0)[11], gpu(*rmSubresourceAllocation(&target_->resource, 0)));
    EXPECT_EQ(block(0)[9], 0u) << "no forward reference";
    EXPECT_EQ(block(0)[64], gpu(decoder_->fenceRecord) + 64) << "the fence write at byte 256";
    EXPECT_EQ(block(0)[65], decoder_->vcpFenceCount);
    EXPECT_EQ(block(1)[0], 0u);
    EXPECT_EQ(block(1)[1], 0xFFFFFFFFu) << "the terminator at byte 1024";
    ASSERT_EQ(sent.size(), 1u);
    const auto entries = table(sent[0]);
    // 2m + 1 entries with m = 0.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].data);
    EXPECT_EQ(entries[0].commandOffset, 1024u);
}

// Slice control is taken only from the execute that carries it: one without decodes as a
// picture without slices, whatever an earlier execute's records (now given back) held.
TEST_F(Vc1VcpTest, AnExecuteWithoutSlicesOfItsOwnHasNone)
{
    Vc1Picture p(2);
    ASSERT_EQ(decode(p), 0);
    // Swapping with an empty vector gives the storage back, which clear() need not do. A decoder
    // that still followed the pointers of the first execute would then read freed memory.
    std::vector<DXVA_SliceInfo>().swap(p.slices);
    std::vector<kqgtest::RecordedSubmission> sent;
    EXPECT_EQ(executeWithoutSlices(decoder_, &p.pp, sizeof p.pp, p.bits, &sent), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(table(sent[0]).size(), 1u) << "the terminator alone";
    EXPECT_EQ(block(1)[1], 0xFFFFFFFFu);
}

// With a single slice the first pass has no slice to describe, so its one block is a stub, while
// the second pass carries the slice. The first-pass and second-pass blocks still both get a table
// entry with the slice's location.
TEST_F(Vc1VcpTest, OneSliceHasAStubFirstPass)
{
    Vc1Picture p(1);
    // Location 20 and offset 0x13, which is 19 bits, put the start at byte 22, bit 3. A location
    // other than zero tells the location, 20 in the table, from the position, 22 in the block.
    p.slices[0].dwSliceDataLocation = 20;
    p.slices[0].bStartCodeBitOffset = 0x13;  // two bytes and bit 3
    p.pp.bPicOBMC = 0x9A;
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 1, &sent), 0);
    EXPECT_EQ(+target_->resource.videoInfo[1].rangeMapping, 0x9Au) << "the picture's range mapping";
    const uint32_t *stub = block(1);
    EXPECT_EQ(stub[2], 0u);
    EXPECT_EQ(stub[3], 0u);
    EXPECT_EQ(stub[0x30 / 4], 0u) << "lastFrameIdx[0] of the first picture";
    // Word 0x74 holds the block's own byte offset in the command buffer: 1024 for block 1 and 2048
    // for block 2.
    EXPECT_EQ(stub[0x74 / 4], 1024u);
    // Word 0x78 is all ones in the stub that ends the first pass. It is 1 in the second-pass block
    // here and 0 in the first-pass blocks that describe a slice.
    EXPECT_EQ(stub[0x78 / 4], 0xFFFFFFFFu);
    const uint32_t *second = block(2);
    EXPECT_EQ(second[2], 22u);
    // The size counts from the slice's location, not from its start position, plus one: 400 + 1 -
    // 20 = 381 above bit 8, and the bit within the byte, 3, below.
    EXPECT_EQ(second[3], (400u + 1 - 20) << 8 | 3);
    EXPECT_EQ(second[0x74 / 4], 2048u);
    EXPECT_EQ(second[0x78 / 4], 1u);
    // Height 32 in the low bits and width 64 from bit 12 on, both in pixels, although the
    // parameters give them minus one.
    EXPECT_EQ(second[0x14 / 4], (31u + 1) | (63u + 1) << 12 | 1u << 25);
    // Columns and rows divided by three, quotients in the low half and remainders in the high
    // half: 4 columns give 1 and 1, 2 rows give 0 and 2, so the word is 0x02010001.
    EXPECT_EQ(second[0x20 / 4], 4u / 3 | (2u / 3) << 8 | (4u % 3) << 16 | (2u % 3) << 24);
    EXPECT_EQ(second[0x3C / 4], gpu(*rmSubresourceAllocation(&target_->resource, 1)));
    EXPECT_EQ(block(2)[64], gpu(decoder_->fenceRecord) + 64) << "fence at 1024 * 2m + 256";
    EXPECT_EQ(block(3)[1], 0xFFFFFFFFu);
    // The ring entry holds the bytes from the first slice's position on.
    EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1Bitstream[0]), p.bits.data() + 22, 400 - 22), 0);
    ASSERT_EQ(sent.size(), 1u);
    const auto entries = table(sent[0]);
    // 2m + 1 with m = 1: the stub, the second-pass block and the terminator.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].dataOffset, 20u);
    EXPECT_EQ(entries[0].commandOffset, 1024u);
    EXPECT_EQ(entries[1].dataOffset, 20u);
    EXPECT_EQ(entries[1].commandOffset, 2048u);
    EXPECT_FALSE(entries[2].data);
    EXPECT_EQ(entries[2].commandOffset, 3072u);
}

// The first pass describes slices 1 and 2 and closes with a stub, the second pass describes slices
// 0 to 2. The terminator follows in block 7.
TEST_F(Vc1VcpTest, ThreeSlicesGetBothPassesInOrder)
{
    Vc1Picture p(3);
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 2, &sent), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint32_t *w = block(i + 1);
        // Block i + 1 describes slice i + 1, so `next` is that slice's location. `end` is where
        // the slice after it starts, or the end of the 400 bytes: 100 to 200 for i = 0 and 200 to
        // 400 for i = 1.
        const uint32_t next = 100 * (i + 1), end = i == 0 ? 200 : 400;
        EXPECT_EQ(w[1], i);
        // 100 + 11 / 8 = 101 for i = 0 and 200 + 19 / 8 = 202 for i = 1. The bit within the byte
        // stays 3 in both.
        EXPECT_EQ(w[2], next + (8 * (i + 1) + 3) / 8);
        EXPECT_EQ(w[3], (end + 1 - next) << 8 | 3);
        EXPECT_EQ(w[5], 32u);
        EXPECT_EQ(w[8], 3u << 10);
        EXPECT_EQ(w[0x34 / 4], 2u);
        EXPECT_EQ(w[0x78 / 4], 0u);
    }
    EXPECT_EQ(block(3)[0x78 / 4], 0xFFFFFFFFu);
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint32_t *w = block(4 + k);
        EXPECT_EQ(w[1], k);
        // The slice's location plus the whole bytes of its bit offset: (8 * k + 3) / 8 is k, so
        // the positions are 0, 101 and 202.
        EXPECT_EQ(w[2], 100 * k + k);
        EXPECT_EQ(w[0x74 / 4], 1024 * (4 + k));
    }
    // The fence goes into the last second-pass block, so it moves with the number of slices: block
    // 2m, here block 6.
    EXPECT_EQ(block(6)[64], gpu(decoder_->fenceRecord) + 64);
    EXPECT_EQ(block(7)[1], 0xFFFFFFFFu);
    ASSERT_EQ(sent.size(), 1u);
    const auto entries = table(sent[0]);
    ASSERT_EQ(entries.size(), 7u) << "2m + 1 entries";
    // Two first-pass slices, the stub with the last slice's location again, then the three
    // second-pass slices. The terminator, entry 6, has no data and is left out of the loop.
    const uint32_t locations[6] = {100, 200, 200, 0, 100, 200};
    for (uint32_t n = 0; n < 6; ++n) {
        EXPECT_EQ(entries[n].dataOffset, locations[n]) << n;
        EXPECT_EQ(entries[n].commandOffset, 1024 * (n + 1)) << n;
    }
}

// Pictures 0 and 1 are decoded first, so that the B picture in index 2 has a forward and a
// backward reference and the device has a previous picture to name.
TEST_F(Vc1VcpTest, BPicturesAndFieldsChangeTheirWords)
{
    Vc1Picture i(1);
    ASSERT_EQ(decode(i, 0), 0);
    Vc1Picture b(1);
    b.pp.bPicIntra = 0;
    b.pp.bPicBackwardPrediction = 1;
    b.pp.wForwardRefPictureIndex = 0;
    b.pp.wBackwardRefPictureIndex = 0x0100;  // only the low byte goes into the blocks
    b.pp.wBackwardRefPictureIndex = 1;
    ASSERT_EQ(decode(i, 1), 0);
    ASSERT_EQ(decode(b, 2), 0);
    // A B picture gets vc1MvScratch where intra pictures get vc1MvBuffer, in the header as well as
    // in the second-pass block.
    EXPECT_EQ(block(0)[5], gpu(decoder_->vc1MvScratch));
    EXPECT_EQ(block(2)[0x64 / 4], gpu(decoder_->vc1MvScratch));
    // Bits 20 to 22 of the flags word give the kind of picture: 2 for B here, 1 for the P picture
    // and 0 for the intra pictures of the flags test.
    EXPECT_EQ(block(2)[0x10 / 4] >> 20 & 7, 2u);
    EXPECT_EQ(block(0)[9], gpu(*rmSubresourceAllocation(&target_->resource, 0)));
    EXPECT_EQ(block(2)[0x60 / 4], 1u);
    EXPECT_EQ(block(1)[0x30 / 4], 1u) << "the previous picture's index";

    // The expected macroblock rows and the bottom-field bit for each structure: a frame of 32
    // lines has 2 rows, either field of it 1.
    const struct {
        uint8_t structure;
        uint32_t rows, bottom;
    } fields[] = {{3, 2, 0}, {1, 1, 0}, {2, 1, 1}};
    for (const auto &f : fields) {
        SCOPED_TRACE(int(f.structure));
        Vc1Picture p(1);
        p.pp.bPicStructure = f.structure;
        // Set for the bottom field alone, so bit 25, the second field, and bit 26, the bottom
        // field, are seen both clear and both set.
        p.pp.bSecondField = f.structure == 2;
        ASSERT_EQ(decode(p, 3), 0);
        EXPECT_EQ(block(2)[0x54 / 4], f.rows - 1);
        // Rows divided by three as in the frame case: the quotient is 0 for both heights, so the
        // remainder in the top byte, 2 or 1, tells them apart.
        EXPECT_EQ(block(2)[0x20 / 4] >> 8 & 0xFF, f.rows / 3);
        EXPECT_EQ(block(2)[0x20 / 4] >> 24, f.rows % 3);
        EXPECT_EQ(block(2)[0x18 / 4], f.bottom << 26 | uint32_t{p.pp.bSecondField} << 25);
    }
}

TEST_F(Vc1VcpTest, TheFirstPictureMakesTheAllocationsAndTheSecondNothing)
{
    Vc1Picture p(1);
    ASSERT_EQ(decode(p, 0), 0);
    const MM_ALLOCATION_EXC *made[] = {&decoder_->vc1MbInfo, &decoder_->vc1VlcTables, &decoder_->vc1MvBuffer,
                                       &decoder_->vc1MvScratch, &decoder_->vc1PictureWork,
                                       &decoder_->vc1CommandBuffer, &decoder_->vc1Microcode, &decoder_->vc1WorkB};
    for (const MM_ALLOCATION_EXC *a : made)
        EXPECT_NE(+a->hAllocation, 0u);
    // 8 macroblocks of 8 bytes are 64 bytes, which come out as 256.
    EXPECT_EQ(+decoder_->vc1MbInfo.size, 256u) << "4 x 2 macroblocks of 8 bytes, rounded";
    // The two tables end at byte 42208, and the next multiple of 256 is 42240. The motion-vector
    // table fills the last 35840 of those 42208 bytes and so starts at 6368.
    EXPECT_EQ(+decoder_->vc1VlcTables.size, 42240u);
    const uint8_t *tables = kernelMemory(decoder_->vc1VlcTables);
    EXPECT_EQ(memcmp(tables, Constant_VC1VLD_DCDifferentialTable_E2, 1536), 0);
    EXPECT_EQ(memcmp(tables + 42208 - 35840, Constant_VC1VLD_MotionVectorTable_E2, 35840), 0);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1SwitchTable), ShaderCode_VC1VLDPic_SwitchTable, 512), 0);
    // The count alone would miss an allocation that is freed and made again, so two handles are
    // compared as well.
    const uint64_t handles[2] = {decoder_->vc1MbInfo.hAllocation, decoder_->vc1WorkB.hAllocation};
    const size_t allocations = kqg_emu_allocation_count();
    ASSERT_EQ(decode(p, 1), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
    EXPECT_EQ(+decoder_->vc1MbInfo.hAllocation, handles[0]);
    EXPECT_EQ(+decoder_->vc1WorkB.hAllocation, handles[1]);
}

// Each source bit of the flags word lands on its own bit.
TEST_F(Vc1VcpTest, TheFlagsWordTakesEachSourceBit)
{
    // One source bit per case with the bit of word 4 where it has to appear. A target bit of 32
    // stands for a source bit that must not show in the word.
    const struct {
        uint8_t DXVA_PictureParameters::*field;
        uint32_t bit;
        uint32_t word;
    } cases[] = {
        {&DXVA_PictureParameters::bPicDeblocked, 6, 0},
        {&DXVA_PictureParameters::bPicOverflowBlocks, 6, 1},
        {&DXVA_PictureParameters::bPicOverflowBlocks, 7, 2},
        {&DXVA_PictureParameters::bPicSpatialResid8, 1, 3},
        {&DXVA_PictureParameters::bPicSpatialResid8, 2, 4},
        {&DXVA_PictureParameters::bPicDeblockConfined, 5, 5},
        {&DXVA_PictureParameters::bPicDeblockConfined, 7, 6},
        {&DXVA_PictureParameters::bPicDeblockConfined, 6, 7},
        {&DXVA_PictureParameters::bPicSpatialResid8, 7, 8},
        {&DXVA_PictureParameters::bPicSpatialResid8, 6, 9},
        {&DXVA_PictureParameters::bPicDeblockConfined, 4, 10},
        {&DXVA_PictureParameters::bPicDeblockConfined, 3, 11},
        {&DXVA_PictureParameters::bPicDeblockConfined, 0, 12},
        {&DXVA_PictureParameters::bPicSpatialResid8, 3, 13},
        {&DXVA_PictureParameters::bPicDeblockConfined, 1, 14},
        {&DXVA_PictureParameters::bPicSpatialResid8, 0, 15},
        {&DXVA_PictureParameters::bPicOverflowBlocks, 0, 16},
        {&DXVA_PictureParameters::bPicOverflowBlocks, 1, 17},
        {&DXVA_PictureParameters::bPicOverflowBlocks, 2, 18},
        {&DXVA_PictureParameters::bPicOverflowBlocks, 5, 19},
        {&DXVA_PictureParameters::bPicOverflowBlocks, 4, 23},
        {&DXVA_PictureParameters::bPicSpatialResid8, 4, 30},
        {&DXVA_PictureParameters::bPicSpatialResid8, 5, 31},
        {&DXVA_PictureParameters::bPicDeblockConfined, 2, 32},  // read by nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        Vc1Picture p(1);
        // An intra picture without the profile flag has a flags word of zero, so the bit set on
        // the next line is the sole one expected and a stray bit fails the comparison.
        p.pp.bBidirectionalAveragingMode = 0;
        p.pp.*c.field = static_cast<uint8_t>(1u << c.bit);
        ASSERT_EQ(decode(p, 0), 0);
        // The branch also keeps the shift below 32, since shifting a 32-bit value by 32 is
        // undefined.
        EXPECT_EQ(block(2)[4], c.word < 32 ? 1u << c.word : 0u);
    }
    Vc1Picture p(1);
    p.pp.bPicIntra = 0;  // a P picture of the advanced profile
    ASSERT_EQ(decode(p, 0), 0);
    // The P kind, 1, at bit 20, and 3 at bit 24 for the advanced profile, two fields the cases
    // above keep at zero.
    EXPECT_EQ(block(2)[4], 1u << 20 | 3u << 24);
}

// The decode step, then the in-loop step when deblocking data came, the routing's end
// while the in-loop filter waits for it, the step after the loop; a failed decode step's
// status stays.
TEST_F(Vc1VcpTest, TheRoutingOfTheStepsKeepsAFailedDecode)
{
    // The refused pictures are the telling cases: a post step follows the failed decode, and its
    // own success must not replace the status. The two cases without a usable decode step return
    // zero and submit nothing.
    const struct {
        const char *name;
        bool bitstream, residual, deblocking;
        uint8_t deblocked;
        bool validPicture;
        long status;
        bool submitted;
    } cases[] = {
        {"bitstream", true, false, false, 0, true, 0, true},
        {"bitstream, in-loop with its data", true, false, true, 0x02, true, 0, true},
        {"bitstream, after the loop", true, false, false, 0x20, true, 0, true},
        {"a refused picture, after the loop", true, false, false, 0x24, false, kInvalid, false},
        {"a refused picture, in-loop with its data", true, false, true, 0x02, false, kInvalid, false},
        {"residual without a CnM context", false, true, false, 0x04, true, 0, false},
        {"nothing to decode, waiting for deblocking data", false, false, false, 0x06, true, 0, false},
    };
    uint8_t deblocking[64] = {};
    uint8_t residual[64] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vc1Picture p(1);
        p.pp.bPicIntra = 0;
        p.pp.bPicDeblocked = c.deblocked;
        EXPECT_EQ(setTarget(decoder_, target_, 0), 0);
        EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        // Index 9 lies beyond the target's four pictures, which makes the decode step itself fail
        // while the buffers stay well formed.
        p.pp.wDecodedPictureIndex = c.validPicture ? 0 : 9;
        std::vector<DXVADDI_DECODEBUFFERDESC> list = {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp)};
        if (c.bitstream) {
            // The picture's own parameters are already in the list, so its first descriptor is
            // skipped.
            const auto all = p.buffers();
            list.insert(list.end(), all.begin() + 1, all.end());
        }
        if (c.residual)
            list.push_back(hostBuffer(D3DDDIFMT_RESIDUALDIFFERENCEDATA, residual, sizeof residual));
        if (c.deblocking)
            list.push_back(hostBuffer(D3DDDIFMT_DEBLOCKINGDATA, deblocking, sizeof deblocking));
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(execute(decoder_, list), c.status);
        // Compared as a yes or no, because the number of submissions is not what the routing
        // decides here.
        EXPECT_EQ(kqg_emu_submission_count() > before, c.submitted);
    }
}

TEST_F(Vc1VcpTest, PicturesTheDeviceCannotTakeAreRefusedWithNothingSubmitted)
{
    // The changes start from two slices at 0 and 100 in 400 bytes. Location 401 lies past the
    // bitstream, and moving slice 0 to 150 puts it behind slice 1. The 256 slices share location
    // 0, since 100 bytes apart they would leave the bitstream and be refused for that instead.
    const struct {
        const char *name;
        void (*change)(Vc1Picture &);
    } cases[] = {
        {"256 slices", [](Vc1Picture &p) { p = Vc1Picture(256); for (auto &s : p.slices) s.dwSliceDataLocation = 0; }},
        {"a slice beyond the bitstream", [](Vc1Picture &p) { p.slices[1].dwSliceDataLocation = 401; }},
        {"slices out of order", [](Vc1Picture &p) { p.slices[0].dwSliceDataLocation = 150; }},
        {"a current picture beyond the target", [](Vc1Picture &p) { p.pp.wDecodedPictureIndex = 4; }},
        {"a forward reference beyond its surface", [](Vc1Picture &p) { p.pp.wForwardRefPictureIndex = 7; }},
        {"a backward reference beyond its surface", [](Vc1Picture &p) { p.pp.wBackwardRefPictureIndex = 4; }},
        {"a bitstream larger than the ring entry", [](Vc1Picture &p) { p.bits.resize(0x400001); }},
        {"a grid beyond the first picture's", [](Vc1Picture &p) { p.pp.wPicWidthInMBminus1 = 1279; }},
    };
    // A picture that decodes comes first: its 64 x 32 grid sizes the allocations that the last
    // case then exceeds, and its decode() call registers the target for references.
    Vc1Picture first(2);
    ASSERT_EQ(decode(first, 0), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vc1Picture p(2);
        c.change(p);
        EXPECT_EQ(setTarget(decoder_, target_, 0), 0);
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(execute(decoder_, p.buffers()), kInvalid);
        EXPECT_EQ(kqg_emu_submission_count(), before);
    }
    // A bitstream type without a CnM context: nothing to decode a bitstream with.
    DUZ2DecodeDevice9_exc *idct = decoder(DXVADDI_ModeVC1_C, 64, 32);
    ASSERT_TRUE(idct && !idct->cnmContextVc1);
    ASSERT_EQ(setTarget(idct, target_, 0), 0);
    Vc1Picture p(1);
    EXPECT_EQ(execute(idct, p.buffers()), kInvalid);
}

TEST_F(Vc1VcpTest, FailuresOfTheAllocationsAndTheKickOffAreThePicturesStatus)
{
    Vc1Picture p(1);
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    // The third allocation, vc1WorkC, whose failure the order of creation goes past.
    ASSERT_EQ(decoder_->memMan.CreateAllocation(&decoder_->fenceRecord, 1024, MM_POOL_LOCAL), 0u);
    // With the fence record and this one made by hand, the single failure injected next falls on
    // the first allocation the picture itself asks for.
    ASSERT_EQ(decoder_->memMan.CreateAllocation(&decoder_->perfCounters, 1024, MM_POOL_LOCAL), 0u);
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xC0000017u, 1);
    std::vector<kqgtest::RecordedSubmission> sent;
    // The cast looks at the sign in 32 bits: a failure status has its top bit set, but a 64-bit
    // long can hold it as a positive number.
    EXPECT_LT(static_cast<int32_t>(decode(p, 0, &sent)), 0);
    EXPECT_TRUE(sent.empty());

    // The same picture decodes once the failure is used up, so what the first attempt left behind
    // does not stand in the way. It also makes the allocations, leaving the kick-off as the next
    // thing that can fail.
    ASSERT_EQ(decode(p), 0);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 0);
    // Both values are read before the failing kick-off. A picture that was not submitted must
    // neither count as a use of its surface nor take a ring entry.
    const uint32_t useCount = own->useCount, ring = decoder_->bitstreamIndex;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    EXPECT_NE(decode(p), 0);
    // Copied first, as the gtest macros cannot take references to packed fields.
    const uint32_t after[2] = {own->useCount, decoder_->bitstreamIndex};
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], ring);
}

// Both decoders write into the same target, so a previous-picture index kept per target or
// globally would show up: the other decoder's picture 3 comes between this one's pictures 2 and 1.
TEST_F(Vc1VcpTest, TwoDecodersKeepTheirOwnPreviousPicture)
{
    DUZ2DecodeDevice9_exc *other = decoder(DXVADDI_ModeVC1_D, 64, 32);
    ASSERT_TRUE(other);
    Vc1Picture p(1);
    ASSERT_EQ(decode(p, 2), 0);
    ASSERT_EQ(setTarget(other, target_, 3), 0);
    p.pp.wDecodedPictureIndex = p.pp.wDeblockedPictureIndex = 3;
    ASSERT_EQ(execute(other, p.buffers()), 0);
    ASSERT_EQ(decode(p, 1), 0);
    // This decoder's own last picture was 2. The value 3 would be the other decoder's.
    EXPECT_EQ(block(1)[0x30 / 4], 2u);
}

// In save mode with frame 5, the pictures 0 to 5 are submitted, picture 5 is written to the file,
// and later ones return success without a submission.
TEST_F(Vc1VcpTest, TheVectorCutSavesItsPictureAndSkipsTheLaterOnes)
{
    // The four pictures of the fixture's target are too few for saving, as the second half of the
    // test shows, so this part gets a target of 25.
    D3D9DRV_RESOURCE *large = target(64, 32, 25);
    ASSERT_TRUE(large);
    decoder_->vectorCutCodec = VPM9_DECODE_VC1_VLD;
    decoder_->vectorCutMode = VPM9_VECTOR_CUT_SAVE;
    decoder_->vectorCutFrame = 5;
    // The test opens this exact string, in which the number is the frame's. On Linux the
    // backslashes are ordinary characters, so it names a single file in the working directory.
    const std::string file = "c:\\kqdxvaDump\\VectorCut\\VectroCutDump__5.bin";
    // A file left by an earlier run would make the check for pictures 0 to 4 fail.
    remove(file.c_str());
    for (uint32_t n = 0; n < 7; ++n) {
        SCOPED_TRACE(n);
        Vc1Picture p(1);
        ASSERT_EQ(setTarget(decoder_, large, n), 0);
        p.pp.wDecodedPictureIndex = p.pp.wDeblockedPictureIndex = static_cast<uint16_t>(n);
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(execute(decoder_, p.buffers()), 0);
        EXPECT_EQ(kqg_emu_submission_count() > before, n <= 5);
        FILE *saved = fopen(file.c_str(), "rb");
        // The file appears with picture 5 and is still there for picture 6.
        EXPECT_EQ(saved != nullptr, n >= 5);
        if (saved)
            fclose(saved);
    }
    remove(file.c_str());
    // A render target that cannot hold the saved pictures.
    decoder_->vectorCutFrame = decoder_->dumpFrameCount;
    // The cut is set to the coming frame, so this picture would be the one to save. The small
    // target has it refused before a submission or a file is made.
    Vc1Picture p(1);
    ASSERT_EQ(setTarget(decoder_, target_, 0), 0);
    const size_t before = kqg_emu_submission_count();
    EXPECT_EQ(execute(decoder_, p.buffers()), kInvalid);
    EXPECT_EQ(kqg_emu_submission_count(), before);
    FILE *saved = fopen(file.c_str(), "rb");
    EXPECT_EQ(saved, nullptr);
    if (saved)
        fclose(saved);
}

// -----------------------------------------------------------------------------------
// The CnM engine

class Vc1CnmTest : public DecodeDeviceTest {
protected:
    void SetUp() override
    {
        DecodeDeviceTest::SetUp();
    }

    // The ASSERTs leave just this helper. A caller that goes on in spite of a failure works with
    // null pointers unless it asks HasFatalFailure().
    void make(const KQG_GUID &mode, uint32_t width, uint32_t height, bool tiled = true)
    {
        // Has to come before the decoder is made: the context is expected on the device as soon as
        // it exists.
        kqg_emu_set_hyper_decode(1, 1);
        decoder_ = decoder(mode, width, height);
        ASSERT_TRUE(decoder_ && decoder_->cnmContextVc1);
        target_ = create(kNV12, kVideo | kDecodeRenderTarget, width, height, 4, tiled);
        ASSERT_TRUE(target_);
    }

    // The picture's execute (its own buffers, or the parameters and `others`): its
    // status and what it submitted.
    std::vector<kqgtest::RecordedSubmission> send(Vc1Picture &p, uint32_t index, long expected,
                                                  std::vector<DXVADDI_DECODEBUFFERDESC> others)
    {
        // Unlike the VCP fixture's decode(), this leaves wDeblockedPictureIndex as the test set
        // it, zero by default, because that index can redirect the output.
        EXPECT_EQ(setTarget(decoder_, target_, index), 0);
        EXPECT_EQ(useTargetForReferences(decoder_, target_), 0);
        p.pp.wDecodedPictureIndex = static_cast<uint16_t>(index);
        const size_t before = kqg_emu_submission_count();
        // An empty `others` means the picture's own three buffers. A list that is given must leave
        // out the parameters, which are put in front of it below.
        auto list = others.empty() ? p.buffers() : others;
        if (!others.empty())
            list.insert(list.begin(), hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp));
        EXPECT_EQ(execute(decoder_, list), expected);
        return kqgtest::submissionsSince(before);
    }
    // The list of a picture that must decode.
    CnmList decode(Vc1Picture &p, uint32_t index, std::vector<DXVADDI_DECODEBUFFERDESC> others = {})
    {
        const auto sent = send(p, index, 0, others);
        EXPECT_EQ(sent.size(), 1u);
        // A picture that sent nothing has already failed the expectation above. Some recorded list
        // is returned so that the caller has an object to read.
        return sent.empty() ? CnmList(kqgtest::recordedSubmission(0)) : CnmList(sent.back());
    }
    // A refusal means both the invalid status and no submission.
    void refuse(Vc1Picture &p, uint32_t index, std::vector<DXVADDI_DECODEBUFFERDESC> others = {})
    {
        EXPECT_TRUE(send(p, index, kInvalid, others).empty());
    }

    DUZ2DecodeDevice9_exc *decoder_ = nullptr;
    D3D9DRV_RESOURCE *target_ = nullptr;
};

// The conversion reorders the eight bits of a byte, so 0xFF stays 0xFF. Mode 2 swaps neighbouring
// output bits against the other modes: input bit 0 goes to bit 4 instead of bit 5, input bit 7 to
// bit 3 instead of bit 2. Mode 3 behaves like 0.
TEST_F(Vc1CnmTest, TheEdgeConversionMovesBitsByFieldMode)
{
    const struct {
        uint8_t in;
        uint32_t mode;
        uint8_t out;
    } cases[] = {{0x01, 0, 0x20}, {0x01, 2, 0x10}, {0x80, 0, 0x04}, {0x80, 2, 0x08},
                 {0x01, 3, 0x20}, {0xFF, 2, 0xFF}, {0x02, 0, 0x10}, {0x02, 2, 0x20}};
    for (const auto &c : cases)
        EXPECT_EQ(DUZ2DecodeDevice9_exc::DeBlockEdgeConversion(c.in, c.mode), c.out)
            << int(c.in) << " mode " << c.mode;
}

TEST_F(Vc1CnmTest, ASimpleProfilePictureReachesTheEngineInMacroblocks)
{
    for (bool tiled : {true, false}) {
        SCOPED_TRACE(tiled);
        make(DXVADDI_ModeVC1_D, 176, 144, tiled);
        Vc1Picture p(1);
        p.pp.bBidirectionalAveragingMode = 0x80;
        // 176 x 144 pixels are 11 x 9 macroblocks. The decoder writes 10 and 8 back into the
        // caller's parameters, and the register below carries the same two numbers.
        p.pp.wPicWidthInMBminus1 = 175;
        p.pp.wPicHeightInMBminus1 = 143;
        const CnmList list = decode(p, 0);
        EXPECT_EQ(p.pp.wPicWidthInMBminus1, 10);
        EXPECT_EQ(p.pp.wPicHeightInMBminus1, 8);
        EXPECT_EQ(list.value(0x4C1B8), tiled ? 176u : 192u);
        EXPECT_EQ(list.value(0x4D008), 8u << 16 | 10u) << "the converted sizes";
        EXPECT_EQ(list.value(0x4C028), 14250000u);
        EXPECT_EQ(list.value(0x4C178), 0u);
        EXPECT_EQ(list.value(0x4C16C), 1u);
        EXPECT_EQ(list.at(0), std::make_pair(0x4C1BCu, 0x100u)) << "the context's first list";
        // The register is written once by the list that sets up the context and once by the
        // picture. The context's list comes with the first picture of a device, hence a new device
        // for each tiling.
        EXPECT_EQ(list.count(0x4C1BC), 2u) << "and the intra picture's own";
        if (HasFatalFailure())
            return;
        // The next round makes a device of its own and overwrites the pointer.
        destroyDecoder(decoder_);
    }
}

// Both pictures go to one 1280 x 720 device, so the second value shows that the time-out follows
// the picture and not the device: 720 x 480 gets half of what 1280 x 720 gets.
TEST_F(Vc1CnmTest, TheTimeOutFollowsThePictureSize)
{
    make(DXVADDI_ModeVC1_D, 1280, 720);
    Vc1Picture p(1);
    p.pp.wPicWidthInMBminus1 = 1279;
    p.pp.wPicHeightInMBminus1 = 719;
    EXPECT_EQ(decode(p, 0).value(0x4C028), 28500000u);
    Vc1Picture q(1);
    q.pp.bBidirectionalAveragingMode = 0x84;
    q.pp.wPicWidthInMBminus1 = 719;
    q.pp.wPicHeightInMBminus1 = 479;
    EXPECT_EQ(decode(q, 1).value(0x4C028), 14250000u);
}

// The slot map carries the redirection from one picture to the next: picture 0 is written into
// picture 2, and a later picture that names 0 as its reference has to read picture 2.
TEST_F(Vc1CnmTest, ADeblockedIndexRedirectsTheOutputAndLaterReferences)
{
    make(DXVADDI_ModeVC1_D, 64, 32);
    Vc1Picture p(1);
    p.pp.bBidirectionalAveragingMode = 0x80;
    p.pp.wDeblockedPictureIndex = 2;
    const CnmList first = decode(p, 0);
    const uint32_t picture2 = gpu(*rmSubresourceAllocation(&target_->resource, 2));
    EXPECT_EQ(decoder_->cnmContextVc1->outputSlotMap[0], 2);
    // Three registers, 12 bytes, belong to each picture index. This looks up the entry of picture
    // 0.
    const size_t y = first.find(0x4D5D0 + 12 * 0);
    // Checked with ASSERT, as at() below must not be reached with a position past the end of the
    // list.
    ASSERT_LT(y, first.size());
    EXPECT_EQ(first.at(y).second, picture2) << "picture 0 is written into picture 2";
    EXPECT_EQ(first.value(0x4D5D0 + 12 * 2), picture2);
    Vc1Picture q(1);
    q.pp.bBidirectionalAveragingMode = 0x80;
    q.pp.bPicIntra = 0;
    q.pp.wForwardRefPictureIndex = 0;
    q.pp.wDeblockedPictureIndex = 1;
    const CnmList second = decode(q, 1);
    // The low half of the register gives the slot of the forward reference, and that slot's
    // address registers show which surface is really read.
    const uint32_t reference = second.value(0x4D004) & 0xFFFF;
    EXPECT_EQ(second.value(0x4D5D0 + 12 * reference), picture2) << "the reference reads picture 2";
    // With the filter on (bit 2), the picture stays where it is.
    Vc1Picture r(1);
    r.pp.bBidirectionalAveragingMode = 0x80;
    r.pp.bPicDeblocked = 0x04;
    r.pp.wDeblockedPictureIndex = 3;
    decode(r, 2);
    // Slot 2 maps to itself although the deblocked index was 3.
    EXPECT_EQ(decoder_->cnmContextVc1->outputSlotMap[2], 2);
}

TEST_F(Vc1CnmTest, RangeMappedOutputGoesToTheAuxiliaryPictureWithoutItsDump)
{
    make(DXVADDI_ModeVC1_D, 64, 32);
    // Switched on for this one decode and off again right after it, so that later pictures write
    // no dump files.
    server()->options.KQGDW_Enable_CnM_Dump = 1;
    Vc1Picture p(1);
    p.pp.bPicOBMC = 0x88;
    p.pp.wDeblockedPictureIndex = 0;
    // A file from an earlier run would look like a dump of this picture.
    remove("YUV//000.nv12t");
    const CnmList list = decode(p, 0);
    server()->options.KQGDW_Enable_CnM_Dump = 0;
    const MM_ALLOCATION_EXC &aux = decoder_->cnmContextVc1->auxOutputPicture;
    ASSERT_NE(+aux.hAllocation, 0u);
    // The three output registers must all name the auxiliary picture instead of the target.
    EXPECT_EQ(list.value(0x4D6CC), gpu(aux));
    EXPECT_EQ(list.value(0x4D6D0), gpu(aux));  // tiled: one address
    EXPECT_EQ(list.value(0x4D6D4), gpu(aux));
    FILE *image = fopen("YUV//000.nv12t", "rb");
    EXPECT_EQ(image, nullptr) << "no image dump";
    if (image)
        fclose(image);
    // The buffers' dump: the parameters as text, one line per field in layout order.
    std::ifstream text("000_pic_param.txt", std::ios::binary);
    const std::string lines{std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>()};
    EXPECT_EQ(lines.rfind("wDecodedPictureIndex = 0\r\nwDeblockedPictureIndex = 0\r\n", 0), 0u);
    // 0x88 in decimal.
    EXPECT_NE(lines.find("bPicOBMC = 136\r\n"), std::string::npos);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 36);
    // 35 is the length of the expected tail: 2 + 27 + 4 + 2 characters. The leading line break
    // makes sure the field name starts its line.
    EXPECT_EQ(lines.substr(lines.size() - 35), "\r\nbBitstreamConcealmentMethod = 0\r\n");
    for (const char *name : {"000_pic_param.bin", "000_pic_param.txt", "000_slice_param.bin", "000_slice_data.bin"})
        remove(name);
}

TEST_F(Vc1CnmTest, PictureIndicesTheRegistersCannotHoldAreRefused)
{
    make(DXVADDI_ModeVC1_D, 64, 32);
    // An index below 32 that the four-picture target lacks is refused, as is a deblocked index of
    // 32. The bitstream case has 2049 bytes, one more than the device's 64 x 32 pixels.
    const struct {
        const char *name;
        void (*change)(Vc1Picture &);
    } cases[] = {
        {"a deblocked picture beyond the target", [](Vc1Picture &p) { p.pp.wDeblockedPictureIndex = 4; }},
        {"a deblocked picture of 32", [](Vc1Picture &p) { p.pp.wDeblockedPictureIndex = 32; }},
        {"a forward reference beyond its surface",
         [](Vc1Picture &p) { p.pp.bPicIntra = 0; p.pp.wForwardRefPictureIndex = 5; }},
        {"a bitstream larger than the ring entry", [](Vc1Picture &p) { p.bits.resize(64 * 32 + 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vc1Picture p(1);
        c.change(p);
        refuse(p, 0);
    }
    // An index of 40 is not refused like 5 in the cases above. It counts as no reference, and the
    // reference register becomes all ones.
    Vc1Picture far(1);
    far.pp.bPicIntra = 0;
    far.pp.wForwardRefPictureIndex = 40;  // absent
    const CnmList list = decode(far, 0);
    EXPECT_EQ(list.value(0x4D004), 0xFFFFFFFFu);
}

// The first picture makes the allocations, so that the injected failure meets the kick-off of the
// second. That one goes to picture 1, whose decoded mark is still clear.
TEST_F(Vc1CnmTest, ARefusedKickOffIsThePicturesStatus)
{
    make(DXVADDI_ModeVC1_D, 64, 32);
    Vc1Picture p(1);
    decode(p, 0);
    const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&target_->resource, 1);
    const uint32_t useCount = own->useCount, ring = decoder_->bitstreamIndex;
    kqg_emu_fail_escape(ICD_ESC_RENDER, 0xC000000D, 1);
    p.pp.wDecodedPictureIndex = p.pp.wDeblockedPictureIndex = 1;
    ASSERT_EQ(setTarget(decoder_, target_, 1), 0);
    // Called directly because send() compares with one fixed status, while here any failure will
    // do.
    EXPECT_NE(execute(decoder_, p.buffers()), 0);
    const uint32_t after[3] = {own->useCount, decoder_->bitstreamIndex, target_->resource.videoInfo[1].cnmDecoded};
    EXPECT_EQ(after[0], useCount);
    EXPECT_EQ(after[1], ring);
    EXPECT_EQ(after[2], 0u) << "not marked decoded";
}

// -----------------------------------------------------------------------------------
// The residual path

// A plain reading of the neighbour record's word table: bit by bit, each word from its
// row of the table, outside macroblocks 0.
struct Grid {
    // `mode` is the one given to the edge conversion. With 2, the masks for the row above come
    // into play as well.
    uint32_t cols, rows, mode;
    std::vector<uint8_t> o, f, e;  // e: six converted bytes per macroblock

    // The record looks left and up but not right or down, so a negative row or column is the one
    // way out of the grid and reads as 0.
    uint8_t O(int r, int c) const { return r < 0 || c < 0 ? 0 : o[r * cols + c]; }
    uint8_t F(int r, int c) const { return r < 0 || c < 0 ? 0 : f[r * cols + c]; }
    uint8_t E(int r, int c, int k) const { return r < 0 || c < 0 ? 0 : e[(r * cols + c) * 6 + k]; }

    // Builds the ten words: 0 and 1 from the overlap codes, 2 to 5 from the first four edge bytes
    // of the upper-left, upper, left and own macroblock, then two pairs from the fifth and sixth
    // edge bytes. Being written without the driver's code, it can disagree with it.
    std::vector<uint32_t> record(int r, int c) const
    {
        auto b = [](uint8_t v, int n) { return uint32_t(v >> n & 1); };
        std::vector<uint32_t> w(10, 0);
        for (int k = 0; k < 2; ++k) {
            uint32_t x = 0;
            x |= b(O(r, c), 0) << 0 | b(O(r, c - 1), 0) << 1 | b(O(r, c), 1) << 4 | b(O(r, c - 1), 1) << 5;
            x |= b(O(r, c), 2) << 8 | b(O(r, c), 3) << 9 | b(O(r, c - 1), 2) << 10;
            x |= b(O(r, c), 4) << 11 | b(O(r, c), 5) << 12 | b(O(r, c - 1), 4) << 13;
            // The bits of the row above are left out of word 0 when the macroblock has its field
            // flag. Word 1 carries them in either case, so the two words differ just there.
            if (!(k == 0 && F(r, c))) {
                x |= b(O(r - 1, c), 0) << 2 | b(O(r - 1, c - 1), 0) << 3 | b(O(r - 1, c), 1) << 6;
                x |= b(O(r - 1, c - 1), 1) << 7 | b(O(r - 1, c), 2) << 14 | b(O(r - 1, c), 3) << 15;
                x |= b(O(r - 1, c - 1), 2) << 16;
            }
            w[k] = x;
        }
        // The order upper-left, upper, left, own puts the row above in n = 0 and 1 and the current
        // row in n = 2 and 3, which is what the masks below tell apart.
        const int rs[4] = {r - 1, r - 1, r, r}, cs[4] = {c - 1, c, c - 1, c};
        for (int n = 0; n < 4; ++n) {
            uint8_t bytes[4];
            for (int k = 0; k < 4; ++k)
                bytes[k] = E(rs[n], cs[n], k);
            // The flag tested is that of the current macroblock, although the bytes belong to the
            // row above. 0xF3 clears bits 2 and 3.
            if (n < 2 && F(r, c) && mode == 2) {
                bytes[2] &= 0xF3;
                bytes[3] &= 0xF3;
            }
            if (n >= 2 && F(r, c)) {
                bytes[0] &= 0xFC;
                bytes[1] &= 0xFC;
            }
            // Byte 0 goes to the top of the word. The test reads memory back in the same
            // big-endian order.
            w[2 + n] = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
        }
        for (int k = 4; k < 6; ++k) {
            uint8_t tl = E(r - 1, c - 1, k), t = E(r - 1, c, k), l = E(r, c - 1, k), own = E(r, c, k);
            if (F(r, c)) {
                l &= 0xFC;
                own &= 0xFC;
            }
            // Here the upper macroblock's own flag decides, apart from the two tests of the
            // current macroblock's flag. If both hold in mode 2, the upper bytes lose their four
            // low bits.
            if (r > 0 && F(r - 1, c)) {
                tl &= 0xFC;
                t &= 0xFC;
            }
            if (F(r, c) && mode == 2) {
                tl &= 0xF3;
                t &= 0xF3;
            }
            // Bits of macroblocks two rows up or two columns left: four bits each from (r-2, c)
            // and (r-2, c-1), then two bits each from (r-2, c-2), (r-1, c-2) and (r, c-2), 14 bits
            // in all. In a 3 x 3 grid the word can be non-zero just in the last row or column.
            const uint32_t far = uint32_t(E(r - 2, c, k) >> 4) | (E(r - 2, c - 1, k) & 0xF0) |
                                 uint32_t(E(r - 2, c - 2, k) >> 6) << 8 | uint32_t(E(r - 1, c - 2, k) >> 6) << 10 |
                                 uint32_t(E(r, c - 2, k) >> 6) << 12;
            w[k == 4 ? 6 : 8] = uint32_t(tl) << 24 | uint32_t(t) << 16 | uint32_t(l) << 8 | own;
            w[k == 4 ? 7 : 9] = far;
        }
        return w;
    }
};

// The test's own version of the edge conversion, written from a table so that the expected values
// do not come from the function under test.
uint8_t convert(uint8_t x, uint32_t mode)
{
    // The conversion's table, output bit 7 first.
    const int field[8] = {5, 4, 1, 0, 7, 6, 3, 2}, other[8] = {4, 5, 0, 1, 6, 7, 2, 3};
    uint8_t out = 0;
    // Entry k names the input bit for output bit 7 - k. For x = 0x01 outside mode 2, input bit 0
    // stands at k = 2, so it lands on bit 5 and gives 0x20.
    for (int k = 0; k < 8; ++k)
        out |= uint8_t((x >> (mode == 2 ? field[k] : other[k]) & 1) << (7 - k));
    return out;
}

class Vc1ResidualTest : public Vc1CnmTest {
protected:
    // The buffers' storage. Descriptors made from it point into these vectors, so it has to stay
    // alive and unresized until the execute is done.
    struct Residual {
        Vc1Picture p{1};
        std::vector<uint8_t> mb, deblocking, residual;
    };

    // A P picture of cols x rows macroblocks without the advanced flag: records of 32
    // bytes with wMBtype and wPatternCode varied per macroblock.
    Residual picture(uint32_t cols, uint32_t rows)
    {
        Residual r;
        r.p.pp.bBidirectionalAveragingMode = 0;
        r.p.pp.bPicIntra = 0;
        // Without the advanced flag the sizes are macroblocks already: 3 columns are given as 2,
        // not as 47.
        r.p.pp.wPicWidthInMBminus1 = static_cast<uint16_t>(cols - 1);
        r.p.pp.wPicHeightInMBminus1 = static_cast<uint16_t>(rows - 1);
        r.p.pp.bPicDeblocked = 0x02;
        r.mb.assign(cols * rows * 32, 0);
        r.deblocking.resize(cols * rows * 6);
        for (uint32_t i = 0; i < cols * rows; ++i) {
            // Bit 4 asks for overlap and is set for each third macroblock, bit 11 is the field
            // flag, set for 1, 5, 9 and so on, and bit 0 is set for macroblock 4. The different
            // periods give neighbours different flags.
            const uint16_t type = static_cast<uint16_t>((i % 3 == 0 ? 0x10 : 0) | (i % 4 == 1 ? 0x800 : 0) |
                                                        (i == 4 ? 1 : 0));
            // The pattern sits in the top four bits and runs through its 16 values with the
            // macroblock's number.
            const uint16_t pattern = static_cast<uint16_t>((i % 16) << 12);
            memcpy(&r.mb[i * 32 + 2], &type, 2);
            memcpy(&r.mb[i * 32 + 8], &pattern, 2);
        }
        // Odd steps of 37 keep neighbouring bytes different, so an edge byte taken from the wrong
        // macroblock or position is noticed.
        for (size_t k = 0; k < r.deblocking.size(); ++k)
            r.deblocking[k] = static_cast<uint8_t>(k * 37 + 11);
        return r;
    }

    // The parameters are left out, as send() puts them in front. The deblocking data has to stay
    // second: a test below erases that entry by position.
    std::vector<DXVADDI_DECODEBUFFERDESC> buffersOf(Residual &r)
    {
        return {hostBuffer(D3DDDIFMT_MACROBLOCKDATA, r.mb.data(), static_cast<uint32_t>(r.mb.size())),
                       hostBuffer(D3DDDIFMT_DEBLOCKINGDATA, r.deblocking.data(),
                                  static_cast<uint32_t>(r.deblocking.size())),
                       residualBuffer()};
    }

    // The residual has to be a surface given by handle, since a residual in host memory is
    // refused. It is made once, linear, and used for the fixture's whole life.
    DXVADDI_DECODEBUFFERDESC residualBuffer()
    {
        if (!residual_)
            residual_ = create(kNV12, kVideo, 64, 64, 1, false);
        DXVADDI_DECODEBUFFERDESC d{};
        d.CompressedBufferType = D3DDDIFMT_RESIDUALDIFFERENCEDATA;
        d.hBuffer = residual_;
        // Comes back in a register of the list, where the grid test looks for it.
        d.DataSize = 512;
        return d;
    }

    D3D9DRV_RESOURCE *residual_ = nullptr;
};

TEST_F(Vc1ResidualTest, TheNeighbourRecordsOfA3x3GridFollowTheWordTable)
{
    make(DXVADDI_ModeVC1_C, 48, 48);
    Residual r = picture(3, 3);
    const CnmList list = decode(r.p, 0, buffersOf(r));
    EXPECT_EQ(list.value(0x4C178), 1u);
    EXPECT_EQ(list.value(0x4C1A0), 1u);
    EXPECT_EQ(list.value(0x4C1A8), 512u);
    // Filled below from the same buffers the decoder got: overlap code, field flag and six
    // converted edge bytes per macroblock, in mode 0.
    Grid g{3, 3, 0, {}, {}, {}};
    for (uint32_t i = 0; i < 9; ++i) {
        uint16_t type = 0, pattern = 0;
        memcpy(&type, &r.mb[i * 32 + 2], 2);
        memcpy(&pattern, &r.mb[i * 32 + 8], 2);
        const uint32_t n = pattern >> 12;
        // True for the patterns with at least three of their four bits set: 7 is 0111, 11 is 1011,
        // 13 is 1101, 14 is 1110.
        const bool odd = n == 7 || n == 11 || n == 13 || n == 14 || n == 15;
        // The six-bit overlap code: 0 without the overlap flag, all six bits with bit 0 of the
        // type, otherwise the pattern above two bits that are set together. Macroblock 3 has
        // overlap and pattern 3, so its code is 12.
        g.o.push_back(!(type & 0x10) ? 0 : (type & 1) ? 63 : uint8_t(4 * n + (odd ? 3 : 0)));
        g.f.push_back(type >> 11 & 1);
        for (int k = 0; k < 6; ++k)
            g.e.push_back(convert(r.deblocking[i * 6 + k], 0));
    }
    const auto *records = kernelMemory(decoder_->cnmContextVc1->mbNeighbourRecords);
    for (int rr = 0; rr < 3; ++rr)
        for (int c = 0; c < 3; ++c) {
            const std::vector<uint32_t> want = g.record(rr, c);
            for (int k = 0; k < 10; ++k) {
                // Records are ten words, 40 bytes, in row order: word 3 of macroblock (1, 2) lies
                // at ((3 + 2) * 10 + 3) * 4 = 212.
                const uint8_t *at = records + ((rr * 3 + c) * 10 + k) * 4;
                const uint32_t got = uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
                EXPECT_EQ(got, want[k]) << "macroblock " << rr << "," << c << " word " << k;
            }
        }
    // One plane group: the overlap bits, most significant first.
    const uint8_t *plane = kernelMemory(decoder_->cnmContextVc1->mbBitPlane);
    EXPECT_EQ(plane[0], 0x92u);  // macroblocks 0, 3, 6
    // Macroblock 8 is the top bit of the second byte and has no overlap. The remaining bits lie
    // beyond the nine macroblocks and are not looked at.
    EXPECT_EQ(plane[1] & 0x80u, 0u);
}

// 20 x 15 macroblocks need two groups of 256 bits, 32 bytes each: the first is full, the second
// holds the last 44.
TEST_F(Vc1ResidualTest, ThreeHundredMacroblocksWriteTwoPlaneGroups)
{
    make(DXVADDI_ModeVC1_C, 320, 240);
    Residual r = picture(20, 15);
    decode(r.p, 0, buffersOf(r));
    const uint8_t *plane = kernelMemory(decoder_->cnmContextVc1->mbBitPlane);
    for (uint32_t g = 0; g < 2; ++g)
        for (uint32_t j = 0; j < 32; ++j) {
            uint8_t want = 0;
            for (uint32_t b = 0; b < 8; ++b) {
                const uint32_t i = 256 * g + 8 * j + b;
                // The limit matters: 300 is divisible by 3 but is no macroblock of this picture,
                // so its bit must be clear.
                want |= uint8_t((i < 300 && i % 3 == 0 ? 1 : 0) << (7 - b));
            }
            // The 44 macroblocks of the second group end in its byte 5, which is still compared
            // with its four spare bits clear. From byte 6 on the loop skips.
            if (g == 1 && j >= 44 / 8 + 1)
                continue;  // beyond the picture: what planeBits held before
            EXPECT_EQ(plane[32 * g + j], want) << g << " " << j;
        }
}

// Deblocking data an earlier execute brought is not read again: the edges are made.
TEST_F(Vc1ResidualTest, OnlyThisExecutesDeblockingDataIsRead)
{
    make(DXVADDI_ModeVC1_C, 48, 48);
    Residual r = picture(3, 3);
    decode(r.p, 0, buffersOf(r));
    // Points at the live record of macroblock 0, which the second picture rewrites in place, so
    // the same pointer serves both comparisons. Word 5 starts at byte 20.
    const uint8_t *record = kernelMemory(decoder_->cnmContextVc1->mbNeighbourRecords);
    const uint8_t given[4] = {convert(r.deblocking[0], 0), convert(r.deblocking[1], 0), convert(r.deblocking[2], 0),
                              convert(r.deblocking[3], 0)};
    EXPECT_EQ(memcmp(record + 20, given, 4), 0) << "word 5: the macroblock's own edges";
    auto others = buffersOf(r);
    others.erase(others.begin() + 1);  // no deblocking buffer
    decode(r.p, 1, others);
    // The top-left macroblock's own edges, made: no picture edges, every inner edge.
    const uint8_t made[4] = {convert(0, 0), convert(3, 0), convert(12, 0), convert(15, 0)};
    EXPECT_EQ(memcmp(record + 20, made, 4), 0);
}

// Macroblock data that cannot be written into the engine's allocations fails the picture
// with nothing sent: the copy of the records, or the mappings that build the neighbour
// records and the plane groups.
TEST_F(Vc1ResidualTest, MacroblockDataThatCannotBeWrittenFailsThePicture)
{
    make(DXVADDI_ModeVC1_C, 48, 48);
    Residual r = picture(3, 3);
    const std::vector<DXVADDI_DECODEBUFFERDESC> buffers = buffersOf(r);
    // The copy's lock discards the old contents, and such a lock is tried again once.
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, 0xC0000017u, 2);
    EXPECT_TRUE(send(r.p, 0, kOutOfMemory, buffers).empty());
    // Shows that the picture decodes after the failure, and leaves the context with the
    // allocations and per-macroblock arrays that the direct call below uses.
    decode(r.p, 0, buffers);
    WMV9VC1_CnM_Context &c = *decoder_->cnmContextVc1;
    // One failure is enough here, as these mappings are not tried a second time like the
    // discarding lock of the copy.
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, 0xC0000017u, 1);
    EXPECT_EQ(decoder_->MakeOvlDeBlockPeriSet(3, 3, 0, 1, c.mbFlags, c.overlapCodes, c.edgeBytes, 0),
              DUZ2_DECODE_OUT_OF_MEMORY);
}

// On a residual type with its CnM context: the residual path without a bitstream, the
// bitstream path with one, nothing without either; the post steps keep a failed status.
TEST_F(Vc1ResidualTest, TheRoutingTakesTheResidualPathWithoutABitstream)
{
    make(DXVADDI_ModeVC1_C, 48, 48);
    const struct {
        const char *name;
        bool bitstream, residual, deblocking, shortMacroblocks;
        uint8_t deblocked;
        long status;
        uint32_t decodeMode;  // of the submitted list; 2: nothing submitted
    } cases[] = {
        {"residual", false, true, false, false, 0x00, 0, 1},
        {"residual, in-loop with its data", false, true, true, false, 0x02, 0, 1},
        {"residual, in-loop waiting for its data", false, true, false, false, 0x02, 0, 1},
        {"residual, after the loop", false, true, false, false, 0x24, 0, 1},
        {"a refused residual, after the loop", false, true, false, true, 0x24, kInvalid, 2},
        {"a refused residual, in-loop with its data", false, true, true, true, 0x02, kInvalid, 2},
        {"bitstream and residual", true, true, false, false, 0x00, 0, 0},
        {"neither", false, false, true, false, 0x26, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Residual r = picture(3, 3);
        r.p.pp.bPicDeblocked = c.deblocked;
        // Eight bytes are less than one 32-byte record, so the residual path refuses the picture
        // before the post steps get their turn.
        if (c.shortMacroblocks)
            r.mb.resize(8);
        std::vector<DXVADDI_DECODEBUFFERDESC> others = {
            hostBuffer(D3DDDIFMT_MACROBLOCKDATA, r.mb.data(), static_cast<uint32_t>(r.mb.size()))};
        if (c.deblocking)
            others.push_back(hostBuffer(D3DDDIFMT_DEBLOCKINGDATA, r.deblocking.data(),
                                        static_cast<uint32_t>(r.deblocking.size())));
        if (c.residual)
            others.push_back(residualBuffer());
        if (c.bitstream) {
            // The picture's three buffers without the parameters, which send() adds. With both a
            // bitstream and a residual in the list the bitstream path wins.
            const auto all = r.p.buffers();
            others.insert(others.end(), all.begin() + 1, all.end());
        }
        const auto sent = send(r.p, 0, c.status, others);
        ASSERT_EQ(sent.size(), c.decodeMode == 2 ? 0u : 1u);
        if (!sent.empty()) {
            // The register is 1 in a list of the residual path and 0 in one of the bitstream path.
            EXPECT_EQ(CnmList(sent[0]).value(0x4C178), c.decodeMode);
        }
    }
}

TEST_F(Vc1ResidualTest, ShortOrMisplacedBuffersAreRefused)
{
    make(DXVADDI_ModeVC1_C, 48, 48);
    // The wide grid comes with macroblock data for its four columns, so the refusal cannot be
    // blamed on short macroblock records. The two short buffers lack a single byte each.
    const struct {
        const char *name;
        void (*change)(Residual &);
    } cases[] = {
        {"short macroblock data", [](Residual &r) { r.mb.resize(r.mb.size() - 1); }},
        {"short deblocking data", [](Residual &r) { r.deblocking.resize(r.deblocking.size() - 1); }},
        {"a grid beyond the device's", [](Residual &r) { r.p.pp.wPicWidthInMBminus1 = 3; r.mb.resize(4 * 3 * 32); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Residual r = picture(3, 3);
        c.change(r);
        refuse(r.p, 0, buffersOf(r));
    }
    Residual r = picture(3, 3);
    // A residual of the right size, but in host memory and without a surface handle.
    std::vector<uint8_t> host(512);
    refuse(r.p, 0,
           {hostBuffer(D3DDDIFMT_MACROBLOCKDATA, r.mb.data(), static_cast<uint32_t>(r.mb.size())),
            hostBuffer(D3DDDIFMT_RESIDUALDIFFERENCEDATA, host.data(), 512)});
}

// -----------------------------------------------------------------------------------
// Intensity compensation

TEST(Vc1IntensityTest, TheScaleAndShiftFollowTheStandard)
{
    // The standard's equations: LUMSHIFT above 31 is negative (minus 64); with LUMSCALE 0
    // the scale is -64 and the shift (255 - 2 * LUMSHIFT) * 64.
    for (int scale : {0, 1, 31, 63})
        for (int shift : {0, 1, 31, 32, 33, 63}) {
            // Six bits read as a signed number: 32 becomes -32 and 63 becomes -1, while 31 stays
            // the largest positive shift.
            const int signedShift = shift > 31 ? shift - 64 : shift;
            const int iScale = scale == 0 ? -64 : scale + 32;
            // With scale 0 and shift 63 this is (255 + 2) * 64 = 16448. With another scale, shift
            // 5 is simply 320.
            const int iShift = scale == 0 ? (255 - 2 * signedShift) * 64 : signedShift * 64;
            EXPECT_EQ(GetScaleShift(scale, shift, 0), iScale) << scale << " " << shift;
            EXPECT_EQ(GetScaleShift(scale, shift, 1), iShift) << scale << " " << shift;
        }
}

// Calls the register function directly on a list in local memory. The device keeps its
// compensation records between the calls, so the order of the calls inside a test is part of what
// is tested.
class Vc1IntensityWordsTest : public Vc1VcpTest {
protected:
    std::vector<uint32_t> words(DXVA_PictureParameters &pp)
    {
        // Stands in for an execute by placing the caller's structure in the device's buffer table.
        // The table keeps the pointer, so the test has to clear the entry before the structure
        // goes out of scope.
        decoder_->buffers[DUZ2_BUFFER_PICTURE_PARAMS] = {0, sizeof pp, nullptr, reinterpret_cast<uint8_t *>(&pp)};
        uint32_t list[32] = {};
        uint32_t *cursor = list, count = 0;
        EXPECT_EQ(decoder_->vc1_SetICReg0XC74(&cursor, &count), 0u);
        // The function moves the cursor and adds to the count separately. A caller that trusts
        // either one needs them to agree.
        EXPECT_EQ(count, static_cast<uint32_t>(cursor - list));
        std::vector<uint32_t> values;
        // The list is made of pairs, a register and its value, and here the register stays the
        // same throughout.
        for (uint32_t *p = list; p < cursor; p += 2) {
            EXPECT_EQ(p[0], 0xC74u);
            values.push_back(p[1]);
        }
        return values;
    }
};

// The scale's low byte at the bottom, the shift in the upper half and the selector in bits 11 to
// 15. For scale 10, shift 5 and selector 0x2000: 42 is 0x2A, 320 is 0x140, so the word is
// 0x0140202A. A negative shift keeps its low 16 bits.
uint32_t icWord(int scale, int shift, uint32_t selector)
{
    const uint32_t v = (uint32_t(GetScaleShift(scale, shift, 0)) & 0xFF) | uint32_t(GetScaleShift(scale, shift, 1)) << 16;
    return (v & ~0xF800u) | selector;
}

TEST_F(Vc1IntensityWordsTest, FieldsFrameAndIntraPicturesGetTheirWords)
{
    DXVA_PictureParameters pp{};
    pp.bBidirectionalAveragingMode = kAdvanced;
    pp.wDecodedPictureIndex = 2;
    pp.wForwardRefPictureIndex = 1;
    pp.wBackwardRefPictureIndex = 3;
    // A P frame with LUMSCALE 10, LUMSHIFT 5.
    pp.bPicStructure = 3;
    pp.wBitstreamFcodes = 10;
    pp.wBitstreamPCEelements = 5;
    EXPECT_EQ(words(pp), std::vector<uint32_t>{icWord(10, 5, 0x2000)});
    // LUMSCALE 32 with shift 0 gives a scale of 64 and a shift of 0, which changes no sample, so
    // the word is zero.
    pp.wBitstreamFcodes = 32;
    pp.wBitstreamPCEelements = 0;
    EXPECT_EQ(words(pp), std::vector<uint32_t>{0u}) << "no compensation";
    // A first (top) field P: A (high bytes) into sub-record 1 of the forward picture, B
    // (low bytes) into its sub-record 2.
    pp.bPicStructure = 1;
    pp.wBitstreamFcodes = 7 << 8 | 9;
    pp.wBitstreamPCEelements = 40 << 8 | 3;
    // The first two words are this field's own pairs. The third, a scale of 64 without a shift, is
    // the neutral value of a sub-record that has nothing recorded.
    EXPECT_EQ(words(pp), (std::vector<uint32_t>{icWord(7, 40, 0x2000), icWord(9, 3, 0x1800), 64u | 0x6000}));
    // The second (bottom) field P: A into sub-record 0 of the picture itself; B into
    // sub-record 3 of the forward picture, its sub-record 2 being taken.
    pp.bPicStructure = 2;
    pp.bSecondField = 1;
    pp.wBitstreamFcodes = 12 << 8 | 14;
    pp.wBitstreamPCEelements = 1 << 8 | 2;
    // The third word still carries (9, 3), recorded by the call for the first field. Running this
    // call alone would give another result.
    EXPECT_EQ(words(pp), (std::vector<uint32_t>{icWord(12, 1, 0x2000), icWord(14, 2, 0x1800),
                                                icWord(9, 3, 0x5800)}));
    // A B field reads the backward picture's sub-record 0 and the forward picture's four.
    pp.bPicStructure = 1;
    pp.bSecondField = 0;
    pp.bPicBackwardPrediction = 1;
    pp.wBitstreamFcodes = 0x0101;  // both neutral: nothing recorded
    pp.wBitstreamPCEelements = 0;
    // The pairs (7, 40) and (9, 3) come from the first field's call and (14, 2) from the second's.
    // The pair (12, 1) went to picture 2 itself, which is not a reference here, and is absent.
    EXPECT_EQ(words(pp), (std::vector<uint32_t>{64u | 0x2000, icWord(14, 2, 0x1800), icWord(7, 40, 0x6000),
                                                icWord(9, 3, 0x5800), 64u | 0xA000}));
    pp.bPicIntra = 1;
    EXPECT_EQ(words(pp), std::vector<uint32_t>{0x800u});
    // pp is a local variable, so the device must not keep its address beyond this test.
    decoder_->buffers[DUZ2_BUFFER_PICTURE_PARAMS] = {};
}

TEST_F(Vc1IntensityWordsTest, TheIdctPictureRegistersCarryTheControlAndModeWords)
{
    // The class code tells the progressive frame, 6, the interlaced frame, 7, the top field, 3,
    // and the bottom field, 5, apart. The type is 1 for intra, 2 for P and 3 for B.
    const struct {
        const char *name;
        uint8_t structure, extrapolation, intra, backward, overflow;
        uint32_t classCode, type, mode, out;
    } cases[] = {
        {"a progressive P frame", 3, 1, 0, 0, 0, 6, 2, 0x200B, 0},
        {"an interlaced frame", 3, 2, 0, 0, 0, 7, 2, 0x2003, 1},
        {"a top field, intra", 1, 1, 1, 0, 0xC0, 3, 1, 0x200F, 0},
        {"a bottom field, B", 2, 1, 0, 1, 0, 5, 3, 0x200B, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DXVA_PictureParameters pp{};
        pp.bBidirectionalAveragingMode = kAdvanced;
        pp.wPicWidthInMBminus1 = 63;
        pp.wPicHeightInMBminus1 = 31;
        pp.wForwardRefPictureIndex = pp.wBackwardRefPictureIndex = 0xFFFF;
        pp.bPicStructure = c.structure;
        pp.bPicExtrapolation = c.extrapolation;
        pp.bPicIntra = c.intra;
        pp.bPicBackwardPrediction = c.backward;
        pp.bPicOverflowBlocks = c.overflow;
        pp.bReservedBits = 0x15;
        pp.bRcontrol = 1;
        pp.bMVprecisionAndChromaRelation = 0x09;  // bit 3 set: bit 17 only with 4MV
        pp.wBitstreamFcodes = 0x0101;
        decoder_->buffers[DUZ2_BUFFER_PICTURE_PARAMS] = {0, sizeof pp, nullptr, reinterpret_cast<uint8_t *>(&pp)};
        decoder_->renderTarget = &target_->resource;
        uint32_t list[64] = {};
        // 7 is neither of the two expected results, so a function that leaves the output alone is
        // noticed.
        uint32_t *cursor = list, count = 0, control = 7;
        EXPECT_EQ(decoder_->vc1_SetPicParametersReg(&cursor, &count, list, &control), 0u);
        // No kick-off follows a direct call, so what it queued is dropped before it can reach the
        // next case.
        decoder_->memMan.DropQueues();
        EXPECT_EQ(count, static_cast<uint32_t>(cursor - list));
        const uint32_t parity = c.structure == 2 ? 1 : 0;
        EXPECT_EQ(list[0], 0xC00u);
        // Built from the inputs shifted into place: 0x15 at bit 19, the bottom-field bit at 12,
        // the type at 4. The remaining terms are the same in the four cases.
        EXPECT_EQ(list[1], c.classCode << 27 | 6u << 24 | 0x15u << 19 | 1u << 14 | 1u << 13 | parity << 12 | 1u << 11 |
                               1u << 7 | c.type << 4 | 1u << 3);
        EXPECT_EQ(list[2], 0xC0Cu);
        EXPECT_EQ(list[3], c.mode);
        EXPECT_EQ(control, c.out);
        // Height and width stay minus one here, 31 above bit 12 and 63 below it, unlike in the VCP
        // blocks, which hold 32 and 64.
        EXPECT_EQ(list[5], 31u << 12 | 63u);
        EXPECT_EQ(list[7], 0u) << "no forward reference";
        EXPECT_EQ(list[8], 0xC48u);
    }
    // The entry points at the loop's last pp, which no longer exists.
    decoder_->buffers[DUZ2_BUFFER_PICTURE_PARAMS] = {};
    decoder_->renderTarget = nullptr;
}

// -----------------------------------------------------------------------------------
// The IDCT and motion-compensation paths, which nothing routes to: an execute records the
// picture's buffers and decodes nothing, a direct call then decodes it.

constexpr uint32_t kInvalidStatus = 0x80000003;

// A P frame of 4 x 2 macroblocks: in pixels minus one with the advanced-profile flag, in
// macroblocks minus one without it (the WMV9 device types); eight inter records of 32
// bytes and their deblocking bytes.
struct IdctPicture {
    DXVA_PictureParameters pp{};
    // Written with an equals sign because a member initialiser cannot use parentheses, and braces
    // would make a vector with the single element 256.
    std::vector<uint8_t> mb = std::vector<uint8_t>(8 * 32);
    std::vector<uint8_t> deblocking = std::vector<uint8_t>(8 * 6);

    explicit IdctPicture(bool advanced)
    {
        pp.bBidirectionalAveragingMode = advanced ? kAdvanced : 0;
        pp.wPicWidthInMBminus1 = advanced ? 63 : 3;
        // The same 4 x 2 macroblocks in either unit: 31 pixels minus one or 1 macroblock minus
        // one.
        pp.wPicHeightInMBminus1 = advanced ? 31 : 1;
        pp.bPicStructure = 3;
        // 1 is a progressive frame, 2 an interlaced one.
        pp.bPicExtrapolation = 1;
        pp.bPicDeblocked = 0x02;
        pp.wForwardRefPictureIndex = 0;
        pp.wBackwardRefPictureIndex = 0xFFFF;
        pp.wBitstreamFcodes = 32;  // no intensity compensation
        for (size_t i = 0; i < mb.size(); ++i)
            mb[i] = static_cast<uint8_t>(i * 5 + 1);
        // Byte 7 counts the skipped macroblocks that follow a record. The pattern above would fill
        // it with runs reaching beyond the picture.
        for (uint32_t r = 0; r < 8; ++r)
            mb[r * 32 + 7] = 0;  // no skipped macroblocks
        for (size_t i = 0; i < deblocking.size(); ++i)
            deblocking[i] = static_cast<uint8_t>(200 - i);
    }
};

class Vc1IdctTest : public Vc1ResidualTest {
protected:
    // A device of the mode, with the CnM switch that gives the residual types their patch
    // manager unless `cnm` is false, and its target of four pictures.
    void makeDevice(const KQG_GUID &mode, bool cnm = true)
    {
        // Set before the decoder is made, as its creation depends on the switch.
        kqg_emu_set_hyper_decode(1, cnm ? 1 : 0);
        decoder_ = decoder(mode, 64, 32);
        ASSERT_TRUE(decoder_);
        target_ = target(64, 32, 4);
        ASSERT_TRUE(target_);
    }
    // Unlike the base class's function of this name, which it hides, this one puts the picture
    // parameters in front, because record() hands the list to execute() unchanged.
    std::vector<DXVADDI_DECODEBUFFERDESC> buffersOf(IdctPicture &p, bool mb = true, bool deblocking = true,
                                                    bool residual = true)
    {
        std::vector<DXVADDI_DECODEBUFFERDESC> list = {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp)};
        if (mb)
            list.push_back(hostBuffer(D3DDDIFMT_MACROBLOCKDATA, p.mb.data(), static_cast<uint32_t>(p.mb.size())));
        if (deblocking)
            list.push_back(hostBuffer(D3DDDIFMT_DEBLOCKINGDATA, p.deblocking.data(),
                                      static_cast<uint32_t>(p.deblocking.size())));
        if (residual)
            list.push_back(residualBuffer());
        return list;
    }
    // The execute of the picture into `index`, which decodes nothing.
    void record(IdctPicture &p, uint32_t index, const std::vector<DXVADDI_DECODEBUFFERDESC> &list)
    {
        ASSERT_EQ(setTarget(decoder_, target_, index), 0);
        ASSERT_EQ(useTargetForReferences(decoder_, target_), 0);
        // The list was built before this call but holds the parameters by address, so the index
        // set here is the one that is read.
        p.pp.wDecodedPictureIndex = static_cast<uint16_t>(index);
        const size_t before = kqg_emu_submission_count();
        ASSERT_EQ(execute(decoder_, list), 0);
        ASSERT_EQ(kqg_emu_submission_count(), before) << "the execute decoded nothing";
    }
    // A direct call and what it submitted.
    std::vector<kqgtest::RecordedSubmission> call(uint32_t (DUZ2DecodeDevice9_exc::*path)(), uint32_t expected)
    {
        // Taken after record(), so the result holds what the direct call submitted and nothing of
        // the execute.
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ((decoder_->*path)(), expected);
        return kqgtest::submissionsSince(before);
    }

    // The VCP path's block: the register pairs up to the end words, and the 22 words.
    struct IdctBlock {
        std::vector<std::pair<uint32_t, uint32_t>> registers;
        uint32_t count = 0;      // the word after the end words
        uint32_t wordsByte = 0;  // where the 22 words begin
        std::vector<uint32_t> words;
    };
    // Reads the block back without knowing its length: pairs from word 2 up to the two end words,
    // the count behind them, then the 22 words at the next even word.
    IdctBlock block() const
    {
        const auto *w = reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->vc1IdctCommands));
        IdctBlock b;
        uint32_t k = 2;
        // Bounded at 128 words, so a block without end words stops the loop, and the expectation
        // after it then fails.
        for (; k + 1 < 128 && !(w[k] == 0xFFFFFFFF && w[k + 1] == 0xFFFFFFFF); k += 2)
            b.registers.push_back({w[k], w[k + 1]});
        EXPECT_LT(k + 1, 128u);
        b.count = w[k + 2];
        // With eight registers k stops at 18: the end words are 18 and 19, the count is word 20,
        // and 21 rounds up to 22, byte 88.
        const uint32_t at = (k + 3 + 1) & ~1u;
        b.wordsByte = at * 4;
        b.words.assign(w + at, w + at + 22);
        return b;
    }
};

TEST_F(Vc1IdctTest, AResidualPictureDecodesOnTheVcpByADirectCall)
{
    makeDevice(DXVADDI_ModeVC1_B);
    IdctPicture p(true);
    record(p, 1, buffersOf(p));
    // Refused although the buffers are recorded: this path does not make its allocation set by
    // itself. CreateWMV9VC1Context_D2ODI has to come first.
    EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, kInvalidStatus).empty())
        << "nothing made the allocation set";
    ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
    // 64 x 32 pixels: eight macroblocks.
    EXPECT_GE(decoder_->e2MbData.size, 8u * 32);
    EXPECT_GE(decoder_->e2Deblock.size, 8u * 6 + 6);
    for (const MM_ALLOCATION_EXC *row : {&decoder_->e2RowA, &decoder_->e2RowB, &decoder_->e2RowC, &decoder_->e2RowD})
        EXPECT_GE(row->size, 16u);

    const auto sent = call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->e2MbData), p.mb.data(), p.mb.size()), 0);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->e2Deblock), p.deblocking.data(), p.deblocking.size()), 0);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1IdctMicrocode), ShaderCode_VC1IDCT, ShaderCode_VC1IDCT_size), 0);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1IdctMicrocodeDebug), ShaderCode_VC1IDCT_dbg,
                     ShaderCode_VC1IDCT_dbg_size),
              0);

    const auto *w = reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->vc1IdctCommands));
    EXPECT_EQ(w[0], 0xFFFFFFFFu);
    EXPECT_EQ(w[1], gpu(decoder_->vcpWorkA));
    const IdctBlock b = block();
    std::vector<uint32_t> registers;
    for (const auto &[reg, value] : b.registers)
        registers.push_back(reg);
    EXPECT_EQ(registers, (std::vector<uint32_t>{0xC00, 0xC0C, 0xCA0, 0xC44, 0xC48, 0xCD4, 0xD14, 0xC74}));
    EXPECT_EQ(b.registers[1].second, 0x2000u) << "a motion-compensation type";
    EXPECT_EQ(b.registers[3].second, gpu(*rmSubresourceAllocation(&target_->resource, 0)) << 5);
    // The picture being written, index 1. Register pair 3 above names the forward reference, index
    // 0, in the same shifted form.
    EXPECT_EQ(b.registers[5].second, gpu(*rmSubresourceAllocation(&target_->resource, 1)) << 5);
    // Two leading words, eight pairs and one more make 19.
    EXPECT_EQ(b.count, 2 + 2 * b.registers.size() + 1) << "the list's dwords and one";
    // The 22 words in order. The fourth is the size of the deblocking data, 8 macroblocks of 6
    // bytes, and the fence pair sits at positions 18 and 19, which is byte 72 of the set.
    const std::vector<uint32_t> words = {
        gpu(decoder_->e2MbData), gpu(decoder_->e2Deblock), gpu(*rmSubresourceAllocation(&residual_->resource, 0)),
        48, gpu(decoder_->e2RowA), gpu(decoder_->e2RowB), gpu(decoder_->e2RowC), gpu(decoder_->e2RowD),
        4, 2,  // macroblock columns and rows
        1, 0, 0,  // a P picture, a progressive frame
        1, 0, 0, 0, 3,  // deblocked, no overlap, first field, no bottom field, advanced profile
        decoder_->vcpFenceCount, gpu(decoder_->fenceRecord) + 64,
        1, 1,  // the mode word's control bit clear; a motion-compensation type
    };
    EXPECT_EQ(b.words, words);

    // The kick-off: one table entry, the block from its start, the program.
    const auto commands = kqgtest::decodeVideoStream(sent[0]);
    EXPECT_EQ(kqgtest::findCommand(commands, kqgtest::VideoCommandKind::SliceData), nullptr);
    const auto blocks = kqgtest::commandsOf(commands, kqgtest::VideoCommandKind::SliceCommand);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_NE(blocks[0].patchAt(0), nullptr);
    EXPECT_EQ(blocks[0].patchAt(0)->handle, devtest::kernelHandle(decoder_->vc1IdctCommands));
    EXPECT_EQ(blocks[0].patchAt(0)->offset, 0u);
    const auto *start = kqgtest::findCommand(commands, kqgtest::VideoCommandKind::MicrocodeStart);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(start->patchAt(0), nullptr);
    EXPECT_EQ(start->patchAt(0)->handle, devtest::kernelHandle(decoder_->vc1IdctMicrocode));
    // The relocations of the set's addresses and of the fence pair.
    const uint32_t blockHandle = devtest::kernelHandle(decoder_->vc1IdctCommands);
    // The patch covers the start of the 22 words. Two words of the command come before the data,
    // so patchAt(2) is word 0, the macroblock data, and patchAt(3) is word 1, the deblocking data.
    const auto *set = bufferPatch(commands, blockHandle, b.wordsByte);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->patchAt(2)->handle, devtest::kernelHandle(decoder_->e2MbData));
    EXPECT_EQ(set->patchAt(3)->handle, devtest::kernelHandle(decoder_->e2Deblock));
    const auto *fence = bufferPatch(commands, blockHandle, b.wordsByte + 72);
    ASSERT_NE(fence, nullptr);
    ASSERT_NE(fence->patchAt(3), nullptr);
    // Position 3 is the second word of the fence pair. The first is the count, which is a plain
    // number.
    EXPECT_EQ(fence->patchAt(3)->handle, devtest::kernelHandle(decoder_->fenceRecord));
    EXPECT_EQ(fence->patchAt(3)->offset, 64u);
    // The picture remembers the fence value of its decode, the same number the block carries.
    EXPECT_EQ(+target_->resource.videoInfo[1].vcpFence, decoder_->vcpFenceCount);
}

// The device types' words, the pictures' kinds, and a picture without macroblock or
// residual data, which gets the eight empty registers and type 4.
TEST_F(Vc1IdctTest, TheWordsFollowTheDeviceTypeAndThePicture)
{
    // `advanced` also picks the unit of the sizes. In the last columns come the expected words:
    // the mode register, its control output, bit 6 of the control word, then the kind, coding
    // class, rows and the motion-compensation flag.
    const struct {
        const char *name;
        const KQG_GUID *mode;
        bool advanced, data;
        uint8_t intra, structure, extrapolation;
        uint32_t mode_, outWord, controlBit6, type, codingClass, rows, motionCompensation;
    } cases[] = {
        {"WMV9 motion compensation, a P frame", &DXVADDI_ModeWMV9_B, false, true, 0, 3, 1, 0x2000, 1, 0, 1, 0, 2, 1},
        {"WMV9 IDCT, an intra frame", &DXVADDI_ModeWMV9_C, false, true, 1, 3, 1, 0x200B, 0, 1, 0, 0, 2, 0},
        {"VC-1 IDCT, an interlaced frame", &DXVADDI_ModeVC1_C, true, true, 0, 3, 2, 0x2003, 1, 0, 1, 1, 2, 0},
        {"VC-1 bitstream device, a field", &DXVADDI_ModeVC1_D, true, true, 0, 1, 1, 0x200B, 0, 0, 1, 2, 1, 0},
        {"no data", &DXVADDI_ModeVC1_B, true, false, 0, 3, 1, 0x2000, 1, 0, 4, 0, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        makeDevice(*c.mode);
        ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
        IdctPicture p(c.advanced);
        p.pp.bPicIntra = c.intra;
        p.pp.bPicStructure = c.structure;
        p.pp.bPicExtrapolation = c.extrapolation;
        // Bitstream-less, so the CnM residual path takes nothing.
        record(p, 2, buffersOf(p, c.data, c.data, false));
        ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0).size(), 1u);
        const IdctBlock b = block();
        EXPECT_EQ(b.registers[0].second >> 6 & 1, c.controlBit6);
        EXPECT_EQ(b.registers[1].second, c.mode_);
        EXPECT_EQ(b.words[9], c.rows);
        EXPECT_EQ(b.words[10], c.type);
        EXPECT_EQ(b.words[11], c.codingClass);
        EXPECT_EQ(b.words[20], c.outWord);
        EXPECT_EQ(b.words[21], c.motionCompensation);
        std::vector<std::pair<uint32_t, uint32_t>> empty;
        // The registers from 0xC10 up to 0xC2C, four bytes apart, are the eight that are written
        // for a picture without data.
        for (const auto &pair : b.registers)
            if (pair.first >= 0xC10 && pair.first < 0xC30)
                empty.push_back(pair);
        EXPECT_EQ(empty.size(), c.data ? 0u : 8u);
        destroyDecoder(decoder_);
    }
}

// A picture records its coding class and interlace bit for the pictures that refer to it.
TEST_F(Vc1IdctTest, ReferencesLendTheirCodingClassToTheControlWord)
{
    // Two references that differ in their coding are decoded first, then the same P picture twice
    // with the forward index changed between them. Bit 13 of the control word has to follow the
    // reference, as the picture itself stays progressive.
    makeDevice(DXVADDI_ModeVC1_B);
    ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
    IdctPicture interlaced(true);
    interlaced.pp.bPicExtrapolation = 2;
    interlaced.pp.bPicIntra = 1;
    interlaced.pp.wForwardRefPictureIndex = 0xFFFF;
    record(interlaced, 0, buffersOf(interlaced));
    ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0).size(), 1u);
    IdctPicture progressive(true);
    record(progressive, 1, buffersOf(progressive));
    ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0).size(), 1u);
    IdctPicture p(true);
    p.pp.wForwardRefPictureIndex = 1;
    record(p, 2, buffersOf(p));
    ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0).size(), 1u);
    EXPECT_EQ(block().registers[0].second >> 13 & 1, 0u) << "forward: the progressive frame";
    // The recorded class of picture 0 must still be there after two further pictures have been
    // decoded.
    p.pp.wForwardRefPictureIndex = 0;
    record(p, 2, buffersOf(p));
    ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0).size(), 1u);
    EXPECT_EQ(block().registers[0].second >> 13 & 1, 1u) << "forward: the interlaced frame";
}

TEST_F(Vc1IdctTest, PicturesThePathCannotTakeAreRefusedWithNothingSubmitted)
{
    // Without the CnM switch the residual types have no patch manager: neither the set
    // nor a picture can be made, and nothing is touched.
    makeDevice(DXVADDI_ModeVC1_B, false);
    // The creation reports its failure by a result of 1, where the other tests expect 0.
    EXPECT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 1u);
    IdctPicture p(true);
    record(p, 1, buffersOf(p));
    EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, kInvalidStatus).empty());
    EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC, kInvalidStatus).empty());
    destroyDecoder(decoder_);

    makeDevice(DXVADDI_ModeVC1_B);
    ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
    struct Case {
        const char *name;
        bool shaderRefuses;  // the 3D-engine path reads neither the set nor the deblocking data
        // A std::function rather than a plain pointer, since the cases capture the fixture to read
        // the sizes of its allocations.
        std::function<std::vector<DXVADDI_DECODEBUFFERDESC>(IdctPicture &)> buffers;
    };
    const Case cases[] = {
        {"macroblock data beyond the set", false,
         [&](IdctPicture &q) {
             q.mb.resize(decoder_->e2MbData.size + 32);
             return buffersOf(q);
         }},
        {"deblocking data beyond the set", false,
         [&](IdctPicture &q) {
             q.deblocking.resize(decoder_->e2Deblock.size + 1);
             return buffersOf(q);
         }},
        {"a residual in host memory", true,
         [&](IdctPicture &q) {
             auto list = buffersOf(q, true, true, false);
             list.push_back(hostBuffer(D3DDDIFMT_RESIDUALDIFFERENCEDATA, q.mb.data(), 64));
             return list;
         }},
        {"a reference the target lacks", true,
         [&](IdctPicture &q) {
             q.pp.wForwardRefPictureIndex = 4;
             return buffersOf(q);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IdctPicture q(true);
        // The case changes the picture first and builds the list afterwards, so the descriptors
        // see the resized vectors.
        const auto list = c.buffers(q);
        record(q, 1, list);
        EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, kInvalidStatus).empty());
        // The cases marked false are left out for the other path, which does not use what they
        // spoil.
        if (c.shaderRefuses) {
            EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC, kInvalidStatus).empty());
        }
    }
    // A picture beyond the 32 whose coding classes and intensity records the device keeps.
    target_ = target(64, 32, 40);
    ASSERT_TRUE(target_);
    IdctPicture beyond(true);
    // Index 33 exists in the new target of 40 pictures, so it is the limit of 32 records that
    // refuses it and not the surface.
    record(beyond, 33, buffersOf(beyond));
    EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, kInvalidStatus).empty());
    EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC, kInvalidStatus).empty());
    // Another codec's device.
    DUZ2DecodeDevice9_exc *h264 = decoder(DXVADDI_ModeH264_E, 64, 32);
    ASSERT_TRUE(h264);
    const size_t before = kqg_emu_submission_count();
    // Called without an execute before it: the codec of the device is enough for the refusal.
    EXPECT_EQ(h264->DecodeWMV9AndVC1IDCTMC(), kInvalidStatus);
    EXPECT_EQ(h264->DecodeVC1IDCTMC(), kInvalidStatus);
    EXPECT_EQ(kqg_emu_submission_count(), before);
}

// Only this execute's macroblock and deblocking data are read: after an execute without
// them the picture has no data.
TEST_F(Vc1IdctTest, AnEarlierExecutesBuffersAreNotRead)
{
    makeDevice(DXVADDI_ModeVC1_B);
    ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
    IdctPicture first(true);
    record(first, 1, buffersOf(first));
    ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0).size(), 1u);
    IdctPicture second(true);
    // Unlike the first picture's pattern, so reading this picture's data by mistake would change
    // the copy compared at the end.
    std::fill(second.mb.begin(), second.mb.end(), 0xEE);
    record(second, 2, buffersOf(second, false, false, false));
    ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC, 0).size(), 1u);
    EXPECT_EQ(block().words[10], 4u) << "no data";
    EXPECT_EQ(block().words[3], 0u) << "no deblocking bytes";
    // Still the first picture's bytes, because the second picture brought nothing to copy.
    EXPECT_EQ(memcmp(kernelMemory(decoder_->e2MbData), first.mb.data(), first.mb.size()), 0);
}

// Making the set again releases the one made before; the device's destruction releases it.
TEST_F(Vc1IdctTest, TheAllocationSetIsReleasedWhenMadeAgainAndWithTheDevice)
{
    makeDevice(DXVADDI_ModeVC1_B);
    const size_t none = kqg_emu_allocation_count();
    ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
    const size_t withSet = kqg_emu_allocation_count();
    // The macroblock data, the deblocking data and the four row buffers.
    EXPECT_EQ(withSet, none + 6);
    ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
    // Unchanged after the second creation: the old set is freed and not left behind.
    EXPECT_EQ(kqg_emu_allocation_count(), withSet);
    decoder_->DestroyWMV9VC1Context_D2ODI();
    EXPECT_EQ(kqg_emu_allocation_count(), none);
    EXPECT_EQ(decoder_->e2MbData.hAllocation, 0u);
    ASSERT_EQ(decoder_->CreateWMV9VC1Context_D2ODI(), 0u);
    destroyDecoder(decoder_);
    // At most `none` and not equal to it, as the destroyed device also gives back allocations of
    // its own that were counted at the start.
    EXPECT_LE(kqg_emu_allocation_count(), none);
}
// The 3D-engine path: the programs of the picture's kind, the constant slots, one record
// per macroblock with the skipped ones expanded, the constant block, and two passes with
// their buffers.
TEST_F(Vc1IdctTest, TheShaderPathExpandsTheMacroblocksAndRunsTwoPasses)
{
    makeDevice(DXVADDI_ModeVC1_B);
    IdctPicture p(true);
    p.mb[0 * 32 + 7] = 2;  // record 0 stands for macroblocks 0 to 2
    p.mb[2 * 32 + 7] = 1;  // record 2 for macroblocks 4 and 5
    record(p, 1, buffersOf(p));
    const auto sent = call(&DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC, 0);
    // One submission per pass.
    ASSERT_EQ(sent.size(), 2u);

    EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1Microcode), ShaderCode_VC1IDCT, ShaderCode_VC1IDCT_size), 0);
    EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1MicrocodeDebug), ShaderCode_VC1_IDCT_DBK_IF,
                     ShaderCode_VC1_IDCT_DBK_IF_size),
              0);
    const unsigned char *slots[4] = {Constant_VC1_IDCTMC_SLOT0, Constant_VC1_IDCTMC_SLOT1, Constant_VC1_IDCTMC_SLOT2,
                                     Constant_VC1_IDCTMC_SLOT3};
    const uint32_t slotSizes[4] = {Constant_VC1_IDCTMC_SLOT0_Size, Constant_VC1_IDCTMC_SLOT1_Size,
                                   Constant_VC1_IDCTMC_SLOT2_Size, Constant_VC1_IDCTMC_SLOT3_Size};
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1IdctSlots[k]), slots[k], slotSizes[k]), 0) << k;

    // Macroblock i's 64-byte record: the record that stands for it, its own address for a
    // skipped one, no run.
    const uint32_t from[8] = {0, 0, 0, 1, 2, 2, 3, 4};
    // Records in memory are 64 bytes apart while the source has 32, and the first 32 are compared.
    // Five source records fill the eight macroblocks: 3 + 1 + 2 + 1 + 1.
    const uint8_t *records = kernelMemory(decoder_->vc1IdctMacroblocks);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> expected(p.mb.begin() + from[i] * 32, p.mb.begin() + from[i] * 32 + 32);
        // The macroblocks that a run stands for get their own number in the first two bytes, since
        // the copied record would otherwise name the macroblock that started the run.
        if (i == 1 || i == 2 || i == 5) {
            expected[0] = static_cast<uint8_t>(i);
            expected[1] = 0;
        }
        expected[7] = 0;
        EXPECT_EQ(std::vector<uint8_t>(records + i * 64, records + i * 64 + 32), expected);
    }

    const auto *constants = reinterpret_cast<const uint32_t *>(kernelMemory(decoder_->vc1IdctConstants));
    float factors[4];
    // Copied rather than read through a cast pointer, which would break the aliasing rules for
    // floats and integers.
    memcpy(factors, constants + 2, sizeof factors);
    EXPECT_EQ(constants[0], 64u);
    EXPECT_EQ(constants[1], 32u);
    EXPECT_EQ(factors[0], 1.0f / 128);
    EXPECT_EQ(factors[1], 1.0f / 32);
    EXPECT_EQ(factors[2], 0.51f);
    EXPECT_EQ(factors[3], 0.4475f);

    // The passes' programs and buffers, each address relocated.
    const MM_ALLOCATION_EXC *target = rmSubresourceAllocation(&target_->resource, 1);
    const MM_ALLOCATION_EXC *forward = rmSubresourceAllocation(&target_->resource, 0);
    const struct {
        const MM_ALLOCATION_EXC *program;
        std::vector<const MM_ALLOCATION_EXC *> buffers;
    } passes[2] = {
        {&decoder_->vc1Microcode,
         {&decoder_->vc1IdctConstants, &decoder_->vc1IdctMacroblocks, rmSubresourceAllocation(&residual_->resource, 0),
          target, forward, nullptr, &decoder_->vc1WorkC, &decoder_->vc1IdctBlockFlags}},
        {&decoder_->vc1MicrocodeDebug, {&decoder_->vc1IdctConstants, &decoder_->vc1IdctBlockFlags, target}},
    };
    for (uint32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const auto commands = kqgtest::decodeVideoStream(sent[n]);
        const auto *program = kqgtest::findBurst(commands, 0x3414);
        ASSERT_NE(program, nullptr);
        ASSERT_NE(program->patchAt(1), nullptr);
        EXPECT_EQ(program->patchAt(1)->handle, devtest::kernelHandle(*passes[n].program));
        for (uint32_t l = 0; l < passes[n].buffers.size(); ++l) {
            // A null entry marks the slot of the backward reference, which this P picture does not
            // have. The slot is left unchecked.
            if (!passes[n].buffers[l])
                continue;
            // Buffer slot l has its register at 0x341C + 4 * l, so the position in the list above
            // is the slot number.
            const auto *buffer = kqgtest::findBurst(commands, 0x341C + 4 * l);
            ASSERT_NE(buffer, nullptr) << l;
            ASSERT_NE(buffer->patchAt(1), nullptr) << l;
            EXPECT_EQ(buffer->patchAt(1)->handle, devtest::kernelHandle(*passes[n].buffers[l])) << l;
        }
    }

    // The program of each kind of picture.
    const struct {
        uint8_t structure, extrapolation;
        const unsigned char *program;
    } kinds[] = {{3, 2, ShaderCode_VC1IDCT_IFrame}, {1, 1, ShaderCode_VC1IDCT_IF}, {2, 1, ShaderCode_VC1IDCT_IF}};
    for (const auto &k : kinds) {
        IdctPicture q(true);
        q.pp.bPicStructure = k.structure;
        q.pp.bPicExtrapolation = k.extrapolation;
        record(q, 2, buffersOf(q));
        ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC, 0).size(), 2u);
        EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1Microcode), k.program, 2), 0) << int(k.structure);
    }
    // A picture larger than the one the allocations were made for.
    IdctPicture large(true);
    large.pp.wPicWidthInMBminus1 = 127;
    large.pp.wPicHeightInMBminus1 = 63;
    record(large, 2, buffersOf(large));
    EXPECT_TRUE(call(&DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC, kInvalidStatus).empty());
}

// The bitstream device type's picture makes the type's further allocations, the
// slice-control copy among them.
TEST_F(Vc1IdctTest, TheBitstreamTypeAddsItsAllocationsAndTheSliceControlCopy)
{
    makeDevice(DXVADDI_ModeVC1_D);
    IdctPicture p(true);
    std::vector<DXVA_SliceInfo> slices(2);
    slices[1].dwSliceDataLocation = 0x1234;
    // Without a residual, and with no bitstream either, the execute in record() has nothing to
    // decode, as record() requires.
    auto list = buffersOf(p, true, true, false);
    // Five bytes more than two records are declared, although the vector holds no more than the
    // two. The device has to round the size down to whole records and copy no further.
    list.push_back(hostBuffer(D3DDDIFMT_SLICECONTROLDATA, slices.data(), 2 * sizeof(DXVA_SliceInfo) + 5));
    record(p, 1, list);
    ASSERT_EQ(call(&DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC, 0).size(), 2u);
    for (const MM_ALLOCATION_EXC *a : {&decoder_->vc1IdctMbSide, &decoder_->vc1IdctMotion[0], &decoder_->vc1IdctMotion[3],
                                       &decoder_->vc1PictureWork, &decoder_->vc1IdctRows, &decoder_->vc1IdctTail})
        EXPECT_NE(a->hAllocation, 0u);
    EXPECT_GE(decoder_->vc1Microcode.size, 0x100000u);
    EXPECT_EQ(decoder_->vc1IdctSliceControlBytes, 2 * sizeof(DXVA_SliceInfo)) << "whole records";
    EXPECT_EQ(memcmp(kernelMemory(decoder_->vc1IdctSliceControl), slices.data(), 2 * sizeof(DXVA_SliceInfo)), 0);
}
}  // namespace
}  // namespace decodetest
