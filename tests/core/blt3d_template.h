// The 3D blit's command template as built from a kernel block, written out word by word,
// and a comparison of templates that names each differing word.
#pragma once

#include <cstdint>
#include <vector>

#include "core/3dblt_exc.h"

namespace coretest {

// The template built from block b.
std::vector<uint32_t> expectedTemplate(const uint32_t *b);

std::vector<uint32_t> words(const _3DBLT_HWCMD_EXC &command);

// Differing words, one line each.
void expectWords(const std::vector<uint32_t> &actual, const std::vector<uint32_t> &expected);

}  // namespace coretest
