/*
 * Lowers a shader's outputs into the emit and cut instructions of the machine code, inserting them
 * at the caller's cursor. One entry picks the vertex, pixel or geometry path from the shader type,
 * and each path walks the output map and hands slots and channels to a shared helper that builds
 * one emit from a copy of the incoming instruction. The pixel path depends on its order: coverage
 * narrows the active lanes first, then the mask report, alpha, depth and colours follow on what is
 * left. Workers return 1 on success and 0 as soon as a step fails, leaving what was already
 * inserted in place.
 */
#include "compiler/lowering/outputs.h"

#include <algorithm>
#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/discard.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"

namespace {

// On this target emitColours sends four channels for each used colour, fills the unwritten ones
// with 1.0 and numbers render targets by slot.
constexpr uint32_t kSingleInstructionTarget = 17;
// Compared with the low 16 bits of the shader version, major in the high byte and minor in the low
// one, so 0x0104 counts as below it.
constexpr uint32_t kPs20 = 0x0200;
constexpr uint32_t kStreams = 4;

// Control word of EMIT and EMITCUT: one bit for the first channel emitted, bit 4 always,
// bit 5 on the vertex's last emit, the stream from bit 6, the output slot from bit 10.
constexpr uint32_t kEmitAlways = 0x10;
constexpr uint32_t kEmitLast = 0x20;
// The fields stay apart as long as channel and stream are below 4. Slot 2, channel 1, stream 0,
// last emit gives 0x800 | 0x2 | 0x10 | 0x20 = 0x832.
constexpr uint32_t emitControl(uint32_t slot, uint32_t channel, uint32_t stream, bool last) {
    return slot << 10 | 1u << channel | stream << 6 | kEmitAlways | (last ? kEmitLast : 0);
}

// The pixel emits' fixed control words.
constexpr uint32_t kEmitMaskControl = 48;
constexpr uint32_t kEmitAlphaControl = 49;
constexpr uint32_t kEmitDepthControl = 49;
constexpr uint32_t kEmitColourControlSingle = 63;
constexpr uint32_t kEmitColourControl = 17;

// The selector of the pixel's coverage and of a cut.
constexpr uint32_t kCoverageSelector = 0x2f0;
constexpr uint32_t kCutStreamShift = 18;
// The interpolation immediate of a per-sample depth.
constexpr uint32_t kSampleInterpolation = 255;
constexpr uint32_t kCompareNotEqual = 5;
constexpr uint32_t kOne = 0x3f800000;  // 1.0

// Channels of a contiguous write mask (0 for another mask), and a mask's lowest channel.
constexpr uint32_t MaskReplication[16] = {0, 1, 1, 2, 1, 0, 2, 3, 1, 0, 0, 0, 2, 0, 3, 4};
// Meaningful together with a non-zero MaskReplication entry: 0b0110 gives two channels from
// channel 1. For 0b0101 the replication is 0, which sends emitVertexSlot down its
// channel-by-channel branch.
constexpr uint32_t MaskFirstChannel[16] = {0, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

// An empty mask wraps around to 0xFFFFFFFF, so the result is usable only for a mask with a bit
// set.
uint32_t highestChannel(uint32_t mask) { return static_cast<uint32_t>(std::bit_width(mask)) - 1; }
// An empty mask gives 32. Callers that may have none add bit 4 and keep the low two bits of the
// result, which turns "none" into channel 0.
uint32_t lowestChannel(uint32_t mask) { return static_cast<uint32_t>(std::countr_zero(mask)); }

// The channels of a map slot that carry the flag.
uint32_t channelsWith(const INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t flag) {
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (map.entries[slot][c].laneFlags & flag) {
            mask |= 1u << c;
        }
    }
    return mask;
}

// Highest used or declared slot + 1, 0 without one.
void setSlotCount(INPUT_MAPPING_EXC& map) {
    uint32_t used = 0;
    uint32_t declared = 0;
    uint32_t channel = 0;
    const bool anyUsed = scmGetMaxIoUsed_exc(&map, &used, &channel) != 0;
    const bool anyDeclared = scmGetMaxIoDeclared_exc(&map, &declared, &channel) != 0;
    // A query that found nothing leaves its slot out of the maximum, which keeps an empty map at 0
    // rather than 1. Highest used slot 2 and highest declared slot 4 give 5.
    map.slotCount = anyUsed || anyDeclared ? std::max(anyUsed ? used : 0, anyDeclared ? declared : 0) + 1 : 0;
}

// Overwrites predicate slot 0 whatever it held and leaves other slots alone. It works on the
// finished machine instruction, so it has to follow the decoding step.
void predicateOnActiveLanes(MIR_INST_EXC* pMir) { pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0}; }

