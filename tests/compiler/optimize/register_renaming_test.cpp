/*
 * Tests the register renaming pass at three scales: corpus shaders, random programs, and small
 * hand-built instruction lists. The first two compare what the programs compute before and after
 * the pass. The random sweep also rebuilds definitions, webs and liveness from the renamed code
 * and checks them against each other. The hand-built cases build one routine, run the pass and
 * compare the printed instructions, so they pin exact register numbers. Two further tests look at
 * predicate slots and at the abort query, which needs web tables but no renaming.
 */
#include "compiler/optimize/register_renaming.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/dataflow_reference.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

// Bit 2 of the pass mask. The random sweep sets the mask to this bit alone, so that no other mask
// bit is on while renaming is tested.
constexpr uint64_t kRenamingBit = uint64_t{1} << 2;

MirOperand renamingTemp(uint32_t n, uint32_t c) { return gpr(scmRegNo(n, c)); }
MirOperand renamingPred(uint32_t reg) { return kqgtest::pred(reg); }

// The class's tables rebuilt after renaming hold together; with liveness, every web has
// one register, a register renaming handed out has one web, and no two webs of one
// register are live together at the end of a block.
void expectRenamedTablesHold(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass, const std::string& what) {
    SCOPED_TRACE(what);
    // The class is chosen before the tables are built, because the webs made below are those of
    // the selected class. The old tables are released first, so everything checked here is derived
    // from the renamed instructions.
    scmSetRegisterAllocType_exc(pInfo, registerClass);
    scmFreeWebsDefsUsesSpace(pInfo);
    // A failed ASSERT leaves only this helper. The caller carries on, so the random sweep still
    // returns the status of the pass itself.
    ASSERT_EQ(scmAllocateWebsSpace_exc(pInfo), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmMakeWebs_exc(pInfo), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::webTablesHold(pInfo));
    const DEFINITIONS_LIST_EXC& defs = *pInfo->programInfo->activeDefs;
    const WEBS_LIST_EXC& webs = *pInfo->programInfo->activeWebs;
    // Collects the distinct webs seen for each fresh register. Several definitions may share a
    // register as long as they belong to one web, which is why webs are counted and not
    // definitions.
    std::map<uint32_t, std::set<uint32_t>> websOfRenamed;
    for (uint32_t d = 0; d < defs.count; ++d) {
        const uint32_t reg = defs.definitions[d].defReg;
        // Only numbers in the fresh range of the class count, with the upper bound excluded. A
        // register that kept its old number may still carry several webs, so it is left out of
        // this check.
        const bool renamed = registerClass == SCM_CLASS_GENERAL
                                 ? reg >= SCM_RENAMED_GENERAL_FIRST && reg < SCM_REG_INPUT_SLOT_BASE
                                 : reg >= SCM_RENAMED_PREDICATE_FIRST && reg < 0x3000;
        if (renamed) {
            websOfRenamed[reg].insert(defs.definitions[d].defWeb);
        }
    }
    for (const auto& [reg, members] : websOfRenamed) {
        EXPECT_EQ(members.size(), 1u) << "register " << reg;
    }
    // A program without webs of this class has nothing to be live, so the helper ends before the
    // liveness analysis.
    if (webs.count == 0) {
        return;
    }
    ASSERT_EQ(scmLiveVarAnalysis_exc(pInfo), SCM_STATUS_SUCCESS);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        // The index runs two past blockCount, so flow records beyond the counted blocks are looked
        // at too. Indices with no record or no live vector are skipped.
        for (uint32_t b = 0; b < pRoutine->blockCount + 2; ++b) {
            const BLOCKFLOW_EXC* pFlow = scmFlowRecordOf(pRoutine, b);
            if (pFlow == nullptr || pFlow->vecC == nullptr) {
                continue;
            }
            // Starts empty for each block, since two webs may use the same register in different
            // blocks without a clash.
            std::map<uint32_t, uint32_t> webOfLiveRegister;
            for (uint32_t d = 0; d < defs.count; ++d) {
                // The live set is a bit vector indexed by definition, 32 to a word: definition 37
                // is bit 5 of word 1.
                if (!((pFlow->vecC[d / 32] >> (d % 32)) & 1)) {
                    continue;
                }
                // emplace keeps an entry that is already there. The first live definition of a
                // register therefore records its web, and each later one must name the same web;
                // two live definitions of one web are fine.
                const auto [it, fresh] = webOfLiveRegister.emplace(defs.definitions[d].defReg, defs.definitions[d].defWeb);
                EXPECT_TRUE(fresh || it->second == defs.definitions[d].defWeb)
                    << "routine " << r << " block " << b << ": two webs of register " << it->first << " live";
            }
        }
    }
    EXPECT_TRUE(kqgtest::liveDefinitionsAgree(pInfo));
}

