#include "compiler/ir/def_use_chains.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/register_definitions.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/dataflow_reference.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_registers.h"
#include "compiler/support/seed_names.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

class DefUseChainsTest : public DataflowTablesTest {
protected:
    // Makes the class's tables of the finished program and checks them against the reference.
    void chains(IrProgram& ir, uint32_t registerClass = SCM_CLASS_GENERAL) {
        buildTables(ir, registerClass);
        EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
    }
};

TEST_F(DefUseChainsTest, ClassWithoutDefinitionsHasEmptyTables) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(2)});
    for (uint32_t registerClass : {SCM_CLASS_PREDICATE, SCM_CLASS_LINK, SCM_CLASS_ADDRESS}) {
        SCOPED_TRACE(registerClass);
        if (registerClass == SCM_CLASS_PREDICATE) {
            chains(ir, registerClass);
        } else {
            selectClass(registerClass);
            ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        }
        EXPECT_EQ(defs().count, 0u);
        EXPECT_EQ(uses().count, 0u);
        EXPECT_EQ(webs().count, 0u);
        EXPECT_EQ(scmFindDuChains_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(uses().count, 0u);
    }
}

// A predicated definition hides an earlier one only from readers under the same
// predicate, until that predicate register is written again.
struct PredicatedCase {
    const char* name;
    bool readerPredicated;
    bool readerNegated;
    bool predicateRewritten;
    bool earlierReaches;
};

class PredicatedDefinitionTest : public DefUseChainsTest, public ::testing::WithParamInterface<PredicatedCase> {};

TEST_P(PredicatedDefinitionTest, EarlierDefinitionStillReaches) {
    const PredicatedCase& c = GetParam();
    IrProgram ir(info(), 1);
    MIR_INST_EXC* earlier = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* later = emit(ir, EU_FMOV, gpr(r0), {imm(2)});
    predicate(later, p0);
    if (c.predicateRewritten) {
        emit(ir, EU_FCMP, pred(p0), {imm(1), imm(2)});
    }
    MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(0)});
    if (c.readerPredicated) {
        predicate(reader, p0, c.readerNegated);
    }
    chains(ir);
    std::set<uint32_t> expected = defsOf(r0, later);
    if (c.earlierReaches) {
        expected.insert(*defsOf(r0, earlier).begin());
    }
    EXPECT_EQ(readBy(reader, r0), expected);
}

INSTANTIATE_TEST_SUITE_P(Readers, PredicatedDefinitionTest,
                         ::testing::Values(PredicatedCase{"PlainReader", false, false, false, true},
                                           PredicatedCase{"SamePredicate", true, false, false, false},
                                           PredicatedCase{"NegatedPredicate", true, true, false, true},
                                           PredicatedCase{"PredicateWrittenBetween", true, false, true, true}),
                         [](const ::testing::TestParamInfo<PredicatedCase>& info) { return info.param.name; });

TEST_F(DefUseChainsTest, ReadThatNothingReachesReadsZero) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(1)});
    MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r2), {gpr(scmRegNo(8, 0)), gpr(r1)});
    chains(ir);
    // The predefined constant 0.0: the constant post-pass has run, and an immediate in a
    // register operand would be encoded as the absent operand.
    EXPECT_EQ(reader->src[0].regKind, SCM_KIND_PREDEFINED);
    EXPECT_EQ(reader->src[0].regNo, 0u);
    EXPECT_EQ(reader->src[1].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(readBy(reader, r1), defsOf(r1));
}

// CLD_IO's index is encoded in the general file whatever its operand kind, so an index
// that nothing defines is zeroed by a move into its register, not replaced.
TEST_F(DefUseChainsTest, UnreachedConstantIndexIsZeroedInItsRegister) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* load = emit(ir, EU_CLD_IO, gpr(r1), {gpr(r0), imm(0xFF)});
    chains(ir);
    EXPECT_EQ(load->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(load->src[0].regNo, r0);
    MIR_INST_EXC* move = load->prevInst;
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->opcodeWord, EU_MOV);
    EXPECT_EQ(move->dst.regNo, r0);
    EXPECT_EQ(move->src[0].regKind, SCM_KIND_PREDEFINED);
}

