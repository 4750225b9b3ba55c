/*
 * Splits a shader's HIR instruction list into routines, prepares the per-routine records, and
 * replaces calls with copies of the called bodies where that is cheap enough.
 * scmSetupRoutinesWithInlining_exc drives the work in a fixed order: find the routines, initialize
 * their records and call graph, count the calls, choose candidates, then rebuild the list. The
 * phase transform rewrites hull-shader phases as labelled routines called from the main program
 * and adds their number to a caller's routine count. The steps share the routine array in
 * programInfo, whose entry 0 is the main program, and communicate through its flags, counters and
 * visit marks. After a rebuild that leaves other routines standing, the finder runs again, because
 * the old boundaries no longer describe the list.
 */
#include "compiler/driver/routines.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_editing.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"

namespace {

// The flow opcodes of the stream's format.
struct FlowOpcodes {
    uint32_t label, ret, call, condCall, ifOp, endif;
};

constexpr FlowOpcodes kDx9Opcodes{SCM_OP_LABEL, SCM_OP_RET, SCM_OP_CALL, SCM_OP_CALLNZ, SCM_OP_IF, SCM_OP_ENDIF};
constexpr FlowOpcodes kDx10Opcodes{SCM_OP_DX10_LABEL, SCM_OP_DX10_RET,  SCM_OP_DX10_CALL,
                                   SCM_OP_DX10_CALLC, SCM_OP_DX10_IF,   SCM_OP_DX10_ENDIF};

// Both tables have static storage, so callers may keep the returned reference for as long as they
// like.
const FlowOpcodes& opcodesOf(const SCM_SHADER_INFO_EXC* pInfo) {
    return scmIsDx10Hir(pInfo) ? kDx10Opcodes : kDx9Opcodes;
}

bool isCall(const FlowOpcodes& ops, uint32_t opcode) { return opcode == ops.call || opcode == ops.condCall; }

// The label operand of a call: source 1 of callc, else source 0.
const VSSOURCE_tag& callLabel(const INSTR_DESCRIPTOR* pCall) {
    return pCall->src[pCall->opcode == SCM_OP_DX10_CALLC ? 1 : 0];
}

// Adds labelBase just as the finder does when it records an ordinary label, so the two numbers
// compare equal. Callers must test the result against routineCount before using it as an index.
uint32_t calleeOf(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pCall) {
    return scmFindRoutineIndexForLabel_exc(pInfo, callLabel(pCall).regNum + pInfo->labelBase);
}

// Returns null for an empty list, which callers store directly as a lastHir.
INSTR_DESCRIPTOR* lastOfList(INSTR_DESCRIPTOR* pHead) {
    INSTR_DESCRIPTOR* pLast = pHead;
    while (pLast != nullptr && pLast->next != nullptr) {
        pLast = pLast->next;
    }
    return pLast;
}

// Covers the half-open range from..to, so an empty range does nothing. Resetting the pointer
// matters because scmInitializeRoutines_exc decides by it whether to allocate a new array.
void freeBlocks(SCM_SHADER_INFO_EXC* pInfo, uint32_t from, uint32_t to) {
    for (uint32_t r = from; r < to; ++r) {
        ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, routine.blocks);
        routine.blocks = nullptr;
        routine.blockSlots = 0;
    }
}

// Clears `valid` of every block slot after the entry and exit blocks.
void markBlocksUnused(ROUTINE_EXC& routine) {
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots; ++b) {
        routine.blocks[b].valid = 0;
    }
}

// ---- finding routines ----------------------------------------------------------------------

class RoutineFinder {
public:
    explicit RoutineFinder(SCM_SHADER_INFO_EXC* pInfo)
        : info_(pInfo), ops_(opcodesOf(pInfo)), routines_(pInfo->programInfo->routines) {}

    // Makes one pass over the list, closing the current routine at each label and opening the
    // next, so routines are contiguous and numbered in list order. The main program runs from the
    // head to the instruction before the first label. The pass can be repeated on the same records
    // after the list has been rebuilt.
    void run() {
        ROUTINE_EXC* pCurrent = &routines_[0];
        pCurrent->firstHir = info_->hirHead;
        pCurrent->switchCount = pCurrent->ifCount = pCurrent->loopCount = 0;
        INSTR_DESCRIPTOR* pLast = nullptr;
        for (INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr; p = p->next) {
            pLast = p;
            countFlow(*pCurrent, p->opcode);
            // When the record array is full, a further label stays an ordinary instruction of the
            // current routine, which keeps index_ inside routineCapacity.
            if (p->opcode == ops_.label && index_ + 1 < info_->programInfo->routineCapacity) {
                close(*pCurrent, p->prev);
                pCurrent = &routines_[++index_];
                open(*pCurrent, p);
            } else if (p->opcode == ops_.ret || p->opcode == SCM_OP_DX10_RETC) {
                ++returns_;
            } else if (isCall(ops_, p->opcode)) {
                noteCall(*pCurrent, p);
            }
        }
        // No label follows the last routine, so it ends at the last instruction visited. For an
        // empty list that is null and the main program is recorded as empty.
        close(*pCurrent, pLast);
        info_->routineCount = index_ + 1;
    }

private:
    // Each comparison adds 0 or 1. The opcodes tested are the D3D10 ones.
    static void countFlow(ROUTINE_EXC& routine, uint32_t opcode) {
        routine.switchCount += opcode == SCM_OP_DX10_SWITCH;
        routine.ifCount += opcode == SCM_OP_DX10_IF;
        routine.loopCount += opcode == SCM_OP_DX10_LOOP;
    }

