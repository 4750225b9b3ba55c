// The VC-1 IDCT and motion-compensation path of the VCP engine, of which the driver keeps
// the picture registers: the intensity-compensation words of register 0xC74, which follow
// each picture's fields through per-picture records, and the picture, reference and work
// registers with the command block's control and mode words. Nothing routes a picture to
// this path.
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/vc1_picture.h"

namespace {

constexpr uint32_t kIcRegister = 0xC74;
constexpr uint32_t kSelectorMask = 0xF800;
constexpr uint32_t kNoCompensation = 64;
constexpr uint32_t kIntraWord = 0x800;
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
    uint32_t v = kNoCompensation;
    if (record[0])
        v = (static_cast<uint32_t>(GetScaleShift(record[1], record[2], 0)) & 0xFF) |
            static_cast<uint32_t>(GetScaleShift(record[1], record[2], 1)) << 16;
    return (v & ~kSelectorMask) | selector;
}

}  // namespace

int GetScaleShift(int lumScale, int lumShift, int wantShift)
{
    int scale = 0, shift = 0;
    if (lumScale == 0) {
        scale = -64;
        shift = lumShift <= 31 ? 16320 - 128 * lumShift : 24512 - 128 * lumShift;
    } else {
        scale = lumScale + 32;
        shift = lumShift <= 31 ? 64 * lumShift : 64 * (lumShift - 64);
    }
    return wantShift ? shift : scale;
}

