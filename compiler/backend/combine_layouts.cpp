#include "compiler/backend/combine_layouts.h"

#include <utility>

#include "compiler/backend/combine_limit_checks.h"
#include "compiler/backend/ips_node_merge.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/register_numbers.h"

namespace {

// One side of a merged combo: combo `combo` (not counting a leading CC load) of group
// `group` (0 A, 1 B); group -1 when the row has no second part.
struct LayoutPart {
    int8_t group;
    int8_t combo;
};

struct LayoutRow {
    LayoutPart first;
    LayoutPart second;
};

struct MergeLayout {
    uint8_t rowCount;
    LayoutRow rows[3];
};

constexpr LayoutPart kNo = {-1, -1};
constexpr LayoutPart A0 = {0, 0};
constexpr LayoutPart A1 = {0, 1};
constexpr LayoutPart A2 = {0, 2};
constexpr LayoutPart B0 = {1, 0};
constexpr LayoutPart B1 = {1, 1};
constexpr LayoutPart B2 = {1, 2};

constexpr uint32_t kLayouts = 26;
constexpr uint32_t kFirstSharedLayout = 11;

// Layouts 1 to 10 of a static attempt (merged ALU combos).
constexpr MergeLayout kStaticLayouts[kFirstSharedLayout - 1] = {
    {1, {{A0, B0}}},
    {1, {{B0, A0}}},
    {2, {{A0, kNo}, {A1, B0}}},
    {2, {{A0, B0}, {A1, kNo}}},
    {2, {{A0, kNo}, {B0, A1}}},
    {2, {{B0, A0}, {A1, kNo}}},
    {2, {{A0, B0}, {B1, kNo}}},
    {2, {{B0, A0}, {B1, kNo}}},
    {2, {{B0, kNo}, {A0, B1}}},
    {2, {{B0, kNo}, {B1, A0}}},
};

// Layouts 1 to 10 of an inter attempt (combos taken whole).
constexpr MergeLayout kInterLayouts[kFirstSharedLayout - 1] = {
    {2, {{A0, kNo}, {B0, kNo}}},
    {2, {{B0, kNo}, {A0, kNo}}},
    {3, {{A0, kNo}, {A1, kNo}, {B0, kNo}}},
    {3, {{A0, kNo}, {B0, kNo}, {A1, kNo}}},
    {3, {{A0, kNo}, {B0, kNo}, {A1, kNo}}},
    {3, {{B0, kNo}, {A0, kNo}, {A1, kNo}}},
    {3, {{A0, kNo}, {B0, kNo}, {B1, kNo}}},
    {3, {{B0, kNo}, {A0, kNo}, {B1, kNo}}},
    {3, {{B0, kNo}, {A0, kNo}, {B1, kNo}}},
    {3, {{B0, kNo}, {B1, kNo}, {A0, kNo}}},
};

// Layouts 11 to 26, alike in both modes.
constexpr MergeLayout kSharedLayouts[kLayouts - kFirstSharedLayout + 1] = {
    {2, {{A0, B0}, {A1, B1}}},
    {2, {{A0, B0}, {B1, A1}}},
    {2, {{B0, A0}, {A1, B1}}},
    {2, {{B0, A0}, {B1, A1}}},
    {3, {{A0, kNo}, {A1, kNo}, {A2, B0}}},
    {3, {{A0, kNo}, {A1, B0}, {A2, kNo}}},
    {3, {{A0, kNo}, {A1, kNo}, {B0, A2}}},
    {3, {{A0, B0}, {A1, kNo}, {A2, kNo}}},
    {3, {{A0, kNo}, {B0, A1}, {A2, kNo}}},
    {3, {{B0, A0}, {A1, kNo}, {A2, kNo}}},
    {3, {{A0, B0}, {B1, kNo}, {B2, kNo}}},
    {3, {{B0, A0}, {B1, kNo}, {B2, kNo}}},
    {3, {{B0, kNo}, {A0, B1}, {B2, kNo}}},
    {3, {{B0, kNo}, {B1, A0}, {B2, kNo}}},
    {3, {{B0, kNo}, {B1, kNo}, {A0, B2}}},
    {3, {{B0, kNo}, {B1, kNo}, {B2, A0}}},
};

const MergeLayout& layoutOf(uint32_t layout, bool isStatic) {
    if (layout >= kFirstSharedLayout) {
        return kSharedLayouts[layout - kFirstSharedLayout];
    }
    return isStatic ? kStaticLayouts[layout - 1] : kInterLayouts[layout - 1];
}

constexpr uint32_t kOpcodeMask = 0xFFFF;

uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return pInst->opcodeWord & kOpcodeMask; }

bool inRange(uint32_t opcode, uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; }

bool isConstantLoad(const MIR_INST_EXC* pInst) { return inRange(opcodeOf(pInst), 0x1000, 0x1007); }

bool writesDestination(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_DST) != 0; }

bool isCCLoad(const MIR_INST_EXC* pInst) {
    return isConstantLoad(pInst) && writesDestination(pInst) && pInst->dst.regKind == SCM_KIND_BYPASS;
}

bool readsSource(const MIR_INST_EXC* pInst, uint32_t s) {
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    default: return opcodeOf(pInst) < 0x0400 || inRange(opcodeOf(pInst), 0x180A, 0x180D);
    }
}

bool isDependent(const COMBINE_CREATE_PARAM_tag* pParam) { return pParam->fwdRegNo != SCM_NONE; }

bool isPredicated(const MIR_INST_EXC* pInst) { return pInst->pred[3].present != 0; }

