// libFuzzer target: any bytes, taken as a small program of calls on the VDPAU surfaces,
// go through the library's public entry points as a client's would, on a device made by
// vdp_imp_device_create_x11 on the X display $DISPLAY, over the real chip device and the
// emulated kernel the run preloads (tools/fuzz-vdpau-surfaces). Findings are the
// sanitizers' and libFuzzer's.
//
// The program is a string of operations, each a byte choosing the call (modulo their
// count) and the bytes of its arguments; a program that runs out of bytes reads zeros.
// Arguments cover what a careless client hands over: formats, chroma types and colour
// tables of every value, sizes from none to huge, pitches below a row's bytes,
// rectangles inside out, past any edge or beyond 2^31, blend states of any factor,
// equation and version, rotations and other flags, and handles of live, destroyed,
// other kinds of and made-up objects. Pixels put come from the program (a run of bytes
// repeated), in buffers of the bytes the call may read as its arguments say, and
// read-backs go to buffers of the bytes it may write: a call that reaches beyond them
// meets the address sanitizer. The device lives across inputs, as a client's does; the
// objects a program made are destroyed at its end.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "tools/fuzz/program_reader.h"
#include "tools/fuzz/vdpau_fuzz_device.h"

namespace {

using kqgfuzz::VdpauEntry;

// Handles a program keeps of each kind, by place.
constexpr size_t kSlots = 4;
// A call whose buffers would exceed this many bytes is not made: a client would not have
// the memory either.
constexpr uint64_t kMaxBufferBytes = 64u << 20;

using Program = kqgfuzz::ProgramReader;

// Sizes and coordinates: small values as they are, then the edges that matter.
uint32_t sizeOf(uint8_t b)
{
    static constexpr uint32_t kLarge[] = {0,     1,      1920,       1080,       2048,
                                          4096,  4097,   8192,       8193,       16384,
                                          65535, 65536,  0x7FFFFFFF, 0x80000000, 0xFFFFFFF0,
                                          0xFFFFFFFF};
    return b < 0xF0 ? b : kLarge[b - 0xF0];
}

// A coordinate of a rectangle on a surface of the size: small values as they are, the
// surface's own edges and values past them and past 2^31.
uint32_t coordinateOf(uint8_t b, uint32_t size)
{
    const uint32_t edges[] = {size,       size + 1,   size - 1,   size / 2,
                              size * 2,   0x7FFFFFFF, 0x80000000, 0x80000004,
                              0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFF, 65535,
                              65536,      1u << 24,   0,          1};
    return b < 0xF0 ? b : edges[b - 0xF0];
}

// A rectangle on a surface of the size, or none (the whole surface).
struct RectArg {
    bool given = false;
    VdpRect rect{};
    const VdpRect *pointer() const { return given ? &rect : nullptr; }
};

RectArg rectOf(Program &p, uint32_t width, uint32_t height)
{
    RectArg r;
    r.given = p.u8() & 1;
    if (r.given)
        r.rect = {coordinateOf(p.u8(), width), coordinateOf(p.u8(), height),
                  coordinateOf(p.u8(), width), coordinateOf(p.u8(), height)};
    return r;
}

// The columns and rows of a surface of the size that a rectangle covers: the part of the
// picture a put may write, and so the part of the application's pixels it may read.
struct Extent {
    uint64_t columns, rows;
};

Extent coveredBy(const RectArg &r, uint32_t width, uint32_t height)
{
    if (!r.given)
        return {width, height};
    const auto span = [](uint32_t from, uint32_t to, uint32_t size) -> uint64_t {
        const uint32_t end = std::min(to, size);
        return from < end ? end - from : 0;
    };
    return {span(r.rect.x0, r.rect.x1, width), span(r.rect.y0, r.rect.y1, height)};
}

// A pitch for rows of `rowBytes`: the row's own bytes, none, more, or fewer.
uint32_t pitchOf(uint8_t b, uint64_t rowBytes)
{
    const auto row = static_cast<uint32_t>(std::min<uint64_t>(rowBytes, UINT32_MAX));
    if (b == 0)
        return row;
    if (b == 1)
        return 0;
    if (b < 128)
        return row + (b - 2u) * 4;
    const uint32_t less = b - 127u;
    return row > less ? row - less : 0;
}

// The bytes a plane of `rows` rows of `rowBytes`, `pitch` apart, spans; past the largest
// buffer, where that is too large to count.
uint64_t planeBytes(uint64_t rows, uint32_t pitch, uint64_t rowBytes)
{
    if (rows > kMaxBufferBytes || rowBytes > kMaxBufferBytes)
        return kMaxBufferBytes + 1;
    return rows ? (rows - 1) * pitch + rowBytes : 0;
}

// Planes of an application: buffers of exactly their bytes (so that the address sanitizer
// sees a step past them), filled with a run of the program repeated.
struct Planes {
    std::vector<std::vector<uint8_t>> buffers;
    std::array<uint32_t, 3> pitches{};
    std::array<void *, 3> data{};

