// The VC-1 and WMV9 IDCT and motion-compensation paths, for pictures that come as
// macroblock-control and residual buffers. Nothing routes a picture to them. The VCP path
// builds one 512-byte block: a register list (the picture, reference and work registers
// with the control and mode words, and the intensity-compensation words of register 0xC74,
// which follow each picture's fields through per-picture records), then the words that
// name its allocation set (e2MbData, e2Deblock, e2RowA to e2RowD) and the fence. The
// 3D-engine path expands the macroblock records, fills a constant block and runs an IDCT
// and motion-compensation pass and a deblocking pass.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/vc1_picture.h"
#include "decode/vpm9_execute_decode.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

namespace {

// This one register is written several times in a row for a field picture. The selector bits in
// each value tell the writes apart.
constexpr uint32_t kIcRegister = 0xC74;
// Bits 11 to 15 lie between the scale in the low byte and the shift from bit 16 up. All selectors
// used below fit inside them.
constexpr uint32_t kSelectorMask = 0xF800;
// This equals what GetScaleShift gives for LUMSCALE 32 and LUMSHIFT 0: a scale of 32 + 32 = 64 and
// a shift of 0.
constexpr uint32_t kNoCompensation = 64;
constexpr uint32_t kIntraWord = 0x800;
// This bounds the per-picture arrays, so an index taken from the picture parameters must be
// compared with it before use.
constexpr uint16_t kPictures = DUZ2_SURFACE_ENTRIES;
constexpr uint8_t kFramePicture = 3;
constexpr uint8_t kBottomField = 2;

enum : uint32_t {
    kControl = 0xC00,
    kMode = 0xC0C,
    kSize = 0xCA0,
    kForward = 0xC44,
    kBackward = 0xC48,
    kSecondFieldB = 0xC4C,
    kCurrent = 0xCD4,
    kWorkB = 0xD14,
};

constexpr Vc1PictureCoding kIntra = VC1_CODING_I, kP = VC1_CODING_P, kB = VC1_CODING_B;

// An index past the end, such as the 0xFFFF of an absent reference, becomes entry 0. This keeps
// array accesses in bounds but cannot tell an absent picture from picture 0.
uint16_t pictureIndex(uint16_t index)
{
    return index < kPictures ? index : 0;
}

// (on, LUMSCALE, LUMSHIFT) of one pair of parameter bytes; off for the neutral 1, 0.
void takeTriple(uint8_t *triple, uint8_t scale, uint8_t shift)
{
    triple[0] = !(shift == 0 && scale == 1);
    triple[1] = scale;
    triple[2] = shift;
}

// The register word of a (flag, LUMSCALE, LUMSHIFT) record with its selector.
uint32_t icWord(const uint8_t *record, uint32_t selector)
{
    // A record {1, 40, 2} gives scale 72 (0x48) and shift 128 (0x80), so with selector 0x2000 the
    // word is 0x00802048. A negative scale is cut to its low byte, so -64 becomes 0xC0.
    uint32_t v = kNoCompensation;
    if (record[0])
        v = (static_cast<uint32_t>(GetScaleShift(record[1], record[2], 0)) & 0xFF) |
            static_cast<uint32_t>(GetScaleShift(record[1], record[2], 1)) << 16;
    return (v & ~kSelectorMask) | selector;
}

}  // namespace

// LUMSHIFT is a six-bit signed number here: values above 31 stand for themselves minus 64. With a
// nonzero LUMSCALE, a LUMSHIFT of 63 therefore gives a shift of 64 * -1 = -64.
int GetScaleShift(int lumScale, int lumShift, int wantShift)
{
    int scale = 0, shift = 0;
    if (lumScale == 0) {
        // LUMSCALE 0 selects an inverting scale of -64 with a large offset. The second constant is
        // the first plus 128 * 64, which applies the same signed reading: LUMSHIFT 63 gives 24512
        // - 8064 = 16448, the value that -1 gives in the first formula.
        scale = -64;
        shift = lumShift <= 31 ? 16320 - 128 * lumShift : 24512 - 128 * lumShift;
    } else {
        scale = lumScale + 32;
        shift = lumShift <= 31 ? 64 * lumShift : 64 * (lumShift - 64);
    }
    return wantShift ? shift : scale;
}

// Appends register and value pairs at the cursor, moves the cursor past them and adds the words
// written to the count. It also updates icCurrent and icRecords, so running it twice for one field
// can change the records that later fields read.
uint32_t DUZ2DecodeDevice9_exc::vc1_SetICReg0XC74(uint32_t **pCursor, uint32_t *pCount)
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    uint32_t *start = *pCursor;
    auto append = [pCursor](uint32_t value) {
        *(*pCursor)++ = kIcRegister;
        *(*pCursor)++ = value;
    };
    const Vc1PictureCoding type = Vc1Coding(pp);
    // Each parameter word carries two byte values: LUMSCALE comes from the fcodes and LUMSHIFT
    // from the PCE elements. An fcodes word of 0x2028 splits into 0x28 at index 0 and 0x20 at
    // index 1.
    const uint8_t fcodes[2] = {static_cast<uint8_t>(pp->wBitstreamFcodes), static_cast<uint8_t>(pp->wBitstreamFcodes >> 8)};
    const uint8_t pce[2] = {static_cast<uint8_t>(pp->wBitstreamPCEelements),
                            static_cast<uint8_t>(pp->wBitstreamPCEelements >> 8)};
    if (pp->bPicStructure == kFramePicture) {
        // The flag compares the full 16-bit words, while only their low bytes are kept as scale
        // and shift.
        icCurrent[0][0] = !(pp->wBitstreamPCEelements == 0 && pp->wBitstreamFcodes == 1);
        icCurrent[0][1] = fcodes[0];
        icCurrent[0][2] = pce[0];
        if (type == kP)
            append(fcodes[0] == 32 && pce[0] == 0 ? 0 : icWord(icCurrent[0], 0x2000));
    } else {
        // For a field the high bytes form the first triple and the low bytes the second. The two
        // triples go to different pictures' records below.
        takeTriple(icCurrent[0], fcodes[1], pce[1]);
        takeTriple(icCurrent[1], fcodes[0], pce[0]);
        // Only the advanced profile keeps field records and writes words for them. A field of
        // another profile appends nothing.
        if (Vc1Advanced(pp)) {
            const uint16_t d = pictureIndex(pp->wDecodedPictureIndex), f = pictureIndex(pp->wForwardRefPictureIndex),
                           k = pictureIndex(pp->wBackwardRefPictureIndex);
            const uint32_t s = pp->bPicStructure == kBottomField ? 1 : 0;
            // A picture has four records of three bytes. A bottom field clears records 2 and 3 of
            // its own picture, any other field records 0 and 1, so values from an earlier use of
            // this index do not linger.
            memset(icRecords[d][2 * s], 0, 2 * sizeof icRecords[d][0]);
            // The first triple belongs to the field of opposite parity. For a bottom field that is
            // record 0 of the same picture, otherwise record 1 of the forward reference.
            if (icCurrent[0][0])
                memcpy(icRecords[s == 1 ? d : f][1 - s], icCurrent[0], 3);
            // The second triple goes to record 2 of the forward reference, or to record 3 when 2
            // is already in use. That way two compensations of the same field are both kept.
            if (icCurrent[1][0])
                memcpy(icRecords[f][icRecords[f][2][0] ? 3 : 2], icCurrent[1], 3);
            struct Word {
                // The picture and sub members address one entry of icRecords. The selector tells
                // the hardware which use that entry is for.
                uint16_t picture;
                uint32_t sub, selector;
            };
            // The order and the selectors depend on the field's parity. A bottom field also reads
            // record 0 of its own picture, because that picture's other field can be its
            // reference.
            const Word pSecond[] = {{d, 0, 0x2000}, {f, 3, 0x1800}, {f, 2, 0x5800}};
            const Word pFirst[] = {{f, 1, 0x2000}, {f, 2, 0x1800}, {f, 0, 0x6000}};
            // A B field takes five words, one from the backward reference and four from the
            // forward one, which adds ten words to the list. A P field adds six.
            const Word b[] = {{k, 0, 0x2000}, {f, 3, 0x1800}, {f, 1, 0x6000}, {f, 2, 0x5800}, {f, 0, 0xA000}};
            const Word *words = type == kB ? b : s == 1 ? pSecond : pFirst;
            const size_t count = type == kB ? std::size(b) : std::size(pFirst);
            if (type == kIntra)
                append(kIntraWord);
            else
                for (const Word *w = words; w < words + count; ++w)
                    append(icWord(icRecords[w->picture][w->sub], w->selector));
        }
    }
    *pCount += static_cast<uint32_t>(*pCursor - start);
    return 0;
}

