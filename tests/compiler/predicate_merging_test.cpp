#include "compiler/ir/predicate_merging.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/mir_interpreter.h"

namespace {

using kqgtest::CompilerTest;
using kqgtest::IrProgram;
using kqgtest::MirInterpreter;

constexpr uint32_t P1 = 8200;
constexpr uint32_t P2 = 8201;
constexpr uint32_t P3 = 8202;

struct Slot {
    uint32_t slot;
    uint32_t reg;
    bool negate;
};

class PredicateMergingTest : public CompilerTest {
protected:
    void SetUp() override { start(); }

    // A program whose combined predicates count from the first, as the compile's set-up has it.
    void start() {
        restartProgram(8, 64);
        program()->combinedPredCounter = SCM_PRED_COMBINED_LAST;
    }

    // An FMOV of the immediate 1 into general register `dst` under the slots.
    MIR_INST_EXC* guarded(IrProgram& ir, uint32_t dst, std::initializer_list<Slot> slots) {
        MIR_INST_EXC* pInst = ir.mir(EU_FMOV);
        pInst->dst.regKind = SCM_KIND_GENERAL;
        pInst->dst.regNo = dst;
        pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
        pInst->src[0].regNo = 1;
        for (const Slot& slot : slots) {
            pInst->pred[slot.slot] = {slot.reg, 1, slot.negate ? 1u : 0u};
        }
        return pInst;
    }

    // A predicate definition: the predicate becomes the immediate's truth.
    MIR_INST_EXC* definePredicate(IrProgram& ir, uint32_t reg) {
        MIR_INST_EXC* pInst = ir.mir(EU_MOV);
        pInst->dst.regKind = SCM_KIND_PREDICATE;
        pInst->dst.regNo = reg;
        pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
        pInst->src[0].regNo = 1;
        return pInst;
    }

    // The instructions merging put before pInst, from the previous one of the list.
    static std::vector<MIR_INST_EXC*> insertedBefore(MIR_INST_EXC* pInst, const MIR_INST_EXC* pPrevious) {
        std::vector<MIR_INST_EXC*> out;
        for (MIR_INST_EXC* p = pInst->prevInst; p != nullptr && p != pPrevious; p = p->prevInst) {
            out.insert(out.begin(), p);
        }
        return out;
    }

