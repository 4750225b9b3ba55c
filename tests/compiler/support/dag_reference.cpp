/*
 * Works out from the instructions alone which of them must keep their order, and checks a
 * dependency graph against that. dagReads and dagWrites list the register channels an instruction
 * touches, and mustFollow compares these sets and adds the orders that registers do not show.
 * dagFaults then looks for node pairs that need an order but have no path between them, while
 * groupNodeFaults compares the nodes' contents with the links between bundled instructions. Both
 * only read the graph and return one line of text per fault, so an empty string means that none
 * was found.
 */
#include "compiler/support/dag_reference.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace kqgtest {

namespace {

// The upper half of the word holds attribute bits; comparisons with the EU_ constants use the
// whole word instead.
uint32_t opcodeOf(const MIR_INST_EXC* p) { return p->opcodeWord & 0xFFFF; }
bool between(uint32_t v, uint32_t first, uint32_t last) { return v >= first && v <= last; }
bool isSample(uint32_t op) { return between(op, 0xF00, 0xFFF) && op != 0xFF0; }
bool isMemory(uint32_t op) { return between(op, 0x1810, 0x18E0); }
bool isEmit(uint32_t op) {
    return between(op, 0x1800, 0x1802) || between(op, 0x1805, 0x1808) || between(op, 0x180A, 0x180D);
}
// Operands of other kinds take no part in register dependencies.
bool hasRegisterFile(uint32_t kind) { return kind == SCM_KIND_GENERAL || kind == SCM_KIND_PREDICATE; }
// Channel mask of a repeated instruction: repeatNo 0, 1 and 2 give 1, 3 and 7, and from 3 on all
// four channels.
uint32_t repeated(const MIR_INST_EXC* p) { return p->repeatNo >= 3 ? 0xF : (2u << p->repeatNo) - 1; }

// Enters the channels one by one, so two instructions that use different channels of a register do
// not meet.
void add(std::set<DagRegister>* pSet, uint32_t kind, uint32_t reg, uint32_t channels) {
    for (uint32_t c = 0; c < 4; ++c) {
        if ((channels >> c) & 1) {
            pSet->insert({kind, scmRegChannelOf(reg, c)});
        }
    }
}

}  // namespace

// Starts from the repeat mask and narrows it for operations that read fewer channels. A channel
// listed too many makes mustFollow ask for an order that is not needed; one left out hides a
// missing edge.
std::set<DagRegister> dagReads(const MIR_INST_EXC* p) {
    std::set<DagRegister> reads;
    const uint32_t op = opcodeOf(p);
    // Attribute bits tell whether the first two sources are read; for the third the opcode range
    // decides.
    const bool readSource[3] = {(p->opcodeWord & EU_ATTR_SRC0) != 0, (p->opcodeWord & EU_ATTR_SRC1) != 0,
                                op < 0x400 || between(op, 0x180A, 0x180D)};
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = p->src[s];
        if (!readSource[s] || !hasRegisterFile(src.regKind)) {
            continue;
        }
        // A source without replication reads one channel, however often the instruction repeats.
        uint32_t channels = (src.chanSel & SCM_SRC_NO_REPLICATION) != 0 ? 1 : repeated(p);
        if (s == 0 && (isSample(op) || isMemory(op))) {
            channels &= (scmMirFlagWord(p, 0) >> SCM_MIRF_CHANNEL_MASK) & 0xF;
        }
        // Loads by index and the input and interpolation operations read their index or
        // address from channel 0 only.
        const bool indexOnly =
            op == 0xE00 || op == 0xE02 || (between(op, 0x1001, 0x1440) && op != 0x112A && op != 0x112B);
        if (s < 2 && indexOnly) {
            channels &= 1;
        }
        // These operations take the data to store from the second source, so the memory mask
        // limits its channels. Those from 0x1880 to 0x18B0 also write a destination under the same
        // mask in dagWrites.
        const bool stored = op == 0x1812 || op == 0x1813 || op == 0x1816 || op == 0x1817 || op == 0x181A ||
                            op == 0x181B || between(op, 0x1880, 0x18B0);
        if (s == 1 && stored) {
            channels &= scmMirFlagField(p, SCM_MIRF_MEMORY_MASK, 4);
        }
        add(&reads, src.regKind, src.regNo, channels);
    }
    // EU_ITMS reads the register in its destination field; dagWrites leaves it out for the same
    // reason.
    if (p->opcodeWord == EU_ITMS && hasRegisterFile(p->dst.regKind)) {
        add(&reads, p->dst.regKind, p->dst.regNo, repeated(p));
    }
    for (const MIR_PREDICATE& pred : p->pred) {
        if (pred.present) {
            add(&reads, SCM_KIND_PREDICATE, pred.regNo, 1);
        }
    }
    return reads;
}

