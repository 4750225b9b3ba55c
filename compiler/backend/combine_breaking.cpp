/*
 * Counts the register ports of a linked instruction group, takes the group apart when a limit is
 * passed, and separately moves condition-predicate reads inside a combo onto condition registers.
 * The check hands the group's head to the breaker, which rewrites operands in a fixed order: the
 * CC load, then operands crossing a cut, then SFWD inside each piece. The link marks go last,
 * because the cutting reads them. The conversion is a separate path that shares the def-use
 * records between two passes: the first removes uses, and the second looks for flag setters left
 * without any.
 */
#include "compiler/backend/combine_breaking.h"

#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"

namespace {

uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord); }

bool inRange(uint32_t opcode, uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; }

// The register file: general registers and the fixed ones of the same file.
bool isRegisterFile(uint32_t kind) { return kind == SCM_KIND_GENERAL || kind == SCM_KIND_HARDWARE; }

// The destination kind alone is not enough: the dst field counts only when the instruction is one
// that writes its destination.
bool writesRegister(const MIR_INST_EXC* pInst) { return scmWritesDestination(pInst) && isRegisterFile(pInst->dst.regKind); }

bool writesKind(const MIR_INST_EXC* pInst, uint32_t kind) {
    return scmWritesDestination(pInst) && pInst->dst.regKind == kind;
}

// The operations that occupy the ALU unit.
bool isAluUnitOperation(uint32_t opcode) {
    switch (opcode) {
    case 0x000: case 0x100: case 0x400: case 0x500: case 0x806: case 0x88A: case 0x88C: case 0x88D:
    case 0x892: case 0x894: case 0xC8A: case 0xC8C: case 0xC8D: case 0xC94: case 0x1F20:
        return true;
    default:
        return inRange(opcode, 0x800, 0x802) || inRange(opcode, 0x880, 0x887) || inRange(opcode, 0xC00, 0xC04) ||
               inRange(opcode, 0xC80, 0xC87);
    }
}

bool writesAluUnit(const MIR_INST_EXC* pInst) {
    if (!scmWritesDestination(pInst) || !isAluUnitOperation(opcodeOf(pInst))) {
        return false;
    }
    // Forwarding kinds count here although they are no register writes, so an ALU operation
    // writing SCM_KIND_FIXED_5 adds one to aluWrites and nothing to writes. A predicate result
    // adds to neither.
    const uint32_t kind = pInst->dst.regKind;
    return isRegisterFile(kind) || kind == SCM_KIND_FIXED_5 || kind == SCM_KIND_BYPASS || kind == SCM_KIND_OPB;
}

bool isConstantLoad(const MIR_INST_EXC* pInst) { return inRange(opcodeOf(pInst), 0x1000, 0x1007); }

bool continuesGroup(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_BUNDLE); }
bool continuesCombo(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_PAIR); }

// The group's last member: the first at or after pInst that does not continue the group.
MIR_INST_EXC* groupLast(MIR_INST_EXC* pInst) {
    while (continuesGroup(pInst) && pInst->nextInst != nullptr) {
        pInst = pInst->nextInst;
    }
    return pInst;
}

// The link mark sits on the earlier of two neighbours, so membership is read from the
// predecessor's mark and not from pInst's own.
MIR_INST_EXC* groupHead(MIR_INST_EXC* pInst) {
    while (pInst->prevInst != nullptr && continuesGroup(pInst->prevInst)) {
        pInst = pInst->prevInst;
    }
    return pInst;
}

// The register ports of one stretch of the group.
struct PortCount {
    uint32_t writes = 0;
    uint32_t aluWrites = 0;
    uint32_t reads = 0;
};

// Sums over pFirst..pLast, both included. The end test follows the body, so a single instruction
// is counted once, and pLast must be reachable from pFirst through nextInst or the walk runs off
// the list.
PortCount countPorts(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast) {
    PortCount count;
    for (const MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        count.writes += writesRegister(p);
        count.aluWrites += writesAluUnit(p);
        for (uint32_t s = 0; s < 3; ++s) {
            // Operands are counted one by one, so an instruction reading the same register through
            // two sources adds two reads.
            count.reads += scmCombineReadsSource(p, s) && isRegisterFile(p->src[s].regKind);
        }
        if (p == pLast) {
            return count;
        }
    }
}

