// The video-process device's DXVA blit path: the composing blit of a DXVA video-process
// device (a primary picture, optionally deinterlaced and colour-enhanced, with sub-streams
// over it, into the render target), its register-level form over the device's sub-stream
// state with the stream programming and palette loading it uses, the 3D-engine and CPU
// forms of a pass, a single VPP blit on the device's own register image, and the
// utilities beside them. No front end reaches this path: it completes the DXVA interface
// of the device.
#include "decode/video_process_blt.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Server_exc.h"
#include "decode/DUZ2VideoProcess9_exc.h"
#include "decode/tiled_surface.h"
#include "decode/vpm9_color_tables.h"
#include "decode/video_process_pictures.h"
#include "device/ddi_conversions.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_registry_icd.h"

using namespace vpmi;

namespace {

// Carries out blits for a video-process device at several levels. VideoProcessBlt checks its
// arguments, fills one Composition and hands it to compose, which picks the surfaces, clears,
// draws the primary picture and the sub-streams, and copies the result to the render target if it
// was built elsewhere. VPT_PostProcessBlt and vpmi9_Blt_exc share the device's register image,
// kick-off block and patch slots, which startPostProcessPass has to reset before they are
// programmed and appended. DeinterlaceBlt and SWProcessBlt do a pass with the 3D engine or the
// processor instead. The tables and helpers at the top stand apart.
constexpr uint32_t kInvalidArgument = 0x80000003;
constexpr size_t kTraceLine = 90;
constexpr Hw_Surf_Format kFormatARGB = 80;
constexpr Hw_Surf_Format kFormatXRGB = 81;
constexpr Hw_Surf_Format kPalettised = 113;
// KQGDW_TintaMode: the enhancement pass, with the bit that does not count.
constexpr uint32_t kTintaEnhance = 0x200;
constexpr uint32_t kTintaIgnored = 0x400;
// Sample formats of the extended format word.
constexpr uint32_t kInterleavedEvenFirst = 3;
constexpr uint32_t kInterleavedOddFirst = 4;
constexpr uint32_t kSingleEven = 5;
constexpr uint32_t kSingleOdd = 6;
constexpr uint8_t kSingleEvenFlags = 1u << 2;
constexpr uint8_t kSingleOddFlags = 1u << 3;

}  // namespace

// ---------------------------------------------------------------------------------------
// Utilities

// 720(1440)-pixel formats are listed with the 1440 pixels a line carries.
const int32_t VIC_TABLE[VIC_CODES][5] = {
    {640, 480, 0, 60, 0},     {720, 480, 0, 60, 0},     {720, 480, 0, 60, 1},     {1280, 720, 0, 60, 1},
    {1920, 1080, 1, 60, 1},   {1440, 480, 1, 60, 0},    {1440, 480, 1, 60, 1},    {1440, 240, 0, 60, 0},
    {1440, 240, 0, 60, 1},    {2880, 480, 1, 60, 0},    {2880, 480, 1, 60, 1},    {2880, 240, 0, 60, 0},
    {2880, 240, 0, 60, 1},    {1440, 480, 0, 60, 0},    {1440, 480, 0, 60, 1},    {1920, 1080, 0, 60, 1},
    {720, 576, 0, 50, 0},     {720, 576, 0, 50, 1},     {1280, 720, 0, 50, 1},    {1920, 1080, 1, 50, 1},
    {1440, 576, 1, 50, 0},    {1440, 576, 1, 50, 1},    {1440, 288, 0, 50, 0},    {1440, 288, 0, 50, 1},
    {2880, 576, 1, 50, 0},    {2880, 576, 1, 50, 1},    {2880, 288, 0, 50, 0},    {2880, 288, 0, 50, 1},
    {1440, 576, 0, 50, 0},    {1440, 576, 0, 50, 1},    {1920, 1080, 0, 50, 1},   {1920, 1080, 0, 24, 1},
    {1920, 1080, 0, 25, 1},   {1920, 1080, 0, 30, 1},   {2880, 480, 0, 60, 0},    {2880, 480, 0, 60, 1},
    {2880, 576, 0, 50, 0},    {2880, 576, 0, 50, 1},    {1920, 1080, 1, 50, 1},   {1920, 1080, 1, 100, 1},
    {1280, 720, 0, 100, 1},   {720, 576, 0, 100, 0},    {720, 576, 0, 100, 1},    {1440, 576, 1, 100, 0},
    {1440, 576, 1, 100, 1},   {1920, 1080, 1, 120, 1},  {1280, 720, 0, 120, 1},   {720, 480, 0, 120, 0},
    {720, 480, 0, 120, 1},    {1440, 480, 1, 120, 0},   {1440, 480, 1, 120, 1},   {720, 576, 0, 200, 0},
    {720, 576, 0, 200, 1},    {1440, 576, 1, 200, 0},   {1440, 576, 1, 200, 1},   {720, 480, 0, 240, 0},
    {720, 480, 0, 240, 1},    {1440, 480, 1, 240, 0},   {1440, 480, 1, 240, 1},   {1280, 720, 0, 24, 1},
    {1280, 720, 0, 25, 1},    {1280, 720, 0, 30, 1},    {1920, 1080, 0, 120, 1},  {1920, 1080, 0, 100, 1},
};

// Step sizes from qp 12 upwards. DefineInterQPFactor indexes this with qp - 12, held at 0, so qp
// 51 reads the last of the 40 entries, 91.
const int32_t QP2QUANT[QP_STEPS] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,
                                    10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// The H.264 forward quantiser multipliers: the row is qp % 6, the column a position in the 4x4
// block. Only column 0 is read here.
const int32_t quant_coef[6][16] = {
    {13107, 8066, 13107, 8066, 8066, 5243, 8066, 5243, 13107, 8066, 13107, 8066, 8066, 5243, 8066, 5243},
    {11916, 7490, 11916, 7490, 7490, 4660, 7490, 4660, 11916, 7490, 11916, 7490, 7490, 4660, 7490, 4660},
    {10082, 6554, 10082, 6554, 6554, 4194, 6554, 4194, 10082, 6554, 10082, 6554, 6554, 4194, 6554, 4194},
    {9362, 5825, 9362, 5825, 5825, 3647, 5825, 3647, 9362, 5825, 9362, 5825, 5825, 3647, 5825, 3647},
    {8192, 5243, 8192, 5243, 5243, 3355, 5243, 3355, 8192, 5243, 8192, 5243, 5243, 3355, 5243, 3355},
    {7282, 4559, 7282, 4559, 4559, 2893, 4559, 2893, 7282, 4559, 7282, 4559, 4559, 2893, 4559, 2893},
};

// Fills the step tables and the seven thresholds, and returns the integer the thresholds are
// derived from. A null pointer or a qp out of range returns 0 and writes nothing.
int32_t DefineInterQPFactor(_KQH264QPFactor *pFactor, int qp)
{
    if (!pFactor || qp < 0 || qp >= static_cast<int>(H264_QP_COUNT))
        return 0;
    constexpr int kStepOffset = 12;
    // These tables do not depend on the qp argument, and the six rows come out identical; only the
    // thresholds below change with qp.
    for (uint32_t row = 0; row < 6; ++row)
        for (int j = 0; j < static_cast<int>(H264_QP_COUNT); ++j) {
            // Columns 0 to 12 share entry 0, a step of 1; column 20 reads entry 8, a step of 3,
            // which the scaled table stores as 196608 in 16.16 fixed point.
            const int32_t step = QP2QUANT[std::max(j - kStepOffset, 0)];
            pFactor->intraStep[row][j] = pFactor->interStep[row][j] = step;
            pFactor->scaledStep[row][j] = static_cast<int32_t>(step * 65536.0 + 0.5);
        }
    // For qp 28 the shift is 4 + 15, giving 524288. Taking off a sixth leaves 436907, and dividing
    // by quant_coef[4][0], 8192, gives 53. The thresholds then start from t = 53 / 22.44 * 256,
    // about 604.6.
    int32_t b = int32_t{1} << (qp / 6 + 15);
    b -= b / 6;
    b /= quant_coef[qp % 6][0];
    const float t = static_cast<float>(b) / 22.44f * 256.0f;
    const float scales[7] = {256, 64, 64, 16, 4, 4, 1};
    for (uint32_t i = 0; i < 7; ++i)
        pFactor->thresholds[i] = scales[i] * t;
    return b;
}

