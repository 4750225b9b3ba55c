#include "compiler/ir/predicate_merging.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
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

// ---- predicates across recursive calls ----------------------------------------------------------

constexpr uint32_t PA = SCM_PRED_IFCONV_BASE + 1;
constexpr uint32_t PB = SCM_PRED_IFCONV_BASE + 2;
constexpr uint32_t PC = SCM_PRED_IFCONV_BASE + 3;
constexpr uint32_t kSpillData = scmRegNo(40, 0);  // the call's spill: its data register
constexpr uint32_t kChannel = kSpillData + 2;      // the channel the predicates ride in

// After a call, an instruction that reads a predicate in its third slot or writes it.
struct Access {
    bool write;
    uint32_t reg;
    uint32_t slot = 2;
};

// One inserted instruction: opcode, destination, the two sources and the pack position.
using Inst = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;

class PredicateSaveTest : public PredicateMergingTest {
protected:
    // Routine 1 calls itself (and routine 2, not recursive) between its spill store and
    // load: block 2 ITMS, call; block 3 ITML; block 4 the accesses, then a return.
    // Routine 0 calls routine 1.
    void build(IrProgram& ir, std::initializer_list<std::vector<Access>> afterCalls, uint32_t callee = 1,
               uint32_t spillChannels = 2) {
        ir.routine(0).label = SCM_NONE;
        for (uint32_t r = 1; r < 3; ++r) {
            ir.routine(r).label = r;
            ASSERT_EQ(scmSimpleCallInterface_exc(info(), r), 1);
        }
        ir.routine(1).flags |= SCM_ROUTINE_SELF_CALL;
        call(ir, 1, 0);
        for (const std::vector<Access>& accesses : afterCalls) {
            spill(ir, EU_ITMS, spillChannels);
            calls_.push_back(call(ir, callee, 1));
            ir.newBlock(1);
            spill(ir, EU_ITML, spillChannels);
            ir.newBlock(1);
            for (const Access& a : accesses) {
                MIR_INST_EXC* pInst = ir.mir(EU_FMOV, 1);
                pInst->dst.regKind = a.write ? SCM_KIND_PREDICATE : SCM_KIND_GENERAL;
                pInst->dst.regNo = a.write ? a.reg : scmRegNo(50, 0);
                pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
                if (!a.write) {
                    pInst->pred[a.slot] = {a.reg, 1, 0};
                }
            }
        }
        ir.mir(EU_BLR, 1)->flowKind = SCM_FLOW_RETURN;
        ir.mir(EU_FADD, 2);
        ir.finish();
    }

    // The instructions strictly between two, as (opcode, destination, sources, position).
    static std::vector<Inst> between(const MIR_INST_EXC* pFrom, const MIR_INST_EXC* pTo) {
        std::vector<Inst> out;
        for (const MIR_INST_EXC* p = pFrom->nextInst; p != nullptr && p != pTo; p = p->nextInst) {
            out.emplace_back(p->opcodeWord, p->dst.regNo, p->src[0].regNo, p->src[1].regNo, p->immValue);
        }
        return out;
    }

    MIR_INST_EXC* storeOf(size_t call) { return find(calls_[call], &MIR_INST_EXC::prevInst, EU_ITMS); }
    MIR_INST_EXC* loadOf(size_t call) { return find(calls_[call], &MIR_INST_EXC::nextInst, EU_ITML); }

    std::vector<MIR_INST_EXC*> calls_;

private:
    MIR_INST_EXC* call(IrProgram& ir, uint32_t callee, uint32_t routine) {
        MIR_INST_EXC* pCall = ir.mir(EU_IBL, routine);
        pCall->flowKind = SCM_FLOW_CALL;
        pCall->condCode = 7;
        pCall->callKeys[0] = info()->interfaceBase + callee;
        return pCall;
    }

    static void spill(IrProgram& ir, uint32_t opcodeWord, uint32_t channels) {
        MIR_INST_EXC* pInst = ir.mir(opcodeWord, 1);
        pInst->repeatNo = channels - 1;
        pInst->dst.regKind = SCM_KIND_GENERAL;
        pInst->dst.regNo = opcodeWord == EU_ITML ? kSpillData : 0;
        pInst->src[0].regKind = SCM_KIND_GENERAL;
        pInst->src[0].regNo = opcodeWord == EU_ITMS ? kSpillData : 0;
    }

    static MIR_INST_EXC* find(MIR_INST_EXC* p, MIR_INST_EXC* MIR_INST_EXC::*step, uint32_t opcodeWord) {
        while (p != nullptr && p->opcodeWord != opcodeWord) {
            p = p->*step;
        }
        return p;
    }
};

