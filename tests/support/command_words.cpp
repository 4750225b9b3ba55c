/*
 * Builds expected command words from sparse runs and compares them with the actual ones.
 */
#include "support/command_words.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace coretest {

std::vector<uint32_t> uploadRun(uint32_t address, uint32_t n)
{
    // The count is ORed into the last two words: n = 16 gives 0x00010010 and 0xc0000010. Keep n
    // below 0x10000, or it merges with the constant bits.
    return {0x3001044c, address, 0x05000100, 0x30000400, 0,           0x30000404,
            0x3fff3fff, 0xbdcc3300, 0,       0,          0x00010000 | n, 0xc0000000 | n};
}

std::vector<uint32_t> wordsFromRuns(std::size_t dwords,
                                    const std::map<uint32_t, std::vector<uint32_t>> &runs)
{
    std::vector<uint32_t> words(dwords, 0);
    for (const auto &[first, run] : runs) {
        EXPECT_LE(first + run.size(), words.size());
        std::copy(run.begin(), run.end(), words.begin() + first);
    }
    return words;
}

void expectWords(const std::vector<uint32_t> &actual, const std::vector<uint32_t> &expected)
{
    // A size mismatch returns here, so the loop cannot index past the shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "word " << i;
}

}  // namespace coretest
