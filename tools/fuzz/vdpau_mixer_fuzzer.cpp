// libFuzzer target: the VDPAU video mixer and presentation queue, driven by a small program
// of calls through the entry points a client gets: libvdpau's vdp_device_create_x11 opens
// the tree's VDPAU driver (VDPAU_DRIVER_PATH, in the fuzz tree instrumented like every
// source) on the display $DISPLAY, over the preloaded kernel-module emulator; every call
// goes through the device's VdpGetProcAddress. tools/fuzz-vdpau-mixer builds and runs it.
// Findings are the sanitizers' and libFuzzer's, and any escape the emulated kernel refuses
// (a malformed record, a copy reaching outside its allocation, an unknown handle); the
// statuses are not judged.
//
// Input: a sequence of operations, each an opcode byte (modulo the operation count) and the
// bytes of its arguments (handles, sizes, numbers and rectangles as vdpau_fuzz_program.h
// reads them). Objects are made on one of two devices that live across inputs, so that
// handles of the other device come up (an operation destroys the second device, with what
// is left on it, and makes it again); what an input leaves is destroyed at its end.
#include <X11/Xlib.h>
#include <vdpau/vdpau_x11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/fuzz/emulator_preload.h"
#include "tools/fuzz/vdpau_fuzz_program.h"

