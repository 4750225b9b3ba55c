// libFuzzer target: the VDPAU decoders' lifecycles, driven by a small program of calls
// through the entry points a client gets: libvdpau's vdp_device_create_x11 opens the tree's
// VDPAU driver (VDPAU_DRIVER_PATH, in the fuzz tree instrumented like every source) on the
// display $DISPLAY, over the preloaded kernel-module emulator. tools/fuzz-vdpau-decoders
// builds and runs it. Findings are the sanitizers' and libFuzzer's, and any escape the
// emulated kernel refuses; the statuses are not judged.
//
// Input: a sequence of operations, each an opcode byte (modulo the operation count) and the
// bytes of its arguments (handles and sizes as vdpau_fuzz_program.h reads them):
//   decoders of any profile (known, unknown, any 32-bit value), size and reference count
//   made, queried, asked their parameters and destroyed; video surfaces of any chroma type
//   and size, and output surfaces (handles of another kind), made and destroyed; pictures
//   decoded with any decoder and target handle (live, destroyed, of the other device, of
//   another kind, made up), any picture information (zeros, a picture of the codec, bytes
//   of the input) whose references name any surface, and bitstream buffer lists of any
//   count, null or not, with wrong versions, bytes of the input, a slice of the codec,
//   null bytes of a nonzero size and sizes about the library's work buffer; the surfaces'
//   pictures read back; the second device destroyed with what is left on it and made
//   again. The picture information and
//   every bitstream buffer lie in memory of exactly their size, so that a read past them
//   meets the address sanitizer. What an input leaves is destroyed at its end.
#include <vdpau/vdpau.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/fuzz/emulator_preload.h"
#include "tools/fuzz/vdpau_fuzz_program.h"
#include "tools/fuzz/vdpau_render_input.h"

