// The D3D9 DDI vocabulary in which the front ends describe resources: format codes (the
// published D3DFMT numbers and four-character codes), memory pools, multisample types and
// the resource flag word. Only the names the driver reads are spelled out.
#pragma once

#include <cstddef>
#include <cstdint>

// A four-character format code as the DDI packs it: the first character in the low byte.
constexpr uint32_t D3DFourCC(const char (&code)[5])
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<uint8_t>(code[i]);
    return value;
}

// Resource formats of the DDI: a published number or a four-character code.
enum _D3DDDIFORMAT : uint32_t {
    D3DDDIFMT_UNKNOWN = 0,
    D3DDDIFMT_R8G8B8 = 20,
    D3DDDIFMT_A8R8G8B8 = 21,
    D3DDDIFMT_X8R8G8B8 = 22,
    D3DDDIFMT_R5G6B5 = 23,
    D3DDDIFMT_X1R5G5B5 = 24,
    D3DDDIFMT_A1R5G5B5 = 25,
    D3DDDIFMT_A4R4G4B4 = 26,
    D3DDDIFMT_R3G3B2 = 27,
    D3DDDIFMT_A8 = 28,
    D3DDDIFMT_X4R4G4B4 = 30,
    D3DDDIFMT_A2B10G10R10 = 31,
    D3DDDIFMT_A8B8G8R8 = 32,
    D3DDDIFMT_X8B8G8R8 = 33,
    D3DDDIFMT_G16R16 = 34,
    D3DDDIFMT_A2R10G10B10 = 35,
    D3DDDIFMT_A16B16G16R16 = 36,
    D3DDDIFMT_P8 = 41,
    D3DDDIFMT_L8 = 50,
    D3DDDIFMT_A8L8 = 51,
    D3DDDIFMT_A4L4 = 52,
    D3DDDIFMT_V8U8 = 60,
    D3DDDIFMT_L6V5U5 = 61,
    D3DDDIFMT_X8L8V8U8 = 62,
    D3DDDIFMT_Q8W8V8U8 = 63,
    D3DDDIFMT_V16U16 = 64,
    D3DDDIFMT_A2W10V10U10 = 67,
    D3DDDIFMT_D16_LOCKABLE = 70,
    D3DDDIFMT_D32 = 71,
    D3DDDIFMT_S8D24 = 74,
    D3DDDIFMT_D24S8 = 75,
    D3DDDIFMT_X8D24 = 76,
    D3DDDIFMT_D24X8 = 77,
    D3DDDIFMT_D24X4S4 = 79,
    D3DDDIFMT_D16 = 80,
    D3DDDIFMT_L16 = 81,
    D3DDDIFMT_D32F_LOCKABLE = 82,
    D3DDDIFMT_D24FS8 = 83,
    D3DDDIFMT_VERTEXDATA = 100,
    D3DDDIFMT_INDEX16 = 101,
    D3DDDIFMT_INDEX32 = 102,
    D3DDDIFMT_Q16W16V16U16 = 110,
    D3DDDIFMT_R16F = 111,
    D3DDDIFMT_G16R16F = 112,
    D3DDDIFMT_A16B16G16R16F = 113,
    D3DDDIFMT_R32F = 114,
    D3DDDIFMT_G32R32F = 115,
    D3DDDIFMT_A32B32G32R32F = 116,
    D3DDDIFMT_A1 = 118,
    // The compressed buffers of a decode device, one format per buffer type.
    D3DDDIFMT_PICTUREPARAMSDATA = 150,
    D3DDDIFMT_MACROBLOCKDATA = 151,
    D3DDDIFMT_RESIDUALDIFFERENCEDATA = 152,
    D3DDDIFMT_DEBLOCKINGDATA = 153,
    D3DDDIFMT_INVERSEQUANTIZATIONDATA = 154,
    D3DDDIFMT_SLICECONTROLDATA = 155,
    D3DDDIFMT_BITSTREAMDATA = 156,
    D3DDDIFMT_MOTIONVECTORBUFFER = 157,
    D3DDDIFMT_FILMGRAINBUFFER = 158,
};

// Surface formats of the D3D9 API, as the video-process streams name them.
enum _D3DFORMAT : uint32_t {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_R5G6B5 = 23,
    D3DFMT_A8B8G8R8 = 32,
    D3DFMT_A4L4 = 52,
};

