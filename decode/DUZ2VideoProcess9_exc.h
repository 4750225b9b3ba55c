// The video-process device: the object behind the extension-device and video-process
// device handles of the chip device. The front ends create one per display or mixer,
// point it at a render target and hand it one frame at a time; it keeps what frame
// processing needs between calls: the VPP register image and kick-off block, three VPP
// work allocations, the temporary surface pool, the history surfaces of deinterlacing and
// denoising, the colour-control override segment and, in encode mode, its H.264 encoder.
//
// The device has no virtual operations and no lock: the front ends serialise the calls
// of one device. It is zero-filled memory of the chip device, made an object by its
// creation; its members are grouped below by the work they serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/mm_exc.h"
#include "core/rm_resource_exc.h"
#include "decode/vpm9_color_tables.h"
#include "device/d3dddi.h"
#include "device/vpm9_3dblt.h"
#include "device/vpm9_memman.h"
#include "device/vpm9_resource_pool.h"
#include "platform/export.h"

class DUZ2Device9_exc;
class DUZ2DecodeDevice9_exc;
struct D3D9DRV_RESOURCE;
struct DUZ2Server_exc;
struct _Vpp_regs;
struct _Cmd_Vpp;
struct _VPP_Kickoff_Param;
enum FENCE_TYPE : uint32_t;

// What a render applies: a non-zero noise level asks for the denoise pass, a non-zero
// detail level for the sharpness pass; ProcAmp for function 0x40; the colour a clear of
// function 0x100 fills with.
typedef struct VPM9_FILTER_PARAM_EXC {
    float noiseLevel;
    float detailLevel;
    __KQG_PROCAMP procAmp;
    uint32_t unread;
    uint32_t backgroundColor;
} VPM9_FILTER_PARAM_EXC;

// The front ends' render parameters, the private input of an extension execute (its
// size, 112, is not looked at). Unnamed members are carried and not read.
typedef struct VPM9_VPPEXECUTE_ARG_EXC {
    uint64_t unread0;
    RECT targetRect;
    uint32_t referenceCount;  // the past pictures
    const DXVADDI_VIDEOSAMPLE *referenceSamples;  // only the first is used
    uint32_t futureCount;  // the future pictures (VDPAU), not read
    const DXVADDI_VIDEOSAMPLE *futureSamples;
    const DXVADDI_VIDEOSAMPLE *sourceSample;
    uint32_t blendCount;  // sub-streams of a blend, at most VPM9_BLEND_STREAMS
    const DXVADDI_VIDEOSAMPLE *blendSamples;
    uint64_t unread2;
    uint32_t functionWord;  // the VA front end copies it into the execute's Function
    VPM9_FILTER_PARAM_EXC *filterParams;
    uint32_t fieldMode;  // 1 top field first, 2 bottom field first, else progressive
} VPM9_VPPEXECUTE_ARG_EXC;

static_assert(sizeof(VPM9_VPPEXECUTE_ARG_EXC) == 112);
static_assert(offsetof(VPM9_VPPEXECUTE_ARG_EXC, sourceSample) == 56);
static_assert(offsetof(VPM9_VPPEXECUTE_ARG_EXC, fieldMode) == 104);

constexpr uint32_t VPM9_BLEND_STREAMS = 6;

// The function word of an extension execute.
constexpr uint32_t VPM9_FUNCTION_REFERENCE = 0x4;  // deinterlace against the first reference
constexpr uint32_t VPM9_FUNCTION_PROCAMP = 0x40;
constexpr uint32_t VPM9_FUNCTION_CLEAR = 0x100;  // clear a target the picture does not cover
constexpr uint32_t VPM9_FUNCTION_BLEND = 0x200;

// fieldFlags of a pass argument.
constexpr uint8_t VPM9_FIELD_TOP_FIRST = 1u << 0;
constexpr uint8_t VPM9_FIELD_BOTTOM_FIRST = 1u << 1;
constexpr uint8_t VPM9_FIELD_SINGLE_SAMPLES = 3u << 2;
constexpr uint8_t VPM9_FIELD_NO_REFERENCE = 1u << 4;
constexpr uint8_t VPM9_FIELD_TOP = 1u << 5;      // the field to produce is the top field
constexpr uint8_t VPM9_FIELD_HISTORY = 1u << 6;  // source is the history, reference the frame
// filterFlags of a pass argument.
constexpr uint8_t VPM9_FILTER_DENOISE = 1u << 0;
constexpr uint8_t VPM9_FILTER_SHARPNESS = 1u << 1;
constexpr uint8_t VPM9_FILTER_SHARPNESS_ANY_FORMAT = 1u << 2;

