/*
 * Builds and patches the fixed 192-word command sequence of a compute-shader copy.
 * InitCsBltCmd_exc fills the template from three addresses of the kernel's block and leaves the
 * per-copy words zero. _CsBlt_exc then works on a copy of that template: it writes the source
 * descriptor, the destination, the float constants and the dispatch size, merging several fields
 * under masks so that the template's other bits survive. The constants and the dispatch come from
 * one LayoutSide, so both describe the same extent.
 */
#include "core/csblt_exc.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "core/3dblt_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"

namespace {

constexpr int kUnsupported = static_cast<int>(0x80000008);

// Data words of the three inline uploads.
constexpr uint32_t kConstantDwords = 64;
constexpr uint32_t kDescriptorDwords = 4;
constexpr uint32_t kRecordDwords = 4;

void put(uint32_t *words, uint32_t first, std::initializer_list<uint32_t> values)
{
    // There is no range check; first plus the length of the list has to stay within the 192 words.
    std::copy(values.begin(), values.end(), words + first);
}

// Replaces the bits of `mask` in the word.
void setBits(uint32_t &word, uint32_t mask, uint32_t value)
{
    word = (word & ~mask) | (value & mask);
}

// The surface format the dispatch reads and writes the elements with.
uint32_t elementFormat(uint32_t bitsPerElement)
{
    switch (bitsPerElement) {
    case 32: return 0x2a;
    case 64: return 0x11;
    case 128: return 0x03;
    // Zero marks an unsupported size. _CsBlt_exc tests it before it writes a word, so a refused
    // copy leaves the command untouched.
    default: return 0;
    }
}

// Floor of log2, 0 for 0 and 1.
uint32_t log2Floor(uint32_t x)
{
    return x <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(x)) - 1;
}

// Ceiling of log2, 0 for 0 and 1.
uint32_t log2Ceil(uint32_t x)
{
    // A power of two is its own ceiling: 64 gives 6, while 100 gives 6 + 1 = 7.
    return log2Floor(x) + (x > 1 && !std::has_single_bit(x) ? 1 : 0);
}

uint32_t floatWord(float value)
{
    return std::bit_cast<uint32_t>(value);
}

uint32_t ceilDiv(uint32_t a, uint32_t b)
{
    // The divisor must not be zero, and a + b - 1 has to fit in 32 bits.
    return (a + b - 1) / b;
}

uint32_t sliceZeroAddress(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return r->allocations[0].kernelWord + r->subresources[subresource].slices[0].offset;
}

void patchSourceDescriptor(const RM_RESOURCE_EXC *S, uint32_t s, uint32_t format, uint32_t *w)
{
    const RM_SUBRESOURCEINFO_EXC &sub = S->subresources[s];
    // The address goes in as units of 256 bytes, so the low 8 bits of the slice's address are
    // dropped.
    setBits(w[0], 0x00ffffff, sliceZeroAddress(S, s) >> 8);
    setBits(w[0], 0x7f000000, format << 24);
    setBits(w[1], 0x00007fff, sub.alignedWidth);
    setBits(w[1], 0x7fff0000, sub.alignedHeight << 16);
    setBits(w[2], 0x00078000, 3u << 15);
    setBits(w[2], 0x00000fff, S->depth);
    // With bit 0 of deviceFlags set, word 3 takes the depth less 2, while word 2 above keeps the
    // full depth.
    const uint32_t depth = S->depth - 2 * (S->deviceFlags & 1u);
    // Bit 30 is all that survives of the old word. Bit 31 is set when the source has more than one
    // mip level.
    w[3] = (w[3] & (1u << 30)) | (S->mipLevels & 0xf) << 4 | (depth & 0x7ff) << 19 |
           (S->mipLevels > 1 ? 1u << 31 : 0);
}

void patchDestination(const RM_RESOURCE_EXC *D, uint32_t d, uint32_t *w)
{
    const uint32_t block = D->subresources[d].blockSize >> 2;
    uint32_t &address = w[CSBLT_DESTINATION_ADDRESS];
    // The low 8 bits of this word belong to the template and are kept; the address supplies the
    // upper 24.
    address = (sliceZeroAddress(D, d) & ~0xffu) | (address & 0xff);
    setBits(w[CSBLT_DESTINATION_BLOCK], 0x3fffffff, block);
    w[CSBLT_DESTINATION_BLOCK2] = (w[CSBLT_DESTINATION_BLOCK2] & 0xc0000000) | block;
}

// What the constants describe: the 3D-tiled side of the copy.
struct LayoutSide {
    uint32_t w, h, n, small, packing, msaa;
};

