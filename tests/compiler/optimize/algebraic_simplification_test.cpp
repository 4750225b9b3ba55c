#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"
#include "compiler/optimize/scm_optimize_exc.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace algebraic_simplification_test {

namespace {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

constexpr uint64_t kAlgebraicBit = 1ull << 15;
constexpr uint32_t kNegate = 1;

uint32_t f(float x) { return std::bit_cast<uint32_t>(x); }

// Straight-line programs of one block, or of three (an if on c9.x whose arm writes o4,
// then a join): the trees are built or the pass runs on block 2. Runs before and after the
// pass compute the same, floats within the rounding tolerance.
class AlgebraicTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(IrProgram&)>;

    MIR_INST_EXC* op(IrProgram& ir, uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs) {
        return StraightLineProgramTest::op(ir, word, dst, srcs);
    }

    static int pass(SCM_SHADER_INFO_EXC* pInfo) { return scmAlgebraicSimplification_exc(pInfo); }

    std::string run(const Fill& fill) {
        return runPass(fill, kqgtest::PS40, pass, true, kqgtest::kRoundingTolerance);
    }

    // Block 2 holds `first`, the join block `join`, which returns its first instruction
    // (null when it makes none).
    bool buildBranching(const Fill& first, const std::function<MIR_INST_EXC*(IrProgram&)>& join) {
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::PS40;
        IrProgram ir(info(), 1);
        first(ir);
        MIR_INST_EXC* pIf = op(ir, EU_IB, {SCM_KIND_NULL, 0}, {patternConstant(9), imm(0)});
        pIf->flowKind = SCM_FLOW_IF_COMPARE;
        pIf->condCode = 2;
        ir.newBlock();
        op(ir, EU_FMOV, patternOutput(4), {imm(f(1.0f))});
        ir.newBlock();
        MIR_INST_EXC* pJoinFirst = join(ir);
        MIR_INST_EXC* pReturn = op(ir, EU_BLR, {SCM_KIND_NULL, 0}, {});
        pReturn->flowKind = SCM_FLOW_RETURN;
        ir.branch(pIf, pJoinFirst != nullptr ? pJoinFirst : pReturn, SCM_FLOW_IF_COMPARE);
        ir.finish();
        buildFlow();
        return kqgtest::settleUnreachedReads(info()) == SCM_STATUS_SUCCESS;
    }

    // The tree of the instruction, built as the pass builds it.
    MIR_TREE_STRUCT tree(MIR_INST_EXC* pRoot) {
        MIR_TREE_STRUCT t{};
        EXPECT_EQ(scmTraverseTree_exc(info(), 0, SCM_BLOCK_FIRST_REAL, pRoot, &t, 0, 1), SCM_STATUS_SUCCESS);
        t.root = 0;
        trees_.push_back(t);
        return t;
    }

    // The leaves as "source register" texts, linked ones marked.
    static std::vector<std::string> leaves(const MIR_TREE_STRUCT& t) {
        std::vector<std::string> out;
        for (uint32_t l = 0; l < t.leafCount; ++l) {
            const MIR_TREE_LEAF& leaf = t.leaves[l];
            const MIR_SRC_REG& src = leaf.leafInst->src[leaf.srcIndex];
            out.push_back((leaf.linked ? "linked " : "") + std::to_string(src.regKind) + ":" + std::to_string(src.regNo) +
                          (src.modifier != 0 ? " neg" : ""));
        }
        return out;
    }

    void TearDown() override {
        for (MIR_TREE_STRUCT& t : trees_) {
            scmFreeCompilerMemory_exc(&context_, t.nodes);
            scmFreeCompilerMemory_exc(&context_, t.leaves);
        }
        StraightLineProgramTest::TearDown();
    }

private:
    std::vector<MIR_TREE_STRUCT> trees_;
};

std::string reg(MirOperand operand) { return std::to_string(operand.kind) + ":" + std::to_string(operand.reg); }