TEST_F(DefUseChainsTest, PartlyDefinedVectorReadGetsZeroMovesForTheRest) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 1);  // r0.xy
    MIR_INST_EXC* reader = emit(ir, EU_FMOV, gpr(r1), {gpr(r0)}, 3);
    chains(ir);
    MIR_INST_EXC* w = reader->prevInst;
    ASSERT_NE(w, nullptr);
    MIR_INST_EXC* z = w->prevInst;
    ASSERT_NE(z, nullptr);
    for (const auto& [move, channel] : {std::pair{z, 2u}, std::pair{w, 3u}}) {
        EXPECT_EQ(move->opcodeWord, EU_MOV);
        EXPECT_EQ(move->dst.regNo, r0 + channel);
        EXPECT_EQ(move->dst.regKind, SCM_KIND_GENERAL);
        EXPECT_EQ(move->src[0].regKind, SCM_KIND_PREDEFINED);
        EXPECT_EQ(move->src[0].regNo, 0u);
    }
    EXPECT_EQ(reader->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(readBy(reader, r0).size() + readBy(reader, r0 + 1).size(), 2u);
    EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
}

TEST_F(DefUseChainsTest, VectorReadsGroupTheirDefinitionsDensely) {
    IrProgram ir(info(), 1);
    for (uint32_t c = 0; c < 3; ++c) {
        emit(ir, EU_FMOV, gpr(r0 + c), {imm(c)});
    }
    emit(ir, EU_FMOV, gpr(r1), {imm(7)}, 1);  // one instruction, one group of two
    emit(ir, EU_FADD, gpr(r2), {gpr(r0), gpr(r1)}, 2);
    chains(ir);
    // Groups in order of first appearance: the read of r0.xyz, r1.xy grown by the read of
    // r1.xyz, the FADD's own destination.
    for (const auto& [reg, group] : {std::pair{r0, 0}, std::pair{r1, 1}, std::pair{r2, 2}}) {
        for (uint32_t c = 0; c < (reg == r1 ? 2u : 3u); ++c) {
            const DEFINITION_EXC& member = def(*defsOf(reg + c).begin());
            EXPECT_TRUE(member.defFlags & SCM_DEF_GROUPED) << reg + c;
            EXPECT_EQ(member.groupKey, group) << reg + c;
            EXPECT_EQ(scmDefGroupSize(member.defFlags), 3u) << reg + c;
            EXPECT_TRUE(member.flags & SCM_DEFF_SIZE_CONSISTENT) << reg + c;
            EXPECT_EQ(member.defFlags & SCM_DEF_CHANNEL_MASK, 0u) << reg + c;
        }
    }
    EXPECT_EQ(program()->groupCount, 3u);
}

// A vector read that forms a group beyond the numbers the table held makes room for more;
// the groups formed before keep their members, so a later read that joins one of them
// with a new definition moves all of them into its group.
TEST_F(DefUseChainsTest, GroupsKeepTheirMembersWhenTheWalkFormsMore) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(7)}, 1);  // r1.xy, a group of the table
    emit(ir, EU_FMOV, gpr(r1 + 2), {imm(8)});  // r1.z alone
    for (uint32_t c = 0; c < 2; ++c) {
        emit(ir, EU_FMOV, gpr(r0 + c), {imm(c)});
    }
    emit(ir, EU_FADD, gpr(r2), {gpr(r0), imm(1)}, 1);  // r0.xy: the walk's first group
    emit(ir, EU_FADD, gpr(r3), {gpr(r1), imm(1)}, 2);  // r1.xyz: r1.xy joined by r1.z
    chains(ir);
    const uint32_t key = def(*defsOf(r1).begin()).groupKey;
    for (uint32_t c = 0; c < 3; ++c) {
        const DEFINITION_EXC& member = def(*defsOf(r1 + c).begin());
        EXPECT_TRUE(member.defFlags & SCM_DEF_GROUPED) << c;
        EXPECT_EQ(member.groupKey, key) << c;
        EXPECT_EQ(scmDefGroupSize(member.defFlags), 3u) << c;
    }
    EXPECT_NE(def(*defsOf(r0).begin()).groupKey, key);
}

