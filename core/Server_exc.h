// The server: the per-device object of the GPU core. The chip device reserves its memory
// (CalcServerSize_exc bytes), fills a DUZ2_CREATESERVER_EXC and calls InitServer_exc; the
// server is then the first argument of nearly every core function until
// DestroyServer_exc. It holds the creation words, the display's service record, the
// application profile, the shared hardware description, the options, prebuilt hardware
// command words and templates, the shader-stage table and the managers' state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/3dblt_exc.h"
#include "core/csblt_exc.h"
#include "core/hwm_caps_exc.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_exc.h"
#include "core/hwm_query_exc.h"
#include "core/hwm_range_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/mm_exc.h"
#include "core/stm_ashader_exc.h"
#include "core/stm_shader_exc.h"
#include "core/stm_state_exc.h"
#include "core/stm_sshader_exc.h"
#include "core/stm_ssas_cb_exc.h"
#include "core/stm_utility_exc.h"
#include "platform/ArrayList.h"
#include "platform/Config3DSetting.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/ctx_icd_linux.h"
#include "platform/export.h"

// Device kinds of the creation record; only the video device is ever created.
constexpr uint32_t DUZ2_DEVICE_KIND_VIDEO = 0x40000;

struct DUZ2Server_exc;
struct RM_RENDERTARGET_VIEW_EXC;
struct RM_DEPTHSTENCIL_VIEW_EXC;
class DUZ2OverlayDevice9_exc;

// Built by the chip device, read once by InitServer_exc.
typedef struct DUZ2_CREATESERVER_EXC {
    uint32_t deviceKind;
    uint32_t reserved;  // copied into the server unchanged
    uint32_t version;
    uint32_t command;
    uint64_t creation;
    __ServiceRec *pService;  // null: a server without kernel contexts
    HWM_PCI_CONFIG_SPACE *pPciConfig;
    UTIL_CFG3D_SETTING *pUserSetting;  // may be null
    DUZ2Server_exc *pServer;           // CalcServerSize_exc bytes, provided by the caller
} DUZ2_CREATESERVER_EXC;

static_assert(offsetof(DUZ2_CREATESERVER_EXC, reserved) == 4);
static_assert(offsetof(DUZ2_CREATESERVER_EXC, creation) == 16);
static_assert(offsetof(DUZ2_CREATESERVER_EXC, pService) == 24);
static_assert(offsetof(DUZ2_CREATESERVER_EXC, pServer) == 48);

