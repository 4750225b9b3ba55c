// Input and output declarations: small programs lowered through the road, then the I/O
// maps and their system-value records read back against what the test works out from the
// declarations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace io_declarations_test {

namespace {

using kqgtest::dx10Operand;
using kqgtest::dx9Dst;
using kqgtest::Words;

template <typename Case>
std::string caseNameOf(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Channel flag bits of the maps: used or indexed, declared, interpolated, centroid,
// perspective-correct (on outputs: mapped by an instruction that reads or writes them),
// and (second byte) sample frequency.
enum : uint32_t {
    kUsed = 0x01,
    kCorrected = 0x04,
    kDeclared = 0x08,
    kInterpolated = 0x10,
    kCentroid = 0x20,
    kPerspective = 0x80,
    kSample = 0x100,
};
constexpr uint32_t kNoUsage = 56;

// What a channel of a map holds after the declarations.
struct ChannelState {
    uint32_t flags;
    uint32_t usage;
    uint32_t usageIndex;
};

void expectChannels(const INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t mask, const ChannelState& state) {
    for (uint32_t c = 0; c < 4; ++c) {
        const IO_MAP_ENTRY_EXC& entry = map.entries[slot][c];
        SCOPED_TRACE("slot " + std::to_string(slot) + " channel " + std::to_string(c));
        if (mask & 1u << c) {
            EXPECT_EQ(entry.laneFlags & 0x1FF, state.flags);
            EXPECT_EQ(entry.usage, state.usage);
            EXPECT_EQ(entry.usageIndex, state.usageIndex);
        } else {
            EXPECT_EQ(entry.laneFlags & 0x1FF, 0u);
        }
    }
}

void expectRecord(const IO_USAGE_RECORD_EXC& record, const IO_USAGE_RECORD_EXC& expected) {
    EXPECT_EQ(record.present, expected.present);
    EXPECT_EQ(record.slot, expected.slot);
    EXPECT_EQ(record.channel, expected.channel);
    EXPECT_EQ(record.mask, expected.mask);
}

// ---- D3D9 dcl --------------------------------------------------------------------------------

using kqgtest::kPs30;
enum : uint32_t { kDx9Input = 1, kDx9Texture = 3, kDx9Output = 6, kDx9Misc = 17 };
enum : uint32_t { kTexcoord = 5, kColor = 10, kFog = 11 };

// dcl with its usage token (usage, usage index) and its destination.
Words dcl(uint32_t version, uint32_t usage, uint32_t index, uint32_t destination) {
    return kqgtest::Dx9Program(version).add(31, {0x80000000u | usage | index << 16, destination}).tokens();
}

struct Dx9Case {
    const char* name;
    Words tokens;
    bool output;
    uint32_t slot;
    uint32_t mask;
    ChannelState state;
};

class Dx9DeclarationTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<Dx9Case> {};

TEST_P(Dx9DeclarationTest, DeclaresTheSlot) {
    const Dx9Case& c = GetParam();
    ASSERT_EQ(lower(c.tokens), SCM_STATUS_SUCCESS);
    const INPUT_MAPPING_EXC& map = c.output ? info()->outputMap : info()->inputMap;
    expectChannels(map, c.slot, c.mask, c.state);
    EXPECT_EQ(map.highestSlot, c.slot);
}

constexpr uint32_t kInterpolatedInput = kDeclared | kInterpolated | kPerspective;

INSTANTIATE_TEST_SUITE_P(
    Declarations, Dx9DeclarationTest,
    ::testing::Values(
        // t# of pixel shaders 2.0 are texture coordinates from slot 2 on.
        Dx9Case{"Ps20TextureT3", dcl(kqgtest::kPs20, 0, 0, dx9Dst(kDx9Texture, 3)), false, 5, 0xF,
                {kInterpolatedInput, kTexcoord, 0}},
        Dx9Case{"Ps20TextureCentroid", dcl(kqgtest::kPs20, 0, 0, dx9Dst(kDx9Texture, 0, 0xF, 4)), false, 2, 0xF,
                {kInterpolatedInput | kCentroid, kTexcoord, 0}},
        // Inputs of pixel shaders below 3.0 are colours, at the centroid.
        Dx9Case{"Ps20InputIsACentroidColour", dcl(kqgtest::kPs20, 0, 0, dx9Dst(kDx9Input, 1)), false, 1, 0xF,
                {kInterpolatedInput | kCentroid, kColor, 0}},
        Dx9Case{"Ps30ColourIsCentroid", dcl(kPs30, kColor, 1, dx9Dst(kDx9Input, 4, 0x7)), false, 4, 0x7,
                {kInterpolatedInput | kCentroid, kColor, 1}},
        Dx9Case{"Ps30Texcoord", dcl(kPs30, kTexcoord, 2, dx9Dst(kDx9Input, 0, 0x3)), false, 0, 0x3,
                {kInterpolatedInput, kTexcoord, 2}},
        // vFace: channel x, not interpolated.
        Dx9Case{"Ps30Face", dcl(kPs30, 0, 0, dx9Dst(kDx9Misc, 1, 0x1)), false, 11, 0x1,
                {kDeclared | kPerspective, 29, 0}},
        Dx9Case{"Ps30Position", dcl(kPs30, 0, 0, dx9Dst(kDx9Misc, 0)), false, 10, 0xF, {kInterpolatedInput, 0, 0}},
        // Vertex shaders 3.0 declare their outputs with the destination's mask.
        Dx9Case{"Vs30FogOutput", dcl(kqgtest::kVs30, kFog, 0, dx9Dst(kDx9Output, 7, 0x1)), true, 7, 0x1,
                {kInterpolatedInput, kFog, 0}},
        Dx9Case{"Vs20InputAllChannels", dcl(kqgtest::kVs20, 3, 1, dx9Dst(kDx9Input, 2, 0x1)), false, 2, 0xF,
                {kInterpolatedInput, 3, 1}}),
    caseNameOf<Dx9Case>);

class TexcoordOutputTest : public kqgtest::LoweringTest {};

// A texture-coordinate output counts its distinct channels in the record of its index.
TEST_F(TexcoordOutputTest, CountsDistinctChannels) {
    const Words tokens = kqgtest::Dx9Program(kqgtest::kVs30)
                             .add(31, {0x80000000u | kTexcoord | 3u << 16, dx9Dst(kDx9Output, 4, 0x3)})
                             .add(31, {0x80000000u | kTexcoord | 3u << 16, dx9Dst(kDx9Output, 4, 0x6)})
                             .tokens();
    ASSERT_EQ(lower(tokens), SCM_STATUS_SUCCESS);
    expectRecord(info()->outputMap.usageRecords[59 + 3], {1, 4, 0x7, 3});
    expectChannels(info()->outputMap, 4, 0x7, {kInterpolatedInput, kTexcoord, 3});
}

// ---- D3D10/D3D11 declarations ------------------------------------------------------------------

enum : uint32_t {
    kDclIndexRange = 91,
    kDclInput = 95,
    kDclInputSgv,
    kDclInputSiv,
    kDclInputPs,
    kDclInputPsSgv,
    kDclInputPsSiv,
    kDclOutput,
    kDclOutputSgv,
    kDclOutputSiv,
    kDclGlobalFlags = 106,
    kDclStream = 143,
};
enum : uint32_t { kPixel = 0, kVertex = 1, kGeometry = 2, kHull = 3, kCompute = 5 };
enum : uint32_t { kInputOperand = 1, kOutputOperand = 2, kThreadIdOperand = 32 };
enum : uint32_t { kOutputControlPointIdOperand = 22, kForkInstanceIdOperand = 23, kJoinInstanceIdOperand = 24 };
enum : uint32_t { kRet = 62, kHsDecls = 113, kHsControlPointPhase, kHsForkPhase, kHsJoinPhase };
enum : uint32_t { kDclOutputControlPointCount = 148, kDclForkInstances = 153, kDclJoinInstances = 154 };
// Interpolation modes.
enum : uint32_t { kConstant = 1, kLinear = 2, kLinearCentroid = 3, kNoPerspective = 4, kLinearSample = 6 };
// System-value names.
enum : uint32_t { kPosition = 1, kClipDistance = 2, kInstanceId = 8, kSampleIndex = 10, kLineDensityFactor = 16 };

Words reg(uint32_t type, uint32_t n, uint32_t mask) { return {dx10Operand(type, 2, 0, mask, 1), n}; }

void declare(kqgtest::Dx10Program& p, uint32_t opcode, uint32_t type, uint32_t n, uint32_t mask, uint32_t control = 0) {
    p.add(opcode, {reg(type, n, mask)}, control);
}

void declareNamed(kqgtest::Dx10Program& p, uint32_t opcode, uint32_t type, uint32_t n, uint32_t mask, uint32_t name,
                  uint32_t control = 0) {
    p.add(opcode, {reg(type, n, mask), {name}}, control);
}

struct Dx10Case {
    const char* name;
    uint32_t programType;
    std::function<void(kqgtest::Dx10Program&)> declare;
    std::function<void(const SCM_SHADER_INFO_EXC&)> check;
};

class Dx10DeclarationTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<Dx10Case> {};

TEST_P(Dx10DeclarationTest, FillsTheMaps) {
    const Dx10Case& c = GetParam();
    kqgtest::Dx10Program p(c.programType, 0x50);
    c.declare(p);
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    c.check(*info());
}

constexpr uint32_t kOutputFlags = kDeclared | kInterpolated;

INSTANTIATE_TEST_SUITE_P(
    Declarations, Dx10DeclarationTest,
    ::testing::Values(
        Dx10Case{"LinearCentroidXY",
                 kPixel,
                 [](kqgtest::Dx10Program& p) { declare(p, kDclInputPs, kInputOperand, 1, 0x3, kLinearCentroid); },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectChannels(info.inputMap, 1, 0x3,
                                    {kDeclared | kInterpolated | kCentroid | kPerspective, 27, 1});
                     EXPECT_EQ(info.inputMap.highestSlot, 1u);
                     EXPECT_EQ(info.headerFlags & (1u << 14), 0u);
                 }},
        Dx10Case{"InterpolationModes",
                 kPixel,
                 [](kqgtest::Dx10Program& p) {
                     declare(p, kDclInputPs, kInputOperand, 0, 0xF, kConstant);
                     declare(p, kDclInputPs, kInputOperand, 2, 0x4, kNoPerspective);
                     declare(p, kDclInputPs, kInputOperand, 3, 0x8, kLinearSample);
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectChannels(info.inputMap, 0, 0xF, {kDeclared, 28, 0});
                     expectChannels(info.inputMap, 2, 0x4, {kDeclared | kInterpolated, 27, 2});
                     expectChannels(info.inputMap, 3, 0x8, {kDeclared | kInterpolated | kPerspective | kSample, 27, 3});
                     EXPECT_EQ(info.headerFlags & (3u << 13), 1u << 14);  // sample frequency
                     EXPECT_EQ(info.inputMap.highestSlot, 3u);
                 }},
        Dx10Case{"SampleIndexInput",
                 kPixel,
                 [](kqgtest::Dx10Program& p) {
                     declareNamed(p, kDclInputPsSgv, kInputOperand, 4, 0x1, kSampleIndex, kConstant);
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectChannels(info.inputMap, 4, 0x1, {kDeclared, 35, 4});
                     expectRecord(info.inputMap.usageRecords[35], {1, 4, 0, 0x1});
                     EXPECT_EQ(info.headerFlags & (3u << 13), 3u << 13);
                 }},
        Dx10Case{"PositionOutput",
                 kVertex,
                 [](kqgtest::Dx10Program& p) { declareNamed(p, kDclOutputSiv, kOutputOperand, 0, 0xF, kPosition); },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectChannels(info.outputMap, 0, 0xF, {kOutputFlags, 0, 0});
                     expectRecord(info.outputMap.usageRecords[0], {1, 0, 0, 0xF});
                 }},
        Dx10Case{"VertexInputsAndInstanceId",
                 kVertex,
                 [](kqgtest::Dx10Program& p) {
                     declare(p, kDclInput, kInputOperand, 2, 0x7);
                     declareNamed(p, kDclInputSgv, kInputOperand, 5, 0x2, kInstanceId);
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectChannels(info.inputMap, 2, 0x7, {kDeclared, 27, 2});
                     expectChannels(info.inputMap, 5, 0x2, {kDeclared, 24, 0});
                     expectRecord(info.inputMap.usageRecords[24], {1, 5, 1, 0x2});
                     EXPECT_EQ(info.inputMap.highestSlot, 5u);
                 }},
        // Clip distances pack two registers: the first in the low half, the second above.
        Dx10Case{"ClipDistancesPackTwoRegisters",
                 kVertex,
                 [](kqgtest::Dx10Program& p) {
                     declareNamed(p, kDclOutputSiv, kOutputOperand, 1, 0xF, kClipDistance);
                     declareNamed(p, kDclOutputSiv, kOutputOperand, 3, 0x3, kClipDistance);
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectRecord(info.outputMap.usageRecords[20], {1, 1u | 1u << 15 | 3u << 16 | 1u << 31, 0, 0x3F});
                     expectChannels(info.outputMap, 1, 0xF, {kOutputFlags, 20, 1});
                     expectChannels(info.outputMap, 3, 0x3, {kOutputFlags, 20, 3});
                 }},
        // An output of another stream than the selected one is declared without its usage.
        Dx10Case{"GeometryOutputOfAnotherStream",
                 kGeometry,
                 [](kqgtest::Dx10Program& p) {
                     declare(p, kDclOutput, kOutputOperand, 0, 0xF);
                     p.raw(kDclStream, 0, {dx10Operand(16, 0, 0, 0, 1), 1});
                     declare(p, kDclOutput, kOutputOperand, 2, 0x3);
                     declareNamed(p, kDclOutputSiv, kOutputOperand, 3, 0xF, kPosition);
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectChannels(info.outputMap, 0, 0xF, {kOutputFlags, 27, 0});
                     expectChannels(info.outputMap, 2, 0x3, {kOutputFlags, kNoUsage, 0});
                     expectChannels(info.outputMap, 3, 0xF, {kOutputFlags, kNoUsage, 0});
                     EXPECT_EQ(info.outputMap.usageRecords[0].present, 0u);
                     EXPECT_EQ(info.outputMap.highestSlot, 3u);
                 }},
        Dx10Case{"ThreadIdRecordsOnlyItsSystemValue",
                 kCompute,
                 [](kqgtest::Dx10Program& p) { p.add(kDclInput, {{dx10Operand(kThreadIdOperand, 2, 0, 0x7, 0)}}); },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     EXPECT_EQ(info.inputMap.usageRecords[51].present, 1u);
                     expectChannels(info.inputMap, 0, 0, {});
                 }},
        // The phase identifiers of a hull shader are set by its phase loops: no input slot.
        Dx10Case{"HullPhaseIdentifiersAreNoInputs",
                 kHull,
                 [](kqgtest::Dx10Program& p) {
                     p.raw(kHsDecls, 0, {});
                     p.raw(kDclOutputControlPointCount, 1, {});
                     p.raw(kHsControlPointPhase, 0, {});
                     p.add(kDclInput, {{dx10Operand(kOutputControlPointIdOperand, 1, 0, 0, 0)}});
                     p.raw(kRet, 0, {});
                     p.raw(kHsForkPhase, 0, {});
                     p.raw(kDclForkInstances, 0, {2});
                     p.add(kDclInput, {{dx10Operand(kForkInstanceIdOperand, 1, 0, 0, 0)}});
                     p.raw(kRet, 0, {});
                     p.raw(kHsJoinPhase, 0, {});
                     p.raw(kDclJoinInstances, 0, {2});
                     p.add(kDclInput, {{dx10Operand(kJoinInstanceIdOperand, 1, 0, 0, 0)}});
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     expectChannels(info.inputMap, 0, 0, {});
                     EXPECT_EQ(info.inputMap.highestSlot, 0u);
                 }},
        // A fork or join phase's written outputs keep slots 0 to 31 only: an output declared
        // beyond (by an operand of the inputs' wider range) is not recorded, nor written past
        // the phase's own record.
        Dx10Case{"PhaseOutputsPastSlot31AreNotKeptAsWritten",
                 kHull,
                 [](kqgtest::Dx10Program& p) {
                     p.raw(kHsDecls, 0, {});
                     p.raw(kHsForkPhase, 0, {});
                     declare(p, kDclOutput, kOutputOperand, 1, 0x1);
                     declareNamed(p, kDclOutputSiv, kInputOperand, 32, 0x1, kLineDensityFactor);
                     p.raw(kRet, 0, {});
                     p.raw(kHsJoinPhase, 0, {});
                     declareNamed(p, kDclOutputSiv, kInputOperand, 36, 0x1, kLineDensityFactor);
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     const uint32_t(&written)[2][4] = info.programInfo->hsWrittenOutputs;
                     EXPECT_EQ(written[0][0], 0x10u);  // the fork phase's o1.x
                     for (uint32_t w = 1; w < 8; ++w) {
                         EXPECT_EQ(written[w / 4][w % 4], 0u) << w;
                     }
                 }},
        Dx10Case{"ForcedEarlyDepth",
                 kPixel,
                 [](kqgtest::Dx10Program& p) { p.raw(kDclGlobalFlags, 0x5, {}); },
                 [](const SCM_SHADER_INFO_EXC& info) { EXPECT_EQ(info.headerFlags & 1u << 28, 1u << 28); }},
        Dx10Case{"IndexRangeFillsItsGaps",
                 kPixel,
                 [](kqgtest::Dx10Program& p) {
                     declare(p, kDclInputPs, kInputOperand, 2, 0x3, kLinearCentroid);
                     declare(p, kDclInputPs, kInputOperand, 4, 0x3, kLinearCentroid);
                     p.add(kDclIndexRange, {reg(kInputOperand, 2, 0x3), {3}});
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     // The perspective division marks the channels it corrects (bit 2).
                     constexpr uint32_t kRangeFlags =
                         kUsed | kCorrected | kDeclared | kInterpolated | kCentroid | kPerspective;
                     expectChannels(info.inputMap, 2, 0x3, {kRangeFlags, 27, 2});
                     expectChannels(info.inputMap, 3, 0x3, {kRangeFlags, 27, 3});  // v2's records, index 3
                     expectChannels(info.inputMap, 4, 0x3, {kRangeFlags, 27, 4});
                     EXPECT_EQ(info.inputMap.rangeLow, 2u);
                     EXPECT_EQ(info.inputMap.rangeHigh, 4u);
                     EXPECT_EQ(info.programInfo->inputRangeStartCount, 1u);
                     EXPECT_EQ(info.programInfo->inputRangeStarts[0], 2u);
                     EXPECT_EQ(info.headerFlags & 1u << 7, 0u);
                 }},
        Dx10Case{"OutputRangeMarksIndexedOutputs",
                 kVertex,
                 [](kqgtest::Dx10Program& p) {
                     declare(p, kDclOutput, kOutputOperand, 1, 0xF);
                     declare(p, kDclOutput, kOutputOperand, 2, 0xF);
                     p.add(kDclIndexRange, {reg(kOutputOperand, 1, 0xF), {2}});
                 },
                 [](const SCM_SHADER_INFO_EXC& info) {
                     // The vertex's emits at the end read every channel of the range.
                     expectChannels(info.outputMap, 1, 0xF, {kUsed | kOutputFlags | kPerspective, 27, 1});
                     expectChannels(info.outputMap, 2, 0xF, {kUsed | kOutputFlags | kPerspective, 27, 2});
                     EXPECT_EQ(info.headerFlags & 1u << 7, 1u << 7);
                     EXPECT_EQ(info.programInfo->inputRangeStartCount, 0u);
                 }}),
    caseNameOf<Dx10Case>);