const MirOperand a = patternConstant(1), b = patternConstant(2), c = patternConstant(3);
const MirOperand t1 = patternTemp(1), t2 = patternTemp(2), t3 = patternTemp(3), x = patternTemp(5), y = patternTemp(6);

// The edge cases of the trees: which producers become nodes and which operands stay leaves.
TEST_F(AlgebraicTest, TreesTakeProducersWhoseValueNothingElseReads) {
    MIR_INST_EXC* pRoot = nullptr;
    const auto sum = [&](bool readAgain) {
        return [&, readAgain](IrProgram& ir) {
            op(ir, EU_FADD, t1, {a, b});
            pRoot = op(ir, EU_FADD, t2, {t1, c});
            op(ir, EU_FMOV, patternOutput(0), {t2});
            if (readAgain) {
                op(ir, EU_FMOV, patternOutput(1), {t1});
            }
        };
    };
    ASSERT_TRUE(build(sum(false), kqgtest::PS40));
    MIR_TREE_STRUCT t = tree(pRoot);
    EXPECT_EQ(t.nodeCount, 2u);
    EXPECT_EQ(leaves(t), (std::vector<std::string>{reg(c), reg(a), reg(b)}));
    EXPECT_EQ(t.nodes[1].parent, 0u);
    EXPECT_TRUE(scmMirFlag(t.nodes[1].inst, SCM_MIRF_IN_TREE));

    ASSERT_TRUE(build(sum(true), kqgtest::PS40));
    t = tree(pRoot);
    EXPECT_EQ(t.nodeCount, 1u) << "t1 is read later";
    EXPECT_EQ(leaves(t), (std::vector<std::string>{reg(c), reg(t1)}));

    // In a shader of more blocks the value may live on after its block.
    ASSERT_TRUE(buildBranching(sum(false), [](IrProgram&) { return nullptr; }));
    t = tree(pRoot);
    EXPECT_EQ(t.nodeCount, 1u);

    // x + -(y + z): the inner sum is built negated.
    MIR_INST_EXC* pInner = nullptr;
    ASSERT_TRUE(build(
        [&](IrProgram& ir) {
            pInner = op(ir, EU_FADD, t1, {b, c});
            pRoot = op(ir, EU_FADD, t2, {a, t1});
            pRoot->src[1].modifier = kNegate;
            op(ir, EU_FMOV, patternOutput(0), {t2});
        },
        kqgtest::PS40));
    t = tree(pRoot);
    EXPECT_EQ(t.nodeCount, 2u);
    EXPECT_EQ(pRoot->src[1].modifier, 0u);
    EXPECT_EQ(pInner->src[0].modifier, kNegate);
    EXPECT_EQ(pInner->src[1].modifier, kNegate);

    // x * RCP(y): the reciprocal's operand is a leaf linked to the product's.
    ASSERT_TRUE(build(
        [&](IrProgram& ir) {
            op(ir, EU_RCP, t1, {b});
            pRoot = op(ir, EU_FMUL, t2, {a, t1});
            op(ir, EU_FMOV, patternOutput(0), {t2});
        },
        kqgtest::PS40));
    t = tree(pRoot);
    EXPECT_EQ(t.nodeCount, 1u);
    EXPECT_EQ(leaves(t), (std::vector<std::string>{reg(a), reg(t1), "linked " + reg(b)}));
    EXPECT_EQ(t.leaves[2].ownerNode, 1u);

    // A CUT or an indexed store between producer and reader ends the search.
    for (const uint32_t barrier : {EU_CUT, EU_STT_IND}) {
        ASSERT_TRUE(build(
            [&](IrProgram& ir) {
                op(ir, EU_FADD, t1, {a, b});
                if (barrier == EU_CUT) {
                    op(ir, EU_CUT, {SCM_KIND_NULL, 0}, {});
                } else {
                    op(ir, EU_STT_IND, {SCM_KIND_NULL, 0}, {imm(0), t3});
                }
                pRoot = op(ir, EU_FADD, t2, {t1, c});
                op(ir, EU_FMOV, patternOutput(0), {t2});
            },
            kqgtest::GS40));
        t = tree(pRoot);
        EXPECT_EQ(t.nodeCount, 1u) << std::hex << barrier;
    }
}

