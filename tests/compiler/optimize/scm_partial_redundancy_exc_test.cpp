// Expression identity, channel neighbours, copies and the expression tables that
// partial-redundancy elimination, hoisting, local CSE and copy propagation share.
#include "compiler/optimize/scm_partial_redundancy_exc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

// A destination register number outside the common registers; the tests pair it with kOutput + 4
// when they need two special results that differ.
constexpr uint32_t kOutput = 0xC7000;

// Builds the operand by hand from its kind and number, for the cases where a constant takes part
// in a special result.
MirOperand constantRegister(uint32_t reg) { return {SCM_KIND_CONSTANT, reg}; }

// The expression table as a walk over every entry builds it, over the instructions the
// built table holds, in program order: each joins the first entry (in table order) whose
// first occurrence computes the same, or opens an entry, which, when single-channel, links
// the first entry with a free link that does its operation a channel away.
struct ReferenceEntry {
    // Occurrences in program order. An entry is opened with one instruction, so items[0] exists,
    // and it stands for the whole entry in each comparison.
    std::vector<const MIR_INST_EXC*> items;
    // Both links are indices into the reference table, SCM_NONE while free. They can be compared
    // directly with the built links because both tables must have the same order.
    uint32_t nextChannel = SCM_NONE;
    uint32_t prevChannel = SCM_NONE;
};

// Needs a table already built. Which instructions belong in it is taken from that table, so a
// wrongly admitted or omitted instruction goes unnoticed here; what gets checked is the grouping,
// the order and the channel links.
std::vector<ReferenceEntry> referenceTable(SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    std::set<const MIR_INST_EXC*> held;
    for (uint32_t e = 0; e < pProgram->aebCount; ++e) {
        const AEB_EXC& entry = pProgram->aebEntries[e];
        // Occurrences form a list threaded through the items array by index, so the walk follows
        // next until SCM_NONE instead of counting up.
        for (uint32_t i = entry.first; i != SCM_NONE; i = entry.items[i].next) {
            held.insert(entry.items[i].inst);
        }
    }
    std::vector<ReferenceEntry> table;
    // Walks routine 0 from its first instruction. This gives the reference program order whatever
    // order the set holds its pointers in.
    for (MIR_INST_EXC* p = scmRoutineAt(pInfo, 0)->firstMir; p != nullptr; p = p->nextInst) {
        if (held.count(p) == 0) {
            continue;
        }
        // A plain linear search, so the earliest matching entry wins. The cast is needed because
        // the reference keeps const pointers while scmCompareExpression is called with mutable
        // ones.
        const auto same = std::find_if(table.begin(), table.end(), [&](const ReferenceEntry& entry) {
            return scmCompareExpression(const_cast<MIR_INST_EXC*>(entry.items[0]), p) != 0;
        });
        if (same != table.end()) {
            same->items.push_back(p);
            continue;
        }
        // Opens an entry with p as its first occurrence and both links free.
        table.push_back({{p}});
        // The index is taken after the push, and so are the references into the table below; a
        // reference held across push_back could dangle when the vector grows.
        const uint32_t added = static_cast<uint32_t>(table.size() - 1);
        // The bound leaves out the new entry itself. The repeatNo test stops a multi-channel
        // instruction from searching at all, so it gets its entry but no neighbour.
        for (uint32_t e = 0; e < added && p->repeatNo == 0; ++e) {
            ReferenceEntry& other = table[e];
            int direction = 0;
            // An entry with both links taken is passed over before any comparison, which lets the
            // search go on to a later candidate.
            if ((other.nextChannel != SCM_NONE && other.prevChannel != SCM_NONE) ||
                !scmCompareAdjExpression(p, const_cast<MIR_INST_EXC*>(other.items[0]), direction)) {
                continue;
            }
            // Direction 1 means p reads one channel above the candidate. With r4.x * r8.x as entry
            // 0 and r4.y * r8.y added as entry 1, entry 0 gets nextChannel 1 and entry 1 gets
            // prevChannel 0.
            if (direction == 1 && other.nextChannel == SCM_NONE) {
                other.nextChannel = added;
                table[added].prevChannel = e;
            } else if (other.prevChannel == SCM_NONE) {
                other.prevChannel = added;
                table[added].nextChannel = e;
            }
            // The search ends at the first adjacent candidate that was not passed over, so adding
            // an entry makes one pair of links at most. A link still free can be filled when a
            // later entry is added.
            break;
        }
    }
    return table;
}

