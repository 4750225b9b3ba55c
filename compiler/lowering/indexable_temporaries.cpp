/*
 * Emits the loads (ITML) and stores (ITMS) of temporary memory, one operation per run of
 * consecutive channels in the destination's write mask. Each worker fills the slot at the cursor
 * through access and then appends a new one, so what must land on an operation afterwards goes
 * through a pointer taken before the append. The mark for an access that may leave its array
 * arrives on the first slot: the load worker uses it to choose the two-half variant, and the store
 * worker repeats it on each run.
 */
#include "compiler/lowering/indexable_temporaries.h"

#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/discard.h"
#include "compiler/lowering/integer_arithmetic.h"

namespace {

// The variant load's lane-half predicate: HIR predicate 0x1100, MIR 5120.
constexpr uint32_t kHalfMaskHir = 0x1100;
constexpr uint32_t kHalfMaskMir = 5120;
constexpr uint32_t kLaneHalves[] = {0x0000FFFF, 0xFFFF0000};

// One of the three operands is enough to pass; with none of them the workers return 0 and emit
// nothing.
bool hasOperands(const INSTR_DESCRIPTOR* pInst) {
    return (pInst->instFlags & (SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1))) != 0;
}

bool isPixelShader(const INSTR_DESCRIPTOR* pInst) {
    return scmShaderType(pInst->owner->shaderVersion) == SCM_SHADER_PIXEL;
}

// The run of consecutive channels of `mask` from channel c: its length less one.
uint32_t runFrom(uint32_t mask, uint32_t c) {
    // Channel c must be set in the mask, or the subtraction wraps. For mask 0xD, c = 0 gives 0 (x
    // alone) and c = 2 gives 1 (z and w).
    return static_cast<uint32_t>(std::countr_one(mask >> c)) - 1;
}

void predicateOn(MIR_INST_EXC* pMir, uint32_t predicate) { pMir->pred[0] = {predicate, 1, 0}; }

// One access of the run (c, c + more): destination channel `dstChannel`, source 0 channel
// `dataChannel`, the address of component c.
bool access(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, uint32_t c, uint32_t more, uint32_t dstChannel,
            uint32_t dataChannel, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    MIR_INST_EXC* pMir = *ppCursor;
    pMir->repeatNo = more;
    scmSetMirOpcodeAndPred_exc(pInst, opcodeWord, ppCursor);
    if (!scmSetMirDestination_exc(pInst, dstChannel, ppCursor, pInfo) ||
        !scmSetMirSource_exc(pInst, 0, dataChannel, 0, pInst->pred, ppCursor, pInfo) ||
        !scmSetMirSource_exc(pInst, 1, c, 0, pInst->pred, ppCursor, pInfo)) {
        return false;
    }
    // The set-up of source 1 fills regNo, so the offset can only be added after it; a run that
    // starts at z adds 2 to the address of x.
    pMir->src[1].regNo += c;
    return true;
}

bool append(INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmInsertMirInst_exc(ppCursor, pInst->owner, nullptr, 0) == SCM_STATUS_SUCCESS;
}

// MOVIMM of the lane half into the half-mask predicate, then AND with the active lanes.
bool laneHalf(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t half, MIR_INST_EXC** ppCursor) {
    constexpr uint32_t kX[4] = {0, 0, 0, 0};
    INSTR_DESCRIPTOR move = *pInst;
    scmDerivePredicateCleared(&move);
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&move, kHalfMaskHir, 0x1);
    move.dst[0].regType = SCM_HIR_PREDICATE;
    scmDeriveSrcImmediate(&move, 0, half);
    scmSetMirFlag(*ppCursor, SCM_MIRF_KEEP_CONST, true);
    if (!scmDecodeHir_DS0_exc(&move, EU_MOVIMM, ppCursor)) {
        return false;
    }
    // The copy keeps the half-mask predicate as its destination, so the AND reads and rewrites the
    // same register: the lanes of this half that are also active remain.
    INSTR_DESCRIPTOR both = move;
    scmDeriveOperands(&both, SCM_OPERANDS_DS0S1);
    scmDeriveSrcRegister(&both, 0, SCM_HIR_PREDICATE, kHalfMaskHir, kX);
    scmDeriveSrcRegister(&both, 1, SCM_HIR_PREDICATE, SCM_ACTIVE_LANES_HIR, kX);
    return scmAndWorker_exc(pCompiler, &both, ppCursor) != 0;
}

