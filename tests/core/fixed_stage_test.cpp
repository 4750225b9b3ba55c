// The fixed Ss and As stages: the code tables fetched from the kernel and the code
// command each key selects, the counts the kernel may not be trusted with, the GBC code,
// the register command groups, the output size, the input mapping, the front-end and
// attribute descriptions and the instance caches of their buffers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_ashader_exc.h"
#include "core/stm_sshader_exc.h"
#include "host_memory.h"
#include "server_fixture.h"
#include "support/record_fields.h"
#include "support/status_codes.h"

namespace {

using kqgtest::kInvalidArgument;
using kqgtest::kOutOfMemory;
// The register count fills seven bits from bit 13, so the mask is 0xfe000. It stands as the last
// word of both stages' code commands, next to a value that must stay inside it.
constexpr uint32_t kCountMask = 0x7fu << 13;

// A code record that matches the keys whose masked bits equal `value`.
kqg_emu_code_record record(uint32_t address, uint8_t registers, uint64_t value = 0, uint64_t mask = 0)
{
    // Value-initialisation leaves the fields not set here at zero. With the default match value
    // and mask of 0 a record tells no key from another, which is how the tables below write their
    // leading default records.
    kqg_emu_code_record r{};
    r.address = address;
    r.register_count = registers;
    r.match_value = value;
    r.match_mask = mask;
    return r;
}

// Shared base of the Ss and As tests. Its helpers hand a code table to the emulated kernel, read
// back the requests sent to it, and capture the command words an emitter writes, so a test can
// compare whole commands with the expected ones.
class FixedStageTest : public coretest::ShaderStateTest {
protected:
    void TearDown() override
    {
        // The destroy calls need server(), so they come before the base class tears down. They
        // must also accept stages that were never initialised or are already destroyed: many tests
        // set up only one stage, and the teardown test destroys both twice before this runs.
        if (created_) {
            stmSsDestroyCode_exc(server());
            stmSsDestroyCb_exc(server());
            stmAsDestroyCode_exc(server());
            stmAsDestroyCb_exc(server());
        }
        coretest::ShaderStateTest::TearDown();
    }

    void setTable(int stage, const std::vector<kqg_emu_code_record> &table)
    {
        // A failed ASSERT leaves only this helper, not the calling test, which would go on with
        // whatever table the emulator had. Call it before the stage's init function, which is what
        // fetches the table.
        ASSERT_EQ(kqg_emu_set_code_table(stage, table.data(), table.size()), 0);
    }

    // The generic sub-codes sent since `from`, with their output sizes.
    static std::vector<std::pair<uint32_t, uint32_t>> subCodesSince(size_t from)
    {
        // Callers take kqg_emu_escape_count() before the call under test and pass it as `from`, so
        // requests made during set-up are not counted. Only escapes of code 20 are kept; the
        // sub-code is read at byte 24 and the output size at byte 48.
        std::vector<std::pair<uint32_t, uint32_t>> sent;
        for (size_t i = from; i < kqg_emu_escape_count(); ++i) {
            kqg_emu_escape e{};
            kqg_emu_get_escape(i, &e);
            if (e.code == 20)
                sent.emplace_back(kqgtest::get32(e.command, 24), kqgtest::get32(e.command, 48));
        }
        return sent;
    }

    // What a code emitter writes (at most one command).
    template <typename Emit>
    static std::vector<uint32_t> written(Emit emit)
    {
        // A code command is five words, so eight leave some room, but an emitter that writes more
        // than eight overruns the vector. The filler makes a word that was skipped over differ
        // from an expected zero.
        std::vector<uint32_t> words(8, 0xdeadbeef);
        uint32_t *cursor = words.data();
        emit(&cursor);
        // The distance the cursor moved is the number of words emitted. An emitter that leaves the
        // cursor alone gives an empty vector, which is how the tests express "no command".
        words.resize(static_cast<size_t>(cursor - words.data()));
        return words;
    }

    std::vector<uint32_t> ssCode(uint32_t key, uint32_t variant = 0)
    {
        // The status must be 0 even when no code is found for the key, so the tests see that case
        // only as an empty result.
        return written([&](uint32_t **cursor) {
            EXPECT_EQ(stmSetSsVidmemCode_exc(server(), key, 0, cursor, variant), 0);
        });
    }