namespace {

using Program = kqgfuzz::VdpauProgram;
using Object = kqgfuzz::ProgramObject;

// The library's work buffer, which holds the bitstream of one picture.
constexpr uint32_t kWorkBufferBytes = 0x200000;
// Bitstream buffers of one picture at most.
constexpr uint32_t kMaxBuffers = 6;
// The largest surface whose picture is read back.
constexpr uint32_t kMaxReadWidth = 1920, kMaxReadHeight = 1080;

// The entry points of a device.
struct Device {
    VdpDevice device = VDP_INVALID_HANDLE;
    VdpDeviceDestroy *destroy;
    VdpVideoSurfaceCreate *createVideo;
    VdpVideoSurfaceDestroy *destroyVideo;
    VdpVideoSurfaceGetBitsYCbCr *readVideo;
    VdpOutputSurfaceCreate *createOutput;
    VdpOutputSurfaceDestroy *destroyOutput;
    VdpDecoderQueryCapabilities *queryDecoder;
    VdpDecoderCreate *createDecoder;
    VdpDecoderDestroy *destroyDecoder;
    VdpDecoderGetParameters *getParameters;
    VdpDecoderRender *decode;
};

Device makeDevice()
{
    Device d;
    const kqgfuzz::LoaderDevice loader;
    d.device = loader.device;
    loader.bind(d.destroy, VDP_FUNC_ID_DEVICE_DESTROY);
    loader.bind(d.createVideo, VDP_FUNC_ID_VIDEO_SURFACE_CREATE);
    loader.bind(d.destroyVideo, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY);
    loader.bind(d.readVideo, VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR);
    loader.bind(d.createOutput, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE);
    loader.bind(d.destroyOutput, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY);
    loader.bind(d.queryDecoder, VDP_FUNC_ID_DECODER_QUERY_CAPABILITIES);
    loader.bind(d.createDecoder, VDP_FUNC_ID_DECODER_CREATE);
    loader.bind(d.destroyDecoder, VDP_FUNC_ID_DECODER_DESTROY);
    loader.bind(d.getParameters, VDP_FUNC_ID_DECODER_GET_PARAMETERS);
    loader.bind(d.decode, VDP_FUNC_ID_DECODER_RENDER);
    return d;
}

std::array<Device, 2> &devices()
{
    return kqgfuzz::DevicePair(makeDevice);
}

enum Kind { kVideo, kDecoder, kOutput, kKinds };

// Destroys the object of the kind through its device's entry.
void destroyObject(Device &d, Kind kind, uint32_t handle)
{
    switch (kind) {
    case kVideo: d.destroyVideo(handle); break;
    case kDecoder: d.destroyDecoder(handle); break;
    default: d.destroyOutput(handle); break;
    }
}

// The bytes of the largest picture information of any codec.
size_t largestInfo()
{
    size_t largest = 0;
    for (const kqgfuzz::Codec &codec : kqgfuzz::Codecs())
        largest = std::max(largest, codec.infoBytes);
    return largest;
}

// An MPEG-2 intra frame picture with flat matrices, and one slice of it.
void mpeg2Picture(uint8_t *bytes)
{
    VdpPictureInfoMPEG1Or2 info{};
    info.picture_structure = 3;
    info.picture_coding_type = 1;
    info.intra_dc_precision = 0;
    info.frame_pred_frame_dct = 1;
    for (auto &direction : info.f_code)
        for (uint8_t &code : direction)
            code = 15;
    for (int i = 0; i < 64; ++i)
        info.intra_quantizer_matrix[i] = info.non_intra_quantizer_matrix[i] = 16;
    std::memcpy(bytes, &info, sizeof info);
}
constexpr uint8_t kMpeg2Slice[] = {0x00, 0x00, 0x01, 0x01, 0x0a, 0x80, 0x00, 0x00, 0x00, 0x10};

// An H.264 intra frame (IDR) picture with flat scaling lists, and one slice of it.
void h264Picture(uint8_t *bytes)
{
    VdpPictureInfoH264 info{};
    info.is_reference = 1;
    info.frame_mbs_only_flag = 1;
    info.num_ref_frames = 1;
    info.direct_8x8_inference_flag = 1;
    for (auto &list : info.scaling_lists_4x4)
        std::fill(std::begin(list), std::end(list), 16);
    for (auto &list : info.scaling_lists_8x8)
        std::fill(std::begin(list), std::end(list), 16);
    for (VdpReferenceFrameH264 &frame : info.referenceFrames)
        frame.surface = VDP_INVALID_HANDLE;
    std::memcpy(bytes, &info, sizeof info);
}
constexpr uint8_t kH264Slice[] = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x80};

class Run {
public:
    explicit Run(Program &program) : p_(program), objects_(program) {}

    void step();
    void finish();

private:
    Device &dev() { return devices()[p_.u8() & 1]; }
    Device &deviceOf(Kind kind, uint32_t handle) { return devices()[objects_.deviceOf(kind, handle)]; }
    // Any profile: below 0xf0 the small values (the known ones and some past them),
    // else a u32 that follows.
    VdpDecoderProfile profile()
    {
        const uint8_t b = p_.u8();
        return b < 0xf0 ? b % 40 : p_.u32();
    }

    void createVideo();
    void createOutput();
    void createDecoder();
    void queryDecoder();
    void getParameters();
    void decode();
    void pictureInfo(const kqgfuzz::Codec *codec, std::vector<uint8_t> *info);
    void bitstream(const kqgfuzz::Codec *codec, std::vector<std::unique_ptr<uint8_t[]>> *storage,
                   VdpBitstreamBuffer *buffer);
    void readBack();
    void destroy(Kind kind);

    Program &p_;
    kqgfuzz::ProgramObjects<kKinds> objects_;
    bool largeGiven_ = false;
};

void Run::createVideo()
{
    Object &object = objects_.slot(kVideo);
    const uint8_t which = p_.u8() & 1;
    const VdpChromaType chroma = p_.u8() % 4;
    const uint32_t width = p_.size(), height = p_.size();
    VdpVideoSurface created;
    const VdpStatus status =
        devices()[which].createVideo(devices()[which].device, chroma, width, height, &created);
    objects_.made(object, status, {created, true, which, width, height, chroma});
}

