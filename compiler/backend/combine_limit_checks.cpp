/*
 * Decides whether a group of machine instructions, laid out as consecutive combos, may be issued
 * together; a refusal is 0 and an acceptance 1. The separate checks cover counts, predicates,
 * ports, source types, combo order and repeat counts, and they read the group record without
 * changing it. Three entry points drive them: one tries candidate layouts for a producer and
 * consumer in a scratch record, one judges an existing record, and one pair builds a temporary
 * record over an instruction chain. The count check goes first on an existing record, because
 * later checks index the member array by the record's own counts. Building a temporary record
 * touches the instructions' scheduling words, so those are saved before and put back after.
 */
#include "compiler/backend/combine_limit_checks.h"

#include <initializer_list>

#include "compiler/backend/combine_layouts.h"
#include "compiler/backend/combine_source_type_check.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace {

// Range tests here are made on this opcode, while comparisons with EU_ constants and EU_ATTR_ bits
// use the whole opcode word. The two number spaces must not be mixed.
uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord); }

// Both ends are included, so 0x1800 to 0x1801 accepts two opcodes.
bool inRange(uint32_t opcode, uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; }

// Target 17 takes a separate path in several checks: a lower combo limit, its own source type
// table, its own predicate rules, and none of the extra sequence rules.
bool onTarget17(const SCM_SHADER_INFO_EXC* pInfo) { return pInfo->compilerInfo->targetId == 17; }

// Mirrors the result into the caller's word when there is one. A 1 overwrites what an earlier
// check left there, so checks sharing a word must stop at the first 0 for that 0 to survive.
int answer(int value, uint32_t* pOut) {
    if (pOut != nullptr) {
        *pOut = static_cast<uint32_t>(value);
    }
    return value;
}

bool isMultiplyAccumulate(const MIR_INST_EXC* pInst) { return scmIsMultiplyAccumulate(opcodeOf(pInst)); }

bool isImul32(const MIR_INST_EXC* pInst) { return opcodeOf(pInst) == 0x0400 || opcodeOf(pInst) == 0x0500; }

bool isConstantLoad(const MIR_INST_EXC* pInst) { return inRange(opcodeOf(pInst), 0x1000, 0x1007); }

bool isSample(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_SAMPLE) != 0; }

bool isEmit(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    // The gaps matter: 0x1802 to 0x1804 and 0x1809 lie between the ranges and are not emits.
    return inRange(opcode, 0x1800, 0x1801) || inRange(opcode, 0x1805, 0x1808) || inRange(opcode, 0x180A, 0x180D);
}

// A branch of the BR slot.
bool isSlotBranch(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    return inRange(opcode, 0x1900, 0x1914) || opcode == 0x0CA5 || inRange(opcode, 0x1920, 0x1923);
}

// The guard sits in predicate slot 3; the predicate tests here look at no other slot.
bool isPredicated(const MIR_INST_EXC* pInst) { return pInst->pred[3].present != 0; }

// Compares register and negation only, not whether either guard is present, so callers first make
// sure that both instructions are predicated.
bool samePredicate(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    return pA->pred[3].regNo == pB->pred[3].regNo && pA->pred[3].negate == pB->pred[3].negate;
}

// A sample other than SAMP_EX whose texel offsets need the SAMP_EX the encoder puts behind
// it, which does not follow yet.
bool needsSampleEx(const MIR_INST_EXC* pInst) {
    // Thirteen bits from bit 9 up, that is bits 9 to 21 of the sample offsets. Offsets that use
    // only the bits below 9 need no extra instruction.
    constexpr uint32_t kExtendedOffsets = 0x1FFFu << 9;
    // The end of the chain counts as not followed, so a sample that is the last instruction still
    // reports the need.
    return isSample(pInst) && pInst->opcodeWord != EU_SAMP_EX && (pInst->sampleOffsets & kExtendedOffsets) != 0 &&
           (pInst->nextInst == nullptr || pInst->nextInst->opcodeWord != EU_SAMP_EX);
}

bool writesKind(const MIR_INST_EXC* pInst, uint32_t kind) {
    // The destination fields are consulted only for instructions that write one.
    return scmWritesDestination(pInst) && pInst->dst.regKind == kind;
}

// Whether source s reads pWriter's result.
bool sourceReads(const MIR_INST_EXC* pReader, uint32_t s, const MIR_INST_EXC* pWriter) {
    // Matches on register number and saved type, not on the source's current kind, so a source
    // already marked with a forwarding kind is still traced to its writer by register.
    return scmWritesDestination(pWriter) && pReader->src[s].regNo == pWriter->dst.regNo &&
           pReader->src[s].savedRegType == pWriter->dst.savedRegType;
}

// Whether a counted source of pReader reads pWriter's result.
bool readsResultOf(const MIR_INST_EXC* pReader, const MIR_INST_EXC* pWriter) {
    for (uint32_t s = 0; s < 3; ++s) {
        // A source that is not counted may hold a matching register number without being a read,
        // so it is filtered out first.
        if (scmCombineReadsSource(pReader, s) && sourceReads(pReader, s, pWriter)) {
            return true;
        }
    }
    return false;
}

// Whether a counted source of the instruction has the register type.
bool readsThrough(const MIR_INST_EXC* pInst, uint32_t kind) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmCombineReadsSource(pInst, s) && pInst->src[s].regKind == kind) {
            return true;
        }
    }
    return false;
}

const MIR_INST_EXC* firstOf(const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c) {
    return group.member[c.firstMember];
}

const MIR_INST_EXC* lastOf(const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c) {
    return group.member[c.lastMember];
}

// Whether some member of the combo has the property.
template <typename Test>
bool anyMember(const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c, Test test) {
    // Both ends of a combo's member range are included. The extra bound keeps the walk inside the
    // member array even if the range runs past it.
    for (uint32_t i = c.firstMember; i <= c.lastMember && i < SCM_COMBINE_MEMBERS; ++i) {
        if (test(group.member[i])) {
            return true;
        }
    }
    return false;
}

// Whether pReader reads the result of some member of the combo.
bool readsResultOfCombo(const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c, const MIR_INST_EXC* pReader) {
    return anyMember(group, c, [pReader](const MIR_INST_EXC* pWriter) { return readsResultOf(pReader, pWriter); });
}

// The combo that covers member index i.
uint32_t comboOfMember(const COMBINE_INFO_EXC_tag& group, uint32_t i) {
    for (uint32_t c = 0; c < group.comboCount && c < SCM_COMBINE_COMBOS; ++c) {
        // Combos are inclusive index ranges, so a combo of members 2 to 4 covers index 4 as well.
        // An index outside all of them gives SCM_NONE, which callers must test before using it as
        // an index.
        if (i >= group.combo[c].firstMember && i <= group.combo[c].lastMember) {
            return c;
        }
    }
    return SCM_NONE;
}

