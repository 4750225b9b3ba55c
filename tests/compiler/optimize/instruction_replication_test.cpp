/*
 * Tests the pass that folds runs of scalar instructions on successive channels into one repeated
 * instruction, and the routines that undo such folding. Hand-built blocks go through the whole
 * pass and are compared as printed text, while corpus shaders and random programs are compared by
 * what they compute. The operand tests call the helpers that decide whether a source or
 * destination continues a run. The unrolling tests start from instructions that already repeat,
 * and those that work on webs need the dataflow tables built first.
 */
#include "compiler/optimize/instruction_replication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace instruction_replication_test {

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

// The one bit set in the pass mask for the random programs.
constexpr uint64_t kReplicationBit = uint64_t{1} << 11;

// Every corpus shader in the all-ones context: the MIR computes the same right before and
// right after the step.
class ReplicationCorpusTest : public kqgtest::CompilerTest {};

TEST_F(ReplicationCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("replication"), 5);
    // Equal results alone would also come from a step that folds nothing, so some shader has to
    // end up with fewer instructions.
    EXPECT_GT(totals.mirFewer, 0u);
}

// Random structured programs with loops, calls and the random filler: the same before and
// after the pass over every routine.
class ReplicationRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(ReplicationRandomTest, ProgramsComputeTheSameAfterThePass) {
    const uint32_t compared = sweepRandomPrograms([&] { info()->passMask = kReplicationBit; },
                                                  [&](uint32_t) {
                                                      // The pass handles one routine per call, so the loop
                                                      // takes it through the called routines as well.
                                                      for (uint32_t r = 0; r < info()->routineCount; ++r) {
                                                          EXPECT_EQ(scmReplicateInstruction_exc(info(), r), 0);
                                                      }
                                                      return 0;
                                                  });
    // Keeps the test from passing on a sweep that compared too few programs to mean much.
    EXPECT_GT(compared, 12u);
}

// General temporaries: register n, channel c.
MirOperand temp(uint32_t n, uint32_t c) { return gpr(scmRegNo(n, c)); }
// Marks a source that stays on its channel while the other operands step; it prints with _noRep.
MirOperand once(MirOperand operand) {
    operand.noReplication = true;
    return operand;
}
// Constants are numbered like temporaries, four channels to a register, so constantChannel(0, 0)
// prints as c0[0].
MirOperand constantChannel(uint32_t n, uint32_t c) { return {SCM_KIND_CONSTANT, scmRegNo(n, c)}; }

// One block of instructions, then the pass; the routine's MIR as printed, one line per
// instruction with the columns' spaces squeezed to one.
class ReplicationTest : public kqgtest::DataflowTablesTest {
protected:
    using Fill = std::function<void(ReplicationTest&, IrProgram&)>;

    // The fill runs after the restart and before the flow is built, so besides adding instructions
    // it can set program records that the pass will read. The return is appended here, which is
    // why each expected text ends in BLR.
    std::string replicate(const Fill& fill, uint32_t version = kqgtest::VS30) {
        restartProgram(64, 2048);
        info()->shaderVersion = version;
        IrProgram ir(info(), 1);
        fill(*this, ir);
        ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildFlow();
        EXPECT_EQ(scmReplicateInstruction_exc(info(), 0), SCM_STATUS_SUCCESS);
        return printedMir();
    }

public:
    // Public because the fills are lambdas inside test classes derived from this one and work
    // through a ReplicationTest reference; C++ does not let a derived class reach protected
    // members that way.
    SCM_SHADER_INFO_EXC* info() { return kqgtest::DataflowTablesTest::info(); }
    MIR_INST_EXC* op(IrProgram& ir, uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs) {
        return emit(ir, word, dst, srcs);
    }
};

