// The processor's image copies and conversions against memcpy of the same bytes, in one
// run: rmiCpuBlt_exc between linear and tiled surfaces of NV12 (the luma of a 1920x1088
// picture) and of 8-, 16-, 32- and 64-bit elements, whole and in boxes of odd edges (and,
// between tiled surfaces, in boxes whose two sides lie whole groups apart), the depth
// expand and narrow, and the conversions of tiled NV12 pictures to XRGB (the tiled
// one and the linear one by each instruction set's kernels the processor runs). The surfaces
// live in host memory (resources without kernel allocations), so only the copy is
// measured. Each case is measured in 7 runs; a run takes the best time of a few copies and
// of as many memcpys of the bytes the copy writes, taken in turn, and its ratio is
// memcpy's time over the copy's. Prints the lowest and the median ratio of each case, and
// the machine's load before and after (other programs slow both alike, not always evenly),
// and which kernels the tile copies took. A word on the command line runs only the cases
// whose names hold it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_tile_kernels_exc.h"
#include "core/rm_utility_exc.h"
#include "decode/tiled_conversion.h"
#include "decode/tiled_surface.h"
#include "tools/bench/bench_clock.h"

namespace {

constexpr int kRuns = 7;
constexpr int kTries = 9;  // copies and memcpys per run, taken in turn
constexpr Hw_Surf_Format kBits8 = 61;
constexpr Hw_Surf_Format kBits16 = 82;
constexpr Hw_Surf_Format kBits64 = 12;

// Bytes starting on a page, as a picture's memory does. Where each buffer starts within its
// page decides which of the first-level cache's sets its lines take and whether its loads
// wait on stores to other buffers at the same place in their pages; with buffers from the
// heap that moved with whatever the program had asked for before, and a change anywhere
// moved every later case's ratios by up to a tenth.
class PageBytes {
public:
    PageBytes() = default;
    explicit PageBytes(size_t size, uint8_t fill = 0)
        : size_(size), bytes_(static_cast<uint8_t *>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage)))
    {
        if (!bytes_) {
            std::fprintf(stderr, "out of memory\n");
            std::exit(1);
        }
        std::memset(bytes_.get(), fill, size);
    }

    uint8_t *data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    uint8_t &operator[](size_t i) const { return bytes_[i]; }

private:
    static constexpr size_t kPage = 4096;
    struct Free {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    size_t size_ = 0;
    std::unique_ptr<uint8_t[], Free> bytes_;
};

