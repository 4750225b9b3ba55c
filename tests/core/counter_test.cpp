// Signatures, bridge time stamps and counter objects: the sampling commands and where
// they write, the CSV dumps made from blocks that the test writes as the GPU would (in a
// private "/tmp"), triangle counts, and what happens without blocks, cursors or lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_counter_exc.h"
#include "server_fixture.h"
#include "support/status_codes.h"

namespace {

using kqgtest::kOutOfMemory;
using kqgtest::kInvalidArgument;

// On a POSIX system the backslash is an ordinary character of the name, so this is one file
// directly inside "/tmp" and not a file in a directory called DUMP.
constexpr char kSignatureFile[] = "/tmp/DUMP\\SIG.CSV";

// Fence words of the counter units: the ILA unit (type 2) and the slices (type 3).
std::vector<uint32_t> counterFence(uint32_t type, uint64_t value)
{
    // Type 2 gives the first word 0x64440800, and type 3 gives 0x64442800. The second word keeps
    // only the low 16 bits of the counter: type 3 with value 0x10001 gives 3 | 1 << 5 = 0x23.
    const uint32_t route = type == 2 ? 2 : 10;
    return {0x64440000u | route << 10, type | static_cast<uint32_t>(value & 0xffff) << 5};
}

class CounterTest : public coretest::EngineTest {
protected:
    void SetUp() override
    {
        // If the base set-up fails there may be no server or mounts to work with, so the rest of
        // the set-up is skipped.
        ASSERT_NO_FATAL_FAILURE(coretest::EngineTest::SetUp());
        // Last of the private mounts: it hides the scratch directory of the others.
        ASSERT_NE(mounts_.Overlay("/tmp"), "");
    }

    void TearDown() override
    {
        // Several tests raise the slice count. It is put back before the base tears down, because
        // caps() reaches the words through server().
        caps()[HWCAPS_SLICE_COUNT] = 1;
        coretest::EngineTest::TearDown();
    }

    uint32_t *caps() { return server()->pHWCaps->words; }

    // The block as the GPU writes it.
    uint32_t *block(HWM_ALLOCPOOL_EXC *pool, uint32_t chunk, uint32_t entry)
    {
        uint32_t *data = nullptr;
        // An EXPECT and not an ASSERT, since gtest's ASSERT macros need a function that returns
        // void. On failure the caller may get the null pointer that data starts with.
        EXPECT_EQ(hwmAllocPoolGetData_exc(server(), pool, chunk, entry, &data), 0);
        return data;
    }

    // Byte offset of a block inside the allocation that holds it. Patch entries count from the
    // start of that allocation, so tests subtract this value, through patchOffsets, to get offsets
    // within the block.
    uint32_t offsetOf(HWM_ALLOCPOOL_EXC *pool, uint32_t chunk, uint32_t entry)
    {
        MM_ALLOCATION_EXC *allocation = nullptr;
        uint32_t offset = 0;
        hwmAllocPoolGetAt_exc(server(), pool, chunk, entry, &allocation, &offset);
        return offset;
    }

    // Runs an emitter on command space of the selected context and submits it: the
    // words it wrote (the emitter's status is checked by the caller).
    template <typename F>
    std::vector<uint32_t> emitted(F emit)
    {
        // The emitter gets the address of the cursor and moves it on as it writes; the distance
        // from the start is what gets committed. An emitter that writes nothing commits zero
        // dwords, and callers then expect an empty vector.
        uint32_t *cursor = reserve(400, 16, 16);
        EXPECT_NE(cursor, nullptr);
        uint32_t *start = cursor;
        emit(&cursor);
        commit(static_cast<uint32_t>(cursor - start));
        return submitted();
    }

    // The patch offsets of the last submission, relative to a block's offset.
    std::vector<uint32_t> patchOffsets(uint32_t blockOffset)
    {
        // The entries keep the order of the patch list, so the expected vectors check the order of
        // the samples as well as their places. Passing 0 leaves the offsets as they are in the
        // allocation.
        std::vector<uint32_t> offsets;
        for (const kqg_emu_patch_entry &patch : submittedCommandPatches())
            offsets.push_back(patch.offset - blockOffset);
        return offsets;
    }

    // The three words that make the front end wait for the two fences: the type 2 value is awaited
    // at the pre-parser and at the parser, the type 3 value at the parser alone. With value 1,
    // before the station bits are added, they are 0x70400020 for type 2 and 0x70600020 for type 3.
    std::vector<uint32_t> counterWaits(uint64_t a, uint64_t b)
    {
        auto wait = [&](uint32_t type, uint64_t value, uint32_t station) {
            return 0x70000000u | type << 21 | static_cast<uint32_t>(value & 0xffff) << 5 |
                   hwmGetWaitStation_exc(server(), station);
        };
        return {wait(2, a, CSP_PRE_PARSER), wait(2, a, CSP_PARSER), wait(3, b, CSP_PARSER)};
    }

    // Read this after the emitter has run: the expected fence and wait words are built from the
    // value the counter has then, not from the one before the call.
    uint64_t fenceCounter(uint32_t type) { return server()->fences.counters[type]; }

