// The utilities of the video-process device's DXVA blit path: an H.264 quantiser-factor table builder, the CEA-861 video-code lookup and
// the film-pattern dump words.
#pragma once

#include <cstdint>

#include "device/d3dddi.h"
#include "platform/export.h"

// The CEA-861 video identification codes 1 to 64 in order: width, height, interlaced,
// field or frame rate in Hz, 16:9.
constexpr uint32_t VIC_CODES = 64;
extern const int32_t VIC_TABLE[VIC_CODES][5];

// The H.264 quantiser step per QP offset, and the forward quantisation coefficients per
// QP remainder (4 x 4, row by row).
constexpr uint32_t QP_STEPS = 40;
extern const int32_t QP2QUANT[QP_STEPS];
extern const int32_t quant_coef[6][16];

constexpr uint32_t H264_QP_COUNT = 52;

// Quantiser factors of an H.264 encode: three tables per QP remainder and QP, and the
// thresholds derived from one QP.
typedef struct _KQH264QPFactor {
    int32_t intraStep[6][H264_QP_COUNT];
    int32_t interStep[6][H264_QP_COUNT];
    int32_t scaledStep[6][H264_QP_COUNT];  // the step in 16.16
    float thresholds[7];
} _KQH264QPFactor;

// Fills the record for the QP (0-51) and returns the scaled step value; a QP outside the
// range leaves the record and returns 0.
KQG_EXPORT int32_t DefineInterQPFactor(_KQH264QPFactor *pFactor, int qp);
// The CEA-861 code of a video format (rate in Hz, 59 for 59.94), or 0: only 24, 30, 60,
// 120 and 240 Hz formats are found.
KQG_EXPORT uint32_t vpmGetVICCode(int width, int height, int interlaced, int rate);
// Writes the film detector's dump command and its value, two dwords, at the position.
KQG_EXPORT void DumpFilmPattern(uint32_t *pStream, uint32_t value);

// The dump command word of the film pattern.
constexpr uint32_t VPM9_FILM_PATTERN_DUMP = 0x84070231;
