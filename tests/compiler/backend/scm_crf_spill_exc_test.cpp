#include "compiler/backend/scm_crf_spill_exc.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/backend/scm_resources_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/ir/branch_conversion.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/support/allocation_reference.h"
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/seed_names.h"
#include "compiler/support/token_builder.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

// Temporary-memory channel where the test programs leave their results, far above the
// spill slots.
constexpr uint32_t kResults = 4000;
constexpr uint32_t kSpacer = 6;
constexpr uint32_t kJunk = 0x0BAD0000;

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
    // Allocated, every other hardware register and every spill slot start with junk, as on
    // the EU: a borrowed register is saved and restored whether or not it holds a value
    // yet, and a reload runs even where the predicated read it serves does not.
    std::map<uint32_t, uint32_t> results(bool allocated, const std::map<uint32_t, uint32_t>& preset = {},
                                         uint32_t predicates = 0) {
        MirInterpreter interpreter;
        interpreter.set(SCM_KIND_PREDICATE, p0, predicates & 1);
        interpreter.set(SCM_KIND_PREDICATE, p0 + 1, (predicates >> 1) & 1);
        if (allocated) {
            interpreter.mapRegisters(allocatedRegisters(info()));
            for (uint32_t reg = 0; reg < SCM_CRF_REGISTERS; ++reg) {
                interpreter.set(SCM_KIND_HARDWARE, reg, kJunk + reg);
            }
            for (uint32_t slot = 0; slot < info()->spillSlotCount; ++slot) {
                interpreter.store(slot, kJunk + slot);
            }
        }
        // Calls name their routine through its one-target dispatch: label r, routine r.
        for (uint32_t r = 1; r < info()->routineCount; ++r) {
            interpreter.routineEntry(info()->interfaceBase + r, program()->routines[r].firstMir);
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

struct SpillBudgetCase {
    const char* name;
    uint32_t threads;  // of a compute shader; 0 a pixel shader
    uint32_t quads;
    uint32_t budget;
};

class WideProgramTest : public CrfSpillTest, public ::testing::WithParamInterface<SpillBudgetCase> {};

// More values live at once than the budget holds: the allocator spills, the count is the
// budget, every register named lies below it, every inserted instruction is on the spill
// list, and the program computes what it computed before.
TEST_P(WideProgramTest, SpilledProgramComputesTheSame) {
    const SpillBudgetCase& c = GetParam();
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
                         ::testing::Values(SpillBudgetCase{"compute1024", 1024, 13, 48},
                                           SpillBudgetCase{"compute512", 512, 30, 96},
                                           SpillBudgetCase{"pixel", 0, 66, 256}),
                         [](const ::testing::TestParamInfo<SpillBudgetCase>& info) { return info.param.name; });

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
            const MirOperand dst = group ? quad() : scalar();
            MIR_INST_EXC* pInst = group ? emit(ir, op, dst, {quad(), quad()}, 3)
                                        : emit(ir, op, dst, {scalar(), below(3) == 0 ? imm(below(50)) : scalar()});
            if (below(4) == 0) {
                const uint32_t p = predicates[below(2)];
                const bool negated = below(2) == 0;
                predicate(pInst, p, negated);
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

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSpillTest, ::testing::Range(0u, 24u), kqgtest::seedName);

// ---- branchy programs ----------------------------------------------------------------------

// Random structured programs that carry data, over more values than the budget holds:
// quads and scalars, all of them live from start to end. Every statement reads and writes
// registers: scalar and quad operations, some under a predicate, compares into the
// predicates, and short-lived temporaries. Ifs test computed values. Each loop counts its own counter from 0 up to a
// small bound: the head leaves when the counter reaches the bound, the end adds 1 (IADDI)
// and jumps back. Breaks and continues stand under ifs. Routines call later routines,
// plainly, on a compare or under a predicate, and subroutines may return early under an
// if. Routine 0 sets every value first and leaves them all in memory at its end. The same
// seed gives the same program.
class BranchyProgram {
public:
    using Emit = std::function<MIR_INST_EXC*(uint32_t opcodeWord, MirOperand dst,
                                             std::initializer_list<MirOperand> srcs, uint32_t repeat,
                                             uint32_t routine)>;

    static constexpr uint32_t kRoutines = 3;

    BranchyProgram(SCM_SHADER_INFO_EXC* pInfo, IrProgram& ir, uint32_t quads, uint32_t scalars, uint32_t seed,
                   Emit emit)
        : info_(pInfo), ir_(ir), quads_(quads), scalars_(scalars), random_(seed), emit_(std::move(emit)) {}

    void build() {
        for (uint32_t r = 0; r < kRoutines; ++r) {
            ir_.routine(r).label = r == 0 ? SCM_NONE : r;
        }
        for (uint32_t r = 1; r < kRoutines; ++r) {
            EXPECT_EQ(scmSimpleCallInterface_exc(info_, r), 1);
        }
        for (routine_ = 0; routine_ < kRoutines; ++routine_) {
            if (routine_ == 0) {
                setEverything();
            }
            statements(routine_ == 0 ? kMainStatements : kStatements, 0, nullptr);
            if (routine_ == 0) {
                storeEverything();
            }
            flow(EU_BLR, SCM_FLOW_RETURN);
        }
        ir_.finish();
    }

private:
    static constexpr uint32_t kPredicates = 2;
    static constexpr uint32_t kMainStatements = 12, kStatements = 8, kNesting = 3, kLoopNesting = 2;
    static constexpr uint32_t kQuadBase = 100, kScalarBase = 200, kCounterBase = 400, kTemporary = 500;
    static constexpr uint32_t kGreaterEqual = 3, kAlways = 7, kNever = 0;
    static constexpr uint32_t kOperations[] = {EU_IADD, EU_ISUB, EU_XOR, EU_AND, EU_OR, EU_IMIN, EU_IMAX};

    // The branches of the loop being filled.
    struct Loop {
        std::vector<MIR_INST_EXC*> breaks;
        std::vector<MIR_INST_EXC*> continues;
        uint32_t depth;
    };

    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    MirOperand quad() { return gpr(scmRegNo(kQuadBase + below(quads_), 0)); }
    static MirOperand scalar(uint32_t k) { return gpr(scmRegNo(kScalarBase + k / 4, k % 4)); }
    MirOperand scalar() { return scalar(below(scalars_)); }
    MirOperand scalarOrImmediate() { return chance(25) ? imm(below(64)) : scalar(); }
    uint32_t predicateReg() { return p0 + 2 * below(kPredicates); }
    uint32_t operation() { return kOperations[below(std::size(kOperations))]; }

    // The next instruction; the branches waiting for what comes next target it.
    MIR_INST_EXC* emit(uint32_t opcodeWord, MirOperand dst, std::initializer_list<MirOperand> srcs,
                       uint32_t repeat = 0) {
        MIR_INST_EXC* pInst = emit_(opcodeWord, dst, srcs, repeat, routine_);
        pending_.land(pInst);
        return pInst;
    }

    // A branch of the flow kind: always taken, or on a compare of computed values.
    MIR_INST_EXC* flow(uint32_t opcodeWord, uint32_t flowKind, uint32_t condition = kAlways) {
        MIR_INST_EXC* pInst = condition == kAlways || condition == kNever
                                  ? emit(opcodeWord, {SCM_KIND_NULL, 0}, {})
                                  : emit(opcodeWord, {SCM_KIND_NULL, 0}, {scalar(), scalarOrImmediate()});
        pInst->flowKind = flowKind;
        pInst->condCode = condition;
        scmSetMirFlag(pInst, SCM_MIRF_SIGNED, chance(50));
        return pInst;
    }
    MIR_INST_EXC* test(uint32_t flowKind) { return flow(EU_IB, flowKind, 1 + below(6)); }

    static void target(MIR_INST_EXC* pBranch, MIR_INST_EXC* pTarget) { PendingBranches::target(pBranch, pTarget); }

    void setEverything() {
        for (uint32_t q = 0; q < quads_; ++q) {
            for (uint32_t c = 0; c < 4; ++c) {
                emit(EU_FMOV, gpr(scmRegNo(kQuadBase + q, c)), {imm(below(1000))});
            }
        }
        for (uint32_t k = 0; k < scalars_; ++k) {
            emit(EU_FMOV, scalar(k), {imm(below(1000))});
        }
        for (uint32_t p = 0; p < kPredicates; ++p) {
            emit(EU_MOV, pred(p0 + 2 * p), {scalar()});
        }
    }

    void storeEverything() {
        for (uint32_t q = 0; q < quads_; ++q) {
            emit(EU_ITMS, memoryBase(), {gpr(scmRegNo(kQuadBase + q, 0)), imm(kResults + 4 * q)}, 3);
        }
        for (uint32_t k = 0; k < scalars_; ++k) {
            emit(EU_ITMS, memoryBase(), {scalar(k), imm(kResults + 4 * quads_ + k)});
        }
    }

    void statements(uint32_t count, uint32_t depth, Loop* pLoop) {
        for (uint32_t i = 0; i < count; ++i) {
            statement(depth, pLoop);
        }
    }

    void statement(uint32_t depth, Loop* pLoop) {
        const uint32_t roll = below(100);
        const bool nest = depth < kNesting;
        if (roll < 12 && nest) {
            ifElse(depth, pLoop);
        } else if (roll < 22 && nest && (pLoop == nullptr || pLoop->depth < kLoopNesting)) {
            loop(depth, pLoop);
        } else if (roll < 30) {
            call();
        } else if (roll < 36 && pLoop != nullptr) {
            leaveLoop(pLoop);
        } else if (roll < 39 && routine_ != 0) {
            returnEarly();
        } else if (roll < 50) {
            const uint32_t op = operation();
            const MirOperand dst = quad();
            predicated(emit(op, dst, {quad(), quad()}, 3));
        } else if (roll < 58) {
            const uint32_t first = operation();
            emit(first, gpr(kTemporary), {scalar(), scalarOrImmediate()});
            const uint32_t second = operation();
            const MirOperand dst = scalar();
            predicated(emit(second, dst, {gpr(kTemporary), scalar()}));
        } else if (roll < 63) {
            const uint32_t p = predicateReg();
            MIR_INST_EXC* pCompare = emit(EU_ICMP, pred(p), {scalar(), scalar()});
            pCompare->condCode = 1 + below(6);
        } else {
            const uint32_t op = operation();
            const MirOperand dst = scalar();
            predicated(emit(op, dst, {scalar(), scalarOrImmediate()}));
        }
    }

    void predicated(MIR_INST_EXC* pInst) {
        if (chance(30)) {
            pInst->pred[3] = {predicateReg(), 1, below(2)};
        }
    }

    // IB on a compare [else or after the endif]; then; IB always [after the endif]; else.
    void ifElse(uint32_t depth, Loop* pLoop) {
        MIR_INST_EXC* pIf = test(SCM_FLOW_IF_COMPARE);
        statements(1 + below(3), depth + 1, pLoop);
        if (chance(50)) {
            MIR_INST_EXC* pElse = flow(EU_IB, SCM_FLOW_ELSE);
            pending_.toNext(pIf);
            statements(1 + below(3), depth + 1, pLoop);
            pending_.toNext(pElse);
        } else {
            pending_.toNext(pIf);
        }
    }

    // counter := 0; head: IB ge counter, n [exit]; body; counter += 1; IB always [head]; exit.
    void loop(uint32_t depth, const Loop* pOuter) {
        const MirOperand counter = gpr(scmRegNo(kCounterBase + loops_++, 0));
        emit(EU_FMOV, counter, {imm(0)});
        MIR_INST_EXC* pHead = emit(EU_IB, {SCM_KIND_NULL, 0}, {counter, imm(1 + below(3))});
        pHead->flowKind = SCM_FLOW_REP;
        pHead->condCode = kGreaterEqual;
        Loop inner{{}, {}, pOuter == nullptr ? 1 : pOuter->depth + 1};
        statements(1 + below(3), depth + 1, &inner);
        MIR_INST_EXC* pStep = emit(EU_IADDI, counter, {counter, imm(1)});
        for (MIR_INST_EXC* pContinue : inner.continues) {
            target(pContinue, pStep);
        }
        MIR_INST_EXC* pBack = flow(EU_IB, SCM_FLOW_REP_END);
        target(pBack, pHead);
        pending_.toNext(pHead);
        pending_.breaksToNext(inner.breaks);
    }

    // if (compare) break or continue.
    void leaveLoop(Loop* pLoop) {
        MIR_INST_EXC* pIf = test(SCM_FLOW_IF_COMPARE);
        const bool isBreak = chance(60);
        MIR_INST_EXC* pBranch = flow(EU_IB, isBreak ? SCM_FLOW_BREAK : SCM_FLOW_CONTINUE);
        (isBreak ? pLoop->breaks : pLoop->continues).push_back(pBranch);
        pending_.toNext(pIf);
    }

    // if (compare) return.
    void returnEarly() {
        MIR_INST_EXC* pIf = test(SCM_FLOW_IF_COMPARE);
        flow(EU_BLR, SCM_FLOW_RETURN);
        pending_.toNext(pIf);
    }

    // IBL through the callee's one-target dispatch: always, on a compare or under a predicate.
    void call() {
        if (routine_ + 1 >= kRoutines) {
            const uint32_t op = operation();
            const MirOperand dst = scalar();
            predicated(emit(op, dst, {scalar(), scalar()}));
            return;
        }
        const uint32_t callee = routine_ + 1 + below(kRoutines - routine_ - 1);
        const uint32_t kind = below(3);
        MIR_INST_EXC* pCall = kind == 1 ? flow(EU_IBL, SCM_FLOW_COND_CALL, 1 + below(6)) : flow(EU_IBL, SCM_FLOW_CALL);
        pCall->callKeys[0] = info_->interfaceBase + callee;
        pCall->callKeys[1] = 0;
        if (kind == 2) {
            pCall->pred[3] = {predicateReg(), 1, below(2)};
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    IrProgram& ir_;
    uint32_t quads_;
    uint32_t scalars_;
    std::mt19937 random_;
    Emit emit_;
    uint32_t routine_ = 0;
    uint32_t loops_ = 0;
    PendingBranches pending_;
};

// Programs over the values of a shape and seed, in the branch forms the lowering emits or
// converted to the predicate forms the EU runs, as the allocation meets them.
struct BranchyCase {
    const char* shape;
    uint32_t threads;  // of the compute shader
    uint32_t budget;
    uint32_t quads;
    uint32_t scalars;
    uint32_t seed;
    bool converted;
};

class BranchySpillTest : public CrfSpillTest, public ::testing::WithParamInterface<BranchyCase> {};

// Loops, ifs, breaks, calls and early returns around more values than the budget holds:
// spilled, the program computes the same. Mostly scalars spill scalars, loop counters and
// branch operands; mostly quads spill groups and borrow quads below the budget.
TEST_P(BranchySpillTest, SpilledProgramComputesTheSame) {
    const BranchyCase& c = GetParam();
    info()->shaderVersion = SCM_SHADER_COMPUTE << 16 | 0x500;
    info()->threadGroupSize[0] = c.threads;
    info()->threadGroupSize[1] = 1;
    info()->threadGroupSize[2] = 1;
    IrProgram ir(info(), BranchyProgram::kRoutines);
    BranchyProgram(info(), ir, c.quads, c.scalars, c.seed,
                   [&](uint32_t opcodeWord, MirOperand dst, std::initializer_list<MirOperand> srcs, uint32_t repeat,
                       uint32_t routine) { return emit(ir, opcodeWord, dst, srcs, repeat, routine); })
        .build();
    if (c.converted) {
        ASSERT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_SUCCESS);
    }
    buildFlow();
    const std::map<uint32_t, uint32_t> before = results(false);
    ASSERT_EQ(before.size(), 4 * c.quads + c.scalars);
    ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->crfRegCount, c.budget);
    EXPECT_GT(info()->spillSlotCount, SCM_CRF_FIRST_SPILL_SLOT);
    EXPECT_EQ(results(true), before);
}

// Each shape with a few seeds, each program as emitted and converted.
std::vector<BranchyCase> branchyCases() {
    struct Shape {
        BranchyCase values;
        std::vector<uint32_t> seeds;
    };
    const Shape shapes[] = {
        {{"Scalars", 1024, 48, 6, 36, 0, false}, {0, 1, 4}},
        {{"Quads", 1024, 48, 14, 8, 0, false}, {4, 6, 13}},
        {{"WideQuads", 512, 96, 26, 12, 0, false}, {3, 4}},
    };
    std::vector<BranchyCase> cases;
    for (const Shape& shape : shapes) {
        for (const uint32_t seed : shape.seeds) {
            for (const bool converted : {false, true}) {
                BranchyCase c = shape.values;
                c.seed = seed;
                c.converted = converted;
                cases.push_back(c);
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, BranchySpillTest, ::testing::ValuesIn(branchyCases()),
                         [](const ::testing::TestParamInfo<BranchyCase>& info) {
                             const BranchyCase& c = info.param;
                             return std::string(c.shape) + "Seed" + std::to_string(c.seed) +
                                    (c.converted ? "Converted" : "");
                         });

// ---- the rewriting, with colours given ---------------------------------------------------

class SpillCodeTest : public CrfSpillTest {
protected:
    static constexpr uint32_t kLimit = 8;

    // Colours each node by the register of its web's first definition (the others none).
    void giveColours(ColouringRun& run, const std::map<uint32_t, int32_t>& colours) {
        for (uint32_t n = 0; n < run.run().nodeCount; ++n) {
            ADJACENCY_INFO_EXC& node = run.run().nodes[n];
            const auto found = colours.find(node.nodeReg);
            node.colour = found != colours.end() ? found->second : -1;
            webs().webs[node.nodeWeb].webColour = static_cast<uint32_t>(node.colour);
        }
    }

    // Builds the webs of the finished program, gives the colours (by the register of each
    // web's first definition; the others none) and spills with the limit.
    // poolFixed: the MIR pool cannot grow (its growth finds no scratch heap).
    int spill(const std::map<uint32_t, int32_t>& colours, uint32_t limit = kLimit, bool poolFixed = false) {
        selectClass(SCM_CLASS_GENERAL);
        EXPECT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        ColouringRun run(info());
        giveColours(run, colours);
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

// A read under a predicate reaches only the definition under that predicate before it: with
// the predicate off, neither the store nor the read runs, and the reload before the read
// brings junk into a spill temporary that nothing reads. With it on, the read gets the value.
TEST_F(SpillCodeTest, ReloadForAPredicatedReadWhoseDefinitionMayNotRun) {
    for (const uint32_t on : {0u, 1u}) {
        SCOPED_TRACE(on);
        restartProgram(8, 8);
        IrProgram ir(info(), 1);
        emit(ir, EU_FMOV, gpr(r1), {imm(on)});
        emit(ir, EU_MOV, pred(p0), {gpr(r1)});
        emit(ir, EU_FMOV, gpr(r2), {imm(1)});
        emit(ir, EU_FMOV, gpr(r4), {imm(5)});
        predicate(emit(ir, EU_FMOV, gpr(r4), {imm(7)}), p0);
        predicate(emit(ir, EU_IADD, gpr(r2), {gpr(r4), gpr(r4)}), p0);
        emit(ir, EU_FMOV, gpr(r4), {imm(9)});
        emit(ir, EU_ITMS, memoryBase(), {gpr(r2), imm(kResults)});
        emit(ir, EU_ITMS, memoryBase(), {gpr(r4), imm(kResults + 1)});
        ir.finish();
        buildFlow();
        const std::map<uint32_t, uint32_t> before = results(false);
        EXPECT_EQ(before.at(kResults), on != 0 ? 14u : 1u);
        ASSERT_EQ(spill({{r1, 0}, {r2, 1}}), SCM_STATUS_SUCCESS);
        EXPECT_EQ(results(true), before);
    }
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

// ---- a store in a branch's delay slots --------------------------------------------------------

struct DelaySlotCase {
    const char* name;
    bool temporariesTaken;  // the group uses the four spill temporaries: the store borrows
    uint32_t delaySlots;
};

// A definition bundled with the branch that reads it through SFWD cannot be parted from it,
// so the store of its spilled value follows the group: it runs in the branch's delay slots,
// and so does the restore of a borrowed register; the spacers take none. The branch is taken
// past r2 = r1 + r1 to r2 = r4 + r4, which reloads r4 (r1 is copied from an input register).
// The encoded words compute what the words of the program allocated without the spill compute.
TEST_F(SpillCodeTest, StoreAfterAForwardingBranchRunsInItsDelaySlots) {
    constexpr uint32_t kValue = 0x3FC00000;  // 1.5
    constexpr uint32_t kSum = 0x40C00000;    // 6
    constexpr uint32_t kInput = 20;
    const auto build = [&](IrProgram& ir, bool temporariesTaken, MIR_INST_EXC** ppDef, MIR_INST_EXC** ppBranch) {
        emit(ir, EU_FMOV, gpr(r1), {hw(kInput)});
        MIR_INST_EXC* pFull =
            temporariesTaken ? emit(ir, EU_IADD, hw(kLimit + 3), {hw(kLimit), hw(kLimit + 1)}) : nullptr;
        *ppDef = emit(ir, EU_FADD, gpr(r4), {gpr(r1), temporariesTaken ? hw(kLimit + 2) : gpr(r1)});
        *ppBranch = emit(ir, EU_B, {SCM_KIND_NULL, 0}, {{SCM_KIND_SFWD, r4}});
        if (pFull != nullptr) {
            ir.bundle({pFull, *ppDef, *ppBranch});
        } else {
            ir.bundle({*ppDef, *ppBranch});
        }
        ir.newBlock();
        emit(ir, EU_FADD, gpr(r2), {gpr(r1), gpr(r1)});
        ir.newBlock();
        ir.branch(*ppBranch, emit(ir, EU_FADD, gpr(r2), {gpr(r4), gpr(r4)}));
        ir.finish();
        buildFlow();
    };
    // The encoded words run with the input register and the first three spill temporaries
    // set: r2, in register 1.
    const auto runWords = [&]() {
        EXPECT_EQ(scmCodeGenLirFromMir_exc(&context_, info()), SCM_STATUS_SUCCESS);
        std::vector<EuCodeWord> words;
        for (const MIR_INST_EXC* p : instructions()) {
            words.push_back({p->euAddress, p->euWord});
        }
        EuEvaluator eu(words);
        for (uint32_t reg = 0; reg < SCM_CRF_REGISTERS; ++reg) {
            eu.setRegister(reg, kJunk + reg);
        }
        for (const uint32_t reg : {kInput, kLimit, kLimit + 1, kLimit + 2}) {
            eu.setRegister(reg, kValue);
        }
        const EuRunResult end = eu.run();
        EXPECT_EQ(end.end, EuRunEnd::Finished) << end.detail();
        return eu.reg(1);
    };
    for (const DelaySlotCase& c : {DelaySlotCase{"free temporaries", false, 1}, {"temporaries taken", true, 2}}) {
        SCOPED_TRACE(c.name);
        MIR_INST_EXC* pDef = nullptr;
        MIR_INST_EXC* pBranch = nullptr;
        restartProgram(8, 8);
        info()->shaderVersion = kPs30;
        uint32_t before = 0;
        {
            IrProgram ir(info(), 1);
            build(ir, c.temporariesTaken, &pDef, &pBranch);
            ASSERT_EQ(spill({{r1, 0}, {r2, 1}, {r4, 2}}), SCM_STATUS_SUCCESS);
            ASSERT_EQ(pDef->nextInst, pBranch);
            before = runWords();
            EXPECT_EQ(before, kSum);
        }
        restartProgram(8, 8);
        info()->shaderVersion = kPs30;
        IrProgram ir(info(), 1);
        build(ir, c.temporariesTaken, &pDef, &pBranch);
        ASSERT_EQ(spill({{r1, 0}, {r2, 1}}), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(scmMirFlag(pDef, SCM_MIRF_BUNDLE));
        ASSERT_EQ(pDef->nextInst, pBranch);
        EXPECT_EQ(pBranch->delaySlots, c.delaySlots);
        const uint32_t branchIndex = scmGetMirIndex_exc(pBranch);
        const MIR_INST_EXC* p = pBranch->nextInst;
        EXPECT_TRUE(isSpacer(p));
        EXPECT_NE(p->delaySlotOf, branchIndex);
        const uint32_t s = pDef->dst.regNo;
        EXPECT_TRUE(isStore(p->nextInst, s, SCM_CRF_FIRST_SPILL_SLOT));
        EXPECT_EQ(p->nextInst->delaySlotOf, branchIndex);
        p = p->nextInst->nextInst;
        EXPECT_TRUE(isSpacer(p) && scmMirFlag(p, SCM_MIRF_NOP_SPILL));
        EXPECT_NE(p->delaySlotOf, branchIndex);
        if (c.temporariesTaken) {
            EXPECT_LT(s, kLimit) << "a borrowed register";
            EXPECT_TRUE(p->nextInst->opcodeWord == EU_ITML && p->nextInst->dst.regNo == s);
            EXPECT_EQ(p->nextInst->delaySlotOf, branchIndex);
        }
        EXPECT_EQ(runWords(), before);
    }
}


// ---- spilling by operand position -------------------------------------------------------------

class PositionSpillTest : public SpillCodeTest {
protected:
    static constexpr uint32_t kTemp = SCM_SPILL_TEMPORARY_BASE;

    // Builds the webs, gives the colours by the register of each web's first definition
    // (the others none) and spills by position.
    int spillByPosition(const std::map<uint32_t, int32_t>& colours) {
        selectClass(SCM_CLASS_GENERAL);
        EXPECT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        ColouringRun run(info());
        giveColours(run, colours);
        return scmCrfRegisterSpill_exc(info(), &run.run());
    }

    static uint32_t loadsBefore(const MIR_INST_EXC* p, uint32_t reg) {
        uint32_t loads = 0;
        for (p = p->prevInst; p != nullptr && (p->opcodeWord == EU_ITML || p->opcodeWord == EU_ITMS);
             p = p->prevInst) {
            loads += isLoad(p, reg, p->src[1].regNo) && p->src[1].regNo >= SCM_CRF_FIRST_SPILL_SLOT;
        }
        return loads;
    }
};

// More values live at once than the 252 colours hold: quads coloured by a fixed map, every
// third quad uncoloured and spilled. The groups read by repeated adds borrow quads saved
// and restored around them, and the program computes what it computed before.
TEST_F(PositionSpillTest, WideProgramComputesTheSame) {
    constexpr uint32_t kQuads = 40;
    IrProgram ir(info(), 1);
    wideProgram(ir, kQuads);
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> before = results(false);
    std::map<uint32_t, int32_t> colours;
    uint32_t quad = 0;
    for (const uint32_t base : {100u, 400u}) {
        for (uint32_t q = 0; q < kQuads; ++q) {
            for (uint32_t c = 0; c < 4 && (base + q) % 3 != 0; ++c) {
                colours[scmRegNo(base + q, c)] = static_cast<int32_t>(4 * quad + c);
            }
            quad += (base + q) % 3 != 0;
        }
    }
    ASSERT_LT(4 * quad, kTemp);
    ASSERT_EQ(spillByPosition(colours), SCM_STATUS_SUCCESS);
    EXPECT_GT(info()->spillSlotCount, SCM_CRF_FIRST_SPILL_SLOT);
    uint32_t saves = 0;
    for (const MIR_INST_EXC* p : instructions()) {
        saves += p->opcodeWord == EU_ITMS && p->src[1].regNo < SCM_CRF_FIRST_SPILL_SLOT;
    }
    EXPECT_GT(saves, 0u) << "borrowed quads";
    EXPECT_EQ(results(true), before);
}

struct PositionCase {
    const char* name;
    // The reads of the last instruction: spilled webs r1 (read by source 0) and r2
    // (source 1); `tie`: an earlier add reads r3 then r1, so that r1 and r2 both have
    // position 1; `fifth`: the add heads a bundle whose other member reads four more
    // spilled webs, so that the last of them is at position 5.
    bool tie;
    bool fifth;
    uint32_t r1Reg;  // the register the add's source 0 reads r1 through
    uint32_t r2Reg;
};

class PositionCaseTest : public PositionSpillTest, public ::testing::WithParamInterface<PositionCase> {};

// Two spilled webs read by one add travel through temporaries 252 and 253. Their positions
// tying elsewhere would put both through 253: the first one spilled borrows the lowest
// register free in the bundle instead. Webs past position 3 borrow too.
TEST_P(PositionCaseTest, SpilledReadsTakeTheirOwnRegisters) {
    const PositionCase& c = GetParam();
    IrProgram ir(info(), 1);
    for (uint32_t k = 1; k <= 8; ++k) {
        emit(ir, EU_FMOV, gpr(scmRegNo(k, 0)), {imm(10 * k)});
    }
    if (c.tie) {
        emit(ir, EU_IADD, gpr(scmRegNo(20, 0)), {gpr(scmRegNo(3, 0)), gpr(r1)});
        emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(20, 0)), imm(kResults + 8)});
    }
    MIR_INST_EXC* pAdd = emit(ir, EU_IADD, gpr(scmRegNo(21, 0)), {gpr(r1), gpr(r2)});
    if (c.fifth) {
        MIR_INST_EXC* pA = emit(ir, EU_IADD, gpr(scmRegNo(22, 0)), {gpr(scmRegNo(4, 0)), gpr(scmRegNo(5, 0))});
        MIR_INST_EXC* pB = emit(ir, EU_IADD, gpr(scmRegNo(23, 0)), {gpr(scmRegNo(6, 0)), gpr(scmRegNo(7, 0))});
        ir.bundle({pAdd, pA, pB});
        emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(22, 0)), imm(kResults + 1)});
        emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(23, 0)), imm(kResults + 2)});
    }
    emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(21, 0)), imm(kResults)});
    emit(ir, EU_ITMS, memoryBase(), {gpr(scmRegNo(8, 0)), imm(kResults + 3)});
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> preset{{0, 77}, {1, 78}};
    const std::map<uint32_t, uint32_t> before = results(false, preset);
    std::map<uint32_t, int32_t> colours{{scmRegNo(8, 0), 2}};
    for (uint32_t k = 20; k <= 23; ++k) {
        colours[scmRegNo(k, 0)] = static_cast<int32_t>(k - 10);
    }
    ASSERT_EQ(spillByPosition(colours), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pAdd->src[0].regKind, SCM_KIND_HARDWARE);
    EXPECT_EQ(pAdd->src[0].regNo, c.r1Reg);
    EXPECT_EQ(pAdd->src[1].regNo, c.r2Reg);
    EXPECT_NE(pAdd->src[0].regNo, pAdd->src[1].regNo);
    EXPECT_EQ(results(true, preset), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PositionCaseTest,
                         ::testing::Values(PositionCase{"apart", false, false, 252, 253},
                                           PositionCase{"tied", true, false, 0, 253},
                                           PositionCase{"pastTheFile", false, true, 252, 253}),
                         [](const ::testing::TestParamInfo<PositionCase>& info) { return info.param.name; });

