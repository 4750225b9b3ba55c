/*
 * Finds the induction variables of loops and records them as linear functions, factor times basic
 * IV plus addend, in the program's ivList. A first walk over the loop blocks records basic IVs
 * such as i = i + 4; then rounds over the same blocks add dependent IVs built on recorded ones,
 * until a round finds nothing new. The factor and addend of a dependent IV are folded where both
 * operands are immediates, or else computed by instructions placed in front of the loop, which get
 * their own definition and web. The patterns read the active definitions, uses and webs, so these
 * must be current before the first pattern runs. The path queries share the blocks' visited marks,
 * which have to be cleared before each query.
 */
#include "compiler/optimize/induction_variables.h"

#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/induction_variable_rules.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"

namespace {

using scm_iv::blockOf;
using scm_iv::clearVisitedMarks;
using scm_iv::compute;
using scm_iv::Computed;
using scm_iv::deleteEmpty;
using scm_iv::emptyAfter;
using scm_iv::Operand;
using scm_iv::readsSource;

// The bits of 1.0f: the neutral factor of float multiplication, as the integer 1 is for the
// integer forms.
constexpr uint32_t kFloatOne = 0x3F800000;

SCM_PROGRAM_INFO_EXC* programOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo; }

// The reference is good only until scmAddIV_exc grows the list and moves it. Code that adds an IV
// while it still needs the base node therefore takes a copy of the node first.
IV_NODE& ivAt(SCM_SHADER_INFO_EXC* pInfo, uint32_t index) { return programOf(pInfo)->ivList[index]; }

// Null for a routine that does not exist. The result is indexed by block number, so callers pass
// the routine number of an instruction or of a routine they are already walking.
BASIC_BLOCK* blocksOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    return pRoutine != nullptr ? pRoutine->blocks : nullptr;
}

// The innermost loop header of a block: 0 at the routine's outermost level (and for a block
// the nest never reached).
uint32_t headerOf(const BASIC_BLOCK& block) { return block.loopHeader == SCM_NONE ? 0 : block.loopHeader; }

// A header's firstNested starts the list of its loop's body blocks, so SCM_NONE there means the
// block heads no loop.
bool headsLoop(const BASIC_BLOCK& block) { return block.firstNested != SCM_NONE; }

// An instruction without a block gets 0, the same answer as one at the outermost level, so callers
// need just one test for "in no loop".
uint32_t headerOfInst(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const BASIC_BLOCK* pBlock = blockOf(pInfo, pInst);
    return pBlock != nullptr ? headerOf(*pBlock) : 0;
}

// The second test is needed for the header of an outermost loop: its own headerOf is 0, though it
// belongs to the loop it heads.
bool isInLoop(const BASIC_BLOCK& block) { return headerOf(block) != 0 || headsLoop(block); }

bool isDeadBlock(const BASIC_BLOCK& block) { return block.removed != 0; }

// Calls visit(block index) for the blocks of the body list of `header` (its own loop, not
// the loops nested in it), dead and empty blocks left out.
template <typename F>
bool anyBodyBlock(const BASIC_BLOCK* pBlocks, uint32_t header, F visit) {
    // The body list runs from firstNested over nextSibling to SCM_NONE. A visit that returns true
    // ends the walk, and that is also the result. Because empty blocks are left out, visit may
    // read firstMir without a null test.
    for (uint32_t b = pBlocks[header].firstNested; b != SCM_NONE; b = pBlocks[b].nextSibling) {
        if (!isDeadBlock(pBlocks[b]) && pBlocks[b].firstMir != nullptr && visit(b)) {
            return true;
        }
    }
    return false;
}

// The instruction lies in a listed block of the header's body list.
bool liesInBody(const BASIC_BLOCK* pBlocks, uint32_t routine, uint32_t header, const MIR_INST_EXC* pInst) {
    // Membership is decided by comparing routine and block number with those of the listed block's
    // first instruction, so an instruction of another routine with the same block number does not
    // match.
    return anyBodyBlock(pBlocks, header, [&](uint32_t b) {
        const MIR_INST_EXC* pFirst = pBlocks[b].firstMir;
        return pInst->routineNo == routine && pFirst->routineNo == pInst->routineNo &&
               pFirst->blockNo == pInst->blockNo;
    });
}

bool isImmediate(const MIR_SRC_REG& src) { return src.regKind == SCM_KIND_IMMEDIATE; }

// Number and kind must both agree: the same number in another register kind is a different
// register.
bool namesDestination(const MIR_SRC_REG& src, const MIR_INST_EXC* pInst) {
    return src.regNo == pInst->dst.regNo && src.regKind == pInst->dst.regKind;
}

// The operand shapes IV building follows: one channel (IMUL32 also with its high word in
// the next channel, as the integer-multiply lowering gives it), no source shift, no index register
// on any operand, no execution predicate, an unshifted destination written whole. (A
// predicated or repeated definition does not advance the IV on every path.)
bool isPlainScalar(const MIR_INST_EXC* pInst) {
    const bool wideMultiply = pInst->opcodeWord == EU_IMUL32 && pInst->repeatNo == 1;
    if ((pInst->repeatNo != 0 && !wideMultiply) || pInst->immShift != 0 || pInst->dst.shift != 0 || scmMirIsPredicated(pInst) ||
        pInst->dst.indexReg != SCM_NO_INDEX_REG || scmIsPartialWrite(pInst)) {
        return false;
    }
    // Just the sources the opcode reads are tested, so whatever index register stands in an unread
    // source slot does not disqualify the instruction.
    for (uint32_t s = 0; s < 3; ++s) {
        if (readsSource(pInst, s) && pInst->src[s].indexReg != SCM_NO_INDEX_REG) {
            return false;
        }
    }
    return pInst->dst.modifier == 0 || pInst->dst.modifier == 2;
}

// The IMUL16 forms belong here although isLinear refuses them as dependent IVs: the neutral-factor
// test of scmInsertComputeIvInst_exc uses this list too.
bool isMultiplication(uint32_t word) {
    return word == EU_FMUL || word == EU_IMUL32 || word == EU_IMUL24I || word == EU_IMUL16I || word == EU_IMUL24 ||
           word == EU_IMUL16;
}

bool isIntegerMultiplication(uint32_t word) { return word != EU_FMUL && isMultiplication(word); }

// IMUL16 multiplies the low 16 bits of its operands: no linear function of an IV that
// grows past them, so it computes no dependent IV.
bool isLinear(uint32_t word) { return word != EU_IMUL16 && word != EU_IMUL16I; }

// The one loop entry the placement in front of a loop serves: the loop head is reached
// from outside the loop only by running on from the instruction before it, which is no
// branch. Anything jumping to the head from outside would pass an instruction placed
// there, so such loops get no IV.
bool hasSingleEntry(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t header) {
    // The header block must consist of a single instruction. scmInsertMirOutSideLoop_exc places
    // code after the instruction before the header's last one; in a longer header block that place
    // would lie inside the loop and run on every iteration.
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, routine);
    const MIR_INST_EXC* pHead = pBlocks[header].lastMir;
    const MIR_INST_EXC* pBefore = pHead != nullptr ? pHead->prevInst : nullptr;
    if (pBefore == nullptr || (pBefore->opcodeWord & EU_ATTR_BRANCH) != 0 || pBefore->routineNo != routine ||
        pBlocks[header].firstMir != pHead) {
        return false;
    }
    bool single = true;
    // Two kinds of predecessor are allowed: the block of the instruction that runs on into the
    // head, and blocks of the loop's own body, which are the back edges. One other predecessor is
    // enough to refuse the loop.
    scmForEachPredecessor(pBlocks[header], [&](uint32_t p) {
        if (p != pBefore->blockNo && !scmIsBasicBlockLoopBodyOf_exc(pBlocks, p, header)) {
            single = false;
        }
    });
    return single;
}