// Returns the 1-based position of the first matching row, or 0 when none matches. Rows that differ
// only in their last column cannot be told apart: 720x480 progressive at 60 gives 2, not 3.
uint32_t vpmGetVICCode(int width, int height, int interlaced, int rate)
{
    for (uint32_t i = 0; i < VIC_CODES; ++i) {
        const int32_t *e = VIC_TABLE[i];
        const int32_t r = e[3];
        // Rows at 25, 50, 100 and 200 are passed over, so asking for one of those rates yields 0.
        const bool findable = r == 24 || r == 30 || r == 60 || r == 120 || r == 240;
        // A rate one below the row's also matches, which covers fractional rates cut to whole
        // numbers: 1920x1080 progressive at 23 finds the 24 row and returns 32.
        if (e[0] == width && e[1] == height && e[2] == interlaced && findable && (r == rate || r == rate + 1))
            return i + 1;
    }
    return 0;
}

// Writes exactly two dwords and advances no counter, so the caller must have room for both and
// move its own position on. appendFilmPattern patches the second one as an address.
void DumpFilmPattern(uint32_t *pStream, uint32_t value)
{
    pStream[0] = VPM9_FILM_PATTERN_DUMP;
    pStream[1] = value;
}

int DUZ2VideoProcess9_exc::GetScriptName(char *name, uint32_t capacity)
{
    if (!name || capacity == 0)
        return static_cast<int>(kInvalidArgument);
    // The name is emptied before the query, so a failed query leaves a valid empty string;
    // appendPerformanceLine relies on this and ignores the status.
    name[0] = '\0';
    char value[OS_REG_TEXT_SIZE] = {};
    const int status = osRegistryQuery(server->pService, 0, "KQGSZ_VIDEO_VATScriptName", value);
    if (status == 0) {
        // The length is bounded by both buffers, with one byte kept for the terminator: a capacity
        // of 4 takes at most three characters.
        const size_t length = strnlen(value, std::min<size_t>(sizeof value - 1, capacity - 1));
        memcpy(name, value, length);
        name[length] = '\0';
    }
    return status;
}

// ---------------------------------------------------------------------------------------
// The composing blit

namespace {

bool within(const DXVADDI_FIXED32 &v, int32_t def, int32_t lo, int32_t hi)
{
    // The default is accepted even if it lies outside the range; the bounds themselves are
    // included.
    return v.ll == def || (v.ll >= lo && v.ll <= hi);
}

bool procAmpInRange(const DXVADDI_PROCAMPVALUES &p)
{
    const VPM9_PROCAMP_VALUES &d = ProcAmp_Default, &lo = ProcAmp_Min, &hi = ProcAmp_Max;
    return within(p.Brightness, d.brightness, lo.brightness, hi.brightness) &&
           within(p.Contrast, d.contrast, lo.contrast, hi.contrast) && within(p.Hue, d.hue, lo.hue, hi.hue) &&
           within(p.Saturation, d.saturation, lo.saturation, hi.saturation);
}

uint32_t transferMatrix(uint32_t extendedFormat)
{
    return (extendedFormat >> DXVADDI_TRANSFER_MATRIX_SHIFT) & DXVADDI_TRANSFER_MATRIX_MASK;
}

// What one blit composes: the primary sample (with its reference in the median mode) and
// the sub-streams, the rectangles and the surfaces it draws through.
struct Composition {
    // Borrowed, like the two sample pointers below that point into its array, so a Composition
    // must not outlive the call that filled it.
    const D3DDDIARG_VIDEOPROCESSBLT *args;
    const DXVADDI_VIDEOSAMPLE *primarySample;
    const DXVADDI_VIDEOSAMPLE *referenceSample;  // median mode only
    // Index of the first sub-stream in the source array: 2 with a reference sample, otherwise 1.
    uint32_t firstSubstream;
    Picture primary;
    RECT target;
    RECT compose;  // the target rectangle, or the constricted one at its top-left
    bool constricted;
    bool enhance;
    Picture surface;           // where the picture is composed
    Picture enhanceSource;     // the primary's intermediate of the enhancement pass
};

// The samples the mode takes: 0 or kInvalidArgument.
uint32_t chooseSamples(const DUZ2VideoProcess9_exc &d, const D3DDDIARG_VIDEOPROCESSBLT &a, Composition *c)
{
    const uint32_t n = a.NumSrcSurfaces;
    // A null array is refused only with a non-zero count. A count of 0 is caught below, since each
    // accepted mode needs at least one sample.
    if (n != 0 && !a.pSrcSurfaces)
        return kInvalidArgument;
    switch (d.processMode) {
    case VPM9_PROCESS_MEDIAN:
        // With a reference the order is fixed: sample 0 is the reference, sample 1 the picture to
        // show. A single sample is handled as in the progressive and bob modes.
        if (n >= 2) {
            c->referenceSample = &a.pSrcSurfaces[0];
            c->primarySample = &a.pSrcSurfaces[1];
            c->firstSubstream = 2;
            break;
        }
        [[fallthrough]];
    case VPM9_PROCESS_PROGRESSIVE:
    case VPM9_PROCESS_BOB:
        if (n == 0)
            return kInvalidArgument;
        c->primarySample = &a.pSrcSurfaces[0];
        c->firstSubstream = 1;
        break;
    default:
        return kInvalidArgument;
    }
    Picture p{};
    // Resolves the sub-streams' samples too, before anything is drawn, so drawSubstreams can use
    // pictureOf without testing its result.
    for (uint32_t i = 0; i < n; ++i)
        if (!pictureOf(&a.pSrcSurfaces[i], &p))
            return kInvalidArgument;
    pictureOf(c->primarySample, &c->primary);
    return 0;
}

void traceBlt(DUZ2VideoProcess9_exc &d, const Composition &c)
{
    const DXVADDI_VIDEOSAMPLE *s = c.args->pSrcSurfaces;
    const auto handle = [](const DXVADDI_VIDEOSAMPLE &sample) {
        return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sample.SrcResource));
    };
    if (c.referenceSample) {
        vpmiTrace(d.server, kTraceLine, "                        VideoProc VideoProcessBlt: Resource=0x%08lx [ %d ], ",
                  handle(s[1]), s[1].SrcSubResourceIndex);
        vpmiTrace(d.server, kTraceLine, " Past [ %d ]\r\n", s[0].SrcSubResourceIndex);
    } else {
        vpmiTrace(d.server, kTraceLine, "                        VideoProc VideoProcessBlt: Resource=0x%08lx [ %d ]\r\n",
                  handle(s[0]), s[0].SrcSubResourceIndex);
    }
}

