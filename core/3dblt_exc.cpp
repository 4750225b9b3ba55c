/*
 * Fills in a prepared list of 3D-engine command words so that it draws one blit as a single
 * triangle textured with the source. Init3DBltCmd_exc writes the template, and _3DBlt_exc then
 * patches vertices, source and destination, followed by colour key, ProcAmp and deinterlacing
 * where the request's flags ask for them. The steps share nothing but the word array, the request
 * and a block of address words, yet many keep template bits or reuse words an earlier step wrote,
 * so the template has to come first and the order matters. Ke3DBlt_exc builds a request from a
 * plain description and takes the same path.
 */
#include "core/3dblt_exc.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/rm_resource_exc.h"
#include "core/rm_view_exc.h"

namespace {

// Nothing checks the range here, so the caller has to keep first plus the number of values inside
// the command's array.
void put(uint32_t *words, uint32_t first, std::initializer_list<uint32_t> values)
{
    std::memcpy(words + first, values.begin(), values.size() * sizeof(uint32_t));
}

// Twelve words that make the copy engine write the n data words behind them to
// `address`.
void putInlineUpload(uint32_t *words, uint32_t first, uint32_t address, uint32_t n)
{
    // The count n stands in the last two of the twelve words, so data starts at first + 12. The
    // vertex packet at 10 with 21 words has 0x00010015 in word 20 and 0xc0000015 in word 21, and a
    // step that changes the amount of data must rewrite both.
    put(words, first,
        {0x3001044c, address, 0x05000100, 0x30000400, 0, 0x30000404, 0x3fff3fff, 0xbdcc3300, 0,
         0, 0x00010000 | n, 0xc0000000 | n});
}

// Uploads of the vertices, the source descriptors and the sampler.
constexpr uint32_t kVertexDwords = 21;
constexpr uint32_t kDescriptorDwords = 4;
constexpr uint32_t kSamplerDwords = 4;

// Template words the patch steps write.
constexpr uint32_t kVertexPacket = 10;   // its size words are 20 and 21
// Packet start 10 plus the twelve header words. The space up to the descriptor packet at 58 is 36
// words, exactly what the deinterlacing vertices need; the plain ones use 21.
constexpr uint32_t kVertexData = 22;
constexpr uint32_t kDescriptorPacket = 58;  // size words 68 and 69
// Three descriptors of four words fit in 70 to 81, right before the sampler packet at 82. The
// plain blit uploads the first one alone.
constexpr uint32_t kDescriptor = 70;     // 74 and 78: the two further fields
constexpr uint32_t kSampler = 94;
// Its twelve header words are followed by data in 110 to 157, which is room for the 48 ProcAmp
// words, and the colour key packet starts right behind at 158.
constexpr uint32_t kConstantPacket = 98;  // ProcAmp and deinterlacing constants
constexpr uint32_t kColorKeyPacket = 158;
constexpr uint32_t kColorKeyData = 170;
constexpr uint32_t kPsModeWord = 295;
// The template leaves words 362 to 380 zero. The depth destination fills the group here, the
// colour destination the one at 367 and, for clear words, the one at 372.
constexpr uint32_t kDepthRegisters = 362;
constexpr uint32_t kColorRegisters = 367;
constexpr uint32_t kClearColorRegisters = 372;
constexpr uint32_t kDrawWord = 385;

// Vertices of the plain blit: x, y, z, w, u, v, slice; of the deinterlacing blit: x, y,
// z, w and four coordinate pairs.
constexpr uint32_t kVertexFloats = 7;
constexpr uint32_t kDiVertexFloats = 12;
constexpr uint32_t kDiVertexDwords = 3 * kDiVertexFloats;
constexpr uint32_t kDiDescriptorDwords = 12;
constexpr uint32_t kProcAmpDwords = 48;
constexpr uint32_t kDiConstantDwords = 8;

constexpr uint32_t kSizeMask = 0xfc000000;  // the data word's tag bits

constexpr int kInvalidArgument = static_cast<int>(0x80000003);

uint32_t bits(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// Sets `width` bits from `shift` on to `value`.
void setBits(uint32_t &word, unsigned shift, unsigned width, uint32_t value)
{
    // The case for 32 bits is needed because shifting a 32-bit value by 32 is undefined. Value
    // bits beyond the width are cut off and don't spill into the neighbouring fields.
    const uint32_t mask = (width >= 32 ? ~0u : (1u << width) - 1) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
}

void setBit(uint32_t &word, unsigned bit, bool on)
{
    setBits(word, bit, 1, on ? 1 : 0);
}

// Codes 2 and 4 are the quarter turns, for which width and height change places. The vertex step
// and the descriptor step both ask this, and must agree, or the normalised coordinates would be
// scaled by other extents than the descriptor states.
bool rotatedSource(const RM_RESOURCE_EXC *S)
{
    return (S->deviceFlags & 0x10) && (S->rotation == 2 || S->rotation == 4);
}

// The source is shown turned on a destination that turns it back.
bool turnedPair(const RM_RESOURCE_EXC *S, const RM_RESOURCE_EXC *D)
{
    return (D->deviceFlags & 0x20) && (S->deviceFlags & 0x10);
}

bool isVolume(const RM_RESOURCE_EXC *r)
{
    return r->dimension == RM_DIMENSION_VOLUME;
}

uint32_t dsCode(const RM_RESOURCE_EXC *r)
{
    return (r->flags.bytes[1] & RM_FLAG1_DS_FORMAT) >> RM_FLAG1_DS_FORMAT_SHIFT;
}

struct Point {
    int32_t x, y;
};

// The request's boxes as the steps name their sides.
struct Boxes {
    explicit Boxes(const RMARG_BLT_EXC &a)
        : sl(a.srcBox.left), st(a.srcBox.top), sr(a.srcBox.right), sb(a.srcBox.bottom),
          dl(a.dstBox.left), dt(a.dstBox.top), dr(a.dstBox.right), db(a.dstBox.bottom),
          sw(sr - sl), sh(sb - st), dw(dr - dl), dh(db - dt)
    {
    }
    // Members are initialised in the order declared here, so the extents have to stay behind the
    // sides they are computed from. They are signed: a box given bottom first has a negative
    // height.
    int32_t sl, st, sr, sb, dl, dt, dr, db, sw, sh, dw, dh;
};

// Texture points of the three vertices by rotation code; codes outside 2-4 sample
// unrotated.
void texturePoints(const Boxes &b, uint32_t rotation, Point (&p)[3])
{
    // The points lie at one corner and at twice the box's extent along each axis, matching a
    // triangle whose long edge passes through the opposite corner of the destination box. A source
    // box 0, 0, 64, 32 gives (0,0), (128,0), (0,64) unrotated and (64,0), (64,64), (-64,0) for
    // code 2.
    switch (rotation) {
    case 2:
        // Going right on the destination goes down the source, and going down goes left.
        p[0] = {b.sr, b.st}, p[1] = {b.sr, b.sb + b.sh}, p[2] = {b.sl - b.sw, b.st};
        break;
    case 3:
        // A half turn: both axes run backwards from the lower right corner.
        p[0] = {b.sr, b.sb}, p[1] = {b.sl - b.sw, b.sb}, p[2] = {b.sr, b.st - b.sh};
        break;
    case 4:
        // The opposite quarter turn to code 2: going right on the destination goes up the source,
        // and going down goes right.
        p[0] = {b.sl, b.sb}, p[1] = {b.sl, b.st - b.sh}, p[2] = {b.sr + b.sw, b.sb};
        break;
    default:
        p[0] = {b.sl, b.st}, p[1] = {b.sr + b.sw, b.st}, p[2] = {b.sl, b.sb + b.sh};
        break;
    }
}

// Positions of the three vertices of the deinterlacing blit by rotation code.
void diPositions(const Boxes &b, uint32_t rotation, Point (&p)[3])
{
    // Here the positions turn while the texture coordinates stay as they are, with the same result
    // on screen as texturePoints for the same code. For code 2 and a destination box 0, 0, 100, 50
    // the vertices are (0,50), (0,-50), (200,50), so the source's right points up.
    switch (rotation) {
    case 2:
        p[0] = {b.dl, b.db}, p[1] = {b.dl, b.dt - b.dh}, p[2] = {b.dr + b.dw, b.db};
        break;
    case 3:
        p[0] = {b.dr, b.db}, p[1] = {b.dl - b.dw, b.db}, p[2] = {b.dr, b.dt - b.dh};
        break;
    case 4:
        p[0] = {b.dr, b.dt}, p[1] = {b.dr, b.db + b.dh}, p[2] = {b.dl - b.dw, b.dt};
        break;
    default:
        p[0] = {b.dl, b.dt}, p[1] = {b.dr + b.dw, b.dt}, p[2] = {b.dl, b.db + b.dh};
        break;
    }
}

// The slice coordinate of a volume source, else 0.
float sliceCoordinate(const RMARG_BLT_EXC &a)
{
    if (!isVolume(a.src))
        return 0.0f;
    // Takes the middle of the destination slice as a fraction of the destination's depth, so that
    // source and destination may differ in their number of slices: slice 1 of 4 gives 3/8.
    if (rmBltFlag(&a, 1, RM_BLT1_SLICE_CENTRES)) {
        const RM_SUBRESOURCEINFO_EXC &d = a.dst->subresources[a.dstSubresource];
        return static_cast<float>(2 * a.dstSlice + 1) / static_cast<float>(2 * d.sliceCount);
    }
    // Otherwise the coordinate is the near edge of the source slice: slice 1 of 4 gives 0.25.
    const RM_SUBRESOURCEINFO_EXC &s = a.src->subresources[a.srcSubresource];
    return static_cast<float>(a.srcSlice) / static_cast<float>(s.sliceCount);
}

void putPlainVertices(const RMARG_BLT_EXC &a, float W, float H, uint32_t *t)
{
    const Boxes b(a);
    uint32_t rotation = rmBltRotation(&a);
    // 6 - rotation exchanges codes 2 and 4, reversing the quarter turn for a destination that
    // turns the picture back. Code 3 is its own reverse and needs no change.
    if (turnedPair(a.src, a.dst) && (rotation == 2 || rotation == 4))
        rotation = 6 - rotation;
    Point tex[3];
    texturePoints(b, rotation, tex);
    // One triangle covers the whole box: for 0, 0, 100, 50 it is (0,0), (200,0), (0,100), whose
    // long edge runs through the corner (100,50). The positions never turn here, as the texture
    // points carry the rotation.
    const Point position[3] = {{b.dl, b.dt}, {b.dr + b.dw, b.dt}, {b.dl, b.db + b.dh}};
    const bool oneDimensional = a.src->dimension == 2;
    const float w = sliceCoordinate(a);
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t *v = t + kVertexData + i * kVertexFloats;
        v[0] = bits(static_cast<float>(position[i].x));
        v[1] = bits(static_cast<float>(position[i].y));
        v[2] = bits(0.0f);
        v[3] = bits(1.0f);
        // Texels become fractions of the subresource's extents, so 64 on a width of 256 is 0.25.
        // Values beyond 1 or below 0 occur at the two outer vertices, since these lie outside the
        // box.
        v[4] = bits(static_cast<float>(tex[i].x) / W);
        v[5] = bits(oneDimensional ? 0.0f : static_cast<float>(tex[i].y) / H);
        v[6] = bits(w);
    }
    setBits(t[224], 14, 6, 4);
}

void putDiVertices(const RMARG_BLT_EXC &a, float W, float H, uint32_t *t)
{
    const Boxes b(a);
    uint32_t rotation = rmBltRotation(&a);
    // A rotation in the request (code 2 or above) wins. Otherwise the code comes from the source
    // resource itself, with 2 and 4 exchanged, because this path turns the positions by a code the
    // request does not hold.
    if (rotation <= 1 && turnedPair(a.src, a.dst)) {
        const uint32_t turned = a.src->rotation;
        rotation = turned == 3 ? 3 : turned == 4 ? 2 : turned == 2 ? 4 : rotation;
    }
    Point position[3];
    diPositions(b, rotation, position);
    const float u0 = static_cast<float>(b.sl) / W, u1 = static_cast<float>(b.sr + b.sw) / W;
    const float v0 = static_cast<float>(b.st) / H, v1 = static_cast<float>(b.sb + b.sh) / H;
    // The second and third coordinate pairs are the first one moved by e up and down. It is one
    // over the source box's height, about 0.0021 for 480 rows, so that height must not be zero.
    const float e = 1.0f / static_cast<float>(b.sh);
    const float pairs[3][8] = {
        {u0, v0, u0, v0 - e, u0, v0 + e, u0, v0},
        {u1, v0, u1, v0 - e, u1, v0 + e, static_cast<float>(b.sr + b.sw), v0},
        {u0, v1, u0, v1 - e, u0, v1 + e, u0, static_cast<float>(b.sb + b.sh)},
    };
    for (uint32_t i = 0; i < 3; ++i) {
        // The vertices start at words 22, 34 and 46, and the last ends at 57, directly before the
        // descriptor packet.
        uint32_t *v = t + kVertexData + i * kDiVertexFloats;
        v[0] = bits(static_cast<float>(position[i].x));
        v[1] = bits(static_cast<float>(position[i].y));
        v[2] = bits(0.0f);
        v[3] = bits(1.0f);
        for (uint32_t k = 0; k < 8; ++k)
            v[4 + k] = bits(pairs[i][k]);
    }
    // Touches bits 14 to 19 alone; _3DBlt_SetVideoDI_exc later sets the fields from bit 20 on in
    // the same word.
    setBits(t[224], 14, 6, 12);
}

// ---------------------------------------------------------------------------------------
// Source and destination

void putDestinationRectangle(const Boxes &b, uint32_t *t)
{
    // The right side is stored inclusive, hence the - 1: left 10 and right 110 give 0x006d000a.
    // The mask keeps a negative left side out of the upper half.
    t[275] = static_cast<uint32_t>(b.dl & 0xffff) | static_cast<uint32_t>(b.dr - 1) << 16;
    // A box given bottom first is stored with its rows in rising order, and bit 12 of word 271
    // records the direction instead. Top 50 and bottom 0 give rows 0 to 49 with the bit cleared.
    const bool downward = b.dt < b.db;
    const int32_t first = downward ? b.dt : b.db;
    const int32_t last = downward ? b.db - 1 : b.dt - 1;
    t[277] = static_cast<uint32_t>(first & 0xffff) | static_cast<uint32_t>(last) << 16;
    setBit(t[271], 12, downward);
}

void putSampleMask(const RM_RESOURCE_EXC *D, uint32_t *t)
{
    // The mask has one bit per sample: modes 1, 2 and 3 give 2, 4 and 8 bits, and other modes
    // count as a single sample. The same mask goes into two registers, which have to be changed
    // together.
    const uint32_t mode = D->msaaMode;
    const uint32_t mask = mode == 1 ? 3 : mode == 2 ? 15 : mode == 3 ? 255 : 1;
    setBits(t[269], 16, 16, mask);
    setBits(t[312], 0, 16, mask);
    setBits(t[269], 9, 2, mode & 3);
    setBits(t[kPsModeWord], 7, 3, mode);
}

// The sampled format of a depth source by its depth/stencil code; 0 keeps the template's.
uint32_t depthSourceFormat(const RM_RESOURCE_EXC *S)
{
    switch (dsCode(S)) {
    case 2: return 0x37;
    case 4: case 5: return 0x2d;
    case 8: case 9: return 0x28;
    default: return 0;
    }
}

void putSourceDescriptor(const RMARG_BLT_EXC &a, uint32_t *t)
{
    const RM_RESOURCE_EXC *S = a.src;
    const RM_SUBRESOURCEINFO_EXC &s = S->subresources[a.srcSubresource];
    const bool atSlice = rmBltFlag(&a, 1, RM_BLT1_SRC_AT_SLICE);
    uint32_t address = 0;
    // A resource without allocations, such as an external side, gets address 0. With the flag set
    // the base moves to the slice itself, and putSourceSelection then describes that slice as a
    // whole image.
    if (S->allocations && S->allocationCount)
        address = S->allocations[0].kernelWord + (atSlice ? s.slices[a.srcSlice].offset : 0);
    // The field counts units of 256 bytes, so 0x12345600 is stored as 0x123456 and the low eight
    // address bits are dropped.
    setBits(t[kDescriptor], 0, 24, address >> 8);
    if (!rmBltFlag(&a, 1, RM_BLT1_DEPTH))
        setBits(t[kDescriptor], 24, 7, a.srcFormat);
    else if (const uint32_t format = depthSourceFormat(S))
        setBits(t[kDescriptor], 24, 7, format);

    // These are the extents of the whole resource; the level is picked in word 73.
    // putSourceSelection replaces them where a single subresource is described.
    uint32_t width = S->width, height = S->height;
    if (rotatedSource(S))
        std::swap(width, height);
    setBits(t[71], 0, 15, width);
    setBits(t[71], 16, 15, height);
    setBit(t[71], 31, rmFlag(S, 1, RM_FLAG1_SRGB) && !rmBltFlag(&a, 0, RM_BLT0_ONE_FORMAT));
    setBits(t[72], 15, 4, isVolume(S) ? 3 : 6);
    setBit(t[72], 19, !rmFlag(S, 0, RM_FLAG0_SLICE_MAJOR));
    setBits(t[72], 12, 2, S->msaaMode & 3);
}

// Which mip level and array slice the descriptor selects.
void putSourceSelection(const RMARG_BLT_EXC &a, uint32_t *t)
{
    const RM_RESOURCE_EXC *S = a.src;
    // In both cases the subresource is described as an image of its own, so its own extents
    // replace the resource's and no level or slice may be selected on top.
    if (rmBltFlag(&a, 1, RM_BLT1_SRC_AT_SLICE) ||
        rmFlag(S, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE)) {
        const RM_SUBRESOURCEINFO_EXC &s = S->subresources[a.srcSubresource];
        setBits(t[71], 0, 15, s.width);
        setBits(t[71], 16, 15, s.height);
        setBits(t[72], 0, 12, 1);
        // This is what the general path below writes for subresource 0 of a resource with one
        // level: level 0, 1 in the next field (16), slice 0, and 1 at bit 19. The top two bits are
        // kept.
        t[73] = (t[73] & 0xc0000000) | 1u << 19 | 16;
        return;
    }
    // Zero levels count as one, as the divisions below need a divisor.
    const uint32_t m = S->mipLevels ? S->mipLevels : 1;
    const uint32_t q = a.srcSubresource;
    const bool volume = isVolume(S);
    setBits(t[72], 0, 12, volume ? S->depth : S->arraySize);
    // Subresources are numbered level by level within each slice. With 3 levels, subresource 7 is
    // level 1 of slice 2, so the fields from bit 0 on become 1, 2, 2 and 3.
    setBits(t[73], 0, 4, q % m);
    setBits(t[73], 4, 4, q % m + 1);
    setBits(t[73], 8, 11, volume ? 0 : q / m);
    setBits(t[73], 19, 11, volume ? S->depth - 2 * (S->deviceFlags & 1) : q / m + 1);
    setBit(t[73], 31, m >= 2);
}

void putSampler(const RMARG_BLT_EXC &a, uint32_t deviceKind, uint32_t *t)
{
    const Boxes b(a);
    // Mirrored boxes have negative extents; the absolute value lets a flipped copy of equal size
    // still count as unscaled.
    auto size = [](int32_t extent) { return std::fabs(static_cast<float>(extent)); };
    const bool sameSize = size(b.dw) == size(b.sw) && size(b.dh) == size(b.sh);
    // Point sampling is exact where nothing is scaled. A colour key needs it even when scaling,
    // since blending a key texel with its neighbours would yield a colour that no longer matches
    // the key.
    const bool point = sameSize || rmBltFlag(&a, 0, RM_BLT0_COLOR_KEY) || a.filter == 1;
    setBits(t[kSampler], 0, 6, point ? 0x10 : 0x25);
    setBits(t[kSampler + 1], 28, 2, point ? 0 : 3);
    if (deviceKind == BLT3D_DEVICE_KIND_90000 || deviceKind == BLT3D_DEVICE_KIND_90001)
        setBits(t[kSampler], 30, 2, 1);
}

// The tile fields a destination register takes from its subresource.
void putTileFields(const RM_SUBRESOURCEINFO_EXC &d, uint32_t &word, unsigned compressibleBit)
{
    // Bit 3 of tileMode is the one used, which is where ExternalSide puts its tile bit. The
    // compressible bit's place is a parameter because the depth word has it at 14 and the colour
    // word at 15.
    setBits(word, 8, 3, d.tileArrangement & 7);
    setBit(word, 11, (d.tileMode >> 3) & 1);
    setBit(word, compressibleBit, (d.flags & RM_SUB_COMPRESSIBLE) != 0);
}

uint32_t alignedSize(const RM_SUBRESOURCEINFO_EXC &d, bool exchanged)
{
    // Two fields of 15 bits each: 1920 by 1088 gives 0x02200780. The exchange serves colour
    // destinations under a quarter turn.
    const uint32_t w = exchanged ? d.alignedHeight : d.alignedWidth;
    const uint32_t h = exchanged ? d.alignedWidth : d.alignedHeight;
    return (w & 0x7fff) | (h & 0x7fff) << 15;
}

// The destination's address word: its slice's address with the template's low bits.
void putAddress(const RM_RESOURCE_EXC *D, uint32_t subresource, uint32_t offset, uint32_t &word)
{
    // Without an allocation the offset itself, rounded down to 256 bytes, serves as the address.
    // This is the case for external blits, whose single slice has offset 0.
    const MM_ALLOCATION_EXC *allocation = D->allocations && D->allocationCount
                                              ? rmSubresourceAllocation(D, subresource)
                                              : nullptr;
    const uint32_t address = allocation ? rmiAddressWord(*allocation, offset) : offset & ~0xffu;
    word = address | (word & 0xff);
}

void putDepthDestination(const RMARG_BLT_EXC &a, uint32_t *t)
{
    const RM_RESOURCE_EXC *D = a.dst;
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[a.dstSubresource];
    // Adds bits to the template's word, while words 317 and 318 below are zero in the template and
    // get their register header and value from here.
    t[316] |= 0x01030200;
    t[317] = 0x30001420;
    const uint32_t code = dsCode(D);
    if (code == 2)
        setBits(t[318], 0, 8, 1);
    else if (code == 4 || code == 5)
        setBits(t[318], 0, 8, 2);
    else if (code == 8 || code == 9)
        setBits(t[318], 0, 8, 0);
    putTileFields(d, t[318], 14);
    t[kDepthRegisters] = 0x3000202c;
    t[363] = alignedSize(d, false);
    t[364] = 0x30002030;
    // The engine's address comes from the relocation, which names the request's slice.
    putAddress(D, a.dstSubresource, d.slices[0].offset, t[365]);
    setBit(t[kPsModeWord], 11, true);
    // The template has zero in this word, and the destination steps each write their own value, so
    // one of them has to run before the command is complete.
    t[kDrawWord] = 0x64441400;
    // Turns on bits 0, 2 and 7, turns off bit 3 and keeps the rest of the byte, including bit 4,
    // which the colour key step sets.
    setBits(t[322], 0, 8, (t[322] & 0x72) | 0x85);
}

bool isSpecialTarget(const RMARG_BLT_EXC &a, const RM_SUBRESOURCEINFO_EXC &d, bool srgbWrite)
{
    // A target that converts to sRGB on writing is excluded even if its arrangement and format
    // fit. A hit sets bit 31 of the target word and replaces the table's mode by 6.
    const uint32_t f = a.dstFormat;
    return d.tileArrangement == 4 && (f == 28 || f == 80 || f == 81 || f == 87) && !srgbWrite;
}

void putColorDestination(const RMARG_BLT_EXC &a, uint32_t deviceKind, uint32_t *t)
{
    const RM_RESOURCE_EXC *D = a.dst;
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[a.dstSubresource];
    const bool srgbWrite = !rmBltFlag(&a, 0, RM_BLT0_ONE_FORMAT) && rmFlag(D, 1, RM_FLAG1_SRGB);
    const bool special = isSpecialTarget(a, d, srgbWrite);
    t[316] |= 0x30000001;
    // A reference, so the patches below, down to the clear bit at the end, change the command in
    // place.
    uint32_t &target = t[328];
    setBits(target, 0, 8, a.dstFormat);
    putTileFields(d, target, 15);
    // The mask 0xf7 drops bit 3, which is then set again for sRGB writes alone. From the
    // template's zero this gives 5 or 13.
    setBits(target, 16, 8, ((target >> 16) & 0xf7) | 5 | (srgbWrite ? 8 : 0));
    setBit(target, 29, false);
    setBit(target, 30, D->dimension == RM_DIMENSION_BUFFER);
    setBit(target, 31, special);
    setBit(t[kPsModeWord], 12, true);
    setBits(t[kPsModeWord], 22, 4, 1);
    // The table ends at HW_SURF_FORMAT_MODE_COUNT; a format beyond it gets mode 0 and does not
    // read past the end.
    const uint32_t mode =
        a.dstFormat < HW_SURF_FORMAT_MODE_COUNT ? __SurfFmtModeTable[a.dstFormat] : 0;
    setBits(t[306], 4, 3, special ? 6 : mode);
    const uint32_t rotation = rmBltFlag(&a, 0, RM_BLT0_ROTATION_PLUS_ONE)
                                  ? 1
                                  : (a.bltFlags[0] & RM_BLT0_ROTATION) >> RM_BLT0_ROTATION_SHIFT;
    // On these two device kinds a quarter turn exchanges the aligned width and height, unless
    // source and destination cancel each other's turn. _3DBlt_exc tests the same kinds when it
    // drops the half turn.
    const bool exchanged = (rotation == 2 || rotation == 4) &&
                           (deviceKind == BLT3D_DEVICE_KIND_20000 ||
                            deviceKind == BLT3D_DEVICE_KIND_90000) &&
                           !turnedPair(a.src, D);
    t[kColorRegisters] = 0x30002428;
    t[368] = alignedSize(d, exchanged);
    t[369] = 0x3000242c;
    // The requested slice selects the offset, and the low byte of word 370 stays as the template
    // has it.
    putAddress(D, a.dstSubresource, d.slices[a.dstSlice].offset, t[370]);
    t[kDrawWord] = 0x64441c00;
    if (rmBltFlag(&a, 1, RM_BLT1_SRC_CLEAR_WORDS)) {
        t[kClearColorRegisters] = 0x30032468;
        std::memcpy(&t[373], d.slices[0].clearValue, sizeof(d.slices[0].clearValue));
        setBit(target, 14, true);
    }
}

// ---------------------------------------------------------------------------------------
// Colour key, ProcAmp, deinterlacing

// The colour-key shader's values for the source format: key colour, channel enables and
// tolerance; other formats keep the table's.
void colorKeyValues(uint32_t format, uint32_t k, float (&values)[7])
{
    // The tolerance stays below one step of the channel, so that a neighbouring colour is not
    // taken for the key. For 8-bit channels a step is 1/255, about 0.0039, against 3/2048, about
    // 0.0015. Key 0x00ff8000 becomes 1.0, 0.502, 0.0.
    switch (format) {
    case 80:
    case 81:
        values[0] = static_cast<float>((k >> 16) & 0xff) / 255.0f;
        values[1] = static_cast<float>((k >> 8) & 0xff) / 255.0f;
        values[2] = static_cast<float>(k & 0xff) / 255.0f;
        values[3] = values[4] = values[5] = 1.0f;
        values[6] = 3.0f / 2048.0f;
        break;
    case 82:
        // Channels of 5, 6 and 5 bits. The finest step is 1/63, about 0.016, so the tolerance can
        // be wider, 3/512 or about 0.006.
        values[0] = static_cast<float>((k >> 11) & 0x1f) / 31.0f;
        values[1] = static_cast<float>((k >> 5) & 0x3f) / 63.0f;
        values[2] = static_cast<float>(k & 0x1f) / 31.0f;
        values[3] = values[4] = values[5] = 1.0f;
        values[6] = 3.0f / 512.0f;
        break;
    case HW_FORMAT_RAW_BUFFER:
        // One channel carries the key; the other two are disabled by zeros in their enables.
        values[0] = static_cast<float>(k & 0xff) / 255.0f;
        values[1] = values[2] = 0.0f;
        values[3] = 1.0f;
        values[4] = values[5] = 0.0f;
        values[6] = 1.0f / 2048.0f;
        break;
    default:
        for (uint32_t i = 0; i < 7; ++i)
            values[i] = std::bit_cast<float>(PShader_BltWithSrcColorKeyIMMData[2 * i]);
        break;
    }
}

// The inline upload of the ProcAmp and deinterlacing constants to block word 3: the
// vertex packet's words with its own address and size.
void putConstantPacket(uint32_t *t, const uint32_t *b, uint32_t n)
{
    // Copies words 10 to 19, so the template's vertex packet must be in place. The first size word
    // is written here, while the callers write the second, since it takes its tag bits from word
    // 21.
    std::memcpy(&t[kConstantPacket], &t[kVertexPacket], 10 * sizeof(uint32_t));
    t[kConstantPacket + 1] = b[3];
    t[kConstantPacket + 10] = 0x00010000 | n;
}

// The pixel stage's constant set-up that ProcAmp and deinterlacing share.
void putVideoConstants(uint32_t *t, const uint32_t *b)
{
    t[299] = 0x30004810;
    t[300] = b[3];
    t[301] = 0x30004860;
    setBits(t[302], 0, 16, (t[302] & 0xf000) | 0x10);
    setBit(t[304], 0, true);
    // Replaces block word 3, which the template put into this place.
    t[199] = b[4];
}

bool isYuvSurface(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_TWO_PIXEL_PACKED) || rmFlag(r, 1, RM_FLAG1_VIDEO_FORMAT);
}

