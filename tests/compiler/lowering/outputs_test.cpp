// Outputs and stream emission. The emits are checked against what the back end is to be
// told: the control word of EMIT and EMITCUT is written out here from its fields (first
// channel bit, 16, last-emit 32, stream << 6, slot << 10), and the pixel path's order
// (one mask report after every kill, alpha, depth, colours) from its steps. Output slot n
// channel c is the MIR register 0xC7000 + 4n + c (printed R815104 + 4n + c).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace outputs_test {

namespace {

using kqgtest::Dx10Program;
using kqgtest::Dx9Program;
using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::Words;

constexpr uint32_t kEmit = 0x80821800;
constexpr uint32_t kEmitCut = 0x80821801;
constexpr uint32_t kEmitMsk = 0x80821805;
constexpr uint32_t kEmitClr = 0x80821808;

// D3D10 token opcodes.
enum : uint32_t {
    kCut = 9,
    kDiscard = 13,
    kEmitOp = 19,
    kEmitThenCutOp = 20,
    kMov = 54,
    kRet = 62,
    kDclOutput = 101,
    kEmitStreamOp = 117,
    kCutStreamOp = 118,
    kEmitThenCutStreamOp = 119,
};
enum : uint32_t { kPixel = 0, kVertex = 1, kGeometry = 2 };
constexpr uint32_t kOutputOperand = 2;

// The control word of EMIT and EMITCUT.
constexpr uint32_t control(uint32_t slot, uint32_t firstChannel, uint32_t stream, bool last) {
    return slot << 10 | 1u << firstChannel | stream << 6 | 16 | (last ? 32 : 0);
}

Words streamOperand(uint32_t m) { return {dx10Operand(16, 0, 0, 0, 1), m}; }

class OutputsTest : public kqgtest::LoweringTest {
protected:
    std::vector<MIR_INST_EXC*> withOpcode(uint32_t opcodeWord) {
        std::vector<MIR_INST_EXC*> found;
        for (MIR_INST_EXC* pMir : mirInstructions()) {
            if (pMir->opcodeWord == opcodeWord) {
                found.push_back(pMir);
            }
        }
        return found;
    }
};

// What one emit tells the back end.
struct Emitted {
    uint32_t opcode;
    uint32_t control;
    uint32_t channelMask;
    uint32_t count;
};

bool operator==(const Emitted& a, const Emitted& b) {
    return a.opcode == b.opcode && a.control == b.control && a.channelMask == b.channelMask && a.count == b.count;
}

std::ostream& operator<<(std::ostream& out, const Emitted& e) {
    return out << std::hex << "{op " << e.opcode << ", control " << e.control << ", mask " << e.channelMask
               << ", count " << e.count << "}";
}

// Every emit of the program (EMIT to EMITCLR) in order; each runs on the active lanes.
std::vector<Emitted> emitsOf(const std::vector<MIR_INST_EXC*>& list) {
    std::vector<Emitted> emits;
    for (const MIR_INST_EXC* pMir : list) {
        if (pMir->opcodeWord < kEmit || pMir->opcodeWord > kEmitClr || (pMir->opcodeWord & 0xFFFF) < 0x1800) {
            continue;
        }
        if (pMir->opcodeWord != kEmitMsk) {
            EXPECT_TRUE(pMir->pred[0].present && pMir->pred[0].regNo == 6144) << std::hex << pMir->opcodeWord;
        }
        uint32_t channelMask = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            channelMask |= scmMirFlag(pMir, SCM_MIRF_CHANNEL_MASK + c) ? 1u << c : 0;
        }
        emits.push_back({pMir->opcodeWord, pMir->src[1].regNo, channelMask, pMir->repeatNo});
    }
    return emits;
}

// ---- geometry shaders: every declared output at each emit --------------------------------

struct StreamCase {
    const char* name;
    uint32_t opcode;
    Words operand;  // the stream operand, none for stream 0
    uint32_t stream;
    uint32_t emitOpcode;
};

class GeometryEmitTest : public OutputsTest, public ::testing::WithParamInterface<StreamCase> {};