bool samePredicate(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    return pA->pred[3].regNo == pB->pred[3].regNo && pA->pred[3].negate == pB->pred[3].negate;
}

void setStaticType(MIR_INST_EXC* pInst, uint32_t slotClass) { pInst->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = slotClass; }

void toggleOpcodeSwapped(MIR_INST_EXC* pInst) { pInst->schedMore[SCM_SCHED_MORE_OPCODE_SWAPPED] ^= 1u; }

// The leading CC-load combos: 1 when the group begins with one.
uint32_t ccCombos(const COMBINE_INFO_EXC_tag* pGroup) {
    return pGroup->comboCount > 0 && pGroup->combo[0].kind == COMBO_KIND_CCLOAD ? 1 : 0;
}

uint32_t comboCountWithoutCC(const COMBINE_INFO_EXC_tag* pGroup) { return pGroup->comboCount - ccCombos(pGroup); }

// The group record of a member of the set, null when it has none.
COMBINE_INFO_EXC_tag* groupOf(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const uint32_t index = pInst->sched[SCM_SCHED_COMBINE_INDEX];
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (index == SCM_NONE || pProgram->combineInfo == nullptr || index >= pProgram->combineInfoUsed) {
        return nullptr;
    }
    return &pProgram->combineInfo[index];
}

// Whether the instruction is alone in its combo (its group's), as its group says.
bool aloneInCombo(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const COMBINE_INFO_EXC_tag* pGroup = groupOf(pInfo, pInst);
    const uint32_t combo = pInst->sched[SCM_SCHED_COMBO_INDEX];
    return pGroup != nullptr && combo < pGroup->comboCount &&
           pGroup->combo[combo].firstMember == pGroup->combo[combo].lastMember;
}

bool aloneInGroup(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const COMBINE_INFO_EXC_tag* pGroup = groupOf(pInfo, pInst);
    return pGroup != nullptr && pGroup->memberCount == 1;
}

// The placement rows' members of one part: group g's combo c.
struct PartSpan {
    const COMBINE_INFO_EXC_tag* pGroup;
    uint32_t first;
    uint32_t last;
};

PartSpan spanOf(const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB, int32_t group, int32_t combo) {
    const COMBINE_INFO_EXC_tag* pGroup = group == 0 ? pA : pB;
    const COMBO_INFO_EXC& c = pGroup->combo[combo];
    return {pGroup, c.firstMember, c.lastMember};
}

// Writes the placement rows of the layout: CC rows first (A's, then B's). False when a
// part names a combo the group does not have.
bool writePlacement(const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB, COMBINE_CREATE_PARAM_tag* pParam) {
    for (auto& row : pParam->placement) {
        for (int32_t& word : row) {
            word = -1;
        }
    }
    uint32_t n = 0;
    const COMBINE_INFO_EXC_tag* groups[2] = {pA, pB};
    for (int32_t g = 0; g < 2; ++g) {
        if (ccCombos(groups[g]) != 0) {
            pParam->placement[n][0] = g;
            pParam->placement[n][1] = 0;
            ++n;
        }
    }
    bool fits = true;
    const int32_t layout = pParam->curLayout;
    if (layout >= 1 && layout <= static_cast<int32_t>(kLayouts)) {
        const MergeLayout& l = layoutOf(static_cast<uint32_t>(layout), pParam->isStatic != 0);
        for (uint32_t r = 0; r < l.rowCount; ++r) {
            const LayoutPart parts[2] = {l.rows[r].first, l.rows[r].second};
            if (n >= SCM_COMBINE_COMBOS) {
                fits = false;
                break;
            }
            for (uint32_t p = 0; p < 2; ++p) {
                if (parts[p].group < 0) {
                    continue;
                }
                const COMBINE_INFO_EXC_tag* pGroup = groups[parts[p].group];
                const uint32_t combo = ccCombos(pGroup) + static_cast<uint32_t>(parts[p].combo);
                fits = fits && combo < pGroup->comboCount;
                pParam->placement[n][2 * p] = parts[p].group;
                pParam->placement[n][2 * p + 1] = static_cast<int32_t>(combo);
            }
            ++n;
        }
    }
    pParam->placementCount = n;
    return fits;
}

// The kind of the combo a placement row names first.
uint32_t rowKind(const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB, const int32_t* row) {
    return (row[0] == 0 ? pA : pB)->combo[row[1]].kind;
}

// The kinds of consecutive combos after a leading CC load, for a merge (inter) or an
// existing group.
bool twoComboKindsFit(uint32_t k0, uint32_t k1, bool leadingCC, bool existingGroup) {
    if (k0 == COMBO_KIND_MEMORY || (k1 == COMBO_KIND_CCLOAD && k0 != COMBO_KIND_CCLOAD)) {
        return false;
    }
    if (leadingCC && k0 == COMBO_KIND_INTP && k1 != COMBO_KIND_ALU) {
        return false;
    }
    if (k0 == COMBO_KIND_ALU) {
        return k1 == COMBO_KIND_ALU || k1 == COMBO_KIND_TRANS || k1 == COMBO_KIND_MEMORY;
    }
    if (existingGroup) {
        if (k1 == COMBO_KIND_ALU) {
            return true;
        }
        if (k0 == COMBO_KIND_TRANS) {
            return false;
        }
        return k0 != COMBO_KIND_INTP || k1 == COMBO_KIND_TRANS;
    }
    if (k0 == COMBO_KIND_TRANS) {
        return k1 == COMBO_KIND_ALU;
    }
    if (k0 == COMBO_KIND_INTP) {
        return k1 == COMBO_KIND_ALU || k1 == COMBO_KIND_TRANS;
    }
    return true;
}

