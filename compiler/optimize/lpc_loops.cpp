#include "compiler/optimize/lpc_loops.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/loop_split.h"
#include "compiler/optimize/one_block_loop.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"
#include "compiler/optimize/scm_loop_optimize_exc.h"

namespace {

constexpr uint64_t kLpcBit = 1ull << 53;
constexpr uint64_t kSplitBit = 1ull << 45;
constexpr uint32_t kMaxLoopValue = 256;
constexpr uint32_t kConditionGE = 3;
constexpr uint32_t kConditionLT = 4;
using one_block_loop::kConditionAlways;

// The loads and emits that may read the counter, and how far their counter-indexed forms
// lie from them.
constexpr uint32_t kConstantLoadFirst = 0x1000, kConstantLoadLast = 0x1007;
constexpr uint32_t kInputLoadFirst = 0x1100, kInputLoadLast = 0x1107;
constexpr uint32_t kStreamEmitFirst = 0x180A, kStreamEmitLast = 0x180D;
constexpr uint32_t kLoadToCounterForm = 4;
constexpr uint32_t kEmitToCounterForm = 2;

bool inRange(uint32_t opcode, uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; }

bool isLoad(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return inRange(opcode, kConstantLoadFirst, kConstantLoadLast) || inRange(opcode, kInputLoadFirst, kInputLoadLast);
}

bool isStreamEmit(const MIR_INST_EXC* pInst) {
    return inRange(scmMirOpcode(pInst), kStreamEmitFirst, kStreamEmitLast);
}

// The opcode word of the counter-indexed form of a load or emit, 0 when the EU has none
// (the forms already counter-indexed, and those the opcode table lacks).
uint32_t counterIndexedForm(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    const bool load = isLoad(pInst);
    const uint32_t offset = opcode & 7;
    if ((load && offset >= kLoadToCounterForm) || (!load && (opcode - kStreamEmitFirst) < kEmitToCounterForm)) {
        return 0;
    }
    const uint32_t target = load ? opcode + kLoadToCounterForm : opcode - kEmitToCounterForm;
    const uint32_t word = GetEUOpcode_exc(target);
    return scmEUOpcode(word) == target ? word : 0;
}

bool isConstantKind(uint32_t kind) { return kind == SCM_KIND_IMMEDIATE || kind == SCM_KIND_PREDEFINED; }

bool names(const MIR_SRC_REG& src, uint32_t kind, uint32_t reg) { return src.regKind == kind && src.regNo == reg; }

bool namesDestination(const MIR_SRC_REG& src, const MIR_INST_EXC* pWriter) {
    return names(src, pWriter->dst.regKind, pWriter->dst.regNo);
}

// A copy of the source as a final source: not bound to replication any more.
MIR_SRC_REG finalCopy(const MIR_SRC_REG& src) {
    MIR_SRC_REG out = src;
    out.chanSel = static_cast<uint8_t>(out.chanSel & ~SCM_SRC_NO_REPLICATION);
    return out;
}

// The definitions that supply a final source: a move from an earlier block, and an
// immediate load. A constant load's source is the constant's address, not its value, so
// it supplies none.
bool suppliesFinalSource(const MIR_INST_EXC* pDef, const MIR_INST_EXC* pReader) {
    return (pDef->opcodeWord == EU_FMOV && pDef->blockNo < pReader->blockNo) || pDef->opcodeWord == EU_MOVIMM;
}

// The lanes of the definition's register past the defining instruction's destination.
uint32_t laneOffset(const DEFINITION_EXC& def, const MIR_INST_EXC* pDef) { return (def.defReg - pDef->dst.regNo) & 3; }

// The value of a constant or predefined-constant operand; a float head's value as a whole
// number. False when it has none, or a float one that is not whole.
bool loopValue(const MIR_SRC_REG& src, bool floatHead, uint32_t* pValue) {
    if (!isConstantKind(src.regKind) || src.modifier != 0) {
        return false;
    }
    if (src.regKind == SCM_KIND_PREDEFINED && src.regNo >= std::size(preDefineConstTable)) {
        return false;
    }
    const uint32_t bits = src.regKind == SCM_KIND_PREDEFINED ? preDefineConstTable[src.regNo] : src.regNo;
    if (!floatHead) {
        *pValue = bits;
        return true;
    }
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!(value >= 0) || value > static_cast<float>(kMaxLoopValue) + 1 || value != std::trunc(value)) {
        return false;
    }
    *pValue = static_cast<uint32_t>(value);
    return true;
}

