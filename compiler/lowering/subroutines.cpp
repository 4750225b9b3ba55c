#include "compiler/lowering/subroutines.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/comparisons.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/flow_control.h"
#include "compiler/lowering/hull_phases.h"
#include "compiler/lowering/indexable_temporaries.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/outputs.h"

namespace {

// Labels and call targets: below 256, in hull shaders (whose phases are routines) below 4353.
constexpr uint32_t kLabelLimit = 256;
constexpr uint32_t kHullLabelLimit = 4353;
// Dispatch indices from here on are fcall's interface records, which carry no guard of
// their own label.
constexpr uint32_t kGuardedTargetLimit = 4096;
// The recursion guard skips a call at this depth of the call-stack pointer.
constexpr uint32_t kRecursionLimit = 32;

// HIR temporaries of the return-address saves and of the routines' D3D9 loop registers.
constexpr uint32_t kSlotSaveBase = 5472;
constexpr uint32_t kPrivateSaveBase = 5536;
constexpr uint32_t kLoopRegisterBase = 5152;
constexpr uint32_t kLoopRegisterStride = 64;
constexpr uint32_t kChannelW = 0x8;
// The always-compared operand of an unconditional branch.
constexpr uint32_t kDummyTemp = 4096;

// The fcall dispatch: constant buffer 18 holds the bodies' addresses; the guard compares
// into predicate register 4352, an unguarded BLI reads 4609.
constexpr uint32_t kDispatchBuffer = 18;
constexpr uint32_t kGuardPredicate = 4352;
constexpr uint32_t kUnguardedPredicate = 4609;

// Compare kinds.
constexpr uint32_t kEqual = 2, kLess = 4, kNotEqual = 5, kAlways = 7;
// The D3D9 not modifier.
constexpr uint32_t kNotModifier = 13;
constexpr uint32_t kSourceOpcodeFcall = 248;

bool writesOutputsAtReturn(uint32_t stage) { return stage != SCM_SHADER_GEOMETRY && stage != SCM_SHADER_HULL; }

// The ret that ends a hull shader's main routine (the phases' routines are called before
// it) closes the last phase loop and emits the outputs ahead of its return branch: that
// branch becomes the end of the program, and whatever stood behind it would never run.
// Workers see a copy of the instruction: the routine's last one is the copy followed by
// what follows the routine.
bool endsHullShader(const INSTR_DESCRIPTOR* pInst, uint32_t routine) {
    const SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const INSTR_DESCRIPTOR* pLast = pInfo->programInfo->routines[0].lastHir;
    return routine == 0 && scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL && pLast != nullptr &&
           pInst->next == pLast->next;
}

SCM_PROGRAM_INFO_EXC* programOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->programInfo; }

ROUTINE_EXC& currentRoutine(const INSTR_DESCRIPTOR* pInst) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    return pProgram->routines[pProgram->currentRoutine];
}

uint32_t labelLimit(const INSTR_DESCRIPTOR* pInst) {
    return scmShaderType(pInst->owner->shaderVersion) == SCM_SHADER_HULL ? kHullLabelLimit : kLabelLimit;
}

bool isLabelOperand(const INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t limit) {
    return pInst->src[source].regType == SCM_HIR_LABEL && pInst->src[source].regNum < limit;
}

void markVariantHeader(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    if (pCompiler->variant & 0xF) {
        pInfo->headerFlags |= SCM_HDR_VARIANT_SUBROUTINES;
    }
}

// Guarded routines count the call-stack pointer up at their label and down at their
// return; those on the memory call stack count it at their calls instead.
bool countsAtLabelAndReturn(const INSTR_DESCRIPTOR* pInst) {
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    const ROUTINE_EXC& routine = currentRoutine(pInst);
    return (routine.flags & (SCM_ROUTINE_RECURSION | SCM_ROUTINE_SELF_CALL)) == SCM_ROUTINE_RECURSION &&
           routine.label < kGuardedTargetLimit && pProgram->currentRoutine != 0;
}

// The call-stack pointer's temporary, taken on first use.
uint32_t stackPointer(const INSTR_DESCRIPTOR* pInst) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->callLinkReg == 0) {
        pProgram->callLinkReg = scmNextTmpRegNo_exc(pInst->owner);
    }
    return pProgram->callLinkReg;
}

