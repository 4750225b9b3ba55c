// The float ALU, rounding and conversion opcodes that lower into one EU operation per
// written channel, their validators and patches, and the move rules: single-instruction
// programs against the MIR written out as text.
#include <gtest/gtest.h>

#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/decode_tables.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/scm_instructions_exc.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace alu_one_to_one_test {

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Dx10Program;
using kqgtest::Dx9Program;
using kqgtest::HirList;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

constexpr uint32_t kVs2x = 0xFFFE0201;

// D3D9 register types.
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kAddress;
using kqgtest::d3d9::kPredicate;
using kqgtest::d3d9::kSampler;
// The D3D9 negate source modifier in its token field, and the saturate result modifier.
constexpr uint32_t kNeg9 = 1, kSat9 = 1;
constexpr uint32_t kXxxx = 0x00, kYyyy = 0x55;

// A D3D10 source with a source modifier (1 negate, 2 absolute, 3 both) in an extended
// operand token.
Words dx10Modified(uint32_t type, uint32_t n, uint32_t swizzle, uint32_t modifier) {
    return {dx10Operand(type, 2, 1, swizzle, 1) | kqgtest::kDx10Extended, 1 | modifier << 6, n};
}

Words dx9(uint32_t version, uint32_t opcode, std::initializer_list<uint32_t> operands, uint32_t flags = 0) {
    Dx9Program p(version);
    p.add(opcode, operands, flags);
    return p.tokens();
}

Words dx10(uint32_t opcode, std::initializer_list<Words> operands, uint32_t control = 0) {
    Dx10Program p(1, 0x40);
    p.add(opcode, operands, control);
    return p.tokens();
}

class OneToOneTest : public kqgtest::GoldenLoweringTest {};

TEST_P(OneToOneTest, LowersToItsEuOperation) { expectGolden(); }