// The webs of the general class, rebuilt the first time a loop block is met when they are
// stale (or were dropped by the step before). Tables the step before passed on current
// are taken instead: a build would make the same. A build that inserted no zero move
// leaves its tables current too: the next step takes them unless an edit of this pass
// outdates them.
int ensureWebs(SCM_SHADER_INFO_EXC* pInfo, bool* pBuilt) {
    // The caller's flag makes this a one-time step per pass. It is set before the work starts, so
    // a build that fails is not tried again; its negative status ends the pass instead.
    if (*pBuilt) {
        return SCM_STATUS_SUCCESS;
    }
    *pBuilt = true;
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    // The general class is selected before the state of its tables is looked at, so it is the
    // selected class on each way out below, also when nothing has to be built.
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    if (scmSharedWebsCurrent(pProgram)) {
        pProgram->generalWebs &= static_cast<uint8_t>(~SCM_WEBS_KEPT);
        pInfo->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_CODE_CHANGED);
        return SCM_STATUS_SUCCESS;
    }
    // Tables the step before kept for a later step are released, as that step used to do.
    if (pProgram->generalWebs & SCM_WEBS_KEPT) {
        // The kept tables are not current here, or the branch above would have taken them. Once
        // they are released, the test for missing definitions below decides on a new build.
        scmFreeWebsDefsUsesSpace(pInfo);
    }
    // Unchanged code alone does not excuse the build: without a definition list there is nothing
    // for the patterns to read.
    const bool missing = pProgram->defs[SCM_CLASS_GENERAL].definitions == nullptr;
    if ((pInfo->compileFlags & SCM_COMPILE_CODE_CHANGED) == 0 && !missing) {
        return SCM_STATUS_SUCCESS;
    }
    pInfo->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_CODE_CHANGED);
    int status = scmAllocateWebsSpace_exc(pInfo);
    // Counted before the build, because a zero move inserted by it shows as a higher count
    // afterwards. The tables are marked as current only when both counts agree.
    const uint32_t instructions = scmProgramInstructionCount(pInfo);
    status = status < 0 ? status : scmMakeWebs_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS && scmProgramInstructionCount(pInfo) == instructions) {
        scmGeneralWebsBuilt(pProgram);
    }
    return status;
}

DEFINITION_EXC& defAt(SCM_SHADER_INFO_EXC* pInfo, uint32_t d) { return programOf(pInfo)->activeDefs->definitions[d]; }

uint32_t webCount(SCM_SHADER_INFO_EXC* pInfo) { return programOf(pInfo)->activeWebs->count; }

// The web number must be below webCount. Callers that get it from a lookup compare it first, since
// a register without a web yields a number outside the list.
uint32_t firstDefOfWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t web) {
    return programOf(pInfo)->activeWebs->webs[web].firstDef;
}

// Calls visit(definition) for each definition of the web; stops when visit says so.
template <typename F>
bool anyDefOfWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, F visit) {
    // The chain ends at the first index that is not below the definition count, which is also how
    // the SCM_NONE end mark stops it. A web whose firstDef is SCM_NONE is thus simply empty.
    const DEFINITIONS_LIST_EXC* pDefs = programOf(pInfo)->activeDefs;
    for (uint32_t d = firstDefOfWeb(pInfo, web); d < pDefs->count; d = pDefs->definitions[d].nextDefInWeb) {
        if (visit(d)) {
            return true;
        }
    }
    return false;
}

// Walks the uses recorded for definition d and tells whether pUse is among them, that is, whether
// the value written by d can arrive at that instruction. The web alone does not say this, as it
// joins several definitions and their uses.
bool usageChainHolds(SCM_SHADER_INFO_EXC* pInfo, uint32_t d, const MIR_INST_EXC* pUse) {
    const USES_LIST_EXC* pUses = programOf(pInfo)->activeUses;
    for (uint32_t u = defAt(pInfo, d).firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        if (pUses->usages[u].useInst == pUse) {
            return true;
        }
    }
    return false;
}

// An operand of the IV code: value or register, kind, modifier.
Operand operandOf(const MIR_SRC_REG& src) { return {src.regNo, src.regKind, src.modifier}; }

// A produced instruction gets its definition and web; a fresh empty one follows it.
MIR_INST_EXC* settle(SCM_SHADER_INFO_EXC* pInfo, const Computed& c, MIR_INST_EXC* pSlot) {
    // A folded or neutral result has filled no instruction, so the same empty slot serves the next
    // computation.
    if (c.inst == nullptr) {
        return pSlot;
    }
    // The next slot goes behind the instruction just filled, which keeps the computations in the
    // order they were made, so a later one may read an earlier result.
    scmInsertNewDefAndWeb_exc(pInfo, c.inst, nullptr);
    return emptyAfter(pInfo, c.inst);
}

// The operand that leaves the other one unchanged: 1 or 1.0f for a product, 0 for a sum. Integer
// and float zero have the same bits, so the sum needs no distinction.
uint32_t identityOf(uint32_t isInteger, bool multiplicative) {
    return multiplicative ? (isInteger ? 1u : kFloatOne) : 0u;
}

// Another definition of the IV's register inside the loop (nested loops included) would
// change it where the reduced IVs are not advanced with it.
bool hasOtherDefInLoop(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t header) {
    // The instruction reads the register it writes, so the definition reaching that read leads to
    // the web with the register's other definitions. Without such a definition there is nothing to
    // compare with, and the answer is no.
    uint32_t d = SCM_NONE, u = SCM_NONE;
    if (!scmFindFirstDefForUsage_exc(pInfo, pInst->dst.regNo, pInst, &d, &u)) {
        return false;
    }
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, pInst->routineNo);
    // A definition in another routine counts as inside the loop, since its place relative to the
    // loop cannot be told from block numbers. The header's own block is asked for separately from
    // the body test.
    return anyDefOfWeb(pInfo, defAt(pInfo, d).defWeb, [&](uint32_t e) {
        const MIR_INST_EXC* pDef = defAt(pInfo, e).defInst;
        return scmIsRealMir(pDef) && pDef != pInst &&
               (pDef->routineNo != pInst->routineNo || pDef->blockNo == header ||
                scmIsBasicBlockLoopBodyOf_exc(pBlocks, pDef->blockNo, header) != 0);
    });
}