// Builds the scratch instructions of the call code from the lowered instruction: every
// one runs unpredicated on temporaries.
class CallCode {
public:
    CallCode(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor)
        : compiler_(pCompiler), inst_(pInst), cursor_(ppCursor) {}

    INSTR_DESCRIPTOR derived(uint32_t operands) const {
        INSTR_DESCRIPTOR copy = *inst_;
        scmDerivePredicateCleared(&copy);
        scmDeriveOperands(&copy, operands);
        copy.hirFlags |= SCM_HIRF_NO_BLOCK_PRED;
        return copy;
    }

    // t.x := s.x + value (ADDI) or s.x - value (SUBI).
    bool addImmediate(uint32_t t, uint32_t s, uint32_t value, bool subtract) {
        INSTR_DESCRIPTOR copy = derived(SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&copy, t, 0x1);
        scmDeriveSrcTemp(&copy, 0, s, scmSelectAll(0).s);
        scmDeriveSrcImmediate(&copy, 1, value);
        return (subtract ? scmSubIImmWorker_exc : scmAddIImmWorker_exc)(compiler_, &copy, cursor_) != 0;
    }

    // A bit-pattern move of channel x between a temporary and the return-address register.
    bool move(uint32_t dstType, uint32_t dstNum, uint32_t mask, uint32_t srcType, uint32_t srcNum) {
        INSTR_DESCRIPTOR copy = derived(SCM_OPERANDS_DS0);
        scmDeriveDstTemp(&copy, dstNum, mask);
        copy.dst[0].regType = dstType;
        scmDeriveSrcRegister(&copy, 0, srcType, srcNum, scmSelectAll(0).s);
        return scmMovWorker_exc(compiler_, &copy, cursor_) != 0;
    }

    // One word of temporary memory at index.x: stored from data.x, or loaded into data.x.
    bool memory(bool store, uint32_t index, uint32_t data) {
        INSTR_DESCRIPTOR copy = derived(SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&copy, store ? index : data, 0x1);
        scmDeriveSrcTemp(&copy, 0, store ? data : index, scmSelectAll(0).s);
        scmDeriveSrcImmediate(&copy, 1, 0);
        MIR_INST_EXC* pAccess = *cursor_;
        if (!(store ? scmITMSWorker_exc : scmITMLWorker_exc)(compiler_, &copy, cursor_)) {
            return false;
        }
        pAccess->pred[0].present = 0;
        SCM_PROGRAM_INFO_EXC* pProgram = programOf(inst_);
        pAccess->exitLink = pProgram->callStackList;
        pProgram->callStackList = pAccess;
        return true;
    }

    // The branch of the call, pending (its routine is found through its dispatch keys):
    // compare `kind` on sources 0 and 1 of `hir`.
    bool branch(INSTR_DESCRIPTOR hir, uint32_t opcodeWord, uint32_t flowKind, uint32_t target, uint32_t callSite) {
        MIR_INST_EXC* pBranch = *cursor_;
        if (scmGenerateBranch_exc(compiler_, &hir, cursor_, opcodeWord, nullptr) != SCM_STATUS_SUCCESS) {
            return false;
        }
        pBranch->flowKind = flowKind;
        pBranch->callKeys[0] = target;
        pBranch->callKeys[1] = callSite;
        return true;
    }

    SCM_COMPILERINFO_EXC* compiler() const { return compiler_; }
    MIR_INST_EXC** cursor() const { return cursor_; }

private:
    SCM_COMPILERINFO_EXC* compiler_;
    const INSTR_DESCRIPTOR* inst_;
    MIR_INST_EXC** cursor_;
};

// Where the caller's return address waits during the call.
struct Save {
    bool memory = false;
    uint32_t reg = 0;  // the save register; 0 when nothing is saved
    uint32_t index = 0;  // the memory index temporary
};

// sp − (4·N − 4): the call stack's word for the current depth.
bool stackIndex(CallCode& code, const INSTR_DESCRIPTOR* pInst, uint32_t index) {
    const uint32_t depth = pInst->owner->callDepth;
    return code.addImmediate(index, stackPointer(pInst), 4 * depth - 4, true);
}

