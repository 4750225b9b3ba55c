// The object behind a VDPAU video-mixer handle. It owns one video-process device of the
// chip device and the settings with which it drives it: the features chosen at creation
// and their enables, the creation parameters, the attributes (background colour, CSC
// matrix, noise-reduction and sharpness levels, luma-key range) and the processing block
// handed over with every render. Render turns one video surface into pixels of an output
// surface: it prepares the output surface, keeps decoded pictures back for the decoder's
// delay through a ring, and hands the picture with its neighbours to the video-process
// device.
//
// Allocated zero-filled by the entry points; all operations run under the global mutex.
#pragma once

#include <vdpau/vdpau.h>

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

class ChipDevice;
class VdpDeviceImp;
class VdpOutputSurfaceImp;
class VdpVideoSurfaceImp;

constexpr uint32_t VDP_MIXER_MAX_FEATURES = 6;
constexpr uint32_t VDP_MIXER_MAX_PARAMETERS = 4;
// Attributes the mixer keeps: background colour up to luma-key maximum.
constexpr uint32_t VDP_MIXER_ATTRIBUTES = 6;
// Entries of the delay ring.
constexpr uint32_t VDP_MIXER_DELAY_RING = 32;

// Processing-function bits handed to the video-process device with every render.
constexpr uint32_t VDP_MIXER_INVERSE_TELECINE = 0x01;
constexpr uint32_t VDP_MIXER_FIELD_PROCESSING = 0x02;
constexpr uint32_t VDP_MIXER_TEMPORAL_DEINTERLACE = 0x04;
constexpr uint32_t VDP_MIXER_NOISE_REDUCTION = 0x08;
constexpr uint32_t VDP_MIXER_SHARPNESS = 0x10;
constexpr uint32_t VDP_MIXER_CSC_MATRIX = 0x40;
constexpr uint32_t VDP_MIXER_LUMA_KEY = 0x80;

// The 100-byte processing parameter block the video-process device reads with a render.
typedef struct VdpMixerProcParams {
    float noiseReductionLevel;
    float sharpnessLevel;
    uint32_t reserved0;
    uint32_t cscValid;  // 1 once a CSC matrix has been set
    uint32_t reserved1[4];
    float cscMatrix[3][4];
    float lumaKeyMin;
    float lumaKeyMax;
    uint32_t backgroundColor;  // A << 24 | R << 16 | G << 8 | B
    uint32_t reserved2[2];
} VdpMixerProcParams;

static_assert(sizeof(VdpMixerProcParams) == 100);
static_assert(offsetof(VdpMixerProcParams, cscValid) == 12);
static_assert(offsetof(VdpMixerProcParams, cscMatrix) == 32);
static_assert(offsetof(VdpMixerProcParams, lumaKeyMin) == 80);
static_assert(offsetof(VdpMixerProcParams, backgroundColor) == 88);

// A picture kept back by the delay ring: its render-target slot and picture structure.
typedef struct VdpMixerDelayEntry {
    int32_t slot;
    int32_t structure;
} VdpMixerDelayEntry;

// A stored attribute value: a copy of its bytes.
typedef struct VdpMixerAttributeValue {
    uint8_t stored;
    uint8_t bytes[sizeof(VdpCSCMatrix)];
} VdpMixerAttributeValue;

class KQG_EXPORT VdpVideoMixerImp {
public:
    // Keeps the requested features and parameters the device supports and creates the
    // video-process device. VDP_STATUS_ERROR for more than six features or four parameters
    // or when the block or the device cannot be made; nothing is left held then.
    VdpStatus Create(VdpDeviceImp *device, uint32_t featureCount,
                     const VdpVideoMixerFeature *features, uint32_t parameterCount,
                     const VdpVideoMixerParameter *parameters, const void *const *values);
    // Lets the pictures in the delay ring go. VDP_STATUS_ERROR when the video-process
    // device refuses to go; the rest is released whatever it answers.
    VdpStatus Destroy();
    VdpStatus SetFeatureEnables(uint32_t count, const VdpVideoMixerFeature *features,
                                const VdpBool *enables);
    VdpStatus GetFeatureSupport(uint32_t count, const VdpVideoMixerFeature *features,
                                VdpBool *supported);
    VdpStatus GetFeatureEnables(uint32_t count, const VdpVideoMixerFeature *features,
                                VdpBool *enables);
    VdpStatus GetParameterValues(uint32_t count, const VdpVideoMixerParameter *parameters,
                                 void *const *values);
    VdpStatus SetAttributeValues(uint32_t count, const VdpVideoMixerAttribute *attributes,
                                 const void *const *values);
    // Applies one attribute to the processing state.
    VdpStatus SetOneAttributeValid(VdpVideoMixerAttribute attribute, const void *value);
    VdpStatus GetAttributeValues(uint32_t count, const VdpVideoMixerAttribute *attributes,
                                 void *const *values);

