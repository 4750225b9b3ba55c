/*
 * Assigns hardware registers to the nodes of an interference graph, for general (CRF) registers
 * and for predicates, and rewrites predicate webs that got none. The graph is a symmetric bit
 * matrix plus a degree and flags per node. A colouring takes nodes out of a working copy of the
 * matrix onto a stack, puts the built matrix back, then pops the stack and gives each popped node
 * a colour its neighbours leave free. Spill costs must be computed beforehand, since they pick the
 * node to take out when degrees are too high. Nodes left without a colour are marked spilled for a
 * later pass.
 */
#include "compiler/backend/scm_coloring_exc.h"

#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <map>
#include <span>
#include <vector>

#include "compiler/backend/combine_breaking.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

// ---- records ----------------------------------------------------------------------------

const DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
const USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }
WEBS_LIST_EXC* websOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeWebs; }

// Row n holds one bit per possible neighbour. An edge between a and b is stored twice, in row a
// and in row b, so code that changes one bit has to change its mirror and both degrees as well.
// The product is formed in size_t so that a large graph does not wrap in 32 bits.
uint32_t* rowOf(const COLORING_INFO_EXC* pColoring, uint32_t n) {
    return pColoring->interference + static_cast<size_t>(n) * scmColoringRowWords(pColoring);
}

// The array flag outranks the group flag: a node carrying both is handled as an array here and in
// the tests below, so it is placed as one run and not lane by lane.
bool isGroupMember(const ADJACENCY_INFO_EXC& node) {
    return (node.defFlags & SCM_DEF_GROUPED) && !(node.defFlags & SCM_DEF_ARRAY);
}
// Plain nodes are the ones that go through simplification by degree. Groups, arrays and fixed
// registers are put on the stack by separate passes, so this test also decides how many stack
// slots are reserved for the simplified part.
bool isPlain(const ADJACENCY_INFO_EXC& node) {
    return (node.defFlags & (SCM_DEF_GROUPED | SCM_DEF_IO | SCM_DEF_ARRAY)) == 0;
}
bool isFixed(const ADJACENCY_INFO_EXC& node) { return (node.defFlags & SCM_DEF_IO) != 0; }
bool isArray(const ADJACENCY_INFO_EXC& node) { return (node.defFlags & SCM_DEF_ARRAY) != 0; }
bool isInputReg(uint32_t reg) { return reg >= SCM_REG_INPUT_SLOT_BASE && reg <= SCM_REG_INPUT_SLOT_LAST; }

// The channel base of a group member's group.
uint32_t channelBase(const ADJACENCY_INFO_EXC& node) {
    return (node.defFlags & SCM_DEF_CHANNEL_MASK) >> SCM_DEF_CHANNEL_SHIFT;
}

// Colour 0 is a real register, so the mark for an uncoloured node is a negative value. This test
// is wider than isColoured: a node that takes its colour from an I/O map has a colour but no bit
// in the coloured set, and plain() depends on that difference.
bool hasColour(const ADJACENCY_INFO_EXC& node) { return node.colour >= 0; }
bool isColoured(const COLORING_INFO_EXC* pColoring, uint32_t n) { return scmFlowBit(pColoring->colouredSet, n); }

// The members of a register group by lane: the channel counted from the group's channel
// base. Groups that reads joined may mix bases; their members go by their own channel, which
// keeps the register order. A lane may hold several webs: definitions of one register in
// turn, which a group read joined; they take one register together.
struct GroupLanes {
    // The members lane by lane, each lane's in node order: lane k is members[start[k]] up to
    // members[start[k + 1]].
    std::vector<uint32_t> members;
    std::array<uint32_t, 5> start{};

    // Walks the whole node table, which costs time in proportion to the graph for one group. A
    // colouring that asks for many groups uses GroupMembers instead, which makes the walk once.
    GroupLanes(const COLORING_INFO_EXC* pColoring, uint32_t groupKey) {
        std::vector<uint32_t> inGroup;
        for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
            if (isGroupMember(pColoring->nodes[n]) && pColoring->nodes[n].groupKey == groupKey) {
                inGroup.push_back(n);
            }
        }
        place(pColoring, inGroup.data(), inGroup.data() + inGroup.size());
    }

    // From the group's members in node order.
    GroupLanes(const COLORING_INFO_EXC* pColoring, const uint32_t* pFirst, const uint32_t* pEnd) {
        place(pColoring, pFirst, pEnd);
    }

    // One member alone in lane 0.
    explicit GroupLanes(uint32_t n) : members{n}, start{0, 1, 1, 1, 1} {}

    std::span<const uint32_t> lane(uint32_t k) const {
        return {members.data() + start[k], members.data() + start[k + 1]};
    }

    // A counting sort by lane that keeps node order inside a lane. The counts go one place to the
    // right, so that the running sum turns them into start positions: two members in lane 0 and
    // one in lane 2 give counts {0,2,0,1,0} and then starts {0,2,2,3,3}. The object must be fresh
    // when this runs, because the counts are added to what start already holds.
    void place(const COLORING_INFO_EXC* pColoring, const uint32_t* pFirst, const uint32_t* pEnd) {
        // With no members the loop body does not run, so the first pointer is not read and null
        // pointers may be passed for an empty group.
        bool oneBase = true;
        for (const uint32_t* p = pFirst; p != pEnd; ++p) {
            oneBase = oneBase && channelBase(pColoring->nodes[*p]) == channelBase(pColoring->nodes[*pFirst]);
        }
        const auto laneOfMember = [&](uint32_t n) {
            const ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
            // With one common base of 1, registers of channels 1 and 2 land in lanes 0 and 1; if
            // the bases differ, the same two registers land in lanes 1 and 2. The mask keeps the
            // result in 0 to 3 also when the subtraction goes below zero.
            return (node.nodeReg - (oneBase ? channelBase(node) : 0)) & 3;
        };
        for (const uint32_t* p = pFirst; p != pEnd; ++p) {
            ++start[laneOfMember(*p) + 1];
        }
        for (uint32_t k = 0; k < 4; ++k) {
            start[k + 1] += start[k];
        }
        members.resize(start[4]);
        std::array<uint32_t, 4> filled = {start[0], start[1], start[2], start[3]};
        for (const uint32_t* p = pFirst; p != pEnd; ++p) {
            members[filled[laneOfMember(*p)]++] = *p;
        }
    }

    // Answers 4, one past the last lane, for a node that is not in the group. colourGroup uses the
    // answer as an offset, so it has to ask with a node taken from the same group.
    uint32_t laneOf(uint32_t n) const {
        for (uint32_t k = 0; k < 4; ++k) {
            for (uint32_t member : lane(k)) {
                if (member == n) {
                    return k;
                }
            }
        }
        return 4;
    }
};

// The members of every register group in node order, gathered in one walk over the nodes
// when a group is first asked for, for a colouring during which no node changes its group.
class GroupMembers {
public:
    explicit GroupMembers(const COLORING_INFO_EXC* pColoring) : coloring_(pColoring) {}

    // The table has at least one entry once gathered, even when the graph has no groups, so the
    // empty test lets the walk happen a single time. A key above the highest one in use gives an
    // empty group.
    GroupLanes lanes(uint32_t groupKey) {
        if (start_.empty()) {
            gather(coloring_);
        }
        if (groupKey + 1u >= start_.size()) {
            return GroupLanes(coloring_, nullptr, nullptr);
        }
        return GroupLanes(coloring_, members_.data() + start_[groupKey], members_.data() + start_[groupKey + 1]);
    }

private:
    // The same counting sort as in GroupLanes, with group keys in place of lanes. If nodes 5, 7
    // and 9 have the keys 0, 2 and 0, the starts become {0,2,2,3} and the members {5,9,7}, so key
    // 1 is an empty range. The first loop finds the table size from the keys themselves and does
    // not rely on a group count kept elsewhere.
    void gather(const COLORING_INFO_EXC* pColoring) {
        uint32_t keys = 0;
        for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
            if (isGroupMember(pColoring->nodes[n]) && pColoring->nodes[n].groupKey >= keys) {
                keys = pColoring->nodes[n].groupKey + 1u;
            }
        }
        start_.assign(keys + 1, 0);
        for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
            if (isGroupMember(pColoring->nodes[n])) {
                ++start_[pColoring->nodes[n].groupKey + 1u];
            }
        }
        for (uint32_t k = 0; k < keys; ++k) {
            start_[k + 1] += start_[k];
        }
        members_.resize(start_[keys]);
        std::vector<uint32_t> filled(start_.begin(), start_.end() - 1);
        for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
            if (isGroupMember(pColoring->nodes[n])) {
                members_[filled[pColoring->nodes[n].groupKey]++] = n;
            }
        }
    }

    const COLORING_INFO_EXC* coloring_;
    std::vector<uint32_t> start_;
    std::vector<uint32_t> members_;
};

// A definition's instruction writes selected lanes only: samples and masked memory loads.
bool isMaskedLoad(const MIR_INST_EXC* pInst) {
    // The instruction is tested for being a real one before its opcode is read, because the
    // definition lists are also asked about entries whose instruction pointer may not be one.
    return scmIsRealMir(pInst) &&
           (scmIsSampleFamily(scmMirOpcode(pInst)) || scmIsMaskedMemoryLoad(scmMirOpcode(pInst)));
}

// Calls visit(d) for the definitions of web w.
template <typename F>
void forEachDefOfWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, F visit) {
    if (web < websOf(pInfo)->count) {
        scmForEachDefOfWeb(defsOf(pInfo), websOf(pInfo)->webs[web].firstDef, visit);
    }
}

// ---- forbidden colours ------------------------------------------------------------------

// Colours a node may not take: per lane, one bit per quad.
struct Forbidden {
    // Colour c stands for lane c % 4 of quad c / 4, so colour 13 is bit 3 of lane 1. This layout
    // lets a whole quad be tested with one bit position and lets the first free quad of a lane be
    // found with one bit scan.
    uint64_t lanes[4] = {};

