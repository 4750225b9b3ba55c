/*
 * Moves webs of CRF registers that could not keep a register into memory slots, by rewriting the
 * instructions that define and read them. One driver picks spill registers from what each bundle
 * leaves free, the other from colours fixed beforehand; both mark the spilled nodes, reset the
 * slot counter and then run WebSpill node by node with their own chooser. WebSpill puts a store
 * after a definition and a load before a reading bundle, with a save and restore around a borrowed
 * register. A rewritten operand keeps its former virtual number in savedKind, and later lookups
 * depend on that to recognise it. spillSlotCount is the slot of the web in progress and moves on
 * only when that web is finished.
 */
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

// Array members are excluded even when they carry the grouped flag, so a quad is demanded only for
// nodes tied together by groupKey.
bool isGroupMember(const ADJACENCY_INFO_EXC& node) {
    return (node.defFlags & SCM_DEF_GROUPED) && !(node.defFlags & SCM_DEF_ARRAY);
}
// A node number past the end counts as not spilled, so the result of a node lookup can be passed
// in without a check of its own.
bool isSpilled(const COLORING_INFO_EXC* pColoring, uint32_t n) {
    return n < pColoring->nodeCount && (pColoring->nodes[n].nodeState & SCM_NODE_SPILLED);
}

// Register n turned by i channels inside its quad.
uint32_t rotated(uint32_t reg, uint32_t i) { return scmRegChannelOf(reg, i); }

// Such a source is read in lane 0 alone, whatever the repeat count; sourceLanes then gives the
// mask 1.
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
// Bit i of the result stands for repeat lane i, as in sourceLanes. The register an ITMS reads
// through its destination counts as lane 0 only.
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

// Null is accepted so that nextInst of the last instruction can be tested directly.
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
    // The bundle flag on a member says that the next instruction belongs to it too, so the walk
    // ends at the first member without the flag and that member is still included.
    while (scmMirFlag(members.back(), SCM_MIRF_BUNDLE) && members.back()->nextInst != nullptr) {
        members.push_back(members.back()->nextInst);
    }
    return members;
}

// ---- access sets ---------------------------------------------------------------------------

bool accessed(const CRF_ACCESS_SET_EXC& set, uint32_t reg) {
    // The set is a bit array of 64-bit words: register 70 is bit 6 of word 1. A number outside the
    // register file reads as not accessed here and is dropped by markAccess, so neither one
    // indexes past the words.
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
    // This test comes before the mapping because a spilled web has no register to report until its
    // operands are rewritten. While one web is served, the webs still waiting therefore do not
    // block registers.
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

// Records which hardware registers one instruction touches and, in the same walk, looks for an
// operand that already carries the spill register of reg. The set, the operand counter and the
// borrow position belong to the caller, so that the members of a bundle can be walked one after
// another into the same totals.
class AccessMarker {
public:
    AccessMarker(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t limit, uint32_t reg,
                 CRF_ACCESS_SET_EXC* pAccess, uint32_t* pCounter, int32_t* pBorrow)
        : info_(pInfo), coloring_(pColoring), limit_(limit), reg_(reg), access_(pAccess), counter_(pCounter),
          borrow_(pBorrow) {}

    // 1 with *pSpillReg when an operand already carries the spill register of reg.
    int run(MIR_INST_EXC* pInst, uint32_t* pSpillReg) {
        // Sources of all lanes come before the destination, and this order fixes the operand
        // positions that later serve as save slots. Two register sources and a destination without
        // repeat take positions 0, 1 and 2, and the next member of the bundle goes on at 3.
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
        // The position is used up even when the lane turns out to have no hardware register, so
        // the numbering depends only on the operand kinds and lanes.
        const uint32_t position = (*counter_)++;
        const uint32_t hardware = hardwareOf(info_, coloring_, pInst, view.kind, rotated(view.regNo, i), isUse);
        // The bound takes in the four temporaries from limit_ to limit_ + 3, since another web may
        // already travel through one of them.
        if (hardware < limit_ + 4) {
            markAccess(access_, hardware);
        }
        // A virtual operand naming reg only leaves its position behind, and the last match wins.
        // The walk has to go on, because the registers of the remaining operands must still enter
        // the set before a free one can be chosen.
        if (view.kind == SCM_KIND_GENERAL) {
            if (rotated(view.regNo, i) == reg_) {
                *borrow_ = static_cast<int32_t>(position);
            }
            return false;
        }
        // After the rewriting regNo is a hardware number, so the comparison with the virtual reg
        // has to go through the saved one.
        if (rotated(view.saved, i) != reg_) {
            return false;
        }
        // Already rewritten for this register: the access shares its spill register, the
        // lane of the rewritten operand that holds the register.
        *pSpillReg = rotated(view.regNo, i);
        *borrow_ = view.regNo >= limit_ ? -1 : static_cast<int32_t>(position);
        // Stopping here leaves the access set incomplete, which does no harm: the register is
        // already decided and no free one is searched for.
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
    // New entries go to the head, so the list runs from the latest inserted spill instruction to
    // the earliest. The link is exitLink, which must not be used for anything else on these
    // instructions.
    pInst->exitLink = pInfo->programInfo->spillInstList;
    pInfo->programInfo->spillInstList = pInst;
}

// Inserts a memory access or spacer before or after the position's bundle; *ppAt becomes it.
int insertSpill(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppAt, MIR_INST_EXC* pFree, bool before) {
    const int status = scmInsertMirInstAutoUpdate_exc(ppAt, pInfo, pFree, before ? 1 : 0);
    // Only an instruction that was really linked enters the spill list. Because the position then
    // points at it, repeated calls with the same pointer and before set to false line up one
    // behind the other.
    if (status == SCM_STATUS_SUCCESS) {
        pushSpillInst(pInfo, *ppAt);
    }
    return status;
}

// Fills a linked instruction as a store or a load of one register. The store takes its value from
// source 0 and has a null destination, so dstIsRead finds no register address in it; the load
// mirrors this. The slot is an immediate in source 1 for both, and a repeat count of 0 keeps the
// access to a single register. Predicates are left alone, since a store receives them from its
// definition.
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

// The special immediate tells this nop from an ordinary one; isSpacer looks for exactly this pair,
// and fillDelaySlots depends on it.
void makeSpacer(MIR_INST_EXC* pInst) {
    pInst->opcodeWord = EU_NOP;
    pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
    pInst->src[0].regNo = SCM_SPILL_SPACER_IMMEDIATE;
}

bool isSpacer(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_NOP && pInst->src[0].regKind == SCM_KIND_IMMEDIATE &&
           pInst->src[0].regNo == SCM_SPILL_SPACER_IMMEDIATE;
}

// The store reads the defining instruction's predicate: it becomes a usage of the
// predicate's definition, so that the predicate maps to its hardware number.
int enterPredicateUsage(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, MIR_INST_EXC* pStore) {
    // The definition is looked up at the defining instruction, because the store itself has no
    // entry in the chains yet. When none is found there is nothing to link, and that is not an
    // error.
    const uint32_t d = scmFindMirPredRegNoDef_exc(pInfo, pDefInst->pred[3].regNo, pDefInst, 1);
    if (d == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t previous = pInfo->programInfo->activeClass;
    // The use list must be fetched after this switch, as activeUses then refers to the predicate
    // class. A pointer taken before it would put the new usage among those of the other class.
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_PREDICATE);
    USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    const uint32_t u = scmCreateUsage_exc(pUses, pStore, SCM_USAGE_OWN_PREDICATE, 0);
    int status = SCM_STATUS_OUT_OF_MEMORY;
    if (u != SCM_NONE) {
        scmAddUsageToWeb_exc(pInfo, SCM_NONE, d, u);
        status = scmAddUseToList_exc(pInfo) == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
    }
    // The former class comes back on the failure path as well: defsOf, usesOf and websOf read the
    // active lists, and the spill run goes on with them.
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
            // The instruction is initialised before use, so the functions that fill it set just
            // the fields that differ from the initial state.
            scmInitMirInst_exc(pInst);
            spare_.push_back(pInst);
        }
        return true;
    }
    // There is no check for an empty stock: a caller must draw no more instructions than it asked
    // take for, so the counts there and the insertions that follow have to be changed together.
    MIR_INST_EXC* next() {
        MIR_INST_EXC* pInst = spare_.back();
        spare_.pop_back();
        return pInst;
    }

private:
    std::vector<MIR_INST_EXC*> spare_;
};

