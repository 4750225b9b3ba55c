#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/library_exports.h"

namespace {

const std::vector<const char *> kKernelInterface = {
    "kqgOpenMinor", "kqgKernelAvailable", "kqgOpen", "kqgOpenByScreen",
    "kqgQuerySubDeviceIndex", "kqgEnumDevice", "kqgGetBusid", "kqgFreeBusid",
    "kqgGetBusidByDeviceIndex", "kqgMap", "kqgUnmap", "kqgClose",
    "kqgGetDisplayInfo", "kqgGetIGAInfo", "kqgCreateCtx", "kqgDestroyCtx", "kqgLock",
    "kqgUnlock", "kqgClipNotify", "kqgAddDrawable", "kqgRmDrawable", "kqgGetDrawableSize",
    "kqgQueryDisplayCaps", "kqgQueryOutputCaps", "kqgModeSet", "kqgCursorSet",
    "kqgGammaSet", "kqgDpmsSet", "kqgGetModeTiming", "kqgLeaveVT", "kqgEnterVT",
    "kqgCheckDeviceCombination", "kqgInit2D", "kqgWaitChipIdle", "kqgEscapeCall",
    "kqgFlush2DDraw", "kqgInit2DScreen", "kqgDeInit2DScreen", "kqgAcquireAperture",
    "kqgReleaseAperture", "kqgSetPS", "kqgCreateAllocation", "kqgDestroyAllocation",
    "kqgLockAllocation", "kqgUnlockAllocation", "kqgWaitAllocationIdle",
    "kqgCreateOverlay", "kqgDestroyOverlay", "kqgUpdateOverlay", "kqgFlipOverlay",
    "kqgGetVideoCaps", "kqgGetAddressConfig", "kqgQueryInfo", "kqgWaitFunc",
    "kqgAcquireOverlay", "kqgReleaseOverlay", "kqgSetOverlay", "kqgOverlayFlip",
    "kqgSetFrc", "kqgSetCec", "kqgWaitEvent", "kqgSetEDPFalg", "kqgSetShrink",
    "kqgGetShrink", "kqgSetBootNoisePatchEnd", "kqgSkipForceCrtOn",
    "__svcSendOSEscape", "cmEscape", "DUZ2Escape", "DUZ2Escape2",
};

std::vector<std::string> definedDynamicSymbols(const char *library)
{
    const std::string command = std::string("env -u LD_PRELOAD nm -D --defined-only ") + library;
    std::vector<std::string> names;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return names;
    char line[1024];
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        const size_t end = text.find_last_not_of("\r\n");
        const size_t start = text.find_last_of(' ', end);
        if (end != std::string::npos && start != std::string::npos)
            names.push_back(text.substr(start + 1, end - start));
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

class ExportsTest : public ::testing::TestWithParam<const char *> {};

TEST_P(ExportsTest, KernelInterfaceAndEscapesAreExported)
{
    kqgtest::expectExports(GetParam(), kKernelInterface);
}

// The GPU core's functions are exported with C++ linkage: the server's by name, the
// managers' by module prefix.
bool isCoreFunction(const std::string &mangled)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    const std::string name = status == 0 ? demangled : "";
    free(demangled);
    const std::string function = name.substr(0, name.find('('));
    for (const char *server : {"CalcServerSize_exc", "InitServer_exc", "DestroyServer_exc",
                               "InitRegImage_exc", "ContentFlagSet", "InitBitCountTable",
                               "InitShaderStageValueAndFuncTable_exc", "InitHardwareCommands_exc",
                               "LoadUserAppSetting_exc", "GetCTEDumpIsEnabled",
                               "InitRegistryOptions_exc"})
        if (function == server)
            return true;
    const bool manager = function.starts_with("mm") || function.starts_with("hwm") ||
                         function.starts_with("stm");
    return manager && function.ends_with("_exc");
}

TEST_P(ExportsTest, NeitherEmulatorNorOtherCxxNamesLeak)
{
    const std::vector<std::string> names = definedDynamicSymbols(GetParam());
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
        EXPECT_NE(name.rfind("kqg_emu_", 0), 0u) << name;
        if (name.rfind("_Z", 0) == 0)
            EXPECT_TRUE(isCoreFunction(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExportsTest,
                         ::testing::Values(KQG_VA_DRIVER, KQG_VDPAU_DRIVER));

}  // namespace