namespace {

using kqgfuzz::VdpauDisplay;

// The largest picture upload() builds. At these limits its buffer is 1936 * 1081 * 3 / 2 + 1936 =
// 3141160 bytes; without them a large surface size would make the fuzzer itself allocate without a
// useful bound.
constexpr uint32_t kMaxVideoWidth = 1920, kMaxVideoHeight = 1080;

using Program = kqgfuzz::VdpauProgram;

// The entry points of a device.
struct Device {
    // Only the handle has an initial value. The entry pointers below hold nothing until
    // makeDevice() binds them, so an entry added here needs its own bind there before an operation
    // may call it.
    VdpDevice device = VDP_INVALID_HANDLE;
    VdpDeviceDestroy *destroy;
    VdpGenerateCSCMatrix *generateCsc;
    VdpVideoSurfaceCreate *createVideo;
    VdpVideoSurfaceDestroy *destroyVideo;
    VdpVideoSurfacePutBitsYCbCr *putBits;
    VdpOutputSurfaceCreate *createOutput;
    VdpOutputSurfaceDestroy *destroyOutput;
    VdpOutputSurfaceRenderOutputSurface *blend;
    VdpOutputSurfaceGetBitsNative *readBack;
    VdpDecoderCreate *createDecoder;
    VdpDecoderDestroy *destroyDecoder;
    VdpDecoderRender *decode;
    VdpVideoMixerQueryFeatureSupport *queryFeature;
    VdpVideoMixerQueryParameterSupport *queryParameter;
    VdpVideoMixerQueryAttributeSupport *queryAttribute;
    VdpVideoMixerQueryParameterValueRange *queryParameterRange;
    VdpVideoMixerQueryAttributeValueRange *queryAttributeRange;
    VdpVideoMixerCreate *createMixer;
    VdpVideoMixerSetFeatureEnables *setFeatures;
    VdpVideoMixerSetAttributeValues *setAttributes;
    VdpVideoMixerGetFeatureSupport *getFeatureSupport;
    VdpVideoMixerGetFeatureEnables *getFeatures;
    VdpVideoMixerGetParameterValues *getParameters;
    VdpVideoMixerGetAttributeValues *getAttributes;
    VdpVideoMixerDestroy *destroyMixer;
    VdpVideoMixerRender *render;
    VdpPresentationQueueTargetCreateX11 *createTarget;
    VdpPresentationQueueTargetDestroy *destroyTarget;
    VdpPresentationQueueCreate *createQueue;
    VdpPresentationQueueDestroy *destroyQueue;
    VdpPresentationQueueSetBackgroundColor *setBackground;
    VdpPresentationQueueGetBackgroundColor *getBackground;
    VdpPresentationQueueGetTime *getTime;
    VdpPresentationQueueDisplay *display;
    VdpPresentationQueueBlockUntilSurfaceIdle *blockUntilIdle;
    VdpPresentationQueueQuerySurfaceStatus *querySurface;
};

// Opens a device through the loader and fills each entry of the table from it. The function itself
// is handed on to the device pair, to the replacement of the second device and to the run of an
// input, so a device made again gets its own handle and entries and nothing from the old one.
Device makeDevice()
{
    Device d;
    const kqgfuzz::LoaderDevice loader;
    d.device = loader.device;
    loader.bind(d.destroy, VDP_FUNC_ID_DEVICE_DESTROY);
    loader.bind(d.generateCsc, VDP_FUNC_ID_GENERATE_CSC_MATRIX);
    loader.bind(d.createVideo, VDP_FUNC_ID_VIDEO_SURFACE_CREATE);
    loader.bind(d.destroyVideo, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY);
    loader.bind(d.putBits, VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR);
    loader.bind(d.createOutput, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE);
    loader.bind(d.destroyOutput, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY);
    loader.bind(d.blend, VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_OUTPUT_SURFACE);
    loader.bind(d.readBack, VDP_FUNC_ID_OUTPUT_SURFACE_GET_BITS_NATIVE);
    loader.bind(d.createDecoder, VDP_FUNC_ID_DECODER_CREATE);
    loader.bind(d.destroyDecoder, VDP_FUNC_ID_DECODER_DESTROY);
    loader.bind(d.decode, VDP_FUNC_ID_DECODER_RENDER);
    loader.bind(d.queryFeature, VDP_FUNC_ID_VIDEO_MIXER_QUERY_FEATURE_SUPPORT);
    loader.bind(d.queryParameter, VDP_FUNC_ID_VIDEO_MIXER_QUERY_PARAMETER_SUPPORT);
    loader.bind(d.queryAttribute, VDP_FUNC_ID_VIDEO_MIXER_QUERY_ATTRIBUTE_SUPPORT);
    loader.bind(d.queryParameterRange, VDP_FUNC_ID_VIDEO_MIXER_QUERY_PARAMETER_VALUE_RANGE);
    loader.bind(d.queryAttributeRange, VDP_FUNC_ID_VIDEO_MIXER_QUERY_ATTRIBUTE_VALUE_RANGE);
    loader.bind(d.createMixer, VDP_FUNC_ID_VIDEO_MIXER_CREATE);
    loader.bind(d.setFeatures, VDP_FUNC_ID_VIDEO_MIXER_SET_FEATURE_ENABLES);
    loader.bind(d.setAttributes, VDP_FUNC_ID_VIDEO_MIXER_SET_ATTRIBUTE_VALUES);
    loader.bind(d.getFeatureSupport, VDP_FUNC_ID_VIDEO_MIXER_GET_FEATURE_SUPPORT);
    loader.bind(d.getFeatures, VDP_FUNC_ID_VIDEO_MIXER_GET_FEATURE_ENABLES);
    loader.bind(d.getParameters, VDP_FUNC_ID_VIDEO_MIXER_GET_PARAMETER_VALUES);
    loader.bind(d.getAttributes, VDP_FUNC_ID_VIDEO_MIXER_GET_ATTRIBUTE_VALUES);
    loader.bind(d.destroyMixer, VDP_FUNC_ID_VIDEO_MIXER_DESTROY);
    loader.bind(d.render, VDP_FUNC_ID_VIDEO_MIXER_RENDER);
    loader.bind(d.createTarget, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11);
    loader.bind(d.destroyTarget, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_DESTROY);
    loader.bind(d.createQueue, VDP_FUNC_ID_PRESENTATION_QUEUE_CREATE);
    loader.bind(d.destroyQueue, VDP_FUNC_ID_PRESENTATION_QUEUE_DESTROY);
    loader.bind(d.setBackground, VDP_FUNC_ID_PRESENTATION_QUEUE_SET_BACKGROUND_COLOR);
    loader.bind(d.getBackground, VDP_FUNC_ID_PRESENTATION_QUEUE_GET_BACKGROUND_COLOR);
    loader.bind(d.getTime, VDP_FUNC_ID_PRESENTATION_QUEUE_GET_TIME);
    loader.bind(d.display, VDP_FUNC_ID_PRESENTATION_QUEUE_DISPLAY);
    loader.bind(d.blockUntilIdle, VDP_FUNC_ID_PRESENTATION_QUEUE_BLOCK_UNTIL_SURFACE_IDLE);
    loader.bind(d.querySurface, VDP_FUNC_ID_PRESENTATION_QUEUE_QUERY_SURFACE_STATUS);
    return d;
}

// The two devices are indexed 0 and 1: by the low bit of an input byte when something is made, and
// by the device number in an object's record afterwards.
std::array<Device, 2> &devices()
{
    return kqgfuzz::DevicePair(makeDevice);
}

// The kinds of objects an input makes.
enum Kind { kVideo, kOutput, kDecoder, kMixer, kTarget, kQueue, kKinds };

// Destroys the object of the kind through its device's entry.
void destroyObject(Device &d, Kind kind, uint32_t handle)
{
    // A queue has no case of its own and falls to the default. A kind added to the enumeration
    // needs a case here, or its handles would go to the queue's destroy entry.
    switch (kind) {
    case kVideo: d.destroyVideo(handle); break;
    case kOutput: d.destroyOutput(handle); break;
    case kDecoder: d.destroyDecoder(handle); break;
    case kMixer: d.destroyMixer(handle); break;
    case kTarget: d.destroyTarget(handle); break;
    default: d.destroyQueue(handle); break;
    }
}
using Object = kqgfuzz::ProgramObject;

// The X windows of an input.
constexpr size_t kWindows = 2;

// One input being carried out: step() takes an opcode and runs its operation, finish() clears up.
// The operations take their arguments from the program as they go, so the order and number of
// reads in each one is the input format: adding, dropping or moving a read changes what saved
// inputs do from that point on.
class Run {
public:
    // The program is kept by reference and must outlive the run; the object table is built on the
    // same program.
    explicit Run(Program &program) : p_(program), objects_(program) {}