// The runs the pass folds and those it leaves, as the MIR reads afterwards.
TEST_F(ReplicationTest, RunsOfScalarInstructionsFoldIntoOne) {
    struct Case {
        const char* what;
        uint32_t version;
        Fill fill;
        const char* after;
    };
    // The number after the dot is the channel count. A folded instruction keeps the operands of
    // the run's first one, and the others follow by stepping: FADD.4 R4, R8, R12 also covers R5 =
    // R9 + R13 and so on up to R7.
    const Case cases[] = {
        {"four channels and a fifth on the next register", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FADD, temp(1, c), {temp(2, c), temp(3, c)});
             }
             // R16 does not follow R7, and the run has already reached the fourth channel, so this
             // add stays on its own.
             t.op(ir, EU_FADD, temp(4, 0), {temp(2, 0), temp(3, 0)});
         },
         "FADD.4 R4(0), R8(0), R12(0)\nFADD R16(0), R8(0), R12(0)\nBLR\n"},
        {"a shared constant channel", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // Both multiplies read c0[0], so that operand must not step: _noRep holds it while R8
             // moves on to R9.
             t.op(ir, EU_FMUL, temp(1, 0), {temp(2, 0), constantChannel(0, 0)});
             t.op(ir, EU_FMUL, temp(1, 1), {temp(2, 1), constantChannel(0, 0)});
         },
         "FMUL.2 R4(0), R8(0), c0[0]_noRep\nBLR\n"},
        {"a source that reads the run's own result", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, temp(1, 0), {temp(2, 0), imm(0x3F800000)});
             // Reads the R4 that the add before it writes, so the two have to stay in sequence.
             t.op(ir, EU_FADD, temp(1, 1), {temp(1, 0), imm(0x3F800000)});
         },
         "FADD R4(0), R8(0), 0x3F800000\nFADD R5(0), R4(0), 0x3F800000\nBLR\n"},
        {"a run from z that would wrap to x", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // Channels 2 and 3 fold into FADD.2 R6. Channel 0 would need the run to go from R7
             // back to R4, while a repeated destination only counts upwards.
             for (uint32_t c : {2u, 3u, 0u}) {
                 t.op(ir, EU_FADD, temp(1, c), {temp(2, c), temp(3, c)});
             }
         },
         "FADD.2 R6(0), R10(0), R14(0)\nFADD R4(0), R8(0), R12(0)\nBLR\n"},
        {"compares of the same kind", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // The condition code belongs to the instruction as a whole, so equal codes can share
             // one FCMP.
             t.op(ir, EU_FCMP, temp(1, 0), {temp(2, 0), temp(3, 0)})->condCode = kqgtest::compares::kLess;
             t.op(ir, EU_FCMP, temp(1, 1), {temp(2, 1), temp(3, 1)})->condCode = kqgtest::compares::kLess;
         },
         "FCMP_LT.2 R4(0), R8(0), R12(0)\nBLR\n"},
        {"compares of two kinds", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // One FCMP has a single condition code and cannot hold both less and equal.
             t.op(ir, EU_FCMP, temp(1, 0), {temp(2, 0), temp(3, 0)})->condCode = kqgtest::compares::kLess;
             t.op(ir, EU_FCMP, temp(1, 1), {temp(2, 1), temp(3, 1)})->condCode = kqgtest::compares::kEqual;
         },
         "FCMP_LT R4(0), R8(0), R12(0)\nFCMP_EQ R5(0), R9(0), R13(0)\nBLR\n"},
        {"one predicate register", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // The shared predicate guards the folded instruction as a whole and does not step
             // with the channels.
             predicate(t.op(ir, EU_FADD, temp(1, 0), {temp(2, 0), temp(3, 0)}), kqgtest::regs::p0);
             predicate(t.op(ir, EU_FADD, temp(1, 1), {temp(2, 1), temp(3, 1)}), kqgtest::regs::p0);
         },
         "(P8192) FADD.2 R4(0), R8(0), R12(0)\nBLR\n"},
        {"two predicate registers", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             predicate(t.op(ir, EU_FADD, temp(1, 0), {temp(2, 0), temp(3, 0)}), kqgtest::regs::p0);
             // The next predicate register does not continue the run, although the next channel of
             // an operand would.
             predicate(t.op(ir, EU_FADD, temp(1, 1), {temp(2, 1), temp(3, 1)}), kqgtest::regs::p0 + 1);
         },
         "(P8192) FADD R4(0), R8(0), R12(0)\n(P8193) FADD R5(0), R9(0), R13(0)\nBLR\n"},
        {"a CLD_IO pair stepping its address", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // Here the address register stays the same and the immediate moves by 0x100, from
             // 0x1010 to 0x1110. The folded load keeps the first immediate and marks R8 as not
             // stepping.
             t.op(ir, EU_CLD_IO, temp(1, 0), {temp(2, 0), imm(0x1010)});
             t.op(ir, EU_CLD_IO, temp(1, 1), {temp(2, 0), imm(0x1110)});
         },
         "CLD_IO.2 R4(0), R8(0)_noRep, 0x00001010\nBLR\n"},
        {"a CLD_IO pair reading one address", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             t.op(ir, EU_CLD_IO, temp(1, 0), {temp(2, 0), imm(0x1010)});
             // With the same immediate as well, nothing steps from one load to the next, so the
             // pair stays scalar even though its destinations are consecutive.
             t.op(ir, EU_CLD_IO, temp(1, 1), {temp(2, 0), imm(0x1010)});
         },
         "CLD_IO R4(0), R8(0), 0x00001010\nCLD_IO R5(0), R8(0), 0x00001010\nBLR\n"},
        {"a CLD_IO pair with stepping source 0", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             t.op(ir, EU_CLD_IO, temp(1, 0), {temp(2, 0), imm(0x1010)});
             // The immediate steps as in the folding pair, but the address register steps too, and
             // that ends the run.
             t.op(ir, EU_CLD_IO, temp(1, 1), {temp(2, 1), imm(0x1110)});
         },
         "CLD_IO R4(0), R8(0), 0x00001010\nCLD_IO R5(0), R9(0), 0x00001110\nBLR\n"},
        {"a head marked never to replicate", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // The flag keeps this add out of a run but does not stop the search: the next one
             // becomes the head, giving FADD.2 R5.
             scmSetMirFlag(t.op(ir, EU_FADD, temp(1, 0), {temp(2, 0), temp(3, 0)}), SCM_MIRF_NO_REPLICATION, true);
             t.op(ir, EU_FADD, temp(1, 1), {temp(2, 1), temp(3, 1)});
             t.op(ir, EU_FADD, temp(1, 2), {temp(2, 2), temp(3, 2)});
         },
         "FADD R4(0), R8(0), R12(0)\nFADD.2 R5(0), R9(0), R13(0)\nBLR\n"},
        {"interpolations of consecutive input channels", kqgtest::PS30,
         [](ReplicationTest& t, IrProgram& ir) {
             for (uint32_t c = 0; c < 2; ++c) {
                 MIR_INST_EXC* p = t.op(ir, EU_INTP_LINEAR, temp(1, c), {{SCM_KIND_IO_SLOT, 1}});
                 // The start channel has to step along with the destination; the folded
                 // instruction keeps the first one, 0.
                 scmSetMirFlagField(p, SCM_MIRF_INTERP_START, 2, c);
             }
         },
         "INTP_LINEAR.2 R4(0), V1(0)startChannel = 0\nBLR\n"},
        {"position moves naming their channel in source 1", kqgtest::PS40,
         [](ReplicationTest& t, IrProgram& ir) {
             for (uint32_t c = 0; c < 2; ++c) {
                 // The channel also sits in bits 8 and up of the immediate, 0x000 and then 0x100.
                 // Two different immediates do not continue a run, so the moves stay scalar.
                 MIR_INST_EXC* p = t.op(ir, EU_INTP_MOVPOS, temp(1, c), {imm(0), imm(c << 8)});
                 scmSetMirFlagField(p, SCM_MIRF_INTERP_START, 2, c);
             }
         },
         "INTP_MOVPOS R4(0), 0x00000000, 0x00000000startChannel = 0\n"
         "INTP_MOVPOS R5(0), 0x00000000, 0x00000100startChannel = 1\nBLR\n"},
        {"accumulating multiplies", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // Destinations and sources step just as in the adds that fold, so it is the opcode
             // that keeps these apart.
             t.op(ir, EU_FMAC, temp(1, 0), {temp(2, 0), temp(3, 0)});
             t.op(ir, EU_FMAC, temp(1, 1), {temp(2, 1), temp(3, 1)});
         },
         "FMAC R4(0), R8(0), R12(0)\nFMAC R5(0), R9(0), R13(0)\nBLR\n"},
        {"one hardware register read twice", kqgtest::VS30,
         [](ReplicationTest& t, IrProgram& ir) {
             // A hardware register has no next channel to step to, so reading the same one three
             // times is accepted and marked _noRep.
             t.op(ir, EU_FADD, temp(1, 0), {temp(2, 0), {SCM_KIND_HARDWARE, 5}});
             t.op(ir, EU_FADD, temp(1, 1), {temp(2, 1), {SCM_KIND_HARDWARE, 5}});
             t.op(ir, EU_FADD, temp(1, 2), {temp(2, 2), {SCM_KIND_HARDWARE, 5}});
         },
         "FADD.3 R4(0), R8(0), HW_R5(0)_noRep\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replicate(c.fill, c.version), c.after) << c.what;
    }
}

