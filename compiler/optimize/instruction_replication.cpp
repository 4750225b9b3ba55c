#include "compiler/optimize/instruction_replication.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

// Opcode-word bits the run tests read beside the destination and source bits.
constexpr uint32_t kSource1IoAddress = 1u << 20;
constexpr uint32_t kSource0Immediate = 1u << 22;
constexpr uint32_t kSource1Immediate = 1u << 23;

// The input-map kind of texture coordinates, which pixel shaders 1.0 to 1.3 read channel
// by channel.
constexpr uint32_t kScalarInputKind = SCM_USAGE_TEXCOORD;
constexpr uint32_t kFirstScalarInputVersion = 0xFFFF0000;
constexpr uint32_t kLastScalarInputVersion = 0xFFFF0103;

// The channel of the IO address in source 1 of CLD_IO.
constexpr uint32_t kIoChannelStep = 0x100;
constexpr uint32_t kIoChannelBits = 0x300;

constexpr uint32_t kMaxCount = 3;

// Loads, samples, emits and memory operations carry their own channel masks and are never
// the head of a run.
bool isMaskedOperation(uint32_t opcode) {
    if (opcode == scmEUOpcode(EU_ITML) || (scmIsSampleFamily(opcode) && opcode != scmEUOpcode(EU_SAMP_EX))) {
        return true;
    }
    switch (opcode) {
    case scmEUOpcode(EU_EMIT):
    case scmEUOpcode(EU_EMITCUT):
    case scmEUOpcode(EU_EMITMSK):
    case scmEUOpcode(EU_EMITZ):
    case scmEUOpcode(EU_EMITALPHA):
    case scmEUOpcode(EU_EMITCLR): return true;
    default: break;
    }
    return scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO) || scmIsMaskedMemoryLoad(opcode);
}

// Operations whose repetitions do not each write their own channel of the destination:
// the accumulating forms write repetition 0 only, IMUL32 and its accumulating form a
// product's two halves, SM_REDUI one word. Their scalar forms would fold into a different
// operation.
bool writesOneChannelPerRepetition(uint32_t opcode) {
    switch (opcode) {
    case scmEUOpcode(EU_FMAC):
    case scmEUOpcode(EU_IMAC24):
    case scmEUOpcode(EU_IMAC16):
    case scmEUOpcode(EU_IMUL32):
    case 0x0500:
    case scmEUOpcode(EU_SM_REDUI):
    case scmEUOpcode(EU_SM_REDUI_IND): return false;
    default: return true;
    }
}

// A pixel shader 1.0 to 1.3 instruction that reads a texture coordinate through the input
// map.
bool readsScalarInput(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    if (pInfo->shaderVersion < kFirstScalarInputVersion || pInfo->shaderVersion > kLastScalarInputVersion ||
        pInst->outSlot >= SCM_IO_SLOTS || pInst->outChannel > 3) {
        return false;
    }
    return pInfo->inputMap.entries[pInst->outSlot][pInst->outChannel].usage == kScalarInputKind;
}

// Never the head of a run.
bool passedOver(const SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK& block, const MIR_INST_EXC* pHead) {
    const uint32_t opcode = scmMirOpcode(pHead);
    return isMaskedOperation(opcode) || !writesOneChannelPerRepetition(opcode) || pHead->opcodeWord == EU_REPL ||
           scmMirFlag(pHead, SCM_MIRF_NO_REPLICATION) ||
           (scmWritesDestination(pHead) && pHead->dst.regKind != SCM_KIND_GENERAL) || pHead == block.lastMir ||
           readsScalarInput(pInfo, pHead);
}

// The cheap tests that decide whether the next instruction may join the run at all.
bool mayJoin(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pNext) {
    return pHead->repeatNo < kMaxCount && pNext->repeatNo == 0 && pNext->opcodeWord == pHead->opcodeWord &&
           scmMirIsPredicated(pNext) == scmMirIsPredicated(pHead);
}

bool isCompare(uint32_t word) {
    return word == EU_FCMP || word == EU_ICMP || word == EU_LPCMP || word == EU_ICMPI || word == EU_LPCMPI;
}

// Step 5: what the whole instruction must share beside its operands; the immediate-form
// value and shift stand for every repetition, so they are compared whatever the opcode.
bool sameOperation(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pNext) {
    return scmMirSamePredicates(pHead, pNext) && pHead->immShift == pNext->immShift && pHead->immValue == pNext->immValue &&
           (!isCompare(pHead->opcodeWord) || pHead->condCode == pNext->condCode) &&
           scmMirFlag(pHead, SCM_MIRF_SIGNED) == scmMirFlag(pNext, SCM_MIRF_SIGNED);
}