// Every row of the one-to-one table, written r0.x from r1 (and r2, r3).
INSTANTIATE_TEST_SUITE_P(
    Rows, OneToOneTest,
    ::testing::Values(
        ProgramCase{"Mov9", dx9(kqgtest::kVs20, 1, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1)}), {"FMOV R0(0), R4(0)"}},
        ProgramCase{"Mov10", dx10(54, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"FMOV R0(0), R4(0)"}},
        ProgramCase{"Add10", dx10(0, {dx10Dst(0, 0, 1), dx10Src(0, 1), dx10Src(0, 2)}), {"FADD R0(0), R4(0), R8(0)"}},
        ProgramCase{"Mad10", dx10(50, {dx10Dst(0, 0, 1), dx10Src(0, 1), dx10Src(0, 2), dx10Src(0, 3)}),
                    {"FMAD R0(0), R4(0), R8(0), R12(0)"}},
        ProgramCase{"Mul10", dx10(56, {dx10Dst(0, 0, 1), dx10Src(0, 1), dx10Src(0, 2)}), {"FMUL R0(0), R4(0), R8(0)"}},
        ProgramCase{"Rcp11", dx10(129, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"RCP R0(0), R4(0)"}},
        ProgramCase{"Rsq10", dx10(68, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"RSQ R0(0), R4(0)"}},
        ProgramCase{"Min10", dx10(51, {dx10Dst(0, 0, 1), dx10Src(0, 1), dx10Src(0, 2)}), {"MIN R0(0), R4(0), R8(0)"}},
        ProgramCase{"Max10", dx10(52, {dx10Dst(0, 0, 1), dx10Src(0, 1), dx10Src(0, 2)}), {"MAX R0(0), R4(0), R8(0)"}},
        ProgramCase{"Exp10", dx10(25, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"EXP R0(0), R4(0)"}},
        ProgramCase{"Frc10", dx10(26, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"FRC R0(0), R4(0)"}},
        ProgramCase{"RoundNe", dx10(64, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"ROUND_NE R0(0), R4(0)"}},
        ProgramCase{"RoundNi", dx10(65, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"ROUND_NI R0(0), R4(0)"}},
        ProgramCase{"RoundPi", dx10(66, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"ROUND_PI R0(0), R4(0)"}},
        ProgramCase{"RoundZ", dx10(67, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"ROUND_Z R0(0), R4(0)"}},
        ProgramCase{"Rcp9", dx9(kqgtest::kVs20, 6, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1)}), {"RCP R0(0), R4(0)"}},
        ProgramCase{"Min9", dx9(kqgtest::kVs20, 10, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"MIN R0(0), R4(0), R8(0)"}},
        ProgramCase{"Exp9", dx9(kqgtest::kVs20, 14, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1)}), {"EXP R0(0), R4(0)"}},
        // ftoi and ftou saturate whatever the destination asked; ftoi, itof and mova are
        // signed. The immediate is the conversion unit's control word.
        ProgramCase{"FtoI", dx10(27, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"FLTFX_sat_Sign R0(0), R4(0), 0x000047C0"}},
        ProgramCase{"FtoU", dx10(28, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"FLTFX_sat R0(0), R4(0), 0x000047C0"}},
        ProgramCase{"ItoF", dx10(43, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"FXTFL_Sign R0(0), R4(0), 0x000007C0"}},
        ProgramCase{"UtoF", dx10(86, {dx10Dst(0, 0, 1), dx10Src(0, 1)}), {"FXTFL R0(0), R4(0), 0x000007C0"}},
        ProgramCase{"MovA", dx9(kqgtest::kVs20, 46, {dx9Dst(kAddress, 0, 1), dx9Src(kTemp, 1)}),
                    {"FLTFX_Sign R20544(0), R4(0), 0x000007C0"}},
        // add r0.xz, r1.yyww, c2: channel x reads r1.y and c2.x, channel z r1.w and c2.z.
        ProgramCase{"AddReadsTheComponentsEachChannelNames",
                    dx9(kqgtest::kVs20, 2, {dx9Dst(kTemp, 0, 0x5), dx9Src(kTemp, 1, 0xF5), dx9Src(kConst, 2)}),
                    {"FADD R0(0), R5(0), c2[0]", "FADD R2(0), R7(0), c2[2]"}},
        // sub toggles the negation of source 1: -r2 is read as r2, r2 as -r2.
        ProgramCase{"SubOfANegatedSource",
                    dx9(kqgtest::kVs20, 3, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1), dx9Src(kTemp, 2, 0xE4, kNeg9)}),
                    {"FADD R0(0), R4(0), R8(0)"}},
        ProgramCase{"SubOfAPlainSource", dx9(kqgtest::kVs20, 3, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"FADD R0(0), R4(0), -R8(0)"}},
        // log takes the absolute value in shader models up to 3 only.
        ProgramCase{"LogOfD3D9TakesTheAbsoluteValue",
                    dx9(kqgtest::kVs20, 15, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1, kXxxx, kNeg9)}),
                    {"LOG R0(0), |R4(0)|"}},
        ProgramCase{"LogOfD3D10KeepsTheNegation", dx10(47, {dx10Dst(0, 0, 1), dx10Modified(0, 1, 0xE4, 1)}),
                    {"LOG R0(0), -R4(0)"}},
        // A move into the address register converts to fixed point in vertex shaders 1.1.
        ProgramCase{"MovIntoTheAddressRegisterOfVs11", dx9(kqgtest::kVs11, 1, {dx9Dst(kAddress, 0, 1), dx9Src(kTemp, 1)}),
                    {"FLTFX_Sign R20544(0), R4(0), 0x0000C7C0"}},
        ProgramCase{"MovIntoTheAddressRegisterOfVs20", dx9(kqgtest::kVs20, 1, {dx9Dst(kAddress, 0, 1), dx9Src(kTemp, 1)}),
                    {"FMOV R20544(0), R4(0)"}},
        // A predicate moves as a bit pattern.
        ProgramCase{"MovFromAPredicate", dx9(kVs2x, 1, {dx9Dst(kTemp, 0, 1), dx9Src(kPredicate, 0, kYyyy)}),
                    {"MOV R0(0), P4097(0)"}},
        // Each channel of a predicated instruction tests its own predicate component.
        ProgramCase{"PredicatedAddTestsAComponentPerChannel",
                    dx9(kVs2x, 2, {dx9Dst(kTemp, 0), dx9Src(kPredicate, 0), dx9Src(kTemp, 1), dx9Src(kTemp, 2)},
                        kqgtest::kDx9Predicated),
                    {"(P4096) FADD R0(0), R4(0), R8(0)", "(P4097) FADD R1(0), R5(0), R9(0)",
                     "(P4098) FADD R2(0), R6(0), R10(0)", "(P4099) FADD R3(0), R7(0), R11(0)"}},
        // abs moves the absolute value, a negation on the source dropped.
        ProgramCase{"Abs", dx9(kqgtest::kVs20, 35, {dx9Dst(kTemp, 0, 1), dx9Src(kTemp, 1, 0xE4, kNeg9)}),
                    {"FMOV R0(0), |R4(0)|"}},
        // The D3D9 rsq takes rsq(|s.x|) once and moves it into every written channel.
        ProgramCase{"Rsq9", dx9(kqgtest::kVs20, 7, {dx9Dst(kTemp, 0, 0x3, kSat9), dx9Src(kConst, 0, kXxxx)}),
                    {"RSQ_sat R16384(0), |c0[0]|", "FMOV R0(0), R16384(0)", "FMOV R1(0), R16384(0)"}},
        // mad splits into FMUL and FADD per channel in vertex shaders with pass bit 54.
        ProgramCase{"MadOfAVertexShaderWithTheSplit",
                    dx9(kqgtest::kVs20, 4, {dx9Dst(kTemp, 0, 0x3), dx9Src(kTemp, 1), dx9Src(kTemp, 2), dx9Src(kTemp, 3)}),
                    {"FMUL R16384(0), R4(0), R8(0)", "FADD R0(0), R16384(0), R12(0)", "FMUL R16389(0), R5(0), R9(0)",
                     "FADD R1(0), R16389(0), R13(0)"},
                    1ull << 54},
        ProgramCase{"MadOfAPixelShaderWithTheSplitBit",
                    dx9(kqgtest::kPs20, 4, {dx9Dst(kTemp, 0, 0x1), dx9Src(kTemp, 1), dx9Src(kTemp, 2), dx9Src(kTemp, 3)}),
                    {"FMAD R0(0), R4(0), R8(0), R12(0)"}, 1ull << 54}),
    kqgtest::caseName);