enum _D3DDDI_POOL : uint32_t {
    D3DDDIPOOL_SYSTEMMEM = 1,
    D3DDDIPOOL_VIDEOMEMORY = 2,
    D3DDDIPOOL_LOCALVIDMEM = 3,
    D3DDDIPOOL_NONLOCALVIDMEM = 4,
};

enum _D3DDDIMULTISAMPLE_TYPE : uint32_t {
    D3DDDIMULTISAMPLE_NONE = 0,
    D3DDDIMULTISAMPLE_NONMASKABLE = 1,  // the quality level chooses the sample count
    D3DDDIMULTISAMPLE_2_SAMPLES = 2,
    D3DDDIMULTISAMPLE_16_SAMPLES = 16,
};

// The resource flag word, bit by bit in the published numbering; bits without a name
// here are not read by the driver.
typedef struct _D3DDDI_RESOURCEFLAGS {
    union {
        struct {
            uint32_t RenderTarget : 1;  // bit 0
            uint32_t ZBuffer : 1;
            uint32_t Dynamic : 1;
            uint32_t : 1;
            uint32_t AutogenMipmap : 1;  // bit 4
            uint32_t : 2;
            uint32_t NotLockable : 1;  // bit 7
            uint32_t : 3;
            uint32_t SharedResource : 1;  // bit 11
            uint32_t : 1;
            uint32_t Video : 1;  // bit 13
            uint32_t CaptureBuffer : 1;
            uint32_t Primary : 1;
            uint32_t Texture : 1;  // bit 16
            uint32_t CubeMap : 1;
            uint32_t Volume : 1;
            uint32_t VertexBuffer : 1;
            uint32_t IndexBuffer : 1;  // bit 20
            uint32_t DecodeRenderTarget : 1;
            uint32_t DecodeCompressedBuffer : 1;
            uint32_t VideoProcessRenderTarget : 1;
            uint32_t CpuOptimized : 1;  // bit 24
            uint32_t : 1;
            uint32_t Overlay : 1;  // bit 26
            uint32_t : 5;
        };
        uint32_t Value;
    };
} D3DDDI_RESOURCEFLAGS;

static_assert(sizeof(D3DDDI_RESOURCEFLAGS) == 4);

// One surface of a resource description; only the first entry's sizes are read.
typedef struct _D3DDDI_SURFACEINFO {
    uint32_t Width;
    uint32_t Height;
    uint32_t Depth;
    const void *pSysMem;  // system-memory resources: the caller's memory, or null
    uint32_t SysMemPitch;
    uint32_t SysMemSlicePitch;
} D3DDDI_SURFACEINFO;

typedef struct _D3DDDI_RATIONAL {
    uint32_t Numerator;
    uint32_t Denominator;
} D3DDDI_RATIONAL;

// The description of a resource to create.
typedef struct _D3DDDIARG_CREATERESOURCE {
    _D3DDDIFORMAT Format;
    _D3DDDI_POOL Pool;
    _D3DDDIMULTISAMPLE_TYPE MultisampleType;
    uint32_t MultisampleQuality;
    const D3DDDI_SURFACEINFO *pSurfList;
    uint32_t SurfCount;  // subresources
    uint32_t MipLevels;  // 0 counts as 1
    uint32_t Fvf;
    uint32_t VidPnSourceId;
    D3DDDI_RATIONAL RefreshRate;
    void *hResource;  // in: the caller's handle; out: the driver's
    D3DDDI_RESOURCEFLAGS Flags;
    uint32_t Rotation;
} D3DDDIARG_CREATERESOURCE;

// The kernel handle behind subresource 0 of a resource.
typedef struct _D3DDDIARG_GETCAPTUREALLOCATIONHANDLE {
    void *hResource;
    uint32_t hAllocation;  // out
} D3DDDIARG_GETCAPTUREALLOCATIONHANDLE;

// The decode-mode identifiers of the DXVA decoders: a GUID record of 24 bytes (the first
// member a word of 8 bytes), compared whole.
typedef struct _KQG_GUID {
    uint64_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} KQG_GUID;

static_assert(sizeof(KQG_GUID) == 24);

// What a decoder is made for: the picture size, then members no caller sets.
typedef struct _DXVADDI_VIDEODESC {
    uint32_t SampleWidth;
    uint32_t SampleHeight;
    uint32_t SampleFormat;
    _D3DDDIFORMAT Format;
    D3DDDI_RATIONAL InputSampleFreq;
    D3DDDI_RATIONAL OutputFrameFreq;
    uint32_t UABProtectionLevel;
    uint32_t Reserved;
} DXVADDI_VIDEODESC;

