#include "compiler/driver/perspective_division.h"

#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_numbers.h"

namespace {

// Pass-enable bit of the search for divides by w the shader makes itself.
constexpr uint64_t kUselessRhwPass = 1ull << 29;

// HIR opcodes of the patterns.
constexpr uint32_t kMad = 4, kMul = 5, kRcp = 6, kRsq = 7, kDp3 = 8, kTexld = 66;
constexpr uint32_t kDp3Alt = 144, kRsqAlt = 196, kMulAlt = 184, kMadAlt = 178;
constexpr uint32_t kCubeSampler = 3;  // the D3D9 texture type the three-DP3 lookup samples
constexpr uint32_t kEvalFirst = 331, kEvalLast = 333;
constexpr uint32_t kProjected = 1;  // the projection flag of texld (its control field)

// The interpolation classes: the input entry channel that carries the class's w, its
// reciprocal's register and its interpolation.
struct RhwClass {
    uint32_t channel;
    uint32_t reg;
    uint32_t opcodeWord;
};
constexpr RhwClass kClasses[] = {
    {0, 0x4000, EU_INTP_LINEAR},
    {1, 0x4004, EU_INTP_CENTROID},
    {2, 0x4008, EU_INTP_SAMP},
};
constexpr uint32_t kLinear = 0, kCentroid = 1, kSample = 2;
constexpr uint32_t kSampleField = 255;
constexpr uint32_t kRhwTargetId = 17;
// What an entry-32 channel put to use gains: used, interpolated, perspective.
constexpr uint32_t kRhwEntryFlags = SCM_IO_USED | SCM_IO_KIND_MARK | SCM_IO_PERSPECTIVE;
// What a perspective-corrected channel's entry gains.
constexpr uint32_t kCorrectedFlags = 0x5;

bool usageCorrected(uint32_t usage) {
    return usage != SCM_USAGE_POSITION && usage != SCM_USAGE_FRONT_FACE && usage != SCM_USAGE_POSITION_W;
}

bool corrected(const IO_MAP_ENTRY_EXC& e) {
    return (e.laneFlags & SCM_IO_USED) && (e.laneFlags & SCM_IO_PERSPECTIVE) && usageCorrected(e.usage);
}

uint32_t classOf(const IO_MAP_ENTRY_EXC& e) {
    if (e.laneFlags & SCM_IO_CENTROID) {
        return kCentroid;
    }
    return (e.laneFlags & SCM_IO_SAMPLE) ? kSample : kLinear;
}

// ---- the HIR divides by w ---------------------------------------------------------------

// An input the interpolation reads: an input register, or a texture coordinate of a
// pixel shader up to 2.x.
bool isInput(const SCM_SHADER_INFO_EXC* pInfo, const VSSOURCE_tag& src) {
    return src.regType == SCM_HIR_INPUT ||
           (src.regType == SCM_HIR_TEXTURE && scmShaderMajor(pInfo->shaderVersion) <= 2);
}

// The input entry an input register is interpolated from: texture coordinates and the
// colours of shaders up to 2.x by their usage, later inputs by their number.
uint32_t inputEntry(const SCM_SHADER_INFO_EXC* pInfo, const VSSOURCE_tag& src) {
    if (scmShaderMajor(pInfo->shaderVersion) > 2 && src.regType == SCM_HIR_INPUT) {
        return src.regNum;
    }
    const uint32_t usage = src.regType == SCM_HIR_TEXTURE ? SCM_USAGE_TEXCOORD : SCM_USAGE_COLOR;
    uint32_t slot = 0;
    uint32_t channel = 0;
    return scmFindGroupAttribute_exc(&pInfo->inputMap, &slot, &channel, usage, src.regNum) ? slot : src.regNum;
}

bool readsRegister(const INSTR_DESCRIPTOR* pInst, uint32_t s, uint32_t type, uint32_t reg) {
    return (pInst->instFlags & scmHirHasSrc(s)) && pInst->src[s].regType == type && pInst->src[s].regNum == reg;
}

void markRemovable(INSTR_DESCRIPTOR* pInst, uint32_t input) {
    pInst->hirFlags = (pInst->hirFlags & ~SCM_HIRF_RHW_INPUT_MASK) | SCM_HIRF_RHW_REMOVABLE |
                      (input << SCM_HIRF_RHW_INPUT_SHIFT & SCM_HIRF_RHW_INPUT_MASK);
}

// The D3D9 instructions that branch. The routine records count only the D3D10 ones (their
// counts bound inlining), so the D3D9 ones are looked for in the list itself.
bool branchesDx9(uint32_t opcode) {
    return opcode == SCM_OP_IF || opcode == SCM_OP_IFC || opcode == SCM_OP_LOOP || opcode == SCM_OP_REP ||
           opcode == SCM_OP_CALL || opcode == SCM_OP_CALLNZ;
}

// One routine that runs straight through: a register overwritten later is then dead.
bool singleFlowRoutine(const SCM_SHADER_INFO_EXC* pInfo) {
    const ROUTINE_EXC& main = pInfo->programInfo->routines[0];
    if (pInfo->routineCount != 1 || main.ifCount != 0 || main.loopCount != 0 || main.switchCount != 0 ||
        main.callCount != 0 || main.condCallCount != 0) {
        return false;
    }
    for (const INSTR_DESCRIPTOR* p = main.firstHir; p != nullptr; p = p->next) {
        if (branchesDx9(p->opcode)) {
            return false;
        }
        if (p == main.lastHir) {
            break;
        }
    }
    return true;
}

bool isMultiply(uint32_t opcode) { return opcode == kMul || opcode == kMulAlt; }
bool isMultiplyAdd(uint32_t opcode) { return opcode == kMad || opcode == kMadAlt; }

// The scaling of an input by a result computed from it: the result in one of the first
// two sources, the same input in the other (for a MAD, not added back in its third).
int resultSource(const INSTR_DESCRIPTOR* pUser, const VSDESTINATION_tag& r, const VSSOURCE_tag& input) {
    for (uint32_t s = 0; s < 2; ++s) {
        if (readsRegister(pUser, s, r.regType, r.regNum) &&
            readsRegister(pUser, 1 - s, input.regType, input.regNum) &&
            !(isMultiplyAdd(pUser->opcode) && readsRegister(pUser, 2, input.regType, input.regNum))) {
            return static_cast<int>(s);
        }
    }
    return -1;
}

bool writesOver(const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& r) {
    return (pInst->instFlags & SCM_HIR_HAS_DST) && pInst->dst[0].regType == r.regType &&
           pInst->dst[0].regNum == r.regNum && (pInst->dst[0].writeMask & r.writeMask) != 0;
}

bool readsAny(const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& r) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        if (readsRegister(pInst, s, r.regType, r.regNum) &&
            (scmGetActiveChannelMaskForHirSrc_exc(pInst, s) & r.writeMask) != 0) {
            return true;
        }
    }
    return false;
}

