// Pipe flush, cache flush and invalidate, and waiting for the chip.
#include <gtest/gtest.h>

#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "server_fixture.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

// Tests of the flush commands against exact command words. Some emit into a buffer of their own,
// others pass no cursor and read what reached the server's command stream through submitted().
class CacheFlushTest : public coretest::EngineTest {};

TEST_F(CacheFlushTest, CacheWordsByFlag)
{
    struct Case {
        uint32_t flush, invalidate;
        std::vector<uint32_t> words;
    };
    // Flush bits 1 and 2 share one pair of words: 2 alone ends in 0, 4 alone in 1 and both in 3.
    // Each flush sends its word with bit 12 first and then without it. The last row fixes the
    // order when several flags are combined.
    const Case cases[] = {
        {0, 0, {}},
        {6, 0, {0xd2501003, 0xd2500003}},
        {2, 0, {0xd2501000, 0xd2500000}},
        {4, 0, {0xd2501001, 0xd2500001}},
        {1, 1, {0xd2401000, 0xd2400000}},
        {8, 8, {0xd2701000, 0xd2700000}},
        {0, 0xe, {}},
        {0, 0x10, {0xd2402000}},
        {0xf, 0x11, {0xd2401000, 0xd2400000, 0xd2501003, 0xd2500003, 0xd2701000, 0xd2700000,
                     0xd2402000}},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> buffer(40);
        uint32_t *cursor = buffer.data();
        EXPECT_EQ(hwmFlushInvalidateCache_exc(server(), c.flush, c.invalidate, &cursor), 0);
        // Keeps just the words written, so a row with no words also proves that the cursor did not
        // move.
        buffer.resize(static_cast<size_t>(cursor - buffer.data()));
        EXPECT_EQ(buffer, c.words) << "flush " << c.flush << ", invalidate " << c.invalidate;
    }
}

TEST_F(CacheFlushTest, FlushBit4FencesAndWaitsForTheSliceWriters)
{
    for (uint8_t revision : {4, 1}) {
        useRevision(revision);
        // Read afresh in each round, because the flush takes the next value of both counters.
        const uint64_t zu = server()->fences.counters[6] + 1;
        const uint64_t wbu = server()->fences.counters[7] + 1;
        ASSERT_EQ(hwmFlushInvalidateCache_exc(server(), 0x10, 0, nullptr), 0);
        // The fence words hold the counter number in the low five bits and its value from bit 5,
        // so value 1 on counter 6 is 0x26. The wait words hold the number from bit 21 instead.
        // Both fences come before either wait, and the cache word follows the waits.
        std::vector<uint32_t> expected = {
            0x64441400, 6 | static_cast<uint32_t>(zu) << 5, 0x64441c00,
            7 | static_cast<uint32_t>(wbu) << 5, 0x70c00001 | static_cast<uint32_t>(zu) << 5,
            0x70e00001 | static_cast<uint32_t>(wbu) << 5, 0xd2403000};
        if (revision == 1)
            expected.push_back(0xd2403000);
        EXPECT_EQ(submitted(), expected) << "revision " << int{revision};
    }
}

TEST_F(CacheFlushTest, PipeFlushIs32DwordsOrOneMoreOnTheEarlyRevisions)
{
    struct Case {
        uint8_t revision;
        size_t dwords;
    };
    for (const Case &c : {Case{4, 32}, Case{0, 33}, Case{1, 33}}) {
        useRevision(c.revision);
        hwmFlushPipe_exc(server(), nullptr);
        EXPECT_EQ(server()->content.contentByte & DUZ2_CONTENT_KIND1, 0) << "content kind 0 again";
        const std::vector<uint32_t> words = submitted();
        ASSERT_EQ(words.size(), c.dwords) << "revision " << int{c.revision};
        const std::vector<uint32_t> head = {0x64040c00, 0x001fffee, 0x75dfffe1, 0x64040c00,
                                            0x0000000e, 0x75c00001, 0xd0140000, 0x640c0000,
                                            0x0000002e, 0xef000400, 0xd2401000};
        EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 11), head);
        EXPECT_EQ(words[27], 0xd2403000u);
        // With 32 dwords this is word 27 again; with 33 it is word 28, so the extra dword of
        // revisions 0 and 1 is a second copy of the same word, just before the four-word tail.
        EXPECT_EQ(words[c.dwords - 5], 0xd2403000u);
        const std::vector<uint32_t> tail = {0x644c1000, 0x0000040e, 0x75c007e1, 0x75c007e0};
        EXPECT_EQ(std::vector<uint32_t>(words.end() - 4, words.end()), tail);
    }
}

TEST_F(CacheFlushTest, WithoutSpaceNothingIsEmitted)
{
    cmSetGPUSelection(service_.get(), 0);
    EXPECT_EQ(hwmFlushInvalidateCache_exc(server(), 6, 0, nullptr), static_cast<int>(0x80000008));
    hwmFlushPipe_exc(server(), nullptr);
    // hwmFlushPipe_exc returns no status, so the content kind is what shows that the flush did not
    // happen.
    EXPECT_NE(server()->content.contentByte & DUZ2_CONTENT_KIND1, 0) << "the content kind stays 1";
    // The selection must be restored before submitted() is called, so that an empty result means
    // that nothing was emitted.
    cmSetGPUSelection(service_.get(), 1);
    EXPECT_TRUE(submitted().empty());
}

TEST_F(CacheFlushTest, WaitingForIdleSubmitsAndAsksForTheEngineStateOnlyWhenOptionsSayso)
{
    for (uint32_t option : {0u, 1u}) {
        server()->options.KQGDW_WaitChipIdlePerDraw = option;
        // Gives the wait something to submit, so that the first escape is the submission in both
        // rounds.
        emit(2);
        const size_t escapes = kqg_emu_escape_count();
        EXPECT_EQ(hwmWaitChipIdle_exc(server(), 0), 1) << "1 without a simulator";
        const std::vector<kqg_emu_escape> sent = kqgtest::escapesSince(escapes);
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, 10u) << "the pending commands go first";
        // The size is tested first, so the second escape is read only if it exists. The engine
        // query is sub-code 2 with 3 in the word after it.
        const bool queried = sent.size() == 2 && sent[1].code == 20 &&
                             kqgtest::get32(sent[1].command, 24) == 2 &&
                             kqgtest::get32(sent[1].command, 28) == 3;
        EXPECT_EQ(queried, option == 1) << "option " << option;
    }
    // Starts as all ones, so the 0 below must have been written by the query.
    uint32_t state = 0xffffffff;
    EXPECT_EQ(hwmWaitAndQueryEngine_exc(server(), &state), 0);
    EXPECT_EQ(state, 0u) << "the engines are idle";
}

}  // namespace