// A web read by consecutive instructions of a block is reloaded once: the temporary still
// holds it. An emit between them, or a block start, reloads it again.
TEST_F(PositionSpillTest, ReloadOnlyWhereTheTemporaryMayHaveChanged) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r4), {imm(5)});
    emit(ir, EU_FMOV, gpr(r8), {imm(6)});
    MIR_INST_EXC* pFirst = emit(ir, EU_IADD, gpr(r1), {gpr(r4), imm(1)});
    MIR_INST_EXC* pSecond = emit(ir, EU_IADD, gpr(r2), {gpr(r4), gpr(r1)});
    MIR_INST_EXC* pOther = emit(ir, EU_IADD, gpr(r3), {gpr(r8), imm(2)});
    MIR_INST_EXC* pThird = emit(ir, EU_IADD, gpr(r3), {gpr(r4), gpr(r3)});
    emit(ir, EU_ITMS, memoryBase(), {gpr(r2), imm(kResults)});
    emit(ir, EU_ITMS, memoryBase(), {gpr(r3), imm(kResults + 1)});
    ir.finish();
    buildFlow();
    const std::map<uint32_t, uint32_t> before = results(false);
    ASSERT_EQ(spillByPosition({{r1, 0}, {r2, 1}, {r3, 2}}), SCM_STATUS_SUCCESS);
    EXPECT_EQ(loadsBefore(pFirst, kTemp), 1u);
    EXPECT_EQ(loadsBefore(pSecond, kTemp), 0u);
    EXPECT_EQ(loadsBefore(pOther, kTemp), 1u) << "r8 through the same temporary";
    EXPECT_EQ(loadsBefore(pThird, kTemp), 1u);
    EXPECT_EQ(results(true), before);
}