// The first later instruction that reads r or writes over it: the end of r's live range
// as the patterns follow it.
INSTR_DESCRIPTOR* nextTouching(INSTR_DESCRIPTOR* pFrom, const VSDESTINATION_tag& r) {
    for (INSTR_DESCRIPTOR* p = pFrom; p != nullptr; p = p->next) {
        if (writesOver(p, r) || readsAny(p, r)) {
            return p;
        }
    }
    return nullptr;
}

void markPair(INSTR_DESCRIPTOR* pFirst, INSTR_DESCRIPTOR* pSecond, uint32_t input) {
    for (INSTR_DESCRIPTOR* p : {pFirst, pSecond}) {
        p->hirFlags = (p->hirFlags & ~SCM_HIRF_RHW_INPUT_MASK) | SCM_HIRF_RHW_PAIR |
                      (input << SCM_HIRF_RHW_INPUT_SHIFT & SCM_HIRF_RHW_INPUT_MASK);
    }
    pFirst->rhwPartner = pSecond;
    pSecond->rhwPartner = pFirst;
}

// The input scaled by r (computed from the input at pFrom) in pUser: when the result is
// not needed afterwards, the two undo the perspective together and are marked removable;
// otherwise, where the flow is not straight, they become a pair for the MIR pass to judge.
void markScaling(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pFrom, INSTR_DESCRIPTOR* pUser, int s,
                 const VSDESTINATION_tag& r, const VSSOURCE_tag& input) {
    const uint32_t entry = inputEntry(pInfo, input);
    const bool withinResult = (scmGetActiveChannelMaskForHirSrc_exc(pUser, s) & ~r.writeMask) == 0;
    const bool overwrites = pUser->dst[0].regType == r.regType && pUser->dst[0].regNum == r.regNum &&
                            (pUser->dst[0].writeMask & r.writeMask) == r.writeMask;
    if (withinResult &&
        (overwrites || !scmCheckHirRegUsed_exc(pInfo, pUser->next, r.regNum, r.regType, r.writeMask))) {
        markRemovable(pFrom, entry);
        markRemovable(pUser, entry);
    } else if (!singleFlowRoutine(pInfo)) {
        markPair(pFrom, pUser, entry);
    }
}

