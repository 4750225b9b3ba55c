/*
 * Builds and checks combine groups. Records come from a growable set held by the program record,
 * are filled by walking an instruction's partner chain, and are named in the instructions by set
 * index, since the array can move. addMember and closeCombo fill a record, counting register
 * traffic and repeat ranges as they go; a member that fails sends the whole record back through
 * giveBack. Kinds and sequences are read from the slot class stored in the instruction, so
 * scmSetStaticType_exc has to run over a block before its groups are built. The set must be
 * initialised before any of this.
 */
#include "compiler/backend/scm_instruction_combine_exc.h"

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"

namespace {

uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord); }

bool inRange(uint32_t opcode, uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; }

// The class lists of the static sequences 1 to 33, in sequence-number order; a two-class
// sequence has 0 as its third class, which no member of a three-member combo matches.
struct SlotSequence {
    uint8_t classes[3];
};

constexpr SlotSequence kSequences[] = {
    {{3, 4, 0}}, {{3, 4, 5}}, {{3, 4, 6}}, {{3, 4, 7}}, {{3, 5, 0}}, {{3, 5, 6}}, {{3, 5, 7}},
    {{3, 6, 0}}, {{3, 6, 7}}, {{3, 7, 0}}, {{1, 4, 0}}, {{1, 4, 5}}, {{1, 4, 6}}, {{1, 4, 7}},
    {{1, 5, 0}}, {{1, 5, 6}}, {{1, 5, 7}}, {{1, 6, 0}}, {{1, 6, 7}}, {{1, 7, 0}}, {{4, 5, 0}},
    {{4, 5, 6}}, {{4, 5, 7}}, {{4, 6, 0}}, {{4, 6, 7}}, {{4, 7, 0}}, {{5, 6, 0}}, {{5, 6, 7}},
    {{5, 7, 0}}, {{6, 7, 0}}, {{2, 6, 0}}, {{2, 6, 7}}, {{2, 7, 0}},
};
// The search in sequenceOfClasses runs to a literal 33, and 34 already stands for a single
// instruction, so a row cannot be added or moved without renumbering.
static_assert(sizeof kSequences / sizeof kSequences[0] == 33, "33 class lists");

// The sequence of two or three members' classes.
uint32_t sequenceOfClasses(const MIR_INST_EXC* const* pMembers, uint32_t count) {
    for (uint32_t i = 0; i < 33; ++i) {
        const uint8_t* c = kSequences[i].classes;
        // Comparing lengths first keeps three members of classes 3, 4 and 0 from matching the
        // two-class row {3, 4, 0}.
        const uint32_t length = c[2] == 0 ? 2 : 3;
        bool match = length == count;
        for (uint32_t k = 0; match && k < count; ++k) {
            match = scmMirStaticType(pMembers[k]) == c[k];
        }
        if (match) {
            // Rows are numbered from 1, which leaves 0 for no match: classes 4 and 5 match index
            // 20 and give 21, classes 3, 4 and 5 match index 1 and give 2.
            return i + 1;
        }
    }
    return SCM_SEQUENCE_NONE;
}

// A member after the first that makes the combo special: the extension word of a sample,
// of a shared-memory or of a global-memory access.
bool isExtension(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    return opcode == 0x0FF0 || opcode == 0x11C0 || opcode == 0x18E0;
}

bool isSetsrOrSetOffset(uint32_t opcode) { return opcode == 0x08A3 || inRange(opcode, 0x0CAC, 0x0CAE); }

bool isRound(uint32_t opcode) { return opcode == 0x0C01 || inRange(opcode, 0x0C10, 0x0C13); }

bool isIntegerClass(uint32_t opcode) {
    return inRange(opcode, 0x0880, 0x08A4) || inRange(opcode, 0x0C80, 0x0CAE) || opcode == 0x0400 || opcode == 0x0500;
}

bool isFixedToFloat(uint32_t opcodeWord) { return opcodeWord == EU_FX32TFL || opcodeWord == EU_FXTFL; }

// A float operation whose result cannot be turned from fixed to float in the same combo.
bool isFloatProducer(uint32_t opcode) {
    return opcode == 0x0000 || opcode == 0x0100 || opcode == 0x0200 || inRange(opcode, 0x0800, 0x087F) ||
           inRange(opcode, 0x0C00, 0x0C7F) || opcode == 0x1F00;
}

