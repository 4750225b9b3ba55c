#include "decode/tiled_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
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
// (NV12's chroma lies below its luma); false for a picture smaller than a tile.
bool tilesOf(TileTable &table, const uint8_t *base, uint32_t width, uint32_t height,
             uint32_t rows, uint32_t f)
{
    const uint32_t tileWidth = 1u << ((15 - f) >> 1), tileHeight = 1u << ((14 - f) >> 1);
    if (width < tileWidth || height < tileHeight)
        return false;
    return table.build(const_cast<uint8_t *>(base), 1u << f, tileWidth, tileHeight,
                       roundUp(width, tileWidth), roundUp(rows, tileHeight),
                       [=](uint32_t x, uint32_t y) {
                           return GetAddrOffsetInBytes(x, y, 0, width, height, 1, f, 0, 0);
                       });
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

// A tiled NV12 picture's rows 16 at a time: the luma rows and the chroma rows they use,
// `columns` bytes each (the width rounded up to whole chroma runs).
class Nv12Strips {
public:
    Nv12Strips(const TileTable &tiles, uint32_t width, uint32_t height)
        : tiles_(tiles), width_(width), height_(height), columns_(roundUp(width, 16)),
          luma_(size_t{columns_} * kStripRows), chroma_(size_t{columns_} * kStripRows / 2)
    {
    }

    uint32_t columns() const { return columns_; }
    // Takes the strip of rows from y0 (a multiple of 16) on; its number of rows.
    uint32_t take(uint32_t y0)
    {
        y0_ = y0;
        const uint32_t rows = std::min(kStripRows, height_ - y0);
        copyFromTiles(tiles_, {0, y0, width_, y0 + rows}, {luma_.data(), columns_});
        const uint32_t first = chromaRow(height_, y0), last = chromaRow(height_, y0 + rows - 1);
        copyFromTiles(tiles_, {0, first, columns_, last + 1}, {chroma_.data(), columns_});
        return rows;
    }
    const uint8_t *luma(uint32_t y) const { return &luma_[size_t{y - y0_} * columns_]; }
    const uint8_t *chroma(uint32_t y) const { return &chroma_[size_t{y / 2 - y0_ / 2} * columns_]; }

private:
    const TileTable &tiles_;
    uint32_t width_, height_, columns_, y0_ = 0;
    std::vector<uint8_t> luma_, chroma_;
};

// The parts the chroma samples of one chroma row give each channel, one entry per pair of
// pixels, and the pairs whose pixels the formula itself computes.
struct ChromaParts {
    std::vector<int16_t> r, g, b;
    std::vector<uint32_t> exact;  // pair indices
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

// Each of 8 entries twice, for the two pixels of a chroma sample.
void twice(__m128i v, __m128i &low, __m128i &high)
{
    low = _mm_unpacklo_epi16(v, v);
    high = _mm_unpackhi_epi16(v, v);
}

// 16 pixels of bytes B, G, R and the fourth byte into 64 bytes.
void storePixels(uint8_t *out, __m128i b, __m128i g, __m128i r, __m128i fourth)
{
    const __m128i bgLow = _mm_unpacklo_epi8(b, g), bgHigh = _mm_unpackhi_epi8(b, g);
    const __m128i raLow = _mm_unpacklo_epi8(r, fourth), raHigh = _mm_unpackhi_epi8(r, fourth);
    store(out, _mm_unpacklo_epi16(bgLow, raLow));
    store(out + 16, _mm_unpackhi_epi16(bgLow, raLow));
    store(out + 32, _mm_unpacklo_epi16(bgHigh, raHigh));
    store(out + 48, _mm_unpackhi_epi16(bgHigh, raHigh));
}
#endif

// ---------------------------------------------------------------------------------------
// Full range in single precision: each channel is the luma plus a whole number the chroma
// gives, where the formula's roundings cannot reach a whole number.

// The chroma's parts, computed in single precision, come within 2^-14 of their exact
// values (the single-precision constants times bytes), and the formula's own roundings move
// a result by less than 2^-12: a part within 2^-10 of a whole number is left to the
// formula.
constexpr float kNearWhole = 0x1p-10f;

float redPart(float cr) { return 1.402f * cr - 179.456f; }
float greenPart(float cb, float cr) { return 135.45984f - 0.34414f * cb - 0.71414f * cr; }
float bluePart(float cb) { return 1.772f * cb - 226.816f; }

// The whole part of k; `near` when k lies near a whole number.
int16_t wholePart(float k, bool &near)
{
    const float whole = std::floor(k);
    near = near || k - whole < kNearWhole || k - whole > 1 - kNearWhole;
    return static_cast<int16_t>(whole);
}

#if defined(__SSE2__)
// The 8 Cb and the 8 Cr samples of a run of 16 chroma bytes as floats, 4 to a register.
void runSamples(const uint8_t *run, __m128 (&cb)[2], __m128 (&cr)[2])
{
    const __m128i zero = _mm_setzero_si128(), v = load(run);
    const __m128i cb16 = _mm_unpacklo_epi8(v, zero), cr16 = _mm_unpackhi_epi8(v, zero);
    cb[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(cb16, zero));
    cb[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(cb16, zero));
    cr[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(cr16, zero));
    cr[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(cr16, zero));
}

// The whole parts of 8 values into `out`; the bits of those near a whole number.
int wholeParts(const __m128 (&k)[2], int16_t *out)
{
    __m128i whole[2];
    int near = 0;
    for (int h = 0; h < 2; ++h) {
        __m128i t = _mm_cvttps_epi32(k[h]);
        const __m128 above = _mm_cmpgt_ps(_mm_cvtepi32_ps(t), k[h]);  // truncated upward
        t = _mm_add_epi32(t, _mm_castps_si128(above));
        const __m128 fraction = _mm_sub_ps(k[h], _mm_cvtepi32_ps(t));
        const __m128 nearWhole = _mm_or_ps(_mm_cmplt_ps(fraction, _mm_set1_ps(kNearWhole)),
                                           _mm_cmpgt_ps(fraction, _mm_set1_ps(1 - kNearWhole)));
        near |= _mm_movemask_ps(nearWhole) << 4 * h;
        whole[h] = t;
    }
    store(out, _mm_packs_epi32(whole[0], whole[1]));
    return near;
}
#endif

void fullRangeChroma(const uint8_t *chroma, uint32_t columns, ChromaParts &out)
{
    out.exact.clear();
    uint32_t pair = 0;
#if defined(__SSE2__)
    for (; pair < columns / 2; pair += 8) {
        __m128 cb[2], cr[2], r[2], g[2], b[2];
        runSamples(chroma + 2 * pair, cb, cr);
        for (int h = 0; h < 2; ++h) {
            r[h] = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(1.402f), cr[h]), _mm_set1_ps(179.456f));
            g[h] = _mm_sub_ps(_mm_sub_ps(_mm_set1_ps(135.45984f), _mm_mul_ps(_mm_set1_ps(0.34414f), cb[h])),
                              _mm_mul_ps(_mm_set1_ps(0.71414f), cr[h]));
            b[h] = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(1.772f), cb[h]), _mm_set1_ps(226.816f));
        }
        const int near = wholeParts(r, &out.r[pair]) | wholeParts(g, &out.g[pair]) |
                         wholeParts(b, &out.b[pair]);
        for (int i = 0; i < 8; ++i)
            if (near & 1 << i)
                out.exact.push_back(pair + i);
    }
