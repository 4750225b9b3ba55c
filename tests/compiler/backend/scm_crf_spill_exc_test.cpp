#include "compiler/backend/scm_crf_spill_exc.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/backend/scm_resources_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/support/allocation_reference.h"
#include "compiler/support/mir_interpreter.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

// Temporary-memory channel where the test programs leave their results, far above the
// spill slots.
constexpr uint32_t kResults = 4000;
constexpr uint32_t kSpacer = 6;

MirOperand hw(uint32_t reg) { return {SCM_KIND_HARDWARE, reg}; }
MirOperand memoryBase() { return {SCM_KIND_NULL, 0}; }

// Allocated code runs on hardware registers: a virtual general register is where the
// allocation's register mapping puts it, as the encoder will write it.
MirInterpreter::RegisterMap allocatedRegisters(SCM_SHADER_INFO_EXC* pInfo) {
    return [pInfo](const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg, bool read) {
        if (kind != SCM_KIND_GENERAL) {
            return MirInterpreter::Location{kind, reg};
        }
        const RESOURCE_REQ_EXC request{SCM_KIND_GENERAL, 0, reg, 0, 0};
        RESOURCE_EXC result{};
        EXPECT_EQ(scmResolveMirToLirMapping_exc(pInfo, &request, const_cast<MIR_INST_EXC*>(pInst), read ? 1 : 0,
                                                &result),
                  1);
        return MirInterpreter::Location{SCM_KIND_HARDWARE, result.regNo};
    };
}

class CrfSpillTest : public AllocationTest {
protected:
    MIR_INST_EXC* first() { return program()->routines[0].firstMir; }

    // The results the program leaves in memory, run as it stands (allocated: through the
    // allocation's registers); the hardware registers start as given, the predicates p0 and
    // p0 + 1 as the bits of `predicates` say (where the program does not set them).
    std::map<uint32_t, uint32_t> results(bool allocated, const std::map<uint32_t, uint32_t>& preset = {},
                                         uint32_t predicates = 0) {
        MirInterpreter interpreter;
        interpreter.set(SCM_KIND_PREDICATE, p0, predicates & 1);
        interpreter.set(SCM_KIND_PREDICATE, p0 + 1, (predicates >> 1) & 1);
        if (allocated) {
            interpreter.mapRegisters(allocatedRegisters(info()));
        }
        for (const auto& [reg, bits] : preset) {
            interpreter.set(SCM_KIND_HARDWARE, reg, bits);
        }
        EXPECT_TRUE(interpreter.run(first()));
        for (const auto& [reg, bits] : preset) {
            EXPECT_EQ(interpreter.get(SCM_KIND_HARDWARE, reg), bits) << "hardware register " << reg << " kept";
        }
        std::map<uint32_t, uint32_t> out;
        for (const auto& [channel, bits] : interpreter.memory()) {
            if (channel >= kResults) {
                out[channel] = bits;
            }
        }
        return out;
    }

    std::vector<MIR_INST_EXC*> instructions() {
        std::vector<MIR_INST_EXC*> out;
        for (MIR_INST_EXC* p = first(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            out.push_back(p);
        }
        return out;
    }

    // Quads of values whose lanes are set one by one and read as groups by repeated adds,
    // all live at once; each sum is left in memory.
    void wideProgram(IrProgram& ir, uint32_t quads) {
        for (uint32_t q = 0; q < quads; ++q) {
            for (uint32_t c = 0; c < 4; ++c) {
                emit(ir, EU_FMOV, gpr(scmRegNo(100 + q, c)), {imm(1000 * q + c)});
            }
        }
        for (uint32_t q = 0; q < quads; ++q) {
            emit(ir, EU_IADD, gpr(scmRegNo(400 + q, 0)),
                 {gpr(scmRegNo(100 + q, 0)), gpr(scmRegNo(100 + (q + 1) % quads, 0))}, 3);
        }
        for (uint32_t q = 0; q < quads; ++q) {
            emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(400 + q, 0)), imm(kResults + 4 * q)}, 3);
        }
    }

    static std::set<const MIR_INST_EXC*> spillList(const SCM_PROGRAM_INFO_EXC* pProgram) {
        std::set<const MIR_INST_EXC*> out;
        for (const MIR_INST_EXC* p = pProgram->spillInstList; p != nullptr; p = p->exitLink) {
            out.insert(p);
        }
        return out;
    }
};

// ---- whole allocations -----------------------------------------------------------------------

struct BudgetCase {
    const char* name;
    uint32_t threads;  // of a compute shader; 0 a pixel shader
    uint32_t quads;
    uint32_t budget;
};

