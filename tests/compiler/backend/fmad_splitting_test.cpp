/*
 * Tests the step that turns an FMAD into an FMUL feeding an FADD through a forwarding register, at
 * two entry points. The first fixture builds a one-instruction block plus a hand-made DAG node and
 * calls the scheduler-side resolver directly; the second builds dataflow tables around an FMAD and
 * a SEL and calls the pre-combine pass. Where a split is expected, the program is interpreted
 * before and after the pass and the register results must match bit for bit, besides the checks on
 * links, flags and operands. Where none is expected, the FMAD must still be there.
 */
#include "compiler/backend/fmad_splitting.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/mir_interpreter.h"

namespace fmad_splitting_test {
namespace {

using kqgtest::IrProgram;
using kqgtest::MirInterpreter;

using Operand = kqgtest::MirOperand;

Operand r(uint32_t n) { return kqgtest::gpr(n); }

class FmadResolutionTest : public kqgtest::CompilerTest {
protected:
    // The combine info set goes first because releasing it needs info() and program(), which
    // belong to the base fixture.
    void TearDown() override {
        destroyCombineInfoSet();
        kqgtest::CompilerTest::TearDown();
    }

    // The null checks let build() call this before a first set has been initialised.
    void destroyCombineInfoSet() {
        if (program() != nullptr && program()->combineInfo != nullptr) {
            scmDestroyCombineInfoSet_exc(info());
        }
    }

    // Block 2 holds the FMAD alone; block 3 a move that ends the run. The FMAD is
    // node 0.
    MIR_INST_EXC* build(const Operand (&src)[3], uint32_t repeat = 0) {
        // A test may call build() many times, so the set of the previous program is released
        // before restartProgram replaces that program.
        destroyCombineInfoSet();
        restartProgram(8, 16);
        EXPECT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
        ir_ = std::make_unique<IrProgram>(info(), 1);
        MIR_INST_EXC* pMad = ir_->mir(EU_FMAD);
        pMad->dst.regKind = SCM_KIND_GENERAL;
        pMad->dst.regNo = 12;
        for (uint32_t s = 0; s < 3; ++s) {
            pMad->src[s].regKind = src[s].kind;
            pMad->src[s].regNo = src[s].reg;
        }
        pMad->repeatNo = repeat;
        pMad->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(EU_FMAD);
        ir_->newBlock();
        end_ = ir_->mir(EU_FMOV);
        end_->dst.regKind = SCM_KIND_GENERAL;
        end_->dst.regNo = 20;
        end_->src[0].regKind = SCM_KIND_GENERAL;
        end_->src[0].regNo = 1;
        ir_->finish();
        // Starts from an empty node, since a split in an earlier round leaves two instructions and
        // a count of 2 in it.
        node_ = DAG_NODE_EXC_tag{};
        node_.insts[0] = pMad;
        node_.instCount = 1;
        dag_ = std::make_unique<DAG_tag>();
        dag_->shaderInfo = info();
        // The DAG points at the fixture's own node, so a test sees through node_ what the pass
        // wrote.
        dag_->nodes = &node_;
        dag_->nodeCount = 1;
        // The instruction's links back to its place in the DAG: node 0, slot 0, matching insts[0]
        // above.
        pMad->sched[SCM_SCHED_DAG_NODE_NO] = 0;
        pMad->sched[SCM_SCHED_DAG_NODE_SLOT] = 0;
        return pMad;
    }

    // r12 and r13 (the second channel of a repeated FMAD) for the inputs.
    std::vector<uint32_t> results(uint32_t seed) {
        // A new interpreter for each call, so no register value from the run before the split can
        // leak into the run after it.
        MirInterpreter interpreter;
        for (uint32_t reg = 0; reg < 8; ++reg) {
            // Distinct inputs in [1, 2): with seed 1, r1 gets 0x3F800000 + (2 << 17) = 0x3F840000,
            // or 1.03125; with seed 5 it gets 0x3F940000, or 1.15625. The largest offset, 40 <<
            // 17, still stays inside the mantissa.
            interpreter.set(SCM_KIND_GENERAL, reg, 0x3F800000u + ((reg + 1) * seed << 17));
        }
        interpreter.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
        interpreter.readUnsetConstants([seed](uint32_t reg) { return 0x40000000u + (reg * seed << 12); });
        // The first instruction is looked up on each call because a split puts the FMUL in front
        // of the FMAD.
        EXPECT_TRUE(interpreter.run(ir_->routine(0).firstMir, end_));
        // Without a repeat nothing writes r13, so a fixed 0 stands in and compares equal on both
        // sides.
        return {interpreter.get(SCM_KIND_GENERAL, 12),
                interpreter.has(SCM_KIND_GENERAL, 13) ? interpreter.get(SCM_KIND_GENERAL, 13) : 0};
    }