int recordBasic(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t header) {
    const uint32_t word = pInst->opcodeWord;
    uint32_t tested = 0;
    // Notes whether the header's last instruction reads this register as source 0 or 1, so that
    // users of the record know the loop test depends on the IV.
    if (header != 0) {
        const MIR_INST_EXC* pLast = blocksOf(pInfo, pInst->routineNo)[header].lastMir;
        tested = pLast != nullptr && ((readsSource(pLast, 0) && namesDestination(pLast->src[0], pInst)) ||
                                      (readsSource(pLast, 1) && namesDestination(pLast->src[1], pInst)))
                     ? 1
                     : 0;
    }
    // An IADD i = i + 4 is stored as factor 1 and addend 0. The basicIndex of -1 makes
    // scmAddIV_exc enter the node's own index. The step 4 is not stored in the record; it has to
    // be read from the defining instruction.
    const int status =
        scmAddIV_exc(pInfo, pInst, nullptr, word == EU_FADD ? kFloatOne : 1, SCM_KIND_IMMEDIATE, 0, 0, -1, 0, nullptr,
                     0, SCM_KIND_IMMEDIATE, 0, 0, word != EU_FADD, scmMirFlag(pInst, SCM_MIRF_SIGNED), 1, 0, tested);
    // The flag is set only once the record exists. The dependent rounds skip flagged instructions,
    // so a flag without a record would hide the instruction from them.
    if (status >= 0) {
        scmSetMirFlag(pInst, SCM_MIRF_INDUCTION_VARIABLE, true);
    }
    return status;
}

// No assignment of the basic IV's register on a path from J's definition to the instruction.
bool basicKeptBetween(SCM_SHADER_INFO_EXC* pInfo, const IV_NODE& j, MIR_INST_EXC* pInst) {
    // An earlier query leaves its blocks marked, and a marked start block would end this one at
    // once with the answer "no assignment".
    clearVisitedMarks(pInfo);
    // The walk starts behind j's definition, so that instruction's own write does not count. For a
    // basic j, basicIndex normally names j itself, and the question becomes whether i is written
    // again before pInst.
    return scmIsAssignBetween_exc(pInfo, j.defInst, pInst, ivAt(pInfo, j.basicIndex).defInst, 0, 1) == 0;
}

}  // namespace

// Must run before the first scmAddIV_exc. The list starts empty with room for SCM_IV_GROWTH nodes;
// on failure the program's fields are left as they were.
int scmInitIVList_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, SCM_IV_GROWTH * sizeof(IV_NODE), &pMemory) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pProgram->ivList = static_cast<IV_NODE*>(pMemory);
    pProgram->ivCount = 0;
    pProgram->ivCapacity = SCM_IV_GROWTH;
    return SCM_STATUS_SUCCESS;
}

// Appends one node. The unnamed parameters are accepted but ignored. Indices stay valid when the
// list grows, whereas pointers and references to nodes do not, which is why nodes name their basic
// IV by index.
int scmAddIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, MIR_INST_EXC* pFactorInst, uint32_t factor,
                 uint32_t factorKind, uint32_t, uint32_t factorNegate, int32_t basicIndex, uint32_t,
                 MIR_INST_EXC* pAddendInst, uint32_t addend, uint32_t addendKind, uint32_t, uint32_t addendNegate,
                 uint32_t isInteger, uint32_t isSigned, uint32_t isBasic, uint32_t isReduced, uint32_t testedByHeader) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    if (pProgram->ivCount >= pProgram->ivCapacity) {
        // The reallocation works on a local copy of the pointer, and ivList is updated only after
        // success, so a failure does not overwrite it.
        void* pList = pProgram->ivList;
        if (scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pList, &pProgram->ivCapacity, SCM_IV_GROWTH,
                                            sizeof(IV_NODE)) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pProgram->ivList = static_cast<IV_NODE*>(pList);
    }
    const uint32_t index = pProgram->ivCount++;
    IV_NODE& iv = pProgram->ivList[index];
    iv = IV_NODE{};
    // A negative index marks a basic IV, which becomes its own base: the sixth node added with -1
    // gets index 5 and basicIndex 5.
    iv.basicIndex = basicIndex < 0 ? index : static_cast<uint32_t>(basicIndex);
    iv.factor = factor;
    iv.factorKind = factorKind;
    iv.factorNegate = factorNegate;
    iv.factorInst = pFactorInst;
    iv.addend = addend;
    iv.addendKind = addendKind;
    iv.addendNegate = addendNegate;
    iv.addendInst = pAddendInst;
    iv.defInst = pDefInst;
    iv.isInteger = isInteger;
    iv.isSigned = isSigned;
    iv.isBasic = isBasic;
    iv.testedByHeader = testedByHeader;
    iv.isValid = 1;
    iv.isReduced = isReduced;
    return SCM_STATUS_SUCCESS;
}

// Runs in two phases, since a dependent IV can be recognised only when the IV it reads is already
// in the list. Returns 0 also when no loop or no IV exists; only a failing allocation or web build
// gives a negative status.
int scmBuildInductionVariableSet_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmInitIVList_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    bool websReady = false;
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount && status >= 0; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b) && status >= 0; ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            if (isDeadBlock(block)) {
                continue;
            }
            block.visited = 0;
            if (!isInLoop(block)) {
                continue;
            }
            // Webs are requested at the first loop block and not earlier, so a shader without
            // loops causes no build.
            status = ensureWebs(pInfo, &websReady);
            // The walk cannot be left from inside the callback, so after a failure the status test
            // turns the remaining calls into no-ops.
            scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
                if (status >= 0) {
                    status = scmBasicIVPattern_exc(pInfo, pInst);
                }
            });
        }
    }
    // One round is not enough when a reader is visited before the IV it depends on. With k = j + 3
    // in an earlier block than j = i * 4, round one records j and round two records k. A repeated
    // round means the last one flagged at least one more instruction. Without a basic IV there is
    // nothing to build on, and no round runs.
    for (bool changed = status >= 0 && programOf(pInfo)->ivCount != 0; changed;) {
        changed = false;
        scmForEachLiveBlock(pInfo, [&](uint32_t, BASIC_BLOCK* pBlock) {
            if (!isInLoop(*pBlock)) {
                return;
            }
            scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
                // Basic and already found dependent IVs are passed over, so each instruction is
                // recorded at most once by these rounds.
                if (status < 0 || scmMirFlag(pInst, SCM_MIRF_INDUCTION_VARIABLE)) {
                    return;
                }
                int found = 0;
                status = scmDependentIVPattern_exc(pInfo, pInst, &found);
                if (found) {
                    scmSetMirFlag(pInst, SCM_MIRF_INDUCTION_VARIABLE, true);
                    changed = true;
                }
            });
        });
        // A failure also ends the rounds; otherwise the callbacks would do nothing while changed
        // could still be set from before the failure.
        changed = changed && status >= 0;
    }
    return status < 0 ? status : SCM_STATUS_SUCCESS;
}

