/*
 * Checks how definitions, usages and webs of registers are linked and looked up, and how live bits
 * without a reaching definition are cleared. Tests fill the tables by hand with loose
 * instructions, definitions first, then their usages, then the webs that group definitions.
 * Records refer to one another by index, with SCM_NONE as the missing index, so expectations
 * compare index lists and their order. The later tests work on small bit sets instead, where bit i
 * stands for definition i.
 */
#include "compiler/ir/definitions_and_webs.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/dataflow_fixture.h"

namespace {

using namespace kqgtest;

// The helpers turn the linked lists in the tables into vectors, so that a test compares membership
// and order in one step.
class DefinitionLookupTest : public DataflowTablesTest {
protected:
    void SetUp() override {
        DataflowTablesTest::SetUp();
        selectClass(SCM_CLASS_GENERAL);
    }

    // Every (definition, usage) pair the First/Next lookups give for the register.
    std::vector<std::pair<uint32_t, uint32_t>> pairs(uint32_t reg, MIR_INST_EXC* pInst) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint32_t d = SCM_NONE;
        uint32_t u = SCM_NONE;
        // First fills d and u, and Next goes on from the pair they hold, so both must stay
        // untouched between calls.
        for (int found = scmFindFirstDefForUsage_exc(info(), reg, pInst, &d, &u); found;
             found = scmFindNextDefForUsage_exc(info(), reg, pInst, &d, &u)) {
            out.emplace_back(d, u);
        }
        return out;
    }

    // Follows the usages of one definition through nextUseOfDef, in link order.
    std::vector<uint32_t> chain(uint32_t d) {
        std::vector<uint32_t> out;
        scmForEachUsage(&uses(), def(d).firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) { out.push_back(u); });
        return out;
    }

    // Walks the same usage records through a second link, headed by the web. A usage can therefore
    // stand in its definition's chain and in this list, and leaving one does not by itself mean
    // leaving the other.
    std::vector<uint32_t> distinct(uint32_t web) {
        std::vector<uint32_t> out;
        scmForEachUsage(&uses(), webs().webs[web].firstDistinctUse, &USAGE_EXC::nextDistinctUse,
                        [&](uint32_t u) { out.push_back(u); });
        return out;
    }

    std::vector<uint32_t> webChain(uint32_t web) {
        std::vector<uint32_t> out;
        scmForEachDefOfWeb(&defs(), webs().webs[web].firstDef, [&](uint32_t d) { out.push_back(d); });
        return out;
    }
};

TEST_F(DefinitionLookupTest, BucketsListDefinitionsInTheOrderTheyWereAdded) {
    MIR_INST_EXC* a = looseInst(EU_FMOV);
    MIR_INST_EXC* b = looseInst(EU_FMOV);
    const uint32_t d0 = addDefinition(0x10, a);
    // 0x110 and 0x10 share bucket 0x10, so a walk for one register has to compare numbers and step
    // over the other.
    const uint32_t d1 = addDefinition(0x110, a);  // same bucket, another register
    const uint32_t d2 = addDefinition(0x10, b);
    EXPECT_EQ(defs().buckets[0x10], d0);
    EXPECT_EQ(def(d0).nextInBucket, d1);
    EXPECT_EQ(def(d1).nextInBucket, d2);

    // SCM_NONE starts the walk at the head of the bucket. The walk passes over d1, and running out
    // sets the cursor back to SCM_NONE, the same value that starts a walk.
    uint32_t cursor = SCM_NONE;
    EXPECT_EQ(scmFindNextDefForReg_exc(info(), 0x10, &cursor), d0);
    EXPECT_EQ(scmFindNextDefForReg_exc(info(), 0x10, &cursor), d2);
    EXPECT_EQ(scmFindNextDefForReg_exc(info(), 0x10, &cursor), SCM_NONE);
    EXPECT_EQ(cursor, SCM_NONE);

    // With a last argument of 0 the instruction is not compared: d0 is returned although a made
    // it. With 1 the maker must match, which leaves d2.
    EXPECT_EQ(scmFindDefForInst_exc(info(), 0x10, b, 0), d0);
    EXPECT_EQ(scmFindDefForInst_exc(info(), 0x10, b, 1), d2);
    // Without a use, the first definition of the bucket the instruction makes, whatever its
    // register.
    EXPECT_EQ(scmFindMirRegNoDef_exc(info(), 0x110, a, 0), d0);
}

