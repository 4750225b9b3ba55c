// The input of the VA-API picture fuzz targets (va_picture_fuzzer.cpp describes it) and
// the codecs they cover; read by the targets, written by the seed tool.
#pragma once

#include <va/va.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kqgfuzz {

enum class VaCodecId { Mpeg2, Mpeg4, H264, Vc1, Vp8, Avs, Jpeg, H264Encode };

struct VaProfileChoice {
    VAProfile profile;
    VAEntrypoint entrypoint;
};

struct VaCodec {
    const char *name;
    const VaProfileChoice *choices;
    uint32_t choiceCount;
};

// The driver's own profile numbers and H.264 Baseline, which current headers do not name.
constexpr VAProfile kVaProfileH264Baseline = static_cast<VAProfile>(5);
constexpr VAProfile kVaProfileVp8 = static_cast<VAProfile>(16);
constexpr VAProfile kVaProfileAvs = static_cast<VAProfile>(29);

constexpr VaProfileChoice kMpeg2Choices[] = {{VAProfileMPEG2Simple, VAEntrypointVLD},
                                             {VAProfileMPEG2Main, VAEntrypointVLD},
                                             {VAProfileMPEG2Main, VAEntrypointMoComp}};
constexpr VaProfileChoice kMpeg4Choices[] = {{VAProfileMPEG4Simple, VAEntrypointVLD},
                                             {VAProfileMPEG4AdvancedSimple, VAEntrypointVLD},
                                             {VAProfileMPEG4Main, VAEntrypointVLD}};
constexpr VaProfileChoice kH264Choices[] = {{kVaProfileH264Baseline, VAEntrypointVLD},
                                            {VAProfileH264Main, VAEntrypointVLD},
                                            {VAProfileH264High, VAEntrypointVLD}};
constexpr VaProfileChoice kVc1Choices[] = {{VAProfileVC1Simple, VAEntrypointVLD},
                                           {VAProfileVC1Main, VAEntrypointVLD},
                                           {VAProfileVC1Advanced, VAEntrypointVLD}};
constexpr VaProfileChoice kVp8Choices[] = {{kVaProfileVp8, VAEntrypointVLD}};
constexpr VaProfileChoice kAvsChoices[] = {{kVaProfileAvs, VAEntrypointVLD}};
constexpr VaProfileChoice kJpegChoices[] = {{VAProfileJPEGBaseline, VAEntrypointVLD}};
constexpr VaProfileChoice kH264EncodeChoices[] = {{kVaProfileH264Baseline, VAEntrypointEncSlice},
                                                  {VAProfileH264Main, VAEntrypointEncSlice},
                                                  {VAProfileH264High, VAEntrypointEncSlice}};

// In the order of VaCodecId.
constexpr VaCodec kVaCodecs[] = {
    {"mpeg2", kMpeg2Choices, 3}, {"mpeg4", kMpeg4Choices, 3}, {"h264", kH264Choices, 3},
    {"vc1", kVc1Choices, 3},     {"vp8", kVp8Choices, 1},     {"avs", kAvsChoices, 1},
    {"jpeg", kJpegChoices, 1},   {"h264encode", kH264EncodeChoices, 3},
};

// The surfaces of each context, and the size of the coded buffer the harness makes for
// an encode context.
constexpr uint32_t kVaSurfaces = 4;
constexpr uint32_t kVaCodedBufferBytes = 4096;

constexpr uint8_t kVaFlagCnm = 1;
constexpr uint8_t kVaFlagOneByOne = 2;
constexpr uint8_t kVaFlagNoBegin = 4;
constexpr uint8_t kVaFlagMapCoded = 8;
constexpr uint16_t kVaElementsUnchanged = 0xffff;
constexpr uint32_t kVaMaxRecords = 64;
constexpr uint32_t kVaMaxFixUps = 16;

struct VaHeader {
    uint8_t variant = 0;
    uint8_t flags = 0;
    uint16_t width = 0, height = 0;
    uint8_t target = 0;
};

enum VaFixUpKind : uint8_t { kVaSurfaceId = 0, kVaBufferId = 1, kVaCodedId = 2 };

struct VaFixUp {
    uint16_t offset;
    uint8_t kind;
    uint8_t index;
};

struct VaRecord {
    uint8_t type = 0;
    uint16_t elements = 1;
    uint32_t elementSize = 0;
    uint16_t elementsAfter = kVaElementsUnchanged;
    std::vector<VaFixUp> fixUps;
    std::vector<uint8_t> data;
};

// False for an input too short for what it announces.
bool ReadVaInput(const uint8_t *data, size_t size, VaHeader *header, std::vector<VaRecord> *records);
std::vector<uint8_t> WriteVaInput(const VaHeader &header, const std::vector<VaRecord> &records);

// A record of `count` elements of `elementSize` bytes, filled from `bytes`.
VaRecord VaBuffer(VABufferType type, const void *bytes, uint32_t elementSize, uint16_t count = 1);

}  // namespace kqgfuzz
