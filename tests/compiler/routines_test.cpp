/*
 * Builds small shaders as instruction lists and checks how setup cuts them into routines, inlines
 * calls and prepares each routine's blocks. A test sets the shader version and pass mask on the
 * shader info, appends instructions through a list bound to that info, runs setup, then reads back
 * the opcodes and the routine table. Larger shaders read from token files are checked by counting
 * how often each opcode would run before and after the whole flow. The hull shader tests first run
 * the step that turns phases into called routines, because setup relies on the labels and the
 * count it produces.
 */
#include "compiler/driver/routines.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/hir_flow.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::CompilerTest;
using kqgtest::HirList;
using Opcodes = std::vector<uint32_t>;

// The major version sits in bits 8 to 15: 4 here selects the D3D10 opcodes in the helpers, and 3
// below the D3D9 ones.
constexpr uint32_t kVertex4 = 0xFFFE0400;
constexpr uint32_t kVertex3 = 0xFFFE0300;
// Bit of passMask that allows inlining; with the mask at 0 the table below expects even a single
// call to stay.
constexpr uint64_t kInlining = 1ull << 20;

// Shared helpers that append instructions in the opcode set of the current shader version. The
// version has to be set before the first append, since a later change would leave a list with
// mixed opcodes.
class RoutinesTest : public CompilerTest {
protected:
    void SetUp() override { makeProgram(512, 64); }

    // Index 0 is the main program; the labels follow in the order they stand in the list.
    ROUTINE_EXC& routine(uint32_t r) { return program()->routines[r]; }

    // Routine of the label (D3D10 opcodes unless the version says otherwise).
    INSTR_DESCRIPTOR* label(HirList& hir, uint32_t number) {
        INSTR_DESCRIPTOR* p = hir.add(dx10() ? SCM_OP_DX10_LABEL : SCM_OP_LABEL);
        HirList::src(p, 0, SCM_HIR_LABEL, number);
        return p;
    }

    // The number must match that of a label() in the same list. It is the number before labelBase
    // is added.
    INSTR_DESCRIPTOR* call(HirList& hir, uint32_t number) {
        INSTR_DESCRIPTOR* p = hir.add(dx10() ? SCM_OP_DX10_CALL : SCM_OP_CALL);
        HirList::src(p, 0, SCM_HIR_LABEL, number);
        return p;
    }

    void ret(HirList& hir) { hir.add(dx10() ? SCM_OP_DX10_RET : SCM_OP_RET); }

    void add(HirList& hir, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            // The expected opcode lists below name these numbers directly: 128 for version 4 and
            // up, 2 for version 3. All of them write the same temp, as only their count matters.
            HirList::dst(hir.add(dx10() ? 128 : 2), SCM_HIR_TEMP, 0);
        }
    }

    // Reads the version afresh at each call, so it follows whatever the test has set last.
    bool dx10() const { return scmShaderMajor(info_->shaderVersion) > 3; }

    // Accepts the labels of both opcode sets, so it works for any version a test picks.
    uint32_t labelCount(const HirList& hir) {
        uint32_t labels = 0;
        for (uint32_t opcode : hir.opcodes()) {
            labels += opcode == SCM_OP_DX10_LABEL || opcode == SCM_OP_LABEL;
        }
        return labels;
    }

    // call l1 / ret / label l1 / ret
    void callALeaf(HirList& hir) {
        call(hir, 1);
        ret(hir);
        label(hir, 1);
        ret(hir);
    }

    // callnz l1, p0 / ret / label l1 / add / ret
    INSTR_DESCRIPTOR* callOnPredicate(HirList& hir) {
        // This is a D3D9 opcode whatever the version, so callers set kVertex3 first. The label is
        // source 0 and the condition source 1, the reverse of the D3D10 conditional call further
        // down.
        INSTR_DESCRIPTOR* pCall = hir.add(SCM_OP_CALLNZ);
        HirList::src(pCall, 0, SCM_HIR_LABEL, 1);
        HirList::src(pCall, 1, SCM_HIR_PREDICATE, 0x1000);
        ret(hir);
        label(hir, 1);
        add(hir, 1);
        ret(hir);
        // Handed back so that a test can change the condition's modifier and swizzle before setup,
        // or look at the rewritten call after it.
        return pCall;
    }

    // The count passed is one routine per label plus one for the main program, which has no label:
    // callALeaf gives 1 + 1 = 2. Call it after the list is complete, or labels added later are not
    // counted.
    int setup(const HirList& hir) {
        return scmSetupRoutinesWithInlining_exc(&context_, info(), labelCount(hir) + 1);
    }
};

