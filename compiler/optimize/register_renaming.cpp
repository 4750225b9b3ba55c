#include "compiler/optimize/register_renaming.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

constexpr uint32_t kSlots = 4;
// Temporaries end where the shader inputs begin.
constexpr uint32_t kLastTemporary = SCM_REG_INPUT_SLOT_BASE - 1;
constexpr uint32_t kLastRenamablePredicate = SCM_RENAMED_PREDICATE_FIRST - 1;
// The highest use operand a rewrite reaches: sources 0-2, the data ITMS stores (3) and a
// relatively indexed destination's index register (4), as the def-use tables number them.
constexpr uint32_t kOperandIndexedDestination = 4;

DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }
WEBS_LIST_EXC* websOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeWebs; }

// Calls visit(register field, repetitions) for every operand through which the
// instruction reads registers of the kind channel by channel, as the def-use tables count
// the reads: the sources it reads (each repetition, or the first alone under the
// no-repeat flag, within the channels the operation reads) and the data ITMS stores.
template <typename F>
void forEachSteppedRead(MIR_INST_EXC* pInst, uint32_t kind, F visit) {
    const uint32_t count = scmMirChannelCount(pInst);
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pInst->src[s];
        if (!scmMirReadsSource(pInst, s) || src.regKind != kind) {
            continue;
        }
        const uint32_t channels = (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : count;
        visit(&src.regNo, scmMirSourceChannels(pInst, channels) & scmMirSourceReadMask(pInst, s));
    }
    if (pInst->opcodeWord == EU_ITMS && pInst->dst.regKind == kind) {
        visit(&pInst->dst.regNo, scmMirSourceChannels(pInst, count));
    }
}

// The repetition of the read that reaches the register, SCM_NONE when none does.
uint32_t repetitionReading(uint32_t field, uint32_t repetitions, uint32_t reg) {
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (((repetitions >> i) & 1) && scmRegChannelOf(field, i) == reg) {
            return i;
        }
    }
    return SCM_NONE;
}

// Calls visit(definition) for the instruction's definitions of the channels it writes.
template <typename F>
void forEachWrittenDef(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, F visit) {
    const uint32_t written = scmMirWrittenChannels(pInst);
    for (uint32_t c = 0; c < kSlots; ++c) {
        const uint32_t d = ((written >> c) & 1)
                               ? scmFindDefForInst_exc(pInfo, scmRegChannelOf(pInst->dst.regNo, c), pInst, 1)
                               : SCM_NONE;
        if (d != SCM_NONE) {
            visit(d);
        }
    }
}

// One group being formed: a web per slot and the definition that brought it in.
struct Group {
    uint32_t webs[kSlots] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
    uint32_t defs[kSlots] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
};

// Puts the definition and its web into the slot of its register's channel when that slot
// is empty: whether it did.
bool fill(const DEFINITIONS_LIST_EXC* pDefs, uint32_t* pSlotWebs, uint32_t* pSlotDefs, uint32_t d) {
    const uint32_t slot = scmRegChannel(pDefs->definitions[d].defReg);
    if (pSlotWebs[slot] != SCM_NONE) {
        return false;
    }
    pSlotWebs[slot] = pDefs->definitions[d].defWeb;
    pSlotDefs[slot] = d;
    return true;
}

// What decides whether a group can move into a fresh register: every web that shares an
// instruction's channels with one of its webs must sit in the slot of its channel, and
// every definition and use must be an instruction that names the register in an operand
// the rewrite reaches.
class GroupClosure {
public:
    GroupClosure(SCM_SHADER_INFO_EXC* pInfo, Group* pGroup)
        : info_(pInfo), defs_(defsOf(pInfo)), uses_(usesOf(pInfo)), group_(pGroup) {}

