#include "compiler/lowering/flow_control.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/loop_compare_liveness.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

enum CompareKind : uint32_t {
    kNever = 0,
    kEqual = 2,
    kGreaterEqual = 3,
    kNotEqual = 5,
    kAlways = 7,
};
// The operand of branches whose kind (always, never) reads none.
constexpr uint32_t kIgnoredTemp = 4096;
// Control bits of the D3D10 if and breakc that test for non-zero.
constexpr uint32_t kNonZeroTest = 0x380;
constexpr uint32_t kNegate = 1;
// breakp's combined predicate: its source and the instruction's own, in channel w.
constexpr uint32_t kBreakPredicate = 4100;
constexpr uint32_t kW = 3;
constexpr uint32_t kLoopCounter = 0;  // aL: x the loop variable, y the iteration count

SCM_PROGRAM_INFO_EXC* programOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->programInfo; }

bool dx10Class(const INSTR_DESCRIPTOR* pInst) { return scmShaderMajor(pInst->owner->shaderVersion) > 3; }

void markBlockStart(MIR_INST_EXC* pInst) { scmSetMirFlag(pInst, SCM_MIRF_BLOCK_START, true); }

// The branch jumps to pNext, which starts a block.
void resolveTo(MIR_INST_EXC* pBranch, MIR_INST_EXC* pNext) {
    pBranch->branchTarget = pNext;
    markBlockStart(pNext);
}

// Pending branches chained through the list link.
template <typename Visit>
void forEachListed(MIR_INST_EXC* pHead, Visit visit) {
    for (MIR_INST_EXC* p = pHead; p != nullptr; p = p->exitLink) {
        visit(p);
    }
}

void pushListed(MIR_INST_EXC** ppList, MIR_INST_EXC* pBranch) {
    pBranch->exitLink = *ppList;
    *ppList = pBranch;
}

// The branch at the cursor, tagged with its flow kind; the instruction's sources, compare
// kind and predicate as the copy holds them.
MIR_INST_EXC* emitBranch(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, uint32_t opcodeWord,
                         uint32_t flowKind, MIR_INST_EXC* pTarget, MIR_INST_EXC** ppCursor) {
    MIR_INST_EXC* pBranch = *ppCursor;
    pBranch->flowKind = flowKind;
    scmGenerateBranch_exc(pCompiler, pCopy, ppCursor, opcodeWord, pTarget);
    return pBranch;
}

// IB always (or never), whose kind reads neither source.
MIR_INST_EXC* emitJump(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t kind,
                       uint32_t flowKind, MIR_INST_EXC* pTarget, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR jump = *pInst;
    scmDeriveSrcTemp(&jump, 0, kIgnoredTemp, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&jump, 1, kIgnoredTemp, SCM_SELECT_XYZW);
    jump.controls = kind;
    return emitBranch(pCompiler, &jump, EU_IB, flowKind, pTarget, ppCursor);
}

// ---- the if stack ------------------------------------------------------------------------

bool ifStackFull(const SCM_PROGRAM_INFO_EXC* pProgram) { return pProgram->ifDepth >= SCM_FLOW_NESTING; }

// The branch around the then-part, pushed on the if stack. The caller checked the depth.
void openIf(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pTest, uint32_t opcodeWord, uint32_t flowKind,
            MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pTest);
    MIR_INST_EXC* pBranch = emitBranch(pCompiler, pTest, opcodeWord, flowKind, nullptr, ppCursor);
    pProgram->ifStack[pProgram->ifDepth++] = {pBranch, nullptr};
}

// The two sources name one register and component, one negated and the other plain.
bool comparesWithItsNegation(const INSTR_DESCRIPTOR* pInst) {
    const VSSOURCE_tag& a = pInst->src[0];
    const VSSOURCE_tag& b = pInst->src[1];
    const bool oneNegated = (a.srcModifier == kNegate && b.srcModifier == 0) ||
                            (a.srcModifier == 0 && b.srcModifier == kNegate);
    return oneNegated && a.regType == b.regType && a.regNum == b.regNum && (a.swizzle[0] & 3) == (b.swizzle[0] & 3);
}

// ---- the loop stack ----------------------------------------------------------------------

bool loopStackFull(const SCM_PROGRAM_INFO_EXC* pProgram) { return pProgram->loopDepth >= SCM_FLOW_NESTING; }

// Entry d takes the new head h: its place among its siblings and under its parent.
void linkLoopHead(SCM_PROGRAM_INFO_EXC* pProgram, uint32_t d, MIR_INST_EXC* h) {
    SCM_LOOP_ENTRY_EXC& entry = pProgram->loopStack[d];
    h->treeLinks[SCM_LOOP_FIRST_CHILD] = nullptr;
    h->treeLinks[SCM_LOOP_NEXT_SIBLING] = nullptr;
    h->treeLinks[SCM_LOOP_PREV_SIBLING] = entry.head;
    if (entry.head != nullptr) {
        entry.head->treeLinks[SCM_LOOP_NEXT_SIBLING] = h;
    }
    MIR_INST_EXC* pParent = d > 0 ? pProgram->loopStack[d - 1].head : nullptr;
    h->treeLinks[SCM_LOOP_PARENT] = pParent;
    if (pParent != nullptr && entry.head == nullptr) {
        pParent->treeLinks[SCM_LOOP_FIRST_CHILD] = h;
    }
    entry.head = h;
    entry.counterStart = SCM_NONE;
    entry.continueList = nullptr;
    entry.breakList = nullptr;
}

