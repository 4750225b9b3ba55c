/*
 * Recomputes which webs are live at once and holds the interference graph or the final colours
 * against that result. The pairs come from a backward walk of each valid, unremoved block that has
 * instructions and a flow record, seeded with the live-out bits stored there, so liveness must be
 * solved first. One check looks the pairs up as graph edges, the other compares the register
 * ranges the webs were given. Both read the active tables of the shader info, so switching the
 * active class changes what they examine. ColouringRun numbers its nodes like the webs and writes
 * those numbers back into the webs, which is how later queries get from a web to its node.
 */
#include "compiler/support/allocation_reference.h"

#include <map>
#include <sstream>
#include <vector>

#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/backend/scm_resources_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_reference.h"

namespace kqgtest {

namespace {

const DEFINITIONS_LIST_EXC& definitionsOf(SCM_SHADER_INFO_EXC* pInfo) { return *pInfo->programInfo->activeDefs; }
const USES_LIST_EXC& usagesOf(SCM_SHADER_INFO_EXC* pInfo) { return *pInfo->programInfo->activeUses; }
const WEBS_LIST_EXC& websOf(SCM_SHADER_INFO_EXC* pInfo) { return *pInfo->programInfo->activeWebs; }

// Which definitions each instruction makes and which it reads (from the usage chains).
struct InstructionDefs {
    // Keys are only compared here, never dereferenced, because defInst can hold a marker value
    // instead of a real instruction.
    std::map<const MIR_INST_EXC*, std::vector<uint32_t>> made;
    std::map<const MIR_INST_EXC*, std::set<uint32_t>> read;

    explicit InstructionDefs(SCM_SHADER_INFO_EXC* pInfo) {
        const DEFINITIONS_LIST_EXC& defs = definitionsOf(pInfo);
        const USES_LIST_EXC& uses = usagesOf(pInfo);
        for (uint32_t d = 0; d < defs.count; ++d) {
            made[defs.definitions[d].defInst].push_back(d);
            // An index at or past the use count ends the chain. The set in read folds several uses
            // of one definition by the same instruction into one entry.
            for (uint32_t u = defs.definitions[d].firstUse; u < uses.count; u = uses.usages[u].nextUseOfDef) {
                read[uses.usages[u].useInst].insert(d);
            }
        }
    }
};

// An execution predicate that lets every live lane write, or none.
bool unpredicated(const MIR_INST_EXC* pInst) {
    return !pInst->pred[3].present || pInst->pred[3].regNo == SCM_PRED_LIVE_LANES;
}

// One block backwards from its live-out definitions.
void blockPairs(SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK& block, const uint32_t* pLiveOut,
                const InstructionDefs& table, WebPairs* pPairs) {
    // The live set holds definition indices, not webs, since one definition of a web can end while
    // another stays live.
    const DEFINITIONS_LIST_EXC& defs = definitionsOf(pInfo);
    std::set<uint32_t> live;
    for (uint32_t d = 0; d < defs.count; ++d) {
        if (scmFlowBit(pLiveOut, d)) {
            live.insert(d);
        }
    }
    // The walk includes firstMir but does not follow its prevInst, so it stays inside the block.
    for (const MIR_INST_EXC* p = block.lastMir; p != nullptr; p = p == block.firstMir ? nullptr : p->prevInst) {
        const auto made = table.made.find(p);
        // Pairs are taken before the live set changes, so it still holds what is live just after
        // the instruction. A definition nobody reads therefore still conflicts with everything
        // live across it.
        for (uint32_t d : made != table.made.end() ? made->second : std::vector<uint32_t>{}) {
            const uint32_t a = defs.definitions[d].defWeb;
            for (uint32_t e : live) {
                const uint32_t b = defs.definitions[e].defWeb;
                // Definitions of one web may share a register, so they form no pair. Ordering the
                // two indices stores webs 5 and 2 as (2, 5) whichever one is being defined.
                if (a != b && a < websOf(pInfo).count && b < websOf(pInfo).count) {
                    pPairs->insert({std::min(a, b), std::max(a, b)});
                }
            }
        }
        // The definitions it makes end; an unpredicated write ends every definition of
        // the general registers it writes.
        std::set<uint32_t> written;
        // A predicated write may leave the old value in some lanes, so older definitions of the
        // register stay live above it. EU_ITMS likewise ends only the definitions it makes itself.
        if (unpredicated(p) && scmWritesDestination(p) && p->dst.regKind == SCM_KIND_GENERAL && p->opcodeWord != EU_ITMS) {
            for (uint32_t c = 0; c < 4; ++c) {
                // Bit c of the mask stands for channel c: a mask of 0101 in binary adds channels 0
                // and 2.
                if ((scmMirWrittenChannels(p) >> c) & 1) {
                    written.insert(scmRegChannelOf(p->dst.regNo, c));
                }
            }
        }
        for (auto it = live.begin(); it != live.end();) {
            const DEFINITION_EXC& def = defs.definitions[*it];
            const bool ends = def.defInst == p || (written.count(def.defReg) && def.defReg <= SCM_REG_INPUT_SLOT_LAST);
            it = ends ? live.erase(it) : std::next(it);
        }
        // Reads are added after the ending step. An instruction that reads and overwrites one
        // register needs the old definition live above it, and the reverse order would erase it.
        const auto read = table.read.find(p);
        if (read != table.read.end()) {
            live.insert(read->second.begin(), read->second.end());
        }
    }
}

std::string webText(SCM_SHADER_INFO_EXC* pInfo, uint32_t web) {
    const DEFINITION_EXC& def = definitionsOf(pInfo).definitions[websOf(pInfo).webs[web].firstDef];
    std::ostringstream text;
    text << "web " << web << " (register " << def.defReg << ", colour " << websOf(pInfo).webs[web].webColour << ")";
    return text.str();
}

// The registers a web occupies: one lane, or an array's run of quads.
std::pair<uint32_t, uint32_t> registersOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t web) {
    // The range is half open. An array at colour 8 with a group size of 2 takes 4 * 2 registers
    // and gives {8, 16}, while a web of one lane at 8 gives {8, 9}.
    const DEFINITION_EXC& def = definitionsOf(pInfo).definitions[websOf(pInfo).webs[web].firstDef];
    const uint32_t colour = websOf(pInfo).webs[web].webColour;
    const uint32_t count = (def.defFlags & SCM_DEF_ARRAY) ? 4 * scmDefGroupSize(def.defFlags) : 1;
    return {colour, colour + count};
}

}  // namespace