    // False when they would be too large to make.
    bool make(const std::vector<uint64_t> &bytes, const std::vector<uint8_t> &fill)
    {
        uint64_t total = 0;
        for (uint64_t b : bytes) {
            if (b > kMaxBufferBytes - total)
                return false;
            total += b;
        }
        buffers.clear();
        for (size_t i = 0; i < bytes.size(); ++i) {
            // A plane of no bytes still has an address, which nothing may read.
            buffers.emplace_back(std::max<uint64_t>(bytes[i], 1));
            repeat(buffers.back(), fill.empty() ? pattern(i) : fill);
            data[i] = buffers.back().data();
        }
        return true;
    }

private:
    static std::vector<uint8_t> pattern(size_t plane)
    {
        std::vector<uint8_t> bytes(251);
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<uint8_t>(k * 31 + plane);
        return bytes;
    }
    // Fills the buffer with the bytes over and over, doubling what is filled at each copy:
    // planes of many megabytes take no time of their own.
    static void repeat(std::vector<uint8_t> &buffer, const std::vector<uint8_t> &bytes)
    {
        size_t filled = std::min(bytes.size(), buffer.size());
        std::memcpy(buffer.data(), bytes.data(), filled);
        while (filled < buffer.size()) {
            const size_t more = std::min(filled, buffer.size() - filled);
            std::memcpy(buffer.data() + filled, buffer.data(), more);
            filled += more;
        }
    }
};

struct Kind {
    std::array<uint32_t, kSlots> slots{};
    std::set<uint32_t> live;  // made by this program and not destroyed yet
};

class Harness {
public:
    Harness() : device_(kqgfuzz::MakeVdpauDevice(&getProcAddress_))
    {
        bind(&videoCreate_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE);
        bind(&videoDestroy_, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY);
        bind(&videoParameters_, VDP_FUNC_ID_VIDEO_SURFACE_GET_PARAMETERS);
        bind(&videoPut_, VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR);
        bind(&videoGet_, VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR);
        bind(&outputCreate_, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE);
        bind(&outputDestroy_, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY);
        bind(&outputParameters_, VDP_FUNC_ID_OUTPUT_SURFACE_GET_PARAMETERS);
        bind(&outputPutNative_, VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_NATIVE);
        bind(&outputPutIndexed_, VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_INDEXED);
        bind(&outputPutYCbCr_, VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_Y_CB_CR);
        bind(&outputGetNative_, VDP_FUNC_ID_OUTPUT_SURFACE_GET_BITS_NATIVE);
        bind(&bitmapCreate_, VDP_FUNC_ID_BITMAP_SURFACE_CREATE);
        bind(&bitmapDestroy_, VDP_FUNC_ID_BITMAP_SURFACE_DESTROY);
        bind(&bitmapParameters_, VDP_FUNC_ID_BITMAP_SURFACE_GET_PARAMETERS);
        bind(&bitmapPut_, VDP_FUNC_ID_BITMAP_SURFACE_PUT_BITS_NATIVE);
        bind(&renderOutput_, VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_OUTPUT_SURFACE);
        bind(&renderBitmap_, VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_BITMAP_SURFACE);
    }

    ~Harness()
    {
        VdpauEntry<VdpDeviceDestroy>(getProcAddress_, device_, VDP_FUNC_ID_DEVICE_DESTROY)(device_);
    }

