// libFuzzer target: any bytes, taken as one picture of one VDPAU codec (vdpau_render_input.h),
// go through the library's public entry points as a player's would: a device made by
// vdp_imp_device_create_x11 on the X display $DISPLAY, a decoder of the input's profile
// and size, VdpDecoderRender into one of the device's sixteen video surfaces with the
// input's picture information and bitstream buffers; on to the real chip device and the
// emulated kernel, which the run preloads (tools/fuzz-vdpau-*). Built once per codec,
// KQG_FUZZ_CODEC naming it. Findings are the sanitizers' and libFuzzer's.
//
// A player decodes one stream, of one size, on its device; the inputs come in any order.
// So the decoders come in the sizes of the codec's test streams (a size the input gives
// that is none of them picks one), each size on a device of its own whose render targets
// stay made for it, with a decoder of each profile; the devices, their surfaces and
// decoders live across inputs, as a player's do: references name whatever an earlier
// input of that size decoded into the surfaces.
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "tools/fuzz/vdpau_fuzz_device.h"
#include "tools/fuzz/vdpau_render_input.h"

namespace {

using kqgfuzz::VdpauEntry;

constexpr uint32_t kSurfaces = 16;
// As many references as H.264 uses.
constexpr uint32_t kReferences = 16;

const kqgfuzz::Codec &codec()
{
    static const kqgfuzz::Codec *named = kqgfuzz::CodecNamed(KQG_FUZZ_CODEC);
    return *named;
}

// A device for pictures of one size, with its surfaces and decoders.
struct Device {
    uint16_t width = 0, height = 0;
    VdpDevice device = 0;
    VdpDeviceDestroy *destroy = nullptr;
    VdpDecoderCreate *createDecoder = nullptr;
    VdpDecoderRender *render = nullptr;
    VdpVideoSurface surfaces[kSurfaces] = {};
    std::map<VdpDecoderProfile, VdpDecoder> decoders;

    ~Device() { destroy(device); }  // everything made on it goes along
};

std::unique_ptr<Device> makeDevice(uint16_t width, uint16_t height)
{
    auto d = std::make_unique<Device>();
    d->width = width;
    d->height = height;
    VdpGetProcAddress *getProcAddress = nullptr;
    d->device = kqgfuzz::MakeVdpauDevice(&getProcAddress);
    d->destroy = VdpauEntry<VdpDeviceDestroy>(getProcAddress, d->device, VDP_FUNC_ID_DEVICE_DESTROY);
    d->createDecoder =
        VdpauEntry<VdpDecoderCreate>(getProcAddress, d->device, VDP_FUNC_ID_DECODER_CREATE);
    d->render = VdpauEntry<VdpDecoderRender>(getProcAddress, d->device, VDP_FUNC_ID_DECODER_RENDER);
    auto *createSurface =
        VdpauEntry<VdpVideoSurfaceCreate>(getProcAddress, d->device, VDP_FUNC_ID_VIDEO_SURFACE_CREATE);
    for (VdpVideoSurface &surface : d->surfaces)
        if (createSurface(d->device, VDP_CHROMA_TYPE_420, width, height, &surface) != VDP_STATUS_OK)
            std::abort();
    return d;
}

// The device of the input's size, made at its first picture; all of them go before the
// library unloads.
Device &deviceFor(uint16_t width, uint16_t height)
{
    using Devices = std::vector<std::unique_ptr<Device>>;
    const std::vector<kqgfuzz::PictureSize> &sizes = codec().sizes;
    static Devices *devices = [&sizes] {
        std::atexit([] {
            for (std::unique_ptr<Device> &made : *devices)
                made.reset();
        });
        return new Devices(sizes.size());
    }();
    size_t size = (width + height) % sizes.size();
    for (size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i].width == width && sizes[i].height == height)
            size = i;
    std::unique_ptr<Device> &device = (*devices)[size];
    if (!device)
        device = makeDevice(sizes[size].width, sizes[size].height);
    return *device;
}

// The decoder of the profile on the device, made at its first picture; 0 when refused.
VdpDecoder decoderFor(Device &d, VdpDecoderProfile profile)
{
    const auto found = d.decoders.find(profile);
    if (found != d.decoders.end())
        return found->second;
    VdpDecoder decoder = 0;
    if (d.createDecoder(d.device, profile, d.width, d.height, kReferences, &decoder) != VDP_STATUS_OK)
        return 0;
    d.decoders[profile] = decoder;
    return decoder;
}

}  // namespace

// The driver's DDI records are packed: the pointers in them lie at any byte, where
// LeakSanitizer looks only when told to.
extern "C" const char *__lsan_default_options()
{
    return "use_unaligned=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const kqgfuzz::Codec &c = codec();
    kqgfuzz::RenderInput input;
    if (!kqgfuzz::ParseRenderInput(data, size, c.infoBytes, &input))
        return 0;
    Device &d = deviceFor(input.width, input.height);
    const VdpDecoder decoder = decoderFor(d, c.profiles[input.profile % c.profiles.size()]);
    if (!decoder)
        return 0;
    // The picture information is copied, aligned as its layout wants; its references to the
    // surfaces by place (handles 1 to 16) name this device's surfaces.
    std::vector<uint8_t> info(input.info, input.info + c.infoBytes);
    for (VdpVideoSurface *reference : kqgfuzz::ReferencesOf(c, info.data()))
        if (*reference >= 1 && *reference <= kSurfaces)
            *reference = d.surfaces[*reference - 1];
    const VdpBitstreamBuffer none{VDP_BITSTREAM_BUFFER_VERSION, nullptr, 0};
    d.render(decoder, d.surfaces[input.target % kSurfaces],
             reinterpret_cast<const VdpPictureInfo *>(info.data()),
             static_cast<uint32_t>(input.buffers.size()),
             input.buffers.empty() ? &none : input.buffers.data());
    return 0;
}