TEST_F(RoutinesTest, AShaderWithoutLabelsIsOneRoutine) {
    info()->shaderVersion = kVertex4;
    HirList hir(info());
    add(hir, 3);
    ret(hir);
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->routineCount, 1u);
    EXPECT_EQ(routine(0).firstHir, info()->hirHead);
    EXPECT_EQ(routine(0).lastHir->opcode, SCM_OP_DX10_RET);
    // The main program has no label to be named by.
    EXPECT_EQ(routine(0).label, SCM_NONE);
}

TEST_F(RoutinesTest, LabelsCutTheListIntoRoutines) {
    info()->shaderVersion = kVertex4;
    // Added to the label numbers in the list: 1 becomes 3 and 3 becomes 5 in the routine table.
    info()->labelBase = 2;
    HirList hir(info());
    call(hir, 1);
    call(hir, 3);
    // The if and the loop have no matching end; they are here only to be counted for the main
    // program.
    hir.add(SCM_OP_DX10_IF);
    hir.add(SCM_OP_DX10_LOOP);
    ret(hir);
    label(hir, 1);  // a leaf with one return
    add(hir, 1);
    ret(hir);
    label(hir, 3);  // calls itself and returns twice
    call(hir, 3);
    ret(hir);
    ret(hir);
    INSTR_DESCRIPTOR* pBody = label(hir, 0);
    // Turns the label into the start of a function body. Its 0 is then an index into
    // functionBodies, and labelBase is not added to it.
    pBody->src[0].regType = SCM_HIR_FUNCTION_BODY;
    ret(hir);
    // With labelBase 2 this becomes 4097, the number the hull shader test below sees on its fork
    // phase.
    label(hir, 4097 - 2);  // a fork phase
    ret(hir);
    // The body's entry has to exist before setup, which records there the routine that holds the
    // body.
    ASSERT_TRUE(scmAllocFunctionBody_exc(info(), 0));
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    ASSERT_EQ(info()->routineCount, 5u);
    EXPECT_EQ(routine(0).ifCount, 1u);
    EXPECT_EQ(routine(0).loopCount, 1u);
    EXPECT_EQ(routine(0).lastHir->opcode, SCM_OP_DX10_RET);
    EXPECT_EQ(routine(1).label, 3u);
    // The recursion bit is masked out, so this check holds whether or not setup marks a leaf in a
    // shader that has recursion elsewhere.
    EXPECT_EQ(routine(1).flags & ~SCM_ROUTINE_RECURSION, SCM_ROUTINE_AT_LABEL | SCM_ROUTINE_ONE_RETURN);
    EXPECT_EQ(routine(2).label, 5u);
    EXPECT_EQ(routine(2).flags & (SCM_ROUTINE_SELF_CALL | SCM_ROUTINE_AT_LABEL | SCM_ROUTINE_MANY_RETURNS),
              SCM_ROUTINE_SELF_CALL | SCM_ROUTINE_AT_LABEL | SCM_ROUTINE_MANY_RETURNS);
    EXPECT_EQ(routine(3).label, 0u);  // a function body is named by its index
    EXPECT_EQ(info()->functionBodies[0].routine, 3u);
    EXPECT_EQ(routine(4).flags2, SCM_ROUTINE2_FORK_PHASE);
    // Routine 2 is recursive: nothing is inlined, and every routine has its blocks.
    EXPECT_TRUE(routine(2).flags & SCM_ROUTINE_RECURSION);
    for (uint32_t r = 0; r < 5; ++r) {
        // Setup only prepares the block arrays: the exit block is valid, while the first real
        // block stays invalid until the blocks are built.
        EXPECT_EQ(routine(r).blockSlots, SCM_BLOCK_GROWTH);
        EXPECT_EQ(routine(r).blocks[SCM_BLOCK_EXIT].valid, 1);
        EXPECT_EQ(routine(r).blocks[SCM_BLOCK_FIRST_REAL].valid, 0);
        EXPECT_EQ(routine(r).flowInfo, &routine(r).flow[0]);
    }
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
}

