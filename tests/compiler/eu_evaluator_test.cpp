// The test-side EU evaluator on hand-encoded words: one row per modelled operation with its
// operands, predicate and repeat count and the lanes expected, the branches and calls with
// their return addresses, and words it does not model.
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/eu_word_builder.h"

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

uint32_t fl(float f) { return std::bit_cast<uint32_t>(f); }

using kqgtest::Word;

using namespace kqgtest::eu;

// A program: the words at addresses 0, 1, ...; the end JUMP appended.
std::vector<EuCodeWord> program(const std::vector<uint64_t>& words) {
    std::vector<EuCodeWord> code;
    for (uint64_t w : words) {
        code.push_back({static_cast<uint32_t>(code.size()), w});
    }
    code.push_back({static_cast<uint32_t>(code.size()), Word(kJump).imm32(0)});
    return code;
}

struct OperationCase {
    const char* name;
    std::vector<uint64_t> words;
    std::map<uint32_t, uint32_t> registers;   // general registers before
    std::map<uint32_t, bool> predicates;      // predicates before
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
    {"FMOV keeps a denormal and sets the NaN flag",
     {Word(kFmov).dst(8).src0(0), Word(kFmov).dst(9).src0(1).setFlags(), Word(kMov).dst(10).src0(16, 2)},
     {{0, 0x00000001}, {1, 0x7FC00000}}, {}, {{8, 1}, {9, 0x7FC00000}, {10, 0xFFFFFFFF}}},
    {"MOV under a negated predicate does not run", {Word(kMov).dst(8).src0(0).pred(2, true)}, {{0, 1}, {8, 9}},
     {{2, true}}, {{8, 9}}},
    {"FLTFX float to integer, signed and unsigned",
     {Word(kFltfx).dst(8).src0(0).imm16(0x47C0).sign(), Word(kFltfx).dst(9).src0(0).imm16(0x47C0).saturate()},
     {{0, fl(-3.75f)}}, {}, {{8, 0xFFFFFFFD}, {9, 0}}},
    {"FXTFL integer to float, signed and unsigned",
     {Word(kFxtfl).dst(8).src0(0).imm16(0x7C0).sign(), Word(kFxtfl).dst(9).src0(0).imm16(0x7C0)},
     {{0, 0xFFFFFFFF}}, {}, {{8, fl(-1)}, {9, fl(4294967296.0f)}}},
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
};

class EuEvaluatorTest : public ::testing::TestWithParam<OperationCase> {};

