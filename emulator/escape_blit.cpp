// The 3D-blit block (generic sub-code 36): what the kernel hands a device once for its
// 3D-engine blits, 22 words into the caller's 88-byte output. Words 0-3 are the GPU
// addresses the blit's inline uploads write to (vertices, source descriptors, sampler,
// colour constants), the others register values, the addresses of the blit's fixed-stage
// code and one pixel-shader word per blit variant; word 20 is not used. The emulator runs
// no 3D work, so it hands out fixed words, each distinct, that tests can recognise
// (KQG_EMU_BLIT_BLOCK_WORD).
#include "emulator/escapes.h"

#include "emulator/kqg_emu.h"

#include <array>

namespace kqg_emu {
namespace {

constexpr uint32_t kBlockWords = 22;

std::array<uint32_t, kBlockWords> blit_block()
{
    std::array<uint32_t, kBlockWords> words{};
    for (uint32_t k = 0; k < kBlockWords; ++k)
        words[k] = KQG_EMU_BLIT_BLOCK_WORD(k);
    return words;
}

}  // namespace

KQG_EMU_GENERIC32(36, blit_block_3d)
{
    const std::array<uint32_t, kBlockWords> block = blit_block();
    return answer_output(escape, block.data(), sizeof block);
}

}  // namespace kqg_emu
