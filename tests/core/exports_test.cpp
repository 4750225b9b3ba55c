// What both drivers export of the GPU core, with the linkage the project's rule gives each
// name (see support/library_exports.h).
#include <gtest/gtest.h>

#include <vector>

#include "support/library_exports.h"

namespace {

// Holds the expected symbol lists of the GPU core and checks both driver libraries against them.
// kExported names the functions and tables that must be visible from outside, grouped by module,
// and kHidden names helpers that must not be. The single test hands both lists to expectExports
// once per driver, so the two libraries have to agree on every entry. Names are written as in the
// source, without C++ name mangling, and the helper applies the linkage rule. The compiler does
// not check these strings, so renaming, adding or removing a core function means editing them by
// hand.
const std::vector<const char *> kExported = {
    // rm_utility: the two tables are variables
    "g_HwFormatTable", "BitCountTable", "f_2_u24", "f_2_u16", "u24_2_f", "u16_2_f",
    "rmFormatHasAlphaChannel_exc", "rmGetChannelMask_exc", "rmGetMaxMipLevels_exc", "rmiGeteBpe",
    "rmCheckDirectFlipSupport", "rmiIsFormatForVideoUse", "rmiCalcResourcePitch_exc",
    "rmiCalcResourceLayout_exc", "rmiCalcResourceLayout_SliceMajor_exc",
    "rmiCalcResource3DTilingLayout_exc", "rmiCalcHeightInTiles_exc", "rmiCalcAddrOffset_exc",
    "rmiCalcTileAddr_exc", "rmiCalc3DTileAddr_exc",
    // stm_utility_exc
    "f32_2_norm", "f32_2_int", "f32_2_f16", "stmPreProcessBCState_exc", "stmGenerateBCSharp_exc",
    "stmGenerateBCSharpForGivenFormat_exc", "stmSetFfcConfig_exc", "stmInitBlockPool_exc",
    "stmCreateBlockPool_exc", "stmRegisterBlockPool_exc", "stmGetNextBlockIdx_exc",
    "stmCheckandWrapBlockPool_exc", "stmLockBlockPool_exc", "stmUnlockBlockPool_exc",
    "stmDestroyBlockPool_exc", "stmDeInitBlockPool_exc", "stmCreateRenameBuffer_exc",
    "stmGetNextRenameBuffer_exc", "stmDestroyRenameBuffer_exc",
    // stm_sshader_exc, stm_ashader_exc, stm_ssas_cb_exc
    "stmSsInitCode_exc", "stmSsInitGbcCode_exc", "stmSsInitCmd_exc", "stmSsInitOutSize_exc",
    "stmSsCalcOutSize_exc", "stmSsGenerateCodeCmd_exc", "stmSetSsVidmemCode_exc",
    "stmSetSsGbcVidmemCode_exc", "stmSsUpdateStateCbFeMasks_exc", "stmSsGenerateInputMapping_exc",
    "stmSsGenerateFrontEndCb_exc", "stmSsFrontEndCbNeedUpdate_exc", "stmSsInitCb_exc",
    "stmSsInitCbCmd_exc", "stmSsUpdateStateCb_exc", "stmSsUpdateViewportCb_exc",
    "stmSsDestroyCode_exc", "stmSsDestroyCb_exc", "stmAsInitCode_exc", "stmAsInitOnOffCmd_exc",
    "stmAsInitOutSize_exc", "stmAsGenerateCodeCmd_exc", "stmAsGenerateAttribCb_exc",
    "stmAsTranslateAttribCbToCodeStateKey_exc", "stmSetAsVidmemCode_exc",
    "stmAsAttribCbNeedUpdate_exc", "stmAsInitCb_exc", "stmAsInitCbCmd_exc",
    "stmAsDestroyCode_exc", "stmAsDestroyCb_exc", "stmSsAsCreateCbInfo_exc",
    "stmSsAsCreateCbInfoPreAlloc_exc", "stmSsAsRelinkCbInfo_exc", "stmSsAsCreateCbAllocation_exc",
    "stmSsAsInitCb_exc", "stmSsAsUpdateCb_exc", "stmSsAsSetCb_exc",
    "stmSsAsReleaseCbAllocation_exc", "stmSsAsReleaseCbInfo_exc",
    // rm_3dblt_exc, 3dblt_exc (the table a variable)
    "rmInit3DBlt_exc", "Init3DBltCmd_exc", "SurfFmtModeTable", "rmiPrepare3DBlt_exc",
    "rmi3DBlt_exc", "rmiEndup3DBlt_exc", "_3DBlt_exc", "_3DBlt_SetVertexStream_exc",
    "_3DBlt_SetBltSrcDst_exc", "_3DBlt_SetSrcColorKeyInPs_exc", "_3DBlt_SetVideoProcAmp_exc",
    "_3DBlt_SetVideoDI_exc", "__rmiIsSrgbFormat_exc", "Ke3DBlt_exc",
    // volume and 3D-tiled copies; rm_csblt_exc, csblt_exc (InitCsBltCmd_exc with C linkage)
    "rm3DTilingBlt_exc", "rmiVolCpuBlt_exc", "rm3DTilingCpuBlt_exc", "rmInitCsBlt_exc", "rmiCanUseCsBlt_exc",
    "rmiPrepareCsBlt_exc", "rmiCsBlt_exc", "rmiEndupCsBlt_exc", "InitCsBltCmd_exc", "_CsBlt_exc",
    // rm_resource: creation and its steps, destruction, shadows, sharing and usage
    "rmCalcPrivateResourceSize_exc", "rmCreateResource_exc", "rmiSetupResourceStructure_exc",
    "rmiCreatePreAllocatedResource_exc", "rmiCreateShadowResourceByCopyLayout_exc",
    "rmiCreateResource_exc", "rmiCreateResourceInternal_exc", "rmiUpdateResourceInfo_exc",
    "rmiUpdateSubResourceInfo_exc", "rmiSetFlagBufInfo_exc", "rmiSetFlagBufWeight_exc",
    "rmiCreateFlagBuf_exc", "rmDestroyResource_exc", "rmGetShadowResource_exc",
    "rmIsResourceInUse_exc", "rmShareResource_exc", "rmUnshareResource_exc",
    "rmUpdateSubresourceDirtyStatus_exc", "rmUpdateResourceUsage", "rmInitResource_exc",
    // rm_lock_exc
    "rmLock_exc", "rmUnlock_exc", "rmiLockUsingTempResource_exc",
    // hwm_range_exc
    "hwmSwitchReservedRange_exc", "hwmProgramAllRanges_exc", "hwmClearRange_exc",
    "hwmUnboundRange_exc", "hwmRemoveUnuseRanges_exc", "hwmSetRanges_exc",
    "hwmAcquireRanges_exc", "hwmFlushMxuCache_exc", "hwmiSetRange_exc", "hwmiWaitRange_exc",
    "hwmiNeedUpdateRangeInfo_exc",
    // rm_view_exc
    "rmCalcPrivateRenderTargetViewSize_exc", "rmCalcPrivateDepthStencilViewSize_exc",
    "rmCalcPrivateShaderResourceViewSize_exc", "rmCalcPrivateUnorderedAccessViewSize_exc",
    "rmCreateRenderTargetView_exc", "rmCreateDepthStencilView_exc",
    "rmCreateShaderResourceView_exc", "rmCreateUnorderedAccessView_exc",
    "rmSetDownSampleView_exc", "ClampToRTRange",
    // rm_state_exc
    "rmFlushInvalidateResource_exc", "rmiSetFbDirtyMask_exc", "rmiSetRtViewCompressState_exc",
    "rmiSetDsViewCompressState_exc", "rmiSetZl1byView_exc", "rmiSetDepthbyView_exc",
    "rmiSetStencilbyView_exc", "rmiSetRtbyView_exc", "rmiSetDepthbyResource_exc",
    "rmiSetStencilbyResource_exc", "rmiSetRtbyResource_exc", "rmiSetDownSampleRt_exc",
    "rmiUpdateShadowBufferStatus_exc", "rmFreeMxuRange_exc",
    // rm_clear_exc
    "rmiInitFlagBuf_exc", "rmiCanRtDsAutoClear_exc", "rmiUpdateAutoClearStatusBeforeFastClear_exc",
    "rmGetSrRangeInfo_exc", "rmCanSrAutoClear_exc", "rmUpdateDsFbStatus_exc", "rmUpdateRtFbStatus_exc",
    "rmClearDsView_exc", "rmClearRtView_exc", "rmiClearBufferUaView_exc", "rmiCeUAVBufferClear_exc",
    "rmiCpuClearDsViews_exc", "rmiCpuClearRtViews_exc", "rmiConvertToFormattedZ_exc",
    "rmiConvertFromFormattedZ_exc",
    // what creation, destruction, locks and ranges call of the modules that follow
    "rmiSyncShadowWithMasterResource_exc", "rmResolveSubresource_exc", "rmSendSrResolveCmd_exc",
    // rm_blt_exc: resolves
    "rmiResolveRtSubresource_exc", "rmiResolveDsSubresource_exc", "rmiSendRtViewResolveCmd_exc",
    // rm_blt_exc: blit selection, copy-engine and processor blits
    "rmBlt_exc", "rmiCanUseCeBlt_exc", "rmiChooseCpuOr3dBlt_exc", "rmiCanEnable3DbltForTexUpload_exc",
    "rmiCanEnableAutoClearForTexUpload_exc", "rmiGetBltBoxFromPreSubresource_exc",
    "rmiCanUseCeBufBlt_exc", "rmiPrepareCeBlt_exc", "rmiCeBlt_exc", "rmiEndupCeBlt_exc",
    "rmiPrepareCeBufBlt_exc", "rmiCeBufBlt_exc", "rmiEndupCeBufBlt_exc", "rmStructCntBlt_exc",
    "rmiCpuBlt_exc", "rmBufferBlt_exc", "rmiBufferCpuBlt_exc", "rmiFbBlt_exc",
    // rm_msaa_exc
    "rmUnifyRtDsMsaaMode_exc", "rmiUpgradeDsToMsaaResource_exc", "rmiDegradeDsToNonMsaaResource_exc",
    "rmiUpgradeRtToMsaaResource_exc", "rmiDegradeRtToNonMsaaResource_exc", "rmiSwapResourceData",
    "rmUpdateMsaaResolveStatus_exc", "rmiClearDownSampledFlag_exc",
    // hwm_counter_exc
    "hwmIssueSignature_exc", "hwmIssue3dSignature_exc", "hwmDumpSignature_exc",
    "BeginBridgeTimeStamp", "EndBridgeTimeStamp", "DumpBridgeTimeStampList", "CalculateTriangleCnt",
    "hwmCreateCounter_exc", "hwmDestoryCounter_exc", "hwmCounterDump_exc", "hwmCounterGetData_exc",
    "hwmiCounterConfig_exc"};

// Inline helpers of the headers and internal helpers.
const std::vector<const char *> kHidden = {
    "rmFormatInfo", "rmFormatBits", "rmFlag", "hwmiTileClass",
    "stmiDestroyCodeTable_exc", "stmiReleaseCb_exc", "rmiFillPrivateDriverData", "rmResolveResource",
    "rmSeparateStencil", "rmiShadowCopyRequest", "rmiShadowSyncRoad", "hwmiRangeEntry", "hwmiSignatureRecordSize",
    "hwmiReleaseCounterLists_exc", "hwmiPutPoolAddress", "stmiFetchCodeTable_exc", "stmiFindCodeRecord_exc",
    "stmiGenerateCodeCmd_exc", "stmiEmitCodeCmd_exc", "stmiInitOnOffCmd_exc", "stmiCreateCb_exc",
    "stmiPutNoCb_exc", "stmiCbNeedUpdate_exc", "stmiCopyFromHost_exc", "rmiTakePoolEntry",
    "rmiViewSlice", "rmiDsTargets", "rmiDepthField", "rmiDsCode",
    "rmiLayoutBits", "rmiSurfaceSize", "rmiAddressWord", "rmShaderResourceTSharp",
    "rmUnorderedAccessCounter", "rmiBltBy3DEngine", "DUZ2PutInlineUpload",
    "rmiStorageBox", "rmiCheckBltRequest", "rmiTakeAllocation", "rmiStartCompanion",
    "rmiStartZl1Companion", "rmiOrStageMasks", "rmiFetchBltBlock"};

// A function with C++ linkage appears in the library's symbol table under a mangled name that also
// encodes its parameter types, while a function with C linkage, such as InitCsBltCmd_exc, and a
// variable at namespace scope, such as g_HwFormatTable, appear under their plain names. Linkage is
// therefore part of what callers outside the library depend on: adding or dropping extern "C"
// changes the symbol even though the source name stays the same, and code linked against the old
// symbol no longer finds it.
TEST(CoreExportsTest, FunctionsAreExportedWithCxxLinkageTablesAsVariables)
{
    // Both drivers are built with the same core, so a name that one of them exports and the other
    // lacks is a failure too. The two macros come from the build and tell the helper which library
    // to look at. Another driver that carries the core can be added to this list without touching
    // the name tables.
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        SCOPED_TRACE(driver);
        // The two lists fail in different ways when they go stale. A misspelled or removed name in
        // kExported cannot be found, so the mistake shows. A misspelled name in kHidden is absent
        // from the library just as a properly hidden one is, so that entry quietly stops guarding
        // anything. When a helper in kHidden is renamed, change its string in the same step. A
        // name belongs in one list only, since no symbol can be both visible and hidden. The trace
        // set above adds the driver to each failure message, because the same name is checked in
        // both libraries.
        kqgtest::expectExports(driver, kExported, kHidden);
    }
}

}  // namespace
