// The test-side EU evaluator on hand-encoded words: one row per modelled operation with its
// operands, predicate and repeat count and the lanes expected, the branches and calls with
// their return addresses, and words it does not model.
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/eu_word_builder.h"
#include "compiler/support/texel_function.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using kqgtest::EuCodeWord;
using kqgtest::EuEvaluator;
using kqgtest::EuOutputKind;
using kqgtest::EuRunEnd;

// Registers hold raw 32-bit words, so float operands and results go through their bit pattern,
// such as 1.5f as 0x3FC00000. Comparing bits tells -0 from +0 and lets a NaN equal itself, which a
// float comparison would not.
uint32_t fl(float f) { return std::bit_cast<uint32_t>(f); }

using kqgtest::Word;

using namespace kqgtest::eu;

// An input fetch of one element: bits 20 and 21 count the further inputs it fetches into
// the registers that follow.
Word inputFetch() { return Word(kIld).set(20, 21, 0); }

// A program: the words at addresses 0, 1, ...; the end JUMP appended.
std::vector<EuCodeWord> program(const std::vector<uint64_t>& words) {
    // A word's address is its index in the list, so a test can count branch targets by position in
    // its word list.
    std::vector<EuCodeWord> code;
    for (uint64_t w : words) {
        // The size is read before the push, so the first word gets address 0 and the next address
        // 1.
        code.push_back({static_cast<uint32_t>(code.size()), w});
    }
    // The JUMP lands at the address just past the caller's words. A branch that leaves a list of
    // seven words therefore targets 7 and finishes the run there.
    code.push_back({static_cast<uint32_t>(code.size()), Word(kJump).imm32(0)});
    return code;
}

// One row of the operation table. A register left out of the before-list counts as never written,
// and reading it is a fault, so a row must list each source its words read. Values are raw bits:
// float operands go through fl(), integers stand as they are.
struct OperationCase {
    // Also becomes part of the test's name through nameOfCase, so it may hold spaces and
    // punctuation.
    const char* name;
    // The words run in order from address 0, so a later word can read what an earlier one wrote.
    // Rows that test flags use this: the first word sets them and a MOV from file 2 copies one
    // into a register that can be compared.
    std::vector<uint64_t> words;
    std::map<uint32_t, uint32_t> registers;   // general registers before
    std::map<uint32_t, bool> predicates;      // predicates before
    // Only the registers listed here are checked. To prove that a register is left alone, a row
    // gives it a value before and the same value here, as the FMAC row does with 77 in R9 and 78
    // in R10.
    std::map<uint32_t, uint32_t> expected;    // general registers after
};

