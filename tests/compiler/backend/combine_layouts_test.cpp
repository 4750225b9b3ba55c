/*
 * Builds small groups of instructions by hand, offers pairs of them to the combine search or to
 * the limit check, and compares the candidates, forwarding kinds and leftover state with expected
 * values. A test makes its groups first, adds any dependency edges between their nodes, calls
 * finish(), and only then fills an attempt record and runs the search. The attempt record carries
 * the search's position and results, while the candidate itself is built in a scratch record
 * borrowed from the same set that holds the groups. That record has to be given back when the
 * search is over, and table tests start each case from a new program.
 */
#include "compiler/backend/combine_layouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "compiler/backend/combine_limit_checks.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/hand_dag_fixture.h"

namespace combine_layouts_test {
namespace {

// An operand: register type and number.
using Operand = kqgtest::MirOperand;

Operand r(uint32_t n) { return {SCM_KIND_GENERAL, n}; }
Operand hw(uint32_t n) { return {SCM_KIND_HARDWARE, n}; }
Operand sfwd(uint32_t n) { return {SCM_KIND_SFWD, n}; }
// An immediate is no register, so a member given this as its second source reads a single
// register.
const Operand kZero = {SCM_KIND_IMMEDIATE, 0};
// Fills the source positions an Inst does not list, so that no earlier operand remains there.
const Operand kNone = {SCM_KIND_NULL, 0};

// One instruction: word, destination, sources from 0 on.
struct Inst {
    // Also decides the slot: shape() derives the static type from this word.
    uint32_t word;
    Operand dst;
    // At most three are used; shape() fills the rest up to three with kNone and ignores a fourth.
    std::vector<Operand> src;
};

// Groups of real instructions, each group one DAG node, in the combine-info set; the DAG
// is the program's.
class CombineLayoutTest : public kqgtest::HandDagTest {
protected:
    CombineLayoutTest() : HandDagTest(0) {}

    void SetUp() override {
        // The base set-up has to come first, because the combine-info set is created through
        // info().
        HandDagTest::SetUp();
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), 0);
    }

    void TearDown() override {
        // The reverse of SetUp: the set goes first, while the program it was made for still
        // exists.
        scmDestroyCombineInfoSet_exc(info());
        HandDagTest::TearDown();
    }