    // Colours outside the register file are dropped silently. Callers can therefore pass the
    // negative colour of an uncoloured node, or the tail of a run that passes the end, without a
    // test of their own.
    void forbid(int64_t colour) {
        if (colour >= 0 && colour < SCM_CRF_REGISTERS) {
            lanes[colour % 4] |= 1ull << (colour / 4);
        }
    }
    // A colour beyond the register file reads as free here. The search loops must bound their
    // candidates themselves, as group() does with K.
    bool has(uint32_t colour) const { return colour < SCM_CRF_REGISTERS && ((lanes[colour % 4] >> (colour / 4)) & 1); }
    bool quadFree(uint32_t quad) const {
        for (uint64_t lane : lanes) {
            if ((lane >> quad) & 1) {
                return false;
            }
        }
        return true;
    }

    // A neighbour's colour, with the run of an array and the lanes of a load group.
    void forbidNeighbour(const ADJACENCY_INFO_EXC& neighbour) {
        // An array of size 2 at colour 8 blocks 8 to 15, since its size counts quads. A load group
        // blocks lanes that wrap inside its quad: size 3 at colour 6 blocks 6, 7 and 4, not 8.
        // Members of other groups block just their own colour, because their partners are nodes
        // with edges of their own.
        const int64_t c = neighbour.colour;
        const uint32_t size = scmDefGroupSize(neighbour.defFlags);
        if (isArray(neighbour)) {
            for (uint32_t i = 0; i < 4 * size; ++i) {
                forbid(c + i);
            }
            return;
        }
        forbid(c);
        if (neighbour.defFlags & SCM_DEF_LOAD) {
            for (uint32_t i = 1; i < size; ++i) {
                forbid((c & ~3ll) | ((c + i) & 3));
            }
        }
    }
};

// The base that step 9 of the allocator adds to every colour but the inputs' (compaction).
uint32_t compactionBase(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->labelBase == 4096 ? 4 * pInfo->programInfo->compactedQuads : 0;
}

// The map entry of an I/O or input register, or null beyond the map.
IO_MAP_ENTRY_EXC* ioEntry(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    // The input range is tested first, because the next test is a plain comparison with the patch
    // base. The low 12 bits of the register give the slot and the lane: low bits 22 mean slot 5,
    // lane 2.
    INPUT_MAPPING_EXC* pMap = isInputReg(reg)                     ? &pInfo->inputMap
                              : reg < SCM_REG_PATCH_OUTPUT_BASE  ? &pInfo->outputMap
                                                                 : &pInfo->patchConstMap;
    const uint32_t slot = ((reg & 0xFFF) >> 2);
    return slot < SCM_IO_SLOTS ? &pMap->entries[slot][reg & 3] : nullptr;
}

bool hasLocation(const IO_MAP_ENTRY_EXC* pEntry) {
    return pEntry != nullptr && pEntry->location != SCM_IO_NO_LOCATION;
}

// ---- colour choice by node kind ----------------------------------------------------------

class ColourChoice {
public:
    // With the colouring's group members, when it has them gathered.
    ColourChoice(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n, uint32_t K,
                 GroupMembers* pGroups = nullptr)
        : info_(pInfo), coloring_(pColoring), nodes_(pColoring->nodes), n_(n), K_(K), groups_(pGroups) {}

    // The order of the tests matters, because the flags can overlap: a fixed register goes by its
    // map even if it is also grouped. The result is 1 when the node was dealt with and 0 when no
    // colour fits, which the caller turns into a spill. For a group member, success colours the
    // whole group and not just this node.
    int run() {
        const ADJACENCY_INFO_EXC& node = nodes_[n_];
        if (isFixed(node)) {
            return isInputReg(node.nodeReg) ? input() : io();
        }
        if (isGroupMember(node)) {
            return group();
        }
        return isArray(node) ? array() : plain();
    }

private:
    // Calls visit(j) for every node that interferes with node a: the bits of a's matrix row,
    // in node order.
    template <typename F>
    void forEachNeighbour(uint32_t a, F visit) const {
        scmForEachFlowBit(rowOf(coloring_, a), coloring_->nodeCount, visit);
    }

    // Indexed inputs take the location their map gives.
    int input() {
        // Reports success even when the register lies beyond the map and the node stays at -1, so
        // an input is not counted as a spill. The coloured set is left alone, which is why plain()
        // looks at fixed neighbours separately.
        const IO_MAP_ENTRY_EXC* pEntry = ioEntry(info_, nodes_[n_].nodeReg);
        nodes_[n_].colour = pEntry != nullptr ? static_cast<int32_t>(pEntry->location) : -1;
        return 1;
    }

    // An I/O register with a location keeps it; otherwise its group takes the first quad
    // free in all four lanes, and the map records the four registers.
    int io() {
        const uint32_t reg = nodes_[n_].nodeReg;
        IO_MAP_ENTRY_EXC* pEntry = ioEntry(info_, reg);
        if (hasLocation(pEntry)) {
            nodes_[n_].colour = static_cast<int32_t>(pEntry->location);
            return 1;
        }
        // Without a map entry there is nowhere to record the location, and with K at 0 there is no
        // quad to try; both end as a node without a colour.
        if (pEntry == nullptr || K_ == 0) {
            return 0;
        }
        const Forbidden forbidden = ioForbidden(reg);
        // The quad must be free in four lanes even if the shader uses one, since the map reserves
        // it for the whole slot. For a register in lane 2, with quad 0 taken and quad 1 free, the
        // node gets colour 6 and the map records 4 to 7.
        for (uint32_t q = 0; 4 * q < K_; ++q) {
            if (forbidden.quadFree(q)) {
                nodes_[n_].colour = static_cast<int32_t>(4 * q + (reg & 3));
                scmSetColorUsed_exc(coloring_, n_);
                // Steps back to lane 0 of the slot before writing the four locations. When another
                // register of this slot is popped later it finds its location here and leaves by
                // the first branch, so the four stay together in one quad.
                IO_MAP_ENTRY_EXC* pGroup = pEntry - (reg & 3);
                for (uint32_t l = 0; l < 4; ++l) {
                    pGroup[l].location = 4 * q + l;
                }
                return 1;
            }
        }
        return 0;
    }

    // The colour a node counts with for the I/O quad search: its own, or in a hull shader
    // a fixed node's map location.
    int64_t ioNeighbourColour(uint32_t j) const {
        // A colour already given in this run comes first. In a hull shader a fixed node not yet
        // popped still counts through the location its map holds, so the new quad does not land on
        // a place that is promised but not yet written into the node. The result -1 means that
        // nothing is blocked.
        const ADJACENCY_INFO_EXC& node = nodes_[j];
        if (hasColour(node)) {
            return node.colour;
        }
        if (scmShaderType(info_->shaderVersion) == SCM_SHADER_HULL && isFixed(node)) {
            const IO_MAP_ENTRY_EXC* pEntry = ioEntry(info_, node.nodeReg);
            return hasLocation(pEntry) ? pEntry->location : -1;
        }
        return -1;
    }

    // The colours of the neighbours of every node of the register's quad, and with any such
    // node those of the fixed output registers.
    Forbidden ioForbidden(uint32_t reg) const {
        Forbidden forbidden;
        const auto forbidColour = [&](uint32_t j) {
            const int64_t colour = ioNeighbourColour(j);
            if (colour >= 0) {
                forbidden.forbid(colour);
            }
        };
        // One quad is chosen for four registers, so the neighbours of all nodes in that quad
        // count, not just those of the node being coloured.
        bool inQuad = false;
        for (uint32_t i = 0; i < coloring_->nodeCount; ++i) {
            if (scmRegQuad(nodes_[i].nodeReg) == scmRegQuad(reg)) {
                inQuad = true;
                forEachNeighbour(i, forbidColour);
            }
        }
        for (uint32_t j = 0; inQuad && j < coloring_->nodeCount; ++j) {
            // Fixed registers above the input range block their colours even without an edge to
            // this quad. Inputs are left to their edges.
            if (isFixed(nodes_[j]) && nodes_[j].nodeReg > SCM_REG_INPUT_SLOT_LAST) {
                forbidColour(j);
            }
        }
        return forbidden;
    }