// Recognises x = x + c, x = c + x and x = a * b + x, where c, a and b do not change in the loop.
// An instruction that does not fit is no error: the result is still success, and just nothing is
// recorded.
int scmBasicIVPattern_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    if ((word != EU_FMAD && word != EU_FADD && word != EU_IADDI && word != EU_IADD) || !isPlainScalar(pInst) ||
        pInst->dst.regKind == SCM_KIND_REG_INDEXED || pInst->dst.regKind == SCM_KIND_XSHARP_INDEXED) {
        return SCM_STATUS_SUCCESS;
    }
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, pInst->routineNo);
    const uint32_t header = headerOfInst(pInfo, pInst);
    // The entry test is made here for basic IVs only. A dependent IV needs a recorded IV with the
    // same header, so it inherits the result.
    if (header == 0 || !hasSingleEntry(pInfo, pInst->routineNo, header)) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t block = pInst->blockNo;
    bool qualifies = false;
    if (word == EU_FMAD) {
        // A modifier on the accumulated operand is refused: x = a * b - x would alternate between
        // two values and not advance by a fixed step.
        qualifies = namesDestination(pInst->src[2], pInst) && pInst->src[2].modifier == 0 &&
                    scmIsLoopConstant_exc(pInfo, pBlocks, block, pInst, 0) &&
                    scmIsLoopConstant_exc(pInfo, pBlocks, block, pInst, 1) &&
                    scmFindIVRegNo_exc(pInfo, header, pInst->dst.regNo, pInst->dst.regKind) < 0;
    } else {
        // Addition commutes, so the register may stand on either side, and the operand opposite to
        // it must be the loop constant. The lookup in the list keeps it to one IV per register and
        // loop.
        for (uint32_t s = 0; s < 2 && !qualifies; ++s) {
            qualifies = namesDestination(pInst->src[s], pInst) && pInst->src[s].modifier == 0 &&
                        scmIsLoopConstant_exc(pInfo, pBlocks, block, pInst, 1 - s) &&
                        scmFindIVRegNo_exc(pInfo, header, pInst->dst.regNo, pInst->dst.regKind) < 0;
        }
    }
    // These tests follow last, on an instruction that already has the right shape. A second write
    // of the register in the loop would mean that the step found here is not the whole change per
    // iteration.
    if (!qualifies || scmHasOtherDefInSameBasicBlock_exc(pInfo, pInst) || hasOtherDefInLoop(pInfo, pInst, header)) {
        return SCM_STATUS_SUCCESS;
    }
    return recordBasic(pInfo, pInst, header);
}

int scmDependentIVPattern_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int* pFound) {
    *pFound = 0;
    const uint32_t word = pInst->opcodeWord;
    const bool candidate = word == EU_FMAD || word == EU_FADD || word == EU_IADDI || word == EU_IADD ||
                           (isMultiplication(word) && isLinear(word));
    const uint32_t header = headerOfInst(pInfo, pInst);
    // A register that is already an IV of this loop is left alone, so a basic IV's register is not
    // also recorded as a dependent one.
    if (!candidate || !isPlainScalar(pInst) || header == 0 ||
        scmFindIVRegNo_exc(pInfo, header, pInst->dst.regNo, pInst->dst.regKind) >= 0) {
        return SCM_STATUS_SUCCESS;
    }
    if (word == EU_FMAD) {
        return scmDependentIVMadPattern_exc(pInfo, pInst, pFound);
    }
    const uint32_t isInteger = word != EU_FADD && word != EU_FMUL;
    const bool multiplicative = isMultiplication(word);
    const uint32_t isSigned = scmMirFlag(pInst, SCM_MIRF_SIGNED);
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, pInst->routineNo);
    // Tries each operand as the IV with the opposite one as the constant. The first pair that fits
    // decides, and *pFound reports whether a record was made.
    for (uint32_t s = 0; s < 2; ++s) {
        const uint32_t o = 1 - s;
        const MIR_SRC_REG& ivSrc = pInst->src[s];
        const MIR_SRC_REG& other = pInst->src[o];
        const int32_t j = scmFindIVRegNo_exc(pInfo, header, ivSrc.regNo, ivSrc.regKind);
        // Only modifiers 0 and 1 are taken, because the record has a single negation bit per part,
        // and bit 0 of the modifier goes into it.
        if (j < 0 || ivSrc.modifier > 1 || other.modifier > 1 ||
            !scmIsLoopConstant_exc(pInfo, pBlocks, pInst->blockNo, pInst, o)) {
            continue;
        }
        // A copy, not a reference: the calls below add a node and may move the list.
        const IV_NODE base = ivAt(pInfo, static_cast<uint32_t>(j));
        int status = SCM_STATUS_SUCCESS;
        if (base.isBasic) {
            if (!basicKeptBetween(pInfo, base, pInst)) {
                return SCM_STATUS_SUCCESS;
            }
            // For j = i + 0 or j = i * 1 the new node is marked as basic, though its basicIndex
            // names i. An IV built on j then takes this shorter branch, with j as its base.
            const uint32_t same = isImmediate(other) && other.regNo == identityOf(isInteger, multiplicative) ? 1 : 0;
            // Both forms need no computation in front of the loop: j = i * 4 is stored as factor 4
            // and addend 0, j = i + 4 as factor 1 and addend 4. Two negated factors cancel out by
            // the exclusive or; in the sum, each part keeps its own sign.
            if (multiplicative) {
                status = scmAddIV_exc(pInfo, pInst, pInst, other.regNo, other.regKind, 0,
                                      (other.modifier ^ ivSrc.modifier) & 1, j, 0, nullptr, 0, SCM_KIND_IMMEDIATE, 0, 0,
                                      isInteger, isSigned, same, 0, 0);
            } else {
                status = scmAddIV_exc(pInfo, pInst, nullptr, isInteger ? 1 : kFloatOne, SCM_KIND_IMMEDIATE, 0,
                                      ivSrc.modifier, j, 0, pInst, other.regNo, other.regKind, 0, other.modifier,
                                      isInteger, isSigned, same, 0, 0);
            }
        } else {
            if (!basicKeptBetween(pInfo, base, pInst)) {
                continue;
            }
            // The query before asked about writes of the basic IV; this one asks about the base
            // IV's own register, which also must not be rewritten on the way. The marks are
            // cleared again, as the first query has used them.
            clearVisitedMarks(pInfo);
            // A value of the base register that reaches pInst from outside the loop, as on the
            // first iteration when the read comes before the write, need not follow the linear
            // formula, so such a read yields no IV.
            if (scmIsAssignBetween_exc(pInfo, base.defInst, pInst, base.defInst, 0, 1) != 0 ||
                scmReachDefOutsideLoop_exc(pInfo, base.defInst, pInst, s) != 0) {
                continue;
            }
            status = scmAddDependentIV_exc(pInfo, pInst, static_cast<uint32_t>(j), o, isInteger, isSigned,
                                           multiplicative);
        }
        *pFound = status >= 0 ? 1 : 0;
        return status;
    }
    return SCM_STATUS_SUCCESS;
}

