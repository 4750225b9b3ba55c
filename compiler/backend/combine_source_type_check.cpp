/*
 * Decides whether the operand register types of one combo suit the slots its members are to fill.
 * An exported row check hands the combo to runCheck, which collects the members by position and
 * calls the rule for that slot sequence; the rule is put together from smaller tests of one member
 * or of two neighbours. The tests can change what they test: they exchange sources 0 and 1 of a
 * member or turn a register read into a forwarded one, and note this in the srcOperation words of
 * the attempt. Later tests in a rule therefore see the repaired operands, so the order of the
 * calls inside a rule matters. The e2 flag selects between target 17 and the other targets, and
 * two tables in the same row order offer the checks to the caller.
 */
#include "compiler/backend/combine_source_type_check.h"

#include <utility>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace {

// Register types as sets: one bit per type. R is the general register file, a fixed
// register of it too (as the combine records count register-file ports).
constexpr uint64_t typeBit(uint32_t kind) { return kind < 64 ? uint64_t{1} << kind : 0; }

constexpr uint64_t kR = typeBit(SCM_KIND_GENERAL) | typeBit(SCM_KIND_HARDWARE);
constexpr uint64_t kP = typeBit(SCM_KIND_PREDICATE);
constexpr uint64_t kConst = typeBit(SCM_KIND_IMMEDIATE);
constexpr uint64_t kIfwd = typeBit(SCM_KIND_FIXED_5);
constexpr uint64_t kLr = typeBit(SCM_KIND_LINK);
constexpr uint64_t kCc = typeBit(SCM_KIND_BYPASS);
constexpr uint64_t kOpb = typeBit(SCM_KIND_OPB);
constexpr uint64_t kSfwd = typeBit(SCM_KIND_SFWD);
constexpr uint64_t kPdc = typeBit(SCM_KIND_PREDEFINED);
constexpr uint64_t kLpc = typeBit(SCM_KIND_LOOP_COUNTER);

// What a member may write when it is last in its combo (a following member also takes
// SFWD), and the register-file read ports.
constexpr uint64_t kLastWrites = kR | kP | kLpc | kIfwd | kOpb;
// SFWD is left out on purpose: the rules that let a forwarded value compete for a source position
// too add kSfwd themselves, as alignSelectPorts does.
constexpr uint64_t kPorts = kCc | kR | kIfwd;
// What a select may write.
constexpr uint64_t kSelectWrites = kR | kP | kIfwd | kOpb;
// A register write that makes a final POST member or a select write a predicate on the
// other targets.
constexpr uint64_t kRegisterWrites = kR | kLpc | kIfwd | kOpb;

// A type number of 64 or more gives an empty bit and so belongs to no set. An empty set matches no
// type either, which sharedReadPorts relies on to switch a test off.
bool is(uint32_t kind, uint64_t set) { return (typeBit(kind) & set) != 0; }

// Source 2 is read by the three-source operations and the I/O emits.
bool reads(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = scmEUOpcode(pInst->opcodeWord);
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    // For example, opcode 0x03FF reads source 2 and 0x0400 does not; above that, the four opcodes
    // 0x180A to 0x180D read it again. The opcode is compared without its attribute bits, unlike in
    // the tests on the whole opcodeWord.
    default: return opcode < 0x0400 || (opcode >= 0x180A && opcode <= 0x180D);
    }
}

// The source reads X's result through SFWD.
bool forwardedFrom(const MIR_SRC_REG& src, const MIR_INST_EXC* pX) {
    // A null pX answers false, so a rule passes null to say that no such producer exists. The
    // number alone is not enough, since registers of different types may share it; the saved type
    // tells them apart after regKind has been overwritten with SFWD.
    return pX != nullptr && src.regKind == SCM_KIND_SFWD && src.regNo == pX->dst.regNo &&
           src.savedRegType == pX->dst.savedRegType;
}

bool isSelect(const MIR_INST_EXC* pInst) { return pInst->opcodeWord == EU_SEL; }

bool isConstantLoad(const MIR_INST_EXC* pInst) {
    // The range is inclusive at both ends, eight opcodes in all.
    const uint32_t opcode = scmEUOpcode(pInst->opcodeWord);
    return opcode >= 0x1000 && opcode <= 0x1007;
}

// Source 0 passes through the operation's shifter.
constexpr uint32_t kSource0Shifter = 1u << 19;

bool shiftsSource0(const MIR_INST_EXC* pInst) {
    // A shift amount of 0 counts as unshifted, so an operation that merely has the shifter can
    // still be exchanged or take a forwarded source 0.
    return (pInst->opcodeWord & kSource0Shifter) != 0 && pInst->immShift != 0;
}

// Whether exchanging a POST member's sources 0 and 1 keeps what it computes: the
// commutative operations, and the compares, whose condition the replay of the exchange
// mirrors; never while source 0 is shifted.
bool exchangeKeepsResult(const MIR_INST_EXC* pInst) {
    // The shift belongs to the instruction and acts on whatever stands in source 0. Exchanging the
    // operands would leave the shift behind and apply it to the wrong value.
    if (shiftsSource0(pInst)) {
        return false;
    }
    // The whole word is compared, so an opcode with other attribute bits than the listed constant
    // falls to the default and is refused. For the compares the exchange is right only once the
    // condition is mirrored, as a < b becomes b > a; here just the operands move.
    switch (pInst->opcodeWord) {
    case EU_MAX:
    case EU_MIN:
    case EU_IMAX:
    case EU_IMIN:
    case EU_AND:
    case EU_OR:
    case EU_XOR:
    case EU_NOR:
    case EU_IMAXI:
    case EU_IMINI:
    case EU_ANDI:
    case EU_ORI:
    case EU_XORI:
    case EU_NORI:
    case EU_FCMP:
    case EU_ICMP:
    case EU_ICMPI:
    case EU_LPCMP:
    case EU_LPCMPI: return true;
    default: return false;
    }
}

// The members of the combo being checked, by position, and the attempt whose srcOperation
// words record the repairs; e2 on the targets other than 17.
struct Combo {
    // May be null. The repairs are then still made to the instructions, but nothing is noted, and
    // recorded answers false.
    COMBINE_CREATE_PARAM_tag* param;
    // Position 0 is the first member of this combo, not of the group. Positions from count on stay
    // null, so a rule must not look past count.
    MIR_INST_EXC* m[3];
    // The member's place in the group, which is how srcOperation is indexed. In a combo whose
    // first member is 1, position 2 has index 3.
    uint32_t index[3];
    uint32_t count;
    bool e2;
};

void record(const Combo& c, uint32_t pos, int32_t code) {
    if (c.param != nullptr) {
        // The codes are collected by OR, so one member can carry an exchange and a forwarded
        // source at the same time. The words must be cleared before the checks of a new layout, or
        // old codes would mix with the new ones.
        c.param->srcOperation[c.index[pos]] |= code;
    }
}

bool recorded(const Combo& c, uint32_t pos, int32_t code) {
    return c.param != nullptr && (c.param->srcOperation[c.index[pos]] & code) != 0;
}

// This writes to the instruction itself, and a rule that refuses the combo later does not put the
// operands back. The recorded code is what tells the holder of the attempt that the two sources
// changed places.
void exchangeSources(const Combo& c, uint32_t pos) {
    std::swap(c.m[pos]->src[0], c.m[pos]->src[1]);
    record(c, pos, SCM_SOURCE_OPERATION_SWAP_01);
}

