// libFuzzer target: the VA-API object calls in the order a program of operations gives
// them (va_object_program.h describes it), through libva's public entry points on a
// display of a private X server, over the tree's VA-API driver (instrumented in the fuzz
// tree like every source) and the preloaded kernel-module emulator: the lists of profiles,
// entry points and formats; configurations made of any profile, entry point and attribute
// list; surfaces of any format, size and count, with attribute lists; contexts of any
// configuration, size and render targets; buffers of any type, size and element count,
// mapped, written, read and destroyed; pictures begun, rendered and ended with any of
// these, live, destroyed or made-up; the display attributes. Every list the harness hands
// over is exactly as long as it says, so that a read or write past it is the driver's.
// Findings are the sanitizers' and libFuzzer's, and the harness's own: an escape the
// emulated kernel refused, and allocations a program's objects leave behind once all of
// them are destroyed.
#include <va/va.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "emulator/kqg_emu.h"
#include "tools/fuzz/emulator_preload.h"
#include "tools/fuzz/program_reader.h"
#include "tools/fuzz/va_fuzz_display.h"
#include "tools/fuzz/va_object_program.h"

// libva exports it without declaring it in its public headers.
extern "C" VAStatus vaBufferInfo(VADisplay dpy, VAContextID context, VABufferID buf_id, VABufferType *type,
                                 unsigned int *size, unsigned int *num_elements);

namespace {

using namespace kqgfuzz;

// Entries of one attribute list: more than a configuration holds.
constexpr unsigned kMaxAttributes = 24;
constexpr unsigned kMaxListed = 4, kMaxDisplayAttributes = 8;
// Surfaces larger than this many pixels and buffers larger than this many bytes are not
// asked for: the fuzzing is of the driver's bookkeeping, not of the allocator's limits.
constexpr uint64_t kMaxPixels = 512 * 512;
constexpr uint64_t kMaxBufferBytes = 256 * 1024;
// The element of a coded buffer whatever size is asked, as the driver documents it.
constexpr uint64_t kCodedElement = 4160;
// Segments of a coded buffer's list the harness follows.
constexpr unsigned kMaxSegments = 4;

struct Harness {
    VADisplay display = nullptr;
    size_t (*allocations)() = nullptr;
    unsigned (*violations)() = nullptr;
    const char *(*lastViolation)() = nullptr;
};

Harness &harness()
{
    static Harness h;
    return h;
}

// A buffer as the program made it: the bytes its mapping holds are its size times its
// elements (for a coded buffer, a list of segments).
struct BufferRecord {
    VABufferID id;
    int32_t type;
    uint64_t bytes;
};

struct Count {
    unsigned n;
    bool null;
};

int32_t number(ProgramReader &in)
{
    const uint8_t byte = in.u8();
    return byte == kRawNumber ? static_cast<int32_t>(in.u32()) : static_cast<int8_t>(byte);
}

unsigned side(ProgramReader &in)
{
    const uint16_t value = in.u16();
    if (value == kSideMinusOne)
        return UINT_MAX;
    if (value == kSideIntMin)
        return 0x80000000u;
    return value;
}

Count count(ProgramReader &in, unsigned limit)
{
    const uint8_t byte = in.u8();
    return {(byte & ~kNullList) % (limit + 1), (byte & kNullList) != 0};
}

template <typename T>
T *listOf(std::vector<T> &list, const Count &c)
{
    return c.null ? nullptr : list.data();
}

// A block of harness memory a pointer-valued attribute names.
struct Block {
    std::vector<uint8_t> bytes;
    std::vector<uintptr_t> handles;
};

// One run of a program: the objects it made, destroyed at its end.
class Run {
public:
    explicit Run(VADisplay display) : dpy_(display) {}
    ~Run();
    void step(ProgramReader &in);

private:
    VAConfigID config(ProgramReader &in) const { return pick(configs_, in.u8()); }
    VASurfaceID surface(ProgramReader &in) const { return pick(surfaces_, in.u8()); }
    VAContextID context(ProgramReader &in) const { return pick(contexts_, in.u8()); }
    VABufferID buffer(ProgramReader &in) const { return pick(buffers_, in.u8()); }
    uint32_t pick(const ObjectKind &kind, uint8_t ref) const
    {
        return kind.pick(ref, {&configs_, &surfaces_, &contexts_, &buffers_});
    }
    std::vector<VAConfigAttrib> configAttributes(ProgramReader &in, Count *c) const;
    VASurfaceAttrib surfaceAttribute(ProgramReader &in, std::vector<Block> &blocks) const;
    const BufferRecord *record(VABufferID id) const;

