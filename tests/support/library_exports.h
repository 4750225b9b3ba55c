// What a built library exports, as the export tests check it.
#pragma once

#include <string>
#include <vector>

namespace kqgtest {

struct NmSymbol {
    char type;  // nm's symbol type letter
    std::string name;
};

// The symbols `nm <arguments>` lists, archive member headers left out; the sanitizer
// runtimes are not preloaded into nm.
std::vector<NmSymbol> nmSymbols(const std::string &arguments);

// Opens the library and expects each name of `exported` among its dynamic symbols and
// none of `hidden`.
void expectExports(const char *library, const std::vector<const char *> &exported,
                   const std::vector<const char *> &hidden = {});

}  // namespace kqgtest