    void step();
    void finish();

private:
    // Takes one byte from the input at each call, so where it stands among the other reads
    // matters. Only the lowest bit counts: byte 7 picks the second device.
    Device &dev() { return devices()[p_.u8() & 1]; }
    // The device an object was made on, the first for a slot never used.
    Device &deviceOf(Kind kind, uint32_t handle) { return devices()[objects_.deviceOf(kind, handle)]; }
    // The record itself, for the operations that fill it or need its device and size; handle()
    // below yields just the number to pass to an entry point.
    Object &slot(Kind kind) { return objects_.slot(kind); }
    uint32_t handle(Kind kind) { return objects_.handle(kind); }
    // The record's fields go by position: handle, live, device, width, height. The sizes stay 0
    // for kinds that give none; upload() is the one operation here that reads them. The creation's
    // status is passed along beside the record.
    static void made(Object &object, VdpStatus status, uint32_t created, uint8_t device,
                     uint32_t width = 0, uint32_t height = 0)
    {
        kqgfuzz::ProgramObjects<kKinds>::made(object, status, {created, true, device, width, height});
    }
    Drawable drawable();

    void createVideo();
    void upload();
    void createDecoder();
    void decode();
    void createOutput();
    void outputState();
    void createMixer();
    void setFeatures();
    void setAttributes();
    void getMixerValues();
    void render();
    void generateCsc();
    void queryDevice();
    void window();
    void createTarget();
    void createQueue();
    void queueColour();
    void displaySurface();
    void destroy(Kind kind);