// Takes the channels from the sample mask, the memory mask or the repeat count, depending on the
// operation. Unlike isSample, the range used here includes 0xFF0.
std::set<DagRegister> dagWrites(const MIR_INST_EXC* p) {
    std::set<DagRegister> writes;
    const uint32_t op = opcodeOf(p);
    if ((p->opcodeWord & EU_ATTR_DST) != 0 && p->opcodeWord != EU_ITMS && hasRegisterFile(p->dst.regKind)) {
        uint32_t channels = repeated(p);
        if (between(op, 0xF00, 0xFFF)) {
            channels = p->sampleMask & 0xF;
        } else if (between(op, 0x1810, 0x1811) || between(op, 0x1814, 0x1815) || between(op, 0x1818, 0x1819) ||
                   between(op, 0x1880, 0x18B0)) {
            channels = scmMirFlagField(p, SCM_MIRF_MEMORY_MASK, 4);
        } else if (p->opcodeWord == EU_FMAC || p->opcodeWord == EU_IMAC24 || p->opcodeWord == EU_IMAC16) {
            // These write one channel even when they repeat.
            channels = 1;
        }
        add(&writes, p->dst.regKind, p->dst.regNo, channels);
    }
    // Stands apart from the destination test, because an instruction without a destination can
    // still set these predicate registers.
    if (scmMirFlag(p, SCM_MIRF_SETS_CC)) {
        for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
            add(&writes, SCM_KIND_PREDICATE, reg, 1);
        }
    }
    return writes;
}

// The arguments must come in program order, as the rules are not symmetric. A shared register
// orders two instructions when at least one of them writes it; two reads are free to swap.
bool mustFollow(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater) {
    const auto meet = [](const std::set<DagRegister>& a, const std::set<DagRegister>& b) {
        return std::any_of(a.begin(), a.end(), [&](const DagRegister& r) { return b.count(r) != 0; });
    };
    const auto earlierWrites = dagWrites(pEarlier);
    const auto laterWrites = dagWrites(pLater);
    if (meet(earlierWrites, dagReads(pLater)) || meet(earlierWrites, laterWrites) ||
        meet(dagReads(pEarlier), laterWrites)) {
        return true;
    }
    const uint32_t a = opcodeOf(pEarlier);
    const uint32_t b = opcodeOf(pLater);
    const bool barrierA = pEarlier->opcodeWord == EU_SYNC || pEarlier->opcodeWord == EU_GM_SYNC;
    const bool barrierB = pLater->opcodeWord == EU_SYNC || pLater->opcodeWord == EU_GM_SYNC;
    const bool scratchA = pEarlier->opcodeWord == EU_ITMS || pEarlier->opcodeWord == EU_ITML;
    constexpr uint32_t kWritesCarry = 0x8000000;
    constexpr uint32_t kReadsCarry = 0x10000000;
    // Carry follows the same rule as registers: a writer stays behind earlier writers and readers,
    // a reader behind earlier writers, and two readers are free.
    const bool carry = ((pLater->opcodeWord & kWritesCarry) != 0 &&
                        (pEarlier->opcodeWord & (kWritesCarry | kReadsCarry)) != 0) ||
                       ((pLater->opcodeWord & kReadsCarry) != 0 && (pEarlier->opcodeWord & kWritesCarry) != 0);
    // A branch or jump stays behind whatever comes before it. Barriers are ordered against memory
    // operations, emits among themselves, and so are the operations from 0xD00 to 0xD05. For
    // scratch, EU_ITMS waits for both kinds and EU_ITML for EU_ITMS, so two EU_ITML may swap.
    return (pLater->opcodeWord & EU_ATTR_BRANCH) != 0 || pLater->opcodeWord == EU_JUMP ||
           (barrierA && isMemory(b)) || (barrierB && isMemory(a)) || (isEmit(a) && isEmit(b)) ||
           (pLater->opcodeWord == EU_ITMS && scratchA) ||
           (pLater->opcodeWord == EU_ITML && pEarlier->opcodeWord == EU_ITMS) ||
           (between(a, 0xD00, 0xD05) && between(b, 0xD00, 0xD05)) || carry;
}

