// The colour tables of the video-process device: the ProcAmp record the front ends fill,
// the two base YUV-to-RGB matrices a ProcAmp matrix is computed from, the ProcAmp ranges
// the DXVA blit validates against, and the engine table with one matrix replaced by a
// ProcAmp matrix.
#pragma once

#include <cstdint>

#include "device/vpm9_blt.h"
#include "platform/export.h"

// Brightness, contrast, saturation and hue, or a whole matrix, for the final conversion.
typedef struct __KQG_PROCAMP {
    // Non-zero: BT.709 base coefficients, matrix 0 replaced; zero: BT.601, matrix 1. The
    // render's final blit uses the BT.709 matrices exactly when this word is 1.
    uint32_t colorStandard;
    uint32_t matrixGiven;  // non-zero: `matrix` as it is; zero: computed from the four values
    float brightness;
    float contrast;
    float saturation;
    float hue;  // radians
    // Rows R, G, B of (kY, kU, kV, offset), the offsets in pixel units / 256.
    float matrix[12];
} __KQG_PROCAMP;

// The base matrices for limited-range input, rows R, G, B of (kY, kU, kV, offset in 8-bit
// pixel units): set 0 BT.709, set 1 BT.601.
extern const float csc_coeff[24];

// A ProcAmp value set in 16.16 fixed point.
typedef struct VPM9_PROCAMP_VALUES {
    int32_t brightness;
    int32_t contrast;
    int32_t hue;
    int32_t saturation;
} VPM9_PROCAMP_VALUES;

extern const VPM9_PROCAMP_VALUES ProcAmp_Min;
extern const VPM9_PROCAMP_VALUES ProcAmp_Max;
extern const VPM9_PROCAMP_VALUES ProcAmp_Default;

// The standard table with the matrix the record selects replaced by its ProcAmp matrix.
// In computed mode the computed matrix (offsets / 256) is also stored in lastColorMatrix;
// a given matrix leaves lastColorMatrix as it was.
KQG_EXPORT VPM9_CSC_TABLE_EXC vpm9ProcAmpCscTable(const __KQG_PROCAMP &procAmp,
                                                  float (&lastColorMatrix)[12]);
