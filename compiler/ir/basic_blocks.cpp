/*
 * Cuts each routine's HIR or MIR instruction list into numbered basic blocks and links the MIR
 * blocks into a flow graph. The blocks live in the routine's own array: slot 0 is the entry, slot
 * 1 the exit, code starts at slot 2, and loops over the blocks stop at the first record that is
 * not valid. Build the blocks first, then the graph, which also records loop nesting and ends by
 * removing unreachable blocks. The depth-first walks share the visited marks kept in the records.
 * Destroying the information turns block numbers back into instruction pointers, so that the
 * blocks can be built again.
 */
#include "compiler/ir/basic_blocks.h"

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/routine_access.h"

namespace {

// ---- the block array ----------------------------------------------------------------------

void clearBlockSet(BLOCK_SET_EXC& set) { set = {0, SCM_NONE, SCM_NONE}; }

// Grows the routine's array by `step` records: true on success. New records are not valid.
bool growBlocks(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint32_t step) {
    // A null array counts as zero slots whatever blockSlots says, so the reallocation and the loop
    // behind it both start at slot 0.
    const uint32_t oldSlots = pRoutine->blocks != nullptr ? pRoutine->blockSlots : 0;
    pRoutine->blockSlots = oldSlots;
    if (scmReallocateCompilerMemory_exc(pInfo->compilerInfo, reinterpret_cast<void**>(&pRoutine->blocks),
                                        &pRoutine->blockSlots, step, sizeof(BASIC_BLOCK)) != SCM_STATUS_SUCCESS) {
        return false;
    }
    // The gained slots have to end any loop over the blocks until openBlock initialises them one
    // at a time.
    for (uint32_t b = oldSlots; b < pRoutine->blockSlots; ++b) {
        pRoutine->blocks[b].valid = 0;
    }
    return true;
}

// Makes room for block `index` (64 records at a time) and initialises it.
BASIC_BLOCK* openBlock(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint32_t index) {
    // Growth can move the array, so a block pointer taken before this call may be stale after it.
    // Both builders therefore finish the block they hold before they open the next one.
    while (pRoutine->blocks == nullptr || index >= pRoutine->blockSlots) {
        if (!growBlocks(pInfo, pRoutine, SCM_BLOCK_GROWTH)) {
            return nullptr;
        }
    }
    scmInitBasicBlock_exc(&pRoutine->blocks[index]);
    return &pRoutine->blocks[index];
}

// Blocks 0 and 1 fresh, every other slot invalid: false when the array cannot be had.
bool resetBlocks(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine) {
    if (openBlock(pInfo, pRoutine, SCM_BLOCK_ENTRY) == nullptr || openBlock(pInfo, pRoutine, SCM_BLOCK_EXIT) == nullptr) {
        return false;
    }
    // Without this, records left by a longer earlier build would follow the new last block and be
    // taken for part of the routine.
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < pRoutine->blockSlots; ++b) {
        pRoutine->blocks[b].valid = 0;
    }
    return true;
}

// After a build that used slots up to `last`: a record with valid 0 must follow.
bool terminateBlocks(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint32_t last) {
    // Example: with 64 slots and last 62, slot 63 is already invalid from resetBlocks; with last
    // 63 there is no slot 64 yet, so one record is added.
    return last + 1 < pRoutine->blockSlots || growBlocks(pInfo, pRoutine, 1);
}

// ---- edges and walks ------------------------------------------------------------------------

bool isWalkable(const ROUTINE_EXC* pRoutine, uint32_t block) {
    return scmIsBlock(pRoutine, block) && !pRoutine->blocks[block].removed;
}

// Depth-first from start, successor 0 before successor 1, over blocks not yet visited:
// enter(b) when b is first reached, leave(b) when both its successors are done. The walk
// keeps its path in the blocks themselves, so that long chains need no stack.
template <typename Enter, typename Leave>
void depthFirst(ROUTINE_EXC* pRoutine, int32_t start, Enter enter, Leave leave) {
    const auto first = static_cast<uint32_t>(start);
    // The visited marks are not cleared here. A caller that wants a full walk clears them first;
    // blocks marked by an earlier walk are passed over, along with whatever can be reached only
    // through them.
    if (!isWalkable(pRoutine, first) || pRoutine->blocks[first].visited) {
        return;
    }
    // The array pointer is held for the whole walk, so enter and leave must not open blocks or
    // grow the array.
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    auto reach = [&](uint32_t block, uint32_t parent) {
        pBlocks[block].visited = 1;
        pBlocks[block].walkParent = parent;
        pBlocks[block].walkSlot = 0;
        enter(block);
    };
    reach(first, SCM_NONE);
    for (uint32_t current = first; current != SCM_NONE;) {
        BASIC_BLOCK& block = pBlocks[current];
        // walkSlot is the number of successors already tried. Example: 2 leads to 3 and 4, both
        // lead to 5, and 5 leads nowhere: enter runs for 2, 3, 5, 4 and leave for 5, 3, 4, 2.
        // Block 4 finds 5 visited and does not enter it again.
        if (block.walkSlot < 2) {
            const uint32_t next = block.succ[block.walkSlot++];
            if (isWalkable(pRoutine, next) && !pBlocks[next].visited) {
                reach(next, current);
                current = next;
            }
            continue;
        }
        leave(current);
        current = block.walkParent;
    }
}

