// The overlay callbacks, DRI entry points and window functions are exported by both
// drivers under their own names; the window table itself is reached only through its
// exported pointer.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

const char *const kExported[] = {
    "KQGCreateOverlayCB", "KQGUpdateoverlayCB", "KQGFlipOverlayCB", "KQGDestroyOverlayCB",
    "KQGDRIGetDrawableInfo", "KQGDRICreateDrawable", "KQGDRIDestroyDrawable",
    "KQGDRICreateContext", "KQGDRIDestroyContext", "KQGXGetDrawableScreenPosition",
    "KQGCreateHWDrawable", "KQGXineramaGetScreenIndex", "__pWindowFuncTbl",
};

class VideoHelperExportsTest : public ::testing::TestWithParam<const char *> {};

TEST_P(VideoHelperExportsTest, EntriesAreExportedAndTheTableIsNot)
{
    void *library = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char *name : kExported)
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    EXPECT_EQ(dlsym(library, "__XWindwoFuncTbl"), nullptr);
    dlclose(library);
}

INSTANTIATE_TEST_SUITE_P(Drivers, VideoHelperExportsTest,
                         ::testing::Values(KQG_VA_DRIVER, KQG_VDPAU_DRIVER));

}  // namespace
