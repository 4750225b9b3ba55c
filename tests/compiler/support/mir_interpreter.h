// A small interpreter of lowered MIR, for checking what a lowering computes. It runs one
// lane of the ALU subset the lowering of arithmetic, moves, compares and selects emits:
//
//   FMOV MOV MOVIMM FADD FMUL FMAD MIN MAX CLAMP RCP RSQ LOG EXP FRC ROUND_NE/Z/PI/NI
//   FLTFX with the control word 0x47C0 (float to integer, saturating) and FXTFL with 0x47C0
//   or 0x7C0 (integer to float, signed or unsigned), FCMP and ICMP(I) into a predicate or a
//   register, SEL, IADD(I) (IADD_INDEX as IADDI) ISUB(I) IMAX(I) IMIN(I) ICLAMP(I) SHL(I)
//   SHR(I) NOR(I) AND(I) OR(I) XOR(I), IMUL32,
//   the SAMP family through the texel function of its textures (texel_function.h: its
//   operands, those of the SAMP_EX that follows it, the immediate field of its sample
//   immediate word) into the channels of its mask, each sample and SAMP_EX also recorded
//   (below),
//   CLD and CLD_IO (indexed, a signed nine-bit offset in its word) from the constants
//   (kind 14), also into the condition-code register (kind 11), which only the
//   instruction the load is bound to (its partner) and the later members of the load's
//   combine group may read, repetition by repetition (a load of one channel serves every
//   repetition), before another load fills it (a read by any other fails the run), ILD and ILD_IO from the inputs (kind 6, four
//   channels per input register), INTP_CONST, INTP_LINEAR and INTP_CENTROID (at the pixel: the input channel its start
//   channel names, and the next ones for its repeats), ITML and ITMS on a temporary memory, NOP and the emits (no effect on
//   the lane; what each emit sends is recorded, emits()), and the flow: B, BL, IB and
//   IBL in their compare-and-branch forms (a predicate source compared as 0 or 1), IBLPC and
//   the compares LPCMP and LPCMPI on loop counter n (kind 33; source 0) with their loop
//   fields (loopCompare): the head's field loads index counter n mod 2 (kind 34) from the
//   counter, the step field adds the step to the counter, then the counter is compared
//   with source 1 by the condition (an IBLPC of condition 7, the back branch, loops while
//   the counter is below source 1), ILD_IOL and ILD_IVL indexed by the index counter,
//   sources and destinations in an indexable temporary array (kind 20, its key in the
//   index register) indexed by an index counter (secondary kind 34, the counter's number
//   in the register number): channel counter + index base, advanced by the repetition or
//   the sample's channel (an array indexed otherwise fails the run), the
//   predicate forms of B and BL, the predicated-code branches IFANY and IFALL (taken when
//   their predicate source, negated by modifier 1, holds: in one lane any and all agree),
//   JUMP (without a target: to the program's end), BLI and BLR (calls find their routine by
//   the target index they carry and write their own number, counting from 1, into the
//   return-address register, kind 10 number 0, which a routine may save and restore; BLR
//   returns from the latest call not returned yet, and from the main routine ends the run)
//
// (ITML and ITMS address four channels per unit of their address register's integer plus
// the channels their immediate counts; predicates saved across calls ride in such channels:
// an OR of a channel with a predicate that carries a pack position i in its immediate-form
// value packs the predicate at position i beside the channel's word, which it leaves as it
// is, the packed positions travel with the word through ITMS and ITML, and an AND that
// reads the predicate 0x1201 and carries i | 0x20 unpacks position i of its source 1)
// (not SETSR, BFE, BFI, FFB, FFTP, FPTF, SIN, COS and FLTFX_CC, whose lane meaning or
// control word is the hardware's),
// with the EU's lane rules: RCP, RSQ, EXP and LOG are IEEE single precision (the EU's own
// precision is not modelled: a test states the tolerance that covers it); float sources
// are flushed to zero when denormal (not those of
// moves, conversions and integer operations), FMAD rounds the product before the add, MAX
// and MIN pick source 1 when a NaN is involved, compares are ordered (with a NaN only "not
// equal" holds) and write 0xFFFFFFFF or 0, saturation clamps float results to [0, 1]; the
// three predicate slots gate an instruction, a predicate source reads as 0xFFFFFFFF or 0
// (its complement with modifier 1), and a repeat count r runs it r + 1 times with
// the registers advanced by one channel each time (within their four channels; the eight
// predefined constants, kind 19, are the EU's and do not advance). Integer
// operations are signed or unsigned by the signed flag, take shift counts modulo 32 and
// apply source modifiers as integers; IMUL32 with a repeat count of 1 writes the low word
// of the 64-bit product of its sources' channel into its destination and the high word
// into the next channel, signed or unsigned. An operation that updates the condition flags
// sets the flag predicates: the carry (MIR 0x141C) of IADD, the borrow of ISUB, and for
// FMOV infinite (0x1418) and not a number (0x1420). The condition-register kinds 36 to 40
// read the flags 0x1410 to 0x1420 as a flag-setting member of the same combo (the members
// linked by their combo link) left them, like a predicate; a read with no such member
// before it in its combo fails the run. Members of a combine group (each linked to the
// next by its group link, the partner, and within a combo by its combo link) hand values
// on as the EU's forwarding registers do: a member whose combo goes on hands its result
// on through SFWD (kind 18), and a combo that its group goes on from hands on its last
// general-register result through IFWD (kind 5) and OPB (kind 12) unless it wrote one of
// those itself; a reader finds the value under the register the producer named. It reads
// the MIR records only: it calls no compiler code.
//
// UAV and shared memory (one thread's view; what the EU does beyond the operation words is
// assumed as follows): words by (UAV number, word) and by word address. LDR_IND and
// STR_IND take the byte address from source 0's lane x; LDS_IND and STS_IND the structure
// index and byte offset from its lanes x and y, with the stride the UAV's descriptor holds
// (setUavStride); LDT_IND and STT_IND the coordinates of a typed UAV's element from its
// lanes x on (as many as setUavCoordinates gives), each element four components; the UAV
// is the low nibble of the UAV byte. A load fills the destination
// channels x up to the repeat count from consecutive words; a store writes the channels of
// the UAV byte's high nibble from source 1's consecutive channels. SM_RD_IND reads the word
// at its address register + the unpacked offset immediate, SM_WR_IND writes source 0 there
// (address source 1, offset source 2). The reductions take the address from source 0 as
// the loads of their memory do (shared memory: the word address), the operand from source
// 1 (a typed UAV's element: its first component) and, for the compare forms, the new value from source 0 of the extension they link to;
// the reduction code selects the operation, the signed flag signed minimum and maximum;
// the returning forms write the old word into their destination. Words never written
// read 0.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "compiler/support/texel_function.h"

