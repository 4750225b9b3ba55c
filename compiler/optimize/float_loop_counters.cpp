// A loop counter kept in a float register, stepped by a constant and read through ftoi or
// ftou, becomes an integer counter: the conversions become moves.
//
// The counter is converted only when every value it takes is an integer that a float holds
// exactly (its start and its step integral), and when nothing reads it but the
// conversions, comparisons with integral immediates and its own step: any other reader,
// inside the loop or after it, would see integer bits where it expects a float.
#include <cmath>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/hir_block_walk.h"
#include "compiler/optimize/hir_operation_helpers.h"
#include "compiler/optimize/hir_usage_and_conditions.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

constexpr uint32_t kAdd = 128;
constexpr uint32_t kEq = 152;
constexpr uint32_t kFtoi = 155;
constexpr uint32_t kFtou = 156;
constexpr uint32_t kGe = 157;
constexpr uint32_t kLt = 177;
constexpr uint32_t kMov = SCM_OP_DX10_MOV;
constexpr uint32_t kSaturate = 0x1;
constexpr uint8_t kRelative = SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION;
// Integers up to 2^24 are exact in a float: the float and the integer counter agree.
constexpr float kExactLimit = 16777216.0f;

constexpr uint32_t kFlowOpcodes[] = {130, 131, 132, 133, 134, 135, 136, 138, 146, 149,
                                     150, 151, 159, 172, 176, 190, 191, 204, 248};

bool isFlow(uint32_t opcode) {
    for (uint32_t flow : kFlowOpcodes) {
        if (flow == opcode) {
            return true;
        }
    }
    return false;
}

float asFloat(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// An integral float the counter may hold; for an unsigned counter (ftou) not negative.
bool integralValue(uint32_t bits, bool isUnsigned) {
    const float value = asFloat(bits);
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kExactLimit &&
           (!isUnsigned || value >= 0.0f);
}

uint32_t lanesRead(const VSSOURCE_tag& src, uint32_t writeMask) {
    uint32_t lanes = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (writeMask & (1u << c)) {
            lanes |= 1u << (src.swizzle[c] & 3);
        }
    }
    return lanes;
}

bool plain(const INSTR_DESCRIPTOR* p) {
    return !(p->pred.flags & SCM_PRED_PRESENT) && !(p->dst[0].dstModifier & kSaturate) && !p->dst[0].relative;
}

struct Counter {
    uint32_t regNum;
    uint32_t mask;  // one lane
    uint32_t lane;

    // The source reads exactly the counter's lane, without a modifier.
    bool readBy(const VSSOURCE_tag& src, uint32_t writeMask) const {
        return src.regType == SCM_HIR_TEMP && src.regNum == regNum && src.index0 == 0 && src.srcModifier == 0 &&
               !(src.addrFlags & kRelative) && lanesRead(src, writeMask) == mask;
    }
    bool readIn(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* p) const {
        return scmCheckUsageExistBetween_exc(pInfo, p, p, regNum, SCM_HIR_TEMP, mask) == 1;
    }
    bool writtenIn(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* p) const {
        return scmCheckDefExistBetween_exc(pInfo, p, p, regNum, SCM_HIR_TEMP, mask) != 0;
    }
};

// The block's last instruction steps a one-lane temporary by an immediate, right before
// the endloop: add r.c, r.c, l(step).
bool findCounter(const INSTR_DESCRIPTOR* pAdd, Counter* pCounter) {
    if (pAdd == nullptr || pAdd->opcode != kAdd || pAdd->next == nullptr || pAdd->next->opcode != SCM_OP_DX10_ENDLOOP ||
        !plain(pAdd) || (pAdd->instFlags & (SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1))) !=
                            (SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1))) {
        return false;
    }
    const VSDESTINATION_tag& dst = pAdd->dst[0];
    const uint32_t mask = dst.writeMask;
    if (dst.regType != SCM_HIR_TEMP || dst.index0 != 0 || mask == 0 || (mask & (mask - 1)) != 0 ||
        pAdd->src[1].regType != SCM_HIR_IMMEDIATE || pAdd->src[1].srcModifier != 0) {
        return false;
    }
    uint32_t lane = 0;
    while (!(mask & (1u << lane))) {
        ++lane;
    }
    *pCounter = {dst.regNum, mask, lane};
    return pCounter->readBy(pAdd->src[0], mask);
}

