// VC-1 and WMV9 pictures on the CnM engine. A bitstream execute becomes one register list
// of the context's reset pair once, the firmware preamble, the picture's registers (the
// raw parameter words, the surfaces of the picture, of its deblocked output and of its
// references as register triples, the motion buffers) and the bitstream registers that
// fire the engine. A residual execute carries the macroblock registers instead: the
// macroblock-control records are copied to video memory and turned into per-macroblock
// neighbour records and a bit plane for the engine's overlap smoothing and deblocking.
#include <algorithm>
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/vc1_picture.h"
#include "decode/cnm_contexts.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

namespace {

// Picture indices must stay below this bound; it is also the upper limit of the motion buffer
// loop.
constexpr uint32_t kRegisterSurfaces = CNM_SURFACE_BUFFERS;
constexpr MM_DRIVERID_EXC kWorkId = VPM9_DRIVERID_SURFACE;
constexpr MM_DRIVERID_EXC kBitstreamId = VPM9_DRIVERID_BITSTREAM;
constexpr uint8_t kFramePicture = 3;
constexpr uint8_t kAuxOutput = 0x88;
constexpr uint32_t kPictureWords = 9;  // parameter words 2 to 10
// Per macroblock: one byte for each of the four luma blocks, then one for each of the two chroma
// blocks.
constexpr uint32_t kEdgeBytes = 6;
constexpr uint32_t kRecordWords = 10;
// The bit plane is written in groups of 256 macroblocks, 32 bytes each.
constexpr uint32_t kPlaneGroup = 256;
constexpr uint32_t kPlaneGroupBytes = kPlaneGroup / 8;

enum : uint32_t {
    kCodec = 0x4C16C,
    kOverlap = 0x4C1A0,
    kPictureWordsRegister = 0x4D008,
    kMbData = 0x4D02C,
    kNeighbours = 0x4D034,
    kBitPlane = 0x4D038,
    kSurfaces = 0x4D5D0,
    kAuxSurface = 0x4D6CC,
};
constexpr uint32_t kVc1Codec = 1;



uint16_t readU16(const uint8_t *p)
{
    // Copied bytewise, as a record's address need not be aligned for a 16-bit read.
    uint16_t v = 0;
    memcpy(&v, p, sizeof v);
    return v;
}

// The residual path's macroblock grid and field mode.
struct Grid {
    uint32_t cols, rows, fieldMode;
};

Grid residualGrid(const DXVA_PictureParameters *pp)
{
    // Outside the advanced profile the fields already count macroblocks on this path; in the
    // advanced profile they hold pixels less one. A width field of 1919 gives 1935 >> 4 = 120
    // columns and a height field of 1079 gives 68 rows.
    if (!Vc1Advanced(pp))
        return {pp->wPicWidthInMBminus1 + 1u, pp->wPicHeightInMBminus1 + 1u, 0};
    Grid g{(pp->wPicWidthInMBminus1 + 16u) >> 4, (pp->wPicHeightInMBminus1 + 16u) >> 4, 0};
    if (pp->bPicStructure == kFramePicture) {
        g.fieldMode = pp->bPicExtrapolation == 2 ? 2 : 0;
    } else {
        // A field has half the frame's rows, rounded up: 68 become 34, and 67 do too.
        g.rows = (g.rows + 1) >> 1;
        g.fieldMode = 3;
    }
    return g;
}

// The edge bytes come from the deblocking data for P pictures and advanced-profile ones
// whose in-loop filter is on.
bool edgesFromDeblocking(const DXVA_PictureParameters *pp)
{
    // Bit 1 of bPicDeblocked is required in both cases; the profile or picture type alone is not
    // enough.
    return (Vc1Coding(pp) == 1 || Vc1Advanced(pp)) && (pp->bPicDeblocked & 2);
}

// A P picture whose macroblocks all count as overlapped.
bool overlapForced(const DXVA_PictureParameters *pp)
{
    // At least 64 means that bit 6 or bit 7 is set.
    return Vc1Coding(pp) == 1 && pp->bPicDeblocked >= 64 && pp->bReservedBits > 8;
}

// Packs a macroblock's overlap state into six bits: bits 2 to 5 are the top four bits of the
// pattern code, and bits 0 and 1 are set together when at least three of those four are. A pattern
// code of 0xD000 has n = 13 and gives 55; 0x9000 has n = 9 and gives 36. With bit 0 of the type
// set, all six bits are set whatever the pattern. Without bit 4 of the type the code is 0, unless
// overlap is forced.
uint8_t overlapCode(uint16_t mbType, uint16_t patternCode, bool forced)
{
    if (!(mbType & 0x10) && !forced)
        return 0;
    if (mbType & 1)
        return 63;
    const uint32_t n = patternCode >> 12;
    const bool odd = n == 7 || n == 11 || n == 13 || n == 14 || n == 15;
    return static_cast<uint8_t>(4 * n + (odd ? 3 : 0));
}

// The edges of a macroblock without deblocking data: internal block edges always, the
// picture's own top and left edges never, the lower luma blocks' top edges only without
// bit 5 of the macroblock type.
void synthesiseEdges(uint8_t *e, uint32_t r, uint32_t c, uint16_t mbType)
{
    // The low two bits stand for a block's left edge and the next two for its top edge, as in the
    // input of DeBlockEdgeConversion. The picture's first macroblock without bit 5 gets 0, 3, 12,
    // 15, 0, 0.
    const uint8_t left = c > 0 ? 3 : 0, top = r > 0 ? 12 : 0;
    e[0] = left | top;
    e[1] = 3 | top;
    if (mbType & 0x20) {
        e[2] = left;
        e[3] = 3;
    } else {
        e[2] = 12 | left;
        e[3] = 15;
    }
    // Each chroma block spans the macroblock, so it has the outer edges of the first luma block
    // and no internal ones.
    e[4] = e[5] = e[0];
}

void putBigEndian(uint8_t *out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint32_t bitOf(uint8_t v, uint32_t n)
{
    return v >> n & 1u;
}

// The neighbours of a macroblock: 0 outside the picture.
struct Neighbourhood {
    // The edge bytes here are the converted ones, in which the low two bits are the top edge and
    // bits 4 and 5 the left edge.
    uint32_t cols, rows, fieldMode;
    const uint8_t *flags, *overlap, *edges;

    // Coordinates are signed because callers ask for up to two rows and columns back, which is
    // negative at the picture's start. The test comes before the index is formed.
    bool inside(int r, int c) const { return r >= 0 && c >= 0 && r < int(rows) && c < int(cols); }
    uint8_t O(int r, int c) const { return inside(r, c) ? overlap[r * cols + c] : 0; }
    uint8_t F(int r, int c) const { return inside(r, c) ? flags[r * cols + c] : 0; }
    uint8_t E(int r, int c, int k) const { return inside(r, c) ? edges[(r * cols + c) * kEdgeBytes + k] : 0; }
};

uint32_t overlapWord(const Neighbourhood &n, int r, int c, bool flagRule)
{
    // Bits 0 to 3 hold code bit 0 of C, L, T and TL, bits 4 to 7 their code bit 1, and bits 8 to
    // 16 selected higher code bits. A code of 63 among neighbours of 0 gives 0x1B11; 63 everywhere
    // gives 0x1FFFF.
    const uint8_t C = n.O(r, c), L = n.O(r, c - 1), T = n.O(r - 1, c), TL = n.O(r - 1, c - 1);
    const uint32_t own = bitOf(C, 0) | bitOf(L, 0) << 1 | bitOf(C, 1) << 4 | bitOf(L, 1) << 5 | (C >> 2 & 3u) << 8 |
                         bitOf(L, 2) << 10 | (C >> 4 & 3u) << 11 | bitOf(L, 4) << 13;
    const uint32_t above = bitOf(T, 0) << 2 | bitOf(TL, 0) << 3 | bitOf(T, 1) << 6 | bitOf(TL, 1) << 7 |
                           (T >> 2 & 3u) << 14 | bitOf(TL, 2) << 16;
    // With the rule on, a flagged macroblock loses everything taken from the row above. The record
    // carries the word both with and without the rule.
    return own | (flagRule && n.F(r, c) ? 0 : above);
}

// E0..E3 of one macroblock, E0 most significant, with `clear` taken off E`first` and the
// byte after it.
uint32_t lumaEdgeWord(const Neighbourhood &n, int r, int c, uint32_t first, uint8_t clear)
{
    uint32_t word = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        // With first = 0 and clear = 0x03, four bytes of 0x33 become 0x30303333. A clear of 0
        // leaves the word as it is.
        uint8_t e = n.E(r, c, k);
        if (k == first || k == first + 1)
            e &= static_cast<uint8_t>(~clear);
        word = word << 8 | e;
    }
    return word;
}

// The chroma block k's edges of TL, T, L and C (TL most significant).
uint32_t chromaEdgeWord(const Neighbourhood &n, int r, int c, int k)
{
    // The flags of column c also decide for the column to its left; the left neighbours' own flags
    // are not consulted.
    const bool flagC = n.F(r, c), flagT = n.F(r - 1, c);
    uint8_t tl = n.E(r - 1, c - 1, k), t = n.E(r - 1, c, k), l = n.E(r, c - 1, k), own = n.E(r, c, k);
    if (flagC) {
        l &= 0xFC;
        own &= 0xFC;
    }
    if (flagT) {
        tl &= 0xFC;
        t &= 0xFC;
    }
    // This is applied on top of the masks before it. With all edges 0xFF and only the current
    // macroblock flagged, the result in mode 2 is 0xF3F3FCFC; if the one above is flagged too, it
    // is 0xF0F0FCFC.
    if (flagC && n.fieldMode == 2) {
        tl &= 0xF3;
        t &= 0xF3;
    }
    return uint32_t{tl} << 24 | uint32_t{t} << 16 | uint32_t{l} << 8 | own;
}

// The chroma block k's edges two rows and two columns back.
uint32_t farChromaWord(const Neighbourhood &n, int r, int c, int k)
{
    // Fourteen bits from converted bytes: bits 0 to 3 and 4 to 7 are the high halves two rows up
    // in columns c and c - 1, then come the top two bits of column c - 2 from rows r - 2, r - 1
    // and r. In the first two rows and columns the missing parts are 0.
    return (n.E(r - 2, c, k) >> 4) | (n.E(r - 2, c - 1, k) & 0xF0u) | (n.E(r - 2, c - 2, k) >> 6) << 8 |
           (n.E(r - 1, c - 2, k) >> 6) << 10 | (n.E(r, c - 2, k) >> 6) << 12;
}

// Writes one macroblock's 40 bytes: two overlap words, the luma edges of the above-left, above,
// left and current macroblocks, then a near and a far word for each chroma block. The current
// macroblock's flag alone sets the luma masks: it takes the top edges off the upper blocks of the
// left and current macroblocks and, in mode 2, bits 2 and 3 off the lower blocks of the two above.
void neighbourRecord(uint8_t *out, const Neighbourhood &n, int r, int c)
{
    const bool flagC = n.F(r, c);
    const uint8_t aboveClear = flagC && n.fieldMode == 2 ? 0x0C : 0;
    const uint8_t leftClear = flagC ? 0x03 : 0;
    const uint32_t words[kRecordWords] = {
        overlapWord(n, r, c, true),
        overlapWord(n, r, c, false),
        lumaEdgeWord(n, r - 1, c - 1, 2, aboveClear),
        lumaEdgeWord(n, r - 1, c, 2, aboveClear),
        lumaEdgeWord(n, r, c - 1, 0, leftClear),
        lumaEdgeWord(n, r, c, 0, leftClear),
        chromaEdgeWord(n, r, c, 4),
        farChromaWord(n, r, c, 4),
        chromaEdgeWord(n, r, c, 5),
        farChromaWord(n, r, c, 5),
    };
    for (uint32_t k = 0; k < kRecordWords; ++k)
        putBigEndian(out + 4 * k, words[k]);
}

}  // namespace