bool isInterpolation(uint32_t opcode) { return scmOpcodeIn(opcode, EU_INTP_CONST, EU_INTP_PROG_LINEARI); }

// An interpolation continues the run when it interpolates the same input from the next
// start channel.
bool interpolationContinues(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pNext) {
    const uint32_t start = scmMirFlagField(pHead, SCM_MIRF_INTERP_START, 2);
    return pNext->src[0].regKind == pHead->src[0].regKind && pNext->src[0].regNo == pHead->src[0].regNo &&
           scmMirFlagField(pNext, SCM_MIRF_INTERP_START, 2) == start + pHead->repeatNo + 1 &&
           scmMirFlag(pNext, SCM_MIRF_INDEXED_INPUT) == scmMirFlag(pHead, SCM_MIRF_INDEXED_INPUT);
}

bool readsSourceForRun(const MIR_INST_EXC* pInst, uint32_t s) {
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    default:
        return scmMirOpcode(pInst) < 0x0400 || scmOpcodeIn(scmMirOpcode(pInst), EU_EMIT_IOL, EU_EMITCUT_IO);
    }
}

uint32_t noRepeatOf(const MIR_SRC_REG& src) { return (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : 0; }

void setNoRepeat(MIR_SRC_REG& src, uint32_t on) {
    const uint32_t others = src.chanSel & ~SCM_SRC_NO_REPLICATION;
    src.chanSel = static_cast<uint8_t>(on ? others | SCM_SRC_NO_REPLICATION : others);
}

// The immediate operands the opcode word names must be the same for every repetition.
bool immediatesAgree(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pNext) {
    if (pHead->opcodeWord & kSource0Immediate) {
        return pNext->src[0].regNo == pHead->src[0].regNo;
    }
    if (pHead->opcodeWord & kSource1Immediate) {
        return pNext->src[1].regNo == pHead->src[1].regNo;
    }
    return true;
}

// CLD_IO reads one IO word per repetition: source 0 the same, the channel of the IO
// address in source 1 stepping.
bool ioAddressSteps(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pNext, uint32_t source0NoRepeat) {
    const uint32_t v = pHead->src[1].regNo;
    const uint32_t stepped = (v & ~kIoChannelBits) | ((v + (pHead->repeatNo + 1) * kIoChannelStep) & kIoChannelBits);
    return pHead->opcodeWord == EU_CLD_IO && source0NoRepeat == 1 && pNext->src[1].regNo == stepped;
}

// Step 7: the sources of the next instruction as repetition r + 1 of the head's; on
// success the head's no-repeat flags take the working ones.
bool sourcesContinue(MIR_INST_EXC* pHead, const MIR_INST_EXC* pNext) {
    if (isInterpolation(scmMirOpcode(pHead))) {
        return interpolationContinues(pHead, pNext) && immediatesAgree(pHead, pNext);
    }
    uint32_t flags[3] = {noRepeatOf(pHead->src[0]), noRepeatOf(pHead->src[1]), noRepeatOf(pHead->src[2])};
    for (uint32_t s = 0; s < 3; ++s) {
        if (readsSourceForRun(pHead, s) &&
            (scmReplicationRAW_exc(&pHead->dst, &pNext->src[s], pHead->repeatNo) ||
             !scmReplicateSource_exc(&pHead->src[s], &pNext->src[s], &flags[s], pHead->repeatNo))) {
            return false;
        }
    }
    const bool agree = (pHead->opcodeWord & (kSource0Immediate | kSource1Immediate)) != 0
                           ? immediatesAgree(pHead, pNext)
                           : !(pHead->opcodeWord & kSource1IoAddress) || ioAddressSteps(pHead, pNext, flags[0]);
    if (!agree) {
        return false;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        setNoRepeat(pHead->src[s], flags[s]);
    }
    return true;
}

bool continuesRun(MIR_INST_EXC* pHead, const MIR_INST_EXC* pNext) {
    return sameOperation(pHead, pNext) &&
           scmReplicateDestination_exc(&pHead->dst, &pNext->dst, pHead->repeatNo) && sourcesContinue(pHead, pNext);
}

// Folds the instructions after the head into it while they continue its run; the next
// head, or null when the block ends with the run.
MIR_INST_EXC* foldRun(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK& block, MIR_INST_EXC* pHead) {
    while (pHead != block.lastMir) {
        MIR_INST_EXC* pNext = pHead->nextInst;
        if (!mayJoin(pHead, pNext) || !continuesRun(pHead, pNext)) {
            return pNext;
        }
        pHead->repeatNo += 1;
        scmDeleteMirInst_exc(pInfo, routine, &block, pNext);
    }
    return nullptr;
}

// A register kind whose repetitions step through the channels; immediates and the
// predefined constants read one value whatever the repetition.
bool stepsByChannel(uint32_t kind) { return kind != SCM_KIND_IMMEDIATE && kind != SCM_KIND_PREDEFINED; }

bool sameIndexing(const MIR_SRC_REG* pA, const MIR_SRC_REG* pB) {
    return pA->indexReg == pB->indexReg && pA->indexBase == pB->indexBase && pA->secondaryKind == pB->secondaryKind;
}

// Once registers are allocated, repetition k of a general register is the k-th hardware
// register after the first one's: a run cannot wrap from w back to x of the same
// register. Constants are loaded channel by channel, wrapping within their register.
bool staysInRegister(uint32_t kind, uint32_t regNo, uint32_t k) {
    return kind != SCM_KIND_GENERAL || scmRegChannel(regNo) + k <= 3;
}

}  // namespace

