#include "compiler/ir/webs_and_drivers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/coloring_info.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/scratch_memory.h"

namespace {

constexpr uint32_t kGroupFields = SCM_DEF_GROUPED | SCM_DEF_SIZE_MASK;
// From this many definitions on, a growing web's reading instructions are kept in a set and
// the definitions outside webs chained by register.
constexpr uint32_t kGatheredWebDefinitions = 128;
constexpr uint8_t kGroupFlags = SCM_DEFF_GROUPED | SCM_DEFF_SIZE_CONSISTENT | SCM_DEFF_CHECK_BITS;

DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }
WEBS_LIST_EXC* websOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeWebs; }

// Drops the last web record again.
void popWeb(SCM_SHADER_INFO_EXC* pInfo) {
    WEBS_LIST_EXC* pWebs = websOf(pInfo);
    --pWebs->count;
    --pWebs->pool.used;
    pWebs->webs[pWebs->count] = {};
}

// Appends a web whose only definition will be `def`.
int appendWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, uint32_t checkAttribute) {
    WEB_EXC* pWeb = scmSpareWeb(pInfo);
    if (pWeb == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    *pWeb = {};
    pWeb->firstDef = def;
    pWeb->liveRange = websOf(pInfo)->count;
    pWeb->firstDistinctUse = SCM_NONE;
    pWeb->webNode = SCM_NONE;
    pWeb->checkAttribute = checkAttribute;
    // Mostly the pool has a cleared element behind the spare and taking it is all the append
    // does (the web builder appends every web here); scmAddWebToList_exc when it must grow.
    WEBS_LIST_EXC* pWebs = websOf(pInfo);
    if (scmTakeClearedElement(&pWebs->pool)) {
        scmWebsOutdated(pInfo);
        ++pWebs->count;
        return SCM_STATUS_SUCCESS;
    }
    return scmAddWebToList_exc(pInfo) == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// A new definition of the register by the instruction, alone in a new web, with the
// attributes of a model definition or none. The new web, or SCM_NONE with nothing left.
uint32_t newDefinitionInOwnWeb(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg,
                               const DEFINITION_EXC* pModel, uint32_t* pNewDef) {
    const uint32_t d = defsOf(pInfo)->count;
    const uint32_t web = websOf(pInfo)->count;
    if (scmSpareDefinition(pInfo) == nullptr || appendWeb(pInfo, d, 0) != SCM_STATUS_SUCCESS) {
        return SCM_NONE;
    }
    DEFINITION_EXC* pDef = scmSpareDefinition(pInfo);
    *pDef = {};
    if (pModel != nullptr) {
        pDef->defFlags = pModel->defFlags;
        pDef->groupKey = pModel->groupKey;
        pDef->flags = pModel->flags;
        pDef->reserved2 = pModel->reserved2;
        pDef->checkFlag = pModel->checkFlag;
    }
    pDef->defReg = reg;
    pDef->regKind = pInst->dst.regKind;
    pDef->defInst = pInst;
    pDef->defWeb = web;
    pDef->nextInBucket = SCM_NONE;
    pDef->nextDefInWeb = SCM_NONE;
    pDef->firstUse = SCM_NONE;
    if (scmAddDefToList_exc(pInfo) != 0) {
        popWeb(pInfo);
        return SCM_NONE;
    }
    websOf(pInfo)->webs[web].checkAttribute = pDef->checkFlag;
    *pNewDef = d;
    return web;
}

// The source of the instruction that reads the register, 0 when none does.
uint32_t sourceReading(const MIR_INST_EXC* pInst, uint32_t reg) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pInst, s) && pInst->src[s].regNo == reg) {
            return s;
        }
    }
    return 0;
}

bool distinctListHas(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, const MIR_INST_EXC* pInst) {
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    for (uint32_t u = websOf(pInfo)->webs[web].firstDistinctUse; u < pUses->count; u = pUses->usages[u].nextDistinctUse) {
        if (pUses->usages[u].useInst == pInst) {
            return true;
        }
    }
    return false;
}

