// The initial hardware state and the chip-state sequences: the chip state word by word,
// the descriptor-table addresses of the shader states, primitive classes, relocated
// allocation addresses, the output-merger record and the debugging aids per draw.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_shader_exc.h"
#include "core/stm_state_exc.h"
#include "core/stm_utility_exc.h"
#include "platform/InstanceCache.h"
#include "server_fixture.h"
#include "support/library_exports.h"

namespace {

// The chip state as the table gives it for a video device with default options.
std::vector<uint32_t> goldenChipState()
{
    // The words are listed by hand, with no call into the core, so a change in the emitted
    // sequence shows up as a difference. Position matters as much as value: other tests address
    // words by index, for instance 174 for the value behind 0x31003400. Adding or removing a word
    // here moves every later index and the table locations that start at 300.
    std::vector<uint32_t> w;
    // A header starting with 0x30 is followed by plain values and one starting with 0x31 by pairs
    // of value and mask. The second byte holds the number of registers minus one: 0x30012818 takes
    // two values, while 0x31000800 takes one pair.
    auto set = [&](uint32_t header, std::initializer_list<uint32_t> values) {
        w.push_back(header);
        w.insert(w.end(), values);
    };
    set(0x30000014, {1});
    set(0x30000000, {0});
    set(0x31000800, {0, 3});
    set(0x3000081c, {0});
    set(0x30006640, {6});
    set(0x31002800, {0x10200001, 0xffe00fff});
    set(0x31002804, {0x03030303, 0xffffffff});
    set(0x31002808, {0x00e00000, 0x00ffffff});
    set(0x3100280c, {7, 0x00ffffff});
    set(0x31002810, {7, 0x00ffffff});
    set(0x31002814, {0x001ffff8, 0x00ffffff});
    set(0x30012818, {0, 0});
    // 0x7f in the second byte announces 128 registers, so 128 zeros must follow; they fill
    // positions 33 to 160.
    w.push_back(0x307f3000);
    w.insert(w.end(), 128, 0);
    set(0x31003388, {0, 1});
    // This header stands alone, with no value behind it, so the next header comes directly at
    // position 165.
    w.push_back(0xd0d02000);
    set(0x3000349c, {0x80});
    set(0x300034a0, {0x44020100});
    set(0x300034a4, {0});
    set(0x300034a8, {0x00060080});
    set(0x31003400, {0x8401f218, 0xfff1ffff});
    set(0x31003490, {0, 0xf0000000});
    set(0x31003418, {0, 0x000f3fff});
    set(0x31003800, {0x20700000, 0xfff80003});
    set(0x31003888, {0, 0xf0000000});
    set(0x31003810, {0, 0x00003fff});
    set(0x31003c00, {0x00080000, 0xc0080000});
    set(0x31004000, {0x0221c000, 0xffffe000});
    set(0x31004010, {0x200, 0x209});
    set(0x31004030, {0, 0xf0000000});
    set(0x31004400, {0x0021c000, 0xffffe000});
    set(0x31004440, {0, 0xf0000000});
    set(0x31000c00, {3, 3});
    set(0x30010d20, {0, 0});
    set(0x31004800, {0x88000000, 0xffe00000});
    set(0x31004884, {0, 0xfffffff0});
    set(0x3100480c, {0, 0x00003fff});
    set(0x31001020, {6, 0x27f});
    set(0x30011024, {0, 0});
    set(0x31001428, {0, 7});
    set(0x30002040, {0xfff});
    set(0x30002044, {0xfff000});
    set(0x30002048, {0xf000000});
    set(0x3000204c, {0xf0000000});
    set(0x30012050, {0, 0});
    set(0x30012480, {0, 0});
    set(0x31005000, {0x20700000, 0xfff80000});
    set(0x3100508c, {0, 0xf0000000});
    set(0x31007c00, {0, 0x0c000000});
    set(0x31005400, {0x20700000, 0xfff80000});
    set(0x3100548c, {0, 0xf0000000});
    set(0x31005800, {0x03c03000, 0x03ffffff});
    // Second byte 7 means eight registers, and as a masked header it needs eight pairs, 16 words
    // in all. The command after it has the same shape, which brings the total to 299 words.
    w.push_back(0x31071c04);
    for (int i = 0; i < 8; ++i)
        w.insert(w.end(), {0x1c, 0x000700ff});
    w.push_back(0x31071c4c);
    for (int i = 0; i < 8; ++i)
        w.insert(w.end(), {0, 0xc0000000});
    return w;
}

// Adds two helpers to the shader-state fixture: one captures the chip state without a submission,
// the other replaces the server's options from registry text. Tests that need relocations go
// through the inherited command helpers instead, because plain host memory records no patches.
class InitStateTest : public coretest::ShaderStateTest {
protected:
    // The chip state alone, written into host memory (it carries no addresses).
    std::vector<uint32_t> chipState()
    {
        // The eight spare words hold a marker, so a sequence that grows by a few words fails the
        // checks below instead of running past the vector. The first spare word must keep its
        // marker, and the cursor must stop exactly at the declared length, before the vector is
        // cut to size.
        std::vector<uint32_t> words(STM_CHIP_STATE_DWORDS + 8, 0xdeadbeef);
        uint32_t *cursor = words.data();
        stmInitChipState_exc(server(), &cursor);
        EXPECT_EQ(cursor, words.data() + STM_CHIP_STATE_DWORDS);
        EXPECT_EQ(words[STM_CHIP_STATE_DWORDS], 0xdeadbeefu) << "nothing written beyond";
        words.resize(STM_CHIP_STATE_DWORDS);
        return words;
    }

