#include "compiler/driver/mir_emitters.h"

#include <bit>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"

namespace {

// Operand-presence bits each emitter needs one of: destination 0 or a source it reads.
constexpr uint32_t kNeedsDS0 = 0x09;
constexpr uint32_t kNeedsDS0S1 = 0x19;
constexpr uint32_t kNeedsDS0S1S2 = 0x39;

// Operand-presence bits that route destination 0 or source 0 to a fixed register kind,
// with the channel or component as the register number.
constexpr uint32_t kDstAsRegIndexed = 1u << 12;
constexpr uint32_t kSrc0AsRegIndexed = 1u << 13;
constexpr uint32_t kDstAsFixed4 = 1u << 14;
constexpr uint32_t kSrc0AsFixed4 = 1u << 15;

// The D3D9 source modifiers the EU applies itself, as MIR modifier classes; the others are
// rewritten before a worker runs.
constexpr uint32_t kModifierClasses[14] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 1};

// The MIR destination's channel byte: bits 1 and 2 the channel; relative hull-shader phase
// outputs carry the phase-output bits.
constexpr uint8_t kDstChannelShift = 1;
// The component a MIR source reads, in its flag byte.
constexpr uint8_t kSrcComponentShift = 6;

// The predicate that masks the instances of a hull-shader phase beyond the count.
constexpr uint32_t kInstancePredicate = 0x1818;

// The integer two-source operations (IADD to XOR) whose source 1 may ask to be exchanged
// with source 0, the shifted operand.
constexpr uint32_t kSwapFirst = 0x0884;
constexpr uint32_t kSwapLast = 0x0891;
// The sample operations, which keep the HIR write mask.
constexpr uint32_t kSampleFirst = 0x0F00;
constexpr uint32_t kSampleLast = 0x0FFF;

bool isSampleOpcode(uint32_t opcodeWord) {
    const uint32_t op = scmEUOpcode(opcodeWord);
    return op >= kSampleFirst && op <= kSampleLast;
}

bool carriesCompareKind(uint32_t opcodeWord) {
    return opcodeWord == EU_FCMP || opcodeWord == EU_ICMP || opcodeWord == EU_ICMPI || opcodeWord == EU_BLR;
}

bool mayExchangeSources(uint32_t opcodeWord) {
    const uint32_t op = scmEUOpcode(opcodeWord);
    return op >= kSwapFirst && op <= kSwapLast;
}

ROUTINE_EXC* routineBeingLowered(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram->routines == nullptr || pProgram->currentRoutine >= pInfo->routineCount) {
        return nullptr;
    }
    return &pProgram->routines[pProgram->currentRoutine];
}

// Whether the instruction lowered belongs to a hull shader's fork or join phase: by its
// routine's mark, or in routine 0 by the phase being lowered.
bool inHullPhase(SCM_SHADER_INFO_EXC* pInfo, uint8_t routineMark, uint32_t phase) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram->currentRoutine == 0) {
        return pProgram->hsPhase == phase;
    }
    const ROUTINE_EXC* pRoutine = routineBeingLowered(pInfo);
    return pRoutine != nullptr && (pRoutine->flags2 & routineMark) != 0;
}

bool isHullShader(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL; }

int mapOperand(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pInst, MIR_INST_EXC* pMir, uint32_t regType,
               uint32_t auxType, uint32_t firstIndex, uint32_t regNum, uint32_t channel, RESOURCE_EXC* pResult) {
    const RESOURCE_REQ_EXC request{regType, auxType, regNum, firstIndex, channel};
    return scmResolveHirToMirMapping_exc(&request, pResult, pInfo, pInst, pMir, 1);
}

// ---- sources ---------------------------------------------------------------------------

// What a source stands for: the operand mapped (the source itself, or its relative index
// when the source is read through an x# register or is a relative phase input) and the
// index register and base.
struct SourceOperand {
    const VSSOURCE_tag* mapped;
    uint16_t indexReg;
    uint16_t indexBase;
};

SourceOperand describeSource(const INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t component) {
    const VSSOURCE_tag& src = pInst->src[source];
    const VSSOURCE_tag* pIndex = &pInst->src[scmHirIndexSlot(source)];
    const auto base = static_cast<uint16_t>(4 * src.regNum + component);
    if (src.regType == SCM_HIR_INDEXABLE_TEMP) {
        return {pIndex, static_cast<uint16_t>(src.index0), base};
    }
    if (src.regType == SCM_HIR_OUTPUT && (src.addrFlags & SCM_SRC_REL_COMPANION)) {
        return {pIndex, SCM_NO_INDEX_REG, base};
    }
    return {&src, SCM_NO_INDEX_REG, 0};
}

