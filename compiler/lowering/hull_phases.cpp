/*
 * Lowers the phases of a D3D11 hull shader to MIR. The declaration phase picks how many instances
 * of a phase run side by side on a thread. Each later phase first closes the one before it, and
 * the closing step emits the outputs that are due. The program record carries the state between
 * calls: current phase, folding factor, instance counts, loop stack and end flag. Phases must
 * therefore arrive in program order, with scmHsEndLastPhase_exc after them. When no control-point
 * phase came before the first fork or join, a pass-through that copies the input control points is
 * generated instead.
 */
#include "compiler/lowering/hull_phases.h"

#include <bit>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/comparisons.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/discard.h"
#include "compiler/lowering/flow_control.h"
#include "compiler/lowering/integer_arithmetic.h"

namespace {

// HIR predicates: the lane mask of the phase instances and the active lanes.
constexpr uint32_t kLaneMaskPredicate = 4614;
constexpr uint32_t kActiveLanes = SCM_ACTIVE_LANES_HIR;
constexpr uint32_t kHirPredicateBase = 0x3000;  // MIR predicate = 4 × HIR predicate − this

// The patch a thread holds: registers it may spend on one patch.
constexpr uint32_t kRegistersPerThread = 288;
// Indexed by the folding mode. The mode goes into the hull-shader word and the factor into
// hsFolding, so the two must be written together.
constexpr uint32_t kFoldingFactors[3] = {1, 4, 16};

// The output control-point count in the hull-shader word.
constexpr uint32_t kControlPointShift = 6;
constexpr uint32_t kControlPointMask = 0x3F;

// The phase loop's head test (greater or equal) and the emit control words.
constexpr uint32_t kGreaterEqual = 3;
constexpr uint32_t kEmitAlways = 0x10;
constexpr uint32_t kEmitLast = 0x20;
constexpr uint32_t kEmitPatchConstants = 0x40;
// 33 is kEmitLast (32) plus the bit of channel x (1). The kEmitAlways bit is left out.
constexpr uint32_t kPassThroughLastEmit = 33;  // channel x, last
constexpr uint32_t kEmitIoGroup = 17;

// The pass-through reads the attribute count the driver keeps in constant buffer 19,
// element 0, channel x; its compare is an unsigned one (the HIR uge opcode).
constexpr uint32_t kAttributeCountBuffer = 19;
constexpr uint32_t kUgeOpcode = 208;
constexpr uint32_t kNonZeroTest = 0x380;

constexpr auto kX = scmSelectAll(0);

SCM_PROGRAM_INFO_EXC* programOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->programInfo; }

// hsLimit is the exponent of the lane count: 4 gives 16 lanes and 5 gives 32.
uint32_t laneCount(const SCM_SHADER_INFO_EXC* pInfo) { return 1u << pInfo->compilerInfo->hsLimit; }

uint32_t controlPoints(const SCM_SHADER_INFO_EXC* pInfo) {
    return (pInfo->hsWord >> kControlPointShift) & kControlPointMask;
}

// A factor of zero counts as one, so the phase loops never step by zero and an unset factor
// behaves like one instance per pass.
uint32_t foldingOf(const INSTR_DESCRIPTOR* pInst) {
    const uint32_t f = programOf(pInst)->hsFolding;
    return f != 0 ? f : 1;
}

// Asks the shader record for the mode, whereas foldingOf reads the factor in the program record.
// The declaration phase and the pass-through write both, which keeps the two answers in step.
bool folding(const INSTR_DESCRIPTOR* pInst) { return scmHsFoldingMode(pInst->owner) != 0; }

// The pattern of `count` ones repeated every `every` lanes over `lanes` lanes.
uint32_t repeatedPattern(uint32_t bits, uint32_t every, uint32_t lanes) {
    // `every` must not be zero or the loop would not end. Bits 0b0011 repeated every 4 lanes over
    // 16 lanes give 0x3333.
    uint64_t mask = 0;
    for (uint32_t i = 0; i < lanes; i += every) {
        mask |= static_cast<uint64_t>(bits) << i;
    }
    return static_cast<uint32_t>(mask);
}

// The 64-bit one lets count reach 32, where a 32-bit shift would be undefined. Count 3, every 4,
// over 16 lanes gives 0x7777.
uint32_t firstLanes(uint32_t count, uint32_t every, uint32_t lanes) {
    return repeatedPattern(static_cast<uint32_t>((1ull << count) - 1), every, lanes);
}

// Folding mode for a register need a on L lanes: none when a thread's registers hold a
// patch per lane, four instances side by side when they hold one per four lanes, else
// sixteen. A factor above the lane count would leave instances without a lane: no folding.
uint32_t foldingModeFor(uint32_t need, uint32_t lanes) {
    // `need` is a divisor and must not be zero. On 16 lanes a need of 10 allows 28 patches and no
    // folding, 42 allows 6 and gives mode 1, and 80 allows 3 and gives mode 2.
    const uint32_t patches = kRegistersPerThread / need;
    uint32_t mode = 2;
    if (patches >= lanes) {
        mode = 0;
    } else if (patches >= lanes / 4) {
        mode = 1;
    }
    // With 8 lanes, for instance, mode 2 would want 16 lanes per group, so the result falls back
    // to 0.
    return kFoldingFactors[mode] > lanes ? 0 : mode;
}