// rcp r.w, v.w followed by mul (or mad) of v by r.w: the pair interpolates v and w alike,
// so dividing them undoes the perspective.
void matchReciprocal(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pRcp) {
    const VSDESTINATION_tag& r = pRcp->dst[0];
    INSTR_DESCRIPTOR* p = nextTouching(pRcp->next, r);
    const int s = (p != nullptr && (p->opcode == kMul || p->opcode == kMad)) ? resultSource(p, r, pRcp->src[0]) : -1;
    if (s >= 0) {
        markScaling(pInfo, pRcp, p, s, r, pRcp->src[0]);
    }
}

// The input a DP3 takes the length of: a source reading an input's x, y and z.
const VSSOURCE_tag* dottedInput(const SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pDp3) {
    for (uint32_t s = 0; s < 2; ++s) {
        if ((pDp3->instFlags & scmHirHasSrc(s)) && isInput(pInfo, pDp3->src[s])) {
            return &pDp3->src[s];
        }
    }
    return nullptr;
}

// dp3 r.x, v, v; rsq r.x, r.x; mul of v by r.x: a normalised input does not depend on
// its w, so neither the dot product's nor the scaling's interpolation is corrected.
void matchNormalise(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pDp3) {
    const VSSOURCE_tag* pInput = dottedInput(pInfo, pDp3);
    INSTR_DESCRIPTOR* pRsq = pInput != nullptr ? nextTouching(pDp3->next, pDp3->dst[0]) : nullptr;
    if (pRsq == nullptr || (pRsq->opcode != kRsq && pRsq->opcode != kRsqAlt) || !readsAny(pRsq, pDp3->dst[0])) {
        return;
    }
    const VSDESTINATION_tag& r = pRsq->dst[0];
    INSTR_DESCRIPTOR* p = nextTouching(pRsq->next, r);
    const bool scales = p != nullptr && (isMultiply(p->opcode) || isMultiplyAdd(p->opcode));
    const int s = scales ? resultSource(p, r, *pInput) : -1;
    if (s >= 0) {
        markScaling(pInfo, pDp3, p, s, r, *pInput);
    }
}