// The options, one 32-bit field per key, named as the key; read in this order. The
// compiler word and the game-patch words are 64-bit words whose halves are keys.
#define DUZ2_OPTIONS_BEFORE_MULTIG(X)                                                       \
    X(KQGDW_Reload_Registry_Options, 1)                                                     \
    X(KQGDW_FBRender, 0) X(KQGDW_CommandBufferSizeDivFactor, 0) X(KQGDW_AgpDisable, 0)       \
    X(KQGDW_AgpVertexBuffer, 0) X(KQGDW_AgpZL1, 0) X(KQGDW_AgpZL2, 0)                        \
    X(KQGDW_AgpTexturing, 0) X(KQGDW_DisableVBRenaming, 1) X(KQGDW_MaxRenameBufNum, 10)      \
    X(KQGDW_UseCPUBlt, 0) X(KQGDW_UseCPUClearViews, 0) X(KQGDW_EnableTAA, 0)                 \
    X(KQGDW_CPUHWMBUFCOPY, 0) X(KQGDW_QueuedFrames, 3) X(KQGDW_ConstSystemCache, 0)          \
    X(KQGDW_ResourceSwapEnable, 0) X(KQGDW_ForceTextureMultisample, 1)                      \
    X(KQGDW_AvoidMemoryOverlap, 0) X(KQGDW_MultiCoreEnable, 0) X(KQGDW_HWReset, 1)           \
    X(KQGDW_DMASize, 0x800000) X(KQGDW_DMAType, 4) X(KQGDW_DMAOff, 0) X(KQGDW_BLOCKPOOL, 0)  \
    X(KQGDW_DefaultPoolSettings, 0) X(KQGDW_Allocation_Manager, 0) X(KQGDW_Force3DBlt, 0)    \
    X(KQGDW_DirectSysmemAccess, 0) X(KQGDW_SW_Resource_Upload, 1) X(KQGDW_MapOnLock, 1)      \
    X(KQGDW_DisableMMIOFlip, 0) X(KQGDW_TrySingleThreadRender, 0) X(KQGDW_IdleCheckTime, 0)  \
    X(KQGDW_SliceEnableMask, 0xffffffff) X(KQGDW_AntiLock, 1)                               \
    X(KQGDW_AntiLockForceKickoff, 1) X(KQGDW_AntiLockTimeOut, 1) X(KQGDW_AutoDrain, 1)       \
    X(KQGDW_ForceClipSpaceClipping, 0) X(KQGDW_ForceSetupDot4, 0) X(KQGDW_TAGForceDX10, 0)   \
    X(KQGDW_TAGDot6Precision, 0) X(KQGDW_SsFastPathEn, 1) X(KQGDW_AsFastPathEn, 1)           \
    X(KQGDW_SsAsSlowPathForbid, 0) X(KQGDW_SsEnableZEQWFastPath, 0)                         \
    X(KQGDW_Enable3DTiling, 1) X(KQGDW_CeCacheSectorMode, 1) X(KQGDW_VsPrefetch, 1)          \
    X(KQGDW_SkipSsGbc, 0) X(KQGDW_GbcRangeRatio, 0x3f800000)                                \
    X(KQGDW_ForceHittestSizeZero, 0) X(KQGDW_SsMaxThreads, 16) X(KQGDW_AsMaxThreads, 16)     \
    X(KQGDW_PsMaxThreads, 64) X(KQDDM_ForceVsSIMD16, 0) X(KQGDW_MaxTSFactor, 64)             \
    X(KQGDW_Disable_8PPack, 0)                                                              \
    X(KQGDW_ZL1Enable, 0x40000000) X(KQGDW_ZL1EndPipe, 0) X(KQGDW_ZL2EndPipe, 0)             \
    X(KQGDW_DisableZL2EndPipe, 0) X(KQGDW_DisableZL3EndPipe, 0) X(KQGDW_ZL2Enable, 1)        \
    X(KQGDW_ForceZL2, 0) X(KQGDW_ZAutoClear, 0) X(KQGDW_DAutoClear, 0) X(KQGDW_SAutoClear, 0) \
    X(KQGDW_TexAutoClear, 0) X(KQGDW_TexCompression, 0) X(KQGDW_DCompression, 0)             \
    X(KQGDW_ZCompression, 0) X(KQGDW_SCompression, 0) X(KQGDW_XRGBPacking, 0)                \
    X(KQGDW_ZL2ZL3BothEnable, 1) X(KQGDW_ZNonOverlapOptEnable, 1)                           \
    X(KQGDW_SNonOverlapOptEnable, 1) X(KQGDW_DbNonOverlapOptEnable, 1) X(KQGDW_ForceZClamp, 0) \
    X(KQGDW_Enable_AF_TRI_Odd_Opt, 0) X(KQGDW_Enable_AF_BL_Odd_Opt, 0)                      \
    X(KQGDW_Enable_AF_TRI_Angle_Opt, 0) X(KQGDW_AF_TRI_Angle_Quality_Level, 0)              \
    X(KQGDW_Enable_AF_TRI_Ratio_Opt, 0) X(KQGDW_AF_TRI_Ratio_Quality_Level, 0)              \
    X(KQGDW_Enable_AF_BL_Angle_Opt, 0) X(KQGDW_AF_BL_ANGLE_Quality_Level, 0)                \
    X(KQGDW_Enable_AF_BL_Ratio_Opt, 0) X(KQGDW_AF_BL_Ratio_Quality_Level, 0)                \
    X(KQGDW_WaitChipIdlePerDraw, 0) X(KQGDW_SendPerDrawCounter, 0) X(KQGDW_DumpTimeStamp, 0) \
    X(KQGDW_BridgeTimeStamp, 0) X(KQGDW_DumpFrameBase, 0) X(KQGDW_ILACounterMode, 0)         \
    X(KQGDW_HWHangDumpEnable, 0) X(KQGDW_DumpChipImagePerDraw, 0)                           \
    X(KQGDW_FlushPipePerDraw, 0) X(KQGDW_KickOffPerDraw, 0) X(KQGDW_PerDrawNumber, 1)        \
    X(KQGDW_Dump_Command_Data, 0) X(KQGDW_Dump_Render_Command, 0)                           \
    X(KQGDW_Dump_Shader_Code, 0) X(KQGDW_Skip_Draw_For_Dump_Shader, 0)                      \
    X(KQGDW_DumpTimeStampForPresentClear, 0) X(KQGDW_Dump_Resource, 0)                      \
    X(KQGDW_SignatureMode, 0) X(KQGDW_VideoSigMode, 0)                                      \
    X(KQGDW_GPULOAD_Enable, 0) X(KQGDW_GPULOAD_GraphType, 257) X(KQGDW_GPULOAD_Period, 0)    \
    X(KQGDW_GPULOAD_IdleColor, 0xffff0000) X(KQGDW_GPULOAD_MediumColor, 0xffffff00)         \
    X(KQGDW_GPULOAD_HighColor, 0xff00ff00) X(KQGDW_GPULOAD_GraphSize, 1)                    \
    X(KQGDW_GPULOAD_Position, 64) X(KQGDW_GPULOAD_Rect0_LEFT, 0)                            \
    X(KQGDW_GPULOAD_Rect0_TOP, 0) X(KQGDW_GPULOAD_Rect0_RIGHT, 0)                           \
    X(KQGDW_GPULOAD_Rect0_BOTTOM, 0) X(KQGDW_GPULOAD_Rect1_LEFT, 0)                         \
    X(KQGDW_GPULOAD_Rect1_TOP, 0) X(KQGDW_GPULOAD_Rect1_RIGHT, 0)                           \
    X(KQGDW_GPULOAD_Rect1_BOTTOM, 0)                                                        \
    X(KQGDW_D3D_HWTnLEnable, 1) X(KQGDW_D3D_SWTextureUpload, 0) X(KQGDW_D3D_ForceSWTL, 0)    \
    X(KQGDW_D3D_AGPVertexBuffer, 0) X(KQGDW_D3D_ForceDInAGP, 0) X(KQGDW_D3D_ForceZInAGP, 0)  \
    X(KQGDW_D3D_ForceRTTextureInAGP, 0) X(KQGDW_D3D_MultiSampleCount, 0x80000000)           \
    X(KQGDW_D3D_AnisotropicFilter, 0x80000000) X(KQGDW_D3D_MipmapLOD, 0x40000000)           \
    X(KQGDW_D3D_ForceZDepth, 0x80000000) X(KQGDW_D3D_HWIndexBuffer, 1)                      \
    X(KQGDW_D3D_DisableVBSysCache, 0) X(KQGDW_D3D_ForceVBSysCacheToUserMem, 0)              \
    X(KQGDW_D3D_TimeStampEnable, 0) X(KQGDW_D3D_CreateInternalBackBuffer, 0)                \
    X(KQGDW_D3D_BoxFilterCheck, 0) X(KQGDW_D3D_TexldLToTexld, 0)                            \
    X(KQGDW_D3D_SplitCMDBufferInUMD, 0) X(KQGDW_D3D_UMDManagedDMABuffer, 0)                 \
    X(KQGDW_D3D_MultiThreadCreateShader, 0) X(KQGDW_D3D_StaticBranch, 0)                    \
    X(KQGDW_D3D_SwCulling, 1) X(KQGDW_D3D_FastGlowEnable, 0) X(KQGDW_D3D_ConstantRename, 0)  \
    X(KQGDW_D3D_PACK4SAMPLE, 0) X(KQGDW_D3D_PACK4SAMPLE_DX9, 1)                             \
    X(KQGDW_D3D_PS1XTexDimension, 1)                                                        \
    X(KQGDW_Compiler_Opt_L, 0xffffffff) X(KQGDW_Compiler_Opt_H, 0xffffffff)                 \
    X(KQGDW_Turnoff_OPT_From_Shader_NO, 0) X(KQGDW_Compiler_Opt_DELAY_SCHEDULE_INST, 0)     \
    X(KQGDW_Compiler_Opt_MERGE_STATIC_COMBINE, 0) X(KQGDW_GamePatchFlags_0L, 0)             \
    X(KQGDW_GamePatchFlags_0H, 0) X(KQGDW_GamePatchFlags_1L, 0)                             \
    X(KQGDW_GamePatchFlags_1H, 0) X(KQGDW_GamePatchFlags_2L, 0)                             \
    X(KQGDW_GamePatchFlags_2H, 0) X(KQGDW_GamePatchDataL, 0) X(KQGDW_GamePatchDataH, 0)      \
    X(KQGDW_OGL_FastTriLinear, 0x40000000) X(KQGDW_OGL_MultiSampleCount, 0x80000000)        \
    X(KQGDW_OGL_AnisotropicFilter, 0x80000000) X(KQGDW_OGL_PerPixelGamma, 0x80000000)       \
    X(KQGDW_OGL_MipmapLOD, 0x40000000) X(KQGDW_OGL_Enable2Pass, 0x40000000)                 \
    X(KQGDW_OGL_ForceZDepth, 0x40000000) X(KQGDW_OGL_ENABLEHWNULL, 0)                       \
    X(KQGDW_OGL_VSYNC, 0x80000000) X(KQGDW_OGL_ENABLEMULTICORE, 0) X(KQGDW_MultiG_Enable, 0)