// Searches by address, so a copy of an instruction is not found, only the very record the group
// points to.
uint32_t memberIndexOf(const COMBINE_INFO_EXC_tag& group, const MIR_INST_EXC* pInst) {
    for (uint32_t i = 0; i < group.memberCount && i < SCM_COMBINE_MEMBERS; ++i) {
        if (group.member[i] == pInst) {
            return i;
        }
    }
    return SCM_NONE;
}

// Count check.

bool aluCombosFit(const COMBINE_INFO_EXC_tag& group) {
    for (uint32_t c = 0; c < group.comboCount; ++c) {
        const COMBO_INFO_EXC& combo = group.combo[c];
        // The difference is one less than the member count, so an ALU combo holds at most three
        // members: 4 to 6 passes, 4 to 7 does not.
        if (combo.kind == COMBO_KIND_ALU && combo.lastMember - combo.firstMember > 2) {
            return false;
        }
    }
    return true;
}

// A leading CC load is granted one combo beyond the usual limit, and it shifts where the sequence
// rules start counting.
bool startsWithCCLoad(const COMBINE_INFO_EXC_tag& group) {
    return group.comboCount > 0 && group.combo[0].kind == COMBO_KIND_CCLOAD;
}

// The SAMP_EX a group still needs behind its last member.
uint32_t missingSampleEx(const COMBINE_INFO_EXC_tag& group) {
    return group.memberCount > 0 && needsSampleEx(group.member[group.memberCount - 1]) ? 1 : 0;
}

// Judges two groups before they are joined, from their counts alone. An attempt marked static gets
// a looser combo rule than an ordinary one.
int countOfMerge(const COMBINE_INFO_EXC_tag& a, const COMBINE_INFO_EXC_tag& b, const COMBINE_CREATE_PARAM_tag* pParam,
                 uint32_t maxCombos) {
    // The SAMP_EX that the encoder adds later is not in the member count yet, so a place is kept
    // for it. Both groups can need one, which reserves two places.
    if (a.memberCount + b.memberCount + missingSampleEx(a) + missingSampleEx(b) > SCM_COMBINE_MEMBERS) {
        return 0;
    }
    if (pParam != nullptr && pParam->isStatic) {
        // Each group is held to the limit by itself and the sum is not tested: with a limit of 4,
        // groups of 3 and 2 combos pass here, though an ordinary attempt refuses them.
        return a.comboCount <= maxCombos && b.comboCount <= maxCombos ? 1 : 0;
    }
    if (!aluCombosFit(a) || !aluCombosFit(b)) {
        return 0;
    }
    // One of the combo places is reserved for a CC load. With maxCombos 4, two groups of 2 combos
    // fit only if one of them starts with a CC load; otherwise the limit is 3.
    const uint32_t limit = startsWithCCLoad(a) || startsWithCCLoad(b) ? maxCombos : maxCombos - 1;
    return a.comboCount + b.comboCount <= limit ? 1 : 0;
}

int countOfGroup(const COMBINE_INFO_EXC_tag& group, uint32_t maxCombos) {
    // The member bound is also what lets later checks walk the members up to memberCount without a
    // bound of their own.
    if (group.memberCount > SCM_COMBINE_MEMBERS || !aluCombosFit(group)) {
        return 0;
    }
    const uint32_t limit = startsWithCCLoad(group) ? maxCombos : maxCombos - 1;
    return group.comboCount <= limit ? 1 : 0;
}

// Predicate check.

// The predicated combos agree with the first predicated combo before them; on targets
// other than 17 memory combos after the first are not compared.
bool combosSharePredicate(const SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag& group) {
    // A predReg of -1 means the combo has no predicate. The first combo can become the reference
    // whatever its kind, so a leading memory combo is compared with the others on all targets.
    const COMBO_INFO_EXC* pFirst = group.combo[0].predReg != -1 ? &group.combo[0] : nullptr;
    for (uint32_t c = 1; c < group.comboCount; ++c) {
        const COMBO_INFO_EXC& combo = group.combo[c];
        // A skipped combo does not become the reference either, so a later combo is still compared
        // with the one found before it, or starts the reference itself.
        if (combo.predReg == -1 || (!onTarget17(pInfo) && combo.kind == COMBO_KIND_MEMORY)) {
            continue;
        }
        if (pFirst == nullptr) {
            pFirst = &combo;
        } else if (combo.predReg != pFirst->predReg || combo.predCond != pFirst->predCond) {
            return false;
        }
    }
    return true;
}

bool membersShareComboPredicate(const COMBINE_INFO_EXC_tag& group) {
    for (uint32_t c = 0; c < group.comboCount; ++c) {
        const COMBO_INFO_EXC& combo = group.combo[c];
        // Members of a combo recorded as unpredicated are not looked at, even if one carries a
        // guard.
        if (combo.predReg == -1) {
            continue;
        }
        const bool differs = anyMember(group, combo, [&combo](const MIR_INST_EXC* pInst) {
            // Unpredicated members are accepted inside a predicated combo; only a member with a
            // guard of its own has to match. The register is cast because the combo stores it
            // signed, with -1 for none.
            return isPredicated(pInst) && (static_cast<int32_t>(pInst->pred[3].regNo) != combo.predReg ||
                                           pInst->pred[3].negate != combo.predCond);
        });
        if (differs) {
            return false;
        }
    }
    return true;
}

// Used only for groups with indexed accesses, which may not also write a predicate register.
bool writesPredicate(const COMBINE_INFO_EXC_tag& group) {
    for (uint32_t i = 0; i < group.memberCount; ++i) {
        if (writesKind(group.member[i], SCM_KIND_PREDICATE)) {
            return true;
        }
    }
    return false;
}

// A consumer that a predicate alone may not guard on target 17 when its producer has none.
bool isGuardedOperation(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    return inRange(opcode, 0x0F00, 0x0FFF) || isEmit(pInst) || inRange(opcode, 0x1810, 0x18E0);
}