// Writes the picture's register pairs and then the intensity-compensation pairs. The blockStart
// argument is the start of the command block, from which relocation offsets are measured, and
// pControl receives a flag that PutVC1IdctWords stores later.
uint32_t DUZ2DecodeDevice9_exc::vc1_SetPicParametersReg(uint32_t **pCursor, uint32_t *pCount,
                                                        const uint32_t *blockStart, uint32_t *pControl)
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    const bool a = Vc1Advanced(pp);
    const bool frame = pp->bPicStructure == kFramePicture;
    const bool interlacedFrame = frame && pp->bPicExtrapolation == 2;
    const Vc1PictureCoding type = Vc1Coding(pp);
    const uint16_t d = pictureIndex(pp->wDecodedPictureIndex);
    // These two stay unfolded, unlike d, because the tests below must still recognise 0xFFFF and
    // other indices out of range.
    const uint16_t f = pp->wForwardRefPictureIndex, b = pp->wBackwardRefPictureIndex;
    const bool mocomp = deviceType == VPM9_DECODE_WMV9_MOCOMP || deviceType == VPM9_DECODE_VC1_MOCOMP;
    const bool residualType = deviceType == VPM9_DECODE_WMV9_IDCT || deviceType == VPM9_DECODE_VC1_IDCT;
    const bool second = pp->bSecondField != 0;
    // The result is 1 when the bottom field comes first, and both fields of a pair agree on it. A
    // first bottom field gives !0 = 1 and its second, top field gives 1, while a first top field
    // gives 0.
    pictureParity[d] = pp->bPicStructure == kBottomField ? !second : second;
    // An index out of range counts as a picture with a nonzero class, whereas the interlace bit
    // below falls back to 0.
    auto codingClass = [this](uint16_t index) { return index >= kPictures || pictureCodingClass[index] != 0; };
    auto interlace = [this](uint16_t index) { return index < kPictures ? pictureInterlace[index] & 1u : 0u; };
    // The code tells apart interlaced frame 7, progressive frame 6, bottom field 5 and top field
    // 3.
    const uint32_t classCode = frame ? (interlacedFrame ? 7 : 6) : pp->bPicStructure == kBottomField ? 5 : 3;
    // Each term has its own bit range, so the OR loses nothing. A progressive frame of the
    // advanced profile starts from 6 << 27 | 6 << 24 = 0x36000000.
    uint32_t control = classCode << 27 | (a ? 6u : 2u) << 24 | (pp->bReservedBits & 0x1Fu) << 19 |
                       uint32_t{pp->bPic4MVallowed != 0 || !(pp->bMVprecisionAndChromaRelation & 8)} << 17 |
                       uint32_t{codingClass(b)} << 14 | uint32_t{codingClass(f)} << 13 |
                       uint32_t{pictureParity[d]} << 12 | 1u << 11 | (pp->bRcontrol & 1u) << 7 |
                       (static_cast<uint32_t>(type) + 1) << 4 | (pp->bMVprecisionAndChromaRelation & 1u) << 3;
    // Bits 8 to 10 carry the interlace bits of this picture and its two references outside the
    // advanced profile only, which leaves them zero.
    if (!a)
        control |= interlace(b) << 10 | interlace(f) << 9 | (pp->bPicDeblocked >> 5 & 1u) << 8;
    if (residualType && type == kIntra && !a && !(pp->bPicDeblocked & 0x40))
        control |= 1u << 6;
    // The added parts are separate bits, so the sums never carry. A progressive frame on a
    // residual device gives 0x200B, or 0x200F with both top overflow bits set, while a
    // motion-compensation device gives 0x2000 or 0x2004.
    uint32_t mode = 0x2000 + (mocomp ? 0 : 3) + ((pp->bPicOverflowBlocks >> 6) == 3 ? 4 : 0);
    if (!mocomp && !interlacedFrame)
        mode += 8;
    *pControl = mode & 8 ? 0 : 1;

    uint32_t *start = *pCursor;
    uint32_t *cursor = start;
    auto put = [&cursor](uint32_t reg, uint32_t value) {
        *cursor++ = reg;
        *cursor++ = value;
    };
    // The relocation must be added before the pair is written, since its offset comes from the
    // cursor. It spans both words, the register number without an allocation and then the address.
    // These registers take kernelWord shifted left by 5, and a null allocation writes 0.
    auto address = [&](uint32_t reg, MM_ALLOCATION_EXC *allocation, uint32_t write) {
        const uint32_t value = allocation ? allocation->kernelWord << 5 : 0;
        memMan.AddBufPatch(&vc1IdctCommands, static_cast<uint32_t>(cursor - blockStart) * 4, nullptr,
                           VPM9_DRIVERID_PICTURE, 0, 0, reg, allocation, VPM9_DRIVERID_PICTURE, write, 0, value);
        put(reg, value);
    };
    // The register needs pixels. The advanced profile already gives them, and the other profiles
    // give macroblocks, so 120 columns become 1920.
    const uint32_t w = a ? pp->wPicWidthInMBminus1 + 1u : 16u * (pp->wPicWidthInMBminus1 + 1u);
    const uint32_t h = a ? pp->wPicHeightInMBminus1 + 1u : 16u * (pp->wPicHeightInMBminus1 + 1u);
    MM_ALLOCATION_EXC *current = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
    // An absent or unusable reference yields null, which the address lambda turns into a zero
    // register value.
    auto reference = [this](uint32_t array, uint16_t index) {
        return index != 0xFFFF && ReferenceUsable(array, index) ? ReferenceAllocation(array, index) : nullptr;
    };
    put(kControl, control | 0x800);
    put(kMode, mode);
    // Both sizes are stored minus one in 12 bits, which covers up to 4096 pixels. For 1920 by 1088
    // the value is 0x43F << 12 | 0x77F = 0x43F77F.
    put(kSize, ((h - 1) & 0xFFF) << 12 | ((w - 1) & 0xFFF));
    address(kForward, reference(0, f), 0);
    const bool fieldPair = !frame && second;
    // The second field of a P picture can predict from the first, which lies in the picture being
    // decoded. The current picture therefore takes the backward register, marked as written.
    address(kBackward, fieldPair && type == kP ? current : reference(1, b), fieldPair && type == kP);
    // A second B field still needs its real backward reference, so the current picture goes into a
    // register of its own.
    if (fieldPair && type == kB)
        address(kSecondFieldB, current, 1);
    address(kCurrent, current, 1);
    address(kWorkB, &vc1WorkB, 1);
    *pCount += static_cast<uint32_t>(cursor - start);
    *pCursor = cursor;
    // The shared cursor is brought up to date before this call, because the function appends at
    // that position and counts its own words.
    return vc1_SetICReg0XC74(pCursor, pCount);
}