void putFloats(uint32_t *t, uint32_t first, const float *values, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        t[first + i] = bits(values[i]);
}

// The ProcAmp rows: hue turns the chroma plane, saturation and contrast scale it, and
// contrast and brightness scale and move luma.
void putProcAmpRows(const float (&procAmp)[4], uint32_t *t)
{
    // The order is brightness, contrast, hue in degrees, saturation. With 0, 1, 0, 1 the rows
    // become the identity with the offsets 0.5, 16/256 and 0.5 added.
    const float brightness = procAmp[0], contrast = procAmp[1], saturation = procAmp[3];
    const float angle = procAmp[2] * 3.1415925f / 180.0f;
    const double cs = static_cast<double>(contrast) * saturation;
    const auto c = static_cast<float>(cs * std::cos(static_cast<double>(angle)));
    const auto s = static_cast<float>(cs * std::sin(static_cast<double>(angle)));
    // Rows of three factors and an offset, in the order Cb, Y, Cr. Brightness counts in 1/256
    // steps: 16 moves the luma offset from 0.0625 to 0.125.
    const float rows[12] = {c,    0.0f,     s, 0.5f,  0.0f, contrast, 0.0f,
                            (16.0f + brightness) / 256.0f, -s, 0.0f, c, 0.5f};
    putFloats(t, 130, rows, 12);
}

}  // namespace