// The built table holds the reference's entries, occurrences and channel links, in order.
void expectReferenceTable(SCM_SHADER_INFO_EXC* pInfo, const std::string& what) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const std::vector<ReferenceEntry> reference = referenceTable(pInfo);
    // The counts must agree before the loop indexes the reference by e. The assertion leaves just
    // this helper, so the calling test still runs on after a mismatch.
    ASSERT_EQ(pProgram->aebCount, reference.size()) << what;
    // Goes through the array by index and not along the live chain, so it expects a freshly built
    // table whose entries lie in the order they were opened.
    for (uint32_t e = 0; e < pProgram->aebCount; ++e) {
        const AEB_EXC& entry = pProgram->aebEntries[e];
        std::vector<const MIR_INST_EXC*> items;
        for (uint32_t i = entry.first; i != SCM_NONE; i = entry.items[i].next) {
            items.push_back(entry.items[i].inst);
        }
        // Compares instruction pointers, so an equal expression from another place in the program
        // does not pass for the expected occurrence.
        EXPECT_EQ(items, reference[e].items) << what << ", entry " << e;
        EXPECT_EQ(entry.nextChannel, reference[e].nextChannel) << what << ", entry " << e;
        EXPECT_EQ(entry.prevChannel, reference[e].prevChannel) << what << ", entry " << e;
    }
}

// Fixture for tests that build expression tables in the program record. It releases them at the
// end and offers lookups that follow the chain of live entries.
class ExpressionTest : public kqgtest::DataflowTablesTest {
protected:
    // Frees what a table build left in the program record.
    void freeTables() {
        SCM_PROGRAM_INFO_EXC* p = program();
        // The items arrays go first because they are reached through the entry array. The null
        // check skips the loop when there is no table, whatever the count says.
        for (uint32_t e = 0; p->aebEntries != nullptr && e < p->aebCount; ++e) {
            scmFreeCompilerMemory_exc(&context_, p->aebEntries[e].items);
        }
        for (uint32_t e = 0; p->vebEntries != nullptr && e < p->vebCount; ++e) {
            scmFreeCompilerMemory_exc(&context_, p->vebEntries[e].items);
        }
        scmFreeCompilerMemory_exc(&context_, p->aebEntries);
        scmFreeCompilerMemory_exc(&context_, p->vebEntries);
        // Clearing the pointers makes a second call harmless to the entries: the
        // allocation-failure test frees after each build, and TearDown then frees once more.
        p->aebEntries = nullptr;
        p->vebEntries = nullptr;
    }
    void TearDown() override {
        // Runs before the base class tears down, since freeing needs both the context and the
        // program record.
        freeTables();
        DataflowTablesTest::TearDown();
    }
    // The live AEB entries' first occurrences, in order.
    std::vector<const MIR_INST_EXC*> aebFirsts() {
        std::vector<const MIR_INST_EXC*> firsts;
        // Follows aebFirst and next, so the result shows chain order and holds entries still
        // linked in, whatever their array positions.
        for (uint32_t e = program()->aebFirst; e != SCM_NONE; e = program()->aebEntries[e].next) {
            const AEB_EXC& entry = program()->aebEntries[e];
            firsts.push_back(entry.items[entry.first].inst);
        }
        return firsts;
    }
    // Matches on the first occurrence alone. Asking for a later one, such as the second of two
    // equal instructions, finds no entry and fails the test.
    const AEB_EXC& entryOf(const MIR_INST_EXC* pInst) {
        for (uint32_t e = program()->aebFirst; e != SCM_NONE; e = program()->aebEntries[e].next) {
            const AEB_EXC& entry = program()->aebEntries[e];
            if (entry.items[entry.first].inst == pInst) {
                return entry;
            }
        }
        ADD_FAILURE() << "no entry";
        // ADD_FAILURE records the failure without leaving the function, and a reference must still
        // be returned. Entry 0 fills that role, so a table must have been built.
        return program()->aebEntries[0];
    }
};

TEST_F(ExpressionTest, ChannelRangeMasksWrapInsideTheRegister) {
    // Indexed by start * 4 + count, where count is the number of channels beyond the first. Start
    // 2 with count 2 covers channels 2, 3 and 0, which is 0x4 | 0x8 | 0x1 = 0xD, the value at
    // index 10.
    const uint32_t expected[16] = {0x1, 0x3, 0x7, 0xF, 0x2, 0x6, 0xE, 0xF, 0x4, 0xC, 0xD, 0xF, 0x8, 0x9, 0xB, 0xF};
    for (uint32_t start = 0; start < 4; ++start) {
        for (uint32_t count = 0; count < 4; ++count) {
            uint32_t mask = 0;
            for (uint32_t c = 0; c <= count; ++c) {
                // The & 3 brings a range that runs past w back to x of the same register. With
                // count 3 the mask is 0xF for each start.
                mask |= 1u << ((start + c) & 3);
            }
            EXPECT_EQ(reg_usage_mask[start * 4 + count], mask);
            // The literal list is a second check, independent of the wrapping formula in the loop
            // above.
            EXPECT_EQ(reg_usage_mask[start * 4 + count], expected[start * 4 + count]);
        }
    }
}