// ---------------------------------------------------------------------------------------
// Shared by both engines

namespace {

constexpr uint8_t kInterlacedFrame = 2;  // bPicExtrapolation of an interlaced frame
constexpr uint32_t kMbBytes = 256;       // pixels of one macroblock

// pictureCodingClass: 0 progressive frame, 1 interlaced frame, 2 field.
uint32_t codingClass(const DXVA_PictureParameters *pp)
{
    // Fields are decided first, so bPicExtrapolation has no effect on them.
    if (pp->bPicStructure != kFramePicture)
        return 2;
    return pp->bPicExtrapolation == kInterlacedFrame ? 1 : 0;
}

bool vc1Device(VPM9_DECODEDEVICETYPE_EXC type)
{
    // The range test depends on the enum keeping the VC-1 and WMV9 types next to each other. A
    // type inserted between the two ends would be accepted too.
    return type >= VPM9_DECODE_WMV9_MOCOMP && type <= VPM9_DECODE_VC1_VLD;
}

bool motionCompensationDevice(VPM9_DECODEDEVICETYPE_EXC type)
{
    return type == VPM9_DECODE_WMV9_MOCOMP || type == VPM9_DECODE_VC1_MOCOMP;
}

// A buffer of this execute whose bytes the processor can read.
bool carried(uint32_t executeBuffers, const DecodeBufferRecord &record, uint32_t type)
{
    // The sum is done in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 plus size 0x20 is
    // 0x100000010 and fails the test, where 32 bits would give 0x10. The type must be the record's
    // own index, as it selects the bit in executeBuffers.
    return (executeBuffers & 1u << type) && record.bufferData && record.dataSize &&
           uint64_t{record.dataOffset} + record.dataSize <= DecodeBufferBytes(record);
}

uint32_t roundUp256(uint64_t bytes)
{
    // A count of 1 gives 256, 256 stays and 257 gives 512. The result is cut to 32 bits, so
    // callers must bound their sizes first.
    return static_cast<uint32_t>((bytes + 255) & ~uint64_t{255});
}

}  // namespace

// Runs before anything is written, as the later steps dereference the parameters and the render
// target without testing them again.
uint32_t DUZ2DecodeDevice9_exc::CheckVC1IdctPicture(const DXVA_PictureParameters *pp) const
{
    if (!vc1Device(deviceType) || !memMan.server || !pp || !renderTarget)
        return DUZ2_DECODE_INVALID;
    // The decoded index is compared with the bound first, because RecordVC1IdctPicture indexes its
    // arrays with it directly.
    if (pp->wDecodedPictureIndex >= kPictures || !PictureUsable(renderTarget, pp->wDecodedPictureIndex) ||
        !ReferenceUsable(0, pp->wForwardRefPictureIndex) || !ReferenceUsable(1, pp->wBackwardRefPictureIndex))
        return DUZ2_DECODE_INVALID;
    // The residual comes as a resource the passes use directly and not as bytes to copy, so the
    // test is for an allocation behind it.
    const DecodeBufferRecord &residual = buffers[DUZ2_BUFFER_RESIDUAL];
    if ((executeBuffers & 1u << DUZ2_BUFFER_RESIDUAL) &&
        (!residual.bufferResource || !rmSubresourceAllocation(residual.bufferResource, 0)))
        return DUZ2_DECODE_INVALID;
    return 0;
}

// The macroblock and deblocking data of this execute fit the bytes given for them.
uint32_t DUZ2DecodeDevice9_exc::CheckVC1IdctBuffers(uint64_t mbBytes, uint64_t deblockingBytes) const
{
    const DecodeBufferRecord &mb = buffers[DUZ2_BUFFER_MACROBLOCKS];
    const DecodeBufferRecord &deblocking = buffers[DUZ2_BUFFER_DEBLOCKING];
    // A buffer that is flagged but has zero size passes and is treated as absent later. The
    // caller's limit is the capacity of the copy's destination.
    if ((executeBuffers & 1u << DUZ2_BUFFER_MACROBLOCKS) && mb.dataSize &&
        (!carried(executeBuffers, mb, DUZ2_BUFFER_MACROBLOCKS) || mb.dataSize > mbBytes))
        return DUZ2_DECODE_INVALID;
    if ((executeBuffers & 1u << DUZ2_BUFFER_DEBLOCKING) && deblocking.dataSize &&
        (!carried(executeBuffers, deblocking, DUZ2_BUFFER_DEBLOCKING) || deblocking.dataSize > deblockingBytes))
        return DUZ2_DECODE_INVALID;
    return 0;
}

