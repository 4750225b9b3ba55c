// A small interpreter of lowered MIR, for checking what a lowering computes. It runs one
// lane of the ALU subset the lowering of arithmetic, moves, compares and selects emits:
//
//   FMOV MOV MOVIMM FADD FMUL FMAD MIN MAX CLAMP RCP RSQ LOG EXP FRC ROUND_NE/Z/PI/NI
//   FLTFX and FXTFL with the control word 0x47C0, the compare-and-branches B (floats) and IB
//   (integers), which jump to their target, FCMP and ICMP(I) into a predicate or a
//   register, SEL, IADD(I) ISUB(I) IMAX(I) IMIN(I) ICLAMP(I) SHL(I) SHR(I) NOR(I) AND(I)
//   OR(I) XOR(I), IMUL32,
//   CLD and CLD_IO (indexed, a signed nine-bit offset in its word) from the constants
//   (kind 14), ILD and ILD_IO from the inputs (kind 6, four
//   channels per input register), INTP_LINEAR (at the pixel: the input channel its start
//   channel names), ITML and ITMS on a temporary memory, NOP
//
// (ITML and ITMS address four channels per unit of their address register's integer plus
// the channels their immediate counts)
// (not SETSR, BFE, BFI, FFB, FFTP and FPTF, whose lane meaning is the hardware's),
// with the EU's lane rules: float sources are flushed to zero when denormal (not those of
// moves, conversions and integer operations), FMAD rounds the product before the add, MAX
// and MIN pick source 1 when a NaN is involved, compares are ordered (with a NaN only "not
// equal" holds) and write 0xFFFFFFFF or 0, saturation clamps float results to [0, 1]; the
// three predicate slots gate an instruction, and a repeat count r runs it r + 1 times with
// the registers advanced by one channel each time (within their four channels; the eight
// predefined constants, kind 19, are the EU's and do not advance). Integer
// operations are signed or unsigned by the signed flag, take shift counts modulo 32 and
// apply source modifiers as integers; IMUL32 with a repeat count of 1 writes the low word
// of the 64-bit product of its sources' channel into its destination and the high word
// into the next channel, signed or unsigned. An operation that updates the condition flags
// sets the flag predicates: the carry (MIR 0x141C) of IADD, the borrow of ISUB, and for
// FMOV infinite (0x1418) and not a number (0x1420). It reads the MIR records only: it
// calls no compiler code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

struct MIR_INST_EXC;
struct MIR_SRC_REG;

namespace kqgtest {

class MirInterpreter {
public:
    // A register of a MIR kind (0 general, 2 predicate, 6 input slot, 14 constant, ...) by
    // its MIR number. Predicates hold 0 or 1.
    void set(uint32_t kind, uint32_t reg, uint32_t bits) { registers_[{kind, reg}] = bits; }
    uint32_t get(uint32_t kind, uint32_t reg) const;
    bool has(uint32_t kind, uint32_t reg) const { return registers_.count({kind, reg}) != 0; }
    // The temporary memory by channel address.
    const std::map<uint32_t, uint32_t>& memory() const { return memory_; }

    // Runs the instructions from pFirst up to pEnd (not included), the first empty one
    // (opcode word 0) or the end of the list; fails, naming the instruction, at one outside
    // the subset or reading a register never written.
    ::testing::AssertionResult run(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd = nullptr);
    // With merged predicates an instruction whose active predicate is set runs under it
    // alone, as the hardware's one predicate; otherwise every present slot gates it.
    void gateByActivePredicate(bool on) { activeOnly_ = on; }

    // Where an operand's value lives: (kind, register) of the operand of the instruction, a
    // source or address (read) or a destination. Allocated code maps its virtual registers
    // to the hardware ones the allocation chose; without a map every operand is itself.
    using Location = std::pair<uint32_t, uint32_t>;
    using RegisterMap = std::function<Location(const MIR_INST_EXC*, uint32_t kind, uint32_t reg, bool read)>;
    void mapRegisters(RegisterMap map) { map_ = std::move(map); }

private:
    Location at(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg, bool read) const {
        return map_ ? map_(pInst, kind, reg, read) : Location{kind, reg};
    }
    bool holds(const Location& where) const { return registers_.count(where) != 0; }
    uint32_t value(const Location& where) const { return get(where.first, where.second); }
    void put(const Location& where, uint32_t bits) { registers_[where] = bits; }

    ::testing::AssertionResult execute(const MIR_INST_EXC* pInst);
    static bool isBranch(const MIR_INST_EXC* pInst);
    // Whether the compare-and-branch jumps to its target.
    ::testing::AssertionResult branchTaken(const MIR_INST_EXC* pInst, bool* pTaken) const;
    ::testing::AssertionResult readSource(const MIR_INST_EXC* pInst, const MIR_SRC_REG& src, uint32_t i,
                                          uint32_t* pBits) const;
    ::testing::AssertionResult multiply(const MIR_INST_EXC* pInst, bool signedForm);
    ::testing::AssertionResult accessMemory(const MIR_INST_EXC* pInst, bool store);
    ::testing::AssertionResult loadChannels(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t first);
    ::testing::AssertionResult loadConstant(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult loadConstantIndexed(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult loadInput(const MIR_INST_EXC* pInst, bool indexed);
    ::testing::AssertionResult interpolate(const MIR_INST_EXC* pInst);
    void setFlags(uint32_t op, uint32_t a, uint32_t b);

    bool laneOff(const MIR_INST_EXC* pInst) const;

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers_;
    bool activeOnly_ = false;
    RegisterMap map_;
    std::map<uint32_t, uint32_t> memory_;  // temporary memory by channel address
};

}  // namespace kqgtest