// Appends at the caller's count, which is not reset here; the array must have room for every block
// the walk can still reach.
void appendOrder(BLOCKFLOW_EXC* pOrder, int32_t* pCount, uint32_t block) {
    pOrder[*pCount].blockIndex = static_cast<int32_t>(block);
    ++*pCount;
}

// ---- shared by the builders -----------------------------------------------------------------

bool isHirCall(uint32_t opcode) {
    return opcode == SCM_OP_CALL || opcode == SCM_OP_CALLNZ || opcode == SCM_OP_DX10_CALL ||
           opcode == SCM_OP_DX10_CALLC;
}

bool isHirCallOrReturn(uint32_t opcode) {
    return isHirCall(opcode) || opcode == SCM_OP_RET || opcode == SCM_OP_DX10_RET || opcode == SCM_OP_DX10_RETC;
}

bool isMirCall(const MIR_INST_EXC* pInst) {
    return pInst->flowKind == SCM_FLOW_CALL || pInst->flowKind == SCM_FLOW_COND_CALL;
}

// Goes by an attribute bit of the opcode word, while the call and return tests go by flowKind.
bool isBranchClass(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_BRANCH) != 0; }

// The call link of a HIR call at the start of a block, when its label names a routine.
int addHirCallLink(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, const INSTR_DESCRIPTOR* pCall, uint32_t block) {
    // SCM_OP_DX10_CALLC is the one call whose label is its second operand; the other three have it
    // first. The label number is relative to labelBase.
    const VSSOURCE_tag& label = pCall->src[pCall->opcode == SCM_OP_DX10_CALLC ? 1 : 0];
    const uint32_t callee = scmFindRoutineIndexForLabel_exc(pInfo, label.regNum + pInfo->labelBase);
    // A label that names no routine is not an error: the call simply gets no link.
    if (callee >= pInfo->routineCount) {
        return SCM_STATUS_SUCCESS;
    }
    return scmAddCallLink_exc(pInfo, routine, callee, block);
}

// A call link for every routine that a MIR call at the start of a block can reach.
int addMirCallLinks(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, const MIR_INST_EXC* pCall, uint32_t block) {
    return scmForEachCalleeOfCall(pInfo, pCall,
                                  [&](uint32_t callee) { return scmAddCallLink_exc(pInfo, routine, callee, block); });
}

// The block of the routine that begins with the instruction, or SCM_NONE.
uint32_t blockBeginningWith(const ROUTINE_EXC* pRoutine, uint32_t routine, const MIR_INST_EXC* pInst) {
    // The instruction's routineNo and blockNo are only a hint, so they are checked against the
    // block's firstMir. An instruction in the middle of a block, or in another routine, gives
    // SCM_NONE.
    if (pInst->routineNo != routine || !scmIsBlock(pRoutine, pInst->blockNo) ||
        pInst->blockNo < SCM_BLOCK_FIRST_REAL || pRoutine->blocks[pInst->blockNo].firstMir != pInst) {
        return SCM_NONE;
    }
    return pInst->blockNo;
}

// ---- MIR block builder ------------------------------------------------------------------------

constexpr uint32_t kSplitAfter = 499;          // instructions of ordinary code in one block
constexpr uint32_t kSplitAfterUnrolled = 749;  // instructions of unrolled code in one block
constexpr uint32_t kSplitCopies = 27;          // unrolled copies in one block

// Builds the blocks in one pass over the instructions, holding one open block at a time. step()
// decides whether an instruction joins that block or starts the next; open() resets the per-block
// fields from length_ to hasBranch_, and close() records how the block ends. An object serves for
// a single build().
class MirBlockBuilder {
public:
    MirBlockBuilder(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, ROUTINE_EXC* pRoutine, bool split)
        : info_(pInfo), routineIndex_(routine), routine_(pRoutine), split_(split) {}