// Read only when KQGDW_MultiG_Enable is non-zero; their defaults are stored in any case.
#define DUZ2_OPTIONS_MULTIG(X)                                                              \
    X(KQGDW_MultiG_SmartCPUSync, 1) X(KQGDW_MultiG_ForceDefaultMode, 0)                     \
    X(KQGDW_MultiG_DefaultMode, 0) X(KQGDW_MultiG_SFRSplitTex, 1)                           \
    X(KQGDW_MultiG_SFRBltMergeTex, 1) X(KQGDW_MultiG_SFRNotSplitMiplevel, 1)                \
    X(KQGDW_MultiG_SFRAlternateCube, 1) X(KQGDW_MultiG_AFRRenderTexBoth, 0)                 \
    X(KQGDW_MultiG_AFRBltMergeTex, 1) X(KQGDW_MultiG_AFRRenderMipBoth, 1)                   \
    X(KQGDW_MultiG_AFRTripleBuffer, 1) X(KQGDW_MULTIG_SkipFMerge, 0)                        \
    X(KQGDW_MultiG_TwoPassUpload, 0)

#define DUZ2_OPTIONS_AFTER_MULTIG(X)                                                        \
    X(KQGDW_GDI_PuntGDIControl, 0) X(KQGDW_VIDEO_SUBPICTYPE, 1) X(KQGDW_VIDEO_DXVATrace, 0)  \
    X(KQGDW_VIDEO_DXVADump, 0) X(KQGDW_TintaMode, 0) X(KQGDW_TintaLevel, 0)                  \
    X(KQGDW_TintaColor, 0x80808080) X(KQGDW_TonalAdjustment, 0x1ee11e)                      \
    X(KQGDW_MedianFilter, 0) X(KQGDW_CinematicMode, 1) X(KQGDW_NonlinearScaling, 0)          \
    X(KQGDW_NonlinearScaleControl, 1200) X(KQGDW_Use_CnM_video_engine, 1)                   \
    X(KQGDW_Enable_CnM_Dump, 0) X(KQGDW_Enable_CnM_Linear_Mode, 0)                          \
    X(KQGDW_Force_DecodeRT_PCIE, 0) X(KQGDW_StereoVideo_ForceMode, 0)                       \
    X(KQGDW_PERF_ClipAll, 0) X(KQGDW_PERF_ZfareqZnear, 0) X(KQGDW_PERF_OneInstVS, 0)         \
    X(KQGDW_PERF_TexSize1x1, 0) X(KQGDW_PERF_TexSizeHalf, 0) X(KQGDW_PERF_TexForceMipEn, 0)  \
    X(KQGDW_PERF_TexSizeClamp, 0) X(KQGDW_PERF_Tex32to16, 0) X(KQGDW_PERF_NoStencil, 0)      \
    X(KQGDW_PERF_NoDUpdate, 0) X(KQGDW_PERF_NoAlphaTest, 0) X(KQGDW_PERF_NoAlphaBlend, 0)    \
    X(KQGDW_PERF_OneInstPS, 0) X(KQGDW_PERF_NoDependentRead, 0)                             \
    X(KQGDW_PERF_ForceSmallTriReject, 0)                                                    \
    X(KQGDW_OCL_ENABLE_CONTINUE_MODE, 0) X(KQGDW_OCL_USE_UAV_FOR_BUFFER_LOAD_STORE, 1)       \
    X(KQGDW_OCL_ENABLE_BUFFER_SAMPLE_OPT, 1)