    static std::vector<uint32_t> opcodes(const std::vector<MIR_INST_EXC*>& insts) {
        std::vector<uint32_t> out;
        for (const MIR_INST_EXC* p : insts) {
            out.push_back(p->opcodeWord);
        }
        return out;
    }
};

// The combining instructions and the active predicate, by the slots an instruction carries.
TEST_F(PredicateMergingTest, SlotsGiveTheCombiningInstructionsAndTheActivePredicate) {
    const struct Case {
        const char* name;
        std::initializer_list<Slot> slots;
        std::vector<uint32_t> inserted;
        bool negate;
    } kCases[] = {
        {"one slot", {{1, P2, true}}, {}, true},
        {"P1 and P2", {{0, P1, false}, {1, P2, false}}, {EU_AND}, false},
        {"P1 and !P2: one negation, then AND", {{0, P1, false}, {1, P2, true}}, {EU_NOR, EU_AND}, false},
        {"both negated: OR, negated", {{0, P1, true}, {1, P2, true}}, {EU_OR}, true},
        {"slots 0 and 2", {{0, P1, false}, {2, P3, false}}, {EU_AND}, false},
        {"three slots", {{0, P1, false}, {1, P2, true}, {2, P3, false}}, {EU_NOR, EU_AND, EU_AND}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        start();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pFirst = definePredicate(ir, P1);
        MIR_INST_EXC* pInst = guarded(ir, 1, c.slots);
        ir.finish();
        ASSERT_EQ(scmMergePredicates_exc(info(), 0), SCM_STATUS_SUCCESS);
        const std::vector<MIR_INST_EXC*> inserted = insertedBefore(pInst, pFirst);
        EXPECT_EQ(opcodes(inserted), c.inserted);
        EXPECT_EQ(pInst->pred[3].present, 1u);
        EXPECT_EQ(pInst->pred[3].negate, c.negate ? 1u : 0u);
        if (!inserted.empty()) {
            EXPECT_EQ(pInst->pred[3].regNo, inserted.back()->dst.regNo);
            EXPECT_GE(pInst->pred[3].regNo, SCM_PRED_COMBINED_FIRST);
            EXPECT_EQ(ir.block(0, SCM_BLOCK_FIRST_REAL).firstMir, pFirst);
        } else {
            EXPECT_EQ(pInst->pred[3].regNo, P2);
        }
    }
}

// Consecutive instructions with one combination share its register; a redefinition of one
// of its predicates, or a new block, makes a new combination.
TEST_F(PredicateMergingTest, TheCacheIsReusedAndInvalidated) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = guarded(ir, 1, {{0, P1, false}, {1, P2, true}});
    MIR_INST_EXC* pB = guarded(ir, 2, {{0, P1, false}, {1, P2, true}});
    MIR_INST_EXC* pRedefine = definePredicate(ir, P1);
    MIR_INST_EXC* pC = guarded(ir, 3, {{0, P1, false}, {1, P2, true}});
    MIR_INST_EXC* pOther = guarded(ir, 4, {{0, P1, false}, {1, P3, true}});
    ir.newBlock();
    MIR_INST_EXC* pNextBlock = guarded(ir, 5, {{0, P1, false}, {1, P2, true}});
    ir.finish();
    ASSERT_EQ(scmMergePredicates_exc(info(), 0), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(insertedBefore(pB, pA).empty());
    EXPECT_EQ(pB->pred[3].regNo, pA->pred[3].regNo);
    EXPECT_EQ(opcodes(insertedBefore(pC, pRedefine)), (std::vector<uint32_t>{EU_NOR, EU_AND}));
    EXPECT_NE(pC->pred[3].regNo, pA->pred[3].regNo);
    EXPECT_EQ(opcodes(insertedBefore(pOther, pC)), (std::vector<uint32_t>{EU_NOR, EU_AND}));
    EXPECT_EQ(opcodes(insertedBefore(pNextBlock, pOther)), (std::vector<uint32_t>{EU_NOR, EU_AND}));
    EXPECT_EQ(ir.block(0, SCM_BLOCK_FIRST_REAL + 1).firstMir, insertedBefore(pNextBlock, pOther).front());
}

// Run under its one active predicate, every instruction writes in exactly the cases its
// slots allowed, for every value of the predicates; after the slots are cleared back the
// same holds under the slots.
TEST_F(PredicateMergingTest, MergingKeepsEveryInstructionsLanes) {
    const std::initializer_list<Slot> kCombinations[] = {
        {{0, P1, false}, {1, P2, false}}, {{0, P1, false}, {1, P2, true}},  {{0, P1, true}, {1, P2, true}},
        {{0, P1, true}, {2, P3, false}},  {{1, P2, true}, {2, P3, true}},   {{0, P1, true}, {1, P2, false}, {2, P3, true}},
        {{0, P1, false}, {1, P2, false}}, {{2, P3, true}},                  {{0, P1, false}, {1, P2, true}, {2, P3, false}},
    };
    IrProgram ir(info(), 1);
    uint32_t dst = 1;
    for (const auto& slots : kCombinations) {
        guarded(ir, dst++, slots);
    }
    ir.finish();
    std::vector<MirInterpreter> before(8);
    for (uint32_t values = 0; values < 8; ++values) {
        before[values].set(SCM_KIND_PREDICATE, P1, values & 1);
        before[values].set(SCM_KIND_PREDICATE, P2, (values >> 1) & 1);
        before[values].set(SCM_KIND_PREDICATE, P3, (values >> 2) & 1);
    }
    std::vector<MirInterpreter> merged = before;
    std::vector<MirInterpreter> cleared = before;
    for (MirInterpreter& run : before) {
        ASSERT_TRUE(run.run(ir.routine(0).firstMir));
    }
    ASSERT_EQ(scmMergePredicates_exc(info(), 0), SCM_STATUS_SUCCESS);
    for (MirInterpreter& run : merged) {
        run.gateByActivePredicate(true);
        ASSERT_TRUE(run.run(ir.routine(0).firstMir));
    }
    ir.routine(0).visitMark = 1;
    ir.block(0, SCM_BLOCK_FIRST_REAL).visited = 1;
    scmClearMIRPred_exc(info());
    EXPECT_EQ(ir.routine(0).visitMark, 0u);
    EXPECT_EQ(ir.block(0, SCM_BLOCK_FIRST_REAL).visited, 0);
    for (MirInterpreter& run : cleared) {
        ASSERT_TRUE(run.run(ir.routine(0).firstMir));
    }
    for (uint32_t values = 0; values < 8; ++values) {
        for (uint32_t reg = 1; reg < dst; ++reg) {
            SCOPED_TRACE(testing::Message() << "predicates " << values << ", instruction " << reg);
            EXPECT_EQ(merged[values].has(SCM_KIND_GENERAL, reg), before[values].has(SCM_KIND_GENERAL, reg));
            EXPECT_EQ(cleared[values].has(SCM_KIND_GENERAL, reg), before[values].has(SCM_KIND_GENERAL, reg));
        }
    }
    for (const MIR_INST_EXC* p = ir.routine(0).firstMir; p != nullptr; p = p->nextInst) {
        EXPECT_EQ(p->pred[3].present, 0u);
    }
}

// The cleared form merges again into the same lanes: the combined register stands in the
// first slot and is combined with the rest.
TEST_F(PredicateMergingTest, ClearedPredicatesTakeTheCombinedRegisterInTheirFirstSlot) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pInst = guarded(ir, 1, {{1, P1, true}, {2, P2, true}});
    ir.finish();
    ASSERT_EQ(scmMergePredicates_exc(info(), 0), SCM_STATUS_SUCCESS);
    const MIR_PREDICATE active = pInst->pred[3];
    scmClearMIRPred_exc(info());
    EXPECT_EQ(pInst->pred[1].regNo, active.regNo);
    EXPECT_EQ(pInst->pred[1].negate, 1u);
    EXPECT_EQ(pInst->pred[2].regNo, P2);
    EXPECT_EQ(pInst->pred[0].present, 0u);
}

// A combining instruction the pool cannot supply fails the merge with 0x80000002 and
// leaves the instruction without a merged predicate.
TEST_F(PredicateMergingTest, AnInsertionThePoolCannotServeFailsTheMerge) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pInst = guarded(ir, 1, {{0, P1, false}, {1, P2, true}});
    ir.finish();
    // A pool without its area serves nothing.
    void* const pArea = info()->mirPool.area;
    info()->mirPool.area = nullptr;
    EXPECT_EQ(scmMergePredicates_exc(info(), 0), SCM_STATUS_OUT_OF_MEMORY);
    info()->mirPool.area = pArea;
    EXPECT_EQ(pInst->pred[3].present, 0u);
    EXPECT_EQ(program()->mirPoolExhausted, 1u);
}

}  // namespace