// The HIR instruction in its list that the working copy was made from: the copy's sources
// are already patched (a defined i# reads the temporary its values were moved into), the
// listed instruction still names the register.
const INSTR_DESCRIPTOR* listedInstruction(const INSTR_DESCRIPTOR* pCopy) {
    if (pCopy->next != nullptr && pCopy->next->prev != nullptr) {
        return pCopy->next->prev;
    }
    return pCopy->prev != nullptr ? pCopy->prev->next : nullptr;
}

// The start of a D3D9 loop's aL when its integer constant is defined by the shader.
uint32_t definedLoopStart(const INSTR_DESCRIPTOR* pCopy) {
    const INSTR_DESCRIPTOR* pInst = listedInstruction(pCopy);
    if (pInst == nullptr || pInst->opcode != pCopy->opcode) {
        return SCM_NONE;
    }
    const SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const VSSOURCE_tag& counter = pInst->src[1];
    constexpr uint32_t kStartChannel = 1;
    if (counter.regType != SCM_HIR_INT_CONST || counter.regNum >= SCM_CONST_GROUP_REGS) {
        return SCM_NONE;
    }
    const uint32_t mask = pInfo->constGroups[SCM_CONST_GROUP_INT].masks[SCM_CONST_DEFINED + counter.regNum / 8];
    const bool defined = ((mask >> (4 * (counter.regNum % 8))) & 0xF) != 0;
    return defined ? pInfo->constDefaults[SCM_CONST_GROUP_INT][counter.regNum][kStartChannel] : SCM_NONE;
}

// Entry depth − 1 is the innermost open loop.
SCM_LOOP_ENTRY_EXC& innermostLoop(SCM_PROGRAM_INFO_EXC* pProgram) {
    return pProgram->loopStack[pProgram->loopDepth - 1];
}

// Every continue jumps to the continuation point; every break keeps it as the target the
// block builder takes when the flow is conditional. A point that breaks name starts a block
// too: deleting it (as unreachable, say) then moves their targets on, as it does branches'.
void resolveContinuation(const SCM_LOOP_ENTRY_EXC& entry, MIR_INST_EXC* pContinuation) {
    forEachListed(entry.continueList, [&](MIR_INST_EXC* p) { resolveTo(p, pContinuation); });
    forEachListed(entry.breakList, [&](MIR_INST_EXC* p) {
        p->breakTarget = pContinuation;
        markBlockStart(pContinuation);
    });
}

// The head's exit test and every break leave to the exit, the instruction after the back
// jump; the head starts a block, as the back jump's target.
void resolveExit(const SCM_LOOP_ENTRY_EXC& entry, MIR_INST_EXC* pExit) {
    markBlockStart(entry.head);
    resolveTo(entry.head, pExit);
    forEachListed(entry.breakList, [&](MIR_INST_EXC* p) { resolveTo(p, pExit); });
}

// The child level of the closing loop starts empty for the next loop opened there.
void clearChildLevel(SCM_PROGRAM_INFO_EXC* pProgram) { pProgram->loopStack[pProgram->loopDepth] = {}; }

// aL channel c.
void deriveLoopCounterDst(INSTR_DESCRIPTOR* pCopy, uint32_t c) {
    scmDeriveDstTemp(pCopy, kLoopCounter, 1u << c);
    pCopy->dst[0].regType = SCM_HIR_LOOP_COUNTER;
}

void deriveLoopCounterSrc(INSTR_DESCRIPTOR* pCopy, uint32_t k, uint32_t c) {
    scmDeriveSrcRegister(pCopy, k, SCM_HIR_LOOP_COUNTER, kLoopCounter, scmSelectAll(c).s);
}

// aL.c := value.
void setLoopCounter(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t c, uint32_t value,
                    MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = *pInst;
    scmDerivePredicateCleared(&move);
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    deriveLoopCounterDst(&move, c);
    scmDeriveSrcImmediate(&move, 0, value);
    scmMovImmWorker_exc(pCompiler, &move, ppCursor);
}

// aL.c := aL.c + source 1 of the copy (an immediate or a temporary's channel).
void advanceLoopCounter(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pAdd, uint32_t c,
                        MIR_INST_EXC** ppCursor) {
    scmDerivePredicateCleared(pAdd);
    scmDeriveOperands(pAdd, SCM_OPERANDS_DS0S1);
    deriveLoopCounterDst(pAdd, c);
    deriveLoopCounterSrc(pAdd, 0, c);
    scmUaddWorker_exc(pCompiler, pAdd, ppCursor);
}

