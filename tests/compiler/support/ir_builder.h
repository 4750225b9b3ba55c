// Small HIR and MIR test programs, a few lines each:
//
//   IrProgram p(info(), 1);                  // one routine
//   MIR_INST_EXC* a = p.mir(EU_FMOV);        // block 2 of routine 0
//   MIR_INST_EXC* br = p.mir(EU_B);
//   p.newBlock();
//   MIR_INST_EXC* t = p.mir(EU_FADD);        // block 3
//   p.branch(br, t);
//   p.finish();                              // lists, routine and block ends, indices, flags
//
// Instructions come from the record's pools, routines from its scratch heap, block arrays
// from the context (the builders grow them; CompilerTest releases them).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"

namespace kqgtest {

class IrProgram {
public:
    IrProgram(SCM_SHADER_INFO_EXC* pInfo, uint32_t routines);

    // Appends an instruction to the current block of the routine.
    INSTR_DESCRIPTOR* hir(uint32_t opcode, uint32_t routine = 0);
    MIR_INST_EXC* mir(uint32_t opcodeWord, uint32_t routine = 0);
    // The next instruction of the routine opens a new block.
    void newBlock(uint32_t routine = 0);
    // `from` branches to `to` (flow kind 1 unless given).
    void branch(MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo, uint32_t flowKind = 1);
    // Marks the instructions as one bundle, in order.
    void bundle(std::initializer_list<MIR_INST_EXC*> members);
    // Links the lists routine by routine and sets every end, index and block-start flag.
    void finish();

    ROUTINE_EXC& routine(uint32_t r) { return info_->programInfo->routines[r]; }
    BASIC_BLOCK& block(uint32_t r, uint32_t b) { return routine(r).blocks[b]; }

private:
    struct Blocks {
        std::vector<std::vector<INSTR_DESCRIPTOR*>> hir{1};
        std::vector<std::vector<MIR_INST_EXC*>> mir{1};
    };

    SCM_SHADER_INFO_EXC* info_;
    std::vector<Blocks> routines_;
};

// A HIR list as the decoder leaves it, before routines exist: instructions appended in
// order from the compile record's head.
//
//   HirList hir(info());
//   INSTR_DESCRIPTOR* pMov = hir.add(SCM_OP_DX10_MOV);
//   hir.dst(pMov, SCM_HIR_TEMP, 0, 0x3);
//   hir.src(pMov, 0, SCM_HIR_TEMP, 1);
class HirList {
public:
    explicit HirList(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) {}

    INSTR_DESCRIPTOR* add(uint32_t opcode);
    // Destination 0 with the write mask; source `slot` with the identity swizzle.
    static void dst(INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum, uint32_t writeMask = 0xF);
    static void src(INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t regType, uint32_t regNum);
    // The opcodes of the list from the head, in order.
    std::vector<uint32_t> opcodes() const;

private:
    SCM_SHADER_INFO_EXC* info_;
    INSTR_DESCRIPTOR* last_ = nullptr;
};

}  // namespace kqgtest