// The save record of a bundle whose fifth and sixth spilled reads borrow, made to fail:
// 0x80000002 with nothing held.
TEST_F(PositionSpillTest, FailedSaveRecordIsReportedWithNothingHeld) {
    const auto make = [&] {
        restartProgram(8, 8);
        IrProgram ir(info(), 1);
        for (uint32_t k = 1; k <= 6; ++k) {
            emit(ir, EU_FMOV, gpr(scmRegNo(k, 0)), {imm(k)});
        }
        MIR_INST_EXC* pA = emit(ir, EU_IADD, gpr(scmRegNo(10, 0)), {gpr(scmRegNo(1, 0)), gpr(scmRegNo(2, 0))});
        MIR_INST_EXC* pB = emit(ir, EU_IADD, gpr(scmRegNo(11, 0)), {gpr(scmRegNo(3, 0)), gpr(scmRegNo(4, 0))});
        MIR_INST_EXC* pC = emit(ir, EU_IADD, gpr(scmRegNo(12, 0)), {gpr(scmRegNo(5, 0)), gpr(scmRegNo(6, 0))});
        ir.bundle({pA, pB, pC});
        ir.finish();
        buildFlow();
    };
    const std::map<uint32_t, int32_t> colours{{scmRegNo(10, 0), 0}, {scmRegNo(11, 0), 1}, {scmRegNo(12, 0), 2}};
    make();
    allocator_.failAt(0);
    ASSERT_EQ(spillByPosition(colours), SCM_STATUS_SUCCESS);
    make();
    allocator_.failAt(0);
    selectClass(SCM_CLASS_GENERAL);
    ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
    ColouringRun run(info());
    for (uint32_t n = 0; n < run.run().nodeCount; ++n) {
        const auto found = colours.find(run.run().nodes[n].nodeReg);
        run.run().nodes[n].colour = found != colours.end() ? found->second : -1;
    }
    const size_t ready = allocator_.liveBlocks();
    allocator_.failAt(1);
    EXPECT_EQ(scmCrfRegisterSpill_exc(info(), &run.run()), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(allocator_.liveBlocks(), ready);
}

// The predicate kept in a CRF bit: the load shifts the register into the predicate, the
// store writes a temporary and merges it into the cleared bit; the usage mask follows the
// swizzle of the written lanes.
TEST_F(PositionSpillTest, PredicateBitsAndUsageMask) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pRead = emit(ir, EU_IADD, gpr(r1), {gpr(r2), gpr(r3)});
    predicate(pRead, p0);
    MIR_INST_EXC* pWrite = emit(ir, EU_MOV, pred(p0 + 1), {gpr(r4)});
    predicate(pWrite, p0, true);
    ir.finish();
    buildFlow();
    info()->spillSlotCount = 0x13;
    ASSERT_EQ(scmCRF32PredRegisterLoad_exc(info(), pRead, p0, r8), SCM_STATUS_SUCCESS);
    const MIR_INST_EXC* pShift = pRead->prevInst;
    EXPECT_EQ(pShift->opcodeWord, EU_SHRI);
    EXPECT_EQ(pShift->dst.regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pShift->dst.regNo, p0);
    EXPECT_EQ(pShift->dst.writeMask, 0u);
    EXPECT_EQ(pShift->src[0].regNo, r8);
    EXPECT_EQ(pShift->src[1].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pShift->src[1].regNo, 3u);

    ASSERT_EQ(scmCRF32PredRegisterStore_exc(info(), pWrite, r3, r8, 15), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pWrite->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pWrite->dst.regNo, r3);
    const MIR_INST_EXC* pClear = pWrite->nextInst;
    ASSERT_EQ(pClear->opcodeWord, EU_ANDI);
    EXPECT_EQ(pClear->src[1].regNo, 0xFFFEu) << "bit (15 + 1) & 15";
    const MIR_INST_EXC* pMerge = pClear->nextInst;
    ASSERT_EQ(pMerge->opcodeWord, EU_OR);
    EXPECT_EQ(pMerge->src[0].regNo, r3);
    EXPECT_EQ(pMerge->immShift, 0u);
    EXPECT_EQ(pMerge->dst.regNo, r8);
    for (const MIR_INST_EXC* p : {pClear, pMerge}) {
        EXPECT_TRUE(p->pred[3].present && p->pred[3].negate && p->pred[3].regNo == p0);
    }

    pRead->dst.writeMask = 0b0101;
    pRead->src[1].swizzle[0] = 3;
    pRead->src[1].swizzle[1] = 0;
    pRead->src[1].swizzle[2] = 3;
    EXPECT_EQ(GetUsageMask_exc(info(), pRead, 1), 0b1000u);
    pRead->dst.writeMask = 0b0011;
    EXPECT_EQ(GetUsageMask_exc(info(), pRead, 1), 0b1001u);
}

}  // namespace
