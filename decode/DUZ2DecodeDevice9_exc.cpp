/*
 * Creates a decode device, takes its frames and compressed buffers, and hands each execute to the
 * codec of its device type. Create turns the caller's GUID into a type, which then decides the
 * work blocks, bitstream ring and route used. Per picture, SetRenderTarget supplies the target and
 * ring, DecodeExecute records the buffers in a table that outlives the call, and Dispatch picks a
 * route that reads that table. Two engines share the path: the server-wide CnM switch steers
 * creation and ring choice, while most routes go by the context this device holds. Destroy
 * releases host memory first, then video allocations, then the statistics.
 */
#include "decode/DUZ2DecodeDevice9_exc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/rm_lock_exc.h"
#include "device/DUZ2Device9_exc.h"
#include "device/blt_lock_present.h"
#include "device/dxva_guids.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_kickoff.h"
#include "device/vpm9_resource_pool.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"

// modeOf scans these rows from the top and takes the first match, so the order matters if two rows
// could match one GUID. Several GUIDs may share a type: both MPEG-4 bitstream rows give
// VPM9_DECODE_MPEG4_VLD, but the one whose last column is true is skipped while the CnM switch is
// off. The usage column goes to memMan.Create.
const VPM9_DECODER_MODE_EXC VPM9_DecoderModes[VPM9_DECODER_MODES] = {
    {&DXVADDI_ModeMPEG2_MoComp, VPM9_DECODE_MPEG2_MOCOMP, VPM9_USAGE_MPEG2, false},
    {&DXVADDI_ModeMPEG2_IDCT, VPM9_DECODE_MPEG2_IDCT, VPM9_USAGE_MPEG2, false},
    {&DXVADDI_ModeMPEG2_VLD, VPM9_DECODE_MPEG2_VLD, VPM9_USAGE_MPEG2, false},
    {&DXVADDI_ModeWMV9_B, VPM9_DECODE_WMV9_MOCOMP, VPM9_USAGE_WMV9, false},
    {&DXVADDI_ModeWMV9_C, VPM9_DECODE_WMV9_IDCT, VPM9_USAGE_WMV9, false},
    {&DXVADDI_ModeVC1_B, VPM9_DECODE_VC1_MOCOMP, VPM9_USAGE_WMV9, false},
    {&DXVADDI_ModeVC1_C, VPM9_DECODE_VC1_IDCT, VPM9_USAGE_WMV9, false},
    {&DXVADDI_ModeVC1_D, VPM9_DECODE_VC1_VLD, VPM9_USAGE_VC1_VLD, false},
    {&DXVADDI_ModeH264_A, VPM9_DECODE_H264_MOCOMP_NOFGT, VPM9_USAGE_H264, false},
    {&DXVADDI_ModeH264_B, VPM9_DECODE_H264_MOCOMP_FGT, VPM9_USAGE_H264, false},
    {&DXVADDI_ModeH264_C, VPM9_DECODE_H264_IDCT_NOFGT, VPM9_USAGE_H264, false},
    {&DXVADDI_ModeH264_D, VPM9_DECODE_H264_IDCT_FGT, VPM9_USAGE_H264, false},
    {&DXVADDI_ModeH264_E, VPM9_DECODE_H264_VLD_NOFGT, VPM9_USAGE_H264, false},
    {&DXVADDI_ModeH264_F, VPM9_DECODE_H264_VLD_FGT, VPM9_USAGE_H264, false},
    {&KQ_ModeAVS_MoComp, VPM9_DECODE_AVS_MC, VPM9_USAGE_AVS, false},
    {&KQ_ModeAVS_IDCT, VPM9_DECODE_AVS_IDCT, VPM9_USAGE_AVS, false},
    {&KQ_ModeAVS_VLD, VPM9_DECODE_AVS_VLD, VPM9_USAGE_AVS, false},
    {&KQ_ModeVP8_MoComp, VPM9_DECODE_VP8_MC, VPM9_USAGE_VP8, false},
    {&KQ_ModeVP8_IDCT, VPM9_DECODE_VP8_IDCT, VPM9_USAGE_VP8, false},
    {&KQ_ModeVP8_VLD, VPM9_DECODE_VP8_VLD, VPM9_USAGE_VP8, false},
    {&QIL_CnMMPEG4, VPM9_DECODE_MPEG4_VLD, VPM9_USAGE_MPEG4, true},
    {&QIL_ModeMPEG4_IDCT, VPM9_DECODE_MPEG4_IDCT, VPM9_USAGE_MPEG4, false},
    {&QIL_ModeMPEG4_VLD, VPM9_DECODE_MPEG4_VLD, VPM9_USAGE_MPEG4, false},
    {&KQ_Encode_H264, VPM9_DECODE_ENCODE_H264, VPM9_USAGE_ENCODE, false},
    {&DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, VPM9_DECODE_MVC_STEREO_PROGRESSIVE,
     VPM9_USAGE_MVC, false},
    {&DXVA_ModeH264_VLD_Stereo_NoFGT, VPM9_DECODE_MVC_STEREO, VPM9_USAGE_MVC, false},
    {&DXVA_ModeH264_VLD_Multiview_NoFGT, VPM9_DECODE_MVC_MULTIVIEW, VPM9_USAGE_MVC, false},
    {&GUID_MSVPDevice, VPM9_DECODE_VIDEO_PROCESSOR, VPM9_USAGE_MPEG2, false},
};