    // Writing the text changes nothing in the server by itself; the options take effect when they
    // are read again. Call this before building the commands that are meant to depend on them.
    void readOptions(const std::string &text)
    {
        writeOptions(text);
        InitRegistryOptions_exc(server(), 0);
    }
};

// Compares the whole sequence for one vertex, one geometry and one pixel shader state: 299
// chip-state words, then six commands of two words with the table addresses. All three states have
// to exist first, since their table allocations supply the address words.
TEST_F(InitStateTest, InitialHardwareStateOfTheVideoDevice)
{
    STM_SHADER_STATE_EXC *vs = initState(STM_SHADER_TYPE_VS);
    STM_SHADER_STATE_EXC *gs = initState(STM_SHADER_TYPE_GS);
    STM_SHADER_STATE_EXC *ps = initState(STM_SHADER_TYPE_PS);
    // The reserve is an upper bound, not the length: 299 + 12 = 311 words are emitted out of 351
    // reserved.
    const uint32_t reserve = stmCalcInitHardwareCmdSize_exc(server());
    EXPECT_EQ(reserve, 351u);
    const coretest::Commands c = emitted(
        [&](uint32_t **cursor) { EXPECT_EQ(stmInitHardware_exc(server(), vs, gs, ps, cursor), 0); },
        reserve);

    std::vector<uint32_t> golden = goldenChipState();
    ASSERT_EQ(golden.size(), 299u);
    // Guards the list itself: if a word is added or lost before this point, the position-based
    // tests in this file would look at the wrong registers.
    EXPECT_EQ(golden[173], 0x31003400u) << "the masked header, then its value";
    EXPECT_EQ(golden[174], 0x8401f218u);
    // The address words come from the states rather than from constants, because they depend on
    // where the kernel placed each table.
    golden.insert(golden.end(),
                  {0x30003494, vs->tSharpTable.kernelWord, 0x30003498, vs->sSharpTable.kernelWord,
                   0x3000388c, gs->tSharpTable.kernelWord, 0x30003890, gs->sSharpTable.kernelWord,
                   0x30004888, ps->tSharpTable.kernelWord, 0x3000488c, ps->sSharpTable.kernelWord});
    EXPECT_EQ(c.words, golden);
    // The shadow has to agree with what was just sent. Its value 0x18008 is contained in the
    // register value 0x8401f218 at position 174, and the mask also covers bit 0x400, which is
    // known to be clear.
    EXPECT_EQ(server()->regShadow.value, 0x00018008u);
    EXPECT_EQ(server()->regShadow.mask, 0x00018408u);
    EXPECT_EQ(server()->engineMode, 3u);

    // Each table address is relocated for reading at its stage's table slot.
    struct Expected {
        uint32_t location;
        MM_DRIVERID_EXC id;
        const MM_ALLOCATION_EXC *table;
    };
    // Locations are word indexes into the command stream. The chip state ends at 298, so the first
    // table header is word 299 and its address word 300; each further command adds two, up to 310.
    const Expected expected[] = {{300, 7, &vs->tSharpTable},  {302, 9, &vs->sSharpTable},
                                 {304, 25, &gs->tSharpTable}, {306, 27, &gs->sSharpTable},
                                 {308, 37, &ps->tSharpTable}, {310, 39, &ps->sSharpTable}};
    ASSERT_EQ(c.patches.size(), 6u);
    // A patch names its allocation by an index into the submission's list, so the handle and the
    // access flag are looked up there. The order of the patches must match the order in which the
    // address words were emitted.
    for (size_t i = 0; i < 6; ++i) {
        const kqg_emu_patch_entry &patch = c.patches[i];
        EXPECT_EQ(patch.location, expected[i].location);
        EXPECT_EQ(patch.slot, static_cast<uint32_t>(SlotBase[expected[i].id]));
        EXPECT_EQ(patch.offset, 0u);
        EXPECT_EQ(c.handleOf(patch), kernelHandle(*expected[i].table));
        EXPECT_EQ(c.list[patch.allocation_index].flags & 1, 0u) << "read only";
    }
}

// Each row sets a few options and checks just the words they reach. The options are read afresh
// per row, and those a row leaves out return to their defaults: the first row makes word 225 a 7,
// yet the fourth expects 6 there with bit 9 added.
TEST_F(InitStateTest, ChipStateFollowsTheOptions)
{
    struct Case {
        const char *options;
        std::vector<std::pair<size_t, uint32_t>> words;  // position, value
    };
    // Worked values: 117 is 0x75, whose upper digit 7 goes to bit 1 of word 3 and whose lower
    // digit 5 to bit 5 of word 174, turning 0x8401f218 into 0x8401f2b8. Setting the three AntiLock
    // and AutoDrain options to zero clears 0x18008 from that same word. A thread count of 4 lands
    // at bit 17 of word 195. A count of 200 is cut to seven bits, 200 & 0x7f = 72, which gives 72
    // << 17 in word 204 and 72 << 21 in word 216.
    const Case cases[] = {
        {"KQGDW_SliceEnableMask,REG_DWORD,0\n", {{10, 7}, {12, 0x10200000}, {225, 7}}},
        {"KQGDW_ILACounterMode,REG_DWORD,117\n", {{3, 7u << 1}, {174, 0x8401f2b8}}},
        {"KQGDW_AntiLockForceKickoff,REG_DWORD,0\nKQGDW_AntiLockTimeOut,REG_DWORD,0\n"
         "KQGDW_AutoDrain,REG_DWORD,0\n",
         {{174, 0x84007210}}},
        {"KQGDW_SsMaxThreads,REG_DWORD,4\nKQGDW_AsMaxThreads,REG_DWORD,200\n"
         "KQGDW_PsMaxThreads,REG_DWORD,200\nKQGDW_ZL1EndPipe,REG_DWORD,1\n",
         {{195, 0x0209c000},
          {204, 0x0091c000},
          {216, 0x80000000 | (200u & 0x7f) << 21},
          {225, 6 | 1u << 9}}},
        {"KQGDW_AF_TRI_Ratio_Quality_Level,REG_DWORD,6\nKQGDW_Enable_AF_TRI_Angle_Opt,REG_DWORD,1\n"
         "KQGDW_AF_BL_ANGLE_Quality_Level,REG_DWORD,15\nKQGDW_Enable_AF_BL_Ratio_Opt,REG_DWORD,1\n",
         {{263, 0x02c02060 | 15u << 18}}},
    };
    for (const Case &c : cases) {
        readOptions(c.options);
        const std::vector<uint32_t> words = chipState();
        for (const auto &[position, value] : c.words)
            EXPECT_EQ(words[position], value) << c.options << "position " << position;
    }
}

// The kind and version are set directly in the server record, so the rows exercise the choices
// made while the chip state is built, without creating a device for each kind. Each wN is the
// expected word at position N of the sequence.
TEST_F(InitStateTest, ChipStateByDeviceKind)
{
    struct Case {
        uint32_t kind, version;
        uint32_t w5, w8, w162, w192, w198, w210, w216;
    };
    // The order of the rows matters. Word 210 depends on the version for kind 0xa0000, where 12
    // gives 0 and 11 gives 1, and the last row expects 1 because the row before it left that mode
    // behind. Moving or inserting a row above the last one can change its result.
    const Case cases[] = {
        {0x40000, 9, 0, 0, 0, 0x80000, 0x200, 3, 0x88000000},
        {0x20000, 9, 0, 0xffffffff, 1, 0, 8, 2, 0x98000000},
        {0x90001, 9, 0, 0xffffffff, 1, 0, 8, 2, 0x98000000},
        {0xa0000, 12, 1, 0xffffffff, 0, 0, 0, 0, 0x88000000},
        {0xa0000, 11, 1, 0xffffffff, 0, 0, 0, 1, 0x88000000},
        {0x10000, 9, 1, 0xffffffff, 1, 0, 0, 1, 0x98000000},  // keeps the mode it holds
    };
    for (const Case &c : cases) {
        server()->deviceKind = c.kind;
        server()->version = c.version;
        const std::vector<uint32_t> w = chipState();
        EXPECT_EQ(w[5], c.w5) << std::hex << c.kind;
        EXPECT_EQ(w[8], c.w8) << std::hex << c.kind;
        EXPECT_EQ(w[162], c.w162) << std::hex << c.kind;
        EXPECT_EQ(w[192], c.w192) << std::hex << c.kind;
        EXPECT_EQ(w[198], c.w198) << std::hex << c.kind;
        EXPECT_EQ(w[210], c.w210) << std::hex << c.kind << " " << c.version;
        EXPECT_EQ(w[216], c.w216) << std::hex << c.kind;
    }
    server()->deviceKind = DUZ2_DEVICE_KIND_VIDEO;
}

// Covers two ways of emitting nothing that differ in their result: block pools count as success, a
// state without tables as an error.
TEST_F(InitStateTest, BlockPoolsLeaveTheTableAddressesOut)
{
    STM_SHADER_STATE_EXC *vs = initState(STM_SHADER_TYPE_VS);
    server()->options.KQGDW_BLOCKPOOL = 1;
    uint32_t words[4] = {};
    uint32_t *cursor = words;
    EXPECT_EQ(stmInitShaderHW_exc(server(), vs, &cursor), 0);
    EXPECT_EQ(cursor, words);
    // The option has to be off again here; with block pools on, the call would return success
    // before the empty state could be noticed.
    server()->options.KQGDW_BLOCKPOOL = 0;
    STM_SHADER_STATE_EXC none{};
    // The status is a signed int, so the unsigned constant needs the cast to compare equal. The
    // cursor must still be at the start after the failure, leaving no half-written command.
    EXPECT_EQ(stmInitShaderHW_exc(server(), &none, &cursor), static_cast<int>(0x80000003));
    EXPECT_EQ(cursor, words);
}

// Binds the first and third of four consecutive slots and leaves the second and fourth empty. The
// command has to reach the last bound slot, so it covers three registers, including the hole in
// the middle.
TEST_F(InitStateTest, ProgramAllocationEndsAtTheLastBoundSlot)
{
    MM_ALLOCATION_EXC *a = allocate(4096);
    MM_ALLOCATION_EXC *b = allocate(4096);
    const MM_DRIVERID_EXC id = MM_DRIVERID_VIDEO;
    // The table is indexed by relocation slot, not by driver id, so it needs SlotBase[92] entries,
    // the total over all ids. An entry's index is the base of its id plus the offset within that
    // id.
    std::vector<DUZ2_AllocationState> table(static_cast<size_t>(SlotBase[92]));
    const uint32_t first = 2;
    table[SlotBase[id] + first] = {mmSvcAllocation(a), 0x40, 0};
    table[SlotBase[id] + first + 2] = {mmSvcAllocation(b), 0x80, 0};

    // Writes into the real command buffer, because the relocations are checked after a submission.
    // The marker in the first six words shows which of them the call touches.
    uint32_t *start = reserve(16, 4, 4);
    ASSERT_NE(start, nullptr);
    std::fill(start, start + 6, 0xdeadbeef);
    uint32_t *end = stmProgramAllocation_exc(server(), table.data(), start, 5, 9, id, first, 4, 1);
    // The returned pointer marks the end of the command: one header and three registers. In the
    // header 0x30021424 the count minus one is 2, and the low part comes from the arguments 5 and
    // 9: 5 << 10 is 0x1400 and 9 << 2 is 0x24.
    EXPECT_EQ(end, start + 4);
    EXPECT_EQ(std::vector<uint32_t>(start, start + 6),
              (std::vector<uint32_t>{0x30021424, 0, 0, 0, 0, 0xdeadbeef}))
        << "three registers; the fourth entry is written, but not part of the command";
    // Four words are committed, matching the returned end, so the extra zero in the fifth word
    // stays outside the submitted stream.
    commit(4);
    submitted();
    const std::vector<kqg_emu_patch_entry> patches = submittedCommandPatches();
    const std::vector<kqg_emu_allocation_entry> list =
        submittedAllocations(kqg_emu_submission_count() - 1);
    // The hole at register 1 gets no patch, which is why the locations are 1 and 3. The byte
    // offsets 0x40 and 0x80 travel in the patch entries, while the words in the stream read zero
    // before submission.
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].location, 1u);
    EXPECT_EQ(patches[0].slot, static_cast<uint32_t>(SlotBase[id] + first));
    EXPECT_EQ(patches[0].offset, 0x40u);
    EXPECT_EQ(list[patches[0].allocation_index].handle, kernelHandle(*a));
    EXPECT_EQ(list[patches[0].allocation_index].flags & 1, 1u) << "written by the GPU";
    EXPECT_EQ(patches[1].location, 3u);
    EXPECT_EQ(patches[1].offset, 0x80u);

    // With no slot bound there is no last register, so the call hands back the start pointer and
    // no command is formed.
    std::vector<DUZ2_AllocationState> empty(table.size());
    uint32_t words[8] = {};
    EXPECT_EQ(stmProgramAllocation_exc(server(), empty.data(), words, 5, 9, id, first, 4, 0), words);
}

