#include "compiler/ir/webs_and_drivers.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/coloring_info.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/optimize/mir_pattern_rules.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/dataflow_reference.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_registers.h"
#include "compiler/support/seed_names.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

class WebsTest : public DataflowTablesTest {
protected:
    std::vector<uint32_t> webDefs(uint32_t web) {
        std::vector<uint32_t> out;
        scmForEachDefOfWeb(&defs(), webs().webs[web].firstDef, [&](uint32_t d) { out.push_back(d); });
        return out;
    }
};

TEST_F(WebsTest, DefinitionsWithoutACommonReaderStayInTwoWebs) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    MIR_INST_EXC* second = emit(ir, EU_FMOV, gpr(r0), {imm(2)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r0), gpr(r1)});
    MIR_INST_EXC* third = emit(ir, EU_FMOV, gpr(r0), {imm(3)});
    predicate(third, p0);
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    buildTables(ir);
    EXPECT_NE(webOf(first, r0), webOf(second, r0));
    EXPECT_EQ(webOf(second, r0), webOf(third, r0)) << "both reach the last read";
}

TEST_F(WebsTest, IfConversionPredicatesFormOneWebPerRegister) {
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> writes;
    for (uint32_t reg : {p0, p0, 0x2500u, 0x2500u}) {
        writes.push_back(emit(ir, EU_FCMP, pred(reg), {imm(1), imm(2)}));
        predicate(emit(ir, EU_FMOV, gpr(r0), {imm(1)}), reg);
    }
    buildTables(ir, SCM_CLASS_PREDICATE);
    EXPECT_EQ(webOf(writes[0], p0), webOf(writes[1], p0));
    EXPECT_NE(webOf(writes[2], 0x2500), webOf(writes[3], 0x2500));
    EXPECT_EQ(webs().count, 3u);
}

// Two groups merge while the web of r0.y is built; the web of the later r0.x definition
// then equals an earlier web in register and group and joins it.
TEST_F(WebsTest, DuplicateGroupedWebJoinsTheEarlierOne) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 1);
    MIR_INST_EXC* second = emit(ir, EU_FMOV, gpr(r0), {imm(2)}, 1);
    predicate(second, p0);
    emit(ir, EU_FADD, gpr(r8), {gpr(r0 + 1), imm(0)});
    buildTables(ir);
    EXPECT_EQ(webOf(first, r0), webOf(second, r0));
    EXPECT_EQ(webOf(first, r0 + 1), webOf(second, r0 + 1));
    EXPECT_EQ(webs().count, 3u);
    EXPECT_EQ(webs().groupWebCount, 2u);
    EXPECT_EQ(program()->groupCount, 1u);
    EXPECT_EQ(webDefs(webOf(first, r0)).size(), 2u);
}

// The web of r0.x gathers four writes: r0.xy, then under p0 r0.xyz, r0.x alone and r0.xyzw.
// Their groups merge one after another, the lone r0.x taking a group between two merges,
// so every channel of every write must end in one group of the largest size.
TEST_F(WebsTest, GroupsMergedOneAfterAnotherKeepEveryMember) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 1);
    predicate(emit(ir, EU_FMOV, gpr(r0), {imm(2)}, 2), p0);
    predicate(emit(ir, EU_FMOV, gpr(r0), {imm(3)}), p0);
    predicate(emit(ir, EU_FMOV, gpr(r0), {imm(4)}, 3), p0);
    emit(ir, EU_FADD, gpr(r8), {gpr(r0), imm(0)});
    buildTables(ir);
    const uint32_t key = def(*defsOf(r0).begin()).groupKey;
    size_t members = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t d : defsOf(r0 + c)) {
            EXPECT_TRUE(def(d).defFlags & SCM_DEF_GROUPED) << d;
            EXPECT_EQ(def(d).groupKey, key) << d;
            EXPECT_EQ(scmDefGroupSize(def(d).defFlags), 4u) << d;
            ++members;
        }
    }
    EXPECT_EQ(members, 10u);
}

TEST_F(WebsTest, NoDefinitionsGiveNoWebsAndNoLiveness) {
    IrProgram ir(info(), 1);
    emit(ir, EU_NOP, gpr(0), {});
    ir.finish();
    buildFlow();
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->activeClass, SCM_CLASS_GENERAL);
    for (uint32_t registerClass = 0; registerClass < SCM_CLASS_COUNT; ++registerClass) {
        EXPECT_EQ(program()->webs[registerClass].count, 0u) << registerClass;
    }
    EXPECT_EQ(program()->routines[0].flow[0].count, 0u);
}

