// What the VDPAU library exports of its front end, with the linkage the project's rule
// gives each name (see support/library_exports.h): the loader's two entry points and the
// host's frame rate plainly, everything else with C++ linkage, and the process-wide
// state with generic names not at all. The VA-API library carries none of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/library_exports.h"

namespace {

const std::vector<const char *> kExported = {
    "vdp_imp_device_create_x11", "vdp_imp_get_proc_address", "vo_fps",
    "vdp_imp_init", "vdp_imp_uninit", "vdp_error_message", "vdp_imp_get_error_string",
    "vdp_imp_device_destroy", "vdp_imp_decoder_create", "vdp_imp_video_surface_create",
    "vdp_imp_video_mixer_render", "vdp_imp_presentation_queue_target_create_x11",
    "vdp_object_map_create", "vdp_object_map_destroy", "vdp_object_map_add",
    "vdp_object_map_remove", "vdp_object_map_get", "vdp_get_device_imp",
    "vdp_get_presentation_queue", "VdpDeviceImp::CalcDeviceSize", "VdpDeviceImp::Create",
    "VdpDeviceImp::Destroy", "VdpDeviceImp::QueryDecoderCapabilities",
    "VdpDeviceImp::LockFrameBuffer", "VdpVideoSurfaceImp::PutBitsYCbCr",
    "VdpOutputSurfaceImp::GetBitsNative", "VdpBitmapSurfaceImp::PutBitsNative",
    "VdpVideoMixerImp::Render", "VdpPresentationQueueTargetImp::Create",
    "VdpPresentationQueueImp::Display", "VdpPresentationQueueImp::DisplayToFrameBuffer",
    "VdpDecoderImp::Render", "VdpDecoderImpMPEG2::PrepareBuffers",
    "VdpDecoderImpMPEG4::PrepareBuffers", "CMPEG4BitStream::ReadBits", "PRIMemCpy_SSE2"};

const std::vector<const char *> kHidden = {
    "env", "recvSignal", "error_handler", "x11_error_code", "old_error_handler",
    "global_mutex", "bFlashPlayer", "device_map", "vdpImpFunctionTable",
    "vdpImpX11FunctionTable", "updatecktimes", "has_damage", "inited", "processRuns"};

TEST(VdpauExportsTest, EntryPointsAndObjectsAreExportedAndTheProcessStateHidden)
{
    kqgtest::expectExports(KQG_VDPAU_DRIVER, kExported, kHidden);
}

// A host's own vo_fps takes the library's place: the library's definition is weak.
TEST(VdpauExportsTest, TheFrameRateIsAWeakDefinition)
{
    const std::vector<kqgtest::DynamicSymbol> symbols = kqgtest::dynamicSymbols(KQG_VDPAU_DRIVER);
    auto found = std::find_if(symbols.begin(), symbols.end(),
                              [](const kqgtest::DynamicSymbol &s) { return s.name == "vo_fps"; });
    ASSERT_NE(found, symbols.end());
    EXPECT_EQ(found->type, 'V');
}

TEST(VdpauExportsTest, TheVaApiLibraryHasNoVdpauFrontEnd)
{
    kqgtest::expectExports(KQG_VA_DRIVER, {},
                           {"vdp_imp_device_create_x11", "vdp_imp_get_proc_address", "vo_fps",
                            "vdp_object_map_add", "VdpDeviceImp::Create"});
}

}  // namespace
