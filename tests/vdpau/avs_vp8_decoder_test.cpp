// The AVS and VP8 decoders over the recording chip-device double: the family's own picture
// information turned into their short picture-parameter blocks (sizes in macroblocks,
// pictures by slot, the VP8 frame tag) and the bitstream as handed on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/dxva_buffers.h"
#include "vdpau/VdpDecoderImpAVS.h"
#include "vdpau/VdpDecoderImpVP8.h"
#include "vdpau/vdpau_imp.h"
#include "vdpau_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads back what the last picture handed to the chip double, and makes surfaces that can serve as
// references.
class AvsVp8DecoderTest : public vdputest::VdpauChipDoubleTest {
protected:
    template <typename Record>
    Record parameters()
    {
        // The block has to be exactly the record's size before its bytes are read as one.
        EXPECT_EQ(last().data.at(0).size(), sizeof(Record));
        return lastRecord<Record>(0);
    }
    // A surface holding a decoded picture, in the next slot.
    VdpVideoSurface decoded(VdpDecoder decoder, const void *info)
    {
        const VdpVideoSurface surface = makeSurface(352, 288);
        // No bitstream is needed: rendering alone gives the surface a slot, which is what later
        // references resolve to.
        EXPECT_EQ(renderPicture(decoder, surface, info, {}), VDP_STATUS_OK);
        return surface;
    }
};

// Filled by position: width, height, forward reference, backward reference.
VdpPictureInfoAVS avsPicture(uint16_t width = 352, uint16_t height = 288)
{
    return {width, height, VDP_INVALID_HANDLE, VDP_INVALID_HANDLE};
}

VdpPictureInfoVP8 vp8Frame()
{
    VdpPictureInfoVP8 info{};
    info.width = 352;
    info.height = 288;
    // A zeroed handle would not mean no reference, so all three are set to the invalid handle.
    info.first_reference = info.second_reference = info.third_reference = VDP_INVALID_HANDLE;
    return info;
}

TEST_F(AvsVp8DecoderTest, AvsPicturesGoOutWithTheirSizeInMacroblocksAndTheBitstreamUnpadded)
{
    // The decoder is made for 720x576, yet the reference is rendered with a picture information of
    // 352x288.
    const VdpDecoder avs = makeDecoder(720, 576, 2, nullptr, KQG_DECODER_PROFILE_AVS);
    const VdpPictureInfoAVS plain = avsPicture();
    const VdpVideoSurface reference = decoded(avs, &plain);  // slot 0
    // Exists but was never rendered to, so it has no slot to be named by.
    const VdpVideoSurface fresh = makeSurface(352, 288);
    VdpPictureInfoAVS info = avsPicture(720, 576);
    info.forward_reference = reference;
    info.backward_reference = fresh;
    const Bytes data(1000, 0x5a);
    ASSERT_EQ(renderPicture(avs, makeSurface(720, 576), &info, {data}), VDP_STATUS_OK);
    const auto p = parameters<AVS_PicParams>();
    // The unary plus makes a copy, because gtest takes its arguments by reference and a reference
    // cannot bind to a packed field. The reference holds slot 0 and the undecoded surface none, so
    // the target gets slot 1.
    EXPECT_EQ(+p.wDecodedPictureIndex, 1);
    EXPECT_EQ(+p.wForwardRefPictureIndex, 0);
    EXPECT_EQ(+p.wBackwardRefPictureIndex, 0xffff) << "a surface never decoded";
    // 720 / 16 - 1 = 44 and, for the height, 576 / 16 - 1 = 35.
    EXPECT_EQ(+p.wPicWidthInMBminus1, 44);
    EXPECT_EQ(+p.wPicHeightInMBminus1, 35);
    const auto *raw = reinterpret_cast<const uint8_t *>(&p);
    // The record is 25 bytes long, and its last 15, from bPicStructure on, stay zero.
    EXPECT_EQ(Bytes(raw + offsetof(AVS_PicParams, bPicStructure), raw + sizeof p), Bytes(15, 0));
    const auto &entries = last().entries;
    // Parameters and bitstream only, with no slice entry. The 1000 bytes keep their length, unlike
    // the VP8 data further down, which grows to 1024.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].CompressedBufferType, 150u);
    EXPECT_EQ(entries[0].DataSize, 25u);
    EXPECT_EQ(entries[1].CompressedBufferType, 156u);
    EXPECT_EQ(entries[1].DataSize, 1000u);
    EXPECT_EQ(last().data[1], data);

    // References that name nothing are handed on as none, without a refusal.
    info.forward_reference = 977;
    info.backward_reference = VDP_INVALID_HANDLE;
    ASSERT_EQ(renderPicture(avs, makeSurface(720, 576), &info, {data}), VDP_STATUS_OK);
    EXPECT_EQ(+parameters<AVS_PicParams>().wForwardRefPictureIndex, 0xffff);
    EXPECT_EQ(+parameters<AVS_PicParams>().wBackwardRefPictureIndex, 0xffff);
}