// Three D3D9 DP3 of one input writing x, y and z of one register, then a cube lookup by
// that register: the lookup direction does not depend on the input's w. Returns the last
// instruction of the group, or nullptr when pFirst does not start one.
INSTR_DESCRIPTOR* matchCubeLookup(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pFirst) {
    const VSSOURCE_tag* pInput = dottedInput(pInfo, pFirst);
    if (pInput == nullptr) {
        return nullptr;
    }
    INSTR_DESCRIPTOR* group[3] = {};
    uint32_t masks = 0;
    INSTR_DESCRIPTOR* p = pFirst;
    for (INSTR_DESCRIPTOR*& pDp3 : group) {
        const uint32_t mask = p != nullptr ? p->dst[0].writeMask : 0;
        const VSSOURCE_tag* pRead = p != nullptr && p->opcode == kDp3 ? dottedInput(pInfo, p) : nullptr;
        if (pRead == nullptr || pRead->regType != pInput->regType || pRead->regNum != pInput->regNum ||
            p->dst[0].regType != pFirst->dst[0].regType || p->dst[0].regNum != pFirst->dst[0].regNum ||
            (mask != 1 && mask != 2 && mask != 4) || (masks & mask) != 0) {
            return nullptr;
        }
        masks |= mask;
        pDp3 = p;
        p = p->next;
    }
    const VSDESTINATION_tag& r = pFirst->dst[0];
    if (p == nullptr || p->opcode != kTexld || !readsRegister(p, 0, r.regType, r.regNum) ||
        pInfo->samplerTypes[p->src[1].regNum & 31] != kCubeSampler) {
        return nullptr;
    }
    const uint32_t entry = inputEntry(pInfo, *pInput);
    markRemovable(group[0], entry);
    for (INSTR_DESCRIPTOR* pDp3 : {group[1], group[2]}) {
        pDp3->hirFlags = (pDp3->hirFlags & ~SCM_HIRF_RHW_INPUT_MASK) |
                         (entry << SCM_HIRF_RHW_INPUT_SHIFT & SCM_HIRF_RHW_INPUT_MASK);
    }
    return p;
}

}  // namespace

int scmCheckHirRegUsed_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFirst, uint32_t reg, uint32_t regType,
                           uint32_t mask) {
    if (!singleFlowRoutine(pInfo)) {
        return 1;
    }
    for (const INSTR_DESCRIPTOR* p = pFirst; p != nullptr; p = p->next) {
        for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
            if (readsRegister(p, s, regType, reg) && (scmGetActiveChannelMaskForHirSrc_exc(p, s) & mask) != 0) {
                return 1;
            }
        }
        if ((p->instFlags & SCM_HIR_HAS_DST) && p->dst[0].regType == regType && p->dst[0].regNum == reg &&
            (p->dst[0].writeMask & mask) == mask) {
            return 0;
        }
    }
    return 0;
}

void scmRemoveUselessRhw(SCM_SHADER_INFO_EXC* pInfo) {
    for (INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        INSTR_DESCRIPTOR* pLookup = p->opcode == kDp3 ? matchCubeLookup(pInfo, p) : nullptr;
        if (pLookup != nullptr) {
            p = pLookup;
        } else if (p->opcode == kDp3 || p->opcode == kDp3Alt) {
            matchNormalise(pInfo, p);
        } else if (p->opcode == kRcp && isInput(pInfo, p->src[0])) {
            matchReciprocal(pInfo, p);
        } else if (p->opcode == kTexld && (p->controls & kProjected) && isInput(pInfo, p->src[0])) {
            markRemovable(p, inputEntry(pInfo, p->src[0]));
        }
    }
}

namespace {

// ---- the interpolations -----------------------------------------------------------------

bool isInterpolation(uint32_t opcodeWord) {
    const uint32_t op = scmEUOpcode(opcodeWord);
    return op >= scmEUOpcode(EU_INTP_CONST) && op <= scmEUOpcode(EU_INTP_PROG_LINEARI) &&
           opcodeWord != EU_INTP_MOVIDX && opcodeWord != EU_INTP_MOVPOS_IS && opcodeWord != EU_INTP_MOVMSK &&
           opcodeWord != EU_INTP_MOVPOS;
}

// The HIR instruction each MIR instruction of the program came from.
const INSTR_DESCRIPTOR* hirOf(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pMir) {
    const INSTR_DESCRIPTOR* pFound = nullptr;
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (p->positionStamp == pMir->positionStamp && p->firstMir != nullptr) {
            pFound = p;
        }
    }
    return pFound;
}

bool skippedFor(const INSTR_DESCRIPTOR* pHir, uint32_t entry) {
    if (pHir == nullptr) {
        return false;
    }
    const bool removable = (pHir->hirFlags & SCM_HIRF_RHW_REMOVABLE) &&
                           ((pHir->hirFlags & SCM_HIRF_RHW_INPUT_MASK) >> SCM_HIRF_RHW_INPUT_SHIFT) == entry;
    return removable || (pHir->opcode >= kEvalFirst && pHir->opcode <= kEvalLast);
}