bool isCompare(uint32_t opcode) {
    return opcode == 0x0806 || opcode == 0x088A || opcode == 0x0894 || opcode == 0x0C8A || opcode == 0x0C94;
}

// Classes must rise strictly, so no slot is used twice along a chain: 4 before 5 passes, 5 before
// 4 and 4 before 4 do not. An instruction without a slot class can stand on neither side.
bool classesMayFollow(uint32_t classA, uint32_t classB) {
    if (classA == SCM_SLOT_NONE || classB == SCM_SLOT_NONE || classA >= classB) {
        return false;
    }
    // BYPBIT can be followed by POST or BR, as in the rows {2, 6} and {2, 7}, but not by ALU or
    // FMT.
    if (classA == SCM_SLOT_BYPBIT && (classB == SCM_SLOT_ALU || classB == SCM_SLOT_FMT)) {
        return false;
    }
    // BYPMOV and BYPBIT have lower numbers than PREALU, so the rising-order test alone would let
    // them precede it; as alternative entry slots they must not.
    return !(classB == SCM_SLOT_PREALU && (classA == SCM_SLOT_BYPMOV || classA == SCM_SLOT_BYPBIT));
}


// Group records.

bool isConstantLoad(uint32_t opcode) { return inRange(opcode, 0x1000, 0x1007); }

// A constant load that feeds the next combo through CC.
bool isCCLoad(const MIR_INST_EXC* pInst) {
    return isConstantLoad(opcodeOf(pInst)) && pInst->dst.regKind == SCM_KIND_BYPASS;
}

bool isMemoryKind(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    // This test has to come first: the range 0x1805 to 0x1808 below would accept EMITCLR whatever
    // its repeatNo. With repeatNo 0 it gets no combo kind, and addMember then rejects the group.
    if (opcode == 0x1808) {  // EMITCLR: only with channels to clear
        return pInst->repeatNo != 0;
    }
    return (pInst->opcodeWord & EU_ATTR_SAMPLE) != 0 || inRange(opcode, 0x1800, 0x1801) ||
           inRange(opcode, 0x1805, 0x1808) || inRange(opcode, 0x180A, 0x180D) || inRange(opcode, 0x1120, 0x11B0) ||
           inRange(opcode, 0x1810, 0x18E0);
}

// The combo kind of an instruction, COMBO_KIND_NONE when it cannot be combined.
uint32_t comboKindOf(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    // The CC load is tested before the stored slot class, so a bypass destination decides the
    // kind. A constant load with any other destination falls through to the tests below.
    if (isCCLoad(pInst)) {
        return COMBO_KIND_CCLOAD;
    }
    // Any stored slot class makes an ALU combo. The class is read, not computed, so a stale or
    // unset value changes the kind.
    if (scmMirStaticType(pInst) != SCM_SLOT_NONE) {
        return COMBO_KIND_ALU;
    }
    if (inRange(opcode, 0x0D00, 0x0D06)) {
        return COMBO_KIND_TRANS;
    }
    if (inRange(opcode, 0x1400, 0x1441)) {
        return COMBO_KIND_INTP;
    }
    return isMemoryKind(pInst) ? COMBO_KIND_MEMORY : COMBO_KIND_NONE;
}

// Register types of the general register file: plain (a fixed register too) and relative.
bool isFileKind(uint32_t kind) {
    return kind == SCM_KIND_GENERAL || kind == SCM_KIND_HARDWARE || scmIsRelativeKind(kind);
}

// Port limits concern these two kinds only; for the others the port fields stay 0 while the group
// totals still grow.
bool countsPorts(const COMBO_INFO_EXC& c) { return c.kind == COMBO_KIND_CCLOAD || c.kind == COMBO_KIND_ALU; }

// Adds to two tallies at once: the group totals for any kind, and the combo's read ports where
// countsPorts allows. Reads are not merged by register, so an ALU instruction reading one general
// register through both sources 0 and 1 adds 2 to regReadCount and 2 to srcRegReads.
void countSources(COMBINE_INFO_EXC_tag* pCombine, COMBO_INFO_EXC& c, const MIR_INST_EXC* pInst) {
    for (uint32_t s = 0; s < 3; ++s) {
        const uint32_t kind = pInst->src[s].regKind;
        if (!scmCombineReadsSource(pInst, s) || !isFileKind(kind)) {
            continue;
        }
        ++pCombine->regReadCount;
        // A relative operand counts as a register read and as an indexed access.
        pCombine->indexedAccessCount += scmIsRelativeKind(kind) ? 1 : 0;
        c.srcRegReads += countsPorts(c) ? 1 : 0;
    }
}