// Declarations outside a map or a table are refused and write nothing.
struct RefusedCase {
    const char* name;
    uint32_t programType;
    std::function<void(kqgtest::Dx10Program&)> declare;
};

class RefusedIoDeclarationTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedIoDeclarationTest, IsRefused) {
    const RefusedCase& c = GetParam();
    kqgtest::Dx10Program p(c.programType, 0x50);
    c.declare(p);
    EXPECT_EQ(lower(p.tokens()), SCM_STATUS_INVALID);
    EXPECT_EQ(info()->inputMap.rangeHigh, 0u);
    EXPECT_EQ(info()->programInfo->inputRangeStartCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, RefusedIoDeclarationTest,
    ::testing::Values(
        RefusedCase{"ClipDistanceOnAThirdRegister", kVertex,
                    [](kqgtest::Dx10Program& p) {
                        for (uint32_t o : {1u, 2u, 3u}) {
                            declareNamed(p, kDclOutputSiv, kOutputOperand, o, 0x1, kClipDistance);
                        }
                    }},
        RefusedCase{"NameBeyondTheTables", kVertex,
                    [](kqgtest::Dx10Program& p) { declareNamed(p, kDclOutputSiv, kOutputOperand, 0, 0xF, 27); }},
        RefusedCase{"ExtensionNameBeyondTheTable", kVertex,
                    [](kqgtest::Dx10Program& p) { declareNamed(p, kDclOutputSiv, kOutputOperand, 0, 0xF, 263); }},
        RefusedCase{"InterpolationModeBeyondTheTable", kPixel,
                    [](kqgtest::Dx10Program& p) { declare(p, kDclInputPs, kInputOperand, 0, 0xF, 8); }},
        RefusedCase{"RangeBeyondTheInputMap", kPixel,
                    [](kqgtest::Dx10Program& p) { p.add(kDclIndexRange, {reg(kInputOperand, 30, 0xF), {8}}); }},
        RefusedCase{"EmptyRange", kPixel,
                    [](kqgtest::Dx10Program& p) { p.add(kDclIndexRange, {reg(kInputOperand, 3, 0xF), {0}}); }},
        RefusedCase{"OutputRangeBeyondTheOutputs", kVertex,
                    [](kqgtest::Dx10Program& p) { p.add(kDclIndexRange, {reg(kOutputOperand, 28, 0xF), {5}}); }}),
    caseNameOf<RefusedCase>);

// ---- The corpus: the maps against the containers' signature chunks ---------------------------

// D3D10/D3D11 system-value names (as the chunks give them) to the maps' usages.
constexpr uint32_t kNameUsages[] = {27, 0,  20, 21, 22, 23, 25, 26, 24, 29, 35, 38, 39, 40,
                                    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53};
enum : uint32_t { kNameClip = 2, kNameCull = 3, kNameInstanceId = 8, kNameSampleIndex = 10 };
enum : uint32_t { kNameTarget = 64, kNameDepth = 65, kNameCoverage = 66, kNameDepthGe = 67, kNameDepthLe = 68 };
constexpr uint32_t kNoRegister = 0xFFFFFFFF;

// The chunks name the tessellation factors by kind (11 to 16) with the edge as semantic
// index, where the declarations name each factor: quad edges, quad inside, triangle
// edges, triangle inside, line detail, line density.
constexpr uint32_t kChunkTessFactorFirst = 11;
constexpr uint32_t kChunkTessFactorUsages[] = {38, 42, 44, 47, 48, 49};

// How the elements of a map are declared: outputs, vertex-shader inputs (whose instance
// id keeps its usage), control points of geometry, hull and domain shaders (which may be
// declared plain, whatever their names): a hull shader's inputs, and its outputs; or the
// control points of a hull shader without a control-point phase, which its generated
// pass-through copies as many as the driver says, declared or not.
enum class Side { Outputs, VertexInputs, Inputs, ControlPoints, ControlPointOutputs, PassedThrough };

// The usage and index a declaration of the element gives; generic values may also be
// constant-interpolated (usage 28), which the chunks do not say.
bool expectedUsage(const kqgtest::SignatureElement& e, Side side, uint32_t* pUsage, uint32_t* pIndex) {
    const uint32_t name = e.systemValue == kNameTarget ? 0 : e.systemValue;
    const uint32_t tessFactor = name - kChunkTessFactorFirst;
    if (tessFactor < std::size(kChunkTessFactorUsages)) {
        const bool perEdge = tessFactor < 3;  // quad edges, quad inside, triangle edges
        *pUsage = kChunkTessFactorUsages[tessFactor] + (perEdge ? e.semanticIndex : 0);
        *pIndex = 0;
        return true;
    }
    if (name >= std::size(kNameUsages)) {
        return false;
    }
    const bool instanceAsConstant = name == kNameInstanceId && side != Side::VertexInputs;
    *pUsage = instanceAsConstant ? 28 : kNameUsages[name];
    const bool byRegister = name == 0 || name == kNameClip || name == kNameCull || instanceAsConstant ||
                            name == kNameSampleIndex;
    *pIndex = byRegister ? e.reg : 0;
    return true;
}

// Where the map keeps channel c of register `reg`: in place, or in channel 0 of the entry a
// pixel shader's front face or primitive id was moved to (`moved`, null for other maps).
struct MapChannel {
    uint32_t slot;
    uint32_t channel;
};

MapChannel channelOf(const SCM_MOVED_INPUT_EXC* moved, uint32_t reg, uint32_t c) {
    for (uint32_t k = 0; moved != nullptr && k < SCM_MOVED_INPUTS; ++k) {
        if (moved[k].present && moved[k].entry == reg && moved[k].channel == c) {
            return {moved[k].movedTo, 0};
        }
    }
    return {reg, c};
}

// Every declared channel belongs to an element of its register and carries its usage;
// every output element has declared channels, every input element those it reads.
void expectMapAgrees(const INPUT_MAPPING_EXC& map, const std::vector<kqgtest::SignatureElement>& elements, Side side,
                     const char* what, const SCM_MOVED_INPUT_EXC* moved = nullptr) {
    SCOPED_TRACE(what);
    const bool outputs = side == Side::Outputs || side == Side::ControlPointOutputs;
    const bool controlPoints =
        side == Side::ControlPoints || side == Side::ControlPointOutputs || side == Side::PassedThrough;
    uint32_t covered[SCM_IO_SLOTS] = {};
    for (const kqgtest::SignatureElement& e : elements) {
        if (e.reg == kNoRegister || e.reg >= SCM_IO_SLOTS || (outputs && e.stream != 0)) {
            continue;
        }
        for (uint32_t c = 0; c < 4; ++c) {
            const MapChannel at = channelOf(moved, e.reg, c);
            covered[at.slot] |= (e.mask >> c & 1u) << at.channel;
        }
        uint32_t usage = 0;
        uint32_t index = 0;
        if (!expectedUsage(e, side, &usage, &index)) {
            continue;
        }
        SCOPED_TRACE(e.semantic + " register " + std::to_string(e.reg));
        uint32_t declared = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            const MapChannel at = channelOf(moved, e.reg, c);
            const IO_MAP_ENTRY_EXC& entry = map.entries[at.slot][at.channel];
            if (!(e.mask & 1u << c) || !(entry.laneFlags & kDeclared)) {
                continue;
            }
            declared |= 1u << c;
            const bool generic = entry.usage == 27 && entry.usageIndex == e.reg;
            const bool asNamed = (entry.usage == usage || (usage == 27 && entry.usage == 28)) &&
                                 entry.usageIndex == index;
            EXPECT_TRUE(asNamed || (controlPoints && generic))
                << "channel " << c << ": usage " << entry.usage << " index " << entry.usageIndex;
        }
        if (outputs) {
            EXPECT_NE(declared, 0u);
        } else if (side != Side::PassedThrough) {
            EXPECT_EQ(declared & e.usedMask, e.usedMask & e.mask);
        }
    }
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
        const bool fixedOutput = outputs && (slot == 8 || slot == 9);  // depth and coverage
        for (uint32_t c = 0; c < 4 && !fixedOutput; ++c) {
            if (map.entries[slot][c].laneFlags & kDeclared) {
                EXPECT_TRUE(covered[slot] & 1u << c) << "slot " << slot << " channel " << c << " in no element";
            }
        }
    }
}

