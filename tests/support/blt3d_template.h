// The 3D blit's command template as built from a kernel block, written out word by word,
// with the comparison of templates (command_words.h) that names each differing word.
#pragma once

#include <cstdint>
#include <vector>

#include "support/command_words.h"
#include "core/3dblt_exc.h"

namespace coretest {

// The template built from block b.
std::vector<uint32_t> expectedTemplate(const uint32_t *b);

std::vector<uint32_t> words(const _3DBLT_HWCMD_EXC &command);

// The words every 3D blit's template starts with.
inline const std::vector<uint32_t> &templateHead()
{
    static const std::vector<uint32_t> head = {0x64040c00, 0x001fffed, 0x75bfffe1, 0x64040c00};
    return head;
}

// How many 3D blit templates the words hold.
size_t templateCount(const std::vector<uint32_t> &words);

}  // namespace coretest