namespace {

// The opcode word and the registers read and written, for a fault's line.
std::string describe(const MIR_INST_EXC* p) {
    std::ostringstream text;
    // std::hex stays in force for the stream, so the register numbers are hexadecimal too.
    text << "opcode " << std::hex << p->opcodeWord << " reads";
    for (const DagRegister& r : dagReads(p)) {
        text << " " << r.kind << ":" << r.reg;
    }
    text << " writes";
    for (const DagRegister& r : dagWrites(p)) {
        text << " " << r.kind << ":" << r.reg;
    }
    return text.str();
}

}  // namespace

// Checks the edge lists first, then the order of the nodes, taking node numbers as program order.
// An order the graph enforces without need is not reported.
std::string dagFaults(const DAG_tag* pDag) {
    std::ostringstream faults;
    const uint32_t count = pDag->nodeCount;
    // reach[i]: the nodes a path leads to from node i, walked from the last node back.
    std::vector<std::vector<bool>> reach(count, std::vector<bool>(count, false));
    // Going backwards, the row of a later node is complete before an earlier node copies it. With
    // edges 0 -> 1 and 1 -> 2, node 1 reaches 2 first, and node 0 then gets 1 and, through it, 2.
    for (uint32_t i = count; i-- > 0;) {
        uint32_t preds = 0;
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[i].predEdges; e != nullptr; e = e->nextPred) {
            ++preds;
        }
        if (preds != pDag->nodes[i].pendingPreds) {
            faults << "node " << i << " has " << preds << " predecessors but waits for "
                   << pDag->nodes[i].pendingPreds << "\n";
        }
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[i].succEdges; e != nullptr; e = e->nextSucc) {
            // A bad edge is reported and skipped; followed, it could index past the table or read
            // a row not yet filled.
            if (e->fromNode != i || e->toNode <= i || e->toNode >= count) {
                faults << "edge " << e->fromNode << " -> " << e->toNode << " leaves node " << i
                       << " out of order\n";
                continue;
            }
            reach[i][e->toNode] = true;
            for (uint32_t j = e->toNode + 1; j < count; ++j) {
                if (reach[e->toNode][j]) {
                    reach[i][j] = true;
                }
            }
        }
    }
    for (uint32_t j = 0; j < count; ++j) {
        for (uint32_t i = 0; i < j; ++i) {
            // A path of any length is enough, so a direct edge is not required.
            if (reach[i][j]) {
                continue;
            }
            const DAG_NODE_EXC_tag& earlier = pDag->nodes[i];
            const DAG_NODE_EXC_tag& later = pDag->nodes[j];
            // Limits the report to one line for a pair of nodes, even if several of their
            // instructions conflict.
            bool reported = false;
            for (uint32_t a = 0; a < earlier.instCount && !reported; ++a) {
                for (uint32_t b = 0; b < later.instCount && !reported; ++b) {
                    if (mustFollow(earlier.insts[a], later.insts[b])) {
                        faults << "node " << j << " (" << describe(later.insts[b]) << ") may pass node " << i << " ("
                               << describe(earlier.insts[a]) << ")\n";
                        reported = true;
                    }
                }
            }
        }
    }
    return faults.str();
}

// Expects at least one instruction in a node, since the last one is read below. Neighbours in a
// node must be a bundle's consecutive members, or an instruction followed directly by its
// EU_SAMP_EX.
std::string groupNodeFaults(const DAG_tag* pDag) {
    std::ostringstream faults;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        // Written as k + 1 < instCount so that the unsigned count is not decreased below zero.
        for (uint32_t k = 0; k + 1 < node.instCount; ++k) {
            const MIR_INST_EXC* p = node.insts[k];
            const bool extension = node.insts[k + 1]->opcodeWord == EU_SAMP_EX && p->nextInst == node.insts[k + 1];
            if (!extension &&
                (!scmMirFlag(p, SCM_MIRF_BUNDLE) || p->partner != node.insts[k + 1] || p->nextInst != p->partner)) {
                // std::dec is restored because the stream lives on and the node numbers are
                // printed in decimal.
                faults << "node " << n << " holds " << std::hex << node.insts[k + 1]->opcodeWord << std::dec
                       << " that is not the next member of " << std::hex << p->opcodeWord << std::dec << "\n";
            }
        }
        const MIR_INST_EXC* pLast = node.insts[node.instCount - 1];
        // A group may go on in the next node only when this one already holds four instructions;
        // with fewer, there was room for the next member.
        if (node.instCount < 4 && scmMirFlag(pLast, SCM_MIRF_BUNDLE) && pLast->partner != nullptr &&
            n + 1 < pDag->nodeCount && pDag->nodes[n + 1].insts[0] == pLast->partner) {
            faults << "node " << n << " leaves the next member of its group to node " << n + 1 << "\n";
        }
    }
    return faults.str();
}

}  // namespace kqgtest