// Pixel shaders 1.0 to 1.3 read texture coordinates channel by channel: an instruction
// whose input reference maps to one is never the head of a run there.
TEST_F(ReplicationTest, OldPixelShadersKeepTextureCoordinateReadsScalar) {
    struct Case {
        uint32_t version;
        uint32_t usage;
        const char* after;
    };
    // The first case is the one that must stay scalar. The other two change either the usage or
    // the version, and both fold.
    const Case cases[] = {
        {kqgtest::PS13, SCM_USAGE_TEXCOORD, "FMOV R4(0), R8(0)\nFMOV R5(0), R9(0)\nBLR\n"},
        {kqgtest::PS13, SCM_USAGE_COLOR, "FMOV.2 R4(0), R8(0)\nBLR\n"},
        {kqgtest::PS14, SCM_USAGE_TEXCOORD, "FMOV.2 R4(0), R8(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        const Fill fill = [&](ReplicationTest& t, IrProgram& ir) {
            // Entry [2][0] is the one the head's outSlot and outChannel name below, which is how
            // the pass gets from an FMOV to an input's usage.
            t.info()->inputMap.entries[2][0].usage = c.usage;
            MIR_INST_EXC* pHead = t.op(ir, EU_FMOV, temp(1, 0), {temp(2, 0)});
            pHead->outSlot = 2;
            pHead->outChannel = 0;
            // Carries no input reference of its own, so the head's alone decides the outcome.
            t.op(ir, EU_FMOV, temp(1, 1), {temp(2, 1)});
        };
        EXPECT_EQ(replicate(fill, c.version), c.after) << std::hex << c.version << " usage " << c.usage;
    }
}

