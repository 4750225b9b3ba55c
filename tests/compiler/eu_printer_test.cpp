/*
 * Checks the printer that turns a 64-bit instruction word into one line of text. The words are put
 * together from bit fields here, so the expected text rests on the layout alone. Fixed columns,
 * branch targets and the counters a record gathers over several calls are checked first, then
 * random words against the buffer size. One helper does the printing, except where a deliberately
 * small buffer is passed.
 */
#include "compiler/driver/eu_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/support/eu_line_parser.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::euLineMatchesWord;
using kqgtest::EuLineText;
using kqgtest::parseEuLine;

using kqgtest::kPs30;
using kqgtest::kVs30;

std::string line(uint64_t word, uint32_t version = kVs30, uint32_t address = 0,
                 SCM_SHADER_INFO_EXC* pInfo = nullptr) {
    char text[SCM_EU_TEXT_MAX];
    // The length returned is that of the whole line even when the text is cut, so a value below
    // the buffer size shows that nothing was lost.
    const uint32_t length = scmPrintEUinst_exc(pInfo, word, text, sizeof text, address, version);
    EXPECT_LT(length, sizeof text);
    return std::string(text);
}

// A word of the opcode (class and low byte) with the other fields given, written bit by bit
// from the layout.
uint64_t word(uint32_t opcode, uint64_t fields = 0) {
    // For 0x0806 this puts 0x06 at bit 32 and class 8 at bit 50. The parts are OR-ed, so fields
    // must leave the opcode bits clear.
    return fields | static_cast<uint64_t>(opcode & 0xFF) << 32 | static_cast<uint64_t>(opcode >> 8) << 50;
}
uint64_t at(uint64_t value, unsigned bit) { return value << bit; }
// Source 0, source 1 and the destination absent (register 0xF0 in file 2).
constexpr uint64_t kAbsentOperands = 0xF0ull | 2ull << 8 | 0xF0ull << 12 | 2ull << 20 | 0xF0ull << 40 | 2ull << 48;