// Generated instructions start from a copy of the HIR instruction being lowered. The original
// keeps its own operands and predicate for the workers that still need it.
INSTR_DESCRIPTOR derived(const INSTR_DESCRIPTOR* pInst, uint32_t operands) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, operands);
    return copy;
}

// The register type is written last, because it has to replace the one that belongs to a
// temporary.
void deriveDstRegister(INSTR_DESCRIPTOR* pCopy, uint32_t regType, uint32_t regNum, uint32_t mask) {
    scmDeriveDstTemp(pCopy, regNum, mask);
    pCopy->dst[0].regType = regType;
}

// The lane-mask predicate 4614 becomes 4 × 4614 − 12288 = 6168. HIR numbers below 3072 would wrap
// around.
uint32_t mirPredicate(uint32_t hirPredicate) { return 4 * hirPredicate - kHirPredicateBase; }

// Covers the half-open range from pFirst up to, but not including, pEnd. Callers save the cursor
// before emitting and pass the advanced cursor as the end, so an instruction that lowers to
// several MIR records gets the predicate on each of them.
void predicateOn(MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd, uint32_t hirPredicate) {
    for (MIR_INST_EXC* p = pFirst; p != nullptr && p != pEnd; p = p->nextInst) {
        p->pred[0] = {mirPredicate(hirPredicate), 1, 0};
    }
}

// Identifier register T.x := 0, or each lane's number when instances run side by side.
bool setIdentifier(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t idType,
                   MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR first = derived(pInst, SCM_OPERANDS_DS0);
    deriveDstRegister(&first, idType, 0, 0x1);
    scmDeriveSrcImmediate(&first, 0, 0);
    // With folding the lanes start at different instances, so one constant cannot serve them and
    // ENUM fills the identifier instead. The phase is also recorded as having conditional flow.
    if (folding(pInst)) {
        programOf(pInst)->hasCondFlow = 1;
        return scmENUMWorker_exc(pCompiler, &first, ppCursor) != 0;
    }
    return scmMovImmWorker_exc(pCompiler, &first, ppCursor) != 0;
}

// ---- emission --------------------------------------------------------------------------

// One emit: what it reads (register type, number and lane), its control word, the
// channels it covers from that lane and their count − 1, and its HIR predicate.
struct HsEmit {
    uint32_t regType;
    uint32_t regNum;
    uint32_t lane;
    // Made of slot << 10, the emit flags and one channel bit for the first channel. Slot 2,
    // channel y of the patch constants gives 2048 + 16 + 64 + 2 = 2130.
    uint32_t control;
    // Relative to `lane`: bit 0 stands for the first channel read, not for x.
    uint32_t channelMask;
    uint32_t count;
    uint32_t predicate;
};

bool emitOne(const INSTR_DESCRIPTOR* pInst, const HsEmit& e, uint32_t opcode, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR emit = derived(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&emit, 0, 0x1);
    scmDeriveSrcRegister(&emit, 0, e.regType, e.regNum, scmSelectAll(e.lane).s);
    scmDeriveSrcImmediate(&emit, 1, e.control);
    emit.srcChannelMask = static_cast<uint8_t>(e.channelMask);
    emit.replicationCount = e.count;
    // Saved before decoding, since the decoder moves the cursor on and the predicate has to be set
    // on what it emitted here.
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scmDecodeHir_DS0S1_exc(&emit, opcode, ppCursor)) {
        return false;
    }
    predicateOn(pMir, *ppCursor, e.predicate);
    return true;
}

// The last emit ends the program's outputs in the control-point and join phases, and at
// the end of the main routine.
bool marksLastEmit(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t phase) {
    // A fork phase alone does not qualify, because a join phase may still emit after it. It does
    // once scmHsEndLastPhase_exc has set hsEndFlag.
    return phase == SCM_HS_PHASE_CONTROL_POINT || phase == SCM_HS_PHASE_JOIN || pProgram->hsEndFlag != 0;
}

// Index into the two-entry per-phase arrays of the program record. Whatever is not a fork phase
// uses the join entry.
uint32_t phaseIndex(uint32_t phase) { return phase == SCM_HS_PHASE_FORK ? 0 : 1; }

// Channels of slot n that the current fork or join phase writes and leaves in their
// registers: those of its output index ranges left through EMIT when they were written.
uint32_t writtenChannels(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t phase, uint32_t slot) {
    // The written masks hold 32 slots in four words. Callers can ask beyond that, when a folded
    // group runs past the end or when the slot map is walked, and get no channels.
    if (slot >= 32) {
        return 0;
    }
    // Each word packs eight slots of four bits. Slot 10 is found in word 1 at bits 8 to 11.
    const uint32_t written = (pProgram->hsWrittenOutputs[phaseIndex(phase)][slot / 8] >> (4 * (slot % 8))) & 0xF;
    return written & ~scmHsRangedChannels(pProgram, phase, slot);
}

bool anyRangedChannel(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t phase) {
    const uint32_t* ranged = pProgram->hsRangedOutputs[phaseIndex(phase)];
    return (ranged[0] | ranged[1] | ranged[2] | ranged[3]) != 0;
}

uint32_t declaredChannels(const INPUT_MAPPING_EXC& map, uint32_t slot) {
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        mask |= (map.entries[slot][c].laneFlags & SCM_IO_DECLARED) ? 1u << c : 0;
    }
    return mask;
}