// Indexed by destination format and read by putColorDestination. The entries run from 0 to 5; mode
// 6 is given to special targets in code and does not appear here.
extern "C" const uint32_t SurfFmtModeTable[HW_SURF_FORMAT_MODE_COUNT] = {
    0, 0, 0, 4, 2, 0, 0, 0, 0, 1, 1, 0, 5, 0, 3, 0,  // 0-15
    0, 4, 2, 0, 2, 0, 2, 1, 1, 5, 1, 1, 1, 1, 5, 1,  // 16-31
    3, 1, 1, 0, 5, 0, 3, 0, 0, 0, 4, 2, 0, 2, 0, 2,  // 32-47
    1, 1, 5, 1, 3, 0, 1, 0, 0, 5, 0, 3, 0, 1, 5, 1,  // 48-63
    3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 64-79
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 80-95
    1, 1, 1, 1, 0, 0, 1, 1, 2, 1, 1, 1, 0, 0, 1, 1,  // 96-111
    0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0,  // 112-127
};

int Init3DBltCmd_exc(uint32_t, _3DBLT_HWCMD_EXC *pCommand, const uint32_t *pBlock)
{
    uint32_t *t = pCommand->dw;
    const uint32_t *b = pBlock;
    // The words no put below covers must be zero: later steps set single fields in some of them
    // and leave others as they are.
    std::memset(t, 0, sizeof(pCommand->dw));
    put(t, 0, {0x64040c00, 0x001fffed, 0x75bfffe1, 0x64040c00, 0x0000000d, 0x75a00001,
               0x30000410, 0xffffffff, 0x3000040c, 0});
    // Block words 0, 1 and 2 are the upload addresses of vertices, descriptor and sampler. The
    // same words come back further down where the command refers to the uploaded data, so both
    // places must name the same block.
    putInlineUpload(t, 10, b[0], kVertexDwords);
    putInlineUpload(t, 58, b[1], kDescriptorDwords);
    putInlineUpload(t, 82, b[2], kSamplerDwords);
    put(t, 94, {0x00002480, 0, 0x0000fff0, 0});
    put(t, 184, {0xd0140000, 0x64040000, 0x0000002d, 0x75a00021, 0xef000400});
    put(t, 197, {0xdaa00000, b[0], b[3], 0xdaa00000});
    put(t, 208, {0xd2701000, 0xd2700000, 0xd2501003, 0xd2500003, 0x30000014, 0, 0x30000000, 0,
                 0x30000800});
    put(t, 218, {0x30033000, b[0], 0, 0x00000054, 0x8000001c, 0x30013200, 0x00000100});
    put(t, 228, {0x30013300, 1, 1});
    put(t, 234, {0x30023380, 0, 2, 0});
    put(t, 238, {0x30003400, 0xa401f71a, 0x30003408, 0x08204a20, 0x30003414, b[4],
                 0x3000348c, 0,          0x30005000, 0,          0x30005400, 0,
                 0x30007c00, 0,          0x30003800, 0,          0x30003c00, 0x80000000,
                 0x30003c58, 3,          0x30004000, 0x8221c000, 0x30004004, 0x00000080,
                 0x3000400c, 3,          0x30004010, 0x04605400, 0x30004018, b[6]});
    put(t, 268, {0x30000c00, 1, 0x30000c04, 0x00003000, 0x30000c08, 6, 0x30000c0c, 0,
                 0x30000c4c, 0, 0x30000c8c, 0, 0x30000ccc, 0x3f800000});
    put(t, 282, {0x30004400, 0x8021c000, 0x30004404, 0x00000081, 0x30004424, 3,
                 0x30004428, 0x00104000, 0x3000442c, b[7],       0x30004800, 0xa8000000,
                 0x30004804, 0x04008000, 0x30004808, 0});
    put(t, 303, {0x30004880, 0, 0x30004884, 0x02492490, 0x30004888, b[1], 0x3000488c, b[2],
                 0x30004890, 0});
    put(t, 313, {0x30001004, 0x0000000f, 0x30001008, 0xc8600002});
    put(t, 319, {0x3000142c, 0, 0x3000182c, 0, 0x30001020, 0, 0x30001c38, 0});
    // Bits 16 and up of such a header hold the number of values that follow minus one: 7 here for
    // eight words. A step that makes a list longer has to change its header too.
    put(t, 327, {0x30071c04, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c});
    put(t, 336, {0x30001c4c, 0x3c000000, 0x30001c8c, 0,          0x30001c6c, 0,
                 0x30002800, 0x10200001, 0x30002804, 0x03030303, 0x30002808, 0x00e00000,
                 0x3000280c, 7,          0x30002810, 7,          0x30002814, 0x001ffff8,
                 0x30002040, 0x00000fff, 0x30002044, 0x00fff000, 0x30002048, 0x0f000000,
                 0x3000204c, 0xf0000000});
    put(t, 381, {0x50300000, 3, 0xd2701000, 0xd2700000, 0, 0x0000004d, 0x75a00041, 0xd2501003,
                 0xd2500003});
    put(t, 394, {0x30000014, 1});
    return 0;
}

