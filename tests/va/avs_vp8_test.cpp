// AVS and VP8 pictures: the application's records with the pictures named by subresource
// index, the slice records, the bitstream, and the AVS debug files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "translate_fixture.h"

namespace {

using namespace vatest;

// Builds AVS and VP8 pictures as raw bytes, submits them to the driver as VA buffers and checks
// what reaches the emulated chip. The builders are deterministic, so a test calls the same builder
// again to get the expected bytes and changes only those the driver rewrites. The fixture's
// submission helper assembles one AVS picture, while the VP8 test lists its buffers itself. A
// context has to be opened and the surfaces given their subresource indices before the decode. The
// checks then read the chip's latest execute and surface set, so they belong directly after the
// decode they examine.
std::vector<uint8_t> avsPicture(uint16_t forward, uint16_t backward)
{
    std::vector<uint8_t> record(25);
    // Each byte differs from its neighbours (0xa0 to 0xb8), so a byte the driver moves or
    // overwrites shows in the comparison.
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(0xa0 + i);
    // The two picture numbers replace the fill at bytes 2-3 and 4-5, unaligned-proof through
    // memcpy and in host byte order.
    std::memcpy(&record[2], &forward, 2);
    std::memcpy(&record[4], &backward, 2);
    return record;
}

// The parameters are named by the byte offset they land on. The 16 bytes of fill plus three 4-byte
// surface identifiers give 28, of which only the first 16 are expected to reach the chip.
std::vector<uint8_t> vp8Picture(VASurfaceID at16, VASurfaceID at20, VASurfaceID at24)
{
    std::vector<uint8_t> record(28);
    for (size_t i = 0; i < 16; ++i)
        record[i] = static_cast<uint8_t>(0x30 + i);
    std::memcpy(&record[16], &at16, 4);
    std::memcpy(&record[20], &at20, 4);
    std::memcpy(&record[24], &at24, 4);
    return record;
}

// Steps by 7 and wraps at 256: pattern(3, 1) is 1, 8, 15. Different seeds give different bytes at
// the same position, so swapped or misjoined buffers are noticed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

class AvsVp8Test : public VaTranslateTest {
protected:
    // An AVS picture with slice-parameter buffers of 33-byte records.
    VAStatus avs(VAContextID id, const std::vector<uint8_t> &picture, const std::vector<int> &recordCounts,
                 const std::vector<std::vector<uint8_t>> &data, bool matrix = true)
    {
        std::vector<VABufferID> list = {bytes(id, VAPictureParameterBufferType, picture)};
        // Each slice buffer takes the next seed: counts {2, 3} give pattern(66, 1) and pattern(99,
        // 2), which the first test rebuilds.
        uint8_t seed = 1;
        for (int n : recordCounts) {
            VABufferID slices = VA_INVALID_ID;
            const std::vector<uint8_t> records = pattern(33u * static_cast<size_t>(n), seed++);
            // Created directly because the buffer has n elements of 33 bytes. EXPECT is used since
            // a fatal ASSERT cannot return from a function with a value.
            EXPECT_EQ(vtable_.vaCreateBuffer(&ctx_, id, VASliceParameterBufferType, 33, static_cast<unsigned>(n),
                                             const_cast<uint8_t *>(records.data()), &slices),
                      VA_STATUS_SUCCESS);
            list.push_back(slices);
        }
        for (const auto &d : data)
            list.push_back(bytes(id, VASliceDataBufferType, d));
        if (matrix)
            list.push_back(bytes(id, VAIQMatrixBufferType, pattern(64, 0x40)));
        return decode(id, list);
    }
};

TEST_F(AvsVp8Test, AnAvsPictureNamesItsPicturesAndGathersRecordsAndData)
{
    const VAContextID id = open(KQG_PROFILE_AVS, 352, 288);
    // An index set by hand lets the expected record show that the driver writes 9 where the
    // application gave the surface's number.
    surfaceRecord(surfaces_[3])->subResourceIndex = 9;
    // The record has 16 bits per picture, so the surface is named by its identifier less the base
    // 0x4000000.
    const uint16_t forward = static_cast<uint16_t>(surfaces_[3] - 0x4000000);
    ASSERT_EQ(avs(id, avsPicture(forward, 0x777), {2, 3}, {pattern(100, 3), pattern(61, 5)}), VA_STATUS_SUCCESS);
    const auto &entries = chip_.executes.back().entries;
    ASSERT_EQ(entries.size(), 4u);
    const uint32_t order[] = {kPictureParameters, kSliceControl, kBitstream, kInverseQuantization};
    // Slice control is (2 + 3) * 33 = 165 bytes and the bitstream 100 + 61 = 161: several buffers
    // of a kind become one entry.
    const uint32_t sizes[] = {25, 165, 161, 64};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].CompressedBufferType, order[i]) << i;
        EXPECT_EQ(entries[i].DataSize, sizes[i]) << i;
    }
    // The backward number 0x777 names no surface, so it passes through unchanged and its reference
    // below is null.
    std::vector<uint8_t> expected = avsPicture(9, 0x777);
    expected[0] = 0, expected[1] = 0;  // the render target's index
    EXPECT_EQ(host(kPictureParameters), expected);
    std::vector<uint8_t> records = pattern(66, 1);
    const std::vector<uint8_t> second = pattern(99, 2);
    records.insert(records.end(), second.begin(), second.end());
    EXPECT_EQ(host(kSliceControl), records);
    EXPECT_EQ(host(kInverseQuantization), pattern(64, 0x40));
    std::vector<uint8_t> data = pattern(100, 3);
    const std::vector<uint8_t> more = pattern(61, 5);
    data.insert(data.end(), more.begin(), more.end());
    EXPECT_EQ(bitstream(id, 161), data);
    const auto &refs = chip_.surfaceSets.back().entries;
    EXPECT_EQ(static_cast<void *>(refs[0].pResource), surfaceRecord(surfaces_[3])->pResource);
    EXPECT_EQ(refs[1].pResource, nullptr);
}