    std::vector<uint32_t> asCode(STM_ASHADER_CODE_STATEKEY_EXC key)
    {
        // The key is passed by address here, unlike in the Ss call. The parameter is a copy, so
        // the caller's key stays as it was.
        return written([&](uint32_t **cursor) { EXPECT_EQ(stmSetAsVidmemCode_exc(server(), &key, 0, cursor), 0); });
    }
};

// Ss: records 0-2 are the defaults of kinds 3, 2 and 1; the variants follow.
const std::vector<kqg_emu_code_record> kSsTable = {
    record(0xa000, 0x85), record(0xa100, 2), record(0xa200, 3),
    record(0xb300, 4, 0x10, 0xf0),        // 3
    record(0xb400, 5, 0x4127, 0xffff),    // 4: a pair with 5
    record(0xb500, 6, uint64_t{1} << 40, uint64_t{1} << 40),  // 5: matches no 32-bit key
    record(0xb600, 7, 0x23, 0xff),        // 6
    record(0xb700, 8, 0x4027, 0xffff),    // 7: a pair, but the last record
};

std::vector<uint32_t> ssCommand(const kqg_emu_code_record &r)
{
    // Two writes: the code address after its header, then the register count as a value with its
    // mask. Only the low seven bits count: record 0 of kSsTable has 0x85, which gives 5, and 5 <<
    // 13 is 0xa000.
    return {0x30004018, r.address, 0x31004010, (r.register_count & 0x7fu) << 13, kCountMask};
}

std::vector<uint32_t> asCommand(const kqg_emu_code_record &r)
{
    // Same layout as the Ss command with the As headers. The count is cut in the same way: 0x91 in
    // the As table becomes 0x11.
    return {0x3000442c, r.address, 0x31004428, (r.register_count & 0x7fu) << 13, kCountMask};
}

TEST_F(FixedStageTest, SsCodeIsFetchedWithItsDefaultCommandsAndFlags)
{
    setTable(KQG_EMU_STAGE_SS, kSsTable);
    server()->options.KQGDW_ForceSetupDot4 = 1;
    const size_t escapes = kqg_emu_escape_count();
    // Both fields start with a bit already set, so the checks at the end show that the init call
    // adds its bits and keeps those it finds.
    STM_SSHADER_CODE_STATE_EXC state{0x80, 0x04, {}};
    ASSERT_EQ(stmSsInitCode_exc(server(), &state), 0);
    // Two requests in this order: sub-code 30 returns the 4-byte record count, then sub-code 31
    // fills a table sized from it, 8 records of 24 bytes, 192 in all.
    EXPECT_EQ(subCodesSince(escapes),
              (std::vector<std::pair<uint32_t, uint32_t>>{{30, 4}, {31, 8 * 24}}));
    ASSERT_EQ(server()->ssCode.count, 8u);
    EXPECT_EQ(server()->ssCode.pRecords[7].matchValue, 0x4027u);
    ASSERT_NE(server()->ssCode.pCache, nullptr);
    for (uint32_t kind : {3u, 2u, 1u}) {
        // The defaults lie in falling order of kind, so kind 3 is at index 0 and kind 1 at index
        // 2, both in the table and in ssDefaultCode.
        const STM_SSHADER_CODE_HWCMD_EXC &c = server()->ssDefaultCode[3 - kind];
        // The stored command is compared as five raw words, so this check also fixes the field
        // order of the structure, which must match what the emitter writes.
        const uint32_t *words = reinterpret_cast<const uint32_t *>(&c);
        EXPECT_EQ(std::vector<uint32_t>(words, words + 5), ssCommand(kSsTable[3 - kind])) << "kind " << kind;
    }
    EXPECT_EQ(state.mode, 0x80 | 0x24) << "bits 2 and 5 are set";
    EXPECT_EQ(state.flags, 0x04 | 0x10 | 0x01 | 0x40) << "dot4 set-up, video device, bit 6; no clipping";
}

// The low two bits of a key are its kind, used when no variant matches. A variant matches when the
// key's masked bits equal the record's value: 0x11 & 0xf0 is 0x10, so record 3 is taken, while
// 0x33 & 0xf0 is 0x30, which no record wants, and kind 3 falls back to record 0.
TEST_F(FixedStageTest, SsKeysSelectVariantsOrTheDefaultOfTheirKind)
{
    setTable(KQG_EMU_STAGE_SS, kSsTable);
    STM_SSHADER_CODE_STATE_EXC state{};
    ASSERT_EQ(stmSsInitCode_exc(server(), &state), 0);
    struct Case {
        uint32_t key;
        uint32_t variant;
        int record;  // -1: nothing
    };
    // The order matters for the last row, which repeats the first key with another variant
    // argument and must find the cached answer. Record 4 compares only 16 bits, so bit 16 of
    // 0x14127 does not affect the match but makes it a different key from 0x4127.
    const Case cases[] = {
        {0x11, 0, 3},
        {0x4127, 0, 5},   // a pair without the variant flag: the next record
        {0x14127, 1, 4},  // with it: the record itself
        {0x2b, 0, 6},     // bits 0, 1 and 3: found again without bit 3
        {0x4027, 0, 7},   // a pair at the table's end keeps its own record
        {0x02, 0, 1},     // kind 2 without a variant
        {0x33, 0, 0},     // kind 3
        {0x40, 0, -1},    // kind 0 without a variant: nothing
        {0x11, 1, 3},     // cached
    };
    for (const Case &c : cases) {
        // The -1 test must come before the table is indexed; such a row expects an empty result.
        const std::vector<uint32_t> expected = c.record < 0 ? std::vector<uint32_t>{} : ssCommand(kSsTable[c.record]);
        EXPECT_EQ(ssCode(c.key, c.variant), expected) << std::hex << "key 0x" << c.key;
    }
    // The five are 0x11, 0x4127, 0x14127, 0x2b and 0x4027. The second call with 0x11 adds none
    // although its variant argument differs, so the key alone identifies an entry, and bit 16 is
    // what keeps the two choices of a pair apart.
    EXPECT_EQ(utlGetInstanceCnt(server()->ssCode.pCache), 5u) << "keys without a variant are not cached";

    server()->options.KQGDW_SsFastPathEn = 0;
    EXPECT_EQ(ssCode(0x11), ssCommand(kSsTable[3])) << "still cached";
    // 0x19 & 0xf0 is 0x10, so record 3 would match if variants were searched. The key is new to
    // the cache, and its low bits are 1, so the default at index 2 is used.
    EXPECT_EQ(ssCode(0x19), ssCommand(kSsTable[2])) << "without the fast path: the default of kind 1";
}

TEST_F(FixedStageTest, AsKeysSelectVariantsOrTheDefaultOfTheirKindAndVariant)
{
    // The As stage has four default records against three for Ss: kind 3 without and with the
    // variant bit, then kind 2, then kind 1. The match value covers the key as bytes, with the
    // attribute pairs in bytes 0 to 5 and the mode in byte 6, hence the shift by 48.
    const std::vector<kqg_emu_code_record> table = {
        record(0xc000, 1), record(0xc100, 2), record(0xc200, 3), record(0xc300, 4),
        record(0xd400, 0x91, uint64_t{0x2} << 48, uint64_t{0x3} << 48),  // byte 6: kind 2
        record(0xd500, 6, 0x3, 0xf),                                     // attribute 0 in both masks
    };
    setTable(KQG_EMU_STAGE_AS, table);
    STM_ASHADER_CODE_STATE_EXC state{};
    const size_t escapes = kqg_emu_escape_count();
    ASSERT_EQ(stmAsInitCode_exc(server(), &state), 0);
    // The same exchange as for Ss under sub-codes 32 and 33: a 4-byte count, then 6 records of 24
    // bytes.
    EXPECT_EQ(subCodesSince(escapes), (std::vector<std::pair<uint32_t, uint32_t>>{{32, 4}, {33, 6 * 24}}));
    EXPECT_EQ(state.flags, 0x08) << "the video device";

    // The remaining bytes are zero, so a case depends on nothing but the first attribute byte and
    // the mode.
    auto key = [](uint8_t attributes0, uint8_t mode) {
        STM_ASHADER_CODE_STATEKEY_EXC k{};
        k.attributes[0] = attributes0;
        k.mode = mode;
        return k;
    };
    struct Case {
        uint8_t attributes0, mode;
        int record;
    };
    // The low two bits of the mode are the kind and bit 2 is the variant bit. Mode 0x02 reaches
    // record 4 by its kind alone; attribute byte 0x03 reaches record 5 because 0x03 & 0xf is 3.
    // Mode 0x07 has kind 3 and bit 2, so it takes record 1 instead of 0.
    const Case cases[] = {
        {0x01, 0x02, 4},  // kind 2 matches the variant
        {0x03, 0x01, 5},
        {0x01, 0x03, 0},  // kind 3
        {0x01, 0x07, 1},  // kind 3 with the variant bit
        {0x01, 0x01, 3},  // kind 1
        {0x01, 0x00, -1},
    };
    for (const Case &c : cases) {
        const std::vector<uint32_t> expected = c.record < 0 ? std::vector<uint32_t>{} : asCommand(table[c.record]);
        EXPECT_EQ(asCode(key(c.attributes0, c.mode)), expected) << int(c.attributes0) << "/" << int(c.mode);
    }
    server()->options.KQGDW_AsFastPathEn = 0;
    // Record 4 matches each key of kind 2, so default record 2 can be reached only with the search
    // switched off. The attribute byte 0x07 was not used above, so no earlier lookup can supply
    // the answer.
    EXPECT_EQ(asCode(key(0x07, 0x02)), asCommand(table[2])) << "without the fast path: the default of kind 2";
}

// The kernel's counts size the tables it fills; what they may not be is refused before
// anything is allocated or fetched, and the stage is left without a table.
TEST_F(FixedStageTest, CodeCountsAreCheckedBeforeATableIsMade)
{
    struct Case {
        const char *what;
        int stage;
        uint32_t records;    // in the kernel's table
        uint32_t reported;   // the count reported (0: the true one)
        int status;
        bool tableAsked;
    };
    // Ss needs at least its 3 default records and As its 4, so 2 and 3 are one short. The overflow
    // row wraps in 32 bits: 0x0aaaaaab * 24 is 2^32 + 8, which would leave a table of 8 bytes. The
    // last row passes these checks, and the kernel refuses the table request, as 5 records are
    // asked from a table of 3.
    const Case cases[] = {
        {"too few Ss records", KQG_EMU_STAGE_SS, 2, 0, kInvalidArgument, false},
        {"too few As records", KQG_EMU_STAGE_AS, 3, 0, kInvalidArgument, false},
        {"a count whose table size overflows", KQG_EMU_STAGE_SS, 3, 0x0aaaaaab, kInvalidArgument, false},
        {"a count above the bound", KQG_EMU_STAGE_AS, 4, STM_SSAS_CODE_RECORDS_MAX + 1, kInvalidArgument, false},
        {"a count larger than the table", KQG_EMU_STAGE_SS, 3, 5, static_cast<int>(0xC000000D), true},
    };
    for (const Case &c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        setTable(c.stage, std::vector<kqg_emu_code_record>(c.records, record(0xe000, 1)));
        if (c.reported)
            kqg_emu_misreport_code_count(c.stage, c.reported, 1);
        const size_t escapes = kqg_emu_escape_count();
        // Both stages keep their table in the same structure, so one set of checks below serves
        // either row.
        STM_SSAS_CODE_TABLE_EXC *code = c.stage == KQG_EMU_STAGE_SS ? &server()->ssCode : &server()->asCode;
        if (c.stage == KQG_EMU_STAGE_SS) {
            STM_SSHADER_CODE_STATE_EXC state{};
            EXPECT_EQ(stmSsInitCode_exc(server(), &state), c.status);
            EXPECT_EQ(state.flags, 0) << "left as it was";
        } else {
            STM_ASHADER_CODE_STATE_EXC state{};
            EXPECT_EQ(stmAsInitCode_exc(server(), &state), c.status);
        }
        // A refused count stops after the count request, so one request is seen. Two are seen only
        // when the count was accepted and the table request itself failed.
        EXPECT_EQ(subCodesSince(escapes).size(), c.tableAsked ? 2u : 1u);
        EXPECT_EQ(code->count, 0u);
        EXPECT_EQ(code->pRecords, nullptr);
        EXPECT_EQ(code->pCache, nullptr);
        // No row leaves an Ss table behind, so this holds after the As rows too. The helper also
        // checks that the emitter returns 0 without a table.
        EXPECT_EQ(ssCode(0x1), std::vector<uint32_t>{}) << "no code, no command";
    }
    expectViolations(1);  // the table asked into too small an output
}

TEST_F(FixedStageTest, AFailedCountOrShortMemoryLeavesTheStageWithoutTable)
{
    STM_SSHADER_CODE_STATE_EXC state{};
    // The count is the first request of code 20 that the init call sends, so this is the one that
    // fails. Its status must come back unchanged.
    kqg_emu_fail_escape(20, 0xc0000001, 1);
    EXPECT_EQ(stmSsInitCode_exc(server(), &state), static_cast<int>(0xc0000001));
    EXPECT_EQ(server()->ssCode.count, 0u);

    // The number is how many host allocations succeed first. With 0 the table's own allocation
    // fails; with 1 the table is obtained and the cache behind it fails, so the table must be
    // given up again, as the null pRecords below shows.
    coretest::failHostAllocationAfter(0);
    EXPECT_EQ(stmSsInitCode_exc(server(), &state), kOutOfMemory) << "the table";
    coretest::failHostAllocationAfter(1);
    EXPECT_EQ(stmSsInitCode_exc(server(), &state), kOutOfMemory) << "the cache";
    // Must come before the fetches below, which need both allocations to succeed.
    coretest::stopHostAllocationFailures();
    EXPECT_EQ(server()->ssCode.count, 0u);
    EXPECT_EQ(server()->ssCode.pRecords, nullptr);

    ASSERT_EQ(stmSsInitCode_exc(server(), &state), 0);
    ASSERT_EQ(stmSsInitCode_exc(server(), &state), 0) << "a second fetch replaces the first";
    // The count is 3 and not 6 after two fetches. No table was set in this test, so these are the
    // records the emulator starts with.
    EXPECT_EQ(server()->ssCode.count, 3u);

    coretest::ServerMemory alone;
    STM_ASHADER_CODE_STATE_EXC asState{};
    EXPECT_EQ(stmAsInitCode_exc(alone.get(), &asState), kInvalidArgument) << "no kernel to ask";
}

TEST_F(FixedStageTest, GbcCodeComesFromTheKernelAndTheKeyPicksItsEntry)
{
    // Entry n gets address 0x100 * (n + 1), so the address in an emitted command tells which entry
    // the key picked.
    kqg_emu_set_gbc_addresses(0x100, 0x200, 0x300);
    server()->options.KQGDW_ForceClipSpaceClipping = 1;
    STM_SSHADER_GBCCODE_STATE_EXC state{};
    ASSERT_EQ(stmSsInitGbcCode_exc(server(), &state), 0);
    // Only the clipping option is set, and only bit 3 appears. The Ss code test above leaves the
    // option alone and does not get this bit.
    EXPECT_EQ(state.flags, 0x08);
    const uint32_t fields[] = {9, 6, 10};
    auto gbc = [&](uint32_t entry) {
        // Built like a code command, but the second field is seven bits from bit 19: entry 0 gives
        // 9 << 19, or 0x480000, under the mask 0x3f80000. Each entry has its own field value, so a
        // mix-up of address and field would show.
        return std::vector<uint32_t>{0x3000401c, 0x100 * (entry + 1), 0x31004014, fields[entry] << 19, 0x7fu << 19};
    };
    EXPECT_EQ(written([&](uint32_t **c) { stmSetSsGbcVidmemCode_exc(server(), 19, c); }), gbc(2));
    EXPECT_EQ(written([&](uint32_t **c) { stmSetSsGbcVidmemCode_exc(server(), 0x16, c); }), gbc(1));
    EXPECT_EQ(written([&](uint32_t **c) { stmSetSsGbcVidmemCode_exc(server(), 0x17, c); }), gbc(0));
}

TEST_F(FixedStageTest, OnOffAndOutputSizeCommands)
{
    stmSsInitCmd_exc(server());
    stmAsInitOnOffCmd_exc(server());
    const STM_SSHADER_ONOFF_CMD_EXC &ss = server()->ssOnOff;
    const STM_ASHADER_ONOFF_CMD_EXC &as = server()->asOnOff;
    const uint32_t ssHeaders[] = {0x31003400, 0x31004000, 0x31003c00};
    const uint32_t ssBits[] = {1u << 29, 1u << 31, 1u << 31};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ss.on[i].header, ssHeaders[i]);
        EXPECT_EQ(ss.on[i].value, ssBits[i]);
        EXPECT_EQ(ss.off[i].value, 0u);
        // The off command writes 0 under the same bit as the on command, so it clears that bit and
        // leaves the rest of the register alone.
        EXPECT_EQ(ss.off[i].mask, ssBits[i]);
    }
    EXPECT_EQ(as.on[0].header, 0x31004400u);
    EXPECT_EQ(as.on[0].value, 1u << 31);
    EXPECT_EQ(as.off[1].header, 0x31004800u);
    EXPECT_EQ(as.off[1].mask, 1u << 29);

    STM_SSHADER_OUTSIZE_STATE_EXC ssSize{};
    // Bit 0 is set beforehand to show that the init call adds 0x1800 to the key and does not
    // replace it. The result must stand in key and keyCopy alike.
    ssSize.key = 0x1;
    EXPECT_EQ(stmSsInitOutSize_exc(server(), &ssSize), 0);
    EXPECT_EQ(ssSize.key, 0x1801u);
    EXPECT_EQ(ssSize.keyCopy, 0x1801u);
    EXPECT_EQ(ssSize.outSize.header, 0x31004010u);
    // This header is also the second one in ssCommand. The masks 0xfff00000 and 0xfe000 share no
    // bit, so setting the output size does not disturb the register count, nor the other way
    // round.
    EXPECT_EQ(ssSize.outSize.mask, 0xfff00000u);
    STM_ASHADER_OUTSIZE_STATE_EXC asSize{};
    EXPECT_EQ(stmAsInitOutSize_exc(server(), &asSize), 0);
    EXPECT_EQ(asSize.key, 0xffffffffu);
    EXPECT_EQ(asSize.outSize.header, 0x31004428u);
    // The same split holds for As: asCommand uses this header too, and 0x03f00000 does not touch
    // 0xfe000.
    EXPECT_EQ(asSize.outSize.mask, 0x03f00000u);
}

