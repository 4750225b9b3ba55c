// The VC-1 decoder over the recording chip-device double, with pictures built by hand (no
// VC-1 encoder is at hand): the sequence and picture flags in the picture parameters, the
// picture size in pixels, the references, the frame start code of Advanced-profile data
// and the one slice of the whole picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "device/dxva_buffers.h"
#include "vdpau_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Zero-initialising leaves each sequence and picture flag off, so a test sets just the fields it
// is about. The two references need an explicit value because 0 is not VDPAU's invalid handle.
VdpPictureInfoVC1 predictedPicture()
{
    VdpPictureInfoVC1 info{};
    info.forward_reference = VDP_INVALID_HANDLE;
    info.backward_reference = VDP_INVALID_HANDLE;
    info.picture_type = 1;
    return info;
}

class Vc1DecoderTest : public vdputest::VdpauChipDoubleTest {
protected:
    // Entry 0 of an execution holds the picture parameters; the slice record is entry 1 and the
    // bitstream entry 2.
    DXVA_PictureParameters parameters() { return lastRecord<DXVA_PictureParameters>(0); }
    VdpStatus renderVc1(VdpDecoder decoder, VdpVideoSurface target, const VdpPictureInfoVC1 &info,
                        const std::vector<Bytes> &buffers = {})
    {
        return renderPicture(decoder, target, &info, buffers);
    }
};