// -----------------------------------------------------------------------------------
// The free function and the edge conversion

void Patch_WMV9_PicParams_VDPAU(_DXVA_PictureParameters *pp)
{
    // Turns pixel sizes less one into macroblock counts less one: 479 becomes (494 >> 4) - 1 = 29.
    // It must run just once per picture, since 29 put through again gives 1.
    pp->wPicHeightInMBminus1 = static_cast<uint16_t>(((pp->wPicHeightInMBminus1 + 15) >> 4) - 1);
    pp->wPicWidthInMBminus1 = static_cast<uint16_t>(((pp->wPicWidthInMBminus1 + 15) >> 4) - 1);
}

// Reorders an edge byte so that the left-edge bits fill the high half and the top-edge bits the
// low half. Mode 2 differs from the others only in the order within each pair of bits: input 0x01
// becomes 0x10 in mode 2 and 0x20 otherwise. An input of 0x0F gives 0x33 either way.
uint8_t DUZ2DecodeDevice9_exc::DeBlockEdgeConversion(uint8_t x, uint32_t fieldMode)
{
    // Output bit 7 down to 0: the input bit it takes.
    static const uint8_t kField[8] = {5, 4, 1, 0, 7, 6, 3, 2};
    static const uint8_t kOther[8] = {4, 5, 0, 1, 6, 7, 2, 3};
    const uint8_t *from = fieldMode == 2 ? kField : kOther;
    uint8_t out = 0;
    for (uint32_t k = 0; k < 8; ++k)
        out |= static_cast<uint8_t>((x >> from[k] & 1u) << (7 - k));
    return out;
}

