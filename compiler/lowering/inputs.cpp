/*
 * Lowers the instructions that read a shader's inputs: interpolation, system values, constant
 * loads, attribute evaluation and the thread-group identifier. Where a worker needs other operands
 * it edits a copy of the instruction and hands that to an emitter, which writes at the cursor and
 * moves it on; flags then go through a pointer to the slot saved beforehand. Some workers also
 * update records shared with the rest of the compile: the header flags for evaluation, the
 * program's list of input-index adds, and the shared-memory layout once the identifier moves to a
 * register.
 */
#include "compiler/lowering/inputs.h"

#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/scm_instructions_exc.h"

namespace {

constexpr uint32_t kSingleInstructionTarget = 17;
// The interpolation opcodes (low halves); the index add an indexed interpolation starts
// from stands at most this many instructions before the shift that scales it.
constexpr uint32_t kIntpFirst = 0x1400;
constexpr uint32_t kIntpLast = 0x1441;
constexpr uint32_t kIndexAddReach = 6;

bool isInterpolation(const MIR_INST_EXC* pMir) {
    const uint32_t op = scmEUOpcode(pMir->opcodeWord);
    return op >= kIntpFirst && op <= kIntpLast;
}

using Emitter = int (*)(INSTR_DESCRIPTOR*, uint32_t, MIR_INST_EXC**);

// The emitter once, its first instruction marked to run unpredicated.
int emitFirstUnpredicated(INSTR_DESCRIPTOR* pInst, uint32_t opcode, Emitter emitter, MIR_INST_EXC** ppCursor) {
    MIR_INST_EXC* pFirst = *ppCursor;
    if (!emitter(pInst, opcode, ppCursor)) {
        return 0;
    }
    // An unmoved cursor means that the emitter wrote nothing, and the flag must not mark a slot
    // that a later instruction will fill.
    if (pFirst != *ppCursor) {
        scmSetMirFlag(pFirst, SCM_MIRF_NO_BLOCK_PRED, true);
    }
    return 1;
}

// ---- interpolation ---------------------------------------------------------------------

// One interpolation of `count` + 1 channels from `start`, written to channel `channel`.
MIR_INST_EXC* interpolate(INSTR_DESCRIPTOR* pCopy, EU_OPCODE_tag opcode, uint32_t start, uint32_t count,
                          uint32_t channel, MIR_INST_EXC** ppCursor) {
    // The write mask names just the first channel even when count is above 0; the replication
    // count covers the rest. Both are set on each call because the callers reuse one copy.
    pCopy->dst[0].writeMask = 1u << channel;
    pCopy->replicationCount = count;
    MIR_INST_EXC* pMir = *ppCursor;
    const bool twoSources = opcode == EU_INTP_SAMP || opcode == EU_INTP_SAMP_IS;
    const int emitted = twoSources ? scmDecodeHir_DS0S1_exc(pCopy, opcode, ppCursor)
                                   : scmDecodeHir_DS0_exc(pCopy, opcode, ppCursor);
    if (!emitted) {
        return nullptr;
    }
    scmSetMirFlagField(pMir, SCM_MIRF_INTERP_START, 2, start);
    // Through an index register the register names the attribute: an indexed source.
    scmSetMirFlag(pMir, SCM_MIRF_SRC0_FILE1, scmMirFlag(pMir, SCM_MIRF_INDEXED_INPUT));
    pMir->hirId = pCopy->poolIndex;
    return pMir;
}

// An interpolation read through an index register: the index is a shifted sum, and the
// IADDI that forms it joins the program's list of input-index instructions, so that the
// input slots it counts in can be rebased later.
void recordIndexAdd(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLast) {
    // One read may have emitted up to four interpolations in a row; stepping back over them
    // reaches the shift that scaled the index.
    MIR_INST_EXC* pShift = pLast;
    while (pShift != nullptr && isInterpolation(pShift)) {
        pShift = pShift->prevInst;
    }
    if (pShift == nullptr || (pShift->opcodeWord != EU_SHRI && pShift->opcodeWord != EU_SHR)) {
        return;
    }
    MIR_INST_EXC* pAdd = pShift->prevInst;
    // Other instructions may stand between the add and the shift. The search is bounded, and the
    // test after it tells an add that was found from a search that ran out, in which case nothing
    // is recorded.
    for (uint32_t k = 0; pAdd != nullptr && k < kIndexAddReach && pAdd->opcodeWord != EU_IADDI; ++k) {
        pAdd = pAdd->prevInst;
    }
    if (pAdd == nullptr || pAdd->opcodeWord != EU_IADDI) {
        return;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    pInfo->compileFlags |= SCM_COMPILE_INDEXED_INPUT;
    // The add is pushed on the front of the list, with exitLink as the link. The instruction after
    // the shift, the first interpolation of this read, gets its own exitLink set to the same add,
    // so that the add can be reached from the read too.
    pAdd->exitLink = pProgram->inputIndexList;
    pProgram->inputIndexList = pAdd;
    pShift->nextInst->exitLink = pAdd;
}

// ---- constant loads ----------------------------------------------------------------------

// One load per destination channel c, the immediate of source `source` made from c and the
// instruction's own immediate there.
template <typename Fold>
int loadPerChannel(INSTR_DESCRIPTOR* pInst, EU_OPCODE_tag opcode, uint32_t source, bool singleAddress, Fold fold,
                   MIR_INST_EXC** ppCursor) {
    const uint32_t given = pInst->src[source].srcValue[0];
    // Each pass clears the lowest set bit, so mask 0xA makes a load for y and then one for w.
    for (uint32_t mask = pInst->dst[0].writeMask & SCM_WRITE_XYZW; mask != 0; mask &= mask - 1) {
        const auto c = static_cast<uint32_t>(std::countr_zero(mask));
        INSTR_DESCRIPTOR copy = *pInst;
        copy.dst[0].writeMask = 1u << c;
        copy.instFlags |= scmHirHasSrc(source);
        scmDeriveSrcImmediate(&copy, source, fold(c, given));
        MIR_INST_EXC* pMir = *ppCursor;
        const int emitted = source == 1 ? scmDecodeHir_DS0S1_exc(&copy, opcode, ppCursor)
                                        : scmDecodeHir_DS0S1S2_exc(&copy, opcode, ppCursor);
        if (!emitted) {
            return 0;
        }
        if (singleAddress) {
            pMir->src[0].chanSel |= SCM_SRC_NO_REPLICATION;
        }
    }
    return 1;
}

// ---- attribute evaluation ----------------------------------------------------------------

constexpr uint32_t kAllChannels = 3;  // replication count of a four-channel interpolation
constexpr uint32_t kOffsetShift = 28;  // a 4-bit offset moved to the top of a word and back

// Evaluation marks the header: an attribute is evaluated (bit 16) when a channel read has
// a usage or is z or w; eval_centroid also notes its use (bit 29).
void markEvaluation(const INSTR_DESCRIPTOR* pInst, uint32_t channels, bool centroid) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t slot = pInst->src[0].regNum;
    for (uint32_t mask = channels; mask != 0; mask &= mask - 1) {
        const auto c = static_cast<uint32_t>(std::countr_zero(mask));
        if (centroid) {
            pInfo->headerFlags |= SCM_HDR_CENTROID_EVALUATION;
        }
        // A slot beyond the map counts as having no usage, and the test keeps it from indexing
        // past the table. In a snapped evaluation, reading just x and y without a usage leaves bit
        // 16 as it was.
        const bool hasUsage = slot < SCM_IO_SLOTS && pInfo->inputMap.entries[slot][c].usage != SCM_USAGE_NONE;
        if (hasUsage || c >= 2) {
            pInfo->headerFlags |= SCM_HDR_ATTRIBUTE_EVALUATION;
        }
    }
}

// u.x := the interpolation of all four channels of the input, the offset (if any) in
// source 1.
int evaluateInto(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pEval,
                 EU_OPCODE_tag opcode, uint32_t u, MIR_INST_EXC** ppCursor) {
    // Source 1 of pEval must be filled before the call; the rest is set here. With its predicate
    // cleared the evaluation does not depend on the instruction's own, which the final move still
    // carries.
    scmDerivePredicateCleared(pEval);
    scmDeriveOperands(pEval, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(pEval, u, 0x1);
    scmDeriveSrcHir(pEval, 0, pInst, 0);
    // All four channels are read in place because moveEvaluated applies the instruction's swizzle
    // later. Applied in both steps, wzyx would come back as xyzw.
    for (uint32_t c = 0; c < 4; ++c) {
        pEval->src[0].swizzle[c] = c;
    }
    pEval->replicationCount = kAllChannels;
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scm2OP_ALU_exc(pCompiler, pEval, opcode, ppCursor)) {
        return 0;
    }
    pMir->hirId = pInst->poolIndex;
    return 1;
}

// The destination := u read with the instruction's swizzle.
int moveEvaluated(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t u,
                  MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = *pInst;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&move, 0, u, pInst->src[0].swizzle);
    return scmFMovWorker_exc(pCompiler, &move, ppCursor);
}

