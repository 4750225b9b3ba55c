// Dependency splitting: an instruction that reads the channels of one operand from several
// long-latency producers waits for each of them; a register-to-itself move in front of it
// gathers them, so that the instruction depends on the move alone.
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

constexpr uint32_t kGroupLimit = 5;
constexpr uint32_t kDestination = 3;  // the operand index that names the destination
constexpr uint8_t kChannelReadBits = 0x1E;
constexpr uint8_t kFirstChannelRead = 0x02;

// What one channel of one operand of a member found: the long-latency definitions that
// reach it and the last of their producers.
struct ChannelProducers {
    uint32_t count = 0;
    const MIR_INST_EXC* producer = nullptr;
};

bool isNop(const MIR_INST_EXC* pInst) { return scmMirOpcode(pInst) == 0x1FF8; }

// The instruction and those its user links reach, NOPs passed over.
uint32_t groupOf(MIR_INST_EXC* pInst, MIR_INST_EXC* (&members)[kGroupLimit]) {
    uint32_t count = 0;
    for (MIR_INST_EXC* p = pInst; p != nullptr && count < kGroupLimit;) {
        if (!isNop(p)) {
            members[count++] = p;
        }
        if (!scmMirFlag(p, SCM_MIRF_BUNDLE)) {
            break;
        }
        p = p->partner != nullptr ? p->partner : p->nextInst;
    }
    return count;
}

DEFINITION_EXC& definition(SCM_SHADER_INFO_EXC* pInfo, uint32_t d) {
    return pInfo->programInfo->activeDefs->definitions[d];
}

// The long-latency definitions of the register that reach operand s of the instruction (any
// operand for SCM_NONE).
ChannelProducers reachingProducers(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t s, uint32_t reg) {
    ChannelProducers found;
    uint32_t d = SCM_NONE, u = SCM_NONE;
    for (int more = scmFindFirstDefForUsage_exc(pInfo, reg, pInst, &d, &u); more != 0;
         more = scmFindNextDefForUsage_exc(pInfo, reg, pInst, &d, &u)) {
        const MIR_INST_EXC* pProducer = definition(pInfo, d).defInst;
        const uint32_t operand = pInfo->programInfo->activeUses->usages[u].useSrcIndex;
        if ((s == SCM_NONE || operand == s) && scmIsRealMir(pProducer) &&
            scmIsLongLatencyProducer(pProducer)) {
            ++found.count;
            found.producer = pProducer;
        }
    }
    return found;
}

// A use of the definition that comes before the member in the member's block, or lies in
// the producer's block when that block precedes the member's: the producer's wait is
// already met by then.
bool waitedBefore(SCM_SHADER_INFO_EXC* pInfo, const DEFINITION_EXC& def, const MIR_INST_EXC* pMember) {
    const MIR_INST_EXC* pProducer = def.defInst;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    for (uint32_t u = def.firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        const MIR_INST_EXC* pUse = pUses->usages[u].useInst;
        if (!scmIsRealMir(pUse)) {
            continue;
        }
        if (pUse->blockNo == pMember->blockNo && pUse->routineNo == pMember->routineNo) {
            for (const MIR_INST_EXC* p = pUse; p != nullptr && p->blockNo == pMember->blockNo; p = p->nextInst) {
                if (p == pMember) {
                    return pUse != pMember;
                }
            }
        }
        if (pProducer->blockNo < pMember->blockNo && pUse->blockNo == pProducer->blockNo) {
            return true;
        }
    }
    return false;
}

// The first long-latency producer still pending at the member among the definitions of the
// destination channel's web before the member's own.
ChannelProducers pendingDestinationProducer(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pMember, uint32_t reg) {
    ChannelProducers found;
    const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, reg, pMember, 0);
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (web >= pProgram->activeWebs->count) {
        return found;
    }
    for (uint32_t d = pProgram->activeWebs->webs[web].firstDef; d < pProgram->activeDefs->count;
         d = definition(pInfo, d).nextDefInWeb) {
        const DEFINITION_EXC& def = definition(pInfo, d);
        const MIR_INST_EXC* pProducer = def.defInst;
        if (pProducer == pMember) {
            break;
        }
        if (scmIsRealMir(pProducer) && scmIsLongLatencyProducer(pProducer) &&
            pProducer->routineNo == pMember->routineNo && pProducer->blockNo <= pMember->blockNo &&
            !waitedBefore(pInfo, def, pMember)) {
            found.count = 1;
            found.producer = pProducer;
            break;
        }
    }
    return found;
}

