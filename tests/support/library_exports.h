// What a built library exports, as the export tests check it.
#pragma once

#include <vector>

namespace kqgtest {

// Opens the library and expects each name of `exported` among its dynamic symbols and
// none of `hidden`.
void expectExports(const char *library, const std::vector<const char *> &exported,
                   const std::vector<const char *> &hidden = {});

}  // namespace kqgtest