TEST_F(FixedStageTest, OutputSizeAndCountFollowTheOutputKey)
{
    struct Case {
        uint32_t key;
        uint32_t size, count;
    };
    // The low two bits of the key are the mode: 0x81 ends in 01, 0x82 in 10, 0x0b, 0x37 and 0x03
    // in 11, and 0xf0 in 00. In 0x31b82 bits 16 and 17 are the two that are set between 14 and 21.
    const Case cases[] = {
        {0x3181, 6, 1},    // mode 1: b0 0x81, b1 0x31
        {0x31b82, 20, 4},  // mode 2 with two bits set in 14-21
        {0x0a0b, 21, 10},  // mode 3, B and b1 bit 1
        {0x3837, 23, 7},   // mode 3, A and F
        {0x0003, 6, 3},    // mode 3, none of A, B, F
        {0xfff0, 0, 0},    // mode 0
    };
    for (const Case &c : cases) {
        STM_SSHADER_OUTSIZE_STATE_EXC state{};
        state.key = c.key;
        // Starting from 99 proves that both results are written in mode 0 as well, where 0 is
        // expected.
        uint32_t size = 99, count = 99;
        stmSsCalcOutSize_exc(server(), &state, &size, &count);
        EXPECT_EQ(size, c.size) << std::hex << c.key;
        EXPECT_EQ(count, c.count) << std::hex << c.key;
    }
}