    void queryLists(ProgramReader &in);
    void getConfigAttributes(ProgramReader &in);
    void createConfig(ProgramReader &in);
    void queryConfigAttributes(ProgramReader &in);
    void destroyConfig(VAConfigID id);
    void createSurfaces(ProgramReader &in);
    void querySurfaceAttributes(ProgramReader &in);
    void destroySurfaces(ProgramReader &in);
    void createContext(ProgramReader &in);
    void destroyContext(VAContextID id);
    void createBuffer(ProgramReader &in);
    void patch(ProgramReader &in, std::vector<uint8_t> &data) const;
    void mapBuffer(ProgramReader &in);
    void readSegments(const void *address);
    void destroyBuffer(VABufferID id);
    void renderPicture(ProgramReader &in);
    void displayAttributes(ProgramReader &in);

    VADisplay dpy_;
    ObjectKind configs_, surfaces_, contexts_, buffers_;
    std::vector<BufferRecord> bufferRecords_;
};

std::vector<VAConfigAttrib> Run::configAttributes(ProgramReader &in, Count *c) const
{
    *c = count(in, kMaxAttributes);
    std::vector<VAConfigAttrib> list(c->n);
    for (VAConfigAttrib &attribute : list) {
        attribute.type = static_cast<VAConfigAttribType>(number(in));
        attribute.value = in.u32();
    }
    return list;
}

// An attribute as read; a pointer value names a block of `blocks` of the size read.
VASurfaceAttrib Run::surfaceAttribute(ProgramReader &in, std::vector<Block> &blocks) const
{
    // The types are kept as read, and compared as numbers: most are no enumerator.
    const int32_t type = number(in);
    VASurfaceAttrib attribute{};
    attribute.type = static_cast<VASurfaceAttribType>(type);
    attribute.flags = in.u8();
    const int32_t valueType = number(in);
    attribute.value.type = static_cast<VAGenericValueType>(valueType);
    const uint32_t value = in.u32();
    if (valueType != VAGenericValueTypePointer) {
        attribute.value.value.i = static_cast<int32_t>(value);
        return attribute;
    }
    Block &block = blocks.emplace_back();
    block.bytes.resize(value % (kMaxBlock + 1));
    for (size_t k = 0; k < block.bytes.size(); ++k)
        block.bytes[k] = static_cast<uint8_t>(value + k * 7);
    if (type == VASurfaceAttribExternalBufferDescriptor &&
        block.bytes.size() >= sizeof(VASurfaceAttribExternalBuffers)) {
        VASurfaceAttribExternalBuffers descriptor{};
        descriptor.pixel_format = in.u32();
        descriptor.width = in.u16();
        descriptor.height = in.u16();
        descriptor.data_size = in.u32();
        descriptor.num_planes = in.u8();
        for (unsigned k = 0; k < 4; ++k) {
            descriptor.pitches[k] = in.u16();
            descriptor.offsets[k] = in.u16();
        }
        block.handles.resize(in.u8() % 5);
        for (uintptr_t &handle : block.handles)
            handle = in.u32();
        descriptor.buffers = block.handles.data();
        descriptor.num_buffers = static_cast<uint32_t>(block.handles.size());
        descriptor.flags = in.u32();
        std::memcpy(block.bytes.data(), &descriptor, sizeof descriptor);
    }
    attribute.value.value.p = block.bytes.data();
    return attribute;
}

const BufferRecord *Run::record(VABufferID id) const
{
    for (const BufferRecord &r : bufferRecords_)
        if (r.id == id)
            return &r;
    return nullptr;
}

void Run::queryLists(ProgramReader &in)
{
    const uint8_t which = in.u8();
    const bool null = which & kNullList;
    switch ((which & ~kNullList) % kLists) {
    case kListProfiles: {
        std::vector<VAProfile> list(static_cast<size_t>(vaMaxNumProfiles(dpy_)));
        int n = 0;
        vaQueryConfigProfiles(dpy_, null ? nullptr : list.data(), &n);
        return;
    }
    case kListEntrypoints: {
        const int32_t profile = number(in);
        std::vector<VAEntrypoint> list(static_cast<size_t>(vaMaxNumEntrypoints(dpy_)));
        int n = 0;
        vaQueryConfigEntrypoints(dpy_, static_cast<VAProfile>(profile), null ? nullptr : list.data(), &n);
        return;
    }
    case kListImageFormats: {
        std::vector<VAImageFormat> list(static_cast<size_t>(vaMaxNumImageFormats(dpy_)));
        int n = 0;
        vaQueryImageFormats(dpy_, null ? nullptr : list.data(), &n);
        return;
    }
    default: {
        std::vector<VAImageFormat> list(static_cast<size_t>(vaMaxNumSubpictureFormats(dpy_)));
        std::vector<unsigned int> flags(list.size());
        unsigned int n = 0;
        vaQuerySubpictureFormats(dpy_, null ? nullptr : list.data(), flags.data(), &n);
        return;
    }
    }
}

void Run::getConfigAttributes(ProgramReader &in)
{
    const int32_t profile = number(in), entrypoint = number(in);
    Count c;
    std::vector<VAConfigAttrib> list = configAttributes(in, &c);
    vaGetConfigAttributes(dpy_, static_cast<VAProfile>(profile), static_cast<VAEntrypoint>(entrypoint),
                          listOf(list, c), static_cast<int>(c.n));
}

void Run::createConfig(ProgramReader &in)
{
    const int32_t profile = number(in), entrypoint = number(in);
    Count c;
    std::vector<VAConfigAttrib> list = configAttributes(in, &c);
    VAConfigID id = VA_INVALID_ID;
    if (!configs_.full() &&
        vaCreateConfig(dpy_, static_cast<VAProfile>(profile), static_cast<VAEntrypoint>(entrypoint),
                       listOf(list, c), static_cast<int>(c.n), &id) ==
            VA_STATUS_SUCCESS)
        configs_.add(id);
}

void Run::queryConfigAttributes(ProgramReader &in)
{
    const VAConfigID id = config(in);
    const bool null = in.u8() & 1;
    std::vector<VAConfigAttrib> list(static_cast<size_t>(vaMaxNumConfigAttributes(dpy_)));
    VAProfile profile;
    VAEntrypoint entrypoint;
    int n = 0;
    vaQueryConfigAttributes(dpy_, id, &profile, &entrypoint, null ? nullptr : list.data(), &n);
}

void Run::destroyConfig(VAConfigID id)
{
    if (vaDestroyConfig(dpy_, id) == VA_STATUS_SUCCESS)
        configs_.forget(id);
}

void Run::createSurfaces(ProgramReader &in)
{
    const auto format = static_cast<unsigned>(number(in));
    const unsigned width = side(in), height = side(in);
    const Count made = count(in, 5);
    const Count attributes = count(in, kMaxAttributes);
    std::vector<Block> blocks;
    blocks.reserve(attributes.n);
    std::vector<VASurfaceAttrib> list;
    for (unsigned k = 0; k < attributes.n; ++k)
        list.push_back(surfaceAttribute(in, blocks));
    // A side past INT_MAX is negative to the driver, which makes nothing of it.
    const bool refused = width > INT_MAX || height > INT_MAX;
    if (surfaces_.live.size() + made.n > kMaxLive || (!refused && uint64_t{width} * height > kMaxPixels))
        return;
    const unsigned n = made.n == 5 ? 0x80000000u : made.n;
    std::vector<VASurfaceID> ids(made.n == 5 ? 0 : made.n, VA_INVALID_SURFACE);
    if (vaCreateSurfaces(dpy_, format, width, height, listOf(ids, made), n, listOf(list, attributes),
                         attributes.n) != VA_STATUS_SUCCESS)
        return;
    for (VASurfaceID id : ids)
        if (!made.null && id != VA_INVALID_SURFACE)
            surfaces_.add(id);
}

void Run::querySurfaceAttributes(ProgramReader &in)
{
    const VAConfigID id = config(in);
    const uint8_t mode = in.u8() % 3;
    unsigned int n = 0;
    if (vaQuerySurfaceAttributes(dpy_, id, nullptr, &n) != VA_STATUS_SUCCESS || mode == kAttributesCount)
        return;
    n = mode == kAttributesShort ? (n ? n - 1 : 0) : n + 4;
    std::vector<VASurfaceAttrib> list(n);
    vaQuerySurfaceAttributes(dpy_, id, list.data(), &n);
}

void Run::destroySurfaces(ProgramReader &in)
{
    const Count c = count(in, kMaxListed);
    std::vector<VASurfaceID> ids(c.n);
    for (VASurfaceID &id : ids)
        id = surface(in);
    if (vaDestroySurfaces(dpy_, listOf(ids, c), static_cast<int>(c.n)) != VA_STATUS_SUCCESS)
        return;
    for (VASurfaceID id : ids)
        surfaces_.forget(id);
}

void Run::createContext(ProgramReader &in)
{
    const VAConfigID id = config(in);
    const unsigned width = side(in), height = side(in);
    const int flag = static_cast<int>(in.u32());
    const Count c = count(in, kMaxListed);
    std::vector<VASurfaceID> targets(c.n);
    for (VASurfaceID &target : targets)
        target = surface(in);
    VAContextID made = VA_INVALID_ID;
    if (!contexts_.full() &&
        vaCreateContext(dpy_, id, static_cast<int>(width), static_cast<int>(height), flag, listOf(targets, c),
                        static_cast<int>(c.n), &made) == VA_STATUS_SUCCESS)
        contexts_.add(made);
}

void Run::destroyContext(VAContextID id)
{
    if (vaDestroyContext(dpy_, id) == VA_STATUS_SUCCESS)
        contexts_.forget(id);
}

void Run::createBuffer(ProgramReader &in)
{
    const VAContextID on = context(in);
    const int32_t type = number(in);
    const uint32_t size = in.u32();
    const uint16_t read = in.u16();
    const uint32_t elements = read == 0xffff ? 0x80000000u : read;
    const uint8_t mode = in.u8();
    const uint64_t bytes = uint64_t{size} * elements;
    const bool bounded = bytes <= kMaxBufferBytes && kCodedElement * elements <= kMaxBufferBytes;
    std::vector<uint8_t> data(mode && bounded ? bytes : 0, static_cast<uint8_t>(mode - 1));
    if (mode)
        patch(in, data);
    VABufferID id = VA_INVALID_ID;
    if (buffers_.full() || !bounded ||
        vaCreateBuffer(dpy_, on, static_cast<VABufferType>(type), size, elements, mode ? data.data() : nullptr,
                       &id) != VA_STATUS_SUCCESS)
        return;
    buffers_.add(id);
    bufferRecords_.push_back({id, type, bytes});
}

void Run::patch(ProgramReader &in, std::vector<uint8_t> &data) const
{
    const Count c = count(in, kMaxListed);
    for (unsigned k = 0; k < c.n; ++k) {
        const uint16_t offset = in.u16();
        const uint8_t kind = in.u8();
        uint32_t value;
        switch (kind) {
        case kPatchSurface: value = surface(in); break;
        case kPatchBuffer: value = buffer(in); break;
        case kPatchContext: value = context(in); break;
        case kPatchConfig: value = config(in); break;
        default: value = in.u32(); break;
        }
        if (data.size() >= sizeof value) {
            const size_t at = std::min<size_t>(offset, data.size() - sizeof value);
            std::memcpy(data.data() + at, &value, sizeof value);
        }
    }
}

// What an application reads of a mapped coded buffer: its segments and their data.
void Run::readSegments(const void *address)
{
    const auto *segment = static_cast<const VACodedBufferSegment *>(address);
    volatile uint8_t sum = 0;
    for (unsigned k = 0; segment && k < kMaxSegments; ++k) {
        const auto *data = static_cast<const uint8_t *>(segment->buf);
        for (uint32_t i = 0; data && i < segment->size; ++i)
            sum = static_cast<uint8_t>(sum + data[i]);
        segment = static_cast<const VACodedBufferSegment *>(segment->next);
    }
}

void Run::mapBuffer(ProgramReader &in)
{
    const VABufferID id = buffer(in);
    const uint8_t fill = in.u8(), mode = in.u8();
    void *address = nullptr;
    if (vaMapBuffer(dpy_, id, &address) != VA_STATUS_SUCCESS)
        return;
    const BufferRecord *r = record(id);
    if (r && address) {
        auto *bytes = static_cast<uint8_t *>(address);
        if (r->type == VAEncCodedBufferType) {
            readSegments(address);
        } else if (mode & kMapRead) {
            volatile uint8_t sum = 0;
            for (uint64_t k = 0; k < r->bytes; ++k)
                sum = static_cast<uint8_t>(sum + bytes[k]);
        } else {
            std::memset(bytes, fill, r->bytes);
        }
    }
    if (!(mode & kMapKeep))
        vaUnmapBuffer(dpy_, id);
}

void Run::destroyBuffer(VABufferID id)
{
    if (vaDestroyBuffer(dpy_, id) != VA_STATUS_SUCCESS)
        return;
    buffers_.forget(id);
    bufferRecords_.erase(std::remove_if(bufferRecords_.begin(), bufferRecords_.end(),
                                        [&](const BufferRecord &r) { return r.id == id; }),
                         bufferRecords_.end());
}

void Run::renderPicture(ProgramReader &in)
{
    const VAContextID on = context(in);
    const Count c = count(in, kMaxListed);
    std::vector<VABufferID> ids(c.n);
    for (VABufferID &id : ids)
        id = buffer(in);
    vaRenderPicture(dpy_, on, listOf(ids, c), static_cast<int>(c.n));
}

void Run::displayAttributes(ProgramReader &in)
{
    const uint8_t call = in.u8() % 3;
    const Count c = count(in, kMaxDisplayAttributes);
    std::vector<VADisplayAttribute> list(c.n);
    for (VADisplayAttribute &attribute : list) {
        attribute.type = static_cast<VADisplayAttribType>(number(in));
        attribute.value = static_cast<int32_t>(in.u32());
    }
    if (call == kDisplayQuery) {
        list.resize(static_cast<size_t>(vaMaxNumDisplayAttributes(dpy_)));
        int n = 0;
        vaQueryDisplayAttributes(dpy_, listOf(list, c), &n);
    } else if (call == kDisplayGet) {
        vaGetDisplayAttributes(dpy_, listOf(list, c), static_cast<int>(c.n));
    } else {
        vaSetDisplayAttributes(dpy_, listOf(list, c), static_cast<int>(c.n));
    }
}

void Run::step(ProgramReader &in)
{
    switch (in.u8() % kOpCount) {
    case kOpQueryLists:
        return queryLists(in);
    case kOpGetConfigAttributes:
        return getConfigAttributes(in);
    case kOpCreateConfig:
        return createConfig(in);
    case kOpQueryConfigAttributes:
        return queryConfigAttributes(in);
    case kOpDestroyConfig:
        return destroyConfig(config(in));
    case kOpCreateSurfaces:
        return createSurfaces(in);
    case kOpQuerySurfaceAttributes:
        return querySurfaceAttributes(in);
    case kOpDestroySurfaces:
        return destroySurfaces(in);
    case kOpCreateContext:
        return createContext(in);
    case kOpDestroyContext:
        return destroyContext(context(in));
    case kOpCreateBuffer:
        return createBuffer(in);
    case kOpSetNumElements: {
        const VABufferID id = buffer(in);
        vaBufferSetNumElements(dpy_, id, in.u32());
        return;
    }
    case kOpMapBuffer:
        return mapBuffer(in);
    case kOpUnmapBuffer:
        vaUnmapBuffer(dpy_, buffer(in));
        return;
    case kOpDestroyBuffer:
        return destroyBuffer(buffer(in));
    case kOpBufferInfo: {
        VABufferType type;
        unsigned int size = 0, elements = 0;
        vaBufferInfo(dpy_, VA_INVALID_ID, buffer(in), &type, &size, &elements);
        return;
    }
    case kOpBeginPicture: {
        const VAContextID on = context(in);
        vaBeginPicture(dpy_, on, surface(in));
        return;
    }
    case kOpRenderPicture:
        return renderPicture(in);
    case kOpEndPicture:
        vaEndPicture(dpy_, context(in));
        return;
    case kOpSyncSurface:
        vaSyncSurface(dpy_, surface(in));
        return;
    case kOpQuerySurfaceStatus: {
        const VASurfaceID id = surface(in);
        VASurfaceStatus status;
        vaQuerySurfaceStatus(dpy_, id, in.u8() & 1 ? nullptr : &status);
        return;
    }
    case kOpDisplayAttributes:
        return displayAttributes(in);
    default:
        return;
    }
}

// Everything the program left goes: contexts (with the buffers they hold), buffers,
// surfaces, configurations.
Run::~Run()
{
    for (VAContextID id : contexts_.live)
        vaDestroyContext(dpy_, id);
    for (VABufferID id : buffers_.live)
        vaDestroyBuffer(dpy_, id);
    if (!surfaces_.live.empty())
        vaDestroySurfaces(dpy_, surfaces_.live.data(), static_cast<int>(surfaces_.live.size()));
    for (VAConfigID id : configs_.live)
        vaDestroyConfig(dpy_, id);
}

void run(const uint8_t *data, size_t size)
{
    ProgramReader in(data, size);
    Run program(harness().display);
    while (!in.done())
        program.step(in);
}

// A program that makes every kind of object once, a decode and an encode context with a
// picture each, so that what the driver and the chip device keep from their first use is
// there before the first count.
void warmUp()
{
    ObjectProgram p;
    p.op(kOpCreateConfig).number(VAProfileMPEG2Main).number(VAEntrypointVLD).attributes({});
    p.op(kOpCreateConfig).number(VAProfileH264High).number(VAEntrypointEncSlice).attributes({});
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(64).u16(48).u8(2).u8(0);
    for (uint8_t config = 0; config < 2; ++config) {
        p.op(kOpCreateContext).u8(config).u16(64).u16(48).u32(VA_PROGRESSIVE).u8(2).u8(0).u8(1);
        p.op(kOpCreateBuffer).u8(config).number(VAPictureParameterBufferType).u32(256).u16(1).u8(0);
        p.op(kOpMapBuffer).u8(config).u8(0).u8(kMapFill);
        p.op(kOpBeginPicture).u8(config).u8(0);
        p.op(kOpRenderPicture).u8(config).u8(1).u8(config);
        p.op(kOpEndPicture).u8(config);
    }
    p.op(kOpDisplayAttributes).u8(kDisplayQuery).u8(0);
    run(p.bytes().data(), p.bytes().size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    kqgfuzz::PreloadEmulatorInTargetOnly(*argv);
    Harness &h = harness();
    h.allocations = reinterpret_cast<size_t (*)()>(EmulatorFunction("kqg_emu_allocation_count"));
    h.violations = reinterpret_cast<unsigned (*)()>(EmulatorFunction("kqg_emu_violation_count"));
    h.lastViolation = reinterpret_cast<const char *(*)()>(EmulatorFunction("kqg_emu_last_violation"));
    h.display = VaFuzzDisplay();
    warmUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness &h = harness();
    const size_t before = h.allocations();
    const unsigned violations = h.violations();
    run(data, size);
    if (h.violations() != violations) {
        std::fprintf(stderr, "the emulated kernel refused an escape: %s\n", h.lastViolation());
        FuzzFinding("%llu escapes refused", h.violations() - violations);
    }
    const size_t after = h.allocations();
    if (after > before)
        FuzzFinding("%llu allocations left behind once the program's objects are destroyed (%llu before it)",
                    after - before, before);
    return 0;
}
