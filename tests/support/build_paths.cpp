#include "support/build_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kqgtest::built {

// This tree's driver libraries (build_tree.cpp).
extern const char builtVaDriver[];
extern const char builtVdpauDriver[];

namespace {

const char *fromEnvironment(const char *variable, const char *built)
{
    const char *named = getenv(variable);
    return named && *named ? named : built;
}

// With KQG_TEST_DRIVER_CASES naming a file, each ask for a driver library appends the case
// that asked to it, one line in gtest's filter syntax: "Suite.Case", "Suite.*" from a
// suite's set-up, "*" from outside any case. tools/test runs the cases it lists once more
// over other builds of the libraries: those that do not ask would repeat the same run.
void noteDriverUse()
{
    const char *file = getenv("KQG_TEST_DRIVER_CASES");
    if (file == nullptr || *file == '\0') {
        return;
    }
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    std::string line = "*";
    if (const ::testing::TestInfo *info = unit.current_test_info()) {
        line = std::string(info->test_suite_name()) + "." + info->name();
    } else if (const ::testing::TestSuite *suite = unit.current_test_suite()) {
        line = std::string(suite->name()) + ".*";
    }
    line += "\n";
    // One write of one short line: the shares of a program append to the file at once. A
    // case left out would miss its second run, so failing to note it fails.
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool noted = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) {
        close(fd);
    }
    if (!noted) {
        ADD_FAILURE() << "cannot note the case that loads a driver library in " << file;
    }
}

}  // namespace

const char *vaDriver()
{
    noteDriverUse();
    return fromEnvironment("KQG_TEST_VA_DRIVER", builtVaDriver);
}

const char *vdpauDriver()
{
    noteDriverUse();
    return fromEnvironment("KQG_TEST_VDPAU_DRIVER", builtVdpauDriver);
}

}  // namespace kqgtest::built
