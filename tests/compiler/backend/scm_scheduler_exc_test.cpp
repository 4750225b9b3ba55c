/*
 * Checks four parts of the instruction scheduler: the combine stage of an opcode, the filling of
 * branch delay slots, the latency and collection of conflicts between instructions, and the test
 * for long-latency opcodes. The opcode tests are plain calls with a word. The others build a small
 * program first, finish it, run the code under test and then compare instruction pointers, order
 * and fields. Instructions are identified by address, so an expected order is simply a vector of
 * the pointers that the builders returned.
 */
#include "compiler/backend/scm_scheduler_exc.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace {

// The stage each named instruction may occupy, as the hardware's combination rules list
// them by mnemonic; every other mnemonic of the opcode table cannot be combined.
const std::map<std::string, uint32_t>& combinableByName() {
    // Built once on first use and then shared, which makes it fine to hand out a reference.
    static const std::map<std::string, uint32_t> names = [] {
        // The list is written by stage because it reads better that way, and is turned round below
        // for lookup by name.
        const std::map<uint32_t, std::set<std::string>> byClass = {
            {SCM_COMBINE_BYPMOV, {"CLD", "CLD_IO", "CLD_IC", "CLD_ICO", "MOV"}},
            {SCM_COMBINE_BYPBIT, {"BFREV", "BFE", "CBS", "FFB"}},
            {SCM_COMBINE_PREALU, {"MOVIMM", "DEALI", "REPL"}},
            {SCM_COMBINE_ALU, {"FMAD",     "FMAD2",   "IMUL32",   "FADD",    "FMUL",   "FMAC",     "IMUL24",
                               "IMUL16",   "IMAC24",  "IMAC16",   "IADD",    "IADDC",  "ISUB",     "ISUBC",
                               "SHL",      "SHR",     "AVE",      "FRC",     "ROUND",  "FMOV",     "ROUND_NE",
                               "ROUND_Z",  "ROUND_PI", "ROUND_NI", "IMUL24I", "IMUL16I", "IMAC24I", "IMAC16I",
                               "IADDI",    "IADDCI",  "ISUBI",    "ISUBCI",  "SHLI",   "SHRI",     "ENUM"}},
            {SCM_COMBINE_FMT, {"FFTP", "FPTF", "FLTFX", "FXTFL", "FLTFX_CC", "FX32TFL"}},
            {SCM_COMBINE_POST, {"CLAMP", "MAX",   "MIN",   "FCMP",    "IMAX",    "IMIN",    "ICMP",     "ICLAMP",
                                "NOR",   "AND",   "OR",    "XOR",     "LPCMP",   "PACKL",   "PACKH",    "BFI",
                                "IMAXI", "IMINI", "ICMPI", "ICLAMPI", "NORI",    "ANDI",    "ORI",      "XORI",
                                "LPCMPI", "UNPACKL", "UNPACKH", "CULLKILL", "SWAPIDX", "GBCSTAT", "TRIVKILL"}},
            {SCM_COMBINE_BR, {"SEL", "BLR", "B", "BL", "IFANY", "IFALL", "BR", "BRL", "IB", "IBL", "IBLPC", "BI",
                              "BLI", "IFANYI", "IFALLI"}},
        };
        std::map<std::string, uint32_t> flat;
        for (const auto& [combineClass, mnemonics] : byClass) {
            for (const std::string& name : mnemonics) {
                // A mnemonic listed under two stages would silently take the one with the higher
                // class value, so each name should appear once.
                flat[name] = combineClass;
            }
        }
        return flat;
    }();
    return names;
}

TEST(StaticCombineTypeTest, EveryOpcodeRowTakesTheStageItsMnemonicIsListedFor) {
    // The sentinel row ends the table and is not an instruction, so it is left out.
    for (uint32_t row = 0; row < EU_OPCODE_SENTINEL_ROW; ++row) {
        const EU_DISASM_ENTRY& entry = euDisAsmEntry[row];
        const auto found = combinableByName().find(entry.name);
        // A mnemonic that is not listed must have no stage. An opcode that gains one therefore
        // fails here until it is added to the list above.
        const uint32_t expected = found != combinableByName().end() ? found->second : SCM_COMBINE_NONE;
        EXPECT_EQ(scmStaticCombineType_exc(entry.opcodeWord), expected) << entry.name;
    }
}