TEST_F(DefUseChainsTest, ReadsOfCheckClassAndLongLatencyResultsAreMarked) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* sample = emit(ir, EU_SAMP, gpr(r0), {gpr(r1)}, 3);
    sample->sampleMask = 0b0011;
    scmSetMirFlagWord(sample, 0, 0xFu << SCM_MIRF_CHANNEL_MASK);
    emit(ir, EU_FMOV, gpr(r1), {imm(1)}, 3);
    MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r2), {gpr(r0 + 1), imm(0)});
    chains(ir);
    const DEFINITION_EXC& produced = def(*defsOf(r0 + 1).begin());
    EXPECT_EQ(produced.checkFlag, 1u);
    EXPECT_TRUE(produced.flags & SCM_DEFF_CHECK_PRODUCER);
    EXPECT_TRUE(defsOf(r0 + 2).empty()) << "the sample writes x and y only";
    EXPECT_TRUE(scmMirFlag(reader, SCM_MIRF_CHECK_READ));
    EXPECT_FALSE(scmMirFlag(reader, SCM_MIRF_CROSS_ROUTINE));
    EXPECT_EQ(reader->src[0].chanSel, SCM_SRC_CHECK | (1u << 2));
}

// A group that a check-class instruction reads as a vector is marked so in every member; a
// group that only other instructions read is not, even when its members are check-class
// results themselves.
TEST_F(DefUseChainsTest, GroupsReadByCheckClassInstructionsAreMarked) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(1)}, 1);
    emit(ir, EU_FMOV, gpr(r3), {imm(2)}, 1);
    MIR_INST_EXC* sample = emit(ir, EU_SAMP, gpr(r0), {gpr(r1)}, 1);
    sample->sampleMask = 0b0011;
    scmSetMirFlagWord(sample, 0, 0x3u << SCM_MIRF_CHANNEL_MASK);
    emit(ir, EU_FADD, gpr(r2), {gpr(r3), gpr(r0)}, 1);
    chains(ir);
    for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(def(*defsOf(r1 + c).begin()).flags & SCM_DEFF_CHECK_READ);
        EXPECT_FALSE(def(*defsOf(r3 + c).begin()).flags & SCM_DEFF_CHECK_READ);
        const DEFINITION_EXC& produced = def(*defsOf(r0 + c).begin());
        EXPECT_TRUE(produced.flags & SCM_DEFF_CHECK_PRODUCER);
        EXPECT_FALSE(produced.flags & SCM_DEFF_CHECK_READ);
    }
}

TEST_F(DefUseChainsTest, InterfaceAndArrayDefinitionsCarryTheirAttributes) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(scmOutputSlotReg(2, 1)), {imm(1)});
    emit(ir, EU_FMOV, gpr(scmXSharpReg(3, 5, 2)), {imm(1)});
    ir.finish();
    buildFlow();
    selectClass(SCM_CLASS_GENERAL);
    ASSERT_EQ(scmBuildDefsTable_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(defs().count, 2u);
    EXPECT_EQ(def(0).defFlags, SCM_DEF_IO | (1u << SCM_DEF_CHANNEL_SHIFT));
    EXPECT_EQ(def(1).defReg, scmXSharpReg(3, 0, 0));
    EXPECT_EQ(def(1).defFlags, SCM_DEF_ARRAY | (scmRegNo(5, 2) << SCM_DEF_CHANNEL_SHIFT));
    EXPECT_EQ(def(1).groupKey, 3);
}

// The table's build links each bucket's definitions in the order of their instructions,
// whatever other buckets fill in between, and a build of the same code again links them alike.
TEST_F(DefUseChainsTest, TableBuildChainsEachBucketInInstructionOrder) {
    constexpr uint32_t sameBucket = scmRegNo(64, 0);
    static_assert((sameBucket & 0xFF) == (r0 & 0xFF));
    IrProgram ir(info(), 1);
    for (uint32_t reg : {r0, r1, sameBucket, r2, r0, r1, sameBucket, r0}) {
        emit(ir, EU_FMOV, gpr(reg), {imm(1)});
    }
    ir.finish();
    buildFlow();
    selectClass(SCM_CLASS_GENERAL);
    for (int build = 0; build < 2; ++build) {
        SCOPED_TRACE(build);
        ASSERT_EQ(scmBuildDefsTable_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(defs().count, 8u);
        for (uint32_t bucket = 0; bucket < SCM_DEF_BUCKETS; ++bucket) {
            std::vector<uint32_t> expected;
            for (uint32_t d = 0; d < defs().count; ++d) {
                if ((def(d).defReg & 0xFF) == bucket) {
                    expected.push_back(d);
                }
            }
            std::vector<uint32_t> chained;
            for (uint32_t d = defs().buckets[bucket]; d < defs().count && chained.size() <= defs().count;
                 d = def(d).nextInBucket) {
                chained.push_back(d);
            }
            EXPECT_EQ(chained, expected) << "bucket " << bucket;
        }
    }
}

TEST_F(DefUseChainsTest, LiveLanesPredicateIsDefinedAtEntryAndReadAtTheEnd) {
    info()->headerFlags |= 0x4;  // a discard
    IrProgram ir(info(), 1);
    MIR_INST_EXC* reader = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    predicate(reader, SCM_PRED_LIVE_LANES);
    chains(ir, SCM_CLASS_PREDICATE);
    ASSERT_EQ(defs().count, 1u);
    EXPECT_EQ(def(0).defInst, reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_2));
    EXPECT_EQ(readBy(reader, SCM_PRED_LIVE_LANES), std::set<uint32_t>{0});
    EXPECT_EQ(readBy(reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_3), SCM_PRED_LIVE_LANES),
              std::set<uint32_t>{0});
}

