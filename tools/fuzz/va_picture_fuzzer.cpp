// libFuzzer target: pictures of one VA-API codec (KQG_FUZZ_CODEC names it), as a client
// hands them over: the buffers of a picture created, filled, counted, rendered and ended
// through libva's public entry points on a display of a private X server, over the tree's
// VA-API driver (in the fuzz tree instrumented like every source) and the preloaded
// kernel-module emulator. Findings are the sanitizers' and libFuzzer's; the statuses are not judged.
//
// Input (little-endian), a header and its buffer records:
//   header:  u8 variant (the codec's profile or entry point, modulo their count)
//            u8 flags: 1 the CnM engine decodes; 2 one vaRenderPicture per buffer;
//                      4 no vaBeginPicture; 8 the context's coded buffer mapped after
//            u16 width, u16 height (the context's; contexts are kept and reused)
//            u8 render target (surface 0 to 3; 4 and up: an identifier of no surface)
//            u8 record count
//   record:  u8 VA buffer type, u8 fix-up count, u16 elements (at creation),
//            u32 element size, u16 elements after creation (0xffff: unchanged),
//            u32 data bytes, the fix-ups, then the data
//   fix-up:  u16 offset into the data, u8 kind, u8 index: an identifier written at the
//            offset before the data goes into the buffer; kind 0 the context's surface of
//            that index (4 and up: VA_INVALID_SURFACE), 1 the buffer of that record,
//            2 the context's own coded buffer.
// tools/fuzz-va builds the targets and runs one, seeded by kqg_va_fuzz_seeds from the
// streams of tests/data/media.
#include <va/va.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/fuzz/emulator_preload.h"
#include "tools/fuzz/va_fuzz_display.h"
#include "tools/fuzz/va_fuzz_input.h"