// Takes s as 0 or 1; any other value would be recorded as source 1. Only the type changes: the
// register number and the saved type stay, so the value read can still be traced to its register.
void forwardSource(const Combo& c, uint32_t pos, uint32_t s) {
    c.m[pos]->src[s].regKind = SCM_KIND_SFWD;
    record(c, pos, s == 0 ? SCM_SOURCE_OPERATION_SFWD_0 : SCM_SOURCE_OPERATION_SFWD_1);
}

// The SFWD reads a rule accepts besides its register types.
enum class Sfwd { None, Any, FromEntry };

// Any accepts the type alone, whoever produced the value. FromEntry also demands that the value is
// the result of the member at position 0, which matters when another member could be forwarding as
// well.
bool acceptsSfwd(const Combo& c, const MIR_SRC_REG& src, Sfwd sfwd) {
    switch (sfwd) {
    case Sfwd::Any: return src.regKind == SCM_KIND_SFWD;
    case Sfwd::FromEntry: return forwardedFrom(src, c.m[0]);
    default: return false;
    }
}

// Sources 0 and 1, each when read: the set, a constant in source 1, the SFWD reads named.
bool readSourcesIn(const Combo& c, uint32_t pos, uint64_t set, Sfwd sfwd) {
    for (uint32_t s = 0; s < 2; ++s) {
        const MIR_SRC_REG& src = c.m[pos]->src[s];
        // A source the opcode does not read is skipped, whatever its type field holds. Source 2 is
        // not looked at here.
        if (reads(c.m[pos], s) && !is(src.regKind, set | (s == 1 ? kConst : 0)) && !acceptsSfwd(c, src, sfwd)) {
            return false;
        }
    }
    return true;
}

// Other targets: a member writing R, LPC, IFWD or OPB makes the POST member after it
// (limitsPost) and a select ending the combo (limitsSelect) write a predicate.
bool registerWriteLimits(const Combo& c, uint32_t pos, bool limitsPost, bool limitsSelect) {
    // On target 17 this passes at once, and so does a member that writes a predicate, LR or SFWD
    // on the others.
    if (!c.e2 || !is(c.m[pos]->dst.regKind, kRegisterWrites)) {
        return true;
    }
    // Looks one position ahead, so limitsPost may be set only when a POST member really follows
    // pos. Example: an ALU member writing R followed by a POST member writing R is refused, while
    // a POST member writing P passes.
    if (limitsPost && c.m[pos + 1]->dst.regKind != SCM_KIND_PREDICATE) {
        return false;
    }
    const MIR_INST_EXC* pLast = c.m[c.count - 1];
    // A branch at the end is not held to this, since it is no select; limitsSelect can thus be set
    // without first asking which of the two ends the combo.
    return !(limitsSelect && isSelect(pLast) && pLast->dst.regKind != SCM_KIND_PREDICATE);
}

// What follows a member in its combo.
enum class Next { None, Fmt, PostOrBr };

// The ALU member (or an FMT member tested as one); with the register-write limits.
bool aluMember(const Combo& c, uint32_t pos, Sfwd sfwd, Next next, bool limitsPost = false, bool limitsSelect = false) {
    const MIR_INST_EXC* pA = c.m[pos];
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pA->src[s];
        // P and LPC are not in the set, so an ALU member reading a predicate or the loop counter
        // as a source is refused. A constant passes in source 1 and fails in sources 0 and 2.
        const uint64_t set = kR | kCc | kPdc | kIfwd | (s == 1 ? kConst : 0);
        if (reads(pA, s) && !is(src.regKind, set) && !acceptsSfwd(c, src, sfwd)) {
            return false;
        }
    }
    const uint32_t dst = pA->dst.regKind;
    // The destination depends on who can pick the value up. Before an FMT member it must be SFWD,
    // because that member takes its input that way; before a POST or BR member SFWD is one more
    // choice; at the end of a combo SFWD is refused, as no reader would follow.
    const bool writes = next == Next::Fmt        ? dst == SCM_KIND_SFWD
                        : next == Next::PostOrBr ? is(dst, kLastWrites | kSfwd)
                                                 : is(dst, kLastWrites);
    return writes && registerWriteLimits(c, pos, limitsPost, limitsSelect);
}

// How the FMT member takes the FMT member's source 0: behind an entry member, forwarded from the
// ALU member when read; else of type SFWD whether read or not.
enum class FmtSource { FromAluWhenRead, Sfwd };

// The FMT member after the ALU member at aluPos; with the register-write limits.
bool fmtMember(const Combo& c, uint32_t aluPos, FmtSource source, Next next, bool limitsPost = false,
               bool limitsSelect = false) {
    const MIR_INST_EXC* pA = c.m[aluPos];
    const MIR_INST_EXC* pF = c.m[aluPos + 1];
    const MIR_SRC_REG& src0 = pF->src[0];
    if (source == FmtSource::FromAluWhenRead) {
        // An unread source 0 is skipped here. When it is read, both the producer and a zero
        // modifier are required, so a forwarded value with a modifier is refused.
        if (reads(pF, 0) && !(forwardedFrom(src0, pA) && src0.modifier == 0)) {
            return false;
        }
    } else if (src0.regKind != SCM_KIND_SFWD || src0.modifier != 0) {
        return false;
    }
    if (pA->dst.regKind != SCM_KIND_SFWD) {
        return false;
    }
    const uint64_t writes = next == Next::None ? kLastWrites : kLastWrites | kSfwd;
    // The limits are asked for the FMT member, one position after aluPos, because the ALU member
    // before it writes SFWD and so cannot trigger them.
    return is(pF->dst.regKind, writes) && registerWriteLimits(c, aluPos + 1, limitsPost, limitsSelect);
}

// The POST member's destination: a BR member after it also takes SFWD.
bool postDestination(const Combo& c, uint32_t pos) {
    const uint64_t writes = pos + 1 < c.count ? kLastWrites | kSfwd : kLastWrites;
    return is(c.m[pos]->dst.regKind, writes);
}

// Exchanges the POST member's sources 0 and 1, unless that changes what it computes (the
// combo is then refused) or, with noSecondSwap, the select after it was already
// exchanged.
bool exchangePostSources(const Combo& c, uint32_t pos, bool noSecondSwap) {
    if (noSecondSwap && recorded(c, c.count - 1, SCM_SOURCE_OPERATION_SWAP_01)) {
        return false;
    }
    // Asked before anything is touched, so a refusal here leaves the POST member's operands as
    // they were.
    if (!exchangeKeepsResult(c.m[pos])) {
        return false;
    }
    exchangeSources(c, pos);
    return true;
}

// A shifted source 0 may not be forwarded; an immediate form takes no constant source 0.
bool shiftedSource0NotForwarded(const MIR_INST_EXC* pO) {
    return !(shiftsSource0(pO) && pO->src[0].regKind == SCM_KIND_SFWD);
}

bool immediateFormSource0(const MIR_INST_EXC* pO) {
    return !(INST_IS_XXI_MIR(pO->opcodeWord) && pO->src[0].regKind == SCM_KIND_IMMEDIATE);
}