// Appends keep the record filled before them, also when the pool doubles.
TEST_F(DefUseChainsTest, AppendsKeepTheirRecordsAcrossPoolGrowth) {
    selectClass(SCM_CLASS_GENERAL);
    const uint32_t capacity = defs().pool.capacity;
    for (uint32_t i = 0; i < 3 * capacity; ++i) {
        addDefinition(4 * i, nullptr, 0, static_cast<uint16_t>(i));
    }
    EXPECT_GT(defs().pool.capacity, capacity);
    EXPECT_EQ(defs().definitions, defs().pool.area);
    for (uint32_t i = 0; i < defs().count; ++i) {
        EXPECT_EQ(def(i).defReg, 4 * i);
        EXPECT_EQ(def(i).groupKey, i);
    }
    EXPECT_TRUE(kqgtest::webTablesHold(info()));
}

// The usage walk gives a block's partial-overwrite nodes back before it walks the next
// block: blocks that each make fewer nodes than a chunk of the free list holds, but
// together several chunks' worth, take one chunk. In each block the predicated reader
// still reads only the last of its block's writes under its predicate.
TEST_F(DefUseChainsTest, BlocksReuseThePartialOverwriteNodesOfTheBlockBefore) {
    constexpr uint32_t kBlocks = 12;
    // 120 nodes a block: the writes alternate between a predicate and its negation, so
    // write i gives each of the i + 1 definitions before it a node.
    constexpr uint32_t kPredicatedWrites = 15;
    IrProgram ir(info(), 1);
    std::vector<std::pair<MIR_INST_EXC*, MIR_INST_EXC*>> lastWriteAndReader;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(b)});
        scmSetMirFlag(first, SCM_MIRF_BLOCK_START, b != 0);
        MIR_INST_EXC* last = nullptr;
        for (uint32_t i = 0; i < kPredicatedWrites; ++i) {
            last = emit(ir, EU_FMOV, gpr(r0), {imm(i + 1)});
            predicate(last, p0, i % 2 != 0);
        }
        MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(0)});
        predicate(reader, p0);
        lastWriteAndReader.emplace_back(last, reader);
    }
    buildTables(ir);
    EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
    for (const auto& [last, reader] : lastWriteAndReader) {
        EXPECT_EQ(readBy(reader, r0), defsOf(r0, last));
    }
    ASSERT_EQ(program()->routines[0].flowInfo->count, kBlocks + 2);  // and the entry and exit blocks
    const size_t withTables = allocator_.liveBlocks();
    scmDestroyLookasideList_exc(info(), &program()->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1]);
    EXPECT_EQ(withTables - allocator_.liveBlocks(), 1u) << "chunks of partial-overwrite nodes";
}

// Runs of predicated writes of one register: a reader under a predicate skips every
// definition that a later write under the same predicate overwrote in part, until the
// predicate register is written. Steps: '+' a write of r0 under p0, '-' under its
// negation, '=' a write of p0; the block starts with a plain write of r0 (write 0).
struct OverwriteRunCase {
    const char* what;
    const char* steps;
    bool readerNegated;
    std::vector<uint32_t> writesRead;
};

class OverwriteRunTest : public DefUseChainsTest, public ::testing::WithParamInterface<OverwriteRunCase> {};