bool saveReturnAddress(CallCode& code, const INSTR_DESCRIPTOR* pInst, Save* pSave) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const ROUTINE_EXC& routine = currentRoutine(pInst);
    if (routine.flags & SCM_ROUTINE_SELF_CALL) {
        pSave->memory = true;
        pSave->index = scmNextTmpRegNo_exc(pInfo);
        const uint32_t data = scmNextTmpRegNo_exc(pInfo);
        const uint32_t sp = stackPointer(pInst);
        pInfo->compileFlags |= SCM_COMPILE_MAKES_CALLS;
        return stackIndex(code, pInst, pSave->index) &&
               code.move(SCM_HIR_TEMP, data, 0x1, SCM_HIR_RETURN_ADDRESS, 0) &&
               code.memory(true, pSave->index, data) && code.addImmediate(sp, sp, 1, false);
    }
    if (routine.returnAddrSlot == 0) {
        return true;
    }
    uint32_t type = 0;
    scmGetRetAddrReg_exc(pInfo, programOf(pInst)->currentRoutine, &type, &pSave->reg);
    return code.move(type, pSave->reg, 0x1, SCM_HIR_RETURN_ADDRESS, 0);
}

bool restoreReturnAddress(CallCode& code, const INSTR_DESCRIPTOR* pInst, const Save& save) {
    if (save.memory) {
        const uint32_t sp = stackPointer(pInst);
        const uint32_t data = scmNextTmpRegNo_exc(pInst->owner);
        return code.addImmediate(sp, sp, 1, true) && stackIndex(code, pInst, save.index) &&
               code.memory(false, save.index, data) &&
               code.move(SCM_HIR_RETURN_ADDRESS, 0, 0x1, SCM_HIR_TEMP, data);
    }
    return save.reg == 0 || code.move(SCM_HIR_RETURN_ADDRESS, 0, 0x1, SCM_HIR_TEMP, save.reg);
}

// A D3D9 loop's counter reaches the callee in the callee's own loop register.
bool handOverLoopCounter(CallCode& code, const INSTR_DESCRIPTOR* pInst, uint32_t target) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (scmShaderMajor(pInfo->shaderVersion) >= 4 || pProgram->loopDepth == 0 || target < pInfo->interfaceBase) {
        return true;
    }
    const uint32_t callee = scmFindRoutineIndexForLabel_exc(pInfo, target - pInfo->interfaceBase + pInfo->labelBase);
    if (callee == SCM_NONE) {
        return true;
    }
    ROUTINE_EXC& routine = pProgram->routines[callee];
    if (routine.loopRegGroup == SCM_NONE) {
        routine.loopRegGroup = pProgram->regBlockCounter++;
    }
    return code.move(SCM_HIR_TEMP, kLoopRegisterBase + kLoopRegisterStride * routine.loopRegGroup, kChannelW,
                     SCM_HIR_LOOP_COUNTER, 0);
}

// The branch's compare and flow kind: callnz's condition, the recursion guard, or always.
bool callCondition(CallCode& code, const INSTR_DESCRIPTOR* pInst, bool conditional, uint32_t target,
                   INSTR_DESCRIPTOR* pBranch, uint32_t* pFlowKind) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    if (conditional) {
        const uint32_t t = scmNextTmpRegNo_exc(pInfo);
        INSTR_DESCRIPTOR repl = code.derived(SCM_OPERANDS_DS0);
        scmDeriveDstTemp(&repl, t, 0x1);
        scmDeriveSrcHir(&repl, 0, pInst, 1);
        repl.src[0].srcModifier = 0;
        if (!scmScalar_ALU_exc(code.compiler(), &repl, EU_FMOV, code.cursor())) {
            return false;
        }
        pBranch->controls = pInst->src[1].srcModifier == kNotModifier ? kEqual : kNotEqual;
        scmDeriveSrcTemp(pBranch, 0, t, scmSelectAll(0).s);
        scmDeriveSrcImmediate(pBranch, 1, 0);
        *pFlowKind = SCM_FLOW_COND_CALL;
        return true;
    }
    *pFlowKind = SCM_FLOW_CALL;
    if (target < kGuardedTargetLimit && (currentRoutine(pInst).flags & SCM_ROUTINE_RECURSION)) {
        pBranch->controls = kLess;
        scmDeriveSrcTemp(pBranch, 0, stackPointer(pInst), scmSelectAll(0).s);
        scmDeriveSrcImmediate(pBranch, 1, kRecursionLimit);
        programOf(pInst)->progFlags |= SCM_PROG_MAKES_CALLS;
        return true;
    }
    pBranch->controls = kAlways;
    scmDeriveSrcTemp(pBranch, 0, kDummyTemp, scmSelectAll(0).s);
    scmDeriveSrcTemp(pBranch, 1, kDummyTemp, scmSelectAll(0).s);
    return true;
}