    // A new program, DAG and combine-info set, for one case of a table.
    void fresh() {
        // The set goes before the program does, since its records point at instructions of that
        // program. Groups and nodes obtained before this call must not be used after it, which is
        // why each table case builds its own.
        scmDestroyCombineInfoSet_exc(info());
        restart();
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), 0);
    }

    // A node holding the combos, in order; its group record.
    COMBINE_INFO_EXC_tag* group(std::initializer_list<std::vector<Inst>> combos) {
        // The combos are flattened first because nodeOf() needs all the words of the node at once.
        // An instruction ends its combo when it is the last of its inner list: {{FADD}, {RCP}}
        // gives ends {true, true}, two combos of one, while {{FADD, FMUL}} gives {false, true},
        // one combo of two.
        std::vector<uint32_t> words;
        std::vector<bool> ends;
        for (const std::vector<Inst>& combo : combos) {
            for (uint32_t k = 0; k < combo.size(); ++k) {
                words.push_back(combo[k].word);
                ends.push_back(k + 1 == combo.size());
            }
        }
        // Nodes are numbered from 0 in the order of the group() calls; the tests that add edges
        // name their nodes by that order.
        const uint32_t n = nodeOf(words);
        uint32_t i = 0;
        for (const std::vector<Inst>& combo : combos) {
            for (const Inst& wanted : combo) {
                MIR_INST_EXC* pInst = inst(n, i);
                shape(pInst, wanted);
                scmSetMirFlag(pInst, SCM_MIRF_COMBO_END, ends[i]);
                // The chain runs across combo ends through the whole node, and the last member
                // closes it with null.
                pInst->partner = i + 1 < words.size() ? inst(n, i + 1) : nullptr;
                ++i;
            }
        }
        // Comes after the loop because the call is handed only the first instruction: slot types,
        // combo ends and partner links must already be in place for the record to describe the
        // whole node.
        COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), nullptr, inst(n, 0), nullptr, 0);
        // Not an ASSERT, which Google Test allows only in functions returning void.
        EXPECT_NE(pGroup, nullptr);
        return pGroup;
    }

    // Spells out the braced list for each size. It needs one to three words: the default case
    // reads words[0] to words[2] whatever the size, so a longer group would need a case of its
    // own.
    uint32_t nodeOf(const std::vector<uint32_t>& words) {
        switch (words.size()) {
        case 1: return node({words[0]});
        case 2: return node({words[0], words[1]});
        default: return node({words[0], words[1], words[2]});
        }
    }

    static void shape(MIR_INST_EXC* pInst, const Inst& wanted) {
        pInst->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(wanted.word);
        // Starts at 0 so that a test finding 1 here knows the search has exchanged this move's
        // opcode.
        pInst->schedMore[SCM_SCHED_MORE_OPCODE_SWAPPED] = 0;
        // Belongs to no group until group() initializes the record.
        pInst->sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
        pInst->dst.regKind = wanted.dst.kind;
        pInst->dst.regNo = wanted.dst.reg;
        for (uint32_t s = 0; s < 3; ++s) {
            const Operand o = s < wanted.src.size() ? wanted.src[s] : kNone;
            pInst->src[s].regKind = o.kind;
            pInst->src[s].regNo = o.reg;
            pInst->src[s].modifier = 0;
        }
    }

    // An attempt between the first members of two groups.
    static COMBINE_CREATE_PARAM_tag attempt(const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB,
                                            bool isStatic) {
        COMBINE_CREATE_PARAM_tag param{};
        // No register is forwarded, which is what makes the attempt independent; dependent() puts
        // the producer's destination here instead.
        param.fwdRegNo = SCM_NONE;
        // Not known yet. The search chooses the kind and writes it here, as
        // ForwardingTypeOfTheAttempt checks.
        param.fwdRegType = -1;
        param.isStatic = isStatic ? 1 : 0;
        param.producer = pA->member[0];
        param.consumer = pB->member[0];
        return param;
    }

    // A dependent attempt: the consumer reads the producer's destination.
    static COMBINE_CREATE_PARAM_tag dependent(MIR_INST_EXC* pProducer, MIR_INST_EXC* pConsumer, bool isStatic) {
        // Zeroing leaves singleUse at 0 and useSrcMask empty, so the producer's value counts as
        // read elsewhere too and no consumer source is named. Tests that depend on either set it
        // afterwards.
        COMBINE_CREATE_PARAM_tag param{};
        param.isStatic = isStatic ? 1 : 0;
        // A static attempt carries the kind of the producer's destination as its mode, an inter
        // attempt 0. ForwardingTypeOfTheAttempt overwrites this with the mode of its row.
        param.mode = isStatic ? pProducer->dst.regKind : 0;
        param.fwdRegNo = pProducer->dst.regNo;
        param.fwdRegType = -1;
        param.producer = pProducer;
        param.consumer = pConsumer;
        return param;
    }

    COMBINE_INFO_EXC_tag* scratch() {
        // The index is kept because the matching end call needs it to release the record. There is
        // one scratchIndex_, so a second scratch() before that call would lose the first index.
        scratchIndex_ = scmBeginFindValidComboAndInstructionSequence_exc(info());
        EXPECT_GE(scratchIndex_, 0);
        return &info()->programInfo->combineInfo[scratchIndex_];
    }

    // The words of the candidates the search offers, in order: each candidate's opcode
    // words as the scratch record holds them.
    // The limit check's search passes over candidates whose ports fail (checked).
    std::vector<std::vector<uint32_t>> candidates(COMBINE_INFO_EXC_tag* pA, COMBINE_INFO_EXC_tag* pB,
                                                  COMBINE_CREATE_PARAM_tag* pParam, bool checked = false) {
        std::vector<std::vector<uint32_t>> out;
        COMBINE_INFO_EXC_tag* pScratch = scratch();
        // Both searches take the same arguments and advance the same attempt record, so the loop
        // below works for either.
        const auto search = checked ? scmFindNextCheckedCandidate_exc : scmFindNextValidComboAndInstructionSequence_exc;
        // The cap of 30 turns a search that never finishes into a failed comparison instead of a
        // hang; the longest list expected here has two candidates. Each successful call replaces
        // the scratch record's contents, so the words are copied out before the next one.
        while (out.size() < 30 && search(info(), pA, pB, pScratch, pParam)) {
            std::vector<uint32_t> words;
            for (uint32_t i = 0; i < pScratch->memberCount; ++i) {
                words.push_back(pScratch->member[i]->opcodeWord);
            }
            out.push_back(words);
        }
        // Releases the record also when the search offered nothing, so a test can call
        // candidates() without cleaning up.
        scmEndFindValidComboAndInstructionSequence_exc(info(), scratchIndex_);
        return out;
    }

    int32_t scratchIndex_ = -1;
};

using Words = std::vector<std::vector<uint32_t>>;

// Layout 1 is [A0+B0] and layout 2 is [B0+A0], and a MOV fits only in front of the FMUL. With FMUL
// as A, layout 1 would give FMUL, MOV and is passed over, then layout 2 gives MOV, FMUL. With MOV
// as A, layout 1 succeeds and layout 2 is the one passed over.
TEST_F(CombineLayoutTest, IndependentStaticPairTriesItsOwnOrderFirst) {
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t second;
        bool noReorder;
        Words expected;
    };
    const Case cases[] = {
        {"MOV then FMUL: [A0+B0] only", EU_MOV, EU_FMUL, false, {{EU_MOV, EU_FMUL}}},
        {"FMUL then MOV: [B0+A0]", EU_FMUL, EU_MOV, false, {{EU_MOV, EU_FMUL}}},
        {"FMUL then MOV without reordering", EU_FMUL, EU_MOV, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The pair writes both r10 and r11, which is too much for one ALU combo. It is offered
        // here because this search does not count ports.
        COMBINE_INFO_EXC_tag* pA = group({{{c.first, r(10), {r(1), kZero}}}});
        COMBINE_INFO_EXC_tag* pB = group({{{c.second, r(11), {r(3), kZero}}}});
        finish();
        COMBINE_CREATE_PARAM_tag param = attempt(pA, pB, true);
        param.noReorder = c.noReorder ? 1 : 0;
        EXPECT_EQ(candidates(pA, pB, &param), c.expected);
        EXPECT_EQ(param.firstLayout, 1);
        // Forbidding the reordering ends the range at layout 1, so the only order that would fit
        // FMUL and MOV is never tried and the list stays empty.
        EXPECT_EQ(param.lastLayout, c.noReorder ? 1 : 2);
    }
}