// A decode device to create: the decode mode, the picture, the decoder's configuration
// (an all-zero record keeps the defaults) and, on return, the device.
typedef struct _D3DDDIARG_CREATEDECODEDEVICE {
    const KQG_GUID *pGuid;
    DXVADDI_VIDEODESC VideoDesc;
    const void *pConfig;
    void *hDecode;  // out
} D3DDDIARG_CREATEDECODEDEVICE;

// The configuration of a decode device (the DDI layout with 24-byte GUIDs); the
// decode device reads how the bitstream's slices are described.
constexpr uint32_t DXVADDI_BITSTREAM_RAW_LONG_SLICES = 1;   // H.264 long slice records
constexpr uint32_t DXVADDI_BITSTREAM_RAW_SHORT_SLICES = 2;  // H.264 short slice records

typedef struct _DXVADDI_CONFIGPICTUREDECODE {
    KQG_GUID guidConfigBitstreamEncryption;
    KQG_GUID guidConfigMBcontrolEncryption;
    KQG_GUID guidConfigResidDiffEncryption;
    uint32_t ConfigBitstreamRaw;
    uint32_t ConfigMBcontrolRasterOrder;
    uint32_t ConfigResidDiffHost;
    uint32_t ConfigSpatialResid8;
    uint32_t ConfigResid8Subtraction;
    uint32_t ConfigSpatialHost8or9Clipping;
    uint32_t ConfigSpatialResidInterleaved;
    uint32_t ConfigIntraResidUnsigned;
    uint32_t ConfigResidDiffAccelerator;
    uint32_t ConfigHostInverseScan;
    uint32_t ConfigSpecificIDCT;
    uint32_t Config4GroupedCoefs;
    uint16_t ConfigMinRenderTargetBuffCount;
    uint16_t ConfigDecoderSpecific;
} DXVADDI_CONFIGPICTUREDECODE;

static_assert(offsetof(DXVADDI_CONFIGPICTUREDECODE, ConfigBitstreamRaw) == 72);

struct D3D9DRV_RESOURCE;

// The picture a decode device decodes next: a subresource (picture index) of a
// render-target resource.
typedef struct _D3DDDIARG_SETDECODERENDERTARGET {
    void *hDecode;
    D3D9DRV_RESOURCE *hRenderTarget;
    uint32_t SubResourceIndex;
} D3DDDIARG_SETDECODERENDERTARGET;

// A frame of a decode device opens and closes; only the device is read (the
// content-protection members are not).
typedef struct _D3DDDIARG_DECODEBEGINFRAME {
    void *hDecode;
    void *pPVPSetKey;
    uint32_t PVPSetKeySize;
} D3DDDIARG_DECODEBEGINFRAME;

typedef struct _D3DDDIARG_DECODEENDFRAME {
    void *hDecode;
    void **pHandleComplete;
} D3DDDIARG_DECODEENDFRAME;

// One compressed buffer of a picture. Its type is a compressed-buffer format
// (D3DDDIFMT_PICTUREPARAMSDATA to D3DDDIFMT_FILMGRAINBUFFER); with a non-zero index
// word the buffer is a host pointer, otherwise a resource (a D3D9DRV_RESOURCE*), and the
// data lie at the offset. The front ends leave the members behind the size 0.
typedef struct _DXVADDI_DECODEBUFFERDESC {
    void *hBuffer;
    uint32_t CompressedBufferType;
    uint32_t BufferIndex;
    uint32_t DataOffset;
    uint32_t DataSize;
    uint32_t FirstMBaddress;
    uint32_t NumMBsInBuffer;
    uint32_t Width;
    uint32_t Height;
    uint32_t Stride;
    uint32_t ReservedBits;
    void *pCipherCounter;
} DXVADDI_DECODEBUFFERDESC;

static_assert(sizeof(DXVADDI_DECODEBUFFERDESC) == 56);

// The compressed buffers of one picture, for the decode device to decode.
typedef struct _D3DDDIARG_DECODEEXECUTE {
    void *hDecode;
    uint32_t NumCompBuffers;
    const DXVADDI_DECODEBUFFERDESC *pCompressedBuffers;
} D3DDDIARG_DECODEEXECUTE;