#define DUZ2_OPTION_FIELD(key, value) uint32_t key;

// Bytes of the dump directory text.
constexpr uint32_t DUZ2_DUMP_DIRECTORY_SIZE = 4096;

// The option block.
typedef struct DUZ2_OPTIONS_EXC {
    UTIL_CFG3D_SETTING userSetting;  // the active user 3D setting
    DUZ2_OPTIONS_BEFORE_MULTIG(DUZ2_OPTION_FIELD)
    DUZ2_OPTIONS_MULTIG(DUZ2_OPTION_FIELD)
    DUZ2_OPTIONS_AFTER_MULTIG(DUZ2_OPTION_FIELD)
    uint32_t vsync;           // no key; follows KQGDW_OGL_VSYNC through the user setting
    uint32_t EnabelResolve;   // no key; a simulator host may override it
    uint32_t DrainPipe3DBlt;  // no key
    char dumpDirectory[DUZ2_DUMP_DIRECTORY_SIZE];
} DUZ2_OPTIONS_EXC;

#undef DUZ2_OPTION_FIELD

static_assert(offsetof(DUZ2_OPTIONS_EXC, userSetting) == 0);
static_assert(sizeof(UTIL_CFG3D_SETTING) == 32);

// The five print filters: process-wide, written by InitRegistryOptions_exc.
extern uint32_t debug_filter;
extern uint32_t d3d9_filter;
extern uint32_t d3d9_vidmm_filter;
extern uint32_t d3d10_filter;
extern uint32_t duz2_filter;