bool threeComboKindsFit(uint32_t k0, uint32_t k1, uint32_t k2) {
    return ((k0 == COMBO_KIND_ALU || k0 == COMBO_KIND_INTP) && k1 == COMBO_KIND_ALU && k2 == COMBO_KIND_MEMORY) ||
           (k0 == COMBO_KIND_ALU && k1 == COMBO_KIND_INTP && k2 == COMBO_KIND_ALU);
}

// The merged combos of a static layout: each junction valid (or repaired) and at most
// three members.
bool staticJunctionsFit(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB,
                        COMBINE_CREATE_PARAM_tag* pParam) {
    for (uint32_t r = 0; r < pParam->placementCount; ++r) {
        const int32_t* row = pParam->placement[r];
        if (row[2] < 0) {
            continue;
        }
        const PartSpan x = spanOf(pA, pB, row[0], row[1]);
        const PartSpan y = spanOf(pA, pB, row[2], row[3]);
        if ((x.last - x.first + 1) + (y.last - y.first + 1) > 3) {
            return false;
        }
        MIR_INST_EXC* pX = x.pGroup->member[x.last];
        MIR_INST_EXC* pY = y.pGroup->member[y.first];
        const uint32_t classX = scmMirStaticType(pX);
        const uint32_t classY = scmMirStaticType(pY);
        if (scmIsStaticSequenceValid_exc(pInfo, pX, pY, classX, classY) == 0 &&
            scmCanChangeOpcodeForCombineSequenceValidity_exc(pInfo, pParam, pX, pY, 0, classY) == 0) {
            return false;
        }
    }
    return true;
}

// The kinds of an inter layout's combos (the CC rows left aside).
bool interKindsFit(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB,
                   COMBINE_CREATE_PARAM_tag* pParam) {
    if (pParam->producer != nullptr && pParam->consumer != nullptr) {
        scmCanChangeOpcodeForCombineSequenceValidity_exc(pInfo, pParam, pParam->producer, pParam->consumer, 0, 0);
    }
    if (pParam->curLayout >= static_cast<int32_t>(kFirstSharedLayout)) {
        return true;
    }
    const uint32_t cc = ccCombos(pA) + ccCombos(pB);
    const uint32_t count = pParam->placementCount - cc;
    uint32_t kinds[3] = {};
    for (uint32_t i = 0; i < count && i < 3; ++i) {
        kinds[i] = rowKind(pA, pB, pParam->placement[cc + i]);
    }
    if (count == 2) {
        return twoComboKindsFit(kinds[0], kinds[1], cc != 0, false);
    }
    return count == 3 && threeComboKindsFit(kinds[0], kinds[1], kinds[2]);
}

// The slot order of an existing group: its ALU combos' neighbours and its combo kinds.
bool groupSlotOrderFits(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag* pGroup) {
    for (uint32_t c = 0; c < pGroup->comboCount; ++c) {
        const COMBO_INFO_EXC& combo = pGroup->combo[c];
        if (combo.kind != COMBO_KIND_ALU) {
            continue;
        }
        for (uint32_t i = combo.firstMember; i < combo.lastMember; ++i) {
            MIR_INST_EXC* pX = pGroup->member[i];
            MIR_INST_EXC* pY = pGroup->member[i + 1];
            if (scmIsStaticSequenceValid_exc(pInfo, pX, pY, scmMirStaticType(pX), scmMirStaticType(pY)) == 0) {
                return false;
            }
        }
    }
    const uint32_t cc = ccCombos(pGroup);
    const uint32_t count = pGroup->comboCount - cc;
    const COMBO_INFO_EXC* c = pGroup->combo + cc;
    if (count == 2) {
        return twoComboKindsFit(c[0].kind, c[1].kind, cc != 0, true);
    }
    return count != 3 || threeComboKindsFit(c[0].kind, c[1].kind, c[2].kind);
}

// No placement row after the first begins with a constant load.
bool laterRowsBeginWithoutLoad(const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB,
                               const COMBINE_CREATE_PARAM_tag* pParam) {
    for (uint32_t r = 1; r < pParam->placementCount; ++r) {
        const PartSpan s = spanOf(pA, pB, pParam->placement[r][0], pParam->placement[r][1]);
        if (isConstantLoad(s.pGroup->member[s.first])) {
            return false;
        }
    }
    return true;
}