// ---------------------------------------------------------------------------------------
// Output tables, front-end buffer and attributes

class OutputTableTest : public FixedStageTest {
protected:
    // Marks output register r as written (its channel 0 declared).
    static void declare(INPUT_MAPPING_EXC &map, uint32_t r) { map.entries[r][0].laneFlags |= SCM_IO_USED; }
    static void usage(INPUT_MAPPING_EXC &map, uint32_t code, uint32_t slot, uint32_t channel = 0,
                      uint32_t fourth = 0)
    {
        // Replaces the whole record of that usage code. The leading 1 marks the record as present;
        // the others stay zero from the value-initialised map.
        map.usageRecords[code] = {1, slot, channel, fourth};
    }
};

TEST_F(OutputTableTest, TheInputMappingPlacesPositionSpecialOutputsAndDistances)
{
    auto outputs = std::make_unique<INPUT_MAPPING_EXC>();
    usage(*outputs, 0, 2);         // position: register P
    usage(*outputs, 22, 5, 1);     // special output 1
    usage(*outputs, 4, 6);         // special output 2
    usage(*outputs, 33, 7, 2);     // special output 4 takes its place
    // Distance records pack two registers into the slot field, each with its own present bit:
    // register 3 with bit 15, and register 4 from bit 16 with bit 31. The next record names
    // register 11 without bit 31, so that one must not appear.
    outputs->usageRecords[20] = {1, 3u | 1u << 15 | 4u << 16 | 1u << 31, 0, 0x0f};
    outputs->usageRecords[21] = {1, 9u | 1u << 15 | 11u << 16, 0, 0x3};
    outputs->highestSlot = 9;
    STM_SSHADER_INPUT_MAPPING_STATE_EXC state;
    // A non-zero filler shows up any checked field that the generator fails to write.
    std::memset(&state, 0xee, sizeof(state));
    stmSsGenerateInputMapping_exc(server(), outputs.get(), &state);
    EXPECT_EQ(state.valid, 1u);
    EXPECT_EQ(state.mapHeader1, 0x30004004u);
    // One byte for each output, lowest first: bit 7 marks it present, bits 5 and 6 hold the
    // channel and the low bits the register. 0x82 is register 2, 0xc7 is register 7 channel 2, and
    // 0xa5 is register 5 channel 1. Usage 33 has replaced usage 4, so register 6 is not seen.
    EXPECT_EQ(state.map1, 0x00a5c782u);
    EXPECT_EQ(state.mapHeader2, 0x30004008u);
    // The bytes are registers 3, 4 and 9 with their present bits; the top byte stays 0.
    EXPECT_EQ(state.map2, 0x00898483u) << "the cull distances' second register is absent";
    EXPECT_EQ(state.outCount.header, 0x31004014u);
    // The highest slot is 9, and the field holds the number of slots, hence 10. The GBC command
    // uses the same header with the mask 0x3f80000, which this mask does not overlap.
    EXPECT_EQ(state.outCount.value, 10u << 26);
    EXPECT_EQ(state.outCount.mask, 0xfc000000u);
}