    Program &p_;
    kqgfuzz::ProgramObjects<kKinds> objects_;
    // 0 stands for no window. drawable() passes such an entry on as it is, so a target may also be
    // asked for on a window that does not exist.
    Window windows_[kWindows] = {};
};

void Run::createVideo()
{
    Object &object = slot(kVideo);
    const uint8_t which = p_.u8() & 1;
    const VdpChromaType chroma = p_.u8() % 4;
    // Two declarators are evaluated left to right, so the width is always read first. As two
    // arguments of one call the reads would have no fixed order.
    const uint32_t width = p_.size(), height = p_.size();
    VdpVideoSurface created;
    made(object, devices()[which].createVideo(devices()[which].device, chroma, width, height,
                                              &created),
         created, which, width, height);
}

// An NV12 picture of the surface's size, every byte the same; none for a surface past the
// device's largest (a creation does not check the size), whose upload is the surfaces'
// matter, not the mixer's.
void Run::upload()
{
    Object &object = slot(kVideo);
    const uint8_t value = p_.u8();
    // The size check comes before the allocation below, which is computed from these two numbers.
    if (!object.live || object.width > kMaxVideoWidth || object.height > kMaxVideoHeight)
        return;
    // Sixteen bytes more than a row needs, so the pitch differs from the width and a copy that
    // confuses the two reads from the wrong places. It also leaves room for the chroma row of an
    // odd width, which is one byte longer than the luma row.
    const uint32_t pitch = object.width + 16;
    // Room for both planes with some to spare: the extra row covers an odd height, whose chroma
    // rows round up. For 720x576 the pitch is 736, chroma starts at 423936 and ends at 635904, and
    // the buffer has 637744 bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(pitch) * (object.height + 1) * 3 / 2 + pitch,
                               value);
    const size_t chroma = static_cast<size_t>(pitch) * object.height;
    const void *planes[] = {bytes.data(), bytes.data() + chroma};
    const uint32_t pitches[] = {pitch, pitch};
    // The format is NV12 whatever chroma type createVideo() chose, so a picture may not match its
    // surface. The call goes to the device the surface was made on.
    devices()[object.device].putBits(object.handle, VDP_YCBCR_FORMAT_NV12, planes, pitches);
}

void Run::createDecoder()
{
    // The modulo 4 below is the length of this list; the two must change together.
    static constexpr VdpDecoderProfile kProfiles[] = {
        VDP_DECODER_PROFILE_MPEG2_MAIN, VDP_DECODER_PROFILE_MPEG1, VDP_DECODER_PROFILE_H264_HIGH,
        VDP_DECODER_PROFILE_VC1_ADVANCED};
    Object &object = slot(kDecoder);
    const uint8_t which = p_.u8() & 1;
    const VdpDecoderProfile profile = kProfiles[p_.u8() % 4];
    const uint32_t width = p_.size(), height = p_.size();
    VdpDecoder created;
    // Two references are as many as an MPEG-2 picture can name, one forward and one backward.
    made(object, devices()[which].createDecoder(devices()[which].device, profile, width, height, 2,
                                                &created),
         created, which);
}

// One MPEG-2 frame picture without slices; whether the decoder takes it is its own matter.
// The other profiles' decoders (there for their delays) read the bytes as their own picture
// information, zero past the MPEG-2 fields.
void Run::decode()
{
    const VdpDecoder decoder = handle(kDecoder);
    const VdpVideoSurface target = handle(kVideo);
    // The union is as large as its largest member, so a decoder of another profile, which takes
    // the pointer for its own layout, still reads inside this object.
    union {
        VdpPictureInfoMPEG1Or2 mpeg2;
        VdpPictureInfoH264 h264;
        VdpPictureInfoVC1 vc1;
    } info{};
    info.mpeg2.forward_reference = handle(kVideo);
    info.mpeg2.backward_reference = handle(kVideo);
    info.mpeg2.picture_structure = 3;
    // Gives 1 to 3, the MPEG-2 codes for I, P and B pictures: byte 4 gives 1 + 4 % 3 = 2, a P
    // picture. Both references are filled in whatever the type.
    info.mpeg2.picture_coding_type = static_cast<uint8_t>(1 + p_.u8() % 3);
    // Flat matrices, since 0 is not a legal entry in an MPEG-2 quantizer matrix.
    for (int i = 0; i < 64; ++i)
        info.mpeg2.intra_quantizer_matrix[i] = info.mpeg2.non_intra_quantizer_matrix[i] = 16;
    const VdpBitstreamBuffer none{VDP_BITSTREAM_BUFFER_VERSION, nullptr, 0};
    deviceOf(kDecoder, decoder)
        .decode(decoder, target, reinterpret_cast<const VdpPictureInfo *>(&info), 0, &none);
}

void Run::createOutput()
{
    Object &object = slot(kOutput);
    const uint8_t which = p_.u8() & 1;
    const VdpRGBAFormat format = p_.u8() % 6;
    const uint32_t width = p_.size(), height = p_.size();
    VdpOutputSurface created;
    made(object, devices()[which].createOutput(devices()[which].device, format, width, height,
                                               &created),
         created, which, width, height);
}