// References, not copies, so both names of each table read the same array.
const uint32_t (&__SurfFmtModeTable)[HW_SURF_FORMAT_MODE_COUNT] = SurfFmtModeTable;
const int32_t (&__BitCountTable)[HW_SURF_FORMAT_COUNT] = BitCountTable;

// Pairs of a float's bits and a second word. The colour key step replaces the first of each pair
// and keeps the second. The defaults are key 0, three enables of 1.0 and a tolerance of 3/1024.
const uint32_t PShader_BltWithSrcColorKeyIMMData[BLT3D_COLORKEY_IMM_DWORDS] = {
    0,          0x807c0400, 0,          0x007c0500, 0,          0x807c0600, 0x3f800000,
    0x007c0800, 0x3f800000, 0x807c0900, 0x3f800000, 0x007c0a00, 0x3b400000, 0x007c0700,
};

// The first four floats stand apart in all three matrices; behind them come three rows of three
// factors and an offset.
const float Constants_Identity[BLT3D_MATRIX_FLOATS] = {
    1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
};
// Studio-range BT.601 RGB to Cb, Y, Cr with offsets 128/256 and 16/256.
const float Constants_RGB601toYUV601[BLT3D_MATRIX_FLOATS] = {
    1, 1, 1, 1, -0.148f, -0.291f, 0.439f, 0.5f, 0.257f, 0.504f, 0.098f, 0.0625f,
    0.439f, -0.368f, -0.071f, 0.5f,
};
// Full-range BT.601 Cb, Y, Cr to R, G, B with the chroma offset 128/255.
const float Constants_YUV601toRGB601[BLT3D_MATRIX_FLOATS] = {
    1, 1, 1, 1, 0, 1, 1.402f, -0.703749f, -0.34414f, 1, -0.71414f, 0.531215f,
    1.772f, 1, 0, -0.889475f,
};