// Registers: R0..R3 sources, R8.. results.
const std::vector<OperationCase> kOperationCases = {
    {"FADD", {Word(kFadd).dst(8).src0(0).src1(1)}, {{0, fl(1.5f)}, {1, fl(2.25f)}}, {}, {{8, fl(3.75f)}}},
    {"FADD negates and takes the absolute value of its sources",
     {Word(kFadd).dst(8).src0(0, 0, 1).src1(1, 0, 2)}, {{0, fl(1.5f)}, {1, fl(-2.0f)}}, {}, {{8, fl(0.5f)}}},
    {"FADD flushes a denormal source", {Word(kFadd).dst(8).src0(0).src1(1)}, {{0, 0x00000001}, {1, fl(0.0f)}}, {},
     {{8, 0}}},
    {"FMUL with a repeat of 3 advances every register",
     {Word(kFmul).dst(8).src0(0).src1(4).repeat(3)},
     {{0, fl(1)}, {1, fl(2)}, {2, fl(3)}, {4, fl(4)}, {5, fl(5)}, {6, fl(6)}}, {},
     {{8, fl(4)}, {9, fl(10)}, {10, fl(18)}}},
    {"FMUL from file 3 keeps its register",
     {Word(kFmul).dst(8).src0(0).src1(4, 3).repeat(2)}, {{0, fl(1)}, {1, fl(2)}, {4, fl(3)}}, {},
     {{8, fl(3)}, {9, fl(6)}}},
    {"FMUL by a predefined constant", {Word(kFmul).dst(8).src0(0).src1(kPredefinedOne, 2)}, {{0, fl(7)}}, {},
     {{8, fl(7)}}},
    {"FMUL scaled by 4 and saturated", {Word(kFmul).dst(8).src0(0).src1(1).scale(2).saturate()},
     {{0, fl(0.25f)}, {1, fl(0.5f)}}, {}, {{8, fl(0.5f)}}},
    {"FMAD rounds the product before the add", {Word(kFmad).dst(8).src0(0).src1(1).src2(2)},
     {{0, fl(1.0f + 0x1p-23f)}, {1, fl(1.0f + 0x1p-23f)}, {2, fl(-1.0f)}}, {}, {{8, fl(0x1p-22f)}}},
    {"FMAC sums three products into channel 0 alone",
     {Word(kFmac).dst(8).src0(0).src1(4).repeat(3)},
     {{0, fl(1)}, {1, fl(2)}, {2, fl(3)}, {4, fl(4)}, {5, fl(-5)}, {6, fl(0.5f)}, {9, 77}, {10, 78}}, {},
     {{8, fl(4 - 10 + 1.5f)}, {9, 77}, {10, 78}}},
    {"FMAC against a file-3 register, negated source, saturated",
     {Word(kFmac).dst(8).src0(0, 0, 1).src1(4, 3).repeat(2).saturate(),
      Word(kFmac).dst(9).src0(0).src1(4, 3).repeat(2).saturate()},
     {{0, fl(0.25f)}, {1, fl(0.125f)}, {4, fl(2)}}, {}, {{8, 0}, {9, fl(0.75f)}}},
    {"FMAC rounds each product before the sum",
     {Word(kFmac).dst(8).src0(0).src1(4).repeat(2)},
     {{0, fl(1.0f + 0x1p-12f)}, {1, fl(-1.0f)}, {4, fl(1.0f + 0x1p-12f)}, {5, fl(1.0f)}}, {}, {{8, fl(0x1p-11f)}}},
    {"SEL picks source 0 for a condition other than 0", {Word(kSel).dst(8).src0(0).src1(1).src2(2)},
     {{0, fl(1)}, {1, fl(2)}, {2, 0xFFFFFFFF}}, {}, {{8, fl(1)}}},
    {"SEL picks source 1 for 0", {Word(kSel).dst(8).src0(0).src1(1).src2(2)}, {{0, fl(1)}, {1, fl(2)}, {2, 0}}, {},
     {{8, fl(2)}}},
    {"MAX takes source 1 with a NaN", {Word(kMax).dst(8).src0(0).src1(1)}, {{0, 0x7FC00000}, {1, fl(2)}}, {},
     {{8, fl(2)}}},
    {"MIN", {Word(kMin).dst(8).src0(0).src1(1)}, {{0, fl(-3)}, {1, fl(2)}}, {}, {{8, fl(-3)}}},
    {"FCMP greater-equal into a register", {Word(kFcmp).dst(8).src0(0).src1(1).compare(3)},
     {{0, fl(2)}, {1, fl(2)}}, {}, {{8, 0xFFFFFFFF}}},
    {"FCMP with a NaN: only not-equal holds",
     {Word(kFcmp).dst(8).src0(0).src1(1).compare(2), Word(kFcmp).dst(9).src0(0).src1(1).compare(5)},
     {{0, 0x7FC00000}, {1, fl(2)}}, {}, {{8, 0}, {9, 0xFFFFFFFF}}},
    {"FCMP into a predicate gates the next word",
     {Word(kFcmp).dst(3, 2).src0(0).src1(1).compare(4), Word(kFmov).dst(8).src0(0).pred(3),
      Word(kFmov).dst(9).src0(0).pred(3, true)},
     {{0, fl(1)}, {1, fl(2)}, {8, 5}, {9, 6}}, {}, {{8, fl(1)}, {9, 6}}},
    {"ICMP signed and unsigned",
     {Word(kIcmp).dst(8).src0(0).src1(1).compare(4).sign(), Word(kIcmp).dst(9).src0(0).src1(1).compare(4)},
     {{0, 0xFFFFFFFF}, {1, 1}}, {}, {{8, 0xFFFFFFFF}, {9, 0}}},
    {"ICMPI against its 13-bit immediate", {Word(kIcmpi).dst(8).src0(0).imm16(0x1000).compare(2)},
     {{0, 0x1000}}, {}, {{8, 0xFFFFFFFF}}},
    {"IADD sets the carry flag", {Word(kIadd).dst(8).src0(0).src1(1).setFlags(), Word(kMov).dst(9).src0(15, 2)},
     {{0, 0xFFFFFFFF}, {1, 2}}, {}, {{8, 1}, {9, 0xFFFFFFFF}}},
    {"IADD negates source 0 as an integer", {Word(kIadd).dst(8).src0(0, 0, 1).src1(1)}, {{0, 10}, {1, 3}}, {},
     {{8, 0xFFFFFFF9}}},
    {"IADDI shifts source 0 by its six-bit field",
     {Word(kIaddi).dst(8).src0(0).set(12, 21, 5).set(22, 27, 2), Word(kIaddi).dst(9).src0(0).set(12, 21, 1).set(22, 27, 0x3F)},
     {{0, 0xFFFFFFF8}}, {}, {{8, 0xFFFFFFE5}, {9, 0xFFFFFFFD}}},
    {"ISUB sets the borrow", {Word(kIsub).dst(8).src0(0).src1(1).setFlags(), Word(kMov).dst(9).src0(15, 2)},
     {{0, 1}, {1, 2}}, {}, {{8, 0xFFFFFFFF}, {9, 0xFFFFFFFF}}},
    {"ISUBI", {Word(kIsubi).dst(8).src0(0).set(12, 21, 3)}, {{0, 10}}, {}, {{8, 7}}},
    {"IMAX and IMIN, signed and unsigned",
     {Word(kImax).dst(8).src0(0).src1(1).sign(), Word(kImax).dst(9).src0(0).src1(1),
      Word(kImin).dst(10).src0(0).src1(1).sign()},
     {{0, 0xFFFFFFFF}, {1, 1}}, {}, {{8, 1}, {9, 0xFFFFFFFF}, {10, 0xFFFFFFFF}}},
    {"ICLAMP signed clamps to 0 and source 1", {Word(kIclamp).dst(8).src0(0).src1(1).sign()},
     {{0, 0xFFFFFFF0}, {1, 9}}, {}, {{8, 0}}},
    {"SHL and SHR take counts modulo 32",
     {Word(kShl).dst(8).src0(0).src1(1), Word(kShr).dst(9).src0(2).src1(1).sign(), Word(kShr).dst(10).src0(2).src1(1)},
     {{0, 3}, {1, 33}, {2, 0x80000000}}, {}, {{8, 6}, {9, 0xC0000000}, {10, 0x40000000}}},
    {"SHLI", {Word(kShli).dst(8).src0(0).imm16(4)}, {{0, 3}}, {}, {{8, 48}}},
    {"NOR AND OR XOR",
     {Word(kNor).dst(8).src0(0).src1(1), Word(kAnd).dst(9).src0(0).src1(1), Word(kOr).dst(10).src0(0).src1(1),
      Word(kXor).dst(11).src0(0).src1(1)},
     {{0, 0x0000FFF0}, {1, 0x00FF00FF}}, {}, {{8, 0xFF000000}, {9, 0x000000F0}, {10, 0x00FFFFFF}, {11, 0x00FFFF0F}}},
    {"ANDI", {Word(kAndi).dst(8).src0(0).set(12, 21, 0x3F)}, {{0, 0x1234}}, {}, {{8, 0x34}}},
    {"IMUL32 writes the high word into its second destination",
     {Word(kImul32).dst(8).src0(0).src1(1).src2(9).sign()}, {{0, 0xFFFFFFFE}, {1, 3}}, {},
     {{8, 0xFFFFFFFA}, {9, 0xFFFFFFFF}}},
    {"FRC", {Word(kFrc).dst(8).src0(0)}, {{0, fl(-1.25f)}}, {}, {{8, fl(0.75f)}}},
    {"ROUND in its four modes",
     {Word(kRound).dst(8).src0(0).imm16(0x2F0), Word(kRound).dst(9).src0(0).imm16(1 << 14 | 0x2F0),
      Word(kRound).dst(10).src0(0).imm16(2 << 14 | 0x2F0), Word(kRound).dst(11).src0(0).imm16(3 << 14 | 0x2F0)},
     {{0, fl(-2.5f)}}, {}, {{8, fl(-2)}, {9, fl(-2)}, {10, fl(-2)}, {11, fl(-3)}}},
    {"FMOV into the registers a register names, the repeat stepping from there",
     {Word(kFmov).dst(0, 1).src0(1).repeat(2)}, {{0, 9}, {1, 5}, {2, 6}}, {}, {{9, 5}, {10, 6}, {0, 9}}},
    {"the copy word 0x0915 moves source 0's register into the destination's",
     {Word::of(0x0027001500000200ull).dst(8, 3).src0(2, 2)}, {{2, 77}, {8, 1}}, {}, {{8, 77}, {2, 77}}},
    {"FADD and IADD set N and Z from their result: a float denormal is a zero, -0 not negative",
     {Word(kFadd).dst(8).src0(0).src1(1).setFlags(), Word(kMov).dst(9).src0(12, 2), Word(kMov).dst(10).src0(13, 2),
      Word(kFadd).dst(11).src0(2).src1(3).setFlags(), Word(kMov).dst(12).src0(12, 2), Word(kMov).dst(13).src0(13, 2),
      Word(kIadd).dst(14).src0(0).src1(1).setFlags(), Word(kMov).dst(15).src0(12, 2), Word(kMov).dst(16).src0(13, 2)},
     {{0, fl(1.5f)}, {1, fl(-2.0f)}, {2, 0x80000001}, {3, 0x80000000}}, {},
     {{8, fl(-0.5f)}, {9, 0xFFFFFFFF}, {10, 0}, {12, 0}, {13, 0xFFFFFFFF}, {15, 0xFFFFFFFF}, {16, 0}}},
    {"a predicate source with the negate bit reads as its complement",
     {Word(kFadd).dst(8).src0(0).src1(1).setFlags(), Word(kMov).dst(9).src0(12, 2, 1),
      Word(kAnd).dst(10).src0(13, 2, 1).src1(2)},
     {{0, fl(1.5f)}, {1, fl(-2.0f)}, {2, 0x1234}}, {}, {{9, 0}, {10, 0x1234}}},
    {"FMAC sets N and Z from its sum",
     {Word(kFmac).dst(8).src0(0).src1(4).repeat(2).setFlags(), Word(kMov).dst(9).src0(12, 2),
      Word(kMov).dst(10).src0(13, 2)},
     {{0, fl(1)}, {1, fl(2)}, {4, fl(2)}, {5, fl(-1)}}, {}, {{8, 0}, {9, 0}, {10, 0xFFFFFFFF}}},
    {"FMOV keeps a denormal and sets the NaN flag",
     {Word(kFmov).dst(8).src0(0), Word(kFmov).dst(9).src0(1).setFlags(), Word(kMov).dst(10).src0(16, 2)},
     {{0, 0x00000001}, {1, 0x7FC00000}}, {}, {{8, 1}, {9, 0x7FC00000}, {10, 0xFFFFFFFF}}},
    {"MOV under a negated predicate does not run", {Word(kMov).dst(8).src0(0).pred(2, true)}, {{0, 1}, {8, 9}},
     {{2, true}}, {{8, 9}}},
    {"FLTFX float to integer, signed and unsigned",
     {Word(kFltfx).dst(8).src0(0).imm16(0x47C0).sign(), Word(kFltfx).dst(9).src0(0).imm16(0x47C0).saturate()},
     {{0, fl(-3.75f)}}, {}, {{8, 0xFFFFFFFD}, {9, 0}}},
    {"FLTFX into the address register rounds down",
     {Word(kFltfx).dst(8).src0(0).imm16(0xC7C0).sign(), Word(kFltfx).dst(9).src0(1).imm16(0xC7C0).sign(),
      Word(kFltfx).dst(10).src0(2).imm16(0xC7C0).sign()},
     {{0, fl(-3.25f)}, {1, fl(2.75f)}, {2, fl(-0.0f)}}, {}, {{8, 0xFFFFFFFC}, {9, 2}, {10, 0}}},
    {"FXTFL integer to float, signed and unsigned",
     {Word(kFxtfl).dst(8).src0(0).imm16(0x7C0).sign(), Word(kFxtfl).dst(9).src0(0).imm16(0x7C0)},
     {{0, 0xFFFFFFFF}}, {}, {{8, fl(-1)}, {9, fl(4294967296.0f)}}},
    {"FXTFL of the domain point's word: a fixed-point number of 16 fraction bits",
     {Word(kFxtfl).dst(8).src0(0).imm16(0x450), Word(kFxtfl).dst(9).src0(1).imm16(0x450)},
     {{0, 0x10000}, {1, 0x3000}}, {}, {{8, fl(1)}, {9, fl(0.1875f)}}},
    {"RCP RSQ LOG EXP",
     {Word(kRcp).dst(8).src0(0), Word(kRsq).dst(9).src0(1), Word(kLog).dst(10).src0(1), Word(kExp).dst(11).src0(0)},
     {{0, fl(4)}, {1, fl(16)}}, {}, {{8, fl(0.25f)}, {9, fl(0.25f)}, {10, fl(4)}, {11, fl(16)}}},
    {"MOVIMM into a register and into a predicate",
     {Word(kMovimm).dst(8).imm32(0x12345678), Word(kMovimm).dst(4, 2).imm32(0xFFFFFFFF),
      Word(kMov).dst(9).src0(0).pred(4)},
     {{0, 77}}, {}, {{8, 0x12345678}, {9, 77}}},
    {"ITMS and ITML through the temporary memory",
     {Word(kItms).dst(0).src0(4).imm16(2).repeat(2), Word(kItml).dst(8).src0(0).imm16(2).repeat(2)},
     {{0, 3}, {4, 11}, {5, 12}}, {}, {{8, 11}, {9, 12}}},
    {"forwarding: IFWD passes a result to the next word",
     {Word(kFadd).dst(kIfwd, 2).src0(0).src1(1), Word(kFmul).dst(8).src0(kIfwd, 2).src1(1)},
     {{0, fl(1)}, {1, fl(2)}}, {}, {{8, fl(6)}}},
    // A word linked to the next word of its combo (bit 62) hands its result on through SFWD
    // (47); a combo followed by another of its group (bit 63 alone at its last word) hands
    // its last general-register result through IFWD and OPB, unless it wrote IFWD itself.
    {"forwarding: a word linked in its combo hands its result through SFWD",
     {Word(kFadd).dst(8).src0(0).src1(1).set(62, 62, 1), Word(kFmul).dst(9).src0(47, 2).src1(1)},
     {{0, fl(1)}, {1, fl(2)}}, {}, {{8, fl(3)}, {9, fl(6)}}},
    {"forwarding: a word linked to the next combo hands its result through IFWD",
     {Word(kFadd).dst(8).src0(0).src1(1).set(63, 63, 1), Word(kFmul).dst(9).src0(kIfwd, 2).src1(1)},
     {{0, fl(1)}, {1, fl(2)}}, {}, {{8, fl(3)}, {9, fl(6)}}},
    {"forwarding: a combo hands its register result through IFWD",
     {Word(kFadd).dst(8).src0(0).src1(1).set(62, 62, 1), Word(kFmul).dst(4, 2).src0(0).src1(1).set(63, 63, 1),
      Word(kFmul).dst(9).src0(kIfwd, 2).src1(1)},
     {{0, fl(1)}, {1, fl(2)}}, {}, {{8, fl(3)}, {9, fl(6)}}},
    {"forwarding: a combo that wrote IFWD itself hands that on",
     {Word(kFadd).dst(8).src0(0).src1(1).set(62, 62, 1), Word(kFmul).dst(kIfwd, 2).src0(0).src1(1).set(63, 63, 1),
      Word(kFmul).dst(9).src0(kIfwd, 2).src1(1)},
     {{0, fl(1)}, {1, fl(2)}}, {}, {{8, fl(3)}, {9, fl(4)}}},
    {"forwarding: a word linked to the next combo hands its result through OPB",
     {Word(kFadd).dst(8).src0(0).src1(1).set(63, 63, 1), Word(kFmul).dst(9).src0(kOpb, 2).src1(1)},
     {{0, fl(1)}, {1, fl(2)}}, {}, {{8, fl(3)}, {9, fl(6)}}},
    // File-2 register 16 is N after a flag-setting word of the same combo (bit 62 links the
    // combo's words), else predicate 16 (not a number); 17 to 20 are Z, infinite, carry, NaN.
    {"condition register N after the combo's flag setter",
     {Word(kFadd).dst(8).src0(0).src1(1).setFlags().set(62, 62, 1), Word(kSel).dst(9).src0(2).src1(3).src2(16, 2)},
     {{0, fl(-1.5f)}, {1, fl(0.5f)}, {2, fl(4)}, {3, fl(8)}}, {{16, false}}, {{9, fl(4)}}},
    {"condition register Z after the combo's flag setter",
     {Word(kFadd).dst(8).src0(0).src1(1).setFlags().set(62, 62, 1), Word(kSel).dst(9).src0(2).src1(3).src2(17, 2)},
     {{0, fl(1.5f)}, {1, fl(-1.5f)}, {2, fl(4)}, {3, fl(8)}}, {}, {{9, fl(4)}}},
    {"condition register NaN after the combo's flag setter",
     {Word(kFmov).dst(8).src0(0).setFlags().set(62, 62, 1), Word(kSel).dst(9).src0(2).src1(3).src2(20, 2)},
     {{0, 0x7FC00000}, {2, fl(4)}, {3, fl(8)}}, {}, {{9, fl(4)}}},
    {"register 16 after a flag setter of an earlier combo is predicate 16",
     {Word(kFadd).dst(8).src0(0).src1(1).setFlags(), Word(kSel).dst(9).src0(2).src1(3).src2(16, 2)},
     {{0, fl(1.5f)}, {1, fl(0.5f)}, {2, fl(4)}, {3, fl(8)}}, {{16, true}}, {{9, fl(4)}}},
    {"register 16 in a combo without a flag setter is predicate 16",
     {Word(kFadd).dst(8).src0(0).src1(1).set(62, 62, 1), Word(kSel).dst(9).src0(2).src1(3).src2(16, 2)},
     {{0, fl(-1.5f)}, {1, fl(0.5f)}, {2, fl(4)}, {3, fl(8)}}, {{16, false}}, {{9, fl(8)}}},
};