constexpr uint32_t DUZ2_PRINT_FILTER_COUNT = 5;

// Bytes of a deciphered profile file that a server image caches.
constexpr uint32_t DUZ2_IMAGE_PROFILE_SIZE = 8192;

// An optional record that a host may place in a server before InitServer_exc to cache
// the deciphered profile file and the options across server creations. Neither front
// end provides one.
typedef struct DUZ2_SERVERIMAGE_EXC {
    uint32_t bootCodeLoaded;
    uint32_t blt3DReady;
    uint32_t idleCheckTime;  // KQGDW_IdleCheckTime x 10,000
    DUZ2_OPTIONS_EXC options;
    uint32_t printFilters[DUZ2_PRINT_FILTER_COUNT];
    uint32_t optionsCached;
    uint32_t optionsCachedWord;
    uint8_t profile[DUZ2_IMAGE_PROFILE_SIZE];
    uint32_t profileLength;
    uint32_t profileCached;
} DUZ2_SERVERIMAGE_EXC;

// Entries of the read-back table: one per picture index.
constexpr uint32_t DUZ2_READ_BACK_SURFACES = 24;

// Number of prebuilt command words.
constexpr uint32_t DUZ2_COMMAND_WORD_COUNT = 45;
// The prebuilt word that flushes the pipe (0xef000400), which follows some engine fences
// and waits.
constexpr uint32_t DUZ2_CMD_PIPE_FLUSH = 1;

// Stage types 0xfffa (compute) to 0xffff (pixel) index the stage table from 0.
constexpr uint32_t DUZ2_STAGE_TYPE_FIRST = 0xfffa;
constexpr uint32_t DUZ2_STAGE_COUNT = 6;
// Render-target slots of the pipeline.
constexpr uint32_t DUZ2_RT_SLOTS = 8;

typedef struct DUZ2_STAGE_ENTRY_EXC {
    MM_DRIVERID_EXC codeDriverId;
    MM_DRIVERID_EXC tTableDriverId;
    MM_DRIVERID_EXC sTableDriverId;
    MM_DRIVERID_EXC constantDriverId;
    MM_DRIVERID_EXC borderColorDriverId;
    MM_DRIVERID_EXC resourceDriverId;
    uint32_t value7;
    uint32_t value8;
    uint32_t value9;
    uint32_t value10;
    uint32_t registerBlock;
    uint32_t value12;
    uint32_t firstConstantBufferRegister;
    uint32_t value14;
    uint32_t value15;
    uint32_t tTableRegister;
    uint32_t sTableRegister;
    uint32_t l1InvalidateWord;
    PFN_STM_INIT_STAGE_STATE pfnInitState;
    PFN_STM_GENERATE_STAGE_REGS pfnGenerateRegs;
    PFN_STM_GENERATE_INSTANCE_REGS pfnGenerateInstanceRegs;
} DUZ2_STAGE_ENTRY_EXC;

// The prebuilt command templates.
typedef struct DUZ2_HWCMD_TEMPLATES_EXC {
    uint32_t euDrain[31];
    uint32_t ffcConfig[8];
    uint32_t registerList1[12];
    uint32_t registerList2[12];
    uint32_t registerEntries[18];
    uint32_t ceColorFill[22];
    uint32_t ceDescriptorCopy[25];
    uint32_t ceHostCopy[18];
    uint32_t ceDescriptorCopySharp[25];
    uint32_t ceHostCopySharp[18];
} DUZ2_HWCMD_TEMPLATES_EXC;

// Kind of command content of ContentFlagSet.
typedef enum CMD_CONTENT_EXC : uint32_t {
    CMD_CONTENT_KIND0 = 0,
    CMD_CONTENT_KIND1 = 1,
} CMD_CONTENT_EXC;

