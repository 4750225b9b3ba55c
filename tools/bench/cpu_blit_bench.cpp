// The processor's image copy against memcpy of the same bytes, in one run: surfaces of
// 8-bit (the luma of a 1920x1088 NV12 surface), 16-bit and 32-bit (A8R8G8B8) elements,
// linear to linear, linear to tiled and tiled to linear. The surfaces live in host memory
// (resources without kernel allocations), so only the copy is measured. Prints the
// throughput of each copy and its ratio to memcpy's, then the lowest ratio of each
// direction.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"

namespace {

constexpr int kRuns = 100;
constexpr Hw_Surf_Format kBits16 = 82;  // a plain 16-bit format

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
        memory_.assign(sub_.sliceSize + 64, 0);
        slice_.hostAddress = reinterpret_cast<uintptr_t>(memory_.data());
        for (size_t i = 0; i < memory_.size(); ++i)
            memory_[i] = static_cast<uint8_t>(i * 7);
    }

    bool ok() const { return ok_; }
    RM_RESOURCE_EXC *get() { return &resource_; }
    const uint8_t *bytes() const { return memory_.data(); }
    uint8_t *bytes() { return memory_.data(); }

private:
    RM_RESOURCE_EXC resource_{};
    RM_SUBRESOURCEINFO_EXC sub_{};
    RM_SLICEINFO_EXC slice_{};
    MM_ALLOCATION_EXC allocation_{};
    std::vector<uint8_t> memory_;
    bool ok_ = false;
};

template <typename Run>
double bestSeconds(Run run)
{
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// The ratio of the copy's throughput to memcpy's; 0 when the copy could not be made.
double measure(DUZ2Server_exc *server, const char *name, Hw_Surf_Format format, uint32_t width,
               uint32_t height, bool srcTiled, bool dstTiled)
{
    HostSurface src(server, format, width, height, srcTiled);
    HostSurface dst(server, format, width, height, dstTiled);
    if (!src.ok() || !dst.ok()) {
        std::printf("%-34s layout refused\n", name);
        return 0;
    }
    RMARG_BLT_EXC blt{};
    blt.src = src.get();
    blt.dst = dst.get();
    blt.count = 1;
    blt.srcBox = blt.dstBox = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height), 0, 1};
    int status = 0;
    const double copy = bestSeconds([&] { status = rmiCpuBlt_exc(server, &blt); });
    // A whole copy between linear surfaces of one pitch moves the whole slice (the chroma
    // plane of NV12 too); the others move the rows of the box.
    const RM_SUBRESOURCEINFO_EXC &s = src.get()->subresources[0];
    const bool wholeSlice = !srcTiled && !dstTiled && s.pitch == dst.get()->subresources[0].pitch;
    const size_t bytes =
        wholeSlice ? s.sliceSize : uint64_t{width} * height * src.get()->bitsPerElement / 8;
    // memcpy between the same two surfaces' memory, so both copies meet the same placement
    // of their pages in the caches.
    const double reference = bestSeconds([&] {
        std::memcpy(dst.bytes(), src.bytes(), bytes);
        asm volatile("" : : "r"(dst.bytes()) : "memory");
    });
    std::printf("%-34s %8.2f GB/s  memcpy %8.2f GB/s  ratio %.2f%s\n", name, bytes / copy / 1e9,
                bytes / reference / 1e9, reference / copy, status ? "  (copy failed)" : "");
    return status ? 0 : reference / copy;
}

}  // namespace

int main()
{
    std::printf("build type %s%s\n", KQG_BUILD_TYPE, KQG_SANITIZED ? ", with the sanitizers" : "");
    if (KQG_SANITIZED)
        std::fprintf(stderr, "warning: the sanitizers slow every copy down; the ratios mean "
                             "something only in a build without them (KQG_SANITIZE=OFF)\n");
    std::vector<uint64_t> memory((CalcServerSize_exc(nullptr) + 7) / 8, 0);
    auto *server = reinterpret_cast<DUZ2Server_exc *>(memory.data());
    if (hwmCreate_exc(server, nullptr) != 0) {
        std::fprintf(stderr, "hardware manager not created\n");
        return 1;
    }
    struct Surface {
        const char *name;
        Hw_Surf_Format format;
        uint32_t width, height;
    };
    const Surface surfaces[] = {{"NV12 1920x1088", HW_FORMAT_NV12, 1920, 1088},
                                {"16-bit 1920x1080", kBits16, 1920, 1080},
                                {"A8R8G8B8 1920x1080", HW_FORMAT_A8R8G8B8, 1920, 1080}};
    struct Direction {
        const char *name;
        bool srcTiled, dstTiled;
        double lowest;
    };
    Direction directions[] = {{"linear->linear", false, false, 1e30},
                              {"linear->tiled", false, true, 1e30},
                              {"tiled->linear", true, false, 1e30}};
    for (const Surface &s : surfaces) {
        for (Direction &d : directions) {
            char name[64];
            std::snprintf(name, sizeof(name), "%s %s", s.name, d.name);
            const double ratio = measure(server, name, s.format, s.width, s.height, d.srcTiled, d.dstTiled);
            d.lowest = std::min(d.lowest, ratio);
        }
    }
    for (const Direction &d : directions)
        std::printf("lowest %-27s ratio %.2f\n", d.name, d.lowest);
    hwmDestroy_exc(server);
    return 0;
}
