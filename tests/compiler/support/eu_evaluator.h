// An evaluator of EU code for the tests, written from the word layout, the opcode table
// and the register files (through the test-side word reader), calling no compiler code. It
// runs one lane of a program of 64-bit words with the lane rules of the MIR interpreter
// (mir_interpreter.h): float sources flushed when denormal (not those of moves,
// conversions and integer operations), FMAD rounding its product, MAX and MIN picking
// source 1 with a NaN, ordered compares writing all ones or 0, saturation clamping float
// results to [0, 1], integer operations signed or unsigned by the signed bit with their
// modifiers applied as integers and shift counts modulo 32; the word's predicate register
// gates it, and a repeat count r runs it r + 1 times with the registers advanced by one
// each time.
//
// Register files: file 0 the general registers, file 3 a general register that does not
// advance with the repeat; in file 2 the predicates (0-16: P7 the live lanes, 12 to 16 the
// condition flags: 14 infinite, 15 carry or borrow, 16 not a number), the condition
// registers N, Z, infinite, carry and not a number (16 to 20: the flags as a word that set
// them, bit 29, left them, read by a later word of the same combo, the words linked by bit
// 62; there 16 is N, elsewhere predicate 16, and 17 to 20 elsewhere are a fault), the forwarding
// registers IFWD (32), CC (36, also the constant CLD last loaded; one loaded channel is
// read in every repetition), OPB (37) and SFWD (47) (a word linked to the next word of
// its combo, bit 62, hands its result on through SFWD; a combo followed by another of its
// group, bit 63, hands on its last general-register result through IFWD and OPB),
// the return address (96, which a move may also write), the predefined constants (0x80 to 0x87) and the absent operand
// (0xF0: reading it is a fault). A destination in file 1 is the general register whose
// number the named general register holds (plus the repeat's step); indexed sources are
// not modelled.
//
// Operations: FMAD SEL FADD FMUL FMAC (the sum of the repeat's products into channel 0)
// CLAMP MAX MIN FCMP ICMP ICMPI FRC FMOV MOV MOVIMM RCP RSQ
// LOG EXP ROUND (its four modes), FLTFX with the float-to-integer control word 0x47C0
// (truncating) or 0xC7C0 (rounding down, the address register's) and FXTFL with the
// integer-to-float word 0x7C0 (or 0x47C0) or the domain point's word 0x450 (read here as an
// unsigned fixed-point number with the fraction bits of bits 0-5, 16), IADD(I) ISUB(I) IMAX(I) IMIN(I) ICLAMP(I)
// SHL(I) SHR(I) NOR(I) AND(I) OR(I) XOR(I), IMUL32, CLD (the 32-bit address word), CLD_IO
// and CLD_ICO (its buffer number in a register) from the constants, ILD, ILD_IO, ILD_IV
// and ILD_IVO (a geometry shader's vertex from bits 12-19, or for ILD_IV and ILD_IVO from a
// register, in the group of bits 22-23), ILD_IVL (the vertex from the index counter that
// bits 12-19 name), LPCMP and LPCMPI on the loop counter of bits 0-1 (in file 2 the loop
// counters LPC0-3, 0x78-0x7B, and the index counters ILPC0-1, 0x70-0x71): the head's
// field (bit 24) loads the index counter of the counter's number mod 2 from it, the step
// field (bit 23) adds the step of bits 2-7 to it, then the counter is compared with source
// 1 (LPCMPI: the immediate of bits 12-21) into the destination predicate, INTP_CONST, INTP_LINEAR and INTP_CENTROID
// from the inputs (the value at the one point evaluated), ILD_SGV from the system values
// (by source 0: 0 the vertex id, 1 the instance id, 2 the primitive id, 4 a compute
// thread's id in its group), INTP_MOVPOS
// (x, or y with field bit 8; its centroid and sample forms, field bits 9 and 10, give the
// same: the one point evaluated is the pixel's only sample, fully covered), INTP_MOVMSK
// (the coverage mask, in each of its forms) and INTP_MOVIDX (the sample index) from the
// pixel the lane shades, ITML and ITMS on a temporary
// memory, EMIT, EMITCUT, EMITCLR, EMITZ into the outputs by slot, render target or depth,
// EMIT_IO into the slot a register holds (each group's emits also kept as records that an
// end bit closes, and an input group may read another group's records back),
// EMITALPHA (the alpha test is off: nothing), EMITMSK (a zero mask kills the lane), NOP,
// CUT (one lane keeps no strips: nothing), the register copy 0x0915 (the general register
// of bits 0-7 into that of bits 40-47, whatever its file fields say),
// the UAV and shared-memory words (below), SYNC and GM_SYNC (one lane: ordering only),
// the SAMP family through the texel function of its textures (texel_function.h): the
// operands from source 0's registers for the repeat count, then those of the SAMP_EX that
// follows (source 0 for its repeat count, source 1 as far as written) and its immediate
// field; the texel into the destination's channels of the write mask (bits 12-15); the
// resource in bits 16-23, the sampler in bits 24-31 (dynamic ones are not modelled),
// and the branches JUMP (bit 32, the mark of one made from a branch, aside), B, BL, IFANY
// and IFALL (taken where the word's predicate lets them run and, when their source 0 is a
// predicate, it holds: one lane, so any and all are that lane's; bit 0 of the source's
// modifier negates it, P0 always holds; BL puts the return address, after the delay
// slots, into register 96) and BR (to the address its source 1 holds, or without a source
// 1 to the return address), each after its delay slots. Anything else ends the run "not
// modelled".
//
// Memory: the UAVs as a MemoryModel holds them (a u# is typed, structured by its stride or
// raw, as the test declares it), the thread group's shared memory as one image of 32-bit
// words by word address; words never written read 0. The UAV word's field bits 22-25
// name the data channels, bits 26-28 the u#. Its address is source 0's registers for the
// repeat count: a raw UAV's byte offset, a structured UAV's (index, byte offset), a typed
// UAV's coordinates. LDT_IND, LDR_IND, LDS_IND load channel c into destination + c;
// STT_IND, STR_IND, STS_IND store source 1 + c. SM_RD_IND reads into the destination the
// word at source 0 plus the word offset packed in bits 12-23 (bits 0-3 of the offset in
// bits 20-23, bits 4-11 in bits 12-19); SM_WR_IND writes source 0 to the word at its
// destination field's register plus that offset. The reductions GM_REDU(I)_IND on a UAV
// word (channel 0) and SM_REDU(I)_IND on the shared word at source 0 combine the word
// with source 1 by their code (bits 32-35; min and max signed by bit 30), the returning
// forms writing the old word into the destination; a compare takes its new value from
// the source 0 of the GM_EX or SM_EX that follows; alloc and consume count the UAV's
// hidden counter up (returning the old count) and down (returning the new one).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compiler/support/hir_evaluator.h"
#include "compiler/support/texel_function.h"