int scmReplicateDestination_exc(const MIR_DST_REG* pA, const MIR_DST_REG* pB, uint32_t r) {
    return staysInRegister(pA->regKind, pA->regNo, r + 1) && pB->regKind == pA->regKind &&
           pB->modifier == pA->modifier && pB->shift == pA->shift && pB->secondaryKind == pA->secondaryKind &&
           pB->indexReg == pA->indexReg && pB->regNo == scmRegChannelOf(pA->regNo, r + 1);
}

int scmReplicateSource_exc(const MIR_SRC_REG* pA, const MIR_SRC_REG* pB, uint32_t* pNoRepeat, uint32_t r) {
    if (pA->regKind != pB->regKind || pA->modifier != pB->modifier || !sameIndexing(pA, pB)) {
        return 0;
    }
    const uint32_t kind = pA->regKind;
    if (kind == SCM_KIND_GENERAL || kind == SCM_KIND_CONSTANT) {
        if (r == 0) {
            if (pB->regNo == pA->regNo) {
                *pNoRepeat = 1;
                return 1;
            }
            if (staysInRegister(kind, pA->regNo, 1) && pB->regNo == scmRegChannelOf(pA->regNo, 1)) {
                *pNoRepeat = 0;
                return 1;
            }
            return 0;
        }
        return *pNoRepeat ? pB->regNo == pA->regNo
                          : staysInRegister(kind, pA->regNo, r + 1) && pB->regNo == scmRegChannelOf(pA->regNo, r + 1);
    }
    if (kind == SCM_KIND_PREDICATE) {
        if (pB->regNo != pA->regNo) {
            return 0;
        }
        *pNoRepeat = 1;
        return 1;
    }
    if (pB->regNo != pA->regNo) {
        return 0;
    }
    // Every other register kind steps like a general register: an equal operand joins
    // the run only when no repetition steps it.
    if (stepsByChannel(kind)) {
        if (r == 0) {
            *pNoRepeat = 1;
        }
        return *pNoRepeat;
    }
    return 1;
}

int scmReplicationRAW_exc(const MIR_DST_REG* pDst, const MIR_SRC_REG* pSrc, uint32_t r) {
    if (pSrc->regKind != pDst->regKind) {
        return 0;
    }
    for (uint32_t k = 0; k <= r; ++k) {
        if (pSrc->regNo == scmRegChannelOf(pDst->regNo, k)) {
            return 1;
        }
    }
    return 0;
}

int scmReplicateInstruction_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
        BASIC_BLOCK& block = pRoutine->blocks[b];
        if (block.removed || block.firstMir == nullptr) {
            continue;
        }
        for (MIR_INST_EXC* pHead = block.firstMir; pHead != nullptr;) {
            if (passedOver(pInfo, block, pHead)) {
                pHead = pHead == block.lastMir ? nullptr : pHead->nextInst;
                continue;
            }
            pHead = foldRun(pInfo, routine, block, pHead);
        }
    }
    return 0;
}