#endif
    for (; pair < columns / 2; ++pair) {
        const uint32_t at = cbColumn(2 * pair);
        const float cb = chroma[at], cr = chroma[at | 8];
        bool near = false;
        out.r[pair] = wholePart(redPart(cr), near);
        out.g[pair] = wholePart(greenPart(cb, cr), near);
        out.b[pair] = wholePart(bluePart(cb), near);
        if (near)
            out.exact.push_back(pair);
    }
}

// A row of BGRA pixels, `columns` of them (whole chroma runs).
void fullRangeRow(uint8_t *out, const uint8_t *luma, const uint8_t *chroma, const ChromaParts &c,
                  uint32_t columns)
{
    uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), opaque = _mm_set1_epi8(static_cast<char>(0xff));
    for (; x < columns; x += 16) {
        const __m128i y = load(luma + x);
        const __m128i yLow = _mm_unpacklo_epi8(y, zero), yHigh = _mm_unpackhi_epi8(y, zero);
        __m128i channel[3];
        const int16_t *parts[3] = {c.b.data(), c.g.data(), c.r.data()};
        for (int k = 0; k < 3; ++k) {
            __m128i low, high;
            twice(load(parts[k] + x / 2), low, high);
            channel[k] = _mm_packus_epi16(_mm_add_epi16(yLow, low), _mm_add_epi16(yHigh, high));
        }
        storePixels(out + 4 * x, channel[0], channel[1], channel[2], opaque);
    }
#endif
    for (; x < columns; ++x) {
        const auto channel = [&](const std::vector<int16_t> &part) {
            return static_cast<uint8_t>(std::clamp(luma[x] + part[x / 2], 0, 255));
        };
        const uint8_t bgra[4] = {channel(c.b), channel(c.g), channel(c.r), 255};
        std::memcpy(out + 4 * x, bgra, 4);
    }
    for (const uint32_t pair : c.exact)
        for (const uint32_t px : {2 * pair, 2 * pair + 1}) {
            const uint32_t at = cbColumn(px);
            fullRangeBgra({luma[px], chroma[at], chroma[at | 8]}, out + 4 * px);
        }
}