struct Case {
    const char* what;
    AlgebraicTest::Fill fill;
    const char* after;
};

// The edge cases of the pass, as it leaves the MIR.
TEST_F(AlgebraicTest, ConstantsFoldDuplicatesGoAndReciprocalsMerge) {
    const Case cases[] = {
        {"(a + 1) + (b + 2) is a + b + 3",
         [&](IrProgram& ir) {
             op(ir, EU_FADD, t1, {a, imm(f(1.0f))});
             op(ir, EU_FADD, t2, {b, imm(f(2.0f))});
             op(ir, EU_FADD, t3, {t1, t2});
             op(ir, EU_FMOV, patternOutput(0), {t3});
         },
         "FADD R8(0), c2[0], c1[0]\nFADD R12(0), 0x40400000, R8(0)\nFMOV R815104(0), R12(0)\nBLR\n"},
        {"x & y & x is x & y",
         [&](IrProgram& ir) {
             op(ir, EU_FMOV, x, {a});
             op(ir, EU_FMOV, y, {b});
             op(ir, EU_AND, t1, {x, y});
             op(ir, EU_AND, t2, {t1, x});
             op(ir, EU_FMOV, patternOutput(0), {t2});
         },
         "FMOV R20(0), c1[0]\nFMOV R24(0), c2[0]\nAND R8(0), R20(0), R24(0)\nFMOV R815104(0), R8(0)\nBLR\n"},
        {"a root x & x goes and its readers read x",
         [&](IrProgram& ir) {
             op(ir, EU_AND, t1, {a, a});
             op(ir, EU_AND, t2, {t1, a});
             op(ir, EU_FMOV, patternOutput(0), {t2});
         },
         "FMOV R815104(0), c1[0]\nBLR\n"},
        {"RCP a times RCP b is one RCP of a times b",
         [&](IrProgram& ir) {
             op(ir, EU_RCP, t1, {a});
             op(ir, EU_RCP, t2, {b});
             op(ir, EU_FMUL, t3, {t1, t2});
             op(ir, EU_FMOV, patternOutput(0), {t3});
         },
         "FMUL R4(0), c1[0], c2[0]\nRCP R12(0), R4(0)\nFMOV R815104(0), R12(0)\nBLR\n"},
        {"an FMAD tree exchanges nothing",
         [&](IrProgram& ir) {
             op(ir, EU_FMUL, t1, {a, imm(f(2.0f))});
             op(ir, EU_FMAD, t2, {t1, imm(f(3.0f)), b});
             op(ir, EU_FMOV, patternOutput(0), {t2});
         },
         "FMUL R4(0), c1[0], 0x40000000\nFMAD R8(0), R4(0), 0x40400000, c2[0]\nFMOV R815104(0), R8(0)\nBLR\n"},
    };
    for (const Case& one : cases) {
        EXPECT_EQ(run(one.fill), one.after) << one.what;
    }
}

// In a shader of more blocks a root x & x stays: a later block may read its register.
TEST_F(AlgebraicTest, ARootOfDuplicatesStaysWhenItsValueMayLeaveTheBlock) {
    MIR_INST_EXC* pRoot = nullptr;
    ASSERT_TRUE(buildBranching(
        [&](IrProgram& ir) {
            op(ir, EU_AND, t1, {a, a});
            pRoot = op(ir, EU_AND, t2, {t1, a});
            op(ir, EU_FMOV, t1, {b});  // the inner value ends in the block
            op(ir, EU_FMOV, patternOutput(0), {t2});
        },
        [&](IrProgram& ir) { return op(ir, EU_FMOV, patternOutput(1), {t2}); }));
    const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
    ASSERT_EQ(pass(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), false), "");
    EXPECT_EQ(pRoot->opcodeWord, EU_AND);
    EXPECT_EQ(program()->routines[0].firstMir, pRoot) << "the inner x & x went";
    EXPECT_EQ(pRoot->src[0].regNo, a.reg);
    EXPECT_EQ(pRoot->src[1].regNo, a.reg);
}