// -----------------------------------------------------------------------------------
// The register lists

uint32_t *DUZ2DecodeDevice9_exc::SetPictureParameter_WMV9VC1_CnM(uint32_t *list, uint32_t *start)
{
    DXVA_PictureParameters *pp = LocateVC1Picture().params;
    WMV9VC1_CnM_Context &c = *cnmContextVc1;
    const bool a = Vc1Advanced(pp);
    const uint16_t d = pp->wDecodedPictureIndex, b = pp->wDeblockedPictureIndex;
    // The mark only grows, and it limits the motion buffer loop at the end.
    c.maxPictureIndex = std::max(c.maxPictureIndex, d);
    c.outputSlotMap[d] = d;
    // With no filtering, the decoded and deblocked pictures are the same, so one write into b's
    // memory serves for both. With d = 3 and b = 5 the map then sends 3 to 5, and a later picture
    // that refers to 3 reads picture 5's memory.
    const bool filtered = a ? pp->bPicOBMC != 0 || (pp->bPicDeblocked & 0x44) : (pp->bPicDeblocked & 0x24);
    if (b != d && !filtered)
        c.outputSlotMap[d] = b;
    const uint16_t s = c.outputSlotMap[d];

    if (pp->bPicIntra)
        list = PutCnMRegister(list, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    list = PutCnMRegister(list, CNM_START_REGISTER, 1);
    const bool tiled = vpmiIsTiled(renderTarget);
    uint32_t pitch = a ? (pp->wPicWidthInMBminus1 + 16u) & ~15u : (pp->wPicWidthInMBminus1 + 1u) << 4;
    // Linear pictures need a pitch in multiples of 32 bytes: 720 becomes 736. Tiled ones keep the
    // macroblock-aligned width.
    if (!tiled)
        pitch = (pitch + 31) & ~31u;
    list = PutCnMRegister(list, CNM_PITCH_REGISTER, pitch);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(pp);
    // Bytes 8 to 43 of the parameters go unchanged into the registers 0x4D008 to 0x4D028. They
    // begin with the picture's width and height, so any patching of those must be done before
    // this.
    for (uint32_t n = 0; n < kPictureWords; ++n) {
        uint32_t word = 0;
        memcpy(&word, bytes + 8 + 4 * n, sizeof word);
        list = PutCnMRegister(list, kPictureWordsRegister + 4 * n, word);
    }
    const uint32_t lines = a ? (pp->wPicHeightInMBminus1 + 16u) & ~15u : (pp->wPicHeightInMBminus1 + 1u) << 4;
    // The size of the luma plane in a linear picture; tiled pictures pass 0.
    const uint32_t y = tiled ? 0 : pitch * lines;
    const uint32_t e = FindSurfaceEntryIndex(renderTarget, d);
    list = PutSurfaceTriple_CnM(list, start, kSurfaces, e, rmSubresourceAllocation(renderTarget, s), y, 1);
    if (pp->bPicOBMC == kAuxOutput && b == d) {
        // The auxiliary picture is created at its first use and then kept in the context, with the
        // size of the picture written. If it cannot be created, its triple is left out and the
        // list goes on.
        if (!c.auxOutputPicture.hAllocation)
            memMan.CreateAllocation(&c.auxOutputPicture,
                                    static_cast<uint32_t>(rmSubresourceAllocation(renderTarget, s)->size), MM_POOL_LOCAL);
        if (c.auxOutputPicture.hAllocation)
            list = PutSurfaceTriple_CnM(list, start, kAuxSurface, 0, &c.auxOutputPicture, y, 1);
    } else if (b != d) {
        list = PutSurfaceTriple_CnM(list, start, kSurfaces, b, rmSubresourceAllocation(renderTarget, b), y, 1);
    }
    // Puts the entry into both halves of the register: 5 gives 0x00050005.
    list = PutCnMRegister(list, CNM_SURFACE_ENTRY_REGISTER, e * 0x10001);
    // 0xFFFF stands for no reference. It stays when the picture does not use the reference or its
    // index is out of range.
    uint32_t entries[2] = {0xFFFF, 0xFFFF};
    const bool used[2] = {!pp->bPicIntra, pp->bPicBackwardPrediction != 0};
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    for (uint32_t k = 0; k < 2; ++k) {
        if (!used[k] || indices[k] >= kRegisterSurfaces)
            continue;
        entries[k] = FindSurfaceEntryIndex(refSurfaces[k], indices[k]);
        // The entry is found by the reference's index, but the memory comes from the slot map,
        // since that picture may have been written to another slot.
        list = PutSurfaceTriple_CnM(list, start, kSurfaces, entries[k],
                                    rmSubresourceAllocation(refSurfaces[k], c.outputSlotMap[indices[k]]), y, 0);
    }
    list = PutCnMRegister(list, CNM_REFERENCE_ENTRIES_REGISTER, entries[1] << 16 | entries[0]);
    // Each motion buffer that exists is listed; the one of the slot being written is marked 1,
    // like the output surfaces, and the others 0.
    for (uint32_t i = 0; i <= c.maxPictureIndex && i < CNM_SURFACE_BUFFERS; ++i)
        if (c.mvBuffers[i].hAllocation)
            list = PutCnMAddress(list, start, CNM_MV_BUFFER_REGISTER + 4 * i, &c.mvBuffers[i], kWorkId,
                                 i == s ? 1 : 0, 0);
    return list;
}

uint32_t *DUZ2DecodeDevice9_exc::SetSliceParameter_WMV9VC1_CnM(uint32_t *list, uint32_t *start)
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    list = PutCnMRegister(list, CNM_BITSTREAM_BYTES_REGISTER, bits.dataSize);
    // Only the address is recorded here. SubmitVC1Picture_CnM fills this ring entry later, before
    // the kick-off, so both must use the same bitstreamIndex.
    list = PutCnMAddress(list, start, CNM_BITSTREAM_ADDRESS_REGISTER, &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING], kBitstreamId,
                         0, 0);
    list = PutCnMWork(list, cnmContextVc1->workBase, cnmContextVc1->instanceId, kVc1Codec);
    list = PutCnMRegister(list, CNM_TIME_OUT_ON_REGISTER, 1);
    list = PutCnMRegister(list, CNM_TIME_OUT_REGISTER,
                          CnMTimeOut(bits.dataSize, pp->wPicWidthInMBminus1 + 1u, pp->wPicHeightInMBminus1 + 1u));
    list = PutCnMRegister(list, CNM_DECODE_MODE_REGISTER, 0);
    list = PutCnMRegister(list, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    // The fire register must come last, after all that the engine needs for the picture.
    return PutCnMRegister(list, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
}

uint32_t *DUZ2DecodeDevice9_exc::SetMacroblock_WMV9VC1_CnM(uint32_t *list, uint32_t *start)
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    WMV9VC1_CnM_Context &c = *cnmContextVc1;
    const DecodeBufferRecord &mb = buffers[DUZ2_BUFFER_MACROBLOCKS];
    const DecodeBufferRecord &residual = buffers[DUZ2_BUFFER_RESIDUAL];
    const Grid g = residualGrid(pp);
    // The length comes from the grid and not from the buffer; CheckVC1Picture_CnM has made sure
    // that the buffer holds that much.
    if (Videomemcpy(&c.mbDataCopy, mb.bufferData + mb.dataOffset, g.cols * g.rows * Vc1MacroblockRecordBytes(pp), 0) != 0)
        return nullptr;
    list = PutCnMAddress(list, start, kMbData, &c.mbDataCopy, kWorkId, 0, 0);
    // Parsing fills the neighbour records and the bit plane whose addresses follow. A null return
    // tells SubmitVC1Picture_CnM to give up the list.
    if (ParseMBInfo_wmv9vc1_CnM() != 0)
        return nullptr;
    list = PutCnMAddress(list, start, kNeighbours, &c.mbNeighbourRecords, kWorkId, 0, 0);
    list = PutCnMAddress(list, start, kBitPlane, &c.mbBitPlane, kWorkId, 0, 0);
    // On this path the bitstream registers carry the residual data, taken straight from its
    // resource without a copy.
    list = PutCnMRegister(list, CNM_BITSTREAM_BYTES_REGISTER, residual.dataSize);
    list = PutCnMAddress(list, start, CNM_BITSTREAM_ADDRESS_REGISTER, rmSubresourceAllocation(residual.bufferResource, 0), kWorkId, 0, 0);
    list = PutCnMRegister(list, CNM_ZERO_REGISTERS[0], 0);
    list = PutCnMRegister(list, kOverlap, pp->bPicDeblocked & 0x40 ? 3 : 1);
    list = PutCnMRegister(list, CNM_ZERO_REGISTERS[2], 0);
    list = PutCnMRegister(list, CNM_ZERO_REGISTERS[3], 0);
    list = PutCnMRegister(list, CNM_TIME_OUT_ON_REGISTER, 1);
    list = PutCnMRegister(list, CNM_TIME_OUT_REGISTER, CNM_SHORT_TIME_OUT);
    list = PutCnMRegister(list, CNM_DECODE_MODE_REGISTER, 1);
    list = PutCnMRegister(list, CNM_WORK_BASE_REGISTER, c.workBase);
    list = PutCnMRegister(list, CNM_INSTANCE_REGISTER, c.instanceId);
    list = PutCnMRegister(list, kCodec, kVc1Codec);
    list = PutCnMRegister(list, CNM_PICTURE_NUMBER_REGISTER, dumpFrameCount);
    return PutCnMRegister(list, CNM_FIRE_REGISTER, CNM_FIRE_PICTURE);
}

