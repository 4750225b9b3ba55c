#include "decode/tiled_conversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC 12's AVX-512 intrinsics take their unused sources from a variable set to itself,
// which its own uninitialised-use check reports where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define KQG_CONVERSION_AVX2 1
// Each AVX2 function carries the target of its own: the library runs on any x86-64, and
// the AVX2 kernels only where the processor has them (no FMA: each product rounds alone,
// as in the formula).
#define AVX2 [[gnu::target("avx2")]]
#define AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline
// The AVX-512 kernels likewise (byte permutes across a register, masks of 16-bit
// compares).
#define AVX512_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi"
#define AVX512 [[gnu::target(AVX512_TARGET)]]
#define AVX512_INLINE [[gnu::target(AVX512_TARGET), gnu::always_inline]] inline
#endif

#include "core/rm_tile_copy_exc.h"
#include "decode/tiled_surface.h"

namespace {

uint8_t clampTruncate(double value)
{
    return value > 255.0 ? 255 : value < 0.0 ? 0 : static_cast<uint8_t>(value);
}

uint8_t clampTruncate(float value)
{
    return value > 255.0f ? 255 : value < 0.0f ? 0 : static_cast<uint8_t>(value);
}

}  // namespace

uint32_t limitedRangeXrgb(const YCbCr &s)
{
    const double luma = 1.164 * (s.y - 16);
    const double cb = s.cb - 128.0, cr = s.cr - 128.0;
    const uint32_t r = clampTruncate(luma + 1.596 * cr);
    const uint32_t g = clampTruncate(luma - 0.813 * cr - 0.391 * cb);
    const uint32_t b = clampTruncate(luma + 2.018 * cb);
    return r << 16 | g << 8 | b;
}

void fullRangeBgra(const YCbCr &s, uint8_t *pixel)
{
    const float luma = s.y, cb = s.cb, cr = s.cr;
    pixel[0] = clampTruncate(luma + 1.772f * cb - 226.816f);
    pixel[1] = clampTruncate(luma - 0.34414f * cb - 0.71414f * cr + 135.45984f);
    pixel[2] = clampTruncate(luma + 1.402f * cr - 179.456f);
    pixel[3] = 255;
}

namespace {

constexpr uint32_t kStripRows = 16;  // a group row of a byte tile

uint32_t roundUp(uint32_t value, uint32_t step)
{
    return (value + step - 1) / step * step;
}

// The tables of a tiled picture of width x height elements of 2^f bytes, `rows` rows of it
// (NV12's chroma lies below its luma); false for a picture smaller than a tile. Each thread
// keeps the tables it built last for each element size: a video's pictures are alike, and
// building the tables costs a 1080p picture's conversion about a tenth of its work.
bool tilesOf(TileTable &table, const uint8_t *base, uint32_t width, uint32_t height,
             uint32_t rows, uint32_t f)
{
    const uint32_t tileWidth = 1u << ((15 - f) >> 1), tileHeight = 1u << ((14 - f) >> 1);
    if (f > 4 || width < tileWidth || height < tileHeight)
        return false;
    struct Kept {
        uint32_t width = 0, height = 0, rows = 0;
        TileTable table;
    };
    thread_local Kept kept[5];
    Kept &last = kept[f];
    if (last.width == width && last.height == height && last.rows == rows) {
        table = last.table;
        table.rebase(const_cast<uint8_t *>(base));
        return true;
    }
    if (!table.build(const_cast<uint8_t *>(base), 1u << f, tileWidth, tileHeight,
                     roundUp(width, tileWidth), roundUp(rows, tileHeight), [=](uint32_t x, uint32_t y) {
                         return GetAddrOffsetInBytes(x, y, 0, width, height, 1, f, 0, 0);
                     }))
        return false;
    last = {width, height, rows, table};
    return true;
}

// The chroma row of picture row y, and the rows of the chroma below the luma.
uint32_t chromaRow(uint32_t height, uint32_t y)
{
    return height + y / 2;
}

uint32_t nv12Rows(uint32_t height)
{
    return height + (height + 1) / 2;
}

// The sample of pixel x of a chroma row as it came out of the tiles: each run of 16 bytes
// holds the 8 Cb and then the 8 Cr samples of 16 pixels.
uint32_t cbColumn(uint32_t x)
{
    return (x & ~15u) | ((x >> 1) & 7);
}

// The chroma rows of a tiled NV12 picture a strip of 16 luma rows uses, out of the tiles
// by whole group rows where they lie in one (so whole groups move, each once).
class ChromaRows {
public:
    ChromaRows(const TileTable &tiles, uint32_t columns)
        : tiles_(tiles), columns_(columns), rows_(size_t{columns} * kStripRows)
    {
    }

    // Rows [first, first + count), `columns` bytes each.
    const uint8_t *take(uint32_t first, uint32_t count)
    {
        const uint32_t top = first / kStripRows * kStripRows;
        if (top != (first + count - 1) / kStripRows * kStripRows) {
            copyFromTiles(tiles_, {0, first, columns_, first + count}, {rows_.data(), columns_});
            top_ = kNone;
            return rows_.data();
        }
        if (top != top_)
            copyFromTiles(tiles_, {0, top, columns_, top + kStripRows}, {rows_.data(), columns_});
        top_ = top;
        return &rows_[size_t{first - top} * columns_];
    }

private:
    static constexpr uint32_t kNone = ~0u;
    const TileTable &tiles_;
    uint32_t columns_, top_ = kNone;
    std::vector<uint8_t> rows_;
};

// A tiled NV12 picture's rows 16 at a time: the luma rows and the chroma rows they use,
// `columns` bytes each (the width rounded up to whole chroma runs), by whole groups.
class Nv12Strips {
public:
    Nv12Strips(const TileTable &tiles, uint32_t width, uint32_t height)
        : tiles_(tiles), height_(height), columns_(roundUp(width, 16)),
          luma_(size_t{columns_} * kStripRows), chromaRows_(tiles, columns_)
    {
    }

    uint32_t columns() const { return columns_; }
    // Takes the strip of rows from y0 (a multiple of 16) on; its number of rows.
    uint32_t take(uint32_t y0)
    {
        y0_ = y0;
        const uint32_t rows = std::min(kStripRows, height_ - y0);
        copyFromTiles(tiles_, {0, y0, columns_, y0 + kStripRows}, {luma_.data(), columns_});
        const uint32_t first = chromaRow(height_, y0);
        chroma_ = chromaRows_.take(first, chromaRow(height_, y0 + rows - 1) + 1 - first);
        return rows;
    }
    const uint8_t *luma(uint32_t y) const { return &luma_[size_t{y - y0_} * columns_]; }
    const uint8_t *chroma(uint32_t y) const { return chroma_ + size_t{y / 2 - y0_ / 2} * columns_; }

private:
    const TileTable &tiles_;
    uint32_t height_, columns_, y0_ = 0;
    std::vector<uint8_t> luma_;
    ChromaRows chromaRows_;
    const uint8_t *chroma_ = nullptr;
};

// The parts the chroma samples of one chroma row give each channel, one entry per pair of
// pixels.
struct ChromaParts {
    std::vector<int16_t> r, g, b;
};

#if defined(__SSE2__)
__m128i load(const void *at)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(at));
}

void store(void *at, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i *>(at), v);
}

// A store into rows of pixels: through the caches, or past them (`Streamed`: `at` aligned).
template <bool Streamed>
inline __attribute__((always_inline)) void storeRow(void *at, __m128i v)
{
    if constexpr (Streamed)
        _mm_stream_si128(static_cast<__m128i *>(at), v);
    else
        store(at, v);
}

// 16 pixels of bytes B, G, R and the fourth byte into 64 bytes.
template <bool Streamed>
inline __attribute__((always_inline)) void storePixels(uint8_t *out, __m128i b, __m128i g, __m128i r,
                                                       __m128i fourth)
{
    const __m128i bgLow = _mm_unpacklo_epi8(b, g), bgHigh = _mm_unpackhi_epi8(b, g);
    const __m128i raLow = _mm_unpacklo_epi8(r, fourth), raHigh = _mm_unpackhi_epi8(r, fourth);
    storeRow<Streamed>(out, _mm_unpacklo_epi16(bgLow, raLow));
    storeRow<Streamed>(out + 16, _mm_unpackhi_epi16(bgLow, raLow));
    storeRow<Streamed>(out + 32, _mm_unpacklo_epi16(bgHigh, raHigh));
    storeRow<Streamed>(out + 48, _mm_unpackhi_epi16(bgHigh, raHigh));
}
#endif

// ---------------------------------------------------------------------------------------
// Full range in single precision: each channel is the luma plus the whole part of the part
// the chroma gives, clamped. Over every luma and chroma value that is what the formula gives
// (a neutral Cr makes R's part exactly 0), but for one case: B's part is exactly 0 at a
// neutral Cb (128), the only Cb whose whole part is 0 (127 gives -2, 129 gives 1), and
// there the formula's sum rounds down from luma kNeutralBlueDown on, giving one less than
// the luma. The pixel kernels take that one off where B's quad parts are both 0.
constexpr uint8_t kNeutralBlueDown = 30;

float redPart(float cr) { return 1.402f * cr - 179.456f; }
float greenPart(float cb, float cr) { return 135.45984f - 0.34414f * cb - 0.71414f * cr; }
float bluePart(float cb) { return 1.772f * cb - 226.816f; }

// The whole part of k.
int16_t wholePart(float k)
{
    return static_cast<int16_t>(std::floor(k));
}

#if defined(KQG_CONVERSION_AVX2)
// Pairs [pair, columns / 2) one by one: the row's end the registers leave.
void fullRangeChromaFrom(uint32_t pair, const uint8_t *chroma, uint32_t columns, ChromaParts &out)
{
    for (; pair < columns / 2; ++pair) {
        const uint32_t at = cbColumn(2 * pair);
        const float cb = chroma[at], cr = chroma[at | 8];
        out.r[pair] = wholePart(redPart(cr));
        out.g[pair] = wholePart(greenPart(cb, cr));
        out.b[pair] = wholePart(bluePart(cb));
    }
}

// The whole part of each of 8 values.
AVX2_INLINE __m256i wholeAvx2(__m256 k)
{
    return _mm256_cvttps_epi32(_mm256_floor_ps(k));
}

// The whole parts of 16 values (two runs: 8 of the first run, 8 of the second, 4 to a
// lane, as runSamples lays them) into `out`.
AVX2_INLINE void wholePartsAvx2(const __m256 (&k)[2], int16_t *out)
{
    // Within each lane: samples 0-3 then 4-7 of its run, so the packs keep the pairs' order.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_packs_epi32(wholeAvx2(k[0]), wholeAvx2(k[1])));
}

// The R, G and B parts of N vectors of Cb and Cr samples.
template <int N>
AVX2_INLINE void channelPartsAvx2(const __m256 (&cb)[N], const __m256 (&cr)[N], __m256 (&r)[N], __m256 (&g)[N],
                                  __m256 (&b)[N])
{
#pragma GCC unroll 4
    for (int h = 0; h < N; ++h) {
        r[h] = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(1.402f), cr[h]), _mm256_set1_ps(179.456f));
        g[h] = _mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(135.45984f), _mm256_mul_ps(_mm256_set1_ps(0.34414f), cb[h])),
                             _mm256_mul_ps(_mm256_set1_ps(0.71414f), cr[h]));
        b[h] = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(1.772f), cb[h]), _mm256_set1_ps(226.816f));
    }
}

// Pairs [pair, columns / 2), 16 at a time while they last.
AVX2 void avx2FullRangeChromaFrom(uint32_t pair, const uint8_t *chroma, uint32_t columns, ChromaParts &out)
{
    const __m256i zero = _mm256_setzero_si256();
    for (; pair + 16 <= columns / 2; pair += 16) {
        // Two runs, one a lane: Cb and Cr of 8 pixel pairs each.
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chroma + 2 * pair));
        const __m256i cb16 = _mm256_unpacklo_epi8(v, zero), cr16 = _mm256_unpackhi_epi8(v, zero);
        const __m256 cb[2] = {_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(cb16, zero)),
                              _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(cb16, zero))};
        const __m256 cr[2] = {_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(cr16, zero)),
                              _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(cr16, zero))};
        __m256 r[2], g[2], b[2];
        channelPartsAvx2(cb, cr, r, g, b);
        wholePartsAvx2(r, &out.r[pair]);
        wholePartsAvx2(g, &out.g[pair]);
        wholePartsAvx2(b, &out.b[pair]);
    }
    fullRangeChromaFrom(pair, chroma, columns, out);
}