// ---- workers and patches called on their own -------------------------------------------------

class AluWorkerTest : public kqgtest::WorkerTest {
protected:
    void SetUp() override { setUpRecord(kqgtest::PS40); }
};

// pack and unpack make two passes over the written channels.
TEST_F(AluWorkerTest, PackAndUnpackPassOverTheChannelsTwice) {
    INSTR_DESCRIPTOR* pPack = newInstruction(662);
    pPack->dst[0].writeMask = 0x3;
    HirList::src(pPack, 0, SCM_HIR_TEMP, 1);
    HirList::src(pPack, 1, SCM_HIR_TEMP, 2);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmPackWorker_exc(c, pPack, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"PACKL R0(0), R4(0), R8(0)", "PACKL R1(0), R5(0), R9(0)", "PACKH R0(0), R4(0), R8(0)",
                                "PACKH R1(0), R5(0), R9(0)"}));
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmUnpackWorker_exc(c, pPack, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"UNPACKL R0(0), R4(0)", "UNPACKL R1(0), R5(0)", "UNPACKH R0(0), R4(0)",
                                "UNPACKH R1(0), R5(0)"}));
}

// The patches mark which modifiers source 2 may keep; utof's patch computes a negated
// source into a temporary with integer operations first.
TEST_F(AluWorkerTest, PatchesMarkTheModifiersSource2MayKeep) {
    struct Case {
        const char* name;
        PFN_SCM_PATCH patch;
        uint32_t before;
        uint32_t after;
    };
    const Case cases[] = {
        {"lrp", scmLrpPatch_exc, 0xF, 0x4},      {"sgn", scmSgnPatch_exc, 0x1, 0x3},
        {"sincos", scmSincosPatch_exc, 0x0, 0x2}, {"dp2add", scmDP2AddPatch_exc, 0x1, 0xF},
        {"itof", scmItoFPatch_exc, 0x5, 0x5},
    };
    for (const Case& c : cases) {
        INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_MOV);
        HirList::src(pInst, 2, SCM_HIR_TEMP, 3);
        pInst->src[2].immFlags = c.before;
        EXPECT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return c.patch(ctx, pInst, m); }), 1) << c.name;
        EXPECT_EQ(pInst->src[2].immFlags, c.after) << c.name;
        EXPECT_EQ(emitted(), Lines{}) << c.name;
    }

    INSTR_DESCRIPTOR* pUtoF = newInstruction(214);
    HirList::src(pUtoF, 0, SCM_HIR_TEMP, 1);
    pUtoF->src[0].srcModifier = 1;
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmUtoFPatch_exc(c, pUtoF, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"ISUB R16396(0), 0x00000000, R4(0)", "ISUB R16397(0), 0x00000000, R5(0)",
                                "ISUB R16398(0), 0x00000000, R6(0)", "ISUB R16399(0), 0x00000000, R7(0)"}));
    EXPECT_EQ(pUtoF->src[0].regNum, 4099u);
    EXPECT_EQ(pUtoF->src[0].srcModifier, 0u);
}

// ---- validators --------------------------------------------------------------------------------