class WideProgramTest : public CrfSpillTest, public ::testing::WithParamInterface<BudgetCase> {};

// More values live at once than the budget holds: the allocator spills, the count is the
// budget, every register named lies below it, every inserted instruction is on the spill
// list, and the program computes what it computed before.
TEST_P(WideProgramTest, SpilledProgramComputesTheSame) {
    const BudgetCase& c = GetParam();
    if (c.threads != 0) {
        info()->shaderVersion = SCM_SHADER_COMPUTE << 16 | 0x500;
        info()->threadGroupSize[0] = c.threads;
        info()->threadGroupSize[1] = 1;
        info()->threadGroupSize[2] = 1;
    }
    IrProgram ir(info(), 1);
    wideProgram(ir, c.quads);
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> before = results(false);
    ASSERT_EQ(before.size(), 4 * c.quads);
    const std::vector<MIR_INST_EXC*> original = instructions();
    const std::set<const MIR_INST_EXC*> originalSet(original.begin(), original.end());

    ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->crfRegCount, c.budget);
    EXPECT_GT(info()->spillSlotCount, SCM_CRF_FIRST_SPILL_SLOT);
    const std::set<const MIR_INST_EXC*> listed = spillList(program());
    for (MIR_INST_EXC* p : instructions()) {
        EXPECT_EQ(listed.count(p), originalSet.count(p) == 0 ? 1u : 0u);
        if (p->dst.regKind == SCM_KIND_HARDWARE) {
            EXPECT_LT(p->dst.regNo, c.budget);
        }
        for (const MIR_SRC_REG& src : p->src) {
            if (src.regKind == SCM_KIND_HARDWARE) {
                EXPECT_LT(src.regNo, c.budget);
            }
        }
    }
    EXPECT_EQ(results(true), before);
}

INSTANTIATE_TEST_SUITE_P(Budgets, WideProgramTest,
                         ::testing::Values(BudgetCase{"compute1024", 1024, 13, 48},
                                           BudgetCase{"compute512", 512, 30, 96},
                                           BudgetCase{"pixel", 0, 66, 256}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// Random straight programs over more values than a compute shader of 1024 threads may
// hold: quads written lane by lane and as groups, scalars, integer operations, writes under
// a predicate; every value is left in memory at the end. Spilled, they compute the same.
class RandomSpillTest : public CrfSpillTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    static constexpr uint32_t kQuads = 9;
    static constexpr uint32_t kScalars = 18;
    static constexpr uint32_t kQuadBase = 100;
    static constexpr uint32_t kScalarBase = 300;

    void randomProgram(IrProgram& ir, uint32_t seed) {
        std::mt19937 random(seed);
        const auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
        const auto quad = [&] { return gpr(scmRegNo(kQuadBase + below(kQuads), 0)); };
        const auto scalar = [&] { return gpr(scmRegNo(kScalarBase + below(kScalars), 0)); };
        for (uint32_t q = 0; q < kQuads; ++q) {
            for (uint32_t c = 0; c < 4; ++c) {
                emit(ir, EU_FMOV, gpr(scmRegNo(kQuadBase + q, c)), {imm(below(1000))});
            }
        }
        for (uint32_t k = 0; k < kScalars; ++k) {
            emit(ir, EU_FMOV, gpr(scmRegNo(kScalarBase + k, 0)), {imm(below(1000))});
        }
        const uint32_t predicates[2] = {p0, p0 + 1};
        for (uint32_t p : predicates) {
            emit(ir, EU_MOV, pred(p), {scalar()});
        }
        constexpr uint32_t kOperations[] = {EU_IADD, EU_XOR, EU_IMIN, EU_IMAX};
        for (uint32_t i = 0; i < 40; ++i) {
            const uint32_t op = kOperations[below(4)];
            const bool group = below(2) == 0;
            MIR_INST_EXC* pInst = group ? emit(ir, op, quad(), {quad(), quad()}, 3)
                                        : emit(ir, op, scalar(), {scalar(), below(3) == 0 ? imm(below(50)) : scalar()});
            if (below(4) == 0) {
                predicate(pInst, predicates[below(2)], below(2) == 0);
            }
        }
        for (uint32_t q = 0; q < kQuads; ++q) {
            emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(kQuadBase + q, 0)), imm(kResults + 4 * q)}, 3);
        }
        for (uint32_t k = 0; k < kScalars; ++k) {
            emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(kScalarBase + k, 0)), imm(kResults + 4 * kQuads + k)});
        }
    }
};

