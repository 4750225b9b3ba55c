/*
 * Checks the instruction combiner from the bottom up: slot classes of opcodes, the class sequences
 * a combo may have, the pair rules, and then the record set that holds built groups. Tests of the
 * lower parts pass classes by hand or have scmSetStaticType_exc store them. Tests of the set chain
 * instructions through their partner links, build a group from the first one, and compare the
 * record with the links written back into the instructions. Every such test needs a program first
 * and an initialised set second, and gives the set up before the program goes.
 */
#include "compiler/backend/scm_instruction_combine_exc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace scm_instruction_combine_exc_test {
namespace {

// The slot classes where the combiner's classification differs from the older
// scheduler's, which gives all of these 0.
const std::map<std::string, uint32_t>& combinerOnlyClasses() {
    static const std::map<std::string, uint32_t> names = {
        {"MOVLN", SCM_SLOT_BYPMOV}, {"SETSR", SCM_SLOT_FMT},  {"SETOI", SCM_SLOT_FMT},     {"SETWI", SCM_SLOT_FMT},
        {"SETOWI", SCM_SLOT_FMT},   {"SEEDC", SCM_SLOT_POST}, {"PACKFLG", SCM_SLOT_POST},
    };
    return names;
}

// Both classifiers run over every row below the sentinel. For the listed opcodes the older one
// must give SCM_SLOT_NONE and the combiner's the class in the map, so a change to either function
// shows up here.
TEST(SlotClassTest, EveryOpcodeRowHasTheOlderClassButTheCombinerOnlyOpcodes) {
    std::map<std::string, uint32_t> seen;
    for (uint32_t row = 0; row < EU_OPCODE_SENTINEL_ROW; ++row) {
        const EU_DISASM_ENTRY& entry = euDisAsmEntry[row];
        const auto found = combinerOnlyClasses().find(entry.name);
        if (found == combinerOnlyClasses().end()) {
            EXPECT_EQ(scmGetStaticType_exc(entry.opcodeWord), scmStaticCombineType_exc(entry.opcodeWord)) << entry.name;
            continue;
        }
        EXPECT_EQ(scmStaticCombineType_exc(entry.opcodeWord), SCM_SLOT_NONE) << entry.name;
        EXPECT_EQ(scmGetStaticType_exc(entry.opcodeWord), found->second) << entry.name;
        // Collecting the names met, then comparing whole maps, catches a listed opcode that has no
        // row in the table. Without it such an entry would never be tested and the loop would
        // still pass.
        seen[entry.name] = found->second;
    }
    EXPECT_EQ(seen, combinerOnlyClasses()) << "every differing opcode has a row";
}

TEST(SlotClassTest, OnlyTheOpcodeNumberCounts) {
    EXPECT_EQ(scmGetStaticType_exc(EU_BFE), SCM_SLOT_BYPBIT) << "BFE is a bit operation, never POST";
    // A bare opcode number with no attribute bits gets the same class as the full BFE word's class
    // above, so callers may pass either form.
    EXPECT_EQ(scmGetStaticType_exc(0x0CA9), SCM_SLOT_BYPBIT);
    EXPECT_EQ(scmGetStaticType_exc(EU_SEL), SCM_SLOT_BR);
    EXPECT_EQ(scmGetStaticType_exc(0xFFFF0000u | 0x08A3), SCM_SLOT_FMT) << "attribute bits play no part";
    EXPECT_EQ(scmGetStaticType_exc(0x1F08), SCM_SLOT_NONE) << "JUMP";
}

// The sequence table: class lists and their numbers.
struct SequenceRow {
    uint32_t id;
    std::vector<uint32_t> classes;
};

// Classes rise strictly within each row. Classes 3 and 1 each open ten rows with the same
// followers out of 4 to 7, and never occur together; class 2 is followed only by 6, 7 or both. The
// ids must match those the lookup returns, so a row cannot be renumbered here alone.
const std::vector<SequenceRow> kSequenceTable = {
    {1, {3, 4}},     {2, {3, 4, 5}},  {3, {3, 4, 6}},  {4, {3, 4, 7}},  {5, {3, 5}},     {6, {3, 5, 6}},
    {7, {3, 5, 7}},  {8, {3, 6}},     {9, {3, 6, 7}},  {10, {3, 7}},    {11, {1, 4}},    {12, {1, 4, 5}},
    {13, {1, 4, 6}}, {14, {1, 4, 7}}, {15, {1, 5}},    {16, {1, 5, 6}}, {17, {1, 5, 7}}, {18, {1, 6}},
    {19, {1, 6, 7}}, {20, {1, 7}},    {21, {4, 5}},    {22, {4, 5, 6}}, {23, {4, 5, 7}}, {24, {4, 6}},
    {25, {4, 6, 7}}, {26, {4, 7}},    {27, {5, 6}},    {28, {5, 6, 7}}, {29, {5, 7}},    {30, {6, 7}},
    {31, {2, 6}},    {32, {2, 6, 7}}, {33, {2, 7}},
};

uint32_t expectedSequence(const std::vector<uint32_t>& classes) {
    for (const SequenceRow& row : kSequenceTable) {
        // The whole list must match, not a prefix: {3, 4} gives 1 while {3, 4, 5} gives 2. A list
        // without a row, such as {4, 3}, falls through to SCM_SEQUENCE_NONE.
        if (row.classes == classes) {
            return row.id;
        }
    }
    return SCM_SEQUENCE_NONE;
}

// One combo of stand-alone instructions (no list, no program) whose slot classes are set
// directly: the sequence lookup reads nothing else but the two special opcodes.
class SequenceTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override { makeProgram(); }

    // Places the classes in combo 1, starting at firstMember, and leaves combo 0 zeroed. For three
    // classes and firstMember 1 the combo spans members 1 to 3 and memberCount is 4. The sum of
    // firstMember and the number of classes must not pass 4, the size of insts_.
    uint32_t sequenceOf(const std::vector<uint32_t>& classes, uint32_t firstMember = 0) {
        COMBINE_INFO_EXC_tag group{};
        for (uint32_t i = 0; i < classes.size(); ++i) {
            // FADD is neither of the special opcodes, so the result depends on the stored classes
            // alone. Opcode and class are both rewritten on each call because insts_ is shared by
            // all calls of a test.
            insts_[firstMember + i].opcodeWord = EU_FADD;
            insts_[firstMember + i].schedMore[SCM_SCHED_MORE_STATIC_TYPE] = classes[i];
            group.member[firstMember + i] = &insts_[firstMember + i];
        }
        group.memberCount = static_cast<uint8_t>(firstMember + classes.size());
        group.comboCount = 2;
        group.combo[1].firstMember = static_cast<uint8_t>(firstMember);
        group.combo[1].lastMember = static_cast<uint8_t>(firstMember + classes.size() - 1);
        return scmFindStaticCombineSequence_exc(info(), &group, nullptr, 1);
    }

