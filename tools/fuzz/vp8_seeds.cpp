// The seeds of the VP8 render fuzz target, from real IVF files: no player drives the
// family's VP8 decoder through VDPAU, so this plays the family's application as the VP8
// stream test does. Each frame becomes one input (vdpau_render_input.h): its picture
// information (support/vp8_picture_info.h), the frames decoded into the surfaces in turn.
//   kqg_vp8_seeds DIRECTORY FILE.ivf...
#include <cstdio>
#include <string>

#include "support/ivf_reader.h"
#include "support/vp8_picture_info.h"
#include "tools/fuzz/vdpau_render_input.h"

namespace {

constexpr uint32_t kSurfaces = 16;

bool writeSeeds(const std::string &directory, const std::string &path)
{
    const kqgtest::IvfFile ivf = kqgtest::readIvf(path);
    if (!ivf.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), ivf.error.c_str());
        return false;
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    VdpVideoSurface previous = VDP_INVALID_HANDLE;
    kqgtest::Vp8PictureInfos infos(ivf.width, ivf.height);
    for (size_t i = 0; i < ivf.frames.size(); ++i) {
        const std::vector<uint8_t> &bytes = ivf.frames[i];
        const VdpPictureInfoVP8 info =
            infos.next(kqgtest::readVp8FrameHeader(bytes), bytes.size(), previous);
        const auto target = static_cast<uint8_t>(i % kSurfaces);
        const VdpBitstreamBuffer buffer{VDP_BITSTREAM_BUFFER_VERSION, bytes.data(),
                                        static_cast<uint32_t>(bytes.size())};
        const std::vector<uint8_t> seed = kqgfuzz::EncodeRenderInput(
            0, static_cast<uint16_t>(ivf.width), static_cast<uint16_t>(ivf.height), target, &info,
            sizeof info, 1, &buffer);
        const std::string out = directory + "/" + name + "-" + std::to_string(i);
        FILE *file = std::fopen(out.c_str(), "wb");
        if (!file || std::fwrite(seed.data(), 1, seed.size(), file) != seed.size()) {
            std::fprintf(stderr, "cannot write %s\n", out.c_str());
            if (file)
                std::fclose(file);
            return false;
        }
        std::fclose(file);
        previous = target + 1u;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kqg_vp8_seeds DIRECTORY FILE.ivf...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i)
        if (!writeSeeds(argv[1], argv[i]))
            return 1;
    return 0;
}