    void Run(Program &p)
    {
        while (!p.done())
            step(p);
        for (uint32_t handle : video_.live)
            videoDestroy_(handle);
        for (uint32_t handle : output_.live)
            outputDestroy_(handle);
        for (uint32_t handle : bitmap_.live)
            bitmapDestroy_(handle);
        video_ = output_ = bitmap_ = Kind{};
    }

private:
    template <typename Function>
    void bind(Function **function, VdpFuncId id)
    {
        *function = VdpauEntry<Function>(getProcAddress_, device_, id);
    }

    void step(Program &p)
    {
        switch (p.u8() % 18) {
        case 0: return createVideo(p);
        case 1: return destroy(video_, videoDestroy_, handleOf(p, video_));
        case 2: videoParameters(handleOf(p, video_)); return;
        case 3: return putVideo(p);
        case 4: return getVideo(p);
        case 5: return createOutput(p);
        case 6: return destroy(output_, outputDestroy_, handleOf(p, output_));
        case 7: outputParameters(handleOf(p, output_)); return;
        case 8: return putNative(p);
        case 9: return putIndexed(p);
        case 10: return putOutputYCbCr(p);
        case 11: return getNative(p);
        case 12: return createBitmap(p);
        case 13: return destroy(bitmap_, bitmapDestroy_, handleOf(p, bitmap_));
        case 14: bitmapParameters(handleOf(p, bitmap_)); return;
        case 15: return putBitmap(p);
        case 16: return renderOutput(p);
        default: return renderBitmap(p);
        }
    }

    // A handle: one the program keeps of the kind or of another kind, or a made-up one.
    uint32_t handleOf(Program &p, const Kind &kind)
    {
        const uint8_t b = p.u8();
        const size_t slot = b % kSlots;
        switch (b / kSlots % 4) {
        case 0:
        case 1: return kind.slots[slot];
        case 2: {
            const Kind *others[] = {&video_, &output_, &bitmap_};
            return others[(b / 16) % 3]->slots[slot];
        }
        default: {
            const uint32_t madeUp[] = {VDP_INVALID_HANDLE, 0, 1, b * 0x01010101u};
            return madeUp[slot];
        }
        }
    }
    VdpDevice deviceOf(Program &p)
    {
        const uint8_t b = p.u8();
        return b < 0xF0 ? device_ : b == 0xF0 ? VDP_INVALID_HANDLE : device_ + b - 0xF0;
    }
    static void keep(Kind &kind, uint8_t slot, VdpStatus status, uint32_t handle)
    {
        if (status != VDP_STATUS_OK)
            return;
        kind.slots[slot % kSlots] = handle;
        kind.live.insert(handle);
    }
    template <typename Destroy>
    static void destroy(Kind &kind, Destroy *destroyFunction, uint32_t handle)
    {
        if (destroyFunction(handle) == VDP_STATUS_OK)
            kind.live.erase(handle);
    }

    void createVideo(Program &p)
    {
        const uint8_t slot = p.u8();
        const VdpDevice device = deviceOf(p);
        const auto chroma = static_cast<VdpChromaType>(sizeOf(p.u8()));
        const uint32_t width = sizeOf(p.u8()), height = sizeOf(p.u8());
        VdpVideoSurface surface = VDP_INVALID_HANDLE;
        keep(video_, slot, videoCreate_(device, chroma, width, height, &surface), surface);
    }
    void createOutput(Program &p)
    {
        const uint8_t slot = p.u8();
        const VdpDevice device = deviceOf(p);
        const auto format = static_cast<VdpRGBAFormat>(sizeOf(p.u8()));
        const uint32_t width = sizeOf(p.u8()), height = sizeOf(p.u8());
        VdpOutputSurface surface = VDP_INVALID_HANDLE;
        keep(output_, slot, outputCreate_(device, format, width, height, &surface), surface);
    }
    void createBitmap(Program &p)
    {
        const uint8_t slot = p.u8();
        const VdpDevice device = deviceOf(p);
        const auto format = static_cast<VdpRGBAFormat>(sizeOf(p.u8()));
        const uint32_t width = sizeOf(p.u8()), height = sizeOf(p.u8());
        const VdpBool frequently = p.u8() & 1;
        VdpBitmapSurface surface = VDP_INVALID_HANDLE;
        keep(bitmap_, slot, bitmapCreate_(device, format, width, height, frequently, &surface),
             surface);
    }