    std::unique_ptr<IrProgram> ir_;
    MIR_INST_EXC* end_ = nullptr;
    DAG_NODE_EXC_tag node_{};
    std::unique_ptr<DAG_tag> dag_;
};

// An FMAD reading three register-file sources, alone in its block, becomes an
// FMUL forwarding its product through IFWD to an FADD, one group of two ALU
// combos in the FMAD's DAG node, and computes what it computed.
TEST_F(FmadResolutionTest, ThreeRegisterSourcesSplitIntoMultiplyAndAdd) {
    for (uint32_t repeat : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "repeat " << repeat);
        MIR_INST_EXC* pMad = build({r(1), r(2), {SCM_KIND_REG_INDEXED, 3}}, repeat);
        // General only for the two reference runs; the kind is set back below so that the pass
        // meets the relative operand.
        pMad->src[2].regKind = SCM_KIND_GENERAL;  // the interpreter reads a relative
                                                  // operand only with its index
        const std::vector<uint32_t> before[2] = {results(1), results(5)};
        pMad->src[2].regKind = SCM_KIND_REG_INDEXED;
        uint32_t changed = 0;
        ASSERT_EQ(scmResolveFMADToInterCombinedFMULFADD_exc(0, 2, dag_.get(), &changed), SCM_STATUS_SUCCESS);
        EXPECT_EQ(changed, 1u);
        // The FMAD's own record is rewritten into the FADD, so pMad stays usable and the new FMUL
        // is found just before it.
        MIR_INST_EXC* pMul = pMad->prevInst;
        ASSERT_NE(pMul, nullptr);
        EXPECT_EQ(ir_->block(0, 2).firstMir, pMul);
        EXPECT_EQ(ir_->routine(0).firstMir, pMul);
        EXPECT_EQ(pMul->opcodeWord, EU_FMUL);
        EXPECT_EQ(pMul->dst.regKind, SCM_KIND_FIXED_5);
        EXPECT_EQ(pMul->src[0].regNo, 1u);
        EXPECT_EQ(pMul->src[1].regNo, 2u);
        EXPECT_EQ(pMul->repeatNo, repeat);
        // The group link is set but the pair link is clear: both instructions share a group yet
        // sit in separate combos, which is why the record below counts two members and two combos.
        EXPECT_TRUE(scmMirFlag(pMul, SCM_MIRF_BUNDLE));
        EXPECT_TRUE(scmMirFlag(pMul, SCM_MIRF_COMBO_END));
        EXPECT_FALSE(scmMirFlag(pMul, SCM_MIRF_PAIR));
        EXPECT_EQ(pMul->partner, pMad);
        EXPECT_EQ(pMad->opcodeWord, EU_FADD);
        EXPECT_EQ(pMad->src[0].regKind, SCM_KIND_FIXED_5);
        // Both ends of the forwarding must name the same register number, or the FADD would not
        // pick up the product.
        EXPECT_EQ(pMad->src[0].regNo, pMul->dst.regNo);
        EXPECT_EQ(pMad->src[1].regKind, SCM_KIND_REG_INDEXED);
        EXPECT_EQ(pMad->src[1].regNo, 3u);
        EXPECT_FALSE(scmMirFlag(pMad, SCM_MIRF_BUNDLE));
        EXPECT_EQ(pMad->partner, nullptr);
        EXPECT_EQ(node_.instCount, 2u);
        EXPECT_EQ(node_.insts[0], pMul);
        EXPECT_EQ(node_.insts[1], pMad);
        EXPECT_EQ(pMul->sched[SCM_SCHED_DAG_NODE_SLOT], 0u);
        EXPECT_EQ(pMad->sched[SCM_SCHED_DAG_NODE_SLOT], 1u);
        EXPECT_EQ(pMad->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED], 1u);
        EXPECT_EQ(pMul->sched[SCM_SCHED_DAG_NODE_NO_SAVED], 0u);
        const uint32_t group = pMul->sched[SCM_SCHED_COMBINE_INDEX];
        // Must hold before going on, as the index is used to address the array next.
        ASSERT_LT(group, program()->combineInfoUsed);
        const COMBINE_INFO_EXC_tag& rec = program()->combineInfo[group];
        EXPECT_EQ(rec.memberCount, 2u);
        EXPECT_EQ(rec.comboCount, 2u);
        EXPECT_EQ(rec.combo[0].kind, COMBO_KIND_ALU);
        EXPECT_EQ(rec.combo[1].kind, COMBO_KIND_ALU);
        // Made general again for the interpreter, now in source 1, where the split moved the
        // addend from source 2.
        pMad->src[1].regKind = SCM_KIND_GENERAL;
        EXPECT_EQ(results(1), before[0]);
        EXPECT_EQ(results(5), before[1]);
    }
}