// What later pictures read of this one: its coding class and interlace bit, and the range
// mapping of its record.
void DUZ2DecodeDevice9_exc::RecordVC1IdctPicture(const DXVA_PictureParameters *pp)
{
    const uint16_t d = pp->wDecodedPictureIndex;
    pictureCodingClass[d] = codingClass(pp);
    pictureInterlace[d] = pp->bPicDeblocked >> 5 & 1u;
    // Other profiles store 0 so that a mapping left by an earlier picture in this entry is not
    // applied to them.
    if (renderTarget->videoInfo)
        renderTarget->videoInfo[d].rangeMapping = Vc1Advanced(pp) ? pp->bPicOBMC : 0;
}

// ---------------------------------------------------------------------------------------
// The VCP path

namespace {

// The longest list is that of a second B field without data: 47 words, padded to 48, and then the
// 22 picture words. That makes 280 bytes, within the 512.
constexpr uint32_t kIdctBlockBytes = 512;
constexpr uint32_t kIdctProgramBytes = 0x10000;
constexpr uint32_t kIdctProgramDebugBytes = 0x100000;
constexpr uint32_t kFenceOffset = 64;
// Without data, eight registers from 0xC10 to 0xC2C in steps of 4 are written as zero.
constexpr uint32_t kNoDataRegister = 0xC10;
constexpr uint32_t kNoDataPairs = 8;
constexpr uint32_t kListEnd = 0xFFFFFFFF;
constexpr uint32_t kNoDataType = 4;
constexpr uint32_t kCommandWrite = 2;
constexpr uint32_t kPerformanceLog = 1u << 6;  // KQGDW_VideoSigMode
constexpr uint32_t kDeblockRecordBytes = 6;

// The engine's constant data that the 3D-engine path's first slots take.
struct ConstantSlot {
    const unsigned char *data;
    const uint32_t *size;
};
// The index in this table is the index in vc1IdctSlots, so the order here decides which slot
// receives which data.
const ConstantSlot kConstantSlots[] = {
    {Constant_VC1_IDCTMC_SLOT0, &Constant_VC1_IDCTMC_SLOT0_Size},
    {Constant_VC1_IDCTMC_SLOT1, &Constant_VC1_IDCTMC_SLOT1_Size},
    {Constant_VC1_IDCTMC_SLOT2, &Constant_VC1_IDCTMC_SLOT2_Size},
    {Constant_VC1_IDCTMC_SLOT3, &Constant_VC1_IDCTMC_SLOT3_Size},
};

// A size in pixels rounded up to whole macroblocks.
struct Grid16 {
    uint32_t w16, h16;
};

Grid16 grid16(uint32_t width, uint32_t height)
{
    // Adding 15 and clearing the low four bits rounds up: 1080 becomes 1088 and 1920 stays.
    return {(width + 15) & ~15u, (height + 15) & ~15u};
}

// The picture size in pixels the VCP registers take: the advanced profile's parameters
// give pixels, the others macroblocks.
Grid16 vcpPixels(const DXVA_PictureParameters *pp)
{
    const uint32_t w = pp->wPicWidthInMBminus1 + 1u, h = pp->wPicHeightInMBminus1 + 1u;
    return Vc1Advanced(pp) ? grid16(w, h) : grid16(16 * w, 16 * h);
}

}  // namespace

// The allocations are made as a set: if one fails, all of them are released and 1 is returned, so
// a successful return means that every member exists.
uint32_t DUZ2DecodeDevice9_exc::CreateWMV9VC1Context_D2ODI()
{
    DestroyWMV9VC1Context_D2ODI();
    if (!memMan.server)
        return 1;
    const Grid16 g = grid16(width, height);
    const uint64_t mbs = uint64_t{g.w16} * g.h16 / kMbBytes;
    // For 1920 by 1088 there are 8160 macroblocks, which gives 261120 bytes of macroblock data,
    // 48966 of deblocking data (one record more than there are macroblocks) and 480 for each row
    // buffer.
    const uint64_t sizes[] = {mbs * 32, mbs * kDeblockRecordBytes + kDeblockRecordBytes, g.w16 / 4, g.w16 / 4,
                              g.w16 / 4, g.w16 / 4};
    MM_ALLOCATION_EXC *set[] = {&e2MbData, &e2Deblock, &e2RowA, &e2RowB, &e2RowC, &e2RowD};
    // A zero width or height is refused here as a zero size, and the upper limit is tested before
    // the size is narrowed to 32 bits.
    for (size_t i = 0; i < std::size(set); ++i)
        if (sizes[i] == 0 || sizes[i] > UINT32_MAX ||
            static_cast<int32_t>(memMan.CreateAllocation(set[i], static_cast<uint32_t>(sizes[i]), MM_POOL_LOCAL)) < 0) {
            DestroyWMV9VC1Context_D2ODI();
            return 1;
        }
    return 0;
}

void DUZ2DecodeDevice9_exc::DestroyWMV9VC1Context_D2ODI()
{
    // Only members with a handle are destroyed, so this also works on a set that was only partly
    // created.
    for (MM_ALLOCATION_EXC *a : {&e2MbData, &e2Deblock, &e2RowA, &e2RowB, &e2RowC, &e2RowD})
        if (a->hAllocation)
            memMan.DestroyAllocation(a);
}

// Zeros, or the program the allocation is made for.
uint32_t DUZ2DecodeDevice9_exc::FillVC1IdctAllocation(MM_ALLOCATION_EXC *allocation)
{
    // The allocation's own address selects its content, so this works only for the device's
    // members and not for copies of them. The cast is needed because Videomemcpy takes a non-const
    // source pointer.
    if (allocation == &vc1IdctMicrocode)
        return Videomemcpy(allocation, const_cast<unsigned char *>(ShaderCode_VC1IDCT), ShaderCode_VC1IDCT_size, 0);
    if (allocation == &vc1IdctMicrocodeDebug)
        return Videomemcpy(allocation, const_cast<unsigned char *>(ShaderCode_VC1IDCT_dbg), ShaderCode_VC1IDCT_dbg_size,
                           0);
    if (allocation == &fenceRecord || allocation == &vcpState4800 || allocation == &vc1PictureWork)
        return VideoZeroMemory(allocation, static_cast<unsigned int>(allocation->size));
    // A slot beyond the table's entries matches nothing here and is left as it is, with status 0.
    for (size_t k = 0; k < std::size(kConstantSlots); ++k)
        if (allocation == &vc1IdctSlots[k])
            return Videomemcpy(allocation, const_cast<unsigned char *>(kConstantSlots[k].data),
                               *kConstantSlots[k].size, 0);
    return 0;
}