// The three-source counterpart: one source is the IV and both others must be loop constants.
// Sources are tried in order 0, 1, 2, and the first fitting one decides.
int scmDependentIVMadPattern_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int* pFound) {
    *pFound = 0;
    const uint32_t header = headerOfInst(pInfo, pInst);
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, pInst->routineNo);
    for (uint32_t k = 0; k < 3; ++k) {
        const MIR_SRC_REG& ivSrc = pInst->src[k];
        if (ivSrc.modifier > 1) {
            return SCM_STATUS_SUCCESS;
        }
        // The two remaining sources: for k = 0 they are 1 and 2, for k = 1 they are 2 and 0, for k
        // = 2 they are 0 and 1.
        const uint32_t a = (k + 1) % 3, b = (k + 2) % 3;
        const int32_t j = scmFindIVRegNo_exc(pInfo, header, ivSrc.regNo, ivSrc.regKind);
        if (j < 0 || !scmIsLoopConstant_exc(pInfo, pBlocks, pInst->blockNo, pInst, a) ||
            !scmIsLoopConstant_exc(pInfo, pBlocks, pInst->blockNo, pInst, b)) {
            continue;
        }
        if (pInst->src[a].modifier > 1 || pInst->src[b].modifier > 1) {
            return SCM_STATUS_SUCCESS;
        }
        const IV_NODE base = ivAt(pInfo, static_cast<uint32_t>(j));
        int status = SCM_STATUS_SUCCESS;
        if (base.isBasic) {
            if (!basicKeptBetween(pInfo, base, pInst)) {
                return SCM_STATUS_SUCCESS;
            }
            // With the IV as the addend, x = a * b + i, the new addend a * b is a product that has
            // to be computed in front of the loop, so this case goes to scmAddDependentMadIV_exc.
            if (k == 2) {
                status = scmAddDependentMadIV_exc(pInfo, pInst, static_cast<uint32_t>(j), 2);
            } else {
                // With the IV as a factor, the record is read straight from the operands: x = i *
                // 2.0 + 5.0 gives factor 2.0 and addend 5.0. Index 1 - k picks the other factor.
                const MIR_SRC_REG& m = pInst->src[1 - k];
                const MIR_SRC_REG& addend = pInst->src[2];
                status = scmAddIV_exc(pInfo, pInst, pInst, m.regNo, m.regKind, 0, (m.modifier ^ ivSrc.modifier) & 1, j,
                                      0, pInst, addend.regNo, addend.regKind, 0, addend.modifier, 0, 0, 0, 0, 0);
            }
        } else {
            if (!basicKeptBetween(pInfo, base, pInst) || scmReachDefOutsideLoop_exc(pInfo, base.defInst, pInst, k) != 0) {
                continue;
            }
            status = scmAddDependentMadIV_exc(pInfo, pInst, static_cast<uint32_t>(j), k);
        }
        *pFound = status >= 0 ? 1 : 0;
        return status;
    }
    return SCM_STATUS_SUCCESS;
}

// Combines base = f * i + a with a constant c. For f = 4, a = 3, a product with c = 2 gives factor
// 8 and addend 6; a sum with c = 5 keeps factor 4 and gives addend 8.
int scmAddDependentIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t base, uint32_t constant,
                          uint32_t isInteger, uint32_t isSigned, uint32_t isMultiplicative) {
    const IV_NODE j = ivAt(pInfo, base);
    const uint32_t op = pInst->opcodeWord;
    MIR_INST_EXC* pSlot = nullptr;
    scmInsertMirOutSideLoop_exc(pInfo, &pSlot, pInst->routineNo, pInst->blockNo);
    // Negating the base negates the whole of f * i + a, so the flip applies to the factor's and
    // the addend's sign alike.
    const uint32_t flip = pInst->src[1 - constant].modifier & 1;
    const uint32_t factorNegate = j.factorNegate ^ flip;
    const uint32_t addendNegate = j.addendNegate ^ flip;
    const Operand o = operandOf(pInst->src[constant]);
    Computed factor{j.factor, j.factorKind, j.factorInst};
    // The sign goes into the product as an operand modifier, so the new factor already contains
    // it, and the record's factorNegate below is 0. A sum leaves the factor untouched and passes
    // its sign on.
    if (isMultiplicative) {
        factor = compute(pInfo, &pSlot, op, isSigned, {j.factor, j.factorKind, factorNegate}, o);
        pSlot = settle(pInfo, factor, pSlot);
    }
    // The instruction's own operation serves both cases: it multiplies the addend by c in a
    // product and adds c to it in a sum.
    const Computed addend = compute(pInfo, &pSlot, op, isSigned, {j.addend, j.addendKind, addendNegate}, o);
    if (addend.inst != nullptr) {
        scmInsertNewDefAndWeb_exc(pInfo, addend.inst, nullptr);
    } else {
        deleteEmpty(pInfo, pSlot);
    }
    return scmAddIV_exc(pInfo, pInst, isMultiplicative ? factor.inst : j.factorInst, factor.value, factor.kind, 0,
                        isMultiplicative ? 0 : factorNegate, static_cast<int32_t>(j.basicIndex), 0, addend.inst,
                        addend.value, addend.kind, 0, 0, isInteger, isSigned, 0, 0, 0);
}

// Does the same for x = s0 * s1 + s2 in float. With base = 2i + 3 and x = base * 4 + 1, the factor
// becomes 8.0 and the addend 3 * 4 + 1 = 13.0.
int scmAddDependentMadIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t base, uint32_t ivSource) {
    const IV_NODE j = ivAt(pInfo, base);
    MIR_INST_EXC* pSlot = nullptr;
    scmInsertMirOutSideLoop_exc(pInfo, &pSlot, pInst->routineNo, pInst->blockNo);
    const uint32_t flip = pInst->src[ivSource].modifier & 1;
    const uint32_t factorNegate = j.factorNegate ^ flip;
    const uint32_t addendNegate = j.addendNegate ^ flip;
    const Operand s0 = operandOf(pInst->src[0]), s1 = operandOf(pInst->src[1]), s2 = operandOf(pInst->src[2]);
    const auto basicIndex = static_cast<int32_t>(j.basicIndex);
    // A basic base contributes no addend of its own, so the product s0 * s1 is the whole addend,
    // and the factor is passed on with only its sign adjusted.
    if (ivSource == 2 && j.isBasic) {
        const Computed t = compute(pInfo, &pSlot, EU_FMUL, 0, s0, s1);
        if (t.inst != nullptr) {
            scmInsertNewDefAndWeb_exc(pInfo, t.inst, nullptr);
        } else {
            deleteEmpty(pInfo, pSlot);
        }
        return scmAddIV_exc(pInfo, pInst, j.factorInst, j.factor, j.factorKind, 0, factorNegate, basicIndex, 0, t.inst,
                            t.value, t.kind, 0, 0, 0, 0, 0, 0, 0);
    }
    Computed factor{j.factor, j.factorKind, j.factorInst};
    uint32_t factorRecordNegate = factorNegate;
    Computed t;
    Operand addendSource = s2;
    // With the IV in source 2 the factor stays, and the addend is s0 * s1 plus the base's addend.
    // In the other case both parts of the base are multiplied by m, and s2 is added.
    if (ivSource == 2) {
        t = compute(pInfo, &pSlot, EU_FMUL, 0, s0, s1);
        addendSource = {j.addend, j.addendKind, addendNegate};
    } else {
        const Operand m = ivSource == 0 ? s1 : s0;
        factor = compute(pInfo, &pSlot, EU_FMUL, 0, {j.factor, j.factorKind, factorNegate}, m);
        pSlot = settle(pInfo, factor, pSlot);
        // The negation has been worked into the product, so it must not be recorded a second time.
        factorRecordNegate = 0;
        t = compute(pInfo, &pSlot, EU_FMUL, 0, {j.addend, j.addendKind, addendNegate}, m);
    }
    // The sum may read t, so it needs a slot behind t's instruction. When t was folded, the
    // present slot is still empty and is used for the sum.
    if (t.inst != nullptr) {
        pSlot = emptyAfter(pInfo, t.inst);
    }
    const Computed a = compute(pInfo, &pSlot, EU_FADD, 0, {t.value, t.kind, 0}, addendSource);
    // The definition of t is entered only now, because the sum that reads it has to exist to be
    // named as its reader. When the sum reduces to t, as with an addend of 0, t is entered without
    // a reader and the leftover empty instruction is deleted.
    if (a.inst != nullptr) {
        if (t.inst != nullptr) {
            scmInsertNewDefAndWeb_exc(pInfo, t.inst, a.inst);
        }
        scmInsertNewDefAndWeb_exc(pInfo, a.inst, nullptr);
    } else {
        if (t.inst != nullptr) {
            scmInsertNewDefAndWeb_exc(pInfo, t.inst, nullptr);
        }
        deleteEmpty(pInfo, pSlot);
    }
    return scmAddIV_exc(pInfo, pInst, factor.inst, factor.value, factor.kind, 0, factorRecordNegate, basicIndex, 0,
                        a.inst, a.value, a.kind, 0, 0, 0, 0, 0, 0, 0);
}