// Every corpus shader in the all-ones context: the MIR computes the same right before and
// right after the step.
class RenamingCorpusTest : public kqgtest::CompilerTest {};

TEST_F(RenamingCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("register renaming"), 5);
    // Without this, the sweep would also pass if the step never changed an instruction, and equal
    // results would then prove nothing.
    EXPECT_GT(totals.mirRewritten, 0u);
}

// Random structured programs with loops, calls and the random filler: the same before and
// after the pass, and the tables rebuilt afterwards hold.
class RenamingRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(RenamingRandomTest, ProgramsComputeTheSameAfterThePass) {
    uint32_t renamed = 0;
    const uint32_t compared = sweepRandomPrograms([&] { info()->passMask = kRenamingBit; },
                                                  [&](uint32_t seed) {
                                                      // The status is held while the tables are rebuilt,
                                                      // so the sweep receives the result of the pass and
                                                      // not of the checks after it.
                                                      const int status = scmRegisterRenaming_exc(info());
                                                      // The counter describes the latest run only, as the
                                                      // second-run check further down expects, so the
                                                      // total has to be summed here seed by seed.
                                                      renamed += info()->renameCounters[0];
                                                      expectRenamedTablesHold(info(), SCM_CLASS_GENERAL,
                                                                              "seed " + std::to_string(seed));
                                                      return status;
                                                  });
    // Lower bounds that keep the test from passing on an idle sweep: more than twelve programs
    // must really have been compared, and at least one register renamed among them.
    EXPECT_GT(compared, 12u);
    EXPECT_GT(renamed, 0u);
}

// One block of instructions, then the pass; the routine's MIR as printed, one line per
// instruction with the columns' spaces squeezed to one.
class RenamingTest : public kqgtest::DataflowTablesTest {
public:
    using Fill = std::function<void(RenamingTest&, IrProgram&)>;

    // Public because the fill functions reach it through a RenamingTest reference from inside
    // TEST_F bodies. Those bodies belong to derived classes, which may not use protected members
    // through a base reference. The returned instruction lets a case add a condition, flag or
    // predicate.
    MIR_INST_EXC* op(IrProgram& ir, uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs,
                     uint32_t repeat = 0) {
        return emit(ir, word, dst, srcs, repeat);
    }
    static void under(MIR_INST_EXC* pInst, uint32_t reg) { predicate(pInst, reg); }

protected:
    // Fills one routine and closes it with a returning BLR, which is why every expected text ends
    // in that line. The flow is built last, once the instruction list is finished. Instruction
    // pointers saved by a fill are used by the tests after this returns.
    void build(const Fill& fill) {
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::VS30;
        IrProgram ir(info(), 1);
        fill(*this, ir);
        ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildFlow();
    }

    std::string rename(const Fill& fill) {
        build(fill);
        EXPECT_EQ(scmRegisterRenaming_exc(info()), SCM_STATUS_SUCCESS);
        return printedMir();
    }

    // The fresh four-channel registers the program's general operands name.
    uint32_t renamedQuads() {
        // Channels collapse into their quad: R57344 and R57345 count once, R57348 counts as
        // another. Predicates are kept out by the operand kind.
        std::set<uint32_t> quads;
        auto note = [&](uint32_t kind, uint32_t reg) {
            if (kind == SCM_KIND_GENERAL && reg >= SCM_RENAMED_GENERAL_FIRST && reg < SCM_REG_INPUT_SLOT_BASE) {
                quads.insert(scmRegQuad(reg));
            }
        };
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            note(p->dst.regKind, p->dst.regNo);
            for (const MIR_SRC_REG& src : p->src) {
                note(src.regKind, src.regNo);
            }
        }
        return static_cast<uint32_t>(quads.size());
    }

};

constexpr uint32_t kSecondPredicate = SCM_PRED_COMBINED_FIRST;