// Source 0 may be routed to a fixed kind, or be a relative input of a hull-shader phase.
void routeSource0(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pInst, uint32_t component, MIR_SRC_REG& dst) {
    const VSSOURCE_tag& src = pInst->src[0];
    if (pInst->instFlags & kSrc0AsFixed4) {
        dst.regKind = SCM_KIND_FIXED_4;
        dst.regNo = component;
    } else if (pInst->instFlags & kSrc0AsRegIndexed) {
        dst.regKind = SCM_KIND_REG_INDEXED;
        dst.regNo = component;
    } else if (src.regType == SCM_HIR_OUTPUT && (src.addrFlags & SCM_SRC_REL_COMPANION)) {
        dst.regKind = SCM_KIND_REG_INDEXED;
        dst.srcChanFlags |= SCM_SRC_PHASE_INPUT;
        if (inHullPhase(pInfo, SCM_ROUTINE2_FORK_PHASE, SCM_HS_PHASE_FORK)) {
            dst.srcChanFlags |= SCM_SRC_FORK_PHASE_INPUT;
        }
    }
}

// ---- destinations ----------------------------------------------------------------------

// The hull-shader marks of a relative destination: phase-output bits by the phase, the
// instance mask of the phase, and the instance predicate.
void markPhaseOutput(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC* pMir) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    uint32_t instances = 0;
    if (inHullPhase(pInfo, SCM_ROUTINE2_FORK_PHASE, SCM_HS_PHASE_FORK)) {
        pMir->dst.dstMode |= SCM_DST_PHASE_OUTPUT | SCM_DST_FORK_OUTPUT;
        scmSetHSInstanceLoopMask_exc(pInfo, pInst, 1);
        instances = pProgram->forkInstances;
    } else if (inHullPhase(pInfo, SCM_ROUTINE2_JOIN_PHASE, SCM_HS_PHASE_JOIN)) {
        pMir->dst.dstMode |= SCM_DST_PHASE_OUTPUT;
        scmSetHSInstanceLoopMask_exc(pInfo, pInst, 0);
        instances = pProgram->joinInstances;
    }
    if (scmHsFoldingMode(pInfo) != 0 && instances > 1 && instances < pProgram->instanceLimit) {
        pMir->pred[0] = {kInstancePredicate, 1, 0};
    }
}

int mapDestination(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, uint32_t channel, MIR_INST_EXC* pMir) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const VSSOURCE_tag& index = pInst->src[SCM_HIR_DST_INDEX_SLOT];
    RESOURCE_EXC result{};
    int mapped = 0;
    pMir->dst.indexReg = SCM_NO_INDEX_REG;
    if (dst.regType == SCM_HIR_INDEXABLE_TEMP || dst.relative != 0) {
        pMir->dst.indexReg = dst.regType == SCM_HIR_INDEXABLE_TEMP ? static_cast<uint16_t>(dst.index0)
                                                                    : SCM_NO_INDEX_REG;
        pMir->dst.indexBase = static_cast<uint16_t>(channel + 4 * dst.regNum);
        mapped = mapOperand(pInfo, pInst, pMir, index.regType, index.auxType, index.index0, index.regNum,
                            index.swizzle[channel] & 3, &result);
    } else {
        mapped = mapOperand(pInfo, pInst, pMir, dst.regType, 0, dst.index0, dst.regNum, channel, &result);
    }
    pMir->dst.regKind = result.kind;
    pMir->dst.regNo = result.regNo;
    if (pMir->dst.indexReg != SCM_NO_INDEX_REG) {
        pMir->dst.regKind = SCM_KIND_XSHARP_INDEXED;
    } else if (dst.relative != 0) {
        pMir->dst.regKind = SCM_KIND_REG_INDEXED;
        if (isHullShader(pInfo)) {
            markPhaseOutput(pInfo, pInst, pMir);
        }
    }
    return mapped;
}

// ---- per-channel emission --------------------------------------------------------------

// The flags an emitter carries into every instruction it writes.
struct CarriedFlags {
    bool signedForm;
    bool carriedBit;  // one-source emitter only
    bool channelMask;
};

constexpr CarriedFlags kCarriedByDS0{true, true, false};
constexpr CarriedFlags kCarriedByDS0S1{true, false, true};
constexpr CarriedFlags kCarriedByDS0S1S2{false, false, true};