bool producerAndConsumerPredicatesFit(const SCM_SHADER_INFO_EXC* pInfo, const COMBINE_CREATE_PARAM_tag& param) {
    const MIR_INST_EXC* pProducer = param.producer;
    const MIR_INST_EXC* pConsumer = param.consumer;
    const bool producerPredicated = isPredicated(pProducer);
    const bool consumerPredicated = isPredicated(pConsumer);
    // An unpredicated consumer would run even where the guard kept the producer from delivering
    // the forwarded value.
    if (producerPredicated && !consumerPredicated) {
        return false;
    }
    // Two differing guards are refused here only on targets other than 17. On target 17 the
    // comparison is left to the combo rules, and this branch looks only at a guarded consumer
    // behind an unguarded producer.
    if (onTarget17(pInfo)) {
        if (!producerPredicated && consumerPredicated && isGuardedOperation(pConsumer)) {
            return false;
        }
    } else if (producerPredicated && consumerPredicated && !samePredicate(pProducer, pConsumer)) {
        return false;
    }
    constexpr uint32_t kInterpolationPredicate = 0x1804;
    // For this pair of opcode ranges joined through IFWD, a guarded consumer is accepted only when
    // its guard is the one fixed register. An unguarded consumer skips the rule and passes.
    if (param.fwdRegType == static_cast<int32_t>(SCM_KIND_FIXED_5) && inRange(opcodeOf(pProducer), 0x1400, 0x1441) &&
        inRange(opcodeOf(pConsumer), 0x0D00, 0x0DFF) && consumerPredicated) {
        return pConsumer->pred[3].regNo == kInterpolationPredicate;
    }
    return true;
}

// Without an attempt: every member that a source reads through a forwarding type is
// unpredicated or guarded as its reader.
bool forwardersSharePredicate(COMBINE_INFO_EXC_tag* pCombine) {
    // The decrement inside the condition lets the unsigned index run down to 0 and skips the loop
    // for an empty group.
    for (uint32_t i = pCombine->memberCount; i-- > 0;) {
        MIR_INST_EXC* pReader = pCombine->member[i];
        for (uint32_t s = 0; s < 3; ++s) {
            if (!scmCombineReadsSource(pReader, s)) {
                continue;
            }
            const MIR_INST_EXC* pForwarder = scmGetForwardDataFrom_exc(pCombine, pReader, s);
            // The guard is needed on both sides: a reader with no guard behind a guarded forwarder
            // fails, while a guarded reader of an unguarded forwarder passes.
            if (pForwarder != nullptr && isPredicated(pForwarder) &&
                !(isPredicated(pReader) && samePredicate(pForwarder, pReader))) {
                return false;
            }
        }
    }
    return true;
}

// Resource check.

bool comboPortsFit(const SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c) {
    if (c.kind == COMBO_KIND_ALU) {
        // The combo's own ports come first; the total for the whole group is tested separately
        // after all combos have passed.
        if (scmAluComboPortsExceeded(c)) {
            return false;
        }
        // A branch ending an ALU combo rules out indexed accesses anywhere in the group, not only
        // in this combo, because the count is kept per group.
        return (lastOf(group, c)->opcodeWord & EU_ATTR_BRANCH) == 0 || group.indexedAccessCount == 0;
    }
    if (c.kind == COMBO_KIND_MEMORY && group.indexedAccessCount > 0) {
        const uint32_t type = scmShaderType(pInfo->shaderVersion);
        // With indexed accesses in the group, a memory combo is accepted only if it ends in an
        // emit and the shader is neither a pixel shader nor of type 0xFFF8. A group that has a
        // sample combo and an indexed access therefore fails.
        return isEmit(lastOf(group, c)) && type != SCM_SHADER_PIXEL && type != 0xFFF8;
    }
    return true;
}

// Sequence check.

bool isSharedMemoryAccess(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    return inRange(opcode, 0x1120, 0x113F) || inRange(opcode, 0x1180, 0x11B0);
}

// A shared-memory access after P reads P's result for its address only from a PREALU
// member, and, where source 1 is the address, not through both sources.
bool sharedMemoryAddressFits(const MIR_INST_EXC* pP, const MIR_INST_EXC* pC) {
    // The low bit of the opcode word picks the address operand for the first opcode range; all
    // other accesses use source 0.
    const bool addressInSource1 = inRange(opcodeOf(pC), 0x1120, 0x113F) && (pC->opcodeWord & 1) != 0;
    const uint32_t address = addressInSource1 ? 1 : 0;
    // No dependence on P for the address means no restriction, even if another source reads P.
    if (!sourceReads(pC, address, pP)) {
        return true;
    }
    // Any other slot would deliver the address from a member this access cannot take it from.
    if (scmMirStaticType(pP) != SCM_SLOT_PREALU) {
        return false;
    }
    // With the address in source 1, source 0 must not read the same result. With the address in
    // source 0 there is no second test.
    return !(addressInSource1 && sourceReads(pC, 0, pP));
}

// Rule of two neighbouring combos: P the last member of the earlier one, C the first of the
// later one.
bool neighboursFit(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pP, const MIR_INST_EXC* pC,
                   const COMBO_INFO_EXC& later) {
    const SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    // Applies only when both compiler settings are on. It keeps a multiply and a sample apart as
    // neighbours even when the sample does not read the product.
    if (pCompiler->preferFullNodes != 0 && pCompiler->stagedCombine != 0 &&
        (isMultiplyAccumulate(pP) || pP->opcodeWord == EU_FMUL) && isSample(pC)) {
        return false;
    }
    // The address rule covers only the instruction heading the memory combo, and only the last
    // member of the combo before it as writer.
    if (later.kind == COMBO_KIND_MEMORY && isSharedMemoryAccess(pC) && !sharedMemoryAddressFits(pP, pC)) {
        return false;
    }
    const uint32_t c = opcodeOf(pC);
    // These instructions may not head a later combo. They are not refused in the first combo, or
    // further inside any combo, since only combo heads are passed in as C.
    if (c == 0x08A3 || inRange(c, 0x0CAC, 0x0CAE) || pC->opcodeWord == EU_BFI || pC->opcodeWord == EU_BFE) {
        return false;
    }
    // An IMUL32 may end only the last combo of a group, since nothing may follow it.
    return !isImul32(pP);
}

// The rules every target applies.
bool sequenceFitsEveryTarget(const SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag& group) {
    // Starts at 1, so a constant load may head the first combo and no other. For three combos the
    // neighbour rule is applied to the pairs 0 and 1, then 1 and 2.
    for (uint32_t c = 1; c < group.comboCount; ++c) {
        const COMBO_INFO_EXC& later = group.combo[c];
        if (isConstantLoad(firstOf(group, later))) {
            return false;
        }
        if (!neighboursFit(pInfo, lastOf(group, group.combo[c - 1]), firstOf(group, later), later)) {
            return false;
        }
    }
    return true;
}

bool comboReadsThrough(const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c, uint32_t kind) {
    return anyMember(group, c, [kind](const MIR_INST_EXC* pInst) { return readsThrough(pInst, kind); });
}