    int build() {
        if (!resetBlocks(info_, routine_)) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // Has to come before the cutting pass, because it marks the break targets as block starts
        // and the pass reads those marks.
        if (info_->programInfo->hasCondFlow) {
            retargetBreaks();
        }
        MIR_INST_EXC* pFirst = routine_->firstMir;
        int status = open(pFirst, 0);
        for (MIR_INST_EXC* pPrev = pFirst; status == SCM_STATUS_SUCCESS && pPrev != routine_->lastMir;) {
            MIR_INST_EXC* pCur = pPrev->nextInst;
            if (pCur == nullptr) {
                break;
            }
            status = step(pPrev, pCur);
            pPrev = pCur;
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        close(routine_->lastMir);
        // Blocks are numbered from 2, so with real blocks 2, 3 and 4 the last number is 4 and the
        // count is 3. Elsewhere the last block is found again as blockCount + 1.
        routine_->blockCount = current_ - 1;
        if (!terminateBlocks(info_, routine_, current_)) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // Runs after the pass because a forward branch can only be resolved once the block it
        // leads to exists.
        markSamplesAndTargets();
        // Set last: markTailCall reads this flag during the pass to tell the first build from
        // later ones.
        routine_->flags |= SCM_ROUTINE_MIR_BLOCKS;
        return SCM_STATUS_SUCCESS;
    }

private:
    // With flow control, a loop break jumps to where its break target says.
    void retargetBreaks() {
        scmForEachMirOfRoutine(routine_, [](MIR_INST_EXC* p) {
            if (p->flowKind == SCM_FLOW_BREAK && p->breakTarget != nullptr) {
                p->branchTarget = p->breakTarget;
                scmSetMirFlag(p->breakTarget, SCM_MIRF_BLOCK_START, true);
            }
        });
    }

    int step(MIR_INST_EXC* pPrev, MIR_INST_EXC* pCur) {
        const bool splitAfterPrev = !scmMirFlag(pPrev, SCM_MIRF_NO_SPLIT_AFTER);
        // A marked start, a call or a return cuts even behind an instruction flagged
        // SCM_MIRF_NO_SPLIT_AFTER; a branch earlier in the block does not. hasBranch_ stays set,
        // so the cut then waits for the first instruction whose predecessor allows it.
        const bool required = scmMirFlag(pCur, SCM_MIRF_BLOCK_START) || scmIsCallOrReturnFlow(pCur->flowKind) ||
                              (hasBranch_ && splitAfterPrev);
        const bool optional = !required && split_ && splitAfterPrev &&
                              scmMirFlag(pCur, SCM_MIRF_MAY_START_BLOCK) && longEnough(pPrev, pCur);
        if (required || optional) {
            close(pPrev);
            markTailCall(pCur);
            // splitRun numbers the pieces of one stretch of straight code: a required cut restarts
            // it at 0, and optional cuts after it give 1, 2 and so on.
            return open(pCur, required ? 0 : splitRun_ + 1);
        }
        ++length_;
        add(pCur);
        return SCM_STATUS_SUCCESS;
    }

    // The optional split of long straight code, and of code from unrolled loops when its
    // copy number has moved far from the block's first.
    bool longEnough(const MIR_INST_EXC* pPrev, const MIR_INST_EXC* pCur) const {
        // In unrolled code either the length or the copy number can ask for a split. With first
        // copy 3, copy 30 stays (difference 27) and copy 31 starts a new block (28). An
        // instruction behind the unrolled code has copy number SCM_NONE, and the unsigned
        // difference to 3 is then huge, so it splits as well.
        if (pPrev->unrollCopy != SCM_NONE) {
            return length_ > kSplitAfterUnrolled || pCur->unrollCopy - firstCopy_ > kSplitCopies;
        }
        // Ordinary code splits once the block holds 500 instructions, or at once where unrolled
        // code begins, so that the new block takes its firstCopy_ from that code.
        return length_ > kSplitAfter || pCur->unrollCopy != SCM_NONE;
    }

    int open(MIR_INST_EXC* pFirst, uint32_t splitRun) {
        // A null block_ marks the first call, which takes slot 2; each later call takes the next
        // slot, so block numbers follow program order. The flow graph relies on this when it
        // treats b + 1 as the fall-through.
        current_ = block_ == nullptr ? SCM_BLOCK_FIRST_REAL : current_ + 1;
        block_ = openBlock(info_, routine_, current_);
        if (block_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        block_->firstMir = pFirst;
        block_->splitRun = splitRun;
        splitRun_ = splitRun;
        length_ = 1;
        firstCopy_ = pFirst->unrollCopy;
        // The old block number has to be read before add() overwrites it, and hasBranch_ cleared
        // before add() may set it again.
        firstOldBlock_ = pFirst->blockNo;
        hasBranch_ = false;
        add(pFirst);
        // step() starts a new block at every call, so looking at a block's first instruction finds
        // each MIR call of the routine.
        return isMirCall(pFirst) ? addMirCallLinks(info_, routineIndex_, pFirst, current_) : SCM_STATUS_SUCCESS;
    }

    // A call met while the blocks of a subroutine are built the first time learns
    // whether it is a tail call.
    void markTailCall(MIR_INST_EXC* pCall) {
        // Routine 0 is the main program and is left out. The flag is still clear during a first
        // build because build() sets it only at its end.
        if (isMirCall(pCall) && routineIndex_ != 0 && !(routine_->flags & SCM_ROUTINE_MIR_BLOCKS)) {
            scmSetMirFlag(pCall, SCM_MIRF_TAIL_CALL, scmIsTailCall_exc(info_, pCall) != 0);
        }
    }

    void add(MIR_INST_EXC* pInst) {
        // Marks the block as changed when its instructions come from different earlier blocks. The
        // comparison needs the old blockNo, so it must stay ahead of the assignment below.
        if (pInst->blockNo != firstOldBlock_) {
            block_->changed = 1;
        }
        pInst->routineNo = routineIndex_;
        pInst->blockNo = current_;
        hasBranch_ = hasBranch_ || isBranchClass(pInst);
    }

    // The flow graph picks the block's successors from the flowType copied here, so the last
    // instruction has to be final by the time this runs.
    void close(MIR_INST_EXC* pLast) {
        block_->lastMir = pLast;
        block_->flowType = pLast->flowKind;
        block_->lastFlagA = scmMirFlag(pLast, SCM_MIRF_REMOVABLE_LOOP_BRANCH);
        block_->lastFlagB = scmMirFlag(pLast, SCM_MIRF_BLOCK_FLAG_B);
        block_->reservedAfterBuild = 0;
    }

    void markSamplesAndTargets() {
        scmForEachMirOfRoutine(routine_, [&](MIR_INST_EXC* p) {
            const uint32_t opcode = scmEUOpcode(p->opcodeWord);
            if (opcode >= 0x0F00 && opcode <= 0x0FFF) {
                routine_->blocks[SCM_BLOCK_ENTRY].hasSample = 1;
                routine_->hasSample = 1;
            }
            // Calls and returns are left out; calls are recorded as call links instead. A target
            // that begins no block of this routine gives SCM_NONE.
            if (p->branchTarget != nullptr && !scmIsCallOrReturnFlow(p->flowKind)) {
                p->targetBlock = blockBeginningWith(routine_, routineIndex_, p->branchTarget);
            }
        });
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routineIndex_;
    ROUTINE_EXC* routine_;
    bool split_;
    BASIC_BLOCK* block_ = nullptr;
    uint32_t current_ = SCM_BLOCK_FIRST_REAL;
    uint32_t splitRun_ = 0;
    uint32_t length_ = 0;
    uint32_t firstCopy_ = SCM_NONE;
    uint32_t firstOldBlock_ = SCM_NONE;
    bool hasBranch_ = false;
};

// ---- flow graph -------------------------------------------------------------------------------

bool isCallOrReturnBlock(const BASIC_BLOCK& block) { return scmIsCallOrReturnFlow(block.flowType); }

// Tells whether a block with a branch target can also run on into the next block. lastMir must not
// be null, which connect() checks before it asks.
bool isTwoWay(const BASIC_BLOCK& block) {
    switch (block.flowType) {
    case SCM_FLOW_IF_BOOL:
    case SCM_FLOW_IF_UNIFORM:
    case SCM_FLOW_IF_COMPARE:
    case SCM_FLOW_IF_PREDICATE:
    case SCM_FLOW_LOOP:
    case SCM_FLOW_REP:
    case SCM_FLOW_SWITCH:
    case SCM_FLOW_BRANCH_A:
    case SCM_FLOW_BRANCH_B:
        return true;
    case SCM_FLOW_LOOP_END: {
        // A loop end is two-way only if its whole opcode word equals one of these four conditional
        // forms; otherwise it jumps back unconditionally and gets a single edge.
        const uint32_t word = block.lastMir->opcodeWord;
        return word == EU_IFANY || word == EU_IFALL || word == EU_IFANYI || word == EU_IFALLI;
    }
    default:
        return false;
    }
}

// The headers of the loops around the block being looked at; the bottom entry, block 0,
// heads the routine's outermost level.
class LoopStack {
public:
    uint32_t top() const { return entries_[depth_]; }
    uint32_t depth() const { return depth_; }
    // Refuses a header beyond SCM_MAX_LOOP_NESTING instead of overwriting the array; connect()
    // turns that into SCM_STATUS_INVALID and the build stops.
    bool push(uint32_t header) {
        if (depth_ == SCM_MAX_LOOP_NESTING) {
            return false;
        }
        entries_[++depth_] = header;
        return true;
    }
    // A loop end without its head leaves the outermost level in place.
    void pop() { depth_ = depth_ > 0 ? depth_ - 1 : 0; }

private:
    uint32_t entries_[SCM_MAX_LOOP_NESTING + 1] = {SCM_BLOCK_ENTRY};
    uint32_t depth_ = 0;
};

// Visits the blocks in number order, which must be program order, and gives each its loop place
// and its outgoing edges. It adds to the edge and nesting lists it finds, so it expects blocks
// fresh from a builder.
class FlowGraphBuilder {
public:
    FlowGraphBuilder(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, ROUTINE_EXC* pRoutine)
        : info_(pInfo), routineIndex_(routine), routine_(pRoutine) {}

    int build() {
        int status = edge(SCM_BLOCK_ENTRY, SCM_BLOCK_FIRST_REAL, 0);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && scmIsBlock(routine_, b); ++b) {
            // nest() goes before connect(), which pushes and pops loop levels. A loop head
            // therefore belongs to the level around it, and a loop end still belongs to its own
            // loop.
            nest(b);
            status = connect(b);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = closeDeadEnd();
        }
        if (status == SCM_STATUS_SUCCESS) {
            // Only now are all edges in place; removing blocks earlier could drop code that a
            // later block jumps to.
            scmRemoveUnreachableBasicBlocks_exc(info_, routineIndex_);
        }
        return status;
    }

private:
    int edge(uint32_t from, uint32_t to, uint32_t slot) {
        return scmAddFlowGraphEdge_exc(info_, from, to, slot, routineIndex_);
    }

    // The block's place in the loop nest: depth, enclosing header, and a place at the
    // head of the header's list (so the lists come out in reverse order).
    void nest(uint32_t b) {
        // Example: 3 is a loop head, 4 its body, 5 its end. Blocks 2, 3 and 6 get depth 0 and
        // header 0; 4 and 5 get depth 1 and header 3. The list of 3 then reads 5, 4 and that of
        // block 0 reads 6, 3, 2.
        BASIC_BLOCK& block = routine_->blocks[b];
        BASIC_BLOCK& header = routine_->blocks[loops_.top()];
        block.loopDepth = loops_.depth();
        block.nextSibling = header.firstNested;
        header.firstNested = b;
        block.loopHeader = loops_.top();
    }

    int connect(uint32_t b) {
        BASIC_BLOCK& block = routine_->blocks[b];
        MIR_INST_EXC* pLast = block.lastMir;
        // A loop head without a branch target also takes this way out, so it opens no loop level.
        if (pLast == nullptr || pLast->branchTarget == nullptr || isCallOrReturnBlock(block)) {
            return fallThrough(b);
        }
        pLast->targetBlock = blockBeginningWith(routine_, routineIndex_, pLast->branchTarget);
        int status = SCM_STATUS_SUCCESS;
        // Slot 0 is the fall-through and slot 1 the taken branch: an if in block 3 that jumps to 6
        // gets successors 4 and 6. Walks try slot 0 first and so follow program order. A block
        // that always jumps has its target in slot 0.
        if (isTwoWay(block)) {
            status = edge(b, b + 1, 0);
            if (status == SCM_STATUS_SUCCESS) {
                status = edge(b, pLast->targetBlock, 1);
            }
        } else {
            status = edge(b, pLast->targetBlock, 0);
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        switch (block.flowType) {
        case SCM_FLOW_LOOP:
        case SCM_FLOW_REP:
            return loops_.push(b) ? SCM_STATUS_SUCCESS : SCM_STATUS_INVALID;
        case SCM_FLOW_LOOP_END:
        case SCM_FLOW_REP_END:
            loops_.pop();
            break;
        case SCM_FLOW_BREAK:
            // The mark goes to the innermost open loop; a break outside any loop marks the entry
            // block.
            routine_->blocks[loops_.top()].containsBreak = 1;
            break;
        default:
            break;
        }
        return SCM_STATUS_SUCCESS;
    }

    // Without a branch target (or ending in a call) a block falls through; a return leaves
    // for the exit block, or for the end-of-program block that closes the routine.
    int fallThrough(uint32_t b) {
        if (routine_->blocks[b].flowType != SCM_FLOW_RETURN) {
            return edge(b, b + 1, 0);
        }
        // The number of the routine's last block. That block itself never takes the edge to last,
        // since the edge would lead to itself.
        const uint32_t last = routine_->blockCount + 1;
        if (b < last && scmIsBlock(routine_, last) && routine_->blocks[last].flowType == SCM_FLOW_END) {
            return edge(b, last, 0);
        }
        return edge(b, SCM_BLOCK_EXIT, 0);
    }

    // The first block left without any successor leads to the exit block.
    int closeDeadEnd() {
        // This is usually the closing block: its fall-through edge to b + 1 names no block, so
        // scmAddFlowGraphEdge_exc added nothing for it.
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(routine_, b); ++b) {
            const BASIC_BLOCK& block = routine_->blocks[b];
            if (block.succ[0] == SCM_NONE && block.succ[1] == SCM_NONE) {
                return edge(b, SCM_BLOCK_EXIT, 0);
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routineIndex_;
    ROUTINE_EXC* routine_;
    LoopStack loops_;
};

// ---- HIR blocks ---------------------------------------------------------------------------------

bool opensHirBlock(uint32_t opcode) {
    // Instructions where paths meet or a jump arrives; they must come first in a block even when
    // the instruction before them just runs on.
    switch (opcode) {
    case SCM_OP_ELSE:
    case SCM_OP_DX10_ELSE:
    case SCM_OP_ENDIF:
    case SCM_OP_DX10_ENDIF:
    case SCM_OP_ENDLOOP:
    case SCM_OP_DX10_ENDLOOP:
    case SCM_OP_ENDREP:
    case SCM_OP_DX10_CASE:
    case SCM_OP_DX10_DEFAULT:
    case SCM_OP_DX10_ENDSWITCH:
        return true;
    default:
        return false;
    }
}

// Instructions behind which control may go elsewhere, so whatever follows them starts a new block.
bool closesHirBlock(uint32_t opcode) {
    switch (opcode) {
    case SCM_OP_IF:
    case SCM_OP_IFC:
    case SCM_OP_DX10_IF:
    case SCM_OP_BREAK:
    case SCM_OP_DX10_BREAK:
    case SCM_OP_BREAKC:
    case SCM_OP_DX10_BREAKC:
    case SCM_OP_LOOP:
    case SCM_OP_DX10_LOOP:
    case SCM_OP_REP:
    case SCM_OP_CONTINUE:
    case SCM_OP_DX10_CONTINUE:
    case SCM_OP_DX10_SWITCH:
        return true;
    default:
        // Calls and returns close a block here, and the builder also starts one at them, so each
        // stands alone in its block. The exception is one that ends routine 0.
        return isHirCallOrReturn(opcode);
    }
}

}  // namespace

void scmInitBasicBlock_exc(BASIC_BLOCK* pBlock) {
    scmClearRecord(pBlock);
    // Clearing alone is not enough: 0 is the number of the entry block, so the link fields set
    // below need SCM_NONE to mean empty. Filling preds with 0xFF bytes makes every entry SCM_NONE,
    // which is what scmAddFlowGraphEdge_exc takes for a free place.
    pBlock->valid = 1;
    pBlock->succ[0] = SCM_NONE;
    pBlock->succ[1] = SCM_NONE;
    scmFillRecord(&pBlock->preds, 0xFF);
    pBlock->firstNested = SCM_NONE;
    pBlock->nextSibling = SCM_NONE;
    pBlock->returnChain = SCM_NONE;
    pBlock->loopHeader = SCM_NONE;
    clearBlockSet(pBlock->postDominators);
    clearBlockSet(pBlock->immediatePostDominator);
    clearBlockSet(pBlock->controlDependence);
    clearBlockSet(pBlock->kSet);
    pBlock->initialMark = 1;
}

int scmAddFlowGraphEdge_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t from, uint32_t to, uint32_t slot, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    // A missing block counts as success without an edge, so callers may pass b + 1 behind the last
    // block or an unresolved target.
    if (!scmIsBlock(pRoutine, from) || !scmIsBlock(pRoutine, to) || slot > 1) {
        return SCM_STATUS_SUCCESS;
    }
    BASIC_BLOCK& source = pRoutine->blocks[from];
    BASIC_BLOCK& target = pRoutine->blocks[to];
    // The successor is written only once a predecessor place is found, so a full list fails with
    // both blocks unchanged. If both slots of a block lead to the same target, its number stands
    // in that list twice.
    for (uint32_t& pred : target.preds) {
        if (pred == SCM_NONE) {
            pred = from;
            source.succ[slot] = to;
            // Takes the target's marks as they are at this moment; marks the target gains later
            // are not carried back to the source.
            source.succHasSample |= target.hasSample | target.succHasSample;
            return SCM_STATUS_SUCCESS;
        }
    }
    return SCM_STATUS_OUT_OF_MEMORY;
}

void scmRemoveFlowGraphEdge_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t from, uint32_t to, uint32_t slot,
                                uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, from) || !scmIsBlock(pRoutine, to) || slot > 1) {
        return;
    }
    // The slot is cleared without comparing it to the target, so the caller must pass the slot
    // that really holds this edge.
    pRoutine->blocks[from].succ[slot] = SCM_NONE;
    // Removes one entry only, because a second one belongs to the other slot's edge. The gap stays
    // in the list, so readers have to skip SCM_NONE instead of stopping at it.
    for (uint32_t& pred : pRoutine->blocks[to].preds) {
        if (pred == from) {
            pred = SCM_NONE;
            return;
        }
    }
}

