#include "compiler/backend/scm_crf_spill_exc.h"

#include <set>
#include <vector>

#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/register_mapping.h"

namespace {

constexpr uint32_t kKindForward = 18;  // a source forwarded from another member of a combined group
constexpr uint32_t kBorrowRegisters = 32;  // a lone register is borrowed below this
constexpr uint32_t kBorrowQuads = 16;      // a quad for a repeated group access is borrowed below 64

const DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
const USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }
const WEBS_LIST_EXC* websOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeWebs; }

bool isGroupMember(const ADJACENCY_INFO_EXC& node) {
    return (node.defFlags & SCM_DEF_GROUPED) && !(node.defFlags & SCM_DEF_ARRAY);
}
bool isSpilled(const COLORING_INFO_EXC* pColoring, uint32_t n) {
    return n < pColoring->nodeCount && (pColoring->nodes[n].nodeState & SCM_NODE_SPILLED);
}

// Register n turned by i channels inside its quad.
uint32_t rotated(uint32_t reg, uint32_t i) { return scmRegChannelOf(reg, i); }

bool isScalar(const MIR_SRC_REG& src) { return (src.chanSel & SCM_SRC_NO_REPLICATION) != 0; }

// The destination of an ITMS is a register it reads, not one it writes.
bool dstIsRead(const MIR_INST_EXC* pInst) { return pInst->opcodeWord == EU_ITMS; }
bool dstIsWritten(const MIR_INST_EXC* pInst) { return scmWritesDestination(pInst) && !dstIsRead(pInst); }

// The repeat lanes source s is read for.
uint32_t sourceLanes(const MIR_INST_EXC* pInst, uint32_t s) {
    if (!scmMirReadsSource(pInst, s)) {
        return 0;
    }
    return isScalar(pInst->src[s]) ? 1 : scmMirSourceChannels(pInst, pInst->repeatNo + 1);
}
uint32_t dstLanes(const MIR_INST_EXC* pInst) {
    if (dstIsRead(pInst)) {
        return 1;
    }
    return scmWritesDestination(pInst) ? scmMirWrittenChannels(pInst) : 0;
}

// Results that arrive late: the store after them waits, and needs no spacer before it.
bool isLongLatency(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return pInst->opcodeWord == EU_ITML || (scmIsSampleFamily(opcode) && pInst->opcodeWord != EU_SAMP_EX) ||
           scmIsMaskedMemoryLoad(opcode);
}

bool isBranch(const MIR_INST_EXC* pInst) { return pInst != nullptr && (pInst->opcodeWord & EU_ATTR_BRANCH); }

MIR_INST_EXC* bundleFirst(MIR_INST_EXC* pInst) {
    while (scmMirContinuesBundle(pInst)) {
        pInst = pInst->prevInst;
    }
    return pInst;
}

// The members of the instruction's bundle, first to last.
std::vector<MIR_INST_EXC*> bundleOf(MIR_INST_EXC* pInst) {
    std::vector<MIR_INST_EXC*> members{bundleFirst(pInst)};
    while (scmMirFlag(members.back(), SCM_MIRF_BUNDLE) && members.back()->nextInst != nullptr) {
        members.push_back(members.back()->nextInst);
    }
    return members;
}

// ---- access sets ---------------------------------------------------------------------------

bool accessed(const CRF_ACCESS_SET_EXC& set, uint32_t reg) {
    return reg < SCM_CRF_REGISTERS && ((set.words[reg / 64] >> (reg % 64)) & 1);
}
void markAccess(CRF_ACCESS_SET_EXC* pSet, uint32_t reg) {
    if (reg < SCM_CRF_REGISTERS) {
        pSet->words[reg / 64] |= 1ull << (reg % 64);
    }
}

// The hardware register of a CRF operand lane: a rewritten operand names it, a virtual one
// maps through its web's colour. A web still waiting for its own spill has none yet.
uint32_t hardwareOf(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pInst, uint32_t kind,
                    uint32_t reg, bool isUse) {
    if (kind == SCM_KIND_HARDWARE) {
        return reg;
    }
    if (isSpilled(pColoring, scmFindMirRegNoNode_exc(pInfo, reg, pInst, isUse ? 1 : 0))) {
        return SCM_NONE;
    }
    const RESOURCE_REQ_EXC request{SCM_KIND_GENERAL, 0, reg, 0, 0};
    RESOURCE_EXC result{};
    return scmResolveMirToLirMapping_exc(pInfo, &request, pInst, isUse ? 1 : 0, &result) ? result.regNo : SCM_NONE;
}

