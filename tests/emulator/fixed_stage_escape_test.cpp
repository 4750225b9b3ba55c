// The fixed stages' code: generic sub-codes 30 to 33 answer a device with the record
// count and the records of the Ss and As code tables, 34 with the GBC code addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"

namespace {

using emu_test::EscapeCall;
using emu_test::put32;
using emu_test::put64;

using emu_test::kSuccess;
using emu_test::kInvalidHandle;
using emu_test::kInvalidParameter;
// Put into outputs before a call, so that a word the kernel left alone can be told from one it
// wrote, even from a written 0.
constexpr uint32_t kUnwritten = 0xeeeeeeee;

class FixedStageEscapeTest : public emu_test::KernelDeviceTest {
protected:
    // Sub-code `subCode` of the device named by `first` into `output`, which it says is
    // `outputSize` bytes.
    uint32_t ask(uint32_t subCode, void *output, uint32_t outputSize, uint32_t inputSize = 0,
                 uint32_t first = 0)
    {
        // The command names the device at bytes 8 and 12 and describes the input size at 36, the
        // output address at 40 and the output size at 48. The output size is passed separately
        // from the buffer so that a test can state a wrong one.
        EscapeCall escape = emu_test::genericEscape({subCode}, 32);
        // A `first` of 0 selects the fixture's own device, so handle 0 itself cannot be tried
        // through this helper.
        put32(escape.command, 8, first ? first : first_);
        put32(escape.command, 12, second_);
        put32(escape.command, 36, inputSize);
        put64(escape.command, 40, reinterpret_cast<uintptr_t>(output));
        put32(escape.command, 48, outputSize);
        return send(escape);
    }

    uint32_t count(uint32_t subCode)
    {
        // An answer of success that writes nothing comes back as `kUnwritten` and fails the
        // caller's comparison.
        uint32_t n = kUnwritten;
        EXPECT_EQ(ask(subCode, &n, sizeof n), kSuccess);
        return n;
    }

    std::vector<kqg_emu_code_record> records(uint32_t subCode, uint32_t n)
    {
        // One record more than asked for serves as a guard: the stated size of n * 24 bytes ends
        // just before it, and its address must survive the call. It is dropped before the table is
        // returned.
        std::vector<kqg_emu_code_record> table(n + 1);
        table[n].address = kUnwritten;
        EXPECT_EQ(ask(subCode, table.data(), n * 24), kSuccess);
        EXPECT_EQ(table[n].address, kUnwritten) << "nothing beyond the table";
        table.pop_back();
        return table;
    }
};

TEST_F(FixedStageEscapeTest, EachStageHandsOutItsDefaultRecordsByDefault)
{
    struct Stage {
        int stage;
        uint32_t countSubCode;
        uint32_t defaults;
    };
    // The records' sub-code is the count's plus one: 30 and 31 for Ss, 32 and 33 for As.
    for (const Stage &s : {Stage{KQG_EMU_STAGE_SS, 30, 3}, Stage{KQG_EMU_STAGE_AS, 32, 4}}) {
        ASSERT_EQ(count(s.countSubCode), s.defaults);
        const std::vector<kqg_emu_code_record> table = records(s.countSubCode + 1, s.defaults);
        for (uint32_t k = 0; k < s.defaults; ++k) {
            EXPECT_EQ(table[k].address, KQG_EMU_CODE_ADDRESS(s.stage, k));
            EXPECT_EQ(table[k].register_count, k + 1);
            EXPECT_EQ(table[k].match_value, 0u);
            EXPECT_EQ(table[k].match_mask, 0u);
        }
    }
    uint32_t gbc[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
    // Twelve bytes hold three addresses; the fourth element lies behind the stated size and must
    // stay as it was.
    ASSERT_EQ(ask(34, gbc, 12), kSuccess);
    EXPECT_EQ(gbc[0], KQG_EMU_GBC_ADDRESS(0));
    EXPECT_EQ(gbc[2], KQG_EMU_GBC_ADDRESS(2));
    EXPECT_EQ(gbc[3], kUnwritten);
}

TEST_F(FixedStageEscapeTest, ConfiguredTablesAndAddressesAreHandedOutAndAMisreportedCountPasses)
{
    // Five records differ from the default count of four, and each has its own values: the last, k
    // = 4, gets address 0x5000 and match value 0x412b.
    std::vector<kqg_emu_code_record> table(5);
    for (uint32_t k = 0; k < table.size(); ++k) {
        table[k].address = 0x1000 * (k + 1);
        table[k].match_value = 0x4127 + k;
        table[k].match_mask = ~uint64_t{0};
    }
    ASSERT_EQ(kqg_emu_set_code_table(KQG_EMU_STAGE_AS, table.data(), table.size()), 0);
    // 2 names neither stage, so the call is refused and the table just set stays in force.
    EXPECT_EQ(kqg_emu_set_code_table(2, table.data(), table.size()), -1);
    kqg_emu_set_gbc_addresses(7, 8, 9);
    EXPECT_EQ(count(30), 3u) << "the other stage keeps its table";
    ASSERT_EQ(count(32), 5u);
    const std::vector<kqg_emu_code_record> got = records(33, 5);
    EXPECT_EQ(got[4].address, 0x5000u);
    EXPECT_EQ(got[4].match_value, 0x412bu);
    uint32_t gbc[3] = {};
    ASSERT_EQ(ask(34, gbc, 12), kSuccess);
    EXPECT_EQ(gbc[1], 8u);

    // The false count is reported once and leaves the table itself alone, so the second query
    // gives 5 again.
    kqg_emu_misreport_code_count(KQG_EMU_STAGE_AS, 0x0aaaaaab, 1);
    EXPECT_EQ(count(32), 0x0aaaaaabu);
    EXPECT_EQ(count(32), 5u) << "once";
    std::vector<kqg_emu_code_record> room(5);
    // The product wraps in 32 bits: 0x0aaaaaab * 24 is 2^32 + 8, so the stated output size is 8
    // bytes. The table needs 5 * 24 = 120, and the request is refused as a violation.
    EXPECT_EQ(ask(33, room.data(), 0x0aaaaaab * 24u), kInvalidParameter)
        << "the records go only into an output of the true count";
    expectViolations(1);
}

TEST_F(FixedStageEscapeTest, OtherSizesAreRefusedAndAnUnknownDeviceFails)
{
    uint32_t out[8] = {kUnwritten, kUnwritten};
    EXPECT_EQ(ask(30, out, 8), kInvalidParameter);
    EXPECT_EQ(ask(31, out, 24), kInvalidParameter) << "three records are 72 bytes";
    EXPECT_EQ(ask(34, out, 12, 4), kInvalidParameter) << "no input";
    // The three wrong sizes count as violations. The unknown device below fails with its own
    // status and adds none, so the total expected at the end is still three.
    EXPECT_EQ(kqg_emu_violation_count(), 3u);
    EXPECT_EQ(ask(32, out, 4, 0, first_ + 1000), kInvalidHandle);
    EXPECT_EQ(out[0], kUnwritten);
    expectViolations(3);
}

}  // namespace