// The operand tests on their own.
TEST(ReplicationOperandTest, SourcesContinueARunByKind) {
    // r is the number of repetitions already accepted, so b is tested as repetition r + 1 of a.
    // noRepeat goes in and comes out: 0 means that the source steps, 1 that it holds still.
    struct Case {
        const char* what;
        MirOperand a, b;
        uint32_t noRepeat, r;
        int continues;
        uint32_t noRepeatAfter;
    };
    // At r = 0 the mode is still open: the next channel gives stepping and the same channel gives
    // steady. From r = 1 on the mode is fixed, and a stepping source must be exactly r + 1
    // channels past a, so with r = 1 channel 2 follows channel 0 and channel 1 does not. Constants
    // may wrap from w to x, general registers may not. Equal immediates continue without switching
    // to steady.
    const Case cases[] = {
        {"the next channel", temp(1, 0), temp(1, 1), 0, 0, 1, 0},
        {"the same channel", temp(1, 0), temp(1, 0), 0, 0, 1, 1},
        {"two channels on", temp(1, 0), temp(1, 2), 0, 0, 0, 0},
        {"stepping, third repetition", temp(1, 0), temp(1, 2), 0, 1, 1, 0},
        {"stepping, wrong channel", temp(1, 0), temp(1, 1), 0, 1, 0, 0},
        {"steady, third repetition", temp(1, 0), temp(1, 0), 1, 1, 1, 1},
        {"a constant wrapping from w to x", constantChannel(1, 3), constantChannel(1, 0), 0, 0, 1, 0},
        {"a general register wrapping from w to x", temp(1, 3), temp(1, 0), 0, 0, 0, 0},
        {"stepping past w", temp(1, 1), temp(1, 0), 0, 2, 0, 0},
        {"a general and a constant register", temp(1, 0), constantChannel(1, 1), 0, 0, 0, 0},
        {"one predicate", {SCM_KIND_PREDICATE, 8}, {SCM_KIND_PREDICATE, 8}, 0, 0, 1, 1},
        {"two predicates", {SCM_KIND_PREDICATE, 8}, {SCM_KIND_PREDICATE, 9}, 0, 0, 0, 0},
        {"equal immediates", imm(7), imm(7), 0, 2, 1, 0},
        {"two immediates", imm(7), imm(8), 0, 0, 0, 0},
        {"a hardware register, second repetition", {SCM_KIND_HARDWARE, 5}, {SCM_KIND_HARDWARE, 5}, 0, 0, 1, 1},
        {"a stepping hardware register", {SCM_KIND_HARDWARE, 5}, {SCM_KIND_HARDWARE, 5}, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        MIR_SRC_REG a{};
        MIR_SRC_REG b{};
        a.regKind = c.a.kind;
        a.regNo = c.a.reg;
        b.regKind = c.b.kind;
        b.regNo = c.b.reg;
        uint32_t noRepeat = c.noRepeat;
        EXPECT_EQ(scmReplicateSource_exc(&a, &b, &noRepeat, c.r), c.continues) << c.what;
        // After a refusal the mode has no further use, so it is compared only when the source
        // continues the run.
        if (c.continues) {
            EXPECT_EQ(noRepeat, c.noRepeatAfter) << c.what;
        }
    }
    MIR_SRC_REG negated{};
    MIR_SRC_REG plain{};
    negated.modifier = 1;
    // Both operands name the same register and channel, which leaves the modifier as the only
    // difference.
    plain.regNo = negated.regNo = scmRegNo(1, 0);
    uint32_t noRepeat = 0;
    EXPECT_EQ(scmReplicateSource_exc(&negated, &plain, &noRepeat, 0), 0) << "the modifiers differ";
}

TEST(ReplicationOperandTest, DestinationsAndReadsAfterWrites) {
    MIR_DST_REG a{};
    // Starts at z, so a single repetition still fits in the register: repetition 1 is w, and the
    // one after it would pass the end.
    a.regNo = scmRegNo(1, 2);
    MIR_DST_REG b = a;
    b.regNo = scmRegNo(1, 0);
    EXPECT_EQ(scmReplicateDestination_exc(&a, &b, 1), 0) << "z, w, then x would wrap";
    EXPECT_EQ(scmReplicateDestination_exc(&a, &b, 0), 0) << "x does not follow z";
    b.regNo = scmRegNo(1, 3);
    EXPECT_EQ(scmReplicateDestination_exc(&a, &b, 0), 1) << "w follows z";
    b.modifier = 1;
    EXPECT_EQ(scmReplicateDestination_exc(&a, &b, 1), 0) << "saturated and not";
    b.modifier = 0;
    b.regKind = SCM_KIND_REG_INDEXED;
    EXPECT_EQ(scmReplicateDestination_exc(&a, &b, 1), 0) << "two kinds";

    MIR_SRC_REG s{};
    for (uint32_t c = 0; c < 4; ++c) {
        s.regNo = scmRegNo(1, c);
        // With one repetition the destination covers z and w, so reading either of them depends on
        // the run's own writes, while x and y are free.
        EXPECT_EQ(scmReplicationRAW_exc(&a, &s, 1), c == 2 || c == 3 ? 1 : 0) << "channel " << c;
    }
    // Back to z, which counted as a dependence in the loop, so the different kind alone makes the
    // answer 0.
    s.regNo = scmRegNo(1, 2);
    s.regKind = SCM_KIND_CONSTANT;
    EXPECT_EQ(scmReplicationRAW_exc(&a, &s, 1), 0) << "a constant of the same number";
}

// The unrolling family on direct calls.
class ReplicationUnrollingTest : public ReplicationTest {
protected:
    // Block 2: r2 and r3 written, an FADD.2 writing r1.x and r1.y from them, then readers
    // of r1 into r4 (two scalar copies that swap its channels, or an FMUL.2), then r4
    // copied to the output.
    MIR_INST_EXC* mixedCounts(bool scalarReader) {
        // The add comes out as FADD.2 in either form, and only its readers differ. With
        // scalarReader the copies take one channel each, so the webs of r1 are written by a
        // repeated instruction and read by scalar ones; the FMUL.2 reads them in step. The
        // returned add is where the callers look up webs.
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::VS30;
        IrProgram ir(info(), 1);
        // The last argument is again the repeat count, so this writes r2.x and r2.y, both 1.0; the
        // next line writes 2.0 to r3.
        emit(ir, EU_FMOV, temp(2, 0), {imm(0x3F800000)}, 1);
        emit(ir, EU_FMOV, temp(3, 0), {imm(0x40000000)}, 1);
        MIR_INST_EXC* pAdd = emit(ir, EU_FADD, temp(1, 0), {temp(2, 0), temp(3, 0)}, 1);
        if (scalarReader) {
            emit(ir, EU_FMOV, temp(4, 0), {temp(1, 1)});
            emit(ir, EU_FMOV, temp(4, 1), {temp(1, 0)});
        } else {
            emit(ir, EU_FMUL, temp(4, 0), {temp(1, 0), temp(1, 0)}, 1);
        }
        // 0xC7000 is 815104, the first output register as it appears in the printed text.
        emit(ir, EU_FMOV, gpr(0xC7000), {temp(4, 0)}, 1);
        ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        // The web tests need the definitions, uses and webs as well, so this takes the place of
        // the finish() and buildFlow() pair used elsewhere.
        buildTables(ir);
        return pAdd;
    }
};

TEST_F(ReplicationUnrollingTest, AnInstructionBecomesOneInstructionPerChannel) {
    restartProgram(64, 2048);
    IrProgram ir(info(), 1);
    // R8 steps up to R11 across the four channels, while the held source stays at R13 in each of
    // the scalar adds.
    emit(ir, EU_FADD, temp(1, 0), {temp(2, 0), once(temp(3, 1))}, 3);
    MIR_INST_EXC* pFmac = emit(ir, EU_FMAC, temp(5, 0), {temp(2, 0), temp(3, 0)}, 2);
    ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    buildFlow();
    MIR_INST_EXC* pAdd = program()->routines[0].firstMir;
    EXPECT_EQ(scmUnrollReplicatedInst_exc(info(), pAdd), SCM_STATUS_SUCCESS);
    // An FMAC is left whole, and that still counts as success.
    EXPECT_EQ(scmUnrollReplicatedInst_exc(info(), pFmac), SCM_STATUS_SUCCESS);
    EXPECT_EQ(printedMir(), "FADD R4(0), R8(0), R13(0)\nFADD R5(0), R9(0), R13(0)\nFADD R6(0), R10(0), R13(0)\n"
                         "FADD R7(0), R11(0), R13(0)\nFMAC.3 R20(0), R8(0), R12(0)\nBLR\n");
    // The original instruction stays as the first channel and remains unflagged. The three
    // inserted after it carry the flag that keeps an instruction from heading a run, so a later
    // folding pass would not start one at them.
    EXPECT_FALSE(scmMirFlag(pAdd, SCM_MIRF_NO_REPLICATION));
    for (const MIR_INST_EXC* p = pAdd->nextInst; p != pFmac; p = p->nextInst) {
        EXPECT_TRUE(scmMirFlag(p, SCM_MIRF_NO_REPLICATION));
    }
}

TEST_F(ReplicationUnrollingTest, WebsThatMixCountsAreUnrolled) {
    MIR_INST_EXC* pAdd = mixedCounts(true);
    // r1.y is written by the FADD.2 but read by a scalar copy, which makes its web a mixed one.
    EXPECT_EQ(scmPartReplication_exc(&webs(), &defs(), &uses(), webOf(pAdd, scmRegNo(1, 1))), 1);
    // Taken before the unrolling changes the program, so that its results can be compared with
    // those of the unrolled one.
    const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
    EXPECT_EQ(scmUnrollPartReplicateInstruction_exc(info()), SCM_STATUS_SUCCESS);
    // Splitting spreads along the chain: the FADD.2 goes because of the scalar copies, and the
    // output copy because R16 and R17 have scalar writers. The two immediate moves stay FMOV.2.
    EXPECT_EQ(printedMir(), "FMOV.2 R8(0), 0x3F800000\nFMOV.2 R12(0), 0x40000000\nFADD R4(0), R8(0), R12(0)\n"
                         "FADD R5(0), R9(0), R13(0)\nFMOV R16(0), R5(0)\nFMOV R17(0), R4(0)\n"
                         "FMOV R815104(0), R16(0)\nFMOV R815105(0), R17(0)\nBLR\n");
    EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), false), "");

    // The counterpart without scalar readers: no web is mixed, so the pass must leave the text
    // exactly as it was.
    pAdd = mixedCounts(false);
    EXPECT_EQ(scmPartReplication_exc(&webs(), &defs(), &uses(), webOf(pAdd, scmRegNo(1, 1))), 0);
    const std::string whole = printedMir();
    EXPECT_EQ(scmUnrollPartReplicateInstruction_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(printedMir(), whole);
}

