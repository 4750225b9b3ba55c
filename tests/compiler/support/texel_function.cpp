/*
 * Turns a texture request into four lanes of float bits by plain arithmetic, so evaluators can be
 * compared without any image data. A caller binds descriptions, has queryOf decode an operation
 * and its operands into a query, and passes that to texel, which sums a base value with weighted
 * coordinates, offsets, level and sample index. Both steps look up the same binding, because it
 * decides which operands are coordinates and which of them count. The size queries use the same
 * descriptions but only the resource or view number, never texel values.
 */
#include "compiler/support/texel_function.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace kqgtest {

namespace {

// The level a lane without neighbours has when the request gives none.
constexpr float kImplicitLevel = 0.25f;
constexpr float kFixedPointOne = 256.0f;
constexpr int32_t kLowestLevel = -4096, kHighestLevel = 4095;

float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t asBits(float value) { return std::bit_cast<uint32_t>(value); }

// A level in 5.8 fixed point: nearest, ties to even; NaN 0; saturating.
int32_t fixedLevel(float level) {
    // Tested first because a NaN would pass through the clamp, and converting it to an integer is
    // undefined.
    if (std::isnan(level)) {
        return 0;
    }
    // Under the default rounding mode 0.5/256 becomes 0 and 1.5/256 becomes 2.
    const double scaled = std::nearbyint(static_cast<double>(level) * kFixedPointOne);
    // The clamp precedes the cast so that huge or infinite levels land on an end of the range
    // instead of overflowing the integer.
    return static_cast<int32_t>(std::clamp(scaled, static_cast<double>(kLowestLevel), static_cast<double>(kHighestLevel)));
}

// The weight of coordinate k in lane j: ±1/8 to ±1, never 0, so that every coordinate a
// texture uses shows in every lane.
float coordinateWeight(uint32_t resource, uint32_t sampler, uint32_t j, uint32_t k) {
    // For resource 0, sampler 0 and lane 0, coordinate 0 gives h = 0 and weight 1/8; coordinate 1
    // gives h = 11, magnitude 4/8 and an even sign sum, so +0.5.
    const uint32_t h = resource * 5 + sampler * 3 + j * 7 + k * 11;
    const float magnitude = static_cast<float>(h % 8 + 1) / 8.0f;
    return (h / 8 + j + k) % 2 != 0 ? -magnitude : magnitude;
}

// Lies between 1/16 and 1, so a texel at the origin is still told apart by lane.
float baseValue(uint32_t resource, uint32_t sampler, uint32_t j) {
    return static_cast<float>((resource * 3 + sampler * 5 + j) % 16 + 1) / 16.0f;
}

float levelWeight(uint32_t j) { return static_cast<float>(j + 1) / 8.0f; }
float sampleWeight(uint32_t j) { return static_cast<float>(j + 3) / 16.0f; }
// Within one lane the weights for u, v and w differ (1/32, 3/32 and 5/32 in lane 0), so unequal
// offsets given in the wrong order change the sum.
float offsetWeight(uint32_t j, uint32_t k) { return static_cast<float>((j + 2 * k) % 5 + 1) / 32.0f; }

// The largest magnitude of the derivatives the texture uses.
float gradientLevel(const TexelQuery& query, uint32_t spatial) {
    // The magnitude is the level itself, with no logarithm: a largest derivative of 0.5 gives
    // level 0.5. A NaN component loses every comparison and is ignored.
    float level = 0;
    for (uint32_t k = 0; k < std::min(query.gradientCount, spatial); ++k) {
        level = std::max({level, std::fabs(asFloat(query.ddx[k])), std::fabs(asFloat(query.ddy[k]))});
    }
    return level;
}

float levelOf(const TexelQuery& query, uint32_t spatial) {
    switch (query.request) {
    case TexelRequest::SampleBias: return kImplicitLevel + asFloat(query.level);
    case TexelRequest::SampleLevel: return asFloat(query.level);
    case TexelRequest::SampleGradient: return gradientLevel(query, spatial);
    // A load's level is integer bits, whereas the other cases reinterpret the same field as a
    // float.
    case TexelRequest::Load: return static_cast<float>(static_cast<int32_t>(query.level));
    default: return kImplicitLevel;
    }
}

// A buffer word: a multiple of 1/16 in [-2, 2) by the resource and the word's index.
uint32_t bufferWord(uint32_t resource, uint32_t word) {
    // Word 0 of resource 0 is -2 and word 1 is -25/16. As 7 is odd, any 64 consecutive words of a
    // resource differ.
    return asBits(static_cast<float>(static_cast<int32_t>((word * 7 + resource * 13) % 64) - 32) / 16.0f);
}

// Sign-extends from bit 12: 0x1FFF becomes -1 and 0x1000 becomes -4096. Higher bits are not masked
// off, so the field must hold 13 bits at most.
uint32_t signedImmediate13(uint32_t field) {
    return static_cast<uint32_t>((field & 0x1000) != 0 ? static_cast<int32_t>(field) - 0x2000 : static_cast<int32_t>(field));
}

// Masks its argument, so a shifted immediate can be passed whole: 7 stays 7, 8 becomes -8 and 15
// becomes -1.
int32_t signedNibble(uint32_t bits) { return (bits & 8) != 0 ? static_cast<int32_t>(bits & 15) - 16 : static_cast<int32_t>(bits & 7); }

// EU sample opcodes (low byte).
enum SampleOp : uint32_t {
    kSamp = 0x00, kSampB = 0x04, kSampL = 0x08, kSampG = 0x0C, kSampLd = 0x10, kSampC = 0x14, kSampCLz = 0x18,
    kSampLd2dms = 0x24, kSamp2C = 0x2C, kSampLImm = 0x30, kSampLdImm = 0x34, kSampLd2dmsImm = 0x38, kSampLds = 0x3C,
};

// The sizes of a resource or view numbered n: small, different for each n and each
// dimension, so that a size read from the wrong place or channel shows.
ResourceSizes sizesOf(const BoundTexture& bound, uint32_t n, bool view) {
    ResourceSizes r;
    if (bound.buffer) {
        r.spatial = 1;
        // Raw is tested before the stride. For n = 2 the size is 48 bytes raw, 7 structures or 11
        // typed elements.
        r.sizes[0] = bound.raw ? 4 * (10 + n) : bound.stride != 0 ? 5 + n : 9 + n;
        return r;
    }
    // A cube takes a three-component direction, but its faces have only width and height.
    r.spatial = bound.cube ? 2 : bound.coordinates - (bound.array ? 1 : 0);
    const uint32_t spatialSizes[3] = {40 + 8 * n, 24 + 4 * n, 12 + n};
    for (uint32_t k = 0; k < r.spatial; ++k) {
        r.sizes[k] = spatialSizes[k];
    }
    if (bound.array) {
        // The array size follows the spatial sizes, so an array may have at most two spatial
        // dimensions here.
        r.sizes[r.spatial] = 2 + n % 5;
    }
    r.levels = bound.multisampled || view ? 1 : 2 + n % 3;
    r.samples = bound.multisampled ? 4 : 1;
    return r;
}

}  // namespace