// One row of the inlining table: how often the routine is called, how large it is, and whether its
// calls should disappear.
struct InlineCase {
    const char* name;
    uint32_t calls;
    uint32_t counted;  // instructions of the routine other than mov and label
    uint64_t mask;
    bool inlined;
};

class InliningTest : public RoutinesTest, public ::testing::WithParamInterface<InlineCase> {};

TEST_P(InliningTest, SmallRoutinesAreInlined) {
    const InlineCase& c = GetParam();
    info()->shaderVersion = kVertex4;
    info()->passMask = c.mask;
    HirList hir(info());
    for (uint32_t i = 0; i < c.calls; ++i) {
        // All calls go to the same routine, so inlining copies its body once per call.
        call(hir, 1);
    }
    ret(hir);
    label(hir, 1);
    HirList::dst(hir.add(SCM_OP_DX10_MOV), SCM_HIR_TEMP, 1);  // not counted
    // The ret below is counted too, hence one less here. A row needs counted to be at least 1, or
    // the unsigned subtraction wraps around.
    add(hir, c.counted - 1);
    ret(hir);
    // Copied now because setup rewrites the list in place.
    const Opcodes before = hir.opcodes();
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    if (!c.inlined) {
        EXPECT_EQ(info()->routineCount, 2u);
        EXPECT_EQ(hir.opcodes(), before);
        return;
    }
    EXPECT_EQ(info()->routineCount, 1u);
    Opcodes expected;
    for (uint32_t i = 0; i < c.calls; ++i) {
        // Each call leaves the mov and the counted instructions but no ret or label. Five calls of
        // size 2 give five pairs of mov and 128, then the main program's own ret: 11 opcodes.
        expected.push_back(SCM_OP_DX10_MOV);
        expected.insert(expected.end(), c.counted - 1, 128);
    }
    expected.push_back(SCM_OP_DX10_RET);
    EXPECT_EQ(hir.opcodes(), expected);
    EXPECT_EQ(routine(0).lastHir->opcode, SCM_OP_DX10_RET);
    EXPECT_EQ(routine(1).blocks, nullptr);  // the inlined routine's blocks are gone
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
}

// Size counts only together with the number of calls: 2 calls of 6 instructions stay, 5 calls of 2
// go, and a routine called once goes even with 40 instructions.
INSTANTIATE_TEST_SUITE_P(Table, InliningTest,
                         ::testing::Values(InlineCase{"TwiceSixInstructions", 2, 6, kInlining, false},
                                           InlineCase{"FiveTimesTwoInstructions", 5, 2, kInlining, true},
                                           InlineCase{"OnceManyInstructions", 1, 40, kInlining, true},
                                           InlineCase{"ThreeTimesOneInstruction", 3, 1, kInlining, true},
                                           InlineCase{"MaskBitClear", 1, 2, 0, false}),
                         [](const ::testing::TestParamInfo<InlineCase>& info) { return info.param.name; });

TEST_F(RoutinesTest, ConditionalCallsBecomeIfs) {
    info()->shaderVersion = kVertex4;
    info()->passMask = kInlining;
    HirList hir(info());
    INSTR_DESCRIPTOR* pCall = hir.add(SCM_OP_DX10_CALLC);
    // Here the condition is source 0 and the label source 1.
    HirList::src(pCall, 0, SCM_HIR_TEMP, 7);
    HirList::src(pCall, 1, SCM_HIR_LABEL, 1);
    pCall->controls = 1u << 7;  // non-zero
    ret(hir);
    label(hir, 1);
    add(hir, 1);
    ret(hir);
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(hir.opcodes(), (Opcodes{SCM_OP_DX10_IF, 128, SCM_OP_DX10_ENDIF, SCM_OP_DX10_RET}));
    // The if takes the place of the call at the head of the list, and has to carry over both the
    // condition register and the non-zero test in controls, or the branch would change its
    // meaning.
    EXPECT_EQ(info()->hirHead->src[0].regNum, 7u);
    EXPECT_EQ(info()->hirHead->controls, 1u << 7);
}

