/*
 * Runs the pass that gives readers of CLD_IO results a copy of the load bound directly before
 * them, and checks what it leaves. Fixed cases build a small program through the fixture's
 * helpers, run the pass and compare the printed MIR with an exact string. Random programs and the
 * corpus are executed before and after the pass and must compute the same. One test skips the pass
 * and checks the MIR interpreter's own handling of the bound condition-code register, on which the
 * comparisons by execution depend.
 */
#include "compiler/optimize/cld_io_combining.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace cld_io_combining_test {
namespace {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

constexpr uint32_t kBuffer = 2;
constexpr uint32_t kIndex = 6;  // the temporary holding the element index

// The IO address of buffer 2, channel c, offset o.
uint32_t ioAddress(uint32_t c, uint32_t offset = 0) { return kBuffer | c << 8 | offset << 11; }

// The members are public because expectCases and the fill lambdas reach them through a
// CldIoCombiningTest reference, which protected access would refuse.
class CldIoCombiningTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(CldIoCombiningTest&, IrProgram&)>;

    void index(IrProgram& ir, uint32_t element = 3) { op(ir, EU_MOVIMM, patternTemp(kIndex), {imm(element)}); }
    // CLD_IO into temporary n from channel c on, over count + 1 channels.
    MIR_INST_EXC* load(IrProgram& ir, MirOperand dst, uint32_t c = 0, uint32_t count = 0) {
        // The last argument counts extra repetitions, so count 1 prints as CLD_IO.2 and fills two
        // consecutive channels of dst.
        return op(ir, EU_CLD_IO, dst, {patternTemp(kIndex), imm(ioAddress(c))}, count);
    }

    static int pass(SCM_SHADER_INFO_EXC* pInfo) {
        pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;  // as the passes before leave the webs
        // The pass reports the number of routines it went through, while the harness expects a
        // status. Any count other than routineCount becomes -1 and fails the run.
        return scmCombineCLDIO_exc(pInfo) == static_cast<int>(pInfo->routineCount) ? SCM_STATUS_SUCCESS : -1;
    }
    // Builds the program from fill, runs the pass under pixel shader 4.0 and returns the printed
    // MIR.
    std::string run(const Fill& fill) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, kqgtest::PS40, pass, false, 0);
    }
};

// The interpreter reads CC from the load bound to the reader, repetition by repetition,
// as the reader read the load's register; another instruction reading CC fails the run.
TEST_F(CldIoCombiningTest, TheInterpreterReadsConditionCodesFromTheLoadBoundToTheReader) {
    // Same register number as temporary 1, with the bypass kind: where the temporary prints as R4,
    // this prints as CC4.
    const MirOperand cc{SCM_KIND_BYPASS, patternTemp(1).reg};
    // The returned lambda outlives this call, so it copies the two flags; captured by reference
    // they would dangle by the time build runs it.
    const auto program = [&](bool viaCc, bool secondReader) {
        return [=, this](IrProgram& ir) {
            index(ir);
            // Two repetitions starting at channel 1, matched by two in the reader, so the pairing
            // of repetitions is tested and not just a single word.
            MIR_INST_EXC* pLoad = load(ir, viaCc ? cc : patternTemp(1), 1, 1);
            MIR_INST_EXC* pReader = op(ir, EU_FMOV, patternOutput(0), {viaCc ? cc : patternTemp(1)}, 1);
            if (viaCc) {
                // The binding is made by hand, since the pass does not run here. It takes both
                // flags and the partner pointer, which names the one reader entitled to CC.
                scmSetMirFlag(pLoad, SCM_MIRF_BUNDLE, true);
                scmSetMirFlag(pLoad, SCM_MIRF_PAIR, true);
                pLoad->partner = pReader;
            }
            // This reader follows the bound one and is nobody's partner, so its read of CC has no
            // load to serve it.
            if (secondReader) {
                op(ir, EU_FMOV, patternOutput(4), {cc});
            }
        };
    };
    ASSERT_TRUE(build(program(false, false), kqgtest::PS40));
    const kqgtest::ShaderExit plain = kqgtest::runWholeMir(info(), 5);
    // Without this check, a plain run that stopped early could serve as the reference for the
    // comparison below.
    ASSERT_EQ(plain.stopped, "");
    ASSERT_TRUE(build(program(true, false), kqgtest::PS40));
    EXPECT_EQ(kqgtest::exitDifferences(plain, kqgtest::runWholeMir(info(), 5), false), "");
    ASSERT_TRUE(build(program(true, true), kqgtest::PS40));
    // Counted from 0, the steps are the index write, the load, the bound reader and the second
    // reader, so the run has to stop at step 3.
    EXPECT_EQ(kqgtest::runWholeMir(info(), 5).stopped,
              "reads the condition code that no load bound to it filled (step 3)");
}