// A usage by the instruction of one definition of the web, on the distinct list unless the
// instruction is there already.
int addWebUsage(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def, MIR_INST_EXC* pInst, uint32_t source,
                uint32_t lane) {
    const uint32_t u = scmCreateUsage_exc(usesOf(pInfo), pInst, source, lane);
    if (u == SCM_NONE) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmAddUsageToWeb_exc(pInfo, web, def, u);
    if (!distinctListHas(pInfo, web, pInst)) {
        scmAddNonDupUsageToWeb_exc(pInfo, web, u);
    }
    return scmAddUseToList_exc(pInfo) == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// ---- web construction ----------------------------------------------------------------------------

// The grouped webs of each definition bucket (register & 0xFF), in web order; the heads
// are set up when the first grouped web comes.
class GroupedWebChains {
public:
    // `webs`: room for that many webs, taken when the first grouped web comes.
    explicit GroupedWebChains(uint32_t webs) : webs_(webs) {}
    void append(uint32_t reg, uint32_t web) {
        if (next_.empty()) {
            scmFillRecord(&heads_, 0xFF);  // every head SCM_NONE
            next_.resize(webs_ > web ? webs_ : web + 1, SCM_NONE);
        }
        if (next_.size() <= web) {
            next_.resize(web + 1, SCM_NONE);
        }
        next_[web] = SCM_NONE;
        uint32_t& head = heads_[reg & 0xFF];
        uint32_t& tail = tails_[reg & 0xFF];
        (head == SCM_NONE ? head : next_[tail]) = web;
        tail = web;
    }
    uint32_t firstOf(uint32_t reg) const { return next_.empty() ? SCM_NONE : heads_[reg & 0xFF]; }
    uint32_t next(uint32_t web) const { return next_[web]; }

private:
    uint32_t webs_;
    std::array<uint32_t, 256> heads_;
    // A bucket's tail is written with its head and read only once the head names a web.
    std::array<uint32_t, 256> tails_;
    std::vector<uint32_t> next_;
};

// A set of instructions, emptied at once by a new stamp: an open-addressed table whose
// entries of earlier stamps count as free.
class InstructionSet {
public:
    // Room for `most` instructions at half load at most, made when first emptied.
    explicit InstructionSet(uint32_t most) : most_(most) {}
    void restart() {
        if (slots_.empty()) {
            while ((1u << bits_) < 2 * most_) {
                ++bits_;
            }
            slots_.assign(size_t{1} << bits_, Slot{});
        }
        ++stamp_;
    }
    void add(const MIR_INST_EXC* pInst) {
        Slot& slot = slots_[place(pInst)];
        slot.inst = pInst;
        slot.stamp = stamp_;
    }
    bool has(const MIR_INST_EXC* pInst) const { return slots_[place(pInst)].stamp == stamp_; }

private:
    struct Slot {
        const MIR_INST_EXC* inst = nullptr;
        uint32_t stamp = 0;
    };
    // The instruction's slot, or the free one where it would go.
    size_t place(const MIR_INST_EXC* pInst) const {
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(pInst) * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
        while (slots_[i].stamp == stamp_ && slots_[i].inst != pInst) {
            i = (i + 1) & mask;
        }
        return i;
    }

    uint32_t most_;
    std::vector<Slot> slots_;
    uint32_t bits_ = 4;
    uint32_t stamp_ = 0;
};

// The definitions of each register that no web holds yet, in bucket order: the web
// builder's walks for a register pass over neither the other registers of its bucket nor
// the definitions already in webs (those leave the chain when met).
class UnwebbedChains {
public:
    explicit UnwebbedChains(const DEFINITIONS_LIST_EXC* pDefs)
        : defs_(pDefs), next_(pDefs->count, SCM_NONE), anchor_(pDefs->count, SCM_NONE), head_(pDefs->count, SCM_NONE) {
        for (uint32_t bucket = 0; bucket < SCM_DEF_BUCKETS; ++bucket) {
            chainBucket(bucket);
        }
    }

    // Calls visit(d) for the definitions of d0's register outside any web, in bucket order.
    template <typename F>
    void forEachUnwebbed(uint32_t d0, F visit) {
        for (uint32_t* pLink = &head_[anchor_[d0]]; *pLink != SCM_NONE;) {
            const uint32_t d = *pLink;
            if (defs_->definitions[d].defWeb != SCM_NONE) {
                *pLink = next_[d];
                continue;
            }
            visit(d);
            pLink = &next_[d];
        }
    }

private:
    // Each register of the bucket gets one chain, held by its first definition (the anchor).
    void chainBucket(uint32_t bucket) {
        tails_.clear();
        for (uint32_t d = defs_->buckets[bucket]; d < defs_->count; d = defs_->definitions[d].nextInBucket) {
            const uint32_t reg = defs_->definitions[d].defReg;
            auto it = std::find_if(tails_.begin(), tails_.end(), [&](const auto& t) { return t.first == reg; });
            if (it == tails_.end()) {
                anchor_[d] = d;
                head_[d] = d;
                tails_.emplace_back(reg, d);
                continue;
            }
            anchor_[d] = anchor_[it->second];
            next_[it->second] = d;
            it->second = d;
        }
    }

    const DEFINITIONS_LIST_EXC* defs_;
    std::vector<uint32_t> next_;
    std::vector<uint32_t> anchor_;
    std::vector<uint32_t> head_;
    std::vector<std::pair<uint32_t, uint32_t>> tails_;  // of one bucket: register, its last definition so far
};

// Per definition: whether an instruction that reads it reads another definition of its
// register too. One pass over the usages, with a table keyed by reading instruction and
// register that keeps the first definition met.
std::vector<uint8_t> readTogether(const DEFINITIONS_LIST_EXC* pDefs, const USES_LIST_EXC* pUses) {
    struct Slot {
        const MIR_INST_EXC* inst = nullptr;
        uint32_t reg = 0;
        uint32_t def = SCM_NONE;
    };
    uint32_t bits = 4;
    while ((size_t{1} << bits) < 2 * size_t{pUses->count}) {
        ++bits;
    }
    std::vector<Slot> slots(size_t{1} << bits);
    const size_t mask = slots.size() - 1;
    std::vector<uint8_t> together(pDefs->count, 0);
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        const uint32_t reg = pDefs->definitions[d].defReg;
        for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            const MIR_INST_EXC* pInst = pUses->usages[u].useInst;
            const uint64_t key = reinterpret_cast<uintptr_t>(pInst) ^ (uint64_t{reg} << 48);
            size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
            while (slots[i].def != SCM_NONE && (slots[i].inst != pInst || slots[i].reg != reg)) {
                i = (i + 1) & mask;
            }
            if (slots[i].def == SCM_NONE) {
                slots[i] = {pInst, reg, d};
            } else if (slots[i].def != d) {
                together[slots[i].def] = 1;
                together[d] = 1;
            }
        }
    }
    return together;
}