// Depth and coverage outputs have no register: they take slots 8 and 9.
void expectFixedOutputs(const INPUT_MAPPING_EXC& map, const std::vector<kqgtest::SignatureElement>& elements) {
    for (const kqgtest::SignatureElement& e : elements) {
        const bool depth = e.systemValue == kNameDepth || e.systemValue == kNameDepthGe || e.systemValue == kNameDepthLe;
        if (e.reg != kNoRegister || (!depth && e.systemValue != kNameCoverage)) {
            continue;
        }
        const IO_MAP_ENTRY_EXC& entry = map.entries[depth ? 8 : 9][0];
        EXPECT_TRUE(entry.laneFlags & kDeclared) << e.semantic;
        EXPECT_EQ(entry.usage, depth ? 12u : 34u) << e.semantic;
    }
}

bool isIoDeclaration(uint32_t opcode) { return opcode >= 223 && opcode <= 231; }

class CorpusMapTest : public kqgtest::CompilerTest {};

// A hull shader's phases choose its maps: the control-point phase declares the output map,
// the fork and join phases the patch-constant map, which the domain shader reads back.
TEST_F(CorpusMapTest, MapsAgreeWithTheSignatureChunks) {
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        if (shader.kind != "dxbc" || kqgtest::refusedShaders().count(shader.file) != 0) {
            continue;
        }
        SCOPED_TRACE(shader.file);
        const std::vector<uint8_t> container = kqgtest::readFileBytes(kqgtest::corpusPath(shader.file));
        kqgtest::ContainerSignatures signatures;
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(kqgtest::readSignatures(container, &signatures));
        ASSERT_TRUE(kqgshader::programTokens(container, &tokens, &reason));
        kqgshader::HirDecoding decoding(&context_, info());
        ASSERT_EQ(decoding.decode(tokens), SCM_STATUS_SUCCESS);
        ASSERT_EQ(kqgshader::prepareRoutines(&context_, info(), [](const char*) { return true; }).status,
                  SCM_STATUS_SUCCESS);
        const bool lowered = kqgshader::generateMir(&context_, info()).status == SCM_STATUS_SUCCESS;
        // Where lowering stopped, the declarations before the stop have lowered.
        bool declarationsLowered = true;
        const INSTR_DESCRIPTOR* pLast = nullptr;
        for (const INSTR_DESCRIPTOR* pInst : decoding.instructions()) {
            pLast = pInst->firstMir != nullptr ? pInst : pLast;
        }
        for (const INSTR_DESCRIPTOR* pInst : decoding.instructions()) {
            if (!lowered && (pInst == pLast || pInst->firstMir == nullptr)) {
                declarationsLowered = declarationsLowered && !isIoDeclaration(pInst->opcode);
            }
        }
        if (!declarationsLowered) {
            continue;
        }
        const bool domain = shader.stage == "ds";
        const bool hull = shader.stage == "hs";
        kqgtest::HullPhases phases;
        ASSERT_TRUE(!hull || kqgtest::readHullPhases(tokens, &phases));
        const bool passedThrough = hull && !phases.controlPointPhase;
        const Side inputs = passedThrough                              ? Side::PassedThrough
                            : domain || hull || shader.stage == "gs" ? Side::ControlPoints
                            : shader.stage == "vs"                   ? Side::VertexInputs
                                                                     : Side::Inputs;
        const Side outputs = passedThrough ? Side::PassedThrough : hull ? Side::ControlPointOutputs : Side::Outputs;
        expectMapAgrees(info()->inputMap, signatures.inputs, inputs, "inputs", info()->movedInputs);
        expectMapAgrees(info()->outputMap, signatures.outputs, outputs, "outputs");
        expectFixedOutputs(info()->outputMap, signatures.outputs);
        if (domain || hull) {
            expectMapAgrees(info()->patchConstMap, signatures.patchConstants, hull ? Side::Outputs : Side::Inputs,
                            "patch constants");
        }
    }
}

