// The patches around a lowering worker, as golden MIR written out by hand from the
// instructions' documented meaning: constants the shader defines read as immediates, the
// others from their constant buffers; the D3D9 modifiers the EU cannot encode computed
// first; a predicate the instruction overwrites saved; result shifts and saturation the
// instruction cannot apply, and destinations its sources still read, written through a
// temporary; x# arrays kept in temporary memory read and written there.
#include "compiler/driver/source_patches.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/destination_patches.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

namespace source_patches_test {

namespace {

using namespace kqgtest;

uint32_t bitsOf(float v) { return std::bit_cast<uint32_t>(v); }

constexpr uint32_t kMov = 1, kAdd = 2, kMul = 5, kDp3 = 8, kMin = 10, kDef9 = 81, kSetp = 94;
constexpr uint32_t kDx10Mov = 54, kDclIndexableTemp = 105;
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kRasterOutput;
using kqgtest::d3d9::kIntConst;
using kqgtest::d3d9::kBoolConst;
using kqgtest::d3d9::kPredicate;
constexpr uint32_t kSaturate = 0x1, kShiftTimes2 = 0x10, kShiftHalf = 0xF0;  // destination modifier nibbles
constexpr uint32_t kBiasNegate = 3, kSwapXY = 0xE1, kWzyx = 0x1B, kYyyy = 0x55;
constexpr uint32_t kCompareGreater = 1 << 16, kCompareLess = 4 << 16;

// x# operands: array a, element e, or element r<n>.x + e.
Words xSharpDst(uint32_t a, uint32_t e) { return {dx10Operand(3, 2, 0, 0xF, 2), a, e}; }
Words xSharpSrcRelative(uint32_t a, uint32_t e, uint32_t r) {
    return {dx10Operand(3, 2, 1, kXyzwSwizzle, 2, 0, 3), a, e, dx10Operand(0, 2, 2, 0, 1), r};
}
Words dclIndexableTemp(uint32_t a, uint32_t elements) { return {a, elements, 4}; }

class PatchGoldenTest : public GoldenLoweringTest {};

TEST_P(PatchGoldenTest, LowersAsGiven) { expectGolden(); }

Words constantReads() {
    Dx9Program p(kVs20);
    p.add(kDef9, {dx9Dst(kConst, 5), bitsOf(1), bitsOf(2), bitsOf(3), bitsOf(4)});
    p.add(kMov, {dx9Dst(kTemp, 0), dx9Src(kConst, 5)});
    p.add(kMov, {dx9Dst(kTemp, 1), dx9Src(kConst, 20, kWzyx)});
    return p.tokens();
}

Words biasNegated() {
    Dx9Program p(kVs20);
    p.add(kAdd, {dx9Dst(kTemp, 2), dx9Src(kTemp, 0), dx9Src(kTemp, 1, kXyzwSwizzle, kBiasNegate)});
    return p.tokens();
}

Words selfWrittenPredicate() {
    Dx9Program p(kVs30);
    p.add(kSetp, {dx9Dst(kPredicate, 0), dx9Src(kTemp, 0), dx9Src(kTemp, 1)}, kCompareGreater);
    p.add(kSetp, {dx9Dst(kPredicate, 0), dx9Src(kPredicate, 0, kYyyy), dx9Src(kTemp, 2), dx9Src(kTemp, 3)},
          kCompareLess | kDx9Predicated);
    return p.tokens();
}

Words shifted(uint32_t opcode, uint32_t modifier) {
    Dx9Program p(kPs20);
    p.add(opcode, {dx9Dst(kTemp, 0, 0xF, modifier), dx9Src(kTemp, 1), dx9Src(kTemp, 2)});
    return p.tokens();
}

Words swapXY() {
    Dx9Program p(kPs20);
    p.add(kMov, {dx9Dst(kTemp, 0, 0x3), dx9Src(kTemp, 0, kSwapXY)});
    return p.tokens();
}

// x3 has four elements in temporary memory: element 5 lies beyond them.
Words xSharpMemory() {
    Dx10Program p(1, 0x40);
    p.raw(kDclIndexableTemp, 0, dclIndexableTemp(3, 4));
    p.add(kDx10Mov, {xSharpDst(3, 5), dx10Src(0, 1)});
    p.add(kDx10Mov, {dx10Dst(0, 2), xSharpSrcRelative(3, 1, 1)});
    return p.tokens();
}

INSTANTIATE_TEST_SUITE_P(
    Patches, PatchGoldenTest,
    ::testing::Values(
        // c5 defined: its values; c20 undefined: buffer 1, element 4 (the printer's c4100:
        // the MIR number 16384 × buffer + 4 × element, over 4).
        ProgramCase{"DefinedConstantImmediateOtherBufferElement", constantReads(),
                    {"FMOV R0(0), 0x3F800000", "FMOV R1(0), 0x40000000", "FMOV R2(0), 0x40400000",
                     "FMOV R3(0), 0x40800000", "FMOV R4(0), c4100[3]", "FMOV R5(0), c4100[2]",
                     "FMOV R6(0), c4100[1]", "FMOV R7(0), c4100[0]"}},
        // -(r1 - 0.5): the bias computed as r1 × 1.0 - 0.5, the negation kept on the read.
        ProgramCase{"BiasNegatedSource", biasNegated(),
                    {"MOVIMM R16384(0), 0x3F800000", "MOVIMM R16385(0), 0x3F000000",
                     "FMAD R16388(0), R4(0), R16384(0), -R16385(0)", "FMAD R16389(0), R5(0), R16384(0), -R16385(0)",
                     "FMAD R16390(0), R6(0), R16384(0), -R16385(0)", "FMAD R16391(0), R7(0), R16384(0), -R16385(0)",
                     "FADD R8(0), R0(0), -R16388(0)", "FADD R9(0), R1(0), -R16389(0)",
                     "FADD R10(0), R2(0), -R16390(0)", "FADD R11(0), R3(0), -R16391(0)"}},
        // (p0.y) setp p0: p0.y copied first, every channel compared under the copy.
        ProgramCase{"SelfWrittenPredicateReadFromACopy", selfWrittenPredicate(),
                    {"FCMP_GT P4096(0), R0(0), R4(0)", "FCMP_GT P4097(0), R1(0), R5(0)",
                     "FCMP_GT P4098(0), R2(0), R6(0)", "FCMP_GT P4099(0), R3(0), R7(0)", "MOV P5121(0), P4097(0)",
                     "(P5121) FCMP_LT P4096(0), R8(0), R12(0)", "(P5121) FCMP_LT P4097(0), R9(0), R13(0)",
                     "(P5121) FCMP_LT P4098(0), R10(0), R14(0)", "(P5121) FCMP_LT P4099(0), R11(0), R15(0)"}},
        // dp3_x2: the dot product cannot scale, a multiply by 2.0 follows.
        ProgramCase{"TimesTwoOnADotProductMultipliesAfter", shifted(kDp3, kShiftTimes2),
                    {"FMUL R16396(0), R4(0), R8(0)", "FMAD R16396(0), R5(0), R9(0), R16396(0)",
                     "FMAD R16396(0), R6(0), R10(0), R16396(0)", "FMOV R16397(0), R16396(0)",
                     "FMOV R16398(0), R16396(0)", "FMOV R16399(0), R16396(0)", "FMUL R0(0), R16396(0), 0x40000000",
                     "FMUL R1(0), R16397(0), 0x40000000", "FMUL R2(0), R16398(0), 0x40000000",
                     "FMUL R3(0), R16399(0), 0x40000000"}},
        ProgramCase{"HalfIsAMultiplyByOneHalf", shifted(kMul, kShiftHalf),
                    {"FMUL R16396(0), R4(0), R8(0)", "FMUL R16397(0), R5(0), R9(0)", "FMUL R16398(0), R6(0), R10(0)",
                     "FMUL R16399(0), R7(0), R11(0)", "FMUL R0(0), R16396(0), 0x3F000000",
                     "FMUL R1(0), R16397(0), 0x3F000000", "FMUL R2(0), R16398(0), 0x3F000000",
                     "FMUL R3(0), R16399(0), 0x3F000000"}},
        ProgramCase{"SaturatedMinimumClampedByAMove", shifted(kMin, kSaturate),
                    {"MIN R16396(0), R4(0), R8(0)", "MIN R16397(0), R5(0), R9(0)", "MIN R16398(0), R6(0), R10(0)",
                     "MIN R16399(0), R7(0), R11(0)", "FMOV_sat R0(0), R16396(0)", "FMOV_sat R1(0), R16397(0)",
                     "FMOV_sat R2(0), R16398(0)", "FMOV_sat R3(0), R16399(0)"}},
        // mov r0.xy, r0.yx: writing x first would destroy what y reads.
        ProgramCase{"SwapThroughATemporary", swapXY(),
                    {"FMOV R16396(0), R1(0)", "FMOV R16397(0), R0(0)", "FMOV R0(0), R16396(0)",
                     "FMOV R1(0), R16397(0)"}},
        // x3[5] := r1 stores at (5 + 0) × 4 with the range check; r2 := x3[r1.x + 1] loads
        // from the index copied into a temporary, address (1 + 0) × 4, range checked.
        ProgramCase{"XSharpInMemoryStoredAndLoaded", xSharpMemory(),
                    {"FMOV R16384(0), R4(0)", "FMOV R16385(0), R5(0)", "FMOV R16386(0), R6(0)",
                     "FMOV R16387(0), R7(0)", "(P6144) ITMS.4_RC VOID0(0), R16384(0), 0x00000014",
                     "FMOV R16392(0), R4(0)", "(P6144) ITML.4_RC R16388(0), R16392(0), 0x00000004",
                     "FMOV R8(0), R16388(0)", "FMOV R9(0), R16389(0)", "FMOV R10(0), R16390(0)",
                     "FMOV R11(0), R16391(0)"}}),
    caseName);

class SourcePatchTest : public LoweringTest {};

// i3 without defi: buffer 17, declared used with sixteen elements.
TEST_F(SourcePatchTest, UndefinedIntegerConstantReadsItsBuffer) {
    Dx9Program p(kVs20);
    p.add(kMov, {dx9Dst(kTemp, 0, 0x1), dx9Src(kIntConst, 3)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mir(), (Lines{"FMOV R0(0), c69635[0]", "JUMP 0x00000000"}));  // (16384 × 17 + 4 × 3) / 4
    EXPECT_EQ(info()->resourceDecls[17].used & 1, 1u);
    EXPECT_EQ(info()->resourceDecls[17].constantCount, 16u);
}

// ×2 on a multiply stays in the instruction, for the EU to apply.
TEST_F(SourcePatchTest, TimesTwoOnAMultiplyIsTheInstructionsOwn) {
    ASSERT_EQ(lower(shifted(kMul, kShiftTimes2)), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mir(), (Lines{"FMUL R0(0), R4(0), R8(0)", "FMUL R1(0), R5(0), R9(0)", "FMUL R2(0), R6(0), R10(0)",
                            "FMUL R3(0), R7(0), R11(0)", "JUMP 0x00000000"}));
    for (const MIR_INST_EXC* pMir : mirInstructions()) {
        if (pMir->flowKind == 0) {
            EXPECT_EQ(pMir->dst.shift, 1u);
        }
    }
}

// The refusals: constants beyond the D3D9 files, whose numbers would read the boolean,
// integer or further buffers, and x# arrays without declaration, read or written. Each
// stops the compilation before anything is emitted for the instruction; the highest
// numbers the files have lower.
TEST_F(SourcePatchTest, RefusesWhatTheShaderCannotAddress) {
    struct Case {
        const char* name;
        Words tokens;
        int status;
    };
    auto d3d9Read = [](uint32_t source) {
        Dx9Program p(kVs20);
        p.add(kMov, {dx9Dst(kTemp, 0), source});
        return p.tokens();
    };
    Dx10Program undeclaredRead(1, 0x40);
    undeclaredRead.add(kDx10Mov, {dx10Dst(0, 2), xSharpSrcRelative(3, 1, 1)});
    Dx10Program undeclaredWrite(1, 0x40);
    undeclaredWrite.add(kDx10Mov, {xSharpDst(3, 5), dx10Src(0, 1)});
    const Case cases[] = {
        {"c256", d3d9Read(dx9Src(kConst, 256)), SCM_STATUS_INVALID},
        {"i16", d3d9Read(dx9Src(kIntConst, 16)), SCM_STATUS_INVALID},
        {"b16", d3d9Read(dx9Src(kBoolConst, 16)), SCM_STATUS_INVALID},
        {"undeclared x# read", undeclaredRead.tokens(), SCM_STATUS_INVALID},
        {"undeclared x# write", undeclaredWrite.tokens(), SCM_STATUS_INVALID},
        {"c255", d3d9Read(dx9Src(kConst, 255)), SCM_STATUS_SUCCESS},
        {"i15", d3d9Read(dx9Src(kIntConst, 15)), SCM_STATUS_SUCCESS},
        {"b15", d3d9Read(dx9Src(kBoolConst, 15)), SCM_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(lower(c.tokens), c.status) << c.name;
        if (c.status != SCM_STATUS_SUCCESS) {
            EXPECT_TRUE(mir().empty()) << c.name;
            EXPECT_EQ(info()->loweringFailed, 1u) << c.name;
        }
    }
}

// Relative constant-buffer reads cb0[r1.x + a] of lane x: offsets within nine bits go
// into the load's field (a << 11 | buffer); beyond, the multiple of 256 toward zero is
// added to the index first and the rest stays in the field. The decoder admits no
// negative offset, so they are set on the decoded instruction.
TEST_F(SourcePatchTest, RelativeConstantOffsetsBeyondNineBitsSplit) {
    struct Case {
        int32_t offset;
        Lines mir;
    };
    const Case cases[] = {
        {255, {"CLD_IO R16384(0), R4(0)_noRep, 0x0007F800", "FMOV R0(0), R16384(0)"}},
        {-256, {"CLD_IO R16384(0), R4(0)_noRep, 0x00080000", "FMOV R0(0), R16384(0)"}},
        {256,
         {"MOVIMM R16384(0), 0x00000100", "IADD_Sign R16388(0), R4(0), R16384(0)",
          "CLD_IO R16392(0), R16388(0)_noRep,0x00000000", "FMOV R0(0), R16392(0)"}},
        {-300,  // -256 added, -44 left: the nine-bit pattern 0x1D4
         {"MOVIMM R16384(0), 0xFFFFFF00", "IADD_Sign R16388(0), R4(0), R16384(0)",
          "CLD_IO R16392(0), R16388(0)_noRep,0x000EA000", "FMOV R0(0), R16392(0)"}},
        {-512,
         {"MOVIMM R16384(0), 0xFFFFFE00", "IADD_Sign R16388(0), R4(0), R16384(0)",
          "CLD_IO R16392(0), R16388(0)_noRep,0x00000000", "FMOV R0(0), R16392(0)"}},
    };
    for (const Case& c : cases) {
        Dx10Program p(1, 0x40);
        p.add(kDx10Mov, {dx10Dst(0, 0, 0x1), {dx10Operand(8, 2, 2, 0, 2, 0, 3), 0, 0, dx10Operand(0, 2, 2, 0, 1), 1}});
        ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS) << c.offset;
        const_cast<INSTR_DESCRIPTOR*>(decoding().instructions().at(0))->src[0].regNum = static_cast<uint32_t>(c.offset);
        ASSERT_EQ(generate(), SCM_STATUS_SUCCESS) << c.offset;
        Lines expected = c.mir;
        expected.push_back("JUMP 0x00000000");
        EXPECT_EQ(mir(), expected) << c.offset;
    }
}

// A relative read of all four lanes loads x with a repeat count of 3.
TEST_F(SourcePatchTest, AFourLaneRelativeReadLoadsOnceWithCountThree) {
    Dx10Program p(1, 0x40);
    p.add(kDx10Mov, {dx10Dst(0, 0), {dx10Operand(8, 2, 1, kXyzwSwizzle, 2, 0, 3), 0, 2, dx10Operand(0, 2, 2, 0, 1), 1}});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> all = mirInstructions();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0]->opcodeWord, 0x84131001u);  // CLD_IO
    EXPECT_EQ(all[0]->repeatNo, 3u);
    EXPECT_EQ(all[0]->src[1].regNo, 2u << 11);
}

// A relative read of the immediate constant buffer, icb[r1.x + 2].y: CLD_ICO takes its
// buffer from a register and its element from the index, so the buffer's number (15) goes
// to that register and the index stays as the shader computed it.
TEST_F(SourcePatchTest, ImmediateConstantBufferReadNamesItsBufferByRegister) {
    constexpr uint32_t kCustomData = 53, kImmediateConstantBuffer = 9;
    Dx10Program p(0, 0x40);
    p.words({kCustomData | 3u << 11, 14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    p.add(kDx10Mov, {dx10Dst(0, 0, 0x1),
                     {dx10Operand(kImmediateConstantBuffer, 2, 2, 1, 1, 3), 2, dx10Operand(0, 2, 2, 0, 1), 1}});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    // Source 2: the channel (y) above bit 9, the element offset (2) below.
    EXPECT_EQ(mir(), (Lines{"CLD_ICO R16397(0), R4(0)_noRep, 0x0000000F, 0x00000202", "FMOV R0(0), R16397(0)",
                            "JUMP 0x00000000"}));
}

// Outputs written through EMIT: mov o3.xz, r1 goes to a temporary, then one EMIT per
// written channel, reading the temporary's lane of that channel, with the channel's bit,
// 0x10 and the register in bits 10 and up; a
// relative output o[r2.x + 3] adds the index and the register and emits by EMIT_IO with
// the sum in source 2, o[r2.x + 0] takes the index as it stands. Without the record's flag
// the output is written in place.
struct OutputPatchCase {
    const char* name;
    uint32_t reg;
    bool relative, throughEmit;
    Lines mir;
    uint32_t index;  // the register source 2 of each EMIT_IO names
};

class OutputPatchTest : public WorkerTest, public ::testing::WithParamInterface<OutputPatchCase> {};

TEST_P(OutputPatchTest, WritesTheOutputAsTheRecordSays) {
    const OutputPatchCase& c = GetParam();
    setUpRecord(kVs40);
    program()->outputsThroughEmit = c.throughEmit ? 1 : 0;
    INSTR_DESCRIPTOR* pInst = instruction(kDx10Mov + 128, 0x5, 1);
    pInst->dst[0].regType = SCM_HIR_OUTPUT;
    pInst->dst[0].regNum = c.reg;
    if (c.relative) {
        pInst->dst[0].relative = 1;
        kqgtest::HirList::src(pInst, SCM_HIR_DST_INDEX_SLOT, SCM_HIR_TEMP, 2);
    }
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) {
                  VSDESTINATION_tag saved[2] = {};
                  int redirected[2] = {};
                  return scmMirDestinationPrePatch_exc(ctx, pInst, saved, redirected, m) &&
                         scmFMovWorker_exc(ctx, pInst, m) &&
                         scmMirDestinationPostPatch_exc(ctx, pInst, saved, redirected, m);
              }),
              1);
    EXPECT_EQ(emitted(), c.mir);
    for (const MIR_INST_EXC* p = firstEmitted(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
        if (p->opcodeWord == EU_EMIT_IO) {
            EXPECT_EQ(p->src[2].regNo, c.index);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputPatchTest,
    ::testing::Values(
        OutputPatchCase{"ThroughEmit", 3, false, true,
                        {"FMOV R16384(0), R4(0)", "FMOV R16386(0), R6(0)", "EMIT R16384(0), 0x00000C11",
                         "EMIT R16386(0), 0x00000C14"}, 0},
        OutputPatchCase{"RelativeThroughEmitIo", 3, true, true,
                        {"FMOV R16384(0), R4(0)", "FMOV R16386(0), R6(0)", "IADDI_Sign R16388(0), R8(0), 0x00000003",
                         "EMIT_IO R16384(0), 0x00000011", "EMIT_IO R16386(0), 0x00000014"}, 16388},
        OutputPatchCase{"RelativeFromRegisterZeroTakesTheIndex", 0, true, true,
                        {"FMOV R16384(0), R4(0)", "FMOV R16386(0), R6(0)", "EMIT_IO R16384(0), 0x00000011",
                         "EMIT_IO R16386(0), 0x00000014"}, 8},
        OutputPatchCase{"InPlaceWithoutTheFlag", 3, false, false,
                        {"FMOV R815116(0), R4(0)", "FMOV R815118(0), R6(0)"}, 0}),
    [](const ::testing::TestParamInfo<OutputPatchCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace source_patches_test
