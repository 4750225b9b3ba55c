// Random structured MIR programs for differential tests of the flow analyses: every
// routine is a random nest of straight code, if/else, loops with breaks and continues,
// calls and returns, in the shapes the flow-control lowering emits (compare-and-branch
// IB with the flow kinds of the blocks, IBL calls through the one-target dispatch
// tables, BLR returns). The same seed gives the same program.
//
//   RandomMirOptions options;
//   options.routines = 3;
//   IrProgram ir(info(), options.routines);
//   generateRandomMir(info(), ir, seed, options);   // ends with ir.finish()
//   scmBuildBasicBlocks_exc(info(), 0, 0); ...
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/ir/register_numbers.h"
#include "compiler/support/ir_builder.h"

namespace kqgtest {

struct RandomMirOptions {
    uint32_t routines = 3;       // routine 0 and its subroutines (labels 1, 2, ...)
    uint32_t statements = 12;    // statements of a routine's outermost level
    uint32_t nesting = 4;        // deepest if and loop nesting
    bool recursion = false;      // calls may go back to the caller or to earlier routines
    bool predicatedCalls = true; // some calls are conditional or predicated
    bool earlyReturns = true;    // some returns stand inside ifs and loops
    bool spillCalls = false;     // calls keep the return address on a stack around them (below)
    bool countedLoops = false;   // some loops count (below)
};

// Counted loops, in the shape the lowering gives a D3D9 loop: a counter set in front of
// the head, which leaves when the counter reaches its bound (an immediate or a register
// set in front), the counter advanced by a step of either sign near the body's end; integer
// counters (values past 2^15 among them) or float ones. The body computes values linear in
// the counter (products, sums, multiply-adds, and such values of such values), adds them
// up (the last once more past the counter's increment, the first once more behind the
// loop) and writes the sums to outputs 8 and up behind the loop. Their registers start at
// kCountedLoopFirst, apart from the registers the filled statements use.
constexpr uint32_t kCountedLoopFirst = scmRegNo(16, 0);

// The stack spill around a call, as the lowering makes it in recursive routines: the return
// address moved into kCallSpillData, ITMS of its two channels at the stack pointer's slot,
// the pointer stepped up, the call, the pointer stepped down, ITML back and the return
// address moved back; none of it under a block predicate.
constexpr uint32_t kCallSpillData = scmRegNo(40, 0);
constexpr uint32_t kCallStackPointer = scmRegNo(41, 0);
void fillCallSpill(MIR_INST_EXC* pInst, bool store);
// The return address into the spill's first channel (save) or back (restore).
void fillLinkMove(MIR_INST_EXC* pInst, bool save);
void fillStackStep(MIR_INST_EXC* pInst, bool up);
// IADDI dst.x = src.x + imm over general registers.
void fillAddImmediate(MIR_INST_EXC* pInst, uint32_t dst, uint32_t src, uint32_t imm);

// Forward branches of a structured program waiting for the instruction that comes next:
// each targets it (which then starts a block), and a loop's breaks take it as their break
// target too.
class PendingBranches {
public:
    void toNext(MIR_INST_EXC* pBranch) { toNext_.push_back(pBranch); }
    void breaksToNext(const std::vector<MIR_INST_EXC*>& breaks);
    // The next instruction has come: every waiting branch lands on it.
    void land(MIR_INST_EXC* pInst);
    static void target(MIR_INST_EXC* pBranch, MIR_INST_EXC* pTarget);

private:
    std::vector<MIR_INST_EXC*> toNext_;
    std::vector<MIR_INST_EXC*> breaksToNext_;
};

// Fills every routine of the program (which must have options.routines routines), enters
// the dispatch tables of the calls in the compile record and finishes the program.
void generateRandomMir(SCM_SHADER_INFO_EXC* pInfo, IrProgram& ir, uint32_t seed, const RandomMirOptions& options);

}  // namespace kqgtest
