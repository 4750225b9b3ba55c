// The comparisons and the instructions built from a comparison and a select, against the
// MIR that small programs, or the workers on instructions of their own, write out as text.
#include <gtest/gtest.h>

#include <string>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/comparisons.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace comparisons_test {

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

// D3D9 register types and opcodes; D3D10 token opcodes.
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kSat;
// The numbers of cmp (88) and cnd (80) come back in the worker tests below, which pass them
// straight to instruction() as the opcode.
enum : uint32_t { kSlt9 = 12, kSge9 = 13, kSgn9 = 34, kCmp9 = 88, kCnd9 = 80 };
// These are token numbers, good only inside a token stream. An instruction record carries another
// number for the same operation: lt is 49 here, but 177 where the compare-and-select test builds
// its record by hand.
enum : uint32_t { kEq = 24, kGe = 29, kIeq = 32, kIlt = 34, kLt = 49, kUlt = 79 };

// The caller's version decides the shader type, so it has to suit the opcode: the cases below use
// ps_2_0 for cmp and cnd, and vs_2_0 for slt, sge and sgn.
Words dx9(uint32_t version, uint32_t opcode, std::initializer_list<uint32_t> operands) {
    kqgtest::Dx9Program p(version);
    p.add(opcode, operands);
    return p.tokens();
}

// Program type 0 with version 0x40 is a pixel shader of model 4.0. The helper adds just the one
// instruction, with no declarations and no ret.
Words dx10(uint32_t opcode, std::initializer_list<Words> operands) {
    kqgtest::Dx10Program p(0, 0x40);
    p.add(opcode, operands);
    return p.tokens();
}

// Computes r0 = r1 op r2, where only the second source can be swizzled. A swizzle holds two bits
// per channel, x lowest: in 0x1B, x takes 0x1B & 3 = 3 (w) and z takes (0x1B >> 4) & 3 = 1 (y).
// With r2 starting at R8, these are R11 and R9.
Words binary10(uint32_t opcode, uint32_t mask, uint32_t swizzle1 = kqgtest::kXyzwSwizzle) {
    return dx10(opcode, {dx10Dst(0, 0, mask), dx10Src(0, 1), dx10Src(0, 2, swizzle1)});
}

class ComparisonTest : public kqgtest::GoldenLoweringTest {};

TEST_P(ComparisonTest, LowersAsGiven) { expectGolden(); }