    // The list's elements: the 8-byte link, then chunk and entry.
    static std::vector<std::pair<uint32_t, uint32_t>> blocksOf(UTIL_ARRAYLIST *list)
    {
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        if (!list)
            return blocks;
        // The list is circular, so the walk ends when the next element is the head again. The body
        // runs before that test, which visits a single element exactly once but needs a list that
        // has at least one; a null list was answered above.
        const uint32_t head = utlArrayListGetHead(list);
        uint32_t i = head;
        do {
            const auto *words = static_cast<const uint32_t *>(utlArrayListGetAt(list, i));
            blocks.emplace_back(words[2], words[3]);
            i = utlArrayListGetNext(list, i);
        } while (i != head);
        return blocks;
    }
};

// ---------------------------------------------------------------------------------------
// Signatures

// The maps as the hardware lists them: per mode its own counters and the common ones, the
// common ones at the same dwords in every mode, every row with its zero word and a
// description, and an empty row at the end.
TEST(CounterMapTest, EveryModeListsItsCountersAndTheMapsEndWithAnEmptyRow)
{
    struct Map {
        const COUNTER_MAP_ROW_EXC *rows;
        size_t size;
        std::vector<int> perMode;
        const char *common;  // the last counter of every mode
        uint32_t commonIndex;
        uint32_t commonWidth;
    };
    // The perMode numbers are rows per mode, common counters included. They add up to 157 clock
    // rows and 125 slice rows, to which each table adds its empty end row.
    const Map maps[] = {
        {ECLK_COUNTER_MAP.data(), ECLK_COUNTER_MAP.size(), {32, 31, 21, 29, 11, 11, 11, 11},
         "MXU_WAIT_FOR_FENCE_TIME", 31, 1},
        {SLICE_COUNTER_MAP.data(), SLICE_COUNTER_MAP.size(), {10, 19, 18, 19, 19, 18, 14, 8},
         "FF_MS_OCCLUSION_COUNTER", 18, 2},
    };
    for (const Map &map : maps) {
        SCOPED_TRACE(map.common);
        const COUNTER_MAP_ROW_EXC &end = map.rows[map.size - 1];
        EXPECT_EQ(end.name, nullptr);
        EXPECT_EQ(end.description, nullptr);
        // OR-ing the fields gives zero only if every one of them is zero, so one check covers all
        // four.
        EXPECT_EQ(end.width | end.mode | end.index | end.reserved, 0u);
        std::vector<int> perMode(8, 0);
        for (size_t i = 0; i + 1 < map.size; ++i) {
            const COUNTER_MAP_ROW_EXC &row = map.rows[i];
            ASSERT_NE(row.name, nullptr) << i;
            // An ASSERT, because the mode indexes the eight-element perMode vector on the next
            // line.
            ASSERT_LT(row.mode, 8u) << row.name;
            ++perMode[row.mode];
            EXPECT_EQ(row.reserved, 0u) << row.name;
            ASSERT_NE(row.description, nullptr) << row.name;
            EXPECT_GT(std::strlen(row.description), 0u) << row.name;
            // A row closes its mode when it is the last one before the end row or when the next
            // row has another mode. This relies on the rows being grouped by mode.
            const bool last = i + 2 == map.size || map.rows[i + 1].mode != row.mode;
            // Comparing the two conditions checks both directions: a mode must end with the common
            // counter, and that counter must not turn up earlier in the mode.
            EXPECT_EQ(std::string(row.name) == map.common, last) << row.name;
            if (last) {
                EXPECT_EQ(row.index, map.commonIndex) << row.mode;
                EXPECT_EQ(row.width, map.commonWidth) << row.mode;
            }
        }
        EXPECT_EQ(perMode, map.perMode);
    }
    // Walks by the null name instead of the size, as a user of the end row would.
    for (const COUNTER_MAP_ROW_EXC *row = ECLK_COUNTER_MAP.data(); row->name; ++row)
        EXPECT_EQ(row->width, 1u) << row->name;
    EXPECT_STREQ(ECLK_COUNTER_MAP[0].name, "CSP_WAIT_DRV_TIME");
    EXPECT_STREQ(ECLK_COUNTER_MAP[0].description, "no command from ring buffer");
    EXPECT_STREQ(SLICE_COUNTER_MAP[9].name, "FF_MS_OCCLUSION_COUNTER");
    EXPECT_STREQ(SLICE_COUNTER_MAP[9].description, "MS occlusion counter");
    // Slice mode 0: nine 64-bit counters at even dwords.
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(SLICE_COUNTER_MAP[i].width, 2u);
        // Each 64-bit counter takes two dwords, so the nine lie at dwords 0 to 16 and the
        // occlusion counter follows at 18, the common index checked above.
        EXPECT_EQ(SLICE_COUNTER_MAP[i].index, 2 * i);
    }
}

TEST_F(CounterTest, SignatureBlocksHoldTheRecordOfTwoSlices)
{
    // The sizes are 20 and 28 dwords: a second slice adds 32 bytes to the record. The pool hands
    // out blocks of one fixed size whatever the slice count is.
    EXPECT_EQ(hwmiSignatureRecordSize(1), 80u);
    EXPECT_EQ(hwmiSignatureRecordSize(2), 112u);
    EXPECT_EQ(server()->pSignaturePool->entrySize, HWM_SIGNATURE_BLOCK_SIZE);
}