// The fixture holds no state, because each row builds its own evaluator; it exists to give the
// test access to its row through GetParam.
class EuEvaluatorTest : public ::testing::TestWithParam<OperationCase> {};

// Runs one row: the words become a program, the starting registers and predicates are set, the run
// must reach its end, and then the listed registers are compared bit for bit.
TEST_P(EuEvaluatorTest, ComputesTheLanes) {
    const OperationCase& row = GetParam();
    EuEvaluator eu(program(row.words));
    // The starting state has to be in place before run(), since the first word may already read
    // it.
    for (const auto& [reg, bits] : row.registers) {
        eu.setRegister(reg, bits);
    }
    for (const auto& [p, on] : row.predicates) {
        eu.setPredicate(p, on);
    }
    const kqgtest::EuRunResult result = eu.run();
    // An assertion instead of an expectation: after a run that stopped early the results may not
    // have been written, and the comparisons below would only bury the reason that detail() gives.
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    for (const auto& [reg, bits] : row.expected) {
        // The message prints both values in hexadecimal, because most lanes are float patterns or
        // masks that say little in decimal.
        EXPECT_EQ(eu.reg(reg), bits) << "R" << reg << std::hex << " = 0x" << eu.reg(reg) << ", expected 0x" << bits;
    }
}

// A case's name as a test name: its letters and digits, the rest '_', and its index.
template <typename Case>
std::string nameOfCase(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest accepts only letters, digits and underscores in a parameterised test's name, and
    // the names must be unique within the suite.
    std::string name;
    for (const char c : std::string(info.param.name)) {
        // isalnum is undefined for a negative value other than EOF, and plain char may be signed,
        // hence the cast to unsigned char.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    // The index keeps two names apart when they differ only in punctuation. The first operation
    // row, "FADD", becomes FADD_0.
    return name + "_" + std::to_string(info.index);
}

// The template argument is spelled out to choose the generator for this row type. The first row
// then runs as Operations/EuEvaluatorTest.ComputesTheLanes/FADD_0, a name that can be used in a
// test filter.
INSTANTIATE_TEST_SUITE_P(Operations, EuEvaluatorTest, ::testing::ValuesIn(kOperationCases),
                         nameOfCase<OperationCase>);

// A condition register other than 16 read where no earlier word of the combo set the flags
// holds nothing the program put there.
TEST(EuEvaluatorConditionRegisters, ReadWithoutTheCombosFlagSetterIsAFault) {
    // Register 16 is left out because it has a meaning without a flag setter: it then reads
    // predicate 16, as two rows of the operation table show.
    for (const uint32_t reg : {17u, 18u, 19u, 20u}) {
        // The FADD does set the flags, but without bit 62 it is not linked to the MOV. The MOV
        // therefore stands in a combo of its own, where nothing has set them.
        EuEvaluator eu(program({Word(kFadd).dst(8).src0(0).src1(1).setFlags(), Word(kMov).dst(9).src0(reg, 2)}));
        eu.setRegister(0, fl(1));
        eu.setRegister(1, fl(2));
        // An expectation lets the loop go on, so one run reports each register that fails.
        EXPECT_EQ(eu.run().end, EuRunEnd::Fault) << "register " << reg;
    }
}

TEST(EuEvaluatorClamp, ClampsBetweenZeroAndSourceOne) {
    EuEvaluator eu(program({Word(kClamp).dst(8).src0(0).src1(4).repeat(3)}));
    // One input below the range, one above it and one inside it, so each of the three repetitions
    // takes a different outcome: -1 gives 0, 7 gives 5 and 0.5 stays 0.5.
    const uint32_t in[3] = {fl(-1), fl(7), fl(0.5f)};
    for (uint32_t i = 0; i < 3; ++i) {
        eu.setRegister(i, in[i]);
        // The upper bound is written to R4, R5 and R6 so that source 1 finds 5 in each repetition;
        // a register left unset would be a fault.
        eu.setRegister(4 + i, fl(5));
    }
    ASSERT_EQ(eu.run().end, EuRunEnd::Finished);
    // The integer 0 is the pattern of +0, so a result of -0 (0x80000000) would fail here.
    EXPECT_EQ(eu.reg(8), 0u);
    EXPECT_EQ(eu.reg(9), fl(5));
    EXPECT_EQ(eu.reg(10), fl(0.5f));
}

// Loads: CLD by its address word (group, register, channel), CLD_IO by index and offset,
// CLD_ICO so in the buffer a register holds, ILD and INTP by input register and channel;
// CLD also leaves its value in CC.
// A constant load of one channel leaves it in CC for every repetition of its reader; a
// load of several channels, one per repetition.
TEST(EuEvaluatorLoads, OneLoadedChannelServesEveryRepetitionThroughCc) {
    // The same reader runs after a load of one channel and after a load of two; only its second
    // repetition can tell them apart.
    for (const uint32_t channels : {1u, 2u}) {
        // The load's immediate packs the channel from bit 20, the group from bit 12 and the
        // register in the low bits. Group 2, register 3 is the flat register 2 * 16 + 3 = 35,
        // hence c35, and channel 2 is z.
        EuEvaluator eu(program({
            Word(kCld).dst(kCc, 2).imm32(2u << 20 | 2u << 12 | 3).repeat(channels),  // c35.z (and .w)
            Word(kFmul).dst(10).src0(kCc, 2).src1(0).repeat(2),
        }));
        // The constant index is 16384 per buffer, 4 per register and 1 per channel, so buffer 2,
        // register 3, z is 32768 + 12 + 2 = 32782.
        eu.setConstant(16384 * 2 + 4 * 3 + 2, fl(3));
        eu.setConstant(16384 * 2 + 4 * 3 + 3, fl(5));
        eu.setRegister(0, fl(2));
        eu.setRegister(1, fl(4));
        ASSERT_EQ(eu.run().end, EuRunEnd::Finished) << channels;
        EXPECT_EQ(eu.reg(10), fl(6)) << channels;
        // The second repetition multiplies R1 = 4 by what CC gives it. After a one-channel load
        // that is c35.z again, 4 * 3 = 12; after a two-channel load it is c35.w, 4 * 5 = 20.
        EXPECT_EQ(eu.reg(11), fl(channels == 1 ? 12 : 20)) << channels;
    }
}

TEST(EuEvaluatorLoads, ReadConstantsAndInputsWhereTheWordsName) {
    // Each word loads into registers of its own, R8 to R19, so a single run checks all the forms
    // and none overwrites another's result. The nine bits from bit 23 are a signed offset: 0x1FF
    // is -1 and 0x1FE is -2.
    EuEvaluator eu(program({
        Word(kCld).dst(8).imm32(2u << 20 | 2u << 12 | 3).repeat(2),  // c35.z, c35.w
        Word(kFmov).dst(10).src0(kCc, 2),
        Word(kCldIo).dst(11).src0(0).set(12, 19, 1).set(20, 21, 1).set(23, 31, 0x1FF),  // cb1[r0 - 1].y
        inputFetch().dst(12).src0(2).repeat(2),
        Word(kCldIo).dst(15).src0(0).set(12, 21, 255).set(23, 31, 30),  // D3D9 c[r0 + 30].x: c35.x
        Word(kIntpLinear).dst(14).src0(3).set(22, 23, 2),
        Word(kCldIco).dst(16).src0(1).set(12, 19, 2).set(20, 21, 3).set(23, 31, 0x1FE),  // cb[r2][r1 - 2].w
        Word(kCldIco).dst(17).src0(1).set(12, 19, 2).set(20, 21, 1).set(23, 31, 1).repeat(3),  // cb[r2][r1 + 1].yzw
    }));
    eu.setConstant(16384 * 2 + 4 * 3 + 2, fl(1));
    eu.setConstant(16384 * 2 + 4 * 3 + 3, fl(2));
    // cb1[r0 - 1].y with R0 = 5 is register 4 of buffer 1, channel 1: 16384 + 16 + 1 = 16401.
    eu.setConstant(16384 * 1 + 4 * 4 + 1, fl(3));
    // With 255 in the buffer field the index runs over the flat D3D9 registers: 5 + 30 = 35, which
    // splits into 35 / 16 = 2 for the group and the remainder 3 for the register. This is the x
    // beside the z and w that the first load reads.
    eu.setConstant(16384 * 2 + 4 * 3, fl(7));
    // R0, R1 and R2 hold indices, so they are plain integers and not float patterns.
    eu.setRegister(0, 5);
    eu.setRegister(1, 7);
    // The register names the constant buffer itself: with 15 in R2, both CLD_ICO words read buffer
    // 15.
    eu.setRegister(2, 15);
    // cb[r2][r1 - 2].w with R1 = 7 is register 5, channel 3 of buffer 15.
    eu.setConstant(16384 * 15 + 4 * 5 + 3, fl(8));
    // The three channels y, z and w of register 7 + 1 = 8 get 9, 10 and 11, which the repeat of 3
    // must bring into R17, R18 and R19 in that order.
    for (uint32_t c = 1; c < 4; ++c) {
        eu.setConstant(16384 * 15 + 4 * 8 + c, fl(static_cast<float>(8 + c)));
    }
    // Inputs are numbered 4 per input register plus the channel: input 2.x and 2.y are 8 and 9,
    // and input 3.z, which the INTP word picks with channel 2, is 14.
    eu.setInput(8, fl(4));
    eu.setInput(9, fl(5));
    eu.setInput(14, fl(6));
    ASSERT_EQ(eu.run().end, EuRunEnd::Finished);
    EXPECT_EQ(eu.reg(8), fl(1));
    EXPECT_EQ(eu.reg(9), fl(2));
    // The FMOV reads CC after a load of two channels. Its single repetition gets the first of
    // them, c35.z = 1, and not the last one loaded.
    EXPECT_EQ(eu.reg(10), fl(1));
    EXPECT_EQ(eu.reg(11), fl(3));
    EXPECT_EQ(eu.reg(12), fl(4));
    EXPECT_EQ(eu.reg(13), fl(5));
    EXPECT_EQ(eu.reg(14), fl(6));
    EXPECT_EQ(eu.reg(15), fl(7));
    EXPECT_EQ(eu.reg(16), fl(8));
    EXPECT_EQ(eu.reg(17), fl(9));
    EXPECT_EQ(eu.reg(18), fl(10));
    EXPECT_EQ(eu.reg(19), fl(11));
}

// A geometry or domain shader's loads: ILD of the vertex its bits 12-19 name, ILD_IV of
// the vertex the register there holds, each reading that vertex's input array in the
// group of bits 22-23 (a domain shader's patch constants are group 1).
TEST(EuEvaluatorLoads, ReadTheInputsOfTheVertexTheWordOrARegisterNames) {
    // The first and third words carry the vertex number in the word itself, while the second finds
    // it in a register. Input 1.x is index 4 * 1 + 0 = 4 of its vertex.
    EuEvaluator eu(program({
        inputFetch().dst(8).src0(1).set(12, 19, 2).repeat(2),     // vertex 2, input 1.xy
        Word(kIldIv).dst(10).src0(0).src1(5).repeat(4),         // vertex R5 = 1, input 0
        inputFetch().dst(14).src0(1).set(12, 19, 0).set(22, 23, 1),  // group 1's vertex 0, input 1.x
    }));
    eu.setRegister(5, 1);
    for (uint32_t v = 0; v < 3; ++v) {
        for (uint32_t index = 0; index < 8; ++index) {
            // Each value spells out its own place: 205 is index 5 of vertex 2. A read from the
            // wrong vertex or channel therefore shows in the failure message where it went.
            eu.setVertexInput(v, index, 100 * v + index);
        }
    }
    // The same vertex and index hold 4 in group 0, so the 1000 expected in R14 proves that the
    // word's group field was followed.
    eu.setVertexInput(0, 4, 1000, 1);
    const kqgtest::EuRunResult result = eu.run();
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    const std::map<uint32_t, uint32_t> expected = {{8, 204},  {9, 205},  {10, 100}, {11, 101},
                                                   {12, 102}, {13, 103}, {14, 1000}};
    for (const auto& [reg, bits] : expected) {
        EXPECT_EQ(eu.reg(reg), bits) << "R" << reg;
    }
}

// A counted loop on loop counter 0 (file 2 register 0x78): the head's compare (bit 24)
// loads index counter 0 (0x70) from it and leaves at the limit, the vertex load reads the
// vertex the index counter holds, the back compare (bit 23) steps the counter by the step
// of bits 2-7 and the back branch goes on the always-true predicate: 0 to 16 by 1 sums
// sixteen vertices, 1 to 9 by 3 three.
TEST(EuEvaluatorLoops, TheLoopCounterCountsAndIndexesTheVertexLoads) {
    struct Case {
        // trips is the number of passes expected through the body. The sum for a row is worked out
        // from it, and not from the loop's own compare.
        uint32_t start, limit, step, trips;
    };
    // The last row starts at its limit: the head compare already holds, the body never runs and
    // the sum stays 0. The middle row steps past its limit without meeting it: 1, 4, 7, then 10.
    for (const Case& c : {Case{0, 16, 1, 16}, Case{1, 9, 3, 3}, Case{5, 5, 1, 0}}) {
        // A branch target is the branch's own address plus its displacement: 2 + 5 = 7 is the
        // appended end, 6 - 5 = 1 is the head. The back branch does not use the predicate its
        // compare writes, so it is the head's greater-or-equal test that ends the loop.
        EuEvaluator eu(program({
            /*0*/ Word(kMovimm).dst(0x78, 2).imm32(c.start),
            /*1*/ Word(kLpcmpi).dst(1, 2).src0(0, 2).imm16(c.limit).compare(3).set(24, 24, 1),
            /*2*/ Word(kB).src0(1, 2).displacement(5),  // leaves to 7
            /*3*/ Word(kIldIvl).dst(8).src0(0).set(12, 19, 0x70),
            /*4*/ Word(kIadd).dst(9).src0(9).src1(8),
            /*5*/ Word(kLpcmp).dst(1, 2).src0(0, 2).src1(10).compare(4).set(2, 7, c.step).set(23, 23, 1),
            /*6*/ Word(kB).src0(0, 2).displacement(-5),  // to 1
        }));
        // The body adds to R9 from its first pass, so the register needs a starting value.
        eu.setRegister(9, 0);
        // The head compares with an immediate and the back compare with a register, so the limit
        // is needed in both places.
        eu.setRegister(10, c.limit);
        for (uint32_t v = 0; v < 16; ++v) {
            // One bit per vertex makes the sum name the vertices read: 1 to 9 by 3 reads vertices
            // 1, 4 and 7 and gives 2 + 16 + 128 = 146. A vertex read twice would carry into the
            // next bit.
            eu.setVertexInput(v, 0, 1u << v);
        }
        const kqgtest::EuRunResult result = eu.run();
        ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
        uint32_t sum = 0;
        // The visited vertices are start, start + step and so on, one for each expected trip.
        for (uint32_t t = 0; t < c.trips; ++t) {
            sum += 1u << (c.start + t * c.step);
        }
        EXPECT_EQ(eu.reg(9), sum) << c.start << " to " << c.limit << " by " << c.step;
    }
}

// The loop-counter compares' rows: counter 0 at 5 against 8, the loop fields, the
// predicate written.
TEST(EuEvaluatorLoops, TheCompareFieldsStepAndLoadTheCounters) {
    // counter is the loop counter's value after the word has run, and holds is the predicate that
    // the compare writes.
    struct Row {
        const char* what;
        uint64_t word;
        uint32_t counter;
        bool holds;
    };
    // The stepping rows show that the compare sees the stepped counter: 5 + 3 = 8 is not below 8,
    // although 5 was, and 5 + 2 = 7 still is. The head row leaves the counter at 5.
    const Row rows[] = {
        {"LPCMPI GE, head", Word(kLpcmpi).dst(1, 2).src0(0, 2).imm16(8).compare(3).set(24, 24, 1), 5, false},
        {"LPCMPI LT stepping by 3", Word(kLpcmpi).dst(1, 2).src0(0, 2).imm16(8).compare(4).set(2, 7, 3).set(23, 23, 1),
         8, false},
        {"LPCMP LT stepping by 2", Word(kLpcmp).dst(1, 2).src0(0, 2).src1(10).compare(4).set(2, 7, 2).set(23, 23, 1),
         7, true},
        {"LPCMP GE on counter 1, no field", Word(kLpcmp).dst(1, 2).src0(1, 2).src1(10).compare(3), 5, false},
    };
    for (const Row& row : rows) {
        // Both loop counters are loaded with 5 before the word under test, and the MOVs bring the
        // counters out into general registers. The read of index counter 0 comes last because it
        // can fault, and the earlier MOVs have by then delivered their values.
        EuEvaluator eu(program({Word(kMovimm).dst(0x78, 2).imm32(5), Word(kMovimm).dst(0x79, 2).imm32(5),
                                row.word, Word(kMov).dst(8).src0(0x78, 2), Word(kMov).dst(9).src0(0x79, 2),
                                Word(kMov).dst(11).src0(0x70, 2)}));
        // The limit 8 for the rows that compare with a register; the others have it in the word.
        eu.setRegister(10, 8);
        const kqgtest::EuRunResult result = eu.run();
        const bool head = row.word >> 24 & 1;
        // Only the row with the head bit loads index counter 0. In the others the last MOV reads a
        // counter that nothing wrote, and that fault is the proof that the word left it alone.
        ASSERT_EQ(result.end, head ? EuRunEnd::Finished : EuRunEnd::Fault) << row.what << ": " << result.detail();
        EXPECT_EQ(eu.predicate(1), row.holds) << row.what;
        EXPECT_EQ(eu.reg(8), row.counter) << row.what;
        // After the fault R11 was never written, and reg() gives 0 for it.
        EXPECT_EQ(eu.reg(11), head ? 5u : 0u) << row.what;
    }
}

// Each vertex a geometry shader emits ends at the emit with bit 17; the emits before it
// belong to it, and a CUT after the vertices changes nothing.
TEST(EuEvaluatorEmits, TheEndBitClosesEachEmittedVertex) {
    // Each emit sends one register to the x channel of its slot, and end puts the closing bit on
    // it.
    const auto slotEmit = [](uint32_t reg, uint32_t slot, bool end) {
        return Word(kEmit).src0(reg).set(12, 15, 0x1).set(22, 26, slot).set(17, 17, end ? 1 : 0);
    };
    // The first two emits form one vertex and the third a vertex of its own. The first carries no
    // end bit, so its value has to wait for the second.
    EuEvaluator eu(program({slotEmit(0, 0, false), slotEmit(1, 2, true), slotEmit(2, 2, true),
                            Word(kCut).pred(7)}));
    for (uint32_t r = 0; r < 3; ++r) {
        eu.setRegister(r, 10 + r);
    }
    const kqgtest::EuRunResult result = eu.run();
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    using Outputs = std::map<kqgtest::EuOutputKey, uint32_t>;
    // An output key is 4 per slot plus the channel, so slot 2.x is 8. The second vertex holds only
    // what was sent after the first one closed: slot 0 is missing from it, not carried over.
    const std::vector<Outputs> expected = {
        {{{EuOutputKind::Slot, 0}, 10}, {{EuOutputKind::Slot, 8}, 11}},
        {{{EuOutputKind::Slot, 8}, 12}},
    };
    EXPECT_EQ(eu.vertices(), expected);
}

// A hull shader's output control points: what the valid EMITs and EMIT_IOs send to a group
// up to an emit with the end bit (EMIT bit 17, EMIT_IO bit 27), valid or not, is one
// record; input group 1 reads group 0's records back, vertex v the v-th, and a vertex not
// yet closed is a fault.
TEST(EuEvaluatorEmits, GroupRecordsCloseAtTheEndBitAndReadBack) {
    // The field from bit 17 to 21 is set to 1 as a whole, which turns on the end bit and leaves
    // the bits above it at 0. Whether the value is sent depends on bit 16 alone.
    const auto slotEmit = [](uint32_t reg, uint32_t slot, bool valid) {
        return Word(kEmit).src0(reg).set(12, 15, 0x1).set(22, 26, slot).set(16, 16, valid ? 1 : 0).set(17, 21, 1);
    };
    // An input fetch from group 1, whose input register is the slot that was emitted and whose
    // vertex is the number of the record.
    const auto readBack = [](uint32_t dst, uint32_t input, uint32_t vertex) {
        return inputFetch().dst(dst).src0(input).set(12, 19, vertex).set(22, 23, 1);
    };
    // The first emit fills control point 0 and the invalid one closes it, so R4 is sent nowhere.
    // The third both fills and closes control point 1. The last emit goes to output group 1
    // without an end bit. The reads follow, and the final one asks for control point 2, which does
    // not exist.
    EuEvaluator eu(program({
        Word(kEmitIo).src0(0).set(12, 19, 2).set(22, 25, 0x1).set(26, 26, 1).repeat(2),  // slot R2 = 3, x and y
        slotEmit(4, 0, false),  // group 0: closes control point 0, sending nothing
        Word(kEmitIo).src0(5).set(12, 19, 3).set(22, 25, 0x1).set(26, 27, 3),  // slot R3 = 1, x; closes 1
        Word(kEmitIo).src0(6).set(12, 19, 3).set(22, 25, 0x1).set(26, 26, 1).set(28, 31, 1),  // group 1
        readBack(8, 3, 0).repeat(2),  // slot 3.xy of control point 0
        readBack(10, 1, 1),
        readBack(11, 0, 2),
    }));
    for (uint32_t r = 0; r < 7; ++r) {
        eu.setRegister(r, 10 + r);
    }
    // R2 and R3 hold slot numbers for the EMIT_IO words, so they replace the values the loop has
    // just given them.
    eu.setRegister(2, 3);
    eu.setRegister(3, 1);
    // Ties input group 1 to output group 0; it has to be set before the run, whose fetches depend
    // on it.
    eu.readBack(1, 0);
    const kqgtest::EuRunResult result = eu.run();
    // The fault is the expected end: the last word reads a record that was not closed. The words
    // before it have run, so their registers and records can still be checked.
    ASSERT_EQ(result.end, EuRunEnd::Fault) << result.detail();
    // The text is checked as well, since some other fault, such as a read of an unwritten
    // register, would also end the run with this answer.
    EXPECT_NE(result.what.find("before it was emitted"), std::string::npos) << result.detail();
    using Outputs = std::map<kqgtest::EuOutputKey, uint32_t>;
    // Slot 3.x and 3.y are keys 12 and 13 and hold R0 and R1; slot 1.x is key 4 and holds R5 = 15.
    const std::vector<Outputs> points = {
        {{{EuOutputKind::Slot, 12}, 10}, {{EuOutputKind::Slot, 13}, 11}},
        {{{EuOutputKind::Slot, 4}, 15}},
    };
    // Asserted first, because at(0) on a missing group would throw instead of reporting a failed
    // check.
    ASSERT_EQ(eu.groupVertices().count(0), 1u);
    EXPECT_EQ(eu.groupVertices().at(0), points);
    EXPECT_EQ(eu.groupVertices().count(1), 0u) << "group 1 never closed";
    EXPECT_EQ(eu.reg(8), 10u);
    EXPECT_EQ(eu.reg(9), 11u);
    EXPECT_EQ(eu.reg(10), 15u);
}

// System values by ILD_SGV's source 0 (its 16-bit field the 4096 every load carries); the
// pixel's position by INTP_MOVPOS, y where field bit 8 is set, the same at the centroid
// (bit 9) and the sample (bit 10) of a pixel with one sample; its coverage by INTP_MOVMSK,
// with or without the coverage input's bits; its sample index by INTP_MOVIDX.
TEST(EuEvaluatorLoads, ReadSystemValuesAndThePixel) {
    struct Case {
        const char* name;
        uint64_t word;
        uint32_t expected;
    };
    // The expected values differ between the kinds of source, so a word that reads the wrong one
    // fails. Where two rows expect the same number, they test that an extra bit in the field makes
    // no difference.
    const Case cases[] = {
        {"ILD_SGV the vertex id", Word(kIldSgv).dst(8).src0(0).imm16(0x1000), 11},
        {"ILD_SGV the instance id", Word(kIldSgv).dst(8).src0(1).imm16(0x1000), 12},
        {"ILD_SGV the primitive id", Word(kIldSgv).dst(8).src0(2).imm16(0x1000), 13},
        {"INTP_MOVPOS x", Word(kIntpMovpos).dst(8).imm16(0), fl(3.5f)},
        {"INTP_MOVPOS y", Word(kIntpMovpos).dst(8).imm16(256), fl(7.5f)},
        {"INTP_MOVPOS x at the centroid", Word(kIntpMovpos).dst(8).imm16(512), fl(3.5f)},
        {"INTP_MOVPOS y at the sample", Word(kIntpMovpos).dst(8).imm16(256 | 0x400), fl(7.5f)},
        {"INTP_MOVMSK", Word(kIntpMovmsk).dst(8).imm16(0x2F0), 0x9},
        {"INTP_MOVMSK of the coverage input", Word(kIntpMovmsk).dst(8).imm16(0xEF0), 0x9},
        {"INTP_MOVIDX", Word(kIntpMovidx).dst(8), 2},
    };
    // Each case gets an evaluator with all the values set, though its word reads only one. A wrong
    // choice then shows as a wrong number instead of a fault for a missing value.
    for (const Case& c : cases) {
        EuEvaluator eu(program({c.word}));
        for (uint32_t value = 0; value < 3; ++value) {
            // System values 0, 1 and 2 become 11, 12 and 13, in the order of the vertex, instance
            // and primitive ids.
            eu.setSystemValue(value, 0, 11 + value);
        }
        eu.setPixelPosition(fl(3.5f), fl(7.5f));
        eu.setCoverage(0x9);
        eu.setSampleIndex(2);
        const kqgtest::EuRunResult result = eu.run();
        ASSERT_EQ(result.end, EuRunEnd::Finished) << c.name << ": " << result.detail();
        EXPECT_EQ(eu.reg(8), c.expected) << c.name;
    }
}

TEST(EuEvaluatorEmits, WriteOutputsBySlotTargetAndDepthAndKill) {
    // The mask gives the channel where an emit begins: 0x2 with a repeat of 2 starts at y of slot
    // 3 and goes on to z. The colour emit takes R4 to R7 to the four channels of target 1.
    EuEvaluator eu(program({
        Word(kEmit).src0(0).set(12, 15, 0x2).set(22, 26, 3).repeat(2),
        Word(kEmitclr).src0(4).set(12, 15, 0xF).set(22, 26, 1).repeat(4),
        Word(kEmitz).src0(2).set(12, 15, 0x1),
        Word(kEmitmsk).src0(5, 2),
    }));
    for (uint32_t r = 0; r < 8; ++r) {
        // Each register holds 100 plus its number, so an output's value tells which register it
        // came from.
        eu.setRegister(r, 100 + r);
    }
    ASSERT_EQ(eu.run().end, EuRunEnd::Finished);
    const auto& out = eu.outputs();
    // Slot 3.y is key 4 * 3 + 1 = 13. The x beside it, key 12, must be absent and not merely zero,
    // which the count below checks.
    EXPECT_EQ(out.at({EuOutputKind::Slot, 13}), 100u);
    EXPECT_EQ(out.at({EuOutputKind::Slot, 14}), 101u);
    EXPECT_EQ(out.count({EuOutputKind::Slot, 12}), 0u);
    EXPECT_EQ(out.at({EuOutputKind::Colour, 4}), 104u);
    EXPECT_EQ(out.at({EuOutputKind::Colour, 7}), 107u);
    EXPECT_EQ(out.at({EuOutputKind::Depth, 0}), 102u);
    // Predicate 5 is never set and reads as off, which is what makes EMITMSK kill the pixel.
    EXPECT_TRUE(eu.killed());
}

// Branches: a taken B skips, a B whose predicate is off falls through, the delay slots
// run before the target, BL leaves the address after its delay slots for BR, and a JUMP
// of displacement 0 ends the program.
TEST(EuEvaluatorBranches, TakeTheirTargetsAfterTheDelaySlotsAndReturn) {
    // BL at 3 goes to 3 + 4 = 7 and has one delay slot, so the return address is 3 + 1 + 1 = 5.
    // The JUMP at 6 goes to 6 + 4 = 10, the end that program() appends after these ten words.
    const std::vector<EuCodeWord> code = program({
        /*0*/ Word(kB).displacement(2),                  // to 2
        /*1*/ Word(kMovimm).dst(8).imm32(1),             // skipped
        /*2*/ Word(kB).displacement(2).pred(3),          // P3 off: falls through
        /*3*/ Word(kBl).displacement(4, 1),              // call 7, delay slot 4, returns to 5
        /*4*/ Word(kMovimm).dst(9).imm32(2),             // delay slot
        /*5*/ Word(kMov).dst(11).src0(96, 2),            // the return address, read after the call
        /*6*/ Word(kJump).imm32(4),                      // to 10, the end
        /*7*/ Word(kMovimm).dst(10).imm32(3),            // the subroutine
        /*8*/ Word(kBr).src0(0, 2).src1(96, 2).set(40, 49, 0),  // to the return address
        /*9*/ Word(kMovimm).dst(12).imm32(4),            // never reached
    });
    EuEvaluator eu(code);
    // R8 and R12 are written only by words that must not run. Starting them at 0 gives the checks
    // a known value that a wrongly executed MOVIMM would replace.
    eu.setRegister(8, 0);
    eu.setRegister(12, 0);
    const kqgtest::EuRunResult result = eu.run();
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    EXPECT_EQ(eu.reg(8), 0u);
    EXPECT_EQ(eu.reg(9), 2u);
    EXPECT_EQ(eu.reg(10), 3u);
    EXPECT_EQ(eu.reg(11), 5u);
    EXPECT_EQ(eu.reg(12), 0u);
    // The registers show which words ran but not in what order; the trace shows both.
    std::vector<uint32_t> addresses;
    for (const kqgtest::EuTraceStep& step : eu.trace()) {
        addresses.push_back(step.address);
    }
    // Address 1 is missing because the first branch skips it, and 9 because the return goes to 5.
    // Address 4, the delay slot, stands before the target 7, and the end JUMP at 10 is traced too.
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0, 2, 3, 4, 7, 8, 5, 6, 10}));
}