// Bytes 17 to 34 of a P picture of each profile, and what each field changes in them.
TEST_F(Vc1DecoderTest, SequenceAndPictureFlagsLandInTheirBits)
{
    // One change to the plain picture and the bytes it must alter. A pair is an offset in the
    // whole record and the complete new value of that byte, not bits to be ORed in.
    struct Case {
        const char *name;
        VdpDecoderProfile profile;
        std::function<void(VdpPictureInfoVC1 &)> set;
        std::vector<std::pair<size_t, uint8_t>> bytes;  // beside the profile's plain picture
    };
    const VdpDecoderProfile simple = VDP_DECODER_PROFILE_VC1_SIMPLE, main = VDP_DECODER_PROFILE_VC1_MAIN,
                            advanced = VDP_DECODER_PROFILE_VC1_ADVANCED;
    // Expectations start from the Main-profile picture, so Advanced rows repeat {21, 0x08}. Values
    // include bits already set in the plain picture: pulldown adds 0x40 to the 0x04 of byte 32 and
    // gives 0x44. Multi-bit fields are shifted: dquant 3 becomes 3 << 1 = 0x06, quantizer 2
    // becomes 2 << 6 = 0x80. The range maps pack as 0x80 | 5 << 4 | 0x08 | 3 = 0xdb. Values too
    // wide are masked: maxbframes 0x0d keeps its low three bits, 5, and loopfilter 2 has bit 0
    // clear and sets nothing.
    const std::vector<Case> cases = {
        {"simple", simple, [](auto &) {}, {{21, 0x80}}},
        {"main", main, [](auto &) {}, {}},
        {"advanced", advanced, [](auto &) {}, {{21, 0x08}}},
        {"intra", main, [](auto &i) { i.picture_type = 0; }, {{19, 1}}},
        {"bidirectional", main, [](auto &i) { i.picture_type = 3; }, {{20, 1}}},
        {"BI", main, [](auto &i) { i.picture_type = 4; }, {}},
        {"pan-scan", advanced, [](auto &i) { i.panscan_flag = 1; }, {{21, 0x08}, {28, 0x80}}},
        {"reference distance", advanced, [](auto &i) { i.refdist_flag = 1; }, {{21, 0x08}, {28, 0x40}}},
        {"loop filter", main, [](auto &i) { i.loopfilter = 1; }, {{28, 0x20}}},
        {"fast UV", main, [](auto &i) { i.fastuvmc = 1; }, {{28, 0x10}}},
        {"extended MV", main, [](auto &i) { i.extended_mv = 1; }, {{28, 0x08}}},
        {"DQUANT", main, [](auto &i) { i.dquant = 3; }, {{28, 0x06}}},
        {"variable transform", main, [](auto &i) { i.vstransform = 1; }, {{28, 0x01}}},
        {"flags by bit 0", main, [](auto &i) { i.loopfilter = 2, i.fastuvmc = 3; }, {{28, 0x10}}},
        {"quantizer", main, [](auto &i) { i.quantizer = 2; }, {{29, 0x80}}},
        {"multires", main, [](auto &i) { i.multires = 1; }, {{29, 0x20}}},
        {"sync marker", main, [](auto &i) { i.syncmarker = 1; }, {{29, 0x10}}},
        {"range reduction", main, [](auto &i) { i.rangered = 1; }, {{29, 0x08}}},
        {"B frames by low bits", main, [](auto &i) { i.maxbframes = 0x0d; }, {{29, 0x05}}},
        {"interlaced with overlap", advanced, [](auto &i) { i.interlace = 1, i.overlap = 1; },
         {{21, 0x08}, {30, 2}, {31, 0x42}, {32, 0x24}}},
        {"overlap", main, [](auto &i) { i.overlap = 1; }, {{31, 0x42}}},
        {"post-processing", advanced, [](auto &i) { i.postprocflag = 1; }, {{21, 0x08}, {32, 0x84}}},
        {"pulldown", advanced, [](auto &i) { i.pulldown = 1; }, {{21, 0x08}, {32, 0x44}}},
        {"frame counter", advanced, [](auto &i) { i.tfcntrflag = 1; }, {{21, 0x08}, {32, 0x14}}},
        {"frame interpolation", main, [](auto &i) { i.finterpflag = 1; }, {{32, 0x0c}}},
        {"segmented frame", advanced, [](auto &i) { i.psf = 1; }, {{21, 0x08}, {32, 0x06}}},
        {"extended differential MV", advanced, [](auto &i) { i.extended_dmv = 1; }, {{21, 0x08}, {32, 0x05}}},
        {"range maps", advanced,
         [](auto &i) { i.range_mapy_flag = 1, i.range_mapy = 5, i.range_mapuv_flag = 1, i.range_mapuv = 3; },
         {{21, 0x08}, {34, 0xdb}}},
        {"unused members", main,
         [](auto &i) { i.slice_count = 9, i.frame_coding_mode = 2, i.deblockEnable = 1, i.pquant = 31; }, {}},
    };
    // A plain Main-profile P picture: frame structure, 4:2:0, progressive, no overlap.
    Bytes plain(18, 0);
    // The array covers bytes 17 to 34, so index 0 is byte 17 and the subtraction keeps the
    // record's offsets readable. Bytes not set here are expected to be zero.
    plain[17 - 17] = 3;
    plain[21 - 17] = 0x84;
    plain[23 - 17] = 1;
    plain[30 - 17] = 1;
    plain[31 - 17] = 2;
    plain[32 - 17] = 0x04;
    // One decoder per profile, made when a case first needs it and shared by the later ones. The
    // index works because the three VC-1 profile identifiers are consecutive, with Simple the
    // lowest.
    VdpDecoder decoders[3] = {};
    const VdpVideoSurface target = makeSurface(352, 288);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdpDecoder &decoder = decoders[c.profile - simple];
        if (!decoder)
            decoder = makeDecoder(352, 288, 2, nullptr, c.profile);
        VdpPictureInfoVC1 info = predictedPicture();
        c.set(info);
        // The data already begins with the frame start code, so the same buffer suits all three
        // profiles.
        ASSERT_EQ(renderVc1(decoder, target, info, {{0, 0, 1, 0x0d, 0x42}}), VDP_STATUS_OK);
        Bytes expected = plain;
        // Overwrites whole bytes of the plain picture, which is why each row gives the final
        // value.
        for (const auto &[at, value] : c.bytes)
            expected[at - 17] = value;
        const Bytes &written = last().data.at(0);
        // Comparing all 18 bytes together also catches a flag that spills into a byte its case
        // does not list. The 17 bytes before them hold the picture indices, sizes and block
        // dimensions, which the next test checks.
        EXPECT_EQ(Bytes(written.begin() + 17, written.begin() + 35), expected);
    }
}

