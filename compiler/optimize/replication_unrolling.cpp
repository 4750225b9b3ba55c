/*
 * Splits replicated instructions into single ones where the instructions sharing a web disagree on
 * the repeat count. A repeatNo of r stands for r + 1 repetitions, each a channel further on. The
 * driver builds the webs of the general class, judges them all, and then unrolls the real
 * instructions that define or use a web judged partial. Separately, a symmetric bit matrix can be
 * filled that links the webs touched by the same repetition of an instruction; it relies on webs
 * that are already built.
 */
#include "compiler/optimize/instruction_replication.h"

#include <algorithm>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

// Loads, samples, input and memory operations: their counts come from their masks, not
// from the webs they write.
bool keepsItsCount(uint32_t opcode) {
    // In the numeric range only even opcodes qualify: 0x1122 does, 0x1123 does not.
    return opcode == scmEUOpcode(EU_ITML) || opcode == scmEUOpcode(EU_LD) ||
           (scmIsSampleFamily(opcode) && opcode != scmEUOpcode(EU_SAMP_EX)) ||
           scmOpcodeIn(opcode, EU_ILD, EU_ILD_IVOL) || (opcode >= 0x1120 && opcode <= 0x113E && opcode % 2 == 0) ||
           scmIsMaskedMemoryLoad(opcode);
}

// A multiply-accumulate counts as a single write whatever its repeatNo, so with repeatNo 3 it
// still agrees with a web whose count is 0.
uint32_t definedCount(const MIR_INST_EXC* pInst) {
    return scmIsMultiplyAccumulate(scmMirOpcode(pInst)) ? 0 : pInst->repeatNo;
}

// Operations that read their sources once whatever their count.
bool readsSourcesOnce(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD || opcode == scmEUOpcode(EU_IMUL32) ||
           (scmOpcodeIn(opcode, EU_CLD_IO, EU_INTP_PROG_LINEARI) && pInst->opcodeWord != EU_SM_RD_IND &&
            pInst->opcodeWord != EU_SM_WR_IND);
}

// A source with this flag stays on its channel while the other operands step, so it reads like a
// source of count 0.
bool hasNoRepeat(const MIR_SRC_REG& src) { return (src.chanSel & SCM_SRC_NO_REPLICATION) != 0; }

// What one use says of the web: 1 partial, 0 ends the scan as not partial, -1 nothing.
int useVerdict(const MIR_INST_EXC* pUser, uint32_t operand, uint32_t reg, uint32_t count) {
    // The caller stops at the first verdict of 0 or 1, so the order of the uses on the chain
    // matters when they would disagree.
    if (keepsItsCount(scmMirOpcode(pUser)) || (pUser->opcodeWord == EU_ITMS && pUser->dst.regNo == reg)) {
        return 0;
    }
    if (scmIsRelativeKind(pUser->dst.regKind) && pUser->dst.regNo == reg && count != 0) {
        return 1;
    }
    // Larger operand numbers do not index the sources and therefore say nothing about the web.
    if (operand > 2) {
        return -1;
    }
    const MIR_SRC_REG& src = pUser->src[operand];
    // Registers are matched by quad, not by exact number, because the use may name another channel
    // than the web's first definition.
    if (src.regKind == SCM_KIND_GENERAL && scmRegQuad(src.regNo) == scmRegQuad(reg)) {
        // With a web count of 3, a user of repeatNo 3 agrees, but the same user with the no-repeat
        // flag on this source has an effective count of 0 and makes the web partial.
        const uint32_t effective = hasNoRepeat(src) || readsSourcesOnce(pUser) ? 0 : pUser->repeatNo;
        return effective != count ? 1 : -1;
    }
    return scmIsRelativeKind(src.regKind) && count != 0 ? 1 : -1;
}