// Tries the cheapest result first: the other operand when one is neutral, then a folded immediate,
// and only then an instruction in the given slot. *ppOutInst is non-null only in the last case,
// and callers use that to decide whether a definition must be entered or the empty slot removed.
int scmInsertComputeIvInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppInst, uint32_t opcodeWord,
                               uint32_t isSigned, uint32_t, uint32_t value0, uint32_t kind0, uint32_t,
                               uint32_t modifier0, uint32_t value1, uint32_t kind1, uint32_t, uint32_t modifier1,
                               uint32_t* pOutValue, uint32_t* pOutKind, MIR_INST_EXC** ppOutInst) {
    *ppOutInst = nullptr;
    // Zero is neutral for a sum whatever its modifier says, but a modified 1 is not neutral for a
    // product, as a negated 1 would flip the sign of the other operand.
    const auto identity = [&](uint32_t value, uint32_t kind, uint32_t modifier) {
        if (kind != SCM_KIND_IMMEDIATE) {
            return false;
        }
        if (opcodeWord == EU_IADD || opcodeWord == EU_FADD) {
            return value == 0;
        }
        if (opcodeWord == EU_FMUL) {
            return modifier == 0 && value == kFloatOne;
        }
        return isIntegerMultiplication(opcodeWord) && modifier == 0 && value == 1;
    };
    // The other operand is the result only when it carries no modifier: the result is a
    // plain value or register.
    if (identity(value0, kind0, modifier0) && modifier1 == 0) {
        *pOutValue = value1;
        *pOutKind = kind1;
        return SCM_STATUS_SUCCESS;
    }
    if (identity(value1, kind1, modifier1) && modifier0 == 0) {
        *pOutValue = value0;
        *pOutKind = kind0;
        return SCM_STATUS_SUCCESS;
    }
    // Selects how modifiers are applied to immediates below: the same negation changes the bits of
    // a float differently from those of an integer.
    const bool isFloat = opcodeWord == EU_FMUL || opcodeWord == EU_FADD;
    // Modifiers are applied to the operands before the evaluation, so the folded value needs none.
    // With an integer multiplication, 4 and 2 come back as the immediate 8, and the slot stays
    // empty.
    if (kind0 == SCM_KIND_IMMEDIATE && kind1 == SCM_KIND_IMMEDIATE) {
        V4_tag sources[3] = {};  // the evaluator reads a third operand for its three-source forms
        // Copies the bit pattern unchanged, since the operand value holds raw bits that may be a
        // float or an integer.
        std::memcpy(&sources[0].e[0], &value0, sizeof value0);
        std::memcpy(&sources[1].e[0], &value1, sizeof value1);
        scmApplyConstSrcModifiers_exc(&sources[0], modifier0, isFloat ? 0 : 1);
        scmApplyConstSrcModifiers_exc(&sources[1], modifier1, isFloat ? 0 : 1);
        V4_tag result = {};
        scmComputeResultConstant_exc(opcodeWord, isSigned, 0, 0, &result, sources);
        std::memcpy(pOutValue, &result.e[0], sizeof *pOutValue);
        *pOutKind = SCM_KIND_IMMEDIATE;
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pInst = *ppInst;
    if (pInst == nullptr) {
        // The placement found no instruction (the pool is exhausted and marked so): the
        // compilation ends with that failure, whatever is recorded here.
        *pOutValue = value0;
        *pOutKind = kind0;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // A non-zero opcode word is what marks the slot as used: deleteEmpty removes only instructions
    // whose word is still 0.
    pInst->opcodeWord = opcodeWord;
    const uint32_t values[2] = {value0, value1}, kinds[2] = {kind0, kind1}, modifiers[2] = {modifier0, modifier1};
    for (uint32_t s = 0; s < 2; ++s) {
        MIR_SRC_REG& src = pInst->src[s];
        src.regNo = values[s];
        src.regKind = kinds[s];
        src.modifier = modifiers[s];
        if (kinds[s] == SCM_KIND_IMMEDIATE && modifiers[s] != 0) {
            // The immediate carries its modifier in its value: IMUL32 reads an immediate
            // operand as it stands, whatever modifier the source names.
            V4_tag constant = {};
            std::memcpy(&constant.e[0], &values[s], sizeof values[s]);
            scmApplyConstSrcModifiers_exc(&constant, modifiers[s], isFloat ? 0 : 1);
            std::memcpy(&src.regNo, &constant.e[0], sizeof src.regNo);
            src.modifier = 0;
        }
        src.indexReg = SCM_NO_INDEX_REG;
        for (uint32_t c = 0; c < 4; ++c) {
            src.swizzle[c] = c;
        }
    }
    pInst->dst.regNo = scmNextIndexRegNo_exc(pInfo);
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.modifier = 0;
    pInst->dst.indexReg = SCM_NO_INDEX_REG;
    pInst->dst.writeMask = 0xF;
    scmSetMirFlag(pInst, SCM_MIRF_SIGNED, isSigned != 0);
    // isPlainScalar makes an exception for just this repeat count on EU_IMUL32.
    if (opcodeWord == EU_IMUL32) {
        // As the integer-multiply lowering gives it: the high word goes to the next channel.
        pInst->repeatNo = 1;
    }
    *pOutValue = pInst->dst.regNo;
    *pOutKind = SCM_KIND_GENERAL;
    *ppOutInst = pInst;
    return SCM_STATUS_SUCCESS;
}

MIR_INST_EXC* scmInsertMirOutSideLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppOut, uint32_t routine,
                                          uint32_t block) {
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, routine);
    // A block that heads a loop stands for that loop, another block for the loop around it. A
    // header of 0 means no loop, and the new instruction then goes to the end of the block.
    const uint32_t header = headsLoop(pBlocks[block]) ? block : headerOf(pBlocks[block]);
    MIR_INST_EXC* pPosition = nullptr;
    if (header != 0) {
        // The place behind the instruction before the header's last one is in front of the loop
        // because hasSingleEntry has required a header block of one instruction.
        pPosition = pBlocks[header].lastMir != nullptr ? pBlocks[header].lastMir->prevInst : nullptr;
    } else {
        pPosition = pBlocks[block].lastMir;
    }
    *ppOut = pPosition != nullptr ? emptyAfter(pInfo, pPosition) : nullptr;
    // Null when there is no instruction to place the new one behind, or when the pool is
    // exhausted. scmInsertComputeIvInst_exc tests for it before it writes to the slot.
    return *ppOut;
}

