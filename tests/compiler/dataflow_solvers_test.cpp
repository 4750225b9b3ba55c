/*
 * Checks a table of dataflow formulas and three iterative solvers: a backward one, a forward one
 * and a backward one limited to a scope. A fixture builds small programs, then their flow graphs,
 * then gives each block left standing a record with vectors A, B and C, of which the solvers work
 * out C in place. A slow reference solver copies the starting vectors before the real solver runs,
 * and the two results are compared afterwards. Smaller tests with hand-worked bits cover calls,
 * recursion, empty problems, wide joins and the limits of a scope.
 */
#include "compiler/ir/dataflow_solvers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/optimize/scm_optimize_exc.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/seed_names.h"

namespace {

using kqgtest::CompilerTest;
using kqgtest::IrProgram;
using Vector = std::vector<uint32_t>;

// ---- the formula table ------------------------------------------------------------------------

struct Row {
    // The id the library's entry must carry, which is not the row's index everywhere: row 7 has id
    // 4.
    uint32_t id;
    // The block formula's new word from acc, the current record's B and the neighbour's A, B, C.
    std::function<uint32_t(uint32_t acc, uint32_t cB, uint32_t a, uint32_t b, uint32_t c)> formula;
    // Folds a vector v into acc. The current record's B is passed as well because row 3 needs it.
    std::function<uint32_t(uint32_t acc, uint32_t cB, uint32_t v)> meet;
    // The value that leaves the other operand of the row's meet unchanged: 0 for the rows that OR,
    // all ones for those that AND.
    uint32_t initial;
};

// Indexed by row. In rows 0 and 6 a set bit of B takes the neighbour's A and a clear one lets its
// C through. Row 3 also reads the current B: its set bits shield acc from the neighbour, so acc
// 1111, cb 0011 and v 0101 meet to 0111. Row 7 is row 4 with A and B exchanged, and shares its id.
const Row kRows[SCM_FORMULA_ROWS] = {
    {0, [](uint32_t x, uint32_t, uint32_t a, uint32_t b, uint32_t c) { return x | (b & a) | (~b & c); },
     [](uint32_t x, uint32_t, uint32_t v) { return x | v; }, 0},
    {1, [](uint32_t x, uint32_t, uint32_t a, uint32_t b, uint32_t c) { return x & ((a & c) | b); },
     [](uint32_t x, uint32_t, uint32_t v) { return x & v; }, ~0u},
    {2, [](uint32_t x, uint32_t, uint32_t a, uint32_t b, uint32_t c) { return x | ~a | (~b & c); },
     [](uint32_t x, uint32_t, uint32_t v) { return x | v; }, 0},
    {3, [](uint32_t x, uint32_t cb, uint32_t a, uint32_t, uint32_t c) { return x & ((~a & c) | cb); },
     [](uint32_t x, uint32_t cb, uint32_t v) { return x & (cb | v); }, ~0u},
    {4, [](uint32_t x, uint32_t, uint32_t a, uint32_t b, uint32_t c) { return x & ((~a & c) | b); },
     [](uint32_t x, uint32_t, uint32_t v) { return x & v; }, ~0u},
    {5, [](uint32_t x, uint32_t, uint32_t a, uint32_t b, uint32_t c) { return x & ((a | c) & ~b); },
     [](uint32_t x, uint32_t, uint32_t v) { return x & v; }, ~0u},
    {6, [](uint32_t x, uint32_t, uint32_t a, uint32_t b, uint32_t c) { return x & ((b & a) | (~b & c)); },
     [](uint32_t x, uint32_t, uint32_t v) { return x & v; }, ~0u},
    {4, [](uint32_t x, uint32_t, uint32_t a, uint32_t b, uint32_t c) { return x & ((~b & c) | a); },
     [](uint32_t x, uint32_t, uint32_t v) { return x & v; }, ~0u},
};

// The parameter is a row index, used for both the library's table and kRows.
class FormulaRowTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FormulaRowTest, RowComputesItsEquations) {
    const uint32_t row = GetParam();
    const DATAFLOW_FORMULA_EXC& entry = decodeFormula_EXC[row];
    EXPECT_EQ(entry.id, kRows[row].id);
    // Seeding with the row index gives a failing row the same words on every run.
    std::mt19937 random(row);
    uint32_t words[5][2];
    for (auto& pair : words) {
        pair[0] = random();
        pair[1] = random();
    }
    auto* a = words[0];
    auto* b = words[1];
    auto* c = words[2];
    auto* cb = words[3];
    BLOCKFLOW_EXC neighbour{0, a, b, c, 0, 0};
    // The current record's A and C hold random words that kRows never sees, so a formula that read
    // them instead of B would give a mismatch.
    BLOCKFLOW_EXC current{0, words[4], cb, words[4], 0, 0};
    uint32_t acc[2] = {static_cast<uint32_t>(random()), static_cast<uint32_t>(random())};
    // The formula overwrites acc, so the expected values need this copy of what it held before.
    const uint32_t start[2] = {acc[0], acc[1]};
    entry.blockFormula(acc, &current, &neighbour, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(acc[i], kRows[row].formula(start[i], cb[i], a[i], b[i], c[i])) << "word " << i;
    }
    // The meet runs on the acc the block formula left, which is why the expected value below nests
    // one formula in the other.
    entry.meet(acc, a, &current, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(acc[i], kRows[row].meet(kRows[row].formula(start[i], cb[i], a[i], b[i], c[i]), cb[i], a[i]));
    }
    // acc holds leftovers of the earlier steps here, so the check also shows that initialise
    // overwrites rather than combines.
    entry.initialise(acc, 2);
    EXPECT_EQ(acc[0], kRows[row].initial);
    EXPECT_EQ(acc[1], kRows[row].initial);
}