// This execute's macroblock and deblocking data into the allocation set.
uint32_t DUZ2DecodeDevice9_exc::CopyVC1IdctBuffers()
{
    struct Copy {
        uint32_t type;
        MM_ALLOCATION_EXC *to;
    };
    // A buffer that was not sent is skipped, so its allocation keeps what it held. The picture's
    // words then report a deblocking size of 0 or the no-data type.
    for (const Copy c : {Copy{DUZ2_BUFFER_MACROBLOCKS, &e2MbData}, Copy{DUZ2_BUFFER_DEBLOCKING, &e2Deblock}}) {
        const DecodeBufferRecord &record = buffers[c.type];
        if (!carried(executeBuffers, record, c.type))
            continue;
        void *cpu = nullptr;
        memMan.GetAllocationBuffer(c.to, &cpu, VPM9_ALLOC_NO_WAIT);
        if (!cpu)
            return DUZ2_DECODE_INVALID;
        // The source range was proved by carried and the destination size by CheckVC1IdctBuffers,
        // so that check has to come before this copy.
        memcpy(cpu, record.bufferData + record.dataOffset, record.dataSize);
        memMan.ReleaseAllocationBuffer(c.to);
    }
    return 0;
}

// The 22 words after the register list, their addresses relocated.
void DUZ2DecodeDevice9_exc::PutVC1IdctWords(uint32_t *w, const uint32_t *blockStart, const DXVA_PictureParameters *pp,
                                            uint32_t control)
{
    const bool mbData = carried(executeBuffers, buffers[DUZ2_BUFFER_MACROBLOCKS], DUZ2_BUFFER_MACROBLOCKS);
    const bool residual = executeBuffers & 1u << DUZ2_BUFFER_RESIDUAL;
    const bool deblocking = carried(executeBuffers, buffers[DUZ2_BUFFER_DEBLOCKING], DUZ2_BUFFER_DEBLOCKING);
    MM_ALLOCATION_EXC *residualPicture =
        residual ? rmSubresourceAllocation(buffers[DUZ2_BUFFER_RESIDUAL].bufferResource, 0) : nullptr;
    const Vc1PictureCoding type = Vc1Coding(pp);
    const Grid16 g = vcpPixels(pp);
    // Relocation offsets count bytes from the start of the block, so the position of w within it
    // is needed.
    const uint32_t byte = static_cast<uint32_t>(w - blockStart) * 4;
    auto address = [](const MM_ALLOCATION_EXC *a) { return a ? a->kernelWord : 0u; };
    w[0] = address(&e2MbData);
    w[1] = address(&e2Deblock);
    w[2] = address(residualPicture);
    w[3] = deblocking ? buffers[DUZ2_BUFFER_DEBLOCKING].dataSize : 0;
    w[4] = address(&e2RowA);
    w[5] = address(&e2RowB);
    w[6] = address(&e2RowC);
    w[7] = address(&e2RowD);
    w[8] = g.w16 / 16;
    // A field covers half the rows: 1088 lines give 68 macroblock rows for a frame and 34 for a
    // field.
    w[9] = pp->bPicStructure == kFramePicture ? g.h16 / 16 : g.h16 / 32;
    w[10] = mbData || residual ? static_cast<uint32_t>(type) : kNoDataType;
    w[11] = codingClass(pp);
    w[12] = 0;
    // P pictures of every profile can set this, other types only in the advanced profile, and both
    // need bit 1 of bPicDeblocked.
    w[13] = (type == kP || Vc1Advanced(pp)) && (pp->bPicDeblocked & 2) ? 1 : 0;
    w[14] = pp->bPicDeblocked >> 6 & 1u;
    w[15] = pp->bSecondField != 0;
    w[16] = pp->bPicStructure == kBottomField;
    w[17] = Vc1Advanced(pp) ? 3 : 0;
    // The word is the next fence value. It is right only if vcpFenceCount was refreshed just
    // before, as DecodeWMV9AndVC1IDCTMC does.
    w[18] = vcpFenceCount + 1;
    w[19] = fenceRecord.kernelWord + kFenceOffset;
    w[20] = control;
    w[21] = motionCompensationDevice(deviceType) ? 1 : 0;
    // Each relocation covers two neighbouring words, so moving a word in this layout means
    // changing the pairs and their byte offsets too. The row buffers and the fence are marked as
    // written, the macroblock and deblocking data as read.
    memMan.AddBufPatch(&vc1IdctCommands, byte, &e2MbData, VPM9_DRIVERID_PICTURE, 0, 0, w[0], &e2Deblock,
                       VPM9_DRIVERID_PICTURE, 0, 0, w[1]);
    // The second half has no allocation: w[3] is a byte count that only passes through.
    memMan.AddBufPatch(&vc1IdctCommands, byte + 8, residualPicture, VPM9_DRIVERID_PICTURE, 0, 0, w[2], nullptr,
                       VPM9_DRIVERID_PICTURE, 0, 0, w[3]);
    memMan.AddBufPatch(&vc1IdctCommands, byte + 16, &e2RowA, VPM9_DRIVERID_PICTURE, 1, 0, w[4], &e2RowB,
                       VPM9_DRIVERID_PICTURE, 1, 0, w[5]);
    memMan.AddBufPatch(&vc1IdctCommands, byte + 24, &e2RowC, VPM9_DRIVERID_PICTURE, 1, 0, w[6], &e2RowD,
                       VPM9_DRIVERID_PICTURE, 1, 0, w[7]);
    // Word 18 lies at byte 72. The fence value goes through unchanged and the address after it is
    // relocated with its offset of 64.
    memMan.AddBufPatch(&vc1IdctCommands, byte + 72, nullptr, VPM9_DRIVERID_PICTURE, 1, 0, w[18], &fenceRecord,
                       VPM9_DRIVERID_PICTURE, 1, kFenceOffset, w[19]);
}