// Looks an IV up by register, kind and loop. The same register may be an IV of several loops, so
// the header has to match as well; the lowest index wins, and -1 means none.
int32_t scmFindIVRegNo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t header, uint32_t reg, uint32_t kind) {
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    for (uint32_t i = 0; i < pProgram->ivCount; ++i) {
        const MIR_INST_EXC* pDef = pProgram->ivList[i].defInst;
        if (pDef->dst.regNo == reg && pDef->dst.regKind == kind && headerOfInst(pInfo, pDef) == header) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Stricter than the lookup by register and loop: the IV must still be valid, and its defining
// instruction must be found in the chain of definitions looked up for this register at pInst. Only
// general registers can be found.
int32_t scmFindIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg, uint32_t kind, uint32_t) {
    if (kind != SCM_KIND_GENERAL) {
        return -1;
    }
    const uint32_t first = scmFindMirCrfRegNoDef_exc(pInfo, reg, pInst, 1);
    const DEFINITIONS_LIST_EXC* pDefs = programOf(pInfo)->activeDefs;
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    for (uint32_t i = 0; i < pProgram->ivCount; ++i) {
        const IV_NODE& iv = pProgram->ivList[i];
        if (!iv.isValid || iv.defInst->dst.regNo != reg || iv.defInst->dst.regKind != kind) {
            continue;
        }
        for (uint32_t d = first; d < pDefs->count; d = pDefs->definitions[d].nextInBucket) {
            if (pDefs->definitions[d].defInst == iv.defInst) {
                return static_cast<int32_t>(i);
            }
        }
    }
    return -1;
}

// Outside a loop each operand counts as constant. Inside, immediates, constants and predefined
// registers do, a general register does when no definition of its web lies in the loop's body
// list, and other kinds do not.
int scmIsLoopConstant_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlocks, uint32_t block, MIR_INST_EXC* pInst,
                          uint32_t source) {
    if (!isInLoop(pBlocks[block])) {
        return 1;
    }
    const MIR_SRC_REG& src = pInst->src[source];
    switch (src.regKind) {
    case SCM_KIND_IMMEDIATE:
    case SCM_KIND_CONSTANT:
    case SCM_KIND_PREDEFINED: return 1;
    case SCM_KIND_GENERAL: break;
    default: return 0;
    }
    const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, src.regNo, pInst, 1);
    // A register without a web has no recorded definition that could change it in the loop.
    if (web >= webCount(pInfo)) {
        return 1;
    }
    // The header of an outermost loop has no header of its own and stands for itself.
    const uint32_t header = headerOf(pBlocks[block]) != 0 ? headerOf(pBlocks[block]) : block;
    const bool inside = anyDefOfWeb(pInfo, web, [&](uint32_t d) {
        const MIR_INST_EXC* pDef = defAt(pInfo, d).defInst;
        return scmIsRealMir(pDef) && liesInBody(pBlocks, pInst->routineNo, header, pDef);
    });
    return inside ? 0 : 1;
}

// Tells whether a value from outside pDef's loop can arrive at the given source of pUse. When this
// cannot be decided, for other register kinds or a missing web, the answer is 1, which makes the
// IV patterns decline.
int scmReachDefOutsideLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDef, MIR_INST_EXC* pUse, uint32_t source) {
    const MIR_SRC_REG& src = pUse->src[source];
    if (src.regKind == SCM_KIND_IMMEDIATE) {
        return 0;
    }
    if (src.regKind != SCM_KIND_GENERAL) {
        return 1;
    }
    const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, src.regNo, pUse, 1);
    if (web >= webCount(pInfo)) {
        return 1;
    }
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, pDef->routineNo);
    const BASIC_BLOCK& defBlock = pBlocks[pDef->blockNo];
    const uint32_t header = headerOf(defBlock) != 0 ? headerOf(defBlock) : pDef->blockNo;
    // Both conditions are needed: a definition in the same web may lie outside the loop and still
    // not reach this use, so the use chain is asked as well.
    const bool outside = anyDefOfWeb(pInfo, web, [&](uint32_t d) {
        const MIR_INST_EXC* pReaching = defAt(pInfo, d).defInst;
        return scmIsRealMir(pReaching) && usageChainHolds(pInfo, d, pUse) &&
               !liesInBody(pBlocks, pDef->routineNo, header, pReaching);
    });
    return outside ? 1 : 0;
}

