/*
 * Finishes a shader's machine instructions once registers and input/output locations are fixed,
 * editing the lists in place. Address constants are rebased first; a pixel shader then gets its
 * sample marks, and CHK_IDX instructions are put before writes that may meet an indexed access.
 * Last, a walk over the live blocks, backwards within a block, applies numbered rules that delete,
 * rewrite, pair or split instructions. One Patcher object carries the state between these steps:
 * the register barrier, the set of main-routine instructions past its end, and whether an EMITMSK
 * occurs. The order matters, because the rules change opcodes that the earlier scans look for.
 */
#include "compiler/driver/back_patching.h"

#include <algorithm>
#include <bitset>
#include <iterator>
#include <unordered_set>

#include "compiler/backend/scm_crf_spill_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_fixups.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

constexpr uint32_t kCallDepthLimit = 32;
// The call stack's registers in temporary memory, when calls keep their state there.
constexpr uint32_t kCallStackRegisters = 32;
// Size of the barrier set. Register numbers count channels, four to a register, and a number of
// 256 or more is neither recorded in the set nor tested against it.
constexpr uint32_t kLirRegisters = 256;
// The kind under which one member of a group hands its result to the next: splitThreeCrf gives it
// to the FMUL's destination and to the FADD's first source, and foldModifier looks for it in the
// members it rewrites.
constexpr uint32_t kKindBypassResult = SCM_KIND_FIXED_5;
constexpr uint32_t kKindBypassRead = 12;
constexpr uint32_t kKindLirGeneral = 16;
constexpr uint32_t kKindSpecialBypass = 18;
// For this target id the bypass and interpolation pairing and the FXTFL rewrite are skipped, so
// pairing() goes straight to the reciprocal check.
constexpr uint32_t kTargetOwnTables = 17;
constexpr uint32_t kEmitPredicate = 0x1804;  // the predicate of the lowering's emit branches
// Bit 40 of the pass mask; splitThreeCrf does nothing unless it is set.
constexpr uint64_t kThreeCrfSplitPass = 1ull << 40;

using Barrier = std::bitset<kLirRegisters>;

bool isCldFamily(uint32_t opcode) { return opcode >= 0x1000 && opcode <= 0x1007; }
bool isIntpFamily(uint32_t opcode) { return opcode >= 0x1400 && opcode <= 0x1441; }
bool isTranscendental(uint32_t opcode) { return opcode >= 0x0D00 && opcode <= 0x0DFF; }
bool isSampleOperation(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_SAMPLE) != 0; }
// Entry 3 of the predicate array is the one that decides whether the instruction executes; the
// rules test it so as not to replace a predicate that is already there.
bool hasExecutionPredicate(const MIR_INST_EXC* pInst) { return pInst->pred[3].present != 0; }
// Non-zero low four bits of the variant turn on two rules: live-lanes predicates on branches and
// calls, and the rewriting of IFALL.
bool variantPaths(const SCM_SHADER_INFO_EXC* pInfo) { return (pInfo->compilerInfo->variant & 0xF) != 0; }


// Sources examined for indexing and bypasses: sources 0 and 1 as the opcode says, source 2
// for the indexed emits and the three-source operations.
bool examinesSource(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = scmMirOpcode(pInst);
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    default: return opcode < 0x0400 || scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO);
    }
}

// State of one run over one program. It holds a borrowed pointer to the shader record and edits
// that record directly, so a Patcher is meant for a single run: rebasing adds offsets in place,
// and a second run would add them again.
struct Patcher {
    SCM_SHADER_INFO_EXC* info;
    // Registers that an indexed access seen so far may have touched. It is not cleared at a block
    // or routine boundary, only when a CHK_IDX is inserted for a register found in it.
    Barrier barrier;
    bool pixelShader;
    std::unordered_set<const MIR_INST_EXC*> afterEnd;  // reached only past the main routine's end
    // Set when a range's closing IFANY or IFANYI has been followed to its target. The next such
    // closing branch clears it instead of being followed, which keeps the recursion in
    // barriersInRange to one level.
    bool followBranch = false;
    // Whether a live block of the program holds an EMITMSK. It must be settled before the rules
    // run, since it decides whether emit branches stay conditional.
    bool anyEmitMask = false;

    explicit Patcher(SCM_SHADER_INFO_EXC* pInfo)
        : info(pInfo), pixelShader(scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL) {}

    // ---- limits and address rebasing ----------------------------------------------------
    //
    // Temporary memory holds the memory-resident x# arrays first, then the call stack (32
    // registers when calls keep state there), then the spill slots; the lowering and the
    // allocator addressed each area from 0 (in channels, four to a register), and input
    // indices count input entries, whose locations the allocation has only now fixed.

    static void addToAddresses(MIR_INST_EXC* pList, uint32_t offset) {
        // These lists are threaded through exitLink, not nextInst, and the constant to shift sits
        // in the register number of source 1.
        for (MIR_INST_EXC* p = pList; p != nullptr; p = p->exitLink) {
            p->src[1].regNo += offset;
        }
    }

    // An entry beyond the map gives location 0 rather than reading past the array.
    uint32_t inputLocation(uint32_t entry) const {
        return entry < SCM_IO_SLOTS ? info->inputMap.entries[entry][0].location : 0;
    }

    // List 2: an interpolation's index adds 16 × its entry; it becomes 4 × the location.
    void rebaseInterpolationIndices() {
        // Example: a value of 48 names entry 48 / 16 = 3; if that entry's location is 10, the
        // value becomes 40.
        for (MIR_INST_EXC* p = info->programInfo->inputIndexList; p != nullptr; p = p->exitLink) {
            p->src[1].regNo = 4 * inputLocation(p->src[1].regNo / 16);
        }
    }

