/*
 * Checks what scheduling did to each block by comparing it with a record taken beforehand.
 * ipsBlockInputs must run before the scheduler and notes each block's instructions and the pairs
 * that have to keep their order; ipsScheduleFaults runs afterwards, tests the new lists against
 * that record and, on request, checks the recorded cycles over a DAG built from the new order. The
 * record holds pointers, not copies, so the instructions must stay alive and in place between the
 * two calls.
 */
#include "compiler/support/ips_schedule_properties.h"

#include <algorithm>
#include <sstream>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/support/ips_block_walk.h"

namespace kqgtest {

namespace ips_schedule {
namespace {

// The instructions of a block in list order; stops after `limit` (a list that runs on).
std::vector<MIR_INST_EXC*> blockInsts(const BASIC_BLOCK& block, size_t limit) {
    std::vector<MIR_INST_EXC*> insts;
    // The list may grow to limit + 1 entries: for a limit of 5, a block that is too long or runs
    // in a loop returns 6, and the caller sees the wrong count.
    for (MIR_INST_EXC* p = block.firstMir; p != nullptr && insts.size() <= limit; p = p->nextInst) {
        insts.push_back(p);
        // The chain goes on into the routine's next block, so the end is told by lastMir and not
        // by null.
        if (p == block.lastMir) {
            break;
        }
    }
    return insts;
}

// Calls visit(routine, block, pDag) with the built IPS DAG (mode 1, for the scheduler) of
// every block that holds code (null when the build fails), putting everything back.
template <typename F>
bool forEachBlockDag(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    return forEachBlockIpsDag(pInfo, 1, [&](uint32_t r, uint32_t b, DAG_tag* pDag) {
        // The visitor is called even when the build fails, so it has to test pDag for null.
        visit(r, b, scmBuildDagIPS_exc(r, b, pDag) == SCM_STATUS_SUCCESS ? pDag : nullptr);
    });
}

std::string where(uint32_t r, uint32_t b) {
    return "routine " + std::to_string(r) + " block " + std::to_string(b) + ": ";
}

std::string name(const MIR_INST_EXC* pInst) { return std::to_string(scmGetMirIndex_exc(pInst)); }

// The cycle checks of one scheduled block over the DAG of its new order: every node's
// instructions together, the cycles recorded as the scheduler counts them, and every
// edge's latency between the issue cycles of its nodes.
void cycleFaults(const DAG_tag* pDag, const std::vector<MIR_INST_EXC*>& order, const std::vector<uint32_t>& cycles,
                 const std::string& at, std::ostringstream& out) {
    std::map<const MIR_INST_EXC*, size_t> position;
    for (size_t i = 0; i < order.size(); ++i) {
        position[order[i]] = i;
    }
    std::vector<int64_t> issued(pDag->nodeCount, 0);
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        if (node.instCount == 0) {
            continue;
        }
        // at() throws for an instruction that is not in order, so order must hold all instructions
        // of the DAG's nodes.
        const size_t first = position.at(node.insts[0]);
        // The cycle the node was chosen in is the one recorded last before it.
        int64_t cycle = first == 0 ? 0 : cycles[first - 1];
        // Adds up the issue cycles through the group. If the cycle recorded before it is 10 and
        // its two instructions take 1 and 3 cycles, they are due in 11 and 14, and the node counts
        // as issued in 14.
        for (uint32_t i = 0; i < node.instCount; ++i) {
            if (position.at(node.insts[i]) != first + i) {
                out << at << "the group of instruction " << name(node.insts[0]) << " is split\n";
            }
            cycle += ipsIssueCycles(node.insts[i]);
        }
        issued[n] = cycle;
        for (uint32_t i = 0; i < node.instCount; ++i) {
            // Stalls after the node are recorded on its last instruction.
            const int64_t recorded = cycles[position.at(node.insts[i])];
            // Inside the group the recorded cycle must match exactly; the last instruction may
            // record a later one but never an earlier one.
            if (recorded < cycle || (i + 1 < node.instCount && recorded != cycle)) {
                out << at << "instruction " << name(node.insts[i]) << " records cycle " << recorded << ", issued in "
                    << cycle << "\n";
            }
        }
    }
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
            // The subtraction is signed, so a consumer issued before its producer gives a negative
            // distance and is reported instead of wrapping to a large one.
            if (issued[e->toNode] - issued[n] < int64_t{e->latency}) {
                out << at << "instruction " << name(pDag->nodes[e->toNode].insts[0]) << " issues "
                    << issued[e->toNode] - issued[n] << " cycles after " << name(pDag->nodes[n].insts[0])
                    << ", the edge asks " << e->latency << "\n";
            }
        }
    }
}

}  // namespace
}  // namespace ips_schedule