    // ILD groups outside geometry shaders and groups an EMITCLR reads start at lane 0.
    bool quadAligned() {
        // The web of the popped member alone is looked at, through its definitions and their uses,
        // yet the answer sets the step for the whole group. A definition without a real
        // instruction is skipped before its opcode is read.
        bool aligned = false;
        const bool geometry = scmShaderType(info_->shaderVersion) == SCM_SHADER_GEOMETRY;
        forEachDefOfWeb(info_, nodes_[n_].nodeWeb, [&](uint32_t d) {
            const DEFINITION_EXC& def = defsOf(info_)->definitions[d];
            if (!geometry && scmIsRealMir(def.defInst) && scmOpcodeIn(scmMirOpcode(def.defInst), EU_ILD, EU_ILD_IVOL)) {
                aligned = true;
            }
            scmForEachUsage(usesOf(info_), def.firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) {
                const MIR_INST_EXC* pUser = usesOf(info_)->usages[u].useInst;
                aligned = aligned || (scmIsRealMir(pUser) && pUser->opcodeWord == EU_EMITCLR);
            });
        });
        return aligned;
    }

    // A repeated instruction works on consecutive registers, so member k takes colour
    // c + k, every one below K, and a group starts no later in its quad than its highest
    // lane lets it end there: a lane moved past the quad's end back to its start would
    // name one register while the EU writes or reads the one after the quad.
    int group() {
        const GroupLanes group =
            groups_ != nullptr ? groups_->lanes(nodes_[n_].groupKey) : GroupLanes(coloring_, nodes_[n_].groupKey);
        Forbidden forbidden[4];
        uint32_t highestLane = 0;
        // Several webs in one lane will share a register, so the forbidden colours of a lane are
        // the union over its members. A neighbour counts as soon as it has a colour, whether or
        // not it is in the coloured set, which takes in fixed nodes coloured from a map.
        for (uint32_t k = 0; k < 4; ++k) {
            highestLane = group.lane(k).empty() ? highestLane : k;
            for (uint32_t member : group.lane(k)) {
                forEachNeighbour(member, [&](uint32_t j) {
                    if (hasColour(nodes_[j])) {
                        forbidden[k].forbidNeighbour(nodes_[j]);
                    }
                });
            }
        }
        const uint32_t step = quadAligned() ? 4 : 1;
        for (uint32_t c = 0; c < K_; c += step) {
            // With lanes 0 to 2 in use, a start at 5 gives 5, 6 and 7, while a start at 6 is
            // refused because 2 + 2 reaches 4 and would leave the quad. Lanes without members are
            // not tested, so a register taken there does not stop the group.
            bool fits = (c & 3) + highestLane < 4 && c + highestLane < K_;
            for (uint32_t k = 0; k < 4 && fits; ++k) {
                fits = group.lane(k).empty() || !forbidden[k].has(c + k);
            }
            if (fits) {
                for (uint32_t k = 0; k < 4; ++k) {
                    for (uint32_t member : group.lane(k)) {
                        nodes_[member].colour = static_cast<int32_t>(c + k);
                        scmSetColorUsed_exc(coloring_, member);
                    }
                }
                return 1;
            }
        }
        return 0;
    }

    // Looks for a run of whole quads, first fit from register 0. The walk moves one quad at a
    // time, and each start is checked until its first conflict.
    int array() {
        Forbidden forbidden;
        forEachNeighbour(n_, [&](uint32_t j) {
            if (hasColour(nodes_[j])) {
                forbidden.forbidNeighbour(nodes_[j]);
            }
        });
        const uint32_t run = 4 * scmDefGroupSize(nodes_[n_].defFlags);
        for (uint32_t l = 0; l + run <= SCM_CRF_REGISTERS; l += 4) {
            uint32_t conflict = SCM_NONE;
            for (uint32_t r = l; r < l + run && conflict == SCM_NONE; ++r) {
                conflict = forbidden.has(r) ? r : SCM_NONE;
            }
            if (conflict != SCM_NONE) {
                // A conflict at or above K ends the search: starts are tried in rising order, so a
                // later start would either cover the same register or lie beyond it. A conflict
                // below K just moves the start on by one quad.
                if (conflict >= K_) {
                    return 0;
                }
                continue;
            }
            // The run has to end below K as well as be free. With K at 24 and an array of two
            // quads, starts 0, 4, 8 and 12 are accepted and 16 is refused.
            if (l + run >= K_) {
                return 0;
            }
            nodes_[n_].colour = static_cast<int32_t>(l);
            scmSetColorUsed_exc(coloring_, n_);
            // The start is also stored in the array's own record, when there is one, so the node
            // and the record have to be changed together.
            XSHARP_INFO_EXC* pArray = scmGetXSharpInfo_exc(info_, scmXSharpArrayOf(nodes_[n_].nodeReg));
            if (pArray != nullptr) {
                pArray->colourBase = l;
            }
            return 1;
        }
        return 0;
    }

    // Plain nodes avoid the coloured neighbours and, since registers fixed by a map never
    // join the coloured set, the final registers of interfering fixed neighbours too.
    int plain() {
        Forbidden forbidden;
        const int64_t base = compactionBase(info_);
        forEachNeighbour(n_, [&](uint32_t j) {
            if (isColoured(coloring_, j)) {
                forbidden.forbidNeighbour(nodes_[j]);
            } else if (isFixed(nodes_[j]) && hasColour(nodes_[j])) {
                // Input locations are final register numbers, while the colours handed out here
                // are still to be moved up by the compaction base. The base is subtracted to
                // compare like with like: a location of 20 with two compacted quads blocks colour
                // 12.
                forbidden.forbid(isInputReg(nodes_[j].nodeReg) ? nodes_[j].colour - base : nodes_[j].colour);
            }
        });
        uint32_t best = SCM_NONE;
        for (uint32_t lane = 0; lane < 4; ++lane) {
            const uint64_t taken = forbidden.lanes[lane];
            // A lane with no free bit is skipped, as a bit scan would report quad 64. Otherwise
            // the count of low one bits is the first free quad: lane 0 holding binary 11 offers
            // colour 8 and lane 1 holding binary 1 offers 5, so 5 wins. If no lane offers one,
            // best stays SCM_NONE and fails the test against K.
            if (taken != ~0ull) {
                const uint32_t candidate = 4 * static_cast<uint32_t>(std::countr_one(taken)) + lane;
                best = candidate < best ? candidate : best;
            }
        }
        if (best >= K_) {
            return 0;
        }
        nodes_[n_].colour = static_cast<int32_t>(best);
        scmSetColorUsed_exc(coloring_, n_);
        return 1;
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    ADJACENCY_INFO_EXC* nodes_;
    uint32_t n_;
    uint32_t K_;
    GroupMembers* groups_;
};

// ---- the colouring run ------------------------------------------------------------------

// Simplification destroys the matrix: a colouring works on a copy in its place and puts the
// built matrix back before selection.
class WorkingMatrix {
public:
    WorkingMatrix(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring)
        : info_(pInfo), coloring_(pColoring) {}
    ~WorkingMatrix() { restore(); }

    // false when the copy cannot be had (the built matrix stays in place).
    bool swapIn() {
        // The copy covers the full capacity, not just the nodes in use, so row addresses are the
        // same in both matrices. Only the bits are saved: degrees and removed marks live in the
        // nodes and stay as simplification leaves them.
        const uint32_t words = coloring_->capacity * scmColoringRowWords(coloring_);
        uint32_t* pCopy = scmAllocateZeroedWords(info_->compilerInfo, words != 0 ? words : 1);
        if (pCopy == nullptr) {
            return false;
        }
        std::memcpy(pCopy, coloring_->interference, words * sizeof(uint32_t));
        saved_ = coloring_->interference;
        coloring_->interference = pCopy;
        return true;
    }

    // Can be called more than once, since clearing the saved pointer turns later calls into no
    // work. The runs call it before selection and again from their destructors, which covers the
    // early exits too.
    void restore() {
        if (saved_ != nullptr) {
            scmFreeCompilerMemory_exc(info_->compilerInfo, coloring_->interference);
            coloring_->interference = saved_;
            saved_ = nullptr;
        }
    }

private:
    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    uint32_t* saved_ = nullptr;
};

// Colours general registers. The stack is filled from two sides: plain nodes go into its lowest
// slots, so they are popped last, and groups, arrays and fixed registers go above them. The nodes
// with the tightest placement rules thus choose while most registers are free, and single
// registers fill the gaps.
class CrfColouring {
public:
    CrfColouring(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t K)
        : info_(pInfo), coloring_(pColoring), nodes_(pColoring->nodes), K_(K),
          rowWords_(scmColoringRowWords(pColoring)), groups_(pInfo->programInfo->groupCount), matrix_(pInfo, pColoring),
          members_(pColoring) {}

    ~CrfColouring() {
        matrix_.restore();
        for (uint32_t* p : {stack_, groupFlags_, candidates_}) {
            scmFreeCompilerMemory_exc(info_->compilerInfo, p);
        }
    }

    // The order of the steps is fixed. preOrder reserves the low slots that simplify fills, and
    // selection needs the built matrix, because simplify has emptied the rows of the nodes it took
    // out. 0x80000001 means that the run finished but some nodes were spilled; the count is in
    // spillCount.
    int run() {
        if (!allocate()) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        reset();
        const uint32_t plainCount = preOrder();
        simplify(plainCount);
        pushFixedAndPinned();
        restoreMatrix();
        select();
        return coloring_->spillCount != 0 ? static_cast<int>(0x80000001u) : SCM_STATUS_SUCCESS;
    }

private:
    // Stops at the first allocation that fails, and the destructor releases what was obtained.
    // Sizes of zero are raised to one word, so an empty graph is not mistaken for a failed
    // allocation.
    bool allocate() {
        SCM_COMPILERINFO_EXC* pCompiler = info_->compilerInfo;
        stack_ = scmAllocateZeroedWords(pCompiler, coloring_->capacity != 0 ? coloring_->capacity : 1);
        groupFlags_ = stack_ != nullptr ? scmAllocateZeroedWords(pCompiler, groups_ != 0 ? groups_ : 1) : nullptr;
        candidates_ = groupFlags_ != nullptr ? scmAllocateZeroedWords(pCompiler, rowWords_ != 0 ? rowWords_ : 1) : nullptr;
        return candidates_ != nullptr && matrix_.swapIn();
    }