// Merged into one ALU combo, two register writes are more than its ports: the limit
// check's search builds no such candidate, independent or not in its order, but still
// offers a pair whose merged combo fits and every candidate of an inter attempt.
TEST_F(CombineLayoutTest, TheCheckedSearchPassesOverMergedCombosOverThePorts) {
    struct Case {
        const char* name;
        Operand secondDst;
        bool isStatic;
        Words expected;
    };
    // A result sent here writes no general register, so the merged MOV and FMUL write r10 alone
    // and fit.
    const Operand forwarded = {SCM_KIND_FIXED_5, 0};
    const Case cases[] = {
        {"two register writes merged", r(11), true, {}},
        {"one register write merged", forwarded, true, {{EU_MOV, EU_FMUL}}},
        {"inter: no merged combo (the lone MOV repaired)", r(11), false, {{EU_FMOV, EU_FMUL}, {EU_FMUL, EU_FMOV}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        COMBINE_INFO_EXC_tag* pA = group({{{EU_MOV, r(10), {r(1), kZero}}}});
        COMBINE_INFO_EXC_tag* pB = group({{{EU_FMUL, c.secondDst, {r(3), kZero}}}});
        finish();
        COMBINE_CREATE_PARAM_tag param = attempt(pA, pB, c.isStatic);
        EXPECT_EQ(candidates(pA, pB, &param, true), c.expected);
        // The position is back at no layout once the search has run out, whether it offered
        // candidates or not.
        EXPECT_EQ(param.curLayout, SCM_LAYOUT_NONE);
    }
}

// The pair has two register writes and four register reads between them. The unchecked search
// offers both orders all the same: it looks at where members may stand, not at how many ports they
// use.
TEST_F(CombineLayoutTest, IndependentInterPairOffersBothOrders) {
    COMBINE_INFO_EXC_tag* pA = group({{{EU_FADD, r(10), {r(1), r(2)}}}});
    COMBINE_INFO_EXC_tag* pB = group({{{EU_FMUL, r(11), {r(3), r(4)}}}});
    finish();
    COMBINE_CREATE_PARAM_tag param = attempt(pA, pB, false);
    EXPECT_EQ(candidates(pA, pB, &param), (Words{{EU_FADD, EU_FMUL}, {EU_FMUL, EU_FADD}}));
    EXPECT_EQ(param.curLayout, SCM_LAYOUT_NONE);
}

TEST_F(CombineLayoutTest, DependentAttemptOnATwoComboProducerGroup) {
    // Producer in A0 of [FADD][RCP]; the consumer a POST member.
    struct Case {
        const char* name;
        bool isStatic;
        Words expected;
        int32_t firstLayout;
    };
    const Case cases[] = {
        {"inter: no layout", false, {}, SCM_LAYOUT_NONE},
        {"static: [A0+B0] [A1]", true, {{EU_FADD, EU_MAX, EU_RCP}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Two combos of one member each. Only the FADD forwards to the consumer; the RCP has no
        // part in the dependence but has to keep a combo of its own in any layout.
        COMBINE_INFO_EXC_tag* pA = group({{{EU_FADD, r(10), {r(1), kZero}}}, {{EU_RCP, r(12), {r(5)}}}});
        COMBINE_INFO_EXC_tag* pB = group({{{EU_MAX, r(11), {r(10), r(4)}}}});
        finish();
        COMBINE_CREATE_PARAM_tag param = dependent(pA->member[0], pB->member[0], c.isStatic);
        EXPECT_EQ(candidates(pA, pB, &param), c.expected);
        EXPECT_EQ(param.firstLayout, c.firstLayout);
        if (c.isStatic) {
            // Two rows are in use, matching placementCount. The entries past the end of the second
            // row, and the two rows after it, must be -1, not left over from another layout.
            const int32_t rows[4][4] = {{0, 0, 1, 0}, {0, 1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}};
            EXPECT_EQ(param.placementCount, 2u);
            // Compared as sixteen consecutive values, which relies on placement being a four by
            // four array of the same element type.
            EXPECT_TRUE(std::equal(&rows[0][0], &rows[0][0] + 16, &param.placement[0][0]));
        }
    }
}

// The consumer FMAD reads the PREALU producer's result through sources 0 and 2.
TEST_F(CombineLayoutTest, ConsumerCopyReadsTheForwardedValueThroughEverySourceTheAttemptNames) {
    struct Case {
        const char* name;
        // Bit s names source s: 0x5 is sources 0 and 2, 0x3 is 0 and 1, 0x2 is 1 alone. A named
        // source that does not read the forwarded register makes the candidate fail. An empty mask
        // is no failure: the sources that do read it, 0 and 2, are still redirected.
        uint32_t useSrcMask;
        bool built;
    };
    const Case cases[] = {
        {"sources 0 and 2", 0x5, true},
        {"no source named", 0x0, true},
        {"sources 0 and 1: source 1 does not read it", 0x3, false},
        {"source 1 alone", 0x2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        COMBINE_INFO_EXC_tag* pA = group({{{EU_REPL, hw(10), {r(1)}}}});
        COMBINE_INFO_EXC_tag* pB = group({{{EU_FMAD, r(11), {hw(10), r(2), hw(10)}}}});
        finish();
        COMBINE_CREATE_PARAM_tag param = dependent(pA->member[0], pB->member[0], true);
        param.useSrcMask = c.useSrcMask;
        COMBINE_INFO_EXC_tag* pScratch = scratch();
        ASSERT_EQ(scmFindNextValidComboAndInstructionSequence_exc(info(), pA, pB, pScratch, &param),
                  c.built ? 1 : 0);
        if (c.built) {
            EXPECT_EQ(param.fwdRegType, static_cast<int32_t>(SCM_KIND_SFWD));
            // The scratch members are copies, so redirecting their operands does not touch the
            // instructions in the groups. The saved type keeps the kind an operand had before it
            // was redirected.
            const MIR_INST_EXC* pProducer = pScratch->member[0];
            const MIR_INST_EXC* pConsumer = pScratch->member[1];
            EXPECT_EQ(pProducer->dst.regKind, SCM_KIND_HARDWARE) << "not single use: the register is still written";
            EXPECT_EQ(pProducer->dst.savedRegType, SCM_KIND_HARDWARE);
            for (uint32_t s : {0u, 2u}) {
                EXPECT_EQ(pConsumer->src[s].regKind, SCM_KIND_SFWD) << s;
                EXPECT_EQ(pConsumer->src[s].savedRegType, SCM_KIND_HARDWARE) << s;
            }
            EXPECT_EQ(pConsumer->src[1].regKind, SCM_KIND_GENERAL);
            EXPECT_EQ(pB->member[0]->src[0].regKind, SCM_KIND_HARDWARE) << "the real consumer is left as it was";
        }
        scmEndFindValidComboAndInstructionSequence_exc(info(), scratchIndex_);
    }
}

// A candidate whose copies cannot be made leaves the scratch record reset, not holding the
// candidate built before it: a search ends by freeing the record, and a free record is only
// ever reset when it is taken again.
TEST_F(CombineLayoutTest, CandidateThatCannotBeBuiltLeavesTheScratchRecordReset) {
    COMBINE_INFO_EXC_tag* pA = group({{{EU_REPL, hw(10), {r(1)}}}});
    COMBINE_INFO_EXC_tag* pB = group({{{EU_FMAD, r(11), {hw(10), r(2), hw(10)}}}});
    finish();
    COMBINE_CREATE_PARAM_tag param = dependent(pA->member[0], pB->member[0], true);
    param.useSrcMask = 0x5;
    COMBINE_INFO_EXC_tag* pScratch = scratch();
    ASSERT_EQ(scmFindNextValidComboAndInstructionSequence_exc(info(), pA, pB, pScratch, &param), 1);
    ASSERT_EQ(pScratch->memberCount, 2u);
    // The same attempt is rebuilt with a mask naming source 1, which reads r2. The copy fails
    // after a good candidate was already in the record, which is the situation under test.
    param.useSrcMask = 0x3;  // source 1 does not read the forwarded value
    EXPECT_EQ(scmGenerateCheckingCombine_exc(info(), pA, pB, pScratch, &param), 0);
    EXPECT_EQ(pScratch->memberCount, 0u);
    EXPECT_EQ(pScratch->member[0], nullptr);
    EXPECT_EQ(pScratch->comboCount, 0u);
    EXPECT_EQ(pScratch->combo[0].kind, COMBO_KIND_NONE);
    EXPECT_EQ(pScratch->combo[0].predReg, -1);
    EXPECT_EQ(pScratch->regReadCount, 0);
    // The reset clears the contents but not the record's place in the set, since the end call
    // below still has to release it by this index.
    EXPECT_EQ(pScratch->setIndex, static_cast<uint32_t>(scratchIndex_));
    EXPECT_EQ(pScratch->dagNodeIndex, SCM_NONE);
    scmEndFindValidComboAndInstructionSequence_exc(info(), scratchIndex_);
}

// Once the FMUL reads r1 directly it takes over the move's dependences: it must stay after n0,
// which produces r1, and before n3, which overwrites it. Without the copied edges a later
// reordering could let it read the wrong value.
TEST_F(CombineLayoutTest, SingleUseMoveIsFoldedIntoItsConsumer) {
    // n0 writes r1, n1 FMOV r10 <- r1, n2 FMUL r11 <- r10, n3 overwrites r1.
    group({{{EU_FADD, r(1), {r(5), r(6)}}}});
    COMBINE_INFO_EXC_tag* pA = group({{{EU_FMOV, r(10), {r(1)}}}});
    COMBINE_INFO_EXC_tag* pB = group({{{EU_FMUL, r(11), {r(10), r(2)}}}});
    group({{{EU_FADD, r(1), {r(7), r(8)}}}});
    edge(0, 1, SCM_CONFLICT_RAW, 7);
    edge(1, 2, SCM_CONFLICT_RAW, 7);
    DAG_EDGE_EXC_tag* pWar = edge(1, 3, SCM_CONFLICT_WAR, 1);
    // A second conflict on the same edge, of the pure ordering kind. It lets the end of the test
    // tell that the fold copies the register conflict to the consumer's edge but leaves this one
    // behind.
    conflict(pWar, 0, 0, SCM_CONFLICT_WAR, CONFLICT_REG_ORDER, 1);
    finish();
    MIR_INST_EXC* pMove = pA->member[0];
    MIR_INST_EXC* pConsumer = pB->member[0];
    // Set on the consumer, not on the move, to show that the fold replaces the register a source
    // reads and leaves its modifier alone.
    pConsumer->src[0].modifier = 1;
    COMBINE_CREATE_PARAM_tag param = dependent(pMove, pConsumer, true);
    // The fold needs a single use: with another reader of r10 the move could not be turned into a
    // NOP.
    param.singleUse = 1;
    param.useSrcMask = 1;

    EXPECT_EQ(scmCheckCombineLimitation_exc(info(), &param), 0) << "the pair is not combined";
    EXPECT_EQ(pMove->opcodeWord, EU_NOP);
    EXPECT_EQ(scmMirStaticType(pMove), SCM_SLOT_NONE);
    // The NOP must not go on reading r1, or it would still look like a user of that register.
    EXPECT_EQ(pMove->src[0].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pA->combo[0].kind, COMBO_KIND_NONE);
    EXPECT_EQ(pConsumer->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pConsumer->src[0].regNo, 1u) << "reads what the move read";
    EXPECT_EQ(pConsumer->src[0].modifier, 1u) << "keeps its own modifier";
    EXPECT_EQ(param.curLayout, SCM_LAYOUT_NONE);
    // Tells the caller that instructions changed although the answer was 0, so dataflow
    // information gathered earlier no longer matches.
    EXPECT_EQ(info()->programInfo->combineDataflowChanged, 1u);
    EXPECT_NE(std::find(predecessors(2).begin(), predecessors(2).end(), 0u), predecessors(2).end())
        << "the move's incoming read-after-write conflict";
    const DAG_EDGE_EXC_tag* pCopied = findEdge(2, 3);
    ASSERT_NE(pCopied, nullptr) << "the move's outgoing write-after-read conflict";
    // The conflicts of an edge form a list linked by index and ended by SCM_NONE.
    for (uint32_t c = pCopied->firstConflict; c != SCM_NONE; c = dag_->edgeConflicts[c].next) {
        EXPECT_NE(dag_->edgeConflicts[c].regType, static_cast<uint32_t>(CONFLICT_REG_ORDER));
    }
}

// Here n1 overwrites r1 between the move and its consumer. If the FMUL read r1 in place of r10, it
// would get n1's sum and not the value the move saved.
TEST_F(CombineLayoutTest, MoveIsNotFoldedWhenALaterNodeOverwritesWhatItReads) {
    COMBINE_INFO_EXC_tag* pA = group({{{EU_FMOV, r(10), {r(1)}}}});
    group({{{EU_FADD, r(1), {r(7), r(8)}}}});
    COMBINE_INFO_EXC_tag* pB = group({{{EU_FMUL, r(11), {r(10), r(2)}}}});
    edge(0, 1, SCM_CONFLICT_WAR, 1);
    edge(0, 2, SCM_CONFLICT_RAW, 7);
    finish();
    COMBINE_CREATE_PARAM_tag param = dependent(pA->member[0], pB->member[0], true);
    param.singleUse = 1;
    param.useSrcMask = 1;
    // The answer is ignored, because the pair may be combined or not; only the fold is at issue.
    scmCheckCombineLimitation_exc(info(), &param);
    // Not compared with EU_FMOV, since the limit check may exchange a move it keeps for EU_MOV, as
    // AcceptedMoveExchangeIsKept shows.
    EXPECT_NE(pA->member[0]->opcodeWord, EU_NOP);
    EXPECT_EQ(pB->member[0]->src[0].regNo, 10u);
    EXPECT_EQ(info()->programInfo->combineDataflowChanged, 0u);
}

// FMOV and FMUL cannot share a combo as they stand, so the search exchanges the FMOV for EU_MOV,
// which has a slot ahead of the FMUL. The instructions are the same in all four cases and only the
// edge differs, so the edge's conflict kind alone decides: write-after-read and write-after-write
// refuse the exchange, weak ordering does not.
TEST_F(CombineLayoutTest, IndependentStaticMoveRepairRefusedAcrossWriteOrder) {
    struct Case {
        const char* name;
        int32_t kind;  // the conflict of the edge between the two nodes, -1 none
        bool candidate;
    };
    const Case cases[] = {
        {"no edge", -1, true},
        {"write after read", SCM_CONFLICT_WAR, false},
        {"write after write", SCM_CONFLICT_WAW, false},
        {"weak ordering", SCM_CONFLICT_WEAK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        COMBINE_INFO_EXC_tag* pA = group({{{EU_FMOV, r(10), {r(1)}}}});
        COMBINE_INFO_EXC_tag* pB = group({{{EU_FMUL, r(1), {r(3), kZero}}}});
        if (c.kind >= 0) {
            edge(0, 1, static_cast<uint32_t>(c.kind), 1);
        }
        finish();
        COMBINE_CREATE_PARAM_tag param = attempt(pA, pB, true);
        const Words words = candidates(pA, pB, &param);
        EXPECT_EQ(words, (c.candidate ? Words{{EU_MOV, EU_FMUL}} : Words{}));
        // The exchange is made on the real instruction, not on a scratch copy, and this mark is
        // what records it until it is accepted or undone.
        EXPECT_EQ(pA->member[0]->schedMore[SCM_SCHED_MORE_OPCODE_SWAPPED], c.candidate ? 1u : 0u);
        // Restores the opcode, the slot type and the mark together. In the refused cases nothing
        // was exchanged and the call leaves the move as it was.
        scmRollBackChangedMov_exc(info(), &param, 0);
        EXPECT_EQ(pA->member[0]->opcodeWord, EU_FMOV) << "rolled back";
        EXPECT_EQ(scmMirStaticType(pA->member[0]), SCM_SLOT_ALU);
        EXPECT_EQ(pA->member[0]->schedMore[SCM_SCHED_MORE_OPCODE_SWAPPED], 0u);
    }
}

TEST_F(CombineLayoutTest, AcceptedMoveExchangeIsKept) {
    // The move writes a predicate: an ALU combo writes one register at most.
    COMBINE_INFO_EXC_tag* pA = group({{{EU_FMOV, {SCM_KIND_PREDICATE, 0x1800}, {r(1)}}}});
    COMBINE_INFO_EXC_tag* pB = group({{{EU_FMUL, r(12), {r(3), kZero}}}});
    finish();
    COMBINE_CREATE_PARAM_tag param = attempt(pA, pB, true);
    // The whole limit check, unlike the bare search, settles the exchange itself: on acceptance
    // the MOV and its new slot stay, and no rollback call is needed.
    ASSERT_EQ(scmCheckCombineLimitation_exc(info(), &param), 1);
    EXPECT_EQ(pA->member[0]->opcodeWord, EU_MOV);
    EXPECT_EQ(scmMirStaticType(pA->member[0]), SCM_SLOT_BYPMOV);
    EXPECT_EQ(pA->member[0]->schedMore[SCM_SCHED_MORE_OPCODE_SWAPPED], 0u) << "the mark is cleared either way";
}

// Exchanging operands must not change what an instruction computes, so some opcodes need a second
// adjustment. A comparison with sources 0 and 1 exchanged mirrors its condition, and a SEL with
// its two choices exchanged negates the source it chooses by.
TEST(CombineSourceOperationTest, ReplayOfSourceOperations) {
    struct Case {
        const char* name;
        uint32_t word;
        // A set of bits applied from the lowest up: 1 exchanges sources 0 and 1, 2 exchanges 0 and
        // 2, 4 exchanges 1 and 2. With 7, registers {1, 2, 3} become {2, 1, 3}, then {3, 1, 2},
        // then {3, 2, 1}; another order of steps would end differently.
        uint32_t codes;
        // Less is 1, equal 2 and greater 4, and combined conditions add up. Mirroring trades 1 for
        // 4 and keeps 2, so 3, less or equal, becomes 6, greater or equal.
        uint32_t cond;
        // For SEL, 1 is negation, which the exchange toggles. An absolute modifier, 2, is left as
        // it is.
        uint32_t src2Modifier;
        uint32_t wantSrc[3];  // register numbers after the replay
        uint32_t wantCond;
        uint32_t wantSrc2Modifier;
    };
    const Case cases[] = {
        {"ICMP less mirrors to greater", EU_ICMP, 1, 1, 0, {2, 1, 3}, 4, 0},
        {"FCMP greater mirrors to less", EU_FCMP, 1, 4, 0, {2, 1, 3}, 1, 0},
        {"ICMPI 3 <-> 6", EU_ICMPI, 1, 3, 0, {2, 1, 3}, 6, 0},
        {"LPCMP 6 <-> 3", EU_LPCMP, 1, 6, 0, {2, 1, 3}, 3, 0},
        {"LPCMPI equality stays", EU_LPCMPI, 1, 2, 0, {2, 1, 3}, 2, 0},
        {"compare without the swap keeps its condition", EU_ICMP, 2, 1, 0, {3, 2, 1}, 1, 0},
        {"SEL toggles source 2's negation", EU_SEL, 1, 0, 0, {2, 1, 3}, 0, 1},
        {"SEL toggles it back", EU_SEL, 1, 0, 1, {2, 1, 3}, 0, 0},
        {"SEL keeps an absolute modifier", EU_SEL, 1, 0, 2, {2, 1, 3}, 0, 2},
        {"MAX only exchanges", EU_MAX, 1, 1, 0, {2, 1, 3}, 1, 0},
        {"sources 1 and 2", EU_FMAD, 4, 0, 0, {1, 3, 2}, 0, 0},
        {"0<->1 then 0<->2 then 1<->2", EU_FMAD, 7, 0, 0, {3, 2, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MIR_INST_EXC inst{};
        inst.opcodeWord = c.word;
        inst.condCode = c.cond;
        for (uint32_t s = 0; s < 3; ++s) {
            // Numbered 1 to 3 so that the register numbers afterwards show where each source went.
            inst.src[s].regNo = s + 1;
        }
        inst.src[2].modifier = c.src2Modifier;
        EXPECT_EQ(scmProcessSourceOperation_exc(&inst, c.codes), 1);
        for (uint32_t s = 0; s < 3; ++s) {
            EXPECT_EQ(inst.src[s].regNo, c.wantSrc[s]) << s;
        }
        EXPECT_EQ(inst.condCode, c.wantCond);
        EXPECT_EQ(inst.src[2].modifier, c.wantSrc2Modifier);
    }
    // The forwarding codes change only the kind of a source, and one call can carry several.
    // Source 2 is named by neither, so it keeps the general kind a zeroed instruction starts with.
    MIR_INST_EXC inst{};
    inst.opcodeWord = EU_MAX;
    scmProcessSourceOperation_exc(&inst, SCM_SOURCE_OPERATION_SFWD_0 | SCM_SOURCE_OPERATION_SFWD_1);
    EXPECT_EQ(inst.src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(inst.src[1].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(inst.src[2].regKind, SCM_KIND_GENERAL);
}

// The pair check over the layouts, with the operand checks.
TEST_F(CombineLayoutTest, PairCheckExchangesOnlyACommutativePostMember) {
    struct Case {
        const char* name;
        // The forwarded r10 stands in source 1 but has to be read through source 0. Exchanging the
        // sources leaves a maximum unchanged, while CLAMP gives its sources different roles, so
        // that pair is refused.
        uint32_t post;
        int answer;
    };
    const Case cases[] = {
        {"MAX reading the forwarded value through source 1", EU_MAX, 1},
        {"CLAMP cannot exchange its sources", EU_CLAMP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        COMBINE_INFO_EXC_tag* pA = group({{{EU_FMUL, r(10), {r(1), kZero}}}});
        COMBINE_INFO_EXC_tag* pB = group({{{c.post, r(11), {r(3), r(10)}}}});
        finish();
        COMBINE_CREATE_PARAM_tag param = dependent(pA->member[0], pB->member[0], true);
        param.singleUse = 1;
        param.useSrcMask = 2;
        ASSERT_EQ(scmCheckCombineLimitation_exc(info(), &param), c.answer);
        if (c.answer == 0) {
            continue;
        }
        // Entry 1 belongs to the consumer. The check records the exchange in the attempt, because
        // its own copies are gone by the time the combine is carried out.
        EXPECT_EQ(param.srcOperation[1], SCM_SOURCE_OPERATION_SWAP_01);
        // The commit's rebuild replays the exchange on a fresh copy.
        param.curLayout = 1;
        COMBINE_INFO_EXC_tag* pScratch = scratch();
        ASSERT_EQ(scmGenerateCheckingCombine_exc(info(), pA, pB, pScratch, &param), 1);
        const MIR_INST_EXC* pPost = pScratch->member[1];
        // The consumer's sources were {r3, r10}; after the replay they are {r10, r3}, with r10
        // read through the forwarding kind.
        EXPECT_EQ(pPost->src[0].regKind, SCM_KIND_SFWD);
        EXPECT_EQ(pPost->src[0].regNo, 10u);
        EXPECT_EQ(pPost->src[1].regNo, 3u);
        EXPECT_EQ(pScratch->member[0]->dst.regKind, SCM_KIND_SFWD) << "single use: only the forwarding register";
        // The FMUL continues its combo into the MAX and is followed by another member of the
        // group, so it carries the pair and bundle flags but no combo end. The last member has no
        // bundle flag.
        EXPECT_FALSE(scmMirFlag(pScratch->member[0], SCM_MIRF_COMBO_END));
        EXPECT_TRUE(scmMirFlag(pScratch->member[0], SCM_MIRF_BUNDLE));
        EXPECT_TRUE(scmMirFlag(pScratch->member[0], SCM_MIRF_PAIR));
        EXPECT_FALSE(scmMirFlag(pPost, SCM_MIRF_BUNDLE));
        scmEndFindValidComboAndInstructionSequence_exc(info(), scratchIndex_);
    }
}

// Shows that the two checks are separate: the operands can be acceptable in a combo whose slots
// match no sequence, so passing one check says nothing about the other.
TEST_F(CombineLayoutTest, ComboOfNoSequencePassesTheOperandCheckButNotTheSlotOrder) {
    COMBINE_INFO_EXC_tag* pGroup = group({{{EU_FADD, r(10), {r(1), kZero}}, {EU_FMUL, r(11), {r(3), kZero}}}});
    finish();
    ASSERT_EQ(scmFindStaticCombineSequence_exc(info(), pGroup, nullptr, 0), SCM_SEQUENCE_NONE);
    EXPECT_EQ(scmCheckSourceTypeLimitation_exc(info(), pGroup, nullptr, nullptr), 1);
    EXPECT_EQ(scmCheckComboAndInstructionSequenceLimitation_exc(info(), pGroup, nullptr, nullptr, nullptr), 0);
    // Zeroed beforehand, so a 1 found afterwards was written by the check. The operand word is 1
    // although the slot order already failed, so it means that no operand failure was found, not
    // that the operands were examined.
    uint32_t out[SCM_COMBINE_RESULT_WORDS] = {};
    EXPECT_EQ(scmCheckCombineLimitation_exc(info(), pGroup, out), 0);
    EXPECT_EQ(out[SCM_COMBINE_RESULT_LIMITS], 1u);
    EXPECT_EQ(out[SCM_COMBINE_RESULT_ORDER], 0u);
    EXPECT_EQ(out[SCM_COMBINE_RESULT_OPERANDS], 1u) << "not reached";
}

// The limit check is called with a group record, with a first and last instruction, and with a
// first instruction alone. The last two get no record, yet must give the same answer and leave the
// members in the group they came from.
TEST_F(CombineLayoutTest, GroupChecksOfBuiltGroupsLeaveTheInstructionsTheirGroups) {
    COMBINE_INFO_EXC_tag* pGroup = group({{{EU_FMUL, sfwd(10), {r(1), kZero}}, {EU_MAX, r(11), {sfwd(10), kZero}}}});
    finish();
    MIR_INST_EXC* pFirst = pGroup->member[0];
    MIR_INST_EXC* pLast = pGroup->member[1];
    // Taken before the checks, so that the comparison at the end is with the group's original
    // place in the set.
    const uint32_t index = pGroup->setIndex;
    uint32_t out[SCM_COMBINE_RESULT_WORDS] = {};
    EXPECT_EQ(scmCheckCombineLimitation_exc(info(), pGroup, out), 1);
    EXPECT_EQ(scmCheckCombineLimitation_exc(info(), pFirst, pLast), 1);
    EXPECT_EQ(scmCheckCombineLimitation_exc(info(), pFirst, out), 1);
    EXPECT_EQ(out[SCM_COMBINE_RESULT_OPERANDS], 1u);
    EXPECT_EQ(pFirst->sched[SCM_SCHED_COMBINE_INDEX], index);
    EXPECT_EQ(pLast->sched[SCM_SCHED_COMBINE_INDEX], index);
    // Both members sit in the first combo, so the last one also has combo index 0.
    EXPECT_EQ(pLast->sched[SCM_SCHED_COMBO_INDEX], 0u);
}


// Combo kinds of an inter pair (both orders) and of the same combos as one existing group.
TEST_F(CombineLayoutTest, ComboKindOrder) {
    const Inst alu = {EU_FADD, r(10), {r(1), r(2)}};
    const Inst trans = {EU_RCP, r(12), {r(5)}};
    const Inst memory = {EU_SAMP, r(13), {r(6)}};
    struct Case {
        const char* name;
        Inst first;
        Inst second;
        // The search may turn the pair around, so memory then ALU still gives the ALU combo first.
        // Nothing is offered for transcendental with memory, in either order.
        Words pairCandidates;
        // The check takes the combos as they stand: memory then ALU is refused here although the
        // search finds a valid order for the same two.
        int groupOrder;  // the slot-order check of the group [first][second]
    };
    const Case cases[] = {
        {"ALU, transcendental", alu, trans, {{EU_FADD, EU_RCP}, {EU_RCP, EU_FADD}}, 1},
        {"ALU, memory", alu, memory, {{EU_FADD, EU_SAMP}}, 1},
        {"transcendental, memory", trans, memory, {}, 0},
        {"memory, ALU", memory, alu, {{EU_FADD, EU_SAMP}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        COMBINE_INFO_EXC_tag* pA = group({{c.first}});
        COMBINE_INFO_EXC_tag* pB = group({{c.second}});
        // A third node repeats the two instructions as one existing group, so pair search and
        // group check see the same combos without sharing instructions.
        COMBINE_INFO_EXC_tag* pGroup = group({{c.first}, {c.second}});
        finish();
        COMBINE_CREATE_PARAM_tag param = attempt(pA, pB, false);
        EXPECT_EQ(candidates(pA, pB, &param), c.pairCandidates);
        EXPECT_EQ(scmCheckComboAndInstructionSequenceLimitation_exc(info(), pGroup, nullptr, nullptr, nullptr),
                  c.groupOrder);
    }
}


// The register type through which the consumer reads the forwarded value.
TEST_F(CombineLayoutTest, ForwardingTypeOfTheAttempt) {
    const Operand cc = {SCM_KIND_BYPASS, 0};
    struct Case {
        const char* name;
        Inst producer;
        Inst consumer;
        bool isStatic;
        // Replaces the mode dependent() fills in. With 2, a predicate that has a condition
        // register is read through it: 0x1418 lies 8 past 0x1410, two steps of 4, which gives kind
        // 36 + 2 = 38. Register 0x1800 has none and falls back to SFWD.
        uint32_t mode;
        // Matters for the CC load: read once it is forwarded through the bypass kind, read twice
        // through FIXED_5.
        bool singleUse;
        int32_t fwdRegType;
    };
    const Case cases[] = {
        {"static", {EU_FMUL, r(10), {r(1)}}, {EU_MAX, r(11), {r(10)}}, true, 0, false, SCM_KIND_SFWD},
        {"inter, single-use CC load", {EU_CLD, cc, {kZero}}, {EU_FADD, r(11), {cc}}, false, 0, true, SCM_KIND_BYPASS},
        {"inter, CC load read twice", {EU_CLD, cc, {kZero}}, {EU_FADD, r(11), {cc}}, false, 0, false, SCM_KIND_FIXED_5},
        {"inter, memory consumer", {EU_FMUL, r(10), {r(1)}}, {EU_SAMP, r(13), {r(10)}}, false, 0, false, SCM_KIND_OPB},
        {"inter", {EU_FMUL, r(10), {r(1)}}, {EU_RCP, r(13), {r(10)}}, false, 0, true, SCM_KIND_FIXED_5},
        {"special-register sweep", {EU_FCMP, {SCM_KIND_PREDICATE, 0x1418}, {r(1), r(2)}},
         {EU_SEL, r(11), {r(3), r(4), {SCM_KIND_PREDICATE, 0x1418}}}, true, 2, false, 38},
        {"sweep of another register", {EU_FCMP, {SCM_KIND_PREDICATE, 0x1800}, {r(1), r(2)}},
         {EU_SEL, r(11), {r(3), r(4), {SCM_KIND_PREDICATE, 0x1800}}}, true, 2, false, SCM_KIND_SFWD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        COMBINE_INFO_EXC_tag* pA = group({{c.producer}});
        COMBINE_INFO_EXC_tag* pB = group({{c.consumer}});
        finish();
        COMBINE_CREATE_PARAM_tag param = dependent(pA->member[0], pB->member[0], c.isStatic);
        param.mode = c.mode;
        param.singleUse = c.singleUse ? 1 : 0;
        // Run for its effect on the attempt record; which candidates it offers does not matter
        // here.
        candidates(pA, pB, &param);
        EXPECT_EQ(param.fwdRegType, c.fwdRegType);
    }
}

}  // namespace
}  // namespace combine_layouts_test