void Run::createOutput()
{
    Object &object = objects_.slot(kOutput);
    const uint8_t which = p_.u8() & 1;
    const uint32_t width = p_.size(), height = p_.size();
    VdpOutputSurface created;
    const VdpStatus status = devices()[which].createOutput(
        devices()[which].device, VDP_RGBA_FORMAT_B8G8R8A8, width, height, &created);
    objects_.made(object, status, {created, true, which, width, height, VDP_RGBA_FORMAT_B8G8R8A8});
}

void Run::createDecoder()
{
    Object &object = objects_.slot(kDecoder);
    const uint8_t which = p_.u8() & 1;
    const VdpDecoderProfile decoderProfile = profile();
    const uint32_t width = p_.size(), height = p_.size();
    // A reference count up to past the largest, or a u32 that follows.
    const uint8_t b = p_.u8();
    const uint32_t references = b < 0xf0 ? b % 40 : p_.u32();
    VdpDecoder created;
    const VdpStatus status = devices()[which].createDecoder(devices()[which].device, decoderProfile,
                                                            width, height, references, &created);
    objects_.made(object, status, {created, true, which, width, height, decoderProfile});
}

// The device's capabilities of any profile; an answer left out now and then.
void Run::queryDecoder()
{
    Device &d = dev();
    const VdpDecoderProfile asked = profile();
    const uint8_t nulls = p_.u8();
    VdpBool supported;
    uint32_t level, macroblocks, width, height;
    d.queryDecoder(d.device, asked, nulls == 1 ? nullptr : &supported, nulls == 2 ? nullptr : &level,
                   nulls == 3 ? nullptr : &macroblocks, nulls == 4 ? nullptr : &width,
                   nulls == 5 ? nullptr : &height);
}

void Run::getParameters()
{
    const VdpDecoder decoder = objects_.handle(kDecoder);
    const uint8_t nulls = p_.u8();
    VdpDecoderProfile decoderProfile;
    uint32_t width, height;
    deviceOf(kDecoder, decoder)
        .getParameters(decoder, nulls == 1 ? nullptr : &decoderProfile,
                       nulls == 2 ? nullptr : &width, nulls == 3 ? nullptr : &height);
}

// The picture information of the codec (the largest of any for a decoder of none): zeros,
// a picture of the codec, or the input's bytes over zeros; then its references.
void Run::pictureInfo(const kqgfuzz::Codec *codec, std::vector<uint8_t> *info)
{
    info->assign(codec ? codec->infoBytes : largestInfo(), 0);
    const uint8_t how = p_.u8() % 3;
    if (how == 1 && codec && std::strcmp(codec->name, "mpeg2") == 0)
        mpeg2Picture(info->data());
    else if (how == 1 && codec && std::strcmp(codec->name, "h264") == 0)
        h264Picture(info->data());
    else if (how == 2) {
        const std::vector<uint8_t> bytes = p_.run();
        std::copy_n(bytes.begin(), std::min(bytes.size(), info->size()), info->begin());
    }
    if (!codec)
        return;
    // As many of the references as the input names; the others stay as they are.
    const std::vector<VdpVideoSurface *> references = kqgfuzz::ReferencesOf(*codec, info->data());
    const size_t named = std::min<size_t>(p_.u8(), references.size());
    for (size_t i = 0; i < named; ++i)
        *references[i] = objects_.handle(kVideo);
}

// One bitstream buffer: its version (now and then a wrong one) and its bytes, kept in
// `storage`: the input's, a slice of the codec, none of a nonzero size, or a run of one
// value of about the work buffer's size (once an input: the library reads it whole, which
// takes long under the instrumentation; after that the input's bytes).
void Run::bitstream(const kqgfuzz::Codec *codec, std::vector<std::unique_ptr<uint8_t[]>> *storage,
                    VdpBitstreamBuffer *buffer)
{
    const uint8_t how = p_.u8();
    buffer->struct_version = how & 0x80 ? p_.u32() : VDP_BITSTREAM_BUFFER_VERSION;
    std::vector<uint8_t> bytes;
    switch (how % 4) {
    case 0:
        bytes = p_.run();
        break;
    case 1:
        if (codec && std::strcmp(codec->name, "h264") == 0)
            bytes.assign(std::begin(kH264Slice), std::end(kH264Slice));
        else
            bytes.assign(std::begin(kMpeg2Slice), std::end(kMpeg2Slice));
        break;
    case 2:
        buffer->bitstream = nullptr;
        buffer->bitstream_bytes = p_.size();
        return;
    default:
        if (largeGiven_) {
            bytes = p_.run();
            break;
        }
        largeGiven_ = true;
        bytes.assign(kWorkBufferBytes - 256 + p_.u8() * 2, p_.u8());
        break;
    }
    // Memory of exactly the bytes (none for none).
    storage->push_back(std::make_unique<uint8_t[]>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), storage->back().get());
    buffer->bitstream = bytes.empty() ? nullptr : storage->back().get();
    buffer->bitstream_bytes = static_cast<uint32_t>(bytes.size());
}