LayoutSide layoutSide(const RMARG_BLT_EXC *t)
{
    // Without the flag on the source the destination is described, even if it is not 3D-tiled
    // either.
    const bool sourceTiled = rmFlag(t->src, 2, RM_FLAG2_3D_TILING);
    const RM_RESOURCE_EXC *L = sourceTiled ? t->src : t->dst;
    const RM_SUBRESOURCEINFO_EXC &l = L->subresources[sourceTiled ? t->srcSubresource
                                                                   : t->dstSubresource];
    return {l.alignedWidth,
            l.alignedHeight,
            l.sliceCount,
            (l.flags & RM_SUB_SMALLER_THAN_TILE) ? 1u : 0u,
            static_cast<uint32_t>((l.slices[0].status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT),
            L->msaaMode};
}

void patchConstants(const LayoutSide &L, uint32_t bitsPerElement, uint32_t tileWidth,
                    uint32_t tileHeight, uint32_t bytesPerTile, uint32_t *w)
{
    // Shifts replace the division, so tile sizes count as powers of two. A width of 100 with
    // 64-pixel tiles gives (100 + 63) >> 6 = 2 tiles.
    const uint32_t lw = log2Floor(tileWidth);
    const uint32_t lh = log2Floor(tileHeight);
    const uint32_t tx = (L.w + (1u << lw) - 1) >> lw;
    const uint32_t ty = (L.h + (1u << lh) - 1) >> lh;
    // The position in this array decides the constant slot, so entries must not be reordered. The
    // fourth is log2 of the bytes per element: 32 bits give 5 - 3 = 2.
    const float values[] = {
        float(L.w),          float(L.h),         float(L.n),
        float(log2Floor(bitsPerElement)) - 3,    float(log2Floor(bytesPerTile)),
        8.0f,                float(L.packing),   float(L.msaa),
        float(log2Ceil(L.w)), float(log2Ceil(L.h)), float(lw),
        float(lh),           0.0f,               float(L.small),
        L.n > 2 ? 1.0f : 0.0f, 0.0f,             float(tx),
        float(ty),           float(tx * ty),     0.0f,
    };
    // Fills words 14 to 33; the other 44 words of the upload keep the template's zeros.
    for (uint32_t k = 0; k < std::size(values); ++k)
        w[CSBLT_CONSTANTS + k] = floatWord(values[k]);
}

// One thread per element, groups of at most 16 x 16, one group layer per slice.
void patchDispatch(const LayoutSide &L, uint32_t *w)
{
    // Both extents must be non-zero, as gx and gy are divisors below. A 100 x 40 surface gets 7 x
    // 3 groups of 16 x 16, so the last column and row reach past its edge.
    const uint32_t gx = std::min(L.w, 16u);
    const uint32_t gy = std::min(L.h, 16u);
    put(w, CSBLT_GROUP_COUNTS, {ceilDiv(L.w, gx), ceilDiv(L.h, gy), L.n});
    // Rounds the threads of a group up to units of 32: 16 x 16 gives (255 >> 5) + 1 = 8, and 10 x
    // 3 gives 1.
    setBits(w[CSBLT_WAVES], 0xfe, (((gx * gy - 1) >> 5) + 1) << 1);
    uint32_t &size = w[CSBLT_GROUP_SIZE];
    size = (size & 7u) | gx << 21 | (gy & 0x7ff) << 10 | 1u << 3;
}

}  // namespace

// Pieces are placed by absolute word index, so resizing one shifts the positions that
// CSBLT_WORD_EXC names. Words 0 to 2 of the block are the ones read here.
int InitCsBltCmd_exc(uint32_t, _CSBLT_HWCMD_EXC *pCommand, const uint32_t *pBlock)
{
    uint32_t *t = pCommand->dw;
    const uint32_t *b = pBlock;
    std::memset(t, 0, sizeof(pCommand->dw));
    put(t, 0, {0x30000410, 0xffffffff});
    // The data of an upload starts 12 words after its first word: 2 + 12 is CSBLT_CONSTANTS, and
    // 78 + 12 is CSBLT_SOURCE_DESCRIPTOR.
    DUZ2PutInlineUpload(t, 2, b[0], kConstantDwords);
    DUZ2PutInlineUpload(t, 78, b[1], kDescriptorDwords);
    DUZ2PutInlineUpload(t, 94, b[2], kRecordDwords);
    put(t, 110, {0xd0140000, 0xef000400});
    put(t, 120, {0xdaa00000, b[0], b[2], 0xdaa00000});
    put(t, 131, {0xd0d02000, 0xd2701000, 0x30000014, 0, 0x30000000, 0, 0x30001c04, 0x00100000,
                 0x30002428, 0, 0x3000242c, 0});
    // The last word of this run lands at 178; the three group counts behind it stay zero until
    // patchDispatch fills them.
    put(t, 144, {0x30001c8c, 0,          0x30001c6c, 0,          0x30002800, 0x04200001,
                 0x3000280c, 3,          0x30002810, 0x0000000c, 0x30002814, 0x0000fffc,
                 0x30003400, 0x00010001, 0x30003408, 0x00000b00, 0x3000340c, 0,
                 0x30003410, 0,          0x30003490, 0,          0x30003414, 0,
                 0x30003494, b[1],       0x30003498, b[2],       0x3000341c, b[0],
                 0x3000346c, 0x0000000f, 0x3000348c, 1,          0xe0000006});
    put(t, 186, {0xd0d02000, 0xd2701000, 0, 0, 0x30000014, 1});
    return 0;
}

int _CsBlt_exc(const RMARG_BLT_EXC *pArg, _CSBLT_HWCMD_EXC *pCommand, uint32_t,
               uint32_t tileWidth, uint32_t tileHeight, uint32_t bytesPerTile)
{
    // The source's element size sets the format for both sides; the destination's is not
    // consulted.
    const RM_RESOURCE_EXC *S = pArg->src;
    const uint32_t format = elementFormat(S->bitsPerElement);
    if (!format)
        return kUnsupported;
    uint32_t *w = pCommand->dw;
    patchSourceDescriptor(S, pArg->srcSubresource, format, &w[CSBLT_SOURCE_DESCRIPTOR]);
    setBits(w[CSBLT_FORMAT], 0xff, format);
    w[CSBLT_OPTIONS] &= ~0x70u;
    patchDestination(pArg->dst, pArg->dstSubresource, w);
    const LayoutSide L = layoutSide(pArg);
    patchConstants(L, S->bitsPerElement, tileWidth, tileHeight, bytesPerTile, w);
    patchDispatch(L, w);
    return 0;
}
