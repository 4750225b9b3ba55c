// The video surfaces' read-backs and uploads (VdpVideoSurfaceGetBitsYCbCr and
// PutBitsYCbCr) against memcpy of the bytes they write, in one run: a 1920x1080 picture
// in NV12, YV12 and YUYV planes out of a decoded NV12 picture and out of an upload's YUY2
// words, and each format into an upload. Measured is the copy the front end does on the
// locked picture (the lock itself is the kernel's and the engines' work), with the
// application's planes and pitches 16-byte aligned, as players allocate them. Each case is
// measured in 7 runs; a run takes the best time of a few copies and of as many memcpys of
// the bytes written, taken in turn. Prints the lowest and the median ratio of memcpy's
// time over the copy's, and the machine's load before and after.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/bench/bench_clock.h"
#include "vdpau/ycbcr_pictures.h"

namespace {

constexpr int kRuns = 7;
constexpr int kTries = 15;
constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint32_t kPitch = 2048;  // of the locked picture

// 16-byte aligned bytes of a pattern.
class Buffer {
public:
    explicit Buffer(size_t bytes) : bytes_(bytes + 16)
    {
        for (size_t i = 0; i < bytes_.size(); ++i)
            bytes_[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    }
    uint8_t *data()
    {
        const auto at = reinterpret_cast<uintptr_t>(bytes_.data());
        return bytes_.data() + ((16 - at % 16) % 16);
    }

private:
    std::vector<uint8_t> bytes_;
};

// An application's planes of a format at 16-byte aligned pitches.
struct Planes {
    explicit Planes(VdpYCbCrFormat format)
    {
        const uint32_t w = kWidth, h = kHeight;
        if (format == VDP_YCBCR_FORMAT_YUYV)
            add(2 * w, h);
        else if (format == VDP_YCBCR_FORMAT_NV12)
            add(w, h), add(w, h / 2);
        else
            add(w, h), add(w / 2, h / 2), add(w / 2, h / 2);
    }
    void add(uint32_t rowBytes, uint32_t rows)
    {
        const uint32_t pitch = (rowBytes + 15) / 16 * 16;
        buffers.emplace_back(size_t{pitch} * rows);
        pitches.push_back(pitch);
        written += size_t{rowBytes} * rows;
    }
    std::vector<void *> pointers()
    {
        std::vector<void *> out;
        for (Buffer &b : buffers)
            out.push_back(b.data());
        return out;
    }

    std::vector<Buffer> buffers;
    std::vector<uint32_t> pitches;
    size_t written = 0;
};

struct Ratios {
    double lowest, median;
};

Ratios measure(const std::function<void()> &copy, size_t bytes)
{
    Buffer from(bytes), to(bytes);
    std::vector<double> ratios;
    for (int run = 0; run < kRuns; ++run) {
        double best = 1e30, reference = 1e30;
        for (int i = 0; i < kTries; ++i) {
            double start = bench::now();
            copy();
            best = std::min(best, bench::now() - start);
            start = bench::now();
            std::memcpy(to.data(), from.data(), bytes);
            asm volatile("" : : "r"(to.data()) : "memory");
            reference = std::min(reference, bench::now() - start);
        }
        ratios.push_back(reference / best);
    }
    std::sort(ratios.begin(), ratios.end());
    return {ratios.front(), ratios[kRuns / 2]};
}

const char *nameOf(VdpYCbCrFormat format)
{
    return format == VDP_YCBCR_FORMAT_NV12 ? "NV12" : format == VDP_YCBCR_FORMAT_YV12 ? "YV12" : "YUYV";
}

}  // namespace

int main()
{
    std::printf("build type %s%s; load %s\n", KQG_BUILD_TYPE,
                KQG_SANITIZED ? ", with the sanitizers" : "", bench::load().c_str());
    Buffer locked(size_t{kPitch} * (kHeight + 8) * 2);
    const PictureRows nv12{locked.data(), locked.data() + size_t{kPitch} * 1088, kPitch};
    const PictureRows yuy2{locked.data(), nullptr, kPitch * 2};
    double lowest = 1e30;
    const auto report = [&](const std::string &name, const Ratios &r) {
        std::printf("%-48s lowest %5.2f  median %5.2f\n", name.c_str(), r.lowest, r.median);
        lowest = std::min(lowest, r.lowest);
    };
    for (const VdpYCbCrFormat format :
         {VDP_YCBCR_FORMAT_NV12, VDP_YCBCR_FORMAT_YV12, VDP_YCBCR_FORMAT_YUYV}) {
        Planes planes(format);
        std::vector<void *> out = planes.pointers();
        const std::vector<const void *> in(out.begin(), out.end());
        report(std::string("GetBits decoded NV12 into ") + nameOf(format), measure([&] {
                   ReadNv12Picture(format, nv12, kWidth, kHeight, out.data(), planes.pitches.data());
               }, planes.written));
        if (format != VDP_YCBCR_FORMAT_NV12)
            report(std::string("GetBits uploaded YUY2 into ") + nameOf(format), measure([&] {
                       ReadYuy2Picture(format, yuy2, kWidth, kHeight, out.data(), planes.pitches.data());
                   }, planes.written));
        const PictureRows &into = format == VDP_YCBCR_FORMAT_NV12 ? nv12 : yuy2;
        const size_t uploaded = format == VDP_YCBCR_FORMAT_NV12 ? planes.written : size_t{kWidth} * kHeight * 2;
        report(std::string("PutBits ") + nameOf(format), measure([&] {
                   WritePicture(format, into, kWidth, kHeight, in.data(), planes.pitches.data());
               }, uploaded));
    }
    std::printf("lowest %-41s %5.2f\n", "of all", lowest);
    std::printf("load %s\n", bench::load().c_str());
    return 0;
}
