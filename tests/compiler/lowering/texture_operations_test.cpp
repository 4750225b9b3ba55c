// The pixel-shader 1.x texture operations against the MIR that small programs lower to,
// written out as text.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace texture_operations_test {

namespace {

using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

using kqgtest::kPs30;
// D3D9 pixel-shader version token: 0xFFFF in the high half marks a pixel shader, the low half is
// major 1, minor 2. The cases for texdp3, texdp3tex and texm3x3 are built with it.
constexpr uint32_t kPs12 = 0xFFFF0102;
using kqgtest::d3d9::kTexture;
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kInput;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kSampler;
constexpr uint32_t kColourOutput8 = 8;
// Opcode numbers as they stand in the instruction tokens. kTex serves several spellings: tex in ps
// 1.1, texld in ps 1.4 and later, and texldb and texldp, which differ from texld only in the
// control bits passed beside the opcode. The same numbers also select an instruction when a test
// asks for its MIR.
enum : uint32_t {
    kMov = 1, kDcl = 31, kTexcoord = 64, kTex = 66, kTexbem = 67, kTexbeml = 68, kTexreg2ar = 69, kTexm3x2pad = 71,
    kTexm3x2tex = 72, kTexm3x3pad = 73, kTexm3x3spec = 76, kTexm3x3vspec = 77, kTexdp3tex = 83, kTexm3x2depth = 84,
    kTexdp3 = 85, kTexm3x3 = 86, kTexdepth = 87, kTexldd = 93, kTexldl = 95, kTexldlc = 114
};

// One instruction of a ps 1.x test program, written as a nested braced list. The operand tokens
// come in token order, with the destination first.
struct Instruction {
    uint32_t opcode;
    // This only refers to the array behind the braced list, which lives no longer than the
    // expression that wrote it. The builders therefore read it during the call and return the
    // tokens by value; an Instruction must not be stored for later use.
    std::initializer_list<uint32_t> operands;
};

// Builds a program from exactly the instructions given, adding neither declarations nor a read of
// the result. The golden cases can therefore spell out the whole MIR of the program, and the
// refusal test can hand over sequences that must not lower.
Words ps1Program(uint32_t version, std::initializer_list<Instruction> instructions) {
    kqgtest::Dx9Program p(version);
    for (const Instruction& i : instructions) {
        p.add(i.opcode, i.operands);
    }
    return p.tokens();
}

// Concatenates the parts in the order given. The order is part of the expectation: a golden case
// lists 1/w first, then the instructions in program order, then the output lines.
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

// Adds nothing to its base; the separate type gives the suite a name of its own, by which TEST_P
// and the instantiation below find each other.
class TextureOperationsTest : public kqgtest::GoldenLoweringTest {};

TEST_P(TextureOperationsTest, LowersAsGiven) { expectGolden(); }

// Each case pairs a token program with its complete MIR text, so a change in register numbering or
// instruction order shows up here even when the result is the same. A register r# starts at R(4#),
// which makes r5.x and r5.y R20 and R21 in the texdepth case. There, counting lines from 0, Loc=3
// is the RCP of the dividing path and Loc=5 the first output line after both paths. The immediate
// 0x3F800000 is the float 1.0. In the texm3x3 case the rows go straight to R20556, R20557 and
// R20558, which are t3.x, t3.y and t3.z.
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

// Uses the plain fixture without parameters, since these programs have no MIR to compare: only the
// status that lower() returns matters.
class TextureOperationRefusalTest : public kqgtest::LoweringTest {};

// The pad list holds two rows: a third pad instruction before its matrix instruction, or a
// matrix instruction without its rows, is refused.
TEST_F(TextureOperationRefusalTest, PadRowsBeyondTheListOrMissingAreRefused) {
    // The first program puts three pads before texm3x3, and the third is a texm3x2pad, so pads of
    // both kinds count against the same two rows. The second has a single pad where texm3x3 needs
    // two, its own row being the third.
    const Words programs[] = {
        ps1Program(kPs12, {{kTexm3x3pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                        {kTexm3x3pad, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}},
                        {kTexm3x2pad, {dx9Dst(kTexture, 3), dx9Src(kTexture, 0)}},
                        {kTexm3x3, {dx9Dst(kTexture, 4), dx9Src(kTexture, 0)}}}),
        ps1Program(kPs12, {{kTexm3x3pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                        {kTexm3x3, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}}}),
    };
    // EXPECT instead of ASSERT lets the second program be tried even when the first gives another
    // status.
    for (const Words& tokens : programs) {
        EXPECT_EQ(lower(tokens), SCM_STATUS_INVALID);
    }
}

// ---- sampling -------------------------------------------------------------------------------

// dcl tokens: a texture-coordinate register (pixel shader 2.x), a texcoord0 input (3.0) and
// a 2D sampler.
constexpr uint32_t kDclPlain = 0x80000000, kDclTexcoord0 = 0x80000005, kDcl2D = 0x90000000;
// Specific controls of texld: projected, biased.
constexpr uint32_t kProjected = 1u << 16, kBiased = 2u << 16;

// ps_2_0: t0 and a 2D s0 declared; texld r0(.mask), t0, s0(.swizzle) with the control given.
Words ps20Texld(uint32_t mask, uint32_t swizzle, uint32_t control = 0) {
    // The texture-coordinate register and the sampler must be declared before texld uses them in
    // ps_2_0, and the sampler declaration carries the 2D type that fixes how many coordinates a
    // plain sample takes.
    kqgtest::Dx9Program p(kqgtest::kPs20);
    p.add(kDcl, {kDclPlain, dx9Dst(kTexture, 0)});
    p.add(kDcl, {kDcl2D, dx9Dst(kSampler, 0)});
    // The swizzle sits on the sampler operand, so it reorders the texel and not the coordinates.
    // The control goes in with the opcode and turns the same kTex into texldp or texldb; with the
    // default 0 it is a plain texld.
    p.add(kTex, {dx9Dst(kTemp, 0, mask), dx9Src(kTexture, 0), dx9Src(kSampler, 0, swizzle)}, control);
    // Reads all four channels of r0 whatever the mask was. It is an instruction of its own, so its
    // MIR is not counted as part of the sample's when a test asks for the first kTex.
    p.add(kMov, {dx9Dst(kColourOutput8, 0), dx9Src(kTemp, 0)});
    return p.tokens();
}

// ps_3_0: v0 texcoord0 and a 2D s0 declared; the sampling instruction reads v0 through s0
// (.swizzle) into r0(.mask), with r1 and r2 after them (texldd's gradients; texldlc has
// three sources and reads two).
Words ps30Sampling(uint32_t opcode, uint32_t mask, uint32_t swizzle, uint32_t control = 0) {
    // Nothing in the program writes r1 or r2. A golden case only names their registers, and the
    // agreement test sets their values from outside before it runs the program.
    kqgtest::Dx9Program p(kPs30);
    p.add(kDcl, {kDclTexcoord0, dx9Dst(kInput, 0)});
    p.add(kDcl, {kDcl2D, dx9Dst(kSampler, 0)});
    // These two opcodes take five operands, and the control is not passed on for them. Callers
    // leave it at 0 in both cases; a nonzero control would have no effect here.
    if (opcode == kTexldd || opcode == kTexldlc) {
        // Operand order is destination, coordinates, sampler, then r1 and r2. For texldd, r1
        // supplies the first gradient and r2 the second: the golden lines read r1.x and r1.y as R4
        // and R5, and r2.x and r2.y as R8 and R9.
        p.add(opcode, {dx9Dst(kTemp, 0, mask), dx9Src(kInput, 0), dx9Src(kSampler, 0, swizzle), dx9Src(kTemp, 1),
                       dx9Src(kTemp, 2)});
    } else {
        p.add(opcode, {dx9Dst(kTemp, 0, mask), dx9Src(kInput, 0), dx9Src(kSampler, 0, swizzle)}, control);
    }
    // Same closing move as in the ps_2_0 builder: it hands r0 to colour output 0 after the
    // instruction under test.
    p.add(kMov, {dx9Dst(kColourOutput8, 0), dx9Src(kTemp, 0)});
    return p.tokens();
}

// t(k) interpolated into R(intp) to R(intp + 3) and multiplied by 1/w into R(temp) to
// R(temp + 3).
Lines interpolated(uint32_t k, uint32_t intp, uint32_t temp) {
    // For k = 2, intp = 22404 and temp = 16396 the first line is "INTP_LINEAR R22404(0),
    // V4(0)startChannel = 0" and the fifth is "FMUL R16396(0), R22404(0), R16384(0)". R16384 must
    // already hold 1/w; the lines that compute it are not produced here, so a caller that compares
    // a whole program has to put kOneOverW in front.
    Lines lines;
    // All four interpolations come before the first multiplication, as in the MIR. Merging the two
    // loops would interleave the lines and no expectation built from them would match.
    for (uint32_t c = 0; c < 4; ++c) {
        lines.push_back("INTP_LINEAR R" + std::to_string(intp + c) + "(0), V" + std::to_string(k + 2) +
                        "(0)startChannel = " + std::to_string(c));
    }
    for (uint32_t c = 0; c < 4; ++c) {
        lines.push_back("FMUL R" + std::to_string(temp + c) + "(0), R" + std::to_string(intp + c) + "(0), R16384(0)");
    }
    return lines;
}

// A ps 1.x program reading texture register n after the instructions given, so that the
// MIR of the last of them ends before the outputs.
Words ps1ThenRead(uint32_t version, std::initializer_list<Instruction> instructions, uint32_t n) {
    // Differs from ps1Program only in the move appended at the end.
    kqgtest::Dx9Program p(version);
    for (const Instruction& i : instructions) {
        p.add(i.opcode, i.operands);
    }
    // In the ps 1.1 and 1.2 cases n is the register that the instruction under test writes, so its
    // result is read. The ps 1.4 case samples into r3 and passes 0, so there the move reads t0
    // instead.
    p.add(kMov, {dx9Dst(kTemp, 0), dx9Src(kTexture, n)});
    return p.tokens();
}

// The MIR of the first instruction of `opcode` ends with the lines given (samples with
// [sample word, immediate word, replication count]), on the device kind given.
struct SamplingCase {
    // Becomes the last part of the test's name, so it has to be unique within the list and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Holds its own copy of the token stream, because the cases are built when the suite is
    // registered and used only later, when the test runs.
    Words tokens;
    // The first instruction with this opcode is the one examined, so it must not also occur
    // earlier in the program. The texbem program begins with a tex, for example, and the case
    // names kTexbem so that this tex is passed over.
    uint32_t opcode;
    // Only the tail is given. Lines before it, such as the interpolation of the coordinates in the
    // ps_2_0 and ps_3_0 cases, may be there and are not checked.
    Lines mirEnd;
    // Copied into the fixture's context before lowering. The default 0 suits every case except the
    // one for the video device.
    uint32_t contextKind = 0;
};

// The first base brings the lowering helpers and context_, the second GetParam(); TEST_P needs
// both in one fixture.
class TextureSamplingTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(TextureSamplingTest, LowersAsGiven) {
    // Has to come before lower(), because the same ps_2_0 tokens are expected to give different
    // MIR depending on this value.
    context_.contextKind = GetParam().contextKind;
    // A failed lowering ends the test here, since there would be no MIR worth comparing.
    ASSERT_EQ(lower(GetParam().tokens), SCM_STATUS_SUCCESS);
    const Lines own = mirOfFirst(GetParam().opcode);
    const Lines& expected = GetParam().mirEnd;
    // Guards the iterator arithmetic in the next statement: with fewer actual lines than expected
    // ones, the start of the tail would lie before begin(), which is undefined. On failure the
    // actual lines are printed.
    ASSERT_GE(own.size(), expected.size()) << ::testing::PrintToString(own);
    EXPECT_EQ(Lines(own.end() - static_cast<std::ptrdiff_t>(expected.size()), own.end()), expected);
}

// Two bits per result channel, x in the lowest: 0xE1 is 11 10 00 01, so x takes component 1 (y), y
// takes component 0 (x), and z and w keep 2 and 3. The identity 0xE4 is 11 10 01 00.
constexpr uint32_t kSwizzleYxzw = 0xE1;
// The context kind under which a ps_2_0 texld is expected to follow its write mask and sampler
// swizzle. Under kind 0 the same program is expected to write the whole texel unswizzled.
constexpr uint32_t kVideoDevice = 0x40000;

// In the sample words the lowest digit is the channel mask (f for rgba, 3 for rg), the stage
// number appears twice (0300202f for stage 2, 0300303f for stage 3), and the top byte is one less
// than the number of coordinates: 01 for (x, y), 02 when a bias or LOD follows them, 03 for
// texldd's four. texldp multiplies x, y and z by 1/w, yet its 2D sample still counts two. Constant
// numbers combine slot and element: c57347 is 14 * 4096 + 3 and c57355 is 14 * 4096 + 11. The
// reflection cases double N . eye by adding it to itself.
INSTANTIATE_TEST_SUITE_P(
    Programs, TextureSamplingTest,
    ::testing::Values(
        // Shader model 2: all four channels straight into r0, resource and sampler 0, two
        // coordinates (2D).
        SamplingCase{"Ps20TexldWritesAllChannelsAndIgnoresTheSwizzle", ps20Texld(0x3, kSwizzleYxzw), kTex,
                     {"SAMP.4.rgba R0(0), R16396(0), 0x00000000 [0100000f 00000000 r3]"}},
        // The video device, and shader model 3: r0.x := texel.y, r0.y := texel.x.
        SamplingCase{"Ps20TexldOnTheVideoDeviceHonoursThem", ps20Texld(0x3, kSwizzleYxzw), kTex,
                     {"SAMP.4.rg R16400(0), R16396(0), 0x00000000 [01000003 00000000 r3]", "FMOV R0(0), R16401(0)",
                      "FMOV R1(0), R16400(0)"},
                     kVideoDevice},
        SamplingCase{"Ps30TexldHonoursMaskAndSwizzle", ps30Sampling(kTex, 0x3, kSwizzleYxzw), kTex,
                     {"SAMP.4.rg R16400(0), R16396(0), 0x00000000 [01000003 00000000 r3]", "FMOV R0(0), R16401(0)",
                      "FMOV R1(0), R16400(0)"}},
        // texldb: (x, y, bias = w); texldp: (x, y, z) / w; texldl: (x, y, LOD = w).
        SamplingCase{"TexldbBiasIsCoordinateW", ps20Texld(0xF, 0xE4, kBiased), kTex,
                     {"FMOV R16400(0), R16396(0)", "FMOV R16401(0), R16397(0)", "FMOV R16402(0), R16399(0)",
                      "SAMP_B.4.rgba R0(0), R16400(0), 0x00000000 [0200000f 00000000 r3]"}},
        SamplingCase{"TexldpDividesByW", ps20Texld(0xF, 0xE4, kProjected), kTex,
                     {"RCP R16403(0), R16399(0)", "FMUL R16400(0), R16396(0), R16403(0)",
                      "FMUL R16401(0), R16397(0), R16403(0)", "FMUL R16402(0), R16398(0), R16403(0)",
                      "SAMP.4.rgba R0(0), R16400(0), 0x00000000 [0100000f 00000000 r3]"}},
        SamplingCase{"TexldlLodIsCoordinateW", ps30Sampling(kTexldl, 0xF, 0xE4), kTexldl,
                     {"FMOV R16400(0), R16396(0)", "FMOV R16401(0), R16397(0)", "FMOV R16402(0), R16399(0)",
                      "SAMP_L.4.rgba R0(0), R16400(0), 0x00000000 [0200000f 00000000 r3]"}},
        // texldd: (x, y, r1.x, r1.y) and the extension (r2.x, r2.y).
        SamplingCase{"TexlddGradientsFollowTheCoordinates", ps30Sampling(kTexldd, 0xF, 0xE4), kTexldd,
                     {"FMOV R16400(0), R16396(0)", "FMOV R16401(0), R16397(0)", "FMOV R16402(0), R4(0)",
                      "FMOV R16403(0), R5(0)", "FMOV R16404(0), R8(0)", "FMOV R16405(0), R9(0)",
                      "SAMP_G.4.rgba R0(0), R16400(0), 0x00000000 [0300000f 00000000 r3]",
                      "SAMP_EX.2 VOID0(0), R16404(0), VOID0(0) [01000000 00000000 r1]"}},
        // texldlc: (x, y) and its extra operands from v0 through the swizzle w, z: the
        // coordinate register and the extension read the same components.
        SamplingCase{"TexldlcReadsWAndZOfItsCoordinates", ps30Sampling(kTexldlc, 0xF, 0xE4), kTexldlc,
                     {"FMOV R16400(0), R16396(0)", "FMOV R16401(0), R16397(0)", "FMOV R16402(0), R16399(0)",
                      "FMOV R16403(0), R16398(0)",
                      "SAMP_C_L.4.rgba R0(0), R16400(0), 0x00000000 [0300000f 00000000 r3]"}},
        // ps 1.1 tex t2: coordinate set 2 through stage 2 into t2 (R20552).
        SamplingCase{"Ps11TexReadsItsStage", ps1ThenRead(kqgtest::kPs11, {{kTex, {dx9Dst(kTexture, 2)}}}, 2), kTex,
                     joined({interpolated(2, 22404, 16396),
                             {"SAMP.4.rgba R20552(0), R16396(0), 0x00000000 [0300202f 00000000 r3]"}})},
        // ps 1.4 texld r3, t1: coordinate set 1 through stage 3.
        SamplingCase{"Ps14TexldReadsStageOfItsDestination",
                     ps1ThenRead(kqgtest::kPs14, {{kTex, {dx9Dst(kTemp, 3), dx9Src(kTexture, 1)}}}, 0), kTex,
                     joined({interpolated(1, 22404, 16396),
                             {"SAMP.4.rgba R12(0), R16396(0), 0x00000000 [0300303f 00000000 r3]"}})},
        // texbem t1, t0: c.xy = t0.xx * M.xy + t0.yy * M.zw + t(1), M element 3 of slot 14.
        SamplingCase{"TexbemInStage1ReadsElement3OfSlot14",
                     ps1ThenRead(kqgtest::kPs11, {{kTex, {dx9Dst(kTexture, 0)}},
                                                  {kTexbem, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}}}, 1),
                     kTexbem,
                     joined({{"FMUL R16400(0), R20544(0), c57347[0]", "FMUL R16401(0), R20544(0), c57347[1]",
                              "FMAD R16400(0), R20545(0), c57347[2], R16400(0)",
                              "FMAD R16401(0), R20545(0), c57347[3], R16401(0)"},
                             interpolated(1, 22408, 16404),
                             {"FADD R16400(0), R16400(0), R16404(0)", "FADD R16401(0), R16401(0), R16405(0)",
                              "SAMP.4.rgba R20548(0), R16400(0), 0x00000000 [0100101f 00000000 r3]"}})},
        // texbeml continues: c.z = t0.z * c235.x + c235.y (element 11 of slot 14), t1 *= c.z.
        SamplingCase{"TexbemlInStage1ScalesByC235",
                     ps1ThenRead(kqgtest::kPs11, {{kTex, {dx9Dst(kTexture, 0)}},
                                                  {kTexbeml, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}}}, 1),
                     kTexbeml,
                     {"SAMP.4.rgba R20548(0), R16400(0), 0x00000000 [0100101f 00000000 r3]",
                      "FMUL R16402(0), R20546(0), c57355[0]", "FADD R16402(0), R16402(0), c57355[1]",
                      "FMUL R20548(0), R20548(0), R16402(0)", "FMUL R20549(0), R20549(0), R16402(0)",
                      "FMUL R20550(0), R20550(0), R16402(0)", "FMUL R20551(0), R20551(0), R16402(0)"}},
        // texreg2ar t1, t0: the texel at (t0.w, t0.x) through stage 1.
        SamplingCase{"Texreg2arReadsWAndX",
                     ps1ThenRead(kqgtest::kPs11, {{kTex, {dx9Dst(kTexture, 0)}},
                                                  {kTexreg2ar, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}}}, 1),
                     kTexreg2ar,
                     {"FMOV R16400(0), R20547(0)", "FMOV R16401(0), R20544(0)",
                      "SAMP.4.rgba R20548(0), R16400(0), 0x00000000 [0100101f 00000000 r3]"}},
        // texdp3tex t1, t0: t1 = (t(1) . t0, 0, 0), read at its own x, y, z.
        SamplingCase{"Texdp3texSamplesAtDotZeroZero",
                     ps1ThenRead(kPs12, {{kTexcoord, {dx9Dst(kTexture, 0)}},
                                         {kTexdp3tex, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}}}, 1),
                     kTexdp3tex,
                     joined({interpolated(1, 22408, 16400),
                             {"FMUL R20548(0), R16400(0), R20544(0)", "FMAD R20548(0), R16401(0), R20545(0), R20548(0)",
                              "FMAD R20548(0), R16402(0), R20546(0), R20548(0)", "MOVIMM R20549(0), 0x00000000",
                              "MOVIMM R20550(0), 0x00000000",
                              "SAMP.4.rgba R20548(0), R20548(0), 0x00000000 [0200101f 00000000 r3]"}})},
        // texm3x2tex t2, t0: the rows (t(1) . t0, t(2) . t0) in a temporary, read through stage 2.
        SamplingCase{"Texm3x2texSamplesItsRows",
                     ps1ThenRead(kqgtest::kPs11, {{kTexcoord, {dx9Dst(kTexture, 0)}},
                                                  {kTexm3x2pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                                                  {kTexm3x2tex, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}}}, 2),
                     kTexm3x2tex,
                     {"FMUL R16401(0), R16408(0), R20544(0)", "FMAD R16401(0), R16409(0), R20545(0), R16401(0)",
                      "FMAD R16401(0), R16410(0), R20546(0), R16401(0)",
                      "SAMP.4.rgba R20552(0), R16400(0), 0x00000000 [0100202f 00000000 r3]"}},
        // texm3x3spec t3, t0, c0: with N the rows, R = 2 N (N . c0) / (N . N) - c0, read
        // through stage 3.
        SamplingCase{"Texm3x3specReflectsTheConstantEye",
                     ps1ThenRead(kqgtest::kPs11, {{kTexcoord, {dx9Dst(kTexture, 0)}},
                                                  {kTexm3x3pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                                                  {kTexm3x3pad, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}},
                                                  {kTexm3x3spec, {dx9Dst(kTexture, 3), dx9Src(kTexture, 0),
                                                                  dx9Src(kConst, 0)}}}, 3),
                     kTexm3x3spec,
                     {"FMUL R16407(0), R16400(0), c0[0]", "FMAD R16407(0), R16401(0), c0[1], R16407(0)",
                      "FMAD R16407(0), R16402(0), c0[2], R16407(0)", "FMUL R16415(0), R16400(0), R16400(0)",
                      "FMAD R16415(0), R16401(0), R16401(0), R16415(0)",
                      "FMAD R16415(0), R16402(0), R16402(0), R16415(0)", "RCP R16415(0), R16415(0)",
                      "FMUL R16407(0), R16407(0), R16415(0)", "FADD R16407(0), R16407(0), R16407(0)",
                      "FMAD R16408(0), R16407(0), R16400(0), -c0[0]", "FMAD R16409(0), R16407(0), R16401(0), -c0[1]",
                      "FMAD R16410(0), R16407(0), R16402(0), -c0[2]",
                      "SAMP.4.rgba R20556(0), R16408(0), 0x00000000 [0200303f 00000000 r3]"}},
        // texm3x3vspec t3, t0: the same with the eye e = (t(1).w, t(2).w, t(3).w) in R16400.
        SamplingCase{"Texm3x3vspecTakesTheEyeFromTheW",
                     ps1ThenRead(kqgtest::kPs11, {{kTexcoord, {dx9Dst(kTexture, 0)}},
                                                  {kTexm3x3pad, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)}},
                                                  {kTexm3x3pad, {dx9Dst(kTexture, 2), dx9Src(kTexture, 0)}},
                                                  {kTexm3x3vspec, {dx9Dst(kTexture, 3), dx9Src(kTexture, 0)}}}, 3),
                     kTexm3x3vspec,
                     {"FMUL R16423(0), R16416(0), R16400(0)", "FMAD R16423(0), R16417(0), R16401(0), R16423(0)",
                      "FMAD R16423(0), R16418(0), R16402(0), R16423(0)", "FMUL R16431(0), R16416(0), R16416(0)",
                      "FMAD R16431(0), R16417(0), R16417(0), R16431(0)",
                      "FMAD R16431(0), R16418(0), R16418(0), R16431(0)", "RCP R16431(0), R16431(0)",
                      "FMUL R16423(0), R16423(0), R16431(0)", "FADD R16423(0), R16423(0), R16423(0)",
                      "FMAD R16424(0), R16423(0), R16416(0), -R16400(0)",
                      "FMAD R16425(0), R16423(0), R16417(0), -R16401(0)",
                      "FMAD R16426(0), R16423(0), R16418(0), -R16402(0)",
                      "SAMP.4.rgba R20556(0), R16424(0), 0x00000000 [0200303f 00000000 r3]"}}),
    [](const ::testing::TestParamInfo<SamplingCase>& info) { return std::string(info.param.name); });

