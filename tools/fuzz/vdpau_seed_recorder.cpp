// The seeds of the render fuzz targets, from a real player decoding real streams: a VDPAU
// driver that the loader opens in place of the library (VDPAU_DRIVER=kqgseed) and that
// hands every call on to the library KQG_SEED_DRIVER names, writing each VdpDecoderRender
// it sees into KQG_SEED_DIR/<codec>/ as an input of the fuzz target of the decoder's codec
// (vdpau_render_input.h). An H.264 picture also seeds the stereo target (its views left
// empty), an MPEG-2 picture the AVS one (its bytes as an AVS picture of its size). The
// renders answer success whatever the library made of them, so that the player goes on
// through its whole stream. Built for the fuzz scripts only, never installed.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/fuzz/vdpau_render_input.h"

namespace {

struct Decoder {
    VdpDecoderProfile profile;
    uint32_t width;
    uint32_t height;
};

VdpGetProcAddress *libraryGetProcAddress = nullptr;
VdpDecoderCreate *libraryCreateDecoder = nullptr;
VdpDecoderRender *libraryRender = nullptr;
std::map<VdpDecoder, Decoder> decoders;
unsigned recorded = 0;

// The codec and the place among its profiles of a profile; false for none.
bool placeOf(VdpDecoderProfile profile, const kqgfuzz::Codec **codec, uint8_t *place)
{
    for (const kqgfuzz::Codec &c : kqgfuzz::Codecs())
        for (size_t i = 0; i < c.profiles.size(); ++i)
            if (c.profiles[i] == profile) {
                *codec = &c;
                *place = static_cast<uint8_t>(i);
                return true;
            }
    return false;
}

void write(const char *codec, const std::vector<uint8_t> &bytes)
{
    const char *directory = std::getenv("KQG_SEED_DIR");
    if (!directory)
        return;
    const std::string folder = std::string(directory) + "/" + codec;
    mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/" + std::to_string(getpid()) + "-" + std::to_string(recorded++);
    if (FILE *file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

void record(const Decoder &d, VdpVideoSurface target, const VdpPictureInfo *info, uint32_t count,
            const VdpBitstreamBuffer *buffers)
{
    const kqgfuzz::Codec *codec = nullptr;
    uint8_t place = 0;
    if (!info || !buffers || !placeOf(d.profile, &codec, &place))
        return;
    const auto width = static_cast<uint16_t>(d.width), height = static_cast<uint16_t>(d.height);
    const auto surface = static_cast<uint8_t>(target - 1);
    write(codec->name, kqgfuzz::EncodeRenderInput(place, width, height, surface, info,
                                                  codec->infoBytes, count, buffers));
    if (std::string(codec->name) == "h264") {
        VdpPictureInfoH264MVC mvc{};
        mvc.h264 = *reinterpret_cast<const VdpPictureInfoH264 *>(info);
        write("h264mvc", kqgfuzz::EncodeRenderInput(0, width, height, surface, &mvc, sizeof mvc,
                                                    count, buffers));
    } else if (std::string(codec->name) == "mpeg2") {
        const auto &mpeg2 = *reinterpret_cast<const VdpPictureInfoMPEG1Or2 *>(info);
        const VdpPictureInfoAVS avs{width, height, mpeg2.forward_reference, mpeg2.backward_reference};
        write("avs", kqgfuzz::EncodeRenderInput(0, width, height, surface, &avs, sizeof avs, count,
                                                buffers));
    }
}

VdpStatus createDecoder(VdpDevice device, VdpDecoderProfile profile, uint32_t width,
                        uint32_t height, uint32_t references, VdpDecoder *decoder)
{
    const VdpStatus status = libraryCreateDecoder(device, profile, width, height, references, decoder);
    if (status == VDP_STATUS_OK)
        decoders[*decoder] = Decoder{profile, width, height};
    return status;
}

VdpStatus render(VdpDecoder decoder, VdpVideoSurface target, const VdpPictureInfo *info,
                 uint32_t count, const VdpBitstreamBuffer *buffers)
{
    const auto known = decoders.find(decoder);
    if (known != decoders.end())
        record(known->second, target, info, count, buffers);
    libraryRender(decoder, target, info, count, buffers);
    return VDP_STATUS_OK;
}

VdpStatus getProcAddress(VdpDevice device, VdpFuncId id, void **function)
{
    const VdpStatus status = libraryGetProcAddress(device, id, function);
    if (status != VDP_STATUS_OK)
        return status;
    if (id == VDP_FUNC_ID_DECODER_CREATE) {
        libraryCreateDecoder = reinterpret_cast<VdpDecoderCreate *>(*function);
        *function = reinterpret_cast<void *>(&createDecoder);
    } else if (id == VDP_FUNC_ID_DECODER_RENDER) {
        libraryRender = reinterpret_cast<VdpDecoderRender *>(*function);
        *function = reinterpret_cast<void *>(&render);
    }
    return VDP_STATUS_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VdpStatus vdp_imp_device_create_x11(
    Display *display, int screen, VdpDevice *device, VdpGetProcAddress **get_proc_address)
{
    const char *path = std::getenv("KQG_SEED_DRIVER");
    void *library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto *create = library ? reinterpret_cast<VdpDeviceCreateX11 *>(
                                 dlsym(library, "vdp_imp_device_create_x11"))
                           : nullptr;
    if (!create) {
        std::fprintf(stderr, "KQG_SEED_DRIVER names no VDPAU driver\n");
        return VDP_STATUS_NO_IMPLEMENTATION;
    }
    const VdpStatus status = create(display, screen, device, &libraryGetProcAddress);
    if (status == VDP_STATUS_OK)
        *get_proc_address = getProcAddress;
    return status;
}