// The register list, the end words and the picture's words in one block, kicked off with
// the block as the one table entry.
uint32_t DUZ2DecodeDevice9_exc::SubmitVC1IdctPicture(const DXVA_PictureParameters *pp)
{
    VcpSubmission submission;
    if (!OpenVcpSubmission(kIdctBlockBytes, &submission))
        return DUZ2_DECODE_OUT_OF_MEMORY;
    uint32_t *const start = submission.image;
    uint32_t *cursor = start;
    *cursor++ = kListEnd;
    *cursor++ = vcpWorkA.kernelWord;
    // The block opens with an end marker and the address of vcpWorkA, and this relocation covers
    // both. The address is read back from the block, so the words must be written first.
    memMan.AddBufPatch(&vc1IdctCommands, 0, nullptr, VPM9_DRIVERID_PICTURE, 0, 0, kListEnd, &vcpWorkA,
                       VPM9_DRIVERID_PICTURE, 1, 0, start[1]);
    // The count starts at 2 for the opening pair, and every later pair adds 2. The end markers are
    // left out of it.
    uint32_t count = 2, control = 0;
    vc1_SetPicParametersReg(&cursor, &count, start, &control);
    const bool data = carried(executeBuffers, buffers[DUZ2_BUFFER_MACROBLOCKS], DUZ2_BUFFER_MACROBLOCKS) ||
                      (executeBuffers & 1u << DUZ2_BUFFER_RESIDUAL);
    if (!data)
        for (uint32_t i = 0; i < kNoDataPairs; ++i) {
            *cursor++ = kNoDataRegister + 4 * i;
            *cursor++ = 0;
            count += 2;
        }
    *cursor++ = kListEnd;
    *cursor++ = kListEnd;
    *cursor++ = count + 1;
    // Rounds up to an even word so that the relocated pairs start on an 8-byte boundary. A P frame
    // of the advanced profile with data has 18 words, three end words make 21, and the picture's
    // words start at 22.
    cursor = start + ((cursor - start + 1) & ~1);
    PutVC1IdctWords(cursor, start, pp, control);
    _VCP_Kickoff_Param *kickoff = submission.kickoff;
    kickoff->sliceCount = 1;
    // The single entry stands for the whole picture, so it carries the flag and both tail flags at
    // once.
    kickoff->sliceFlag = kickoff->tailFlagB = kickoff->tailFlagC = 1;
    kickoff->sliceCommandWrite = kCommandWrite;
    return CloseVcpSubmission(submission, &vc1IdctMicrocode, nullptr, &vc1IdctCommands, pp->wDecodedPictureIndex);
}

// The order matters here: checks first, then the copies, the work allocations, the fence value and
// last the submission that uses them all.
uint32_t DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC()
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    uint32_t status = CheckVC1IdctPicture(pp);
    if (status != 0)
        return status;
    // The set comes from CreateWMV9VC1Context_D2ODI and is not made on demand here. The test comes
    // before the sizes are read as limits.
    if (!e2MbData.hAllocation || !e2Deblock.hAllocation)
        return DUZ2_DECODE_INVALID;
    status = CheckVC1IdctBuffers(e2MbData.size, e2Deblock.size);
    if (status != 0)
        return status;
    RecordVC1IdctPicture(pp);
    status = CopyVC1IdctBuffers();
    if (status != 0)
        return status;
    const WorkAllocation work[] = {
        {&fenceRecord, 1024, MM_POOL_LOCAL},
        {&vcpWorkA, 16, MM_POOL_LOCAL},
        {&vc1WorkB, 0x40000, MM_POOL_LOCAL},
        {&vc1IdctCommands, kIdctBlockBytes, MM_POOL_NONLOCAL},
        {&vc1IdctMicrocode, kIdctProgramBytes, MM_POOL_NONLOCAL},
        {&vc1IdctMicrocodeDebug, kIdctProgramDebugBytes, MM_POOL_LOCAL},
        {&vcpState4800, 4800, MM_POOL_NONLOCAL},
        {&perfCounters, 1024, MM_POOL_LOCAL},
    };
    status = CreateWorkAllocations(work, std::size(work), &DUZ2DecodeDevice9_exc::FillVC1IdctAllocation);
    // Only a negative status stops the decode at this point, while the other steps stop on any
    // nonzero one.
    if (static_cast<int32_t>(status) < 0)
        return status;
    bool decode = true;
    status = VC1IdctVectorCut(&decode);
    // When the call clears decode, the picture ends here with status 0 and nothing is submitted.
    if (status != 0 || !decode)
        return status;
    GetFenceValue(server, FENCE_TYPE_PRODUCER, &vcpFenceCount);
    status = SubmitVC1IdctPicture(pp);
    if (status != 0)
        return status;
    if (server->options.KQGDW_VideoSigMode & kPerformanceLog)
        VcpPerformanceLog();
    return 0;
}

// ---------------------------------------------------------------------------------------
// The 3D-engine path

namespace {

constexpr uint32_t kConstantBlockBytes = 1024;
constexpr uint32_t kControlBlockBytes = 256;
constexpr uint32_t kSlotBytes = 0x10000;
constexpr uint32_t kRecordSlotBytes = 64;  // one expanded macroblock record
constexpr uint32_t kWorkCBytes = 0x4000;   // per macroblock
constexpr uint32_t kPictureWorkBytes = 0xD13000;
constexpr uint32_t kSliceInfoBytes = 22;
constexpr uint32_t kTailBytes = 1024;
// The byte of a macroblock-control record that counts the skipped macroblocks after it
// (the top byte of its third word).
constexpr uint32_t kSkipRunByte = 7;

// The macroblock grid of the passes: the WMV9 device types give the size in macroblocks,
// the others in pixels; a field picture has half the rows.
struct ShaderGrid {
    // Columns and rows count macroblocks of the picture being decoded, while pixels keeps the full
    // frame size even for a field.
    uint32_t columns, rows;
    Grid16 pixels;
    uint64_t mbs() const { return uint64_t{columns} * rows; }
};

ShaderGrid shaderGrid(const DXVA_PictureParameters *pp, VPM9_DECODEDEVICETYPE_EXC type)
{
    const uint32_t w = pp->wPicWidthInMBminus1 + 1u, h = pp->wPicHeightInMBminus1 + 1u;
    // The unit follows the device type and not the profile. A field of 1920 by 1080 pixels on a
    // VC-1 type gives 120 columns and 34 rows.
    const bool wmv9 = type == VPM9_DECODE_WMV9_MOCOMP || type == VPM9_DECODE_WMV9_IDCT;
    const Grid16 g = wmv9 ? grid16(16 * w, 16 * h) : grid16(w, h);
    return {g.w16 / 16, pp->bPicStructure == kFramePicture ? g.h16 / 16 : g.h16 / 32, g};
}

// The constant block: the picture's sizes, the reciprocals of twice the width and of the
// height, the passes' two fixed factors and the picture's flags.
struct Vc1IdctConstants {
    // The struct is copied byte for byte as nine 4-byte members, 36 bytes without padding. The
    // order of the members is therefore the layout the passes read.
    uint32_t width, height;
    float inverseDoubleWidth, inverseHeight;
    float factorA, factorB;
    uint32_t flags;  // structure, type << 4, advanced profile << 8, second field << 9
    uint32_t columns, rows;
};

}  // namespace

