/*
 * Builds small instruction programs by hand and checks passes that simplify ifs, insert early
 * exits, thin check marks and forward predicate copies. A test emits instructions block by block,
 * points the branches at their targets, finishes the program and builds its flow or tables, since
 * the passes work on blocks that exist only then. Block predicates and routine flags are therefore
 * set by hand after that step and before the pass. Results are read back from the instruction list
 * and block records, and the if-else shapes are also run in an interpreter before and after.
 */
#include "compiler/optimize/if_simplification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::pred;

using kqgtest::compares::kEqual;
using kqgtest::compares::kNotEqual;
using kqgtest::compares::kAlways;
constexpr uint32_t kOne = 0x3F800000;  // 1.0f
using kqgtest::regs::r0;
using kqgtest::regs::r1;
using kqgtest::regs::r2;
using kqgtest::regs::r3;
using kqgtest::regs::r4;
// Turns a routine's predicate number into its register: a block whose predicateNumber is 0 is
// tested through P(0), and its complement through P(1).
constexpr uint32_t P(uint32_t n) { return SCM_PRED_IFCONV_BASE + n; }

// Shared fixture: emits branches and additions, reads blocks and lists back, and runs routine 0.
// Allocation failures come from the allocator it inherits.
class IfPassesTest : public kqgtest::DataflowTablesTest {
protected:
    // Compares r0 with 0 and closes the block, so whatever is emitted next falls into a new one.
    // The target is not set here, because it usually does not exist yet; the caller links it with
    // ir.branch once the target is emitted.
    MIR_INST_EXC* branch(IrProgram& ir, uint32_t flowKind, uint32_t condCode) {
        MIR_INST_EXC* p = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(r0), imm(0)});
        p->flowKind = flowKind;
        p->condCode = condCode;
        ir.newBlock();
        return p;
    }
    // The register is both read and written, so its final value tells how often the instruction
    // ran: from 0, one run leaves 1.0f and a skipped one leaves 0. With `repeat` n the instruction
    // takes n + 1 slots.
    MIR_INST_EXC* add(IrProgram& ir, uint32_t dst, uint32_t repeat = 0) {
        return emit(ir, EU_FADD, gpr(dst), {gpr(dst), imm(kOne)}, repeat);
    }
    // r1, r2 and r3 after running routine 0 up to its return, for r0 = 0 and r0 = 1.
    std::vector<uint32_t> outcomes() {
        std::vector<uint32_t> out;
        // Both values are needed to take each side of a branch on r0. The result holds six words,
        // r1 to r3 for condition 0 and then for condition 1, so two calls compare lane for lane.
        for (uint32_t condition : {0u, 1u}) {
            kqgtest::MirInterpreter interpreter;
            interpreter.set(SCM_KIND_GENERAL, r0, condition);
            // The counters start from zero bits in a fresh interpreter, so nothing from the first
            // condition's run leaks into the second.
            for (uint32_t reg : {r1, r2, r3}) {
                interpreter.set(SCM_KIND_GENERAL, reg, 0);
            }
            EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            for (uint32_t reg : {r1, r2, r3}) {
                out.push_back(interpreter.get(SCM_KIND_GENERAL, reg));
            }
        }
        return out;
    }
    // Marks the instruction as a return through flowKind; the opcode alone is not what the tests
    // rely on. It gives no pointer back, so callers find the return at the end of the list.
    void ret(IrProgram& ir) { ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN; }
    // The block builder cuts the program before these instructions.
    static void startBlocks(std::initializer_list<MIR_INST_EXC*> firsts) {
        // Must run before ir.finish() and the building of the flow, which is when the marks turn
        // into block boundaries.
        for (MIR_INST_EXC* p : firsts) {
            scmSetMirFlag(p, SCM_MIRF_BLOCK_START, true);
        }
    }
    BASIC_BLOCK& block(uint32_t b) { return program()->routines[0].blocks[b]; }
    // Follows the links from the routine's first instruction and stops at lastMir, which is
    // included, even if the links go on. An empty routine gives an empty vector.
    std::vector<MIR_INST_EXC*> list(uint32_t routine = 0) {
        std::vector<MIR_INST_EXC*> out;
        const ROUTINE_EXC& r = program()->routines[routine];
        for (MIR_INST_EXC* p = r.firstMir; p != nullptr; p = p->nextInst) {
            out.push_back(p);
            if (p == r.lastMir) {
                break;
            }
        }
        return out;
    }
};