// Indexed accesses an opcode makes besides its relative operands.
int32_t opcodeIndexedAccesses(const MIR_INST_EXC* pInst) {
    // The cases compare whole opcode words, attribute bits included. They return before the flag
    // test below, so an interpolation listed here counts once even when it also carries
    // SCM_MIRF_INDEXED_INPUT.
    switch (pInst->opcodeWord) {
    case EU_CLD_IO:
    case EU_CLD_IC:
    case EU_INTP_SAMP_IS:
    case EU_INTP_PROG_LINEARI:
    case EU_INTP_MOVPOS_IS: return 1;
    case EU_CLD_ICO: return 2;
    default: break;
    }
    return inRange(opcodeOf(pInst), 0x1400, 0x1441) && scmMirFlag(pInst, SCM_MIRF_INDEXED_INPUT) ? 1 : 0;
}

void countDestination(COMBINE_INFO_EXC_tag* pCombine, COMBO_INFO_EXC& c, const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    // Opcode 0x0E01 is counted as writing its destination even when its word lacks EU_ATTR_DST.
    if ((pInst->opcodeWord & EU_ATTR_DST) != 0 || opcode == 0x0E01) {
        const uint32_t kind = pInst->dst.regKind;
        if (isFileKind(kind)) {
            const bool relative = scmIsRelativeKind(kind);
            // Opcodes 0x0400 and 0x0500 count two register writes in the group total unless the
            // destination is relative, yet the combo's dstRegWrites below still rises by only one.
            pCombine->regWriteCount += !relative && (opcode == 0x0400 || opcode == 0x0500) ? 2 : 1;
            pCombine->indexedAccessCount += relative ? 1 : 0;
        }
        if (countsPorts(c)) {
            c.dstRegWrites += isFileKind(kind) ? 1 : 0;
            c.predWrites += kind == SCM_KIND_PREDICATE ? 1 : 0;
            c.lpcWrites += kind == SCM_KIND_LOOP_COUNTER ? 1 : 0;
            c.fwdWrites += kind == SCM_KIND_FIXED_5 ? 1 : 0;
        }
    }
    // Stands outside the destination test so that indexed accesses implied by the opcode are
    // counted for instructions without a destination too.
    pCombine->indexedAccessCount += opcodeIndexedAccesses(pInst);
}

// The execution predicate of an instruction.
const MIR_PREDICATE& executionPredicate(const MIR_INST_EXC* pInst) { return pInst->pred[3]; }