uint32_t DUZ2DecodeDevice9_exc::PrepareVC1Decode()
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    if (!pp || !memMan.server)
        return DUZ2_DECODE_INVALID;
    const uint64_t n = shaderGrid(pp, deviceType).mbs();
    // The largest per-macroblock size sets the limit: 262143 macroblocks of 0x4000 bytes fit in 32
    // bits and 262144 do not. Every smaller product below then fits as well.
    if (n == 0 || n * kWorkCBytes > UINT32_MAX)
        return DUZ2_DECODE_INVALID;
    const auto bytes = [](uint64_t b) { return static_cast<uint32_t>(b); };
    // k is not compared with the 32 entries, so allocations added below must stay within them.
    WorkAllocation table[32];
    size_t k = 0;
    table[k++] = {&vc1IdctConstants, kConstantBlockBytes, MM_POOL_LOCAL};
    table[k++] = {&vc1IdctControl, kControlBlockBytes, MM_POOL_LOCAL};
    for (MM_ALLOCATION_EXC &slot : vc1IdctSlots)
        table[k++] = {&slot, kSlotBytes, MM_POOL_LOCAL};
    table[k++] = {&vc1IdctMacroblocks, roundUp256(n * kRecordSlotBytes), MM_POOL_LOCAL};
    table[k++] = {&vc1WorkC, bytes(n * kWorkCBytes), MM_POOL_LOCAL};
    table[k++] = {&vc1IdctBlockFlags, roundUp256(n * 8), MM_POOL_LOCAL};
    uint32_t programBytes = kSlotBytes;
    // The bitstream device type needs more work buffers and larger program allocations than the
    // others.
    if (deviceType == VPM9_DECODE_VC1_VLD) {
        table[k++] = {&vc1IdctMbSide, bytes(n * 128), MM_POOL_LOCAL};
        for (MM_ALLOCATION_EXC &motion : vc1IdctMotion)
            table[k++] = {&motion, bytes(n * 64), MM_POOL_LOCAL};
        table[k++] = {&vc1PictureWork, kPictureWorkBytes, MM_POOL_LOCAL};
        // The slice-control copy follows the size of this execute's slice control.
        const DecodeBufferRecord &slices = buffers[DUZ2_BUFFER_SLICE_CONTROL];
        if (carried(executeBuffers, slices, DUZ2_BUFFER_SLICE_CONTROL)) {
            // Only whole 22-byte records count, so 50 bytes of slice control give 44.
            const uint32_t sliceBytes = slices.dataSize / kSliceInfoBytes * kSliceInfoBytes;
            // Destroying the allocation when the size changes lets CreateWorkAllocations make one
            // that fits. The kept byte count also sets the length of the later copy.
            if (vc1IdctSliceControl.hAllocation && vc1IdctSliceControlBytes != sliceBytes)
                memMan.DestroyAllocation(&vc1IdctSliceControl);
            vc1IdctSliceControlBytes = sliceBytes;
            if (sliceBytes)
                table[k++] = {&vc1IdctSliceControl, sliceBytes, MM_POOL_LOCAL};
        }
        table[k++] = {&vc1IdctRows, roundUp256(n * 32), MM_POOL_LOCAL};
        table[k++] = {&vc1IdctTail, kTailBytes, MM_POOL_LOCAL};
        programBytes = kIdctProgramDebugBytes;
    }
    table[k++] = {&vc1Microcode, programBytes, MM_POOL_NONLOCAL};
    // On this path the allocation holds the deblocking program, which UploadVC1IdctPrograms writes
    // for each picture.
    table[k++] = {&vc1MicrocodeDebug, programBytes, MM_POOL_LOCAL};
    return CreateWorkAllocations(table, k, &DUZ2DecodeDevice9_exc::FillVC1IdctAllocation);
}

// The pass program of the picture's kind into the first program allocation, the
// deblocking pass's into the second.
uint32_t DUZ2DecodeDevice9_exc::UploadVC1IdctPrograms(const DXVA_PictureParameters *pp)
{
    const unsigned char *program = ShaderCode_VC1IDCT_IF;
    uint32_t size = ShaderCode_VC1IDCT_IF_size;
    if (pp->bPicStructure == kFramePicture) {
        const bool extrapolated = pp->bPicExtrapolation == 1;
        program = extrapolated ? ShaderCode_VC1IDCT : ShaderCode_VC1IDCT_IFrame;
        size = extrapolated ? ShaderCode_VC1IDCT_size : ShaderCode_VC1IDCT_IFrame_size;
    }
    // The program is uploaded for every picture, since a frame can be followed by a field that
    // needs another one.
    const uint32_t status = Videomemcpy(&vc1Microcode, const_cast<unsigned char *>(program), size, 0);
    if (status != 0)
        return status;
    return Videomemcpy(&vc1MicrocodeDebug, const_cast<unsigned char *>(ShaderCode_VC1_IDCT_DBK_IF),
                       ShaderCode_VC1_IDCT_DBK_IF_size, 0);
}