// The loop of one body block that the conversion looks at: loop-start block L with its
// head H, the body block B, its back branch and the counter's update U before it.
struct CountedLoop {
    ROUTINE_EXC* routine;
    uint32_t bodyBlock;
    MIR_INST_EXC* head;
    MIR_INST_EXC* update;
    MIR_INST_EXC* back;
    uint32_t counterKind;
    uint32_t counter;
    bool floatHead;
    MIR_SRC_REG start;
    uint32_t startValue;
    uint32_t limit;
    uint32_t step;
};

bool isPlainScalar(const MIR_INST_EXC* pInst) { return !scmMirIsPredicated(pInst) && pInst->repeatNo == 0; }

// One block of body between the head and the loop end, closed by the unconditional back
// branch, the counter's marked update right before it, the head an innermost loop that no
// barrier keeps as it is.
bool findLoop(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, CountedLoop* pLoop) {
    MIR_INST_EXC* pHead = nullptr;
    MIR_INST_EXC* pBack = nullptr;
    if (!one_block_loop::findOneBlockLoop(pInfo, routine, block, &pHead, &pBack)) {
        return false;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    MIR_INST_EXC* pUpdate = pBack->prevInst;
    if (!scmMirFlag(pUpdate, SCM_MIRF_INDUCTION_VARIABLE) || !isPlainScalar(pUpdate) ||
        pUpdate->dst.regKind != SCM_KIND_GENERAL || !namesDestination(pUpdate->src[0], pUpdate) ||
        pUpdate->src[0].modifier != 0 || pUpdate->src[1].modifier != 0 || pUpdate->dst.modifier != 0 ||
        pUpdate->dst.shift != 0) {
        return false;
    }
    const bool floatHead = pHead->opcodeWord == EU_B_REG;
    const uint32_t word = pUpdate->opcodeWord;
    if (floatHead ? word != EU_FADD : (word != EU_IADD && word != EU_IADDI)) {
        return false;
    }
    *pLoop = CountedLoop{pRoutine, block + 1, pHead, pUpdate, pBack, pUpdate->dst.regKind, pUpdate->dst.regNo,
                         floatHead, {}, 0, 0, 0};
    return true;
}

// The head leaves when the counter reaches the limit (condition GE, the counter in source
// 0) or passes it (condition LT, the counter in source 1: the limit one higher keeps the
// iteration count). Start, limit and step are constants the loop counter holds.
bool readBounds(SCM_SHADER_INFO_EXC* pInfo, CountedLoop* pLoop) {
    MIR_INST_EXC* pHead = pLoop->head;
    const bool counterFirst = pHead->condCode == kConditionGE && namesDestination(pHead->src[0], pLoop->update);
    const bool counterSecond = pHead->condCode == kConditionLT && namesDestination(pHead->src[1], pLoop->update);
    if (!counterFirst && !counterSecond) {
        return false;
    }
    const MIR_SRC_REG& counter = pHead->src[counterFirst ? 0 : 1];
    const MIR_SRC_REG& limitSource = pHead->src[counterFirst ? 1 : 0];
    MIR_SRC_REG limit{};
    MIR_SRC_REG step{};
    if (counter.modifier != 0 || scmGetFinalSource(pInfo, pHead, &counter, &pLoop->start, 1) == 0 ||
        scmGetFinalSource(pInfo, pHead, &limitSource, &limit, 0) == 0 ||
        scmGetFinalSource(pInfo, pLoop->update, &pLoop->update->src[1], &step, 0) == 0) {
        return false;
    }
    if (!loopValue(pLoop->start, pLoop->floatHead, &pLoop->startValue) ||
        !loopValue(limit, pLoop->floatHead, &pLoop->limit) || !loopValue(step, pLoop->floatHead, &pLoop->step)) {
        return false;
    }
    if (pLoop->limit >= kMaxLoopValue + (counterSecond ? 0 : 1)) {
        return false;
    }
    pLoop->limit += counterSecond ? 1 : 0;
    // The step travels in the compare's six-bit loop field.
    return pLoop->startValue <= kMaxLoopValue && pLoop->step <= SCM_LPC_STEP_MAX;
}

// Every definition of the counter that reaches the head but the update is made outside the
// loop, and there is one; the update's value is read in the loop alone (the loop counter
// takes it over, and the counter register keeps its start value after the loop).
bool counterStaysInLoop(SCM_SHADER_INFO_EXC* pInfo, const CountedLoop& loop) {
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    uint32_t outside = SCM_NONE;
    uint32_t d = SCM_NONE, u = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, loop.counter, loop.head, &d, &u); found;
         found = scmFindNextDefForUsage_exc(pInfo, loop.counter, loop.head, &d, &u)) {
        if (pDefs->definitions[d].defInst == loop.update) {
            continue;
        }
        if (outside != SCM_NONE && outside != d) {
            return false;
        }
        outside = d;
    }
    const uint32_t own = scmFindDefForInst_exc(pInfo, loop.counter, loop.update, 1);
    if (outside == SCM_NONE || own >= pDefs->count) {
        return false;
    }
    for (uint32_t x = pDefs->definitions[own].firstUse; x < pUses->count; x = pUses->usages[x].nextUseOfDef) {
        const MIR_INST_EXC* pReader = pUses->usages[x].useInst;
        if (!scmIsRealMir(pReader) || pReader->routineNo != loop.head->routineNo ||
            (pReader != loop.head && pReader->blockNo != loop.bodyBlock)) {
            return false;
        }
    }
    return true;
}