// An FMAD with a constant, immediate or forwarded source reads at most two
// register-file sources and stays.
TEST_F(FmadResolutionTest, FmadWithAnotherSourceKindStays) {
    const Operand others[] = {{SCM_KIND_CONSTANT, 4},
                              {SCM_KIND_IMMEDIATE, 0x3F800000u},
                              {SCM_KIND_FIXED_5, 0},
                              {SCM_KIND_SFWD, 7},
                              {SCM_KIND_BYPASS, 0}};
    // Each kind is tried in each source position, 15 builds in all. Only the structure is checked
    // and nothing is interpreted, so forwarded operands need no writer here.
    for (const Operand& other : others) {
        for (uint32_t s = 0; s < 3; ++s) {
            SCOPED_TRACE(testing::Message() << "kind " << other.kind << " in source " << s);
            Operand src[3] = {r(1), r(2), r(3)};
            src[s] = other;
            MIR_INST_EXC* pMad = build(src);
            uint32_t changed = 0;
            ASSERT_EQ(scmResolveFMADToInterCombinedFMULFADD_exc(0, 2, dag_.get(), &changed), SCM_STATUS_SUCCESS);
            EXPECT_EQ(changed, 0u);
            EXPECT_EQ(pMad->opcodeWord, EU_FMAD);
            EXPECT_EQ(ir_->block(0, 2).firstMir, pMad);
            EXPECT_EQ(node_.instCount, 1u);
        }
    }
}

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::MirOperand;

// One row of the select test. The register count covers both instructions and includes the SEL's
// read of the FMAD's result.
struct SelectCase {
    const char* name;
    std::vector<MirOperand> mad;  // the FMAD's sources
    std::vector<MirOperand> sel;  // the SEL's, the first the FMAD's result
    // Whether the pass mask bits the test sets are on; with them off the FMAD must stay whatever
    // the count.
    bool combineBits;
    bool split;
};

class FmadSelectSplitTest : public kqgtest::DataflowTablesTest, public testing::WithParamInterface<SelectCase> {};

const MirOperand kOne = imm(0x3F800000u), kTwo = imm(0x40000000u);
// Register reads per row, FMAD plus SEL: 1 + 3 = 4 splits, 1 + 2 = 3 does not, 3 + 2 = 5 splits,
// and 3 + 3 = 6 stays whole because the mask is zero.
const SelectCase kSelectCases[] = {
    {"count 4",
     {gpr(kqgtest::regs::r1), kOne, kTwo},
     {gpr(kqgtest::regs::r8), gpr(kqgtest::regs::r2), gpr(kqgtest::regs::r3)},
     true,
     true},
    {"count 3",
     {gpr(kqgtest::regs::r1), kOne, kTwo},
     {gpr(kqgtest::regs::r8), gpr(kqgtest::regs::r2), kOne},
     true,
     false},
    {"three register sources",
     {gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2), gpr(kqgtest::regs::r3)},
     {gpr(kqgtest::regs::r8), gpr(scmRegNo(5, 0)), kOne},
     true,
     true},
    {"combining bits clear",
     {gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2), gpr(kqgtest::regs::r3)},
     {gpr(kqgtest::regs::r8), gpr(scmRegNo(5, 0)), gpr(scmRegNo(6, 0))},
     false,
     false},
};