// Lists each block ahead of the blocks first reached through it. The caller clears the visited
// marks and sets the count beforehand.
void scmFlowGraphPreOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int32_t start, BLOCKFLOW_EXC* pOrder,
                              int32_t* pCount) {
    depthFirst(scmRoutineAt(pInfo, routine), start, [&](uint32_t b) { appendOrder(pOrder, pCount, b); },
               [](uint32_t) {});
}

void scmFlowGraphPreOrderSCOPE_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int32_t start, BLOCKFLOW_EXC* pOrder,
                                   int32_t* pCount, uint32_t, uint32_t) {
    scmFlowGraphPreOrder_exc(pInfo, routine, start, pOrder, pCount);
}

// Lists a block once the walk is done with its successors. It needs the same preparation as the
// pre-order walk.
void scmFlowGraphPostOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int32_t start, BLOCKFLOW_EXC* pOrder,
                               int32_t* pCount) {
    depthFirst(scmRoutineAt(pInfo, routine), start, [](uint32_t) {},
               [&](uint32_t b) { appendOrder(pOrder, pCount, b); });
}

// Its only result is the visited marks, which scmRemoveUnreachableBasicBlocks_exc reads
// afterwards.
void scmTraverseFlowGraphForReachability_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int32_t start) {
    depthFirst(scmRoutineAt(pInfo, routine), start, [](uint32_t) {}, [](uint32_t) {});
}