TEST_F(DefinitionLookupTest, ArrayRegistersMatchByBaseNumberOrArrayIndex) {
    MIR_INST_EXC* writer = looseInst(EU_FMOV);
    MIR_INST_EXC* reader = looseInst(EU_FADD);
    MIR_INST_EXC* other = looseInst(EU_FMOV);
    const uint32_t array = addDefinition(scmXSharpReg(2, 0, 0), writer, SCM_DEF_ARRAY, 2);
    const uint32_t plain = addDefinition(scmXSharpReg(3, 0, 0), other);  // the base number of array 3, no array bit
    addUsage(array, reader);
    addUsage(plain, reader);

    // The base-number key finds either; an element of array 2 finds its array definition.
    EXPECT_EQ(scmFindDefForInst_exc(info(), scmXSharpReg(3, 5, 1), nullptr, 0), plain);
    // The definition was entered for element 0, yet the key for element 5 finds it, because array
    // 2 is what has to agree.
    EXPECT_EQ(scmFindDefForInst_exc(info(), scmXSharpReg(2, 5, 1), writer, 1), array);
    // Reads of array elements go by the array index alone.
    ASSERT_EQ(pairs(scmXSharpReg(2, 7, 0), reader).size(), 1u);
    // The reader has a usage of plain as well, but plain carries no array bit, so a read of an
    // element of array 3 finds nothing.
    EXPECT_EQ(pairs(scmXSharpReg(2, 7, 0), reader)[0].first, array);
    EXPECT_TRUE(pairs(scmXSharpReg(3, 7, 0), reader).empty());
    EXPECT_EQ(scmFindMirRegNoDef_exc(info(), scmXSharpReg(2, 1, 2), reader, 1), array);
}

TEST_F(DefinitionLookupTest, ReadsThroughTwoSourcesAndTwoDefinitionsAreEachFound) {
    MIR_INST_EXC* first = looseInst(EU_FMOV);
    MIR_INST_EXC* second = looseInst(EU_FMOV);
    MIR_INST_EXC* reader = looseInst(EU_FADD);
    MIR_INST_EXC* bystander = looseInst(EU_FMUL);
    const uint32_t d0 = addDefinition(0x24, first);
    const uint32_t d1 = addDefinition(0x24, second);
    const uint32_t u0 = addUsage(d0, reader, 0);
    addUsage(d0, bystander);
    const uint32_t u1 = addUsage(d0, reader, 1);
    const uint32_t u2 = addUsage(d1, reader, 0);
    // Pairs come in bucket order of the definitions, and within a definition in the order its
    // usages were added. The bystander's usage lies between u0 and u1 and is skipped.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{d0, u0}, {d0, u1}, {d1, u2}};
    EXPECT_EQ(pairs(0x24, reader), expected);

    const uint32_t web = addWeb({d0, d1});
    // The reader is no definer here; the web is reached through a definition it reads. Nothing
    // defines 0x28, so that search ends with SCM_NONE.
    EXPECT_EQ(scmFindMirRegNoWeb_exc(info(), 0x24, reader, 1), web);
    EXPECT_EQ(scmFindMirRegNoWeb_exc(info(), 0x28, reader, 1), SCM_NONE);
}

TEST_F(DefinitionLookupTest, FullMaskReturnsTheReaderOfTheEarliestUsage) {
    MIR_INST_EXC* writer = looseInst(EU_FMOV);
    // The search starts from the destination number 0x40 and has to cover the definitions at 0x41
    // and 0x43 too.
    writer->dst.regNo = 0x40;
    MIR_INST_EXC* late = looseInst(EU_FADD);
    MIR_INST_EXC* early = looseInst(EU_FMUL);
    const uint32_t y = addDefinition(0x41, writer);
    const uint32_t w = addDefinition(0x43, writer);
    // The usage of w is added first although w is the second definition, and its reader was
    // created after the other one. Stopping at the first definition with a usage would return late
    // instead of early.
    addUsage(w, early);
    addUsage(y, late);
    EXPECT_EQ(scmFindFirstUsageForFullMask_exc(info(), writer), early);
    // An instruction that has no definitions in the table yields null.
    EXPECT_EQ(scmFindFirstUsageForFullMask_exc(info(), late), nullptr);
}

