/*
 * Decodes a recorded submission's command stream and copies its CnM list as (register, value)
 * pairs, which the lookups then search in list order by register and occurrence.
 */
#include "h264_cnm_fixture.h"

#include <gtest/gtest.h>

namespace decodetest {

CnmList::CnmList(const kqgtest::RecordedSubmission &submission)
{
    const std::vector<kqgtest::VideoCommand> commands = kqgtest::decodeVideoStream(submission);
    const kqgtest::VideoCommand *list = kqgtest::findCommand(commands, kqgtest::VideoCommandKind::CnmList);
    EXPECT_NE(list, nullptr) << "a submission without a CnM list";
    EXPECT_EQ(kqgtest::findCommand(commands, kqgtest::VideoCommandKind::CnmList, 1), nullptr);
    if (!list)
        return;
    command_ = *list;
    // The bound i + 1 also copes with an empty list and drops an odd last word.
    for (size_t i = 0; i + 1 < list->values.size(); i += 2)
        pairs_.emplace_back(list->values[i], list->values[i + 1]);
}

size_t CnmList::find(uint32_t reg, size_t nth) const
{
    // The && lets nth count down on matches alone, so nth = 1 skips the first.
    for (size_t k = 0; k < pairs_.size(); ++k)
        if (pairs_[k].first == reg && nth-- == 0)
            return k;
    return pairs_.size();
}

uint32_t CnmList::value(uint32_t reg, size_t nth) const
{
    const size_t k = find(reg, nth);
    EXPECT_LT(k, pairs_.size()) << std::hex << "no register 0x" << reg;
    return k < pairs_.size() ? pairs_[k].second : 0;
}

size_t CnmList::count(uint32_t reg) const
{
    size_t n = 0;
    for (const auto &pair : pairs_)
        n += pair.first == reg;
    return n;
}

// Word 0 of the command is the list's header.
const kqgtest::StreamPatch *CnmList::patch(size_t k) const
{
    // Pair 0 is words 1 and 2, so pair 3's value is word 8.
    return command_.patchAt(static_cast<uint32_t>(2 * k + 2));
}

}  // namespace decodetest