// -----------------------------------------------------------------------------------
// The residual path's macroblock data

uint32_t DUZ2DecodeDevice9_exc::ParseMBInfo_wmv9vc1_CnM()
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    WMV9VC1_CnM_Context &c = *cnmContextVc1;
    const DecodeBufferRecord &mb = buffers[DUZ2_BUFFER_MACROBLOCKS];
    const DecodeBufferRecord &deblocking = buffers[DUZ2_BUFFER_DEBLOCKING];
    const Grid g = residualGrid(pp);
    const uint32_t size = Vc1MacroblockRecordBytes(pp);
    const bool forced = overlapForced(pp);
    // Edge data counts only when it belongs to this execute. If it was expected but did not come,
    // the edges are synthesised instead.
    const bool copyEdges = edgesFromDeblocking(pp) && deblocking.bufferData &&
                           (executeBuffers & 1u << DUZ2_BUFFER_DEBLOCKING);
    for (uint32_t r = 0; r < g.rows; ++r) {
        for (uint32_t col = 0; col < g.cols; ++col) {
            const uint32_t i = r * g.cols + col;
            const uint8_t *record = mb.bufferData + mb.dataOffset + i * size;
            // The type is at byte 2 of a record and the pattern code at byte 8. Bit 11 of the type
            // becomes the flag that masks edges, bit 4 the overlap bit.
            const uint16_t mbType = readU16(record + 2);
            c.mbFlags[i] = mbType >> 11 & 1;
            c.planeBits[i] = forced ? 1 : mbType >> 4 & 1;
            c.overlapCodes[i] = overlapCode(mbType, readU16(record + 8), forced);
            if (!copyEdges)
                synthesiseEdges(c.edgeBytes + kEdgeBytes * i, r, col, mbType);
        }
    }
    // These are raw bytes in the same bit order as the synthesised ones, so the conversion in
    // MakeOvlDeBlockPeriSet handles both alike.
    if (copyEdges)
        memcpy(c.edgeBytes, deblocking.bufferData + deblocking.dataOffset, kEdgeBytes * g.cols * g.rows);
    return MakeOvlDeBlockPeriSet(g.cols, g.rows, Vc1Advanced(pp), Vc1Coding(pp), c.mbFlags, c.overlapCodes,
                                 c.edgeBytes, g.fieldMode);
}