// Adds the next member to the group; false when it cannot be combined or does not fit.
bool addMember(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine, MIR_INST_EXC* pInst, int overwritePred) {
    const uint32_t index = pCombine->memberCount;
    if (index >= SCM_COMBINE_MEMBERS || pCombine->comboCount >= SCM_COMBINE_COMBOS) {
        return false;
    }
    // The member is stamped and entered before its kind is checked. On rejection memberCount
    // already covers it, so scmFreeCombineInfo_exc clears these two words again.
    pInst->sched[SCM_SCHED_COMBINE_INDEX] = pCombine->setIndex;
    pInst->sched[SCM_SCHED_COMBO_INDEX] = pCombine->comboCount;
    pCombine->member[index] = pInst;
    pCombine->memberCount = static_cast<uint8_t>(index + 1);
    const uint32_t kind = comboKindOf(pInst);
    if (kind == COMBO_KIND_NONE) {
        return false;
    }
    if (kind == COMBO_KIND_CCLOAD) {
        // The mark makes scmInitializeCombineInfo_exc close the combo right after this member, so
        // a CC load ends its combo and the next instruction opens a new one.
        scmSetMirFlag(pInst, SCM_MIRF_COMBO_END, true);
    }
    COMBO_INFO_EXC& c = pCombine->combo[pCombine->comboCount];
    // A repeatCount of -1 means an earlier member was a multiply-accumulate and the combo is now
    // described by ranges.
    const bool split = c.kind != COMBO_KIND_NONE && c.repeatCount == -1;
    if (c.kind == COMBO_KIND_NONE) {
        c.kind = kind;
        c.firstMember = static_cast<uint8_t>(index);
    } else if (split && c.rangeCount < 2 && c.range[c.rangeCount].first == 0) {
        c.range[c.rangeCount].first = static_cast<uint8_t>(index);
    }
    const int32_t repeat = scmGetRealRepeatCount_exc(pInfo, pInst, SCM_NONE);
    // A multiply-accumulate closes a range reaching back to the combo's first member. With a
    // repeat count of 3 as member 0, followed by an ALU instruction with count 0 as member 1,
    // range[0] becomes {0, 0, 3} and rangeCount 1; member 1 then sets range[1].first to 1 and its
    // count to 0, and closeCombo sets range[1].last to 1 and rangeCount to 2.
    if (scmIsMultiplyAccumulate(opcodeOf(pInst))) {
        if (c.rangeCount >= 2) {
            return false;
        }
        c.repeatCount = -1;
        c.range[c.rangeCount] = {c.firstMember, static_cast<uint8_t>(index), repeat};
        ++c.rangeCount;
    } else if (c.repeatCount == -1 && c.rangeCount > 0) {
        if (c.rangeCount >= 2) {
            return false;
        }
        c.range[c.rangeCount].repeatCount = repeat;
    } else {
        // In an unsplit combo each member overwrites the count, so the last one's stands.
        c.repeatCount = repeat;
    }
    const MIR_PREDICATE& pred = executionPredicate(pInst);
    // Normally the first predicated member supplies the combo's predicate; with overwritePred set,
    // the last one does. The test on -1 relies on scmResetCombineInfo_exc, since 0 is a valid
    // register number.
    if (pred.present && (c.predReg == -1 || overwritePred)) {
        c.predReg = static_cast<int32_t>(pred.regNo);
        c.predCond = pred.negate;
    }
    countSources(pCombine, c, pInst);
    countDestination(pCombine, c, pInst);
    return true;
}

// Closes the member's combo when the member ends it.
void closeCombo(COMBINE_INFO_EXC_tag* pCombine, const MIR_INST_EXC* pInst) {
    const uint32_t index = pCombine->memberCount - 1u;
    COMBO_INFO_EXC& c = pCombine->combo[pCombine->comboCount];
    c.lastMember = static_cast<uint8_t>(index);
    // Members after a multiply-accumulate leave a range open, which is finished here. When the
    // closing member is itself a multiply-accumulate, addMember has already stored its range.
    if (c.repeatCount == -1 && c.rangeCount < 2 && !scmIsMultiplyAccumulate(opcodeOf(pInst))) {
        c.range[c.rangeCount].last = static_cast<uint8_t>(index);
        ++c.rangeCount;
    }
    ++pCombine->comboCount;
}

// Returns null so that callers can free and fail in one statement. A null record is accepted,
// because scmFreeCombineInfo_exc returns at once on it.
COMBINE_INFO_EXC_tag* giveBack(COMBINE_INFO_EXC_tag* pCombine) {
    scmFreeCombineInfo_exc(pCombine, 0);
    return nullptr;
}

// The channel count less one a sample repeats for.
int32_t sampleRepeatCount(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    static constexpr int32_t kLdsCoordinates[13] = {1, 1, 2, 1, 3, 1, 2, 3, 1, 1, 1, 1, 2};
    if (pInst->opcodeWord == EU_SAMP_EX) {
        return static_cast<int32_t>(pInst->repeatNo);
    }
    if (pInst->opcodeWord == EU_SAMP_2C) {
        return 1;
    }
    const uint32_t control = pInst->sampleResource;
    if (pInst->opcodeWord == EU_SAMP_LDS) {
        // Bits 4 to 11 select the declaration: a control value of 0x50 gives resource 5. An index
        // beyond the declarations yields dimension 0, and so a count of 0.
        const uint32_t resource = control >> 4 & 0xFF;
        const uint32_t dimension = resource < SCM_TDECLS ? pInfo->tDecls[resource].dimension : 0;
        // The table holds whole counts and is indexed from dimension 1, so one is taken off twice:
        // dimension 5 reads entry 4, which is 3, and returns 2.
        return dimension >= 1 && dimension <= 13 ? kLdsCoordinates[dimension - 1] - 1 : 0;
    }
    // Bits 24 and 25 already hold the count less one, so 0x02000000 returns 2 with no further
    // subtraction.
    return static_cast<int32_t>(control >> 24 & 3);
}

}  // namespace

