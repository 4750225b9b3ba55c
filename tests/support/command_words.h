// Blit command templates written out word by word: the runs a template is made of, the
// upload run both blit templates share, and a comparison that names each differing word.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace coretest {

// The run of words that uploads `n` words from `address`.
std::vector<uint32_t> uploadRun(uint32_t address, uint32_t n);

// `dwords` words holding each run from its first index; every word not listed is 0.
std::vector<uint32_t> wordsFromRuns(std::size_t dwords,
                                    const std::map<uint32_t, std::vector<uint32_t>> &runs);

// A command header the state tests look for in the command streams.
constexpr uint32_t kSpL2 = 0xdaa00000;

// A float as the word that carries it.
inline uint32_t f(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// Differing words, one line each.
void expectWords(const std::vector<uint32_t> &actual, const std::vector<uint32_t> &expected);

}  // namespace coretest
