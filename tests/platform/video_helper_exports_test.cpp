// The overlay callbacks, DRI entry points and window functions are exported by both
// drivers under their own names; the window table itself is reached only through its
// exported pointer.
#include <gtest/gtest.h>

#include <vector>

#include "support/library_exports.h"

namespace {

const std::vector<const char *> kExported = {
    "KQGCreateOverlayCB", "KQGUpdateoverlayCB", "KQGFlipOverlayCB", "KQGDestroyOverlayCB",
    "KQGDRIGetDrawableInfo", "KQGDRICreateDrawable", "KQGDRIDestroyDrawable",
    "KQGDRICreateContext", "KQGDRIDestroyContext", "KQGXGetDrawableScreenPosition",
    "KQGCreateHWDrawable", "KQGXineramaGetScreenIndex", "__pWindowFuncTbl",
};

class VideoHelperExportsTest : public ::testing::TestWithParam<const char *> {};

TEST_P(VideoHelperExportsTest, EntriesAreExportedAndTheTableIsNot)
{
    kqgtest::expectExports(GetParam(), kExported, {"__XWindwoFuncTbl"});
}

INSTANTIATE_TEST_SUITE_P(Drivers, VideoHelperExportsTest,
                         ::testing::Values(KQG_VA_DRIVER, KQG_VDPAU_DRIVER));

}  // namespace