// Every instruction from pFirst up to the cursor runs on the active lanes only.
void predicateRunOnActiveLanes(MIR_INST_EXC* pFirst, const MIR_INST_EXC* pCursor) {
    // The node at the cursor is the blank one for the next instruction, so the walk stops before
    // it.
    for (MIR_INST_EXC* p = pFirst; p != nullptr && p != pCursor; p = p->nextInst) {
        predicateOnActiveLanes(p);
    }
}

// ---- one emit ----------------------------------------------------------------------------

// What an emit reads: channel `lane` of an output slot, or an immediate.
struct EmitSource {
    // When set, value goes into the instruction as an immediate and lane is ignored.
    bool immediate;
    uint32_t value;  // the slot, or the immediate bits
    uint32_t lane;
};

EmitSource outputLane(uint32_t slot, uint32_t lane) { return {false, slot, lane}; }
EmitSource immediateValue(uint32_t bits) { return {true, bits, 0}; }

// Filled consistently by the callers: for channels 0b0110 the control names channel 1, channelMask
// is 0b11 and count is 1.
struct EmitForm {
    uint32_t opcode;
    uint32_t control;
    uint32_t channelMask;  // the channels covered, from the first
    uint32_t count;        // channels - 1
};

// One emit on the active lanes; the instruction, or null when the emitter failed.
MIR_INST_EXC* emitOne(const INSTR_DESCRIPTOR* pInst, EmitSource source, EmitForm form, MIR_INST_EXC** ppCursor) {
    // Working on a copy keeps pInst unchanged, because callers pass the same instruction for each
    // emit they build.
    INSTR_DESCRIPTOR emit = *pInst;
    scmDerivePredicateCleared(&emit);
    scmDeriveOperands(&emit, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&emit, 0, 0x1);
    if (source.immediate) {
        scmDeriveSrcImmediate(&emit, 0, source.value);
    } else {
        scmDeriveSrcRegister(&emit, 0, SCM_HIR_OUTPUT, source.value, scmSelectAll(source.lane).s);
    }
    scmDeriveSrcImmediate(&emit, 1, form.control);
    emit.srcChannelMask = static_cast<uint8_t>(form.channelMask);
    emit.replicationCount = form.count;
    // Decoding moves the cursor on, so the node being filled must be remembered beforehand to
    // predicate and return it.
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scmDecodeHir_DS0S1_exc(&emit, form.opcode, ppCursor)) {
        return nullptr;
    }
    predicateOnActiveLanes(pMir);
    return pMir;
}

// ---- derived operations on output registers ----------------------------------------------

// Destination 0 := output slot n, the channels `mask`.
void deriveDstOutput(INSTR_DESCRIPTOR* pCopy, uint32_t slot, uint32_t mask) {
    scmDeriveDstTemp(pCopy, slot, mask);
    // Has to come after scmDeriveDstTemp, which sets the destination up as a temporary; number and
    // mask are kept and the register file alone is swapped.
    pCopy->dst[0].regType = SCM_HIR_OUTPUT;
}

void deriveDstPredicate(INSTR_DESCRIPTOR* pCopy, uint32_t p) {
    scmDeriveDstTemp(pCopy, p, 0x1);
    pCopy->dst[0].regType = SCM_HIR_PREDICATE;
}

// Gives an unpredicated copy with the requested operand layout. Callers fill destination and
// sources afterwards, and a predicate of their own must also be set after this call, since it is
// cleared here.
INSTR_DESCRIPTOR derived(const INSTR_DESCRIPTOR* pInst, uint32_t operands) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, operands);
    return copy;
}

// ---- the vertex path ---------------------------------------------------------------------