// A single-subresource surface laid out by the resource manager over host memory.
class HostSurface {
public:
    HostSurface(DUZ2Server_exc *server, Hw_Surf_Format format, uint32_t width, uint32_t height,
                bool tiled)
    {
        RM_RESOURCE_EXC &r = resource_;
        r.format = format;
        r.dimension = RM_DIMENSION_SURFACE;
        r.width = sub_.width = width;
        r.height = sub_.height = height;
        r.depth = 1;
        r.mipLevels = r.arraySize = r.subresourceCount = 1;
        r.sampleCount = 1;
        r.bitsPerElement = rmFormatBits(format);
        r.pool = MM_POOL_ANY_VIDEO;
        if (tiled)
            r.flags.bytes[0] |= RM_FLAG0_SLICE_MAJOR;
        sub_.sliceCount = 1;
        sub_.slices = &slice_;
        r.subresources = &sub_;
        r.allocations = &allocation_;
        r.allocationCount = 1;
        ok_ = rmiCalcResourcePitch_exc(server, &r) == 0 && rmiCalcResourceLayout_exc(server, &r) == 0;
        memory_ = PageBytes(sub_.sliceSize + 64);
        slice_.hostAddress = reinterpret_cast<uintptr_t>(memory_.data());
        for (size_t i = 0; i < memory_.size(); ++i)
            memory_[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    }

    bool ok() const { return ok_; }
    RM_RESOURCE_EXC *get() { return &resource_; }
    uint8_t *bytes() { return memory_.data(); }

private:
    RM_RESOURCE_EXC resource_{};
    RM_SUBRESOURCEINFO_EXC sub_{};
    RM_SLICEINFO_EXC slice_{};
    MM_ALLOCATION_EXC allocation_{};
    PageBytes memory_;
    bool ok_ = false;
};

// The lowest and the median ratio of a case's runs; a failed copy counts 0.
struct Ratios {
    double lowest, median;
};

Ratios measure(const std::function<bool()> &copy, uint8_t *target, size_t bytes)
{
    const PageBytes other(bytes, 0x5a);
    std::vector<double> ratios;
    for (int run = 0; run < kRuns; ++run) {
        double best = 1e30, reference = 1e30;
        for (int i = 0; i < kTries; ++i) {
            double start = bench::now();
            if (!copy())
                return {0, 0};
            best = std::min(best, bench::now() - start);
            start = bench::now();
            std::memcpy(target, other.data(), bytes);
            asm volatile("" : : "r"(target) : "memory");
            reference = std::min(reference, bench::now() - start);
        }
        ratios.push_back(reference / best);
    }
    std::sort(ratios.begin(), ratios.end());
    return {ratios.front(), ratios[kRuns / 2]};
}

// The cases whose names hold the command line's word; all when it gives none.
const char *gFilter = nullptr;

bool chosen(const std::string &name)
{
    return !gFilter || name.find(gFilter) != std::string::npos;
}

void report(const std::string &name, const std::function<Ratios()> &measured, double &lowest)
{
    if (!chosen(name))
        return;
    const Ratios r = measured();
    std::printf("%-52s lowest %5.2f  median %5.2f\n", name.c_str(), r.lowest, r.median);
    lowest = std::min(lowest, r.lowest);
}

struct Surface {
    const char *name;
    Hw_Surf_Format format;
    uint32_t width, height;
};

struct Direction {
    const char *name;
    bool srcTiled, dstTiled;
    double lowest;
};

// The box of a case: the whole surface; one element in from the surface's left and top
// edges and two from its right and bottom ones, the destination's one element further in,
// so that the two sides lie differently on their tiles; or the surface less 16 elements
// across and down, the destination's 16 elements further in, so that the two sides' groups
// (16 x 16 elements or a whole part of that, of any element size) line up.
enum class Box { kWhole, kOdd, kGroupsApart };

const char *boxName(Box box)
{
    return box == Box::kWhole ? "" : box == Box::kOdd ? " odd box" : " box groups apart";
}

DUZ2_BOX boxOf(uint32_t width, uint32_t height, Box box, bool destination)
{
    const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    switch (box) {
    case Box::kWhole: return {0, 0, w, h, 0, 1};
    case Box::kOdd: {
        const int32_t in = destination ? 2 : 1;
        return {in, in, w - 2, h - 2, 0, 1};
    }
    case Box::kGroupsApart: {
        const int32_t in = destination ? 16 : 0;
        return {in, in, w - 16 + in, h - 16 + in, 0, 1};
    }
    }
    return {};
}

// The image copy of one case: its ratio.
Ratios copyRatios(DUZ2Server_exc *server, const Surface &s, Hw_Surf_Format dstFormat,
                  bool srcTiled, bool dstTiled, Box box)
{
    HostSurface src(server, s.format, s.width, s.height, srcTiled);
    HostSurface dst(server, dstFormat, s.width, s.height, dstTiled);
    if (!src.ok() || !dst.ok())
        return {0, 0};
    RMARG_BLT_EXC blt{};
    blt.src = src.get();
    blt.dst = dst.get();
    blt.count = 1;
    blt.srcBox = boxOf(s.width, s.height, box, false);
    blt.dstBox = boxOf(s.width, s.height, box, true);
    blt.dstBox.right = blt.dstBox.left + (blt.srcBox.right - blt.srcBox.left);
    blt.dstBox.bottom = blt.dstBox.top + (blt.srcBox.bottom - blt.srcBox.top);
    // A whole copy between linear surfaces of one pitch moves the whole slice (the chroma
    // plane of NV12 too); the others write the rows of the box.
    const RM_SUBRESOURCEINFO_EXC &d = dst.get()->subresources[0];
    const bool wholeSlice = box == Box::kWhole && !srcTiled && !dstTiled &&
                            src.get()->subresources[0].pitch == d.pitch && s.format == dstFormat;
    const uint64_t elements = uint64_t(blt.dstBox.right - blt.dstBox.left) *
                              uint64_t(blt.dstBox.bottom - blt.dstBox.top);
    const size_t bytes = wholeSlice ? d.sliceSize : elements * dst.get()->bitsPerElement / 8;
    return measure([&] { return rmiCpuBlt_exc(server, &blt) == 0; }, dst.bytes(), bytes);
}

// Tiled NV12 pictures into tiled and into linear XRGB.
void conversions(double &lowest)
{
    constexpr uint32_t kWidth = 1920, kHeight = 1088;
    const PageBytes nv12(size_t{kWidth} * kHeight * 2), xrgb(size_t{kWidth} * kHeight * 4);
    for (size_t i = 0; i < nv12.size(); ++i)
        nv12[i] = static_cast<uint8_t>(i * 13 + i / 1021);
    report("NV12TtoXRGBT 1920x1088", [&] {
           return measure([&] { return NV12TtoXRGBT(xrgb.data(), nv12.data(), kWidth, kHeight) == 0; },
                   xrgb.data(), xrgb.size()); },
           lowest);
    // The fused conversion and the dump's by each instruction set's kernels.
    const std::pair<ConversionKernels, const char *> sets[] = {{ConversionKernels::kSse2, "SSE2"},
                                                                {ConversionKernels::kAvx2, "AVX2"},
                                                                {ConversionKernels::kAvx512, "AVX-512"}};
    for (const auto &entry : sets) {
        const ConversionKernels set = entry.first;
        const char *const name = entry.second;
        if (!conversionKernelsRun(set))
            continue;
        report(std::string("tiled NV12 to tiled XRGB, ") + name + " kernels 1920x1088", [&] {
               return measure([&] { return nv12TiledToXrgbTiled(xrgb.data(), nv12.data(), kWidth, kHeight, set); },
                       xrgb.data(), xrgb.size()); },
               lowest);
    }
    for (const auto &entry : sets) {
        const ConversionKernels set = entry.first;
        const char *const name = entry.second;
        if (!conversionKernelsRun(set))
            continue;
        report(std::string("tiled NV12 to linear XRGB (the dump's), ") + name + " kernels", [&] {
               return measure([&] {
                   return nv12TiledToXrgb(nv12.data(), nv12.size(), kWidth, kHeight,
                                          reinterpret_cast<uint32_t *>(xrgb.data()), set);
               }, xrgb.data(), xrgb.size()); },
               lowest);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        gFilter = argv[1];
    const TileKernels *kernels = tileKernels();
    std::printf("build type %s%s; tile kernels %s; load %s\n", KQG_BUILD_TYPE,
                KQG_SANITIZED ? ", with the sanitizers" : "", kernels ? kernels->name : "none",
                bench::load().c_str());
    if (KQG_SANITIZED)
        std::fprintf(stderr, "warning: the sanitizers slow every copy down; the ratios mean "
                             "something only in a build without them (KQG_SANITIZE=OFF)\n");
    std::vector<uint64_t> memory((CalcServerSize_exc(nullptr) + 7) / 8, 0);
    auto *server = reinterpret_cast<DUZ2Server_exc *>(memory.data());
    if (hwmCreate_exc(server, nullptr) != 0) {
        std::fprintf(stderr, "hardware manager not created\n");
        return 1;
    }
    const Surface surfaces[] = {{"NV12 1920x1088", HW_FORMAT_NV12, 1920, 1088},
                                {"8-bit 1920x1080", kBits8, 1920, 1080},
                                {"16-bit 1920x1080", kBits16, 1920, 1080},
                                {"A8R8G8B8 1920x1080", HW_FORMAT_A8R8G8B8, 1920, 1080},
                                {"64-bit 1920x1080", kBits64, 1920, 1080}};
    Direction directions[] = {{"linear->linear", false, false, 1e30},
                              {"linear->tiled", false, true, 1e30},
                              {"tiled->linear", true, false, 1e30},
                              {"tiled->tiled", true, true, 1e30}};
    // The boxes of a direction: those whose sides lie whole groups apart only between tiled
    // surfaces (elsewhere they are boxes like the others).
    const auto boxes = [](const Direction &d) {
        return d.srcTiled && d.dstTiled ? std::vector<Box>{Box::kWhole, Box::kOdd, Box::kGroupsApart}
                                        : std::vector<Box>{Box::kWhole, Box::kOdd};
    };
    for (const Surface &s : surfaces)
        for (Direction &d : directions)
            for (const Box box : boxes(d)) {
                const std::string name = std::string(s.name) + " " + d.name + boxName(box);
                report(name, [&] { return copyRatios(server, s, s.format, d.srcTiled, d.dstTiled, box); },
                       d.lowest);
            }
    double conversion = 1e30;
    const Surface bits16{"16-bit", kBits16, 1920, 1080}, depth{"D16", HW_FORMAT_D16, 1920, 1080};
    for (const Direction &d : directions)
        for (const Box box : boxes(d)) {
            const std::string name = std::string(" ") + d.name + boxName(box);
            report("expand 16-bit to D16" + name,
                   [&] { return copyRatios(server, bits16, HW_FORMAT_D16, d.srcTiled, d.dstTiled, box); }, conversion);
            report("narrow D16 to 16-bit" + name,
                   [&] { return copyRatios(server, depth, kBits16, d.srcTiled, d.dstTiled, box); }, conversion);
        }
    conversions(conversion);
    // The lowest of each kind the run measured.
    const auto lowestOf = [](const char *kind, double lowest) {
        if (lowest < 1e30)
            std::printf("lowest %-45s %5.2f\n", kind, lowest);
    };
    for (const Direction &d : directions)
        lowestOf(d.name, d.lowest);
    lowestOf("conversion", conversion);
    std::printf("load %s\n", bench::load().c_str());
    hwmDestroy_exc(server);
    return 0;
}