// The loop that the endloop closes.
const INSTR_DESCRIPTOR* loopOf(const INSTR_DESCRIPTOR* pEndloop) {
    uint32_t depth = 0;
    for (const INSTR_DESCRIPTOR* p = pEndloop->prev; p != nullptr; p = p->prev) {
        if (p->opcode == SCM_OP_DX10_ENDLOOP) {
            ++depth;
        } else if (p->opcode == SCM_OP_DX10_LOOP) {
            if (depth == 0) {
                return p;
            }
            --depth;
        }
    }
    return nullptr;
}

// The counter's start: the nearest write of its lane before the block, a mov of an
// integral immediate that runs each time the loop is entered (nothing but the loop's own
// opening between them).
INSTR_DESCRIPTOR* findStart(SCM_SHADER_INFO_EXC* pInfo, const Counter& counter, const BASIC_BLOCK& block,
                            const INSTR_DESCRIPTOR* pLoop, bool isUnsigned) {
    INSTR_DESCRIPTOR* pMov = block.firstHir->prev;
    while (pMov != nullptr && !counter.writtenIn(pInfo, pMov)) {
        pMov = pMov->prev;
    }
    if (pMov == nullptr || pMov->opcode != kMov || !plain(pMov) || pMov->dst[0].regType != SCM_HIR_TEMP ||
        pMov->src[0].regType != SCM_HIR_IMMEDIATE || pMov->src[0].srcModifier != 0 ||
        !integralValue(pMov->src[0].srcValue[counter.lane], isUnsigned)) {
        return nullptr;
    }
    for (const INSTR_DESCRIPTOR* p = pMov->next; p != nullptr; p = p->next) {
        if (p == pLoop) {
            return pMov;
        }
        if (isFlow(p->opcode)) {
            return nullptr;
        }
    }
    return nullptr;
}

// A comparison of the counter alone with integral immediates gives the same mask on the
// integer counter.
bool comparesCounter(const INSTR_DESCRIPTOR* p, const Counter& counter, bool isUnsigned) {
    if ((p->opcode != kEq && p->opcode != kGe && p->opcode != kLt) || !plain(p)) {
        return false;
    }
    const uint32_t mask = p->dst[0].writeMask;
    uint32_t counterSource = 2;
    for (uint32_t s = 0; s < 2; ++s) {
        const VSSOURCE_tag& src = p->src[s];
        if (counter.readBy(src, mask)) {
            counterSource = s;
        } else if (src.regType != SCM_HIR_IMMEDIATE || src.srcModifier != 0) {
            return false;
        } else {
            for (uint32_t c = 0; c < 4; ++c) {
                if ((lanesRead(src, mask) & (1u << c)) && !integralValue(src.srcValue[c], isUnsigned)) {
                    return false;
                }
            }
        }
    }
    return counterSource < 2 && bCanBeIntOperation(p, counterSource) != 0;
}

bool isConversionOf(const INSTR_DESCRIPTOR* p, const Counter& counter) {
    return (p->opcode == kFtoi || p->opcode == kFtou) && plain(p) && counter.readBy(p->src[0], p->dst[0].writeMask);
}