TEST_F(OutputTableTest, TheFrontEndBufferCountsOutputsOfTheStagesTable)
{
    auto info = std::make_unique<STM_SHADER_INFO_EXC>();
    auto instance = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    info->instance = instance.get();
    // Each table gets a different highest register, so the count tells which table was read: 9
    // gives 10, 4 gives 5 and 31 gives 32. The count is the highest declared register plus one,
    // not the number of declared ones.
    declare(instance->vsOutputMap, 9);
    declare(instance->gsOutputMap, 4);
    declare(info->outputMap, 31);
    usage(instance->vsOutputMap, 20, 0, 0, 0x0f);
    usage(instance->vsOutputMap, 21, 1, 0, 0x03);
    struct Case {
        uint32_t version;
        STM_SSHADER_FRONTENDCB_EXC expected;
    };
    // The shader version selects the table. In the first row word0 joins the fourth fields of
    // usages 20 and 21, 0x0f low and 0x03 from bit 8; the other rows have no such records in their
    // tables and must get zeros over the 1 and 2 put there before.
    const Case cases[] = {{0xfffe0400, {0x30f, 0x3, 10}}, {0xfffd0400, {0, 0, 5}}, {0xfffb0500, {0, 0, 32}}};
    for (const Case &c : cases) {
        info->shaderVersion = c.version;
        STM_SSHADER_FRONTENDCB_EXC buffer{1, 2, 3};
        stmSsGenerateFrontEndCb_exc(server(), info.get(), &buffer);
        EXPECT_EQ(buffer.word0, c.expected.word0) << std::hex << c.version;
        EXPECT_EQ(buffer.word1, c.expected.word1) << std::hex << c.version;
        EXPECT_EQ(buffer.outputRegisterCount, c.expected.outputRegisterCount) << std::hex << c.version;
    }
    // The version again asks for a table kept in the instance, so the generator has to check the
    // pointer before it follows it.
    info->instance = nullptr;
    info->shaderVersion = 0xfffe0400;
    STM_SSHADER_FRONTENDCB_EXC buffer{1, 2, 3};
    stmSsGenerateFrontEndCb_exc(server(), info.get(), &buffer);
    EXPECT_EQ(buffer.outputRegisterCount, 0u) << "no instance, no outputs";
}

