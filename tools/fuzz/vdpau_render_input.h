// One VdpDecoderRender as the render fuzz targets of the VDPAU codecs take it, and as the
// seed recorder writes it. Little-endian:
//
//   byte 0       the decoder profile: its place among the codec's profiles (kCodecs),
//                taken modulo their count
//   bytes 1-4    the decoder's width and height, 16 bits each
//   byte 5       the target: a place among the sixteen video surfaces of the decoder's
//                device, modulo their count
//   next         the picture information, the codec's layout, whole; its references name
//                those surfaces by place plus one (the handles a player that made sixteen
//                surfaces first has)
//   then         the bitstream buffers, each a 32-bit byte count and its bytes; a count
//                beyond the input takes what is left
#pragma once

#include <vdpau/vdpau.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vdpau/VdpDecoderImpAVS.h"
#include "vdpau/VdpDecoderImpH264.h"
#include "vdpau/VdpDecoderImpVP8.h"
#include "vdpau/vdpau_imp.h"

namespace kqgfuzz {

struct PictureSize {
    uint16_t width, height;
};

// A codec of the VDPAU library: its profiles, in the order byte 0 counts them, the bytes
// of its picture information and the picture sizes of its test streams.
struct Codec {
    const char *name;
    std::vector<VdpDecoderProfile> profiles;
    size_t infoBytes;
    std::vector<PictureSize> sizes;
};

inline const std::vector<Codec> &Codecs()
{
    static const std::vector<Codec> codecs = {
        {"mpeg2", {VDP_DECODER_PROFILE_MPEG2_SIMPLE, VDP_DECODER_PROFILE_MPEG2_MAIN},
         sizeof(VdpPictureInfoMPEG1Or2), {{352, 288}, {720, 576}, {1920, 1072}}},
        {"h264", {VDP_DECODER_PROFILE_H264_BASELINE, VDP_DECODER_PROFILE_H264_MAIN,
                  VDP_DECODER_PROFILE_H264_HIGH},
         sizeof(VdpPictureInfoH264), {{176, 144}, {352, 288}, {640, 360}, {1920, 1072}}},
        {"h264mvc", {KQG_DECODER_PROFILE_H264_STEREO, KQG_DECODER_PROFILE_H264_MULTIVIEW},
         sizeof(VdpPictureInfoH264MVC), {{160, 80}, {640, 480}}},
        {"vc1", {VDP_DECODER_PROFILE_VC1_SIMPLE, VDP_DECODER_PROFILE_VC1_MAIN,
                 VDP_DECODER_PROFILE_VC1_ADVANCED},
         sizeof(VdpPictureInfoVC1), {{120, 80}, {320, 180}, {720, 480}, {1280, 720}}},
        {"mpeg4", {VDP_DECODER_PROFILE_MPEG4_PART2_SP, VDP_DECODER_PROFILE_MPEG4_PART2_ASP},
         sizeof(VdpPictureInfoMPEG4Part2), {{176, 144}, {352, 288}, {720, 480}, {1920, 1072}}},
        {"avs", {KQG_DECODER_PROFILE_AVS}, sizeof(VdpPictureInfoAVS),
         {{352, 288}, {720, 576}, {1920, 1072}}},
        {"vp8", {KQG_DECODER_PROFILE_VP8}, sizeof(VdpPictureInfoVP8),
         {{321, 241}, {352, 288}, {640, 360}, {1920, 1072}}},
    };
    return codecs;
}

// The codec of a name, or of a profile; null for none.
inline const Codec *CodecNamed(const char *name)
{
    for (const Codec &codec : Codecs())
        if (std::strcmp(codec.name, name) == 0)
            return &codec;
    return nullptr;
}
inline const Codec *CodecOf(VdpDecoderProfile profile)
{
    for (const Codec &codec : Codecs())
        if (std::find(codec.profiles.begin(), codec.profiles.end(), profile) != codec.profiles.end())
            return &codec;
    return nullptr;
}

// The reference handles in a picture information of the codec.
inline std::vector<VdpVideoSurface *> ReferencesOf(const Codec &codec, uint8_t *info)
{
    const std::string name = codec.name;
    if (name == "h264" || name == "h264mvc") {
        std::vector<VdpVideoSurface *> references;
        for (VdpReferenceFrameH264 &frame : reinterpret_cast<VdpPictureInfoH264 *>(info)->referenceFrames)
            references.push_back(&frame.surface);
        return references;
    }
    if (name == "vp8") {
        auto *vp8 = reinterpret_cast<VdpPictureInfoVP8 *>(info);
        return {&vp8->first_reference, &vp8->second_reference, &vp8->third_reference};
    }
    if (name == "mpeg2") {
        auto *mpeg2 = reinterpret_cast<VdpPictureInfoMPEG1Or2 *>(info);
        return {&mpeg2->forward_reference, &mpeg2->backward_reference};
    }
    if (name == "vc1") {
        auto *vc1 = reinterpret_cast<VdpPictureInfoVC1 *>(info);
        return {&vc1->forward_reference, &vc1->backward_reference};
    }
    if (name == "mpeg4") {
        auto *mpeg4 = reinterpret_cast<VdpPictureInfoMPEG4Part2 *>(info);
        return {&mpeg4->forward_reference, &mpeg4->backward_reference};
    }
    auto *avs = reinterpret_cast<VdpPictureInfoAVS *>(info);
    return {&avs->forward_reference, &avs->backward_reference};
}

// Bytes in front of the picture information.
constexpr size_t kRenderHeaderBytes = 6;
// Bitstream buffers one input hands on at most; further counts go to the last one.
constexpr size_t kMaxRenderBuffers = 4096;

struct RenderInput {
    uint8_t profile = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t target = 0;
    const uint8_t *info = nullptr;  // the codec's infoBytes
    std::vector<VdpBitstreamBuffer> buffers;
};

// The input's fields; false when it is too short to hold the picture information.
inline bool ParseRenderInput(const uint8_t *data, size_t size, size_t infoBytes, RenderInput *input)
{
    if (size < kRenderHeaderBytes + infoBytes)
        return false;
    input->profile = data[0];
    input->width = static_cast<uint16_t>(data[1] | data[2] << 8);
    input->height = static_cast<uint16_t>(data[3] | data[4] << 8);
    input->target = data[5];
    input->info = data + kRenderHeaderBytes;
    input->buffers.clear();
    size_t at = kRenderHeaderBytes + infoBytes;
    while (at + 4 <= size) {
        uint32_t count = 0;
        std::memcpy(&count, data + at, 4);
        at += 4;
        const size_t left = size - at;
        const uint32_t bytes = count > left || input->buffers.size() + 1 == kMaxRenderBuffers
                                   ? static_cast<uint32_t>(left)
                                   : count;
        input->buffers.push_back({VDP_BITSTREAM_BUFFER_VERSION, data + at, bytes});
        at += bytes;
    }
    return true;
}

// The input of one render.
inline std::vector<uint8_t> EncodeRenderInput(uint8_t profile, uint16_t width, uint16_t height,
                                              uint8_t target, const void *info, size_t infoBytes,
                                              uint32_t bufferCount, const VdpBitstreamBuffer *buffers)
{
    std::vector<uint8_t> bytes = {profile,
                                  static_cast<uint8_t>(width),
                                  static_cast<uint8_t>(width >> 8),
                                  static_cast<uint8_t>(height),
                                  static_cast<uint8_t>(height >> 8),
                                  target};
    const auto *p = static_cast<const uint8_t *>(info);
    bytes.insert(bytes.end(), p, p + infoBytes);
    for (uint32_t i = 0; i < bufferCount; ++i) {
        const uint32_t count = buffers[i].bitstream_bytes;
        const auto *c = reinterpret_cast<const uint8_t *>(&count);
        bytes.insert(bytes.end(), c, c + 4);
        const auto *b = static_cast<const uint8_t *>(buffers[i].bitstream);
        if (count)
            bytes.insert(bytes.end(), b, b + count);
    }
    return bytes;
}

}  // namespace kqgfuzz