// o0.xyzw and o1.xy: two emits, counts 3 and 1, the second closing the vertex.
TEST_P(GeometryEmitTest, EmitsEveryDeclaredOutputInRuns) {
    const StreamCase& c = GetParam();
    Dx10Program p(kGeometry, 0x50);
    p.add(kDclOutput, {dx10Dst(kOutputOperand, 0, 0xF)});
    p.add(kDclOutput, {dx10Dst(kOutputOperand, 1, 0x3)});
    p.add(kMov, {dx10Dst(kOutputOperand, 0, 0xF), dx10Src(0, 1)});
    p.add(c.opcode, c.operand.empty() ? std::initializer_list<Words>{} : std::initializer_list<Words>{c.operand});
    p.add(kRet, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    const uint32_t s = c.stream;
    EXPECT_EQ(emitsOf(mirInstructions()), (std::vector<Emitted>{{c.emitOpcode, (s << 6) | 0x11, 0xF, 3},
                                                                {c.emitOpcode, (s << 6) | 0x431, 0x3, 1}}));
    EXPECT_EQ(control(1, 0, s, true), (s << 6) | 0x431u);
    EXPECT_EQ(info()->outputMap.slotCount, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GeometryEmitTest,
    ::testing::Values(StreamCase{"Emit", kEmitOp, {}, 0, kEmit},
                      StreamCase{"EmitThenCut", kEmitThenCutOp, {}, 0, kEmitCut},
                      StreamCase{"EmitStream", kEmitStreamOp, streamOperand(2), 2, kEmit},
                      StreamCase{"EmitThenCutStream", kEmitThenCutStreamOp, streamOperand(3), 3, kEmitCut}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputsTest, CutsSelectTheirStream) {
    Dx10Program p(kGeometry, 0x50);
    p.add(kCut, {});
    p.add(kCutStreamOp, {streamOperand(2)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> cuts = withOpcode(0x80401802);
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0]->src[0].regNo, 0x2f0u);
    EXPECT_EQ(cuts[1]->src[0].regNo, (2u << 18) | 0x2f0u);
    for (const MIR_INST_EXC* pCut : cuts) {
        EXPECT_EQ(pCut->pred[0].regNo, 6144u);
    }
}

// Four streams exist; a stream operand past them is refused.
TEST_F(OutputsTest, StreamsPastTheFourthAreRefused) {
    for (const uint32_t opcode : {kEmitStreamOp, kCutStreamOp, kEmitThenCutStreamOp}) {
        Dx10Program p(kGeometry, 0x50);
        p.add(opcode, {streamOperand(4)});
        EXPECT_EQ(lower(p.tokens()), SCM_STATUS_INVALID) << opcode;
    }
}

// ---- vertex shaders: the used outputs at the end -----------------------------------------

struct VertexCase {
    const char* name;
    Words tokens;
    std::vector<Emitted> emits;
    Lines sources;  // what each emit reads
};

class VertexEmitTest : public OutputsTest, public ::testing::WithParamInterface<VertexCase> {};

TEST_P(VertexEmitTest, EmitsTheUsedOutputs) {
    ASSERT_EQ(lower(GetParam().tokens), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitsOf(mirInstructions()), GetParam().emits);
    Lines sources;
    for (const std::string& line : mir()) {
        const size_t at = line.find("EMIT");
        if (at != std::string::npos) {
            const size_t operand = line.find(' ', at) + 1;
            sources.push_back(line.substr(operand, line.find(',', operand) - operand));
        }
    }
    EXPECT_EQ(sources, GetParam().sources);
}

constexpr uint32_t kDx9Const = 2;
constexpr uint32_t kDx9Attribute = 5;
constexpr uint32_t kDx9Output = 6;
constexpr uint32_t kTexcoord = 5;

INSTANTIATE_TEST_SUITE_P(
    Models, VertexEmitTest,
    ::testing::Values(
        // oD0.xyz (slot 3) of vs_1_1: per channel, w from (0, 0, 0, 1), w closing the vertex.
        VertexCase{"Vs11ColourFilledFromOne",
                   Dx9Program(kqgtest::VS11).add(1, {dx9Dst(kDx9Attribute, 0, 0x7), dx9Src(kDx9Const, 0)}).tokens(),
                   {{kEmit, control(3, 0, 0, false), 1, 0},
                    {kEmit, control(3, 1, 0, false), 1, 0},
                    {kEmit, control(3, 2, 0, false), 1, 0},
                    {kEmit, control(3, 3, 0, true), 1, 0}},
                   {"R815116(0)", "R815117(0)", "R815118(0)", "0x3F800000"}},
        // o4 declared xy, written x: both from the output register, the vertex closed by y.
        VertexCase{"Vs30DeclaredChannelsPerChannel",
                   Dx9Program(kqgtest::VS30)
                       .add(31, {0x80000000u | kTexcoord, dx9Dst(kDx9Output, 4, 0x3)})
                       .add(1, {dx9Dst(kDx9Output, 4, 0x1), dx9Src(kDx9Const, 0)})
                       .tokens(),
                   {{kEmit, control(4, 0, 0, false), 1, 0}, {kEmit, control(4, 1, 0, true), 1, 0}},
                   {"R815120(0)", "R815121(0)"}},
        // Declared and written whole: one emit per slot from its first channel.
        VertexCase{"Vs40WholeSlotsInOneEmit",
                   Dx10Program(kVertex, 0x40)
                       .add(kDclOutput, {dx10Dst(kOutputOperand, 0, 0xF)})
                       .add(kDclOutput, {dx10Dst(kOutputOperand, 1, 0x6)})
                       .add(kMov, {dx10Dst(kOutputOperand, 0, 0xF), dx10Src(0, 1)})
                       .add(kMov, {dx10Dst(kOutputOperand, 1, 0x6), dx10Src(0, 1)})
                       .add(kRet, {})
                       .tokens(),
                   {{kEmit, control(0, 0, 0, false), 0xF, 3}, {kEmit, control(1, 1, 0, true), 0x3, 1}},
                   {"R815104(0)", "R815109(0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pixel shaders -----------------------------------------------------------------------

TEST_F(OutputsTest, KillsReportOneMaskBeforeTheColours) {
    Dx10Program p(kPixel, 0x40);
    p.add(kDclOutput, {dx10Dst(kOutputOperand, 0, 0xF)});
    p.add(kDiscard, {dx10Src(0, 1, 0x00)});
    p.add(kDiscard, {dx10Src(0, 2, 0x00)}, 0x80);
    p.add(kMov, {dx10Dst(kOutputOperand, 0, 0xF), dx10Src(0, 3)});
    p.add(kRet, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitsOf(mirInstructions()),
              (std::vector<Emitted>{{kEmitMsk, 48, 1, 0}, {0x80821807, 49, 8, 0}, {kEmitClr, 17, 0xF, 3}}));
    const std::vector<MIR_INST_EXC*> colours = withOpcode(kEmitClr);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0]->renderTarget, 0u);
    EXPECT_TRUE(scmMirFlag(colours[0], SCM_MIRF_LAST_COLOUR));
}

}  // namespace

Words scalarOperand(uint32_t type) { return {dx10Operand(type, 1, 0, 0, 0)}; }
constexpr uint32_t kDepthGreaterEqual = 38;
constexpr uint32_t kCoverageMask = 15;
constexpr uint32_t kDclInputPs = 98;
constexpr uint32_t kLinearSample = 6;

Words writeScalarOutput(uint32_t type, uint32_t sampleFrequency) {
    Dx10Program p(kPixel, 0x50);
    if (sampleFrequency != 0) {
        p.add(kDclInputPs, {dx10Dst(1, 0, 0x1)}, kLinearSample);
    }
    p.add(kDclOutput, {scalarOperand(type)});
    p.add(kMov, {scalarOperand(type), dx10Src(0, 1, 0x00)});
    p.add(kRet, {});
    return p.tokens();
}

class PixelGoldenTest : public kqgtest::GoldenLoweringTest {};
TEST_P(PixelGoldenTest, LowersAsGiven) { expectGolden(); }

INSTANTIATE_TEST_SUITE_P(
    Pixels, PixelGoldenTest,
    ::testing::Values(
        // r0 becomes colour output 0, whose alpha is reported, then saturated and emitted.
        kqgtest::ProgramCase{"Ps14SaturatesBeforeTheColourEmit",
                             Dx9Program(kqgtest::PS14).add(1, {dx9Dst(0, 0), dx9Src(kDx9Const, 0)}).tokens(),
                             {"FMOV R0(0), c0[0]", "FMOV R1(0), c0[1]", "FMOV R2(0), c0[2]", "FMOV R3(0), c0[3]",
                              "FMOV R815104(0), R0(0)", "FMOV R815105(0), R1(0)", "FMOV R815106(0), R2(0)",
                              "FMOV R815107(0), R3(0)", "(P6144) EMITALPHA R815107(0), 0x00000031",
                              "FMOV_sat R815104(0), R815104(0)", "FMOV_sat R815105(0), R815105(0)",
                              "FMOV_sat R815106(0), R815106(0)", "FMOV_sat R815107(0), R815107(0)",
                              "(P6144) EMITCLR.4 R815104(0), 0x00000011"}},
        // Depth (slot 8) kept at or above the interpolated depth (input slot 33).
        kqgtest::ProgramCase{"ConservativeDepthTakesTheMaximum",
                             writeScalarOutput(kDepthGreaterEqual, 0),
                             {"FMOV R815136(0), R4(0)", "INTP_LINEAR R16396(0), V33(0)startChannel = 0",
                              "MAX R815136(0), R815136(0), R16396(0)", "(P6144) EMITZ R815136(0), 0x00000031"}},
        kqgtest::ProgramCase{"ConservativeDepthPerSample",
                             writeScalarOutput(kDepthGreaterEqual, 1),
                             {"FMOV R815136(0), R4(0)", "INTP_SAMP R16396(0), V33(0), 0x000000FFstartChannel = 0",
                              "MAX R815136(0), R815136(0), R16396(0)", "(P6144) EMITZ R815136(0), 0x00000031"}},
        // The coverage written (slot 9) is limited to the pixel's coverage and the live lanes
        // (a move of 0 where a lane is no longer live: a SEL would flush the integer mask),
        // which then keep the lanes with any sample covered; one unpredicated mask report.
        kqgtest::ProgramCase{"CoverageMask",
                             writeScalarOutput(kCoverageMask, 0),
                             {"FMOV R815140(0), R4(0)", "INTP_MOVMSK R16396(0), 0x00000000startChannel = 0",
                              "AND R815140(0), R815140(0), R16396(0)",
                              "(!P6144) FMOV R815140(0), 0x00000000",
                              "(P6144) ICMPI_NE P6144(0), R815140(0), 0x00000000", "EMITMSK R815140(0), 0x00000030"}},
        // Per sample, the lane keeps the bit of its own sample.
        kqgtest::ProgramCase{"CoverageMaskPerSample",
                             writeScalarOutput(kCoverageMask, 1),
                             {"FMOV R815140(0), R4(0)", "INTP_MOVMSK R16396(0), 0x00000000startChannel = 0",
                              "AND R815140(0), R815140(0), R16396(0)",
                              "(!P6144) FMOV R815140(0), 0x00000000",
                              "INTP_MOVIDX R16396(0),startChannel = 0", "(P6144) SHR P6144(0), R815140(0), R16396(0)",
                              "EMITMSK R815140(0), 0x00000030"}}),
    kqgtest::caseName);

// The interpolated depth is set up as an input of its own when the shader does not read it.
TEST_F(OutputsTest, ConservativeDepthReadsTheInterpolatedDepth) {
    for (const uint32_t perSample : {0u, 1u}) {
        ASSERT_EQ(lower(writeScalarOutput(kDepthGreaterEqual, perSample)), SCM_STATUS_SUCCESS);
        const IO_MAP_ENTRY_EXC& z = info()->inputMap.entries[33][0];
        // Used and interpolated, at the centroid or per sample.
        EXPECT_EQ(z.laneFlags & 0x1FF, perSample ? 0x111u : 0x31u) << perSample;
        EXPECT_EQ(z.usage, 36u);
        EXPECT_EQ(info()->headerFlags & (1u << 16 | 1u << 19), 1u << 16 | 1u << 19);
        TearDown();
        SetUp();
    }
}

// Target 17 emits all four channels of a colour, the unwritten ones 1.0, and numbers the
// colour by its slot; elsewhere the emit stops at the highest written channel.
TEST_F(OutputsTest, ColourEmitsByTarget) {
    Dx10Program p(kPixel, 0x40);
    p.add(kDclOutput, {dx10Dst(kOutputOperand, 1, 0x3)});
    p.add(kMov, {dx10Dst(kOutputOperand, 1, 0x3), dx10Src(0, 1)});
    p.add(kRet, {});
    context_.targetId = 17;
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mir(), (Lines{"FMOV R815108(0), R4(0)", "FMOV R815109(0), R5(0)", "MOVIMM R815110(0), 0x3F800000",
                            "MOVIMM R815111(0), 0x3F800000", "(P6144) EMITCLR.4 R815108(0), 0x0000003F",
                            "JUMP 0x00000000"}));
    std::vector<MIR_INST_EXC*> colours = withOpcode(kEmitClr);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0]->renderTarget, 1u);
    EXPECT_FALSE(scmMirFlag(colours[0], SCM_MIRF_LAST_COLOUR));

    TearDown();
    SetUp();
    context_.targetId = 0;
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitsOf(mirInstructions()), (std::vector<Emitted>{{kEmitClr, 17, 0x3, 1}}));
    colours = withOpcode(kEmitClr);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0]->renderTarget, 0u);
    EXPECT_TRUE(scmMirFlag(colours[0], SCM_MIRF_LAST_COLOUR));
}

}  // namespace outputs_test