TEST_F(CounterTest, A3DSignatureSamplesItsRowsAtTheirRecordOffsetsThenWaitsForTheCounters)
{
    struct Case {
        uint32_t slices;
        std::vector<uint32_t> offsets;  // RU, STO, ZU, WBU, SP, 2D
    };
    // The second slice moves whatever follows the ZU entry. WBU goes from byte 24 to 32, SP from
    // 56 to 88 and 2D from 64 to 96, while RU, STO and ZU stay where they were.
    const Case cases[] = {{1, {0, 8, 16, 24, 56, 64}}, {2, {0, 8, 16, 32, 88, 96}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slices);
        caps()[HWCAPS_SLICE_COUNT] = c.slices;
        // With this flag at 0 the driver adds its own fences and waits after the samples. The
        // golden words are therefore 12 for six samples, 4 for two fences and 3 for the waits.
        server()->pHWInfo->kernelFlag = 0;
        const std::vector<uint32_t> words = emitted(
            [&](uint32_t **cursor) { EXPECT_EQ(hwmIssueSignature_exc(server(), HW_SIG_3D, cursor), 0); });
        const uint64_t a = fenceCounter(2), b = fenceCounter(3);
        std::vector<uint32_t> golden = {0x84010d21, 0, 0x84011025, 0, 0x84012051, 0,
                                        0x84012481, 0, 0x84012819, 0, 0x840101f1, 0};
        for (const std::vector<uint32_t> &part : {counterFence(2, a), counterFence(3, b), counterWaits(a, b)})
            golden.insert(golden.end(), part.begin(), part.end());
        EXPECT_EQ(words, golden);
        const auto blocks = blocksOf(server()->pSignatureList);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(patchOffsets(offsetOf(server()->pSignaturePool, blocks[0].first, blocks[0].second)),
                  c.offsets);
        // Empties the list so that the next case again finds exactly one block in it.
        hwmiReleaseCounterLists_exc(server());
    }
}

TEST_F(CounterTest, VideoAnd2DSignaturesSampleTheirRowsWithoutWaits)
{
    server()->pHWInfo->kernelFlag = 0;
    EXPECT_EQ(emitted([&](uint32_t **cursor) {
                  EXPECT_EQ(hwmIssueSignature_exc(server(), HW_SIG_VIDEO, cursor), 0);
              }),
              (std::vector<uint32_t>{0x840101f9, 0}));
    // The block's own place is not looked up here. The remainder drops it, provided that blocks
    // lie at multiples of their size, and leaves byte 72, which is dword 18, the first VIDEO
    // column of a one-slice dump.
    EXPECT_EQ(patchOffsets(0).back() % HWM_SIGNATURE_BLOCK_SIZE, 72u);
    EXPECT_EQ(emitted([&](uint32_t **cursor) {
                  EXPECT_EQ(hwmIssueSignature_exc(server(), HW_SIG_2D, cursor), 0);
              }),
              (std::vector<uint32_t>{0x840101f1, 0}));
    server()->pHWInfo->kernelFlag = 1;
    EXPECT_EQ(emitted([&](uint32_t **cursor) {
                  EXPECT_EQ(hwmIssueSignature_exc(server(), HW_SIG_3D, cursor), 0);
              }).size(),
              12u)
        << "a kernel with the capability orders the samples itself";
    // The video, 2D and 3D signatures each took a block, and nothing has released them in between.
    EXPECT_EQ(blocksOf(server()->pSignatureList).size(), 3u);
}

TEST_F(CounterTest, ASignatureWithoutCursorBlockOrRoomForItsRecordWritesNothing)
{
    EXPECT_EQ(hwmIssueSignature_exc(server(), HW_SIG_3D, nullptr), kInvalidArgument);
    std::vector<uint32_t> buffer(64, 0);
    uint32_t *cursor = buffer.data();
    // The record size is checked before anything is written: the cursor and the list are still
    // untouched at the end of the test.
    caps()[HWCAPS_SLICE_COUNT] = 3;
    EXPECT_EQ(hwmIssueSignature_exc(server(), HW_SIG_3D, &cursor), kInvalidArgument)
        << "three slices' record outgrows a block";
    // Back to a record that fits, so that the next call gets as far as asking the pool for a block
    // and fails there.
    caps()[HWCAPS_SLICE_COUNT] = 1;
    HWM_ALLOCPOOL_EXC *pool = server()->pSignaturePool;
    // Taking the pool away makes the block request fail. The pointer is restored afterwards so
    // that the server owns its pool again when it is torn down.
    server()->pSignaturePool = nullptr;
    EXPECT_EQ(hwmIssueSignature_exc(server(), HW_SIG_3D, &cursor), kOutOfMemory);
    server()->pSignaturePool = pool;
    EXPECT_EQ(cursor, buffer.data());
    EXPECT_EQ(server()->pSignatureList, nullptr);
}