TEST_F(WebsTest, InsertedDefinitionsGetWebsOfTheirOwn) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r1), {gpr(r2), gpr(r0)});
    buildTables(ir);
    const uint32_t websBefore = webs().count;
    MIR_INST_EXC* inserted = looseInst(EU_FMOV);
    inserted->dst.regNo = r2;
    const uint32_t web = scmInsertNewDefAndWeb_exc(info(), inserted, reader);
    EXPECT_EQ(web, websBefore);
    EXPECT_EQ(scmFindMirRegNoWeb_exc(info(), r2, reader, 1), web);
    EXPECT_EQ(scmFindMirRegNoWeb_exc(info(), r2, inserted, 0), web);
    const uint32_t usage = webs().webs[web].firstDistinctUse;
    ASSERT_LT(usage, uses().count);
    EXPECT_EQ(uses().usages[usage].useInst, reader);
    EXPECT_EQ(uses().usages[usage].useSrcIndex, 0u);

    // With a usage the caller made.
    MIR_INST_EXC* newReader = looseInst(EU_FADD);
    const uint32_t loose = scmCreateUsage_exc(&uses(), newReader, 1, 0);
    ASSERT_EQ(scmAddUseToList_exc(info()), 0);
    MIR_INST_EXC* another = looseInst(EU_FMOV);
    another->dst.regNo = r0;
    uint32_t newDef = SCM_NONE;
    const uint32_t second = scmInsertNewDefAndWeb_exc(info(), another, loose, &newDef);
    EXPECT_EQ(second, web + 1);
    EXPECT_EQ(def(newDef).defInst, another);
    EXPECT_EQ(def(newDef).firstUse, loose);
    EXPECT_EQ(webs().webs[second].firstDistinctUse, loose);
    EXPECT_TRUE(kqgtest::webTablesHold(info()));
}

TEST_F(WebsTest, BreakingAWebAppendsAColouringNode) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 1);
    MIR_INST_EXC* second = emit(ir, EU_FMOV, gpr(r0), {imm(2)}, 1);
    predicate(second, p0);
    MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    buildTables(ir);
    const uint32_t web = webOf(first, r0);
    ASSERT_EQ(webOf(second, r0), web);
    ADJACENCY_INFO_EXC nodes[1] = {};
    COLORING_INFO_EXC coloring{};
    coloring.nodes = nodes;
    coloring.capacity = 1;
    MIR_INST_EXC* spill = looseInst(EU_FMOV);
    spill->src[0] = reader->src[0];

    const uint32_t newWeb = scmBreakDuChain_exc(info(), web, spill, &coloring);
    ASSERT_NE(newWeb, SCM_NONE);
    EXPECT_EQ(readBy(spill, r0), (std::set<uint32_t>{*defsOf(r0, first).begin(), *defsOf(r0, second).begin()}));
    const uint32_t made = *defsOf(r0, spill).begin();
    EXPECT_EQ(def(made).defWeb, newWeb);
    EXPECT_EQ(def(made).defFlags, def(*defsOf(r0, first).begin()).defFlags);
    EXPECT_EQ(coloring.nodeCount, 1u);
    EXPECT_EQ(nodes[0].nodeReg, r0);
    EXPECT_EQ(nodes[0].colour, -1);
    EXPECT_EQ(nodes[0].nodeWeb, newWeb);
    EXPECT_EQ(nodes[0].defFlags, def(made).defFlags);
    EXPECT_EQ(coloring.groupWebCount, 1u);
    EXPECT_EQ(coloring.fixedWebCount + coloring.arrayWebCount, 0u);
    EXPECT_TRUE(kqgtest::webTablesHold(info()));

    const uint32_t count = webs().count;
    EXPECT_EQ(scmBreakDuChain_exc(info(), web, spill, &coloring), SCM_NONE) << "the node array is full";
    EXPECT_EQ(webs().count, count);
}

// ---- the drivers ---------------------------------------------------------------------------