TEST_F(InitStateTest, PrimitiveClassSequences)
{
    // Run before any class is set, so that the sequences are in place when
    // stmSetPrimitiveClass_exc is called.
    stmInitPrimitiveClassCmd_exc(server());
    // The code for the third register does not follow the class number: classes 1, 2 and 3 map to
    // 0, 1 and 0x22. The mask 0x23 covers the bits of all three, so switching from class 3 back to
    // 1 clears what was set.
    const uint32_t codes[] = {0, 1, 0x22};
    for (uint32_t k = 1; k <= 3; ++k) {
        uint32_t words[10] = {};
        uint32_t *cursor = words;
        stmSetPrimitiveClass_exc(server(), k, &cursor);
        EXPECT_EQ(cursor, words + 8);
        EXPECT_EQ(
            std::vector<uint32_t>(words, words + 8),
            (std::vector<uint32_t>{0x3000400c, k, 0x31004424, k, 3, 0x31000c08, codes[k - 1], 0x23}));
        EXPECT_EQ(server()->primitiveClass, k);
    }
    // The keep value writes nothing and leaves the recorded class alone, hence the 3 from the last
    // pass of the loop.
    uint32_t words[8] = {};
    uint32_t *cursor = words;
    stmSetPrimitiveClass_exc(server(), STM_PCLASS_KEEP, &cursor);
    EXPECT_EQ(cursor, words);
    EXPECT_EQ(server()->primitiveClass, 3u);
    EXPECT_EQ(stmInitAddressContext(server()), 0);
}