// The first render puts one surface into slot 0, so the target of the later renders takes slot 1
// and keeps it through all four cases. A reference is named by its slot only if that surface has
// been decoded; otherwise its index is 0xffff.
TEST_F(Vc1DecoderTest, PicturesAreNamedBySlotAndSizedInPixels)
{
    const VdpDecoder decoder = makeDecoder(1280, 720, 2, nullptr, VDP_DECODER_PROFILE_VC1_MAIN);
    const VdpVideoSurface decoded = makeSurface(1280, 720), fresh = makeSurface(1280, 720),
                          target = makeSurface(1280, 720);
    ASSERT_EQ(renderVc1(decoder, decoded, predictedPicture()), VDP_STATUS_OK);
    struct Case {
        const char *name;
        VdpVideoSurface reference;
        uint16_t index;
    };
    // The third case is a live surface without a decoded picture: a valid handle alone is not
    // enough to be named as a reference.
    for (const Case &c : {Case{"invalid handle", VDP_INVALID_HANDLE, 0xffff},
                          Case{"no such surface", 977, 0xffff},
                          Case{"never decoded", fresh, 0xffff}, Case{"decoded", decoded, 0}}) {
        SCOPED_TRACE(c.name);
        VdpPictureInfoVC1 info = predictedPicture();
        info.forward_reference = c.reference;
        info.backward_reference = c.reference;
        ASSERT_EQ(renderVc1(decoder, target, info), VDP_STATUS_OK);
        const DXVA_PictureParameters p = parameters();
        // The unary plus yields an integer temporary, so the macro binds its reference to that and
        // not to the record's field.
        EXPECT_EQ(+p.wForwardRefPictureIndex, c.index);
        EXPECT_EQ(+p.wBackwardRefPictureIndex, c.index);
        EXPECT_EQ(+p.wDecodedPictureIndex, 1);
        EXPECT_EQ(+p.wDeblockedPictureIndex, 1);
        // Despite the field names, these hold pixels minus one: 1280 gives 1279, where a count of
        // 16-pixel macroblocks would give 79.
        EXPECT_EQ(+p.wPicWidthInMBminus1, 1279);
        EXPECT_EQ(+p.wPicHeightInMBminus1, 719);
        // Sizes less one: macroblocks of 16 by 16, blocks of 8 by 8 and 8 bits per sample.
        const uint8_t fixed[] = {p.bMacroblockWidthMinus1, p.bMacroblockHeightMinus1, p.bBlockWidthMinus1,
                                 p.bBlockHeightMinus1, p.bBPPminus1};
        EXPECT_EQ(Bytes(fixed, fixed + 5), (Bytes{15, 15, 7, 7, 7}));
    }
}