// The D3D9 loop and rep: the exit test at the head compares `counter` (an aL channel)
// with source 1 of the copy, after the loop at entry d was linked.
void openD3d9Loop(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pTest, uint32_t d, uint32_t counter,
                  uint32_t flowKind, MIR_INST_EXC** ppCursor) {
    linkLoopHead(programOf(pTest), d, *ppCursor);
    deriveLoopCounterSrc(pTest, 0, counter);
    pTest->controls = kGreaterEqual;
    emitBranch(pCompiler, pTest, EU_IB, flowKind, nullptr, ppCursor);
}

// The increments done, the back jump to the head; then the exit and the child level.
void closeD3d9Loop(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t flowKind,
                   MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    const SCM_LOOP_ENTRY_EXC& entry = innermostLoop(pProgram);
    emitJump(pCompiler, pInst, kAlways, flowKind, entry.head, ppCursor);
    resolveExit(entry, *ppCursor);
    clearChildLevel(pProgram);
    --pProgram->loopDepth;
}

// ---- break -------------------------------------------------------------------------------

// A break leaves the innermost loop unless a switch was entered inside it: a switch whose
// last reached case came after the loop's head (MIR pool positions follow creation order).
// Before any case label is reached (a break in a default body that comes first) the
// switch's default jump, made with its compares, stands for it.
bool breakLeavesLoop(SCM_PROGRAM_INFO_EXC* pProgram) {
    if (pProgram->loopDepth == 0) {
        return false;
    }
    if (pProgram->switchDepth == 0) {
        return true;
    }
    const MIR_INST_EXC* pHead = innermostLoop(pProgram).head;
    const SCM_SWITCH_ENTRY_EXC& entry = pProgram->switchStack[pProgram->switchDepth - 1];
    const MIR_INST_EXC* pSwitch = entry.lastCase != nullptr ? entry.lastCase : entry.defaultJump;
    return pHead->poolIndex > pSwitch->poolIndex;
}

bool breakHasATarget(const SCM_PROGRAM_INFO_EXC* pProgram) {
    return pProgram->loopDepth != 0 || pProgram->switchDepth != 0;
}

// The predicate if around a predicated break: source 0 the instruction's predicate.
INSTR_DESCRIPTOR predicateTest(const INSTR_DESCRIPTOR* pInst) {
    INSTR_DESCRIPTOR test = *pInst;
    uint32_t lanes[4];
    for (uint32_t c = 0; c < 4; ++c) {
        lanes[c] = (pInst->pred.swizzle >> (2 * c)) & 3;
    }
    scmDeriveSrcRegister(&test, 0, SCM_HIR_PREDICATE, pInst->pred.regNum, lanes);
    test.src[0].srcModifier = (pInst->pred.flags & SCM_PRED_NEGATED) ? SCM_SRC_MOD_NOT : 0;
    scmDerivePredicateCleared(&test);
    return test;
}

// breakc and continuec: the branch around the statement is taken when the condition is false.
bool openConditional(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR test = *pInst;
    const int opened = dx10Class(pInst) ? scmDX10IfCWorker_exc(pCompiler, &test, ppCursor)
                                        : scmIfCWorker_exc(pCompiler, &test, ppCursor);
    return opened != 0;
}

// ---- switch ------------------------------------------------------------------------------

SCM_SWITCH_ENTRY_EXC* innermostSwitch(SCM_PROGRAM_INFO_EXC* pProgram) {
    return pProgram->switchDepth != 0 ? &pProgram->switchStack[pProgram->switchDepth - 1] : nullptr;
}

// MOVIMM t.x := the case literal; IB eq selector, t.x, appended to the case chain.
MIR_INST_EXC* emitCaseCompare(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pSwitch,
                              const INSTR_DESCRIPTOR* pCase, uint32_t t, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR literal = *pSwitch;
    scmDerivePredicateCleared(&literal);
    scmDeriveOperands(&literal, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&literal, t, 0x1);
    scmDeriveSrcHir(&literal, 0, pCase, 0);
    scmMovImmWorker_exc(pCompiler, &literal, ppCursor);
    INSTR_DESCRIPTOR compare = *pSwitch;
    scmDeriveSrcTemp(&compare, 1, t, SCM_SELECT_XYZW);
    compare.controls = kEqual;
    return emitBranch(pCompiler, &compare, EU_IB, SCM_FLOW_SWITCH, nullptr, ppCursor);
}

// ---- D3D10 loops headed by their exit test -----------------------------------------------

// The D3D10 compares a loop head can test directly.
enum : uint32_t { kOpGe = 157, kOpIge = 161, kOpIlt = 162, kOpLt = 177, kOpUlt = 207, kOpUge = 208 };
constexpr uint32_t kLess = 4;
// The test bits of a D3D10 breakc: zero, or non-zero.
constexpr uint32_t kTestBits = 0x380;
constexpr uint32_t kTestZero = 0;
constexpr uint32_t kTestNonZero = 0x80;

bool inGeGroup(uint32_t op) { return op == kOpGe || op == kOpIge || op == kOpUge; }
bool inLtGroup(uint32_t op) { return op == kOpLt || op == kOpIlt || op == kOpUlt; }