constexpr uint8_t DUZ2_CONTENT_SET = 1u << 0;
constexpr uint8_t DUZ2_CONTENT_KIND1 = 1u << 1;
constexpr uint32_t DUZ2_CONTENT_KEPT = 1u << 31;

// Handed to the command manager with every command-space request.
typedef struct DUZ2_CONTENT_WORD_EXC {
    uint8_t contentByte;  // DUZ2_CONTENT_*
    uint32_t word;        // bit 31 survives ContentFlagSet
} DUZ2_CONTENT_WORD_EXC;

static_assert(sizeof(DUZ2_CONTENT_WORD_EXC) == 8);

struct DUZ2Server_exc {
    // Creation words.
    uint32_t deviceKind;
    uint32_t reserved;
    uint32_t version;
    uint32_t command;
    uint64_t creation;
    __ServiceRec *pService;  // not owned; null for a server without kernel contexts
    APM_PATCH_HEADER *pPatch;  // the application profile, owned
    // The shared hardware description (not owned).
    DUZ2_HWM_INFO_EXC *pHWInfo;
    DUZ2_HWM_CAPS_INFO_EXC *pSurfaceCaps;
    DUZ2_HWCAPS_EXC *pHWCaps;
    DUZ2_OPTIONS_EXC options;
    // The 3D blit's command template, built at device creation (rmInit3DBlt_exc).
    _3DBLT_HWCMD_EXC blt3DTemplate;
    // The compute blit's command template; zero until rmInitCsBlt_exc builds it.
    _CSBLT_HWCMD_EXC csBltTemplate;
    // Sub-allocation pools.
    HWM_ALLOCPOOL_EXC *pResourcePool;
    HWM_ALLOCPOOL_EXC *pUavPool;
    HWM_QUERY_POOL_EXC queryPool;
    HWM_ALLOCPOOL_EXC *pCounterPool;
    uint8_t counterDumpMask;
    uint32_t clearState;
    uint32_t commandWords[DUZ2_COMMAND_WORD_COUNT];
    HWM_FENCE_STATE_EXC fences;
    // The pixel-shader drain: wanted, and still pending for the next 3D work.
    uint32_t psDrainWanted;
    uint32_t psDrainPending;
    // Memory ranges: bit r set while range r still holds an unbound resource's flag
    // buffer, and that mask as it was when the last command buffer was closed; bit r
    // set while range r holds a binding; what each range holds.
    uint32_t rangeUnboundMask;
    uint32_t rangeUnboundBoundary;
    uint32_t rangeBoundMask;
    HWM_RANGE_EXC ranges[HWM_MAX_RANGES];
    uint8_t bitCountTable[256];
    // The fixed stages: the Ss stage's code with its default commands (kinds 3, 2, 1),
    // GBC commands, on and off groups, buffer slots and its viewport and state buffers;
    // the As stage's code with its default commands (records 0-3), on and off groups,
    // buffer slots and its buffers 1 and 2.
    STM_SSAS_CODE_TABLE_EXC ssCode;
    STM_SSHADER_CODE_HWCMD_EXC ssDefaultCode[STM_SS_DEFAULT_CODES];
    STM_SSHADER_CODE_HWCMD_EXC ssGbcCode[STM_SS_GBC_CODES];
    STM_SSHADER_ONOFF_CMD_EXC ssOnOff;
    STM_SSAS_CB_SLOTS_EXC ssCbSlots;
    STM_SSAS_CB_INFO ssViewportCb;
    STM_SSAS_CB_INFO ssStateCb;
    STM_SSAS_CODE_TABLE_EXC asCode;
    STM_ASHADER_CODE_HWCMD_EXC asDefaultCode[STM_AS_DEFAULT_CODES];
    STM_ASHADER_ONOFF_CMD_EXC asOnOff;
    STM_SSAS_CB_SLOTS_EXC asCbSlots;
    STM_SSAS_CB_INFO asCb1;
    STM_SSAS_CB_INFO asCb2;
    DUZ2_STAGE_ENTRY_EXC stages[DUZ2_STAGE_COUNT];
    DUZ2_HWCMD_TEMPLATES_EXC templates;
    // Shader stages: bit s of the dirty mask asks stage s to rewrite its descriptors; the
    // staging area lists the descriptors of one upload; the dump area (absent unless a
    // debugging host provides STM_DUMP_AREA_SIZE bytes) receives copies of the bindings.
    uint32_t descriptorDirtyMask;
    // Pipeline bindings to emit again because their resource's content or compression
    // changed: render-target slots, the depth (bit 1) and stencil (bit 2) bindings, the
    // pixel and compute stages' unordered-access slots, and per stage (CS, VS, HS, DS, GS,
    // PS) the shader-resource slots.
    uint8_t fbDirtyRt;
    uint8_t fbDirtyDs;
    uint8_t fbDirtyUav;
    uint8_t fbDirtyCsUav;
    uint32_t srDirty[DUZ2_STAGE_COUNT][4];
    // The targets bound for drawing: the render-target views by slot with the mask of the
    // bound slots, and the depth/stencil view with its bound word (nonzero when bound).
    RM_RENDERTARGET_VIEW_EXC *boundRtViews[DUZ2_RT_SLOTS];
    uint8_t boundRtMask;
    RM_DEPTHSTENCIL_VIEW_EXC *boundDsView;
    uint32_t dsBound;
    STM_SHARP_STAGING_EXC sharpStaging;
    uint8_t *pDescriptorDump;
    // Chip state: the engine mode of the initial state, the shadow of the register the
    // initial state's anti-lock word programs, the primitive-class sequences with the
    // current class, the per-draw counters and the number of the next per-draw dump.
    uint32_t engineMode;
    STM_REG_SHADOW_EXC regShadow;
    uint32_t primitiveClassCmds[STM_PCLASS_COUNT][STM_PCLASS_DWORDS];
    uint32_t primitiveClass;
    uint64_t perDrawCounters[STM_PERDRAW_COUNTERS];
    uint32_t dumpCounter;
    // Compute context switch.
    uint32_t requestedContext;
    uint32_t currentContext;
    MM_ALLOCATION_EXC contextState;
    STM_BLOCKPOOLS_EXC blockPools;
    // The kernel's 3D-blit block, which the 3D-blit template was built from.
    uint32_t blt3DBlock[BLT3D_BLOCK_DWORDS];
    // The kernel's compute-blit block, which the compute-blit template was built from.
    uint32_t csBltBlock[CSBLT_BLOCK_DWORDS];
    uint32_t csBltReady;  // the compute-blit template was built
    uint32_t cteDumpEnabled;
    uint32_t serverId;
    uint32_t regImage;
    HWM_ALLOCPOOL_EXC *pSignaturePool;
    UTIL_ARRAYLIST *pRangeList;   // HWM_RANGE_REQUEST_EXC: requests for memory ranges
    UTIL_ARRAYLIST *pRangeList2;  // HWM_DEFERRED_RANGE_EXC: requests no range was free for
    // Non-zero: a CPU lock neither submits pending commands nor waits for the chip.
    // Nothing in the drivers sets it.
    uint32_t noFlush;
    uint32_t pending3DSignature;  // 3D work waits for a signature
    // Signatures and bridge time stamps: the blocks not yet dumped, where the frame
    // stands (the chip device's present counts the frames), the entry being bracketed,
    // and three shader numbers that bridge entries record and no operation of the core sets.
    UTIL_ARRAYLIST *pSignatureList;
    UTIL_ARRAYLIST *pBridgeList;
    uint32_t frameNumber;
    uint32_t drawNumber;  // bridge entries of the frame
    HWM_BRIDGE_ENTRY_EXC bridgeEntry;
    uint32_t bridgeEntryOpen;
    uint32_t shaderNumbers[3];
    // Free dwords of the current command buffer as the chip device recorded them when it
    // opened the buffer (the header's dwords already taken).
    uint32_t cmdFreeDwords;
    // The copy engine's temporary source: host data that does not fit a command buffer.
    MM_ALLOCATION_EXC ceTempSource;
    HWM_CMODEL_INFO_EXC cmodel;
    DUZ2_CONTENT_WORD_EXC content;
    DUZ2_SERVERIMAGE_EXC *pImage;  // not owned; survives the clear of InitServer_exc
    // Linear copies of decoded pictures by picture index, which CPU locks of decode
    // targets read while the copy flag is set; each a resource record of its own.
    RM_RESOURCE_EXC *readBackSurfaces[DUZ2_READ_BACK_SURFACES];
    uint32_t readBackCopy;
    // The CnM engine's firmware was uploaded (a server image, which no front end
    // provides, would keep it across servers).
    uint32_t bootCodeLoaded;
    // A video-process device attached to a resource's video records; no operation of the
    // drivers attaches one.
    void *attachedVideoProcess;
    // The colour enhancement's second overlay (null while off) and the intermediate
    // X8R8G8B8 surface of its present path (null until a present through it); the chip
    // device's teardown releases both.
    DUZ2OverlayDevice9_exc *tinturaOverlay;
    RM_RESOURCE_EXC *presentSurface;
};