void setChannelMask(MIR_INST_EXC* pMir, uint32_t mask) {
    for (uint32_t c = 0; c < 4; ++c) {
        scmSetMirFlag(pMir, SCM_MIRF_CHANNEL_MASK + c, (mask >> c) & 1);
    }
}

// One channel's opcode, predicate and flags, its destination and its sources.
class ChannelEmission {
public:
    ChannelEmission(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor, const CarriedFlags& carried)
        : original_(pInst), predSwizzle_(pInst->pred.swizzle), opcodeWord_(opcodeWord), cursor_(ppCursor),
          carried_(carried), info_(pInst->owner), signed_(scmMirFlag(*ppCursor, SCM_MIRF_SIGNED)),
          carriedBit_(scmMirFlag(*ppCursor, SCM_MIRF_CARRIED_BY_DS0)) {}
    ChannelEmission(const ChannelEmission&) = delete;
    ChannelEmission& operator=(const ChannelEmission&) = delete;
    ~ChannelEmission() { original_->pred.swizzle = predSwizzle_; }

    // Opcode, predicate, flags and destination of channel j.
    bool begin(uint32_t j) {
        original_->pred.swizzle = (predSwizzle_ >> (2 * j)) & 3;
        scmSetMirOpcodeAndPred_exc(original_, opcodeWord_, cursor_);
        MIR_INST_EXC* pMir = *cursor_;
        scmSetMirFlag(pMir, SCM_MIRF_SIGNED, carried_.signedForm && signed_);
        if (carried_.carriedBit) {
            scmSetMirFlag(pMir, SCM_MIRF_CARRIED_BY_DS0, carriedBit_);
        }
        pMir->repeatNo = original_->replicationCount;
        if (original_->hirFlags & SCM_HIRF_NO_BLOCK_PRED) {
            scmSetMirFlag(pMir, SCM_MIRF_NO_BLOCK_PRED, true);
        }
        if (carried_.channelMask) {
            setChannelMask(pMir, original_->srcChannelMask);
        }
        return scmSetMirDestination_exc(original_, j, cursor_, info_) != 0;
    }

    // Source `source` read for channel `channel`.
    bool source(uint32_t source, uint32_t channel) {
        return scmSetMirSource_exc(original_, source, channel, original_->dst[0].dstModifier, original_->pred, cursor_,
                                   info_) != 0;
    }

    // Appends a fresh empty instruction behind the one written.
    bool end() { return scmInsertMirInst_exc(cursor_, info_, nullptr, 0) == SCM_STATUS_SUCCESS; }

    MIR_INST_EXC* current() const { return *cursor_; }
    const INSTR_DESCRIPTOR& hir() const { return *original_; }

private:
    // The channels differ only in the predicate swizzle, and nothing the emission calls
    // writes the instruction: each channel sets the swizzle of its component on the
    // instruction itself, and the instruction's own swizzle, kept here, is put back at the
    // end, rather than copying the whole instruction (1,304 bytes) for every emission.
    INSTR_DESCRIPTOR* original_;
    uint32_t predSwizzle_;
    uint32_t opcodeWord_;
    MIR_INST_EXC** cursor_;
    CarriedFlags carried_;
    SCM_SHADER_INFO_EXC* info_;
    bool signed_;
    bool carriedBit_;
};

// REPL reads source 0 at channel 0 and gets in source 1 the component channel j reads.
bool replicateSources(ChannelEmission& emit, uint32_t j) {
    if (!emit.source(0, 0) || !emit.source(1, j)) {
        return false;
    }
    emit.current()->src[1].regNo = 4 + (emit.hir().src[0].swizzle[j] & 3);
    return true;
}

// What the two-source emitter adds for some operations after the sources.
void finishTwoSources(ChannelEmission& emit, uint32_t opcodeWord) {
    MIR_INST_EXC* pMir = emit.current();
    if (carriesCompareKind(opcodeWord)) {
        pMir->condCode = emit.hir().controls;
    }
    if (mayExchangeSources(opcodeWord)) {
        pMir->immShift = emit.hir().src[1].swapWord;
        if (pMir->immShift != 0) {
            const MIR_SRC_REG first = pMir->src[0];
            pMir->src[0] = pMir->src[1];
            pMir->src[1] = first;
        }
    }
}