void Run::decode()
{
    const VdpDecoder decoder = objects_.handle(kDecoder);
    const VdpVideoSurface target = objects_.handle(kVideo);
    const Object *made = objects_.find(kDecoder, decoder);
    const kqgfuzz::Codec *codec = made ? kqgfuzz::CodecOf(made->type) : nullptr;
    std::vector<uint8_t> info;
    pictureInfo(codec, &info);
    const uint8_t list = p_.u8();
    const uint32_t count = list % (kMaxBuffers + 1);
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::vector<VdpBitstreamBuffer> buffers(count);
    for (VdpBitstreamBuffer &buffer : buffers)
        bitstream(codec, &storage, &buffer);
    // A list of no buffers is one entry none reads, or null.
    const VdpBitstreamBuffer none{VDP_BITSTREAM_BUFFER_VERSION, nullptr, 0};
    const VdpBitstreamBuffer *given = count ? buffers.data() : &none;
    if (list >= 0xf0)
        given = nullptr;
    deviceOf(kDecoder, decoder)
        .decode(decoder, target,
                list >= 0xe0 && list < 0xf0 ? nullptr
                                            : reinterpret_cast<const VdpPictureInfo *>(info.data()),
                count, given);
}

// A surface's picture (decoded, perhaps by a decoder of another size or gone since) read
// back in NV12, into planes of exactly the surface's rows; none past the largest size.
void Run::readBack()
{
    const Object &object = objects_.slot(kVideo);
    if (!object.live || object.width > kMaxReadWidth || object.height > kMaxReadHeight)
        return;
    const uint32_t chromaBytes = (object.width + 1) / 2 * 2;
    std::vector<uint8_t> luma(size_t{object.width} * object.height),
        chroma(size_t{chromaBytes} * ((object.height + 1) / 2));
    void *planes[] = {luma.data(), chroma.data()};
    const uint32_t pitches[] = {object.width, chromaBytes};
    devices()[object.device].readVideo(object.handle, VDP_YCBCR_FORMAT_NV12, planes, pitches);
}

void Run::destroy(Kind kind)
{
    const uint32_t h = objects_.handle(kind);
    Device &d = deviceOf(kind, h);
    objects_.destroyed(kind, h);
    destroyObject(d, kind, h);
}

// A device takes long to make: it is replaced seldom.
void Run::step()
{
    switch (p_.u8() % 16) {
    case 0:
    case 14: createVideo(); break;
    case 1:
    case 15: createDecoder(); break;
    case 7: queryDecoder(); break;
    case 8: getParameters(); break;
    case 9: createOutput(); break;
    case 10: kqgfuzz::ReplaceSecondDevice(makeDevice, objects_); break;
    case 11: readBack(); break;
    case 12:
    case 13: destroy(static_cast<Kind>(p_.u8() % kKinds)); break;
    default: decode(); break;
    }
}

// What the input left: the decoders first, then the surfaces they decoded into.
void Run::finish()
{
    for (const Kind kind : {kDecoder, kVideo, kOutput})
        objects_.forLive(kind, [&](const Object &object) {
            destroyObject(devices()[object.device], kind, object.handle);
        });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    kqgfuzz::PreloadEmulatorInTargetOnly(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return kqgfuzz::RunVdpauProgram<Run>(data, size, makeDevice);
}