uint32_t startChannel(const MIR_INST_EXC* pMir) { return scmRegChannel(pMir->dst.regNo); }

// The next interpolation continues the group: same opcode, source and destination kinds,
// the next destination and start channel.
bool continuesGroup(const MIR_INST_EXC* pLast, const MIR_INST_EXC* pNext) {
    return pNext != nullptr && pNext->opcodeWord == pLast->opcodeWord && pNext->src[0].regKind == pLast->src[0].regKind &&
           pNext->src[0].regNo == pLast->src[0].regNo && pNext->dst.regKind == pLast->dst.regKind &&
           pNext->dst.regNo == pLast->dst.regNo + pLast->repeatNo + 1;
}

class PerspectiveDivision {
public:
    PerspectiveDivision(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo)
        : compiler_(pCompiler), info_(pInfo) {}

    void run() {
        if (info_->passMask & kUselessRhwPass) {
            scmRemoveUselessRhw(info_);
        }
        const uint32_t classes = markCorrectedChannels();
        if (classes == 0) {
            return;
        }
        correctInterpolations();
        // Each class goes before the ones after it: linear first.
        for (uint32_t c = std::size(kClasses); c-- > 0;) {
            if (classes & 1u << c) {
                interpolateRhw(c);
            }
        }
    }

private:
    INPUT_MAPPING_EXC& inputs() { return info_->inputMap; }

    uint32_t markCorrectedChannels() {
        uint32_t classes = 0;
        for (uint32_t entry = 0; entry < SCM_IO_SLOTS; ++entry) {
            for (IO_MAP_ENTRY_EXC& e : inputs().entries[entry]) {
                if (corrected(e)) {
                    e.laneFlags |= kCorrectedFlags;
                    classes |= 1u << classOf(e);
                }
            }
        }
        return classes;
    }

    MIR_INST_EXC* insertAtStart() {
        MIR_INST_EXC* pFirst = info_->programInfo->routines[0].firstMir;
        MIR_INST_EXC* pNew = pFirst;
        if (scmInsertMirInstAutoUpdate_exc(&pNew, info_, nullptr, 1) != SCM_STATUS_SUCCESS) {
            info_->programInfo->mirPoolExhausted = 1;
            return nullptr;
        }
        if (info_->programInfo->routines[0].firstMir == pFirst) {
            info_->programInfo->routines[0].firstMir = pNew;
        }
        return pNew;
    }

    // The class's w interpolated and inverted at the program's start (RCP first, its
    // interpolation inserted before it).
    void interpolateRhw(uint32_t c) {
        const RhwClass& rhw = kClasses[c];
        IO_MAP_ENTRY_EXC& entry = inputs().entries[SCM_PS_INPUT_SLOT_W][rhw.channel];
        entry.usage = SCM_USAGE_POSITION_W;
        entry.laneFlags |= kRhwEntryFlags;
        MIR_INST_EXC* pRcp = insertAtStart();
        if (pRcp == nullptr) {
            return;
        }
        pRcp->opcodeWord = EU_RCP;
        pRcp->dst.regNo = rhw.reg;
        pRcp->src[0].regNo = rhw.reg;
        scmSetMirFlag(pRcp, SCM_MIRF_NO_BLOCK_PRED, c == kLinear && compiler_->targetId != kRhwTargetId);
        MIR_INST_EXC* pIntp = insertAtStart();
        if (pIntp == nullptr) {
            return;
        }
        pIntp->opcodeWord = rhw.opcodeWord;
        pIntp->dst.regNo = rhw.reg;
        pIntp->src[0].regKind = SCM_KIND_IO_SLOT;
        pIntp->src[0].regNo = SCM_PS_INPUT_SLOT_W;
        pIntp->src[0].chanSel = static_cast<uint8_t>(rhw.channel << 6);
        // The class's channel is where the input map puts its w: the interpolation starts
        // there, not at the entry's first channel.
        scmSetMirFlagField(pIntp, SCM_MIRF_INTERP_START, 2, rhw.channel);
        if (rhw.opcodeWord == EU_INTP_SAMP) {
            pIntp->src[1].regKind = SCM_KIND_IMMEDIATE;
            pIntp->src[1].regNo = kSampleField;
        }
    }

