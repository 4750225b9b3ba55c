// The emulator must stand in front of every path and descriptor call the drivers import,
// and show nothing else of itself.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/library_exports.h"

namespace {

// Libc calls that can reach a path or a descriptor of the kernel's nodes.
const std::regex kPathCall(
    "(__)?(open|openat|creat|stat|lstat|fstat|fstatat|newfstatat|statx|xstat|lxstat|fxstat|"
    "fxstatat|mknod|mknodat|xmknod|xmknodat|mkdir|mkdirat|chown|lchown|fchown|fchownat|chmod|"
    "fchmod|fchmodat|remove|unlink|unlinkat|rmdir|access|faccessat|euidaccess|eaccess|ioctl|"
    "mmap|munmap|close|close_range)(64)?(_2)?");

// Names `nm -D` lists for a library.
std::set<std::string> dynamicNames(const std::string &library, kqgtest::SymbolSet which)
{
    // A set folds a name listed more than once into one entry, and its `count()` gives both tests
    // a plain yes or no.
    std::set<std::string> names;
    for (const kqgtest::DynamicSymbol &symbol : kqgtest::dynamicSymbols(library, which))
        names.insert(symbol.name);
    return names;
}

TEST(EmulatorExports, CoverEveryPathCallTheDriversImport)
{
    const std::set<std::string> covered = dynamicNames(KQG_EMULATOR, kqgtest::SymbolSet::Defined);
    // Stops here when no names could be listed, as each matching import would otherwise be
    // reported as uncovered.
    ASSERT_FALSE(covered.empty());
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        for (const std::string &name : dynamicNames(driver, kqgtest::SymbolSet::Undefined)) {
            // `regex_match` demands the whole name, so "fopen" is passed over while "__open64_2"
            // matches as "__", "open", "64" and "_2".
            if (std::regex_match(name, kPathCall)) {
                EXPECT_TRUE(covered.count(name)) << driver << " imports " << name;
            }
        }
    }
}

TEST(EmulatorExports, AreTheInterposedCallsAndTheControlInterface)
{
    const std::set<std::string> exported = dynamicNames(KQG_EMULATOR, kqgtest::SymbolSet::Defined);
    // `rfind` from position 0 can match only at the start, which makes it a prefix test: a name
    // that merely contains "kqg_emu_" further in is reported.
    for (const std::string &name : exported)
        EXPECT_TRUE(std::regex_match(name, kPathCall) || name.rfind("kqg_emu_", 0) == 0) << name;
    // The loop above holds for an empty set too, so this one insists on the calls by name. It asks
    // for less than the pattern allows: "statx" and "close_range" may be exported but are not
    // required.
    for (const char *required :
         {"open", "open64", "__open_2", "__open64_2", "openat", "openat64", "__openat_2",
          "__openat64_2", "creat", "creat64", "stat", "stat64", "lstat", "lstat64", "fstat",
          "fstat64", "fstatat", "fstatat64", "__xstat", "__xstat64", "__lxstat", "__lxstat64",
          "__fxstat", "__fxstat64", "mknod", "mknodat", "__xmknod", "__xmknodat", "mkdir",
          "mkdirat", "chown", "lchown", "fchown", "fchownat", "chmod", "fchmod", "fchmodat",
          "remove", "unlink", "unlinkat", "rmdir", "access", "ioctl", "mmap", "mmap64", "munmap",
          "close", "kqg_emu_reset"})
        EXPECT_TRUE(exported.count(required)) << required;
}

}  // namespace