// c v, rounded alone: plain products the compiler could fuse with the sums after them,
// which the AVX-512 set carries.
AVX512_INLINE __m512 productAvx512(float c, __m512 v)
{
    return _mm512_mul_round_ps(_mm512_set1_ps(c), v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
#endif

// The pixels of 32-bit groups straight from the luma groups of the NV12 tiles. A luma group
// (16 x 16 bytes) holds, in 64-byte quarters, the luma of the four 8 x 8 pixel groups of 32
// bits it covers; in a quarter each 4 bytes are the 2 x 2 pixels one chroma sample covers,
// in the order the 32-bit group keeps them in its 16-byte blocks. So a pixel group is its
// luma quarter byte by byte, each channel the luma plus (or minus) its quad's part with
// saturation, the 16-byte blocks put in the pixel group's order.

// Where quad j of a luma quarter lies in a pixel group, in 16-byte blocks.
struct QuadPlaces {
    uint8_t block[16];
};

constexpr QuadPlaces quadPlaces()
{
    QuadPlaces places{};
    for (uint32_t b = 0; b < 4; ++b)
        for (uint32_t a = 0; a < 4; ++a) {
            const uint32_t luma = 16 * blockIndex(1, a / 2, b / 2) + inBlock(1, 2 * a % 4, 2 * b % 4);
            places.block[luma / 4] = static_cast<uint8_t>(blockIndex(4, a, b));
        }
    return places;
}

constexpr QuadPlaces kQuadPlaces = quadPlaces();

// The four pixels of a quad lie in luma order as the 32-bit blocks keep them.
static_assert(inBlock(1, 1, 0) == inBlock(4, 1, 0) && inBlock(1, 0, 1) == inBlock(4, 0, 1) &&
              inBlock(1, 1, 1) == inBlock(4, 1, 1) && groupShape(4).blockWidth == 2 &&
              groupShape(4).width == 8 && groupShape(1).width == 16);

// The parts of a pixel group's 16 quads, B, G and R in turn, each as the part where
// positive and its negation where negative (parts lie within -227 .. 225, so either is a
// byte and the other 0): 6 planes, `stride` bytes apart, of 16 bytes a pixel group, in quad
// order. (The SSE2 set keeps its quads' chroma pairs there instead: see quadPairs.)
constexpr uint32_t kQuadPlanes = 6;

struct QuadParts {
    uint8_t *at;  // the first pixel group's in the first plane
    size_t stride;

    // Channel k's positive parts (sign 0) or negated negative ones (sign 1) of pixel group
    // `group`.
    uint8_t *plane(int k, int sign, uint32_t group) const { return at + (2 * k + sign) * stride + 16 * group; }
};

// The quad of a pixel group that chroma sample a of its chroma row b (both 0 .. 3) gives.
constexpr uint32_t quadOf(uint32_t a, uint32_t b)
{
    return (a & 1) | (b & 1) << 1 | (a & 2) << 1 | (b & 2) << 2;
}

// The chroma sample a of chroma row b that gives a pixel group's quad: quadOf's inverse.
struct QuadSample {
    uint32_t a, b;
};

constexpr QuadSample sampleOfQuad(uint32_t quad)
{
    return {(quad & 1) | (quad >> 1 & 2), (quad >> 1 & 1) | (quad >> 2 & 2)};
}

static_assert(quadOf(sampleOfQuad(13).a, sampleOfQuad(13).b) == 13);

// How many runs ahead the tiled parts fetch their chroma: the tile groups of a row of runs
// lie apart, where the processor's own fetching does not follow.
constexpr uint32_t kRunsAhead = 16;

#if defined(KQG_CONVERSION_AVX2)
// The chroma parts' channels in the quad parts' order.
constexpr std::vector<int16_t> ChromaParts::*kQuadChannels[3] = {&ChromaParts::b, &ChromaParts::g, &ChromaParts::r};

// The quad parts of pixel groups [group, groups) of a group row of pixels from its 4 chroma
// rows' parts (the AVX-512 set's row ends).
void sse2QuadParts(const ChromaParts *rows, uint32_t group, uint32_t groups, QuadParts out)
{
    const auto &channels = kQuadChannels;
    const __m128i zero = _mm_setzero_si128();
    for (; group + 2 <= groups; group += 2)
        for (int k = 0; k < 3; ++k) {
            __m128i p[4];
            for (int b = 0; b < 4; ++b)
                p[b] = load(&(rows[b].*channels[k])[4 * group]);
            // Rows b and b + 1 in turn, two samples each: quads 0-7, then 8-15.
            const __m128i halves[2][2] = {{_mm_unpacklo_epi32(p[0], p[1]), _mm_unpacklo_epi32(p[2], p[3])},
                                          {_mm_unpackhi_epi32(p[0], p[1]), _mm_unpackhi_epi32(p[2], p[3])}};
            for (int g = 0; g < 2; ++g) {
                const __m128i *h = halves[g];
                store(out.plane(k, 0, group + g), _mm_packus_epi16(h[0], h[1]));
                store(out.plane(k, 1, group + g), _mm_packus_epi16(_mm_sub_epi16(zero, h[0]), _mm_sub_epi16(zero, h[1])));
            }
        }
    for (; group < groups; ++group)
        for (int k = 0; k < 3; ++k)
            for (uint32_t b = 0; b < 4; ++b)
                for (uint32_t a = 0; a < 4; ++a) {
                    const int part = (rows[b].*channels[k])[4 * group + a];
                    const uint32_t quad = quadOf(a, b);
                    out.plane(k, 0, group)[quad] = static_cast<uint8_t>(std::max(part, 0));
                    out.plane(k, 1, group)[quad] = static_cast<uint8_t>(std::max(-part, 0));
                }
}
#endif

// The SSE2 and AVX2 sets' quad parts are the chroma pairs themselves: a pixel group's 16
// quads' Cb and Cr samples as words Cb << 8 | Cr in quad order, quads 0-7 in the first plane
// and 8-15 in the second. Their pixel groups look each quad's parts up (quadPatterns): the
// parts then cost no products a group, and without byte shuffles (SSE2) expanding six part
// planes to the pixels and interleaving the channels cost more than the look-ups.
uint8_t *quadPairs(QuadParts out, uint32_t group, uint32_t half)
{
    return out.plane(0, half, group);
}

// Pair i of the 8 pairs at `pairs`, Cb << 8 | Cr, as the index of its pattern (quadPatterns).
// Read from memory, where the pairs lie already: taking it out of a register costs two
// operations, the load one, and the pixel groups were bound by their operations (tiled
// XRGB by the SSE2 kernels 0.51 -> 0.57 x memcpy).
inline uint16_t pairOf(const uint8_t *pairs, uint32_t i)
{
    uint16_t pair;
    std::memcpy(&pair, pairs + 2 * i, sizeof pair);
    return pair;
}

// The SSE2 and AVX2 sets' quad parts of a group row's `groups` pixel groups (see quadPairs)
// from its 4 chroma rows (`columns` bytes each, one after another).
void sse2GroupRowPairs(const uint8_t *chroma, uint32_t columns, uint32_t groups, ChromaParts *, QuadParts out)
{
    uint32_t group = 0;
#if defined(__SSE2__)
    // Two groups (a run of each row, see cbColumn) a step: each row's 8 pairs as words, then
    // rows b and b + 1 in turn, two pairs each (quadOf's order), the run's first half for
    // `group` and its second for group + 1.
    for (; group + 2 <= groups; group += 2) {
        __m128i words[4];
        for (uint32_t b = 0; b < 4; ++b) {
            const __m128i run = load(chroma + size_t{b} * columns + 8 * group);
            words[b] = _mm_unpacklo_epi8(_mm_srli_si128(run, 8), run);
        }
        for (uint32_t half = 0; half < 2; ++half) {
            store(quadPairs(out, group, half), _mm_unpacklo_epi32(words[2 * half], words[2 * half + 1]));
            store(quadPairs(out, group + 1, half), _mm_unpackhi_epi32(words[2 * half], words[2 * half + 1]));
        }
    }
#endif
    for (; group < groups; ++group)
        for (uint32_t quad = 0; quad < 16; ++quad) {
            const auto [a, b] = sampleOfQuad(quad);
            const uint8_t *const cb = chroma + size_t{b} * columns + cbColumn(8 * group + 2 * a);
            uint8_t *const pair = quadPairs(out, group, quad / 8) + 2 * (quad % 8);
            pair[0] = cb[8];
            pair[1] = cb[0];
        }
}

// The parts every (Cb, Cr) pair adds to its quad's pixels, at Cb << 8 | Cr, laid out as the
// pixels' bytes: B's, G's and R's whole parts where positive and 255 (the fourth byte's),
// then their negations where negative and 0.
const uint64_t *quadPatterns()
{
    static const std::vector<uint64_t> patterns = [] {
        // Channel k's whole part where it lies in the pattern.
        const auto channel = [](int part, int k) {
            return uint64_t(std::max(part, 0)) << 8 * k | uint64_t(std::max(-part, 0)) << (32 + 8 * k);
        };
        std::array<uint64_t, 256> red{};
        for (uint32_t cr = 0; cr < 256; ++cr)
            red[cr] = channel(wholePart(redPart(static_cast<float>(cr))), 2);
        std::vector<uint64_t> all(size_t{1} << 16);
        for (uint32_t cb = 0; cb < 256; ++cb) {
            const float b = static_cast<float>(cb);
            const uint64_t blue = uint64_t{255} << 24 | channel(wholePart(bluePart(b)), 0);
            for (uint32_t cr = 0; cr < 256; ++cr)
                all[cb << 8 | cr] = blue | red[cr] | channel(wholePart(greenPart(b, static_cast<float>(cr))), 1);
        }
        return all;
    }();
    return patterns.data();
}

#if defined(__SSE2__)
// B's negative parts of 4 pixels (the first byte of each) of luma `y` whose positive ones are
// `plus`, with a neutral Cb's one less from luma kNeutralBlueDown on: at least 1 less the
// positive part there. That is 1 only where both parts are 0; a positive part takes it to 0,
// and a negative part is never 1 (B's whole part is never -1), so it outweighs it. The other
// bytes stay.
inline __attribute__((always_inline)) __m128i blueMinusSse2(__m128i y, __m128i plus, __m128i minus)
{
    const __m128i down = _mm_min_epu8(_mm_subs_epu8(y, _mm_set1_epi8(kNeutralBlueDown - 1)), _mm_set1_epi32(1));
    return _mm_max_epu8(minus, _mm_subs_epu8(down, plus));
}

// Quad Q of a pixel group (its lumas each four times, its pair among `pairs`, quads 0-7 or
// 8-15): the lumas plus the quad's positive parts, less its negative ones, each with
// saturation, into the quad's block. `neutralBlue`: some quad of the group has a neutral Cb
// (elsewhere blueMinusSse2 changes nothing).
template <int Q, bool neutralBlue>
inline __attribute__((always_inline)) void quadBlock(uint8_t *out, __m128i fourTimes, const uint8_t *pairs,
                                                     const uint64_t *patterns)
{
    const __m128i pattern = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(patterns + pairOf(pairs, Q % 8)));
    const __m128i plus = _mm_shuffle_epi32(pattern, 0x00);
    __m128i minus = _mm_shuffle_epi32(pattern, 0x55);
    if (neutralBlue)
        minus = blueMinusSse2(fourTimes, plus, minus);
    store(out + 16 * kQuadPlaces.block[Q], _mm_subs_epu8(_mm_adds_epu8(fourTimes, plus), minus));
}

// Quads 4C .. 4C + 3 of a pixel group (16 luma bytes), each luma four times (its pixel's
// four bytes).
template <int C, bool neutralBlue>
inline __attribute__((always_inline)) void pixelQuads(uint8_t *out, const uint8_t *luma, const uint8_t *pairs,
                                                      const uint64_t *patterns)
{
    const __m128i y = load(luma + 16 * C);
    const __m128i low = _mm_unpacklo_epi8(y, y), high = _mm_unpackhi_epi8(y, y);
    quadBlock<4 * C, neutralBlue>(out, _mm_unpacklo_epi16(low, low), pairs, patterns);
    quadBlock<4 * C + 1, neutralBlue>(out, _mm_unpackhi_epi16(low, low), pairs, patterns);
    quadBlock<4 * C + 2, neutralBlue>(out, _mm_unpacklo_epi16(high, high), pairs, patterns);
    quadBlock<4 * C + 3, neutralBlue>(out, _mm_unpackhi_epi16(high, high), pairs, patterns);
}

template <bool neutralBlue>
inline __attribute__((always_inline)) void pixelQuarters(uint8_t *out, const uint8_t *luma,
                                                         const uint8_t *const (&pairs)[2], const uint64_t *patterns)
{
    pixelQuads<0, neutralBlue>(out, luma, pairs[0], patterns);
    pixelQuads<1, neutralBlue>(out, luma, pairs[0], patterns);
    pixelQuads<2, neutralBlue>(out, luma, pairs[1], patterns);
    pixelQuads<3, neutralBlue>(out, luma, pairs[1], patterns);
}

// Whether some quad of a pixel group has a neutral Cb, from its 16 pairs (bytes 2 q + 1: the
// Cbs).
inline __attribute__((always_inline)) bool someNeutralBlue(const __m128i (&pairs)[2])
{
    const __m128i neutral = _mm_set1_epi8(static_cast<char>(128));
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(pairs[0], neutral), _mm_cmpeq_epi8(pairs[1], neutral))) &
           0xaaaa;
}
#endif