TEST_F(CounterTest, SignatureModeTwoIssuesA3DSignatureOnlyAfter3DOrCopyWork)
{
    server()->options.KQGDW_SignatureMode = 2;
    // No 3D or copy work is pending yet, so mode 2 must neither emit words nor take a block. A
    // null cursor means that the function reserves command space of its own.
    hwmIssue3dSignature_exc(server(), nullptr);
    EXPECT_EQ(submitted(), std::vector<uint32_t>{});
    EXPECT_EQ(server()->pSignatureList, nullptr);

    server()->pending3DSignature = 1;
    hwmIssue3dSignature_exc(server(), nullptr);
    // Issuing the signature consumes the flag, so in mode 2 the next one waits for new work.
    EXPECT_EQ(server()->pending3DSignature, 0u);
    const std::vector<uint32_t> words = submitted();
    ASSERT_GT(words.size(), 12u);
    EXPECT_EQ(words[0], 0x64040c00u) << "the pipe flush comes first";
    EXPECT_EQ(blocksOf(server()->pSignatureList).size(), 1u);

    server()->options.KQGDW_SignatureMode = 1;
    // The flag is 0 again at this point, so words can only appear because mode 1 does not look at
    // it.
    const std::vector<uint32_t> atCursor =
        emitted([&](uint32_t **cursor) { hwmIssue3dSignature_exc(server(), cursor); });
    EXPECT_EQ(atCursor.size(), words.size()) << "other modes always issue, at the cursor as in own space";
    EXPECT_EQ(atCursor[0], words[0]);
    EXPECT_EQ(blocksOf(server()->pSignatureList).size(), 2u);
}

TEST_F(CounterTest, TheSignatureDumpShowsEachColumnsDwordOfEveryBlock)
{
    struct Case {
        uint32_t slices;
        std::string header;
        std::vector<uint32_t> dwords;  // shown per line, from the record
    };
    std::vector<uint32_t> single, two;
    for (uint32_t d = 0; d < 20; ++d)
        single.push_back(d);
    // Dwords 18 to 21 are missing on purpose. With two slices the padding runs from dword 12 to
    // 21, but the dump has six PADDING columns and then goes on with SP at dword 22, which is byte
    // 88.
    for (uint32_t d : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 22, 23, 24, 25, 26, 27})
        two.push_back(d);
    const Case cases[] = {
        {1,
         "Num,RU,RU,STO,STO,ZU,ZU,WBU,WBU,PADDING,PADDING,PADDING,PADDING,PADDING,PADDING,SP,SP,2D,2D,"
         "VIDEO,VIDEO,\r\n",
         single},
        {2,
         "Num,RU,RU,STO,STO,ZU0,ZU0,ZU1,ZU1,WBU0,WBU0,WBU1,WBU1,PADDING,PADDING,PADDING,PADDING,PADDING,"
         "PADDING,SP,SP,2D,2D,VIDEO,VIDEO,\r\n",
         two},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slices);
        caps()[HWCAPS_SLICE_COUNT] = c.slices;
        // An older and longer dump of the name must not show through.
        kqgtest::WriteFile(kSignatureFile, std::string(4000, 'x'));
        for (HW_SIG_TYPE type : {HW_SIG_3D, HW_SIG_VIDEO})
            emitted([&](uint32_t **cursor) { EXPECT_EQ(hwmIssueSignature_exc(server(), type, cursor), 0); });
        const auto blocks = blocksOf(server()->pSignatureList);
        ASSERT_EQ(blocks.size(), 2u);
        std::string expected = c.header;
        for (uint32_t i = 0; i < 2; ++i) {
            uint32_t *data = block(server()->pSignaturePool, blocks[i].first, blocks[i].second);
            // Each value tells both its block and its dword: dword 22 of the second block holds
            // 0x216 and must be shown as 0x00000216. A column taken from the wrong place or the
            // wrong block would show at once.
            for (uint32_t d = 0; d < HWM_SIGNATURE_BLOCK_SIZE / 4; ++d)
                data[d] = 0x100 * (i + 1) + d;
            expected += std::to_string(i) + ",";
            for (uint32_t d : c.dwords) {
                char value[16];
                snprintf(value, sizeof(value), "0x%08x,", 0x100 * (i + 1) + d);
                expected += value;
            }
            expected += "\r\n";
        }
        // Each emitted() call above has already submitted its words, so the dump has nothing left
        // to flush and the count must not move.
        const size_t submissions = kqg_emu_submission_count();
        hwmDumpSignature_exc(server());
        EXPECT_EQ(kqg_emu_submission_count(), submissions) << "nothing was pending";
        EXPECT_EQ(kqgtest::ReadFile(kSignatureFile), expected);
        EXPECT_EQ(server()->pSignatureList, nullptr);
        // The chunk itself stays in the pool after the dump; its list of entries in use is what
        // becomes empty.
        UTIL_ARRAYLIST *chunks = server()->pSignaturePool->pChunks;
        ASSERT_EQ(utlArrayListGetCount(chunks), 1u);
        const auto *chunk =
            static_cast<HWM_ALLOCPOOL_CHUNK_EXC *>(utlArrayListGetAt(chunks, utlArrayListGetHead(chunks)));
        EXPECT_EQ(utlArrayListGetCount(chunk->pEntries), 0u) << "the blocks went back to the pool";
    }
}

