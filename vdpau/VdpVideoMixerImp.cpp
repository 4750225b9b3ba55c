/*
 * Turns a decoded or uploaded video picture into pixels of an output surface, driving a
 * video-process device with settings kept between renders. The setters write into a
 * processing-flag word and a parameter block, and each draw reads both, so a change takes effect
 * at the next render. Render makes the output resource fit, picks the source, paints the
 * background, passes decoded pictures through a delay ring, and then draws. The ring shares the
 * device's hold counts with the decoders: a slot entering it gains a hold and loses it on leaving,
 * or when the mixer is destroyed. Create must succeed before anything else is called, because the
 * setters and the draw dereference the block without checking it.
 */
#include "vdpau/VdpVideoMixerImp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"
#include "vdpau/VdpDecoderImp.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpOutputSurfaceImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau/surface_pixels.h"
#include "vdpau/vdpau_imp.h"

namespace {

// The function word that routes a blit to the video-process device's render.
constexpr uint32_t kVideoProcessRender = 48;
// Resource flag word of an output surface made anew after a read-back: a video-process
// render target the processor reads fast.
constexpr uint32_t kReplacedOutputFlags = 0x01800000;
// Past and future pictures handed on at most.
constexpr uint32_t kMaxNeighbours = 4;

// Bytes of each attribute's value.
constexpr size_t kAttributeSizes[VDP_MIXER_ATTRIBUTES] = {
    sizeof(VdpColor), sizeof(VdpCSCMatrix), sizeof(float), sizeof(float), sizeof(float),
    sizeof(float),
};

// The processing bit a feature's enable sets.
uint32_t featureBit(int32_t feature)
{
    // The result is OR-ed into or masked out of the flag word, so 0 for a feature without a bit
    // leaves that word unchanged in both directions.
    switch (feature) {
    case VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL:
    case VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL_SPATIAL:
        return VDP_MIXER_TEMPORAL_DEINTERLACE;
    case VDP_VIDEO_MIXER_FEATURE_INVERSE_TELECINE:
        return VDP_MIXER_INVERSE_TELECINE;
    case VDP_VIDEO_MIXER_FEATURE_NOISE_REDUCTION:
        return VDP_MIXER_NOISE_REDUCTION;
    case VDP_VIDEO_MIXER_FEATURE_SHARPNESS:
        return VDP_MIXER_SHARPNESS;
    case VDP_VIDEO_MIXER_FEATURE_LUMA_KEY:
        return VDP_MIXER_LUMA_KEY;
    default:
        return 0;
    }
}

// A channel outside 0 to 1 counts as its nearest end, NaN as 0: the conversion of a float
// beyond the integer's range is undefined.
uint32_t channel(float value)
{
    // The comparison is written so that NaN fails it and takes the 0 branch. A std::min or
    // std::max on NaN would depend on the argument order. Example: 0.5 gives 127.5, which
    // truncates to 127.
    const float clamped = value >= 0.0f ? std::min(value, 1.0f) : 0.0f;
    return static_cast<uint32_t>(clamped * 255.0f);
}

// The colour as A << 24 | R << 16 | G << 8 | B, each channel times 255, truncated.
uint32_t packColor(const VdpColor &color)
{
    // Each channel is at most 255, so the shifted parts cannot overlap. The initial background of
    // opaque black packs to 0xFF000000.
    return channel(color.alpha) << 24 | channel(color.red) << 16 | channel(color.green) << 8 |
           channel(color.blue);
}

// The value arrives as an untyped pointer from the application. Copying the bytes avoids any
// assumption about its alignment or its declared type.
float floatOf(const void *value)
{
    float f;
    std::memcpy(&f, value, sizeof f);
    return f;
}

// Whether the surface's picture is the one its last upload wrote: uploaded after its last
// decode, or never decoded.
bool showsUpload(const VdpVideoSurfaceImp *surface)
{
    // Both conditions are needed: a surface can keep its upload resource after a later decode, and
    // the decoder pointer then marks the decoded picture as the newer one.
    return surface->m_ownResource && !surface->m_decoder;
}

uint32_t uploadSubresource(const VdpVideoSurfaceImp *surface)
{
    // The maximum is taken while the index is still signed. Cast first, a negative index would
    // become a huge subresource number instead of 0.
    return static_cast<uint32_t>(std::max(surface->m_uploadIndex, 0));
}

// A past or future picture: its resource and slot only. An uploaded picture lives in the
// surface's own resource, not in a decode slot: a player that uploads its frames and asks
// for temporal deinterlacing passes such neighbours.
DXVADDI_VIDEOSAMPLE neighbourSample(const VdpVideoSurfaceImp *surface)
{
    // The rectangles of the sample stay zero; draw gives them to the current picture alone.
    DXVADDI_VIDEOSAMPLE sample{};
    const bool upload = showsUpload(surface);
    sample.SrcResource = upload ? surface->m_ownResource : surface->m_resource;
    sample.SrcSubResourceIndex =
        upload ? uploadSubresource(surface) : static_cast<uint32_t>(surface->m_subIndex);
    return sample;
}

// Field code of the render and whether field processing is added, by picture structure.
int fieldCode(uint32_t structure)
{
    // A frame and any unknown structure both give 3, so an odd value from the application is
    // rendered as a whole picture and not rejected.
    switch (structure) {
    case VDP_VIDEO_MIXER_PICTURE_STRUCTURE_TOP_FIELD:
        return 1;
    case VDP_VIDEO_MIXER_PICTURE_STRUCTURE_BOTTOM_FIELD:
        return 2;
    default:
        return 3;
    }
}

// Adds field processing for single fields, unless temporal deinterlacing is on, which takes its
// place. Example: a top field with noise reduction (0x08) gives 0x0A, while with temporal
// deinterlacing as well (0x0C) it stays 0x0C.
uint32_t functionWord(uint32_t processFlags, uint32_t structure)
{
    // Only the exact frame value counts as a frame here. An unknown structure gets the
    // field-processing bit, although fieldCode gives it the code of a frame.
    if (structure == VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME ||
        (processFlags & VDP_MIXER_TEMPORAL_DEINTERLACE))
        return processFlags;
    return processFlags | VDP_MIXER_FIELD_PROCESSING;
}

// The base rows (ky, kcb, kcr, offset in 8-bit code values) of limited-range video.
constexpr float kBt601[3][4] = {
    {1.164f, 0.0f, 1.596f, -222.912f},
    {1.164f, -0.391f, -0.813f, 135.488f},
    {1.164f, 2.018f, 0.0f, -276.928f},
};
// In both tables the fourth column folds in the removal of the video offsets, 16 for luma and 128
// for chroma. The first row here is -(16 * 1.164 + 128 * 1.793) = -248.128. A changed coefficient
// therefore needs its offset recomputed.
constexpr float kBt709[3][4] = {
    {1.164f, 0.0f, 1.793f, -248.128f},
    {1.164f, -0.213f, -0.534f, 76.992f},
    {1.164f, 2.115f, 0.0f, -289.344f},
};

}  // namespace