// The longest chain of FADDs that feed each other in routine 0.
uint32_t longestSumChain(SCM_SHADER_INFO_EXC* pInfo) {
    std::map<uint32_t, uint32_t> depth;
    uint32_t longest = 0;
    for (MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord != EU_FADD) {
            continue;
        }
        const auto of = [&](const MIR_SRC_REG& src) { return src.regKind == SCM_KIND_GENERAL ? depth[src.regNo] : 0; };
        depth[p->dst.regNo] = 1 + std::max(of(p->src[0]), of(p->src[1]));
        longest = std::max(longest, depth[p->dst.regNo]);
    }
    return longest;
}

// A left-deep chain of seven FADDs becomes a tree of depth 3: no node's sides differ by two
// or more.
TEST_F(AlgebraicTest, DeepChainsAreRebalanced) {
    ASSERT_TRUE(build(
        [&](IrProgram& ir) {
            MirOperand sum = patternConstant(1);
            for (uint32_t i = 1; i <= 7; ++i) {
                op(ir, EU_FADD, patternTemp(10 + i), {sum, patternConstant(1 + i)});
                sum = patternTemp(10 + i);
            }
            op(ir, EU_FMOV, patternOutput(0), {sum});
        },
        kqgtest::PS40));
    EXPECT_EQ(longestSumChain(info()), 7u);
    const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
    ASSERT_EQ(pass(info()), SCM_STATUS_SUCCESS);
    EXPECT_LT(longestSumChain(info()), 5u) << printedMir(0);
    EXPECT_EQ(kqgtest::countMir(info()), 9u);
    // The tree over the same chain again: seven nodes, none with sides two apart.
    MIR_INST_EXC* pRoot = program()->routines[0].lastMir->prevInst->prevInst;
    MIR_TREE_STRUCT t = tree(pRoot);
    scmComputeTreeDepth_exc(info(), &t, 0);
    EXPECT_EQ(t.nodeCount, 7u);
    for (uint32_t n = 0; n < t.nodeCount; ++n) {
        const MIR_TREE_NODE& node = t.nodes[n];
        EXPECT_LT(std::max(node.leftDepth, node.rightDepth) - std::min(node.leftDepth, node.rightDepth), 2u) << n;
    }
    EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), true, kqgtest::kRoundingTolerance), "");
}

// A multiply-add takes part in an exchange only through a source of kind 37 or 43.
TEST_F(AlgebraicTest, MultiplyAddsExchangeOperandsOnlyThroughTheirSpecialKinds) {
    MIR_INST_EXC* pMul = nullptr;
    MIR_INST_EXC* pMad = nullptr;
    ASSERT_TRUE(build(
        [&](IrProgram& ir) {
            pMul = op(ir, EU_FMUL, t1, {a, imm(f(2.0f))});
            pMad = op(ir, EU_FMAD, t2, {t1, imm(f(3.0f)), b});
            op(ir, EU_FMOV, patternOutput(0), {t2});
        },
        kqgtest::PS40));
    int later = 0;
    EXPECT_EQ(scmCheckAbortSwitch_exc(info(), 0, SCM_BLOCK_FIRST_REAL, pMul, 1, pMad, 1, &later), 1);
    EXPECT_EQ(later, 1);
    pMad->src[2].regKind = 37;
    EXPECT_EQ(scmCheckAbortSwitch_exc(info(), 0, SCM_BLOCK_FIRST_REAL, pMul, 1, pMad, 1, &later), 0);
    pMad->src[2].regKind = 43;
    EXPECT_EQ(scmCheckAbortSwitch_exc(info(), 0, SCM_BLOCK_FIRST_REAL, pMad, 1, pMul, 1, &later), 0);
    EXPECT_EQ(later, 0);
}