TEST_F(InitStateTest, OutputMergerRecordKeepsTheBitsItDoesNotName)
{
    // The values start with foreign bits set so that an overwrite would be visible. The blend pair
    // differs in bit 1: 0xff becomes 0xfd for off and 0x10 becomes 0x12 for on. The depth pair
    // does the same with bit 3, giving 0xf7 and 0x9. Each mask names just the bit that was
    // changed.
    STM_OM_STATE_EXC om{};
    om.flags = 0xffffffff;
    om.blendOff.value = 0xff;
    om.blendOn.value = 0x10;
    om.depthOn.value = 0x1;
    om.depthOff.value = 0xff;
    stmInitOmState_exc(server(), &om);
    for (uint32_t target : om.targets)
        EXPECT_EQ(target, 28u);
    // Bit 7 alone is cleared from the all-ones flags.
    EXPECT_EQ(om.flags, 0xffffff7fu);
    EXPECT_EQ((std::vector<uint32_t>{om.blendOff.header, om.blendOff.value, om.blendOff.mask}),
              (std::vector<uint32_t>{0x3100142c, 0xfd, 2}));
    EXPECT_EQ((std::vector<uint32_t>{om.blendOn.header, om.blendOn.value, om.blendOn.mask}),
              (std::vector<uint32_t>{0x3100142c, 0x12, 2}));
    EXPECT_EQ((std::vector<uint32_t>{om.depthOn.header, om.depthOn.value, om.depthOn.mask}),
              (std::vector<uint32_t>{0x31001004, 0x9, 8}));
    EXPECT_EQ((std::vector<uint32_t>{om.depthOff.header, om.depthOff.value, om.depthOff.mask}),
              (std::vector<uint32_t>{0x31001004, 0xf7, 8}));
}