// Whether one of the operand's lanes that the instruction reads is the counter.
bool readsCounter(const MIR_INST_EXC* pInst, uint32_t s, const CountedLoop& loop) {
    const MIR_SRC_REG& src = pInst->src[s];
    if (!scmMirReadsSource(pInst, s)) {
        return false;
    }
    if (scmIsRelativeKind(src.regKind)) {
        return loop.counterKind == SCM_KIND_GENERAL && src.regNo == loop.counter;
    }
    if (src.regKind != loop.counterKind) {
        return false;
    }
    const uint32_t lanes = scmMirReadChannels(pInst, s);
    for (uint32_t c = 0; c < 4; ++c) {
        if (((lanes >> c) & 1) && scmRegChannelOf(src.regNo, c) == loop.counter) {
            return true;
        }
    }
    return false;
}

bool writesCounter(const MIR_INST_EXC* pInst, const CountedLoop& loop) {
    if (!scmWritesDestination(pInst) || pInst->dst.regKind != loop.counterKind) {
        return false;
    }
    const uint32_t lanes = scmMirWrittenChannels(pInst);
    for (uint32_t c = 0; c < 4; ++c) {
        if (((lanes >> c) & 1) && scmRegChannelOf(pInst->dst.regNo, c) == loop.counter) {
            return true;
        }
    }
    return false;
}