    // List 4: the input patch's index adds count entries from the start of their input
    // range (the last range start not above the value), or from the first used entry.
    void rebaseInputIndexAdds() {
        // The location is in channels and the index in whole registers, hence the division by 4
        // further down. Example: value 5 in a range starting at entry 4, whose location is 24,
        // becomes 5 + 24 / 4 - 4 = 7, so the distance of 1 from the range's start is kept.
        const SCM_PROGRAM_INFO_EXC* pProgram = info->programInfo;
        uint32_t start = 0;
        for (MIR_INST_EXC* p = pProgram->indexAddList; p != nullptr; p = p->exitLink) {
            uint32_t& value = p->src[1].regNo;
            if (pProgram->inputRangeStartCount != 0) {
                for (uint32_t i = 0; i < pProgram->inputRangeStartCount; ++i) {
                    if (pProgram->inputRangeStarts[i] <= value) {
                        start = pProgram->inputRangeStarts[i];
                    }
                }
            } else if (info->inputMap.usedSlotMask != 0) {
                // The test above keeps a zero mask away from __builtin_ctz, whose result is
                // undefined for 0. A mask of 0x30 gives entry 4.
                start = static_cast<uint32_t>(__builtin_ctz(info->inputMap.usedSlotMask));
            } else {
                // With neither range starts nor used entries there is nothing to measure from, so
                // the value stays as it is.
                continue;
            }
            if (start < SCM_IO_SLOTS) {
                value = value + inputLocation(start) / 4 - start;
            }
        }
    }

    void limitsAndAddresses() {
        // A deeper program is not refused here; its recorded depth is just cut to 32.
        if (info->callDepth > kCallDepthLimit) {
            info->callDepth = kCallDepthLimit;
        }
        const SCM_PROGRAM_INFO_EXC* pProgram = info->programInfo;
        // Example with an array area of 5 registers: call stack addresses move up by 20 channels,
        // and spill addresses by 4 × (32 + 5) = 148 when calls keep state in memory, or by 20 when
        // they do not.
        const uint32_t xSharpChannels = 4 * pProgram->xSharpMemOffset;
        uint32_t callRegisters = 0;
        if (info->compileFlags & SCM_COMPILE_MAKES_CALLS) {
            addToAddresses(pProgram->callStackList, xSharpChannels);
            callRegisters = kCallStackRegisters;
        }
        if (info->compileFlags & SCM_COMPILE_INDEXED_INPUT) {
            rebaseInterpolationIndices();
        }
        // A count still at the first slot number means no spill slot was handed out, so there are
        // no spill addresses to move.
        if (info->spillSlotCount != SCM_CRF_FIRST_SPILL_SLOT) {
            addToAddresses(pProgram->spillInstList, 4 * (callRegisters + pProgram->xSharpMemOffset));
        }
        // Needs no flag: with an empty list the loop inside does nothing.
        rebaseInputIndexAdds();
    }

    // ---- pixel-shader sample marks --------------------------------------------------------

    void markCallersOfSamplers() {
        // Carries hasSample from callees up to callers, round after round until nothing changes,
        // so a chain of calls is covered whatever the order of the routines. It ends even when
        // calls form a cycle, because a mark is set but never taken back, and a round counts as a
        // change only if a routine was newly marked.
        const SCM_PROGRAM_INFO_EXC* pProgram = info->programInfo;
        for (bool changed = true; changed;) {
            changed = false;
            for (uint32_t r = 0; r < info->routineCount; ++r) {
                ROUTINE_EXC* pRoutine = scmRoutineAt(info, r);
                bool marked = false;
                for (uint32_t l = pRoutine->calleeHead; l != SCM_NONE && l < pProgram->callLinkCount;
                     l = pProgram->callLinks[l].next) {
                    const ROUTINE_EXC* pCallee = scmRoutineAt(info, pProgram->callLinks[l].routine);
                    if (pCallee == nullptr || !pCallee->hasSample) {
                        continue;
                    }
                    changed = changed || !pRoutine->hasSample;
                    pRoutine->hasSample = 1;
                    // A routine with several sampling callees needs its call block marked just
                    // once in a round.
                    if (!marked) {
                        markFirstCallBlock(pRoutine);
                        marked = true;
                    }
                }
            }
        }
    }