TEST_F(OutputTableTest, StateBufferMasksLeaveSpecialAndUnmaskedAttributesOut)
{
    auto vs = std::make_unique<STM_SHADER_INFO_EXC>();
    auto instance = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    vs->instance = instance.get();
    usage(instance->vsOutputMap, 22, 8);  // special output 1
    usage(instance->vsOutputMap, 4, 9);   // special output 2
    usage(instance->vsOutputMap, 23, 10); // special output 3: not left out
    UTIL_INSTANCE_CACHE *cache = utlCreateInstanceCache(4, 4, 1, 1, 0);
    ASSERT_NE(cache, nullptr);
    uint32_t slot = 0;
    const uint32_t linkageKey = 7;
    ASSERT_EQ(utlLookupInstance(cache, &linkageKey, &slot), UTIL_CACHE_NEW);
    // The cache instance maps attribute number to output register: attributes 0 to 3 come from
    // registers 4, 5, 6 and 40. The mask results below are in register bits, the attribute masks
    // in attribute bits.
    const uint8_t registers[4] = {4, 5, 6, 40};
    std::memcpy(utlGetInstance(cache, slot), registers, sizeof(registers));
    const STM_LINKAGE_INFO_EXC linkage{STM_SHADER_TYPE_VS, vs.get(), nullptr, nullptr, cache, slot};
    const uint32_t special = 1u << 8 | 1u << 9;

    STM_SSHADER_STATECB_EXC masks{};
    uint32_t flag = 0;
    // Without an attribute description nothing can be left out selectively: the result and the
    // second mask are all ones and the flag is raised. The next call must lower the flag again.
    EXPECT_EQ(stmSsUpdateStateCbFeMasks_exc(server(), nullptr, &linkage, &masks, &flag), 0xffffffffu);
    EXPECT_EQ(masks.secondMask, 0xffffffffu);
    EXPECT_EQ(flag, 1u);

    STM_ASHADER_ATTRIBCB_EXC attributes{};
    attributes.count = 4;
    attributes.firstMask = attributes.secondMask = 0xf;
    EXPECT_EQ(stmSsUpdateStateCbFeMasks_exc(server(), &attributes, &linkage, &masks, &flag), special);
    // The two masks have opposite senses: firstMask has a bit set for a register left out,
    // secondMask has it cleared. With all four attributes set, only registers 8 and 9 are out, so
    // they are 0x300 and ~0x300.
    EXPECT_EQ(masks.firstMask, special);
    EXPECT_EQ(masks.secondMask, ~special);
    EXPECT_EQ(flag, 0u);

    // Attribute 1 is clear in both masks and comes from register 5, so bit 5 joins both results.
    // Attribute 2 is clear only in the second and comes from register 6, so bit 6 appears only
    // there: 0x320 and ~0x360.
    attributes.firstMask = 0b1101;   // attribute 1 is not interpolated
    attributes.secondMask = 0b1001;  // nor is attribute 2 in the second sense
    stmSsUpdateStateCbFeMasks_exc(server(), &attributes, &linkage, &masks, &flag);
    EXPECT_EQ(masks.firstMask, special | 1u << 5);
    EXPECT_EQ(masks.secondMask, ~(special | 1u << 5 | 1u << 6)) << "register 40 is beyond the mask";

    server()->deviceKind = 0x90000;
    stmSsUpdateStateCbFeMasks_exc(server(), &attributes, &linkage, &masks, &flag);
    EXPECT_EQ(masks.firstMask, 1u << 5) << "these devices keep the special outputs";
    // Puts the usual device kind back before the fixture's teardown uses the server.
    server()->deviceKind = DUZ2_DEVICE_KIND_VIDEO;
    utlDestroyInstanceCache(cache);
}

// A pixel shader whose current instance has the given input registers.
struct PixelShader {
    PixelShader()
    {
        // The members declared below are already built when this body runs, as their default
        // initialisers come first. info keeps a plain pointer; the instance stays owned by this
        // struct, so info must not be used after it is gone.
        info->instance = instance.get();
        info->shaderVersion = 0xffff0300;
    }
    IO_MAP_ENTRY_EXC &input(uint32_t r, uint32_t c, uint32_t usage, uint32_t index, uint32_t flags,
                            uint32_t location)
    {
        IO_MAP_ENTRY_EXC &e = instance->inputMap.entries[r][c];
        // The used flag is always added, so callers pass only the extra flags. The entry's
        // previous flags are replaced.
        e.laneFlags = SCM_IO_USED | flags;
        e.usage = usage;
        e.usageIndex = index;
        e.location = location;
        return e;
    }
    std::unique_ptr<STM_SHADER_INFO_EXC> info = std::make_unique<STM_SHADER_INFO_EXC>();
    std::unique_ptr<STM_SHADER_INSTANCE_EXC> instance = std::make_unique<STM_SHADER_INSTANCE_EXC>();
};