namespace {

// The patch manager's auxiliary value: 4 on the CnM engine, 2 for H.264 on the VCP.
constexpr uint32_t kAuxCnM = 4;
constexpr uint32_t kAuxH264 = 2;
constexpr uint32_t kAuxOther = 4;

// The hyper-decode request of a creation (a question) and of a destruction.
constexpr uint32_t kDecoderGone = 1;

// These are sizes of one ring entry, not of a whole ring: CreateBitstreamRing allocates every
// entry with the full amount, 2 MiB for MPEG-2 and the VCP and 4 MiB for VC-1.
constexpr uint32_t kMpeg2RingBytes = 0x200000;
constexpr uint32_t kVc1RingBytes = 0x400000;
constexpr uint32_t kVcpRingBytes = 0x200000;
// Bytes of a trace line.
constexpr size_t kTraceLine = 256;

// Rounds up to a multiple of 16: 1080 becomes 1095 and, with the low four bits cleared, 1088; 1088
// stays 1088. Values above 0xFFFFFFF0 would wrap to a small number.
constexpr uint32_t align16(uint32_t value)
{
    return (value + 15) & ~15u;
}

// A null or unmatched GUID is no error here: it yields VPM9_DECODE_UNKNOWN with the MPEG-2 usage,
// so Create still succeeds and Dispatch is what refuses to decode.
VPM9_DECODER_MODE_EXC modeOf(const KQG_GUID *guid, bool cnm)
{
    if (guid) {
        for (const VPM9_DECODER_MODE_EXC &mode : VPM9_DecoderModes)
            if ((cnm || !mode.onlyWithCnM) && memcmp(mode.guid, guid, sizeof(KQG_GUID)) == 0)
                return mode;
    }
    return {nullptr, VPM9_DECODE_UNKNOWN, VPM9_USAGE_MPEG2, false};
}

// The creation trace's name line of a type; null for types without one.
const char *typeName(VPM9_DECODEDEVICETYPE_EXC type, bool shortSlices)
{
    // The slice format only changes the text of the two H.264 bitstream types. The strings carry
    // their own line ends, and TraceCreated passes them through "%s" so that they are never read
    // as a format.
    switch (type) {
    case VPM9_DECODE_MPEG2_MOCOMP: return "DXVADDI_ModeMPEG2_MOCOMP \r\n";
    case VPM9_DECODE_MPEG2_IDCT: return "DXVADDI_ModeMPEG2_IDCT \r\n";
    case VPM9_DECODE_MPEG2_VLD: return "DXVADDI_ModeMPEG2_VLD \r\n";
    case VPM9_DECODE_WMV9_MOCOMP: return "DXVADDI_ModeWMV9_MoComp \r\n";
    case VPM9_DECODE_WMV9_IDCT: return "DXVADDI_ModeWMV9_IDCT \r\n";
    case VPM9_DECODE_VC1_MOCOMP: return "DXVADDI_ModeVC1_MoComp \r\n";
    case VPM9_DECODE_VC1_IDCT: return "DXVADDI_ModeVC1_IDCT \r\n";
    case VPM9_DECODE_VC1_VLD: return "DXVADDI_ModeVC1_VLD \r\n";
    case VPM9_DECODE_H264_MOCOMP_NOFGT: return "DXVADDI_ModeH264_MoComp_NoFGT \r\n";
    case VPM9_DECODE_H264_MOCOMP_FGT: return "DXVADDI_ModeH264_MoComp_FGT \r\n";
    case VPM9_DECODE_H264_IDCT_NOFGT: return "DXVADDI_ModeH264_IDCT_NoFGT \r\n";
    case VPM9_DECODE_H264_IDCT_FGT: return "DXVADDI_ModeH264_IDCT_FGT \r\n";
    case VPM9_DECODE_H264_VLD_NOFGT:
        return shortSlices ? "DXVADDI_ModeH264_VLD_NoFGT(DXVA_Slice_H264_Short) \r\n"
                           : "DXVADDI_ModeH264_VLD_NoFGT(DXVA_Slice_H264_Long) \r\n";
    case VPM9_DECODE_H264_VLD_FGT:
        return shortSlices ? "DXVADDI_ModeH264_VLD_FGT (DXVA_Slice_H264_Short) \r\n"
                           : "DXVADDI_ModeH264_VLD_FGT (DXVA_Slice_H264_Long) \r\n";
    case VPM9_DECODE_H264QIL_MC: return "DECODE_H264QIL_MC \r\n";
    case VPM9_DECODE_H264QIL_IDCT: return "DECODE_H264QIL_IDCT \r\n";
    case VPM9_DECODE_H264QIL_VLD: return "DECODE_H264QIL_VLD \r\n";
    case VPM9_DECODE_AVS_MC: return "DECODE_AVSKQ_MC \r\n";
    case VPM9_DECODE_AVS_IDCT: return "DECODE_AVSKQ_IDCT \r\n";
    case VPM9_DECODE_AVS_VLD: return "DECODE_AVSKQ_VLD \r\n";
    case VPM9_DECODE_ENCODE_H264: return "VPM9_ENCODE_H264 \r\n";
    case VPM9_DECODE_VP8_MC: return "DECODE_VP8KQ_MC \r\n";
    case VPM9_DECODE_VP8_IDCT: return "DECODE_VP8KQ_IDCT \r\n";
    case VPM9_DECODE_VP8_VLD: return "DECODE_VP8KQ_VLD \r\n";
    case VPM9_DECODE_MVC_STEREO_PROGRESSIVE:
    case VPM9_DECODE_MVC_STEREO:
    case VPM9_DECODE_MVC_MULTIVIEW: return "DECODE_H264_MVC \r\n";
    default: return nullptr;
    }
}

// The create operation of a type's CnM context family; null for a type without one.
using CnMCreate = uint32_t (DUZ2DecodeDevice9_exc::*)();

// Returns a pointer to member, which CreateCnMContext calls on the device. Types that fall to the
// default get no context, and CreateCnMContext counts that as success, so a new CnM codec has to
// be added here to get its context.
CnMCreate cnmCreateOf(VPM9_DECODEDEVICETYPE_EXC type)
{
    using D = DUZ2DecodeDevice9_exc;
    switch (type) {
    case VPM9_DECODE_MPEG2_MOCOMP:
    case VPM9_DECODE_MPEG2_IDCT:
    case VPM9_DECODE_MPEG2_VLD: return &D::CreateMPEG2Context_CnM;
    case VPM9_DECODE_WMV9_IDCT:
    case VPM9_DECODE_VC1_IDCT:
    case VPM9_DECODE_VC1_VLD: return &D::CreateWMV9VC1Context_CnM;
    case VPM9_DECODE_H264_VLD_NOFGT:
    case VPM9_DECODE_H264_VLD_FGT: return &D::CreateH264Context_CnM;
    case VPM9_DECODE_AVS_VLD: return &D::CreateAVSContext_CnM;
    case VPM9_DECODE_MPEG4_VLD: return &D::CreateMPEG4Context_CnM;
    case VPM9_DECODE_MVC_STEREO_PROGRESSIVE:
    case VPM9_DECODE_MVC_STEREO:
    case VPM9_DECODE_MVC_MULTIVIEW: return &D::CreateMVCContext_CnM;
    default: return nullptr;
    }
}

bool isH264Vld(VPM9_DECODEDEVICETYPE_EXC type)
{
    return type == VPM9_DECODE_H264_VLD_NOFGT || type == VPM9_DECODE_H264_VLD_FGT;
}

// The WMV9 and VC-1 types below the bitstream type get no patch manager lists on the
// VCP engine.
bool isVc1Residual(VPM9_DECODEDEVICETYPE_EXC type)
{
    // The range test rests on the order of the enumeration: a type inserted between the WMV9 and
    // VC-1 ones would be caught by it too.
    return type >= VPM9_DECODE_WMV9_MOCOMP && type <= VPM9_DECODE_VC1_IDCT;
}

// Takes the pointer by reference and clears it, so ReleaseHostBlocks can run after a partly failed
// creation, or twice, without freeing a block again.
void freeBlock(uint8_t *&block)
{
    if (block)
        osFreeMem(block);
    block = nullptr;
}

// Folds the allocator's status into the pointer: a null result is the only sign of failure, and
// each caller turns it into DUZ2_DECODE_OUT_OF_MEMORY.
uint8_t *allocateBlock(uint32_t bytes, unsigned tag)
{
    void *memory = nullptr;
    return osAllocMem(bytes, tag, &memory) == OS_MEM_OK ? static_cast<uint8_t *>(memory) : nullptr;
}

// One-way notice: whatever the kernel writes into the record or returns is dropped. Create does
// not use this helper because it needs the answer.
void tellKernel(DUZ2Server_exc *server, uint32_t request)
{
    __SvcsetHyperDecodeInfoRec info{request, 0, 0, 0};
    svcSetHyperDecode(server->pService, &info);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The trace log

bool DUZ2DecodeDevice9_exc::CnMEngine() const
{
    // Reads the server's option each time instead of a copy kept in the device, so the answer can
    // change during a device's life when another Create stores the kernel's choice. Code that must
    // know what this device was built with tests its cnmContext members.
    return server->options.KQGDW_Use_CnM_video_engine != 0;
}

bool DUZ2DecodeDevice9_exc::Tracing() const
{
    return server->options.KQGDW_VIDEO_DXVATrace != 0;
}

// Opens the log with OS_FILE_WRITE_AT, where the other trace lines append. The file is opened and
// closed for each line, so no handle is kept in the device.
void DUZ2DecodeDevice9_exc::TraceStart(const char *line)
{
    if (!Tracing())
        return;
    if (OS_FILE *log = osOpenFile(DUZ2_DECODE_TRACE_LOG, OS_FILE_WRITE_AT, 0)) {
        osWriteFile(log, 0, 0, line);
        osCloseFile(log);
    }
}

// The line size is capped at the 256-byte local buffer, so a caller passing 1024 still gets at
// most 255 characters and the terminator; longer text is cut. The caller keeps ownership of args
// and must call va_end itself, also when tracing is off and args is never read.
void vpmiTraceV(DUZ2Server_exc *pServer, size_t lineSize, const char *format, va_list args)
{
    if (pServer->options.KQGDW_VIDEO_DXVATrace == 0)
        return;
    char line[kTraceLine];
    vsnprintf(line, std::min(lineSize, sizeof line), format, args);
    if (OS_FILE *log = osOpenFile(DUZ2_DECODE_TRACE_LOG, OS_FILE_APPEND, 0)) {
        osWriteFile(log, 0, 0, line);
        osCloseFile(log);
    }
}

void DUZ2DecodeDevice9_exc::Trace(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vpmiTraceV(server, kTraceLine, format, args);
    va_end(args);
}

void DUZ2DecodeDevice9_exc::TraceCreated()
{
    Trace("****** DecodeDevice::Created successfully ****** \r\n");
    // Relies on AllocateWorkBlocks having set the short-slice flag already, so it may only run at
    // the end of creation. Types without a name, such as MPEG-4, leave just the success line.
    if (const char *name = typeName(deviceType, decodeFlags & DUZ2_DECODE_SHORT_SLICES))
        Trace("%s", name);
}

// ---------------------------------------------------------------------------------------
// Creation and destruction

uint32_t DUZ2DecodeDevice9_exc::Create(DUZ2Device9_exc *pChipDevice,
                                       D3DDDIARG_CREATEDECODEDEVICE *pArgs)
{
    // Clears the whole object, the patch manager included, so it has to come before any field is
    // set. Anything the object still owned would be lost without being released; Create is meant
    // for fresh storage or a destroyed device.
    memset(static_cast<void *>(this), 0, sizeof(*this));
    server = pChipDevice->server;
    width = pArgs->VideoDesc.SampleWidth;
    height = pArgs->VideoDesc.SampleHeight;
    // Zero is not the empty value for these two ids, so they are set by hand after the clearing.
    // They keep -1 on every path that returns before vpmi9_JoinStatistics.
    statsShmId = statsSemId = -1;
    // A copy made for an earlier decoder's pictures does not serve this one's.
    server->readBackCopy = 0;

    // The kernel may say which engine decodes; the chip device's record follows it.
    __SvcsetHyperDecodeInfoRec hyper{0, 0, 0, 0};
    // The record is both question and answer: a non-zero status0 means the kernel has decided, and
    // status1 is then the new switch value. With status0 at zero the configured option stands.
    // This must precede modeOf and all CnMEngine tests below, because the type found and the
    // blocks allocated depend on the switch.
    svcSetHyperDecode(server->pService, &hyper);
    if (hyper.status0) {
        server->options.KQGDW_Use_CnM_video_engine = hyper.status1;
        pChipDevice->pciConfig->chipId = server->pHWInfo->chipId;
        pChipDevice->pciConfig->useCnMVideo = hyper.status1;
    }
    TraceStart("****** DecodeDevice::Creating ****** \r\n");

    const VPM9_DECODER_MODE_EXC mode = modeOf(pArgs->pGuid, CnMEngine());
    deviceType = mode.type;
    // A video processor device gets a handle and nothing else: no work blocks, patch manager
    // lists, context or statistics. Its members stay zero, so Destroy has to cope with that state,
    // and an execute on it ends in DUZ2_DECODE_INVALID from Dispatch.
    if (deviceType == VPM9_DECODE_VIDEO_PROCESSOR) {
        pArgs->hDecode = this;
        return 0;
    }
    // On failure the common release runs although memMan was only zeroed and not yet created, so
    // memMan.Destroy must accept that. hDecode is not written on this path.
    uint32_t status = AllocateWorkBlocks(pArgs);
    if (status != 0) {
        ReleaseHostBlocks();
        return status;
    }
    // Only the two H.264 bitstream types get 2, and only with the CnM switch off. H.264 IDCT on
    // the VCP, for example, falls through to kAuxOther.
    const uint32_t aux = CnMEngine() ? kAuxCnM : isH264Vld(deviceType) ? kAuxH264 : kAuxOther;
    // The left operand decides whether memMan.Create runs at all: for the WMV9 and VC-1 residual
    // types on the VCP it is false, the call is skipped and creation goes on without lists.
    if (!(isVc1Residual(deviceType) && !CnMEngine()) &&
        memMan.Create(server, mode.usage, width, height, aux) != 0) {
        OS_PRINT(DUZ2_DECODE_ERROR_LEVEL, "DUZ2DecodeDevice9_exc::Create: FAILED!!!\r\n");
        ReleaseHostBlocks();
        return DUZ2_DECODE_OUT_OF_MEMORY;
    }
    // The handle is published before the CnM context is made, so the failure branch below has to
    // take it back; otherwise the caller would hold a device whose blocks are gone.
    pArgs->hDecode = this;
    if (CnMEngine()) {
        // The context's own error code is not passed on: any non-zero result is reported as out of
        // memory.
        if (CreateCnMContext() != 0) {
            OS_PRINT(DUZ2_DECODE_ERROR_LEVEL, "DUZ2DecodeDevice9_exc::Create: FAILED!!!\r\n");
            pArgs->hDecode = nullptr;
            ReleaseHostBlocks();
            return DUZ2_DECODE_OUT_OF_MEMORY;
        }
    }
    // VP8 always decodes on the VCP engine.
    if (!CnMEngine() || deviceType == VPM9_DECODE_VP8_VLD)
        vpmi9_InitialVCP(server);
    TraceCreated();
    // Joined last, after every step that can fail, because the failure paths only call
    // ReleaseHostBlocks, which does not leave the statistics.
    vpmi9_JoinStatistics(&statsSemId, &statsShmId, &statsSegment);
    return 0;
}

// Allocates the host memory a type needs up front; types outside the three branches need none and
// succeed. Nothing is cleaned up here on failure, since Create calls ReleaseHostBlocks for any
// non-zero status.
uint32_t DUZ2DecodeDevice9_exc::AllocateWorkBlocks(const D3DDDIARG_CREATEDECODEDEVICE *pArgs)
{
    if (deviceType == VPM9_DECODE_ENCODE_H264) {
        encodeWork = allocateBlock(DUZ2_ENCODE_WORK_BYTES, OS_TAG_DKQ9);
        if (!encodeWork)
            return DUZ2_DECODE_OUT_OF_MEMORY;
        encodeReadBack = 1;
    } else if (isH264Vld(deviceType)) {
        const auto *config = static_cast<const DXVADDI_CONFIGPICTUREDECODE *>(pArgs->pConfig);
        // Long slices have to be asked for explicitly: a missing configuration, or any other
        // ConfigBitstreamRaw value, selects the short slice format. TraceCreated reads the flag
        // later to name the format.
        if (!config || config->ConfigBitstreamRaw != DXVADDI_BITSTREAM_RAW_LONG_SLICES)
            decodeFlags |= DUZ2_DECODE_SHORT_SLICES;
        h264Work = allocateBlock(DUZ2_H264_WORK_BYTES, OS_TAG_DKQ9);
        if (!h264Work)
            return DUZ2_DECODE_OUT_OF_MEMORY;
        SetH264Regions();
    } else if (deviceType == VPM9_DECODE_MPEG2_VLD) {
        mpeg2Params = allocateBlock(DUZ2_MPEG2_PARAMS_BYTES, OS_TAG_DKQ9);
        if (!mpeg2Params) {
            OS_PRINT(DUZ2_DECODE_ERROR_LEVEL, "MPEG2VLD: failed to allocate memory!");
            return DUZ2_DECODE_OUT_OF_MEMORY;
        }
    }
    return 0;
}

// Cuts the single h264Work block into banks and regions by address arithmetic: region r of bank 1
// starts at h264Work + DUZ2_H264_BANK_BYTES + DUZ2_H264_REGION_OFFSETS[r]. The pointers own
// nothing and are valid only as long as h264Work is, which is why ReleaseHostBlocks nulls them.
void DUZ2DecodeDevice9_exc::SetH264Regions()
{
    for (uint32_t bank = 0; bank < DUZ2_H264_BANKS; ++bank)
        for (uint32_t region = 0; region < DUZ2_H264_BANK_REGIONS; ++region)
            h264Regions[bank][region] =
                h264Work + bank * DUZ2_H264_BANK_BYTES + DUZ2_H264_REGION_OFFSETS[region];
    // The two extra pointers are offsets inside one of the regions just computed, so this loop
    // must follow the one above.
    for (uint32_t i = 0; i < 2; ++i)
        h264Extra[i] = h264Regions[DUZ2_H264_EXTRA_BANK][DUZ2_H264_EXTRA_REGION] +
                       DUZ2_H264_EXTRA_OFFSETS[i];
}

// A type without a create operation returns 0, so on the CnM engine the device then exists without
// a context and its route falls back or does nothing.
uint32_t DUZ2DecodeDevice9_exc::CreateCnMContext()
{
    const CnMCreate create = cnmCreateOf(deviceType);
    return create ? (this->*create)() : 0;
}

// Whatever context the device holds, whatever the CnM switch says now: another device's
// creation may have turned it since this one's context was made.
void DUZ2DecodeDevice9_exc::DestroyCnMContexts()
{
    // All six are called for every device, though cnmCreateOf picks only one create operation per
    // type, so each of them has to accept a context that was never made.
    DestroyMPEG2Context_CnM();
    DestroyMPEG4Context_CnM();
    DestroyWMV9VC1Context_CnM();
    DestroyAVSContext_CnM();
    DestroyH264Context_CnM();
    DestroyMVCContext_CnM();
}

// The host blocks and the patch manager's lists, and the CnM context with them.
void DUZ2DecodeDevice9_exc::ReleaseHostBlocks()
{
    // Shared by Destroy and the failure paths of Create, so every step must work on a device that
    // is only partly built. Video allocations and the reference table are not touched here;
    // Destroy handles those.
    DestroyCnMContexts();
    freeBlock(h264Work);
    freeBlock(mpeg2Params);
    memMan.Destroy();
    freeBlock(encodeWork);
    // These entries point into h264Work, which was freed above; left as they were, they would
    // dangle.
    for (auto &regions : h264Regions)
        std::fill(std::begin(regions), std::end(regions), nullptr);
    std::fill(std::begin(h264Extra), std::end(h264Extra), nullptr);
}

// Creates the allocations of a table and fills each one. It can be called repeatedly: entries that
// already have a handle are skipped, so a call after a failure resumes at the gap. Entries made
// before a failure stay and are released by DestroyAllocations. The result is the status of the
// last creation, or 0 when nothing had to be made.
uint32_t DUZ2DecodeDevice9_exc::CreateWorkAllocations(const WorkAllocation *table, size_t count,
                                                      AllocationFiller fill)
{
    uint32_t status = 0;
    for (size_t i = 0; i < count; ++i) {
        const WorkAllocation &a = table[i];
        // Skipping also means the filler does not run again, so contents written since the first
        // fill are kept.
        if (a.allocation->hAllocation)
            continue;
        // Creation fails only on a negative status, so a positive one goes on to the filler,
        // whereas any non-zero result from the filler counts as failure.
        status = memMan.CreateAllocation(a.allocation, a.size, a.pool);
        if (static_cast<int32_t>(status) < 0)
            return status;
        // An allocation without the contents it was made for is not kept.
        const uint32_t filled = (this->*fill)(a.allocation);
        // The handle is tested again because the filler gets the allocation itself and may already
        // have given it up. Dropping the entry is what makes the next call create and fill it
        // anew, since an entry with a handle would be skipped.
        if (filled != 0) {
            if (a.allocation->hAllocation)
                memMan.DestroyAllocation(a.allocation);
            return filled;
        }
    }
    return status;
}

// Every allocation the device made (the codecs add theirs here).
void DUZ2DecodeDevice9_exc::DestroyAllocations()
{
    // Each allocation is tested for a handle first, because a device makes only those its codec
    // needs. A new allocation member has to be added to one of the three lists below, or it
    // outlives the device. Destroy runs this after memMan.Destroy, so memMan.DestroyAllocation has
    // to work without the lists.
    for (MM_ALLOCATION_EXC *ring : {cnmBitstream, vcpBitstream, vc1Bitstream, mpeg2Bitstream})
        for (uint32_t i = 0; i < DUZ2_BITSTREAM_RING; ++i)
            if (ring[i].hAllocation)
                memMan.DestroyAllocation(&ring[i]);
    for (MM_ALLOCATION_EXC *work : {&fenceRecord, &perfCounters, &h264Microcode, &h264MvpBuffer,
                                    &h264MvpResult, &h264InitRefLists, &h264SliceControl,
                                    &h264SliceGroupMap, &h264MbProperties, &h264Residual,
                                    &h264CommandBuffer, &vcpWorkA, &vcpState4800, &mpeg2SliceCommands,
                                    &mpeg2PictureBlock, &mpeg2Microcode, &mpeg2Coefficients,
                                    &mpeg2MacroblocksA, &mpeg2MacroblocksB, &mpeg2MacroblocksC,
                                    &mpeg2IdctMacroblocks, &mpeg2IdctShader, &mpeg4Microcode,
                                    &mpeg4MotionVectors, &mpeg4Coefficients, &mpeg4ScratchA,
                                    &mpeg4SliceCommands, &mpeg4VlcTables, &mpeg4ScratchB, &mpeg4Shader,
                                    &vp8Microcode, &vp8ProbabilityState, &vp8MotionVectors,
                                    &vp8ProbabilityTables, &vp8ParameterBlock, &vp8Scratch,
                                    &avsMicrocode, &avsMicrocodeDebug, &avsMbInfo, &avsLarge,
                                    &avsSliceCommands, &avsConstTables, &avsVlcTable, &avsRefSideInfo,
                                    &avsAuxB,
                                    &vc1WorkC, &vc1MbInfo, &vc1VlcTables, &vc1MvBuffer, &vc1MvScratch,
                                    &vc1PictureWork, &vc1CommandBuffer, &vc1SwitchTable, &vc1Microcode,
                                    &vc1MicrocodeDebug, &vc1WorkB, &vc1IdctCommands, &vc1IdctMicrocode,
                                    &vc1IdctMicrocodeDebug, &vc1IdctConstants, &vc1IdctControl,
                                    &vc1IdctMacroblocks, &vc1IdctBlockFlags, &vc1IdctMbSide,
                                    &vc1IdctSliceControl, &vc1IdctRows, &vc1IdctTail,
                                    &encVleCommands, &encMicrocode, &encCavleDebug, &encMbData,
                                    &encWorkB, &encRowInfoA, &encRowInfoB, &encRefDescriptors,
                                    &encSurfDescriptors, &encLumaWork, &encVleWork})
        if (work->hAllocation)
            memMan.DestroyAllocation(work);
    // The members here are arrays of their own lengths; the spans carry each length along, so one
    // loop serves them all.
    for (std::span<MM_ALLOCATION_EXC> group :
         {std::span<MM_ALLOCATION_EXC>(mpeg4IdctBlocks), std::span<MM_ALLOCATION_EXC>(vc1IdctSlots),
          std::span<MM_ALLOCATION_EXC>(vc1IdctMotion), std::span<MM_ALLOCATION_EXC>(encOutput),
          std::span<MM_ALLOCATION_EXC>(encConstants)})
        for (MM_ALLOCATION_EXC &work : group)
            if (work.hAllocation)
                memMan.DestroyAllocation(&work);
    DestroyWMV9VC1Context_D2ODI();
}

uint32_t DUZ2DecodeDevice9_exc::Destroy()
{
    ReleaseHostBlocks();
    // The table only borrows the surfaces it names, so just its own memory is freed. The encoder's
    // resource belongs to the device and goes in two steps: first what it holds, then the
    // structure itself.
    if (refSurfaces) {
        if (encodeResource) {
            rmDestroyResource_exc(server, encodeResource);
            osFreeMem(encodeResource);
            encodeResource = nullptr;
        }
        osFreeMem(refSurfaces);
        refSurfaces = nullptr;
    }
    DestroyAllocations();
    tellKernel(server, kDecoderGone);
    // The engine entry has to be reset while the segment is still joined, so this comes before
    // vpmi9_LeaveStatistics.
    vpmi9_UpdateStatistics(statsSemId, statsSegment,
                           [](VPM9_STATISTICS &s) { s.engine = VPM9_STATISTICS_ENGINE_NONE; });
    vpmi9_LeaveStatistics(&statsSegment);
    Trace("****** DecodeDevice::Destroy ****** \r\n");
    return 0;
}

// ---------------------------------------------------------------------------------------
// Frames

uint32_t DUZ2DecodeDevice9_exc::BeginFrame(D3DDDIARG_DECODEBEGINFRAME *)
{
    // Clearing the flag makes every frame bring its own picture parameters: DecodeExecute refuses
    // to decode until RecordBuffers has seen them. The buffer records themselves are not cleared
    // and still describe the previous frame.
    picParamsSeen = 0;
    inFrame = 1;
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::EndFrame(D3DDDIARG_DECODEENDFRAME *)
{
    picParamsSeen = 0;
    inFrame = 0;
    return 0;
}

// Accepts every extension request without reading it, so callers see success and nothing happens.
uint32_t DUZ2DecodeDevice9_exc::DecodeExtensionExecute(const D3DDDIARG_DECODEEXTENSIONEXECUTE *)
{
    return 0;
}

// ---------------------------------------------------------------------------------------
// Render target and reference surfaces

DUZ2DecodeDevice9_exc::BitstreamRing DUZ2DecodeDevice9_exc::BitstreamRingOf() const
{
    // On the CnM engine the type plays no part and an entry is as large as the render target, 1920
    // x 1088 giving 2088960 bytes. Without a target the size is 0, so only SetRenderTarget, which
    // stores the target first, can use it to allocate; LockedBitstream needs the ring pointer
    // alone.
    if (CnMEngine()) {
        const uint32_t bytes = renderTarget ? renderTarget->width * renderTarget->height : 0;
        return {const_cast<MM_ALLOCATION_EXC *>(cnmBitstream), bytes, MM_POOL_NONLOCAL};
    }
    auto *self = const_cast<DUZ2DecodeDevice9_exc *>(this);
    switch (deviceType) {
    case VPM9_DECODE_MPEG2_VLD:
        return {self->mpeg2Bitstream, kMpeg2RingBytes, MM_POOL_LOCAL};
    case VPM9_DECODE_VC1_VLD:
        return {self->vc1Bitstream, kVc1RingBytes, MM_POOL_NONLOCAL};
    case VPM9_DECODE_H264_VLD_NOFGT:
    case VPM9_DECODE_H264_VLD_FGT:
    case VPM9_DECODE_H264QIL_VLD:
        // Sized from the dimensions given at creation, not from the render target, and rounded to
        // whole macroblocks: 1920 x 1080 gives 1920 * 1088 = 2088960 bytes per entry.
        return {self->vcpBitstream, align16(width) * align16(height), MM_POOL_LOCAL};
    case VPM9_DECODE_AVS_VLD:
    case VPM9_DECODE_MPEG4_VLD:
    case VPM9_DECODE_VP8_VLD:
        return {self->vcpBitstream, kVcpRingBytes, MM_POOL_LOCAL};
    // A null ring means the type has no bitstream buffer: CreateBitstreamRing then succeeds at
    // once, and a bitstream lock is refused.
    default:
        return {nullptr, 0, 0};
    }
}

// The CnM ring is whole or absent; a VCP ring keeps what it got, and the next render
// target fills its gaps.
uint32_t DUZ2DecodeDevice9_exc::CreateBitstreamRing(uint32_t index)
{
    const BitstreamRing ring = BitstreamRingOf();
    if (!ring.ring)
        return 0;
    bool failed = false;
    // There is no early exit: every entry is tried even after one fails, so a VCP ring ends up
    // with as many entries as could be had. The cast to a signed value makes negative status codes
    // the failures.
    for (uint32_t i = 0; i < DUZ2_BITSTREAM_RING; ++i)
        failed |= static_cast<int32_t>(memMan.CreateAllocation(&ring.ring[i], ring.size, ring.pool)) < 0;
    if (!failed)
        return 0;
    if (CnMEngine()) {
        for (uint32_t i = 0; i < DUZ2_BITSTREAM_RING; ++i)
            if (ring.ring[i].hAllocation)
                memMan.DestroyAllocation(&ring.ring[i]);
    } else if (deviceType == VPM9_DECODE_MPEG2_VLD) {
        return 0;  // the MPEG-2 decoder copes with a ring that is short of entries
    } else {
        OS_PRINT(DUZ2_DECODE_ERROR_LEVEL, "DecodeDevice SetRenderTarget: Invalid SubResourceIndex=%d!\r\n",
                 index);
    }
    return DUZ2_DECODE_INVALID;
}

// Validates the target, makes it current, resets the reference table, then makes sure the
// bitstream ring exists. The order matters: the CnM ring takes its size from renderTarget, which
// must therefore be stored first. A null target or an index past the last subresource is refused
// before anything changes.
uint32_t DUZ2DecodeDevice9_exc::SetRenderTarget(const D3DDDIARG_SETDECODERENDERTARGET *pArgs)
{
    D3D9DRV_RESOURCE *target = pArgs->hRenderTarget;
    const uint32_t index = pArgs->SubResourceIndex;
    OS_PRINT(DUZ2_DECODE_TRACE_LEVEL, "DecodeDevice SetRenderTarget: [ %d ]\r\n", index);
    if (!renderTarget && target) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        Trace("DecodeDevice::RenderRarget: Resource=0x%08p (Width=%d, Height=%d)\r\n",
              static_cast<void *>(target), target->resource.width, target->resource.height);
#pragma GCC diagnostic pop
    }
    Trace("DecodeDevice SetRenderTarget: [ %d ]\r\n", index);
    if (!target || index >= target->resource.subresourceCount) {
        OS_PRINT(DUZ2_DECODE_ERROR_LEVEL, "DecodeDevice SetRenderTarget: Invalid SubResourceIndex=%d!\r\n",
                 index);
        return DUZ2_DECODE_INVALID;
    }
    // Keeps the highest index seen so far; a lower one later does not reduce it.
    maxTargetIndex = std::max(maxTargetIndex, index);
    renderTarget = &target->resource;
    // Allocated once and kept until Destroy. SetSurfaces treats a missing table as an error, so a
    // render target has to be set before any surfaces are.
    if (!refSurfaces) {
        void *table = nullptr;
        if (osAllocMem(DUZ2_REF_SURFACES * sizeof(RM_RESOURCE_EXC *), OS_TAG_DKQ, &table) != OS_MEM_OK) {
            fprintf(stderr, "sys memory create fail \n");
            return DUZ2_DECODE_NO_SPACE;
        }
        refSurfaces = static_cast<RM_RESOURCE_EXC **>(table);
    }
    // Runs for every new target, so slots the caller does not fill name the current target instead
    // of an old surface. It also wipes what SetSurfaces stored in those slots, so SetSurfaces has
    // to come after SetRenderTarget for each picture.
    std::fill(refSurfaces, refSurfaces + DUZ2_REF_SURFACES_ENCODE, renderTarget);
    if (CnMEngine())
        cmClearAllocationUsage(rmSubresourceAllocation(renderTarget, index));
    // Resources without video records are skipped. The not-decoded bit is cleared here, as the
    // picture becomes the target, and not when its decode finishes.
    if (RM_VIDEO_RECORD_EXC *record = renderTarget->videoInfo ? &renderTarget->videoInfo[index] : nullptr) {
        record->ownerDevice = this;
        record->status0 &= static_cast<uint8_t>(~RM_VIDEO_NOT_DECODED);
    }
    return CreateBitstreamRing(index);
}

uint32_t DUZ2DecodeDevice9_exc::SetSurfaces(const _DXVA_PicParams_Surface *pSurfaces)
{
    // The table comes with the first render target; without it there is nothing to set.
    if (!refSurfaces || !pSurfaces)
        return DUZ2_DECODE_INVALID;
    // The caller's array must hold at least this many elements, since no length comes with it. An
    // element without a resource stores null, and slots past the count keep their old values.
    const uint32_t count = deviceType == VPM9_DECODE_ENCODE_H264 ? DUZ2_REF_SURFACES_ENCODE
                                                                 : DUZ2_REF_SURFACES_DECODE;
    for (uint32_t i = 0; i < count; ++i)
        refSurfaces[i] = pSurfaces[i].pResource ? &pSurfaces[i].pResource->resource : nullptr;
    return 0;
}

// Gives each picture, meaning a resource and subresource pair, a fixed small index: it returns the
// existing entry or takes the first empty one. Asking for (A,0), (A,1), (A,0) on an empty table
// gives 0, 1, 0. The three special sub-indices pass straight through, even with a null resource,
// so they must be tested first.
uint32_t DUZ2DecodeDevice9_exc::FindSurfaceEntryIndex(RM_RESOURCE_EXC *pResource, uint32_t subIndex)
{
    if (subIndex == DUZ2_SURFACE_NONE || subIndex == DUZ2_SURFACE_NULL || subIndex == DUZ2_SURFACE_FULL)
        return subIndex;
    if (!pResource)
        return DUZ2_SURFACE_NULL;
    for (uint32_t i = 0; i < DUZ2_SURFACE_ENTRIES; ++i) {
        DUZ2_SURFACE_ENTRY_EXC &entry = surfaceEntries[i];
        if (entry.resource == pResource && entry.subIndex == subIndex)
            return i;
        // Entries fill from the front without gaps, so the first empty one proves that the picture
        // is not further on, and it can be taken at once.
        if (!entry.resource) {
            entry = {pResource, subIndex};
            return i;
        }
    }
    // Entries are never given back: a 33rd picture has no place.
    return DUZ2_SURFACE_FULL;
}

void DUZ2DecodeDevice9_exc::ForgetResource(const RM_RESOURCE_EXC *pResource)
{
    // What a forgotten entry names instead: a resource of no pictures, which no lookup
    // matches and whose pictures the entry's readers find none of.
    static RM_RESOURCE_EXC destroyed{};
    if (!pResource)
        return;  // a null resource is what an empty entry names
    // The entry gets a placeholder rather than null because null ends the search in
    // FindSurfaceEntryIndex. If entry 1 of three were emptied, looking up the picture of entry 2
    // would stop at 1 and give that picture a second index. The placeholder also keeps a new
    // resource at the same address from inheriting the old index; the slot stays used up.
    for (DUZ2_SURFACE_ENTRY_EXC &entry : surfaceEntries)
        if (entry.resource == pResource)
            entry.resource = &destroyed;
}

// ---------------------------------------------------------------------------------------
// The bitstream buffer

MM_ALLOCATION_EXC *DUZ2DecodeDevice9_exc::LockedBitstream(const _LockBITS *pArgs) const
{
    // Picks the buffer a lock refers to. The encoder locks the first allocation of the resource
    // the caller names; other types lock the current entry of the ring. bitstreamIndex must not
    // change between a lock and its unlock, because the unlock finds its allocation through the
    // same calculation.
    if (deviceType == VPM9_DECODE_ENCODE_H264) {
        D3D9DRV_RESOURCE *source = pArgs->pResource;
        return source && source->resource.allocationCount ? &source->resource.allocations[0]
                                                          : nullptr;
    }
    const BitstreamRing ring = BitstreamRingOf();
    MM_ALLOCATION_EXC *entry = ring.ring ? &ring.ring[bitstreamIndex % DUZ2_BITSTREAM_RING] : nullptr;
    return entry && entry->hAllocation ? entry : nullptr;
}

uint32_t DUZ2DecodeDevice9_exc::LockandUnlockBITSBuffer(_LockBITS *pArgs)
{
    MM_ALLOCATION_EXC *allocation = LockedBitstream(pArgs);
    const uint64_t size = allocation ? allocation->size : 0;
    // The encoder's buffer must hold the 32-byte header behind its offset: with an offset of 4096
    // it needs at least 4128 bytes. The sum is made in 64 bits, since an offset of 0xFFFFFFF0
    // would wrap to 16 in 32 bits and pass.
    if (!allocation ||
        (deviceType == VPM9_DECODE_ENCODE_H264 && size < uint64_t{encodeOutputOffset} + 32))
        return DUZ2_DECODE_INVALID;
    if (!pArgs->lock) {
        mmiUnlockAllocation_exc(server, allocation);
        pArgs->pData = nullptr;
        return 0;
    }
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(server, allocation, DUZ2_DECODE_LOCK, &cpu);
    // A negative lock status goes back to the caller as it is, and pData keeps its former value.
    if (status < 0)
        return static_cast<uint32_t>(status);
    auto *data = static_cast<uint8_t *>(cpu);
    // encodeOutputSize has two meanings: for the encoder it is the coded size, read from the first
    // four header bytes at lock time, and for the other types it is the capacity of the whole
    // buffer. The memcpy avoids assuming that the offset is aligned.
    if (deviceType == VPM9_DECODE_ENCODE_H264) {
        // A 32-byte header leads the coded data; its size lies in the header.
        memcpy(&pArgs->encodeOutputSize, data + encodeOutputOffset, sizeof(uint32_t));
        pArgs->pData = data + encodeOutputOffset + 32;
    } else {
        pArgs->encodeOutputSize = static_cast<uint32_t>(size);
        pArgs->pData = data;
    }
    return 0;
}

// Gives the size of the resource behind a buffer record. UINT64_MAX stands for an unknown size,
// which is what every host buffer gets because RecordBuffers stores no resource for it; callers
// must not take it for real capacity. The larger of the two layouts wins, a slice count of 0 is
// taken as 1, and the products are formed in 64 bits.
uint64_t DecodeBufferBytes(const DecodeBufferRecord &record)
{
    if (!record.bufferResource || !record.bufferResource->subresources)
        return UINT64_MAX;
    // Rows of a buffer or picture, or the slices of a volume.
    const RM_SUBRESOURCEINFO_EXC &picture = record.bufferResource->subresources[0];
    return std::max(uint64_t{picture.pitch} * picture.height,
                    uint64_t{picture.sliceSize} * std::max(picture.sliceCount, 1u));
}

// ---------------------------------------------------------------------------------------
// Execution: the compressed buffers, then the codec of the device type

namespace {

// The argument is the index into the record table, after DUZ2_DECODE_BUFFER_BASE has been
// subtracted, not the raw buffer format; it has to be below 32.
constexpr uint32_t bufferBit(uint32_t type)
{
    return 1u << type;
}

constexpr uint32_t kBitstream = bufferBit(DUZ2_BUFFER_BITSTREAM);
constexpr uint32_t kResidual = bufferBit(DUZ2_BUFFER_RESIDUAL);
constexpr uint32_t kDeblocking = bufferBit(DUZ2_BUFFER_DEBLOCKING);

// KQGDW_VIDEO_DXVADump: the executes are only counted.
constexpr uint32_t kDumpOnly = 1u << 4;

// Bytes of the picture parameters the routing reads: the VC-1 deblocking and intra
// flags, the H.264 and VP8 picture indices, the encoder's coded-output resource.
constexpr uint32_t kVc1Intra = 19;
// Positions here are byte offsets, while the next two constants are masks on the byte at this one.
// kVc1OutLoop covers bits 2 and 5, and either of them is enough to ask for the filter after the
// loop.
constexpr uint32_t kVc1Deblocked = 31;
constexpr uint8_t kVc1InLoop = 1u << 1;
constexpr uint8_t kVc1OutLoop = 0x24;
// The index mask drops the top bit of the byte: 0x83 names picture 3.
constexpr uint32_t kH264PictureIndex = 4;
constexpr uint8_t kH264IndexBits = 0x7F;
constexpr uint32_t kVp8PictureIndex = 12;
constexpr uint32_t kEncodeOutputResource = 64;

// Read-back copies are as wide as whole 128-byte rows.
constexpr uint32_t kReadBackAlignment = 128;
constexpr uint32_t kReadBackKind = MM_POOL_NONLOCAL;

// Separates types that are refused from those that merely have no route: Dispatch returns
// DUZ2_DECODE_INVALID for the former and 0 for the latter. The comparisons depend on the order of
// the enumeration.
bool decodesNothingAtAll(VPM9_DECODEDEVICETYPE_EXC type)
{
    return type == VPM9_DECODE_UNKNOWN ||
           (type >= VPM9_DECODE_VIDEO_PROCESSOR && type <= VPM9_DECODE_VP8_IDCT) ||
           type > VPM9_DECODE_MVC_MULTIVIEW;
}

// This bound is what keeps the index in RecordBuffers inside the record table, because the base is
// subtracted from the type without a further check.
bool isBufferType(uint32_t type)
{
    return type >= D3DDDIFMT_PICTUREPARAMSDATA && type <= D3DDDIFMT_FILMGRAINBUFFER;
}

// A host buffer needs its memory, except two the VA-API front end hands without it: the
// bitstream, whose bytes it already wrote into this device's own bitstream buffer, and the
// encoder's macroblock data, for which the encoder takes zeros.
bool lacksItsMemory(const DXVADDI_DECODEBUFFERDESC &entry)
{
    // A non-zero BufferIndex marks hBuffer as a host pointer, zero as a resource. A null hBuffer
    // with a zero BufferIndex passes for any type and is recorded with a null address, which
    // PictureParameters and ExecuteBuffer report as absent.
    return entry.BufferIndex && !entry.hBuffer && entry.CompressedBufferType != D3DDDIFMT_BITSTREAMDATA &&
           entry.CompressedBufferType != D3DDDIFMT_MACROBLOCKDATA;
}

}  // namespace

// Who decodes each device type. Types without a row decode nothing (0): the
// motion-compensation and IDCT modes of MPEG-2 and H.264, the never produced ones, the
// AVS and MPEG-4 modes below the bitstream one. Types 0, 24 to 26 and above 30 are no
// decoders at all (DUZ2_DECODE_INVALID).
const DUZ2DecodeDevice9_exc::DispatchRow DUZ2DecodeDevice9_exc::dispatchTable[] = {
    {VPM9_DECODE_MPEG2_VLD, VPM9_DECODE_MPEG2_VLD, &DUZ2DecodeDevice9_exc::RouteMPEG2},
    {VPM9_DECODE_WMV9_MOCOMP, VPM9_DECODE_VC1_VLD, &DUZ2DecodeDevice9_exc::RouteVC1},
    {VPM9_DECODE_H264_VLD_NOFGT, VPM9_DECODE_H264_VLD_FGT, &DUZ2DecodeDevice9_exc::RouteH264},
    {VPM9_DECODE_H264QIL_VLD, VPM9_DECODE_H264QIL_VLD, &DUZ2DecodeDevice9_exc::RouteH264},
    {VPM9_DECODE_AVS_VLD, VPM9_DECODE_AVS_VLD, &DUZ2DecodeDevice9_exc::RouteAVS},
    {VPM9_DECODE_MPEG4_VLD, VPM9_DECODE_MPEG4_VLD, &DUZ2DecodeDevice9_exc::RouteMPEG4},
    {VPM9_DECODE_ENCODE_H264, VPM9_DECODE_ENCODE_H264, &DUZ2DecodeDevice9_exc::RouteEncode},
    {VPM9_DECODE_VP8_VLD, VPM9_DECODE_VP8_VLD, &DUZ2DecodeDevice9_exc::RouteVP8},
    {VPM9_DECODE_MVC_STEREO_PROGRESSIVE, VPM9_DECODE_MVC_MULTIVIEW,
     &DUZ2DecodeDevice9_exc::RouteMVC},
};

// Records the buffers, then decodes if picture parameters have arrived in this frame, with this
// execute or an earlier one. A caller may therefore split a picture over several executes, sending
// the parameters first.
uint32_t DUZ2DecodeDevice9_exc::DecodeExecute(const D3DDDIARG_DECODEEXECUTE *pArgs)
{
    OS_PRINT(DUZ2_DECODE_TRACE_LEVEL, "DecodeDevice::Execute(Comp=%d)\r\n", pArgs->NumCompBuffers);
    Trace("DecodeDevice::Execute(Comp=%d)\r\n", pArgs->NumCompBuffers);
    uint32_t mask = 0;
    const uint32_t recorded = RecordBuffers(pArgs, &mask);
    if (recorded != 0)
        return recorded;
    // An execute counts once if it brings residual or bitstream data, however many buffers it has.
    // On the decoding path it counts even when the codec fails.
    const bool counted = mask & (kResidual | kBitstream);
    // Placed before the picture parameter test, so in this mode an execute succeeds without
    // parameters; its buffers are still recorded.
    if (server->options.KQGDW_VIDEO_DXVADump & kDumpOnly) {
        dumpFrameCount += counted ? 1 : 0;
        return 0;
    }
    if (!picParamsSeen)
        return DUZ2_DECODE_INVALID;
    const uint32_t status = Dispatch(mask);
    dumpFrameCount += counted ? 1 : 0;
    vpmi9_UpdateStatistics(statsSemId, statsSegment, [](VPM9_STATISTICS &s) { ++s.decodeExecutes; });
    return status;
}

// Every entry is checked before any is recorded: a list with a type the table has no
// place for, or a host buffer without its memory, changes nothing. A bitstream without
// memory, host or video, is one whose bytes the front end already wrote into this
// device's own bitstream buffer through its lock: it is recorded with neither resource nor
// processor address.
uint32_t DUZ2DecodeDevice9_exc::RecordBuffers(const D3DDDIARG_DECODEEXECUTE *pArgs, uint32_t *pMask)
{
    // An empty list with a null pointer is allowed and leaves the mask at 0.
    const DXVADDI_DECODEBUFFERDESC *entries = pArgs->pCompressedBuffers;
    if (pArgs->NumCompBuffers && !entries)
        return DUZ2_DECODE_INVALID;
    for (uint32_t i = 0; i < pArgs->NumCompBuffers; ++i)
        if (!isBufferType(entries[i].CompressedBufferType) || lacksItsMemory(entries[i]))
            return DUZ2_DECODE_INVALID;
    for (uint32_t i = 0; i < pArgs->NumCompBuffers; ++i) {
        const DXVADDI_DECODEBUFFERDESC &entry = entries[i];
        const uint32_t t = entry.CompressedBufferType - DUZ2_DECODE_BUFFER_BASE;
        // One record per buffer type: a second entry of the same type in a list replaces the
        // first. Records stay until overwritten, so a route can see data from an earlier execute;
        // the mask tells which ones are new.
        DecodeBufferRecord &record = buffers[t];
        record.dataOffset = entry.DataOffset;
        record.dataSize = entry.DataSize;
        // The null test keeps a missing buffer away from the resource branch, which dereferences
        // hBuffer.
        if (entry.BufferIndex || !entry.hBuffer) {
            record.bufferResource = nullptr;
            record.bufferData = static_cast<uint8_t *>(entry.hBuffer);
        } else {
            RM_RESOURCE_EXC *resource = &static_cast<D3D9DRV_RESOURCE *>(entry.hBuffer)->resource;
            record.bufferResource = resource;
            // The stored address is the start of subresource 0, without DataOffset. Readers add
            // record.dataOffset themselves, as PictureParameters does.
            record.bufferData = reinterpret_cast<uint8_t *>(
                static_cast<uintptr_t>(rmiSubresourceHostAddress(resource, 0)));
            if (resource->videoInfo)
                resource->videoInfo[0].ownerDevice = this;
        }
        if (t == DUZ2_BUFFER_PICTURE_PARAMS)
            picParamsSeen = 1;
        *pMask |= bufferBit(t);
    }
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::Dispatch(uint32_t mask)
{
    if (decodesNothingAtAll(deviceType))
        return DUZ2_DECODE_INVALID;
    // Has to be set before the route runs, since ExecuteBuffer uses it to tell this execute's
    // buffers from those left by earlier ones.
    executeBuffers = mask;
    for (const DispatchRow &row : dispatchTable)
        if (deviceType >= row.first && deviceType <= row.last)
            return (this->*row.route)(mask);
    return 0;
}

// Returns the parameters only if at least the given number of bytes was supplied. Callers pass the
// last offset they read plus one, so RouteVC1 asks for 32 bytes in order to read byte 31.
const uint8_t *DUZ2DecodeDevice9_exc::PictureParameters(uint32_t bytes) const
{
    const DecodeBufferRecord &record = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    if (!record.bufferData || record.dataSize < bytes)
        return nullptr;
    return record.bufferData + record.dataOffset;
}

// Unlike a direct look at the table, this gives null for a record left over from an earlier
// execute, even though its address is still there.
const DecodeBufferRecord *DUZ2DecodeDevice9_exc::ExecuteBuffer(uint32_t type) const
{
    const DecodeBufferRecord &record = buffers[type];
    return record.bufferData && (executeBuffers & 1u << type) ? &record : nullptr;
}

// The choice follows the context this device holds and not the CnM switch, which another device's
// creation may have turned since. The H.264, AVS and MPEG-4 routes do the same.
uint32_t DUZ2DecodeDevice9_exc::RouteMPEG2(uint32_t mask)
{
    if (!(mask & kBitstream))
        return 0;
    return cnmContextMpeg2 ? DecodeMPEG2VLD_CnM() : DecodeMPEG2VLD();
}

// The decode step, then the loop filters: in the loop when the execute brings the
// deblocking data; a picture whose in-loop filter waits for deblocking data still to
// come (or already had it) is left as it is; then the filter after the loop.
uint32_t DUZ2DecodeDevice9_exc::RouteVC1(uint32_t mask)
{
    const uint8_t *pp = PictureParameters(kVc1Deblocked + 1);
    if (!pp)
        return DUZ2_DECODE_INVALID;
    const uint8_t deblocked = pp[kVc1Deblocked];
    uint32_t status = 0;
    // Bitstream data wins when an execute brings both kinds. Residual data without a CnM context
    // decodes nothing and leaves the status at 0, so the filter steps still follow.
    if (mask & kBitstream)
        status = cnmContextVc1 ? DecodeWMV9VC1VLD_CnM() : DecodeVC1VLD();
    else if ((mask & kResidual) && cnmContextVc1)
        status = DecodeWMV9VC1IDCT_CnM();
    // The post steps do nothing; a failed decode step keeps its status.
    if (mask & kDeblocking) {
        // Example: deblocked is 0x26 and the intra byte 0. An execute with only the bitstream
        // decodes and returns early, because bit 1 asks for the in-loop filter and its data is
        // still due. A later one with the deblocking data runs InloopVC1 and then, as 0x26 & 0x24
        // is not zero, OutloopVC1.
        if ((deblocked & kVc1InLoop) && status == 0)
            status = InloopVC1();
    } else if ((deblocked & kVc1InLoop) &&
               (pp[kVc1Intra] == 0 || buffers[DUZ2_BUFFER_DEBLOCKING].bufferData)) {
        return status;
    }
    if ((deblocked & kVc1OutLoop) && status == 0)
        status = OutloopVC1();
    return status;
}

// Only the CnM path looks at the picture parameters here, and it does so before decoding, so a
// buffer that is too short is refused with nothing decoded.
uint32_t DUZ2DecodeDevice9_exc::RouteH264(uint32_t mask)
{
    if (!(mask & kBitstream))
        return 0;
    if (!cnmContextH264)
        return DecodeH264VLD_MVP();
    const uint8_t *pp = PictureParameters(kH264PictureIndex + 1);
    if (!pp)
        return DUZ2_DECODE_INVALID;
    uint32_t status = DecodeH264VLD_CnM();
    // The copy has to follow the decode, which produces the picture. It is tried even if the
    // decode reported an error, and a failed copy replaces the decode's status.
    if (server->readBackCopy) {
        const uint32_t copied = ReadBackCopy(pp[kH264PictureIndex] & kH264IndexBits,
                                             "ERROR!!!! pPicParam->CurrPic.Index7Bits = %d\n");
        status = copied != 0 ? copied : status;
    }
    return status;
}

uint32_t DUZ2DecodeDevice9_exc::RouteAVS(uint32_t mask)
{
    if (!(mask & kBitstream))
        return 0;
    return cnmContextAvs ? DecodeAVSVLD_CnM() : DecodeAVSVLD();
}

uint32_t DUZ2DecodeDevice9_exc::RouteMPEG4(uint32_t mask)
{
    if (!(mask & kBitstream))
        return 0;
    return cnmContextMpeg4 ? DecodeMPEG4VLD_CnM() : DecodeMPEG4VLD();
}

// The coded output goes into the buffer the picture parameters name.
uint32_t DUZ2DecodeDevice9_exc::RouteEncode(uint32_t mask)
{
    // The encoder is triggered by the residual buffer instead of a bitstream, because here the
    // bitstream is the output.
    if (!(mask & kResidual))
        return 0;
    const uint8_t *pp = PictureParameters(kEncodeOutputResource + sizeof(void *));
    if (!pp)
        return DUZ2_DECODE_INVALID;
    D3D9DRV_RESOURCE *output = nullptr;
    // The parameters carry a pointer at byte 64, copied out with memcpy so that no alignment is
    // assumed; with 8-byte pointers the buffer must hold 72 bytes. codedOutput becomes a copy of
    // the resource's first allocation record and is not this device's to destroy, so
    // DestroyAllocations leaves it out. If no output is named, the previous one stays.
    memcpy(&output, pp + kEncodeOutputResource, sizeof(output));
    if (output && output->resource.allocationCount)
        codedOutput = output->resource.allocations[0];
    return TransEncodeH264();
}

uint32_t DUZ2DecodeDevice9_exc::RouteVP8(uint32_t mask)
{
    if (!(mask & kBitstream))
        return 0;
    // Checked before decoding, as for H.264, but for every device. The whole byte is the picture
    // index, with no bit masked off.
    const uint8_t *pp = PictureParameters(kVp8PictureIndex + 1);
    if (!pp)
        return DUZ2_DECODE_INVALID;
    uint32_t status = DecodeVP8VLD();
    if (server->readBackCopy) {
        const uint32_t copied =
            ReadBackCopy(pp[kVp8PictureIndex], "ERROR!!!! pPicParam_vp8->curPicIdx = %d\n");
        status = copied != 0 ? copied : status;
    }
    return status;
}

uint32_t DUZ2DecodeDevice9_exc::RouteMVC(uint32_t mask)
{
    // MVC has a CnM path only, so there is no context test and no alternative for the VCP.
    return (mask & kBitstream) ? DecodeMVC_CnM() : 0;
}

// CPU locks of a decode target read the read-back table while its flag is set, so a
// new picture is copied there too. The table has 24 entries; a picture index beyond it
// or beyond the target has no copy.
uint32_t DUZ2DecodeDevice9_exc::ReadBackCopy(uint32_t index, const char *message)
{
    // Both limits are needed: the first protects the server's table, the second the target's
    // subresources. The message comes from the caller because H.264 and VP8 log different texts,
    // each with one %d for the index.
    if (!renderTarget || index >= DUZ2_READ_BACK_SURFACES ||
        index >= renderTarget->subresourceCount) {
        OS_PRINT(DUZ2_DECODE_ERROR_LEVEL, message, index);
        return DUZ2_DECODE_INVALID;
    }
    // A reference to the server's slot, not a copy of it: request.result points at it, so the
    // creation stores the new surface straight into the table. Later pictures with the same index
    // find it there and reuse it.
    RM_RESOURCE_EXC *&copy = server->readBackSurfaces[index];
    if (!copy) {
        VPM9_CREATERESOURCE_ARG_EXC request{};
        request.format = renderTarget->format;
        request.surfaceCount = 1;
        // Rounds the width up to a multiple of 128: 720 becomes 768, while 1920 is already 15 *
        // 128 and stays.
        request.width = (renderTarget->width + kReadBackAlignment - 1) & ~(kReadBackAlignment - 1);
        request.height = renderTarget->height;
        request.resourceKind = kReadBackKind;
        request.result = &copy;
        const uint32_t status = vpmi9_CreateTempResource_exc(server, &request);
        if (static_cast<int32_t>(status) < 0) {
            OS_PRINT(DUZ2_DECODE_ERROR_LEVEL, message, index);
            return status;
        }
    }
    // The rectangle uses the real width, not the rounded one, so source and destination match and
    // the blit does not scale; columns added by the rounding are not written.
    const RECT whole = {0, 0, static_cast<int32_t>(renderTarget->width),
                        static_cast<int32_t>(renderTarget->height)};
    VPM9_BLT_ARG_EXC blt{};
    blt.src = renderTarget;
    blt.srcSub = index;
    blt.srcRect = whole;
    blt.dst = copy;
    blt.dstRect = whole;
    return vpmiDeviceStatus(vpm9_Blt_exc(server, &blt));
}