// The slot of an fcall's interface record: the interface operand's first index, plus its
// register number unless the register is chosen at run time.
uint32_t interfaceRecord(const INSTR_DESCRIPTOR* pInst) {
    const VSSOURCE_tag& src = pInst->src[0];
    return (src.addrFlags & SCM_SRC_REL_INDEX) ? src.index0 : src.index0 + src.regNum;
}

// A guarded routine's return counts the call-stack pointer down.
bool countDown(CallCode& code, const INSTR_DESCRIPTOR* pInst) {
    if (!countsAtLabelAndReturn(pInst)) {
        return true;
    }
    const uint32_t sp = stackPointer(pInst);
    return code.addImmediate(sp, sp, 1, true);
}

// The BLR of ret and retc, unpredicated on dummy operands, of the return's flow kind.
MIR_INST_EXC* emitReturnBranch(CallCode& code) {
    INSTR_DESCRIPTOR blr = code.derived(SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&blr, 0, 0x1);
    scmDeriveSrcTemp(&blr, 0, 0, SCM_SELECT_XYZW);
    MIR_INST_EXC* pReturn = *code.cursor();
    if (!scmScalar_ALU_exc(code.compiler(), &blr, EU_BLR, code.cursor())) {
        return nullptr;
    }
    pReturn->flowKind = SCM_FLOW_RETURN;
    return pReturn;
}

bool labelInterface(INSTR_DESCRIPTOR* pInst, uint32_t label) {
    if (scmSimpleCallInterface_exc(pInst->owner, label)) {
        return true;
    }
    // A dispatch table that cannot grow ends the compilation as an exhausted pool does.
    programOf(pInst)->mirPoolExhausted = 1;
    return false;
}

}  // namespace

uint32_t scmGetRetAddrReg_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pType, uint32_t* pReg) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    ROUTINE_EXC& record = pProgram->routines[routine];
    *pType = SCM_HIR_TEMP;
    if (record.returnAddrSlot != SCM_NONE) {
        *pReg = kSlotSaveBase + record.returnAddrSlot;
    } else {
        if (record.returnAddrReg == SCM_NONE) {
            record.returnAddrReg = kPrivateSaveBase + pProgram->regBlockCounter++;
        }
        *pReg = record.returnAddrReg;
    }
    return *pReg;
}

int scmCommonCall_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                      int conditional, uint32_t target, uint32_t callSite) {
    MIR_INST_EXC* pFirst = *ppCursor;
    CallCode code(pCompiler, pInst, ppCursor);
    Save save;
    INSTR_DESCRIPTOR branch = code.derived(SCM_OPERANDS_DS0S1);
    branch.pred = pInst->pred;
    uint32_t flowKind = SCM_FLOW_CALL;
    if (!saveReturnAddress(code, pInst, &save) || !handOverLoopCounter(code, pInst, target) ||
        !callCondition(code, pInst, conditional != 0, target, &branch, &flowKind)) {
        return 0;
    }
    if (pInst->opcode == kSourceOpcodeFcall) {
        if (!scmGenerateBLI_exc(pCompiler, pInst, ppCursor, target, callSite)) {
            return 0;
        }
    } else if (!code.branch(branch, EU_IBL, flowKind, target, 0)) {
        return 0;
    }
    markVariantHeader(pCompiler, pInst->owner);
    if (!restoreReturnAddress(code, pInst, save)) {
        return 0;
    }
    scmMarkEmitted_exc(pFirst, *ppCursor, SCM_MIRF_NO_BLOCK_PRED);
    return 1;
}