TEST_F(OutputTableTest, TheAttributeDescriptionAndItsCodeKey)
{
    PixelShader ps;
    ps.input(0, 0, 5, 1, SCM_IO_KIND_MARK | SCM_IO_MAPPED, 0);  // texture coordinate 1
    ps.input(1, 0, 10, 0, SCM_IO_KIND_MARK, 4);                 // colour 0
    ps.input(2, 0, 29, 0, SCM_IO_KIND_MARK, 8);                 // front face only: not counted
    ps.input(3, 1, 54, 0, 0, 12);                               // point coordinate
    ps.instance->key[STM_PS_KEY_FLAGS3] = 0x20;
    ps.instance->psFlag = 1;
    // Bit 1 of the first field asks for texture coordinate 1. The selectors hold four bits for
    // each coordinate, so 0x70 gives 7 to coordinate 1 and 0 to coordinate 0.
    const STM_ASHADER_ATTRIBCB_STATEKEY_EXC key{0x0002, 0x08, 0};
    const uint64_t selectors = 0x70;  // coordinate 1 takes selector 7
    STM_ASHADER_ATTRIBCB_EXC buffer;
    std::memset(&buffer, 0xee, sizeof(buffer));
    stmAsGenerateAttribCb_exc(server(), ps.info.get(), &buffer, &key, &selectors);
    EXPECT_EQ(buffer.count, 3u);
    EXPECT_EQ(buffer.firstMask, 0b0011u);
    EXPECT_EQ(buffer.secondMask, 0b0001u);
    // The masks are indexed by input register, not by counted attribute: the point coordinate sits
    // in register 3 and takes bit 3 although the count is 3, because register 2 keeps its place.
    EXPECT_EQ(buffer.thirdMask, 0b1001u) << "the requested coordinate and the point coordinate";
    EXPECT_EQ(buffer.fourthMask, 0b0010u);
    EXPECT_EQ(buffer.flags, 0x01 | 0x08 | 0x10 | 0x20);
    // The selector is moved from the coordinate's place to the attribute's: coordinate 1 is input
    // 0, so the 7 lands in the lowest four bits.
    EXPECT_EQ(buffer.selectors[0], 0x7u);

    STM_ASHADER_CODE_STATEKEY_EXC code{};
    code.mode = 0x07;
    code.flags = 0x08;
    stmAsTranslateAttribCbToCodeStateKey_exc(server(), &buffer, &code);
    // Two bits for each attribute: 3 when it is in the first and second masks, 2 when only in the
    // first, 1 when in neither. That gives 0x1b; the fourth pair stays 0 because the count is 3.
    EXPECT_EQ(code.attributes[0], 3 | 2 << 2 | 1 << 4);
    // The translation adds 0x90 and leaves the 0x07 that was there before.
    EXPECT_EQ(code.mode, 0x97) << "the kind and variant stay";
    EXPECT_EQ(code.flags, 0x08 | 0x04);

    const STM_ASHADER_ATTRIBCB_STATEKEY_EXC noColor{0x0002, 0x01, 0};
    stmAsGenerateAttribCb_exc(server(), ps.info.get(), &buffer, &noColor, nullptr);
    // The buffer is reused, so these checks also show that results of the previous call, such as
    // bit 1 and selector 7, are cleared and not merged.
    EXPECT_EQ(buffer.firstMask, 0b0001u) << "colour 0 left out";
    EXPECT_EQ(buffer.selectors[0], 0u);
    EXPECT_EQ(buffer.flags & 0x10, 0);
}

TEST_F(OutputTableTest, MoreThan24AttributesAreFlaggedAndOnlyTheFirst24Encoded)
{
    PixelShader ps;
    // These inputs carry the kind mark but not the mapped flag, so they enter the first mask and
    // not the second. Thirty of them exceed the 24 that six key bytes of four pairs can hold.
    for (uint32_t r = 0; r < 30; ++r)
        ps.input(r, 2, 5, r % 8, SCM_IO_KIND_MARK, 4 * r + 2);
    ps.input(30, 0, 29, 0, SCM_IO_KIND_MARK, 120);
    const STM_ASHADER_ATTRIBCB_STATEKEY_EXC key{};
    STM_ASHADER_ATTRIBCB_EXC buffer{};
    stmAsGenerateAttribCb_exc(server(), ps.info.get(), &buffer, &key, nullptr);
    EXPECT_EQ(buffer.count, 30u) << "usage 29 alone does not count";
    EXPECT_EQ(buffer.firstMask, 0x3fffffffu);
    EXPECT_EQ(buffer.secondMask, 0u);
    STM_ASHADER_CODE_STATEKEY_EXC code;
    // Starting from all ones, each attribute pair must really be overwritten: four times 2 gives
    // 0xaa, and a pair left alone would read 3.
    std::memset(&code, 0xff, sizeof(code));
    stmAsTranslateAttribCbToCodeStateKey_exc(server(), &buffer, &code);
    for (uint8_t byte : code.attributes)
        EXPECT_EQ(byte, 0xaa) << "2 for each of 24 attributes";
    EXPECT_EQ(code.flags, 0xff & ~0x04) << "bit 0 set; bit 2 from the flags";
}