    MIR_INST_EXC insts_[4]{};
};

// Covers all 64 pairs and 512 triples of the values 0 to 7, so class 0, repeated classes and
// falling orders are checked as well as the 33 rows.
TEST_F(SequenceTest, EveryPairAndTripleOfClassesAgainstTheTable) {
    for (uint32_t a = 0; a < 8; ++a) {
        for (uint32_t b = 0; b < 8; ++b) {
            EXPECT_EQ(sequenceOf({a, b}), expectedSequence({a, b})) << a << "," << b;
            for (uint32_t c = 0; c < 8; ++c) {
                // Starting at member 1 leaves member 0 null, so a lookup that ignored the combo's
                // firstMember would not get the right classes.
                EXPECT_EQ(sequenceOf({a, b, c}, 1), expectedSequence({a, b, c})) << a << "," << b << "," << c;
            }
        }
    }
}

TEST_F(SequenceTest, OneMemberIsSingleFourAreNone) {
    for (uint32_t a = 0; a < 8; ++a) {
        // The class does not matter for a single member: even class 0, which fits no sequence,
        // gives SCM_SEQUENCE_SINGLE_INST. Member 3 is the last slot, which checks the upper end of
        // the member array.
        EXPECT_EQ(sequenceOf({a}, 3), SCM_SEQUENCE_SINGLE_INST) << a;
    }
    // The classes rise and each neighbouring pair has a row of its own, 1, 24 and 30, so it is the
    // length that rules this combo out.
    EXPECT_EQ(sequenceOf({3, 4, 6, 7}), SCM_SEQUENCE_NONE) << "no sequence has four classes";
}

// The members of the block's only combo, their slot classes stored by scmSetStaticType_exc.
class BlockSequenceTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override { makeProgram(); }

    // Unlike the helper of SequenceTest, this one starts from real opcode words and lets
    // scmSetStaticType_exc derive the classes, so classification and lookup are tested together.
    // The words must not be empty, since lastMember is their number less one.
    uint32_t sequenceOf(const std::vector<uint32_t>& words) {
        kqgtest::IrProgram p(info(), 1);
        COMBINE_INFO_EXC_tag group{};
        for (uint32_t word : words) {
            group.member[group.memberCount++] = p.mir(word);
        }
        p.finish();
        // The classes have to be stored before the lookup, which reads them from the instructions.
        // The 2 selects the block that p has just filled.
        scmSetStaticType_exc(info(), 0, 2);
        group.comboCount = 1;
        group.combo[0].lastMember = static_cast<uint8_t>(words.size() - 1);
        return scmFindStaticCombineSequence_exc(info(), &group, nullptr, 0);
    }
};

TEST_F(BlockSequenceTest, SequencesOfOpcodes) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        uint32_t sequence;
    };
    // The rows also fix which check wins. The number of members comes before the special opcodes,
    // as a lone SAMP_EX is a single instruction and not special. The special opcodes come before
    // the classes, as FADD with SAMP_EX is special whatever the table holds. An extension counts
    // in second place, SETSR and SETOI in first.
    const Case cases[] = {
        {"FMUL SEL: SEL is a branch-slot operation", {EU_FMUL, EU_SEL}, 26},
        {"FADD MAX B", {EU_FADD, EU_MAX, EU_B}, 25},
        {"four members", {EU_MOVIMM, EU_FADD, EU_MAX, EU_B}, SCM_SEQUENCE_NONE},
        {"a sample's extension second, whatever the classes", {EU_FADD, EU_SAMP_EX}, SCM_SEQUENCE_SPECIAL},
        {"a shared-memory extension second", {EU_MAX, 0x80000000u | 0x11C0}, SCM_SEQUENCE_SPECIAL},
        {"SETSR first", {EU_SETSR, EU_FADD}, SCM_SEQUENCE_SPECIAL},
        {"SETOI first", {EU_SETOI, EU_MAX}, SCM_SEQUENCE_SPECIAL},
        {"a lone SAMP_EX", {EU_SAMP_EX}, SCM_SEQUENCE_SINGLE_INST},
        {"MOVLN FADD: MOVLN enters by BYPMOV", {EU_MOVLN, EU_FADD}, 11},
        {"FADD SEEDC: SEEDC is POST", {EU_FADD, EU_SEEDC}, 24},
        {"an unclassed member", {EU_FADD, EU_JUMP}, SCM_SEQUENCE_NONE},
        {"classes out of order", {EU_MAX, EU_FADD}, SCM_SEQUENCE_NONE},
    };
    for (const Case& c : cases) {
        // sequenceOf classifies block 2 each time, so every case needs a restarted program in
        // which its own instructions are the ones in that block.
        restartProgram(8, 8);
        EXPECT_EQ(sequenceOf(c.words), c.sequence) << c.what;
    }
}

TEST_F(BlockSequenceTest, StoredClassesCoverTheBlockFromFirstToLast) {
    kqgtest::IrProgram p(info(), 1);
    MIR_INST_EXC* pBefore = p.mir(EU_FADD);
    p.newBlock();
    MIR_INST_EXC* pFirst = p.mir(EU_SETSR);
    MIR_INST_EXC* pLast = p.mir(EU_SEL);
    p.newBlock();
    MIR_INST_EXC* pAfter = p.mir(EU_MAX);
    p.finish();
    // 99 lies outside the class range of 0 to 7, so an instruction that was skipped can be told
    // from one that was classified.
    for (MIR_INST_EXC* pInst : {pBefore, pFirst, pLast, pAfter}) {
        pInst->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = 99;
    }
    // Of the three blocks only the middle one is selected by the 3. Its first and last
    // instructions must both change, which catches a walk that stops one short, and the neighbours
    // on either side catch one that runs over.
    scmSetStaticType_exc(info(), 0, 3);
    EXPECT_EQ(scmMirStaticType(pFirst), SCM_SLOT_FMT);
    EXPECT_EQ(scmMirStaticType(pLast), SCM_SLOT_BR);
    EXPECT_EQ(scmMirStaticType(pBefore), 99u) << "other blocks are left alone";
    EXPECT_EQ(scmMirStaticType(pAfter), 99u);
}

class PairRuleTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override { makeProgram(); }
};

