#include "compiler/lowering/atomics.h"

#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/memory_access.h"
#include "compiler/lowering/sample_construction.h"

namespace {

// Internal opcode numbers of the atomics.
constexpr uint32_t kAtomicCmpStore = 300;
constexpr uint32_t kImmAtomicAlloc = 306;
constexpr uint32_t kImmAtomicConsume = 307;
constexpr uint32_t kImmAtomicCmpExch = 313;
constexpr uint32_t kAtomicFirst = 297;
constexpr uint32_t kImmAtomicLast = 317;

// Reduction code and signed flag, by opcode from atomic_and (297) to imm_atomic_umin (317).
struct Reduction {
    uint8_t code;
    bool signedForm;
};
constexpr Reduction kReductions[kImmAtomicLast - kAtomicFirst + 1] = {
    {3, false}, {4, false}, {5, false}, {6, false}, {0, true},  {2, true},  {1, true},  {8, false},  // 297-304
    {7, false}, {7, false}, {8, false}, {0, true},  {3, false}, {4, false}, {5, false}, {6, false},  // 305-312
    {9, false}, {2, true},  {1, true},  {11, false}, {10, false}};                                 // 313-317

// Address components of a UAV, non-returning form, by UAV kind from 3 to 13; other kinds
// have one.
constexpr uint8_t kUavAddressComponents[11] = {2, 1, 3, 1, 2, 3, 1, 1, 1, 1, 2};
constexpr uint32_t kFirstTabledKind = 3;

// The channel mask of the extension and of a UAV reduction: channel x.
constexpr uint32_t kChannelX = 0x1;
// Link flags of a reduction whose extension follows it.
constexpr uint32_t kLinkFlags[] = {SCM_MIRF_BUNDLE, SCM_MIRF_PAIR};

// sync flags: UAV memory of the group, global UAV memory.
constexpr uint32_t kSyncGroupUav = 4;
constexpr uint32_t kSyncGlobalUav = 8;
constexpr uint8_t kProgramSynchronises = 0x10;

SCM_SHADER_INFO_EXC* recordOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner; }

bool hasOperands(const INSTR_DESCRIPTOR* pInst) {
    return (pInst->instFlags & (SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1))) != 0;
}

bool returnsNoAddress(uint32_t opcode) { return opcode == kImmAtomicAlloc || opcode == kImmAtomicConsume; }

// The memory an atomic works on: destination 0 of the non-returning forms, destination 1
// of the returning ones.
const VSDESTINATION_tag& memoryOf(const INSTR_DESCRIPTOR* pInst, bool returning) {
    return pInst->dst[returning ? 1 : 0];
}

uint32_t uavComponents(const SCM_SHADER_INFO_EXC* pInfo, uint32_t u) {
    const uint32_t kind = pInfo->uDecls[u].dimension;
    if (kind < kFirstTabledKind || kind >= kFirstTabledKind + std::size(kUavAddressComponents)) {
        return 1;
    }
    return kUavAddressComponents[kind - kFirstTabledKind];
}

// Address components of the returning form: the memory's dimension.
uint32_t dimensionOf(INSTR_DESCRIPTOR* pInst) {
    const VSDESTINATION_tag& memory = memoryOf(pInst, true);
    return scmGetResourceDimension_exc(pInst, memory.regType, memory.regNum);
}

// An atomic on a u# the EU can name (for the returning form, one whose dimension is known)
// or on a declared g#.
bool validMemory(INSTR_DESCRIPTOR* pInst, bool returning) {
    const VSDESTINATION_tag& memory = memoryOf(pInst, returning);
    if (memory.regType == SCM_HIR_UAV) {
        const bool addressKnown = !returning || returnsNoAddress(pInst->opcode) || dimensionOf(pInst) != 0;
        return memory.regNum < SCM_UAV_SLOTS && addressKnown;
    }
    return memory.regType == SCM_HIR_SHARED_MEMORY && scmSharedMemoryDecl(recordOf(pInst), memory.regNum) != nullptr;
}

// The generic immediate patch of the source with destination 0's write mask `mask`.
bool patchWithMask(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t mask,
                   MIR_INST_EXC** ppCursor) {
    const uint32_t saved = pInst->dst[0].writeMask;
    pInst->dst[0].writeMask = mask;
    const int patched = scmMirGenericImmPatch_exc(pCompiler, pInst, source, ppCursor);
    pInst->dst[0].writeMask = saved;
    return patched != 0;
}