// An FMAD whose single use is a SEL is split when the two read at least four
// register-file operands; the multiplicands' usages move to the FMUL, the
// addend's to the FADD's source 1, and the program computes what it computed.
TEST_P(FmadSelectSplitTest, SplitsWhenTheSelectAndFmadReadFourRegisters) {
    using namespace kqgtest::regs;
    const uint32_t r5 = scmRegNo(5, 0), r6 = scmRegNo(6, 0);
    const SelectCase& c = GetParam();
    info()->passMask = c.combineBits ? (1ull << 40) | (1ull << 49) : 0;
    IrProgram ir(info(), 1);
    // The inputs are written in the block: reads of registers that nothing writes would not
    // stay register reads in the tables.
    MIR_INST_EXC* pLastInput = nullptr;
    // pLastInput ends up as the instruction right before the FMAD, which later shows whether
    // anything was inserted between them.
    for (uint32_t reg : {r1, r2, r3, r5, r6}) {
        pLastInput = emit(ir, EU_FMOV, gpr(reg), {imm(0x3F800000u + ((reg + 1) << 18))});
    }
    MIR_INST_EXC* pMad = emit(ir, EU_FMAD, gpr(r8), {c.mad[0], c.mad[1], c.mad[2]});
    MIR_INST_EXC* pSel = emit(ir, EU_SEL, gpr(r4), {c.sel[0], c.sel[1], c.sel[2]});
    MIR_INST_EXC* pEnd = emit(ir, EU_FMOV, gpr(r0), {gpr(r4)});
    // The tables are built once all instructions are emitted and before the pass, and readBy()
    // answers from them.
    buildTables(ir);
    const auto run = [&]() {
        MirInterpreter interpreter;
        interpreter.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
        EXPECT_TRUE(interpreter.run(ir.routine(0).firstMir, pEnd));
        return std::vector<uint32_t>{interpreter.get(SCM_KIND_GENERAL, r8), interpreter.get(SCM_KIND_GENERAL, r4)};
    };
    const std::vector<uint32_t> before = run();
    // Taken before the pass, because the addend's usage is expected to move to another source. It
    // stays empty for an immediate addend, which has no definition to follow.
    const std::set<uint32_t> addendDefs =
        c.mad[2].kind == SCM_KIND_GENERAL ? readBy(pMad, c.mad[2].reg) : std::set<uint32_t>{};

    ASSERT_EQ(scmPreProcessForMoreCombine_exc(info(), 0, 2), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pMul = pMad->prevInst;
    // Checks both directions: a new predecessor if and only if the row expects a split.
    EXPECT_EQ(pMul != pLastInput, c.split);
    EXPECT_EQ(pSel->prevInst, pMad);
    if (c.split) {
        // Exactly one instruction was inserted, so pMul is the FMUL and not an input move.
        ASSERT_EQ(pMul->prevInst, pLastInput);
        EXPECT_EQ(pMul->opcodeWord, EU_FMUL);
        EXPECT_EQ(scmMirStaticType(pMul), SCM_SLOT_ALU);
        EXPECT_EQ(pMul->partner, pMad);
        EXPECT_TRUE(scmMirFlag(pMul, SCM_MIRF_BUNDLE));
        EXPECT_EQ(pMad->opcodeWord, EU_FADD);
        EXPECT_EQ(pMad->src[0].regKind, SCM_KIND_FIXED_5);
        // Every row has r1 as the first multiplicand, so its usage must have left the FMAD for the
        // FMUL; a new row that splits without r1 there would fail here.
        EXPECT_EQ(readBy(pMul, r1).size(), 1u);
        EXPECT_TRUE(readBy(pMad, r1).empty());
        if (!addendDefs.empty()) {
            EXPECT_EQ(readBy(pMad, c.mad[2].reg), addendDefs);
        }
        EXPECT_EQ(run(), before);
    } else {
        EXPECT_EQ(pMad->opcodeWord, EU_FMAD);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FmadSelectSplitTest, testing::ValuesIn(kSelectCases),
                         [](const testing::TestParamInfo<SelectCase>& i) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so "count
                             // 4" becomes "count_4". Names must also stay unique after this
                             // replacement.
                             for (const char* p = i.param.name; *p != 0; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace fmad_splitting_test