TEST_F(PairRuleTest, TheSevenRules) {
    // The classes are given next to the words and not derived from them, so a row can hold the
    // opcodes fixed and vary the class: FADD and MAX pass as 4 and 6 but fail as 0 and 6. The last
    // three fields have defaults, so only rows about signedness or the target spell them out.
    struct Case {
        const char* what;
        uint32_t wordA;
        uint32_t wordB;
        uint32_t classA;
        uint32_t classB;
        int expected;
        bool signedA = false;
        bool signedB = false;
        uint32_t target = 0;
    };
    // Each rule has rows that fail by it beside near neighbours that pass, to show the rule is no
    // wider than needed. For rule 1 the results agree with the sequence table: the accepted {4,
    // 6}, {2, 6} and {1, 4} are its rows 24, 31 and 11, while the rejected {2, 4}, {2, 5}, {1, 3}
    // and {2, 3} have none.
    const Case cases[] = {
        // Rule 1: class order.
        {"ALU then POST", EU_FADD, EU_MAX, 4, 6, 1},
        {"class 0 first", EU_FADD, EU_MAX, 0, 6, 0},
        {"class 0 second", EU_FADD, EU_MAX, 4, 0, 0},
        {"same class", EU_FADD, EU_FMUL, 4, 4, 0},
        {"classes backwards", EU_MAX, EU_FADD, 6, 4, 0},
        {"BYPBIT then ALU", EU_BFREV, EU_FADD, 2, 4, 0},
        {"BYPBIT then FMT", EU_BFREV, EU_FFTP, 2, 5, 0},
        {"BYPBIT then POST", EU_BFREV, EU_MAX, 2, 6, 1},
        {"BYPMOV then PREALU", EU_MOV, EU_MOVIMM, 1, 3, 0},
        {"BYPBIT then PREALU", EU_BFREV, EU_MOVIMM, 2, 3, 0},
        {"BYPMOV then ALU", EU_MOV, EU_FADD, 1, 4, 1},
        // Rule 2: a rounding is not followed by a format conversion.
        {"ROUND then POST", EU_ROUND, EU_MAX, 4, 6, 1},
        {"ROUND then FMT", EU_ROUND, EU_FFTP, 4, 5, 0},
        {"ROUND_NI then FMT", 0x80830c13, EU_FFTP, 4, 5, 0},
        {"FRC then FMT", EU_FRC, EU_FFTP, 4, 5, 1},
        // Rule 3: an integer operation does not feed a float-to-fixed conversion.
        {"IADD then FLTFX", EU_IADD, EU_FLTFX, 4, 5, 0},
        {"IADD then FLTFX_CC", EU_IADD, EU_FLTFX_CC, 4, 5, 0},
        {"FADD then FLTFX", EU_FADD, EU_FLTFX, 4, 5, 1},
        {"IMAXI (integer, POST) then BR", EU_IMAXI, EU_SEL, 6, 7, 1},
        // Rule 4: a float operation does not feed a fixed-to-float conversion.
        {"FADD then FXTFL", EU_FADD, EU_FXTFL, 4, 5, 0},
        {"FMAD then FX32TFL", EU_FMAD, EU_FX32TFL, 4, 5, 0},
        {"MOVIMM then FXTFL", EU_MOVIMM, EU_FXTFL, 3, 5, 0},
        {"MOV then FXTFL", EU_MOV, EU_FXTFL, 1, 5, 1},
        // Rule 5: ALU integer to fixed-to-float needs one signedness; nothing of ALU feeds FPTF.
        {"IADD then FXTFL, both signed", EU_IADD, EU_FXTFL, 4, 5, 1, true, true},
        {"IADD then FXTFL, both unsigned", EU_IADD, EU_FXTFL, 4, 5, 1},
        {"IADD signed then FXTFL unsigned", EU_IADD, EU_FXTFL, 4, 5, 0, true, false},
        {"IADD unsigned then FX32TFL signed", EU_IADD, EU_FX32TFL, 4, 5, 0, false, true},
        {"ALU FADD then FPTF", EU_FADD, EU_FPTF, 4, 5, 0},
        {"PREALU then FPTF", EU_MOVIMM, EU_FPTF, 3, 5, 1},
        // Rule 6: SETSR, the offset setters, BFI and BFE never come second; IMUL32 never first.
        {"FADD then SETSR", EU_FADD, EU_SETSR, 4, 5, 0},
        {"FADD then SETWI", EU_FADD, EU_SETWI, 4, 5, 0},
        {"FADD then BFI", EU_FADD, EU_BFI, 4, 6, 0},
        {"MOV then BFE", EU_MOV, EU_BFE, 1, 2, 0},
        {"IMUL32 then MAX", EU_IMUL32, EU_MAX, 4, 6, 0},
        {"opcode 0x500 then MAX", 0x84070500, EU_MAX, 4, 6, 0},
        // Rule 7: FLTFX_CC then a compare only on target 17.
        {"FLTFX_CC then ICMP, target 0", EU_FLTFX_CC, EU_ICMP, 5, 6, 0},
        {"FLTFX_CC then LPCMPI, target 0", EU_FLTFX_CC, EU_LPCMPI, 5, 6, 0},
        {"FLTFX_CC then FCMP, target 17", EU_FLTFX_CC, EU_FCMP, 5, 6, 1, false, false, 17},
        {"FLTFX_CC then MAX, target 0", EU_FLTFX_CC, EU_MAX, 5, 6, 1},
        {"FLTFX then ICMP, target 0", EU_FLTFX, EU_ICMP, 5, 6, 1},
    };
    for (const Case& c : cases) {
        MIR_INST_EXC a{};
        MIR_INST_EXC b{};
        a.opcodeWord = c.wordA;
        b.opcodeWord = c.wordB;
        scmSetMirFlag(&a, SCM_MIRF_SIGNED, c.signedA);
        scmSetMirFlag(&b, SCM_MIRF_SIGNED, c.signedB);
        // Set for every case, zero included, because the context outlives the loop turn. Otherwise
        // the 17 of the FCMP row would carry over to the rows after it.
        context_.targetId = c.target;
        EXPECT_EQ(scmIsStaticSequenceValid_exc(info(), &a, &b, c.classA, c.classB), c.expected) << c.what;
    }
}

// Checked in both directions: each listed name must have exactly the given word and be recognised,
// and every other row of the table must be refused. An opcode added to the table is therefore
// expected to be refused until it is listed here.
TEST(IntegerImmediateFormTest, ExactlyTheListedWordsOfTheTable) {
    const std::map<std::string, uint32_t> listed = {
        {"LPCMPI", 0x80830c94}, {"IMUL24I", 0x84830c80}, {"IMUL16I", 0x84830c81}, {"IMAC24I", 0x84830c82},
        {"IMAC16I", 0x84830c83}, {"ICMPI", 0x84830c8a}, {"SHLI", 0x84830c8c}, {"SHRI", 0x84830c8d},
        {"INTP_PROG_LINEARI", 0x84831441}, {"IMAXI", 0x848b0c88}, {"IMINI", 0x848b0c89}, {"ICLAMPI", 0x848b0c8b},
        {"NORI", 0x848b0c8e}, {"ANDI", 0x848b0c8f}, {"ORI", 0x848b0c90}, {"XORI", 0x848b0c91},
        {"IADDI", 0x8c8b0c84}, {"ISUBI", 0x8c8b0c86}, {"IADDCI", 0x9c8b0c85}, {"ISUBCI", 0x9c8b0c87},
    };
    uint32_t found = 0;
    for (uint32_t row = 0; row < EU_OPCODE_SENTINEL_ROW; ++row) {
        const EU_DISASM_ENTRY& entry = euDisAsmEntry[row];
        const auto it = listed.find(entry.name);
        EXPECT_EQ(INST_IS_XXI_MIR(entry.opcodeWord), it != listed.end() ? 1 : 0) << entry.name;
        if (it != listed.end()) {
            EXPECT_EQ(entry.opcodeWord, it->second) << entry.name;
            ++found;
        }
    }
    // A listed name that is missing from the table would never be looked at in the loop; the count
    // of matched rows brings that out.
    EXPECT_EQ(found, listed.size());
    // This word differs from LPCMPI's 0x80830c94 only in its top byte, and the next one is the
    // lower half of ICMPI's word alone. Neither may match, so the test cannot be reduced to the
    // opcode number.
    EXPECT_EQ(INST_IS_XXI_MIR(0x84830c94), 0) << "the whole word is compared";
    EXPECT_EQ(INST_IS_XXI_MIR(0x0c8a), 0);
}