// Process-wide: each server takes the current value as its id and increments it.
extern uint32_t ServerId;

// The size of the server record; the argument is not read.
KQG_EXPORT uint32_t CalcServerSize_exc(DUZ2_CREATESERVER_EXC *pCreate);
// Builds the server in the memory the record names: 0 or a negative status.
KQG_EXPORT int InitServer_exc(DUZ2_CREATESERVER_EXC *pCreate);
// Tears the server down; its memory stays the caller's. 0.
KQG_EXPORT int DestroyServer_exc(DUZ2Server_exc *pServer);

KQG_EXPORT void InitRegImage_exc(DUZ2Server_exc *pServer);
KQG_EXPORT void ContentFlagSet(DUZ2Server_exc *pServer, CMD_CONTENT_EXC kind);

// Where an emitter of the core writes: at the caller's cursor when one is given, else in
// command space of its own, reserved in the selected GPU context under the server's
// command content word together with the list entries its addresses take, and committed
// with exactly the dwords written.
class DUZ2CommandSpace {
public:
    DUZ2CommandSpace(DUZ2Server_exc *pServer, uint32_t **ppCursor, uint32_t dwords,
                     uint32_t allocations = 0, uint32_t patches = 0);
    DUZ2CommandSpace(const DUZ2CommandSpace &) = delete;
    DUZ2CommandSpace &operator=(const DUZ2CommandSpace &) = delete;