    // The sizes of the surfaces behind handles as a client learns them; 0 by 0 for a handle
    // the library does not know.
    struct Size {
        uint32_t width = 0, height = 0;
        uint32_t format = 0;
    };
    Size videoParameters(uint32_t handle)
    {
        Size s;
        VdpChromaType chroma = 0;
        if (videoParameters_(handle, &chroma, &s.width, &s.height) != VDP_STATUS_OK)
            return {};
        s.format = chroma;
        return s;
    }
    Size outputParameters(uint32_t handle)
    {
        Size s;
        VdpRGBAFormat format = 0;
        if (outputParameters_(handle, &format, &s.width, &s.height) != VDP_STATUS_OK)
            return {};
        s.format = format;
        return s;
    }
    Size bitmapParameters(uint32_t handle)
    {
        Size s;
        VdpRGBAFormat format = 0;
        VdpBool frequently = VDP_FALSE;
        if (bitmapParameters_(handle, &format, &s.width, &s.height, &frequently) != VDP_STATUS_OK)
            return {};
        s.format = format;
        return s;
    }

    // The planes of a Y'CbCr picture of the size and format, with pitches from the program:
    // the bytes of each plane's rows as the format lays them out.
    static bool ycbcrPlanes(Program &p, VdpYCbCrFormat format, Extent e, Planes *planes)
    {
        const uint64_t halfColumns = (e.columns + 1) / 2, halfRows = (e.rows + 1) / 2;
        struct Plane {
            uint64_t rowBytes, rows;
        };
        std::vector<Plane> layout;
        switch (format) {
        case VDP_YCBCR_FORMAT_NV12:
            layout = {{e.columns, e.rows}, {2 * halfColumns, halfRows}};
            break;
        case VDP_YCBCR_FORMAT_YV12:
            layout = {{e.columns, e.rows}, {halfColumns, halfRows}, {halfColumns, halfRows}};
            break;
        case VDP_YCBCR_FORMAT_YUYV:
        case VDP_YCBCR_FORMAT_UYVY:
            layout = {{4 * halfColumns, e.rows}};
            break;
        default:
            // Four bytes a pixel, and three planes for a format the library does not know.
            layout = {{4 * e.columns, e.rows}, {4 * e.columns, e.rows}, {4 * e.columns, e.rows}};
            break;
        }
        std::vector<uint64_t> bytes;
        for (size_t i = 0; i < layout.size(); ++i) {
            planes->pitches[i] = pitchOf(p.u8(), layout[i].rowBytes);
            bytes.push_back(planeBytes(layout[i].rows, planes->pitches[i], layout[i].rowBytes));
        }
        return planes->make(bytes, p.run());
    }

    void putVideo(Program &p)
    {
        const uint32_t handle = handleOf(p, video_);
        const auto format = static_cast<VdpYCbCrFormat>(sizeOf(p.u8()));
        const Size s = videoParameters(handle);
        Planes planes;
        if (ycbcrPlanes(p, format, {s.width, s.height}, &planes))
            videoPut_(handle, format, planes.data.data(), planes.pitches.data());
    }
    void getVideo(Program &p)
    {
        const uint32_t handle = handleOf(p, video_);
        const auto format = static_cast<VdpYCbCrFormat>(sizeOf(p.u8()));
        const Size s = videoParameters(handle);
        Planes planes;
        if (ycbcrPlanes(p, format, {s.width, s.height}, &planes))
            videoGet_(handle, format, planes.data.data(), planes.pitches.data());
    }

    // One plane of `bytesPerPixel` for the part of the surface the rectangle covers.
    static bool rgbaPlane(Program &p, Extent e, uint32_t bytesPerPixel, Planes *planes)
    {
        const uint64_t rowBytes = e.columns * bytesPerPixel;
        planes->pitches[0] = pitchOf(p.u8(), rowBytes);
        return planes->make({planeBytes(e.rows, planes->pitches[0], rowBytes)}, p.run());
    }