// One pixel group from its luma quarter and its quads' pairs (planes `stride` bytes apart).
void pixelGroup(uint8_t *out, const uint8_t *luma, const uint8_t *parts, size_t stride, const uint64_t *patterns)
{
#if defined(__SSE2__)
    const uint8_t *const pairs[2] = {parts, parts + stride};
    if (someNeutralBlue({load(pairs[0]), load(pairs[1])}))
        pixelQuarters<true>(out, luma, pairs, patterns);
    else
        pixelQuarters<false>(out, luma, pairs, patterns);
#else
    for (uint32_t quad = 0; quad < 16; ++quad) {
        const uint8_t *const pair = parts + (quad / 8) * stride + 2 * (quad % 8);
        const uint64_t pattern = patterns[pair[1] << 8 | pair[0]];
        for (uint32_t i = 0; i < 4; ++i) {
            uint8_t *pixel = out + 16 * kQuadPlaces.block[quad] + 4 * i;
            const uint8_t y = luma[4 * quad + i];
            for (int k = 0; k < 4; ++k) {
                const uint8_t plus = static_cast<uint8_t>(pattern >> 8 * k);
                uint8_t minus = static_cast<uint8_t>(pattern >> (32 + 8 * k));
                if (k == 0 && y >= kNeutralBlueDown && plus == 0 && minus == 0)
                    minus = 1;
                pixel[k] = static_cast<uint8_t>(std::clamp(y + plus - minus, 0, 255));
            }
        }
    }
#endif
}

// Where a pixel group and what it is made of lie: its pixels, its luma quarter and its quad
// parts, as offsets from the starts of the pixels, of the NV12 picture and of the quad parts.
struct GroupPlace {
    uint32_t out, luma, parts;
};

// Pixel groups: group i at out + places[i].out, its luma quarter at luma + places[i].luma, its
// quad parts at parts + places[i].parts in planes `partsStride` bytes apart.
struct PixelGroups {
    uint8_t *out;
    const uint8_t *luma, *parts;
    size_t partsStride;
    const GroupPlace *places;
    uint32_t count;
};

#if defined(__SSE2__)
// The `bytes` bytes `ahead` bytes after `at` into the cache before the stores into them
// come (an address only: it may lie past the memory). The stores of the vector kernels
// outrun the fetching of the lines they write; asked for early, the lines are there.
template <uintptr_t bytes>
[[gnu::always_inline]] inline void prefetchAhead(const void *at, uintptr_t ahead = 0)
{
    for (uintptr_t line = 0; line < bytes; line += 64)
        _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(at) + ahead + line), _MM_HINT_T0);
}

// How far ahead the groups fetch their pixel groups' lines and their luma.
constexpr uint32_t kGroupsAhead = 16;

// Group i + kGroupsAhead's pixels and luma, if there is one.
[[gnu::always_inline]] inline void prefetchGroupAhead(const PixelGroups &groups, uint32_t i)
{
    if (i + kGroupsAhead < groups.count) {
        const GroupPlace &ahead = groups.places[i + kGroupsAhead];
        prefetchAhead<256>(groups.out + ahead.out);
        prefetchAhead<64>(groups.luma + ahead.luma);
    }
}

// As the AVX-512 tiled parts (see avx512TiledGroupRowParts), a run a step, the SSE2 and AVX2
// sets' quad parts (see quadPairs): each pixel group's Cb samples at +0 or +16 (in quad
// order), its Cr samples 64 bytes on.
void sse2TiledGroupRowParts(const uint8_t *src, const uint32_t *runs, uint32_t groups, QuadParts out)
{
    for (uint32_t group = 0; group < groups; group += 2) {
        prefetchAhead<128>(src + runs[group / 2 + 2 * kRunsAhead]);
        const uint8_t *const run = src + runs[group / 2];
        for (uint32_t h = 0; h < 2; ++h) {
            const __m128i cb = load(run + 16 * h), cr = load(run + 64 + 16 * h);
            store(quadPairs(out, group + h, 0), _mm_unpacklo_epi8(cr, cb));
            store(quadPairs(out, group + h, 1), _mm_unpackhi_epi8(cr, cb));
        }
    }
}
#endif

void sse2PixelGroups(const PixelGroups &groups)
{
    // Named once: the stores may alias anything, so fields read in the loop are read again
    // after each group.
    const PixelGroups named = groups;
    const uint64_t *const patterns = quadPatterns();
    for (uint32_t i = 0; i < named.count; ++i) {
#if defined(__SSE2__)
        prefetchGroupAhead(named, i);
#endif
        const GroupPlace place = named.places[i];
        pixelGroup(named.out + place.out, named.luma + place.luma, named.parts + place.parts, named.partsStride,
                   patterns);
    }
}

#if defined(KQG_CONVERSION_AVX2)
// Two quads per 32-byte store: for every even j, quads j and j + 1 lie side by side.
constexpr bool evenQuadsBesideTheNext()
{
    for (uint32_t j = 0; j < 16; j += 2)
        if (kQuadPlaces.block[j + 1] != kQuadPlaces.block[j] + 1)
            return false;
    return true;
}

static_assert(evenQuadsBesideTheNext());

// The 8 bytes at `at` in each quarter of a register.
AVX2_INLINE __m256i eachQuarterAvx2(const void *at)
{
    int64_t bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return _mm256_set1_epi64x(bytes);
}

// Quads Q and Q + 1 of a pixel group (`pairs`: those of its quads 0-7 or 8-15, see
// quadPairs), quad Q in the low lane and Q + 1 in the high one: each luma four times (the
// two quads' 8 lumas in each quarter, `fourTimes` picking the first four into the low lane
// and the others into the high one) plus the quad's positive parts, less its negative ones,
// each with saturation, into the quads' two blocks. The pattern of each quad (quadPatterns)
// in its lane gives both parts; B's negative parts with a neutral Cb's one less, as
// blueMinusSse2.
template <int Q, bool neutralBlue>
AVX2_INLINE void quadPairAvx2(uint8_t *out, const uint8_t *luma, const uint8_t *pairs, const uint64_t *patterns,
                              __m256i fourTimes)
{
    const __m256i y = _mm256_shuffle_epi8(eachQuarterAvx2(luma + 4 * Q), fourTimes);
    const __m256i pattern = _mm256_blend_epi32(eachQuarterAvx2(patterns + pairOf(pairs, Q % 8)),
                                               eachQuarterAvx2(patterns + pairOf(pairs, Q % 8 + 1)), 0xf0);
    const __m256i plus = _mm256_shuffle_epi32(pattern, 0x00);
    __m256i minus = _mm256_shuffle_epi32(pattern, 0x55);
    if (neutralBlue) {
        const __m256i down = _mm256_min_epu8(_mm256_subs_epu8(y, _mm256_set1_epi8(kNeutralBlueDown - 1)),
                                             _mm256_set1_epi32(1));
        minus = _mm256_max_epu8(minus, _mm256_subs_epu8(down, plus));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16 * kQuadPlaces.block[Q]),
                        _mm256_subs_epu8(_mm256_adds_epu8(y, plus), minus));
}

// Quads 8H .. 8H + 7 of a pixel group.
template <int H, bool neutralBlue>
AVX2_INLINE void pixelQuadsAvx2(uint8_t *out, const uint8_t *luma, const uint8_t *pairs, const uint64_t *patterns,
                                __m256i fourTimes)
{
    quadPairAvx2<8 * H, neutralBlue>(out, luma, pairs, patterns, fourTimes);
    quadPairAvx2<8 * H + 2, neutralBlue>(out, luma, pairs, patterns, fourTimes);
    quadPairAvx2<8 * H + 4, neutralBlue>(out, luma, pairs, patterns, fourTimes);
    quadPairAvx2<8 * H + 6, neutralBlue>(out, luma, pairs, patterns, fourTimes);
}

// As the SSE2 groups, two quads a register.
AVX2 void avx2PixelGroups(const PixelGroups &groups)
{
    // Named once, as in sse2PixelGroups.
    const PixelGroups named = groups;
    const uint64_t *const patterns = quadPatterns();
    const __m256i fourTimes = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5,
                                               6, 6, 6, 6, 7, 7, 7, 7);
    for (uint32_t i = 0; i < named.count; ++i) {
        prefetchGroupAhead(named, i);
        const GroupPlace place = named.places[i];
        uint8_t *const out = named.out + place.out;
        const uint8_t *const luma = named.luma + place.luma, *const parts = named.parts + place.parts;
        const uint8_t *const second = parts + named.partsStride;
        if (someNeutralBlue({load(parts), load(second)})) {
            pixelQuadsAvx2<0, true>(out, luma, parts, patterns, fourTimes);
            pixelQuadsAvx2<1, true>(out, luma, second, patterns, fourTimes);
        } else {
            pixelQuadsAvx2<0, false>(out, luma, parts, patterns, fourTimes);
            pixelQuadsAvx2<1, false>(out, luma, second, patterns, fourTimes);
        }
    }
}

// The order a pixel group's luma takes in a register so that the unpacks into pixels give
// its 16-byte blocks in place: they put bytes 16 l + 4 j .. 16 l + 4 j + 3 into lane l of
// the j-th 64 bytes, which is block 4 j + l. For each byte, the luma byte and its quad.
struct GroupOrder {
    uint8_t luma[64], quad[64];
};

constexpr GroupOrder groupOrder()
{
    GroupOrder order{};
    for (uint32_t quad = 0; quad < 16; ++quad) {
        const uint32_t block = kQuadPlaces.block[quad], at = 16 * (block % 4) + 4 * (block / 4);
        for (uint32_t t = 0; t < 4; ++t) {
            order.luma[at + t] = static_cast<uint8_t>(4 * quad + t);
            order.quad[at + t] = static_cast<uint8_t>(quad);
        }
    }
    return order;
}

constexpr GroupOrder kGroupOrder = groupOrder();

AVX512_INLINE __m512i load512(const void *at)
{
    return _mm512_loadu_si512(at);
}

// A channel of a pixel group: the luma plus the part, less the negative part, each with
// saturation; the parts (16 bytes, one a quad; the negative ones `stride` bytes on) picked
// for each byte by `quads`. B's negative parts with a neutral Cb's one less, as
// blueMinusSse2: where the luma reaches kNeutralBlueDown, at least 1 less the positive part.
template <bool blue>
AVX512_INLINE __m512i channelAvx512(__m512i y, const uint8_t *parts, size_t stride, __m512i quads)
{
    const __m512i plus = _mm512_shuffle_epi8(
        _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(parts))), quads);
    __m512i minus = _mm512_shuffle_epi8(
        _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(parts + stride))), quads);
    if (blue)
        minus = _mm512_mask_max_epu8(minus, _mm512_cmpge_epu8_mask(y, _mm512_set1_epi8(kNeutralBlueDown)), minus,
                                     _mm512_subs_epu8(_mm512_set1_epi8(1), plus));
    return _mm512_subs_epu8(_mm512_adds_epu8(y, plus), minus);
}

// As storeRow, 64 bytes.
template <bool Streamed>
AVX512_INLINE void storeRowAvx512(uint8_t *at, __m512i v)
{
    if constexpr (Streamed)
        _mm512_stream_si512(reinterpret_cast<__m512i *>(at), v);
    else
        _mm512_storeu_si512(at, v);
}

// 64 pixels of bytes B, G, R and the fourth byte into 256 bytes: lane l of the j-th 64
// bytes from bytes 16 l + 4 j .. 16 l + 4 j + 3; through the caches, or past them
// (`Streamed`: `out` aligned).
template <bool Streamed = false>
AVX512_INLINE void storePixelsAvx512(uint8_t *out, __m512i b, __m512i g, __m512i r, __m512i fourth)
{
    const __m512i bgLow = _mm512_unpacklo_epi8(b, g), bgHigh = _mm512_unpackhi_epi8(b, g);
    const __m512i raLow = _mm512_unpacklo_epi8(r, fourth), raHigh = _mm512_unpackhi_epi8(r, fourth);
    storeRowAvx512<Streamed>(out, _mm512_unpacklo_epi16(bgLow, raLow));
    storeRowAvx512<Streamed>(out + 64, _mm512_unpackhi_epi16(bgLow, raLow));
    storeRowAvx512<Streamed>(out + 128, _mm512_unpacklo_epi16(bgHigh, raHigh));
    storeRowAvx512<Streamed>(out + 192, _mm512_unpackhi_epi16(bgHigh, raHigh));
}