    // Mixes the current picture into the output surface. The rectangles are given in full
    // (the entry point fills in defaults); the background surface and the layers are not
    // used. VDP_STATUS_ERROR when the output resource cannot be replaced, the picture has
    // neither an upload nor a decoded slot of the current array, or the video-process
    // device refuses the target or the render.
    // `structure` is the VDPAU picture structure as the application gave it, any value.
    VdpStatus Render(VdpOutputSurfaceImp *background, const VdpRect &backgroundSource,
                     uint32_t structure, uint32_t pastCount,
                     VdpVideoSurfaceImp *const *past, VdpVideoSurfaceImp *current,
                     uint32_t futureCount, VdpVideoSurfaceImp *const *future,
                     const VdpRect &videoSource, VdpOutputSurfaceImp *destination,
                     const VdpRect &destinationRect, const VdpRect &destinationVideoRect,
                     uint32_t layerCount, const VdpLayer *layers);

    VdpDeviceImp *m_device;
    VdpMixerDelayEntry m_delayRing[VDP_MIXER_DELAY_RING];
    int32_t m_ringFill;
    int32_t m_ringIndex;
    VdpColor m_backgroundColor;
    void *m_vpDevice;
    uint32_t m_featureCount;
    int32_t m_features[VDP_MIXER_MAX_FEATURES];  // -1: empty
    uint32_t m_featureEnables[VDP_MIXER_MAX_FEATURES];
    VdpMixerAttributeValue m_attributeValues[VDP_MIXER_ATTRIBUTES];
    uint32_t m_parameterCount;
    int32_t m_parameters[VDP_MIXER_MAX_PARAMETERS];  // -1: empty
    uint32_t m_parameterValues[VDP_MIXER_MAX_PARAMETERS];
    uint32_t m_processFlags;  // VDP_MIXER_* bits
    VdpMixerProcParams *m_pProcParams;

private:
    // What a render shows: a subresource of a resource, and the delay its kind asks for.
    struct Source {
        void *resource;
        uint32_t sub;
        uint32_t delay;
    };

    ChipDevice *chip() const;
    // The position of a kept feature, or -1.
    int featureIndex(int32_t feature) const;
    bool featureEnabled(int32_t feature) const;
    VdpStatus keepFeatures(uint32_t count, const VdpVideoMixerFeature *features);
    VdpStatus keepParameters(uint32_t count, const VdpVideoMixerParameter *parameters,
                             const void *const *values);
    void releaseProcParams();

    VdpStatus replaceReadBackResource(VdpOutputSurfaceImp *destination);
    VdpStatus chooseSource(VdpVideoSurfaceImp *current, Source *source) const;
    bool isRecent(const VdpVideoSurfaceImp *surface, uint32_t delay) const;
    void prepareOutput(VdpOutputSurfaceImp *destination, const VdpRect &videoRect);
    // Puts the picture into the delay ring; true with the slot to show now, false when
    // nothing is shown yet.
    bool delayPicture(const VdpVideoSurfaceImp *current, uint32_t structure, uint32_t delay,
                      uint32_t *slot);
    VdpStatus draw(const Source &source, uint32_t structure,
                   uint32_t pastCount, VdpVideoSurfaceImp *const *past, uint32_t futureCount,
                   VdpVideoSurfaceImp *const *future, const VdpRect &videoSource,
                   VdpOutputSurfaceImp *destination, const VdpRect &destinationRect,
                   const VdpRect &destinationVideoRect);
};