// Advanced-profile data without a start code gets a frame start code in front; the whole
// picture is one slice of the padded data.
TEST_F(Vc1DecoderTest, TheBitstreamIsOneSliceWithAFrameStartCodeWhereAdvancedDataLacksOne)
{
    // The header bytes stand for picture data that does not begin with a start code, which is what
    // makes the decoder add one for the Advanced profile.
    const Bytes startCode = {0, 0, 1, 0x0d}, header = {0xc4, 0x21, 0x9f};
    struct Case {
        const char *name;
        VdpDecoderProfile profile;
        std::vector<Bytes> buffers;
        Bytes expected;  // before padding
    };
    const Bytes body(200, 0x5a);
    // Two zero bytes match the beginning of a start code but are too short to be one, so the full
    // code still goes in front. With no buffer at all nothing is added and the bitstream stays
    // empty. Simple and Main data passes through as it is, even without a start code.
    const std::vector<Case> cases = {
        {"advanced with a start code", VDP_DECODER_PROFILE_VC1_ADVANCED, {startCode, body},
         [&] { Bytes b = startCode; b.insert(b.end(), body.begin(), body.end()); return b; }()},
        {"advanced header bits", VDP_DECODER_PROFILE_VC1_ADVANCED, {header, body},
         [&] { Bytes b = startCode; b.insert(b.end(), header.begin(), header.end());
               b.insert(b.end(), body.begin(), body.end()); return b; }()},
        {"advanced, two bytes", VDP_DECODER_PROFILE_VC1_ADVANCED, {{0, 0}}, {0, 0, 1, 0x0d, 0, 0}},
        {"advanced, no buffer", VDP_DECODER_PROFILE_VC1_ADVANCED, {}, {}},
        {"simple", VDP_DECODER_PROFILE_VC1_SIMPLE, {header}, header},
        {"main", VDP_DECODER_PROFILE_VC1_MAIN, {header, body},
         [&] { Bytes b = header; b.insert(b.end(), body.begin(), body.end()); return b; }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VdpDecoder decoder = makeDecoder(352, 288, 2, nullptr, c.profile);
        ASSERT_EQ(renderVc1(decoder, makeSurface(352, 288), predictedPicture(), c.buffers), VDP_STATUS_OK);
        Bytes expected = c.expected;
        // Rounds up to a multiple of 128 with zero bytes. The start code and 200 body bytes make
        // 204, which becomes 256; an empty bitstream stays at 0.
        expected.resize((expected.size() + 127) / 128 * 128, 0);
        const auto &entries = last().entries;
        ASSERT_EQ(entries.size(), 3u);
        // Picture parameters, slice control and bitstream, in that order. Type 154, the matrices
        // that expectHostBuffers looks for, is absent for VC-1.
        const uint32_t types[] = {150, 155, 156};
        const uint32_t sizes[] = {44, 22, static_cast<uint32_t>(expected.size())};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(entries[i].CompressedBufferType, types[i]) << i;
            EXPECT_EQ(entries[i].DataSize, sizes[i]) << i;
            EXPECT_EQ(entries[i].BufferIndex, 1u) << i;
        }
        EXPECT_EQ(last().data.at(2), expected);
        DXVA_SliceInfo expectedSlice{};
        // The slice length counts the padding too: 256 bytes give 2048 bits.
        expectedSlice.dwSliceBitsInBuffer = static_cast<uint32_t>(expected.size() * 8);
        expectedSlice.wQuantizerScaleCode = 1;
        const auto s = lastRecord<DXVA_SliceInfo>(1);
        // Comparing the whole record also requires its position, data location and remaining
        // fields to be zero.
        EXPECT_EQ(std::memcmp(&s, &expectedSlice, sizeof s), 0);
        // Each case has a decoder of its own. TearDown tries this handle again and ignores the
        // status it gets.
        destroyDecoder(decoder);
    }
}

// Data the work buffer cannot take with its start code and padding is refused whole.
TEST_F(Vc1DecoderTest, DataPastTheWorkBufferIsRefused)
{
    // 2097149 bytes. Four bytes of start code make 2097153, one more than 2 << 20, while without
    // them padding gives exactly 2 << 20. The same data therefore lies on both sides of the limit,
    // depending on the profile.
    const Bytes nearlyFull((2 << 20) - 3, 0x5a);  // no start code at its head
    const VdpDecoder advanced = makeDecoder(352, 288, 2, nullptr, VDP_DECODER_PROFILE_VC1_ADVANCED);
    const VdpVideoSurface target = makeSurface(352, 288);
    // Taken before the refused picture, so that unchanged counts show that neither an execution
    // nor an end of frame reached the chip device.
    const size_t executes = chip_.executes.size(), ends = chip_.endFrames.size();
    EXPECT_EQ(renderVc1(advanced, target, predictedPicture(), {nearlyFull}), VDP_STATUS_ERROR);
    EXPECT_EQ(chip_.executes.size(), executes);
    EXPECT_EQ(chip_.endFrames.size(), ends);
    // The Main profile adds no start code, so this picture fills the buffer to its last byte and
    // must still be accepted.
    const VdpDecoder main = makeDecoder(352, 288, 2, nullptr, VDP_DECODER_PROFILE_VC1_MAIN);
    ASSERT_EQ(renderVc1(main, target, predictedPicture(), {nearlyFull}), VDP_STATUS_OK);
    EXPECT_EQ(last().entries[2].DataSize, 2u << 20);
}

}  // namespace