// The layout range of the attempt's shape; false when none applies.
bool chooseLayoutRange(const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB,
                       COMBINE_CREATE_PARAM_tag* pParam) {
    const uint32_t e = comboCountWithoutCC(pA);
    const uint32_t g = comboCountWithoutCC(pB);
    const bool dependent = isDependent(pParam);
    const bool noReorder = pParam->noReorder != 0;
    const bool isStatic = pParam->isStatic != 0;
    const uint32_t d = dependent ? pParam->producer->sched[SCM_SCHED_COMBO_INDEX] - ccCombos(pA) : 0;
    const uint32_t f = dependent ? pParam->consumer->sched[SCM_SCHED_COMBO_INDEX] - ccCombos(pB) : 0;
    int32_t first = SCM_LAYOUT_NONE;
    int32_t last = SCM_LAYOUT_NONE;
    auto range = [&first, &last](int32_t a, int32_t b) {
        first = a;
        last = b;
    };
    if (e == 1 && g == 1) {
        range(1, dependent || noReorder ? 1 : 2);
    } else if (e == 2 && g == 1) {
        if (!dependent) {
            range(3, noReorder ? 3 : 6);
        } else if (d == 1) {
            range(3, 3);
        } else if (d == 0 && isStatic) {
            range(4, 4);
        }
    } else if (e == 1 && g == 2) {
        if (!dependent) {
            range(7, noReorder ? 7 : 10);
        } else if (f == 0) {
            range(7, 7);
        } else if (f == 1) {
            isStatic ? range(9, 9) : range(7, 8);
        }
    } else if (e == 2 && g == 2) {
        if (!dependent) {
            if (!noReorder) {
                range(11, 14);
            }
        } else if (d == f && d <= 1) {
            range(11, d == 0 ? 12 : 13);
        }
    } else if (e == 3 && g == 1) {
        if (!dependent) {
            range(15, noReorder ? 15 : 20);
        } else if (d <= 2) {
            const int32_t byProducer[3] = {18, 16, 15};
            range(byProducer[d], byProducer[d]);
        }
    } else if (e == 1 && g == 3) {
        if (!dependent) {
            range(21, noReorder ? 21 : 26);
        } else if (f <= 2) {
            const int32_t byConsumer[3] = {21, 23, 25};
            range(byConsumer[f], byConsumer[f]);
        }
    }
    pParam->firstLayout = first;
    pParam->lastLayout = last;
    pParam->curLayout = first;
    return first != SCM_LAYOUT_NONE;
}

// The register type through which the consumer reads the forwarded value.
int32_t forwardingType(const COMBINE_INFO_EXC_tag* pB, const COMBINE_CREATE_PARAM_tag* pParam) {
    if (!isDependent(pParam)) {
        return -1;
    }
    if (pParam->isStatic != 0) {
        if (pParam->mode == 2) {
            const uint32_t sweepRegs[5] = {0x1410, 0x1414, 0x1418, 0x141C, 0x1420};
            for (uint32_t i = 0; i < 5; ++i) {
                if (pParam->fwdRegNo == sweepRegs[i]) {
                    return static_cast<int32_t>(36 + i);
                }
            }
        }
        return static_cast<int32_t>(SCM_KIND_SFWD);
    }
    if (pParam->singleUse != 0 && isConstantLoad(pParam->producer)) {
        return static_cast<int32_t>(SCM_KIND_BYPASS);
    }
    const uint32_t consumerCombo = pParam->consumer->sched[SCM_SCHED_COMBO_INDEX];
    if (consumerCombo < pB->comboCount && pB->combo[consumerCombo].kind == COMBO_KIND_MEMORY) {
        return static_cast<int32_t>(SCM_KIND_OPB);
    }
    return static_cast<int32_t>(SCM_KIND_FIXED_5);
}

// The MOV fold: x, a lone single-use move, is folded into the consumer (param's) when
// nothing between them changes what x reads.
bool isPlainMove(const MIR_INST_EXC* pX) { return pX->opcodeWord == EU_MOV || pX->opcodeWord == EU_FMOV; }

bool consumerTakesOnlyRegisters(const MIR_INST_EXC* pConsumer) {
    const uint32_t opcode = opcodeOf(pConsumer);
    return opcode == 0x0E00 || opcode == 0x0E01 || inRange(opcode, 0x0F00, 0x0FFF) || inRange(opcode, 0x1800, 0x1801) ||
           inRange(opcode, 0x1805, 0x1808) || inRange(opcode, 0x180A, 0x180D);
}

// A source's channel-select and component bits.
constexpr uint8_t kSelectsPart = 0xDE;

bool moveMayFold(SCM_SHADER_INFO_EXC* pInfo, const DAG_tag* pDag, const MIR_INST_EXC* pX,
                 const MIR_INST_EXC* pConsumer) {
    const MIR_SRC_REG& src = pX->src[0];
    if (!isPlainMove(pX) || src.modifier != 0 || src.regKind == SCM_KIND_LINK || pX->dst.regKind == SCM_KIND_LINK) {
        return false;
    }
    if (pX->opcodeWord == EU_MOV && pX->dst.regKind == SCM_KIND_PREDICATE && src.regKind != SCM_KIND_PREDICATE) {
        return false;
    }
    if (pX->opcodeWord == EU_FMOV && pX->dst.shift != 0) {
        return false;
    }
    // The consumer reads the move's source, not its result: a saturating move's clamp
    // would be lost.
    if (pX->dst.modifier != 0) {
        return false;
    }
    const uint32_t dstKind = pX->dst.regKind;
    if ((dstKind != SCM_KIND_GENERAL && dstKind != SCM_KIND_PREDICATE && dstKind != SCM_KIND_HARDWARE) ||
        scmMirFlag(pX, SCM_MIRF_INDEXED) || !aloneInGroup(pInfo, pX)) {
        return false;
    }
    const uint32_t xNode = pX->sched[SCM_SCHED_DAG_NODE_NO];
    const uint32_t cNode = pConsumer->sched[SCM_SCHED_DAG_NODE_NO];
    if (xNode >= pDag->nodeCount || cNode >= pDag->nodeCount) {
        return false;
    }
    const uint32_t* pAgain = pDag->nodes[xNode].reachAgain;
    if (pAgain != nullptr && (pAgain[cNode / 32] >> (cNode % 32) & 1u) != 0) {
        return false;
    }
    if (consumerTakesOnlyRegisters(pConsumer) && src.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    // The consumer's reads of the move's result take the move's source whole, its channel
    // selection with it: only plain reads on both sides keep the value.
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& read = pConsumer->src[s];
        if (readsSource(pConsumer, s) && read.regKind == pX->dst.regKind && read.regNo == pX->dst.regNo &&
            ((read.chanSel | src.chanSel) & kSelectsPart) != 0) {
            return false;
        }
    }
    if (isPredicated(pX) && (!isPredicated(pConsumer) || !samePredicate(pX, pConsumer))) {
        return false;
    }
    if (scmGetRealRepeatCount_exc(pInfo, const_cast<MIR_INST_EXC*>(pX), SCM_NONE) !=
        scmGetRealRepeatCount_exc(pInfo, const_cast<MIR_INST_EXC*>(pConsumer), SCM_NONE)) {
        return false;
    }
    // A successor of x between the two nodes must not overwrite what x reads.
    for (const DAG_EDGE_EXC_tag* e = pDag->nodes[xNode].succEdges; e != nullptr; e = e->nextSucc) {
        if (e->toNode <= xNode || e->toNode >= cNode) {
            continue;
        }
        const DAG_NODE_EXC_tag& n = pDag->nodes[e->toNode];
        for (uint32_t i = 0; i < n.instCount; ++i) {
            const MIR_INST_EXC* pW = n.insts[i];
            if (pW != nullptr && writesDestination(pW) && pW->dst.regKind == src.regKind &&
                pW->dst.regNo == src.regNo) {
                return false;
            }
        }
    }
    return true;
}