// Folding rewrites the block's later readers; the instruction stays while a later block
// may read its register, and goes in a shader of one block.
TEST_F(AlgebraicTest, FoldingKeepsAValueThatAnotherBlockReads) {
    MIR_INST_EXC* pSum = nullptr;
    MIR_INST_EXC* pReader = nullptr;
    const auto first = [&](IrProgram& ir) {
        pSum = op(ir, EU_FADD, t1, {imm(f(1.0f)), imm(f(2.0f))});
        pReader = op(ir, EU_FMUL, patternOutput(0), {t1, a});
    };
    ASSERT_TRUE(buildBranching(first, [&](IrProgram& ir) { return op(ir, EU_FMOV, patternOutput(1), {t1}); }));
    const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
    const uint32_t instructions = kqgtest::countMir(info());
    EXPECT_EQ(scmTryConstantFolding_exc(info(), 0, SCM_BLOCK_FIRST_REAL, pSum), 1);
    EXPECT_EQ(pReader->src[0].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pReader->src[0].regNo, f(3.0f));
    EXPECT_EQ(kqgtest::countMir(info()), instructions);
    EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), false), "");

    ASSERT_TRUE(build(first, kqgtest::PS40));
    EXPECT_EQ(scmTryConstantFolding_exc(info(), 0, SCM_BLOCK_FIRST_REAL, pSum), 1);
    EXPECT_EQ(printedMir(0), "FMUL R815104(0), 0x40400000, c1[0]\nBLR\n");
    // Sources that are not all constants do not fold.
    EXPECT_EQ(scmTryConstantFolding_exc(info(), 0, SCM_BLOCK_FIRST_REAL, pReader), 0);
}

// Random blocks of FADD, FMUL, IADD, AND and OR chains over constants, immediates and
// reciprocals: the same before and after the pass (floats within the rounding tolerance).
TEST_F(AlgebraicTest, RandomBlocksComputeTheSame) {
    const uint32_t words[] = {EU_FADD, EU_FADD, EU_FMUL, EU_FMUL, EU_IADD, EU_AND, EU_OR, EU_RCP, EU_FMAD};
    const uint32_t removed = sweepRandomStraightLine(
        [&](IrProgram& ir, std::mt19937& random) {
            const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
            std::vector<MirOperand> values;
            for (uint32_t i = 0; i < 3; ++i) {
                values.push_back(patternTemp(20 + i));
                op(ir, EU_FMOV, values.back(), {patternConstant(1 + i)});
            }
            const auto operand = [&](uint32_t word) {
                const uint32_t choice = pick(8);
                const bool integer = word == EU_IADD || word == EU_AND || word == EU_OR;
                if (choice == 0) {
                    return imm(integer ? pick(16) : f(static_cast<float>(pick(8)) - 3.0f));
                }
                if (choice == 1) {
                    return patternConstant(1 + pick(4));
                }
                return values[values.size() - 1 - pick(std::min<uint32_t>(4, static_cast<uint32_t>(values.size())))];
            };
            const uint32_t count = 6 + pick(12);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t word = words[pick(std::size(words))];
                const MirOperand dst = patternTemp(pick(4) == 0 ? 20 + pick(3) : 30 + i);
                MIR_INST_EXC* p = word == EU_RCP   ? op(ir, word, dst, {operand(word)})
                                  : word == EU_FMAD ? op(ir, word, dst, {operand(word), operand(word), operand(word)})
                                                    : op(ir, word, dst, {operand(word), operand(word)});
                if (word == EU_FADD && pick(4) == 0) {
                    p->src[pick(2)].modifier = kNegate;
                }
                values.push_back(dst);
                if (pick(5) == 0) {
                    op(ir, EU_FMOV, patternOutput(pick(8)), {dst});
                }
            }
            op(ir, EU_FMOV, patternOutput(8), {values.back()});
            op(ir, EU_FMOV, patternOutput(9), {values[values.size() - 2]});
        },
        pass, true, kqgtest::kRoundingTolerance);
    EXPECT_GT(removed, 0u);
}