uint32_t complementOf(uint32_t op) {
    switch (op) {
    case kOpGe: return kOpLt;
    case kOpLt: return kOpGe;
    case kOpIge: return kOpIlt;
    case kOpIlt: return kOpIge;
    case kOpUge: return kOpUlt;
    default: return kOpUge;
    }
}

bool plainTemporary(const VSSOURCE_tag& s) { return s.regType == SCM_HIR_TEMP && s.srcModifier == 0; }

// An immediate operand gives every lane the same value.
bool uniformIfImmediate(const VSSOURCE_tag& s) {
    return s.regType != SCM_HIR_IMMEDIATE ||
           (s.srcValue[1] == s.srcValue[0] && s.srcValue[2] == s.srcValue[0] && s.srcValue[3] == s.srcValue[0]);
}

// A relatively addressed operand would be loaded before the head, once, where the loop
// reads it on every pass.
bool relativelyAddressed(const VSSOURCE_tag& s) {
    return (s.addrFlags & (SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST)) != 0;
}

// The channel the compare writes, when it writes exactly one.
bool singleChannel(uint32_t mask, uint32_t* pChannel) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (mask == (1u << c)) {
            *pChannel = c;
            return true;
        }
    }
    return false;
}

// The compare N and the breakc K that follow a loop: K tests the one channel N writes, and
// the operands suit the branch (the temporary it needs stands where the form needs it).
bool fitsExitTest(const INSTR_DESCRIPTOR* pCompare, const INSTR_DESCRIPTOR* pBreak, uint32_t* pChannel) {
    const uint32_t op = pCompare->opcode;
    const bool lt = inLtGroup(op);
    if (!(lt || inGeGroup(op)) || pBreak->opcode != SCM_OP_DX10_BREAKC) {
        return false;
    }
    const VSDESTINATION_tag& dst = pCompare->dst[0];
    const VSSOURCE_tag& tested = pBreak->src[0];
    if (dst.regType != SCM_HIR_TEMP || dst.relative != 0 || (pCompare->pred.flags & SCM_PRED_PRESENT) ||
        !singleChannel(dst.writeMask, pChannel) || tested.regType != dst.regType || tested.regNum != dst.regNum ||
        (tested.swizzle[0] & 3) != *pChannel) {
        return false;
    }
    const uint32_t test = pBreak->controls & kTestBits;
    if (test != kTestZero && test != kTestNonZero) {
        return false;
    }
    const VSSOURCE_tag& a = pCompare->src[0];
    const VSSOURCE_tag& b = pCompare->src[1];
    if (relativelyAddressed(a) || relativelyAddressed(b)) {
        return false;
    }
    if (lt == (test == kTestNonZero)) {
        return plainTemporary(b) && a.srcModifier == 0 && uniformIfImmediate(a);
    }
    return plainTemporary(a) && uniformIfImmediate(b);
}

// The branch of a compare that leaves the loop when the compare is false.
struct ExitBranch {
    uint32_t opcodeWord;
    uint32_t kind;
    bool signedForm;
    uint32_t testedSource;
};

ExitBranch exitBranchOf(uint32_t op) {
    switch (op) {
    case kOpGe: return {EU_B_REG, kLess, false, 0};
    case kOpIge: return {EU_IB, kLess, true, 0};
    case kOpUge: return {EU_IB, kLess, false, 0};
    case kOpIlt: return {EU_IB, kGreaterEqual, true, 1};
    case kOpUlt: return {EU_IB, kGreaterEqual, false, 1};
    default: return {EU_B_REG, kGreaterEqual, false, 1};
    }
}

bool constantOperand(const VSSOURCE_tag& s) {
    return s.regType == SCM_HIR_FLOAT_CONST || s.regType == SCM_HIR_IMMEDIATE || s.regType == SCM_HIR_CONST_BUFFER;
}

// The head H at the cursor: the branch on the compare's channel, pushed as a loop head.
int emitExitTestHead(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pCompare, INSTR_DESCRIPTOR* pTest,
                     uint32_t channel, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const ExitBranch branch = exitBranchOf(pTest->opcode);
    scmDerivePredicateCleared(pTest);
    pTest->controls = branch.kind;
    for (uint32_t s = 0; s < 2; ++s) {
        scmSetVertReplFromSwizzle_exc(&pTest->src[s], &pTest->src[s], channel);
    }
    MIR_INST_EXC* pHead = *ppCursor;
    pProgram->progFlags |= SCM_PROG_BRANCHES;
    scmSetMirOpcodeAndPred_exc(pTest, branch.opcodeWord, ppCursor);
    pHead->condCode = branch.kind;
    pHead->branchTarget = nullptr;
    pHead->dst.writeMask = 1;
    pHead->flowKind = SCM_FLOW_LOOP;
    scmSetMirFlag(pHead, SCM_MIRF_SIGNED, branch.signedForm);
    if (!scmSetMirSource_exc(pTest, 0, 0, 0, pTest->pred, ppCursor, pInfo) ||
        !scmSetMirSource_exc(pTest, 1, 0, 0, pTest->pred, ppCursor, pInfo)) {
        return SCM_STATUS_INVALID;
    }
    const uint32_t d = pProgram->loopDepth;
    linkLoopHead(pProgram, d, pHead);
    const MIR_INST_EXC* pParent = pHead->treeLinks[SCM_LOOP_PARENT];
    const bool exitTest = !constantOperand(pCompare->src[branch.testedSource]) ||
                          (pParent != nullptr && scmMirFlag(pParent, SCM_MIRF_EXIT_TEST));
    scmSetMirFlag(pHead, SCM_MIRF_EXIT_TEST, exitTest);
    pProgram->loopDepth = d + 1;
    pProgram->hasCondFlow = 1;
    return scmInsertMirInst_exc(ppCursor, pInfo, nullptr, 0);
}

}  // namespace