// With i = 2 a general source moves two channels on and an index base of 10 becomes 12. Other
// kinds keep their operand, the same for each repetition.
void advanceSource(MIR_SRC_REG& src, uint32_t i) {
    if (src.regKind == SCM_KIND_GENERAL && !hasNoRepeat(src)) {
        src.regNo = scmRegChannelOf(src.regNo, i);
    } else if (scmIsRelativeKind(src.regKind)) {
        src.indexBase = static_cast<uint16_t>(src.indexBase + i);
    }
}

// Once the instruction has no repeat count the flag has nothing left to hold still.
void clearGeneralNoRepeat(MIR_INST_EXC* pInst) {
    for (MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == SCM_KIND_GENERAL) {
            src.chanSel = static_cast<uint8_t>(src.chanSel & ~SCM_SRC_NO_REPLICATION);
        }
    }
}

// Repetition i of the instruction as an instruction of its own.
void makeRepetition(const MIR_INST_EXC* pInst, MIR_INST_EXC* pCopy, uint32_t i) {
    // Works from the original as it stands, so the caller must leave its repeat count, registers
    // and no-repeat flags alone until the last copy is made.
    scmInitMirInst_exc(pCopy);
    scmCopyMirInst_exc(pInst, pCopy);
    pCopy->repeatNo = 0;
    scmSetMirFlag(pCopy, SCM_MIRF_NO_REPLICATION, true);
    // The original stays in front and keeps the block-start mark; a copy behind it must not claim
    // to start the block as well.
    scmSetMirFlag(pCopy, SCM_MIRF_BLOCK_START, false);
    if (pCopy->dst.regKind == SCM_KIND_GENERAL) {
        pCopy->dst.regNo = scmRegChannelOf(pCopy->dst.regNo, i);
    } else if (scmIsRelativeKind(pCopy->dst.regKind)) {
        pCopy->dst.indexBase = static_cast<uint16_t>(pCopy->dst.indexBase + i);
    }
    for (MIR_SRC_REG& src : pCopy->src) {
        // The step comes before the flag is cleared, because advanceSource reads the flag to know
        // which sources stay put.
        advanceSource(src, i);
        src.chanSel = static_cast<uint8_t>(src.chanSel & ~SCM_SRC_NO_REPLICATION);
    }
}

// Calls visit(instruction) for each instruction that defines or uses the web.
template <typename F>
void forEachInstructionOfWeb(WEBS_LIST_EXC* pWebs, DEFINITIONS_LIST_EXC* pDefs, USES_LIST_EXC* pUses, uint32_t web,
                             F visit) {
    // Both chains end at an index that is not below the table's count. An instruction is visited
    // once per definition or use, so it can come up several times, and the visitor has to test
    // whether it is a real one.
    for (uint32_t d = pWebs->webs[web].firstDef; d < pDefs->count; d = pDefs->definitions[d].nextDefInWeb) {
        visit(pDefs->definitions[d].defInst);
        for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            visit(pUses->usages[u].useInst);
        }
    }
}

// Scratch words of the compiler's allocator, zeroed, released at scope end.
class Words {
public:
    Words(SCM_SHADER_INFO_EXC* pInfo, uint32_t count) : compiler_(pInfo->compilerInfo) {
        // At least one word is requested, so that a null pointer means a failed allocation even
        // when there are no webs.
        if (scmAllocateCompilerMemory_exc(compiler_, std::max(count, 1u) * 4, &memory_) != 0) {
            memory_ = nullptr;
        }
    }
    ~Words() {
        if (memory_ != nullptr) {
            scmFreeCompilerMemory_exc(compiler_, memory_);
        }
    }
    // A copy would release the same memory a second time.
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;
    uint32_t* get() const { return static_cast<uint32_t*>(memory_); }

private:
    SCM_COMPILERINFO_EXC* compiler_;
    void* memory_ = nullptr;
};

}  // namespace