    // Colours from an earlier run are dropped, so this colouring starts from nothing, unlike the
    // predicate one, which keeps colours it finds. Pinned and spilled marks are not touched.
    void reset() {
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            nodes_[n].nodeState &= static_cast<uint8_t>(~SCM_NODE_REMOVED);
            nodes_[n].colour = -1;
        }
        std::memset(coloring_->colouredSet, 0, rowWords_ * sizeof(uint32_t));
    }

    // The position is passed in because two cursors write to one stack: simplify counts up from 0,
    // and the other passes count up from top_. A node that would pass the capacity is dropped and
    // not written.
    void push(uint32_t n, uint32_t* pPosition) {
        if (*pPosition < coloring_->capacity) {
            stack_[(*pPosition)++] = n;
        }
    }

    // A key outside the table reads as not flagged and cannot be flagged, so the once-per-group
    // rule holds just for keys below groupCount.
    bool groupFlagged(uint32_t key) const { return key < groups_ && groupFlags_[key] != 0; }
    void flagGroup(uint32_t key) {
        if (key < groups_) {
            groupFlags_[key] = 1;
        }
    }

    // The instruction of the web's first masked-load definition, or of its last definition.
    MIR_INST_EXC* maskedLoadOf(uint32_t web) {
        MIR_INST_EXC* pFound = nullptr;
        forEachDefOfWeb(info_, web, [&](uint32_t d) {
            MIR_INST_EXC* pInst = defsOf(info_)->definitions[d].defInst;
            if (pFound == nullptr || !isMaskedLoad(pFound)) {
                pFound = pInst;
            }
        });
        return pFound;
    }

    // One group member in pre-order; a masked load's source web goes with it.
    void preOrderMember(uint32_t n) {
        // One member stands for its group on the stack, and the flag keeps the others from being
        // pushed. Pinned groups are left for pushFixedAndPinned. A source that was already pushed
        // with another load carries the removed mark and is skipped.
        ADJACENCY_INFO_EXC& node = nodes_[n];
        if (groupFlagged(node.groupKey) || (node.nodeState & (SCM_NODE_REMOVED | SCM_NODE_PINNED_GROUP))) {
            return;
        }
        flagGroup(node.groupKey);
        push(n, &top_);
        const WEB_EXC& web = websOf(info_)->webs[node.nodeWeb];
        if (!isMaskedLoad(defsOf(info_)->definitions[web.firstDef].defInst)) {
            return;
        }
        MIR_INST_EXC* pLoad = maskedLoadOf(node.nodeWeb);
        if (!scmIsRealMir(pLoad) || pLoad->src[0].regKind != SCM_KIND_GENERAL) {
            return;
        }
        const uint32_t source = scmFindMirRegNoNode_exc(info_, pLoad->src[0].regNo, pLoad, 1);
        if (source >= coloring_->nodeCount || (nodes_[source].nodeState & SCM_NODE_REMOVED)) {
            return;
        }
        if (isGroupMember(nodes_[source])) {
            flagGroup(nodes_[source].groupKey);
        }
        // Pushed after the load and so popped before it: the source chooses its register first,
        // and the loaded group then has to fit around it.
        push(source, &top_);
        nodes_[source].nodeState |= SCM_NODE_REMOVED;
    }

    // Groups written by plain operations forward, load groups backward; every plain node
    // becomes a candidate. Returns the number of plain nodes.
    uint32_t preOrder() {
        uint32_t plainCount = 0;
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            plainCount += isPlain(nodes_[n]) ? 1 : 0;
        }
        // Leaves room for the plain nodes. With ten of them, simplify later writes slots 0 to 9
        // and the first group goes into slot 10. The count must therefore match the number of
        // rounds given to simplify.
        top_ = plainCount;
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            if (isGroupMember(nodes_[n]) && !(nodes_[n].defFlags & SCM_DEF_LOAD)) {
                preOrderMember(n);
            }
        }
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            if (isPlain(nodes_[n])) {
                scmSetFlowBit(candidates_, n);
            }
        }
        // Load groups are pushed after the others and so popped before them. Walking backwards
        // here means that the load with the lowest node number comes off the stack first.
        for (uint32_t n = coloring_->nodeCount; n-- > 0;) {
            if (isGroupMember(nodes_[n]) && (nodes_[n].defFlags & SCM_DEF_LOAD)) {
                preOrderMember(n);
            }
        }
        return plainCount;
    }

    // The bits are visited in node order and the comparison is strict, so among equal degrees the
    // lowest node number wins and the result is repeatable.
    uint32_t smallestDegreeCandidate() const {
        uint32_t best = SCM_NONE;
        scmForEachFlowBit(candidates_, coloring_->nodeCount, [&](uint32_t n) {
            if (best == SCM_NONE || static_cast<uint32_t>(nodes_[n].degree) < static_cast<uint32_t>(nodes_[best].degree)) {
                best = n;
            }
        });
        return best;
    }

    // The plain node of least cost per neighbour (unsigned: cost -1 is the dearest).
    uint32_t spillCandidate() const {
        // Nodes of degree 0 are skipped to avoid a division by zero, and that also leaves out
        // nodes already removed, whose degree is set to 0. A cost of 512 with four neighbours
        // gives 128 and beats a cost of 256 with one neighbour, because removing the first
        // relieves more nodes for its price.
        uint32_t best = 0;
        uint32_t bestRatio = 0;
        bool found = false;
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            if (nodes_[n].degree == 0 || !isPlain(nodes_[n])) {
                continue;
            }
            const uint32_t ratio = static_cast<uint32_t>(nodes_[n].spillCost) / static_cast<uint32_t>(nodes_[n].degree);
            if (!found || ratio < bestRatio) {
                best = n;
                bestRatio = ratio;
                found = true;
            }
        }
        return best;
    }

    // Each round takes one node out. A degree below K means that the neighbours cannot use up all
    // colours, so such a node can wait. When even the smallest degree reaches K, the cheapest node
    // is pushed all the same: it is not spilled yet, and it still gets a colour later if its
    // neighbours happen to share some.
    void simplify(uint32_t rounds) {
        uint32_t position = 0;
        for (uint32_t round = 0; round < rounds; ++round) {
            uint32_t n = smallestDegreeCandidate();
            if (n == SCM_NONE || static_cast<uint32_t>(nodes_[n].degree) >= K_) {
                n = spillCandidate();
            }
            push(n, &position);
            scmRemoveColoringLinks_exc(coloring_, n);
            scmClearFlowBit(candidates_, n);
        }
    }

    template <typename F>
    void pushWhere(F test) {
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            if (test(nodes_[n])) {
                push(n, &top_);
            }
        }
    }

    // What is pushed last here is popped first: pinned groups, then inputs, then the fixed
    // registers from the output base upwards, then arrays. Inputs have their places decided by a
    // map, so the nodes popped after them can see those colours and keep clear of them.
    void pushFixedAndPinned() {
        if (coloring_->arrayWebCount != 0) {
            pushWhere([](const ADJACENCY_INFO_EXC& node) { return isArray(node); });
        }
        pushWhere([](const ADJACENCY_INFO_EXC& node) { return isFixed(node) && node.nodeReg >= SCM_REG_OUTPUT_SLOT_BASE; });
        pushWhere([](const ADJACENCY_INFO_EXC& node) { return isFixed(node) && isInputReg(node.nodeReg); });
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            const ADJACENCY_INFO_EXC& node = nodes_[n];
            // A pinned group may already be on the stack as the source of a masked load; the flag
            // set at that time keeps it from being pushed twice.
            if (isGroupMember(node) && (node.nodeState & SCM_NODE_PINNED_GROUP) && !groupFlagged(node.groupKey)) {
                flagGroup(node.groupKey);
                push(n, &top_);
            }
        }
    }

    // The group flags meant "already pushed" until now and mean "already coloured" during
    // selection, so they must be cleared between the two. Otherwise colourGroup would take the
    // pushed groups for finished ones.
    void restoreMatrix() {
        matrix_.restore();
        std::memset(groupFlags_, 0, (groups_ != 0 ? groups_ : 1) * sizeof(uint32_t));
        coloring_->spillCount = 0;
    }

    // A group is spilled as a whole, since its members need registers next to each other.
    // spillCount therefore counts nodes and not stack entries: a failed group of three adds 3.
    void markSpilled(uint32_t n) {
        const GroupLanes group =
            isGroupMember(nodes_[n]) ? members_.lanes(nodes_[n].groupKey) : GroupLanes(n);
        for (uint32_t m : group.members) {
            nodes_[m].nodeState |= SCM_NODE_SPILLED;
            ++coloring_->spillCount;
        }
    }

    // The group takes the popped member's colour, each member at its lane.
    void colourGroup(uint32_t n) {
        const ADJACENCY_INFO_EXC& node = nodes_[n];
        if (groupFlagged(node.groupKey)) {
            return;
        }
        flagGroup(node.groupKey);
        const GroupLanes group = members_.lanes(node.groupKey);
        const uint32_t f = group.laneOf(n);
        const uint32_t c = static_cast<uint32_t>(node.colour);
        for (uint32_t k = 0; k < 4; ++k) {
            for (uint32_t member : group.lane(k)) {
                // The popped member sits in lane f with colour c, so lane k is k - f away inside
                // the same quad; the added 4 keeps the sum from going below zero. With c at 6 and
                // f at 1, lanes 0, 1 and 2 get 5, 6 and 7, the same colours group() has just
                // chosen.
                nodes_[member].colour = static_cast<int32_t>((c & ~3u) | ((c + 4 - f + k) & 3));
                scmSetColorUsed_exc(coloring_, member);
            }
        }
    }

    // Pops until the stack is empty. The choices share one GroupMembers, which stays valid because
    // selection changes colours and states but no group keys.
    void select() {
        while (top_ > 0) {
            const uint32_t n = stack_[--top_];
            if (!ColourChoice(info_, coloring_, n, K_, &members_).run()) {
                markSpilled(n);
            } else if (isGroupMember(nodes_[n])) {
                colourGroup(n);
            }
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    ADJACENCY_INFO_EXC* nodes_;
    uint32_t K_;
    uint32_t rowWords_;
    uint32_t groups_;
    uint32_t* stack_ = nullptr;
    uint32_t* groupFlags_ = nullptr;
    uint32_t* candidates_ = nullptr;
    WorkingMatrix matrix_;
    GroupMembers members_;
    uint32_t top_ = 0;
};

// ---- predicate colouring ------------------------------------------------------------------

// Simplification by sweeps in index order (nodes of degree below K leave the graph), a
// spill candidate by cost per degree when a sweep takes nothing, selection in stack order.
class PredicateColouring {
public:
    PredicateColouring(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t K)
        : info_(pInfo), coloring_(pColoring), nodes_(pColoring->nodes), K_(K), matrix_(pInfo, pColoring) {}

    ~PredicateColouring() {
        matrix_.restore();
        scmFreeCompilerMemory_exc(info_->compilerInfo, stack_);
    }

    // Colours already in the nodes are kept: such nodes block their neighbours but are not pushed.
    // The matrix comes back before the stack is popped, because the colour search reads the
    // neighbours of the popped node from its row.
    int run() {
        stack_ = scmAllocateZeroedWords(info_->compilerInfo, coloring_->capacity != 0 ? coloring_->capacity : 1);
        if (stack_ == nullptr || !matrix_.swapIn()) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        simplify();
        matrix_.restore();
        coloring_->spillCount = 0;
        while (top_ > 0) {
            const uint32_t n = stack_[--top_];
            // A node that fails the search but holds a colour from elsewhere is not a spill; only
            // one left without any colour is marked and counted.
            if (!scmFindPredicateRegColor_exc(info_, coloring_, n, K_) && !hasColour(nodes_[n])) {
                nodes_[n].nodeState |= SCM_NODE_SPILLED;
                ++coloring_->spillCount;
            }
        }
        return coloring_->spillCount != 0 ? static_cast<int>(0x80000001u) : SCM_STATUS_SUCCESS;
    }

private:
    // Grouped and I/O nodes stay in the graph, so they go on counting in the degrees of their
    // neighbours.
    static bool colourable(const ADJACENCY_INFO_EXC& node) {
        return !(node.nodeState & SCM_NODE_REMOVED) && (node.defFlags & (SCM_DEF_GROUPED | SCM_DEF_IO)) == 0;
    }

    void takeOut(uint32_t n, bool pushed) {
        if (pushed && top_ < coloring_->capacity) {
            stack_[top_++] = n;
        }
        scmRemoveColoringLinks_exc(coloring_, n);
    }

    // Nodes of degree below K leave; a fixed node leaves without being pushed.
    bool sweep() {
        // Removing a node lowers the degrees of its neighbours at once, so later nodes can leave
        // in the same sweep. With K at 2 and a chain 0-1-2, node 1 starts with degree 2, but drops
        // to 1 when node 0 leaves and then goes in the same pass.
        bool took = false;
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            if (colourable(nodes_[n]) && static_cast<uint32_t>(nodes_[n].degree) < K_) {
                takeOut(n, !hasColour(nodes_[n]));
                took = true;
            }
        }
        return took;
    }

    // The candidate of smallest cost per degree among the nodes still in the graph; none
    // when no such node is left (the flagged ones never leave).
    uint32_t spillCandidate() const {
        uint32_t best = SCM_NONE;
        uint32_t bestRatio = 0;
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            const ADJACENCY_INFO_EXC& node = nodes_[n];
            if (!colourable(node) || node.degree == 0) {
                continue;
            }
            const uint32_t ratio = static_cast<uint32_t>(node.spillCost) / static_cast<uint32_t>(node.degree);
            if (best == SCM_NONE || ratio < bestRatio) {
                best = n;
                bestRatio = ratio;
            }
        }
        return best;
    }

    // Sweeps run until one takes nothing, and then a single node is forced out and the sweeps
    // start again with the lowered degrees. This ends because each forced node is marked as
    // removed. The forced node is pushed and still has a chance of a colour.
    void simplify() {
        for (;;) {
            while (sweep()) {
            }
            const uint32_t n = spillCandidate();
            if (n == SCM_NONE) {
                return;
            }
            takeOut(n, true);
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    ADJACENCY_INFO_EXC* nodes_;
    uint32_t K_;
    uint32_t* stack_ = nullptr;
    WorkingMatrix matrix_;
    uint32_t top_ = 0;
};

// ---- predicate spilling -------------------------------------------------------------------

bool readsPredicate(const MIR_INST_EXC* pInst, uint32_t reg) {
    // Compares the source slots by kind and number without asking whether the opcode reads them.
    // The instruction's own predicate is not covered; predicatedBy tests that, and the callers
    // combine the two.
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == SCM_KIND_PREDICATE && src.regNo == reg) {
            return true;
        }
    }
    return false;
}

