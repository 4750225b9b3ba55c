// kqg_va_fuzz_seeds CODEC MEDIA_DIR OUT_DIR: writes the seeds of a VA-API picture fuzz
// target (va_fuzz_input.h) from the streams of MEDIA_DIR: the first pictures of each
// stream of the codec with the VA buffers the tests' libva client fills for them
// (tests/support/va_client/va_pictures) from the tests' own readers of the stream; the
// codecs without streams there (AVS, JPEG, the H.264 encoder) get pictures made here.
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/h264_feeder.h"
#include "support/ivf_reader.h"
#include "support/mpeg2_feeder.h"
#include "support/mpeg4_feeder.h"
#include "support/va_client/va_pictures.h"
#include "support/vc1_feeder.h"
#include "tools/fuzz/va_fuzz_input.h"

namespace {

using namespace kqgfuzz;

constexpr uint32_t kPicturesPerStream = 6;

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The streams of the media folder whose names begin with `prefix`, sorted.
std::vector<std::string> streams(const std::string &media, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(media.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

template <typename T>
VaRecord record(VABufferType type, const T &value)
{
    return VaBuffer(type, &value, sizeof value);
}

// The surface identifier the harness gives surface `index` of the context.
VaFixUp surfaceAt(size_t offset, uint32_t index)
{
    return {static_cast<uint16_t>(offset), kVaSurfaceId, static_cast<uint8_t>(index % kVaSurfaces)};
}

VaFixUp noSurfaceAt(size_t offset)
{
    return {static_cast<uint16_t>(offset), kVaSurfaceId, static_cast<uint8_t>(kVaSurfaces)};
}

VaHeader headerOf(uint8_t variant, uint32_t width, uint32_t height, uint32_t target)
{
    VaHeader h;
    h.variant = variant;
    h.width = static_cast<uint16_t>(width);
    h.height = static_cast<uint16_t>(height);
    h.target = static_cast<uint8_t>(target % kVaSurfaces);
    return h;
}

// The surfaces the client's buffers name: marks that the seeds' fix-ups turn into the
// harness's surfaces of the same index.
constexpr VASurfaceID kMarkedSurface = 0x5eed5000;

const std::vector<VASurfaceID> &markedSurfaces()
{
    static const std::vector<VASurfaceID> surfaces = {kMarkedSurface, kMarkedSurface + 1, kMarkedSurface + 2,
                                                      kMarkedSurface + 3};
    static_assert(kVaSurfaces == 4, "one mark per surface of the harness's context");
    return surfaces;
}

// A client's buffer as a record. In picture parameters each marked surface is a fix-up of
// its surface, each VA_INVALID_SURFACE one of no surface, as many of those as the record
// has room for.
VaRecord recordOf(const kqgtest::VaBuffer &buffer)
{
    VaRecord record = VaBuffer(buffer.type, buffer.bytes.data(), buffer.size, static_cast<uint16_t>(buffer.count));
    if (buffer.type != VAPictureParameterBufferType)
        return record;
    std::vector<VaFixUp> none;
    for (size_t at = 0; at + sizeof(VASurfaceID) <= record.data.size(); at += sizeof(VASurfaceID)) {
        VASurfaceID id;
        std::memcpy(&id, &record.data[at], sizeof id);
        if (id - kMarkedSurface < kVaSurfaces)
            record.fixUps.push_back(surfaceAt(at, id - kMarkedSurface));
        else if (id == VA_INVALID_SURFACE)
            none.push_back(noSurfaceAt(at));
    }
    for (size_t k = 0; k < none.size() && record.fixUps.size() < kVaMaxFixUps; ++k)
        record.fixUps.push_back(none[k]);
    return record;
}

// The seed of a picture decoded into surface `target`. A picture of more buffers than the
// harness reads keeps its first: the buffers of its first slices.
void addSeed(const std::string &name, uint8_t variant, uint32_t width, uint32_t height, uint32_t target,
             const std::vector<kqgtest::VaBuffer> &buffers, std::vector<Seed> *seeds)
{
    std::vector<VaRecord> records;
    for (size_t k = 0; k < buffers.size() && k < kVaMaxRecords; ++k)
        records.push_back(recordOf(buffers[k]));
    seeds->push_back({name + "." + std::to_string(seeds->size()),
                      WriteVaInput(headerOf(variant, width, height, target), records)});
}

void mpeg2Seeds(const std::string &media, const std::string &name, std::vector<Seed> *seeds)
{
    kqgtest::Mpeg2Feeder feeder(readFile(media + "/" + name), kVaSurfaces);
    for (kqgtest::Mpeg2FeedPicture p; seeds->size() < kPicturesPerStream && feeder.next(&p);)
        addSeed(name, 1, feeder.width(), feeder.height(), p.surface,
                kqgtest::VaMpeg2Picture(p, markedSurfaces(), feeder.width(), feeder.height()), seeds);
}

void mpeg4Seeds(const std::string &media, const std::string &name, std::vector<Seed> *seeds)
{
    kqgtest::Mpeg4Feeder feeder(readFile(media + "/" + name), kVaSurfaces);
    for (kqgtest::Mpeg4FeedPicture p; seeds->size() < kPicturesPerStream && feeder.next(&p);)
        addSeed(name, p.layer.verid == 1 ? 0 : 1, feeder.width(), feeder.height(), p.surface,
                kqgtest::VaMpeg4Picture(p, markedSurfaces()), seeds);
}

void h264Seeds(const std::string &media, const std::string &name, std::vector<Seed> *seeds)
{
    kqgtest::H264Feeder feeder(readFile(media + "/" + name), kVaSurfaces);
    for (kqgtest::H264FeedPicture p; seeds->size() < kPicturesPerStream && feeder.next(&p);)
        addSeed(name, 2, (p.params.wFrameWidthInMbsMinus1 + 1u) * 16, (p.params.wFrameHeightInMbsMinus1 + 1u) * 16,
                p.surface, kqgtest::VaH264Picture(p, markedSurfaces(), false), seeds);
}

void vc1Seeds(const std::string &media, const std::string &name, std::vector<Seed> *seeds)
{
    kqgtest::Vc1Feeder feeder(media + "/" + name, 2 * kPicturesPerStream, kVaSurfaces);
    const kqgtest::Vc1SequenceFacts &f = feeder.facts();
    const auto variant = static_cast<uint8_t>(f.advanced ? 2 : f["profile"]);
    for (kqgtest::Vc1FeedPicture p; seeds->size() < kPicturesPerStream && feeder.next(&p);)
        addSeed(name, variant, feeder.width(), feeder.height(), p.surface,
                kqgtest::VaVc1Picture(p, f, markedSurfaces(), feeder.width(), feeder.height()), seeds);
}

// Each frame into the next surface in turn, the three before it its last, golden and
// alternate references.
void vp8Seeds(const std::string &media, const std::string &name, std::vector<Seed> *seeds)
{
    const kqgtest::IvfFile ivf = kqgtest::readIvf(media + "/" + name);
    const std::vector<VASurfaceID> &marks = markedSurfaces();
    for (uint32_t k = 0; k < ivf.frames.size() && seeds->size() < kPicturesPerStream; ++k) {
        if (ivf.frames[k].size() < 3)
            continue;  // no frame tag
        kqgtest::Vp8References references;
        references.last = marks[(k + 3) % kVaSurfaces];
        references.golden = marks[(k + 2) % kVaSurfaces];
        references.alternate = marks[(k + 1) % kVaSurfaces];
        addSeed(name, 0, ivf.width, ivf.height, k,
                kqgtest::VaVp8Picture(ivf.frames[k], ivf.width, ivf.height, references), seeds);
    }
}

// -----------------------------------------------------------------------------------
// AVS, JPEG and the H.264 encoder

// AVS: the family's records (25-byte picture parameters with the references' surface
// indices at bytes 2 and 4, 33-byte slice records, a 64-byte matrix) around the bytes of
// an MPEG-2 stream's first picture as slice data.
std::vector<Seed> avsSeeds(const std::string &media)
{
    std::vector<Seed> seeds;
    const std::vector<uint8_t> bytes = readFile(media + "/mpeg2_352x288_prog_ipb.m2v");
    const size_t n = std::min<size_t>(bytes.size(), 6000);
    for (uint32_t k = 0; k < 3; ++k) {
        uint8_t pic[25] = {};
        pic[2] = static_cast<uint8_t>(k > 0 ? 1 : 0xFF);
        pic[4] = static_cast<uint8_t>(k > 1 ? 2 : 0xFF);
        pic[6] = static_cast<uint8_t>(k);
        uint8_t slices[2][33] = {};
        slices[1][0] = 9;
        uint8_t matrix[64];
        std::fill(std::begin(matrix), std::end(matrix), 16);
        const std::vector<VaRecord> records = {VaBuffer(VAPictureParameterBufferType, pic, sizeof pic),
                                               VaBuffer(VASliceParameterBufferType, slices, 33, 2),
                                               VaBuffer(VAIQMatrixBufferType, matrix, sizeof matrix),
                                               VaBuffer(VASliceDataBufferType, bytes.data(), static_cast<uint32_t>(n / 2)),
                                               VaBuffer(VASliceDataBufferType, bytes.data() + n / 2,
                                                        static_cast<uint32_t>(n - n / 2))};
        seeds.push_back({"avs." + std::to_string(k), WriteVaInput(headerOf(0, 352, 288, k), records)});
    }
    return seeds;
}

// JPEG pictures translate into nothing: a picture and one slice of stream bytes.
std::vector<Seed> jpegSeeds(const std::string &media)
{
    const std::vector<uint8_t> bytes = readFile(media + "/mpeg2_352x288_intra.m2v");
    const uint8_t pic[64] = {1};
    const std::vector<VaRecord> records = {VaBuffer(VAPictureParameterBufferType, pic, sizeof pic),
                                           VaBuffer(VASliceParameterBufferType, pic, 32),
                                           VaBuffer(VASliceDataBufferType, bytes.data(),
                                                    static_cast<uint32_t>(std::min<size_t>(bytes.size(), 4096)))};
    return {{"jpeg.0", WriteVaInput(headerOf(0, 352, 288, 0), records)}};
}

// The VA-API 0.32 encode records: an intra and an inter picture of each of three sizes.
std::vector<Seed> h264EncodeSeeds()
{
    struct Sequence {
        uint8_t id, level;
        uint32_t intraPeriod, idrPeriod, references, widthMbs, heightMbs, bitRate, frameRate, qp, minQp, unit;
        uint8_t vui;
    };
    struct Picture {
        VASurfaceID reference, reconstructed;
        VABufferID coded;
        uint16_t width, height;
        uint8_t last;
    };
    struct Slice {
        uint32_t startRow, height, flags;
    };
    std::vector<Seed> seeds;
    const uint16_t sizes[][2] = {{176, 144}, {352, 288}, {1280, 720}};
    for (const auto &size : sizes)
        for (uint32_t intra = 0; intra < 2; ++intra) {
            const Sequence seq{0, 30, 30, 30, 1, size[0] / 16u, size[1] / 16u, 1000000, 30, 26, 10, 0, 0};
            const Picture pic{VA_INVALID_SURFACE, VA_INVALID_SURFACE, VA_INVALID_ID, size[0], size[1], 0};
            const Slice slice{0, size[1] / 16u, intra};
            VaRecord picture = record(VAEncPictureParameterBufferType, pic);
            picture.fixUps = {surfaceAt(offsetof(Picture, reference), 2), surfaceAt(offsetof(Picture, reconstructed), 1),
                              {static_cast<uint16_t>(offsetof(Picture, coded)), kVaCodedId, 0}};
            const std::vector<VaRecord> records = {record(VAEncSequenceParameterBufferType, seq), picture,
                                                   record(VAEncSliceParameterBufferType, slice)};
            VaHeader header = headerOf(static_cast<uint8_t>(seeds.size() % 3), size[0], size[1], 0);
            header.flags = kVaFlagMapCoded;
            seeds.push_back({"h264encode." + std::to_string(seeds.size()), WriteVaInput(header, records)});
        }
    return seeds;
}

std::vector<Seed> seedsOf(const std::string &codec, const std::string &media)
{
    std::vector<Seed> seeds;
    auto add = [&](std::vector<Seed> more) { seeds.insert(seeds.end(), more.begin(), more.end()); };
    using StreamSeeds = void (*)(const std::string &, const std::string &, std::vector<Seed> *);
    const std::pair<const char *, StreamSeeds> readers[] = {
        {"mpeg2", mpeg2Seeds}, {"mpeg4", mpeg4Seeds}, {"h264", h264Seeds}, {"vc1", vc1Seeds}, {"vp8", vp8Seeds}};
    for (const auto &[name, read] : readers)
        if (codec == name)
            for (const std::string &stream : streams(media, codec + "_")) {
                // A reader that runs past a stream's end or meets a code it does not
                // know throws: the stream gives the pictures before.
                std::vector<Seed> more;
                try {
                    read(media, stream, &more);
                } catch (const std::exception &) {
                }
                add(more);
            }
    if (codec == "avs")
        add(avsSeeds(media));
    if (codec == "jpeg")
        add(jpegSeeds(media));
    if (codec == "h264encode")
        add(h264EncodeSeeds());
    // The decoders of the CnM engine take the same pictures (VP8 decodes on the VCP engine
    // alone, JPEG and the encoder on neither).
    if (codec != "vp8" && codec != "jpeg" && codec != "h264encode") {
        const size_t vcp = seeds.size();
        for (size_t k = 0; k < vcp; ++k) {
            Seed cnm = seeds[k];
            cnm.name += ".cnm";
            cnm.bytes[1] |= kVaFlagCnm;
            seeds.push_back(cnm);
        }
    }
    return seeds;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kqg_va_fuzz_seeds CODEC MEDIA_DIR OUT_DIR\n");
        return 2;
    }
    const std::vector<Seed> seeds = seedsOf(argv[1], argv[2]);
    for (const Seed &seed : seeds) {
        std::ofstream out(std::string(argv[3]) + "/" + seed.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
    }
    std::printf("%zu seeds of %s\n", seeds.size(), argv[1]);
    return seeds.empty() ? 1 : 0;
}
