#include "compiler/backend/combine_breaking.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/mir_interpreter.h"

namespace combine_breaking_test {
namespace {

using kqgtest::IrProgram;
using kqgtest::MirInterpreter;

using Operand = kqgtest::MirOperand;

Operand r(uint32_t n) { return kqgtest::gpr(n); }
const Operand kIfwd = {SCM_KIND_FIXED_5, 0};
const Operand kCc = {SCM_KIND_BYPASS, 0};
Operand sfwd(uint32_t n) { return {SCM_KIND_SFWD, n}; }
const Operand kNone = {SCM_KIND_NULL, 0};

// One member: its operation, operands, and whether it continues its combo.
struct Member {
    uint32_t opcodeWord;
    Operand dst;
    std::vector<Operand> src;
    bool continuesCombo = false;
};

Member op(uint32_t word, Operand dst, std::vector<Operand> src) { return {word, dst, std::move(src)}; }
Member linked(Member m) {
    m.continuesCombo = true;
    return m;
}

// The inputs r1 to r6 and the results the tests read.
const uint32_t kInputs[] = {1, 2, 3, 4, 5, 6};
const uint32_t kResults[] = {10, 11, 12};

class CombineBreakingTest : public kqgtest::CompilerTest {
protected:
    // One block holding the group, then an FMOV that ends the run.
    std::vector<MIR_INST_EXC*> build(const std::vector<Member>& members) {
        restartProgram(8, 32);
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        ir_ = std::make_unique<IrProgram>(info(), 1);
        std::vector<MIR_INST_EXC*> insts;
        for (const Member& m : members) {
            MIR_INST_EXC* p = ir_->mir(m.opcodeWord);
            p->dst.regKind = m.dst.kind;
            p->dst.regNo = m.dst.reg;
            p->dst.savedRegType = m.dst.kind;
            for (uint32_t s = 0; s < 3; ++s) {
                const Operand o = s < m.src.size() ? m.src[s] : kNone;
                p->src[s].regKind = o.kind;
                p->src[s].regNo = o.reg;
                p->src[s].savedRegType = o.kind;
            }
            p->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(m.opcodeWord);
            scmSetMirFlag(p, SCM_MIRF_PAIR, m.continuesCombo);
            scmSetMirFlag(p, SCM_MIRF_COMBO_END, !m.continuesCombo);
            insts.push_back(p);
        }
        for (size_t i = 0; i + 1 < insts.size(); ++i) {
            scmSetMirFlag(insts[i], SCM_MIRF_BUNDLE, true);
            insts[i]->partner = insts[i + 1];
        }
        end_ = ir_->mir(EU_FMOV);
        end_->dst.regKind = SCM_KIND_GENERAL;
        end_->dst.regNo = 20;
        end_->src[0].regKind = SCM_KIND_GENERAL;
        end_->src[0].regNo = 1;
        ir_->finish();
        return insts;
    }

    // The results of the program for the inputs, constants read as a function of their number.
    std::vector<uint32_t> results(uint32_t seed) {
        MirInterpreter interpreter;
        for (uint32_t reg : kInputs) {
            interpreter.set(SCM_KIND_GENERAL, reg, 0x3F800000u + (reg * seed << 16));
        }
        interpreter.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
        interpreter.readUnsetConstants([seed](uint32_t reg) { return 0x40000000u + reg * seed; });
        EXPECT_TRUE(interpreter.run(ir_->routine(0).firstMir, end_));
        std::vector<uint32_t> out;
        for (uint32_t reg : kResults) {
            out.push_back(interpreter.has(SCM_KIND_GENERAL, reg) ? interpreter.get(SCM_KIND_GENERAL, reg) : 0);
        }
        return out;
    }