namespace {

using namespace kqgfuzz;

constexpr const VaCodec &kCodec = kVaCodecs[static_cast<int>(VaCodecId::KQG_FUZZ_CODEC)];
// Contexts kept alive at once; the least recently used goes first.
constexpr size_t kKeptContexts = 4;
// The render targets are of the context's size within what a context may have, so that a
// size the context refuses does not first make pictures of gigabytes.
constexpr uint16_t kMaxSurfaceWidth = 1920, kMaxSurfaceHeight = 1088, kSmallestSurface = 16;
// The largest buffer a picture asks for: the fuzzing is of the driver's reading, not of
// the allocator's limits.
constexpr uint64_t kMaxBufferBytes = 16u << 20;

struct Context {
    uint8_t variant, engine;
    uint16_t width, height;
    VAConfigID config = VA_INVALID_ID;
    VAContextID id = VA_INVALID_ID;
    VASurfaceID surfaces[kVaSurfaces] = {};
    VABufferID coded = VA_INVALID_ID;
    uint64_t used = 0;
};

struct Harness {
    VADisplay display = nullptr;
    std::vector<Context> contexts;
    uint64_t clock = 0;
    void (*setHyperDecode)(int, int) = nullptr;
};

Harness &harness()
{
    static Harness h;
    return h;
}

void release(Harness &h, Context &c)
{
    if (c.coded != VA_INVALID_ID)
        vaDestroyBuffer(h.display, c.coded);
    vaDestroyContext(h.display, c.id);
    vaDestroySurfaces(h.display, c.surfaces, kVaSurfaces);
    vaDestroyConfig(h.display, c.config);
}

// The context of the header's variant, engine and size, made when missing; null when the
// driver refuses it.
Context *contextFor(Harness &h, const VaHeader &header)
{
    const VaProfileChoice &choice = kCodec.choices[header.variant % kCodec.choiceCount];
    const uint8_t variant = static_cast<uint8_t>(header.variant % kCodec.choiceCount);
    const uint8_t engine = header.flags & kVaFlagCnm ? 1 : 0;
    for (Context &c : h.contexts)
        if (c.variant == variant && c.engine == engine && c.width == header.width && c.height == header.height) {
            c.used = ++h.clock;
            return &c;
        }
    if (h.contexts.size() == kKeptContexts) {
        auto oldest = std::min_element(h.contexts.begin(), h.contexts.end(),
                                       [](const Context &a, const Context &b) { return a.used < b.used; });
        release(h, *oldest);
        h.contexts.erase(oldest);
    }
    Context c;
    c.variant = variant;
    c.engine = engine;
    c.width = header.width;
    c.height = header.height;
    if (vaCreateConfig(h.display, choice.profile, choice.entrypoint, nullptr, 0, &c.config) != VA_STATUS_SUCCESS)
        return nullptr;
    const auto within = [](uint16_t size, uint16_t largest) {
        return size == 0 ? kSmallestSurface : std::min(size, largest);
    };
    if (vaCreateSurfaces(h.display, VA_RT_FORMAT_YUV420, within(header.width, kMaxSurfaceWidth),
                         within(header.height, kMaxSurfaceHeight), c.surfaces, kVaSurfaces, nullptr,
                         0) != VA_STATUS_SUCCESS) {
        vaDestroyConfig(h.display, c.config);
        return nullptr;
    }
    // The engine a decoder uses is the kernel's word when the decoder is made.
    h.setHyperDecode(1, engine);
    if (vaCreateContext(h.display, c.config, header.width, header.height, VA_PROGRESSIVE, c.surfaces, kVaSurfaces,
                        &c.id) != VA_STATUS_SUCCESS) {
        vaDestroySurfaces(h.display, c.surfaces, kVaSurfaces);
        vaDestroyConfig(h.display, c.config);
        return nullptr;
    }
    if (choice.entrypoint == VAEntrypointEncSlice)
        vaCreateBuffer(h.display, c.id, VAEncCodedBufferType, kVaCodedBufferBytes, 1, nullptr, &c.coded);
    c.used = ++h.clock;
    h.contexts.push_back(c);
    return &h.contexts.back();
}

uint32_t identifierOf(const Context &c, const std::vector<VABufferID> &buffers, const VaFixUp &f)
{
    switch (f.kind % 3) {
    case 0:
        return f.index < kVaSurfaces ? c.surfaces[f.index] : VA_INVALID_SURFACE;
    case 1:
        return f.index < buffers.size() ? buffers[f.index] : VA_INVALID_ID;
    default:
        return c.coded;
    }
}

// Writes the record's bytes, with its identifiers, into the buffer and sets its count.
void fill(Harness &h, const Context &c, const std::vector<VABufferID> &buffers, size_t k, const VaRecord &r)
{
    const VABufferID id = buffers[k];
    if (id == VA_INVALID_ID)
        return;
    // A coded buffer's memory is its fixed-size elements whatever the size asked for: the
    // client writes none of it.
    if (r.type != VAEncCodedBufferType && !r.data.empty()) {
        std::vector<uint8_t> bytes = r.data;
        for (const VaFixUp &f : r.fixUps)
            if (f.offset + sizeof(uint32_t) <= bytes.size()) {
                const uint32_t value = identifierOf(c, buffers, f);
                std::memcpy(&bytes[f.offset], &value, sizeof value);
            }
        void *mapped = nullptr;
        if (vaMapBuffer(h.display, id, &mapped) == VA_STATUS_SUCCESS && mapped) {
            const uint64_t room = uint64_t{r.elementSize} * r.elements;
            std::memcpy(mapped, bytes.data(), static_cast<size_t>(std::min<uint64_t>(room, bytes.size())));
            vaUnmapBuffer(h.display, id);
        }
    }
    if (r.elementsAfter != kVaElementsUnchanged)
        vaBufferSetNumElements(h.display, id, r.elementsAfter);
}

void runPicture(Harness &h, Context &c, const VaHeader &header, const std::vector<VaRecord> &records)
{
    std::vector<VABufferID> buffers(records.size(), VA_INVALID_ID);
    for (size_t k = 0; k < records.size(); ++k) {
        const VaRecord &r = records[k];
        if (uint64_t{r.elementSize} * r.elements > kMaxBufferBytes)
            continue;
        vaCreateBuffer(h.display, c.id, static_cast<VABufferType>(r.type), r.elementSize, r.elements, nullptr,
                       &buffers[k]);
    }
    for (size_t k = 0; k < records.size(); ++k)
        fill(h, c, buffers, k, records[k]);
    const VASurfaceID target = header.target < kVaSurfaces ? c.surfaces[header.target] : VA_INVALID_SURFACE;
    if (!(header.flags & kVaFlagNoBegin))
        vaBeginPicture(h.display, c.id, target);
    if (header.flags & kVaFlagOneByOne) {
        for (VABufferID id : buffers)
            vaRenderPicture(h.display, c.id, &id, 1);
    } else if (!buffers.empty()) {
        vaRenderPicture(h.display, c.id, buffers.data(), static_cast<int>(buffers.size()));
    }
    vaEndPicture(h.display, c.id);
    vaSyncSurface(h.display, target);
    if ((header.flags & kVaFlagMapCoded) && c.coded != VA_INVALID_ID) {
        void *segment = nullptr;
        if (vaMapBuffer(h.display, c.coded, &segment) == VA_STATUS_SUCCESS)
            vaUnmapBuffer(h.display, c.coded);
    }
    for (VABufferID id : buffers)
        if (id != VA_INVALID_ID)
            vaDestroyBuffer(h.display, id);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    kqgfuzz::PreloadEmulatorInTargetOnly(*argv);
    Harness &h = harness();
    h.setHyperDecode = reinterpret_cast<void (*)(int, int)>(EmulatorFunction("kqg_emu_set_hyper_decode"));
    h.display = VaFuzzDisplay();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VaHeader header;
    std::vector<VaRecord> records;
    if (!ReadVaInput(data, size, &header, &records))
        return 0;
    Harness &h = harness();
    if (Context *c = contextFor(h, header))
        runPicture(h, *c, header, records);
    return 0;
}