// One CRF operand met while an access set is built.
struct OperandView {
    uint32_t kind;
    uint32_t regNo;
    uint32_t saved;  // the register it named before the rewriting
};

class AccessMarker {
public:
    AccessMarker(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t limit, uint32_t reg,
                 CRF_ACCESS_SET_EXC* pAccess, uint32_t* pCounter, int32_t* pBorrow)
        : info_(pInfo), coloring_(pColoring), limit_(limit), reg_(reg), access_(pAccess), counter_(pCounter),
          borrow_(pBorrow) {}

    // 1 with *pSpillReg when an operand already carries the spill register of reg.
    int run(MIR_INST_EXC* pInst, uint32_t* pSpillReg) {
        for (uint32_t i = 0; i <= pInst->repeatNo && i < 4; ++i) {
            for (uint32_t s = 0; s < 3; ++s) {
                const MIR_SRC_REG& src = pInst->src[s];
                if (((sourceLanes(pInst, s) >> i) & 1) &&
                    operand(pInst, {src.regKind, src.regNo, src.savedKind}, i, true, pSpillReg)) {
                    return 1;
                }
            }
        }
        for (uint32_t i = 0; i <= pInst->repeatNo && i < 4; ++i) {
            const MIR_DST_REG& dst = pInst->dst;
            if (((dstLanes(pInst) >> i) & 1) &&
                operand(pInst, {dst.regKind, dst.regNo, dst.savedKind}, i, dstIsRead(pInst), pSpillReg)) {
                return 1;
            }
        }
        return 0;
    }

private:
    bool operand(MIR_INST_EXC* pInst, const OperandView& view, uint32_t i, bool isUse, uint32_t* pSpillReg) {
        if (view.kind != SCM_KIND_GENERAL && view.kind != SCM_KIND_HARDWARE) {
            return false;
        }
        const uint32_t position = (*counter_)++;
        const uint32_t hardware = hardwareOf(info_, coloring_, pInst, view.kind, rotated(view.regNo, i), isUse);
        if (hardware < limit_ + 4) {
            markAccess(access_, hardware);
        }
        if (view.kind == SCM_KIND_GENERAL) {
            if (rotated(view.regNo, i) == reg_) {
                *borrow_ = static_cast<int32_t>(position);
            }
            return false;
        }
        if (rotated(view.saved, i) != reg_) {
            return false;
        }
        // Already rewritten for this register: the access shares its spill register, the
        // lane of the rewritten operand that holds the register.
        *pSpillReg = rotated(view.regNo, i);
        *borrow_ = view.regNo >= limit_ ? -1 : static_cast<int32_t>(position);
        return true;
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    uint32_t limit_;
    uint32_t reg_;
    CRF_ACCESS_SET_EXC* access_;
    uint32_t* counter_;
    int32_t* borrow_;
};

// ---- spill instructions ---------------------------------------------------------------------

void pushSpillInst(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    pInst->exitLink = pInfo->programInfo->spillInstList;
    pInfo->programInfo->spillInstList = pInst;
}

// Inserts a memory access or spacer before or after the position's bundle; *ppAt becomes it.
int insertSpill(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppAt, MIR_INST_EXC* pFree, bool before) {
    const int status = scmInsertMirInstAutoUpdate_exc(ppAt, pInfo, pFree, before ? 1 : 0);
    if (status == SCM_STATUS_SUCCESS) {
        pushSpillInst(pInfo, *ppAt);
    }
    return status;
}

void makeMemoryAccess(MIR_INST_EXC* pInst, bool store, uint32_t reg, uint32_t slot) {
    pInst->opcodeWord = store ? EU_ITMS : EU_ITML;
    MIR_DST_REG& dst = pInst->dst;
    MIR_SRC_REG& value = pInst->src[0];
    dst.regKind = store ? SCM_KIND_NULL : SCM_KIND_HARDWARE;
    dst.regNo = store ? 0 : reg;
    dst.writeMask = 1;
    value.regKind = store ? SCM_KIND_HARDWARE : SCM_KIND_NULL;
    value.regNo = store ? reg : 0;
    value.chanSel = 0;
    pInst->src[1].regKind = SCM_KIND_IMMEDIATE;
    pInst->src[1].regNo = slot;
    pInst->src[1].chanSel = 0;
    pInst->repeatNo = 0;
}

void makeSpacer(MIR_INST_EXC* pInst) {
    pInst->opcodeWord = EU_NOP;
    pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
    pInst->src[0].regNo = SCM_SPILL_SPACER_IMMEDIATE;
}

// The store reads the defining instruction's predicate: it becomes a usage of the
// predicate's definition, so that the predicate maps to its hardware number.
int enterPredicateUsage(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, MIR_INST_EXC* pStore) {
    const uint32_t d = scmFindMirPredRegNoDef_exc(pInfo, pDefInst->pred[3].regNo, pDefInst, 1);
    if (d == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t previous = pInfo->programInfo->activeClass;
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_PREDICATE);
    USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    const uint32_t u = scmCreateUsage_exc(pUses, pStore, SCM_USAGE_OWN_PREDICATE, 0);
    int status = SCM_STATUS_OUT_OF_MEMORY;
    if (u != SCM_NONE) {
        scmAddUsageToWeb_exc(pInfo, SCM_NONE, d, u);
        status = scmAddUseToList_exc(pInfo) == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, previous);
    return status;
}

// Free instructions for one access, all taken before anything is linked, so that a pool that
// runs dry leaves the served instruction untouched.
class SpareInstructions {
public:
    bool take(SCM_SHADER_INFO_EXC* pInfo, uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            MIR_INST_EXC* pInst = scmGetMirInstFromFree_exc(pInfo);
            if (pInst == nullptr) {
                return false;
            }
            scmInitMirInst_exc(pInst);
            spare_.push_back(pInst);
        }
        return true;
    }
    MIR_INST_EXC* next() {
        MIR_INST_EXC* pInst = spare_.back();
        spare_.pop_back();
        return pInst;
    }

private:
    std::vector<MIR_INST_EXC*> spare_;
};