int scmIsBasicBlockLoopBodyOf_exc(BASIC_BLOCK* pBlocks, uint32_t target, uint32_t header) {
    for (uint32_t b = pBlocks[header].firstNested; b != SCM_NONE;) {
        if (b == target) {
            return 1;
        }
        b = pBlocks[b].firstNested != SCM_NONE ? pBlocks[b].firstNested : pBlocks[b].nextSibling;
    }
    return 0;
}

uint32_t scmGetHIRFlowType(const INSTR_DESCRIPTOR* pInst) {
    switch (pInst->opcode) {
    case SCM_OP_IF:
        return SCM_FLOW_IF_BOOL;
    // An ifc is uniform only when both operands are float constants; a single operand of another
    // type makes it a comparison.
    case SCM_OP_IFC:
        return pInst->src[0].regType == SCM_HIR_FLOAT_CONST && pInst->src[1].regType == SCM_HIR_FLOAT_CONST
                   ? SCM_FLOW_IF_UNIFORM
                   : SCM_FLOW_IF_COMPARE;
    case SCM_OP_DX10_IF:
        return SCM_FLOW_IF_COMPARE;
    case SCM_OP_ELSE:
    case SCM_OP_DX10_ELSE:
        return SCM_FLOW_ELSE;
    case SCM_OP_LOOP:
    case SCM_OP_DX10_LOOP:
        return SCM_FLOW_LOOP;
    case SCM_OP_ENDLOOP:
    case SCM_OP_DX10_ENDLOOP:
        return SCM_FLOW_LOOP_END;
    case SCM_OP_REP:
        return SCM_FLOW_REP;
    case SCM_OP_ENDREP:
        return SCM_FLOW_REP_END;
    case SCM_OP_BREAK:
    case SCM_OP_BREAKC:
    case SCM_OP_DX10_BREAK:
    case SCM_OP_DX10_BREAKC:
        return SCM_FLOW_BREAK;
    case SCM_OP_CONTINUE:
    case SCM_OP_DX10_CONTINUE:
        return SCM_FLOW_CONTINUE;
    // The switch, its cases and its end share one flow type; only the default label has its own.
    case SCM_OP_DX10_SWITCH:
    case SCM_OP_DX10_CASE:
    case SCM_OP_DX10_ENDSWITCH:
        return SCM_FLOW_SWITCH;
    case SCM_OP_DX10_DEFAULT:
        return SCM_FLOW_DEFAULT;
    case SCM_OP_CALL:
    case SCM_OP_DX10_CALL:
        return SCM_FLOW_CALL;
    case SCM_OP_CALLNZ:
    case SCM_OP_DX10_CALLC:
        return SCM_FLOW_COND_CALL;
    case SCM_OP_RET:
    case SCM_OP_DX10_RET:
    case SCM_OP_DX10_RETC:
        return SCM_FLOW_RETURN;
    default:
        return SCM_FLOW_NONE;
    }
}