// The channels of the operand's register that the member reads through source s.
uint32_t sourceChannels(const MIR_INST_EXC* pMember, uint32_t s) {
    const MIR_SRC_REG& src = pMember->src[s];
    const uint32_t readBits = (src.chanSel & kChannelReadBits) >> 1;
    const uint32_t count = (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : scmMirChannelCount(pMember);
    return readBits & ((1u << count) - 1);
}

// One member: the producers found per operand (destination first, then sources 0 to 2) and
// channel, then a move for each channel that waits for another producer than the first.
void splitMember(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pMember) {
    ChannelProducers found[4][4] = {};
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pMember->src[s];
        if (!scmMirReadsSource(pMember, s) || (src.chanSel & kChannelReadBits) == 0) {
            continue;
        }
        const uint32_t channels = sourceChannels(pMember, s);
        for (uint32_t c = 0; c < 4; ++c) {
            if ((channels >> c) & 1) {
                found[1 + s][c] = reachingProducers(pInfo, pMember, s, scmRegChannelOf(src.regNo, c));
            }
        }
    }
    if (scmWritesDestination(pMember) && pMember->dst.regKind == SCM_KIND_GENERAL) {
        const bool store = pMember->opcodeWord == EU_ITMS || pMember->opcodeWord == EU_ST;
        if (store && pMember->dst.writeMask != 0) {
            found[0][0] = reachingProducers(pInfo, pMember, SCM_NONE, pMember->dst.regNo);
        } else {
            const uint32_t written = scmMirWrittenChannels(pMember);
            for (uint32_t c = 0; c < 4 && found[0][c].producer == nullptr; ++c) {
                if ((written >> c) & 1) {
                    found[0][c] = pendingDestinationProducer(pInfo, pMember, scmRegChannelOf(pMember->dst.regNo, c));
                    if (found[0][c].producer != nullptr) {
                        break;
                    }
                }
            }
        }
    }
    const ChannelProducers* pReference = nullptr;
    for (uint32_t operand = 0; operand < 4; ++operand) {
        for (uint32_t c = 0; c < 4; ++c) {
            const ChannelProducers& here = found[operand][c];
            if (here.producer == nullptr) {
                continue;
            }
            if (pReference == nullptr) {
                pReference = &here;
                continue;
            }
            if (here.producer == pReference->producer && here.count == 1 && pReference->count == 1) {
                continue;
            }
            if (operand == 0) {
                scmSplitInsertMov_exc(pInfo, pMember, kDestination, scmRegChannelOf(pMember->dst.regNo, c), 1);
            } else {
                scmSplitInsertMov_exc(pInfo, pMember, operand - 1,
                                      scmRegChannelOf(pMember->src[operand - 1].regNo, c), 0);
            }
        }
    }
}

}  // namespace

int scmSplitInsertMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t operand, uint32_t reg,
                          int wholeCount) {
    MIR_INST_EXC* pFirst = pInst;
    while (pFirst->prevInst != nullptr && scmMirFlag(pFirst->prevInst, SCM_MIRF_BUNDLE)) {
        pFirst = pFirst->prevInst;
    }
    // The operand as a source: a source of the instruction, or its destination.
    MIR_SRC_REG source{};
    if (operand < 3) {
        source = pInst->src[operand];
    } else {
        source.regKind = pInst->dst.regKind;
        source.regNo = pInst->dst.regNo;
        source.indexReg = SCM_NO_INDEX_REG;
    }
    MIR_INST_EXC* pMove = pFirst;
    if (scmInsertMirInstAutoUpdate_exc(&pMove, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_SUCCESS;
    }
    pMove->opcodeWord = EU_MOV;
    pMove->dst.regKind = source.regKind;
    pMove->dst.regNo = reg;
    pMove->src[0] = source;
    pMove->src[0].regNo = reg;
    pMove->src[0].modifier = 0;
    pMove->src[0].chanSel = static_cast<uint8_t>((source.chanSel & ~kChannelReadBits) | kFirstChannelRead);
    const bool noRepeat = (source.chanSel & SCM_SRC_NO_REPLICATION) != 0;
    pMove->repeatNo = noRepeat || !wholeCount ? 0 : pInst->repeatNo;
    for (uint32_t slot = 0; slot < 3; ++slot) {
        pMove->pred[slot] = pInst->pred[slot];
    }
    // The move defines each of its channels that a definition reaches at the instruction:
    // in that definition's web, read by the instruction's operand. The instruction's older
    // use records stay; nothing reads them after this.
    for (uint32_t j = 0; j <= pMove->repeatNo; ++j) {
        const uint32_t channelReg = scmRegChannelOf(reg, j);
        uint32_t reaching = SCM_NONE, usage = SCM_NONE;
        DEFINITION_EXC* pDef = scmSpareDefinition(pInfo);
        if (scmFindFirstDefForUsage_exc(pInfo, channelReg, pInst, &reaching, &usage) == 0 || pDef == nullptr) {
            continue;
        }
        const DEFINITION_EXC model = definition(pInfo, reaching);
        const uint32_t d = pInfo->programInfo->activeDefs->count;
        *pDef = {};
        pDef->defReg = channelReg;
        pDef->regKind = model.regKind;
        pDef->defFlags = model.defFlags;
        pDef->channel = model.channel;
        pDef->defInst = pMove;
        pDef->defWeb = model.defWeb;
        pDef->nextInBucket = SCM_NONE;
        pDef->nextDefInWeb = SCM_NONE;
        pDef->firstUse = SCM_NONE;
        if (scmAddDefToList_exc(pInfo) != 0) {
            continue;
        }
        scmAddDefToWeb_exc(pInfo, model.defWeb, d);
        // The repetition of the instruction that reads the channel.
        const uint32_t lane = (channelReg - source.regNo) & 3;
        const uint32_t u = scmCreateUsage_exc(pInfo->programInfo->activeUses, pInst, operand, lane);
        if (u != SCM_NONE) {
            scmAddUsageToWeb_exc(pInfo, model.defWeb, d, u);
            scmAddUseToList_exc(pInfo);
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmSplitDependencies_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr || pRoutine->firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t previous = pInfo->programInfo->activeClass;
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    // Moves go in front of the group being looked at: the walk never meets them.
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* pInst) {
        if (scmMirContinuesBundle(pInst)) {
            return;
        }
        MIR_INST_EXC* members[kGroupLimit] = {};
        const uint32_t count = groupOf(pInst, members);
        for (uint32_t m = 0; m < count; ++m) {
            splitMember(pInfo, members[m]);
        }
    });
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, previous);
    return SCM_STATUS_SUCCESS;
}
