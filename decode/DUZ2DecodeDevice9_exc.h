// The decode device: one per decoder a front end opens. The chip device creates it in
// memory of its own (CreateDecodeDevice) and forwards the decode operations to it. The
// decoder GUID gives the device type (codec and mode) and the usage of its patch manager;
// the device owns the bitstream rings and the host work blocks of its codec, keeps the
// render target and the reference surfaces, records the compressed buffers of each
// execute in `buffers` and hands them to its codec's entry point on the VCP or the CnM
// engine (the dispatch table in DecodeExecute). The codecs come with their own sources.
//
// The device has no virtual operations and no lock: the front ends serialise the calls
// of one device. It is zero-filled memory, made an object by Create.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/Server_exc.h"
#include "device/dxva_buffers.h"
#include "decode/h264_reference_lists.h"
#include "decode/h264_trans_encode.h"
#include "decode/vc1_engine_data.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"
#include "device/sysv_ipc.h"
#include "device/vpm9_memman.h"
#include "platform/export.h"

class DUZ2Device9_exc;
struct _VCP_Kickoff_Param;
struct _CNM_Kickoff_Param;
struct OS_FILE;

// Statuses of the decode device.
constexpr uint32_t DUZ2_DECODE_NOT_SUPPORTED = 0x80000001;
constexpr uint32_t DUZ2_DECODE_OUT_OF_MEMORY = 0x80000002;
constexpr uint32_t DUZ2_DECODE_INVALID = 0x80000003;
constexpr uint32_t DUZ2_DECODE_NO_SPACE = 0x80000008;

// What a decode device decodes, from its decoder GUID. 15 to 17 are never produced.
enum VPM9_DECODEDEVICETYPE_EXC : uint32_t {
    VPM9_DECODE_UNKNOWN = 0,  // an unknown GUID: a device whose executes fail
    VPM9_DECODE_MPEG2_MOCOMP = 1,
    VPM9_DECODE_MPEG2_IDCT = 2,
    VPM9_DECODE_MPEG2_VLD = 3,
    VPM9_DECODE_WMV9_MOCOMP = 4,
    VPM9_DECODE_WMV9_IDCT = 5,
    VPM9_DECODE_VC1_MOCOMP = 6,
    VPM9_DECODE_VC1_IDCT = 7,
    VPM9_DECODE_VC1_VLD = 8,
    VPM9_DECODE_H264_MOCOMP_NOFGT = 9,
    VPM9_DECODE_H264_MOCOMP_FGT = 10,
    VPM9_DECODE_H264_IDCT_NOFGT = 11,
    VPM9_DECODE_H264_IDCT_FGT = 12,
    VPM9_DECODE_H264_VLD_NOFGT = 13,
    VPM9_DECODE_H264_VLD_FGT = 14,
    VPM9_DECODE_H264QIL_MC = 15,
    VPM9_DECODE_H264QIL_IDCT = 16,
    VPM9_DECODE_H264QIL_VLD = 17,
    VPM9_DECODE_AVS_MC = 18,
    VPM9_DECODE_AVS_IDCT = 19,
    VPM9_DECODE_AVS_VLD = 20,
    VPM9_DECODE_MPEG4_IDCT = 21,
    VPM9_DECODE_MPEG4_VLD = 22,
    VPM9_DECODE_ENCODE_H264 = 23,
    VPM9_DECODE_VIDEO_PROCESSOR = 24,  // the probe: a device that only exists
    VPM9_DECODE_VP8_MC = 25,
    VPM9_DECODE_VP8_IDCT = 26,
    VPM9_DECODE_VP8_VLD = 27,
    VPM9_DECODE_MVC_STEREO_PROGRESSIVE = 28,
    VPM9_DECODE_MVC_STEREO = 29,
    VPM9_DECODE_MVC_MULTIVIEW = 30,
};

// One row of the decoder-GUID table: the first row whose GUID equals the device's (all
// 24 bytes) gives its type and the usage of its patch manager.
typedef struct VPM9_DECODER_MODE_EXC {
    const KQG_GUID *guid;
    VPM9_DECODEDEVICETYPE_EXC type;
    VPM9_USAGETYPE usage;
    bool onlyWithCnM;  // the row counts only while the CnM engine is in use
} VPM9_DECODER_MODE_EXC;

constexpr uint32_t VPM9_DECODER_MODES = 28;
extern const VPM9_DECODER_MODE_EXC VPM9_DecoderModes[VPM9_DECODER_MODES];

// The compressed buffers of an execute, by DDI type - 149 (types 150 to 158).
constexpr uint32_t DUZ2_DECODE_BUFFER_TYPES = 10;
constexpr uint32_t DUZ2_DECODE_BUFFER_BASE = 149;
enum : uint32_t {
    DUZ2_BUFFER_PICTURE_PARAMS = D3DDDIFMT_PICTUREPARAMSDATA - DUZ2_DECODE_BUFFER_BASE,  // 1
    DUZ2_BUFFER_MACROBLOCKS = D3DDDIFMT_MACROBLOCKDATA - DUZ2_DECODE_BUFFER_BASE,
    DUZ2_BUFFER_RESIDUAL = D3DDDIFMT_RESIDUALDIFFERENCEDATA - DUZ2_DECODE_BUFFER_BASE,  // 3
    DUZ2_BUFFER_DEBLOCKING = D3DDDIFMT_DEBLOCKINGDATA - DUZ2_DECODE_BUFFER_BASE,
    DUZ2_BUFFER_QUANTISATION = D3DDDIFMT_INVERSEQUANTIZATIONDATA - DUZ2_DECODE_BUFFER_BASE,
    DUZ2_BUFFER_SLICE_CONTROL = D3DDDIFMT_SLICECONTROLDATA - DUZ2_DECODE_BUFFER_BASE,
    DUZ2_BUFFER_BITSTREAM = D3DDDIFMT_BITSTREAMDATA - DUZ2_DECODE_BUFFER_BASE,  // 7
    DUZ2_BUFFER_MOTION_VECTORS = D3DDDIFMT_MOTIONVECTORBUFFER - DUZ2_DECODE_BUFFER_BASE,
    DUZ2_BUFFER_FILM_GRAIN = D3DDDIFMT_FILMGRAINBUFFER - DUZ2_DECODE_BUFFER_BASE,
};

// Where an execute's buffer of one type lies; kept between executes, overwritten by each
// execute that carries the type.
typedef struct DecodeBufferRecord {
    uint32_t dataOffset;
    uint32_t dataSize;
    RM_RESOURCE_EXC *bufferResource;  // null for a host buffer
    uint8_t *bufferData;              // the buffer's start for the processor
} DecodeBufferRecord;

// decodeFlags: an H.264 VLD device reads short slice records, unless its configuration asks
// for long ones.
constexpr uint16_t DUZ2_DECODE_SHORT_SLICES = 1u << 0;

// The H.264 work block: four banks of eight regions, and two pointers into the fourth
// region of bank 1.
constexpr uint32_t DUZ2_H264_BANKS = 4;
constexpr uint32_t DUZ2_H264_BANK_REGIONS = 8;
constexpr uint32_t DUZ2_H264_BANK_BYTES = 3373712;
constexpr uint32_t DUZ2_H264_WORK_BYTES = DUZ2_H264_BANKS * DUZ2_H264_BANK_BYTES;
constexpr uint32_t DUZ2_H264_REGION_OFFSETS[DUZ2_H264_BANK_REGIONS] = {
    0, 0x410, 0x910, 0x100910, 0x1CFA90, 0x1CD190, 0x1CF690, 0x1CCC90};
constexpr uint32_t DUZ2_H264_EXTRA_BANK = 1;
constexpr uint32_t DUZ2_H264_EXTRA_REGION = 3;
constexpr uint32_t DUZ2_H264_EXTRA_OFFSETS[2] = {0x4380, 0x16C380};
static_assert(DUZ2_H264_WORK_BYTES == 13494848);

constexpr uint32_t DUZ2_MPEG2_PARAMS_BYTES = 512;

// The 3D-engine VC-1 IDCT path's constant slots (the first four take the engine's constant
// data) and motion buffers.
constexpr uint32_t DUZ2_VC1_IDCT_SLOTS = 16;
constexpr uint32_t DUZ2_VC1_IDCT_MOTION_BUFFERS = 4;
constexpr uint32_t DUZ2_ENCODE_WORK_BYTES = 0x100000;

// The encoder's coded-output ring, shader constant buffers, macroblock data, entropy-coder
// record and its scaled motion-vector cost table (84 of 180 words used).
constexpr uint32_t DUZ2_ENCODE_OUTPUTS = 9;
constexpr uint32_t DUZ2_ENCODE_CONSTANTS = 17;
constexpr uint32_t DUZ2_ENCODE_MB_DATA_BYTES = 0x7F8000;
constexpr uint32_t DUZ2_ENCODE_VLE_BYTES = 352;
constexpr uint32_t DUZ2_ENCODE_MVD_WORDS = 180;

// The distinct reference entries of an encode picture (list 0 first, then list 1) and
// each list entry's surface entry and position among them.
typedef struct EncodeReferences {
    uint32_t entries0[ENCODE_REF_LIST_ENTRIES];
    uint32_t entries1[ENCODE_REF_LIST_ENTRIES];
    uint32_t distinct[ENCODE_REF_LIST_ENTRIES];
    uint32_t count;
    uint8_t positions0[ENCODE_REF_LIST_ENTRIES];
    uint8_t positions1[ENCODE_REF_LIST_ENTRIES];
} EncodeReferences;

// The bitstream rings: five entries each; bitstreamIndex names the current one.
constexpr uint32_t DUZ2_BITSTREAM_RING = 5;

// The reference-surface table: 16 references, two more groups of 16 (encoder) and the
// encoder's reconstruction.
constexpr uint32_t DUZ2_REF_SURFACES = 49;
constexpr uint32_t DUZ2_REF_SURFACES_DECODE = 16;
constexpr uint32_t DUZ2_REF_SURFACES_ENCODE = 48;