// ---- If simplification ------------------------------------------------------------------

// r1; if (r0 == 0) {} ; r2; ret — the branch goes and its block joins the next.
TEST_F(IfPassesTest, IfWithNothingInsideMergesIntoTheNextBlock) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFirst = add(ir, r1);
    MIR_INST_EXC* pIf = branch(ir, SCM_FLOW_IF_COMPARE, kEqual);
    MIR_INST_EXC* pJoin = add(ir, r2);
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    MIR_INST_EXC* pRet = ir.mir(EU_BLR);
    pRet->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    buildFlow();
    // Both numbers are taken before the pass: afterwards the branch is out of the list, and the
    // merge renumbers the instructions it moves.
    const uint32_t b = pIf->blockNo, t = pJoin->blockNo;
    ASSERT_EQ(scmIfSimplificationOpt_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(list(), (std::vector<MIR_INST_EXC*>{pFirst, pJoin, pRet}));
    EXPECT_TRUE(block(b).removed);
    EXPECT_FALSE(block(t).removed) << "the join block stays";
    // The surviving block is the join's, yet it now begins with pFirst, which stood in the
    // branch's block. Its number stays valid while the other block's number goes out of use.
    EXPECT_EQ(block(t).firstMir, pFirst);
    EXPECT_EQ(pFirst->blockNo, t);
    // The entry block used to lead to the removed block. Its edge has to be redirected on both
    // ends, with the entry listed exactly once among the predecessors and the removed block not at
    // all.
    EXPECT_EQ(block(SCM_BLOCK_ENTRY).succ[0], t);
    EXPECT_EQ(std::count(std::begin(block(t).preds), std::end(block(t).preds), SCM_BLOCK_ENTRY), 1);
    EXPECT_EQ(std::count(std::begin(block(t).preds), std::end(block(t).preds), b), 0);
}

// if (r0 == 0) { [then] } else { [else] } ; r3; ret with either part empty or both.
struct ElseShape {
    const char* what;
    bool thenPart;
    bool elsePart;
};

// Runs the same if-else program for each combination of empty and filled parts; the expected list
// and block records are derived from the two flags.
class IfElseShapeTest : public IfPassesTest, public ::testing::WithParamInterface<ElseShape> {};