void readRegister(MIR_SRC_REG& src, uint32_t kind, uint32_t regNo) {
    src.regKind = kind;
    src.regNo = regNo;
}

void readDestinationOf(MIR_SRC_REG& src, const MIR_INST_EXC* pWriter) {
    readRegister(src, pWriter->dst.regKind, pWriter->dst.regNo);
}

// The counted sources of pFirst..pLast that read through `kind` read the general register.
void retypeSources(MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast, uint32_t kind, uint32_t regKind, uint32_t regNo) {
    for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmCombineReadsSource(p, s) && p->src[s].regKind == kind) {
                readRegister(p->src[s], regKind, regNo);
            }
        }
        if (p == pLast) {
            return;
        }
    }
}

bool readsForwardedOperand(const MIR_INST_EXC* pInst, uint32_t s) {
    return scmCombineReadsSource(pInst, s) &&
           (pInst->src[s].regKind == SCM_KIND_FIXED_5 || pInst->src[s].regKind == SCM_KIND_OPB);
}

// One combo of the group: pFirst..pLast in list order.
struct Piece {
    MIR_INST_EXC* pFirst;
    MIR_INST_EXC* pLast;
};

// The IFWD and OPB reads of the later piece read a register again: the earlier piece's
// forwarding write, which then writes T2, or else its last register result.
void connectPieces(const Piece& earlier, const Piece& later, uint32_t t2) {
    // Looks first for a read that crosses the cut. Only SCM_KIND_FIXED_5 and SCM_KIND_OPB matter
    // here; SFWD reads are left to scmReplaceSFWD_exc.
    bool forwardedRead = false;
    for (MIR_INST_EXC* p = later.pFirst;; p = p->nextInst) {
        for (uint32_t s = 0; s < 3; ++s) {
            forwardedRead = forwardedRead || readsForwardedOperand(p, s);
        }
        if (p == later.pLast) {
            break;
        }
    }
    // With no such read, the earlier piece's writer keeps its destination kind and t2 stays unused
    // for this pair.
    if (!forwardedRead) {
        return;
    }
    MIR_INST_EXC* pForwarder = nullptr;
    MIR_INST_EXC* pRegisterWriter = nullptr;
    // Walks backwards so that the forwarding write and the register write nearest to the cut are
    // the ones kept.
    for (MIR_INST_EXC* p = earlier.pLast;; p = p->prevInst) {
        if (pForwarder == nullptr && (writesKind(p, SCM_KIND_FIXED_5) || writesKind(p, SCM_KIND_OPB))) {
            pForwarder = p;
        }
        if (pRegisterWriter == nullptr && writesRegister(p) && (p->dst.dstMode & SCM_DST_PREDICATE_TO_CRF) == 0) {
            pRegisterWriter = p;
        }
        if (p == earlier.pFirst) {
            break;
        }
    }
    uint32_t kind = SCM_KIND_GENERAL;
    uint32_t regNo = t2;
    // Writer and readers have to change together: the forwarder now puts its result in t2, and the
    // loop at the end points every forwarded read of the later piece at that same register.
    if (pForwarder != nullptr) {
        pForwarder->dst.regKind = SCM_KIND_GENERAL;
        pForwarder->dst.regNo = t2;
    } else {
        const MIR_INST_EXC* pSource = pRegisterWriter != nullptr ? pRegisterWriter : earlier.pFirst->prevInst;
        // At the head of the list there is no instruction to take a result from, and the later
        // piece's reads stay as they were.
        if (pSource == nullptr) {
            return;
        }
        kind = pSource->dst.regKind;
        regNo = pSource->dst.regNo;
    }
    for (MIR_INST_EXC* p = later.pFirst;; p = p->nextInst) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (readsForwardedOperand(p, s)) {
                readRegister(p->src[s], kind, regNo);
            }
        }
        if (p == later.pLast) {
            return;
        }
    }
}

// An inclusive range over slot classes, so callers such as SCM_SLOT_BYPMOV to SCM_SLOT_PREALU
// depend on the numeric order of the slot constants.
bool isSlotClass(const MIR_INST_EXC* pInst, uint32_t first, uint32_t last) {
    const uint32_t slot = scmMirStaticType(pInst);
    return slot >= first && slot <= last;
}

