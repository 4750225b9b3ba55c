// Where the build tree holds what the tests load, run or read: the driver libraries, the
// emulator, the tools and the source and build trees. The build includes this header into
// every test source (tests/CMakeLists.txt) and compiles the paths once per build tree
// (build_tree.cpp, written by the build), so that the test sources compile to the same
// objects in every clone and a compiler cache serves one clone from another.
#pragma once

namespace kqgtest::built {

extern const char sourceDir[];
extern const char binaryDir[];
extern const char emulator[];
extern const char shaderTool[];
extern const char exportsMapProbe[];
extern const char exportsUnmappedProbe[];

// The driver libraries the tests load: this tree's, or the ones KQG_TEST_VA_DRIVER and
// KQG_TEST_VDPAU_DRIVER name (.ci/run runs the tests that load them over the optimised
// build's).
const char *vaDriver();
const char *vdpauDriver();

// Both driver libraries as the parameter of cases that check each: the case asks for the
// path when it runs, never while the program starts, so that the second run over the
// optimised build knows which cases load a library.
struct DriverLibrary {
    const char *name;
    const char *(*path)();
};
inline constexpr DriverLibrary driverLibraries[] = {{"va", &vaDriver}, {"vdpau", &vdpauDriver}};

}  // namespace kqgtest::built

#define KQG_SOURCE_DIR (::kqgtest::built::sourceDir)
#define KQG_BINARY_DIR (::kqgtest::built::binaryDir)
#define KQG_VA_DRIVER (::kqgtest::built::vaDriver())
#define KQG_VDPAU_DRIVER (::kqgtest::built::vdpauDriver())
#define KQG_EMULATOR (::kqgtest::built::emulator)
#define KQG_SHADER_TOOL (::kqgtest::built::shaderTool)
#define KQG_EXPORTS_MAP_PROBE (::kqgtest::built::exportsMapProbe)
#define KQG_EXPORTS_UNMAPPED_PROBE (::kqgtest::built::exportsUnmappedProbe)