// The POST member after an ALU or FMT member X; pEntry the entry member whose
// result source 0 or 1 may read (PrealuAluPost, BypmovAluPost), else null.
bool postAfterAlu(const Combo& c, uint32_t pos, const MIR_INST_EXC* pEntry) {
    const MIR_INST_EXC* pO = c.m[pos];
    const MIR_INST_EXC* pX = c.m[pos - 1];
    if (!postDestination(c, pos)) {
        return false;
    }
    // Source 0 is to end up with X's result or a type that needs no read port, and source 1 with
    // the port read or the entry member's result. Example: source 0 in R and source 1 forwarded
    // from X are exchanged and then pass. With R in both sources the exchange happens too, but
    // source 0 is still R and the combo is refused.
    if (forwardedFrom(pO->src[0], pEntry) || forwardedFrom(pO->src[1], pX) || is(pO->src[0].regKind, kPorts)) {
        if (!exchangePostSources(c, pos, false)) {
            return false;
        }
    }
    // Tested after the exchange, since that may have brought a constant or a forwarded value into
    // source 0.
    if (!shiftedSource0NotForwarded(pO) || !immediateFormSource0(pO)) {
        return false;
    }
    const MIR_SRC_REG& src0 = pO->src[0];
    const MIR_SRC_REG& src1 = pO->src[1];
    if (!is(src0.regKind, kLpc | kP | kPdc) && !forwardedFrom(src0, pX)) {
        return false;
    }
    // X's result is not accepted in source 1, so a POST member that reads it in both sources is
    // refused. With a null pEntry no forwarded value passes here at all.
    return is(src1.regKind, kConst | kR | kP | kLpc | kCc | kPdc | kIfwd) || forwardedFrom(src1, pEntry);
}

// The POST member right after the PREALU member.
bool postAfterPrealu(const Combo& c, Sfwd sfwd) {
    // The sources are taken in the order they stand, with no exchange tried. Sources 0 and 1 may
    // both be forwarded, as far as sfwd allows.
    return postDestination(c, 1) && readSourcesIn(c, 1, kR | kP | kLpc | kCc | kPdc | kIfwd, sfwd);
}

// The POST member right after the BYPMOV member; sfwd what source 1 may forward.
bool postAfterBypmov(const Combo& c, Sfwd sfwd) {
    const MIR_INST_EXC* pO = c.m[1];
    if (!postDestination(c, 1)) {
        return false;
    }
    // The BYPMOV result is accepted in source 1 only. Example: an EU_MAX with the forwarded result
    // in source 0 and R in source 1 is exchanged and passes; with a constant in source 1 the
    // exchange puts the constant into source 0, where the set below refuses it.
    if (forwardedFrom(pO->src[0], c.m[0]) && !exchangePostSources(c, 1, c.e2 && c.count == 3)) {
        return false;
    }
    if (!shiftedSource0NotForwarded(pO)) {
        return false;
    }
    // This holds even when the opcode does not read source 0, in which case the next test would
    // let the constant through.
    if (INST_IS_XXI_MIR(pO->opcodeWord) && pO->src[0].regKind == SCM_KIND_IMMEDIATE &&
        pO->src[1].regKind == SCM_KIND_SFWD) {
        return false;
    }
    const uint64_t set = kR | kP | kLpc | kCc | kPdc | kIfwd;
    if (reads(pO, 0) && !is(pO->src[0].regKind, set)) {
        return false;
    }
    return !reads(pO, 1) || is(pO->src[1].regKind, set | kConst) || acceptsSfwd(c, pO->src[1], sfwd);
}

// The POST member right after the BYPBIT member.
bool postAfterBypbit(const Combo& c) {
    const MIR_INST_EXC* pO = c.m[1];
    if (!postDestination(c, 1)) {
        return false;
    }
    // The sides are the reverse of postAfterAlu: here the port read belongs in source 0 and the
    // entry member's result in source 1. With the result in source 0 and R in source 1, the
    // exchange gives R and the forwarded result, which passes; with R in both, source 1 is still R
    // afterwards and is refused.
    if ((forwardedFrom(pO->src[0], c.m[0]) || is(pO->src[1].regKind, kPorts)) &&
        !exchangePostSources(c, 1, c.e2 && c.count == 3)) {
        return false;
    }
    if (!shiftedSource0NotForwarded(pO) || !immediateFormSource0(pO)) {
        return false;
    }
    const uint32_t src0 = pO->src[0].regKind;
    const bool src1Cc = pO->src[1].regKind == SCM_KIND_BYPASS;
    if (!is(src0, kP | kR | kLpc) && !(is(src0, kPdc | kIfwd) && !src1Cc)) {
        return false;
    }
    return is(pO->src[1].regKind, kP | kConst | kLpc | kPdc) || forwardedFrom(pO->src[1], c.m[0]);
}

// The POST member first in PostBr.
bool postFirst(const Combo& c) {
    const MIR_INST_EXC* pO = c.m[0];
    if (!postDestination(c, 0)) {
        return false;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        // SFWD is absent because nothing stands before this member in the combo that could forward
        // to it. All three sources are looked at, each when read.
        const uint64_t set = kR | kP | kLpc | kCc | kPdc | kIfwd | (s == 1 ? kConst : 0);
        if (reads(pO, s) && !is(pO->src[s].regKind, set)) {
            return false;
        }
    }
    return true;
}

// The BR member's source 1 and the entry member: not looked at, one more choice, or the
// only choice (the BYPBIT result).
enum class EntryRead { None, Also, Only };

bool selectDestination(const MIR_INST_EXC* pB) { return is(pB->dst.regKind, kSelectWrites); }

// A branch after the member X just before it.
bool branchAfter(const Combo& c, EntryRead entry) {
    // Needs at least two members, since the member before the branch is taken from count - 2.
    const MIR_INST_EXC* pB = c.m[c.count - 1];
    const MIR_INST_EXC* pX = c.m[c.count - 2];
    // Source 0 is the condition: a predicate register, or the result of the member directly before
    // the branch. A value forwarded from further back is refused here.
    if (pB->src[0].regKind != SCM_KIND_PREDICATE && !forwardedFrom(pB->src[0], pX)) {
        return false;
    }
    if (!reads(pB, 1)) {
        return true;
    }
    const MIR_SRC_REG& src1 = pB->src[1];
    // After a BYPBIT member even a plain R read in source 1 is refused; it has to be that member's
    // result.
    if (entry == EntryRead::Only) {
        return forwardedFrom(src1, c.m[0]);
    }
    return is(src1.regKind, kPorts) || (entry == EntryRead::Also && forwardedFrom(src1, c.m[0]));
}

// A select fed by the ALU or FMT member Y; pEntry the entry member (null when
// none), pPost a POST member whose result source 2 may read (AluPostBr).
bool selectFedByAlu(const Combo& c, uint32_t yPos, const MIR_INST_EXC* pEntry, const MIR_INST_EXC* pPost) {
    const uint32_t pos = c.count - 1;
    const MIR_INST_EXC* pB = c.m[pos];
    const MIR_INST_EXC* pY = c.m[yPos];
    // Same aim as in postAfterAlu: Y's result goes to source 0, port reads and the entry member's
    // result go to source 1. A select picks between these two by source 2, and source 2 is left
    // alone, so the SWAP_01 code must be heeded for the choice to stay the same.
    if (forwardedFrom(pB->src[0], pEntry) || forwardedFrom(pB->src[1], pY) || is(pB->src[0].regKind, kPorts)) {
        exchangeSources(c, pos);
    }
    if (!is(pB->src[0].regKind, kP | kPdc) && !forwardedFrom(pB->src[0], pY)) {
        return false;
    }
    if (!is(pB->src[1].regKind, kP | kR | kCc | kPdc | kIfwd) && !forwardedFrom(pB->src[1], pEntry)) {
        return false;
    }
    // With a null pPost the select must read its condition from a predicate register; only a POST
    // member in between may forward it.
    if (pB->src[2].regKind != SCM_KIND_PREDICATE && !forwardedFrom(pB->src[2], pPost)) {
        return false;
    }
    return selectDestination(pB);
}