bool hasColourOrTexcoordUsage(const INPUT_MAPPING_EXC& map, uint32_t slot) {
    // One matching channel is enough to mark the whole slot, whether or not that channel is used.
    for (const IO_MAP_ENTRY_EXC& entry : map.entries[slot]) {
        if (entry.usage == SCM_USAGE_COLOR || entry.usage == SCM_USAGE_TEXCOORD) {
            return true;
        }
    }
    return false;
}

// The channels a vertex shader emits for one slot and those of them it fills.
struct VertexChannels {
    uint32_t emitted;
    uint32_t filled;
};

// Version 3 and up with xyzw declared and xyz written gives emitted 0xF and filled 0x8. Version 1
// with a colour slot of which x is written gives 0xF and 0xE. In the remaining cases just the
// written channels go out and nothing is filled.
VertexChannels vertexChannels(const INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t major) {
    const uint32_t used = channelsWith(map, slot, SCM_IO_USED);
    if (major >= 3) {
        const uint32_t declared = channelsWith(map, slot, SCM_IO_DECLARED);
        return {declared, declared & ~used};
    }
    if (major == 1 && hasColourOrTexcoordUsage(map, slot)) {
        return {SCM_WRITE_XYZW, SCM_WRITE_XYZW & ~used};
    }
    return {used, 0};
}

bool emitVertexSlot(const INSTR_DESCRIPTOR* pInst, uint32_t slot, VertexChannels channels, bool lastSlot,
                    uint32_t major, MIR_INST_EXC** ppCursor) {
    const uint32_t e = channels.emitted;
    // A contiguous mask with nothing to fill fits one emit: 0b1110 starts at channel 1 with
    // channelMask 0b111 and count 2. Gaps and filled channels need an emit per channel, since the
    // source can differ from channel to channel.
    if (MaskReplication[e] != 0 && channels.filled == 0) {
        const uint32_t first = MaskFirstChannel[e];
        const EmitForm form{EU_EMIT, emitControl(slot, first, 0, lastSlot), e >> first, MaskReplication[e] - 1};
        return emitOne(pInst, outputLane(slot, first), form, ppCursor) != nullptr;
    }
    // In the channel-by-channel form the last-emit bit must sit on a single instruction, so it is
    // tied to the highest channel of the last slot.
    const uint32_t last = highestChannel(e);
    for (uint32_t mask = e; mask != 0; mask &= mask - 1) {
        const uint32_t c = lowestChannel(mask);
        // Version 1 fills the channels it does not write from (0, 0, 0, 1).
        const bool fill = major == 1 && (channels.filled >> c & 1);
        // For a version 1 colour slot with x and y written, z is emitted as 0 and w as 1.0. From
        // version 3 on, a declared but unwritten channel is still read from the output register.
        const EmitSource source = fill ? immediateValue(c == 3 ? kOne : 0) : outputLane(slot, c);
        const EmitForm form{EU_EMIT, emitControl(slot, c, 0, lastSlot && c == last), 1, 0};
        if (emitOne(pInst, source, form, ppCursor) == nullptr) {
            return false;
        }
    }
    return true;
}

// ---- the pixel path ----------------------------------------------------------------------