TEST_F(CounterTest, TheSignatureDumpSubmitsFirstAndWritesNothingWithoutSignatures)
{
    hwmDumpSignature_exc(server());
    EXPECT_TRUE(kqgtest::ReadFile(kSignatureFile).empty());
    emitted([&](uint32_t **cursor) { hwmIssueSignature_exc(server(), HW_SIG_VIDEO, cursor); });
    // With a null cursor the words stay in the command buffer and nothing submits them. That
    // leaves the dump one submission to make before it can read the second block.
    hwmIssue3dSignature_exc(server(), nullptr);
    const size_t submissions = kqg_emu_submission_count();
    hwmDumpSignature_exc(server());
    EXPECT_EQ(kqg_emu_submission_count(), submissions + 1);
    const std::string dump = kqgtest::ReadFile(kSignatureFile);
    EXPECT_NE(dump.find("\r\n0,"), std::string::npos);
    EXPECT_NE(dump.find("\r\n1,"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Bridge time stamps

TEST_F(CounterTest, TriangleCountsByEntryType)
{
    struct Case {
        uint32_t type, count, triangles;
    };
    // Where a count is too small for one primitive, the subtraction wraps and is not clamped: type
    // 5 with count 1 and type 10 with count 0 both give 0xffffffff. Types such as 28, 41 and 46
    // give 1 whatever the count, and types such as 0, 8 and 37 return the count unchanged.
    const Case cases[] = {
        {4, 10, 3},  {6, 2, 0},    {5, 1, 0xffffffff}, {41, 100, 1}, {2, 7, 3},   {24, 5, 4},
        {25, 9, 3},  {27, 3, 1},   {28, 50, 1},        {36, 50, 1},  {46, 0, 1},  {0, 9, 9},
        {8, 9, 9},   {22, 9, 9},   {37, 9, 9},         {40, 9, 9},   {10, 0, 0xffffffff},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CalculateTriangleCnt(c.type, c.count), c.triangles) << c.type << ", " << c.count;
}

TEST_F(CounterTest, ABridgeEntrySamplesIntoTheHalvesOfItsCounterBlock)
{
    // The upper digit selects the clock counters and the lower one the slice counters: 0x35 means
    // clock mode 3 and slice mode 5.
    server()->options.KQGDW_ILACounterMode = 0x35;
    server()->frameNumber = 4;
    server()->drawNumber = 2;
    const std::vector<uint32_t> begin = emitted(
        [&](uint32_t **cursor) { EXPECT_EQ(BeginBridgeTimeStamp(server(), 11, 30, cursor), 0); });
    // A copy, because the block's chunk and entry are needed again after the end has been issued.
    const HWM_BRIDGE_ENTRY_EXC entry = server()->bridgeEntry;
    EXPECT_EQ(entry.frame, 4u);
    EXPECT_EQ(entry.draw, 2u);
    EXPECT_EQ(entry.type, 11u);
    EXPECT_EQ(entry.triangles, 10u);
    const uint32_t at = offsetOf(server()->pCounterPool, entry.chunk, entry.entry);
    ASSERT_GT(begin.size(), 18u);
    EXPECT_EQ(std::vector<uint32_t>(begin.begin(), begin.begin() + 3),
              (std::vector<uint32_t>{0x31000000, 6, 14}))
        << "the clock mode of the option";
    // Builds the expected sampling words for either side. The stamp comes last at the begin and
    // first at the end, so the two stamps stand next to the draw and the counter samples lie
    // outside the timed span.
    auto samples = [&](bool end) {
        const uint64_t a = fenceCounter(2), b = fenceCounter(3);
        std::vector<uint32_t> words = {0x841f0170, 0};
        for (const std::vector<uint32_t> &part :
             {counterFence(2, a), {0x84137400, 0}, counterFence(3, b), counterWaits(a, b)})
            words.insert(words.end(), part.begin(), part.end());
        const std::vector<uint32_t> stamp = {0x6c141c01, 0, 0, 0};
        words.insert(end ? words.begin() : words.end(), stamp.begin(), stamp.end());
        return words;
    };
    const std::vector<uint32_t> beginSamples = samples(false);
    EXPECT_EQ(std::vector<uint32_t>(begin.end() - static_cast<long>(beginSamples.size()), begin.end()),
              beginSamples);
    // In dwords the begin half holds the clock counters at 0, the slice counters at 32 and the
    // stamp at 62. The end half has its stamp at 64, clock counters at 66 and slice counters at
    // 98, which are bytes 256, 264 and 392. Later tests fill blocks by these numbers.
    EXPECT_EQ(patchOffsets(at), (std::vector<uint32_t>{0, 128, 248}));

    const std::vector<uint32_t> end =
        emitted([&](uint32_t **cursor) { EndBridgeTimeStamp(server(), cursor); });
    EXPECT_EQ(end[0], 0x64040c00u) << "the pipe flush comes first";
    const std::vector<uint32_t> endSamples = samples(true);
    EXPECT_EQ(std::vector<uint32_t>(end.end() - static_cast<long>(endSamples.size()), end.end()), endSamples);
    EXPECT_EQ(patchOffsets(at), (std::vector<uint32_t>{256, 264, 392}));
    // The end advances the draw number, not the begin: the entry still carries 2.
    EXPECT_EQ(server()->drawNumber, 3u);
    EXPECT_EQ(blocksOf(server()->pBridgeList),
              (std::vector<std::pair<uint32_t, uint32_t>>{{entry.chunk, entry.entry}}));

    EXPECT_EQ(emitted([&](uint32_t **cursor) { EndBridgeTimeStamp(server(), cursor); }),
              std::vector<uint32_t>{})
        << "an end without a begin";
    EXPECT_EQ(server()->drawNumber, 3u);
}

TEST_F(CounterTest, ABridgeEntryNeedsAKnownTypeACursorAndABlock)
{
    std::vector<uint32_t> buffer(200, 0);
    uint32_t *cursor = buffer.data();
    // HWM_BRIDGE_TYPE_COUNT is the first value past the known types, so this tests the edge of the
    // range.
    EXPECT_EQ(BeginBridgeTimeStamp(server(), HWM_BRIDGE_TYPE_COUNT, 3, &cursor), kInvalidArgument);
    EXPECT_EQ(BeginBridgeTimeStamp(server(), 0, 3, nullptr), kInvalidArgument);
    HWM_ALLOCPOOL_EXC *pool = server()->pCounterPool;
    server()->pCounterPool = nullptr;
    EXPECT_EQ(BeginBridgeTimeStamp(server(), 0, 3, &cursor), kOutOfMemory);
    server()->pCounterPool = pool;
    // The failed begins must leave no open entry behind. Otherwise this end would write words, add
    // to the list and count a draw.
    EndBridgeTimeStamp(server(), &cursor);
    EXPECT_EQ(cursor, buffer.data()) << "nothing was begun, so nothing ends";
    EXPECT_EQ(server()->pBridgeList, nullptr);
    EXPECT_EQ(server()->drawNumber, 0u);
}

class BridgeDumpTest : public CounterTest {
protected:
    // Brackets a draw and fills its block with the samples the GPU would write.
    HWM_BRIDGE_ENTRY_EXC draw(uint32_t type, uint32_t count, const std::vector<std::pair<uint32_t, uint32_t>> &words)
    {
        emitted([&](uint32_t **cursor) {
            EXPECT_EQ(BeginBridgeTimeStamp(server(), type, count, cursor), 0);
            EndBridgeTimeStamp(server(), cursor);
        });
        // The entry stays readable after the end, and its chunk and entry still name the block to
        // fill.
        const HWM_BRIDGE_ENTRY_EXC e = server()->bridgeEntry;
        uint32_t *data = block(server()->pCounterPool, e.chunk, e.entry);
        // Pairs are applied in order. Dwords that are not named keep what the block held, and the
        // expected lines count on their differences being 0.
        for (const auto &[dword, value] : words)
            data[dword] = value;
        return e;
    }

    static std::string path(uint32_t frame)
    {
        char name[64];
        // The frame number is padded to four digits: frame 7 gives BRIDGE0007.CSV.
        snprintf(name, sizeof(name), "/tmp/DUMP\\BRIDGE%04u.CSV", frame);
        return name;
    }

    // The time stamps: begin at dwords 62-63, end at 64-65 of a 64-dword half.
    static std::vector<std::pair<uint32_t, uint32_t>> times(uint64_t begin, uint64_t end)
    {
        return {{62, static_cast<uint32_t>(begin)}, {63, static_cast<uint32_t>(begin >> 32)},
                {64, static_cast<uint32_t>(end)}, {65, static_cast<uint32_t>(end >> 32)}};
    }
};

TEST_F(BridgeDumpTest, CountersOfTheModesAreDumpedAsEndMinusBegin)
{
    // Clock mode 5 (the eleven common counters), slice mode 0 (64-bit counters).
    server()->options.KQGDW_ILACounterMode = 0x50;
    server()->frameNumber = 7;
    std::vector<std::pair<uint32_t, uint32_t>> words = times(0x100000000, 0x100000a00);
    // Clock dword n is read at n for the begin and at 64 + 2 + n for the end. The differences are
    // taken in 32 bits and shown signed: 0x10 - 0xfffffff0 gives 32, and 5 - 10 gives -5. The time
    // stamps differ by 0xa00, shown as 2560.
    words.insert(words.end(), {{21, 0xfffffff0}, {64 + 2 + 21, 0x10},  // wraps: 32
                               {22, 10}, {64 + 2 + 22, 5},              // goes back: -5
                               {31, 1}, {64 + 2 + 31, 101}});
    // Slice 0: EU_MS_HS_TOTAL_INVOCATIONS (dwords 0-1) and FF_MS_OCCLUSION_COUNTER (18-19).
    words.insert(words.end(), {{32, 1}, {33, 0}, {64 + 34, 4}, {64 + 35, 1},
                               {32 + 18, 1}, {64 + 34 + 18, 9}});
    kqgtest::WriteFile(path(7), std::string(4000, 'x'));
    // A strip of one vertex has the wrapped triangle count 0xffffffff, which the dump prints as
    // -1.
    draw(5, 1, words);
    DumpBridgeTimeStampList(server());

    std::string expected = "FrameNum,DrawNum,TriangleCnt,Type,TimeStamp,MXU_TOTAL_SYSTEM_READ_COUNT,"
                           "MXU_TOTAL_SYSTEM_WRITE_COUNT,MXU_TOTAL_VIDEO_READ_COUNT,"
                           "MXU_TOTAL_VIDEO_WRITE_COUNT,MXU_WAIT_BLC_BUSY_TIME,MXU_BL_REQ_COUNT,"
                           "MXU_TOTAL_FLAG_READ_WRITE_COUNT,MXU_TOTAL_L2_VIDEO_COUNT,"
                           "MXU_TOTAL_L2_SYSTEM_COUNT,MXU_TOTAL_FLAG_MISS_COUNT,MXU_WAIT_FOR_FENCE_TIME,"
                           "EU_MS_HS_TOTAL_INVOCATIONS,EU_MS_DS_TOTAL_INVOCATIONS,"
                           "EU_MS_VS_TOTAL_INVOCATIONS,EU_MS_PS_TOTAL_INVOCATIONS,"
                           "EU_MS_GS_TOTAL_INVOCATIONS,EU_MS_TOTAL_CLIP_INVOCATIONS,"
                           "EU_MS_TOTAL_CLIP_PRIMITIVES,EU_MS_TOTAL_GS_OUT_PRIMS,"
                           "EU_MS_CS_TOTAL_INVOCATIONS,FF_MS_OCCLUSION_COUNTER,\r\n";
    expected += "7,0,-1,Indexed_TRIANGLESTRIP,2560,32,-5,0,0,0,0,0,0,0,0,100,"
                "4294967299,0,0,0,0,0,0,0,0,8,\r\n";
    EXPECT_EQ(kqgtest::ReadFile(path(7)), expected);
    EXPECT_EQ(server()->pBridgeList, nullptr);

    // Clears bit 0, which turns off slice 0. Its columns stay in the line and read 0, while the
    // clock counters are unaffected.
    server()->options.KQGDW_SliceEnableMask = 0xfffffffe;
    draw(5, 1, words);
    DumpBridgeTimeStampList(server());
    const std::string dump = kqgtest::ReadFile(path(7));
    // The dump ends with a line break that starts at size - 2. Searching back from size - 3 skips
    // that one and finds the break before the last line.
    EXPECT_EQ(dump.substr(dump.rfind("\r\n", dump.size() - 3) + 2),
              "7,1,-1,Indexed_TRIANGLESTRIP,2560,32,-5,0,0,0,0,0,0,0,0,100,0,0,0,0,0,0,0,0,0,0,\r\n")
        << "a disabled slice counts nothing; draw 1 is appended";
}

TEST_F(BridgeDumpTest, ClockModeZeroAddsTheShaderNumbers)
{
    server()->options.KQGDW_ILACounterMode = 0x07;
    server()->shaderNumbers[0] = 1;
    server()->shaderNumbers[1] = 2;
    // The first two numbers are joined as 001002 and the third shows as 003, so the 0x100 bit does
    // not reach the file.
    server()->shaderNumbers[2] = 0x103;
    draw(42, 0, times(5, 5));
    DumpBridgeTimeStampList(server());
    const std::string dump = kqgtest::ReadFile(path(0));
    // Finding the text with rfind at position 0 is a test for a prefix, so the two shader columns
    // must stand between Type and TimeStamp.
    EXPECT_EQ(dump.rfind("FrameNum,DrawNum,TriangleCnt,Type,VSPS,GS,TimeStamp,CSP_WAIT_DRV_TIME,", 0), 0u);
    EXPECT_NE(dump.find("\r\n0,0,1,ClearRT,001002, 003,0,0,"), std::string::npos);
}

TEST_F(BridgeDumpTest, EachModeDumpsItsOwnCounters)
{
    // Columns per mode: clock counters, slice counters.
    const uint32_t clock[8] = {32, 31, 21, 29, 11, 11, 11, 11};
    const uint32_t slice[8] = {10, 19, 18, 19, 19, 18, 14, 8};
    for (uint32_t mode = 0; mode < 8; ++mode) {
        server()->options.KQGDW_ILACounterMode = mode << 4 | mode;
        // Each draw counts up the number. Going back to 0 makes the entry the frame's first again,
        // so every mode starts the same file anew with its own header.
        server()->drawNumber = 0;
        draw(0, 3, times(0, 1));
        DumpBridgeTimeStampList(server());
        const std::string dump = kqgtest::ReadFile(path(0));
        const std::string header = dump.substr(0, dump.find("\r\n"));
        // Clock mode 0 has the two shader columns on top of the five fixed ones. Since a comma
        // follows every column, commas count columns: mode 0 has 7 + 32 + 10 = 49, mode 5 has 5 +
        // 11 + 18 = 34.
        const size_t fixed = mode == 0 ? 7 : 5;
        EXPECT_EQ(std::count(header.begin(), header.end(), ','), fixed + clock[mode] + slice[mode]) << mode;
        const std::string line = dump.substr(header.size() + 2);
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), std::count(header.begin(), header.end(), ','))
            << mode;
    }
}

TEST_F(BridgeDumpTest, ADumpWhoseFirstEntryIsNotTheFramesFirstAppendsWithoutHeader)
{
    server()->options.KQGDW_ILACounterMode = 0x50;
    server()->frameNumber = 12;
    kqgtest::WriteFile(path(12), "earlier\r\n");
    // Starting at draw 3 makes this a later dump of the frame: the text already in the file must
    // survive, and no header is written.
    server()->drawNumber = 3;
    draw(7, 6, times(1, 4));
    draw(7, 9, times(1, 5));
    DumpBridgeTimeStampList(server());
    std::string zeros;
    // Clock mode 5 has 11 columns and slice mode 0 has 10; only the time stamps were given
    // different values.
    for (int counter = 0; counter < 11 + 10; ++counter)
        zeros += "0,";
    EXPECT_EQ(kqgtest::ReadFile(path(12)),
              "earlier\r\n12,3,6,Draw,3," + zeros + "\r\n12,4,9,Draw,4," + zeros + "\r\n");
    EXPECT_EQ(server()->drawNumber, 5u);
}

TEST_F(BridgeDumpTest, NothingIsWrittenWithoutEntries)
{
    DumpBridgeTimeStampList(server());
    EXPECT_TRUE(kqgtest::ReadFile(path(0)).empty());
}

TEST_F(BridgeDumpTest, EntriesAndSignaturesNeverDumpedAreFreedWithTheServer)
{
    draw(0, 3, times(0, 1));
    emitted([&](uint32_t **cursor) { hwmIssueSignature_exc(server(), HW_SIG_VIDEO, cursor); });
    EXPECT_NE(server()->pBridgeList, nullptr);
    EXPECT_NE(server()->pSignatureList, nullptr);
    // The leak check of the sanitizers sees the rest when the server is destroyed.
}

// ---------------------------------------------------------------------------------------
// Counter objects

TEST_F(CounterTest, ACounterSelectsItsModeOnceSamplesAndIsCopiedOnce)
{
    EXPECT_EQ(server()->counterDumpMask & HWM_ILAMODE_MASK, 0x1fu) << "no mode yet";
    HWM_COUNTER_EXC counter{};
    ASSERT_EQ(hwmCreateCounter_exc(server(), &counter, 3), 0);
    const uint32_t at = offsetOf(server()->pCounterPool, counter.chunk, counter.entry);

    ASSERT_EQ(hwmCounterDump_exc(server(), &counter, nullptr), 0);
    const std::vector<uint32_t> first = submitted();
    // As no mode was selected before, the dump first sets mode 3 for both units. Unlike a bridge
    // entry, it ends with the two samples and has no fences, waits or time stamp after them.
    ASSERT_GT(first.size(), 10u);
    EXPECT_EQ(std::vector<uint32_t>(first.begin(), first.begin() + 6),
              (std::vector<uint32_t>{0x31000000, 6, 14, 0x31007400, 96, 224}));
    EXPECT_EQ(std::vector<uint32_t>(first.end() - 4, first.end()),
              (std::vector<uint32_t>{0x841f0170, 0, 0x84137400, 0}));
    EXPECT_EQ(patchOffsets(at), (std::vector<uint32_t>{0, 128}));
    // The selected mode is remembered here, which lets the next dump of the same mode leave out
    // the six selection words.
    EXPECT_EQ(server()->counterDumpMask & HWM_ILAMODE_MASK, 3u);

    const std::vector<uint32_t> again =
        emitted([&](uint32_t **cursor) { EXPECT_EQ(hwmCounterDump_exc(server(), &counter, cursor), 0); });
    EXPECT_EQ(again[0], 0x64040c00u) << "the mode is current: the pipe flush comes first";

    std::vector<uint32_t> destination(64, 0);
    EXPECT_EQ(hwmCounterGetData_exc(server(), &counter), kInvalidArgument) << "no destination";
    counter.pData = destination.data();
    uint32_t *data = block(server()->pCounterPool, counter.chunk, counter.entry);
    // Fills twice as many dwords as the destination holds. The fetch copies the counter's 64
    // dwords, so the last one to arrive is 1063.
    for (uint32_t d = 0; d < 128; ++d)
        data[d] = 1000 + d;
    ASSERT_EQ(hwmCounterGetData_exc(server(), &counter), 0);
    EXPECT_EQ(counter.fetched, 1u);
    EXPECT_EQ(destination[0], 1000u);
    EXPECT_EQ(destination[63], 1063u);
    // Changes the block behind an already fetched counter. The old value must stay in the
    // destination until a new dump clears the fetched mark and allows another copy.
    data[0] = 7;
    ASSERT_EQ(hwmCounterGetData_exc(server(), &counter), 0);
    EXPECT_EQ(destination[0], 1000u) << "fetched once";
    ASSERT_EQ(hwmCounterDump_exc(server(), &counter, nullptr), 0);
    EXPECT_EQ(counter.fetched, 0u);
    ASSERT_EQ(hwmCounterGetData_exc(server(), &counter), 0);
    EXPECT_EQ(destination[0], 7u);
    EXPECT_EQ(hwmDestoryCounter_exc(server(), &counter), 0);
}

TEST_F(CounterTest, ACounterNeedsABlock)
{
    HWM_ALLOCPOOL_EXC *pool = server()->pCounterPool;
    server()->pCounterPool = nullptr;
    HWM_COUNTER_EXC counter{};
    EXPECT_EQ(hwmCreateCounter_exc(server(), &counter, 1), kOutOfMemory);
    server()->pCounterPool = pool;
}

}  // namespace