INSTANTIATE_TEST_SUITE_P(Rows, FormulaRowTest, ::testing::Range(0u, SCM_FORMULA_ROWS),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, hence Row3 and not a name with punctuation.
                             return "Row" + std::to_string(info.param);
                         });

// ---- problems over flow graphs ----------------------------------------------------------------

bool bitOf(const uint32_t* pVector, uint32_t bit) { return (pVector[bit / 32] >> (bit % 32)) & 1; }

// The order of calls is fixed: build the program and its graphs, call records(), set bits with
// gen(), then solve. Calling records() again gives every routine fresh vectors, which is how one
// graph serves several problems.
class DataflowTest : public CompilerTest {
protected:
    void SetUp() override { makeProgram(64, 1024); }

    ROUTINE_EXC& routine(uint32_t r) { return program()->routines[r]; }

    // Returns void because the ASSERT macros need that. The blocks must exist before the flow
    // graph can connect them, so the two steps keep this order for each routine.
    void buildAll() {
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            ASSERT_EQ(scmBuildBasicBlocks_exc(info(), r, 0), SCM_STATUS_SUCCESS);
            ASSERT_EQ(scmBuildFlowGraph_exc(info(), r), SCM_STATUS_SUCCESS);
        }
    }

    // One routine of `blocks` blocks in a chain, each an add and a jump to the next, then
    // the exit; the blocks are numbered from SCM_BLOCK_FIRST_REAL.
    void buildChain(uint32_t blocks) {
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pJump = nullptr;
        for (uint32_t i = 0; i < blocks; ++i) {
            MIR_INST_EXC* pInst = ir.mir(EU_FADD);
            // A jump's target is the add of the following block, which exists only now, so each
            // jump is linked one round after it was made. The first round has no jump waiting.
            if (pJump != nullptr) {
                ir.branch(pJump, pInst, SCM_FLOW_ELSE);
            }
            pJump = ir.mir(EU_IB);
            pJump->flowKind = SCM_FLOW_ELSE;
        }
        // The last jump leads to a return in a block of its own: buildChain(4) gives blocks 2 to 5
        // and the return in block 6. With zero blocks pJump would still be null, so callers pass
        // at least one.
        ir.branch(pJump, ir.mir(EU_BLR), SCM_FLOW_ELSE);
        ir.finish();
        buildAll();
    }

    // A record for every block left in every routine (entry and exit blocks with empty
    // vectors), in an order the random source shuffles; every vector C, entry and exit
    // starts at `start`.
    void records(uint32_t bits, std::mt19937* pRandom, uint32_t start) {
        words_ = scmFlowWords(bits);
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            std::vector<uint32_t> blocks;
            // Valid slots are taken to be contiguous, so the first invalid one ends the walk.
            // Removed blocks are skipped but keep their number, so a record's position says
            // nothing about its block index.
            for (uint32_t b = 0; b < routine(r).blockSlots && routine(r).blocks[b].valid; ++b) {
                if (!routine(r).blocks[b].removed) {
                    blocks.push_back(b);
                }
            }
            if (pRandom != nullptr) {
                std::shuffle(blocks.begin(), blocks.end(), *pRandom);
            }
            ROUTINE_FLOW_EXC& flow = routine(r).flow[0];
            // record() and the reference solver find the vectors through flowInfo, so it must
            // point at the slot being filled.
            routine(r).flowInfo = &flow;
            const auto count = static_cast<uint32_t>(blocks.size());
            flow.records = static_cast<BLOCKFLOW_EXC*>(scratch(count * sizeof(BLOCKFLOW_EXC)));
            flow.count = flow.capacity = count;
            // One block of memory holds the entry vector, the exit vector and then A, B and C of
            // each record in turn. With 5 records and 3 words that is (2 + 15) * 3 = 51 words, and
            // record k's A starts 9 * k words into blockVectors.
            flow.storageBytes = (2 + 3 * count) * words_ * sizeof(uint32_t);
            // The extra word, not counted in storageBytes, keeps the request from being empty when
            // words_ is 0.
            flow.entryVector = static_cast<uint32_t*>(scratch(flow.storageBytes + sizeof(uint32_t)));
            std::fill_n(flow.entryVector, (2 + 3 * count) * words_, start);
            flow.exitVector = flow.entryVector + words_;
            flow.blockVectors = flow.entryVector + 2 * words_;
            for (uint32_t k = 0; k < count; ++k) {
                BLOCKFLOW_EXC& record = flow.records[k];
                record.blockIndex = static_cast<int32_t>(blocks[k]);
                record.vecA = flow.blockVectors + 3 * words_ * k;
                record.vecB = record.vecA + words_;
                record.vecC = record.vecB + words_;
                // Entry and exit blocks keep A and B at zero, so they pass C on unchanged.
                const bool empty = blocks[k] < SCM_BLOCK_FIRST_REAL;
                for (uint32_t i = 0; i < words_; ++i) {
                    record.vecA[i] = empty || pRandom == nullptr ? 0 : (*pRandom)();
                    // ANDing two draws sets about a quarter of B's bits. The other three quarters
                    // let C through, so values travel across many blocks instead of being settled
                    // in each one.
                    record.vecB[i] = empty || pRandom == nullptr ? 0 : (*pRandom)() & (*pRandom)();
                }
            }
        }
    }

    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
    void* scratch(size_t bytes) {
        void* pMemory = nullptr;
        EXPECT_EQ(scmAllocMem_exc(&context_, static_cast<uint32_t>(bytes), &pMemory), 0);
        return pMemory;
    }

    // Searches by block index, since the records may be shuffled and may skip removed blocks. A
    // miss fails the test but still has to return a reference, so it hands back the first record.
    BLOCKFLOW_EXC& record(uint32_t r, uint32_t block) {
        ROUTINE_FLOW_EXC& flow = *routine(r).flowInfo;
        for (uint32_t k = 0; k < flow.count; ++k) {
            if (static_cast<uint32_t>(flow.records[k].blockIndex) == block) {
                return flow.records[k];
            }
        }
        ADD_FAILURE() << "no record of block " << block;
        return flow.records[0];
    }

    // Sets the first word of the record's A and B.
    void gen(uint32_t r, uint32_t block, uint32_t a, uint32_t b) {
        // The bits set in b are decided by this block and take their value from a; the others pass
        // through. So a = 0 with b = x means x is defined and not needed, and a = b = x means x is
        // generated or used. records() must have run before.
        record(r, block).vecA[0] = a;
        record(r, block).vecB[0] = b;
    }

    // The plain routine order 0, 1, 2 and so on, for tests that do not shuffle it.
    std::vector<uint32_t> order(uint32_t count) {
        std::vector<uint32_t> out(count);
        std::iota(out.begin(), out.end(), 0u);
        return out;
    }

    uint32_t words_ = 0;
};