// ---- rewriting one web ----------------------------------------------------------------------

// The spill register of one access and the slot that saves a borrowed one; a status other
// than success when the choice could not be made.
struct SpillChoice {
    uint32_t reg = SCM_NONE;
    int32_t borrowSlot = -1;
    int status = SCM_STATUS_SUCCESS;
};

// Borrowed registers already saved around a bundle (by its first member), in one spill run.
using SavedRegisters = std::set<std::pair<const MIR_INST_EXC*, uint32_t>>;

// A register a second access of the bundle borrowed is saved and restored around it already:
// a second save would hand the first one's restore a wrong value.
void saveOncePerBundle(SavedRegisters& saved, MIR_INST_EXC* pInst, SpillChoice* pChoice) {
    // The key is the bundle's first member and the register, so the same register may be borrowed
    // again at another bundle. With the slot reset to -1 the caller treats the register like a
    // temporary and places no save or restore.
    if (pChoice->borrowSlot >= 0 && !saved.insert({bundleFirst(pInst), pChoice->reg}).second) {
        pChoice->borrowSlot = -1;
    }
}

// How a spill run finds the register through which an access of a spilled web travels.
class SpillRegisterChooser {
public:
    virtual ~SpillRegisterChooser() = default;
    // The register for the access of reg (node n's web) by the instruction; addLane: the
    // access is made lane by lane for a group member.
    virtual SpillChoice choose(MIR_INST_EXC* pInst, uint32_t n, uint32_t reg, bool addLane) = 0;
    // Whether the register still holds node n's value before the reading instruction, so
    // that no reload is due.
    virtual bool holdsValue(MIR_INST_EXC* pUse, uint32_t n, uint32_t spillReg) {
        (void)pUse, (void)n, (void)spillReg;
        return false;
    }
};

// The four temporaries above the limit, or a low register borrowed at the position of the
// operand it serves.
class TemporaryChooser : public SpillRegisterChooser {
public:
    TemporaryChooser(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t limit)
        : info_(pInfo), coloring_(pColoring), limit_(limit) {}

    SpillChoice choose(MIR_INST_EXC* pInst, uint32_t n, uint32_t reg, bool addLane) override {
        const ADJACENCY_INFO_EXC& node = coloring_->nodes[n];
        const bool group = isGroupMember(node);
        SpillChoice choice;
        // The lane is passed on only for a group member accessed lane by lane; otherwise lane 0
        // lets the search start at the first temporary. The returned position is also the number
        // of the memory slot that saves a borrowed register.
        choice.borrowSlot = scmGetSpillColorAndBorrowPosition_exc(info_, coloring_, pInst, reg, limit_, group,
                                                                  addLane && group ? node.nodeReg & 3 : 0,
                                                                  &choice.reg);
        // Slots from SCM_CRF_FIRST_SPILL_SLOT upwards hold the spilled webs, so a save at such a
        // position would overwrite the value of a web. Giving up the register makes the access
        // fail instead.
        if (choice.borrowSlot >= static_cast<int32_t>(SCM_CRF_FIRST_SPILL_SLOT)) {
            choice.reg = SCM_NONE;  // more operands than save slots
        }
        saveOncePerBundle(saved_, pInst, &choice);
        return choice;
    }

private:
    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    uint32_t limit_;
    SavedRegisters saved_;
};

// Spills the web of one node: first all its definitions, then its reads, through registers
// supplied by the chooser. node_ refers into the node array of the colouring, so that array must
// stay in place while the object lives. For a group member lane_ is its channel in the quad.
class WebSpill {
public:
    WebSpill(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n, SpillRegisterChooser& chooser)
        : info_(pInfo), coloring_(pColoring), n_(n), node_(pColoring->nodes[n]), group_(isGroupMember(node_)),
          lane_(group_ ? node_.nodeReg & 3 : 0), chooser_(chooser) {}