int scmBuildHIRBasicBlocks_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    // The array is about to hold HIR blocks, so the next MIR build counts as a first build again
    // and decides about tail calls anew.
    pRoutine->flags &= static_cast<uint8_t>(~SCM_ROUTINE_MIR_BLOCKS);
    INSTR_DESCRIPTOR* pFirst = pRoutine->firstHir;
    if (pFirst == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    if (!resetBlocks(pInfo, pRoutine)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    uint32_t current = SCM_BLOCK_FIRST_REAL;
    BASIC_BLOCK* pBlock = openBlock(pInfo, pRoutine, current);
    if (pBlock == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pBlock->firstHir = pFirst;
    pFirst->routineNo = routine;
    pFirst->blockNo = current;
    int status = isHirCall(pFirst->opcode) ? addHirCallLink(pInfo, routine, pFirst, current) : SCM_STATUS_SUCCESS;
    for (INSTR_DESCRIPTOR* pPrev = pFirst; status == SCM_STATUS_SUCCESS && pPrev != pRoutine->lastHir;) {
        INSTR_DESCRIPTOR* pCur = pPrev->next;
        if (pCur == nullptr) {
            break;
        }
        // A call or return that ends the main program gets no block of its own on that account; it
        // stays with the code before it unless that code closes a block.
        const bool finalOfMain = routine == 0 && pCur == pRoutine->lastHir;
        if (opensHirBlock(pCur->opcode) || (isHirCallOrReturn(pCur->opcode) && !finalOfMain) ||
            closesHirBlock(pPrev->opcode)) {
            // The old block is completed before openBlock, which may move the array and leave
            // pBlock stale.
            pBlock->lastHir = pPrev;
            pBlock->flowType = scmGetHIRFlowType(pCur);
            pBlock = openBlock(pInfo, pRoutine, ++current);
            if (pBlock == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            pBlock->firstHir = pCur;
            if (isHirCall(pCur->opcode)) {
                status = addHirCallLink(pInfo, routine, pCur, current);
            }
        }
        pCur->routineNo = routine;
        pCur->blockNo = current;
        pPrev = pCur;
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pBlock->lastHir = pRoutine->lastHir;
    pBlock->flowType = scmGetHIRFlowType(pRoutine->lastHir);
    pRoutine->blockCount = current - 1;
    // A failed last growth leaves the array ending at its capacity, which walks respect.
    terminateBlocks(pInfo, pRoutine, current);
    return SCM_STATUS_SUCCESS;
}

// A nonzero split also allows cuts in long straight code and unrolled loops; with 0 only the
// required cuts are made. A routine without MIR succeeds and keeps its array untouched.
int scmBuildBasicBlocks_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int split) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr || pRoutine->firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    return MirBlockBuilder(pInfo, routine, pRoutine, split != 0).build();
}

// Needs the routine's blocks to be built already; without a block 2 there is nothing to link and
// the call succeeds.
int scmBuildFlowGraph_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_FIRST_REAL)) {
        return SCM_STATUS_SUCCESS;
    }
    return FlowGraphBuilder(pInfo, routine, pRoutine).build();
}