TEST_F(RoutinesTest, CallOnAPredicateIsPredicatedThenInlinedUnderAnIf) {
    info()->shaderVersion = kVertex3;
    info()->passMask = kInlining;
    HirList hir(info());
    INSTR_DESCRIPTOR* pCall = callOnPredicate(hir);
    // A negated condition that reads component 2 throughout differs from the plain one, so a
    // modifier or swizzle lost on the way from call to predicate to if shows up below.
    pCall->src[1].srcModifier = SCM_SRC_MOD_NOT;
    pCall->src[1].swizzle[0] = pCall->src[1].swizzle[1] = pCall->src[1].swizzle[2] = pCall->src[1].swizzle[3] = 2;
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(hir.opcodes(), (Opcodes{SCM_OP_IF, 2, SCM_OP_ENDIF, SCM_OP_RET}));
    const VSSOURCE_tag& condition = info()->hirHead->src[0];
    EXPECT_EQ(condition.regType, SCM_HIR_PREDICATE);
    EXPECT_EQ(condition.regNum, 0x1000u);
    EXPECT_EQ(condition.srcModifier, SCM_SRC_MOD_NOT);
    EXPECT_EQ(condition.swizzle[3], 2u);
}

TEST_F(RoutinesTest, PredicateCallStaysPredicatedWhenNotInlined) {
    info()->shaderVersion = kVertex3;
    HirList hir(info());
    INSTR_DESCRIPTOR* pCall = callOnPredicate(hir);
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    // The conditional call is rewritten in place, so the pointer from before setup still refers to
    // it.
    EXPECT_EQ(pCall->opcode, SCM_OP_CALL);
    EXPECT_EQ(pCall->pred.flags, SCM_PRED_PRESENT);
    EXPECT_EQ(pCall->pred.regNum, 0x1000u);
    // Two bits per component, lowest first: 0xE4 is 11 10 01 00, which reads components 0, 1, 2, 3
    // in order.
    EXPECT_EQ(pCall->pred.swizzle, 0xE4u);
    EXPECT_EQ(routine(1).condCallCount, 1u);
    EXPECT_TRUE(routine(1).flags & SCM_ROUTINE_PRED_CALLED);
}

TEST_F(RoutinesTest, InliningStopsAtItsDepthAndKeepsTheRoutineCalledThere) {
    info()->shaderVersion = kVertex4;
    info()->passMask = kInlining;
    // One routine more than the depth allows, so exactly the last one should survive.
    constexpr uint32_t chain = SCM_INLINE_DEPTH_LIMIT + 1;  // routine k calls k + 1
    HirList hir(info());
    call(hir, 1);
    ret(hir);
    for (uint32_t k = 1; k <= chain; ++k) {
        label(hir, k);
        if (k < chain) {
            call(hir, k + 1);
        }
        add(hir, 1);
        ret(hir);
    }
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    ASSERT_EQ(info()->routineCount, 2u);
    // Routines 1 to the limit have been merged into the main program, whose one remaining call
    // goes to the last routine in the chain.
    EXPECT_EQ(routine(1).label, chain);
    uint32_t calls = 0;
    for (uint32_t opcode : hir.opcodes()) {
        calls += opcode == SCM_OP_DX10_CALL;
    }
    EXPECT_EQ(calls, 1u);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
}

// A program as its calls run it: the instructions of the main program and of each label,
// calls kept as calls to their label.
struct Step {
    bool call;
    uint32_t value;  // the label called, or the opcode
};
using CallTree = std::map<uint32_t, std::vector<Step>>;
using Executed = std::map<uint32_t, uint64_t>;  // opcode: how often it runs
// Key of the main program in a call tree.
constexpr uint32_t kMainProgram = SCM_NONE;
// D3D9 opcodes, the same in the token stream and in the HIR.
constexpr uint32_t kD3d9Call = 25, kD3d9Ret = 28, kD3d9Label = 30, kD3d9End = 0xFFFF;