uint32_t DUZ2DecodeDevice9_exc::vc1_SetICReg0XC74(uint32_t **pCursor, uint32_t *pCount)
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    uint32_t *start = *pCursor;
    auto append = [pCursor](uint32_t value) {
        *(*pCursor)++ = kIcRegister;
        *(*pCursor)++ = value;
    };
    const Vc1PictureCoding type = Vc1Coding(pp);
    const uint8_t fcodes[2] = {static_cast<uint8_t>(pp->wBitstreamFcodes), static_cast<uint8_t>(pp->wBitstreamFcodes >> 8)};
    const uint8_t pce[2] = {static_cast<uint8_t>(pp->wBitstreamPCEelements),
                            static_cast<uint8_t>(pp->wBitstreamPCEelements >> 8)};
    if (pp->bPicStructure == kFramePicture) {
        icCurrent[0][0] = !(pp->wBitstreamPCEelements == 0 && pp->wBitstreamFcodes == 1);
        icCurrent[0][1] = fcodes[0];
        icCurrent[0][2] = pce[0];
        if (type == kP)
            append(fcodes[0] == 32 && pce[0] == 0 ? 0 : icWord(icCurrent[0], 0x2000));
    } else {
        takeTriple(icCurrent[0], fcodes[1], pce[1]);
        takeTriple(icCurrent[1], fcodes[0], pce[0]);
        if (Vc1Advanced(pp)) {
            const uint16_t d = pictureIndex(pp->wDecodedPictureIndex), f = pictureIndex(pp->wForwardRefPictureIndex),
                           k = pictureIndex(pp->wBackwardRefPictureIndex);
            const uint32_t s = pp->bPicStructure == kBottomField ? 1 : 0;
            memset(icRecords[d][2 * s], 0, 2 * sizeof icRecords[d][0]);
            if (icCurrent[0][0])
                memcpy(icRecords[s == 1 ? d : f][1 - s], icCurrent[0], 3);
            if (icCurrent[1][0])
                memcpy(icRecords[f][icRecords[f][2][0] ? 3 : 2], icCurrent[1], 3);
            struct Word {
                uint16_t picture;
                uint32_t sub, selector;
            };
            const Word pSecond[] = {{d, 0, 0x2000}, {f, 3, 0x1800}, {f, 2, 0x5800}};
            const Word pFirst[] = {{f, 1, 0x2000}, {f, 2, 0x1800}, {f, 0, 0x6000}};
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

uint32_t DUZ2DecodeDevice9_exc::vc1_SetPicParametersReg(uint32_t **pCursor, uint32_t *pCount,
                                                        const uint32_t *blockStart, uint32_t *pControl)
{
    const DXVA_PictureParameters *pp = LocateVC1Picture().params;
    const bool a = Vc1Advanced(pp);
    const bool frame = pp->bPicStructure == kFramePicture;
    const bool interlacedFrame = frame && pp->bPicExtrapolation == 2;
    const Vc1PictureCoding type = Vc1Coding(pp);
    const uint16_t d = pictureIndex(pp->wDecodedPictureIndex);
    const uint16_t f = pp->wForwardRefPictureIndex, b = pp->wBackwardRefPictureIndex;
    const bool mocomp = deviceType == VPM9_DECODE_WMV9_MOCOMP || deviceType == VPM9_DECODE_VC1_MOCOMP;
    const bool residualType = deviceType == VPM9_DECODE_WMV9_IDCT || deviceType == VPM9_DECODE_VC1_IDCT;
    const bool second = pp->bSecondField != 0;
    pictureParity[d] = pp->bPicStructure == kBottomField ? !second : second;
    auto codingClass = [this](uint16_t index) { return index >= kPictures || pictureCodingClass[index] != 0; };
    auto interlace = [this](uint16_t index) { return index < kPictures ? pictureInterlace[index] & 1u : 0u; };
    const uint32_t classCode = frame ? (interlacedFrame ? 7 : 6) : pp->bPicStructure == kBottomField ? 5 : 3;
    uint32_t control = classCode << 27 | (a ? 6u : 2u) << 24 | (pp->bReservedBits & 0x1Fu) << 19 |
                       uint32_t{pp->bPic4MVallowed != 0 || !(pp->bMVprecisionAndChromaRelation & 8)} << 17 |
                       uint32_t{codingClass(b)} << 14 | uint32_t{codingClass(f)} << 13 |
                       uint32_t{pictureParity[d]} << 12 | 1u << 11 | (pp->bRcontrol & 1u) << 7 |
                       (static_cast<uint32_t>(type) + 1) << 4 | (pp->bMVprecisionAndChromaRelation & 1u) << 3;
    if (!a)
        control |= interlace(b) << 10 | interlace(f) << 9 | (pp->bPicDeblocked >> 5 & 1u) << 8;
    if (residualType && type == kIntra && !a && !(pp->bPicDeblocked & 0x40))
        control |= 1u << 6;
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
    auto address = [&](uint32_t reg, MM_ALLOCATION_EXC *allocation, uint32_t write) {
        const uint32_t value = allocation ? allocation->kernelWord << 5 : 0;
        memMan.AddBufPatch(&vc1IdctCommands, static_cast<uint32_t>(cursor - blockStart) * 4, nullptr,
                           VPM9_DRIVERID_PICTURE, 0, 0, reg, allocation, VPM9_DRIVERID_PICTURE, write, 0, value);
        put(reg, value);
    };
    const uint32_t w = a ? pp->wPicWidthInMBminus1 + 1u : 16u * (pp->wPicWidthInMBminus1 + 1u);
    const uint32_t h = a ? pp->wPicHeightInMBminus1 + 1u : 16u * (pp->wPicHeightInMBminus1 + 1u);
    MM_ALLOCATION_EXC *current = rmSubresourceAllocation(renderTarget, pp->wDecodedPictureIndex);
    auto reference = [this](uint32_t array, uint16_t index) {
        return index != 0xFFFF && ReferenceUsable(array, index) ? ReferenceAllocation(array, index) : nullptr;
    };
    put(kControl, control | 0x800);
    put(kMode, mode);
    put(kSize, ((h - 1) & 0xFFF) << 12 | ((w - 1) & 0xFFF));
    address(kForward, reference(0, f), 0);
    const bool fieldPair = !frame && second;
    address(kBackward, fieldPair && type == kP ? current : reference(1, b), fieldPair && type == kP);
    if (fieldPair && type == kB)
        address(kSecondFieldB, current, 1);
    address(kCurrent, current, 1);
    address(kWorkB, &vc1WorkB, 1);
    *pCount += static_cast<uint32_t>(cursor - start);
    *pCursor = cursor;
    return vc1_SetICReg0XC74(pCursor, pCount);
}