// The argument of the pass pipeline and of the filter passes. The two unnamed members
// are passed through unchanged.
typedef struct VPM9_DEINTERLACEBLT_ARG_EXC {
    RM_RESOURCE_EXC *source;
    uint32_t sourceSub;
    uint64_t passedThrough[2];
    RM_RESOURCE_EXC *destination;
    uint32_t destinationSub;
    RM_RESOURCE_EXC *reference;  // the other field or the history
    RECT sourceRect;
    RECT destinationRect;
    uint32_t referenceSub;
    uint8_t fieldFlags;   // VPM9_FIELD_*
    uint8_t filterFlags;  // VPM9_FILTER_*
    uint32_t bt709Source;
} VPM9_DEINTERLACEBLT_ARG_EXC;

// A blend of sub-streams into a target.
typedef struct VPM9_BLEND_RECTS_EXC {
    RECT source;
    RECT destination;
    uint32_t unread;
} VPM9_BLEND_RECTS_EXC;

typedef struct VPM9_BLEND_ARG_EXC {
    RM_RESOURCE_EXC *target;
    uint32_t targetSub;
    uint32_t count;
    RM_RESOURCE_EXC *sources[VPM9_BLEND_STREAMS];
    uint32_t sourceSubs[VPM9_BLEND_STREAMS];
    VPM9_BLEND_RECTS_EXC streamRects[VPM9_BLEND_STREAMS];
} VPM9_BLEND_ARG_EXC;

// The sub-stream state of the DXVA blit path.
constexpr uint32_t VPM9_VPP_SUBSTREAMS = 18;
constexpr uint8_t VPM9_SUBSTREAM_BORROWED = 0x02;  // flags: the surface is not the device's
constexpr uint8_t VPM9_SUBSTREAM_OWNED = 0x01;     // owned: the device made the surface

constexpr uint8_t VPM9_SUBSTREAM_ACTIVE = 0x04;    // flags of the first stream: work to do

// One sub-stream as the post-processing blit programs it; its surface is the manager's
// surface of the same index (subresource 0), its palette (palettised formats) the 256
// bytes at the manager's scratch pointer of the same index.
typedef struct VPM9_VPP_SUBSTREAM_EXC {
    uint32_t d3dFormat;  // D3DDDIFORMAT of the surface
    uint16_t srcLeft;
    uint16_t srcTop;
    RECT dstRect;
    float hScale;  // source pixels per destination pixel
    float vScale;
    uint32_t control;   // the stream's control register, copied
    uint32_t flagWord;  // bit 31 into the horizontal scale register, bit 30 the vertical
    uint32_t reserved0;
    uint8_t flags;  // VPM9_SUBSTREAM_*
    uint8_t reserved[3];
} VPM9_VPP_SUBSTREAM_EXC;

static_assert(sizeof(VPM9_VPP_SUBSTREAM_EXC) == 48);

typedef struct VPM9_VPP_SUBSTREAM_MAN_EXC {
    void *hostBuffer;
    uint32_t hostBufferSize;
    RM_RESOURCE_EXC *staging;
    void *hostBuffer2;
    uint32_t hostBuffer2Size;
    RM_RESOURCE_EXC *surfaces[VPM9_VPP_SUBSTREAMS];
    VPM9_VPP_SUBSTREAM_EXC streams[VPM9_VPP_SUBSTREAMS];
    uint8_t owned[VPM9_VPP_SUBSTREAMS];  // VPM9_SUBSTREAM_OWNED
    void *scratch[VPM9_VPP_SUBSTREAMS];
    void *scratchSingle;
} VPM9_VPP_SUBSTREAM_MAN_EXC;

// The patch slots of a VPP kick-off: each allocation with the dword of the VPP register
// burst that receives its address.
constexpr uint32_t VPM9_VPP_PATCH_SLOTS = 7;

typedef struct VPM9_VPP_PATCH_SLOTS_EXC {
    MM_ALLOCATION_EXC *allocations[VPM9_VPP_PATCH_SLOTS];
    uint32_t registerIndices[VPM9_VPP_PATCH_SLOTS];
} VPM9_VPP_PATCH_SLOTS_EXC;

// The colour-control override segment: fifteen u32 words shared with an outside tool,
// which writes all but driverActive.
constexpr long VPM9_COLORCONTROL_KEY = 0x75007469;