namespace {

// The fixed part of a path query. The start instruction changes with each recursion step, so the
// first one is kept here for the comparison of its register.
struct AssignQuery {
    MIR_INST_EXC* origin;  // the query's first start instruction
    MIR_INST_EXC* end;
    MIR_INST_EXC* ref;
};

// A write of either register spoils the result: that of the reference, and that of the instruction
// the query started from.
bool writesQueried(const AssignQuery& q, const MIR_INST_EXC* pInst) {
    if (!scmWritesDestination(pInst)) {
        return false;
    }
    const auto same = [&](const MIR_INST_EXC* pOther) {
        return pInst->dst.regNo == pOther->dst.regNo && pInst->dst.regKind == pOther->dst.regKind;
    };
    return same(q.ref) || same(q.origin);
}

int assignBetween(SCM_SHADER_INFO_EXC* pInfo, const AssignQuery& q, MIR_INST_EXC* pStart, int seen, int origin);

// Step 2: the scan of the end's own block, up to the end.
int scanToEnd(const AssignQuery& q, MIR_INST_EXC* pFrom, const BASIC_BLOCK& block, bool* pReachedEnd) {
    // The end is tested before its write is looked at, so an end instruction that overwrites one
    // of the registers itself does not count. Reaching it is reported separately from running out
    // of the block.
    for (MIR_INST_EXC* p = pFrom; p != nullptr; p = p->nextInst) {
        if (p == q.end) {
            *pReachedEnd = true;
            return 0;
        }
        if (writesQueried(q, p)) {
            return 1;
        }
        if (p == block.lastMir) {
            break;
        }
    }
    return 0;
}

// A depth-first walk over the successors from pStart to the end. The value seen tells that an
// assignment was already met on the current path; the result is 1 once such a path arrives at the
// end. Only the first call has origin set, and its start instruction is skipped.
int assignBetween(SCM_SHADER_INFO_EXC* pInfo, const AssignQuery& q, MIR_INST_EXC* pStart, int seen, int origin) {
    BASIC_BLOCK* pBlocks = blocksOf(pInfo, pStart->routineNo);
    BASIC_BLOCK& x = pBlocks[pStart->blockNo];
    // In the recursion, a marked block is entered again only if it is the end's block, so seen is
    // the answer there. This happens when start and end share a block and the path comes back
    // round the loop.
    if (x.visited) {
        return seen;
    }
    x.visited = 1;
    if (pStart->routineNo == q.end->routineNo && pStart->blockNo == q.end->blockNo) {
        if (seen) {
            return 1;
        }
        if (pStart == q.end) {
            return 0;
        }
        bool reachedEnd = false;
        // The first call goes on behind its start instruction; a block entered from a predecessor
        // is scanned from its first instruction.
        MIR_INST_EXC* pFrom = origin ? pStart->nextInst : x.firstMir;
        if (!origin || pStart != x.lastMir) {
            if (scanToEnd(q, pFrom, x, &reachedEnd) != 0) {
                return 1;
            }
            // If the end was not reached, it stands before the start in the same block, and the
            // walk has to go on through the successors and round the loop.
            if (reachedEnd) {
                return 0;
            }
        }
    } else if (!seen) {
        // Blocks other than the end's are not scanned instruction by instruction: the definitions
        // in the reference register's web tell whether one of them lies in this block.
        const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, q.ref->dst.regNo, q.ref, 0);
        if (web < webCount(pInfo)) {
            anyDefOfWeb(pInfo, web, [&](uint32_t d) {
                MIR_INST_EXC* pDef = defAt(pInfo, d).defInst;
                if (!scmIsRealMir(pDef) || pDef->routineNo != pStart->routineNo || pDef->blockNo != pStart->blockNo ||
                    (origin && pDef == pStart)) {
                    return false;
                }
                if (origin && scmGetMirInstDistance_exc(pInfo, pDef, pStart, 0) <= 0) {
                    return false;
                }
                // Finding a definition does not settle the query yet. It counts only if the path
                // leads on to the end, so the fact is handed down to the successors.
                seen = 1;
                return true;
            });
        }
    }
    for (const uint32_t s : x.succ) {
        if (s == SCM_NONE || !scmIsBlock(scmRoutineAt(pInfo, pStart->routineNo), s)) {
            continue;
        }
        BASIC_BLOCK& next = pBlocks[s];
        const bool isEnd = pStart->routineNo == q.end->routineNo && s == q.end->blockNo;
        // The end's block may be entered although marked, so that a path returning to it can
        // deliver its seen value. Other marked blocks are left out, which ends the recursion in
        // cyclic flow graphs.
        if ((isEnd || !next.visited) && next.firstMir != nullptr &&
            assignBetween(pInfo, q, next.firstMir, seen, 0) == 1) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

// The visited marks must be cleared by the caller beforehand, or a marked start block returns seen
// at once. The marks set here stay behind.
int scmIsAssignBetween_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pStart, MIR_INST_EXC* pEnd, MIR_INST_EXC* pRef,
                           int seen, int startIsOrigin) {
    return assignBetween(pInfo, {pStart, pEnd, pRef}, pStart, seen, startIsOrigin);
}

// Starts from the definition that reaches the instruction's read of its own destination register.
// It is therefore meant for accumulating forms such as x = x + c, and gives 0 when no such
// definition is found.
int scmHasOtherDefInSameBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    uint32_t d = SCM_NONE, u = SCM_NONE;
    if (!scmFindFirstDefForUsage_exc(pInfo, pInst->dst.regNo, pInst, &d, &u)) {
        return 0;
    }
    const bool other = anyDefOfWeb(pInfo, defAt(pInfo, d).defWeb, [&](uint32_t e) {
        const MIR_INST_EXC* pDef = defAt(pInfo, e).defInst;
        return scmIsRealMir(pDef) && pDef != pInst && pDef->routineNo == pInst->routineNo &&
               pDef->blockNo == pInst->blockNo;
    });
    return other ? 1 : 0;
}

int scmAddDefAndWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst) {
    // The entry is filled in the spare place behind the list and counted in only by
    // scmAddDefToList_exc, so its index d is the count before that call.
    DEFINITION_EXC* pDef = scmSpareDefinition(pInfo);
    WEBS_LIST_EXC* pWebs = programOf(pInfo)->activeWebs;
    if (pDef == nullptr || pWebs->webs == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const uint32_t d = programOf(pInfo)->activeDefs->count;
    *pDef = DEFINITION_EXC{};
    pDef->defReg = reg;
    pDef->regKind = pInst->dst.regKind;
    pDef->defInst = pInst;
    // The web is added after the definition, but its number is known already: it is the present
    // web count.
    pDef->defWeb = pWebs->count;
    pDef->nextInBucket = SCM_NONE;
    pDef->nextDefInWeb = SCM_NONE;
    pDef->firstUse = SCM_NONE;
    if (scmAddDefToList_exc(pInfo) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The new web holds just this one definition and has no use yet. It too is written at the free
    // place behind the list before being counted in.
    WEB_EXC& web = pWebs->webs[pWebs->count];
    web = WEB_EXC{};
    web.firstDef = d;
    web.firstDistinctUse = SCM_NONE;
    return scmAddWebToList_exc(pInfo) != 0 ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS;
}

// The order of a and b does not matter: the block with the smaller loopDepth is taken as the outer
// header. A block is nested in itself, and two different blocks of equal depth are not nested in
// each other.
int scmIsNestedLoop_exc(SCM_SHADER_INFO_EXC*, BASIC_BLOCK* pBlocks, uint32_t a, uint32_t b) {
    if (a == b) {
        return 1;
    }
    if (pBlocks[a].loopDepth == pBlocks[b].loopDepth) {
        return 0;
    }
    const uint32_t shallow = pBlocks[a].loopDepth < pBlocks[b].loopDepth ? a : b;
    const uint32_t deep = shallow == a ? b : a;
    // The body list, and recursively the body lists of the headers found in it.
    const auto within = [&](const auto& self, uint32_t header) -> bool {
        // If header 3 lists blocks 4 and 6, and 6 heads a loop listing 7, the search for 7 fails
        // on the first list and succeeds one level down, through 6.
        return anyBodyBlock(pBlocks, header,
                            [&](uint32_t n) { return n == deep || (headsLoop(pBlocks[n]) && self(self, n)); });
    };
    return within(within, shallow) ? 1 : 0;
}

// Marks whatever can be reached from row in the bit matrix, directly or over other rows. The row
// itself is marked only if a path leads back to it.
void scmPropagationRepUnroll_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pMarks, const uint32_t* pMatrix, uint32_t n,
                                 uint32_t row) {
    // Rows are padded to whole words: with n = 40 a row takes 2 words, so column 35 of row 1 is
    // bit 3 of word 1 * 2 + 1 = 3.
    const uint32_t words = (n + 31) / 32;
    for (uint32_t i = 0; i < n; ++i) {
        if (((pMatrix[row * words + i / 32] >> (i % 32)) & 1) != 0 && pMarks[i] == 0) {
            // The mark is set before the recursion, so cycles in the matrix end and each index is
            // expanded at most once.
            pMarks[i] = 1;
            scmPropagationRepUnroll_exc(pInfo, pMarks, pMatrix, n, i);
        }
    }
}

int scmIsICMLConst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t source) {
    uint32_t d = SCM_NONE, u = SCM_NONE;
    if (!scmFindFirstDefForUsage_exc(pInfo, pInst->src[source].regNo, pInst, &d, &u)) {
        return 0;
    }
    const DEFINITION_EXC& def = defAt(pInfo, d);
    // Only a source with a single definition in its web can pass, since with several the value
    // would depend on the path taken.
    if (def.nextDefInWeb != SCM_NONE && def.nextDefInWeb < programOf(pInfo)->activeDefs->count) {
        return 0;
    }
    if (!scmIsRealMir(def.defInst)) {
        return 0;
    }
    // The addition wraps at 32 bits, so one unsigned comparison tests a whole range: opcode words
    // from 0x84171004 to 0x84410FFF give 0, words outside it give 1.
    return def.defInst->opcodeWord + 0x7BE8EFFCu > 0x29FFFBu ? 1 : 0;
}
