// The pixel-shader 1.x texture operations against the MIR that small programs lower to,
// written out as text.
#include <gtest/gtest.h>

#include "compiler/ir/compiler_status.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

constexpr uint32_t kPs12 = 0xFFFF0102;
constexpr uint32_t kTexture = 3;
constexpr uint32_t kTemp = 0;
enum : uint32_t {
    kTexcoord = 64, kTexm3x2pad = 71, kTexm3x3pad = 73, kTexm3x2depth = 84, kTexdp3 = 85, kTexm3x3 = 86,
    kTexdepth = 87
};

struct Instruction {
    uint32_t opcode;
    std::initializer_list<uint32_t> operands;
};

Words ps1Program(uint32_t version, std::initializer_list<Instruction> instructions) {
    kqgtest::Dx9Program p(version);
    for (const Instruction& i : instructions) {
        p.add(i.opcode, i.operands);
    }
    return p.tokens();
}

Lines joined(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// 1/w interpolated first; t(k) is input V(k + 2), interpolated and multiplied by it.
const Lines kOneOverW = {"INTP_LINEAR R16384(0), V32(0)startChannel = 0", "RCP R16384(0), R16384(0)"};
// r0 leaves as colour at the end.
const Lines kColourOutput = {"FMOV R815104(0), R0(0)", "FMOV R815105(0), R1(0)", "FMOV R815106(0), R2(0)",
                             "FMOV R815107(0), R3(0)", "(P6144) EMITALPHA R815107(0), 0x00000031",
                             "FMOV_sat R815104(0), R815104(0)", "FMOV_sat R815105(0), R815105(0)",
                             "FMOV_sat R815106(0), R815106(0)", "FMOV_sat R815107(0), R815107(0)",
                             "(P6144) EMITCLR.4 R815104(0), 0x00000011"};
// The same with oDepth (R815136) leaving too.
const Lines kDepthAndColourOutput = {"FMOV R815104(0), R0(0)", "FMOV R815105(0), R1(0)", "FMOV R815106(0), R2(0)",
                                     "FMOV R815107(0), R3(0)", "(P6144) EMITALPHA R815107(0), 0x00000031",
                                     "(P6144) EMITZ R815136(0), 0x00000031", "FMOV_sat R815104(0), R815104(0)",
                                     "FMOV_sat R815105(0), R815105(0)", "FMOV_sat R815106(0), R815106(0)",
                                     "FMOV_sat R815107(0), R815107(0)", "(P6144) EMITCLR.4 R815104(0), 0x00000011"};
// t0 := t(0) clamped (texture register t# is R(20544 + 4#)).
const Lines kTexcoordT0 = {"INTP_LINEAR R22404(0), V2(0)startChannel = 0", "INTP_LINEAR R22405(0), V2(0)startChannel = 1",
                           "INTP_LINEAR R22406(0), V2(0)startChannel = 2", "INTP_LINEAR R22407(0), V2(0)startChannel = 3",
                           "FMUL R16396(0), R22404(0), R16384(0)",          "FMUL R16397(0), R22405(0), R16384(0)",
                           "FMUL R16398(0), R22406(0), R16384(0)",          "FMUL R16399(0), R22407(0), R16384(0)",
                           "FADD_sat R20544(0), R16396(0), 0x00000000",     "FADD_sat R20545(0), R16397(0), 0x00000000",
                           "FADD_sat R20546(0), R16398(0), 0x00000000",     "FADD_sat R20547(0), R16399(0), 0x00000000"};

class TextureOperationsTest : public kqgtest::GoldenLoweringTest {};

TEST_P(TextureOperationsTest, LowersAsGiven) { expectGolden(); }

INSTANTIATE_TEST_SUITE_P(
    Programs, TextureOperationsTest,
    ::testing::Values(
        // texcoord t1: coordinate set 1 clamped to 0..1.
        ProgramCase{"TexcoordClampsItsCoordinates",
                    ps1Program(kqgtest::kPs11, {{kTexcoord, {dx9Dst(kTexture, 1)}}}),
                    joined({kOneOverW,
                            {"INTP_LINEAR R22404(0), V3(0)startChannel = 0", "INTP_LINEAR R22405(0), V3(0)startChannel = 1",
                             "INTP_LINEAR R22406(0), V3(0)startChannel = 2", "INTP_LINEAR R22407(0), V3(0)startChannel = 3",
                             "FMUL R16396(0), R22404(0), R16384(0)", "FMUL R16397(0), R22405(0), R16384(0)",
                             "FMUL R16398(0), R22406(0), R16384(0)", "FMUL R16399(0), R22407(0), R16384(0)",
                             "FADD_sat R20548(0), R16396(0), 0x00000000", "FADD_sat R20549(0), R16397(0), 0x00000000",
                             "FADD_sat R20550(0), R16398(0), 0x00000000", "FADD_sat R20551(0), R16399(0), 0x00000000"},
                            kColourOutput})},
        // texm3x3pad t1, t0; texm3x3pad t2, t0; texm3x3 t3, t0: the rows t1 . t0, t2 . t0,
        // t3 . t0 into t3.xyz, and 1.0 into t3.w.
        ProgramCase{"Texm3x3WritesOneIntoW",
                    ps1Program(kPs12, {{kTexcoord, {dx9Dst(kTexture, 0)}},
                                    {kTexm3x3pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                                    {kTexm3x3pad, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}},
                                    {kTexm3x3, {dx9Dst(kTexture, 3), dx9Src(kTexture, 0)}}}),
                    joined({kOneOverW, kTexcoordT0,
                            {"INTP_LINEAR R22408(0), V3(0)startChannel = 0", "INTP_LINEAR R22409(0), V3(0)startChannel = 1",
                             "INTP_LINEAR R22410(0), V3(0)startChannel = 2", "INTP_LINEAR R22411(0), V3(0)startChannel = 3",
                             "FMUL R16400(0), R22408(0), R16384(0)", "FMUL R16401(0), R22409(0), R16384(0)",
                             "FMUL R16402(0), R22410(0), R16384(0)", "FMUL R16403(0), R22411(0), R16384(0)",
                             "FMUL R20556(0), R16400(0), R20544(0)", "FMAD R20556(0), R16401(0), R20545(0), R20556(0)",
                             "FMAD R20556(0), R16402(0), R20546(0), R20556(0)",
                             "INTP_LINEAR R22412(0), V4(0)startChannel = 0", "INTP_LINEAR R22413(0), V4(0)startChannel = 1",
                             "INTP_LINEAR R22414(0), V4(0)startChannel = 2", "INTP_LINEAR R22415(0), V4(0)startChannel = 3",
                             "FMUL R16404(0), R22412(0), R16384(0)", "FMUL R16405(0), R22413(0), R16384(0)",
                             "FMUL R16406(0), R22414(0), R16384(0)", "FMUL R16407(0), R22415(0), R16384(0)",
                             "FMUL R20557(0), R16404(0), R20544(0)", "FMAD R20557(0), R16405(0), R20545(0), R20557(0)",
                             "FMAD R20557(0), R16406(0), R20546(0), R20557(0)",
                             "INTP_LINEAR R22416(0), V5(0)startChannel = 0", "INTP_LINEAR R22417(0), V5(0)startChannel = 1",
                             "INTP_LINEAR R22418(0), V5(0)startChannel = 2", "INTP_LINEAR R22419(0), V5(0)startChannel = 3",
                             "FMUL R16408(0), R22416(0), R16384(0)", "FMUL R16409(0), R22417(0), R16384(0)",
                             "FMUL R16410(0), R22418(0), R16384(0)", "FMUL R16411(0), R22419(0), R16384(0)",
                             "FMUL R20558(0), R16408(0), R20544(0)", "FMAD R20558(0), R16409(0), R20545(0), R20558(0)",
                             "FMAD R20558(0), R16410(0), R20546(0), R20558(0)", "MOVIMM R20559(0), 0x3F800000"},
                            kColourOutput})},
        // texdp3 t1, t0: t1.xyzw = t(1) . t0.
        ProgramCase{"Texdp3WritesEveryChannel",
                    ps1Program(kPs12, {{kTexcoord, {dx9Dst(kTexture, 0)}},
                                    {kTexdp3, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}}}),
                    joined({kOneOverW, kTexcoordT0,
                            {"INTP_LINEAR R22408(0), V3(0)startChannel = 0", "INTP_LINEAR R22409(0), V3(0)startChannel = 1",
                             "INTP_LINEAR R22410(0), V3(0)startChannel = 2", "INTP_LINEAR R22411(0), V3(0)startChannel = 3",
                             "FMUL R16400(0), R22408(0), R16384(0)", "FMUL R16401(0), R22409(0), R16384(0)",
                             "FMUL R16402(0), R22410(0), R16384(0)", "FMUL R16403(0), R22411(0), R16384(0)",
                             "FMUL R20548(0), R16400(0), R20544(0)", "FMAD R20548(0), R16401(0), R20545(0), R20548(0)",
                             "FMAD R20548(0), R16402(0), R20546(0), R20548(0)", "FMOV R20549(0), R20548(0)",
                             "FMOV R20550(0), R20548(0)", "FMOV R20551(0), R20548(0)"},
                            kColourOutput})},
        // texdepth r5: depth = r5.x / r5.y, or 1.0 when r5.y is 0.
        ProgramCase{"TexdepthDividesOrWritesOne",
                    ps1Program(kqgtest::kPs14, {{kTexdepth, {dx9Dst(kTemp, 5)}}}),
                    joined({{"B_NE R21(0), 0x00000000, Loc=3, Delayed Slot=0", "MOVIMM R815136(0), 0x3F800000",
                             "IB_ALWAYS R16384(0), R16384(0), Loc=5, Delayed Slot=0", "RCP R16398(0), R21(0)",
                             "FMUL R815136(0), R20(0), R16398(0)"},
                            kDepthAndColourOutput})},
        // texm3x2pad t1, t0; texm3x2depth t2, t0: the pair (t1 . t0, t2 . t0) in a temporary.
        ProgramCase{"Texm3x2depthDividesItsRows",
                    ps1Program(kqgtest::kPs13, {{kTexcoord, {dx9Dst(kTexture, 0)}},
                                                {kTexm3x2pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                                                {kTexm3x2depth, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}}}),
                    joined({kOneOverW, kTexcoordT0,
                            {"INTP_LINEAR R22408(0), V3(0)startChannel = 0", "INTP_LINEAR R22409(0), V3(0)startChannel = 1",
                             "INTP_LINEAR R22410(0), V3(0)startChannel = 2", "INTP_LINEAR R22411(0), V3(0)startChannel = 3",
                             "FMUL R16404(0), R22408(0), R16384(0)", "FMUL R16405(0), R22409(0), R16384(0)",
                             "FMUL R16406(0), R22410(0), R16384(0)", "FMUL R16407(0), R22411(0), R16384(0)",
                             "FMUL R16400(0), R16404(0), R20544(0)", "FMAD R16400(0), R16405(0), R20545(0), R16400(0)",
                             "FMAD R16400(0), R16406(0), R20546(0), R16400(0)",
                             "INTP_LINEAR R22412(0), V4(0)startChannel = 0", "INTP_LINEAR R22413(0), V4(0)startChannel = 1",
                             "INTP_LINEAR R22414(0), V4(0)startChannel = 2", "INTP_LINEAR R22415(0), V4(0)startChannel = 3",
                             "FMUL R16408(0), R22412(0), R16384(0)", "FMUL R16409(0), R22413(0), R16384(0)",
                             "FMUL R16410(0), R22414(0), R16384(0)", "FMUL R16411(0), R22415(0), R16384(0)",
                             "FMUL R16401(0), R16408(0), R20544(0)", "FMAD R16401(0), R16409(0), R20545(0), R16401(0)",
                             "FMAD R16401(0), R16410(0), R20546(0), R16401(0)",
                             "B_NE R16401(0), 0x00000000, Loc=25, Delayed Slot=0", "MOVIMM R815136(0), 0x3F800000",
                             "IB_ALWAYS R16384(0), R16384(0), Loc=27, Delayed Slot=0", "RCP R16414(0), R16401(0)",
                             "FMUL R815136(0), R16400(0), R16414(0)"},
                            kDepthAndColourOutput})}),
    kqgtest::caseName);

class TextureOperationRefusalTest : public kqgtest::LoweringTest {};

// The pad list holds two rows: a third pad instruction before its matrix instruction, or a
// matrix instruction without its rows, is refused.
TEST_F(TextureOperationRefusalTest, PadRowsBeyondTheListOrMissingAreRefused) {
    const Words programs[] = {
        ps1Program(kPs12, {{kTexm3x3pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                        {kTexm3x3pad, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}},
                        {kTexm3x2pad, {dx9Dst(kTexture, 3), dx9Src(kTexture, 0)}},
                        {kTexm3x3, {dx9Dst(kTexture, 4), dx9Src(kTexture, 0)}}}),
        ps1Program(kPs12, {{kTexm3x3pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                        {kTexm3x3, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}}}),
    };
    for (const Words& tokens : programs) {
        EXPECT_EQ(lower(tokens), SCM_STATUS_INVALID);
    }
}

}  // namespace