struct MIR_INST_EXC;
struct MIR_SRC_REG;

namespace kqgtest {

// What reached a sample: its opcode word, the operands it read (source 0's channels in its
// source-channel mask; for SAMP_EX the channels 0 to its replication count of source 0,
// then the written channels of source 1 unless null), its sample word and sample
// immediate word.
struct SampleRecord {
    uint32_t opcode;
    std::vector<uint32_t> operands;
    uint32_t sampleWord;
    uint32_t immediate;
};

// What an output emit sent: its opcode word, its immediate word (source 1), the register
// its source 0 names and the channels its repetitions read from there.
struct EmitRecord {
    uint32_t opcode;
    uint32_t word;
    uint32_t kind;
    uint32_t reg;
    std::vector<uint32_t> values;
};

class MirInterpreter {
public:
    // The input channel that the first channel of input register `reg` of a geometry
    // shader's vertex `vertex` is kept in (vertex 0: 4 × reg).
    static uint32_t vertexInputChannel(uint32_t reg, uint32_t vertex) { return 4 * (reg + kInputsPerVertex * vertex); }
    static constexpr uint32_t kInputsPerVertex = 4096;
    static constexpr uint32_t kVertexWord = 0x1000;  // an ILD's source 1: its vertex in the low byte

    const std::vector<SampleRecord>& samples() const { return samples_; }
    // The output emits run, in order.
    const std::vector<EmitRecord>& emits() const { return emits_; }

