// The server's options from a test option file in a private mount namespace: defaults,
// the per-application, per-hardware and per-device-kind rules, the server image's cache,
// and the user 3D setting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/Server_exc.h"
#include "platform/Config3DSetting.h"
#include "server_fixture.h"

namespace {

// The tests write an option file, load it with InitRegistryOptions_exc and compare single fields
// of the server's options. A field's value comes from the file line, the application number, the
// slice mask, the device kind and the command word, so these are set before the load and a change
// needs another load. For a device kind other than video, the options also pass through a server
// image, from which a later load can be served. LoadUserAppSetting_exc runs last, because it lays
// the user's 3D setting over options that are already loaded.
constexpr uint32_t kOtherDeviceKind = 0x20000;

class OptionsTest : public coretest::OptionFileTest {};

// One row of the table: the inputs of a load and the single option it is judged by. Other options
// the same load changes go unchecked in that row.
struct OptionCase {
    const char *what;
    const char *file;  // the option file's lines
    uint32_t app;
    // The rows that speak of the slice bit mean bit 0: mask 1 has it, while masks 2 and 0x10 do
    // not.
    uint32_t sliceMask;
    uint32_t deviceKind;
    // A pointer to member lets a row pick its option as data, so one loop can check different
    // fields without a switch.
    uint32_t DUZ2_OPTIONS_EXC::*field;
    uint32_t expected;
};

constexpr uint32_t kVideo = DUZ2_DEVICE_KIND_VIDEO;

// A file line is the key, REG_DWORD and a decimal number, ended by a newline. Several rows show a
// value being replaced rather than stored: 0 rename buffers become 10, 0 queued frames become 3,
// and video signature mode 0 reads back as 0x20 because bit 5 stays set. The compiler word of
// application 72, 0xffbfffff, is the usual 0xffffffff with bit 22 cleared.
const OptionCase kOptionCases[] = {
    {"default", "", 0, 2, kVideo, &DUZ2_OPTIONS_EXC::KQGDW_DMASize, 0x800000},
    {"file value", "KQGDW_DMASize,REG_DWORD,4096\n", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_DMASize, 4096},
    {"rename buffers 0 is 10", "KQGDW_MaxRenameBufNum,REG_DWORD,0\n", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_MaxRenameBufNum, 10},
    {"queued frames 0 is 3", "KQGDW_QueuedFrames,REG_DWORD,0\n", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_QueuedFrames, 3},
    {"pool setting 5 is 0", "KQGDW_DefaultPoolSettings,REG_DWORD,5\n", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_DefaultPoolSettings, 0},
    {"pool setting of application 62", "KQGDW_DefaultPoolSettings,REG_DWORD,1\n", 62, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_DefaultPoolSettings, 2},
    {"allocation manager of application 36", "", 36, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_Allocation_Manager, 1},
    {"file overrides an application default", "KQGDW_Allocation_Manager,REG_DWORD,0\n", 38, 2,
     kVideo, &DUZ2_OPTIONS_EXC::KQGDW_Allocation_Manager, 0},
    {"kick-off per draw of application 48", "", 48, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_KickOffPerDraw, 1},
    {"compiler word of application 72", "", 72, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_Compiler_Opt_H, 0xffbfffff},
    {"compiler word of other applications", "", 42, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_Compiler_Opt_H, 0xffffffff},
    {"idle check of application 42", "", 42, 2, kVideo, &DUZ2_OPTIONS_EXC::KQGDW_IdleCheckTime,
     600},
    {"fast path of application 58", "", 58, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_SsEnableZEQWFastPath, 1},
    {"both levels without the slice bit", "", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_ZL2ZL3BothEnable, 1},
    {"both levels with the slice bit", "", 0, 1, kVideo, &DUZ2_OPTIONS_EXC::KQGDW_ZL2ZL3BothEnable,
     0},
    {"hit-test size with the slice bit", "", 0, 1, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_ForceHittestSizeZero, 1},
    {"SIMD16 of application 64", "", 64, 0x10, kVideo, &DUZ2_OPTIONS_EXC::KQDDM_ForceVsSIMD16, 1},
    {"SIMD16 with the slice bit", "", 0, 1, kVideo, &DUZ2_OPTIONS_EXC::KQDDM_ForceVsSIMD16, 1},
    {"anisotropy of a video device", "", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_Enable_AF_TRI_Odd_Opt, 0},
    {"anisotropy of another device", "", 0, 2, kOtherDeviceKind,
     &DUZ2_OPTIONS_EXC::KQGDW_Enable_AF_BL_Angle_Opt, 1},
    {"ratio level of another device", "", 0, 2, kOtherDeviceKind,
     &DUZ2_OPTIONS_EXC::KQGDW_AF_BL_Ratio_Quality_Level, 10},
    {"file sets an anisotropy level", "KQGDW_AF_TRI_Ratio_Quality_Level,REG_DWORD,3\n", 0, 2,
     kVideo, &DUZ2_OPTIONS_EXC::KQGDW_AF_TRI_Ratio_Quality_Level, 3},
    {"video signature mode keeps bit 5", "KQGDW_VideoSigMode,REG_DWORD,0\n", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_VideoSigMode, 0x20},
    {"multi-GPU group unread when disabled", "KQGDW_MultiG_DefaultMode,REG_DWORD,5\n", 0, 2,
     kVideo, &DUZ2_OPTIONS_EXC::KQGDW_MultiG_DefaultMode, 0},
    {"multi-GPU group read when enabled",
     "KQGDW_MultiG_Enable,REG_DWORD,1\nKQGDW_MultiG_DefaultMode,REG_DWORD,5\n", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_MultiG_DefaultMode, 5},
    {"CnM engine by default", "", 0, 2, kVideo, &DUZ2_OPTIONS_EXC::KQGDW_Use_CnM_video_engine, 1},
    {"resolve switch without a key", "", 0, 2, kVideo, &DUZ2_OPTIONS_EXC::EnabelResolve, 1},
    {"last of the list", "KQGDW_OCL_ENABLE_BUFFER_SAMPLE_OPT,REG_DWORD,0\n", 0, 2, kVideo,
     &DUZ2_OPTIONS_EXC::KQGDW_OCL_ENABLE_BUFFER_SAMPLE_OPT, 0},
};

TEST_F(OptionsTest, DefaultsAndDependentRules)
{
    for (const OptionCase &c : kOptionCases) {
        // One server serves the whole table, so the file and the three other inputs are set anew
        // for each row; leaving one out would let the previous row's value decide the result.
        writeOptions(c.file);
        setApplication(c.app);
        info_.sliceMask = c.sliceMask;
        server_->deviceKind = c.deviceKind;
        InitRegistryOptions_exc(server_.get(), 0);
        EXPECT_EQ(server_->options.*c.field, c.expected) << c.what;
    }
}

TEST_F(OptionsTest, FlushPerDrawOfApplication37DependsOnTheCommandWord)
{
    setApplication(37);
    InitRegistryOptions_exc(server_.get(), 0);
    EXPECT_EQ(server_->options.KQGDW_FlushPipePerDraw, 0u) << "command word 1536";
    // The option is worked out during the load, so the new command word takes effect only through
    // the second load: 1536 gives 0 and 0x501 gives 1 for the same application.
    server_->command = 0x501;
    InitRegistryOptions_exc(server_.get(), 0);
    EXPECT_EQ(server_->options.KQGDW_FlushPipePerDraw, 1u);
}

TEST_F(OptionsTest, PrintFiltersAndDumpDirectory)
{
    writeOptions("KQGDW_DUZ2PrintFilter,REG_DWORD,7\nKQGDW_D3DPrintFilter,REG_DWORD,3\n");
    // The filters are globals outside the server. Starting from 99 proves that the load writes
    // this one even though the file has no line for it.
    debug_filter = 99;
    InitRegistryOptions_exc(server_.get(), 0);
    EXPECT_EQ(duz2_filter, 7u);
    EXPECT_EQ(d3d9_filter, 3u);
    EXPECT_EQ(debug_filter, 0u) << "the default";
    EXPECT_STREQ(server_->options.dumpDirectory, "/tmp/");
}

TEST_F(OptionsTest, AnotherDeviceKindServesItsOptionsFromTheServerImage)
{
    // The image starts zeroed, so optionsCached is 0 and the first load has to read the file and
    // fill the cache.
    DUZ2_SERVERIMAGE_EXC image{};
    __ServiceRec service{};
    server_->pImage = &image;
    server_->pService = &service;
    server_->deviceKind = kOtherDeviceKind;
    // A reload value of 0 permits later loads to use the image. The idle check time is stored
    // there scaled by 10000: 2 in the file becomes 20000.
    writeOptions("KQGDW_Reload_Registry_Options,REG_DWORD,0\nKQGDW_QueuedFrames,REG_DWORD,7\n"
                 "KQGDW_IdleCheckTime,REG_DWORD,2\n");
    InitRegistryOptions_exc(server_.get(), 0);
    EXPECT_EQ(image.optionsCached, 1u);
    EXPECT_EQ(image.options.KQGDW_QueuedFrames, 7u);
    EXPECT_EQ(image.idleCheckTime, 20000u);

    // The file now says 9 but the image still holds 7, so reading 7 proves that the file's value
    // was not used.
    writeOptions("KQGDW_Reload_Registry_Options,REG_DWORD,0\nKQGDW_QueuedFrames,REG_DWORD,9\n");
    InitRegistryOptions_exc(server_.get(), 0);
    EXPECT_EQ(server_->options.KQGDW_QueuedFrames, 7u) << "served from the image";

    // Leaving the reload line out has the effect of asking for a reload: 9 replaces 7 in the
    // server's options and in the image.
    writeOptions("KQGDW_QueuedFrames,REG_DWORD,9\n");  // reload asked for
    InitRegistryOptions_exc(server_.get(), 0);
    EXPECT_EQ(server_->options.KQGDW_QueuedFrames, 9u);
    EXPECT_EQ(image.options.KQGDW_QueuedFrames, 9u) << "cached anew";

    // With the cached mark cleared by hand, a mark still at 0 after the load shows that the video
    // device did not fill the image; the 5 comes straight from the file.
    server_->deviceKind = DUZ2_DEVICE_KIND_VIDEO;
    image.optionsCached = 0;
    writeOptions("KQGDW_Reload_Registry_Options,REG_DWORD,0\nKQGDW_QueuedFrames,REG_DWORD,5\n");
    InitRegistryOptions_exc(server_.get(), 0);
    EXPECT_EQ(server_->options.KQGDW_QueuedFrames, 5u);
    EXPECT_EQ(image.optionsCached, 0u) << "a video device never caches";
}

// ---------------------------------------------------------------------------------------
// The user 3D setting

TEST_F(OptionsTest, WithoutASettingOnlyTheSettingCopyChanges)
{
    InitRegistryOptions_exc(server_.get(), 0);
    // A copy by value, taken before the setting is applied, is the reference for the bytes that
    // must not change.
    const DUZ2_OPTIONS_EXC before = server_->options;
    LoadUserAppSetting_exc(server_.get(), nullptr);
    ACMARG_LOADDATA descriptor{};
    Cfg3DGetConst(nullptr, &descriptor);
    // The setting copy is the first 32 bytes of the options and must equal the default global
    // setting. The second comparison starts at byte 32 and covers everything behind it.
    EXPECT_EQ(std::memcmp(&server_->options.userSetting, descriptor.pDefGlobalSetting, 32), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char *>(&server_->options) + 32,
                          reinterpret_cast<const char *>(&before) + 32, sizeof(before) - 32),
              0);
}