// t := the register offsets sign-extended from their low 4 bits, in the channels the
// offset operand reads.
int signExtendOffsets(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
                      MIR_INST_EXC** ppCursor) {
    const uint32_t channels = scmSwizzleToWriteMask_exc(pInst->src[1].swizzle);
    INSTR_DESCRIPTOR up = *pInst;
    scmDerivePredicateCleared(&up);
    scmDeriveOperands(&up, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&up, t, channels);
    scmDeriveSrcHir(&up, 0, pInst, 1);
    for (uint32_t c = 0; c < 4; ++c) {
        up.src[0].swizzle[c] = c;
    }
    scmDeriveSrcImmediate(&up, 1, kOffsetShift);
    // The left shift brings bit 3 up to the sign bit and the signed right shift copies it down:
    // 0xF becomes 0xF0000000, then 0xFFFFFFFF (-1), while 7 stays 7. The results range from -8 to
    // 7.
    INSTR_DESCRIPTOR down = up;
    scmDeriveSrcTemp(&down, 0, t, SCM_SELECT_XYZW);
    return scm2OP_ALU_exc(pCompiler, &up, EU_SHLI, ppCursor) &&
           scm2OP_ALU_Sign_exc(pCompiler, &down, EU_SHRI, ppCursor);
}

// ---- the thread-group identifier ----------------------------------------------------------