// Returns 1 for a partial web, else 0. Definitions are compared with each other first and the uses
// are looked at only if those agree: repeat counts of 3 and 1 among the definitions settle it at
// once.
int scmPartReplication_exc(WEBS_LIST_EXC* pWebs, DEFINITIONS_LIST_EXC* pDefs, USES_LIST_EXC* pUses, uint32_t web) {
    const uint32_t first = pWebs->webs[web].firstDef;
    if (first >= pDefs->count) {
        return 0;
    }
    const uint32_t reg = pDefs->definitions[first].defReg;
    const MIR_INST_EXC* pFirst = pDefs->definitions[first].defInst;
    // The first definition may not be a real instruction; its count is then not read, and the loop
    // below returns 0 on it.
    const uint32_t count = scmIsRealMir(pFirst) ? definedCount(pFirst) : 0;
    for (uint32_t d = first; d < pDefs->count; d = pDefs->definitions[d].nextDefInWeb) {
        const MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
        // Such a definition vetoes unrolling for the web, unless a differing count was met earlier
        // on the chain.
        if (!scmIsRealMir(pInst) || keepsItsCount(scmMirOpcode(pInst))) {
            return 0;
        }
        if (definedCount(pInst) != count) {
            return 1;
        }
    }
    for (uint32_t d = first; d < pDefs->count; d = pDefs->definitions[d].nextDefInWeb) {
        for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            const USAGE_EXC& use = pUses->usages[u];
            const int verdict = scmIsRealMir(use.useInst) ? useVerdict(use.useInst, use.useSrcIndex, reg, count) : -1;
            if (verdict >= 0) {
                return verdict;
            }
        }
    }
    return 0;
}

// Success is also the answer for an instruction that is left alone. After unrolling repeatNo is 0,
// so a second call through another web does nothing.
int scmUnrollReplicatedInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    const uint32_t r = pInst->repeatNo;
    if (r == 0 || keepsItsCount(opcode) || scmIsMultiplyAccumulate(opcode) || pInst->opcodeWord == EU_ITMS) {
        return SCM_STATUS_SUCCESS;
    }
    // Every copy first, so that a pool that runs dry leaves the instruction whole.
    std::vector<MIR_INST_EXC*> copies;
    for (uint32_t i = 1; i <= r; ++i) {
        MIR_INST_EXC* pCopy = scmGetMirInstFromFree_exc(pInfo);
        if (pCopy == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        copies.push_back(pCopy);
    }
    MIR_INST_EXC* pPosition = pInst;
    // Each copy becomes the anchor for the next, which keeps the repetitions in order: an
    // instruction with repeatNo 2 that writes x ends up as three, writing x, y and z.
    for (uint32_t i = 1; i <= r; ++i) {
        makeRepetition(pInst, copies[i - 1], i);
        if (scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, copies[i - 1], 0) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pPosition = copies[i - 1];
    }
    // The original now stands for repetition 0. This has to follow the loop, since the copies are
    // derived from its flags and registers.
    pInst->repeatNo = 0;
    clearGeneralNoRepeat(pInst);
    return SCM_STATUS_SUCCESS;
}

