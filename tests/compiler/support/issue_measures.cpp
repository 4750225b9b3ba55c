/*
 * Estimates issue time by replaying instructions in list order against a table of results still
 * pending. Each block starts with an empty table, so waits do not carry over from one block to the
 * next. Encoded words are measured separately, by their pair bit alone.
 */
#include "compiler/support/issue_measures.h"

#include <algorithm>

#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/dag_reference.h"
#include "compiler/support/ips_schedule_properties.h"

namespace kqgtest {

namespace issue_measures {
namespace {

constexpr uint32_t kResultLatency = 7;
constexpr uint64_t kPairBit = 1ull << 62;

bool hasOrdinaryResult(const MIR_INST_EXC* pInst) {
    return INST_CAUSES_DEPENDENCY(pInst->opcodeWord) == 0 && pInst->opcodeWord != EU_ITMS;
}

bool readsWithoutWaiting(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmEUOpcode(pInst->opcodeWord);
    const auto inRange = [&](uint32_t low, uint32_t high) { return opcode >= low && opcode <= high; };
    return pInst->opcodeWord == EU_JUMP || inRange(0x1800, 0x1802) || inRange(0x1805, 0x1808) ||
           inRange(0x180A, 0x180D);
}

}  // namespace
}  // namespace issue_measures

// For example, a one-cycle writer at cycle 0 leaves cycle at 1 and its register readable from 8. A
// reader right after it issues at 8 and the total is 9; without the dependency it would be 2.
uint32_t blockIssueCycles(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast) {
    using namespace issue_measures;
    std::map<DagRegister, uint32_t> readable;  // the first cycle each pending result may be read in
    uint32_t cycle = 0;
    for (const MIR_INST_EXC* p = pFirst; p != nullptr; p = p->nextInst) {
        uint32_t issue = cycle;
        if (!readsWithoutWaiting(p)) {
            for (const DagRegister& r : dagReads(p)) {
                const auto it = readable.find(r);
                issue = it != readable.end() ? std::max(issue, it->second) : issue;
            }
        }
        cycle = issue + ipsIssueCycles(p);
        for (const DagRegister& r : dagWrites(p)) {
            if (hasOrdinaryResult(p)) {
                readable[r] = cycle + kResultLatency;
            } else {
                // The new value is not waited for by cycles, and a leftover entry would make its
                // readers wait for the overwritten one.
                readable.erase(r);
            }
        }
        // Tested after the instruction has been counted, so pLast is included.
        if (p == pLast) {
            break;
        }
    }
    return cycle;
}

std::map<BlockKey, uint32_t> programIssueCycles(const SCM_SHADER_INFO_EXC* pInfo) {
    std::map<BlockKey, uint32_t> cycles;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            const BASIC_BLOCK& block = routine.blocks[b];
            if (!block.removed && block.firstMir != nullptr) {
                cycles[{r, b}] = blockIssueCycles(block.firstMir, block.lastMir);
            }
        }
    }
    return cycles;
}

// Five words of which two carry the bit make three units.
uint32_t issueUnits(const std::vector<uint64_t>& words) {
    return static_cast<uint32_t>(
        std::count_if(words.begin(), words.end(), [](uint64_t word) { return (word & issue_measures::kPairBit) == 0; }));
}

}  // namespace kqgtest