    int run() {
        if (node_.defFlags & (SCM_DEF_ARRAY | SCM_DEF_IO)) {
            return SCM_STATUS_INVALID;  // placed by their maps: nothing can take their place
        }
        // The whole web is checked before the first instruction is touched. A web with a
        // definition that is no real instruction is refused while everything is still unchanged,
        // since no store could be placed behind it.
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
        // One instruction may define several members of a group. Each member's own run comes here
        // for it, and the later ones find the destination already rewritten.
        for (uint32_t d : defs) {
            const int status = spillDefinition(defsOf(info_)->definitions[d]);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        const int status = reloadUses();
        // Stores and loads take their slot from this counter, so it may move only after the last
        // access of the web. Advancing it earlier would send the reloads to a slot that was never
        // written.
        ++info_->spillSlotCount;
        return status;
    }

private:
    SpillChoice choose(MIR_INST_EXC* pInst, uint32_t reg, bool addLane) const {
        return chooser_.choose(pInst, n_, reg, addLane);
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
        // The destination may have been rewritten for another member of the group, and then the
        // virtual number sits in savedKind. For a saved register 40 and four lanes, registers 40
        // to 43 all count as written.
        return namesRegister(dst.regKind == SCM_KIND_GENERAL ? dst.regNo : dst.savedKind, dstLanes(pDef), reg);
    }

    // Leaves this order behind: save of a borrowed register, the defining bundle, a spacer, the
    // store, a second spacer, and the restore. The first spacer is missing after a long-latency
    // result, the store and spacers when nothing reads the value, and the save and restore when a
    // temporary serves.
    int spillDefinition(const DEFINITION_EXC& def) {
        MIR_INST_EXC* pDef = def.defInst;
        // A group member written without repeat needs no particular lane, so it may take whichever
        // temporary is free; under a repeat the lanes must sit side by side in one quad.
        const SpillChoice choice = choose(pDef, def.defReg, !group_ || pDef->repeatNo != 0);
        if (choice.status != SCM_STATUS_SUCCESS) {
            return choice.status;
        }
        // The second test guards the rewriting below: if no lane of the destination names the
        // defined register, the store would save something the definition never produced.
        if (choice.reg == SCM_NONE || !writesRegister(pDef, def.defReg)) {
            return SCM_STATUS_INVALID;
        }
        const bool borrowed = choice.borrowSlot >= 0;
        const bool anchoredOnDef = isLongLatency(pDef);
        // A value nothing reads is not stored, but it still may not land outside the budget.
        const bool stored = def.firstUse < usesOf(info_)->count;
        SpareInstructions spare;
        // An ordinary stored definition takes 3 instructions, for the spacer, the store and the
        // second spacer, and 2 more when the register is borrowed, so 5 at most. A long-latency
        // one takes 2 or 4, and an unread one 0 or 2.
        if (!spare.take(info_, (stored ? (anchoredOnDef ? 2 : 3) : 0) + (borrowed ? 2 : 0))) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // The save goes in front of the whole bundle, before the definition overwrites the
        // borrowed register.
        if (borrowed) {
            scmInsertITMS_exc(info_, pDef, spare.next(), choice.reg, static_cast<uint32_t>(choice.borrowSlot));
        }
        // This is looked up before anything is inserted, because it rests on the branch being the
        // direct successor of the definition.
        MIR_INST_EXC* const pForwardingBranch = forwardingBranchAfter(pDef);
        MIR_INST_EXC* pAt = pDef;
        // The group is released first, because insertion works on whole bundles: with the branch
        // still in the bundle, the spacer and the store would land behind the branch and not
        // behind the definition.
        if (stored && !anchoredOnDef) {
            releaseBranchGroup(pDef);
            insertSpill(info_, &pAt, spare.next(), false);
            makeSpacer(pAt);
        }
        int status = SCM_STATUS_SUCCESS;
        // From here pAt moves along with the insertions and ends at the last one, so the restore
        // below falls behind the store and its spacer. Restoring earlier would make the store
        // write the borrowed register's old content.
        if (stored) {
            MIR_INST_EXC* const store[2] = {spare.next(), spare.next()};
            status = scmInsertStoreInst_exc(info_, &pAt, store, pDef, choice.reg);
        }
        if (status == SCM_STATUS_SUCCESS && borrowed) {
            status = scmInsertITML_exc(info_, &pAt, spare.next(), choice.reg, static_cast<uint32_t>(choice.borrowSlot));
        }
        // pAt still equals pDef when nothing was placed after the group, and then the branch has
        // no slots to fill.
        if (status == SCM_STATUS_SUCCESS && pForwardingBranch != nullptr && pAt != pDef) {
            fillDelaySlots(pForwardingBranch, pAt);
        }
        MIR_DST_REG& dst = pDef->dst;
        // A destination already rewritten for another member of the group is left as it is: its
        // quad covers this lane too, and a second pass would replace the virtual number in
        // savedKind by a hardware one.
        if (dst.regKind == SCM_KIND_GENERAL) {
            dst.savedKind = dst.regNo;
            dst.regNo = rewrittenReg(choice.reg, dst.regNo);
            dst.regKind = SCM_KIND_HARDWARE;
        }
        return status;
    }

    // The branch that ends the definition's group and reads it through SFWD, or null: the
    // two stay together, so what is stored after the group runs in the branch's delay slots.
    static MIR_INST_EXC* forwardingBranchAfter(MIR_INST_EXC* pDef) {
        MIR_INST_EXC* pNext = pDef->nextInst;
        // isBranch stands before the access to the branch's source, so a definition at the end of
        // the list, with a null successor, is handled as well.
        if (!scmMirFlag(pDef, SCM_MIRF_BUNDLE) || !isBranch(pNext) || pNext->src[0].regKind != kKindForward) {
            return nullptr;
        }
        return pNext;
    }

    // The instructions placed after the branch, up to pLast, fill its delay slots; the
    // spacers take none (they are dropped before encoding).
    static void fillDelaySlots(MIR_INST_EXC* pBranch, const MIR_INST_EXC* pLast) {
        // The range runs from the instruction behind the branch to pLast inclusive. For spacer,
        // store, spacer and restore this counts two delay slots.
        for (MIR_INST_EXC* p = pBranch->nextInst; p != nullptr; p = p->nextInst) {
            if (!isSpacer(p)) {
                p->delaySlotOf = scmGetMirIndex_exc(pBranch);
                ++pBranch->delaySlots;
            }
            if (p == pLast) {
                return;
            }
        }
    }

    // A definition that ends a combined group before a branch that does not forward from it
    // leaves the group, so that its store can follow it.
    static void releaseBranchGroup(MIR_INST_EXC* pDef) {
        MIR_INST_EXC* pNext = pDef->nextInst;
        if (scmMirFlag(pDef, SCM_MIRF_BUNDLE) && isBranch(pNext) && pNext->src[0].regKind != kKindForward) {
            // All marks that tie the definition to its group go together, the partner link
            // included. Clearing the bundle flag alone is what lets bundleFirst and bundleOf see
            // two separate bundles.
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
            // The ITMS address is compared directly and without lanes, since that operand is read
            // in lane 0 only. Both the virtual and the rewritten form are accepted, as for the
            // other sources.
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

    // Tells whether an instruction reads the group of source first through another source as well.
    // The members then need separate registers, so the access is made by lane even without a
    // repeat. A source outside any group gives -1, and the loop does not start.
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
            // The operands that read the node are all directed to the same register, so one reload
            // serves an instruction that reads it several times. An operand rewritten earlier
            // still counts as found but is not changed again.
            if (readsNode(pUse, k)) {
                found = true;
                if (src.regKind == SCM_KIND_GENERAL) {
                    src.savedKind = src.regNo;
                    src.regNo = rewrittenReg(s, src.regNo);
                    src.regKind = SCM_KIND_HARDWARE;
                }
            }
        }
        // The address takes the spill register itself, with no step back to a first lane, because
        // it has no further lanes.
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
        // Finds the first operand that reads the node. The value 3 stands both for the ITMS
        // address and for no match, so sameGroupTwice, which indexes the sources, is called only
        // below 3.
        for (uint32_t s = 0; s < 4 && first == 3; ++s) {
            first = readsNode(pUse, s) ? s : 3;
        }
        const bool addLane = !group_ || pUse->repeatNo != 0 || (first < 3 && sameGroupTwice(pUse, first));
        const SpillChoice choice = choose(pUse, node_.nodeReg, addLane);
        if (choice.status != SCM_STATUS_SUCCESS) {
            return choice.status;
        }
        if (choice.reg == SCM_NONE) {
            return SCM_STATUS_INVALID;
        }
        const bool borrowed = choice.borrowSlot >= 0;
        // A borrowed register gets its old content back after the bundle, so an earlier reload
        // cannot be reused and the chooser is not even asked. Only a temporary can still hold the
        // value.
        reloadDue = reloadDue && (borrowed || !chooser_.holdsValue(pUse, n_, choice.reg));
        SpareInstructions spare;
        if (!spare.take(info_, (reloadDue ? 1 : 0) + (borrowed ? 2 : 0))) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // The operands are rewritten before the load is linked, so a use that cannot be rewritten
        // ends the run without a load left in front of it.
        if (!rewriteReads(pUse, choice.reg)) {
            return SCM_STATUS_INVALID;  // read through an operand the rewriting cannot reach
        }
        if (reloadDue) {
            scmInsertLoadInst_exc(info_, pUse, spare.next(), choice.reg);
        }
        if (borrowed && reloadDue) {
            // The load was just placed directly before the bundle, so it is the predecessor of the
            // first member. The save has to go before the load, which gives the order save, load,
            // reading bundle, restore; in the other order the save would store the reloaded value.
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
            // Uses that are no real instructions have no place for a load, and a loop branch
            // marked as removable is left untouched.
            if (!scmIsRealMir(pUse) || scmMirFlag(pUse, SCM_MIRF_REMOVABLE_LOOP_BRANCH)) {
                continue;
            }
            // The load stands before the whole bundle, so the first reading member brings the
            // value in for all of them. Later members are still rewritten, but without another
            // load.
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
    uint32_t n_;
    const ADJACENCY_INFO_EXC& node_;
    bool group_;
    uint32_t lane_;
    SpillRegisterChooser& chooser_;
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
        // With a limit of 252 and lane 2 the first choice is 254. If any of the four temporaries
        // is in use, the lowest quad with no access at all is borrowed, so a free quad 0 gives
        // register 2. The quad is taken whole, because the other lanes of the repeated access fall
        // into it.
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
    // Lane 0 needs no test of its own, as the scan below begins with exactly that temporary.
    // Keeping the lane where possible puts each member of a group in its own temporary.
    if (lane != 0 && !accessed(access, limit + lane)) {
        return limit + lane;
    }
    for (uint32_t r = limit; r < limit + 4; ++r) {
        if (!accessed(access, r)) {
            return r;
        }
    }
    // Only now is a register below the limit considered, because it costs a save and a restore
    // around the bundle.
    for (uint32_t r = 0; r < kBorrowRegisters && r < limit; ++r) {
        if (!accessed(access, r)) {
            return r;
        }
    }
    return SCM_NONE;
}

}  // namespace

// Spills everything coloured at or above the limit, using the four registers from limit on as
// temporaries. On failure the status is returned at once, and the webs handled so far stay
// rewritten.
int scmNewCrfRegisterSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t limit) {
    scmNewSetSpillNodeColor_exc(pInfo, pColoring, limit);
    // The slots below this value are kept for borrowed registers, whose save slot is an operand
    // position.
    pInfo->spillSlotCount = SCM_CRF_FIRST_SPILL_SLOT;
    TemporaryChooser chooser(pInfo, pColoring, limit);
    // Groups go first, since they may need a whole free quad. The single webs still waiting report
    // no hardware register at that stage and so cannot break up a quad.
    for (const bool groups : {true, false}) {
        for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
            if (isSpilled(pColoring, n) && isGroupMember(pColoring->nodes[n]) == groups) {
                const int status = WebSpill(pInfo, pColoring, n, chooser).run();
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Marks the nodes to spill; existing marks are never cleared and colours are not changed.
void scmNewSetSpillNodeColor_exc(SCM_SHADER_INFO_EXC*, COLORING_INFO_EXC* pColoring, uint32_t limit) {
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
        // The cast also catches nodes without a colour: -1 becomes 4294967295 and is not below any
        // usable limit.
        if (static_cast<uint32_t>(node.colour) < limit) {
            continue;
        }
        node.nodeState |= SCM_NODE_SPILLED;
        // One uncoloured member draws in its whole group, even members whose own colour is below
        // the limit, because a repeated access needs them together. For a node outside a group the
        // loop ends before its first step.
        for (uint32_t m = 0; isGroupMember(node) && m < pColoring->nodeCount; ++m) {
            if (isGroupMember(pColoring->nodes[m]) && pColoring->nodes[m].groupKey == node.groupKey) {
                pColoring->nodes[m].nodeState |= SCM_NODE_SPILLED;
            }
        }
    }
}

// Spills one node alone. It neither marks nodes nor resets the slot counter, so the caller must
// have set both up. The chooser lives for this call only, and borrowed registers saved by one call
// are not remembered by the next.
int scmDoSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n, uint32_t limit) {
    TemporaryChooser chooser(pInfo, pColoring, limit);
    return WebSpill(pInfo, pColoring, n, chooser).run();
}

// Chooses the register for one access of reg and returns the slot for saving it, or -1 when no
// save is needed. *pSpillReg is SCM_NONE if nothing is free, also with -1, so the caller has to
// test the register and not just the result.
int32_t scmGetSpillColorAndBorrowPosition_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                              MIR_INST_EXC* pInst, uint32_t reg, uint32_t limit, int isGroup,
                                              uint32_t lane, uint32_t* pSpillReg) {
    CRF_ACCESS_SET_EXC access{};
    uint32_t counter = 0;
    int32_t borrowSlot = -1;
    // The whole bundle is examined, because its members execute together: a register used by any
    // of them is unavailable. If a member already carries the register for reg, that one is reused
    // and the search is skipped.
    for (MIR_INST_EXC* pMember : bundleOf(pInst)) {
        if (scmMarkUsedColorAndFindSpillPos_exc(pInfo, pColoring, pMember, limit, reg, &access, pSpillReg, &counter,
                                                &borrowSlot)) {
            return borrowSlot;
        }
    }
    *pSpillReg = freeSpillRegister(access, limit, isGroup && pInst->repeatNo != 0, lane);
    // Registers from limit upwards are temporaries that belong to the spill code, so they hold
    // nothing worth saving.
    if (*pSpillReg == SCM_NONE || *pSpillReg >= limit) {
        return -1;
    }
    // A borrowed register is saved at the position of the operand it serves, past the
    // instruction's operands when none names the register.
    return borrowSlot >= 0 ? borrowSlot : static_cast<int32_t>(counter);
}

// Adds one instruction to the access set. A result of 1 means that *pSpillReg was found in an
// operand rewritten earlier, and the caller should then stop; after 0 the output register is
// untouched.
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
    // A rewritten source is looked up by its saved virtual number, so the answer stays the same
    // before and after the rewriting of the instruction.
    const uint32_t reg = src.regKind == SCM_KIND_HARDWARE ? src.savedKind : src.regNo;
    const uint32_t n = scmFindMirRegNoNode_exc(pInfo, reg, pInst, 1);
    if (n >= pColoring->nodeCount || !isGroupMember(pColoring->nodes[n])) {
        return -1;
    }
    return pColoring->nodes[n].groupKey;
}