// A whole pixel group in one register a channel, its quads' parts picked from their planes.
AVX512 void avx512PixelGroups(const PixelGroups &groups)
{
    const __m512i lumaOrder = load512(kGroupOrder.luma), quads = load512(kGroupOrder.quad);
    const __m512i opaque = _mm512_set1_epi8(static_cast<char>(0xff));
    const size_t stride = groups.partsStride;
    for (uint32_t i = 0; i < groups.count; ++i) {
        prefetchGroupAhead(groups, i);
        const GroupPlace &place = groups.places[i];
        const uint8_t *const parts = groups.parts + place.parts;
        const __m512i y = _mm512_permutexvar_epi8(lumaOrder, load512(groups.luma + place.luma));
        storePixelsAvx512(groups.out + place.out, channelAvx512<true>(y, parts, stride, quads),
                          channelAvx512<false>(y, parts + 2 * stride, stride, quads),
                          channelAvx512<false>(y, parts + 4 * stride, stride, quads), opaque);
    }
}

// The bytes of four pixel groups' chroma samples in quad order (group h's quad q at byte
// 16 h + q) among the 32 bytes (two runs) of each of their 4 chroma rows, rows 0 and 1 in
// one register and rows 2 and 3 in the other: the Cb samples; the Cr ones lie 8 bytes on.
struct QuadSamples {
    uint8_t cb[64];
};

constexpr QuadSamples quadSamples()
{
    QuadSamples order{};
    for (uint32_t h = 0; h < 4; ++h)
        for (uint32_t quad = 0; quad < 16; ++quad) {
            const auto [a, b] = sampleOfQuad(quad);
            order.cb[16 * h + quad] = static_cast<uint8_t>(32 * b + 16 * (h / 2) + 4 * (h % 2) + a);
        }
    return order;
}

constexpr QuadSamples kQuadSamples = quadSamples();

// 64 bytes as floats: vector 2 i + j holds each lane's bytes 8 i + 4 j .. 8 i + 4 j + 3.
AVX512_INLINE void floatsAvx512(__m512i bytes, __m512 (&out)[4])
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i words[2] = {_mm512_unpacklo_epi8(bytes, zero), _mm512_unpackhi_epi8(bytes, zero)};
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
        out[2 * i] = _mm512_cvtepi32_ps(_mm512_unpacklo_epi16(words[i], zero));
        out[2 * i + 1] = _mm512_cvtepi32_ps(_mm512_unpackhi_epi16(words[i], zero));
    }
}

// One channel's quad parts of four groups (one a lane) from their values in floatsAvx512's
// order: the whole parts, positive ones at `plus` and negated negative ones at `minus`.
AVX512_INLINE void quadPartsAvx512(const __m512 (&k)[4], uint8_t *plus, uint8_t *minus)
{
    __m512i whole[4];
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v)
        whole[v] = _mm512_cvt_roundps_epi32(k[v], _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    // Each lane's quads 0-7 and 8-15 as 16-bit values, then its 16 as bytes in order.
    const __m512i low = _mm512_packs_epi32(whole[0], whole[1]), high = _mm512_packs_epi32(whole[2], whole[3]);
    const __m512i zero = _mm512_setzero_si512();
    _mm512_storeu_si512(plus, _mm512_packus_epi16(low, high));
    _mm512_storeu_si512(minus, _mm512_packus_epi16(_mm512_sub_epi16(zero, low), _mm512_sub_epi16(zero, high)));
}

// 32 bytes at `low` and 32 at `high` in one register.
AVX512_INLINE __m512i joinAvx512(const uint8_t *low, const uint8_t *high)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(low))),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(high)), 1);
}

// The quad parts of pixel groups `group` .. `group` + 3 from their Cb and Cr samples in
// quad order (group `group` + h's at bytes 16 h ..).
AVX512_INLINE void fourGroupPartsAvx512(__m512i cbBytes, __m512i crBytes, uint32_t group, QuadParts out)
{
    __m512 cb[4], cr[4], r[4], g[4], b[4];
    floatsAvx512(cbBytes, cb);
    floatsAvx512(crBytes, cr);
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
        r[v] = _mm512_sub_ps(productAvx512(1.402f, cr[v]), _mm512_set1_ps(179.456f));
        g[v] = _mm512_sub_ps(_mm512_sub_ps(_mm512_set1_ps(135.45984f), productAvx512(0.34414f, cb[v])),
                             productAvx512(0.71414f, cr[v]));
        b[v] = _mm512_sub_ps(productAvx512(1.772f, cb[v]), _mm512_set1_ps(226.816f));
    }
    quadPartsAvx512(b, out.plane(0, 0, group), out.plane(0, 1, group));
    quadPartsAvx512(g, out.plane(1, 0, group), out.plane(1, 1, group));
    quadPartsAvx512(r, out.plane(2, 0, group), out.plane(2, 1, group));
}

// Four pixel groups a step straight from their chroma bytes, put in quad order, into the
// parts' planes; the groups past the last four by the AVX2 chroma and the SSE2 quad parts.
AVX512 void avx512GroupRowParts(const uint8_t *chroma, uint32_t columns, uint32_t groups, ChromaParts *rows,
                                QuadParts out)
{
    const __m512i cbOrder = load512(kQuadSamples.cb), crOrder = _mm512_add_epi8(cbOrder, _mm512_set1_epi8(8));
    uint32_t group = 0;
    for (; group + 4 <= groups; group += 4) {
        // The two runs of rows 0 and 1, and of rows 2 and 3.
        const uint8_t *const at = chroma + 8 * group;
        const __m512i rows01 = joinAvx512(at, at + columns);
        const __m512i rows23 = joinAvx512(at + 2 * size_t{columns}, at + 3 * size_t{columns});
        fourGroupPartsAvx512(_mm512_permutex2var_epi8(rows01, cbOrder, rows23),
                             _mm512_permutex2var_epi8(rows01, crOrder, rows23), group, out);
    }
    for (uint32_t b = 0; b < 4; ++b)
        avx2FullRangeChromaFrom(4 * group, chroma + size_t{b} * columns, columns, rows[b]);
    sse2QuadParts(rows, group, groups, out);
}

// As the AVX-512 quad parts, straight from the chroma's tile groups where a group row's 4
// chroma rows make one row of 4 x 4 blocks in them: a run of 16 chroma columns (two pixel
// groups' samples) holds the Cb samples of its two groups in quad order in its first 32
// bytes, and their Cr samples 64 bytes on. Run j at src + runs[j]; the runs of whole fours
// of groups (those past the row's last run repeat it), the planes likewise, and at least
// 2 kRunsAhead runs after the row's.
AVX512 void avx512TiledGroupRowParts(const uint8_t *src, const uint32_t *runs, uint32_t groups, QuadParts out)
{
    for (uint32_t group = 0; group < groups; group += 4) {
        for (uint32_t j = 0; j < 2; ++j) {
            prefetchAhead<64>(src + runs[group / 2 + 2 * kRunsAhead + j]);
            prefetchAhead<64>(src + runs[group / 2 + 2 * kRunsAhead + j] + 64);
        }
        const uint8_t *const low = src + runs[group / 2], *const high = src + runs[group / 2 + 1];
        fourGroupPartsAvx512(joinAvx512(low, high), joinAvx512(low + 64, high + 64), group, out);
    }
}
#endif

// ---------------------------------------------------------------------------------------
// Limited range in double precision: each channel is the whole part of 1.164 (Y - 16) plus
// the chroma's part, in thousandths a whole number: with 1164 Y = 1000 Y + 164 Y and the
// chroma's part K = 1000 q + rem, the channel is Y + q + q(164 Y + rem). Where
// the sum is a whole number of units N, the double rounding of the formula may fall just
// below it and give N - 1; which (luma, chroma) do is known beforehand: for each chroma
// value (a Cr for red, a Cb for blue, a Cb and Cr pair for green) at most one luma value,
// found once by the formula itself. There the rows take K - 1 instead of K: where the sum
// is not whole this changes nothing, and of the at most two lumas that make it whole for a
// chroma value (they lie 250 apart) the clamps take the other one either way.
//
// The SSE2 and AVX2 rows split 1164 Y = 1000 A + a (A = Y plus the whole part of 0.164 Y,
// 0 <= a < 1000) and the chroma's K = 1000 q + r alike: the channel is then
// A + q + (a + r >= 1000), one compare a pixel and channel (see limitedThreshold).

// The floor of K / 1000.
constexpr int32_t floorThousands(int32_t k)
{
    return (k >= 0 ? k : k - 999) / 1000;
}

// K = 1000 q + rem, 0 <= rem < 1000.
void thousandths(int32_t k, int16_t &q, int16_t &rem)
{
    const int32_t whole = floorThousands(k);
    q = static_cast<int16_t>(whole);
    rem = static_cast<int16_t>(k - whole * 1000);
}

struct LimitedChroma {
    // R, G, B by pair of pixels: the chroma's part in thousandths (one less where the
    // formula rounds a sum down) K = 1000 q + r, 0 <= r < 1000, as q and the threshold of
    // r (see limitedThreshold; R's and B's as blockThreshold makes it, plus at most 15).
    std::vector<int16_t> q[3], threshold[3];
};

// The rows (one or two) of a chroma row: each row's pixels at out[i] from its luma at
// luma[i], the chroma row's `columns` bytes at `chroma`, `width` pixels a row. `streamed`:
// the rows start aligned to the kernels' stores, which go past the caches (see
// streamsRows).
struct LimitedRows {
    uint32_t *out[2];
    const uint8_t *luma[2];
    uint32_t count;
    const uint8_t *chroma;
    uint32_t columns, width;
    bool streamed;
};

// Channel k's (R, G, B) coefficients of Cr - 128 and Cb - 128 in thousandths, and the part
// 1164 (Y - 16) = 1164 Y - 18624 adds.
constexpr int32_t kCrCoefficient[3] = {1596, -813, 0}, kCbCoefficient[3] = {0, -391, 2018};
constexpr int32_t kLumaOffset = -18624;

// The chroma's part of channel k in thousandths.
int32_t limitedPart(int k, int32_t cb, int32_t cr)
{
    return kCrCoefficient[k] * cr + kCbCoefficient[k] * cb + kLumaOffset;
}

// The AVX-512 kernels split K = 1000 q + rem with q a little below K / 1000, as
// 16-bit multiplies give it: each coefficient a's share of q is (a / 1000) c + the high
// half of 4 c times shareFactor(a), which lies within (a c / 1000 - 1.004,
// a c / 1000 + 0.004] for -128 <= c < 128. q is the shares less kBelow; then rem, the
// 16-bit difference K - 1000 q, lies in [1368, 3384). Their rows take any split with
// 0 <= rem < 18000 alike (see limitedSumAvx512).
constexpr int32_t kBelow = 20;

constexpr int16_t shareFactor(int32_t a)
{
    const int32_t rest = a % 1000;
    return static_cast<int16_t>((rest * 16384 + (rest < 0 ? -500 : 500)) / 1000);
}

// Whether a c - 1000 share lies in [-4, 1004) for every c (the share as the kernels take it).
constexpr bool shareWithin(int32_t a)
{
    for (int32_t c = -128; c < 128; ++c) {
        const int32_t high = (4 * c * shareFactor(a)) >> 16;  // an arithmetic shift, as the multiply-high
        const int32_t slack = a * c - 1000 * (a / 1000 * c + high);
        if (slack < -4 || slack >= 1004)
            return false;
    }
    return true;
}

static_assert(shareWithin(1596) && shareWithin(-813) && shareWithin(-391) && shareWithin(2018));

// The rows' luma factor: 1000 Y x kFractionFactor = 65536 (164 Y) + 96 Y, so with
// 164 Y = 1000 w + a, Y x kFractionFactor = 65536 w + (65536 a + 96 Y) / 1000, whose low
// half lies below 65536 for Y < 256: the product's high half is w, its low half (the
// fraction) lies in [65.536 a, 65.536 a + 24.48].
constexpr int32_t kFractionFactor = 10748;

// The threshold of a remainder r (0 <= r < 1000) the rows compare the biased fraction
// (less 2^15, as a signed 16-bit value) with: above it exactly where a + r >= 1000. The
// fraction reaches 65.536 (1000 - r) there and stays at most 65.536 (999 - r) + 24.48
// elsewhere; the threshold is about 2^15 - 65.536 r.
constexpr int16_t limitedThreshold(int32_t r)
{
    return static_cast<int16_t>(32766 - 65 * r - ((r * 35200) >> 16));
}