// Splits the start's counter lane into a mov of its own; false, with nothing changed,
// when no instruction can be had.
bool splitStart(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, INSTR_DESCRIPTOR** ppMov, const Counter& counter) {
    INSTR_DESCRIPTOR* pMov = *ppMov;
    if (pMov->dst[0].writeMask == counter.mask) {
        return true;
    }
    INSTR_DESCRIPTOR* pCopy = scmGetHirInstFromFree_exc(pInfo);
    if (pCopy == nullptr) {
        return false;
    }
    scmCopyHirInst_exc(pMov, pCopy);
    pCopy->routineNo = pMov->routineNo;
    pCopy->blockNo = pMov->blockNo;
    pCopy->dst[0].writeMask = counter.mask;
    pMov->dst[0].writeMask &= ~counter.mask;
    INSTR_DESCRIPTOR* pPosition = pMov;
    scmInsertHirInst_exc(&pPosition, pInfo, pCopy, 0);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pMov->blockNo); pBlock != nullptr && pBlock->lastHir == pMov) {
        pBlock->lastHir = pCopy;
    }
    if (pRoutine != nullptr && pRoutine->lastHir == pMov) {
        pRoutine->lastHir = pCopy;
    }
    *ppMov = pCopy;
    return true;
}

}  // namespace

int scmFloatLoopCounterOptBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block) {
    const BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    Counter counter{};
    if (pBlock == nullptr || pBlock->firstHir == nullptr || !findCounter(pBlock->lastHir, &counter)) {
        return 0;
    }
    INSTR_DESCRIPTOR* pAdd = pBlock->lastHir;
    const INSTR_DESCRIPTOR* pEndloop = pAdd->next;
    // The conversions of the block, all of one kind.
    uint32_t kind = 0;
    for (const INSTR_DESCRIPTOR* p = pBlock->firstHir; p != pAdd; p = p->next) {
        if (isConversionOf(p, counter)) {
            if (kind != 0 && p->opcode != kind) {
                return 0;
            }
            kind = p->opcode;
        }
    }
    const bool isUnsigned = kind == kFtou;
    const INSTR_DESCRIPTOR* pLoop = loopOf(pEndloop);
    if (kind == 0 || pLoop == nullptr || !integralValue(pAdd->src[1].srcValue[counter.lane], isUnsigned) ||
        !bCanBeIntOperation(pAdd, 0)) {
        return 0;
    }
    INSTR_DESCRIPTOR* pMov = findStart(pInfo, counter, *pBlock, pLoop, isUnsigned);
    if (pMov == nullptr) {
        return 0;
    }
    // Every reader from the start to the step is a conversion of the block or a comparison,
    // the step is the only other write, and nothing reads the counter after the loop.
    for (const INSTR_DESCRIPTOR* p = pMov->next; p != pAdd; p = p->next) {
        const bool converted = (p->blockNo == pAdd->blockNo && isConversionOf(p, counter)) ||
                               comparesCounter(p, counter, isUnsigned);
        if ((counter.readIn(pInfo, p) && !converted) || counter.writtenIn(pInfo, p)) {
            return 0;
        }
    }
    if (pEndloop->next != nullptr &&
        scmCheckUsageExistBetween_exc(pInfo, pEndloop->next, nullptr, counter.regNum, SCM_HIR_TEMP, counter.mask) == 1) {
        return 0;
    }
    if (!splitStart(pInfo, routine, &pMov, counter)) {
        return 0;
    }
    const float start = asFloat(pMov->src[0].srcValue[counter.lane]);
    pMov->src[0].srcValue[counter.lane] =
        isUnsigned ? static_cast<uint32_t>(start) : static_cast<uint32_t>(static_cast<int32_t>(start));
    for (INSTR_DESCRIPTOR* p = pMov->next; p != pAdd; p = p->next) {
        if (isConversionOf(p, counter)) {
            p->opcode = kMov;
        } else if (counter.readIn(pInfo, p)) {
            OperationFloatToInt(&p, kind);
        }
    }
    OperationFloatToInt(&pAdd, kind);
    return 0;
}

int scmFloatLoopCounterOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (((pInfo->shaderVersion >> 8) & 0xFF) < 4) {
        return SCM_STATUS_SUCCESS;
    }
    scmWalkHirBlocks(pInfo, [&](uint32_t r, uint32_t b) { scmFloatLoopCounterOptBasicBlock_exc(pInfo, r, b); });
    return SCM_STATUS_SUCCESS;
}