// The set with a small program whose instructions the groups are built from; chains are
// made by linking each member to the next in its group.
class CombineSetTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram();
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
    }

    // The set hangs off the program, so it is destroyed before the base class takes the program
    // down. A test may already have destroyed the set itself, as
    // AllocationFailuresLeaveNothingHeld does, so a second destroy has to do nothing.
    void TearDown() override {
        scmDestroyCombineInfoSet_exc(info());
        CompilerTest::TearDown();
    }

    // The instructions in block 2, chained in order, with their slot classes stored.
    std::vector<MIR_INST_EXC*> chain(const std::vector<uint32_t>& words) {
        kqgtest::IrProgram p(info(), 1);
        std::vector<MIR_INST_EXC*> insts;
        for (uint32_t word : words) {
            insts.push_back(p.mir(word));
        }
        p.finish();
        // Written as i + 1 < size() because size() - 1 would wrap round for an empty list. The
        // last instruction gets no partner, and that ends the chain when a group is built.
        for (size_t i = 0; i + 1 < insts.size(); ++i) {
            insts[i]->partner = insts[i + 1];
        }
        // Done after p.finish(), as in BlockSequenceTest, and before any group is built from the
        // instructions.
        scmSetStaticType_exc(info(), 0, 2);
        return insts;
    }

    uint32_t take() {
        // Starts as SCM_NONE so that a failed call cannot pass for record 0.
        uint32_t index = SCM_NONE;
        EXPECT_EQ(scmGetFreeCombineInfoFromSet_exc(info(), &index), SCM_STATUS_SUCCESS);
        return index;
    }

    // Reads combineInfo afresh on each call, so it stays right after the set has grown. A
    // reference it returned earlier should not be kept across a call that may take a record.
    COMBINE_INFO_EXC_tag& record(uint32_t index) { return program()->combineInfo[index]; }
};

// Records are handed out in rising order, but a freed one below combineInfoUsed goes first. When
// all 64 are taken the next request doubles the capacity to 128.
TEST_F(CombineSetTest, ALowerFreeRecordIsReusedAndThe65thGrowsTheSet) {
    EXPECT_EQ(program()->combineInfoCapacity, 64u);
    EXPECT_EQ(program()->combineInfoUsed, 0u);
    EXPECT_EQ(take(), 0u);
    EXPECT_EQ(take(), 1u);
    EXPECT_EQ(take(), 2u);
    scmFreeCombineInfo_exc(&record(1), 0);
    EXPECT_EQ(take(), 1u) << "the free record below the high-water mark first";
    EXPECT_EQ(record(1).isFree, 0u);
    EXPECT_EQ(record(1).dagNodeIndex, SCM_NONE);
    // Taking a record again must reset it fully. The last combo is looked at because a reset that
    // stopped after the first would leave an old predicate there.
    EXPECT_EQ(record(1).combo[3].predReg, -1);
    for (uint32_t i = 3; i < 64; ++i) {
        EXPECT_EQ(take(), i);
        // Marks each record with its own index, so the check after growth can tell whether the
        // contents moved over and stayed in order.
        record(i).regReadCount = static_cast<int32_t>(i);
    }
    EXPECT_EQ(program()->combineInfoCapacity, 64u);
    EXPECT_EQ(take(), 64u);
    EXPECT_EQ(program()->combineInfoCapacity, 128u);
    EXPECT_EQ(program()->combineInfoUsed, 65u);
    for (uint32_t i = 3; i < 64; ++i) {
        ASSERT_EQ(record(i).regReadCount, static_cast<int32_t>(i)) << "records keep their contents when the set grows";
        ASSERT_EQ(record(i).setIndex, i);
    }
    // Index 100 lies past the 65 records in use but within the new capacity of 128. New records
    // must be marked free, or they could never be handed out.
    EXPECT_EQ(record(100).isFree, 1u) << "the new records are free";
}

TEST(CombineRecordResetTest, EveryByteOfAResetRecordIsSetWhateverItHeld) {
    COMBINE_INFO_EXC_tag expected;
    // Both records are filled with memset and not with an initialiser, since the final memcmp also
    // compares padding bytes, whose values an initialiser need not set.
    std::memset(&expected, 0, sizeof expected);
    expected.setIndex = 9;
    expected.dagNodeIndex = SCM_NONE;
    for (COMBO_INFO_EXC& c : expected.combo) {
        c.predReg = -1;
    }
    COMBINE_INFO_EXC_tag held;
    // A nonzero pattern in every byte means that any field or padding byte the reset leaves out
    // still holds 0xA5 and fails the comparison.
    std::memset(&held, 0xA5, sizeof held);
    scmResetCombineInfo_exc(&held, 9);
    EXPECT_EQ(std::memcmp(&held, &expected, sizeof held), 0);
}

// A record of N bytes between two guards, each byte of it distinct from its neighbours'.
template <size_t N>
struct Guarded {
    // The guards are as long as one piece, so even a whole piece written just before or just after
    // the record lands in a guard and is seen.
    unsigned char before[SCM_RECORD_PIECE];
    // The record is a struct of its own, so its address can be given to the move functions with a
    // size of N that leaves the guards out.
    struct {
        unsigned char bytes[N];
    } record;
    unsigned char after[SCM_RECORD_PIECE];
};