// What a mix finds on its output surface: a blend onto it (which leaves a rectangle to
// repaint), or its top-left pixel read back (after which the mix gives it a new resource).
void Run::outputState()
{
    const VdpOutputSurface output = handle(kOutput);
    Device &d = deviceOf(kOutput, output);
    if (p_.u8() & 1) {
        VdpRect storage;
        const VdpRect *rect = p_.rect(&storage);
        // The source may be the destination itself or a surface of the other device. With no
        // source rectangle, colours or blend state, the whole source is taken and written
        // unblended.
        d.blend(output, rect, handle(kOutput), nullptr, nullptr, nullptr, 0);
        return;
    }
    uint32_t pixel = 0;
    void *data[] = {&pixel};
    const uint32_t pitches[] = {sizeof pixel};
    // The lower right corner is exclusive, so this is exactly one pixel, and the four bytes of the
    // variable above are enough for it.
    const VdpRect topLeft{0, 0, 1, 1};
    d.readBack(output, &topLeft, data, pitches);
}

void Run::createMixer()
{
    Object &object = slot(kMixer);
    const uint8_t which = p_.u8() & 1;
    const uint32_t featureCount = p_.u8() % 9;
    std::vector<VdpVideoMixerFeature> features(featureCount);
    // The numbers reach past the features VDPAU defines and may repeat, so unknown and duplicate
    // features are asked for as well.
    for (VdpVideoMixerFeature &feature : features)
        feature = p_.u8() % 24;
    const uint32_t parameterCount = p_.u8() % 6;
    std::vector<VdpVideoMixerParameter> parameters(parameterCount);
    std::vector<uint32_t> values(parameterCount);
    std::vector<const void *> pointers(parameterCount);
    for (uint32_t i = 0; i < parameterCount; ++i) {
        parameters[i] = p_.u8() % 6;
        // The first byte chooses the sort of value: below 0x80 a size, as for a surface width or
        // height, otherwise a small number from 0 to 4, as for a chroma type or layer count. Bytes
        // 0x90 0x07 give 7 % 5 = 2. The choice does not depend on the parameter, so a value may
        // suit another one.
        values[i] = p_.u8() < 0x80 ? p_.size() : p_.u8() % 5;
        // The address is taken here, so the values must already have their final length; growing
        // the vector in this loop would leave earlier pointers dangling.
        pointers[i] = p_.u8() == 0xff ? nullptr : &values[i];
    }
    VdpVideoMixer created;
    made(object,
         devices()[which].createMixer(devices()[which].device, featureCount, features.data(),
                                      parameterCount, parameters.data(), pointers.data(), &created),
         created, which);
}

void Run::setFeatures()
{
    const VdpVideoMixer mixer = handle(kMixer);
    const uint32_t count = p_.u8() % 9;
    std::vector<VdpVideoMixerFeature> features(count);
    std::vector<VdpBool> enables(count);
    for (uint32_t i = 0; i < count; ++i) {
        features[i] = p_.u8() % 24;
        // 2 is neither VDP_TRUE nor VDP_FALSE. The features are not limited to those the mixer was
        // created with.
        enables[i] = p_.u8() % 3;
    }
    deviceOf(kMixer, mixer).setFeatures(mixer, count, features.data(), enables.data());
}

// Up to seven attributes, each value twelve numbers (a CSC matrix, or its first members)
// or null.
void Run::setAttributes()
{
    const VdpVideoMixer mixer = handle(kMixer);
    const uint32_t count = p_.u8() % 8;
    std::vector<VdpVideoMixerAttribute> attributes(count);
    std::vector<VdpCSCMatrix> matrices(count);
    std::vector<const void *> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        attributes[i] = p_.u8() % 10;
        for (auto &row : matrices[i])
            for (float &member : row)
                member = p_.number();
        // This byte follows the twelve numbers, so an attribute uses up the same reads whether its
        // value is null or not.
        values[i] = p_.u8() == 0xff ? nullptr : &matrices[i];
    }
    deviceOf(kMixer, mixer).setAttributes(mixer, count, attributes.data(), values.data());
}