// A private operation of a decoder, with its input and output blocks.
typedef struct _DXVADDI_PRIVATEDATA {
    void *pData;
    uint32_t DataSize;
} DXVADDI_PRIVATEDATA;

typedef struct _D3DDDIARG_DECODEEXTENSIONEXECUTE {
    void *hDecode;
    uint32_t Function;
    DXVADDI_PRIVATEDATA *pPrivateInput;
    DXVADDI_PRIVATEDATA *pPrivateOutput;
} D3DDDIARG_DECODEEXTENSIONEXECUTE;

// A rectangle: right and bottom exclusive.
typedef struct tagRECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} RECT;

// What the hardware overlay shows: a subresource, where on the screen, which part of it
// and the colour keys. Through the chip device's overlay slots `resource` is the caller's
// resource handle; the overlay device receives the resource manager's record instead.
typedef struct _D3DDDI_OVERLAYINFO {
    void *resource;
    uint32_t subResourceIndex;
    RECT dstRect;  // screen coordinates
    RECT srcRect;
    uint32_t dstColorKeyLow;
    uint32_t dstColorKeyHigh;
    uint32_t srcColorKeyLow;
    uint32_t srcColorKeyHigh;
    uint32_t flags;  // D3DDDI_OVERLAY_*
} D3DDDI_OVERLAYINFO;

constexpr uint32_t D3DDDI_OVERLAY_DST_COLORKEY = 1u << 0;
constexpr uint32_t D3DDDI_OVERLAY_DST_COLORKEYRANGE = 1u << 1;
constexpr uint32_t D3DDDI_OVERLAY_SRC_COLORKEY = 1u << 2;
constexpr uint32_t D3DDDI_OVERLAY_SRC_COLORKEYRANGE = 1u << 3;

typedef struct _D3DDDIARG_CREATEOVERLAY {
    uint32_t vidPnSourceId;  // display source 0 or 1
    D3DDDI_OVERLAYINFO overlayInfo;
    void *hOverlay;  // out
} D3DDDIARG_CREATEOVERLAY;

typedef struct _D3DDDIARG_UPDATEOVERLAY {
    void *hOverlay;
    D3DDDI_OVERLAYINFO overlayInfo;
} D3DDDIARG_UPDATEOVERLAY;

// Flip flags: any non-zero value asks for the colour pass; bits 0-1 mark a stereo frame
// scanned directly; bit 31 forces the unit bits of the flip's register writes.
constexpr uint32_t D3DDDI_FLIP_STEREO = 0x3;
constexpr uint32_t D3DDDI_FLIP_FORCE_UNIT = 1u << 31;

typedef struct _D3DDDIARG_FLIPOVERLAY {
    void *hOverlay;
    void *hSource;  // the resource handle of the next frame
    uint32_t sourceIndex;
    uint32_t flags;  // D3DDDI_FLIP_*
} D3DDDIARG_FLIPOVERLAY;

// The published colour controls of an overlay.
typedef struct _D3DDDI_OVERLAYCOLORCONTROLS {
    uint32_t Size;
    uint32_t Flags;
    int32_t Brightness;
    int32_t Contrast;
    int32_t Hue;
    int32_t Saturation;
    int32_t Sharpness;
    int32_t Gamma;
    int32_t ColorEnable;
    uint32_t Reserved;
} D3DDDI_OVERLAYCOLORCONTROLS;

typedef struct _D3DDDIARG_GETOVERLAYCOLORCONTROLS {
    void *hOverlay;
    D3DDDI_OVERLAYCOLORCONTROLS colorControls;  // out
} D3DDDIARG_GETOVERLAYCOLORCONTROLS;

typedef struct _D3DDDIARG_SETOVERLAYCOLORCONTROLS {
    void *hOverlay;
    D3DDDI_OVERLAYCOLORCONTROLS colorControls;
} D3DDDIARG_SETOVERLAYCOLORCONTROLS;

// An overlay to destroy.
typedef struct _D3DDDIARG_DESTROYOVERLAY {
    void *hOverlay;
} D3DDDIARG_DESTROYOVERLAY;

// A box: right, bottom and back exclusive.
typedef struct _D3DDDIBOX {
    uint32_t Left;
    uint32_t Top;
    uint32_t Right;
    uint32_t Bottom;
    uint32_t Front;
    uint32_t Back;
} D3DDDIBOX;