// ---- rewriting one web ----------------------------------------------------------------------

// The spill register of one access and the slot that saves a borrowed one.
struct SpillChoice {
    uint32_t reg = SCM_NONE;
    int32_t borrowSlot = -1;
};

// Borrowed registers already saved around a bundle (by its first member), in one spill run.
using SavedRegisters = std::set<std::pair<const MIR_INST_EXC*, uint32_t>>;

class WebSpill {
public:
    WebSpill(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n, uint32_t limit,
             SavedRegisters& saved)
        : info_(pInfo), coloring_(pColoring), node_(pColoring->nodes[n]), limit_(limit),
          group_(isGroupMember(node_)), lane_(group_ ? node_.nodeReg & 3 : 0), saved_(saved) {}

    int run() {
        if (node_.defFlags & (SCM_DEF_ARRAY | SCM_DEF_IO)) {
            return SCM_STATUS_INVALID;  // placed by their maps: nothing can take their place
        }
        std::vector<uint32_t> defs;
        bool pseudo = false;
        scmForEachDefOfWeb(defsOf(info_), websOf(info_)->webs[node_.nodeWeb].firstDef, [&](uint32_t d) {
            const DEFINITION_EXC& def = defsOf(info_)->definitions[d];
            pseudo = pseudo || !scmIsRealMir(def.defInst);
            defs.push_back(d);
        });
        if (pseudo) {
            return SCM_STATUS_INVALID;
        }
        for (uint32_t d : defs) {
            const int status = spillDefinition(defsOf(info_)->definitions[d]);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        const int status = reloadUses();
        ++info_->spillSlotCount;
        return status;
    }

private:
    SpillChoice choose(MIR_INST_EXC* pInst, uint32_t reg, bool addLane) const {
        SpillChoice choice;
        choice.borrowSlot = scmGetSpillColorAndBorrowPosition_exc(info_, coloring_, pInst, reg, limit_, group_,
                                                                  addLane ? lane_ : 0, &choice.reg);
        if (choice.borrowSlot >= static_cast<int32_t>(SCM_CRF_FIRST_SPILL_SLOT)) {
            choice.reg = SCM_NONE;  // more operands than save slots
        }
        // A register another access of the bundle borrowed is saved and restored around it
        // already: a second save would hand the first one's restore a wrong value.
        if (choice.borrowSlot >= 0 && !saved_.insert({bundleFirst(pInst), choice.reg}).second) {
            choice.borrowSlot = -1;
        }
        return choice;
    }

    // The register an operand names after the rewriting: the spill register, moved back by
    // the lane distance for a group read or written by a repeated instruction.
    uint32_t rewrittenReg(uint32_t s, uint32_t m) const {
        if (!group_) {
            return s;
        }
        const uint32_t t = (lane_ - (m & 3)) & 3;
        return (s & 3) < t ? s - t + 4 : s - t;
    }

    // Whether an operand lane of the instruction names the register.
    static bool namesRegister(uint32_t regNo, uint32_t lanes, uint32_t reg) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (((lanes >> i) & 1) && rotated(regNo, i) == reg) {
                return true;
            }
        }
        return false;
    }

    // Whether the definition's instruction writes the register, through a virtual
    // destination still or one already rewritten for it.
    static bool writesRegister(const MIR_INST_EXC* pDef, uint32_t reg) {
        const MIR_DST_REG& dst = pDef->dst;
        if (!dstIsWritten(pDef) || (dst.regKind != SCM_KIND_GENERAL && dst.regKind != SCM_KIND_HARDWARE)) {
            return false;
        }
        return namesRegister(dst.regKind == SCM_KIND_GENERAL ? dst.regNo : dst.savedKind, dstLanes(pDef), reg);
    }

    int spillDefinition(const DEFINITION_EXC& def) {
        MIR_INST_EXC* pDef = def.defInst;
        const SpillChoice choice = choose(pDef, def.defReg, !group_ || pDef->repeatNo != 0);
        if (choice.reg == SCM_NONE || !writesRegister(pDef, def.defReg)) {
            return SCM_STATUS_INVALID;
        }
        const bool borrowed = choice.borrowSlot >= 0;
        const bool anchoredOnDef = isLongLatency(pDef);
        // A value nothing reads is not stored, but it still may not land outside the budget.
        const bool stored = def.firstUse < usesOf(info_)->count;
        SpareInstructions spare;
        if (!spare.take(info_, (stored ? (anchoredOnDef ? 2 : 3) : 0) + (borrowed ? 2 : 0))) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        if (borrowed) {
            scmInsertITMS_exc(info_, pDef, spare.next(), choice.reg, static_cast<uint32_t>(choice.borrowSlot));
        }
        MIR_INST_EXC* pAt = pDef;
        if (stored && !anchoredOnDef) {
            releaseBranchGroup(pDef);
            insertSpill(info_, &pAt, spare.next(), false);
            makeSpacer(pAt);
        }
        int status = SCM_STATUS_SUCCESS;
        if (stored) {
            MIR_INST_EXC* const store[2] = {spare.next(), spare.next()};
            status = scmInsertStoreInst_exc(info_, &pAt, store, pDef, choice.reg);
        }
        if (status == SCM_STATUS_SUCCESS && borrowed) {
            status = scmInsertITML_exc(info_, &pAt, spare.next(), choice.reg, static_cast<uint32_t>(choice.borrowSlot));
        }
        MIR_DST_REG& dst = pDef->dst;
        if (dst.regKind == SCM_KIND_GENERAL) {
            dst.savedKind = dst.regNo;
            dst.regNo = rewrittenReg(choice.reg, dst.regNo);
            dst.regKind = SCM_KIND_HARDWARE;
        }
        return status;
    }

    // A definition that ends a combined group before a branch that does not forward from it
    // leaves the group, so that its store can follow it.
    static void releaseBranchGroup(MIR_INST_EXC* pDef) {
        MIR_INST_EXC* pNext = pDef->nextInst;
        if (scmMirFlag(pDef, SCM_MIRF_BUNDLE) && isBranch(pNext) && pNext->src[0].regKind != kKindForward) {
            scmSetMirFlag(pDef, SCM_MIRF_BUNDLE, false);
            scmSetMirFlag(pDef, SCM_MIRF_PAIR, false);
            scmSetMirFlag(pDef, SCM_MIRF_COMBO_END, false);
            pDef->partner = nullptr;
        }
    }

    // The source lanes of the instruction that read the node's register (through the saved
    // register of rewritten ones), the ITMS address included as source 3.
    bool readsNode(const MIR_INST_EXC* pUse, uint32_t s) const {
        if (s == 3) {
            const MIR_DST_REG& dst = pUse->dst;
            return dstIsRead(pUse) && (dst.regKind == SCM_KIND_GENERAL ? dst.regNo : dst.savedKind) == node_.nodeReg &&
                   (dst.regKind == SCM_KIND_GENERAL || dst.regKind == SCM_KIND_HARDWARE);
        }
        const MIR_SRC_REG& src = pUse->src[s];
        if (src.regKind != SCM_KIND_GENERAL && src.regKind != SCM_KIND_HARDWARE) {
            return false;
        }
        return namesRegister(src.regKind == SCM_KIND_GENERAL ? src.regNo : src.savedKind, sourceLanes(pUse, s),
                             node_.nodeReg);
    }

    bool sameGroupTwice(MIR_INST_EXC* pUse, uint32_t first) const {
        const int32_t group = scmGetSrcRangeNum(info_, coloring_, pUse, first);
        for (uint32_t s = 0; s < 3 && group >= 0; ++s) {
            if (s != first && sourceLanes(pUse, s) != 0 && scmGetSrcRangeNum(info_, coloring_, pUse, s) == group) {
                return true;
            }
        }
        return false;
    }

    // Rewrites the reading operands still virtual: true when some operand reads the node.
    bool rewriteReads(MIR_INST_EXC* pUse, uint32_t s) {
        bool found = false;
        for (uint32_t k = 0; k < 3; ++k) {
            MIR_SRC_REG& src = pUse->src[k];
            if (readsNode(pUse, k)) {
                found = true;
                if (src.regKind == SCM_KIND_GENERAL) {
                    src.savedKind = src.regNo;
                    src.regNo = rewrittenReg(s, src.regNo);
                    src.regKind = SCM_KIND_HARDWARE;
                }
            }
        }
        if (readsNode(pUse, 3)) {
            found = true;
            if (pUse->dst.regKind == SCM_KIND_GENERAL) {
                pUse->dst.savedKind = pUse->dst.regNo;
                pUse->dst.regNo = s;
                pUse->dst.regKind = SCM_KIND_HARDWARE;
            }
        }
        return found;
    }

    int reloadUse(MIR_INST_EXC* pUse, bool reloadDue) {
        uint32_t first = 3;
        for (uint32_t s = 0; s < 4 && first == 3; ++s) {
            first = readsNode(pUse, s) ? s : 3;
        }
        const bool addLane = !group_ || pUse->repeatNo != 0 || (first < 3 && sameGroupTwice(pUse, first));
        const SpillChoice choice = choose(pUse, node_.nodeReg, addLane);
        if (choice.reg == SCM_NONE) {
            return SCM_STATUS_INVALID;
        }
        const bool borrowed = choice.borrowSlot >= 0;
        SpareInstructions spare;
        if (!spare.take(info_, (reloadDue ? 1 : 0) + (borrowed ? 2 : 0))) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        if (!rewriteReads(pUse, choice.reg)) {
            return SCM_STATUS_INVALID;  // read through an operand the rewriting cannot reach
        }
        if (reloadDue) {
            scmInsertLoadInst_exc(info_, pUse, spare.next(), choice.reg);
        }
        if (borrowed && reloadDue) {
            MIR_INST_EXC* pLoad = bundleFirst(pUse)->prevInst;
            scmInsertITMS_exc(info_, pLoad, spare.next(), choice.reg, static_cast<uint32_t>(choice.borrowSlot));
            MIR_INST_EXC* pAt = pUse;
            scmInsertITML_exc(info_, &pAt, spare.next(), choice.reg, static_cast<uint32_t>(choice.borrowSlot));
        }
        return SCM_STATUS_SUCCESS;
    }

    int reloadUses() {
        std::set<const MIR_INST_EXC*> reloaded;  // bundles whose reload is in
        const USES_LIST_EXC* pUses = usesOf(info_);
        for (uint32_t u = websOf(info_)->webs[node_.nodeWeb].firstDistinctUse; u < pUses->count;
             u = pUses->usages[u].nextDistinctUse) {
            MIR_INST_EXC* pUse = pUses->usages[u].useInst;
            if (!scmIsRealMir(pUse) || scmMirFlag(pUse, SCM_MIRF_REMOVABLE_LOOP_BRANCH)) {
                continue;
            }
            const bool reloadDue = reloaded.insert(bundleFirst(pUse)).second;
            const int status = reloadUse(pUse, reloadDue);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    const ADJACENCY_INFO_EXC& node_;
    uint32_t limit_;
    bool group_;
    uint32_t lane_;
    SavedRegisters& saved_;
};

bool quadFree(const CRF_ACCESS_SET_EXC& access, uint32_t base) {
    return !accessed(access, base) && !accessed(access, base + 1) && !accessed(access, base + 2) &&
           !accessed(access, base + 3);
}

// A free register for the access: the lane of the spill temporaries' quad, or of a borrowed
// quad below 64, for a group accessed lane by lane; otherwise the lane's spill temporary
// when free, the first free one, or a borrowed register below 32.
uint32_t freeSpillRegister(const CRF_ACCESS_SET_EXC& access, uint32_t limit, bool quad, uint32_t lane) {
    if (quad) {
        if (quadFree(access, limit)) {
            return limit + lane;
        }
        for (uint32_t q = 0; q < kBorrowQuads && 4 * q + 3 < limit; ++q) {
            if (quadFree(access, 4 * q)) {
                return 4 * q + lane;
            }
        }
        return SCM_NONE;
    }
    if (lane != 0 && !accessed(access, limit + lane)) {
        return limit + lane;
    }
    for (uint32_t r = limit; r < limit + 4; ++r) {
        if (!accessed(access, r)) {
            return r;
        }
    }
    for (uint32_t r = 0; r < kBorrowRegisters && r < limit; ++r) {
        if (!accessed(access, r)) {
            return r;
        }
    }
    return SCM_NONE;
}

}  // namespace

int scmNewCrfRegisterSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t limit) {
    scmNewSetSpillNodeColor_exc(pInfo, pColoring, limit);
    pInfo->spillSlotCount = SCM_CRF_FIRST_SPILL_SLOT;
    SavedRegisters saved;
    for (const bool groups : {true, false}) {
        for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
            if (isSpilled(pColoring, n) && isGroupMember(pColoring->nodes[n]) == groups) {
                const int status = WebSpill(pInfo, pColoring, n, limit, saved).run();
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmNewSetSpillNodeColor_exc(SCM_SHADER_INFO_EXC*, COLORING_INFO_EXC* pColoring, uint32_t limit) {
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
        if (static_cast<uint32_t>(node.colour) < limit) {
            continue;
        }
        node.nodeState |= SCM_NODE_SPILLED;
        for (uint32_t m = 0; isGroupMember(node) && m < pColoring->nodeCount; ++m) {
            if (isGroupMember(pColoring->nodes[m]) && pColoring->nodes[m].groupKey == node.groupKey) {
                pColoring->nodes[m].nodeState |= SCM_NODE_SPILLED;
            }
        }
    }
}

int scmDoSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n, uint32_t limit) {
    SavedRegisters saved;
    return WebSpill(pInfo, pColoring, n, limit, saved).run();
}

int32_t scmGetSpillColorAndBorrowPosition_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                              MIR_INST_EXC* pInst, uint32_t reg, uint32_t limit, int isGroup,
                                              uint32_t lane, uint32_t* pSpillReg) {
    CRF_ACCESS_SET_EXC access{};
    uint32_t counter = 0;
    int32_t borrowSlot = -1;
    for (MIR_INST_EXC* pMember : bundleOf(pInst)) {
        if (scmMarkUsedColorAndFindSpillPos_exc(pInfo, pColoring, pMember, limit, reg, &access, pSpillReg, &counter,
                                                &borrowSlot)) {
            return borrowSlot;
        }
    }
    *pSpillReg = freeSpillRegister(access, limit, isGroup && pInst->repeatNo != 0, lane);
    if (*pSpillReg == SCM_NONE || *pSpillReg >= limit) {
        return -1;
    }
    // A borrowed register is saved at the position of the operand it serves, past the
    // instruction's operands when none names the register.
    return borrowSlot >= 0 ? borrowSlot : static_cast<int32_t>(counter);
}