// The source becomes p's breakPredNo, reloaded from p's result register just before b. A
// p that still writes its predicate is read directly: there is no register to reload from.
int reloadBreakPredicate(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pReader, uint32_t s, const MIR_INST_EXC* pWriter) {
    if (writesKind(pWriter, SCM_KIND_PREDICATE)) {
        readDestinationOf(pReader->src[s], pWriter);
        return SCM_STATUS_SUCCESS;
    }
    // The predicate number must already be recorded in the writer's schedMore, and the writer's
    // dst.regNo is taken as the register to load it from.
    const uint32_t pred = pWriter->schedMore[SCM_SCHED_MORE_BREAK_PRED_NO];
    const int status = scmPredRegisterLoad_exc(pInfo, pReader, 0, pred, pWriter->dst.regNo, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    // The source is switched only after the load was made, so a failure leaves this operand
    // unchanged.
    readRegister(pReader->src[s], SCM_KIND_PREDICATE, pred);
    return SCM_STATUS_SUCCESS;
}

// A select's SFWD source: its condition (source 2) and its two values.
int replaceSelectSource(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* b, uint32_t s, const MIR_INST_EXC* p,
                        const MIR_INST_EXC* f) {
    MIR_SRC_REG& src = b->src[s];
    if (s == 0) {
        // Value 0 comes straight from p when p is in an ALU to FMT slot. Behind a post operation
        // the select picks among what that operation read, so p's own source 0 is used when it is
        // a register.
        if (isSlotClass(p, SCM_SLOT_ALU, SCM_SLOT_FMT)) {
            readDestinationOf(src, p);
        } else if (isSlotClass(p, SCM_SLOT_POST, SCM_SLOT_POST) && isSlotClass(f, SCM_SLOT_PREALU, SCM_SLOT_FMT)) {
            // The walk runs forward, so p's SFWD source may already be a register. With f (FMT)
            // writing SFWD, p (POST) and b (select) reading it as source 0, f gets a fresh
            // register, p's source 0 becomes that register, and b copies it from p.
            if (isRegisterFile(p->src[0].regKind)) {
                readRegister(src, p->src[0].regKind, p->src[0].regNo);
            } else {
                readDestinationOf(src, f);
            }
        } else if (isSlotClass(f, SCM_SLOT_PREALU, SCM_SLOT_PREALU)) {
            readDestinationOf(src, f);
        }
    } else if (s == 1) {
        // Value 1 can only come from a first member in a BYPMOV to PREALU slot; with another first
        // member the source is left as it is.
        if (isSlotClass(f, SCM_SLOT_BYPMOV, SCM_SLOT_PREALU)) {
            if (isSlotClass(p, SCM_SLOT_POST, SCM_SLOT_POST) && isRegisterFile(p->src[1].regKind)) {
                readRegister(src, p->src[1].regKind, p->src[1].regNo);
            } else {
                readDestinationOf(src, f);
            }
        }
    } else if (isSlotClass(p, SCM_SLOT_POST, SCM_SLOT_POST)) {
        // The condition is a predicate and not a value, so it goes through the break predicate.
        return reloadBreakPredicate(pInfo, b, s, p);
    }
    return SCM_STATUS_SUCCESS;
}

// One SFWD source of b by b's slot class; p is the instruction before b, f the combo's first.
int replaceSfwdSource(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* b, uint32_t s, const MIR_INST_EXC* p,
                      const MIR_INST_EXC* f) {
    // Tells whether the combo's first member is of a class that can supply the second operand of a
    // later member. When it is not, those operands keep their kind.
    const bool entryFirst = isSlotClass(f, SCM_SLOT_BYPMOV, SCM_SLOT_PREALU);
    switch (scmMirStaticType(b)) {
    case SCM_SLOT_ALU:
    case SCM_SLOT_FMT:
        readDestinationOf(b->src[s], p);
        return SCM_STATUS_SUCCESS;
    case SCM_SLOT_POST:
        // A post operation takes source 0 from its direct predecessor and its other sources from
        // the first member of the combo.
        if (s == 0) {
            readDestinationOf(b->src[s], p);
        } else if (entryFirst) {
            readDestinationOf(b->src[s], f);
        }
        return SCM_STATUS_SUCCESS;
    case SCM_SLOT_BR:
        if (b->opcodeWord == EU_SEL) {
            return replaceSelectSource(pInfo, b, s, p, f);
        }
        // For a branch-slot operation other than the select, source 0 is the predicate it tests;
        // the others are values from the first member.
        if (s == 0) {
            return reloadBreakPredicate(pInfo, b, s, p);
        }
        if (entryFirst) {
            readDestinationOf(b->src[s], f);
        }
        return SCM_STATUS_SUCCESS;
    default:
        return SCM_STATUS_SUCCESS;
    }
}

// The condition predicates and the condition-register kind each is read through.
constexpr uint32_t kConditionPredicateFirst = 0x1410, kConditionPredicateLast = 0x1420;
constexpr uint32_t kConditionRegisterFirst = 36;

// The numbers are four apart: 0x1414 passes, while 0x1412 lies in the range but fails the
// remainder test.
bool isConditionPredicate(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_PREDICATE && src.regNo >= kConditionPredicateFirst &&
           src.regNo <= kConditionPredicateLast && (src.regNo - kConditionPredicateFirst) % 4 == 0;
}

// The one definition that reaches the instruction's read through source s (its usage in
// *pUsage); SCM_NONE when none or several do.
uint32_t onlyReachingDefinition(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, const MIR_INST_EXC* pInst, uint32_t s,
                                uint32_t* pUsage) {
    const DEFINITIONS_LIST_EXC& defs = *pInfo->programInfo->activeDefs;
    const USES_LIST_EXC& uses = *pInfo->programInfo->activeUses;
    uint32_t found = SCM_NONE;
    uint32_t cursor = SCM_NONE;
    for (uint32_t d = scmFindNextDefForReg_exc(pInfo, reg, &cursor); d != SCM_NONE;
         d = scmFindNextDefForReg_exc(pInfo, reg, &cursor)) {
        // Follows this definition's own use list and looks for the exact instruction and source.
        // The bound on uses.count also ends the walk on an index past the table.
        for (uint32_t u = defs.definitions[d].firstUse; u != SCM_NONE && u < uses.count;
             u = uses.usages[u].nextUseOfDef) {
            if (uses.usages[u].useInst != pInst || uses.usages[u].useSrcIndex != s) {
                continue;
            }
            // A second definition reaching the same source makes the value depend on the path
            // taken. *pUsage has been written by then, so callers must test the result before
            // using it.
            if (found != SCM_NONE) {
                return SCM_NONE;
            }
            found = d;
            *pUsage = u;
            break;
        }
    }
    return found;
}

// Reads of condition predicates inside one ALU combo that only its flag setter reaches.
void forwardConditionPredicates(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag& group,
                                const COMBO_INFO_EXC& combo) {
    const DEFINITIONS_LIST_EXC& defs = *pInfo->programInfo->activeDefs;
    const auto inCombo = [&](const MIR_INST_EXC* p) {
        for (uint32_t m = combo.firstMember; m <= combo.lastMember && m < group.memberCount; ++m) {
            if (group.member[m] == p) {
                return true;
            }
        }
        return false;
    };
    // The index is signed so that a combo starting at member 0 ends the loop at -1; an unsigned
    // one would wrap around.
    for (int32_t m = combo.lastMember; m >= static_cast<int32_t>(combo.firstMember); --m) {
        MIR_INST_EXC* pInst = m < group.memberCount ? group.member[m] : nullptr;
        for (uint32_t s = 0; pInst != nullptr && s < 3; ++s) {
            MIR_SRC_REG& src = pInst->src[s];
            if (!scmCombineReadsSource(pInst, s) || !isConditionPredicate(src)) {
                continue;
            }
            uint32_t usage = SCM_NONE;
            const uint32_t def = onlyReachingDefinition(pInfo, src.regNo, pInst, s, &usage);
            if (def == SCM_NONE) {
                continue;
            }
            const MIR_INST_EXC* pWriter = defs.definitions[def].defInst;
            // A condition register stands in for the predicate only within the setter's own combo,
            // so a writer outside it, or one that does not set the flags, leaves the read alone.
            if (!inCombo(pWriter) || !scmMirFlag(pWriter, SCM_MIRF_SETS_CC)) {
                continue;
            }
            // Maps 0x1410 to 36 and each further step of four to the next kind: 0x1418 gives 36 +
            // 8 / 4 = 38, and 0x1420 gives 40.
            src.regKind = kConditionRegisterFirst + (src.regNo - kConditionPredicateFirst) / 4;
            // The read no longer uses the predicate. Dropping the usage is what lets
            // conditionPredicateUsed find the definition unused afterwards.
            scmRemoveUsageFromWeb_exc(pInfo, defs.definitions[def].defWeb, def, usage);
        }
    }
}

// Whether a definition the instruction makes of a condition predicate still has a use.
bool conditionPredicateUsed(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const DEFINITIONS_LIST_EXC& defs = *pInfo->programInfo->activeDefs;
    for (uint32_t reg = kConditionPredicateFirst; reg <= kConditionPredicateLast; reg += 4) {
        uint32_t cursor = SCM_NONE;
        for (uint32_t d = scmFindNextDefForReg_exc(pInfo, reg, &cursor); d != SCM_NONE;
             d = scmFindNextDefForReg_exc(pInfo, reg, &cursor)) {
            // An instruction may define several of the five predicates; one definition with a
            // remaining use is enough.
            if (defs.definitions[d].defInst == pInst && defs.definitions[d].firstUse != SCM_NONE) {
                return true;
            }
        }
    }
    return false;
}

// Whether a later member of the instruction's combo reads a condition register: the
// flags it sets are read there without a predicate use.
bool comboReadsConditionRegister(const MIR_INST_EXC* pInst) {
    // Steps forward before testing, so pInst's own sources are not examined, and the last member
    // of a combo yields false at once.
    for (const MIR_INST_EXC* p = pInst; continuesCombo(p) && p->nextInst != nullptr;) {
        p = p->nextInst;
        for (uint32_t s = 0; s < 3; ++s) {
            const uint32_t kind = p->src[s].regKind;
            if (scmCombineReadsSource(p, s) && kind >= kConditionRegisterFirst && kind < kConditionRegisterFirst + 5) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int scmReplaceSFWD_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo) {
    MIR_INST_EXC* const f = pFrom;
    for (MIR_INST_EXC* b = pFrom; b != nullptr;) {
        // Successor and predecessor are taken before any rewriting, because a reload is inserted
        // just before b. Otherwise p would become the reload and later sources of b would read its
        // result.
        MIR_INST_EXC* const pNext = b->nextInst;
        const MIR_INST_EXC* const p = b->prevInst;
        // The destination is renamed before the walk reaches the next instruction, so a reader
        // that copies p's destination finds a general register there and not SFWD. Each SFWD write
        // gets its own register number.
        if (writesKind(b, SCM_KIND_SFWD)) {
            b->dst.regKind = SCM_KIND_GENERAL;
            b->dst.regNo = scmNextIndexRegNo_exc(pInfo);
        }
        for (uint32_t s = 0; s < 3 && p != nullptr; ++s) {
            if (scmCombineReadsSource(b, s) && b->src[s].regKind == SCM_KIND_SFWD) {
                const int status = replaceSfwdSource(pInfo, b, s, p, f);
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
        }
        if (b == pTo) {
            break;
        }
        b = pNext;
    }
    return SCM_STATUS_SUCCESS;
}

int scmBreakCombine_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst) {
    MIR_INST_EXC* const pLast = groupLast(pFirst);
    // Both numbers are requested on each break, before it is known whether the group has a CC load
    // or a forwarded operand crossing a cut.
    const uint32_t t1 = scmNextIndexRegNo_exc(pInfo);
    const uint32_t t2 = scmNextIndexRegNo_exc(pInfo);
    // Readers of the constant may sit in any combo of the group, so they are retyped over the
    // whole run here; connectPieces links only neighbouring pieces and does not handle this kind.
    if (isConstantLoad(pFirst) && writesKind(pFirst, SCM_KIND_BYPASS)) {
        pFirst->dst.regKind = SCM_KIND_GENERAL;
        pFirst->dst.regNo = t1;
        retypeSources(pFirst, pLast, SCM_KIND_BYPASS, SCM_KIND_GENERAL, t1);
    }
    Piece pieces[SCM_COMBINE_MEMBERS + 1];
    uint32_t count = 0;
    MIR_INST_EXC* pPieceFirst = pFirst;
    for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        // A piece ends at a member without the combo mark, and also at the group's last member
        // whatever its mark, so the final piece is closed. The count test keeps the writes inside
        // the array.
        if ((!continuesCombo(p) || p == pLast) && count < SCM_COMBINE_MEMBERS + 1) {
            pieces[count++] = {pPieceFirst, p};
            pPieceFirst = p->nextInst;
        }
        if (p == pLast) {
            break;
        }
    }
    // Has to run before the SFWD replacement: an SFWD writer is not yet a register writer, so it
    // cannot be mistaken for the earlier piece's register result.
    for (uint32_t k = 1; k < count; ++k) {
        connectPieces(pieces[k - 1], pieces[k], t2);
    }
    for (uint32_t k = 0; k < count; ++k) {
        // Any failure is reported as out of memory. Operands rewritten up to this point keep their
        // new form.
        if (scmReplaceSFWD_exc(pInfo, pieces[k].pFirst, pieces[k].pLast) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    // Walks the list again instead of the pieces, so reloads inserted between the first and last
    // member have their marks cleared too.
    for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        scmSetMirFlag(p, SCM_MIRF_BUNDLE, false);
        scmSetMirFlag(p, SCM_MIRF_PAIR, false);
        scmSetMirFlag(p, SCM_MIRF_COMBO_END, false);
        p->partner = nullptr;
        if (p == pLast) {
            return SCM_STATUS_SUCCESS;
        }
    }
}

int scmCheckAndBreakCombine_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    MIR_INST_EXC* const pHead = groupHead(pInst);
    MIR_INST_EXC* const pLast = groupLast(pInst);
    // An instruction outside any group is its own head and last, and there is nothing to count or
    // break.
    if (pHead == pLast) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pPartOneLast = pHead;
    while (continuesCombo(pPartOneLast) && pPartOneLast != pLast) {
        pPartOneLast = pPartOneLast->nextInst;
    }
    const PortCount one = countPorts(pHead, pPartOneLast);
    PortCount two;
    // With a single combo the second count stays zero. With three combos, the second and third are
    // counted together against one set of limits.
    if (pPartOneLast != pLast) {
        two = countPorts(pPartOneLast->nextInst, pLast);
    }
    // The total can fail where the parts pass: two reads and one write on each side meet every
    // single limit but add up to 6, over 5. With one read less on either side the group is kept.
    const bool keep = two.writes <= 1 && one.writes <= 1 && one.reads <= 2 && two.reads <= 2 && one.aluWrites <= 1 &&
                      two.aluWrites <= 1 && one.reads + one.writes + two.reads + two.writes <= 5;
    return keep ? SCM_STATUS_SUCCESS : scmBreakCombine_exc(pInfo, pHead);
}

int scmConvertSVCCPredToCCR_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // Selected first, because the helpers below walk the active definitions and uses, which must
    // be those of the predicate class.
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_PREDICATE);
    // Covers every group of the set, not just those of the given block. Without a set, this pass
    // is skipped and the flag pass below still runs.
    for (uint32_t i = 0; pProgram->combineInfo != nullptr && i < pProgram->combineInfoUsed; ++i) {
        const COMBINE_INFO_EXC_tag& group = pProgram->combineInfo[i];
        if (group.isFree != 0 || group.memberCount < 2) {
            continue;
        }
        for (uint32_t c = 0; c < group.comboCount && c < SCM_COMBINE_COMBOS; ++c) {
            if (group.combo[c].kind == COMBO_KIND_ALU) {
                forwardConditionPredicates(pInfo, group, group.combo[c]);
            }
        }
    }
    const BASIC_BLOCK& b = pProgram->routines[routine].blocks[block];
    // Must follow the conversion, which removes uses. For a setter of 0x1414 read only inside its
    // combo, the read becomes kind 37 and the definition loses its last use, yet the setter keeps
    // its flag because the combo reads kind 37.
    for (MIR_INST_EXC* p = b.firstMir; p != nullptr; p = p->nextInst) {
        // A setter whose flags its combo reads through a condition register keeps setting
        // them: only the predicate copies would be unused.
        if (scmMirFlag(p, SCM_MIRF_SETS_CC) && !conditionPredicateUsed(pInfo, p) && !comboReadsConditionRegister(p)) {
            scmSetMirFlag(p, SCM_MIRF_SETS_CC, false);
        }
        if (p == b.lastMir) {
            break;
        }
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    return SCM_STATUS_SUCCESS;
}
