#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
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
    std::vector<std::string> names;
    for (const kqgtest::NmSymbol &symbol : kqgtest::nmSymbols(std::string("-D --defined-only ") + library))
        names.push_back(symbol.name);
    return names;
}

// The shader compiler exports its functions with C++ linkage; no other C++ name may leak.
bool isCompilerName(const std::string &mangled)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    if (status != 0)
        return false;
    const std::string_view demangled(name.get());
    return demangled.starts_with("scm") || demangled.starts_with("GetEUOpcode_exc(");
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
        EXPECT_TRUE(name.rfind("_Z", 0) != 0 || isCompilerName(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExportsTest,
                         ::testing::Values(KQG_VA_DRIVER, KQG_VDPAU_DRIVER));

}  // namespace