typedef struct VPM9_COLORCONTROL_SHM {
    uint32_t brightnessWord;  // 0..255, 128 neutral
    uint32_t contrastWord;
    uint32_t saturationWord;
    uint32_t hueWord;
    uint32_t overrideEnable;  // non-zero: the four words replace the caller's ProcAmp
    uint32_t driverActive;    // the driver's: 1 while it renders, 0 after its Destroy
    uint32_t stereoFlagA;
    uint32_t unused7[5];
    uint32_t stereoFlagB;
    uint32_t stereoFlagC;
    uint32_t stereoOutput;  // non-zero: stereo output on, override ignored
} VPM9_COLORCONTROL_SHM;

static_assert(sizeof(VPM9_COLORCONTROL_SHM) == 60);

// processMode: what the device does with a frame.
enum VPM9_PROCESSMODE_EXC : uint32_t {
    VPM9_PROCESS_EXTENSION = 0,
    VPM9_PROCESS_PROGRESSIVE = 1,
    VPM9_PROCESS_BOB = 2,
    VPM9_PROCESS_MEDIAN = 3,
    VPM9_PROCESS_AUTOTEST = 4,
    VPM9_PROCESS_ENCODE = 5,
};

// The encode mode's encoder: a type-23 decode device, its render target (eight NV12
// pictures) and the three buffer descriptors of every encode call. Held per device, so
// that two devices in encode mode never share one.
constexpr uint32_t VPM9_ENCODE_BUFFERS = 3;

class KQG_EXPORT DUZ2VideoProcess9_exc {
public:
    // -------------------------------------------------------------------------------
    // Creation, render target and teardown. Statuses: 0; 0x80000002 out of memory;
    // 0x80000003 invalid argument; a negative status of an allocation.

    // The extension device in this zero-filled memory: on success hExtension is the
    // device. A failure leaves what was made for Destroy.
    uint32_t CreateExtension(DUZ2Device9_exc *pChipDevice, D3DDDIARG_CREATEEXTENSIONDEVICE *pArgs);
    // The DXVA device (CreateInternal with the chip device's server).
    uint32_t Create(DUZ2Device9_exc *pChipDevice, D3DDDIARG_CREATEVIDEOPROCESSDEVICE *pArgs);
    // For an unknown mode the memory is released and 0x80000003 returned: nothing may
    // touch the device afterwards.
    uint32_t CreateInternal(DUZ2Server_exc *pServer, D3DDDIARG_CREATEVIDEOPROCESSDEVICE *pArgs);
    // 0, or 1 when a stereo companion cannot be made (the plain target is then set).
    uint32_t SetRenderTarget(const D3DDDIARG_SETVIDEOPROCESSRENDERTARGET *pArgs);
    uint32_t BeginFrame();
    uint32_t EndFrame();
    // Releases the blit path's state and the denoise and RGB surfaces; no caller.
    uint32_t Free();
    // Releases everything the device holds; the caller frees the memory.
    uint32_t Destroy();