// The same as a multiple of 16 whose low 4 bits may hold anything: a table entry keeps
// other bits there (see sideWord).
constexpr int16_t blockThreshold(int32_t r)
{
    return static_cast<int16_t>((limitedThreshold(r) - 15) & ~15);
}

// Whether threshold(r) plus each of [0, spread) for every remainder r lies between the
// fractions it must part (the fraction above the threshold as it is at least the threshold
// plus 2^15 + 1).
constexpr bool thresholdsWithin(int16_t (*threshold)(int32_t), int32_t spread)
{
    for (int32_t r = 0; r < 1000; ++r)
        for (int32_t low = 0; low < spread; ++low) {
            const int32_t least = threshold(r) + low + 32769;
            if (1000 * least <= 65536 * (999 - r) + 96 * 255 || 1000 * least > 65536 * (1000 - r))
                return false;
        }
    return true;
}

static_assert(thresholdsWithin(limitedThreshold, 1) && thresholdsWithin(blockThreshold, 16));

// R's q (k 0, by c = Cr - 128) and B's (k 2, by c = Cb - 128) are the high half of 256 c times
// kQFactor[k] (as a 16-bit multiply-high takes it) plus kQLeast and a correction of 0 or 1
// that the table entry holds (see sideWord); for G the entry holds q itself.
constexpr int32_t kQFactor[3] = {408, 0, 516};
constexpr int32_t kQLeast = -19;

constexpr int32_t approximateQ(int k, int32_t c)
{
    return (256 * c * kQFactor[k]) >> 16;  // an arithmetic shift, as the multiply-high
}

// Whether q less approximateQ lies in [kQLeast, kQLeast + 1] for channel k's every chroma
// value, with the rounded-down one less or not.
constexpr bool correctionWithin(int k)
{
    for (int32_t c = -128; c < 128; ++c)
        for (int32_t down = 0; down < 2; ++down) {
            const int32_t part = k == 0 ? kCrCoefficient[0] * c : kCbCoefficient[2] * c;
            const int32_t correction = floorThousands(part + kLumaOffset - down) - approximateQ(k, c) - kQLeast;
            if (correction < 0 || correction > 1)
                return false;
        }
    return true;
}

static_assert(correctionWithin(0) && correctionWithin(2));

// What the kernels need of the luma values whose channel falls just below the whole number
// the sum makes: where the formula rounds a channel's sum down, the SSE2 and AVX2 kernels
// take K - 1 (see above), the AVX-512 ones that luma.
struct RoundedDown {
    // For each Cb x 256 + Cr, what a pair needs of the table in one look-up (see pairEntry):
    // each channel's q and threshold.
    uint64_t entries[65536];
    // The rounded-down lumas as bytes, G's by Cb x 256 + Cr, R's by Cr and B's by Cb, as the
    // AVX-512 kernels take them: where there is none, a luma whose channel the clamps take
    // either way (see standInLuma), so that the channel one less there changes nothing.
    uint8_t green[65536], red[256], blue[256];
};

// R's (k 0, by c = Cr - 128) or B's (k 2, by c = Cb - 128) word of the table entries: the
// threshold (as blockThreshold makes it) with the correction of its q (see kQFactor) in the
// low 4 bits. `down`: the channel has a rounded-down luma. R's and B's words depend on one
// chroma value each: made once for each value, not for each pair.
uint64_t sideWord(int k, int32_t c, bool down)
{
    int16_t q = 0, rem = 0;
    thousandths(limitedPart(k, k == 2 ? c : 0, k == 0 ? c : 0) - down, q, rem);
    const int32_t correction = q - approximateQ(k, c) - kQLeast;
    return static_cast<uint16_t>(blockThreshold(rem) | correction);
}

// A pair's table entry, four 16-bit words: G's threshold and q, then R's and B's words (see
// sideWord). `down`: G has a rounded-down luma.
uint64_t pairEntry(uint8_t cbByte, uint8_t crByte, bool down, uint64_t redWord, uint64_t blueWord)
{
    int16_t q = 0, rem = 0;
    thousandths(limitedPart(1, cbByte - 128, crByte - 128) - down, q, rem);
    return uint64_t{static_cast<uint16_t>(limitedThreshold(rem))} | uint64_t{static_cast<uint16_t>(q)} << 16 |
           redWord << 32 | blueWord << 48;
}

// The word of an entry that holds channel k's threshold.
constexpr int kThresholdWord[3] = {2, 0, 3};

int16_t entryWord(uint64_t entry, int i)
{
    return static_cast<int16_t>(entry >> 16 * i);
}

// Channel k's q from a pair's entry and its Cb and Cr less 128.
int16_t entryQ(uint64_t entry, int k, int32_t cb, int32_t cr)
{
    if (k == 1)
        return entryWord(entry, 1);
    const int32_t correction = entryWord(entry, kThresholdWord[k]) & 15;
    return static_cast<int16_t>(approximateQ(k, k == 0 ? cr : cb) + kQLeast + correction);
}

// The luma values y whose 1164 y leaves each remainder modulo 1000 (it repeats every 250
// values of y, so at most two; -1 pads).
using LumaOfRemainder = std::array<std::array<int16_t, 2>, 1000>;

// The luma value for which the formula gives channel k of the sample one less than its
// sum, where the sum is a whole number (-1: none; at most one, as the conversion test
// shows for every chroma value).
int16_t roundedDown(const LumaOfRemainder &lumas, int k, uint8_t cbByte, uint8_t crByte)
{
    const int32_t part = limitedPart(k, cbByte - 128, crByte - 128);
    for (const int16_t y : lumas[static_cast<size_t>(((-part) % 1000 + 1000) % 1000)]) {
        const int32_t sum = 1164 * y + part;
        if (y < 0 || sum < 1000 || sum > 255000)
            continue;  // the clamps take the channel either way
        const uint32_t pixel = limitedRangeXrgb({static_cast<uint8_t>(y), cbByte, crByte});
        if (static_cast<int32_t>((pixel >> (16 - 8 * k)) & 0xff) == sum / 1000 - 1)
            return y;
    }
    return -1;
}

// Channel k's rounded-down luma `down` (-1: none) of a chroma value as a byte. Where there
// is none, a luma at which the channel's sum, the whole part of (1164 Y + K) / 1000, lies
// outside 1 .. 255, so that the clamp takes the sum and the sum less one alike: 0 where
// K < 1000 (the sum at most 0), else 255 (the sum at least 297).
uint8_t standInLuma(int16_t down, int k, uint8_t cbByte, uint8_t crByte)
{
    if (down >= 0)
        return static_cast<uint8_t>(down);
    return limitedPart(k, cbByte - 128, crByte - 128) < 1000 ? 0 : 255;
}

const RoundedDown &roundedDownTable()
{
    static const RoundedDown *const table = [] {
        LumaOfRemainder lumas;
        for (auto &pair : lumas)
            pair = {-1, -1};
        for (int16_t y = 0; y < 256; ++y) {
            auto &pair = lumas[static_cast<size_t>(1164 * y % 1000)];
            pair[pair[0] < 0 ? 0 : 1] = y;
        }
        int16_t red[256], blue[256];
        for (uint32_t v = 0; v < 256; ++v) {
            red[v] = roundedDown(lumas, 0, 128, static_cast<uint8_t>(v));
            blue[v] = roundedDown(lumas, 2, static_cast<uint8_t>(v), 128);
        }
        auto *t = new RoundedDown;
        uint64_t redWord[256], blueWord[256];
        for (uint32_t v = 0; v < 256; ++v) {
            t->red[v] = standInLuma(red[v], 0, 128, static_cast<uint8_t>(v));
            t->blue[v] = standInLuma(blue[v], 2, static_cast<uint8_t>(v), 128);
            redWord[v] = sideWord(0, static_cast<int32_t>(v) - 128, red[v] >= 0);
            blueWord[v] = sideWord(2, static_cast<int32_t>(v) - 128, blue[v] >= 0);
        }
        for (uint32_t v = 0; v < 65536; ++v) {
            const uint8_t cb = static_cast<uint8_t>(v >> 8), cr = static_cast<uint8_t>(v);
            const int16_t green = roundedDown(lumas, 1, cb, cr);
            t->green[v] = standInLuma(green, 1, cb, cr);
            t->entries[v] = pairEntry(cb, cr, green >= 0, redWord[cr], blueWord[cb]);
        }
        return t;
    }();
    return *table;
}

#if defined(__SSE2__)
// A value the compiler takes as unknown: it would make a product by a constant such as 164
// of shifts and additions, five instructions where one multiply does.
inline __attribute__((always_inline)) __m128i hidden(__m128i v)
{
    asm("" : "+x"(v));
    return v;
}

// Channel k's q of 8 pairs from their chroma values less 128 times 256 and the word of
// their entries that holds the correction (see kQFactor).
template <int k>
__m128i entryQSse2(__m128i c256, __m128i word)
{
    const __m128i correction = _mm_and_si128(word, _mm_set1_epi16(15));
    return _mm_add_epi16(_mm_mulhi_epi16(c256, _mm_set1_epi16(kQFactor[k])),
                         _mm_add_epi16(correction, _mm_set1_epi16(kQLeast)));
}

// The entries of pairs a and b (by their indices) into one register, a's in the low half.
__m128i entryPair(const RoundedDown &t, uint16_t a, uint16_t b)
{
    return _mm_set_epi64x(static_cast<long long>(t.entries[b]), static_cast<long long>(t.entries[a]));
}

// Four registers of 8 pairs' entries, register j those of pairs j and j + 4, as the entries'
// four words, each word in its own register in the pairs' order.
void entryWordsSse2(const __m128i (&e)[4], __m128i (&word)[4])
{
    const __m128i a = _mm_unpacklo_epi16(e[0], e[1]), b = _mm_unpackhi_epi16(e[0], e[1]);
    const __m128i c = _mm_unpacklo_epi16(e[2], e[3]), d = _mm_unpackhi_epi16(e[2], e[3]);
    const __m128i low0 = _mm_unpacklo_epi32(a, c), high0 = _mm_unpackhi_epi32(a, c);
    const __m128i low4 = _mm_unpacklo_epi32(b, d), high4 = _mm_unpackhi_epi32(b, d);
    word[0] = _mm_unpacklo_epi64(low0, low4);
    word[1] = _mm_unpackhi_epi64(low0, low4);
    word[2] = _mm_unpacklo_epi64(high0, high4);
    word[3] = _mm_unpackhi_epi64(high0, high4);
}
#endif

// Pairs [pair, columns / 2) one by one: the row's end the registers leave.
void limitedRangeChromaFrom(uint32_t pair, const uint8_t *chroma, uint32_t columns, LimitedChroma &out)
{
    const RoundedDown &t = roundedDownTable();
    for (; pair < columns / 2; ++pair) {
        const uint32_t at = cbColumn(2 * pair);
        const uint64_t entry = t.entries[uint32_t{chroma[at]} << 8 | chroma[at | 8]];
        for (int k = 0; k < 3; ++k) {
            out.q[k][pair] = entryQ(entry, k, chroma[at] - 128, chroma[at | 8] - 128);
            out.threshold[k][pair] = entryWord(entry, kThresholdWord[k]);
        }
    }
}

// The entries' rows are named once, so that each store need not reload them. Each pair's
// table entry gives its q and threshold of each channel (see pairEntry): looked up one by
// one, two pairs' into a register, four registers' words sorted into a register each.
void sse2LimitedRangeChroma(const uint8_t *chroma, uint32_t columns, LimitedChroma &out)
{
    uint32_t pair = 0;
#if defined(__SSE2__)
    const RoundedDown &rounded = roundedDownTable();
    int16_t *const q[3] = {out.q[0].data(), out.q[1].data(), out.q[2].data()};
    int16_t *const threshold[3] = {out.threshold[0].data(), out.threshold[1].data(), out.threshold[2].data()};
    const __m128i zero = _mm_setzero_si128();
    for (; pair + 8 <= columns / 2; pair += 8) {
        const __m128i v = load(chroma + 2 * pair), signedBytes = _mm_xor_si128(v, _mm_set1_epi8(-128));
        alignas(16) uint16_t at[8];
        store(at, _mm_unpacklo_epi8(_mm_srli_si128(v, 8), v));
        const __m128i e[4] = {entryPair(rounded, at[0], at[4]), entryPair(rounded, at[1], at[5]),
                              entryPair(rounded, at[2], at[6]), entryPair(rounded, at[3], at[7])};
        __m128i word[4];
        entryWordsSse2(e, word);
        store(threshold[1] + pair, word[0]);
        store(q[1] + pair, word[1]);
        store(threshold[0] + pair, word[2]);
        store(threshold[2] + pair, word[3]);
        store(q[0] + pair, entryQSse2<0>(_mm_unpackhi_epi8(zero, signedBytes), word[2]));
        store(q[2] + pair, entryQSse2<2>(_mm_unpacklo_epi8(zero, signedBytes), word[3]));
    }
#endif
    limitedRangeChromaFrom(pair, chroma, columns, out);
}