// Value[0] drives both vsync fields, Value[2] the sample count and Value[3] both anisotropy
// fields. For example, Value[2] of 4 gives 2 samples and 6 gives 8, while Value[3] of 5 gives an
// OpenGL anisotropy of 4 and 7 gives 16, with 1 for Direct3D in both cases.
TEST_F(OptionsTest, TheSettingDrivesVsyncMultisampleAndAnisotropy)
{
    struct Case {
        const char *file;
        UTIL_CFG3D_SETTING setting;
        uint32_t oglVsync, vsyncWord, multisample, d3dAnisotropy, oglAnisotropy;
    };
    constexpr uint32_t kDefault = 0x80000000;
    // Vsync mode 3 ends as 1 in the row whose file says 3 and as 0 in the row without a file line,
    // so the loaded option takes part in the result. The last row differs from mode 1 in the vsync
    // word: mode 1 writes kDefault there, an unknown mode leaves 0.
    const Case cases[] = {
        {"KQGDW_OGL_VSYNC,REG_DWORD,0\n", {{2, 0, 4, 5}}, 0, 0, 2, 1, 4},
        {"KQGDW_OGL_VSYNC,REG_DWORD,3\n", {{3, 0, 6, 7}}, 1, 1, 8, 1, 16},
        {"", {{1, 0, 1, 1}}, kDefault, kDefault, kDefault, kDefault, kDefault},
        {"", {{3, 0, 3, 3}}, 0, 0, 0, 0, 0},
        // Modes without a meaning leave every field as it was.
        {"", {{7, 0, 2, 8}}, kDefault, 0, kDefault, kDefault, kDefault},
    };
    for (const Case &c : cases) {
        writeOptions(c.file);
        // Loading again for each row puts the options back before the next setting is laid over
        // them.
        InitRegistryOptions_exc(server_.get(), 0);
        LoadUserAppSetting_exc(server_.get(), &c.setting);
        const DUZ2_OPTIONS_EXC &o = server_->options;
        EXPECT_EQ(o.KQGDW_OGL_VSYNC, c.oglVsync) << c.setting.Value[0];
        EXPECT_EQ(o.vsync, c.vsyncWord) << c.setting.Value[0];
        EXPECT_EQ(o.KQGDW_D3D_MultiSampleCount, c.multisample) << c.setting.Value[2];
        EXPECT_EQ(o.KQGDW_D3D_AnisotropicFilter, c.d3dAnisotropy) << c.setting.Value[3];
        EXPECT_EQ(o.KQGDW_OGL_AnisotropicFilter, c.oglAnisotropy) << c.setting.Value[3];
    }
}

}  // namespace