// Files one instruction under the routine being read. A label only switches *pRoutine, so the
// caller keeps that variable across the whole walk. Returns are left out, because inlining drops
// those of the callee and the counts would differ.
void addStep(CallTree& tree, uint32_t* pRoutine, uint32_t opcode, uint32_t label) {
    if (opcode == kD3d9Label) {
        *pRoutine = label;
    } else if (opcode == kD3d9Call) {
        tree[*pRoutine].push_back({true, label});
    } else if (opcode != kD3d9Ret) {
        tree[*pRoutine].push_back({false, opcode});
    }
}

// Read from the token stream: the instruction length in bits 24 to 27, the label's
// register number in the low 11 bits of the operand token.
CallTree callTreeOfTokens(const std::vector<uint32_t>& tokens) {
    CallTree tree;
    uint32_t routine = kMainProgram;
    // Starts behind the version token. A call token 0x01000019 has opcode 25 and length 1, so the
    // walk moves on by 2, past the call and its label operand.
    for (size_t i = 1; i < tokens.size() && tokens[i] != kD3d9End; i += 1 + ((tokens[i] >> 24) & 0xF)) {
        // Read for every instruction, but addStep uses it only for calls and labels. The bounds
        // check covers an instruction at the very end of the stream.
        const uint32_t label = i + 1 < tokens.size() ? tokens[i + 1] & 0x7FF : 0;
        addStep(tree, &routine, tokens[i] & 0xFFFF, label);
    }
    return tree;
}

CallTree callTreeOfHir(const SCM_SHADER_INFO_EXC* pInfo) {
    CallTree tree;
    uint32_t routine = kMainProgram;
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        // The same reading of the rewritten list: the label number is the register number of
        // source 0, and is ignored for other opcodes.
        addStep(tree, &routine, p->opcode, p->src[0].regNum);
    }
    return tree;
}

// Counts how often each opcode runs when the routine is entered once, adding the callee's counts
// at each call. If main calls A twice, and A calls B twice, an instruction in B counts 4 times.
// The memo means each routine is walked once, where following every call would double the work per
// level. The call graph must have no cycles, as a result is stored only once it is complete.
const Executed& executed(const CallTree& tree, uint32_t routine, std::map<uint32_t, Executed>* pMemo) {
    if (auto found = pMemo->find(routine); found != pMemo->end()) {
        return found->second;
    }
    // A routine with no steps has no entry in the tree and yields empty counts.
    Executed counts;
    if (auto steps = tree.find(routine); steps != tree.end()) {
        for (const Step& step : steps->second) {
            if (!step.call) {
                ++counts[step.value];
                continue;
            }
            for (const auto& [opcode, times] : executed(tree, step.value, pMemo)) {
                counts[opcode] += times;
            }
        }
    }
    // Returns a reference to the map's element, not to the local. It stays valid while further
    // routines are added, since std::map does not move its elements.
    return (*pMemo)[routine] = counts;
}

// Returns a copy, because the memo that owns the result ends with this function.
Executed executedByMainProgram(const CallTree& tree) {
    std::map<uint32_t, Executed> memo;
    return executed(tree, kMainProgram, &memo);
}