    void markFirstCallBlock(ROUTINE_EXC* pRoutine) {
        // Stops at the first live block, in block order, that ends in a call or conditional call.
        // The block gets succHasSample because the sampling happens after control leaves it;
        // spreadSampleMarks then takes the mark further back.
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            if (!block.removed && (block.flowType == SCM_FLOW_CALL || block.flowType == SCM_FLOW_COND_CALL)) {
                block.succHasSample = 1;
                return;
            }
        }
    }

    void spreadSampleMarks(ROUTINE_EXC* pRoutine) {
        // Works against the flow of control: a block is marked when a successor samples or is
        // itself marked. Loops and forward chains may need several rounds. Example: in a chain 0,
        // 1, 2, 3 where block 3 samples, the rounds mark block 2, then 1, then 0, and a fourth
        // finds nothing to do.
        for (bool changed = true; changed;) {
            changed = false;
            for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
                BASIC_BLOCK& block = pRoutine->blocks[b];
                if (block.removed || block.succHasSample) {
                    continue;
                }
                for (uint32_t succ : block.succ) {
                    const BASIC_BLOCK* pSucc = scmBlockAt(pRoutine, succ);
                    if (pSucc != nullptr && (pSucc->hasSample || pSucc->succHasSample)) {
                        block.succHasSample = 1;
                        changed = true;
                    }
                }
            }
        }
    }

    void sampleMarks() {
        // Callers come first, because the marks put on their call blocks are among the starting
        // points of the spread within each routine.
        markCallersOfSamplers();
        for (uint32_t r = 0; r < info->routineCount; ++r) {
            spreadSampleMarks(scmRoutineAt(info, r));
        }
    }

    // ---- indexed-access barriers -----------------------------------------------------------

    void addRange(uint32_t first, uint32_t count) {
        // Stops at the end of the set, so a range that runs past register 255 is cut off instead
        // of making the bitset throw.
        for (uint32_t reg = first; reg < first + count && reg < kLirRegisters; ++reg) {
            barrier.set(reg);
        }
    }

    void addXSharpArray(uint32_t indexReg) {
        // Without an array record nothing is added. Otherwise an element takes four channels: 3
        // elements from base 40 mark registers 40 to 51.
        const XSHARP_INFO_EXC* pArray = scmGetXSharpInfo_exc(info, indexReg);
        if (pArray != nullptr) {
            addRange(pArray->colourBase, 4 * pArray->elementCount);
        }
    }

    void addOutputRange() {
        const INPUT_MAPPING_EXC& outputs = info->outputMap;
        uint32_t first = SCM_NONE, last = SCM_NONE;
        // Slots without a location are passed over, so the range runs from the first mapped slot
        // to the last mapped one, and nothing is added if there is none. Example: slots 2 to 5
        // mapped with slot 2 at 8 gives a count of 4 × 3 + 1 = 13, registers 8 to 20.
        for (uint32_t slot = outputs.rangeLow; slot <= outputs.rangeHigh && slot < SCM_IO_SLOTS; ++slot) {
            if (outputs.entries[slot][0].location != SCM_IO_NO_LOCATION) {
                first = first == SCM_NONE ? slot : first;
                last = slot;
            }
        }
        if (first != SCM_NONE) {
            addRange(outputs.entries[first][0].location, 4 * (last - first) + 1);
        }
    }

    // The registers a hull-shader phase reads as its inputs: from entry 0 of the output map
    // (the control points and patch constants the phases write) up to the highest phase
    // output register.
    void addPhaseInputRange() {
        const uint32_t first = info->outputMap.entries[0][0].location;
        const uint32_t* highest = info->programInfo->hsOutputHighest;
        if (first != SCM_IO_NO_LOCATION) {
            addRange(first, 4 * std::max(highest[0], highest[1]) + 1);
        }
    }

    // Adds what the instruction's indexed operands may touch; whether it is a predicated
    // indexed access.
    bool addIndexedOperands(const MIR_INST_EXC* pInst) {
        // The destination counts by its kind alone. A source must be one the opcode really uses,
        // and an indexed register source counts just when it is flagged as a phase input.
        bool indexed = pInst->dst.regKind == SCM_KIND_XSHARP_INDEXED || pInst->dst.regKind == SCM_KIND_REG_INDEXED;
        for (uint32_t s = 0; s < 3; ++s) {
            const uint32_t kind = pInst->src[s].regKind;
            indexed = indexed || (examinesSource(pInst, s) && (kind == SCM_KIND_XSHARP_INDEXED ||
                                                               (kind == SCM_KIND_REG_INDEXED &&
                                                                (pInst->src[s].srcChanFlags & SCM_SRC_PHASE_INPUT))));
        }
        if (!indexed) {
            return false;
        }
        // For a predicated access the whole set is filled instead of one array's range. The true
        // result makes barriersInRange force a check at the next destination examined as well.
        if (hasExecutionPredicate(pInst)) {
            barrier.set();
            return true;
        }
        if (pInst->dst.regKind == SCM_KIND_XSHARP_INDEXED) {
            addXSharpArray(pInst->dst.indexReg);
        } else if (pInst->dst.regKind == SCM_KIND_REG_INDEXED) {
            (pInst->dst.dstMode & SCM_DST_PHASE_OUTPUT) ? addPhaseInputRange() : addOutputRange();
        }
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = pInst->src[s];
            if (!examinesSource(pInst, s)) {
                continue;
            }
            if (src.regKind == SCM_KIND_XSHARP_INDEXED) {
                addXSharpArray(src.indexReg);
            } else if (src.regKind == SCM_KIND_REG_INDEXED && (src.srcChanFlags & SCM_SRC_PHASE_INPUT)) {
                addPhaseInputRange();
            }
        }
        return false;
    }

    static bool loadsIntoGeneral(const MIR_INST_EXC* pInst) {
        // Tells which instructions with a general-kind destination are still checked; a
        // destination of the LIR general kind is checked whatever the opcode. In the range 0x1120
        // to 0x113F the even opcodes count here, while pairBypassRead treats the odd ones as
        // writes.
        const uint32_t opcode = scmMirOpcode(pInst);
        return pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD || scmOpcodeIn(opcode, EU_ILD, EU_ILD_IVOL) ||
               (opcode >= 0x1120 && opcode <= 0x113F && opcode % 2 == 0) || scmIsMaskedMemoryLoad(opcode) ||
               (isSampleOperation(pInst) && pInst->opcodeWord != EU_SAMP_EX);
    }

    void checkDestination(MIR_INST_EXC* pInst, bool* pPending) {
        const uint32_t kind = pInst->dst.regKind;
        // Leaves before touching the pending flag, so a forced check waits until a destination of
        // a checked kind comes along.
        if (kind != kKindLirGeneral && !(kind == SCM_KIND_GENERAL && loadsIntoGeneral(pInst))) {
            return;
        }
        const uint32_t lir = scmMirToLirNumber(info, pInst, kind, pInst->dst.regNo, 0);
        // The comparison must come first: std::bitset::test throws for a position outside the set.
        const bool hit = lir < kLirRegisters && barrier.test(lir);
        // One CHK_IDX directly before the instruction is enough, so none is added where one
        // already stands. In that case the barrier keeps its contents.
        if ((hit || *pPending) && !(pInst->prevInst != nullptr && pInst->prevInst->opcodeWord == EU_CHK_IDX)) {
            MIR_INST_EXC* pCheck = pInst;
            if (scmInsertMirInstAutoUpdate_exc(&pCheck, info, nullptr, 1) == SCM_STATUS_SUCCESS) {
                pCheck->opcodeWord = EU_CHK_IDX;
                // The set is emptied only when the check was inserted for a register in it. A
                // check inserted just because one was pending leaves the recorded ranges in force,
                // and so does a failed insertion.
                if (hit) {
                    barrier.reset();
                }
            }
        }
        *pPending = false;
    }

    void barriersInRange(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast);

    void barriers() {
        scmForEachLiveBlock(info, [&](uint32_t, BASIC_BLOCK* pBlock) { barriersInRange(pBlock->firstMir, pBlock->lastMir); });
    }

    // ---- the rules per instruction -------------------------------------------------------

    enum Next { kNextRule, kDeleted, kDone };

    void predicateLiveLanes(MIR_INST_EXC* pInst, bool clearNegate) { scmSetLiveLanesPredicate(pInst, clearNegate); }

    void liveLanesPredication(MIR_INST_EXC* pInst) {
        // Outside pixel shaders, fetches and samples get the live-lanes predicate; in pixel
        // shaders of major version above 3, three of the emits do. The first group keeps a
        // predicate it already has.
        if (!pixelShader) {
            if ((pInst->opcodeWord == EU_ITMS || pInst->opcodeWord == EU_ITML) && !hasExecutionPredicate(pInst)) {
                predicateLiveLanes(pInst, true);
            } else if (isSampleOperation(pInst) && pInst->opcodeWord != EU_SAMP_EX && !hasExecutionPredicate(pInst)) {
                predicateLiveLanes(pInst, false);
                // A SAMP_EX is left out by the test above, so it gets its predicate here, together
                // with the sample it follows.
                if (pInst->nextInst != nullptr && pInst->nextInst->opcodeWord == EU_SAMP_EX) {
                    predicateLiveLanes(pInst->nextInst, false);
                }
            }
        } else if (scmShaderMajor(info->shaderVersion) > 3 &&
                   (pInst->opcodeWord == EU_EMITZ || pInst->opcodeWord == EU_EMITALPHA ||
                    pInst->opcodeWord == EU_EMITCLR)) {
            predicateLiveLanes(pInst, true);
        }
    }

    // Decides whether the copy rules may treat the instruction as handing its value on unchanged.
    // A source modifier or a LINK operand rules it out, and so does a MOV into a predicate from
    // another kind, or an FMOV that shifts its result.
    bool isPlainCopy(const MIR_INST_EXC* pInst) {
        const MIR_SRC_REG& src = pInst->src[0];
        const MIR_DST_REG& dst = pInst->dst;
        if ((pInst->opcodeWord != EU_MOV && pInst->opcodeWord != EU_FMOV) || src.modifier != 0 ||
            src.regKind == SCM_KIND_LINK || dst.regKind == SCM_KIND_LINK ||
            !(dst.modifier == 0 || dst.modifier == 2 || dst.modifier == 16)) {
            return false;
        }
        if (pInst->opcodeWord == EU_MOV) {
            return !(dst.regKind == SCM_KIND_PREDICATE && src.regKind != SCM_KIND_PREDICATE);
        }
        return dst.shift == 0;
    }

    // Looks at bits 1 to 4 of the channel selection; the other bits do not stop a copy from being
    // removed.
    static bool noChannelSelect(const MIR_INST_EXC* pInst) { return (pInst->src[0].chanSel & 0x1E) == 0; }
    static bool bundledWithNeighbour(const MIR_INST_EXC* pInst) {
        return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(pInst);
    }

    // Rule 9.2: a copy onto its own register goes; returns the next rule.
    int removeCopy(MIR_INST_EXC* pInst) {
        const uint32_t dst = scmMirToLirNumber(info, pInst, pInst->dst.regKind, pInst->dst.regNo, 0);
        const uint32_t src = scmMirToLirNumber(info, pInst, pInst->src[0].regKind, pInst->src[0].regNo, 1);
        // The test against SCM_NONE matters: two operands that have no register would otherwise
        // compare equal and the copy would be lost.
        if (dst != SCM_NONE && dst == src) {
            scmMakeNop(pInst, pInst->repeatNo);
            return 12;
        }
        // A repeated copy whose source does not advance may end by writing the source onto itself.
        // Example: with repeatNo 3, if the destination's register for repetition 3 is the source,
        // that last repetition is useless and repeatNo becomes 2.
        const uint32_t r = pInst->repeatNo;
        if (r > 0 && (pInst->src[0].chanSel & SCM_SRC_NO_REPLICATION) && dst != SCM_NONE &&
            src == scmRegChannelOf(dst, r)) {
            --pInst->repeatNo;
        }
        return 11;
    }

    void removeCopyInGroup(MIR_INST_EXC* pInst) {
        // The bundle flag ties an instruction to the one after it. Going back while the current
        // one continues a bundle, and forward while the flag is set, gives both ends of the group,
        // which is then handled as a whole.
        MIR_INST_EXC* pFirst = pInst;
        while (scmMirContinuesBundle(pFirst)) {
            pFirst = pFirst->prevInst;
        }
        MIR_INST_EXC* pLast = pInst;
        while (scmMirFlag(pLast, SCM_MIRF_BUNDLE) && pLast->nextInst != nullptr) {
            pLast = pLast->nextInst;
        }
        scmRemoveCopyInstInCombine_exc(info, pFirst, pLast);
    }

    // Rule 9.1: an FMOV whose value is used as an integer becomes an integer add.
    int integerUse(MIR_INST_EXC* pInst) {
        // Follows the FMOV's destination to its definition, from there to its web, and to the
        // web's first distinct use. The opcode of that one use decides; a missing link on the way
        // leaves the FMOV alone and goes on at rule 11.
        const uint32_t d = scmFindMirCrfRegNoDef_exc(info, pInst->dst.regNo, pInst, 0);
        const SCM_PROGRAM_INFO_EXC* pProgram = info->programInfo;
        const DEFINITIONS_LIST_EXC& defs = pProgram->defs[SCM_CLASS_GENERAL];
        const WEBS_LIST_EXC& webs = pProgram->webs[SCM_CLASS_GENERAL];
        const USES_LIST_EXC& uses = pProgram->uses[SCM_CLASS_GENERAL];
        if (d == SCM_NONE || defs.definitions[d].defWeb >= webs.count) {
            return 11;
        }
        const uint32_t u = webs.webs[defs.definitions[d].defWeb].firstDistinctUse;
        if (u == SCM_NONE || u >= uses.count || !scmIsRealMir(uses.usages[u].useInst)) {
            return 11;
        }
        const uint32_t op = scmMirOpcode(uses.usages[u].useInst);
        const bool integer = op == 0x0400 || op == 0x0500 || (op >= 0x0880 && op <= 0x08A4) ||
                             (op >= 0x0C80 && op <= 0x0CAE);
        if (!integer) {
            return 11;
        }
        pInst->opcodeWord = EU_IADD;
        // Source 1 is cleared before it is filled, so no modifier or channel selection left in the
        // FMOV's unused source can reach the add.
        pInst->src[1] = MIR_SRC_REG{};
        pInst->src[1].regKind = SCM_KIND_PREDEFINED;
        pInst->src[1].regNo = 0;
        return 12;
    }

    // Rule 9.4: a modifier FMOV folds into the group after it; returns the next rule, or 0
    // when the instruction left the list.
    int foldModifier(uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
        const MIR_SRC_REG& src = pInst->src[0];
        // Folding works just for an FMOV that reads the bypass and passes its result on inside the
        // group, with no shift or modifier on the result; other instructions go on to pairing.
        if (pInst->opcodeWord != EU_FMOV || src.regKind != SCM_KIND_BYPASS || pInst->dst.regKind != kKindBypassResult ||
            pInst->dst.shift != 0 || pInst->dst.modifier != 0) {
            return 10;
        }
        // Neighbours, modifier and bundle flag are fetched before the deletion unlinks the
        // instruction. Its flags are read again afterwards, so the deletion must leave the record
        // itself readable.
        MIR_INST_EXC* pBefore = pInst->prevInst;
        MIR_INST_EXC* pMember = pInst->nextInst;
        const uint32_t modifier = src.modifier;
        const bool continues = scmMirFlag(pInst, SCM_MIRF_BUNDLE);
        scmDeleteMirInst_exc(info, routine, pBlock, pInst);
        // The instruction before now stands directly in front of the group, so it takes over the
        // deleted one's pairing state. One of the 0x1000 to 0x1007 opcodes keeps its own pair
        // flag. If it belongs to the bundle, its partner must point to the new neighbour.
        if (pBefore != nullptr) {
            scmSetMirFlag(pBefore, SCM_MIRF_PAIR_CANDIDATE, scmMirFlag(pInst, SCM_MIRF_PAIR_CANDIDATE));
            if (!isCldFamily(scmMirOpcode(pBefore))) {
                scmSetMirFlag(pBefore, SCM_MIRF_PAIR, scmMirFlag(pInst, SCM_MIRF_PAIR));
            }
            if (scmMirFlag(pBefore, SCM_MIRF_BUNDLE)) {
                pBefore->partner = pBefore->nextInst;
            }
        }
        // Goes through the rest of the group only. A member that read the deleted result now reads
        // the bypass directly and applies the modifier itself. Example: FMOV with modifier 1
        // followed by an FADD of that result becomes an FADD with a negated bypass source.
        for (bool inGroup = continues; inGroup && pMember != nullptr; pMember = pMember->nextInst) {
            for (uint32_t s = 0; s < 3; ++s) {
                if (examinesSource(pMember, s) && pMember->src[s].regKind == kKindBypassResult) {
                    pMember->src[s].regKind = SCM_KIND_BYPASS;
                    mergeModifier(pMember, s, modifier);
                }
            }
            inGroup = scmMirFlag(pMember, SCM_MIRF_BUNDLE);
        }
        return 0;
    }

    static void mergeModifier(MIR_INST_EXC* pInst, uint32_t s, uint32_t modifier) {
        // Modifier 0, which arrives here from plain copies, merges nothing: the reader just
        // changes its source kind.
        switch (modifier) {
        case 1: scmMergeNegateModifier(pInst, s); break;
        case 2: scmMergeAbsoluteModifier(pInst, s); break;
        case 3: scmMergeNegAbsoluteModifier(pInst, s); break;
        default: break;
        }
    }

    // Rule 9; returns the rule to go on at, 0 when the instruction left the list.
    int copies(uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
        if (pInst->opcodeWord != EU_MOV && pInst->opcodeWord != EU_FMOV) {
            return 10;
        }
        // A MOV that is not plain, or an FMOV that is not plain for a reason other than a source
        // modifier, is kept and goes on to pairing.
        if (!isPlainCopy(pInst)) {
            return pInst->opcodeWord == EU_FMOV && pInst->src[0].modifier != 0 ? foldModifier(routine, pBlock, pInst)
                                                                               : 10;
        }
        const bool partial = scmMirFlag(pInst, SCM_MIRF_PARTIAL_WRITE);
        MIR_INST_EXC* pNext = pInst->nextInst;
        // Tried before the removal rules: a paired FMOV into a general register, directly before
        // an opcode from 0x0803 to 0x0806, is judged by how its value is used.
        if (pInst->opcodeWord == EU_FMOV && !partial && scmMirFlag(pInst, SCM_MIRF_PAIR) &&
            pInst->dst.regKind == SCM_KIND_GENERAL && pNext != nullptr && scmMirOpcode(pNext) >= 0x0803 &&
            scmMirOpcode(pNext) <= 0x0806) {
            return integerUse(pInst);
        }
        // A copy standing alone is compared with its own source and must have the same kind on
        // both sides. A copy inside a group is left to the group routine below, since dropping one
        // member affects its neighbours.
        if (!partial && pInst->dst.regKind == pInst->src[0].regKind && pInst->dst.regKind != SCM_KIND_REG_INDEXED &&
            noChannelSelect(pInst) && !bundledWithNeighbour(pInst)) {
            return removeCopy(pInst);
        }
        if (!partial && pInst->dst.regKind != SCM_KIND_REG_INDEXED && noChannelSelect(pInst) &&
            bundledWithNeighbour(pInst)) {
            removeCopyInGroup(pInst);
            return 11;
        }
        return pInst->opcodeWord == EU_FMOV ? foldModifier(routine, pBlock, pInst) : 10;
    }

    // Only a marked candidate that is not yet paired qualifies. Interpolations and transcendental
    // opcodes are refused, as are the 0x1000 to 0x1007 opcodes when they write the bypass.
    bool canPair(const MIR_INST_EXC* pBefore) {
        const uint32_t op = scmMirOpcode(pBefore);
        return scmMirFlag(pBefore, SCM_MIRF_PAIR_CANDIDATE) && !scmMirFlag(pBefore, SCM_MIRF_PAIR) &&
               !(isCldFamily(op) && pBefore->dst.regKind == SCM_KIND_BYPASS) && !isIntpFamily(op) &&
               !isTranscendental(op);
    }

    static void makePair(MIR_INST_EXC* pBefore) {
        // The two flags change together, so a paired instruction is no longer a candidate and
        // canPair refuses it from then on.
        scmSetMirFlag(pBefore, SCM_MIRF_PAIR, true);
        scmSetMirFlag(pBefore, SCM_MIRF_PAIR_CANDIDATE, false);
    }

    static bool readsBypass(const MIR_INST_EXC* pInst) {
        const uint32_t op = scmMirOpcode(pInst);
        return isSampleOperation(pInst) || scmOpcodeIn(op, EU_EMIT, EU_EMITCUT) || scmOpcodeIn(op, EU_EMITMSK, EU_EMITCLR) ||
               scmOpcodeIn(op, EU_EMIT_IOL, EU_EMITCUT_IO) || (op >= 0x1120 && op <= 0x11B0) ||
               (op >= 0x1810 && op <= 0x18E0);
    }

    void pairBypassRead(MIR_INST_EXC* pInst) {
        const uint32_t op = scmMirOpcode(pInst);
        const bool emit = scmOpcodeIn(op, EU_EMIT, EU_EMITCUT) || scmOpcodeIn(op, EU_EMITMSK, EU_EMITCLR) ||
                          scmOpcodeIn(op, EU_EMIT_IOL, EU_EMITCUT_IO);
        bool bypass = false, predefined = false;
        for (uint32_t s = 0; s < 3; ++s) {
            if (examinesSource(pInst, s)) {
                bypass = bypass || pInst->src[s].regKind == kKindBypassRead;
                predefined = predefined || pInst->src[s].regKind == SCM_KIND_PREDEFINED;
            }
        }
        MIR_INST_EXC* pBefore = pInst->prevInst;
        if (!(bypass || (emit && pInst->src[0].regKind == SCM_KIND_PREDEFINED)) || pBefore == nullptr ||
            !canPair(pBefore)) {
            return;
        }
        // A predicated instruction may be paired only with one under the same predicate register;
        // otherwise the two could execute on different lanes.
        if (hasExecutionPredicate(pBefore) &&
            !(hasExecutionPredicate(pInst) && pBefore->pred[3].regNo == pInst->pred[3].regNo)) {
            return;
        }
        const bool sharedWrite = op >= 0x1121 && op <= 0x113F && op % 2 == 1;
        const bool sharedReduction = op >= 0x1180 && op <= 0x11B0;
        // Matters only when the reader also has a predefined source. Without one the pair is made
        // at once; with one, the reader must be a shared write or reduction, or the instruction
        // before must not take the bypass as source 1 nor have 1 to 3 in its third scheduling
        // entry.
        const bool plainSetUp = !((pBefore->opcodeWord & EU_ATTR_SRC1) && pBefore->src[1].regKind == SCM_KIND_BYPASS) &&
                                !(pBefore->schedHead[2] >= 1 && pBefore->schedHead[2] <= 3);
        if (!predefined || sharedWrite || sharedReduction || plainSetUp) {
            makePair(pBefore);
        }
    }

    void reciprocalPair(MIR_INST_EXC* pInst) {
        MIR_INST_EXC* pBefore = pInst->prevInst;
        // Looks for a reciprocal undone by the next instruction: after r5 = 1/r4, r4 = 1/r5 would
        // only put back what r4 still holds. The repeat counts must match, and a repeated first
        // reciprocal whose source does not advance is refused.
        if (pInst->opcodeWord != EU_RCP || pBefore == nullptr || pBefore->opcodeWord != EU_RCP ||
            scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirFlag(pBefore, SCM_MIRF_BUNDLE) ||
            pInst->repeatNo != pBefore->repeatNo ||
            (pInst->repeatNo != 0 && (pBefore->src[0].chanSel & SCM_SRC_NO_REPLICATION))) {
            return;
        }
        RESOURCE_EXC operands[4]{};
        const RESOURCE_REQ_EXC requests[4] = {{pBefore->src[0].regKind, 0, pBefore->src[0].regNo, 0, 0},
                                              {pBefore->dst.regKind, 0, pBefore->dst.regNo, 0, 0},
                                              {pInst->src[0].regKind, 0, pInst->src[0].regNo, 0, 0},
                                              {pInst->dst.regKind, 0, pInst->dst.regNo, 0, 0}};
        MIR_INST_EXC* owners[4] = {pBefore, pBefore, pInst, pInst};
        // Even entries are sources and odd ones destinations. Registers are compared after
        // mapping, so one operand without a register ends the attempt.
        for (uint32_t i = 0; i < 4; ++i) {
            if (!scmResolveMirToLirMapping_exc(info, &requests[i], owners[i], i % 2 == 0, &operands[i])) {
                return;
            }
        }
        const auto same = [](const RESOURCE_EXC& a, const RESOURCE_EXC& b) { return a.kind == b.kind && a.regNo == b.regNo; };
        if (same(operands[0], operands[3]) && same(operands[1], operands[2])) {
            scmMakeNop(pInst, pInst->repeatNo);
            // With all four operands in one register, as in r4 = 1/r4 twice, the pair restores r4
            // and both instructions can go.
            if (same(operands[0], operands[1])) {
                scmMakeNop(pBefore, pBefore->repeatNo);
            }
        }
    }

    void pairing(MIR_INST_EXC* pInst) {
        // The first two cases look only at the instruction before and may mark it as a pair; the
        // reciprocal check gets whatever falls through, including every instruction of the target
        // with its own tables.
        if (info->compilerInfo->targetId != kTargetOwnTables && readsBypass(pInst)) {
            pairBypassRead(pInst);
        } else if (info->compilerInfo->targetId != kTargetOwnTables && isIntpFamily(scmMirOpcode(pInst))) {
            MIR_INST_EXC* pBefore = pInst->prevInst;
            if (pBefore != nullptr && canPair(pBefore)) {
                makePair(pBefore);
            }
        } else {
            reciprocalPair(pInst);
        }
    }

    void branchPredication(MIR_INST_EXC* pInst) {
        const bool branch = pInst->opcodeWord == EU_BLI || pInst->opcodeWord == EU_BL || pInst->opcodeWord == EU_BR ||
                            pInst->opcodeWord == EU_BLR;
        if (branch && !hasExecutionPredicate(pInst) && variantPaths(info)) {
            predicateLiveLanes(pInst, false);
        }
    }

    void convertIfAll(MIR_INST_EXC* pInst) {
        // Turns "branch to T if all" into "branch past if any is not", followed by a plain JUMP to
        // T. The two agree because all lanes meet a condition exactly when no lane fails it.
        if (pInst->opcodeWord != EU_IFALL || !variantPaths(info)) {
            return;
        }
        // NOPs are skipped to find the code that runs when the branch is not taken. If nothing
        // follows, there is no place for the JUMP and the IFALL stays.
        MIR_INST_EXC* pFollow = pInst->nextInst;
        while (pFollow != nullptr && pFollow->opcodeWord == EU_NOP) {
            pFollow = pFollow->nextInst;
        }
        if (pFollow == nullptr) {
            return;
        }
        MIR_INST_EXC* pTarget = pInst->branchTarget;
        const uint32_t targetBlock = pInst->targetBlock;
        MIR_INST_EXC* pJump = pFollow;
        // The insertion comes before any change to the IFALL, so a failure leaves the branch as it
        // was.
        if (scmInsertMirInstAutoUpdate_exc(&pJump, info, nullptr, 1) != SCM_STATUS_SUCCESS) {
            return;
        }
        pJump->opcodeWord = EU_JUMP;
        // The JUMP takes over the old target, saved above, since the branch itself is about to be
        // pointed at the following code.
        pJump->branchTarget = pTarget;
        pJump->targetBlock = targetBlock;
        scmSetMirFlag(pJump, SCM_MIRF_JUMP_FROM_BRANCH, true);
        pInst->opcodeWord = EU_IFANY;
        // Flipping the lowest modifier bit inverts the condition, which the change from all to any
        // requires.
        pInst->src[0].modifier ^= 1;
        ROUTINE_EXC* pRoutine = scmRoutineAt(info, pFollow->routineNo);
        BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pFollow->blockNo);
        pInst->targetBlock = pFollow->blockNo;
        pInst->branchTarget = pBlock != nullptr ? pBlock->firstMir : pJump;
    }

    void foldBypass(MIR_INST_EXC* pInst) {
        MIR_INST_EXC* pBefore = pInst->prevInst;
        const uint32_t kind = pInst->src[0].regKind;
        // When the instruction directly before has just filled the LINK or loop counter read here,
        // the value can be taken from that instruction's own source register. If that source has
        // no LIR number, both instructions stay as they are.
        if (pBefore == nullptr || !((kind == SCM_KIND_LINK || kind == SCM_KIND_LOOP_COUNTER) && pBefore->dst.regKind == kind)) {
            return;
        }
        const uint32_t lir = scmMirToLirNumber(info, pBefore, pBefore->src[0].regKind, pBefore->src[0].regNo, 1);
        if (lir == SCM_NONE) {
            return;
        }
        pInst->src[0].regKind = kKindLirGeneral;
        pInst->src[0].regNo = lir;
        scmMakeNop(pBefore, pBefore->repeatNo);
    }

    static bool isCrfKind(uint32_t kind) {
        return kind == kKindLirGeneral || kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED;
    }

    MIR_SRC_REG byNumber(MIR_INST_EXC* pInst, uint32_t s) {
        // Works on a copy, so modifier and channel selection carry over while kind and number are
        // replaced by the allocated register.
        MIR_SRC_REG src = pInst->src[s];
        const uint32_t lir = scmMirToLirNumber(info, pInst, src.regKind, src.regNo, 1);
        src.regKind = kKindLirGeneral;
        src.regNo = lir != SCM_NONE ? lir : src.regNo;
        return src;
    }

    void splitThreeCrf(MIR_INST_EXC* pInst) {
        // Splits a × b + c into an FMUL and an FADD when all three sources come from the register
        // file. Both halves then read at most two registers, the product travelling through the
        // bypass.
        if ((info->passMask & kThreeCrfSplitPass) == 0 || pInst->opcodeWord != EU_FMAD ||
            !isCrfKind(pInst->src[0].regKind) || !isCrfKind(pInst->src[1].regKind) || !isCrfKind(pInst->src[2].regKind)) {
            return;
        }
        MIR_INST_EXC* pMul = pInst;
        if (scmInsertMirInstAutoUpdate_exc(&pMul, info, nullptr, 1) != SCM_STATUS_SUCCESS) {
            return;
        }
        pMul->opcodeWord = EU_FMUL;
        // The FMUL needs the same predicates and repeat count as the original, or the two halves
        // would cover different lanes or repetitions.
        std::copy(std::begin(pInst->pred), std::end(pInst->pred), std::begin(pMul->pred));
        pMul->repeatNo = pInst->repeatNo;
        pMul->dst.regKind = kKindBypassResult;
        pMul->src[0] = byNumber(pInst, 0);
        pMul->src[1] = byNumber(pInst, 1);
        // Flag and partner tie the FMUL to the FADD after it. They have to stay adjacent, because
        // the product exists only as a bypass result.
        scmSetMirFlag(pMul, SCM_MIRF_BUNDLE, true);
        scmSetMirFlag(pMul, SCM_MIRF_PAIR_CANDIDATE, true);
        pMul->partner = pInst;
        // The addend is resolved while the instruction is still an FMAD with its own sources; only
        // then are sources 0 and 1 overwritten.
        const MIR_SRC_REG addend = byNumber(pInst, 2);
        pInst->opcodeWord = EU_FADD;
        MIR_SRC_REG product{};
        product.regKind = kKindBypassResult;
        product.chanSel = (pMul->dst.dstMode & 1) ? SCM_SRC_NO_REPLICATION : 0;
        pInst->src[0] = product;
        pInst->src[1] = addend;
    }

    // Rules 1 to 14 for one instruction.
    Next applyRules(uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
        // Unreachable instructions go first, before a rule can spend work on them or pair them. A
        // block left empty is marked removed.
        if (routine == 0 && afterEnd.count(pInst) != 0) {
            scmDeleteMirInst_exc(info, routine, pBlock, pInst);
            if (pBlock->firstMir == nullptr) {
                pBlock->removed = 1;
            }
            return kDeleted;
        }
        liveLanesPredication(pInst);
        // Either opcode rewrite below moves on to 6, which skips the step that clears the
        // no-replication bit for the 0x1000 to 0x1007 opcodes.
        int next = 5;
        if (info->compilerInfo->targetId != kTargetOwnTables && pInst->opcodeWord == EU_FXTFL &&
            scmMirFlag(pInst, SCM_MIRF_SIGNED) && pInst->src[0].regKind == kKindSpecialBypass) {
            pInst->opcodeWord = EU_FX32TFL;
            next = 6;
        } else if (pInst->opcodeWord == EU_FMOV && pInst->src[0].regKind == SCM_KIND_LINK) {
            pInst->opcodeWord = EU_MOV;
            next = 6;
        }
        if (next == 5 && isCldFamily(scmMirOpcode(pInst))) {
            pInst->src[0].chanSel &= static_cast<uint8_t>(~SCM_SRC_NO_REPLICATION);
        }
        if (!pixelShader) {
            scmSetIndexingPredicate_exc(info, pInst);
        }
        int rule = 7;
        // The main routine has no caller to return to, so its return becomes a JUMP that ends the
        // program, with a cleared immediate as source. markAfterEnd relies on still finding BLR
        // and must therefore have run by now.
        if (routine == 0 && scmShaderMajor(info->shaderVersion) > 3 && pInst->opcodeWord == EU_BLR) {
            pInst->opcodeWord = EU_JUMP;
            pInst->flowKind = SCM_FLOW_END;
            pInst->src[0] = MIR_SRC_REG{};
            pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
            rule = 12;
        } else if (pInst->opcodeWord == EU_B && pInst->src[0].regKind == SCM_KIND_PREDICATE &&
                   pInst->src[0].regNo == kEmitPredicate) {
            const BASIC_BLOCK* pTarget = scmBlockAt(scmRoutineAt(info, routine), pInst->targetBlock);
            // A branch to the instruction that follows it has no effect, so it is deleted.
            if (pTarget != nullptr && pTarget->firstMir == pInst->nextInst) {
                scmDeleteMirInst_exc(info, routine, pBlock, pInst);
                return kDeleted;
            }
            // With no EMITMSK in the program and no predicate of its own, the emit branch is made
            // unconditional.
            if (!anyEmitMask && !hasExecutionPredicate(pInst)) {
                pInst->opcodeWord = EU_JUMP;
                scmSetMirFlag(pInst, SCM_MIRF_JUMP_FROM_BRANCH, true);
            }
            rule = 12;
        } else {
            rule = pInst->opcodeWord == EU_B ? 10 : copies(routine, pBlock, pInst);
            if (rule == 0) {
                return kDeleted;
            }
        }
        // The number is the rule to continue at: up to 10 runs pairing and branch predication, 11
        // only branch predication, and 12 goes straight to the last three steps. A copy that
        // became a NOP returns 12 and is not paired.
        if (rule <= 10) {
            pairing(pInst);
        }
        if (rule <= 11) {
            branchPredication(pInst);
        }
        convertIfAll(pInst);
        foldBypass(pInst);
        splitThreeCrf(pInst);
        return kDone;
    }

    void rules() {
        scmForEachLiveBlock(info, [&](uint32_t r, BASIC_BLOCK* pBlock) {
            if (pixelShader && pBlock->lastMir->opcodeWord == EU_JUMP && pBlock->lastMir->src[0].regNo == 0) {
                predicateLiveLanes(pBlock->lastMir, true);
            }
            for (MIR_INST_EXC* p = pBlock->lastMir; p != nullptr;) {
                // The predecessor is fetched before the rules run, because they may delete p. This
                // also means that an FMUL inserted in front of p by splitThreeCrf is not visited
                // in this walk.
                MIR_INST_EXC* pBefore = p == pBlock->firstMir ? nullptr : p->prevInst;
                applyRules(r, pBlock, p);
                p = pBefore;
            }
        });
    }

    // What follows a return of the main routine (the end, rule 7) in program order, up to
    // the next instruction a branch reaches: a return inside an if or a loop leaves the
    // code that the branch around it reaches.
    void markAfterEnd() {
        ROUTINE_EXC* pMain = scmRoutineAt(info, 0);
        if (pMain == nullptr || scmShaderMajor(info->shaderVersion) <= 3) {
            return;
        }
        bool after = false;
        scmForEachInRange(pMain->firstMir, pMain->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
            // Reaching a block start switches the marking off before the instruction is looked at,
            // so a branch target is kept. The return itself is tested last and is not marked
            // either.
            after = after && !scmMirFlag(p, SCM_MIRF_BLOCK_START);
            if (after) {
                afterEnd.insert(p);
            }
            after = after || p->opcodeWord == EU_BLR;
        });
    }

    void run() {
        limitsAndAddresses();
        if (pixelShader) {
            sampleMarks();
        }
        barriers();
        // Runs after the barriers, so a CHK_IDX inserted behind the end is marked and later
        // deleted with the code it belongs to.
        markAfterEnd();
        // A separate scan of the whole program: an EMITMSK in a late block must already be known
        // when the rules reach a branch in an early one.
        scmForEachLiveBlock(info, [&](uint32_t, BASIC_BLOCK* pBlock) {
            scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst,
                              [&](MIR_INST_EXC* p) { anyEmitMask = anyEmitMask || p->opcodeWord == EU_EMITMSK; });
        });
        rules();
    }
};