TEST_F(InitStateTest, PerDrawCountersOnlyWithTheirOption)
{
    uint32_t words[16] = {};
    uint32_t *cursor = words;
    // With the option off the call neither writes nor counts; the count sent first after switching
    // it on is still 0.
    stmSendPerDrawCounter_exc(server(), 2, &cursor);
    EXPECT_EQ(cursor, words);
    server()->options.KQGDW_SendPerDrawCounter = 1;
    stmSendPerDrawCounter_exc(server(), 2, &cursor);
    stmSendPerDrawCounter_exc(server(), 2, &cursor);
    stmSendPerDrawCounter_exc(server(), 0, &cursor);
    stmSendPerDrawCounter_exc(server(), STM_PERDRAW_COUNTERS, &cursor);
    // Each command has four words, the second being the counter index times four, so counter 2
    // gives 8. The third is the count before it is raised: 0, then 1. Counter 0 carries 0 in the
    // last word instead of all ones. An index equal to the number of counters is out of range and
    // adds nothing, which leaves twelve words.
    EXPECT_EQ(std::vector<uint32_t>(words, cursor),
              (std::vector<uint32_t>{0x6c001c01, 8, 0, 0xffffffff, 0x6c001c01, 8, 1, 0xffffffff,
                                     0x6c001c01, 0, 0, 0}));
    EXPECT_EQ(server()->perDrawCounters[2], 2u);
}