TEST_P(OverwriteRunTest, ReaderSkipsWhatItsPredicateOverwrote) {
    const OverwriteRunCase& c = GetParam();
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> writes = {emit(ir, EU_FMOV, gpr(r0), {imm(0)})};
    for (const char* step = c.steps; *step != '\0'; ++step) {
        if (*step == '=') {
            emit(ir, EU_FCMP, pred(p0), {imm(1), imm(2)});
            continue;
        }
        writes.push_back(emit(ir, EU_FMOV, gpr(r0), {imm(static_cast<uint32_t>(writes.size()))}));
        predicate(writes.back(), p0, *step == '-');
    }
    MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(0)});
    predicate(reader, p0, c.readerNegated);
    chains(ir);
    std::set<uint32_t> expected;
    for (uint32_t w : c.writesRead) {
        expected.insert(*defsOf(r0, writes[w]).begin());
    }
    EXPECT_EQ(readBy(reader, r0), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OverwriteRunTest,
    ::testing::Values(OverwriteRunCase{"same predicate thrice", "+++", false, {3}},
                      OverwriteRunCase{"negated reader of a run", "+++", true, {0, 1, 2, 3}},
                      OverwriteRunCase{"predicate written inside the run", "+=+", false, {2}},
                      OverwriteRunCase{"run ended before the reader", "++=", false, {0, 1, 2}},
                      OverwriteRunCase{"write under the negation between", "+-+", false, {3}},
                      OverwriteRunCase{"negated reader after alternation", "+-+", true, {2, 3}},
                      OverwriteRunCase{"negation then predicate", "-+", false, {2}},
                      OverwriteRunCase{"rewritten then negation", "+=-+", false, {3}}),
    kqgtest::nameOfWhat<OverwriteRunCase>);

// Partial overwrites are recorded only for what a predicated read can ask: the block's
// predicated writes of r0 give its earlier definitions nodes when an instruction under a
// predicate reads r0 (named, or through a register-indexed operand, which may read
// registers it does not name), and none when predicated instructions read only r1. Either
// way each reader reads what the reference says, one under p0 that reads r0 only the
// last write under p0.
struct OverwriteRecordCase {
    const char* what;
    MirOperand predicatedRead;
    bool nodesTaken;
};

class OverwriteRecordTest : public DefUseChainsTest, public ::testing::WithParamInterface<OverwriteRecordCase> {};