struct WordCase {
    uint32_t word;
    uint32_t combineClass;
};

TEST(StaticCombineTypeTest, OnlyTheOpcodeNumberCounts) {
    // The lower 16 bits decide. MOV and FMOV share the upper half 0x8003 but differ in 0x0ca6 and
    // 0x0c04, and so in stage, while 0xFFFF1005 is judged by 0x1005 alone.
    const WordCase cases[] = {
        {0x80070200, SCM_COMBINE_BR},      // SEL, not ALU
        {0x80411f00, SCM_COMBINE_PREALU},  // MOVIMM
        {0x80030ca6, SCM_COMBINE_BYPMOV},  // MOV
        {0x80030c04, SCM_COMBINE_ALU},     // FMOV
        {0x00001000, SCM_COMBINE_BYPMOV},  // CLD without attribute bits
        {0xFFFF1005, SCM_COMBINE_BYPMOV},  // inside the CLD range, every attribute bit set
        {0x00000c0b, SCM_COMBINE_FMT},     // a number without mnemonic inside the FMT range
        {0x0000190a, SCM_COMBINE_BR},      // inside the branch range
        {0x00001915, SCM_COMBINE_NONE},    // just past it
        {0x8c8bfffe, SCM_COMBINE_NONE},    // IADD_INDEX
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(scmStaticCombineType_exc(c.word), c.combineClass) << std::hex << c.word;
    }
}


// Registers of the delay-slot tests: fixed general registers by quad (their hardware
// numbers need no colouring) and fixed predicates.
constexpr uint32_t kPredBranch = SCM_PRED_FIXED_FIRST;
// Four numbers further on, the same distance that reg() puts between two quads.
constexpr uint32_t kPredOther = SCM_PRED_FIXED_FIRST + 4;
// Number of channel 0 of a quad: reg(10) is 40.
constexpr uint32_t reg(uint32_t quad) { return 4 * quad; }

// Fixture for the delay slot tests. A test builds instructions in program order, calls fill() and
// then looks at blockOrder() and fillersOf(). The builders and program_ are public because the
// lambdas in StopCase use them through a reference to this class.
class DelaySlotTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram(8, 96);
        // The builder works on the compiler info of the current program, so it has to be created
        // again after each restartProgram.
        program_ = std::make_unique<kqgtest::IrProgram>(info(), 1);
    }

public:
    // dst = a op b on channel 0 (scalar sources).
    MIR_INST_EXC* alu(uint32_t dst, uint32_t a, uint32_t b, uint32_t word = EU_FADD) {
        MIR_INST_EXC* p = program_->mir(word);
        p->dst.regKind = SCM_KIND_HARDWARE;
        p->dst.regNo = dst;
        for (uint32_t s = 0; s < 2; ++s) {
            p->src[s].regKind = SCM_KIND_HARDWARE;
            p->src[s].regNo = s == 0 ? a : b;
            p->src[s].chanSel = SCM_SRC_NO_REPLICATION;
        }
        return p;
    }

    // A compare that writes the predicate.
    MIR_INST_EXC* compare(uint32_t pred, uint32_t a, uint32_t b) {
        // The destination kind is changed after alu() has set it, which turns `pred` from a
        // general register number into a predicate number.
        MIR_INST_EXC* p = alu(pred, a, b, EU_FCMP);
        p->dst.regKind = SCM_KIND_PREDICATE;
        return p;
    }

    // The branch reads its predicate as source 0. A compare writing the same predicate is
    // therefore the natural end of the scan for fillers.
    MIR_INST_EXC* branch(uint32_t word = EU_B, uint32_t pred = kPredBranch) {
        MIR_INST_EXC* p = program_->mir(word);
        p->condCode = 1;
        p->src[0].regKind = SCM_KIND_PREDICATE;
        p->src[0].regNo = pred;
        return p;
    }

    MIR_INST_EXC* plain(uint32_t word) { return program_->mir(word); }

    // The instructions of a block in order.
    std::vector<MIR_INST_EXC*> blockOrder(uint32_t b) {
        std::vector<MIR_INST_EXC*> order;
        BASIC_BLOCK& block = program_->block(0, b);
        for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p->nextInst) {
            order.push_back(p);
            // nextInst runs on into the following block, so the walk has to end at the block's
            // last instruction and not at null.
            if (p == block.lastMir) {
                break;
            }
        }
        return order;
    }

    int fill() {
        // The program must be finished before the pass runs, and nothing is added to it
        // afterwards.
        program_->finish();
        return scmFillBranchDelaySlots_exc(info());
    }

    // The instructions that name the branch as the one whose delay slot they fill.
    std::vector<MIR_INST_EXC*> fillersOf(const MIR_INST_EXC* pBranch) {
        std::vector<MIR_INST_EXC*> fillers;
        // Walks the whole routine and not just the branch's block, because an IFALL also marks
        // instructions of the next one. The result is in program order.
        for (MIR_INST_EXC* p = program_->routine(0).firstMir; p != nullptr; p = p->nextInst) {
            if (p->delaySlotOf == scmGetMirIndex_exc(pBranch)) {
                fillers.push_back(p);
            }
        }
        return fillers;
    }

    std::unique_ptr<kqgtest::IrProgram> program_;
};