    // Fills the slots the group still lacks; false when two webs need one slot or a web
    // cannot be rewritten.
    bool close() {
        for (bool grown = true; grown;) {
            grown = false;
            for (uint32_t p = 0; p < kSlots && ok_; ++p) {
                if (group_->webs[p] != SCM_NONE) {
                    grown = visitWeb(group_->webs[p]) || grown;
                }
            }
        }
        return ok_;
    }

private:
    bool visitWeb(uint32_t web) {
        bool grown = false;
        const uint32_t reg = defs_->definitions[websOf(info_)->webs[web].firstDef].defReg;
        if (reg > kLastTemporary || reg >= SCM_RENAMED_GENERAL_FIRST) {
            ok_ = false;
        }
        scmForEachDefOfWeb(defs_, websOf(info_)->webs[web].firstDef, [&](uint32_t d) {
            MIR_INST_EXC* pInst = defs_->definitions[d].defInst;
            if (!scmIsRealMir(pInst) || pInst->dst.regKind != SCM_KIND_GENERAL || !scmWritesDestination(pInst)) {
                ok_ = false;
                return;
            }
            forEachWrittenDef(info_, pInst, [&](uint32_t e) { grown = place(e) || grown; });
            for (uint32_t u = defs_->definitions[d].firstUse; u < uses_->count && ok_;
                 u = uses_->usages[u].nextUseOfDef) {
                grown = visitUse(uses_->usages[u], reg) || grown;
            }
        });
        return grown;
    }

    bool visitUse(const USAGE_EXC& usage, uint32_t reg) {
        MIR_INST_EXC* pUser = usage.useInst;
        if (!scmIsRealMir(pUser) || usage.useSrcIndex > kOperandIndexedDestination) {
            ok_ = false;
            return false;
        }
        bool grown = false;
        forEachSteppedRead(pUser, SCM_KIND_GENERAL, [&](uint32_t* pField, uint32_t repetitions) {
            if (repetitionReading(*pField, repetitions, reg) == SCM_NONE) {
                return;
            }
            for (uint32_t j = 0; j < kSlots; ++j) {
                const uint32_t e = ((repetitions >> j) & 1)
                                       ? scmFindMirRegNoDef_exc(info_, scmRegChannelOf(*pField, j), pUser, 1)
                                       : SCM_NONE;
                if (e != SCM_NONE) {
                    grown = place(e) || grown;
                }
            }
        });
        return grown;
    }

    // The definition's web in its slot: newly placed, already there, or (two webs for one
    // slot) the group cannot move.
    bool place(uint32_t d) {
        const DEFINITION_EXC& def = defs_->definitions[d];
        const uint32_t slot = scmRegChannel(def.defReg);
        if (group_->webs[slot] != SCM_NONE && group_->webs[slot] != def.defWeb) {
            ok_ = false;
        }
        return ok_ && fill(defs_, group_->webs, group_->defs, d);
    }

    SCM_SHADER_INFO_EXC* info_;
    DEFINITIONS_LIST_EXC* defs_;
    USES_LIST_EXC* uses_;
    Group* group_;
    bool ok_ = true;
};

// Moves the definition to the register, and to the tail of the register's bucket when its
// bucket changes.
void renameDefinition(DEFINITIONS_LIST_EXC* pDefs, uint32_t d, uint32_t reg) {
    DEFINITION_EXC& def = pDefs->definitions[d];
    const uint32_t from = def.defReg & 0xFF;
    const uint32_t to = reg & 0xFF;
    def.defReg = reg;
    if (from == to) {
        return;
    }
    for (uint32_t* pLink = &pDefs->buckets[from]; *pLink < pDefs->count;
         pLink = &pDefs->definitions[*pLink].nextInBucket) {
        if (*pLink == d) {
            *pLink = def.nextInBucket;
            break;
        }
    }
    def.nextInBucket = SCM_NONE;
    uint32_t* pTail = &pDefs->buckets[to];
    while (*pTail < pDefs->count) {
        pTail = &pDefs->definitions[*pTail].nextInBucket;
    }
    *pTail = d;
}