INSTANTIATE_TEST_SUITE_P(
    Programs, ComparisonTest,
    ::testing::Values(
        ProgramCase{"IltIsASignedIntegerCompare", binary10(kIlt, 0x3), {"ICMP_LT_Sign R0(0), R4(0), R8(0)",
                    "ICMP_LT_Sign R1(0), R5(0), R9(0)"}},
        ProgramCase{"UltIsAnUnsignedIntegerCompare", binary10(kUlt, 0x1), {"ICMP_LT R0(0), R4(0), R8(0)"}},
        ProgramCase{"LtIsAFloatCompare", binary10(kLt, 0x1), {"FCMP_LT R0(0), R4(0), R8(0)"}},
        ProgramCase{"Ieq", binary10(kIeq, 0x1), {"ICMP_EQ_Sign R0(0), R4(0), R8(0)"}},
        ProgramCase{"Ge", binary10(kGe, 0x1), {"FCMP_GE R0(0), R4(0), R8(0)"}},
        // eq r0.xz, r1, r2.wzyx: x compares r1.x with r2.w, z r1.z with r2.y.
        ProgramCase{"EqComparesTheComponentsEachChannelSelects", binary10(kEq, 0x5, 0x1B), {"FCMP_EQ R0(0), R4(0), R11(0)",
                    "FCMP_EQ R2(0), R6(0), R9(0)"}},
        // cmp r0, r1, c0, c1: the compares against 0.0 into the select predicate, then the selects.
        ProgramCase{"CmpComparesThenSelects",
                    dx9(kqgtest::kPs20, kCmp9, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1), dx9Src(kConst, 0), dx9Src(kConst, 1)}),
                    {"FCMP_GE P3076(0), R4(0), 0x00000000", "FCMP_GE P3077(0), R5(0), 0x00000000",
                     "FCMP_GE P3078(0), R6(0), 0x00000000", "FCMP_GE P3079(0), R7(0), 0x00000000",
                     "SEL R0(0), c0[0], c1[0], P3076(0)", "SEL R1(0), c0[1], c1[1], P3077(0)",
                     "SEL R2(0), c0[2], c1[2], P3078(0)", "SEL R3(0), c0[3], c1[3], P3079(0)"}},
        ProgramCase{"SaturatedCmpMovesAfterEachSelect",
                    dx9(kqgtest::kPs20, kCmp9,
                        {dx9Dst(kTemp, 0, 0x3, kSat), dx9Src(kTemp, 1), dx9Src(kConst, 0), dx9Src(kConst, 1)}),
                    {"FCMP_GE P3076(0), R4(0), 0x00000000", "FCMP_GE P3077(0), R5(0), 0x00000000",
                     "SEL R0(0), c0[0], c1[0], P3076(0)", "FMOV_sat R0(0), R0(0)",
                     "SEL R1(0), c0[1], c1[1], P3077(0)", "FMOV_sat R1(0), R1(0)"}},
        // cnd r0.x, r1, r2, r3: r1 > 0.5.
        ProgramCase{"CndComparesWithAHalf",
                    dx9(kqgtest::kPs20, kCnd9, {dx9Dst(kTemp, 0, 0x1), dx9Src(kTemp, 1), dx9Src(kTemp, 2), dx9Src(kTemp, 3)}),
                    {"FCMP_GT P3076(0), R4(0), 0x3F000000", "SEL R0(0), R8(0), R12(0), P3076(0)"}},
        ProgramCase{"Slt",
                    dx9(kqgtest::kVs20, kSlt9, {dx9Dst(kTemp, 0, 0x3), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"MOVIMM R16384(0), 0x3F800000", "FCMP_LT P3076(0), R4(0), R8(0)",
                     "SEL R0(0), R16384(0), 0x00000000, P3076(0)", "FCMP_LT P3077(0), R5(0), R9(0)",
                     "SEL R1(0), R16384(0), 0x00000000, P3077(0)"}},
        ProgramCase{"Sge",
                    dx9(kqgtest::kVs20, kSge9, {dx9Dst(kTemp, 0, 0x1), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"MOVIMM R16384(0), 0x3F800000", "FCMP_GE P3076(0), R4(0), R8(0)",
                     "SEL R0(0), R16384(0), 0x00000000, P3076(0)"}},
        // sgn r0.x, r1, r2, r3: r2 and r3 are the scratch registers.
        ProgramCase{"SgnThroughItsScratchRegisters",
                    dx9(kqgtest::kVs20, kSgn9,
                        {dx9Dst(kTemp, 0, 0x1), dx9Src(kTemp, 1), dx9Src(kTemp, 2), dx9Src(kTemp, 3)}),
                    {"MOVIMM R16384(0), 0x3F800000", "FCMP_LT P3076(0), R4(0), -R4(0)",
                     "SEL R8(0), R16384(0), 0x00000000, P3076(0)", "FCMP_LT P3077(0), R5(0), -R5(0)",
                     "SEL R9(0), R16384(0), 0x00000000, P3077(0)", "FCMP_LT P3078(0), R6(0), -R6(0)",
                     "SEL R10(0), R16384(0), 0x00000000, P3078(0)", "FCMP_LT P3079(0), R7(0), -R7(0)",
                     "SEL R11(0), R16384(0), 0x00000000, P3079(0)", "MOVIMM R16388(0), 0x3F800000",
                     "FCMP_LT P3076(0), -R4(0), R4(0)", "SEL R12(0), R16388(0), 0x00000000, P3076(0)",
                     "FCMP_LT P3077(0), -R5(0), R5(0)", "SEL R13(0), R16388(0), 0x00000000, P3077(0)",
                     "FCMP_LT P3078(0), -R6(0), R6(0)", "SEL R14(0), R16388(0), 0x00000000, P3078(0)",
                     "FCMP_LT P3079(0), -R7(0), R7(0)", "SEL R15(0), R16388(0), 0x00000000, P3079(0)",
                     "FADD R0(0), -R8(0), R12(0)"}}),
    kqgtest::caseName);