// o9.x := o9.x & the pixel's coverage, 0 in the lanes no longer live; f the temporary.
// The lanes no longer live get a move of 0 rather than a SEL: SEL selects floats and would
// flush the mask, a small integer, to 0 in every lane.
bool limitCoverage(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t f,
                   MIR_INST_EXC** ppCursor) {
    const uint32_t o9 = SCM_OUTPUT_SLOT_COVERAGE;
    constexpr auto kX = scmSelectAll(0);
    INSTR_DESCRIPTOR coverage = derived(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&coverage, f, 0x1);
    // The source register is null because the selector in source 1 says what is read.
    scmDeriveSrcRegister(&coverage, 0, SCM_HIR_NULL, 0, kX.s);
    scmDeriveSrcImmediate(&coverage, 1, kCoverageSelector);
    INSTR_DESCRIPTOR limit = derived(pInst, SCM_OPERANDS_DS0S1);
    deriveDstOutput(&limit, o9, 0x1);
    scmDeriveSrcRegister(&limit, 0, SCM_HIR_OUTPUT, o9, kX.s);
    scmDeriveSrcTemp(&limit, 1, f, kX.s);
    INSTR_DESCRIPTOR dead = derived(pInst, SCM_OPERANDS_DS0);
    deriveDstOutput(&dead, o9, 0x1);
    scmDeriveSrcImmediate(&dead, 0, 0);
    // The negated active-lanes predicate makes the move run exactly in the lanes that have dropped
    // out. It is set here because derived() cleared the predicate.
    dead.pred = {SCM_PRED_PRESENT | SCM_PRED_NEGATED, SCM_ACTIVE_LANES_HIR, 0};
    // The order matters: the coverage has to be in f before the AND reads it, and the predicate
    // has to be patched before the move that carries it. The first failure stops the chain.
    return scmIntpMovMskWorker_exc(pCompiler, &coverage, ppCursor) && scmAndWorker_exc(pCompiler, &limit, ppCursor) &&
           scmMirPredicatePatch_exc(pCompiler, &dead, ppCursor) && scmMovWorker_exc(pCompiler, &dead, ppCursor);
}

// The active lanes become those whose sample (per-sample execution) or any sample is
// still covered, on the active lanes.
bool keepCoveredLanes(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t f,
                      MIR_INST_EXC** ppCursor) {
    const uint32_t o9 = SCM_OUTPUT_SLOT_COVERAGE;
    constexpr auto kX = scmSelectAll(0);
    const bool perSample = (pInst->owner->headerFlags & SCM_HDR_SAMPLE_FREQUENCY) != 0;
    if (perSample) {
        INSTR_DESCRIPTOR index = derived(pInst, SCM_OPERANDS_DS0);
        scmDeriveDstTemp(&index, f, 0x1);
        scmDeriveSrcRegister(&index, 0, SCM_HIR_NULL, 0, kX.s);
        if (!scmIntpMovIdxWorker_exc(pCompiler, &index, ppCursor)) {
            return false;
        }
    }
    // Per sample, o9 is shifted right by the sample index, which brings the lane's own bit to bit
    // 0: mask 0b0100 with index 2 leaves 1. Otherwise the whole mask is compared with 0, and one
    // covered sample keeps the lane.
    INSTR_DESCRIPTOR lanes = derived(pInst, SCM_OPERANDS_DS0S1);
    deriveDstPredicate(&lanes, SCM_ACTIVE_LANES_HIR);
    scmDeriveSrcRegister(&lanes, 0, SCM_HIR_OUTPUT, o9, kX.s);
    // Kept so that whatever number of instructions the worker below inserts can be predicated as
    // one run.
    MIR_INST_EXC* pLanes = *ppCursor;
    if (perSample) {
        scmDeriveSrcTemp(&lanes, 1, f, kX.s);
        if (!scmUshrWorker_exc(pCompiler, &lanes, ppCursor)) {
            return false;
        }
    } else {
        scmDeriveSrcImmediate(&lanes, 1, 0);
        lanes.controls = kCompareNotEqual;
        if (!scm2OP_ALU_exc(pCompiler, &lanes, EU_ICMPI, ppCursor)) {
            return false;
        }
    }
    // With this predicate a lane that is already dead does not write the predicate register, so it
    // cannot come back to life here.
    predicateRunOnActiveLanes(pLanes, *ppCursor);
    return true;
}

// The coverage mask written (slot 9) is limited to the pixel's coverage and the live
// lanes, and reported.
bool emitCoverage(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    // A non-zero count is what makes scmEmitPsOutputsWorker_exc call reportMaskOnce after this.
    ++pInfo->emitMask;
    const uint32_t f = scmNextTmpRegNo_exc(pInfo);
    // The limit comes first because the lane test reads the limited o9. The temporary f is shared:
    // its coverage value is finished with before the sample index goes into it.
    if (!limitCoverage(pCompiler, pInst, f, ppCursor) || !keepCoveredLanes(pCompiler, pInst, f, ppCursor)) {
        return false;
    }
    const uint32_t o9 = SCM_OUTPUT_SLOT_COVERAGE;
    // Bit 4 stands in when no channel is marked used: the lowest channel is then 4, and 4 & 3
    // picks x. With y used the result is 1.
    const uint32_t c = lowestChannel(channelsWith(pInfo->outputMap, o9, SCM_IO_USED) | 0x10) & 3;
    MIR_INST_EXC* pEmit = emitOne(pInst, outputLane(o9, c), {EU_EMITMSK, kEmitMaskControl, 1u << c, 0}, ppCursor);
    if (pEmit == nullptr) {
        return false;
    }
    scmSetMirFlag(pEmit, SCM_MIRF_READS_ACTIVE_LANES, true);
    return true;
}

