/*
 * Builds small HIR and MIR programs directly in the compiler's own records. IrProgram only
 * collects instructions at first, in vectors per routine and block; finish() then threads each
 * kind into one list that runs through all routines and derives from it the ends, the block stamps
 * and the target blocks. It therefore has to come last, after the branches are set. HirList
 * instead links each instruction as it is added, starting at the record's head.
 */
#include "compiler/support/ir_builder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/scratch_memory.h"

namespace kqgtest {

namespace {

// A failed allocation is recorded as a test failure, but the function still returns, with whatever
// pMemory then holds.
void* scratch(SCM_SHADER_INFO_EXC* pInfo, size_t bytes) {
    void* pMemory = nullptr;
    EXPECT_EQ(scmAllocMem_exc(pInfo->compilerInfo, static_cast<uint32_t>(bytes), &pMemory), 0);
    return pMemory;
}

// Links the instructions in order after pLast and stamps them with routine and block.
template <typename T>
void chain(const std::vector<T*>& insts, T*& pLast, T* T::*next, T* T::*prev, uint32_t routine, uint32_t block) {
    // pLast belongs to the caller and survives from call to call, so the first instruction of a
    // block is joined to the last one of the nearest earlier block that has code, even across
    // routines. An empty vector leaves it alone.
    for (T* p : insts) {
        p->*prev = pLast;
        if (pLast != nullptr) {
            pLast->*next = p;
        }
        p->routineNo = routine;
        p->blockNo = block;
        pLast = p;
    }
}

}  // namespace

IrProgram::IrProgram(SCM_SHADER_INFO_EXC* pInfo, uint32_t routines) : info_(pInfo), routines_(routines) {
    pInfo->routineCount = routines;
    auto* pRoutines = static_cast<ROUTINE_EXC*>(scratch(pInfo, routines * sizeof(ROUTINE_EXC)));
    pInfo->programInfo->routines = pRoutines;
    pInfo->programInfo->routineCapacity = routines;
    for (uint32_t r = 0; r < routines; ++r) {
        // Block arrays are compiler memory: the builders grow them through the context.
        void* pBlocks = nullptr;
        EXPECT_EQ(scmAllocateCompilerMemory_exc(pInfo->compilerInfo, SCM_BLOCK_GROWTH * sizeof(BASIC_BLOCK), &pBlocks),
                  0);
        // A zeroed slot has valid == 0, and that is where walks over a routine's blocks stop.
        // finish() marks the used slots but does not grow the array, so the blocks of one routine
        // must fit in SCM_BLOCK_GROWTH slots, counting those below SCM_BLOCK_FIRST_REAL.
        std::memset(pBlocks, 0, SCM_BLOCK_GROWTH * sizeof(BASIC_BLOCK));
        pRoutines[r].blocks = static_cast<BASIC_BLOCK*>(pBlocks);
        pRoutines[r].blockSlots = SCM_BLOCK_GROWTH;
        // With both heads at SCM_NONE the routine starts with no callers and no callees; finish()
        // adds no call links.
        pRoutines[r].callerHead = SCM_NONE;
        pRoutines[r].calleeHead = SCM_NONE;
    }
}

INSTR_DESCRIPTOR* IrProgram::hir(uint32_t opcode, uint32_t routine) {
    INSTR_DESCRIPTOR* pInst = scmGetHirInstFromFree_exc(info_);
    EXPECT_NE(pInst, nullptr);
    pInst->opcode = opcode;
    routines_[routine].hir.back().push_back(pInst);
    return pInst;
}

MIR_INST_EXC* IrProgram::mir(uint32_t opcodeWord, uint32_t routine) {
    MIR_INST_EXC* pInst = scmGetMirInstFromFree_exc(info_);
    EXPECT_NE(pInst, nullptr);
    scmInitMirInst_exc(pInst);
    pInst->opcodeWord = opcodeWord;
    routines_[routine].mir.back().push_back(pInst);
    return pInst;
}

// HIR and MIR blocks are opened together so that one index names the same block in both; finish()
// walks the two vectors with a single counter.
void IrProgram::newBlock(uint32_t routine) {
    routines_[routine].hir.emplace_back();
    routines_[routine].mir.emplace_back();
}

// Only the instruction pointer is stored here. The target's block number is unknown until finish()
// has stamped it, so targetBlock is filled in there.
void IrProgram::branch(MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo, uint32_t flowKind) {
    pFrom->branchTarget = pTo;
    pFrom->flowKind = flowKind;
    scmSetMirFlag(pTo, SCM_MIRF_BLOCK_START, true);
}

// Each member points to its successor, and the flag says that another one follows. For {a, b, c},
// a and b carry the flag with partners b and c, while c has the flag cleared and a null partner.
void IrProgram::bundle(std::initializer_list<MIR_INST_EXC*> members) {
    for (auto it = members.begin(); it != members.end(); ++it) {
        MIR_INST_EXC* pNext = it + 1 != members.end() ? *(it + 1) : nullptr;
        scmSetMirFlag(*it, SCM_MIRF_BUNDLE, pNext != nullptr);
        (*it)->partner = pNext;
    }
}

void IrProgram::finish() {
    INSTR_DESCRIPTOR* pLastHir = nullptr;
    MIR_INST_EXC* pLastMir = nullptr;
    for (uint32_t r = 0; r < routines_.size(); ++r) {
        ROUTINE_EXC& rec = routine(r);
        const Blocks& blocks = routines_[r];
        rec.blocks[SCM_BLOCK_ENTRY].valid = 1;
        rec.blocks[SCM_BLOCK_EXIT].valid = 1;
        for (uint32_t b = 0; b < blocks.mir.size(); ++b) {
            // The vectors count from 0 but real blocks start at SCM_BLOCK_FIRST_REAL, so the same
            // offset must be used for the slot and for the stamps that chain() writes.
            BASIC_BLOCK& blk = block(r, SCM_BLOCK_FIRST_REAL + b);
            blk.valid = 1;
            const auto& hir = blocks.hir[b];
            const auto& mir = blocks.mir[b];
            chain(hir, pLastHir, &INSTR_DESCRIPTOR::next, &INSTR_DESCRIPTOR::prev, r, SCM_BLOCK_FIRST_REAL + b);
            chain(mir, pLastMir, &MIR_INST_EXC::nextInst, &MIR_INST_EXC::prevInst, r, SCM_BLOCK_FIRST_REAL + b);
            blk.firstHir = hir.empty() ? nullptr : hir.front();
            blk.lastHir = hir.empty() ? nullptr : hir.back();
            blk.firstMir = mir.empty() ? nullptr : mir.front();
            blk.lastMir = mir.empty() ? nullptr : mir.back();
            // The first block with code gives the routine its first instruction, and each later
            // block with code moves its last one. Empty blocks change neither.
            rec.firstHir = rec.firstHir != nullptr ? rec.firstHir : blk.firstHir;
            rec.lastHir = blk.lastHir != nullptr ? blk.lastHir : rec.lastHir;
            rec.firstMir = rec.firstMir != nullptr ? rec.firstMir : blk.firstMir;
            rec.lastMir = blk.lastMir != nullptr ? blk.lastMir : rec.lastMir;
        }
        rec.blockCount = static_cast<uint32_t>(blocks.mir.size());
    }
    // Both heads come from routine 0, so that routine needs code of a kind for the list of that
    // kind to have a head.
    info_->hirHead = routine(0).firstHir;
    info_->programInfo->mirHead = routine(0).firstMir;
    // This needs a pass of its own: a forward branch, or one into a later routine, has a target
    // whose blockNo is stamped only after the branch itself was linked.
    for (const Blocks& blocks : routines_) {
        for (const auto& mir : blocks.mir) {
            for (MIR_INST_EXC* p : mir) {
                p->targetBlock = p->branchTarget != nullptr ? p->branchTarget->blockNo : SCM_NONE;
            }
        }
    }
}

INSTR_DESCRIPTOR* HirList::add(uint32_t opcode) {
    INSTR_DESCRIPTOR* pInst = scmGetHirInstFromFree_exc(info_);
    EXPECT_NE(pInst, nullptr);
    pInst->opcode = opcode;
    // The flags start empty because dst() and src() only ever add their own bit.
    pInst->instFlags = 0;
    pInst->prev = last_;
    if (last_ != nullptr) {
        last_->next = pInst;
    } else {
        info_->hirHead = pInst;
    }
    last_ = pInst;
    return pInst;
}

void HirList::dst(INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum, uint32_t writeMask) {
    pInst->dst[0] = {};
    pInst->dst[0].regType = regType;
    pInst->dst[0].regNum = regNum;
    pInst->dst[0].writeMask = writeMask;
    pInst->instFlags |= SCM_HIR_HAS_DST;
}

void HirList::src(INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t regType, uint32_t regNum) {
    pInst->src[slot] = {};
    pInst->src[slot].regType = regType;
    pInst->src[slot].regNum = regNum;
    for (uint32_t c = 0; c < 4; ++c) {
        // Without this the cleared swizzle would select component 0 for all four channels.
        pInst->src[slot].swizzle[c] = c;
    }
    pInst->instFlags |= scmHirHasSrc(slot);
}

// Reads from the record's head rather than from last_, so it shows the list as a pass has left it.
std::vector<uint32_t> HirList::opcodes() const {
    std::vector<uint32_t> out;
    for (const INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr; p = p->next) {
        out.push_back(p->opcode);
    }
    return out;
}

}  // namespace kqgtest