// Calls the lowering workers directly on hand-built instruction records, with no token stream in
// between, so a test can set the pass mask, reach opcodes such as 654 or 677 by number, and
// inspect the emitted records as well as their text.
class ComparisonWorkerTest : public kqgtest::WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        // Shader model 4 is where the compare core starts to choose integer compares by opcode. 88
        // and 80 are not among those opcodes, so cmp and cnd still compare floats here.
        setUpRecord(kqgtest::PS40);
    }

    // Returns the text of this call's instructions alone, but temporaries keep counting up across
    // calls in one test: any ends at R16403, so the all that follows starts at R16404. Reordering
    // or adding runs therefore changes the expected register numbers.
    Lines run(PFN_SCM_WORKER worker, INSTR_DESCRIPTOR* pInst) {
        // This has to be an EXPECT, because gtest's ASSERT macros return without a value and so do
        // not compile in a function that returns Lines.
        EXPECT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return worker(c, pInst, m); }), 1);
        return emitted();
    }

    // cmp r0 (mask), r1, l(1.0), l(0.0).
    INSTR_DESCRIPTOR* cmpOfConstants(uint32_t mask, uint32_t one) {
        // Source 0 stays the register r1, the value that is compared with 0.0.
        INSTR_DESCRIPTOR* pInst = instruction(88, mask, 3);
        for (uint32_t s = 1; s <= 2; ++s) {
            pInst->src[s].regType = SCM_HIR_IMMEDIATE;
            // All four components get the same value, so each written channel selects between the
            // same two constants. Source 2 is zero whatever the caller passes as one.
            for (uint32_t& v : pInst->src[s].srcValue) {
                v = s == 1 ? one : 0;
            }
        }
        return pInst;
    }
};

// Under pass-enable bit 49, cmp of two predefined constants over several channels compares
// into a temporary, marking the compares; one channel, or another constant, keeps the
// select predicate.
TEST_F(ComparisonWorkerTest, CmpOfPredefinedConstantsComparesIntoATemporary) {
    // Sets the one bit and leaves the rest of the mask as the fixture made it.
    info()->passMask |= 1ull << 49;
    // Two channels and two predefined constants: the compare results land in R16396 and R16397,
    // and each SEL reads its condition from there instead of from P3076 and P3077.
    EXPECT_EQ(run(scmCmpWorker_exc, cmpOfConstants(0x3, 0x3F800000)), (Lines{"FCMP_GE_RC R16396(0), R4(0), 0x00000000",
                        "FCMP_GE_RC R16397(0), R5(0), 0x00000000", "SEL R0(0), 0x3F800000, 0x00000000, R16396(0)",
                        "SEL R1(0), 0x3F800000, 0x00000000, R16397(0)"}));
    EXPECT_EQ(run(scmCmpWorker_exc, cmpOfConstants(0x1, 0x3F800000)), (Lines{"FCMP_GE P3076(0), R4(0), 0x00000000",
                        "SEL R0(0), 0x3F800000, 0x00000000, P3076(0)"}));
    // 0x3F400000 is 0.75, which is not a predefined constant, so two channels are not enough and
    // the select predicate is used again.
    EXPECT_EQ(run(scmCmpWorker_exc, cmpOfConstants(0x3, 0x3F400000)), (Lines{"FCMP_GE P3076(0), R4(0), 0x00000000",
                        "FCMP_GE P3077(0), R5(0), 0x00000000", "SEL R0(0), 0x3F400000, 0x00000000, P3076(0)",
                        "SEL R1(0), 0x3F400000, 0x00000000, P3077(0)"}));
    // The last run repeats the first one's instruction with the bit cleared, which shows that the
    // bit alone makes the difference.
    info()->passMask &= ~(1ull << 49);
    EXPECT_EQ(run(scmCmpWorker_exc, cmpOfConstants(0x3, 0x3F800000)), (Lines{"FCMP_GE P3076(0), R4(0), 0x00000000",
                        "FCMP_GE P3077(0), R5(0), 0x00000000", "SEL R0(0), 0x3F800000, 0x00000000, P3076(0)",
                        "SEL R1(0), 0x3F800000, 0x00000000, P3077(0)"}));
}

