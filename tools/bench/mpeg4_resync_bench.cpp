// The MPEG-4 Part 2 decoder's search for video packets, through VDPAU as a player reaches it:
// an intra VOP followed by zeros, where every 00 00 xx may begin a resync marker, against
// the same VOP followed by as many bytes in which none can (the reference, in the same
// run). Prints the time of a VdpDecoderRender of each, from 16 KiB up to the 2 MiB a
// picture may hold, and their ratio: a search that stays linear keeps the ratio small and
// the same at every size. The statuses the renders answered are printed beside them (the
// decode device may refuse a picture after the search).
//
// A VDPAU client: run it over the staged driver and the emulator,
//   tools/client build/tools/mpeg4_resync_bench
// in an optimised build (it says how it was built).
#include <X11/Xlib.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kWidth = 352, kHeight = 288;
constexpr int kRuns = 3;
// The work buffer holds 2 MiB; the rebuilt layer header in front takes a few bytes of it.
constexpr size_t kMostBytes = (2u << 20) - 64;

// An intra VOP of a layer of 25 time increments a second (5-bit increments) and quantiser
// 4; its macroblocks are what follows.
std::vector<uint8_t> intraVop()
{
    // vop_coding_type 00, modulo_time_base 0, marker 1, vop_time_increment 00000, marker 1,
    // vop_coded 1, intra_dc_vlc_thr 000, vop_quant 00100, then five 1 bits to the byte.
    return {0x00, 0x00, 0x01, 0xb6, 0b00010000, 0b01100000, 0b10011111};
}

struct Vdpau {
    VdpDecoderCreate *createDecoder = nullptr;
    VdpDecoderRender *render = nullptr;
    VdpVideoSurfaceCreate *createSurface = nullptr;
};

template <typename Function>
bool find(VdpGetProcAddress *getProcAddress, VdpDevice device, VdpFuncId id, Function **function)
{
    void *pointer = nullptr;
    if (getProcAddress(device, id, &pointer) != VDP_STATUS_OK || !pointer)
        return false;
    *function = reinterpret_cast<Function *>(pointer);
    return true;
}

// The best time of a render of the picture, and its status.
double renderSeconds(const Vdpau &vdpau, VdpDecoder decoder, VdpVideoSurface target,
                     const std::vector<uint8_t> &bytes, VdpStatus *status)
{
    VdpPictureInfoMPEG4Part2 info{};
    info.forward_reference = VDP_INVALID_HANDLE;
    info.backward_reference = VDP_INVALID_HANDLE;
    info.vop_time_increment_resolution = 25;
    info.vop_fcode_forward = 1;
    info.vop_fcode_backward = 1;
    std::fill(std::begin(info.intra_quantizer_matrix), std::end(info.intra_quantizer_matrix), 16);
    std::fill(std::begin(info.non_intra_quantizer_matrix), std::end(info.non_intra_quantizer_matrix), 16);
    const VdpBitstreamBuffer buffer{VDP_BITSTREAM_BUFFER_VERSION, bytes.data(),
                                    static_cast<uint32_t>(bytes.size())};
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        *status = vdpau.render(decoder, target, reinterpret_cast<const VdpPictureInfo *>(&info), 1,
                               &buffer);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main()
{
    std::printf("build: %s%s\n", KQG_BUILD_TYPE, KQG_SANITIZED ? ", with the sanitizers" : "");
    std::fflush(stdout);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    VdpDevice device = 0;
    VdpGetProcAddress *getProcAddress = nullptr;
    Vdpau vdpau;
    if (vdp_device_create_x11(display, DefaultScreen(display), &device, &getProcAddress) != VDP_STATUS_OK ||
        !find(getProcAddress, device, VDP_FUNC_ID_DECODER_CREATE, &vdpau.createDecoder) ||
        !find(getProcAddress, device, VDP_FUNC_ID_DECODER_RENDER, &vdpau.render) ||
        !find(getProcAddress, device, VDP_FUNC_ID_VIDEO_SURFACE_CREATE, &vdpau.createSurface)) {
        std::fprintf(stderr, "no VDPAU device\n");
        return 1;
    }
    VdpDecoder decoder = 0;
    VdpVideoSurface target = 0;
    if (vdpau.createDecoder(device, VDP_DECODER_PROFILE_MPEG4_PART2_SP, kWidth, kHeight, 2, &decoder) !=
            VDP_STATUS_OK ||
        vdpau.createSurface(device, VDP_CHROMA_TYPE_420, kWidth, kHeight, &target) != VDP_STATUS_OK) {
        std::fprintf(stderr, "no MPEG-4 decoder\n");
        return 1;
    }

    std::printf("%10s  %12s  %12s  %6s  %s\n", "bytes", "zeros (s)", "reference (s)", "ratio",
                "statuses");
    std::fflush(stdout);
    for (size_t bytes : {size_t{16} << 10, size_t{32} << 10, size_t{256} << 10, kMostBytes}) {
        std::vector<uint8_t> zeros = intraVop(), reference = intraVop();
        zeros.resize(bytes, 0x00);
        reference.resize(bytes, 0x5a);
        VdpStatus zerosStatus = VDP_STATUS_OK, referenceStatus = VDP_STATUS_OK;
        const double zerosTime = renderSeconds(vdpau, decoder, target, zeros, &zerosStatus);
        const double referenceTime = renderSeconds(vdpau, decoder, target, reference, &referenceStatus);
        std::printf("%10zu  %12.6f  %12.6f  %6.2f  %d %d\n", bytes, zerosTime, referenceTime,
                    zerosTime / referenceTime, zerosStatus, referenceStatus);
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