    // The input entry an interpolation reads.
    uint32_t entryOf(const MIR_INST_EXC* pMir) {
        if (pMir->src[0].regKind == SCM_KIND_IO_SLOT) {
            lastEntry_ = pMir->src[0].regNo;
        } else if (scmMirFlag(pMir, SCM_MIRF_SRC0_FILE1)) {
            lastEntry_ = pMir->src[1].regNo;
        }
        return lastEntry_;
    }

    void correctInterpolations() {
        for (MIR_INST_EXC* p = info_->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            if (!isInterpolation(p->opcodeWord)) {
                continue;
            }
            const uint32_t entry = entryOf(p);
            if (entry == SCM_PS_INPUT_SLOT_W || entry >= SCM_IO_SLOTS || skippedFor(hirOf(info_, p), entry)) {
                continue;
            }
            MIR_INST_EXC* pLast = p;
            while (continuesGroup(pLast, pLast->nextInst)) {
                pLast = pLast->nextInst;
            }
            correctGroup(p, pLast, entry);
            p = pLast;
        }
    }

    // The group's results go to a temporary; an FMUL by the class's w reciprocal writes each
    // perspective channel where the group wrote it.
    void correctGroup(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, uint32_t entry) {
        const IO_MAP_ENTRY_EXC* pEntry = inputs().entries[entry];
        bool any = false;
        for (uint32_t c = 0; c < 4; ++c) {
            any = any || corrected(pEntry[c]);
        }
        if (!any) {
            return;
        }
        const uint32_t temp = scmNextIndexRegNo_exc(info_);
        MIR_INST_EXC* pAfter = pLast;
        for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
            const uint32_t original = p->dst.regNo;
            const uint32_t component = p->src[0].chanSel >> 6;
            p->dst.regNo = temp + startChannel(p);
            for (uint32_t k = 0; k <= p->repeatNo; ++k) {
                const uint32_t channel = (component + k) & 3;
                if (corrected(pEntry[channel])) {
                    pAfter = multiplyAfter(pAfter, p, temp + startChannel(p) + k, original + k, entry, channel);
                }
            }
            if (p == pLast) {
                break;
            }
        }
    }

    MIR_INST_EXC* multiplyAfter(MIR_INST_EXC* pAfter, const MIR_INST_EXC* pIntp, uint32_t from, uint32_t to,
                                uint32_t entry, uint32_t channel) {
        MIR_INST_EXC* pMul = pAfter;
        if (scmInsertMirInstAutoUpdate_exc(&pMul, info_, nullptr, 0) != SCM_STATUS_SUCCESS) {
            info_->programInfo->mirPoolExhausted = 1;
            return pAfter;
        }
        pMul->opcodeWord = EU_FMUL;
        pMul->dst.regKind = pIntp->dst.regKind;
        pMul->dst.regNo = to;
        pMul->src[0].regNo = from;
        pMul->src[1].regNo = kClasses[classOf(inputs().entries[entry][channel])].reg;
        pMul->outSlot = entry;
        pMul->outChannel = channel;
        scmSetMirFlag(pMul, SCM_MIRF_NO_BLOCK_PRED, scmMirFlag(pIntp, SCM_MIRF_NO_BLOCK_PRED));
        for (uint32_t slot = 0; slot < 3; ++slot) {
            pMul->pred[slot] = pIntp->pred[slot];
        }
        return pMul;
    }

    SCM_COMPILERINFO_EXC* compiler_;
    SCM_SHADER_INFO_EXC* info_;
    uint32_t lastEntry_ = SCM_IO_SLOTS;
};

}  // namespace

int scmAddRhwDivCodeToPS_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    PerspectiveDivision(pCompiler, pInfo).run();
    return SCM_STATUS_SUCCESS;
}

int scmRemoveUselessRhwMore_exc(SCM_SHADER_INFO_EXC*) { return 0; }