// IFANY and IFALL branch on the predicate of their source 0, negated by modifier 1: the
// early exit "IFALL -P7" leaves a lane that is dead and runs on in one that lives.
TEST(EuEvaluatorBranches, PredicatedCodeBranchesTestTheirSourcePredicate) {
    struct Case {
        const char* name;
        uint32_t op;
        bool negate;
        bool live;
        bool taken;
    };
    // Each opcode is tried with its predicate on and off. The negated rows branch when the
    // predicate is off, the plain rows when it is on.
    const Case cases[] = {
        {"IFALL -P7, P7 on", kIfall, true, true, false},
        {"IFALL -P7, P7 off", kIfall, true, false, true},
        {"IFANY P7, P7 on", kIfany, false, true, true},
        {"IFANY P7, P7 off", kIfany, false, false, false},
    };
    for (const Case& c : cases) {
        // The branch at 0 goes to 0 + 2 = 2, the appended end, and so skips the one word after it.
        // Whether that MOVIMM ran is how the test sees which way the branch went.
        EuEvaluator eu(program({Word(c.op).src0(7, 2, c.negate ? 1 : 0).displacement(2).set(48, 49, 0),
                                Word(kMovimm).dst(8).imm32(1)}));
        eu.setPredicate(7, c.live);
        // A taken branch leaves this 0 in place; one that falls through replaces it with 1.
        eu.setRegister(8, 0);
        const kqgtest::EuRunResult result = eu.run();
        ASSERT_EQ(result.end, EuRunEnd::Finished) << c.name << ": " << result.detail();
        EXPECT_EQ(eu.reg(8), c.taken ? 0u : 1u) << c.name;
    }
}

