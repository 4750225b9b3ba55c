// Constant-folding arithmetic: the EU's results on special values (infinities, NaN,
// denormals) reproduced on the host, in single precision, for the optimiser's folds.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Rounding through a signed 32-bit integer; infinities and NaN pass unchanged, and so do
// finite values of magnitude 2^31 and above, which hold no fraction.
KQG_EXPORT float scmRoundToNE_exc(float x);  // halves round away from zero
KQG_EXPORT float scmRoundToZ_exc(float x);
KQG_EXPORT float scmRoundToNI_exc(float x);
KQG_EXPORT float scmRoundToPI_exc(float x);
// On bit patterns: 2^x, log2 x, the square root, and a denormal flushed to its signed zero.
KQG_EXPORT uint32_t scmCpuExp_exc(uint32_t bits);
KQG_EXPORT uint32_t scmCpuLog_exc(uint32_t bits);
KQG_EXPORT uint32_t scmCpuRsq_exc(uint32_t bits);
KQG_EXPORT uint32_t scmFlush_exc(uint32_t bits);
KQG_EXPORT int scmIsNaN_exc(float x);
// Saturating conversions; NaN gives 0.
KQG_EXPORT uint32_t scmCpuFtoi_exc(float x);
KQG_EXPORT uint32_t scmCpuFtou_exc(float x);