// Folds x into the consumer: 1 when a source was replaced (x is then a NOP).
int foldMove(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam, MIR_INST_EXC* pX) {
    MIR_INST_EXC* pConsumer = pParam->consumer;
    uint32_t replaced = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pConsumer->src[s];
        if (readsSource(pConsumer, s) && src.regKind == pParam->mode && src.regNo == pParam->fwdRegNo) {
            const uint32_t modifier = src.modifier;
            src = pX->src[0];
            src.modifier = modifier;
            ++replaced;
        }
    }
    if (replaced == 0) {
        return 0;
    }
    COMBINE_INFO_EXC_tag* pGroup = groupOf(pInfo, pX);
    const uint32_t combo = pX->sched[SCM_SCHED_COMBO_INDEX];
    if (pGroup != nullptr && combo < pGroup->comboCount) {
        pGroup->combo[combo].kind = COMBO_KIND_NONE;
    }
    pX->opcodeWord = EU_NOP;
    pX->src[0].regKind = SCM_KIND_IMMEDIATE;
    pX->src[0].regNo = 0;
    pX->src[0].modifier = 0;
    setStaticType(pX, SCM_SLOT_NONE);
    const NODE_INST_INDEX_tag target = {pConsumer->sched[SCM_SCHED_DAG_NODE_NO],
                                        pConsumer->sched[SCM_SCHED_DAG_NODE_SLOT]};
    const NODE_INST_INDEX_tag source = {pX->sched[SCM_SCHED_DAG_NODE_NO], pX->sched[SCM_SCHED_DAG_NODE_SLOT]};
    constexpr uint32_t kKinds = 1u << SCM_CONFLICT_WAR | 1u << SCM_CONFLICT_RAW;
    constexpr uint32_t kRegTypes = 0x3Fu & ~(1u << CONFLICT_REG_ORDER);
    scmCopyNodeEdges_exc(pDag, target, source, kKinds, kRegTypes, 1);
    scmCopyNodeEdges_exc(pDag, target, source, kKinds, kRegTypes, 0);
    pInfo->programInfo->combineDataflowChanged = 1;
    return 1;
}

// Whether a merged combo of the layout is an ALU combo with more register-file ports
// than one issue has: its candidate would fail the resource check whatever the other checks
// say, and the checks of a candidate change nothing but the scratch group and the attempt's
// source operations (which the next candidate's build clears). Only an independent attempt
// copies the members unchanged, as they stand after the layout's repairs; without a
// multiply-accumulate in the merged combo (whose ranges can fail the build) the candidate
// is sure to be built, so that leaving it out ends the search no sooner.
bool mergedComboOverPorts(const COMBINE_INFO_EXC_tag* pA, const COMBINE_INFO_EXC_tag* pB,
                          const COMBINE_CREATE_PARAM_tag* pParam) {
    if (isDependent(pParam)) {
        return false;
    }
    for (uint32_t r = 0; r < pParam->placementCount; ++r) {
        const int32_t* row = pParam->placement[r];
        if (row[2] < 0) {
            continue;
        }
        MIR_INST_EXC* members[SCM_COMBINE_MEMBERS];
        uint32_t count = 0;
        bool accumulates = false;
        for (const PartSpan& part : {spanOf(pA, pB, row[0], row[1]), spanOf(pA, pB, row[2], row[3])}) {
            for (uint32_t m = part.first; m <= part.last && count < SCM_COMBINE_MEMBERS; ++m) {
                members[count] = part.pGroup->member[m];
                accumulates = accumulates || scmIsMultiplyAccumulate(opcodeOf(members[count]));
                ++count;
            }
        }
        const COMBO_INFO_EXC ports = scmComboPortsOf_exc(members, count);
        if (!accumulates && ports.kind == COMBO_KIND_ALU && scmAluComboPortsExceeded(ports)) {
            return true;
        }
    }
    return false;
}