TEST_P(OverwriteRecordTest, NodesOnlyForRegistersReadUnderAPredicate) {
    const OverwriteRecordCase& c = GetParam();
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(9)});
    std::vector<MIR_INST_EXC*> writes = {emit(ir, EU_FMOV, gpr(r0), {imm(0)})};
    for (uint32_t i = 1; i <= 3; ++i) {
        writes.push_back(emit(ir, EU_FMOV, gpr(r0), {imm(i)}));
        predicate(writes.back(), p0);
    }
    MIR_INST_EXC* plainReader = emit(ir, EU_FADD, gpr(r2), {gpr(r0), imm(0)});
    MIR_INST_EXC* predicatedReader = emit(ir, EU_FADD, gpr(r3), {c.predicatedRead, imm(0)});
    predicate(predicatedReader, p0);
    chains(ir);
    EXPECT_EQ(program()->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1].chunks != nullptr, c.nodesTaken);
    std::set<uint32_t> all;
    for (MIR_INST_EXC* write : writes) {
        all.insert(*defsOf(r0, write).begin());
    }
    EXPECT_EQ(readBy(plainReader, r0), all);
    if (c.nodesTaken) {
        EXPECT_EQ(readBy(predicatedReader, r0), defsOf(r0, writes.back()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, OverwriteRecordTest,
    ::testing::Values(OverwriteRecordCase{"predicated reader of r0", gpr(r0), true},
                      OverwriteRecordCase{"predicated indexed reader of r0", {SCM_KIND_REG_INDEXED, r0}, true},
                      OverwriteRecordCase{"predicated reader of r1 only", gpr(r1), false}),
    kqgtest::nameOfWhat<OverwriteRecordCase>);

// A write's place in its block's gen and kill vectors: two earlier definitions of the
// register (in the gen vector), the writer's own, and a definition of another register of
// the same bucket. The own definition is made and killed; an unconditional write kills the
// earlier ones and takes them out of the gen vector, a predicated one leaves them alone, a
// write of an output written through an index kills them but leaves them made, and a write
// of an array element leaves the array's other definitions alone.
struct BlockVectorCase {
    const char* what;
    uint32_t reg;
    bool predicated;
    bool indexedOutputs;
    bool earlierKilled;
    bool earlierStayMade;
};

class BlockVectorTest : public DefUseChainsTest, public ::testing::WithParamInterface<BlockVectorCase> {};

TEST_P(BlockVectorTest, WriteMakesAndKillsByItsKind) {
    const BlockVectorCase& c = GetParam();
    if (c.indexedOutputs) {
        info()->headerFlags |= SCM_HEADER_INDEXED_OUTPUTS;
    }
    selectClass(SCM_CLASS_GENERAL);
    // An array's definitions name its base register, the key of every element.
    const bool array = scmIsXSharpReg(c.reg);
    const uint32_t defReg = scmDefKey(c.reg);
    const uint32_t attributes = array ? SCM_DEF_ARRAY : 0;
    const auto key = static_cast<uint16_t>(array ? scmXSharpArrayOf(c.reg) : 0);
    MIR_INST_EXC* writer = looseInst(EU_FMOV);
    if (c.predicated) {
        predicate(writer, p0);
    }
    const uint32_t first = addDefinition(defReg, looseInst(EU_FMOV), attributes, key);
    const uint32_t other = addDefinition(defReg + 0x100, looseInst(EU_FMOV));
    const uint32_t second = addDefinition(defReg, looseInst(EU_FMOV), attributes, key);
    const uint32_t own = addDefinition(defReg, writer, attributes, key);
    uint32_t gen = (1u << first) | (1u << other) | (1u << second);
    uint32_t kill = 0;
    ASSERT_EQ(scmUpdateReachingDefsFlow_exc(info(), c.reg, writer, &gen, &kill), SCM_STATUS_SUCCESS);
    const uint32_t earlier = (1u << first) | (1u << second);
    EXPECT_EQ(kill, (1u << own) | (c.earlierKilled ? earlier : 0));
    EXPECT_EQ(gen, (1u << own) | (1u << other) | (c.earlierStayMade ? earlier : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BlockVectorTest,
    ::testing::Values(BlockVectorCase{"unconditional", r1, false, false, true, false},
                      BlockVectorCase{"predicated", r1, true, false, false, true},
                      BlockVectorCase{"output", scmOutputSlotReg(2, 1), false, false, true, false},
                      BlockVectorCase{"indexed outputs' output", scmOutputSlotReg(2, 1), false, true, true, true},
                      BlockVectorCase{"array element", scmXSharpReg(3, 5, 2), false, false, false, true}),
    kqgtest::nameOfWhat<BlockVectorCase>);

// ---- the index of definitions by register ---------------------------------------------------------

// A table of 300 definitions made by instructions of one to four definitions, over registers
// that share buckets: the index visits, sets and clears what a walk along the bucket does,
// in the walk's order, and finds each instruction's own definitions.
TEST_F(DefUseChainsTest, RegisterIndexAgreesWithTheBucketWalk) {
    std::mt19937 random(76);
    selectClass(SCM_CLASS_GENERAL);
    const std::vector<uint32_t> regs = {0x10, 0x110, 0x210, 0x11, 0x1011, 0x2FF, 0x3FF, 0x40, 0x41, 0x5040};
    std::vector<MIR_INST_EXC*> insts;
    while (defs().count < 300) {
        insts.push_back(looseInst(EU_FMOV));
        for (uint32_t k = random() % 4; k < 4; ++k) {
            addDefinition(regs[random() % regs.size()], insts.back());
        }
    }
    const RegisterDefinitions index(&defs());
    const auto walk = [&](uint32_t reg, auto visit) {
        for (uint32_t d = defs().buckets[reg & 0xFF]; d < defs().count; d = def(d).nextInBucket) {
            if (def(d).defReg == reg) {
                visit(d);
            }
        }
    };
    std::vector<uint32_t> all = regs;
    all.push_back(0x510);  // a register without definitions, in a bucket with some
    for (int round = 0; round < 40; ++round) {
        std::vector<uint32_t> vector(scmFlowWords(defs().count));
        for (uint32_t& word : vector) {
            word = static_cast<uint32_t>(random()) & static_cast<uint32_t>(random());
        }
        for (uint32_t reg : all) {
            std::vector<uint32_t> expected;
            std::vector<uint32_t> set = vector;
            std::vector<uint32_t> cleared = vector;
            walk(reg, [&](uint32_t d) {
                if (scmFlowBit(vector.data(), d)) {
                    expected.push_back(d);
                }
                scmSetFlowBit(set.data(), d);
                scmClearFlowBit(cleared.data(), d);
            });
            std::vector<uint32_t> visited;
            index.forEachIn(reg, vector.data(), [&](uint32_t d) {
                visited.push_back(d);
                return true;
            });
            EXPECT_EQ(visited, expected) << round << " " << reg;
            std::vector<uint32_t> first;
            index.forEachIn(reg, vector.data(), [&](uint32_t d) {
                first.push_back(d);
                return false;
            });
            EXPECT_EQ(first, std::vector<uint32_t>(expected.begin(), expected.begin() + (expected.empty() ? 0 : 1)));
            std::vector<uint32_t> words = vector;
            index.set(reg, words.data());
            EXPECT_EQ(words, set) << round << " " << reg;
            words = vector;
            index.clear(reg, words.data());
            EXPECT_EQ(words, cleared) << round << " " << reg;
            words = vector;
            std::vector<uint32_t> other = vector;
            index.setAndClear(reg, words.data(), other.data());
            EXPECT_EQ(words, set) << round << " " << reg;
            EXPECT_EQ(other, cleared) << round << " " << reg;
        }
    }
    for (MIR_INST_EXC* pInst : insts) {
        for (uint32_t reg : all) {
            std::vector<uint32_t> expected;
            walk(reg, [&](uint32_t d) {
                if (def(d).defInst == pInst) {
                    expected.push_back(d);
                }
            });
            std::vector<uint32_t> own;
            index.forEachOwn(reg, pInst, [&](uint32_t d) { own.push_back(d); });
            EXPECT_EQ(own, expected) << reg;
        }
    }
    EXPECT_FALSE(RegisterDefinitions::keeps(SCM_REG_XSHARP_BASE));
}

// ---- random programs ---------------------------------------------------------------------------

// Statements whose one-routine programs make well over 128 definitions of the general class.
constexpr uint32_t kLargeProgramStatements = 90;

class RandomChainsTest : public DataflowTablesTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // A random program of the routines and statements; the general class's definitions counted.
    void agreeWithTheReference(uint32_t routines, uint32_t statements, uint32_t* pGeneralDefinitions) {
        const uint32_t seed = GetParam();
        kqgtest::RandomMirOptions options;
        options.routines = routines;
        options.recursion = seed % 4 == 0;
        options.statements = statements;
        IrProgram ir(info(), options.routines);
        kqgtest::generateRandomMir(info(), ir, seed, options);
        kqgtest::assignRandomRegisters(info(), seed, kqgtest::RandomRegisterOptions{});
        info()->headerFlags |= (seed % 2) << 1;
        buildFlow();
        for (uint32_t registerClass : {SCM_CLASS_GENERAL, SCM_CLASS_PREDICATE}) {
            SCOPED_TRACE(registerClass);
            selectClass(registerClass);
            ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
            if (registerClass == SCM_CLASS_GENERAL) {
                *pGeneralDefinitions = defs().count;
            }
            EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
            EXPECT_TRUE(kqgtest::webTablesHold(info()));
            ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
            EXPECT_TRUE(kqgtest::liveDefinitionsAgree(info()));
        }
        EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
    }
};

TEST_P(RandomChainsTest, ChainsAndLivenessAgreeWithTheReference) {
    uint32_t definitions = 0;
    agreeWithTheReference(1 + GetParam() % 3, 8, &definitions);
}

// Programs whose tables are large enough to be built through the index of definitions by
// register and the chains of definitions outside webs.
class LargeRandomChainsTest : public RandomChainsTest {};

TEST_P(LargeRandomChainsTest, LargeTablesAgreeWithTheReference) {
    uint32_t definitions = 0;
    agreeWithTheReference(1, kLargeProgramStatements, &definitions);
    EXPECT_GE(definitions, 128u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomChainsTest, ::testing::Range(0u, 80u), kqgtest::seedName);
INSTANTIATE_TEST_SUITE_P(Seeds, LargeRandomChainsTest, ::testing::Range(0u, 12u), kqgtest::seedName);

}  // namespace
