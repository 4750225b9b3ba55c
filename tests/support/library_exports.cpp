/*
 * Lists the symbols of a library or archive by running nm through a shell, and holds them against
 * a linkage rule that goes by name alone. The three public listing functions differ only in their
 * nm arguments, which are also the key of the cache in nmSymbols. The expect functions take such a
 * list, look names up in it or scan it, and report through gtest. They stop at an empty list,
 * since a check that a name is absent would pass against nothing.
 */
#include "support/library_exports.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kqgtest {

namespace {

// Plain function names that the rule allows: exact names and name prefixes.
const char *const kCNames[] = {
    "svcQuerySubDeviceIndexInfo", "Ke3DBlt_exc", "InitCsBltCmd_exc",
    "vdp_imp_device_create_x11", "vdp_imp_get_proc_address", "vaEnableSharing",
    "vaSetSharing", "vaDisableSharing", "vaDriverDeriveTexture", "vaSetHyperDecode",
};
// Compared with the start of the name, case included: a new prefix gives C linkage to every
// non-member name that begins with it.
const char *const kCPrefixes[] = {"kqg", "os", "KQGDRI", "__vaDriverInit_"};

// Returns an empty string both for a plain name and for a _Z name that cannot be demangled;
// expectLinkageRule looks at the prefix again to tell them apart.
std::string demangle(const std::string &name)
{
    if (name.rfind("_Z", 0) != 0)
        return {};
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence free as the deleter. On a failure the
    // pointer is null, so status is checked before the text is read.
    std::unique_ptr<char, decltype(&free)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &free);
    return status == 0 ? std::string(text.get()) : std::string();
}

// T is a global function, W a weak symbol such as an inline function's, i an indirect function. A
// local function has a lower-case t and does not count.
bool isFunction(const DynamicSymbol &symbol)
{
    return symbol.type == 'T' || symbol.type == 'W' || symbol.type == 'i';
}

// The function's qualified name: the demangled text up to its parameter list.
std::string qualifiedName(const DynamicSymbol &symbol)
{
    // A name without a parenthesis stays whole, because find then returns npos: "vtable for X" is
    // kept as it is, while "A::f(int) const" becomes "A::f".
    return symbol.demangled.substr(0, symbol.demangled.find('('));
}

// A library's symbols by plain name and, for a mangled one, by qualified name: the first
// of each name, as nm lists them. A library has thousands; the tests look up hundreds.
class SymbolIndex {
public:
    // The maps point into the given vector, which must outlive the index and stay unchanged.
    // emplace keeps the first entry of a name, so overloads, which share a qualified name, are
    // represented by one of them.
    explicit SymbolIndex(const std::vector<DynamicSymbol> &symbols)
    {
        for (const DynamicSymbol &symbol : symbols) {
            m_plain.emplace(symbol.name, &symbol);
            if (!symbol.demangled.empty())
                m_qualified.emplace(qualifiedName(symbol), &symbol);
        }
    }
    const DynamicSymbol *findPlain(const std::string &name) const { return find(m_plain, name); }
    const DynamicSymbol *findMangled(const std::string &name) const
    {
        return find(m_qualified, name);
    }

private:
    using Names = std::unordered_map<std::string, const DynamicSymbol *>;
    static const DynamicSymbol *find(const Names &names, const std::string &name)
    {
        auto found = names.find(name);
        return found == names.end() ? nullptr : found->second;
    }
    Names m_plain;
    Names m_qualified;
};

}  // namespace

namespace {

// The symbols `nm --format=posix <arguments>` lists; an archive's member headers are
// left out.
std::vector<DynamicSymbol> readNmSymbols(const std::string &arguments, bool &listed)
{
    listed = false;
    std::vector<DynamicSymbol> symbols;
    // nm runs without LD_PRELOAD, so that a library preloaded into the test process is not loaded
    // into nm as well.
    const std::string command = "env -u LD_PRELOAD nm --format=posix " + arguments;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe)
        return symbols;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        char name[4096];
        char type = 0;
        unsigned long long value = 0;
        // Two fields are enough, since an undefined symbol has no value and keeps 0. An archive's
        // member header has one field and is skipped here.
        if (sscanf(line, "%4095s %c %llx", name, &type, &value) < 2)
            continue;
        DynamicSymbol symbol{name, {}, type, value};
        // The version suffix goes before demangling, because the demangler would reject it:
        // "name@@VERSION" becomes "name".
        symbol.name = symbol.name.substr(0, symbol.name.find('@'));
        symbol.demangled = demangle(symbol.name);
        symbols.push_back(symbol);
    }
    // pclose waits for the command and returns its status, so a listing counts as complete only
    // after an exit with 0.
    listed = pclose(pipe) == 0;
    EXPECT_TRUE(listed) << command;
    return symbols;
}