// Whether x's node has an edge to y's node with a write-after-read or write-after-write
// conflict.
bool writeOrderedBefore(const DAG_tag* pDag, const MIR_INST_EXC* pX, const MIR_INST_EXC* pY) {
    const uint32_t xNode = pX->sched[SCM_SCHED_DAG_NODE_NO];
    const uint32_t yNode = pY->sched[SCM_SCHED_DAG_NODE_NO];
    if (pDag == nullptr || xNode >= pDag->nodeCount) {
        return false;
    }
    for (const DAG_EDGE_EXC_tag* e = pDag->nodes[xNode].succEdges; e != nullptr; e = e->nextSucc) {
        if (e->toNode != yNode) {
            continue;
        }
        if (e->kind == SCM_CONFLICT_WAR || e->kind == SCM_CONFLICT_WAW) {
            return true;
        }
        for (uint32_t c = e->firstConflict; c != SCM_NONE; c = pDag->edgeConflicts[c].next) {
            const uint32_t kind = pDag->edgeConflicts[c].kind;
            if (kind == SCM_CONFLICT_WAR || kind == SCM_CONFLICT_WAW) {
                return true;
            }
        }
    }
    return false;
}

void becomeMove(MIR_INST_EXC* pInst) {
    pInst->opcodeWord = EU_MOV;
    setStaticType(pInst, SCM_SLOT_BYPMOV);
    toggleOpcodeSwapped(pInst);
}

void becomeFmov(MIR_INST_EXC* pInst) {
    pInst->opcodeWord = EU_FMOV;
    setStaticType(pInst, SCM_SLOT_ALU);
    toggleOpcodeSwapped(pInst);
}

// The static repairs of x before y: FMOV to MOV, or MOV to FMOV.
int repairStaticMove(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pX, MIR_INST_EXC* pY, uint32_t classY) {
    const MIR_SRC_REG& src = pX->src[0];
    if (pX->opcodeWord == EU_FMOV) {
        const bool plainModifier = src.modifier == 0 || (src.modifier == 1 && src.regKind == SCM_KIND_PREDICATE);
        if (src.regKind == SCM_KIND_FIXED_5 || !plainModifier || pX->dst.shift != 0 || (pX->dst.regKind & 1u) != 0 ||
            !aloneInCombo(pInfo, pX) || scmIsStaticSequenceValid_exc(pInfo, pX, pY, SCM_SLOT_BYPMOV, classY) == 0) {
            return 0;
        }
        becomeMove(pX);
        return 1;
    }
    if (pX->opcodeWord == EU_MOV && aloneInCombo(pInfo, pX) &&
        scmIsStaticSequenceValid_exc(pInfo, pX, pY, SCM_SLOT_ALU, classY) != 0) {
        becomeFmov(pX);
        return 1;
    }
    return 0;
}

// The inter repair: a lone MOV becomes FMOV; whether it changed.
bool repairInterMove(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const uint32_t srcKind = pInst->src[0].regKind;
    if (pInst->opcodeWord != EU_MOV || !aloneInCombo(pInfo, pInst) || srcKind == SCM_KIND_PREDICATE ||
        srcKind == SCM_KIND_LINK || srcKind == SCM_KIND_LOOP_COUNTER || pInst->dst.regKind == SCM_KIND_LINK) {
        return false;
    }
    becomeFmov(pInst);
    return true;
}

// Whether the source is one that the consumer's copy retypes.
bool readsForwardedValue(const MIR_INST_EXC* pInst, uint32_t s, const COMBINE_CREATE_PARAM_tag* pParam) {
    return readsSource(pInst, s) && pInst->src[s].regKind == pParam->mode && pInst->src[s].regNo == pParam->fwdRegNo;
}

// The consumer's copy reads through the forwarding type; false when the copy cannot. The
// attempt names the sources of the consumer as it stands (pConsumer), before the copy's
// sources were exchanged.
bool retypeConsumer(MIR_INST_EXC* pCopy, const MIR_INST_EXC* pConsumer, const COMBINE_CREATE_PARAM_tag* pParam) {
    if (pParam->mode == 2 && isPredicated(pCopy) && pCopy->pred[3].regNo == pParam->fwdRegNo) {
        return false;
    }
    const uint32_t fwdType = static_cast<uint32_t>(pParam->fwdRegType);
    // A constant load of one channel feeding a repeated reader through CC: the reader takes
    // that channel in every repetition (the repeat-count check asks for it), so its
    // replication stays.
    const bool oneChannelForAll =
        fwdType == SCM_KIND_BYPASS && pParam->producer->repeatNo == 0 && pConsumer->repeatNo > 0;
    const bool clearsNoRepeat = !oneChannelForAll && (fwdType == SCM_KIND_FIXED_5 || fwdType == SCM_KIND_BYPASS ||
                                                      fwdType == SCM_KIND_OPB || fwdType == SCM_KIND_SFWD);
    for (uint32_t s = 0; s < 3; ++s) {
        if (!readsForwardedValue(pCopy, s, pParam)) {
            continue;
        }
        MIR_SRC_REG& src = pCopy->src[s];
        src.savedRegType = src.regKind;
        src.regKind = fwdType;
        if (clearsNoRepeat) {
            src.chanSel = static_cast<uint8_t>(src.chanSel & ~SCM_SRC_NO_REPLICATION);
        }
    }
    // Every counted source the attempt names must be one that reads the forwarded value.
    for (uint32_t s = 0; s < 3; ++s) {
        if ((pParam->useSrcMask >> s & 1u) != 0 && readsSource(pConsumer, s) &&
            !readsForwardedValue(pConsumer, s, pParam)) {
            return false;
        }
    }
    return true;
}

bool isCompare(uint32_t opcode) {
    return opcode == 0x088A || opcode == 0x0806 || opcode == 0x0894 || opcode == 0x0C8A || opcode == 0x0C94;
}

uint32_t mirroredCondition(uint32_t cond) {
    switch (cond) {
    case 1: return 4;
    case 4: return 1;
    case 3: return 6;
    case 6: return 3;
    default: return cond;
    }
}