struct Case {
    const char* what;
    CldIoCombiningTest::Fill fill;
    const char* after;
};

void expectCases(CldIoCombiningTest& test, const Case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // EXPECT and not ASSERT, so one mismatch does not hide the cases after it; the label tells
        // them apart.
        EXPECT_EQ(test.run(cases[i].fill), cases[i].after) << cases[i].what;
    }
}

// What the pass makes: each reader of a loaded channel reads CC from a copy of the load
// bound to it, and the load goes once every reader took one.
TEST_F(CldIoCombiningTest, LoadedChannelsReachTheirReadersThroughBoundCopies) {
    // Temporary n, channel c prints as R(4n + c), so temporary 1 is R4 to R7 and the index is R24.
    // Output c prints as R(815104 + c). A bound copy keeps the register number under the CC
    // prefix, and its address carries the channel from bit 8 on: 0x00000102 is channel 1 of buffer
    // 2.
    const Case cases[] = {
        {"two readers each take a copy and the load goes",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             t.index(ir);
             t.load(ir, patternTemp(1));
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)});
             t.op(ir, EU_FMUL, patternOutput(1), {patternConstant(2), patternTemp(1)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC4(0), R24(0), 0x00000002\nFADD R815104(0), CC4(0), c1[0]\n"
          "CLD_IO + # CC4(0), R24(0), 0x00000002\nFMUL R815105(0), c2[0], CC4(0)\nBLR\n"},
        {"a load also read by an SEL is copied into its allowed readers but stays",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The SEL keeps reading R4, so the load has to remain even though the FADD no longer
             // needs it.
             t.index(ir);
             t.load(ir, patternTemp(1));
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)});
             t.op(ir, EU_SEL, patternOutput(1), {patternTemp(1), patternConstant(2), patternConstant(3)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO R4(0), R24(0), 0x00000002\nCLD_IO + # CC4(0), R24(0), 0x00000002\n"
          "FADD R815104(0), CC4(0), c1[0]\nSEL R815105(0), R4(0), c2[0], c3[0]\nBLR\n"},
        {"a reader of the second channel takes the copy of the second repetition",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             t.index(ir);
             // The load fills R4 from channel 1 and R5 from channel 2. The FADD reads R5, so its
             // copy asks for 1 + 1 = 2, address 0x00000202.
             t.load(ir, patternTemp(1), 1, 1);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1, 1), patternConstant(1)});
             t.op(ir, EU_IADD, patternOutput(1), {patternTemp(1), patternConstant(1)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC5(0), R24(0), 0x00000202\nFADD R815104(0), CC5(0), c1[0]\n"
          "CLD_IO + # CC4(0), R24(0), 0x00000102\nIADD R815105(0), CC4(0), c1[0]\nBLR\n"},
        {"the channel of the fourth repetition of a load from z wraps within the element to y",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             t.index(ir);
             // The channel is (2 + 3) mod 4 = 1, giving 0x00000102. Without the wrap, 5 << 8 would
             // spill into the offset bits and give 0x00000502.
             t.load(ir, patternTemp(1), 2, 3);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1, 3), patternConstant(1)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC7(0), R24(0), 0x00000102\nFADD R815104(0), CC7(0), c1[0]\nBLR\n"},
        {"a repeated reader takes a repeated copy, for every channel it reads, and the next one its own",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             t.index(ir);
             // The first reader needs all four channels and gets a CLD_IO.4. The second reads R7
             // alone, so a single load of channel 3 is enough.
             t.load(ir, patternTemp(1), 0, 3);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)}, 3);
             t.op(ir, EU_FMUL, patternOutput(4), {patternTemp(1, 3), patternConstant(2)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO.4 + # CC4(0), R24(0), 0x00000002\nFADD.4 R815104(0), CC4(0), c1[0]\n"
         "CLD_IO + # CC7(0), R24(0), 0x00000302\nFMUL R815108(0), CC7(0), c2[0]\nBLR\n"},
        {"a reader reading the register through both sources reads CC through both",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             t.index(ir);
             t.load(ir, patternTemp(1));
             // One copy serves both sources because they name the same channel.
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), patternTemp(1)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC4(0), R24(0), 0x00000002\nFMUL R815104(0), CC4(0), CC4(0)\nBLR\n"},
        {"a compare reads CC too",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             t.index(ir);
             t.load(ir, patternTemp(1));
             t.op(ir, EU_ICMP, patternTemp(2), {patternTemp(1), patternConstant(1)})->condCode = 1;
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(2)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC4(0), R24(0), 0x00000002\nICMP_GT R8(0), CC4(0), c1[0]\n"
          "FMOV R815104(0), R8(0)\nBLR\n"},
    };
    expectCases(*this, cases, std::size(cases));
}