// Other targets: the select's sources 0 and 1 are exchanged when the one register
// port both it and the POST member read from holds different registers.
void alignSelectPorts(const Combo& c, uint32_t postPos) {
    // SFWD counts as a port here, so a forwarded read can clash with a register read in the same
    // source position.
    constexpr uint64_t kPortSet = kPorts | kSfwd;
    const uint32_t pos = c.count - 1;
    const MIR_INST_EXC* pB = c.m[pos];
    const MIR_INST_EXC* pO = c.m[postPos];
    // Bit 0 stands for source 0 and bit 1 for source 1.
    const uint32_t maskB = (is(pB->src[0].regKind, kPortSet) ? 1u : 0u) | (is(pB->src[1].regKind, kPortSet) ? 2u : 0u);
    const uint32_t maskO =
        (is(pO->src[0].regKind, kPortSet) ? 1u : 0u) | (reads(pO, 1) && is(pO->src[1].regKind, kPortSet) ? 2u : 0u);
    // An exchange helps only if both members use exactly one and the same port: the select's other
    // source is then free to take the read. With mask 3 on either side, or with different masks,
    // the operands stay.
    if (maskB != maskO || (maskB != 1 && maskB != 2)) {
        return;
    }
    // Mask 1 gives source 0 and mask 2 gives source 1.
    const uint32_t s = maskB - 1;
    const MIR_SRC_REG& o = pO->src[s];
    const MIR_SRC_REG& b = pB->src[s];
    // Example: the POST member reads R4 in source 0 and the select reads R7 in source 0 and a
    // predicate in source 1. Both masks are 1 and the numbers differ, so the select is exchanged
    // and reads R7 in source 1. Without this, sharedReadPorts would refuse the pair. Two reads of
    // R4 are left alone, as they can share the port.
    if (o.regKind != b.regKind || (is(o.regKind, kR) && o.regNo != b.regNo)) {
        exchangeSources(c, pos);
    }
}

// A select after the POST member O (just before it); entry says what source 1 may
// read of the entry member, src0FromEntry whether source 0 may (PrealuPostBr), and
// bypmovFirst runs the BypmovPostBr step that moves a forwarded BYPMOV result to source 1.
bool selectAfterPost(const Combo& c, EntryRead entry, bool src0FromEntry, bool bypmovFirst) {
    const uint32_t pos = c.count - 1;
    const MIR_INST_EXC* pB = c.m[pos];
    const MIR_INST_EXC* pO = c.m[pos - 1];
    // With two members position 0 is the POST member itself, which must not pass for an entry
    // member; null makes the tests against it fail.
    const MIR_INST_EXC* pEntry = c.count == 3 ? c.m[0] : nullptr;
    // The type set for source 0 has no SFWD, so the BYPMOV result has to move to source 1, where
    // EntryRead::Also accepts it.
    if (bypmovFirst && pB->src[0].regKind == SCM_KIND_SFWD) {
        if (forwardedFrom(pB->src[0], pEntry)) {
            exchangeSources(c, pos);
        } else if (!c.e2) {
            return false;
        }
    }
    // Must run before the type tests below, because it may exchange the operands they judge.
    if (c.e2) {
        alignSelectPorts(c, pos - 1);
    }
    const uint64_t set = kP | kR | kCc | kPdc | kIfwd;
    if (!is(pB->src[0].regKind, set) && !(src0FromEntry && forwardedFrom(pB->src[0], pEntry))) {
        return false;
    }
    const MIR_SRC_REG& src1 = pB->src[1];
    // Only leaves the BYPBIT result as the sole choice, whereas Also adds the entry member's
    // result to the usual types, and None ignores the entry member.
    const bool src1Passes = entry == EntryRead::Only
                                ? forwardedFrom(src1, pEntry)
                                : is(src1.regKind, set) || (entry == EntryRead::Also && forwardedFrom(src1, pEntry));
    if (!src1Passes) {
        return false;
    }
    // The condition may come straight from the POST member, which is the usual gain of this
    // pairing: the predicate then needs no register in between.
    if (pB->src[2].regKind != SCM_KIND_PREDICATE && !forwardedFrom(pB->src[2], pO)) {
        return false;
    }
    return selectDestination(pB);
}

// The BR member right after the entry member, of slot class entryClass.
bool brAfterEntry(const Combo& c, uint32_t entryClass) {
    const MIR_INST_EXC* pB = c.m[1];
    const uint32_t src0 = pB->src[0].regKind;
    if (!isSelect(pB)) {
        if (!is(src0, kP | kPorts)) {
            return false;
        }
        // A branch after BYPBIT must take that member's value in source 1, after the other entry
        // classes a port read passes too. The forwarded value is recognised by type alone.
        const uint64_t src1 = entryClass == SCM_SLOT_BYPBIT ? kSfwd : kPorts | kSfwd;
        return !reads(pB, 1) || is(pB->src[1].regKind, src1);
    }
    const uint64_t set = kP | kR | kCc | kPdc | kIfwd;
    // After PREALU a forwarded value may stand in source 0 or 1, so no exchange is needed.
    if (entryClass == SCM_SLOT_PREALU) {
        if (!is(src0, set | kSfwd) || !is(pB->src[1].regKind, set | kSfwd)) {
            return false;
        }
    } else {
        // After BYPMOV the forwarded result belongs in source 1. With the result in source 0 and R
        // in source 1 the exchange makes the select pass; with SFWD in both, source 0 is still
        // SFWD afterwards and is refused below.
        if (entryClass == SCM_SLOT_BYPMOV && src0 == SCM_KIND_SFWD) {
            if (!forwardedFrom(pB->src[0], c.m[0])) {
                return false;
            }
            exchangeSources(c, 1);
        }
        const uint64_t src1 = entryClass == SCM_SLOT_BYPMOV ? set | kSfwd : kSfwd;
        // Reads source 0 anew, because src0 above still holds the type from before a possible
        // exchange.
        if (!is(pB->src[0].regKind, set) || !is(pB->src[1].regKind, src1)) {
            return false;
        }
    }
    // No POST member is present to forward a condition, so source 2 must be a predicate register.
    return pB->src[2].regKind == SCM_KIND_PREDICATE && selectDestination(pB);
}

// The POST member at pos and the BR member after it share the read ports of the
// sets ports0 (source 0, tested for a select only) and ports1 (source 1, when both read
// it); 0 no test. Equal R reads of one register become a forwarded read of the BR member.
bool sharedReadPorts(const Combo& c, uint32_t pos, uint64_t ports0, uint64_t ports1) {
    const MIR_INST_EXC* pO = c.m[pos];
    const MIR_INST_EXC* pB = c.m[pos + 1];
    // Source 0 of a branch is its condition and is not compared. Source 1 is compared when both
    // opcodes read it.
    const bool tested[2] = {isSelect(pB), reads(pO, 1) && reads(pB, 1)};
    const uint64_t ports[2] = {ports0, ports1};
    for (uint32_t s = 0; s < 2; ++s) {
        const MIR_SRC_REG& o = pO->src[s];
        const MIR_SRC_REG& b = pB->src[s];
        if (!tested[s] || !is(o.regKind, ports[s]) || !is(b.regKind, ports[s])) {
            continue;
        }
        // One port cannot deliver two kinds of value, so R in one member against IFWD in the other
        // is refused.
        if (o.regKind != b.regKind) {
            return false;
        }
        // For CC, IFWD and SFWD an equal type is enough; R also needs the same register number.
        if (is(o.regKind, kR)) {
            if (o.regNo != b.regNo) {
                return false;
            }
            // Example: both members read R5 in source 1, so the BR member's read becomes SFWD and
            // SFWD_1 is recorded; R5 against R6 is refused. This must come after the BR member's
            // own type tests, which accept SFWD just from certain producers and could refuse the
            // new type.
            forwardSource(c, pos + 1, s);
        }
    }
    return true;
}