// One access per run of the write mask, x upwards, on the active lanes outside pixel shaders.
template <typename Access>
int forEachRun(INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor, Access accessRun) {
    const uint32_t mask = pInst->dst[0].writeMask & 0xF;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!(mask & 1u << c)) {
            continue;
        }
        const uint32_t more = runFrom(mask, c);
        MIR_INST_EXC* pMir = *ppCursor;
        if (!accessRun(c, more)) {
            return 0;
        }
        if (!isPixelShader(pInst)) {
            predicateOn(pMir, SCM_PRED_LIVE_LANES);
        }
        if (!append(pInst, ppCursor)) {
            return 0;
        }
        // The loop's own increment steps past the last channel of the run: mask 0xB gives a run at
        // x with more = 1, skips z, then gives a run at w with more = 0.
        c += more;
    }
    return 1;
}

}  // namespace

int scmITMLWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if ((pCompiler->variant & 0xF) && scmMirFlag(*ppCursor, SCM_MIRF_OUT_OF_RANGE)) {
        return scmITMLWorkerForD2ODI_exc(pCompiler, pInst, ppCursor);
    }
    if (!hasOperands(pInst)) {
        return 0;
    }
    return forEachRun(pInst, ppCursor, [&](uint32_t c, uint32_t more) {
        return access(pInst, EU_ITML, c, more, c, 0, ppCursor);
    });
}

int scmITMSWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!hasOperands(pInst)) {
        return 0;
    }
    const bool outOfRange = scmMirFlag(*ppCursor, SCM_MIRF_OUT_OF_RANGE);
    return forEachRun(pInst, ppCursor, [&](uint32_t c, uint32_t more) {
        // The flag was read off the first slot before an append moved the cursor; each run gets it
        // again on its own slot.
        scmSetMirFlag(*ppCursor, SCM_MIRF_OUT_OF_RANGE, outOfRange);
        return access(pInst, EU_ITMS, c, more, 0, c, ppCursor);
    });
}

// Each step over the channels, whether it loads a run or skips a channel, sets up its own
// lane half.
int scmITMLWorkerForD2ODI_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const bool outOfRange = scmMirFlag(*ppCursor, SCM_MIRF_OUT_OF_RANGE);
    // The current slot will hold the MOVIMM of the lane half, not a load, so the mark is taken off
    // here and put on each load once that is emitted.
    scmSetMirFlag(*ppCursor, SCM_MIRF_OUT_OF_RANGE, false);
    if (!hasOperands(pInst)) {
        return 0;
    }
    const uint32_t mask = pInst->dst[0].writeMask & 0xF;
    for (const uint32_t half : kLaneHalves) {
        for (uint32_t s = 0; s < 4;) {
            // For mask 0x3 each half emits one load of x and y and three mask set-ups, at x, z and
            // w, so the whole worker emits two loads and six set-ups.
            if (!laneHalf(pCompiler, pInst, half, ppCursor)) {
                return 0;
            }
            if (!(mask & 1u << s)) {
                ++s;
                continue;
            }
            const uint32_t more = runFrom(mask, s);
            MIR_INST_EXC* pMir = *ppCursor;
            if (!access(pInst, EU_ITML, s, more, s, 0, ppCursor)) {
                return 0;
            }
            if (!isPixelShader(pInst)) {
                predicateOn(pMir, kHalfMaskMir);
            }
            scmSetMirFlag(pMir, SCM_MIRF_OUT_OF_RANGE, outOfRange);
            if (!append(pInst, ppCursor)) {
                return 0;
            }
            s += more + 1;
        }
    }
    return 1;
}
