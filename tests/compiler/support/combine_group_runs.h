// Checks of the combine groups a combining step formed in a block: each group passes the
// combiner's checks as an existing group and, run by the MIR interpreter, computes what
// its members computed as separate instructions before the step; broken again into
// separate instructions it still does.
//
//   kqgtest::InstructionSnapshot before = kqgtest::snapshotInstructions(first, last);
//   ... combine the block ...
//   std::string faults = kqgtest::formedGroupFaults(info, before, &counts, true);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compiler/ir/mir_records.h"

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// Copies of instructions, by their address, as they were.
using InstructionSnapshot = std::map<MIR_INST_EXC*, MIR_INST_EXC>;

// The instructions pFirst to pLast (list order, both included).
InstructionSnapshot snapshotInstructions(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast);

// What the checks met.
struct FormedGroupCounts {
    uint32_t groups = 0;     // groups formed (of two members or more, not there before)
    uint32_t run = 0;        // of them run by the interpreter
    uint32_t notRun = 0;     // holding flow or what the interpreter does not model
    uint32_t broken = 0;     // broken again and run
    // The reads the step made forwarded, by flavour: static (SFWD, and the condition
    // predicates' types), inter (IFWD, OPB, CC).
    uint32_t staticReads = 0;
    uint32_t interReads = 0;
};

// The groups of the program's combine-info set that the step formed out of the snapshot's
// instructions: the faults, one line each. With `breakGroups` each one is then broken
// (the instructions change: a caller that goes on compiling puts them back).
std::string formedGroupFaults(SCM_SHADER_INFO_EXC* pInfo, const InstructionSnapshot& before, FormedGroupCounts* pCounts,
                              bool breakGroups);

// The instructions of every routine of the program, as they are.
InstructionSnapshot snapshotProgram(SCM_SHADER_INFO_EXC* pInfo);

// After a combining step has ended (its combine-info set gone): the groups that stand in
// the blocks, each the run of instructions its bundle bits link, that the step formed out
// of the snapshot's instructions (counted in pCounts->groups). Each stands consecutively
// along its group links, with its pair bits as combining leaves them (set inside a combo,
// clear at a combo's end but after a leading CC load), and passes the combiner's checks as
// a group. What they compute is left to the caller's run of the whole program. Everything
// the checks write is put back.
std::string standingGroupFaults(SCM_SHADER_INFO_EXC* pInfo, const InstructionSnapshot& before,
                                FormedGroupCounts* pCounts);

}  // namespace kqgtest