// The pixel reports its mask once, after every kill: the mask emits made so far leave the
// list, and the last of them, unpredicated, comes back at the cursor.
bool reportMaskOnce(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppCursor) {
    MIR_INST_EXC* pLast = nullptr;
    for (MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr && p != *ppCursor;) {
        // Taken before the deletion, which unlinks p from the list.
        MIR_INST_EXC* pNext = p->nextInst;
        if (p->opcodeWord == EU_EMITMSK) {
            // Unlinking leaves the node itself usable; the last one removed is inserted again
            // below.
            scmDeleteMirInst_exc(pInfo, p->routineNo, nullptr, p);
            pLast = p;
        }
        p = pNext;
    }
    // Without a mask emit before the cursor there is nothing to move, and that counts as success.
    if (pLast == nullptr) {
        return true;
    }
    // Insertion works on a copy of the cursor, so the caller's cursor still names its own node and
    // later emits land after the mask.
    MIR_INST_EXC* pPosition = *ppCursor;
    if (scmInsertMirInst_exc(&pPosition, pInfo, pLast, 1) != SCM_STATUS_SUCCESS) {
        return false;
    }
    // emitOne predicates the coverage emit on the active lanes. With the predicates off, lanes
    // that have been killed take part in the report as well.
    for (MIR_PREDICATE& pred : pLast->pred) {
        pred.present = 0;
    }
    return true;
}

// A conservative depth stays on its side of the interpolated depth (input slot 33).
bool clampDepth(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t channels,
                MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const bool perSample = (pInfo->headerFlags & SCM_HDR_SAMPLE_FREQUENCY) != 0;
    IO_MAP_ENTRY_EXC& z = pInfo->inputMap.entries[SCM_PS_INPUT_SLOT_Z][0];
    // Read before any change to the entry: if the depth input was already in use, its
    // interpolation mode and usage are left as they are.
    const bool setUp = (z.laneFlags & SCM_IO_USED) == 0;
    constexpr auto kX = scmSelectAll(0);
    // Each written depth channel gets its own temporary, interpolation and clamp; with no channel
    // written, no instruction is made.
    for (uint32_t mask = channels; mask != 0; mask &= mask - 1) {
        const uint32_t c = lowestChannel(mask);
        const uint32_t t = scmNextTmpRegNo_exc(pInfo);
        INSTR_DESCRIPTOR depth = derived(pInst, SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&depth, t, 0x1);
        scmDeriveSrcRegister(&depth, 0, SCM_HIR_MISC_INPUT, SCM_PS_INPUT_SLOT_Z, kX.s);
        scmDeriveSrcImmediate(&depth, 1, kSampleInterpolation);
        INSTR_DESCRIPTOR bound = derived(pInst, SCM_OPERANDS_DS0S1);
        deriveDstOutput(&bound, SCM_OUTPUT_SLOT_DEPTH, 1u << c);
        scmDeriveSrcRegister(&bound, 0, SCM_HIR_OUTPUT, SCM_OUTPUT_SLOT_DEPTH, SCM_SELECT_XYZW);
        scmDeriveSrcTemp(&bound, 1, t, kX.s);
        // The maximum keeps the result from falling below the interpolated depth, the minimum from
        // rising above it. A written 0.3 against an interpolated 0.5 becomes 0.5 with EU_MAX and
        // stays 0.3 with EU_MIN.
        const uint32_t side = (pInfo->headerFlags & SCM_HDR_DEPTH_GREATER_EQUAL) ? EU_MAX : EU_MIN;
        if (!scmIntpWorker_exc(pCompiler, &depth, ppCursor, 0x1, perSample ? EU_INTP_SAMP : EU_INTP_LINEAR) ||
            !scm2OP_ALU_exc(pCompiler, &bound, side, ppCursor)) {
            return false;
        }
    }
    if (setUp) {
        // Interpolated without perspective correction, at the centroid or per sample.
        z.laneFlags = (z.laneFlags & ~(SCM_IO_PERSPECTIVE | SCM_IO_CENTROID | SCM_IO_SAMPLE)) | SCM_IO_USED |
                      SCM_IO_KIND_MARK | (perSample ? SCM_IO_SAMPLE : SCM_IO_CENTROID);
        z.usage = SCM_USAGE_POSITION_Z;
        z.usageIndex = 0;
        // These header flags go with the input entry just set up, so both must change together.
        pInfo->headerFlags |= SCM_HDR_ATTRIBUTE_EVALUATION | SCM_HDR_POSITION_DEPTH_INPUT;
    }
    return true;
}