// Where a reader already reads a bound word, or reads two channels of the load, the load
// stays for what it still feeds.
TEST_F(CldIoCombiningTest, AReaderBoundElsewhereKeepsTheLoad) {
    const Case cases[] = {
        {"two channels of the load through two sources: the second keeps its register",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // A reader has room for one bound load, and the sources want different channels.
             // Source 0 takes the copy, and R5 still comes from the full two-channel load.
             t.index(ir);
             t.load(ir, patternTemp(1), 0, 1);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(1, 1)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO.2 R4(0), R24(0), 0x00000002\nCLD_IO + # CC4(0), R24(0), 0x00000002\n"
          "FADD R815104(0), CC4(0), R5(0)\nBLR\n"},
        {"two loads into one reader: the second load stays",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The first load has no reader left once its copy is bound, so it goes; R8 still
             // feeds source 1.
             t.index(ir);
             t.load(ir, patternTemp(1));
             t.load(ir, patternTemp(2), 1);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(2)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO R8(0), R24(0), 0x00000102\nCLD_IO + # CC4(0), R24(0), 0x00000002\n"
          "FADD R815104(0), CC4(0), R8(0)\nBLR\n"},
        {"a reader repeated more often than the load",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The third repetition reads R6, which the load never fills, so no copy could cover
             // the reader. The expected text also has a MOV into R6 that the fill does not write.
             t.index(ir);
             t.load(ir, patternTemp(1), 0, 1);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)}, 2);
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO.2 R4(0), R24(0), 0x00000002\nMOV R6(0), PDC[0]\n"
          "FADD.3 R815104(0), R4(0), c1[0]\nBLR\n"},
    };
    expectCases(*this, cases, std::size(cases));
}