// The frame tag of RFC 6386 from the frame's fields, each by its own bits.
TEST_F(AvsVp8DecoderTest, Vp8FrameTagsAreBuiltFromTheFrameFields)
{
    struct Case {
        const char *name;
        uint32_t type, version, show, firstPart;
        uint32_t tag;
    };
    // The tag is type, version << 1, show << 4 and first part << 5. The key frame gives 0x10 +
    // (1000 << 5 = 0x7d00) = 0x7d10. In the last row the fields are cut to 1, 3, 1 and 19 bits:
    // 0xfe gives 0, 0x0b gives 3, 0x02 gives 0 and 0x80001 gives 1, so the tag is 6 + 0x20 = 0x26.
    const Case cases[] = {
        {"key frame", 0, 0, 1, 1000, 0x7d10},
        {"hidden inter frame", 1, 3, 0, 0x7ffff, 0xffffe7},
        {"fields by their low bits", 0xfe, 0x0b, 0x02, 0x80001, 0x26},
    };
    const VdpDecoder vp8 = makeDecoder(352, 288, 2, nullptr, KQG_DECODER_PROFILE_VP8);
    // One target for all cases; decoded again it keeps its slot, so bCurrPicIndex is 0 each time.
    const VdpVideoSurface target = makeSurface(352, 288);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdpPictureInfoVP8 info = vp8Frame();
        info.frame_type = c.type;
        info.version = c.version;
        info.show_frame = c.show;
        info.first_part_size = c.firstPart;
        info.frame_size = 4321;
        // Larger than the decoder and the target, which shows that the macroblock counts come from
        // the picture information.
        info.width = 720;
        info.height = 576;
        ASSERT_EQ(renderPicture(vp8, target, &info, {}), VDP_STATUS_OK);
        const auto p = parameters<DXVA_PicParams_VP8>();
        EXPECT_EQ(+p.dwFrameTag, c.tag);
        EXPECT_EQ(+p.dwFrameSize, 4321u);
        EXPECT_EQ(+p.wFrameWidthInMBminus1, 44);
        EXPECT_EQ(+p.wFrameHeightInMBminus1, 35);
        EXPECT_EQ(+p.bCurrPicIndex, 0);
    }
}

// References by slot, in the order third, first, second; none given is slot 0, and one
// that names no decoded picture refuses the frame before anything is handed on.
TEST_F(AvsVp8DecoderTest, Vp8ReferencesAreSlotsOrRefuseTheFrame)
{
    const VdpDecoder vp8 = makeDecoder(352, 288, 2, nullptr, KQG_DECODER_PROFILE_VP8);
    const VdpPictureInfoVP8 plain = vp8Frame();
    // The declarators are evaluated from left to right, which gives a, b and c the slots 0, 1 and
    // 2.
    const VdpVideoSurface a = decoded(vp8, &plain), b = decoded(vp8, &plain), c = decoded(vp8, &plain);
    const VdpVideoSurface target = makeSurface(352, 288);  // slots 0, 1, 2, then 3

    ASSERT_EQ(renderPicture(vp8, target, &plain, {}), VDP_STATUS_OK);
    // From byte 12 on come the current slot and the third, first and second reference. With none
    // given they read 0, the same as a reference to slot 0.
    EXPECT_EQ(Bytes(last().data[0].begin() + 12, last().data[0].end()), (Bytes{3, 0, 0, 0}));

    VdpPictureInfoVP8 info = vp8Frame();
    info.first_reference = b;
    info.second_reference = c;
    info.third_reference = a;
    const Bytes data(1000, 0x5a);
    ASSERT_EQ(renderPicture(vp8, target, &info, {data}), VDP_STATUS_OK);
    // Third is a in slot 0, first is b in slot 1 and second is c in slot 2, hence 0, 1, 2 after
    // the target's 3.
    EXPECT_EQ(Bytes(last().data[0].begin() + 12, last().data[0].end()), (Bytes{3, 0, 1, 2}));
    ASSERT_EQ(last().entries.size(), 2u);
    // VP8 data is padded with zeros, and the entry's size counts the padding: 1000 bytes become
    // 1024.
    EXPECT_EQ(last().entries[1].DataSize, 1024u);
    Bytes padded = data;
    padded.resize(1024, 0);
    EXPECT_EQ(last().data[1], padded);

    // Works on the shared info, so the change stays for later calls. The counters are taken before
    // the render, and equal counts afterwards prove that the refused frame was neither executed
    // nor ended.
    const auto refused = [&](VdpVideoSurface unresolved) {
        info.second_reference = unresolved;
        const size_t executes = chip_.executes.size(), ends = chip_.endFrames.size();
        EXPECT_EQ(renderPicture(vp8, target, &info, {data}), VDP_STATUS_ERROR);
        EXPECT_EQ(chip_.executes.size(), executes);
        EXPECT_EQ(chip_.endFrames.size(), ends);
    };
    // Destroying the surface makes its handle name nothing, although the picture had been decoded.
    ASSERT_EQ(destroySurface(b), VDP_STATUS_OK);
    refused(b);
    refused(makeSurface(352, 288));  // never decoded
}

}  // namespace
