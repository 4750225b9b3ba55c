// The 3D-blit block (generic sub-code 36): what the kernel hands a device once for its
// 3D-engine blits, 22 words into the caller's 88-byte output. Words 0-3 are the GPU
// addresses the blit's inline uploads write to (vertices, source descriptors, sampler,
// colour constants), the others register values, the addresses of the blit's fixed-stage
// code and one pixel-shader word per blit variant; word 20 is not used. The emulator runs
// no 3D work, so it hands out fixed words, each distinct, that tests can recognise
// (KQG_EMU_BLIT_BLOCK_WORD). The compute-blit block (generic sub-code 40) is 7 words
// into a 28-byte output: the addresses of the compute blit's constant buffer, source
// descriptor and third parameter record, a register value and three unused words; the
// emulator hands out KQG_EMU_CSBLT_BLOCK_WORD(k).
#include "emulator/escapes.h"

#include "emulator/kqg_emu.h"

#include <array>

namespace kqg_emu {
namespace {

constexpr uint32_t kBlockWords = 22;
constexpr uint32_t kComputeBlockWords = 7;

std::array<uint32_t, kBlockWords> blit_block()
{
    std::array<uint32_t, kBlockWords> words{};
    for (uint32_t k = 0; k < kBlockWords; ++k)
        words[k] = KQG_EMU_BLIT_BLOCK_WORD(k);
    return words;
}

std::array<uint32_t, kComputeBlockWords> compute_blit_block()
{
    std::array<uint32_t, kComputeBlockWords> words{};
    for (uint32_t k = 0; k < kComputeBlockWords; ++k)
        words[k] = KQG_EMU_CSBLT_BLOCK_WORD(k);
    return words;
}

}  // namespace

KQG_EMU_GENERIC32(36, blit_block_3d)
{
    const std::array<uint32_t, kBlockWords> block = blit_block();
    return answer_output(escape, block.data(), sizeof block);
}

KQG_EMU_GENERIC32(40, blit_block_compute)
{
    const std::array<uint32_t, kComputeBlockWords> block = compute_blit_block();
    return answer_output(escape, block.data(), sizeof block);
}

}  // namespace kqg_emu