#if defined(KQG_CONVERSION_AVX2)
AVX2_INLINE __m256i hidden(__m256i v)
{
    asm("" : "+x"(v));
    return v;
}

AVX2_INLINE void storeAvx2(int16_t *at, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), v);
}

// As entryQSse2, 16 pairs.
template <int k>
AVX2_INLINE __m256i entryQAvx2(__m256i c256, __m256i word)
{
    const __m256i correction = _mm256_and_si256(word, _mm256_set1_epi16(15));
    return _mm256_add_epi16(_mm256_mulhi_epi16(c256, _mm256_set1_epi16(kQFactor[k])),
                            _mm256_add_epi16(correction, _mm256_set1_epi16(kQLeast)));
}

// The entries of the pairs at[0], at[4] (low half), at[8] and at[12] (high half).
AVX2_INLINE __m256i entriesAvx2(const RoundedDown &t, const uint16_t *at)
{
    return _mm256_setr_m128i(entryPair(t, at[0], at[4]), entryPair(t, at[8], at[12]));
}

// As entryWordsSse2 in each half, 16 pairs: register j holds the entries of pairs j, j + 4,
// j + 8 and j + 12.
AVX2_INLINE void entryWordsAvx2(const __m256i (&e)[4], __m256i (&word)[4])
{
    const __m256i a = _mm256_unpacklo_epi16(e[0], e[1]), b = _mm256_unpackhi_epi16(e[0], e[1]);
    const __m256i c = _mm256_unpacklo_epi16(e[2], e[3]), d = _mm256_unpackhi_epi16(e[2], e[3]);
    const __m256i low0 = _mm256_unpacklo_epi32(a, c), high0 = _mm256_unpackhi_epi32(a, c);
    const __m256i low4 = _mm256_unpacklo_epi32(b, d), high4 = _mm256_unpackhi_epi32(b, d);
    word[0] = _mm256_unpacklo_epi64(low0, low4);
    word[1] = _mm256_unpackhi_epi64(low0, low4);
    word[2] = _mm256_unpacklo_epi64(high0, high4);
    word[3] = _mm256_unpackhi_epi64(high0, high4);
}

// Pairs [pair, columns / 2), 16 at a time while they last. Each pair's table entry gives its
// q and threshold of each channel (see pairEntry): looked up one by one (a gather costs as
// much and stalls the work around it), two pairs' into each half of a register, four
// registers' words sorted into a register each.
AVX2 void avx2LimitedRangeChromaFrom(uint32_t pair, const uint8_t *chroma, uint32_t columns, LimitedChroma &out)
{
    const RoundedDown &rounded = roundedDownTable();
    const __m256i zero = _mm256_setzero_si256();
    for (; pair + 16 <= columns / 2; pair += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chroma + 2 * pair));
        const __m256i signedBytes = _mm256_xor_si256(v, _mm256_set1_epi8(-128));
        alignas(32) uint16_t at[16];
        _mm256_store_si256(reinterpret_cast<__m256i *>(at), _mm256_unpacklo_epi8(_mm256_srli_si256(v, 8), v));
        const __m256i e[4] = {entriesAvx2(rounded, at), entriesAvx2(rounded, at + 1), entriesAvx2(rounded, at + 2),
                              entriesAvx2(rounded, at + 3)};
        __m256i word[4];
        entryWordsAvx2(e, word);
        storeAvx2(&out.threshold[1][pair], word[0]);
        storeAvx2(&out.q[1][pair], word[1]);
        storeAvx2(&out.threshold[0][pair], word[2]);
        storeAvx2(&out.threshold[2][pair], word[3]);
        storeAvx2(&out.q[0][pair], entryQAvx2<0>(_mm256_unpackhi_epi8(zero, signedBytes), word[2]));
        storeAvx2(&out.q[2][pair], entryQAvx2<2>(_mm256_unpacklo_epi8(zero, signedBytes), word[3]));
    }
    limitedRangeChromaFrom(pair, chroma, columns, out);
}

AVX2 void avx2LimitedRangeChroma(const uint8_t *chroma, uint32_t columns, LimitedChroma &out)
{
    avx2LimitedRangeChromaFrom(0, chroma, columns, out);
}

AVX512_INLINE __m512i hidden(__m512i v)
{
    asm("" : "+v"(v));
    return v;
}

// The chroma values of 32 pairs (and 4 times each) as the split of K takes them (see kBelow).
struct ChromaTermsAvx512 {
    __m512i c, c4;
};

template <int32_t a>
AVX512_INLINE void addTermsAvx512(const ChromaTermsAvx512 &t, __m512i &shares, __m512i &products)
{
    if constexpr (a != 0) {
        shares = _mm512_add_epi16(shares, _mm512_mulhi_epi16(t.c4, _mm512_set1_epi16(shareFactor(a))));
        for (int32_t w = 0; w < a / 1000; ++w)
            shares = _mm512_add_epi16(shares, t.c);
        const __m512i factor = hidden(_mm512_set1_epi16(static_cast<int16_t>(a)));
        products = _mm512_add_epi16(products, _mm512_mullo_epi16(t.c, factor));
    }
}

template <int k>
AVX512_INLINE void thousandthsAvx512(const ChromaTermsAvx512 &cb, const ChromaTermsAvx512 &cr, __m512i &q, __m512i &rem)
{
    __m512i shares = _mm512_setzero_si512(), products = _mm512_set1_epi16(kLumaOffset + 1000 * kBelow);
    addTermsAvx512<kCrCoefficient[k]>(cr, shares, products);
    addTermsAvx512<kCbCoefficient[k]>(cb, shares, products);
    q = _mm512_sub_epi16(shares, _mm512_set1_epi16(kBelow));
    rem = _mm512_sub_epi16(products, _mm512_mullo_epi16(shares, hidden(_mm512_set1_epi16(1000))));
}

// Of the pixels on side h (0: left, 1: right) of 32 pairs (four runs of chroma bytes at
// `chroma`, 64 luma bytes at `luma`) that `marks` names by their pair, those whose luma is
// their pair's G rounded-down one, by their pair: one look-up each (a step marks one or
// two).
AVX512_INLINE __mmask32 greenDownPairsAvx512(const RoundedDown &t, const uint8_t *chroma, const uint8_t *luma,
                                             uint32_t h, __mmask32 marks)
{
    __mmask32 down = 0;
    for (uint32_t left = marks; left; left &= left - 1) {
        const uint32_t pair = static_cast<uint32_t>(__builtin_ctz(left)), at = cbColumn(2 * pair);
        if (t.green[uint32_t{chroma[at]} << 8 | chroma[at | 8]] == luma[2 * pair + h])
            down |= 1u << pair;
    }
    return down;
}

// The entries of a table of 256 bytes at 32 16-bit indices below 256, as 16-bit values:
// each 128 entries two registers' worth, picked by the index's high bit.
AVX512_INLINE __m512i lookUp256Avx512(const uint8_t *table, __m512i indices)
{
    constexpr __mmask64 kLowBytes = 0x5555555555555555ull;
    const __m512i low = _mm512_maskz_permutex2var_epi8(kLowBytes, load512(table), indices, load512(table + 64));
    const __m512i high = _mm512_maskz_permutex2var_epi8(kLowBytes, load512(table + 128), indices, load512(table + 192));
    return _mm512_mask_blend_epi16(_mm512_test_epi16_mask(indices, _mm512_set1_epi16(128)), low, high);
}

// A chroma row's entries of 32 pairs (four runs of chroma bytes at `chroma`) into
// registers, in the pairs' order: R, G, B's parts in thousandths and the rounded-down lumas
// of R and B (those of G only where a row needs them).
struct LimitedEntriesAvx512 {
    __m512i q[3], rem[3], redDown, blueDown;
};

AVX512_INLINE LimitedEntriesAvx512 limitedEntriesAvx512(const RoundedDown &rounded, const uint8_t *chroma)
{
    LimitedEntriesAvx512 e;
    const __m512i zero = _mm512_setzero_si512(), bias = _mm512_set1_epi16(128);
    const __m512i v = _mm512_loadu_si512(chroma);
    const __m512i cbByte = _mm512_unpacklo_epi8(v, zero), crByte = _mm512_unpackhi_epi8(v, zero);
    e.redDown = lookUp256Avx512(rounded.red, crByte);
    e.blueDown = lookUp256Avx512(rounded.blue, cbByte);
    const __m512i cb = _mm512_sub_epi16(cbByte, bias), cr = _mm512_sub_epi16(crByte, bias);
    const ChromaTermsAvx512 cbTerms = {cb, _mm512_slli_epi16(cb, 2)}, crTerms = {cr, _mm512_slli_epi16(cr, 2)};
    thousandthsAvx512<0>(cbTerms, crTerms, e.q[0], e.rem[0]);
    thousandthsAvx512<1>(cbTerms, crTerms, e.q[1], e.rem[1]);
    thousandthsAvx512<2>(cbTerms, crTerms, e.q[2], e.rem[2]);
    return e;
}
#endif

// The pixel x of a row by the formula.
uint32_t limitedRangePixel(const uint8_t *luma, const uint8_t *chroma, uint32_t x)
{
    return limitedRangeXrgb({luma[x], chroma[cbColumn(x)], chroma[cbColumn(x) | 8]});
}

#if defined(__SSE2__)
// The luma's share of 8 pixels: A, and the fraction biased for a signed compare (see
// kFractionFactor).
struct LumaShare {
    __m128i whole, fraction;
};

LumaShare lumaShare(__m128i y)
{
    const __m128i factor = hidden(_mm_set1_epi16(kFractionFactor));
    return {_mm_add_epi16(y, _mm_mulhi_epu16(y, factor)),
            _mm_xor_si128(_mm_mullo_epi16(y, factor), _mm_set1_epi16(static_cast<short>(0x8000)))};
}

// A channel of 8 pixels, the left or the right ones of 8 pairs: A + q, one more where the
// fraction lies above the pair's threshold.
__m128i limitedChannel(const LumaShare &l, __m128i q, __m128i threshold)
{
    return _mm_sub_epi16(_mm_add_epi16(l.whole, q), _mm_cmpgt_epi16(l.fraction, threshold));
}

// A channel's 16 pixels as bytes from the 8 pairs' entries at q and threshold: the pairs'
// left pixels (l[0]) and right ones (l[1]) each against the entries as they are, the bytes
// then interleaved.
inline __attribute__((always_inline)) __m128i limitedChannel16(const LumaShare (&l)[2], const int16_t *q,
                                                              const int16_t *threshold)
{
    const __m128i qs = load(q), ts = load(threshold);
    const __m128i sides = _mm_packus_epi16(limitedChannel(l[0], qs, ts), limitedChannel(l[1], qs, ts));
    return _mm_unpacklo_epi8(sides, _mm_srli_si128(sides, 8));
}
#endif

// Pixels [first, width) of a row (first even). The entries' rows are named once, so that
// the stores into the row need not reload them.
template <bool Streamed>
void sse2LimitedRangeRow(uint32_t *out, const uint8_t *luma, const uint8_t *chroma,
                         const LimitedChroma &c, uint32_t first, uint32_t width)
{
    uint32_t x = first;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const int16_t *const q[3] = {c.q[0].data(), c.q[1].data(), c.q[2].data()};
    const int16_t *const threshold[3] = {c.threshold[0].data(), c.threshold[1].data(), c.threshold[2].data()};
    for (; x + 16 <= width; x += 16) {
        const __m128i y = load(luma + x);
        const LumaShare l[2] = {lumaShare(_mm_and_si128(y, _mm_set1_epi16(0xff))), lumaShare(_mm_srli_epi16(y, 8))};
        const uint32_t p = x / 2;
        const __m128i r = limitedChannel16(l, q[0] + p, threshold[0] + p);
        const __m128i g = limitedChannel16(l, q[1] + p, threshold[1] + p);
        const __m128i b = limitedChannel16(l, q[2] + p, threshold[2] + p);
        storePixels<Streamed>(reinterpret_cast<uint8_t *>(out + x), b, g, r, zero);
    }
#endif
    for (; x < width; ++x)
        out[x] = limitedRangePixel(luma, chroma, x);
}

#if defined(KQG_CONVERSION_AVX2)
// The luma's share of 16 pixels, as in the SSE2 row.
struct LumaShareAvx2 {
    __m256i whole, fraction;
};