// Converts all edge bytes into a separate array, then writes a neighbour record for each
// macroblock and the overlap bit plane into the two video buffers. The plane is read from the
// context's planeBits and not from an argument, so ParseMBInfo_wmv9vc1_CnM has to fill that first.
// Unless both buffers can be had, neither is written and the call reports out of memory.
uint32_t DUZ2DecodeDevice9_exc::MakeOvlDeBlockPeriSet(uint32_t cols, uint32_t rows, uint32_t, uint32_t,
                                                      const uint8_t *flags, const uint8_t *overlapCodes,
                                                      const uint8_t *edgeBytes, uint32_t fieldMode)
{
    WMV9VC1_CnM_Context &c = *cnmContextVc1;
    void *records = nullptr, *plane = nullptr;
    memMan.GetAllocationBuffer(&c.mbNeighbourRecords, &records, VPM9_ALLOC_WAIT);
    memMan.GetAllocationBuffer(&c.mbBitPlane, &plane, VPM9_ALLOC_WAIT);
    const uint32_t mbs = cols * rows;
    for (uint32_t i = 0; i < kEdgeBytes * mbs; ++i)
        c.convertedEdges[i] = DeBlockEdgeConversion(edgeBytes[i], fieldMode);
    if (records && plane) {
        const Neighbourhood n{cols, rows, fieldMode, flags, overlapCodes, c.convertedEdges};
        auto *recordBytesOut = static_cast<uint8_t *>(records);
        auto *planeBytes = static_cast<uint8_t *>(plane);
        for (uint32_t i = 0; i < mbs; ++i) {
            // A group is written whole when its first macroblock is reached, so planeBits must be
            // readable up to the next multiple of 256: 1620 macroblocks read 1792 entries. The
            // first macroblock of a byte is its top bit, so macroblock 10 is bit 5 of byte 1.
            if (i % kPlaneGroup == 0) {
                uint8_t *group = planeBytes + i / kPlaneGroup * kPlaneGroupBytes;
                memset(group, 0, kPlaneGroupBytes);
                for (uint32_t k = 0; k < kPlaneGroup; ++k)
                    group[k / 8] |= static_cast<uint8_t>((c.planeBits[i + k] & 1u) << (7 - k % 8));
            }
            neighbourRecord(recordBytesOut + i * kRecordWords * 4, n, static_cast<int>(i / cols),
                            static_cast<int>(i % cols));
        }
    }
    // Each buffer is released on its own, so that one is not left held when the other could not be
    // had.
    if (records)
        memMan.ReleaseAllocationBuffer(&c.mbNeighbourRecords);
    if (plane)
        memMan.ReleaseAllocationBuffer(&c.mbBitPlane);
    return records && plane ? 0 : DUZ2_DECODE_OUT_OF_MEMORY;
}