TEST_P(RandomSpillTest, SpilledProgramComputesTheSame) {
    info()->shaderVersion = SCM_SHADER_COMPUTE << 16 | 0x500;
    info()->threadGroupSize[0] = 1024;
    info()->threadGroupSize[1] = 1;
    info()->threadGroupSize[2] = 1;
    IrProgram ir(info(), 1);
    randomProgram(ir, GetParam());
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> before[2] = {results(false, {}, 0), results(false, {}, 1)};
    ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->crfRegCount, 48u);
    EXPECT_GT(info()->spillSlotCount, SCM_CRF_FIRST_SPILL_SLOT);
    EXPECT_EQ(results(true, {}, 0), before[0]);
    EXPECT_EQ(results(true, {}, 1), before[1]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSpillTest, ::testing::Range(0u, 24u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

// ---- the rewriting, with colours given ---------------------------------------------------

class SpillCodeTest : public CrfSpillTest {
protected:
    static constexpr uint32_t kLimit = 8;

    // Builds the webs of the finished program, gives the colours (by the register of each
    // web's first definition; the others none) and spills with the limit.
    // poolFixed: the MIR pool cannot grow (its growth finds no scratch heap).
    int spill(const std::map<uint32_t, int32_t>& colours, uint32_t limit = kLimit, bool poolFixed = false) {
        selectClass(SCM_CLASS_GENERAL);
        EXPECT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        ColouringRun run(info());
        for (uint32_t n = 0; n < run.run().nodeCount; ++n) {
            ADJACENCY_INFO_EXC& node = run.run().nodes[n];
            const auto found = colours.find(node.nodeReg);
            node.colour = found != colours.end() ? found->second : -1;
            webs().webs[node.nodeWeb].webColour = static_cast<uint32_t>(node.colour);
        }
        UTIL_SCRATCH_HEAP* pHeap = context_.scratchHeap;
        context_.scratchHeap = poolFixed ? nullptr : pHeap;
        const int status = scmNewCrfRegisterSpill_exc(info(), &run.run(), limit);
        context_.scratchHeap = pHeap;
        return status;
    }

    // r4 defined, the spill temporaries 0 to 2 set, and an instruction that reads those and
    // writes temporary 3, to head a bundle whose other members read r4.
    MIR_INST_EXC* takeTemporaries(IrProgram& ir) {
        emit(ir, EU_FMOV, gpr(r4), {imm(5)});
        for (uint32_t k = 0; k < 3; ++k) {
            emit(ir, EU_FMOV, hw(kLimit + k), {imm(10 + k)});
        }
        return emit(ir, EU_IADD, hw(kLimit + 3), {hw(kLimit), hw(kLimit + 1)});
    }

    static bool isSpacer(const MIR_INST_EXC* p) {
        return p->opcodeWord == EU_NOP && p->src[0].regKind == SCM_KIND_IMMEDIATE && p->src[0].regNo == kSpacer;
    }
    static bool isLoad(const MIR_INST_EXC* p, uint32_t reg, uint32_t slot) {
        return p->opcodeWord == EU_ITML && p->dst.regKind == SCM_KIND_HARDWARE && p->dst.regNo == reg &&
               p->src[0].regKind == SCM_KIND_NULL && p->src[1].regNo == slot;
    }
    static bool isStore(const MIR_INST_EXC* p, uint32_t reg, uint32_t slot) {
        return p->opcodeWord == EU_ITMS && p->dst.regKind == SCM_KIND_NULL && p->src[0].regKind == SCM_KIND_HARDWARE &&
               p->src[0].regNo == reg && p->src[1].regNo == slot;
    }
};

// Three spilled webs take the slots 20, 21 and 22; an ALU definition is followed by spacer,
// store, marked spacer; a web read by both sources of one instruction is reloaded once and
// both sources read the reload.
TEST_F(SpillCodeTest, DefinitionsStoreAndReadsReloadOncePerInstruction) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(r4), {imm(5)});
    emit(ir, EU_FMOV, gpr(r8), {imm(7)});
    MIR_INST_EXC* pTwice = emit(ir, EU_IADD, gpr(r1), {gpr(r4), gpr(r4)});
    emit(ir, EU_IADD, gpr(r2), {gpr(r8), gpr(r1)});
    emit(ir, EU_FMOV, gpr(r3), {imm(9)});
    emit(ir, EU_ITMS, memoryBase(), {gpr(r2), imm(kResults)});
    emit(ir, EU_ITMS, memoryBase(), {gpr(r3), imm(kResults + 1)});
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> before = results(false);
    ASSERT_EQ(spill({{r1, 0}, {r2, 1}}), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->spillSlotCount, SCM_CRF_FIRST_SPILL_SLOT + 3);

    std::vector<uint32_t> storedSlots;
    for (MIR_INST_EXC* p : instructions()) {
        if (p->opcodeWord == EU_ITMS && p->src[0].regKind == SCM_KIND_HARDWARE && p->src[1].regNo < kResults) {
            storedSlots.push_back(p->src[1].regNo);
        }
    }
    EXPECT_EQ(storedSlots, (std::vector<uint32_t>{20, 21, 22}));

    const MIR_INST_EXC* p = pA->nextInst;
    EXPECT_TRUE(isSpacer(p) && !scmMirFlag(p, SCM_MIRF_NOP_SPILL));
    EXPECT_TRUE(isStore(p->nextInst, kLimit, 20));
    EXPECT_FALSE(scmMirFlag(p->nextInst, SCM_MIRF_CHECK_READ));
    EXPECT_TRUE(isSpacer(p->nextInst->nextInst) && scmMirFlag(p->nextInst->nextInst, SCM_MIRF_NOP_SPILL));
    EXPECT_EQ(pA->dst.regKind, SCM_KIND_HARDWARE);
    EXPECT_EQ(pA->dst.savedKind, r4);

    EXPECT_TRUE(isLoad(pTwice->prevInst, kLimit, 20));
    EXPECT_FALSE(isLoad(pTwice->prevInst->prevInst, kLimit, 20));
    for (const MIR_SRC_REG& src : {pTwice->src[0], pTwice->src[1]}) {
        EXPECT_EQ(src.regKind, SCM_KIND_HARDWARE);
        EXPECT_EQ(src.regNo, kLimit);
        EXPECT_EQ(src.savedKind, r4);
    }
    EXPECT_EQ(results(true), before);
}

