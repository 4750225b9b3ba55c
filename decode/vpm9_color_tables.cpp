#include "decode/vpm9_color_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/vpm9_kickoff.h"

const float csc_coeff[24] = {
    1.164f, 0.0f,    1.793f,  -248.128f, 1.164f, -0.213f, -0.534f, 76.992f,
    1.164f, 2.115f,  0.0f,    -289.344f,
    1.164f, 0.0f,    1.596f,  -222.912f, 1.164f, -0.391f, -0.813f, 135.488f,
    1.164f, 2.018f,  0.0f,    -276.928f,
};

namespace {

constexpr int32_t fixed16(double value)
{
    return static_cast<int32_t>(value * 65536.0);
}

constexpr uint32_t kMatrixValues = 12;
constexpr uint32_t kRowValues = 4;
constexpr uint32_t kOffsetColumn = 3;
// The largest magnitude the engine's 10-bit fields hold.
constexpr int64_t kMaxMagnitude = 1023;

bool isOffset(uint32_t k)
{
    return k % kRowValues == kOffsetColumn;
}

// The ProcAmp matrix of the base set: the base matrix applied to
// Y' = C (Y - 16) + 16 + 200 B and U', V' rotated by the hue and scaled by C S around 128.
void computeMatrix(const __KQG_PROCAMP &p, const float *base, float (&a)[kMatrixValues])
{
    const float b = p.brightness;
    const float c = p.contrast;
    const float s = p.saturation;
    const float sinH = std::sin(p.hue);
    const float cosH = std::cos(p.hue);
    const float y0 = -16.0f * c + 200.0f * b + 16.0f;
    const float u0 = (-128.0f * sinH - 128.0f * cosH) * c * s + 128.0f;
    const float v0 = (128.0f * sinH - 128.0f * cosH) * c * s + 128.0f;
    const float rs = sinH * c * s;
    const float rc = cosH * c * s;
    for (uint32_t r = 0; r < 3; ++r) {
        const float *q = base + r * kRowValues;
        float *out = a + r * kRowValues;
        out[0] = q[0] * c;
        out[1] = q[1] * rc - q[2] * rs;
        out[2] = q[1] * rs + q[2] * rc;
        out[3] = q[0] * y0 + q[1] * u0 + q[2] * v0 + q[3];
    }
}

// A coefficient in 1/256, an offset in pixel units scaled to the engine's 1/255 steps;
// rounded half away from zero in double precision. A value beyond the 10-bit magnitude
// keeps its sign at the largest magnitude; it is held there before the rounding, which has
// no result past the 64-bit range (an application's matrix may hold any float). NaN
// counts as 0.
void storeValue(VPM9_CSC_TABLE_EXC &table, uint32_t k, float a, bool offset)
{
    const double scaled = offset ? double{a} * 256.0 / 255.0 : double{a} * 256.0;
    const double limit = kMaxMagnitude;
    const int64_t j = std::isnan(scaled) ? 0 : std::llround(std::clamp(scaled, -limit, limit));
    table.negative[k] = j < 0 ? 1 : 0;
    table.magnitude[k] = static_cast<uint16_t>(std::llabs(j));
}

}  // namespace

const VPM9_PROCAMP_VALUES ProcAmp_Min = {fixed16(-200.0), fixed16(0.0), fixed16(-180.0), fixed16(0.0)};
const VPM9_PROCAMP_VALUES ProcAmp_Max = {fixed16(200.0), fixed16(2.0), fixed16(180.0), fixed16(2.0)};
const VPM9_PROCAMP_VALUES ProcAmp_Default = {fixed16(0.0), fixed16(1.0), fixed16(0.0), fixed16(1.0)};

VPM9_CSC_TABLE_EXC vpm9ProcAmpCscTable(const __KQG_PROCAMP &procAmp, float (&lastColorMatrix)[12])
{
    const uint32_t matrix = procAmp.colorStandard ? 0 : 1;
    float a[kMatrixValues] = {};
    if (procAmp.matrixGiven) {
        for (uint32_t k = 0; k < kMatrixValues; ++k)
            a[k] = isOffset(k) ? procAmp.matrix[k] * 256.0f : procAmp.matrix[k];
    } else {
        computeMatrix(procAmp, csc_coeff + matrix * kMatrixValues, a);
        for (uint32_t k = 0; k < kMatrixValues; ++k)
            lastColorMatrix[k] = isOffset(k) ? a[k] / 256.0f : a[k];
    }
    VPM9_CSC_TABLE_EXC table = vpm9StandardCscTable();
    for (uint32_t k = 0; k < kMatrixValues; ++k)
        storeValue(table, matrix * kMatrixValues + k, a[k], isOffset(k));
    return table;
}

// ---------------------------------------------------------------------------------------
// The device's uploads: a kick-off block of their own, through the device's patch manager.

static uint32_t uploadTable(DUZ2VideoProcess9_exc &d, const VPM9_CSC_TABLE_EXC &table)
{
    _VPP_Kickoff_Param block{};
    vpm9AppendCscTable(block, table);
    return vpmiKickOffDeviceBlock(d, &block);
}

uint32_t DUZ2VideoProcess9_exc::InitColorConversionTable()
{
    return uploadTable(*this, vpm9StandardCscTable());
}

uint32_t DUZ2VideoProcess9_exc::SetColorConversionTable_ProcAmp(__KQG_PROCAMP *pProcAmp)
{
    return uploadTable(*this, vpm9ProcAmpCscTable(*pProcAmp, lastColorMatrix));
}
