// The compare core, the select and the compare-and-select expansion, against their MIR
// written out as text.
#include <gtest/gtest.h>

#include "compiler/ir/hir_records.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace compare_select_test {

namespace {

using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::HirList;
using kqgtest::Lines;

constexpr uint32_t kGreater = 1, kLess = 4;

class SetpProgramTest : public kqgtest::LoweringTest {};

// setp_gt p0.xy, r0, r1: one FCMP of kind 1 per written channel, into p0.x and p0.y.
TEST_F(SetpProgramTest, SetpGtWritesOnePredicateChannelPerCompare) {
    kqgtest::Dx9Program p(0xFFFE0201);
    constexpr uint32_t kPredicate = 19, kTemp = 0, kSetp = 94;
    p.add(kSetp, {dx9Dst(kPredicate, 0, 0x3), dx9Src(kTemp, 0), dx9Src(kTemp, 1)}, kGreater << 16);
    ASSERT_EQ(lower(p.tokens()), 0);
    EXPECT_EQ(mir(), (Lines{"FCMP_GT P4096(0), R0(0), R4(0)", "FCMP_GT P4097(0), R1(0), R5(0)", "JUMP 0x00000000"}));
}

class CompareSelectTest : public kqgtest::WorkerTest {};

// The compare core compares floats, except for the integer opcodes of shader models 4 and
// above: signed for ieq, ige, ilt, ine, imax and imin, unsigned for movc, resinfo, ult,
// uge, umax, umin, swapc and the immediate atomics.
TEST_F(CompareSelectTest, TheCompareCoreChoosesItsCompareByTheSourceOpcode) {
    struct Case {
        uint32_t version;
        uint32_t opcode;
        const char* compare;
    };
    const Case cases[] = {
        {kqgtest::PS40, 160, "ICMP_GT_Sign"}, {kqgtest::PS40, 161, "ICMP_GT_Sign"}, {kqgtest::PS40, 162, "ICMP_GT_Sign"},
        {kqgtest::PS40, 164, "ICMP_GT_Sign"}, {kqgtest::PS40, 165, "ICMP_GT_Sign"}, {kqgtest::PS40, 167, "ICMP_GT_Sign"},
        {kqgtest::PS40, 183, "ICMP_GT"},      {kqgtest::PS40, 189, "ICMP_GT"},      {kqgtest::PS40, 207, "ICMP_GT"},
        {kqgtest::PS40, 208, "ICMP_GT"},      {kqgtest::PS40, 211, "ICMP_GT"},      {kqgtest::PS40, 212, "ICMP_GT"},
        {kqgtest::PS40, 270, "ICMP_GT"},      {kqgtest::PS40, 308, "ICMP_GT"},      {kqgtest::PS40, 317, "ICMP_GT"},
        {kqgtest::PS40, 152, "FCMP_GT"},      {kqgtest::PS40, 318, "FCMP_GT"},      {kqgtest::PS30, 160, "FCMP_GT"},
        {kqgtest::PS30, 94, "FCMP_GT"},
    };
    for (const Case& c : cases) {
        restartProgram(16, 64);
        info()->shaderVersion = c.version;
        INSTR_DESCRIPTOR* pInst = instruction(c.opcode, 0x1, 2);
        pInst->controls = kGreater;
        ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return scmSetpWorker_exc(ctx, pInst, m); }), 1);
        EXPECT_EQ(emitted(), (Lines{std::string(c.compare) + " R0(0), R4(0), R8(0)"})) << "opcode " << c.opcode;
    }
}

// dst = s2 ? s0 : s1; a saturating destination gets a move of itself onto itself with the
// saturate, after a SEL without it.
TEST_F(CompareSelectTest, ASaturatingSelectMovesItsResultOntoItself) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pSel = instruction(SCM_OP_DX10_MOVC, 0x1, 3);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmSelWorker_exc(c, pSel, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"SEL R0(0), R4(0), R8(0), R12(0)"}));
    pSel->dst[0].dstModifier = 1;
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmSelWorker_exc(c, pSel, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"SEL R0(0), R4(0), R8(0), R12(0)", "FMOV_sat R0(0), R0(0)"}));
}

// dst.j = (s0.j kind s1.j) ? true value : false value: the two values into temporaries
// first, then per written channel the compare into the select predicate and the select
// that reads it.
TEST_F(CompareSelectTest, CompareAndSelectComparesThenSelectsPerChannel) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pLt = instruction(177, 0x3, 2);  // lt
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) {
                  return scmCompareWorkerEx_exc(c, pLt, m, kLess, 0xFFFFFFFF, 0);
              }),
              1);
    EXPECT_EQ(emitted(),
              (Lines{"MOVIMM R16396(0), 0xFFFFFFFF", "MOVIMM R16400(0), 0x00000000", "FCMP_LT P3076(0), R4(0), R8(0)",
                     "SEL R0(0), R16396(0), R16400(0), P3076(0)", "FCMP_LT P3077(0), R5(0), R9(0)",
                     "SEL R1(0), R16396(0), R16400(0), P3077(0)"}));
}

}  // namespace

}  // namespace compare_select_test