// Two FADDs of the same operands: into common registers the same expression; into special
// registers only with an immediate or constant among the operands; and the rules of the
// operation's shape.
TEST_F(ExpressionTest, SameExpressionByItsRules) {
    IrProgram ir(info(), 1);
    const auto fadd = [&](uint32_t dst, MirOperand a, MirOperand b) { return emit(ir, EU_FADD, gpr(dst), {a, b}); };
    struct Case {
        const char* what;
        MIR_INST_EXC* a;
        MIR_INST_EXC* b;
        int same;
    };
    // The baseline for most cases. The variants below keep its operands r1 and r2 and change one
    // property each, so a wrong answer points at a single rule.
    MIR_INST_EXC* pCommon = fadd(kqgtest::regs::r0, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    MIR_INST_EXC* pAgain = fadd(kqgtest::regs::r4, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    MIR_INST_EXC* pPredicated = fadd(kqgtest::regs::r3, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    predicate(pPredicated, kqgtest::regs::p0);
    MIR_INST_EXC* pShifted = fadd(kqgtest::regs::r3, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    pShifted->dst.shift = 1;
    MIR_INST_EXC* pSaturated = fadd(kqgtest::regs::r3, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    pSaturated->dst.modifier = 1;
    MIR_INST_EXC* pPartial = fadd(kqgtest::regs::r3, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    // The same field as saturation with another value: 1 makes the expressions differ, while 2
    // leaves them equal.
    pPartial->dst.modifier = 2;
    MIR_INST_EXC* pNegated = fadd(kqgtest::regs::r3, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    pNegated->src[1].modifier = 1;
    MIR_INST_EXC* pRepeated = emit(ir, EU_FADD, gpr(kqgtest::regs::r3), {gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2)}, 1);
    MIR_INST_EXC* pUnpredicated = fadd(kqgtest::regs::r3, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    scmSetMirFlag(pUnpredicated, SCM_MIRF_NO_BLOCK_PRED, true);
    // The special results also differ in register number, kOutput against kOutput + 4, so the
    // cases that expect equality show that the destination number does not count there.
    MIR_INST_EXC* pSpecialA = fadd(kOutput, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    MIR_INST_EXC* pSpecialB = fadd(kOutput + 4, gpr(kqgtest::regs::r1), gpr(kqgtest::regs::r2));
    MIR_INST_EXC* pSpecialImmA = fadd(kOutput, gpr(kqgtest::regs::r1), imm(0x3F800000));
    MIR_INST_EXC* pSpecialImmB = fadd(kOutput + 4, gpr(kqgtest::regs::r1), imm(0x3F800000));
    MIR_INST_EXC* pSpecialConstA = fadd(kOutput, gpr(kqgtest::regs::r1), constantRegister(8));
    MIR_INST_EXC* pSpecialConstB = fadd(kOutput + 4, gpr(kqgtest::regs::r1), constantRegister(8));
    // Both compares share destination and operands and differ in condCode alone, so that field
    // must take part in the comparison.
    MIR_INST_EXC* pLessA = emit(ir, EU_FCMP, kqgtest::pred(kqgtest::regs::p0), {gpr(kqgtest::regs::r1), imm(0)});
    pLessA->condCode = kqgtest::compares::kLess;
    MIR_INST_EXC* pEqualB = emit(ir, EU_FCMP, kqgtest::pred(kqgtest::regs::p0), {gpr(kqgtest::regs::r1), imm(0)});
    pEqualB->condCode = kqgtest::compares::kEqual;
    const Case cases[] = {
        {"the same FADD into another register", pCommon, pAgain, 1},
        {"predicated against plain: predication is no part", pCommon, pPredicated, 1},
        {"a result shift", pCommon, pShifted, 0},
        {"saturation", pCommon, pSaturated, 0},
        {"partial precision only", pCommon, pPartial, 1},
        {"a negated source", pCommon, pNegated, 0},
        {"another replication count", pCommon, pRepeated, 0},
        {"the unpredicated flag", pCommon, pUnpredicated, 0},
        {"special results of registers", pSpecialA, pSpecialB, 0},
        {"special results with an immediate", pSpecialImmA, pSpecialImmB, 1},
        {"special results with a constant", pSpecialConstA, pSpecialConstB, 1},
        {"a special and a common result of registers", pSpecialA, pCommon, 0},
        {"compares of other kinds", pLessA, pEqualB, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmCompareExpression(c.a, c.b), c.same) << c.what;
        // Sameness must not depend on argument order, because a table build may meet the two
        // instructions either way round.
        EXPECT_EQ(scmCompareExpression(c.b, c.a), c.same) << c.what << " (swapped)";
    }
}

// Single-channel operations one channel apart: all shifted sources one way, at least one.
TEST_F(ExpressionTest, ChannelNeighboursShiftEverySourceTheSameWay) {
    IrProgram ir(info(), 1);
    // Channels are consecutive register numbers, so r4 + 1 is the y channel of register 4 and r4 +
    // 3 its w channel.
    const uint32_t r4 = scmRegNo(4, 0), r8 = scmRegNo(8, 0), r12 = scmRegNo(12, 0);
    // All the products write r12, which leaves the sources and the repeat count as the only
    // differences between them.
    const auto fmul = [&](uint32_t a, uint32_t b, uint32_t repeat = 0) {
        return emit(ir, EU_FMUL, gpr(r12), {gpr(a), gpr(b)}, repeat);
    };
    struct Case {
        const char* what;
        MIR_INST_EXC* a;
        MIR_INST_EXC* b;
        int adjacent;
        int direction;
    };
    // Direction is seen from a: 1 when a is one channel above b, 0 when it is one below. For the
    // wrap, b reads w and a reads x, and (3 + 1) & 3 = 0, so a counts as one higher.
    const Case cases[] = {
        {"both sources one higher", fmul(r4 + 1, r8 + 1), fmul(r4, r8), 1, 1},
        {"one source higher, one unchanged", fmul(r4 + 1, r8), fmul(r4, r8), 1, 1},
        {"both sources one lower", fmul(r4, r8), fmul(r4 + 1, r8 + 1), 1, 0},
        {"w to x wraps: one higher", fmul(r4, r8), fmul(r4 + 3, r8 + 3), 1, 1},
        {"mixed directions", fmul(r4 + 1, r8), fmul(r4, r8 + 1), 0, 0},
        {"nothing shifted", fmul(r4, r8), fmul(r4, r8), 0, 0},
        {"two channels apart", fmul(r4 + 2, r8), fmul(r4, r8), 0, 0},
        {"a repeated instruction", fmul(r4 + 1, r8 + 1, 1), fmul(r4, r8, 1), 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1, which is neither direction, so an adjacent pair whose direction was left
        // unset fails.
        int direction = -1;
        EXPECT_EQ(scmCompareAdjExpression(c.a, c.b, direction), c.adjacent) << c.what;
        // For pairs that are not adjacent the direction in the case table is a filler and is not
        // checked.
        if (c.adjacent) {
            EXPECT_EQ(direction, c.direction) << c.what;
        }
    }
}

// The AEB of lazy code motion: equal expressions share an entry, single-channel ones link
// their neighbours, multi-channel ones never; predicated code, copies and stores stay out.
TEST_F(ExpressionTest, AvailableExpressionTableGathersWhatLazyCodeMotionMayMove) {
    IrProgram ir(info(), 1);
    const uint32_t r4 = scmRegNo(4, 0), r8 = scmRegNo(8, 0), r12 = scmRegNo(12, 0), r16 = scmRegNo(16, 0);
    MIR_INST_EXC* pX = emit(ir, EU_FMUL, gpr(r12), {gpr(r4), gpr(r8)});
    MIR_INST_EXC* pY = emit(ir, EU_FMUL, gpr(r12 + 1), {gpr(r4 + 1), gpr(r8 + 1)});
    MIR_INST_EXC* pXAgain = emit(ir, EU_FMUL, gpr(r16), {gpr(r4), gpr(r8)});
    MIR_INST_EXC* pVector = emit(ir, EU_FADD, gpr(r16), {gpr(r4), gpr(r8)}, 1);
    // Its sources are each one channel above those of pVector, so the repeat count is what keeps
    // the two from being linked.
    MIR_INST_EXC* pVectorUp = emit(ir, EU_FADD, gpr(r16 + 1), {gpr(r4 + 1), gpr(r8 + 1)}, 1);
    // Its operands match no other instruction here. Were it admitted, it would show up as a fifth
    // entry.
    MIR_INST_EXC* pPredicated = emit(ir, EU_FADD, gpr(r12 + 2), {gpr(r4 + 2), gpr(r8)});
    predicate(pPredicated, kqgtest::regs::p0);
    emit(ir, EU_FMOV, gpr(r12 + 3), {gpr(r4)});
    emit(ir, EU_STR_IND, {SCM_KIND_NULL, 0}, {imm(0), gpr(r4)});
    ir.finish();
    ASSERT_EQ(scmBuildAEBTable(info()), SCM_STATUS_SUCCESS);
    // Entries appear in the order of their first occurrences. pXAgain is missing from the list
    // because it joins the entry of pX.
    EXPECT_EQ(aebFirsts(), (std::vector<const MIR_INST_EXC*>{pX, pY, pVector, pVectorUp}));
    const AEB_EXC& x = entryOf(pX);
    // Asserted, because the next line follows the link from the first occurrence to the second and
    // needs it to exist.
    ASSERT_EQ(x.itemCount, 2u);
    EXPECT_EQ(x.items[x.items[x.first].next].inst, pXAgain);
    EXPECT_EQ(x.nextChannel, 1u) << "the y entry";
    EXPECT_EQ(entryOf(pY).prevChannel, 0u);
    EXPECT_EQ(entryOf(pVector).nextChannel, SCM_NONE);
    EXPECT_EQ(entryOf(pVectorUp).prevChannel, SCM_NONE);
    EXPECT_EQ(entryOf(pVector).tempReg, SCM_NONE);
    // The representatives: none in a table of occurrences.
    EXPECT_EQ(scmFindDstRegNoInAEB(info(), r12), 0);
}

// Many expressions of one operation: equal ones by their source-0 register or not,
// channel neighbours in both directions whose source 0 differs, a neighbour whose first
// candidate has both links taken, multi-channel ones. The table is the reference walk's.
TEST_F(ExpressionTest, TheTableIsTheOneAWalkOverEveryEntryBuilds) {
    IrProgram ir(info(), 1);
    const uint32_t r4 = scmRegNo(4, 0), r8 = scmRegNo(8, 0), r12 = scmRegNo(12, 0), r20 = scmRegNo(20, 0);
    const auto fmul = [&](uint32_t dst, uint32_t a, uint32_t b, uint32_t repeat = 0) {
        emit(ir, EU_FMUL, gpr(dst), {gpr(a), gpr(b)}, repeat);
    };
    // The second round emits the same expressions again, so they must join entries from the first
    // round, including those opened long before.
    for (uint32_t round = 0; round < 2; ++round) {
        // Channel y comes before x and z, so later expressions meet candidates both one above and
        // one below them. The final 1 repeats y within the round.
        for (uint32_t c : {1u, 0u, 2u, 3u, 1u}) {
            fmul(r12 + c, r4 + c, r8 + c);
            // The same registers with the sources exchanged, which gives source 0 another register
            // while the channels stay alike.
            fmul(r20 + c, r8 + c, r4 + c);
            fmul(r12 + c, r4 + c, r8);
            // Shifts source 1 alone, so neighbours here share their source 0. With c = 0, this
            // call and the one before it repeat the operands of the first call, r4 and r8.
            fmul(r12 + c, r4, r8 + c);
        }
        // Reads the same first channels as the single-channel product of r4 and r8 but has a
        // repeat count of 1, so it needs an entry of its own.
        fmul(r12, r4, r8, 1);
        fmul(r12 + 1, r4 + 1, r8 + 1, 1);
        emit(ir, EU_FADD, gpr(r12), {gpr(r4), gpr(r8)});
        emit(ir, EU_FADD, gpr(r12 + 1), {gpr(r4 + 1), gpr(r8 + 1)});
    }
    ir.finish();
    ASSERT_EQ(scmBuildAEBTable(info()), SCM_STATUS_SUCCESS);
    expectReferenceTable(info(), "the fixture");
}

// The VEB gathers the input loads alone; equal loads share an entry.
TEST_F(ExpressionTest, VeryBusyExpressionTableGathersInputLoads) {
    IrProgram ir(info(), 1);
    // The first two loads read (0, 4) and the third (0, 8): three loads, two entries. The FADD
    // that follows must add none.
    MIR_INST_EXC* pLoad = emit(ir, EU_ILD, gpr(kqgtest::regs::r0), {imm(0), imm(4)});
    MIR_INST_EXC* pAgain = emit(ir, EU_ILD, gpr(kqgtest::regs::r1), {imm(0), imm(4)});
    MIR_INST_EXC* pOther = emit(ir, EU_ILD, gpr(kqgtest::regs::r2), {imm(0), imm(8)});
    emit(ir, EU_FADD, gpr(kqgtest::regs::r3), {gpr(kqgtest::regs::r0), gpr(kqgtest::regs::r1)});
    ir.finish();
    ASSERT_EQ(scmBuildVEBTable_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(program()->vebCount, 2u);
    const VEB_EXC& first = program()->vebEntries[program()->vebFirst];
    EXPECT_EQ(first.items[first.first].inst, pLoad);
    // With two occurrences, last is the second load, which shows that the list was extended in
    // program order.
    EXPECT_EQ(first.items[first.last].inst, pAgain);
    EXPECT_EQ(first.items[first.last].hoisted, 0u);
    EXPECT_EQ(program()->vebEntries[first.next].items[0].inst, pOther);
}

// Without an input load the VEB is empty and takes no memory, even when allocations fail.
TEST_F(ExpressionTest, AProgramWithoutInputLoadsHasAnEmptyVeryBusyTable) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FADD, gpr(kqgtest::regs::r3), {gpr(kqgtest::regs::r0), gpr(kqgtest::regs::r1)});
    ir.finish();
    // Arms the very first allocation to fail, so success proves that the build asked for no
    // memory. failAt(0) disarms it again afterwards.
    allocator_.failAt(1);
    EXPECT_EQ(scmBuildVEBTable_exc(info()), SCM_STATUS_SUCCESS);
    allocator_.failAt(0);
    EXPECT_EQ(program()->vebCount, 0u);
    EXPECT_EQ(program()->vebFirst, SCM_NONE);
    EXPECT_EQ(program()->vebLast, SCM_NONE);
}

// Representatives (local CSE's form of the table) cover their destination's channels.
TEST_F(ExpressionTest, RepresentativesNameTheRegistersTheyWrite) {
    IrProgram ir(info(), 1);
    // Starts at w of register 5 and repeats once, so it writes w and then x. The lookups below
    // must find these two channels and not y.
    MIR_INST_EXC* pVector = emit(ir, EU_FADD, gpr(scmRegNo(5, 3)), {gpr(kqgtest::regs::r1), imm(1)}, 1);
    MIR_INST_EXC* pOutput = emit(ir, EU_FADD, gpr(kOutput), {gpr(kqgtest::regs::r1), imm(1)});
    pOutput->dst.regKind = SCM_KIND_PREDICATE;
    ir.finish();
    // Entries are inserted by hand here, so the set has to be initialised first; scmBuildAEBTable
    // is not called.
    ASSERT_EQ(scmInitAEBSet(info()), SCM_STATUS_SUCCESS);
    // The last argument 1 asks for a representative. Such an entry keeps no occurrence list, which
    // is why items is null below.
    ASSERT_EQ(scmInsertAEB(info(), pVector, 1), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInsertAEB(info(), pOutput, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->aebEntries[0].items, nullptr);
    EXPECT_EQ(scmFindDstRegNoInAEB(info(), scmRegNo(5, 3)), 1);
    EXPECT_EQ(scmFindDstRegNoInAEB(info(), scmRegNo(5, 0)), 1) << "the second repetition wraps to x";
    EXPECT_EQ(scmFindDstRegNoInAEB(info(), scmRegNo(5, 1)), 0);
    EXPECT_EQ(scmFindDstRegNoInAEB(info(), kOutput), 0) << "not a common register";
    EXPECT_EQ(scmIsExpressionExist_exc(info(), &program()->routines[0].blocks[SCM_BLOCK_FIRST_REAL], pVector), 1);
}

// Only values are expressions: what writes memory, reads memory a store may change, or
// sets condition flags is never reused; ITML and the invariant shared-memory read are.
TEST_F(ExpressionTest, OnlyValuesAreExpressions) {
    IrProgram ir(info(), 1);
    const MirOperand r0 = gpr(kqgtest::regs::r0), r1 = gpr(kqgtest::regs::r1), r2 = gpr(kqgtest::regs::r2);
    const MirOperand none{SCM_KIND_NULL, 0};
    struct Case {
        const char* what;
        MIR_INST_EXC* inst;
        int value;
    };
    MIR_INST_EXC* pCarry = emit(ir, EU_IADD, r0, {r1, r2});
    scmSetMirFlag(pCarry, SCM_MIRF_SETS_CC, true);
    MIR_INST_EXC* pInvariant = emit(ir, EU_SM_RD_IND, r0, {r1});
    scmSetMirFlag(pInvariant, SCM_MIRF_INVARIANT_READ, true);
    // The invariant flag excuses a read and nothing else; a write that carries it must still be
    // refused.
    MIR_INST_EXC* pInvariantWrite = emit(ir, EU_SM_WR_IND, none, {r1, r2});
    scmSetMirFlag(pInvariantWrite, SCM_MIRF_INVARIANT_READ, true);
    // Elements of a braced list are evaluated left to right, so the emit calls inside it add
    // instructions in table order, after the three built above.
    const Case cases[] = {
        {"FADD", emit(ir, EU_FADD, r0, {r1, r2}), 1},
        {"IADD", emit(ir, EU_IADD, r0, {r1, r2}), 1},
        {"a carry-setting IADD", pCarry, 0},
        {"ITML", emit(ir, EU_ITML, r0, {imm(0), imm(4)}), 1},
        {"ITMS", emit(ir, EU_ITMS, r0, {imm(0), imm(4)}), 0},
        {"LD", emit(ir, EU_LD, r0, {r1, imm(0)}), 0},
        {"ST", emit(ir, EU_ST, r0, {r1, imm(0)}), 0},
        {"SM_RD_IND", emit(ir, EU_SM_RD_IND, r0, {r1}), 0},
        {"SM_RD_IND of an invariant value", pInvariant, 1},
        {"SM_WR_IND marked invariant", pInvariantWrite, 0},
        {"SM_REDUI_IND", emit(ir, EU_SM_REDUI_IND, r0, {r1, r2}), 0},
        {"SM_EX", emit(ir, EU_SM_EX, none, {}), 0},
        {"LDR_IND", emit(ir, EU_LDR_IND, r0, {r1}), 0},
        {"LDT", emit(ir, EU_LDT, r0, {r1}), 0},
        {"STR_IND", emit(ir, EU_STR_IND, none, {r1, r2}), 0},
        {"GM_REDUI", emit(ir, EU_GM_REDUI, r0, {r1, r2}), 0},
        {"GM_SYNC", emit(ir, EU_GM_SYNC, none, {}), 0},
        {"GM_EX", emit(ir, EU_GM_EX, none, {}), 0},
        {"SYNC", emit(ir, EU_SYNC, none, {}), 0},
        {"NOP", emit(ir, EU_NOP, none, {}), 0},
        {"SAMP", emit(ir, EU_SAMP, r0, {r1}), 1},
    };
    // A second of each: equal loads, atomics and shared-memory writes, and an equal ITML.
    for (const Case& c : cases) {
        // The copy is assembled field by field from the first instruction. The flags must come
        // along, or the second carry-setting IADD and the second invariant read would no longer
        // equal their originals.
        MIR_INST_EXC* pAgain = ir.mir(c.inst->opcodeWord, 0);
        pAgain->dst = c.inst->dst;
        std::copy(std::begin(c.inst->src), std::end(c.inst->src), std::begin(pAgain->src));
        std::copy(std::begin(c.inst->flags), std::end(c.inst->flags), std::begin(pAgain->flags));
        pAgain->condCode = c.inst->condCode;
    }
    ir.finish();
    for (const Case& c : cases) {
        EXPECT_EQ(scmIsValueExpression_exc(c.inst), c.value) << c.what;
    }
    // The table of lazy code motion takes the values alone, each with its two occurrences.
    ASSERT_EQ(scmBuildAEBTable(info()), SCM_STATUS_SUCCESS);
    uint32_t entries = 0;
    for (uint32_t e = program()->aebFirst; e != SCM_NONE; e = program()->aebEntries[e].next) {
        const AEB_EXC& entry = program()->aebEntries[e];
        const MIR_INST_EXC* pFirst = entry.items[entry.first].inst;
        EXPECT_EQ(scmIsValueExpression_exc(pFirst), 1) << std::hex << pFirst->opcodeWord;
        // Two is the original plus its copy. A merge of different operations, such as FADD with
        // IADD on the same operands, would give a larger count.
        EXPECT_EQ(entry.itemCount, 2u) << std::hex << pFirst->opcodeWord;
        ++entries;
    }
    EXPECT_EQ(entries, 5u) << "FADD, IADD, ITML, the invariant read and SAMP";
}

// In these cases each recordable copy is also plain. A predicate on the move, a special
// destination or an x# source leaves a copy plain but bars it from being recorded.
TEST_F(ExpressionTest, PlainAndRecordableCopies) {
    IrProgram ir(info(), 1);
    struct Case {
        const char* what;
        MIR_INST_EXC* inst;
        int plain;
        int recordable;
    };
    MIR_INST_EXC* pFmov = emit(ir, EU_FMOV, gpr(kqgtest::regs::r0), {gpr(kqgtest::regs::r1)});
    MIR_INST_EXC* pNegated = emit(ir, EU_FMOV, gpr(kqgtest::regs::r0), {gpr(kqgtest::regs::r1)});
    pNegated->src[0].modifier = 1;
    MIR_INST_EXC* pShifted = emit(ir, EU_FMOV, gpr(kqgtest::regs::r0), {gpr(kqgtest::regs::r1)});
    pShifted->dst.shift = 1;
    MIR_INST_EXC* pPredicateMove = emit(ir, EU_MOV, kqgtest::pred(kqgtest::regs::p0), {gpr(kqgtest::regs::r1)});
    // Source and destination are both predicates, so the move stays within one kind and passes
    // both tests, unlike the move from r1 above.
    MIR_INST_EXC* pPredicateCopy = emit(ir, EU_MOV, kqgtest::pred(kqgtest::regs::p0), {kqgtest::pred(kqgtest::regs::p0 + 1)});
    MIR_INST_EXC* pLink = emit(ir, EU_MOV, gpr(kqgtest::regs::r0), {{SCM_KIND_LINK, 0}});
    MIR_INST_EXC* pPredicated = emit(ir, EU_FMOV, gpr(kqgtest::regs::r0), {gpr(kqgtest::regs::r1)});
    predicate(pPredicated, kqgtest::regs::p0);
    MIR_INST_EXC* pToOutput = emit(ir, EU_FMOV, gpr(kOutput), {gpr(kqgtest::regs::r1)});
    MIR_INST_EXC* pIndexed = emit(ir, EU_FMOV, gpr(kqgtest::regs::r0), {{SCM_KIND_XSHARP_INDEXED, kqgtest::regs::r1}});
    const Case cases[] = {
        {"FMOV", pFmov, 1, 1},
        {"negated FMOV", pNegated, 0, 0},
        {"shifted FMOV", pShifted, 0, 0},
        {"MOV of a register into a predicate", pPredicateMove, 0, 0},
        {"MOV of a predicate", pPredicateCopy, 1, 1},
        {"MOV of the link register", pLink, 0, 0},
        {"predicated FMOV", pPredicated, 1, 0},
        {"FMOV into an output", pToOutput, 1, 0},
        {"FMOV of an x# element", pIndexed, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmIsPlainCopy_exc(c.inst), c.plain) << c.what;
        EXPECT_EQ(scmIsRecordableCopy_exc(c.inst), c.recordable) << c.what;
    }
}

// Every allocation of a table build fails in turn: 0x80000002 at once.
TEST_F(ExpressionTest, AllocationFailuresOfTheTablesGiveOutOfMemory) {
    IrProgram ir(info(), 1);
    // Each FADD has its own source register and immediate, so none are equal. Seventy of them make
    // the table grow, as the capacity check below shows.
    for (uint32_t i = 0; i < 70; ++i) {
        emit(ir, EU_FADD, gpr(scmRegNo(20 + i, 0)), {gpr(scmRegNo(200 + i, 0)), imm(i)});
    }
    // Repeats the operands of i = 0 with another destination. It joins that entry, so the count
    // stays at 70.
    emit(ir, EU_FADD, gpr(scmRegNo(19, 0)), {gpr(scmRegNo(200, 0)), imm(0)});
    ir.finish();
    bool built = false;
    // Each pass lets one more allocation succeed than the pass before, and the loop ends with the
    // first build that gets through without a failure.
    for (uint32_t n = 1; !built; ++n) {
        allocator_.failAt(n);
        const int status = scmBuildAEBTable(info());
        // Fewer than n calls means that the allocation set to fail was never reached, so this
        // build must have succeeded.
        built = allocator_.calls() < n;
        allocator_.failAt(0);
        EXPECT_EQ(status, built ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
        if (built) {
            EXPECT_EQ(program()->aebCount, 70u);
            EXPECT_GE(program()->aebCapacity, 128u);
        }
        // A failed build can leave part of its tables in the program record; they are released
        // before the next pass builds again.
        freeTables();
        // Bounds the loop in case the build never completes.
        ASSERT_LT(n, 200u);
    }
}

// Random structured programs with the random filler (not run): the table is the reference
// walk's.
class ExpressionTableRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(ExpressionTableRandomTest, TheTableIsTheOneAWalkOverEveryEntryBuilds) {
    uint32_t entries = 0;
    // Ends early if a program cannot be built; the check after the loop catches the case where
    // that leaves nothing tested.
    for (uint32_t seed = 1; seed <= kRandomPrograms && buildRandomProgram(seed); ++seed) {
        ASSERT_EQ(scmBuildAEBTable(info()), SCM_STATUS_SUCCESS) << "seed " << seed;
        expectReferenceTable(info(), "seed " + std::to_string(seed));
        entries += program()->aebCount;
        // This fixture does not share the cleanup of ExpressionTest, so each table is released
        // here before the next program is built.
        scmFreeAEBSet(info());
    }
    // Without this the test would also pass if no program was built or each table came out empty.
    EXPECT_GT(entries, 0u);
}

}  // namespace