// The fixed point of the same equations, computed by sweeping every equation until none
// changes: the solvers' worklists must reach it.
class NaiveFixedPoint {
public:
    // Must be built after records() and before the solver runs, because the solver overwrites C,
    // entry and exit in place and this copies their starting values. A and B are not copied but
    // read from the records later. Every row other than SCM_FORMULA_DEF_USE is met with AND.
    NaiveFixedPoint(SCM_SHADER_INFO_EXC* pInfo, uint32_t words, uint32_t row, bool forward, Vector boundary)
        : info_(pInfo), words_(words), or_(row == SCM_FORMULA_DEF_USE), forward_(forward),
          boundary_(std::move(boundary)) {
        for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
            const ROUTINE_FLOW_EXC& flow = *routines()[r].flowInfo;
            entryStart_.emplace_back(flow.entryVector, flow.entryVector + words);
            exitStart_.emplace_back(flow.exitVector, flow.exitVector + words);
            c_.emplace_back();
            for (uint32_t k = 0; k < flow.count; ++k) {
                c_[r].emplace_back(flow.records[k].vecC, flow.records[k].vecC + words);
            }
        }
        entry_ = entryStart_;
        exit_ = exitStart_;
    }

    // New values are used within the same sweep. From a start of 0 under OR bits are only added,
    // and from all ones under AND they are only cleared, so the loop ends.
    void run() {
        for (bool changed = true; changed;) {
            changed = false;
            for (uint32_t r = 0; r < info_->routineCount; ++r) {
                // The call stands on the left of || so that it runs even when changed is already
                // true; the other way round the routine's vectors would be left stale.
                changed = routineVectors(r) || changed;
                for (uint32_t k = 0; k < c_[r].size(); ++k) {
                    const Vector v = value(r, k);
                    changed = changed || v != c_[r][k];
                    c_[r][k] = v;
                }
            }
        }
    }

    // Compares whole words, so bits above the problem's bit count must agree too.
    void expectSolution(SCM_SHADER_INFO_EXC* pInfo) const {
        for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
            const ROUTINE_FLOW_EXC& flow = *pInfo->programInfo->routines[r].flowInfo;
            for (uint32_t k = 0; k < flow.count; ++k) {
                EXPECT_EQ(Vector(flow.records[k].vecC, flow.records[k].vecC + words_), c_[r][k])
                    << "routine " << r << " block " << flow.records[k].blockIndex;
            }
            EXPECT_EQ(Vector(flow.entryVector, flow.entryVector + words_), entry_[r]) << "entry of " << r;
            EXPECT_EQ(Vector(flow.exitVector, flow.exitVector + words_), exit_[r]) << "exit of " << r;
        }
    }