// a.x := (a.x or `from`) + words, through UADD.
int addWords(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t a, uint32_t words,
             MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR add = *pInst;
    add.replicationCount = 0;
    add.srcChannelMask = 0;
    scmDerivePredicateCleared(&add);
    scmDeriveOperands(&add, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&add, a, kChannelX);
    scmDeriveSrcTemp(&add, 0, a, scmSelectAll(0).s);
    scmDeriveSrcImmediate(&add, 1, words);
    return scmUaddWorker_exc(pCompiler, &add, ppCursor);
}

// The word address of a g# atomic in a.x: a raw block's byte offset / 4, or a structured
// block's index × stride / 4 + byte offset / 4, plus the block's words.
int sharedMemoryAddress(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t g, uint32_t a,
                        bool returning, MIR_INST_EXC** ppCursor) {
    const SCM_TGSM_DECL_EXC* pBlock = scmSharedMemoryDecl(recordOf(pInst), g);
    INSTR_DESCRIPTOR copy = *pInst;
    copy.replicationCount = 0;
    copy.srcChannelMask = 0;
    scmDerivePredicateCleared(&copy);
    if (pBlock->kind == SCM_RES_STRUCTURED) {
        INSTR_DESCRIPTOR parts = copy;
        scmDeriveSrcComponent(&parts, 0, pInst, 0, 0);  // the index
        scmDeriveSrcComponent(&parts, 1, pInst, 0, 1);  // the byte offset
        if (!scmStructuredWordAddress(pCompiler, &copy, a, a, kChannelX, pBlock->structureStride, parts.src[0],
                                      parts.src[1], ppCursor)) {
            return 0;
        }
        if (returning) {
            scmSetMirFlag(*ppCursor, SCM_MIRF_SIGNED, false);
        }
    } else {
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&copy, a, kChannelX);
        scmDeriveSrcComponent(&copy, 0, pInst, 0, 0);
        scmDeriveSrcImmediate(&copy, 1, 2);
        if (!scmUshrWorker_exc(pCompiler, &copy, ppCursor)) {
            return 0;
        }
    }
    return addWords(pCompiler, pInst, a, pBlock->byteOffset / 4, ppCursor);
}

// The address in a fresh temporary: the u# lanes moved, or the g# word address. The
// number of address components in *pComponents.
uint32_t formAddress(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, bool returning, uint32_t* pComponents,
                     MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& memory = memoryOf(pInst, returning);
    const uint32_t a = scmNextTmpRegNo_exc(recordOf(pInst));
    *pComponents = 1;
    if (memory.regType == SCM_HIR_SHARED_MEMORY) {
        return sharedMemoryAddress(pCompiler, pInst, memory.regNum, a, returning, ppCursor) ? a : SCM_NONE;
    }
    *pComponents = returning ? dimensionOf(pInst) : uavComponents(recordOf(pInst), memory.regNum);
    if (returning && returnsNoAddress(pInst->opcode)) {
        return a;
    }
    return scmMoveIntoTemp(pCompiler, pInst, a, (1u << *pComponents) - 1, 0, ppCursor) ? a : SCM_NONE;
}

void markUsage(INSTR_DESCRIPTOR* pInst, bool returning) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const VSDESTINATION_tag& memory = memoryOf(pInst, returning);
    if (memory.regType == SCM_HIR_UAV) {
        const auto bit = static_cast<uint8_t>(1u << memory.regNum);
        pInfo->uavUsageMask |= bit;
        if (!returnsNoAddress(pInst->opcode)) {
            pInfo->uavAtomicUsageMask |= bit;
        }
    } else if (!returning) {
        scmMarkSharedMemoryUsed(pInfo, memory.regNum);
    }
}

// e.x := the new value of a compare form (source 2).
uint32_t newValueInTemp(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t e = scmNextTmpRegNo_exc(recordOf(pInst));
    return scmMoveIntoTemp(pCompiler, pInst, e, kChannelX, 2, ppCursor) ? e : SCM_NONE;
}

void setReduction(MIR_INST_EXC* pMir, uint32_t opcode) {
    const Reduction& r = kReductions[opcode - kAtomicFirst];
    scmSetMirFlagField(pMir, SCM_MIRF_REDUCTION, 4, r.code);
    scmSetMirFlag(pMir, SCM_MIRF_SIGNED, r.signedForm);
}