// ---------------------------------------------------------------------------------------
// Limited range in double precision: each channel is the whole part of 1.164 (Y - 16) plus
// the chroma's part, in thousandths a whole number: with 1164 Y = 1000 Y + 164 Y and the
// chroma's part K, the channel is Y + q(164 Y) + q(K) + a carry of the remainders. Where
// the sum is a whole number of units, the double rounding of the formula may fall below
// it: such pixels the formula computes.

// K = 1000 q + rem, 0 <= rem < 1000.
void thousandths(int32_t k, int16_t &q, int16_t &rem)
{
    const int32_t whole = (k >= 0 ? k : k - 999) / 1000;
    q = static_cast<int16_t>(whole);
    rem = static_cast<int16_t>(k - whole * 1000);
}

struct LimitedChroma {
    std::vector<int16_t> q[3], rem[3];  // R, G, B by pair of pixels
};

#if defined(__SSE2__)
// K = 1000 q + rem for 8 K of (a, b) . (c, d) per lane in turn, each pair of 16-bit
// values in `ab` against `cd`, plus `e`. In single precision: K + 300000 lies below 2^24,
// 0.001f is just above 1/1000, so the product's truncation is the exact quotient.
void thousandths(const __m128i (&ab)[2], __m128i cd, int32_t e, int16_t *q, int16_t *rem)
{
    __m128i quotient[2], remainder[2];
    for (int h = 0; h < 2; ++h) {
        const __m128 k = _mm_cvtepi32_ps(
            _mm_add_epi32(_mm_madd_epi16(ab[h], cd), _mm_set1_epi32(e + 300000)));
        const __m128i whole = _mm_cvttps_epi32(_mm_mul_ps(k, _mm_set1_ps(0.001f)));
        remainder[h] = _mm_cvttps_epi32(_mm_sub_ps(k, _mm_mul_ps(_mm_cvtepi32_ps(whole), _mm_set1_ps(1000.0f))));
        quotient[h] = _mm_sub_epi32(whole, _mm_set1_epi32(300));
    }
    store(q, _mm_packs_epi32(quotient[0], quotient[1]));
    store(rem, _mm_packs_epi32(remainder[0], remainder[1]));
}

// Two 16-bit values as the lanes of a multiply-add.
__m128i factors(int16_t c, int16_t d)
{
    return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(c) | uint32_t{static_cast<uint16_t>(d)} << 16));
}
#endif

void limitedRangeChroma(const uint8_t *chroma, uint32_t columns, LimitedChroma &out)
{
    uint32_t pair = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), bias = _mm_set1_epi16(128);
    for (; pair < columns / 2; pair += 8) {
        const __m128i v = load(chroma + 2 * pair);
        const __m128i cb = _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), bias);
        const __m128i cr = _mm_sub_epi16(_mm_unpackhi_epi8(v, zero), bias);
        const __m128i crOne[2] = {_mm_unpacklo_epi16(cr, one), _mm_unpackhi_epi16(cr, one)};
        const __m128i crCb[2] = {_mm_unpacklo_epi16(cr, cb), _mm_unpackhi_epi16(cr, cb)};
        const __m128i cbOne[2] = {_mm_unpacklo_epi16(cb, one), _mm_unpackhi_epi16(cb, one)};
        // 1164 (Y - 16) = 1164 Y - 18624.
        thousandths(crOne, factors(1596, 0), -18624, &out.q[0][pair], &out.rem[0][pair]);
        thousandths(crCb, factors(-813, -391), -18624, &out.q[1][pair], &out.rem[1][pair]);
        thousandths(cbOne, factors(2018, 0), -18624, &out.q[2][pair], &out.rem[2][pair]);
    }
#endif
    for (; pair < columns / 2; ++pair) {
        const uint32_t at = cbColumn(2 * pair);
        const int32_t cb = chroma[at] - 128, cr = chroma[at | 8] - 128;
        // 1164 (Y - 16) = 1164 Y - 18624.
        const int32_t parts[3] = {1596 * cr - 18624, -813 * cr - 391 * cb - 18624,
                                  2018 * cb - 18624};
        for (int k = 0; k < 3; ++k)
            thousandths(parts[k], out.q[k][pair], out.rem[k][pair]);
    }
}