// A rectangle of the target in the composition's coordinates: the constricted
// composition scales it down about the target's top-left corner.
RECT toComposition(const Composition &c, const RECT &r)
{
    if (!c.constricted)
        return r;
    // The products are formed in 64 bits. With a target 1920 wide starting at 0 and a composition
    // of 960, x = 480 maps to 480 * 960 / 1920 = 240. Each edge is mapped by itself, so rectangles
    // that touch before the mapping still touch after it.
    const int64_t tw = c.target.right - c.target.left, th = c.target.bottom - c.target.top;
    const int64_t cw = c.compose.right - c.compose.left, ch = c.compose.bottom - c.compose.top;
    const auto x = [&](int32_t v) { return static_cast<int32_t>(c.compose.left + (v - c.target.left) * cw / tw); };
    const auto y = [&](int32_t v) { return static_cast<int32_t>(c.compose.top + (v - c.target.top) * ch / th); };
    return {x(r.left), y(r.top), x(r.right), y(r.bottom)};
}

void setRectangles(const D3DDDIARG_VIDEOPROCESSBLT &a, Composition *c)
{
    c->target = a.TargetRect;
    c->compose = a.TargetRect;
    const int32_t cw = a.ConstrictionSize[0], ch = a.ConstrictionSize[1];
    const int32_t tw = a.TargetRect.right - a.TargetRect.left, th = a.TargetRect.bottom - a.TargetRect.top;
    // Both constriction sizes must be positive and at least one smaller than the target. This also
    // guarantees toComposition a non-zero divisor. For a 1920x1080 target, 960x2000 is limited to
    // 960x1080.
    c->constricted = cw > 0 && ch > 0 && tw > 0 && th > 0 && (cw < tw || ch < th);
    if (c->constricted)
        c->compose = {a.TargetRect.left, a.TargetRect.top, a.TargetRect.left + std::min(cw, tw),
                      a.TargetRect.top + std::min(ch, th)};
}

// The field flags of the primary sample's format at the target time.
uint8_t fieldFlagsOf(const DXVADDI_VIDEOSAMPLE &s, int64_t targetFrame)
{
    // A sample that starts exactly at the target time shows its first field; any other time
    // selects the second.
    const bool first = s.Start == targetFrame;
    switch (s.SampleFormat & DXVADDI_SAMPLE_FORMAT_MASK) {
    case kInterleavedEvenFirst:
        // The field order flips with time, while the top flag stays set for both fields of this
        // format.
        return static_cast<uint8_t>((first ? VPM9_FIELD_TOP_FIRST : VPM9_FIELD_BOTTOM_FIRST) | VPM9_FIELD_TOP);
    case kInterleavedOddFirst:
        return first ? VPM9_FIELD_BOTTOM_FIRST : VPM9_FIELD_TOP_FIRST;
    case kSingleEven:
        return kSingleEvenFlags | VPM9_FIELD_TOP;
    case kSingleOdd:
        return kSingleOddFlags;
    // No field flags: primaryPass then does not add the no-reference flag either.
    default:
        return 0;
    }
}

// The pass argument of the primary picture into `destination` at `rect`.
VPM9_DEINTERLACEBLT_ARG_EXC primaryPass(const Composition &c, const Picture &destination, const RECT &rect)
{
    VPM9_DEINTERLACEBLT_ARG_EXC pass{};
    pass.source = c.primary.resource;
    pass.sourceSub = c.primary.sub;
    pass.sourceRect = c.primarySample->SrcRect;
    pass.destination = destination.resource;
    pass.destinationSub = destination.sub;
    pass.destinationRect = rect;
    pass.fieldFlags = fieldFlagsOf(*c.primarySample, c.args->TargetFrame);
    Picture reference{};
    // A reference is attached only in the median mode with two samples. Field work without one is
    // marked as such, so the pass does not expect a second picture.
    if (c.referenceSample && pictureOf(c.referenceSample, &reference)) {
        pass.reference = reference.resource;
        pass.referenceSub = reference.sub;
    } else if (pass.fieldFlags) {
        pass.fieldFlags |= VPM9_FIELD_NO_REFERENCE;
    }
    pass.bt709Source = transferMatrix(c.primarySample->SampleFormat) == DXVADDI_TRANSFER_MATRIX_BT709 ? 1 : 0;
    return pass;
}

// The composition surface and the enhancement's intermediates; a pool without room
// leaves the render target and no enhancement.
void takeSurfaces(DUZ2VideoProcess9_exc &d, PoolSurfaces &pool, Composition *c)
{
    const Picture target{d.renderTarget, d.renderTargetSub};
    c->surface = target;
    const bool substreams = c->args->NumSrcSurfaces > c->firstSubstream;
    const uint32_t width = d.renderTarget->width, height = d.renderTarget->height;
    // Sub-streams or a constriction need a surface apart from the render target. It has the
    // target's size, so composition coordinates apply to it unchanged.
    if (substreams || c->constricted)
        if (RM_RESOURCE_EXC *r = pool.TakeYUY2(width, height))
            c->surface = {r, 0};
    if (!c->enhance)
        return;
    RM_RESOURCE_EXC *source = pool.TakeYUY2();
    // An output surface is needed only while the picture would go straight into the render target;
    // an intermediate chosen above already serves.
    RM_RESOURCE_EXC *output = c->surface.resource == d.renderTarget ? pool.TakeYUY2(width, height) : nullptr;
    if (!source || (c->surface.resource == d.renderTarget && !output)) {
        // Enhancement needs both surfaces, so it is dropped as a whole if one is missing, and the
        // surface chosen above stays in place.
        c->enhance = false;
        return;
    }
    c->enhanceSource = {source, 0};
    if (output)
        c->surface = {output, 0};
}

// A background clear of the composition rectangle the primary picture leaves uncovered.
uint32_t clearBackground(DUZ2VideoProcess9_exc &d, const Composition &c, const RECT &primaryRect)
{
    // A primary picture that covers the whole composition rectangle will overwrite each of its
    // pixels, so the clear is skipped.
    if (covers(primaryRect, c.compose))
        return 0;
    const DXVADDI_AYUVSAMPLE16 &b = c.args->BackgroundColor;
    // The background has 16 bits per channel; its upper byte is the 8-bit value, so 0x8000 becomes
    // 0x80.
    const auto high = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    uint32_t color = 0;
    // Only an XRGB surface gets an RGB colour, converted with the destination's transfer matrix;
    // other formats take the packed pair below.
    if (c.surface.resource->format == kFormatXRGB) {
        const DXVADDI_AYUVSAMPLE8 sample{high(b.Cr), high(b.Cb), high(b.Y), high(b.Alpha)};
        color = vpmi9_AYUVColorToRGBColor_exc(&sample, transferMatrix(c.args->DestFormat));
    } else {
        // A YUY2 pixel pair: Y, Cb, Y, Cr.
        color = uint32_t{high(b.Y)} | uint32_t{high(b.Cb)} << 8 | uint32_t{high(b.Y)} << 16 |
                uint32_t{high(b.Cr)} << 24;
    }
    VPM9_CLEAR_ARG_EXC clear{c.surface.resource, c.surface.sub, c.compose, color};
    return vpmiDeviceStatus(vpm9_Clear_exc(d.server, &clear));
}

void recordTargetRect(DUZ2VideoProcess9_exc &d, const RECT &r)
{
    if (RM_VIDEO_RECORD_EXC *record = vpmiVideoRecord(d.renderTarget, 0)) {
        record->targetRect[0] = r.left;
        record->targetRect[1] = r.top;
        record->targetRect[2] = r.right;
        record->targetRect[3] = r.bottom;
    }
}