// A transcendental combo feeding an ALU combo does not hand over through IFWD; after a CC
// load, a transcendental combo does not read CC, nor an ALU combo after it.
bool forwardedKindsFit(const COMBINE_INFO_EXC_tag& group) {
    const COMBO_INFO_EXC* k = group.combo;
    // Tested for groups of exactly two combos; longer groups with the same pair in them are not
    // matched here.
    if (group.comboCount == 2 && k[0].kind == COMBO_KIND_TRANS && k[1].kind == COMBO_KIND_ALU &&
        comboReadsThrough(group, k[1], SCM_KIND_FIXED_5)) {
        return false;
    }
    if (group.comboCount == 3 && k[0].kind == COMBO_KIND_CCLOAD) {
        // In this order only the transcendental combo is barred from CC, so the ALU combo in the
        // middle may still use the loaded value.
        if (k[1].kind == COMBO_KIND_ALU && k[2].kind == COMBO_KIND_TRANS &&
            comboReadsThrough(group, k[2], SCM_KIND_BYPASS)) {
            return false;
        }
        if (k[1].kind == COMBO_KIND_TRANS && k[2].kind == COMBO_KIND_ALU &&
            (comboReadsThrough(group, k[1], SCM_KIND_BYPASS) || comboReadsThrough(group, k[2], SCM_KIND_BYPASS))) {
            return false;
        }
    }
    return true;
}

// A CC load before a multiply-accumulate combo: no branch of the BR slot ends that combo, and
// a branch ending a third combo reads nothing through IFWD.
bool branchAfterLoadedAccumulateFits(const COMBINE_INFO_EXC_tag& group) {
    const COMBO_INFO_EXC* k = group.combo;
    // The rule holds only when the load really writes the CC kind and the second combo starts with
    // a multiply-accumulate; everything else passes.
    if (group.comboCount < 2 || k[0].kind != COMBO_KIND_CCLOAD || !writesKind(firstOf(group, k[0]), SCM_KIND_BYPASS) ||
        !isMultiplyAccumulate(firstOf(group, k[1]))) {
        return true;
    }
    if (group.comboCount == 2) {
        return !isSlotBranch(lastOf(group, k[1]));
    }
    // With a third combo the second may end in a branch as far as this rule goes; only a branch at
    // the very end is held to the IFWD rule.
    if (group.comboCount == 3 && isSlotBranch(lastOf(group, k[2]))) {
        return !comboReadsThrough(group, k[2], SCM_KIND_FIXED_5);
    }
    return true;
}

// No multiply-accumulate or IMUL32 after the first combo that is not a CC load.
bool accumulatesComeFirst(const COMBINE_INFO_EXC_tag& group) {
    // A leading CC load moves the start by one. For CC load, multiply-accumulate, ALU the scan
    // begins at the third combo, so the multiply-accumulate in the second is accepted.
    const uint32_t firstLater = startsWithCCLoad(group) ? 2 : 1;
    if (group.comboCount <= firstLater) {
        return true;
    }
    // Scans members rather than combo heads, so a multiply-accumulate deep inside a later combo is
    // found too.
    for (uint32_t i = group.combo[firstLater].firstMember; i < group.memberCount; ++i) {
        if (isMultiplyAccumulate(group.member[i]) || isImul32(group.member[i])) {
            return false;
        }
    }
    return true;
}

bool isEntryMember(const MIR_INST_EXC* pInst) {
    const uint32_t slot = scmMirStaticType(pInst);
    // Constant loads are left out although they share the BYPMOV slot, because their value travels
    // through CC under separate rules.
    return slot == SCM_SLOT_PREALU || slot == SCM_SLOT_BYPBIT || (slot == SCM_SLOT_BYPMOV && !isConstantLoad(pInst));
}

// The result of the first entry-slot member heading a combo reaches later combos only
// when they are transcendental or memory combos.
bool entryResultReadersFit(const COMBINE_INFO_EXC_tag& group) {
    for (uint32_t c = 0; c < group.comboCount; ++c) {
        const MIR_INST_EXC* pEntry = firstOf(group, group.combo[c]);
        if (!isEntryMember(pEntry)) {
            continue;
        }
        for (uint32_t later = c + 1; later < group.comboCount; ++later) {
            const COMBO_INFO_EXC& combo = group.combo[later];
            const bool mayRead = combo.kind == COMBO_KIND_TRANS || combo.kind == COMBO_KIND_MEMORY;
            // All members of the later combo are examined, not just its head, since any of them
            // could read the entry result.
            if (!mayRead &&
                anyMember(group, combo, [pEntry](const MIR_INST_EXC* p) { return readsResultOf(p, pEntry); })) {
                return false;
            }
        }
        // Only the first combo headed by an entry member is judged; combos headed by another one
        // later are not examined.
        return true;
    }
    return true;
}

bool opcode1f18OnlyFirst(const COMBINE_INFO_EXC_tag& group) {
    // Member 0 is exempt, so the opcode may still open the group.
    for (uint32_t i = 1; i < group.memberCount; ++i) {
        if (opcodeOf(group.member[i]) == 0x1F18) {
            return false;
        }
    }
    return true;
}

// ALU or interpolation, ALU, memory: the memory operation reads the middle combo's result
// and nothing of the first.
bool memoryAfterTwoCombosFits(const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& x, const COMBO_INFO_EXC& y,
                              const COMBO_INFO_EXC& z) {
    const MIR_INST_EXC* pZ = firstOf(group, z);
    // Of the memory operations, only samples and emits may stand behind two such combos.
    if (!isSample(pZ) && !isEmit(pZ)) {
        return false;
    }
    if (pZ->opcodeWord == EU_SAMP_EX && pZ->nextInst != nullptr) {
        return false;
    }
    // An interpolation in front must hand its result over through IFWD; one that writes another
    // kind of register is refused.
    if (x.kind == COMBO_KIND_INTP && !writesKind(firstOf(group, x), SCM_KIND_FIXED_5)) {
        return false;
    }
    // Both halves are needed: a memory operation independent of the middle combo is refused as
    // well as one that reaches back past it.
    return !readsResultOfCombo(group, x, pZ) && readsResultOfCombo(group, y, pZ);
}

// ALU, interpolation, ALU: up to the last member that reads the interpolation's result,
// the last combo reads nothing of the first one.
bool aluAfterInterpolationFits(const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& x, const COMBO_INFO_EXC& y,
                               const COMBO_INFO_EXC& z) {
    const MIR_INST_EXC* pInterpolation = firstOf(group, y);
    uint32_t reader = SCM_NONE;
    // The search ends at the first member that reads the interpolation's result. If z covers
    // members 4 to 6 and member 5 is that reader, members 4 and 5 are tested below and 6 is not.
    for (uint32_t i = z.firstMember; i <= z.lastMember && reader == SCM_NONE; ++i) {
        reader = readsResultOf(group.member[i], pInterpolation) ? i : SCM_NONE;
    }
    if (reader == SCM_NONE) {
        return true;
    }
    for (uint32_t i = z.firstMember; i <= reader; ++i) {
        const MIR_INST_EXC* pReader = group.member[i];
        const bool conflicts = anyMember(group, x, [pReader](const MIR_INST_EXC* pWriter) {
            // A read through IFWD counts as a conflict whenever a member of x writes IFWD, even if
            // the register numbers differ, because such a read could be meant for x instead of y.
            return readsResultOf(pReader, pWriter) ||
                   (writesKind(pWriter, SCM_KIND_FIXED_5) && readsThrough(pReader, SCM_KIND_FIXED_5));
        });
        if (conflicts) {
            return false;
        }
    }
    return true;
}