// Fork and join phases share one patch-constant map, so a declaration cannot tell which of them
// owes a channel; the written set kept per phase decides that. Control points emit what is
// declared.
uint32_t emittedChannels(const SCM_SHADER_INFO_EXC* pInfo, const INPUT_MAPPING_EXC& map, uint32_t phase,
                         uint32_t slot) {
    if (phase == SCM_HS_PHASE_CONTROL_POINT) {
        return declaredChannels(map, slot);
    }
    if (phase == SCM_HS_PHASE_FORK || phase == SCM_HS_PHASE_JOIN) {
        return writtenChannels(pInfo->programInfo, phase, slot);
    }
    return 0xF;
}

// The mask must not be zero, as its trailing-zero count of 32 would be an invalid shift. 0b0110
// shifts down to 0b11, and 3 & 4 is 0, so it is contiguous; for 0b0101, 5 & 6 is 4, so it is not.
bool contiguous(uint32_t mask) {
    const uint32_t run = mask >> std::countr_zero(mask);
    return (run & (run + 1)) == 0;
}

// The vertical emits of one slot: one for a contiguous channel set, else one per channel.
void planSlot(std::vector<HsEmit>& plan, uint32_t slot, uint32_t channels, uint32_t group, uint32_t predicate) {
    const uint32_t base = slot << 10 | kEmitAlways | group;
    if (contiguous(channels)) {
        const uint32_t e = static_cast<uint32_t>(std::countr_zero(channels));
        const uint32_t n = static_cast<uint32_t>(std::popcount(channels));
        // Channels yz (0b0110) give one emit starting at lane 1, with channel mask 0b11 and count
        // 1, that is two channels.
        plan.push_back({SCM_HIR_OUTPUT, slot, e, base | 1u << e, channels >> e, n - 1, predicate});
        return;
    }
    // Takes the lowest set bit and clears it each time round. Channels x and z (0b0101) become two
    // emits of one channel each.
    for (uint32_t mask = channels; mask != 0; mask &= mask - 1) {
        const uint32_t c = static_cast<uint32_t>(std::countr_zero(mask));
        plan.push_back({SCM_HIR_OUTPUT, slot, c, base | 1u << c, 1, 0, predicate});
    }
}

// The slots are planned in full before anything is emitted, because only then is it known which
// emit comes last and must carry kEmitLast. An empty plan emits nothing and still succeeds.
bool emitPlan(const INSTR_DESCRIPTOR* pInst, std::vector<HsEmit>& plan, bool last, MIR_INST_EXC** ppCursor) {
    if (last && !plan.empty()) {
        plan.back().control |= kEmitLast;
    }
    for (const HsEmit& e : plan) {
        if (!emitOne(pInst, e, EU_EMIT, ppCursor)) {
            return false;
        }
    }
    return true;
}

// ---- folded emission -------------------------------------------------------------------

// One folded emit: the first slot of its group of F, the channel and the lanes it runs on.
struct FoldedEmit {
    uint32_t first;
    uint32_t channel;
    uint32_t lanes;
};

// Walks the patch-constant slots in groups of F, with one emit per group and channel, where lane i
// of a group handles slot first + i. The factor must not be zero or the walk would not advance.
// Emits of one group stay adjacent, which lets scmHsFoldingEmitOutput_exc share one temporary
// between them.
std::vector<FoldedEmit> planFolded(SCM_SHADER_INFO_EXC* pInfo, uint32_t full) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t f = pProgram->hsFolding;
    const uint32_t q = pProgram->hsOutputHighest[1];
    const uint32_t lanes = laneCount(pInfo);
    std::vector<FoldedEmit> plan;
    for (uint32_t c = 0; c <= q; c += f) {
        // The last group may be partly filled. With highest slot 5 and F = 4, the group starting
        // at 4 holds two slots, so on 16 lanes only 0x3333 may emit.
        const uint32_t d = q < c + f - 1 ? firstLanes(q - c + 1, f, lanes) : full;
        for (uint32_t j = 0; j < 4; ++j) {
            const uint32_t active = d & scmGetChannelActiveMask(pInfo, c, j);
            // A channel that no slot of the group has written produces no emit at all.
            if (active != 0) {
                plan.push_back({c, j, active});
            }
        }
    }
    return plan;
}

// t.j := output register (first + fork-instance identifier.x), channel j.
bool readInstanceOutput(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
                        const FoldedEmit& e, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = derived(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&move, t, 1u << e.channel);
    scmDeriveSrcRegister(&move, 0, SCM_HIR_OUTPUT, e.first, scmSelectAll(e.channel).s);
    // The register number is relative, so each lane reads the output of its own slot: in a group
    // that starts at 4, the lane whose identifier is 2 reads slot 6.
    move.src[0].addrFlags = SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION;
    scmDeriveSrcRegister(&move, scmHirIndexSlot(0), SCM_HIR_HS_FORK_INSTANCE_ID, 0, kX.s);
    // The source patch has to run before the move, since it deals with the relative index and may
    // emit code that the move depends on.
    return scmMirSourcePatch_exc(pCompiler, &move, ppCursor) && scmFMovWorker_exc(pCompiler, &move, ppCursor);
}

// ---- phase transitions -----------------------------------------------------------------

bool endControlPointPhase(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The emit belongs inside the loop and so comes before the loop end. In the other order the
    // outputs would leave once after the loop instead of on each pass.
    return scmEmitHsControlPointWorker_exc(pCompiler, pInst, ppCursor) &&
           scmHsEndLoopForPhase_exc(pCompiler, pInst, ppCursor, SCM_HIR_HS_CONTROL_POINT_ID,
                                    controlPoints(pInst->owner));
}