// Chains of routines that each call the next twice: inlining them whole would double the
// HIR with every level. Inlining stops where its budget is spent, the calls left stay, and
// the program still runs every instruction as often as its token stream says.
class InlineChainTest : public kqgtest::CompilerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InlineChainTest, InliningStaysWithinItsBudgetAndKeepsWhatRuns) {
    const std::vector<uint32_t> tokens =
        kqgtest::wordsOf(kqgtest::readFileBytes(kqgtest::testDataPath(std::string("compiler/") + GetParam())));
    kqgshader::HirDecoding decoding(&context_, info());
    // Turns on every pass, so the inlining bit is set among them.
    context_.passMask = ~0ull;
    ASSERT_EQ(decoding.decode(tokens), SCM_STATUS_SUCCESS);
    // Taken before the flow runs, as the size that the growth is measured against.
    const size_t decoded = decoding.instructions().size();
    EXPECT_TRUE(kqgtest::runHirFlow(&context_, info()));
    // More than the main program is left, so the budget did stop the inlining before the chain was
    // used up.
    EXPECT_GT(info()->routineCount, 1u);
    EXPECT_LE(decoding.instructions().size(), 8 * decoded);
    // Calls, returns and labels are not part of the counts, so the two sides agree however many
    // calls were inlined, provided no copied instruction is lost or doubled.
    EXPECT_EQ(executedByMainProgram(callTreeOfHir(info())), executedByMainProgram(callTreeOfTokens(tokens)));
}