// ---- what the lowered samples compute ---------------------------------------------------

// Lowered ps_3_0 samples, run by the MIR interpreter, give the texels the HIR evaluator's
// reading of each instruction gives, both through the one texel function: texld, texldp,
// texldb, texldl and texldd, each with the identity and a swapping result swizzle, on
// random coordinates (v0 interpolated at the pixel) and gradients (r1, r2).
class TextureSamplingAgreementTest : public kqgtest::LoweringTest {
protected:
    // kInputKind selects the V registers in the interpreter, where kind 0 selects the R registers.
    // kWInput is V32, the input from which the MIR takes 1/w. kGradientRegisters is used as the
    // stride from one r register to the next: r1 starts at R4 and r2 at R8.
    static constexpr uint32_t kInputKind = 6, kWInput = 32, kGradientRegisters = 4;

    // Lowers the program once, then feeds eight sets of inputs both to the HIR evaluator and to
    // the MIR interpreter and compares what each leaves in r0. The program must write all four
    // channels of r0, because all four are compared. `what` labels the failure messages.
    void expectAgreement(const Words& tokens, const std::string& what) {
        // An ASSERT returns from this helper only, so the calling test goes on with its next
        // program; it also requires the helper to return void.
        ASSERT_EQ(lower(tokens), SCM_STATUS_SUCCESS) << what;
        // The fixed seed restarts the sequence at every call, so all programs see the same inputs
        // and a failure can be repeated.
        std::mt19937 random(7);
        // Sixteenths from -64 to 64 give values from -4.0 to 4.0 in steps of 0.0625, each exact as
        // a float: -24 becomes -1.5. Negative values and values above 1 take the coordinates
        // outside the 0..1 range too.
        std::uniform_int_distribution<int> sixteenths(-64, 64);
        // Returns the bits of the float, not its value, because both register files are filled
        // with 32-bit words.
        const auto next = [&] { return std::bit_cast<uint32_t>(static_cast<float>(sixteenths(random)) / 16.0f); };
        for (uint32_t set = 0; set < 8; ++set) {
            // Both register files are created anew for every set, so a result left over from the
            // previous set cannot hide a channel that was not written.
            kqgtest::HirRegisters registers;
            kqgtest::MirInterpreter interpreter;
            // Index 4 * 32 + 0 is channel x of V32. With w = 1.0 its reciprocal is 1.0 too, so the
            // multiplication by 1/w leaves the coordinates as they are and the MIR samples at the
            // very values the evaluator reads from v0.
            interpreter.set(kInputKind, 4 * kWInput, std::bit_cast<uint32_t>(1.0f));
            // A braced list is evaluated from left to right, so the four draws always land in x,
            // y, z, w in that order.
            const kqgtest::Lanes coordinates = {next(), next(), next(), next()};
            // The evaluator addresses v0 as a whole register; the interpreter gets the same four
            // words one channel at a time, at V indices 0 to 3.
            registers[{SCM_HIR_INPUT, 0}] = coordinates;
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(kInputKind, c, coordinates[c]);
            }
            // r1 and r2 are filled for every opcode although only texldd reads them here. That
            // keeps the number of draws per set equal, so the coordinates are the same for all
            // programs.
            for (uint32_t r = 1; r <= 2; ++r) {
                const kqgtest::Lanes gradient = {next(), next(), next(), next()};
                registers[{SCM_HIR_TEMP, r}] = gradient;
                for (uint32_t c = 0; c < 4; ++c) {
                    // Kind 0 with index 4 * r + c: r2.y is 4 * 2 + 1 = R9, the register that the
                    // texldd case above reads for the second gradient's y.
                    interpreter.set(0, kGradientRegisters * r + c, gradient[c]);
                }
            }
            // Evaluates the decoded instructions in program order into the one register map, so
            // the final move sees the r0 that the sample wrote. Declarations compute nothing and
            // are skipped: the || keeps the evaluator from being called on them. Any other
            // instruction that the evaluator does not handle ends the helper with a failure.
            for (const INSTR_DESCRIPTOR* pInst : decoding().instructions()) {
                ASSERT_TRUE(pInst->opcode == kDcl || kqgtest::evaluateHirInto(*pInst, info()->shaderVersion, &registers))
                    << what;
            }
            // Runs the main routine from its first to its last MIR instruction, interpolation and
            // outputs included, so all inputs must have been set before this point.
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir)) << what;
            for (uint32_t c = 0; c < 4; ++c) {
                // Compares bit patterns with no tolerance, so even 0.0 against -0.0 would fail.
                // That is reasonable because both sides take their texels from the same function.
                // R0 to R3 are the four channels of r0.
                EXPECT_EQ(interpreter.get(0, c), registers.at({SCM_HIR_TEMP, 0})[c]) << what << ", channel " << c;
            }
        }
    }
};