private:
    ROUTINE_EXC* routines() const { return info_->programInfo->routines; }
    uint32_t op(uint32_t x, uint32_t y) const { return or_ ? x | y : x & y; }
    Vector initial() const { return Vector(words_, or_ ? 0u : ~0u); }

    // Gives -1 for a block without a record. Callers that walk edges or call links skip such
    // blocks; routineVectors() relies on the entry and exit blocks having one.
    int indexOf(uint32_t r, uint32_t block) const {
        const ROUTINE_FLOW_EXC& flow = *routines()[r].flowInfo;
        for (uint32_t k = 0; k < flow.count; ++k) {
            if (static_cast<uint32_t>(flow.records[k].blockIndex) == block) {
                return static_cast<int>(k);
            }
        }
        return -1;
    }

    // (B & A) | (~B & C) of the record k of routine r.
    Vector transfer(uint32_t r, int k) const {
        const BLOCKFLOW_EXC& record = routines()[r].flowInfo->records[k];
        Vector out(words_);
        for (uint32_t i = 0; i < words_; ++i) {
            out[i] = (record.vecB[i] & record.vecA[i]) | (~record.vecB[i] & c_[r][k][i]);
        }
        return out;
    }

    void fold(Vector& acc, const Vector& v) const {
        for (uint32_t i = 0; i < words_; ++i) {
            acc[i] = op(acc[i], v[i]);
        }
    }

    const BASIC_BLOCK& block(uint32_t r, uint32_t b) const { return routines()[r].blocks[b]; }
    // For both kinds value() takes the callees' vectors in place of a plain transfer, but only 15
    // can count as unconditional.
    static bool isCall(const BASIC_BLOCK& b) { return b.flowType == 15 || b.flowType == 16; }

    std::vector<uint32_t> callees(const BASIC_BLOCK& b) const {
        std::vector<uint32_t> out;
        scmForEachCalleeOfCall(info_, b.firstMir, [&](uint32_t callee) {
            out.push_back(callee);
            return 0;
        });
        return out;
    }

    // Every condition must hold; one that fails means control may pass the call by, and value()
    // then adds the call block's own contribution. The last condition looks up just the last
    // callee in the caller's reachRow: a row of 2 has bit 1 set, so a call to routine 1 counts as
    // conditional.
    bool unconditional(uint32_t r, const BASIC_BLOCK& b, const std::vector<uint32_t>& callees) const {
        const MIR_INST_EXC* pCall = b.lastMir;
        const uint32_t* pRow = routines()[r].reachRow;
        return b.flowType == 15 && (!pCall->pred[3].present || pCall->pred[3].regNo == 0x1800) &&
               (pCall->condCode == 0 || pCall->condCode == 7) &&
               (pCall->src[0].regKind != 2 || pCall->src[0].regNo == 0x1804) &&
               !(pRow != nullptr && !callees.empty() && bitOf(pRow, callees.back()));
    }

    // The calling blocks of the routine that still stand, with their records.
    std::vector<std::pair<uint32_t, int>> callingRecords(uint32_t r) const {
        std::vector<std::pair<uint32_t, int>> out;
        scmForEachCallLink(info_->programInfo, routines()[r].callerHead, [&](const CALL_LINK_EXC& link) {
            const int k = indexOf(link.routine, link.block);
            if (!block(link.routine, link.block).removed && k >= 0) {
                out.emplace_back(link.routine, k);
            }
        });
        return out;
    }

    // The routine-level vectors from the solutions so far: true when one changed.
    bool routineVectors(uint32_t r) {
        const Vector entry = entry_[r];
        const Vector exit = exit_[r];
        if (forward_) {
            // Routine 0 starts from the caller-supplied boundary and the others from the meet's
            // neutral value, so a routine without calling records adds nothing of its own. Callers
            // are folded in for routine 0 as well.
            entry_[r] = r == 0 ? boundary_ : initial();
            for (const auto& [caller, k] : callingRecords(r)) {
                fold(entry_[r], transfer(caller, k));
            }
            exit_[r] = exitStart_[r];
            fold(exit_[r], c_[r][indexOf(r, SCM_BLOCK_EXIT)]);
        } else {
            exit_[r] = r == 0 ? boundary_ : initial();
            for (const auto& [caller, k] : callingRecords(r)) {
                // Backward, C of the call block is what holds after the call, which is what must
                // hold at the callee's exit. Going forward, the callee's entry takes the call
                // block's transfer instead.
                fold(exit_[r], c_[caller][k]);
            }
            entry_[r] = entryStart_[r];
            fold(entry_[r], transfer(r, indexOf(r, SCM_BLOCK_ENTRY)));
        }
        return entry != entry_[r] || exit != exit_[r];
    }

    // The record's value from its neighbours: successors backward, predecessors forward.
    // A call block passes the callees' entry (backward) or exit (forward) vectors and,
    // when the call may not happen, its own contribution.
    Vector value(uint32_t r, uint32_t k) const {
        const uint32_t b = routines()[r].flowInfo->records[k].blockIndex;
        const uint32_t start = forward_ ? SCM_BLOCK_ENTRY : SCM_BLOCK_EXIT;
        // Recomputed from the neutral value each time, not from the old C. The block where the
        // direction starts, entry forward or exit backward, takes the routine's vector instead.
        Vector value = b != start ? initial() : forward_ ? entry_[r] : exit_[r];
        const BASIC_BLOCK& blk = block(r, b);
        const uint32_t* pFirst = forward_ ? blk.preds : blk.succ;
        const uint32_t* pEnd = forward_ ? std::end(blk.preds) : std::end(blk.succ);
        for (const uint32_t* pNeighbour = pFirst; pNeighbour != pEnd; ++pNeighbour) {
            const int kn = *pNeighbour != SCM_NONE ? indexOf(r, *pNeighbour) : -1;
            // Empty edge slots and neighbours without a record contribute nothing.
            if (kn < 0) {
                continue;
            }
            const BASIC_BLOCK& next = block(r, *pNeighbour);
            if (!isCall(next)) {
                fold(value, transfer(r, kn));
                continue;
            }
            const std::vector<uint32_t> targets = callees(next);
            for (uint32_t callee : targets) {
                fold(value, forward_ ? exit_[callee] : entry_[callee]);
            }
            if (!unconditional(r, next, targets)) {
                // Forward, the way around the call is the C that came into the call block, without
                // its own A and B; backward it is the block's full transfer.
                fold(value, forward_ ? c_[r][kn] : transfer(r, kn));
            }
        }
        return value;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t words_;
    bool or_;
    bool forward_;
    Vector boundary_;
    std::vector<Vector> entryStart_, exitStart_, entry_, exit_;
    std::vector<std::vector<Vector>> c_;
};