// The slot's web moves from register f to base + p: the destinations that write f, the
// definitions, and every operand of their users that reads f (a stepped read in repetition
// i then names base + ((p - i) & 3)).
void rewriteGeneralWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t base, uint32_t p) {
    scmWebsOutdated(pInfo);
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    const uint32_t f = pDefs->definitions[websOf(pInfo)->webs[web].firstDef].defReg;
    const uint32_t r = base + p;
    auto moved = [&](uint32_t i) { return base + ((p - i) & 3); };
    scmForEachDefOfWeb(pDefs, websOf(pInfo)->webs[web].firstDef, [&](uint32_t d) {
        MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
        const uint32_t k = repetitionReading(pInst->dst.regNo, scmMirWrittenChannels(pInst), f);
        if (k != SCM_NONE) {
            pInst->dst.regNo = moved(k);
        }
        for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            MIR_INST_EXC* pUser = pUses->usages[u].useInst;
            if (scmIsRelativeKind(pUser->dst.regKind) && scmWritesDestination(pUser) && pUser->dst.regNo == f) {
                pUser->dst.regNo = r;
            }
            forEachSteppedRead(pUser, SCM_KIND_GENERAL, [&](uint32_t* pField, uint32_t repetitions) {
                const uint32_t i = repetitionReading(*pField, repetitions, f);
                if (i != SCM_NONE) {
                    *pField = moved(i);
                }
            });
            for (MIR_SRC_REG& src : pUser->src) {
                if (scmIsRelativeKind(src.regKind) && src.regNo == f && src.secondaryKind != SCM_KIND_ABSOLUTE_BASE) {
                    src.regNo = r;
                }
            }
        }
        renameDefinition(pDefs, d, r);
    });
}

// Whether an instruction names the predicate in one of its predicate slots without
// executing under it: the predicate merged into another, whose merging runs again after
// if-conversion from the slots.
bool mergedIntoAnother(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    const ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    for (const MIR_INST_EXC* p = pMain != nullptr ? pMain->firstMir : nullptr; p != nullptr; p = p->nextInst) {
        const bool active = p->pred[3].present && p->pred[3].regNo == reg;
        for (uint32_t k = 0; k < 3 && !active; ++k) {
            if (p->pred[k].present && p->pred[k].regNo == reg) {
                return true;
            }
        }
    }
    return false;
}

// A predicate web moves on its own: only when each definition writes the predicate as the
// one channel of its destination and each reader reads it alone, as its execution
// predicate or a single-channel source; the hardware's fixed predicates and those merged
// into others stay.
bool predicateWebMoves(SCM_SHADER_INFO_EXC* pInfo, uint32_t web) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    const uint32_t f = pDefs->definitions[websOf(pInfo)->webs[web].firstDef].defReg;
    if (f == SCM_PRED_LIVE_LANES || (f >= SCM_PRED_FIXED_FIRST && f <= SCM_PRED_FIXED_LAST) ||
        mergedIntoAnother(pInfo, f)) {
        return false;
    }
    bool moves = true;
    scmForEachDefOfWeb(pDefs, websOf(pInfo)->webs[web].firstDef, [&](uint32_t d) {
        const MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
        moves = moves && scmIsRealMir(pInst) && scmWritesDestination(pInst) &&
                pInst->dst.regKind == SCM_KIND_PREDICATE && pInst->dst.regNo == f && scmMirWrittenChannels(pInst) == 1;
        for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count && moves;
             u = pUses->usages[u].nextUseOfDef) {
            MIR_INST_EXC* pUser = pUses->usages[u].useInst;
            moves = scmIsRealMir(pUser);
            if (moves && pUses->usages[u].useSrcIndex != SCM_USAGE_OWN_PREDICATE) {
                forEachSteppedRead(pUser, SCM_KIND_PREDICATE, [&](uint32_t* pField, uint32_t repetitions) {
                    moves = moves && (*pField != f || repetitions == 1);
                });
            }
        }
    });
    return moves;
}

void rewritePredicateWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t r) {
    scmWebsOutdated(pInfo);
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    const uint32_t f = pDefs->definitions[websOf(pInfo)->webs[web].firstDef].defReg;
    scmForEachDefOfWeb(pDefs, websOf(pInfo)->webs[web].firstDef, [&](uint32_t d) {
        pDefs->definitions[d].defInst->dst.regNo = r;
        for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            MIR_INST_EXC* pUser = pUses->usages[u].useInst;
            for (MIR_SRC_REG& src : pUser->src) {
                if (src.regKind == SCM_KIND_PREDICATE && src.regNo == f) {
                    src.regNo = r;
                }
            }
            for (MIR_PREDICATE& slot : pUser->pred) {
                if (slot.present && slot.regNo == f) {
                    slot.regNo = r;
                }
            }
        }
        renameDefinition(pDefs, d, r);
    });
}