// The mixer's features, enables, parameters or attributes read back.
void Run::getMixerValues()
{
    const VdpVideoMixer mixer = handle(kMixer);
    const uint8_t what = p_.u8() % 4;
    const uint32_t count = p_.u8() % 8;
    std::vector<uint32_t> names(count);
    // Every answer gets a whole matrix of 48 bytes, because the name is arbitrary and a CSC matrix
    // is the largest value an attribute has; a smaller value fills just the front.
    std::vector<VdpCSCMatrix> storage(count);
    std::vector<void *> values(count);
    std::vector<VdpBool> answers(count);
    for (uint32_t i = 0; i < count; ++i) {
        names[i] = p_.u8() % 24;
        values[i] = p_.u8() == 0xff ? nullptr : &storage[i];
    }
    Device &d = deviceOf(kMixer, mixer);
    // The first two questions answer in the array of booleans, the other two through the value
    // pointers, some of which may be null.
    switch (what) {
    case 0:
        d.getFeatureSupport(mixer, count, names.data(), answers.data());
        break;
    case 1:
        d.getFeatures(mixer, count, names.data(), answers.data());
        break;
    case 2:
        d.getParameters(mixer, count, names.data(), values.data());
        break;
    default:
        d.getAttributes(mixer, count, names.data(), values.data());
        break;
    }
}