void scmSetVertReplFromSwizzle_exc(VSSOURCE_tag* pTo, const VSSOURCE_tag* pFrom, uint32_t lane) {
    const uint32_t component = pFrom->swizzle[lane & 3];
    for (uint32_t& s : pTo->swizzle) {
        s = component;
    }
}

int scmGenerateBranch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                          uint32_t opcodeWord, MIR_INST_EXC* pTarget) {
    INSTR_DESCRIPTOR copy = *pInst;
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    pInfo->programInfo->progFlags |= SCM_PROG_BRANCHES;
    copy.pred.swizzle &= 3;
    scmSetMirOpcodeAndPred_exc(&copy, opcodeWord, ppCursor);
    MIR_INST_EXC* pBranch = *ppCursor;
    pBranch->condCode = copy.controls;
    pBranch->branchTarget = pTarget;
    pBranch->dst.writeMask = 1;
    scmSetMirSource_exc(&copy, 0, 0, 0, copy.pred, ppCursor, pInfo);
    scmSetMirSource_exc(&copy, 1, 0, 0, copy.pred, ppCursor, pInfo);
    return scmInsertMirInst_exc(ppCursor, pInfo, nullptr, 0);
}

// A loop whose body opens with a compare and a breakc on it: one head branch that leaves
// when the breakc would, and the compare and breakc emit nothing else. Taken only while
// the compare's result is dead after the breakc (the branch never writes it) and the loop
// stack has room; otherwise the loop keeps its own lowering.
int scmDx10LoopCodeGenOpt_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR** ppInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR* pLoop = *ppInst;
    INSTR_DESCRIPTOR* pCompare = pLoop->next;
    INSTR_DESCRIPTOR* pBreak = pCompare != nullptr ? pCompare->next : nullptr;
    uint32_t channel = 0;
    if (pBreak == nullptr || !fitsExitTest(pCompare, pBreak, &channel) || loopStackFull(pInfo->programInfo) ||
        !scmLoopCompareDeadAfterBreak(pBreak, pCompare->dst[0].regNum, channel)) {
        return SCM_STATUS_SUCCESS;
    }
    *ppInst = pBreak->next;
    pLoop->firstMir = *ppCursor;
    pCompare->firstMir = *ppCursor;
    pBreak->firstMir = *ppCursor;
    INSTR_DESCRIPTOR test = *pCompare;
    if (!scmMirSourcePatch_exc(pInfo->compilerInfo, &test, ppCursor)) {
        pInfo->loweringFailed = 1;
        return SCM_STATUS_INVALID;
    }
    if ((pBreak->controls & kTestBits) == kTestNonZero) {
        test.opcode = complementOf(test.opcode);
    }
    const int status = emitExitTestHead(pInfo, pCompare, &test, channel, ppCursor);
    if (status == SCM_STATUS_INVALID) {
        pInfo->loweringFailed = 1;
    }
    return status;
}

void scmResolveLoopContinuation_exc(SCM_PROGRAM_INFO_EXC* pProgram, MIR_INST_EXC* pContinuation) {
    resolveContinuation(innermostLoop(pProgram), pContinuation);
}

void scmCloseInnermostLoop_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t flowKind,
                               MIR_INST_EXC** ppCursor) {
    closeD3d9Loop(pCompiler, pInst, flowKind, ppCursor);
}

// ---- validators --------------------------------------------------------------------------

int scmIfB_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return !ifStackFull(programOf(pInst)) && pInst->src[0].regType == SCM_HIR_BOOL_CONST ? 1 : 0;
}

int scmIfC_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return ifStackFull(programOf(pInst)) ? 0 : 1; }

int scmDX10IfC_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return ifStackFull(programOf(pInst)) ? 0 : 1;
}

int scmElse_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return programOf(pInst)->ifDepth != 0 ? 1 : 0; }

int scmEndIf_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmLoop_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return !loopStackFull(programOf(pInst)) && pInst->src[1].regType == SCM_HIR_INT_CONST ? 1 : 0;
}

int scmRep_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return !loopStackFull(programOf(pInst)) && pInst->src[0].regType == SCM_HIR_INT_CONST ? 1 : 0;
}

int scmDX10Loop_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return loopStackFull(programOf(pInst)) ? 0 : 1;
}