// Runs copy, clear and fill on a record of N bytes and checks both that each byte was reached and
// that the guards kept their 0x5A.
template <size_t N>
void expectPiecesCoverTheRecordAlone() {
    Guarded<N> to;
    Guarded<N> from;
    std::memset(&to, 0x5A, sizeof to);
    for (size_t i = 0; i < sizeof from; ++i) {
        // The values step by 7 modulo 256, so they repeat only after 256 bytes. A piece copied
        // from the wrong offset therefore shows up as a mismatch.
        reinterpret_cast<unsigned char*>(&from)[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    scmCopyRecord(&to.record, &from.record);
    EXPECT_EQ(std::memcmp(to.record.bytes, from.record.bytes, N), 0) << N << " bytes copied";
    // Copying a record onto itself must leave it unchanged. The last byte is checked because it
    // belongs to the tail; its place in the whole struct is SCM_RECORD_PIECE + N - 1, as the front
    // guard comes first, which gives the value from the pattern above.
    scmCopyRecord(&from.record, &from.record);
    EXPECT_EQ(from.record.bytes[N - 1], static_cast<unsigned char>((SCM_RECORD_PIECE + N - 1) * 7 + 1));
    // Taken from the copied state, so the record holds the pattern and the guards hold 0x5A. A
    // byte that clear or fill misses keeps its pattern value.
    Guarded<N> cleared = to;
    scmClearRecord(&cleared.record);
    Guarded<N> filled = to;
    scmFillRecord(&filled.record, 0xFF);
    for (size_t i = 0; i < N; ++i) {
        ASSERT_EQ(cleared.record.bytes[i], 0u) << "byte " << i << " of " << N;
        ASSERT_EQ(filled.record.bytes[i], 0xFFu) << "byte " << i << " of " << N;
    }
    for (size_t i = 0; i < SCM_RECORD_PIECE; ++i) {
        ASSERT_EQ(to.before[i], 0x5Au);
        ASSERT_EQ(to.after[i], 0x5Au) << N << " bytes copied, and no more";
        ASSERT_EQ(cleared.before[i], 0x5Au);
        ASSERT_EQ(cleared.after[i], 0x5Au) << N << " bytes cleared, and no more";
        ASSERT_EQ(filled.before[i], 0x5Au);
        ASSERT_EQ(filled.after[i], 0x5Au) << N << " bytes filled, and no more";
    }
}

// One byte, one less than a piece, exactly a piece and one more are the lengths at which the
// handling of whole pieces and remainder changes. The two real record types are added because they
// are what the combiner moves.
TEST(CombineRecordMovesTest, PiecesCoverRecordsShorterThanLongAsAndLongerThanAPiece) {
    expectPiecesCoverTheRecordAlone<1>();
    expectPiecesCoverTheRecordAlone<SCM_RECORD_PIECE - 1>();
    expectPiecesCoverTheRecordAlone<SCM_RECORD_PIECE>();
    expectPiecesCoverTheRecordAlone<SCM_RECORD_PIECE + 1>();
    expectPiecesCoverTheRecordAlone<sizeof(COMBINE_INFO_EXC_tag)>();
    expectPiecesCoverTheRecordAlone<sizeof(MIR_INST_EXC)>();
}

TEST_F(CombineSetTest, ALoneFmacIsOneComboSplitIntoOneRange) {
    const std::vector<MIR_INST_EXC*> insts = chain({EU_FMAC});
    insts[0]->repeatNo = 2;
    const COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), nullptr, insts[0], nullptr, 0);
    ASSERT_NE(pGroup, nullptr);
    EXPECT_EQ(pGroup->memberCount, 1u);
    EXPECT_EQ(pGroup->comboCount, 1u);
    const COMBO_INFO_EXC& c = pGroup->combo[0];
    EXPECT_EQ(c.kind, COMBO_KIND_ALU);
    // The repeat number of a multiply-accumulate is kept in a range, not in the combo: the combo's
    // own count stays -1 while range 0, which covers member 0 alone, holds the 2.
    EXPECT_EQ(c.repeatCount, -1);
    ASSERT_EQ(c.rangeCount, 1u);
    EXPECT_EQ(c.range[0].first, 0u);
    EXPECT_EQ(c.range[0].last, 0u);
    EXPECT_EQ(c.range[0].repeatCount, 2);
    // Links run both ways: the record points to its members, and each member stores the index of
    // its record and of its combo. Later lookups and the freeing of a record rely on this.
    EXPECT_EQ(insts[0]->sched[SCM_SCHED_COMBINE_INDEX], pGroup->setIndex);
    EXPECT_EQ(insts[0]->sched[SCM_SCHED_COMBO_INDEX], 0u);
}

// No combo end is marked beforehand. The builder itself splits the chain after the CC load and
// sets the end flag on that instruction, so building a group changes its members.
TEST_F(CombineSetTest, ACCLoadAndAnAluInstructionAreTwoCombos) {
    const std::vector<MIR_INST_EXC*> insts = chain({EU_CLD, EU_FADD});
    insts[0]->dst.regKind = SCM_KIND_BYPASS;
    insts[1]->src[0].regKind = SCM_KIND_BYPASS;
    insts[1]->src[1].regKind = SCM_KIND_GENERAL;
    insts[0]->sched[SCM_SCHED_DAG_NODE_NO] = 7;
    const COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), nullptr, insts[0], nullptr, 0);
    ASSERT_NE(pGroup, nullptr);
    ASSERT_EQ(pGroup->comboCount, 2u);
    EXPECT_EQ(pGroup->combo[0].kind, COMBO_KIND_CCLOAD);
    EXPECT_EQ(pGroup->combo[0].firstMember, 0u);
    EXPECT_EQ(pGroup->combo[0].lastMember, 0u);
    EXPECT_EQ(pGroup->combo[1].kind, COMBO_KIND_ALU);
    EXPECT_EQ(pGroup->combo[1].firstMember, 1u);
    EXPECT_EQ(pGroup->combo[1].lastMember, 1u);
    EXPECT_TRUE(scmMirFlag(insts[0], SCM_MIRF_COMBO_END)) << "the CC load ends its combo";
    EXPECT_EQ(insts[1]->sched[SCM_SCHED_COMBO_INDEX], 1u);
    EXPECT_EQ(pGroup->combo[1].srcRegReads, 1) << "CC is no register-file read";
    EXPECT_EQ(pGroup->regReadCount, 1);
    // The group takes its DAG node from the number stored in its instruction, here the 7 set on
    // the first one.
    EXPECT_EQ(pGroup->dagNodeIndex, 7u);
}