template <typename Sources>
int emitPerChannel(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor, uint32_t needs,
                   const CarriedFlags& carried, Sources sources) {
    if ((pInst->instFlags & needs) == 0) {
        return 0;
    }
    ChannelEmission emit(pInst, opcodeWord, ppCursor, carried);
    for (uint32_t mask = pInst->dst[0].writeMask & 0xF; mask != 0; mask &= mask - 1) {
        const auto j = static_cast<uint32_t>(std::countr_zero(mask));
        if (!emit.begin(j) || !sources(emit, j) || !emit.end()) {
            return 0;
        }
    }
    return 1;
}

// ---- the instance loop mask of hull-shader phases --------------------------------------

// The instruction before `pInst` that writes the register of its relative index and reads
// the fork or join instance id; the source that reads it in *pIdSource.
const INSTR_DESCRIPTOR* instanceIdDefinition(const INSTR_DESCRIPTOR* pInst, uint32_t fork, uint32_t* pIdSource) {
    const VSSOURCE_tag& index = pInst->src[SCM_HIR_DST_INDEX_SLOT];
    const uint32_t idType = fork ? SCM_HIR_HS_FORK_INSTANCE_ID : SCM_HIR_HS_JOIN_INSTANCE_ID;
    for (const INSTR_DESCRIPTOR* p = pInst->prev; p != nullptr; p = p->prev) {
        const VSDESTINATION_tag& dst = p->dst[0];
        const bool defines = (p->instFlags & SCM_HIR_HAS_DST) && dst.regType == index.regType &&
                             dst.regNum == index.regNum && (dst.writeMask >> (index.swizzle[0] & 3)) & 1;
        for (uint32_t s = 0; defines && s < SCM_HIR_SRC_COUNT; ++s) {
            if ((p->instFlags & scmHirHasSrc(s)) && p->src[s].regType == idType) {
                *pIdSource = s;
                return p;
            }
        }
    }
    return nullptr;
}

// The output registers the instances write: the instance id moved, added to a constant or
// multiplied by one.
uint32_t instanceOutputBits(const INSTR_DESCRIPTOR* pDef, uint32_t idSource, uint32_t base, uint32_t count) {
    const VSSOURCE_tag& other = pDef->src[idSource == 0 ? 1 : 0];
    const uint32_t firstChannel = static_cast<uint32_t>(std::countr_zero(pDef->dst[0].writeMask | 0x10u)) & 3;
    const uint32_t v = other.srcValue[other.swizzle[firstChannel] & 3];
    uint32_t bits = 0;
    // Bit numbers wrap at 32, so 32 instances reach every bit the mask can hold.
    for (uint32_t k = 0; k < count && k < 32; ++k) {
        switch (pDef->opcode) {
        case SCM_OP_DX10_MOV: bits |= 1u << ((base + k) % 32); break;
        case SCM_OP_DX10_ADD: bits |= 1u << ((base + k + v) % 32); break;
        case SCM_OP_DX10_MUL: bits |= 1u << ((base + v * k) % 32); break;
        default: break;
        }
    }
    return bits;
}

}  // namespace

void scmSetMirOpcodeAndPred_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    MIR_INST_EXC* pMir = *ppCursor;
    pMir->opcodeWord = opcodeWord;
    if (pInst->hirFlags & SCM_HIRF_TO_MIR) {
        scmSetMirFlag(pMir, SCM_MIRF_NO_REPLICATION, true);
    }
    if (!(pInst->pred.flags & SCM_PRED_PRESENT)) {
        return;
    }
    RESOURCE_EXC result{};
    if (mapOperand(pInst->owner, pInst, pMir, SCM_HIR_PREDICATE, 0, 0, pInst->pred.regNum, pInst->pred.swizzle,
                   &result) != 0) {
        const uint32_t negated = (pInst->pred.flags & SCM_PRED_NEGATED) ? 1 : 0;
        pMir->pred[scmGetPredicateType_exc(pInst->pred.regNum)] = {result.regNo, 1, negated};
    }
}