bool endForkLoop(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmHsEndLoopForPhase_exc(pCompiler, pInst, ppCursor, SCM_HIR_HS_FORK_INSTANCE_ID,
                                    programOf(pInst)->forkInstances);
}

// What closes the previous phase when a fork (join false) or join phase opens.
bool closePreviousPhase(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, bool join,
                        MIR_INST_EXC** ppCursor) {
    // A fork that follows a fork only ends the loop, and the patch constants written so far wait.
    // They are emitted when a join phase opens or, failing that, at the end of the last phase.
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    switch (pProgram->hsPhase) {
    case SCM_HS_PHASE_DECLS: return scmAddControlPointPassThrough_exc(pCompiler, pInst, ppCursor) != 0;
    case SCM_HS_PHASE_CONTROL_POINT: return endControlPointPhase(pCompiler, pInst, ppCursor);
    case SCM_HS_PHASE_FORK:
        return endForkLoop(pCompiler, pInst, ppCursor) &&
               (!join || scmEmitHsPatchConstantWorker_exc(pCompiler, pInst, ppCursor));
    default:
        return !join || scmHsEndLoopForPhase_exc(pCompiler, pInst, ppCursor, SCM_HIR_HS_JOIN_INSTANCE_ID,
                                                 pProgram->joinInstances);
    }
}

// A fork (join false) or join phase opens: the previous phase closes, and the new one has
// no instances until its instance count.
int openPatchConstantPhase(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, bool join,
                           MIR_INST_EXC** ppCursor) {
    // Must run before the phase and the count change, because the closing code reads both to
    // choose what to emit and whether a loop is open.
    if (!closePreviousPhase(pCompiler, pInst, join, ppCursor)) {
        return 0;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    // Clearing the count also matters at the close: no instance count means no loop was started,
    // and scmHsEndLoopForPhase_exc with 0 instances closes none.
    pProgram->hsPhase = join ? SCM_HS_PHASE_JOIN : SCM_HS_PHASE_FORK;
    (join ? pProgram->joinInstances : pProgram->forkInstances) = 0;
    return 1;
}

// A fork or join instance count: the phase's loop starts, and with folding the lanes
// beyond the count are masked off.
int startInstances(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t idType,
                   uint32_t SCM_PROGRAM_INFO_EXC::*pCount, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    const uint32_t count = pInst->src[0].srcValue[0];
    // Kept for the closing side, which must pass the same count to scmHsEndLoopForPhase_exc to
    // reach the same decision about the loop. Opening the phase resets it, so the instance count
    // has to come after the phase instruction.
    pProgram->*pCount = count;
    if (!scmHsStartLoopForPhase_exc(pCompiler, pInst, ppCursor, idType, count)) {
        return 0;
    }
    const uint32_t f = foldingOf(pInst);
    // Applies when a single pass has spare lanes: 3 instances with factor 4 on 16 lanes give the
    // mask 0x7777. At a count of F or more, the first pass fills each group.
    if (folding(pInst) && count > 1 && count < f) {
        return scmHsGeneratePredMaskWorker(pCompiler, pInst, ppCursor, firstLanes(count, f, laneCount(pInst->owner)),
                                           kLaneMaskPredicate);
    }
    return 1;
}

}  // namespace

// ---- the phase workers -----------------------------------------------------------------

int scmHsDclPhaseWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    // Shaders compiled for more lanes than the hull-shader lowering supports are refused before
    // any state is written.
    if (pCompiler->hsLimit > SCM_HS_MAX_LANE_EXPONENT) {
        return 0;
    }
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    pProgram->hsPhase = SCM_HS_PHASE_DECLS;
    const uint32_t p = pProgram->hsOutputHighest[0];
    const uint32_t q = pProgram->hsOutputHighest[1];
    // Registers for the control-point outputs, with the control points rounded up to groups of
    // four, plus the patch constants in groups of four slots. Highest output 9, 16 control points
    // and highest patch constant 7 need 10 × 4 + 2 = 42. Both highest slots must already be known
    // here.
    const uint32_t need = (p + 1) * ((controlPoints(pInfo) + 3) / 4) + (q + 4) / 4;
    pInfo->hsRegisterNeed = need;
    const uint32_t mode = foldingModeFor(need, laneCount(pInfo));
    pInfo->hsWord = (pInfo->hsWord & ~(SCM_HS_FOLDING_MODE | SCM_HS_STATE_BIT_20)) | mode << SCM_HS_FOLDING_SHIFT;
    pProgram->hsFolding = kFoldingFactors[mode];
    pProgram->instanceLimit = kFoldingFactors[mode];
    pProgram->forkInstances = 0;
    pProgram->joinInstances = 0;
    // Folded emits read the patch constants through an instance index, as readInstanceOutput does,
    // rather than by fixed register numbers.
    if (mode != 0) {
        pInfo->headerFlags |= SCM_HDR_PATCH_CONSTANTS_INDEXED;
    }
    return 1;
}

int scmHsCpPhaseWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!scmHsStartLoopForPhase_exc(pCompiler, pInst, ppCursor, SCM_HIR_HS_CONTROL_POINT_ID,
                                    controlPoints(pInst->owner))) {
        return 0;
    }
    // The next phase instruction, or scmHsEndLastPhase_exc, reads this to learn that control-point
    // outputs and their loop are still open.
    programOf(pInst)->hsPhase = SCM_HS_PHASE_CONTROL_POINT;
    return 1;
}

int scmHsForkPhaseWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return openPatchConstantPhase(pCompiler, pInst, false, ppCursor);
}

int scmHsJoinPhaseWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return openPatchConstantPhase(pCompiler, pInst, true, ppCursor);
}

int scmDclForkInstancesWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                  MIR_INST_EXC** ppCursor) {
    return startInstances(pCompiler, pInst, SCM_HIR_HS_FORK_INSTANCE_ID, &SCM_PROGRAM_INFO_EXC::forkInstances,
                          ppCursor);
}

int scmDclJoinInstancesWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                  MIR_INST_EXC** ppCursor) {
    return startInstances(pCompiler, pInst, SCM_HIR_HS_JOIN_INSTANCE_ID, &SCM_PROGRAM_INFO_EXC::joinInstances,
                          ppCursor);
}

// ---- phase loops -----------------------------------------------------------------------

// The loop level is pushed without loop-nest links: the loop optimisations leave phase
// loops alone.
int scmHsStartLoopForPhase_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                               uint32_t idType, uint32_t instances) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    // Done even when no loop follows, because the phase body may read its identifier either way.
    if (!setIdentifier(pCompiler, pInst, idType, ppCursor)) {
        return 0;
    }
    // One pass covers the instances, so no level is pushed. scmHsEndLoopForPhase_exc repeats this
    // test and must come to the same answer, or it would close a loop that belongs to someone
    // else. Factor 4 with 3 instances needs no loop; with 10 it takes three passes.
    if (foldingOf(pInst) >= instances) {
        return 1;
    }
    if (pProgram->loopDepth >= SCM_FLOW_NESTING) {
        return 0;
    }
    // The head test compares two registers, so the instance count is loaded into a temporary. It
    // sits ahead of the loop head and is not reloaded on each pass.
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR count = derived(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&count, t, 0x1);
    scmDeriveSrcImmediate(&count, 0, instances);
    if (!scmMovImmWorker_exc(pCompiler, &count, ppCursor)) {
        return 0;
    }
    SCM_LOOP_ENTRY_EXC& entry = pProgram->loopStack[pProgram->loopDepth++];
    // The cursor is the record that the branch below will fill, so the head of the loop is its
    // exit test.
    MIR_INST_EXC* pHead = *ppCursor;
    entry = {pHead, t, SCM_NONE, nullptr, nullptr};
    pHead->flowKind = SCM_FLOW_LOOP;
    INSTR_DESCRIPTOR test = derived(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveSrcRegister(&test, 0, idType, 0, kX.s);
    scmDeriveSrcTemp(&test, 1, t, kX.s);
    test.controls = kGreaterEqual;
    // Leaves the loop when the identifier has reached the count. The target stays pending until
    // the loop is closed. scmGenerateBranch_exc returns 0 on success, the reverse of the workers'
    // convention, hence the inversion.
    return scmGenerateBranch_exc(pCompiler, &test, ppCursor, EU_IB, nullptr) == 0 ? 1 : 0;
}

int scmHsEndLoopForPhase_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                             uint32_t idType, uint32_t instances) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    const uint32_t f = foldingOf(pInst);
    // The same test as at the start of the loop; nothing was pushed, so there is nothing to close.
    if (f >= instances) {
        return 1;
    }
    if (pProgram->loopDepth == 0) {
        return 0;
    }
    // Has to come before the step is emitted: continues then land on the increment. If they
    // skipped it, the identifier would not advance and the loop could run forever.
    scmResolveLoopContinuation_exc(pProgram, *ppCursor);
    INSTR_DESCRIPTOR step = derived(pInst, SCM_OPERANDS_DS0S1);
    deriveDstRegister(&step, idType, 0, 0x1);
    scmDeriveSrcRegister(&step, 0, idType, 0, kX.s);
    // Each pass has handled F instances, so the identifier moves on by F and not by one. In a
    // folded phase this keeps the lanes' offsets from each other.
    scmDeriveSrcImmediate(&step, 1, f);
    if (!scmAddIImmWorker_exc(pCompiler, &step, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR back = derived(pInst, SCM_OPERANDS_DS0S1);
    scmCloseInnermostLoop_exc(pCompiler, &back, SCM_FLOW_LOOP_END, ppCursor);
    return 1;
}

// ---- lane masks ------------------------------------------------------------------------

int scmHsGeneratePredMaskWorker(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                unsigned int mask, unsigned int predicate) {
    // Loads the constant mask into the predicate and then ANDs it with the active lanes, so a lane
    // that is not running stays off even where its mask bit is set. Successive calls may reuse one
    // predicate, but each call overwrites the mask before it.
    MIR_INST_EXC* pFirst = *ppCursor;
    INSTR_DESCRIPTOR move = derived(pInst, SCM_OPERANDS_DS0);
    deriveDstRegister(&move, SCM_HIR_PREDICATE, predicate, 0x1);
    scmDeriveSrcImmediate(&move, 0, mask);
    INSTR_DESCRIPTOR live = derived(pInst, SCM_OPERANDS_DS0S1);
    deriveDstRegister(&live, SCM_HIR_PREDICATE, predicate, 0x1);
    scmDeriveSrcRegister(&live, 0, SCM_HIR_PREDICATE, predicate, kX.s);
    scmDeriveSrcRegister(&live, 1, SCM_HIR_PREDICATE, kActiveLanes, kX.s);
    if (!scmMovImmWorker_exc(pCompiler, &move, ppCursor) || !scmAndWorker_exc(pCompiler, &live, ppCursor)) {
        return 0;
    }
    // Both instructions are marked as lane-mask code, using the cursor saved at the top as the
    // start of the range.
    for (MIR_INST_EXC* p = pFirst; p != nullptr && p != *ppCursor; p = p->nextInst) {
        scmSetMirFlag(p, SCM_MIRF_LANE_MASK, true);
    }
    return 1;
}

uint32_t scmGetChannelActiveMask(SCM_SHADER_INFO_EXC* pInfo, unsigned int first, unsigned int channel) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t f = pProgram->hsFolding != 0 ? pProgram->hsFolding : 1;
    const uint32_t phase = pProgram->hsPhase == SCM_HS_PHASE_FORK ? SCM_HS_PHASE_FORK : SCM_HS_PHASE_JOIN;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < f; ++i) {
        // Bit i stands for slot first + i. With F = 4, if slots 4 and 6 of the group at 4 write
        // the channel, the bits are 0b0101 and the mask over 16 lanes is 0x5555.
        bits |= ((writtenChannels(pProgram, phase, first + i) >> channel) & 1) << i;
    }
    return repeatedPattern(bits, f, laneCount(pInfo));
}