// The surface table: 32 (resource, picture) pairs handed out by FindSurfaceEntryIndex and
// never given back while the device lives. An entry whose resource is destroyed keeps its
// place but names no picture any more (see ForgetResource).
constexpr uint32_t DUZ2_SURFACE_ENTRIES = 32;
constexpr uint32_t DUZ2_SURFACE_NONE = 127;     // special indices, returned as given
constexpr uint32_t DUZ2_SURFACE_NULL = 255;     // also the index of a null resource
constexpr uint32_t DUZ2_SURFACE_FULL = 0xFFFF;  // also the answer of a full table

typedef struct DUZ2_SURFACE_ENTRY_EXC {
    RM_RESOURCE_EXC *resource;
    uint32_t subIndex;
} DUZ2_SURFACE_ENTRY_EXC;

// Kernel lock flags of the device's allocations: the processor's access, which waits
// for the engines.
constexpr uint32_t DUZ2_DECODE_LOCK = 0x10;

// The trace log and its lines' level on the debug output.
#define DUZ2_DECODE_TRACE_LOG "c:\\kqdxva.log"
constexpr uint32_t DUZ2_DECODE_TRACE_LEVEL = 0x20000000;
// Appends a line, formatted into a buffer of lineSize bytes (at most 256), to the trace
// log while the server's DXVA trace option is on.
void vpmiTraceV(DUZ2Server_exc *pServer, size_t lineSize, const char *format, va_list args);
constexpr uint32_t DUZ2_DECODE_ERROR_LEVEL = 0xffffffff;

// The CnM decode contexts of the codec families (decode/cnm_contexts.h).
struct MPEG2_CnM_Context;
struct MPEG4_CnM_Context;
struct WMV9VC1_CnM_Context;
struct AVS_CnM_Context;
struct H264_CnM_Context;
struct MVC_CnM_Context;

// The CnM firmware image the boot-code upload copies to the engine.
constexpr uint32_t DUZ2_CNM_FIRMWARE_BYTES = 114688;
extern "C" KQG_EXPORT const unsigned char FirmWareData[DUZ2_CNM_FIRMWARE_BYTES];

// Process-wide counts of the stereo and multiview path: its pictures, which number the
// image dumps, and its buffer dumps, which number theirs.
extern uint32_t PicCount;
extern uint32_t PicNumber;

// The CnM register preamble: 100 filler pairs, then 12 set-up pairs.
constexpr uint32_t DUZ2_CNM_PREAMBLE_PAIRS = 112;

// What the H.264 VCP path knew of a surface when it last decoded into it; laid out as
// the vector-cut state file keeps it.
typedef struct VPM9_H264_SURFACE_INFO {
    uint8_t unused0;
    uint8_t structureCode;  // VPM9_H264_STRUCTURE_*, bits 0-1
    uint8_t unused[6];
    int32_t topPoc;
    int32_t bottomPoc;
} VPM9_H264_SURFACE_INFO;
static_assert(sizeof(VPM9_H264_SURFACE_INFO) == 16);

constexpr uint8_t VPM9_H264_STRUCTURE_FIELD = 0;
constexpr uint8_t VPM9_H264_STRUCTURE_FRAME = 1;
constexpr uint8_t VPM9_H264_STRUCTURE_MBAFF = 2;

// The vector-cut modes and the codec word of the H.264 path.
constexpr uint32_t VPM9_VECTOR_CUT_SAVE = 1;
constexpr uint32_t VPM9_VECTOR_CUT_RESTORE = 2;