// The grouped definitions by group key, gathered at the first merge of two groups and then
// kept as joins give a definition a group or move one group's members into another: a walk
// of the whole table for every merge grows with the table times the merges.
class GroupMembersByKey {
public:
    // The definition has just taken the group.
    void joined(uint32_t d, uint16_t key) {
        if (gathered_) {
            byKey_[key].push_back(d);
        }
    }

    // Calls visit(d) for every definition of the two groups.
    template <typename F>
    void forEachOf(const DEFINITIONS_LIST_EXC* pDefs, uint16_t a, uint16_t b, F visit) {
        gather(pDefs);
        for (uint16_t key : {a, b}) {
            for (uint32_t d : byKey_[key]) {
                visit(d);
            }
        }
    }

    // The members of group `from` have become members of group `to`.
    void moved(uint16_t from, uint16_t to) {
        const std::vector<uint32_t>& members = byKey_[from];
        std::vector<uint32_t>& into = byKey_[to];
        into.insert(into.end(), members.begin(), members.end());
        byKey_.erase(from);
    }

private:
    void gather(const DEFINITIONS_LIST_EXC* pDefs) {
        if (gathered_) {
            return;
        }
        for (uint32_t d = 0; d < pDefs->count; ++d) {
            if (scmIsGroupedDef(pDefs->definitions[d])) {
                byKey_[pDefs->definitions[d].groupKey].push_back(d);
            }
        }
        gathered_ = true;
    }

