/*
 * Checks that the compile record has one fixed size, that the vertex count of each input primitive
 * agrees with the printer's name for it, and that the driver libraries export the compiler's
 * functions. The first two tests use the compiler's function and tables directly. The export tests
 * run once per driver: one compares its dynamic symbols with those of the compiler archive, the
 * other loads it and calls an entry found by its mangled name.
 */
#include "compiler/driver/compile_records.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>
#include <set>
#include <string>

#include "compiler/driver/printer_names.h"
#include "support/library_exports.h"

namespace {

TEST(CompileRecords, PrivateShaderSizeIsTheCompileRecordWhateverTheTokens) {
    const uint32_t tokens[] = {0xFFFE0300, 0x0000FFFF};
    EXPECT_EQ(scmCalcPrivateShaderSize_exc(tokens), 36224u);
    EXPECT_EQ(scmCalcPrivateShaderSize_exc(nullptr), 36224u);
}

// The vertices of each geometry-shader input primitive, by the primitive names the
// printer gives the codes.
TEST(CompileRecords, InputGroupSizesAreTheVerticesOfTheNamedPrimitives) {
    const std::map<std::string, uint32_t> vertices = {{"?", 0},        {"point", 1},    {"line", 2},
                                                      {"triangle", 3}, {"line_adj", 4}, {"triangle_adj", 6}};
    // The printed name joins the two tables. A code whose name is missing from the map makes at()
    // throw, so a primitive added to the range fails here until its vertices are listed.
    for (uint32_t code = 0; code < SCM_GS_INPUT_PRIMITIVES; ++code) {
        EXPECT_EQ(dx10InputGroupSize[code], vertices.at(dx10Primitive[code])) << dx10Primitive[code];
    }
}

// Every global function of the compiler library is in both drivers' dynamic tables, with
// C++ linkage.
class CompilerExportsTest : public ::testing::TestWithParam<kqgtest::built::DriverLibrary> {};

TEST_P(CompilerExportsTest, EveryGlobalFunctionOfTheCompilerIsExported) {
    const char* driver = GetParam().path();
    std::set<std::string> exported;
    for (const kqgtest::DynamicSymbol& symbol : kqgtest::dynamicSymbols(driver)) {
        exported.insert(symbol.name);
    }
    std::set<std::string> functions;
    const std::string archive = std::string(KQG_BINARY_DIR) + "/libkqg_compiler.a";
    for (const kqgtest::DynamicSymbol& symbol : kqgtest::archiveSymbols(archive)) {
        if (symbol.type == 'T') {
            functions.insert(symbol.name);
            EXPECT_EQ(exported.count(symbol.name), 1u) << symbol.name;
        }
    }
    // Shows that the archive was really read: without any symbols the loop above would check
    // nothing and still pass.
    EXPECT_EQ(functions.count("_Z28scmCalcPrivateShaderSize_excPKj"), 1u);
    kqgtest::expectExports(driver, {"dx10InputGroupSize", "PrintHIRDx10Reg", "PrintHIRDx9Reg"});
}

TEST_P(CompilerExportsTest, TheEntryPointIsReachedByItsCxxName) {
    void* handle = dlopen(GetParam().path(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto size = reinterpret_cast<uint32_t (*)(const uint32_t*)>(dlsym(handle, "_Z28scmCalcPrivateShaderSize_excPKj"));
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size(nullptr), 36224u);
    // The plain name must not resolve, which pins the C++ linkage; euDisAsmEntry, by contrast, is
    // found unmangled.
    EXPECT_EQ(dlsym(handle, "scmCalcPrivateShaderSize_exc"), nullptr);
    EXPECT_NE(dlsym(handle, "euDisAsmEntry"), nullptr);
    dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CompilerExportsTest, ::testing::ValuesIn(kqgtest::built::driverLibraries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