namespace kqgtest {

// A word of the program and its address. A word may share the address of the next one
// (a vertex-shader input load that takes no address): it runs before it.
struct EuCodeWord {
    uint32_t address;
    uint64_t word;
};

// Where an emit puts a channel.
enum class EuOutputKind { Slot, Colour, Depth };
using EuOutputKey = std::pair<EuOutputKind, uint32_t>;  // (kind, 4 × slot or target + channel)

enum class EuRunEnd { Finished, NotModelled, Fault };

struct EuRunResult {
    EuRunEnd end = EuRunEnd::Finished;
    std::string what;  // what was not modelled or what went wrong
    uint32_t address = 0;
    std::string detail() const { return what + " at address " + std::to_string(address); }
};

// One executed word and the values it wrote (general registers by number).
struct EuTraceStep {
    uint32_t address;
    uint64_t word;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (register, bits)
};

class EuEvaluator {
public:
    explicit EuEvaluator(std::vector<EuCodeWord> code);

    void setRegister(uint32_t reg, uint32_t bits) { general_[reg] = bits; }
    uint32_t reg(uint32_t reg) const;
    void setPredicate(uint32_t p, bool on) { predicates_[p] = on; }
    bool predicate(uint32_t p) const;
    // Constants by 16384 × group + 4 × register + channel (the CLD address word's group,
    // register and channel; CLD_IO's and CLD_ICO's buffer, element and channel).
    void setConstant(uint32_t index, uint32_t bits) { constants_[index] = bits; }
    // Inputs by 4 × input register + channel, as ILD and INTP name them.
    void setInput(uint32_t index, uint32_t bits) { inputs_[index] = bits; }
    void setTextures(TextureModel textures) { textures_ = std::move(textures); }
    // A geometry or domain shader's inputs: once one is set, ILD reads the vertex of its
    // bits 12-19 in the input group of bits 22-23 (a domain shader's control points are
    // group 0, its patch constants vertex 0 of group 1).
    void setVertexInput(uint32_t vertex, uint32_t index, uint32_t bits, uint32_t group = 0) {
        vertexInputs_[{kVerticesPerGroup * group + vertex, index}] = bits;
    }
    // System values by ILD_SGV's source 0 and channel.
    void setSystemValue(uint32_t value, uint32_t channel, uint32_t bits) { systemValues_[{value, channel}] = bits; }
    // Temporary memory by channel, as ITML and ITMS address it.
    void setMemory(uint32_t channel, uint32_t bits) { memory_[channel] = bits; }
    // The pixel the lane shades: its position (float bits) as the rasteriser hands it, its
    // coverage mask and its sample index. Reading one never set is a fault.
    void setPixelPosition(uint32_t x, uint32_t y) { pixel_[kPixelX] = x, pixel_[kPixelY] = y; }
    void setCoverage(uint32_t mask) { pixel_[kCoverage] = mask; }
    void setSampleIndex(uint32_t index) { pixel_[kSampleIndex] = index; }
    const std::map<uint32_t, uint32_t>& memory() const { return memory_; }
    void setUavs(MemoryModel uavs) { uavs_ = std::move(uavs); }
    const MemoryModel& uavs() const { return uavs_; }
    void setSharedMemory(std::map<uint32_t, uint32_t> words) { shared_ = std::move(words); }
    const std::map<uint32_t, uint32_t>& sharedMemory() const { return shared_; }
    const std::map<EuOutputKey, uint32_t>& outputs() const { return outputs_; }
    // What each vertex emitted, closed by an EMIT or EMITCUT with the end bit (17), and
    // the stream (the group of bits 18-21) of the word that closed it.
    const std::vector<std::map<EuOutputKey, uint32_t>>& vertices() const { return vertices_; }
    const std::vector<uint32_t>& vertexStreams() const { return vertexStreams_; }
    // What the valid EMITs and EMIT_IOs sent, by (group, 4 × slot + channel): EMIT's group
    // in bits 18-21, EMIT_IO's in bits 28-31 (a hull shader's patch constants are group 1).
    const std::map<std::pair<uint32_t, uint32_t>, uint32_t>& groupOutputs() const { return groupOutputs_; }
    // The records of each group, in the order closed: what the valid EMITs and EMIT_IOs sent
    // to the group (by slot, 4 × slot + channel) up to an EMIT with the end bit (17) or an
    // EMIT_IO with the end bit (27) to it, valid or not. A hull shader's output control
    // points are group 0's records, one per control point.
    const std::map<uint32_t, std::vector<std::map<EuOutputKey, uint32_t>>>& groupVertices() const {
        return groupVertices_;
    }
    // Loads of input group `group` read what was emitted to `emitted`: vertex v is the v-th
    // record closed there, and reading one not closed yet, or a channel it lacks, is a fault
    // (a hull shader reads its output control points back so, as input group 1).
    void readBack(uint32_t group, uint32_t emitted) { readBack_[group] = emitted; }
    bool killed() const { return killed_; }
    const std::vector<EuTraceStep>& trace() const { return trace_; }