// ---- The corpus: D3D9 maps against the shaders' own dcl tokens -----------------------------

// A dcl the test reads from the token stream itself: usage, usage index, register type,
// number and write mask.
struct Dx9Dcl {
    uint32_t usage;
    uint32_t usageIndex;
    uint32_t regType;
    uint32_t regNum;
    uint32_t mask;
};

constexpr uint32_t kDx9DclOpcode = 31;
constexpr uint32_t kDx9Comment = 0xFFFE;
constexpr uint32_t kDx9End = 0x0000FFFF;

// The dcl instructions of a shader of version 2.0 or above, whose instruction tokens
// count their operand words.
std::vector<Dx9Dcl> dx9Declarations(const std::vector<uint32_t>& tokens) {
    std::vector<Dx9Dcl> dcls;
    for (size_t i = 1; i < tokens.size() && tokens[i] != kDx9End;) {
        const uint32_t token = tokens[i];
        if ((token & 0xFFFF) == kDx9Comment) {
            i += 1 + ((token >> 16) & 0x7FFF);
            continue;
        }
        const size_t length = (token >> 24) & 0xF;
        if ((token & 0xFFFF) == kDx9DclOpcode && length == 2 && i + 2 < tokens.size()) {
            const uint32_t usage = tokens[i + 1];
            const uint32_t reg = tokens[i + 2];
            dcls.push_back({usage & 0x1F, (usage >> 16) & 0xF, ((reg >> 28) & 7) | ((reg >> 8) & 0x18), reg & 0x7FF,
                            (reg >> 16) & 0xF});
        }
        i += 1 + length;
    }
    return dcls;
}