// The compare right above the branch writes the predicate the branch reads, so the scan ends at
// once and pA is not considered, whatever it computes.
TEST_F(DelaySlotTest, ABranchAfterItsPredicateWriterStaysWhereItIs) {
    MIR_INST_EXC* pA = alu(reg(1), reg(2), reg(3));
    MIR_INST_EXC* pCompare = compare(kPredBranch, reg(1), reg(3));
    MIR_INST_EXC* pBranch = branch();
    ASSERT_EQ(fill(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(blockOrder(2), (std::vector<MIR_INST_EXC*>{pA, pCompare, pBranch}));
    EXPECT_EQ(pBranch->delaySlots, 0u);
    EXPECT_TRUE(fillersOf(pBranch).empty());
}

TEST_F(DelaySlotTest, AtMostFourteenIndependentInstructionsAreMovedOverAndNopsAreNotCounted) {
    std::vector<MIR_INST_EXC*> before;
    for (uint32_t i = 0; i < 20; ++i) {
        // Destinations use quads 10 to 29 and sources 40 to 79, so no instruction depends on
        // another and only the limit can end the scan.
        before.push_back(alu(reg(10 + i), reg(40 + i), reg(60 + i)));
        if (i == 18) {
            before.push_back(plain(EU_NOP));
        }
    }
    MIR_INST_EXC* pBranch = branch();
    ASSERT_EQ(fill(), SCM_STATUS_SUCCESS);
    // 21 instructions before the branch, one a NOP among the last 14 ALU instructions.
    std::vector<MIR_INST_EXC*> expected(before.begin(), before.begin() + 6);
    // The NOP has index 19, so the last 14 ALU instructions are indices 6 to 18 and 20. The branch
    // lands before index 6, with 15 instructions behind it of which 14 count.
    expected.push_back(pBranch);
    expected.insert(expected.end(), before.begin() + 6, before.end());
    EXPECT_EQ(blockOrder(2), expected);
    EXPECT_EQ(pBranch->delaySlots, 14u);
    EXPECT_EQ(fillersOf(pBranch).size(), 14u);
    EXPECT_EQ(before[19]->delaySlotOf, SCM_NONE);  // the NOP
    EXPECT_EQ(program_->block(0, 2).firstMir, before[0]);
    // The branch was the last instruction of the block, so the block's end has to move to the last
    // filler.
    EXPECT_EQ(program_->block(0, 2).lastMir, before.back());
}

// One block to scan. `build` appends the instructions to the vector in program order, and the test
// adds the branch behind them.
struct StopCase {
    const char* name;
    // Builds the instructions before the branch; returns the one the scan stops at.
    std::function<void(DelaySlotTest&, std::vector<MIR_INST_EXC*>&)> build;
    // Includes NOPs, unlike `slots`: a filler followed by two NOPs gives 3 moved and 1 slot.
    uint32_t moved;  // instructions, counted from the branch, moved over
    uint32_t slots;
    bool lastJoinsBranch = false;  // the last instruction built is combined with the branch
};

TEST_F(DelaySlotTest, TheScanStopsAtTheFirstInstructionTheGroupDependsOn) {
    const StopCase cases[] = {
        {"a SYNC and everything above it stay",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             // Independent of everything else, but above the SYNC and so out of reach.
             v.push_back(t.alu(reg(1), reg(2), reg(3)));
             v.push_back(t.plain(EU_SYNC));
             v.push_back(t.alu(reg(4), reg(2), reg(3)));
         },
         1, 1},
        {"a GM_SYNC as well",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             v.push_back(t.plain(EU_GM_SYNC));
             v.push_back(t.alu(reg(4), reg(2), reg(3)));
         },
         1, 1},
        {"reading the branch's predicate is moved over",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             // Ends the scan, as it writes the branch's predicate. The SEL below it only reads
             // that predicate, and two reads may change places.
             v.push_back(t.compare(kPredBranch, reg(1), reg(2)));
             MIR_INST_EXC* p = t.alu(reg(4), reg(2), reg(3), EU_SEL);
             p->src[0].regKind = SCM_KIND_PREDICATE;
             p->src[0].regNo = kPredBranch;
             v.push_back(p);
         },
         1, 1},
        {"a NOP between the branch and its filler is moved over uncounted",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             v.push_back(t.compare(kPredBranch, reg(1), reg(2)));
             v.push_back(t.alu(reg(4), reg(2), reg(3)));
             v.push_back(t.plain(EU_NOP));
             v.push_back(t.plain(EU_NOP));
         },
         3, 1},
        {"a combined group the scan stops inside is given back whole",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             // The second instruction could pass the branch on its own, but it is combined with
             // the compare, which cannot. Moving it would tear the group apart.
             v.push_back(t.compare(kPredBranch, reg(1), reg(2)));
             v.push_back(t.alu(reg(4), reg(2), reg(3)));
             t.program_->bundle({v[0], v[1]});
         },
         0, 0},
        {"a candidate run under a predicate the group writes stays",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             // Behind the group this instruction would see the predicate value the compare has
             // just written instead of the old one.
             MIR_INST_EXC* p = t.alu(reg(4), reg(2), reg(3));
             p->pred[3] = {kPredOther, 1, 0};
             v.push_back(p);
             v.push_back(t.compare(kPredOther, reg(5), reg(6)));
         },
         0, 0, true},
        {"a candidate that writes a predicate a group member runs under stays",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             // The reverse case: the group member would run before the compare and test an old
             // predicate value.
             v.push_back(t.compare(kPredOther, reg(5), reg(6)));
             MIR_INST_EXC* p = t.alu(reg(4), reg(2), reg(3));
             p->pred[3] = {kPredOther, 1, 0};
             v.push_back(p);
         },
         0, 0, true},
        {"a candidate that only reads what the group reads is moved over",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             // Both instructions read quads 2 and 3 but write different ones, so their order does
             // not matter.
             v.push_back(t.alu(reg(8), reg(2), reg(3)));
             v.push_back(t.alu(reg(4), reg(2), reg(3)));
         },
         1, 1, true},
        {"one that writes a register the group reads stays",
         [](DelaySlotTest& t, std::vector<MIR_INST_EXC*>& v) {
             // Writes quad 2, which the group member reads; the member would get the old value if
             // it moved above.
             v.push_back(t.alu(reg(2), reg(5), reg(6)));
             v.push_back(t.alu(reg(4), reg(2), reg(3)));
         },
         0, 0, true},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a program of its own, so that its instructions again start in block 2.
        restartProgram(8, 96);
        program_ = std::make_unique<kqgtest::IrProgram>(info(), 1);
        std::vector<MIR_INST_EXC*> before;
        c.build(*this, before);
        MIR_INST_EXC* pBranch = branch();
        // Instructions at the end of `before` that belong to the branch's group and travel with
        // it.
        const uint32_t groupSize = c.lastJoinsBranch ? 1 : 0;
        if (c.lastJoinsBranch) {
            program_->bundle({before.back(), pBranch});
        }
        ASSERT_EQ(fill(), SCM_STATUS_SUCCESS);
        // The expected order is what stays above, then the group members, the branch and the
        // instructions moved over. With two instructions, the last one joined and one moved, that
        // gives before[1], branch, before[0].
        const auto groupStart = before.end() - groupSize;
        std::vector<MIR_INST_EXC*> expected(before.begin(), groupStart - c.moved);
        expected.insert(expected.end(), groupStart, before.end());
        expected.push_back(pBranch);
        expected.insert(expected.end(), groupStart - c.moved, groupStart);
        EXPECT_EQ(blockOrder(2), expected);
        EXPECT_EQ(pBranch->delaySlots, c.slots);
        EXPECT_EQ(fillersOf(pBranch).size(), c.slots);
    }
}