// -----------------------------------------------------------------------------------
// The pictures

// The render target's picture and the deblocked one, both among the 32 the registers
// hold; each reference the picture uses, and the slot it was written to; a bitstream the
// ring entry holds; for the residual path macroblock data of this execute for the whole
// grid, the residual data in a resource, deblocking data the grid's size when it is used,
// and a grid the device's buffers hold.
uint32_t DUZ2DecodeDevice9_exc::CheckVC1Picture_CnM(const Vc1Picture &picture, bool residual)
{
    const DXVA_PictureParameters *pp = picture.params;
    if (!pp || !renderTarget || !refSurfaces)
        return DUZ2_DECODE_INVALID;
    const uint16_t d = pp->wDecodedPictureIndex, b = pp->wDeblockedPictureIndex;
    if (d >= kRegisterSurfaces || b >= kRegisterSurfaces || !PictureUsable(renderTarget, b) ||
        CnMSurfaceEntry(renderTarget, d) == DUZ2_SURFACE_FULL)
        return DUZ2_DECODE_INVALID;
    const bool used[2] = {!pp->bPicIntra, pp->bPicBackwardPrediction != 0};
    const uint16_t indices[2] = {pp->wForwardRefPictureIndex, pp->wBackwardRefPictureIndex};
    // A reference index out of range is not refused, as the register list marks it 0xFFFF. The
    // range test has to come first, because the index goes into the slot map.
    for (uint32_t k = 0; k < 2; ++k)
        if (used[k] && indices[k] < kRegisterSurfaces &&
            (CnMSurfaceEntry(refSurfaces[k], indices[k]) == DUZ2_SURFACE_FULL ||
             !PictureUsable(refSurfaces[k], cnmContextVc1->outputSlotMap[indices[k]])))
            return DUZ2_DECODE_INVALID;
    const MM_ALLOCATION_EXC &entry = cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING];
    if (!entry.hAllocation)
        return DUZ2_DECODE_INVALID;
    if (!residual)
        return buffers[DUZ2_BUFFER_BITSTREAM].dataSize > entry.size ? DUZ2_DECODE_INVALID : 0;
    const Grid g = residualGrid(pp);
    // Counted in 64 bits: 65536 columns by 65536 rows would come to 0 in 32.
    const uint64_t mbs = uint64_t{g.cols} * g.rows;
    const DecodeBufferRecord &mb = buffers[DUZ2_BUFFER_MACROBLOCKS];
    const DecodeBufferRecord &res = buffers[DUZ2_BUFFER_RESIDUAL];
    const DecodeBufferRecord &deblocking = buffers[DUZ2_BUFFER_DEBLOCKING];
    const bool mbHere = executeBuffers & 1u << DUZ2_BUFFER_MACROBLOCKS;
    const bool deblockingHere = executeBuffers & 1u << DUZ2_BUFFER_DEBLOCKING;
    // The context's arrays are judged by the device's size: 1920 x 1080 allows 120 * 68 = 8160
    // macroblocks.
    if (!cnmContextVc1->mbFlags || mbs > uint64_t{(width + 15) / 16} * ((height + 15) / 16))
        return DUZ2_DECODE_INVALID;
    if (!mbHere || !mb.bufferData || mb.dataSize < mbs * Vc1MacroblockRecordBytes(pp))
        return DUZ2_DECODE_INVALID;
    if (!res.bufferResource || !rmSubresourceAllocation(res.bufferResource, 0))
        return DUZ2_DECODE_INVALID;
    // The conditions are those under which ParseMBInfo_wmv9vc1_CnM copies the edges; 8160
    // macroblocks need 48960 bytes.
    if (edgesFromDeblocking(pp) && deblockingHere && deblocking.bufferData && deblocking.dataSize < mbs * kEdgeBytes)
        return DUZ2_DECODE_INVALID;
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::DecodeWMV9VC1VLD_CnM()
{
    const Vc1Picture picture = LocateVC1Picture();
    const uint32_t checked = CheckVC1Picture_CnM(picture, false);
    if (checked != 0)
        return checked;
    DXVA_PictureParameters *pp = picture.params;
    // Done after the check, so that a refused picture keeps its parameters, and before the lists,
    // whose arithmetic outside the advanced profile takes macroblock counts.
    if (!Vc1Advanced(pp))
        Patch_WMV9_PicParams_VDPAU(pp);
    return SubmitVC1Picture_CnM(pp, false);
}