WebPairs referenceLivePairs(SCM_SHADER_INFO_EXC* pInfo) {
    const InstructionDefs table(pInfo);
    WebPairs pairs;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        // The first slot that is not valid ends the scan of the routine, whereas a removed block
        // is only skipped.
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            const BASIC_BLOCK& block = routine.blocks[b];
            const BLOCKFLOW_EXC* pRecord = scmFlowRecordOf(&routine, b);
            if (!block.removed && block.lastMir != nullptr && pRecord != nullptr) {
                blockPairs(pInfo, block, pRecord->vecC, table, &pairs);
            }
        }
    }
    return pairs;
}

::testing::AssertionResult livePairsInterfere(SCM_SHADER_INFO_EXC* pInfo, const COLORING_INFO_EXC& coloring) {
    // Only missing edges fail. An edge between webs that are never live at once is not reported,
    // and the first failing pair ends the check.
    for (const auto& [a, b] : referenceLivePairs(pInfo)) {
        const uint32_t na = websOf(pInfo).webs[a].webNode;
        const uint32_t nb = websOf(pInfo).webs[b].webNode;
        // The range tests come first, so a web whose webNode is not a node of this run fails
        // without reaching the graph lookup.
        if (na >= coloring.nodeCount || nb >= coloring.nodeCount || !scmInterferenceExists_exc(&coloring, na, nb)) {
            std::ostringstream dbg;
            // Lists every definition of both webs for the failure text. Values of defInst from -3
            // upwards, seen as unsigned, are markers and must not be dereferenced, so they print
            // as pseudo.
            for (uint32_t w : {a, b}) for (uint32_t d = websOf(pInfo).webs[w].firstDef; d < definitionsOf(pInfo).count; d = definitionsOf(pInfo).definitions[d].nextDefInWeb) { const MIR_INST_EXC* p = definitionsOf(pInfo).definitions[d].defInst; dbg << " [w" << w << " d" << d << " reg " << definitionsOf(pInfo).definitions[d].defReg; if (reinterpret_cast<uintptr_t>(p) < static_cast<uintptr_t>(-3)) dbg << " op " << std::hex << p->opcodeWord << std::dec << " kind " << p->dst.regKind << " dreg " << p->dst.regNo << " rep " << p->repeatNo << " pred " << p->pred[3].present << " blk " << p->blockNo << " rt " << p->routineNo; else dbg << " pseudo"; dbg << "]"; }
            return ::testing::AssertionFailure() << webText(pInfo, a) << " and " << webText(pInfo, b)
                                                 << " are live at once but do not interfere" << dbg.str();
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult allocationHolds(SCM_SHADER_INFO_EXC* pInfo, uint32_t limit, uint32_t base) {
    for (const auto& [a, b] : referenceLivePairs(pInfo)) {
        const auto ra = registersOf(pInfo, a);
        const auto rb = registersOf(pInfo, b);
        // Half-open ranges overlap when each starts before the other ends: {8, 16} and {15, 16}
        // collide, {8, 16} and {16, 17} do not.
        if (ra.first < rb.second && rb.first < ra.second) {
            return ::testing::AssertionFailure() << webText(pInfo, a) << " and " << webText(pInfo, b)
                                                 << " are live at once in one register";
        }
    }
    const DEFINITIONS_LIST_EXC& defs = definitionsOf(pInfo);
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> groupStart;  // key: quad and lane-0 colour offset
    for (uint32_t d = 0; d < defs.count; ++d) {
        const DEFINITION_EXC& def = defs.definitions[d];
        const uint32_t colour = websOf(pInfo).webs[def.defWeb].webColour;
        // The bound is exclusive, so with the defaults 251 is the highest colour accepted.
        // Definitions flagged SCM_DEF_IO are exempt.
        if (colour >= limit + base && !(def.defFlags & SCM_DEF_IO)) {
            return ::testing::AssertionFailure() << webText(pInfo, def.defWeb) << " is at or above " << limit + base;
        }
        if (!scmIsGroupedDef(def)) {
            continue;
        }
        // In lane order: every member's colour lies its own channel's distance from one
        // start, inside one quad.
        const uint32_t lane = def.defReg & 3;
        // Colour 22 at lane 2 gives {20, 0}, and so does colour 23 at lane 3, so they agree.
        // Colour 21 at lane 2 gives {20, 3} and fails beside them. Unsigned wrap is harmless
        // because only the low two bits are kept.
        const std::pair<uint32_t, uint32_t> start{colour & ~3u, (colour - lane) & 3};
        // The first member met sets the start for its group key. For later members insert leaves
        // that entry alone and returns it for comparison.
        const auto [it, fresh] = groupStart.insert({def.groupKey, start});
        if (!fresh && it->second != start) {
            return ::testing::AssertionFailure() << "group " << def.groupKey << ": " << webText(pInfo, def.defWeb)
                                                 << " at lane " << lane << " leaves its quad or lane order";
        }
    }
    return ::testing::AssertionSuccess();
}

ColouringRun::ColouringRun(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) {
    WEBS_LIST_EXC& webs = *pInfo->programInfo->activeWebs;
    coloring_.nodeCount = webs.count;
    EXPECT_EQ(scmAllocateNodesSpace_exc(pInfo, &coloring_), SCM_STATUS_SUCCESS);
    for (uint32_t n = 0; n < webs.count; ++n) {
        const DEFINITION_EXC& def = definitionsOf(pInfo).definitions[webs.webs[n].firstDef];
        // This link lets made, read and livePairsInterfere turn a web into a node. A later run
        // over the same webs overwrites it.
        webs.webs[n].webNode = n;
        coloring_.nodes[n] = {};
        coloring_.nodes[n].nodeWeb = n;
        coloring_.nodes[n].nodeReg = def.defReg;
        coloring_.nodes[n].colour = -1;
        coloring_.nodes[n].defFlags = def.defFlags;
        coloring_.nodes[n].groupKey = def.groupKey;
    }
}

// The shader info must outlive the run, since it is needed again here to free the nodes.
ColouringRun::~ColouringRun() { scmFreeNodesSpace_exc(info_, &coloring_); }

// Goes from the definition to its web and then to the node, and passes SCM_NONE on when the
// instruction makes no such definition.
uint32_t ColouringRun::made(MIR_INST_EXC* pInst, uint32_t reg) {
    const uint32_t d = scmFindDefForInst_exc(info_, reg, pInst, 1);
    return d != SCM_NONE ? websOf(info_).webs[definitionsOf(info_).definitions[d].defWeb].webNode : SCM_NONE;
}

uint32_t ColouringRun::read(MIR_INST_EXC* pInst, uint32_t reg) {
    const uint32_t web = scmFindMirRegNoWeb_exc(info_, reg, pInst, 1);
    return web != SCM_NONE ? websOf(info_).webs[web].webNode : SCM_NONE;
}

// False also comes back for an index outside the graph, so a test expecting no interference should
// first make sure both nodes were found.
bool ColouringRun::interfere(uint32_t a, uint32_t b) const {
    return a < coloring_.nodeCount && b < coloring_.nodeCount && scmInterferenceExists_exc(&coloring_, a, b);
}

// A failed ASSERT leaves only this function, so a caller that must not go on has to check
// HasFatalFailure.
void AllocationTest::analyse(IrProgram& ir) {
    buildTables(ir, SCM_CLASS_GENERAL);
    ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_TRUE(liveDefinitionsAgree(info()));
}

// Only the solver's status is asserted here; the live sets are not compared with the reference.
void AllocationTest::analysePredicates(IrProgram& ir) {
    buildTables(ir, SCM_CLASS_PREDICATE);
    ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
}

uint32_t AllocationTest::colourOf(MIR_INST_EXC* pInst, uint32_t reg) {
    const uint32_t d = scmFindDefForInst_exc(info(), reg, pInst, 1);
    // EXPECT_NE records the failure but lets the function continue, so the return guards the table
    // lookup against SCM_NONE itself.
    EXPECT_NE(d, SCM_NONE);
    return d != SCM_NONE ? webs().webs[def(d).defWeb].webColour : SCM_NONE;
}

}  // namespace kqgtest
