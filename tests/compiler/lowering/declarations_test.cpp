// Declarations and constant definitions: small programs lowered through the road, then
// the compile record read back against the values the test works out from the tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/lowering_fixture.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace declarations_test {

namespace {

using kqgtest::dx10Operand;
using kqgtest::dx9Dst;
using kqgtest::Words;

// ---- D3D9 constant definitions ----------------------------------------------------------

enum : uint32_t { kDefb = 47, kDefi = 48, kDef = 81 };
enum : uint32_t { kFloatConst = 2, kIntConst = 7, kBoolConst = 14 };
// The compile record's groups of 16 constants: c0 to c255 in groups 0 to 15.
constexpr uint32_t kBoolGroup = 16, kIntGroup = 17;

// Every case table names its cases.
template <typename Case>
std::string caseNameOf(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// def/defi/defb with the instruction length of 2.0 and later given.
// `modifier` holds the destination token's result modifier (bits 20 to 23) and shift (24
// to 27) as they stand, shifted down to bit 0.
Words defineTokens(uint32_t version, uint32_t opcode, uint32_t type, uint32_t n, std::vector<uint32_t> values,
                   uint32_t modifier = 0) {
    Words words{version};
    const bool lengthGiven = (version & 0xFFFF) >= 0x200;
    words.push_back(opcode | (lengthGiven ? static_cast<uint32_t>(values.size() + 1) << 24 : 0));
    words.push_back(dx9Dst(type, n, 0xF, modifier));
    words.insert(words.end(), values.begin(), values.end());
    words.push_back(0x0000FFFF);
    return words;
}

struct DefinitionCase {
    const char* name;
    Words tokens;
    uint32_t group;
    uint32_t reg;
    std::vector<uint32_t> stored;  // the four values kept (a boolean's first only matters)
    uint32_t defFlags;             // SCM_CONST_DEFS_* afterwards
};

class DefinitionTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<DefinitionCase> {};

TEST_P(DefinitionTest, StoresTheValuesAndTheDefinitionBits) {
    const DefinitionCase& c = GetParam();
    ASSERT_EQ(lower(c.tokens), SCM_STATUS_SUCCESS);
    const uint32_t* stored = info()->constDefaults[c.group][c.reg];
    EXPECT_EQ(std::vector<uint32_t>(stored, stored + 4), c.stored);
    // Four bits per constant, eight constants to a mask word.
    const uint32_t* masks = &info()->constGroups[c.group].masks[SCM_CONST_DEFINED];
    for (uint32_t r = 0; r < 16; ++r) {
        EXPECT_EQ(masks[r / 8] >> (4 * (r % 8)) & 0xF, r == c.reg ? 0xFu : 0u) << "constant " << r;
    }
    EXPECT_EQ(info()->constDefFlags, c.defFlags);
    EXPECT_EQ(info()->constDefsPresent, c.defFlags != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, DefinitionTest,
    ::testing::Values(
        // Pixel shaders 1.x compute in [-1, 1]: their constants are clamped.
        DefinitionCase{"Ps14ClampsToMinusOneOne",
                       defineTokens(kqgtest::kPs14, kDef, kFloatConst, 0, {bits(2.0f), bits(-3.0f), bits(0.5f), bits(1.0f)}),
                       0, 0, {bits(1.0f), bits(-1.0f), bits(0.5f), bits(1.0f)}, 0},
        DefinitionCase{"Ps20KeepsTheValues",
                       defineTokens(kqgtest::kPs20, kDef, kFloatConst, 13, {bits(2.0f), bits(-3.0f), bits(0.5f), bits(1.0f)}),
                       0, 13, {bits(2.0f), bits(-3.0f), bits(0.5f), bits(1.0f)}, 0},
        DefinitionCase{"Vs30LastStoredFloatConstant",
                       defineTokens(kqgtest::kVs30, kDef, kFloatConst, 255, {1, 2, 3, 4}), 15, 15, {1, 2, 3, 4}, 0},
        DefinitionCase{"DefiI15", defineTokens(kqgtest::kVs30, kDefi, kIntConst, 15, {7, 0xFFFFFFFF, 0, 2}), kIntGroup,
                       15, {7, 0xFFFFFFFF, 0, 2}, SCM_CONST_DEFS_INT},
        DefinitionCase{"DefbB3", defineTokens(kqgtest::kPs20, kDefb, kBoolConst, 3, {1}), kBoolGroup, 3, {1, 0, 0, 0},
                       SCM_CONST_DEFS_BOOL}),
    caseNameOf<DefinitionCase>);

struct RefusedDefinitionCase {
    const char* name;
    Words tokens;
    uint32_t limit;  // every stage limit of the context
};

class RefusedDefinitionTest : public kqgtest::LoweringTest,
                              public ::testing::WithParamInterface<RefusedDefinitionCase> {};

// Refused whatever the context allows beyond the stored defaults: nothing is stored.
TEST_P(RefusedDefinitionTest, IsRefusedAndStoresNothing) {
    const RefusedDefinitionCase& c = GetParam();
    std::fill(std::begin(context_.constLimits), std::end(context_.constLimits), c.limit);
    EXPECT_EQ(lower(c.tokens), SCM_STATUS_INVALID);
    for (const SCM_CONST_GROUP_EXC& group : info()->constGroups) {
        EXPECT_EQ(group.masks[SCM_CONST_DEFINED], 0u);
        EXPECT_EQ(group.masks[SCM_CONST_DEFINED + 1], 0u);
    }
    EXPECT_EQ(info()->constDefsPresent, 0u);
}

constexpr uint32_t kDeviceLimits = 224;    // pixel float constants of the fixture's context
// Destination result modifiers and shifts, as defineTokens takes them.
constexpr uint32_t kSaturate = 0x1, kTimesTwo = 0x10, kTimesFour = 0x20;
constexpr uint32_t kSoftwareLimits = 8192;  // what software vertex processing allows

INSTANTIATE_TEST_SUITE_P(
    Definitions, RefusedDefinitionTest,
    ::testing::Values(
        RefusedDefinitionCase{"DefAtThePixelLimit", defineTokens(kqgtest::kPs20, kDef, kFloatConst, 224, {1, 2, 3, 4}),
                              kDeviceLimits},
        RefusedDefinitionCase{"DefC256", defineTokens(kqgtest::kVs30, kDef, kFloatConst, 256, {1, 2, 3, 4}),
                              kSoftwareLimits},
        RefusedDefinitionCase{"DefiI16", defineTokens(kqgtest::kVs30, kDefi, kIntConst, 16, {1, 2, 3, 4}),
                              kSoftwareLimits},
        RefusedDefinitionCase{"DefbB16", defineTokens(kqgtest::kPs20, kDefb, kBoolConst, 16, {1}), kSoftwareLimits},
        RefusedDefinitionCase{"DefiBeyondTheVertexLimit", defineTokens(kqgtest::kVs30, kDefi, kIntConst, 4, {1, 2, 3, 4}),
                              4},
        // A result modifier or shift would rename the constant to a temporary: the
        // definition would be stored under the temporary's number, past the table.
        RefusedDefinitionCase{"DefSat", defineTokens(kqgtest::kPs20, kDef, kFloatConst, 3, {1, 2, 3, 4}, kSaturate),
                              kDeviceLimits},
        RefusedDefinitionCase{"DefbX4Sat",
                              defineTokens(kqgtest::kPs20, kDefb, kBoolConst, 3, {1}, kSaturate | kTimesFour),
                              kDeviceLimits},
        RefusedDefinitionCase{"DefiX2", defineTokens(kqgtest::kVs30, kDefi, kIntConst, 2, {1, 2, 3, 4}, kTimesTwo),
                              kDeviceLimits}),
    caseNameOf<RefusedDefinitionCase>);

// ---- D3D10/D3D11 declarations -------------------------------------------------------------

// Token opcodes (the HIR numbers them 128 higher).
enum : uint32_t {
    kDclResource = 88,
    kDclOutputTopology = 92,
    kDclInputPrimitive = 93,
    kDclMaxOutputVertices = 94,
    kDclTemps = 104,
    kDclStream = 143,
    kDclInputControlPoints = 147,
    kDclTessDomain = 149,
    kDclTessPartitioning = 150,
    kDclTessOutputPrimitive = 151,
    kDclMaxTessFactor = 152,
    kDclThreadGroup = 155,
    kCustomData = 53,
};
enum : uint32_t { kPixel = 0, kGeometry = 2, kDomain = 4, kCompute = 5 };
constexpr uint32_t kResourceOperand = dx10Operand(7, 0, 0, 0, 1);
constexpr uint32_t kStreamOperand = dx10Operand(16, 0, 0, 0, 1);

// A resource declaration: its dimension in the control field, the return type per component.
void declareResource(kqgtest::Dx10Program& p, uint32_t t, uint32_t dimension, uint32_t returnTypes) {
    p.raw(kDclResource, dimension, {kResourceOperand, t, returnTypes});
}

// Header word 3 as the driver reads it: maximum vertices, output topology, input primitive.
uint32_t headerWord3(const SCM_SHADER_INFO_EXC& info) {
    return info.gsMaxOutputVertices | static_cast<uint32_t>(info.gsInputPrimitive) << 16;
}

struct DeclarationCase {
    const char* name;
    std::function<void(kqgtest::Dx10Program&)> declare;
    uint32_t programType;
    std::function<void(const SCM_SHADER_INFO_EXC&)> check;
};

class DeclarationTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<DeclarationCase> {};

TEST_P(DeclarationTest, RecordsWhatIsDeclared) {
    const DeclarationCase& c = GetParam();
    kqgtest::Dx10Program p(c.programType, 0x50);
    c.declare(p);
    const Words tokens = p.tokens();  // the record may point into them
    ASSERT_EQ(lower(tokens), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(program()->routines[0].lastMir != nullptr);
    c.check(*info());
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, DeclarationTest,
    ::testing::Values(
        DeclarationCase{"ResourcesTakeDenseIndicesOnce",
                        [](kqgtest::Dx10Program& p) {
                            declareResource(p, 3, 3, 0x5555);  // texture2d float
                            declareResource(p, 1, 4, 0x3333);  // texture2dms sint
                            declareResource(p, 3, 9, 0x5555);  // t3 again, texture2dmsarray
                        },
                        kPixel,
                        [](const SCM_SHADER_INFO_EXC& info) {
                            EXPECT_EQ(info.tDecls[3].denseIndex, 0u);  // the first declaration's
                            EXPECT_EQ(info.tDecls[1].denseIndex, 1u);
                            EXPECT_EQ(info.tDecls[3].dimension, 9u);
                            EXPECT_EQ(info.tDecls[1].dimension, 4u);
                            EXPECT_EQ(info.tDecls[3].returnType, 5u);
                            EXPECT_EQ(info.tDecls[1].returnType, 3u);
                            EXPECT_EQ(info.tDecls[0].denseIndex, SCM_NONE);
                            EXPECT_EQ(info.resourceSlotCounter, 2u);
                            EXPECT_EQ(info.msResourceCounter, 2u);
                            EXPECT_EQ(info.highestResource, 3u);
                        }},
        DeclarationCase{"GeometryShaderHeader",
                        [](kqgtest::Dx10Program& p) {
                            p.raw(kDclInputPrimitive, 7, {});     // triangle with adjacency
                            p.raw(kDclOutputTopology, 5, {});     // triangle strip
                            p.raw(kDclMaxOutputVertices, 0, {18});
                            p.raw(kDclStream, 0, {kStreamOperand, 1});
                        },
                        kGeometry,
                        [](const SCM_SHADER_INFO_EXC& info) {
                            EXPECT_EQ(headerWord3(info), 18u | 5u << 16 | 7u << 22);
                            EXPECT_EQ(info.gsInputVertexCount, 6u);
                            EXPECT_EQ(info.headerFlags & SCM_HDR_GS_TOPOLOGY_CLASS, 3u << 22);
                            EXPECT_EQ(info.currentOutputStream, 1u);
                        }},
        DeclarationCase{"LineStripIsOfTheLineClass",
                        [](kqgtest::Dx10Program& p) {
                            p.raw(kDclInputPrimitive, 1, {});  // point
                            p.raw(kDclOutputTopology, 3, {});  // line strip
                        },
                        kGeometry,
                        [](const SCM_SHADER_INFO_EXC& info) {
                            EXPECT_EQ(info.gsInputVertexCount, 1u);
                            EXPECT_EQ(info.headerFlags & SCM_HDR_GS_TOPOLOGY_CLASS, 2u << 22);
                        }},
        DeclarationCase{"PatchPrimitivesGiveTheirControlPoints",
                        [](kqgtest::Dx10Program& p) { p.raw(kDclInputPrimitive, 39, {}); },  // 32 control points
                        kGeometry,
                        [](const SCM_SHADER_INFO_EXC& info) {
                            EXPECT_EQ(info.gsInputVertexCount, 32u);
                            EXPECT_EQ(headerWord3(info) >> 22 & 0x3F, 39u);
                        }},
        DeclarationCase{"TessellatorWords",
                        [](kqgtest::Dx10Program& p) {
                            p.raw(kDclInputControlPoints, 3, {});
                            p.raw(kDclTessDomain, 2, {});           // triangle
                            p.raw(kDclTessPartitioning, 4, {});     // fractional even
                            p.raw(kDclTessOutputPrimitive, 4, {});  // triangle counter-clockwise
                            p.raw(kDclMaxTessFactor, 0, {bits(16.0f)});
                        },
                        kDomain,
                        [](const SCM_SHADER_INFO_EXC& info) {
                            EXPECT_EQ(info.hsWord, 3u | 2u << 12 | 4u << 14 | 4u << 17);
                            EXPECT_EQ(info.tessellationWord, bits(16.0f));
                        }},
        DeclarationCase{"ImmediateConstantBuffer",
                        [](kqgtest::Dx10Program& p) {
                            // customdata of class 3, its length with the two header words,
                            // two entries of four words
                            p.words({kCustomData | 3u << 11, 10, 1, 2, 3, 4, 5, 6, 7, 8});
                        },
                        kPixel,
                        [](const SCM_SHADER_INFO_EXC& info) {
                            EXPECT_EQ(info.icbEntries, 2u);
                            ASSERT_NE(info.icbData, nullptr);
                            EXPECT_EQ(std::vector<uint32_t>(info.icbData, info.icbData + 8),
                                      (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
                            EXPECT_EQ(info.icbPresent & 0x5, 0x4);
                        }},
        DeclarationCase{"ThreadGroupAndTemps",
                        [](kqgtest::Dx10Program& p) {
                            p.raw(kDclTemps, 0, {4});
                            p.raw(kDclThreadGroup, 0, {8, 4, 2});
                        },
                        kCompute,
                        [](const SCM_SHADER_INFO_EXC& info) {
                            EXPECT_EQ(info.threadGroupSize[0], 8u);
                            EXPECT_EQ(info.threadGroupSize[1], 4u);
                            EXPECT_EQ(info.threadGroupSize[2], 2u);
                        }}),
    caseNameOf<DeclarationCase>);

// ---- Constant buffers ------------------------------------------------------------------------

constexpr uint32_t kDclConstantBuffer = 89;
constexpr uint32_t kConstantBufferOperand = dx10Operand(8, 2, 1, 0xE4, 2);
constexpr uint32_t kLabelOperand = dx10Operand(10, 2, 1, 0xE4, 2);

struct ConstantBufferCase {
    const char* name;
    uint32_t version;
    uint32_t access;  // the control field: 1 dynamically indexed
    uint32_t buffer;
    uint32_t size;
    uint8_t flags;  // the buffer's declaration flags: 1 model above 4, 2 declared, 4 dynamic access
};

class ConstantBufferTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<ConstantBufferCase> {};

// The slot keeps its size and the declared bit the state manager reads; the declaration's
// own flags stand beside it, and the other slots stay undeclared.
TEST_P(ConstantBufferTest, RecordsSizeAndFlags) {
    const ConstantBufferCase& c = GetParam();
    kqgtest::Dx10Program p(kPixel, c.version);
    p.raw(kDclConstantBuffer, c.access, {kConstantBufferOperand, c.buffer, c.size});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    for (uint32_t b = 0; b < SCM_RESOURCE_DECLS; ++b) {
        const bool declared = b == c.buffer;
        EXPECT_EQ(info()->resourceDecls[b].used & 1, declared ? 1u : 0u) << "cb" << b;
        EXPECT_EQ(info()->resourceDecls[b].constantCount, declared ? c.size : 0u) << "cb" << b;
        EXPECT_EQ(info()->cbDeclFlags[b], declared ? c.flags : 0u) << "cb" << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Declarations, ConstantBufferTest,
                         ::testing::Values(ConstantBufferCase{"Model40Immediate", 0x40, 0, 0, 12, 0x2},
                                           ConstantBufferCase{"Model41Dynamic", 0x41, 1, 3, 4096, 0x6},
                                           ConstantBufferCase{"Model50Immediate", 0x50, 0, 13, 1, 0x3},
                                           ConstantBufferCase{"Model50Dynamic", 0x50, 1, 7, 256, 0x7}),
                         caseNameOf<ConstantBufferCase>);

// ---- Indexable temporaries --------------------------------------------------------------------

constexpr uint32_t kDclIndexableTemp = 105;
constexpr uint64_t kArraysInRegistersPass = 1ull << 41;

struct ArrayPlacement {
    uint8_t flags;  // 2 placed, 4 accessed relatively (a register candidate)
    uint32_t base;
};

struct IndexableTempCase {
    const char* name;
    uint64_t passMask;
    uint32_t budget;
    ArrayPlacement placements[3];  // x0[4] plain, x1[3] and x2[6] accessed relatively
    uint32_t budgetLeft;
    uint32_t memoryTotal;
    uint32_t arraysInRegisters;
};

class IndexableTempTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<IndexableTempCase> {};

// x1 and x2 are marked as relatively accessed before the lowering, as the pre-processing
// marks arrays that are read or written through a relative index.
TEST_P(IndexableTempTest, PlacesTheArrays) {
    const IndexableTempCase& c = GetParam();
    context_.passMask = c.passMask;
    kqgtest::Dx10Program p(kPixel, 0x50);
    p.raw(kDclIndexableTemp, 0, {0, 4, 4});
    p.raw(kDclIndexableTemp, 0, {1, 3, 4});
    p.raw(kDclIndexableTemp, 0, {2, 6, 4});
    ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(program()->xSharpCount, 3u);
    program()->xSharp[1].flags |= SCM_XSHARP_RELATIVE;
    program()->xSharp[2].flags |= SCM_XSHARP_RELATIVE;
    program()->xSharpBudget = c.budget;
    ASSERT_EQ(generate(), SCM_STATUS_SUCCESS);
    for (uint32_t x = 0; x < 3; ++x) {
        EXPECT_EQ(program()->xSharp[x].flags & 0x6, c.placements[x].flags) << "x" << x;
        EXPECT_EQ(program()->xSharp[x].base, c.placements[x].base) << "x" << x;
    }
    EXPECT_EQ(program()->xSharpBudget, c.budgetLeft);
    EXPECT_EQ(program()->xSharpMemOffset, c.memoryTotal);
    EXPECT_EQ(program()->xSharpInRegs, c.arraysInRegisters);
    EXPECT_EQ((info()->headerFlags & 1u << 9) != 0, c.arraysInRegisters != 0);
}

// Registers of array x: (x + 3216) * 256.
constexpr uint32_t arrayRegisters(uint32_t x) { return (x + 3216) * 256; }

INSTANTIATE_TEST_SUITE_P(
    Declarations, IndexableTempTest,
    ::testing::Values(
        // x1 fits the budget of 5, x2 no longer does: unplaced, budget and total unchanged.
        IndexableTempCase{"BudgetFitsTheFirst", kArraysInRegistersPass, 5,
                          {{0x2, 0}, {0x6, arrayRegisters(1)}, {0x4, 0}}, 2, 4, 1},
        IndexableTempCase{"BudgetFitsBoth", kArraysInRegistersPass, 9,
                          {{0x2, 0}, {0x6, arrayRegisters(1)}, {0x6, arrayRegisters(2)}}, 0, 4, 2},
        IndexableTempCase{"PassOff", 0, 9, {{0x2, 0}, {0x4, 0}, {0x4, 0}}, 9, 4, 0}),
    caseNameOf<IndexableTempCase>);

class ArraysInMemoryTest : public kqgtest::LoweringTest {};

// Arrays that are not register candidates take memory, one after the other.
TEST_F(ArraysInMemoryTest, FollowEachOther) {
    kqgtest::Dx10Program p(kPixel, 0x50);
    p.raw(kDclIndexableTemp, 0, {0, 4, 4});
    p.raw(kDclIndexableTemp, 0, {1, 7, 4});
    p.raw(kDclIndexableTemp, 0, {2, 2, 4});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->xSharp[0].base, 0u);
    EXPECT_EQ(program()->xSharp[1].base, 4u);
    EXPECT_EQ(program()->xSharp[2].base, 11u);
    EXPECT_EQ(program()->xSharpMemOffset, 13u);
}

// Declarations the tables cannot hold are refused and leave the record as it was.
struct RefusedDeclarationCase {
    const char* name;
    std::function<void(kqgtest::Dx10Program&)> declare;
    uint32_t programType;
};

class RefusedDeclarationTest : public kqgtest::LoweringTest,
                               public ::testing::WithParamInterface<RefusedDeclarationCase> {};

TEST_P(RefusedDeclarationTest, IsRefusedAndWritesNothing) {
    const RefusedDeclarationCase& c = GetParam();
    kqgtest::Dx10Program p(c.programType, 0x50);
    c.declare(p);
    EXPECT_EQ(lower(p.tokens()), SCM_STATUS_INVALID);
    EXPECT_EQ(headerWord3(*info()), 0u);
    EXPECT_EQ(info()->gsInputVertexCount, 0u);
    EXPECT_EQ(info()->resourceSlotCounter, 0u);
    EXPECT_EQ(info()->highestResource, SCM_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, RefusedDeclarationTest,
    ::testing::Values(
        RefusedDeclarationCase{"InputPrimitive40", [](kqgtest::Dx10Program& p) { p.raw(kDclInputPrimitive, 40, {}); },
                               kGeometry},
        RefusedDeclarationCase{"InputPrimitive63", [](kqgtest::Dx10Program& p) { p.raw(kDclInputPrimitive, 63, {}); },
                               kGeometry},
        RefusedDeclarationCase{"MaxOutputVerticesBeyond16Bits",
                               [](kqgtest::Dx10Program& p) { p.raw(kDclMaxOutputVertices, 0, {0x10000}); }, kGeometry},
        RefusedDeclarationCase{"ResourceT128",
                               [](kqgtest::Dx10Program& p) { declareResource(p, 128, 3, 0x5555); }, kPixel},
        // The decoder bounds the slot of a constant-buffer operand only: a constant buffer
        // declared with an operand of another type (a label) may name any first index.
        RefusedDeclarationCase{"ConstantBufferOfALabelPastTheSlots",
                               [](kqgtest::Dx10Program& p) {
                                   p.raw(kDclConstantBuffer, 0, {kLabelOperand, SCM_RESOURCE_DECLS, 2});
                               }, kPixel},
        RefusedDeclarationCase{"ConstantBufferOfALabelFarPastTheSlots",
                               [](kqgtest::Dx10Program& p) {
                                   p.raw(kDclConstantBuffer, 0, {kLabelOperand, 0x21000000, 2});
                               }, kPixel}),
    caseNameOf<RefusedDeclarationCase>);

}  // namespace

}  // namespace declarations_test
