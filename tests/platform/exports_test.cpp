// What both drivers export of the platform layer, module by module, and the linkage
// every export has (see support/library_exports.h for the rule).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/library_exports.h"

namespace {

// One module's share of a driver's symbol table. A name belongs in exactly one of the two lists,
// since the same symbol cannot be both visible and hidden.
struct ModuleExports {
    // Becomes the end of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores, which is what GoogleTest accepts there.
    const char *module;
    // Holds variables as well as functions: g_bRunVMI, hOSmodule and pfn_ioctl are data that other
    // tests read directly.
    std::vector<const char *> exported;
    // Helpers that exist inside the driver but must not be visible from outside. An empty list
    // means that the module has no helper to check, not that everything in it is exported.
    std::vector<const char *> hidden;
};

// The strings are compared with symbol names in the built libraries, so spelling and case have to
// match the symbols exactly, even where a name looks odd. When a function is added, renamed or
// removed on purpose, its row changes with it; making a helper visible means moving its name from
// the second list to the first. The same rows serve both drivers, so a name can be listed only if
// both export it.
const ModuleExports kModules[] = {
    {"kqg_keinterface",
     {"kqgOpenMinor", "kqgKernelAvailable", "kqgOpen", "kqgOpenByScreen",
      "kqgQuerySubDeviceIndex", "kqgEnumDevice", "kqgGetBusid", "kqgFreeBusid",
      "kqgGetBusidByDeviceIndex", "kqgMap", "kqgUnmap", "kqgClose", "kqgGetDisplayInfo",
      "kqgGetIGAInfo", "kqgCreateCtx", "kqgDestroyCtx", "kqgLock", "kqgUnlock", "kqgClipNotify",
      "kqgAddDrawable", "kqgRmDrawable", "kqgGetDrawableSize", "kqgQueryDisplayCaps",
      "kqgQueryOutputCaps", "kqgModeSet", "kqgCursorSet", "kqgGammaSet", "kqgDpmsSet",
      "kqgGetModeTiming", "kqgLeaveVT", "kqgEnterVT", "kqgCheckDeviceCombination", "kqgInit2D",
      "kqgWaitChipIdle", "kqgEscapeCall", "kqgFlush2DDraw", "kqgInit2DScreen",
      "kqgDeInit2DScreen", "kqgAcquireAperture", "kqgReleaseAperture", "kqgSetPS",
      "kqgCreateAllocation", "kqgDestroyAllocation", "kqgLockAllocation", "kqgUnlockAllocation",
      "kqgWaitAllocationIdle", "kqgCreateOverlay", "kqgDestroyOverlay", "kqgUpdateOverlay",
      "kqgFlipOverlay", "kqgGetVideoCaps", "kqgGetAddressConfig", "kqgQueryInfo", "kqgWaitFunc",
      "kqgAcquireOverlay", "kqgReleaseOverlay", "kqgSetOverlay", "kqgOverlayFlip", "kqgSetFrc",
      "kqgSetCec", "kqgWaitEvent", "kqgSetEDPFalg", "kqgSetShrink", "kqgGetShrink",
      "kqgSetBootNoisePatchEnd", "kqgSkipForceCrtOn"},
     {}},
    {"esc_icd_linux",
     {"__svcSendOSEscape", "cmEscape", "DUZ2Escape", "DUZ2Escape2"},
     {"escQueryAdapter"}},
    {"ctx_icd_linux",
     {"svcInitialization", "svcDeInitialization", "svcEnumSubDevice", "svcCreateDevice",
      "svcDestroyDevice", "svcCreateContext", "svcDestroyContext", "svcBindServiceGPUContext",
      "svcGetGPUNumber", "svcQuerySubDeviceIndexInfo", "g_bRunVMI", "hOSmodule", "pfn_ioctl",
      "hwNULL", "svcCreateSyncObject2", "svcDestroySyncObject2", "svcWaitSyncObject2",
      "svcSignalSyncObject2", "svcPresent", "svcGetPrimarySurface", "svcOpenResource",
      "__svcGetSurfaceByDrawableId", "svcFreeOpenResourceInfo", "svcGetAllocationInfo",
      "svcSetHyperDecode", "svcGetHwContext", "svcAddHWCtxBuffer", "svcRemoveHWCtxBuffer",
      "svcSwapLocalVid", "svcDeviceChanged", "svcGetMsc", "svcWaitVsync",
      "svcNeedRestoreFrontBuffer", "svcCloseResource", "svcSetDisplayMode",
      "svcSetExclusiveDisplay", "svcMapUnmapPageTable", "svcHasCpuInvisibleSeg",
      "svcCreateSyncObject", "svcQueryHybridMode", "svcQueryPageTableStatus", "svcPlayerCommand",
      "svcNotifyClientCount", "svcSetQueuedLimit", "svcGetMonitorInfo", "svcGetDeviceIdentifier",
      "svcDestroySyncObject", "svcGetDrawableShareData"},
     {"__videoOSDevice"}},
    {"cm_icd_common",
     {"cmGetSpace", "cmReleaseSpace", "cmGetTempSpace", "cmReleaseTempSpace", "cmSetGPUSelection",
      "cmGetGPUSelection", "cmAddSplitPoint", "cmSetOpenCLOnlyFlags", "cmClearOpenCLOnlyFlags",
      "cmAllocationTracking", "cmContentFlagEnable", "cmNeedUpdateFullAddress",
      "cmGetAllocationState", "cmClearAllocation", "cmCheckAllocationState",
      "cmCModelFlushEngine", "cmPresent", "cmMerge", "cmAddAllocation", "cmFreeSlot",
      "cmSavePatchList", "cmRestorePatchList", "cmHwPatchingEnable", "cmAddAllocationHwPatch",
      "cmFreeSlotHwPatch", "cmSaveAllocationListHwPatch", "cmRestoreAllocationListHwPatch",
      "cmContextSyncWait", "cmFlush", "cmReset", "pfnCModelFlushEngine"},
     {}},
    {"cm_linux", {"__svcFlushEngine", "__svcRender", "cmSetWaitObjectFence"}, {}},
    {"mm_icd_linux",
     {"__svcCreateAllocation", "__svcDestroyAllocation", "__svcLockAllocation",
      "__svcUnlockAllocation", "svcAllocPrimary", "amiKMCreateAllocationDesc",
      "amiKMCreateAllocation", "amiKMDestroyAllocation", "amiKMLockAllocation",
      "amiKMUnLockAllocation"},
     {}},
    {"mm_icd_common",
     {"mmAlloc", "mmFree", "mmLock", "mmUnlock", "mmGetKMHandle", "mmGetReservedPhyAddr",
      "mmGetAllocationPhysicalAddress", "mmGetAllocationPatchInfo", "mmSendFence",
      "mmGetCurrentFence", "mmGetActiveDevice", "mmSaveFenceID", "mmCreateAllocationManager",
      "mmDestroyAllocationManager", "mmInitalize", "mmDestroy", "mmInitalizeDc", "mmDestroyDc",
      "mmUpdateEvent", "mmRemoveEvent", "mmMap", "mmUnMap", "mmSync", "mmRegisterEvent"},
     {}},
    {"video_service",
     {"__videoHelperInitialization", "__videoHelperDeInitialization", "__videoHelperInitService",
      "__videoHelperDeInitService", "xvideo_cmBroadCast_wrapper", "cmResetExt",
      "KQGGetServerScreenIndex", "__videoGetHWCaps", "__glDumpCommandData", "__glDumpPath"},
     {}},
    {"OverlayCB",
     {"KQGCreateOverlayCB", "KQGUpdateoverlayCB", "KQGFlipOverlayCB", "KQGDestroyOverlayCB"},
     {}},
    {"kqgdri_interface",
     {"KQGDRIGetDrawableInfo", "KQGDRICreateDrawable", "KQGDRIDestroyDrawable",
      "KQGDRICreateContext", "KQGDRIDestroyContext"},
     {}},
    {"SWindowManger",
     {"KQGXGetDrawableScreenPosition", "KQGCreateHWDrawable", "KQGXineramaGetScreenIndex",
      "__pWindowFuncTbl"},
     {"__XWindwoFuncTbl"}},
    {"os_utility_icd",
     {"osInitCriticalSection", "osDeleteCriticalSection", "osEnterCriticalSection",
      "osLeaveCriticalSection", "osAcquireMutex", "osReleaseMutex", "osUSleep",
      "osQueryPerformanceCounter", "osQueryPerformanceFrequency", "osGetSystemTimes", "osLoadDLL",
      "osGetProcAddress", "osDebugBreak", "osDebugPrintV", "osAssert", "bPrintToFile",
      "osm_filter", "bFirstLog", "OS_PRINT", "int_sprintf", "int_vsprintf", "int_itoa",
      "int_ftoa", "int_utox", "_ToFloatString"},
     {}},
    {"os_mem_icd",
     {"osAllocMem", "osFreeMem", "osAllocUserMem", "osFreeUserMem", "osGlobalAlloc",
      "osGlobalFree", "osMemReallocSmart", "osHeapMemInit", "osHeapMemFini", "osDetectMemLeak",
      "hMemHeap", "osiAllocMem", "osiAllocUserMem", "osiFreeMem", "osiFreeUserMem"},
     {"osAllocMemUncleared"}},
    {"os_file_icd",
     {"utf8_to_wchar", "wchar_to_utf8", "osOpenFile", "osReadFile", "osWriteFile", "osCloseFile",
      "osGetFileSize", "osDeleteFile", "osDumpDataFile", "osReadConfigFile",
      "osLoadVideoGPShaderFile", "osReadVideoGPShaderFile", "osReadConfigFileCModel",
      "osWriteConfigFile", "osInitFileIo", "osGetConfigFilePath", "osCheckFileExistence",
      "osInitPatch"},
     {"osiMapOpenAccess", "osiMapCreateMode", "osiMapFileMapAccess", "osiMapViewAccess",
      "osiGetFileSizeEx", "get_file_size"}},
    {"os_registry_icd",
     {"osRegistryQuery", "osRegistryQueryEx", "osRegistrySet", "osRegSet", "osRegQueryAndSet",
      "osiFindDevnodeKey", "RegOpenKey", "RegOpenKeyEx", "RegQueryValueEx", "RegSetValueEx",
      "RegCloseKey", "osiReadRegistry", "osiWriteRegistry", "osiGetOSVer"},
     {}},
    {"ArrayList",
     {"utlArrayListCreate", "utlArrayListDestroy", "utlArrayListNew", "utlArrayListAdd",
      "utlArrayListInsert", "utlArrayListDelete", "utlArrayListDeleteAll", "utlArrayListReserve",
      "utlArrayListGetAt", "utlArrayListGetHead", "utlArrayListGetCount", "utlArrayListGetNext",
      "utlArrayListLookFor", "utliArrayListSetSize"},
     {}},
    {"LinkList", {"utlLinkListInsert", "utlLinkListInsertAfter", "utlLinkListDelete"}, {}},
    {"InstanceCache",
     {"utlGetCRC32", "CRC32Table", "utlIsPow2", "utlNearestLog2", "utlCreateInstanceCache",
      "utlDestroyInstanceCache", "utlLookupInstance", "utlReleaseInstance", "utlDeleteInstance",
      "utlDeleteAllInstance", "utlGetInstance", "utlGetInstanceCnt", "utlGetInstanceUniqueId",
      "utlSetValidKeySize", "utliGrowUpInstanceCache"},
     {}},
    {"ApplicationPatchManager",
     {"apmProcessFileData", "apmCalcDataSize", "apmLoadData", "apmCalcPatchSize", "apmLoadPatch",
      "dpImagePathMatch", "dpFileExist"},
     {"apmiLoadData"}},
    {"Config3DSetting",
     {"Cfg3DGetConst", "Cfg3DEnable", "Cfg3DMapPatch"},
     {"Cfg3DDefGlobalSetting", "Cfg3DFeature"}},
    {"MemoryArray",
     {"utlMemoryArrayCreate", "utlMemoryArrayAllocate", "utlMemoryArrayFree",
      "utlMemoryArrayDestroy"},
     {"utliMemoryArrayIsInUse", "utliMemoryArrayForEachInUse"}},
    {"ListHeap",
     {"utlListHeapCreate", "utlListHeapAllocate", "utlListHeapFree", "utlListHeapAvailableSize",
      "utlListHeapGetNodeOffset", "utlListHeapGetNodeSize", "utlListHeapDestroy"},
     {}},
    {"Heap",
     {"utlFenceHeapCreate", "utlFenceHeapAllocate", "utlFenceHeapSaveFenceValue",
      "utlFenceHeapFree", "utlFenceHeapPack", "utlFenceHeapIsFenceBack",
      "utlFenceHeapGetNodeNextActiveContext", "utlFenceHeapAvailableSize",
      "utlFenceHeapGetNodeOffset", "utlFenceHeapGetNodeSize", "utlFenceHeapDestroy",
      "UtilCreateScratchHeap", "UtilAllocateScratchHeap", "UtilFreeScratchHeap",
      "UtilCreateScratchHeapItem", "UtilDestroyScratchHeapItem", "UtilDestroyScratchHeap"},
     {"UtilAllocateScratchHeapUncleared"}},
    {"AllocationManager",
     {"amCreateAllocationManager", "amDestroyAllocationManager", "amCreateAllocation",
      "amDestroyAllocation", "amLockAllocation", "amUnlockAllocation", "amMapAllocation",
      "amUnMapAllocation", "amSaveFenceID", "amSaveFenceIDGDI", "amSyncAllocation",
      "amPackAllocation", "amCreateResource", "amDestroyResource", "amAddAllocationToResource",
      "amRemoveAllocationFromResource", "amGetAllocationListInResource",
      "amGetResourceForAllocation", "amIsAllocationUnManaged", "amGetAllocationSize",
      "amGetAllocationInfo", "amiGetAllocationPoolIndex", "amiCreateEmptyAllocationPool",
      "amiCreateAllocationPool", "amiAllocationFromPool", "amiFreeToPool",
      "amiFreeAllocationRenameChain", "amiPackAllocationPool", "amiDestroyAllocationPool"},
     {}},
    {"cpum",
     {"cpumInitialize", "pfnMemCopyDW", "pfnMemCopyCmpDW", "pfnMemCmpXhgDW", "pfnMemCopyQDW_align",
      "pfnMemCopyQDW_unaligned", "pfnMemSetDW", "pfnMatrixV3By3x3", "pfnMatrixV3By4x3",
      "pfnMatrixV4By4x4", "pfnMatrixV4By4x4Trans", "pfnNormalizeV3", "pfnPow", "pfnExp",
      "pfnMatrixCopyByCol_ff", "pfnMatrixCopyByCol_ff_align", "pfnMatrixCopyByCol_fd",
      "pfnMatrixCopyByCol_fd_align", "pfnMatrixInverse_dd", "pfnMatrixInverse_dd_align",
      "pfnMatrixInverse_fd", "pfnMatrixInverse_fd_align", "pfnMatrixInverse_ff",
      "pfnMatrixInverse_ff_align", "pfnMatrixProduct_fff", "pfnMatrixProduct_fff_align",
      "pfnMatrixProduct_ddd", "pfnMatrixProduct_ddd_align", "pfnMatrixProduct_fdd",
      "pfnMatrixProduct_fdd_align", "pfnMatrixProduct_dff", "pfnMatrixProduct_dff_align",
      "pfnMatrixProduct_dfd", "pfnMatrixProduct_dfd_align", "pfnMatrixProduct_ffd",
      "pfnMatrixProduct_ffd_align", "pfnMatrixProduct2Trans_fff",
      "pfnMatrixProduct2Trans_fff_align", "pfnMatrixProduct2Trans_ddd",
      "pfnMatrixProduct2Trans_ddd_align", "pfnMatrixProduct2Trans_fdd",
      "pfnMatrixProduct2Trans_fdd_align", "pfnMatrixProduct2Trans_dff",
      "pfnMatrixProduct2Trans_dff_align", "pfnMatrixProduct2Trans_dfd",
      "pfnMatrixProduct2Trans_dfd_align", "pfnMatrixProduct2Trans_ffd",
      "pfnMatrixProduct2Trans_ffd_align", "cpumMemCopyCmp", "cpumMemCmpXhg",
      "cpumMemCpyQDwUnaligned", "cpumMatrixCopyByCol_ff_align", "cpumMatrixCopyByCol_fd_align",
      "cpumMatrixInverse_fd_align", "cpumMatrixInverse_dd_align", "cpumMatrixProduct_dfd_align",
      "cpumMatrixProduct_dff_align", "cpumMatrixProduct2Trans_ffd_align", "cpumMatrixV3By3x3",
      "cpumMatrixV3By4x3", "cpumMatrixV4By4x4Trans", "cpumNormalizeV3", "cpumPow",
      "cpumFloatToFX8Dot6", "cpumFloatToFX4Dot8", "cpumFloatToFXnDotm"},
     {}},
    {"math_clang",
     {"cpumBSF_clang", "cpumBSR_clang", "cpumMatrixCopyByCol_ff_clang",
      "cpumMatrixCopyByCol_fd_clang", "cpumMatrixProduct_fff_clang", "cpumMatrixProduct_ddd_clang",
      "cpumMatrixProduct_fdd_clang", "cpumMatrixProduct_dff_clang", "cpumMatrixProduct_dfd_clang",
      "cpumMatrixProduct_ffd_clang", "cpumMatrixProduct2Trans_fff_clang",
      "cpumMatrixProduct2Trans_ddd_clang", "cpumMatrixProduct2Trans_fdd_clang",
      "cpumMatrixProduct2Trans_dff_clang", "cpumMatrixProduct2Trans_dfd_clang",
      "cpumMatrixProduct2Trans_ffd_clang", "cpumMatrixInverse_dd_clang",
      "cpumMatrixInverse_fd_clang", "cpumMatrixInverse_ff_clang", "cpumMatrixV3By3x3_clang",
      "cpumMatrixV3By4x3_clang", "cpumMatrixV4By4x4_clang", "cpumMatrixV4By4x4Trans_clang",
      "cpumNormalizeV3_clang", "cpumPow_clang", "cpumExp_clang"},
     {}},
    {"movedata_clang",
     {"cpumMemCopy_clang", "cpumMemCopyQDW_clang", "cpumMemCopyCmp_clang", "cpumMemCmpXhg_clang",
      "cpumMemSet_clang"},
     {}},
};

using kqgtest::built::DriverLibrary;
using kqgtest::built::driverLibraries;

// The parameter is a pair because Combine produces tuples. Driver comes first and module second,
// an order that the structured binding in the test and the name generator both depend on.
class ModuleExportsTest : public ::testing::TestWithParam<std::tuple<DriverLibrary, ModuleExports>> {};

// One case covers one module in one driver, so a failure names both at once, and a module exported
// correctly by one driver and wrongly by the other fails only for the second.
TEST_P(ModuleExportsTest, ExportsItsNamesWithTheirLinkageAndHidesItsHelpers)
{
    // Binds by reference to the stored parameter, which avoids copying the name lists and stays
    // valid for as long as the test runs.
    const auto &[driver, module] = GetParam();
    // Works on the library file at the given path, so it judges what the finished driver offers to
    // a program loading it, not what this test program happens to link. Visible and hidden names
    // go into one call, as both are questions about the same symbol table.
    kqgtest::expectExports(driver.path(), module.exported, module.hidden);
}

// Combine crosses every driver with every row: 27 modules and two drivers make 54 cases. A new row
// or driver is picked up without touching this instantiation.
INSTANTIATE_TEST_SUITE_P(
    Platform, ModuleExportsTest,
    ::testing::Combine(::testing::ValuesIn(driverLibraries), ::testing::ValuesIn(kModules)),
    [](const auto &info) {
        // Driver name, underscore, module name. Both parts are needed: the module alone would
        // occur once per driver, and GoogleTest rejects duplicate names within an instantiation.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).module;
    });

// Takes the driver alone as its parameter, because the rule concerns the library as a whole and
// repeating it for each module would check the same symbols again.
class LinkageRuleTest : public ::testing::TestWithParam<DriverLibrary> {};

// Complements the module lists, which only speak of names someone wrote down. Here the symbols are
// read from the library itself, so an export that no row mentions is examined too.
TEST_P(LinkageRuleTest, EveryExportFollowsTheRuleAndNoEmulatorNameLeaks)
{
    const char *path = GetParam().path();
    kqgtest::expectLinkageRule(path);
    // Searching with rfind from position 0 can only match at the very start, so it returns 0
    // exactly for names with this prefix. A name like kqg_emu_open would give 0 and fail; kqgOpen,
    // or one with the prefix further in, gives npos and passes. The loop uses EXPECT, so one run
    // lists all the offending names.
    for (const kqgtest::DynamicSymbol &symbol : kqgtest::dynamicSymbols(path))
        EXPECT_NE(symbol.name.rfind("kqg_emu_", 0), 0u) << symbol.name;
}

// The map itself: standard-library instances that a library without it exports stay out.
TEST(ExportMapTest, KeepsTheStandardLibrarysInstancesOut)
{
    // The control half of the test: a library built without the map, read first to show that
    // standard-library symbols do appear when nothing holds them back.
    const std::vector<kqgtest::DynamicSymbol> unmapped =
        kqgtest::dynamicSymbols(KQG_EXPORTS_UNMAPPED_PROBE);
    // Without this check the second half could pass for the wrong reason, since a probe with no
    // standard-library symbols has nothing to hide. One such symbol is enough to make the
    // comparison meaningful.
    EXPECT_TRUE(std::any_of(unmapped.begin(), unmapped.end(), kqgtest::isStandardLibrary))
        << "the probe instantiates nothing the map would have to keep out";

    // The mapped probe must still export its own two functions, so a map that hid everything would
    // fail here. No hidden list is passed, as the probe has no helpers to name.
    kqgtest::expectExports(KQG_EXPORTS_MAP_PROBE, {"kqgMapProbe", "cmMapProbe"});
    // The same rule the drivers are held to, applied to a small library where the map is the thing
    // under test. A failure here as well as in the drivers points at the map before any one
    // module.
    kqgtest::expectLinkageRule(KQG_EXPORTS_MAP_PROBE);
}

// The parameter is the driver itself and not a tuple, so its name alone is a sufficient and unique
// suffix. The driver list is the one used for the module cases, which keeps both suites on the
// same libraries.
INSTANTIATE_TEST_SUITE_P(Drivers, LinkageRuleTest, ::testing::ValuesIn(driverLibraries),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