// Reloads the current web's slot in front of the bundle of pBefore. The caller's position does not
// move, so the new load has to be reached through the predecessor of the bundle.
int scmInsertLoadInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBefore, MIR_INST_EXC* pFree, uint32_t reg) {
    MIR_INST_EXC* pAt = pBefore;
    const int status = insertSpill(pInfo, &pAt, pFree, true);
    if (status == SCM_STATUS_SUCCESS) {
        makeMemoryAccess(pAt, false, reg, pInfo->spillSlotCount);
    }
    return status;
}

// Loads a register from an explicit slot behind the position, which then moves to the load. This
// form restores borrowed registers, whose slot is not the one of the web.
int scmInsertITML_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppAt, MIR_INST_EXC* pFree, uint32_t reg,
                      uint32_t slot) {
    const int status = insertSpill(pInfo, ppAt, pFree, false);
    if (status == SCM_STATUS_SUCCESS) {
        makeMemoryAccess(*ppAt, false, reg, slot);
    }
    return status;
}

// Saves a register to an explicit slot in front of the bundle of pAt. It must go in before
// anything there overwrites the register.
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
    // A late result sets the flag that makes the store wait for it, in place of the spacer
    // spillDefinition puts before other stores.
    scmSetMirFlag(pStore, SCM_MIRF_CHECK_READ, isLongLatency(pDefInst));
    // The store runs under the same predicates as the definition. When the definition is skipped
    // the store is skipped too, so the slot keeps the value of an earlier definition and does not
    // receive whatever the spill register held.
    for (uint32_t slot = 0; slot < 4; ++slot) {
        pStore->pred[slot] = pDefInst->pred[slot];
    }
    if (pDefInst->pred[3].present) {
        status = enterPredicateUsage(pInfo, pDefInst, pStore);
    }
    // The spacer is placed even if entering the predicate usage failed; that earlier failure is
    // then the one reported. The extra flag sets this spacer apart from the one in front of the
    // store.
    const int spacer = insertSpill(pInfo, ppAfter, pFree[1], false);
    if (spacer == SCM_STATUS_SUCCESS) {
        makeSpacer(*ppAfter);
        scmSetMirFlag(*ppAfter, SCM_MIRF_NOP_SPILL, true);
    }
    return status != SCM_STATUS_SUCCESS ? status : spacer;
}