// The compares that set up the select predicate of cmp and cnd carry the cmp/cnd mark,
// so that the expression tables leave them alone; the selects do not.
TEST_F(ComparisonWorkerTest, CmpAndCndMarkTheirPredicateSetUp) {
    // Only the first pair spells out its type; the list takes its element type from it, and the
    // second pair is converted to match.
    for (const auto& [worker, opcode] : {std::pair<PFN_SCM_WORKER, uint32_t>{scmCmpWorker_exc, 88}, {scmCndWorker_exc, 80}}) {
        const Lines lines = run(worker, instruction(opcode, 0x3, 3));
        // Two channels give two compares and two selects. The count must hold before the loop
        // below, which indexes lines and follows nextInst four times without checking for an end.
        ASSERT_EQ(lines.size(), 4u) << opcode;
        const MIR_INST_EXC* p = firstEmitted();
        for (uint32_t i = 0; i < 4; ++i, p = p->nextInst) {
            // Comparing the flag with the opcode test checks both directions at once: set on each
            // FCMP, clear on each SEL.
            EXPECT_EQ(scmMirFlag(p, SCM_MIRF_CMP_CND), p->opcodeWord == EU_FCMP) << opcode << ": " << lines[i];
        }
    }
}

TEST_F(ComparisonWorkerTest, PredefinedConstants) {
    struct Case {
        uint32_t opcodeWord;
        uint32_t value;
        int available;
    };
    // The answer depends on opcode and bit pattern together. The bits of -1.0 (0xBF800000) are
    // available to FADD but not to ICMP, which has the integer -1 (0xFFFFFFFF) instead. IADD
    // accepts both the integer 1 and the bits of 4.0, so an integer opcode does not rule out every
    // float pattern.
    const Case cases[] = {
        {EU_FADD, 0xBF800000, 1}, {EU_ICMP, 0xBF800000, 0}, {EU_ICMP, 0xFFFFFFFF, 1}, {EU_SEL, 0x80000000, 1},
        {EU_FMAD, 0xC0800000, 1}, {EU_FPTF, 0xBE800000, 1}, {EU_FLTFX, 0xBF000000, 0}, {EU_IADD, 0x40800000, 1},
        {EU_IADD, 0x00000001, 1}, {EU_FADD, 0x3F400000, 0}, {EU_FADD, 0x00000002, 0}, {EU_FCMP, 0xC0000000, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SRC_IS_PDC(c.opcodeWord, c.value), c.available) << std::hex << c.opcodeWord << " " << c.value;
    }
}

// any and all combine the four components of their source, whatever the write mask.
TEST_F(ComparisonWorkerTest, AnyAndAllReduceAllFourComponents) {
    // A component counts as true only when it equals 0xFFFFFFFF; a plain 1 does not. Three ORs
    // fold the four results, and the last one writes the masked channel, y, which is R1. The
    // running value reuses R16400, which held the constant for x; that works because the compares
    // have already read it.
    EXPECT_EQ(run(scmAnyWorker_exc, instruction(654, 0x2, 1)), (Lines{"MOVIMM R16400(0), 0xFFFFFFFF",
                        "MOVIMM R16401(0), 0xFFFFFFFF", "MOVIMM R16402(0), 0xFFFFFFFF",
                        "MOVIMM R16403(0), 0xFFFFFFFF", "ICMP_EQ_Sign R16396(0), R4(0), R16400(0)",
                        "ICMP_EQ_Sign R16397(0), R5(0), R16401(0)", "ICMP_EQ_Sign R16398(0), R6(0), R16402(0)",
                        "ICMP_EQ_Sign R16399(0), R7(0), R16403(0)", "OR R16400(0), R16396(0), R16397(0)",
                        "OR R16400(0), R16400(0), R16398(0)", "OR R1(0), R16400(0), R16399(0)"}));
    EXPECT_EQ(run(scmAllWorker_exc, instruction(655, 0x1, 1)), (Lines{"MOVIMM R16408(0), 0xFFFFFFFF",
                        "MOVIMM R16409(0), 0xFFFFFFFF", "MOVIMM R16410(0), 0xFFFFFFFF",
                        "MOVIMM R16411(0), 0xFFFFFFFF", "ICMP_EQ_Sign R16404(0), R4(0), R16408(0)",
                        "ICMP_EQ_Sign R16405(0), R5(0), R16409(0)", "ICMP_EQ_Sign R16406(0), R6(0), R16410(0)",
                        "ICMP_EQ_Sign R16407(0), R7(0), R16411(0)", "AND R16408(0), R16404(0), R16405(0)",
                        "AND R16408(0), R16408(0), R16406(0)", "AND R0(0), R16408(0), R16407(0)"}));
}