int scmGenerateBLI_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                       uint32_t target, uint32_t callSite) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const INTERFACE_EXC& record = pInfo->interfaces[target];
    programOf(pInst)->progFlags |= SCM_PROG_BRANCHES;
    CallCode code(pCompiler, pInst, ppCursor);
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    const uint32_t slot = callSite + record.callSiteBase;
    if (pInst->src[0].addrFlags & SCM_SRC_REL_INDEX) {
        INSTR_DESCRIPTOR scale = code.derived(SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&scale, t, 0x1);
        scale.dst[1] = scale.dst[0];  // the low word of the product
        scale.dst[0].writeMask = 0;
        scale.instFlags |= SCM_HIR_HAS_DST1;
        scmDeriveSrcHir(&scale, 0, pInst, SCM_HIR_SRC_COUNT);
        scmDeriveSrcImmediate(&scale, 1, record.callSiteCount);
        INSTR_DESCRIPTOR load = code.derived(SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&load, t, 0x1);
        scmDeriveSrcTemp(&load, 0, t, scmSelectAll(0).s);
        scmDeriveSrcImmediate(&load, 1, kDispatchBuffer);
        if (!scmImulWorker_exc(pCompiler, &scale, ppCursor) || !code.addImmediate(t, t, slot, false) ||
            !scmCldIOWorker_exc(pCompiler, &load, ppCursor)) {
            return 0;
        }
    } else {
        INSTR_DESCRIPTOR move = code.derived(SCM_OPERANDS_DS0);
        scmDeriveDstTemp(&move, t, 0x1);
        scmDeriveSrcRegister(&move, 0, SCM_HIR_CONST_BUFFER, slot, scmSelectAll(0).s);
        move.src[0].index0 = kDispatchBuffer;
        if (!scmMovWorker_exc(pCompiler, &move, ppCursor)) {
            return 0;
        }
    }
    INSTR_DESCRIPTOR bli = code.derived(SCM_OPERANDS_DS0S1);
    uint32_t predicate = kUnguardedPredicate;
    if (target < kGuardedTargetLimit && (currentRoutine(pInst).flags & SCM_ROUTINE_RECURSION)) {
        INSTR_DESCRIPTOR guard = code.derived(SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&guard, kGuardPredicate, 0x1);
        guard.dst[0].regType = SCM_HIR_PREDICATE;
        scmDeriveSrcTemp(&guard, 0, stackPointer(pInst), scmSelectAll(0).s);
        scmDeriveSrcImmediate(&guard, 1, kRecursionLimit);
        if (!scmUltWorker_exc(pCompiler, &guard, ppCursor)) {
            return 0;
        }
        predicate = kGuardPredicate;
    }
    scmDeriveDstTemp(&bli, 0, 0x1);
    bli.dst[0].regType = SCM_HIR_NULL;
    scmDeriveSrcRegister(&bli, 0, SCM_HIR_PREDICATE, predicate, scmSelectAll(0).s);
    scmDeriveSrcTemp(&bli, 1, t, scmSelectAll(0).s);
    MIR_INST_EXC* pBli = *ppCursor;
    if (!scm2OP_ALU_exc(pCompiler, &bli, EU_BLI, ppCursor)) {
        return 0;
    }
    pBli->flowKind = SCM_FLOW_CALL;
    pBli->callKeys[0] = target;
    pBli->callKeys[1] = callSite;
    scmSetMirFlag(pBli, SCM_MIRF_NO_BLOCK_PRED, true);
    markVariantHeader(pCompiler, pInfo);
    return 1;
}

int scmCall_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return isLabelOperand(pInst, 0, labelLimit(pInst)); }

int scmCallNZ_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return isLabelOperand(pInst, 0, kLabelLimit); }

int scmFCall_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmValidate_D1S0S1_exc(pCompiler, pInst);
}

int scmLabel_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const VSSOURCE_tag& src = pInst->src[0];
    return isLabelOperand(pInst, 0, labelLimit(pInst)) ||
           (src.regType == SCM_HIR_FUNCTION_BODY && src.regNum < pInst->owner->labelBase);
}

int scmCallC_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return isLabelOperand(pInst, 1, kLabelLimit); }