TEST(EuPrinterTest, LinesOfTheEdgeCases) {
    // In the FMAD row the low opcode byte holds source 2, so 0x2A prints as R42. A repeat field of
    // 1 prints as .2 and a scale field of 2 as _x4. Bit 29 adds _svcc to FADD but not to FCMP,
    // which the trailing space in "FCMP_LT " pins down.
    const struct {
        const char* name;
        uint64_t word;
        uint32_t version;
        std::vector<std::pair<size_t, std::string>> textAt;  // column, text
    } cases[] = {
        {"unknown opcode", word(0x1e00, kAbsentOperands), kVs30, {{13, "Error"}}},
        {"end of the program", 0x03fef00800000000ull, kVs30, {{3, "(P7)"}, {13, "JUMP"}, {38, "0x00000000"}}},
        {"negated predicate", word(0x0800, kAbsentOperands | at(3, 55) | at(1, 59)), kVs30, {{3, "(!P3)"}}},
        {"pixel-shader sample mask", word(0x0f00, kAbsentOperands | at(0xF, 12)), kPs30, {{13, "SAMP.rgba"}}},
        {"vertex-shader sample mask", word(0x0f00, kAbsentOperands | at(0xF, 12)), kVs30, {{13, "SAMP.xyzw"}}},
        {"FMAD with source 2 in the sub-opcode byte", word(0x0000, at(5, 40) | at(1, 0) | at(2, 12)) | at(0x2A, 32),
         kVs30, {{13, "FMAD"}, {38, "R5,"}, {52, "R1,"}, {66, "R2,"}, {80, "R42"}}},
        {"ALU with modifiers, saturate, scale and repeat",
         word(0x0800, at(5, 40) | at(3, 0) | at(1, 10) | at(4, 12) | at(2, 22) | at(1, 31) | at(2, 24) | at(1, 60)),
         kVs30, {{13, "FADD.2_sat"}, {38, "R5_x4,"}, {52, "-R3,"}, {66, "|R4|"}}},
        {"compare mode", word(0x0806, at(4, 25) | at(1, 29)), kVs30, {{13, "FCMP_LT "}}},
        {"set condition codes", word(0x0800, at(1, 29)), kVs30, {{13, "FADD_svcc "}}},
        {"branch with delay slots", word(0x1900, at(0x3FFFF & static_cast<uint64_t>(-3), 12) | at(2, 40)),
         kVs30, {{13, "B"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = line(c.word, c.version, 10);
        for (const auto& [column, expected] : c.textAt) {
            // substr throws if the column lies past the end, so a short line must stop the test
            // here.
            ASSERT_GE(text.size(), column + expected.size()) << text;
            EXPECT_EQ(text.substr(column, expected.size()), expected) << text;
        }
        EXPECT_TRUE(euLineMatchesWord(text, c.word));
    }
    EXPECT_EQ(line(word(0x1e00, kAbsentOperands)).find_last_not_of(' '), 17u) << "nothing after Error";
    EXPECT_EQ(line(word(0x0800, kAbsentOperands)).substr(3, 10), std::string(10, ' ')) << "predicate 0 prints none";
}

TEST(EuPrinterTest, BranchTargetsUseTheWholeEighteenBitDisplacement) {
    // 40000 and -40000 do not fit a signed 16-bit field, and 131071 is the largest 18-bit one.
    const struct {
        int32_t displacement;
        uint32_t address;
        const char* target;
    } cases[] = {{-3, 10, "Loc=7"}, {40000, 5, "Loc=40005"}, {-40000, 50000, "Loc=10000"}, {131071, 0, "Loc=131071"}};
    for (const auto& c : cases) {
        // -3 becomes 0x3FFFD. Without the mask its sign bits would run from bit 12 up to bit 43,
        // across the opcode byte.
        const uint64_t w = word(0x1900, at(static_cast<uint32_t>(c.displacement) & 0x3FFFF, 12) | at(3, 40));
        const std::string text = line(w, kVs30, c.address);
        EXPECT_NE(text.find(std::string(c.target) + " DelaySlot=3"), std::string::npos) << text;
    }
}

TEST(EuPrinterTest, StatisticsCountAluSlotsAndInstructions) {
    // The three calls add to one record. The 3 slots come from the first word, whose repeat field
    // of 2 means three runs, so the paired word adds none.
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    line(word(0x0800, at(2, 60)), kVs30, 0, pInfo.get());             // 3 slots, 1 instruction
    line(word(0x0800, at(1, 62) | at(1, 63)), kVs30, 0, pInfo.get());  // paired, bundled
    line(word(0x0f00), kVs30, 0, pInfo.get());                         // no ALU slot
    EXPECT_EQ(pInfo->printerAluSlots, 3u);
    EXPECT_EQ(pInfo->printerInstCount, 2u);
}

// Any word prints inside the buffer, cut or whole: random words, and every opcode row with
// random fields around it.
TEST(EuPrinterTest, AnyWordPrintsWithinTheBuffer) {
    std::mt19937_64 random(51);
    std::vector<uint64_t> words;
    for (int i = 0; i < 2000; ++i) {
        words.push_back(random());
    }
    for (uint32_t row = 0; row < EU_OPCODE_ROWS; ++row) {
        for (int i = 0; i < 8; ++i) {
            // Random bits left in the opcode fields would be OR-ed into the row's opcode and
            // select another one.
            const uint64_t fields = random() & ~(0xFFull << 32 | 0x1Full << 50);
            words.push_back(word(euDisAsmEntry[row].opcodeWord & 0x1FFF, fields));
        }
    }
    for (const uint64_t w : words) {
        for (const uint32_t version : {kPs30, kVs30, 0xFFFF0500u}) {
            char small[24];
            const uint32_t length = scmPrintEUinst_exc(nullptr, w, small, sizeof small, 7, version);
            // A buffer of 24 holds 23 characters and the terminator, while the length still counts
            // the uncut line.
            EXPECT_EQ(std::string(small).size(), std::min<size_t>(length, sizeof small - 1));
            const std::string text = line(w, version, 7);
            ASSERT_TRUE(euLineMatchesWord(text, w));
        }
    }
}

}  // namespace