int scmInitCombineInfoSet_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    void* pRecords = nullptr;
    void* pScratch = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, SCM_COMBINE_INFO_STEP * sizeof(COMBINE_INFO_EXC_tag), &pRecords) !=
        SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The program record is written only after both allocations succeed; if this one fails, the
    // first block is released and the record is left as it was.
    if (scmAllocateCompilerMemory_exc(pCompiler, 4 * sizeof(MIR_INST_EXC), &pScratch) != SCM_STATUS_SUCCESS) {
        scmFreeCompilerMemory_exc(pCompiler, pRecords);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pProgram->combineInfo = static_cast<COMBINE_INFO_EXC_tag*>(pRecords);
    for (uint32_t i = 0; i < SCM_COMBINE_INFO_STEP; ++i) {
        pProgram->combineInfo[i].isFree = 1;
    }
    pProgram->combineInfoUsed = 0;
    pProgram->combineInfoCapacity = SCM_COMBINE_INFO_STEP;
    for (uint32_t i = 0; i < 4; ++i) {
        // The four scratch instructions share one block, so only entry 0 may be passed to the free
        // call, as scmDestroyCombineInfoSet_exc does.
        pProgram->combineScratch[i] = static_cast<MIR_INST_EXC*>(pScratch) + i;
    }
    return SCM_STATUS_SUCCESS;
}

// Group indices stored in instructions are not cleared here, so groups should be given back first.
// Zeroing combineInfoUsed makes a later scmEndFindValidComboAndInstructionSequence_exc with an old
// index do nothing.
int scmDestroyCombineInfoSet_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pProgram->combineInfo);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pProgram->combineScratch[0]);
    pProgram->combineInfo = nullptr;
    pProgram->combineInfoUsed = 0;
    pProgram->combineInfoCapacity = 0;
    for (MIR_INST_EXC*& pScratch : pProgram->combineScratch) {
        pScratch = nullptr;
    }
    return SCM_STATUS_SUCCESS;
}

int scmGetFreeCombineInfoFromSet_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pIndex) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // combineInfoUsed is a high-water mark that freeing does not lower. Given-back records below
    // it are reused before a new one is taken.
    for (uint32_t i = 0; i < pProgram->combineInfoUsed; ++i) {
        if (pProgram->combineInfo[i].isFree) {
            scmResetCombineInfo_exc(&pProgram->combineInfo[i], i);
            *pIndex = i;
            return SCM_STATUS_SUCCESS;
        }
    }
    if (pProgram->combineInfoUsed >= pProgram->combineInfoCapacity) {
        // The array may move here, so a COMBINE_INFO_EXC_tag pointer held across this call can
        // dangle. Keep the set index and look the record up again.
        void* pMemory = pProgram->combineInfo;
        uint32_t capacity = pProgram->combineInfoCapacity;
        if (scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pMemory, &capacity, SCM_COMBINE_INFO_STEP,
                                            sizeof(COMBINE_INFO_EXC_tag)) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pProgram->combineInfo = static_cast<COMBINE_INFO_EXC_tag*>(pMemory);
        // Only the added records are marked free, from the old capacity up to the new, for example
        // 64 to 127 on the first growth if the capacity becomes 128.
        for (uint32_t i = pProgram->combineInfoCapacity; i < capacity; ++i) {
            pProgram->combineInfo[i].isFree = 1;
        }
        pProgram->combineInfoCapacity = capacity;
    }
    const uint32_t index = pProgram->combineInfoUsed++;
    scmResetCombineInfo_exc(&pProgram->combineInfo[index], index);
    *pIndex = index;
    return SCM_STATUS_SUCCESS;
}

// Overwrites the record without touching the instructions it listed; their group words change only
// through scmFreeCombineInfo_exc or a new stamp.
void scmResetCombineInfo_exc(COMBINE_INFO_EXC_tag* pCombine, uint32_t index) {
    scmClearRecord(pCombine);
    pCombine->setIndex = index;
    pCombine->dagNodeIndex = SCM_NONE;
    for (COMBO_INFO_EXC& c : pCombine->combo) {
        // Register 0 is a real predicate, so a cleared field would read as one; -1 marks a combo
        // without a predicate.
        c.predReg = -1;
    }
}