// ---- outputs ---------------------------------------------------------------------------

int scmHsEndLastPhase_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    // Set before anything is emitted, because the emitters read it to decide whether their final
    // emit ends the outputs.
    pProgram->hsEndFlag = 1;
    if (pProgram->hsPhase == SCM_HS_PHASE_CONTROL_POINT) {
        return endControlPointPhase(pCompiler, pInst, ppCursor) ? 1 : 0;
    }
    const bool fork = pProgram->hsPhase == SCM_HS_PHASE_FORK;
    const uint32_t idType = fork ? SCM_HIR_HS_FORK_INSTANCE_ID : SCM_HIR_HS_JOIN_INSTANCE_ID;
    const uint32_t count = fork ? pProgram->forkInstances : pProgram->joinInstances;
    // Here the loop closes first and the emits follow, the opposite of the control-point phase:
    // patch constants are collected over the instances and sent once.
    return scmHsEndLoopForPhase_exc(pCompiler, pInst, ppCursor, idType, count) &&
           scmEmitHsOutputsWorker_exc(pCompiler, pInst, ppCursor);
}

int scmEmitHsOutputsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (programOf(pInst)->hsPhase == SCM_HS_PHASE_CONTROL_POINT) {
        return scmEmitHsControlPointWorker_exc(pCompiler, pInst, ppCursor);
    }
    return scmEmitHsPatchConstantWorker_exc(pCompiler, pInst, ppCursor);
}

int scmEmitHsControlPointWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                    MIR_INST_EXC** ppCursor) {
    const uint32_t cp = controlPoints(pInst->owner);
    const uint32_t f = foldingOf(pInst);
    uint32_t predicate = kActiveLanes;
    // With fewer control points than the factor, the spare lanes of each group must not emit.
    // Three control points at factor 4 on 16 lanes give 0x7777.
    if (folding(pInst) && cp < f) {
        if (!scmHsGeneratePredMaskWorker(pCompiler, pInst, ppCursor, firstLanes(cp, f, laneCount(pInst->owner)),
                                         kLaneMaskPredicate)) {
            return 0;
        }
        predicate = kLaneMaskPredicate;
    }
    return scmHsVerticalEmitOutput_exc(pCompiler, pInst, ppCursor, static_cast<int>(programOf(pInst)->hsPhase),
                                       predicate);
}

int scmEmitHsPatchConstantWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                     MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (!folding(pInst)) {
        return scmHsVerticalEmitOutput_exc(pCompiler, pInst, ppCursor, static_cast<int>(pProgram->hsPhase),
                                           kActiveLanes);
    }
    const uint32_t k = phaseIndex(pProgram->hsPhase);
    uint32_t slots = 0;
    for (uint32_t slot = 0; slot < 32; ++slot) {
        slots |= writtenChannels(pProgram, pProgram->hsPhase, slot) != 0 ? 1u << slot : 0;
    }
    // One bit per slot that still has channels to emit: slots 0 and 5 give 0x21. Channels already
    // sent through index ranges do not count.
    pProgram->hsWrittenSlots[k] = slots;
    return scmHsFoldingEmitOutput_exc(pCompiler, pInst, ppCursor);
}

int scmHsVerticalEmitOutput_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor, int phase,
                                unsigned int predicate) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t p = static_cast<uint32_t>(phase);
    // This local flag hides the controlPoints function for the rest of the method.
    const bool controlPoints = p == SCM_HS_PHASE_CONTROL_POINT;
    const INPUT_MAPPING_EXC& map = controlPoints ? pInfo->outputMap : pInfo->patchConstMap;
    const uint32_t group = controlPoints ? 0 : kEmitPatchConstants;
    std::vector<HsEmit> plan;
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
        const uint32_t channels = scmIoSlotHas(&map, slot, SCM_IO_DECLARED) ? emittedChannels(pInfo, map, p, slot) : 0;
        if (channels != 0) {
            planSlot(plan, slot, channels, group, predicate);
        }
    }
    const bool last = marksLastEmit(pInfo->programInfo, p);
    // The control word here is 64 + 1 = 65, and emitPlan raises it to 97. Without this entry the
    // plan would stay empty and no emit would carry the last mark.
    if (last && plan.empty() && !controlPoints && anyRangedChannel(pInfo->programInfo, p)) {
        // Every patch constant left when it was written: an emit that sends nothing (no
        // valid mark) still ends the patch's outputs, as the pass-through's last one does.
        plan.push_back({SCM_HIR_OUTPUT, 0, 0, group | 1, 1, 0, predicate});
    }
    return emitPlan(pInst, plan, last, ppCursor) ? 1 : 0;
}