// isNan r0.yw, r1: per channel an FMOV that sets the flags, then the flag moved in.
TEST_F(ComparisonWorkerTest, IsNanAndIsInfMoveTheirFlag) {
    // Each FMOV_Svc is there for its flags, and its temporary is not read again. The MOV must
    // follow before the next channel's FMOV_Svc sets the flags anew, so the pairs cannot be
    // grouped by kind. Each channel also takes a fresh group of four registers: y uses 16396 + 1,
    // w uses 16400 + 3.
    EXPECT_EQ(run(scmIsNanWorker_exc, instruction(677, 0xA, 1)), (Lines{"FMOV_Svc R16397(0), R5(0)",
                        "MOV R1(0), (P16)Svcc_NAN", "FMOV_Svc R16403(0), R7(0)", "MOV R3(0), (P16)Svcc_NAN"}));
    EXPECT_EQ(run(scmIsInfWorker_exc, instruction(676, 0x1, 1)), (Lines{"FMOV_Svc R16404(0), R4(0)",
                        "MOV R0(0), (P14)SvccV_"}));
}

// step: 1.0 where s1 >= s0; sign: 1.0, 0.0 or -1.0.
TEST_F(ComparisonWorkerTest, StepAndSign) {
    // s1 >= s0 is emitted with its operands in source order, as s0 <= s1. With s0 = 0.5, an s1 of
    // 0.5 gives 1.0 and an s1 of 0.25 gives 0.0.
    EXPECT_EQ(run(scmStepWorker_exc, instruction(648, 0x1, 2)), (Lines{"MOVIMM R16396(0), 0x3F800000",
                        "MOVIMM R16400(0), 0x00000000", "FCMP_LE P3076(0), R4(0), R8(0)",
                        "SEL R0(0), R16396(0), R16400(0), P3076(0)"}));
    // Two passes over all four channels, then an OR for the written one. The first leaves 1.0
    // where the source is above zero, the second -1.0 where it is below. The OR of the float bits
    // is exact because at most one side is non-zero: 3.0 gives 0x3F800000 | 0, and -2.0 gives 0 |
    // 0xBF800000. The second pass writes its results over the zeros in R16404 to R16407, so each
    // channel's compare must come before its select.
    EXPECT_EQ(run(scmSignWorker_exc, instruction(645, 0x1, 1)), (Lines{"MOVIMM R16404(0), 0x00000000",
                        "MOVIMM R16405(0), 0x00000000", "MOVIMM R16406(0), 0x00000000",
                        "MOVIMM R16407(0), 0x00000000", "MOVIMM R16412(0), 0x3F800000",
                        "MOVIMM R16416(0), 0x00000000", "FCMP_GT P3076(0), R4(0), R16404(0)",
                        "SEL R16408(0), R16412(0), R16416(0), P3076(0)", "FCMP_GT P3077(0), R5(0), R16405(0)",
                        "SEL R16409(0), R16412(0), R16416(0), P3077(0)", "FCMP_GT P3078(0), R6(0), R16406(0)",
                        "SEL R16410(0), R16412(0), R16416(0), P3078(0)", "FCMP_GT P3079(0), R7(0), R16407(0)",
                        "SEL R16411(0), R16412(0), R16416(0), P3079(0)", "MOVIMM R16420(0), 0xBF800000",
                        "MOVIMM R16424(0), 0x00000000", "FCMP_LT P3076(0), R4(0), R16404(0)",
                        "SEL R16404(0), R16420(0), R16424(0), P3076(0)", "FCMP_LT P3077(0), R5(0), R16405(0)",
                        "SEL R16405(0), R16420(0), R16424(0), P3077(0)", "FCMP_LT P3078(0), R6(0), R16406(0)",
                        "SEL R16406(0), R16420(0), R16424(0), P3078(0)", "FCMP_LT P3079(0), R7(0), R16407(0)",
                        "SEL R16407(0), R16420(0), R16424(0), P3079(0)", "OR R0(0), R16408(0), R16404(0)"}));
}

}  // namespace

}  // namespace comparisons_test