bool dropped(const Picture &p)
{
    const RM_VIDEO_RECORD_EXC *record = vpmiVideoRecord(p.resource, p.sub);
    // A picture without a record counts as decoded and is shown.
    return record && (record->status0 & RM_VIDEO_NOT_DECODED);
}

// The primary picture into its place: a decoded picture through the pass pipeline, any
// other by one VPP blit. *pDropped tells a decoded picture that is not shown.
uint32_t drawPrimary(DUZ2VideoProcess9_exc &d, const Composition &c, bool *pDropped)
{
    // The rectangle is clipped in target coordinates first and only then scaled into the
    // composition.
    const RECT placed = toComposition(c, clipped(c.primarySample->DstRect, c.target));
    const Picture to = c.enhance ? c.enhanceSource : c.surface;
    // With enhancement the pass fills an intermediate at the sample size, and the 3D blit at the
    // end scales it into place. The same rectangle is therefore the pass's destination and that
    // blit's source.
    const RECT rect = c.enhance ? RECT{0, 0, static_cast<int32_t>(d.sampleWidth), static_cast<int32_t>(d.sampleHeight)}
                                : placed;
    if (isEmpty(rect) || isEmpty(c.primarySample->SrcRect))
        return 0;
    const VPM9_DEINTERLACEBLT_ARG_EXC pass = primaryPass(c, to, rect);
    uint32_t status = 0;
    if (isDecodeTarget(c.primary.resource)) {
        *pDropped = dropped(c.primary);
        // An undecoded picture reports success; the flag alone tells compose to leave the display
        // as it was.
        if (*pDropped)
            return 0;
        // A failed pass also counts as dropped, so compose skips the sub-streams and the final
        // copy but still returns this status.
        status = d.DecodeRTProcessBlt(&pass);
        *pDropped = status != 0;
    } else {
        status = vppBlit(d.server, c.primary, pass.sourceRect, to, rect, 0, pass.bt709Source);
    }
    if (status != 0 || !c.enhance)
        return status;
    VPM9_3DBLT_ARG_EXC blt{};
    blt.source = c.enhanceSource.resource;
    blt.destination = c.surface.resource;
    blt.destinationSub = c.surface.sub;
    blt.sourceRect = rect;
    blt.destinationRect = placed;
    return vpmi9_3DBlt_exc(d.server, &blt);
}

uint32_t drawSubstreams(DUZ2VideoProcess9_exc &d, const Composition &c)
{
    // Drawn in array order, so a later sub-stream covers an earlier one where they overlap. The
    // first failing blit ends the loop.
    for (uint32_t i = c.firstSubstream; i < c.args->NumSrcSurfaces; ++i) {
        const DXVADDI_VIDEOSAMPLE &s = c.args->pSrcSurfaces[i];
        const RECT rect = toComposition(c, clipped(s.DstRect, c.target));
        if (isEmpty(rect) || isEmpty(s.SrcRect))
            continue;
        Picture p{};
        pictureOf(&s, &p);
        const uint32_t status = vppBlit(d.server, p, s.SrcRect, c.surface, rect, 0, 0);
        if (status != 0)
            return status;
    }
    return 0;
}

uint32_t compose(DUZ2VideoProcess9_exc &d, Composition &c)
{
    prepareFrame(d, c.primary.resource);
    // Bit 0x400 is masked off before comparing, so 0x200 and 0x600 both turn enhancement on, while
    // 0x201 does not.
    c.enhance = (d.server->options.KQGDW_TintaMode & ~kTintaIgnored) == kTintaEnhance;
    PoolSurfaces pool(d.tempPool);
    takeSurfaces(d, pool, &c);
    const RECT primaryRect = toComposition(c, clipped(c.primarySample->DstRect, c.target));
    // The clear has to come before the primary picture, which it would otherwise erase.
    uint32_t status = clearBackground(d, c, primaryRect);
    if (status != 0)
        return status;
    recordTargetRect(d, c.target);
    bool droppedPicture = false;
    status = drawPrimary(d, c, &droppedPicture);
    // Nothing more is drawn for a dropped picture, yet the frame is still counted, even when the
    // status is an error.
    if (droppedPicture) {
        skipDisplay(d);
        ++d.renderCount;
        return status;
    }
    if (status == 0)
        status = drawSubstreams(d, c);
    // Brings the composed picture into the render target. With a constriction this blit also
    // scales the smaller rectangle back up to the full target.
    if (status == 0 && c.surface.resource != d.renderTarget)
        status = vppBlit(d.server, c.surface, c.compose, {d.renderTarget, d.renderTargetSub}, c.target, 0, 0);
    if (status == 0)
        ++d.renderCount;
    return status;
}

}  // namespace

uint32_t DUZ2VideoProcess9_exc::VideoProcessBlt(const D3DDDIARG_VIDEOPROCESSBLT *pArgs)
{
    if (!pArgs || !renderTarget || renderTargetSub >= renderTarget->subresourceCount)
        return kInvalidArgument;
    Composition c{};
    c.args = pArgs;
    uint32_t status = chooseSamples(*this, *pArgs, &c);
    // Samples are resolved before the trace, which reads them. The colour settings are checked
    // after it, so a call refused for those still leaves a trace line.
    if (status != 0)
        return status;
    traceBlt(*this, c);
    if (!procAmpInRange(pArgs->ProcAmpValues))
        return kInvalidArgument;
    setRectangles(*pArgs, &c);
    // An empty target is refused here, before any surface is taken or cleared.
    if (isEmpty(c.target))
        return kInvalidArgument;
    return compose(*this, c);
}

// ---------------------------------------------------------------------------------------
// Stream programming and palettes