// A word without an address of its own runs before the word at its address.
TEST(EuEvaluatorBranches, AWordSharingTheNextAddressRunsFirst) {
    // Built by hand because program() gives each word its own address, and here two entries must
    // share address 0. The FMOV reads the register the fetch loads, so the wrong order would read
    // R0 before it was written.
    EuEvaluator eu({{0, inputFetch().dst(0).src0(0)}, {0, Word(kFmov).dst(8).src0(0)}, {1, Word(kJump).imm32(0)}});
    eu.setInput(0, fl(9));
    ASSERT_EQ(eu.run().end, EuRunEnd::Finished);
    EXPECT_EQ(eu.reg(8), fl(9));
}

// What the evaluator does not model stops it with that answer, never a guess; reading a
// register never written is a fault.
TEST(EuEvaluatorLimits, AnswersNotModelledOrFault) {
    struct Case {
        const char* what;
        uint64_t word;
        EuRunEnd end;
    };
    // NotModelled marks words whose operation or fields the evaluator has no meaning for. Fault
    // marks words it does model that ask for a value the program never supplied.
    const Case cases[] = {
        {"SIN", Word(kSin).dst(8).src0(0), EuRunEnd::NotModelled},
        {"FLTFX_CC", Word(kFltfxCc).dst(8).src0(0).imm16(0x47C0), EuRunEnd::NotModelled},
        {"a gather", Word(kSampGth4).dst(8).src0(0).set(12, 15, 0xF), EuRunEnd::NotModelled},
        {"FLTFX with another control word", Word(kFltfx).dst(8).src0(0).imm16(0x87C0), EuRunEnd::NotModelled},
        {"an indexed source", Word(kFadd).dst(8).src0(0, 1).src1(0), EuRunEnd::NotModelled},
        {"a destination named by a register never written", Word(kFmov).dst(7, 1).src0(0), EuRunEnd::Fault},
        {"a register never written", Word(kFadd).dst(8).src0(0).src1(7), EuRunEnd::Fault},
        {"a constant buffer named by a register never written", Word(kCldIco).dst(8).src0(0).set(12, 19, 7), EuRunEnd::Fault},
        {"a system value never set", Word(kIldSgv).dst(8).src0(1).imm16(0x1000), EuRunEnd::Fault},
        {"a pixel position never set", Word(kIntpMovpos).dst(8).imm16(256), EuRunEnd::Fault},
        {"INTP_MOVPOS over more than one channel", Word(kIntpMovpos).dst(8).imm16(0).repeat(2), EuRunEnd::NotModelled},
    };
    for (const Case& c : cases) {
        EuEvaluator eu(program({c.word}));
        // Only R0 gets a value. Rows that name R7 therefore meet an unwritten register, while
        // those that use R0 alone cannot fail for that reason.
        eu.setRegister(0, fl(1));
        const kqgtest::EuRunResult result = eu.run();
        EXPECT_EQ(result.end, c.end) << c.what << ": " << result.detail();
        // Both ways of stopping must say why, since what is the text a failing test prints.
        EXPECT_FALSE(result.what.empty()) << c.what;
    }
}