class DriverTest : public WebsTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void randomProgram(uint32_t seed) {
        kqgtest::RandomMirOptions options;
        options.routines = 2 + seed % 2;
        options.recursion = seed % 3 == 0;
        options.statements = 8;
        IrProgram ir(info(), options.routines);
        kqgtest::generateRandomMir(info(), ir, seed, options);
        kqgtest::RandomRegisterOptions registers;
        registers.predicatedPercent = 40;
        kqgtest::assignRandomRegisters(info(), seed, registers);
        info()->headerFlags |= 0x2;
        buildFlow();
    }

    LOOKASIDE_LIST_EXC_tag* overwrites() { return &program()->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1]; }

    // The class's tables with each instruction named by its place in routine 0's list
    // (which runs through every routine), so that the tables of two builds of one program
    // compare; the first-definition marks, which the liveness clears, are left out.
    std::vector<uint64_t> tableWords(uint32_t registerClass) {
        std::map<const MIR_INST_EXC*, uint64_t> place;
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            place.emplace(p, place.size());
        }
        const auto name = [&](const MIR_INST_EXC* p) {
            const auto it = place.find(p);
            return it != place.end() ? it->second : uint64_t{1} << 63 | reinterpret_cast<uintptr_t>(p);
        };
        const DEFINITIONS_LIST_EXC& d = program()->defs[registerClass];
        const USES_LIST_EXC& u = program()->uses[registerClass];
        const WEBS_LIST_EXC& w = program()->webs[registerClass];
        std::vector<uint64_t> words{d.count, u.count, w.count};
        for (uint32_t i = 0; i < d.count; ++i) {
            const DEFINITION_EXC& x = d.definitions[i];
            words.insert(words.end(), {x.defReg, x.channel, x.defFlags, x.groupKey,
                                       static_cast<uint64_t>(x.flags & ~SCM_DEFF_FIRST), x.regKind, name(x.defInst),
                                       x.defWeb, x.nextInBucket, x.nextDefInWeb, x.firstUse});
        }
        for (uint32_t i = 0; i < u.count; ++i) {
            const USAGE_EXC& x = u.usages[i];
            words.insert(words.end(), {name(x.useInst), x.nextUseOfDef, x.nextDistinctUse, x.useSrcIndex, x.useLane});
        }
        for (uint32_t i = 0; i < w.count; ++i) {
            const WEB_EXC& x = w.webs[i];
            words.insert(words.end(), {x.firstDef, x.liveRange, x.firstDistinctUse, x.webNode, x.checkAttribute});
        }
        return words;
    }

    // Both drivers' tables of the seed's program, then class 0's alone over the same code.
    struct DriverTables {
        std::vector<uint64_t> general, predicates, generalAlone;
    };
    DriverTables driverTables(uint32_t seed, int (*all)(SCM_SHADER_INFO_EXC*), int (*general)(SCM_SHADER_INFO_EXC*)) {
        restartProgram(64, 2048);
        randomProgram(seed);
        DriverTables tables;
        EXPECT_EQ(all(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(program()->activeClass, SCM_CLASS_GENERAL);
        EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
        EXPECT_TRUE(kqgtest::webTablesHold(info()));
        tables.general = tableWords(SCM_CLASS_GENERAL);
        tables.predicates = tableWords(SCM_CLASS_PREDICATE);
        EXPECT_EQ(general(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
        tables.generalAlone = tableWords(SCM_CLASS_GENERAL);
        scmDestroyLookasideList_exc(info(), overwrites());
        return tables;
    }
};

TEST_P(DriverTest, AllClassesAreBuiltAndReleaseWhatTheyTake) {
    randomProgram(GetParam());
    const size_t held = allocator_.liveBlocks();
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->activeClass, SCM_CLASS_GENERAL);
    EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
    EXPECT_TRUE(kqgtest::webTablesHold(info()));
    EXPECT_TRUE(kqgtest::liveDefinitionsAgree(info()));
    scmSetRegisterAllocTypeDefUseOnly_exc(info(), SCM_CLASS_PREDICATE);
    EXPECT_GT(defs().count, 0u);
    EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
    EXPECT_TRUE(kqgtest::webTablesHold(info()));
    scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);

    // The general class alone, over the zero moves the first run inserted.
    ASSERT_EQ(scmDoCrfDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
    EXPECT_TRUE(kqgtest::liveDefinitionsAgree(info()));

    scmDestroyLookasideList_exc(info(), overwrites());
    EXPECT_EQ(allocator_.liveBlocks(), held);
}

// A pass that reads the tables alone builds them without the liveness, and gets what the
// drivers with the liveness make of the same program.
TEST_P(DriverTest, BuildsWithoutLivenessMakeTheDriversTables) {
    const DriverTables withLiveness =
        driverTables(GetParam(), scmDoALLDataFlowAnalysis_exc, scmDoCrfDataFlowAnalysis_exc);
    const DriverTables without = driverTables(GetParam(), scmBuildAllClassWebs_exc, scmBuildCrfWebs_exc);
    EXPECT_GT(without.general.size(), 3u);
    EXPECT_GT(without.predicates.size(), 3u);
    EXPECT_EQ(without.general, withLiveness.general);
    EXPECT_EQ(without.predicates, withLiveness.predicates);
    EXPECT_EQ(without.generalAlone, withLiveness.generalAlone);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DriverTest, ::testing::Range(0u, 8u), kqgtest::seedName);

// The general class's tables a pattern step built and the pipeline passes on to the
// all-classes driver, kept as the end of that step leaves them.
class PassedOnWebsTest : public WebsTest {
protected:
    void passOnTables(IrProgram& ir) {
        ir.finish();
        buildFlow();
        program()->generalWebs = SCM_WEBS_SHARED;
        ASSERT_EQ(scmFreshGeneralWebs(info(), true), SCM_STATUS_SUCCESS);
        scmLeaveGeneralWebs(info());
    }
    // A sample into r4.xy from r8.xy (two register groups), read by an add; a later add reads
    // only that add's result; a compare writes p0.
    void samplesAndReaders(IrProgram& ir) {
        emit(ir, EU_FCMP, pred(p0), {imm(1), imm(2)});
        emit(ir, EU_FMOV, gpr(r8), {imm(1)}, 1);
        kqgtest::fillSample(ir.mir(EU_SAMP), r4, r8, 0x3);
        sampleReader_ = emit(ir, EU_FADD, gpr(r1), {gpr(r4), imm(2)});
        plainReader_ = emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    }
    MIR_INST_EXC* sampleReader_ = nullptr;
    MIR_INST_EXC* plainReader_ = nullptr;
};

// The driver's rebuild clears every check mark before it marks the readers of check-class
// results again, so marks an earlier pass left on an instruction that reads no such result
// go (a pattern step's build only adds marks); and it leaves the group counter at the
// general class's count after the predicate build left the predicates' own. Tables passed
// on to the driver instead of its rebuild must leave the same marks and counter.
TEST_F(PassedOnWebsTest, DriverLeavesTheCheckMarksOfItsRebuild) {
    for (const bool passedOn : {false, true}) {
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        samplesAndReaders(ir);
        scmSetMirFlag(plainReader_, SCM_MIRF_CHECK_READ, true);
        scmSetMirFlag(plainReader_, SCM_MIRF_CROSS_ROUTINE, false);
        if (passedOn) {
            passOnTables(ir);
        } else {
            ir.finish();
            buildFlow();
        }
        ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS) << "passed on: " << passedOn;
        EXPECT_FALSE(scmMirFlag(plainReader_, SCM_MIRF_CHECK_READ)) << "passed on: " << passedOn;
        EXPECT_TRUE(scmMirFlag(plainReader_, SCM_MIRF_CROSS_ROUTINE)) << "passed on: " << passedOn;
        EXPECT_TRUE(scmMirFlag(sampleReader_, SCM_MIRF_CHECK_READ)) << "passed on: " << passedOn;
        EXPECT_FALSE(scmMirFlag(sampleReader_, SCM_MIRF_CROSS_ROUTINE)) << "passed on: " << passedOn;
        EXPECT_EQ(program()->generalWebs & (SCM_WEBS_KEPT | SCM_WEBS_CURRENT), 0) << "passed on: " << passedOn;
        EXPECT_EQ(program()->groupCount, 2u) << "passed on: " << passedOn << " (r8.xy and r4.xy)";
        EXPECT_TRUE(kqgtest::defUseChainsAgree(info())) << "passed on: " << passedOn;
    }
}

// A build that zeroes an index nothing defines inserts the zero move after it made the
// definitions: its tables lack the move, and the driver must build its own, which define
// it and link the load's read to it.
TEST_F(PassedOnWebsTest, DriverRebuildsTablesWhoseBuildInsertedAZeroMove) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* load = emit(ir, EU_CLD_IO, gpr(r1), {gpr(r0), imm(0xFF)});
    passOnTables(ir);
    MIR_INST_EXC* move = load->prevInst;
    ASSERT_NE(move, nullptr);
    ASSERT_EQ(move->opcodeWord, EU_MOV);
    ASSERT_TRUE(defsOf(r0, move).empty()) << "the build that inserted the move defines it";
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(defsOf(r0, move).size(), 1u);
    EXPECT_EQ(readBy(load, r0), defsOf(r0, move));
}

TEST_F(WebsTest, FailedDriverReleasesTheFlowStorage) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    predicate(emit(ir, EU_FMOV, gpr(r0), {imm(2)}), p0);  // a partial overwrite of r0
    // read under the same predicate, which asks for the overwrite
    predicate(emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)}), p0);
    ir.finish();
    buildFlow();
    const size_t held = allocator_.liveBlocks();
    allocator_.failAt(1);
    EXPECT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(allocator_.calls(), 1u);
    EXPECT_EQ(program()->routineOrder, nullptr);
    EXPECT_EQ(program()->routines[0].flowInfo->records, nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), held);

    allocator_.failAt(0);
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::defUseChainsAgree(info()));
    scmDestroyLookasideList_exc(info(), &program()->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1]);
    EXPECT_EQ(allocator_.liveBlocks(), held);
}

}  // namespace