namespace {

// The register groups of the streams: stream k's group starts at dword 5 + 9k of the
// image (0x6814 + 36k) and its address is patched through slot 2 + k.
constexpr uint32_t kStreamGroupWords = 9;
constexpr uint32_t kFirstStreamWord = 5;
constexpr uint32_t kDestinationWord = 3;
constexpr uint32_t kFirstStreamSlot = 2;
constexpr uint32_t kDestinationSlot = 1;
// The slots left after the first two, one per stream group; this is also the number of streams a
// single pass can take.
constexpr uint32_t kStreamGroups = VPM9_VPP_PATCH_SLOTS - kFirstStreamSlot;
// The image dword that each slot patches: slot 1 is the destination base, and slots 2 to 6 are 5 +
// 9k, which gives 5, 14, 23, 32 and 41. The indices set by programDestination and SetSrcStreamReg
// have to agree with this table.
constexpr uint32_t kSlotRegisters[VPM9_VPP_PATCH_SLOTS] = {2, 3, 5, 14, 23, 32, 41};
// The image's first register and the control word's stream count.
constexpr uint32_t kBurstStart = 0x6800;
constexpr uint32_t kStreamCountShift = 11;
constexpr uint32_t kStreamCountMask = 7u << kStreamCountShift;
// Field masks of the stream group.
constexpr uint32_t kPitchMask = 0xFFFFF;
constexpr uint32_t kFormatShift = 20;
constexpr uint32_t kTiledBit = 1u << 27;
// The scale value keeps the low 29 bits of its word, which leaves bits 29 to 31 for the mode and
// flags.
constexpr uint32_t kScaleMask = 0x1FFFFFFF;
constexpr uint32_t kScaleModeShift = 29;
constexpr uint32_t kFlagBit31 = 1u << 31;
constexpr uint32_t kFlagBit30 = 1u << 30;
// The palette bursts: 64 dwords per stream.
constexpr uint32_t kPaletteDwords = 64;
constexpr uint32_t kPaletteBurst = 0x303F8000;
constexpr uint32_t kPaletteStreamStep = 0x100;
constexpr uint32_t kPaletteLastHeader = 0x303F8400;
constexpr uint32_t kPaletteOwnHeaders = 4;
constexpr uint32_t kPaletteBurstDwords = 1 + kPaletteDwords;
// Kinds of stream programming that load palettes first.
constexpr uint32_t kPaletteKindA = 2;
constexpr uint32_t kPaletteKindB = 3;

uint32_t *imageWords(_Vpp_regs *regs)
{
    // Depends on the image being consecutive 32-bit registers in hardware order; a member inserted
    // in the middle would shift each later dword index.
    return reinterpret_cast<uint32_t *>(regs);
}

void append(_VPP_Kickoff_Param &block, uint32_t word)
{
    // The caller has to know that the word fits, as the count is not compared with the block's
    // size here.
    block.regStream[block.regCount++] = word;
}

Hw_Surf_Format hwFormatOf(uint32_t d3dFormat)
{
    Hw_Surf_Format hw = 0;
    Util_D3DAPIFormatToHWFormat_exc(static_cast<_D3DFORMAT>(d3dFormat), &hw);
    return hw;
}

uint32_t paletteHeader(uint32_t stream)
{
    // Stream 3 gives 0x303F8300 and stream 4 gives 0x303F8400, which continues the same step;
    // later streams share that last header.
    return stream < kPaletteOwnHeaders ? kPaletteBurst + kPaletteStreamStep * stream : kPaletteLastHeader;
}

// A kick-off block of its own, zeroed.
std::unique_ptr<_VPP_Kickoff_Param> newBlock()
{
    return std::make_unique<_VPP_Kickoff_Param>();
}

// A palette burst per palettised stream (null palettes as zeros), kicked off when there
// is one: 0, kInvalidArgument when they do not fit one block, or the kick-off's status.
uint32_t loadPalettes(DUZ2VideoProcess9_exc &d, uint32_t count, const bool *palettised,
                      const uint8_t *const *palettes)
{
    uint32_t bursts = 0;
    for (uint32_t i = 0; i < count; ++i)
        bursts += palettised[i] ? 1 : 0;
    if (bursts == 0)
        return 0;
    // Each burst is a header and 64 entries, so three palettised streams need 195 dwords. The size
    // is checked before a block is made.
    if (bursts * kPaletteBurstDwords > VPM9_VPP_STREAM_DWORDS)
        return kInvalidArgument;
    auto block = newBlock();
    for (uint32_t i = 0; i < count; ++i) {
        if (!palettised[i])
            continue;
        // The header follows the stream's index, not the number of bursts so far, so a stream
        // without a palette in between does not shift the ones after it.
        append(*block, paletteHeader(i));
        if (palettes[i])
            memcpy(&block->regStream[block->regCount], palettes[i], kPaletteDwords * sizeof(uint32_t));
        // The count moves on for a null palette as well; the block was created zeroed, so those 64
        // entries are already 0.
        block->regCount += kPaletteDwords;
    }
    // The palettes travel in a block of their own and leave the device's kick-off block, which a
    // caller may be filling, untouched.
    return vpmiKickOffDeviceBlock(d, block.get());
}

// The source corner of a stream: its origin plus the destination size at the stream's
// scale, inside the surface and not before the origin.
uint32_t sourceEnd(uint32_t origin, int32_t dstSize, float scale, uint32_t surfaceSize)
{
    const double span = static_cast<double>(std::max(dstSize, 0)) * static_cast<double>(scale);
    // The corner is inclusive. Origin 10, size 100 and scale 2 give 209; on a surface 150 wide
    // this is cut to 149; a size of 0 gives 9, raised back to the origin, 10.
    const double end = std::min(static_cast<double>(origin) + span - 1.0, static_cast<double>(surfaceSize) - 1.0);
    return static_cast<uint32_t>(std::max(end, static_cast<double>(origin)));
}

void programStream(uint32_t *group, const VPM9_VPP_SUBSTREAM_EXC &s, const RM_RESOURCE_EXC *r,
                   const MM_ALLOCATION_EXC *a)
{
    const Hw_Surf_Format hw = hwFormatOf(s.d3dFormat);
    const uint32_t pitch = vpmiPitchWord(r, 0) & kPitchMask;
    group[0] = a->kernelWord;
    // One word holds three fields: the pitch in bits 0 to 19, the format in bits 20 to 26 and the
    // tiled bit at 27. Both values are masked so that neither spills into its neighbour.
    group[1] = pitch | (hw & 0x7Fu) << kFormatShift | (vpmiIsTiled(r) ? kTiledBit : 0);
    group[2] = vpmiPackCoordinates(s.srcLeft, s.srcTop);
    group[3] = vpmiPackCoordinates(sourceEnd(s.srcLeft, s.dstRect.right - s.dstRect.left, s.hScale, r->width),
                                   sourceEnd(s.srcTop, s.dstRect.bottom - s.dstRect.top, s.vScale, r->height));
    group[4] = vpmiPackCoordinates(static_cast<uint32_t>(s.dstRect.left), static_cast<uint32_t>(s.dstRect.top));
    // The rectangle's right and bottom are exclusive while the hardware corner is inclusive, hence
    // the -1.
    group[5] = vpmiPackCoordinates(static_cast<uint32_t>(s.dstRect.right - 1),
                                   static_cast<uint32_t>(s.dstRect.bottom - 1));
    group[6] = s.control;
    uint32_t mode = 0;
    // NV12 takes mode 1 even unscaled, whether the stream or the surface names it. Other formats
    // stay at 0 when both scales are exactly 1, and otherwise the surface's layout decides.
    if (hw == HW_FORMAT_NV12 || r->format == HW_FORMAT_NV12)
        mode = 1;
    else if (s.hScale != 1.0f || s.vScale != 1.0f)
        mode = vpmiLayoutScaleMode(r, group[0], pitch);
    // The mode sits at bit 29 above the scale, and bit 31 of the flag word keeps its place.
    group[7] = (FloatToE5M24(s.hScale) & kScaleMask) | mode << kScaleModeShift | (s.flagWord & kFlagBit31);
    // Bit 30 of the flag word moves down to bit 29 here.
    group[8] = (FloatToE5M24(s.vScale) & kScaleMask) | ((s.flagWord & kFlagBit30) ? 1u << kScaleModeShift : 0);
}

}  // namespace

uint32_t DUZ2VideoProcess9_exc::SetSrcPalette(uint32_t count, const VPM9_VPP_SUBSTREAM_MAN_EXC &manager)
{
    count = std::min(count, VPM9_VPP_SUBSTREAMS);
    bool palettised[VPM9_VPP_SUBSTREAMS] = {};
    const uint8_t *palettes[VPM9_VPP_SUBSTREAMS] = {};
    for (uint32_t i = 0; i < count; ++i) {
        // The stream's declared format decides here, not the surface's; the blend overload below
        // looks at the surface's format instead.
        palettised[i] = hwFormatOf(manager.streams[i].d3dFormat) == kPalettised;
        palettes[i] = static_cast<const uint8_t *>(manager.scratch[i]);
    }
    return loadPalettes(*this, count, palettised, palettes);
}