// ---- spilling by operand position -----------------------------------------------------------

namespace {

constexpr uint32_t kBorrowedColour = SCM_SPILL_TEMPORARY_BASE + 4;  // colours from here borrow

bool isEmit(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    return word == EU_EMIT || word == EU_EMITCUT || (word >= EU_EMITMSK && word <= EU_EMITCLR) ||
           (word >= EU_EMIT_IOL && word <= EU_EMITCUT_IO);
}

// Counts the members a group really has, since some of its four lanes may be without a node. A
// node outside a group counts as 1.
uint32_t groupSizeOf(const COLORING_INFO_EXC* pColoring, uint32_t n) {
    const ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
    if (!isGroupMember(node)) {
        return 1;
    }
    uint32_t members[4];
    scmFindNodesInRange(pColoring, node.groupKey, members);
    uint32_t size = 0;
    for (const uint32_t m : members) {
        size += m != SCM_NONE;
    }
    return size;
}

// Spilled webs of a bundle are told apart by their node, a group by its number.
uint32_t spillKeyOf(const COLORING_INFO_EXC* pColoring, uint32_t n) {
    const ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
    // The top bit keeps group numbers apart from node numbers, so node 5 and group 5 give
    // different keys while all members of one group give the same.
    return isGroupMember(node) ? 0x80000000u | node.groupKey : n;
}

// One register operand lane of an instruction: what it names and whether it is read.
struct OperandLane {
    uint32_t kind;
    uint32_t reg;      // rotated into the lane
    uint32_t virtualReg;  // the register it names or named before the rewriting, rotated
    bool isUse;
};

// Every general or hardware operand lane of the instruction, sources first.
template <typename F>
void forEachOperandLane(const MIR_INST_EXC* pInst, F visit) {
    for (uint32_t i = 0; i <= pInst->repeatNo && i < 4; ++i) {
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = pInst->src[s];
            if (((sourceLanes(pInst, s) >> i) & 1) &&
                (src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_HARDWARE)) {
                const uint32_t named = src.regKind == SCM_KIND_GENERAL ? src.regNo : src.savedKind;
                visit(i, OperandLane{src.regKind, rotated(src.regNo, i), rotated(named, i), true});
            }
        }
    }
    const MIR_DST_REG& dst = pInst->dst;
    for (uint32_t i = 0; i <= pInst->repeatNo && i < 4; ++i) {
        if (((dstLanes(pInst) >> i) & 1) && (dst.regKind == SCM_KIND_GENERAL || dst.regKind == SCM_KIND_HARDWARE)) {
            const uint32_t named = dst.regKind == SCM_KIND_GENERAL ? dst.regNo : dst.savedKind;
            visit(i, OperandLane{dst.regKind, rotated(dst.regNo, i), rotated(named, i), dstIsRead(pInst)});
        }
    }
}

// The lookup uses the virtual number, so it finds the node for operands before and after their
// rewriting.
uint32_t nodeOfOperand(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const OperandLane& lane) {
    return scmFindMirRegNoNode_exc(pInfo, lane.virtualReg, pInst, lane.isUse ? 1 : 0);
}

// The temporary the operand lane names, SCM_NONE when it names none (or a borrowed one).
uint32_t temporaryOf(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pInst,
                     const OperandLane& lane) {
    // A rewritten operand gives back its register whatever it is, a borrowed low one included. The
    // callers compare the result with temporaries only, so a low register simply fails to match.
    if (lane.kind == SCM_KIND_HARDWARE) {
        return lane.reg;
    }
    const uint32_t m = scmFindMirRegNoNode_exc(pInfo, lane.reg, pInst, lane.isUse ? 1 : 0);
    if (!isSpilled(pColoring, m) || static_cast<uint32_t>(pColoring->nodes[m].colour) >= kBorrowedColour) {
        return SCM_NONE;
    }
    return static_cast<uint32_t>(pColoring->nodes[m].colour);
}

// Records are keyed by the first member of a bundle, so any other member must go through
// bundleFirst before the search.
SPILL_DISP_INFO* recordOf(SPILL_DISP_INFO* pList, const MIR_INST_EXC* pFirst) {
    while (pList != nullptr && pList->dispInst != pFirst) {
        pList = pList->nextDisp;
    }
    return pList;
}

bool borrowedInRecord(const SPILL_DISP_INFO* pRecord, uint32_t r, uint32_t size) {
    for (const SPILL_USED_INFO& entry : pRecord->used) {
        // The unsigned difference tests both ends of the range at once. For r = 8 and size 4 a
        // borrowed 10 gives 2 and collides, while 5 wraps to a huge number and does not.
        if (entry.usedNode != SCM_NONE && static_cast<uint32_t>(entry.borrowColour) - r < size) {
            return true;
        }
    }
    return false;
}

// Temporaries 252 + position, or registers borrowed for a bundle and saved in its record.
class PositionChooser : public SpillRegisterChooser {
public:
    PositionChooser(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) : info_(pInfo), coloring_(pColoring) {}
    ~PositionChooser() override { scmFreeSpillDispInfoMemory_exc(info_, records_); }
    // The object owns the record list and frees it in its destructor, so a copy would free the
    // same records twice.
    PositionChooser(const PositionChooser&) = delete;
    PositionChooser& operator=(const PositionChooser&) = delete;