TEST_F(AvsVp8Test, AvsDebugFilesAppearWhereTheirDirectoryExistsAndNeverThroughALink)
{
    const VAContextID id = open(KQG_PROFILE_AVS, 352, 288);
    // Without the directory nothing is written, yet the picture is counted.
    ASSERT_EQ(avs(id, avsPicture(0x777, 0x777), {1}, {pattern(10, 1)}), VA_STATUS_SUCCESS);
    // Comes after the first picture and after the context was opened, so the driver has to look
    // for the directory again at a later picture.
    const std::string dir = mounts_.Overlay("/root/Dump_DXVA/AVS");
    ASSERT_FALSE(dir.empty());
    // The link takes the slice file name of picture 2 and points at a file that does not exist;
    // following it would create that file.
    ASSERT_EQ(symlink("/root/Dump_DXVA/AVS/planted.bin", "/root/Dump_DXVA/AVS/SLCT_000002.bin"), 0);
    // A second context shows that the number is shared: pictures 0 and 1 come from the first
    // context, picture 2 from this one.
    const VAContextID other = open(KQG_PROFILE_AVS, 352, 288);
    ASSERT_EQ(avs(id, avsPicture(0x777, 0x777), {1}, {pattern(10, 1)}), VA_STATUS_SUCCESS);
    ASSERT_EQ(avs(other, avsPicture(0x777, 0x777), {2}, {pattern(20, 4)}), VA_STATUS_SUCCESS);
    const std::string first = "/root/Dump_DXVA/AVS/";
    EXPECT_EQ(kqgtest::ReadFile(first + "PFMT_000000.bin"), "");
    EXPECT_EQ(kqgtest::ReadFile(first + "BITS_000001.bin").size(), 10u);
    const std::string bits = kqgtest::ReadFile(first + "BITS_000002.bin");
    EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.end()), pattern(20, 4)) << "the bytes as copied";
    const std::string pfmt = kqgtest::ReadFile(first + "PFMT_000002.bin");
    // The dumped picture parameters equal the chip's entry, so they are written after the pictures
    // have been renamed.
    EXPECT_EQ(std::vector<uint8_t>(pfmt.begin(), pfmt.end()), host(kPictureParameters));
    const std::string ivqm = kqgtest::ReadFile(first + "IVQM_000002.bin");
    EXPECT_EQ(std::vector<uint8_t>(ivqm.begin(), ivqm.end()), pattern(64, 0x40));
    EXPECT_EQ(access("/root/Dump_DXVA/AVS/planted.bin", F_OK), -1) << "nothing through the planted link";
    EXPECT_EQ(kqgtest::ReadFile(first + "SLCT_000001.bin").size(), 33u);
}

TEST_F(AvsVp8Test, AVp8FrameTravelsAsAHostBlockWithItsPicturesNamed)
{
    const VAContextID id = open(KQG_PROFILE_VP8, 352, 288);
    surfaceRecord(surfaces_[1])->subResourceIndex = 4;
    surfaceRecord(surfaces_[2])->subResourceIndex = 5;
    ASSERT_EQ(decode(id, {bytes(id, VAPictureParameterBufferType, vp8Picture(surfaces_[1], surfaces_[2], 0x777)),
                          bytes(id, VASliceDataBufferType, pattern(600, 1)),
                          bytes(id, VASliceDataBufferType, pattern(400, 2))}),
              VA_STATUS_SUCCESS);
    const auto &entries = chip_.executes.back().entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].CompressedBufferType, kPictureParameters);
    EXPECT_EQ(entries[1].CompressedBufferType, kBitstream);
    EXPECT_EQ(entries[1].BufferIndex, 1u) << "host memory";
    // The three identifiers are cut off and their pictures named in bytes 12 to 15 instead: 4 for
    // the surface at byte 16, 5 for the one at byte 20.
    std::vector<uint8_t> pp = vp8Picture(0, 0, 0);
    pp.resize(16);
    pp[12] = 0, pp[13] = 4, pp[14] = 5, pp[15] = 0;
    EXPECT_EQ(host(kPictureParameters), pp);
    std::vector<uint8_t> frame = pattern(600, 1);
    const std::vector<uint8_t> second = pattern(400, 2);
    frame.insert(frame.end(), second.begin(), second.end());
    // The two data buffers make 600 + 400 = 1000 bytes, followed by 24 zero bytes up to 1024.
    frame.resize(1024, 0);
    EXPECT_EQ(host(kBitstream), frame);
    // The frame is handed over in host memory, so the chip's own bitstream buffer must never be
    // locked for it.
    EXPECT_EQ(chip_.count(kqgtest::ChipOp::LockandUnlockBITSBuffer), 0u);
    const auto &refs = chip_.surfaceSets.back().entries;
    EXPECT_EQ(static_cast<void *>(refs[0].pResource), surfaceRecord(surfaces_[2])->pResource) << "byte 20 first";
    EXPECT_EQ(static_cast<void *>(refs[1].pResource), surfaceRecord(surfaces_[1])->pResource);
    EXPECT_EQ(refs[2].pResource, nullptr);
}

}  // namespace
