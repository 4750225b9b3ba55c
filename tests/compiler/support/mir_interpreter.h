// A small interpreter of lowered MIR, for checking what a lowering computes. It runs one
// lane of the ALU subset the lowering of arithmetic, moves, compares and selects emits:
//
//   FMOV MOV MOVIMM FADD FMUL FMAD MIN MAX CLAMP RCP RSQ LOG EXP FRC ROUND_NE/Z/PI/NI
//   FLTFX and FXTFL with the control word 0x47C0, FCMP and ICMP into a predicate or a
//   register, SEL
//
// with the EU's lane rules: float sources are flushed to zero when denormal (not those of
// moves, conversions and integer operations), FMAD rounds the product before the add, MAX
// and MIN pick source 1 when a NaN is involved, compares are ordered (with a NaN only "not
// equal" holds) and write 0xFFFFFFFF or 0, saturation clamps float results to [0, 1]; the
// three predicate slots gate an instruction, and a repeat count r runs it r + 1 times with
// the registers advanced by one channel each time (within their four channels). It reads
// the MIR records only: it calls no compiler code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>

struct MIR_INST_EXC;

namespace kqgtest {

class MirInterpreter {
public:
    // A register of a MIR kind (0 general, 2 predicate, 6 input slot, 14 constant, ...) by
    // its MIR number. Predicates hold 0 or 1.
    void set(uint32_t kind, uint32_t reg, uint32_t bits) { registers_[{kind, reg}] = bits; }
    uint32_t get(uint32_t kind, uint32_t reg) const;
    bool has(uint32_t kind, uint32_t reg) const { return registers_.count({kind, reg}) != 0; }

    // Runs the instructions from pFirst up to pEnd (not included), the first empty one
    // (opcode word 0) or the end of the list; fails, naming the instruction, at one outside
    // the subset or reading a register never written.
    ::testing::AssertionResult run(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd = nullptr);

private:
    ::testing::AssertionResult execute(const MIR_INST_EXC* pInst);

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers_;
};

}  // namespace kqgtest