    bool gathered_ = false;
    std::unordered_map<uint16_t, std::vector<uint32_t>> byKey_;
};

class WebBuilder {
public:
    explicit WebBuilder(SCM_SHADER_INFO_EXC* pInfo)
        : info_(pInfo), defs_(defsOf(pInfo)), uses_(usesOf(pInfo)), webs_(websOf(pInfo)), webUsers_(uses_->count),
          groupedWebs_(defs_->count) {
        if (defs_->count >= kGatheredWebDefinitions) {
            unwebbed_.emplace(defs_);
            readTogether_ = readTogether(defs_, uses_);
        }
    }

    int run() {
        scmEmptyWebs(webs_);
        for (uint32_t d = 0; d < defs_->count; ++d) {
            if (defs_->definitions[d].defWeb != SCM_NONE) {
                continue;
            }
            const uint32_t web = webs_->count;
            if (appendWeb(info_, d, defs_->definitions[d].checkFlag) != SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            defs_->definitions[d].defWeb = web;
            defs_->definitions[d].nextDefInWeb = SCM_NONE;
            grow(web);
            scmLinkAllUsesOfWeb_exc(info_, &webs_->webs[web]);
            if (!mergeIntoEarlierGroupWeb(web) && scmIsGroupedDef(def(d))) {
                groupedWebs_.append(def(d).defReg, web);
            }
        }
        countWebs();
        renumberGroups();
        return SCM_STATUS_SUCCESS;
    }

private:
    DEFINITION_EXC& def(uint32_t d) { return defs_->definitions[d]; }

    // Joins the definitions of the web's register that belong with it until none does.
    void grow(uint32_t web) {
        const uint32_t first = webs_->webs[web].firstDef;
        uint32_t last = first;
        usersGathered_ = false;
        if (drawsNoneIn(first)) {
            return;
        }
        for (bool joined = true; joined;) {
            joined = false;
            forEachUnwebbed(first, [&](uint32_t d) {
                if (!belongs(first, d)) {
                    return;
                }
                appendToGrowingWeb(web, d, &last);
                if (usersGathered_) {
                    addUsers(d);
                }
                mergeGroups(first, d);
                if (def(d).checkFlag) {
                    webs_->webs[web].checkAttribute = 1;
                }
                joined = true;
            });
        }
    }

    // scmAddDefToWeb_exc for the web grow builds, whose chain only it extends: the chain's
    // last definition is kept instead of being found by a walk of the chain for every join.
    void appendToGrowingWeb(uint32_t web, uint32_t d, uint32_t* pLast) {
        scmWebsOutdated(info_);
        def(*pLast).nextDefInWeb = d;
        def(d).nextDefInWeb = SCM_NONE;
        def(d).defWeb = web;
        *pLast = d;
    }

    // Calls visit(d) for the definitions of the first's register outside any web, in bucket
    // order: a large table's through its chains, a small one's along the bucket.
    template <typename F>
    void forEachUnwebbed(uint32_t first, F visit) {
        if (unwebbed_) {
            unwebbed_->forEachUnwebbed(first, visit);
            return;
        }
        const uint32_t reg = def(first).defReg;
        scmForEachDefInBucket(defs_, reg, [&](uint32_t d) {
            if (def(d).defWeb == SCM_NONE && def(d).defReg == reg) {
                visit(d);
            }
        });
    }

    // A large table's first definition that no rule of belongs can join another to: the
    // candidates are of its register (so the predicate rule goes by its own), an ungrouped
    // first gets a group only from a joiner, and no instruction reads it with another
    // definition of its register. The walk of the register would join nothing.
    bool drawsNoneIn(uint32_t first) {
        return !readTogether_.empty() && !readTogether_[first] && !scmIsGroupedDef(def(first)) &&
               !joinsByPredicate(def(first));
    }

    bool joinsByPredicate(const DEFINITION_EXC& candidate) const {
        return info_->programInfo->activeClass == SCM_CLASS_PREDICATE && candidate.defReg >= 0x2000 &&
               candidate.defReg <= 0x24FF;
    }

    bool belongs(uint32_t first, uint32_t d) {
        const DEFINITION_EXC& candidate = def(d);
        if (joinsByPredicate(candidate)) {
            return true;
        }
        if (scmIsGroupedDef(candidate) && scmIsGroupedDef(def(first)) && candidate.groupKey == def(first).groupKey) {
            return true;
        }
        return sharesUsingInstruction(first, d);
    }

    // Whether an instruction that reads the definition reads a definition of the growing web.
    // In a large table the web's instructions are gathered in a set when first asked; a small
    // one's webs have few usages and are walked.
    bool sharesUsingInstruction(uint32_t first, uint32_t d) {
        if (defs_->count < kGatheredWebDefinitions) {
            return sharesUsingInstructionByWalk(first, d);
        }
        if (!usersGathered_) {
            webUsers_.restart();
            scmForEachDefOfWeb(defs_, first, [&](uint32_t e) { addUsers(e); });
            usersGathered_ = true;
        }
        for (uint32_t u = def(d).firstUse; u < uses_->count; u = uses_->usages[u].nextUseOfDef) {
            if (webUsers_.has(uses_->usages[u].useInst)) {
                return true;
            }
        }
        return false;
    }

    bool sharesUsingInstructionByWalk(uint32_t first, uint32_t d) {
        for (uint32_t u = def(d).firstUse; u < uses_->count; u = uses_->usages[u].nextUseOfDef) {
            const MIR_INST_EXC* pInst = uses_->usages[u].useInst;
            for (uint32_t e = first; e < defs_->count; e = def(e).nextDefInWeb) {
                for (uint32_t v = def(e).firstUse; v < uses_->count; v = uses_->usages[v].nextUseOfDef) {
                    if (uses_->usages[v].useInst == pInst) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    // The instructions that read the definition join those of the growing web.
    void addUsers(uint32_t d) {
        for (uint32_t u = def(d).firstUse; u < uses_->count; u = uses_->usages[u].nextUseOfDef) {
            webUsers_.add(uses_->usages[u].useInst);
        }
    }

    // A joining definition and its web's first share their group: an ungrouped one takes
    // the other's group, two groups become one with the larger size.
    void mergeGroups(uint32_t first, uint32_t d) {
        DEFINITION_EXC& partner = def(first);
        DEFINITION_EXC& joiner = def(d);
        if (!scmIsGroupedDef(partner) && !scmIsGroupedDef(joiner)) {
            return;
        }
        if (!scmIsGroupedDef(partner) || !scmIsGroupedDef(joiner)) {
            const DEFINITION_EXC& from = scmIsGroupedDef(joiner) ? joiner : partner;
            const uint32_t taker = scmIsGroupedDef(joiner) ? first : d;
            DEFINITION_EXC& to = def(taker);
            to.defFlags = (to.defFlags & ~kGroupFields) | (from.defFlags & kGroupFields);
            to.flags = static_cast<uint8_t>((to.flags & ~kGroupFlags) | (from.flags & kGroupFlags));
            to.groupKey = from.groupKey;
            groupMembers_.joined(taker, to.groupKey);
            return;
        }
        if (partner.groupKey == joiner.groupKey) {
            return;
        }
        const uint16_t kept = partner.groupKey;
        const uint16_t merged = joiner.groupKey;
        uint32_t size = 0;
        uint8_t checks = 0;
        groupMembers_.forEachOf(defs_, kept, merged, [&](uint32_t e) {
            size = scmDefGroupSize(def(e).defFlags) > size ? scmDefGroupSize(def(e).defFlags) : size;
            checks |= def(e).flags & SCM_DEFF_CHECK_BITS;
        });
        groupMembers_.forEachOf(defs_, kept, merged, [&](uint32_t e) {
            def(e).groupKey = kept;
            def(e).defFlags = scmWithDefGroupSize(def(e).defFlags, size);
            def(e).flags |= checks;
        });
        groupMembers_.moved(merged, kept);
    }

    // A grouped web equal in register and group to an earlier grouped web joins that web
    // and gives its record back: true then.
    bool mergeIntoEarlierGroupWeb(uint32_t web) {
        const DEFINITION_EXC& first = def(webs_->webs[web].firstDef);
        if (!scmIsGroupedDef(first)) {
            return false;
        }
        const uint32_t e = earlierGroupWeb(first);
        if (e == SCM_NONE) {
            return false;
        }
        scmForEachDefOfWeb(defs_, webs_->webs[web].firstDef, [&](uint32_t d) { scmAddDefToWeb_exc(info_, e, d); });
        webs_->webs[e].checkAttribute |= webs_->webs[web].checkAttribute;
        scmLinkAllUsesOfWeb_exc(info_, &webs_->webs[e]);
        popWeb(info_);
        return true;
    }

    // The first earlier web of the definition's register and group: only the earlier grouped
    // webs of the register's bucket can be it (a web's first definition is grouped from its
    // growth on or never), looked at in web order, their groups read as they are now.
    uint32_t earlierGroupWeb(const DEFINITION_EXC& first) {
        for (uint32_t e = groupedWebs_.firstOf(first.defReg); e != SCM_NONE; e = groupedWebs_.next(e)) {
            const DEFINITION_EXC& other = def(webs_->webs[e].firstDef);
            if (scmIsGroupedDef(other) && other.defReg == first.defReg && other.groupKey == first.groupKey) {
                return e;
            }
        }
        return SCM_NONE;
    }

    void countWebs() {
        webs_->groupWebCount = 0;
        webs_->fixedWebCount = 0;
        webs_->arrayWebCount = 0;
        for (uint32_t w = 0; w < webs_->count; ++w) {
            const uint32_t attributes = def(webs_->webs[w].firstDef).defFlags;
            webs_->groupWebCount += (attributes & SCM_DEF_GROUPED) ? 1 : 0;
            webs_->fixedWebCount += (attributes & SCM_DEF_IO) ? 1 : 0;
            webs_->arrayWebCount += (attributes & SCM_DEF_ARRAY) ? 1 : 0;
        }
    }

    // Group numbers become dense, from 0 in order of first appearance.
    // Definitions renumbered before keep their numbers and take no part.
    void renumberGroups() {
        std::array<uint32_t, 256> few;
        scmFillRecord(&few, 0xFF);  // every number SCM_NONE
        std::vector<uint32_t> many;
        auto renumbered = [&](uint16_t key) -> uint32_t& {
            if (key < few.size()) {
                return few[key];
            }
            if (many.size() <= key) {
                many.resize(key + 1u, SCM_NONE);
            }
            return many[key];
        };
        uint32_t next = 0;
        for (uint32_t d = 0; d < defs_->count; ++d) {
            if (!scmIsGroupedDef(def(d)) || (def(d).flags & SCM_DEFF_RENUMBERED)) {
                continue;
            }
            uint32_t& number = renumbered(def(d).groupKey);
            if (number == SCM_NONE) {
                number = next++;
            }
            def(d).groupKey = static_cast<uint16_t>(number);
            def(d).flags |= SCM_DEFF_RENUMBERED;
        }
        info_->programInfo->groupCount = next;
    }

    SCM_SHADER_INFO_EXC* info_;
    DEFINITIONS_LIST_EXC* defs_;
    USES_LIST_EXC* uses_;
    WEBS_LIST_EXC* webs_;
    InstructionSet webUsers_;
    bool usersGathered_ = false;
    GroupedWebChains groupedWebs_;
    GroupMembersByKey groupMembers_;
    std::optional<UnwebbedChains> unwebbed_;  // for a large table
    std::vector<uint8_t> readTogether_;         // for a large table
};

// One class's tables rebuilt from scratch by the all-classes driver.
int rebuildClass(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass, bool releaseFirst) {
    scmSetRegisterAllocType_exc(pInfo, registerClass);
    if (releaseFirst) {
        scmFreeWebsDefsUsesSpace(pInfo);
    }
    const int status = scmAllocateWebsSpace_exc(pInfo);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    if (releaseFirst) {
        scmFreeRoutineFlowSpace(pInfo);
    }
    pInfo->programInfo->webRebuild = 1;
    const int made = scmMakeWebs_exc(pInfo);
    pInfo->programInfo->webRebuild = 0;
    return made;
}

// The group counter a build of the active tables leaves: their groups are numbered densely
// from 0. A build that makes no definition leaves the counter alone.
void countBuiltGroups(SCM_SHADER_INFO_EXC* pInfo) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    if (pDefs->count == 0) {
        return;
    }
    uint32_t groups = 0;
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        if (scmIsGroupedDef(pDefs->definitions[d])) {
            groups = std::max<uint32_t>(groups, pDefs->definitions[d].groupKey + 1u);
        }
    }
    pInfo->programInfo->groupCount = groups;
}

// The general class's tables for the all-classes driver: those the step before passed on
// when they are what its rebuild would make, with the marks that rebuild writes on the
// code and the group counter it leaves; else rebuilt, kept ones released first as the
// pipeline used to release them. The other classes' builds before it write no part of the
// code a general build reads: the condition-code flag they recompute alike, and check
// marks the rebuild clears.
int takeOrRebuildGeneral(SCM_SHADER_INFO_EXC* pInfo, bool passedOn) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    if (passedOn) {
        pProgram->generalWebs &= static_cast<uint8_t>(~(SCM_WEBS_KEPT | SCM_WEBS_CURRENT | SCM_WEBS_WHOLE));
        scmMarkRebuiltChecks_exc(pInfo);
        countBuiltGroups(pInfo);
        return SCM_STATUS_SUCCESS;
    }
    if (pProgram->generalWebs & SCM_WEBS_KEPT) {
        scmFreeWebsDefsUsesSpace(pInfo);
    }
    return rebuildClass(pInfo, SCM_CLASS_GENERAL, false);
}

int liveWhenWebs(SCM_SHADER_INFO_EXC* pInfo) {
    return websOf(pInfo)->count != 0 ? scmLiveVarAnalysis_exc(pInfo) : SCM_STATUS_SUCCESS;
}

int failed(SCM_SHADER_INFO_EXC* pInfo, int status) {
    scmFreeRoutineFlowSpace(pInfo);
    return status;
}

// The tables of classes 1, 2 and 3, then of class 0, which stays active; its liveness only
// when asked, for a pass that reads it.
int allClassWebs(SCM_SHADER_INFO_EXC* pInfo, bool liveness) {
    // Settled before the other classes' builds, whose table appends mark the general
    // tables outdated although they leave them alone.
    constexpr uint8_t kWhole = SCM_WEBS_CURRENT | SCM_WEBS_WHOLE;
    const bool passedOn =
        scmSharedWebsCurrent(pInfo->programInfo) && (pInfo->programInfo->generalWebs & kWhole) == kWhole;
    for (uint32_t registerClass : {SCM_CLASS_PREDICATE, SCM_CLASS_LINK, SCM_CLASS_ADDRESS}) {
        const int status = rebuildClass(pInfo, registerClass, true);
        if (status < 0) {
            return failed(pInfo, status);
        }
    }
    int status = takeOrRebuildGeneral(pInfo, passedOn);
    if (status == SCM_STATUS_SUCCESS && liveness) {
        status = liveWhenWebs(pInfo);
    }
    return status < 0 ? failed(pInfo, status) : SCM_STATUS_SUCCESS;
}

// Class 0's tables over the code as it stands, with its liveness when asked.
int generalWebs(SCM_SHADER_INFO_EXC* pInfo, bool liveness) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    scmAllocateWebsSpace_exc(pInfo);
    int status = scmMakeWebs_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS && liveness) {
        status = liveWhenWebs(pInfo);
    }
    return status < 0 ? failed(pInfo, status) : status;
}

}  // namespace