// The vertex inputs, the outputs of vertex shaders 3.0 and the inputs of pixel shaders 3.0
// take the slot of their register and the usage of their dcl; below 3.0 a declaration
// declares all four channels.
TEST_F(CorpusMapTest, D3D9MapsAgreeWithTheDclUsages) {
    constexpr uint32_t kInputType = 1, kOutputType = 6;
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        if (shader.kind != "d3d9" || shader.model < "vs_2_0" || shader.model[0] != shader.stage[0] ||
            kqgtest::refusedShaders().count(shader.file) != 0) {
            continue;
        }
        SCOPED_TRACE(shader.file);
        const std::vector<uint8_t> bytes = kqgtest::readFileBytes(kqgtest::corpusPath(shader.file));
        std::vector<uint32_t> tokens(bytes.size() / 4);
        std::memcpy(tokens.data(), bytes.data(), tokens.size() * 4);
        const bool vertex = shader.stage == "vs";
        if (!vertex && shader.model < "ps_3_0") {
            continue;
        }
        kqgshader::HirDecoding decoding(&context_, info());
        ASSERT_EQ(decoding.decode(tokens), SCM_STATUS_SUCCESS);
        ASSERT_EQ(kqgshader::prepareRoutines(&context_, info(), [](const char*) { return true; }).status,
                  SCM_STATUS_SUCCESS);
        const bool lowered = kqgshader::generateMir(&context_, info()).status == SCM_STATUS_SUCCESS;
        bool declarationsLowered = lowered;
        for (const INSTR_DESCRIPTOR* pInst : decoding.instructions()) {
            declarationsLowered = declarationsLowered || (pInst->opcode != kDx9DclOpcode && pInst->firstMir != nullptr);
        }
        if (!declarationsLowered) {
            continue;
        }
        for (const Dx9Dcl& d : dx9Declarations(tokens)) {
            const bool input = d.regType == kInputType;
            if (!(input || (vertex && d.regType == kOutputType)) || d.regNum >= SCM_IO_SLOTS) {
                continue;
            }
            SCOPED_TRACE((input ? "v" : "o") + std::to_string(d.regNum));
            const INPUT_MAPPING_EXC& map = input ? info()->inputMap : info()->outputMap;
            const uint32_t mask = shader.model < "vs_3_0" ? 0xF : d.mask;
            for (uint32_t c = 0; c < 4; ++c) {
                const IO_MAP_ENTRY_EXC& entry = map.entries[d.regNum][c];
                EXPECT_EQ((entry.laneFlags & kDeclared) != 0, (mask >> c & 1) != 0) << "channel " << c;
                if (mask >> c & 1) {
                    EXPECT_EQ(entry.usage, d.usage) << "channel " << c;
                    EXPECT_EQ(entry.usageIndex, d.usageIndex) << "channel " << c;
                }
            }
        }
    }
}

}  // namespace

}  // namespace io_declarations_test