// An entry member writing a register keeps source 1 of the POST member, then of the
// BR member (positions, 0 when the combo has none), off the register ports where they read
// it. lrCounts: a write of LR counts too (BypmovBr); on the other targets it always
// counts, but keeps only the POST member's source 1 when both follow.
bool entryWriteKeepsPorts(const Combo& c, uint32_t postPos, uint32_t brPos, bool lrCounts) {
    const uint32_t dst = c.m[0]->dst.regKind;
    // An entry member that writes SFWD or LPC leaves the ports alone and passes at once.
    if (!is(dst, kR | kP | kIfwd | kOpb | (lrCounts || c.e2 ? kLr : 0))) {
        return true;
    }
    const bool onlyPost = c.e2 && dst == SCM_KIND_LINK && postPos != 0;
    // Position 0 is the entry member itself, so 0 can safely mean that the combo has no such
    // member. Example: a PREALU member writes R and the POST member reads R in source 1, so the
    // combo is refused; with a predicate in source 1 it passes.
    for (const uint32_t pos : {postPos, onlyPost ? 0u : brPos}) {
        const MIR_INST_EXC* pMember = c.m[pos];
        if (pos != 0 && reads(pMember, 1) && is(pMember->src[1].regKind, kPorts)) {
            return false;
        }
    }
    return true;
}

// Other targets: the PREALU member itself.
bool prealuMember(const Combo& c) {
    // Target 17 sets no rule of its own here for the entry member.
    if (!c.e2) {
        return true;
    }
    const MIR_INST_EXC* pE = c.m[0];
    // Source 0 may not be CC on these targets, as in the check of a lone PREALU member.
    return is(pE->dst.regKind, kR | kP | kLr | kLpc | kSfwd | kIfwd | kOpb) &&
           is(pE->src[0].regKind, kR | kConst | kPdc);
}

// Constants the PREALU or POST member must keep as they are cannot be forwarded.
bool noKeptConstants(const Combo& c) {
    // Reads positions 0 and 1, so it suits combos in which the POST member comes directly after
    // the entry member.
    return !scmMirFlag(c.m[0], SCM_MIRF_KEEP_CONST) && !scmMirFlag(c.m[1], SCM_MIRF_KEEP_CONST);
}

// The BYPBIT entry member.
bool bypbitEntry(const Combo& c) { return scmSourceTypeCheckBypbit_exc(c.m[0]) != 0; }

// The sequences, each on target 17 and, with c.e2, on the other targets.

bool checkPrealuAlu(const Combo& c) { return aluMember(c, 1, Sfwd::Any, Next::None) && prealuMember(c); }

bool checkPrealuAluFmt(const Combo& c) {
    // The ALU member's own forwarded reads must come from the PREALU member, and its result must
    // be SFWD for the FMT member to take.
    return fmtMember(c, 1, FmtSource::FromAluWhenRead, Next::None) && aluMember(c, 1, Sfwd::FromEntry, Next::Fmt) &&
           prealuMember(c);
}

bool checkPrealuAluPost(const Combo& c) {
    // The POST test has to come before entryWriteKeepsPorts, since its exchange can move a port
    // read into source 1. Example: PREALU writes R and the POST member reads R in source 0 and the
    // ALU result in source 1; after the exchange R is in source 1 and the combo is refused, which
    // the opposite order would miss.
    return postAfterAlu(c, 2, c.m[0]) && aluMember(c, 1, Sfwd::Any, Next::PostOrBr, true) &&
           entryWriteKeepsPorts(c, 2, 0, false) && prealuMember(c);
}

bool checkPrealuAluBr(const Combo& c) {
    // The select is tested first for the same reason: an exchange may put a port read into source
    // 1, which entryWriteKeepsPorts looks at later.
    const bool br = isSelect(c.m[2]) ? selectFedByAlu(c, 1, c.m[0], nullptr) : branchAfter(c, EntryRead::Also);
    return br && aluMember(c, 1, Sfwd::Any, Next::PostOrBr, false, true) && entryWriteKeepsPorts(c, 0, 2, false) &&
           prealuMember(c);
}

bool checkPrealuPost(const Combo& c) {
    return noKeptConstants(c) && postAfterPrealu(c, Sfwd::Any) && entryWriteKeepsPorts(c, 1, 0, false) &&
           prealuMember(c);
}

bool checkPrealuPostBr(const Combo& c) {
    const bool br =
        isSelect(c.m[2]) ? selectAfterPost(c, EntryRead::Also, true, false) : branchAfter(c, EntryRead::Also);
    // The POST member's forwarded reads must come from the PREALU member here, while
    // checkPrealuPost takes the type alone. The port comparison follows both type tests, because
    // it works on the final order of the sources and may retype one of the BR member's.
    return br && postAfterPrealu(c, Sfwd::FromEntry) && sharedReadPorts(c, 1, kPorts | kSfwd, kPorts | kSfwd) &&
           registerWriteLimits(c, 1, false, true) && entryWriteKeepsPorts(c, 1, 2, false) && prealuMember(c);
}

bool checkPrealuBr(const Combo& c) {
    return brAfterEntry(c, SCM_SLOT_PREALU) && entryWriteKeepsPorts(c, 0, 1, false) && prealuMember(c);
}

// Unlike behind PREALU, the ALU member may not read through SFWD here; type CC remains open to it.
bool checkBypmovAlu(const Combo& c) { return aluMember(c, 1, Sfwd::None, Next::None); }

bool checkBypmovAluFmt(const Combo& c) {
    return fmtMember(c, 1, FmtSource::FromAluWhenRead, Next::None) && aluMember(c, 1, Sfwd::None, Next::Fmt);
}

bool checkBypmovAluPost(const Combo& c) {
    // The POST member may read the BYPMOV result through SFWD even though the ALU member between
    // them may not.
    return postAfterAlu(c, 2, c.m[0]) && aluMember(c, 1, Sfwd::None, Next::PostOrBr, true) &&
           entryWriteKeepsPorts(c, 2, 0, false);
}

bool checkBypmovAluBr(const Combo& c) {
    const bool br = isSelect(c.m[2]) ? selectFedByAlu(c, 1, c.m[0], nullptr) : branchAfter(c, EntryRead::Also);
    return br && aluMember(c, 1, Sfwd::None, Next::PostOrBr, false, true) && entryWriteKeepsPorts(c, 0, 2, false);
}

bool checkBypmovPost(const Combo& c) { return postAfterBypmov(c, Sfwd::Any) && entryWriteKeepsPorts(c, 1, 0, false); }