// Scans from pFirst to pLast, both included. The barrier is shared with the ranges scanned before,
// while the pending flag starts afresh for each range.
void Patcher::barriersInRange(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast) {
    bool pending = false;
    for (MIR_INST_EXC* p = pFirst; p != nullptr;) {
        MIR_INST_EXC* pNext = p->nextInst;
        const bool last = p == pLast;
        const uint32_t op = scmMirOpcode(p);
        // A closing IFANY or IFANYI sends the scan to its target, up to the end of the target's
        // block, so accesses before the branch are held against writes there. The fall-through
        // code is reached later through the loop over blocks, with the barrier as the target's
        // scan left it.
        if (last && (op == scmEUOpcode(EU_IFANY) || op == scmEUOpcode(EU_IFANYI)) && !followBranch &&
            p->branchTarget != nullptr) {
            followBranch = true;
            BASIC_BLOCK* pTarget = scmBlockAt(scmRoutineAt(info, p->branchTarget->routineNo), p->branchTarget->blockNo);
            barriersInRange(p->branchTarget, pTarget != nullptr ? pTarget->lastMir : p->branchTarget);
            return;
        }
        if (last && (op == scmEUOpcode(EU_IFANY) || op == scmEUOpcode(EU_IFANYI))) {
            followBranch = false;
        }
        // The operands enter the barrier before the destination is checked, so an instruction that
        // reads an array by index and writes one of its registers gets a check itself. The pending
        // flag is raised afterwards and thus concerns a later destination.
        const bool predicatedIndexed = addIndexedOperands(p);
        checkDestination(p, &pending);
        pending = pending || predicatedIndexed;
        if (last) {
            break;
        }
        p = pNext;
    }
}

}  // namespace

void scmPerformBackPatching_exc(SCM_SHADER_INFO_EXC* pInfo) {
    // The address lists, call links and definition tables all hang from this record, so without it
    // the program is left unchanged.
    if (pInfo->programInfo == nullptr) {
        return;
    }
    Patcher patcher(pInfo);
    patcher.run();
}