int scmEndLoop_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return programOf(pInst)->loopDepth != 0 ? 1 : 0; }
int scmEndRep_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) { return scmEndLoop_exc(pCompiler, pInst); }
int scmDX10EndLoop_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmEndLoop_exc(pCompiler, pInst);
}
int scmContinue_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmEndLoop_exc(pCompiler, pInst);
}

// Accepted here; the workers refuse those with nothing to leave.
int scmContinueC_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmBreak_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmBreakC_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmBreakP_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmSwitch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return programOf(pInst)->switchDepth < SCM_FLOW_NESTING ? 1 : 0;
}

int scmCase_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmDefault_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmEndSwitch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmIfCPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

// ---- if, else, endif ---------------------------------------------------------------------

// MOVIMM t.x := 1 (0 for if !b); IB ne t.x, b: taken, past the then-part, when b differs.
int scmIfBWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (ifStackFull(programOf(pInst))) {
        return 0;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR move = *pInst;
    scmDerivePredicateCleared(&move);
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&move, t, 0x1);
    scmDeriveSrcImmediate(&move, 0, pInst->src[0].srcModifier == SCM_SRC_MOD_NOT ? 0 : 1);
    scmMovImmWorker_exc(pCompiler, &move, ppCursor);
    INSTR_DESCRIPTOR test = *pInst;
    scmDeriveSrcTemp(&test, 0, t, SCM_SELECT_XYZW);
    scmDeriveSrcHir(&test, 1, pInst, 0);
    test.src[1].srcModifier = 0;
    test.controls = kNotEqual;
    openIf(pCompiler, &test, EU_IB, SCM_FLOW_IF_BOOL, ppCursor);
    return 1;
}

// B on the inverse comparison; x ≠ −x is tested as x = 0.
int scmIfCWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (ifStackFull(pProgram)) {
        return 0;
    }
    pProgram->hasCondFlow = 1;
    INSTR_DESCRIPTOR test = *pInst;
    const uint32_t kind = pInst->controls & 7;
    if (kind == kNotEqual && comparesWithItsNegation(pInst)) {
        test.controls = kEqual;
        scmDeriveSrcImmediate(&test, 1, 0);
        test.opcode = SCM_OP_DX10_IF;
    } else {
        scmDerivePredicateCleared(&test);
        test.controls = kAlways - kind;
    }
    openIf(pCompiler, &test, EU_B_REG, SCM_FLOW_IF_COMPARE, ppCursor);
    return 1;
}

// IB eq x, 0 for if_nz (taken when x is zero), IB ne x, 0 for if_z.
int scmDX10IfCWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (ifStackFull(pProgram)) {
        return 0;
    }
    pProgram->hasCondFlow = 1;
    INSTR_DESCRIPTOR test = *pInst;
    scmDeriveSrcImmediate(&test, 1, 0);
    test.controls = (pInst->controls & kNonZeroTest) ? kEqual : kNotEqual;
    openIf(pCompiler, &test, EU_IB, SCM_FLOW_IF_COMPARE, ppCursor);
    return 1;
}

// IB ne p, 1 (IB ne p, 0 for !p): taken when the predicate is false.
int scmIfPWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (ifStackFull(pProgram)) {
        return 0;
    }
    pProgram->hasCondFlow = 1;
    INSTR_DESCRIPTOR test = *pInst;
    const bool negated = test.src[0].srcModifier == SCM_SRC_MOD_NOT;
    test.src[0].srcModifier = 0;
    scmDeriveSrcImmediate(&test, 1, negated ? 0 : 1);
    test.controls = kNotEqual;
    openIf(pCompiler, &test, EU_IB, SCM_FLOW_IF_PREDICATE, ppCursor);
    return 1;
}

// The jump over the else part; the if branch now lands on the else part's first instruction.
int scmElseWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->ifDepth == 0) {
        return 0;
    }
    SCM_IF_ENTRY_EXC& entry = pProgram->ifStack[pProgram->ifDepth - 1];
    entry.elseJump = emitJump(pCompiler, pInst, kAlways, SCM_FLOW_ELSE, nullptr, ppCursor);
    resolveTo(entry.ifBranch, *ppCursor);
    return 1;
}

int scmEndIfWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->ifDepth == 0) {
        return 0;
    }
    const SCM_IF_ENTRY_EXC& entry = pProgram->ifStack[--pProgram->ifDepth];
    resolveTo(entry.elseJump != nullptr ? entry.elseJump : entry.ifBranch, *ppCursor);
    return 1;
}

// ---- loops -------------------------------------------------------------------------------

// loop aL, i#: t.xyz := i# (count, start, step); aL.x := start, aL.y := 0; leave when
// aL.y ≥ count.
int scmLoopWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (loopStackFull(pProgram)) {
        return 0;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t d = pProgram->loopDepth++;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, 0x7);
    scmDeriveSrcHir(&copy, 0, pInst, 1);
    scmScalar_ALU_exc(pCompiler, &copy, EU_MOV, ppCursor);
    deriveLoopCounterDst(&copy, 0);
    scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(1).s);
    scmScalar_ALU_exc(pCompiler, &copy, EU_MOV, ppCursor);
    setLoopCounter(pCompiler, pInst, 1, 0, ppCursor);
    pProgram->loopStack[d].counterTemp = t;
    INSTR_DESCRIPTOR test = *pInst;
    scmDeriveSrcTemp(&test, 1, t, SCM_SELECT_XYZW);
    openD3d9Loop(pCompiler, &test, d, 1, SCM_FLOW_LOOP, ppCursor);
    pProgram->loopStack[d].counterStart = definedLoopStart(pInst);
    return 1;
}