TEST_F(DefinitionLookupTest, WebListsCollectEachReaderOnce) {
    MIR_INST_EXC* reader = looseInst(EU_FADD);
    MIR_INST_EXC* other = looseInst(EU_FMUL);
    const uint32_t d0 = addDefinition(0x8, looseInst(EU_FMOV));
    const uint32_t d1 = addDefinition(0x8, looseInst(EU_FMOV));
    const uint32_t u0 = addUsage(d0, reader);
    const uint32_t u1 = addUsage(d1, reader);
    const uint32_t u2 = addUsage(d1, other);
    const uint32_t web = addWeb({d0, d1});

    scmLinkAllUsesOfWeb_exc(info(), &webs().webs[web]);
    // u1 is missing because its instruction is already listed through u0. New entries go in front,
    // which puts u2 before u0.
    EXPECT_EQ(distinct(web), (std::vector<uint32_t>{u2, u0}));

    // Every usage of every definition, definitions in web order.
    std::vector<std::pair<uint32_t, uint32_t>> all;
    // Both cursors start as SCM_NONE. Unlike the distinct list, this walk reports u0 and u1
    // separately, and at the end it resets the definition cursor.
    uint32_t d = SCM_NONE;
    uint32_t u = SCM_NONE;
    while (scmGetNextUsageInWeb_exc(info(), web, &d, &u)) {
        all.emplace_back(d, u);
    }
    EXPECT_EQ(all, (std::vector<std::pair<uint32_t, uint32_t>>{{d0, u0}, {d1, u1}, {d1, u2}}));
    EXPECT_EQ(d, SCM_NONE);

    scmRemoveNonDupUsageFromWeb_exc(info(), web, other);
    EXPECT_EQ(distinct(web), std::vector<uint32_t>{u0});
    // Removing a reader that is no longer listed changes nothing.
    scmRemoveNonDupUsageFromWeb_exc(info(), web, other);
    EXPECT_EQ(distinct(web), std::vector<uint32_t>{u0});
}

TEST_F(DefinitionLookupTest, WebOfDefinitionsAllReadByOneInstructionListsIt) {
    MIR_INST_EXC* reader = looseInst(EU_FMAD);
    const uint32_t d0 = addDefinition(0x8, looseInst(EU_FMOV));
    const uint32_t d1 = addDefinition(0x8, looseInst(EU_FMOV));
    const uint32_t u0 = addUsage(d0, reader, 0);
    addUsage(d1, reader, 1);
    addUsage(d1, reader, 2);
    const uint32_t web = addWeb({d0, d1});
    scmLinkAllUsesOfWeb_exc(info(), &webs().webs[web]);
    // Three usages over two definitions and three sources still shrink to one entry, the first
    // usage met.
    EXPECT_EQ(distinct(web), std::vector<uint32_t>{u0});
}

// Removing a usage unlinks the usages of its instruction up to it, never another
// instruction's usage that lies between them.
TEST_F(DefinitionLookupTest, RemovingAUsageKeepsOtherInstructionsUsages) {
    MIR_INST_EXC* reader = looseInst(EU_FADD);
    MIR_INST_EXC* between = looseInst(EU_FMUL);
    MIR_INST_EXC* after = looseInst(EU_FMOV);
    const uint32_t d = addDefinition(0x8, looseInst(EU_FMOV));
    const uint32_t first = addUsage(d, reader, 0);
    const uint32_t middle = addUsage(d, between);
    const uint32_t second = addUsage(d, reader, 1);
    const uint32_t last = addUsage(d, after);
    const uint32_t web = addWeb({d});
    // Each call puts its usage in front, so the distinct list becomes middle, first, last.
    scmAddNonDupUsageToWeb_exc(info(), web, last);
    scmAddNonDupUsageToWeb_exc(info(), web, first);
    scmAddNonDupUsageToWeb_exc(info(), web, middle);

    // The chain is first, middle, second, last. Asking for second also takes out first, which has
    // the same reader, and the distinct list loses first from between its neighbours.
    EXPECT_EQ(scmRemoveUsageFromWeb_exc(info(), web, d, second), 1);
    EXPECT_EQ(chain(d), (std::vector<uint32_t>{middle, last}));
    EXPECT_EQ(distinct(web), (std::vector<uint32_t>{middle, last}));
}