// The record is emptied either way; the flag decides only about the members. With 0 both their
// indices become SCM_NONE, with 1 they still name the record that is now free, so a caller that
// keeps links must replace them before use.
TEST_F(CombineSetTest, FreeingClearsTheMembersLinksUnlessKept) {
    for (const int keepLinks : {0, 1}) {
        SCOPED_TRACE(keepLinks);
        const std::vector<MIR_INST_EXC*> insts = chain({EU_FMUL, EU_MAX});
        COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), nullptr, insts[0], nullptr, 0);
        ASSERT_NE(pGroup, nullptr);
        const uint32_t index = pGroup->setIndex;
        scmFreeCombineInfo_exc(pGroup, keepLinks);
        EXPECT_EQ(pGroup->isFree, 1u);
        EXPECT_EQ(pGroup->memberCount, 0u);
        EXPECT_EQ(pGroup->member[0], nullptr);
        for (const MIR_INST_EXC* pInst : insts) {
            EXPECT_EQ(pInst->sched[SCM_SCHED_COMBINE_INDEX], keepLinks ? index : SCM_NONE);
            EXPECT_EQ(pInst->sched[SCM_SCHED_COMBO_INDEX], keepLinks ? 0u : SCM_NONE);
        }
        // Freeing a null record is allowed and does nothing.
        scmFreeCombineInfo_exc(nullptr, keepLinks);
        // The set is destroyed while its program still exists, and a new one is made after the
        // restart. chain() classifies block 2, so each turn needs a fresh program.
        scmDestroyCombineInfoSet_exc(info());
        restartProgram(8, 8);
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
    }
}

// Chains that make no group: the record is given back and no member keeps a group.
TEST_F(CombineSetTest, ChainsThatCannotBeCombined) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
    };
    // Each row fails for a different reason: an opcode that fits no combo kind, an EMITCLR with no
    // repeat number set, more members than the four a group holds, and a third multiply-accumulate
    // where a combo has room for two ranges.
    const Case cases[] = {
        {"a member of no combinable kind", {EU_FADD, EU_JUMP}},
        {"EMITCLR clearing nothing", {EU_EMITCLR}},
        {"five members", {EU_FADD, EU_FADD, EU_FADD, EU_FADD, EU_FADD}},
        {"a third repeat range", {EU_FMAC, EU_FMAC, EU_FMAC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<MIR_INST_EXC*> insts = chain(c.words);
        EXPECT_EQ(scmInitializeCombineInfo_exc(info(), nullptr, insts[0], nullptr, 0), nullptr);
        for (const MIR_INST_EXC* pInst : insts) {
            EXPECT_EQ(pInst->sched[SCM_SCHED_COMBINE_INDEX], SCM_NONE);
        }
        // The set is new for each case, so the failed build had taken record 0. It must be free
        // again, or every failed attempt would use up a record.
        EXPECT_EQ(record(0).isFree, 1u);
        // With no link stored, this call tries to build the group once more and fails in the same
        // way, so it must answer SCM_NONE and not an index.
        EXPECT_EQ(scmGetCombineInfoIndexForInst_exc(info(), insts[0]), SCM_NONE);
        scmDestroyCombineInfoSet_exc(info());
        restartProgram(8, 8);
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
    }
    EXPECT_EQ(scmInitializeCombineInfo_exc(info(), nullptr, nullptr, nullptr, 0), nullptr);
}

TEST_F(CombineSetTest, KindsCountsAndPredicates) {
    const std::vector<MIR_INST_EXC*> insts = chain({EU_IMUL32, EU_ICMP, EU_SAMP, EU_RCP});
    MIR_INST_EXC* pMul = insts[0];
    pMul->src[0].regKind = SCM_KIND_REG_INDEXED;
    pMul->src[1].regKind = SCM_KIND_GENERAL;
    pMul->dst.regKind = SCM_KIND_GENERAL;
    pMul->pred[3] = {5, 1, 1};
    MIR_INST_EXC* pCmp = insts[1];
    pCmp->dst.regKind = SCM_KIND_PREDICATE;
    pCmp->src[0].regKind = SCM_KIND_XSHARP_INDEXED;
    pCmp->src[1].regKind = SCM_KIND_IMMEDIATE;
    pCmp->pred[3] = {6, 1, 0};
    // The flags set by hand split the chain into IMUL32 with ICMP, SAMP, and RCP. The last combo
    // needs no flag, as it ends with the chain.
    scmSetMirFlag(pCmp, SCM_MIRF_COMBO_END, true);
    insts[2]->dst.regKind = SCM_KIND_GENERAL;
    insts[2]->src[0].regKind = SCM_KIND_GENERAL;
    scmSetMirFlag(insts[2], SCM_MIRF_COMBO_END, true);
    insts[3]->dst.regKind = SCM_KIND_REG_INDEXED;
    insts[3]->src[0].regKind = SCM_KIND_IMMEDIATE;
    // Both turns use the same instructions and differ only in which predicate wins in combo 0.
    // With 0 the first member's register 5 and condition 1 stay; with 1 the later member replaces
    // them with register 6 and condition 0.
    for (const int overwrite : {0, 1}) {
        const COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), nullptr, pMul, nullptr, overwrite);
        ASSERT_NE(pGroup, nullptr);
        ASSERT_EQ(pGroup->comboCount, 3u);
        EXPECT_EQ(pGroup->combo[0].kind, COMBO_KIND_ALU);
        EXPECT_EQ(pGroup->combo[0].lastMember, 1u);
        EXPECT_EQ(pGroup->combo[1].kind, COMBO_KIND_MEMORY);
        EXPECT_EQ(pGroup->combo[2].kind, COMBO_KIND_TRANS);
        EXPECT_EQ(pGroup->combo[0].predReg, overwrite ? 6 : 5);
        EXPECT_EQ(pGroup->combo[0].predCond, overwrite ? 0u : 1u);
        EXPECT_EQ(pGroup->combo[1].predReg, -1);
        EXPECT_EQ(pGroup->combo[0].repeatCount, 0) << "the last non-MAC member's count";
        EXPECT_EQ(pGroup->regReadCount, 4) << "R-I, R, R_I and the sample's R; immediates are none";
        EXPECT_EQ(pGroup->indexedAccessCount, 3) << "two relative sources and the relative destination";
        EXPECT_EQ(pGroup->regWriteCount, 4) << "IMUL32 writes two registers; the sample and RCP one each";
        EXPECT_EQ(pGroup->combo[0].srcRegReads, 3);
        // IMUL32 counts as two in the group's regWriteCount but as one here, since this field
        // counts write ports. The two totals must not be derived from each other.
        EXPECT_EQ(pGroup->combo[0].dstRegWrites, 1);
        EXPECT_EQ(pGroup->combo[0].predWrites, 1);
        EXPECT_EQ(pGroup->combo[1].dstRegWrites, 0) << "ports are counted only in CC-load and ALU combos";
        EXPECT_EQ(pGroup->spareAccessCount, 0);
    }
}