uint32_t DUZ2VideoProcess9_exc::SetSrcPalette(const VPM9_BLEND_ARG_EXC *pArg)
{
    if (!pArg)
        return kInvalidArgument;
    const uint32_t count = std::min(pArg->count, VPM9_BLEND_STREAMS);
    bool palettised[VPM9_BLEND_STREAMS] = {};
    const uint8_t *palettes[VPM9_BLEND_STREAMS] = {};
    // The palette pointers stay null in this form, so loadPalettes sends zeros for each palettised
    // source.
    for (uint32_t i = 0; i < count; ++i)
        palettised[i] = pArg->sources[i] && pArg->sources[i]->format == kPalettised;
    return loadPalettes(*this, count, palettised, palettes);
}

uint32_t DUZ2VideoProcess9_exc::SetSrcStreamReg(uint32_t first, uint32_t count, _Vpp_regs *pRegs,
                                                _VPP_Kickoff_Param *pBlock, const VPM9_VPP_SUBSTREAM_MAN_EXC &manager,
                                                uint32_t kind, uint32_t *pLinearNV12)
{
    // first is checked before the subtraction, so that cannot wrap, and first + count is not
    // formed until it is known to fit.
    if (!pRegs || !pBlock || count > kStreamGroups || first > VPM9_VPP_SUBSTREAMS ||
        count > VPM9_VPP_SUBSTREAMS - first)
        return kInvalidArgument;
    // All surfaces are checked before a palette is kicked off or a register written, so a refusal
    // at this point changes nothing.
    for (uint32_t k = 0; k < count; ++k) {
        const RM_RESOURCE_EXC *r = manager.surfaces[first + k];
        if (!r || r->subresourceCount == 0 || !rmSubresourceAllocation(r, 0))
            return kInvalidArgument;
    }
    if (kind == kPaletteKindA || kind == kPaletteKindB) {
        // SetSrcPalette counts from stream 0, so a pass with first = 5 and count = 2 asks for
        // seven streams, including those of the earlier pass.
        const uint32_t status = SetSrcPalette(first + count, manager);
        if (status != 0)
            return status;
    }
    for (uint32_t k = 0; k < count; ++k) {
        RM_RESOURCE_EXC *r = manager.surfaces[first + k];
        MM_ALLOCATION_EXC *a = rmSubresourceAllocation(r, 0);
        // The manager is indexed by the overall stream number, but the register group and patch
        // slot by the position in this pass: stream 5 as the first of a second pass goes into
        // group 0.
        programStream(imageWords(pRegs) + kFirstStreamWord + kStreamGroupWords * k, manager.streams[first + k], r, a);
        substreamMan.allocations[kFirstStreamSlot + k] = a;
        substreamMan.registerIndices[kFirstStreamSlot + k] = kFirstStreamWord + kStreamGroupWords * k;
        if (vpmiIsLinearNV12(r)) {
            SetNV12LinearHeightReg(*pRegs, true, static_cast<int>(k), static_cast<int>(r->height));
            // The flag is only ever raised here, so the caller has to clear it beforehand; a null
            // pointer is allowed.
            if (pLinearNV12)
                *pLinearNV12 = 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The post-processing blit

namespace {

// The destination group of the image and its slot: the render target.
void programDestination(DUZ2VideoProcess9_exc &d, uint32_t streams)
{
    _Vpp_regs &regs = *d.vppRegs;
    const RM_RESOURCE_EXC *r = d.renderTarget;
    MM_ALLOCATION_EXC *a = rmSubresourceAllocation(r, d.renderTargetSub);
    regs.vppEnable = 1;
    regs.outputEnable = 1;
    regs.sourceFetch = 1;
    // Replaces only the three-bit stream count and keeps the rest of the control word: five
    // streams put 0x2800 into it.
    regs.control = (regs.control & ~kStreamCountMask) | streams << kStreamCountShift;
    regs.dstBase = a->kernelWord;
    regs.dstPitch = vpmiPitchWord(r, d.renderTargetSub);
    regs.dstFormat = r->format & 0x7F;
    regs.dstTiled = vpmiIsTiled(r) ? 1 : 0;
    if (vpmiIsLinearNV12(r))
        SetNV12LinearHeightReg(regs, false, 0, static_cast<int>(r->height));
    // The base written above is completed through this slot: appendStreamBurst turns it into an
    // address patch.
    d.substreamMan.allocations[kDestinationSlot] = a;
    d.substreamMan.registerIndices[kDestinationSlot] = kDestinationWord;
}

void startPostProcessPass(DUZ2VideoProcess9_exc &d)
{
    *d.vppRegs = _Vpp_regs{};
    *d.vppKickoff = _VPP_Kickoff_Param{};
    // Clearing the slots drops the previous pass's allocations, so only surfaces set in this pass
    // are patched. The register indices are cleared along with them and have to be copied in again
    // afterwards.
    d.substreamMan = VPM9_VPP_PATCH_SLOTS_EXC{};
    memcpy(d.substreamMan.registerIndices, kSlotRegisters, sizeof kSlotRegisters);
}

// The burst of the image's first 5 + 9n registers with the patches of its surfaces.
void appendStreamBurst(DUZ2VideoProcess9_exc &d, uint32_t streams)
{
    _VPP_Kickoff_Param &block = *d.vppKickoff;
    const uint32_t header = block.regCount;
    for (uint32_t slot = 0; slot < VPM9_VPP_PATCH_SLOTS; ++slot)
        if (MM_ALLOCATION_EXC *a = d.substreamMan.allocations[slot])
            d.memMan.AddCmdPatch(header + 1 + d.substreamMan.registerIndices[slot], a, VPM9_DRIVERID_SURFACE, 1, 0);
    const uint32_t words = kFirstStreamWord + kStreamGroupWords * streams;
    // The header carries the word count minus one: one stream sends 14 words and stores 13, five
    // send 50 and store 49. Groups beyond the used streams are not sent.
    append(block, VPM9_BURST | (words - 1) << 16 | kBurstStart);
    memcpy(&block.regStream[block.regCount], d.vppRegs, words * sizeof(uint32_t));
    block.regCount += words;
}

// The film detector's pattern written into the post-processing work allocation.
void appendFilmPattern(DUZ2VideoProcess9_exc &d)
{
    _VPP_Kickoff_Param &block = *d.vppKickoff;
    // Position regCount + 1 is the second dword, the address; it has to be computed before the
    // count moves on.
    d.memMan.AddCmdPatch(block.regCount + 1, &d.vppAuxAlloc0, VPM9_DRIVERID_SURFACE, 1, 0);
    DumpFilmPattern(&block.regStream[block.regCount], d.vppAuxAlloc0.kernelWord);
    block.regCount += 2;
}

uint32_t postProcessPass(DUZ2VideoProcess9_exc &d, uint32_t first, uint32_t streams)
{
    // The reset comes first, since it would wipe both the destination and the streams programmed
    // below.
    startPostProcessPass(d);
    programDestination(d, streams);
    uint32_t linear = 0;
    uint32_t status = d.SetSrcStreamReg(first, streams, d.vppRegs, d.vppKickoff, d.blitState, d.blitControls[0], &linear);
    if (status != 0)
        return status;
    _VPP_Kickoff_Param &block = *d.vppKickoff;
    const uint32_t option = d.server->options.KQGDW_CeCacheSectorMode;
    linear |= vpmiIsLinearNV12(d.renderTarget) ? 1 : 0;
    // With a linear NV12 surface on either side, sector mode 0 goes in ahead of the burst, and the
    // configured value is put back after the run command.
    if (linear)
        SetSectorMode(d.server, 0, &block);
    appendStreamBurst(d, streams);
    AddNV12LinearHeightRegIntoCmdBuf(block, *d.vppRegs);
    if (d.blitControls[1] & 1)
        appendFilmPattern(d);
    append(block, VPM9_RUN);
    append(block, 0);
    // The extent is inclusive: a 1920x1080 target sends 1919 and 1079.
    append(block, vpmiPackCoordinates(d.renderTarget->width - 1, d.renderTarget->height - 1));
    if (linear)
        SetSectorMode(d.server, option, &block);
    status = vpmiKickOffDeviceBlock(d, &block);
    if (RM_VIDEO_RECORD_EXC *record = vpmiVideoRecord(d.renderTarget, d.renderTargetSub))
        record->lastVppFence = d.vppFenceCount;
    return status;
}

// One line per blit in the script's performance log. The passes read no engine counters:
// the pass cycles are 0 and the total stays what the device holds.
void appendPerformanceLine(DUZ2VideoProcess9_exc &d)
{
    constexpr uint32_t kSigPerformanceLog = 1u << 6;
    if (!(d.server->options.KQGDW_VideoSigMode & kSigPerformanceLog))
        return;
    char script[OS_REG_TEXT_SIZE];
    d.GetScriptName(script, sizeof script);
    char path[OS_REG_TEXT_SIZE + 64];
    snprintf(path, sizeof path, "c:\\kqdxvaDump\\Performance\\Perf_%s.bin", script);
    char line[256];
    // This runs before the blit is counted, so the +1 includes the current one and also keeps the
    // divisor from being 0 on the first frame.
    const uint64_t average = d.postProcessCycles / (uint64_t{d.renderCount} + 1);
    snprintf(line, sizeof line,
             "Frame %d:\t, Deinterlace Cycle:  %d\t, Denoise Cycle:  %d\t, Sharpness Cycle:  %d\t, Blend Cycle:  "
             "%d\t, %d\t Average cycle:  %d\n",
             static_cast<int>(d.renderCount), 0, 0, 0, 0, 0, static_cast<int>(average));
    // A log that cannot be opened is skipped, and the blit's own status is not affected.
    if (OS_FILE *file = osOpenFile(path, OS_FILE_APPEND, 0)) {
        osWriteFile(file, 0, 0, line);
        osCloseFile(file);
    }
}

uint32_t activeStreams(const VPM9_VPP_SUBSTREAM_MAN_EXC &m)
{
    uint32_t n = 0;
    // Stops at the first empty place, so surfaces behind a gap are not drawn.
    while (n < VPM9_VPP_SUBSTREAMS && m.surfaces[n])
        ++n;
    return n;
}

}  // namespace

uint32_t DUZ2VideoProcess9_exc::VPT_PostProcessBlt(const D3DDDIARG_VIDEOPROCESSBLT *pArgs)
{
    if (!pArgs || !renderTarget || renderTargetSub >= renderTarget->subresourceCount)
        return kInvalidArgument;
    // Has to succeed before a pass starts, since the passes write through the device's register
    // image and kick-off block.
    uint32_t status = vpmiCreateVppWork(*this);
    if (status != 0)
        return status;
    // The count moves only after success, so a first blit that fails, or that finds stream 0
    // inactive, runs this setup again on the next call.
    if (renderCount == 0) {
        postProcessCycles = 0;
        if (const RM_RESOURCE_EXC *first = blitState.surfaces[0])
            InitFilmDetect(first->width, first->height);
        InitColorConversionTable();
        InitMAD(0, 0xFFFFFFFF);
    }
    if (!(blitState.streams[0].flags & VPM9_SUBSTREAM_ACTIVE))
        return 0;
    constexpr uint32_t kPasses = 4;
    const uint32_t streams = activeStreams(blitState);
    // Streams are drawn in groups of up to kStreamGroups. With the seven slots listed above that
    // is five, so 12 streams go as 5, 5 and 2. The loop ends at the first failing pass.
    for (uint32_t pass = 0, first = 0; pass < kPasses && first < streams && status == 0; ++pass) {
        const uint32_t n = std::min(kStreamGroups, streams - first);
        status = postProcessPass(*this, first, n);
        first += n;
    }
    if (status != 0)
        return status;
    appendPerformanceLine(*this);
    ++renderCount;
    return status;
}

// ---------------------------------------------------------------------------------------
// The 3D-engine, CPU and single VPP forms of a pass

namespace {

uint32_t blit3D(DUZ2Server_exc *server, const VPM9_DEINTERLACEBLT_ARG_EXC &a, const Picture &from, const RECT &fromRect,
                const Picture &to, const RECT &toRect, bool bt709)
{
    constexpr uint8_t kBt709Source = 1u << 4;
    VPM9_3DBLT_ARG_EXC blt{};
    blt.flags[0] = a.fieldFlags;
    // The BT.709 flag needs both the caller's consent and the argument's own bit, so a two-step
    // blit can hold it back until the final step.
    blt.flags[1] = a.filterFlags;
    blt.flags[2] = bt709 && a.bt709Source ? kBt709Source : 0;
    blt.source = from.resource;
    blt.sourceSub = from.sub;
    blt.destination = to.resource;
    blt.destinationSub = to.sub;
    blt.sourceRect = fromRect;
    blt.destinationRect = toRect;
    return vpmi9_3DBlt_exc(server, &blt);
}

bool sameSize(const RECT &a, const RECT &b)
{
    return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
}

}  // namespace

uint32_t DUZ2VideoProcess9_exc::DeinterlaceBlt(const VPM9_DEINTERLACEBLT_ARG_EXC *pArg)
{
    if (!pArg || !pArg->source || !pArg->destination)
        return kInvalidArgument;
    const VPM9_DEINTERLACEBLT_ARG_EXC &a = *pArg;
    const Picture source{a.source, a.sourceSub}, destination{a.destination, a.destinationSub};
    const bool flags = a.fieldFlags || a.filterFlags;
    PoolSurfaces pool(tempPool);
    RM_RESOURCE_EXC *middle = nullptr;
    // The intermediate is used only for field or filter work that must also scale or write XRGB. A
    // plain blit, or a same-size one to another format, goes directly.
    if (flags && !(sameSize(a.sourceRect, a.destinationRect) && a.destination->format != kFormatXRGB))
        middle = pool.TakeYUY2();
    // An empty pool ends up here too: the blit is then done in one step instead of failing.
    if (!middle)
        return blit3D(server, a, source, a.sourceRect, destination, a.destinationRect, true);
    // The first step keeps the source rectangle on both sides, so it does not scale; scaling and
    // the colour flag are left to the second.
    const uint32_t status = blit3D(server, a, source, a.sourceRect, {middle, 0}, a.sourceRect, false);
    if (status != 0)
        return status;
    return blit3D(server, a, {middle, 0}, a.sourceRect, destination, a.destinationRect, true);
}

uint32_t DUZ2VideoProcess9_exc::SWProcessBlt(const VPM9_DEINTERLACEBLT_ARG_EXC *pArg)
{
    constexpr uint32_t kNotDone = 1;
    if (!pArg || !pArg->source || !pArg->destination || pArg->sourceSub >= pArg->source->subresourceCount ||
        pArg->destinationSub >= pArg->destination->subresourceCount)
        return kInvalidArgument;
    RM_RESOURCE_EXC *src = pArg->source, *dst = pArg->destination;
    // Widths must match because the conversion has no scaling. Heights may differ, and the smaller
    // one is used.
    if (src->width != dst->width)
        return kNotDone;
    MM_ALLOCATION_EXC *from = rmSubresourceAllocation(src, pArg->sourceSub);
    MM_ALLOCATION_EXC *to = rmSubresourceAllocation(dst, pArg->destinationSub);
    void *in = nullptr, *out = nullptr;
    // Success is judged by the returned pointer, which starts out null.
    memMan.GetAllocationBuffer(from, &in, VPM9_ALLOC_WAIT);
    if (!in)
        return kNotDone;
    memMan.GetAllocationBuffer(to, &out, VPM9_ALLOC_WAIT);
    if (!out) {
        // The source buffer is already held here, so it is released before leaving.
        memMan.ReleaseAllocationBuffer(from);
        return kNotDone;
    }
    // Pixels are converted only from a decode target into a tiled ARGB or XRGB surface; other
    // pairs of equal width change nothing and also return 0.
    const bool tiledRgb = vpmiIsTiled(dst) && (dst->format == kFormatARGB || dst->format == kFormatXRGB);
    // Only the rows both pictures hold: a shorter destination is not written past.
    if (isDecodeTarget(src) && tiledRgb)
        NV12TtoXRGBT(static_cast<uint8_t *>(out), static_cast<const uint8_t *>(in), dst->width,
                     std::min(src->height, dst->height));
    memMan.ReleaseAllocationBuffer(to);
    memMan.ReleaseAllocationBuffer(from);
    return 0;
}

namespace {

// The image of a single blit: both surfaces, inclusive corners, the ratios, the colour
// table and the scale mode.
void programSingleBlit(DUZ2VideoProcess9_exc &d, const VPM9_3DBLT_ARG_EXC &arg, const MM_ALLOCATION_EXC *from,
                       const MM_ALLOCATION_EXC *to)
{
    _Vpp_regs &regs = *d.vppRegs;
    const RM_RESOURCE_EXC *src = arg.source, *dst = arg.destination;
    regs.vppEnable = regs.outputEnable = regs.sourceFetch = 1;
    regs.dstBase = to->kernelWord;
    regs.dstPitch = vpmiPitchWord(dst, arg.destinationSub);
    regs.dstFormat = dst->format & 0x7F;
    regs.dstTiled = vpmiIsTiled(dst) ? 1 : 0;
    regs.srcBase = from->kernelWord;
    regs.srcPitch = vpmiPitchWord(src, arg.sourceSub);
    regs.srcFormat = src->format & 0x7F;
    regs.srcTiled = vpmiIsTiled(src) ? 1 : 0;
    if (vpmiIsLinearNV12(dst))
        SetNV12LinearHeightReg(regs, false, 0, static_cast<int>(dst->height));
    if (vpmiIsLinearNV12(src))
        SetNV12LinearHeightReg(regs, true, 0, static_cast<int>(src->height));
    const RECT &s = arg.sourceRect, &t = arg.destinationRect;
    regs.srcOrigin = vpmiPackCoordinates(static_cast<uint32_t>(s.left), static_cast<uint32_t>(s.top));
    // Inclusive corners again: a rectangle from 0 to 1920 ends at 1919.
    regs.srcCorner = vpmiPackCoordinates(static_cast<uint32_t>(s.right - 1), static_cast<uint32_t>(s.bottom - 1));
    regs.dstOrigin = vpmiPackCoordinates(static_cast<uint32_t>(t.left), static_cast<uint32_t>(t.top));
    regs.dstCorner = vpmiPackCoordinates(static_cast<uint32_t>(t.right - 1), static_cast<uint32_t>(t.bottom - 1));
    // Source size over destination size, so shrinking 1920 to 960 gives 2.0. validSingleBlit has
    // refused empty rectangles, which keeps the divisors from being 0.
    const float h = static_cast<float>(s.right - s.left) / static_cast<float>(t.right - t.left);
    const float v = static_cast<float>(s.bottom - s.top) / static_cast<float>(t.bottom - t.top);
    regs.hScale = FloatToE5M24(h);
    regs.vScale = FloatToE5M24(v);
    regs.cscTableIndex = d.GetCCTableIndex(src->format, dst->format, 0);
    // Conversion is switched on only when a table exists for this pair of formats.
    regs.cscEnable = regs.cscTableIndex != VPM9_CSC_NONE ? 1 : 0;
    // NV12 and palettised sources take mode 1 even at a ratio of 1; programStream treats only NV12
    // this way.
    if (src->format == HW_FORMAT_NV12 || src->format == kPalettised)
        regs.scaleMode = 1;
    else if (h == 1.0f && v == 1.0f)
        regs.scaleMode = 0;
    else
        regs.scaleMode = vpmiLayoutScaleMode(src, regs.srcBase, regs.srcPitch);
}

bool validSingleBlit(const VPM9_3DBLT_ARG_EXC *pArg)
{
    // The order of the tests matters: pointers first, then the subresource indices, and only then
    // the allocation lookups that use them.
    return pArg && pArg->source && pArg->destination && pArg->sourceSub < pArg->source->subresourceCount &&
           pArg->destinationSub < pArg->destination->subresourceCount && !isEmpty(pArg->sourceRect) &&
           !isEmpty(pArg->destinationRect) && rmSubresourceAllocation(pArg->source, pArg->sourceSub) &&
           rmSubresourceAllocation(pArg->destination, pArg->destinationSub);
}

}  // namespace

uint32_t DUZ2VideoProcess9_exc::vpmi9_Blt_exc(DUZ2Server_exc *pServer, VPM9_3DBLT_ARG_EXC *pArg)
{
    if (!validSingleBlit(pArg))
        return kInvalidArgument;
    const uint32_t status = vpmiCreateVppWork(*this);
    if (status != 0)
        return status;
    RM_RESOURCE_EXC *src = pArg->source, *dst = pArg->destination;
    MM_ALLOCATION_EXC *from = rmSubresourceAllocation(src, pArg->sourceSub);
    MM_ALLOCATION_EXC *to = rmSubresourceAllocation(dst, pArg->destinationSub);
    // Clears what an earlier blit left in the shared image, block and slots, so it has to come
    // before the programming below.
    startPostProcessPass(*this);
    programSingleBlit(*this, *pArg, from, to);
    // Only the allocations are filled in; the register indices 3 and 5 were set by the reset
    // above.
    substreamMan.allocations[kDestinationSlot] = to;
    substreamMan.allocations[kFirstStreamSlot] = from;
    _VPP_Kickoff_Param &block = *vppKickoff;
    appendStreamBurst(*this, 1);
    AddNV12LinearHeightRegIntoCmdBuf(block, *vppRegs);
    const uint32_t option = pServer->options.KQGDW_CeCacheSectorMode;
    const bool linear = vpmiIsLinearNV12(src) || vpmiIsLinearNV12(dst);
    if (linear ? option != 0 : option == 0)
        SetSectorMode(pServer, linear ? 0 : option, &block);
    append(block, VPM9_RUN);
    append(block, 0);
    append(block, vpmiPackCoordinates(dst->width - 1, dst->height - 1));
    block.waitHandle = from->waitHandle;
    block.gpuSyncId = from->gpuSyncId;
    // The block takes the count as it was and the allocation keeps the next one: with 4 stored, 4
    // is sent and 5 remains.
    block.syncValue = from->useCount++;
    // The fence moves on before the record is written, so the destination remembers the number of
    // this blit and not of the one before.
    vpmiAdvanceVppFence(*this);
    if (RM_VIDEO_RECORD_EXC *record = vpmiVideoRecord(dst, pArg->destinationSub))
        record->lastVppFence = vppFenceCount;
    return vpmi9_KickOffVpp(pServer, &memMan, &block);
}