// Removing a definition from a web unlinks that definition alone, though another
// definition of its instruction comes first.
TEST_F(DefinitionLookupTest, RemovingADefinitionKeepsTheOthersOfItsInstruction) {
    MIR_INST_EXC* writer = looseInst(EU_FMOV);
    const uint32_t d0 = addDefinition(scmXSharpReg(1, 0, 0), writer, SCM_DEF_ARRAY, 1);
    const uint32_t d1 = addDefinition(scmXSharpReg(1, 0, 0), looseInst(EU_FMOV), SCM_DEF_ARRAY, 1);
    const uint32_t d2 = addDefinition(scmXSharpReg(1, 0, 0), writer, SCM_DEF_ARRAY, 1);
    const uint32_t web = addWeb({d0, d1, d2});
    // d0 and d2 share instruction and register, so a match on those alone would unlink d0. The
    // index decides.
    scmRemoveDefFromWeb_exc(info(), web, d2);
    EXPECT_EQ(webChain(web), (std::vector<uint32_t>{d0, d1}));
    // Removing the head makes the web start at d1.
    scmRemoveDefFromWeb_exc(info(), web, d0);
    EXPECT_EQ(webChain(web), std::vector<uint32_t>{d1});
    // The removed definition still names its old web, so defWeb alone does not prove that a
    // definition is in the web's list.
    EXPECT_EQ(def(d0).defWeb, web);
}

TEST_F(DefinitionLookupTest, AlphaMarkSpreadsBackFromTheAlphaOutputOfPixelShaders) {
    MIR_INST_EXC* producer = looseInst(EU_FMUL);
    MIR_INST_EXC* alpha = looseInst(EU_EMITALPHA);
    const uint32_t d = addDefinition(0x8, producer);
    // The instruction pointer of a pseudo definition is a marker value, not an address, and must
    // not be dereferenced. The spread has to recognise it and stop.
    const uint32_t pseudo = addDefinition(0x8, reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_2));
    struct Case {
        uint32_t version;
        uint32_t registerClass;
        bool marks;
    };
    // Just the last case has both the pixel shader version and register class 1. The second shows
    // that the version alone is not enough.
    for (const Case& c : {Case{0xFFFE0300, 0, false}, Case{0xFFFF0300, 2, false}, Case{0xFFFF0300, 1, true}}) {
        // The instructions are shared by the cases, so marks are cleared to keep one case from
        // deciding the next.
        scmSetMirFlag(alpha, SCM_MIRF_ALPHA_CALC, false);
        scmSetMirFlag(producer, SCM_MIRF_ALPHA_CALC, false);
        info()->shaderVersion = c.version;
        program()->activeClass = c.registerClass;
        scmSetAlphaCalculation_dst(info(), alpha, d, 0, 0);
        scmSetAlphaCalculation_dst(info(), alpha, pseudo, 0, 0);
        EXPECT_EQ(scmMirFlag(alpha, SCM_MIRF_ALPHA_CALC), c.marks) << std::hex << c.version;
        EXPECT_EQ(scmMirFlag(producer, SCM_MIRF_ALPHA_CALC), c.marks) << std::hex << c.version;
    }
}

// ---- live ranges without definition ------------------------------------------------------------

class NoDefineRangeTest : public DataflowTablesTest {
protected:
    void SetUp() override {
        DataflowTablesTest::SetUp();
        selectClass(SCM_CLASS_GENERAL);
    }

    // The record points into the caller's three words, which must outlive it. Each set is one word
    // long, enough for 32 definitions, and the third word holds the live bits that the calls
    // change.
    BLOCKFLOW_EXC record(uint32_t* words) { return BLOCKFLOW_EXC{2, words, words + 1, words + 2, 0, 0}; }
};