void scmRemoveUnreachableBasicBlocks_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_FIRST_REAL)) {
        return;
    }
    // Only real blocks are cleared and examined, so the entry and exit blocks are never removed.
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
        pRoutine->blocks[b].visited = 0;
    }
    scmTraverseFlowGraphForReachability_exc(pInfo, routine, SCM_BLOCK_FIRST_REAL);
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
        BASIC_BLOCK& block = pRoutine->blocks[b];
        // Blocks removed by an earlier call are passed over, so their edges and instructions are
        // not handled twice.
        if (block.visited || block.removed) {
            continue;
        }
        // The record stays valid and keeps its number, so loops over the blocks do not stop at it
        // and other block numbers still hold; walks skip it through isWalkable.
        block.removed = 1;
        if (block.flowType == SCM_FLOW_LOOP_END || block.flowType == SCM_FLOW_REP_END) {
            pInfo->programInfo->loopEndsIntact = 0;
        }
        // Takes the block out of its successors' lists, one entry per slot, so that a successor
        // reached through both slots loses both entries.
        for (uint32_t successor : block.succ) {
            if (BASIC_BLOCK* pSuccessor = scmBlockAt(pRoutine, successor)) {
                for (uint32_t& pred : pSuccessor->preds) {
                    if (pred == b) {
                        pred = SCM_NONE;
                        break;
                    }
                }
            }
        }
        // Ends only because scmDeleteMirInst_exc moves block.firstMir on to the next instruction
        // as it deletes.
        while (block.firstMir != nullptr) {
            scmDeleteMirInst_exc(pInfo, routine, &block, block.firstMir);
        }
    }
}

// Branches name their targets by block number while the graph exists. Those numbers mean nothing
// once the records are invalid, so each branch first gets a pointer to its target's present first
// instruction.
void scmDestroyBasicBlockAndFlowGraphInfo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            if (!block.removed && block.firstMir != nullptr) {
                scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
                    const BASIC_BLOCK* pTarget = scmBlockAt(pRoutine, p->targetBlock);
                    // Calls and returns keep their branchTarget, and so does a branch whose target
                    // block has no instructions left.
                    if (isBranchClass(p) && !scmIsCallOrReturnFlow(p->flowKind) && pTarget != nullptr &&
                        pTarget->firstMir != nullptr) {
                        p->branchTarget = pTarget->firstMir;
                        // Makes the next MIR build start a block at the target, without which the
                        // branch could not be resolved to a block number again.
                        scmSetMirFlag(p->branchTarget, SCM_MIRF_BLOCK_START, true);
                    }
                });
            }
        }
        // Cleared in a second sweep: the first stops at the first invalid block.
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; pRoutine != nullptr && pRoutine->blocks != nullptr &&
                                                b < pRoutine->blockSlots;
             ++b) {
            pRoutine->blocks[b].valid = 0;
        }
    }
}