// The programs and their MIR after the pass (0xE000 prints R57344, 0x2500 P9472); a second
// run renames nothing.
TEST_F(RenamingTest, EveryWebGetsARegisterOfItsOwn) {
    struct Case {
        const char* what;
        Fill fill;
        const char* after;
    };
    const Case cases[] = {
        {"a temporary written and read twice",
         [](RenamingTest& t, IrProgram& ir) {
             // Temporary 1 has two separate lives, so it ends up in two registers. Fresh quads are
             // handed out in the order of the writes and lie four numbers apart: 57344 for the
             // first life, 57348 for temporary 2, 57352 for the second life, 57356 for temporary
             // 3.
             t.op(ir, EU_FMOV, renamingTemp(1, 0), {imm(0x3F800000)});
             t.op(ir, EU_FADD, renamingTemp(2, 0), {renamingTemp(1, 0), renamingTemp(1, 0)});
             t.op(ir, EU_FMOV, renamingTemp(1, 0), {imm(0x40000000)});
             t.op(ir, EU_FMUL, renamingTemp(3, 0), {renamingTemp(1, 0), renamingTemp(2, 0)});
         },
         "FMOV R57344(0), 0x3F800000\nFADD R57348(0), R57344(0), R57344(0)\nFMOV R57352(0), 0x40000000\n"
         "FMUL R57356(0), R57352(0), R57348(0)\nBLR\n"},
        {"a sample writing x and z read by two instructions",
         [](RenamingTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, renamingTemp(5, 0), {imm(0)}, 1);
             // Mask 0x5 has bits 0 and 2 set, so the sample writes x and z. Both stay in one quad
             // and keep their channel: x becomes 57348 and z becomes 57348 + 2 = 57350, which the
             // multiply reads twice.
             kqgtest::fillSample(t.op(ir, EU_SAMP, renamingTemp(1, 0), {renamingTemp(5, 0)}), scmRegNo(1, 0),
                                 scmRegNo(5, 0), 0x5);
             t.op(ir, EU_FMUL, renamingTemp(2, 0), {renamingTemp(1, 2), renamingTemp(1, 2)});
             t.op(ir, EU_FADD, renamingTemp(3, 0), {renamingTemp(1, 0), renamingTemp(2, 0)});
         },
         "FMOV.2 R57344(0), 0x00000000\nSAMP.4.xz R57348(0), R57344(0), 0x00000000\n"
         "FMUL_Chk R57352(0), R57350(0), R57350(0)\nFADD_Chk R57356(0), R57348(0), R57352(0)\nBLR\n"},
        {"the live-lanes predicate among two lives of another",
         [](RenamingTest& t, IrProgram& ir) {
             // The two lives of the second predicate get P9472 and P9473. The live-lanes predicate
             // between them stays P6144 and uses up no fresh number.
             t.op(ir, EU_FMOV, renamingTemp(1, 0), {imm(0x3F800000)});
             t.op(ir, EU_FCMP, renamingPred(kSecondPredicate), {renamingTemp(1, 0), imm(0)})->condCode =
                 kqgtest::compares::kLess;
             under(t.op(ir, EU_FADD, renamingTemp(2, 0), {renamingTemp(1, 0), imm(0)}), kSecondPredicate);
             t.op(ir, EU_FCMP, renamingPred(SCM_PRED_LIVE_LANES), {renamingTemp(2, 0), imm(0)})->condCode =
                 kqgtest::compares::kLess;
             under(t.op(ir, EU_FADD, renamingTemp(3, 0), {renamingTemp(2, 0), imm(0)}), SCM_PRED_LIVE_LANES);
             t.op(ir, EU_FCMP, renamingPred(kSecondPredicate), {renamingTemp(3, 0), imm(0)})->condCode =
                 kqgtest::compares::kLess;
             under(t.op(ir, EU_FADD, renamingTemp(4, 0), {renamingTemp(3, 0), imm(0)}), kSecondPredicate);
         },
         "FMOV R57344(0), 0x3F800000\nFCMP_LT P9472(0), R57344(0), 0x00000000\n(P9472) FADD R57348(0), R57344(0), 0x00000000\n"
         "FCMP_LT P6144(0), R57348(0), 0x00000000\n(P6144) FADD R57352(0), R57348(0), 0x00000000\n"
         "FCMP_LT P9473(0), R57352(0), 0x00000000\n(P9473) FADD R57356(0), R57352(0), 0x00000000\nBLR\n"},
        {"the condition flags a compare sets",
         [](RenamingTest& t, IrProgram& ir) {
             // The add runs under a fixed predicate that no operand of the compare names, only its
             // flag. That predicate must keep its number, P5136, while the general registers
             // around it are renamed. Temporary 5 is read without being written and prints as
             // PDC[0].
             MIR_INST_EXC* pCompare = t.op(ir, EU_FCMP, renamingTemp(1, 0), {renamingTemp(5, 0), imm(0)});
             pCompare->condCode = kqgtest::compares::kLess;
             scmSetMirFlag(pCompare, SCM_MIRF_SETS_CC, true);
             under(t.op(ir, EU_FADD, renamingTemp(2, 0), {renamingTemp(1, 0), imm(0)}), SCM_PRED_FIXED_FIRST);
         },
         "FCMP_LT_Svc R57344(0), PDC[0], 0x00000000\n(P5136) FADD R57348(0), R57344(0), 0x00000000\nBLR\n"},
        {"a web written by two instructions from different channels",
         [](RenamingTest& t, IrProgram& ir) {
             t.op(ir, EU_FCMP, renamingPred(kSecondPredicate), {renamingTemp(5, 0), imm(0)})->condCode =
                 kqgtest::compares::kLess;
             t.op(ir, EU_FMOV, renamingTemp(1, 0), {renamingTemp(5, 0)}, 1);
             // The first move writes channels 0 and 1, this one channels 1 and 2. As it is
             // predicated, a later read of channel 1 may see either value, so both moves must land
             // in one quad: 57344 and 57345 as first channels, with channel 2 at 57346.
             under(t.op(ir, EU_FMOV, renamingTemp(1, 1), {renamingTemp(6, 0)}, 1), kSecondPredicate);
             t.op(ir, EU_FADD, renamingTemp(2, 0), {renamingTemp(1, 1), renamingTemp(1, 2)});
             t.op(ir, EU_FADD, renamingTemp(3, 0), {renamingTemp(1, 0), renamingTemp(2, 0)});
         },
         "FCMP_LT P9472(0), PDC[0], 0x00000000\nFMOV.2 R57344(0), PDC[0]\n(P9472) FMOV.2 R57345(0), PDC[0]\n"
         "FADD R57348(0), R57345(0), R57346(0)\nFADD R57352(0), R57344(0), R57348(0)\nBLR\n"},
        {"two lives of one channel read with another channel, one web",
         [](RenamingTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, renamingTemp(1, 0), {renamingTemp(5, 0)}, 1);
             t.op(ir, EU_FADD, renamingTemp(2, 0), {renamingTemp(1, 1), renamingTemp(1, 0)});
             t.op(ir, EU_FMOV, renamingTemp(1, 1), {renamingTemp(2, 0)});
             // The repeated add reads channels 0 and 1 through one operand. Channel 0 comes from
             // the first move and channel 1 from the later one, so the later write cannot go to a
             // quad of its own and stays at 57345.
             t.op(ir, EU_FADD, renamingTemp(3, 0), {renamingTemp(1, 0), renamingTemp(1, 0)}, 1);
         },
         "FMOV.2 R57344(0), PDC[0]\nFADD R57348(0), R57345(0), R57344(0)\nFMOV R57345(0), R57348(0)\n"
         "FADD.2 R57352(0), R57344(0), R57344(0)\nBLR\n"},
        {"two channels stored together",
         [](RenamingTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, renamingTemp(1, 0), {renamingTemp(5, 0)});
             t.op(ir, EU_FMOV, renamingTemp(1, 1), {renamingTemp(5, 1)});
             // The destination operand of the store names the data it reads. Mask 3 covers
             // channels 0 and 1, which ties two otherwise unrelated writes together: they become
             // 57344 and 57345 in one quad.
             MIR_INST_EXC* pStore = t.op(ir, EU_ITMS, renamingTemp(1, 0), {imm(0), imm(0)}, 1);
             pStore->dst.writeMask = 3;
         },
         "FMOV R57344(0), PDC[0]\nFMOV R57345(0), PDC[0]\nITMS.2 R57344(0), 0x00000000, 0x00000000\nBLR\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string once = rename(c.fill);
        EXPECT_EQ(once, c.after);
        EXPECT_EQ(renamedQuads(), info()->renameCounters[0]) << "a fresh register for each group, and no more";
        EXPECT_EQ(scmRegisterRenaming_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(printedMir(), once) << "a second run";
        // Each first run left a nonzero count, so zeros here also show that the pass restarts its
        // counters on every run.
        EXPECT_EQ(info()->renameCounters[0] + info()->renameCounters[1], 0u) << "a second run";
    }
}