    SpillChoice choose(MIR_INST_EXC* pInst, uint32_t n, uint32_t, bool) override {
        const uint32_t colour = static_cast<uint32_t>(coloring_->nodes[n].colour);
        SpillChoice choice;
        // A temporary another web of the bundle travels through too (their positions tie
        // elsewhere) cannot carry both: the access borrows instead, and so does every later
        // access of the web in the bundle.
        const SPILL_DISP_INFO* pKnown = recordOf(records_, bundleFirst(pInst));
        const bool borrowedHere = pKnown != nullptr && scmFoundSpillUsedInfo_exc(pKnown, n) >= 0;
        // The colour is a usable temporary only while it lies below kBorrowedColour; higher ones
        // just say that the web must borrow. Once the web has borrowed in this bundle, its other
        // accesses there must follow, or a definition and a read would use different registers.
        if (!borrowedHere && colour < kBorrowedColour && !temporaryTaken(pInst, n, colour)) {
            choice.reg = colour;
            return choice;
        }
        SPILL_DISP_INFO* pRecord = nullptr;
        uint32_t base = SCM_NONE;
        choice.status = scmFindColorForBorrow_exc(info_, coloring_, &records_, pInst, n, &pRecord, &base);
        // With base at SCM_NONE the choice keeps its empty register and a success status, and
        // WebSpill turns that into a failure. The same happens below when no save slot is left.
        if (choice.status != SCM_STATUS_SUCCESS || base == SCM_NONE) {
            return choice;
        }
        const int32_t entry = scmFoundSpillUsedInfo_exc(pRecord, n);
        if (entry < 0) {
            if (!record(pRecord, n, base)) {
                return choice;
            }
        }
        // The entry is looked up again because record may have just added it. For a group it holds
        // the register of this member's lane, not the base of the quad.
        const SPILL_USED_INFO& used = pRecord->used[scmFoundSpillUsedInfo_exc(pRecord, n)];
        choice.reg = static_cast<uint32_t>(used.borrowColour);
        choice.borrowSlot = used.dispSlot;
        saveOncePerBundle(saved_, pInst, &choice);
        return choice;
    }

    // The nearest earlier access of the temporary in the block is a read of the same web:
    // nothing has replaced the value since. An emit reloads always.
    bool holdsValue(MIR_INST_EXC* pUse, uint32_t n, uint32_t spillReg) override {
        // The value is not trusted to survive up to an emit, so the backward search is not tried
        // there.
        if (isEmit(pUse)) {
            return false;
        }
        const MIR_INST_EXC* pFirst = bundleFirst(pUse);
        // The search starts before the bundle and stays in its routine and block, since another
        // path could reach the block with something else in the register. Reaching the start of
        // the block without an access means no.
        for (MIR_INST_EXC* pInst = pFirst->prevInst;
             pInst != nullptr && pInst->routineNo == pUse->routineNo && pInst->blockNo == pUse->blockNo;
             pInst = pInst->prevInst) {
            bool touched = false;
            bool sameWeb = true;
            forEachOperandLane(pInst, [&](uint32_t, const OperandLane& lane) {
                if (temporaryOf(info_, coloring_, pInst, lane) == spillReg) {
                    touched = true;
                    // Every lane that touches the temporary must be a read of node n. A write
                    // makes the answer no even if it belongs to the same web, and so does a read
                    // by another web in the same instruction.
                    sameWeb = sameWeb && lane.isUse && nodeOfOperand(info_, pInst, lane) == n;
                }
            });
            if (touched) {
                return sameWeb;
            }
        }
        return false;
    }

private:
    // Whether another web's operand in the bundle names the temporary; for a group member
    // any of its group's quad, so that all members of the group decide alike.
    bool temporaryTaken(MIR_INST_EXC* pInst, uint32_t n, uint32_t colour) {
        const bool group = isGroupMember(coloring_->nodes[n]);
        const uint32_t first = group ? colour & ~3u : colour;
        const uint32_t size = group ? 4 : 1;
        const uint32_t own = spillKeyOf(coloring_, n);
        for (MIR_INST_EXC* pMember : bundleOf(pInst)) {
            bool taken = false;
            forEachOperandLane(pMember, [&](uint32_t, const OperandLane& lane) {
                // The unsigned difference selects registers from first to first + size - 1. For a
                // group member with colour 254 the quad begins at 252, and an operand in any of
                // 252 to 255 is examined.
                if (taken || temporaryOf(info_, coloring_, pMember, lane) - first >= size) {
                    return;
                }
                const uint32_t m = nodeOfOperand(info_, pMember, lane);
                // An operand without a node counts as foreign, because nothing shows that it
                // belongs to this web.
                taken = m >= coloring_->nodeCount || spillKeyOf(coloring_, m) != own;
            });
            if (taken) {
                return true;
            }
        }
        return false;
    }

    // Records the borrowed register and save slot of n, for a group member of every member.
    bool record(SPILL_DISP_INFO* pRecord, uint32_t n, uint32_t base) {
        const ADJACENCY_INFO_EXC& node = coloring_->nodes[n];
        const bool group = isGroupMember(node);
        const int32_t slot = scmFindSpillDispForBorrow_exc(pRecord, n, group ? 4 : 1);
        if (slot < 0) {
            return false;
        }
        uint32_t members[4] = {n, SCM_NONE, SCM_NONE, SCM_NONE};
        if (group) {
            scmFindNodesInRange(coloring_, node.groupKey, members);
        }
        // All members of the group are entered at once, so their later accesses in the bundle find
        // a matching lane. With base 8 and slot 4, lane 2 gets register 10 and save slot 6. Lanes
        // without a node and members already entered are passed over.
        for (uint32_t lane = 0; lane < 4; ++lane) {
            if (members[lane] != SCM_NONE && scmFoundSpillUsedInfo_exc(pRecord, members[lane]) < 0 &&
                scmUpdateSpillUsedInfo_exc(pRecord, members[lane], static_cast<int32_t>(base + (group ? lane : 0)),
                                           slot + static_cast<int32_t>(group ? lane : 0)) != 0) {
                return false;
            }
        }
        return scmFoundSpillUsedInfo_exc(pRecord, n) >= 0;
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    SPILL_DISP_INFO* records_ = nullptr;
    SavedRegisters saved_;
};

// Links the spare instruction before (mode 1) or after the position's bundle.
MIR_INST_EXC* insertSpare(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pAt, MIR_INST_EXC* pSpare, int mode) {
    scmInsertMirInstAutoUpdate_exc(&pAt, pInfo, pSpare, mode);
    return pAt;
}

void setSource(MIR_SRC_REG* pSrc, uint32_t kind, uint32_t reg) {
    pSrc->regKind = kind;
    pSrc->regNo = reg;
    pSrc->chanSel = 0;
    // Each channel is set to itself, so no swizzle is left over from an earlier use of the
    // operand.
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = c;
    }
}

// A bit operation after the instruction, taking its predicates and implicit operands.
void makeBitOperation(MIR_INST_EXC* pOp, const MIR_INST_EXC* pInst, uint32_t word, uint32_t crfReg) {
    pOp->opcodeWord = word;
    pOp->dst.regKind = SCM_KIND_GENERAL;
    pOp->dst.regNo = crfReg;
    pOp->dst.writeMask = 1;
    // With the predicates of pInst the operation takes effect under the same conditions, and the
    // bit in the CRF register stays as it was when pInst is skipped.
    for (uint32_t slot = 0; slot < 4; ++slot) {
        pOp->pred[slot] = pInst->pred[slot];
    }
}

}  // namespace