// Copies the members of one part into the scratch instructions from *pNext on; false when
// they do not fit.
bool copyPart(const PartSpan& part, uint32_t dagNode, COMBINE_CREATE_PARAM_tag* pParam,
              uint32_t* pNext, MIR_INST_EXC* const* pScratch) {
    for (uint32_t m = part.first; m <= part.last; ++m) {
        if (*pNext >= SCM_COMBINE_MEMBERS) {
            return false;
        }
        const uint32_t i = (*pNext)++;
        MIR_INST_EXC* pCopy = pScratch[i];
        const MIR_INST_EXC* pMember = part.pGroup->member[m];
        scmCopyRecord(pCopy, pMember);
        pCopy->sched[SCM_SCHED_DAG_NODE_SLOT] = i;
        pCopy->sched[SCM_SCHED_DAG_NODE_NO] = dagNode;
        if (pParam->srcOperation[i] != 0) {
            scmProcessSourceOperation_exc(pCopy, static_cast<uint32_t>(pParam->srcOperation[i]));
        }
        if (isDependent(pParam) && pMember == pParam->producer && pParam->mode != 2) {
            pCopy->dst.savedRegType = pCopy->dst.regKind;
            if (pParam->singleUse != 0) {
                pCopy->dst.regKind = static_cast<uint32_t>(pParam->fwdRegType);
            }
        }
        if (isDependent(pParam) && pMember == pParam->consumer && !retypeConsumer(pCopy, pMember, pParam)) {
            return false;
        }
    }
    return true;
}

void setLinks(MIR_INST_EXC* pInst, bool groupLink, bool comboLink, bool comboEnd) {
    scmSetMirFlag(pInst, SCM_MIRF_BUNDLE, groupLink);
    scmSetMirFlag(pInst, SCM_MIRF_PAIR, comboLink);
    scmSetMirFlag(pInst, SCM_MIRF_COMBO_END, comboEnd);
}

// A checking combine whose copies could not be made: its scratch record reset, and 0.
int unbuilt(COMBINE_INFO_EXC_tag* pScratch) {
    scmResetCombineInfo_exc(pScratch, pScratch->setIndex);
    return 0;
}

}  // namespace

int scmProcessSourceOperation_exc(MIR_INST_EXC* pInst, uint32_t codes) {
    if ((codes & SCM_SOURCE_OPERATION_SWAP_01) != 0) {
        std::swap(pInst->src[0], pInst->src[1]);
        const uint32_t opcode = opcodeOf(pInst);
        if (isCompare(opcode)) {
            pInst->condCode = mirroredCondition(pInst->condCode);
        } else if (opcode == 0x0200 && pInst->src[2].modifier <= 1) {
            pInst->src[2].modifier ^= 1u;
        }
    }
    if ((codes & SCM_SOURCE_OPERATION_SWAP_02) != 0) {
        std::swap(pInst->src[0], pInst->src[2]);
    }
    if ((codes & SCM_SOURCE_OPERATION_SWAP_12) != 0) {
        std::swap(pInst->src[1], pInst->src[2]);
    }
    if ((codes & SCM_SOURCE_OPERATION_SFWD_0) != 0) {
        pInst->src[0].regKind = SCM_KIND_SFWD;
    }
    if ((codes & SCM_SOURCE_OPERATION_SFWD_1) != 0) {
        pInst->src[1].regKind = SCM_KIND_SFWD;
    }
    return 1;
}

int scmCanChangeOpcodeForCombineSequenceValidity_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam,
                                                     MIR_INST_EXC* pX, MIR_INST_EXC* pY, uint32_t spare,
                                                     uint32_t classY) {
    (void)spare;
    DAG_tag* pDag = pInfo->programInfo->dag;
    if (isDependent(pParam) && pParam->singleUse != 0 && pX == pParam->producer && pDag != nullptr &&
        moveMayFold(pInfo, pDag, pX, pParam->consumer) && foldMove(pInfo, pDag, pParam, pX) != 0) {
        pParam->curLayout = SCM_LAYOUT_NONE;
        return 0;
    }
    if (pParam->isStatic != 0) {
        if (!isDependent(pParam) && (!isPlainMove(pX) || writeOrderedBefore(pDag, pX, pY))) {
            return 0;
        }
        return repairStaticMove(pInfo, pX, pY, classY);
    }
    const bool xChanged = repairInterMove(pInfo, pX);
    const bool yChanged = repairInterMove(pInfo, pY);
    return yChanged || xChanged ? 1 : 0;
}

int scmCheckComboAndInstructionSequenceLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                                      COMBINE_INFO_EXC_tag* pB, COMBINE_CREATE_PARAM_tag* pParam,
                                                      uint32_t* pOut) {
    int valid = 0;
    if (pB == nullptr || pParam == nullptr) {
        valid = groupSlotOrderFits(pInfo, pA) ? 1 : 0;
    } else if (writePlacement(pA, pB, pParam)) {
        const bool layoutFits = pParam->isStatic != 0 ? staticJunctionsFit(pInfo, pA, pB, pParam)
                                                      : interKindsFit(pInfo, pA, pB, pParam);
        valid = layoutFits && laterRowsBeginWithoutLoad(pA, pB, pParam) ? 1 : 0;
    }
    if (pOut != nullptr) {
        *pOut = static_cast<uint32_t>(valid);
    }
    return valid;
}

int scmGenerateCheckingCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA, COMBINE_INFO_EXC_tag* pB,
                                   COMBINE_INFO_EXC_tag* pScratch, COMBINE_CREATE_PARAM_tag* pParam) {
    MIR_INST_EXC* const* pCopies = pInfo->programInfo->combineScratch;
    // The scratch record is reset by the group build at the end, or where no build is
    // reached; the copies below never look at it.
    // Every copy the candidate uses is written whole before it is read, and the partner
    // links end at the last one, so copies left from an earlier candidate are never reached.
    uint32_t next = 0;
    for (uint32_t r = 0; r < pParam->placementCount; ++r) {
        const int32_t* row = pParam->placement[r];
        const PartSpan first = spanOf(pA, pB, row[0], row[1]);
        if (!copyPart(first, pA->dagNodeIndex, pParam, &next, pCopies)) {
            return unbuilt(pScratch);
        }
        if (row[2] >= 0) {
            setLinks(pCopies[next - 1], true, true, false);
            if (!copyPart(spanOf(pA, pB, row[2], row[3]), pA->dagNodeIndex, pParam, &next, pCopies)) {
                return unbuilt(pScratch);
            }
        }
        MIR_INST_EXC* pLast = pCopies[next - 1];
        if (r + 1 < pParam->placementCount) {
            const bool leadingLoad = r == 0 && row[2] < 0 && first.first == first.last && isCCLoad(pLast);
            setLinks(pLast, true, leadingLoad, true);
        } else {
            setLinks(pLast, false, false, false);
        }
    }
    if (next == 0) {
        return unbuilt(pScratch);
    }
    for (uint32_t i = 0; i < next; ++i) {
        pCopies[i]->partner = i + 1 < next ? pCopies[i + 1] : nullptr;
    }
    if (scmInitializeCombineInfo_exc(pInfo, pScratch, pCopies[0], nullptr, 1) == nullptr) {
        // The record stays the search's until the search ends.
        pScratch->isFree = 0;
        return 0;
    }
    return 1;
}

namespace {

// The search of both entries; passOverPorts leaves out the candidates mergedComboOverPorts
// finds.
int findNextCandidate(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA, COMBINE_INFO_EXC_tag* pB,
                      COMBINE_INFO_EXC_tag* pScratch, COMBINE_CREATE_PARAM_tag* pParam, bool passOverPorts) {
    if (isConstantLoad(pA->member[0]) && isConstantLoad(pB->member[0])) {
        return 0;
    }
    if (isDependent(pParam) && isConstantLoad(pParam->consumer)) {
        return 0;
    }
    if (pParam->curLayout == 0) {
        if (scmCheckComboAndInstructionCountLimitation_exc(pInfo, pA, pB, pParam, nullptr) == 0) {
            pParam->curLayout = SCM_LAYOUT_NONE;
            return 0;
        }
        pParam->fwdRegType = forwardingType(pB, pParam);
        if (!chooseLayoutRange(pA, pB, pParam)) {
            return 0;
        }
    }
    for (int32_t layout = pParam->curLayout; layout <= pParam->lastLayout; ++layout) {
        pParam->curLayout = layout;
        const int valid = scmCheckComboAndInstructionSequenceLimitation_exc(pInfo, pA, pB, pParam, nullptr);
        if (pParam->curLayout == SCM_LAYOUT_NONE) {
            return 0;
        }
        if (valid == 0 || (passOverPorts && mergedComboOverPorts(pA, pB, pParam))) {
            continue;
        }
        // A candidate is built from unrepaired copies: the repairs recorded for an earlier
        // candidate belong to its own members.
        for (int32_t& operation : pParam->srcOperation) {
            operation = 0;
        }
        if (scmGenerateCheckingCombine_exc(pInfo, pA, pB, pScratch, pParam) == 0) {
            pParam->curLayout = SCM_LAYOUT_NONE;
            return 0;
        }
        pParam->curLayout = layout + 1;
        return 1;
    }
    pParam->curLayout = SCM_LAYOUT_NONE;
    return 0;
}

}  // namespace

int scmFindNextValidComboAndInstructionSequence_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                                    COMBINE_INFO_EXC_tag* pB, COMBINE_INFO_EXC_tag* pScratch,
                                                    COMBINE_CREATE_PARAM_tag* pParam) {
    return findNextCandidate(pInfo, pA, pB, pScratch, pParam, false);
}

int scmFindNextCheckedCandidate_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA, COMBINE_INFO_EXC_tag* pB,
                                    COMBINE_INFO_EXC_tag* pScratch, COMBINE_CREATE_PARAM_tag* pParam) {
    return findNextCandidate(pInfo, pA, pB, pScratch, pParam, true);
}

void scmRollBackChangedMov_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam, int keep) {
    MIR_INST_EXC* const ends[2] = {pParam->consumer, pParam->producer};
    for (MIR_INST_EXC* pEnd : ends) {
        const COMBINE_INFO_EXC_tag* pGroup = pEnd != nullptr ? groupOf(pInfo, pEnd) : nullptr;
        if (pGroup == nullptr) {
            continue;
        }
        for (uint32_t i = 0; i < pGroup->memberCount; ++i) {
            MIR_INST_EXC* pMember = pGroup->member[i];
            if (pMember->schedMore[SCM_SCHED_MORE_OPCODE_SWAPPED] == 0) {
                continue;
            }
            pMember->schedMore[SCM_SCHED_MORE_OPCODE_SWAPPED] = 0;
            if (keep != 0) {
                continue;
            }
            if (pMember->opcodeWord == EU_FMOV) {
                pMember->opcodeWord = EU_MOV;
                setStaticType(pMember, SCM_SLOT_BYPMOV);
            } else if (pMember->opcodeWord == EU_MOV) {
                pMember->opcodeWord = EU_FMOV;
                setStaticType(pMember, SCM_SLOT_ALU);
            }
        }
    }
}
