#include "compiler/backend/combine_breaking.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/register_mapping.h"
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

struct ConditionRegisterRow {
    const char* what;
    uint32_t setter;  // its opcode word, writing r10 from r1 and r2 and setting the flags
    uint32_t a, b;
    uint32_t kind;     // the condition register the SEL of the next member reads
    bool sameCombo;    // the setter continues its combo into the SEL
    bool holds;
};

// The interpreter reads the condition-register kinds 36 to 40 as the flags N, Z, infinite,
// carry and not a number that an earlier member of the same combo set; with the setter in
// another combo the read fails.
TEST(ConditionRegisterInterpreterTest, KindsReadTheFlagsTheCombosSetterLeft) {
    const ConditionRegisterRow rows[] = {
        {"N", EU_FADD, 0xBFC00000u, 0x3F000000u, 36, true, true},
        {"N clear", EU_FADD, 0x3FC00000u, 0x3F000000u, 36, true, false},
        {"Z", EU_FADD, 0x3FC00000u, 0xBFC00000u, 37, true, true},
        {"infinite", EU_FMOV, 0x7F800000u, 0, 38, true, true},
        {"carry", EU_IADD, 0xFFFFFFFFu, 1, 39, true, true},
        {"not a number", EU_FMOV, 0x7FC00000u, 0, 40, true, true},
        {"the setter in an earlier combo", EU_FADD, 0xBFC00000u, 0x3F000000u, 36, false, false},
    };
    for (const ConditionRegisterRow& row : rows) {
        SCOPED_TRACE(row.what);
        MIR_INST_EXC setter{};
        MIR_INST_EXC select{};
        setter.opcodeWord = row.setter;
        setter.dst.regNo = 10;
        setter.src[0].regNo = 1;
        setter.src[1].regNo = 2;
        setter.src[2].regKind = SCM_KIND_NULL;
        scmSetMirFlag(&setter, SCM_MIRF_SETS_CC, true);
        scmSetMirFlag(&setter, SCM_MIRF_PAIR, row.sameCombo);
        setter.nextInst = &select;
        select.opcodeWord = EU_SEL;
        select.dst.regNo = 11;
        select.src[0].regNo = 3;
        select.src[1].regNo = 4;
        select.src[2].regKind = row.kind;
        select.src[2].regNo = 0x1410 + 4 * (row.kind - 36);
        select.prevInst = &setter;
        MirInterpreter interpreter;
        interpreter.set(SCM_KIND_GENERAL, 1, row.a);
        interpreter.set(SCM_KIND_GENERAL, 2, row.b);
        interpreter.set(SCM_KIND_GENERAL, 3, 0x41000000u);
        interpreter.set(SCM_KIND_GENERAL, 4, 0x42000000u);
        const ::testing::AssertionResult ran = interpreter.run(&setter);
        ASSERT_EQ(static_cast<bool>(ran), row.sameCombo) << ran.message();
        if (row.sameCombo) {
            EXPECT_EQ(interpreter.get(SCM_KIND_GENERAL, 11), row.holds ? 0x41000000u : 0x42000000u);
        }
    }
}

// Condition-predicate forwarding on a block whose predicate-class webs are built: a group of
// a flag-setting FADD and a SEL in one ALU combo, then a SEL alone in a later combo.
class ConditionPredicateForwardingTest : public kqgtest::DataflowTablesTest {
protected:
    static constexpr uint32_t kNegative = 0x1410;
    static constexpr uint32_t kSelected = 11, kLater = 12;

    void TearDown() override {
        scmDestroyCombineInfoSet_exc(info());
        DataflowTablesTest::TearDown();
    }

    // A new program, for one case of a table.
    void fresh() {
        scmDestroyCombineInfoSet_exc(info());
        scmDestroyLookasideList_exc(info(), &program()->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1]);
        restartProgram(64, 2048);
    }

    // `before` holds the block's instructions before the group; the FADD r10 = r1 + r2 sets
    // the flags (under the if-conversion predicate 8192 when `predicated`); the SEL of its
    // combo writes r11 by `read`, the later SEL r12 by `later`.
    void build(IrProgram& ir, uint32_t read, uint32_t later, const std::function<void(IrProgram&)>& before = {},
               bool predicated = false) {
        if (before) {
            before(ir);
        }
        setter_ = emit(ir, EU_FADD, r(10), {r(1), r(2)});
        scmSetMirFlag(setter_, SCM_MIRF_SETS_CC, true);
        if (predicated) {
            predicate(setter_, SCM_PRED_IFCONV_BASE);
        }
        reader_ = emit(ir, EU_SEL, r(kSelected), {r(3), r(4), kqgtest::pred(read)});
        laterReader_ = emit(ir, EU_SEL, r(kLater), {r(5), r(6), kqgtest::pred(later)});
        end_ = emit(ir, EU_FMOV, r(20), {r(1)});
        buildTables(ir, SCM_CLASS_PREDICATE);
        const std::vector<MIR_INST_EXC*> members = {setter_, reader_, laterReader_};
        for (size_t i = 0; i < members.size(); ++i) {
            MIR_INST_EXC* p = members[i];
            p->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(p->opcodeWord);
            p->sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
            scmSetMirFlag(p, SCM_MIRF_PAIR, i == 0);
            scmSetMirFlag(p, SCM_MIRF_COMBO_END, i != 0);
            scmSetMirFlag(p, SCM_MIRF_BUNDLE, i + 1 < members.size());
            p->partner = i + 1 < members.size() ? members[i + 1] : nullptr;
        }
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
        const COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), nullptr, setter_, nullptr, 0);
        ASSERT_NE(pGroup, nullptr);
        ASSERT_EQ(pGroup->comboCount, 2u);
        ASSERT_EQ(pGroup->combo[0].kind, COMBO_KIND_ALU);
    }

    // r11 and r12 after the block, for r1 + r2 negative or not.
    std::vector<uint32_t> results(bool negative) {
        MirInterpreter interpreter;
        const uint32_t inputs[] = {negative ? 0xC0400000u : 0x40400000u, 0x3F800000u, 0x41000000u, 0x42000000u,
                                   0x43000000u, 0x44000000u};
        for (uint32_t i = 0; i < std::size(inputs); ++i) {
            interpreter.set(SCM_KIND_GENERAL, i + 1, inputs[i]);
        }
        for (uint32_t flag = kNegative; flag <= 0x1420; flag += 4) {
            interpreter.set(SCM_KIND_PREDICATE, flag, 0);  // as an earlier setter left them
        }
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, end_));
        return {interpreter.get(SCM_KIND_GENERAL, kSelected), interpreter.get(SCM_KIND_GENERAL, kLater)};
    }

    MIR_INST_EXC* setter_ = nullptr;
    MIR_INST_EXC* reader_ = nullptr;
    MIR_INST_EXC* laterReader_ = nullptr;
    MIR_INST_EXC* end_ = nullptr;
};