// Builds the YCbCr-to-RGB matrix by applying brightness, contrast, saturation and hue in YCbCr
// space and multiplying the result into the base rows. It touches no mixer; the application passes
// the matrix on as an attribute.
VdpStatus vdp_imp_generate_CSC_matrix(VdpProcamp *procamp, VdpColorStandard standard,
                                      VdpCSCMatrix *csc_matrix)
{
    if (!procamp)
        return VDP_STATUS_INVALID_VALUE;
    if (!csc_matrix)
        return VDP_STATUS_INVALID_POINTER;
    // Any standard other than BT.601 takes the BT.709 rows, so an unknown one is not reported as
    // an error.
    const float (&k)[3][4] = standard == VDP_COLOR_STANDARD_ITUR_BT_601 ? kBt601 : kBt709;
    const float b = procamp->brightness, c = procamp->contrast, s = procamp->saturation;
    const float sn = std::sin(procamp->hue), cs = std::cos(procamp->hue);
    // Contrast scales luma around its black level of 16, and the chroma terms below scale and
    // rotate around their centre of 128. At neutral settings (brightness 0, contrast 1, saturation
    // 1, hue 0) ly, cu and cv are all 0, leaving the base offsets unchanged.
    const float ly = 200.0f * b - 16.0f * c + 16.0f;
    const float cu = (-128.0f * sn - 128.0f * cs) * c * s + 128.0f;
    const float cv = (128.0f * sn - 128.0f * cs) * c * s + 128.0f;
    for (int i = 0; i < 3; ++i) {
        // The first three columns weight Y, Cb and Cr, with hue as a rotation of the two chroma
        // weights. The last is a constant divided by 256 to go from code values to fractions:
        // neutral BT.601 red gives -222.912 / 256, about -0.871. With contrast 0 and brightness 0
        // the row cancels to 0, which is black.
        const float ky = k[i][0], kcb = k[i][1], kcr = k[i][2];
        (*csc_matrix)[i][0] = ky * c;
        (*csc_matrix)[i][1] = (kcb * cs - kcr * sn) * c * s;
        (*csc_matrix)[i][2] = (kcb * sn + kcr * cs) * c * s;
        (*csc_matrix)[i][3] = (ly * ky + cu * kcb + cv * kcr + k[i][3]) / 256.0f;
    }
    return VDP_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// State

ChipDevice *VdpVideoMixerImp::chip() const
{
    return m_device->chipDevice();
}

// The position found here also indexes m_featureEnables, so the two arrays must stay in step. For
// a feature listed twice the first entry is the one found.
int VdpVideoMixerImp::featureIndex(int32_t feature) const
{
    for (uint32_t i = 0; i < m_featureCount; ++i)
        if (m_features[i] == feature)
            return static_cast<int>(i);
    return -1;
}

bool VdpVideoMixerImp::featureEnabled(int32_t feature) const
{
    const int i = featureIndex(feature);
    return i >= 0 && m_featureEnables[i] != 0;
}

VdpStatus VdpVideoMixerImp::keepFeatures(uint32_t count, const VdpVideoMixerFeature *features)
{
    // The object starts zero-filled, but 0 is itself a valid feature number, so empty entries need
    // -1. The caller has already checked the count against the array size.
    std::fill(std::begin(m_features), std::end(m_features), -1);
    std::fill(std::begin(m_featureEnables), std::end(m_featureEnables), 0u);
    m_featureCount = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Preset to false, so that a query that fails without writing an answer drops the feature.
        // Unsupported features are left out silently and creation goes on.
        VdpBool supported = VDP_FALSE;
        m_device->QueryVideoMixerFeatureSupport(features[i], &supported);
        if (supported)
            m_features[m_featureCount++] = static_cast<int32_t>(features[i]);
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::keepParameters(uint32_t count,
                                           const VdpVideoMixerParameter *parameters,
                                           const void *const *values)
{
    std::fill(std::begin(m_parameters), std::end(m_parameters), -1);
    m_parameterCount = 0;
    for (uint32_t i = 0; i < count; ++i) {
        VdpBool supported = VDP_FALSE;
        m_device->QueryVideoMixerParameterSupport(parameters[i], &supported);
        if (!supported)
            continue;
        // A null value is an error only for a supported parameter, since the check comes after the
        // unsupported ones are skipped. Parameters kept before it stay in the arrays, but Create
        // then fails as a whole.
        if (!values[i])
            return VDP_STATUS_INVALID_POINTER;
        m_parameters[m_parameterCount] = static_cast<int32_t>(parameters[i]);
        // Each value is taken as four bytes, whatever the parameter; GetParameterValues writes
        // back the same width.
        std::memcpy(&m_parameterValues[m_parameterCount], values[i], sizeof(uint32_t));
        ++m_parameterCount;
    }
    return VDP_STATUS_OK;
}

void VdpVideoMixerImp::releaseProcParams()
{
    // Clearing the pointer makes a second call harmless, as free accepts null.
    std::free(m_pProcParams);
    m_pProcParams = nullptr;
}

VdpStatus VdpVideoMixerImp::Create(VdpDeviceImp *device, uint32_t featureCount,
                                   const VdpVideoMixerFeature *features, uint32_t parameterCount,
                                   const VdpVideoMixerParameter *parameters,
                                   const void *const *values)
{
    m_device = device;
    m_backgroundColor = VdpColor{0.0f, 0.0f, 0.0f, 1.0f};
    m_processFlags = 0;
    // The limits are checked before anything is allocated, so this return has nothing to release.
    // They also bound the writes in keepFeatures and keepParameters, which do no checking of their
    // own.
    if (parameterCount > VDP_MIXER_MAX_PARAMETERS || featureCount > VDP_MIXER_MAX_FEATURES)
        return VDP_STATUS_ERROR;
    // Zeroed memory matters: cscValid must read 0 until a matrix is set, and the reserved members
    // go to the device as they are.
    m_pProcParams = static_cast<VdpMixerProcParams *>(std::calloc(1, sizeof(VdpMixerProcParams)));
    if (!m_pProcParams)
        return VDP_STATUS_ERROR;
    keepFeatures(featureCount, features);
    VdpStatus status = keepParameters(parameterCount, parameters, values);
    if (status == VDP_STATUS_OK) {
        D3DDDIARG_CREATEEXTENSIONDEVICE create{static_cast<const KQG_GUID *>(device->m_pDecoderGUID),
                                               nullptr, nullptr};
        if (chip()->CreateExtensionDevice(&create) < 0) {
            vdp_error_message("Create VdpVideoMixer failed!\n");
            status = VDP_STATUS_ERROR;
        }
        // Stored only after success. Nothing after this point can fail, so there is no path that
        // would have to destroy the new device again.
        m_vpDevice = create.hExtension;
    }
    // The entry point frees a mixer that failed without destroying it.
    if (status != VDP_STATUS_OK)
        releaseProcParams();
    return status;
}

VdpStatus VdpVideoMixerImp::Destroy()
{
    releaseProcParams();
    // The pictures the ring still holds go back to the decoders, as a replacement in the
    // ring would let them go; otherwise every mixer a player replaces keeps slots forever.
    for (int32_t i = 0; i < m_ringFill && i < static_cast<int32_t>(VDP_MIXER_DELAY_RING); ++i) {
        // The ring fills from entry 0, so the first m_ringFill entries are the live ones. A slot
        // held twice appears twice and gives back both holds. The test for zero keeps the unsigned
        // count from wrapping round.
        uint32_t &hold = m_device->m_rtHoldCount[m_delayRing[i].slot];
        if (hold > 0)
            --hold;
    }
    // Emptied before the device is asked to go, so a repeated Destroy after a refusal does not
    // give the same holds back a second time.
    m_ringFill = 0;
    if (chip()->DestroyExtensionDevice(m_vpDevice) < 0) {
        vdp_error_message("Destroy VdpVideoMixer failed!\n");
        return VDP_STATUS_ERROR;
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::SetFeatureEnables(uint32_t count, const VdpVideoMixerFeature *features,
                                              const VdpBool *enables)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int kept = featureIndex(static_cast<int32_t>(features[i]));
        if (kept < 0)
            continue;
        // The enable is kept in two forms: the value as given, for GetFeatureEnables and the
        // attribute checks, and the bit in m_processFlags, for the render. Features that were not
        // kept at creation are skipped without an error.
        m_featureEnables[kept] = enables[i];
        const uint32_t bit = featureBit(m_features[kept]);
        if (enables[i] == VDP_TRUE)
            m_processFlags |= bit;
        else
            m_processFlags &= ~bit;
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::GetFeatureSupport(uint32_t count, const VdpVideoMixerFeature *features,
                                              VdpBool *supported)
{
    // Answers for this mixer, not for the device: a feature the device supports but that was not
    // requested at creation reads as unsupported.
    for (uint32_t i = 0; i < count; ++i)
        supported[i] = featureIndex(static_cast<int32_t>(features[i])) >= 0;
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::GetFeatureEnables(uint32_t count, const VdpVideoMixerFeature *features,
                                              VdpBool *enables)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int kept = featureIndex(static_cast<int32_t>(features[i]));
        enables[i] = kept >= 0 ? m_featureEnables[kept] : 0;
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::GetParameterValues(uint32_t count,
                                               const VdpVideoMixerParameter *parameters,
                                               void *const *values)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (!values[i])
            continue;
        // A parameter that was not kept reads as 0. The search runs to the end, so for one given
        // twice at creation the later value is returned.
        uint32_t value = 0;
        for (uint32_t k = 0; k < m_parameterCount; ++k)
            if (m_parameters[k] == static_cast<int32_t>(parameters[i]))
                value = m_parameterValues[k];
        std::memcpy(values[i], &value, sizeof value);
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::SetAttributeValues(uint32_t count,
                                               const VdpVideoMixerAttribute *attributes,
                                               const void *const *values)
{
    for (uint32_t i = 0; i < count; ++i) {
        VdpBool supported = VDP_FALSE;
        m_device->QueryVideoMixerAttributeSupport(attributes[i], &supported);
        // The support test comes before the attribute number is used as an index into the stored
        // values and the size table. A null value leaves the earlier setting in force.
        if (!supported || !values[i])
            continue;
        SetOneAttributeValid(attributes[i], values[i]);
        // The bytes are stored even when the call above did not apply them, so the application can
        // read back a level whose feature is disabled.
        VdpMixerAttributeValue &stored = m_attributeValues[attributes[i]];
        std::memcpy(stored.bytes, values[i], kAttributeSizes[attributes[i]]);
        stored.stored = 1;
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::SetOneAttributeValid(VdpVideoMixerAttribute attribute,
                                                 const void *value)
{
    VdpMixerProcParams &p = *m_pProcParams;
    switch (attribute) {
    case VDP_VIDEO_MIXER_ATTRIBUTE_BACKGROUND_COLOR:
        std::memcpy(&m_backgroundColor, value, sizeof m_backgroundColor);
        p.backgroundColor = packColor(m_backgroundColor);
        break;
    case VDP_VIDEO_MIXER_ATTRIBUTE_CSC_MATRIX:
        // The bit and the valid mark are both set here and nothing clears them: once an
        // application has supplied a matrix, later renders keep using one.
        m_processFlags |= VDP_MIXER_CSC_MATRIX;
        p.cscValid = 1;
        std::memcpy(p.cscMatrix, value, sizeof p.cscMatrix);
        break;
    case VDP_VIDEO_MIXER_ATTRIBUTE_NOISE_REDUCTION_LEVEL:
        // The three feature-bound settings reach the block only while their feature is both kept
        // and enabled; otherwise the block keeps its former level.
        if (featureEnabled(VDP_VIDEO_MIXER_FEATURE_NOISE_REDUCTION))
            p.noiseReductionLevel = floatOf(value);
        break;
    case VDP_VIDEO_MIXER_ATTRIBUTE_SHARPNESS_LEVEL:
        if (featureEnabled(VDP_VIDEO_MIXER_FEATURE_SHARPNESS))
            p.sharpnessLevel = floatOf(value);
        break;
    case VDP_VIDEO_MIXER_ATTRIBUTE_LUMA_KEY_MIN_LUMA:
        if (featureEnabled(VDP_VIDEO_MIXER_FEATURE_LUMA_KEY))
            p.lumaKeyMin = floatOf(value);
        break;
    case VDP_VIDEO_MIXER_ATTRIBUTE_LUMA_KEY_MAX_LUMA:
        if (featureEnabled(VDP_VIDEO_MIXER_FEATURE_LUMA_KEY))
            p.lumaKeyMax = floatOf(value);
        break;
    default:
        break;
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::GetAttributeValues(uint32_t count,
                                               const VdpVideoMixerAttribute *attributes,
                                               void *const *values)
{
    for (uint32_t i = 0; i < count; ++i) {
        VdpBool supported = VDP_FALSE;
        m_device->QueryVideoMixerAttributeSupport(attributes[i], &supported);
        // An attribute never set leaves the caller's buffer as it was, so no default is written
        // for it.
        if (!supported || !values[i] || !m_attributeValues[attributes[i]].stored)
            continue;
        std::memcpy(values[i], m_attributeValues[attributes[i]].bytes,
                    kAttributeSizes[attributes[i]]);
    }
    return VDP_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// Render

VdpStatus VdpVideoMixerImp::replaceReadBackResource(VdpOutputSurfaceImp *destination)
{
    // m_bMixed makes this a one-time exchange: a surface read back again after it keeps its new
    // resource.
    if (!destination->m_bReadBack || destination->m_bMixed)
        return VDP_STATUS_OK;
    // Made before the old one goes, so that a failure leaves the surface as it was.
    void *resource = nullptr;
    if (CreatePictureResource(chip(), D3DDDIFMT_A8R8G8B8, D3DDDIPOOL_NONLOCALVIDMEM,
                              kReplacedOutputFlags, destination->m_width, destination->m_height,
                              &resource) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    chip()->DestroyResource(destination->m_resource);
    destination->m_resource = resource;
    destination->m_bMixed = 1;
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::chooseSource(VdpVideoSurfaceImp *current, Source *source) const
{
    // An upload gets a delay of 0, so Render sends it past the ring. Only decoded pictures occupy
    // slots that need holding.
    if (showsUpload(current)) {
        *source = Source{current->m_ownResource, uploadSubresource(current), 0};
        return VDP_STATUS_OK;
    }
    // A slot of an array since replaced belongs to another picture now.
    if (!current->m_resource || !current->m_decoder || current->m_subIndex < 0 ||
        !current->HasCurrentSlot())
        return VDP_STATUS_ERROR;
    *source = Source{current->m_resource, static_cast<uint32_t>(current->m_subIndex),
                     std::min(m_device->m_delayedNum, VDP_MIXER_DELAY_RING)};
    return VDP_STATUS_OK;
}

bool VdpVideoMixerImp::isRecent(const VdpVideoSurfaceImp *surface, uint32_t delay) const
{
    // The decoder that owns the slot is alive; once it is destroyed its slots have no
    // owner, and the picture counts as old.
    const VdpDecoderImp *decoder = surface->m_decoder;
    // This comparison must come before the decoder is dereferenced, since the surface may still
    // point to a destroyed one. The index is valid because chooseSource has already turned away
    // negative ones.
    if (m_device->m_rtOwner[surface->m_subIndex] != decoder)
        return false;
    // Counts the pictures decoded since this one. With a delay of 4 and a count of 10, sequence 7
    // is recent (3 < 4) and sequence 6 is not (4).
    return decoder->m_pictureCount - surface->m_decodeSeq < delay;
}

void VdpVideoMixerImp::prepareOutput(VdpOutputSurfaceImp *destination, const VdpRect &videoRect)
{
    const uint32_t color = packColor(m_backgroundColor);
    // Blends outside the video are painted over; the video covers the others.
    if (destination->m_bOverlayDrawn && !destination->m_bNeedClear) {
        // m_damageIndex is the index of the last rectangle, not a count, hence the inclusive
        // bound. A rectangle that sticks out of the video on any side is filled whole; the part
        // inside is covered by the draw that follows.
        for (uint32_t i = 0; i <= destination->m_damageIndex; ++i) {
            const VdpRect &r = destination->m_damageRects[i];
            if (r.x0 < videoRect.x0 || r.y0 < videoRect.y0 || r.x1 > videoRect.x1 ||
                r.y1 > videoRect.y1)
                destination->Fill(r, color);
        }
        destination->m_damageIndex = 0;
        destination->m_bOverlayDrawn = 0;
    }
    // Moved or resized video would leave old picture at its former edges. Going from rows 0 to 480
    // to rows 60 to 420, for example, the bands above and below must turn to background. The
    // rectangle is stored unclipped, which is also how the next render passes it in.
    const VdpRect &last = destination->m_lastVideoRect;
    if (destination->m_bNeedClear || last.x0 != videoRect.x0 || last.y0 != videoRect.y0 ||
        last.x1 != videoRect.x1 || last.y1 != videoRect.y1) {
        destination->Fill(VdpRect{0, 0, destination->m_width, destination->m_height}, color);
        destination->m_bNeedClear = 0;
        destination->m_lastVideoRect = videoRect;
    }
}

// Swaps the new picture for the one put in `delay` renders earlier. With a delay of 2 and slots 5,
// 6, 7: the first two calls store 5 and 6 and return false, the third overwrites 5 with 7 and
// returns slot 5. The delay must not be 0, as the ring index is taken modulo it.
bool VdpVideoMixerImp::delayPicture(const VdpVideoSurfaceImp *current,
                                    uint32_t structure, uint32_t delay, uint32_t *slot)
{
    const int32_t sub = current->m_subIndex;
    // With an empty ring and a picture already old enough, waiting gains nothing. The slot is left
    // untouched, so the caller shows the current picture itself. Once the ring holds something,
    // even old pictures go through it, which keeps the display order.
    if (m_ringFill == 0 && !isRecent(current, delay))
        return true;
    uint32_t *hold = m_device->m_rtHoldCount;
    VdpMixerDelayEntry &entry = m_delayRing[m_ringIndex];
    const bool full = m_ringFill >= static_cast<int32_t>(delay);
    // Read before the entry is overwritten, because the oldest picture sits in exactly the place
    // the new one takes.
    const int32_t shown = entry.slot;
    entry = VdpMixerDelayEntry{sub, static_cast<int32_t>(structure)};
    // The new hold is taken before the old one is let go. When the same slot enters and leaves in
    // one call, its count never drops to 0 in between.
    ++hold[sub];
    m_ringIndex = (m_ringIndex + 1) % static_cast<int32_t>(delay);
    if (!full) {
        ++m_ringFill;
        return false;
    }
    if (hold[shown] > 0)
        --hold[shown];
    *slot = static_cast<uint32_t>(shown);
    return true;
}

VdpStatus VdpVideoMixerImp::draw(const Source &source, uint32_t structure,
                                 uint32_t pastCount, VdpVideoSurfaceImp *const *past,
                                 uint32_t futureCount, VdpVideoSurfaceImp *const *future,
                                 const VdpRect &videoSource, VdpOutputSurfaceImp *destination,
                                 const VdpRect &destinationRect,
                                 const VdpRect &destinationVideoRect)
{
    DXVADDI_VIDEOSAMPLE current{};
    current.SrcResource = source.resource;
    current.SrcSubResourceIndex = source.sub;
    current.SrcRect = DdiRect(videoSource);
    current.DstRect = DdiRect(destinationVideoRect);
    DXVADDI_VIDEOSAMPLE pastSamples[kMaxNeighbours] = {}, futureSamples[kMaxNeighbours] = {};
    // Capped to the sample arrays above. Further neighbours are dropped from the end of the
    // application's lists.
    pastCount = std::min(pastCount, kMaxNeighbours);
    futureCount = std::min(futureCount, kMaxNeighbours);
    for (uint32_t i = 0; i < pastCount; ++i)
        pastSamples[i] = neighbourSample(past[i]);
    for (uint32_t i = 0; i < futureCount; ++i)
        futureSamples[i] = neighbourSample(future[i]);
    // The device gets a pointer to this copy, so whatever it does with the block cannot alter the
    // mixer's settings.
    VdpMixerProcParams params = *m_pProcParams;

    VPM9_VPPEXECUTE_ARG_EXC input{};
    // The written area is the overlap of the two destination rectangles. With x from 0 to 100 and
    // video from 50 to 200, it runs from 50 to 100, while the sample keeps the full video
    // rectangle so that the scale stays right.
    input.targetRect = RECT{
        static_cast<int32_t>(std::max(destinationRect.x0, destinationVideoRect.x0)),
        static_cast<int32_t>(std::max(destinationRect.y0, destinationVideoRect.y0)),
        static_cast<int32_t>(std::min(destinationRect.x1, destinationVideoRect.x1)),
        static_cast<int32_t>(std::min(destinationRect.y1, destinationVideoRect.y1))};
    input.referenceCount = pastCount;
    input.referenceSamples = pastSamples;
    input.futureCount = futureCount;
    input.futureSamples = futureSamples;
    input.sourceSample = &current;
    // The device reads the block's leading members as its filter parameters.
    input.filterParams = reinterpret_cast<VPM9_FILTER_PARAM_EXC *>(&params);
    input.fieldMode = static_cast<uint32_t>(fieldCode(structure));
    // The execute block, its private data, the input and the samples are all locals linked by
    // pointers, so they have to stay in scope until the blit call has returned.
    DXVADDI_PRIVATEDATA data{&input, sizeof input};
    D3DDDIARG_EXTENSIONEXECUTE execute{};
    execute.hExtension = m_vpDevice;
    execute.Function = functionWord(m_processFlags, structure);
    execute.pPrivateInput = &data;

    const D3DDDIARG_SETVIDEOPROCESSRENDERTARGET target{
        m_vpDevice, static_cast<D3D9DRV_RESOURCE *>(destination->m_resource), 0};
    // Drawing into whatever target the device had would hit another surface.
    if (chip()->SetVideoProcessRenderTarget(&target) != 0)
        return VDP_STATUS_ERROR;
    // The blit names the same source and rectangles as the sample in the private input; the two
    // must agree when either is changed.
    D3DDDIARG_BLT blt{};
    blt.hSrcResource = source.resource;
    blt.SrcSubResourceIndex = source.sub;
    blt.SrcRect = current.SrcRect;
    blt.hDstResource = destination->m_resource;
    blt.DstRect = current.DstRect;
    blt.pVideoProcess = static_cast<DUZ2VideoProcess9_exc *>(m_vpDevice);
    blt.pExtensionExecute = &execute;
    blt.function = kVideoProcessRender;
    return chip()->DeinterlaceBlt(&blt, fieldCode(structure)) != 0 ? VDP_STATUS_ERROR
                                                                   : VDP_STATUS_OK;
}

VdpStatus VdpVideoMixerImp::Render(VdpOutputSurfaceImp *, const VdpRect &,
                                   uint32_t structure, uint32_t pastCount,
                                   VdpVideoSurfaceImp *const *past, VdpVideoSurfaceImp *current,
                                   uint32_t futureCount, VdpVideoSurfaceImp *const *future,
                                   const VdpRect &videoSource, VdpOutputSurfaceImp *destination,
                                   const VdpRect &destinationRect,
                                   const VdpRect &destinationVideoRect, uint32_t,
                                   const VdpLayer *)
{
    // Comes first because it may exchange the resource, and both the background fill and the draw
    // must go to the new one.
    if (replaceReadBackResource(destination) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    Source source{};
    // Done before the output is painted, so a picture that cannot be shown fails without drawing
    // anything on the destination.
    if (chooseSource(current, &source) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    prepareOutput(destination, destinationVideoRect);
    // On a delayed picture source.sub is replaced by the older slot, in the same resource. While
    // the ring is still filling the render succeeds with only the background prepared, and no
    // video is drawn.
    if (source.delay > 0 && !delayPicture(current, structure, source.delay, &source.sub))
        return VDP_STATUS_OK;
    // The video-process device bounds no rectangle: cut to the pictures, the engine neither
    // reads nor writes beyond their memory. A decoded picture is as large as its slot holds.
    const bool decoded = source.resource == current->m_resource;
    // The surface may be declared larger than the decoder's slot. A height of 1088 over a slot of
    // 1080 is cut to 1080, and an upload uses the surface's own size.
    const uint32_t sourceWidth = decoded ? std::min(current->m_width, current->SlotWidth()) : current->m_width;
    const uint32_t sourceHeight = decoded ? std::min(current->m_height, current->SlotHeight()) : current->m_height;
    const uint32_t width = destination->m_width, height = destination->m_height;
    return draw(source, structure, pastCount, past, futureCount, future,
                ClipToPicture(&videoSource, sourceWidth, sourceHeight), destination,
                ClipToPicture(&destinationRect, width, height),
                ClipToPicture(&destinationVideoRect, width, height));
}