    // Runs from address 0 to the JUMP of displacement 0 or the end of the code.
    EuRunResult run(uint32_t stepLimit = 100000);

private:
    struct Step;
    bool execute(Step& step);
    bool readSource(Step& step, uint32_t reg, uint32_t file, uint32_t i, uint32_t* pBits);
    bool write(Step& step, uint32_t reg, uint32_t file, uint32_t i, uint32_t bits);
    bool alu(Step& step);
    bool aluLane(Step& step, uint32_t i);
    bool conditionHolds(Step& step);
    bool branch(Step& step);
    bool loadConstant(Step& step);
    bool loadInput(Step& step, bool indexed, uint32_t first);
    bool loadSystemValue(Step& step);
    bool loadPixelValue(Step& step);
    bool accessMemory(Step& step, bool store);
    bool accessUav(Step& step);
    bool accessShared(Step& step);
    bool reduce(Step& step);
    bool readAddress(Step& step, Lanes* pAddress);
    bool uavWord(Step& step, uint32_t u, const Lanes& address, uint32_t c, uint32_t** ppWord);
    bool extensionValue(Step& step, uint32_t* pBits);
    bool emit(Step& step);
    bool emitIndexed(Step& step);
    void sendToGroup(uint32_t group, uint32_t channel, uint32_t bits);
    void closeGroupRecord(uint32_t group);
    bool copyRegister(Step& step);
    bool multiply(Step& step);
    bool multiplyAccumulate(Step& step);
    void setSignFlags(uint32_t result, bool floatResult);
    bool moveImmediate(Step& step);
    bool countLoop(Step& step);
    bool sample(Step& step);
    bool readExtension(Step& step, std::vector<uint32_t>* pOperands, uint32_t* pImmediate);
    size_t indexOf(uint32_t address) const;
    // Whether a file-2 source register is a condition register: 16 to 20 inside a combo
    // after a word that set the flags.
    bool readsConditionRegister(uint32_t reg, uint32_t file) const;
    // At a word that ends its combo: when the group goes on (bit 63), the combo's last
    // register result is read as IFWD and OPB by the next combo.
    void handOnComboResult(uint32_t pair, uint32_t bundle);