    // -------------------------------------------------------------------------------
    // Video-memory copies (see decode/video_memory_copy.h): with real fences they wait for
    // the given fence (none for type 255) and signal fence type 3. The video-to-video copy
    // always runs on the copy engine.
    uint32_t Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned char *pSrc, unsigned int len,
                         FENCE_TYPE waitType, unsigned int waitValue);
    uint32_t Videomemcpy(unsigned char *pDst, MM_ALLOCATION_EXC *pSrc, unsigned int len,
                         FENCE_TYPE waitType, unsigned int waitValue);
    uint32_t Videomemcpy(MM_ALLOCATION_EXC *pDst, MM_ALLOCATION_EXC *pSrc, unsigned int len,
                         FENCE_TYPE waitType, unsigned int waitValue);

    // -------------------------------------------------------------------------------
    // The render. Statuses as above; a pass, clear or blit that fails ends the render
    // with its failure (a VPP set-up failure as 0x80000002).

    uint32_t VideoProcessRender(const D3DDDIARG_EXTENSIONEXECUTE *pArgs);
    // The pass pipeline of a decoded picture into the argument's destination.
    uint32_t DecodeRTProcessBlt(const VPM9_DEINTERLACEBLT_ARG_EXC *pArg);
    // The sub-streams into the target in order: the first failing blit's status, or 0.
    uint32_t VideoProcessBlend(VPM9_BLEND_ARG_EXC *pArg);
    // The motion-adaptive threshold (0xFFFFFFFF: the mode's default) kicked off.
    uint32_t InitMAD(int mode, uint32_t value);
    uint32_t GetCCTableIndex(Hw_Surf_Format src, Hw_Surf_Format dst, int mode);

    // -------------------------------------------------------------------------------
    // The VPP filter passes and colour tables: 0 or the first kick-off's failure.

    uint32_t vpmi9_DeInterlace_exc(VPM9_DEINTERLACEBLT_ARG_EXC *pArg);
    uint32_t vpmi9_DeNoise_exc(VPM9_DEINTERLACEBLT_ARG_EXC *pArg, unsigned level);
    uint32_t vpmi9_SharpnessDBK_exc(VPM9_DEINTERLACEBLT_ARG_EXC *pArg);
    uint32_t InitFilmDetect(unsigned width, unsigned height);
    uint32_t InitColorConversionTable();
    uint32_t SetColorConversionTable_ProcAmp(__KQG_PROCAMP *pProcAmp);

    // -------------------------------------------------------------------------------
    // The DXVA blit path (no front end calls it)

    // The samples composed into TargetRect of the render target: 0; 0x80000003 for
    // ProcAmp values out of range, a sample count the mode does not take or a sample
    // without picture (nothing drawn); else the first failing blit's status.
    uint32_t VideoProcessBlt(const D3DDDIARG_VIDEOPROCESSBLT *pArgs);
    // The register-level form over the sub-streams of blitState: 0 or the first failure.
    uint32_t VPT_PostProcessBlt(const D3DDDIARG_VIDEOPROCESSBLT *pArgs);
    // Programs streams first .. first + count - 1 of the manager as the image's stream
    // groups 0 .. count - 1 and records their surfaces for patching: 0; 0x80000003 for a
    // stream without surface or beyond the image's five groups. *pLinearNV12 is set when
    // a stream is linear NV12.
    uint32_t SetSrcStreamReg(uint32_t first, uint32_t count, _Vpp_regs *pRegs, _VPP_Kickoff_Param *pBlock,
                             const VPM9_VPP_SUBSTREAM_MAN_EXC &manager, uint32_t kind, uint32_t *pLinearNV12);
    // Loads the palettes of the palettised streams (the blend's with zero entries): 0 or
    // the kick-off's failure.
    uint32_t SetSrcPalette(uint32_t count, const VPM9_VPP_SUBSTREAM_MAN_EXC &manager);
    uint32_t SetSrcPalette(const VPM9_BLEND_ARG_EXC *pArg);
    // The 3D-engine form of the pass: one or two 3D blits; the last one's status.
    uint32_t DeinterlaceBlt(const VPM9_DEINTERLACEBLT_ARG_EXC *pArg);
    // The CPU conversion of a decoded picture into a tiled 32-bit one: 1 when the widths
    // differ or a mapping fails, else 0.
    uint32_t SWProcessBlt(const VPM9_DEINTERLACEBLT_ARG_EXC *pArg);
    // One VPP blit on the device's register image and kick-off block: 0, 0x80000003 for a
    // request the VPP blit would refuse, else the kick-off's failure.
    uint32_t vpmi9_Blt_exc(DUZ2Server_exc *pServer, VPM9_3DBLT_ARG_EXC *pArg);
    // The registry's script name, untrimmed, into `name` of `capacity` bytes (empty
    // without one): the query's status.
    int GetScriptName(char *name, uint32_t capacity);

    // -------------------------------------------------------------------------------
    // The encode mode

    // Runs the mailbox command in the render target's first picture: 0; 0x80000002 when
    // the encoder cannot be made; 0x80000003 for an encode or destruction without encoder
    // or a call without source sample; 0x80000008 when the encode fails; the decode
    // device's status for its destruction. The mailbox is unlocked on every path.
    uint32_t H264Encoder_D2ODI(const _D3DDDIARG_EXTENSIONEXECUTE *pArgs);

    // -------------------------------------------------------------------------------
    // The device's record, in order.
    uint32_t sampleWidth;   // the working size
    uint32_t sampleHeight;
    uint32_t sampleFormat;  // D3DDDIFORMAT of the samples (DXVA creation only)
    DUZ2Server_exc *server;
    VPM9_VPP_SUBSTREAM_MAN_EXC blitState;
    // The post-processing blit's modes, never written: the first is the stream
    // programming's kind (2 and 3 load palettes), bit 0 of the second asks for the
    // film-pattern dumps.
    uint32_t blitControls[3];
    DUZ2Device9_exc *chipDevice;
    VPM9_PROCESSMODE_EXC processMode;
    uint32_t vppFenceCount;

    // The render target.
    D3D9DRV_RESOURCE *renderTargetHandle;
    RM_RESOURCE_EXC *renderTarget;
    uint32_t renderTargetSub;
    RM_RESOURCE_EXC *tracedTarget;  // the target the trace file names last
    uint32_t tracedTargetSub;

    DUZ2VideoProcResourcePool_exc tempPool;
    VPM9_MemMan_exc memMan;  // usage 6 (video process)
    uint32_t renderCount;    // 0: the VPP set-up is still due
    uint32_t lastDeinterlaceCount;
    uint64_t postProcessCycles;

    // The VPP work allocations of the post-processing blit.
    MM_ALLOCATION_EXC vppAuxAlloc0;  // 1,024 bytes, pool 2
    MM_ALLOCATION_EXC vppAuxAlloc1;  // 1,024 bytes, pool 2, zero-filled
    MM_ALLOCATION_EXC vppAuxAlloc2;  // 4,800 bytes, pool 4

    // The history and intermediate surfaces of the passes.
    RM_RESOURCE_EXC *denoiseHistory;  // two surfaces
    RM_RESOURCE_EXC *fieldHistory;    // two surfaces
    RM_RESOURCE_EXC *lastDeinterlaceSource;
    RM_RESOURCE_EXC *rgbIntermediate;
    uint32_t denoiseHistoryIndex;
    uint32_t lastDeinterlaceSourceSub;
    uint32_t fieldHistoryIndex;
    uint32_t repeatCount;  // consecutive deinterlace calls on one source picture
    uint32_t rgbIntermediateSub;
    uint32_t stereoFlags;  // 0x01, 0x40 or 0x80
    uint32_t stereoEnabled;

    // The VPP register image, command word and kick-off block, and the kick-off's patches.
    VPM9_VPP_PATCH_SLOTS_EXC substreamMan;
    _Vpp_regs *vppRegs;
    _Cmd_Vpp *vppCmd;
    _VPP_Kickoff_Param *vppKickoff;

    // The colour-control override.
    float lastColorMatrix[12];
    uint32_t lastOverride[4];  // brightness, contrast, hue, saturation
    int32_t overrideShmId;
    VPM9_COLORCONTROL_SHM *overrideSegment;  // null without the segment

    // The encode probe and the encode mode's encoder.
    void *encodeProbeAddress;
    uint32_t encodeProbeCount;
    DUZ2DecodeDevice9_exc *pDecodeDevice;  // null: no encoder
    void *pResource9UNCP;                  // the encoder's render target (a resource handle)
    DXVADDI_DECODEBUFFERDESC CompressedBuffers[VPM9_ENCODE_BUFFERS];

    // The sync counter of lastDeinterlaceSource's picture after its last pass pipeline: a
    // decode into the same picture since then advanced it, so the picture is a new frame
    // and not a repeated call.
    uint32_t lastDeinterlaceSyncCount;

