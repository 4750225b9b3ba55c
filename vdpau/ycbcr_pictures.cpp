#include "vdpau/ycbcr_pictures.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KQG_UNPACK_AVX2 1
// Each function carries the target of its own: the library runs on any x86-64, and the
// AVX2 and AVX-512 loops only where the processor has them.
#define AVX2 [[gnu::target("avx2")]]
#define AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline
#define AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi"
#define AVX512 [[gnu::target(AVX512_TARGET)]]
#define AVX512_INLINE [[gnu::target(AVX512_TARGET), gnu::always_inline]] inline
#endif

#include "vdpau/sse2_copy.h"

namespace {

const uint8_t *rowOf(const void *plane, uint32_t pitch, uint32_t y)
{
    return static_cast<const uint8_t *>(plane) + size_t{pitch} * y;
}

uint8_t *rowOf(void *plane, uint32_t pitch, uint32_t y)
{
    return static_cast<uint8_t *>(plane) + size_t{pitch} * y;
}

bool aligned16(const void *p, uint32_t pitch)
{
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0 && pitch % 16 == 0;
}

// Rows between a locked picture and the application's planes: the SSE2 plane copy where
// both sides' rows lie on 16 bytes, else memcpy. Uploads take the plane copy too rather
// than the streaming one: its ordinary stores move the rows faster, and the unlock that
// follows orders them before the engines read, as it does the memcpy rows.
void copyRows(uint8_t *to, uint32_t toPitch, const uint8_t *from, uint32_t fromPitch,
              uint32_t bytes, uint32_t rows)
{
    if (aligned16(to, toPitch) && aligned16(from, fromPitch)) {
        CopyPlane(to, toPitch, from, fromPitch, bytes, rows);
        return;
    }
    for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(rowOf(to, toPitch, y), rowOf(from, fromPitch, y), bytes);
}

#if defined(__SSE2__)
__m128i load(const uint8_t *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

void store(uint8_t *at, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
}

// The even and the odd bytes of 32 bytes, 16 each.
void splitBytes(const uint8_t *from, __m128i &even, __m128i &odd)
{
    const __m128i low = _mm_set1_epi16(0x00ff);
    const __m128i a = load(from), b = load(from + 16);
    even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
    odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}
#endif

// `pairs` byte pairs into their first bytes and their second bytes.
void splitPairs(uint8_t *first, uint8_t *second, const uint8_t *pairsOf, uint32_t pairs)
{
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= pairs; x += 16) {
        __m128i even, odd;
        splitBytes(pairsOf + 2 * x, even, odd);
        store(first + x, even);
        store(second + x, odd);
    }
#endif
    for (; x < pairs; ++x) {
        first[x] = pairsOf[2 * x];
        second[x] = pairsOf[2 * x + 1];
    }
}

// A YUYV row of `width` pixels from luma and Cb Cr pairs: luma at the even bytes, the
// pairs' bytes at the odd ones (a last odd pixel has no chroma).
void packRow(uint8_t *out, const uint8_t *luma, const uint8_t *chroma, uint32_t width)
{
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 32 <= width; x += 32) {
        const __m128i y0 = load(luma + x), c0 = load(chroma + x);
        const __m128i y1 = load(luma + x + 16), c1 = load(chroma + x + 16);
        store(out + 2 * x, _mm_unpacklo_epi8(y0, c0));
        store(out + 2 * x + 16, _mm_unpackhi_epi8(y0, c0));
        store(out + 2 * x + 32, _mm_unpacklo_epi8(y1, c1));
        store(out + 2 * x + 48, _mm_unpackhi_epi8(y1, c1));
    }
#endif
    for (; x < width; ++x) {
        out[2 * x] = luma[x];
        if (x < width / 2 * 2)
            out[2 * x + 1] = chroma[x];
    }
}

// A row of `pairs` YUY2 words from luma, Cb and Cr rows.
void packPlanarRow(uint8_t *out, const uint8_t *luma, const uint8_t *cb, const uint8_t *cr,
                   uint32_t pairs)
{
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= pairs; x += 16) {
        const __m128i cb16 = load(cb + x), cr16 = load(cr + x);
        const __m128i c0 = _mm_unpacklo_epi8(cb16, cr16), c1 = _mm_unpackhi_epi8(cb16, cr16);
        const __m128i y0 = load(luma + 2 * x), y1 = load(luma + 2 * x + 16);
        store(out + 4 * x, _mm_unpacklo_epi8(y0, c0));
        store(out + 4 * x + 16, _mm_unpackhi_epi8(y0, c0));
        store(out + 4 * x + 32, _mm_unpacklo_epi8(y1, c1));
        store(out + 4 * x + 48, _mm_unpackhi_epi8(y1, c1));
    }
#endif
    for (; x < pairs; ++x) {
        out[4 * x] = luma[2 * x];
        out[4 * x + 1] = cb[x];
        out[4 * x + 2] = luma[2 * x + 1];
        out[4 * x + 3] = cr[x];
    }
}

