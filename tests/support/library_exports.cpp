#include "support/library_exports.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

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

std::vector<NmSymbol> nmSymbols(const std::string &arguments)
{
    const std::string command = "env -u LD_PRELOAD nm " + arguments;
    std::vector<NmSymbol> symbols;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return symbols;
    char line[4096];
    while (fgets(line, sizeof(line), pipe)) {
        // "<value> <type> <name>"
        const std::string text(line, strcspn(line, "\r\n"));
        const size_t typeAt = text.find(' ');
        if (typeAt == std::string::npos || typeAt + 3 > text.size())
            continue;
        symbols.push_back({text[typeAt + 1], text.substr(typeAt + 3)});
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return symbols;
}

}  // namespace kqgtest