uint32_t DUZ2DecodeDevice9_exc::DecodeWMV9VC1IDCT_CnM()
{
    const Vc1Picture picture = LocateVC1Picture();
    const uint32_t checked = CheckVC1Picture_CnM(picture, true);
    if (checked != 0)
        return checked;
    // No patching here: residualGrid already reads these fields as macroblock counts outside the
    // advanced profile.
    return SubmitVC1Picture_CnM(picture.params, true);
}

// The list, the bitstream's copy (bitstream path), the kick-off, the dumps and the
// statistics.
uint32_t DUZ2DecodeDevice9_exc::SubmitVC1Picture_CnM(const DXVA_PictureParameters *pp, bool residual)
{
    _CNM_Kickoff_Param kickoff{};
    uint32_t *start = kickoff.regList;
    uint32_t *list = start;
    // The reset pair has to lead the list, ahead of the firmware preamble. The mark is cleared at
    // once, so later pictures do not repeat the pair.
    if (cnmContextVc1->resetPending) {
        cnmContextVc1->resetPending = 0;
        list = PutCnMRegister(list, CNM_RESET_REGISTER, CNM_RESET_VALUE);
    }
    list = FirmWareSetting_CnM(list);
    list = SetPictureParameter_WMV9VC1_CnM(list, start);
    list = residual ? SetMacroblock_WMV9VC1_CnM(list, start) : SetSliceParameter_WMV9VC1_CnM(list, start);
    // Null comes from the residual path, when its records could not be copied or its neighbour
    // data could not be built.
    if (!list) {
        memMan.DropQueues();
        return DUZ2_DECODE_OUT_OF_MEMORY;
    }
    if (!residual) {
        // The data must be in the ring entry before the kick-off, since the list already points
        // the engine there.
        const uint32_t saved = CopyVC1Bitstream(LocateVC1Picture(), &cnmBitstream[bitstreamIndex % DUZ2_BITSTREAM_RING]);
        if (saved != 0) {
            memMan.DropQueues();
            return saved;
        }
    }
    const uint32_t status = KickOffCnMPicture(&kickoff, list, pp->wDecodedPictureIndex);
    if (status != 0)
        return status;

    if (server->options.KQGDW_Enable_CnM_Dump == 1) {
        // The residual path waits for the engine's fence before the picture is dumped.
        if (residual) {
            uint32_t words[8];
            uint32_t *cursor = words;
            vpmi9_WaitExternalFence(server, &memMan, &cursor, FENCE_TYPE_CNM, cnmFenceCount, &fenceRecord);
        }
        DumpVC1Picture_CnM(pp);
        if (residual)
            DumpCmd_CnM(start, list, dumpFrameCount == 0, dumpFrameCount);
        else
            Dump_DXVA_WMV9VC1_CnM();
    }
    const bool a = Vc1Advanced(pp);
    // By now the fields count macroblocks outside the advanced profile, so they are multiplied by
    // 16 for the statistics: 45 columns are reported as 720 pixels.
    const uint32_t w = pp->wPicWidthInMBminus1 + 1u, h = pp->wPicHeightInMBminus1 + 1u;
    const uint32_t bytes = residual ? 0 : buffers[DUZ2_BUFFER_BITSTREAM].dataSize;
    RecordVC1Statistics(pp, buffers[DUZ2_BUFFER_SLICE_CONTROL].dataSize / sizeof(DXVA_SliceInfo), bytes,
                        a ? w : w << 4, a ? h : h << 4, VPM9_STATISTICS_ENGINE_CNM,
                        residual ? VPM9_STATISTICS_MODE_IDCT : VPM9_STATISTICS_MODE_VLD);
    return 0;
}

// The deblocked picture's image, unless it went to the auxiliary picture.
void DUZ2DecodeDevice9_exc::DumpVC1Picture_CnM(const DXVA_PictureParameters *pp)
{
    const uint16_t b = pp->wDeblockedPictureIndex;
    // The same condition under which the picture's registers name the auxiliary output.
    if (pp->bPicOBMC == kAuxOutput && b == pp->wDecodedPictureIndex && cnmContextVc1->auxOutputPicture.hAllocation)
        return;
    const bool a = Vc1Advanced(pp);
    const uint32_t w = pp->wPicWidthInMBminus1, h = pp->wPicHeightInMBminus1;
    uint32_t size = 0;
    if (server->options.KQGDW_Enable_CnM_Linear_Mode)
        size = a ? ((w + 16) & ~15u) * ((h + 16) & ~15u) * 3 / 2 : (w + 1) * (h + 1) * 384;
    else
        size = a ? ((w + 128) & ~127u) * ((((3 * h + 3) >> 1) + 127) & ~127u)
                 : ((w / 8) * 128 + 128) * ((24 * h + 151) & ~127u);
    DumpImage_CnM(b, pp->bPicStructure, size, dumpFrameCount == 0);
}