ResourceSizes TextureModel::resourceSizes(uint32_t resource) const { return sizesOf(texture(resource), resource, false); }

ResourceSizes TextureModel::viewSizes(uint32_t uav) const {
    // A view that was not bound counts as a plain two-dimensional texture, as an unbound resource
    // does.
    const auto found = views_.find(uav);
    return sizesOf(found == views_.end() ? BoundTexture{} : found->second, uav, true);
}

ResourceSizes TextureModel::rasterizerSizes() {
    ResourceSizes r;
    r.samples = 4;
    return r;
}

std::array<float, 2> TextureModel::samplePosition(uint32_t samples, uint32_t i) {
    // The four-sample pattern in sixteenths of a pixel; one sample sits at the centre.
    constexpr int kFour[4][2] = {{-2, -6}, {6, -2}, {-6, 2}, {2, 6}};
    if (samples != 4 || i >= 4) {
        return {0.0f, 0.0f};
    }
    return {static_cast<float>(kFour[i][0]) / 16.0f, static_cast<float>(kFour[i][1]) / 16.0f};
}

BoundTexture TextureModel::texture(uint32_t resource) const {
    const auto found = bound_.find(resource);
    return found == bound_.end() ? BoundTexture{} : found->second;
}

TexelLanes TextureModel::texel(const TexelQuery& query) const {
    const BoundTexture bound = texture(query.resource);
    const uint32_t r = query.resource;
    if (query.request == TexelRequest::BufferWords) {
        // Without both a stride and a second coordinate, the first coordinate is already the byte
        // address. With stride 16, index 2 and offset 4 the address is 36, which gives words 9 to
        // 12.
        const bool structured = bound.stride != 0 && query.coordinateCount >= 2;
        const uint32_t address =
            structured ? query.coordinates[0] * bound.stride + query.coordinates[1] : query.coordinates[0];
        return {bufferWord(r, address / 4), bufferWord(r, address / 4 + 1), bufferWord(r, address / 4 + 2),
                bufferWord(r, address / 4 + 3)};
    }
    const bool load = query.request == TexelRequest::Load;
    // Loads use no sampler, so its number is forced to 0 and cannot alter the weights.
    const uint32_t s = load ? 0 : query.sampler;
    const uint32_t used = std::min(query.coordinateCount, bound.coordinates);
    // Counts a cube's direction as three, unlike sizesOf, which reports two sizes for it.
    const uint32_t spatial = bound.array ? bound.coordinates - 1 : bound.coordinates;
    const bool levelZero = query.request == TexelRequest::SampleCompareLevelZero;
    // Load levels pass through the same clamp, so level 16 and anything above it become 4095/256.
    const float level = levelZero ? 0.0f : static_cast<float>(fixedLevel(levelOf(query, spatial))) / kFixedPointOne;
    std::array<float, 4> u{};
    for (uint32_t k = 0; k < used; ++k) {
        u[k] = load ? static_cast<float>(static_cast<int32_t>(query.coordinates[k])) : asFloat(query.coordinates[k]);
    }
    if (bound.cube && !load) {
        // Direction (2, -4, 1) becomes (0.5, -1, 0.25). A zero direction stays as it is, which
        // avoids dividing by zero, and a cube array's index in u[3] is not scaled.
        const float major = std::max({std::fabs(u[0]), std::fabs(u[1]), std::fabs(u[2])});
        for (uint32_t k = 0; k < 3 && major > 0; ++k) {
            u[k] /= major;
        }
    }
    TexelLanes lanes{};
    for (uint32_t j = 0; j < 4; ++j) {
        // Sampling an unbound resource 0 with sampler 0 at (0.5, 0.25) gives lane 0 the sum 1/16 +
        // 0.5/8 + 0.25/2 + 0.25/8 = 0.28125. The array index is weighted like any coordinate, but
        // takes no offset.
        float value = baseValue(r, s, j);
        for (uint32_t k = 0; k < used; ++k) {
            value += coordinateWeight(r, s, j, k) * u[k];
        }
        for (uint32_t k = 0; k < std::min(spatial, 3u); ++k) {
            value += offsetWeight(j, k) * static_cast<float>(query.offsets[k]);
        }
        lanes[j] = asBits(value + levelWeight(j) * level + sampleWeight(j) * static_cast<float>(query.sample));
    }
    if (query.request == TexelRequest::SampleCompare || levelZero) {
        // Reads lane 0 before all lanes are overwritten. A NaN on either side fails the comparison
        // and gives 0.
        const uint32_t passed = asFloat(query.reference) <= asFloat(lanes[0]) ? asBits(1.0f) : 0;
        lanes = {passed, passed, passed, passed};
    }
    return lanes;
}