uint32_t __rmiIsSrgbFormat_exc(Hw_Surf_Format format)
{
    switch (format) {
    case 29: case 71: case 73: case 75: case 102: case 103:
        return 1;
    default:
        return 0;
    }
}

int _3DBlt_SetVertexStream_exc(RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand)
{
    const RM_SUBRESOURCEINFO_EXC &s = pArg->src->subresources[pArg->srcSubresource];
    auto W = static_cast<float>(s.width), H = static_cast<float>(s.height);
    if (rotatedSource(pArg->src))
        std::swap(W, H);
    // The deinterlacing layout is larger than the template's packet sizes allow, so it depends on
    // _3DBlt_SetVideoDI_exc, run later under the same flag, to enlarge them.
    if (rmBltFlag(pArg, 2, RM_BLT2_DEINTERLACE))
        putDiVertices(*pArg, W, H, pCommand->dw);
    else
        putPlainVertices(*pArg, W, H, pCommand->dw);
    return 0;
}

int _3DBlt_SetBltSrcDst_exc(uint32_t, RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand,
                            uint32_t deviceKind)
{
    uint32_t *t = pCommand->dw;
    putDestinationRectangle(Boxes(*pArg), t);
    putSampleMask(pArg->dst, t);
    putSourceDescriptor(*pArg, t);
    // Has to follow the descriptor step, because for a single subresource it overwrites the
    // extents that step stored in word 71.
    putSourceSelection(*pArg, t);
    putSampler(*pArg, deviceKind, t);
    if (rmBltFlag(pArg, 1, RM_BLT1_DEPTH))
        putDepthDestination(*pArg, t);
    else
        putColorDestination(*pArg, deviceKind, t);
    return 0;
}

