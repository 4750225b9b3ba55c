/*
 * Checks the text that the shader printer produces for D3D9 and D3D10 instructions. Most cases
 * build a token stream, run it through HirDecoding and compare either its printed lines or single
 * operands of its first instruction with the expected syntax. The bounds tests skip decoding: they
 * fill an INSTR_DESCRIPTOR by hand and pass it straight to scmPrintHIRinst_exc, which lets them
 * use out-of-table values and very long lines. The shader version passed along selects the D3D9 or
 * the D3D10 reading of a descriptor, so opcode and version have to belong together.
 */
#include "compiler/driver/hir_printer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_printer_test {

namespace {

using namespace kqgtest;  // the token builders and shader versions

// ORed into a D3D9 register token to make it relative. The register that supplies the index then
// follows as a token of its own, so entries using this flag carry one extra word.
constexpr uint32_t kRelative = kqgtest::kDx9Relative;

struct PrintCase {
    // Doubles as the suffix of the generated test name, so it may hold only letters and digits and
    // has to be unique within its instantiation.
    const char* name;
    Words tokens;
    // One string per instruction, in program order. Component letters depend on the shader type:
    // write mask 0x3 reads xy in a vertex shader and rg in a pixel shader.
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup when it reports a parameter. Without it the
// report would show the struct's raw bytes.
void PrintTo(const PrintCase& c, std::ostream* pOut) { *pOut << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base next to the one CompilerTest already has.
class HirPrinterTest : public kqgtest::CompilerTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(HirPrinterTest, PrintsTheLinesOfTheSyntax) {
    kqgshader::HirDecoding decoding(&context_, info());
    // ASSERT ends the test on a failed decode, so the lines are compared only after a successful
    // one.
    ASSERT_EQ(decoding.decode(GetParam().tokens), SCM_STATUS_SUCCESS);
    // Comparing whole vectors also catches a missing, extra or reordered line, not just wrong
    // text.
    EXPECT_EQ(decoding.lines(), GetParam().lines);
}

// Each entry is an opcode with raw D3D9 parameter tokens, and the text follows from their bit
// fields. 0x80030005 holds usage 5 and index 3, giving dcl_texcoord3. Swizzles take two bits per
// component, lowest first: 0x39 reads 1, 2, 3, 0 and prints yzwx, 0x00 repeats one component and
// prints x, and the identity 0xE4 prints nothing. Write mask 0x5 keeps x and z. The result shift
// in bits 24 to 27 is signed, so 1 prints _x2 and 15, which is -1, prints _d2.
INSTANTIATE_TEST_SUITE_P(
    D3D9, HirPrinterTest,
    ::testing::Values(
        PrintCase{"VertexShader20",
                  Dx9Program(kVs20)
                      .add(31, {0x80000000, dx9Dst(1, 0)})
                      .add(31, {0x80030005, dx9Dst(1, 2, 0x3)})
                      .add(1, {dx9Dst(4, 0), dx9Src(1, 0)})
                      .add(1, {dx9Dst(5, 1, 0x3), dx9Src(2, 3) | kRelative, dx9Src(3, 0, 0x00)})
                      .add(4, {dx9Dst(0, 0, 0x5, 1) | 1u << 24, dx9Src(0, 1, 0x39, 1), dx9Src(2, 2, 0x00), dx9Src(0, 2, 0xE4, 11)})
                      .add(48, {dx9Dst(7, 0), 1, 0xFFFFFFFE, 3, 4})
                      .add(81, {dx9Dst(2, 1), 0x3F800000, 0x3F000000, 0xC0000000, 0})
                      .add(47, {dx9Dst(14, 2), 0})
                      .add(40, {dx9Src(14, 0)})
                      .add(41, {dx9Src(0, 0, 0x00), dx9Src(2, 0, 0x55)}, 1u << 16)
                      .add(45, {dx9Src(0, 0), dx9Src(0, 1)}, 6u << 16)
                      .add(43, {})
                      .add(43, {})
                      .add(27, {dx9Src(15, 0), dx9Src(7, 0)})
                      .add(29, {})
                      .add(26, {dx9Src(18, 1), dx9Src(14, 0, 0xE4, 13)})
                      .add(37, {dx9Dst(0, 0, 0x3), dx9Src(0, 1, 0xFF), dx9Src(2, 1), dx9Src(2, 2)})
                      .add(46, {dx9Dst(3, 0, 0x1), dx9Src(0, 0, 0x55)})
                      .tokens(),
                  {"dcl_position0 v0", "dcl_texcoord3 v2.xy", "mov oG0, v0", "mov oD1.xy, c[a0.x+3]",
                   "mad_x2_sat r0.xz, -r1.yzwx, c2.x, r2_abs", "defi i0, 1, -2, 3, 4",
                   "def c1, 1.00000, 0.50000, -2.00000, 0.00000", "defb b2, false", "if b0", "if_gt r0.x, c0.y",
                   "break_le r0, r1", "endif", "endif", "loop aL, i0", "endloop", "callnz l1, !b0",
                   "sincos r0.xy, r1.w, c1, c2", "mova t0.x, r0.y"}},
        PrintCase{"VertexShader30",
                  Dx9Program(kVs30)
                      .add(31, {0x8000000A, dx9Dst(6, 1, 0x7)})
                      .add(31, {0x90000000, dx9Dst(10, 0)})
                      .add(1, {dx9Dst(6, 2) | kRelative, dx9Src(15, 0, 0x00), dx9Src(0, 0)})
                      .tokens(),
                  {"dcl_color0 o1.xyz", "dcl_2d s0", "mov o[aL+2], r0"}},
        PrintCase{"PixelShader2x",
                  Dx9Program(kPs2x)
                      .add(31, {0x80000000, dx9Dst(3, 0, 0x3)})
                      .add(31, {0x80000000, dx9Dst(1, 0)})
                      .add(31, {0x98000000, dx9Dst(10, 1)})
                      .add(31, {0xA0000000, dx9Dst(10, 2)})
                      .add(66, {dx9Dst(0, 0), dx9Src(3, 0), dx9Src(10, 1)}, 1u << 16)
                      .add(66, {dx9Dst(0, 1), dx9Src(3, 0), dx9Src(10, 2)}, 2u << 16)
                      .add(94, {dx9Dst(19, 0, 0x1), dx9Src(0, 0), dx9Src(0, 1)}, 1u << 16)
                      .add(2, {dx9Dst(0, 0), dx9Src(19, 0, 0x00, 0xD), dx9Src(0, 1), dx9Src(0, 2)},
                           kqgtest::kDx9Predicated)
                      .add(1, {dx9Dst(8, 0, 0xF, 2), dx9Src(0, 0, 0xB4)})
                      .add(1, {dx9Dst(9, 0, 0x1), dx9Src(17, 0, 0x55)})
                      .add(65, {dx9Dst(3, 0)})
                      .tokens(),
                  {"dcl t0.rg", "dcl v0", "dcl_cube s1", "dcl_volume s2", "texldp r0, t0, s1", "texldb r1, t0, s2",
                   "setp_gt p0.r, r0, r1", "(!p0.r) add r0, r1, r2", "mov_pp oC0, r0.rgab", "mov oDepth.r, vG0.g",
                   "texkill t0"}},
        PrintCase{"PixelShader1x",
                  Dx9Program(kPs11)
                      .add(64, {dx9Dst(3, 0)})
                      .add(66, {dx9Dst(3, 1)})
                      .add(5, {dx9Dst(0, 0, 0x7) | 1u << 24, dx9Src(0, 1, 0xE4, 4), dx9Src(1, 0, 0xE4, 6)})
                      .add(80, {dx9Dst(0, 0) | 15u << 24, dx9Src(0, 1, 0xFF), dx9Src(3, 0), dx9Src(3, 1)},
                           kqgtest::kDx9Coissue)
                      .tokens(),
                  {"texcoord t0", "tex t1", "mul_x2 r0.rgb, r1_bx2, 1-v0", "+cnd_d2 r0, r1.a, t0, t1"}},
        PrintCase{"PixelShader14",
                  Dx9Program(kPs14)
                      .add(64, {dx9Dst(0, 0, 0x7), dx9Src(3, 0)})
                      .add(66, {dx9Dst(0, 1), dx9Src(0, 0, 0xE4, 9)})
                      .tokens(),
                  {"texcrd r0.rgb, t0", "texld r1, r0_dz"}}),
    [](const auto& info) { return std::string(info.param.name); });

// D3D10 opcodes and operand types.
enum : uint32_t { kAdd = 0, kBreakc = 3, kDiscard = 13, kIf = 31, kImul = 38, kMov = 54, kResinfo = 61, kSample = 69,
                  kEndif = 21 };
// These numbers are separate from the D3D9 register types used above: type 2 is an output here but
// a constant register there.
enum : uint32_t { kTemp = 0, kInput = 1, kOutput = 2, kIndexable = 3, kResource = 7, kSampler = 6, kCb = 8 };

// The last argument of add fills the controls that start at bit 11 of the opcode token: 1u << 2
// lands on bit 13, saturate, and 1u << 7 on bit 18, the nonzero test that makes if_nz differ from
// breakc_z. TexelOffsets lays out its words by hand: length 10 counts the opcode word, its
// extension and four operands of two words each, and the offsets are signed four-bit fields, so
// 0xE prints as -2. The immediate constant buffer's length 6 likewise includes two header words,
// leaving one vector of four.
INSTANTIATE_TEST_SUITE_P(
    D3D10, HirPrinterTest,
    ::testing::Values(
        PrintCase{"Declarations",
                  Dx10Program(1, 0x40)
                      .add(88, {{dx10Operand(kResource, 0, 0, 0, 1), 0}, {0x5555}}, 3)
                      .add(89, {{dx10Operand(kCb, 2, 1, 0xE4, 2), 0, 4}})
                      .add(90, {{dx10Operand(kSampler, 0, 0, 0, 1), 0}})
                      .add(90, {{dx10Operand(kSampler, 0, 0, 0, 1), 1}}, 1)
                      .add(103, {dx10Dst(kOutput, 0), {1}})
                      .add(101, {dx10Dst(kOutput, 1, 0x3)})
                      .add(104, {{3}})
                      .raw(105, 0, {0, 4, 4})
                      .words({53 | 3u << 11, 6, 1, 2, 3, 0x3F800000})
                      .add(91, {dx10Dst(kOutput, 1, 0x1), {2}})
                      .tokens(),
                  {"dcl_resource t0, Texture2D, Uint, Uint, Uint, Uint", "dcl_constantbuffer cb0[4], immediateIndexed",
                   "dcl_sampler s0", "dcl_sampler s1, comparison", "dcl_output_siv o0, position", "dcl_output o1.xy",
                   "dcl_temps 3", "dcl_indexableTemp x0[4]",
                   "dcl_immediateConstantBuffer {{0x00000001, 0x00000002, 0x00000003, 0x3F800000}}",
                   "dcl_indexrange o1.x, 2"}},
        PrintCase{"GeometryAndTessellationDeclarations",
                  Dx10Program(2, 0x40)
                      .raw(92, 5, {})
                      .raw(93, 3, {})
                      .raw(93, 10, {})
                      .raw(94, 0, {4})
                      .raw(149, 2, {})
                      .raw(150, 3, {})
                      .raw(151, 3, {})
                      .raw(152, 0, {0x42800000})
                      .raw(155, 0, {8, 4, 1})
                      .add(160, {{dx10Operand(31, 0, 0, 0, 1), 0}, {4}, {64}})
                      .tokens(),
                  {"dcl_outputtopology trianglestrip", "dcl_inputprimitive triangle",
                   "dcl_inputprimitive 3_control_point_patch", "dcl_maxout 4", "dcl_tessellator_domain domain_tri",
                   "dcl_tessellator_partitioning partitioning_fractional_odd", "dcl_tessellator_output_primitive output_tri_cw",
                   "dcl_hs_max_tessfactor 64.00000", "dcl_thread_group 8, 4, 1", "dcl_tgsm_structured g0, 4, 64"}},
        PrintCase{"PixelShaderInputs",
                  Dx10Program(0, 0x40)
                      .add(100, {dx10Dst(kInput, 0, 0x3), {1}}, 4)
                      .add(98, {dx10Dst(kInput, 1, 0x7)}, 2)
                      .add(kMov, {dx10Dst(kOutput, 0), dx10Src(kInput, 1, 0xC9)})
                      .tokens(),
                  {"dcl_input_ps_siv v0.rg, linear_noperspective, position", "dcl_input_ps v1.rgb, linear",
                   "mov o0, v1.gbra"}},
        PrintCase{"Instructions",
                  Dx10Program(1, 0x40)
                      .add(kAdd,
                           {dx10Dst(kTemp, 0, 0x1),
                            {dx10Operand(kCb, 2, 2, 2, 2, 0, 3), 0, 2, dx10Operand(kTemp, 2, 2, 1, 1), 1},
                            dx10Immediate(0x3F800000)})
                      .add(kMov, {dx10Dst(kOutput, 1, 0x6), {dx10Operand(kTemp, 2, 1, 0x8D, 1) | kqgtest::kDx10Extended, 3u << 6 | 1, 1}},
                           1u << 2)
                      .add(kMov, {{dx10Operand(kOutput, 2, 0, 0xF, 1, 3), 1, dx10Operand(kTemp, 2, 2, 0, 1), 0},
                                  {dx10Operand(kIndexable, 2, 1, 0xE4, 2, 0, 2), 1, dx10Operand(kTemp, 2, 2, 2, 1), 3}})
                      .add(kImul, {dx10Dst(kTemp, 0), dx10Dst(kTemp, 1), dx10Src(kTemp, 2), dx10Src(kTemp, 3)})
                      .add(kIf, {dx10Src(kTemp, 0, 0)}, 1u << 7)
                      .add(kBreakc, {dx10Src(kTemp, 1, 0xFF)})
                      .add(kEndif, {})
                      .add(kDiscard, {dx10Src(kTemp, 0, 0x55)}, 1u << 7)
                      .add(kResinfo, {dx10Dst(kTemp, 0), dx10Immediate(0), {dx10Operand(kResource, 2, 1, 0xE4, 1), 0}}, 2)
                      .add(190, {}, 0xB)
                      .tokens(),
                  {"add r0.x, cb0[r1.y + 2].z, vec4(0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000)",
                   "mov_sat o1.yz, -abs(r1.ywxz)", "mov o[r0.x + 1], x1[r3.z]", "imul r0, r1, r2, r3", "if_nz r0.x",
                   "breakc_z r1.w", "endif", "discard_nz r0.y",
                   "resinfo_uint r0, vec4(0x00000000, 0x00000000, 0x00000000, 0x00000000), t0", "sync_uglobal_g_t"}},
        PrintCase{"TexelOffsets",
                  Dx10Program(1, 0x40)
                      .words({kSample | kqgtest::kDx10Extended | 10u << 24, 1u | 1u << 9 | 0xEu << 13 | 3u << 17})
                      .words(dx10Dst(kTemp, 0))
                      .words(dx10Src(kTemp, 1))
                      .words(dx10Src(kResource, 0))
                      .words({dx10Operand(kSampler, 0, 0, 0, 1), 0})
                      .tokens(),
                  {"sample_aoffimmi(1,-2,3) r0, r1, t0, s0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- operands ----------------------------------------------------------------------------

// Each operand of an instruction printed alone reads as it does in the instruction's line
// (given above); the index operands print as the register they are.
struct OperandCase {
    const char* name;
    Words tokens;
    // The number selects the operand: negative for destinations, zero and up for sources and, in
    // D3D10, for the registers used inside an index.
    std::vector<std::pair<int32_t, std::string>> operands;  // of the first instruction
};

void PrintTo(const OperandCase& c, std::ostream* pOut) { *pOut << c.name; }

// A fixture is bound to one parameter type, so the operand cases need a class of their own.
class HirOperandTest : public kqgtest::CompilerTest, public ::testing::WithParamInterface<OperandCase> {};

TEST_P(HirOperandTest, OperandsPrintAsInTheirLine) {
    kqgshader::HirDecoding decoding(&context_, info());
    ASSERT_EQ(decoding.decode(GetParam().tokens), SCM_STATUS_SUCCESS);
    const INSTR_DESCRIPTOR* pInst = decoding.instructions().at(0);
    // Major version 3 is the last one with D3D9 tokens. The flag has to match the decoded program,
    // since the two printers number their operands differently.
    const bool dx10 = scmShaderMajor(info()->shaderVersion) > 3;
    for (const auto& [operand, expected] : GetParam().operands) {
        // The register printers are given no buffer size, so the buffer must have the full
        // SCM_HIR_TEXT_MAX characters.
        char text[SCM_HIR_TEXT_MAX];
        (dx10 ? PrintHIRDx10Reg : PrintHIRDx9Reg)(text, pInst, operand, info()->shaderVersion);
        // The loop goes on after a mismatch, so the operand number is added to the message to tell
        // the entries apart.
        EXPECT_EQ(std::string(text), expected) << "operand " << operand;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HirOperandTest,
    ::testing::Values(
        // mov oD1.xy, c[a0.x+3]
        OperandCase{"D3D9Relative",
                    Dx9Program(kVs20).add(1, {dx9Dst(5, 1, 0x3), dx9Src(2, 3) | kRelative, dx9Src(3, 0, 0x00)}).tokens(),
                    {{-1, "oD1.xy"}, {0, "c[a0.x+3]"}, {16, "???"}, {-3, "???"}}},
        // mad_x2_sat r0.xz, -r1.yzwx, c2.x, r2_abs
        OperandCase{"D3D9Modifiers",
                    Dx9Program(kVs20)
                        .add(4, {dx9Dst(0, 0, 0x5, 1) | 1u << 24, dx9Src(0, 1, 0x39, 1), dx9Src(2, 2, 0x00),
                                 dx9Src(0, 2, 0xE4, 11)})
                        .tokens(),
                    {{-1, "r0.xz"}, {0, "-r1.yzwx"}, {1, "c2.x"}, {2, "r2_abs"}}},
        // mov o[r0.x + 1], x1[r3.z]
        OperandCase{"D3D10Relative",
                    Dx10Program(1, 0x40)
                        .add(kMov, {{dx10Operand(kOutput, 2, 0, 0xF, 1, 3), 1, dx10Operand(kTemp, 2, 2, 0, 1), 0},
                                    {dx10Operand(kIndexable, 2, 1, 0xE4, 2, 0, 2), 1, dx10Operand(kTemp, 2, 2, 2, 1), 3}})
                        .tokens(),
                    {{-1, "o[r0.x + 1]"}, {15, "r0.x"}, {0, "x1[r3.z]"}, {5, "r3.z"}}},
        // imul r0, r1, r2, r3
        OperandCase{"D3D10TwoDestinations",
                    Dx10Program(1, 0x40)
                        .add(kImul, {dx10Dst(kTemp, 0), dx10Dst(kTemp, 1), dx10Src(kTemp, 2), dx10Src(kTemp, 3)})
                        .tokens(),
                    {{-1, "r0"}, {-2, "r1"}, {0, "r2"}, {1, "r3"}, {-3, "???"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- bounds ------------------------------------------------------------------------------

INSTR_DESCRIPTOR declaration(uint32_t opcode, uint32_t x, uint32_t y) {
    // Zero initialization matters: it leaves the register number at 0 and clears the source flags,
    // so only what is set below can show up in the text.
    INSTR_DESCRIPTOR inst{};
    inst.opcode = opcode;
    inst.instFlags = SCM_HIR_HAS_DST;
    // This type prints as t, and the full write mask adds no suffix, which is why the expected
    // declarations read plain t0.
    inst.dst[0].regType = SCM_HIR_TEXTURE;
    inst.dst[0].writeMask = 0xF;
    // The two values sit in source 0 although no source flag is set: declarations take their
    // properties from here, and their meaning depends on the opcode.
    inst.src[0].srcValue[0] = x;
    inst.src[0].srcValue[1] = y;
    return inst;
}

std::string printed(const INSTR_DESCRIPTOR& inst, uint32_t version) {
    char text[SCM_HIR_TEXT_MAX];
    // This overload takes no size and relies on a buffer of SCM_HIR_TEXT_MAX characters. Returning
    // a std::string copies the text before the local buffer is gone.
    scmPrintHIRinst_exc(&inst, text, version);
    return text;
}

TEST(HirPrinterBounds, LookupsOutsideTheNameTablesPrintQuestionMarks) {
    // The high half 0xFFFE marks a vertex shader and 0x0400 is version 4.0, which selects the
    // D3D10 names. Opcodes in D3D10 descriptors are the token opcodes plus 128: dcl_resource is 88
    // in the token and 216 here, mov is 54 and 182.
    constexpr uint32_t kVs40 = 0xFFFE0400;
    // Dimension 12 has no name. The return types are read four bits at a time from the lowest:
    // 0x9876 gives 6, 7, 8 and 9, of which only 6 and 7 are named.
    EXPECT_EQ(printed(declaration(216, 12, 0x9876), kVs40), "dcl_resource t0, ???, Uscaled, Unorm_srgb, ???, ???");
    // The named values are not one contiguous range: 99 has no name, 258 has one and 300 is again
    // outside.
    EXPECT_EQ(printed(declaration(224, 0, 99), kVs40), "dcl_input_sgv t0, ???");
    EXPECT_EQ(printed(declaration(224, 0, 258), kVs40), "dcl_input_sgv t0, frontcolor");
    EXPECT_EQ(printed(declaration(224, 0, 300), kVs40), "dcl_input_sgv t0, ???");
    EXPECT_EQ(printed(declaration(226, 9, 0), kVs40), "dcl_input_ps t0, ???");
    INSTR_DESCRIPTOR primitive = declaration(221, 0, 0);
    // Clearing the destination flag removes the register from the line. An unnamed primitive
    // prints a single question mark, unlike the other lookups.
    primitive.instFlags = 0;
    EXPECT_EQ(printed(primitive, kVs40), "dcl_inputprimitive ?");
    EXPECT_EQ(printed(declaration(400, 0, 0), kVs40), "??? t0");
    // The opcode limit is checked per version: 110 has no name in the D3D9 set, just as 400 has
    // none in the D3D10 set above.
    EXPECT_EQ(printed(declaration(110, 0, 0), kVs20), "??? t0");
    // Usage 15 lies in the low bits and has no name, yet the usage index 0 is still printed after
    // the marks.
    EXPECT_EQ(printed(declaration(31, 0x8000000F, 0), kVs20), "dcl_???0 t0");

    INSTR_DESCRIPTOR mov = declaration(182, 0, 0);
    mov.dst[0].regType = 99;
    // Without this flag the printer would leave out source 0, and the bad swizzle below would not
    // be reached.
    mov.instFlags |= scmHirHasSrc(0);
    mov.src[0].regType = 0;
    const uint32_t swizzle[4] = {0, 7, 1, 2};
    std::memcpy(mov.src[0].swizzle, swizzle, sizeof swizzle);
    EXPECT_EQ(printed(mov, kVs40), "mov ???, r0.x???yz");
    // Opcode 1 is mov in D3D9, so the same bad register type and swizzle now go through the D3D9
    // path and must give the same text.
    mov.opcode = 1;
    EXPECT_EQ(printed(mov, kVs20), "mov ???, r0.x???yz");
}

// An immediate constant buffer of `vectors` vectors, each printed as 54 characters.
INSTR_DESCRIPTOR constantBuffer(const std::vector<uint32_t>& words) {
    INSTR_DESCRIPTOR inst{};
    inst.opcode = 181;
    inst.customDataClass = 3;
    // The size counts 32-bit words, four to a vector, not vectors or bytes.
    inst.customDataWords = static_cast<uint32_t>(words.size());
    // The descriptor only points into the caller's vector, which must stay alive and unresized
    // until printing is done.
    inst.customDataPtr = words.data();
    return inst;
}

TEST(HirPrinterBounds, LongLinesAreCutWithAMarkAndNothingIsWrittenBeyond) {
    const std::vector<uint32_t> words(400, 0x12345678);  // 100 vectors
    const INSTR_DESCRIPTOR icb = constantBuffer(words);
    const std::string vector = "{0x12345678, 0x12345678, 0x12345678, 0x12345678}";
    std::string whole = "dcl_immediateConstantBuffer {" + vector;
    // The first vector is already in place, so the loop adds 99 more, each with its separator. The
    // full line is 29 + 100 * 48 + 99 * 2 + 1 = 5028 characters.
    for (int i = 1; i < 100; ++i) {
        whole += ", " + vector;
    }
    whole += "}";

    // Exactly the text plus its terminator: a line that just fits must come out whole, without the
    // cut mark.
    std::vector<char> large(whole.size() + 1);
    EXPECT_EQ(scmPrintHIRinst_exc(&icb, large.data(), static_cast<uint32_t>(large.size()), 0xFFFE0400), whole.size());
    EXPECT_EQ(std::string(large.data()), whole);

    // The 64 extra characters are a guard zone behind the size that the overload without a size
    // argument assumes. A write past the limit would change one of them.
    std::vector<char> fixed(SCM_HIR_TEXT_MAX + 64, '#');
    scmPrintHIRinst_exc(&icb, fixed.data(), 0xFFFE0400);
    const std::string cut(fixed.data());
    // The cut text uses the whole buffer, with one character kept for the terminator.
    EXPECT_EQ(cut.size(), SCM_HIR_TEXT_MAX - 1);
    // Five characters at the end are not line text: the four of the mark " ..." and the
    // terminator. What stands before them must be the unchanged start of the line.
    EXPECT_EQ(cut.substr(0, SCM_HIR_TEXT_MAX - 5), whole.substr(0, SCM_HIR_TEXT_MAX - 5));
    EXPECT_EQ(cut.substr(cut.size() - 4), " ...");
    EXPECT_EQ(std::string(fixed.begin() + SCM_HIR_TEXT_MAX, fixed.end()), std::string(64, '#'));

    // Eight characters leave room for three of text, the four of the mark and the terminator,
    // hence "dcl ...".
    char small[8];
    // The result is the length of the complete line even when the text is cut, so a caller can
    // detect the cut by comparing it with the buffer size.
    EXPECT_EQ(scmPrintHIRinst_exc(&icb, small, sizeof small, 0xFFFE0400), whole.size());
    EXPECT_STREQ(small, "dcl ...");
}

}  // namespace

}  // namespace hir_printer_test