// The opcode first fixes the request and how many leading operands are coordinates; the shared
// code after the switch then checks the counts and distributes the operands.
std::optional<TexelQuery> TextureModel::queryOf(uint32_t opcodeLow, uint32_t resource, uint32_t sampler,
                                                const std::vector<uint32_t>& operands, uint32_t immediate,
                                                std::string* pWhy) const {
    const BoundTexture bound = texture(resource);
    const auto n = static_cast<uint32_t>(operands.size());
    TexelQuery query;
    query.resource = resource;
    query.sampler = sampler;
    uint32_t coordinates = n;
    switch (opcodeLow) {
    case kSamp:
    case kSamp2C: query.request = TexelRequest::Sample; break;
    case kSampB:
    case kSampL:
        query.request = opcodeLow == kSampB ? TexelRequest::SampleBias : TexelRequest::SampleLevel;
        coordinates = n - 1;
        break;
    case kSampLImm:
        query.request = TexelRequest::SampleLevel;
        // Stored as float bits because levelOf reads it that way: 0x180 becomes 1.5 and 0x1F00
        // becomes -1.
        query.level = asBits(static_cast<float>(static_cast<int32_t>(signedImmediate13(immediate))) / kFixedPointOne);
        break;
    case kSampG: {
        query.request = TexelRequest::SampleGradient;
        // Operands are c coordinates plus two derivatives per spatial dimension. Without an array
        // index n = 3c; with one n = 3c - 2, so a 2D array's 7 operands give 3 coordinates and 2
        // gradients.
        coordinates = bound.array ? (n + 2) / 3 : n / 3;
        query.gradientCount = bound.array ? coordinates - 1 : coordinates;
        break;
    }
    case kSampLd:
        query.request = TexelRequest::Load;
        // A buffer has no level operand, so all its operands are coordinates.
        coordinates = !bound.buffer ? n - 1 : n;
        break;
    case kSampLdImm:
        // The level in the immediate field.
        query.request = TexelRequest::Load;
        query.level = immediate & 0x1FFF;
        break;
    case kSampC:
    case kSampCLz:
        query.request = opcodeLow == kSampC ? TexelRequest::SampleCompare : TexelRequest::SampleCompareLevelZero;
        coordinates = n - 1;
        break;
    case kSampLd2dms:
        // The sample index after the coordinates; the level is 0.
        query.request = TexelRequest::Load;
        coordinates = n - 1;
        query.sample = operands[n - 1];
        break;
    case kSampLd2dmsImm:
        // The sample index in the immediate field's first four bits.
        query.request = TexelRequest::Load;
        query.sample = immediate & 0xF;
        break;
    case kSampLds: query.request = TexelRequest::BufferWords; break;
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "sample operation 0x%x", 0xF00 | opcodeLow);
        *pWhy = text;
        return std::nullopt;
    }
    }
    // Must precede the copies below, since a query holds four coordinates and the derivatives are
    // read from behind them.
    if (n == 0 || coordinates > 4 || coordinates + 2 * query.gradientCount > n) {
        *pWhy = "a sample with " + std::to_string(n) + " operands";
        return std::nullopt;
    }
    // In these three operations the immediate already carries a level or sample index. Elsewhere
    // 0x0F1 means offsets u = 1, v = -1, w = 0.
    if (opcodeLow != kSampLImm && opcodeLow != kSampLdImm && opcodeLow != kSampLd2dmsImm) {
        for (uint32_t k = 0; k < 3; ++k) {
            query.offsets[k] = signedNibble(immediate >> (4 * k));
        }
    }
    query.coordinateCount = coordinates;
    std::copy_n(operands.begin(), coordinates, query.coordinates.begin());
    const uint32_t extra = coordinates;
    for (uint32_t k = 0; k < query.gradientCount; ++k) {
        query.ddx[k] = operands[extra + k];
        // All x derivatives come before all y derivatives.
        query.ddy[k] = operands[extra + query.gradientCount + k];
    }
    // The operand after the coordinates is a compare's reference, otherwise a bias or level.
    // Gradients and the sample index were handled above.
    if (coordinates < n && query.request != TexelRequest::SampleGradient && opcodeLow != kSampLd2dms) {
        const bool compare = query.request == TexelRequest::SampleCompare || query.request == TexelRequest::SampleCompareLevelZero;
        (compare ? query.reference : query.level) = operands[extra];
    }
    return query;
}

}  // namespace kqgtest