void scmFreeCombineInfo_exc(COMBINE_INFO_EXC_tag* pCombine, int keepLinks) {
    if (pCombine == nullptr) {
        return;
    }
    pCombine->isFree = 1;
    for (uint32_t i = 0; i < pCombine->memberCount && i < SCM_COMBINE_MEMBERS; ++i) {
        // Only the group and combo words are cleared. The partner chain stays intact, so the same
        // instructions can be grouped again.
        if (!keepLinks && pCombine->member[i] != nullptr) {
            pCombine->member[i]->sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
            pCombine->member[i]->sched[SCM_SCHED_COMBO_INDEX] = SCM_NONE;
        }
    }
    for (MIR_INST_EXC*& pMember : pCombine->member) {
        pMember = nullptr;
    }
    // With the count at 0, a second call on the same record touches no instruction.
    pCombine->memberCount = 0;
}

int32_t scmBeginFindValidComboAndInstructionSequence_exc(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t index = 0;
    if (scmGetFreeCombineInfoFromSet_exc(pInfo, &index) != SCM_STATUS_SUCCESS) {
        return -1;
    }
    return static_cast<int32_t>(index);
}

// Accepts the -1 that the begin call returns on failure, so the two can be paired without a check.
// Members still in the scratch group lose their group words.
void scmEndFindValidComboAndInstructionSequence_exc(SCM_SHADER_INFO_EXC* pInfo, int32_t index) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (index >= 0 && static_cast<uint32_t>(index) < pProgram->combineInfoUsed) {
        scmFreeCombineInfo_exc(&pProgram->combineInfo[index], 0);
    }
}

COMBINE_INFO_EXC_tag* scmInitializeCombineInfo_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                   MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, int overwritePred) {
    if (pFirst == nullptr) {
        return nullptr;
    }
    if (pCombine == nullptr) {
        uint32_t index = 0;
        if (scmGetFreeCombineInfoFromSet_exc(pInfo, &index) != SCM_STATUS_SUCCESS) {
            return nullptr;
        }
        pCombine = &pInfo->programInfo->combineInfo[index];
    } else {
        // A record passed in is emptied but keeps its set index, which addMember then stamps into
        // the members.
        scmResetCombineInfo_exc(pCombine, pCombine->setIndex);
    }
    for (MIR_INST_EXC* pInst = pFirst; pInst != nullptr; pInst = scmMirNextInGroup(pInst)) {
        if (!addMember(pInfo, pCombine, pInst, overwritePred)) {
            return giveBack(pCombine);
        }
        // If pLast is not on the chain, the walk runs to the chain's end. The final combo is
        // closed even without SCM_MIRF_COMBO_END, so comboCount covers it.
        const bool chainEnds = pInst == pLast || scmMirNextInGroup(pInst) == nullptr;
        if (scmMirFlag(pInst, SCM_MIRF_COMBO_END) || chainEnds) {
            closeCombo(pCombine, pInst);
        }
        if (chainEnds) {
            break;
        }
    }
    pCombine->dagNodeIndex = pFirst->sched[SCM_SCHED_DAG_NODE_NO];
    return pCombine;
}

COMBINE_INFO_EXC_tag* scmInitializeOneComboCombineInfo_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                           MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast) {
    if (pFirst == nullptr || pLast == nullptr) {
        return giveBack(pCombine);
    }
    // The walk stops short of pLast, which may itself end the combo or be a CC load. A CC load is
    // tested by opcode and destination because its end mark is only set once addMember has seen
    // it.
    for (MIR_INST_EXC* pInst = pFirst; pInst != nullptr && pInst != pLast; pInst = scmMirNextInGroup(pInst)) {
        if (scmMirFlag(pInst, SCM_MIRF_COMBO_END) || isCCLoad(pInst)) {
            return giveBack(pCombine);
        }
    }
    return scmInitializeCombineInfo_exc(pInfo, pCombine, pFirst, pLast, 0);
}

// Reuses the counting helpers of addMember so that a trial combo and a real one agree. Only the
// kind and the port counts are filled; predReg is 0 here, not -1, and member and repeat fields
// must not be read.
COMBO_INFO_EXC scmComboPortsOf_exc(MIR_INST_EXC* const* pMembers, uint32_t count) {
    // The group's own counts are left aside.
    COMBINE_INFO_EXC_tag group{};
    COMBO_INFO_EXC c{};
    c.kind = count != 0 ? comboKindOf(pMembers[0]) : COMBO_KIND_NONE;
    for (uint32_t i = 0; i < count; ++i) {
        countSources(&group, c, pMembers[i]);
        countDestination(&group, c, pMembers[i]);
    }
    return c;
}

uint32_t scmGetCombineInfoIndexForInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    if (pInst->sched[SCM_SCHED_COMBINE_INDEX] != SCM_NONE) {
        return pInst->sched[SCM_SCHED_COMBINE_INDEX];
    }
    // With a null pLast the group takes in the rest of the chain from pInst onward, not members
    // standing before it.
    const COMBINE_INFO_EXC_tag* pCombine = scmInitializeCombineInfo_exc(pInfo, nullptr, pInst, nullptr, 0);
    return pCombine != nullptr ? pCombine->setIndex : SCM_NONE;
}

void scmCopyCombineInfo_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pDst, const COMBINE_INFO_EXC_tag* pSrc) {
    // These three fields identify the destination's place in the set, and the record copy would
    // overwrite them with the source's, so they are saved and put back at the end.
    const uint32_t setIndex = pDst->setIndex;
    const uint32_t dagNodeIndex = pDst->dagNodeIndex;
    const uint32_t isFree = pDst->isFree;
    scmCopyRecord(pDst, pSrc);
    const uint32_t count = pDst->memberCount < SCM_COMBINE_MEMBERS ? pDst->memberCount : SCM_COMBINE_MEMBERS;
    for (uint32_t j = 0; j < count; ++j) {
        MIR_INST_EXC* pScratch = pDst->member[j];
        // A scratch copy keeps the pool index of the instruction it came from, which leads back to
        // the real one. A member that already is the pool instruction, or has none, is left in
        // place.
        auto* pReal = static_cast<MIR_INST_EXC*>(scmGetElementFromIndex_exc(&pInfo->mirPool, pScratch->poolIndex));
        if (pReal == nullptr || pReal == pScratch) {
            continue;
        }
        // The list position belongs to the instruction, not to the copy it is given.
        MIR_INST_EXC* const pNext = pReal->nextInst;
        MIR_INST_EXC* const pPrev = pReal->prevInst;
        scmCopyRecord(pReal, pScratch);
        pReal->nextInst = pNext;
        pReal->prevInst = pPrev;
        pDst->member[j] = pReal;
    }
    // A separate loop is needed: the partner link points at member[j + 1], which must already have
    // been replaced by its pool instruction, or the chain would lead into scratch memory.
    for (uint32_t j = 0; j < count; ++j) {
        pDst->member[j]->sched[SCM_SCHED_COMBINE_INDEX] = setIndex;
        pDst->member[j]->partner = j + 1 < count ? pDst->member[j + 1] : nullptr;
    }
    pDst->setIndex = setIndex;
    pDst->dagNodeIndex = dagNodeIndex;
    pDst->isFree = isFree;
}

// The order of the tests matters: an unreplicated source gives 0 even for EMITCLR or a sample, and
// repeatNo is used only when no special case applies.
int32_t scmGetRealRepeatCount_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t src) {
    if (src != SCM_NONE && src < 3 && (pInst->src[src].chanSel & SCM_SRC_NO_REPLICATION) != 0) {
        return 0;
    }
    if (pInst->opcodeWord == EU_EMITCLR) {
        return 4;
    }
    const uint32_t opcode = opcodeOf(pInst);
    if ((pInst->opcodeWord & EU_ATTR_SAMPLE) != 0) {
        return sampleRepeatCount(pInfo, pInst);
    }
    if (opcode == 0x0400 || opcode == 0x0500) {
        return 0;
    }
    if (inRange(opcode, 0x1810, 0x18B0)) {
        // The value differs from -1, so addMember does not take the combo as split into ranges.
        return -2;
    }
    return static_cast<int32_t>(pInst->repeatNo);
}

// The cases listed override the general lookup in scmStaticCombineType_exc, which is asked only
// for the remaining opcodes.
uint32_t scmGetStaticType_exc(uint32_t opcodeWord) {
    switch (scmEUOpcode(opcodeWord)) {
    case 0x0CA7: return SCM_SLOT_BYPMOV;  // MOVLN
    case 0x08A3:                          // SETSR
    case 0x0CAC:                          // SETOI
    case 0x0CAD:                          // SETWI
    case 0x0CAE: return SCM_SLOT_FMT;     // SETOWI
    case 0x08A5:                          // SEEDC
    case 0x08A6: return SCM_SLOT_POST;    // PACKFLG
    default: return scmStaticCombineType_exc(opcodeWord);
    }
}