// A sample's result is stored right after it, the store waiting for it; a predicated
// definition's store runs under its predicate.
TEST_F(SpillCodeTest, LongLatencyAndPredicatedDefinitionsStoreAsTheyWrite) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pSample = emit(ir, EU_SAMP, gpr(r4), {gpr(r1)});
    pSample->sampleMask = 1;
    MIR_INST_EXC* pPredicated = emit(ir, EU_FMOV, gpr(r8), {imm(3)});
    predicate(pPredicated, p0, true);
    emit(ir, EU_IADD, gpr(r2), {gpr(r4), gpr(r8)});
    ir.finish();
    buildFlow();
    ASSERT_EQ(spill({{r1, 0}, {r2, 1}}), SCM_STATUS_SUCCESS);

    const MIR_INST_EXC* pStore = pSample->nextInst;
    ASSERT_TRUE(isStore(pStore, kLimit, 20));
    EXPECT_TRUE(scmMirFlag(pStore, SCM_MIRF_CHECK_READ));
    EXPECT_FALSE(pStore->pred[3].present);
    EXPECT_TRUE(isSpacer(pStore->nextInst) && scmMirFlag(pStore->nextInst, SCM_MIRF_NOP_SPILL));

    pStore = pPredicated->nextInst->nextInst;
    ASSERT_TRUE(isStore(pStore, kLimit, 21));
    EXPECT_FALSE(scmMirFlag(pStore, SCM_MIRF_CHECK_READ));
    EXPECT_EQ(pStore->pred[3].regNo, p0);
    EXPECT_TRUE(pStore->pred[3].present && pStore->pred[3].negate);
}

// Two members of a bundle read a spilled web: one reload before the bundle. When the bundle
// already uses all four spill temporaries, the lowest free register is borrowed, saved at
// the slot of the reading operand's position and restored after the bundle.
TEST_F(SpillCodeTest, BundleReloadsOnceAndBorrowsWhenTheTemporariesAreTaken) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pMad = takeTemporaries(ir);
    MIR_INST_EXC* pRead = emit(ir, EU_IADD, gpr(r1), {gpr(r4), hw(kLimit + 2)});
    MIR_INST_EXC* pAgain = emit(ir, EU_IADD, gpr(r2), {gpr(r4), imm(1)});
    ir.bundle({pMad, pRead, pAgain});
    emit(ir, EU_ITMS, memoryBase(), {gpr(r1), imm(kResults)});
    emit(ir, EU_ITMS, memoryBase(), {gpr(r2), imm(kResults + 1)});
    emit(ir, EU_ITMS, memoryBase(), {hw(kLimit + 3), imm(kResults + 2)});
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> preset{{1, 77}, {3, 78}};
    const std::map<uint32_t, uint32_t> before = results(false, preset);
    // r1 and r2 take registers 0 and 2: register 1 is the lowest free one.
    ASSERT_EQ(spill({{r1, 0}, {r2, 2}}), SCM_STATUS_SUCCESS);

    // The position of the last operand naming r4 in the bundle: after the first member's
    // three operands and the second member's three.
    constexpr uint32_t kSaveSlot = 6;
    const MIR_INST_EXC* pLoad = pMad->prevInst;
    ASSERT_TRUE(isLoad(pLoad, 1, 20));
    EXPECT_TRUE(isStore(pLoad->prevInst, 1, kSaveSlot));
    EXPECT_TRUE(isLoad(pAgain->nextInst, 1, kSaveSlot));
    EXPECT_EQ(pRead->src[0].regNo, 1u);
    EXPECT_EQ(pAgain->src[0].regNo, 1u);
    EXPECT_EQ(results(true, preset), before);
}