// The body before the update neither writes the counter nor reads it but as the index of
// a load or emit that has a counter-indexed form, naming it as its operand's only lane.
bool bodyOnlyIndexes(const CountedLoop& loop) {
    const BASIC_BLOCK& body = loop.routine->blocks[loop.bodyBlock];
    for (const MIR_INST_EXC* p = body.firstMir; p != nullptr && p != loop.update; p = p->nextInst) {
        if (writesCounter(p, loop)) {
            return false;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            if (!readsCounter(p, s, loop)) {
                continue;
            }
            const bool indexes = (isLoad(p) || isStreamEmit(p)) && names(p->src[s], loop.counterKind, loop.counter) &&
                                 scmMirReadChannels(p, s) == 1 && counterIndexedForm(p) != 0;
            // A float counter's readers would read the loop counter's integer instead.
            if (!indexes || loop.floatHead) {
                return false;
            }
        }
    }
    return true;
}

void readLoopCounter(MIR_SRC_REG* pSrc, uint32_t kind) {
    *pSrc = MIR_SRC_REG{};
    pSrc->regKind = kind;
    pSrc->regNo = 0;
    pSrc->indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = c;
    }
}

void readConstant(MIR_SRC_REG* pSrc, uint32_t value) {
    readLoopCounter(pSrc, SCM_KIND_IMMEDIATE);
    pSrc->regNo = value;
}

// Head and back branch as IBLPC on loop counter 0 against the limit.
void makeCounterBranch(MIR_INST_EXC* pBranch, uint32_t condition, uint32_t loopFields, uint32_t limit) {
    pBranch->opcodeWord = EU_IBLPC;
    pBranch->condCode = condition;
    pBranch->loopCompare = loopFields;
    scmSetMirFlag(pBranch, SCM_MIRF_SIGNED, true);
    pBranch->dst.regKind = SCM_KIND_NULL;
    pBranch->dst.regNo = 0;
    readLoopCounter(&pBranch->src[0], SCM_KIND_LOOP_COUNTER);
    readConstant(&pBranch->src[1], limit);
}

// Every way into the loop but its own back branch runs the counter's set-up: branches from
// outside that entered at the head enter at the set-up instead.
void enterThrough(const CountedLoop& loop, MIR_INST_EXC* pSet) {
    for (MIR_INST_EXC* p = loop.routine->firstMir; p != nullptr; p = p->nextInst) {
        if (p->branchTarget == loop.head && p != loop.back) {
            p->branchTarget = pSet;
            scmSetMirFlag(pSet, SCM_MIRF_BLOCK_START, true);
        }
        if (p == loop.routine->lastMir) {
            break;
        }
    }
}

int convert(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, const CountedLoop& loop) {
    MIR_INST_EXC* pPosition = loop.head;
    const int status = scmInsertMirInst_exc(&pPosition, pInfo, nullptr, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    // The counter is set once, in front of the head that every trip runs through again.
    MIR_INST_EXC* pSet = pPosition;
    pSet->opcodeWord = EU_MOVIMM;
    pSet->dst.regKind = SCM_KIND_LOOP_COUNTER;
    pSet->dst.regNo = 0;
    pSet->dst.indexReg = SCM_NO_INDEX_REG;
    pSet->dst.writeMask = 1;
    readConstant(&pSet->src[0], loop.startValue);
    enterThrough(loop, pSet);
    const BASIC_BLOCK* pBody = &loop.routine->blocks[loop.bodyBlock];
    for (MIR_INST_EXC* p = pBody->firstMir; p != nullptr && p != loop.update; p = p->nextInst) {
        bool indexed = false;
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(p, s) && names(p->src[s], loop.counterKind, loop.counter)) {
                readLoopCounter(&p->src[s], SCM_KIND_INDEX_COUNTER);
                indexed = true;
            }
        }
        if (indexed) {
            p->opcodeWord = counterIndexedForm(p);
        }
    }
    makeCounterBranch(loop.head, kConditionGE, SCM_LPC_HEAD, loop.limit);
    loop.head->flowKind = SCM_FLOW_LOOP;
    makeCounterBranch(loop.back, kConditionAlways, SCM_LPC_INCREMENT | loop.step, loop.limit);
    scmDeleteMirInst_exc(pInfo, routine, &loop.routine->blocks[loop.bodyBlock], loop.update);
    return SCM_STATUS_SUCCESS;
}