// aL.x += step, aL.y += 1, back to the head.
int scmEndLoopWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->loopDepth == 0) {
        return 0;
    }
    const SCM_LOOP_ENTRY_EXC& entry = innermostLoop(pProgram);
    resolveContinuation(entry, *ppCursor);
    INSTR_DESCRIPTOR add = *pInst;
    scmDeriveSrcTemp(&add, 1, entry.counterTemp, scmSelectAll(2).s);
    advanceLoopCounter(pCompiler, &add, 0, ppCursor);
    scmDeriveSrcImmediate(&add, 1, 1);
    advanceLoopCounter(pCompiler, &add, 1, ppCursor);
    closeD3d9Loop(pCompiler, pInst, SCM_FLOW_LOOP_END, ppCursor);
    return 1;
}

// rep i#: aL.x := 0; leave when aL.x ≥ i#.x.
int scmRepWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (loopStackFull(pProgram)) {
        return 0;
    }
    const uint32_t d = pProgram->loopDepth++;
    setLoopCounter(pCompiler, pInst, 0, 0, ppCursor);
    INSTR_DESCRIPTOR test = *pInst;
    scmDeriveSrcComponent(&test, 1, pInst, 0, 0);
    openD3d9Loop(pCompiler, &test, d, 0, SCM_FLOW_REP, ppCursor);
    return 1;
}

int scmEndRepWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->loopDepth == 0) {
        return 0;
    }
    resolveContinuation(innermostLoop(pProgram), *ppCursor);
    INSTR_DESCRIPTOR add = *pInst;
    scmDeriveSrcImmediate(&add, 1, 1);
    advanceLoopCounter(pCompiler, &add, 0, ppCursor);
    closeD3d9Loop(pCompiler, pInst, SCM_FLOW_REP_END, ppCursor);
    return 1;
}

// The head is a branch that is never taken: it gives the flow graph the edge to the exit,
// and is removable once the graph is no longer needed.
int scmDX10LoopWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (loopStackFull(pProgram)) {
        return 0;
    }
    MIR_INST_EXC* pHead = *ppCursor;
    linkLoopHead(pProgram, pProgram->loopDepth, pHead);
    scmSetMirFlag(pHead, SCM_MIRF_NO_BLOCK_PRED, true);
    scmSetMirFlag(pHead, SCM_MIRF_REMOVABLE_LOOP_BRANCH, true);
    emitJump(pCompiler, pInst, kNever, SCM_FLOW_LOOP, nullptr, ppCursor);
    ++pProgram->loopDepth;
    return 1;
}

// The back jump is the continuation point: continues jump to it.
int scmDX10EndLoopWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->loopDepth == 0) {
        return 0;
    }
    clearChildLevel(pProgram);
    --pProgram->loopDepth;
    const SCM_LOOP_ENTRY_EXC& entry = pProgram->loopStack[pProgram->loopDepth];
    MIR_INST_EXC* pBack = *ppCursor;
    resolveContinuation(entry, pBack);
    entry.head->loopRecord = pBack;
    emitJump(pCompiler, pInst, kAlways, SCM_FLOW_LOOP_END, entry.head, ppCursor);
    if (scmMirFlag(entry.head, SCM_MIRF_EXIT_TEST)) {
        scmSetMirFlag(pBack, SCM_MIRF_NO_BLOCK_PRED, true);
    }
    resolveExit(entry, *ppCursor);
    return 1;
}

// ---- continue and break ------------------------------------------------------------------

int scmContinueWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->loopDepth == 0) {
        return 0;
    }
    pushListed(&innermostLoop(pProgram).continueList, *ppCursor);
    emitJump(pCompiler, pInst, kAlways, SCM_FLOW_CONTINUE, nullptr, ppCursor);
    return 1;
}

int scmBreakWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (breakLeavesLoop(pProgram)) {
        return scmBreakLoopWorker_exc(pCompiler, pInst, ppCursor);
    }
    return scmBreakSwitchWorker_exc(pCompiler, pInst, ppCursor);
}

// A predicated break (breakp) runs inside a predicate if on its predicate.
int scmBreakLoopWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->loopDepth == 0) {
        return 0;
    }
    const bool predicated = (pInst->pred.flags & SCM_PRED_PRESENT) != 0;
    INSTR_DESCRIPTOR test = predicateTest(pInst);
    if (predicated && !scmIfPWorker_exc(pCompiler, &test, ppCursor)) {
        return 0;
    }
    pushListed(&innermostLoop(pProgram).breakList, *ppCursor);
    emitJump(pCompiler, pInst, kAlways, SCM_FLOW_BREAK, nullptr, ppCursor);
    if (predicated) {
        scmEndIfWorker_exc(pCompiler, &test, ppCursor);
    }
    return 1;
}

int scmBreakCWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!breakHasATarget(programOf(pInst)) || !openConditional(pCompiler, pInst, ppCursor) ||
        !scmBreakWorker_exc(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    scmEndIfWorker_exc(pCompiler, pInst, ppCursor);
    return 1;
}

int scmContinueCWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (programOf(pInst)->loopDepth == 0 || !openConditional(pCompiler, pInst, ppCursor) ||
        !scmContinueWorker_exc(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    scmEndIfWorker_exc(pCompiler, pInst, ppCursor);
    return 1;
}

// breakp [!]p.c, itself predicated or not: the break runs on p.c, and with the
// instruction's own predicate on both, combined into 4100.w.
int scmBreakPWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!breakHasATarget(programOf(pInst))) {
        return 0;
    }
    INSTR_DESCRIPTOR brk = *pInst;
    const bool notSource = pInst->src[0].srcModifier == SCM_SRC_MOD_NOT;
    brk.pred = {SCM_PRED_PRESENT | (notSource ? SCM_PRED_NEGATED : 0u), pInst->src[0].regNum,
                0x55u * (pInst->src[0].swizzle[0] & 3)};
    if (pInst->pred.flags & SCM_PRED_PRESENT) {
        INSTR_DESCRIPTOR both = *pInst;
        scmDerivePredicateCleared(&both);
        scmDeriveOperands(&both, SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&both, kBreakPredicate, 1u << kW);
        both.dst[0].regType = SCM_HIR_PREDICATE;
        INSTR_DESCRIPTOR own = predicateTest(pInst);
        scmDeriveSrcHir(&both, 1, &own, 0);
        scmMirSourcePatch_exc(pCompiler, &both, ppCursor);
        scmAndWorker_exc(pCompiler, &both, ppCursor);
        brk.pred = {SCM_PRED_PRESENT, kBreakPredicate, 0xFFu};
    }
    return scmBreakWorker_exc(pCompiler, &brk, ppCursor);
}

// ---- switch ------------------------------------------------------------------------------

// The compare chain of the cases in source order, then the jump to the default label.
int scmSwitchWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->switchDepth >= SCM_FLOW_NESTING) {
        return 0;
    }
    pProgram->hasCondFlow = 1;
    SCM_SWITCH_ENTRY_EXC& entry = pProgram->switchStack[pProgram->switchDepth++];
    entry = {};
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    MIR_INST_EXC** ppChainEnd = &entry.caseCursor;
    for (const INSTR_DESCRIPTOR* pCase = pInst->firstCase; pCase != nullptr; pCase = pCase->nextCase) {
        MIR_INST_EXC* pCompare = emitCaseCompare(pCompiler, pInst, pCase, t, ppCursor);
        *ppChainEnd = pCompare;
        ppChainEnd = &pCompare->exitLink;
    }
    INSTR_DESCRIPTOR jump = *pInst;
    scmDeriveSrcTemp(&jump, 0, t, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&jump, 1, t, SCM_SELECT_XYZW);
    jump.controls = kAlways;
    entry.defaultJump = emitBranch(pCompiler, &jump, EU_IB, SCM_FLOW_DEFAULT, nullptr, ppCursor);
    return 1;
}

// Labels meet the compare branches in order; one more label than cases is refused.
int scmCaseWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SWITCH_ENTRY_EXC* pEntry = innermostSwitch(programOf(pInst));
    if (pEntry == nullptr || pEntry->caseCursor == nullptr) {
        return 0;
    }
    MIR_INST_EXC* pCompare = pEntry->caseCursor;
    resolveTo(pCompare, *ppCursor);
    pEntry->lastCase = pCompare;
    pEntry->caseCursor = pCompare->exitLink;
    return 1;
}

int scmDefaultWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SWITCH_ENTRY_EXC* pEntry = innermostSwitch(programOf(pInst));
    if (pEntry == nullptr) {
        return 0;
    }
    resolveTo(pEntry->defaultJump, *ppCursor);
    return 1;
}

int scmBreakSwitchWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SWITCH_ENTRY_EXC* pEntry = innermostSwitch(programOf(pInst));
    if (pEntry == nullptr) {
        return 0;
    }
    pushListed(&pEntry->breakList, *ppCursor);
    emitJump(pCompiler, pInst, kAlways, SCM_FLOW_SWITCH_BREAK, nullptr, ppCursor);
    return 1;
}

// Without a default label the default jump leaves the switch.
int scmEndSwitchWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    SCM_SWITCH_ENTRY_EXC* pEntry = innermostSwitch(pProgram);
    if (pEntry == nullptr) {
        return 0;
    }
    --pProgram->switchDepth;
    MIR_INST_EXC* pEnd = *ppCursor;
    if (pEntry->defaultJump->branchTarget == nullptr) {
        pEntry->defaultJump->branchTarget = pEnd;
    }
    forEachListed(pEntry->breakList, [&](MIR_INST_EXC* p) { p->branchTarget = pEnd; });
    markBlockStart(pEnd);
    return 1;
}