struct Problem {
    const char* name;
    bool forward;
    uint32_t row;
};

// The AND meet is exercised in the forward direction only.
constexpr Problem kProblems[] = {{"Backward", false, SCM_FORMULA_DEF_USE},
                                 {"Forward", true, SCM_FORMULA_DEF_USE},
                                 {"ForwardAnd", true, SCM_FORMULA_DEF_EXPR}};

// Uses WithParamInterface because DataflowTest already brings in the GoogleTest base class, which
// TestWithParam would add a second time.
class SolverDifferentialTest : public DataflowTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SolverDifferentialTest, SolversReachTheFixedPoint) {
    const uint32_t seed = GetParam();
    std::mt19937 random(seed);
    kqgtest::RandomMirOptions options;
    // Seed 69 gives 2 routines with recursion and 70 bits; seed 7 gives 3 routines without
    // recursion and 8 bits. Recursion always comes with 2 routines, as both hang on seed % 3.
    options.routines = 2 + seed % 3;
    options.recursion = seed % 3 == 0;
    options.statements = 6;
    IrProgram ir(info(), options.routines);
    kqgtest::generateRandomMir(info(), ir, seed, options);
    buildAll();
    const uint32_t bits = 1 + seed % 70;
    for (const Problem& problem : kProblems) {
        SCOPED_TRACE(problem.name);
        // The start must be neutral for the meet. Under AND, vectors starting at 0 could never
        // gain a bit.
        const uint32_t start = problem.row == SCM_FORMULA_DEF_USE ? 0 : ~0u;
        records(bits, &random, start);
        Vector boundary(words_);
        for (uint32_t& word : boundary) {
            word = random();
        }
        NaiveFixedPoint expected(info(), words_, problem.row, problem.forward, boundary);
        std::vector<uint32_t> routines = order(options.routines);
        // The solution must not depend on the order in which the routines are handed over.
        std::shuffle(routines.begin(), routines.end(), random);
        const auto solve = problem.forward ? scmForwardIterativeAnalysis_exc : scmBackwardIterativeAnalysis_exc;
        ASSERT_EQ(solve(info(), routines.data(), bits, boundary.data(), problem.row), SCM_STATUS_SUCCESS);
        expected.run();
        expected.expectSolution(info());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SolverDifferentialTest, ::testing::Range(0u, 150u), kqgtest::seedName);

// ---- toy problems across two routines -----------------------------------------------------------

// Routine 0: block 2 FADD, 3 IBL routine 1, 4 FMUL, 5 BLR. Routine 1: block 2 FADD, 3 BLR.
class TwoRoutinesTest : public DataflowTest {
protected:
    // Hides the fixture's program() accessor in this class; routine() still reaches it because it
    // is defined in DataflowTest. shapeCall runs after the defaults are set, so it can override
    // them, and before the graphs are built, so they see the final call.
    void program(const std::function<void(MIR_INST_EXC* pCall)>& shapeCall) {
        IrProgram ir(info(), 2);
        ir.routine(1).label = 1;
        ASSERT_EQ(scmSimpleCallInterface_exc(info(), 1), 1);
        ir.mir(EU_FADD, 0);
        MIR_INST_EXC* pCall = ir.mir(EU_IBL, 0);
        pCall->flowKind = SCM_FLOW_CALL;
        pCall->condCode = 7;
        // Equals the label given to routine 1, which ties the call to its callee.
        pCall->callKeys[0] = 1;
        shapeCall(pCall);
        ir.mir(EU_FMUL, 0);
        ir.mir(EU_BLR, 0)->flowKind = SCM_FLOW_RETURN;
        ir.mir(EU_FADD, 1);
        ir.mir(EU_BLR, 1)->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildAll();
    }