AVX2_INLINE LumaShareAvx2 lumaShareAvx2(__m256i y)
{
    const __m256i factor = hidden(_mm256_set1_epi16(kFractionFactor));
    return {_mm256_add_epi16(y, _mm256_mulhi_epu16(y, factor)),
            _mm256_xor_si256(_mm256_mullo_epi16(y, factor), _mm256_set1_epi16(static_cast<short>(0x8000)))};
}

// A channel of 16 pixels, the left or the right ones of 16 pairs, as in the SSE2 row.
AVX2_INLINE __m256i limitedChannelAvx2(const LumaShareAvx2 &l, __m256i q, __m256i threshold)
{
    return _mm256_sub_epi16(_mm256_add_epi16(l.whole, q), _mm256_cmpgt_epi16(l.fraction, threshold));
}

AVX2_INLINE __m256i loadAvx2(const int16_t *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

// A channel's 32 pixels as bytes, in order, from the 16 pairs' entries at q and threshold:
// as in the SSE2 row, each lane's 8 left and 8 right pixels interleaved by one shuffle.
AVX2_INLINE __m256i limitedChannel32Avx2(const LumaShareAvx2 (&l)[2], const int16_t *q, const int16_t *threshold)
{
    const __m256i qs = loadAvx2(q), ts = loadAvx2(threshold);
    const __m256i sides = _mm256_packus_epi16(limitedChannelAvx2(l[0], qs, ts), limitedChannelAvx2(l[1], qs, ts));
    const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                                0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    return _mm256_shuffle_epi8(sides, interleave);
}

// As storeRow, 32 bytes.
template <bool Streamed>
AVX2_INLINE void storeRowAvx2(__m256i *at, __m256i v)
{
    if constexpr (Streamed)
        _mm256_stream_si256(at, v);
    else
        _mm256_storeu_si256(at, v);
}

// 32 pixels of bytes B, G, R and 0 (each in order) into 128 bytes.
template <bool Streamed>
AVX2_INLINE void storePixelsAvx2(uint32_t *out, __m256i b, __m256i g, __m256i r)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bgLow = _mm256_unpacklo_epi8(b, g), bgHigh = _mm256_unpackhi_epi8(b, g);
    const __m256i raLow = _mm256_unpacklo_epi8(r, zero), raHigh = _mm256_unpackhi_epi8(r, zero);
    const __m256i p0 = _mm256_unpacklo_epi16(bgLow, raLow), p1 = _mm256_unpackhi_epi16(bgLow, raLow);
    const __m256i p2 = _mm256_unpacklo_epi16(bgHigh, raHigh), p3 = _mm256_unpackhi_epi16(bgHigh, raHigh);
    auto *row = reinterpret_cast<__m256i *>(out);
    storeRowAvx2<Streamed>(row, _mm256_permute2x128_si256(p0, p1, 0x20));
    storeRowAvx2<Streamed>(row + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    storeRowAvx2<Streamed>(row + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    storeRowAvx2<Streamed>(row + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// As the SSE2 row, 32 pixels a step, from pixel `first` (even) on. The entries' rows are
// named once, so that the stores into the row need not reload them.
template <bool Streamed>
AVX2 void avx2LimitedRangeRow(uint32_t *out, const uint8_t *luma, const uint8_t *chroma,
                              const LimitedChroma &c, uint32_t first, uint32_t width)
{
    uint32_t x = first;
    const int16_t *const q[3] = {c.q[0].data(), c.q[1].data(), c.q[2].data()};
    const int16_t *const threshold[3] = {c.threshold[0].data(), c.threshold[1].data(), c.threshold[2].data()};
    for (; x + 32 <= width; x += 32) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(luma + x));
        const LumaShareAvx2 l[2] = {lumaShareAvx2(_mm256_and_si256(y, _mm256_set1_epi16(0xff))),
                                    lumaShareAvx2(_mm256_srli_epi16(y, 8))};
        const uint32_t p = x / 2;
        const __m256i r = limitedChannel32Avx2(l, q[0] + p, threshold[0] + p);
        const __m256i g = limitedChannel32Avx2(l, q[1] + p, threshold[1] + p);
        const __m256i b = limitedChannel32Avx2(l, q[2] + p, threshold[2] + p);
        storePixelsAvx2<Streamed>(out + x, b, g, r);
    }
    sse2LimitedRangeRow<Streamed>(out, luma, chroma, c, x, width);
}

// The luma's share of 32 pixels, as in the SSE2 row.
struct LumaShareAvx512 {
    __m512i y, v;
};

AVX512_INLINE LumaShareAvx512 lumaShareAvx512(__m512i y)
{
    return {y, _mm512_mullo_epi16(y, hidden(_mm512_set1_epi16(164)))};
}

// The thousands below 64000, for a look-up in two registers (cheaper than the product the
// compiler makes of shifts).
struct Thousands {
    uint16_t of[64];
};

constexpr Thousands thousands()
{
    Thousands t{};
    for (uint32_t i = 0; i < 64; ++i)
        t.of[i] = static_cast<uint16_t>(1000 * i);
    return t;
}

constexpr Thousands kThousands = thousands();

// The units of 164 Y + rem (below 60, as in the SSE2 row).
AVX512_INLINE __m512i limitedUnitsAvx512(__m512i thousandths)
{
    return _mm512_srli_epi16(_mm512_mulhi_epu16(thousandths, _mm512_set1_epi16(static_cast<short>(33555))), 9);
}

// The sum of a channel of 32 pixels, the left or the right ones of 32 pairs, as in the SSE2
// row.
AVX512_INLINE __m512i limitedSumAvx512(const LumaShareAvx512 &l, __m512i q, __m512i rem)
{
    return _mm512_add_epi16(_mm512_add_epi16(l.y, q), limitedUnitsAvx512(_mm512_add_epi16(l.v, rem)));
}

// The same; `whole` gains the pixels whose sum is a whole number of units within 1 .. 255,
// the only ones the formula can round down (outside, the clamps take the channel either
// way).
AVX512_INLINE __m512i limitedSumAvx512(const LumaShareAvx512 &l, __m512i q, __m512i rem, __mmask32 &whole)
{
    const __m512i thousandths = _mm512_add_epi16(l.v, rem), units = limitedUnitsAvx512(thousandths);
    const __m512i sum = limitedSumAvx512(l, q, rem);
    const __m512i unitsInThousandths = _mm512_permutex2var_epi16(load512(kThousands.of), units, load512(kThousands.of + 32));
    const __mmask32 exact = _mm512_cmpeq_epi16_mask(unitsInThousandths, thousandths);
    whole |= _mm512_mask_cmplt_epu16_mask(exact, _mm512_sub_epi16(sum, _mm512_set1_epi16(1)), _mm512_set1_epi16(255));
    return sum;
}

// One less where the pixel's luma is its pair's rounded-down one.
AVX512_INLINE __m512i roundedAvx512(const LumaShareAvx512 &l, __m512i sum, __m512i down)
{
    return _mm512_mask_sub_epi16(sum, _mm512_cmpeq_epi16_mask(l.y, down), sum, _mm512_set1_epi16(1));
}

// Where each of a row's 64 pixels goes among a channel's bytes: as storePixelsAvx512 takes
// them (pixel 16 j + 4 l + t at byte 16 l + 4 j + t), from the packed left pixels and right
// ones (in lane m, the left pixels of pairs 8 m .. 8 m + 7, then their right pixels).
struct RowOrder {
    uint8_t byte[64];
};

constexpr RowOrder rowOrder()
{
    RowOrder order{};
    for (uint32_t l = 0; l < 4; ++l)
        for (uint32_t j = 0; j < 4; ++j)
            for (uint32_t t = 0; t < 4; ++t) {
                const uint32_t x = 16 * j + 4 * l + t, pair = x / 2;
                order.byte[16 * l + 4 * j + t] = static_cast<uint8_t>(16 * (pair / 8) + 8 * (x % 2) + pair % 8);
            }
    return order;
}

constexpr RowOrder kRowOrder = rowOrder();

// A channel's 64 pixels as bytes in the order storePixelsAvx512 takes them, from their two
// halves.
AVX512_INLINE __m512i channel64Avx512(const __m512i (&half)[2], __m512i order)
{
    return _mm512_permutexvar_epi8(order, _mm512_packus_epi16(half[0], half[1]));
}

// A row's 64 pixels from the 32 pairs' entries (the chroma bytes at `chroma`) and its 64
// luma bytes at `luma`. G's rounded-down lumas are looked up only for the pixels whose sum
// of G may be rounded down (about one in a thousand).
template <bool Streamed>
AVX512_INLINE void limitedPixelsAvx512(uint8_t *out, const uint8_t *luma, const LimitedEntriesAvx512 &e,
                                       const RoundedDown &rounded, const uint8_t *chroma, __m512i order)
{
    const __m512i y = load512(luma);
    const LumaShareAvx512 l[2] = {lumaShareAvx512(_mm512_and_si512(y, _mm512_set1_epi16(0xff))),
                                  lumaShareAvx512(_mm512_srli_epi16(y, 8))};
    __m512i r[2], g[2], b[2];
    __mmask32 whole[2] = {0, 0};
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        r[h] = roundedAvx512(l[h], limitedSumAvx512(l[h], e.q[0], e.rem[0]), e.redDown);
        g[h] = limitedSumAvx512(l[h], e.q[1], e.rem[1], whole[h]);
        b[h] = roundedAvx512(l[h], limitedSumAvx512(l[h], e.q[2], e.rem[2]), e.blueDown);
    }
    if (whole[0] | whole[1]) {
#pragma GCC unroll 2
        for (uint32_t h = 0; h < 2; ++h)
            g[h] = _mm512_mask_sub_epi16(g[h], greenDownPairsAvx512(rounded, chroma, luma, h, whole[h]), g[h],
                                         _mm512_set1_epi16(1));
    }
    storePixelsAvx512<Streamed>(out, channel64Avx512(b, order), channel64Avx512(g, order),
                                channel64Avx512(r, order), _mm512_setzero_si512());
}

// How far ahead (in pixels) the row fetches the lines it writes through the caches; past
// the row's end, those of the next row.
constexpr uint32_t kRowAhead = 1024;

// As the AVX2 chroma and rows, 32 pairs and their 64 pixels in each row a step: the
// entries stay in registers; R's and B's rounded-down lumas come from registers, G's from
// look-ups for the few pixels that may need them.
template <bool Streamed>
AVX512 void avx512LimitedRows(const LimitedRows &rows, LimitedChroma &parts)
{
    const RoundedDown &rounded = roundedDownTable();
    const __m512i order = load512(kRowOrder.byte);
    uint32_t x = 0;
    for (; x + 64 <= rows.width; x += 64) {
        const LimitedEntriesAvx512 e = limitedEntriesAvx512(rounded, rows.chroma + x);
        for (uint32_t i = 0; i < rows.count; ++i) {
            if constexpr (!Streamed)
                prefetchAhead<256>(rows.out[i] + x, 4 * kRowAhead);
            limitedPixelsAvx512<Streamed>(reinterpret_cast<uint8_t *>(rows.out[i] + x), rows.luma[i] + x, e,
                                          rounded, rows.chroma + x, order);
        }
    }
    avx2LimitedRangeChromaFrom(x / 2, rows.chroma, rows.columns, parts);
    for (uint32_t i = 0; i < rows.count; ++i)
        avx2LimitedRangeRow<Streamed>(rows.out[i], rows.luma[i], rows.chroma, parts, x, rows.width);
}

AVX512 void avx512LimitedRows(const LimitedRows &rows, LimitedChroma &parts)
{
    (rows.streamed ? avx512LimitedRows<true> : avx512LimitedRows<false>)(rows, parts);
}
#endif

// A row's pixels from `first` on by its chroma's parts.
using LimitedRow = void (*)(uint32_t *out, const uint8_t *luma, const uint8_t *chroma, const LimitedChroma &parts,
                            uint32_t first, uint32_t width);

// The rows of a chroma row: the chroma's parts first, then each row by them, by the row
// kernel that stores as the rows ask.
template <void (*chromaKernel)(const uint8_t *, uint32_t, LimitedChroma &), LimitedRow plainRow,
          LimitedRow streamedRow>
void limitedRows(const LimitedRows &rows, LimitedChroma &parts)
{
    chromaKernel(rows.chroma, rows.columns, parts);
    const LimitedRow row = rows.streamed ? streamedRow : plainRow;
    for (uint32_t i = 0; i < rows.count; ++i)
        row(rows.out[i], rows.luma[i], rows.chroma, parts, 0, rows.width);
}

#if defined(KQG_CONVERSION_AVX2)
bool avx512Runs()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vbmi");
}
#endif

