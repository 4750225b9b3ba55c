/*
 * Writes out the command words a 3D blit template should hold for a given kernel block, and finds
 * such templates in a longer run of words. Tests can compare the expected words with those copied
 * out of a real command. Counting relies on the fixed head words alone, not on the rest of the
 * template.
 */
#include "support/blt3d_template.h"

#include <algorithm>

#include "support/command_words.h"

namespace coretest {

// The template built from block b: runs of words from a first index; every word not
// listed is 0.
std::vector<uint32_t> expectedTemplate(const uint32_t *b)
{
    // Each key is the index of its run's first word, so b[4], the sixth word of the run at 238,
    // lands at index 243. The block must hold at least eight words, since b[7] is read; b[5] has
    // no place in the template.
    const std::map<uint32_t, std::vector<uint32_t>> runs = {
        {0, {0x64040c00, 0x001fffed, 0x75bfffe1, 0x64040c00, 0x0000000d, 0x75a00001, 0x30000410,
             0xffffffff, 0x3000040c, 0}},
        {10, uploadRun(b[0], 21)},
        {58, uploadRun(b[1], 4)},
        {82, uploadRun(b[2], 4)},
        {94, {0x00002480, 0, 0x0000fff0, 0}},
        {184, {0xd0140000, 0x64040000, 0x0000002d, 0x75a00021, 0xef000400}},
        {197, {0xdaa00000, b[0], b[3], 0xdaa00000}},
        {208, {0xd2701000, 0xd2700000, 0xd2501003, 0xd2500003, 0x30000014, 0, 0x30000000, 0,
               0x30000800}},
        {218, {0x30033000, b[0], 0, 0x00000054, 0x8000001c}},
        {223, {0x30013200, 0x00000100}},
        {228, {0x30013300, 1, 1}},
        {234, {0x30023380, 0, 2, 0}},
        {238, {0x30003400, 0xa401f71a, 0x30003408, 0x08204a20, 0x30003414, b[4], 0x3000348c, 0,
               0x30005000, 0, 0x30005400, 0, 0x30007c00, 0, 0x30003800, 0, 0x30003c00, 0x80000000,
               0x30003c58, 3, 0x30004000, 0x8221c000, 0x30004004, 0x00000080, 0x3000400c, 3,
               0x30004010, 0x04605400, 0x30004018, b[6]}},
        {268, {0x30000c00, 1, 0x30000c04, 0x00003000, 0x30000c08, 6, 0x30000c0c, 0, 0x30000c4c, 0,
               0x30000c8c, 0, 0x30000ccc, 0x3f800000}},
        {282, {0x30004400, 0x8021c000, 0x30004404, 0x00000081, 0x30004424, 3, 0x30004428,
               0x00104000, 0x3000442c, b[7], 0x30004800, 0xa8000000, 0x30004804, 0x04008000,
               0x30004808, 0, 0, 0, 0, 0, 0, 0x30004880, 0, 0x30004884, 0x02492490, 0x30004888, b[1],
               0x3000488c, b[2], 0x30004890, 0}},
        {313, {0x30001004, 0x0000000f, 0x30001008, 0xc8600002, 0, 0, 0x3000142c, 0, 0x3000182c, 0,
               0x30001020, 0, 0x30001c38, 0}},
        {327, {0x30071c04, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c, 0x1c}},
        {336, {0x30001c4c, 0x3c000000, 0x30001c8c, 0, 0x30001c6c, 0, 0x30002800, 0x10200001,
               0x30002804, 0x03030303, 0x30002808, 0x00e00000, 0x3000280c, 7, 0x30002810, 7,
               0x30002814, 0x001ffff8, 0x30002040, 0x00000fff, 0x30002044, 0x00fff000,
               0x30002048, 0x0f000000, 0x3000204c, 0xf0000000}},
        {381, {0x50300000, 3, 0xd2701000, 0xd2700000, 0, 0x0000004d, 0x75a00041, 0xd2501003,
               0xd2500003}},
        {394, {0x30000014, 1}},
    };
    return wordsFromRuns(BLT3D_TEMPLATE_DWORDS, runs);
}

std::vector<uint32_t> words(const _3DBLT_HWCMD_EXC &command)
{
    // Copies the command into a vector of the same length as expectedTemplate's, so the two can be
    // compared directly.
    return std::vector<uint32_t>(command.dw, command.dw + BLT3D_TEMPLATE_DWORDS);
}

size_t templateCount(const std::vector<uint32_t> &words)
{
    const std::vector<uint32_t> &head = templateHead();
    size_t count = 0;
    // After a match the search goes on behind the whole head. The head starts and ends with the
    // same word, so a second head sharing that word would not be counted. No words give 0.
    for (auto at = words.begin(); (at = std::search(at, words.end(), head.begin(), head.end())) != words.end();
         at += static_cast<std::ptrdiff_t>(head.size()))
        ++count;
    return count;
}

}  // namespace coretest