// The port counts of a combo of given members are those a built group counts for the
// same members: kind from the first, ports only in CC-load and ALU combos.
TEST_F(CombineSetTest, PortsOfMembersAreThoseOfTheBuiltCombo) {
    const std::vector<MIR_INST_EXC*> insts = chain({EU_FADD, EU_ICMP, EU_SAMP, EU_RCP});
    insts[0]->src[0].regKind = SCM_KIND_REG_INDEXED;
    insts[0]->src[1].regKind = SCM_KIND_GENERAL;
    // A forwarding register is used as destination so that the write lands in fwdWrites. Together
    // with the predicate written by ICMP, this gives combo 0 writes of two kinds and none to the
    // register file.
    insts[0]->dst.regKind = SCM_KIND_FIXED_5;
    insts[1]->dst.regKind = SCM_KIND_PREDICATE;
    insts[1]->src[0].regKind = SCM_KIND_XSHARP_INDEXED;
    insts[1]->src[1].regKind = SCM_KIND_IMMEDIATE;
    scmSetMirFlag(insts[1], SCM_MIRF_COMBO_END, true);
    insts[2]->dst.regKind = SCM_KIND_GENERAL;
    insts[2]->src[0].regKind = SCM_KIND_GENERAL;
    scmSetMirFlag(insts[2], SCM_MIRF_COMBO_END, true);
    insts[3]->dst.regKind = SCM_KIND_GENERAL;
    const COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), nullptr, insts[0], nullptr, 0);
    ASSERT_NE(pGroup, nullptr);
    ASSERT_EQ(pGroup->comboCount, 3u);
    for (uint32_t c = 0; c < pGroup->comboCount; ++c) {
        const COMBO_INFO_EXC& built = pGroup->combo[c];
        // Passes just the stretch of members that the built combo covers. Both ends are inclusive,
        // hence the added 1: combo 0 spans members 0 and 1 and passes two instructions.
        const COMBO_INFO_EXC ports =
            scmComboPortsOf_exc(insts.data() + built.firstMember, built.lastMember - built.firstMember + 1u);
        EXPECT_EQ(ports.kind, built.kind) << c;
        EXPECT_EQ(ports.srcRegReads, built.srcRegReads) << c;
        EXPECT_EQ(ports.dstRegWrites, built.dstRegWrites) << c;
        EXPECT_EQ(ports.predWrites, built.predWrites) << c;
        EXPECT_EQ(ports.lpcWrites, built.lpcWrites) << c;
        EXPECT_EQ(ports.fwdWrites, built.fwdWrites) << c;
    }
    const COMBO_INFO_EXC alu = pGroup->combo[0];
    EXPECT_EQ(alu.kind, COMBO_KIND_ALU);
    EXPECT_EQ(alu.srcRegReads, 3) << "R-I, R and R_I; the immediate is none";
    EXPECT_EQ(alu.dstRegWrites, 0) << "a forwarding register and a predicate are no file writes";
    EXPECT_EQ(alu.predWrites, 1);
    EXPECT_EQ(alu.fwdWrites, 1);
    EXPECT_TRUE(scmAluComboPortsExceeded(alu));
    EXPECT_EQ(pGroup->combo[1].dstRegWrites, 0) << "a memory combo counts no ports";
}

// The function must cover exactly the stretch from first to last with a single combo. Anything
// that would end the combo earlier, be it a CC load or an end flag, makes it return null instead
// of a shorter group.
TEST_F(CombineSetTest, OneComboStretches) {
    const std::vector<MIR_INST_EXC*> insts = chain({EU_CLD, EU_FADD, EU_MAX, EU_SEL});
    insts[0]->dst.regKind = SCM_KIND_BYPASS;
    EXPECT_EQ(scmInitializeOneComboCombineInfo_exc(info(), nullptr, insts[0], insts[1]), nullptr)
        << "a CC load before the last";
    const COMBINE_INFO_EXC_tag* pGroup = scmInitializeOneComboCombineInfo_exc(info(), nullptr, insts[1], insts[2]);
    ASSERT_NE(pGroup, nullptr);
    EXPECT_EQ(pGroup->memberCount, 2u) << "up to the last, not to the chain's end";
    EXPECT_EQ(pGroup->comboCount, 1u);
    // The flag is set only after the stretch up to this instruction was built. An end on the last
    // member is harmless, but for the stretch up to insts[3] it now falls in the middle.
    scmSetMirFlag(insts[2], SCM_MIRF_COMBO_END, true);
    EXPECT_EQ(scmInitializeOneComboCombineInfo_exc(info(), nullptr, insts[1], insts[3]), nullptr)
        << "a combo ends before the last";
    uint32_t index = SCM_NONE;
    ASSERT_EQ(scmGetFreeCombineInfoFromSet_exc(info(), &index), SCM_STATUS_SUCCESS);
    // With no last instruction the build fails, and a record passed in by the caller is freed just
    // like one the function took itself. The caller must not go on using it.
    EXPECT_EQ(scmInitializeOneComboCombineInfo_exc(info(), &record(index), insts[1], nullptr), nullptr);
    EXPECT_EQ(record(index).isFree, 1u) << "the given record is freed";
}

TEST_F(CombineSetTest, IndexForAnInstructionBuildsItsGroupOnce) {
    const std::vector<MIR_INST_EXC*> insts = chain({EU_FADD});
    const uint32_t index = scmGetCombineInfoIndexForInst_exc(info(), insts[0]);
    ASSERT_NE(index, SCM_NONE);
    EXPECT_EQ(record(index).member[0], insts[0]);
    // The second call finds the index stored in the instruction and returns it. combineInfoUsed
    // staying at 1 shows that no second record was taken.
    EXPECT_EQ(scmGetCombineInfoIndexForInst_exc(info(), insts[0]), index);
    EXPECT_EQ(program()->combineInfoUsed, 1u);
}

// Begin and end form a pair: begin takes a record and returns its index, or -1 on failure, and end
// frees it. Between the two, groups are built from the program's scratch instructions, so a trial
// leaves the real ones alone.
TEST_F(CombineSetTest, ASearchTakesAScratchRecordAndGivesItBack) {
    const int32_t index = scmBeginFindValidComboAndInstructionSequence_exc(info());
    ASSERT_GE(index, 0);
    COMBINE_INFO_EXC_tag& scratch = record(static_cast<uint32_t>(index));
    EXPECT_EQ(scratch.isFree, 0u);
    MIR_INST_EXC* pScratch = program()->combineScratch[0];
    scmCopyMirInst_exc(chain({EU_FADD})[0], pScratch);
    // The scratch instruction is in no block, so scmSetStaticType_exc does not reach it and its
    // class is set by hand.
    pScratch->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = SCM_SLOT_ALU;
    ASSERT_NE(scmInitializeCombineInfo_exc(info(), &scratch, pScratch, nullptr, 0), nullptr);
    scmEndFindValidComboAndInstructionSequence_exc(info(), index);
    EXPECT_EQ(scratch.isFree, 1u);
    EXPECT_EQ(pScratch->sched[SCM_SCHED_COMBINE_INDEX], SCM_NONE);
}