// An instruction that reads and writes a spilled register while the spill temporaries are
// taken borrows one register for both, saved once before the reload and restored once after
// the store.
TEST_F(SpillCodeTest, ReadAndWriteOfOneBorrowedRegisterSaveItOnce) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFull = takeTemporaries(ir);
    MIR_INST_EXC* pUpdate = emit(ir, EU_IADD, gpr(r4), {gpr(r4), hw(kLimit + 2)});
    ir.bundle({pFull, pUpdate});
    emit(ir, EU_ITMS, memoryBase(), {gpr(r4), imm(kResults)});
    emit(ir, EU_ITMS, memoryBase(), {hw(kLimit + 3), imm(kResults + 1)});
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> preset{{0, 77}};
    const std::map<uint32_t, uint32_t> before = results(false, preset);
    ASSERT_EQ(spill({}), SCM_STATUS_SUCCESS);
    uint32_t saves = 0;
    for (const MIR_INST_EXC* p : instructions()) {
        saves += p->opcodeWord == EU_ITMS && p->src[1].regNo < SCM_CRF_FIRST_SPILL_SLOT;
    }
    EXPECT_EQ(saves, 1u);
    EXPECT_EQ(results(true, preset), before);
}

// An access for which neither a spill temporary nor a register to borrow is free refuses
// the shader instead of naming register -1.
TEST_F(SpillCodeTest, AccessWithoutSpillRegisterRefusesTheShader) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r4), {imm(5)});
    // With limit 1 the temporaries are 1 to 4 and only register 0 lies below: the bundle
    // reads or writes all five.
    MIR_INST_EXC* pFull = emit(ir, EU_IADD, hw(4), {hw(1), hw(2)});
    MIR_INST_EXC* pRead = emit(ir, EU_IADD, hw(3), {gpr(r4), hw(0)});
    ir.bundle({pFull, pRead});
    ir.finish();
    buildFlow();
    EXPECT_EQ(spill({}, 1), SCM_STATUS_INVALID);
}

struct PoolCase {
    uint32_t left;         // instructions the MIR pool still has
    int status;
    bool definitionDone;   // the store after the definition is in, its destination rewritten
};

// A pool that runs dry ends the spill with 0x80000002; the instruction whose access could
// not be served stays as it was, with nothing inserted for it.
TEST_F(SpillCodeTest, PoolRunningDryLeavesTheServedInstructionUntouched) {
    for (const PoolCase& c : {PoolCase{0, SCM_STATUS_OUT_OF_MEMORY, false}, {2, SCM_STATUS_OUT_OF_MEMORY, false},
                              {3, SCM_STATUS_OUT_OF_MEMORY, true}, {4, SCM_STATUS_SUCCESS, true}}) {
        SCOPED_TRACE(std::to_string(c.left) + " left");
        restartProgram(8, 8);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pDef = emit(ir, EU_FMOV, gpr(r4), {imm(5)});
        MIR_INST_EXC* pUse = emit(ir, EU_IADD, gpr(r1), {gpr(r4), gpr(r4)});
        ir.finish();
        buildFlow();
        while (scmGetAllocatedElementCount_exc(&info()->mirPool) - scmGetElementCount_exc(&info()->mirPool) >
               c.left) {
            scmGetMirInstFromFree_exc(info());
        }
        EXPECT_EQ(spill({{r1, 0}}, kLimit, true), c.status);
        EXPECT_EQ(pDef->dst.regKind, c.definitionDone ? SCM_KIND_HARDWARE : SCM_KIND_GENERAL);
        EXPECT_EQ(pDef->nextInst != pUse, c.definitionDone);
        const bool useDone = c.status == SCM_STATUS_SUCCESS;
        EXPECT_EQ(pUse->src[0].regKind, useDone ? SCM_KIND_HARDWARE : SCM_KIND_GENERAL);
        EXPECT_EQ(isLoad(pUse->prevInst, kLimit, 20), useDone);
    }
}

}  // namespace