    // Without room nothing may be written.
    bool granted() const { return cursor_ != nullptr; }
    // The write position, for the emitters that write into this space.
    uint32_t **cursor() { return &cursor_; }
    void put(uint32_t word) { *cursor_++ = word; }
    // Advances the caller's cursor past what was written, or commits the own space.
    void release();

private:
    DUZ2Server_exc *server_;
    uint32_t **caller_;
    uint32_t *start_ = nullptr;
    uint32_t *cursor_ = nullptr;
};

// Registers a GPU address written at `location`: the allocation at relocation slot
// SlotBase[driverId] + index, read or written by the GPU, at a byte offset.
void DUZ2AddAddressAt(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAllocation,
                      MM_DRIVERID_EXC driverId, uint32_t index, bool write, int64_t offset,
                      uint32_t *location);
inline void DUZ2AddAddress(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAllocation,
                           MM_DRIVERID_EXC driverId, bool write, int64_t offset, uint32_t *location)
{
    DUZ2AddAddressAt(pServer, pAllocation, driverId, 0, write, offset, location);
}
// Closes the relocation slot SlotBase[driverId] + index at `location`.
void DUZ2FreeSlotAt(DUZ2Server_exc *pServer, MM_DRIVERID_EXC driverId, uint32_t index,
                    uint32_t *location);
inline void DUZ2FreeSlot(DUZ2Server_exc *pServer, MM_DRIVERID_EXC driverId, uint32_t *location)
{
    DUZ2FreeSlotAt(pServer, driverId, 0, location);
}
KQG_EXPORT void InitBitCountTable(DUZ2Server_exc *pServer);
KQG_EXPORT void InitShaderStageValueAndFuncTable_exc(DUZ2Server_exc *pServer);
// Relies on a cleared server.
KQG_EXPORT void InitHardwareCommands_exc(DUZ2Server_exc *pServer);
KQG_EXPORT void LoadUserAppSetting_exc(DUZ2Server_exc *pServer, const UTIL_CFG3D_SETTING *pSetting);
// 0, or the status of the simulator's dump query.
KQG_EXPORT int GetCTEDumpIsEnabled(DUZ2Server_exc *pServer);
// Fills the option block: the status of the last registry call.
KQG_EXPORT int InitRegistryOptions_exc(DUZ2Server_exc *pServer, uint32_t context);

// The stage-table entry of a stage type 0xfffa to 0xffff.
inline DUZ2_STAGE_ENTRY_EXC *DUZ2StageEntry(DUZ2Server_exc *pServer, uint32_t stageType)
{
    return &pServer->stages[stageType - DUZ2_STAGE_TYPE_FIRST];
}

// The identifier of the application profile that matched the process, 0 when none did.
inline uint32_t DUZ2ApplicationId(const DUZ2Server_exc *pServer)
{
    return pServer->pPatch ? pServer->pPatch->appId : 0;
}

// Whether the value is one of the listed ones (application ids, types).
inline bool DUZ2IsOneOf(uint32_t value, std::initializer_list<uint32_t> values)
{
    for (uint32_t v : values)
        if (v == value)
            return true;
    return false;
}