int _3DBlt_SetSrcColorKeyInPs_exc(uint32_t, RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand,
                                  const uint32_t *pBlock)
{
    uint32_t *t = pCommand->dw;
    putInlineUpload(t, kColorKeyPacket, pBlock[12], BLT3D_COLORKEY_IMM_DWORDS);
    float values[7];
    colorKeyValues(pArg->srcFormat, pArg->colorKey, values);
    // Each key value goes in front of the table's second word of the same pair, filling words 170
    // to 183, right up to the template words at 184.
    for (uint32_t i = 0; i < 7; ++i) {
        t[kColorKeyData + 2 * i] = bits(values[i]);
        t[kColorKeyData + 2 * i + 1] = PShader_BltWithSrcColorKeyIMMData[2 * i + 1];
    }
    put(t, 194, {0xdaa00000, pBlock[12], pBlock[13]});
    setBit(t[kPsModeWord], 1, true);
    setBit(t[kPsModeWord], 10, true);
    setBit(t[322], 4, true);
    return 0;
}

int _3DBlt_SetVideoProcAmp_exc(uint32_t, RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand,
                               const uint32_t *pBlock)
{
    uint32_t *t = pCommand->dw;
    putVideoConstants(t, pBlock);
    putConstantPacket(t, pBlock, kProcAmpDwords);
    // Joins the vertex packet's tag bits with the new count, giving 0xc0000030 for 48 words.
    t[kConstantPacket + 11] = (t[21] & kSizeMask) | kProcAmpDwords;
    // Sources that are not YUV are converted first, so that the ProcAmp rows work on Cb, Y, Cr
    // whatever the source. The matrices, offsets and rows take 16 + 4 + 12 + 16 words, which makes
    // the 48 uploaded.
    putFloats(t, 110, isYuvSurface(pArg->src) ? Constants_Identity : Constants_RGB601toYUV601,
              BLT3D_MATRIX_FLOATS);
    const float offsets[4] = {0.5f, 0.0625f, 0.5f, 1.0f};
    putFloats(t, 126, offsets, 4);
    putProcAmpRows(pArg->procAmp, t);
    // The way back: a YUV destination takes the adjusted values as they are, any other gets them
    // converted to RGB.
    putFloats(t, 142, isYuvSurface(pArg->dst) ? Constants_Identity : Constants_YUV601toRGB601,
              BLT3D_MATRIX_FLOATS);
    return 0;
}