// The structure goes as any number a C client may pass: the enumeration's check is off here.
__attribute__((no_sanitize("enum"))) void Run::render()
{
    const VdpVideoMixer mixer = handle(kMixer);
    const VdpOutputSurface background = handle(kOutput);
    VdpRect backgroundStorage, sourceStorage, destinationStorage, videoStorage;
    const VdpRect *backgroundRect = p_.rect(&backgroundStorage);
    // The first byte is only a gate: below 0xf0 the next byte picks one of the three real
    // structures, so most renders get past that check. Bytes 0x10 0x05 give 5 % 3 = 2, a frame;
    // from 0xf0 on, any 32-bit number goes.
    const uint32_t structure = p_.u8() < 0xf0 ? p_.u8() % 3 : p_.u32();
    // One byte gives both the length (its value modulo 8) and whether the list is passed. For 0xf3
    // three handles are still read and the length stays 3, but the pointer is null, so the mixer
    // is told of three surfaces and given no list; 0x0b passes the same three properly.
    const auto neighbours = [this](std::vector<VdpVideoSurface> *list) {
        const uint8_t count = p_.u8();
        list->resize(count % 8);
        for (VdpVideoSurface &surface : *list)
            surface = handle(kVideo);
        return count >= 0xf0 ? nullptr : list->data();
    };
    // Declared outside the lambda because the render call below uses pointers into both vectors.
    std::vector<VdpVideoSurface> past, future;
    const VdpVideoSurface *pastList = neighbours(&past);
    const VdpVideoSurface current = handle(kVideo);
    const VdpVideoSurface *futureList = neighbours(&future);
    const VdpRect *source = p_.rect(&sourceStorage);
    const VdpOutputSurface destination = handle(kOutput);
    const VdpRect *destinationRect = p_.rect(&destinationStorage);
    const VdpRect *videoRect = p_.rect(&videoStorage);
    std::vector<VdpLayer> layers(p_.u8() % 4);
    // Two rectangles for each layer, source at 2 * i and destination at 2 * i + 1, so three layers
    // use places 0 to 5. The vector has its full length before the loop, as the layers keep
    // pointers into it.
    std::vector<VdpRect> layerRects(2 * layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
        layers[i] = VdpLayer{VDP_LAYER_VERSION, handle(kOutput), p_.rect(&layerRects[2 * i]),
                             p_.rect(&layerRects[2 * i + 1])};
    VdpVideoMixerPictureStructure asEnum;
    // The bits are copied rather than converted, since the number may lie outside the
    // enumeration's values.
    std::memcpy(&asEnum, &structure, sizeof asEnum);
    deviceOf(kMixer, mixer)
        .render(mixer, background, backgroundRect, asEnum, static_cast<uint32_t>(past.size()),
                pastList, current, static_cast<uint32_t>(future.size()), futureList, source,
                destination, destinationRect, videoRect, static_cast<uint32_t>(layers.size()),
                layers.empty() ? nullptr : layers.data());
}

void Run::generateCsc()
{
    // Braces fix the order of the four reads from left to right, which the arguments of a function
    // call would not.
    VdpProcamp procamp{VDP_PROCAMP_VERSION, p_.number(), p_.number(), p_.number(), p_.number()};
    const VdpColorStandard standard = p_.u8() % 4;
    // Bit 0 withholds the procamp and bit 1 the matrix, so 3 passes neither. The numbers above are
    // read in any case.
    const uint8_t nulls = p_.u8();
    VdpCSCMatrix matrix;
    // dev() takes its byte here, after all the other arguments of this operation.
    dev().generateCsc(nulls & 1 ? nullptr : &procamp, standard, nulls & 2 ? nullptr : &matrix);
}

// The device's answers on mixer features, parameters and attributes.
void Run::queryDevice()
{
    Device &d = dev();
    const uint8_t what = p_.u8() % 5;
    // As with the structure in render(), one byte decides between a small number and any 32-bit
    // one.
    const uint32_t name = p_.u8() < 0xf0 ? p_.u8() % 24 : p_.u32();
    VdpBool supported;
    // A matrix is used for either end of a range because it is large enough for whatever type the
    // named parameter or attribute has.
    VdpCSCMatrix low, high;
    switch (what) {
    case 0:
        d.queryFeature(d.device, name, &supported);
        break;
    case 1:
        d.queryParameter(d.device, name, &supported);
        break;
    case 2:
        d.queryAttribute(d.device, name, &supported);
        break;
    case 3:
        d.queryParameterRange(d.device, name, &low, &high);
        break;
    default:
        d.queryAttributeRange(d.device, name, &low, &high);
        break;
    }
}

// A window made, moved and resized, or destroyed; anywhere, on the screen or off it.
void Run::window()
{
    Display *display = VdpauDisplay();
    Window &window = windows_[p_.u8() % kWindows];
    const uint8_t what = p_.u8() % 3;
    // The low 16 bits are taken as signed, the range of X coordinates: 0x0001fff0 becomes -16,
    // left of or above the screen.
    const int x = static_cast<int16_t>(p_.u32()), y = static_cast<int16_t>(p_.u32());
    // From 1 to 2000, since X refuses a window with a width or height of 0.
    const unsigned width = 1 + p_.size() % 2000, height = 1 + p_.size() % 2000;
    if (what == 2) {
        if (window)
            XDestroyWindow(display, window);
        // Cleared so that finish() does not destroy the window again. Targets made on it are left
        // alone and can outlive it.
        window = 0;
    } else if (!window) {
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0,
                                     0, 0);
        // Only a window created with this choice is ever mapped; one created with 0 stays
        // unmapped, as the later branch just moves and resizes.
        if (what == 1)
            XMapWindow(display, window);
    } else {
        XMoveResizeWindow(display, window, x, y, width, height);
    }
    // Xlib queues its requests. Waiting for the server here lets the next operation find the
    // window as this one left it.
    XSync(display, False);
}

// Bytes below 0x80 pick one of the input's windows (5 picks the second), those up to 0xbf the root
// window, and the rest take any 32-bit number as a drawable.
Drawable Run::drawable()
{
    const uint8_t b = p_.u8();
    if (b < 0x80)
        return windows_[b % kWindows];
    if (b < 0xc0)
        return DefaultRootWindow(VdpauDisplay());
    return p_.u32();
}

void Run::createTarget()
{
    Object &object = slot(kTarget);
    const uint8_t which = p_.u8() & 1;
    const Drawable target = drawable();
    VdpPresentationQueueTarget created;
    made(object, devices()[which].createTarget(devices()[which].device, target, &created), created,
         which);
}

void Run::createQueue()
{
    Object &object = slot(kQueue);
    const uint8_t which = p_.u8() & 1;
    // The target may belong to the other device or be gone already; it is passed on without a
    // check.
    const VdpPresentationQueueTarget target = handle(kTarget);
    VdpPresentationQueue created;
    made(object, devices()[which].createQueue(devices()[which].device, target, &created), created,
         which);
}