int scmUnrollReplicationWeb_exc(SCM_SHADER_INFO_EXC* pInfo, WEBS_LIST_EXC* pWebs, DEFINITIONS_LIST_EXC* pDefs,
                                USES_LIST_EXC* pUses, uint32_t web) {
    // Gathered before anything is unrolled, so the chains are read to their end before the first
    // insertion. The search keeps out duplicates, such as an instruction that reads the web
    // through two sources.
    std::vector<MIR_INST_EXC*> members;
    forEachInstructionOfWeb(pWebs, pDefs, pUses, web, [&](MIR_INST_EXC* pInst) {
        if (scmIsRealMir(pInst) && std::find(members.begin(), members.end(), pInst) == members.end()) {
            members.push_back(pInst);
        }
    });
    for (MIR_INST_EXC* pInst : members) {
        const int status = scmUnrollReplicatedInst_exc(pInfo, pInst);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmUnrollPartReplicateInstruction_exc(SCM_SHADER_INFO_EXC* pInfo) {
    // The class is selected first because the webs are then read through the program's active
    // tables.
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    int status = scmAllocateWebsSpace_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmMakeWebs_exc(pInfo);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t webCount = pProgram->activeWebs->count;
    Words partial(pInfo, webCount);
    if (partial.get() == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // All verdicts are taken before the first unrolling, which sets repeat counts to 0 and would
    // alter what later webs are compared with.
    for (uint32_t w = 0; w < webCount; ++w) {
        partial.get()[w] = scmPartReplication_exc(pProgram->activeWebs, pProgram->activeDefs, pProgram->activeUses, w);
    }
    for (uint32_t w = 0; w < webCount && status == SCM_STATUS_SUCCESS; ++w) {
        if (partial.get()[w] != 0) {
            status = scmUnrollReplicationWeb_exc(pInfo, pProgram->activeWebs, pProgram->activeDefs,
                                                 pProgram->activeUses, w);
        }
    }
    // Reached after a failed unrolling too, as the loop above merely stops on a bad status.
    scmFreeRoutineFlowSpace(pInfo);
    return status;
}

// Sets the bit in both rows, so either web can be looked up. With two words per row, webs 2 and 35
// set bit 3 of word 5 and bit 2 of word 70. Bits are only added, so the matrix must start out
// cleared.
void MarkConnection_exc(uint32_t* pMatrix, uint32_t a, uint32_t b, uint32_t wordsPerRow) {
    pMatrix[a * wordsPerRow + b / 32] |= 1u << (b % 32);
    pMatrix[b * wordsPerRow + a / 32] |= 1u << (a % 32);
}

void scmBuildReplicationConnection_exc(SCM_SHADER_INFO_EXC* pInfo, WEBS_LIST_EXC* pWebs, DEFINITIONS_LIST_EXC*,
                                       USES_LIST_EXC*, uint32_t* pMatrix) {
    // Rounded up to whole words: 33 webs take two words per row. The caller's matrix needs that
    // many words for each web.
    const uint32_t wordsPerRow = (pWebs->count + 31) / 32;
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, 0);
    if (pRoutine == nullptr) {
        return;
    }
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* pInst) {
        const uint32_t opcode = scmMirOpcode(pInst);
        if (pInst->repeatNo == 0 || keepsItsCount(opcode) || pInst->opcodeWord == EU_ITMS) {
            return;
        }
        // The bound is inclusive: repeatNo 3 gives four rounds.
        for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
            // Started afresh for each repetition, so webs met in different repetitions are not
            // linked by this loop.
            std::vector<uint32_t> touched;
            const auto add = [&](uint32_t web) {
                // A lookup result outside the table is dropped here, before it could index the
                // matrix.
                if (web < pWebs->count) {
                    touched.push_back(web);
                }
            };
            if (scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_GENERAL) {
                add(scmFindMirRegNoWeb_exc(pInfo, scmRegChannelOf(pInst->dst.regNo, i), pInst, 0));
            }
            // The third source is considered only for opcode 0x0500 with its second-result flag,
            // and then without asking scmMirReadsSource.
            const uint32_t sources = opcode == 0x0500 && scmMirFlag(pInst, SCM_MIRF_SECOND_RESULT) ? 3 : 2;
            for (uint32_t s = 0; s < sources; ++s) {
                const MIR_SRC_REG& src = pInst->src[s];
                // A source that does not step is left out, as it does not move along with the
                // repetition.
                if ((s == 2 || scmMirReadsSource(pInst, s)) && src.regKind == SCM_KIND_GENERAL && !hasNoRepeat(src)) {
                    add(scmFindMirRegNoWeb_exc(pInfo, scmRegChannelOf(src.regNo, i), pInst, 1));
                }
            }
            // Three webs give three pairs. A web that is both written and read by the repetition
            // appears twice and sets its own diagonal bit.
            for (size_t a = 0; a < touched.size(); ++a) {
                for (size_t b = a + 1; b < touched.size(); ++b) {
                    MarkConnection_exc(pMatrix, touched[a], touched[b], wordsPerRow);
                }
            }
        }
    });
}