bool readsAnyPredicate(const MIR_INST_EXC* pInst) {
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == SCM_KIND_PREDICATE) {
            return true;
        }
    }
    return false;
}

bool writesPredicate(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & EU_ATTR_DST) && pInst->dst.regKind == SCM_KIND_PREDICATE;
}

bool predicatedBy(const MIR_INST_EXC* pInst, uint32_t reg) {
    return pInst->pred[3].present && pInst->pred[3].regNo == reg;
}

bool groupLinked(const MIR_INST_EXC* pInst) { return pInst != nullptr && scmMirFlag(pInst, SCM_MIRF_BUNDLE); }
// The bundle flag ties an instruction to the one after it, so the last member of a group has no
// flag itself. In a group A, B, C the flags are on A and B, and C is recognised through B.
bool inCombinedGroup(const MIR_INST_EXC* pInst) { return groupLinked(pInst) || groupLinked(pInst->prevInst); }

// The members of the instruction's combined group, first to last.
std::vector<MIR_INST_EXC*> combinedGroupOf(MIR_INST_EXC* pInst) {
    // Walks back while the previous instruction is tied to this one, then forward to the first
    // member without a tie. An instruction outside a group comes back alone, so the result has at
    // least one member.
    MIR_INST_EXC* pFirst = pInst;
    while (groupLinked(pFirst->prevInst)) {
        pFirst = pFirst->prevInst;
    }
    std::vector<MIR_INST_EXC*> members{pFirst};
    while (groupLinked(members.back()) && members.back()->nextInst != nullptr) {
        members.push_back(members.back()->nextInst);
    }
    return members;
}

// A predicate another member of the group may hand over around a reload: an ordinary
// virtual one, not the spilled one, not a fixed one and no fresh reload.
bool borrowablePredicate(uint32_t reg, uint32_t spilled) {
    return reg != spilled && reg != SCM_PRED_LIVE_LANES && reg != SCM_PRED_ALWAYS && reg != 0 &&
           reg < SCM_PRED_RELOAD_FIRST;
}

// The first predicate a member other than the use reads (operand SCM_USAGE_OWN_PREDICATE:
// its own predicate) that it may hand over; false when none.
bool findBorrowable(const std::vector<MIR_INST_EXC*>& members, const MIR_INST_EXC* pUse, uint32_t spilled,
                    MIR_INST_EXC** ppHolder, uint32_t* pOperand) {
    // Members are tried from first to last, with their three sources before their own predicate.
    // The use itself is left out, and the two outputs are written just when the answer is true.
    for (MIR_INST_EXC* pMember : members) {
        for (uint32_t s = 0; pMember != pUse && s < 4; ++s) {
            const bool source = s < 3 && scmMirReadsSource(pMember, s) &&
                                pMember->src[s].regKind == SCM_KIND_PREDICATE &&
                                borrowablePredicate(pMember->src[s].regNo, spilled);
            const bool own = s == 3 && pMember->pred[3].present && borrowablePredicate(pMember->pred[3].regNo, spilled);
            if (source || own) {
                *ppHolder = pMember;
                *pOperand = own ? SCM_USAGE_OWN_PREDICATE : s;
                return true;
            }
        }
    }
    return false;
}

// A MOV into the predicate from a predicate or (reloading it) a general register.
void makePredicateMove(MIR_INST_EXC* pMove, uint32_t dst, uint32_t srcKind, uint32_t src) {
    // Sets the opcode, the destination and the first source and nothing more, so the instruction
    // must have been initialised or freshly inserted before.
    pMove->opcodeWord = EU_MOV;
    pMove->dst.regKind = SCM_KIND_PREDICATE;
    pMove->dst.regNo = dst;
    pMove->dst.writeMask = 0;
    pMove->src[0].regKind = srcKind;
    pMove->src[0].regNo = src;
    pMove->src[0].chanSel = 0;
    pMove->src[0].srcChanFlags = 0;
}

// Moves every spilled predicate web into a general register and reloads it before its uses.
class PredicateSpill {
public:
    PredicateSpill(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) : info_(pInfo), coloring_(pColoring) {}