TEST_F(CombineSetTest, CopyWritesTheScratchMembersBackByPoolIndex) {
    const std::vector<MIR_INST_EXC*> insts = chain({EU_FMUL, EU_FADD, EU_MAX});
    // The partner links made by chain() are removed, so the link found after the copy can only
    // come from scmCopyCombineInfo_exc.
    insts[0]->partner = nullptr;
    insts[1]->partner = nullptr;
    MIR_INST_EXC* const* scratch = program()->combineScratch;
    for (uint32_t i = 0; i < 2; ++i) {
        std::memcpy(static_cast<void*>(scratch[i]), insts[i], sizeof(MIR_INST_EXC));
        // The scratch copies lose their list links on purpose. If the copy back took these fields
        // along, the real instructions would drop out of the block's list, which the checks on
        // nextInst and prevInst would show.
        scratch[i]->nextInst = nullptr;
        scratch[i]->prevInst = nullptr;
    }
    scratch[0]->opcodeWord = EU_FMAD;
    scratch[1]->src[0].regKind = SCM_KIND_SFWD;
    const uint32_t src = take();
    const uint32_t dst = take();
    record(src).member[0] = scratch[0];
    record(src).member[1] = scratch[1];
    record(src).memberCount = 2;
    record(src).comboCount = 1;
    record(src).regReadCount = 3;
    // The target's DAG node differs from the source's, which is still SCM_NONE. It must survive
    // the copy, as must setIndex, because both belong to the target record and not to the group
    // being copied.
    record(dst).dagNodeIndex = 9;
    scmCopyCombineInfo_exc(info(), &record(dst), &record(src));
    EXPECT_EQ(record(dst).setIndex, dst);
    EXPECT_EQ(record(dst).dagNodeIndex, 9u);
    EXPECT_EQ(record(dst).isFree, 0u);
    EXPECT_EQ(record(dst).regReadCount, 3);
    // The target refers to the real instructions, not the scratch ones, so the scratch space can
    // be used for the next trial without touching this record.
    ASSERT_EQ(record(dst).member[0], insts[0]);
    ASSERT_EQ(record(dst).member[1], insts[1]);
    EXPECT_EQ(insts[0]->opcodeWord, EU_FMAD) << "the scratch copy's change is written back";
    EXPECT_EQ(insts[1]->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(insts[0]->nextInst, insts[1]) << "the list stays as it was";
    EXPECT_EQ(insts[1]->nextInst, insts[2]);
    EXPECT_EQ(insts[1]->prevInst, insts[0]);
    EXPECT_EQ(scmMirNextInGroup(insts[0]), insts[1]);
    EXPECT_EQ(scmMirNextInGroup(insts[1]), nullptr);
    EXPECT_EQ(insts[0]->sched[SCM_SCHED_COMBINE_INDEX], dst);
    EXPECT_EQ(insts[1]->sched[SCM_SCHED_COMBINE_INDEX], dst);
}

TEST_F(CombineSetTest, RepeatCounts) {
    // Entries 3 and 4 are picked by the sample words below: 3u << 4 and 4u << 4 hold the resource
    // number above the lowest four bits.
    info()->tDecls[3].dimension = 5;   // three coordinates
    info()->tDecls[4].dimension = 14;  // no dimension code
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t repeatNo;
        uint32_t sampleWord;
        int32_t count;
    };
    const Case cases[] = {
        {"EMITCLR", EU_EMITCLR, 1, 0, 4},
        {"SAMP_EX: its repeat number", EU_SAMP_EX, 2, 0, 2},
        {"SAMP_2C", EU_SAMP_2C, 3, 0, 1},
        {"SAMP_LDS of a three-coordinate resource", EU_SAMP_LDS, 3, 3u << 4, 2},
        {"SAMP_LDS of no dimension", EU_SAMP_LDS, 3, 4u << 4, 0},
        {"a sample: its control bits", EU_SAMP, 3, 2u << 24, 2},
        {"IMUL32", EU_IMUL32, 3, 0, 0},
        {"a memory load", EU_LDT, 3, 0, -2},
        {"FADD: its repeat number", EU_FADD, 3, 0, 3},
    };
    for (const Case& c : cases) {
        MIR_INST_EXC inst{};
        inst.opcodeWord = c.word;
        inst.repeatNo = c.repeatNo;
        inst.sampleResource = c.sampleWord;
        // The last argument is a source index, or SCM_NONE for the instruction as a whole. A
        // source that is replicated gives the same count as the instruction. One that is not gives
        // 0, even where the instruction's count is the special -2 of a memory load.
        EXPECT_EQ(scmGetRealRepeatCount_exc(info(), &inst, SCM_NONE), c.count) << c.what;
        EXPECT_EQ(scmGetRealRepeatCount_exc(info(), &inst, 1), c.count) << c.what << ", a replicated source";
        inst.src[1].chanSel = SCM_SRC_NO_REPLICATION;
        EXPECT_EQ(scmGetRealRepeatCount_exc(info(), &inst, 1), 0) << c.what << ", a source not replicated";
    }
}

TEST_F(CombineSetTest, AllocationFailuresLeaveNothingHeld) {
    // Drops the set made by SetUp, so held counts only the blocks that do not belong to it and can
    // serve as the baseline for every check below.
    scmDestroyCombineInfoSet_exc(info());
    const size_t held = allocator_.liveBlocks();
    // Fails the first and then the second allocation of the setup. In the second case one block
    // has already been obtained, and the unchanged count shows that it is released again.
    for (const uint32_t n : {1u, 2u}) {
        allocator_.failAt(n);
        EXPECT_EQ(scmInitCombineInfoSet_exc(info()), static_cast<int>(SCM_STATUS_OUT_OF_MEMORY)) << n;
        EXPECT_EQ(allocator_.liveBlocks(), held) << n;
        EXPECT_EQ(program()->combineInfo, nullptr);
    }
    allocator_.failAt(0);
    ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
    // Takes all 64 records, so the next request has to grow the set and meets the failing
    // allocation.
    for (uint32_t i = 0; i < 64; ++i) {
        take();
    }
    const size_t full = allocator_.liveBlocks();
    allocator_.failAt(1);
    uint32_t index = 77;
    EXPECT_EQ(scmGetFreeCombineInfoFromSet_exc(info(), &index), static_cast<int>(SCM_STATUS_OUT_OF_MEMORY));
    // On failure the output index is left as it was and the set keeps its 64 records, so a caller
    // must go by the status and not by the index.
    EXPECT_EQ(index, 77u);
    // Armed again for the begin call below, which also needs a 65th record and reports the failure
    // as -1.
    allocator_.failAt(1);
    EXPECT_EQ(program()->combineInfoCapacity, 64u);
    EXPECT_EQ(program()->combineInfoUsed, 64u);
    EXPECT_EQ(scmBeginFindValidComboAndInstructionSequence_exc(info()), -1);
    allocator_.failAt(0);
    EXPECT_EQ(allocator_.liveBlocks(), full);
    scmDestroyCombineInfoSet_exc(info());
    EXPECT_EQ(allocator_.liveBlocks(), held);
    EXPECT_EQ(program()->combineInfoCapacity, 0u);
}

}  // namespace
}  // namespace scm_instruction_combine_exc_test