// An AYUV sample: Cr, Cb, Y, alpha.
typedef struct _DXVADDI_AYUVSAMPLE8 {
    uint8_t Cr;
    uint8_t Cb;
    uint8_t Y;
    uint8_t Alpha;
} DXVADDI_AYUVSAMPLE8;

// One picture of a video-process call: a subresource of a resource (a D3D9DRV_RESOURCE*)
// with its source and destination rectangles; the times, formats, palette and alpha come
// along unread.
typedef struct _DXVADDI_VIDEOSAMPLE {
    int64_t Start;
    int64_t End;
    uint32_t SampleFormat;
    uint32_t SampleFlags;
    void *SrcResource;
    uint32_t SrcSubResourceIndex;
    RECT SrcRect;
    RECT DstRect;
    DXVADDI_AYUVSAMPLE8 Pal[16];
    uint32_t Alpha;
} DXVADDI_VIDEOSAMPLE;

static_assert(sizeof(DXVADDI_VIDEOSAMPLE) == 136);
static_assert(offsetof(DXVADDI_VIDEOSAMPLE, SrcRect) == 36);

// The DDI's 16.16 fixed-point value.
typedef union _DXVADDI_FIXED32 {
    struct {
        uint16_t Fraction;
        int16_t Value;
    };
    int32_t ll;
} DXVADDI_FIXED32;

// An AYUV colour of 16-bit components (Cr, Cb, Y, alpha); the high byte of each counts.
typedef struct _DXVADDI_AYUVSAMPLE16 {
    uint16_t Cr;
    uint16_t Cb;
    uint16_t Y;
    uint16_t Alpha;
} DXVADDI_AYUVSAMPLE16;

typedef struct _DXVADDI_PROCAMPVALUES {
    DXVADDI_FIXED32 Brightness;
    DXVADDI_FIXED32 Contrast;
    DXVADDI_FIXED32 Hue;
    DXVADDI_FIXED32 Saturation;
} DXVADDI_PROCAMPVALUES;

typedef struct _DXVADDI_FILTERVALUES {
    DXVADDI_FIXED32 Level;
    DXVADDI_FIXED32 Threshold;
    DXVADDI_FIXED32 Radius;
} DXVADDI_FILTERVALUES;

// The extended format word of a sample or target: the sample format in bits 0-7 and the
// transfer matrix in bits 15-17.
constexpr uint32_t DXVADDI_SAMPLE_FORMAT_MASK = 0xFF;
constexpr uint32_t DXVADDI_TRANSFER_MATRIX_SHIFT = 15;
constexpr uint32_t DXVADDI_TRANSFER_MATRIX_MASK = 7;
constexpr uint32_t DXVADDI_TRANSFER_MATRIX_BT709 = 1;

// A DXVA video-process blit: the samples composed into the target rectangle of the
// device's render target at the target time.
typedef struct _D3DDDIARG_VIDEOPROCESSBLT {
    void *hVideoProcess;
    int64_t TargetFrame;
    RECT TargetRect;
    int32_t ConstrictionSize[2];  // width, height
    uint32_t StreamingFlags;
    DXVADDI_AYUVSAMPLE16 BackgroundColor;
    uint32_t DestFormat;  // DXVADDI_EXTENDEDFORMAT
    uint32_t DestFlags;
    DXVADDI_PROCAMPVALUES ProcAmpValues;
    DXVADDI_FIXED32 Alpha;
    DXVADDI_FILTERVALUES NoiseFilterLuma;
    DXVADDI_FILTERVALUES NoiseFilterChroma;
    DXVADDI_FILTERVALUES DetailFilterLuma;
    DXVADDI_FILTERVALUES DetailFilterChroma;
    const DXVADDI_VIDEOSAMPLE *pSrcSurfaces;
    uint32_t NumSrcSurfaces;
} D3DDDIARG_VIDEOPROCESSBLT;

// A call of an extension device (a video-process device): the function word and its
// private input; the output and buffers are not read.
typedef struct _D3DDDIARG_EXTENSIONEXECUTE {
    void *hExtension;
    uint32_t Function;
    DXVADDI_PRIVATEDATA *pPrivateInput;
    DXVADDI_PRIVATEDATA *pPrivateOutput;
    uint32_t NumBuffers;
    void *pBuffers;
} D3DDDIARG_EXTENSIONEXECUTE;