void Run::queueColour()
{
    const VdpPresentationQueue queue = handle(kQueue);
    // All four numbers are read before the operation is chosen, so each choice takes the same
    // bytes, including those that do not use the colour.
    VdpColor colour{p_.number(), p_.number(), p_.number(), p_.number()};
    VdpTime time;
    Device &d = deviceOf(kQueue, queue);
    switch (p_.u8() % 4) {
    case 0:
        d.setBackground(queue, &colour);
        break;
    case 1:
        d.setBackground(queue, nullptr);
        break;
    case 2:
        d.getBackground(queue, &colour);
        break;
    default:
        d.getTime(queue, &time);
        break;
    }
}

// A display of an output surface, or the questions on one.
void Run::displaySurface()
{
    const VdpPresentationQueue queue = handle(kQueue);
    const VdpOutputSurface surface = handle(kOutput);
    Device &d = deviceOf(kQueue, queue);
    VdpTime time;
    VdpPresentationQueueStatus status;
    switch (p_.u8() % 4) {
    case 0:
    case 1: {
        // Both sizes are read into locals first, which leaves a single read inside the call and so
        // no question of argument order.
        const uint32_t clipWidth = p_.size(), clipHeight = p_.size();
        // The earliest display time is a 32-bit number in a 64-bit count of nanoseconds, so at
        // most about 4.3 seconds on the queue's clock.
        d.display(queue, surface, clipWidth, clipHeight, p_.u32());
        break;
    }
    case 2:
        d.blockUntilIdle(queue, surface, &time);
        break;
    default:
        d.querySurface(queue, surface, &status, &time);
        break;
    }
}

void Run::destroy(Kind kind)
{
    const uint32_t h = handle(kind);
    // Looked up while the record still stands, because deviceOf() finds the device through the
    // records that destroyed() is about to change.
    Device &d = deviceOf(kind, h);
    objects_.destroyed(kind, h);
    destroyObject(d, kind, h);
}

void Run::step()
{
    // Rendering and displaying have two opcodes each and so come up twice as often. 19 to 21 have
    // no case and fall to the default: byte 45 gives 45 % 24 = 21, a destroy whose kind is the
    // next byte modulo 6. Changing the 24 changes the meaning of saved inputs.
    switch (p_.u8() % 24) {
    case 0: createVideo(); break;
    case 1: upload(); break;
    case 2: createDecoder(); break;
    case 3: decode(); break;
    case 4: createOutput(); break;
    case 5: createMixer(); break;
    case 6: setFeatures(); break;
    case 7: setAttributes(); break;
    case 8: getMixerValues(); break;
    case 9:
    case 10: render(); break;
    case 11: generateCsc(); break;
    case 12: queryDevice(); break;
    case 13: window(); break;
    case 14: createTarget(); break;
    case 15: createQueue(); break;
    case 16: queueColour(); break;
    case 17:
    case 18: displaySurface(); break;
    // The object table goes along because records of things made on the old device must not
    // outlast it.
    case 22: kqgfuzz::ReplaceSecondDevice(makeDevice, objects_); break;
    case 23: outputState(); break;
    default: destroy(static_cast<Kind>(p_.u8() % kKinds)); break;
    }
}

// What the input left, users before what they use, then its windows.
void Run::finish()
{
    // The list has to name every kind: one left out would stay on devices that live on into the
    // next input, and pile up there.
    for (const Kind kind : {kQueue, kTarget, kMixer, kDecoder, kOutput, kVideo})
        objects_.forLive(kind, [&](const Object &object) {
            destroyObject(devices()[object.device], kind, object.handle);
        });
    for (Window window : windows_)
        if (window)
            XDestroyWindow(VdpauDisplay(), window);
    XSync(VdpauDisplay(), False);
}

}  // namespace

// libFuzzer calls this once, before the first input and so before any device is made, which is
// when the emulator has to be in place.
extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    kqgfuzz::PreloadEmulatorInTargetOnly(*argv);
    return 0;
}

// The shared runner gets Run as its type and makeDevice as the way to make devices. The bytes
// belong to libFuzzer and last only for this call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return kqgfuzz::RunVdpauProgram<Run>(data, size, makeDevice);
}
