// What the VC-1 paths read alike from a picture's DXVA parameters: the profile flag the
// front ends set for the Advanced profile, and the picture's type.
#pragma once

#include <cstdint>

#include "device/dxva_buffers.h"

// bBidirectionalAveragingMode bit 3.
constexpr uint8_t VC1_ADVANCED_FLAG = 1u << 3;

inline bool Vc1Advanced(const DXVA_PictureParameters *pp)
{
    return pp->bBidirectionalAveragingMode & VC1_ADVANCED_FLAG;
}

// The picture types as the engines number them.
enum Vc1PictureCoding : uint32_t { VC1_CODING_I = 0, VC1_CODING_P = 1, VC1_CODING_B = 2 };

inline Vc1PictureCoding Vc1Coding(const DXVA_PictureParameters *pp)
{
    if (pp->bPicIntra)
        return VC1_CODING_I;
    return pp->bPicBackwardPrediction ? VC1_CODING_B : VC1_CODING_P;
}

// The bytes of one macroblock-control record: the intra and the inter layout.
inline uint32_t Vc1MacroblockRecordBytes(const DXVA_PictureParameters *pp)
{
    return pp->bPicIntra ? 16 : 32;
}