// The predicate slots that the merging after if-conversion reads again follow the execution
// predicate; a predicate merged into another one keeps its number.
TEST_F(RenamingTest, PredicateSlotsFollowTheirWeb) {
    // The three predicates differ in how they are used: the first guards an add directly, the
    // second only feeds the AND, and the third is the result of that AND and guards the other add.
    constexpr uint32_t kAlone = SCM_PRED_COMBINED_FIRST;
    constexpr uint32_t kMerged = SCM_PRED_COMBINED_FIRST + 4;
    constexpr uint32_t kCombined = SCM_PRED_COMBINED_FIRST + 8;
    MIR_INST_EXC* pAlone = nullptr;
    MIR_INST_EXC* pCombined = nullptr;
    build([&](RenamingTest& t, IrProgram& ir) {
        t.op(ir, EU_FCMP, renamingPred(kAlone), {renamingTemp(5, 0), imm(0)})->condCode = kqgtest::compares::kLess;
        t.op(ir, EU_FCMP, renamingPred(kMerged), {renamingTemp(6, 0), imm(0)})->condCode = kqgtest::compares::kLess;
        t.op(ir, EU_AND, renamingPred(kCombined), {renamingPred(kAlone), renamingPred(kMerged)});
        pAlone = t.op(ir, EU_FADD, renamingTemp(2, 0), {renamingTemp(5, 0), imm(0)});
        // Slot 1 is filled by hand with the same predicate the add executes under, so after the
        // pass both must show the same fresh number.
        pAlone->pred[1] = {kAlone, 1, 0};
        under(pAlone, kAlone);
        pCombined = t.op(ir, EU_FADD, renamingTemp(3, 0), {renamingTemp(6, 0), imm(0)});
        // Here slot 1 names an input of the AND, while the add executes under its result. The two
        // may therefore end up with unrelated numbers.
        pCombined->pred[1] = {kMerged, 1, 0};
        under(pCombined, kCombined);
    });
    ASSERT_EQ(scmRegisterRenaming_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pAlone->pred[1].regNo, SCM_RENAMED_PREDICATE_FIRST);
    EXPECT_EQ(pAlone->pred[3].regNo, SCM_RENAMED_PREDICATE_FIRST);
    EXPECT_EQ(pCombined->pred[1].regNo, kMerged);
    // The combined predicate gets the very next number after the first one, which shows that the
    // merged predicate took none.
    EXPECT_EQ(pCombined->pred[3].regNo, SCM_RENAMED_PREDICATE_FIRST + 1);
    // Two instructions back from the second add is the AND. Its second source must still name the
    // merged predicate, in agreement with the slot checked above.
    EXPECT_EQ(pCombined->prevInst->prevInst->src[1].regNo, kMerged);
}