    void close(ROUTINE_EXC& routine, INSTR_DESCRIPTOR* pLast) {
        if (pLast == nullptr) {
            routine.firstHir = nullptr;  // a label at the very start leaves the main program empty
        }
        routine.lastHir = pLast;
        // The old return bits have to go first, since a record may still carry them from an
        // earlier pass. A conditional return counts like a plain one, so a routine with one retc
        // and one final ret is marked as having many returns.
        routine.flags &= static_cast<uint8_t>(~(SCM_ROUTINE_ONE_RETURN | SCM_ROUTINE_MANY_RETURNS));
        routine.flags |= returns_ == 1 ? SCM_ROUTINE_ONE_RETURN : returns_ > 1 ? SCM_ROUTINE_MANY_RETURNS : 0;
        returns_ = 0;
    }

    // Function bodies keep their number as the label, without labelBase, and their table entry is
    // pointed at this routine when the number fits the table. Other labels are stored with
    // labelBase added, the form in which calls are compared with them.
    void open(ROUTINE_EXC& routine, INSTR_DESCRIPTOR* pLabel) {
        const VSSOURCE_tag& operand = pLabel->src[0];
        if (operand.regType == SCM_HIR_FUNCTION_BODY) {
            routine.label = operand.regNum;
            if (info_->functionBodies != nullptr && operand.regNum < info_->functionBodyCapacity) {
                info_->functionBodies[operand.regNum].routine = index_;
            }
        } else {
            routine.label = operand.regNum + info_->labelBase;
        }
        // Assigns instead of merging, so marks left by whichever routine held this record earlier,
        // the inline mark among them, do not carry over.
        routine.flags = SCM_ROUTINE_AT_LABEL;
        routine.flags2 = phaseOf(routine.label);
        routine.firstHir = pLabel;
        routine.switchCount = routine.ifCount = routine.loopCount = 0;
        routine.callCount = routine.condCallCount = 0;
    }

    // Classifies by label range and relies on the order of the constants: ordinary labels lie
    // below the control-point label, fork labels between it and the first join label, and join
    // labels from there up.
    static uint8_t phaseOf(uint32_t label) {
        if (label < SCM_LABEL_CONTROL_POINT_PHASE) {
            return 0;
        }
        if (label == SCM_LABEL_CONTROL_POINT_PHASE) {
            return SCM_ROUTINE2_CONTROL_POINT_PHASE;
        }
        return label < SCM_LABEL_JOIN_PHASE_FIRST ? SCM_ROUTINE2_FORK_PHASE : SCM_ROUTINE2_JOIN_PHASE;
    }

