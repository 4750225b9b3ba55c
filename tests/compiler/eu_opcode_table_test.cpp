/*
 * Checks the opcode table at fixed rows and by name prefix, then checks the two lookups that
 * search it. One lookup yields a row index and the other an opcode word, so the last test runs
 * both on the same input and compares their answers. The tests only read the table and can run in
 * any order.
 */
#include "compiler/driver/eu_opcode_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Indexes the table without a bounds check, relying on the lookup to return a valid row even when
// nothing matches.
const char* rowName(uint32_t opcode) { return euDisAsmEntry[scmGetEUOpcodeRow_exc(opcode)].name; }

TEST(EuOpcodeTable, RowsAndSentinel) {
    EXPECT_EQ(euDisAsmEntry[0].opcodeWord, EU_FMAD);
    EXPECT_STREQ(euDisAsmEntry[121].name, "CLD");
    EXPECT_EQ(euDisAsmEntry[121].format, EU_FMT_DST | EU_FMT_IMM32);
    EXPECT_EQ(euDisAsmEntry[86].aluCount, 0u);  // RCP
    EXPECT_EQ(euDisAsmEntry[220].opcodeWord, EU_IADD_INDEX);
    const EU_DISASM_ENTRY& sentinel = euDisAsmEntry[EU_OPCODE_SENTINEL_ROW];
    EXPECT_STREQ(sentinel.name, "DUMMY");
    EXPECT_EQ(sentinel.opcodeWord, 0x7fffffffu);
    EXPECT_EQ(sentinel.format, 0u);
    // Only the sentinel has the opcode word of the sentinel, and every name fits its field.
    for (uint32_t row = 0; row < EU_OPCODE_ROWS; ++row) {
        // Comparing two booleans tests both directions: the sentinel row must hold the word, and
        // no other row may.
        EXPECT_EQ(euDisAsmEntry[row].opcodeWord == EU_OPCODE_SENTINEL, row == EU_OPCODE_SENTINEL_ROW) << row;
        // Strictly less, so the terminating zero fits too.
        EXPECT_LT(std::strlen(euDisAsmEntry[row].name), sizeof euDisAsmEntry[row].name) << row;
    }
}

TEST(EuOpcodeTable, SampleAndSharedMemoryWriteRowsCarryTheirMarks) {
    for (uint32_t row = 0; row < EU_OPCODE_SENTINEL_ROW; ++row) {
        const std::string name = euDisAsmEntry[row].name;
        if (name.starts_with("SAMP")) {
            // One-way check: a row with another name may carry this bit without failing.
            EXPECT_NE(euDisAsmEntry[row].opcodeWord & EU_ATTR_SAMPLE, 0u) << name;
        }
        if (name.starts_with("SM_WR")) {
            EXPECT_EQ(euDisAsmEntry[row].opcodeWord & 1, 1u) << name;
        }
    }
}

TEST(EuOpcodeTable, LookupWidensItsMaskUntilARowMatches) {
    struct Case {
        uint32_t opcode;
        uint32_t word;
        const char* name;
    };
    // 0x0000 and 0x00ff both give FMAD, but 0x01ff gives FMAD2. Opcodes 0x1900 and 0x1910 share
    // the name B, so only the word tells them apart. An unmatched opcode gives word 0, not the
    // sentinel's 0x7fffffff, though its row is DUMMY.
    const Case cases[] = {
        {0x0000, EU_FMAD, "FMAD"},         {0x0001, EU_FMAD, "FMAD"},
        {0x00ff, EU_FMAD, "FMAD"},         {0x01ff, EU_FMAD2, "FMAD2"},
        {0x02a5, EU_SEL, "SEL"},           {0x0881, EU_IMUL16, "IMUL16"},
        {0x1183, EU_SM_REDU, "SM_REDU"},   {0x18b7, EU_GM_REDUI_IND, "GM_REDUI_IND"},
        {0x0f01, EU_SAMP, "SAMP"},         {0x0f00, EU_SAMP, "SAMP"},
        {0x0417, EU_IMUL32, "IMUL32"},     {0x1900, EU_B, "B"},
        {0x1910, EU_B_REG, "B"},           {0x1f08, EU_JUMP, "JUMP"},
        {0xfffe, EU_IADD_INDEX, "IADD_INDEX"},
        {0x1e00, 0, "DUMMY"},              {0xffff, 0, "DUMMY"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetEUOpcode_exc(c.opcode), c.word) << std::hex << c.opcode;
        EXPECT_STREQ(rowName(c.opcode), c.name) << std::hex << c.opcode;
    }
    // The second IMUL16 row is never the result of a lookup.
    EXPECT_EQ(scmGetEUOpcodeRow_exc(0x0881), 4u);
}

}  // namespace