int scmMakeWebs_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmActiveWebsReset(pInfo->programInfo);
    int status = scmBuildDefsTable_exc(pInfo);
    if (status != SCM_STATUS_SUCCESS || defsOf(pInfo)->count == 0) {
        return status;
    }
    status = scmFindDuChains_exc(pInfo);
    return status < 0 ? status : WebBuilder(pInfo).run();
}

uint32_t scmInsertNewDefAndWeb_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, MIR_INST_EXC* pUseInst) {
    scmWebsOutdated(pInfo);
    const uint32_t reg = pDefInst->dst.regNo;
    uint32_t d = SCM_NONE;
    const uint32_t web = newDefinitionInOwnWeb(pInfo, pDefInst, reg, nullptr, &d);
    if (web == SCM_NONE || pUseInst == nullptr) {
        return web;
    }
    return addWebUsage(pInfo, web, d, pUseInst, sourceReading(pUseInst, reg), scmRegChannel(reg)) ==
                   SCM_STATUS_SUCCESS
               ? web
               : SCM_NONE;
}

uint32_t scmInsertNewDefAndWeb_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, uint32_t usage,
                                   uint32_t* pNewDef) {
    scmWebsOutdated(pInfo);
    const uint32_t web = newDefinitionInOwnWeb(pInfo, pDefInst, pDefInst->dst.regNo, nullptr, pNewDef);
    if (web != SCM_NONE && usage < usesOf(pInfo)->count) {
        scmAddUsageToWeb_exc(pInfo, web, *pNewDef, usage);
        scmAddNonDupUsageToWeb_exc(pInfo, web, usage);
    }
    return web;
}