    void putNative(Program &p)
    {
        const uint32_t handle = handleOf(p, output_);
        const Size s = outputParameters(handle);
        const RectArg rect = rectOf(p, s.width, s.height);
        Planes planes;
        if (rgbaPlane(p, coveredBy(rect, s.width, s.height), 4, &planes))
            outputPutNative_(handle, planes.data.data(), planes.pitches.data(), rect.pointer());
    }
    void putIndexed(Program &p)
    {
        const uint32_t handle = handleOf(p, output_);
        const auto format = static_cast<VdpIndexedFormat>(sizeOf(p.u8()));
        const auto tableFormat = static_cast<VdpColorTableFormat>(sizeOf(p.u8()));
        const Size s = outputParameters(handle);
        const RectArg rect = rectOf(p, s.width, s.height);
        const bool fourBit = format == VDP_INDEXED_FORMAT_A4I4 || format == VDP_INDEXED_FORMAT_I4A4;
        Planes planes;
        if (!rgbaPlane(p, coveredBy(rect, s.width, s.height), fourBit ? 1 : 2, &planes))
            return;
        // The table of the entries the format's indices reach.
        const std::vector<uint8_t> fill = p.run();
        std::vector<uint8_t> table(fourBit ? 16 * 4 : 256 * 4);
        for (size_t k = 0; k < table.size(); ++k)
            table[k] = fill.empty() ? static_cast<uint8_t>(k) : fill[k % fill.size()];
        outputPutIndexed_(handle, format, planes.data.data(), planes.pitches.data(), rect.pointer(),
                          tableFormat, table.data());
    }
    void putOutputYCbCr(Program &p)
    {
        const uint32_t handle = handleOf(p, output_);
        const auto format = static_cast<VdpYCbCrFormat>(sizeOf(p.u8()));
        const Size s = outputParameters(handle);
        const RectArg rect = rectOf(p, s.width, s.height);
        VdpCSCMatrix matrix{};
        for (auto &row : matrix)
            for (float &v : row)
                v = static_cast<float>(static_cast<int8_t>(p.u8())) / 64.0f;
        const bool withMatrix = p.u8() & 1;
        Planes planes;
        if (ycbcrPlanes(p, format, coveredBy(rect, s.width, s.height), &planes))
            outputPutYCbCr_(handle, format, planes.data.data(), planes.pitches.data(),
                            rect.pointer(), withMatrix ? &matrix : nullptr);
    }
    void getNative(Program &p)
    {
        const uint32_t handle = handleOf(p, output_);
        const Size s = outputParameters(handle);
        const RectArg rect = rectOf(p, s.width, s.height);
        // A read-back writes the rectangle when it lies on the surface, and else nothing.
        Planes planes;
        if (rgbaPlane(p, coveredBy(rect, s.width, s.height), 4, &planes))
            outputGetNative_(handle, rect.pointer(), planes.data.data(), planes.pitches.data());
    }
    void putBitmap(Program &p)
    {
        const uint32_t handle = handleOf(p, bitmap_);
        const Size s = bitmapParameters(handle);
        const RectArg rect = rectOf(p, s.width, s.height);
        Planes planes;
        if (rgbaPlane(p, coveredBy(rect, s.width, s.height), s.format == VDP_RGBA_FORMAT_A8 ? 1 : 4,
                      &planes))
            bitmapPut_(handle, planes.data.data(), planes.pitches.data(), rect.pointer());
    }

    // The colours, blend state and flags of a render.
    struct RenderArgs {
        std::array<VdpColor, 4> colors{};
        bool withColors = false;
        VdpOutputSurfaceRenderBlendState blend{};
        bool withBlend = false;
        uint32_t flags = 0;
    };
    static RenderArgs renderArgsOf(Program &p)
    {
        RenderArgs a;
        const uint8_t given = p.u8();
        a.withColors = given & 1;
        a.withBlend = given & 2;
        for (VdpColor &c : a.colors)
            c = {p.u8() / 255.0f, p.u8() / 255.0f, p.u8() / 255.0f, p.u8() / 255.0f};
        // Factors and equations: their values, just past them, or anything.
        const auto factor = [&p] {
            const uint8_t b = p.u8();
            return static_cast<VdpOutputSurfaceRenderBlendFactor>(b < 0xF0 ? b % 16 : sizeOf(b));
        };
        const auto equation = [&p] {
            const uint8_t b = p.u8();
            return static_cast<VdpOutputSurfaceRenderBlendEquation>(b < 0xF0 ? b % 6 : sizeOf(b));
        };
        a.blend.struct_version =
            given & 4 ? sizeOf(p.u8()) : VDP_OUTPUT_SURFACE_RENDER_BLEND_STATE_VERSION;
        a.blend.blend_factor_source_color = factor();
        a.blend.blend_factor_destination_color = factor();
        a.blend.blend_factor_source_alpha = factor();
        a.blend.blend_factor_destination_alpha = factor();
        a.blend.blend_equation_color = equation();
        a.blend.blend_equation_alpha = equation();
        a.blend.blend_constant = a.colors[3];
        // Rotations and per-vertex colours, and now and then any other bit.
        const uint8_t flags = p.u8();
        a.flags = flags < 0xF0 ? flags & 7 : sizeOf(flags);
        return a;
    }

