#include "support/build_paths.h"

#include <stdlib.h>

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

}  // namespace

const char *vaDriver() { return fromEnvironment("KQG_TEST_VA_DRIVER", builtVaDriver); }

const char *vdpauDriver() { return fromEnvironment("KQG_TEST_VDPAU_DRIVER", builtVdpauDriver); }

}  // namespace kqgtest::built