TEST_P(EuEvaluatorTest, ComputesTheLanes) {
    const OperationCase& row = GetParam();
    EuEvaluator eu(program(row.words));
    for (const auto& [reg, bits] : row.registers) {
        eu.setRegister(reg, bits);
    }
    for (const auto& [p, on] : row.predicates) {
        eu.setPredicate(p, on);
    }
    const kqgtest::EuRunResult result = eu.run();
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    for (const auto& [reg, bits] : row.expected) {
        EXPECT_EQ(eu.reg(reg), bits) << "R" << reg << std::hex << " = 0x" << eu.reg(reg) << ", expected 0x" << bits;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, EuEvaluatorTest, ::testing::ValuesIn(kOperationCases),
                         [](const ::testing::TestParamInfo<OperationCase>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name + "_" + std::to_string(info.index);
                         });

TEST(EuEvaluatorClamp, ClampsBetweenZeroAndSourceOne) {
    EuEvaluator eu(program({Word(kClamp).dst(8).src0(0).src1(4).repeat(3)}));
    const uint32_t in[3] = {fl(-1), fl(7), fl(0.5f)};
    for (uint32_t i = 0; i < 3; ++i) {
        eu.setRegister(i, in[i]);
        eu.setRegister(4 + i, fl(5));
    }
    ASSERT_EQ(eu.run().end, EuRunEnd::Finished);
    EXPECT_EQ(eu.reg(8), 0u);
    EXPECT_EQ(eu.reg(9), fl(5));
    EXPECT_EQ(eu.reg(10), fl(0.5f));
}

// Loads: CLD by its address word (group, register, channel), CLD_IO by index and offset,
// ILD and INTP by input register and channel; CLD also leaves its value in CC.
TEST(EuEvaluatorLoads, ReadConstantsAndInputsWhereTheWordsName) {
    EuEvaluator eu(program({
        Word(kCld).dst(8).imm32(2u << 20 | 2u << 12 | 3).repeat(2),  // c35.z, c35.w
        Word(kFmov).dst(10).src0(kCc, 2),
        Word(kCldIo).dst(11).src0(0).set(12, 19, 1).set(20, 21, 1).set(23, 31, 0x1FF),  // cb1[r0 - 1].y
        Word(kIld).dst(12).src0(2).repeat(2),
        Word(kCldIo).dst(15).src0(0).set(12, 21, 255).set(23, 31, 30),  // D3D9 c[r0 + 30].x: c35.x
        Word(kIntpLinear).dst(14).src0(3).set(22, 23, 2),
    }));
    eu.setConstant(16384 * 2 + 4 * 3 + 2, fl(1));
    eu.setConstant(16384 * 2 + 4 * 3 + 3, fl(2));
    eu.setConstant(16384 * 1 + 4 * 4 + 1, fl(3));
    eu.setConstant(16384 * 2 + 4 * 3, fl(7));
    eu.setRegister(0, 5);
    eu.setInput(8, fl(4));
    eu.setInput(9, fl(5));
    eu.setInput(14, fl(6));
    ASSERT_EQ(eu.run().end, EuRunEnd::Finished);
    EXPECT_EQ(eu.reg(8), fl(1));
    EXPECT_EQ(eu.reg(9), fl(2));
    EXPECT_EQ(eu.reg(10), fl(1));
    EXPECT_EQ(eu.reg(11), fl(3));
    EXPECT_EQ(eu.reg(12), fl(4));
    EXPECT_EQ(eu.reg(13), fl(5));
    EXPECT_EQ(eu.reg(14), fl(6));
    EXPECT_EQ(eu.reg(15), fl(7));
}

TEST(EuEvaluatorEmits, WriteOutputsBySlotTargetAndDepthAndKill) {
    EuEvaluator eu(program({
        Word(kEmit).src0(0).set(12, 15, 0x2).set(22, 26, 3).repeat(2),
        Word(kEmitclr).src0(4).set(12, 15, 0xF).set(22, 26, 1).repeat(4),
        Word(kEmitz).src0(2).set(12, 15, 0x1),
        Word(kEmitmsk).src0(5, 2),
    }));
    for (uint32_t r = 0; r < 8; ++r) {
        eu.setRegister(r, 100 + r);
    }
    ASSERT_EQ(eu.run().end, EuRunEnd::Finished);
    const auto& out = eu.outputs();
    EXPECT_EQ(out.at({EuOutputKind::Slot, 13}), 100u);
    EXPECT_EQ(out.at({EuOutputKind::Slot, 14}), 101u);
    EXPECT_EQ(out.count({EuOutputKind::Slot, 12}), 0u);
    EXPECT_EQ(out.at({EuOutputKind::Colour, 4}), 104u);
    EXPECT_EQ(out.at({EuOutputKind::Colour, 7}), 107u);
    EXPECT_EQ(out.at({EuOutputKind::Depth, 0}), 102u);
    EXPECT_TRUE(eu.killed());
}

// Branches: a taken B skips, a B whose predicate is off falls through, the delay slots
// run before the target, BL leaves the address after its delay slots for BR, and a JUMP
// of displacement 0 ends the program.
TEST(EuEvaluatorBranches, TakeTheirTargetsAfterTheDelaySlotsAndReturn) {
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
    eu.setRegister(8, 0);
    eu.setRegister(12, 0);
    const kqgtest::EuRunResult result = eu.run();
    ASSERT_EQ(result.end, EuRunEnd::Finished) << result.detail();
    EXPECT_EQ(eu.reg(8), 0u);
    EXPECT_EQ(eu.reg(9), 2u);
    EXPECT_EQ(eu.reg(10), 3u);
    EXPECT_EQ(eu.reg(11), 5u);
    EXPECT_EQ(eu.reg(12), 0u);
    std::vector<uint32_t> addresses;
    for (const kqgtest::EuTraceStep& step : eu.trace()) {
        addresses.push_back(step.address);
    }
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0, 2, 3, 4, 7, 8, 5, 6, 10}));
}

// A word without an address of its own runs before the word at its address.
TEST(EuEvaluatorBranches, AWordSharingTheNextAddressRunsFirst) {
    EuEvaluator eu({{0, Word(kIld).dst(0).src0(0)}, {0, Word(kFmov).dst(8).src0(0)}, {1, Word(kJump).imm32(0)}});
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
    const Case cases[] = {
        {"SIN", Word(kSin).dst(8).src0(0), EuRunEnd::NotModelled},
        {"FLTFX_CC", Word(kFltfxCc).dst(8).src0(0).imm16(0x47C0), EuRunEnd::NotModelled},
        {"a sample", Word(kSamp).dst(8).src0(0), EuRunEnd::NotModelled},
        {"FLTFX with another control word", Word(kFltfx).dst(8).src0(0).imm16(0xC7C0), EuRunEnd::NotModelled},
        {"an indexed source", Word(kFadd).dst(8).src0(0, 1).src1(0), EuRunEnd::NotModelled},
        {"a register never written", Word(kFadd).dst(8).src0(0).src1(7), EuRunEnd::Fault},
    };
    for (const Case& c : cases) {
        EuEvaluator eu(program({c.word}));
        eu.setRegister(0, fl(1));
        const kqgtest::EuRunResult result = eu.run();
        EXPECT_EQ(result.end, c.end) << c.what << ": " << result.detail();
        EXPECT_FALSE(result.what.empty()) << c.what;
    }
}

}  // namespace