bool threeCombosFit(const COMBINE_INFO_EXC_tag& group) {
    const uint32_t base = startsWithCCLoad(group) ? 1 : 0;
    // That is three combos without a CC load or four with one. Shapes other than the two tested
    // below pass.
    if (group.comboCount != base + 3) {
        return true;
    }
    const COMBO_INFO_EXC& x = group.combo[base];
    const COMBO_INFO_EXC& y = group.combo[base + 1];
    const COMBO_INFO_EXC& z = group.combo[base + 2];
    if ((x.kind == COMBO_KIND_ALU || x.kind == COMBO_KIND_INTP) && y.kind == COMBO_KIND_ALU &&
        z.kind == COMBO_KIND_MEMORY) {
        return memoryAfterTwoCombosFits(group, x, y, z);
    }
    if (x.kind == COMBO_KIND_ALU && y.kind == COMBO_KIND_INTP && z.kind == COMBO_KIND_ALU) {
        return aluAfterInterpolationFits(group, x, y, z);
    }
    return true;
}

// Repeat-count check.

int32_t repeatOf(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    // SCM_NONE in place of a source index asks for the count of the instruction as a whole;
    // passing 0 to 2 asks about that one source.
    return scmGetRealRepeatCount_exc(pInfo, pInst, SCM_NONE);
}

bool membersRepeat(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag& group, uint32_t first, uint32_t last,
                   int32_t repeat) {
    for (uint32_t i = first; i <= last && i < SCM_COMBINE_MEMBERS; ++i) {
        if (repeatOf(pInfo, group.member[i]) != repeat) {
            return false;
        }
    }
    return true;
}

// A combo entered by a BYPMOV member (not a constant load) on targets other than 17: the
// later members repeat at most as often as the first, and as often as the last.
bool bypmovComboRepeats(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c) {
    // Kept unsigned for the upper bound below, so a negative count would compare as a very large
    // one.
    const auto first = static_cast<uint32_t>(repeatOf(pInfo, group.member[c.firstMember]));
    const int32_t last = repeatOf(pInfo, group.member[c.lastMember]);
    for (uint32_t i = c.firstMember + 1u; i <= c.lastMember; ++i) {
        const int32_t repeat = repeatOf(pInfo, group.member[i]);
        // With a first member repeating 3 times, later counts of 1 and 1 pass. Counts of 1 and 3
        // fail because the 1 differs from the last, and 4 and 4 fail because they exceed the
        // first. A combo of one member has nothing to compare.
        if (static_cast<uint32_t>(repeat) > first || repeat != last) {
            return false;
        }
    }
    return true;
}

bool aluComboRepeats(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_INFO_EXC_tag& group, const COMBO_INFO_EXC& c) {
    // A count of -1 marks a combo split into ranges, each with a count of its own. Members 0 to 1
    // repeating 3 times followed by member 2 with count 0 is accepted; a second range that repeats
    // is refused whatever its members say.
    if (c.repeatCount == -1) {
        for (uint32_t r = 0; r < c.rangeCount && r < 2; ++r) {
            const REPEAT_RANGE_EXC& range = c.range[r];
            if (!membersRepeat(pInfo, group, range.first, range.last, range.repeatCount) ||
                (r == 1 && range.repeatCount != 0)) {
                return false;
            }
        }
        return true;
    }
    const MIR_INST_EXC* pFirst = firstOf(group, c);
    // Such a combo may have an entry member that repeats more often than the rest, so a single
    // count for all members would refuse it wrongly.
    if (!onTarget17(pInfo) && scmMirStaticType(pFirst) == SCM_SLOT_BYPMOV && !isConstantLoad(pFirst)) {
        return bypmovComboRepeats(pInfo, group, c);
    }
    return membersRepeat(pInfo, group, c.firstMember, c.lastMember, c.repeatCount);
}

// An ALU combo after another, split into two ranges the first of which repeats: its
// second range reads nothing through IFWD.
bool secondRangeReadsNoIfwd(const COMBINE_INFO_EXC_tag& group) {
    bool aluBefore = false;
    for (uint32_t c = 0; c < group.comboCount; ++c) {
        const COMBO_INFO_EXC& combo = group.combo[c];
        if (combo.kind != COMBO_KIND_ALU) {
            continue;
        }
        // The first ALU combo is exempt since the flag is set only after the test. Combos of other
        // kinds in between do not clear it.
        if (aluBefore && combo.rangeCount == 2 && combo.range[0].repeatCount != 0) {
            for (uint32_t i = combo.range[1].first; i <= combo.range[1].last && i < SCM_COMBINE_MEMBERS; ++i) {
                if (readsThrough(group.member[i], SCM_KIND_FIXED_5)) {
                    return false;
                }
            }
        }
        aluBefore = true;
    }
    return true;
}

// A dependent attempt: the consumer repeats as the forwarded value does.
bool forwardedValueRepeats(SCM_SHADER_INFO_EXC* pInfo, const COMBINE_CREATE_PARAM_tag& param) {
    MIR_INST_EXC* pProducer = param.producer;
    MIR_INST_EXC* pConsumer = param.consumer;
    const int32_t produced = repeatOf(pInfo, pProducer);
    const int32_t consumed = repeatOf(pInfo, pConsumer);
    // A consumer of a multiply-accumulate may not repeat at all, whatever the producer's own count
    // is.
    if (isMultiplyAccumulate(pProducer)) {
        if (consumed != 0) {
            return false;
        }
    } else if (isConstantLoad(pProducer) && param.fwdRegType == static_cast<int32_t>(SCM_KIND_BYPASS) &&
               produced == 0 && consumed > 0) {
        // One loaded value: every reader of it must take it unreplicated.
        for (uint32_t s = 0; s < 3; ++s) {
            // Only sources in the attempt's mask take the forwarded value; a mask of 5 selects
            // sources 0 and 2. With the load executed once and the consumer repeating, each of
            // these needs the no-replication flag.
            if ((param.useSrcMask >> s & 1) != 0 && scmCombineReadsSource(pConsumer, s) &&
                (pConsumer->src[s].chanSel & SCM_SRC_NO_REPLICATION) == 0) {
                return false;
            }
        }
    } else if (produced != consumed) {
        return false;
    }
    // Equal counts are not enough when both repeat: a source that itself stays at one value would
    // not follow the repeated result, so each forwarded source must have a count other than 0.
    if (produced != 0 && consumed != 0) {
        for (uint32_t s = 0; s < 3; ++s) {
            if ((param.useSrcMask >> s & 1) != 0 && scmGetRealRepeatCount_exc(pInfo, pConsumer, s) == 0) {
                return false;
            }
        }
    }
    return true;
}