#if defined(KQG_UNPACK_AVX2)
// The even and the odd bytes of a and b (64 bytes), 32 each, in order: the packs work
// within each half of a register, and the permute puts the halves in order.
AVX2_INLINE void splitBytes(__m256i a, __m256i b, __m256i &even, __m256i &odd)
{
    const __m256i low = _mm256_set1_epi16(0x00ff);
    even = _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 0xd8);
    odd = _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)), 0xd8);
}

AVX2_INLINE __m256i load32(const uint8_t *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

AVX2_INLINE void store32(uint8_t *at, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), v);
}

// unpackRow's pairs 32 at a time; returns how many it took. The SSE2 loop alone left the
// read-back of YUY2 words into YV12 waiting on its own instructions, not on memory (0.53
// -> 0.79 x memcpy of the bytes written).
AVX2 uint32_t unpackPairsAvx2(uint8_t *luma, uint8_t *cb, uint8_t *cr, const uint8_t *in, uint32_t pairs)
{
    uint32_t x = 0;
    for (; x + 32 <= pairs; x += 32) {
        const uint8_t *const words = in + 4 * x;
        __m256i y0, c0, y1, c1;
        splitBytes(load32(words), load32(words + 32), y0, c0);
        splitBytes(load32(words + 64), load32(words + 96), y1, c1);
        store32(luma + 2 * x, y0);
        store32(luma + 2 * x + 32, y1);
        if (!cb)
            continue;
        __m256i blue, red;
        splitBytes(c0, c1, blue, red);
        store32(cb + x, blue);
        store32(cr + x, red);
    }
    return x;
}

bool avx2Runs()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// The bytes of two registers (64 bytes) from byte `first` on, every second one: 32 bytes.
struct EveryOther {
    alignas(32) uint8_t at[32];
    constexpr explicit EveryOther(uint8_t first) : at{}
    {
        for (uint8_t i = 0; i < 32; ++i)
            at[i] = static_cast<uint8_t>(first + 2 * i);
    }
};

constexpr EveryOther kEvenBytes{0}, kOddBytes{1};

// 32 pairs of unpackRow by AVX-512's byte permutes on 32-byte registers: one permute across
// two registers takes 32 bytes of the luma or of the chroma pairs out of 64 bytes of words,
// and two more split the chroma pairs. Half the AVX2 loop's operations, which left the
// read-back of YUY2 words into YV12 waiting on them (0.74 -> 0.85 x memcpy); on 64-byte
// registers the stores, across two cache lines in rows that lie on 16 bytes, cost more
// than the permutes saved (0.59).
AVX512_INLINE void unpack32PairsAvx512(uint8_t *luma, uint8_t *cb, uint8_t *cr, const uint8_t *words)
{
    const __m256i even = _mm256_load_si256(reinterpret_cast<const __m256i *>(kEvenBytes.at));
    const __m256i odd = _mm256_load_si256(reinterpret_cast<const __m256i *>(kOddBytes.at));
    const __m256i w0 = load32(words), w1 = load32(words + 32), w2 = load32(words + 64), w3 = load32(words + 96);
    store32(luma, _mm256_permutex2var_epi8(w0, even, w1));
    store32(luma + 32, _mm256_permutex2var_epi8(w2, even, w3));
    if (!cb)
        return;
    const __m256i c0 = _mm256_permutex2var_epi8(w0, odd, w1), c1 = _mm256_permutex2var_epi8(w2, odd, w3);
    store32(cb, _mm256_permutex2var_epi8(c0, even, c1));
    store32(cr, _mm256_permutex2var_epi8(c0, odd, c1));
}

// unpackRow's pairs 64 at a time, the rest of a row left to the loops after it (the AVX2
// loop's step is 32); returns how many it took.
AVX512 uint32_t unpackPairsAvx512(uint8_t *luma, uint8_t *cb, uint8_t *cr, const uint8_t *in, uint32_t pairs)
{
    uint32_t x = 0;
    for (; x + 64 <= pairs; x += 64)
        for (uint32_t half = 0; half < 64; half += 32)
            unpack32PairsAvx512(luma + 2 * (x + half), cb ? cb + x + half : nullptr, cr + x + half,
                                in + 4 * (x + half));
    return x;
}

bool avx512Runs()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
}
#endif