private:
    // The encode mode's steps.
    uint32_t CreateEncoder(const uint8_t *mailbox);
    uint32_t EncodeFromMailbox(uint8_t *mailbox, const _D3DDDIARG_EXTENSIONEXECUTE *pArgs);
    uint32_t DestroyEncoder();
};

// The video record of a subresource, or null for a resource without records or a
// subresource beyond it.
RM_VIDEO_RECORD_EXC *vpmiVideoRecord(RM_RESOURCE_EXC *pResource, uint32_t sub);
// Destroys and frees a surface the device made and forgets it: the destruction's status,
// 0 without a surface.
uint32_t vpmiDestroySurface(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *&pSurface);

// The trace file's line of at most lineSize bytes, with the DXVA trace option on.
void vpmiTrace(DUZ2Server_exc *pServer, size_t lineSize, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The register image, command word and kick-off block, and the three work allocations
// (the second zero-filled), each made when missing: 0, 0x80000002, or an allocation's
// negative status.
uint32_t vpmiCreateVppWork(DUZ2VideoProcess9_exc &d);

// Whether the GUID names one of the DXVA video-process modes.
bool vpmiKnownProcessMode(const KQG_GUID *pGuid);
// The common ending of the device's VPP kick-offs: vppFenceCount refreshed from the
// kernel and advanced by one, then the block submitted through the device's patch
// manager (the kick-off's status).
void vpmiAdvanceVppFence(DUZ2VideoProcess9_exc &d);
uint32_t vpmiKickOffDeviceBlock(DUZ2VideoProcess9_exc &d, _VPP_Kickoff_Param *pBlock);

// Tears down a resource's video records: the video-process device attached to its first
// record, and a decode target's auxiliary surface. No caller; 0.
KQG_EXPORT uint32_t vpm9_DeleteVideoInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
KQG_EXPORT uint32_t vpm9_DestroyDummyVideoProcessDevice_exc(RM_RESOURCE_EXC *pResource);

// The device's memory is the chip device's: no constructor runs.
static_assert(std::is_trivially_default_constructible_v<DUZ2VideoProcess9_exc>);