bool checkBypmovPostBr(const Combo& c) {
    // On target 17 a forwarded source 0 in either member is not compared. On the others it counts,
    // so SFWD in one and R in the other is a clash.
    const uint64_t ports0 = c.e2 ? kPorts | kSfwd : kPorts;
    const bool br =
        isSelect(c.m[2]) ? selectAfterPost(c, EntryRead::Also, false, true) : branchAfter(c, EntryRead::Also);
    return br && postAfterBypmov(c, Sfwd::FromEntry) && sharedReadPorts(c, 1, ports0, kPorts | kSfwd) &&
           registerWriteLimits(c, 1, false, true) && entryWriteKeepsPorts(c, 1, 2, false);
}

// Passing true makes a write of LR count on target 17 as well, so this rule gives the same answer
// on all targets.
bool checkBypmovBr(const Combo& c) { return brAfterEntry(c, SCM_SLOT_BYPMOV) && entryWriteKeepsPorts(c, 0, 1, true); }

bool checkAluFmt(const Combo& c) {
    // With no entry member before it, the ALU member may read nothing through SFWD.
    return fmtMember(c, 0, FmtSource::Sfwd, Next::None) && aluMember(c, 0, Sfwd::None, Next::Fmt);
}

bool checkAluFmtPost(const Combo& c) {
    // The producer for the POST member is the FMT member at position 1. The null entry means its
    // source 1 can take no forwarded value.
    return postAfterAlu(c, 2, nullptr) && fmtMember(c, 0, FmtSource::Sfwd, Next::PostOrBr, true) &&
           aluMember(c, 0, Sfwd::None, Next::Fmt);
}

bool checkAluFmtBr(const Combo& c) {
    const bool br = isSelect(c.m[2]) ? selectFedByAlu(c, 1, nullptr, nullptr) : branchAfter(c, EntryRead::None);
    // The register-write limit is put on the FMT member, whose result is the one that leaves the
    // pair.
    return br && fmtMember(c, 0, FmtSource::Sfwd, Next::PostOrBr, false, true) &&
           aluMember(c, 0, Sfwd::None, Next::Fmt);
}

bool checkAluPost(const Combo& c) {
    return postAfterAlu(c, 1, nullptr) && aluMember(c, 0, Sfwd::None, Next::PostOrBr, true);
}

bool checkAluPostBr(const Combo& c) {
    // The select takes its value from the ALU member and may take its condition from the POST
    // member, whereas a branch takes its condition from the POST member or a predicate register.
    const bool br = isSelect(c.m[2]) ? selectFedByAlu(c, 0, nullptr, c.m[1]) : branchAfter(c, EntryRead::None);
    // Source 0 needs no comparison, hence the 0: the type tests have already kept port reads out
    // of it for a select. On the other targets an ALU member writing R makes both the POST member
    // and a select after it write predicates.
    return br && postAfterAlu(c, 1, nullptr) && sharedReadPorts(c, 1, 0, kPorts) &&
           registerWriteLimits(c, 1, false, true) && aluMember(c, 0, Sfwd::None, Next::PostOrBr, true, true);
}

bool checkAluBr(const Combo& c) {
    const bool br = isSelect(c.m[1]) ? selectFedByAlu(c, 0, nullptr, nullptr) : branchAfter(c, EntryRead::None);
    return br && aluMember(c, 0, Sfwd::None, Next::PostOrBr, false, true);
}

bool checkPostBr(const Combo& c) {
    const uint64_t ports = c.e2 ? kPorts | kSfwd : kPorts;
    const bool br =
        isSelect(c.m[1]) ? selectAfterPost(c, EntryRead::None, false, false) : branchAfter(c, EntryRead::None);
    // Here the POST member is at position 0, so the shared-port and register-write tests start
    // from 0.
    return br && postFirst(c) && sharedReadPorts(c, 0, ports, ports) && registerWriteLimits(c, 0, false, true);
}

bool checkBypbitPost(const Combo& c) { return postAfterBypbit(c) && bypbitEntry(c); }

bool checkBypbitPostBr(const Combo& c) {
    const uint64_t ports0 = c.e2 ? kPorts | kSfwd : kPorts;
    const bool br =
        isSelect(c.m[2]) ? selectAfterPost(c, EntryRead::Only, false, false) : branchAfter(c, EntryRead::Only);
    // Source 1 is not compared, because a BR member that reads it must take the BYPBIT result
    // there.
    return br && postAfterBypbit(c) && sharedReadPorts(c, 1, ports0, 0) && registerWriteLimits(c, 1, false, true) &&
           bypbitEntry(c);
}

bool checkBypbitBr(const Combo& c) { return brAfterEntry(c, SCM_SLOT_BYPBIT) && bypbitEntry(c); }

// A lone member, by its slot class.
bool checkSingleInst(const Combo& c) {
    // SFWD appears in none of the sets below, neither as a source nor as a destination, because a
    // lone member has no partner to exchange values with.
    const MIR_INST_EXC* pI = c.m[0];
    const uint32_t dst = pI->dst.regKind;
    const uint32_t src0 = pI->src[0].regKind;
    switch (scmMirStaticType(pI)) {
    case SCM_SLOT_BYPMOV:
        // Just the destination is judged for a constant load. Other BYPMOV operations than this
        // and EU_MOV pass without a test.
        if (isConstantLoad(pI)) {
            return is(dst, kCc | kR | kOpb);
        }
        if (pI->opcodeWord == EU_MOV) {
            return is(dst, kP | kR | kLr | kLpc | kIfwd | kOpb) && is(src0, kCc | kR | kPdc | kP | kLr | kLpc);
        }
        return true;
    case SCM_SLOT_BYPBIT: return is(dst, kSelectWrites) && is(src0, kCc | kR | kPdc | kIfwd);
    case SCM_SLOT_PREALU:
        // CC as source 0 is accepted on target 17 alone; this is the one place where the targets
        // differ for a lone member.
        return is(dst, kP | kR | kLr | kLpc | kIfwd | kOpb) && is(src0, kConst | kR | kPdc | (c.e2 ? 0 : kCc));
    case SCM_SLOT_ALU: return aluMember(c, 0, Sfwd::None, Next::None);
    case SCM_SLOT_FMT: return is(dst, kLastWrites) && is(src0, kCc | kR | kPdc | kIfwd);
    case SCM_SLOT_POST:
        return is(dst, kLastWrites) && is(src0, kP | kR | kLpc | kCc | kPdc | kIfwd) &&
               (!reads(pI, 1) || is(pI->src[1].regKind, kConst | kR | kP | kLpc | kCc | kPdc | kIfwd));
    case SCM_SLOT_BR:
        if (isSelect(pI)) {
            const uint64_t set = kP | kR | kCc | kPdc | kIfwd;
            return is(dst, kSelectWrites) && is(src0, set) && is(pI->src[1].regKind, set) &&
                   pI->src[2].regKind == SCM_KIND_PREDICATE;
        }
        return is(src0, kP | kPorts) && (!reads(pI, 1) || is(pI->src[1].regKind, kPorts));
    // A slot class not named above is not refused here.
    default: return true;
    }
}