    // A register of a MIR kind (0 general, 2 predicate, 6 input slot, 14 constant, ...) by
    // its MIR number. Predicates hold 0 or 1.
    void set(uint32_t kind, uint32_t reg, uint32_t bits) { registers_[{kind, reg}] = bits; }
    uint32_t get(uint32_t kind, uint32_t reg) const;
    bool has(uint32_t kind, uint32_t reg) const { return registers_.count({kind, reg}) != 0; }
    // The temporary memory by channel address.
    const std::map<uint32_t, uint32_t>& memory() const { return memory_; }
    void store(uint32_t channel, uint32_t bits) { memory_[channel] = bits; }
    // UAV words by (UAV number, word), shared-memory words by word address.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t>& uavWords() { return uav_; }
    std::map<uint32_t, uint32_t>& sharedWords() { return shared_; }
    void setUavStride(uint32_t u, uint32_t stride) { uavStride_[u] = stride; }
    // Typed UAV elements by (UAV number, coordinates, the unused ones 0).
    using Element = std::array<uint32_t, 4>;
    std::map<std::pair<uint32_t, Element>, Element>& typedElements() { return typed_; }
    void setUavCoordinates(uint32_t u, uint32_t count) { uavCoordinates_[u] = count; }
    void setTextures(TextureModel textures) { textures_ = std::move(textures); }

    // Runs the instructions from pFirst up to pEnd (not included), the first empty one
    // (opcode word 0), the end of the list or the main routine's return, following
    // branches, calls and returns; fails, naming the step, at an instruction outside the
    // subset, a call to no routine or a program that runs on. The live-lanes and
    // always-true predicates (6144, 6148) hold unless set.
    ::testing::AssertionResult run(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd = nullptr);
    // The first instruction of the routine that calls with target index `target` (the
    // call's first key) reach.
    void routineEntry(uint32_t target, const MIR_INST_EXC* pFirst) { routineEntries_[target] = pFirst; }
    // With merged predicates an instruction whose active predicate is set runs under it
    // alone, as the hardware's one predicate; otherwise every present slot gates it.
    void gateByActivePredicate(bool on) { activeOnly_ = on; }
    // Opaque mode, for comparing a program with itself before and after a pass: an
    // operation outside the subset (SIN, FFB, SETSR, ...) and a sample whose texture the
    // model lacks compute, instead of failing, a deterministic mix of the opcode word, the
    // sample word and the operand values that writes the destination (when the word says
    // it writes one) in each repetition.
    void runOpaqueOutsideSubset(bool on) { opaque_ = on; }
    // A constant that a load reads and nothing set reads the function's value of its
    // number (kind 14) instead of failing the run: an indexed load reaches constants that
    // no operand names.
    void readUnsetConstants(std::function<uint32_t(uint32_t reg)> value) { unsetConstant_ = std::move(value); }
    // Every register written or set, by (kind, number).
    const std::map<std::pair<uint32_t, uint32_t>, uint32_t>& registers() const { return registers_; }

    // Where an operand's value lives: (kind, register) of the operand of the instruction, a
    // source or address (read) or a destination. Allocated code maps its virtual registers
    // to the hardware ones the allocation chose; without a map every operand is itself.
    using Location = std::pair<uint32_t, uint32_t>;
    using RegisterMap = std::function<Location(const MIR_INST_EXC*, uint32_t kind, uint32_t reg, bool read)>;
    void mapRegisters(RegisterMap map) { map_ = std::move(map); }

    // One instruction run and the registers it wrote (where the map put them), in order.
    struct TraceStep {
        const MIR_INST_EXC* pInst;
        std::vector<std::pair<Location, uint32_t>> writes;
    };
    const std::vector<TraceStep>& trace() const { return trace_; }
    // Whether runs record the trace (they do unless told otherwise). A caller that only
    // compares what leaves the program turns it off: a run that does not end records its
    // whole step limit, which costs more than the run.
    void recordTrace(bool on) { recordTrace_ = on; }

private:
    Location at(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg, bool read) const {
        return map_ ? map_(pInst, kind, reg, read) : Location{kind, reg};
    }
    bool holds(const Location& where) const { return registers_.count(where) != 0; }
    uint32_t value(const Location& where) const { return get(where.first, where.second); }
    void put(const Location& where, uint32_t bits) {
        registers_[where] = bits;
        stepWrites_.emplace_back(where, bits);
        if (!trace_.empty()) {
            trace_.back().writes.emplace_back(where, bits);
        }
    }

