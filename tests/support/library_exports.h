// What a built library exports, checked against the project's one linkage rule: C
// linkage exactly for the kernel-module API, the operating-system API, the DRI entry
// points, the exported variables and the few names that outside programs look up
// (kqg*, os*, svcQuerySubDeviceIndexInfo, KQGDRI*, Ke3DBlt_exc,
// InitCsBltCmd_exc, the VA-API and VDPAU entry points and the private VA-API exports); C++
// linkage for every other exported function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kqgtest {

struct DynamicSymbol {
    std::string name;       // as in the dynamic table, without a version suffix
    std::string demangled;  // the C++ name of a mangled symbol, else empty
    char type;              // nm's letter: T function, B/D/R data, U undefined, ...
    uint64_t value = 0;     // the symbol's value: its address in the file
};

enum class SymbolSet { Defined, Undefined };

// The library's dynamic symbols, as `nm -D` lists them.
std::vector<DynamicSymbol> dynamicSymbols(const std::string &library,
                                          SymbolSet which = SymbolSet::Defined);

// The global symbols a static archive defines.
std::vector<DynamicSymbol> archiveSymbols(const std::string &archive);

// Every symbol the file's own symbol table defines, hidden and local ones included.
std::vector<DynamicSymbol> fileSymbols(const std::string &file);

// Whether the rule gives the function of this name C linkage.
bool hasCLinkage(const std::string &name);

// Whether the symbol belongs to the standard library (an instance, typeinfo or vtable).
bool isStandardLibrary(const DynamicSymbol &symbol);

// Expects each name of `exported` in the library's dynamic table with the linkage the
// rule gives it (a variable or a C function under its plain name, any other function
// mangled, found by its C++ name), and no symbol for any name of `hidden`.
void expectExports(const char *library, const std::vector<const char *> &exported,
                   const std::vector<const char *> &hidden = {});

// Expects each name defined in the library's own symbol table, hidden ones included: a
// plain name as it is, a C++ one by its qualified name.
void expectDefined(const char *library, const std::vector<const char *> &names);
// Expects each function in the library's dynamic table under its whole C++ signature, as
// "name(parameter types)" demangles.
void expectExportedSignatures(const char *library, const std::vector<const char *> &signatures);

// Expects every exported symbol of the library to follow the rule: plain function names
// only for the C set, no C-set function mangled, and nothing of the standard library.
void expectLinkageRule(const char *library);

}  // namespace kqgtest