// A repeat count adds to the one cycle of the instruction, so repeatNo 3 takes 4 cycles.
// Instructions that cause a dependency, and EU_ITMS, count as one cycle whatever their repeatNo.
uint32_t ipsIssueCycles(const MIR_INST_EXC* pInst) {
    const bool ownRepeats = INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0 || pInst->opcodeWord == EU_ITMS;
    return 1 + (ownRepeats ? 0 : pInst->repeatNo);
}

IpsBlockInputs ipsBlockInputs(SCM_SHADER_INFO_EXC* pInfo) {
    IpsBlockInputs inputs;
    ips_schedule::forEachBlockDag(pInfo, [&](uint32_t r, uint32_t b, const DAG_tag* pDag) {
        // The entry is made before pDag is looked at. If the build failed, the instructions are
        // still noted but orders stays empty, so for that block the order of pairs goes unchecked.
        IpsBlockInput& input = inputs[{r, b}];
        const BASIC_BLOCK& block = pInfo->programInfo->routines[r].blocks[b];
        for (MIR_INST_EXC* p : ips_schedule::blockInsts(block, SIZE_MAX - 1)) {
            input.insts.push_back(p);
        }
        for (uint32_t n = 0; pDag != nullptr && n < pDag->nodeCount; ++n) {
            for (const DAG_EDGE_EXC_tag* e = pDag->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
                // An edge between two nodes can stand for several conflicts, so each is noted as a
                // pair of instructions. Such pairs stay meaningful after scheduling, when node
                // numbers no longer do.
                scmForEachEdgeConflict(pDag, e, [&](const DAG_EDGE_CONFLICT& c) {
                    input.orders.emplace_back(pDag->nodes[c.fromNode].insts[c.fromSlot],
                                              pDag->nodes[c.toNode].insts[c.toSlot]);
                });
            }
        }
    });
    return inputs;
}

std::string ipsScheduleFaults(SCM_SHADER_INFO_EXC* pInfo, const IpsBlockInputs& before, bool cycles) {
    std::ostringstream out;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> recorded;
    for (const auto& [at, input] : before) {
        const auto [r, b] = at;
        const BASIC_BLOCK& block = pInfo->programInfo->routines[r].blocks[b];
        // The old count is the limit, so a list that has grown or runs on comes back one too long
        // and fails the comparison below.
        const std::vector<MIR_INST_EXC*> order = ips_schedule::blockInsts(block, input.insts.size());
        std::vector<const MIR_INST_EXC*> now(order.begin(), order.end());
        std::vector<const MIR_INST_EXC*> was = input.insts;
        // Both lists are sorted by address, so the comparison ignores order and finds lost,
        // foreign and repeated instructions.
        std::sort(now.begin(), now.end());
        std::sort(was.begin(), was.end());
        if (now != was) {
            out << ips_schedule::where(r, b) << "the block holds " << order.size() << " instructions, not the "
                << input.insts.size() << " it held\n";
            // The order test below looks instructions up with at(), which would throw for one that
            // has left the block.
            continue;
        }
        std::map<const MIR_INST_EXC*, size_t> position;
        for (size_t i = 0; i < order.size(); ++i) {
            position[order[i]] = i;
        }
        for (const auto& [pFrom, pTo] : input.orders) {
            // Positions must strictly increase: if the producer is now at 4, its consumer has to
            // be at 5 or later.
            if (position.at(pFrom) >= position.at(pTo)) {
                out << ips_schedule::where(r, b) << "instruction " << ips_schedule::name(pTo) << " no longer follows "
                    << ips_schedule::name(pFrom) << "\n";
            }
        }
        std::vector<uint32_t> issue;
        for (const MIR_INST_EXC* p : order) {
            issue.push_back(p->sched[SCM_SCHED_CYCLE]);
        }
        // A single instruction without a recorded cycle leaves the whole block out of the cycle
        // checks, as the sums need the cycle before each group.
        if (cycles && std::find(issue.begin(), issue.end(), SCM_NONE) == issue.end()) {
            recorded[at] = issue;
        }
    }
    // A second walk, since the latencies must come from a DAG of the new order. It runs even when
    // cycles is false; the visitor then returns at once for each block.
    const bool built = ips_schedule::forEachBlockDag(pInfo, [&](uint32_t r, uint32_t b, const DAG_tag* pDag) {
        const auto found = recorded.find({r, b});
        if (found == recorded.end()) {
            return;
        }
        if (pDag == nullptr) {
            out << ips_schedule::where(r, b) << "the DAG of the new order could not be built\n";
            return;
        }
        const BASIC_BLOCK& block = pInfo->programInfo->routines[r].blocks[b];
        // found->second was filled in list order from this same block, so entry i of the cycles
        // belongs to instruction i of the list.
        ips_schedule::cycleFaults(pDag, ips_schedule::blockInsts(block, found->second.size()), found->second,
                                  ips_schedule::where(r, b), out);
    });
    // Failed builds of single blocks are reported inside the visitor; this covers the case where
    // the walk could not start at all.
    if (!built) {
        out << "no memory for the IPS DAG\n";
    }
    return out.str();
}

}  // namespace kqgtest