// One following block for the IFALL test. Positions count from 1, so that 0 can mean that there is
// no such instruction.
struct FollowingCase {
    const char* name;
    uint32_t following;  // instructions of the next block
    uint32_t bundledAt;  // that instruction (from 1) is combined with the one after it; 0 none
    uint32_t jumpAt;     // that instruction is a JUMP; 0 none
    uint32_t slots;
};

TEST_F(DelaySlotTest, AnIfallCountsTheFollowingBlockWithoutMovingIt) {
    const FollowingCase cases[] = {
        {"up to ten of twelve following instructions, fifteen slots in all", 12, 0, 0, 15},
        {"the instruction that crosses the limit is combined with the next: its group is left out", 12, 10, 0, 14},
        {"the count ends before a flow instruction", 12, 0, 4, 8},
        {"nothing follows", 0, 0, 0, 5},
    };
    for (const FollowingCase& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 96);
        program_ = std::make_unique<kqgtest::IrProgram>(info(), 1);
        // Writes the branch's predicate and so limits the fillers from the branch's own block to
        // the five built next.
        MIR_INST_EXC* pCompare = compare(kPredBranch, reg(1), reg(2));
        std::vector<MIR_INST_EXC*> fillers;
        for (uint32_t i = 0; i < 5; ++i) {
            // The five fillers write quads 10 to 14 and the following block writes from 21 on, so
            // registers do not limit the count.
            fillers.push_back(alu(reg(10 + i), reg(1), reg(2)));
        }
        MIR_INST_EXC* pBranch = branch(EU_IFALL);
        std::vector<MIR_INST_EXC*> following;
        // With no following instructions the next block is not even opened, and the five own
        // fillers are all there is.
        if (c.following != 0) {
            program_->newBlock();
            for (uint32_t i = 1; i <= c.following; ++i) {
                following.push_back(i == c.jumpAt ? plain(EU_JUMP) : alu(reg(20 + i), reg(1), reg(2)));
            }
            if (c.bundledAt != 0) {
                // Combines instructions 10 and 11. The tenth would be the fifteenth slot, but its
                // partner would be one too many, so both are left out and 5 + 9 = 14 remain.
                program_->bundle({following[c.bundledAt - 1], following[c.bundledAt]});
            }
        }
        ASSERT_EQ(fill(), SCM_STATUS_SUCCESS);
        std::vector<MIR_INST_EXC*> expected{pCompare, pBranch};
        expected.insert(expected.end(), fillers.begin(), fillers.end());
        EXPECT_EQ(blockOrder(2), expected);
        if (c.following != 0) {
            // Instructions of the next block are marked in place; only those of the branch's own
            // block change position.
            EXPECT_EQ(blockOrder(3), following);
        }
        // A JUMP at position 4 leaves three countable instructions before it, hence 5 + 3 = 8.
        // Without one the limit of 15 leaves room for ten.
        EXPECT_EQ(pBranch->delaySlots, c.slots);
        const std::vector<MIR_INST_EXC*> marked = fillersOf(pBranch);
        // Has to hold before the loop below may index `marked` up to the slot count.
        ASSERT_EQ(marked.size(), c.slots);
        // The marked ones are the branch's own fillers and the first of the next block.
        for (uint32_t i = 5; i < c.slots; ++i) {
            // The first five entries are the branch's own fillers, so entry 5 is the first
            // instruction of the next block.
            EXPECT_EQ(marked[i], following[i - 5]) << i;
        }
    }
}