int scmMarkUsedColorAndFindSpillPos_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pInst,
                                        uint32_t limit, uint32_t reg, CRF_ACCESS_SET_EXC* pAccess,
                                        uint32_t* pSpillReg, uint32_t* pCounter, int32_t* pBorrowSlot) {
    return AccessMarker(pInfo, pColoring, limit, reg, pAccess, pCounter, pBorrowSlot).run(pInst, pSpillReg);
}

int32_t scmGetSrcRangeNum(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pInst, uint32_t k) {
    const MIR_SRC_REG& src = pInst->src[k];
    if (k >= 3 || (src.regKind != SCM_KIND_GENERAL && src.regKind != SCM_KIND_HARDWARE)) {
        return -1;
    }
    const uint32_t reg = src.regKind == SCM_KIND_HARDWARE ? src.savedKind : src.regNo;
    const uint32_t n = scmFindMirRegNoNode_exc(pInfo, reg, pInst, 1);
    if (n >= pColoring->nodeCount || !isGroupMember(pColoring->nodes[n])) {
        return -1;
    }
    return pColoring->nodes[n].groupKey;
}

int scmInsertLoadInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBefore, MIR_INST_EXC* pFree, uint32_t reg) {
    MIR_INST_EXC* pAt = pBefore;
    const int status = insertSpill(pInfo, &pAt, pFree, true);
    if (status == SCM_STATUS_SUCCESS) {
        makeMemoryAccess(pAt, false, reg, pInfo->spillSlotCount);
    }
    return status;
}