// The UAV fields of a reduction over `components` address lanes; alloc and consume read
// no address.
void setUavFields(MIR_INST_EXC* pMir, uint32_t opcode, uint32_t u, uint32_t components) {
    const uint32_t repeat = returnsNoAddress(opcode) ? 0 : components - 1;
    scmSetMemoryFields(pMir, u | kChannelX << 4, (1u << components) - 1, repeat);
}

// The extension GM_EX or SM_EX behind the reduction `pReduction`, reading e.x.
int emitExtension(INSTR_DESCRIPTOR* pInst, MIR_INST_EXC* pReduction, bool uav, uint32_t e, MIR_INST_EXC** ppCursor) {
    for (const uint32_t flag : kLinkFlags) {
        scmSetMirFlag(pReduction, flag, true);
    }
    pReduction->partner = *ppCursor;
    INSTR_DESCRIPTOR ex = *pInst;
    ex.replicationCount = 0;
    ex.srcChannelMask = 0;
    ex.pred.swizzle &= 3;
    scmDeriveOperands(&ex, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&ex, 0, kChannelX);
    ex.dst[0].regType = SCM_HIR_NULL;
    scmDeriveSrcTemp(&ex, 0, e, scmSelectAll(0).s);
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scmDecodeHir_DS0_exc(&ex, uav ? EU_GM_EX : EU_SM_EX, ppCursor)) {
        return 0;
    }
    if (uav) {
        scmSetMemoryFields(pMir, kChannelX << 4, kChannelX, pReduction->repeatNo);
    } else {
        pMir->repeatNo = pReduction->repeatNo;
        pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    }
    scmSetMirFlagField(pMir, SCM_MIRF_REDUCTION, 4, scmMirFlagField(pReduction, SCM_MIRF_REDUCTION, 4));
    return 1;
}

// What both atomic workers prepare: the address in a temporary, the usage masks marked,
// and a compare form's new value in a temporary.
struct Operands {
    bool uav = false;
    bool compare = false;
    uint32_t components = 0;
    uint32_t address = 0;
    uint32_t newValue = 0;
};

bool prepare(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, bool returning, Operands* pOps,
             MIR_INST_EXC** ppCursor) {
    if (!hasOperands(pInst) || !validMemory(pInst, returning)) {
        return false;
    }
    pOps->uav = memoryOf(pInst, returning).regType == SCM_HIR_UAV;
    pOps->compare = pInst->opcode == (returning ? kImmAtomicCmpExch : kAtomicCmpStore);
    pOps->address = formAddress(pCompiler, pInst, returning, &pOps->components, ppCursor);
    if (pOps->address == SCM_NONE) {
        return false;
    }
    markUsage(pInst, returning);
    pOps->newValue = pOps->compare ? newValueInTemp(pCompiler, pInst, ppCursor) : 0;
    return pOps->newValue != SCM_NONE;
}

// A fresh copy for the reduction, its predicate reduced to lane x.
INSTR_DESCRIPTOR reductionCopy(const INSTR_DESCRIPTOR* pInst) {
    INSTR_DESCRIPTOR reduce = *pInst;
    reduce.replicationCount = 0;
    reduce.srcChannelMask = 0;
    reduce.pred.swizzle &= 3;
    return reduce;
}

// The old value from t.x into every channel of the result register.
int moveOldValue(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = *pInst;
    move.replicationCount = 0;
    move.srcChannelMask = 0;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&move, 0, t, scmSelectAll(0).s);
    return scmMovWorker_exc(pCompiler, &move, ppCursor);
}

}  // namespace

// ---- validators and patches ---------------------------------------------------------------

int scmAtomicOp_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmValidate_DS0S1S2_exc(pCompiler, pInst) && validMemory(pInst, false) ? 1 : 0;
}

int scmImmAtomicOp_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmValidate_DS0S1S2_exc(pCompiler, pInst) && validMemory(pInst, true) ? 1 : 0;
}

int scmAtomicOpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!patchWithMask(pCompiler, pInst, 1, kChannelX, ppCursor)) {
        return 0;
    }
    return pInst->opcode != kAtomicCmpStore || patchWithMask(pCompiler, pInst, 2, kChannelX, ppCursor) ? 1 : 0;
}

int scmImmAtomicOpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t n = dimensionOf(pInst);
    if (!patchWithMask(pCompiler, pInst, 0, (1u << n) - 1, ppCursor) ||
        !patchWithMask(pCompiler, pInst, 1, kChannelX, ppCursor)) {
        return 0;
    }
    return pInst->opcode != kImmAtomicCmpExch || patchWithMask(pCompiler, pInst, 2, kChannelX, ppCursor) ? 1 : 0;
}

// ---- workers --------------------------------------------------------------------------------

int scmAtomicOpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    Operands ops;
    if (!prepare(pCompiler, pInst, false, &ops, ppCursor)) {
        return 0;
    }
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    INSTR_DESCRIPTOR reduce = reductionCopy(pInst);
    scmDeriveSrcTemp(&reduce, 0, ops.address, scmSelectAll(0).s);
    MIR_INST_EXC* pMir = *ppCursor;
    scmSetMirOpcodeAndPred_exc(&reduce, ops.uav ? EU_GM_REDU_IND : EU_SM_REDU_IND, ppCursor);
    if (!scmSetMirSource_exc(&reduce, 0, 0, 0, reduce.pred, ppCursor, pInfo) ||
        !scmSetMirSource_exc(&reduce, 1, 0, 0, reduce.pred, ppCursor, pInfo)) {
        return 0;
    }
    if (ops.uav) {
        setUavFields(pMir, pInst->opcode, pInst->dst[0].regNum, ops.components);
    }
    pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    if (scmInsertMirInst_exc(ppCursor, pInfo, nullptr, 0) != SCM_STATUS_SUCCESS) {
        return 0;
    }
    setReduction(pMir, pInst->opcode);
    return !ops.compare || emitExtension(pInst, pMir, ops.uav, ops.newValue, ppCursor) ? 1 : 0;
}

int scmImmAtomicOpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    Operands ops;
    if (!prepare(pCompiler, pInst, true, &ops, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR reduce = reductionCopy(pInst);
    scmDeriveOperands(&reduce, ops.compare ? SCM_OPERANDS_DS0S1S2 : SCM_OPERANDS_DS0S1);
    if (returnsNoAddress(pInst->opcode)) {
        scmDeriveSrcRegister(&reduce, 0, SCM_HIR_NULL, 0, SCM_SELECT_XYZW);
        scmDeriveSrcRegister(&reduce, 1, SCM_HIR_NULL, 0, SCM_SELECT_XYZW);
    } else {
        scmDeriveSrcTemp(&reduce, 0, ops.address, scmSelectAll(0).s);
    }
    if (ops.compare) {
        scmDeriveSrcTemp(&reduce, 2, ops.newValue, scmSelectAll(0).s);
    }
    // The reduction runs once and returns the old value in channel x of its destination:
    // a result wanted in another channel, or in several, goes through a temporary's x.
    const bool direct = (pInst->dst[0].writeMask & 0xF) == kChannelX;
    const uint32_t t = direct ? 0 : scmNextTmpRegNo_exc(recordOf(pInst));
    if (!direct) {
        scmDeriveDstTemp(&reduce, t, kChannelX);
    }
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scmDecodeHir_DS0S1_exc(&reduce, ops.uav ? EU_GM_REDUI_IND : EU_SM_REDUI_IND, ppCursor)) {
        return 0;
    }
    if (ops.uav) {
        setUavFields(pMir, pInst->opcode, pInst->dst[1].regNum, ops.components);
    }
    pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    setReduction(pMir, pInst->opcode);
    if (ops.compare && !emitExtension(pInst, pMir, ops.uav, ops.newValue, ppCursor)) {
        return 0;
    }
    return direct || moveOldValue(pCompiler, pInst, t, ppCursor) ? 1 : 0;
}

int scmSyncWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR sync = *pInst;
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    pInfo->programInfo->progFlags |= kProgramSynchronises;
    sync.pred.swizzle &= 3;
    const uint32_t flags = pInst->dst[0].auxWord;
    const bool uavOnly = flags == kSyncGroupUav || flags == kSyncGlobalUav;
    MIR_INST_EXC* pMir = *ppCursor;
    scmSetMirOpcodeAndPred_exc(&sync, uavOnly ? EU_GM_SYNC : EU_SYNC, ppCursor);
    pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    return scmInsertMirInst_exc(ppCursor, pInfo, nullptr, 0) == SCM_STATUS_SUCCESS ? 1 : 0;
}