    ::testing::AssertionResult execute(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult flow(const MIR_INST_EXC* pInst, const MIR_INST_EXC** ppNext);
    ::testing::AssertionResult branchTaken(const MIR_INST_EXC* pInst, bool* pTaken) const;
    ::testing::AssertionResult countLoop(const MIR_INST_EXC* pInst, bool* pHolds);
    ::testing::AssertionResult readSource(const MIR_INST_EXC* pInst, const MIR_SRC_REG& src, uint32_t i,
                                          uint32_t* pBits) const;
    // Channel i of an indexable temporary array's element that an operand names, and
    // where an instruction's destination lands in repetition (or sample channel) i.
    ::testing::AssertionResult arrayElement(const MIR_INST_EXC* pInst, uint32_t array, uint32_t indexBase, uint32_t indexKind, uint32_t counter,
                                            uint32_t i, Location* pWhere) const;
    ::testing::AssertionResult destination(const MIR_INST_EXC* pInst, uint32_t i, Location* pWhere) const;
    ::testing::AssertionResult multiply(const MIR_INST_EXC* pInst, bool signedForm);
    ::testing::AssertionResult multiplyAccumulate(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult accessMemory(const MIR_INST_EXC* pInst, bool store);
    ::testing::AssertionResult accessUnitMemory(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult uavWordAddress(const MIR_INST_EXC* pInst, uint32_t u, uint32_t* pWord) const;
    ::testing::AssertionResult reduce(const MIR_INST_EXC* pInst, uint32_t* pWord, bool returning);
    ::testing::AssertionResult accessTyped(const MIR_INST_EXC* pInst, uint32_t u);
    ::testing::AssertionResult loadChannels(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t first);
    ::testing::AssertionResult loadConstant(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult loadConstantIndexed(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult loadInput(const MIR_INST_EXC* pInst, bool indexed, bool vertexInRegister);
    ::testing::AssertionResult sample(const MIR_INST_EXC* pInst);
    ::testing::AssertionResult extensionOperands(const MIR_INST_EXC* pEx, std::vector<uint32_t>* pOperands) const;
    ::testing::AssertionResult interpolate(const MIR_INST_EXC* pInst);
    void setFlags(uint32_t op, uint32_t a, uint32_t b);
    void setSignFlags(uint32_t result, bool floatResult);

    static bool packsPredicate(const MIR_INST_EXC* pInst);
    static bool readsConditionCode(const MIR_INST_EXC* pInst);
    bool mayReadConditionCode(const MIR_INST_EXC* pInst) const;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> resultChannels(const MIR_INST_EXC* pInst) const;
    void handOnResult(const MIR_INST_EXC* pInst);
    void recordEmit(const MIR_INST_EXC* pInst);
    static uint32_t opaqueMix(uint32_t op, uint32_t salt, const std::vector<uint32_t>& operands);
    ::testing::AssertionResult packPredicate(const MIR_INST_EXC* pInst);
    bool laneOff(const MIR_INST_EXC* pInst) const;

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers_;
    bool activeOnly_ = false;
    bool opaque_ = false;
    std::function<uint32_t(uint32_t)> unsetConstant_;
    // The last load into the condition-code register: the instruction it is bound to and
    // the later members of its group may read it.
    const MIR_INST_EXC* ccLoad_ = nullptr;
    // The running instruction's writes, and the running combo's general-register result
    // by channel (its register, its bits): what a combo hands on to the next of its group.
    std::vector<std::pair<Location, uint32_t>> stepWrites_;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> comboResult_;
    // Whether a member of the combo running now, before the current one, set the flags:
    // only then may the condition-register kinds be read.
    bool comboFlagsSet_ = false;
    RegisterMap map_;
    std::map<uint32_t, uint32_t> memory_;  // temporary memory by channel address
    // Predicates packed beside a register's or a memory channel's word, bit i position i.
    std::map<Location, uint32_t> packedBits_;
    std::map<uint32_t, uint32_t> packedMemory_;
    std::map<uint32_t, const MIR_INST_EXC*> routineEntries_;
    std::vector<const MIR_INST_EXC*> returnPoints_;  // after each call made, in order
    std::vector<uint32_t> callStack_;                 // the numbers of the calls not returned
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> uav_;
    std::map<uint32_t, uint32_t> shared_;
    std::map<uint32_t, uint32_t> uavStride_;
    std::map<std::pair<uint32_t, Element>, Element> typed_;
    std::map<uint32_t, uint32_t> uavCoordinates_;
    std::vector<SampleRecord> samples_;
    std::vector<EmitRecord> emits_;
    TextureModel textures_;
    std::vector<TraceStep> trace_;
    bool recordTrace_ = true;
};

}  // namespace kqgtest