    // Works in two passes over the spilled nodes. While uses are handled, the definitions are
    // still predicate writes, and the search for the previous predicate access has to see them;
    // redirecting them first would hide them and let uses share a reload across a new value. An
    // error in between returns at once and leaves the work done so far in the instruction list.
    int run() {
        info_->programInfo->progFlags |= SCM_PROG_PREDICATE_SPILLED;
        std::vector<uint32_t> spilled;
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            if (coloring_->nodes[n].nodeState & SCM_NODE_SPILLED) {
                spilled.push_back(n);
            }
        }
        std::vector<uint32_t> crfRegs;
        for (uint32_t n : spilled) {
            // Each spilled web gets a register number of its own. The counter lives in the shader
            // record and keeps counting over several calls, so numbers from an earlier spill round
            // are not handed out again.
            crfRegs.push_back(SCM_PRED_SPILL_REG_BASE + info_->spillSlotCount++);
            const int status = reloadUses(n, crfRegs.back());
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        for (size_t k = 0; k < spilled.size(); ++k) {
            const int status = redirectDefinitions(spilled[k], crfRegs[k]);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

private:
    std::vector<MIR_INST_EXC*> usesOfWeb(uint32_t web) const {
        std::vector<MIR_INST_EXC*> out;
        const USES_LIST_EXC* pUses = usesOf(info_);
        // The walk ends when the next index lies outside the list. The size test also stops it if
        // the chain should lead back to itself. The order is that of the list, which need not be
        // the order in the block; reloadUses handles both directions.
        for (uint32_t u = websOf(info_)->webs[web].firstDistinctUse; u < pUses->count && out.size() <= pUses->count;
             u = pUses->usages[u].nextDistinctUse) {
            MIR_INST_EXC* pInst = pUses->usages[u].useInst;
            if (scmIsRealMir(pInst)) {
                out.push_back(pInst);
            }
        }
        return out;
    }

    // The nearest instruction before U in its block that touches a predicate, or null.
    static MIR_INST_EXC* previousPredicateAccess(MIR_INST_EXC* pUse) {
        // The search compares block and routine numbers and does not rely on the instruction chain
        // ending at a block's start. A reload is thus not shared across a block boundary, where
        // another path might arrive without it.
        for (MIR_INST_EXC* p = pUse->prevInst; p != nullptr && p->blockNo == pUse->blockNo &&
                                                 p->routineNo == pUse->routineNo;
             p = p->prevInst) {
            if (writesPredicate(p) || readsAnyPredicate(p) || p->pred[3].present) {
                return p;
            }
        }
        return nullptr;
    }

    // A use joins the reload of an earlier use of the web still to come when nothing but
    // that use touches a predicate between them.
    static bool joinsLaterReload(MIR_INST_EXC* pUse, uint32_t reg, const std::vector<MIR_INST_EXC*>& toCome) {
        // Serves lists that name later instructions first. If U1 stands before U2 in the block but
        // after it in the list, U2 waits; when U1 gets its reload, both are renamed to the same
        // fresh predicate and one MOV is saved. A write in between rules this out, as the
        // predicate might no longer hold the same value.
        MIR_INST_EXC* p = previousPredicateAccess(pUse);
        if (p == nullptr || writesPredicate(p) || !(readsPredicate(p, reg) || predicatedBy(p, reg))) {
            return false;
        }
        for (MIR_INST_EXC* pLater : toCome) {
            if (pLater == p) {
                return true;
            }
        }
        return false;
    }

    static bool isMove(const MIR_INST_EXC* pInst) {
        return pInst->opcodeWord == EU_FMOV || pInst->opcodeWord == EU_MOV;
    }

    // A use right after an already reloaded use of the web, with no other predicate access
    // between them, reads that use's fresh predicate: the fresh predicate, or 0 for none.
    uint32_t sharedReload(MIR_INST_EXC* pUse) const {
        const MIR_INST_EXC* p = previousPredicateAccess(pUse);
        const auto found = p != nullptr ? reloaded_.find(p) : reloaded_.end();
        // Being recorded is not enough: the earlier use must really read the fresh predicate. A
        // move that was turned to read the general register directly is recorded too, but no
        // reload was made for it, and this test sends the next use to a reload of its own.
        if (found == reloaded_.end() || writesPredicate(p) ||
            !(readsPredicate(p, found->second) || predicatedBy(p, found->second))) {
            return 0;
        }
        return found->second;
    }

    int reloadUses(uint32_t n, uint32_t crfReg) {
        const uint32_t reg = coloring_->nodes[n].nodeReg;
        const std::vector<MIR_INST_EXC*> uses = usesOfWeb(coloring_->nodes[n].nodeWeb);
        // The record belongs to one web. An entry left over from another web could make a use
        // share a reload that holds a different value.
        reloaded_.clear();
        std::vector<MIR_INST_EXC*> pending;
        for (size_t k = 0; k < uses.size(); ++k) {
            MIR_INST_EXC* pUse = uses[k];
            const std::vector<MIR_INST_EXC*> toCome(uses.begin() + static_cast<std::ptrdiff_t>(k) + 1, uses.end());
            if (const uint32_t shared = sharedReload(pUse)) {
                rename(pUse, reg, shared);
                continue;
            }
            if (joinsLaterReload(pUse, reg, toCome)) {
                pending.push_back(pUse);
                continue;
            }
            // Inside a combined group the reload may need a predicate that another member
            // occupies, so one is handed over first. Finding nothing to hand over is not an error.
            if (inCombinedGroup(pUse)) {
                const int status = scmBorrowForPredSpill_exc(info_, pUse, reg);
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
            const bool otherPredicate = !pUse->pred[3].present ||
                                        (pUse->pred[3].regNo != reg && pUse->pred[3].regNo != SCM_PRED_BORROW);
            // A move that copies the spilled predicate can take the general register as its
            // source, which saves the reload. That is possible only with no uses waiting, as they
            // would need a real fresh predicate, and not when the move is itself predicated by the
            // spilled register or the borrowed one.
            const bool movCase = pending.empty() && isMove(pUse) && otherPredicate &&
                                 pUse->src[0].regKind == SCM_KIND_PREDICATE && pUse->src[0].regNo == reg;
            int status = scmPredRegisterLoad_exc(info_, pUse, movCase, fresh_, crfReg, 0);
            // The move now reads a register: its group may have run out of read ports.
            if (status == SCM_STATUS_SUCCESS && movCase && inCombinedGroup(pUse)) {
                status = scmCheckAndBreakCombine_exc(info_, pUse);
            }
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            // The use joins those that were waiting for it, and the whole run is renamed to one
            // fresh predicate. For a move that now reads a general register the renaming finds
            // nothing to change, but a number is still used up.
            pending.push_back(pUse);
            renameRun(pending, reg);
        }
        // Uses left waiting (their partner came earlier in the list) take reloads of their own.
        for (MIR_INST_EXC* pUse : pending) {
            const int status = scmPredRegisterLoad_exc(info_, pUse, 0, fresh_, crfReg, 0);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            std::vector<MIR_INST_EXC*> alone{pUse};
            renameRun(alone, reg);
        }
        return SCM_STATUS_SUCCESS;
    }

    // Replaces the register in the sources and in the instruction's own predicate, since both may
    // name it, and records the instruction for sharedReload.
    void rename(MIR_INST_EXC* pInst, uint32_t reg, uint32_t fresh) {
        for (MIR_SRC_REG& src : pInst->src) {
            if (src.regKind == SCM_KIND_PREDICATE && src.regNo == reg) {
                src.regNo = fresh;
            }
        }
        if (predicatedBy(pInst, reg)) {
            pInst->pred[3].regNo = fresh;
        }
        reloaded_[pInst] = fresh;
    }

    void renameRun(std::vector<MIR_INST_EXC*>& run, uint32_t reg) {
        for (MIR_INST_EXC* pInst : run) {
            rename(pInst, reg, fresh_);
        }
        ++fresh_;
        run.clear();
    }

    // The web's definitions write the general register instead. A definition inside a
    // combine group now takes a register write port, so its group is counted again; a
    // member that read its result through SFWD reloads it, when the group breaks, into a
    // fresh predicate of its own.
    int redirectDefinitions(uint32_t n, uint32_t crfReg) {
        int status = SCM_STATUS_SUCCESS;
        forEachDefOfWeb(info_, coloring_->nodes[n].nodeWeb, [&](uint32_t d) {
            MIR_INST_EXC* pDef = defsOf(info_)->definitions[d].defInst;
            // The visitor cannot stop the walk, so after an error the remaining definitions are
            // passed over here and the first error is the one returned.
            if (status != SCM_STATUS_SUCCESS || !scmIsRealMir(pDef)) {
                return;
            }
            pDef->dst.dstMode |= SCM_DST_PREDICATE_TO_CRF;
            pDef->dst.regKind = SCM_KIND_GENERAL;
            pDef->dst.regNo = crfReg;
            if (inCombinedGroup(pDef)) {
                // The predicate number is set aside before the check runs, because the check may
                // break the group and need it. It is used up whether or not the group breaks, so
                // it cannot clash with a later reload.
                pDef->schedMore[SCM_SCHED_MORE_BREAK_PRED_NO] = fresh_++;
                status = scmCheckAndBreakCombine_exc(info_, pDef);
            }
        });
        return status;
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    uint32_t fresh_ = SCM_PRED_RELOAD_FIRST;
    std::map<const MIR_INST_EXC*, uint32_t> reloaded_;  // the web's reloaded uses and what they read
};

// ---- spill costs ------------------------------------------------------------------------

// The work record of one node.
struct SPILL_COST_EXC {
    uint32_t costWeb;
    int32_t useCost;
    int32_t defCost;
    int32_t pending;    // a use was seen (walking backwards) and nothing died since
    // Set by a use and cleared by an unpredicated write as the walk goes up. A read found while
    // this is 0 is the last use of the value, which is what counts as a death.
    int32_t liveBelow;
    int32_t deathSeen;  // some other value died while this web was pending
    int32_t noSpill;    // the last definition reached had a pending use, nothing dying between
};

// Estimates the price of spilling each web by walking the blocks backwards. A definition costs its
// weight. Uses are not charged one by one: a web with an open use pays once, when some value dies
// above that use, because uses with no death between them could share one reload. A web whose
// definition meets its use with no death between is marked as not worth spilling, as that would
// free no register in between.
class SpillCosts {
public:
    SpillCosts(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, SPILL_COST_EXC* pWork)
        : info_(pInfo), coloring_(pColoring), work_(pWork), class_(pInfo->programInfo->activeClass),
          kind_(class_ == SCM_CLASS_PREDICATE ? SCM_KIND_PREDICATE : SCM_KIND_GENERAL) {}

    // The blocks are visited in the order of the flow records. Pending marks start afresh in each
    // block, while costs add up and the other marks carry over from block to block.
    void run() {
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            work_[n] = {};
            work_[n].costWeb = coloring_->nodes[n].nodeWeb;
        }
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info_, r);
            ROUTINE_FLOW_EXC* pFlow = pRoutine != nullptr ? pRoutine->flowInfo : nullptr;
            for (uint32_t k = 0; pFlow != nullptr && k < pFlow->count; ++k) {
                block(pRoutine, pFlow->records[k]);
            }
        }
        for (uint32_t n = 0; n < coloring_->nodeCount; ++n) {
            coloring_->nodes[n].spillCost = cost(n);
        }
    }

private:
    int32_t cost(uint32_t n) const {
        if (work_[n].noSpill) {
            return SCM_SPILL_COST_NEVER;
        }
        const WEB_EXC& web = websOf(info_)->webs[work_[n].costWeb];
        if (class_ == SCM_CLASS_PREDICATE && defsOf(info_)->definitions[web.firstDef].defReg == SCM_PRED_BORROW) {
            return SCM_SPILL_COST_NEVER;
        }
        // Added as unsigned values so that very large sums wrap in a defined way instead of
        // overflowing a signed integer.
        return static_cast<int32_t>(static_cast<uint32_t>(work_[n].useCost) + static_cast<uint32_t>(work_[n].defCost));
    }

    uint32_t nodeOfWeb(uint32_t web) const {
        return web < websOf(info_)->count ? websOf(info_)->webs[web].webNode : SCM_NONE;
    }
    bool isNode(uint32_t n) const { return n < coloring_->nodeCount; }

    void block(ROUTINE_EXC* pRoutine, const BLOCKFLOW_EXC& record) {
        const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(record.blockIndex));
        if (pBlock == nullptr) {
            return;
        }
        // A web is pending only while on the list: a use puts it there as it marks it.
        for (uint32_t n : pending_) {
            work_[n].pending = 0;
        }
        pending_.clear();
        const DEFINITIONS_LIST_EXC* pDefs = defsOf(info_);
        // Definitions with a bit in this vector count as live below the block, so their last read
        // inside it is not taken for a death. Marking a death as seen also keeps their webs from
        // being ruled out as spill candidates by a short stretch within this block.
        scmForEachFlowBit(record.vecC, pDefs->count, [&](uint32_t d) {
            const uint32_t n = nodeOfWeb(pDefs->definitions[d].defWeb);
            if (isNode(n)) {
                work_[n].liveBelow = 1;
                work_[n].deathSeen = 1;
            }
        });
        const uint32_t depth = pBlock->loopDepth;
        scmForEachInRange(pBlock->lastMir, pBlock->firstMir, &MIR_INST_EXC::prevInst,
                          [&](MIR_INST_EXC* pInst) { instruction(pInst, depth); });
    }