// The row is chosen from three records: the output-merger state, the ZLX state and the instance
// that the ZLX state refers to by cache and slot. The instance therefore has to sit in a cache
// before the call.
TEST_F(InitStateTest, FfcConfigurationFollowsTargetsZlevelsAndTheZlxWord)
{
    UTIL_INSTANCE_CACHE *cache = utlCreateInstanceCache(sizeof(STM_ZLX_INSTANCE_EXC), 8, 4, 4, 0);
    ASSERT_NE(cache, nullptr);
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t slot = 0;
    ASSERT_EQ(utlLookupInstance(cache, key, &slot), UTIL_CACHE_NEW);
    // The reference is given back at once, yet the record is still reached through its slot, as
    // nothing else is looked up that could take the slot over.
    utlReleaseInstance(cache, slot);
    auto *instance = static_cast<STM_ZLX_INSTANCE_EXC *>(utlGetInstance(cache, slot));
    STM_ZLX_STATE_EXC zlx{0, cache, slot};
    STM_OM_STATE_EXC om{};
    struct Case {
        uint8_t targetPresent, s0;
        uint32_t word0, index;
    };
    // Rows whose words differ: a target adds 1, Z-level bits 6 and 7 add 2 and 4, a clear
    // bit 5 of the ZLX word adds 8.
    const Case cases[] = {{0, 0x40, 0x20, 2}, {1, 0x40, 0x20, 3}, {1, 0x40, 0, 11},
                          {0, 0x80, 0x20, 4}, {1, 0xc0, 0x20, 7}, {1, 0xc0, 0, 15}};
    for (const Case &c : cases) {
        om.targetPresent = c.targetPresent;
        instance->status.s0 = c.s0;
        zlx.word0 = c.word0;
        const std::vector<uint32_t> words = emitted([&](uint32_t **cursor) {
                                                stmUpdateFfcConfig_exc(server(), &zlx, &om, cursor);
                                            }).words;
        // The four table registers are compared from the end of the sequence, so commands emitted
        // ahead of them do not matter. The length check keeps end() - 8 inside the vector.
        ASSERT_GE(words.size(), 8u);
        const uint32_t *row = g_FcTable[c.index];
        EXPECT_EQ(std::vector<uint32_t>(words.end() - 8, words.end()),
                  (std::vector<uint32_t>{0x30002040, row[0], 0x30002044, row[1], 0x30002048, row[2],
                                         0x3000204c, row[3]}))
            << "row " << c.index;
    }
    utlDestroyInstanceCache(cache);
}