// Spills with registers settled beforehand. The colours of all spilled nodes are set first,
// because the chooser reads them as temporaries or as the sign to borrow. One chooser serves the
// whole run, so that webs meeting in a bundle see what the others have borrowed there.
int scmCrfRegisterSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    scmSetSpillNodeColor_exc(pInfo, pColoring);
    pInfo->spillSlotCount = SCM_CRF_FIRST_SPILL_SLOT;
    PositionChooser chooser(pInfo, pColoring);
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        if (isSpilled(pColoring, n)) {
            const int status = WebSpill(pInfo, pColoring, n, chooser).run();
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmSetSpillNodeColor_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    scmNewSetSpillNodeColor_exc(pInfo, pColoring, SCM_SPILL_TEMPORARY_BASE);
    // Positions are computed for all spilled nodes before any colour is set, because the colour of
    // a group depends on the positions of all its members.
    std::vector<uint32_t> position(pColoring->nodeCount, 0);
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        if (isSpilled(pColoring, n)) {
            position[n] = scmFindSpillPosition_exc(pInfo, pColoring, pColoring->nodes[n].nodeWeb);
        }
    }
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        if (!isSpilled(pColoring, n)) {
            continue;
        }
        ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
        if (!isGroupMember(node)) {
            // Positions 0 to 3 give the four temporaries, with a base of 252 the registers 252 to
            // 255. Position 4 gives 256, which is kBorrowedColour and so names no register but
            // makes the web borrow.
            node.colour = static_cast<int32_t>(SCM_SPILL_TEMPORARY_BASE + position[n]);
        } else {
            // A repeated access reads the group's temporaries as one quad: any position
            // other than 0 would split it, so such a group borrows a whole quad.
            uint32_t members[4];
            scmFindNodesInRange(pColoring, node.groupKey, members);
            uint32_t largest = 0;
            for (const uint32_t m : members) {
                largest = m != SCM_NONE && position[m] > largest ? position[m] : largest;
            }
            // The channel is kept in either case: for lane 2 the colour is 254 when all positions
            // are 0, and 258 when some member comes later in a bundle.
            node.colour = static_cast<int32_t>((largest == 0 ? SCM_SPILL_TEMPORARY_BASE : kBorrowedColour) +
                                               (node.nodeReg & 3));
        }
        scmSetColorUsed_exc(pColoring, n);
    }
}

// Tells how many registers of other spilled webs come before this web in its bundles. The largest
// count over all its definitions and reads is used, so that one temporary fits everywhere. A web
// without a node gets 0.
uint32_t scmFindSpillPosition_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t web) {
    uint32_t n = 0;
    while (n < pColoring->nodeCount && pColoring->nodes[n].nodeWeb != web) {
        ++n;
    }
    if (n == pColoring->nodeCount) {
        return 0;
    }
    const uint32_t own = spillKeyOf(pColoring, n);
    std::vector<MIR_INST_EXC*> accesses;
    scmForEachDefOfWeb(defsOf(pInfo), websOf(pInfo)->webs[web].firstDef, [&](uint32_t d) {
        accesses.push_back(defsOf(pInfo)->definitions[d].defInst);
    });
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    for (uint32_t u = websOf(pInfo)->webs[web].firstDistinctUse; u < pUses->count;
         u = pUses->usages[u].nextDistinctUse) {
        accesses.push_back(pUses->usages[u].useInst);
    }
    uint32_t largest = 0;
    for (MIR_INST_EXC* pAccess : accesses) {
        if (!scmIsRealMir(pAccess)) {
            continue;
        }
        std::set<uint32_t> before;
        uint32_t count = 0;
        bool found = false;
        for (MIR_INST_EXC* pMember : bundleOf(pAccess)) {
            forEachOperandLane(pMember, [&](uint32_t i, const OperandLane& lane) {
                // Counting stops at the web's own operand. Lane 0 stands for the whole operand,
                // because a group is added with its full size anyway, and rewritten operands are
                // ignored.
                if (found || i != 0 || lane.kind != SCM_KIND_GENERAL) {
                    return;
                }
                const uint32_t m = nodeOfOperand(pInfo, pMember, lane);
                if (!isSpilled(pColoring, m)) {
                    return;
                }
                const uint32_t key = spillKeyOf(pColoring, m);
                if (key == own) {
                    found = true;
                } else if (before.insert(key).second) {
                    count += groupSizeOf(pColoring, m);
                }
            });
        }
        // A bundle in which the web's own operand was not met contributes nothing, whatever was
        // counted there.
        largest = found && count > largest ? count : largest;
    }
    return largest;
}

// Finds or creates the record of the bundle and proposes a register for node n, which for a group
// is the first of a quad. Success only says that the record exists; *pReg is still SCM_NONE when
// every candidate collides. The record stays linked in the list, whose owner frees it.
int scmFindColorForBorrow_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, SPILL_DISP_INFO** ppList,
                              MIR_INST_EXC* pInst, uint32_t n, SPILL_DISP_INFO** ppRecord, uint32_t* pReg) {
    MIR_INST_EXC* pFirst = bundleFirst(pInst);
    SPILL_DISP_INFO* pRecord = recordOf(*ppList, pFirst);
    if (pRecord == nullptr) {
        void* pMemory = nullptr;
        if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, sizeof(SPILL_DISP_INFO), &pMemory) != 0) {
            *pReg = SCM_NONE;
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pRecord = static_cast<SPILL_DISP_INFO*>(pMemory);
        pRecord->dispSeq = 0;
        pRecord->dispInst = pFirst;
        // The memory comes raw from the allocator, so every entry is set to empty by hand.
        // SCM_NONE as the node marks a free entry, and the slot of -1 keeps it out of the slot
        // collision test.
        for (SPILL_USED_INFO& entry : pRecord->used) {
            entry = SPILL_USED_INFO{-1, -1, SCM_NONE};
        }
        pRecord->nextDisp = nullptr;
        SPILL_DISP_INFO** ppTail = ppList;
        // The new record goes to the end, with a sequence number one above the last; the first
        // record keeps 0.
        while (*ppTail != nullptr) {
            pRecord->dispSeq = (*ppTail)->dispSeq + 1;
            ppTail = &(*ppTail)->nextDisp;
        }
        *ppTail = pRecord;
    }
    *ppRecord = pRecord;
    *pReg = scmFindColorInCombineInstrs_exc(pInfo, pColoring, pRecord, n);
    return SCM_STATUS_SUCCESS;
}

uint32_t scmFindColorInCombineInstrs_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                         const SPILL_DISP_INFO* pRecord, uint32_t n) {
    const int32_t entry = scmFoundSpillUsedInfo_exc(pRecord, n);
    const bool group = isGroupMember(pColoring->nodes[n]);
    // A node that has borrowed in this bundle gets the same register again. For a group the
    // channel is cut off, so 10 becomes 8, the base callers add the lane to.
    if (entry >= 0) {
        const uint32_t reg = static_cast<uint32_t>(pRecord->used[entry].borrowColour);
        return group ? reg & ~3u : reg;
    }
    const uint32_t size = group ? 4 : 1;
    const std::vector<MIR_INST_EXC*> members = bundleOf(pRecord->dispInst);
    // Candidates advance by size, so a group is offered only quads that start at a multiple of 4.
    // The bound keeps the temporaries out of the search.
    for (uint32_t r = 0; r + size <= SCM_SPILL_TEMPORARY_BASE; r += size) {
        bool collides = borrowedInRecord(pRecord, r, size);
        for (MIR_INST_EXC* pMember : members) {
            // The lane's register is rotated already: lane 0 of it.
            forEachOperandLane(pMember, [&](uint32_t, const OperandLane& lane) {
                collides = collides || scmIsColorCollisionWithOperand_exc(pInfo, pColoring, pRecord, pMember,
                                                                          lane.kind, lane.reg, lane.isUse, 0, r,
                                                                          size);
            });
        }
        if (!collides) {
            return r;
        }
    }
    return SCM_NONE;
}