// The copy loads again, where the reader stands: only where that gives the word the
// reader read, and only a temporary's load goes.
TEST_F(CldIoCombiningTest, ACopyIsMadeOnlyWhereItLoadsTheSameWord) {
    const Case cases[] = {
        {"the index is written between the load and the reader",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // A copy placed at the FADD would use element 5, where the reader must see element 3.
             t.index(ir);
             t.load(ir, patternTemp(1));
             t.index(ir, 5);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO R4(0), R24(0), 0x00000002\nMOVIMM R24(0), 0x00000005\n"
          "FADD R815104(0), R4(0), c1[0]\nBLR\n"},
        {"a channel a later repetition reads is written between",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The second repetition has to see c2 from R5. A repeated copy would hand it the
             // loaded word instead.
             t.index(ir);
             t.load(ir, patternTemp(1), 0, 1);
             t.op(ir, EU_FMOV, patternTemp(1, 1), {patternConstant(2)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)}, 1);
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO.2 R4(0), R24(0), 0x00000002\nFMOV R5(0), c2[0]\n"
          "FADD.2 R815104(0), R4(0), c1[0]\nBLR\n"},
        {"a repeated reader reading past the load's channels",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The reader covers R5 and R6 but the load ends at R5, so starting inside the loaded
             // range is not enough; the whole span has to fit.
             t.index(ir);
             t.load(ir, patternTemp(1), 0, 1);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1, 1), patternConstant(1)}, 1);
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO.2 R4(0), R24(0), 0x00000002\nMOV R6(0), PDC[0]\n"
          "FADD.2 R815104(0), R5(0), c1[0]\nBLR\n"},
        {"a repeated reader whose later repetition reads what its earlier one wrote",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The first repetition writes R5 and the second reads it. With a bound copy the
             // second would get the loaded channel and not the sum just computed.
             t.index(ir);
             t.load(ir, patternTemp(1), 0, 1);
             t.op(ir, EU_FADD, patternTemp(1, 1), {patternTemp(1), patternConstant(1)}, 1);
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(1)}, 2);
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO.2 R4(0), R24(0), 0x00000002\nFADD.2 R5(0), R4(0), c1[0]\n"
         "FMOV.3 R815104(0), R4(0)\nBLR\n"},
        {"the reader is in the next block",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The branch targets the very next block, so control reaches the FADD either way, and
             // still no copy crosses the block boundary.
             t.index(ir);
             t.load(ir, patternTemp(1));
             MIR_INST_EXC* pIf = t.op(ir, EU_IB, {SCM_KIND_NULL, 0}, {patternConstant(4), imm(0)});
             pIf->condCode = 2;
             ir.newBlock();
             ir.branch(pIf, t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)}),
                       SCM_FLOW_IF_COMPARE);
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO R4(0), R24(0), 0x00000002\n"
          "IB_EQ c4[0], 0x00000000, Loc=3, Delayed Slot=0\nFADD R815104(0), R4(0), c1[0]\nBLR\n"},
        {"a predicated load",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // When the predicate is false the load leaves R4 alone, so an unconditional copy
             // would change what the FADD reads.
             t.index(ir);
             t.op(ir, EU_FCMP, kqgtest::pred(SCM_PRED_IFCONV_BASE), {patternConstant(4), patternConstant(5)})
                 ->condCode = 1;
             CldIoCombiningTest::predicate(t.load(ir, patternTemp(1)), SCM_PRED_IFCONV_BASE);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(1)});
         },
         "MOVIMM R24(0), 0x00000003\nFCMP_GT P8192(0), c4[0], c5[0]\n(P8192) CLD_IO R4(0), R24(0), 0x00000002\n"
          "FADD R815104(0), R4(0), c1[0]\nBLR\n"},
        {"a reader bound to the instruction before it",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // The compare already stands bound before the reader and feeds it through SFWD0. A
             // load put between them would split that pair.
             t.index(ir);
             t.load(ir, patternTemp(1));
             MIR_INST_EXC* pCompare =
                 t.op(ir, EU_FCMP, {SCM_KIND_SFWD, 0}, {patternConstant(4), patternConstant(5)});
             pCompare->condCode = 1;
             MIR_INST_EXC* pSelect =
                 t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), {SCM_KIND_SFWD, 0}});
             ir.bundle({pCompare, pSelect});
             pCompare->partner = pSelect;
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO R4(0), R24(0), 0x00000002\nFCMP_GT # SFWD0(0), c4[0], c5[0]\n"
          "FADD R815104(0), R4(0), SFWD0(0)\nBLR\n"},
        {"a load into an output: the readers take copies, the load stays",
         [](CldIoCombiningTest& t, IrProgram& ir) {
             // An output register is a result of the shader in itself, so the load stays even
             // after its last reader has taken a copy.
             t.index(ir);
             t.load(ir, patternOutput(4));
             t.op(ir, EU_FADD, patternOutput(0), {patternOutput(4), patternConstant(1)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO R815108(0), R24(0), 0x00000002\n"
          "CLD_IO + # CC815108(0), R24(0), 0x00000002\nFADD R815104(0), CC815108(0), c1[0]\nBLR\n"},
    };
    expectCases(*this, cases, std::size(cases));
}

// Random programs of loads and readers (repeated, through several sources, some writing
// the loaded registers, with the index and the loaded registers written between) compute
// the same after the pass.
TEST_F(CldIoCombiningTest, RandomProgramsComputeTheSameAfterThePass) {
    // SEL is in the mix as a reader that keeps its register, so loads that lose some readers but
    // not all of them turn up too.
    const uint32_t readers[] = {EU_FADD, EU_FMUL, EU_FMAD, EU_IADD, EU_SEL, EU_FMOV, EU_FRC, EU_ICMP};
    sweepRandomStraightLine(
        [&](IrProgram& ir, std::mt19937& random) {
            const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
            // Written before anything else, so each load finds an element index in its register.
            index(ir, pick(4));
            for (uint32_t n = 0, count = 2 + pick(6); n < count; ++n) {
                const uint32_t what = pick(8);
                // Out of eight draws, three make a load, one rewrites the index, one overwrites a
                // loaded channel and three make a reader.
                if (what < 3) {
                    load(ir, patternTemp(1 + pick(3)), pick(4), pick(4));
                } else if (what == 3) {
                    index(ir, pick(4));
                } else if (what == 4) {
                    op(ir, EU_FMOV, patternTemp(1 + pick(3), pick(4)), {patternConstant(pick(4))});
                } else {
                    const uint32_t word = readers[pick(std::size(readers))];
                    // Starting at up to channel 3 with up to two more repetitions, the operand can
                    // run past its temporary into the next one, beyond what a load filled.
                    MirOperand a = patternTemp(1 + pick(3), pick(4));
                    a.noReplication = pick(4) == 0;
                    // One reader in three writes back into the loaded temporaries. The others use
                    // outputs 4n and up: with n at most 6 they end at 24 + 1 + 2 = 27, below the
                    // block that starts at 48.
                    op(ir, word, pick(3) == 0 ? patternTemp(1 + pick(3), pick(4)) : patternOutput(4 * n + pick(2)),
                       {a, pick(2) ? patternTemp(1 + pick(3), pick(4)) : patternConstant(1), patternTemp(1)}, pick(3))
                        ->condCode = 1 + pick(6);
                }
            }
            // Copies the three loaded temporaries to outputs 48, 52 and 56, so a register left
            // with the wrong word shows up in the comparison.
            for (uint32_t t = 1; t <= 3; ++t) {
                op(ir, EU_FMOV, patternOutput(44 + 4 * t), {patternTemp(t)}, 3);
            }
        },
        pass, false, 0);
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class CldIoCombiningCorpusTest : public kqgtest::CompilerTest {};

TEST_F(CldIoCombiningCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    // Sets all pass bits, so the step is not skipped for a cleared one.
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("CLD and I/O combining"), 23);
    // A sweep that compared no shader would otherwise pass without testing anything.
    EXPECT_GT(totals.compared, 0u);
}

}  // namespace
}  // namespace cld_io_combining_test