int scmHsFoldingEmitOutput_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // The identifier is filled again because the phase loop may have advanced it past the count.
    // The fork identifier serves as the index for join outputs too, since readInstanceOutput reads
    // that register in both cases.
    INSTR_DESCRIPTOR lanes = derived(pInst, SCM_OPERANDS_DS0);
    deriveDstRegister(&lanes, SCM_HIR_HS_FORK_INSTANCE_ID, 0, 0x1);
    scmDeriveSrcImmediate(&lanes, 0, 0);
    if (!scmENUMWorker_exc(pCompiler, &lanes, ppCursor)) {
        return 0;
    }
    // Must match the width of the planned masks. On 16 lanes they have at most 16 bits, so a
    // comparison with 32 ones would never find a full group.
    const uint32_t full = laneCount(pInfo) == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    const std::vector<FoldedEmit> plan = planFolded(pInfo, full);
    const bool last = pProgram->hsPhase == SCM_HS_PHASE_JOIN || pProgram->hsEndFlag != 0;
    uint32_t t = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const FoldedEmit& e = plan[i];
        // A new temporary for each group of slots. The channels of one group go to different
        // components of the same register.
        t = i == 0 || plan[i - 1].first != e.first ? scmNextTmpRegNo_exc(pInfo) : t;
        uint32_t predicate = kActiveLanes;
        // A full group can use the standing active-lanes predicate and spares the two mask
        // instructions. Otherwise the mask is rebuilt right before the emit that uses it, since
        // the emits share one predicate register.
        if (e.lanes != full) {
            if (!scmHsGeneratePredMaskWorker(pCompiler, pInst, ppCursor, e.lanes, kLaneMaskPredicate)) {
                return 0;
            }
            predicate = kLaneMaskPredicate;
        }
        // Names the first slot of the group only. For the group at 4, channel y, this is 4096 + 16
        // + 64 + 2 = 4178.
        uint32_t control = e.first << 10 | kEmitAlways | kEmitPatchConstants | 1u << e.channel;
        control |= last && i + 1 == plan.size() ? kEmitLast : 0;
        const HsEmit emit{SCM_HIR_TEMP, t, e.channel, control, 1, 0, predicate};
        if (!readInstanceOutput(pCompiler, pInst, t, e, ppCursor) || !emitOne(pInst, emit, EU_EMIT, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

// ---- the pass-through ------------------------------------------------------------------

namespace {

// r.x := c.x ≥ the attribute count (unsigned); breakc on r.x.
bool breakAtAttributeCount(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t c, uint32_t r,
                           MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_RESOURCE_DECL_EXC& buffer = pInfo->resourceDecls[kAttributeCountBuffer];
    // The shader itself need not declare this buffer, so it is marked as used and given at least
    // one constant. A larger count that is already there is kept.
    buffer.used = 1;
    buffer.constantCount = buffer.constantCount != 0 ? buffer.constantCount : 1;
    INSTR_DESCRIPTOR compare = derived(pInst, SCM_OPERANDS_DS0S1);
    compare.opcode = kUgeOpcode;
    scmDeriveDstTemp(&compare, r, 0x1);
    scmDeriveSrcTemp(&compare, 0, c, kX.s);
    scmDeriveSrcRegister(&compare, 1, SCM_HIR_CONST_BUFFER, 0, kX.s);
    compare.src[1].index0 = kAttributeCountBuffer;
    INSTR_DESCRIPTOR leave = derived(pInst, SCM_OPERANDS_DS0);
    // Drops the destination that the operand set brought along: the conditional break has source 0
    // alone.
    leave.instFlags = scmHirHasSrc(0);
    scmDeriveSrcTemp(&leave, 0, r, kX.s);
    leave.controls = kNonZeroTest;
    // The break needs an open loop, so scmDX10LoopWorker_exc must have run before this is called.
    return scmIgeWorker_exc(pCompiler, &compare, ppCursor) && scmBreakCWorker_exc(pCompiler, &leave, ppCursor);
}

// d := input control point [output control-point id.x][c.x]; EMIT_IO of d at attribute c.
bool copyAttribute(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t c, uint32_t d,
                   MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR read = derived(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&read, d, 0xF);
    scmDeriveSrcRegister(&read, 0, SCM_HIR_INPUT_CONTROL_POINT, 0, SCM_SELECT_XYZW);
    // Two indices are relative: the control point comes from the output control-point identifier,
    // and the attribute from the counter c.
    read.src[0].addrFlags = SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION;
    scmDeriveSrcTemp(&read, scmHirIndexSlot(0), c, kX.s);
    scmDeriveSrcRegister(&read, scmHirFirstIndexSlot(0), SCM_HIR_HS_CONTROL_POINT_ID, 0, kX.s);
    if (!scmMirSourcePatch_exc(pCompiler, &read, ppCursor) || !scmFMovWorker_exc(pCompiler, &read, ppCursor)) {
        return false;
    }
    INSTR_DESCRIPTOR emit = derived(pInst, SCM_OPERANDS_DS0S1S2);
    scmDeriveDstTemp(&emit, 0, 0x1);
    scmDeriveSrcTemp(&emit, 0, d, SCM_SELECT_XYZW);
    scmDeriveSrcImmediate(&emit, 1, kEmitIoGroup);
    scmDeriveSrcTemp(&emit, 2, c, kX.s);
    emit.srcChannelMask = 0xF;
    // The count is stored less one, so 3 covers the four channels of the mask 0xF.
    emit.replicationCount = 3;
    MIR_INST_EXC* pEmit = *ppCursor;
    if (!scmDecodeHir_DS0S1S2_exc(&emit, EU_EMIT_IO, ppCursor)) {
        return false;
    }
    predicateOn(pEmit, *ppCursor, kActiveLanes);
    return true;
}

}  // namespace

int scmAddControlPointPassThrough_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                      MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    // Folding is switched off in both records before the loop starts. The control-point loop then
    // steps by one, and the fork and join phases that follow also run unfolded.
    pInfo->hsWord = (pInfo->hsWord & ~SCM_HS_FOLDING_MODE) | SCM_HS_PASS_THROUGH;
    programOf(pInst)->hsFolding = 1;
    const uint32_t cp = controlPoints(pInfo);
    if (!scmHsStartLoopForPhase_exc(pCompiler, pInst, ppCursor, SCM_HIR_HS_CONTROL_POINT_ID, cp)) {
        return 0;
    }
    const uint32_t c = scmNextTmpRegNo_exc(pInfo);
    const uint32_t r = scmNextTmpRegNo_exc(pInfo);
    const uint32_t d = scmNextTmpRegNo_exc(pInfo);
    // The counter is cleared inside the control-point loop, so the attribute copy starts again
    // from 0 for each control point.
    INSTR_DESCRIPTOR start = derived(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&start, c, 0x1);
    scmDeriveSrcImmediate(&start, 0, 0);
    INSTR_DESCRIPTOR loop = derived(pInst, 0);
    // The exit test comes before the copy, so an attribute count of zero copies nothing.
    if (!scmMovImmWorker_exc(pCompiler, &start, ppCursor) || !scmDX10LoopWorker_exc(pCompiler, &loop, ppCursor) ||
        !breakAtAttributeCount(pCompiler, pInst, c, r, ppCursor) || !copyAttribute(pCompiler, pInst, c, d, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR next = derived(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&next, c, 0x1);
    scmDeriveSrcTemp(&next, 0, c, kX.s);
    scmDeriveSrcImmediate(&next, 1, 1);
    if (!scmIaddWorker_exc(pCompiler, &next, ppCursor) || !scmDX10EndLoopWorker_exc(pCompiler, &loop, ppCursor)) {
        return 0;
    }
    // Ends the outputs of this control point. It stands after the attribute loop but inside the
    // control-point loop, so it also runs when no attribute was copied.
    const HsEmit last{SCM_HIR_TEMP, d, 0, kPassThroughLastEmit, 1, 0, kActiveLanes};
    return emitOne(pInst, last, EU_EMIT, ppCursor) &&
           scmHsEndLoopForPhase_exc(pCompiler, pInst, ppCursor, SCM_HIR_HS_CONTROL_POINT_ID, cp);
}

int scmENUMWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmDecodeHir_DS0_exc(pInst, EU_ENUM, ppCursor);
}

// All ones written to shared-memory word 4095 of the lane's block and read back, both on
// the live lanes: a hull shader that does this shows the unit a shared-memory access.
int scmAddFakedSMForHS_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    constexpr uint32_t kAllOnes = 0xFFFFFFFF, kLastWord = 4095;
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR ones = derived(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&ones, t, 0x1);
    scmDeriveSrcImmediate(&ones, 0, kAllOnes);
    if (!scmMovImmWorker_exc(pCompiler, &ones, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR write = derived(pInst, SCM_OPERANDS_DS0S1S2);
    scmDeriveDstTemp(&write, 0, 0x1);
    // The store produces no result, so its destination becomes the null register.
    write.dst[0].regType = SCM_HIR_NULL;
    scmDeriveSrcTemp(&write, 0, t, kX.s);
    scmDeriveSrcTemp(&write, 1, t, kX.s);
    scmDeriveSrcImmediate(&write, 2, kLastWord);
    INSTR_DESCRIPTOR read = derived(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&read, t, 0x1);
    scmDeriveSrcTemp(&read, 0, t, kX.s);
    scmDeriveSrcImmediate(&read, 1, kLastWord);
    // The store comes first and the load second; the load overwrites t with what it reads back.
    for (auto [pAccess, opcodeWord] : {std::pair{&write, EU_SM_WR_IND}, std::pair{&read, EU_SM_RD_IND}}) {
        MIR_INST_EXC* pMir = *ppCursor;
        // The store has three sources and the load two, so each needs its own decoder.
        const int emitted = opcodeWord == EU_SM_RD_IND ? scmDecodeHir_DS0S1_exc(pAccess, opcodeWord, ppCursor)
                                                       : scmDecodeHir_DS0S1S2_exc(pAccess, opcodeWord, ppCursor);
        if (!emitted) {
            return 0;
        }
        pMir->repeatNo = 0;
        // The predicate constant goes in as it is, without the conversion from a HIR number that
        // predicateOn makes.
        pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    }
    return 1;
}