constexpr uint32_t kThreadGroupIdBytes = 24;

// The shared-memory blocks move down over the bytes the identifier held.
void releaseIdentifierBytes(SCM_SHADER_INFO_EXC* pInfo) {
    // Each call subtracts again, so this must run once per shader. It relies on the blocks having
    // been laid out behind the identifier: a block at byte 24 moves to byte 0. Entries of kind 0
    // are left as they are.
    pInfo->tgsmWord -= kThreadGroupIdBytes;
    for (uint32_t g = 0; pInfo->tgsmDecls != nullptr && g < pInfo->tgsmCapacity; ++g) {
        if (pInfo->tgsmDecls[g].kind != 0) {
            pInfo->tgsmDecls[g].byteOffset -= kThreadGroupIdBytes;
        }
    }
}

}  // namespace

int scmIntpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                      unsigned int mask, EU_OPCODE_tag opcode) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    copy.hirFlags |= SCM_HIRF_NO_BLOCK_PRED;
    MIR_INST_EXC* pLast = nullptr;
    if (pCompiler->targetId == kSingleInstructionTarget) {
        // One instruction starting at x must reach the highest channel asked for, so gaps are
        // filled: mask 0x5 has bit width 3, giving count 2 and reading x, y and z. An empty mask
        // still interpolates x.
        const uint32_t highest = static_cast<uint32_t>(std::bit_width(mask & SCM_WRITE_XYZW));
        pLast = interpolate(&copy, opcode, 0, highest > 0 ? highest - 1 : 0, 0, ppCursor);
        if (pLast == nullptr) {
            return 0;
        }
    } else {
        // Here each channel gets its own instruction: mask 0x5 emits two, for x and z, and an
        // empty mask emits none and leaves pLast null.
        for (uint32_t m = mask & SCM_WRITE_XYZW; m != 0; m &= m - 1) {
            const auto c = static_cast<uint32_t>(std::countr_zero(m));
            pLast = interpolate(&copy, opcode, c, 0, c, ppCursor);
            if (pLast == nullptr) {
                return 0;
            }
        }
    }
    const bool indexed = pLast != nullptr && scmMirFlag(pLast, SCM_MIRF_INDEXED_INPUT);
    if (indexed) {
        recordIndexAdd(pInst->owner, pLast);
    }
    // This changes the caller's instruction, not the copy: what is lowered from it afterwards sees
    // source 0 as a temporary, or as an input if the read was indexed.
    pInst->src[0].regType = indexed ? SCM_HIR_INPUT : SCM_HIR_TEMP;
    return 1;
}

int scmIntpMovMskWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmDecodeHir_DS0S1_exc(pInst, EU_INTP_MOVMSK, ppCursor);
}

int scmIntpMovPosWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return emitFirstUnpredicated(pInst, EU_INTP_MOVPOS, scmDecodeHir_DS0S1_exc, ppCursor);
}

int scmIntpMovIdxWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmDecodeHir_DS0_exc(pInst, EU_INTP_MOVIDX, ppCursor);
}

int scmIldSgvWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    constexpr uint32_t kSystemValueLoad = 4096;
    INSTR_DESCRIPTOR copy = *pInst;
    copy.instFlags |= scmHirHasSrc(1);
    scmDeriveSrcImmediate(&copy, 1, kSystemValueLoad);
    return emitFirstUnpredicated(&copy, EU_ILD_SGV, scmDecodeHir_DS0S1_exc, ppCursor);
}

int scmCldIOWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The channel sits above the low 8 bits, so k must stay below 256 to keep clear of it: z with
    // k = 5 gives 2 << 8 | 5 = 517.
    return loadPerChannel(pInst, EU_CLD_IO, 1, true, [](uint32_t c, uint32_t k) { return c << 8 | k; }, ppCursor);
}

int scmCldICOWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Here k has the 9 bits below the channel: z with k = 5 gives 1024 + 5 = 1029.
    return loadPerChannel(pInst, EU_CLD_ICO, 2, true, [](uint32_t c, uint32_t k) { return c << 9 | k; }, ppCursor);
}

int scmCldICWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The order is reversed, with the channel in the low 3 bits: w with k = 5 gives 3 | 40 = 43.
    return loadPerChannel(pInst, EU_CLD_IC, 2, false, [](uint32_t c, uint32_t k) { return c | k << 3; }, ppCursor);
}

int scmEvalCentroidWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    markEvaluation(pInst, scmSwizzleToWriteMask_exc(pInst->src[0].swizzle), true);
    // The edits go to eval because pInst is still needed intact: evaluateInto takes source 0 from
    // it, and moveEvaluated its destination, predicate and swizzle.
    INSTR_DESCRIPTOR eval = *pInst;
    scmDeriveSrcImmediate(&eval, 1, 0);
    return evaluateInto(pCompiler, pInst, &eval, EU_INTP_CENTROID, t, ppCursor) &&
           moveEvaluated(pCompiler, pInst, t, ppCursor);
}

int scmEvalSnappedWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    const uint32_t u = scmNextTmpRegNo_exc(pInfo);
    markEvaluation(pInst, scmSwizzleToWriteMask_exc(pInst->src[0].swizzle), false);
    INSTR_DESCRIPTOR eval = *pInst;
    const VSSOURCE_tag& offset = pInst->src[1];
    EU_OPCODE_tag opcode = EU_INTP_PROG_LINEARI;
    if (offset.regType == SCM_HIR_IMMEDIATE) {
        // Both 4-bit offsets in one byte: y above x.
        const uint32_t x = offset.srcValue[offset.swizzle[0] & 3];
        const uint32_t y = offset.srcValue[offset.swizzle[1] & 3];
        // The masks drop the sign bits of negative offsets: x = -3 and y = 2 pack to 0x20 | 0xD =
        // 0x2D.
        scmDeriveSrcImmediate(&eval, 1, ((y << 4) & 0xF0) | (x & 0xF));
    } else {
        // An offset held in a register has to be sign-extended into t by instructions that precede
        // the evaluation, and the opcode changes with the kind of offset.
        if (!signExtendOffsets(pCompiler, pInst, t, ppCursor)) {
            return 0;
        }
        scmDeriveSrcTemp(&eval, 1, t, SCM_SELECT_XYZW);
        opcode = EU_INTP_PROG_LINEAR;
    }
    return evaluateInto(pCompiler, pInst, &eval, opcode, u, ppCursor) && moveEvaluated(pCompiler, pInst, u, ppCursor);
}

int scmReadThreadGrpIDWords_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst,
                                MIR_INST_EXC** ppCursor) {
    // The addresses of the identifier's three words, each then read in place.
    INSTR_DESCRIPTOR addresses = *pInst;
    // The destination first receives the addresses 0, 1 and 2 in x, y and z. Each read then
    // replaces one channel with the word found at the address in that same channel, so no read
    // destroys an address that a later one needs.
    scmDeriveOperands(&addresses, SCM_OPERANDS_DS0);
    addresses.dst[0].writeMask = 0x7;
    addresses.replicationCount = 0;
    scmDeriveSrcRegister(&addresses, 0, SCM_HIR_IMMEDIATE, 0, SCM_SELECT_XYZW);
    for (uint32_t c = 0; c < 3; ++c) {
        addresses.src[0].srcValue[c] = c;
    }
    if (!scmMovImmWorker_exc(pCompiler, &addresses, ppCursor)) {
        return 0;
    }
    for (uint32_t c = 0; c < 3; ++c) {
        INSTR_DESCRIPTOR read = addresses;
        scmDeriveOperands(&read, SCM_OPERANDS_DS0S1);
        read.dst[0].writeMask = 1u << c;
        scmDeriveSrcRegister(&read, 0, pInst->dst[0].regType, pInst->dst[0].regNum, SCM_SELECT_XYZW);
        scmDeriveSrcImmediate(&read, 1, 0);
        MIR_INST_EXC* pMir = *ppCursor;
        if (!scmDecodeHir_DS0S1_exc(&read, EU_SM_RD_IND, ppCursor)) {
            return 0;
        }
        pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
        scmSetMirFlag(pMir, SCM_MIRF_INVARIANT_READ, true);
    }
    return 1;
}

int scmLoadThreadGrpIDToCRF_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // This changes the layout at compile time only; the reads emitted below still fetch words 0 to
    // 2 at run time, where a block may now lie.
    releaseIdentifierBytes(pInfo);
    pProgram->threadGroupIdInRegister = 1;
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    pProgram->threadGroupIdTemp = t;
    INSTR_DESCRIPTOR read = *pInst;
    scmDerivePredicateCleared(&read);
    scmDeriveDstTemp(&read, t, 0x7);
    if (!scmReadThreadGrpIDWords_exc(pCompiler, &read, ppCursor)) {
        return 0;
    }
    // The group waits for the identifier's words before the blocks may be written.
    scmSyncWorker_exc(pCompiler, pInst, ppCursor);
    return 1;
}