// Each condition predicate read in its setter's combo is read through its condition
// register and leaves its web; the read by the later combo keeps its predicate read, and
// the setter keeps setting the flags both read. Run before and after, the block computes
// the same.
TEST_F(ConditionPredicateForwardingTest, ReadsInTheSettersComboGoThroughTheConditionRegister) {
    for (uint32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(testing::Message() << "condition predicate " << k);
        fresh();
        IrProgram ir(info(), 1);
        build(ir, kNegative + 4 * k, kNegative + 4);
        const std::vector<uint32_t> before[2] = {results(false), results(true)};
        ASSERT_EQ(readBy(reader_, kNegative + 4 * k).size(), 1u);
        ASSERT_EQ(scmConvertSVCCPredToCCR_exc(info(), 0, SCM_BLOCK_FIRST_REAL), SCM_STATUS_SUCCESS);
        EXPECT_EQ(program()->activeClass, SCM_CLASS_GENERAL);
        EXPECT_EQ(reader_->src[2].regKind, 36 + k);
        EXPECT_EQ(reader_->src[2].regNo, kNegative + 4 * k);
        EXPECT_EQ(laterReader_->src[2].regKind, SCM_KIND_PREDICATE) << "a later combo of the group";
        EXPECT_TRUE(scmMirFlag(setter_, SCM_MIRF_SETS_CC));
        scmSetRegisterAllocTypeDefUseOnly_exc(info(), SCM_CLASS_PREDICATE);
        EXPECT_TRUE(readBy(reader_, kNegative + 4 * k).empty());
        EXPECT_EQ(readBy(laterReader_, kNegative + 4).size(), 1u);
        EXPECT_EQ(results(false), before[0]);
        EXPECT_EQ(results(true), before[1]);
    }
}

struct KeptCase {
    const char* what;
    bool setterPredicated;    // a second definition reaches the read
    bool flagsReadElsewhere;  // an earlier setter's flags are read before the group
    uint32_t later;           // what the later combo's SEL reads
};

// The read stays a predicate read when more than one definition reaches it; a setter whose
// flags nothing reads any more stops setting them, unless its combo reads them through a
// condition register (which needs them set: the predicate copies alone are unused).
TEST_F(ConditionPredicateForwardingTest, ReadsReachedTwiceStayAndUnreadSettersStop) {
    const KeptCase cases[] = {
        {"one definition, an unread setter before the group", false, false, kNegative + 4},
        {"the group's setter predicated", true, false, kNegative + 4},
        {"the earlier setter's flags read", false, true, kNegative + 4},
        {"the group's flags read only through the condition register", false, false, SCM_PRED_LIVE_LANES},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pEarlier = nullptr;
        const auto earlier = [&](IrProgram& block) {
            emit(block, EU_FCMP, kqgtest::pred(SCM_PRED_IFCONV_BASE), {r(1), r(2)});
            pEarlier = emit(block, EU_IADD, r(13), {r(1), r(2)});
            scmSetMirFlag(pEarlier, SCM_MIRF_SETS_CC, true);
            if (c.flagsReadElsewhere) {
                emit(block, EU_SEL, r(14), {r(3), r(4), kqgtest::pred(kNegative + 8)});
            }
        };
        build(ir, kNegative, c.later, earlier, c.setterPredicated);
        const std::vector<uint32_t> before[2] = {results(false), results(true)};
        ASSERT_EQ(scmConvertSVCCPredToCCR_exc(info(), 0, SCM_BLOCK_FIRST_REAL), SCM_STATUS_SUCCESS);
        EXPECT_EQ(reader_->src[2].regKind, c.setterPredicated ? SCM_KIND_PREDICATE : 36u);
        EXPECT_EQ(scmMirFlag(pEarlier, SCM_MIRF_SETS_CC), c.flagsReadElsewhere || c.setterPredicated);
        EXPECT_TRUE(scmMirFlag(setter_, SCM_MIRF_SETS_CC));
        EXPECT_EQ(results(false), before[0]);
        EXPECT_EQ(results(true), before[1]);
    }
}

}  // namespace
}  // namespace combine_breaking_test