uint32_t scmBreakDuChain_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, MIR_INST_EXC* pInst,
                             COLORING_INFO_EXC* pColoring) {
    scmWebsOutdated(pInfo);
    if (pColoring == nullptr || pColoring->nodes == nullptr || pColoring->nodeCount >= pColoring->capacity ||
        web >= websOf(pInfo)->count) {
        return SCM_NONE;
    }
    const DEFINITION_EXC model = defsOf(pInfo)->definitions[websOf(pInfo)->webs[web].firstDef];
    const uint32_t source = sourceReading(pInst, model.defReg);
    int status = SCM_STATUS_SUCCESS;
    scmForEachDefOfWeb(defsOf(pInfo), websOf(pInfo)->webs[web].firstDef, [&](uint32_t d) {
        if (status == SCM_STATUS_SUCCESS) {
            status = addWebUsage(pInfo, web, d, pInst, source, scmRegChannel(model.defReg));
        }
    });
    uint32_t newDef = SCM_NONE;
    const uint32_t newWeb =
        status == SCM_STATUS_SUCCESS ? newDefinitionInOwnWeb(pInfo, pInst, model.defReg, &model, &newDef) : SCM_NONE;
    if (newWeb == SCM_NONE) {
        return SCM_NONE;
    }
    ADJACENCY_INFO_EXC& node = pColoring->nodes[pColoring->nodeCount++];
    node = {};
    node.nodeReg = model.defReg;
    node.colour = -1;
    node.nodeWeb = newWeb;
    node.defFlags = model.defFlags;
    node.groupKey = model.groupKey;
    node.defFlagByte = model.flags;
    node.nodeDefWord = static_cast<int32_t>(model.reserved2);
    pColoring->groupWebCount += (model.defFlags & SCM_DEF_GROUPED) ? 1 : 0;
    pColoring->fixedWebCount += (model.defFlags & SCM_DEF_IO) ? 1 : 0;
    pColoring->arrayWebCount += (model.defFlags & SCM_DEF_ARRAY) ? 1 : 0;
    return newWeb;
}

int scmDoALLDataFlowAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo) { return allClassWebs(pInfo, true); }

int scmBuildAllClassWebs_exc(SCM_SHADER_INFO_EXC* pInfo) { return allClassWebs(pInfo, false); }

int scmDoCrfDataFlowAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo) { return generalWebs(pInfo, true); }

int scmBuildCrfWebs_exc(SCM_SHADER_INFO_EXC* pInfo) { return generalWebs(pInfo, false); }