TEST_F(ReplicationUnrollingTest, OneRepetitionConnectsTheWebsItTouches) {
    MIR_INST_EXC* pAdd = mixedCounts(false);
    // One row of bits per web, rounded up to whole words: 32 webs take one word per row and 33
    // take two.
    const uint32_t words = (webs().count + 31) / 32;
    std::vector<uint32_t> matrix(webs().count * words, 0);
    scmBuildReplicationConnection_exc(info(), &webs(), &defs(), &uses(), matrix.data());
    // Row a, bit b. Word b / 32 of the row holds the bit at position b % 32.
    const auto connected = [&](uint32_t a, uint32_t b) { return (matrix[a * words + b / 32] >> (b % 32)) & 1; };
    const uint32_t x = webOf(pAdd, scmRegNo(1, 0));
    const uint32_t y = webOf(pAdd, scmRegNo(1, 1));
    // The first instruction is the FMOV.2 that writes r2, so its webs are the ones the add reads
    // as source 0.
    const MIR_INST_EXC* pSource = program()->routines[0].firstMir;
    const uint32_t sx = webOf(pSource, scmRegNo(2, 0));
    const uint32_t sy = webOf(pSource, scmRegNo(2, 1));
    // A web number at or past the count would index outside the matrix below, so the test stops
    // here in that case.
    for (const uint32_t w : {x, y, sx, sy}) {
        ASSERT_LT(w, webs().count);
    }
    // The add's first repetition touches r1.x and r2.x, the second r1.y and r2.y. Links run both
    // ways inside a repetition and do not cross to the other, so x meets neither y nor sy.
    EXPECT_TRUE(connected(x, sx) && connected(sx, x));
    EXPECT_TRUE(connected(y, sy) && connected(sy, y));
    EXPECT_FALSE(connected(x, y));
    EXPECT_FALSE(connected(x, sy));

    std::vector<uint32_t> square(64 * 2, 0);
    // Marks webs 1 and 33 in rows of two words. Bit 33 of row 1 is bit 1 of its second word, and
    // bit 1 of row 33 lies in its first word, so both words become 2.
    MarkConnection_exc(square.data(), 1, 33, 2);
    EXPECT_EQ(square[1 * 2 + 1], 2u);
    EXPECT_EQ(square[33 * 2 + 0], 2u);
    // 64 rows of two words are 128; with two of them set, 126 must still be zero.
    EXPECT_EQ(std::count(square.begin(), square.end(), 0u), 126);
}

}  // namespace

}  // namespace instruction_replication_test
