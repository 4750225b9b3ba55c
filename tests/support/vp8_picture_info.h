// The family's VP8 picture information of the frames of a stream, in order, as its
// application fills it from each frame's tag and key-frame header (support/ivf_reader.h):
// the size the last key frame gave, and the frame before as every reference of an inter
// frame (a key frame has none).
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/ivf_reader.h"
#include "vdpau/VdpDecoderImpVP8.h"

namespace kqgtest {

class Vp8PictureInfos {
public:
    // The size until the first key frame gives one.
    Vp8PictureInfos(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    // The next frame's, of `bytes` bytes; `previous` holds the frame before.
    VdpPictureInfoVP8 next(const Vp8FrameHeader &frame, size_t bytes, VdpVideoSurface previous)
    {
        if (frame.key) {
            width_ = frame.width;
            height_ = frame.height;
        }
        VdpPictureInfoVP8 info{};
        info.frame_type = frame.key ? 0 : 1;
        info.version = frame.version;
        info.show_frame = frame.show;
        info.first_part_size = frame.firstPartition;
        info.frame_size = static_cast<uint32_t>(bytes);
        info.width = static_cast<uint16_t>(width_);
        info.height = static_cast<uint16_t>(height_);
        const VdpVideoSurface reference = frame.key ? VDP_INVALID_HANDLE : previous;
        info.first_reference = info.second_reference = info.third_reference = reference;
        return info;
    }

private:
    uint32_t width_, height_;
};

}  // namespace kqgtest