// Refreshes the stored class that comboKindOf and sequenceOfClasses read. After an instruction's
// opcode changes, the stored value stays as it was until this runs again or the word is set
// directly. A missing or empty block is ignored.
void scmSetStaticType_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        return;
    }
    scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [](MIR_INST_EXC* pInst) {
        pInst->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(pInst->opcodeWord);
    });
}

uint32_t scmFindStaticCombineSequence_exc(SCM_SHADER_INFO_EXC*, COMBINE_INFO_EXC_tag* pCombine,
                                          COMBINE_CREATE_PARAM_tag*, uint32_t combo) {
    const COMBO_INFO_EXC& c = pCombine->combo[combo];
    // The combo index must be below comboCount: an unfilled combo has first and last both 0 and
    // would pass as a single instruction.
    if (c.lastMember < c.firstMember || c.lastMember >= SCM_COMBINE_MEMBERS) {
        return SCM_SEQUENCE_NONE;
    }
    const uint32_t n = c.lastMember - c.firstMember + 1u;
    MIR_INST_EXC* const* m = pCombine->member + c.firstMember;
    // Tested before the length limit and the table, so an extension word in second place makes
    // even a four-member combo special. A lone SETSR or set-offset is still a single instruction.
    if (n > 1 && (isExtension(m[1]) || isSetsrOrSetOffset(opcodeOf(m[0])))) {
        return SCM_SEQUENCE_SPECIAL;
    }
    if (n == 1) {
        return SCM_SEQUENCE_SINGLE_INST;
    }
    if (n > 3) {
        return SCM_SEQUENCE_NONE;
    }
    return sequenceOfClasses(m, n);
}

int scmIsStaticSequenceValid_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pA, MIR_INST_EXC* pB, uint32_t classA,
                                 uint32_t classB) {
    if (!classesMayFollow(classA, classB)) {
        return 0;
    }
    const uint32_t a = opcodeOf(pA);
    const uint32_t b = opcodeOf(pB);
    const uint32_t wordB = pB->opcodeWord;
    if (isRound(a) && classB == SCM_SLOT_FMT) {
        return 0;
    }
    // Integer results are not passed to a float-to-fixed conversion, just as float results below
    // are not passed to a fixed-to-float one.
    if (isIntegerClass(a) && (wordB == EU_FLTFX_CC || wordB == EU_FLTFX)) {
        return 0;
    }
    if (isFloatProducer(a) && isFixedToFloat(wordB)) {
        return 0;
    }
    if (classA == SCM_SLOT_ALU) {
        // An integer result may feed a fixed-to-float conversion only if both instructions agree
        // on signedness; a signed subtraction before an unsigned conversion, for instance, is
        // refused.
        if (isIntegerClass(a) && isFixedToFloat(wordB) &&
            scmMirFlag(pA, SCM_MIRF_SIGNED) != scmMirFlag(pB, SCM_MIRF_SIGNED)) {
            return 0;
        }
        if (wordB == EU_FPTF) {
            return 0;
        }
    }
    // The first four tests bar b from following anything, while 0x0400 and 0x0500 bar a from being
    // followed.
    if (isSetsrOrSetOffset(b) || wordB == EU_BFI || wordB == EU_BFE || a == 0x0400 || a == 0x0500) {
        return 0;
    }
    const bool target17 = pInfo->compilerInfo->targetId == 17;
    // On target 17 alone, a compare may directly follow EU_FLTFX_CC.
    if (!target17 && pA->opcodeWord == EU_FLTFX_CC && isCompare(b)) {
        return 0;
    }
    return 1;
}

// Matches the full word, so the same opcode number with other attribute bits returns 0.
int INST_IS_XXI_MIR(uint32_t opcodeWord) {
    switch (opcodeWord) {
    case EU_LPCMPI:
    case EU_IMUL24I:
    case EU_IMUL16I:
    case EU_IMAC24I:
    case EU_IMAC16I:
    case EU_ICMPI:
    case EU_SHLI:
    case EU_SHRI:
    case EU_INTP_PROG_LINEARI:
    case EU_IMAXI:
    case EU_IMINI:
    case EU_ICLAMPI:
    case EU_NORI:
    case EU_ANDI:
    case EU_ORI:
    case EU_XORI:
    case EU_IADDI:
    case EU_ISUBI:
    case EU_IADDCI:
    case EU_ISUBCI: return 1;
    default: return 0;
    }
}