// Without an attempt: each member repeats as the members it reads forwarded.
bool forwardersRepeat(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine) {
    for (uint32_t i = 0; i < pCombine->memberCount; ++i) {
        MIR_INST_EXC* pReader = pCombine->member[i];
        for (uint32_t s = 0; s < 3; ++s) {
            if (!scmCombineReadsSource(pReader, s)) {
                continue;
            }
            MIR_INST_EXC* pForwarder = scmGetForwardDataFrom_exc(pCombine, pReader, s);
            // Sources read from registers, or with no forwarder in the group, put no condition on
            // the reader's count.
            if (pForwarder == nullptr) {
                continue;
            }
            // One loaded value through CC, taken unreplicated in every repetition, as a
            // dependent attempt accepts it.
            const bool oneLoadedValue = isConstantLoad(pForwarder) && pReader->src[s].regKind == SCM_KIND_BYPASS &&
                                        repeatOf(pInfo, pForwarder) == 0 &&
                                        (pReader->src[s].chanSel & SCM_SRC_NO_REPLICATION) != 0;
            // After a multiply-accumulate the reader must have count 0; otherwise it must have the
            // forwarder's. A forwarder with count 2 thus needs a reader with count 2, unless the
            // value is a single loaded one.
            const int32_t wanted = isMultiplyAccumulate(pForwarder) ? 0 : repeatOf(pInfo, pForwarder);
            if (!oneLoadedValue && repeatOf(pInfo, pReader) != wanted) {
                return false;
            }
        }
    }
    return true;
}

// Forwarding sources.

// IFWD or OPB: the last member of the combo before that writes the type, else the last
// that writes R.
MIR_INST_EXC* forwarderInComboBefore(const COMBINE_INFO_EXC_tag& group, uint32_t combo, uint32_t kind) {
    // The first combo has none before it, and SCM_NONE means that the reader was found in no
    // combo.
    if (combo == 0 || combo == SCM_NONE) {
        return nullptr;
    }
    const COMBO_INFO_EXC& before = group.combo[combo - 1];
    // Two passes, so a writer of the exact kind wins over a general register writer that stands
    // later in the combo.
    for (uint32_t wanted : {kind, SCM_KIND_GENERAL}) {
        // Runs from the last member back to the first, so the latest writer is taken. The test
        // before the decrement keeps the unsigned index from wrapping when the combo starts at
        // member 0.
        for (uint32_t i = before.lastMember + 1u; i-- > before.firstMember;) {
            if (writesKind(group.member[i], wanted)) {
                return group.member[i];
            }
        }
    }
    return nullptr;
}

// Depends on the numeric order of the SCM_SLOT_ values, so reordering them changes these tests. A
// null instruction is in no slot, which lets callers pass a missing neighbour.
bool slotIn(const MIR_INST_EXC* pInst, uint32_t first, uint32_t last) {
    return pInst != nullptr && scmMirStaticType(pInst) >= first && scmMirStaticType(pInst) <= last;
}

// SFWD: by the reader's slot, the member before it in its combo (d) or the combo's entry
// member (f).
MIR_INST_EXC* slotForwarder(const COMBINE_INFO_EXC_tag& group, uint32_t index, uint32_t src) {
    const uint32_t combo = comboOfMember(group, index);
    if (combo == SCM_NONE) {
        return nullptr;
    }
    const uint32_t firstIndex = group.combo[combo].firstMember;
    MIR_INST_EXC* pReader = group.member[index];
    // A reader that heads its combo has no member before it, so sources served from there yield
    // null.
    MIR_INST_EXC* pD = index > firstIndex ? group.member[index - 1] : nullptr;
    MIR_INST_EXC* pF = group.member[firstIndex];
    // The first member counts as an entry only if its slot lies between BYPMOV and PREALU; if not,
    // sources that want the entry have no forwarder.
    MIR_INST_EXC* pEntry = slotIn(pF, SCM_SLOT_BYPMOV, SCM_SLOT_PREALU) ? pF : nullptr;
    switch (scmMirStaticType(pReader)) {
    case SCM_SLOT_ALU:
    case SCM_SLOT_FMT: return pD;
    case SCM_SLOT_POST: return src == 0 ? pD : pEntry;
    case SCM_SLOT_BR:
        // Branch-slot instructions other than SEL take their sources like the POST slot does; SEL
        // alone has a separate rule for each of its three sources.
        if (pReader->opcodeWord != EU_SEL) {
            return src == 0 ? pD : pEntry;
        }
        if (src == 0) {
            if (slotIn(pD, SCM_SLOT_PREALU, SCM_SLOT_FMT)) {
                return pD;
            }
            // With a POST member directly in front, source 0 reaches past it to the combo's first
            // member. For PREALU, POST, SEL, sources 0 and 1 come from the PREALU member and
            // source 2 from the POST member.
            return slotIn(pD, SCM_SLOT_POST, SCM_SLOT_POST) && slotIn(pF, SCM_SLOT_PREALU, SCM_SLOT_FMT) ? pF : nullptr;
        }
        if (src == 1) {
            return pEntry;
        }
        return slotIn(pD, SCM_SLOT_POST, SCM_SLOT_POST) ? pD : nullptr;
    default: return nullptr;
    }
}

}  // namespace

// With a second group it judges the merge of both, without one it judges the first alone. The
// attempt is looked at only for a merge and may be null.
int scmCheckComboAndInstructionCountLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                                   COMBINE_INFO_EXC_tag* pB, COMBINE_CREATE_PARAM_tag* pParam,
                                                   uint32_t* pOut) {
    // These limits include the place reserved for a CC load, so a group without one gets 2 combos
    // on target 17 and 3 elsewhere.
    const uint32_t maxCombos = onTarget17(pInfo) ? 3 : 4;
    if (pB != nullptr) {
        return answer(countOfMerge(*pA, *pB, pParam, maxCombos), pOut);
    }
    return answer(countOfGroup(*pA, maxCombos), pOut);
}

int scmCheckInstructionPredicateLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                               COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut) {
    if (!combosSharePredicate(pInfo, *pCombine) || !membersShareComboPredicate(*pCombine)) {
        return answer(0, pOut);
    }
    if (pCombine->indexedAccessCount > 0 && writesPredicate(*pCombine)) {
        return answer(0, pOut);
    }
    // Without an attempt the forwarding pairs are not known beforehand, so they are traced from
    // each member's sources. With one, only its producer and consumer are compared.
    if (pParam == nullptr) {
        return answer(forwardersSharePredicate(pCombine) ? 1 : 0, pOut);
    }
    // An attempt whose forwarded register is SCM_NONE has no dependence between the two, so their
    // guards need not agree beyond the combo rules above.
    if (pParam->fwdRegNo != SCM_NONE && !producerAndConsumerPredicatesFit(pInfo, *pParam)) {
        return answer(0, pOut);
    }
    return answer(1, pOut);
}

int scmCheckResourceAccessLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                         COMBINE_CREATE_PARAM_tag*, uint32_t* pOut) {
    for (uint32_t c = 0; c < pCombine->comboCount; ++c) {
        if (!comboPortsFit(pInfo, *pCombine, pCombine->combo[c])) {
            return answer(0, pOut);
        }
    }
    constexpr int32_t kGroupPorts = 5;
    // Reads and writes share the group's budget: 3 reads and 2 writes fit, 3 and 3 do not.
    return answer(pCombine->regReadCount + pCombine->regWriteCount <= kGroupPorts ? 1 : 0, pOut);
}

int scmCheckSourceTypeLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                     COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut) {
    // Codes left by an earlier candidate must not mix with those of this one, so they are cleared
    // on each call. The attempt may be null.
    if (pParam != nullptr) {
        for (int32_t& code : pParam->srcOperation) {
            code = 0;
        }
    }
    const SOURCE_TYPE_CHECK_ROW_EXC* table = onTarget17(pInfo) ? decodeSourceTypeCheck : decodeSourceTypeCheck_E2;
    for (uint32_t c = 0; c < pCombine->comboCount; ++c) {
        const uint32_t sequence = scmFindStaticCombineSequence_exc(pInfo, pCombine, pParam, c);
        // A sequence number beyond the table, or a row with no function, counts as no restriction
        // on that combo.
        SCM_SOURCE_TYPE_CHECK* check = sequence < SCM_SOURCE_TYPE_CHECK_ROWS ? table[sequence].check : nullptr;
        if (check != nullptr && check(pInfo, pCombine, pParam, c) == 0) {
            return answer(0, pOut);
        }
    }
    return answer(1, pOut);
}

int scmCheckComboAndInstructionSequenceMoreLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                          COMBINE_CREATE_PARAM_tag*, uint32_t* pOut) {
    const COMBINE_INFO_EXC_tag& group = *pCombine;
    // The rules below concern a combo and those after it, so a group of at most one combo passes
    // at once.
    if (group.comboCount <= 1) {
        return answer(1, pOut);
    }
    if (!sequenceFitsEveryTarget(pInfo, group)) {
        return answer(0, pOut);
    }
    // Target 17 answers only to the rules above; the shape rules below are for the other targets.
    if (onTarget17(pInfo)) {
        return answer(1, pOut);
    }
    const bool fits = forwardedKindsFit(group) && branchAfterLoadedAccumulateFits(group) &&
                      accumulatesComeFirst(group) && entryResultReadersFit(group) && opcode1f18OnlyFirst(group) &&
                      threeCombosFit(group);
    return answer(fits ? 1 : 0, pOut);
}

int scmCheckRepeatCountLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                      COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut) {
    // Only ALU combos are tested for an even count among their own members; the rules after the
    // loop look across combos.
    for (uint32_t c = 0; c < pCombine->comboCount; ++c) {
        const COMBO_INFO_EXC& combo = pCombine->combo[c];
        if (combo.kind == COMBO_KIND_ALU && !aluComboRepeats(pInfo, *pCombine, combo)) {
            return answer(0, pOut);
        }
    }
    if (!secondRangeReadsNoIfwd(*pCombine)) {
        return answer(0, pOut);
    }
    if (pParam == nullptr) {
        return answer(forwardersRepeat(pInfo, pCombine) ? 1 : 0, pOut);
    }
    // Skipped for an attempt with no forwarded register, where producer and consumer may repeat
    // differently.
    if (pParam->fwdRegNo != SCM_NONE && !forwardedValueRepeats(pInfo, *pParam)) {
        return answer(0, pOut);
    }
    return answer(1, pOut);
}

// Finds the member whose result a source receives without going through the register file. Null
// means the instruction is not in the group, the source index is not 0 to 2, the source is of an
// ordinary kind, or no fitting writer was found.
MIR_INST_EXC* scmGetForwardDataFrom_exc(COMBINE_INFO_EXC_tag* pCombine, MIR_INST_EXC* pInst, uint32_t src) {
    const uint32_t index = memberIndexOf(*pCombine, pInst);
    if (index == SCM_NONE || src >= 3) {
        return nullptr;
    }
    const uint32_t kind = pInst->src[src].regKind;
    switch (kind) {
    case SCM_KIND_FIXED_5:
    case SCM_KIND_OPB: return forwarderInComboBefore(*pCombine, comboOfMember(*pCombine, index), kind);
    // A value in CC is taken to come from the group's first member, whose kind is not checked
    // here. The reader was found above, so the group has at least that member.
    case SCM_KIND_BYPASS: return pCombine->member[0];
    case SCM_KIND_SFWD: return slotForwarder(*pCombine, index, src);
    default: return nullptr;
    }
}