    void renderOutput(Program &p)
    {
        const uint32_t destination = handleOf(p, output_);
        const uint32_t source = handleOf(p, output_);
        const Size d = outputParameters(destination), s = outputParameters(source);
        const RectArg to = rectOf(p, d.width, d.height), from = rectOf(p, s.width, s.height);
        const RenderArgs a = renderArgsOf(p);
        renderOutput_(destination, to.pointer(), source, from.pointer(),
                      a.withColors ? a.colors.data() : nullptr, a.withBlend ? &a.blend : nullptr,
                      a.flags);
    }
    void renderBitmap(Program &p)
    {
        const uint32_t destination = handleOf(p, output_);
        const uint32_t source = handleOf(p, bitmap_);
        const Size d = outputParameters(destination), s = bitmapParameters(source);
        const RectArg to = rectOf(p, d.width, d.height), from = rectOf(p, s.width, s.height);
        const RenderArgs a = renderArgsOf(p);
        renderBitmap_(destination, to.pointer(), source, from.pointer(),
                      a.withColors ? a.colors.data() : nullptr, a.withBlend ? &a.blend : nullptr,
                      a.flags);
    }

    VdpGetProcAddress *getProcAddress_ = nullptr;
    VdpDevice device_ = 0;
    Kind video_, output_, bitmap_;
    VdpVideoSurfaceCreate *videoCreate_ = nullptr;
    VdpVideoSurfaceDestroy *videoDestroy_ = nullptr;
    VdpVideoSurfaceGetParameters *videoParameters_ = nullptr;
    VdpVideoSurfacePutBitsYCbCr *videoPut_ = nullptr;
    VdpVideoSurfaceGetBitsYCbCr *videoGet_ = nullptr;
    VdpOutputSurfaceCreate *outputCreate_ = nullptr;
    VdpOutputSurfaceDestroy *outputDestroy_ = nullptr;
    VdpOutputSurfaceGetParameters *outputParameters_ = nullptr;
    VdpOutputSurfacePutBitsNative *outputPutNative_ = nullptr;
    VdpOutputSurfacePutBitsIndexed *outputPutIndexed_ = nullptr;
    VdpOutputSurfacePutBitsYCbCr *outputPutYCbCr_ = nullptr;
    VdpOutputSurfaceGetBitsNative *outputGetNative_ = nullptr;
    VdpBitmapSurfaceCreate *bitmapCreate_ = nullptr;
    VdpBitmapSurfaceDestroy *bitmapDestroy_ = nullptr;
    VdpBitmapSurfaceGetParameters *bitmapParameters_ = nullptr;
    VdpBitmapSurfacePutBitsNative *bitmapPut_ = nullptr;
    VdpOutputSurfaceRenderOutputSurface *renderOutput_ = nullptr;
    VdpOutputSurfaceRenderBitmapSurface *renderBitmap_ = nullptr;
};

}  // namespace

// The driver's DDI records are packed: the pointers in them lie at any byte, where
// LeakSanitizer looks only when told to.
extern "C" const char *__lsan_default_options()
{
    return "use_unaligned=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The device goes before the library's own objects do.
    static Harness *harness = [] {
        std::atexit([] { delete harness; });
        return new Harness;
    }();
    Program program(data, size);
    harness->Run(program);
    return 0;
}