    // Every loop level multiplies the weight by 8, and a repeated instruction counts once per
    // repetition: depth 2 with a repeat number of 1 gives 256 * 64 * 2 = 32768. The remainder
    // keeps the shift count below 32, since a larger shift would be undefined.
    static int32_t weight(uint32_t depth, uint32_t repeat) {
        return static_cast<int32_t>((256u << ((3 * depth) % 32)) * (repeat + 1));
    }

    // The walk goes upwards, so the destination is settled before the sources. Deaths are looked
    // for over all sources before one of them is marked: if both were done in one loop, a source
    // just made pending would be charged for the death of another source of the same instruction.
    void instruction(MIR_INST_EXC* pInst, uint32_t depth) {
        const int32_t w = weight(depth, pInst->repeatNo);
        destination(pInst, w);
        const std::array<uint32_t, 4> read = readNodes(pInst);
        for (uint32_t n : read) {
            if (isNode(n) && !work_[n].liveBelow) {
                death(w);
            }
        }
        for (uint32_t n : read) {
            if (isNode(n)) {
                work_[n].liveBelow = 1;
                if (!work_[n].pending) {
                    pending_.push_back(n);
                }
                work_[n].pending = 1;
            }
        }
    }

    void destination(MIR_INST_EXC* pInst, int32_t w) {
        const uint32_t written = scmMirWrittenChannels(pInst);
        // An ITMS is left out because its destination field names a value it reads; readNodes
        // collects it.
        if (!scmWritesDestination(pInst) || pInst->dst.regKind != kind_ || pInst->opcodeWord == EU_ITMS ||
            written == 0) {
            return;
        }
        // The first written channel identifies the node: a mask of binary 0100 means channel 2 of
        // the destination register. A mask of zero was refused above, as it has no first channel.
        const uint32_t reg = scmRegChannelOf(pInst->dst.regNo, static_cast<uint32_t>(std::countr_zero(written)));
        const uint32_t n = scmFindMirRegNoNode_exc(info_, reg, pInst, 0);
        if (!isNode(n)) {
            return;
        }
        SPILL_COST_EXC& work = work_[n];
        // Cleared at each definition, so the mark tells about the definition reached last in the
        // backward walk, and an earlier finding for the same web is replaced.
        work.noSpill = 0;
        if (work.pending) {
            work.pending = 0;
            work.noSpill = work.deathSeen ? 0 : 1;
        }
        work.defCost += w;
        // A predicated write may leave the old value in place, so the web stays live above it.
        // Only an unpredicated one ends the value's life, and the next read further up is then a
        // death again.
        if (scmIsUnpredicatedWrite(pInst)) {
            work.liveBelow = 0;
        }
    }

    // The nodes of the class's registers the instruction reads: its sources, and its own
    // predicate (predicate class) or the value an ITMS stores (CRF class).
    std::array<uint32_t, 4> readNodes(MIR_INST_EXC* pInst) {
        // Slots with nothing to report keep SCM_NONE, which isNode refuses, so callers can go
        // through the four without asking which were filled. The same node may appear twice when
        // two sources read it.
        std::array<uint32_t, 4> nodes = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(pInst, s) && pInst->src[s].regKind == kind_) {
                nodes[s] = scmFindMirRegNoNode_exc(info_, pInst->src[s].regNo, pInst, 1);
            }
        }
        if (class_ == SCM_CLASS_PREDICATE && pInst->pred[3].present) {
            nodes[3] = scmFindMirRegNoNode_exc(info_, pInst->pred[3].regNo, pInst, 1);
        } else if (class_ == SCM_CLASS_GENERAL && pInst->opcodeWord == EU_ITMS && pInst->dst.regKind != SCM_KIND_NULL) {
            nodes[3] = scmFindMirRegNoNode_exc(info_, pInst->dst.regNo, pInst, 1);
        }
        return nodes;
    }

    // A value dies: every pending web saw a death and pays for its use. The webs made
    // pending since the last death are the only ones that can be; those a definition
    // settled meanwhile are no longer.
    void death(int32_t w) {
        // The list can hold a web twice, if a definition settled it and a later step of the walk
        // made it pending again. The first entry clears the mark, so the second is skipped and the
        // web pays once. The weight is that of the instruction where the value dies, not that of
        // the waiting use.
        for (uint32_t n : pending_) {
            if (work_[n].pending) {
                work_[n].deathSeen = 1;
                work_[n].pending = 0;
                work_[n].useCost += w;
            }
        }
        pending_.clear();
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    SPILL_COST_EXC* work_;
    std::vector<uint32_t> pending_;  // the webs set pending since the block's start or the last death
    uint32_t class_;
    uint32_t kind_;
};

}  // namespace

// ---- nodes and the interference matrix ----------------------------------------------------

int scmAllocateNodesSpace_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    // Room for twice the present number of nodes: 10 nodes give a capacity of 20. The stack and
    // the matrix copy of a colouring are sized by the capacity, not by the node count.
    pColoring->capacity = 2 * pColoring->nodeCount;
    const uint32_t rowWords = scmColoringRowWords(pColoring);
    const uint32_t slots = pColoring->capacity != 0 ? pColoring->capacity : 1;
    void* pNodes = nullptr;
    void* pMatrix = nullptr;
    void* pColoured = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, slots * sizeof(ADJACENCY_INFO_EXC), &pNodes) != 0 ||
        scmAllocateCompilerMemory_exc(pCompiler, slots * (rowWords != 0 ? rowWords : 1) * 4, &pMatrix) != 0 ||
        scmAllocateCompilerMemory_exc(pCompiler, (rowWords != 0 ? rowWords : 1) * 4, &pColoured) != 0) {
        // The earlier blocks are released and the colouring record is not written, so on failure
        // it does not point at freed memory.
        scmFreeCompilerMemory_exc(pCompiler, pNodes);
        scmFreeCompilerMemory_exc(pCompiler, pMatrix);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pColoring->nodes = static_cast<ADJACENCY_INFO_EXC*>(pNodes);
    pColoring->interference = static_cast<uint32_t*>(pMatrix);
    pColoring->colouredSet = static_cast<uint32_t*>(pColoured);
    return SCM_STATUS_SUCCESS;
}

int scmFreeNodesSpace_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pColoring->nodes);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pColoring->interference);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pColoring->colouredSet);
    // The pointers are cleared so that the record keeps no address of released memory; the counts
    // stay as they were.
    pColoring->nodes = nullptr;
    pColoring->interference = nullptr;
    pColoring->colouredSet = nullptr;
    return SCM_STATUS_SUCCESS;
}

void scmSetInterference_exc(SCM_SHADER_INFO_EXC*, COLORING_INFO_EXC* pColoring, uint32_t a, uint32_t b, int set) {
    if (set != 0) {
        scmAddInterferenceEdge(pColoring, a, b);
        return;
    }
    // An edge that is not there must not be removed, because the degrees would be lowered without
    // a bit to match. Both mirror bits and both degrees change together, which keeps a degree
    // equal to the number of bits in its row.
    if (a == b || scmInterferenceExists_exc(pColoring, a, b) == 0) {
        return;
    }
    scmClearFlowBit(rowOf(pColoring, a), b);
    scmClearFlowBit(rowOf(pColoring, b), a);
    --pColoring->nodes[a].degree;
    --pColoring->nodes[b].degree;
}

int scmInterferenceExists_exc(const COLORING_INFO_EXC* pColoring, uint32_t a, uint32_t b) {
    return scmFlowBit(rowOf(pColoring, a), b) ? 1 : 0;
}