bool startsLoop(const BASIC_BLOCK& block) {
    return !block.removed && (block.flowType == SCM_FLOW_LOOP || block.flowType == SCM_FLOW_REP);
}

// Whether a routine holds a block that starts a loop: the only blocks the walk converts.
bool anyLoopStart(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        const uint32_t last = pRoutine != nullptr && pRoutine->blockCount != 0 ? pRoutine->blockCount + 1 : 0;
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b <= last; ++b) {
            if (startsLoop(pRoutine->blocks[b])) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int scmGetFinalSource(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const MIR_SRC_REG* pSrc, MIR_SRC_REG* pOut,
                      int follow) {
    const uint32_t kind = pSrc->regKind;
    *pOut = finalCopy(*pSrc);
    if (kind == SCM_KIND_IMMEDIATE || kind == SCM_KIND_CONSTANT || kind == SCM_KIND_PREDEFINED) {
        return 1;
    }
    if (kind == SCM_KIND_GENERAL) {
        if (pInst->repeatNo > 0 && (pSrc->chanSel & SCM_SRC_NO_REPLICATION) == 0) {
            *pOut = *pSrc;
            return 1;
        }
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
        if (!follow) {
            *pOut = *pSrc;
            return 1;
        }
    }
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    uint32_t d = SCM_NONE, u = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, pSrc->regNo, pInst, &d, &u); found;
         found = scmFindNextDefForUsage_exc(pInfo, pSrc->regNo, pInst, &d, &u)) {
        const DEFINITION_EXC& def = pDefs->definitions[d];
        MIR_INST_EXC* pDef = def.defInst;
        if (!scmIsRealMir(pDef) || !suppliesFinalSource(pDef, pInst)) {
            continue;
        }
        *pOut = finalCopy(pDef->src[0]);
        const uint32_t offset = laneOffset(def, pDef);
        if ((pOut->regKind == SCM_KIND_GENERAL || pOut->regKind == SCM_KIND_HARDWARE) && pDef->repeatNo > 0 &&
            offset != 0) {
            pOut->regNo = scmRegChannelOf(pOut->regNo, offset);
        }
        return 1;
    }
    return 0;
}

int scmDoLoopCounterOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    CountedLoop loop{};
    if (!findLoop(pInfo, routine, block, &loop) || !readBounds(pInfo, &loop) || !counterStaysInLoop(pInfo, loop) ||
        !bodyOnlyIndexes(loop)) {
        return 1;
    }
    const int status = convert(pInfo, routine, loop);
    return status != SCM_STATUS_SUCCESS ? status : 0;
}

int scmLoopWithLPCOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    // Without a loop the walk only marks the removed blocks, so it needs no tables. The loop
    // rewrites read the chains and webs, never the liveness, and the general tables are
    // released at the end; the data-flow step after the pass builds its own.
    if (anyLoopStart(pInfo) && scmBuildAllClassWebs_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return 1;
    }
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount && status >= 0; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        if (pRoutine == nullptr || pRoutine->blockCount == 0) {
            continue;
        }
        for (uint32_t b = pRoutine->blockCount + 1; b >= SCM_BLOCK_FIRST_REAL && status >= 0; --b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            if (block.removed) {
                block.valid = 0;
                continue;
            }
            const bool loopStart = startsLoop(block);
            if (loopStart && (pInfo->passMask & kSplitBit)) {
                // A loop the split looked at is not converted; a split builds the routine's
                // blocks again, keeping the numbers of those in front of the loop.
                const int split = scmDoLoopSplitOpt_exc(pInfo, r, b);
                status = split < 0 ? split : status;
                if (split <= 0) {
                    continue;
                }
            }
            if (loopStart && (pInfo->passMask & kLpcBit)) {
                const int result = scmDoLoopCounterOpt_exc(pInfo, r, b);
                status = result < 0 ? result : status;
            }
        }
    }
    scmFreeWebsDefsUsesSpace(pInfo);
    return status;
}
