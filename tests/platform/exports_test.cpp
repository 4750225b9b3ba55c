#include <gtest/gtest.h>

#include <cstdio>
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

TEST_P(ExportsTest, NeitherEmulatorNorCxxNamesLeak)
{
    const std::vector<std::string> names = definedDynamicSymbols(GetParam());
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
        EXPECT_NE(name.rfind("kqg_emu_", 0), 0u) << name;
        EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExportsTest,
                         ::testing::Values(KQG_VA_DRIVER, KQG_VDPAU_DRIVER));

}  // namespace