// Joins node n to all live nodes, a word at a time. Just the bits missing from its row are new
// edges and raise degrees: for node 0 with live bits 1110 and row 0010, nodes 2 and 3 gain one
// neighbour each and node 0 gains two. The mirror bits are set one by one in the rows of the
// others.
void scmAddCRFInterferences_exc(ADJACENCY_INFO_EXC* pNodes, uint32_t* pMatrix, uint32_t* pLive, uint32_t rowWords,
                                uint32_t n) {
    uint32_t* pRow = pMatrix + static_cast<size_t>(n) * rowWords;
    const bool ownBit = scmFlowBit(pLive, n);
    // The node's own bit is taken out of the live set for the time of the update, so it does not
    // become its own neighbour, and it is put back at the end for the caller.
    scmClearFlowBit(pLive, n);
    for (uint32_t w = 0; w < rowWords; ++w) {
        for (uint32_t added = pLive[w] & ~pRow[w]; added != 0; added &= added - 1) {
            const uint32_t m = 32 * w + static_cast<uint32_t>(std::countr_zero(added));
            scmSetFlowBit(pMatrix + static_cast<size_t>(m) * rowWords, n);
            ++pNodes[m].degree;
            ++pNodes[n].degree;
        }
        pRow[w] |= pLive[w];
    }
    if (ownBit) {
        scmSetFlowBit(pLive, n);
    }
}

// The neighbours are read from the node's own row, so that row is cleared last. The degree of 0
// keeps the node out of the spill choice, and the removed mark keeps later sweeps from taking it
// again.
void scmRemoveColoringLinks_exc(COLORING_INFO_EXC* pColoring, uint32_t n) {
    uint32_t* pRow = rowOf(pColoring, n);
    scmForEachFlowBit(pRow, pColoring->nodeCount, [&](uint32_t m) {
        scmClearFlowBit(rowOf(pColoring, m), n);
        --pColoring->nodes[m].degree;
    });
    std::memset(pRow, 0, scmColoringRowWords(pColoring) * sizeof(uint32_t));
    pColoring->nodes[n].nodeState |= SCM_NODE_REMOVED;
    pColoring->nodes[n].degree = 0;
}

void scmSetColorUsed_exc(COLORING_INFO_EXC* pColoring, uint32_t n) { scmSetFlowBit(pColoring->colouredSet, n); }

void scmFindNodesInRange(const COLORING_INFO_EXC* pColoring, uint32_t groupKey, uint32_t out[4]) {
    for (uint32_t k = 0; k < 4; ++k) {
        out[k] = SCM_NONE;
    }
    const GroupLanes group(pColoring, groupKey);
    for (uint32_t k = 0; k < 4; ++k) {
        if (!group.lane(k).empty()) {
            // If several webs share a lane, the one with the highest node number is reported.
            // Lanes without members keep SCM_NONE, so callers must test each entry.
            out[k] = group.lane(k).back();
        }
    }
}

void scmMarkFullInterferencesGraph_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const WEBS_LIST_EXC* pWebs = websOf(pInfo);
    auto nodeOf = [&](uint32_t d) {
        const uint32_t web = pDefs->definitions[d].defWeb;
        return web < pWebs->count ? pWebs->webs[web].webNode : SCM_NONE;
    };
    // Visits every pair of definitions, so the time grows with the square of their number, and
    // webs with several definitions name the same pair again. Definitions whose web has no node
    // are skipped through the comparison with nodeCount.
    for (uint32_t i = 0; i < pDefs->count; ++i) {
        for (uint32_t j = i + 1; j < pDefs->count; ++j) {
            if (nodeOf(i) < pColoring->nodeCount && nodeOf(j) < pColoring->nodeCount) {
                scmSetInterference_exc(pInfo, pColoring, nodeOf(i), nodeOf(j), 1);
            }
        }
    }
}

// ---- spill costs ------------------------------------------------------------------------

void scmComputeSpillCosts_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    void* pWork = nullptr;
    const uint32_t records = pColoring->nodeCount != 0 ? pColoring->nodeCount : 1;
    // There is no status to return: if the records cannot be had, the nodes keep the costs they
    // had before.
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, records * sizeof(SPILL_COST_EXC), &pWork) != 0) {
        return;
    }
    SpillCosts(pInfo, pColoring, static_cast<SPILL_COST_EXC*>(pWork)).run();
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pWork);
}

// ---- CRF colouring ----------------------------------------------------------------------

int scmCrfRegisterColoring_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t K) {
    return CrfColouring(pInfo, pColoring, K).run();
}

// Colours one node outside a run. No gathered groups are passed, so a group member causes a walk
// over the node table. The matrix must be the built one, since a row emptied by simplification
// would show no neighbours.
int scmFindCrfRegisterColor_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n, uint32_t K) {
    return ColourChoice(pInfo, pColoring, n, K).run();
}

// A nonzero atInst asks for the web seen by a read at the instruction; 0 asks for the definition
// the instruction itself makes. The two differ when an instruction reads and writes the same
// register. SCM_NONE comes back when there is no such web or definition.
uint32_t scmFindMirRegNoNode_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int atInst) {
    const uint32_t web = atInst ? scmFindMirRegNoWeb_exc(pInfo, reg, pInst, 1)
                                : [&] {
                                      const uint32_t d = scmFindDefForInst_exc(pInfo, reg, pInst, 1);
                                      return d != SCM_NONE ? defsOf(pInfo)->definitions[d].defWeb : SCM_NONE;
                                  }();
    return web < websOf(pInfo)->count ? websOf(pInfo)->webs[web].webNode : SCM_NONE;
}

int scmPredRegisterColoring_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t K) {
    return PredicateColouring(pInfo, pColoring, K).run();
}

// Takes the lowest colour below K that no neighbour holds: neighbours with 0, 1 and 3 leave 2.
// Predicates are single registers, so there are no lanes to respect. One 64-bit word holds the
// taken colours, which is why both loops stop at 64. The node's old colour is left alone on
// failure.
int scmFindPredicateRegColor_exc(SCM_SHADER_INFO_EXC*, COLORING_INFO_EXC* pColoring, uint32_t n, uint32_t K) {
    uint64_t taken = 0;
    scmForEachFlowBit(rowOf(pColoring, n), pColoring->nodeCount, [&](uint32_t m) {
        const int32_t colour = pColoring->nodes[m].colour;
        if (m != n && colour >= 0 && colour < 64) {
            taken |= 1ull << colour;
        }
    });
    for (uint32_t c = 0; c < K && c < 64; ++c) {
        if (!((taken >> c) & 1)) {
            pColoring->nodes[n].colour = static_cast<int32_t>(c);
            scmSetColorUsed_exc(pColoring, n);
            return 1;
        }
    }
    return 0;
}

int scmPredRegisterSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    return PredicateSpill(pInfo, pColoring).run();
}

// Frees a predicate for the length of the combined group: its value is copied to the borrow
// predicate before the group, the members read it there, and it is copied back afterwards. Success
// is also returned when nothing was borrowed.
int scmBorrowForPredSpill_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, uint32_t spilledReg) {
    const std::vector<MIR_INST_EXC*> members = combinedGroupOf(pUse);
    MIR_INST_EXC* pHolder = nullptr;
    uint32_t operand = 0;
    // A group that ends in a branch is left as it is, because the move back would stand after the
    // branch and would not run when the branch is taken.
    if ((members.back()->opcodeWord & EU_ATTR_BRANCH) ||
        !findBorrowable(members, pUse, spilledReg, &pHolder, &operand)) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t borrowed = operand == SCM_USAGE_OWN_PREDICATE ? pHolder->pred[3].regNo : pHolder->src[operand].regNo;
    MIR_INST_EXC* pSave = scmGetMirInstFromFree_exc(pInfo);
    // Both instructions are obtained before the block is touched, so running out of them leaves no
    // hand-over without its move back.
    MIR_INST_EXC* pGiveBack = pSave != nullptr ? scmGetMirInstFromFree_exc(pInfo) : nullptr;
    if (pGiveBack == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmInitMirInst_exc(pSave);
    scmInitMirInst_exc(pGiveBack);
    // The group issues as one: the hand-over goes before its first member, the move back
    // after its last.
    MIR_INST_EXC* pAt = members.front();
    scmInsertMirInstAutoUpdate_exc(&pAt, pInfo, pSave, 1);
    makePredicateMove(pSave, SCM_PRED_BORROW, SCM_KIND_PREDICATE, borrowed);
    scmUpdateUsage_exc(pInfo, pHolder, operand, pSave, 0, 0, 0);
    pAt = members.back();
    scmInsertMirInstAutoUpdate_exc(&pAt, pInfo, pGiveBack, 0);
    makePredicateMove(pGiveBack, borrowed, SCM_KIND_PREDICATE, SCM_PRED_BORROW);
    // The members are renamed after both moves are in place, and the use itself is included. A
    // read of the borrowed number left behind would see whatever the group does with that
    // predicate in the meantime.
    for (MIR_INST_EXC* pMember : members) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (pMember->src[s].regKind == SCM_KIND_PREDICATE && pMember->src[s].regNo == borrowed) {
                pMember->src[s].regNo = SCM_PRED_BORROW;
            }
        }
        if (pMember->pred[3].present && pMember->pred[3].regNo == borrowed) {
            pMember->pred[3].regNo = SCM_PRED_BORROW;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmPredRegisterLoad_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int movCase, uint32_t freshPred,
                            uint32_t crfReg, int noGroupWalk) {
    // Nothing is inserted in this case: the move reads the general register directly, and the
    // fresh predicate number is not used.
    if (movCase) {
        pUse->src[0].regKind = SCM_KIND_GENERAL;
        pUse->src[0].regNo = crfReg;
        return SCM_STATUS_SUCCESS;
    }
    // No instruction is handed in, and the insertion leaves the new one in the position pointer,
    // which started at the use. The flag only selects how the place before the use is found; the
    // MOV filled in afterwards is the same in both cases.
    MIR_INST_EXC* pPosition = pUse;
    const int status = noGroupWalk ? scmInsertMirInst_exc(&pPosition, pInfo, nullptr, 1)
                                   : scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, nullptr, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    makePredicateMove(pPosition, freshPred, SCM_KIND_GENERAL, crfReg);
    return SCM_STATUS_SUCCESS;
}