int scmRet_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmRetC_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmCallWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (pInst->pred.flags & SCM_PRED_PRESENT) {
        programOf(pInst)->hasCondFlow = 1;
    }
    const uint32_t label = pInst->src[0].regNum;
    return labelInterface(pInst, label) &&
           scmCommonCall_exc(pCompiler, pInst, ppCursor, 0, label + pInst->owner->interfaceBase, 0);
}

int scmCallNZWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    programOf(pInst)->hasCondFlow = 1;
    const uint32_t label = pInst->src[0].regNum;
    return labelInterface(pInst, label) &&
           scmCommonCall_exc(pCompiler, pInst, ppCursor, 1, label + pInst->owner->interfaceBase, 0);
}

// The call, unconditional, inside a D3D10 if on the condition (source 0); the label is
// source 1.
int scmCallCWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR test = *pInst;
    if (!scmDX10IfCWorker_exc(pCompiler, &test, ppCursor)) {
        return 0;
    }
    const uint32_t label = pInst->src[1].regNum;
    if (!labelInterface(pInst, label) ||
        !scmCommonCall_exc(pCompiler, pInst, ppCursor, 0, label + pInst->owner->interfaceBase, 0)) {
        return 0;
    }
    return scmEndIfWorker_exc(pCompiler, pInst, ppCursor);
}

// An interface record that no dcl_interface filled is refused: the operand's register
// number is not bounded by the decoder.
int scmFCallWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t record = interfaceRecord(pInst);
    if (pInfo->interfaces == nullptr || record >= pInfo->interfaceCapacity ||
        pInst->src[0].index0 >= pInfo->interfaceCapacity) {
        return 0;
    }
    return scmCommonCall_exc(pCompiler, pInst, ppCursor, 0, record, pInst->src[0].srcValue[0]);
}

int scmLabelWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const VSSOURCE_tag& src = pInst->src[0];
    const uint32_t label = src.regNum + (src.regType == SCM_HIR_FUNCTION_BODY ? 0 : pInfo->labelBase);
    const uint32_t routine = scmFindRoutineIndexForLabel_exc(pInfo, label);
    if (routine == SCM_NONE) {
        return 0;
    }
    pProgram->currentRoutine = routine;
    pProgram->routines[routine].firstMir = *ppCursor;
    markVariantHeader(pCompiler, pInfo);
    if (!countsAtLabelAndReturn(pInst)) {
        return 1;
    }
    CallCode code(pCompiler, pInst, ppCursor);
    const uint32_t sp = stackPointer(pInst);
    return code.addImmediate(sp, sp, 1, false);
}

int scmRetWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t routine = pProgram->currentRoutine;
    CallCode code(pCompiler, pInst, ppCursor);
    if (!countDown(code, pInst)) {
        return 0;
    }
    if (routine == 0 && writesOutputsAtReturn(scmShaderType(pInfo->shaderVersion)) &&
        !scmEmitOutputsWorker_exc(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    if (endsHullShader(pInst, routine) && !scmHsEndLastPhase_exc(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    if (pProgram->ifDepth == 0) {
        pProgram->routines[routine].lastMir = *ppCursor;
    }
    markVariantHeader(pCompiler, pInfo);
    return emitReturnBranch(code) != nullptr ? 1 : 0;
}

// The return runs inside a D3D10 if on the condition. In the main routine it returns
// only the lanes still live.
int scmRetCWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const bool mainRoutine = programOf(pInst)->currentRoutine == 0;
    INSTR_DESCRIPTOR test = *pInst;
    if (!scmDX10IfCWorker_exc(pCompiler, &test, ppCursor)) {
        return 0;
    }
    CallCode code(pCompiler, pInst, ppCursor);
    if (!countDown(code, pInst)) {
        return 0;
    }
    if (mainRoutine && pInfo->routineCount == 1 && writesOutputsAtReturn(scmShaderType(pInfo->shaderVersion)) &&
        !scmEmitOutputsWorker_exc(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    MIR_INST_EXC* pReturn = emitReturnBranch(code);
    if (pReturn == nullptr) {
        return 0;
    }
    if (mainRoutine) {
        scmSetMirFlag(pReturn, SCM_MIRF_NO_BLOCK_PRED, false);
        pReturn->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    }
    return scmEndIfWorker_exc(pCompiler, pInst, ppCursor);
}