// The conversion kernels of one instruction set.
struct ConversionKernelSet {
    void (*parts)(const uint8_t *chroma, uint32_t columns, uint32_t groups, ChromaParts *rows, QuadParts out);
    // The same straight from the chroma's tile groups, as avx512TiledGroupRowParts (null:
    // not in this set).
    void (*tiledParts)(const uint8_t *src, const uint32_t *runs, uint32_t groups, QuadParts out);
    void (*groups)(const PixelGroups &groups);
    void (*limitedRows)(const LimitedRows &rows, LimitedChroma &parts);
    // The alignment of the rows whose limited-range pixels the set stores past the caches:
    // its widest store's.
    uint32_t streamedAlignment;
};

const ConversionKernelSet *kernelSet(ConversionKernels set)
{
#if defined(__SSE2__)
    constexpr auto sse2TiledParts = sse2TiledGroupRowParts;
#else
    constexpr decltype(ConversionKernelSet::tiledParts) sse2TiledParts = nullptr;
#endif
    static constexpr ConversionKernelSet kSse2{
        sse2GroupRowPairs, sse2TiledParts, sse2PixelGroups,
        limitedRows<sse2LimitedRangeChroma, sse2LimitedRangeRow<false>, sse2LimitedRangeRow<true>>, 16};
#if defined(KQG_CONVERSION_AVX2)
    static constexpr ConversionKernelSet kAvx2{
        sse2GroupRowPairs, sse2TiledParts, avx2PixelGroups,
        limitedRows<avx2LimitedRangeChroma, avx2LimitedRangeRow<false>, avx2LimitedRangeRow<true>>, 32};
    static constexpr ConversionKernelSet kAvx512{avx512GroupRowParts, avx512TiledGroupRowParts, avx512PixelGroups,
                                                 avx512LimitedRows, 64};
    if (set == ConversionKernels::kAvx2)
        return avx2TileKernels() ? &kAvx2 : nullptr;
    if (set == ConversionKernels::kAvx512)
        return avx2TileKernels() && avx512Runs() ? &kAvx512 : nullptr;
#else
    if (set != ConversionKernels::kSse2)
        return nullptr;
#endif
    return &kSse2;
}

// Whether the rows of `width` pixels at `out` go past the caches: where each row starts
// aligned to the kernels' stores (`alignment` bytes). The rows are written once and left;
// through the caches each line they fill was read first, as the stores past them need not
// (1920x1088 into rows: 0.56 -> 0.61 x memcpy of the bytes written by the AVX-512 kernels,
// 0.47 -> 0.49 by AVX2's, 0.32 -> 0.35 by SSE2's; 640x480 and 1280x720 about 10 % faster,
// 352x288 alike).
bool streamsRows(const uint32_t *out, uint32_t width, uint32_t alignment)
{
    return reinterpret_cast<uintptr_t>(out) % alignment == 0 && size_t{width} * 4 % alignment == 0;
}

}  // namespace

bool nv12TiledToXrgb(const uint8_t *nv12, uint64_t size, uint32_t width, uint32_t height,
                     uint32_t *out, ConversionKernels set)
{
    const ConversionKernelSet *kernels = kernelSet(set);
    TileTable tiles;
    if (!kernels || !tilesOf(tiles, nv12, width, height, nv12Rows(height), 0) || tiles.end() > size)
        return false;
    Nv12Strips strips(tiles, width, height);
    LimitedChroma parts;
    for (int k = 0; k < 3; ++k) {
        parts.q[k].resize(strips.columns() / 2 + 8);
        parts.threshold[k].resize(strips.columns() / 2 + 8);
    }
    const bool streamed = streamsRows(out, width, kernels->streamedAlignment);
    for (uint32_t y0 = 0; y0 < height; y0 += kStripRows) {
        const uint32_t rows = strips.take(y0);
        for (uint32_t y = y0; y < y0 + rows; y += 2) {
            const uint32_t count = std::min(2u, y0 + rows - y);
            uint32_t *const row = out + size_t{y} * width;
            kernels->limitedRows({{row, count > 1 ? row + width : nullptr},
                                  {strips.luma(y), count > 1 ? strips.luma(y + 1) : nullptr},
                                  count, strips.chroma(y), strips.columns(), width, streamed},
                                 parts);
        }
    }
    if (streamed)
        fenceStreamedStores();
    return true;
}

bool conversionKernelsRun(ConversionKernels set)
{
    return kernelSet(set) != nullptr;
}

ConversionKernels widestConversionKernels()
{
    for (const ConversionKernels set : {ConversionKernels::kAvx512, ConversionKernels::kAvx2})
        if (conversionKernelsRun(set))
            return set;
    return ConversionKernels::kSse2;
}

namespace {

// Where pixel group `group` of a strip's group row r comes in the strip's places (see
// GroupLayout).
uint32_t placeInStrip(uint32_t group, uint32_t r, uint32_t groupRows, uint32_t groupsAcross)
{
    const uint32_t across = (group | 1) < groupsAcross ? 2 : 1;
    return group / 2 * 2 * groupRows + r * across + group % 2;
}

// A group row's quad parts in a plane: whole fours of groups, as the AVX-512 parts write
// them.
uint32_t groupRowBytes(uint32_t groupsAcross)
{
    return 16 * roundUp(groupsAcross, 4);
}

// Where the whole pixel groups of a picture and what they are made of lie. The places depend
// on the picture's shape alone: each thread keeps those of the shape it converted last, as
// tilesOf keeps its tables (making them for each picture cost its conversion about a tenth
// of its work).
struct GroupLayout {
    uint32_t width = 0, height = 0;
    // Strip by strip (2 x groupsAcross a strip but the last), each strip's as the group
    // kernels take them: a luma group's pixel groups in turn, row by row (the last luma
    // group of an odd count holds one a row), so that its four quarters' pixel groups,
    // which lie together in memory (1 KB), come one after another as its own 256 bytes do.
    // A strip's quad parts hold its group rows one after the other in each plane.
    std::vector<GroupPlace> places;
    // Where a group row's 4 chroma rows make one row of blocks in the chroma's tile groups
    // (the chroma starts at a multiple of 4 rows), each group row's runs of 16 chroma
    // columns as the tiled parts take them (whole fours of groups, those past the row's
    // last run repeating it), as offsets from the NV12 picture's start, and 2 kRunsAhead
    // copies of the last for the fetching ahead; else none.
    std::vector<uint32_t> runs;
};

const GroupLayout &groupLayout(const TileTable &tiles, const TileTable &pixels, const uint8_t *src,
                               const uint8_t *dst, uint32_t width, uint32_t height)
{
    thread_local GroupLayout kept;
    if (kept.width == width && kept.height == height)
        return kept;
    kept.width = 0;
    const uint32_t groupsAcross = width / 8, wholeHeight = height / 8 * 8, rowBytes = groupRowBytes(groupsAcross);
    kept.places.resize(size_t{groupsAcross} * (wholeHeight / 8));
    GroupPlace *place = kept.places.data();
    for (uint32_t y0 = 0; y0 < wholeHeight; y0 += kStripRows) {
        const uint32_t groupRows = std::min(kStripRows, wholeHeight - y0) / 8;
        const uint32_t *lumaStarts = nullptr;
        const uint32_t lumaRow = static_cast<uint32_t>(tiles.row(y0, &lumaStarts) - src);
        for (uint32_t r = 0; r < groupRows; ++r) {
            const uint32_t *pixelStarts = nullptr;
            const uint32_t pixelRow = static_cast<uint32_t>(pixels.row(y0 + 8 * r, &pixelStarts) - dst);
            for (uint32_t group = 0; group < groupsAcross; ++group)
                place[placeInStrip(group, r, groupRows, groupsAcross)] = {
                    pixelRow + pixels.at(pixelStarts, 8 * group),
                    lumaRow + tiles.at(lumaStarts, 16 * (group / 2)) + 128 * r + 64 * (group % 2),  // the quarter
                    r * rowBytes + 16 * group};
        }
        place += size_t{groupRows} * groupsAcross;
    }
    kept.runs.clear();
    const uint32_t runsAcross = roundUp(groupsAcross, 4) / 2, lastRun = (groupsAcross - 1) / 2;
    for (uint32_t y = 0; height % 4 == 0 && y < wholeHeight; y += 8) {
        const uint32_t *starts = nullptr;
        const uint8_t *const row = tiles.row(chromaRow(height, y), &starts);
        for (uint32_t run = 0; run < runsAcross; ++run)
            kept.runs.push_back(static_cast<uint32_t>(row + tiles.at(starts, 16 * std::min(run, lastRun)) - src));
    }
    if (!kept.runs.empty())
        kept.runs.resize(kept.runs.size() + 2 * kRunsAhead, kept.runs.back());
    kept.width = width;
    kept.height = height;
    return kept;
}

}  // namespace

bool nv12TiledToXrgbTiled(uint8_t *dst, const uint8_t *src, uint32_t width, uint32_t height,
                          ConversionKernels set)
{
    const ConversionKernelSet *kernels = kernelSet(set);
    TileTable tiles, pixels;
    if (!kernels || !tilesOf(tiles, src, width, height, nv12Rows(height), 0) ||
        !tilesOf(pixels, dst, width, height, height, 2) || !tiles.madeOfGroups() ||
        !pixels.madeOfGroups())
        return false;
    // Whole pixel groups inside the picture go by groups; the pixels right of them and
    // below them one by one.
    const uint32_t groupsAcross = width / 8, wholeWidth = groupsAcross * 8, wholeHeight = height / 8 * 8;
    // Pixel x's chroma samples in picture row y.
    const auto samples = [&](uint32_t x, uint32_t y) {
        const uint32_t row = chromaRow(height, y), at = cbColumn(x);
        return std::pair{*tiles.element(at, row), *tiles.element(at | 8, row)};
    };
    const GroupLayout &layout = groupLayout(tiles, pixels, src, dst, width, height);
    const bool tiledParts = kernels->tiledParts && !layout.runs.empty();
    const uint32_t columns = roundUp(width, 16);
    std::optional<ChromaRows> chromaRows;
    ChromaParts parts[kStripRows / 2];
    if (!tiledParts) {
        chromaRows.emplace(tiles, columns);
        for (ChromaParts &row : parts) {
            row.r.resize(columns / 2 + 8);
            row.g.resize(columns / 2 + 8);
            row.b.resize(columns / 2 + 8);
        }
    }
    // The quad parts of a strip's group rows, one after the other in each plane.
    const uint32_t rowBytes = groupRowBytes(groupsAcross), runsAcross = roundUp(groupsAcross, 4) / 2;
    const size_t partsStride = 2 * size_t{rowBytes};
    std::vector<uint8_t> quads(kQuadPlanes * partsStride);
    for (uint32_t y0 = 0; y0 < height; y0 += kStripRows) {
        const uint32_t rows = std::min(kStripRows, height - y0);
        const uint32_t groupRows = (std::min(y0 + kStripRows, std::max(wholeHeight, y0)) - y0) / 8;
        if (tiledParts) {
            for (uint32_t r = 0; r < groupRows; ++r)
                kernels->tiledParts(src, &layout.runs[size_t{y0 / 8 + r} * runsAcross], groupsAcross,
                                    {&quads[r * rowBytes], partsStride});
        } else if (groupRows) {
            const uint32_t first = chromaRow(height, y0);
            const uint8_t *const chroma = chromaRows->take(first, chromaRow(height, y0 + 8 * groupRows - 1) + 1 - first);
            for (uint32_t r = 0; r < groupRows; ++r)
                kernels->parts(chroma + 4 * r * size_t{columns}, columns, groupsAcross, &parts[4 * r],
                               {&quads[r * rowBytes], partsStride});
        }
        const GroupPlace *const places = layout.places.data() + size_t{y0 / 8} * groupsAcross;
        kernels->groups({dst, src, quads.data(), partsStride, places, groupRows * groupsAcross});
        for (uint32_t y = y0; y < y0 + rows; ++y)
            for (uint32_t x = y < wholeHeight ? wholeWidth : 0; x < width; ++x) {
                const auto [cb, cr] = samples(x, y);
                fullRangeBgra({*tiles.element(x, y), cb, cr}, pixels.element(x, y));
            }
    }
    return true;
}

bool xrgbTiledToXrgb(const uint8_t *picture, uint64_t size, uint32_t width, uint32_t height,
                     uint32_t *out)
{
    TileTable pixels;
    if (!tilesOf(pixels, picture, width, height, height, 2) || pixels.end() > size)
        return false;
    copyFromTiles(pixels, {0, 0, width, height},
                  {reinterpret_cast<uint8_t *>(out), static_cast<ptrdiff_t>(width) * 4});
    return true;
}