// Every corpus shader in the all-ones context of target 0, with the pass switched on after
// the replication attempts: the same before and after the step.
class AlgebraicCorpusTest : public kqgtest::CompilerTest {};

TEST_F(AlgebraicCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::StepRow& row = kqgtest::optimiserStepRow("algebraic simplification");
    ASSERT_EQ(row.enabledBits, kAlgebraicBit);
    const kqgtest::CorpusSweep totals = kqgtest::sweepCorpusAroundStep(&context_, info(), row, 11);
    EXPECT_GT(totals.compared, 0u);
    EXPECT_GT(totals.mirFewer + totals.mirRewritten, 0u);
}

// Random structured programs (loops, calls, samples, memory): the same before and after.
class AlgebraicRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(AlgebraicRandomTest, ProgramsComputeTheSameAfterThePass) {
    const uint32_t compared = sweepRandomPrograms([&] { info()->passMask |= kAlgebraicBit; },
                                                  [&](uint32_t) { return scmAlgebraicSimplification_exc(info()); },
                                                  true, kqgtest::kRoundingTolerance);
    EXPECT_GT(compared, 12u);
}

// Two samples fill channels x and y of one register, which a two-channel FADD reads: a move
// of channel y in front of the FADD gathers the second wait, and the FADD's read of y is a
// use of the move's definition.
class DependencySplittingTest : public kqgtest::DataflowTablesTest {};

TEST_F(DependencySplittingTest, AReadOfTwoProducersWaitsForAMove) {
    IrProgram ir(info(), 1);
    const uint32_t loaded = scmRegNo(5, 0), coordinates = scmRegNo(8, 0);
    emit(ir, EU_FMOV, kqgtest::gpr(coordinates), {patternConstant(1)}, 3);
    kqgtest::fillSample(ir.mir(EU_SAMP), loaded, coordinates, 0x1);
    kqgtest::fillSample(ir.mir(EU_SAMP), loaded, coordinates, 0x2);
    MIR_INST_EXC* pAdd = emit(ir, EU_FADD, patternOutput(0), {kqgtest::gpr(loaded), patternConstant(2)}, 1);
    pAdd->src[0].chanSel = 0x06;  // reads channels x and y
    ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    buildTables(ir);
    ASSERT_EQ(scmSplitDependencies_exc(info(), 0), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pMove = pAdd->prevInst;
    ASSERT_EQ(pMove->opcodeWord, EU_MOV);
    EXPECT_EQ(pMove->dst.regNo, scmRegNo(5, 1));
    EXPECT_EQ(pMove->src[0].regNo, scmRegNo(5, 1));
    EXPECT_EQ(pMove->repeatNo, 0u);
    EXPECT_EQ(pMove->prevInst->opcodeWord, EU_SAMP);
    const std::set<uint32_t> made = defsOf(scmRegNo(5, 1), pMove);
    ASSERT_EQ(made.size(), 1u);
    const uint32_t u = def(*made.begin()).firstUse;
    ASSERT_LT(u, uses().count);
    EXPECT_EQ(uses().usages[u].useInst, pAdd);
    EXPECT_EQ(uses().usages[u].useSrcIndex, 0u);
    EXPECT_EQ(uses().usages[u].useLane, 1u);
    EXPECT_EQ(def(*made.begin()).defWeb, webOf(pMove->prevInst, scmRegNo(5, 1)));
    // Channel x comes from one producer alone: no move for it.
    EXPECT_EQ(pMove->prevInst->prevInst->opcodeWord, EU_SAMP);
}

}  // namespace

}  // namespace algebraic_simplification_test