bool emitDepth(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t used = channelsWith(pInfo->outputMap, SCM_OUTPUT_SLOT_DEPTH, SCM_IO_USED);
    // Clamping rewrites the depth register, so it must come before the emit that reads it.
    if ((pInfo->headerFlags & SCM_HDR_CONSERVATIVE_DEPTH) && !clampDepth(pCompiler, pInst, used, ppCursor)) {
        return false;
    }
    const uint32_t c = lowestChannel(used | 0x10) & 3;
    const EmitForm form{EU_EMITZ, kEmitDepthControl, 1u << c, 0};
    return emitOne(pInst, outputLane(SCM_OUTPUT_SLOT_DEPTH, c), form, ppCursor) != nullptr;
}

// The colour outputs below the depth (or coverage) slot, in slot order.
bool emitColours(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const bool single = pCompiler->targetId == kSingleInstructionTarget;
    // Colours end where the special outputs begin. When both depth and coverage are written, the
    // depth slot is the bound.
    const uint32_t end = (pInfo->headerFlags & SCM_HDR_DEPTH_WRITTEN)      ? SCM_OUTPUT_SLOT_DEPTH
                         : (pInfo->headerFlags & SCM_HDR_COVERAGE_WRITTEN) ? SCM_OUTPUT_SLOT_COVERAGE
                                                                           : SCM_OUTPUT_SLOTS;
    const bool saturate = (pInfo->shaderVersion & 0xFFFF) < kPs20;
    MIR_INST_EXC* pLastColour = nullptr;
    uint32_t colour = 0;
    for (uint32_t n = 0; n < end; ++n) {
        const uint32_t used = channelsWith(pInfo->outputMap, n, SCM_IO_USED);
        if (used == 0) {
            continue;
        }
        EmitForm form{EU_EMITCLR, single ? kEmitColourControlSingle : kEmitColourControl, SCM_WRITE_XYZW, 3};
        if (single) {
            // A colour with only xyz written has w set to 1.0 here, because the emit on this
            // target covers four channels whatever was written.
            for (uint32_t missing = SCM_WRITE_XYZW & ~used; missing != 0; missing &= missing - 1) {
                INSTR_DESCRIPTOR one = derived(pInst, SCM_OPERANDS_DS0);
                deriveDstOutput(&one, n, 1u << lowestChannel(missing));
                scmDeriveSrcImmediate(&one, 0, kOne);
                if (!scmMovImmWorker_exc(pCompiler, &one, ppCursor)) {
                    return false;
                }
            }
        } else {
            // Other targets emit from x up to the highest written channel: x and z written gives
            // count 2 and mask 0b0111, so the gap at y is sent too.
            form.count = highestChannel(used);
            form.channelMask = SCM_WRITE_XYZW >> (3 - form.count);
        }
        // Before version 2.0 the register is saturated onto itself. This has to sit between the
        // fills above and the emit below to affect what is sent.
        if (saturate) {
            INSTR_DESCRIPTOR clamp = derived(pInst, SCM_OPERANDS_DS0);
            deriveDstOutput(&clamp, n, SCM_WRITE_XYZW);
            clamp.dst[0].dstModifier = SCM_RESULT_SATURATE;
            scmDeriveSrcRegister(&clamp, 0, SCM_HIR_OUTPUT, n, SCM_SELECT_XYZW);
            if (!scmFMovWorker_exc(pCompiler, &clamp, ppCursor)) {
                return false;
            }
        }
        pLastColour = emitOne(pInst, outputLane(n, 0), form, ppCursor);
        if (pLastColour == nullptr) {
            return false;
        }
        // Target 17 keeps the slot number. Elsewhere used slots are numbered without gaps, so
        // slots 0 and 2 become render targets 0 and 1.
        pLastColour->renderTarget = single ? n : colour++;
    }
    // Which colour is last is known only after the loop, since trailing slots may be unused.
    // Without colours there is nothing to flag.
    if (!single && pLastColour != nullptr) {
        scmSetMirFlag(pLastColour, SCM_MIRF_LAST_COLOUR, true);
    }
    return true;
}