int _3DBlt_SetVideoDI_exc(uint32_t, RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand,
                          const uint32_t *pBlock)
{
    uint32_t *t = pCommand->dw;
    // The larger vertices need both size words changed: word 21 goes from 0xc0000015 to
    // 0xc0000024, that is from 21 to 36 words.
    setBits(t[20], 0, 16, kDiVertexDwords);
    t[21] = (t[21] & kSizeMask) + kDiVertexDwords;
    setBits(t[kDescriptorPacket + 10], 0, 16, kDiDescriptorDwords);
    t[kDescriptorPacket + 11] = (t[kDescriptorPacket + 11] & kSizeMask) | kDiDescriptorDwords;
    // The two further descriptors are copies of the first, so _3DBlt_SetBltSrcDst_exc must have
    // finished it before; a later change to words 70 to 73 would not reach them.
    std::memcpy(&t[74], &t[kDescriptor], 4 * sizeof(uint32_t));
    std::memcpy(&t[78], &t[kDescriptor], 4 * sizeof(uint32_t));

    putConstantPacket(t, pBlock, kDiConstantDwords);
    t[kConstantPacket + 11] = (t[21] & kSizeMask) + kDiConstantDwords;
    // The index of the last destination row, 1079 for a box of 1080 rows, repeated in all four
    // floats of the second constant row.
    const float lastRow = static_cast<float>(pArg->dstBox.bottom - pArg->dstBox.top - 1);
    const float rows[4] = {lastRow, lastRow, lastRow, lastRow};
    putFloats(t, 114, rows, 4);

    // 0x90 is 144, the 36 vertex words in bytes, and 0x30 is 48, the bytes of one vertex. The
    // template's 0x54 and 0x1c are the same for the plain layout.
    t[221] = 0x90;
    setBits(t[222], 0, 16, (t[222] & 0xf000) | 0x30);
    // The header now announces four values, words 224 to 227, where the template's had two. The
    // one at 228 likewise grows from two values to five, so words 231 to 233 need values as well.
    t[223] = 0x30033200;
    setBits(t[224], 20, 6, 12);
    setBits(t[224], 24, 8, 0x30);
    setBits(t[226], 0, 5, 0);
    setBits(t[226], 8, 6, 0x0c);
    t[227] = 40;
    t[228] = 0x30043300;
    put(t, 231, {1, 1, 1});
    t[236] = 14;

    t[241] = (t[241] & 0x1fff) | 0x1450a000;
    // Block word 5 takes the place of word 4 here, and word 8 that of word 7 in word 291.
    t[243] = pBlock[5];
    setBits(t[285], 8, 8, ((t[285] >> 8) & 0x60) | 0x82);
    setBits(t[285], 16, 8, 0x83);
    setBits(t[285], 24, 8, 0x84);
    setBits(t[289], 20, 6, 4);
    setBits(t[289], 13, 7, 5);
    t[291] = pBlock[8];
    // Keeps bits 24 and 25, which belong to the four-bit field from bit 22 that the colour
    // destination sets.
    setBits(t[kPsModeWord], 24, 8, ((t[kPsModeWord] >> 24) & 3) | 0x10);
    putVideoConstants(t, pBlock);
    return 0;
}