// The group of a general-register web as the extension finds it: the channels its
// definitions write, the channels read together with them, and the earlier channels of
// instructions that write a member web from a later channel.
void formGroup(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, Group* pGroup) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const WEBS_LIST_EXC* pWebs = websOf(pInfo);
    MIR_INST_EXC* pWorking = pDefs->definitions[pWebs->webs[web].firstDef].defInst;
    scmForEachDefOfWeb(pDefs, pWebs->webs[web].firstDef, [&](uint32_t d) {
        if (scmIsRealMir(pDefs->definitions[d].defInst)) {
            forEachWrittenDef(pInfo, pDefs->definitions[d].defInst,
                              [&](uint32_t e) { fill(pDefs, pGroup->webs, pGroup->defs, e); });
        }
    });
    for (uint32_t s = 0; s < kSlots;) {
        const int back = pGroup->webs[s] != SCM_NONE
                             ? scmFindWebOnSameRange_exc(pInfo, pGroup->webs, pGroup->defs, pDefs, usesOf(pInfo), s,
                                                         pWorking)
                             : -1;
        s = back >= 0 ? static_cast<uint32_t>(back) : s + 1;
    }
    for (uint32_t p = 0; p < kSlots; ++p) {
        if (pGroup->webs[p] == SCM_NONE) {
            continue;
        }
        const uint32_t reg = pDefs->definitions[pWebs->webs[pGroup->webs[p]].firstDef].defReg;
        scmForEachDefOfWeb(pDefs, pWebs->webs[pGroup->webs[p]].firstDef, [&](uint32_t d) {
            MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
            if (!scmIsRealMir(pInst) || pInst->dst.regNo == reg) {
                return;
            }
            const uint32_t k = repetitionReading(pInst->dst.regNo, 0xF & ~1u, reg);
            const uint32_t before = k == SCM_NONE || k > pInst->repeatNo ? 0xF : (1u << k) - 1;
            forEachWrittenDef(pInfo, pInst, [&](uint32_t e) {
                const uint32_t c = (scmRegChannel(pDefs->definitions[e].defReg) - pInst->dst.regNo) & 3;
                if ((before >> c) & 1) {
                    fill(pDefs, pGroup->webs, pGroup->defs, e);
                }
            });
        });
    }
}

// Whether the first definition of the web starts a renaming: an instruction writes it, it
// is not a shader input, output or array register, and the instruction's destination was
// not renamed already.
bool startsRenaming(SCM_SHADER_INFO_EXC* pInfo, uint32_t web) {
    const DEFINITION_EXC& def = defsOf(pInfo)->definitions[websOf(pInfo)->webs[web].firstDef];
    const MIR_INST_EXC* pInst = def.defInst;
    if (!scmIsRealMir(pInst) || def.defReg > kLastTemporary) {
        return false;
    }
    switch (pInst->dst.regKind) {
    case SCM_KIND_GENERAL: return pInst->dst.regNo < SCM_RENAMED_GENERAL_FIRST;
    case SCM_KIND_PREDICATE: return pInst->dst.regNo <= kLastRenamablePredicate;
    default: return true;
    }
}

int buildWebs(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass) {
    scmSetRegisterAllocType_exc(pInfo, registerClass);
    const int status = scmAllocateWebsSpace_exc(pInfo);
    return status < 0 ? status : scmMakeWebs_exc(pInfo);
}

void renameStartingWebs(SCM_SHADER_INFO_EXC* pInfo, bool predicates) {
    for (uint32_t w = 0; w < websOf(pInfo)->count; ++w) {
        const DEFINITION_EXC& def = defsOf(pInfo)->definitions[websOf(pInfo)->webs[w].firstDef];
        const bool liveLanes = predicates && scmIsRealMir(def.defInst) &&
                               def.defInst->dst.regKind == SCM_KIND_PREDICATE &&
                               def.defInst->dst.regNo == SCM_PRED_LIVE_LANES;
        if (!liveLanes && startsRenaming(pInfo, w)) {
            scmRenameWeb_exc(pInfo, w);
        }
    }
}

}  // namespace

int scmRegisterRenaming_exc(SCM_SHADER_INFO_EXC* pInfo) {
    pInfo->renameCounters[0] = 0;
    pInfo->renameCounters[1] = 0;
    int status = buildWebs(pInfo, SCM_CLASS_GENERAL);
    if (status < 0) {
        return status;
    }
    if (status == SCM_STATUS_SUCCESS) {
        scmGeneralWebsBuilt(pInfo->programInfo);
    }
    renameStartingWebs(pInfo, false);
    status = buildWebs(pInfo, SCM_CLASS_PREDICATE);
    scmFreeRoutineFlowSpace(pInfo);
    if (status >= 0) {
        renameStartingWebs(pInfo, true);
    }
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_PREDICATE);
    scmFreeWebsDefsUsesSpace(pInfo);
    return status;
}

void scmRenameWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web) {
    const DEFINITION_EXC& first = defsOf(pInfo)->definitions[websOf(pInfo)->webs[web].firstDef];
    if (!scmIsRealMir(first.defInst)) {
        return;
    }
    if (first.regKind == SCM_KIND_PREDICATE || first.defInst->dst.regKind != SCM_KIND_GENERAL) {
        if (predicateWebMoves(pInfo, web)) {
            rewritePredicateWeb(pInfo, web, scmGetRenameRegNo_exc(pInfo, first.defReg, 1));
        }
        return;
    }
    Group group;
    formGroup(pInfo, web, &group);
    if (!GroupClosure(pInfo, &group).close()) {
        return;
    }
    const uint32_t base = scmRegQuad(scmGetRenameRegNo_exc(pInfo, first.defReg, 0));
    for (uint32_t p = 0; p < kSlots; ++p) {
        if (group.webs[p] != SCM_NONE) {
            rewriteGeneralWeb(pInfo, group.webs[p], base, p);
        }
    }
}

int scmFindWebOnSameRange_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pSlotWebs, uint32_t* pSlotDefs,
                              DEFINITIONS_LIST_EXC* pDefs, USES_LIST_EXC* pUses, uint32_t slot,
                              MIR_INST_EXC* pWorking) {
    const DEFINITION_EXC& def = pDefs->definitions[pSlotDefs[slot]];
    int lowest = -1;
    auto filledBelow = [&](uint32_t d) {
        if (lowest < 0 && fill(pDefs, pSlotWebs, pSlotDefs, d) && scmRegChannel(pDefs->definitions[d].defReg) < slot) {
            lowest = static_cast<int>(scmRegChannel(pDefs->definitions[d].defReg));
        }
    };
    if (def.defInst != pWorking && scmIsRealMir(def.defInst)) {
        forEachWrittenDef(pInfo, def.defInst, filledBelow);
    }
    const uint32_t reg = def.defReg;
    for (uint32_t u = def.firstUse; u < pUses->count && lowest < 0; u = pUses->usages[u].nextUseOfDef) {
        MIR_INST_EXC* pUser = pUses->usages[u].useInst;
        if (!scmIsRealMir(pUser)) {
            continue;
        }
        forEachSteppedRead(pUser, def.regKind == SCM_KIND_PREDICATE ? SCM_KIND_PREDICATE : SCM_KIND_GENERAL,
                           [&](uint32_t* pField, uint32_t repetitions) {
                               if (lowest >= 0 || repetitionReading(*pField, repetitions, reg) == SCM_NONE) {
                                   return;
                               }
                               for (uint32_t j = 0; j < kSlots; ++j) {
                                   const uint32_t e =
                                       ((repetitions >> j) & 1)
                                           ? scmFindMirRegNoDef_exc(pInfo, scmRegChannelOf(*pField, j), pUser, 1)
                                           : SCM_NONE;
                                   if (e != SCM_NONE) {
                                       filledBelow(e);
                                   }
                               }
                           });
    }
    return lowest;
}

uint32_t scmGetRenameRegNo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, int predicate) {
    if (predicate) {
        return SCM_RENAMED_PREDICATE_FIRST + pInfo->renameCounters[1]++;
    }
    return SCM_RENAMED_GENERAL_FIRST + 4 * pInfo->renameCounters[0]++ + scmRegChannel(reg);
}

int scmCheckAbortRenaming_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    if (pInst->pred[3].present) {
        return 1;
    }
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    int predicated = 0;
    forEachWrittenDef(pInfo, pInst, [&](uint32_t d) {
        for (uint32_t e = d; e < pDefs->count && !predicated; e = pDefs->definitions[e].nextDefInWeb) {
            const MIR_INST_EXC* pDefInst = pDefs->definitions[e].defInst;
            predicated = scmIsRealMir(pDefInst) && pDefInst->pred[3].present ? 1 : 0;
        }
    });
    return predicated;
}