int scmInsertITML_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppAt, MIR_INST_EXC* pFree, uint32_t reg,
                      uint32_t slot) {
    const int status = insertSpill(pInfo, ppAt, pFree, false);
    if (status == SCM_STATUS_SUCCESS) {
        makeMemoryAccess(*ppAt, false, reg, slot);
    }
    return status;
}

int scmInsertITMS_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pAt, MIR_INST_EXC* pFree, uint32_t reg,
                      uint32_t slot) {
    const int status = insertSpill(pInfo, &pAt, pFree, true);
    if (status == SCM_STATUS_SUCCESS) {
        makeMemoryAccess(pAt, true, reg, slot);
    }
    return status;
}

int scmInsertStoreInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppAfter, MIR_INST_EXC* const pFree[2],
                           MIR_INST_EXC* pDefInst, uint32_t reg) {
    int status = insertSpill(pInfo, ppAfter, pFree[0], false);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    MIR_INST_EXC* pStore = *ppAfter;
    makeMemoryAccess(pStore, true, reg, pInfo->spillSlotCount);
    scmSetMirFlag(pStore, SCM_MIRF_CHECK_READ, isLongLatency(pDefInst));
    for (uint32_t slot = 0; slot < 4; ++slot) {
        pStore->pred[slot] = pDefInst->pred[slot];
    }
    if (pDefInst->pred[3].present) {
        status = enterPredicateUsage(pInfo, pDefInst, pStore);
    }
    const int spacer = insertSpill(pInfo, ppAfter, pFree[1], false);
    if (spacer == SCM_STATUS_SUCCESS) {
        makeSpacer(*ppAfter);
        scmSetMirFlag(*ppAfter, SCM_MIRF_NOP_SPILL, true);
    }
    return status != SCM_STATUS_SUCCESS ? status : spacer;
}
