// What both drivers export of the device layer, with the linkage the project's rule gives
// each name (see support/library_exports.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/library_exports.h"

namespace {

const std::vector<const char *> kExported = {
    // ddi_conversions
    "Util_D3DFormatToHwFormat_exc", "Util_HwFormatToD3DFormat_exc", "Util_D3DFormatToRmFlags",
    "Util_D3DFlagToRmFlags", "Util_D3DFlagToDUZ2ResourceDimension", "Util_D3DPoolToDUZ2Pool",
    "Util_D3DMultiSampleTypeToCount", "Util_HwFormatEnableAlphaChannel_exc",
    "Util_HwFormatAlphaOverride_exc", "Util_D3DAPIFormatToHWFormat_exc",
    "Util_mapDDPalFlagstoHwFormat_exc", "UTIL_Float2S10E5", "FastPow", "Util_D3DColorToRMColor",
    // sysv_ipc
    "vpmi9_ConnectCreateSemaphore", "vpmi9_ConnectOnlySemaphore", "vpmi9_LockSemaphore",
    "vpmi9_UnLockSemaphore", "vpmi9_DiscardDestroySemaphore", "vpmi9_ConnectCreateShm",
    "vpmi9_ConnectOnlyShm", "vpmi9_DetachDestroyShm",
    // the chip device
    "ChipDevice::Create", "ChipDevice::CalcPrivateDataSize", "DUZ2Device9_exc::Create",
    "DUZ2Device9_exc::DestroyDevice", "DUZ2Device9_exc::cmBroadCast",
    "DUZ2Device9_exc::CreateResource", "DUZ2Device9_exc::GetCmdBuf",
    "DUZ2Device9_exc::CreateResourceViews", "DUZ2Device9_exc::PresentShrinkBlt",
    // the video engines
    "VPM9_MemMan_exc::Create", "VPM9_MemMan_exc::GetIndex", "VPM9_MemMan_exc::FillBufPatch",
    "vpmi9_SendInternalFence", "vpmi9_WaitSyncObject", "GetFenceValue", "ClearFenceValue",
    "NV12Size", "vpmi9_KickOffVpp", "vpmi9_KickOffVcp", "vpmi9_KickOffCnm", "vpmi9_KickOffVcpCmd",
    "vpmi9_InitialVPP", "vpmi9_InitialVCP",
    // the VPP blit and fill
    "vpm9_Blt_exc", "vpm9_Clear_exc", "vpm9_InitialVPP", "SetSectorMode", "SetSrcPaletteTable",
    "InitColorConversionTable", "FloatToE5M24", "GetTileStride", "GetCCTableIndex",
    "SetNV12LinearHeightReg", "AddNV12LinearHeightRegIntoCmdBuf", "vpm9_Upload_exc",
    "vpm9_SurfaceCopyBlt_exc",
    // blits, locks and present
    "vpm9_Lock_exc", "vpm9_Unlock_exc", "bSrcDstOverlap", "cmClearAllocationUsage",
    // the decode device, tiled surfaces and temporary surfaces
    "DUZ2DecodeDevice9_exc::Create", "DUZ2DecodeDevice9_exc::DecodeExecute",
    "DUZ2DecodeDevice9_exc::FirmWareSetting_CnM", "GetMSBPosition", "GetAddrOffsetInBytes",
    "NV12TtoXRGBT", "vpmi9_DumpBINFile", "vpmi9_DumpBMPFile", "vpmi9_CreateTempResource_exc",
    // the overlay device and the video 3D blit
    "DUZ2OverlayDevice9_exc::Create", "DUZ2OverlayDevice9_exc::FlipOverlay", "cmFreeSlot_exc",
    "vpmi9_3DBlt_exc", "vpmi9_rmBlt_exc", "vpmiPrepare3DBlt_exc", "_vpmi3DBlt_exc",
    "_vpmi_3DBlt_exc", "_vpmi_3DBlt_SetBltSrcDst_exc", "VPMProgramSpecificRegister",
    "vpmiEndup3DBlt_exc",
    // the processor's blit and the colour enhancement
    "vpmi9_CpuBlt_exc", "FloatToShortFloat", "ConvFP16toNORM", "EmulateHWFTOI", "vpmiCalcTileAddr_exc",
    "vpmiUpdateXRGBPacking", "vpm9_GetTintaPara_exc", "vpm9Tintura", "vpm9TinturaDestroy",
    "vpm9TinturaCheck", "vpm9_PresentBlt_exc",
    // the VC-1 and WMV9 IDCT paths with their engine data
    "DUZ2DecodeDevice9_exc::DecodeWMV9AndVC1IDCTMC", "DUZ2DecodeDevice9_exc::DecodeVC1IDCTMC",
    "DUZ2DecodeDevice9_exc::PrepareVC1Decode", "DUZ2DecodeDevice9_exc::CreateWMV9VC1Context_D2ODI",
    "DUZ2DecodeDevice9_exc::DestroyWMV9VC1Context_D2ODI", "DUZ2DecodeDevice9_exc::vc1_SetICReg0XC74",
    "DUZ2DecodeDevice9_exc::vc1_SetPicParametersReg", "ShaderCode_VC1IDCT", "ShaderCode_VC1IDCT_dbg",
    "ShaderCode_VC1IDCT_IFrame", "ShaderCode_VC1IDCT_IF", "ShaderCode_VC1_IDCT_DBK_IF", "ShaderCode_VC1IDCT_size",
    "ShaderCode_VC1IDCT_dbg_size", "ShaderCode_VC1IDCT_IFrame_size", "ShaderCode_VC1IDCT_IF_size",
    "ShaderCode_VC1_IDCT_DBK_IF_size", "Constant_VC1_IDCTMC_SLOT0", "Constant_VC1_IDCTMC_SLOT1",
    "Constant_VC1_IDCTMC_SLOT2", "Constant_VC1_IDCTMC_SLOT3", "Constant_VC1_IDCTMC_SLOT0_Size",
    "Constant_VC1_IDCTMC_SLOT1_Size", "Constant_VC1_IDCTMC_SLOT2_Size", "Constant_VC1_IDCTMC_SLOT3_Size"};

// Records that reach the exports only as parameter types.
const std::vector<const char *> kSignatures = {
    "vpm9Tintura(DUZ2Server_exc*, _VPM9_TINTURAPARAM*)",
    "DUZ2Device9_exc::WrapResource(_KQG_VADRVARG_WRAPRESOURCE*)"};

// Helpers that are defined, not exported.
const std::vector<const char *> kDefined = {"GetScaleShift", "vpmiColourEnhancement", "vpmiTonalAdjustment"};

// Helpers of the device layer that no outside program calls.
const std::vector<const char *> kHidden = {"vpmi9_JoinStatistics", "vpmi9_LeaveStatistics",
                                           "VPM9_RingSpace::Open", "hwmiLinearCopyDwords"};

TEST(DeviceExportsTest, FunctionsAreExportedWithCxxLinkageAndHelpersHidden)
{
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        SCOPED_TRACE(driver);
        kqgtest::expectExports(driver, kExported, kHidden);
        kqgtest::expectExportedSignatures(driver, kSignatures);
        kqgtest::expectDefined(driver, kDefined);
        kqgtest::expectDefined(driver, kHidden);
    }
}

// The front ends hold the chip device by its interface; both classes come with their
// tables.
TEST(DeviceExportsTest, TheClassesAreExportedWithTheirTables)
{
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        SCOPED_TRACE(driver);
        const std::vector<kqgtest::DynamicSymbol> symbols = kqgtest::dynamicSymbols(driver);
        for (const char *name : {"vtable for ChipDevice", "typeinfo for ChipDevice",
                                 "vtable for DUZ2Device9_exc", "typeinfo for DUZ2Device9_exc"}) {
            EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(),
                                    [&](const auto &symbol) { return symbol.demangled == name; }))
                << name;
        }
    }
}

}  // namespace