// Two predicates live across a recursive call: the one a walk back from the routine's end
// meets first moves into an extra channel of the spill, the other is packed into it at
// position 1; both come back after the load. The inserted instructions become the first
// of the store's block and the last of the load's.
TEST_F(PredicateSaveTest, TwoLivePredicatesShareOneExtraChannel) {
    IrProgram ir(info(), 3);
    build(ir, {{{false, PA}, {false, PB}}});
    ASSERT_EQ(scmSavePredicateForRecursive_exc(info()), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pStore = storeOf(0);
    MIR_INST_EXC* pLoad = loadOf(0);
    const MIR_INST_EXC* pBlockStart = ir.block(1, SCM_BLOCK_FIRST_REAL).firstMir;
    EXPECT_EQ(between(pBlockStart->prevInst, pStore), (std::vector<Inst>{
                                                          {EU_MOV, kChannel, PB, 0, 0},
                                                          {EU_OR, kChannel, kChannel, PA, 1},
                                                      }));
    EXPECT_EQ(between(pLoad, pLoad->nextInst->nextInst->nextInst), (std::vector<Inst>{
                                                                        {EU_AND, PA, SCM_PRED_UNPACK_SOURCE, kChannel, 0x21},
                                                                        {EU_MOV, PB, kChannel, 0, 0},
                                                                    }));
    EXPECT_EQ(pBlockStart->opcodeWord, EU_MOV);
    EXPECT_EQ(ir.block(1, SCM_BLOCK_FIRST_REAL + 1).lastMir, pLoad->nextInst->nextInst);
    EXPECT_EQ(pStore->repeatNo, 2u);
    EXPECT_EQ(pLoad->repeatNo, 2u);
    EXPECT_EQ(pStore->prevInst->prevInst->src[0].regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pLoad->nextInst->src[0].regKind, SCM_KIND_PREDICATE);
}

// The call spill the lowering makes holds the return address alone: the predicates ride in
// the channel after it, which the store and the load then cover.
TEST_F(PredicateSaveTest, AOneChannelSpillCarriesThePredicatesInItsSecondChannel) {
    IrProgram ir(info(), 3);
    build(ir, {{{false, PA}, {false, PB}}}, 1, 1);
    ASSERT_EQ(scmSavePredicateForRecursive_exc(info()), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pStore = storeOf(0);
    MIR_INST_EXC* pLoad = loadOf(0);
    constexpr uint32_t kSecond = kSpillData + 1;
    EXPECT_EQ(between(ir.block(1, SCM_BLOCK_FIRST_REAL).firstMir->prevInst, pStore),
              (std::vector<Inst>{{EU_MOV, kSecond, PB, 0, 0}, {EU_OR, kSecond, kSecond, PA, 1}}));
    EXPECT_EQ(between(pLoad, pLoad->nextInst->nextInst->nextInst),
              (std::vector<Inst>{{EU_AND, PA, SCM_PRED_UNPACK_SOURCE, kSecond, 0x21}, {EU_MOV, PB, kSecond, 0, 0}}));
    EXPECT_EQ(pStore->repeatNo, 1u);
    EXPECT_EQ(pLoad->repeatNo, 1u);
}

// Which predicates are saved around each call, in save-index order, by what follows it.
TEST_F(PredicateSaveTest, OnlyPredicatesReadBeforeTheirNextWriteAreSaved) {
    const struct Case {
        const char* name;
        std::initializer_list<std::vector<Access>> afterCalls;
        std::vector<std::vector<Inst>> saves;  // before each call's store
    } kCases[] = {
        {"written before it is read", {{{true, PA}, {false, PA}, {false, PB}}}, {{{EU_MOV, kChannel, PB, 0, 0}}}},
        {"read twice, saved once", {{{false, PA}, {false, PA}}}, {{{EU_MOV, kChannel, PA, 0, 0}}}},
        {"read in another slot or below the if-conversion range",
         {{{false, PA, 0}, {false, SCM_PRED_IFCONV_BASE - 1}}},
         {{}}},
        // A running index would pack the second call's predicate into a channel its own
        // spill never stores.
        {"each call's spill starts its own channel",
         {{}, {{false, PC}}},
         {{{EU_MOV, kChannel, PC, 0, 0}}, {{EU_MOV, kChannel, PC, 0, 0}}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        start();
        calls_.clear();
        IrProgram ir(info(), 3);
        build(ir, c.afterCalls);
        ASSERT_EQ(scmSavePredicateForRecursive_exc(info()), SCM_STATUS_SUCCESS);
        for (size_t k = 0; k < calls_.size(); ++k) {
            const MIR_INST_EXC* pPrevious = k == 0 ? ir.routine(1).firstMir->prevInst : loadOf(k - 1)->nextInst;
            std::vector<Inst> saves = between(pPrevious, storeOf(k));
            std::erase_if(saves, [](const Inst& i) { return std::get<0>(i) == EU_FMOV || std::get<0>(i) == EU_AND; });
            EXPECT_EQ(saves, c.saves[k]) << "call " << k;
        }
    }
}

// Nothing is saved unless both the routine and the call's first callee call themselves.
TEST_F(PredicateSaveTest, OnlyRecursiveCallsOfRecursiveRoutinesSave) {
    for (const bool recursiveCallee : {false, true}) {
        SCOPED_TRACE(recursiveCallee ? "routine not recursive" : "callee not recursive");
        start();
        calls_.clear();
        IrProgram ir(info(), 3);
        build(ir, {{{false, PA}}}, recursiveCallee ? 1 : 2);
        if (recursiveCallee) {
            ir.routine(1).flags &= static_cast<uint8_t>(~SCM_ROUTINE_SELF_CALL);
        }
        ASSERT_EQ(scmSavePredicateForRecursive_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(ir.routine(1).firstMir, storeOf(0));
        EXPECT_EQ(loadOf(0)->nextInst->opcodeWord, EU_FMOV);
        EXPECT_EQ(storeOf(0)->repeatNo, 1u);
    }
}

// A save the pool cannot supply ends the operation with 0x80000002 and leaves the spill
// as it was.
TEST_F(PredicateSaveTest, AnInsertionThePoolCannotServeFailsTheSave) {
    IrProgram ir(info(), 3);
    build(ir, {{{false, PA}}});
    void* const pArea = info()->mirPool.area;
    info()->mirPool.area = nullptr;
    EXPECT_EQ(scmSavePredicateForRecursive_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    info()->mirPool.area = pArea;
    EXPECT_EQ(program()->mirPoolExhausted, 1u);
    EXPECT_EQ(storeOf(0)->repeatNo, 1u);
    EXPECT_EQ(loadOf(0)->repeatNo, 1u);
}

}  // namespace