// Each validator checks the operand shape of its family: destinations may not be inputs,
// constants, samplers or labels; sources may not be colour or depth outputs or samplers.
TEST_F(AluWorkerTest, ValidatorsCheckTheOperandsOfTheirFamily) {
    struct Case {
        const char* name;
        PFN_SCM_VALIDATE validate;
        uint32_t sources;
        bool secondDestination;
    };
    const Case families[] = {
        {"DS0 (mov)", scmMov_exc, 1, false},       {"DS0 (ftoi)", scmFtoI_exc, 1, false},
        {"DS0S1 (add)", scmAdd_exc, 2, false},     {"DS0S1 (sub, through add)", scmSub_exc, 2, false},
        {"DS0S1 (setp)", scmSetp_exc, 2, false},   {"DS0S1S2 (mad)", scmMad_exc, 3, false},
        {"D1S0S1 (m4x4)", scmM4x4_exc, 2, true},   {"D1S0 (sincos of D3D10)", scmDX10SinCos_exc, 1, true},
    };
    constexpr uint32_t kRefusedDestinations[] = {1, 2, 7, 10, 11, 12, 13, 14, 18};
    constexpr uint32_t kRefusedSources[] = {8, 9, 10};
    auto operands = [&](uint32_t sources) {
        INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_MOV);
        HirList::dst(pInst, SCM_HIR_TEMP, 0);
        pInst->dst[1] = pInst->dst[0];
        for (uint32_t s = 0; s < sources; ++s) {
            HirList::src(pInst, s, SCM_HIR_TEMP, s + 1);
        }
        return pInst;
    };
    for (const Case& c : families) {
        EXPECT_EQ(c.validate(&context_, operands(c.sources)), 1) << c.name;
        for (uint32_t type : kRefusedDestinations) {
            INSTR_DESCRIPTOR* pInst = operands(c.sources);
            pInst->dst[0].regType = type;
            EXPECT_EQ(c.validate(&context_, pInst), 0) << c.name << ", destination type " << type;
            pInst = operands(c.sources);
            pInst->dst[1].regType = type;
            EXPECT_EQ(c.validate(&context_, pInst), c.secondDestination ? 0 : 1) << c.name << ", destination 1";
        }
        for (uint32_t type : kRefusedSources) {
            INSTR_DESCRIPTOR* pInst = operands(c.sources);
            pInst->src[c.sources - 1].regType = type;
            EXPECT_EQ(c.validate(&context_, pInst), 0) << c.name << ", last source type " << type;
            pInst = operands(c.sources);
            pInst->src[c.sources].regType = type;
            EXPECT_EQ(c.validate(&context_, pInst), 1) << c.name << ": a source it does not read";
        }
    }
    EXPECT_EQ(scmDph_exc(&context_, operands(0)), 1);
}

// The D3D9 sincos writes a temporary other than its source, with constants for sources 1
// and 2 when they are present.
TEST_F(AluWorkerTest, SinCosOfD3D9WantsATemporaryOtherThanItsSource) {
    struct Case {
        const char* name;
        uint32_t dstType;
        uint32_t src0Type, src0Num;
        uint32_t src1Type;
        bool withSource1;
        int accepted;
    };
    const Case cases[] = {
        {"r0 from r1, constants", SCM_HIR_TEMP, SCM_HIR_TEMP, 1, SCM_HIR_FLOAT_CONST, true, 1},
        {"r0 from r1, no constants", SCM_HIR_TEMP, SCM_HIR_TEMP, 1, 0, false, 1},
        {"r0 from r0", SCM_HIR_TEMP, SCM_HIR_TEMP, 0, 0, false, 0},
        {"r0 from c0", SCM_HIR_TEMP, SCM_HIR_FLOAT_CONST, 0, 0, false, 1},
        {"into an output", 6, SCM_HIR_TEMP, 1, 0, false, 0},
        {"source 1 a temporary", SCM_HIR_TEMP, SCM_HIR_TEMP, 1, SCM_HIR_TEMP, true, 0},
    };
    for (const Case& c : cases) {
        INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_SINCOS);
        pInst->dst[0].regType = c.dstType;
        HirList::src(pInst, 0, c.src0Type, c.src0Num);
        if (c.withSource1) {
            HirList::src(pInst, 1, c.src1Type, 5);
        }
        EXPECT_EQ(scmSinCos_exc(&context_, pInst), c.accepted) << c.name;
    }
}

class AluProgramTest : public kqgtest::LoweringTest {};

// A shader whose instruction a validator refuses ends with 0x80000003.
TEST_F(AluProgramTest, AnOperandTheValidatorRefusesEndsTheCompilation) {
    EXPECT_EQ(lower(dx9(kqgtest::kVs20, 2, {dx9Dst(kTemp, 0), dx9Src(kSampler, 0), dx9Src(kTemp, 1)})),
              SCM_STATUS_INVALID);
    EXPECT_EQ(info()->loweringFailed, 0u);
}

}  // namespace

}  // namespace alu_one_to_one_test