void limitedRangeRow(uint32_t *out, const uint8_t *luma, const uint8_t *chroma,
                     const LimitedChroma &c, uint32_t width)
{
    uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i c164 = _mm_set1_epi16(164), c1000 = _mm_set1_epi16(1000);
    const __m128i c999 = _mm_set1_epi16(999), magic = _mm_set1_epi16(static_cast<short>(33555));
    for (; x + 16 <= width; x += 16) {
        const __m128i y = load(luma + x);
        // Y + q(164 Y) and rem(164 Y) of each half; 164 Y < 41820, whose thousands a
        // multiply-high gives exactly in that range.
        __m128i lumaWhole[2], lumaRem[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i y16 = h ? _mm_unpackhi_epi8(y, zero) : _mm_unpacklo_epi8(y, zero);
            const __m128i v = _mm_mullo_epi16(y16, c164);
            const __m128i qv = _mm_srli_epi16(_mm_mulhi_epu16(v, magic), 9);
            lumaRem[h] = _mm_sub_epi16(v, _mm_mullo_epi16(qv, c1000));
            lumaWhole[h] = _mm_add_epi16(y16, qv);
        }
        __m128i channel[3];
        uint32_t formula = 0;  // two bits per pixel
        for (int k = 0; k < 3; ++k) {
            __m128i q[2], r[2], half[2];
            twice(load(&c.q[k][x / 2]), q[0], q[1]);
            twice(load(&c.rem[k][x / 2]), r[0], r[1]);
            for (int h = 0; h < 2; ++h) {
                const __m128i rem = _mm_add_epi16(lumaRem[h], r[h]);
                const __m128i carry = _mm_cmpgt_epi16(rem, c999);
                half[h] = _mm_sub_epi16(_mm_add_epi16(lumaWhole[h], q[h]), carry);
                const __m128i whole =
                    _mm_or_si128(_mm_cmpeq_epi16(rem, zero), _mm_cmpeq_epi16(rem, c1000));
                formula |= static_cast<uint32_t>(_mm_movemask_epi8(whole)) << 16 * h;
            }
            channel[k] = _mm_packus_epi16(half[0], half[1]);
        }
        storePixels(reinterpret_cast<uint8_t *>(out + x), channel[2], channel[1], channel[0], zero);
        for (uint32_t i = 0; formula; ++i, formula >>= 2)
            if (formula & 1)
                out[x + i] = limitedRangeXrgb({luma[x + i], chroma[cbColumn(x + i)],
                                               chroma[cbColumn(x + i) | 8]});
    }
#endif
    for (; x < width; ++x)
        out[x] = limitedRangeXrgb({luma[x], chroma[cbColumn(x)], chroma[cbColumn(x) | 8]});
}

}  // namespace

bool nv12TiledToXrgb(const uint8_t *nv12, uint64_t size, uint32_t width, uint32_t height,
                     uint32_t *out)
{
    TileTable tiles;
    if (!tilesOf(tiles, nv12, width, height, nv12Rows(height), 0) || tiles.end() > size)
        return false;
    Nv12Strips strips(tiles, width, height);
    LimitedChroma parts;
    for (int k = 0; k < 3; ++k) {
        parts.q[k].resize(strips.columns() / 2 + 8);
        parts.rem[k].resize(strips.columns() / 2 + 8);
    }
    for (uint32_t y0 = 0; y0 < height; y0 += kStripRows) {
        const uint32_t rows = strips.take(y0);
        for (uint32_t y = y0; y < y0 + rows; ++y) {
            if (y % 2 == 0)
                limitedRangeChroma(strips.chroma(y), strips.columns(), parts);
            limitedRangeRow(out + size_t{y} * width, strips.luma(y), strips.chroma(y), parts, width);
        }
    }
    return true;
}

bool nv12TiledToXrgbTiled(uint8_t *dst, const uint8_t *src, uint32_t width, uint32_t height)
{
    TileTable tiles, pixels;
    if (!tilesOf(tiles, src, width, height, nv12Rows(height), 0) ||
        !tilesOf(pixels, dst, width, height, height, 2))
        return false;
    Nv12Strips strips(tiles, width, height);
    const uint32_t columns = strips.columns();
    std::vector<uint8_t> rows(size_t{columns} * 4 * kStripRows);
    ChromaParts parts;
    parts.r.resize(columns / 2 + 8);
    parts.g.resize(columns / 2 + 8);
    parts.b.resize(columns / 2 + 8);
    for (uint32_t y0 = 0; y0 < height; y0 += kStripRows) {
        const uint32_t count = strips.take(y0);
        for (uint32_t y = y0; y < y0 + count; ++y) {
            if (y % 2 == 0)
                fullRangeChroma(strips.chroma(y), columns, parts);
            fullRangeRow(&rows[size_t{y - y0} * columns * 4], strips.luma(y), strips.chroma(y),
                         parts, columns);
        }
        copyIntoTiles(pixels, {0, y0, width, y0 + count},
                      {rows.data(), static_cast<ptrdiff_t>(columns) * 4});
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
