/*
 * Checks the call graph code: label lookup, dispatch tables, call-link lists, call depths with
 * their recursion marks, and the removal of routines that are not called. The depth suites
 * describe a program as caller and callee pairs; callDepthsOf turns these into HIR and runs the
 * routine set-up, which computes the depths. Results are read back from the routine table, where
 * each back edge is one bit of the caller's reachRow. The links are dropped once the depths are
 * known, so tests of the link lists build a graph of their own. The last suite compares random
 * graphs with PathWalk, an independent walk along every path.
 */
#include "compiler/ir/call_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/seed_names.h"

namespace {

using kqgtest::CompilerTest;
using kqgtest::IrProgram;

using Calls = std::vector<std::pair<uint32_t, uint32_t>>;  // caller, callee

class CallGraphTest : public CompilerTest {
protected:
    void SetUp() override {
        makeProgram(256, 256);
        info()->shaderVersion = 0xFFFE0300;
    }

    ROUTINE_EXC& routine(uint32_t r) { return program()->routines[r]; }

    // Routines 0 to count - 1 (labels 1, 2, ...) whose HIR makes the calls, set up as the
    // compilation does (which computes the call depths).
    void callDepthsOf(uint32_t count, const Calls& calls) {
        IrProgram ir(info(), count);
        for (uint32_t r = 0; r < count; ++r) {
            // Routine 0 is the main program and has no label. The others use their index as label,
            // so a callee number in the pairs is also the label its call names; a callee of 0
            // could not be found.
            ir.routine(r).label = r == 0 ? SCM_NONE : r;
            if (r != 0) {
                ir.hir(SCM_OP_LABEL, r)->src[0].regNum = r;
            }
            for (const auto& [caller, callee] : calls) {
                if (caller == r) {
                    ir.hir(SCM_OP_CALL, r)->src[0].regNum = callee;
                }
            }
            ir.hir(SCM_OP_RET, r);
        }
        ir.finish();
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on to
        // its own checks.
        ASSERT_EQ(scmInitializeRoutines_exc(info()), SCM_STATUS_SUCCESS);
    }

    // One bit per callee, 32 to a word: callee 35 is bit 3 of word 1. Valid only once a row has
    // been set up for the caller.
    bool backEdge(uint32_t from, uint32_t to) { return (routine(from).reachRow[to / 32] >> (to % 32)) & 1; }

    std::vector<uint32_t> calleesOf(uint32_t r) {
        std::vector<uint32_t> out;
        scmForEachCallLink(program(), routine(r).calleeHead, [&](const CALL_LINK_EXC& l) { out.push_back(l.routine); });
        return out;
    }