// ---- stream forms ------------------------------------------------------------------------

// The stream operand: an immediate, or the stream register's number. 0 past the streams.
bool streamOf(const INSTR_DESCRIPTOR* pInst, uint32_t* pStream) {
    const VSSOURCE_tag& src = pInst->src[0];
    *pStream = src.regType == SCM_HIR_IMMEDIATE ? src.srcValue[0] : src.regNum;
    // Stream 3 is accepted and 4 is refused; the callers then return 0 without inserting anything.
    return *pStream < kStreams;
}

int emitStream(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
               EU_OPCODE_tag opcode) {
    uint32_t stream = 0;
    return streamOf(pInst, &stream) ? scmEmitGsOutputsWorker_exc(pCompiler, pInst, ppCursor, stream, opcode) : 0;
}

// Builds a cut from a single immediate, the selector, and predicates it like the emits. Returns 0
// when decoding fails.
int cut(const INSTR_DESCRIPTOR* pInst, uint32_t selector, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR cut = derived(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&cut, 0, 0x1);
    scmDeriveSrcImmediate(&cut, 0, selector);
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scmDecodeHir_DS0_exc(&cut, EU_CUT, ppCursor)) {
        return 0;
    }
    predicateOnActiveLanes(pMir);
    return 1;
}

}  // namespace

int scmEmitOutputsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    // An indexed write can land in different declared channels at run time, so they are all marked
    // used for good. Doing it before the dispatch lets the stage workers and the slot count see
    // the change; a second call changes nothing more.
    if (pInfo->headerFlags & SCM_HEADER_INDEXED_OUTPUTS) {
        for (auto& slot : pInfo->outputMap.entries) {
            for (IO_MAP_ENTRY_EXC& entry : slot) {
                if (entry.laneFlags & SCM_IO_DECLARED) {
                    entry.laneFlags |= SCM_IO_USED;
                }
            }
        }
    }
    switch (scmShaderType(pInfo->shaderVersion)) {
    case SCM_SHADER_PIXEL: return scmEmitPsOutputsWorker_exc(pCompiler, pInst, ppCursor);
    case SCM_SHADER_VERTEX: return scmEmitVsOutputsWorker_exc(pCompiler, pInst, ppCursor);
    default: return scmEmitGsOutputsWorker_exc(pCompiler, pInst, ppCursor, 0, EU_EMIT);
    }
}

int scmEmitVsOutputsWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    INPUT_MAPPING_EXC& map = pInfo->outputMap;
    const uint32_t major = scmShaderMajor(pInfo->shaderVersion);
    uint32_t lastSlot = 0;
    uint32_t lastChannel = 0;
    // Without a used output the loop is skipped and the worker still succeeds; the slot count then
    // depends on the declarations alone.
    const bool any = scmGetMaxIoUsed_exc(&map, &lastSlot, &lastChannel) != 0;
    for (uint32_t n = 0; any && n <= lastSlot; ++n) {
        // A slot that is declared but has no written channel gets no emit, and its channels are
        // not filled either.
        if (channelsWith(map, n, SCM_IO_USED) != 0 &&
            !emitVertexSlot(pInst, n, vertexChannels(map, n, major), n == lastSlot, major, ppCursor)) {
            return 0;
        }
    }
    // Reached only when each emit succeeded; a failure above leaves the slot count untouched.
    setSlotCount(map);
    return 1;
}

int scmEmitGsOutputsWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                               unsigned int stream, EU_OPCODE_tag opcode) {
    INPUT_MAPPING_EXC& map = pInst->owner->outputMap;
    uint32_t lastSlot = 0;
    uint32_t lastChannel = 0;
    const bool any = scmGetMaxIoDeclared_exc(&map, &lastSlot, &lastChannel) != 0;
    for (uint32_t n = 0; any && n <= lastSlot; ++n) {
        // One emit per run of consecutive declared channels.
        uint32_t declared = channelsWith(map, n, SCM_IO_DECLARED);
        while (declared != 0) {
            const uint32_t first = lowestChannel(declared);
            // Declared channels 0b1011 give two runs: channel 0 with length 2 (mask 0b11, count
            // 1), then channel 3 with length 1 (mask 0b1, count 0).
            const uint32_t run = static_cast<uint32_t>(std::countr_one(declared >> first));
            // True for the run that ends at the highest declared channel of the highest declared
            // slot, so one emit of the sequence carries the last bit.
            const bool last = n == lastSlot && first + run - 1 == lastChannel;
            const EmitForm form{opcode, emitControl(n, first, stream, last), (1u << run) - 1, run - 1};
            if (emitOne(pInst, outputLane(n, first), form, ppCursor) == nullptr) {
                return 0;
            }
            declared &= ~(((1u << run) - 1) << first);
        }
    }
    setSlotCount(map);
    return 1;
}

int scmEmitPsOutputsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    // Runs before the other emits because it shrinks the active lanes on which they are
    // predicated.
    if ((pInfo->headerFlags & SCM_HDR_COVERAGE_WRITTEN) && !emitCoverage(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    // Must follow the coverage step, so that a coverage emit just made is among those gathered and
    // put back at the cursor.
    if (pInfo->emitMask != 0 && !reportMaskOnce(pInfo, ppCursor)) {
        return 0;
    }
    // The w channel of output 0 goes out on its own before depth, and is sent again with the
    // colours further down.
    if (pInfo->outputMap.entries[0][3].laneFlags & SCM_IO_USED) {
        const EmitForm form{EU_EMITALPHA, kEmitAlphaControl, 0x8, 0};
        if (emitOne(pInst, outputLane(0, 3), form, ppCursor) == nullptr) {
            return 0;
        }
    }
    if ((pInfo->headerFlags & SCM_HDR_DEPTH_WRITTEN) && !emitDepth(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    return emitColours(pCompiler, pInst, ppCursor) ? 1 : 0;
}

// These three validators accept each instruction as it is; the stream range is checked by the
// workers instead.
int scmEmit_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmEmitThenCut_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmCut_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmEmitWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmEmitGsOutputsWorker_exc(pCompiler, pInst, ppCursor, 0, EU_EMIT);
}

int scmEmitThenCutWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmEmitGsOutputsWorker_exc(pCompiler, pInst, ppCursor, 0, EU_EMITCUT);
}

int scmEmitStreamWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return emitStream(pCompiler, pInst, ppCursor, EU_EMIT);
}

int scmEmitCutStreamWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return emitStream(pCompiler, pInst, ppCursor, EU_EMITCUT);
}

int scmCutWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Stream 0 leaves the stream field empty, so the selector is used unshifted and unmodified.
    return cut(pInst, kCoverageSelector, ppCursor);
}

int scmCutStreamWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    uint32_t stream = 0;
    // For stream 2 the selector is 2 << 18 | 0x2f0 = 0x802f0. A stream out of range returns 0
    // before anything is inserted.
    return streamOf(pInst, &stream) ? cut(pInst, stream << kCutStreamShift | kCoverageSelector, ppCursor) : 0;
}

int scmMovR0toOutput_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = derived(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, 0, SCM_WRITE_XYZW);
    // Replaces the register file set by scmDeriveDstTemp and keeps number 0 and the full mask, so
    // both ends of the move use register 0.
    copy.dst[0].regType = SCM_HIR_COLOR_OUTPUT;
    scmDeriveSrcTemp(&copy, 0, 0, SCM_SELECT_XYZW);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}