// ---- memory -----------------------------------------------------------------------------

using kqgtest::Lanes;
using kqgtest::MemoryModel;

// A UAV word's memory field, over its operands: the data channels' mask and the u#.
Word withField(Word w, uint32_t mask, uint32_t u) { return w.set(22, 25, mask).set(26, 28, u); }
// A shared-memory word's offset g in place of source 1: bits 0-3 of g in the high four
// bits of the twelve, bits 4-11 in the low eight.
Word withOffset(Word w, uint32_t g) { return w.set(12, 31, ((g << 8) & 0xFFF) | ((g >> 4) & 0xFF)); }

// UAVs: u0 raw, u1 structured by 16 bytes, u2 raw, u3 typed by two coordinates, u4
// typed by one.
MemoryModel uavLayouts() {
    // UAVs without an entry in either table are read as raw, which is how u0 and u2 get their
    // layout.
    MemoryModel m;
    m.uavStride[1] = 16;
    m.typedCoordinates[3] = 2;
    m.typedCoordinates[4] = 1;
    return m;
}

// Words are keyed by UAV and 32-bit word index, not by byte: byte 12 of u2 is the key {2, 3}.
// Typed elements are keyed by UAV and coordinates, with 0 for the coordinates the UAV does not
// have.
MemoryModel withWords(std::map<std::pair<uint32_t, uint32_t>, uint32_t> words,
                      std::map<std::pair<uint32_t, Lanes>, Lanes> typed = {}) {
    // Starting from the common layouts lets a row give only contents; without the stride of u1 a
    // structured address could not be worked out.
    MemoryModel m = uavLayouts();
    m.uav = std::move(words);
    m.typed = std::move(typed);
    return m;
}

// One row of the memory table. The registers carry addresses as well as data, and those are plain
// integers, in bytes for raw UAVs and in words for shared memory.
struct MemoryCase {
    const char* name;
    std::vector<uint64_t> words;
    std::map<uint32_t, uint32_t> registers;  // before
    MemoryModel uavs;                        // before, and the words and elements expected after
    std::map<uint32_t, uint32_t> shared;     // before, and the words expected after
    std::map<uint32_t, uint32_t> expected;   // registers after
    // Words and elements are checked only if listed, but the counters are compared as a whole. A
    // row that leaves this empty therefore also states that no counter has moved.
    MemoryModel uavsAfter;
    std::map<uint32_t, uint32_t> sharedAfter;
};

// A structured address is index * stride + byte offset: element 2 at byte 8 of u1 is 2 * 16 + 8 =
// 40, which is word 10. A shared word offset is split: 0x123 gives 0x300 for its low four bits and
// 0x12 for the rest, so 0x312 in the field, and with 1 in the register the word read is 0x124.
const std::vector<MemoryCase> kMemoryCases = {
    {"LDR_IND loads its mask's channels from a raw UAV's byte offset",
     {withField(Word(kLdrInd).dst(8).src0(0), 0x5, 2)}, {{0, 12}, {9, 77}}, withWords({{{2, 3}, 11}, {{2, 4}, 12}, {{2, 5}, 13}}),
     {}, {{8, 11}, {9, 77}, {10, 13}}, {}, {}},
    {"LDR_IND into its own address register reads the address first",
     {withField(Word(kLdrInd).dst(0).src0(0), 0x3, 2)}, {{0, 12}}, withWords({{{2, 3}, 11}, {{2, 4}, 12}}), {},
     {{0, 11}, {1, 12}}, {}, {}},
    {"LDS_IND reads a structured UAV at index times stride plus the byte offset",
     {withField(Word(kLdsInd).dst(8).src0(0).repeat(2), 0x3, 1)}, {{0, 2}, {1, 8}},
     withWords({{{1, 10}, 21}, {{1, 11}, 22}, {{0, 10}, 99}}), {}, {{8, 21}, {9, 22}}, {}, {}},
    {"LDT_IND reads a typed element by its two coordinates", {withField(Word(kLdtInd).dst(8).src0(0).repeat(2), 0xA, 3)},
     {{0, 5}, {1, 6}, {8, 77}, {10, 77}}, withWords({}, {{{3, {5, 6, 0, 0}}, {1, 2, 3, 4}}}), {},
     {{8, 77}, {9, 2}, {10, 77}, {11, 4}}, {}, {}},
    {"STR_IND stores source 1's channels at a raw UAV's byte offset", {withField(Word(kStrInd).src0(0).src1(4), 0x7, 0)},
     {{0, 4}, {4, 7}, {5, 8}, {6, 9}}, uavLayouts(), {}, {}, withWords({{{0, 1}, 7}, {{0, 2}, 8}, {{0, 3}, 9}}), {}},
    {"STS_IND stores into a structured UAV", {withField(Word(kStsInd).src0(0).src1(4).repeat(2), 0x3, 1)},
     {{0, 1}, {1, 4}, {4, 5}, {5, 6}}, uavLayouts(), {}, {}, withWords({{{1, 5}, 5}, {{1, 6}, 6}}), {}},
    {"STT_IND stores a typed element's channels", {withField(Word(kSttInd).src0(0).src1(4), 0x9, 4)},
     {{0, 9}, {4, 1}, {5, 2}, {6, 3}, {7, 4}}, uavLayouts(), {}, {}, withWords({}, {{{4, {9, 0, 0, 0}}, {1, 0, 0, 4}}}),
     {}},
    {"SM_RD_IND reads at its register plus the packed word offset",
     {withOffset(Word(kSmRdInd).dst(8).src0(0), 6), withOffset(Word(kSmRdInd).dst(9).src0(1), 0x123)},
     {{0, 3}, {1, 1}}, {}, {{9, 42}, {0x124, 43}}, {{8, 42}, {9, 43}}, {}, {{9, 42}, {0x124, 43}}},
    {"SM_WR_IND writes source 0 at its destination field's register plus the offset",
     {withOffset(Word(kSmWrInd).dst(0).src0(4), 6)}, {{0, 3}, {4, 99}}, {}, {}, {}, {}, {{9, 99}}},
    {"GM_REDU_IND on a structured UAV's word", {withField(Word(kGmReduInd).src0(0).src1(4).repeat(2), 0x1, 1)},
     {{0, 1}, {1, 4}, {4, 3}}, withWords({{{1, 5}, 10}}), {}, {}, withWords({{{1, 5}, 13}}), {}},
    {"GM_REDUI_IND on a typed element's first channel", {withField(Word(kGmReduiInd).dst(8).src0(0).src1(4), 0x1, 4)},
     {{0, 2}, {4, 3}}, withWords({}, {{{4, {2, 0, 0, 0}}, {10, 20, 30, 40}}}), {}, {{8, 10}},
     withWords({}, {{{4, {2, 0, 0, 0}}, {13, 20, 30, 40}}}), {}},
    {"alloc counts up returning the count before, consume down returning the count after",
     {withField(Word(kGmReduiInd).set(32, 35, 7).dst(8), 0x1, 2), withField(Word(kGmReduiInd).set(32, 35, 7).dst(9), 0x1, 2),
      withField(Word(kGmReduiInd).set(32, 35, 8).dst(10), 0x1, 2)},
     {}, uavLayouts(), {}, {{8, 0}, {9, 1}, {10, 1}},
     [] {
         MemoryModel m = uavLayouts();
         // Two allocs and one consume leave 0 + 1 + 1 - 1 = 1. The allocs return 0 and 1, the
         // counts before them, and the consume returns 1, the count after it.
         m.counters[2] = 1;
         return m;
     }(),
     {}},
    {"SYNC and GM_SYNC order nothing in one lane", {Word(kSync), Word(kGmSync).imm32(0), Word(kMov).dst(8).src0(0)},
     {{0, 5}}, {}, {}, {{8, 5}}, {}, {}},
};

class EuMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