    static bool grouped(const std::vector<MIR_INST_EXC*>& insts) {
        for (const MIR_INST_EXC* p : insts) {
            if (scmMirFlag(p, SCM_MIRF_BUNDLE) || scmMirFlag(p, SCM_MIRF_PAIR) || scmMirFlag(p, SCM_MIRF_COMBO_END) ||
                p->partner != nullptr) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<IrProgram> ir_;
    MIR_INST_EXC* end_ = nullptr;
};

uint32_t newRegister(uint32_t n) { return 4 * (SCM_REG_INDEX_FIRST + n) - 3 * SCM_REG_INDEX_FIRST; }

struct RecheckCase {
    const char* name;
    std::vector<Member> members;
    bool broken;
};

// The group is counted again from each instruction of it; an over-limit group is broken into
// separate instructions that compute what the group computed.
TEST_F(CombineBreakingTest, RecheckBreaksOnlyGroupsOverTheirPorts) {
    const RecheckCase cases[] = {
        {"later combo writes two registers",
         {op(EU_FMUL, kIfwd, {r(1), r(2)}), linked(op(EU_FADD, r(10), {kIfwd, r(3)})), op(EU_FMOV, r(11), {r(4)})},
         true},
        {"product forwarded to its add",
         {op(EU_FMUL, kIfwd, {r(1), r(2)}), op(EU_FADD, r(10), {kIfwd, r(3)})},
         false},
        {"first combo writes two registers",
         {linked(op(EU_FMUL, r(10), {r(1), r(2)})), op(EU_FMOV, r(11), {r(3)}), op(EU_FADD, r(12), {r(4), r(5)})},
         true},
        {"first combo reads three registers",
         {op(EU_FMAD, r(10), {r(1), r(2), r(3)}), op(EU_FADD, r(11), {r(4), r(4)})},
         true},
        {"six ports in all",
         {op(EU_FMUL, r(10), {r(1), r(2)}), op(EU_FADD, r(11), {r(3), r(4)})},
         true},
        {"two ALU-unit writes in the later part",
         {op(EU_FMOV, kIfwd, {r(1)}), linked(op(EU_FADD, {SCM_KIND_OPB, 0}, {kIfwd, r(2)})),
          op(EU_FMUL, r(10), {r(3), {SCM_KIND_IMMEDIATE, 0x40000000u}})},
         true},
    };
    for (const RecheckCase& c : cases) {
        for (size_t at = 0; at < c.members.size(); ++at) {
            SCOPED_TRACE(testing::Message() << c.name << ", asked for member " << at);
            const std::vector<MIR_INST_EXC*> insts = build(c.members);
            const std::vector<uint32_t> before[2] = {results(1), results(7)};
            ASSERT_EQ(scmCheckAndBreakCombine_exc(info(), insts[at]), SCM_STATUS_SUCCESS);
            EXPECT_EQ(grouped(insts), !c.broken);
            EXPECT_EQ(results(1), before[0]);
            EXPECT_EQ(results(7), before[1]);
        }
    }
}

// A product forwarded through IFWD to a later combo is written to T2 and read from it.
TEST_F(CombineBreakingTest, ForwardedProductGoesThroughTheSecondRegister) {
    const std::vector<MIR_INST_EXC*> insts =
        build({op(EU_FMUL, kIfwd, {r(1), r(2)}), linked(op(EU_FADD, r(10), {kIfwd, r(3)})), op(EU_FMOV, r(11), {r(4)})});
    const std::vector<uint32_t> before = results(3);
    ASSERT_EQ(scmBreakCombine_exc(info(), insts[0]), SCM_STATUS_SUCCESS);
    EXPECT_EQ(insts[0]->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(insts[0]->dst.regNo, newRegister(2));
    EXPECT_EQ(insts[1]->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(insts[1]->src[0].regNo, newRegister(2));
    EXPECT_EQ(results(3), before);
}

// Without a forwarding write in the earlier combo, the IFWD read takes its last register result.
TEST_F(CombineBreakingTest, ForwardedReadWithoutForwarderTakesTheEarlierResult) {
    const std::vector<MIR_INST_EXC*> insts =
        build({op(EU_FMUL, r(12), {r(1), r(2)}), op(EU_FADD, r(10), {kIfwd, r(3)})});
    ASSERT_EQ(scmBreakCombine_exc(info(), insts[0]), SCM_STATUS_SUCCESS);
    EXPECT_EQ(insts[1]->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(insts[1]->src[0].regNo, 12u);
}

// A constant load writing CC and the FADD reading it: both go through T1.
TEST_F(CombineBreakingTest, ConstantLoadAndItsReaderGoThroughTheFirstRegister) {
    const std::vector<MIR_INST_EXC*> insts =
        build({linked(op(EU_CLD, kCc, {{SCM_KIND_CONSTANT, 8}})), op(EU_FADD, r(10), {kCc, r(3)})});
    const std::vector<uint32_t> before[2] = {results(1), results(5)};
    ASSERT_EQ(scmBreakCombine_exc(info(), insts[0]), SCM_STATUS_SUCCESS);
    EXPECT_EQ(insts[0]->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(insts[0]->dst.regNo, newRegister(1));
    EXPECT_EQ(insts[1]->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(insts[1]->src[0].regNo, newRegister(1));
    EXPECT_FALSE(grouped(insts));
    EXPECT_EQ(results(1), before[0]);
    EXPECT_EQ(results(5), before[1]);
}

// A SEL choosing by a comparison forwarded through SFWD: after the break the comparison writes
// a new register and the SEL reads the comparison's predicate, reloaded just before it.
TEST_F(CombineBreakingTest, SelectReadsTheComparisonsPredicateReloaded) {
    const uint32_t breakPred = SCM_PRED_RELOAD_FIRST + 3;
    const std::vector<MIR_INST_EXC*> insts =
        build({linked(op(EU_FCMP, sfwd(30), {r(1), r(2)})), op(EU_SEL, r(10), {r(3), r(4), sfwd(30)})});
    insts[0]->schedMore[SCM_SCHED_MORE_BREAK_PRED_NO] = breakPred;
    insts[0]->condCode = 2;  // equal
    constexpr uint32_t kFirst = 0x41000000u, kSecond = 0x42000000u;  // 8 and 32
    const auto choose = [&](uint32_t a, uint32_t b) {
        MirInterpreter interpreter;
        interpreter.set(SCM_KIND_GENERAL, 1, a);
        interpreter.set(SCM_KIND_GENERAL, 2, b);
        interpreter.set(SCM_KIND_GENERAL, 3, kFirst);
        interpreter.set(SCM_KIND_GENERAL, 4, kSecond);
        interpreter.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
        EXPECT_TRUE(interpreter.run(ir_->routine(0).firstMir, end_));
        return interpreter.get(SCM_KIND_GENERAL, 10);
    };
    ASSERT_EQ(choose(0x3F800000u, 0x3F800000u), kFirst);
    ASSERT_EQ(choose(0x3F800000u, 0x40000000u), kSecond);
    ASSERT_EQ(scmMirStaticType(insts[0]), SCM_SLOT_POST);
    ASSERT_EQ(scmMirStaticType(insts[1]), SCM_SLOT_BR);
    ASSERT_EQ(scmBreakCombine_exc(info(), insts[0]), SCM_STATUS_SUCCESS);
    EXPECT_EQ(insts[0]->dst.regKind, SCM_KIND_GENERAL);
    const MIR_INST_EXC* pReload = insts[1]->prevInst;
    ASSERT_NE(pReload, insts[0]);
    EXPECT_EQ(pReload->prevInst, insts[0]);
    EXPECT_EQ(pReload->dst.regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pReload->dst.regNo, breakPred);
    EXPECT_EQ(pReload->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pReload->src[0].regNo, insts[0]->dst.regNo);
    EXPECT_EQ(insts[1]->src[2].regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(insts[1]->src[2].regNo, breakPred);
    EXPECT_EQ(insts[1]->src[0].regNo, 3u);
    EXPECT_EQ(insts[1]->src[1].regNo, 4u);
    EXPECT_EQ(choose(0x3F800000u, 0x3F800000u), kFirst);
    EXPECT_EQ(choose(0x3F800000u, 0x40000000u), kSecond);
}

// An ALU member reading its entry member's result through SFWD reads the entry's new register.
TEST_F(CombineBreakingTest, AluMemberReadsItsEntrysNewRegister) {
    const std::vector<MIR_INST_EXC*> insts =
        build({linked(op(EU_FMOV, sfwd(31), {r(1)})), op(EU_FADD, r(10), {sfwd(31), r(2)})});
    ASSERT_EQ(scmReplaceSFWD_exc(info(), insts[0], insts[1]), SCM_STATUS_SUCCESS);
    EXPECT_EQ(insts[0]->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(insts[1]->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(insts[1]->src[0].regNo, insts[0]->dst.regNo);
}

}  // namespace
}  // namespace combine_breaking_test