    // A call of any other label clears SCM_ROUTINE_AT_LABEL, so after the pass a labelled routine
    // still has the flag when it calls nothing or just itself.
    void noteCall(ROUTINE_EXC& routine, const INSTR_DESCRIPTOR* pCall) {
        if (callLabel(pCall).regNum + info_->labelBase == routine.label) {
            routine.flags |= SCM_ROUTINE_SELF_CALL;
        } else {
            routine.flags &= static_cast<uint8_t>(~SCM_ROUTINE_AT_LABEL);
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    const FlowOpcodes& ops_;
    ROUTINE_EXC* routines_;
    // Record being filled; 0 is the main program. The final routine count is this plus one.
    uint32_t index_ = 0;
    // Returns seen since the last label; close() turns the number into flags and resets it.
    uint32_t returns_ = 0;
};

// ---- hull-shader phases ---------------------------------------------------------------------

bool isPhaseMarker(uint32_t opcode) {
    return opcode == SCM_OP_DX11_HS_CONTROL_POINT_PHASE || opcode == SCM_OP_DX11_HS_FORK_PHASE ||
           opcode == SCM_OP_DX11_HS_JOIN_PHASE;
}

// Declarations that belong to the main program even when they stand inside a phase.
bool isPhaseDeclaration(uint32_t opcode) {
    // The range test depends on the declaration opcodes from DCL_INPUT to DCL_INDEXABLE_TEMP being
    // numbered consecutively. An opcode inserted between them would be moved out of its phase as
    // well.
    return opcode == SCM_OP_DX10_DCL_INDEXRANGE ||
           (opcode >= SCM_OP_DX10_DCL_INPUT && opcode <= SCM_OP_DX10_DCL_INDEXABLE_TEMP) ||
           opcode == SCM_OP_DX11_DCL_FORK_INSTANCES || opcode == SCM_OP_DX11_DCL_JOIN_INSTANCES;
}

// With two fork phases the main program ends as marker, declarations, call, marker, declarations,
// call, ret. After it come label, body, ret for the first phase and label, body, ret for the
// second. The phase order is kept because each new marker and call is inserted just before the
// first phase label, behind those of earlier phases.
class PhaseTransform {
public:
    explicit PhaseTransform(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) {}

    // Handles the instructions up to the first label, where ordinary routines begin. The phases
    // found are added to the caller's count, which later sets the size of the routine array.
    int run(uint32_t* pRoutineCount) {
        INSTR_DESCRIPTOR* p = info_->hirHead;
        while (p != nullptr && p->opcode != SCM_OP_DX10_LABEL && !isPhaseMarker(p->opcode)) {
            p = p->next;
        }
        INSTR_DESCRIPTOR* pEnd = nullptr;  // the last instruction of the current phase
        int status = SCM_STATUS_SUCCESS;
        while (status == SCM_STATUS_SUCCESS && p != nullptr && p->opcode != SCM_OP_DX10_LABEL) {
            // Saved before the instruction is handled, because a moved marker or declaration gets
            // new neighbours and a dropped marker leaves the list.
            INSTR_DESCRIPTOR* pNext = p->next;
            if (isPhaseMarker(p->opcode)) {
                INSTR_DESCRIPTOR* pLabel = nullptr;  // none for a dropped marker
                status = phase(p, pEnd, &pLabel);
                // A phase with no instructions of its own ends at its label, so its return is
                // placed right behind the label.
                pEnd = pLabel != nullptr ? pLabel : pEnd;
            } else if (call_ != nullptr && isPhaseDeclaration(p->opcode)) {
                // Placing it before the call keeps the declarations in their original order,
                // between the marker and the call. A moved declaration must not become pEnd, since
                // it no longer stands in the phase.
                move(p, call_);
            } else {
                pEnd = p;
            }
            p = pNext;
        }
        // Each new phase closes the one before it, so the last phase has to be closed here. The
        // return inserted before first_ then ends the main program behind the last phase call;
        // without it control would run on into the first phase's body.
        if (status == SCM_STATUS_SUCCESS && first_ != nullptr) {
            status = endWithReturn(pEnd);
        }
        if (status == SCM_STATUS_SUCCESS && first_ != nullptr &&
            scmNewHirInstAt(info_, first_, SCM_OP_DX10_RET, true) == nullptr) {
            status = SCM_STATUS_OUT_OF_MEMORY;
        }
        *pRoutineCount += phases_;
        info_->programInfo->phasesAsRoutines = 1;
        return status;
    }

private:
    // A label takes the marker's place and starts the phase's routine; the marker moves to
    // the end of the main program, followed by the phase's declarations and the call of its
    // routine, so that the phase's loop and outputs are lowered around the call. An empty
    // control-point phase is dropped.
    int phase(INSTR_DESCRIPTOR* pMarker, INSTR_DESCRIPTOR* pPreviousEnd, INSTR_DESCRIPTOR** ppLabel) {
        const uint32_t opcode = pMarker->opcode;
        const INSTR_DESCRIPTOR* pNext = pMarker->next;
        // The phase counts as empty when a fork or join marker follows directly. One that holds
        // even a single declaration is kept and becomes a routine.
        if (opcode == SCM_OP_DX11_HS_CONTROL_POINT_PHASE && pNext != nullptr &&
            (pNext->opcode == SCM_OP_DX11_HS_FORK_PHASE || pNext->opcode == SCM_OP_DX11_HS_JOIN_PHASE)) {
            scmDeleteHirInstNoRoutine_exc(info_, pMarker);
            return SCM_STATUS_SUCCESS;
        }
        if (first_ != nullptr && endWithReturn(pPreviousEnd) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // Fork and join phases are numbered separately from their own first label, so the third
        // fork phase gets SCM_LABEL_FORK_PHASE_FIRST + 2. phaseOf recovers the kind of phase from
        // these ranges.
        const uint32_t label = opcode == SCM_OP_DX11_HS_CONTROL_POINT_PHASE ? SCM_LABEL_CONTROL_POINT_PHASE
                               : opcode == SCM_OP_DX11_HS_FORK_PHASE         ? SCM_LABEL_FORK_PHASE_FIRST + forks_++
                                                                             : SCM_LABEL_JOIN_PHASE_FIRST + joins_++;
        INSTR_DESCRIPTOR* pLabel = scmNewHirInstAt(info_, pMarker, SCM_OP_DX10_LABEL, true);
        if (pLabel == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        scmSetHirSourceReg(pLabel, 0, SCM_HIR_LABEL, label);
        // Set once, by the first phase that is kept, and fixed from then on as the boundary
        // between the main program and the phase bodies.
        first_ = first_ != nullptr ? first_ : pLabel;
        move(pMarker, first_);
        call_ = scmNewHirInstAt(info_, first_, SCM_OP_DX10_CALL, true);
        if (call_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        scmSetHirSourceReg(call_, 0, SCM_HIR_LABEL, label);
        *ppLabel = pLabel;
        ++phases_;
        return SCM_STATUS_SUCCESS;
    }

    // A phase that does not end in a return gets one.
    int endWithReturn(INSTR_DESCRIPTOR* pEnd) {
        // A null end means there is no phase to close. The check looks at the last instruction
        // alone, so returns earlier in the phase do not prevent one from being added.
        if (pEnd == nullptr || pEnd->opcode == SCM_OP_DX10_RET) {
            return SCM_STATUS_SUCCESS;
        }
        return scmNewHirInstAt(info_, pEnd, SCM_OP_DX10_RET, false) != nullptr ? SCM_STATUS_SUCCESS
                                                                             : SCM_STATUS_OUT_OF_MEMORY;
    }

    void move(INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pBefore) {
        INSTR_DESCRIPTOR* pAt = pBefore;
        scmInsertHirInst_exc(&pAt, info_, pInst, 1);
    }

    SCM_SHADER_INFO_EXC* info_;
    INSTR_DESCRIPTOR* first_ = nullptr;  // the first phase label: the main program ends before it
    INSTR_DESCRIPTOR* call_ = nullptr;   // the call of the current phase
    uint32_t forks_ = 0;
    uint32_t joins_ = 0;
    uint32_t phases_ = 0;
};

// ---- inlining ---------------------------------------------------------------------------------

constexpr uint64_t kInliningMaskBit = 1ull << 20;
// Upper bound for counted instructions times calls when a routine is called more than once.
constexpr uint32_t kInlineCostLimit = 10;
constexpr uint32_t kSwitchTotalLimit = 63;
constexpr uint32_t kIfTotalLimit = 63;
constexpr uint32_t kLoopTotalLimit = 64;
// Inlining copies at most this many times the program's own HIR instructions. The depth
// bound alone lets a chain of routines that each call the next twice grow the HIR as 2 to
// the power of its length; a call whose body no longer fits stays a call.
constexpr uint64_t kInlineBudgetFactor = 4;

bool isPredicatedCall(const INSTR_DESCRIPTOR* pCall) { return (pCall->pred.flags & SCM_PRED_PRESENT) != 0; }

// Two bits per component, the first lowest: 0, 1, 2, 3 packs to 0 + 4 + 32 + 192 = 228.
// conditionOf unpacks it the same way, for example (228 >> 2) & 3 = 1 for the second component.
uint32_t packedSwizzle(const uint32_t* pSwizzle) {
    return pSwizzle[0] | pSwizzle[1] << 2 | pSwizzle[2] << 4 | pSwizzle[3] << 6;
}

// Counts the calls that name each routine; a D3D9 callnz on a predicate becomes a call
// predicated on it.
void gatherCallStatistics(SCM_SHADER_INFO_EXC* pInfo) {
    const FlowOpcodes& ops = opcodesOf(pInfo);
    ROUTINE_EXC* pRoutines = pInfo->programInfo->routines;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        scmForEachHirOfRoutine(&pRoutines[r], [&](INSTR_DESCRIPTOR* p) {
            // Instructions that are not calls get SCM_NONE, so the range check below skips them
            // together with calls that name no known routine.
            const uint32_t callee = isCall(ops, p->opcode) ? calleeOf(pInfo, p) : SCM_NONE;
            if (callee >= pInfo->routineCount) {
                return;
            }
            ROUTINE_EXC& target = pRoutines[callee];
            if (callee == r) {
                pRoutines[r].flags |= SCM_ROUTINE_SELF_CALL;
            }
            // A call carrying a predicate counts as conditional even though its opcode is the
            // plain one.
            if (p->opcode == ops.call && !isPredicatedCall(p)) {
                ++target.callCount;
                return;
            }
            ++target.condCallCount;
            if (p->opcode == SCM_OP_CALLNZ && p->src[1].regType == SCM_HIR_PREDICATE) {
                target.flags |= SCM_ROUTINE_PRED_CALLED;
                const VSSOURCE_tag& condition = p->src[1];
                // The condition moves from source 1 into the predicate field, with its negation
                // and swizzle. Afterwards source 1 is marked absent, and isPredicatedCall is what
                // still recognises the call as conditional.
                p->pred = {SCM_PRED_PRESENT | (condition.srcModifier == SCM_SRC_MOD_NOT ? SCM_PRED_NEGATED : 0u),
                           condition.regNum, packedSwizzle(condition.swizzle)};
                p->opcode = SCM_OP_CALL;
                p->instFlags &= ~scmHirHasSrc(1);
            }
        });
    }
}

// Running sums of flow constructs over consecutive routines, used to stop inlining from piling too
// many into one stretch.
struct FlowTotals {
    uint32_t switches = 0, ifs = 0, loops = 0;
    void add(const ROUTINE_EXC& r) {
        switches += r.switchCount;
        ifs += r.ifCount;
        loops += r.loopCount;
    }
    bool exceeded() const { return switches > kSwitchTotalLimit || ifs > kIfTotalLimit || loops > kLoopTotalLimit; }
};

// Instructions of the routine other than D3D10 moves and labels.
uint32_t countedInstructions(ROUTINE_EXC* pRoutine) {
    // Returns are counted. In a D3D10 stream a body of two movs, three adds and a ret gives 4, as
    // the label and the movs are left out.
    uint32_t count = 0;
    scmForEachHirOfRoutine(pRoutine, [&](INSTR_DESCRIPTOR* p) {
        count += p->opcode != SCM_OP_DX10_MOV && p->opcode != SCM_OP_DX10_LABEL;
    });
    return count;
}

// Inlining leaves a routine's return out, which keeps its meaning only when that one
// return ends the routine.
bool isInlinable(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine) {
    const FlowOpcodes& ops = opcodesOf(pInfo);
    // The null test must come before the reads through firstHir. One return in total together with
    // a ret as last instruction proves that the routine has no earlier exit, not even a
    // conditional one.
    if (!(pRoutine->flags & SCM_ROUTINE_ONE_RETURN) || pRoutine->firstHir == nullptr ||
        pRoutine->firstHir->src[0].regType == SCM_HIR_FUNCTION_BODY || pRoutine->lastHir->opcode != ops.ret) {
        return false;
    }
    const uint32_t j = countedInstructions(pRoutine);
    const uint32_t l = pRoutine->callCount + pRoutine->condCallCount;
    // A routine called at most once qualifies whatever its size, and so does one with fewer than
    // two counted instructions. Otherwise size times calls decides: 4 instructions called twice
    // give 8 and pass, while three calls give 12 and fail.
    return l < 2 || j * l <= kInlineCostLimit || j < 2;
}

// Marks the routines to inline: true when there is one.
bool chooseInlining(SCM_SHADER_INFO_EXC* pInfo) {
    if (!(pInfo->passMask & kInliningMaskBit)) {
        return false;
    }
    ROUTINE_EXC* pRoutines = pInfo->programInfo->routines;
    FlowTotals totals;
    totals.add(pRoutines[0]);
    bool any = false;
    for (uint32_t r = 1; r < pInfo->routineCount; ++r) {
        totals.add(pRoutines[r]);
        // The routine that breaks a limit is not chosen, and the sums restart from it alone. With
        // 40 ifs so far and 30 in this routine, 70 exceeds 63, so it stays a routine and the next
        // one is judged from 30.
        if (totals.exceeded()) {
            totals = {};
            totals.add(pRoutines[r]);
            continue;
        }
        if (isInlinable(pInfo, &pRoutines[r])) {
            pRoutines[r].flags |= SCM_ROUTINE_INLINE;
            any = true;
        }
    }
    return any;
}

// Rebuilds the HIR list with the bodies of the chosen routines in place of their calls,
// within the inlining budget.
class Inliner {
public:
    explicit Inliner(SCM_SHADER_INFO_EXC* pInfo)
        : info_(pInfo), ops_(opcodesOf(pInfo)), routines_(pInfo->programInfo->routines) {}

    ~Inliner() { scmFreeMem_exc(info_->compilerInfo, bodyLengths_); }

    // 0 and whether a routine other than the main program stays, or 0x80000002.
    int run(bool* pSomeStay) {
        // Lengths must be measured before anything is emitted, because emitting relinks the
        // original instructions.
        int status = measureBodies();
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            routines_[r].visitMark = 0;
        }
        for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < info_->routineCount; ++r) {
            // The main program and the routines not chosen are emitted first. A chosen routine is
            // left out here, so its original disappears from the list unless some call to it
            // remains.
            if (r == 0 || !(routines_[r].flags & SCM_ROUTINE_INLINE)) {
                status = emitRoutine(r);
            }
        }
        // A chosen routine still called from too deep an inlining, or where the budget ran
        // out, stays a routine.
        for (bool more = true; status == SCM_STATUS_SUCCESS && more;) {
            // Emitting a routine can mark another that was already passed in this sweep, so sweeps
            // repeat until one finds nothing to emit. This ends because a mark goes to kEmitted
            // once and emit() raises only marks that are still 0.
            more = false;
            for (uint32_t r = 1; status == SCM_STATUS_SUCCESS && r < info_->routineCount; ++r) {
                if (routines_[r].visitMark == kStillCalled) {
                    status = emitRoutine(r);
                    more = true;
                }
            }
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        // The new list is published only after every step has succeeded.
        info_->hirHead = head_;
        *pSomeStay = false;
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            *pSomeStay = *pSomeStay || (r != 0 && routines_[r].visitMark == kEmitted);
            routines_[r].visitMark = 0;
        }
        return SCM_STATUS_SUCCESS;
    }

private:
    // Visit marks of the rebuild.
    static constexpr uint32_t kEmitted = 1;
    static constexpr uint32_t kStillCalled = 2;

    // Each routine's body without its label and its return, and the budget from the
    // length of the whole program.
    int measureBodies() {
        void* pLengths = nullptr;
        if (scmAllocMem_exc(info_->compilerInfo, info_->routineCount * sizeof(uint32_t), &pLengths) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        bodyLengths_ = static_cast<uint32_t*>(pLengths);
        uint64_t program = 0;
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            uint32_t length = 0;
            scmForEachHirOfRoutine(&routines_[r], [&](INSTR_DESCRIPTOR*) { ++length; });
            // The two instructions taken off are the label and the return. The main program has no
            // label, but its entry goes unused as it is not a candidate. The guard keeps a very
            // short routine from wrapping below zero.
            bodyLengths_[r] = length >= 2 ? length - 2 : 0;
            program += length;
        }
        // Labels and returns count here, so a program of 100 instructions may gain up to 400 by
        // inlining.
        budget_ = kInlineBudgetFactor * program;
        return SCM_STATUS_SUCCESS;
    }

    // Takes from the budget the instructions that inlining the callee at this call adds
    // (its body, and the if and endif of a conditional call): false when they do not fit.
    bool takeFromBudget(const INSTR_DESCRIPTOR* pCall, uint32_t callee) {
        const uint64_t added = bodyLengths_[callee] + (isConditional(pCall) ? 2 : 0);
        // spent_ never exceeds budget_, so the unsigned subtraction cannot wrap. A
        // five-instruction body behind a conditional call needs 7; with 6 left the call stays and
        // nothing is taken. Calls nested in the body pay for themselves when they are reached.
        if (added > budget_ - spent_) {
            return false;
        }
        spent_ += added;
        return true;
    }

    bool isConditional(const INSTR_DESCRIPTOR* pCall) const {
        return pCall->opcode == ops_.condCall || isPredicatedCall(pCall);
    }

    // Overwrites both links, so an instruction that is still needed in its old place has to be
    // copied before it is appended.
    void append(INSTR_DESCRIPTOR* pInst) {
        pInst->prev = tail_;
        pInst->next = nullptr;
        if (tail_ != nullptr) {
            tail_->next = pInst;
        } else {
            head_ = pInst;
        }
        tail_ = pInst;
    }

    INSTR_DESCRIPTOR* copyOf(const INSTR_DESCRIPTOR* pSource) {
        INSTR_DESCRIPTOR* pCopy = scmGetHirInstFromFree_exc(info_);
        if (pCopy != nullptr) {
            scmCopyHirInst_exc(pSource, pCopy);
        }
        return pCopy;
    }

    // Clears the source-presence flags, so callers must set up whatever operands the new
    // instruction needs.
    INSTR_DESCRIPTOR* fresh(uint32_t opcode) {
        INSTR_DESCRIPTOR* pInst = scmGetHirInstFromFree_exc(info_);
        if (pInst != nullptr) {
            pInst->opcode = opcode;
            pInst->instFlags = 0;
        }
        return pInst;
    }

    // Marked before the walk, so that a call met inside it does not queue the routine again. At
    // depth 0 the original instructions are moved into the new list, not copied.
    int emitRoutine(uint32_t r) {
        ROUTINE_EXC& routine = routines_[r];
        routine.visitMark = kEmitted;
        int status = SCM_STATUS_SUCCESS;
        scmForEachHirOfRoutine(&routine, [&](INSTR_DESCRIPTOR* p) {
            if (status == SCM_STATUS_SUCCESS) {
                status = emit(p, 0, false);
            }
        });
        return status;
    }

    // Handles one instruction: a chosen call that fits is expanded, anything else is appended. The
    // depth test comes before the budget test so that a call refused for its depth takes nothing
    // from the budget.
    int emit(INSTR_DESCRIPTOR* p, uint32_t depth, bool copy) {
        const uint32_t callee = isCall(ops_, p->opcode) ? calleeOf(info_, p) : SCM_NONE;
        const bool chosen = callee < info_->routineCount && (routines_[callee].flags & SCM_ROUTINE_INLINE);
        if (chosen && depth < SCM_INLINE_DEPTH_LIMIT && takeFromBudget(p, callee)) {
            return expand(p, routines_[callee], depth);
        }
        if (chosen && routines_[callee].visitMark == 0) {
            // Records that a call survived and its target needs a body in the new list. A routine
            // already emitted keeps its mark.
            routines_[callee].visitMark = kStillCalled;
        }
        INSTR_DESCRIPTOR* pInst = copy ? copyOf(p) : p;
        if (pInst == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        append(pInst);
        return SCM_STATUS_SUCCESS;
    }

    // The callee's body without its label and its return, inside an if on the call's
    // condition when the call is conditional.
    int expand(const INSTR_DESCRIPTOR* pCall, const ROUTINE_EXC& callee, uint32_t depth) {
        const bool conditional = isConditional(pCall);
        if (conditional) {
            INSTR_DESCRIPTOR* pIf = conditionOf(pCall);
            if (pIf == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            append(pIf);
        }
        int status = SCM_STATUS_SUCCESS;
        // Starts after the label and stops before the return, so a body of just those two adds
        // nothing. The instructions are copied because the same body may be expanded at several
        // calls, and going through emit() expands nested calls one level deeper.
        for (INSTR_DESCRIPTOR* p = callee.firstHir->next; status == SCM_STATUS_SUCCESS && p != callee.lastHir;
             p = p->next) {
            status = emit(p, depth + 1, true);
        }
        if (status == SCM_STATUS_SUCCESS && conditional) {
            INSTR_DESCRIPTOR* pEndif = fresh(ops_.endif);
            if (pEndif == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            append(pEndif);
        }
        return status;
    }

    INSTR_DESCRIPTOR* conditionOf(const INSTR_DESCRIPTOR* pCall) {
        INSTR_DESCRIPTOR* pIf = fresh(ops_.ifOp);
        if (pIf == nullptr) {
            return nullptr;
        }
        if (isPredicatedCall(pCall)) {
            scmSetHirSourceReg(pIf, 0, SCM_HIR_PREDICATE, pCall->pred.regNum);
            for (uint32_t c = 0; c < 4; ++c) {
                pIf->src[0].swizzle[c] = (pCall->pred.swizzle >> (2 * c)) & 3;
            }
            // The negation of a predicated call moves onto the if's source, so the body still runs
            // under the same condition.
            pIf->src[0].srcModifier = (pCall->pred.flags & SCM_PRED_NEGATED) ? SCM_SRC_MOD_NOT : 0;
        } else {
            // callnz tests its source 1, callc its source 0 with its own test sense.
            pIf->src[0] = pCall->src[pCall->opcode == SCM_OP_CALLNZ ? 1 : 0];
            pIf->instFlags |= scmHirHasSrc(0);
            pIf->controls = pCall->controls;
        }
        return pIf;
    }

    SCM_SHADER_INFO_EXC* info_;
    const FlowOpcodes& ops_;
    ROUTINE_EXC* routines_;
    INSTR_DESCRIPTOR* head_ = nullptr;
    INSTR_DESCRIPTOR* tail_ = nullptr;
    uint32_t* bodyLengths_ = nullptr;  // by routine
    uint64_t budget_ = 0;
    uint64_t spent_ = 0;
};

// The call-link table (kept when present) and a fresh reachability matrix with a row
// per routine.
int prepareCallGraphTables(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    const uint32_t count = pInfo->routineCount;
    // Starts with room for four links per routine. A table kept from earlier retains its capacity
    // and is just marked empty.
    if (pProgram->callLinks == nullptr) {
        void* pLinks = nullptr;
        if (scmAllocateCompilerMemory_exc(pCompiler, 4 * count * sizeof(CALL_LINK_EXC), &pLinks) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pProgram->callLinks = static_cast<CALL_LINK_EXC*>(pLinks);
        pProgram->callLinkCapacity = 4 * count;
    }
    pProgram->callLinkCount = 0;
    // One bit per routine, rounded up to whole words: 33 routines need 2 words per row and 66 in
    // total, and the row of routine 5 starts at word 10.
    const uint32_t words = (count + 31) / 32;
    void* pMatrix = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, count * words * sizeof(uint32_t), &pMatrix) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The old matrix is released after the new one has been obtained, so a failed allocation
    // leaves the existing row pointers valid.
    scmFreeCompilerMemory_exc(pCompiler, pProgram->reachMatrix);
    pProgram->reachMatrix = static_cast<uint32_t*>(pMatrix);
    for (uint32_t r = 0; r < count; ++r) {
        pProgram->routines[r].reachRow = pProgram->reachMatrix + r * words;
    }
    return SCM_STATUS_SUCCESS;
}

// Initialization clears this flag on each record and then computes the call depths, so a flag seen
// here stems from that computation.
bool anyDepthCheck(const SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        if (pInfo->programInfo->routines[r].flags & SCM_ROUTINE_RECURSION) {
            return true;
        }
    }
    return false;
}

int inlineRoutines(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    bool someStay = false;
    const int status = Inliner(pInfo).run(&someStay);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const uint32_t oldCount = pInfo->routineCount;
    ROUTINE_EXC* pRoutines = pInfo->programInfo->routines;
    if (someStay) {
        // The finder resets the flags of labelled routines itself but not those of the main
        // program. Without this, record 0 would keep its old self-call mark and could not show
        // whether it still calls another routine.
        for (uint32_t r = 0; r < oldCount; ++r) {
            pRoutines[r].flags = static_cast<uint8_t>((pRoutines[r].flags & ~SCM_ROUTINE_SELF_CALL) |
                                                      SCM_ROUTINE_AT_LABEL);
        }
        scmFindHirRoutines_exc(pCompiler, pInfo);
        // Runs after the finder has set the new count: if 6 routines shrink to 4, the blocks of
        // records 4 and 5 are freed.
        freeBlocks(pInfo, pInfo->routineCount, oldCount);
    } else {
        // Nothing but the main program is left, so it spans the whole list and no new search is
        // needed.
        freeBlocks(pInfo, 1, oldCount);
        pInfo->routineCount = 1;
        pRoutines[0].firstHir = pInfo->hirHead;
        pRoutines[0].lastHir = lastOfList(pInfo->hirHead);
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmPreTranformHsPhaseToRoutine_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo, uint32_t* pRoutineCount) {
    return PhaseTransform(pInfo).run(pRoutineCount);
}

// The count passed in includes the main program and fixes the capacity of the routine array, with
// 0 treated as 1.
int scmSetupRoutinesWithInlining_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                     uint32_t routineCount) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t count = routineCount != 0 ? routineCount : 1;
    void* pRoutines = nullptr;
    if (scmAllocMem_exc(pCompiler, count * sizeof(ROUTINE_EXC), &pRoutines) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The scratch heap hands the records out zero-filled.
    pProgram->routines = static_cast<ROUTINE_EXC*>(pRoutines);
    pProgram->routineCapacity = count;
    pInfo->routineCount = 1;
    ROUTINE_EXC& main = pProgram->routines[0];
    main.firstHir = pInfo->hirHead;
    // The main program has no label of its own.
    main.label = SCM_NONE;
    // With a single routine there is nothing to find or inline, so this path returns before basic
    // blocks or call-graph tables are allocated.
    if (count == 1) {
        main.lastHir = lastOfList(pInfo->hirHead);
        return SCM_STATUS_SUCCESS;
    }
    // Has to come before initialization, which works on the routineCount found here, not on the
    // capacity.
    scmFindHirRoutines_exc(pCompiler, pInfo);
    if (scmInitializeRoutines_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (anyDepthCheck(pInfo)) {
        return SCM_STATUS_SUCCESS;  // recursion: nothing is inlined
    }
    // Needs the counters that initialization has just zeroed, and must precede the choice, which
    // weighs size against calls. The rewriting of predicate calls happens even when inlining turns
    // out to be disabled.
    gatherCallStatistics(pInfo);
    return chooseInlining(pInfo) ? inlineRoutines(pCompiler, pInfo) : SCM_STATUS_SUCCESS;
}

void scmFindHirRoutines_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo) { RoutineFinder(pInfo).run(); }

// Can be called again on records already set up: block arrays are reused, while graph links, flow
// data, counters and depths return to their starting values. Flags other than the recursion mark
// are kept, so what the finder recorded survives.
int scmInitializeRoutines_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    const uint32_t count = pInfo->routineCount;
    for (uint32_t r = 0; r < count; ++r) {
        ROUTINE_EXC& routine = pProgram->routines[r];
        if (routine.blocks == nullptr) {
            void* pBlocks = nullptr;
            if (scmAllocateCompilerMemory_exc(pCompiler, SCM_BLOCK_GROWTH * sizeof(BASIC_BLOCK), &pBlocks) !=
                SCM_STATUS_SUCCESS) {
                // Routine r has no array yet, so the range ends before it. Arrays kept from an
                // earlier set-up are released too.
                freeBlocks(pInfo, 0, r);
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            routine.blocks = static_cast<BASIC_BLOCK*>(pBlocks);
            routine.blockSlots = SCM_BLOCK_GROWTH;
        } else {
            // Fresh blocks come zeroed, so only blocks kept from an earlier set-up can still
            // be marked valid (and touching every slot of a fresh array costs its pages).
            markBlocksUnused(routine);
        }
        // Entry and exit are initialized for fresh and kept arrays alike, as markBlocksUnused
        // leaves them alone.
        scmInitBasicBlock_exc(&routine.blocks[SCM_BLOCK_ENTRY]);
        scmInitBasicBlock_exc(&routine.blocks[SCM_BLOCK_EXIT]);
        routine.callerHead = SCM_NONE;
        routine.calleeHead = SCM_NONE;
        routine.flow[0] = {};
        routine.flow[1] = {};
        // Points into the record itself, so copying a record to another address would leave the
        // copy referring to the original's flow data.
        routine.flowInfo = &routine.flow[0];
        routine.loopRegGroup = SCM_NONE;
        routine.returnAddrSlot = SCM_NONE;
        routine.returnAddrReg = SCM_NONE;
        routine.flags &= static_cast<uint8_t>(~SCM_ROUTINE_RECURSION);
        routine.callCount = 0;
        routine.condCallCount = 0;
        // SCM_NONE is the starting value for a minimum and 0 for a maximum, so the first depth
        // found can replace either.
        routine.minCallDepth = SCM_NONE;
        routine.maxCallDepth = 0;
        routine.setupWord = SCM_NONE;
    }
    if (count > 1 && prepareCallGraphTables(pInfo) != SCM_STATUS_SUCCESS) {
        // Undoes the block set-up of every routine and drops the link table together with its
        // capacity, so a later set-up allocates both afresh.
        freeBlocks(pInfo, 0, count);
        scmFreeCompilerMemory_exc(pCompiler, pProgram->callLinks);
        pProgram->callLinks = nullptr;
        pProgram->callLinkCapacity = 0;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return scmComputeCallDepth_exc(pInfo);
}

// Keeps the block arrays and their entry and exit blocks, so the next set-up can reuse the memory.
// Routines without an array are skipped.
void scmClearBasicBlockInfo_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        if (routine.blocks != nullptr) {
            markBlocksUnused(routine);
        }
    }
    scmDestroyCallGraph_exc(pInfo);
}

// Empties the graph by resetting the list heads and the link count. The link table and the
// reachability matrix stay allocated, and prepareCallGraphTables reuses the table.
void scmDestroyCallGraph_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        pInfo->programInfo->routines[r].callerHead = SCM_NONE;
        pInfo->programInfo->routines[r].calleeHead = SCM_NONE;
    }
    pInfo->programInfo->callLinkCount = 0;
}