TEST_F(DelaySlotTest, AGroupWhoseRegistersDoNotFitTheSetIsLeftWhereItIs) {
    // Shares no register with the group and would be moved over if the group's registers could be
    // recorded.
    MIR_INST_EXC* pFree = alu(reg(60), reg(61), reg(62));
    std::vector<MIR_INST_EXC*> group;
    for (uint32_t i = 0; i < 3; ++i) {
        // Each member names three quads of its own, nine in all from 10 to 18, and the repeat
        // below widens what each one touches.
        MIR_INST_EXC* p = alu(reg(10 + 3 * i), reg(11 + 3 * i), reg(12 + 3 * i));
        p->repeatNo = 3;
        for (MIR_SRC_REG& src : p->src) {
            src.chanSel = 0;
        }
        group.push_back(p);
    }
    MIR_INST_EXC* pBranch = branch();
    program_->bundle({group[0], group[1], group[2], pBranch});
    // Running out of room in the register set is not an error: the pass succeeds and simply leaves
    // this branch alone.
    ASSERT_EQ(fill(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(blockOrder(2), (std::vector<MIR_INST_EXC*>{pFree, group[0], group[1], group[2], pBranch}));
    EXPECT_EQ(pBranch->delaySlots, 0u);
    EXPECT_EQ(pFree->delaySlotOf, SCM_NONE);
}

// The block's first instruction changes when a group moves to its top, so whatever refers to the
// start of the block has to be updated with it.
TEST_F(DelaySlotTest, AGroupIsMovedWholeAndBranchesToTheBlockFollowItsNewStart) {
    MIR_INST_EXC* pFiller = alu(reg(5), reg(6), reg(7));
    MIR_INST_EXC* pMember = alu(reg(8), reg(6), reg(7));
    MIR_INST_EXC* pBranch = branch();
    // pMember shares only source quads 6 and 7 with pFiller, so the whole group can pass it.
    program_->bundle({pMember, pBranch});
    program_->newBlock();
    MIR_INST_EXC* pBack = branch(EU_B);
    program_->branch(pBranch, pBack);
    // A branch back to pFiller, which is the first instruction of the block before the pass.
    program_->branch(pBack, pFiller);
    ASSERT_EQ(fill(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(blockOrder(2), (std::vector<MIR_INST_EXC*>{pMember, pBranch, pFiller}));
    EXPECT_EQ(pBranch->delaySlots, 1u);
    // The target follows the start of the block and not the instruction it named. Had it stayed on
    // pFiller, the jump would skip pMember and pBranch.
    EXPECT_EQ(pBack->branchTarget, pMember);
    // The flag moves along with the target, so that only the new first instruction marks the
    // start.
    EXPECT_TRUE(scmMirFlag(pMember, SCM_MIRF_BLOCK_START));
    EXPECT_FALSE(scmMirFlag(pFiller, SCM_MIRF_BLOCK_START));
}

TEST_F(DelaySlotTest, WithoutMemoryForTheSetNothingChanges) {
    MIR_INST_EXC* pFiller = alu(reg(5), reg(6), reg(7));
    MIR_INST_EXC* pBranch = branch();
    // Called directly and not through fill(), so that the failure armed next meets the first
    // allocation of the pass and not one made while finishing the program.
    program_->finish();
    allocator_.failAt(1);
    EXPECT_EQ(scmFillBranchDelaySlots_exc(info()), static_cast<int>(SCM_STATUS_OUT_OF_MEMORY));
    // Switches the failure off again before the results are read.
    allocator_.failAt(0);
    EXPECT_EQ(blockOrder(2), (std::vector<MIR_INST_EXC*>{pFiller, pBranch}));
    EXPECT_EQ(pBranch->delaySlots, 0u);
}

// Fixture for the conflict tests, with a graph record whose pools are allocated but hold no nodes.
// The tests add the nodes they need themselves.
class ConflictTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram(8, 32);
        ASSERT_EQ(scmAllocateDag_exc(info()), SCM_STATUS_SUCCESS);
        dag_ = program()->dag;
    }

    void TearDown() override {
        // The graph goes before the base class takes down the program it belongs to.
        scmDeallocateDag_exc(dag_);
        CompilerTest::TearDown();
    }

    DAG_tag* dag_ = nullptr;
};

// One producer and consumer pair. `kind` is 0 for a write after read, 1 for a write after write
// and 2 for a read after write; `adjust` changes the finished pair where the opcodes alone do not
// make the case.
struct LatencyCase {
    const char* name;
    uint32_t producer;
    uint32_t consumer;
    uint32_t kind;
    std::function<void(MIR_INST_EXC*, MIR_INST_EXC*)> adjust;
    uint32_t latency;
};

TEST_F(ConflictTest, LatenciesFollowTheProducerTheConsumerAndTheKind) {
    const auto none = [](MIR_INST_EXC*, MIR_INST_EXC*) {};
    const auto forwarded = [](MIR_INST_EXC* a, MIR_INST_EXC*) {
        // Only the producer is flagged. The consumer directly follows it in the block, which makes
        // it the next member of the group.
        scmSetMirFlag(a, SCM_MIRF_BUNDLE, true);
        a->dst.regKind = 5;
    };
    // A plain read after write costs 7, and 11 when SETA feeds an address. The other two kinds
    // cost 0, as do the special pairs, and BLR keeps 7 even where other producers are forwarded.
    const LatencyCase cases[] = {
        {"a read after write", EU_FADD, EU_FMUL, 2, none, 7},
        {"a write after read", EU_FADD, EU_FMUL, 0, none, 0},
        {"a write after write", EU_FADD, EU_FMUL, 1, none, 0},
        {"SETA to a relatively addressed reader", EU_SETA, EU_FADD, 2,
         [](MIR_INST_EXC*, MIR_INST_EXC* b) { b->src[1].indexReg = 0; }, 11},
        {"SETA to a reader of the address register", EU_SETA, EU_FADD, 2,
         [](MIR_INST_EXC*, MIR_INST_EXC* b) { b->src[0].regKind = 4; }, 11},
        {"SETA to any other reader", EU_SETA, EU_FADD, 2, none, 7},
        {"a sample read by the next instruction", EU_SAMP, EU_FADD, 2, none, 0},
        {"an ITMS", EU_ITMS, EU_ITML, 2, none, 0},
        {"a JUMP reader", EU_FADD, EU_JUMP, 2, none, 0},
        {"an accumulator chain into FMAC", EU_FMUL, EU_FMAC, 2, none, 0},
        {"a carry chain", EU_FADD | 0x8000000, EU_FADD | 0x10000000, 2, none, 0},
        {"a value forwarded to the next group member", EU_FADD, EU_FMUL, 2, forwarded, 0},
        {"MOVIMM forwarded", EU_MOVIMM, EU_FMUL, 2, forwarded, 0},
        {"BLR is never forwarded", EU_BLR, EU_FMUL, 2, forwarded, 7},
    };
    // Each pair one after the other in one block.
    kqgtest::IrProgram p(info(), 1);
    std::vector<std::pair<MIR_INST_EXC*, MIR_INST_EXC*>> pairs;
    for (const LatencyCase& c : cases) {
        // The producer is created in a statement of its own so that it stands directly before its
        // consumer; pair i takes positions 2i and 2i + 1 of the block.
        MIR_INST_EXC* pProducer = p.mir(c.producer);
        pairs.emplace_back(pProducer, p.mir(c.consumer));
    }
    p.finish();
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const LatencyCase& c = cases[i];
        SCOPED_TRACE(c.name);
        auto [pProducer, pConsumer] = pairs[i];
        // Changes only the fields of this pair and comes after finish(), so the other pairs are
        // not affected.
        c.adjust(pProducer, pConsumer);
        EXPECT_EQ(scmGetConflictLatency_exc(dag_, pProducer, pConsumer, c.kind), c.latency);
    }
}

TEST_F(ConflictTest, AConflictIsCollectedOnceForEachLatencyItRaises) {
    kqgtest::IrProgram p(info(), 1);
    MIR_INST_EXC* pProducer = p.mir(EU_FADD);
    MIR_INST_EXC* pConsumer = p.mir(EU_FMUL);
    p.finish();
    // The nodes hold real instructions here, because the latency of a conflict is worked out from
    // the opcodes of the two nodes.
    for (MIR_INST_EXC* pInst : {pProducer, pConsumer}) {
        dag_->nodes[dag_->nodeCount] = {};
        dag_->nodes[dag_->nodeCount].insts[0] = pInst;
        dag_->nodes[dag_->nodeCount].instCount = 1;
        ASSERT_EQ(scmAddOneToDagSet_exc(dag_, SCM_DAG_POOL_NODES), SCM_STATUS_SUCCESS);
    }
    // The first conflict has latency 0 and is stored. The second raises it to 7 and is stored too.
    // The third is again 7, so it is dropped although it concerns another register class, and the
    // count stays at 2.
    ASSERT_EQ(scmAddConflict_exc(dag_, 0, 1, SCM_CONFLICT_WAR, CONFLICT_REG_CRF), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmAddConflict_exc(dag_, 0, 1, SCM_CONFLICT_RAW, CONFLICT_REG_CRF), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmAddConflict_exc(dag_, 0, 1, SCM_CONFLICT_RAW, CONFLICT_REG_PRED), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->conflictCount, 2u);
    EXPECT_EQ(dag_->conflicts[0].latency, 0u);
    EXPECT_EQ(dag_->conflicts[1].latency, 7u);
    EXPECT_EQ(dag_->conflicts[1].kind, SCM_CONFLICT_RAW);

    // Empties the pool by its count alone; the entries are overwritten from the front.
    dag_->conflictCount = 0;
    for (uint32_t i = 0; i < 300; ++i) {
        dag_->conflicts[dag_->conflictCount] = {i, 0, 1, 0, SCM_CONFLICT_RAW, 7, CONFLICT_REG_CRF};
        ASSERT_EQ(scmAddOneToDagSet_exc(dag_, SCM_DAG_POOL_CONFLICTS), SCM_STATUS_SUCCESS);
    }
    // 384 is 3 * 128, the first multiple of 128 that holds 300 entries.
    EXPECT_EQ(dag_->conflictCapacity, 384u);
    EXPECT_EQ(dag_->conflicts[299].fromNode, 299u);
}

TEST(LongLatencyTest, SamplesLoadsReductionsAndItmlAreChecks) {
    // Tries all 65536 opcode numbers. The counter is wider than 16 bits because a 16-bit one would
    // wrap to 0 and the loop would not end.
    for (uint32_t opcode = 0; opcode <= 0xFFFF; ++opcode) {
        // The ranges include both ends. 0xFF0 is the one number left out of the 0xF00 block, which
        // makes 255 + 6 + 49 + 1 = 311 opcodes in all.
        const bool expected = (opcode >= 0xF00 && opcode <= 0xFFF && opcode != 0xFF0) || opcode == 0x1810 ||
                              opcode == 0x1811 || opcode == 0x1814 || opcode == 0x1815 || opcode == 0x1818 ||
                              opcode == 0x1819 || (opcode >= 0x1880 && opcode <= 0x18B0) || opcode == 0xE00;
        // The top bit is set in each word and must not affect the answer. The result has to be
        // exactly 1 or 0, and the first mismatch ends the test instead of reporting thousands.
        ASSERT_EQ(INST_CAUSES_DEPENDENCY(0x80000000u | opcode), expected ? 1 : 0) << std::hex << opcode;
    }
}

}  // namespace