// Tries to join the producer's group with the consumer's. It returns 1 at the first candidate that
// passes all five checks, and 0 if a record cannot be had or the candidates run out.
int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam) {
    // Indices are kept instead of pointers until all three records exist.
    const uint32_t consumerIndex = scmGetCombineInfoIndexForInst_exc(pInfo, pParam->consumer);
    const uint32_t producerIndex = scmGetCombineInfoIndexForInst_exc(pInfo, pParam->producer);
    if (consumerIndex == SCM_NONE || producerIndex == SCM_NONE) {
        return 0;
    }
    const int32_t scratchIndex = scmBeginFindValidComboAndInstructionSequence_exc(pInfo);
    if (scratchIndex < 0) {
        return 0;
    }
    // Taken after every record is had: taking one may move the set.
    COMBINE_INFO_EXC_tag* pSet = pInfo->programInfo->combineInfo;
    COMBINE_INFO_EXC_tag* pA = &pSet[producerIndex];
    COMBINE_INFO_EXC_tag* pB = &pSet[consumerIndex];
    COMBINE_INFO_EXC_tag* pScratch = &pSet[scratchIndex];
    for (int32_t& code : pParam->srcOperation) {
        code = 0;
    }
    // The search starts at layout 0 and keeps its place in the attempt, so this must be reset
    // before the first candidate is asked for.
    pParam->curLayout = 0;
    int accepted = 0;
    while (accepted == 0 && scmFindNextCheckedCandidate_exc(pInfo, pA, pB, pScratch, pParam) != 0) {
        // The source type check stands last because it fills in the attempt's source codes. An
        // accepted candidate therefore leaves its own codes behind, and none from a later one.
        accepted = scmCheckComboAndInstructionSequenceMoreLimitation_exc(pInfo, pScratch, pParam, nullptr) != 0 &&
                           scmCheckInstructionPredicateLimitation_exc(pInfo, pScratch, pParam, nullptr) != 0 &&
                           scmCheckRepeatCountLimitation_exc(pInfo, pScratch, pParam, nullptr) != 0 &&
                           scmCheckResourceAccessLimitation_exc(pInfo, pScratch, pParam, nullptr) != 0 &&
                           scmCheckSourceTypeLimitation_exc(pInfo, pScratch, pParam, nullptr) != 0
                       ? 1
                       : 0;
    }
    // Runs on success as well as on failure, since the scratch record served only the search. The
    // rollback after it is told the outcome.
    scmEndFindValidComboAndInstructionSequence_exc(pInfo, scratchIndex);
    scmRollBackChangedMov_exc(pInfo, pParam, accepted);
    return accepted;
}

// Judges a record as it stands, with no producer and consumer pair. A non-null pOut must have room
// for SCM_COMBINE_RESULT_WORDS words.
int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine, uint32_t* pOut) {
    uint32_t words[SCM_COMBINE_RESULT_WORDS] = {};
    uint32_t* pWords = pOut != nullptr ? pOut : words;
    // Words start at 1, so a word whose checks were not reached because an earlier one failed
    // reads as passed.
    for (uint32_t i = 0; i < SCM_COMBINE_RESULT_WORDS; ++i) {
        pWords[i] = 1;
    }
    // The operand checks record their repairs in an attempt of their own.
    COMBINE_CREATE_PARAM_tag scratchParam{};
    // Marks the attempt as having no forwarded value: no register, and a type of -1.
    scratchParam.fwdRegNo = SCM_NONE;
    scratchParam.fwdRegType = -1;
    uint32_t* const pLimits = &pWords[SCM_COMBINE_RESULT_LIMITS];
    uint32_t* const pOrder = &pWords[SCM_COMBINE_RESULT_ORDER];
    uint32_t* const pOperands = &pWords[SCM_COMBINE_RESULT_OPERANDS];
    // The chain stops at the first failure, which keeps a 0 in a word that several checks share.
    // Counts come first, since the others rely on them to stay within the arrays.
    return scmCheckComboAndInstructionCountLimitation_exc(pInfo, pCombine, nullptr, nullptr, pLimits) != 0 &&
                   scmCheckInstructionPredicateLimitation_exc(pInfo, pCombine, nullptr, pLimits) != 0 &&
                   scmCheckComboAndInstructionSequenceLimitation_exc(pInfo, pCombine, nullptr, nullptr, pOrder) != 0 &&
                   scmCheckComboAndInstructionSequenceMoreLimitation_exc(pInfo, pCombine, nullptr, pOrder) != 0 &&
                   scmCheckRepeatCountLimitation_exc(pInfo, pCombine, nullptr, pLimits) != 0 &&
                   scmCheckResourceAccessLimitation_exc(pInfo, pCombine, nullptr, pLimits) != 0 &&
                   scmCheckSourceTypeLimitation_exc(pInfo, pCombine, &scratchParam, pOperands) != 0
               ? 1
               : 0;
}

namespace {

// The group combine words of a chain's instructions, kept while a check builds a group of
// its own over them.
struct ChainLinks {
    // One place more than a group can hold, so a chain that is one instruction too long is still
    // saved in full.
    MIR_INST_EXC* inst[SCM_COMBINE_MEMBERS + 1];
    uint32_t combineIndex[SCM_COMBINE_MEMBERS + 1];
    uint32_t comboIndex[SCM_COMBINE_MEMBERS + 1];
    uint32_t count;
};

ChainLinks saveLinks(MIR_INST_EXC* pFirst) {
    ChainLinks links{};
    // Walks to the end of the chain or until the arrays are full, whichever comes first. A null
    // first instruction gives an empty set, and restoring that does nothing.
    for (MIR_INST_EXC* p = pFirst; p != nullptr && links.count <= SCM_COMBINE_MEMBERS; p = scmMirNextInGroup(p)) {
        links.inst[links.count] = p;
        links.combineIndex[links.count] = p->sched[SCM_SCHED_COMBINE_INDEX];
        links.comboIndex[links.count] = p->sched[SCM_SCHED_COMBO_INDEX];
        ++links.count;
    }
    return links;
}

void restoreLinks(const ChainLinks& links) {
    for (uint32_t i = 0; i < links.count; ++i) {
        links.inst[i]->sched[SCM_SCHED_COMBINE_INDEX] = links.combineIndex[i];
        links.inst[i]->sched[SCM_SCHED_COMBO_INDEX] = links.comboIndex[i];
    }
}

// Checks the group built over the chain and gives the record back, the chain's own group
// words as they were.
int checkBuiltGroup(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pBuilt, const ChainLinks& links, uint32_t* pOut) {
    // The words are put back on this path too, as the attempt to build may have touched them. The
    // caller's result words are left unwritten here, so only the return value tells of this
    // failure.
    if (pBuilt == nullptr) {
        restoreLinks(links);
        return 0;
    }
    const int valid = scmCheckCombineLimitation_exc(pInfo, pBuilt, pOut);
    scmFreeCombineInfo_exc(pBuilt, 1);
    // Restoring comes last so that nothing done while building, checking or freeing the record
    // remains in the words.
    restoreLinks(links);
    return valid;
}

}  // namespace

// Checks the instructions from pFirst to pLast as a single combo. Saving needs its own statement
// before the build, because the build happens while the call's arguments are evaluated.
int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast) {
    const ChainLinks links = saveLinks(pFirst);
    return checkBuiltGroup(pInfo, scmInitializeOneComboCombineInfo_exc(pInfo, nullptr, pFirst, pLast), links, nullptr);
}

// Checks the chain from pFirst on as a whole group and leaves its division into combos to the
// build. Result words are filled only if a record could be built.
int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, uint32_t* pOut) {
    const ChainLinks links = saveLinks(pFirst);
    return checkBuiltGroup(pInfo, scmInitializeCombineInfo_exc(pInfo, nullptr, pFirst, nullptr, 0), links, pOut);
}
