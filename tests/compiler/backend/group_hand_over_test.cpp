// How the MIR interpreter runs a combine group's members: the values they hand on to each
// other without a register, as the EU's forwarding registers carry them, and the
// condition-code register a load fills for its group.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/mir_interpreter.h"

namespace group_hand_over_test {
namespace {

using kqgtest::MirInterpreter;

constexpr uint32_t kIfwd = SCM_KIND_FIXED_5;
constexpr uint32_t kOneAndAHalf = 0x3FC00000u, kTwo = 0x40000000u, kFour = 0x40800000u;
constexpr uint32_t kThreeAndAHalf = 0x40600000u, kSix = 0x40C00000u;

struct Operand {
    uint32_t kind;
    uint32_t reg;
};

// A member: operation, destination, sources, and its links to the next instruction (the
// combo link and the group link, which also makes the next instruction its partner).
struct Member {
    uint32_t op;
    Operand dst;
    Operand a;
    Operand b;
    bool comboLink;
    bool groupLink;
};

constexpr Operand kNone{SCM_KIND_NULL, 0};
constexpr Operand r(uint32_t n) { return {SCM_KIND_GENERAL, n}; }

struct Row {
    const char* what;
    std::vector<Member> members;  // the last one reads r20 = its sources' sum
    uint32_t sum;                 // 0: the run fails with `failure`
    const char* failure = "";
};

// Runs the members in order on r1 = 1.5, r2 = 2, r3 = 4 and constant 0 = 1.5.
::testing::AssertionResult runMembers(const std::vector<Member>& members, MirInterpreter* pRun) {
    std::vector<MIR_INST_EXC> insts(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        MIR_INST_EXC& p = insts[i];
        p.opcodeWord = m.op;
        p.dst.regKind = m.dst.kind;
        p.dst.regNo = m.dst.reg;
        p.dst.writeMask = 1;
        p.src[0].regKind = m.a.kind;
        p.src[0].regNo = m.a.reg;
        p.src[1].regKind = m.b.kind;
        p.src[1].regNo = m.b.reg;
        p.src[2].regKind = SCM_KIND_NULL;
        p.prevInst = i > 0 ? &insts[i - 1] : nullptr;
        p.nextInst = i + 1 < insts.size() ? &insts[i + 1] : nullptr;
        scmSetMirFlag(&p, SCM_MIRF_PAIR, m.comboLink);
        scmSetMirFlag(&p, SCM_MIRF_BUNDLE, m.groupLink);
        p.partner = m.groupLink ? p.nextInst : nullptr;
    }
    pRun->set(SCM_KIND_GENERAL, 1, kOneAndAHalf);
    pRun->set(SCM_KIND_GENERAL, 2, kTwo);
    pRun->set(SCM_KIND_GENERAL, 3, kFour);
    pRun->set(SCM_KIND_CONSTANT, 0, kOneAndAHalf);
    return pRun->run(&insts[0]);
}

// One row per rule of the hand-over, each reading a value only that rule provides (or
// failing where the rule provides none).
TEST(GroupHandOverInterpreterTest, MembersHandOnValuesAsTheGroupLinksSay) {
    const Member sum{EU_FADD, r(20), r(10), r(2), false, false};
    const auto reads = [&](Operand a) {
        Member m = sum;
        m.a = a;
        return m;
    };
    const Row rows[] = {
        {"a member whose combo goes on hands its result on through SFWD",
         {{EU_FMOV, r(10), r(1), kNone, true, true}, reads({SCM_KIND_SFWD, 10})},
         kThreeAndAHalf},
        {"a combo that its group goes on from hands its result on through IFWD",
         {{EU_FMOV, r(10), r(1), kNone, false, true}, reads({kIfwd, 10})},
         kThreeAndAHalf},
        {"... and through OPB",
         {{EU_FMOV, r(10), r(1), kNone, false, true}, reads({SCM_KIND_OPB, 10})},
         kThreeAndAHalf},
        {"the combo's last general-register result goes on",
         {{EU_FMOV, r(10), r(1), kNone, true, true}, {EU_FMOV, r(12), r(3), kNone, false, true},
          reads({kIfwd, 12})},
         kSix},
        {"an earlier member's result does not",
         {{EU_FMOV, r(10), r(1), kNone, true, true}, {EU_FMOV, r(12), r(3), kNone, false, true},
          reads({kIfwd, 10})},
         0, "reads kind 5 register 10 never written"},
        {"a combo that wrote IFWD itself hands on that value",
         {{EU_FMOV, r(12), r(3), kNone, true, true}, {EU_FMOV, {kIfwd, 10}, r(1), kNone, false, true},
          reads({kIfwd, 10})},
         kThreeAndAHalf},
        {"and not its register result",
         {{EU_FMOV, r(10), r(3), kNone, true, true}, {EU_FMOV, {kIfwd, 12}, r(1), kNone, false, true},
          reads({SCM_KIND_OPB, 10})},
         0, "reads kind 12 register 10 never written"},
        {"a combo that ends its group hands on nothing",
         {{EU_FMOV, r(10), r(1), kNone, false, false}, reads({kIfwd, 10})},
         0, "reads kind 5 register 10 never written"},
        {"a member whose combo ends hands on nothing through SFWD",
         {{EU_FMOV, r(10), r(1), kNone, false, true}, reads({SCM_KIND_SFWD, 10})},
         0, "reads kind 18 register 10 never written"},
        {"a condition code loaded for the load's partner is read by a later member of its group",
         {{EU_CLD, {SCM_KIND_BYPASS, 10}, {SCM_KIND_IMMEDIATE, 0}, kNone, true, true},
          {EU_FMOV, r(12), r(3), kNone, false, true}, reads({SCM_KIND_BYPASS, 10})},
         kThreeAndAHalf},
        {"but not after the group ends",
         {{EU_CLD, {SCM_KIND_BYPASS, 10}, {SCM_KIND_IMMEDIATE, 0}, kNone, true, true},
          {EU_FMOV, r(12), r(3), kNone, false, false}, reads({SCM_KIND_BYPASS, 10})},
         0, "reads the condition code that no load bound to it filled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MirInterpreter run;
        const ::testing::AssertionResult ran = runMembers(row.members, &run);
        if (row.sum == 0) {
            ASSERT_FALSE(ran);
            EXPECT_NE(std::string(ran.message()).find(row.failure), std::string::npos) << ran.message();
            continue;
        }
        ASSERT_TRUE(ran) << ran.message();
        EXPECT_EQ(run.get(SCM_KIND_GENERAL, 20), row.sum);
    }
}

}  // namespace
}  // namespace group_hand_over_test
