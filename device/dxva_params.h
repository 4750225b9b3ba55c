// The DXVA compressed-buffer records of MPEG-2 (and, with its sequence flags, VC-1) that
// the front ends write and the decode device reads: little-endian and packed.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

// The picture parameters (compressed-buffer type 150).
typedef struct _DXVA_PictureParameters {
    uint16_t wDecodedPictureIndex;
    uint16_t wDeblockedPictureIndex;
    uint16_t wForwardRefPictureIndex;
    uint16_t wBackwardRefPictureIndex;
    uint16_t wPicWidthInMBminus1;
    uint16_t wPicHeightInMBminus1;
    uint8_t bMacroblockWidthMinus1;
    uint8_t bMacroblockHeightMinus1;
    uint8_t bBlockWidthMinus1;
    uint8_t bBlockHeightMinus1;
    uint8_t bBPPminus1;
    uint8_t bPicStructure;
    uint8_t bSecondField;
    uint8_t bPicIntra;
    uint8_t bPicBackwardPrediction;
    uint8_t bBidirectionalAveragingMode;
    uint8_t bMVprecisionAndChromaRelation;
    uint8_t bChromaFormat;
    uint8_t bPicScanFixed;
    uint8_t bPicScanMethod;
    uint8_t bPicReadbackRequests;
    uint8_t bRcontrol;
    uint8_t bPicSpatialResid8;
    uint8_t bPicOverflowBlocks;
    uint8_t bPicExtrapolation;
    uint8_t bPicDeblocked;
    uint8_t bPicDeblockConfined;
    uint8_t bPic4MVallowed;
    uint8_t bPicOBMC;
    uint8_t bPicBinPB;
    uint8_t bMV_RPS;
    uint8_t bReservedBits;
    uint16_t wBitstreamFcodes;
    uint16_t wBitstreamPCEelements;
    uint8_t bBitstreamConcealmentNeed;
    uint8_t bBitstreamConcealmentMethod;
} DXVA_PictureParameters;

// One slice-control entry (compressed-buffer type 155).
typedef struct _DXVA_SliceInfo {
    uint16_t wHorizontalPosition;
    uint16_t wVerticalPosition;
    uint32_t dwSliceBitsInBuffer;
    uint32_t dwSliceDataLocation;
    uint8_t bStartCodeBitOffset;
    uint8_t bReservedBits;
    uint16_t wMBbitOffset;
    uint16_t wNumberMBsInSlice;
    uint16_t wQuantizerScaleCode;
    uint16_t wBadSliceChopping;
} DXVA_SliceInfo;

// The inverse-quantisation matrices (compressed-buffer type 154): which tables are new
// (intra, non-intra, chroma intra, chroma non-intra), then the tables in zigzag order.
typedef struct _DXVA_QmatrixData {
    uint8_t bNewQmatrix[4];
    uint16_t Qmatrix[4][64];
} DXVA_QmatrixData;

#pragma pack(pop)

static_assert(sizeof(DXVA_PictureParameters) == 44);
static_assert(sizeof(DXVA_SliceInfo) == 22);
static_assert(sizeof(DXVA_QmatrixData) == 516);