    uint32_t c(uint32_t r, uint32_t block) { return record(r, block).vecC[0]; }
};

constexpr uint32_t kX = 1, kY = 2, kZ = 4;

void predicateSource(MIR_INST_EXC* pCall, uint32_t reg) {
    pCall->src[0].regNo = reg;
    pCall->src[0].regKind = SCM_KIND_PREDICATE;
}

struct CallShape {
    const char* name;
    std::function<void(MIR_INST_EXC*)> shape;
    // True when control may go past the call without entering routine 1, so that values before and
    // after the call also meet directly.
    bool passesAround;
};

const CallShape kCallShapes[] = {
    {"Unconditional", [](MIR_INST_EXC*) {}, false},
    {"ConditionalCall", [](MIR_INST_EXC* p) { p->flowKind = SCM_FLOW_COND_CALL; }, true},
    {"PredicatedOnALane", [](MIR_INST_EXC* p) { p->pred[3] = {SCM_PRED_IFCONV_BASE, 1, 0}; }, true},
    {"PredicatedOnLiveLanes", [](MIR_INST_EXC* p) { p->pred[3] = {SCM_PRED_LIVE_LANES, 1, 0}; }, false},
    {"ComparingBranch", [](MIR_INST_EXC* p) { p->condCode = 5; }, true},
    {"PredicateSource", [](MIR_INST_EXC* p) { predicateSource(p, SCM_PRED_IFCONV_BASE); }, true},
    {"LiveLanesSource", [](MIR_INST_EXC* p) { predicateSource(p, SCM_PRED_LIVE_LANES + 4); }, false},
};

class CallShapeTest : public TwoRoutinesTest, public ::testing::WithParamInterface<CallShape> {};

// Liveness: routine 0 defines x and y, uses x and z after the call; routine 1 uses y and
// defines z.
TEST_P(CallShapeTest, BackwardLivenessAcrossTheCall) {
    program(GetParam().shape);
    records(3, nullptr, 0);
    // With x = 1, y = 2 and z = 4, block 4 needs 5, which becomes routine 1's exit. Its block 2
    // turns that into 2 | (5 & ~6) = 3 at the entry. Block 2 of routine 0 then sees 3, or 3 | 5 =
    // 7 if the call can be passed by, and clearing x and y leaves 0 or 4 at the program's entry.
    gen(0, 2, 0, kX | kY);
    gen(0, 4, kX | kZ, kX | kZ);
    gen(1, 2, kY, kY | kZ);
    const uint32_t boundary = 0;
    ASSERT_EQ(scmBackwardIterativeAnalysis_exc(info(), order(2).data(), 3, &boundary, SCM_FORMULA_DEF_USE),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(c(0, 3), kX | kZ);
    EXPECT_EQ(routine(1).flowInfo->exitVector[0], kX | kZ);
    EXPECT_EQ(c(1, 2), kX | kZ);
    EXPECT_EQ(routine(1).flowInfo->entryVector[0], kX | kY);
    // Before the call: what routine 1 needs, and z when the call may not happen.
    EXPECT_EQ(c(0, 2), GetParam().passesAround ? kX | kY | kZ : kX | kY);
    EXPECT_EQ(routine(0).flowInfo->entryVector[0], GetParam().passesAround ? kZ : 0u);
}

// Reaching definitions: d0 (x) made before the call, killed by routine 1's d1 (y).
TEST_P(CallShapeTest, ForwardDefinitionsAcrossTheCall) {
    program(GetParam().shape);
    records(2, nullptr, 0);
    // Block 2 sends 1 into routine 1, whose block 2 clears both bits and sets y, so 2 comes out.
    // After the call block 4 sees 2, or 2 | 1 = 3 when the old definition can also pass around the
    // call.
    gen(0, 2, kX, kX);
    gen(1, 2, kY, kX | kY);
    const uint32_t boundary = 0;
    ASSERT_EQ(scmForwardIterativeAnalysis_exc(info(), order(2).data(), 2, &boundary, SCM_FORMULA_DEF_USE),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(routine(1).flowInfo->entryVector[0], kX);
    EXPECT_EQ(routine(1).flowInfo->exitVector[0], kY);
    EXPECT_EQ(c(0, 4), GetParam().passesAround ? kX | kY : kY);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CallShapeTest, ::testing::ValuesIn(kCallShapes),
                         [](const ::testing::TestParamInfo<CallShape>& info) { return info.param.name; });

TEST_F(TwoRoutinesTest, ACallThroughARecursionBackEdgeIsConditional) {
    program([](MIR_INST_EXC*) {});
    uint32_t row = 1u << 1;  // routine 0 reaches routine 1 through a back edge
    routine(0).reachRow = &row;
    records(3, nullptr, 0);
    gen(0, 4, kZ, kZ);
    gen(1, 2, 0, kZ);  // routine 1 defines z
    const uint32_t boundary = 0;
    ASSERT_EQ(scmBackwardIterativeAnalysis_exc(info(), order(2).data(), 3, &boundary, SCM_FORMULA_DEF_USE),
              SCM_STATUS_SUCCESS);
    // Routine 1 defines z before any use, so its entry does not ask for it. The bit gets here only
    // because the call is taken as one that may not happen; an unconditional call would give 0.
    EXPECT_EQ(c(0, 2), kZ);
    // row lives on this function's stack, so the routine must not keep pointing at it once the
    // test returns.
    routine(0).reachRow = nullptr;
}

TEST_F(TwoRoutinesTest, NoItemsMeansNothingToDo) {
    program([](MIR_INST_EXC*) {});
    for (bool forward : {false, true}) {
        records(0, nullptr, 0);
        const auto solve = forward ? scmForwardIterativeAnalysis_exc : scmBackwardIterativeAnalysis_exc;
        const uint32_t boundary = 0;
        ASSERT_EQ(solve(info(), order(2).data(), 0, &boundary, SCM_FORMULA_DEF_USE), SCM_STATUS_SUCCESS);
        for (uint32_t r = 0; r < 2; ++r) {
            for (uint32_t k = 0; k < routine(r).flowInfo->count; ++k) {
                EXPECT_EQ(routine(r).flowInfo->records[k].dirty, 0u);
            }
        }
    }
    const uint32_t boundary = 0;
    // SCM_FORMULA_ROWS is one past the last row. It is refused even with zero bits, so the empty
    // problem does not bypass the check of the row.
    EXPECT_EQ(scmForwardIterativeAnalysis_exc(info(), order(2).data(), 0, &boundary, SCM_FORMULA_ROWS),
              SCM_STATUS_INVALID);
}

// Routine 1 calls itself under an if: what it defines before the call reaches its own start
// again, and the start is worked after the rest of the routine.
TEST_F(DataflowTest, SelfCallFeedsTheRoutinesOwnStart) {
    IrProgram ir(info(), 2);
    ir.routine(1).label = 1;
    ASSERT_EQ(scmSimpleCallInterface_exc(info(), 1), 1);
    MIR_INST_EXC* pCall = ir.mir(EU_IBL, 0);
    pCall->flowKind = SCM_FLOW_CALL;
    pCall->callKeys[0] = 1;
    ir.mir(EU_BLR, 0)->flowKind = SCM_FLOW_RETURN;
    ir.mir(EU_FADD, 1);
    MIR_INST_EXC* pIf = ir.mir(EU_IB, 1);
    MIR_INST_EXC* pSelf = ir.mir(EU_IBL, 1);
    pSelf->flowKind = SCM_FLOW_CALL;
    pSelf->callKeys[0] = 1;
    MIR_INST_EXC* pEnd = ir.mir(EU_BLR, 1);
    pEnd->flowKind = SCM_FLOW_RETURN;
    ir.branch(pIf, pEnd, SCM_FLOW_IF_COMPARE);
    ir.finish();
    buildAll();
    records(1, nullptr, 0);
    gen(1, 2, kX, kX);  // routine 1's first block defines d0
    const uint32_t boundary = 0;
    // Built before the solver runs, while the vectors still hold their starting values.
    NaiveFixedPoint expected(info(), 1, SCM_FORMULA_DEF_USE, true, {0});
    ASSERT_EQ(scmForwardIterativeAnalysis_exc(info(), order(2).data(), 1, &boundary, SCM_FORMULA_DEF_USE),
              SCM_STATUS_SUCCESS);
    expected.run();
    expected.expectSolution(info());
    // The bit leaves block 2, enters the self call, reaches routine 1's entry vector and from
    // there comes back into block 2. Routine 0 contributes nothing to it.
    EXPECT_EQ(record(1, 2).vecC[0], kX);
    EXPECT_EQ(record(1, 2).deferred, 0u);
}

// A join of more predecessors than the solvers keep beside a block's record, as after a
// switch (a chain 2 -> 3 -> ... -> 11 -> exit, and 2 .. 9 also jump to 11): every
// predecessor's value reaches the join.
TEST_F(DataflowTest, AJoinOfManyPredecessorsIsSolvedThroughEveryOne) {
    constexpr uint32_t kArms = 9;
    buildChain(kArms);
    const uint32_t join = SCM_BLOCK_FIRST_REAL + kArms;
    ASSERT_TRUE(routine(0).blocks[join].valid);
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; b + 1 < join; ++b) {
        ASSERT_EQ(routine(0).blocks[b].succ[1], SCM_NONE);
        // Blocks 2 to 9 get a second edge to block 11, and block 10 reaches it along the chain,
        // which makes the 9 predecessors checked below.
        ASSERT_EQ(scmAddFlowGraphEdge_exc(info(), b, join, 1, 0), SCM_STATUS_SUCCESS);
    }
    uint32_t count = 0;
    scmForEachPredecessor(routine(0).blocks[join], [&](uint32_t) { ++count; });
    ASSERT_EQ(count, kArms);
    for (const Problem& problem : kProblems) {
        SCOPED_TRACE(problem.name);
        const uint32_t start = problem.row == SCM_FORMULA_DEF_USE ? 0 : ~0u;
        records(kArms + 2, nullptr, start);
        // Forward, each block passes its own bit alone, so the join hears of an arm only
        // from that arm and not along the chain.
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b <= join; ++b) {
            const uint32_t bit = 1u << (b - SCM_BLOCK_FIRST_REAL);
            // Forward, B is all ones, so nothing from C gets through and only the block's own A
            // leaves it. Backward, B covers just the block's own bit and the rest flows on up the
            // chain.
            gen(0, b, problem.row == SCM_FORMULA_DEF_USE ? bit : ~bit, problem.forward ? ~0u : bit);
        }
        const Vector boundary(words_, start);
        NaiveFixedPoint expected(info(), words_, problem.row, problem.forward, boundary);
        const auto solve = problem.forward ? scmForwardIterativeAnalysis_exc : scmBackwardIterativeAnalysis_exc;
        ASSERT_EQ(solve(info(), order(1).data(), kArms + 2, boundary.data(), problem.row), SCM_STATUS_SUCCESS);
        expected.run();
        expected.expectSolution(info());
        if (problem.forward && problem.row == SCM_FORMULA_DEF_USE) {
            // Bits 0 to 8 of blocks 2 to 10, so 511; the join's own bit 9 is not part of what
            // comes in.
            EXPECT_EQ(record(0, join).vecC[0], (1u << kArms) - 1) << "every arm reaches the join";
        }
    }
}

// ---- the scoped solver ------------------------------------------------------------------------

struct ScopeCase {
    const char* name;
    // Block at which changes stop, or -1 for none.
    int32_t stop;
    uint32_t middleKind;  // flow kind given to block 3
    // Expected C of blocks 2 and 3 after solving.
    uint32_t c2, c3;
};

class ScopeSolverTest : public DataflowTest, public ::testing::WithParamInterface<ScopeCase> {};

// A chain 2 -> 3 -> 4 -> 5 -> exit; the scope holds 2, 3, 4 and block 5 is the boundary.
TEST_P(ScopeSolverTest, ChangesStopAtTheStopBlockAndLoopEnds) {
    const ScopeCase& c = GetParam();
    buildChain(4);
    // Changed after the flow graph was built, so the edges stay those of the plain chain and only
    // the kind differs.
    routine(0).blocks[3].flowType = c.middleKind;
    uint32_t storage[3 * 3] = {};
    BLOCKFLOW_EXC scope[3];
    for (uint32_t k = 0; k < 3; ++k) {
        // A, B and C of each block are single words lying side by side, all zero. With B empty a
        // block passes C on unchanged, so the boundary's 1 runs up the chain until something stops
        // it.
        scope[k] = {static_cast<int32_t>(2 + k), &storage[3 * k], &storage[3 * k + 1], &storage[3 * k + 2], 0, 0};
    }
    const uint32_t boundary = 1;
    ASSERT_EQ(scmBackwardIterativeAnalysisSCOPE_exc(info(), 0, scope, 3, 1, &boundary, c.stop, 5),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(*scope[0].vecC, c.c2);
    EXPECT_EQ(*scope[1].vecC, c.c3);
    // Block 4 borders on the boundary block 5 and gets its value in every case. A stop at 2 keeps
    // only block 2 at 0, while a loop end at block 3 leaves both 3 and 2 at 0.
    EXPECT_EQ(*scope[2].vecC, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScopeSolverTest,
                         ::testing::Values(ScopeCase{"NoStop", -1, SCM_FLOW_ELSE, 1, 1},
                                           ScopeCase{"StopAtTheFirst", 2, SCM_FLOW_ELSE, 0, 1},
                                           ScopeCase{"LoopEndInBetween", -1, SCM_FLOW_LOOP_END, 0, 0}),
                         [](const ::testing::TestParamInfo<ScopeCase>& info) { return info.param.name; });

}  // namespace
