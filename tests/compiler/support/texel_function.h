// The textures every test-side evaluator samples: one texel function, fixed here, that the
// HIR evaluator, the MIR interpreter and the EU evaluator all call, so that a sample gives
// the same texel wherever it runs when the request reaching the sampler is the same.
//
// A texel is a function of the resource and sampler numbers, the coordinates the bound
// texture uses and the level of detail; weights are small multiples of 1/8, so that texels
// of coordinates that are multiples of 1/16 are exact. The level is the sampler's own: one
// lane has no neighbours, so an implicit level is a constant; a bias adds to it; an explicit
// level stands as given; gradients give the largest of their components' magnitudes. Every
// level is taken in the sampler's 5.8 fixed point (-16 to 4095/256, ties to even).
// Coordinates beyond those the texture uses, and derivatives and texel offsets beyond its
// spatial ones, are ignored. Loads take integer coordinates and an integer level, and no sampler;
// a multisampled load a sample index, whose sample differs from the others. Compares
// give 1 in every lane where the reference is at most the texel's first lane, else 0. Raw
// and structured buffer reads give words that depend on the resource and the word's byte
// address only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kqgtest {

// What a bound texture uses: its coordinates (the array index counted), whether one of them
// is an array index (the last), whether it is a buffer, the stride of a structured buffer,
// whether it is a cube, whose first three coordinates are a direction: only the
// direction counts, so they are divided by their largest magnitude first; and, for the
// resource queries, whether it is multisampled or a raw buffer.
struct BoundTexture {
    uint32_t coordinates = 2;
    bool array = false;
    bool buffer = false;
    uint32_t stride = 0;
    bool cube = false;
    bool multisampled = false;
    bool raw = false;
};

// What the resource queries report of a resource, fixed here from its number and what it
// is: its level-0 sizes in the order resinfo gives them (width; height, or a 1D array's
// size; depth, or a 2D or cube array's size; 0 where it has none), how many of them are
// spatial (they halve from level to level, down to 1), its mip levels (0 for a buffer) and
// its samples. A buffer's size is its element count: bytes of a raw buffer, structures of a
// structured one, elements of a typed one.
struct ResourceSizes {
    std::array<uint32_t, 3> sizes{};
    uint32_t spatial = 0;
    uint32_t levels = 0;
    uint32_t samples = 1;
};

using TexelLanes = std::array<uint32_t, 4>;

enum class TexelRequest {
    Sample,          // the implicit level
    SampleBias,      // the implicit level plus a bias
    SampleLevel,     // an explicit level
    SampleGradient,  // the level from gradients
    SampleCompare,   // the implicit level; compared with a reference
    SampleCompareLevelZero,
    Load,            // integer coordinates and level
    BufferWords,     // raw (byte address) or structured (index, byte offset) words
};

// One request as it reaches the sampler. Counts say how many of each the request carries;
// the texel uses no more than the texture does.
struct TexelQuery {
    TexelRequest request = TexelRequest::Sample;
    uint32_t resource = 0;
    uint32_t sampler = 0;
    std::array<uint32_t, 4> coordinates{};
    uint32_t coordinateCount = 0;
    uint32_t level = 0;  // bias, level (float bits) or load level (integer)
    uint32_t sample = 0;  // a multisampled load's sample index
    std::array<uint32_t, 4> ddx{}, ddy{};
    uint32_t gradientCount = 0;
    uint32_t reference = 0;
    std::array<int32_t, 3> offsets{};  // immediate texel offsets u, v, w
};

class TextureModel {
public:
    // Textures not bound here are two-dimensional.
    void bind(uint32_t resource, BoundTexture texture) { bound_[resource] = texture; }
    BoundTexture texture(uint32_t resource) const;

    TexelLanes texel(const TexelQuery& query) const;

    // The queries' view: resources (t#) as bound above, unordered-access views (u#) bound
    // beside them, and the rasterizer, whose pixels have four samples.
    void bindView(uint32_t uav, BoundTexture view) { views_[uav] = view; }
    ResourceSizes resourceSizes(uint32_t resource) const;
    ResourceSizes viewSizes(uint32_t uav) const;
    static ResourceSizes rasterizerSizes();
    // Sample i's position in a pixel of `samples` samples, in pixels from its centre: the
    // standard patterns of one and four samples; (0, 0) past the last sample.
    static std::array<float, 2> samplePosition(uint32_t samples, uint32_t i);

    // The request a SAMP-family operation hands to the sampler: its EU opcode (the low byte
    // of 0x0F00 to 0x0FFF), resource and sampler, its operands in order (the coordinates,
    // then what the operation adds) and its 13-bit immediate field: the level in 5.8 fixed
    // point of SAMP_L_IMM, the level of SAMP_LD_IMM, the sample of SAMP_LD2DMS_IMM, else
    // the texel offsets u, v, w in four bits each. Empty, with *pWhy set, for an operation
    // not modelled.
    std::optional<TexelQuery> queryOf(uint32_t opcodeLow, uint32_t resource, uint32_t sampler,
                                      const std::vector<uint32_t>& operands, uint32_t immediate,
                                      std::string* pWhy) const;

private:
    std::map<uint32_t, BoundTexture> bound_;
    std::map<uint32_t, BoundTexture> views_;
};

}  // namespace kqgtest