// Runs a row like the operation test, with the UAVs and the shared memory set beforehand, then
// checks registers, UAV words, typed elements, counters and shared words in turn.
TEST_P(EuMemoryTest, ReadsAndWritesTheWordsItsFieldsName) {
    const MemoryCase& row = GetParam();
    EuEvaluator eu(program(row.words));
    for (const auto& [reg, bits] : row.registers) {
        eu.setRegister(reg, bits);
    }
    // Layouts and contents come in together, so this has to be done before the run for the
    // addresses to be worked out.
    eu.setUavs(row.uavs);
    eu.setSharedMemory(row.shared);
    const kqgtest::EuRunResult result = eu.run();
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    for (const auto& [reg, bits] : row.expected) {
        EXPECT_EQ(eu.reg(reg), bits) << "R" << reg;
    }
    for (const auto& [key, bits] : row.uavsAfter.uav) {
        // A word that is not in the map counts as 0, and looking with count() and at() keeps the
        // check from adding it.
        EXPECT_EQ(eu.uavs().uav.count(key) != 0 ? eu.uavs().uav.at(key) : 0, bits) << "u" << key.first << " word " << key.second;
    }
    for (const auto& [key, lanes] : row.uavsAfter.typed) {
        // A missing element is reported here, and the test stops before at() would throw.
        ASSERT_EQ(eu.uavs().typed.count(key), 1u) << "u" << key.first << " element " << key.second[0];
        // The four lanes are compared together, so channels outside the store's mask are checked
        // as well: the STT_IND row expects {1, 0, 0, 4}.
        EXPECT_EQ(eu.uavs().typed.at(key), lanes) << "u" << key.first << " element " << key.second[0];
    }
    EXPECT_EQ(eu.uavs().counters, row.uavsAfter.counters);
    for (const auto& [word, bits] : row.sharedAfter) {
        EXPECT_EQ(eu.sharedMemory().count(word) != 0 ? eu.sharedMemory().at(word) : 0, bits) << "shared word " << word;
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, EuMemoryTest, ::testing::ValuesIn(kMemoryCases), nameOfCase<MemoryCase>);

// Every reduction code, on a raw UAV's word at byte 8 and on shared word 2: the word
// before, source 1, the compare's new value in the extension's source 0, the word after;
// the returning forms give the word before.
TEST(EuReductions, CombineTheWordByTheirCode) {
    struct Case {
        const char* name;
        bool returning;
        uint32_t code;
        bool sign;
        // v is source 1: the operand, or for a compare the value compared with. next is used only
        // by the compare forms, as the value stored when the two match.
        uint32_t before, v, next, after;
    };
    // The two forms number some operations differently: 6 is the compare without a return and the
    // exchange with one, where the compare is 9. Signed and unsigned rows share operands to show
    // the difference: of 0xFFFFFFFE and 3, the signed minimum is 0xFFFFFFFE (-2) and the unsigned
    // one 3.
    const Case cases[] = {
        {"add", false, 0, true, 5, 0xFFFFFFFF, 0, 4},
        {"signed min", false, 1, true, 0xFFFFFFFE, 3, 0, 0xFFFFFFFE},
        {"signed max", false, 2, true, 0xFFFFFFFE, 3, 0, 3},
        {"and", false, 3, false, 0xF0F0, 0xFF00, 0, 0xF000},
        {"or", false, 4, false, 0xF0F0, 0xFF00, 0, 0xFFF0},
        {"xor", false, 5, false, 0xF0F0, 0xFF00, 0, 0x0FF0},
        {"compare and store, equal", false, 6, false, 5, 5, 9, 9},
        {"compare and store, not equal", false, 6, false, 5, 4, 9, 5},
        {"unsigned min", false, 7, false, 0xFFFFFFFE, 3, 0, 3},
        {"unsigned max", false, 8, false, 0xFFFFFFFE, 3, 0, 0xFFFFFFFE},
        {"returning add", true, 0, true, 5, 2, 0, 7},
        {"returning signed min", true, 1, true, 0xFFFFFFFE, 3, 0, 0xFFFFFFFE},
        {"returning signed max", true, 2, true, 0xFFFFFFFE, 3, 0, 3},
        {"returning xor", true, 5, false, 0xF0F0, 0xFF00, 0, 0x0FF0},
        {"exchange", true, 6, false, 5, 9, 0, 9},
        {"compare and exchange, equal", true, 9, false, 5, 5, 9, 9},
        {"compare and exchange, not equal", true, 9, false, 5, 4, 9, 5},
        {"returning unsigned min", true, 10, false, 0xFFFFFFFE, 3, 0, 3},
        {"returning unsigned max", true, 11, false, 0xFFFFFFFE, 3, 0, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        // The same row runs on both memories, as the codes mean the same in each; only the opcode
        // and the way of addressing change.
        for (const bool shared : {false, true}) {
            const uint32_t op = shared ? (c.returning ? kSmReduiInd : kSmReduInd) : (c.returning ? kGmReduiInd : kGmReduInd);
            Word reduction = Word(op).src0(0).src1(1).set(32, 35, c.code);
            if (c.returning) {
                // Only the returning forms have a destination, which receives the word as it was
                // before.
                reduction.dst(8);
            }
            if (c.sign) {
                reduction.sign();
            }
            // The word goes into a list because a compare needs a second word after it, and the
            // two must stand next to each other in the program.
            std::vector<uint64_t> words = {withField(reduction, 0x1, 2)};
            // The compare's code depends on the form, so both are tested here; a plain test for 6
            // would also catch the exchange.
            const bool compare = c.code == (c.returning ? 9u : 6u);
            if (compare) {
                // The reduction has no room for a third operand, so the new value comes from
                // source 0 of the extension word, here R2.
                words.push_back(Word(shared ? kSmEx : kGmEx).src0(2));
            }
            EuEvaluator eu(program(words));
            // Shared memory is addressed by word and the raw UAV by byte, so 2 and 8 both name
            // word 2.
            eu.setRegister(0, shared ? 2 : 8);
            eu.setRegister(1, c.v);
            eu.setRegister(2, c.next);
            // Both memories start with the same word, whichever of them this pass uses.
            eu.setUavs(withWords({{{2, 2}, c.before}}));
            eu.setSharedMemory({{2, c.before}});
            const kqgtest::EuRunResult result = eu.run();
            const std::string where = std::string(c.name) + (shared ? " (shared)" : " (UAV)");
            ASSERT_EQ(result.end, EuRunEnd::Finished) << where << ": " << result.detail();
            EXPECT_EQ(shared ? eu.sharedMemory().at(2) : eu.uavs().uav.at({2, 2}), c.after) << where;
            if (c.returning) {
                // Checked also where the compare fails: R8 must hold the old word whether or not
                // the new one was stored.
                EXPECT_EQ(eu.reg(8), c.before) << where;
            }
        }
    }
}

// A timestamp, a counter in shared memory and a compare without its extension stop the
// run.
TEST(EuReductions, AnswerNotModelledOrFault) {
    struct Case {
        const char* what;
        uint64_t word;
        EuRunEnd end;
    };
    // The compare row is complete but for its extension: the word after it is the end JUMP, so
    // there is no new value to store.
    const Case cases[] = {
        {"the timestamp", withField(Word(kGmReduiInd).dst(8).set(32, 35, 12), 0x1, 2), EuRunEnd::NotModelled},
        {"alloc in shared memory", Word(kSmReduiInd).dst(8).set(32, 35, 7), EuRunEnd::NotModelled},
        {"a compare without GM_EX", withField(Word(kGmReduInd).src0(0).src1(0).set(32, 35, 6), 0x1, 2), EuRunEnd::Fault},
    };
    for (const Case& c : cases) {
        EuEvaluator eu(program({c.word}));
        // R0 serves as address and operand. With it set, the compare row cannot stop because of an
        // unwritten register.
        eu.setRegister(0, 0);
        const kqgtest::EuRunResult result = eu.run();
        EXPECT_EQ(result.end, c.end) << c.what << ": " << result.detail();
    }
}

// ---- samples ----------------------------------------------------------------------------

using kqgtest::TexelQuery;
using kqgtest::TexelRequest;
using kqgtest::TextureModel;

// A sample from R0 into R8 onwards: operation, operand count, write mask, resource 3,
// sampler 1.
Word sampleFromR0(uint32_t op, uint32_t operands, uint32_t mask = 0xF) {
    // The repeat counts the operands read from R0 onwards, not the channels written; those come
    // from the mask in bits 12 to 15. The resource stands in bits 16 to 23 and the sampler in bits
    // 24 to 31.
    return Word(op).dst(8).src0(0).repeat(operands).set(12, 15, mask).set(16, 23, 3).set(24, 31, 1);
}
// The SAMP_EX after it: operands from R4 (none: absent), the 13-bit immediate field.
uint64_t sampleExtensionWord(uint32_t operands, uint32_t immediate) {
    Word ex(kSampEx);
    // Without operands the source and repeat fields are left alone, and the word brings only its
    // immediate.
    if (operands != 0) {
        ex.src0(4).repeat(operands);
    }
    // The field serves as a level or as texel offsets, depending on the sample. As a signed 5.8
    // level, 0x1FC0 is (0x1FC0 - 0x2000) / 256 = -0.25. As offsets it holds four signed bits each
    // for u, v and w, so 0xF is -1 and 8 is -8.
    return ex.set(22, 34, immediate);
}

// Builds the request a sampler should receive. The resource 3 and sampler 1 must stay the same as
// in sampleFromR0, or the expected texels would belong to another texture.
TexelQuery texelRequest(TexelRequest request, std::initializer_list<float> coordinates) {
    TexelQuery q;
    q.request = request;
    q.resource = 3;
    q.sampler = 1;
    for (float c : coordinates) {
        // The count grows with each coordinate, so the request also says how many were given.
        q.coordinates[q.coordinateCount++] = fl(c);
    }
    return q;
}

// One row of the sample table. The expected texel is not written down; the row holds the request
// instead, and the texture model turns it into the lanes to compare.
struct SampleCase {
    const char* name;
    std::vector<uint64_t> words;
    // The list fills R0, R1 and so on without gaps. SAMP_G gives six values, so its ddy falls on
    // R4 and R5, where the extension word reads it.
    std::vector<float> registers;  // R0 onwards (R4 onwards: the extension's operands)
    TexelQuery request;            // what the sampler must receive
    // Channels outside the mask must keep what their registers held before the sample.
    uint32_t mask = 0xF;
};

TexelQuery withLevel(TexelQuery q, float level) {
    // The field carries a bias as well as a level; the kind of request decides which of the two it
    // is.
    q.level = fl(level);
    return q;
}
// Sets two gradient components, as a two-dimensional texture needs, in both directions.
TexelQuery withGradients(TexelQuery q, std::array<float, 2> ddx, std::array<float, 2> ddy) {
    q.gradientCount = 2;
    for (uint32_t k = 0; k < 2; ++k) {
        q.ddx[k] = fl(ddx[k]);
        q.ddy[k] = fl(ddy[k]);
    }
    return q;
}
TexelQuery withOffsets(TexelQuery q, std::array<int32_t, 3> offsets) {
    q.offsets = offsets;
    return q;
}
TexelQuery withReference(TexelQuery q, float reference) {
    q.reference = fl(reference);
    return q;
}
TexelQuery loadQuery(std::initializer_list<uint32_t> coordinates, uint32_t level) {
    // Loads take integer coordinates, which texelRequest would turn into float patterns. It is
    // called without any, and they are added here unchanged; the level is a plain integer too.
    TexelQuery q = texelRequest(TexelRequest::Load, {});
    for (uint32_t c : coordinates) {
        q.coordinates[q.coordinateCount++] = c;
    }
    q.level = level;
    return q;
}

// The operands each sample operation hands to the sampler, and the write mask.
const std::vector<SampleCase> kSampleCases = {
    {"SAMP: two coordinates", {sampleFromR0(kSamp, 2)}, {0.5f, -1.25f}, texelRequest(TexelRequest::Sample, {0.5f, -1.25f})},
    {"SAMP_B: the bias after the coordinates", {sampleFromR0(kSampB, 3)}, {0.5f, 2.0f, 1.5f},
     withLevel(texelRequest(TexelRequest::SampleBias, {0.5f, 2.0f}), 1.5f)},
    {"SAMP_L_IMM: the level in the extension's field, 5.8 fixed point",
     {sampleFromR0(kSampLImm, 2), sampleExtensionWord(0, 0x1FC0)}, {0.25f, 0.75f},
     withLevel(texelRequest(TexelRequest::SampleLevel, {0.25f, 0.75f}), -0.25f)},
    {"SAMP_G: ddx in the coordinate register, ddy in the extension's",
     {sampleFromR0(kSampG, 4), sampleExtensionWord(2, 0)}, {1.0f, 2.0f, 0.125f, -0.5f, 3.0f, -0.0625f},
     withGradients(texelRequest(TexelRequest::SampleGradient, {1.0f, 2.0f}), {0.125f, -0.5f}, {3.0f, -0.0625f})},
    {"SAMP with texel offsets u -1, v 2, w -8", {sampleFromR0(kSamp, 2), sampleExtensionWord(0, 0xF | 2 << 4 | 8 << 8)},
     {0.5f, 0.5f}, withOffsets(texelRequest(TexelRequest::Sample, {0.5f, 0.5f}), {-1, 2, -8})},
    {"SAMP_C: the reference after the coordinates", {sampleFromR0(kSampC, 3)}, {0.5f, -0.5f, 0.25f},
     withReference(texelRequest(TexelRequest::SampleCompare, {0.5f, -0.5f}), 0.25f)},
    {"SAMP with the write mask x_z_", {sampleFromR0(kSamp, 2, 0x5)}, {0.5f, -1.25f},
     texelRequest(TexelRequest::Sample, {0.5f, -1.25f}), 0x5},
};

class EuSampleTest : public ::testing::TestWithParam<SampleCase> {};

// The evaluator builds a request from the words and registers, and the test has one written by
// hand. Both go through the texture model and the lanes are compared, so a lost or misplaced
// operand shows as a different texel.
TEST_P(EuSampleTest, HandsTheSamplerItsOperands) {
    const SampleCase& c = GetParam();
    EuEvaluator eu(program(c.words));
    for (uint32_t r = 0; r < c.registers.size(); ++r) {
        eu.setRegister(r, fl(c.registers[r]));
    }
    // Any pattern would do that a texel is unlikely to equal; it marks the channels the sample
    // must not write.
    const uint32_t untouched = 0xDEADBEEF;
    // The destinations R8 to R11 lie clear of the operands in R0 to R5, so filling them does not
    // disturb the request.
    for (uint32_t k = 0; k < 4; ++k) {
        eu.setRegister(8 + k, untouched);
    }
    const kqgtest::EuRunResult result = eu.run();
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    // A model with nothing bound is used here, matching the evaluator, which is given no textures
    // in this test.
    const kqgtest::TexelLanes texel = TextureModel().texel(c.request);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(eu.reg(8 + k), ((c.mask >> k) & 1) != 0 ? texel[k] : untouched) << "channel " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, EuSampleTest, ::testing::ValuesIn(kSampleCases), nameOfCase<SampleCase>);

// Integer loads and buffer words need what the texture is: SAMP_LD's level follows the
// coordinates unless the texture is a buffer; SAMP_LDS reads (index, byte offset) of a
// structured buffer by its stride. A multisampled load's sample index follows the
// coordinates (SAMP_LD2DMS) or stands in the first four bits of the extension's field
// (SAMP_LD2DMS_IMM).
TEST(EuSampleLoads, FollowTheBoundTexture) {
    // The binding decides how the operands are read, so the same opcode SAMP_LD takes a level
    // after the coordinates of resource 3 but none for resource 5, which is a buffer. Resource 6
    // is a structured buffer with a stride of 16.
    TextureModel textures;
    textures.bind(3, {2});
    textures.bind(5, {1, false, true});
    textures.bind(6, {2, false, true, 16});
    struct Case {
        const char* name;
        std::vector<uint64_t> words;
        std::vector<uint32_t> registers;
        TexelQuery request;
    };
    // Index 3 and byte offset 8 travel in the request as two coordinates, and the kind BufferWords
    // tells the model to apply the stride to them.
    TexelQuery structured = loadQuery({3, 8}, 0);
    structured.request = TexelRequest::BufferWords;
    structured.resource = 6;
    TexelQuery buffer = loadQuery({7}, 0);
    buffer.resource = 5;
    // Takes its request by value, so it can change a temporary and hand it back.
    const auto ofSample = [](TexelQuery q, uint32_t sample) {
        q.sample = sample;
        return q;
    };
    // The operand count includes what follows the coordinates: three for a 2D texel with a level
    // or a sample index, two when the sample index stands in the extension word.
    const Case cases[] = {
        {"a 2D texel at (3, 5), level 1", {sampleFromR0(kSampLd, 3)}, {3, 5, 1}, loadQuery({3, 5}, 1)},
        {"a buffer element 7", {Word(kSampLd).dst(8).src0(0).repeat(1).set(12, 15, 0xF).set(16, 23, 5)}, {7}, buffer},
        {"a structured buffer's element 3 at byte 8",
         {Word(kSampLds).dst(8).src0(0).repeat(2).set(12, 15, 0xF).set(16, 23, 6)}, {3, 8}, structured},
        {"a 2D multisample texel at (3, 5), sample 2", {sampleFromR0(kSampLd2dms, 3)}, {3, 5, 2},
         ofSample(loadQuery({3, 5}, 0), 2)},
        {"a 2D multisample texel at (3, 5), sample 3 in the extension",
         {sampleFromR0(kSampLd2dmsImm, 2), sampleExtensionWord(0, 3)}, {3, 5}, ofSample(loadQuery({3, 5}, 0), 3)},
    };
    for (const Case& c : cases) {
        EuEvaluator eu(program(c.words));
        // The evaluator gets the same bindings that the expected texel is computed with below;
        // with others the two could differ for a correct request.
        eu.setTextures(textures);
        for (uint32_t r = 0; r < c.registers.size(); ++r) {
            eu.setRegister(r, c.registers[r]);
        }
        const kqgtest::EuRunResult result = eu.run();
        ASSERT_EQ(result.end, EuRunEnd::Finished) << c.name << ": " << result.detail();
        const kqgtest::TexelLanes texel = textures.texel(c.request);
        for (uint32_t k = 0; k < 4; ++k) {
            // No mask is needed in the comparison, since the words of these cases write all four
            // channels.
            EXPECT_EQ(eu.reg(8 + k), texel[k]) << c.name << ", channel " << k;
        }
    }
}

// The texel function itself: what a sampler ignores and what it does not.
TEST(TexelFunction, DependsOnWhatTheSamplerUsesOnly) {
    // Resources 1 and 2 both take three coordinates but differ in the cube flag, so the cases
    // below can tell a direction from a position.
    TextureModel textures;
    textures.bind(0, {2});
    textures.bind(1, {3, false, false, 0, true});
    textures.bind(2, {3});
    // Replaces the resource 3 that the request builders fill in, so that one request can be put to
    // different textures.
    const auto texel = [&](uint32_t resource, TexelQuery q) {
        q.resource = resource;
        return textures.texel(q);
    };
    // Four coordinates, more than any texture here uses, so the unused ones can be shown to make
    // no difference.
    const TexelQuery plain = texelRequest(TexelRequest::Sample, {0.5f, -1.5f, 2.0f, 3.0f});
    struct Case {
        const char* name;
        kqgtest::TexelLanes a, b;
        bool same;
    };
    TexelQuery otherSampler = plain;
    otherSampler.sampler = 4;
    // Each case compares two texels and says whether they must be equal. 1 + 2^-10 is 256.25 steps
    // of 1/256 and becomes 256, while 1 + 2^-8 is 257. The cube's two directions differ by a
    // factor of 4 only. The gradients' largest magnitude, 2, is taken as the level itself, without
    // a logarithm.
    const Case cases[] = {
        {"a 2D texture ignores the third and fourth coordinates", texel(0, plain),
         texel(0, texelRequest(TexelRequest::Sample, {0.5f, -1.5f})), true},
        {"a volume texture reads the third", texel(2, plain), texel(2, texelRequest(TexelRequest::Sample, {0.5f, -1.5f})),
         false},
        {"a cube texture reads the direction only", texel(1, texelRequest(TexelRequest::Sample, {1.0f, -4.0f, 2.0f})),
         texel(1, texelRequest(TexelRequest::Sample, {0.25f, -1.0f, 0.5f})), true},
        {"the sampler counts", texel(0, plain), texel(0, otherSampler), false},
        {"a bias adds to the implicit level 0.25",
         texel(0, withLevel(texelRequest(TexelRequest::SampleBias, {0.5f, 0.5f}), 0.75f)),
         texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f, 0.5f}), 1.0f)), true},
        {"levels are 5.8 fixed point: 1 + 2^-10 is 1",
         texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f, 0.5f}), 1.0f + 0x1p-10f)),
         texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f, 0.5f}), 1.0f)), true},
        {"levels are 5.8 fixed point: 1 + 2^-8 is not 1",
         texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f, 0.5f}), 1.0f + 0x1p-8f)),
         texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f, 0.5f}), 1.0f)), false},
        {"levels saturate at 4095/256", texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f}), 100.0f)),
         texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f}), 4095.0f / 256.0f)), true},
        {"gradients give the largest magnitude",
         texel(0, withGradients(texelRequest(TexelRequest::SampleGradient, {0.5f, 0.5f}), {0.5f, -2.0f}, {1.0f, 0.0f})),
         texel(0, withLevel(texelRequest(TexelRequest::SampleLevel, {0.5f, 0.5f}), 2.0f)), true},
        {"offsets count", texel(0, withOffsets(plain, {1, 0, 0})), texel(0, plain), false},
        {"the sample counts", texel(0, loadQuery({3, 5}, 0)), texel(0, [] {
             TexelQuery q = loadQuery({3, 5}, 0);
             // Differs from the first request in the sample index alone, so unequal texels can
             // only come from that.
             q.sample = 1;
             return q;
         }()),
         false},
        {"loads ignore the sampler", texel(0, loadQuery({3, 5}, 1)),
         texel(0, [] {
             TexelQuery q = loadQuery({3, 5}, 1);
             // The sampler is changed and nothing else, and here the texels must stay equal.
             q.sampler = 7;
             return q;
         }()),
         true},
    };
    for (const Case& c : cases) {
        // Testing for equality and comparing with same covers both directions, as some cases
        // demand that the texels differ.
        EXPECT_EQ(c.a == c.b, c.same) << c.name;
    }
    // The references -100 and 100 lie far to either side, so the outcome does not hang on the
    // exact texel value.
    const kqgtest::TexelLanes passed = texel(0, withReference(texelRequest(TexelRequest::SampleCompare, {0.5f, 0.5f}), -100.0f));
    const kqgtest::TexelLanes failed = texel(0, withReference(texelRequest(TexelRequest::SampleCompare, {0.5f, 0.5f}), 100.0f));
    // A comparison gives its result in all four channels: 1.0 where it passes, 0 where it fails.
    EXPECT_EQ(passed, (kqgtest::TexelLanes{fl(1), fl(1), fl(1), fl(1)})) << "a reference below the texel passes";
    EXPECT_EQ(failed, (kqgtest::TexelLanes{})) << "a reference above it fails";
}

}  // namespace
