/*
 * Runs the pre-scan over small D3D9 and D3D10 token streams and compares the counters it leaves in
 * the shader info record, the scratch size and the scratch heap with fixed numbers. Well-formed
 * streams go through twice, once through the walker of their format with an exact word count and
 * once through the public entry, which takes no count; malformed streams must be refused. The
 * other tests check what the walkers build on: the row lookup by opcode, the D3D9 source length
 * and the counting per row. Each walk stores the stream's first token in shaderVersion first, and
 * the same token picks the walker.
 */
#include "compiler/ir/token_prescan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/driver/token_formats.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/token_builder.h"

namespace token_prescan_test {

namespace {

using kqgtest::CompilerTest;

// A D3D9 version token has 0xFFFE (vertex) or 0xFFFF (pixel) in its upper half, then major and
// minor version in a byte each, so 0xFFFE0101 is vertex shader 1.1.
constexpr uint32_t kVs11 = 0xFFFE0101;
using kqgtest::kVs20;
constexpr uint32_t kVs30 = 0xFFFE0300;
using kqgtest::kPs20;
constexpr uint32_t kPs14 = 0xFFFF0104;
// A D3D10 version token keeps the major version in bits 4-7 and the program type from bit 16 on:
// type 1 is a vertex shader, type 0 a pixel shader.
constexpr uint32_t kVs40Token = 0x00010040;
constexpr uint32_t kPs40 = 0x00000040;
constexpr uint32_t kDx9End = 0x0000FFFF;

// D3D9 parameter tokens.
constexpr uint32_t kR0 = 0x800F0000;      // r0, all channels
constexpr uint32_t kR0xy = 0x80030000;    // r0.xy
constexpr uint32_t kV0 = 0x90E40000;      // v0
constexpr uint32_t kR1 = 0x80E40001;      // r1
constexpr uint32_t kP0 = 0xB0E41000;      // p0 (predicate token)
// Bit 13 (0x2000) of a D3D9 parameter token asks for relative addressing; from model 2.0 on, an
// address token such as kA0x then follows it.
constexpr uint32_t kC2Rel = 0xA0E42002;   // c[a0.x + 2]
constexpr uint32_t kA0x = 0xB0000000;     // a0.x, an address token
constexpr uint32_t kO0Rel = 0xE00F2000;   // o[a0.x]
constexpr uint32_t kT0 = 0xB0E40000;      // t0, register type 3
constexpr uint32_t kS0 = 0xA0E40800;      // s0
// D3D10 operand tokens.
constexpr uint32_t kOperandO0 = 0x001020F2;  // o0.xyzw
constexpr uint32_t kOperandV0 = 0x001010F2;  // v0.xyzw
// The low two bits give the component count, bits 2-3 the selection mode and, in mask mode, bits
// 4-7 the channels: 0x32 is four components, mask mode, channels x and y.
constexpr uint32_t kOperandR0xy = 0x00100032;
constexpr uint32_t kOperandR0Select = 0x0010000A;  // select-one mode
constexpr uint32_t kOperandR0Scalar = 0x00100001;  // one component
constexpr uint32_t kSourceV0 = 0x00101E46;
constexpr uint32_t kRet = 0x0100003E;

// expectCounters reads these as an array of nine words, so the order must stay the same here, in
// countersOf, in its name list and in the expected rows.
struct Counters {
    uint32_t hir, dst, src, labels, flow, mir, uses, defs, labels2;
};

struct StreamCase {
    const char* name;
    std::vector<uint32_t> tokens;
    // Traced for Dx9FlowAndLabels: loop, endloop and two rets are four flow rows, 16 HIR, and the
    // label makes 17. MIR is 4 + 3 + 1 + 1 = 9, with 18 uses and 9 definitions. The flow counter
    // reads 7 because a label adds three to it.
    Counters expected;
    // What the public entry must leave in scratchSize; the empty D3D10 program shows the size with
    // all counters at zero, 227912.
    uint32_t scratchSize;
};

// Expected counts by the rows the streams use: mov (1 dst, 1 src, 1 MIR per channel);
// tex (1 dst, 1 src, 4 MIR); loop (flow, 2 src, 4 MIR); endloop (flow, 3 MIR); ret
// (flow, 1 MIR); label (1 src); declarations, def, defi, dcl and custom data (HIR only).
// A flow row counts four HIR instructions; a relative address counts one more
// instruction of its row with all channels; a source of register type 3 adds 4 MIR,
// 4 definitions and 8 uses.
const StreamCase kStreams[] = {
    {"Dx9CommentBlockIsSkipped",
     {kVs20, 0x0002FFFE, 0x11111111, 0x22222222, 0x02000001, kR0, kV0, kDx9End},
     {1, 1, 1, 0, 0, 4, 8, 4, 0},
     239024},
    {"Dx9PredicatedInstructionSkipsItsPredicate",
     {kVs20, 0x13000001, kR0xy, kP0, kR1, kDx9End},
     {1, 1, 1, 0, 0, 2, 4, 2, 0},
     234120},
    {"Dx9RelativeSourceInVs20",
     {kVs20, 0x03000001, kR0, kC2Rel, kA0x, kDx9End},
     {2, 2, 2, 0, 0, 8, 16, 8, 0},
     251440},
    {"Dx9RelativeDestinationAndSourceInVs30",
     {kVs30, 0x04000001, kO0Rel, kA0x, kC2Rel, kA0x, kDx9End},
     {3, 3, 3, 0, 0, 12, 24, 12, 0},
     262552},
    {"Dx9RelativeSourceInVs11HasNoAddressToken",
     {kVs11, 0x00000001, kR0, kC2Rel, kDx9End},
     {1, 1, 1, 0, 0, 4, 8, 4, 0},
     239024},
    {"Dx9DefDefiDclPassOverTheirOperands",
     {kVs20, 0x0200001F, 0x80000000, 0x900F0000, 0x05000051, 0xA00F0000, 1, 2, 3, 4, 0x05000030, 0xF00F0000, 1,
      2, 3, 4, kDx9End},
     {3, 0, 0, 0, 0, 0, 0, 0, 0},
     233128},
    {"Dx9TextureSourceAddsItsLoads",
     {kPs20, 0x03000042, kR0, kT0, kS0, kDx9End},
     {1, 1, 1, 0, 0, 8, 16, 8, 0},
     248832},
    {"Dx9FlowAndLabels",
     {kVs20, 0x0200001B, 0xF0E40800, 0xF0E40000, 0x0000001D, 0x0000001C, 0x0100001E, 0xA0E41000, 0x0000001C, kDx9End},
     {17, 0, 3, 1, 7, 9, 18, 9, 1},
     283000},
    {"Dx10LengthTwoIsEmpty", {kVs40Token, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 227912},
    {"Dx10ImmediateConstantBufferCountsOtherCustomDataNot",
     {kPs40, 12, 0x00001835, 6, 1, 2, 3, 4, 0x00000035, 3, 7, kRet},
     {5, 0, 0, 0, 1, 1, 2, 1, 0},
     239384},
    {"Dx10DeclarationsAndDestinationMasks",
     {kVs40Token, 32, 0x0300005F, kOperandV0, 0, 0x03000065, kOperandO0, 0, 0x02000068, 1,  // dcl_input, dcl_output, dcl_temps
      0x05000036, kOperandO0, 0, kSourceV0, 0,                                         // mov o0.xyzw: 4
      0x86000036, 0x00000001, kOperandR0xy, 0, kSourceV0, 0,                           // extended, mov r0.xy: 2
      0x05000036, kOperandR0Select, 0, kSourceV0, 0,                                   // select mode: 4
      0x05000036, kOperandR0Scalar, 0, kSourceV0, 0,                                   // one component: 1
      kRet},
     {11, 4, 4, 0, 1, 12, 24, 12, 0},
     278200},
};

class TokenPrescanTest : public CompilerTest, public ::testing::WithParamInterface<StreamCase> {};

Counters countersOf(const SCM_SHADER_INFO_EXC* pInfo) {
    return {pInfo->hirEstimate, pInfo->dstCount,    pInfo->srcCount,    pInfo->labelCount, pInfo->flowCount,
            pInfo->mirEstimate, pInfo->useEstimate, pInfo->defEstimate, pInfo->labelCount2};
}

void expectCounters(const Counters& actual, const Counters& expected) {
    // Both structs are walked from their first member, which works while Counters holds nothing
    // but uint32_t; names puts the counter's name into a failure message.
    const uint32_t* a = &actual.hir;
    const uint32_t* e = &expected.hir;
    const char* names[] = {"hir", "dst", "src", "labels", "flow", "mir", "uses", "defs", "labels2"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(a[i], e[i]) << names[i];
    }
}

TEST_P(TokenPrescanTest, WalkGivesTheCountersOfItsRows) {
    const StreamCase& c = GetParam();
    info()->shaderVersion = c.tokens[0];
    // The count is exact, so a walker that needs a token beyond the stream must notice it from
    // this number.
    const uint32_t words = static_cast<uint32_t>(c.tokens.size());
    const int status = scmIsDx10Stream(c.tokens[0]) ? scmPreprocessMSTokenDX10(info(), c.tokens.data(), words)
                                                   : scmPreprocessMSTokenDX9(info(), c.tokens.data(), words);
    ASSERT_EQ(status, SCM_STATUS_SUCCESS);
    expectCounters(countersOf(info()), c.expected);
}

// Unlike the walkers, the public entry is told no word count and has to find the end from the
// stream itself, the D3D9 end token or the D3D10 length token.
TEST_P(TokenPrescanTest, PublicEntrySizesAndCreatesTheScratchHeap) {
    const StreamCase& c = GetParam();
    info()->shaderVersion = c.tokens[0];
    ASSERT_EQ(scmPreprocessMSTokenForAllocation(info(), c.tokens.data()), SCM_STATUS_SUCCESS);
    expectCounters(countersOf(info()), c.expected);
    EXPECT_EQ(info()->scratchSize, c.scratchSize);
    ASSERT_NE(context_.scratchHeap, nullptr);
    // The heap is created 4096 bytes larger than the computed size, so the empty program's 227912
    // becomes 232008.
    EXPECT_EQ(context_.scratchHeap->initialSize, c.scratchSize + 4096);
}

// The case name becomes part of the test's name, so it must be unique in its table and hold no
// spaces.
INSTANTIATE_TEST_SUITE_P(Streams, TokenPrescanTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// Each stream breaks one rule of length or opcode. 0x0010FFFE, for example, announces a comment of
// 16 words where two are left, and 0x05000036 an instruction of five words in a program with two
// left.
struct MalformedCase {
    const char* name;
    std::vector<uint32_t> tokens;
};

// Each is refused within its exact word count: under the address sanitizer a read past
// the stream would fail the test.
const MalformedCase kMalformed[] = {
    {"Dx9OpcodeWithoutRow", {kVs20, 0x00000074, kDx9End}},
    {"Dx9NoEndToken", {kVs20, 0x02000001, kR0, kV0}},
    {"Dx9CommentPastTheEnd", {kVs20, 0x0010FFFE, 1, kDx9End}},
    {"Dx9OperandPastTheEnd", {kVs20, 0x02000001, kR0}},
    {"Dx9AddressTokenInsteadOfEnd", {kVs20, 0x03000001, kR0, kC2Rel, kA0x}},
    // A D3D9-style version of model 4 or above: the decoding would read it as D3D10 tokens.
    {"Dx9StyleVersionOfModel4", {0xFFFF0400, 0x02000001, kR0, kV0, kDx9End}},
    {"Dx9StyleVersionOfModel59", {0xFFFF3B04, 0x02000001, kR0, kV0, kDx9End}},
    {"Dx10OpcodeWithoutRow", {kPs40, 3, 0x010000DE}},
    {"Dx10OpcodeWrappingIntoTheDx9Range", {kPs40, 3, 0x01000780}},
    {"Dx10LengthZero", {kPs40, 3, 0x00000036}},
    {"Dx10CustomDataOfLengthOne", {kPs40, 4, 0x00001835, 1}},
    {"Dx10CustomDataPastTheProgram", {kPs40, 4, 0x00001835, 6}},
    {"Dx10InstructionPastTheProgram", {kPs40, 4, 0x05000036, kOperandO0}},
    {"Dx10DestinationOutsideItsInstruction", {kPs40, 3, 0x01000036}},
    {"Dx10ProgramPastTheWords", {kPs40, 10, kRet}},
    {"Dx10ShorterThanItsHeader", {kPs40}},
};

class MalformedStreamTest : public CompilerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedStreamTest, IsRefused) {
    const MalformedCase& c = GetParam();
    info()->shaderVersion = c.tokens[0];
    const uint32_t words = static_cast<uint32_t>(c.tokens.size());
    const bool dx10 = scmIsDx10Stream(c.tokens[0]);
    EXPECT_EQ(dx10 ? scmPreprocessMSTokenDX10(info(), c.tokens.data(), words)
                   : scmPreprocessMSTokenDX9(info(), c.tokens.data(), words),
              SCM_STATUS_INVALID);
    // The D3D10 length token bounds the public entry's walk; no heap is made.
    if (dx10 && words >= 2 && c.tokens[1] <= words) {
        // A length token beyond the real words is kept from this call, since the public entry
        // would take it as the bound and read past the vector; a stream of one word has no length
        // token at all.
        EXPECT_EQ(scmPreprocessMSTokenForAllocation(info(), c.tokens.data()), SCM_STATUS_INVALID);
        EXPECT_EQ(context_.scratchHeap, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, MalformedStreamTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrescanTables, RowsGivenForTheirOpcodes) {
    struct Row {
        uint32_t opcode;
        // The seven words are opcode, destinations, flow, sources, HIR, MIR and the per-channel
        // flag. The row of 36 thus has one destination, one source, 4 HIR and 4 MIR for each
        // enabled channel.
        PRE_DECODE_INSTR_EXC_tag row;
    };
    const Row given[] = {
        {1, {1, 1, 0, 1, 1, 1, 1}},       {16, {16, 1, 0, 1, 1, 10, 0}},  {20, {20, 1, 0, 2, 5, 4, 0}},
        {23, {23, 1, 0, 2, 3, 3, 0}},     {27, {27, 0, 1, 2, 1, 4, 0}},   {32, {32, 1, 0, 2, 1, 7, 0}},
        {36, {36, 1, 0, 1, 4, 4, 1}},     {37, {37, 1, 0, 3, 1, 14, 0}},  {40, {40, 0, 1, 1, 2, 3, 0}},
        {68, {68, 1, 0, 1, 1, 16, 0}},    {87, {87, 1, 0, 0, 1, 8, 0}},   {640, {640, 2, 0, 1, 1, 0, 0}},
        {675, {675, 1, 0, 4, 1, 7, 1}},
    };
    for (const Row& g : given) {
        const PRE_DECODE_INSTR_EXC_tag* pRow = scmGetPreDecoder(g.opcode);
        ASSERT_NE(pRow, nullptr) << g.opcode;
        // Compares the row as seven consecutive words from opcode on, so a failure prints the
        // whole row and not one field.
        EXPECT_EQ(std::vector<uint32_t>(&pRow->opcode, &pRow->opcode + 7),
                  std::vector<uint32_t>(&g.row.opcode, &g.row.opcode + 7))
            << g.opcode;
    }
}

// The opcode in a row need not be the one asked for: 50 gives a row with opcode 0 and 120 one with
// 186. From 640 on the extension table is indexed by opcode less 640, so 677 is its row 37.
TEST(PrescanTables, IndexingFollowsTheOpcodeTables) {
    EXPECT_EQ(scmGetPreDecoder(50)->opcode, 0u);    // a D3D9 row that fails validation
    EXPECT_EQ(scmGetPreDecoder(120)->opcode, 186u);  // a filler
    EXPECT_EQ(scmGetPreDecoder(182)->opcode, 182u);
    EXPECT_EQ(scmGetPreDecoder(347)->opcode, 347u);
    EXPECT_EQ(scmGetPreDecoder(677), &PreDecodeOglExt_EXC[37]);
    // The placeholders live in the last rows of the main table.
    EXPECT_EQ(scmGetPreDecoder(678), &PreDecode_EXC[348]);
    EXPECT_EQ(scmGetPreDecoder(679), &PreDecode_EXC[349]);
    EXPECT_EQ(PreDecode_EXC[348].opcode, 678u);
    EXPECT_EQ(PreDecode_EXC[349].opcode, 679u);
    // These are the first opcode past the main table, one in the gap, the last before the
    // extension table, the first past the placeholders, and the largest value, which a range check
    // that wraps would let through.
    for (uint32_t opcode : {350u, 500u, 639u, 680u, 0xFFFFFFFFu}) {
        EXPECT_EQ(scmGetPreDecoder(opcode), nullptr) << opcode;
    }
    for (uint32_t row = 0; row < SCM_PREDECODE_EXT_ROWS; ++row) {
        EXPECT_EQ(PreDecodeOglExt_EXC[row].opcode, 640 + row);
    }
}

// From version 2.0 on the count comes from bits 24-27 of the token: length 3 less one destination
// token leaves 2, and length 1 less two is held at 0. Earlier versions take the table's count,
// with exceptions for a few texture opcodes.
TEST(Dx9SourceLength, ByVersionAndOpcode) {
    struct Case {
        uint32_t version, token, tableSources, destinationTokens, expected;
    };
    const Case cases[] = {
        {kVs20, 0x03000001, 1, 1, 2},  // the length less the destination
        {kVs30, 0x03000001, 1, 2, 1},  // a relative destination takes two tokens
        {kVs20, 0x01000001, 1, 2, 0},  // never below zero
        {kVs11, 0x00000004, 3, 1, 3},  // before 2.0: the table
        {0xFFFF0103, 0x00000040, 1, 1, 0},  // texcoord before 1.4
        {kPs14, 0x00000040, 1, 1, 1},
        {kPs14, 0x00000042, 1, 1, 1},  // tex
        {kVs11, 0x00000071, 1, 1, 0},  // texc outside pixel shaders 1.4
        {kVs20, 0x04000068, 0, 0, 0},  // swz: never
        {kVs11, 0x00000068, 2, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmGetDx9SourceLength_exc(c.version, c.token, c.tableSources, c.destinationTokens), c.expected)
            << std::hex << c.version << " " << c.token;
    }
}

TEST(PrescanCounting, PerChannelRowsMultiplyByTheEnabledChannels) {
    auto info = std::make_unique<SCM_SHADER_INFO_EXC>();
    // Mask 0x5 enables two channels, so the row's 4 MIR count twice; its 4 HIR do not depend on
    // the mask.
    scmCollectShaderInformation(info.get(), scmGetPreDecoder(36), 0x5);  // nrm: 4 per channel
    EXPECT_EQ(info->mirEstimate, 8u);
    EXPECT_EQ(info->hirEstimate, 4u);
    // The same record is passed on, so the counters add up: 8 + 10 = 18 MIR, as many definitions
    // and twice as many uses.
    scmCollectShaderInformation(info.get(), scmGetPreDecoder(16), 0x5);  // lit: 10 whatever the mask
    EXPECT_EQ(info->mirEstimate, 18u);
    EXPECT_EQ(info->defEstimate, 18u);
    EXPECT_EQ(info->useEstimate, 36u);
    // D3D10 opcodes sit 128 above their own number in the row index: label is 44 + 128 = 172,
    // switch 76 + 128 = 204.
    scmCollectShaderInformation(info.get(), scmGetPreDecoder(172), 0);  // D3D10 label
    EXPECT_EQ(info->labelCount, 1u);
    EXPECT_EQ(info->labelCount2, 1u);
    EXPECT_EQ(info->flowCount, 3u);
    scmCollectShaderInformation(info.get(), scmGetPreDecoder(204), 0);  // switch
    EXPECT_EQ(info->flowCount, 4u);
    // The terms are nrm, lit, label and switch; switch is a flow row and counts four.
    EXPECT_EQ(info->hirEstimate, 4u + 1 + 1 + 4);
}

}  // namespace

}  // namespace token_prescan_test
