// Blit command templates written out word by word: the runs a template is made of, the
// upload run both blit templates share, and a comparison that names each differing word.
#pragma once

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

// Differing words, one line each.
void expectWords(const std::vector<uint32_t> &actual, const std::vector<uint32_t> &expected);

}  // namespace coretest