int _3DBlt_exc(uint32_t chipWord, RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand,
               const uint32_t *pBlock, uint32_t deviceKind)
{
    const bool unrotatedKind =
        deviceKind == BLT3D_DEVICE_KIND_20000 || deviceKind == BLT3D_DEVICE_KIND_90000;
    uint8_t &flags0 = pArg->bltFlags[0];
    // Done before any step reads the request, and in the caller's request itself: on these kinds a
    // half turn is drawn unrotated, and the caller finds code 1 afterwards.
    if (unrotatedKind && (flags0 & RM_BLT0_ROTATION) >> RM_BLT0_ROTATION_SHIFT == 3)
        flags0 = static_cast<uint8_t>((flags0 & ~RM_BLT0_ROTATION) | 1u << RM_BLT0_ROTATION_SHIFT);
    _3DBlt_SetVertexStream_exc(pArg, pCommand);
    _3DBlt_SetBltSrcDst_exc(chipWord, pArg, pCommand, deviceKind);
    if (rmBltFlag(pArg, 0, RM_BLT0_COLOR_KEY))
        _3DBlt_SetSrcColorKeyInPs_exc(chipWord, pArg, pCommand, pBlock);
    if (rmBltFlag(pArg, 2, RM_BLT2_PROCAMP))
        _3DBlt_SetVideoProcAmp_exc(chipWord, pArg, pCommand, pBlock);
    // Runs last, since it copies the finished descriptor and enlarges packets that the earlier
    // steps filled.
    if (rmBltFlag(pArg, 2, RM_BLT2_DEINTERLACE))
        _3DBlt_SetVideoDI_exc(chipWord, pArg, pCommand, pBlock);
    return 0;
}

namespace {

// One side of an externally described blit: a 2D resource of one subresource with one
// slice at the start of memory it has no allocation for.
struct ExternalSide {
    ExternalSide(uint32_t width, uint32_t height, uint32_t alignedWidth, uint32_t alignedHeight,
                 uint32_t tileArrangement, uint32_t tileMode3, Hw_Surf_Format format,
                 bool sliceMajor, bool srgb)
    {
        subresource.width = width;
        subresource.height = height;
        subresource.sliceCount = 1;
        subresource.alignedWidth = alignedWidth;
        subresource.alignedHeight = alignedHeight;
        subresource.tileArrangement = static_cast<uint8_t>(tileArrangement);
        // Moves the tile bit to bit 3, where putTileFields looks for it.
        subresource.tileMode = (tileMode3 & 1) << 3;
        subresource.slices = &slice;
        resource.pool = MM_POOL_LOCAL;
        resource.dimension = RM_DIMENSION_SURFACE;
        resource.width = width;
        resource.height = height;
        resource.depth = 1;
        resource.mipLevels = 1;
        resource.arraySize = 1;
        resource.subresourceCount = 1;
        resource.format = format;
        // The format comes from outside, so it is checked against the table's size; an unknown one
        // gets 0 bits.
        resource.bitsPerElement = format < HW_SURF_FORMAT_COUNT
                                      ? static_cast<uint32_t>(__BitCountTable[format])
                                      : 0;
        resource.subresources = &subresource;
        if (sliceMajor)
            resource.flags.bytes[0] |= RM_FLAG0_SLICE_MAJOR;
        if (srgb)
            resource.flags.bytes[1] |= RM_FLAG1_SRGB;
    }
    // The resource points to the subresource and that to the slice, all inside this object. A copy
    // would still point into the original.
    ExternalSide(const ExternalSide &) = delete;
    ExternalSide &operator=(const ExternalSide &) = delete;

    RM_SLICEINFO_EXC slice{};
    RM_SUBRESOURCEINFO_EXC subresource{};
    RM_RESOURCE_EXC resource{};
};

// The sampled format of an external source: its sRGB formats are read as their linear
// twins, the conversion coming from the resource's sRGB bit.
Hw_Surf_Format externalSourceFormat(Hw_Surf_Format format)
{
    // Formats other than these two pass unchanged. The caller takes the sRGB bit from the format
    // before this mapping, as the linear twin no longer shows it.
    return format == 29 ? 28 : format == 102 ? HW_FORMAT_A8R8G8B8 : format;
}

}  // namespace

extern "C" int Ke3DBlt_exc(uint32_t chipWord, const KE_3DBLT_DESC_EXC *pDesc,
                           _3DBLT_HWCMD_EXC **ppCommand, const uint32_t *pBlock, uint32_t srgb)
{
    // A failure leaves the command pointer where it was.
    if (!pDesc || !ppCommand || !*ppCommand || !pBlock)
        return kInvalidArgument;
    const KE_3DBLT_DESC_EXC &k = *pDesc;
    const Hw_Surf_Format srcFormat = externalSourceFormat(k.srcFormat);
    ExternalSide source(k.srcWidth, k.srcHeight, k.srcAlignedWidth, k.srcAlignedHeight,
                        k.srcTileArrangement, k.srcTileMode3, srcFormat, (k.srcSliceMajor & 1) != 0,
                        __rmiIsSrgbFormat_exc(k.srcFormat) != 0);
    ExternalSide destination(k.dstWidth, k.dstHeight, k.dstAlignedWidth, k.dstAlignedHeight,
                             k.dstTileArrangement, k.dstTileMode3, k.dstFormat, true,
                             srgb != 0 || __rmiIsSrgbFormat_exc(k.dstFormat) != 0);
    // Zeroed, so the flag bytes not set below stay clear: an external blit goes to a colour
    // destination, without ProcAmp or deinterlacing.
    RMARG_BLT_EXC request{};
    request.src = &source.resource;
    request.dst = &destination.resource;
    request.count = 1;
    request.srcBox = k.srcBox;
    request.dstBox = k.dstBox;
    request.colorKey = k.colorKey;
    // Bit 0 of the flags asks for the colour key and bits 1 to 3 hold the rotation code: 7 means
    // colour key with code 3.
    request.bltFlags[0] = static_cast<uint8_t>(((k.flags & 1) ? RM_BLT0_COLOR_KEY : 0) |
                                               ((k.flags >> 1) & 7) << RM_BLT0_ROTATION_SHIFT);
    request.srcFormat = srcFormat;
    request.dstFormat = k.dstFormat;
    // The command has to hold the template already, as this function does not write it. The
    // request points to the two local sides, which last until the return.
    _3DBlt_exc(chipWord, &request, *ppCommand, pBlock, BLT3D_DEVICE_KIND_EXTERNAL);
    // Moves the caller's pointer on by one whole command, so that repeated calls fill consecutive
    // ones.
    ++*ppCommand;
    return 0;
}
