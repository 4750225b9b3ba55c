// What the VA-API library exports of its front end, with the linkage the project's rule
// gives each name: the entry points, the operations, the X11 helpers and the messages
// plainly, the heaps and the driver data with C++ linkage, and the process-wide state
// with generic names not at all. The VDPAU library carries none of it.
#include <gtest/gtest.h>

#include <vector>

#include "support/library_exports.h"

namespace {

TEST(VaExportsTest, EntryPointsHelpersAndObjectsAreExportedAndTheProcessStateHidden)
{
    kqgtest::expectExports(
        KQG_VA_DRIVER,
        {"__vaDriverInit_0_31", "__vaDriverInit_0_32", "__vaDriverInit_0_33",
         "__vaDriverInit_0_34", "__vaDriverInit_0_35", "__vaDriverInit_1_0", "kqg_va_init",
         "kqg_va_uninit", "kqg_Terminate", "kqg_QueryConfigProfiles", "kqg_CreateConfig",
         "kqg_CreateContext", "kqg_QueryDisplayAttributes", "kqg_CreateSurfaceFromV4L2Buf",
         "kqg__error_message", "kqg__information_message", "kqg_get_server_index",
         "kqg_get_screen_depth", "kqg_create_hw_drawable", "kqg_get_xinerama_scnidx",
         "kqg_get_screen_coordinate", "kqg_clear_bkground", "kqg_report_damage",
         "kqg_is_window", "kqg_output_init", "kqg_output_terminate", "object_heap_init",
         "object_heap_lookup", "kqg_driver_data::Create", "kqg_driver_data::CreateCodecDevice",
         "kqg_CreateSurfaces", "kqg_LockSurface", "kqg_MapBuffer", "kqg_DeriveImage",
         "kqg_PutImage", "kqg_EndPicture", "kqg_QuerySurfaceStatus",
         "kqg_driver_data::GetImageData", "kqg_driver_data::CodecExecute",
         "kqg_QuerySubpictureFormats", "kqg_AssociateSubpicture", "kqg_PutSurface",
         "kqg_driver_data::PutSurface", "kqg_driver_data::RenderSubpictures", "vaEnableSharing",
         "vaSetSharing", "vaDisableSharing", "vaDriverDeriveTexture", "vaSetHyperDecode",
         "kqg_private_CreateSurfaceFromV4L2Buf", "kqg_video_process_private", "kqg_driver_data::WrapResource"},
        {"error_handler", "x11_error_code", "old_error_handler", "has_damage", "inited",
         "x11_server_index", "kqg_destroy_context", "kqg_release_buffer_store",
         "DXVADDI_ModeMPEG2_VLD", "kqg_create_buffer_internal", "kqg_destroy_buffer",
         "kqg_set_render_target", "kqg_translate_buffers", "kqg_image_formats_map",
         "MapVAFourccToKQg", "patch_counter", "g_pShareInterfaceList", "__glLibHandle",
         "pfnglXGetProcAddress", "kqg_subpic_formats_map", "kqg_destroy_subpicture", "InitDisplayAttributes",
         "__vaLoadGLDriver", "__vaGetGLProcAddress", "__vaUnLoadGLDriver"});
    kqgtest::expectExportedSignatures(KQG_VA_DRIVER,
                                      {"kqg_driver_data::WrapResource(_KQG_VADRVARG_WRAPRESOURCE*)"});
}

// The helpers the front end keeps to itself are there all the same.
TEST(VaExportsTest, ItsHelpersAreDefinedInTheLibrary)
{
    kqgtest::expectDefined(KQG_VA_DRIVER, {"InitDisplayAttributes", "__vaLoadGLDriver", "__vaGetGLProcAddress",
                                           "__vaUnLoadGLDriver", "MapVAFourccToKQg"});
}

TEST(VaExportsTest, TheVdpauLibraryHasNoVaApiFrontEnd)
{
    kqgtest::expectExports(KQG_VDPAU_DRIVER, {},
                           {"__vaDriverInit_1_0", "kqg_Terminate", "kqg_is_window",
                            "object_heap_init", "kqg_driver_data::Create", "error_handler",
                            "kqg_driver_data::WrapResource"});
}

}  // namespace