// Runs a sequence's check on the combo, which must hold the sequence's member count.
int runCheck(COMBINE_INFO_EXC_tag* pCombine, COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo, uint32_t count, bool e2,
             bool (*check)(const Combo&)) {
    // Tested before the combo record is read, so an out-of-range number is refused and never used
    // as an index.
    if (combo >= SCM_COMBINE_COMBOS) {
        return 0;
    }
    const COMBO_INFO_EXC& info = pCombine->combo[combo];
    // The order test comes before the subtraction, which would give nonsense for a last member
    // before the first. Example: first 1 and last 3 give 3 members, so a two-member check refuses
    // the combo before the rule can look at the wrong positions.
    if (info.lastMember < info.firstMember || info.lastMember - info.firstMember + 1u != count ||
        info.lastMember >= SCM_COMBINE_MEMBERS) {
        return 0;
    }
    Combo c{pParam, {}, {}, count, e2};
    for (uint32_t i = 0; i < count; ++i) {
        c.index[i] = info.firstMember + i;
        c.m[i] = pCombine->member[c.index[i]];
        // A hole in the group refuses the combo, so the rules can use the members up to count
        // without testing for null.
        if (c.m[i] == nullptr) {
            return 0;
        }
    }
    return check(c) ? 1 : 0;
}

}  // namespace

// SFWD is allowed as a destination because the member is tested as the entry of a longer combo. A
// lone BYPBIT member is judged in checkSingleInst, which refuses it. pInst must not be null.
int scmSourceTypeCheckBypbit_exc(MIR_INST_EXC* pInst) {
    return is(pInst->src[0].regKind, kCc | kR | kPdc | kIfwd) && is(pInst->dst.regKind, kSelectWrites | kSfwd) ? 1 : 0;
}

int scmSourceTypeCheckBypbit_E2_exc(MIR_INST_EXC* pInst) { return scmSourceTypeCheckBypbit_exc(pInst); }

// The row checks of target 17.
int scmSourceTypeCheckPrealuAlu_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    // The count handed over must match the positions the rule reads: this one looks at position 1,
    // so it needs two members.
    return runCheck(pCombine, pParam, combo, 2, false, checkPrealuAlu);
}

int scmSourceTypeCheckPrealuAluFmt_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkPrealuAluFmt);
}

int scmSourceTypeCheckPrealuAluPost_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkPrealuAluPost);
}

int scmSourceTypeCheckPrealuAluBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkPrealuAluBr);
}

int scmSourceTypeCheckPrealuFmt_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    // An FMT member in the ALU place is judged as an ALU member. Its source 0 therefore need not
    // be SFWD, as fmtMember would ask.
    return scmSourceTypeCheckPrealuAlu_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckPrealuFmtPost_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckPrealuAluPost_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckPrealuFmtBr_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckPrealuAluBr_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckPrealuPost_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkPrealuPost);
}

int scmSourceTypeCheckPrealuPostBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkPrealuPostBr);
}

int scmSourceTypeCheckPrealuBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                   COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkPrealuBr);
}

int scmSourceTypeCheckBypmovAlu_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkBypmovAlu);
}

int scmSourceTypeCheckBypmovAluFmt_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkBypmovAluFmt);
}

int scmSourceTypeCheckBypmovAluPost_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkBypmovAluPost);
}

int scmSourceTypeCheckBypmovAluBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkBypmovAluBr);
}

int scmSourceTypeCheckBypmovFmt_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckBypmovAlu_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckBypmovFmtPost_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckBypmovAluPost_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckBypmovFmtBr_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckBypmovAluBr_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckBypmovPost_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkBypmovPost);
}

int scmSourceTypeCheckBypmovPostBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkBypmovPostBr);
}

int scmSourceTypeCheckBypmovBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                   COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkBypmovBr);
}

int scmSourceTypeCheckAluFmt_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine, COMBINE_CREATE_PARAM_tag* pParam,
                                 uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkAluFmt);
}

int scmSourceTypeCheckAluFmtPost_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkAluFmtPost);
}

int scmSourceTypeCheckAluFmtBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                   COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkAluFmtBr);
}

int scmSourceTypeCheckAluPost_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                  COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkAluPost);
}

int scmSourceTypeCheckAluPostBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkAluPostBr);
}

int scmSourceTypeCheckAluBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine, COMBINE_CREATE_PARAM_tag* pParam,
                                uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkAluBr);
}

int scmSourceTypeCheckFmtPost_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                  COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckAluPost_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckFmtPostBr_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckAluPostBr_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckFmtBr_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckAluBr_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckPostBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine, COMBINE_CREATE_PARAM_tag* pParam,
                                 uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkPostBr);
}

int scmSourceTypeCheckBypbitPost_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkBypbitPost);
}

int scmSourceTypeCheckBypbitPostBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, false, checkBypbitPostBr);
}

int scmSourceTypeCheckBypbitBr_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                   COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, false, checkBypbitBr);
}

int scmSourceTypeCheckSingleInst_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 1, false, checkSingleInst);
}

// A Special combo never passes.
int scmSourceTypeCheckSpecial_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag*, COMBINE_CREATE_PARAM_tag*, uint32_t) {
    // The row exists so that a lookup for such a combo finds a function that refuses it instead of
    // a null pointer.
    return 0;
}

// The row checks of the other targets.
int scmSourceTypeCheckPrealuAlu_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    // The target changes just the entry member's part of this rule: the PREALU types are checked
    // as well.
    return runCheck(pCombine, pParam, combo, 2, true, checkPrealuAlu);
}

int scmSourceTypeCheckPrealuAluFmt_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                          COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkPrealuAluFmt);
}

int scmSourceTypeCheckPrealuAluPost_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                           COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkPrealuAluPost);
}

// Besides the PREALU types, an ALU member that writes R, LPC, IFWD or OPB now makes a select at
// the end write a predicate, and a write of LR counts in the port test.
int scmSourceTypeCheckPrealuAluBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                         COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkPrealuAluBr);
}

int scmSourceTypeCheckPrealuFmt_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckPrealuAlu_E2_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckPrealuFmtPost_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                           COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckPrealuAluPost_E2_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckPrealuFmtBr_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                         COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckPrealuAluBr_E2_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckPrealuPost_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkPrealuPost);
}

int scmSourceTypeCheckPrealuPostBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                          COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkPrealuPostBr);
}

int scmSourceTypeCheckPrealuBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkPrealuBr);
}

// The flag changes nothing for this sequence, since the ALU member is tested without
// register-write limits; the same is true of the variant with an FMT member at the end.
int scmSourceTypeCheckBypmovAlu_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkBypmovAlu);
}

int scmSourceTypeCheckBypmovAluFmt_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                          COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkBypmovAluFmt);
}

int scmSourceTypeCheckBypmovAluPost_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                           COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkBypmovAluPost);
}

int scmSourceTypeCheckBypmovAluBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                         COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkBypmovAluBr);
}

int scmSourceTypeCheckBypmovFmt_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckBypmovAlu_E2_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckBypmovFmtPost_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                           COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckBypmovAluPost_E2_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckBypmovFmtBr_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                         COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckBypmovAluBr_E2_exc(pInfo, pCombine, pParam, combo);
}

// Differs from target 17 in one point: a BYPMOV member that writes LR also bars a port read in
// source 1 of the POST member.
int scmSourceTypeCheckBypmovPost_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkBypmovPost);
}

// This sequence is affected most by the flag: the select may be exchanged to fit the ports, SFWD
// counts in source 0, the POST member is not exchanged once the select was, and a POST register
// write limits the select.
int scmSourceTypeCheckBypmovPostBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                          COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkBypmovPostBr);
}

int scmSourceTypeCheckBypmovBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkBypmovBr);
}