// One 64-byte slot per macroblock: each record of this execute, then a copy of it for
// every skipped macroblock its run counts, with that macroblock's address and no run.
uint32_t DUZ2DecodeDevice9_exc::ExpandVC1Macroblocks(const DXVA_PictureParameters *pp, uint32_t mbs)
{
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(&vc1IdctMacroblocks, &cpu, VPM9_ALLOC_WAIT);
    if (!cpu)
        return DUZ2_DECODE_INVALID;
    auto *out = static_cast<uint8_t *>(cpu);
    // Slots that no record reaches stay zero, so data of an earlier picture cannot show through
    // when the records cover less than the grid. DecodeVC1IDCTMC makes sure beforehand that the
    // allocation holds this many slots.
    memset(out, 0, uint64_t{mbs} * kRecordSlotBytes);
    const DecodeBufferRecord &mb = buffers[DUZ2_BUFFER_MACROBLOCKS];
    if (carried(executeBuffers, mb, DUZ2_BUFFER_MACROBLOCKS)) {
        const uint32_t size = Vc1MacroblockRecordBytes(pp);
        const uint8_t *in = mb.bufferData + mb.dataOffset;
        uint32_t i = 0;
        // An incomplete record at the end is dropped, and the slot count stops the loop if the
        // runs add up to more than the grid.
        for (uint32_t at = 0; at + size <= mb.dataSize && i < mbs; at += size) {
            const uint32_t run = in[at + kSkipRunByte];
            // Pass 0 is the record itself, so a run of 2 fills three slots and the next record
            // starts in the fourth. The grid test is repeated because a run can cross the end.
            for (uint32_t k = 0; k <= run && i < mbs; ++k, ++i) {
                uint8_t *slot = out + uint64_t{i} * kRecordSlotBytes;
                memcpy(slot, in + at, size);
                // The copies take their address from the slot index, low byte first: slot 300 gets
                // 0x2C and 0x01. The record itself keeps the address it came with.
                if (k != 0) {
                    slot[0] = static_cast<uint8_t>(i);
                    slot[1] = static_cast<uint8_t>(i >> 8);
                }
                slot[kSkipRunByte] = 0;
            }
        }
    }
    memMan.ReleaseAllocationBuffer(&vc1IdctMacroblocks);
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::FillVC1IdctConstants(const DXVA_PictureParameters *pp)
{
    const ShaderGrid g = shaderGrid(pp, deviceType);
    Vc1IdctConstants c{};
    c.width = g.pixels.w16;
    c.height = g.pixels.h16;
    c.inverseDoubleWidth = 1.0f / static_cast<float>(2 * g.pixels.w16);
    // The height is that of the full frame also for a field, whose halved size appears only in the
    // rows.
    c.inverseHeight = 1.0f / static_cast<float>(g.pixels.h16);
    c.factorA = 0.51f;
    c.factorB = 0.4475f;
    // The structure takes the two lowest bits, so a second bottom field of the advanced profile
    // gives 0x302 plus the type in its bits.
    c.flags = (pp->bPicStructure & 3u) | static_cast<uint32_t>(Vc1Coding(pp)) << 4 |
              uint32_t{Vc1Advanced(pp)} << 8 | uint32_t{pp->bSecondField != 0} << 9;
    c.columns = g.columns;
    c.rows = g.rows;
    return Videomemcpy(&vc1IdctConstants, reinterpret_cast<unsigned char *>(&c), sizeof c, 0);
}

// The IDCT and motion-compensation pass over the macroblock grid, then the deblocking
// pass as one group.
uint32_t DUZ2DecodeDevice9_exc::RunVC1IdctPasses(const DXVA_PictureParameters *pp)
{
    const ShaderGrid g = shaderGrid(pp, deviceType);
    const DecodeBufferRecord &residual = buffers[DUZ2_BUFFER_RESIDUAL];
    MM_ALLOCATION_EXC *target = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
    VPM9_EXECUTEDECODE_EXC idct{};
    idct.threadWidth = g.columns;
    idct.threadHeight = g.rows;
    idct.unread = static_cast<uint32_t>(vc1Microcode.size);
    idct.programAlloc = &vc1Microcode;
    // The position in this array is the buffer index the program sees, so entries cannot be moved
    // without changing the program. A picture without residual leaves its place null instead of
    // closing the gap.
    MM_ALLOCATION_EXC *idctBuffers[] = {
        &vc1IdctConstants,
        &vc1IdctMacroblocks,
        executeBuffers & 1u << DUZ2_BUFFER_RESIDUAL ? rmSubresourceAllocation(residual.bufferResource, 0) : nullptr,
        target,
        ReferenceAllocation(0, pp->wForwardRefPictureIndex),
        ReferenceAllocation(1, pp->wBackwardRefPictureIndex),
        &vc1WorkC,
        &vc1IdctBlockFlags,
    };
    std::copy(std::begin(idctBuffers), std::end(idctBuffers), idct.bufferAllocs);
    uint32_t status = vpmi9_ExecuteDecode_exc(server, &memMan, &idct);
    if (status != 0)
        return status;
    // A fresh description is used so that no buffer of the first pass stays bound. The deblocking
    // pass gets the constants, the block flags and the same target, and it must come second
    // because it filters the reconstructed picture.
    VPM9_EXECUTEDECODE_EXC deblock{};
    deblock.threadWidth = deblock.threadHeight = 1;
    deblock.unread = static_cast<uint32_t>(vc1MicrocodeDebug.size);
    deblock.programAlloc = &vc1MicrocodeDebug;
    deblock.bufferAllocs[0] = &vc1IdctConstants;
    deblock.bufferAllocs[1] = &vc1IdctBlockFlags;
    deblock.bufferAllocs[2] = target;
    status = vpmi9_ExecuteDecode_exc(server, &memMan, &deblock);
    return status;
}

// Runs the checks, allocations, uploads and passes in that order. Each upload runs only if the one
// before it returned 0.
uint32_t DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC()
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    uint32_t status = CheckVC1IdctPicture(pp);
    // No capacity limit is given because the macroblock data is not copied whole:
    // ExpandVC1Macroblocks stops by itself at the last slot.
    if (status == 0)
        status = CheckVC1IdctBuffers(UINT64_MAX, UINT64_MAX);
    if (status != 0)
        return status;
    const uint64_t n = shaderGrid(pp, deviceType).mbs();
    status = PrepareVC1Decode();
    if (static_cast<int32_t>(status) < 0)
        return status;
    // The allocations keep the size of the picture they were made for.
    if (vc1IdctMacroblocks.size < n * kRecordSlotBytes || vc1WorkC.size < n * kWorkCBytes ||
        vc1IdctBlockFlags.size < n * 8)
        return DUZ2_DECODE_INVALID;
    status = UploadVC1IdctPrograms(pp);
    if (status == 0)
        status = ExpandVC1Macroblocks(pp, static_cast<uint32_t>(n));
    if (status == 0)
        status = FillVC1IdctConstants(pp);
    const DecodeBufferRecord &slices = buffers[DUZ2_BUFFER_SLICE_CONTROL];
    // The length was rounded down from this same record in PrepareVC1Decode, so the copy stays
    // inside the bytes sent. The handle test skips device types that never make this allocation.
    if (status == 0 && vc1IdctSliceControl.hAllocation && carried(executeBuffers, slices, DUZ2_BUFFER_SLICE_CONTROL))
        status = Videomemcpy(&vc1IdctSliceControl, slices.bufferData + slices.dataOffset, vc1IdctSliceControlBytes, 0);
    if (status != 0)
        return status;
    return RunVC1IdctPasses(pp);
}