TEST_F(NoDefineRangeTest, SuccessorStepDropsPassedThroughBitsAndUnmarksDecidedOnes) {
    for (int i = 0; i < 4; ++i) {
        addDefinition(0x8, looseInst(EU_FMOV));
        def(static_cast<uint32_t>(i)).flags = SCM_DEFF_FIRST;
    }
    // Bits 0 and 1 live after the successor's start but not at the current block's end; the
    // successor passes 0 through and decides 1 by a read.
    uint32_t cur[3] = {0, 0, 0b1000};
    uint32_t succ[3] = {0b0010, 0b0010, 0b1001};
    BLOCKFLOW_EXC curRecord = record(cur);
    BLOCKFLOW_EXC succRecord = record(succ);
    // Bit 0 is live in the successor but not in the current block, so 0b1001 becomes 0b1000 while
    // definition 0 keeps its mark. Bit 3 is live in both and stays. Definition 1 loses its mark.
    scmFindClearNoDefineLiveForSuccBlock_exc(&curRecord, &succRecord, &defs());
    EXPECT_EQ(succ[2], 0b1000u);
    EXPECT_EQ(def(0).flags, SCM_DEFF_FIRST);
    EXPECT_EQ(def(1).flags, 0);
    EXPECT_EQ(def(3).flags, SCM_DEFF_FIRST);

    // Recovery sets what the earlier block has live and the later one lacks.
    uint32_t from[3] = {0, 0, 0b0110};
    uint32_t to[3] = {0b0100, 0b0100, 0b0001};
    BLOCKFLOW_EXC fromRecord = record(from);
    BLOCKFLOW_EXC toRecord = record(to);
    // Of the earlier block's bits 1 and 2, just bit 1 is added, giving 0b0011. Bit 2 stands in the
    // later block's first two words and is left out.
    scmRecoverRemovedDefineInSmallPrevBlock_exc(&fromRecord, &toRecord, &defs());
    EXPECT_EQ(to[2], 0b0011u);
}

TEST_F(NoDefineRangeTest, EntryKeepsPseudoDefinitionsAndArrayWritesOnly) {
    MIR_INST_EXC* plain = looseInst(EU_FMOV);
    MIR_INST_EXC* arrayWrite = looseInst(EU_FMOV);
    arrayWrite->dst.regKind = SCM_KIND_XSHARP_INDEXED;
    arrayWrite->dst.indexBase = 0;
    MIR_INST_EXC* offsetWrite = looseInst(EU_FMOV);
    offsetWrite->dst.regKind = SCM_KIND_XSHARP_INDEXED;
    offsetWrite->dst.indexBase = 8;
    addDefinition(0x8, plain);
    addDefinition(0x8, reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_2));
    addDefinition(scmXSharpReg(0, 0, 0), arrayWrite, SCM_DEF_ARRAY);
    addDefinition(scmXSharpReg(0, 0, 0), offsetWrite, SCM_DEF_ARRAY);
    addDefinition(0xC, plain);
    // Bits 0 to 4 follow the order of the definitions above. Bit 4 is a plain write, but it is
    // also set in the second word.
    uint32_t words[3] = {0, 0b10000, 0b11111};
    BLOCKFLOW_EXC entry = record(words);
    entry.blockIndex = SCM_BLOCK_ENTRY;
    ROUTINE_EXC routine{};
    ROUTINE_FLOW_EXC flow{&entry, 1, 1, 0, nullptr, nullptr, nullptr};
    routine.flowInfo = &flow;
    EXPECT_EQ(scmFindAndClearNoDefineLiveForEntryBlock_exc(&routine, &defs()), 1);
    // Bit 0, a plain write, and bit 3, an array write with index base 8, are cleared. The pseudo
    // definition, the array write with base 0 and bit 4 remain, so 0b11111 becomes 0b10110.
    EXPECT_EQ(words[2], 0b10110u);
    // The result tells whether any bit was cleared, so a repeated call returns 0.
    EXPECT_EQ(scmFindAndClearNoDefineLiveForEntryBlock_exc(&routine, &defs()), 0);
}

}  // namespace