TEST_F(InitStateTest, ChipImageDumpWordRelocatesTheImage)
{
    MM_ALLOCATION_EXC *image = allocate(16384, MM_DRIVERID_CONTEXT_STATE);
    auto dump = [&](uint32_t **cursor) { stmDumpHardwareContext_exc(server(), image, cursor); };
    // This run precedes the option, so it shows the default; the same lambda is used for both
    // runs.
    EXPECT_TRUE(emitted(dump).words.empty()) << "only with its option";
    server()->options.KQGDW_DumpChipImagePerDraw = 1;
    const coretest::Commands c = emitted(dump);
    EXPECT_EQ(c.words, (std::vector<uint32_t>{0xe14011e0, image->kernelWord}));
    ASSERT_EQ(c.patches.size(), 1u);
    EXPECT_EQ(c.patches[0].location, 1u);
    EXPECT_EQ(c.patches[0].slot, static_cast<uint32_t>(SlotBase[68]));
    EXPECT_EQ(c.handleOf(c.patches[0]), kernelHandle(*image));
}

TEST_F(InitStateTest, ContextBufferDumpsGoToNumberedFilesAndNeverThroughLinks)
{
    // Must come before the first dump, because the file names are fixed paths under /tmp.
    ASSERT_FALSE(mounts_.Overlay("/tmp").empty());
    MM_ALLOCATION_EXC *buffer = allocate(8192, MM_DRIVERID_CONTEXT_STATE);
    kqg_emu_allocation a{};
    ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(*buffer), &a), 0);
    // The factor 13 makes neighbouring bytes differ and repeats after 256 bytes, so a copy
    // starting at a slightly wrong offset would not match.
    for (uint32_t i = 0; i < 8192; ++i)
        static_cast<uint8_t *>(a.memory)[i] = static_cast<uint8_t>(i * 13);

    EXPECT_EQ(stmSaveContextBufferToFile_exc(server(), buffer), 0);
    // The backslash is an ordinary character of the file name here, so the file lies directly in
    // /tmp and not in a DUMP directory. The first 4576 of the 8192 bytes are saved.
    const std::string first = kqgtest::ReadFile("/tmp/DUMP\\DRAW0000.IMG");
    ASSERT_EQ(first.size(), 4576u);
    EXPECT_EQ(std::memcmp(first.data(), a.memory, 4576), 0);

    // With a descriptor dump the file carries it behind the context buffer.
    std::vector<uint8_t> dump(STM_DUMP_AREA_SIZE, 0x5a);
    server()->pDescriptorDump = dump.data();
    EXPECT_EQ(stmSaveContextBufferToFile_exc(server(), buffer), 0);
    const std::string second = kqgtest::ReadFile("/tmp/DUMP\\DRAW0001.IMG");
    // 4576 bytes of context buffer plus 11520 bytes of descriptor dump make 16096.
    ASSERT_EQ(second.size(), 16096u);
    EXPECT_EQ(std::memcmp(second.data() + 4576, dump.data(), dump.size()), 0);
    // The dump vector is local to this test, so the server must not keep its address; the next
    // save then runs without a descriptor dump again.
    server()->pDescriptorDump = nullptr;

    // A link planted at the next name is not followed.
    kqgtest::WriteFile("/tmp/target", "untouched");
    // The link takes the name that the counter produces next, after 0000 and 0001. The save still
    // reports success, the link's target keeps its text, and the counter advances to 3, so the
    // number counts as used.
    ASSERT_EQ(symlink("/tmp/target", "/tmp/DUMP\\DRAW0002.IMG"), 0);
    EXPECT_EQ(stmSaveContextBufferToFile_exc(server(), buffer), 0);
    EXPECT_EQ(kqgtest::ReadFile("/tmp/target"), "untouched");
    EXPECT_EQ(server()->dumpCounter, 3u);
}

// ---------------------------------------------------------------------------------------
// Exports

TEST(StateExportsTest, ShaderAndChipStateOperationsAreExportedWithCxxLinkage)
{
    // Both driver libraries are checked against the same list, and the trace adds the driver's
    // name to a failure, which would otherwise not say which library lacks a name.
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        SCOPED_TRACE(driver);
        kqgtest::expectExports(
            driver, {"stmInitShaderState_exc", "stmDestoryShaderState_exc", "stmSetupSteamOutInfo_exc",
                     "stmUpdateEupThreadSpace_exc", "stmSetVidmemCode_exc", "stmUpdateTSharp_exc",
                     "SET_MODULE_EXT_BYPASS", "stmInitShaderPsState_exc", "stmGenerateShaderRegs_exc",
                     "stmiGenerateShaderPsInstanceRegs_exc", "stmPSNeg1To1Clamp_exc",
                     "stmCalcInitHardwareCmdSize_exc", "stmInitHardware_exc", "stmProgramAllocation_exc",
                     "stmInitAddressContext", "stmSaveContextBufferToFile_exc"});
    }
}

}  // namespace