// The abort test the pipeline does not call: a predicated instruction, or one whose web
// has a predicated definition after its own.
TEST_F(RenamingTest, RenamingAbortsAtPredicatedDefinitions) {
    MIR_INST_EXC* pPlain = nullptr;
    MIR_INST_EXC* pLater = nullptr;
    MIR_INST_EXC* pAlone = nullptr;
    build([&](RenamingTest& t, IrProgram& ir) {
        t.op(ir, EU_FCMP, renamingPred(kSecondPredicate), {renamingTemp(5, 0), imm(0)})->condCode =
            kqgtest::compares::kLess;
        pPlain = t.op(ir, EU_FMOV, renamingTemp(1, 0), {renamingTemp(5, 0)});
        pLater = t.op(ir, EU_FMOV, renamingTemp(1, 0), {renamingTemp(6, 0)});
        under(pLater, kSecondPredicate);
        // This read can see either move, since the first value survives when the predicate is
        // false. That joins both definitions into one web.
        t.op(ir, EU_FADD, renamingTemp(2, 0), {renamingTemp(1, 0), imm(0)});
        pAlone = t.op(ir, EU_FMOV, renamingTemp(3, 0), {renamingTemp(2, 0)});
    });
    // The query works on webs, so the class is selected and its webs are made first. The pass
    // itself is not run.
    selectClass(SCM_CLASS_GENERAL);
    ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(scmCheckAbortRenaming_exc(info(), pLater), 1);
    // The plain move has no predicate of its own; it aborts because the predicated move follows it
    // in the same web. The move to temporary 3 shares its web with no other write, so the last
    // query gives 0.
    EXPECT_EQ(scmCheckAbortRenaming_exc(info(), pPlain), 1);
    EXPECT_EQ(scmCheckAbortRenaming_exc(info(), pAlone), 0);
}

}  // namespace