int scmIsColorCollisionWithOperand_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                       const SPILL_DISP_INFO* pRecord, MIR_INST_EXC* pInst, uint32_t kind,
                                       uint32_t reg, int isUse, uint32_t i, uint32_t r, uint32_t size) {
    const uint32_t lane = rotated(reg, i);
    if (kind == SCM_KIND_HARDWARE) {
        return lane - r < size;
    }
    if (kind != SCM_KIND_GENERAL) {
        return 0;
    }
    const uint32_t m = scmFindMirRegNoNode_exc(pInfo, lane, pInst, isUse);
    // An operand without a node or without a colour occupies no register that could be compared.
    if (m >= pColoring->nodeCount || pColoring->nodes[m].colour < 0) {
        return 0;
    }
    const uint32_t colour = static_cast<uint32_t>(pColoring->nodes[m].colour);
    // A colour from kBorrowedColour upwards is no register number. What such a web really occupies
    // in this bundle is in the record, so the record is asked instead.
    if (isSpilled(pColoring, m) && colour >= kBorrowedColour) {
        return borrowedInRecord(pRecord, r, size);
    }
    return colour - r < size;
}

int32_t scmFindSpillDispForBorrow_exc(const SPILL_DISP_INFO* pRecord, uint32_t n, uint32_t size) {
    const int32_t entry = scmFoundSpillUsedInfo_exc(pRecord, n);
    if (entry >= 0) {
        return pRecord->used[entry].dispSlot;
    }
    // Slots are tried in steps of size, which keeps a group's four save slots together and
    // aligned. The result of -1 means that the bundle has used up its slots.
    for (uint32_t d = 0; d + size <= SCM_SPILL_SAVE_SLOTS; d += size) {
        if (!scmIsSpillDispCollisionInCombineInstrs_exc(pRecord, static_cast<int32_t>(d), size)) {
            return static_cast<int32_t>(d);
        }
    }
    return -1;
}

int scmIsSpillDispCollisionInCombineInstrs_exc(const SPILL_DISP_INFO* pRecord, int32_t d, uint32_t size) {
    for (const SPILL_USED_INFO& entry : pRecord->used) {
        if (scmIsDispCollisionWithOperand_exc(&entry, d, size)) {
            return 1;
        }
    }
    return 0;
}

int scmIsDispCollisionWithOperand_exc(const SPILL_USED_INFO* pEntry, int32_t d, uint32_t size) {
    // An empty entry has slot -1 and never collides. For the others the cast checks the range from
    // d to d + size - 1: slot 5 against d = 4 gives 1 and collides for size 4, slot 3 wraps and
    // does not.
    return pEntry->dispSlot >= 0 && static_cast<uint32_t>(pEntry->dispSlot - d) < size;
}

// Fills the first free entry and returns -1 when there is none. It does not look for an entry the
// node already has, so the caller must check that first or the node is entered twice.
int scmUpdateSpillUsedInfo_exc(SPILL_DISP_INFO* pRecord, uint32_t n, int32_t colour, int32_t slot) {
    for (SPILL_USED_INFO& entry : pRecord->used) {
        if (entry.usedNode == SCM_NONE) {
            entry = SPILL_USED_INFO{slot, colour, n};
            return 0;
        }
    }
    return -1;
}

// Returns the index of the node's entry, or -1. Passing SCM_NONE would match an empty entry, so n
// has to be a real node.
int32_t scmFoundSpillUsedInfo_exc(const SPILL_DISP_INFO* pRecord, uint32_t n) {
    for (uint32_t k = 0; k < SCM_SPILL_SAVE_SLOTS; ++k) {
        if (pRecord->used[k].usedNode == n) {
            return static_cast<int32_t>(k);
        }
    }
    return -1;
}

void scmFreeSpillDispInfoMemory_exc(SCM_SHADER_INFO_EXC* pInfo, SPILL_DISP_INFO* pList) {
    while (pList != nullptr) {
        // The link is read before the record is freed, as it cannot be used afterwards.
        SPILL_DISP_INFO* pNext = pList->nextDisp;
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, pList);
        pList = pNext;
    }
}

// Sets a predicate from a CRF register that holds packed bits, by a right shift placed before the
// bundle of pInst. The write mask of 0 goes with the predicate destination. The shift is the slot
// counter modulo 16, so a counter of 19 shifts by 3.
int scmCRF32PredRegisterLoad_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t pred, uint32_t crfReg) {
    SpareInstructions spare;
    if (!spare.take(pInfo, 1)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    MIR_INST_EXC* pShift = insertSpare(pInfo, pInst, spare.next(), 1);
    pShift->opcodeWord = EU_SHRI;
    pShift->dst.regKind = SCM_KIND_PREDICATE;
    pShift->dst.regNo = pred;
    pShift->dst.writeMask = 0;
    setSource(&pShift->src[0], SCM_KIND_GENERAL, crfReg);
    setSource(&pShift->src[1], SCM_KIND_IMMEDIATE, pInfo->spillSlotCount & 15);
    return SCM_STATUS_SUCCESS;
}

// Puts the result of pInst into one bit of a CRF register. pInst is redirected to temp, then an
// AND clears the bit in crfReg and an OR merges temp into it. Both new instructions are reserved
// before pInst is changed, so a failure leaves it as it was.
int scmCRF32PredRegisterStore_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t temp, uint32_t crfReg,
                                  uint32_t bit) {
    const uint32_t shift = (bit + 1) & 15;
    SpareInstructions spare;
    if (!spare.take(pInfo, 2)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    MIR_INST_EXC* pClear = insertSpare(pInfo, pInst, spare.next(), 0);
    // The merge is linked behind the clear; the other way round the clear would wipe out the bit
    // just merged.
    MIR_INST_EXC* pMerge = insertSpare(pInfo, pClear, spare.next(), 0);
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.regNo = temp;
    pInst->dst.writeMask = 1;
    makeBitOperation(pClear, pInst, EU_ANDI, crfReg);
    setSource(&pClear->src[0], SCM_KIND_GENERAL, crfReg);
    // The mask has all 16 bits set but one: bit 2 gives shift 3 and mask 0xFFF7, and bit 15 wraps
    // to shift 0 with mask 0xFFFE. immShift of the merge carries the same shift, so the bit
    // cleared and the bit filled agree.
    setSource(&pClear->src[1], SCM_KIND_IMMEDIATE, (1u << shift) ^ 0xFFFFu);
    makeBitOperation(pMerge, pInst, EU_OR, crfReg);
    setSource(&pMerge->src[0], SCM_KIND_GENERAL, temp);
    pMerge->immShift = shift;
    setSource(&pMerge->src[1], SCM_KIND_GENERAL, crfReg);
    return SCM_STATUS_SUCCESS;
}

// Collects the channels of source k that feed written channels of the destination. With write mask
// 5 (channels 0 and 2), swizzle[0] = 2 and swizzle[2] = 3, the result is 12, for channels 2 and 3.
// A k of 3 or more gives 0 without touching the sources.
uint32_t GetUsageMask_exc(SCM_SHADER_INFO_EXC*, const MIR_INST_EXC* pInst, uint32_t k) {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 4 && k < 3; ++i) {
        if ((pInst->dst.writeMask >> i) & 1) {
            mask |= 1u << (pInst->src[k].swizzle[i] & 3);
        }
    }
    return mask;
}