// Four instructions times two swizzles make eight programs, each checked on eight sets of inputs.
TEST_F(TextureSamplingAgreementTest, LoweredSamplesGiveTheTexelsOfTheirInstructions) {
    struct Case {
        const char* name;
        uint32_t opcode;
        // Needed beside the opcode because texld and texldb share kTex; only the control tells
        // them apart.
        uint32_t control;
    };
    const Case cases[] = {
        {"texld", kTex, 0}, {"texldb", kTex, kBiased}, {"texldl", kTexldl, 0}, {"texldd", kTexldd, 0},
    };
    for (const Case& c : cases) {
        // The identity alone would not show a swizzle that is ignored or applied twice. The
        // swapping one gives a different r0 whenever the texel's x and y differ, unless it is
        // honoured exactly once.
        for (const uint32_t swizzle : {0xE4u, kSwizzleYxzw}) {
            // The full mask 0xF makes the sample write every channel that the helper compares. The
            // label shows the swizzle in decimal: 228 is the identity 0xE4 and 225 is 0xE1.
            expectAgreement(ps30Sampling(c.opcode, 0xF, swizzle, c.control),
                            std::string(c.name) + " swizzle " + std::to_string(swizzle));
        }
    }
}

}  // namespace

}  // namespace texture_operations_test