// A row of `pairs` YUY2 words into luma, Cb and Cr rows; Cb and Cr are left out when
// `cb` is null.
void unpackRow(uint8_t *luma, uint8_t *cb, uint8_t *cr, const uint8_t *in, uint32_t pairs)
{
    uint32_t x = 0;
#if defined(KQG_UNPACK_AVX2)
    static const bool avx512 = avx512Runs(), avx2 = avx2Runs();
    if (avx512)
        x = unpackPairsAvx512(luma, cb, cr, in, pairs);
    if (avx2)
        x += unpackPairsAvx2(luma + 2 * x, cb ? cb + x : nullptr, cr + x, in + 4 * x, pairs - x);
#endif
#if defined(__SSE2__)
    // 16 pairs at a time: 32 luma bytes, and the Cb and the Cr bytes split out of two
    // registers of chroma pairs in whole registers.
    for (; x + 16 <= pairs; x += 16) {
        // The words four lines ahead, marked as read once: the row is read more bytes
        // than it writes, and its reads are what it waits on.
        _mm_prefetch(reinterpret_cast<const char *>(in + 4 * x + 256), _MM_HINT_NTA);
        __m128i y0, c0, y1, c1;
        splitBytes(in + 4 * x, y0, c0);
        splitBytes(in + 4 * x + 32, y1, c1);
        store(luma + 2 * x, y0);
        store(luma + 2 * x + 16, y1);
        if (!cb)
            continue;
        const __m128i low = _mm_set1_epi16(0x00ff);
        store(cb + x, _mm_packus_epi16(_mm_and_si128(c0, low), _mm_and_si128(c1, low)));
        store(cr + x, _mm_packus_epi16(_mm_srli_epi16(c0, 8), _mm_srli_epi16(c1, 8)));
    }
#endif
    for (; x < pairs; ++x) {
        luma[2 * x] = in[4 * x];
        luma[2 * x + 1] = in[4 * x + 2];
        if (cb) {
            cb[x] = in[4 * x + 1];
            cr[x] = in[4 * x + 3];
        }
    }
}

}  // namespace

void ReadNv12Picture(VdpYCbCrFormat format, const PictureRows &picture, uint32_t width,
                     uint32_t height, void *const *planes, const uint32_t *pitches)
{
    const uint32_t p = picture.pitch;
    switch (format) {
    case VDP_YCBCR_FORMAT_YV12: {
        copyRows(static_cast<uint8_t *>(planes[0]), pitches[0], picture.luma, p, width, height);
        const uint32_t pairs = width / 2, rows = height / 2;
        auto *cr = static_cast<uint8_t *>(planes[1]), *cb = static_cast<uint8_t *>(planes[2]);
        if (aligned16(picture.chroma, p)) {
            CopyUV(cb, pitches[2], cr, pitches[1], picture.chroma, p, pairs, rows);
            break;
        }
        for (uint32_t r = 0; r < rows; ++r)
            splitPairs(rowOf(cb, pitches[2], r), rowOf(cr, pitches[1], r),
                       rowOf(picture.chroma, p, r), pairs);
        break;
    }
    case VDP_YCBCR_FORMAT_YUYV:
        for (uint32_t y = 0; y < height; ++y)
            packRow(rowOf(planes[0], pitches[0], y), rowOf(picture.luma, p, y),
                    rowOf(picture.chroma, p, y / 2), width);
        break;
    default:
        copyRows(static_cast<uint8_t *>(planes[0]), pitches[0], picture.luma, p, width, height);
        copyRows(static_cast<uint8_t *>(planes[1]), pitches[1], picture.chroma, p, width, height / 2);
    }
}

void ReadYuy2Picture(VdpYCbCrFormat format, const PictureRows &picture, uint32_t width,
                     uint32_t height, void *const *planes, const uint32_t *pitches)
{
    const uint32_t pairs = width / 2;
    if (format == VDP_YCBCR_FORMAT_YUYV) {
        copyRows(static_cast<uint8_t *>(planes[0]), pitches[0] & ~3u, picture.luma, picture.pitch,
                 pairs * 4, height);
        return;
    }
    // A chroma row holds the odd row's chroma in the end: the even row above it gives
    // its luma alone.
    for (uint32_t y = 0; y < height; ++y) {
        const bool overwritten = y % 2 == 0 && y + 1 < height;
        unpackRow(rowOf(planes[0], pitches[0], y),
                  overwritten ? nullptr : rowOf(planes[2], pitches[2], y / 2),
                  rowOf(planes[1], pitches[1], y / 2), rowOf(picture.luma, picture.pitch, y), pairs);
    }
}

void WritePicture(VdpYCbCrFormat format, const PictureRows &picture, uint32_t width,
                  uint32_t height, const void *const *planes, const uint32_t *pitches)
{
    const uint32_t p = picture.pitch, pairs = width / 2;
    switch (format) {
    case VDP_YCBCR_FORMAT_NV12:
        copyRows(picture.luma, p, static_cast<const uint8_t *>(planes[0]), pitches[0], width, height);
        copyRows(picture.chroma, p, static_cast<const uint8_t *>(planes[1]), pitches[1], width,
                  height / 2);
        break;
    case VDP_YCBCR_FORMAT_YV12:
        for (uint32_t y = 0; y < height; ++y)
            packPlanarRow(rowOf(picture.luma, p, y), rowOf(planes[0], pitches[0], y),
                          rowOf(planes[2], pitches[2], y / 2), rowOf(planes[1], pitches[1], y / 2),
                          pairs);
        break;
    default:
        copyRows(picture.luma, p, static_cast<const uint8_t *>(planes[0]), pitches[0] & ~3u,
                  pairs * 4, height);
    }
}