TEST_F(OutputTableTest, BufferInstancesAreFoundMadeAndGivenBackWhenTheCacheIsFull)
{
    const size_t allocations = kqg_emu_allocation_count();
    STM_SSAS_CB_SELECTOR_EXC selector{};
    // The cache holds at most four instances and reports when it is full, which is what makes the
    // fifth key below take the path that gives buffers back.
    selector.pCache = utlCreateInstanceCache(sizeof(STM_SSHADER_FRONTENDCB_INSTANCE_EXC), 4, 4, 4,
                                             UTIL_CACHE_REPORT_FULL | UTIL_CACHE_LIMIT_4);
    ASSERT_NE(selector.pCache, nullptr);
    STM_SSHADER_FRONTENDCB_INSTANCE_EXC *instance = nullptr;
    const uint32_t zero = 0;
    // Key 0 asks for instance 0 and makes nothing: on an empty cache there is no instance and no
    // update, and later the same key finds the one made for key 1.
    EXPECT_EQ(stmSsFrontEndCbNeedUpdate_exc(server(), &zero, &selector, &instance), 0);
    EXPECT_EQ(instance, nullptr) << "no instance 0 yet";

    std::vector<STM_SSHADER_FRONTENDCB_INSTANCE_EXC *> made;
    for (uint32_t key = 1; key <= 4; ++key) {
        selector.changed = 0;
        // A return of 1 means the instance is new and the caller must fill it and create its
        // buffer. Instances are numbered in order of creation, so key 1 becomes instance 0.
        EXPECT_EQ(stmSsFrontEndCbNeedUpdate_exc(server(), &key, &selector, &instance), 1);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(selector.current, key - 1);
        EXPECT_EQ(selector.changed, 1u);
        // The buffer description points into its own instance, at the data and command words
        // beside it, so an instance must not be moved or copied while it is in use.
        EXPECT_EQ(instance->cb.pHostCopy, reinterpret_cast<uint8_t *>(&instance->data));
        EXPECT_EQ(instance->cb.pCommand, instance->command);
        // The description is cleared and rebuilt in the order the calls need: type and length
        // first, then the host side, then the allocation. Each pass adds one allocation, which the
        // count after the loop confirms.
        instance->cb = STM_SSAS_CB_INFO{};
        instance->cb.type = STM_STAGE_TYPE_SS;
        instance->cb.length = sizeof(instance->data);
        ASSERT_EQ(stmSsAsCreateCbInfoPreAlloc_exc(server(), &instance->cb, reinterpret_cast<uint8_t *>(&instance->data),
                                                  instance->command),
                  0);
        ASSERT_EQ(stmSsAsCreateCbAllocation_exc(server(), &instance->cb), 0);
        EXPECT_EQ(instance->command[0], 0x30004020u);
    }
    EXPECT_EQ(kqg_emu_allocation_count(), allocations + 4);
    selector.changed = 0;
    const uint32_t two = 2;
    EXPECT_EQ(stmSsFrontEndCbNeedUpdate_exc(server(), &two, &selector, &instance), 0);
    EXPECT_EQ(selector.current, 1u);
    // `changed` is only ever raised by the call, so the test resets it. Going from instance 3 to 1
    // raises it; asking for the same key again does not.
    EXPECT_EQ(selector.changed, 1u) << "another instance";
    selector.changed = 0;
    EXPECT_EQ(stmSsFrontEndCbNeedUpdate_exc(server(), &two, &selector, &instance), 0);
    EXPECT_EQ(selector.changed, 0u);
    EXPECT_EQ(stmSsFrontEndCbNeedUpdate_exc(server(), &zero, &selector, &instance), 0);
    EXPECT_EQ(selector.current, 0u);

    const uint32_t five = 5;
    // The fifth key does not fit, so instances 1 to 3 are dropped and instance 0 stays. The new
    // instance makes the count 2 but has no allocation yet, so only one of the four buffers is
    // left.
    EXPECT_EQ(stmSsFrontEndCbNeedUpdate_exc(server(), &five, &selector, &instance), 1);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations + 1) << "the buffers of instances 1 to 3 are given back";
    EXPECT_EQ(utlGetInstanceCnt(selector.pCache), 2u);
    auto *first = static_cast<STM_SSHADER_FRONTENDCB_INSTANCE_EXC *>(utlGetInstance(selector.pCache, 0));
    // The cache does not own the buffers, so the remaining one is released by hand before the
    // cache memory that holds its description goes away.
    stmiReleaseCb_exc(server(), &first->cb);
    utlDestroyInstanceCache(selector.pCache);

    // Attribute buffers keep their command words behind a 48-byte description.
    STM_SSAS_CB_SELECTOR_EXC attributes{};
    attributes.pCache = utlCreateInstanceCache(sizeof(STM_ASHADER_ATTRIBCB_INSTANCE_EXC), 4, 4, 4, 0);
    STM_ASHADER_ATTRIBCB_INSTANCE_EXC *as = nullptr;
    const STM_ASHADER_ATTRIBCB_STATEKEY_EXC key{1, 0, 0};
    EXPECT_EQ(stmAsAttribCbNeedUpdate_exc(server(), &key, &attributes, &as), 1);
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->cb.pCommand, as->command);
    // pHostCopy marks the start of the instance data, so the distance fixes the layout: the
    // command words begin at byte 48. No buffer was allocated here, so destroying the cache is
    // enough.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(as->cb.pCommand) - as->cb.pHostCopy, 48);
    utlDestroyInstanceCache(attributes.pCache);
}

// ---------------------------------------------------------------------------------------
// Teardown

TEST_F(FixedStageTest, TeardownGivesBackWhatTheStagesMade)
{
    const size_t allocations = kqg_emu_allocation_count();
    STM_SSHADER_CODE_STATE_EXC ss{};
    STM_ASHADER_CODE_STATE_EXC as{};
    ASSERT_EQ(stmSsInitCode_exc(server(), &ss), 0);
    ASSERT_EQ(stmAsInitCode_exc(server(), &as), 0);
    ASSERT_EQ(stmSsInitCb_exc(server()), 0);
    ASSERT_EQ(stmAsInitCb_exc(server()), 0);
    // The two code and two buffer set-ups together make four allocations, the number that the
    // destroy calls must bring back to zero.
    EXPECT_EQ(kqg_emu_allocation_count(), allocations + 4);
    // The second round finds everything already released. It must change nothing, so the destroy
    // functions have to clear their pointers and counts.
    for (int round = 0; round < 2; ++round) {
        stmSsDestroyCode_exc(server());
        stmSsDestroyCb_exc(server());
        stmAsDestroyCode_exc(server());
        stmAsDestroyCb_exc(server());
    }
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
    EXPECT_EQ(server()->ssCode.count, 0u);
    EXPECT_EQ(server()->asCode.pCache, nullptr);
    EXPECT_EQ(server()->ssStateCb.pHostCopy, nullptr);
    EXPECT_EQ(server()->asCb1.pHostCopy, nullptr);
}

}  // namespace