int scmSourceTypeCheckAluFmt_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkAluFmt);
}

int scmSourceTypeCheckAluFmtPost_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkAluFmtPost);
}

int scmSourceTypeCheckAluFmtBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkAluFmtBr);
}

// Here a register write by the ALU member obliges the POST member to write a predicate, which
// target 17 does not ask.
int scmSourceTypeCheckAluPost_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkAluPost);
}

int scmSourceTypeCheckAluPostBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkAluPostBr);
}

int scmSourceTypeCheckAluBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                   COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkAluBr);
}

int scmSourceTypeCheckFmtPost_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckAluPost_E2_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckFmtPostBr_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                       COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckAluPostBr_E2_exc(pInfo, pCombine, pParam, combo);
}

int scmSourceTypeCheckFmtBr_E2_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                   COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return scmSourceTypeCheckAluBr_E2_exc(pInfo, pCombine, pParam, combo);
}

// The select may be exchanged to avoid a port clash, forwarded reads count as port reads, and a
// POST member writing a register makes the select write a predicate.
int scmSourceTypeCheckPostBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkPostBr);
}

// Gives the same answer as on target 17, because the one use of the flag in this rule needs a
// third member.
int scmSourceTypeCheckBypbitPost_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkBypbitPost);
}

int scmSourceTypeCheckBypbitPostBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                          COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 3, true, checkBypbitPostBr);
}

int scmSourceTypeCheckBypbitBr_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 2, true, checkBypbitBr);
}

int scmSourceTypeCheckSingleInst_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                        COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo) {
    return runCheck(pCombine, pParam, combo, 1, true, checkSingleInst);
}

// A Special combo never passes.
int scmSourceTypeCheckSpecial_E2_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag*, COMBINE_CREATE_PARAM_tag*, uint32_t) {
    return 0;
}

// Row n carries the number n and stands at index n, so a new row must keep both in step, here and
// in the E2 table. Row 0 has no function and must not be called; it stands for no valid sequence.
const SOURCE_TYPE_CHECK_ROW_EXC decodeSourceTypeCheck[SCM_SOURCE_TYPE_CHECK_ROWS] = {
    {0, nullptr},
    {1, scmSourceTypeCheckPrealuAlu_exc},
    {2, scmSourceTypeCheckPrealuAluFmt_exc},
    {3, scmSourceTypeCheckPrealuAluPost_exc},
    {4, scmSourceTypeCheckPrealuAluBr_exc},
    {5, scmSourceTypeCheckPrealuFmt_exc},
    {6, scmSourceTypeCheckPrealuFmtPost_exc},
    {7, scmSourceTypeCheckPrealuFmtBr_exc},
    {8, scmSourceTypeCheckPrealuPost_exc},
    {9, scmSourceTypeCheckPrealuPostBr_exc},
    {10, scmSourceTypeCheckPrealuBr_exc},
    {11, scmSourceTypeCheckBypmovAlu_exc},
    {12, scmSourceTypeCheckBypmovAluFmt_exc},
    {13, scmSourceTypeCheckBypmovAluPost_exc},
    {14, scmSourceTypeCheckBypmovAluBr_exc},
    {15, scmSourceTypeCheckBypmovFmt_exc},
    {16, scmSourceTypeCheckBypmovFmtPost_exc},
    {17, scmSourceTypeCheckBypmovFmtBr_exc},
    {18, scmSourceTypeCheckBypmovPost_exc},
    {19, scmSourceTypeCheckBypmovPostBr_exc},
    {20, scmSourceTypeCheckBypmovBr_exc},
    {21, scmSourceTypeCheckAluFmt_exc},
    {22, scmSourceTypeCheckAluFmtPost_exc},
    {23, scmSourceTypeCheckAluFmtBr_exc},
    {24, scmSourceTypeCheckAluPost_exc},
    {25, scmSourceTypeCheckAluPostBr_exc},
    {26, scmSourceTypeCheckAluBr_exc},
    {27, scmSourceTypeCheckFmtPost_exc},
    {28, scmSourceTypeCheckFmtPostBr_exc},
    {29, scmSourceTypeCheckFmtBr_exc},
    {30, scmSourceTypeCheckPostBr_exc},
    {31, scmSourceTypeCheckBypbitPost_exc},
    {32, scmSourceTypeCheckBypbitPostBr_exc},
    {33, scmSourceTypeCheckBypbitBr_exc},
    {34, scmSourceTypeCheckSingleInst_exc},
    {35, scmSourceTypeCheckSpecial_exc},
};

// The same sequence has the same row number as in decodeSourceTypeCheck, so a caller can pick the
// table by target and use one index for both.
const SOURCE_TYPE_CHECK_ROW_EXC decodeSourceTypeCheck_E2[SCM_SOURCE_TYPE_CHECK_ROWS] = {
    {0, nullptr},
    {1, scmSourceTypeCheckPrealuAlu_E2_exc},
    {2, scmSourceTypeCheckPrealuAluFmt_E2_exc},
    {3, scmSourceTypeCheckPrealuAluPost_E2_exc},
    {4, scmSourceTypeCheckPrealuAluBr_E2_exc},
    {5, scmSourceTypeCheckPrealuFmt_E2_exc},
    {6, scmSourceTypeCheckPrealuFmtPost_E2_exc},
    {7, scmSourceTypeCheckPrealuFmtBr_E2_exc},
    {8, scmSourceTypeCheckPrealuPost_E2_exc},
    {9, scmSourceTypeCheckPrealuPostBr_E2_exc},
    {10, scmSourceTypeCheckPrealuBr_E2_exc},
    {11, scmSourceTypeCheckBypmovAlu_E2_exc},
    {12, scmSourceTypeCheckBypmovAluFmt_E2_exc},
    {13, scmSourceTypeCheckBypmovAluPost_E2_exc},
    {14, scmSourceTypeCheckBypmovAluBr_E2_exc},
    {15, scmSourceTypeCheckBypmovFmt_E2_exc},
    {16, scmSourceTypeCheckBypmovFmtPost_E2_exc},
    {17, scmSourceTypeCheckBypmovFmtBr_E2_exc},
    {18, scmSourceTypeCheckBypmovPost_E2_exc},
    {19, scmSourceTypeCheckBypmovPostBr_E2_exc},
    {20, scmSourceTypeCheckBypmovBr_E2_exc},
    {21, scmSourceTypeCheckAluFmt_E2_exc},
    {22, scmSourceTypeCheckAluFmtPost_E2_exc},
    {23, scmSourceTypeCheckAluFmtBr_E2_exc},
    {24, scmSourceTypeCheckAluPost_E2_exc},
    {25, scmSourceTypeCheckAluPostBr_E2_exc},
    {26, scmSourceTypeCheckAluBr_E2_exc},
    {27, scmSourceTypeCheckFmtPost_E2_exc},
    {28, scmSourceTypeCheckFmtPostBr_E2_exc},
    {29, scmSourceTypeCheckFmtBr_E2_exc},
    {30, scmSourceTypeCheckPostBr_E2_exc},
    {31, scmSourceTypeCheckBypbitPost_E2_exc},
    {32, scmSourceTypeCheckBypbitPostBr_E2_exc},
    {33, scmSourceTypeCheckBypbitBr_E2_exc},
    {34, scmSourceTypeCheckSingleInst_E2_exc},
    {35, scmSourceTypeCheckSpecial_E2_exc},
};