// The same, read once per process for each file and set: many tests check one library's
// symbols, and listing and demangling a driver's symbols costs about a second under the
// sanitizers. A listing that failed is read again by the next test that asks, so that each
// such test fails.
std::vector<DynamicSymbol> nmSymbols(const std::string &arguments)
{
    static std::mutex mutex;
    static std::map<std::string, std::vector<DynamicSymbol>> listed;
    // Held during the listing too, so that threads asking for the same symbols run nm once.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = listed.find(arguments);
    if (found != listed.end())
        return found->second;
    bool complete = false;
    std::vector<DynamicSymbol> symbols = readNmSymbols(arguments, complete);
    if (complete)
        listed.emplace(arguments, symbols);
    return symbols;
}

}  // namespace

std::vector<DynamicSymbol> dynamicSymbols(const std::string &library, SymbolSet which)
{
    return nmSymbols(std::string("-D ") +
                     (which == SymbolSet::Defined ? "--defined-only '" : "--undefined-only '") +
                     library + "'");
}

std::vector<DynamicSymbol> archiveSymbols(const std::string &archive)
{
    return nmSymbols("--defined-only --extern-only '" + archive + "'");
}

std::vector<DynamicSymbol> fileSymbols(const std::string &file)
{
    return nmSymbols("--defined-only '" + file + "'");
}

bool hasCLinkage(const std::string &name)
{
    // Without this test a member of a class such as "kqgFoo" would match the prefix "kqg".
    if (name.find("::") != std::string::npos)
        return false;  // a class member
    for (const char *exact : kCNames)
        if (name == exact)
            return true;
    for (const char *prefix : kCPrefixes)
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

bool isStandardLibrary(const DynamicSymbol &symbol)
{
    const std::string name = qualifiedName(symbol);
    // Searched at any position, since "typeinfo for std::..." has text in front. The parameter
    // list is already cut off, so a function that merely takes a std::string does not match.
    return name.find("std::") != std::string::npos ||
           name.find("__gnu_cxx::") != std::string::npos;
}

void expectExports(const char *library, const std::vector<const char *> &exported,
                   const std::vector<const char *> &hidden)
{
    const std::vector<DynamicSymbol> symbols = dynamicSymbols(library);
    ASSERT_FALSE(symbols.empty()) << library;
    const SymbolIndex index(symbols);
    for (const char *name : exported) {
        const DynamicSymbol *plain = index.findPlain(name);
        const DynamicSymbol *mangled = index.findMangled(name);
        // A global variable's name is not mangled, so its symbol says nothing about linkage and
        // being present is enough.
        if (plain && !isFunction(*plain))
            continue;  // a variable
        if (hasCLinkage(name)) {
            EXPECT_TRUE(plain) << name << " is not exported with C linkage";
            EXPECT_FALSE(mangled) << name << " is exported with C++ linkage";
        } else {
            EXPECT_TRUE(mangled) << name << " is not exported with C++ linkage";
            EXPECT_FALSE(plain) << name << " is exported with C linkage";
        }
    }
    for (const char *name : hidden) {
        // Both forms are looked up, so a hidden function cannot slip through under the other
        // linkage.
        EXPECT_FALSE(index.findPlain(name)) << name << " is exported";
        EXPECT_FALSE(index.findMangled(name)) << name << " is exported";
    }
}

void expectDefined(const char *library, const std::vector<const char *> &names)
{
    // Reads the full symbol table and not the dynamic one; a stripped library has none and stops
    // at the assertion below.
    const std::vector<DynamicSymbol> symbols = fileSymbols(library);
    ASSERT_FALSE(symbols.empty()) << library;
    const SymbolIndex index(symbols);
    for (const char *name : names)
        EXPECT_TRUE(index.findPlain(name) || index.findMangled(name)) << name << " is not defined";
}

void expectExportedSignatures(const char *library, const std::vector<const char *> &signatures)
{
    const std::vector<DynamicSymbol> symbols = dynamicSymbols(library);
    ASSERT_FALSE(symbols.empty()) << library;
    // The whole text is compared, so a signature must use the demangler's spelling, such as "char
    // const*" for const char *.
    for (const char *signature : signatures)
        EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(),
                                [&](const DynamicSymbol &s) { return s.demangled == signature; }))
            << signature << " is not exported";
}

void expectLinkageRule(const char *library)
{
    const std::vector<DynamicSymbol> symbols = dynamicSymbols(library);
    ASSERT_FALSE(symbols.empty()) << library;
    for (const DynamicSymbol &symbol : symbols) {
        // A mangled symbol must be neither the standard library's nor in the C set, and a plain
        // function must be in the C set. Plain data passes.
        if (!symbol.demangled.empty()) {
            EXPECT_FALSE(isStandardLibrary(symbol)) << symbol.demangled;
            EXPECT_FALSE(hasCLinkage(qualifiedName(symbol)))
                << symbol.demangled << " should have C linkage";
        } else if (isFunction(symbol)) {
            EXPECT_TRUE(hasCLinkage(symbol.name)) << symbol.name << " should have C++ linkage";
        }
        // The two conditions must differ: a _Z name needs demangled text, and a plain name has
        // none.
        EXPECT_NE(symbol.name.rfind("_Z", 0) == 0, symbol.demangled.empty())
            << symbol.name << " does not demangle";
    }
}

}  // namespace kqgtest