// The H.264 VCP microcode programs, their switch tables and the chroma QP table.
constexpr uint32_t DUZ2_CABAC_MICROCODE_BYTES = 16340;
constexpr uint32_t DUZ2_CAVLC_MICROCODE_BYTES = 20028;
constexpr uint32_t DUZ2_SWITCH_TABLE_BYTES = 128;
extern "C" KQG_EXPORT const unsigned char ShaderCode_CABAC[DUZ2_CABAC_MICROCODE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_CAVLC_PRD[DUZ2_CAVLC_MICROCODE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_CABAC_SwitchTable[DUZ2_SWITCH_TABLE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_CAVLC_PRD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES];
extern "C" KQG_EXPORT const uint32_t CHROMA_QP_MAPPING_TABLE[52];

// Flat H.264 scaling lists (all 16), for a picture without lists of its own.
DXVA_Qmatrix_H264 H264FlatLists();
// Bytes of the caller's memory behind a recorded buffer's start: its resource's first
// picture, or the largest size for a host buffer, whose size is the caller's word.
uint64_t DecodeBufferBytes(const DecodeBufferRecord &record);

// The MPEG-2 VCP microcode, the switch table every slice command block carries, the
// zig-zag scan order of the matrices, and the programs of the IDCT path.
constexpr uint32_t DUZ2_MPEG2_MICROCODE_BYTES = 10124;
constexpr uint32_t DUZ2_MPEG2_IDCT_SHADER_BYTES = 33376;
constexpr uint32_t DUZ2_MPEG2_IDCT_MB_LEVEL_BYTES = 5788;
constexpr uint32_t DUZ2_MPEG2_IDCT_MB_LEVEL_DBG_BYTES = 19472;
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG2VLD_VLD[DUZ2_MPEG2_MICROCODE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG2VLD_VLD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG2IDCTEUShader[DUZ2_MPEG2_IDCT_SHADER_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG2IDCTMbLevel[DUZ2_MPEG2_IDCT_MB_LEVEL_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG2IDCTMbLevel_dbg[DUZ2_MPEG2_IDCT_MB_LEVEL_DBG_BYTES];
extern "C" KQG_EXPORT const uint32_t g_ConstScanMethod[64];

// The MPEG-4 VCP microcode and switch table, the VLC tables it reads, and the IDCT
// path's shader and constant block.
constexpr uint32_t DUZ2_MPEG4_MICROCODE_BYTES = 16768;
constexpr uint32_t DUZ2_MPEG4_SHADER_BYTES = 10232;
constexpr uint32_t DUZ2_MPEG4_CONSTANT_BYTES = 3328;
// The IDCT path's work allocations: 2048 bytes, 256 bytes and 17 of 0x10000.
constexpr uint32_t DUZ2_MPEG4_IDCT_BLOCKS = 19;
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG4VLD[DUZ2_MPEG4_MICROCODE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG4VLD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_MPEG4[DUZ2_MPEG4_SHADER_BYTES];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4[DUZ2_MPEG4_CONSTANT_BYTES];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B23intra[356];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B23inter[356];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B16[276];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B17[276];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B1922[158];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B8[24];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B7[76];
extern "C" KQG_EXPORT const unsigned char Constant_MPEG4_NCM_B12[19];

// The VP8 VCP program, its switch table and dequantisation table, and the default
// probability tables with their pointers and byte counts.
constexpr uint32_t DUZ2_VP8_MICROCODE_BYTES = 15488;
constexpr uint32_t DUZ2_VP8_DEQUANTIZATION_BYTES = 256;
extern "C" KQG_EXPORT const unsigned char ShaderCode_VP8VLD[DUZ2_VP8_MICROCODE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_VP8VLD_SwitchTable[DUZ2_SWITCH_TABLE_BYTES];
extern "C" KQG_EXPORT const unsigned char Constant_VP8_Dequantization_Table[DUZ2_VP8_DEQUANTIZATION_BYTES];
#define KQG_VP8_TABLE_DECL(name, bytes)                                       \
    extern "C" KQG_EXPORT const unsigned char Constant_VP8_##name[bytes];       \
    extern "C" KQG_EXPORT const unsigned char *const pVP8_##name;               \
    extern "C" KQG_EXPORT const uint32_t Constant_VP8_##name##_Size;
KQG_VP8_TABLE_DECL(RefFrameSignBiasTable, 4)
KQG_VP8_TABLE_DECL(MBSegmentProbsTable, 3)
KQG_VP8_TABLE_DECL(MBSegmentTreeTable, 6)
KQG_VP8_TABLE_DECL(MBSplitProbsTable, 3)
KQG_VP8_TABLE_DECL(kf_ymodeProbsTable, 4)
KQG_VP8_TABLE_DECL(kf_UVmodeProbsTable, 4)
KQG_VP8_TABLE_DECL(ymodeProbsTable, 4)
KQG_VP8_TABLE_DECL(UVmodeProbsTable, 3)
KQG_VP8_TABLE_DECL(BmodeProbsTable, 9)
KQG_VP8_TABLE_DECL(ModeContextsTable, 28)
KQG_VP8_TABLE_DECL(SubMVRefProb2Table, 15)
KQG_VP8_TABLE_DECL(DefaultMVContextTable, 38)
KQG_VP8_TABLE_DECL(MVContextUpdateProbsTable, 38)
KQG_VP8_TABLE_DECL(CoefBandsTable, 16)
KQG_VP8_TABLE_DECL(DefaultCoefProbsTable, 1056)
KQG_VP8_TABLE_DECL(CoefUpdateProbsTable, 1056)
KQG_VP8_TABLE_DECL(kf_BmodeProbsTable, 900)
#undef KQG_VP8_TABLE_DECL

// The AVS VCP programs (the debug one beside the other) and the engine's entropy tables
// with their byte counts.
constexpr uint32_t DUZ2_AVS_MICROCODE_BYTES = 14464;
constexpr uint32_t DUZ2_AVS_MICROCODE_DBG_BYTES = 91176;
extern "C" KQG_EXPORT const unsigned char ShaderCode_AVSVLD[DUZ2_AVS_MICROCODE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_AVSVLD_dbg[DUZ2_AVS_MICROCODE_DBG_BYTES];
#define KQG_AVS_TABLE_DECL(name, bytes)                                   \
    extern "C" KQG_EXPORT const unsigned char Constant_AVS_NCM_##name[bytes]; \
    extern "C" KQG_EXPORT const uint32_t Constant_AVS_NCM_##name##_Size;
KQG_AVS_TABLE_DECL(MVNumTable, 32)
KQG_AVS_TABLE_DECL(QPCTable, 32)
KQG_AVS_TABLE_DECL(MaxRunTable, 64)
KQG_AVS_TABLE_DECL(CBPTable, 128)
KQG_AVS_TABLE_DECL(ExpIdxTable, 48)
KQG_AVS_TABLE_DECL(RefAbsLevelTable, 608)
KQG_AVS_TABLE_DECL(VLCTable, 2432)
#undef KQG_AVS_TABLE_DECL
// The largest running quantiser at which intra DC keeps its own VLC, by intra_dc_vlc_thr.
extern const uint8_t qp_thr[8];

// The MPEG-2 start-code scanner: the position after the next start code at or after p
// (with *state = 0x000001xx), or end with *state holding the last four bytes.
const uint8_t *ff_find_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state);
// The MPEG-4 picture size in pixels rewritten into macroblocks minus 1, in place; the new
// wPicWidth.
uint32_t Patch_MPEG4_PicParams_VDPAU(_DXVA_PicParams_MPEG4_CnM *pPicParams);
// A VC-1 picture size without the advanced-profile flag, pixels minus 1, rewritten into
// macroblocks minus 1 in place (height first).
void Patch_WMV9_PicParams_VDPAU(_DXVA_PictureParameters *pPicParams);
// The intensity-compensation scale (wantShift 0) or shift of a picture's LUMSCALE and
// LUMSHIFT.
int GetScaleShift(int lumScale, int lumShift, int wantShift);
// Truncation toward zero of a float below 2^32 in magnitude; 0 for infinities and NaNs.
int64_t KQgftol(float value);
// Prints one syntax-trace word: its bits as '1'/'0' text and, with a file, the line of
// its element at *pPosition, which advances by the line's length.
void dump_syntax(uint32_t word, OS_FILE *file, uint32_t *pPosition);

// The median of three; nothing in the decoder uses it.
int median3(int a, int b, int c);
// Engine hooks of the VCP paths that do nothing: 0.
uint32_t VideoCTEWaitExternalFence(const uint32_t *words, uint32_t count);
uint32_t VideoCTEPerf(MM_ALLOCATION_EXC *allocation, uint32_t count);
uint32_t VideoCTECompare(MM_ALLOCATION_EXC *allocation, uint32_t count);

// The H.264 debug switches (zero at load; nothing in the system sets them).
extern "C" KQG_EXPORT unsigned char dump_frame_buffer;
extern "C" KQG_EXPORT unsigned char dump_prepare_frame_buffer;
extern "C" KQG_EXPORT unsigned char write_prepare_frame_buffer_from_file;

// Appends the (register, value) pair of a CnM register list at `list`; the address after it.
inline uint32_t *PutCnMRegister(uint32_t *list, uint32_t reg, uint32_t value)
{
    *list++ = reg;
    *list++ = value;
    return list;
}

class KQG_EXPORT DUZ2DecodeDevice9_exc {
public:
    // -------------------------------------------------------------------------------
    // Creation, frames and buffers

    // Makes the device in its zero-filled memory for the create record: 0, with the
    // record's hDecode naming the device; DUZ2_DECODE_OUT_OF_MEMORY when a host block,
    // the patch manager or a CnM context cannot be had, with everything made released
    // and hDecode null (the caller frees the memory).
    uint32_t Create(DUZ2Device9_exc *pChipDevice, D3DDDIARG_CREATEDECODEDEVICE *pArgs);
    // Releases what the device holds and tells the kernel the decoder is gone; 0. The
    // caller frees the memory.
    uint32_t Destroy();

    uint32_t BeginFrame(D3DDDIARG_DECODEBEGINFRAME *pArgs);
    uint32_t EndFrame(D3DDDIARG_DECODEENDFRAME *pArgs);
    uint32_t DecodeExtensionExecute(const D3DDDIARG_DECODEEXTENSIONEXECUTE *pArgs);

    // Takes a picture of a decode target as the render target and makes the reference
    // table and the bitstream ring on first need: 0; DUZ2_DECODE_INVALID for a missing
    // target, a picture beyond it or a ring that cannot be made; DUZ2_DECODE_NO_SPACE
    // when the reference table cannot be had.
    uint32_t SetRenderTarget(const D3DDDIARG_SETDECODERENDERTARGET *pArgs);
    // The reference surfaces of the next executes (16, 48 for the encoder): 0, or
    // DUZ2_DECODE_INVALID before any render target or without surfaces.
    uint32_t SetSurfaces(const _DXVA_PicParams_Surface *pSurfaces);
    // The surface-table index of a (resource, picture) pair, taking the first free entry
    // for a new pair; the special indices come back as given, a null resource gives
    // DUZ2_SURFACE_NULL and a new pair in a full table DUZ2_SURFACE_FULL.
    uint32_t FindSurfaceEntryIndex(RM_RESOURCE_EXC *pResource, uint32_t subIndex);
    // Told by the chip device before it destroys a resource: the surface-table entries of
    // its pictures keep their places but name no picture, so that nothing reads the freed
    // resource through them and no later resource at its address takes them over.
    void ForgetResource(const RM_RESOURCE_EXC *pResource);
    // Maps (lock) or unmaps the current bitstream-ring entry, or the encoder's coded
    // buffer: 0 or the lock's status; DUZ2_DECODE_INVALID, without a kernel call, for a
    // device type without a ring, an entry not made yet or an encoder lock without its
    // resource. A decode lock reports the entry's size in encodeOutputSize.
    uint32_t LockandUnlockBITSBuffer(_LockBITS *pArgs);
    // Records the execute's compressed buffers and runs the codec's entry point:
    // DUZ2_DECODE_INVALID for a buffer type beyond 150-158, a missing buffer, no picture
    // parameters in the frame or a type that decodes nothing; else the codec's status.
    uint32_t DecodeExecute(const D3DDDIARG_DECODEEXECUTE *pArgs);

    // The CnM register preamble of every CnM picture at `list`; the address after it.
    uint32_t *FirmWareSetting_CnM(uint32_t *list);
    // Appends (reg, the allocation's address + offset) at `cursor` and queues the value's
    // relocation, its dword counted from `listStart` (the first pair of the list); the
    // address after the pair.
    uint32_t *PutCnMAddress(uint32_t *cursor, const uint32_t *listStart, uint32_t reg,
                            MM_ALLOCATION_EXC *allocation, MM_DRIVERID_EXC driverId, uint32_t writeFlag,
                            uint32_t offset);

    // -------------------------------------------------------------------------------
    // Video-memory copies and fills. The CPU path maps the allocations; with
    // KQGDW_VideoSigMode bit 7 the copy engine does the work through a staging
    // allocation, between the decode fences (bit 5). 0 or the lock's or copy's status;
    // DUZ2_DECODE_INVALID for a range beyond an allocation (nothing is touched);
    // DUZ2_DECODE_NO_SPACE without command space (nothing is written).

    // Host to video at `offset` of the destination.
    uint32_t Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned char *pSrc, unsigned int len,
                         unsigned int offset);
    // Video at `offset` of the source to host.
    uint32_t Videomemcpy(unsigned char *pDst, MM_ALLOCATION_EXC *pSrc, unsigned int offset,
                         unsigned int len);
    // Video to video.
    uint32_t Videomemcpy(MM_ALLOCATION_EXC *pDst, unsigned int dstOffset, MM_ALLOCATION_EXC *pSrc,
                         unsigned int srcOffset, unsigned int len);
    uint32_t VideoZeroMemory(MM_ALLOCATION_EXC *pAllocation, unsigned int len);
    // With real fences (VideoSigMode bit 5), waits on the default ring until the VCP and
    // producer fences reach the value the last decode stored in the allocation: 0, or the
    // failure of the space or the submission.
    uint32_t WaitDecodeExecuteComplete(MM_ALLOCATION_EXC *pAllocation);

    // -------------------------------------------------------------------------------
    // Debug dumps and CnM helpers

    // Appends the (register, value) pairs from `first` to `last` as annotated text to
    // "/root/reg/regAll.txt".
    void DumpCmd_CnM(const uint32_t *first, const uint32_t *last, uint32_t unused,
                     uint32_t picNumber);
    // Dumps picture `subIndex` of the render target as raw data and as a bitmap, both
    // fields of a frame under one number.
    void DumpImage_CnM(uint32_t subIndex, uint8_t pictureStructure, uint32_t binSize, int reset);
    uint32_t DumpDecodeRTBIN(uint32_t subIndex, const char *name, uint32_t binSize);
    uint32_t DumpDecodeRTBMP(uint32_t subIndex, const char *name);
    // Copies `len` bytes into the allocation: 0, the lock's status, or DUZ2_DECODE_INVALID
    // for more bytes than the allocation holds.
    uint32_t SaveSliceDateInVideoMemory_CnM(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC allocation,
                                            uint32_t len, const void *data);
    // Uploads the CnM firmware once per server.
    void InitialBootCode_CnM();
    uint32_t QueryDecodeExecuteStatus();

    // -------------------------------------------------------------------------------
    // The CnM decode contexts of the codec families. Create: 0; 1 when host or video
    // memory cannot be had (the record is gone again); else the status of the escape the
    // family reports. Destroy: 0 without a context, else the status of closing the
    // engine's instance (0 when none was opened).
    uint32_t CreateMPEG2Context_CnM();
    uint32_t CreateMPEG4Context_CnM();
    uint32_t CreateWMV9VC1Context_CnM();
    uint32_t CreateAVSContext_CnM();
    uint32_t CreateH264Context_CnM();
    uint32_t CreateMVCContext_CnM();
    uint32_t DestroyMPEG2Context_CnM();
    uint32_t DestroyMPEG4Context_CnM();
    uint32_t DestroyWMV9VC1Context_CnM();
    uint32_t DestroyAVSContext_CnM();
    uint32_t DestroyH264Context_CnM();
    uint32_t DestroyMVCContext_CnM();

    // The codecs' entry points, run by DecodeExecute on the buffers it recorded.
    uint32_t DecodeMPEG2VLD();
    uint32_t DecodeMPEG2VLD_CnM();
    uint32_t DecodeVC1VLD();
    uint32_t DecodeWMV9VC1VLD_CnM();
    uint32_t DecodeWMV9VC1IDCT_CnM();
    uint32_t InloopVC1();
    uint32_t OutloopVC1();
    uint32_t DecodeH264VLD_MVP();
    // Decodes the recorded picture with its CnM context: 0, or the status of the first
    // step that failed (earlier submissions of a long-slice picture stay submitted).
    uint32_t DecodeH264VLD_CnM();
    uint32_t DecodeAVSVLD();
    uint32_t DecodeAVSVLD_CnM();
    uint32_t DecodeMPEG4VLD();
    uint32_t DecodeMPEG4VLD_CnM();
    uint32_t TransEncodeH264();
    uint32_t DecodeVP8VLD();
    // Decodes the view picture with the device's MVC context: 0, DUZ2_DECODE_INVALID
    // without a context or for a picture the device cannot take (nothing submitted), or
    // the kick-off's status.
    uint32_t DecodeMVC_CnM();

    // -------------------------------------------------------------------------------
    // Debug dumps and replay of the H.264 paths

    // The script name that labels the logs and state files (the registry text without its
    // last character; empty without one) into `name` of `capacity` bytes.
    void GetScriptName(char *name, uint32_t capacity);
    // Writes (write true) or reads `size` bytes between data and the file at *pOffset,
    // then advances *pOffset by size: 0.
    uint32_t ReadWriteBuffer(void *data, uint32_t size, OS_FILE *file, uint32_t *pOffset, bool write);
    // The same with the whole of a mapped allocation: 0.
    uint32_t ReadWriteAllocation(MM_ALLOCATION_EXC *allocation, OS_FILE *file, uint32_t *pOffset,
                                 bool write);
    // Takes the vector-cut settings file: 0 when its three settings were taken, else 1
    // with the settings cleared.
    uint32_t ReadVectorCutInfo();
    // Writes the current picture's four DDI buffers and the picture parameters as text.
    void Dump_DXVA_H264_CnM();
    // Writes the decoded picture of a linear render target as a planar YUV file: 1, or the
    // mapping's status.
    uint32_t Dump_decoded_frame_H264_CnM(const DXVA_PicParams_H264 *pPicParams, uint32_t number);

    // -------------------------------------------------------------------------------
    // H.264 on the CnM engine: the parts of the register list, each appended at `cursor`
    // from the recorded buffers, answering the address after it; `listStart` is the first
    // pair of the list, from which relocations count their dwords.

    uint32_t *SetPictureParameter_H264_CnM(uint32_t *cursor, uint32_t *listStart);
    uint32_t *SetInverseQuantMatrix_H264_CnM(uint32_t *cursor);
    // Long slice record `slice` of `sliceCount`.
    uint32_t *SetLongSliceParameter_H264_CnM(uint32_t *cursor, uint32_t *listStart, uint32_t slice,
                                             uint32_t sliceCount);
    uint32_t *SetShortSliceParameter_H264_CnM(uint32_t *cursor, uint32_t *listStart);

    // -------------------------------------------------------------------------------
    // Stereo and multiview H.264 on the CnM engine: one view picture per call, the
    // picture's register slots by its own picture index.

    uint32_t *SetPictureParameter_MVC_CnM(uint32_t *cursor, uint32_t *listStart);
    // The execute's scaling lists, flat ones without a buffer of this execute.
    uint32_t *SetInverseQuantMatrix_MVC_CnM(uint32_t *cursor);
    uint32_t *SetShortSliceParameter_MVC_CnM(uint32_t *cursor, uint32_t *listStart);
    // The four dumps below, numbered by PicNumber, which then grows: 0.
    uint32_t DumpDXVACompressBuffer_MVC_CnM();
    // The execute's buffers in files under "/root/reg" named by the number, the picture
    // parameters and the scaling lists and slice records also as text; a buffer the
    // execute lacks, or a file that cannot be opened, is skipped.
    void DumpDXVAPicParams_MVC_CnM(uint32_t number);
    void DumpDXVAQuantMatrix_MVC_CnM(uint32_t number);
    void DumpDXVASliceControl_MVC_CnM(uint32_t number);
    void DumpDXVABitstreamData_MVC_CnM(uint32_t number);

    // -------------------------------------------------------------------------------
    // H.264 on the VCP engine

    // Creates the missing VCP work allocations in their order: 0 when none was needed,
    // else the last creation's status, stopping at the first failure.
    uint32_t PrepareH264Decode();
    // Slice record s of the command block at `record`; with `last` also the fence words
    // and their patch. 0.
    uint32_t GenerateH264Command(uint32_t *record, const DXVA_PicParams_H264 *pPicParams,
                                 const DXVA_Slice_H264_Short *pSlice, uint32_t s, uint32_t last);
    uint32_t DecodeH264AR();

    // -------------------------------------------------------------------------------
    // MPEG-2 on the VCP engine

    // Creates the missing allocations of the device type (VLD, or the IDCT and motion-
    // compensation types 1 and 2) for pictures of mbCount macroblocks: the last creation's
    // status, stopping at the first failure.
    uint32_t PrepareMPEG2Decode(VPM9_DECODEDEVICETYPE_EXC type, uint32_t unused, uint32_t mbCount);
    // The 1 KB command block of slice `index` at `block`, `remaining` slices from it to the
    // last; matrices null for none. 0.
    uint32_t GenerateMPEG2Command(uint32_t *block, const DXVA_PictureParameters *pPicParams,
                                  const DXVA_QmatrixData *pMatrices, const DXVA_SliceInfo *pSlice,
                                  uint32_t sliceBytes, uint32_t index, uint32_t remaining);
    // 1 when the picture's slices do not describe it, else 0.
    static uint32_t Mpeg2BadInputCheck(const DXVA_PictureParameters *pPicParams, const DXVA_SliceInfo *pSlices,
                                       uint32_t bitstreamSize, uint32_t sliceCount, uint32_t surfaceWidth,
                                       uint32_t surfaceHeight);
    // The IDCT and motion-compensation types' picture on the VCP engine (no caller).
    uint32_t DecodeMPEG2IDCTMC();

    // -------------------------------------------------------------------------------
    // MPEG-2 and MPEG-4 Part 2 on the CnM engine. The Set* members append their register
    // pairs at `list` and return the new end; `start` is the list's first dword, from which
    // the relocated values' positions count.

    // 1 for a picture of fewer slices than macroblock rows, else 0.
    static uint32_t Mpeg2BadInputCheck_CnM(const DXVA_PictureParameters *pPicParams, uint32_t sliceCount);
    uint32_t *SetPictureParameter_MPEG2_CnM(uint32_t *list, uint32_t *start, const DXVA_PictureParameters *pPicParams);
    uint32_t *SetInverseQuantMatrix_MPEG2_CnM(uint32_t *list, const DXVA_QmatrixData *pMatrices);
    uint32_t *SetSliceParameter_MPEG2_CnM(uint32_t *list, uint32_t *start, const DXVA_PictureParameters *pPicParams,
                                          const DXVA_SliceInfo *pFirstSlice, uint32_t bitstreamSize);
    uint32_t *SetMacroblock_MPEG2_CnM(uint32_t *list, uint32_t *start);
    // The IDCT and motion-compensation types' picture on the CnM engine (no caller).
    uint32_t DecodeMPEG2IDCTMC_CnM();
    uint32_t *SetPictureParameter_MPEG4_CnM(uint32_t *list, uint32_t *start, const _DXVA_PicParams_MPEG4_CnM *pPicParams);
    uint32_t *SetSliceParameter_MPEG4_CnM(uint32_t *list, uint32_t *start, const _DXVA_PicParams_MPEG4_CnM *pPicParams);
    // The picture's DXVA buffers as files in the working directory, numbered by
    // dumpFrameCount.
    void Dump_DXVA_MPEG2_CnM();
    void Dump_DXVA_MPEG4_CnM();

    // -------------------------------------------------------------------------------
    // VC-1 and WMV9

    // Creates the missing allocations of the bitstream path (the picture's set only for
    // device type 8): the last creation's status, or that of the first that failed.
    uint32_t PrepareVC1VLDDecode();
    // The in-loop filter step over a command-word cursor: nothing to do; 0.
    uint32_t InloopFilterVC1(uint32_t *cursor);
    // The CnM lists' parts, appended at `cursor` from the recorded buffers; the address
    // after them. `listStart` is the list's first dword, from which relocations count.
    uint32_t *SetPictureParameter_WMV9VC1_CnM(uint32_t *cursor, uint32_t *listStart);
    uint32_t *SetSliceParameter_WMV9VC1_CnM(uint32_t *cursor, uint32_t *listStart);
    // Null when the macroblock data cannot be written into the context's allocations.
    uint32_t *SetMacroblock_WMV9VC1_CnM(uint32_t *cursor, uint32_t *listStart);
    // The residual path's per-macroblock buffers and the two macroblock allocations: 0, or
    // 0x80000002 when the allocations cannot be mapped.
    uint32_t ParseMBInfo_wmv9vc1_CnM();
    // The neighbour records and the plane groups of a cols x rows grid into the context's
    // allocations; `advanced` and `pictureType` are not used. 0, or 0x80000002 when the
    // allocations cannot be mapped.
    uint32_t MakeOvlDeBlockPeriSet(uint32_t cols, uint32_t rows, uint32_t advanced, uint32_t pictureType,
                                   const uint8_t *flags, const uint8_t *overlapCodes, const uint8_t *edgeBytes,
                                   uint32_t fieldMode);
    static uint8_t DeBlockEdgeConversion(uint8_t edge, uint32_t fieldMode);
    // The picture's DXVA buffers as files in the working directory, numbered by
    // dumpFrameCount.
    void Dump_DXVA_WMV9VC1_CnM();
    // The intensity-compensation pairs of the picture at *pCursor, which advances; the
    // dwords written are added to *pCount. 0.
    uint32_t vc1_SetICReg0XC74(uint32_t **pCursor, uint32_t *pCount);
    // The VCP picture registers of the IDCT path at *pCursor (patches on vc1IdctCommands,
    // offsets from `blockStart`), the dwords counted in *pCount; *pControl the block's
    // control word. 0.
    uint32_t vc1_SetPicParametersReg(uint32_t **pCursor, uint32_t *pCount, const uint32_t *blockStart,
                                     uint32_t *pControl);

    // The IDCT and motion-compensation paths of the VC-1 and WMV9 device types (4 to 8),
    // which nothing routes a picture to, on this execute's picture parameters, macroblock,
    // residual and deblocking buffers.
    //
    // The VCP path's allocation set for the device's picture size (e2MbData, e2Deblock,
    // e2RowA to e2RowD), a set made before released first: 0; 1, with none kept, when one
    // cannot be made or the device has no patch manager.
    uint32_t CreateWMV9VC1Context_D2ODI();
    // Releases every member of the set that holds an allocation.
    void DestroyWMV9VC1Context_D2ODI();
    // The picture as one 512-byte register-list block on the VCP engine: 0 (also for a
    // picture the vector cut skips); DUZ2_DECODE_INVALID, nothing submitted, for another
    // device type, a device without patch manager or allocation set, a picture index
    // beyond the target or the 32 the intensity records keep, or buffers the set cannot
    // hold; DUZ2_DECODE_OUT_OF_MEMORY without host memory; else the failing allocation's,
    // copy's or kick-off's status.
    uint32_t DecodeWMV9AndVC1IDCTMC();
    // Creates the 3D-engine path's missing allocations for the picture's macroblocks: the
    // last creation's status, stopping at the first failure.
    uint32_t PrepareVC1Decode();
    // The picture on the 3D engine: its programs, macroblock records and constant block,
    // then the IDCT and motion-compensation pass over the macroblock grid and the
    // deblocking pass: 0; DUZ2_DECODE_INVALID, nothing submitted, as above or for a picture
    // larger than the allocations made for the first; else the failing step's status.
    uint32_t DecodeVC1IDCTMC();

    // -------------------------------------------------------------------------------
    // MPEG-4 Part 2 on the VCP engine

    // Creates the missing VLD allocations and, with the first, the VLC tables chosen by the
    // picture's reversible_vlc: the last creation's status, stopping at the first failure;
    // DUZ2_DECODE_OUT_OF_MEMORY without host memory for the tables.
    uint32_t PrepareMPEG4VLDDecode();
    // The same for the IDCT path's allocations.
    uint32_t PrepareMPEG4Decode();
    // The IDCT type's picture on the 3D engine (no caller).
    uint32_t DecodeMPEG4IDCTMC();

    // -------------------------------------------------------------------------------
    // VP8 on the VCP engine

    // Creates the missing VP8 allocations in their order and gives them their first
    // contents: the last creation's status, stopping at the first failure (a failed
    // creation's status, or DUZ2_DECODE_OUT_OF_MEMORY for a mapping that fails).
    uint32_t PrepareVP8Decode();

    // -------------------------------------------------------------------------------
    // AVS on the VCP and CnM engines

    // Creates the missing AVS VCP allocations in their order and gives them their first
    // contents: the last creation's status, stopping at the first failure.
    uint32_t PrepareAVSVLDDecode();
    // The CnM list's parts from the recorded buffers, appended at `cursor`; the address
    // after them. `listStart` is the list's first dword, from which relocations count.
    uint32_t *SetPictureParameter_AVS_CnM(uint32_t *cursor, uint32_t *listStart);
    uint32_t *SetSliceParameter_AVS_CnM(uint32_t *cursor, uint32_t *listStart);
    // The picture's DXVA buffers as files in the working directory, numbered by
    // dumpFrameCount, and its picture indices as text.
    void Dump_DXVA_AVS_CnM();

    // The reference frame stores and the per-surface entries of the picture: 0.
    uint32_t H264SLCT_InitFrameStore(const DXVA_PicParams_H264 *pPicParams,
                                     _VPM9_H264SLCT_FrameStore *entries);
    // The P list and both B lists from the frame stores, with their sizes: 0.
    uint32_t H264SLCT_InitRefPicList(const DXVA_PicParams_H264 *pPicParams,
                                     const _VPM9_H264SLCT_FrameStore *entries,
                                     uint8_t lists[VPM9_H264SLCT_LISTS][VPM9_H264SLCT_LIST_ENTRIES],
                                     uint8_t sizes[VPM9_H264SLCT_LISTS]);
    // The long slice record of a short one from its slice header (the bytes after the
    // NAL header): 0; DUZ2_DECODE_OUT_OF_MEMORY without scratch memory;
    // DUZ2_DECODE_INVALID for a header that runs past the slice, more modification
    // commands than a list keeps, an active count the lists cannot hold (or a negative
    // one) or a log2_max_frame_num_minus4 above what H.264 allows.
    uint32_t H264SLCT_Short2Long(const DXVA_PicParams_H264 *pPicParams, const uint8_t *pSliceData,
                                 DXVA_Slice_H264_Long *pLong, uint8_t nalHeader,
                                 const _VPM9_H264SLCT_FrameStore *entries,
                                 const uint8_t lists[VPM9_H264SLCT_LISTS][VPM9_H264SLCT_LIST_ENTRIES],
                                 const uint8_t sizes[VPM9_H264SLCT_LISTS]);
    // Applies the modification commands (until idc 3) to `list`, which holds room for
    // numRefIdxActiveMinus1 + 2 entries; *pCount becomes numRefIdxActiveMinus1 + 1.
    void reorder_ref_pic_list(uint8_t *list, int *pCount, const DXVA_PicParams_H264 *pPicParams,
                              const _VPM9_H264SLCT_FrameStore *entries, int numRefIdxActiveMinus1,
                              const int32_t *idcs, const int32_t *absDiffs,
                              const int32_t *longTermPicNums);

    // -------------------------------------------------------------------------------
    // The H.264 encoder

    // Creates the encoder's missing allocations in their order (the output ring only
    // without a front end's output buffer): 0 when none was needed, else the last
    // creation's status, stopping at the first failure.
    uint32_t PrepareTransEncode();
    // Dwords 0-31 of the entropy-coder record of the slice [first, end) with index s, and
    // their relocations against encVleCommands: 0.
    uint32_t GenerateVLECommand(uint32_t *record, const EncodePicParams_H264 *pp, uint32_t first,
                                uint32_t end, uint32_t s);

    // -------------------------------------------------------------------------------
    // The device's record: the common fields, in order.
    VPM9_DECODEDEVICETYPE_EXC deviceType;
    uint8_t *encodeWork;  // DUZ2_ENCODE_WORK_BYTES, encoder only
    RM_RESOURCE_EXC *renderTarget;
    VPM9_STATISTICS *statsSegment;  // null: the device counts nothing
    int32_t statsShmId;
    int32_t statsSemId;
    DUZ2Server_exc *server;
    uint32_t width;   // the create record's sample size
    uint32_t height;
    uint32_t maxTargetIndex;
    uint16_t decodeFlags;  // DUZ2_DECODE_SHORT_SLICES
    DecodeBufferRecord buffers[DUZ2_DECODE_BUFFER_TYPES];
    uint32_t picParamsSeen;
    uint32_t inFrame;
    VPM9_MemMan_exc memMan;
    uint32_t dumpFrameCount;  // executes with a residual or bitstream buffer
    uint32_t copyFenceCount;  // fence type 0 of the copies
    uint32_t vcpFenceCount;   // the VCP fence count the VCP codec paths keep
    uint8_t *h264Work;        // DUZ2_H264_WORK_BYTES, H.264 VLD only
    uint8_t *h264Regions[DUZ2_H264_BANKS][DUZ2_H264_BANK_REGIONS];
    uint8_t *h264Extra[2];
    uint8_t *mpeg2Params;  // DUZ2_MPEG2_PARAMS_BYTES, MPEG-2 VLD only
    MM_ALLOCATION_EXC cnmBitstream[DUZ2_BITSTREAM_RING];
    MM_ALLOCATION_EXC vcpBitstream[DUZ2_BITSTREAM_RING];
    MM_ALLOCATION_EXC vc1Bitstream[DUZ2_BITSTREAM_RING];
    MM_ALLOCATION_EXC mpeg2Bitstream[DUZ2_BITSTREAM_RING];
    uint32_t bitstreamIndex;
    H264_CnM_Context *cnmContextH264;
    MPEG2_CnM_Context *cnmContextMpeg2;
    MPEG4_CnM_Context *cnmContextMpeg4;
    WMV9VC1_CnM_Context *cnmContextVc1;
    AVS_CnM_Context *cnmContextAvs;
    MVC_CnM_Context *cnmContextMvc;
    uint32_t cnmFenceCount;    // fence type 5 of the CnM kick-offs
    RM_RESOURCE_EXC **refSurfaces;  // DUZ2_REF_SURFACES entries, made by SetRenderTarget
    DUZ2_SURFACE_ENTRY_EXC surfaceEntries[DUZ2_SURFACE_ENTRIES];
    // The next of the decode devices the chip device made and has not destroyed.
    DUZ2DecodeDevice9_exc *nextDevice;
    RM_RESOURCE_EXC *encodeResource;  // the encoder's reconstruction
    MM_ALLOCATION_EXC codedOutput;    // the coded-output buffer of the encode picture
    uint32_t encodeOutputOffset;

    // The VCP work allocations (shared by the VCP codec paths: fenceRecord, perfCounters,
    // vcpWorkA, vcpState4800) and the H.264 ones, made on the first picture.
    MM_ALLOCATION_EXC fenceRecord;
    MM_ALLOCATION_EXC perfCounters;
    MM_ALLOCATION_EXC h264Microcode;
    MM_ALLOCATION_EXC h264MvpBuffer;
    MM_ALLOCATION_EXC h264MvpResult;
    MM_ALLOCATION_EXC h264InitRefLists;
    MM_ALLOCATION_EXC h264SliceControl;
    MM_ALLOCATION_EXC h264SliceGroupMap;
    MM_ALLOCATION_EXC h264MbProperties;
    MM_ALLOCATION_EXC h264Residual;
    MM_ALLOCATION_EXC h264CommandBuffer;
    MM_ALLOCATION_EXC vcpWorkA;
    MM_ALLOCATION_EXC vcpState4800;
    VPM9_H264_SURFACE_INFO h264SurfaceInfo[DUZ2_SURFACE_ENTRIES];

    // The MPEG-2 VCP allocations (the IDCT path's last two), made on the first picture.
    MM_ALLOCATION_EXC mpeg2SliceCommands;
    MM_ALLOCATION_EXC mpeg2PictureBlock;
    MM_ALLOCATION_EXC mpeg2Microcode;
    MM_ALLOCATION_EXC mpeg2Coefficients;
    MM_ALLOCATION_EXC mpeg2MacroblocksA;
    MM_ALLOCATION_EXC mpeg2MacroblocksB;
    MM_ALLOCATION_EXC mpeg2MacroblocksC;
    MM_ALLOCATION_EXC mpeg2IdctMacroblocks;
    MM_ALLOCATION_EXC mpeg2IdctShader;

    // The MPEG-4 VCP allocations and those of the IDCT path, made on the first picture.
    MM_ALLOCATION_EXC mpeg4Microcode;
    MM_ALLOCATION_EXC mpeg4MotionVectors;
    MM_ALLOCATION_EXC mpeg4Coefficients;
    MM_ALLOCATION_EXC mpeg4ScratchA;
    MM_ALLOCATION_EXC mpeg4SliceCommands;
    MM_ALLOCATION_EXC mpeg4VlcTables;
    MM_ALLOCATION_EXC mpeg4ScratchB;
    MM_ALLOCATION_EXC mpeg4Shader;
    MM_ALLOCATION_EXC mpeg4IdctBlocks[DUZ2_MPEG4_IDCT_BLOCKS];

    // The VP8 VCP allocations (with fenceRecord and perfCounters), made on the first frame.
    MM_ALLOCATION_EXC vp8Microcode;
    MM_ALLOCATION_EXC vp8ProbabilityState;
    MM_ALLOCATION_EXC vp8MotionVectors;
    MM_ALLOCATION_EXC vp8ProbabilityTables;
    MM_ALLOCATION_EXC vp8ParameterBlock;
    MM_ALLOCATION_EXC vp8Scratch;

    // The AVS VCP allocations (with fenceRecord, perfCounters, vcpState4800 and vcpWorkA),
    // made on the first picture, and the reference state the VCP path carries from picture
    // to picture: the distances of the newest and the second-newest reference picture,
    // whether the previous picture was an intra field and the newest reference a frame,
    // and the indices that stand in for a missing reference.
    MM_ALLOCATION_EXC avsMicrocode;
    MM_ALLOCATION_EXC avsMicrocodeDebug;
    MM_ALLOCATION_EXC avsMbInfo;
    MM_ALLOCATION_EXC avsLarge;
    MM_ALLOCATION_EXC avsSliceCommands;
    MM_ALLOCATION_EXC avsConstTables;
    MM_ALLOCATION_EXC avsVlcTable;
    MM_ALLOCATION_EXC avsRefSideInfo;
    MM_ALLOCATION_EXC avsAuxB;
    uint32_t avsRefDistance;
    uint32_t avsPrevRefDistance;
    uint32_t avsIntraField;
    uint32_t avsRefIsFrame;
    uint16_t avsLastRefIndex;
    uint16_t avsFallbackRefIndex;

    // The VC-1 VCP allocations, made on the first bitstream picture (the picture's set
    // only for device type 8), and the decoded picture index of the previous and of the
    // current picture.
    MM_ALLOCATION_EXC vc1WorkC;
    MM_ALLOCATION_EXC vc1MbInfo;
    MM_ALLOCATION_EXC vc1VlcTables;
    MM_ALLOCATION_EXC vc1MvBuffer;
    MM_ALLOCATION_EXC vc1MvScratch;
    MM_ALLOCATION_EXC vc1PictureWork;
    MM_ALLOCATION_EXC vc1CommandBuffer;
    MM_ALLOCATION_EXC vc1SwitchTable;
    MM_ALLOCATION_EXC vc1Microcode;
    MM_ALLOCATION_EXC vc1MicrocodeDebug;
    MM_ALLOCATION_EXC vc1WorkB;
    uint32_t lastFrameIdx[2];

    // The VC-1 intensity compensation of the IDCT path: the current picture's two
    // (on, LUMSCALE, LUMSHIFT) triples and, per picture index, four such sub-records; the
    // coding class, interlace bit and field parity of each picture; the command block the
    // picture registers are patched into.
    uint8_t icCurrent[2][3];
    uint8_t icRecords[DUZ2_SURFACE_ENTRIES][4][3];
    uint32_t pictureCodingClass[DUZ2_SURFACE_ENTRIES];
    uint8_t pictureInterlace[DUZ2_SURFACE_ENTRIES];
    uint8_t pictureParity[DUZ2_SURFACE_ENTRIES];
    MM_ALLOCATION_EXC vc1IdctCommands;
    // The VCP IDCT path's allocation set (CreateWMV9VC1Context_D2ODI) and its programs,
    // uploaded once when made.
    MM_ALLOCATION_EXC e2MbData;
    MM_ALLOCATION_EXC e2Deblock;
    MM_ALLOCATION_EXC e2RowA;
    MM_ALLOCATION_EXC e2RowB;
    MM_ALLOCATION_EXC e2RowC;
    MM_ALLOCATION_EXC e2RowD;
    MM_ALLOCATION_EXC vc1IdctMicrocode;
    MM_ALLOCATION_EXC vc1IdctMicrocodeDebug;
    // The 3D-engine IDCT path's allocations (with vc1WorkC, vc1PictureWork and the
    // programs in vc1Microcode and vc1MicrocodeDebug): the constant block, the passes'
    // control block, sixteen constant slots, the per-macroblock records and flags; for
    // device type 8 also the macroblock side records, four motion buffers, the slice-control
    // copy, the row records and the tail block.
    MM_ALLOCATION_EXC vc1IdctConstants;
    MM_ALLOCATION_EXC vc1IdctControl;
    MM_ALLOCATION_EXC vc1IdctSlots[DUZ2_VC1_IDCT_SLOTS];
    MM_ALLOCATION_EXC vc1IdctMacroblocks;
    MM_ALLOCATION_EXC vc1IdctBlockFlags;
    MM_ALLOCATION_EXC vc1IdctMbSide;
    MM_ALLOCATION_EXC vc1IdctMotion[DUZ2_VC1_IDCT_MOTION_BUFFERS];
    MM_ALLOCATION_EXC vc1IdctSliceControl;
    uint32_t vc1IdctSliceControlBytes;  // what the slice-control copy was made for
    MM_ALLOCATION_EXC vc1IdctRows;
    MM_ALLOCATION_EXC vc1IdctTail;

    // The reference pictures of the current H.264 picture.
    frame_store h264ShortTermStores[VPM9_H264SLCT_STORES];
    frame_store h264LongTermStores[VPM9_H264SLCT_STORES];
    uint8_t h264ShortTermCount;
    uint8_t h264LongTermCount;
    _VPM9_H264SLCT_FrameStore h264FrameStoreEntries[VPM9_H264SLCT_ENTRIES];
    storable_picture *h264WorkList0[VPM9_H264SLCT_LIST_ENTRIES];
    storable_picture *h264WorkList1[VPM9_H264SLCT_LIST_ENTRIES];
    uint8_t h264RefPicLists[VPM9_H264SLCT_LISTS][VPM9_H264SLCT_LIST_ENTRIES];
    uint8_t h264RefListSizes[VPM9_H264SLCT_LISTS];

    // The vector cut (off unless ReadVectorCutInfo took a settings file) and the cycle
    // total of the performance log.
    uint32_t vectorCutMode;
    uint32_t vectorCutCodec;
    uint32_t vectorCutFrame;
    uint64_t perfCycleTotal;
    uint32_t executeBuffers;  // bit (DDI type - 149) per buffer of the current execute

    // The H.264 encoder's state between pictures and its allocations.
    uint32_t encodeReadBack;     // 1: coded bytes of the own output ring go to encodeWork
    uint32_t encodeSourceIndex;  // source picture of the type-152 resource; output entry
    uint32_t encodeReadIndex;    // output entry read back; DUZ2_ENCODE_OUTPUTS and more: none
    uint32_t encodeWorkSize;     // coded bytes last read back
    uint32_t encodeRefValues[DUZ2_SURFACE_ENTRIES];  // dwValue60 per source surface entry
    uint32_t shaderFenceCount;
    MM_ALLOCATION_EXC encVleCommands;
    MM_ALLOCATION_EXC encOutput[DUZ2_ENCODE_OUTPUTS];
    MM_ALLOCATION_EXC encMicrocode;  // entropy coder at 0, shaders at 64 and 128 KB
    MM_ALLOCATION_EXC encCavleDebug;
    MM_ALLOCATION_EXC encMbData;
    MM_ALLOCATION_EXC encWorkB;
    MM_ALLOCATION_EXC encRowInfoA;
    MM_ALLOCATION_EXC encRowInfoB;
    MM_ALLOCATION_EXC encRefDescriptors;
    MM_ALLOCATION_EXC encSurfDescriptors;
    MM_ALLOCATION_EXC encLumaWork;
    MM_ALLOCATION_EXC encConstants[DUZ2_ENCODE_CONSTANTS];
    MM_ALLOCATION_EXC encVleWork;
    uint32_t MVD_Table[DUZ2_ENCODE_MVD_WORDS];

private:
    // Where an H.264 picture's buffers lie; the lists null without scaling lists of this
    // execute, the slice records `stride` bytes apart.
    struct H264Picture {
        const DXVA_PicParams_H264 *params;
        const DXVA_Qmatrix_H264 *lists;
        const uint8_t *slices;
        uint32_t stride;
        uint32_t count;
    };
    H264Picture LocateH264Picture() const;
    bool H264SurfaceUsable(RM_RESOURCE_EXC *resource, uint32_t index);
    // 0 when the engine's path can take the picture, else DUZ2_DECODE_INVALID.
    uint32_t CheckH264Picture(const H264Picture &picture, bool cnm);
    uint32_t CheckH264Bitstream(const H264Picture &picture, bool cnm);
    void UpdateH264Statistics(const DXVA_PicParams_H264 *pPicParams, uint32_t slices, uint32_t engine);
    void UpdateH264SurfaceInfo(const DXVA_PicParams_H264 *pPicParams, uint32_t cur);
    void BuildH264References(const DXVA_PicParams_H264 *pPicParams);
    void WriteH264RefListRecords(const DXVA_PicParams_H264 *pPicParams, uint8_t *records);
    uint32_t UploadH264SliceGroupMap(const DXVA_PicParams_H264 *pPicParams);
    void WriteH264Header(uint32_t *header, const DXVA_PicParams_H264 *pPicParams);
    uint32_t DecodeH264Picture(const H264Picture &picture, _VCP_Kickoff_Param *kickoff);
    uint32_t KickOffH264(const DXVA_PicParams_H264 *pPicParams, _VCP_Kickoff_Param *kickoff,
                         MM_ALLOCATION_EXC *bitstream);

    // The CnM path's steps.
    uint32_t H264CnMStride(const DXVA_PicParams_H264 *pPicParams) const;
    uint32_t H264CnMDataOffset() const;
    uint32_t *PutH264CnMSurface(uint32_t *cursor, const uint32_t *listStart, const DXVA_PicParams_H264 *pPicParams,
                                RM_RESOURCE_EXC *resource, uint32_t index, uint32_t writeFlag);
    uint32_t *PutH264CnMRun(uint32_t *cursor, uint32_t timeOut, bool largeSlice);
    uint32_t StoreCnMBitstream();
    uint32_t *PutCnMShortSlice(uint32_t *cursor, uint32_t *listStart, const DXVA_PicParams_H264 *pp,
                               uint32_t workBase, uint32_t instanceId);
    uint32_t *PutCnMPicture(uint32_t *cursor, const uint32_t *listStart, const DXVA_PicParams_H264 *pp,
                            uint32_t slot, MM_ALLOCATION_EXC *picture, MM_ALLOCATION_EXC *mvBuffer, uint32_t write);

    // The MVC CnM path's steps: the H.264 fields of the picture parameters (the slice-group
    // map zero), and the check of the picture's indices and bitstream.
    static DXVA_PicParams_H264 MVCH264Fields(const DXVA_PicParams_H264_MVC *pp);
    const DXVA_PicParams_H264_MVC *MVCPicture() const;
    uint32_t CheckMVCPicture(const DXVA_PicParams_H264_MVC *pp);
    uint32_t *PutMVCViewTables(uint32_t *cursor, const DXVA_PicParams_H264_MVC *pp);
    // With the CnM dump option: the decoded view picture, the list and the buffers.
    void DumpMVCPicture(const DXVA_PicParams_H264_MVC *pp, const uint32_t *list, const uint32_t *end);
    uint32_t SubmitH264CnM(const H264Picture &picture, uint32_t slice, uint32_t sliceCount, bool longSlices);

    // A work allocation of a codec path: made when absent, then given its first contents.
    struct WorkAllocation {
        MM_ALLOCATION_EXC *allocation;
        uint32_t size;
        _POOL_TYPE pool;
    };
    using AllocationFiller = uint32_t (DUZ2DecodeDevice9_exc::*)(MM_ALLOCATION_EXC *allocation);
    // Creates the missing allocations in order and fills each: the last creation's
    // status, or the first negative creation status or failed fill, where it stops.
    uint32_t CreateWorkAllocations(const WorkAllocation *table, size_t count, AllocationFiller fill);
    uint32_t FillH264Allocation(MM_ALLOCATION_EXC *allocation);

    // The encoder's steps.
    uint32_t CheckEncodePicture(const EncodePicParams_H264 &p, RM_RESOURCE_EXC *source,
                                EncodeReferences *refs);
    // The surface entry of a picture, 0 for none.
    uint32_t EncodeEntry(RM_RESOURCE_EXC *resource, uint32_t index);
    MM_ALLOCATION_EXC *EntryAllocation(uint32_t entry) const;
    // False for more distinct references than the tables hold.
    bool BuildEncodeReferences(const EncodePicParams_H264 &p, EncodeReferences *refs);
    bool StagesInPlace(const RM_RESOURCE_EXC *source) const;
    RM_RESOURCE_EXC *EncodeReconstruction(RM_RESOURCE_EXC *source) const;
    uint32_t FillEncodeAllocation(MM_ALLOCATION_EXC *allocation);
    uint32_t TakeMacroblockInput();
    // *pSlot: the reconstruction picture's record that takes the source's, or null.
    uint32_t StageEncodeSource(const EncodePicParams_H264 &p, RM_RESOURCE_EXC *source,
                               MM_ALLOCATION_EXC **pSlot);
    void WriteEncodeHeader(uint32_t *header, const EncodePicParams_H264 &p);
    void WriteQuantisationTable(uint32_t *words, const EncodePicParams_H264 &p,
                                const EncodeReferences &refs);
    uint32_t UploadEncodeConstants(const EncodePicParams_H264 &p, const EncodeReferences &refs);
    uint32_t UploadEncodeDescriptors(const EncodePicParams_H264 &p, MM_ALLOCATION_EXC *recon);
    MM_ALLOCATION_EXC *RefDescriptorPicture(const EncodePicParams_H264 &p, uint32_t m) const;
    uint32_t RunEncodeShader(const EncodePicParams_H264 &p, MM_ALLOCATION_EXC *source);
    void WriteVleReferences(uint32_t *record, const EncodePicParams_H264 &p, const EncodeReferences &refs);
    uint32_t KickOffEncodeSlice(const EncodePicParams_H264 &p, RM_RESOURCE_EXC *stagedFrom);
    void ReadBackCodedBytes();
    uint32_t EncodeSlices(const EncodePicParams_H264 &p, const EncodeReferences &refs,
                          RM_RESOURCE_EXC *stagedFrom);
    // The engine-cycle line of a VCP picture in the performance log.
    void VcpPerformanceLog();

    // The H.264 paths' debug aids.
    void PrepareFenceRecord(uint8_t *cpu, uint32_t size);
    // False when the vector cut says the picture is not decoded.
    bool H264VectorCut(const DXVA_PicParams_H264 *pPicParams);
    void SaveOrRestoreH264State(const DXVA_PicParams_H264 *pPicParams, bool save);
    OS_FILE *OpenVectorCutFile(uint32_t number, bool save);
    void ReadWriteTargetPictures(uint32_t count, OS_FILE *file, uint32_t *pOffset, bool save);
    void H264PerformanceLog(const DXVA_PicParams_H264 *pPicParams);
    // The line into the performance log, which the first picture starts anew.
    void AppendPerformanceLine(const char *line);
    uint32_t DumpH264Picture(const DXVA_PicParams_H264 *pPicParams);
    void DumpH264CnMPicture(const DXVA_PicParams_H264 *pPicParams);
    void DumpH264CommandBlock(const uint32_t *block, uint32_t bytes);
    void DumpH264CommandBuffer(const char *format);
    void DumpH264KickOff(const _VCP_Kickoff_Param *kickoff);
    uint32_t DumpAllocation(const char *format, MM_ALLOCATION_EXC *allocation, uint32_t offset,
                            uint32_t bytes);

    // The VCP paths' shared steps: a picture of a resource, a reference of the path
    // (refSurfaces entry `array`, 0xFFFF none) and its allocation; the kick-off of a
    // picture into `index` of the render target.
    bool PictureUsable(RM_RESOURCE_EXC *resource, uint32_t index) const;
    bool ReferenceUsable(uint32_t array, uint16_t index) const;
    MM_ALLOCATION_EXC *ReferenceAllocation(uint32_t array, uint16_t index) const;
    void FlagBadPicture(uint32_t index);
    uint32_t KickOffVcpPicture(_VCP_Kickoff_Param *kickoff, uint32_t index);
    // A VCP picture whose command records are built in host memory: a zero-filled
    // kick-off record and a zero-filled image of `bytes`, which the caller fills (the
    // record's entries and flags); then the image copied into `commands` and the record,
    // with the microcode, the bitstream, `commands` and the performance counters as its
    // allocations, kicked off into `index`. Both blocks are released with the submission.
    struct VcpSubmission {
        _VCP_Kickoff_Param *kickoff;
        uint32_t *image;
        uint32_t bytes;
    };
    // False, nothing held, when either block cannot be had.
    bool OpenVcpSubmission(uint32_t bytes, VcpSubmission *submission);
    uint32_t CloseVcpSubmission(const VcpSubmission &submission, MM_ALLOCATION_EXC *microcode,
                                MM_ALLOCATION_EXC *bitstream, MM_ALLOCATION_EXC *commands, uint32_t index);
    // The statistics of a decoded MPEG picture in the shared segment.
    void RecordMpegStatistics(uint32_t slices, uint32_t bytes, uint32_t structure, uint32_t wMB, uint32_t hMB,
                              uint32_t codec, uint32_t engine);

    // The MPEG-2 VCP path's steps.
    struct Mpeg2Picture {
        DXVA_PictureParameters *params;
        const DXVA_QmatrixData *matrices;  // null without a buffer of this execute
        DXVA_SliceInfo *slices;
        uint32_t count;
    };
    // The picture's bytes: `available` of them from data + skip are real, the engine reads
    // `size` (zeros behind the real ones).
    struct Mpeg2Bitstream {
        uint8_t *data;
        uint32_t available;
        uint32_t skip;
        uint32_t size;
        bool mapped;  // data is the ring entry's mapping
    };
    Mpeg2Picture LocateMPEG2Picture();
    uint32_t CheckMPEG2Picture(const Mpeg2Picture &picture) const;
    bool MapMPEG2Bitstream(Mpeg2Bitstream *b);
    bool TrimMPEG2Bitstream(Mpeg2Picture &picture, Mpeg2Bitstream *b);
    uint32_t StoreMPEG2Bitstream(const Mpeg2Bitstream &b);
    void ReleaseMPEG2Bitstream(const Mpeg2Bitstream &b);
    uint32_t SubmitMPEG2Picture(const Mpeg2Picture &picture, uint32_t bitstreamSize);
    void WriteMPEG2ParameterBlock(uint32_t *w, const Mpeg2Picture &picture, uint32_t bitstreamSize);
    uint32_t KickOffMPEG2(uint32_t index, MM_ALLOCATION_EXC *data, uint32_t bytes, uint32_t entries);

    // The CnM MPEG paths' steps.
    uint32_t CnMPitch(uint32_t wMB) const;
    uint32_t CnMSurfaceEntry(RM_RESOURCE_EXC *resource, uint32_t index);
    uint32_t *PutSurfaceTriple_CnM(uint32_t *list, const uint32_t *start, uint32_t base, uint32_t entry,
                                   MM_ALLOCATION_EXC *picture, uint32_t v, uint32_t write);
    uint32_t *PutCnMWork(uint32_t *list, uint32_t workBase, uint32_t instanceId, uint32_t codec);
    uint32_t KickOffCnMPicture(_CNM_Kickoff_Param *kickoff, const uint32_t *end, uint32_t index);
    uint32_t CnMDumpSize(uint32_t wMB, uint32_t hMB) const;
    // The execute's buffer of the type as a file named by the format and dumpFrameCount.
    void DumpBufferFile(const char *format, uint32_t type);
    uint32_t CheckMPEG2Picture_CnM(const Mpeg2Picture &picture);
    uint32_t CheckMPEG4Picture_CnM(const _DXVA_PicParams_MPEG4_CnM *pp);

    // The VC-1 paths' steps: the picture's buffers (slices null without any), its grid.
    struct Vc1Picture {
        DXVA_PictureParameters *params;
        const DXVA_SliceInfo *slices;
        uint32_t count;
    };
    Vc1Picture LocateVC1Picture() const;
    uint32_t CheckVC1Picture(const Vc1Picture &picture) const;
    bool Vc1AllocationsPresent() const;
    uint32_t FillVC1Allocation(MM_ALLOCATION_EXC *allocation);
    uint32_t UploadVC1Picture(const Vc1Picture &picture);
    uint32_t CopyVC1Bitstream(const Vc1Picture &picture, MM_ALLOCATION_EXC *entry);
    // *pDecode false when the vector cut says the picture is not decoded: 0, or
    // DUZ2_DECODE_INVALID for a state the render target cannot hold.
    uint32_t VC1VectorCut(bool *pDecode);
    void SaveOrRestoreVC1State(bool save);
    // The vector cut of a codec whose state holds the render target's first `pictures`:
    // *pDecode false when the picture is not decoded; 0, or DUZ2_DECODE_INVALID for a
    // state the render target cannot hold. `transfer` writes (true) or reads the state.
    using StateTransfer = void (DUZ2DecodeDevice9_exc::*)(bool save);
    uint32_t CodecVectorCut(uint32_t codec, uint32_t pictures, StateTransfer transfer, bool *pDecode);
    // The vector-cut state of the VC-1 VCP paths: the render target's first pictures and
    // four bytes of each one's record, and for the bitstream path its motion buffer and
    // picture work area.
    void ReadWriteVC1State(bool save, bool bitstreamPath);
    uint32_t VC1IdctVectorCut(bool *pDecode);
    void SaveOrRestoreVC1IdctState(bool save);
    void WriteVC1Header(uint32_t *w, const DXVA_PictureParameters *pp);
    void WriteVC1FirstPass(uint32_t *w, const Vc1Picture &picture, uint32_t i);
    void WriteVC1SecondPass(uint32_t *w, const Vc1Picture &picture, uint32_t k);
    uint32_t SubmitVC1Picture(const Vc1Picture &picture);
    // The statistics of a decoded VC-1 picture, its size in pixels.
    void RecordVC1Statistics(const DXVA_PictureParameters *pp, uint32_t slices, uint32_t bytes, uint32_t width,
                             uint32_t height, uint32_t engine, uint32_t mode);
    // The IDCT paths' steps: the checks of either engine (0 or DUZ2_DECODE_INVALID), the
    // picture's size in pixels and its macroblock grid.
    uint32_t CheckVC1IdctPicture(const DXVA_PictureParameters *pp) const;
    uint32_t CheckVC1IdctBuffers(uint64_t mbBytes, uint64_t deblockingBytes) const;
    void RecordVC1IdctPicture(const DXVA_PictureParameters *pp);
    uint32_t FillVC1IdctAllocation(MM_ALLOCATION_EXC *allocation);
    uint32_t CopyVC1IdctBuffers();
    void PutVC1IdctWords(uint32_t *w, const uint32_t *blockStart, const DXVA_PictureParameters *pp,
                         uint32_t control);
    uint32_t SubmitVC1IdctPicture(const DXVA_PictureParameters *pp);
    uint32_t UploadVC1IdctPrograms(const DXVA_PictureParameters *pp);
    uint32_t ExpandVC1Macroblocks(const DXVA_PictureParameters *pp, uint32_t mbs);
    uint32_t FillVC1IdctConstants(const DXVA_PictureParameters *pp);
    uint32_t RunVC1IdctPasses(const DXVA_PictureParameters *pp);
    uint32_t CheckVC1Picture_CnM(const Vc1Picture &picture, bool residual);
    uint32_t SubmitVC1Picture_CnM(const DXVA_PictureParameters *pp, bool residual);
    void DumpVC1Picture_CnM(const DXVA_PictureParameters *pp);

    // The MPEG-4 VCP path's steps.
    struct Mpeg4Picture {
        const _DXVA_PicParams_MPEG4_CnM *params;
        const uint8_t *matrices;  // null without a buffer of this execute
        const _DXVA_SliceInfo_MPEG4 *slices;
        uint32_t count;
    };
    Mpeg4Picture LocateMPEG4Picture() const;
    uint32_t CheckMPEG4Picture(const Mpeg4Picture &picture) const;
    uint32_t LoadMPEG4VlcTables();
    void WriteMPEG4Header(uint32_t *w, const _DXVA_PicParams_MPEG4_CnM *pp);
    void WriteMPEG4Slice(uint32_t *w, const Mpeg4Picture &picture, uint32_t i);
    uint32_t SubmitMPEG4Picture(const Mpeg4Picture &picture);

    // The VP8 VCP path's steps.
    uint32_t CheckVP8Frame(const DXVA_PicParams_VP8 *pp) const;
    // A reference of the frame: refSurfaces entry `array`, null when the entry names none.
    MM_ALLOCATION_EXC *VP8Reference(uint32_t array, uint8_t index) const;
    uint32_t FillVP8Allocation(MM_ALLOCATION_EXC *allocation);
    uint32_t LoadVP8Probabilities(const DXVA_PicParams_VP8 *pp);
    uint32_t WriteVP8ParameterBlock(const DXVA_PicParams_VP8 *pp);
    uint32_t KickOffVP8(const DXVA_PicParams_VP8 *pp);

    // The AVS paths' steps: the picture's buffers (slices null without a slice-control
    // buffer of this execute), its reference indices after the stand-ins (the forward,
    // the backward and the backward resource's picture of header dword 28).
    struct AvsPicture {
        const AVS_PicParams *params;
        const AVS_SliceControl *slices;
        uint32_t count;
    };
    struct AvsReferences {
        uint16_t forward;
        uint16_t backward;
        uint16_t bottom;
    };
    AvsPicture LocateAVSPicture() const;
    AvsReferences AVSReferenceIndices(const AVS_PicParams *pp) const;
    bool AVSReferenceUsable(uint32_t array, uint16_t index) const;
    MM_ALLOCATION_EXC *AVSReference(uint32_t array, uint16_t index) const;
    uint32_t CheckAVSPicture(const AvsPicture &picture) const;
    uint32_t FillAVSAllocation(MM_ALLOCATION_EXC *allocation);
    void SaveOrRestoreAVSState(bool save);
    uint32_t StageAVSPicture(const AVS_PicParams *pp);
    void WriteAVSHeader(uint32_t *w, const AVS_PicParams *pp);
    void WriteAVSSlice(uint32_t *w, const AvsPicture &picture, uint32_t i);
    void WriteAVSReferences(uint32_t *w, const AVS_PicParams *pp, const AVS_SliceControl &s) const;
    void WriteAVSFence(uint32_t *w, uint32_t record);
    uint32_t SubmitAVSPicture(const AvsPicture &picture);
    void UpdateAVSReferenceState(const AVS_PicParams *pp);
    RM_RESOURCE_EXC *AVSReferenceResource_CnM(uint32_t array, uint16_t index) const;
    uint32_t CheckAVSPicture_CnM(const AVS_PicParams *pp);

    // Where the current bitstream-ring entry of the device lies, with the size and pool
    // its entries are made with; a null ring for a type without one.
    struct BitstreamRing {
        MM_ALLOCATION_EXC *ring;
        uint32_t size;
        _POOL_TYPE pool;
    };

    bool CnMEngine() const;
    bool Tracing() const;
    // The trace log: started anew by the creation, one appended line per call after it.
    void TraceStart(const char *line);
    void Trace(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void TraceCreated();

    uint32_t AllocateWorkBlocks(const D3DDDIARG_CREATEDECODEDEVICE *pArgs);
    void SetH264Regions();
    uint32_t CreateCnMContext();
    void DestroyCnMContexts();
    void ReleaseHostBlocks();
    void DestroyAllocations();

    BitstreamRing BitstreamRingOf() const;
    uint32_t CreateBitstreamRing(uint32_t index);
    MM_ALLOCATION_EXC *LockedBitstream(const _LockBITS *pArgs) const;

    // The dispatch of DecodeExecute: the route of each decoding device type.
    struct DispatchRow {
        VPM9_DECODEDEVICETYPE_EXC first;
        VPM9_DECODEDEVICETYPE_EXC last;
        uint32_t (DUZ2DecodeDevice9_exc::*route)(uint32_t mask);
    };
    static const DispatchRow dispatchTable[];

    // DecodeExecute's steps.
    uint32_t RecordBuffers(const D3DDDIARG_DECODEEXECUTE *pArgs, uint32_t *pMask);
    uint32_t Dispatch(uint32_t mask);
    // The picture parameters of the frame when they hold `bytes`, else null.
    const uint8_t *PictureParameters(uint32_t bytes) const;
    // The record of a buffer type when this execute carried it with its memory, else null:
    // the memory an earlier execute named may be gone.
    const DecodeBufferRecord *ExecuteBuffer(uint32_t type) const;
    uint32_t RouteMPEG2(uint32_t mask);
    uint32_t RouteVC1(uint32_t mask);
    uint32_t RouteH264(uint32_t mask);
    uint32_t RouteAVS(uint32_t mask);
    uint32_t RouteMPEG4(uint32_t mask);
    uint32_t RouteEncode(uint32_t mask);
    uint32_t RouteVP8(uint32_t mask);
    uint32_t RouteMVC(uint32_t mask);
    // Copies picture `index` of the render target into the server's read-back table
    // when CPU locks are served from there.
    uint32_t ReadBackCopy(uint32_t index, const char *message);
};

// The device's memory is the chip device's: no constructor runs.
static_assert(std::is_trivially_default_constructible_v<DUZ2DecodeDevice9_exc>);