INSTANTIATE_TEST_SUITE_P(Repro, InlineChainTest, ::testing::Values("inline_chain_24.bin", "inline_chain_30.bin"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may not contain a dot, so the extension is cut off:
                             // inline_chain_24.bin becomes inline_chain_24.
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

TEST_F(RoutinesTest, FlowTotalsStopInliningAndRestart) {
    info()->shaderVersion = kVertex4;
    info()->passMask = kInlining;
    HirList hir(info());
    // The first entry is for the main program, the others for labels 1 and 2. Without the restart
    // the total would reach 80 at routine 2, and that routine would stay as well.
    const uint32_t ifs[] = {40, 30, 10};  // totals: 40, 70 (passes 63: restart at 30), 40
    for (uint32_t i = 0; i < ifs[0]; ++i) {
        hir.add(SCM_OP_DX10_IF);
    }
    call(hir, 1);
    call(hir, 2);
    ret(hir);
    for (uint32_t r = 1; r <= 2; ++r) {
        label(hir, r);
        for (uint32_t i = 0; i < ifs[r]; ++i) {
            hir.add(SCM_OP_DX10_IF);
        }
        ret(hir);
    }
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    ASSERT_EQ(info()->routineCount, 2u);
    EXPECT_EQ(routine(1).label, 1u);  // kept; routine 2 was inlined
}

// Hull shader tests; the version has major 5, so the helpers emit D3D10 opcodes.
class HullPhasesTest : public RoutinesTest {
protected:
    void SetUp() override {
        // Has to come first: it creates the program whose shader info is changed next.
        RoutinesTest::SetUp();
        info()->shaderVersion = 0xFFFC0500;
    }
};

TEST_F(HullPhasesTest, PhasesBecomeRoutinesCalledFromTheMainProgram) {
    HirList hir(info());
    hir.add(SCM_OP_DX11_HS_DECLS);
    hir.add(SCM_OP_DX10_DCL_TEMPS);
    // This phase and the join phase have no ret of their own, unlike the fork phase, so the
    // expected list shows where one is added.
    hir.add(SCM_OP_DX11_HS_CONTROL_POINT_PHASE);
    add(hir, 1);
    hir.add(SCM_OP_DX11_HS_FORK_PHASE);
    hir.add(SCM_OP_DX11_DCL_FORK_INSTANCES);
    add(hir, 1);
    ret(hir);
    hir.add(SCM_OP_DX11_HS_JOIN_PHASE);
    hir.add(SCM_OP_DX10_DCL_INPUT);
    add(hir, 1);
    // Goes in as the main program alone and comes out raised by one per phase routine: 1 + 3 = 4.
    uint32_t count = 1;
    ASSERT_EQ(scmPreTranformHsPhaseToRoutine_exc(&context_, info(), &count), SCM_STATUS_SUCCESS);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(program()->phasesAsRoutines, 1u);
    // These locals hide the helper methods of the same names from here on, so the list has to be
    // finished before them.
    const uint32_t call = SCM_OP_DX10_CALL;
    const uint32_t label = SCM_OP_DX10_LABEL;
    const uint32_t ret = SCM_OP_DX10_RET;
    // Each marker stays in the main program in front of its phase's declarations and call.
    const uint32_t cp = SCM_OP_DX11_HS_CONTROL_POINT_PHASE;
    const uint32_t fork = SCM_OP_DX11_HS_FORK_PHASE;
    const uint32_t join = SCM_OP_DX11_HS_JOIN_PHASE;
    EXPECT_EQ(hir.opcodes(), (Opcodes{SCM_OP_DX11_HS_DECLS, SCM_OP_DX10_DCL_TEMPS, cp, call, fork,
                                      SCM_OP_DX11_DCL_FORK_INSTANCES, call, join, SCM_OP_DX10_DCL_INPUT, call, ret,
                                      label, 128, ret, label, 128, ret, label, 128, ret}));
    std::vector<uint32_t> labels;
    for (INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == call || p->opcode == label) {
            labels.push_back(p->src[0].regNum);
        }
    }
    // The three calls in the main program come first, then the three labels in the same order. The
    // join phase is numbered 128 above the fork phase.
    EXPECT_EQ(labels, (std::vector<uint32_t>{4096, 4097, 4225, 4096, 4097, 4225}));
    // Uses the count from the phase step, which already includes the main program.
    ASSERT_EQ(scmSetupRoutinesWithInlining_exc(&context_, info(), count), SCM_STATUS_SUCCESS);
    ASSERT_EQ(info()->routineCount, 4u);
    EXPECT_EQ(routine(1).flags2, SCM_ROUTINE2_CONTROL_POINT_PHASE);
    EXPECT_EQ(routine(2).flags2, SCM_ROUTINE2_FORK_PHASE);
    EXPECT_EQ(routine(3).flags2, SCM_ROUTINE2_JOIN_PHASE);
}

TEST_F(HullPhasesTest, AnEmptyControlPointPhaseGetsNoRoutine) {
    HirList hir(info());
    hir.add(SCM_OP_DX11_HS_DECLS);
    // Directly followed by the next phase, so it has no instructions. Its marker disappears too,
    // and the count rises only for the fork phase.
    hir.add(SCM_OP_DX11_HS_CONTROL_POINT_PHASE);
    hir.add(SCM_OP_DX11_HS_FORK_PHASE);
    add(hir, 1);
    uint32_t count = 1;
    ASSERT_EQ(scmPreTranformHsPhaseToRoutine_exc(&context_, info(), &count), SCM_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(hir.opcodes(), (Opcodes{SCM_OP_DX11_HS_DECLS, SCM_OP_DX11_HS_FORK_PHASE, SCM_OP_DX10_CALL,
                                      SCM_OP_DX10_RET, SCM_OP_DX10_LABEL, 128, SCM_OP_DX10_RET}));
}

TEST_F(RoutinesTest, SetUpFailsCleanlyWithoutMemory) {
    info()->shaderVersion = kVertex4;
    HirList hir(info());
    callALeaf(hir);
    allocator_.failAt(2);  // the second routine's blocks
    EXPECT_EQ(setup(hir), SCM_STATUS_OUT_OF_MEMORY);
    // The first routine had its blocks by the time of the failure; none may be left in the table
    // after it.
    EXPECT_EQ(routine(0).blocks, nullptr);
}

TEST_F(RoutinesTest, ClearingTheBlocksDropsTheCallGraph) {
    info()->shaderVersion = kVertex4;
    HirList hir(info());
    callALeaf(hir);
    ASSERT_EQ(setup(hir), SCM_STATUS_SUCCESS);
    for (uint32_t r = 0; r < 2; ++r) {
        ASSERT_EQ(scmBuildHIRBasicBlocks_exc(info(), r), SCM_STATUS_SUCCESS);
    }
    // Checked before the clear, so that the same fields read afterwards show a real change and not
    // values that were empty all along.
    EXPECT_NE(routine(1).callerHead, SCM_NONE);
    EXPECT_EQ(routine(0).blocks[2].valid, 1);
    scmClearBasicBlockInfo_exc(&context_, info());
    EXPECT_EQ(routine(0).blocks[2].valid, 0);
    EXPECT_EQ(routine(1).callerHead, SCM_NONE);
    EXPECT_EQ(program()->callLinkCount, 0u);
}

}  // namespace