int scmSetMirSource_exc(INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t channel, uint32_t, VSPREDICATE_tag,
                        MIR_INST_EXC** ppCursor, SCM_SHADER_INFO_EXC* pInfo) {
    MIR_INST_EXC* pMir = *ppCursor;
    MIR_SRC_REG& dst = pMir->src[source];
    const VSSOURCE_tag& src = pInst->src[source];
    const uint32_t component = src.swizzle[channel] & 3;
    dst.chanSel = static_cast<uint8_t>((dst.chanSel & ~(3u << kSrcComponentShift)) | component << kSrcComponentShift);
    const SourceOperand operand = describeSource(pInst, source, component);
    dst.modifier = src.srcModifier < std::size(kModifierClasses) ? kModifierClasses[src.srcModifier] : 0;
    const VSSOURCE_tag& mapped = *operand.mapped;
    const uint32_t mappedComponent = mapped.swizzle[channel] & 3;
    RESOURCE_EXC result{};
    const int status = mapOperand(pInfo, pInst, pMir, mapped.regType, mapped.auxType, mapped.index0, mapped.regNum,
                                  mappedComponent, &result);
    dst.regKind = result.kind;
    dst.regNo = result.kind == SCM_KIND_IMMEDIATE ? mapped.srcValue[mappedComponent] : result.regNo;
    if (source == 0) {
        routeSource0(pInfo, pInst, component, dst);
    }
    dst.indexReg = operand.indexReg;
    dst.indexBase = operand.indexBase;
    if (operand.indexReg != SCM_NO_INDEX_REG) {
        dst.regKind = SCM_KIND_XSHARP_INDEXED;
    }
    return status;
}

int scmSetMirDestination_exc(INSTR_DESCRIPTOR* pInst, uint32_t channel, MIR_INST_EXC** ppCursor,
                             SCM_SHADER_INFO_EXC* pInfo) {
    MIR_INST_EXC* pMir = *ppCursor;
    const VSDESTINATION_tag& dst = pInst->dst[0];
    pMir->dst.dstMode = static_cast<uint8_t>((pMir->dst.dstMode & ~0x06u) | (channel & 3) << kDstChannelShift);
    int mapped = 1;
    if (pInst->instFlags & kDstAsFixed4) {
        pMir->dst.regKind = SCM_KIND_FIXED_4;
        pMir->dst.regNo = channel;
    } else if (pInst->instFlags & kDstAsRegIndexed) {
        pMir->dst.regKind = SCM_KIND_REG_INDEXED;
        pMir->dst.regNo = channel;
    } else {
        mapped = mapDestination(pInfo, pInst, channel, pMir);
    }
    pMir->dst.modifier = dst.dstModifier;
    pMir->dst.shift = dst.shiftScale;
    if (isSampleOpcode(pMir->opcodeWord)) {
        pMir->dst.writeMask = dst.writeMask;
    }
    return mapped;
}

int scmDecodeHir_DS0_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    return emitPerChannel(pInst, opcodeWord, ppCursor, kNeedsDS0, kCarriedByDS0,
                          [](ChannelEmission& emit, uint32_t j) { return emit.source(0, j); });
}

int scmDecodeHir_DS0S1_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    return emitPerChannel(pInst, opcodeWord, ppCursor, kNeedsDS0S1, kCarriedByDS0S1,
                          [opcodeWord](ChannelEmission& emit, uint32_t j) {
                              const bool read = opcodeWord == EU_REPL ? replicateSources(emit, j)
                                                                      : emit.source(0, j) && emit.source(1, j);
                              if (read) {
                                  finishTwoSources(emit, opcodeWord);
                              }
                              return read;
                          });
}

int scmDecodeHir_DS0S1S2_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    return emitPerChannel(pInst, opcodeWord, ppCursor, kNeedsDS0S1S2, kCarriedByDS0S1S2,
                          [](ChannelEmission& emit, uint32_t j) {
                              return emit.source(0, j) && emit.source(1, j) && emit.source(2, j);
                          });
}

uint32_t scmHsPatchConstantPhase_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (!isHullShader(pInfo)) {
        return 0;
    }
    if (inHullPhase(pInfo, SCM_ROUTINE2_FORK_PHASE, SCM_HS_PHASE_FORK)) {
        return SCM_HS_PHASE_FORK;
    }
    return inHullPhase(pInfo, SCM_ROUTINE2_JOIN_PHASE, SCM_HS_PHASE_JOIN) ? SCM_HS_PHASE_JOIN : 0;
}

int scmSetHSInstanceLoopMask_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, uint32_t fork) {
    if (scmHsFoldingMode(pInfo) != 0) {
        return 0;
    }
    uint32_t idSource = 0;
    const INSTR_DESCRIPTOR* pDef = instanceIdDefinition(pInst, fork, &idSource);
    if (pDef == nullptr) {
        return 0;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t count = fork ? pProgram->forkInstances : pProgram->joinInstances;
    pProgram->hsInstanceOutputMask[fork ? 0 : 1] |= instanceOutputBits(pDef, idSource, pInst->dst[0].regNum, count);
    return 1;
}