    std::vector<EuCodeWord> code_;
    std::map<uint32_t, uint32_t> general_;
    std::map<uint32_t, bool> predicates_;
    std::map<uint32_t, uint32_t> counters_;  // the loop and index counters by file-2 register
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> forwarding_;  // (register, repeat) → bits
    bool comboFlagsSet_ = false;  // an earlier word of the running combo set the flags
    uint32_t loadedChannels_ = 0;  // the channels the last constant load left in CC
    std::map<uint32_t, uint32_t> comboResult_;  // the running combo's register result by repeat
    uint32_t returnAddress_ = 0;
    std::map<uint32_t, uint32_t> constants_;
    std::map<uint32_t, uint32_t> inputs_;
    TextureModel textures_;
    static constexpr uint32_t kVerticesPerGroup = 256;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> vertexInputs_;  // (group's vertex, index) → bits
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> systemValues_;  // (value, channel) → bits
    enum PixelValue : uint32_t { kPixelX, kPixelY, kCoverage, kSampleIndex };
    std::map<uint32_t, uint32_t> pixel_;  // PixelValue → bits
    std::map<uint32_t, uint32_t> memory_;
    MemoryModel uavs_;
    std::map<uint32_t, uint32_t> shared_;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> groupOutputs_;
    std::map<uint32_t, std::map<EuOutputKey, uint32_t>> groupRecord_;  // group → sent since its last end
    std::map<uint32_t, std::vector<std::map<EuOutputKey, uint32_t>>> groupVertices_;
    std::map<uint32_t, uint32_t> readBack_;  // input group → emit group
    std::map<EuOutputKey, uint32_t> outputs_;
    std::map<EuOutputKey, uint32_t> vertex_;  // emitted since the last end of a vertex
    std::vector<std::map<EuOutputKey, uint32_t>> vertices_;
    std::vector<uint32_t> vertexStreams_;
    bool killed_ = false;
    std::vector<EuTraceStep> trace_;
    // A taken branch: its target and the delay-slot words still to run.
    bool pending_ = false;
    uint32_t pendingTarget_ = 0;
    uint32_t delayLeft_ = 0;
    bool finished_ = false;
};

}  // namespace kqgtest