static_assert(sizeof(D3DDDIARG_EXTENSIONEXECUTE) == 48);

// A video-process extension device to create: the mode's GUID object and, on return,
// the device. The private data is not read.
typedef struct _D3DDDIARG_CREATEEXTENSIONDEVICE {
    const KQG_GUID *pGuid;
    void *pPrivate;
    void *hExtension;  // out
} D3DDDIARG_CREATEEXTENSIONDEVICE;

// A DXVA video-process device to create: the mode, the samples and, on return, the
// device. The two words after the frequencies are not read.
typedef struct _D3DDDIARG_CREATEVIDEOPROCESSDEVICE {
    const KQG_GUID *pVideoProcGuid;
    DXVADDI_VIDEODESC VideoDesc;
    uint32_t RenderTargetFormat;  // _D3DDDIFORMAT
    uint32_t MaxSubStreams;
    void *hVideoProcess;  // out
} D3DDDIARG_CREATEVIDEOPROCESSDEVICE;

// The render target of a video-process device: a picture of a resource.
typedef struct _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET {
    void *hVideoProcess;
    D3D9DRV_RESOURCE *hRenderTarget;
    uint32_t RenderTargetIndex;
} D3DDDIARG_SETVIDEOPROCESSRENDERTARGET;

class DUZ2VideoProcess9_exc;

// Bits of a blit's Flags word.
constexpr uint32_t D3DDDI_BLT_COLORKEY = 1u << 2;
constexpr uint32_t D3DDDI_BLT_ROTATE = 1u << 7;  // take the rotation from the destination

// A rectangle copy between two subresources, with the members the driver adds: a
// video-process device, the extension-execute record of its render and the function word
// that asks for the render.
typedef struct _D3DDDIARG_BLT {
    void *hSrcResource;
    uint32_t SrcSubResourceIndex;
    RECT SrcRect;
    void *hDstResource;
    uint32_t DstSubResourceIndex;
    RECT DstRect;
    uint32_t ColorKey;
    uint32_t Flags;  // D3DDDI_BLT_*
    DUZ2VideoProcess9_exc *pVideoProcess;
    _D3DDDIARG_EXTENSIONEXECUTE *pExtensionExecute;
    uint32_t function;
} D3DDDIARG_BLT;

// A rectangle fill with a colour.
typedef struct _D3DDDIARG_COLORFILL {
    void *hResource;
    uint32_t SubResourceIndex;
    RECT DstRect;
    uint32_t Color;
    uint32_t Flags;
} D3DDDIARG_COLORFILL;

// Bits of a lock's Flags word; 29 and 31 are the driver's, and the driver sets 30 in its
// answer.
constexpr uint32_t D3DDDI_LOCK_READONLY = 1u << 0;
constexpr uint32_t D3DDDI_LOCK_WRITEONLY = 1u << 1;
constexpr uint32_t D3DDDI_LOCK_RANGEVALID = 1u << 4;
constexpr uint32_t D3DDDI_LOCK_AREAVALID = 1u << 5;
constexpr uint32_t D3DDDI_LOCK_BOXVALID = 1u << 6;
constexpr uint32_t D3DDDI_LOCK_NOTIFYONLY = 1u << 7;
constexpr uint32_t D3DDDI_LOCK_NO_FLUSH = 1u << 9;  // decode compressed buffers
constexpr uint32_t D3DDDI_LOCK_PITCH_ONLY = 1u << 29;
constexpr uint32_t D3DDDI_LOCK_NOT_POOL2 = 1u << 30;
constexpr uint32_t D3DDDI_LOCK_GPU_ADDRESS = 1u << 31;

// The processor's access to a subresource: the locked position is a byte offset, the
// top-left of a rectangle or the top-left-front of a box, as the flags say.
typedef struct _D3DDDIARG_LOCK {
    void *hResource;
    uint32_t SubResourceIndex;
    union {
        uint32_t Offset;
        RECT Area;
        D3DDDIBOX Box;
    };
    void *pSurfData;      // out
    uint32_t Pitch;       // out
    uint32_t SlicePitch;  // out
    uint32_t Flags;       // D3DDDI_LOCK_*
} D3DDDIARG_LOCK;

typedef struct _D3DDDIARG_UNLOCK {
    void *hResource;
    uint32_t SubResourceIndex;
} D3DDDIARG_UNLOCK;
