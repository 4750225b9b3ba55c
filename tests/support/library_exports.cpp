#include "support/library_exports.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace kqgtest {

void expectExports(const char *library, const std::vector<const char *> &exported,
                   const std::vector<const char *> &hidden)
{
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char *name : exported)
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    for (const char *name : hidden)
        EXPECT_EQ(dlsym(handle, name), nullptr) << name;
    dlclose(handle);
}

}  // namespace kqgtest