    // The links have the same form in both lists: here the routine field names the caller, in the
    // callee list it names the callee.
    std::vector<uint32_t> callersOf(uint32_t r) {
        std::vector<uint32_t> out;
        scmForEachCallLink(program(), routine(r).callerHead, [&](const CALL_LINK_EXC& l) { out.push_back(l.routine); });
        return out;
    }
};

TEST_F(CallGraphTest, FindsRoutinesByLabel) {
    IrProgram ir(info(), 3);
    ir.routine(0).label = SCM_NONE;
    ir.routine(1).label = 7;
    // Shares label 7 with routine 1 on purpose: the lookup has to return the lower index.
    ir.routine(2).label = 7;
    EXPECT_EQ(scmFindRoutineIndexForLabel_exc(info(), 7), 1u);
    EXPECT_EQ(scmFindRoutineIndexForLabel_exc(info(), 8), SCM_NONE);
    // The label is still in the table, but the search must go by routineCount and find nothing.
    // The count is put back afterwards.
    info()->routineCount = 0;
    EXPECT_EQ(scmFindRoutineIndexForLabel_exc(info(), 7), SCM_NONE);
    info()->routineCount = 3;
}

TEST_F(CallGraphTest, SimpleCallInterfaceDispatchesToTheLabel) {
    IrProgram ir(info(), 2);
    // Argument 5 with the label base 3 gives label 8, and with the interface base 1 gives
    // interface 6, used below. Three different bases reveal a mix-up between them.
    ir.routine(1).label = 5 + 3;
    info()->interfaceBase = 1;
    info()->functionTableBase = 2;
    info()->labelBase = 3;
    ASSERT_EQ(scmSimpleCallInterface_exc(info(), 5), 1);
    uint32_t cursor = SCM_NONE;
    uint32_t callee = SCM_NONE;
    EXPECT_EQ(scmFindNextRoutineIndex_exc(info(), 6, &cursor, 0, &callee), 1);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(callee, 1u);
    // The simple interface leads to one routine, so the second step with the same cursor reports
    // the end.
    EXPECT_EQ(scmFindNextRoutineIndex_exc(info(), 6, &cursor, 0, &callee), 0);
    // Index 40 lies past the entries made so far, so the tables have to grow, and the first
    // allocation for that fails.
    allocator_.failAt(1);
    EXPECT_EQ(scmSimpleCallInterface_exc(info(), 40), 0);
}

TEST_F(CallGraphTest, EnumerationStopsAtATableWithTooFewBodies) {
    ASSERT_TRUE(scmAllocInterfacesTableEntry_exc(info(), 0));
    ASSERT_TRUE(scmAllocFunctionTableEntry_exc(info(), 2));
    ASSERT_TRUE(scmAllocFunctionBody_exc(info(), 4));
    // The interface's tables 0, 1, 2; table 0's bodies 0, 1; table 2's bodies 3, 4.
    setDispatchList({0, 1, 2, 0, 1, 3, 4});
    info()->interfaces[0] = {0, 0, 3, 0, 0, 0};
    // A table gives its body count, its first body and the place of its bodies in the dispatch
    // list. Place 3 yields bodies 0 and 1, place 5 yields bodies 3 and 4; the table with a single
    // body has no list and uses SCM_NONE.
    info()->functionTables[0] = {2, 0, 3};
    info()->functionTables[1] = {1, 2, SCM_NONE};  // the short table
    info()->functionTables[2] = {2, 3, 5};
    for (uint32_t body = 0; body <= 4; ++body) {
        // Routine numbers 10 to 14 differ from the body numbers, so a result shows which body was
        // followed.
        info()->functionBodies[body] = {10 + body, SCM_NONE};
    }
    auto reached = [&](uint32_t site) {
        std::vector<uint32_t> out;
        uint32_t cursor = SCM_NONE;
        uint32_t callee = SCM_NONE;
        while (scmFindNextRoutineIndex_exc(info(), 0, &cursor, site, &callee)) {
            out.push_back(callee);
        }
        return out;
    };
    // The site picks the body within each table. Site 1 takes body 1 of table 0, then meets table
    // 1 with one body and stops, so body 4 of table 2 is not reached. Site 0 finds a body in all
    // three.
    EXPECT_EQ(reached(1), (std::vector<uint32_t>{11}));
    EXPECT_EQ(reached(0), (std::vector<uint32_t>{10, 12, 13}));
}

TEST_F(CallGraphTest, WalksFollowTheCalleeLists) {
    IrProgram ir(info(), 3);
    for (const auto& [caller, callee] : Calls{{0, 1}, {0, 2}, {1, 2}}) {
        ASSERT_EQ(scmAddCallLink_exc(info(), caller, callee, 2), SCM_STATUS_SUCCESS);
    }
    for (bool post : {false, true}) {
        for (uint32_t r = 0; r < 3; ++r) {
            // The walks skip routines already marked as visited, so the marks of the first walk
            // would leave the second with nothing to list.
            routine(r).visitMark = 0;
        }
        uint32_t order[3] = {};
        int32_t count = 0;
        (post ? scmCallGraphPostOrder_exc : scmCallGraphPreOrder_exc)(info(), 0, order, &count);
        ASSERT_EQ(count, 3);
        // Preorder visits 2 before 1 although 0 was linked to 1 first: the link added last is
        // followed first. In postorder a routine comes after its callees, so 0 is last.
        const std::vector<uint32_t> expected = post ? std::vector<uint32_t>{2, 1, 0} : std::vector<uint32_t>{0, 2, 1};
        EXPECT_EQ(std::vector<uint32_t>(order, order + 3), expected);
    }
}

TEST_F(CallGraphTest, SelfRecursionIsUnboundedBelowIt) {
    callDepthsOf(3, {{0, 1}, {1, 1}, {1, 2}});
    EXPECT_FALSE(routine(0).flags & SCM_ROUTINE_SELF_CALL);
    EXPECT_TRUE(routine(1).flags & SCM_ROUTINE_SELF_CALL);
    // Only the edge on the cycle is marked: 0 to 1 leads into it and 1 to 2 leads out of it.
    EXPECT_TRUE(backEdge(1, 1));
    EXPECT_FALSE(backEdge(0, 1));
    EXPECT_FALSE(backEdge(1, 2));
    EXPECT_EQ(routine(0).maxCallDepth, 0u);
    EXPECT_EQ(routine(1).maxCallDepth, SCM_NONE);
    // Routine 2 does not recurse, but it can be entered from any depth of routine 1, so its
    // maximum is unbounded as well.
    EXPECT_EQ(routine(2).maxCallDepth, SCM_NONE);
    EXPECT_EQ(routine(1).minCallDepth, 1u);
    EXPECT_EQ(routine(2).minCallDepth, 2u);
    // The depth of the shallowest recursive routine, here routine 1.
    EXPECT_EQ(info()->callDepth, 1u);
    // The callers of the unbounded routines and all that reach them need the check.
    EXPECT_TRUE(routine(0).flags & SCM_ROUTINE_RECURSION);
    EXPECT_TRUE(routine(1).flags & SCM_ROUTINE_RECURSION);
    EXPECT_FALSE(routine(2).flags & SCM_ROUTINE_RECURSION);
    // The graph is gone again.
    EXPECT_EQ(program()->callLinkCount, 0u);
    EXPECT_EQ(routine(1).callerHead, SCM_NONE);
}

// A chain of n calls takes n + 1 routines. 33 calls are already too deep in the plain case but
// still fit with phasesAsRoutines set; 34 are too deep even then.
struct ChainCase {
    const char* name;
    uint32_t calls;
    uint32_t phasesAsRoutines;
    bool checked;
};

class CallChainTest : public CallGraphTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(CallChainTest, DeepChainsNeedTheDepthCheck) {
    const ChainCase& c = GetParam();
    Calls calls;
    for (uint32_t r = 0; r < c.calls; ++r) {
        calls.emplace_back(r, r + 1);
    }
    // Has to be set before callDepthsOf, which computes the depths and the check flags.
    program()->phasesAsRoutines = c.phasesAsRoutines;
    callDepthsOf(c.calls + 1, calls);
    EXPECT_EQ(routine(c.calls).maxCallDepth, c.calls);
    // No routine recurses, so there is no recursive depth to report; the flags below come from the
    // length of the chain alone.
    EXPECT_EQ(info()->callDepth, SCM_NONE);
    for (uint32_t r = 0; r < c.calls; ++r) {
        EXPECT_EQ((routine(r).flags & SCM_ROUTINE_RECURSION) != 0, c.checked) << "routine " << r;
    }
    // The last routine makes no call, so it needs no check however deep it sits.
    EXPECT_FALSE(routine(c.calls).flags & SCM_ROUTINE_RECURSION);
}

INSTANTIATE_TEST_SUITE_P(Chains, CallChainTest,
                         ::testing::Values(ChainCase{"Calls33", 33, 0, true},
                                           ChainCase{"Calls33HullPhases", 33, 1, false},
                                           ChainCase{"Calls34HullPhases", 34, 1, true}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

TEST_F(CallGraphTest, CallDepthFailsCleanlyWithoutMemory) {
    IrProgram ir(info(), 2);
    ir.routine(1).label = 1;
    ir.hir(SCM_OP_CALL)->src[0].regNum = 1;
    ir.hir(SCM_OP_RET);
    ir.finish();
    allocator_.failAt(1);  // the call-link table cannot grow
    EXPECT_EQ(scmComputeCallDepth_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    // The failed run must leave no links behind in the count.
    EXPECT_EQ(program()->callLinkCount, 0u);
}

// The set-up starts every routine with no real block: a fresh block array as it comes, an
// array kept from an earlier set-up with its old marks cleared up to its last slot.
TEST_F(CallGraphTest, SetUpLeavesNoRealBlockValid) {
    IrProgram ir(info(), 1);
    ir.hir(SCM_OP_RET);
    ir.finish();
    auto expectNoRealBlock = [&](const char* when) {
        ASSERT_NE(routine(0).blocks, nullptr) << when;
        ASSERT_EQ(routine(0).blockSlots, SCM_BLOCK_GROWTH) << when;
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < SCM_BLOCK_GROWTH; ++b) {
            EXPECT_EQ(routine(0).blocks[b].valid, 0) << when << " block " << b;
        }
    };
    // Drops the array the builder made so that the set-up has to allocate one. Pointer and slot
    // count are cleared together, since a leftover count would claim slots that no longer exist.
    scmFreeCompilerMemory_exc(info()->compilerInfo, routine(0).blocks);
    routine(0).blocks = nullptr;
    routine(0).blockSlots = 0;
    ASSERT_EQ(scmInitializeRoutines_exc(info()), SCM_STATUS_SUCCESS);
    expectNoRealBlock("fresh");
    // Marks the first and the last real slot, so a clearing loop that starts late or stops early
    // is noticed.
    routine(0).blocks[SCM_BLOCK_FIRST_REAL].valid = 1;
    routine(0).blocks[SCM_BLOCK_GROWTH - 1].valid = 1;
    ASSERT_EQ(scmInitializeRoutines_exc(info()), SCM_STATUS_SUCCESS);
    expectNoRealBlock("kept");
}

// Main program calls 2, 2 calls 3; 1 (never called) calls 3.
TEST_F(CallGraphTest, UncalledRoutineIsRemovedAndTheRestRenumbered) {
    IrProgram ir(info(), 4);
    std::vector<MIR_INST_EXC*> calls;
    for (uint32_t r = 0; r < 4; ++r) {
        ir.routine(r).label = r == 0 ? SCM_NONE : r;
    }
    for (uint32_t label = 1; label < 4; ++label) {
        // Makes the dispatch entries through which a call key leads to its routine; with the bases
        // unchanged, the entry index is the label, as the checks on functionBodies show.
        ASSERT_EQ(scmSimpleCallInterface_exc(info(), label), 1);
    }
    for (const auto& [caller, callee] : Calls{{0, 2}, {1, 3}, {2, 3}}) {
        ir.mir(EU_FADD, caller);
        MIR_INST_EXC* pCall = ir.mir(EU_IBL, caller);
        pCall->flowKind = SCM_FLOW_CALL;
        pCall->callKeys[0] = callee;
        MIR_INST_EXC* pReturn = ir.mir(EU_BLR, caller);
        pReturn->flowKind = SCM_FLOW_RETURN;
    }
    ir.mir(EU_FMUL, 3);
    ir.finish();
    for (uint32_t r = 0; r < 4; ++r) {
        ASSERT_EQ(scmBuildBasicBlocks_exc(info(), r, 0), SCM_STATUS_SUCCESS);
    }
    void* pMatrix = nullptr;
    // Four routines need four bits each, so every row of the matrix is a single word.
    ASSERT_EQ(scmAllocateCompilerMemory_exc(&context_, 4 * sizeof(uint32_t), &pMatrix), SCM_STATUS_SUCCESS);
    program()->reachMatrix = static_cast<uint32_t*>(pMatrix);
    for (uint32_t r = 0; r < 4; ++r) {
        routine(r).reachRow = program()->reachMatrix + r;
        routine(r).reachRow[0] = 1u << 3 | 1u << 1;  // bits of the kept routine 3 and the dropped 1
    }
    // Remembered by old index, because the removal moves the surviving routines down into other
    // slots.
    MIR_INST_EXC* pKeptFirst = routine(2).firstMir;
    MIR_INST_EXC* pDroppedFirst = routine(1).firstMir;

    EXPECT_EQ(scmRemoveUnreachableRoutines_exc(info()), 0);
    ASSERT_EQ(info()->routineCount, 3u);
    EXPECT_EQ(routine(1).label, 2u);
    EXPECT_EQ(routine(2).label, 3u);
    EXPECT_EQ(routine(1).firstMir, pKeptFirst);
    // Instructions carry their routine's number, so those of a moved routine have to be renumbered
    // too.
    EXPECT_EQ(pKeptFirst->routineNo, 1u);
    // The call from 0 to old routine 2 now leads to 1. Old routine 3, now 2, keeps one caller, as
    // the link from the dropped routine went with it.
    EXPECT_EQ(calleesOf(0), (std::vector<uint32_t>{1}));
    EXPECT_EQ(callersOf(2), (std::vector<uint32_t>{1}));
    // The bodies keep their places, indexed by label; only the routine number they hold changes.
    EXPECT_EQ(info()->functionBodies[2].routine, 1u);
    EXPECT_EQ(info()->functionBodies[3].routine, 2u);
    EXPECT_EQ(routine(1).reachRow[0], 1u << 2);  // old 3 is new 2; old 1 is gone
    EXPECT_EQ(routine(3).blocks, nullptr);       // the slot past the survivors is cleared
    for (MIR_INST_EXC* p = routine(0).firstMir; p != nullptr; p = p->nextInst) {
        EXPECT_NE(p, pDroppedFirst);
    }
    EXPECT_EQ(program()->scratchWords, nullptr);
    EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
    // Returns 0 when it removed something and 1 when there was nothing left to remove.
    EXPECT_EQ(scmRemoveUnreachableRoutines_exc(info()), 1);
}

// The depths, recursion marks and back edges of every call path, found by walking every
// path as the hardware call stack would see it.
class PathWalk {
public:
    PathWalk(uint32_t routines, const Calls& calls) : n_(routines), callees_(routines) {
        for (const auto& [caller, callee] : calls) {
            callees_[caller].push_back(callee);
        }
        // SCM_NONE must compare greater than any depth, so the first std::min replaces it. A
        // routine not reached from 0 keeps minimum SCM_NONE and maximum 0.
        minimum_.assign(n_, SCM_NONE);
        maximum_.assign(n_, 0);
        recursive_.assign(n_, false);
        onPath_.assign(n_, false);
        path_.push_back(0);
        visit();
        // Whatever a recursive routine calls is unbounded too.
        for (bool changed = true; changed;) {
            changed = false;
            for (uint32_t r = 0; r < n_; ++r) {
                // Bounded routines contribute an empty list. A callee with a lower index than its
                // caller may need another sweep, and since marks are only added, the loop ends.
                for (uint32_t c : maximum_[r] == SCM_NONE ? callees_[r] : std::vector<uint32_t>{}) {
                    changed = changed || maximum_[c] != SCM_NONE;
                    maximum_[c] = SCM_NONE;
                }
            }
        }
    }

    std::vector<uint32_t> minimum_, maximum_;
    std::vector<bool> recursive_;
    std::set<std::pair<uint32_t, uint32_t>> backEdges_;

private:
    void visit() {
        const uint32_t r = path_.back();
        const auto depth = static_cast<uint32_t>(path_.size() - 1);
        // The routine is already active, so the path closes a cycle. For 0, 1, 2, 1 the walk back
        // marks 1 with edge 2 to 1, then 2 with edge 1 to 2, and stops there; routine 0 only leads
        // in and stays unmarked.
        if (onPath_[r]) {
            for (size_t k = path_.size() - 1; k > 0; --k) {
                recursive_[path_[k]] = true;
                maximum_[path_[k]] = SCM_NONE;
                backEdges_.insert({path_[k - 1], path_[k]});
                if (path_[k - 1] == r) {
                    break;
                }
            }
            return;
        }
        minimum_[r] = std::min(minimum_[r], depth);
        // A maximum already set to SCM_NONE stays, as no depth is larger.
        maximum_[r] = std::max(maximum_[r], depth);
        onPath_[r] = true;
        for (uint32_t c : callees_[r]) {
            path_.push_back(c);
            visit();
            path_.pop_back();
        }
        // Cleared on the way out, so another path may enter the routine again without being taken
        // for recursion. Routines are thus walked once per path, which is affordable only for
        // small graphs.
        onPath_[r] = false;
    }

    uint32_t n_;
    std::vector<std::vector<uint32_t>> callees_;
    std::vector<bool> onPath_;
    std::vector<uint32_t> path_;
};

class CallDepthDifferentialTest : public CallGraphTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CallDepthDifferentialTest, AgreesWithWalkingEveryPath) {
    // The parameter is the seed, so a failing case can be repeated by its number. The graph has 2
    // to 8 routines.
    std::mt19937 random(GetParam());
    const uint32_t count = 2 + random() % 7;
    Calls calls;
    for (uint32_t caller = 0; caller < count; ++caller) {
        // Starts at 1 because routine 0 has no label a call could name.
        for (uint32_t callee = 1; callee < count; ++callee) {
            // Mostly forward calls, with a few back to earlier routines or the caller.
            if (random() % 100 < (callee > caller ? 35u : 8u)) {
                calls.emplace_back(caller, callee);
            }
        }
    }
    callDepthsOf(count, calls);
    const PathWalk expected(count, calls);
    uint32_t smallest = SCM_NONE;
    for (uint32_t r = 0; r < count; ++r) {
        EXPECT_EQ(routine(r).minCallDepth, expected.minimum_[r]) << "routine " << r;
        EXPECT_EQ(routine(r).maxCallDepth, expected.maximum_[r]) << "routine " << r;
        // The flag covers every routine on a cycle, also one that gets back to itself only through
        // others.
        EXPECT_EQ((routine(r).flags & SCM_ROUTINE_SELF_CALL) != 0, expected.recursive_[r]) << "routine " << r;
        for (uint32_t c = 0; c < count; ++c) {
            EXPECT_EQ(backEdge(r, c), expected.backEdges_.count({r, c}) != 0) << r << " -> " << c;
        }
        // Tracks the smallest minimum depth among recursive routines; without recursion it stays
        // SCM_NONE, which callDepth must then be too.
        smallest = expected.recursive_[r] ? std::min(smallest, expected.minimum_[r]) : smallest;
    }
    EXPECT_EQ(info()->callDepth, smallest);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CallDepthDifferentialTest, ::testing::Range(0u, 200u), kqgtest::seedName);

}  // namespace