TEST_P(IfElseShapeTest, EmptyPartsLoseTheirBranches) {
    const ElseShape& shape = GetParam();
    IrProgram ir(info(), 1);
    // The then-part and the jump over the else-part share one block, as no block is opened between
    // them. With an empty then-part that block holds the jump alone.
    MIR_INST_EXC* pIf = branch(ir, SCM_FLOW_IF_COMPARE, kEqual);
    MIR_INST_EXC* pThen = shape.thenPart ? add(ir, r1) : nullptr;
    MIR_INST_EXC* pElse = branch(ir, SCM_FLOW_ELSE, kAlways);
    MIR_INST_EXC* pElsePart = shape.elsePart ? add(ir, r2) : nullptr;
    ir.newBlock();
    MIR_INST_EXC* pJoin = add(ir, r3);
    // With no else-part, both the if and the jump at the end of the then-part lead to the join.
    ir.branch(pIf, pElsePart != nullptr ? pElsePart : pJoin, SCM_FLOW_IF_COMPARE);
    ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
    ret(ir);
    ir.finish();
    buildFlow();
    const uint32_t b = pIf->blockNo, x = pElse->blockNo, join = pJoin->blockNo;
    const uint32_t elseBlock = pElsePart != nullptr ? pElsePart->blockNo : SCM_NONE;
    // Taken before the pass, as it edits the program in place and no copy of the original is kept.
    const std::vector<uint32_t> before = outcomes();
    ASSERT_EQ(scmIfSimplificationOpt_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(outcomes(), before) << "the program computes what it did";
    std::vector<MIR_INST_EXC*> expected;
    // The if is still needed when at least one part has work to guard. With both parts empty its
    // two ways lead to the same place, and it goes too.
    if (shape.thenPart || shape.elsePart) {
        expected.push_back(pIf);
    }
    // The jump over the else-part survives only when both parts are filled: without a then-part
    // nothing has to skip the else-part, and without an else-part there is nothing to skip.
    for (MIR_INST_EXC* p : {pThen, shape.thenPart && shape.elsePart ? pElse : nullptr, pElsePart, pJoin}) {
        if (p != nullptr) {
            expected.push_back(p);
        }
    }
    // The return is taken from the list itself, since ret() hands out no pointer.
    expected.push_back(list().back());
    EXPECT_EQ(list(), expected);
    // The if used to branch to the else-part and fall into the jump. Now it falls into the
    // else-part and branches to the join, so the two ways have changed places and the condition
    // has to be inverted, equal to not equal, to keep the meaning.
    if (!shape.thenPart && shape.elsePart) {
        EXPECT_EQ(pIf->condCode, kNotEqual) << "the branch jumps over the else-part";
        EXPECT_EQ(pIf->branchTarget, pJoin);
        EXPECT_EQ(block(b).succ[0], elseBlock);
        EXPECT_EQ(block(b).succ[1], join);
        EXPECT_TRUE(block(x).removed);
        EXPECT_EQ(std::count(std::begin(block(join).preds), std::end(block(join).preds), b), 1);
    }
    // Here the condition stays as it was. Only the jump leaves the then-part's block, which
    // therefore ends without a branch and runs on into the join.
    if (shape.thenPart && !shape.elsePart) {
        EXPECT_EQ(pIf->branchTarget, pJoin);
        EXPECT_FALSE(block(x).removed) << "the then-part keeps its block";
        EXPECT_EQ(block(x).flowType, SCM_FLOW_NONE);
        EXPECT_EQ(block(b).succ[1], join);
    }
    if (!shape.thenPart && !shape.elsePart) {
        EXPECT_TRUE(block(b).removed);
        EXPECT_TRUE(block(x).removed);
        EXPECT_FALSE(block(join).removed);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, IfElseShapeTest,
                         ::testing::Values(ElseShape{"empty then", false, true}, ElseShape{"empty else", true, false},
                                           ElseShape{"both empty", false, false},
                                           ElseShape{"neither empty", true, true}),
                         kqgtest::nameOfWhat<ElseShape>);

// failAt(1) makes the first allocation fail and failAt(0) lifts that again. The pass has to report
// the failure and leave the instruction list untouched.
TEST_F(IfPassesTest, IfSimplificationReportsAFailedAllocation) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pIf = branch(ir, SCM_FLOW_IF_COMPARE, kEqual);
    ir.branch(pIf, add(ir, r2), SCM_FLOW_IF_COMPARE);
    ret(ir);
    ir.finish();
    buildFlow();
    const std::vector<MIR_INST_EXC*> before = list();
    allocator_.failAt(1);
    EXPECT_EQ(scmIfSimplificationOpt_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    allocator_.failAt(0);
    EXPECT_EQ(list(), before);
}

// ---- Early exits ------------------------------------------------------------------------

// Block 2 r4; block 3 the region: `count` instructions of `repeat` + 1 slots predicated by
// predicate 0; block 4 r3, where the region ends; ret.
class EarlyExitTest : public IfPassesTest {
protected:
    // Landmarks of the built program: the instruction before the region, the first one of the
    // region, and the one where an exit would land.
    struct Program {
        MIR_INST_EXC* before;
        MIR_INST_EXC* region;
        MIR_INST_EXC* end;
    };

    // The region takes count * (repeat + 1) slots, so 7 instructions with repeat 1 make 14.
    // `count` must be at least 1, because the region's first instruction is used to find its
    // block.
    Program regionProgram(uint32_t count, uint32_t repeat, uint32_t shaderType) {
        // The shader type sits in the upper half of the version word; it decides whether the exit
        // is limited to live lanes.
        info()->shaderVersion = shaderType << 16;
        IrProgram ir(info(), 1);
        Program p{};
        p.before = add(ir, r4);
        ir.newBlock();
        for (uint32_t i = 0; i < count; ++i) {
            MIR_INST_EXC* pInst = add(ir, r1, repeat);
            p.region = p.region != nullptr ? p.region : pInst;
        }
        ir.newBlock();
        p.end = add(ir, r3);
        ret(ir);
        startBlocks({p.region, p.end});
        ir.finish();
        buildFlow();
        // Two predicates make one pair: 0 for the region and 1 for its complement.
        program()->routines[0].predicateCount = 2;
        BASIC_BLOCK& region = block(p.region->blockNo);
        // These fields are filled by hand because no if-conversion pass runs here. They can be set
        // only now, as the block records come from buildFlow().
        region.hasPredicate = 1;
        region.predicateNumber = 0;
        region.earlyExitCandidate = 1;
        region.earlyExitTarget = p.end;
        flags_.assign(program()->routines[0].blockSlots, 0);
        return p;
    }

    // Bit n of `written` says that predicate n is written somewhere: 0x1 means only predicate 0,
    // 0x2 only its complement.
    int insert(uint64_t written) {
        return scmInsertIFALLForEarlyExit_exc(info(), 0, &written, &program()->routines[0].ifConv, flags_.data());
    }

    // One word for each block slot, sized by regionProgram() and handed to the pass; insert() must
    // not be called before it is filled.
    std::vector<uint32_t> flags_;
};

// `kept` says whether a region of count * (repeat + 1) slots is long enough for its exit. The
// cases lie around the limit: 13 and 12 slots get none, 14 do, however the slots are split into
// instructions.
struct RegionCase {
    const char* what;
    uint32_t count;
    uint32_t repeat;
    bool kept;
};

class EarlyExitRegionTest : public EarlyExitTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(EarlyExitRegionTest, ShortRegionsKeepNoExit) {
    const RegionCase& c = GetParam();
    const Program p = regionProgram(c.count, c.repeat, SCM_SHADER_VERTEX);
    ASSERT_EQ(insert(1), SCM_STATUS_SUCCESS);
    // An inserted exit stands right before the region; without one, the same link leads back to
    // `before`.
    MIR_INST_EXC* pIfall = p.region->prevInst;
    if (!c.kept) {
        EXPECT_EQ(pIfall, p.before);
        EXPECT_EQ(block(p.before->blockNo).lastMir, p.before);
        return;
    }
    ASSERT_EQ(pIfall->opcodeWord, EU_IFALL);
    EXPECT_EQ(pIfall->prevInst, p.before);
    EXPECT_EQ(pIfall->flowKind, SCM_FLOW_BRANCH_A);
    EXPECT_EQ(pIfall->branchTarget, p.end);
    // A branch may land only at the start of a block, so the target has to carry the mark.
    EXPECT_TRUE(scmMirFlag(p.end, SCM_MIRF_BLOCK_START));
    EXPECT_TRUE(scmMirFlag(pIfall, SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_EQ(pIfall->blockNo, p.before->blockNo) << "the exit ends the block before the region";
    EXPECT_EQ(block(p.before->blockNo).lastMir, pIfall);
    EXPECT_EQ(pIfall->src[0].regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pIfall->src[0].regNo, P(0));
    EXPECT_EQ(pIfall->src[0].modifier, 1u) << "jumps when the predicate is off in every lane";
    // In a vertex shader the exit itself is predicated by the live lanes.
    EXPECT_EQ(pIfall->pred[3].regNo, SCM_PRED_LIVE_LANES);
    EXPECT_EQ(pIfall->pred[3].present, 1u);
}

INSTANTIATE_TEST_SUITE_P(Regions, EarlyExitRegionTest,
                         ::testing::Values(RegionCase{"13 slots", 13, 0, false}, RegionCase{"14 slots", 14, 0, true},
                                           RegionCase{"7 instructions of two slots", 7, 1, true},
                                           RegionCase{"6 instructions of two slots", 6, 1, false}),
                         kqgtest::nameOfWhat<RegionCase>);

// The written predicate decides the register tested; pixel shaders run the exit on every lane.
TEST_F(EarlyExitTest, ExitTestsTheComplementWhenOnlyItIsWritten) {
    const Program p = regionProgram(14, 0, SCM_SHADER_PIXEL);
    // Only bit 1 is set, so predicate 0's own register cannot be tested. The exit reads P(1)
    // without negation: the complement being on in every lane means that no lane needs the region.
    ASSERT_EQ(insert(0x2), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pIfall = p.region->prevInst;
    ASSERT_EQ(pIfall->opcodeWord, EU_IFALL);
    EXPECT_EQ(pIfall->src[0].regNo, P(1));
    EXPECT_EQ(pIfall->src[0].modifier, 0u);
    EXPECT_EQ(pIfall->pred[3].present, 0u);
}

// A predicated block between the exit and its target whose K set names a branch block
// before the exit's block drops the exit.
TEST_F(EarlyExitTest, ExitAcrossAnEarlierBranchIsDropped) {
    // The exit would end block 3, right before the region. Item -2 drops it, as block 2 comes
    // before block 3; item 3 names the exit's own block, which is not earlier, and the exit stays.
    struct Case {
        int32_t item;
        bool kept;
    };
    for (const Case c : {Case{-2, false}, Case{3, true}}) {
        restartProgram(64, 2048);
        info()->shaderVersion = SCM_SHADER_VERTEX << 16;
        IrProgram ir(info(), 1);
        add(ir, r4);
        ir.newBlock();
        MIR_INST_EXC* pOuter = add(ir, r2);  // block 3: predicate 2
        ir.newBlock();
        MIR_INST_EXC* pRegion = add(ir, r1);  // block 4: the region, predicate 0
        // With the first instruction this makes 14 slots, enough for an exit, so a dropped exit is
        // due to the K item and not to the length.
        for (uint32_t i = 0; i < 13; ++i) {
            add(ir, r1);
        }
        ir.newBlock();
        MIR_INST_EXC* pInner = add(ir, r2);  // block 5: predicate 1, its K set holds the item
        ir.newBlock();
        MIR_INST_EXC* pEnd = add(ir, r3);
        ret(ir);
        startBlocks({pOuter, pRegion, pInner, pEnd});
        ir.finish();
        buildFlow();
        ROUTINE_EXC& routine = program()->routines[0];
        routine.predicateCount = 4;
        // A K set is found by an index into this pool, and SCM_NONE as the index means an empty
        // set. The array must outlive the call, since the pool only points to it.
        BLOCK_SET_ITEM_EXC items[] = {{c.item, SCM_NONE, 0}};
        IF_CONV_EXC pool{items, 1, 1};
        const uint32_t predicates[][2] = {{pOuter->blockNo, 2}, {pRegion->blockNo, 0}, {pInner->blockNo, 1}};
        for (const auto& [b, n] : predicates) {
            block(b).hasPredicate = 1;
            block(b).predicateNumber = n;
            block(b).kSet.first = SCM_NONE;
        }
        // Has to follow the loop above, which empties the K set of each predicated block, this one
        // included.
        block(pInner->blockNo).kSet.first = 0;
        block(pRegion->blockNo).earlyExitCandidate = 1;
        block(pRegion->blockNo).earlyExitTarget = pEnd;
        std::vector<uint32_t> flags(routine.blockSlots, 0);
        // All four predicates count as written, so the choice of register cannot be what decides
        // the case.
        const uint64_t written = 0xF;
        ASSERT_EQ(scmInsertIFALLForEarlyExit_exc(info(), 0, &written, &pool, flags.data()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(pRegion->prevInst->opcodeWord == EU_IFALL, c.kept) << "K item " << c.item;
    }
}

// Then-part on predicate 0, else-part on its partner 1, only predicate 0 written: the
// else-part's exit tests predicate 0 itself, true in every lane when no lane runs the else.
TEST_F(EarlyExitTest, ElsePartExitTestsTheWrittenPartner) {
    info()->shaderVersion = SCM_SHADER_VERTEX << 16;
    IrProgram ir(info(), 1);
    add(ir, r4);
    std::vector<MIR_INST_EXC*> firsts;
    for (uint32_t part = 0; part < 2; ++part) {
        firsts.push_back(add(ir, r1));
        // Starts at 1 because the part's first instruction is already emitted; each part has
        // exactly SCM_EARLY_EXIT_MIN_SLOTS slots, the least that keeps an exit.
        for (uint32_t i = 1; i < SCM_EARLY_EXIT_MIN_SLOTS; ++i) {
            add(ir, r1);
        }
    }
    MIR_INST_EXC* pEnd = add(ir, r3);
    ret(ir);
    startBlocks({firsts[0], firsts[1], pEnd});
    ir.finish();
    buildFlow();
    program()->routines[0].predicateCount = 2;
    // Each part's exit skips just that part: the then-part's lands on the else-part, the
    // else-part's on the join.
    MIR_INST_EXC* regionEnds[] = {firsts[1], pEnd};
    for (uint32_t part = 0; part < 2; ++part) {
        BASIC_BLOCK& region = block(firsts[part]->blockNo);
        region.hasPredicate = 1;
        region.predicateNumber = part;
        region.earlyExitCandidate = 1;
        region.earlyExitTarget = regionEnds[part];
    }
    flags_.assign(program()->routines[0].blockSlots, 0);
    ASSERT_EQ(insert(0x1), SCM_STATUS_SUCCESS);
    const MIR_INST_EXC* pThenExit = firsts[0]->prevInst;
    const MIR_INST_EXC* pElseExit = firsts[1]->prevInst;
    ASSERT_EQ(pThenExit->opcodeWord, EU_IFALL);
    ASSERT_EQ(pElseExit->opcodeWord, EU_IFALL);
    // Both exits read the same register and differ only in the modifier: 1 leaves when predicate 0
    // is off in every lane, 0 when it is on in every lane.
    EXPECT_EQ(pThenExit->src[0].regNo, P(0));
    EXPECT_EQ(pThenExit->src[0].modifier, 1u);
    EXPECT_EQ(pThenExit->branchTarget, firsts[1]);
    EXPECT_EQ(pElseExit->src[0].regNo, P(0));
    EXPECT_EQ(pElseExit->src[0].modifier, 0u);
    EXPECT_EQ(pElseExit->branchTarget, pEnd);
    EXPECT_EQ(pElseExit->blockNo, pThenExit->nextInst->blockNo) << "the else exit ends the then-part's block";
}

TEST_F(EarlyExitTest, ManyPredicatesOrAFailedAllocationInsertNothing) {
    const Program p = regionProgram(20, 0, SCM_SHADER_VERTEX);
    // One more than the 64 bits of the `written` word. The region's 20 slots would be enough for
    // an exit, so the count alone holds it back, and the pass still reports success.
    program()->routines[0].predicateCount = 65;
    EXPECT_EQ(insert(1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(p.region->prevInst, p.before);
    program()->routines[0].predicateCount = 2;
    allocator_.failAt(1);
    EXPECT_EQ(insert(1), SCM_STATUS_OUT_OF_MEMORY);
    allocator_.failAt(0);
    EXPECT_EQ(p.region->prevInst, p.before);
}

// A returning block of a recursive routine gets an exit to the routine's end on the
// complement of its predicate; otherwise nothing is inserted.
TEST_F(IfPassesTest, ReturnExitOnlyInRecursiveRoutines) {
    // The exit needs both: a routine that calls itself and a block marked as returning. Each of
    // the other two cases switches one of them off.
    struct Case {
        bool recursive;
        bool returnExit;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        restartProgram(64, 2048);
        info()->shaderVersion = SCM_SHADER_PIXEL << 16;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pReturning = add(ir, r1);
        MIR_INST_EXC* pNext = add(ir, r2);
        add(ir, r3);
        startBlocks({pNext});
        ir.finish();
        buildFlow();
        ROUTINE_EXC& routine = program()->routines[0];
        // The flag is set or cleared by hand, with no call in the program, and the routine's other
        // flags are kept.
        routine.flags = static_cast<uint8_t>(c.recursive ? routine.flags | SCM_ROUTINE_SELF_CALL
                                                         : routine.flags & ~SCM_ROUTINE_SELF_CALL);
        block(pReturning->blockNo).earlyExitIsReturn = c.returnExit ? 1 : 0;
        MIR_SRC_REG predicate{};
        predicate.regKind = SCM_KIND_PREDICATE;
        predicate.regNo = P(3);
        // The predicate comes in negated; the exit must test its complement, so the inserted
        // operand is expected with modifier 0.
        predicate.modifier = 1;
        ASSERT_EQ(scmInsertIFALLForReturn_exc(info(), 0, pReturning->blockNo, &predicate), SCM_STATUS_SUCCESS);
        // Unlike the region exits, this one goes after the block's instructions: the block does
        // its work first and then leaves.
        MIR_INST_EXC* pExit = pReturning->nextInst;
        if (!(c.recursive && c.returnExit)) {
            EXPECT_EQ(pExit, pNext);
            continue;
        }
        ASSERT_EQ(pExit->opcodeWord, EU_IFALL);
        EXPECT_EQ(pExit->nextInst, pNext);
        EXPECT_EQ(block(pReturning->blockNo).lastMir, pExit);
        EXPECT_EQ(pExit->branchTarget, routine.lastMir);
        EXPECT_EQ(pExit->src[0].regNo, P(3));
        EXPECT_EQ(pExit->src[0].modifier, 0u);
        EXPECT_EQ(pExit->pred[3].present, 0u) << "pixel shaders run it on every lane";
    }
}

// ---- Check marks ------------------------------------------------------------------------

// r0 = FMUL; r1 = FADD_chk r0; r2 = FADD_chk r0; r3 = FADD_chk r4 (nothing reaches r4).
TEST_F(IfPassesTest, OnlyTheFirstCheckedReaderOfADefinitionKeepsItsMark) {
    // Only a single routine with a single block is thinned; each of the other two layouts breaks
    // one of these conditions and must keep its marks.
    struct Layout {
        const char* what;
        uint32_t routines;
        bool split;  // a second block
    };
    for (const Layout layout : {Layout{"one block", 1, false}, Layout{"two blocks", 1, true},
                                Layout{"two routines", 2, false}}) {
        restartProgram(64, 2048);
        IrProgram ir(info(), layout.routines);
        emit(ir, EU_FMUL, gpr(r0), {gpr(r1), gpr(r2)});
        std::vector<MIR_INST_EXC*> readers;
        for (uint32_t dst : {r1, r2}) {
            readers.push_back(emit(ir, EU_FADD, gpr(dst), {gpr(r0), imm(1)}));
        }
        readers.push_back(emit(ir, EU_FADD, gpr(r3), {gpr(r4), imm(1)}));
        for (MIR_INST_EXC* p : readers) {
            // A check is recorded twice, as a flag on the instruction and as a bit on the source
            // operand it concerns.
            scmSetMirFlag(p, SCM_MIRF_CHECK_READ, true);
            p->src[0].chanSel |= SCM_SRC_CHECK;
        }
        if (layout.routines == 2) {
            ir.mir(EU_FADD, 1);
        }
        if (layout.split) {
            startBlocks({readers[1]});
        }
        buildTables(ir);
        if (layout.split) {
            ASSERT_GT(program()->routines[0].blockCount, 1u);
        }
        const bool thinned = layout.routines == 1 && !layout.split;
        // The failing call comes first, on the still unthinned program, so the same program can
        // then serve for the successful run.
        if (thinned) {
            allocator_.failAt(1);
            EXPECT_EQ(scmMinimizeCheckDependencies_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
            allocator_.failAt(0);
            EXPECT_TRUE(scmMirFlag(readers[1], SCM_MIRF_CHECK_READ)) << "a failed allocation changes nothing";
        }
        ASSERT_EQ(scmMinimizeCheckDependencies_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(scmMirFlag(readers[0], SCM_MIRF_CHECK_READ)) << layout.what;
        // The second reader's mark is redundant after the first one's check of r0. The third goes
        // for another reason: no definition reaches r4, so there is nothing to wait for.
        EXPECT_EQ(scmMirFlag(readers[1], SCM_MIRF_CHECK_READ), !thinned) << layout.what;
        EXPECT_EQ(scmMirFlag(readers[2], SCM_MIRF_CHECK_READ), !thinned) << layout.what;
    }
}

// ---- Predicate copies -------------------------------------------------------------------

// p1 = AND p5, p6; p2 = AND p1, p1 (the copy); then the readers of p2, all in the last
// routine (an earlier one holds no predicate copy).
struct CopyCase {
    // `forwarded` says whether AND readers end up reading p1 instead of p2. It does not say that
    // the copy disappears, which also depends on the other reader.
    const char* what;
    uint32_t otherReader;  // opcode of a second reader, 0 for none
    bool redefine;         // p1 is written again before the readers
    bool forwarded;
    uint32_t routine = 0;  // the routine of the instructions above
};

class PredicateCopyTest : public IfPassesTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(PredicateCopyTest, AndReadersReadTheCopiedPredicate) {
    const CopyCase& c = GetParam();
    IrProgram ir(info(), c.routine + 1);
    if (c.routine != 0) {
        // Gives the first routine an ordinary AND of two different predicates, so the copy has to
        // be found in a routine that is not the first.
        emit(ir, EU_AND, pred(P(9)), {pred(P(5)), pred(P(6))});
    }
    const uint32_t r = c.routine;
    emit(ir, EU_AND, pred(P(1)), {pred(P(5)), pred(P(6))}, 0, r);
    MIR_INST_EXC* pCopy = emit(ir, EU_AND, pred(P(2)), {pred(P(1)), pred(P(1))}, 0, r);
    if (c.redefine) {
        // From here on p1 no longer holds what p2 copied, so a reader redirected to p1 would get
        // the new value.
        emit(ir, EU_AND, pred(P(1)), {pred(P(7)), pred(P(8))}, 0, r);
    }
    // This reader takes p2 as its first source and the other one as its second, so both operand
    // positions are covered.
    MIR_INST_EXC* pReader = emit(ir, EU_AND, pred(P(3)), {pred(P(2)), pred(P(7))}, 0, r);
    MIR_INST_EXC* pOther =
        c.otherReader != 0 ? emit(ir, c.otherReader, pred(P(4)), {pred(P(8)), pred(P(2))}, 0, r) : nullptr;
    buildTables(ir);
    scmCalculationSimplify_exc(info());
    const std::vector<MIR_INST_EXC*> after = list(r);
    const bool copyLeft = std::find(after.begin(), after.end(), pCopy) != after.end();
    const bool otherIsAnd = pOther != nullptr && pOther->opcodeWord == EU_AND;
    // The copy can go only when nobody reads p2 any more. With an OR as second reader, the AND
    // moves to p1 while the OR stays on p2, and the copy has to remain for it.
    EXPECT_EQ(copyLeft, !c.forwarded || (pOther != nullptr && !otherIsAnd)) << c.what;
    EXPECT_EQ(pReader->src[0].regNo, c.forwarded ? P(1) : P(2)) << c.what;
    if (pOther != nullptr) {
        EXPECT_EQ(pOther->src[1].regNo, otherIsAnd ? P(1) : P(2)) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, PredicateCopyTest,
                         ::testing::Values(CopyCase{"only AND readers", EU_AND, false, true},
                                           CopyCase{"an OR reader too", EU_OR, false, true},
                                           CopyCase{"p1 written again in between", 0, true, false},
                                           CopyCase{"a copy in the second routine", EU_AND, false, true, 1}),
                         kqgtest::nameOfWhat<CopyCase>);

}  // namespace
